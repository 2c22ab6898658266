// Decoded code: the executor's working form of a module's INST segment.
//
// Every instruction of a code segment gets one decoded entry at the same index. An entry names the
// handler that runs it and holds its operands already taken apart: the slot offset of a frame
// operand, the value of an immediate, the index a jump goes to. Where the shape allows, the entry
// of the first instruction of a hot sequence (push, compare, conditional jump; push, operate,
// assign) names a handler that runs the whole sequence at once; each later instruction keeps its
// own entry, so a jump into the middle of a sequence runs as before.
//
// A handler checks at run time what the loaded code cannot promise (the slot lies in the stack, the
// cell holds an initialised integer, there is room to push): when a check fails, the instruction
// runs through its family's own handler instead, which reports whatever is wrong exactly as
// undecoded code would. Decoding therefore never changes what a program does, only how fast.
#pragma once

#include <cstdint>

#include "runtime/oseg.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "tav/obj/inst.h"
#include "tav/obj/omgr.h"

// Handler kinds. 0-65 are the families' own handlers (an entry's `plain` handler is always one of
// them, or XH_BAD); the kinds after them are the decoded forms.
enum xdec_handler : uint16_t {
    XH_BAD = 66,  // no such family
    // One instruction, operand in a frame slot (F) or immediate (I).
    XH_IPUSH_F,
    XH_IPUSH_I,
    XH_INC_F,
    XH_PINC_F,
    XH_DEC_F,
    XH_PDEC_F,
    XH_ADD_F, XH_ADD_I, XH_SUB_F, XH_SUB_I, XH_MUL_F, XH_MUL_I,
    XH_AND_F, XH_AND_I, XH_OR_F, XH_OR_I, XH_XOR_F, XH_XOR_I,
    // Comparisons of the top (left) with the operand (right), operand order already applied.
    XH_LT_F, XH_LT_I, XH_GT_F, XH_GT_I, XH_LE_F, XH_LE_I,
    XH_GE_F, XH_GE_I, XH_EQ_F, XH_EQ_I, XH_NE_F, XH_NE_I,
    XH_ASSIGN_F,
    XH_PASSIGN_F,
    // Operand an element of a frame array or table, indexed by the stack top (FRM+INX). A PPUSH
    // of one takes the IPUSH form and its fusions: the entry's family tells reading from writing.
    // c names the entry's xdec_key_cache: where it found a string key last.
    XH_IPUSH_X,
    XH_PASSIGN_X,
    XH_ADD_X, XH_SUB_X, XH_MUL_X, XH_AND_X, XH_OR_X, XH_XOR_X,
    // IPUSH or PPUSH of a frame cell (a) and the indexed form after it (container b) as one: the
    // index is the frame cell (a scalar, or a string read where it stands).
    XH_IPUSH_KX,
    XH_PASSIGN_KX,
    XH_ADD_KX, XH_SUB_KX, XH_MUL_KX, XH_AND_KX, XH_OR_KX, XH_XOR_KX,
    XH_IPUSH2_F,  // two IPUSHes of frame cells (a, b)
    XH_JUMP_A,  // always
    XH_JUMP_T,  // on true, popped
    XH_JUMP_F,  // on false, popped
    // IPUSH frame, compare, JUMP on true or false: jumps when the comparison (jump condition
    // already applied) holds.
    XH_CMPJ_LT_F, XH_CMPJ_LT_I, XH_CMPJ_GT_F, XH_CMPJ_GT_I, XH_CMPJ_LE_F, XH_CMPJ_LE_I,
    XH_CMPJ_GE_F, XH_CMPJ_GE_I, XH_CMPJ_EQ_F, XH_CMPJ_EQ_I, XH_CMPJ_NE_F, XH_CMPJ_NE_I,
    // IPUSH frame, operate with a frame or immediate operand, PASSIGN frame.
    XH_OP3_ADD_F, XH_OP3_ADD_I, XH_OP3_SUB_F, XH_OP3_SUB_I, XH_OP3_MUL_F, XH_OP3_MUL_I,
    XH_OP3_AND_F, XH_OP3_AND_I, XH_OP3_OR_F, XH_OP3_OR_I, XH_OP3_XOR_F, XH_OP3_XOR_I,
    XH_FCALL,   // FCALL or PFCALL run in the same loop (b: argument count, c: callee index or -1)
    XH_CCALL,   // CCALL or PCCALL through the binding kept in the entry
    // PUSH of a cell of this module's data (a string constant) as the last argument of the CCALL
    // or PCCALL right after it: the builtin gets the text without a copy of the string being made.
    XH_PUSHC_CCALL,
    // IPUSH of a frame cell (a) and the pair after it that stores it (index b, container c): the
    // element takes the cell's value, nothing is pushed. Under a string key the entry turns at its
    // first run into PASSIGN_VKXS (a string value) or IPUSH_F (any other).
    XH_PASSIGN_VKX,
    // IPUSH of a frame cell (a), the pair after it operating on it (index b, container c), and a
    // PASSIGN of the result back into the same cell: a := a op element.
    XH_ACC_ADD_KX, XH_ACC_SUB_KX, XH_ACC_MUL_KX, XH_ACC_AND_KX, XH_ACC_OR_KX, XH_ACC_XOR_KX,
    XH_FRET,  // FRET with its result's kind taken apart (a: an xdec_fret kind, b: operand, c: low byte)
    // IPUSH frame (a), operate with a frame or immediate operand (b): the result pushed.
    XH_OP2_ADD_F, XH_OP2_ADD_I, XH_OP2_SUB_F, XH_OP2_SUB_I, XH_OP2_MUL_F, XH_OP2_MUL_I,
    XH_OP2_AND_F, XH_OP2_AND_I, XH_OP2_OR_F, XH_OP2_OR_I, XH_OP2_XOR_F, XH_OP2_XOR_I,
    // Arithmetic of the cell below the top (left) with the top (right, popped): the operand $0.
    XH_ADD_S, XH_SUB_S, XH_MUL_S, XH_AND_S, XH_OR_S, XH_XOR_S,
    XH_ARRAY_PUSH_F,   // ARRAY or PARRAY push onto a frame cell (a)
    XH_STRING_LEN_F,   // STRING or PSTRING length of a frame cell (a)
    // PUSH of a string of this module's data (a: its reference) as the key of the indexed form on a
    // frame table after it (b: the table's slot), the two run as one when the key is in the table:
    // the key is read where it stands, never copied. c names the entry's xdec_key_cache.
    XH_IPUSH_CX, XH_PASSIGN_CX, XH_ADD_CX, XH_SUB_CX, XH_MUL_CX, XH_AND_CX, XH_OR_CX, XH_XOR_CX,
    // IPUSH of a frame cell (a) and the PASSIGN_CX pair after it that stores it: the element takes
    // the cell's value, nothing is pushed.
    XH_PASSIGN_VCX,
    // IPUSH_KX of an array's element (index a, array b) used as the key of the indexed form after
    // it on a frame table (that entry's a): a string element is looked up where it stands.
    XH_IPUSH_EX, XH_PASSIGN_EX, XH_ADD_EX, XH_SUB_EX, XH_MUL_EX, XH_AND_EX, XH_OR_EX, XH_XOR_EX,
    // IPUSH of a frame cell (a) and the PASSIGN_EX after it that stores it.
    XH_PASSIGN_VEX,
    // IPUSH of a frame cell (a) and the arithmetic CX pair after it: the cell operated on with the
    // element, the result pushed.
    XH_ADD_FCX, XH_SUB_FCX, XH_MUL_FCX, XH_AND_FCX, XH_OR_FCX, XH_XOR_FCX,
    // The arithmetic CX pair and a PASSIGN of its result into a frame cell (the PASSIGN's a).
    XH_ADD_CXP, XH_SUB_CXP, XH_MUL_CXP, XH_AND_CXP, XH_OR_CXP, XH_XOR_CXP,
    // MOD of the top by a frame cell, an immediate, or the top itself ($0: the cell below the
    // top by the popped top); a zero or -1 divisor runs through the family's own handler.
    XH_MOD_F, XH_MOD_I, XH_MOD_S,
    // STRING or PSTRING of another method the loop runs itself (b: its number; substr, rest,
    // index, rindex, or length) on a frame cell (F, a: the slot offset) or a stack cell (S, a: its
    // depth, `$a`)
    XH_STRING_F, XH_STRING_S,
    // The X forms on a container on the stack below the index (STK+INX, `$a[]` with a >= 1: the
    // cell there, or the one a pointer there designates): a table reached through the stack costs
    // what one in a frame slot does.
    XH_IPUSH_SX,
    XH_PASSIGN_SX,
    XH_ADD_SX, XH_SUB_SX, XH_MUL_SX, XH_AND_SX, XH_OR_SX, XH_XOR_SX,
    // PPUSH of a frame cell (a): a scalar copied, a string or other object pushed as a pointer.
    XH_PPUSH_F,
    // STRING or PSTRING of such a method (b: its number, 0x100 added for a container on the
    // stack) on an element of a frame array or table (a: its slot offset) or of one on the stack
    // (a: its depth, `$a[]`) indexed by the stack top. c names the entry's xdec_key_cache.
    XH_STRING_X,
    // EQUAL or NEQ of the top with an operand that is the top itself (`$0`, b = 0) or a cell of
    // this module's data (b = 2, a: its reference): two strings (either read through the pointer
    // that pushed it) compared by their characters, two integers by value; anything else as the
    // family compares. (EQ_F and NE_F compare strings this way too.)
    XH_EQ_S, XH_NE_S,
    // PUSH of a cell of this module's data (a: its index there): a scalar copied, a string lent
    // (see exec_is_borrowed).
    XH_PUSH_D,
    // IPUSH or PPUSH of a frame cell (FSX: a) or the IPUSH pair of a frame array's element (ESX:
    // index a, array b) as the key of the IPUSH or PASSIGN SX form after it: the key is read where
    // it stands, never pushed, and the container is the cell `$a` (of the SX entry) below where the
    // key would have been. The IPUSH forms are decoded as their Q forms, which find the element
    // through their key cache first and turn into the plain form when the cache, filled, misses
    // (the ESX forms after the FSX forms: from XH_IPUSH_ESX on, three entries).
    XH_IPUSH_FSXQ, XH_IPUSH_FSX, XH_PASSIGN_FSX, XH_IPUSH_ESX, XH_PASSIGN_ESX, XH_IPUSH_ESXQ,
    // IPUSH or PPUSH of a frame cell (a) and the STRING_X after it: the cell is the index, read where
    // it stands.
    XH_STRING_KX,
    // PUSH of a string of this module's data (a: its reference) and the STRING_X after it on a
    // frame table: the constant is the key, read where it stands (never pushed), found through
    // the STRING_X entry's cache.
    XH_STRING_CX,
    // A PASSIGN_KX entry that has stored a string: the string store in place tried first from then
    // on (the entry turns into it as it runs; anything that store does not take goes on as
    // PASSIGN_KX does it).
    XH_PASSIGN_KXS,
    // A PASSIGN_FSX or PASSIGN_ESX entry that has stored a string: the same store in place tried
    // first from then on (the entry turns back into its pair when that store does not apply).
    XH_PASSIGN_FSXS, XH_PASSIGN_ESXS,
    // A PASSIGN_VKX entry that has met a string value: the string store in place tried first from
    // then on (anything it does not take runs as the three instructions run alone).
    XH_PASSIGN_VKXS,
    // An IPUSH_KX entry that has found a string key: its element looked up and pushed out of the
    // loop from then on (anything that does not take goes on as IPUSH_KX does it).
    XH_IPUSH_KXS,
    XH_COUNT
};

