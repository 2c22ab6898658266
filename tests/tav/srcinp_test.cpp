// Source input stack: characters with line, column and previous-line tracking, push-back, nested
// sources, the nesting limit, files with NUL bytes and unopenable files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "tav/srcinp.h"

namespace srcinp_test {

std::string engine_path(const std::string& host) {
    std::string out = "C:" + host;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

class SrcinpTest : public ::testing::Test {
protected:
    void SetUp() override { estack_clear(0); }
    void TearDown() override { estack_clear(0); }
    const char* prev_line(src* s) { return s->levels[s->stp >= 0 ? s->stp : 0].prevline; }
    MTXID parent = mtx_open("tests/srcinp", __LINE__);
};

TEST_F(SrcinpTest, CharactersLinesAndColumns) {
    src* s = srcinp_create(SRC_BUF, "ab\ncd", "rules", 1, 0, parent);
    ASSERT_NE(s, nullptr);
    struct Step {
        int c;
        int line;
        int column;
        const char* text;
        const char* prev;
    };
    const Step steps[] = {
        {'a', 1, 1, "a", ""},  {'b', 1, 2, "ab", ""}, {'\n', 2, 0, "", "ab"},
        {'c', 2, 1, "c", "ab"}, {'d', 2, 2, "cd", "ab"},
    };
    for (const Step& st : steps) {
        EXPECT_EQ(srcinp_getc(s), st.c);
        EXPECT_EQ(srcinp_get_line(s), st.line) << st.c;
        EXPECT_EQ(srcinp_get_column(s), st.column) << st.c;
        EXPECT_STREQ(srcinp_get_line_text(s), st.text) << st.c;
        EXPECT_STREQ(prev_line(s), st.prev) << st.c;
    }
    EXPECT_STREQ(srcinp_get_name(s), "rules");
    EXPECT_EQ(srcinp_getc(s), 0);
    EXPECT_EQ(srcinp_getc(s), 0);
    // With no open level the getters show level 0, and nothing can be pushed back.
    EXPECT_EQ(srcinp_get_line(s), 2);
    EXPECT_EQ(srcinp_ungetc(s, 'x'), 0);
    EXPECT_EQ(srcinp_destroy(s), 1);
}

TEST_F(SrcinpTest, PushBackUndoesTheTrackingExactly) {
    src* s = srcinp_create(SRC_NCBUF, "abc\tx\ny", "", 5, 0, parent);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 3; ++i) srcinp_getc(s);
    ASSERT_EQ(srcinp_get_column(s), 3);
    // A tab at column 3 goes to 8 with five blanks; pushing it back restores column 3.
    EXPECT_EQ(srcinp_getc(s), '\t');
    EXPECT_EQ(srcinp_get_column(s), 8);
    EXPECT_STREQ(srcinp_get_line_text(s), "abc     ");
    EXPECT_EQ(srcinp_ungetc(s, '\t'), 1);
    EXPECT_EQ(srcinp_get_column(s), 3);
    EXPECT_STREQ(srcinp_get_line_text(s), "abc");
    EXPECT_EQ(srcinp_getc(s), '\t');
    EXPECT_EQ(srcinp_getc(s), 'x');
    EXPECT_EQ(srcinp_getc(s), '\n');
    EXPECT_EQ(srcinp_get_line(s), 6);
    // A newline pushed back restores the line, the column and the line text.
    EXPECT_EQ(srcinp_ungetc(s, '\n'), 1);
    EXPECT_EQ(srcinp_get_line(s), 5);
    EXPECT_EQ(srcinp_get_column(s), 9);
    EXPECT_STREQ(srcinp_get_line_text(s), "abc     x");
    EXPECT_EQ(srcinp_getc(s), '\n');
    // Characters pushed back come again last-in first-out, without touching the source; the
    // store grows past its first 16 bytes.
    const std::string many = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (char c : many) ASSERT_EQ(srcinp_ungetc(s, c), 1);
    EXPECT_EQ(srcinp_get_column(s), 0);  // never below 0
    for (size_t i = many.size(); i-- > 0;) ASSERT_EQ(srcinp_getc(s), many[i]);
    EXPECT_EQ(srcinp_getc(s), 'y');
    EXPECT_EQ(srcinp_getc(s), 0);
    srcinp_destroy(s);
}

TEST_F(SrcinpTest, PushingBackANulIsAnInternalError) {
    src* s = srcinp_create(SRC_BUF, "a", "", 1, 0, parent);
    ASSERT_NE(s, nullptr);
    EXPECT_DEATH(srcinp_ungetc(s, '\0'), "Assertion failed: src->stp < 0 \\|\\| chr != '\\\\0'");
}

TEST_F(SrcinpTest, ExhaustedInnerSourceContinuesTheOuterOne) {
    src* s = srcinp_create(SRC_BUF, "xy\nz", "outer", 1, 0, parent);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(srcinp_getc(s), 'x');
    EXPECT_EQ(srcinp_ungetc(s, 'x'), 1);  // the outer level's push-back waits below the inner one
    ASSERT_EQ(srcinp_push(s, SRC_BUF, "in", "inner", 40, 2), 1);
    EXPECT_STREQ(srcinp_get_name(s), "inner");
    EXPECT_EQ(srcinp_getc(s), 'i');
    EXPECT_EQ(srcinp_get_line(s), 40);
    EXPECT_EQ(srcinp_get_column(s), 3);
    EXPECT_EQ(srcinp_ungetc(s, 'q'), 1);
    EXPECT_EQ(srcinp_getc(s), 'q');
    EXPECT_EQ(srcinp_getc(s), 'n');
    // The inner text ends: reading goes on below, at its own position and push-back.
    EXPECT_EQ(srcinp_getc(s), 'x');
    EXPECT_STREQ(srcinp_get_name(s), "outer");
    EXPECT_EQ(srcinp_get_line(s), 1);
    EXPECT_EQ(srcinp_get_column(s), 1);
    EXPECT_EQ(srcinp_getc(s), 'y');
    // An empty name takes the first source's; names keep their ids.
    ASSERT_EQ(srcinp_push(s, SRC_BUF, "", "", 1, 0), 1);
    EXPECT_STREQ(srcinp_get_name(s), "outer");
    const int inner_id = 2;
    EXPECT_STREQ(srcinp_name_of(s, inner_id), "inner");
    EXPECT_EQ(srcinp_name_of(s, 99), nullptr);
    EXPECT_EQ(srcinp_set_name(s, "renamed"), 1);
    EXPECT_STREQ(srcinp_get_name(s), "renamed");
    EXPECT_EQ(srcinp_set_name(s, ""), 1);
    EXPECT_EQ(srcinp_get_name_id(s), 1);
    EXPECT_STREQ(srcinp_get_name(s), "outer");
    EXPECT_EQ(srcinp_getc(s), '\n');
    EXPECT_EQ(srcinp_getc(s), 'z');
    EXPECT_EQ(srcinp_getc(s), 0);
    srcinp_destroy(s);
}

// A heap that refuses every request while armed.
bool g_refuse = false;
void* refusing_alloc(size_t size) { return g_refuse ? nullptr : std::malloc(size); }
void* refusing_resize(void* block, size_t size) { return g_refuse ? nullptr : std::realloc(block, size); }
const testhooks::mtx_heap kRefusingHeap = {refusing_alloc, refusing_resize, std::free, [] {}};

TEST_F(SrcinpTest, ANameThatCannotBeInternedDestroysTheRecord) {
    testhooks::mtx_set_heap(&kRefusingHeap);
    src* s = srcinp_create(SRC_BUF, "a", "first", 1, 0, parent);
    ASSERT_NE(s, nullptr);
    const MTXID own = s->mtx;
    EXPECT_EQ(srcinp_set_name(s, "first"), 1);  // already interned: nothing to allocate
    testing::internal::CaptureStderr();         // the out-of-memory reports
    g_refuse = true;
    EXPECT_EQ(srcinp_set_name(s, "second"), 0);
    g_refuse = false;
    testing::internal::GetCapturedStderr();
    testhooks::mtx_set_heap(nullptr);
    EXPECT_EQ(testhooks::mtx_is_live(own), 0);
}

TEST_F(SrcinpTest, TwentyLevelsAtMost) {
    src* s = srcinp_create(SRC_BUF, "a", "", 1, 0, parent);
    ASSERT_NE(s, nullptr);
    for (int level = 1; level < SRC_MAXLEVELS; ++level) ASSERT_EQ(srcinp_push(s, SRC_BUF, "b", "", 1, 0), 1) << level;
    EXPECT_EQ(s->stp, SRC_MAXLEVELS - 1);
    // The 21st level: 400, and the record is gone.
    EXPECT_EQ(srcinp_push(s, SRC_BUF, "c", "", 1, 0), 0);
    EXPECT_EQ(estack_top_id(0), 400);
    EXPECT_STREQ(estack_top_message(0), "Too many nested source inputs");
}

TEST_F(SrcinpTest, FilesSkipNulBytesAndUnopenableOnesGive401) {
    std::string templ = testing::TempDir() + "srcinp_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    const char* dir = templ.c_str();
    const std::string path = std::string(dir) + "/rules.txt";
    {
        std::ofstream out(path, std::ios::binary);
        out.write("a\0b\n\0\0c", 7);
    }
    src* s = srcinp_create(SRC_FILE, engine_path(path).c_str(), "rules.txt", 1, 0, parent);
    ASSERT_NE(s, nullptr);
    std::string got;
    for (int c; (c = srcinp_getc(s)) != 0;) got += static_cast<char>(c);
    EXPECT_EQ(got, "ab\nc");
    EXPECT_EQ(srcinp_get_line(s), 2);

    // A missing file: 401 with its path; the level is dropped and the record stays usable.
    src* t = srcinp_create(SRC_BUF, "k", "", 1, 0, parent);
    ASSERT_NE(t, nullptr);
    const std::string missing = engine_path(std::string(dir) + "/missing.txt");
    EXPECT_EQ(srcinp_push(t, SRC_FILE, missing.c_str(), "m", 1, 0), 0);
    EXPECT_EQ(estack_top_id(0), 401);
    EXPECT_EQ(std::string(estack_top_message(0)), "Cannot open source file " + missing);
    EXPECT_EQ(srcinp_getc(t), 'k');
    srcinp_destroy(t);
    // As the first source: no record at all.
    EXPECT_EQ(srcinp_create(SRC_FILE, missing.c_str(), "", 1, 0, parent), nullptr);
    srcinp_destroy(s);
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(SrcinpTest, LongLinesAndLargeColumnsGrowTheLineTexts) {
    const std::string text(1000, 'w');
    src* s = srcinp_create(SRC_BUF, text.c_str(), "", 1, 300, parent);
    ASSERT_NE(s, nullptr);
    for (size_t i = 0; i < text.size(); ++i) ASSERT_EQ(srcinp_getc(s), 'w');
    EXPECT_EQ(srcinp_get_column(s), 1300);
    EXPECT_GT(s->levels[0].linecap, 1300 + 8);
    ASSERT_EQ(srcinp_push(s, SRC_BUF, "\t", "", 1, 0), 1);
    EXPECT_EQ(srcinp_set_column(s, 5000), 1);
    EXPECT_EQ(srcinp_getc(s), '\t');
    EXPECT_EQ(srcinp_get_column(s), 5008);
    srcinp_destroy(s);
}

}  // namespace srcinp_test
