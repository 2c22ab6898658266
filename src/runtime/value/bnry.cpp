/*
 * Keeps byte strings in single blocks, a header with capacity and length followed by the bytes,
 * and ties them to value cells. Growth goes through bnry_reserve, which may move the block, so
 * callers must go on with the pointer they get back and store it in the cell again. A source
 * inside the destination is remembered as an offset, since its address may not survive the move.
 * The cell functions read the block through the cell's pointer, and the helpers at the end turn
 * bytes into text and hexadecimal text into bytes.
 */
#include "runtime/value/bnry.h"

#include <algorithm>
#include <cstring>

#include "platform/vrk_assert.h"
#include "runtime/value/dstr.h"
#include "runtime/value/value_slots.h"

namespace {

const char kSrc[] = "src/tav/bnry";

// Lies 255 below the largest int, so lengths cast to int, and the capacity + 20 of bnry_data_size,
// stay positive.
constexpr size_t kMaxNeed = 0x7fffff00u;

// Offset of p within the block's bytes, or -1 when it points elsewhere. The test runs against the
// capacity, so a pointer past the length but still in the block counts as inside.
ptrdiff_t inside(const bnry* b, const void* p) {
    const unsigned char* base = bnry_data(b);
    const unsigned char* q = static_cast<const unsigned char*>(p);
    if (q >= base && q < base + b->capacity) return q - base;
    return -1;
}

bnry* alloc_bnry(MTXID mtx, size_t capacity) {
    void* blk = mtx_alloc(mtx, capacity + sizeof(bnry));
    if (!blk) return nullptr;
    bnry* b = static_cast<bnry*>(blk);
    b->capacity = (uint32_t)capacity;
    b->length = 0;
    std::memset(bnry_data(b), 0, capacity);
    return b;
}

const char kHex[] = "0123456789ABCDEF";

}  // namespace

// The capacity is at least 8. Without bytes the block gets room for len bytes but its length stays
// 0; bnry_from_hex_dstr relies on this and sets the length after filling it.
bnry* bnry_create(MTXID mtx, const void* bytes, int len) {
    if (len < 0) len = 0;
    if ((size_t)len > kMaxNeed) return nullptr;
    bnry* b = alloc_bnry(mtx, std::max<size_t>((size_t)len, 8));
    if (!b) return nullptr;
    if (bytes && len > 0) {
        std::memcpy(bnry_data(b), bytes, (size_t)len);
        b->length = (uint32_t)len;
    }
    return b;
}

bnry* bnry_reserve(MTXID mtx, bnry* b, size_t need) {
    VRK_NONNIL_AT(kSrc, b);
    // Grows to exactly the size asked for, with no spare room: 5 bytes appended to 5 in a block of
    // 8 give a capacity of 10, and the next append grows it again.
    if (need <= b->capacity) return b;
    if (need > kMaxNeed) return nullptr;
    uint32_t oldcap = b->capacity;
    void* blk = mtx_realloc(mtx, b, need + sizeof(bnry));
    if (!blk) return nullptr;
    b = static_cast<bnry*>(blk);
    // Bytes past the length stay zero, as after creation.
    std::memset(bnry_data(b) + oldcap, 0, need - oldcap);
    b->capacity = (uint32_t)need;
    return b;
}

int bnry_free_dval(MTXID mtx, bnry* b) {
    if (b) mtx_free(mtx, b);
    return 1;
}

int bnry_clear(bnry* b) {
    VRK_NONNIL_AT(kSrc, b);
    std::memset(bnry_data(b), 0, b->capacity);
    b->length = 0;
    return 1;
}

bnry* bnry_append(MTXID mtx, bnry* b, const void* bytes, int len) {
    VRK_NONNIL_AT(kSrc, b);
    if (len < 1 || !bytes) return b;
    // The offset must be taken before the block can move. Appending the 6 bytes of a block of
    // capacity 8 to itself gives offset 0; the block grows to 12, and the bytes are read from the
    // start of the new block and written at 6.
    ptrdiff_t off = inside(b, bytes);  // the bytes may lie inside this object
    size_t cur = b->length;
    if ((size_t)len > kMaxNeed || cur + (size_t)len > kMaxNeed) return nullptr;
    bnry* g = bnry_reserve(mtx, b, cur + (size_t)len);
    if (!g) return nullptr;
    const unsigned char* src = off >= 0 ? bnry_data(g) + off : static_cast<const unsigned char*>(bytes);
    // The ranges may overlap when the source lies in this block and reaches past its length, hence
    // memmove.
    std::memmove(bnry_data(g) + cur, src, (size_t)len);
    g->length = (uint32_t)(cur + (size_t)len);
    return g;
}

