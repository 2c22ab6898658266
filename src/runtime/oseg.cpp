/*
 * Keeps growable arrays of fixed-size elements and moves them to and from streams in a portable
 * big-endian form. An element is named by a 32-bit reference with the segment id in the upper 16
 * bits and the index in the lower 16, so references survive the block being moved while raw
 * pointers do not. Appending hands out references and oseg_get_elem turns them back into
 * addresses. Writing converts through a small buffer and leaves the segment as it was; reading
 * validates the header before it allocates, then converts to the memory layout, which is larger
 * than the stored one for link records. The signature set at creation is checked by the operations
 * that take a segment and cleared on destruction.
 */
#include "runtime/oseg.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/value/dval.h"

static const char kSrc[] = "src/tav.obj/oseg";

namespace {

constexpr int kMsgMaxSize = 1200;
constexpr int kMsgWrite = 1201;
constexpr int kMsgRead = 1202;
constexpr int kMsgSignature = 1203;
constexpr int kMsgFormat = 1405;

static_assert(sizeof(oseg_link) == 48, "link records are 48 bytes in memory");

// One 32-bit word of a stored element and where it lives in memory.
enum class field_kind { word, dval_payload, pointer };
// offset counts from the start of the memory element, not the stored one; swap_fields uses it to
// reach the field in place.
struct field {
    int offset;
    field_kind kind;
};

constexpr field kDvalFields[] = {
    {offsetof(dval, tag), field_kind::word},
    {offsetof(dval, owner), field_kind::word},
    {offsetof(dval, payload), field_kind::dval_payload},
};
constexpr field kLinkFields[] = {
    {offsetof(oseg_link, linktype), field_kind::word}, {offsetof(oseg_link, msym), field_kind::word},
    {offsetof(oseg_link, lsym), field_kind::word},     {offsetof(oseg_link, linked), field_kind::word},
    {offsetof(oseg_link, cfunc), field_kind::pointer}, {offsetof(oseg_link, objid), field_kind::word},
    {offsetof(oseg_link, elem), field_kind::word},     {offsetof(oseg_link, mname), field_kind::pointer},
    {offsetof(oseg_link, fname), field_kind::pointer},
};

void check(const oseg* seg) {
    VRK_NONNIL_AT(kSrc, seg);
    VRK_ASSERT_TEXT_AT(kSrc, seg->signature == OSEG_SIGNATURE, "oseg->signature == OSEG_SIGNATURE");
}

// memcpy lets the word sit at an address that is not aligned for uint32_t and avoids aliasing
// trouble with the element's real type.
uint32_t load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void store32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Stored element -> memory element (stored words already read as big-endian bytes).
void element_from_stored(int segid, const unsigned char* in, unsigned char* out, int mem_size, int stored_size) {
    // The size test matters as well as the id: a segment created under this id with another
    // element size is treated as plain 32-bit words further down. The stored form is 12 bytes,
    // with tag at 0, owner at 4 and the payload word at 8.
    if (segid == OSID_DVAL && mem_size == static_cast<int>(sizeof(dval))) {
        auto* cell = reinterpret_cast<dval*>(out);
        cell->tag = oseg_get_be32(in);
        cell->owner = static_cast<int32_t>(oseg_get_be32(in + 4));
        dval_set_word(cell, oseg_get_be32(in + 8));
        return;
    }
    if (segid == OSID_LINK && mem_size == static_cast<int>(sizeof(oseg_link))) {
        // A stored link is as the compiler made it: resolution state from another process means
        // nothing here (a stale "linked" with a foreign pointer or module index would be followed
        // blindly), so every run-time field starts unresolved.
        auto* link = reinterpret_cast<oseg_link*>(out);
        // Just the first 12 of the 36 stored bytes are used; the other six words are skipped and
        // their fields get the fixed values below.
        link->linktype = static_cast<int32_t>(oseg_get_be32(in));
        link->msym = static_cast<int32_t>(oseg_get_be32(in + 4));
        link->lsym = static_cast<int32_t>(oseg_get_be32(in + 8));
        link->linked = 0;
        link->cfunc = 0;
        link->objid = -1;
        link->elem = -1;
        link->mname = nullptr;
        link->fname = nullptr;
        return;
    }
    // Names are raw bytes with no byte order, so they are copied unchanged.
    if (segid == OSID_NAMES) {
        std::memcpy(out, in, static_cast<size_t>(mem_size));
        return;
    }
    // The remaining kinds are rows of 32-bit words with the same layout in both forms, so a word
    // keeps its offset and just its byte order is converted.
    for (int w = 0; w + 4 <= stored_size; w += 4) store32(out + w, oseg_get_be32(in + w));
}

// Memory element -> stored element.
void element_to_stored(int segid, const unsigned char* in, unsigned char* out, int mem_size) {
    if (segid == OSID_DVAL && mem_size == static_cast<int>(sizeof(dval))) {
        const auto* cell = reinterpret_cast<const dval*>(in);
        oseg_put_be32(out, cell->tag);
        oseg_put_be32(out + 4, static_cast<uint32_t>(cell->owner));
        oseg_put_be32(out + 8, dval_get_word(cell));
        return;
    }
    if (segid == OSID_LINK && mem_size == static_cast<int>(sizeof(oseg_link))) {
        const auto* link = reinterpret_cast<const oseg_link*>(in);
        // Nine words make the 36-byte stored record. Pointers are cut to their low 32 bits, which
        // cannot be turned back into addresses; element_from_stored ignores these words and resets
        // the fields.
        const uint32_t words[9] = {
            static_cast<uint32_t>(link->linktype), static_cast<uint32_t>(link->msym),
            static_cast<uint32_t>(link->lsym),     static_cast<uint32_t>(link->linked),
            static_cast<uint32_t>(link->cfunc),    static_cast<uint32_t>(link->objid),
            static_cast<uint32_t>(link->elem),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(link->mname)),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(link->fname)),
        };
        for (int i = 0; i < 9; ++i) oseg_put_be32(out + 4 * i, words[i]);
        return;
    }
    if (segid == OSID_NAMES) {
        std::memcpy(out, in, static_cast<size_t>(mem_size));
        return;
    }
    for (int w = 0; w + 4 <= mem_size; w += 4) oseg_put_be32(out + w, load32(in + w));
}

