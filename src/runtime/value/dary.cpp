#include "runtime/value/dary.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/vrk_assert.h"
#include "runtime/value/cpst.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval_text.h"
#include "runtime/value/exec_hooks.h"
#include "runtime/value/tabl.h"
#include "runtime/value/value_slots.h"

namespace {

const char kSrc[] = "src/tav/dary";

dary* arr_of(const dval* cell) {
    dary* a = static_cast<dary*>(dval_get_ptr(cell));
    VRK_NONNIL_AT(kSrc, a);
    VRK_ASSERT_TEXT_AT(kSrc, a->signature == DARY_SIGNATURE, "darray->signature == DARY_SIGNATURE");
    return a;
}

const dary* carr_of(const dval* cell) { return arr_of(cell); }

// Last cell of slot s - 1, i.e. the cell before slot s.
dval* slot_end(dary* a, int s) { return dary_slot(a, s) - 1; }

bool is_owned_type(const dval* d) {
    if (dval_is_generic(d)) return true;
    int bt = dval_raw_basetype(d);
    return (bt >= BT_STRING && bt <= BT_TABLE) || bt == BT_BINARY;
}

// A cell whose payload is an object it owns (a copy of such a cell must copy the object).
bool holds_object(const dval* d) {
    if (!dval_has_init(d) || !dval_has_absp(d)) return false;
    int bt = dval_raw_basetype(d);
    return bt == BT_STRING || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_COMP || bt == BT_BINARY;
}

bool slot_is_complex(const dval* slot, int esize) {
    for (int i = 0; i < esize; ++i) {
        if (is_owned_type(slot + i)) return true;
    }
    return false;
}

bool proto_holds_objects(dary* a) {
    dval* p = dary_slot(a, 0);
    for (int i = 0; i < a->esize; ++i) {
        if (holds_object(p + i)) return true;
    }
    return false;
}

MTXID payload_ctx(const dary* a) { return a->complex ? a->elem_mtx : a->mtx; }

// Slot s becomes a copy of the prototype; objects the prototype holds are duplicated.
void fill_proto(dary* a, int s, bool owns) {
    dval* p = dary_slot(a, 0);
    dval* d = dary_slot(a, s);
    std::memcpy(static_cast<void*>(d), p, sizeof(dval) * (size_t)a->esize);
    if (!owns) return;
    for (int i = 0; i < a->esize; ++i) {
        if (holds_object(p + i)) dval_copy(payload_ctx(a), p + i, d + i);
    }
}

void fill_protos(dary* a, int from, int to) {
    if (from >= to) return;
    bool owns = proto_holds_objects(a);
    if (!owns && a->esize == 1) {
        // The common case of plain one-cell elements: a straight copy loop.
        const dval p = *dary_slot(a, 0);
        dval* d = dary_slot(a, 0);
        for (int s = from; s < to; ++s) d[s] = p;
        return;
    }
    for (int s = from; s < to; ++s) fill_proto(a, s, owns);
}

// Tells the executor that the cells of slots [from, to) and the storage their objects own go away.
void report_gone(dary* a, int from, int to) {
    if (from >= to || !exec_watching()) return;
    exec_invalidate_pointers(dary_slot(a, from), slot_end(a, to));
    if (!a->complex) return;
    for (dval* c = dary_slot(a, from); c <= slot_end(a, to); ++c) dval_relocate_hook(c);
}

void storage_gone(const dval* cell) {
    if (!dval_has_init(cell)) return;
    dary* a = arr_of(cell);
    report_gone(a, 0, a->used);
}

// Element cells that may hold objects name the element context as their owner (a generic
// element given a string later allocates it there).
void adopt(dval* slot, int esize, MTXID ctx) {
    for (int i = 0; i < esize; ++i) {
        int bt = dval_raw_basetype(slot + i);
        if (dval_is_generic(slot + i) || (bt >= BT_STRING && bt <= BT_COMP) || bt == BT_BINARY) slot[i].owner = ctx;
    }
}

// Copies the cells of one slot from src onto dst (already sized), duplicating owned objects into ctx.
int copy_slot(const dval* src, dval* dst, int esize, MTXID ctx) {
    std::memcpy(static_cast<void*>(dst), src, sizeof(dval) * (size_t)esize);
    for (int i = 0; i < esize; ++i) {
        if (is_owned_type(dst + i) && !dval_copy(ctx, src + i, dst + i)) return 0;
    }
    adopt(dst, esize, ctx);
    return 1;
}

bool inside(const dary* a, const void* p) {
    const char* lo = reinterpret_cast<const char*>(dary_cells(a));
    const char* hi = lo + sizeof(dval) * (size_t)a->capacity * (size_t)a->esize;
    const char* q = static_cast<const char*>(p);
    return q >= lo && q < hi;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Creation and growth
// ------------------------------------------------------------------------------------------------
namespace {

// A new array block as dary_create makes it; with cells_too false its cells are left for the
// caller to write, every one of them (the text reader writes each slot it reads and fills the
// rest with the prototype), and with carve a small block is carved: the arrays of a value read
// from text are made together, and lie side by side.
inline dary* create(MTXID mtx, int esize, int opt_size, bool cells_too, bool carve) {
    VRK_ASSERT_TEXT_AT(kSrc, mtx != MTXID_BAD, "parmtxid != MTXID_BAD");
    VRK_ASSERT_TEXT_AT(kSrc, esize > 0, "elmt_size > 0");
    VRK_ASSERT_TEXT_AT(kSrc, opt_size >= 0, "opt_size >= 0");
    int64_t cap = (int64_t)opt_size + 1;
    if (cap < 4) cap = 4;
    if (cap * esize > DARY_MAX_CELLS) {
        dval_push_error(2, kSrc, __LINE__, 4402);
        return nullptr;
    }
    size_t bytes = sizeof(dary) + sizeof(dval) * (size_t)(cap * esize);
    void* block = carve && bytes <= MTX_CARVE_LARGEST ? mtx_carve(mtx, bytes) : mtx_alloc(mtx, bytes);
    dary* a = static_cast<dary*>(block);
    if (!a) return nullptr;
    if (cells_too) std::memset(static_cast<void*>(dary_cells(a)), 0, bytes - sizeof(dary));
    a->pad_ = 0;
    a->mtx = mtx;
    a->elem_mtx = MTXID_BAD;
    a->capacity = (int32_t)cap;
    a->used = 1;
    a->esize = esize;
    a->complex = 0;
    a->signature = DARY_SIGNATURE;
    return a;
}

}  // namespace

dary* dary_create(MTXID mtx, int esize, int opt_size) { return create(mtx, esize, opt_size, true, false); }

dary* dary_grow(dary* a, int64_t need) {
    VRK_NONNIL_AT(kSrc, a);
    VRK_ASSERT_TEXT_AT(kSrc, a->signature == DARY_SIGNATURE, "darray->signature == DARY_SIGNATURE");
    if (need <= a->capacity) return a;
    if (need > INT32_MAX || need * a->esize > DARY_MAX_CELLS) {
        dval_push_error(2, kSrc, __LINE__, 4402);
        return nullptr;
    }
    int64_t cap = a->capacity;
    while (cap <= need) cap += cap / 4 > 0 ? cap / 4 : 1;
    // Old positions as numbers: they are only reported, never used after the move.
    uintptr_t old_lo = reinterpret_cast<uintptr_t>(dary_slot(a, 0));
    uintptr_t old_hi = reinterpret_cast<uintptr_t>(slot_end(a, a->used));
    size_t bytes = sizeof(dary) + sizeof(dval) * (size_t)(cap * a->esize);
    dary* b = static_cast<dary*>(mtx_realloc(a->mtx, a, bytes));
    if (!b) return nullptr;
    if (reinterpret_cast<uintptr_t>(dary_slot(b, 0)) != old_lo)
        exec_relocate_pointers(reinterpret_cast<dval*>(old_lo), reinterpret_cast<dval*>(old_hi), dary_slot(b, 0));
    int from = b->capacity;
    b->capacity = (int32_t)cap;
    fill_protos(b, from, b->capacity);
    return b;
}

int dary_init_dval(dval* cell, int opt_size) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_ASSERT_TEXT_AT(kSrc, dval_get_gnrcbt(cell) == BT_ARRAY, "dval_get_basetype(dval) == BT_ARRAY");
    if (dval_has_init(cell)) return 1;
    const dval* proto = static_cast<const dval*>(dval_get_ptr(cell));
    if (!proto) {
        dval_internal_error(kSrc, __LINE__, "array without element prototype");
        return 0;
    }
    MTXID owner = cell->owner;
    if (owner == MTXID_BAD) {
        dval_internal_error(kSrc, __LINE__, "array cell without context");
        return 0;
    }
    bool record = !dval_is_generic(proto) && dval_raw_basetype(proto) == BT_COMP;
    int esize = record ? 1 + cpst_size(proto) : 1;
    // (Every cell is written below: slot 0 from the prototype, the others by fill_protos.)
    dary* a = create(owner, esize, opt_size < 0 ? 0 : opt_size, false, false);
    if (!a) return 0;
    dval* s0 = dary_slot(a, 0);
    if (record) {
        // The header names the context where assignments make their copies (the array's own
        // context unless the elements own objects, see below).
        dval_set(s0, BT_COMP, INIT | RELP, owner, 1);
        std::memcpy(static_cast<void*>(s0 + 1), cpst_body(proto), sizeof(dval) * (size_t)(esize - 1));
    } else {
        *s0 = *proto;
    }
    if (slot_is_complex(s0, esize)) {
        MTXID em = mtx_open_child(owner, kSrc, __LINE__);
        if (em == MTXID_BAD) {
            mtx_free(owner, a);
            return 0;
        }
        a->elem_mtx = em;
        a->complex = 1;
        for (int i = 0; i < esize; ++i) {
            dval* c = s0 + i;
            // The prototype's own objects are duplicated into the element context (a record's
            // member i is body cell i - 1; its header owns nothing).
            const dval* orig = record ? cpst_body(proto) + (i > 0 ? i - 1 : 0) : proto;
            if (holds_object(c) && is_owned_type(c) && !dval_copy(em, orig, c)) return 0;
        }
        adopt(s0, esize, em);
    }
    fill_protos(a, 1, a->capacity);
    dval_set_object(cell, BT_ARRAY, INIT | ABSP, owner, a);
    return 1;
}

// ------------------------------------------------------------------------------------------------
// Elements
// ------------------------------------------------------------------------------------------------
int dary_count(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) return 0;
    return carr_of(cell)->used - 1;
}

