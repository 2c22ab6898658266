// Operand resolution: modes, modifiers, pointer kinds, element access and the initialisation check.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/estack.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "runtime/value/tabl.h"
#include "support/exec_harness.h"
#include "support/exec_test_util.h"
#include "tav/exec.h"
#include "tav/trace.h"
#include "tav/xcon.h"

namespace {

// Builds an integer cell tied to no memory context (owner MTXID_BAD). With init false the tag
// lacks DVAL_TAG_INIT, so the cell has a type and a payload but counts as unset;
// UninitialisedCellNeedsWriteAccess relies on that.
dval int_cell(int32_t v, bool init = true) {
    dval c{};
    c.tag = (static_cast<uint32_t>(BT_INTEGER) << DVAL_BT_SHIFT) | (init ? DVAL_TAG_INIT : 0);
    c.owner = MTXID_BAD;
    c.payload.i = v;
    return c;
}

// The kind flag decides how owner and payload are read: RELP takes the payload as a slot offset
// counted from the pointer's own slot, SINX takes owner as the module and payload as a segment
// reference, ABSP takes the payload as a memory address.
dval pointer(uint32_t kind, int32_t owner, int64_t payload) {
    dval c{};
    c.tag = (static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | kind;
    c.owner = owner;
    c.payload.i = payload;
    return c;
}

// Globals of a small module: g0 = 40, g1 = 41, a string and an array of integers.
const char kData[] = R"(.file "data.tv"
.global g0 : integer = 40
.global g1 : integer = 41
.global s : string = "text"
.global arr : array of integer
.global tb : table string -> integer
.func f() : integer
    fret #0
.endfunc
)";

// Each test starts from the same state: module "data" loaded, a context on its function f, and
// four integer cells on the stack. Tests name slots and expected values by number, so a change to
// this layout shifts the expectations in nearly all of them.
class ExecOperand : public testing::Test {
protected:
    void SetUp() override {
        exec_test_fresh_state();
        h = std::make_unique<exec_harness>(testing::TempDir());
        mod = h->load("data", kData);
        ASSERT_GE(mod, 0) << h->asm_errors;
        x = h->context("data", "f");
        ASSERT_NE(nullptr, x);
        // Stack: slot 0 = 10, slot 1 = 11 (arguments), frame base at slot 2, slot 2 = 12, slot 3 = 13.
        for (int i = 0; i < 4; ++i) {
            const dval c = int_cell(10 + i);
            xstk_push(h->stack, &c, 1);
        }
        // With the base at slot 2, frame operand 1 means slot 3 (value 13) and operand -2 means
        // slot 0 (value 10).
        x->framebase = oseg_make_ref(OSID_DVAL, 2);
    }

    // Segment reference of a global by name.
    int32_t global_ref(const char* name) {
        // The symbol's loc is the reference the segment modes take as operand. An unknown name
        // gives -1, which callers assert against before using the result.
        oseg* dsyms = omgr_lock_segment(h->set, mod, OSID_DSYM);
        oseg* names = omgr_lock_segment(h->set, mod, OSID_NAMES);
        dsym* d = dsym_find(dsyms, names, name);
        return d != nullptr ? d->loc : -1;
    }

