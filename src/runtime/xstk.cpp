/*
 * Keeps a stack of dval cells in one object segment whose numused is the stack's size, so pushing,
 * popping and resizing all come down to moving that count. Cells are named by references with the
 * index in the low 16 bits, which xstk_ref adjusts and xstk_cell turns into an address. Such an
 * address holds only until a push makes the segment grow and its block move; a reference stays
 * good. Apart from creation, the entry points test the signature before they touch the segment.
 */
#include "runtime/xstk.h"

#include <cstring>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {
const char kSrc[] = "src/util/xstk";

inline void check(const xstk* stk) {
    VRK_NONNIL_AT(kSrc, stk);
    VRK_ASSERT_TEXT_AT(kSrc, stk->signature == XSTK_SIGNATURE, "xstk->signature == XSTK_SIGNATURE");
}

// Only the low half counts, so 0x80003 and a bare 3 both give index 3.
inline int index_of(int32_t ref) { return static_cast<int>(static_cast<uint32_t>(ref) & 0xffffu); }
}  // namespace

xstk* xstk_create(MTXID mtx) {
    auto* stk = static_cast<xstk*>(mtx_alloc(mtx, sizeof(xstk)));
    if (stk == nullptr) return nullptr;
    stk->mtx = mtx;
    stk->seg = oseg_create(mtx, OSID_DVAL, static_cast<int>(sizeof(dval)));
    if (stk->seg == nullptr) {
        mtx_free(mtx, stk);
        return nullptr;
    }
    // Written last, so a half-built stack never passes check.
    stk->signature = XSTK_SIGNATURE;
    return stk;
}

int xstk_push(xstk* stk, const dval* cells, int count) {
    check(stk);
    if (count <= 0) return 1;
    oseg* seg = stk->seg;
    const int before = seg->numused;
    const auto* base = static_cast<const dval*>(seg->data);
    // Room enough (the segment would not grow): the cells go straight in, wherever they come from.
    if (base != nullptr && count < seg->capacity - before && before + count <= OSEGINX_MAX) {
        // The room test is strict: with capacity 16 and 12 cells used, three cells are written
        // here, while four go through oseg_append.
        dval* to = static_cast<dval*>(seg->data) + before;
        if (count == 1) {
            const dval c = *cells;
            *to = c;
        } else {
            std::memmove(to, cells, static_cast<size_t>(count) * sizeof(dval));
        }
        seg->numused = before + count;
        return 1;
    }
    // Cells taken from the stack itself are found again by oseg_append when the block moves to grow.
    if (oseg_append(seg, cells, count) == -1) {
        // A segment past its largest index keeps its old size: the stack never holds a cell that
        // cannot be named.
        if (seg->numused > before) seg->numused = before;
        // Repeated refusals leave one 1200 on top of the error stack instead of a pile of them.
        if (estack_top_id(0) != 1200) estack_push(2, kSrc, __LINE__, 0, 1200, nullptr);
        return 0;
    }
    return 1;
}

int xstk_pop(xstk* stk, int count) {
    check(stk);
    const int stksize = stk->seg->numused;
    VRK_ASSERT_TEXT_AT(kSrc, stksize >= count && count >= 0, "stksize >= count && count >= 0");
    // Only the count drops. Whatever the popped cells point to is not freed here, so a caller that
    // owns it must release it first.
    stk->seg->numused = stksize - count;
    return 1;
}

int xstk_set_size(xstk* stk, int size) {
    check(stk);
    // The mask lets a reference serve as a size: 0x80005 sets the size to 5.
    size &= 0xffff;
    // The bound is the capacity, not the current size, so this can also raise the stack over cells
    // that were never pushed.
    VRK_ASSERT_TEXT_AT(kSrc, size <= stk->seg->capacity, "size <= oseg->capacity");
    stk->seg->numused = size;
    return 1;
}

int xstk_size(const xstk* stk) {
    check(stk);
    return stk->seg->numused;
}

int32_t xstk_next_ref(const xstk* stk) {
    check(stk);
    return static_cast<int32_t>(static_cast<uint32_t>(stk->seg->numused) + 0x80000u);
}