dval* dary_elem(dval* cell, int index, int create) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) {
        if (!create) {
            dval_push_error(2, kSrc, __LINE__, 4400);
            return nullptr;
        }
        if (!dary_init_dval(cell, index)) return nullptr;
    }
    if (index < 0) {
        dval_push_error(1, kSrc, __LINE__, 4402);
        return nullptr;
    }
    dary* a = arr_of(cell);
    if (create) {
        int64_t need = (int64_t)index + 2;
        // Most writes find their slot allocated: the array is grown only when it is not.
        if (need > a->capacity) {
            a = dary_grow(a, need);
            if (!a) return nullptr;
            dval_set_ptr(cell, a);
        }
        if (a->used <= index + 1) a->used = index + 2;
    } else if (index >= a->used - 1) {
        dval_push_error(2, kSrc, __LINE__, 4401);
        return nullptr;
    }
    return dary_slot(a, index + 1);
}

namespace {
// A value assigned into a slot of the array must fit the slot.
bool fits(const dary* a, const dval* value) {
    if (a->esize == 1) return true;
    return dval_raw_basetype(value) == BT_COMP && !dval_is_generic(value) && dval_has_init(value) &&
           cpst_size(value) == a->esize - 1;
}
}  // namespace

int dary_insert(dval* cell, int index, dval* value) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_NONNIL_AT(kSrc, value);
    if (index < 0) {
        dval_push_error(2, kSrc, __LINE__, 4402);
        return 0;
    }
    if (!dval_has_init(cell) && !dary_init_dval(cell, index)) return 0;
    dary* a = arr_of(cell);
    if (!fits(a, value)) {
        dval_internal_error(kSrc, __LINE__, "inserted value does not fit the array's element");
        return 0;
    }
    // A value that lives in this array's own storage would move under the shift: copy it aside.
    dval_scratch_ctx* aside = nullptr;
    dval snap{};
    if (inside(a, value)) {
        aside = new dval_scratch_ctx(kSrc, __LINE__);
        if (aside->id == MTXID_BAD || !dval_copy(aside->id, value, &snap)) {
            delete aside;
            return 0;
        }
        value = &snap;
    }
    int top = a->used - 1 > index ? a->used - 1 : index;
    int ok = 0;
    if (dary_elem(cell, top, 1)) {
        a = arr_of(cell);
        if (top > index) {
            dval* from = dary_slot(a, index + 1);
            dval* to = dary_slot(a, index + 2);
            exec_relocate_pointers(from, slot_end(a, top + 1), to);
            std::memmove(static_cast<void*>(to), from, sizeof(dval) * (size_t)a->esize * (size_t)(top - index));
        }
        fill_proto(a, index + 1, proto_holds_objects(a));
        ok = dval_assign(dary_slot(a, index + 1), value, 1);
    }
    delete aside;
    return ok;
}

