/*
 * Creates, resets and frees execution contexts and turns an instruction operand into an opdesc
 * naming one value cell. exec_get_operand is the full resolution: it picks a cell by addressing
 * mode, follows one pointer, then applies the field and element modifiers. exec_indexed_operand is
 * a shorter path for an indexed array or table and answers -1, with the stack untouched, when the
 * full one must take over. The module set has to be given to exec_set_objset before a context is
 * created, because each context copies the pointer when it is reset. Resolved immediates share the
 * single cell exec_immediate, so a second one overwrites the first.
 */
#include "tav/xcon.h"

#include <cstdio>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/value/dary.h"
#include "runtime/value/tabl.h"
#include "tav/obj/orec.h"
#include "tav/exec.h"
#include "tav/trace.h"
#include "tav/xdec.h"


namespace {
const char kSrc[] = "src/tav/exec";

// One module set for the whole process. Contexts take their copy in exec_reset_xcon, so a change
// here does not reach a context until its next reset.
oset* g_objset = nullptr;

// The null test must come before the signature is read. The operand functions below do not call
// this, so they rely on the caller passing a live context.
inline void check(const xcon* x) {
    VRK_NONNIL_AT(kSrc, x);
    VRK_ASSERT_TEXT_AT(kSrc, x->signature == XCON_SIGNATURE, "xcon->signature == XCON_SIGNATURE");
}

// Returns 0 so that a resolver can report and fail in one statement; the line is passed in because
// __LINE__ here would name this helper.
int fail_text(int line, const char* text) {
    estack_push(2, kSrc, line, 0, 4301, text, nullptr);
    return 0;
}

int fail_msg(int severity, int line, int id) {
    estack_push(severity, kSrc, line, 0, id, nullptr);
    return 0;
}

// A generic cell is excluded even when its base type reads as pointer, so it is treated as a value
// and not followed.
inline bool is_pointer(const dval* c) { return dval_raw_basetype(c) == BT_POINTER && !dval_is_generic(c); }

// The cell of a stack reference, checked against the used part of the stack.
dval* stack_cell(xcon* x, int32_t ref) {
    // The index is the low 16 bits and so cannot be negative; only the upper bound needs a test.
    // The high half is compared too, which catches an offset that ran below slot 0: slot 2 minus 3
    // gives low half 0xffff and a high half one too small.
    oseg* seg = x->stack->seg;
    const int index = exec_stkref_index(ref);
    if ((static_cast<uint32_t>(ref) >> 16) != static_cast<uint32_t>(OSID_DVAL) || index >= seg->numused) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "stack reference 0x%x outside the value stack", static_cast<unsigned>(ref));
        fail_text(__LINE__, buf);
        return nullptr;
    }
    return static_cast<dval*>(seg->data) + index;
}

// Step 4: a segment cell, through a data link when the reference names the LINK segment.
int segment_cell(opdesc* od, xcon* x) {
    oset* set = x->objset;
    int32_t module = od->module;
    int32_t ref = od->index;
    // From here on module and ref are local copies: a link replaces both with its target, and od
    // is rewritten only once the cell is found.
    if ((static_cast<uint32_t>(ref) >> 16) == static_cast<uint32_t>(OSID_LINK)) {
        auto* link = static_cast<link_rec*>(omgr_elem_addr(set, module, ref));
        if (link == nullptr) return 0;
        if (link->linktype != LT_DATA) return fail_text(__LINE__, "operand link is not a data link");
        // Links are resolved on first use; objid and elem are read only after linked is set or
        // exec_link_data has succeeded.
        if (!link->linked && !exec_link_data(set, module, link)) return 0;
        module = link->objid;
        ref = link->elem;
    }
    dval* c = nullptr;
    if (module == x->module && (static_cast<uint32_t>(ref) >> 16) == static_cast<uint32_t>(OSID_DVAL)) {
        // Keeps the running module's value segment in the context, where exec_operand_quick also
        // looks for it. The module number is stored beside it, so a context that moves to another
        // module does not use the old segment.
        if (x->dvals == nullptr || x->dvals_module != module) {
            omgr_sinf* si = omgr_get_segment(set, module, OSID_DVAL);
            if (si == nullptr || si->seg == nullptr) return 0;
            x->dvals = si->seg;
            x->dvals_module = module;
        }
        const int index = static_cast<int>(static_cast<uint32_t>(ref) & 0xffffu);
        // An index past the used cells leaves c null, and the general lookup below then decides.
        if (index < x->dvals->numused) c = static_cast<dval*>(x->dvals->data) + index;
    }
    if (c == nullptr) {
        c = static_cast<dval*>(omgr_record_addr(set, module, ref, OSID_DVAL));
        if (c == nullptr) return 0;
    }
    // Records the final module and reference, after any link, because the field step of
    // exec_get_operand adds its offset to od->index.
    od->loc = OL_SEGMENT;
    od->module = module;
    od->index = ref;
    od->dval = c;
    return 1;
}
}  // namespace