// Mirrors the special cases of element_to_stored, id and element size together; the two must
// agree, because oseg_write spaces its output by this size.
int stored_size_for(const oseg* seg) {
    if (seg->segid == OSID_DVAL && seg->elmtsize == static_cast<int>(sizeof(dval))) return 12;
    if (seg->segid == OSID_LINK && seg->elmtsize == static_cast<int>(sizeof(oseg_link))) return 36;
    return seg->elmtsize;
}

// Bytes left in the stream after its position; -1 when that cannot be told.
int64_t stream_remaining(mfil* stream) {
    // Measures by seeking to the end and back, so on success the position is the same as before
    // the call. Streams that cannot tell or seek give -1, which oseg_read takes as unknown, not as
    // empty.
    const long here = mfil_tell(stream);
    if (here < 0) return -1;
    if (!mfil_seek(stream, 0, 2)) return -1;
    const long end = mfil_tell(stream);
    if (!mfil_seek(stream, here, 0)) return -1;
    if (end < here) return 0;
    return static_cast<int64_t>(end) - here;
}

// Reverses the bytes of the listed fields in place. Applying it twice restores the element, which
// is why one routine serves both directions.
void swap_fields(unsigned char* elem, const field* fields, size_t nfields) {
    for (size_t i = 0; i < nfields; ++i) {
        unsigned char* p = elem + fields[i].offset;
        switch (fields[i].kind) {
            case field_kind::word:
                store32(p, oseg_bswap32(load32(p)));
                break;
            case field_kind::dval_payload: {
                // The payload goes through the dval accessors instead of a plain load at its
                // offset, so the word is found the same way as in the stored conversions.
                auto* cell = reinterpret_cast<dval*>(elem);
                dval_set_word(cell, oseg_bswap32(dval_get_word(cell)));
                break;
            }
            case field_kind::pointer:
                break;  // pointers are not words of the stored form
        }
    }
}

}  // namespace

// The names segment has no fixed size and yields 0 here; its element size comes from the creator
// or from the stored header.
int oseg_stored_elmtsize(int segid) {
    switch (segid) {
        case OSID_MSYM: return 20;
        case OSID_DSYM: return 16;
        case OSID_FSYM: return 24;
        case OSID_TSYM: return 12;
        case OSID_TSPC: return 16;
        case OSID_ILST: return 4;
        case OSID_DVAL: return 12;
        case OSID_INST: return 8;
        case OSID_LINK: return 36;
        case OSID_SREF: return 12;
        default: return 0;
    }
}