int dary_delete(MTXID mtx, dval* cell, int index, dval* out) {
    VRK_NONNIL_AT(kSrc, cell);
    if (index < 0 || index >= dary_count(cell)) {
        dval_push_error(2, kSrc, __LINE__, 4402);
        return 0;
    }
    dary* a = arr_of(cell);
    if (out && inside(a, out)) {
        dval_internal_error(kSrc, __LINE__, "deleted element moved into its own array");
        return 0;
    }
    int s = index + 1;
    dval* first = dary_slot(a, s);
    report_gone(a, s, s + 1);
    if (s < a->used - 1) exec_relocate_pointers(dary_slot(a, s + 1), slot_end(a, a->used), first);
    if (out) {
        dval moved{};
        if (!dval_move(mtx, first, &moved)) return 0;
        *out = moved;
    } else if (dval_has_init(first)) {
        dval_free(first);
    }
    std::memmove(static_cast<void*>(first), dary_slot(a, s + 1),
                 sizeof(dval) * (size_t)a->esize * (size_t)(a->used - 1 - s));
    fill_proto(a, a->used - 1, proto_holds_objects(a));
    a->used -= 1;
    return 1;
}

int dary_move_elem(dval* cell, int from, int to) {
    VRK_NONNIL_AT(kSrc, cell);
    dary* a = arr_of(cell);
    if (from < 0 || to < 0 || from >= a->used - 1 || to >= a->used - 1) {
        dval_push_error(2, kSrc, __LINE__, 4402);
        return 0;
    }
    if (from == to) return 1;
    dval* f = dary_slot(a, from + 1);
    dval* t = dary_slot(a, to + 1);
    exec_relocate_pointers(f, f + a->esize - 1, t);
    std::memcpy(static_cast<void*>(t), f, sizeof(dval) * (size_t)a->esize);
    return 1;
}

int dary_drop_last(dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (dary_count(cell) <= 0) return 1;
    dary* a = arr_of(cell);
    fill_proto(a, a->used - 1, proto_holds_objects(a));
    a->used -= 1;
    return 1;
}

int dary_copy(const dval* src, dval* dst) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, dst);
    if (!dval_has_init(src)) return 1;
    // The source cell may lie in the destination's storage, which may move while it grows.
    dval s = *src;
    const dary* sa = carr_of(&s);
    if (!dval_has_init(dst) && !dary_init_dval(dst, 0)) return 0;
    dary* da = arr_of(dst);
    bool same = sa == da;
    int n = sa->used - 1;
    if (n <= 0) return 1;
    if (sa->esize != da->esize) {
        dval_internal_error(kSrc, __LINE__, "appending an array of another element size");
        return 0;
    }
    int old = da->used;
    da = dary_grow(da, (int64_t)old + n);
    if (!da) return 0;
    dval_set_ptr(dst, da);
    if (same) sa = da;
    MTXID ctx = payload_ctx(da);
    for (int i = 1; i <= n; ++i) {
        dval* d = dary_slot(da, old + i - 1);
        if (!copy_slot(dary_slot(const_cast<dary*>(sa), i), d, da->esize, ctx)) return 0;
        da->used = old + i;
    }
    return 1;
}

int dary_append_dval(const dval* src, dval* dst) {
    VRK_NONNIL_AT(kSrc, src);
    if (!dval_has_init(src)) {
        dval_push_error(2, kSrc, __LINE__, 4400);
        return 0;
    }
    return dary_copy(src, dst);
}

int dary_clear(dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) return dary_init_dval(cell, 0);
    dary* a = arr_of(cell);
    report_gone(a, 1, a->used);
    if (a->elem_mtx != MTXID_BAD) {
        if (proto_holds_objects(a)) {
            // The prototype's own objects live in the element context too: keep them.
            dval_scratch_ctx keep(kSrc, __LINE__);
            if (keep.id == MTXID_BAD) return 0;
            std::vector<dval> saved((size_t)a->esize);
            dval* p = dary_slot(a, 0);
            for (int i = 0; i < a->esize; ++i) {
                saved[(size_t)i] = p[i];
                if (holds_object(p + i) && !dval_copy(keep.id, p + i, &saved[(size_t)i])) return 0;
            }
            mtx_clear(a->elem_mtx);
            for (int i = 0; i < a->esize; ++i) {
                p[i] = saved[(size_t)i];
                if (holds_object(p + i) && !dval_copy(a->elem_mtx, &saved[(size_t)i], p + i)) return 0;
            }
        } else {
            mtx_clear(a->elem_mtx);
        }
    }
    fill_protos(a, 1, a->capacity);
    a->used = 1;
    return 1;
}