bnry* bnry_set(MTXID mtx, bnry* b, const void* bytes, int len) {
    VRK_NONNIL_AT(kSrc, b);
    // This case must come before the clearing below, which would wipe the source. The part has to
    // end within the capacity, as capacity - len bytes are zeroed. Setting "abcdef" to its 3 bytes
    // from offset 2 gives "cde" followed by zeros.
    if (bytes && len > 0 && inside(b, bytes) >= 0) {
        // A part of itself: move it to the front, then zero what follows.
        std::memmove(bnry_data(b), bytes, (size_t)len);
        std::memset(bnry_data(b) + len, 0, b->capacity - (size_t)len);
        b->length = (uint32_t)len;
        return b;
    }
    // Null bytes or a length below 1 leave the object empty. When growing fails, null is returned
    // and the old content is already gone.
    bnry_clear(b);
    return bnry_append(mtx, b, bytes, len);
}

bnry* bnry_append_bnry(MTXID mtx, bnry* b, const bnry* other) {
    VRK_NONNIL_AT(kSrc, other);
    return bnry_append(mtx, b, bnry_data(other), (int)other->length);
}

bnry* bnry_set_bnry(MTXID mtx, bnry* b, const bnry* other) {
    VRK_NONNIL_AT(kSrc, other);
    if (b == other) return b;
    return bnry_set(mtx, b, bnry_data(other), (int)other->length);
}

// Gives dst an empty binary when it has none, then appends the bytes of src. A value already in
// dst is kept in front: "ab" with a source "cd" becomes "abcd".
int bnry_init_dval(dval* dst, const dval* src) {
    VRK_NONNIL_AT(kSrc, dst);
    if (!dval_has_init(dst) || !dval_get_ptr(dst)) {
        bnry* b = bnry_create(dst->owner, nullptr, 0);
        if (!b) return 0;
        dval_set_raw_basetype(dst, BT_BINARY);
        dval_set_flags(dst, INIT | ABSP);
        dval_set_ptr(dst, b);
    }
    if (src && dval_has_init(src) && dval_get_ptr(src)) {
        const bnry* from = static_cast<const bnry*>(dval_get_ptr(src));
        bnry* g = bnry_append_bnry(dst->owner, static_cast<bnry*>(dval_get_ptr(dst)), from);
        if (!g) return 0;
        // The append may have moved the block, so the cell needs the new address.
        dval_set_ptr(dst, g);
    }
    return 1;
}

bnry* bnry_copy_dval(MTXID mtx, const bnry* b) {
    VRK_NONNIL_AT(kSrc, b);
    // Copies the whole capacity and not just the length, so the copy has the same room and the
    // same bytes past its end.
    bnry* c = alloc_bnry(mtx, b->capacity);
    if (!c) return nullptr;
    std::memcpy(bnry_data(c), bnry_data(b), b->capacity);
    c->length = b->length;
    return c;
}

bnry* bnry_substr(MTXID mtx, const bnry* b, int start, int length) {
    VRK_NONNIL_AT(kSrc, b);
    // A script passes the start: a negative one counts as 0 rather than stopping the engine.
    int64_t st;
    int64_t n = dval_substr_size(b->length, start, length, &st);
    // An empty range gives an empty object, so null is left to mean that none could be made.
    if (n == 0) return bnry_create(mtx, nullptr, 0);
    return bnry_create(mtx, bnry_data(b) + st, (int)n);
}

int bnry_truncate(bnry* b, int n) {
    VRK_NONNIL_AT(kSrc, b);
    if (n < 0) n = 0;
    // Only shortens; an n at or above the length returns 0 and changes nothing. The bytes cut off
    // are not zeroed, and bnry_set_length can bring them back.
    if ((uint32_t)n >= b->length) return 0;
    b->length = (uint32_t)n;
    return 1;
}

int bnry_set_length(bnry* b, int n) {
    VRK_NONNIL_AT(kSrc, b);
    if (n < 0) n = 0;
    // The length may rise as far as the capacity without growing the block, and shows whatever
    // bytes are there.
    if ((uint32_t)n > b->capacity) return 0;
    b->length = (uint32_t)n;
    return 1;
}

