// Value-cell stacks: a stack of value cells kept in an object segment of id 8 (DVAL), so that its
// cells can be named by segment references like the cells of compiled code. The executor's value
// stack is one of these.
//
// A reference to element i is (8 << 16) | i; the reference one past the top is size + 0x80000, the
// reference of the top cell size + 0x7FFFF. XSTKPTR_BAD stands for the top where an operation takes
// a reference.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"
#include "runtime/oseg.h"
#include "runtime/value/dval.h"

inline constexpr uint32_t XSTK_SIGNATURE = 0x5853544B;  // "XSTK"
inline constexpr int32_t XSTKPTR_BAD = -1;
inline constexpr int32_t XSTK_REF_BASE = OSID_DVAL << 16;

struct xstk {
    MTXID mtx;
    oseg* seg;  // segment id 8; in-memory element size sizeof(dval)
    uint32_t signature;
};

xstk* xstk_create(MTXID mtx);
// Appends count cells; 1, or 0 when the segment refuses (1200 on the error stack).
int xstk_push(xstk* stk, const dval* cells, int count);
int xstk_pop(xstk* stk, int count);
int xstk_set_size(xstk* stk, int size);
int xstk_size(const xstk* stk);
int32_t xstk_next_ref(const xstk* stk);
int32_t xstk_top_ref(const xstk* stk);
dval* xstk_top(xstk* stk);
dval* xstk_below_top(xstk* stk, int offset);
int32_t xstk_ref(const xstk* stk, int32_t ref, int offset);
dval* xstk_cell(xstk* stk, int32_t ref, int offset);
int xstk_store(xstk* stk, int32_t ref, const dval* cell);
int xstk_distance(const xstk* stk, int a, int b);
int xstk_at_or_above(const xstk* stk, int32_t ref, int index);
int xstk_rebase_refs(xstk* stk, const dval* from, const dval* to, dval* new_base);
int xstk_destroy(xstk* stk);

// Fast paths for the executor (no signature check; the caller holds a checked stack).
inline dval* xstk_cells(xstk* stk) { return static_cast<dval*>(stk->seg->data); }
inline int xstk_used(const xstk* stk) { return stk->seg->numused; }
// xstk_push of one cell, copied in place when the segment has room (it would not grow).
inline int xstk_push_one(xstk* stk, const dval* cell) {
    oseg* seg = stk->seg;
    const int before = seg->numused;
    if (seg->data != nullptr && 1 < seg->capacity - before && before < OSEGINX_MAX) {
        static_cast<dval*>(seg->data)[before] = *cell;
        seg->numused = before + 1;
        return 1;
    }
    return xstk_push(stk, cell, 1);
}