dval exec_immediate{};

xcon* exec_create_xcon(MTXID mtx, int32_t module, xstk* stack) {
    auto* x = static_cast<xcon*>(mtx_alloc(mtx, sizeof(xcon)));
    if (x == nullptr) {
        fail_msg(2, __LINE__, 4310);
        return nullptr;
    }
    // Signature, stack and home are set before the reset, which checks the first and reads the
    // other two.
    x->signature = XCON_SIGNATURE;
    x->stack = stack;
    x->home = mtx;
    exec_reset_xcon(x, module);
    exec_install_pointer_hooks();
    exec_trace_setup();
    return x;
}

int exec_reset_xcon(xcon* x, int32_t module) {
    check(x);
    // The signature, stack and home are kept; everything else returns to its initial value. With
    // no caller, exec_stack_floor is 0 and the whole stack may be consumed.
    x->objset = g_objset;
    x->module = module;
    x->framebase = -1;
    x->code = nullptr;
    x->pc = nullptr;
    x->mtx = x->home;
    x->caller = nullptr;
    // Forgets the cached value segment, since it may belong to another module or set.
    x->dvals = nullptr;
    x->dvals_module = -1;
    x->sseg = x->stack != nullptr ? x->stack->seg : nullptr;
    return 1;
}

int exec_destroy_xcon(xcon* x) {
    check(x);
    // Cleared before the free so that check() can recognise a stale pointer. Only the record is
    // freed: the stack and any separate memory context in mtx stay with their users.
    x->signature = 0;
    mtx_free(x->home, x);
    return 1;
}

xstk* exec_xcon_stack(xcon* x) {
    check(x);
    return x->stack;
}

int32_t exec_xcon_module(xcon* x) {
    check(x);
    return x->module;
}

inst* exec_xcon_pc(xcon* x) {
    check(x);
    return x->pc;
}

int exec_xcon_set_pc(xcon* x, inst* pc) {
    check(x);
    x->pc = pc;
    return 1;
}

MTXID exec_xcon_mtx(xcon* x) {
    check(x);
    // Opened on first need, so a callee that creates no values costs no memory context. On failure
    // the field stays MTXID_BAD, the caller gets that value, and the next call tries again.
    if (x->mtx == MTXID_BAD) {
        x->mtx = mtx_open(kSrc, __LINE__);
        if (x->mtx == MTXID_BAD) fail_msg(2, __LINE__, 4310);
    }
    return x->mtx;
}

int exec_set_objset(oset* set) {
    // The set can be given once; only testhooks::xcon_reset makes a second call possible.
    VRK_ASSERT_TEXT_AT(kSrc, g_objset == nullptr, "exec_objset == NULL");
    g_objset = set;
    // Code segments are decoded as they load (after their check).
    omgr_set_code_hook([](MTXID mtx, const oseg* code) -> void* { return xdec_build(mtx, code); });
    return 1;
}

oset* exec_objset_or_null() { return g_objset; }

oset* exec_get_objset() {
    VRK_ASSERT_TEXT_AT(kSrc, g_objset != nullptr, "exec_objset != NULL");
    return g_objset;
}

