// Execution contexts and operand resolution of the Tavrin executor.
//
// An `xcon` is the state of one running function: module set, current module, the shared value
// stack, the frame base, the code segment and pc, the memory context for values it creates and the
// calling context. An operand of an instruction (mode byte, low byte, operand word) resolves to an
// `opdesc` that designates one value cell.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"
#include "runtime/oseg.h"
#include "runtime/value/dval.h"
#include "runtime/xstk.h"
#include "tav/obj/inst.h"
#include "tav/obj/omgr.h"

inline constexpr uint32_t XCON_SIGNATURE = 0x58434F4E;  // "XCON"

struct xcon {
    oset* objset;
    int32_t module;
    xstk* stack;
    int32_t framebase;  // stack reference of the first slot above the arguments; -1: none
    oseg* code;         // the locked INST segment of the current module
    inst* pc;
    MTXID mtx;          // MTXID_BAD until first needed (callee contexts)
    xcon* caller;
    uint32_t signature;
    // Kept beside the nine words for speed: the current module's DVAL segment once looked up.
    oseg* dvals;
    int32_t dvals_module;
    oseg* sseg;  // the stack's segment (it stays; only its data block moves)
    MTXID home;  // the context holding this record (the memory context may be replaced)
};

// Where an operand's cell lives.
inline constexpr int OL_NONE = -1;
inline constexpr int OL_IMMEDIATE = 1;
inline constexpr int OL_STACK = 2;
inline constexpr int OL_SEGMENT = 3;
inline constexpr int OL_ABSOLUTE = 4;

struct opdesc {
    int loc;
    ::dval* dval;
    int32_t module;   // with OL_SEGMENT, else -1
    int32_t index;    // segment reference of the cell with OL_SEGMENT, else -1
    int32_t stkref;   // stack reference of the slot with OL_STACK, else -1
};

xcon* exec_create_xcon(MTXID mtx, int32_t module, xstk* stack);
int exec_destroy_xcon(xcon* x);
// Puts a context back in the state exec_create_xcon leaves it in, for another call on its stack
// (which the caller has emptied), in its own memory context.
int exec_reset_xcon(xcon* x, int32_t module);
xstk* exec_xcon_stack(xcon* x);
int32_t exec_xcon_module(xcon* x);
inst* exec_xcon_pc(xcon* x);
int exec_xcon_set_pc(xcon* x, inst* pc);
MTXID exec_xcon_mtx(xcon* x);

int exec_set_objset(oset* set);
oset* exec_get_objset();
// The module set, or null before it is set.
oset* exec_objset_or_null();

struct fsym;
// The symbol of a module's function by name (any: local and private functions count as well);
// null when the module has none of that name or its segments cannot be had. It points into the
// module's FSYM segment.
const fsym* exec_find_function(oset* set, int32_t module, const char* name, int any);

// Resolves an operand into `od`; 1, or 0 with a message on the error stack. `stkindex` is not
// used by the resolution (callers pass -1). pop: a stack-top operand is removed from the stack;
// write: the caller will assign the cell (uninitialised cells allowed, elements created).
int exec_get_operand(opdesc* od, uint32_t mode_byte, int low, int32_t operand, xcon* x, int32_t stkindex,
                     int pop, int write);
int exec_inst_operand(opdesc* od, xcon* x, const inst* in, int pop, int write);
// The stack cell at `depth` (-1: the top) as a stack operand.
int exec_stack_operand(opdesc* od, xcon* x, int32_t depth, int pop, int write);
// The cell a pointer cell designates; any other cell unchanged. Null after an error (a relative
// pointer that does not lie in the used stack, or whose target does not: 4301).
dval* exec_deref(xcon* x, dval* cell);
// The target of a relative pointer cell: null, without a message, when the cell or its target
// lies outside the used part of the value stack.
dval* exec_relp_target(xcon* x, const dval* cell);

// The executor's immediate cell: rewritten at every immediate fetch, reused to build results.
extern dval exec_immediate;

// Slot of a stack reference (its low 16 bits), and the reference of a slot.
inline int exec_stkref_index(int32_t ref) { return static_cast<int>(static_cast<uint32_t>(ref) & 0xffffu); }
inline int32_t exec_stkref_of(int index) {
    return static_cast<int32_t>(static_cast<uint32_t>(OSID_DVAL << 16) + static_cast<uint32_t>(index));
}