// Differs from the stored size for two kinds that have their own memory structs; a link takes 48
// bytes in memory against 36 stored.
int oseg_memory_elmtsize(int segid) {
    if (segid == OSID_DVAL) return static_cast<int>(sizeof(dval));
    if (segid == OSID_LINK) return static_cast<int>(sizeof(oseg_link));
    return oseg_stored_elmtsize(segid);
}

oseg* oseg_create(MTXID mtx, int segid, int elmtsize) {
    // A size of 0 would keep the growth loop in oseg_append from ending, since capacity times size
    // would stay 0.
    VRK_ASSERT_AT(kSrc, elmtsize > 0);
    auto* seg = static_cast<oseg*>(mtx_alloc(mtx, sizeof(oseg)));
    if (seg == nullptr) return nullptr;
    seg->data = mtx_alloc(mtx, static_cast<size_t>(OSEG_INITIAL_CAPACITY) * static_cast<size_t>(elmtsize));
    if (seg->data == nullptr) {
        mtx_free(mtx, seg);
        return nullptr;
    }
    seg->mtx = mtx;
    seg->segid = segid;
    seg->elmtsize = elmtsize;
    seg->capacity = OSEG_INITIAL_CAPACITY;
    seg->numused = 0;
    seg->signature = OSEG_SIGNATURE;
    return seg;
}

// Copies count elements to the end and returns the reference of the first one; the rest follow at
// consecutive indexes. Growing may move the block, so pointers obtained earlier from oseg_get_elem
// must not be kept across this call.
oseg_ref oseg_append(oseg* seg, const void* elems, int count) {
    check(seg);
    VRK_ASSERT_AT(kSrc, count > 0);
    const int64_t esize = seg->elmtsize;
    // Computed in 64 bits, because the sum and the product can pass the 32-bit range before the
    // limits below are tested.
    const int64_t need = (static_cast<int64_t>(seg->numused) + count) * esize;
    int64_t cap = seg->capacity;
    // Elements may come from this very segment (a concat with itself, a copy of one of its own
    // elements): keep their offset so that they are found again when the block moves to grow.
    const auto src_at = reinterpret_cast<uintptr_t>(elems);
    const auto data_at = reinterpret_cast<uintptr_t>(seg->data);
    const bool own = seg->data != nullptr && src_at >= data_at &&
                     src_at < data_at + static_cast<uintptr_t>(cap * esize);
    // The test is <=, so a block that would be filled exactly grows too and a spare element
    // remains. With capacity 4, 3 used and 1 added, 4 <= 4 holds and the capacity becomes 5; from
    // capacity 0, adding 1 gives 2. Larger capacities go 100, 125, 156.
    if (cap * esize <= need) {
        // Grow by a quarter; a small capacity (a segment read from a file holds exactly its
        // elements, possibly none) grows by at least one element so that the loop ends.
        while (cap * esize <= need) {
            int64_t step = cap / 4;
            if (step < 1) step = 1;
            cap += step;
        }
        if (cap > INT32_MAX) return -1;
        // A segment read with no elements has a null data pointer, so its first block is allocated
        // rather than reallocated.
        void* nd = (seg->data == nullptr) ? mtx_alloc(seg->mtx, static_cast<size_t>(cap * esize))
                                          : mtx_realloc(seg->mtx, seg->data, static_cast<size_t>(cap * esize));
        if (nd == nullptr) return -1;  // the old block is untouched
        seg->data = nd;
        seg->capacity = static_cast<int32_t>(cap);
        // elems pointed into the old block, which may be gone now; the same offset in the new
        // block holds the same bytes.
        if (own) elems = static_cast<unsigned char*>(nd) + (src_at - data_at);
    }
    const int32_t first = seg->numused;
    // memmove rather than memcpy, because the source may lie in this same block.
    std::memmove(static_cast<unsigned char*>(seg->data) + first * esize, elems,
                 static_cast<size_t>(count * esize));
    seg->numused = first + count;
    if (seg->numused <= OSEGINX_MAX) return static_cast<oseg_ref>((static_cast<uint32_t>(seg->segid) << 16) + static_cast<uint32_t>(first));
    estack_push(2, kSrc, __LINE__, 0, kMsgMaxSize, nullptr);
    return -1;
}