int dary_elem_type(const dval* cell) {
    const dval* p = dary_get_proto(cell);
    return p ? dval_get_basetype(p) : BT_BAD;
}

MTXID dary_elem_mtx(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) return MTXID_BAD;
    return carr_of(cell)->elem_mtx;
}

dval* dary_get_proto(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (dval_has_init(cell)) return dary_slot(arr_of(cell), 0);
    VRK_ASSERT_TEXT_AT(kSrc, dval_has_absp(cell), "is_absp(dary_dval)");
    return static_cast<dval*>(dval_get_ptr(cell));
}

// ------------------------------------------------------------------------------------------------
// Sorting, joining, casts
// ------------------------------------------------------------------------------------------------
namespace {
// The order of the sort: an unordered result (2) counts as greater, so every pair has an answer;
// a merge sort stays within bounds whatever the answers are.
bool after(const dval* a, const dval* b) {
    int c = dval_compare(a, b);
    return c == 1 || c == 2;
}

void merge_sort(dval* v, dval* tmp, int n) {
    if (n < 2) return;
    int h = n / 2;
    merge_sort(v, tmp, h);
    merge_sort(v + h, tmp, n - h);
    int i = 0, j = h, k = 0;
    while (i < h && j < n) tmp[k++] = after(&v[i], &v[j]) ? v[j++] : v[i++];
    while (i < h) tmp[k++] = v[i++];
    while (j < n) tmp[k++] = v[j++];
    std::memcpy(static_cast<void*>(v), tmp, sizeof(dval) * (size_t)n);
}
}  // namespace

int dary_sort(dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) return 0;
    dary* a = arr_of(cell);
    if (a->esize != 1) {
        dval_internal_error(kSrc, __LINE__, "sorting an array of records");
        return 0;
    }
    int n = a->used - 1;
    if (n < 2) return 1;
    std::vector<dval> tmp((size_t)n);
    merge_sort(dary_slot(a, 1), tmp.data(), n);
    return 1;
}

int dary_join(MTXID mtx, const dval* array, const dval* separator, dval* out) {
    VRK_NONNIL_AT(kSrc, array);
    VRK_NONNIL_AT(kSrc, out);
    if (dary_elem_type(array) != BT_STRING) {
        dval_push_error(2, kSrc, __LINE__, 4405);
        return 0;
    }
    std::string sep;
    if (separator && dval_has_init(separator) && dval_get_ptr(separator)) {
        const dstr* s = static_cast<const dstr*>(dval_get_ptr(separator));
        sep.assign(dstr_text(s), (size_t)dstr_length(s));
    }
    std::string text;
    int n = dary_count(array);
    for (int i = 0; i < n; ++i) {
        const dval* e = dary_slot(arr_of(array), i + 1);
        if (i > 0) text += sep;
        if (dval_has_init(e) && dval_get_ptr(e)) {
            const dstr* s = static_cast<const dstr*>(dval_get_ptr(e));
            text.append(dstr_text(s), (size_t)dstr_length(s));
        }
    }
    dstr* d = dstr_create(mtx, text.data(), 0);
    if (!d) return 0;
    if (!text.empty()) {
        d = dstr_set(mtx, d, text.data(), text.size());
        if (!d) return 0;
    }
    dval_set_object(out, BT_STRING, INIT | ABSP, mtx, d);
    return 1;
}

dval* dary_from_cpst(MTXID mtx, dval* record, const dval* target) {
    VRK_NONNIL_AT(kSrc, record);
    VRK_NONNIL_AT(kSrc, target);
    const dval* proto = dary_get_proto(target);
    if (!proto) {
        dval_internal_error(kSrc, __LINE__, "array without element prototype");
        return nullptr;
    }
    if (!dval_is_generic(proto) && dval_raw_basetype(proto) == BT_COMP) {
        dval_internal_error(kSrc, __LINE__, "cast of a record to an array of records");
        return nullptr;
    }
    dval result{};
    dval_set(&result, BT_ARRAY, ABSP, mtx, 0);
    dval_set_ptr(&result, proto);
    dval* body = cpst_body(record);
    int n = dval_get_ival(body);
    if (!dary_init_dval(&result, n - 1)) return nullptr;
    int i = 0;
    for (dval* m = body + 1; m < body + n; m = cpst_next(m), ++i) {
        if (!dval_same_shape(m, proto)) {
            dval_push_error(2, kSrc, __LINE__, 4403);
            return nullptr;
        }
        dval* e = dary_elem(&result, i, 1);
        if (!e || !dval_assign(e, m, 1)) return nullptr;
    }
    return dval_tmp(&result);
}

int dary_set_elem_types(MTXID mtx, const int32_t* words, const int* bts, dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_make_array(mtx, words, BT_GENERIC, cell)) return 0;
    int n = dary_count(cell);
    for (int i = 0; i < n; ++i) {
        dval* e = dary_slot(arr_of(cell), i + 1);
        if (bts) dval_set_raw_basetype(e, bts[i]);
    }
    return 1;
}

// ------------------------------------------------------------------------------------------------
// Dispatcher slots
// ------------------------------------------------------------------------------------------------
int dary_free_dval(dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) return 1;
    if (!dval_get_ptr(cell)) {
        // Moved from: the array went with the move, the cell owns nothing.
        dval_clear_flags(cell, INIT);
        return 1;
    }
    dary* a = arr_of(cell);
    report_gone(a, 0, a->used);
    if (a->elem_mtx != MTXID_BAD) mtx_destroy(a->elem_mtx);
    a->signature = 0;
    mtx_free(a->mtx, a);
    dval_clear_flags(cell, INIT);
    dval_set_ptr(cell, nullptr);
    return 1;
}

