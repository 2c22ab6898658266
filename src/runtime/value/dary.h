// Dynamic arrays: the storage behind every Tavrin `array` value. A block of value cells in slots,
// slot 0 holding the element prototype; element i is slot i + 1. Record elements are stored
// inline (a record header cell followed by the record body), so a slot may span several cells.
//
// The executor may hold pointers into array storage: every operation that moves or drops element
// cells reports it through the executor's pointer hooks (runtime/value/exec_hooks.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"

struct dstr;

inline constexpr uint32_t DARY_SIGNATURE = 0x44415259;

// Largest number of cells one array may hold (slots x cells per slot). Larger requests (element
// indexes up to the 32-bit limit arrive from scripts and remote peers) are refused with 4402.
inline constexpr int64_t DARY_MAX_CELLS = (int64_t)1 << 26;

class dval_text_out;

// The header; the cells follow it (16-byte aligned).
struct dary {
    MTXID mtx;         // context holding this block
    MTXID elem_mtx;    // context of the elements' payload objects; MTXID_BAD when they own nothing
    int32_t capacity;  // slots allocated
    int32_t used;      // slots in use, prototype slot included
    int32_t esize;     // cells per slot
    int32_t complex;   // 1 when elements own payload objects
    uint32_t signature;
    uint32_t pad_;
};
static_assert(sizeof(dary) % alignof(dval) == 0, "cells follow the header");

inline dval* dary_cells(dary* a) { return reinterpret_cast<dval*>(a + 1); }
inline const dval* dary_cells(const dary* a) { return reinterpret_cast<const dval*>(a + 1); }
// First cell of slot s.
inline dval* dary_slot(dary* a, int s) { return dary_cells(a) + (int64_t)s * a->esize; }

// New array with capacity max(opt_size + 1, 4) and used 1; none when memory fails.
dary* dary_create(MTXID mtx, int esize, int opt_size);
// Gives a nil array cell (it points at its element prototype) its array; a cell with a value is
// left as it is. 1, or 0 on failure.
int dary_init_dval(dval* cell, int opt_size);
// Element count; 0 for a nil cell.
int dary_count(const dval* cell);
// First cell of element `index`; with `create` the array is initialised and grown as needed.
// None on error (4400, 4401, 4402).
dval* dary_elem(dval* cell, int index, int create);
// Inserts a copy of value at index (pads with prototype elements beyond the end). 1 or 0.
int dary_insert(dval* cell, int index, dval* value);

// The first cell of an existing element of an array cell with a value, reached without a call:
// what dary_elem gives for it with or without `create`. None whenever dary_elem would do more than
// find it (a nil array, an index outside the elements): dary_elem then decides. (The executor's
// loop inlines this in many places; the block's signature is left to dary_elem.)
[[gnu::always_inline]] inline dval* dary_fast_elem(const dval* cell, int32_t index) {
    if (!dval_has_init(cell)) return nullptr;
    dary* a = static_cast<dary*>(dval_get_ptr(cell));
    if (a == nullptr || index < 0 || index >= a->used - 1) return nullptr;
    return dary_slot(a, index + 1);
}