// The pointer leads into the block itself, so it holds only until the binary grows or is freed.
const unsigned char* dval_get_bnry(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_ASSERT_TEXT_AT(kSrc, dval_get_basetype(cell) == BT_BINARY, "dval_get_basetype(dval) == BT_BINARY");
    VRK_ASSERT_TEXT_AT(kSrc, dval_has_absp(cell), "is_absp(dval)");
    const bnry* b = static_cast<const bnry*>(dval_get_ptr(cell));
    VRK_NONNIL_AT(kSrc, b);
    return bnry_data(b);
}

int bnry_assign_dval(dval* dst, dval* src, int copy) {
    VRK_NONNIL_AT(kSrc, dst);
    VRK_NONNIL_AT(kSrc, src);
    auto copy_into = [](MTXID mtx, bnry* old, const bnry* from) {
        // An existing destination block is reused and grown if needed; otherwise a new copy is
        // made in the given context.
        return old ? bnry_set_bnry(mtx, old, from) : bnry_copy_dval(mtx, from);
    };
    return dval_assign_block<bnry>(dst, src, copy, BT_BINARY, copy_into, bnry_free_dval);
}

int bnry_dump(const dval* cell, int indent, FILE* stream) {
    if (!dval_has_init(cell) || !dval_get_ptr(cell)) return 1;
    const bnry* b = static_cast<const bnry*>(dval_get_ptr(cell));
    std::fprintf(stream, "%*s len = %d\n", indent * 2, "", bnry_length(b));
    return 1;
}

int bnry_data_size(const dval* cell) {
    if (!dval_has_init(cell) || !dval_get_ptr(cell)) return DVAL_NOMINAL_SIZE;
    // Counts the room reserved, not the bytes in use.
    return (int)static_cast<const bnry*>(dval_get_ptr(cell))->capacity + 20;
}

dstr* bnry_to_hex(MTXID mtx, dstr* out, const dval* cell) {
    if (!out) {
        out = dstr_create(mtx, nullptr, 100);
        if (!out) return nullptr;
    }
    if (!dval_has_init(cell) || !dval_get_ptr(cell)) return out;
    const bnry* b = static_cast<const bnry*>(dval_get_ptr(cell));
    // Build locally: the string is never inside the binary, but it may move while growing.
    std::string hex;
    hex.reserve((size_t)b->length * 2);
    for (uint32_t i = 0; i < b->length; ++i) {
        unsigned char c = bnry_data(b)[i];
        // High half first: 0x3F becomes "3F".
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    if (hex.empty()) return out;
    return dstr_append(mtx, out, hex.data(), hex.size());
}

dstr* bnry_append_raw(MTXID mtx, dstr* out, const dval* cell) {
    if (!out) {
        out = dstr_create(mtx, nullptr, 100);
        if (!out) return nullptr;
    }
    if (!dval_has_init(cell) || !dval_get_ptr(cell)) return out;
    const bnry* b = static_cast<const bnry*>(dval_get_ptr(cell));
    if (b->length == 0) return out;
    // The length is passed along, so zero bytes are handed over like the others.
    return dstr_append(mtx, out, reinterpret_cast<const char*>(bnry_data(b)), b->length);
}

namespace {
// Digit values as the decoder has always taken them; other characters are not checked.
int hex_digit(unsigned char c) {
    // "0" to "9" give 0 to 9; "A" is 65 - 55 = 10 and "a" is 97 - 87 = 10, so both cases read
    // alike.
    if (c <= '9') return c - '0';
    if (c < 'a') return c - 55;
    return c - 87;
}
}  // namespace

// The caller provides 2 * count characters and room for count bytes, as neither is checked here.
// "3F" gives 16 * 3 + 15 = 63.
void bnry_hex_decode(const char* hex, unsigned char* out, int count) {
    for (int i = 0; i < count; ++i) {
        int hi = hex_digit((unsigned char)hex[2 * i]);
        int lo = hex_digit((unsigned char)hex[2 * i + 1]);
        out[i] = (unsigned char)(16 * hi + lo);
    }
}

bnry* bnry_from_hex_dstr(MTXID mtx, const dstr* s) {
    VRK_NONNIL_AT(kSrc, s);
    // A last digit without a partner is dropped: 5 characters give 2 bytes.
    int n = dstr_length(s) / 2;
    bnry* b = bnry_create(mtx, nullptr, n);
    if (!b) return nullptr;
    bnry_hex_decode(dstr_text(s), bnry_data(b), n);
    b->length = (uint32_t)n;
    return b;
}