int32_t xstk_top_ref(const xstk* stk) {
    check(stk);
    VRK_ASSERT_TEXT_AT(kSrc, stk->seg->numused > 0, "size > 0");
    return static_cast<int32_t>(static_cast<uint32_t>(stk->seg->numused) + 0x7FFFFu);
}

dval* xstk_top(xstk* stk) {
    check(stk);
    VRK_ASSERT_TEXT_AT(kSrc, stk->seg->numused > 0, "size > 0");
    return static_cast<dval*>(stk->seg->data) + (stk->seg->numused - 1);
}

dval* xstk_below_top(xstk* stk, int offset) {
    check(stk);
    VRK_ASSERT_TEXT_AT(kSrc, stk->seg->numused - offset > 0, "size-offset > 0");
    // Offset 0 is the top itself; with 5 cells, offset 1 gives index 3.
    return static_cast<dval*>(stk->seg->data) + (stk->seg->numused - 1 - offset);
}

int32_t xstk_ref(const xstk* stk, int32_t ref, int offset) {
    check(stk);
    uint32_t base = static_cast<uint32_t>(ref);
    // With 5 cells and offset -1 this gives 0x80003, the cell below the top. On an empty stack
    // with offset 0 the low half becomes 0xffff, which the index assertion in xstk_cell refuses.
    if (ref == XSTKPTR_BAD) base = static_cast<uint32_t>(stk->seg->numused) + 0x7FFFFu;
    return static_cast<int32_t>(base + static_cast<uint32_t>(offset));
}

dval* xstk_cell(xstk* stk, int32_t ref, int offset) {
    const int index = index_of(xstk_ref(stk, ref, offset));
    VRK_ASSERT_TEXT_AT(kSrc, index < stk->seg->numused, "index < xstk_size(xstk)");
    return static_cast<dval*>(stk->seg->data) + index;
}

int xstk_store(xstk* stk, int32_t ref, const dval* cell) {
    check(stk);
    if (ref == XSTKPTR_BAD) VRK_ASSERT_TEXT_AT(kSrc, stk->seg->numused > 0, "xstkptr != XSTKPTR_BAD");
    const dval copy = *cell;
    *xstk_cell(stk, ref, 0) = copy;
    return 1;
}

int xstk_distance(const xstk* stk, int a, int b) {
    check(stk);
    // Either argument may be a reference or a bare index: 0x80002 and 0x80005 are 3 apart,
    // negative when b lies lower.
    return (b & 0xffff) - (a & 0xffff);
}

int xstk_at_or_above(const xstk* stk, int32_t ref, int index) {
    check(stk);
    // Here -1 means no lower bound, so every index passes; it does not stand for the top as in
    // xstk_ref.
    if (ref == -1) return 1;
    return (index & 0xffff) >= index_of(ref) ? 1 : 0;
}

// Called when a block of cells has moved: absolute pointers into the old range are shifted to the
// same byte offset from new_base, so 0x1020 in a block moved from 0x1000 to 0x5000 becomes 0x5020.
// Relative and generic cells are left alone.
int xstk_rebase_refs(xstk* stk, const dval* from, const dval* to, dval* new_base) {
    check(stk);
    if (from == new_base) return 1;
    auto* cells = static_cast<dval*>(stk->seg->data);
    const auto lo = reinterpret_cast<uintptr_t>(from);
    const auto hi = reinterpret_cast<uintptr_t>(to);
    for (int i = 0; i < stk->seg->numused; ++i) {
        dval* c = &cells[i];
        if (dval_raw_basetype(c) != BT_POINTER || !dval_has_absp(c) || dval_is_generic(c)) continue;
        const auto p = reinterpret_cast<uintptr_t>(dval_get_ptr(c));
        // The upper end is inclusive, so a pointer equal to the end address moves as well.
        if (p < lo || p > hi) continue;
        dval_set_ptr(c, reinterpret_cast<const unsigned char*>(new_base) + (p - lo));
    }
    return 1;
}

int xstk_destroy(xstk* stk) {
    check(stk);
    // Cleared before the memory goes, so the freed block no longer carries the mark that check
    // looks for.
    stk->signature = 0;
    oseg_destroy(stk->seg);
    mtx_free(stk->mtx, stk);
    return 1;
}
