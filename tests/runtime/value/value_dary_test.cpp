// Arrays: creation and growth, element access and its errors, insertion and deletion with the
// executor's pointer reports, copies of arrays owning objects, comparison, sorting, joining,
// casts and the native-array helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "runtime/value/cpst.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "../../support/value_containers_support.h"

using namespace valuetest;

namespace {

// Exercises the dynamic array type end to end, building arrays either cell by cell or from the
// text notation that parse reads and show prints back. An array is a run of slots: slot 0 holds
// the element prototype and element i sits in slot i + 1, so slot counts run one above element
// counts. The helpers turn C++ vectors into arrays and back, and give a nil array for an empty
// vector. Failures are checked through the error stack, and cell movements through a HookRecorder
// that collects the reported ranges. Slot addresses hold only until the next growth, so the tests
// fetch them again after calls that may reallocate.
class DaryTest : public ValueTest {
protected:
    // Fills the array through dary_elem with create set, so the first write turns the nil array
    // into a real one. An empty vector skips the loop and the result stays nil, which the growth
    // and padding tests start from.
    dval int_array(std::vector<int> v) {
        dval a = nil_array(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0));
        for (size_t i = 0; i < v.size(); ++i) {
            // The pointer is used at once and fetched anew on each pass, because creating the next
            // element may move the cells.
            dval* e = dary_elem(&a, (int)i, 1);
            EXPECT_NE(e, nullptr);
            *e = int_cell(v[i]);
        }
        return a;
    }
    // Reads with create 0, so looking at the array cannot extend it; a nil array counts 0 elements
    // and gives an empty vector.
    std::vector<int> ints(dval* a) {
        std::vector<int> r;
        for (int i = 0; i < dary_count(a); ++i) r.push_back(dval_get_ival(dary_elem(a, i, 0)));
        return r;
    }
    // Goes through dary_insert instead of writing the cell, so that the array holds its own string
    // rather than the temporary one in s.
    dval string_array(std::vector<std::string> v) {
        dval a = nil_array(mtx, cell(BT_STRING, 0, MTXID_BAD, 0));
        for (size_t i = 0; i < v.size(); ++i) {
            dval s = str_cell(mtx, v[i]);
            EXPECT_EQ(dary_insert(&a, (int)i, &s), 1);
        }
        return a;
    }
    std::vector<std::string> strings(dval* a) {
        std::vector<std::string> r;
        for (int i = 0; i < dary_count(a); ++i) r.push_back(text_of(dary_elem(a, i, 0)));
        return r;
    }
    // Dereferences the payload without a null check, so call it only once the array has been
    // initialized or has received an element.
    int capacity(const dval* a) { return static_cast<const dary*>(dval_get_ptr(a))->capacity; }
};

TEST_F(DaryTest, CreationCapacitiesAndSizes) {
    struct Row {
        int opt;
        int capacity;
    };
    // The capacity is the requested element count plus one slot for the prototype, but at least 4:
    // 10 gives 11 and 4 gives 5, while 0, 1 and 3 all end at 4.
    for (Row r : {Row{10, 11}, Row{0, 4}, Row{1, 4}, Row{3, 4}, Row{4, 5}}) {
        dval a = nil_array(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0));
        ASSERT_EQ(dary_init_dval(&a, r.opt), 1);
        EXPECT_EQ(capacity(&a), r.capacity) << r.opt;
        EXPECT_EQ(dary_count(&a), 0);
        // The size is 40 bytes of header plus 12 for each slot of one cell, counted by capacity
        // and not by use: 11 slots make 40 + 132 = 172 even though the array is empty.
        EXPECT_EQ(dval_payload_size(&a), 40 + 12 * r.capacity) << r.opt;
    }
    dval nil = nil_array(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0));
    // A nil array has no slots, yet it reports 12 bytes and still knows its element type.
    EXPECT_EQ(dval_payload_size(&nil), 12);
    EXPECT_EQ(dary_count(&nil), 0);
    EXPECT_EQ(dary_elem_type(&nil), BT_INTEGER);
}