    std::unique_ptr<exec_harness> h;
    int32_t mod = -1;
    xcon* x = nullptr;
};

// One resolution as the loop makes it: the temporaries start empty.
int resolve(opdesc* od, uint32_t mode_byte, int low, int32_t operand, xcon* x, int32_t stkindex, int pop, int write) {
    // Stack operands are copied into a limited set of temporaries. Without this reset the copies
    // of successive resolutions in one test would add up until the limit refused one.
    dval_tmp_reset();
    return exec_get_operand(od, mode_byte, low, operand, x, stkindex, pop, write);
}

struct mode_case {
    const char* name;
    uint32_t mode_byte;
    int low;
    int32_t operand;
    int pop;
    int expect_loc;
    int32_t expect_value;
    int32_t expect_slot;  // stack slot index, -1 when none
    int expect_size;      // stack size afterwards
};

TEST_F(ExecOperand, ModeTable) {
    // The high digit of the mode byte picks the mode (1 immediate, 2 stack, 3 frame). Depth counts
    // down from the top: depth 2 from slot 3 is slot 1, value 11. Only the row that reads the top
    // with pop set shrinks the stack, from 4 to 3.
    const mode_case cases[] = {
        {"IMM integer", 0x10, BT_INTEGER, 7, 1, OL_IMMEDIATE, 7, -1, 4},
        {"STK top", 0x20, 0, 0, 0, OL_STACK, 13, 3, 4},
        {"STK top popped", 0x20, 0, 0, 1, OL_STACK, 13, 3, 3},
        {"STK depth 2 not popped", 0x20, 0, 2, 1, OL_STACK, 11, 1, 4},
        {"STK negative counts as top", 0x20, 0, -5, 0, OL_STACK, 13, 3, 4},
        {"FRM local", 0x30, 0, 1, 1, OL_STACK, 13, 3, 4},
        {"FRM argument", 0x30, 0, -2, 1, OL_STACK, 10, 0, 4},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The popped row leaves three cells in use. Raising the size to 4 brings slot 3 back with
        // its old 13, which the later "FRM local" row reads.
        xstk_set_size(h->stack, 4);
        opdesc od;
        ASSERT_EQ(1, resolve(&od, c.mode_byte, c.low, c.operand, x, -1, c.pop, 0)) << estack_top_message(0);
        EXPECT_EQ(c.expect_loc, od.loc);
        EXPECT_EQ(c.expect_value, dval_get_ival(od.dval));
        // stkref is a full segment reference, not a bare slot number, so the expected slot is
        // wrapped before comparing; -1 stays as it is for operands that live in no slot.
        EXPECT_EQ(c.expect_slot == -1 ? -1 : oseg_make_ref(OSID_DVAL, c.expect_slot), od.stkref);
        EXPECT_EQ(-1, od.module);
        EXPECT_EQ(c.expect_size, xstk_size(h->stack));
    }
}

// BT_GENERIC as the immediate's type does not become the cell's base type: the cell is an
// initialised void with the generic property set.
TEST_F(ExecOperand, ImmediateGenericIsAGenericVoid) {
    opdesc od;
    ASSERT_EQ(1, resolve(&od, 0x10, BT_GENERIC, 0, x, -1, 0, 0));
    EXPECT_TRUE(dval_is_generic(od.dval));
    EXPECT_EQ(BT_VOID, dval_raw_basetype(od.dval));
    EXPECT_TRUE(dval_has_init(od.dval));
    EXPECT_EQ(MTXID_BAD, od.dval->owner);
}

TEST_F(ExecOperand, StackPopKeepsTheCopyReadable) {
    opdesc od;
    ASSERT_EQ(1, exec_stack_operand(&od, x, -1, 1, 0));
    EXPECT_EQ(3, xstk_size(h->stack));
    // The slot is gone; overwrite it through a push: the copy is untouched.
    const dval other = int_cell(99);
    // The size is 3 after the pop, so this push lands in slot 3, the very slot the operand came
    // from. Reading 13 afterwards shows that od.dval does not point into the stack.
    xstk_push(h->stack, &other, 1);
    EXPECT_EQ(13, dval_get_ival(od.dval));
}

TEST_F(ExecOperand, FrameWithoutBaseCountsFromTheTop) {
    // Without a frame base, operand 0 is the top slot 3 and -3 is slot 0. Operand 1 would be slot
    // 4, just past the four used cells, and fails with 4301.
    x->framebase = -1;
    opdesc od;
    ASSERT_EQ(1, resolve(&od, 0x30, 0, 0, x, -1, 0, 0));
    EXPECT_EQ(13, dval_get_ival(od.dval));
    ASSERT_EQ(1, resolve(&od, 0x30, 0, -3, x, -1, 0, 0));
    EXPECT_EQ(10, dval_get_ival(od.dval));
    // Beyond the used part of the stack: refused, not read.
    EXPECT_EQ(0, resolve(&od, 0x30, 0, 1, x, -1, 0, 0));
    EXPECT_TRUE(exec_test_has_error(4301));
}

TEST_F(ExecOperand, SegmentCellsAndPointers) {
    const int32_t g1 = global_ref("g1");
    ASSERT_NE(-1, g1);
    opdesc od;
    ASSERT_EQ(1, resolve(&od, 0x50, 0, g1, x, -1, 1, 0));
    EXPECT_EQ(OL_SEGMENT, od.loc);
    EXPECT_EQ(mod, od.module);
    EXPECT_EQ(g1, od.index);
    EXPECT_EQ(41, dval_get_ival(od.dval));

    // The ABSP row stores this variable's address, so it has to outlive the loop over the cases.
    dval target = int_cell(77);
    struct {
        const char* name;
        dval cell;
        int loc;
        int32_t value;
    } cases[] = {
        // slot 3 holds a pointer two slots down: to slot 1.
        {"RELP", pointer(DVAL_TAG_RELP, MTXID_BAD, -2), OL_STACK, 11},
        {"SINX", pointer(DVAL_TAG_SINX, mod, g1), OL_SEGMENT, 41},
        {"ABSP", pointer(DVAL_TAG_ABSP, MTXID_BAD, reinterpret_cast<intptr_t>(&target)), OL_ABSOLUTE, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Slot 3 is both the stack top and frame operand 1, so one stored pointer serves both mode
        // bytes below.
        xstk_store(h->stack, oseg_make_ref(OSID_DVAL, 3), &c.cell);
        for (uint32_t mb : {0x20u, 0x31u}) {  // STK top, and FRM 1 with +IND (no effect on resolution)
            ASSERT_EQ(1, resolve(&od, mb, 0, mb == 0x20u ? 0 : 1, x, -1, 0, 0)) << estack_top_message(0);
            EXPECT_EQ(c.loc, od.loc);
            EXPECT_EQ(c.value, dval_get_ival(od.dval));
        }
    }
    // The loop ends with the ABSP pointer in slot 3, so the RELP one is stored again. The reported
    // slot must be the target's, 3 - 2 = 1, and not that of the pointer.
    EXPECT_EQ(oseg_make_ref(OSID_DVAL, 1), [&] {
        const dval relp = pointer(DVAL_TAG_RELP, MTXID_BAD, -2);
        xstk_store(h->stack, oseg_make_ref(OSID_DVAL, 3), &relp);
        resolve(&od, 0x20, 0, 0, x, -1, 0, 0);
        return od.stkref;
    }());
}

TEST_F(ExecOperand, InvalidatedAbsolutePointerGives4308) {
    // A null address stands for an absolute pointer whose target is gone. Resolution reports it as
    // error 4308 instead of handing out a null cell.
    const dval dead = pointer(DVAL_TAG_ABSP, MTXID_BAD, 0);
    xstk_store(h->stack, oseg_make_ref(OSID_DVAL, 3), &dead);
    opdesc od;
    EXPECT_EQ(0, resolve(&od, 0x20, 0, 0, x, -1, 0, 0));
    EXPECT_EQ(4308, estack_top_id(0));
    EXPECT_EQ(1, estack_top()->severity);
}

TEST_F(ExecOperand, UninitialisedCellNeedsWriteAccess) {
    const dval nil = int_cell(0, false);
    xstk_store(h->stack, oseg_make_ref(OSID_DVAL, 2), &nil);
    opdesc od;
    EXPECT_EQ(0, resolve(&od, 0x30, 0, 0, x, -1, 0, 0));
    EXPECT_EQ(4300, estack_top_id(0));
    EXPECT_EQ(2, estack_top()->severity);
    estack_clear(0);
    // The last argument asks for write access, which lifts the initialisation check. The operand
    // is then the stack cell itself and not a copy, so a store through od.dval reaches the slot.
    EXPECT_EQ(1, resolve(&od, 0x30, 0, 0, x, -1, 0, 1));
    EXPECT_EQ(xstk_cell(h->stack, oseg_make_ref(OSID_DVAL, 2), 0), od.dval);
}

TEST_F(ExecOperand, CompositeFields) {
    // On the stack: header (RELP, payload 1) in slot 2, count cell 3 in slot 3, fields in 4 and 5.
    dval hdr{};
    hdr.tag = (static_cast<uint32_t>(BT_COMP) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_RELP;
    hdr.owner = MTXID_BAD;
    // The payload is relative to the header's slot: 2 + 1 = 3 is the count cell, and field n lies
    // n slots after that. Field 2 is therefore slot 5, value 502.
    hdr.payload.i = 1;
    // The count includes the count cell itself, so 3 means two fields; that is why field 3 is
    // refused further down.
    const dval cnt = int_cell(3);
    const dval f1 = int_cell(501);
    const dval f2 = int_cell(502);
    xstk_store(h->stack, oseg_make_ref(OSID_DVAL, 2), &hdr);
    xstk_store(h->stack, oseg_make_ref(OSID_DVAL, 3), &cnt);
    xstk_push(h->stack, &f1, 1);
    xstk_push(h->stack, &f2, 1);
    opdesc od;
    ASSERT_EQ(1, resolve(&od, 0x32, 2, 0, x, -1, 0, 0)) << estack_top_message(0);
    EXPECT_EQ(OL_STACK, od.loc);
    EXPECT_EQ(502, dval_get_ival(od.dval));
    EXPECT_EQ(oseg_make_ref(OSID_DVAL, 5), od.stkref);

    // In memory: ABSP composite whose cell array holds the count cell and two fields.
    dval body[3] = {int_cell(3), int_cell(601), int_cell(602)};
    dval mem{};
    mem.tag = (static_cast<uint32_t>(BT_COMP) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    mem.owner = MTXID_BAD;
    dval_set_ptr(&mem, body);
    xstk_store(h->stack, oseg_make_ref(OSID_DVAL, 2), &mem);
    ASSERT_EQ(1, resolve(&od, 0x32, 1, 0, x, -1, 0, 0)) << estack_top_message(0);
    EXPECT_EQ(OL_ABSOLUTE, od.loc);
    // Comparing addresses shows that a field in memory is resolved in place, without a copy.
    EXPECT_EQ(&body[1], od.dval);
    // A field offset beyond the composite is refused.
    EXPECT_EQ(0, resolve(&od, 0x32, 3, 0, x, -1, 0, 0));
}

TEST_F(ExecOperand, ArrayAndTableElements) {
    const int32_t arr = global_ref("arr");
    const int32_t tb = global_ref("tb");
    ASSERT_NE(-1, arr);
    ASSERT_NE(-1, tb);
    opdesc od;
    // Reading a missing element fails; writing creates it.
    h->push_int(2);
    // The failed read leaves the index 2 on the stack, where the write below finds it; no second
    // push is needed.
    EXPECT_EQ(0, resolve(&od, 0x54, 0, arr, x, -1, 0, 0));
    estack_clear(0);
    const int before = xstk_size(h->stack);
    ASSERT_EQ(1, resolve(&od, 0x54, 0, arr, x, -1, 0, 1)) << estack_top_message(0);
    EXPECT_EQ(OL_ABSOLUTE, od.loc);
    // The index is consumed although the pop argument was 0. For element access the +NP bit (0x08,
    // which turns 0x54 into 0x5C) decides whether it stays.
    EXPECT_EQ(before - 1, xstk_size(h->stack));
    *od.dval = int_cell(55);
    // +NP keeps the index slot.
    h->push_int(2);
    ASSERT_EQ(1, resolve(&od, 0x5C, 0, arr, x, -1, 0, 0)) << estack_top_message(0);
    EXPECT_EQ(55, dval_get_ival(od.dval));
    EXPECT_EQ(before, xstk_size(h->stack));
    xstk_pop(h->stack, 1);

    // Tables take the key from the top.
    dval key{};
    key.tag = (static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    // The owner names the context the key's text is created in on the next line; the two must
    // agree.
    key.owner = h->mtx;
    dval_set_ptr(&key, dstr_create(h->mtx, "k", 0));
    xstk_push(h->stack, &key, 1);
    EXPECT_EQ(0, resolve(&od, 0x5C, 0, tb, x, -1, 0, 0));
    estack_clear(0);
    // +NP on both the failed read and this creating write keeps the key in place, so a single push
    // serves three resolutions. The last one, 0x54, consumes it and brings the size back to before
    // - 1.
    ASSERT_EQ(1, resolve(&od, 0x5C, 0, tb, x, -1, 0, 1)) << estack_top_message(0);
    *od.dval = int_cell(8);
    ASSERT_EQ(1, resolve(&od, 0x54, 0, tb, x, -1, 0, 0)) << estack_top_message(0);
    EXPECT_EQ(8, dval_get_ival(od.dval));
    EXPECT_EQ(before - 1, xstk_size(h->stack));
}

TEST_F(ExecOperand, ContextAccessorsAndTemporaries) {
    EXPECT_EQ(h->stack, exec_xcon_stack(x));
    EXPECT_EQ(mod, exec_xcon_module(x));
    inst* pc = exec_xcon_pc(x);
    EXPECT_EQ(1, exec_xcon_set_pc(x, pc + 1));
    EXPECT_EQ(pc + 1, exec_xcon_pc(x));
    // Clearing the field makes the accessor supply a memory context on demand. The second call
    // must return the same one, not make another.
    x->mtx = MTXID_BAD;
    const MTXID m = exec_xcon_mtx(x);
    EXPECT_NE(MTXID_BAD, m);
    EXPECT_EQ(m, exec_xcon_mtx(x));
    EXPECT_EQ(h->set, exec_get_objset());

    // Ten stack copies per instruction at most: the eleventh is refused, not overrun.
    dval_tmp_reset();
    opdesc od;
    // Nothing is popped, so the stack keeps its four cells and the temporaries are the only thing
    // that can run out.
    for (int i = 0; i < MAX_TMP_DVALS; ++i) ASSERT_EQ(1, exec_stack_operand(&od, x, 0, 0, 0));
    EXPECT_EQ(0, exec_stack_operand(&od, x, 0, 0, 0));
    EXPECT_TRUE(exec_test_has_error(4301));
    dval_tmp_reset();

    // The record goes back to the context it was made in, even after the memory context changed.
    EXPECT_EQ(1, exec_destroy_xcon(x));
}

TEST_F(ExecOperand, DerefFollowsEachKind) {
    const int32_t g0 = global_ref("g0");
    dval target = int_cell(5);
    const dval abs = pointer(DVAL_TAG_ABSP, MTXID_BAD, reinterpret_cast<intptr_t>(&target));
    EXPECT_EQ(&target, exec_deref(x, const_cast<dval*>(&abs)));
    dval sinx = pointer(DVAL_TAG_SINX, mod, g0);
    EXPECT_EQ(40, dval_get_ival(exec_deref(x, &sinx)));
    dval plain = int_cell(3);
    // A cell that is no pointer is its own target, so callers can dereference without checking the
    // type first.
    EXPECT_EQ(&plain, exec_deref(x, &plain));
    // A relative pointer has to sit in a real slot, since its offset counts from there: 3 - 3 = 0
    // gives the bottom cell.
    dval* slot3 = xstk_cell(h->stack, oseg_make_ref(OSID_DVAL, 3), 0);
    *slot3 = pointer(DVAL_TAG_RELP, MTXID_BAD, -3);
    EXPECT_EQ(xstk_cell(h->stack, oseg_make_ref(OSID_DVAL, 0), 0), exec_deref(x, slot3));
}

// The valid targets are the slots in use, 0 to 3. From slot 3, offset -4 gives -1 and offset 1
// gives 4, the used count, so both are refused. The local copy has no slot to count from, so even
// its small offset of -1 fails.
TEST_F(ExecOperand, DerefRefusesRelativePointersLeavingTheStack) {
    dval* slot3 = xstk_cell(h->stack, oseg_make_ref(OSID_DVAL, 3), 0);
    dval copy = pointer(DVAL_TAG_RELP, MTXID_BAD, -1);
    struct {
        const char* name;
        dval* cell;
        int64_t offset;
    } cases[] = {
        {"below the bottom", slot3, -4},
        {"at the used count", slot3, 1},
        {"far above", slot3, 100000},
        {"cell not on the stack", &copy, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row's exec_deref left a 4301 behind, which would break the check for an
        // empty error stack.
        estack_clear(0);
        *c.cell = pointer(DVAL_TAG_RELP, MTXID_BAD, c.offset);
        // exec_relp_target only answers null and reports nothing; raising 4301 is left to
        // exec_deref.
        EXPECT_EQ(nullptr, exec_relp_target(x, c.cell));
        EXPECT_TRUE(estack_is_empty(0));
        EXPECT_EQ(nullptr, exec_deref(x, c.cell));
        EXPECT_EQ(4301, estack_top_id(0));
    }
    *slot3 = pointer(DVAL_TAG_RELP, MTXID_BAD, 0);
    // Offset 0 stays within the used slots, so a pointer to its own slot is accepted here.
    EXPECT_EQ(slot3, exec_relp_target(x, slot3));
}

}  // namespace