const fsym* exec_find_function(oset* set, int32_t module, const char* name, int any) {
    oseg* fsyms = omgr_lock_segment(set, module, OSID_FSYM);
    if (fsyms == nullptr) return nullptr;
    oseg* names = omgr_lock_segment(set, module, OSID_NAMES);
    // Both segments are needed, the symbols and their names. The locks are released before
    // returning, so the result is usable only while the FSYM segment stays in place.
    const fsym* f = names != nullptr ? fsym_find(fsyms, names, name, any) : nullptr;
    if (names != nullptr) omgr_unlock_segment(set, module, OSID_NAMES);
    omgr_unlock_segment(set, module, OSID_FSYM);
    return f;
}

int exec_get_operand(opdesc* od, uint32_t mode_byte, int low, int32_t operand, xcon* x, int32_t /*stkindex*/,
                     int pop, int write) {
    od->loc = OL_NONE;
    od->dval = nullptr;
    od->module = -1;
    od->index = -1;
    od->stkref = -1;
    // Bits 4 to 6 hold the addressing mode and the other bits are modifiers: 0x20 gives 2, the
    // plain stack mode that exec_stack_operand asks for.
    const int mode = static_cast<int>((mode_byte >> 4) & 0x7u);
    oseg* seg = x->stack->seg;

    switch (mode) {
        case AMT_IMMEDIATE: {
            dval* c = &exec_immediate;
            if (low == BT_GENERIC) {
                // A generic immediate has no type of its own to carry, so it is marked generic
                // with base type void.
                c->tag = DVAL_TAG_INIT | DVAL_TAG_GENERIC | (static_cast<uint32_t>(BT_VOID) << DVAL_BT_SHIFT);
            } else {
                c->tag = DVAL_TAG_INIT | (static_cast<uint32_t>(low & 0xff) << DVAL_BT_SHIFT);
            }
            c->owner = MTXID_BAD;
            c->payload.i = static_cast<int64_t>(operand);
            od->loc = OL_IMMEDIATE;
            od->dval = c;
            // Leaves at once: an immediate is initialised by construction, and the pointer, field
            // and element steps do not apply to it.
            return 1;
        }
        case AMT_STACK: {
            // A negative depth means the top. With 5 used cells, depth 0 is slot 4 and depth 1 is
            // slot 3.
            const int depth = operand < 0 ? 0 : operand;
            const int slot = seg->numused - depth - 1;
            if (slot < 0) return fail_text(__LINE__, "stack operand below the bottom of the value stack");
            // The operand is a temporary copy, so it stays readable after the pop below. A caller
            // that must change the slot itself needs stkref.
            dval* copy = dval_tmp(static_cast<dval*>(seg->data) + slot);
            if (copy == nullptr) return fail_text(__LINE__, "too many temporary value cells in one instruction");
            od->loc = OL_STACK;
            od->dval = copy;
            od->stkref = exec_stkref_of(slot);
            // Only the top cell can be popped; with a greater depth the request is ignored. The
            // payload is not freed, because the copy still refers to it.
            if (pop && depth == 0) {
                if (slot < exec_stack_floor(x)) return fail_text(__LINE__, "value stack holds fewer cells than the instruction uses");
                seg->numused -= 1;
            }
            break;
        }
        case AMT_FRAME: {
            // Without a frame base, operands count from the stack top: with 3 used cells the base
            // is 0x80002, whose low half is slot 2, so operand 0 is the top and -1 the cell below.
            // The sum is unsigned so that it wraps without undefined behaviour, and stack_cell
            // then checks it.
            const uint32_t base = x->framebase == -1 ? static_cast<uint32_t>(seg->numused) + 0x7FFFFu
                                                     : static_cast<uint32_t>(x->framebase);
            const auto ref = static_cast<int32_t>(base + static_cast<uint32_t>(operand));
            dval* c = stack_cell(x, ref);
            if (c == nullptr) return 0;
            od->loc = OL_STACK;
            od->dval = c;
            od->stkref = ref;
            break;
        }
        case AMT_SEGMENT:
            od->module = x->module;
            od->index = operand;
            if (!segment_cell(od, x)) return 0;
            break;
        default:
            // UNK and REL designate no cell; the handlers using them do not resolve them, so
            // asking for one means a damaged instruction (object files come from outside).
            return fail_text(__LINE__, "instruction operand designates no value cell");
    }

    // Step 3: a pointer is followed once, by its own kind.
    dval* c = od->dval;
    // A target that is itself a pointer is left as it is. The segment mark is tested before the
    // absolute one, so a cell with both counts as a segment reference.
    if (is_pointer(c)) {
        if (dval_has_relp(c)) {
            if (od->stkref == -1) return fail_text(__LINE__, "relative pointer outside the value stack");
            // The offset counts from the slot the pointer lies in: slot 7 with offset -3
            // designates slot 4. It is taken from stkref and not from the cell's address, because
            // od->dval may be a temporary copy outside the stack.
            const auto ref = static_cast<int32_t>(static_cast<uint32_t>(od->stkref) +
                                                  static_cast<uint32_t>(dval_get_ival(c)));
            dval* t = stack_cell(x, ref);
            if (t == nullptr) return 0;
            od->loc = OL_STACK;
            od->dval = t;
            od->stkref = ref;
        } else if (dval_has_sinx(c)) {
            // For this kind of pointer the owner field holds a module number, not a memory
            // context, and the reference may name a link.
            od->module = c->owner;
            od->index = dval_get_ival(c);
            od->stkref = -1;
            if (!segment_cell(od, x)) return 0;
        } else if (dval_has_absp(c)) {
            auto* t = static_cast<dval*>(dval_get_ptr(c));
            if (t == nullptr) return fail_msg(1, __LINE__, 4308);
            od->loc = OL_ABSOLUTE;
            od->dval = t;
            od->module = -1;
            od->index = -1;
            od->stkref = -1;
        }
    }

    // Step 5: a field of a composite.
    if (mode_byte & AMF_OFF) {
        // Read again, since the pointer step may have moved od to another cell.
        c = od->dval;
        if (dval_raw_basetype(c) != BT_COMP) return fail_text(__LINE__, "field of a value that is no record");
        if (dval_has_relp(c)) {
            // The fields lie at a distance from the record's own cell: stored offset 1 and field 2
            // give n = 3, so a record cell in slot 4 has this field in slot 7.
            const auto n = static_cast<int32_t>(static_cast<uint32_t>(dval_get_ival(c)) + static_cast<uint32_t>(low));
            if (od->loc == OL_STACK) {
                const auto ref = static_cast<int32_t>(static_cast<uint32_t>(od->stkref) + static_cast<uint32_t>(n));
                dval* t = stack_cell(x, ref);
                if (t == nullptr) return 0;
                od->dval = t;
                od->stkref = ref;
            } else if (od->loc == OL_SEGMENT) {
                od->index = static_cast<int32_t>(static_cast<uint32_t>(od->index) + static_cast<uint32_t>(n));
                auto* t = static_cast<dval*>(omgr_record_addr(x->objset, od->module, od->index, OSID_DVAL));
                if (t == nullptr) return 0;
                od->dval = t;
            } else {
                od->dval = c + n;
            }
        } else if (dval_has_absp(c)) {
            auto* cells = static_cast<dval*>(dval_get_ptr(c));
            if (cells == nullptr) return fail_msg(1, __LINE__, 4308);
            // The first cell of the block holds its bound: with 4 there, 3 is the last offset
            // accepted.
            if (low >= dval_get_ival(&cells[0])) return fail_text(__LINE__, "field offset outside the composite");
            od->dval = cells + low;
            od->loc = OL_ABSOLUTE;
            od->module = -1;
            od->index = -1;
            od->stkref = -1;
        } else {
            return fail_msg(2, __LINE__, 4300);
        }
    }

    // Step 6: an element of an array or a table, indexed by the stack top.
    if (mode_byte & AMF_INX) {
        c = od->dval;
        const int bt = dval_raw_basetype(c);
        if ((bt != BT_ARRAY && bt != BT_TABLE) || dval_is_generic(c))
            return fail_text(__LINE__, "element of a value that is no array or table");
        opdesc key;
        // The key is read without popping, and a pointer to it is followed once. It must be
        // initialised, even when the element itself is to be written.
        if (!exec_stack_operand(&key, x, 0, 0, 0)) return 0;
        dval* e;
        if (bt == BT_ARRAY) {
            if (dval_get_basetype(key.dval) != BT_INTEGER) return fail_text(__LINE__, "array index is no integer");
            e = dary_elem(c, dval_get_ival(key.dval), write);
        } else {
            e = tabl_elem(c, key.dval, write);
        }
        if (e == nullptr) return 0;
        // The key leaves the stack only after the lookup has used it; if the lookup fails it is
        // still there. With AMF_NP it stays for a later instruction.
        if (!(mode_byte & AMF_NP)) {
            oseg* s = x->stack->seg;
            if (s->numused <= exec_stack_floor(x))
                return fail_text(__LINE__, "value stack holds fewer cells than the instruction uses");
            s->numused -= 1;
            exec_drop_text(static_cast<dval*>(s->data) + s->numused);  // the key, entered by copy
        }
        od->loc = OL_ABSOLUTE;
        od->dval = e;
        od->module = -1;
        od->index = -1;
        od->stkref = -1;
    }

    // Step 7.
    if (!write && !dval_has_init(od->dval)) return fail_msg(2, __LINE__, 4300);
    return 1;
}