TEST_F(DaryTest, GrowthByAQuarterUntilAboveTheNeed) {
    struct Row {
        int need;
        int capacity;
    };
    // From 4 the capacities run 5, 6, 7, 8, 10, 12, 15, 18, 22 ...
    for (Row r : {Row{3, 4}, Row{4, 4}, Row{5, 6}, Row{7, 8}, Row{8, 10}, Row{9, 10}, Row{14, 15}, Row{21, 22}}) {
        dary* a = dary_create(mtx, 1, 0);
        ASSERT_NE(a, nullptr);
        // A need within the capacity changes nothing, so 4 stays at 4. Once growth starts it runs
        // until the capacity exceeds the need: for 5 it steps from 4 to 5, which is not above 5,
        // and then to 6.
        a = dary_grow(a, r.need);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->capacity, r.capacity) << r.need;
    }
    // Element by element the sizes follow the same rule.
    dval a = int_array({});
    std::vector<int> seen;
    for (int i = 0; i < 20; ++i) {
        // Element i needs i + 2 slots, counting the prototype. Element 2 still fits in 4; element
        // 3 needs 5 and takes the capacity to 6; element 5 needs 7 and takes it to 8.
        ASSERT_NE(dary_elem(&a, i, 1), nullptr);
        if (seen.empty() || seen.back() != capacity(&a)) seen.push_back(capacity(&a));
    }
    // 5 and 7 are missing because each growth passes over a capacity that only equals the need.
    EXPECT_EQ(seen, (std::vector<int>{4, 6, 8, 10, 12, 15, 18, 22}));
}

TEST_F(DaryTest, WritingPastTheEndPadsWithPrototypes) {
    dval a = int_array({});
    // Index 7 on a nil array creates the array and elements 0 to 7 in one call.
    dval* e = dary_elem(&a, 7, 1);
    ASSERT_NE(e, nullptr);
    *e = int_cell(77);
    EXPECT_EQ(dary_count(&a), 8);
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(dval_has_init(dary_elem(&a, i, 0))) << i;
    // The leading 9 counts the prototype and the eight elements, and the 1 is the cells per
    // element. Of the eight A cells, the first is the prototype and the other seven are the
    // padding.
    EXPECT_EQ(show(mtx, &a), "m9,1AAAAAAAAa77");
}