oseg_ref oseg_concat(oseg* target, oseg* source) {
    VRK_NONNIL_AT(kSrc, target);
    VRK_NONNIL_AT(kSrc, source);
    VRK_ASSERT_TEXT_AT(kSrc, target->signature == OSEG_SIGNATURE, "oseg1->signature == OSEG_SIGNATURE");
    VRK_ASSERT_TEXT_AT(kSrc, source->signature == OSEG_SIGNATURE, "oseg2->signature == OSEG_SIGNATURE");
    // oseg_append copies with the target's element size, so a different size in the source would
    // make it read the wrong number of bytes.
    VRK_ASSERT_TEXT_AT(kSrc, target->elmtsize == source->elmtsize, "oseg1->elmtsize == oseg2->elmtsize");
    // An empty source has no first element to refer to, and oseg_append asserts a positive count.
    if (source->numused <= 0) return -1;
    // The returned reference carries the target's id. An element at index i of the source is now
    // at that reference plus i, which oseg_ref_add computes.
    return oseg_append(target, source->data, source->numused);
}

void* oseg_get_elem(oseg* seg, oseg_ref ref) {
    check(seg);
    // Reference 0 means the start of the block: it skips the id and index checks, and gives null
    // for a segment that was read empty.
    if (ref == 0) return seg->data;
    VRK_ASSERT_TEXT_AT(kSrc, oseg_inx2id(ref) == seg->segid, "oseg_inx2id(oseginx) == oseg->segid");
    const int index = oseg_inx2index(ref);
    VRK_ASSERT_TEXT_AT(kSrc, index < seg->numused, "index < oseg->numused");
    return static_cast<unsigned char*>(seg->data) + static_cast<size_t>(index) * static_cast<size_t>(seg->elmtsize);
}

// Steps n elements from base, which may be negative, without a bounds check; the caller must stay
// inside the used elements.
void* oseg_elem_at(oseg* seg, void* base, int n) {
    check(seg);
    return static_cast<unsigned char*>(base) + static_cast<ptrdiff_t>(n) * seg->elmtsize;
}

int oseg_truncate(oseg* seg, int size) {
    check(seg);
    VRK_ASSERT_TEXT_AT(kSrc, size >= 0 && size <= seg->numused, "size >= 0 && size <= oseg->numused");
    // Capacity and block are kept, so later appends reuse the space. References at or beyond size
    // then fail the index check until new elements take those indexes.
    seg->numused = size;
    return 1;
}

void oseg_destroy(oseg* seg) {
    check(seg);
    seg->signature = 0;
    const MTXID m = seg->mtx;
    // data is null for a segment read empty, and also when oseg_read gives up before it has
    // attached its block.
    if (seg->data != nullptr) mtx_free(m, seg->data);
    mtx_free(m, seg);
}

oseg_ref oseg_make_ref(int segid, int index) {
    VRK_ASSERT_AT(kSrc, segid >= OSID_MIN && segid <= OSID_MAX);
    VRK_ASSERT_AT(kSrc, index >= OSEGINX_MIN && index <= OSEGINX_MAX);
    // The id is shifted into the upper half: id 3 with index 5 gives 0x00030005. The range checks
    // above keep the two halves from running into each other.
    return (segid << 16) + index;
}

int oseg_inx2id(oseg_ref ref) {
    // Converted to unsigned first so that the shift brings in zeros; a negative reference would
    // otherwise give a negative id.
    const int id = static_cast<int>(static_cast<uint32_t>(ref) >> 16);
    VRK_ASSERT_AT(kSrc, id >= OSID_MIN && id <= OSID_MAX);
    return id;
}

int oseg_inx2index(oseg_ref ref) {
    const int index = static_cast<int>(static_cast<uint32_t>(ref) & 0xffffu);
    VRK_ASSERT_AT(kSrc, index <= OSEGINX_MAX);
    return index;
}

oseg_ref oseg_ref_add(oseg_ref ref, int n) {
    // Adds to the packed value as a whole: 0x00030005 plus -2 gives 0x00030003. The index is not
    // checked, and a carry would reach the id, as 0x0003ffff plus 1 gives 0x00040000, so the
    // caller must keep the sum within the segment.
    return static_cast<oseg_ref>(static_cast<uint32_t>(ref) + static_cast<uint32_t>(n));
}

char* oseg_fmt_index(oseg_ref ref, char* buf) {
    if (ref == -1) {
        // Six bytes are the five characters and the terminator.
        std::memcpy(buf, "(bad)", 6);
    } else {
        // buf must hold at least 12 bytes. The index is left-aligned and padded to three columns,
        // so 7 becomes "7" and two spaces; longer numbers are not cut.
        std::snprintf(buf, 12, "%-3d", static_cast<int>(static_cast<uint32_t>(ref) & 0xffffu));
    }
    return buf;
}