// One decoded instruction (16 bytes).
struct xdec_op {
    uint16_t handler;  // the form that runs it (and, for a sequence, the instructions after it)
    uint16_t plain;    // this instruction alone, as its family runs it
    int32_t a;         // first operand: frame slot offset, or immediate value
    union {
        struct {
            int32_t b;  // second operand: frame slot offset, immediate value or tag
            int32_t c;  // third: frame slot offset, the index a call goes to, or a jump's distance
                        // in entries (from the entry that jumps)
        };
        void* p;        // what a handler keeps for later runs (the builtin link of a CCALL)
    };
};
static_assert(sizeof(xdec_op) == 16, "decoded entries are 16 bytes");

// Where the key of a CX entry (a string constant), or the string key of an indexed form, was
// last found: the table's layout then
// (tabl::layout), the key cell's string as the table holds it and its value cell. While the table
// keeps that layout the two cells are where they were, so a key with the same characters has that
// value cell; anything else (another table, a changed one, another key) only misses.
struct xdec_key_cache {
    uint64_t layout;    // 0 (no table's): nothing found yet
    const dstr* key;
    dval* cell;
    int32_t slot;       // its slot (tried first when the layout has changed: tables made alike
                        // hold their keys at the same slots), its complement while that guess
                        // does not pay
};