int dary_copy_dval(MTXID mtx, const dval* src, dval* dst) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, dst);
    dval s = *src;  // dst may be src
    if (!dval_has_init(&s)) {
        *dst = s;
        dst->owner = mtx;
        return 1;
    }
    dval* proto = dutl_intern_proto(dary_slot(arr_of(&s), 0), nullptr);
    if (!proto) return 0;
    dval_set_object(dst, BT_ARRAY, ABSP, mtx, proto);
    return dary_copy(&s, dst);
}

int dary_move_dval(MTXID mtx, dval* src, dval* dst) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, dst);
    dval s = *src;
    if (dval_has_init(&s)) {
        dary* a = arr_of(&s);
        if (a->mtx != mtx) {
            if (!mtx_move(mtx, a->mtx, a)) return 0;
            a->mtx = mtx;
            if (a->elem_mtx != MTXID_BAD) mtx_attach(mtx, a->elem_mtx);
        }
    }
    *dst = s;
    dst->owner = mtx;
    return 1;
}

int dary_assign_dval(dval* dst, dval* src, int copy) {
    return dval_assign_object(dst, src, copy, dary_copy_dval, dary_move_dval, dary_free_dval, kSrc,
                              "array cell without context");
}

int dary_compare(const dval* a, const dval* b) {
    if (!dval_has_init(a) || !dval_has_init(b)) return dval_has_init(a) == dval_has_init(b) ? 0 : 2;
    const dary* x = carr_of(a);
    const dary* y = carr_of(b);
    if (dary_elem_type(a) != dary_elem_type(b) || x->esize != y->esize || x->used != y->used) return 2;
    for (int s = 0; s < x->used; ++s) {
        const dval* p = dary_slot(const_cast<dary*>(x), s);
        const dval* q = dary_slot(const_cast<dary*>(y), s);
        if (dval_has_init(p) != dval_has_init(q)) return 2;
        if (dval_has_init(p) && dval_compare(p, q) != 0) return 2;
    }
    return 0;
}

int dary_same_shape(const dval* a, const dval* b) {
    const dval* p = dary_get_proto(a);
    const dval* q = dary_get_proto(b);
    if (!p || !q) return p == q;
    return dval_same_shape(p, q);
}

int dary_dump(const dval* cell, int indent, FILE* stream) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) {
        const dval* p = dary_get_proto(cell);
        return p ? dval_dump_deep(p, indent, stream) : 1;
    }
    dary* a = arr_of(cell);
    auto parent = [](MTXID m) -> int {
        return (m == MTXID_BAD || !testhooks::mtx_is_live(m)) ? (int)MTXID_BAD : (int)mtx_parent(m);
    };
    std::fprintf(stream, "%*s asize = %d, esize = %d, amtx = %d (%d), emtx = %d (%d)\n", indent * 2, "", a->used,
                 a->esize, (int)a->mtx, parent(a->mtx), (int)a->elem_mtx, parent(a->elem_mtx));
    for (int s = 0; s < a->used; ++s) dval_dump_deep(dary_slot(a, s), indent, stream);
    return 1;
}

int dary_data_size(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) return DVAL_NOMINAL_SIZE;
    dary* a = arr_of(cell);
    int64_t size = 40;
    for (int s = 0; s < a->capacity; ++s) size += dval_payload_size(dary_slot(a, s));
    return size > INT32_MAX ? INT32_MAX : (int)size;
}