int oseg_write(oseg* seg, mfil* stream) {
    check(seg);
    VRK_NONNIL_AT(kSrc, stream);
    // The header records the stored size, not the memory size, so a reader does not depend on the
    // writer's struct layout.
    const int stored = stored_size_for(seg);
    unsigned char header[OSEG_HEADER_SIZE] = {};
    // The reserved words (the writer's context, capacity and data pointer) are written as 0: readers
    // ignore them, and images of the same code then have the same bytes.
    oseg_put_be32(header + 4, static_cast<uint32_t>(seg->segid));
    oseg_put_be32(header + 8, static_cast<uint32_t>(stored));
    oseg_put_be32(header + 16, static_cast<uint32_t>(seg->numused));
    oseg_put_be32(header + 24, OSEG_SIGNATURE);
    // The block is written as one item, so a result other than 1 means that it did not go out
    // whole.
    if (mfil_write(header, OSEG_HEADER_SIZE, 1, stream) != 1) {
        estack_push(2, kSrc, __LINE__, 0, kMsgWrite, nullptr);
        return 0;
    }
    if (seg->numused <= 0) return 1;
    // Converted element by element through a small buffer so that the segment stays usable.
    unsigned char buf[4096];
    // Whole elements per buffer: 341 of 12 bytes or 113 of 36. It is 0 when one element is larger
    // than the buffer, which the branch below handles before the loop could stall on it.
    const int per = static_cast<int>(sizeof buf) / stored;
    const auto* src = static_cast<const unsigned char*>(seg->data);
    int done = 0;
    if (per < 1) {
        // Only the names segment can have elements this large: its bytes go out as they are.
        const size_t n = static_cast<size_t>(seg->numused) * static_cast<size_t>(stored);
        if (mfil_write(src, n, 1, stream) != 1) {
            estack_push(2, kSrc, __LINE__, 0, kMsgWrite, nullptr);
            return 0;
        }
        return 1;
    }
    // Writes full buffers and then the rest: 1000 elements of 12 bytes go out as 341, 341 and 318.
    while (done < seg->numused) {
        int k = seg->numused - done;
        if (k > per) k = per;
        for (int i = 0; i < k; ++i) {
            element_to_stored(seg->segid, src + static_cast<size_t>(done + i) * seg->elmtsize, buf + i * stored,
                              seg->elmtsize);
        }
        if (mfil_write(buf, static_cast<size_t>(k) * stored, 1, stream) != 1) {
            estack_push(2, kSrc, __LINE__, 0, kMsgWrite, nullptr);
            return 0;
        }
        done += k;
    }
    return 1;
}

