/*
 * Checks that the assertion macros end the process with a fixed message naming the given file and
 * a line number, and that the pointer check returns a valid pointer unchanged.
 */
#include "platform/vrk_assert.h"

#include <gtest/gtest.h>

TEST(AssertDeathTest, ExpressionTextFileAndLine) {
    EXPECT_DEATH(VRK_ASSERT_AT("src/util/mtx", 1 + 1 == 3),
                 "Assertion failed: 1 \\+ 1 == 3, file src/util/mtx, line [0-9]+");
}

TEST(AssertDeathTest, PlainForm) {
    EXPECT_DEATH(VRK_ASSERT_FAIL_AT("src/util/mtx"), "^Assertion failed: file src/util/mtx, line [0-9]+\n");
}

TEST(AssertDeathTest, NilPointer) {
    int* p = nullptr;
    EXPECT_DEATH(VRK_NONNIL_AT("src/util/ntbl", p), "^Illegal nil pointer: file src/util/ntbl, line [0-9]+\n");
    int x = 0;
    EXPECT_EQ(VRK_NONNIL(&x), &x);
}