// ------------------------------------------------------------------------------------------------
// Text form
// ------------------------------------------------------------------------------------------------
namespace {

// The writer of an array of nested values fetches the levels of the slots ahead of it (see
// dval_text_fetch): kFetchLevels of them, for the slot kFetchStride ahead the deepest one fetched.
constexpr int kFetchLevels = 4;
constexpr int kFetchStride = 1;
constexpr int64_t kFetchCells = DVAL_TEXT_FETCH_CELLS;

// The lines of a string block of up to 23 characters (header and NUL included).
inline void fetch_short_block(const void* block) {
    __builtin_prefetch(block);
    __builtin_prefetch(static_cast<const char*>(block) + sizeof(dstr) + 23);
}

bool write(dval_text_out* out, const dval* cell, int deep);

// A slot's value fetched as dval_text_fetch fetches it, arrays and tables without the dispatch
// (with put_value below, 6% of a write's instructions and more of its time, measured).
inline void fetch_value(const dval* c, int level) {
    const uint32_t tag = c->tag;
    if (!(tag & DVAL_TAG_INIT)) return;
    const int bt = (int)(tag >> DVAL_BT_SHIFT);
    if (bt == BT_TABLE) {
        tabl_text_fetch(c, level);
    } else if (bt == BT_ARRAY) {
        dary_text_fetch(c, level);
    } else {
        dval_text_fetch(c, level);
    }
}

// A slot's value written as dval_text_put writes it; a generic cell holding an array or a table
// (as those of generic arrays usually do) without the dispatch.
inline bool put_value(dval_text_out* out, const dval* c, int deep) {
    constexpr uint32_t kHeld = DVAL_TAG_GENERIC | DVAL_TAG_INIT;
    if ((c->tag & kHeld) == kHeld) {
        const int bt = dval_raw_basetype(c);
        if (bt == BT_TABLE) return out->put('o') && tabl_text_put(out, c, deep);
        if (bt == BT_ARRAY) return out->put('o') && write(out, c, deep);
    }
    return dval_text_put(out, c, deep);
}

bool write(dval_text_out* out, const dval* cell, int deep) {
    if (!dval_has_init(cell)) {
        const dval* p = dary_get_proto(cell);
        if (!p) {
            dval_internal_error(kSrc, __LINE__, "array without element prototype");
            return false;
        }
        return out->put('M') && dval_text_put(out, p, deep);
    }
    const dary* a = arr_of(cell);
    char* w = out->room(24);
    if (!w) return false;
    *w++ = 'm';
    w = std::to_chars(w, w + 11, (int)a->used).ptr;
    *w++ = ',';
    w = std::to_chars(w, w + 11, (int)a->esize).ptr;
    out->done(w);
    // Plain integral or string elements in one run; any other element type slot by slot (found by
    // index each time: nothing here moves the array).
    const dval* proto = dary_slot(const_cast<dary*>(a), 0);
    int pbt = dval_raw_basetype(proto);
    if (a->esize == 1 && !dval_is_generic(proto) && (is_integral(pbt) || pbt == BT_STRING))
        return dval_text_put_flat(out, dary_cells(a), a->used);
    // The slots ahead have the levels of their contents fetched by turns, the nearest the deepest
    // level, so that each level finds the one before it in the cache.
    const int esize = a->esize;
    const int used = a->used;
    const dval* cells = dary_cells(a);
    int s = 0;
    if (esize == 1) {
        // One-cell slots (a generic array's): while every slot fetched is in the array, without
        // the bound's checks.
        for (const int full = used - kFetchLevels * kFetchStride; s < full; ++s) {
            const dval* c = cells + s;
            [&]<int... kLevel>(std::integer_sequence<int, kLevel...>) {
                (fetch_value(c + (kFetchLevels - kLevel) * kFetchStride, kLevel), ...);
            }(std::make_integer_sequence<int, kFetchLevels>{});
            if (!put_value(out, c, deep)) return false;
        }
    }
    for (; s < used; ++s) {
        for (int level = 0; level < kFetchLevels; ++level) {
            const int ahead = s + (kFetchLevels - level) * kFetchStride;
            if (ahead >= used) continue;
            if (esize == 1) {
                fetch_value(cells + ahead, level);
            } else {
                for (int i = 0; i < esize; ++i) fetch_value(cells + (int64_t)ahead * esize + i, level);
            }
        }
        if (!put_value(out, cells + (int64_t)s * esize, deep)) return false;
    }
    return true;
}

const char* fail(int line) {
    dval_push_error(2, kSrc, line, 4404);
    return nullptr;
}

const char* read_slot(MTXID ctx, const char* p, const char* end, dval* d, int esize, int deep, int depth) {
    if (p >= end) return fail(__LINE__);
    bool record = dutl_lblc2bt((unsigned char)*p) == BT_COMP;
    if (esize == 1) {
        if (record) return fail(__LINE__);
        *d = dval{};
        return dval_text_read(ctx, p, end, d, deep, depth);
    }
    if (!record) return fail(__LINE__);
    const char* q = cpst_from_ascii_inline(ctx, p, end, d, esize - 1, deep, depth);
    if (!q) return nullptr;
    if (cpst_size(d) != esize - 1) return fail(__LINE__);
    return q;
}

const char* read(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth);

// A value inside a container, at depth (> 0), as dval_text_read reads it: an array or a table
// (as values of generic elements usually are) goes to its reader at once.
const char* read_inner(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
    if (p < end && depth < DVAL_TEXT_MAX_DEPTH) {
        const int bt = dutl_lblc2bt((unsigned char)*p);
        if (bt == BT_ARRAY) return read(mtx, p, end, cell, deep, depth + 1);
        if (bt == BT_TABLE) return tabl_text_read(mtx, p, end, cell, deep, depth + 1);
    }
    return dval_text_read(mtx, p, end, cell, deep, depth);
}

// Elements from slot s on of an array of generic one-cell elements, each a generic cell holding
// a value (as the elements of such arrays usually are), read as the reader of generic cells reads
// them (one call less per element), at depth (below the bound); the position after the last, or
// none when one is malformed. *next: the first slot not read so. A loop of its own: it keeps
// fewer values across its calls than the array reader.
[[gnu::noinline]] const char* read_generic_values(dary* a, int s, int64_t asize, MTXID em, const char* q,
                                                  const char* end, int deep, int depth, int* next) {
    dval* const cells = dary_cells(a);
    for (; s < asize && q < end && (unsigned char)*q >= 0x60 && dutl_lblc2bt((unsigned char)*q) == BT_GENERIC; ++s) {
        dval* d = cells + s;
        q = read_inner(em, q + 1, end, d, deep, depth + 1);
        if (!q) break;
        dval_set_generic(d, 1);
        d->owner = em;  // (adopt's step for a generic cell: a call of adopt costs 2 instructions more)
        a->used = s + 1;
    }
    *next = s;
    return q;
}

// The slots of array a from slot s on (what is read of it so far has its prototype's shape, and
// the elements' context em), as the array reader reads them: `flat` is the base type of a plain
// prototype (BT_BAD for another), `generic` tells a prototype generic cells; marks are the table's
// (see dval_text_key_marks), given up here when an element is read outside a plain run. The position
// after the last slot, or none.
[[gnu::noinline]] const char* read_slots(dary* a, int s, int64_t asize, MTXID em, const char* q, const char* end,
                                         int deep, int depth, int flat, bool generic, dval_text_key_marks* marks) {
    const dval* const proto = dary_slot(a, 0);
    for (; s < asize; ++s) {
        dval* d = dary_slot(a, s);
        if (flat != BT_BAD && q < end && dutl_lblc2bt((unsigned char)*q) == flat) {
            int done = 0;
            q = dval_text_read_flat_run(em, q, end, d, (int)(asize - s), flat, &done, marks);
            a->used = s + done;
            if (!q) return nullptr;
            s += done - 1;
            continue;
        }
        if (marks) {
            // The element may hold tables of its own, which check their keys with the bitmap.
            dval_text_unmark(marks);
            marks = nullptr;
        }
        if (generic && q < end && (unsigned char)*q >= 0x60 && dutl_lblc2bt((unsigned char)*q) == BT_GENERIC &&
            depth < DVAL_TEXT_MAX_DEPTH) {
            // Generic elements holding values (the usual ones), as many as follow.
            int next = s;
            q = read_generic_values(a, s, asize, em, q, end, deep, depth, &next);
            if (!q) return nullptr;
            s = next - 1;
            continue;
        } else {
            q = read_slot(em, q, end, d, a->esize, deep, depth);
            if (!q) return nullptr;
            // Every element has the prototype's shape: operations on the array rely on it.
            if (!dval_same_shape(d, proto)) return fail(__LINE__);
        }
        adopt(d, a->esize, em);
        a->used = s + 1;
    }
    return q;
}

// The array a read (every slot, from q on): its free slots are filled with its prototype, and the
// cell holds it.
inline const char* read_done(MTXID mtx, const char* q, dval* cell, dary* a, int64_t asize) {
    a->used = (int32_t)asize;
    if (a->used < a->capacity) fill_protos(a, a->used, a->capacity);
    dval_set_head(cell, ((uint32_t)BT_ARRAY << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP, mtx);
    dval_set_ptr(cell, a);
    return q;
}

// The array a (just made, of asize slots of esize cells) from its prototype at q on, for any
// prototype but the plain one the array reader reads itself; pbt: the prototype's base type.
[[gnu::noinline]] const char* read_general(MTXID mtx, const char* q, const char* end, dval* cell, int deep,
                                           int depth, dary* a, int64_t asize, int pbt, dval_text_key_marks* marks) {
    // Elements of a scalar prototype own nothing: no element context to open and close again.
    bool scalar = (pbt >= BT_INTEGER && pbt <= BT_FLOAT) || pbt == BT_VOID;
    MTXID em = mtx;
    if (!scalar) {
        // (Strings are carved in runs: their context is opened with the chunk one will take.)
        em = pbt == BT_STRING && a->esize == 1
                 ? mtx_open_child_carving(mtx, kSrc, __LINE__, dval_text_run_bytes(asize - 1))
                 : mtx_open_child(mtx, kSrc, __LINE__);
        if (em == MTXID_BAD) return nullptr;
    }
    dval* const first = dary_slot(a, 0);
    q = read_slot(em, q, end, first, a->esize, deep, depth);
    if (!q) return nullptr;
    if (scalar) {
        // nothing to decide
    } else if (slot_is_complex(first, a->esize)) {
        a->elem_mtx = em;
        a->complex = 1;
    } else {
        mtx_destroy(em);
        em = mtx;
    }
    adopt(first, a->esize, em);
    int flat = BT_BAD;
    if (a->esize == 1 && !dval_is_generic(first)) {
        flat = dval_raw_basetype(first);
        if (!is_integral(flat) && flat != BT_STRING) flat = BT_BAD;
    }
    const bool generic = a->esize == 1 && dval_is_generic(first);
    q = read_slots(a, 1, asize, em, q, end, deep, depth, flat, generic, marks);
    if (!q) return nullptr;
    return read_done(mtx, q, cell, a, asize);
}

const char* read(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
    // The marks of a table's distinct-key check, when this array is its keys.
    dval_text_key_marks* marks = dval_text_take_marks();
    if ((unsigned char)*p < 0x60) {
        dval_scratch_ctx scratch(kSrc, __LINE__);
        if (scratch.id == MTXID_BAD) return nullptr;
        dval proto{};
        const char* q = dval_text_read(scratch.id, p + 1, end, &proto, deep, depth);
        if (!q) return nullptr;
        dval* interned = dutl_intern_proto(&proto, nullptr);
        if (!interned) return nullptr;
        dval_set(cell, BT_ARRAY, ABSP, mtx, 0);
        dval_set_ptr(cell, interned);
        return q;
    }
    int64_t asize, esize;
    // Every slot takes at least one character: a count beyond the text is malformed.
    int64_t left = end - p;
    const char* q = dval_text_count(p + 1, end, left < INT32_MAX ? left : INT32_MAX, &asize);
    if (!q || q >= end || *q != ',') return fail(__LINE__);
    if (end - q > 2 && q[1] == '1' && (unsigned)(q[2] - '0') > 9) {
        // One cell per slot, as nearly every array has.
        esize = 1;
        q += 2;
    } else {
        q = dval_text_count(q + 1, end, CPST_MAX_TEXT_BODY + 1, &esize);
    }
    if (!q || asize == 0 || esize == 0 || asize * esize > DARY_MAX_CELLS) return fail(__LINE__);
    // Every cell of every slot takes at least one character (a record's header and count cell
    // take "p" and a digit): counts that the rest of the text cannot hold are malformed, and are
    // refused before the array is allocated at their size; so are counts that, with those of the
    // arrays around this one, need more cells than the whole text holds.
    if (asize * esize > end - q || !dval_text_claim_cells(asize * esize)) return fail(__LINE__);
    dary* a = create(mtx, (int)esize, (int)(asize - 1), false, true);
    if (!a) return nullptr;
    const int pbt = q < end ? dutl_lblc2bt((unsigned char)*q) : BT_BAD;
    if (esize != 1 || q >= end || (unsigned char)*q >= 0x60 || (pbt != BT_STRING && !is_integral(pbt)))
        return read_general(mtx, q, end, cell, deep, depth, a, asize, pbt, marks);
    // The usual prototype, a plain string or integral type without value. Its elements (plain
    // strings carved in a run: their context is opened with the chunk it will take) have its shape
    // and their context already. It is set here as the reader of its type would set it, and as the
    // steps below would find it: strings own their text (in the element context), integral values
    // nothing.
    MTXID em = mtx;
    MTXID owner = MTXID_BAD;
    if (pbt == BT_STRING) {
        em = owner = mtx_open_child_carving(mtx, kSrc, __LINE__, dval_text_run_bytes(asize - 1));
        if (em == MTXID_BAD) return nullptr;
        a->elem_mtx = em;
        a->complex = 1;
    }
    dval* const first = dary_cells(a);
    dval_set_head(first, (uint32_t)pbt << DVAL_BT_SHIFT, owner);
    first->payload.i = 0;
    ++q;
    int s = 1;
    if (asize > 1 && q < end && dutl_lblc2bt((unsigned char)*q) == pbt) {
        // Plain elements (as nearly all are) in one run; the general steps read any others.
        int done = 0;
        q = dval_text_read_flat_run(em, q, end, first + 1, (int)(asize - 1), pbt, &done, marks);
        a->used = 1 + done;
        if (!q) return nullptr;
        s = 1 + done;
    }
    if (s < asize) {
        q = read_slots(a, s, asize, em, q, end, deep, depth, pbt, false, marks);
        if (!q) return nullptr;
    }
    return read_done(mtx, q, cell, a, asize);
}

}  // namespace

void dary_text_fetch(const dval* cell, int level) {
    if (!dval_has_init(cell)) return;
    const char* block = static_cast<const char*>(dval_get_ptr(cell));
    if (level == 0) {
        __builtin_prefetch(block);
        __builtin_prefetch(block + sizeof(dary) - 1);
        return;
    }
    const dary* a = arr_of(cell);
    const dval* cells = dary_cells(a);
    const dval* const end = cells + std::min<int64_t>((int64_t)a->used * a->esize, kFetchCells);
    if (level == 1) {
        for (uintptr_t line = (reinterpret_cast<uintptr_t>(block) | 63) + 1; line < reinterpret_cast<uintptr_t>(end);
             line += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(line));
        return;
    }
    // Level 2 on: what the cells point at. Plain elements are told by the prototype.
    if (a->esize == 1 && !dval_is_generic(cells)) {
        const int pbt = dval_raw_basetype(cells);
        if (pbt == BT_STRING || pbt == BT_BINARY) {
            // (A nil cell's payload is fetched as well: a fetch of any address is harmless.) A
            // short string's block may run into the next line: its last byte is fetched as well
            // (and the same bytes of a binary's block: one test less per block).
            if (level == 2) {
                const dval* c = cells + 1;
                for (; c + 1 < end; c += 2) {
                    fetch_short_block(dval_get_ptr(c));
                    fetch_short_block(dval_get_ptr(c + 1));
                }
                if (c < end) fetch_short_block(dval_get_ptr(c));
            }
            return;
        }
        if (pbt != BT_ARRAY && pbt != BT_TABLE && pbt != BT_COMP) return;  // nothing beyond the cells
    }
    for (const dval* c = cells; c < end; ++c) dval_text_fetch(c, level - 2);
}

bool dary_text_put(dval_text_out* out, const dval* cell, int deep) { return write(out, cell, deep); }

dstr* dary_serialize(MTXID mtx, dstr* out, const dval* cell) { return dval_text_write_with(mtx, out, write, cell, 0); }
dstr* dary_serialize_deep(MTXID mtx, dstr* out, const dval* cell) { return dval_text_write_with(mtx, out, write, cell, 1); }
const char* dary_text_read(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
    return read(mtx, p, end, cell, deep, depth);
}
const char* dary_deserialize(MTXID mtx, const char* p, const char* end, dval* cell, int depth) {
    return read(mtx, p, end, cell, 0, depth);
}
const char* dary_deserialize_deep(MTXID mtx, const char* p, const char* end, dval* cell, int depth) {
    return read(mtx, p, end, cell, 1, depth);
}

// ------------------------------------------------------------------------------------------------
// Registration
// ------------------------------------------------------------------------------------------------
namespace {

int type_text(const dval* cell, std::string* out) {
    const dval* p = dary_get_proto(cell);
    out->push_back('(');
    if (p) dval_type_text_append(p, 0, out);
    out->push_back(')');
    return 1;
}

dval* elem_slot(const dval* cell, int index) {
    if (index < 0) return dary_get_proto(cell);
    if (!dval_has_init(cell)) return nullptr;
    dary* a = arr_of(cell);
    return index < a->used - 1 ? dary_slot(a, index + 1) : nullptr;
}

int build_slot(MTXID mtx, const dval* proto, const dval* elems, int n, dval* cell) {
    dval* p = dutl_intern_proto(proto, nullptr);
    if (!p) return 0;
    dval result{};
    dval_set(&result, BT_ARRAY, ABSP, mtx, 0);
    dval_set_ptr(&result, p);
    if (!dary_init_dval(&result, n)) return 0;
    dary* a = arr_of(&result);
    if (a->esize != 1) {
        dval_internal_error(kSrc, __LINE__, "native arrays of records");
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        dval* d = dary_elem(&result, i, 1);
        if (!d || !copy_slot(&elems[i], d, 1, payload_ctx(arr_of(&result)))) return 0;
    }
    uint32_t filler = cell->tag & DVAL_TAG_FILLER;
    *cell = result;
    cell->tag |= filler;
    return 1;
}

dval* from_record(MTXID mtx, dval* src, const dval* target, int copy) {
    (void)copy;  // a cast to an array always builds a new array
    return dary_from_cpst(mtx, src, target);
}

}  // namespace

void dval_containers_register() {
    static bool done = false;
    if (done) return;
    done = true;
    dval_container_slots s{};
    s.compare = dary_compare;
    s.copy = dary_copy_dval;
    s.assign = dary_assign_dval;
    s.move = dary_move_dval;
    s.free = dary_free_dval;
    s.payload_size = dary_data_size;
    s.dump = dary_dump;
    s.same_shape = dary_same_shape;
    s.type_text = type_text;
    s.serialize = write;
    s.deserialize = read;
    s.fetch = dary_text_fetch;
    s.from_record = from_record;
    s.count = dary_count;
    s.elem = elem_slot;
    s.build = build_slot;
    s.storage_gone = storage_gone;
    dval_set_container_slots(BT_ARRAY, &s);
    tabl_register_slots();
    cpst_register_slots();
}