// The lowest slot a called function may consume: its frame base. The cells below belong to its
// caller (its own arguments are read and written in place, and popped by the caller), so no
// instruction pops them or puts a value of the function's own memory there, which would outlive the
// function. A context without a calling context (run by native code) may use the whole stack.
inline int exec_stack_floor(const xcon* x) {
    return x->caller == nullptr || x->framebase == -1 ? 0 : exec_stkref_index(x->framebase);
}

// A stack slot the instruction discards (a popped table key, a string result dropped or written
// over): a string or byte string it holds with a value (INIT and ABSP) is its own copy, made for
// the stack (PUSH, a result, a copy from a callee), and is freed here rather than kept until the
// function returns. Arrays, tables, records and generic values are left alone: a cell pushed from
// module data may share their storage with the module's own cell.
void exec_free_text(::dval* c);
// A string constant of a module pushed without a copy (a borrowed cell): string, INIT and ABSP, no
// owning context, the payload the module's own string. Such a cell lives only on the stack of the
// loop that pushed it, which copies it into its context before anything else may keep, change or
// free it; nothing frees it.
inline bool exec_is_borrowed(const ::dval* c) {
    return (c->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP)) ==
               ((static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP) &&
           c->owner == MTXID_BAD;
}
inline void exec_drop_text(::dval* c) {
    const uint32_t shape = c->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT | DVAL_TAG_ABSP);
    if (__builtin_expect(shape == ((static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP) ||
                             shape == ((static_cast<uint32_t>(BT_BINARY) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP),
                         0))
        exec_free_text(c);
}

// A mark in the low bits of a stack cell's tag (bits the value operations carry and never read): the
// cell owns the value it holds, handed to the stack by a call's return, so that POP frees it. A cell
// pushed from module data (FPUSH) may share the module's storage and never has the mark; a copy of a
// cell made elsewhere (an assignment, a member of a record) keeps its destination's low bits, not it.
inline constexpr uint32_t EXEC_TAG_STACK_OWNS = 0x0001u;
// A mark in the low bits of a stack cell's tag: the cell shares the array, table, record or generic
// value of a module's cell (FPUSH pushes them so), which the stack must never free, however the cell
// leaves it (POP, or the pop of a call's or a method's arguments).
inline constexpr uint32_t EXEC_TAG_SHARED = 0x0002u;

// A stack slot POP discards: a string as exec_drop_text drops it, and a value the slot owns (see
// EXEC_TAG_STACK_OWNS) freed with it.
void exec_free_owned(::dval* c);
inline void exec_drop_slot(::dval* c) {
    if (__builtin_expect((c->tag & EXEC_TAG_STACK_OWNS) != 0, 0)) exec_free_owned(c);
    else exec_drop_text(c);
}

// Cell moves as two 8-byte words (tag and owner, payload). Cells are often written field by field just
// before they are read whole; word-sized moves keep those reads fast.
inline void exec_cell_set(::dval* d, uint32_t tag, int32_t owner, int64_t payload) {
    uint64_t head = static_cast<uint64_t>(tag) | (static_cast<uint64_t>(static_cast<uint32_t>(owner)) << 32);
    __asm__("" : "+r"(head), "+r"(payload));
    __builtin_memcpy(d, &head, 8);
    __builtin_memcpy(reinterpret_cast<unsigned char*>(d) + 8, &payload, 8);
}
inline void exec_cell_copy(::dval* d, const ::dval* s) {
    uint64_t head;
    uint64_t payload;
    __builtin_memcpy(&head, s, 8);
    __builtin_memcpy(&payload, reinterpret_cast<const unsigned char*>(s) + 8, 8);
    // Kept in general registers: one 16-byte move would wait for the two 8-byte stores behind it.
    __asm__("" : "+r"(head), "+r"(payload));
    __builtin_memcpy(d, &head, 8);
    __builtin_memcpy(reinterpret_cast<unsigned char*>(d) + 8, &payload, 8);
}

// What exec_operand_quick gives in *stkref for a cell of the module's data (a stack slot's is its
// reference, an immediate's -1).
inline constexpr int32_t EXEC_QUICK_SEGMENT = -2;

// Common operand shapes resolved without a call: a frame slot without modifiers that holds no
// pointer, an immediate (not generic), and a cell of the running module's own data segment (a
// constant or a global, once the segment is at hand) that holds no pointer. Null when the operand
// needs the full resolution.
inline ::dval* exec_operand_quick(xcon* x, const inst* in, int write, int32_t* stkref) {
    const uint32_t mb = (in->word >> 8) & 0xffu;
    if (mb == 0x30u) {
        oseg* seg = x->sseg;
        const uint32_t base = x->framebase == -1 ? static_cast<uint32_t>(seg->numused) + 0x7FFFFu
                                                 : static_cast<uint32_t>(x->framebase);
        const uint32_t ref = base + static_cast<uint32_t>(in->operand);
        const int index = static_cast<int>(ref & 0xffffu);
        if (index < seg->numused && (ref >> 16) == static_cast<uint32_t>(OSID_DVAL)) {
            ::dval* c = static_cast<::dval*>(seg->data) + index;
            const uint32_t tag = c->tag;
            if ((tag >> DVAL_BT_SHIFT) != BT_POINTER && (write || (tag & DVAL_TAG_INIT))) {
                *stkref = static_cast<int32_t>(ref);
                return c;
            }
        }
    } else if (mb == 0x50u) {
        const oseg* ds = x->dvals;
        const auto ref = static_cast<uint32_t>(in->operand);
        const int index = static_cast<int>(ref & 0xffffu);
        if (ds != nullptr && x->dvals_module == x->module && (ref >> 16) == static_cast<uint32_t>(OSID_DVAL) &&
            index < ds->numused) {
            ::dval* c = static_cast<::dval*>(ds->data) + index;
            const uint32_t tag = c->tag;
            if ((tag >> DVAL_BT_SHIFT) != BT_POINTER && (write || (tag & DVAL_TAG_INIT))) {
                *stkref = EXEC_QUICK_SEGMENT;
                return c;
            }
        }
    } else if (mb == 0x10u) {
        const int low = static_cast<int>(in->word & 0xffu);
        if (low != BT_GENERIC) {
            exec_cell_set(&exec_immediate, DVAL_TAG_INIT | (static_cast<uint32_t>(low) << DVAL_BT_SHIFT), MTXID_BAD,
                          static_cast<int64_t>(in->operand));
            *stkref = -1;
            return &exec_immediate;
        }
    }
    return nullptr;
}

// An element of an array or table in a frame slot or on the stack below the index (or designated
// by a pointer there), indexed by the cell on the stack top or the one a pointer there designates
// (modes FRM+INX and STK+INX, with or without +NP), resolved as exec_get_operand does it: 1, or 0
// after an error; -1 when the operand needs the full resolution (a generic or nil index, a nil
// container on the stack, another mode).
int exec_indexed_operand(opdesc* od, xcon* x, const inst* in, int write);
// Whether a mode byte is one exec_indexed_operand takes: FRM+INX or STK+INX, with or without +NP.
inline bool exec_is_indexed_mode(uint32_t mode_byte) { return (mode_byte & 0xE7u) == 0x24u; }

// The designated cell of an instruction operand: the quick shapes inline, the rest through
// exec_get_operand (into `od`). Null after an error.
inline ::dval* exec_operand_cell(xcon* x, const inst* in, int pop, int write, opdesc* od) {
    int32_t ref;
    if (::dval* c = exec_operand_quick(x, in, write, &ref)) return c;
    if (exec_is_indexed_mode((in->word >> 8) & 0xffu)) {
        const int r = exec_indexed_operand(od, x, in, write);
        if (r >= 0) return r ? od->dval : nullptr;
    }
    if (!exec_get_operand(od, (in->word >> 8) & 0xffu, static_cast<int>(in->word & 0xffu), in->operand, x, -1, pop,
                          write))
        return nullptr;
    return od->dval;
}

inline int exec_inst_operand_fast(opdesc* od, xcon* x, const inst* in, int pop, int write) {
    int32_t ref;
    if (::dval* c = exec_operand_quick(x, in, write, &ref)) {
        od->dval = c;
        if (ref == EXEC_QUICK_SEGMENT) {
            od->loc = OL_SEGMENT;
            od->module = x->module;
            od->index = in->operand;
            od->stkref = -1;
            return 1;
        }
        od->loc = ref == -1 ? OL_IMMEDIATE : OL_STACK;
        od->module = -1;
        od->index = -1;
        od->stkref = ref;
        return 1;
    }
    if (exec_is_indexed_mode((in->word >> 8) & 0xffu)) {
        const int r = exec_indexed_operand(od, x, in, write);
        if (r >= 0) return r;
    }
    return exec_get_operand(od, (in->word >> 8) & 0xffu, static_cast<int>(in->word & 0xffu), in->operand, x, -1, pop,
                            write);
}

namespace testhooks {
void xcon_reset();
}