namespace {
// The cell a pointer in slot `slot` of the used stack designates, as exec_get_operand follows it: a
// relative pointer to a slot in use, an absolute one that was not invalidated. None for any other
// (the full resolution reports or follows it).
inline dval* pointed_cell(dval* cells, int used, int slot, const dval* p) {
    if (dval_has_relp(p)) {
        // Added in 64 bits so that an extreme offset cannot wrap round into the used range.
        const int64_t target = static_cast<int64_t>(slot) + dval_get_ival(p);
        return target >= 0 && target < used ? cells + target : nullptr;
    }
    if (dval_has_absp(p) && !dval_has_sinx(p)) return static_cast<dval*>(dval_get_ptr(p));
    return nullptr;
}
}  // namespace

int exec_indexed_operand(opdesc* od, xcon* x, const inst* in, int write) {
    oseg* seg = x->stack->seg;
    // The key is in slot used - 1. Each return of -1 below comes before anything is changed, so
    // the caller can start the full resolution afresh.
    const int used = seg->numused;
    const uint32_t mode_byte = inst_word_mode_byte(in->word);
    // The index is popped: below the function's floor the full resolution reports it.
    if (used <= 0 || (!(mode_byte & AMF_NP) && used - 1 < exec_stack_floor(x))) return -1;
    auto* cells = static_cast<dval*>(seg->data);
    dval* c;
    if (((mode_byte >> 4) & 0x7u) == AMT_FRAME) {
        if (x->framebase == -1) return -1;
        const auto ref = static_cast<int32_t>(static_cast<uint32_t>(x->framebase) + static_cast<uint32_t>(in->operand));
        const int slot = exec_stkref_index(ref);
        if ((static_cast<uint32_t>(ref) >> 16) != static_cast<uint32_t>(OSID_DVAL) || slot >= used) return -1;
        c = cells + slot;
    } else {
        // A container on the stack below the index ($n[], n >= 1): the cell itself when it holds a
        // table or array with a value (what the full resolution indexes through its copy), or the
        // one a pointer there designates.
        if (in->operand < 1 || in->operand >= used) return -1;
        // Operand 0 would be the key itself, hence the lower limit of 1. With 6 used cells the key
        // is slot 5 and operand 1 is slot 4.
        const int slot = used - 1 - in->operand;
        c = cells + slot;
        if (is_pointer(c)) {
            c = pointed_cell(cells, used, slot, c);
            if (c == nullptr) return -1;
        } else if (!dval_has_init(c)) {
            // Only a container on the stack is tested here. One in a frame slot goes on to the
            // element call even when uninitialised, and a pointer in a frame slot is refused by
            // the type test below.
            return -1;
        }
    }
    const dval* key = cells + (used - 1);
    // A pointer to the key (a push of a string variable or element) is followed once.
    if (is_pointer(key)) {
        key = pointed_cell(cells, used, used - 1, key);
        if (key == nullptr) return -1;
    }
    const int bt = dval_raw_basetype(c);
    if (dval_is_generic(c) || (bt != BT_ARRAY && bt != BT_TABLE)) return -1;
    if (is_pointer(key) || !dval_has_init(key)) return -1;
    // A generic index is left to the full resolution, which asks dval_get_basetype instead of
    // comparing the raw type.
    if (bt == BT_ARRAY && (dval_raw_basetype(key) != BT_INTEGER || dval_is_generic(key))) return -1;
    dval* e = bt == BT_ARRAY ? dary_elem(c, dval_get_ival(key), write) : tabl_elem(c, key, write);
    // From here the answer is 0 or 1, never -1: the lookup has run, and for a write it may already
    // have created an element.
    if (e == nullptr) return 0;
    if (!(mode_byte & AMF_NP)) {
        x->stack->seg->numused -= 1;
        exec_drop_text(cells + (used - 1));  // the key, entered by copy
    }
    od->loc = OL_ABSOLUTE;
    od->dval = e;
    od->module = -1;
    od->index = -1;
    od->stkref = -1;
    // The index is already popped at this point, as it is in exec_get_operand when the same test
    // fails.
    if (!write && !dval_has_init(e)) return fail_msg(2, __LINE__, 4300);
    return 1;
}

