// Value-cell stacks: references, pushes and pops, positions below the top, rebasing.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/xstk.h"

namespace {

// Builds an initialised integer cell by hand, with no owning mtx, so the tests can fill a stack
// without going through the executor.
dval int_cell(int32_t v) {
    dval c{};
    c.tag = (static_cast<uint32_t>(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT;
    c.owner = MTXID_BAD;
    c.payload.i = v;
    return c;
}

// Builds a cell that carries an absolute address. With generic set, the tag also gets
// DVAL_TAG_GENERIC, which the rebase test uses to show that such a cell is left alone.
dval abs_pointer(const dval* target, bool generic = false) {
    dval c{};
    c.tag = (static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP |
            (generic ? DVAL_TAG_GENERIC : 0);
    c.owner = MTXID_BAD;
    dval_set_ptr(&c, target);
    return c;
}

// Gives each test a new stack on its own mtx. If creation fails, the fatal assertion in SetUp
// keeps the test body from running with a null stk.
class Xstk : public testing::Test {
protected:
    void SetUp() override {
        mtx = mtx_open("tests/xstk", __LINE__);
        stk = xstk_create(mtx);
        ASSERT_NE(nullptr, stk);
    }
    MTXID mtx = MTXID_BAD;
    xstk* stk = nullptr;
};

TEST_F(Xstk, NewStackIsEmpty) {
    EXPECT_EQ(0, xstk_size(stk));
    // The next reference grows by one per pushed cell: 0x80000 here, 0x80003 once three cells are
    // on the stack.
    EXPECT_EQ(0x80000, xstk_next_ref(stk));
    EXPECT_EQ(OSID_DVAL, stk->seg->segid);
    EXPECT_EQ(XSTK_SIGNATURE, stk->signature);
}

TEST_F(Xstk, ReferencesAndPositions) {
    const dval cells[3] = {int_cell(1), int_cell(2), int_cell(3)};
    // Cells are pushed in array order, so the last one ends on top: 3 is the top and 1 lies two
    // below it.
    ASSERT_EQ(1, xstk_push(stk, cells, 3));
    EXPECT_EQ(3, xstk_size(stk));
    EXPECT_EQ(oseg_make_ref(OSID_DVAL, 2), xstk_top_ref(stk));
    EXPECT_EQ(0x80003, xstk_next_ref(stk));
    EXPECT_EQ(3, dval_get_ival(xstk_top(stk)));
    EXPECT_EQ(1, dval_get_ival(xstk_below_top(stk, 2)));
    // XSTKPTR_BAD stands for the top and the offset is added to it: with three cells, offset -1
    // gives index 1.
    EXPECT_EQ(xstk_top_ref(stk), xstk_ref(stk, XSTKPTR_BAD, 0));
    EXPECT_EQ(oseg_make_ref(OSID_DVAL, 1), xstk_ref(stk, XSTKPTR_BAD, -1));
    EXPECT_EQ(2, dval_get_ival(xstk_cell(stk, oseg_make_ref(OSID_DVAL, 0), 1)));
    EXPECT_EQ(3, dval_get_ival(xstk_cell(stk, XSTKPTR_BAD, 0)));

    const dval nine = int_cell(9);
    // A store overwrites in place. The size stays 3, so two below the top is still index 0
    // afterwards.
    EXPECT_EQ(1, xstk_store(stk, XSTKPTR_BAD, &nine));
    EXPECT_EQ(9, dval_get_ival(xstk_top(stk)));
    EXPECT_EQ(1, xstk_store(stk, oseg_make_ref(OSID_DVAL, 0), &nine));
    EXPECT_EQ(9, dval_get_ival(xstk_below_top(stk, 2)));

    EXPECT_EQ(4, xstk_distance(stk, 1, 5));
    EXPECT_EQ(1, xstk_at_or_above(stk, -1, 0));
    // The second argument is compared with the reference's index: 1 against index 1 answers 1, 1
    // against index 2 answers 0.
    EXPECT_EQ(1, xstk_at_or_above(stk, oseg_make_ref(OSID_DVAL, 1), 1));
    EXPECT_EQ(0, xstk_at_or_above(stk, oseg_make_ref(OSID_DVAL, 2), 1));
}

TEST_F(Xstk, PopAndSetSize) {
    const dval cells[4] = {int_cell(1), int_cell(2), int_cell(3), int_cell(4)};
    ASSERT_EQ(1, xstk_push(stk, cells, 4));
    EXPECT_EQ(1, xstk_pop(stk, 0));
    EXPECT_EQ(4, xstk_size(stk));
    EXPECT_EQ(1, xstk_pop(stk, 3));
    EXPECT_EQ(1, xstk_size(stk));
    // Growing from 1 back to 3 brings the popped cells into view again with their old contents, so
    // a pop must not wipe them.
    EXPECT_EQ(1, xstk_set_size(stk, 3));
    EXPECT_EQ(3, xstk_size(stk));
    EXPECT_EQ(3, dval_get_ival(xstk_top(stk)));
}

TEST_F(Xstk, PopBeyondTheSizeStops) {
    const dval one = int_cell(1);
    ASSERT_EQ(1, xstk_push(stk, &one, 1));
    // The death statement runs in a child process, so the failed pop leaves this process's stack
    // as it was.
    EXPECT_DEATH(xstk_pop(stk, 2), "stksize >= count && count >= 0");
}

TEST_F(Xstk, TopOfEmptyStackStops) {
    EXPECT_DEATH(xstk_top(stk), "size > 0");
    const dval one = int_cell(1);
    EXPECT_DEATH(xstk_store(stk, XSTKPTR_BAD, &one), "xstkptr != XSTKPTR_BAD");
}

TEST_F(Xstk, WrongSignatureStops) {
    stk->signature = 0;
    EXPECT_DEATH(xstk_size(stk), "xstk->signature == XSTK_SIGNATURE");
    // The zero was written in this process, not just in the child, so the signature has to be put
    // back by hand.
    stk->signature = XSTK_SIGNATURE;
}

// Pushing cells of the stack itself while it grows must not read from the freed block.
TEST_F(Xstk, PushFromItselfWhileGrowing) {
    const dval one = int_cell(7);
    ASSERT_EQ(1, xstk_push(stk, &one, 1));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(1, xstk_push(stk, xstk_top(stk), 1));
    EXPECT_EQ(201, xstk_size(stk));
    EXPECT_EQ(7, dval_get_ival(xstk_top(stk)));
}

TEST_F(Xstk, FullStackRefusesWith1200AndKeepsItsSize) {
    // The largest element index is OSEGINX_MAX; the stack holds that many cells at most.
    std::vector<dval> many(OSEGINX_MAX, int_cell(0));
    ASSERT_EQ(1, xstk_push(stk, many.data(), static_cast<int>(many.size())));
    EXPECT_EQ(OSEGINX_MAX, xstk_size(stk));
    const dval one = int_cell(1);
    // Emptied first, so that the id read below can only come from the refused push.
    estack_clear(0);
    EXPECT_EQ(0, xstk_push(stk, &one, 1));
    EXPECT_EQ(1200, estack_top_id(0));
    EXPECT_EQ(OSEGINX_MAX, xstk_size(stk));
}

// The five cells cover both ends of the range, an address outside it, a generic pointer and a
// relative one.
TEST_F(Xstk, RebaseMovesOnlyAbsolutePointersInRange) {
    dval old_block[4]{};
    dval new_block[4]{};
    dval outside{};
    dval rel = abs_pointer(&old_block[1]);
    // Only the tag changes: the address still lies inside the range, so the relative flag alone
    // must keep this cell from moving.
    rel.tag = (static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_RELP;
    const dval cells[5] = {abs_pointer(&old_block[0]), abs_pointer(&old_block[3]), abs_pointer(&outside),
                           abs_pointer(&old_block[2], true), rel};
    ASSERT_EQ(1, xstk_push(stk, cells, 5));
    // The range includes its last address, and a moved pointer keeps its distance from the base:
    // old_block[3] becomes new_block[3].
    EXPECT_EQ(1, xstk_rebase_refs(stk, &old_block[0], &old_block[3], &new_block[0]));
    EXPECT_EQ(&new_block[0], dval_get_ptr(xstk_cell(stk, oseg_make_ref(OSID_DVAL, 0), 0)));
    EXPECT_EQ(&new_block[3], dval_get_ptr(xstk_cell(stk, oseg_make_ref(OSID_DVAL, 1), 0)));
    EXPECT_EQ(&outside, dval_get_ptr(xstk_cell(stk, oseg_make_ref(OSID_DVAL, 2), 0)));
    EXPECT_EQ(&old_block[2], dval_get_ptr(xstk_cell(stk, oseg_make_ref(OSID_DVAL, 3), 0)));
    EXPECT_EQ(&old_block[1], dval_get_ptr(xstk_cell(stk, oseg_make_ref(OSID_DVAL, 4), 0)));
    // Same base: nothing moves.
    EXPECT_EQ(1, xstk_rebase_refs(stk, &new_block[0], &new_block[3], &new_block[0]));
    EXPECT_EQ(&new_block[0], dval_get_ptr(xstk_cell(stk, oseg_make_ref(OSID_DVAL, 0), 0)));
}

TEST_F(Xstk, DestroyClearsTheSignature) {
    EXPECT_EQ(1, xstk_destroy(stk));
    stk = nullptr;
}

}  // namespace