// Appends a copy of a scalar value (a cell with a value, no generic mark, base type 1-11) to an
// array cell with a value (no generic mark) whose elements are single cells of that same scalar type, when the array has
// room for it: the element is the value's three words, as dary_insert at the element count makes
// it. The new element's index, or -1 when the append is not that simple (dary_insert then does it).
[[gnu::always_inline]] inline int32_t dary_fast_append(const dval* cell, const dval* value) {
    const uint32_t vtag = value->tag;
    const uint32_t vbt = vtag >> DVAL_BT_SHIFT;
    if ((vtag & (DVAL_TAG_INIT | DVAL_TAG_GENERIC)) != DVAL_TAG_INIT || vbt - 1u > BT_FLOAT - 1u ||
        (cell->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) !=
            ((static_cast<uint32_t>(BT_ARRAY) << DVAL_BT_SHIFT) | DVAL_TAG_INIT))
        return -1;
    dary* a = static_cast<dary*>(dval_get_ptr(cell));
    if (a == nullptr || a->signature != DARY_SIGNATURE || a->esize != 1 || a->used >= a->capacity) return -1;
    dval* cells = dary_cells(a);
    if ((cells[0].tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != (vtag & DVAL_TAG_BT)) return -1;
    const int32_t used = a->used;
    cells[used] = *value;
    a->used = used + 1;
    return used - 1;
}
// Removes element index, moving its value into out (in mtx) when out is given. 1 or 0 (4402).
int dary_delete(MTXID mtx, dval* cell, int index, dval* out);
// Appends every element of src to dst (dst initialised when nil). 1 or 0.
int dary_copy(const dval* src, dval* dst);
// dary_copy when src has a value, else 4400.
int dary_append_dval(const dval* src, dval* dst);
// Empties the array (a nil cell is initialised empty). 1 or 0.
int dary_clear(dval* cell);
// The possibly moved array, with capacity above `need` slots; none when memory fails or the size
// is beyond DARY_MAX_CELLS (4402). The caller stores the result back into its cell.
dary* dary_grow(dary* a, int64_t need);
// Copies the cells of element `from` onto element `to` (word copies). 1 or 0.
int dary_move_elem(dval* cell, int from, int to);
// Removes the last element (its slot gets a prototype copy). 1.
int dary_drop_last(dval* cell);
// Base type of the prototype's first cell (BT_GENERIC when generic).
int dary_elem_type(const dval* cell);
MTXID dary_elem_mtx(const dval* cell);
// The prototype cell: slot 0, or for a nil cell the cell it points at.
dval* dary_get_proto(const dval* cell);
// Sorts the elements by dval_compare (2 counts as greater); not stable. Arrays of records are
// refused with an internal error (0). 1 otherwise, 0 for a nil array.
int dary_sort(dval* cell);
// out := new string of the elements' texts joined by the separator string; 4405 unless the
// elements are strings. 1 or 0.
int dary_join(MTXID mtx, const dval* array, const dval* separator, dval* out);
// Record-to-array cast; a temporary cell, or none (4403).
dval* dary_from_cpst(MTXID mtx, dval* record, const dval* target);
// cell := generic array of the words (ended by 0), element i holding base type bts[i]. 1 or 0.
int dary_set_elem_types(MTXID mtx, const int32_t* words, const int* bts, dval* cell);

// Dispatcher slots.
int dary_free_dval(dval* cell);
int dary_copy_dval(MTXID mtx, const dval* src, dval* dst);
int dary_assign_dval(dval* dst, dval* src, int copy);
int dary_move_dval(MTXID mtx, dval* src, dval* dst);
int dary_compare(const dval* a, const dval* b);
int dary_same_shape(const dval* a, const dval* b);
int dary_dump(const dval* cell, int indent, FILE* stream);
int dary_data_size(const dval* cell);

// Text form. The readers take the value at p (type byte included) up to end.
dstr* dary_serialize(MTXID mtx, dstr* out, const dval* cell);
dstr* dary_serialize_deep(MTXID mtx, dstr* out, const dval* cell);
const char* dary_deserialize(MTXID mtx, const char* p, const char* end, dval* cell, int depth);
const char* dary_deserialize_deep(MTXID mtx, const char* p, const char* end, dval* cell, int depth);
// Reads the array value at p as dval_text_read sends one there (deep and depth as its reader is
// given them), for the readers of values that hold arrays: one dispatch less per array.
const char* dary_text_read(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth);
// Appends the text form of an array cell (what dval_text_put does for one), for the writers of
// values made of arrays.
bool dary_text_put(dval_text_out* out, const dval* cell, int deep);
// One level of an array's contents fetched ahead of its writing (see dval_text_fetch).
void dary_text_fetch(const dval* cell, int level);

// Fills the value dispatchers' array, table and record slots. Called by the dispatchers before
// their first use; calling it again does nothing.
void dval_containers_register();