void exec_free_text(dval* c) {
    // Expects a cell whose type the caller has already tested, as exec_drop_text does; a null
    // payload or a borrowed module constant is left alone.
    if (dval_get_ptr(c) != nullptr && !exec_is_borrowed(c)) dval_free(c);
}

void exec_free_owned(dval* c) {
    // (a borrowed constant is the module's, whatever mark its cell carries)
    if (dval_has_init(c) && dval_has_absp(c) && dval_get_ptr(c) != nullptr && !exec_is_borrowed(c)) dval_free(c);
    // The mark is removed whether or not anything was freed, so the slot cannot claim ownership a
    // second time.
    c->tag &= ~EXEC_TAG_STACK_OWNS;
}

int exec_inst_operand(opdesc* od, xcon* x, const inst* in, int pop, int write) {
    return exec_get_operand(od, inst_word_mode_byte(in->word), inst_word_low(in->word), in->operand, x, -1, pop,
                            write);
}

int exec_stack_operand(opdesc* od, xcon* x, int32_t depth, int pop, int write) {
    return exec_get_operand(od, 0x20u, 0, depth < 0 ? 0 : depth, x, -1, pop, write);
}

dval* exec_relp_target(xcon* x, const dval* cell) {
    const oseg* seg = x->stack->seg;
    auto* cells = static_cast<dval*>(seg->data);
    const auto at = reinterpret_cast<uintptr_t>(cell);
    const auto first = reinterpret_cast<uintptr_t>(cells);
    // Compared as integers because the cell may lie outside the stack block, for example a
    // temporary copy, and ordering unrelated pointers is not defined. Such a cell has no slot to
    // count from and gives null.
    if (cells == nullptr || at < first || at >= first + static_cast<uintptr_t>(seg->numused) * sizeof(dval))
        return nullptr;
    // The byte distance gives the slot: with 16-byte cells, distance 48 is slot 3, and offset -1
    // then designates slot 2.
    const int64_t target = static_cast<int64_t>((at - first) / sizeof(dval)) + dval_get_ival(cell);
    if (target < 0 || target >= seg->numused) return nullptr;
    return cells + target;
}

