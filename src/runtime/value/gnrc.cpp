#include "runtime/value/gnrc.h"

#include "platform/vrk_assert.h"
#include "runtime/value/value_slots.h"

namespace {

const char kSrc[] = "src/tav/gnrc";

bool owned_type(int bt) {
    return bt == BT_STRING || bt == BT_ARRAY || bt == BT_TABLE || bt == BT_COMP || bt == BT_BINARY;
}

}  // namespace

int gnrc_copy_dval(MTXID mtx, const dval* src, dval* dst) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, dst);
    dval held = *src;  // the source stays untouched (and may be dst itself)
    dval_set_generic(&held, 0);
    // A generic holds a value of another type; one that names "generic" as its own holds none
    // (copied as generic it would copy itself without end).
    if (dval_raw_basetype(&held) == BT_GENERIC) held.tag = (held.tag & ~DVAL_TAG_BT) | (uint32_t(BT_VOID) << DVAL_BT_SHIFT);
    if (!dval_copy(mtx, &held, dst)) return 0;
    dval_set_generic(dst, dval_is_generic(src) ? 1 : 0);
    dst->owner = mtx;
    return 1;
}

int gnrc_assign_dval(dval* dst, dval* src, int copy) {
    VRK_NONNIL_AT(kSrc, dst);
    VRK_NONNIL_AT(kSrc, src);
    if (dst == src) return 1;
    const MTXID owner = dst->owner;
    const bool dst_mark = dval_is_generic(dst);
    const bool src_mark = dval_is_generic(src);

    // Take the new value first: the source may live inside the value dst holds now (an element
    // of the array it holds), which the free below would destroy.
    dval fresh{};
    dval_set_generic(src, 0);
    int ok;
    if (!dval_has_init(src)) {
        fresh = *src;
        ok = 1;
    } else if (copy || dval_raw_basetype(src) == BT_COMP) {
        ok = dval_copy(owner, src, &fresh);
    } else {
        ok = dval_move(owner, src, &fresh);
    }
    dval_set_generic(src, src_mark ? 1 : 0);
    if (!ok) return 0;
    dval_set_generic(&fresh, 0);

    if (dval_has_init(dst)) {
        dval_set_generic(dst, 0);
        dval_free(dst);
    }
    int bt = dval_raw_basetype(&fresh);
    if (bt == BT_GENERIC) bt = BT_VOID;
    if (owned_type(bt)) {
        dst->tag = (dst->tag & DVAL_TAG_FILLER) | (fresh.tag & DVAL_TAG_FLAGS) | ((uint32_t)bt << DVAL_BT_SHIFT);
    } else {
        dst->tag = (fresh.tag & ~DVAL_TAG_BT) | ((uint32_t)bt << DVAL_BT_SHIFT);
    }
    dst->payload = fresh.payload;
    dst->owner = owner;
    dval_set_generic(dst, dst_mark ? 1 : 0);
    return 1;
}

int gnrc_free_dval(dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    const bool mark = dval_is_generic(cell);
    if (dval_has_init(cell)) {
        dval_set_generic(cell, 0);
        if (dval_raw_basetype(cell) != BT_VOID) dval_free(cell);
    }
    dval_set_raw_basetype(cell, BT_VOID);
    cell->payload.i = 0;
    dval_set_generic(cell, mark ? 1 : 0);
    return 1;
}

dval* gnrc_convert(MTXID mtx, dval* src, const dval* target, int copy) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, target);
    if (!dval_has_init(src)) return nullptr;
    const bool mark = dval_is_generic(src);
    dval_set_generic(src, 0);
    if (!dval_same_shape(src, target)) {
        // A failed cast leaves the variable generic.
        dval_set_generic(src, mark ? 1 : 0);
        dval_push_error(2, kSrc, __LINE__, 5001);
        return nullptr;
    }
    if (!copy) return src;
    dval* t = dval_tmp(src);
    if (t && !dval_copy(mtx, src, t)) t = nullptr;
    dval_set_generic(src, mark ? 1 : 0);
    return t;
}
