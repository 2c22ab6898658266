#include <gtest/gtest.h>

#include <string>

#include "runtime/value/gnrc.h"
#include "../../support/value_test_support.h"

using namespace valuetest;

namespace {
class GnrcTest : public ValueTest {
protected:
    dval generic_holding(dval v) {
        dval_set_generic(&v, 1);
        return v;
    }
};
}  // namespace

TEST_F(GnrcTest, AssignReplacesTheHeldValueKeepingOwnerAndMark) {
    MTXID own = mtx_open("tests/value", __LINE__);
    MTXID other = mtx_open("tests/value", __LINE__);
    dval g = generic_holding(str_cell(own, "old"));
    g.tag |= 0x0077;
    dval s = str_cell(other, "new text");
    ASSERT_EQ(dval_assign(&g, &s, 1), 1);
    EXPECT_TRUE(dval_is_generic(&g));
    EXPECT_EQ(dval_get_gnrcbt(&g), BT_STRING);
    EXPECT_EQ(g.owner, own);
    EXPECT_EQ(g.tag & 0xffffu, 0x0077u);
    EXPECT_EQ(text_of(&g), "new text");
    mtx_destroy(other);
    EXPECT_EQ(text_of(&g), "new text");  // a copy in the generic's own context

    dval i = int_cell(9);
    ASSERT_EQ(dval_assign(&g, &i, 1), 1);
    EXPECT_EQ(dval_get_basetype(&g), BT_GENERIC);
    EXPECT_EQ(dval_get_gnrcbt(&g), BT_INTEGER);
    EXPECT_EQ(dval_get_ival(&g), 9);
    EXPECT_EQ(g.owner, own);

    // A generic source: the held value is taken, the source keeps its mark.
    dval src = generic_holding(str_cell(own, "g"));
    ASSERT_EQ(dval_assign(&g, &src, 1), 1);
    EXPECT_TRUE(dval_is_generic(&src));
    EXPECT_EQ(dval_get_gnrcbt(&g), BT_STRING);
    // An empty generic source leaves void.
    dval empty = cell(BT_GENERIC, 0, MTXID_BAD, 0);
    ASSERT_EQ(dval_assign(&g, &empty, 1), 1);
    EXPECT_EQ(dval_get_gnrcbt(&g), BT_VOID);
    EXPECT_FALSE(dval_has_init(&g));

    // Moving a string in re-homes it.
    MTXID third = mtx_open("tests/value", __LINE__);
    dval ms = str_cell(third, "moved");
    ASSERT_EQ(dval_assign(&g, &ms, 0), 1);
    EXPECT_EQ(dval_get_ptr(&ms), nullptr);
    mtx_destroy(third);
    EXPECT_EQ(text_of(&g), "moved");
}

TEST_F(GnrcTest, CopyAndFree) {
    MTXID other = mtx_open("tests/value", __LINE__);
    dval g = generic_holding(str_cell(mtx, "held"));
    dval c{};
    ASSERT_EQ(dval_copy(other, &g, &c), 1);
    EXPECT_TRUE(dval_is_generic(&c));
    EXPECT_EQ(c.owner, other);
    EXPECT_NE(dval_get_ptr(&c), dval_get_ptr(&g));
    EXPECT_EQ(dval_compare(&c, &g), 0);
    ASSERT_EQ(dval_free(&c), 1);
    EXPECT_EQ(c.tag & 0xffff0000u, 0x11830000u);  // void with the mark, flag bits unchanged
    EXPECT_EQ(dval_payload_size(&g), 8 + 20);  // by the held type
}

TEST_F(GnrcTest, CastWithAndWithoutCopy) {
    dval g = generic_holding(int_cell(3));
    dval itgt = cell(BT_INTEGER, 0, MTXID_BAD, 0);
    dval stgt = cell(BT_STRING, 0, MTXID_BAD, 0);

    // To string: no implicit conversion; 5001 and the variable stays generic.
    EXPECT_EQ(dval_convert(mtx, &g, &stgt, 0), nullptr);
    EXPECT_EQ(top_error(), 5001);
    EXPECT_EQ(top_severity(), 2);
    EXPECT_TRUE(dval_is_generic(&g));
    estack_clear(0);

    // With copy: a temporary, the source marked again.
    dval* t = dval_convert(mtx, &g, &itgt, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t, &g);
    EXPECT_FALSE(dval_is_generic(t));
    EXPECT_EQ(dval_get_ival(t), 3);
    EXPECT_TRUE(dval_is_generic(&g));

    // Without copy: the cell itself, no longer marked.
    EXPECT_EQ(dval_convert(mtx, &g, &itgt, 0), &g);
    EXPECT_FALSE(dval_is_generic(&g));

    // An empty generic: nothing, and no message.
    dval empty = cell(BT_GENERIC, 0, MTXID_BAD, 0);
    EXPECT_EQ(dval_convert(mtx, &empty, &itgt, 0), nullptr);
    EXPECT_EQ(estack_is_empty(0), 1);
}

// A cell that names "generic" as the type it holds holds nothing: it copies as a generic void,
// not by copying itself again.
TEST_F(GnrcTest, GenericHoldingGenericCopiesAsVoid) {
    MTXID own = mtx_open("tests/value", __LINE__);
    for (bool marked : {true, false}) {
        dval g{};
        g.tag = (uint32_t(BT_GENERIC) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | (marked ? DVAL_TAG_GENERIC : 0);
        dval out{};
        ASSERT_EQ(dval_copy(own, &g, &out), 1);
        EXPECT_EQ(dval_raw_basetype(&out), BT_VOID);
    }
    mtx_destroy(own);
}