TEST_F(DaryTest, AccessErrorsAndSeverities) {
    dval a = int_array({1, 2, 3, 4, 5, 6, 7, 8});
    dval nil = nil_array(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0));
    struct Row {
        const char* name;
        dval* cell;
        int index;
        int create;
        int id;
        int severity;
    };
    // A negative index has severity 1, with or without create, while the other failures have
    // severity 2. INT32_MAX would need INT32_MAX + 2 slots, which does not fit an int, so it must
    // be refused before any size is computed from it.
    Row rows[] = {
        {"past the end", &a, 8, 0, 4401, 2},
        {"negative", &a, -1, 0, 4402, 1},
        {"negative with create", &a, -1, 1, 4402, 1},
        {"nil array", &nil, 0, 0, 4400, 2},
        {"largest index", &a, INT32_MAX, 1, 4402, 2},
        {"beyond the cell limit", &a, (int)DARY_MAX_CELLS, 1, 4402, 2},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(dary_elem(r.cell, r.index, r.create), nullptr) << r.name;
        EXPECT_EQ(top_error(), r.id) << r.name;
        EXPECT_EQ(top_severity(), r.severity) << r.name;
        // Empties the stack so that the next row sees its own error and not the one left by this
        // row.
        estack_clear(0);
    }
    // The refused create calls must not have extended the array.
    EXPECT_EQ(dary_count(&a), 8);
    // Deleting just past the end reports 4402, unlike reading there, which gives 4401.
    EXPECT_EQ(dary_delete(mtx, &a, 8, nullptr), 0);
    EXPECT_EQ(top_error(), 4402);
    EXPECT_EQ(top_severity(), 2);
    dval v = int_cell(1);
    EXPECT_EQ(dary_insert(&a, INT32_MAX, &v), 0);
    EXPECT_EQ(top_error(), 4402);
    EXPECT_EQ(ints(&a), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(DaryTest, InsertAndDeleteShiftAndReportTheirRanges) {
    dval a = nil_array(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0));
    ASSERT_EQ(dary_init_dval(&a, 10), 1);  // room enough: no growth below
    for (int v : {10, 20, 30}) {
        dval c = int_cell(v);
        ASSERT_EQ(dary_insert(&a, dary_count(&a), &c), 1);
    }
    // This pointer and the slots taken from it stay valid for the checks below because the 11
    // slots allocated above are never exceeded; the largest use is 7.
    dary* d = static_cast<dary*>(dval_get_ptr(&a));
    // Created after the three appends, so only the operations under test are recorded.
    HookRecorder rec;
    dval v = int_cell(15);
    ASSERT_EQ(dary_insert(&a, 1, &v), 1);
    EXPECT_EQ(ints(&a), (std::vector<int>{10, 15, 20, 30}));
    ASSERT_EQ(rec.moves.size(), 1u);
    // Before the insertion 20 and 30 sit in slots 2 and 3. Both move up by one, so the reported
    // range is 2 to 3, with both ends included, and its new start is slot 3.
    EXPECT_EQ(rec.moves[0].lo, dary_slot(d, 2));
    EXPECT_EQ(rec.moves[0].hi, dary_slot(d, 3));
    EXPECT_EQ(rec.moves[0].to, dary_slot(d, 3));
    rec.clear();

    ASSERT_EQ(dary_delete(mtx, &a, 0, nullptr), 1);
    EXPECT_EQ(ints(&a), (std::vector<int>{15, 20, 30}));
    // Deletion makes two reports: the range of the removed element, here slot 1 alone, and the
    // move of slots 2 to 4 down to slot 1. A pointer to a removed cell has no new place, while one
    // to a shifted cell does.
    ASSERT_EQ(rec.gone.size(), 1u);
    EXPECT_EQ(rec.gone[0].first, dary_slot(d, 1));
    EXPECT_EQ(rec.gone[0].second, dary_slot(d, 1));
    ASSERT_EQ(rec.moves.size(), 1u);
    EXPECT_EQ(rec.moves[0].lo, dary_slot(d, 2));
    EXPECT_EQ(rec.moves[0].hi, dary_slot(d, 4));
    EXPECT_EQ(rec.moves[0].to, dary_slot(d, 1));
    EXPECT_FALSE(dval_has_init(dary_slot(d, 4)));  // the freed last slot is the prototype again
    rec.clear();

    // Insertion beyond the end pads; deletion of the last element moves nothing.
    dval w = int_cell(99);
    ASSERT_EQ(dary_insert(&a, 5, &w), 1);
    // Three elements were left, so indices 3 and 4 are filled from the prototype and 99 lands at
    // index 5, making six elements and 7 slots.
    EXPECT_EQ(show(mtx, &a), "m7,1Aa15a20a30AAa99");
    ASSERT_EQ(dary_delete(mtx, &a, 5, nullptr), 1);
    // The recorder was last cleared before the insertion at 5, so this covers both calls: padding
    // past the end shifts no cells either.
    EXPECT_TRUE(rec.moves.empty());

    // Growth reports the old cells and where they went.
    dval g = int_array({1, 2, 3});
    dary* before = static_cast<dary*>(dval_get_ptr(&g));
    // Taken before the insertion, and afterwards used only as an address to compare with, since
    // the old block may be gone by then.
    dval* old_first = dary_slot(before, 0);
    rec.clear();
    dval four = int_cell(4);
    // Three elements and the prototype fill all 4 slots, so the fourth element forces growth.
    ASSERT_EQ(dary_insert(&g, 3, &four), 1);
    dary* after = static_cast<dary*>(dval_get_ptr(&g));
    // A reallocation may extend the block in place, and then the old addresses remain right and
    // there is no move to check. When the block does move, the report spans the prototype too,
    // from slot 0 to slot 3.
    if (after != before) {
        ASSERT_FALSE(rec.moves.empty());
        EXPECT_EQ(rec.moves[0].lo, old_first);
        EXPECT_EQ(rec.moves[0].hi, old_first + 3);
        EXPECT_EQ(rec.moves[0].to, dary_slot(after, 0));
    }
    EXPECT_EQ(ints(&g), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(DaryTest, DeletingTheOnlyElementAndMovingItOut) {
    dval a = string_array({"only"});
    dval out{};
    MTXID other = mtx_open("tests/dary", __LINE__);
    // Passing an out cell moves the element out instead of dropping it, and its string is then
    // owned by the context given as the first argument.
    ASSERT_EQ(dary_delete(other, &a, 0, &out), 1);
    EXPECT_EQ(dary_count(&a), 0);
    EXPECT_EQ(text_of(&out), "only");
    EXPECT_EQ(out.owner, other);
    // Slot 1 held the only element; it has to be back to the prototype so that later creation
    // finds a fresh cell there.
    EXPECT_FALSE(dval_has_init(dary_slot(static_cast<dary*>(dval_get_ptr(&a)), 1)));
    ASSERT_EQ(dval_free(&a), 1);  // the moved string no longer belongs to the array
    EXPECT_EQ(text_of(&out), "only");
}

TEST_F(DaryTest, ArraysOwningObjectsCopyAndFreeIndependently) {
    dval a = string_array({"alpha", "beta"});
    EXPECT_NE(dary_elem_mtx(&a), MTXID_BAD);
    MTXID other = mtx_open("tests/dary", __LINE__);
    dval copy{};
    ASSERT_EQ(dval_copy(other, &a, &copy), 1);
    // Different string pointers show a deep copy, which is why the copy can still be read after
    // the original is freed.
    EXPECT_NE(dval_get_ptr(dary_elem(&copy, 0, 0)), dval_get_ptr(dary_elem(&a, 0, 0)));
    ASSERT_EQ(dval_free(&a), 1);
    EXPECT_EQ(strings(&copy), (std::vector<std::string>{"alpha", "beta"}));
    // Appending an array to itself doubles it.
    ASSERT_EQ(dary_append_dval(&copy, &copy), 1);
    EXPECT_EQ(strings(&copy), (std::vector<std::string>{"alpha", "beta", "alpha", "beta"}));
    dval nil = nil_array(mtx, cell(BT_STRING, 0, MTXID_BAD, 0));
    // A nil array as the first argument is refused with 4400; unlike dary_insert, appending does
    // not create the array.
    EXPECT_EQ(dary_append_dval(&nil, &copy), 0);
    EXPECT_EQ(top_error(), 4400);
    // Clearing keeps the array usable.
    ASSERT_EQ(dary_clear(&copy), 1);
    EXPECT_EQ(dary_count(&copy), 0);
    dval s = str_cell(mtx, "again");
    ASSERT_EQ(dary_insert(&copy, 0, &s), 1);
    EXPECT_EQ(strings(&copy), (std::vector<std::string>{"again"}));
    ASSERT_EQ(dval_free(&copy), 1);
}

TEST_F(DaryTest, CompareIsEqualOrDifferent) {
    dval a = int_array({1, 2, 3});
    dval b = int_array({1, 2, 3});
    dval c = int_array({3, 2, 1});
    dval d = int_array({1, 2});
    EXPECT_EQ(dval_compare(&a, &b), 0);
    // Arrays have no order, so a difference is reported as 2 in both directions, whether it lies
    // in the values, the count or the element type.
    EXPECT_EQ(dval_compare(&a, &c), 2);
    EXPECT_EQ(dval_compare(&c, &a), 2);
    EXPECT_EQ(dval_compare(&a, &d), 2);
    dval s = string_array({"1", "2", "3"});
    EXPECT_EQ(dval_compare(&a, &s), 2);
    // Shape ignores the element values: 1, 2, 3 and 3, 2, 1 match, while three strings do not
    // match three integers.
    EXPECT_EQ(dval_same_shape(&a, &c), 1);
    EXPECT_EQ(dval_same_shape(&a, &s), 0);
}

TEST_F(DaryTest, SortOrdersOrderedElementsAndSurvivesUnorderedOnes) {
    // With both extremes present, a comparison done by subtraction would overflow and misplace
    // them.
    dval a = int_array({5, -3, 9, 0, 2, 2, INT32_MIN, INT32_MAX});
    ASSERT_EQ(dary_sort(&a), 1);
    EXPECT_EQ(ints(&a), (std::vector<int>{INT32_MIN, -3, 0, 2, 2, 5, 9, INT32_MAX}));
    dval s = string_array({"pear", "apple", "fig"});
    ASSERT_EQ(dary_sort(&s), 1);
    EXPECT_EQ(strings(&s), (std::vector<std::string>{"apple", "fig", "pear"}));
    // Elements without an order (booleans, NaN, generic values of mixed types) are kept, in
    // some order.
    dval f = parse(mtx, "m8,1Kk1k" + std::string("nan") + "k-1knank2knank0");
    ASSERT_EQ(dary_sort(&f), 1);
    // Only the count is checked, as the final order is left open: the 8 in the text is seven
    // numbers plus the prototype.
    EXPECT_EQ(dary_count(&f), 7);
    dval g = parse(mtx, "m7,1Ooa3ol1,xob1oa1ob0oq");
    ASSERT_EQ(dary_sort(&g), 1);
    EXPECT_EQ(dary_count(&g), 6);
    dval one = int_array({4});
    EXPECT_EQ(dary_sort(&one), 1);
    dval nil = nil_array(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0));
    // A nil array cannot be sorted, whereas a single element counts as sorted already.
    EXPECT_EQ(dary_sort(&nil), 0);
    dval records = parse(mtx, "m3,4p2AAp2a2a1p2a1a1");
    // Arrays of records are refused and must come back with their elements in the same order.
    EXPECT_EQ(dary_sort(&records), 0);
    EXPECT_EQ(show(mtx, &records), "m3,4p2AAp2a2a1p2a1a1");
}

TEST_F(DaryTest, JoinStrings) {
    dval sep = str_cell(mtx, ", ");
    struct Row {
        std::vector<std::string> items;
        const char* expect;
    };
    // The separator goes only between elements, so one item gives no separator. The empty row
    // passes a nil array, and joining that succeeds with an empty string.
    for (const Row& r : {Row{{"a", "b", "c"}, "a, b, c"}, Row{{}, ""}, Row{{"one"}, "one"}}) {
        dval a = string_array(r.items);
        dval out{};
        ASSERT_EQ(dary_join(mtx, &a, &sep, &out), 1);
        EXPECT_EQ(text_of(&out), r.expect);
    }
    dval nums = int_array({1});
    dval out{};
    EXPECT_EQ(dary_join(mtx, &nums, &sep, &out), 0);
    EXPECT_EQ(top_error(), 4405);
    EXPECT_EQ(top_severity(), 2);
}

TEST_F(DaryTest, ArraysOfRecordsInsertAndDelete) {
    dval a = parse(mtx, "m1,4p2AL");
    dval r1 = parse(mtx, "p2a1l3,one");
    dval r2 = parse(mtx, "p2a2l3,two");
    dval r3 = parse(mtx, "p2a3l5,three");
    ASSERT_EQ(dary_insert(&a, 0, &r2), 1);
    ASSERT_EQ(dary_insert(&a, 0, &r1), 1);
    ASSERT_EQ(dary_insert(&a, 2, &r3), 1);
    // The array has three elements, so inserting at 4 pads index 3 with the record prototype p2AL.
    // Using r1 a second time also shows that insertion leaves its source usable.
    ASSERT_EQ(dary_insert(&a, 4, &r1), 1);
    EXPECT_EQ(show(mtx, &a), "m6,4p2ALp2a1l3,onep2a2l3,twop2a3l5,threep2ALp2a1l3,one");
    dval out{};
    ASSERT_EQ(dary_delete(mtx, &a, 1, &out), 1);
    EXPECT_EQ(show(mtx, &out), "p2a2l3,two");
    ASSERT_EQ(dary_delete(mtx, &a, 0, nullptr), 1);
    EXPECT_EQ(show(mtx, &a), "m4,4p2ALp2a3l5,threep2ALp2a1l3,one");
    // An element read through the record operations.
    dval* e = dary_elem(&a, 0, 0);
    ASSERT_NE(e, nullptr);
    // Two fields make a body of 3 cells, with the fields at offsets 1 and 2; together with the
    // cell in front of the body that is the 4 cells per element in the array text.
    EXPECT_EQ(cpst_size(e), 3);
    EXPECT_EQ(text_of(cpst_body(e) + 2), "three");
    // Inserting one of its own elements.
    ASSERT_EQ(dary_insert(&a, 0, dary_elem(&a, 2, 0)), 1);
    EXPECT_EQ(show(mtx, &a), "m5,4p2ALp2a1l3,onep2a3l5,threep2ALp2a1l3,one");
    ASSERT_EQ(dval_free(&a), 1);
}

TEST_F(DaryTest, RecordToArrayCast) {
    dval target = nil_array(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0));
    dval rec = parse(mtx, "p3a1a2a3");
    // The nil array serves as the target type. Each field becomes one element, so every field must
    // fit the element type; the string field in the second record makes the conversion return null
    // with 4403.
    dval* r = dval_convert(mtx, &rec, &target, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(show(mtx, r), "m4,1Aa1a2a3");
    dval mixed = parse(mtx, "p2a1l1,x");
    EXPECT_EQ(dval_convert(mtx, &mixed, &target, 1), nullptr);
    EXPECT_EQ(top_error(), 4403);
    EXPECT_EQ(top_severity(), 2);
}

TEST_F(DaryTest, NativeArrayHelpers) {
    const char* words[] = {"x", "", "yz", nullptr};
    dval s{};
    // The list ends at the null pointer, so the empty string in the middle is kept as an element.
    ASSERT_EQ(dval_make_string_array(mtx, words, &s), 1);
    EXPECT_EQ(show(mtx, &s), "m4,1Ll1,xl0,l2,yz");
    int n = -1;
    // The returned list is null-terminated as well, and n counts the strings without that
    // terminator.
    char** back = dval_get_string_array(mtx, &s, &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(back[2], "yz");
    EXPECT_EQ(back[3], nullptr);

    const int32_t ids[] = {7, -2, 9, 0};
    dval i{};
    // Integral input ends at the first 0, so a zero cannot be passed as an element; the array read
    // back below carries a closing 0 too.
    ASSERT_EQ(dval_make_array(mtx, ids, BT_CV, &i), 1);
    EXPECT_EQ(show(mtx, &i), "m4,1Gg7g-2g9");
    int32_t* w = dval_get_integral_array(mtx, &i, &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(w[1], -2);
    EXPECT_EQ(w[3], 0);
    EXPECT_TRUE(dval_is_type(&i, BT_ARRAY, BT_CV));

    dval f = parse(mtx, "m3,1Kk0.5k-2");
    float* fl = dval_get_float_array(mtx, &f, &n);
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(fl[1], -2.0f);

    const char* texts[] = {"a5", nullptr, "l2,hi"};
    dval g{};
    // The count is explicit here, so a null text does not end the list but becomes a null generic
    // element, shown as oq.
    ASSERT_EQ(dval_make_generic_array(mtx, texts, 3, &g), 1);
    EXPECT_EQ(show(mtx, &g), "m4,1Ooa5oqol2,hi");
    EXPECT_EQ(std::string(dval_type_text(&g)), "array(generic)");

    const int32_t gw[] = {3, 4, 0};
    const int gt[] = {BT_INTEGER, BT_ENUM};
    dval typed{};
    // The values end at 0 and the types run parallel to them, so two types are enough for the two
    // values: 3 as an integer and 4 as an enum.
    ASSERT_EQ(dary_set_elem_types(mtx, gw, gt, &typed), 1);
    EXPECT_EQ(show(mtx, &typed), "m3,1Ooa3oc4");

    dval split{};
    dstr* text = dstr_create(mtx, "a:b::c", 0);
    ASSERT_EQ(dstr_regsplit_simple(mtx, text, ":", &split), 1);
    // Two adjacent separators enclose an empty piece, which is kept.
    EXPECT_EQ(strings(&split), (std::vector<std::string>{"a", "b", "", "c"}));
    dval split2{};
    ASSERT_EQ(dstr_regsplit(mtx, text, ":", 1, &split2), 1);
    std::vector<std::string> pieces;
    // The array form must give the same pieces as the list form when both get the same pattern and
    // flag.
    ASSERT_EQ(dstr_regsplit_list(dstr_text(text), ":", 1, &pieces), 1);
    EXPECT_EQ(strings(&split2), pieces);
}

TEST_F(DaryTest, DumpAndTypeText) {
    dval nested = parse(mtx, "m2,1MLm2,1Ll1,x");
    EXPECT_EQ(std::string(dval_type_text(&nested)), "array(array(string))");
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_EQ(dval_dump_deep(&nested, 0, f), 1);
    // The buffer and length of open_memstream are reliable only after a flush or close, so the
    // stream is closed before they are read; the buffer is then freed by the caller.
    std::fclose(f);
    std::string dump(buf, len);
    free(buf);
    // One element plus the prototype makes a size of 2. The search text stops before the context
    // id, which can differ between runs.
    EXPECT_NE(dump.find(" asize = 2, esize = 1, amtx = "), std::string::npos) << dump;
    EXPECT_NE(dump.find("str = [x]"), std::string::npos) << dump;
}

TEST_F(DaryTest, LongGrowthKeepsElementsTheTailOfPrototypesAndTheMoveReports) {
    // Element kinds whose slots fill differently: plain cells, cells owning strings, records.
    struct Kind {
        const char* name;
        const char* nil;                  // text of the nil array
        std::string (*element)(int i);    // text of element i
        std::string (*shown)(dval* e);    // element i read back, to compare with element(i)
    };
    const std::vector<Kind> kinds = {
        {"integers", "m1,1A", [](int i) { return "a" + std::to_string(i); },
         [](dval* e) { return "a" + std::to_string(dval_get_ival(e)); }},
        {"strings", "m1,1L",
         [](int i) {
             // The string notation carries its length in front: element 12 is s12, written as
             // l3,s12.
             std::string t = "s" + std::to_string(i);
             return "l" + std::to_string(t.size()) + "," + t;
         },
         [](dval* e) { return "l" + std::to_string(text_of(e).size()) + "," + text_of(e); }},
        {"records", "m1,4p2AL", [](int i) { return "p2a" + std::to_string(i) + "l3,rec"; },
         [](dval* e) { return "p2a" + std::to_string(dval_get_ival(cpst_body(e) + 1)) + "l3," + text_of(cpst_body(e) + 2); }},
    };
    const int n = 3000;
    for (const Kind& k : kinds) {
        dval a = parse(mtx, k.nil);
        HookRecorder rec;
        std::vector<int> caps;
        for (int i = 0; i < n; ++i) {
            dval v = parse(mtx, k.element(i));
            // Cleared after parsing, so that the moves below come from the insertion alone.
            rec.clear();
            ASSERT_EQ(dary_insert(&a, i, &v), 1) << k.name << " " << i;
            dary* d = static_cast<dary*>(dval_get_ptr(&a));
            // Whenever the cells moved, the executor was told where to.
            for (const HookRecorder::Move& m : rec.moves) EXPECT_EQ(m.to, dary_slot(d, 0)) << k.name << " " << i;
            if (caps.empty() || caps.back() != d->capacity) caps.push_back(d->capacity);
            // Freeing the source right away proves that the array made its own copy; the strings
            // and records read back after the loop would otherwise point to freed memory.
            dval_free(&v);
        }
        dary* d = static_cast<dary*>(dval_get_ptr(&a));
        // The capacities are those of growth by a quarter from 4.
        std::vector<int> rule = {4};
        while (rule.back() < d->capacity) rule.push_back(rule.back() + std::max(rule.back() / 4, 1));
        EXPECT_EQ(rule.back(), d->capacity) << k.name;
        for (int c : caps) EXPECT_NE(std::find(rule.begin(), rule.end(), c), rule.end()) << k.name << " " << c;
        // Every element kept its value; every slot past the last element is a prototype copy.
        ASSERT_EQ(dary_count(&a), n) << k.name;
        for (int i = 0; i < n; i += 97) {
            dval* e = dary_elem(&a, i, 0);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(k.shown(e), k.element(i)) << k.name;
        }
        const dval* proto = dary_slot(d, 0);
        // The used count includes the prototype, so slot number used is the first one after the
        // last element.
        for (int s = d->used; s < d->capacity; ++s) {
            // A record slot spans several cells, so each cell is compared with its counterpart in
            // the prototype; only the type tags are compared.
            for (int c = 0; c < d->esize; ++c) EXPECT_EQ(dary_slot(d, s)[c].tag, proto[c].tag) << k.name << " " << s;
        }
        ASSERT_EQ(dval_free(&a), 1);
    }
}

}  // namespace