// The decoded form of one code segment: ops[i] decodes instruction i.
struct xdec_code {
    const void* data;   // the segment's data and size when decoded (a segment that has changed
    int32_t count;      // since is decoded again)
    int32_t closed;     // the last instruction never falls through (FRET or an unconditional JUMP)
    xdec_key_cache* keys;  // one per indexed form and CX entry
    xdec_op ops[1];     // count entries
};

// Where a FRET's result comes from: none (a void result), an immediate value, a frame slot, a
// stack slot (the operand is then the depth, never negative), or elsewhere (the operand routines).
enum xdec_fret : int32_t { XF_VOID, XF_IMMEDIATE, XF_FRAME, XF_STACK, XF_OTHER };
inline int32_t xdec_fret_kind(const inst* in, int32_t* operand, int32_t* low) {
    const int mode = inst_word_mode(in->word);
    const uint32_t mb = inst_word_mode_byte(in->word);
    *low = static_cast<int32_t>(inst_word_low(in->word));
    *operand = in->operand;
    if (mode == AMT_UNKNOWN || (mode == AMT_IMMEDIATE && *low == 0)) return XF_VOID;
    if (mb == 0x10u && *low != 15 /* generic */) return XF_IMMEDIATE;
    if (mb == 0x30u) return XF_FRAME;
    if (mb == 0x20u) {
        if (*operand < 0) *operand = 0;
        return XF_STACK;
    }
    return XF_OTHER;
}

// One instruction in its family's own form (handler and plain handler alike), for code that has no
// decoded segment.
void xdec_plain(const inst* in, xdec_op* op);

// Decodes a code segment into mtx; none when memory fails.
xdec_code* xdec_build(MTXID mtx, const oseg* code);

// The decoded form of a module's code segment `code`, made on first use and kept with the module;
// none when the segment is not the module's INST segment or memory fails.
const xdec_code* xdec_get(oset* set, int32_t module, const oseg* code);

namespace testhooks {
// Off: no segment is decoded (the executor runs every instruction in its family's own form).
void xdec_set_enabled(int on);
}
