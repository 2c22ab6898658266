// Slots of the container types (arrays, tables, records) in the value dispatchers. The modules of
// those types fill them at start-up (`dval_set_container_slots`); until a slot is filled the
// dispatchers fail cleanly: readers with the type's format error, everything else with an
// internal error and a failure result. Also the helpers the value modules share.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"

struct dstr;
class dval_text_out;

struct dval_container_slots {
    int (*compare)(const dval* a, const dval* b);
    int (*copy)(MTXID mtx, const dval* src, dval* dst);
    int (*assign)(dval* dst, dval* src, int copy);
    int (*move)(MTXID mtx, dval* src, dval* dst);
    int (*free)(dval* cell);
    int (*payload_size)(const dval* cell);
    int (*dump)(const dval* cell, int indent, FILE* stream);
    int (*same_shape)(const dval* a, const dval* b);
    // Appends the full type text after the base-type name ("(string)" ...); nested cells through
    // `dval_type_text_append`.
    int (*type_text)(const dval* cell, std::string* out);
    // Appends the text form (nested cells through `dval_text_put`); false after an error.
    bool (*serialize)(dval_text_out* out, const dval* cell, int deep);
    // Starts fetching level `level` of a value with a value into the cache, its earlier levels
    // having been asked for by the calls for the levels before (see `dval_text_fetch`).
    void (*fetch)(const dval* cell, int level);
    // Reads the value at p (its type byte included) up to end.
    const char* (*deserialize)(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth);
    // Converts a record cell to this type (record -> array/table/record casts).
    dval* (*from_record)(MTXID mtx, dval* src, const dval* target, int copy);
    // Arrays only: element count, first cell of element i, and building an array value in mtx from
    // an element prototype and n element cells (copied) into cell.
    int (*count)(const dval* cell);
    dval* (*elem)(const dval* cell, int index);  // index -1: the element prototype
    int (*build)(MTXID mtx, const dval* proto, const dval* elems, int n, dval* cell);
    // Tells the executor that the element storage of an owned value is going away.
    void (*storage_gone)(const dval* cell);
};

// bt is BT_ARRAY, BT_TABLE or BT_COMP; null restores the failing defaults. Unset members of a
// given table also stay failing.
void dval_set_container_slots(int bt, const dval_container_slots* slots);

// The filled slots of bt (BT_ARRAY, BT_TABLE, BT_COMP), or null for other types.
const dval_container_slots* dval_container_slots_of(int bt);

// Type text of a nested cell ("generic" for generic cells), for the container slots.
void dval_type_text_append(const dval* cell, int outermost, std::string* out);

// Error reporting of the value modules: pushes message `id` at `severity` from source `src`.
void dval_push_error(int severity, const char* src, int line, int id);
// An internal error of a caller (a request no valid program makes): reported on the standard
// error stream; the operation fails.
void dval_internal_error(const char* src, int line, const char* what);

// ---------------------------------------------------------------------------------------------
// Shared by the value modules
// ---------------------------------------------------------------------------------------------
// Assignment to an array or table cell, with the type's own copy, move and free: the new value is
// made first (the source may live inside the destination's old object), then the old one is freed;
// the destination keeps its bits 0-15. `src` and `no_context` report a destination without context.
int dval_assign_object(dval* dst, dval* from, int copy, int (*copy_fn)(MTXID, const dval*, dval*),
                       int (*move_fn)(MTXID, dval*, dval*), int (*free_fn)(dval*), const char* src,
                       const char* no_context);

// Assignment to a string or binary cell (base type bt) whose payload is a T block. A nil source
// leaves a nil destination; a copy is made by `copy_into` (into the destination's old block when
// there is one); otherwise the destination takes the source's block over.
template <class T>
int dval_assign_block(dval* dst, dval* src, int copy, int bt,
                      T* (*copy_into)(MTXID mtx, T* old, const T* from), int (*free_block)(MTXID mtx, T* block)) {
    if (dst == src) return 1;  // assigning a cell to itself changes nothing
    T* old = dval_has_init(dst) ? static_cast<T*>(dval_get_ptr(dst)) : nullptr;
    const T* from = dval_has_init(src) ? static_cast<const T*>(dval_get_ptr(src)) : nullptr;
    if (!from) {
        if (old) free_block(dst->owner, old);
        dval_set_flags(dst, 0);
        dval_set_raw_basetype(dst, bt);
        dval_set_ptr(dst, nullptr);
        return 1;
    }
    if (copy) {
        T* res = copy_into(dst->owner, old, from);
        if (!res) return 0;
        dval_set_ptr(dst, res);
    } else {
        T* take = const_cast<T*>(from);
        // Re-homed first: when that fails the destination still holds its old value.
        if (dst->owner != src->owner && !mtx_move(dst->owner, src->owner, take)) return 0;
        if (old && old != take) free_block(dst->owner, old);
        dval_set_ptr(dst, take);
        dval_set_ptr(src, nullptr);
    }
    dval_set_raw_basetype(dst, bt);
    dval_set_flags(dst, INIT | ABSP);
    return 1;
}

// The piece a substring (start, length) takes from a text of len characters or bytes: its size,
// 0 for none, and its first position in *first. A negative start counts as 0; length -1, or one
// reaching beyond the end, takes the rest.
inline int64_t dval_substr_size(int64_t len, int start, int length, int64_t* first) {
    int64_t st = start < 0 ? 0 : start;
    *first = st;
    if (st >= len) return 0;
    if (length == -1 || (int64_t)length > len - st) return len - st;
    return length < 1 ? 0 : length;
}

// Sets the cell (as dval_set does) to an object pointer, keeping bits 0-15 of its tag.
inline void dval_set_object(dval* cell, int bt, uint32_t flags, MTXID owner, const void* object) {
    uint32_t filler = cell->tag & DVAL_TAG_FILLER;
    dval_set(cell, bt, flags, owner, 0);
    dval_set_ptr(cell, object);
    cell->tag |= filler;
}

// A context of its own for scratch values, destroyed with them at the end of the scope.
struct dval_scratch_ctx {
    MTXID id;
    dval_scratch_ctx(const char* src, int line) : id(mtx_open(src, line)) {}
    ~dval_scratch_ctx() {
        if (id != MTXID_BAD) mtx_destroy(id);
    }
};