dval* exec_deref(xcon* x, dval* cell) {
    // Follows one step only, so the result may again be a pointer cell.
    if (!is_pointer(cell)) return cell;
    if (dval_has_relp(cell)) {
        // The offset comes with the cell (object code can carry any): it must land in the stack.
        dval* t = exec_relp_target(x, cell);
        if (t == nullptr) fail_text(__LINE__, "relative pointer outside the value stack");
        return t;
    }
    if (dval_has_sinx(cell)) {
        // A throwaway descriptor, built only so that segment_cell can do the link and cache
        // handling; its owner field supplies the module.
        opdesc od{OL_SEGMENT, nullptr, cell->owner, dval_get_ival(cell), -1};
        if (!segment_cell(&od, x)) return nullptr;
        return od.dval;
    }
    // An absolute pointer holding null comes back as null with no message, whereas
    // exec_get_operand reports 4308 for it, so callers must test the result.
    if (dval_has_absp(cell)) return static_cast<dval*>(dval_get_ptr(cell));
    return cell;
}

namespace testhooks {
void xcon_reset() {
    // Makes exec_set_objset callable again. The code hook stays installed, and existing contexts
    // keep the set they copied.
    g_objset = nullptr;
    exec_immediate = dval{};
}
}  // namespace testhooks