oseg* oseg_read(MTXID mtx, mfil* stream) {
    VRK_NONNIL_AT(kSrc, stream);
    unsigned char header[OSEG_HEADER_SIZE];
    if (mfil_read(header, OSEG_HEADER_SIZE, 1, stream) != 1) {
        estack_push(2, kSrc, __LINE__, 0, kMsgRead, nullptr);
        return nullptr;
    }
    // The words are taken as signed 32-bit values, so a huge stored number turns negative and
    // fails the range checks; holding them in 64 bits keeps count * stored from overflowing.
    const int64_t segid = static_cast<int32_t>(oseg_get_be32(header + 4));
    const int64_t stored = static_cast<int32_t>(oseg_get_be32(header + 8));
    const int64_t count = static_cast<int32_t>(oseg_get_be32(header + 16));
    if (oseg_get_be32(header + 24) != OSEG_SIGNATURE) {
        // A stored segment without its signature: the library file has changed under us. One bad
        // image (a file or a database row) must not end the engine, so this is a failure, not an exit.
        estack_push(0, kSrc, __LINE__, 0, kMsgSignature, nullptr);
        return nullptr;
    }
    // Everything in the header is input: check it before anything is allocated.
    bool ok = segid >= OSID_MIN && segid <= OSID_MAX && count >= 0 && count <= OSEG_MAX_STORED_COUNT;
    if (ok) {
        if (segid == OSID_NAMES) {
            ok = stored >= 1 && stored <= 65536;
        } else {
            // Requiring the exact size of the kind also bounds the copy into the 64-byte tmp
            // further down, as the largest fixed size is 36.
            ok = stored == oseg_stored_elmtsize(static_cast<int>(segid));
        }
    }
    if (!ok) {
        estack_push(2, kSrc, __LINE__, 0, kMsgFormat, nullptr);
        return nullptr;
    }
    const int memsize = segid == OSID_NAMES ? static_cast<int>(stored) : oseg_memory_elmtsize(static_cast<int>(segid));
    const int64_t stored_bytes = count * stored;
    if (stored_bytes > 0) {
        const int64_t left = stream_remaining(stream);
        // A header that promises more than the stream holds is refused before memory is taken for
        // it. When the length is unknown, the read below finds the shortage instead.
        if (left >= 0 && left < stored_bytes) {
            estack_push(2, kSrc, __LINE__, 0, kMsgRead, nullptr);
            return nullptr;
        }
    }
    auto* seg = static_cast<oseg*>(mtx_alloc(mtx, sizeof(oseg)));
    if (seg == nullptr) return nullptr;
    seg->mtx = mtx;
    seg->segid = static_cast<int32_t>(segid);
    seg->elmtsize = memsize;
    // Capacity is exactly the count, without spare room, so the first append grows the block.
    seg->capacity = static_cast<int32_t>(count);
    seg->numused = static_cast<int32_t>(count);
    // data stays null until the elements are ready, so the error paths can call oseg_destroy and
    // must free raw themselves.
    seg->data = nullptr;
    seg->signature = OSEG_SIGNATURE;
    if (stored_bytes == 0) return seg;

    auto* raw = static_cast<unsigned char*>(mtx_alloc(mtx, static_cast<size_t>(stored_bytes)));
    if (raw == nullptr) {
        mtx_free(mtx, seg);
        return nullptr;
    }
    if (mfil_read(raw, static_cast<size_t>(stored_bytes), 1, stream) != 1) {
        mtx_free(mtx, raw);
        oseg_destroy(seg);
        estack_push(2, kSrc, __LINE__, 0, kMsgRead, nullptr);
        return nullptr;
    }
    if (segid == OSID_NAMES) {
        // The names block needs no conversion, so the buffer just read becomes the segment's data.
        seg->data = raw;
        return seg;
    }
    void* data = raw;
    // The memory form needs its own block when the sizes differ: links read as 36 bytes spread out
    // to 48, and converting in place would overwrite stored elements not yet read.
    if (memsize != stored) {
        data = mtx_alloc(mtx, static_cast<size_t>(count) * static_cast<size_t>(memsize));
        if (data == nullptr) {
            mtx_free(mtx, raw);
            oseg_destroy(seg);
            return nullptr;
        }
    }
    // Converting in place is safe when both forms have the same size: each word is read before it is
    // written.
    for (int64_t i = 0; i < count; ++i) {
        unsigned char tmp[64];
        // The copy separates source and destination, which are the same bytes when data is raw.
        std::memcpy(tmp, raw + i * stored, static_cast<size_t>(stored));
        element_from_stored(static_cast<int>(segid), tmp, static_cast<unsigned char*>(data) + i * memsize, memsize,
                            static_cast<int>(stored));
    }
    if (data != raw) mtx_free(mtx, raw);
    seg->data = data;
    return seg;
}

// Reverses byte order in place without recording that it did, so calls must be paired: 0x01020304
// becomes 0x04030201, and a second call brings it back. Segments from oseg_read are already in
// memory order, and oseg_write expects that order, so neither needs this call.
int oseg_ntoh(oseg* seg) {
    check(seg);
    const int segid = seg->segid;
    if (segid < OSID_MIN || segid > OSID_MAX) VRK_ASSERT_TEXT_AT(kSrc, false, "FALSE");
    if (segid == OSID_NAMES || seg->numused <= 0) return 1;
    auto* base = static_cast<unsigned char*>(seg->data);
    for (int i = 0; i < seg->numused; ++i) {
        unsigned char* e = base + static_cast<size_t>(i) * seg->elmtsize;
        if (segid == OSID_DVAL && seg->elmtsize == static_cast<int>(sizeof(dval))) {
            swap_fields(e, kDvalFields, std::size(kDvalFields));
        } else if (segid == OSID_LINK && seg->elmtsize == static_cast<int>(sizeof(oseg_link))) {
            swap_fields(e, kLinkFields, std::size(kLinkFields));
        } else {
            for (int w = 0; w + 4 <= seg->elmtsize; w += 4) store32(e + w, oseg_bswap32(load32(e + w)));
        }
    }
    return 1;
}

// Reversing bytes is its own inverse, so both directions share one routine.
int oseg_hton(oseg* seg) { return oseg_ntoh(seg); }
