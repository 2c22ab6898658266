// Records: body layout, member walking, copies that own their members, freeing, assignment into
// an existing body, casts between records, comparison and sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/value/cpst.h"
#include "runtime/value/dstr.h"
#include "../../support/value_containers_support.h"

using namespace valuetest;

namespace {

class CpstTest : public ValueTest {};

TEST_F(CpstTest, IntegerAndStringCopyOwnsItsString) {
    dval r = parse(mtx, "p2a7l5,hello");
    // The size counts cells: the count cell in front plus two members. Members therefore start at
    // body + 1.
    EXPECT_EQ(cpst_size(&r), 3);
    dval* body = cpst_body(&r);
    EXPECT_EQ(dval_get_basetype(body), BT_INTEGER);
    EXPECT_EQ(dval_get_ival(body + 1), 7);
    MTXID other = mtx_open("tests/cpst", __LINE__);
    dval copy{};
    ASSERT_EQ(cpst_copy(other, &r, &copy, nullptr), 1);
    EXPECT_EQ(copy.owner, other);
    EXPECT_TRUE(dval_has_absp(&copy));
    dval* cb = cpst_body(&copy);
    EXPECT_NE(cb, body);
    // The string is duplicated too, not just the cell pointing at it. Otherwise freeing the copy
    // below would take "hello" away from the original.
    EXPECT_NE(dval_get_ptr(cb + 2), dval_get_ptr(body + 2));
    EXPECT_EQ(cb[2].owner, other);
    ASSERT_EQ(dval_free(&copy), 1);
    EXPECT_FALSE(dval_has_init(&copy));
    EXPECT_EQ(text_of(body + 2), "hello");
    EXPECT_EQ(dval_compare(&r, &r), 0);
}

TEST_F(CpstTest, NestedRecordLayoutAndNext) {
    // count, integer, nested header, nested body (count and two integers)
    dval r = parse(mtx, "p5a1p2a2a3");
    ASSERT_EQ(cpst_size(&r), 6);
    dval* body = cpst_body(&r);
    dval* first = body + 1;
    dval* header = cpst_next(first);
    EXPECT_EQ(header, body + 2);
    EXPECT_TRUE(dval_has_relp(header));
    // The nested header stores a distance in cells from itself, here 1, instead of an address:
    // body + 2 + 1 is the nested body.
    EXPECT_EQ(dval_get_ival(header), 1);
    EXPECT_EQ(cpst_size(header), 3);
    EXPECT_EQ(cpst_body(header), body + 3);
    // Stepping over a nested record skips its header and its 3 body cells, from body + 2 to body +
    // 6. That is one past the last cell, where a walk over the members ends.
    EXPECT_EQ(cpst_next(header), body + 6);
    EXPECT_EQ(std::string(dval_type_text(&r)), "*composite*(integer,*composite*(integer,integer))");
    // 12 + 12 + integer 12 + nested (12 + 12 + 12 + 12)
    EXPECT_EQ(dval_payload_size(&r), 84);
}

TEST_F(CpstTest, CastsCheckSizeAndTypes) {
    dval src = parse(mtx, "p2a1l1,x");
    struct Row {
        const char* name;
        std::string target;
        int id;
    };
    std::vector<Row> rows = {
        {"member of another type", "p2AA", 4901},
        {"another size", "p3ALA", 4900},
        {"generic member counts as its own type", "p2AO", 4901},
    };
    for (const Row& r : rows) {
        dval target = parse(mtx, r.target);
        EXPECT_EQ(cpst_cast_check(mtx, &src, &target, 1), nullptr) << r.name;
        EXPECT_EQ(top_error(), r.id) << r.name;
        EXPECT_EQ(top_severity(), 2) << r.name;
        // Empties the error stack so that the next row's check cannot pass on this row's error.
        estack_clear(0);
    }
    dval same = parse(mtx, "p2AL");
    // When size and types match, the check hands back the source itself. The conversion below,
    // called with 1, has to give a separate record instead.
    EXPECT_EQ(cpst_cast_check(mtx, &src, &same, 0), &src);
    dval* copy = dval_convert(mtx, &src, &same, 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &src);
    EXPECT_EQ(show(mtx, copy), "p2a1l1,x");
}

TEST_F(CpstTest, AssignReusesTheBodyAndAlwaysCopies) {
    dval dst = parse(mtx, "p2a1l3,old");
    dval* body = cpst_body(&dst);
    dval src = parse(mtx, "p2a2l3,new");
    // The 0 asks for a move, yet a record is still copied member by member into the body already
    // there. The source keeps its members, and the strings of the two are distinct.
    ASSERT_EQ(dval_assign(&dst, &src, 0), 1);
    EXPECT_EQ(cpst_body(&dst), body);
    EXPECT_EQ(show(mtx, &dst), "p2a2l3,new");
    EXPECT_NE(dval_get_ptr(body + 2), dval_get_ptr(cpst_body(&src) + 2));
    EXPECT_EQ(show(mtx, &src), "p2a2l3,new");
    // Into a cell without a value: a new body in the cell's context.
    dval empty = cell(BT_COMP, 0, mtx, 0);
    ASSERT_EQ(dval_assign(&empty, &src, 1), 1);
    EXPECT_TRUE(dval_has_init(&empty));
    EXPECT_EQ(show(mtx, &empty), "p2a2l3,new");
}

TEST_F(CpstTest, CompareAndShape) {
    dval a = parse(mtx, "p2a1l1,x");
    dval b = parse(mtx, "p2a1l1,x");
    dval c = parse(mtx, "p2a1l1,y");
    dval d = parse(mtx, "p2a1a1");
    EXPECT_EQ(dval_compare(&a, &b), 0);
    // 2 is the answer for unequal records, whether a member's value differs or, as in the next
    // check, its type. The shape comparison further down looks at types only, so "x" and "y" count
    // as alike there.
    EXPECT_EQ(dval_compare(&a, &c), 2);
    EXPECT_EQ(dval_compare(&a, &d), 2);
    EXPECT_EQ(dval_same_shape(&a, &c), 1);
    EXPECT_EQ(dval_same_shape(&a, &d), 0);
    // The two differ only in the integer of the nested record, so the comparison has to go into
    // nested bodies to tell them apart.
    dval e = parse(mtx, "p4a1p1a1");
    dval f = parse(mtx, "p4a1p1a2");
    EXPECT_EQ(dval_compare(&e, &f), 2);
    EXPECT_EQ(dval_compare(&e, &e), 0);
}

TEST_F(CpstTest, MoveHandsOverAndDumpShowsMembers) {
    dval r = parse(mtx, "p2a1m2,1Ll2,in");
    MTXID other = mtx_open("tests/cpst", __LINE__);
    dval moved{};
    ASSERT_EQ(dval_move(other, &r, &moved), 1);
    EXPECT_EQ(moved.owner, other);
    EXPECT_EQ(show(mtx, &moved), "p2a1m2,1Ll2,in");
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_EQ(dval_dump_deep(&moved, 0, f), 1);
    // The stream must be closed before `buf` and `len` are read, since open_memstream only brings
    // them up to date on a flush or close. The buffer then belongs to the caller, who frees it.
    std::fclose(f);
    std::string dump(buf, len);
    free(buf);
    // The string sits in an array inside the record, so finding it shows that the dump descends
    // through both.
    EXPECT_NE(dump.find("str = [in]"), std::string::npos) << dump;
}

TEST_F(CpstTest, LargestRecordsFromTextCopyAndFree) {
    // The text form carries bodies up to 9,998 cells; every one read can be copied and freed.
    std::string text = "p9997";
    // Strings and integers alternate, starting with a string, so about half the members own memory
    // that the copy must duplicate.
    for (int i = 0; i < 9997; ++i) text += i % 2 ? "a1" : "l1,x";
    dval r = parse(mtx, text);
    ASSERT_EQ(cpst_size(&r), 9998);
    dval copy{};
    ASSERT_EQ(dval_copy(mtx, &r, &copy), 1);
    EXPECT_EQ(show(mtx, &copy), text);
    EXPECT_EQ(dval_free(&copy), 1);
    // The original is freed after its copy, so a string shared by the two would be freed twice
    // here.
    EXPECT_EQ(dval_free(&r), 1);
}

TEST_F(CpstTest, FreeReportsTheBody) {
    dval r = parse(mtx, "p2a1a2");
    dval* body = cpst_body(&r);
    // Created after the record is parsed, so that the first entry recorded comes from the free
    // below.
    HookRecorder rec;
    ASSERT_EQ(dval_free(&r), 1);
    ASSERT_FALSE(rec.gone.empty());
    EXPECT_EQ(rec.gone[0].first, body);
    // The second address is the last cell of the body, not one past it: a count and two integers
    // occupy body to body + 2.
    EXPECT_EQ(rec.gone[0].second, body + 2);
}

}  // namespace
