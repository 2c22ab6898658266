#include "runtime/mtx.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(MTX_ASAN)
#include <unordered_set>  // the sanitizer build's registry of chunks
#endif

#include "host/hostmem.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

const char kSrc[] = "src/util/mtx";

const uint32_t kFirstBlockSlots = 4;
// Size classes of carved blocks a context takes back when they are freed: blocks of up to
// MTX_SPARE_LARGEST bytes (128 bytes of their chunk).
constexpr size_t kSpareClasses = mtx_carve_need(MTX_SPARE_LARGEST) / 16;
const uint32_t kKeptBlockSlots = 41;  // larger block arrays are given back when a context is released
const int32_t kFirstRecords = 32;
const int kDestroysPerCompaction = 5000;

// A context's block table holds its blocks of their own from the front ([0, count), room up to
// capacity) and the chunks it cuts or cut from (but the first, held in the record) at the back
// (see "Carved blocks" below). What blocks and carving use comes first.
struct mtx_record {
    void** blocks;
    // Carving (mtx_carve): the chunk small blocks are cut from (the current one), its free room,
    // and its share of its blocks' header words.
    mtx_carve_chunk* chunk;
    char* carve_at;
    char* carve_end;
    uint64_t stamp;
    void* chunk0;       // chunk entry 0 (the others are in the table)
    // Freed blocks of the current chunk by their size class (mtx_carve_need / 16 - 1), each holding
    // the next one of its class; `spares` counts them (see "Spare blocks" below).
    void* spare[kSpareClasses];
    uint32_t spares;
    uint32_t capacity;  // entries for blocks of their own: the table's slots less its chunk entries
    uint32_t count;
    uint32_t chunks;      // chunk entries (free ones included)
    uint16_t next_chunk;  // size of the next chunk
    bool live;
    uint32_t holes;   // the first free chunk entry (kNoHole: none)
    uint32_t carved;  // blocks owned through chunks other than the current one
    MTXID parent;
    MTXID first_child;
    MTXID next_sibling;
    MTXID next_free;  // free: the record freed before it
    const char* file;
    int line;
};

// Chunk entries in the table: all but the first.
inline uint32_t table_chunks(const mtx_record& r) { return r.chunks > 1 ? r.chunks - 1 : 0; }
inline uint32_t table_slots(const mtx_record& r) { return r.capacity + table_chunks(r); }

// Memory the contexts free stays with the process, for the blocks made next (host_heap_keep_freed),
// until the heap is trimmed: once per 5,001 destroys, and by mtx_give_back.
void trim_heap() { host_heap_trim(); }

// Carved blocks. Many small blocks made together (the strings of a value read from its text form)
// are cut from chunks instead of being allocated one by one; each stays a block of its context like
// any other, and can be freed, resized (it then moves to a block of its own) or moved to another
// context. Who owns what:
// - A context records each chunk it cuts from once: the first in its record (a context cutting
//   from one chunk writes nothing to its table), the others in entries at the back of its block
//   table (the k-th at blocks[slots - k]). k is part of the header word of every block cut from
//   the chunk, so that a block handed in is told to be one the context owns through its chunk
//   without a search: its header says so, and the context's entry k is the chunk the header
//   leads to. A chunk's entry never moves while it is recorded; one given up is free, and is
//   taken again for the next chunk.
// - The context owns the blocks cut from a chunk it records whose header says "through"; the
//   chunk counts them (`owned`). They have no entry of their own.
// - A block moved out of the context that cut it is recorded on its own in the target (an entry
//   with its low bit set), its header says "own" from then on (moved back too), and it counts in
//   its chunk's `refs`, which holds one more while the context that cut it records the chunk.
// - The context gives a chunk's entry up when it no longer cuts from it and owns none of its
//   blocks, and at its clear (its blocks die with it). A chunk goes back to the heap (or to the
//   kept chunks) when `refs` falls to 0: recorded by none, and none of its blocks recorded on
//   their own. Blocks recorded elsewhere thus outlive the context that cut them, and a clear
//   reads no carved block (nor a chunk none of whose blocks was moved out: see its entry).
// - The context's blocks are its entries of blocks of their own, `carved` (owned through chunks
//   other than the current one) and the current chunk's `owned`.
// - What needs an entry the table cannot grow to (a new chunk, a block moved in, a carved block
//   resized to one of its own) fails before anything changes: the block stays as it was.
// Under AddressSanitizer the free room of a chunk, the headers and freed blocks are poisoned, so
// that a write past a carved block is caught as one past a block of its own would be.
using carve_chunk = mtx_carve_chunk;
static_assert(sizeof(carve_chunk) == 8, "carved blocks stay 16-byte aligned");
// An entry for a block of its own is the block's address, with its low bit set for a carved one
// and, for one of the heap's, the class of the block cache that would keep it in bits 56-62
// (addresses of the process lie below them): the clear then keeps the block without a look at it.
constexpr uintptr_t kCarvedMark = 1;
constexpr unsigned kClassShift = 56;
constexpr uintptr_t kAddressBits = ((uintptr_t{1} << kClassShift) - 1) & ~kCarvedMark;
inline bool is_carved(const void* entry) { return (reinterpret_cast<uintptr_t>(entry) & kCarvedMark) != 0; }
inline void* entry_block(void* entry) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(entry) & kAddressBits);
}
inline size_t entry_class(void* entry) { return reinterpret_cast<uintptr_t>(entry) >> kClassShift; }
constexpr uint32_t kNoHole = UINT32_MAX;
// Uses of chunks are numbered in 15 bits (a block's header and a chunk's entry carry the use).
constexpr uint64_t kUses = 0x7fff;
constexpr uint64_t kStateMask = uint64_t{3} << MTX_CARVE_STATE_SHIFT;
static_assert(MTX_CARVE_LARGEST < (1u << (MTX_CARVE_STATE_SHIFT - MTX_CARVE_SIZE_SHIFT)), "a size fits its bits");
static_assert(sizeof(void*) == 8, "block-table entries keep more than an address");

typedef uint64_t head_word_t __attribute__((may_alias));

// The word before a block, read and written without the sanitizer's checks: it is read before any
// block handed in (before one of its own lie the heap's own words) to tell one owned through its
// chunk, and it is poisoned in a carved one.
[[gnu::no_sanitize_address]] inline uint64_t head_word(const void* block) {
    return *(reinterpret_cast<const head_word_t*>(block) - 1);
}
[[gnu::no_sanitize_address]] inline void set_head_word(void* block, uint64_t word) {
    *(reinterpret_cast<head_word_t*>(block) - 1) = word;
}
inline size_t head_back(uint64_t w) { return (size_t)(w & ((1u << MTX_CARVE_SIZE_SHIFT) - 1)); }
inline size_t head_size(uint64_t w) {
    return (size_t)(w >> MTX_CARVE_SIZE_SHIFT & ((1u << (MTX_CARVE_STATE_SHIFT - MTX_CARVE_SIZE_SHIFT)) - 1));
}
inline uint64_t head_state(uint64_t w) { return w >> MTX_CARVE_STATE_SHIFT & 3; }
inline uint64_t head_index(uint64_t w) { return w >> MTX_CARVE_INDEX_SHIFT; }
inline uint64_t head_use(uint64_t w) { return w >> MTX_CARVE_USE_SHIFT & kUses; }
inline uint64_t with_state(uint64_t w, uint64_t state) { return (w & ~kStateMask) | state << MTX_CARVE_STATE_SHIFT; }
inline carve_chunk* chunk_of(void* block, uint64_t w) {
    return reinterpret_cast<carve_chunk*>(static_cast<char*>(block) - head_back(w));
}

const testhooks::mtx_heap kProcessHeap = {std::malloc, std::realloc, std::free, trim_heap};
testhooks::mtx_heap g_heap = kProcessHeap;

mtx_record* g_records = nullptr;
int32_t g_capacity = 0;
int32_t g_high_water = 0;
MTXID g_free_head = MTXID_BAD;
MTX_OOM_HANDLER g_oom_handler = nullptr;
int g_first_try = 0;
int g_fail_fast = 0;
int g_destroy_count = 0;

size_t at_least_one(size_t size) { return size == 0 ? 1 : size; }

// The final out-of-memory report: on stderr, then message 101 printed from the error stack.
void report_oom() {
    std::fputs("Out of memory\n", stderr);
    std::fflush(stderr);
    estack_push(1, kSrc, __LINE__, 0, 101, nullptr);
    estack_print(0);
}

// Asks the handler whether to repeat a request the heap has just refused.
template <class Request>
void* retry(Request request) {
    g_first_try = 1;
    while (g_oom_handler != nullptr && g_fail_fast == 0) {
        if (g_oom_handler() == 0) break;
        g_first_try = 0;
        if (void* p = request()) return p;
    }
    report_oom();
    return nullptr;
}

// Small freed blocks of the process heap, kept by size class for the next requests of their size:
// a context of many small values (the strings of a value read from text, say) is then made again
// without a trip through the C library's allocator for each block. A block's class is its usable
// size plus 8, in units of 16 (the C library's own chunk classes); a request takes a block of the
// class that serves its size. Bounded in bytes; off under AddressSanitizer, which must see every free.
#if defined(__SANITIZE_ADDRESS__)
#define MTX_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MTX_BLOCK_CACHE 0
#endif
#endif
#if !defined(MTX_BLOCK_CACHE) && defined(__GLIBC__)
#define MTX_BLOCK_CACHE 1
#endif
#if !defined(MTX_BLOCK_CACHE)
#define MTX_BLOCK_CACHE 0
#endif

constexpr size_t kCacheClasses = 65;  // up to 1,032 usable bytes
constexpr size_t kCacheLimit = size_t{16} << 20;

struct cache_bin {
    void** items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};
cache_bin g_cache[kCacheClasses];
size_t g_cache_bytes = 0;

// Whether freed blocks are kept: by default when built for it, and only while the blocks come from
// the process heap (tests install heaps of their own).
bool g_cache_wanted = MTX_BLOCK_CACHE != 0;
bool g_cache_on = MTX_BLOCK_CACHE != 0;

inline bool cache_applies() { return g_cache_on; }

// Starts fetching what the next take from the bin will touch: the block (for writing) and the
// bin's entries further down. Kept blocks and chunks are taken while a value is made, long after
// the clear that kept them, when both have left the cache.
inline void fetch_next(const cache_bin& b) {
    if (b.count == 0) return;
    __builtin_prefetch(b.items[b.count - 1], 1);
    if (b.count > 8) __builtin_prefetch(&b.items[b.count - 9]);
}

// The class that serves a request of size bytes (0 as 1): the C library makes a block of it (that
// many 16 bytes less 8 usable, or more) for the request, and a block of it serves the request.
inline size_t cache_class(size_t size) {
    const size_t k = (size + 8 + 15) / 16;
    return k < 2 ? 2 : k;
}

// The entry of a block of its own made of the heap for a request of size bytes. (Under
// AddressSanitizer a block has just the bytes asked for: its class is left to be looked up.)
inline void* class_entry(void* block, size_t size) {
#if defined(MTX_ASAN)
    (void)size;
    return block;
#else
    const size_t k = cache_class(size);  // (0 is of the class of 1)
    return k < kCacheClasses ? reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(block) | uintptr_t{k} << kClassShift)
                             : block;
#endif
}

inline void* cache_take(size_t size) {
    const size_t k = cache_class(size);
    if (k >= kCacheClasses || g_cache[k].count == 0) return nullptr;
    g_cache_bytes -= 16 * k;
    cache_bin& b = g_cache[k];
    void* block = b.items[--b.count];
    fetch_next(b);
    return block;
}

// Makes room for more blocks in a full bin; false when it cannot grow.
[[gnu::noinline]] bool cache_grow(cache_bin& b) {
    uint32_t grown = b.capacity ? b.capacity * 2 : 64;
    void* p = std::realloc(b.items, size_t{grown} * sizeof(void*));
    if (p == nullptr) return false;
    b.items = static_cast<void**>(p);
    b.capacity = grown;
    return true;
}

// Keeps a freed block of the process heap of class k (0: not known); false when it is not kept
// (the caller frees it).
inline bool cache_keep(void* block, size_t k) {
#if defined(__GLIBC__)
    if (k == 0) k = (malloc_usable_size(block) + 8) / 16;
    if (k >= kCacheClasses || g_cache_bytes + 16 * k > kCacheLimit) return false;
    cache_bin& b = g_cache[k];
    if (b.count == b.capacity && !cache_grow(b)) return false;
    b.items[b.count++] = block;
    g_cache_bytes += 16 * k;
    return true;
#else
    (void)block;
    (void)k;
    return false;
#endif
}

void flush_chunks();

// Gives the blocks a bin keeps back to the process heap, and the bin's array with them.
void release_bin(cache_bin& b) {
    for (uint32_t i = 0; i < b.count; ++i) kProcessHeap.release(b.items[i]);
    std::free(b.items);
    b = cache_bin{};
}

// Gives every kept block (and chunk) back to the process heap.
void cache_flush() {
    flush_chunks();
    for (cache_bin& b : g_cache) release_bin(b);
    g_cache_bytes = 0;
}

// Releases a block of the heap's, of class k when known (else 0).
inline void release_block(void* block, size_t k = 0) {
    if (cache_applies() && cache_keep(block, k)) return;
    g_heap.release(block);
}

void* heap_alloc(size_t size) {
    size = at_least_one(size);
    if (cache_applies()) {
        if (void* p = cache_take(size)) return p;
    }
    if (void* p = g_heap.alloc(size)) return p;
    return retry([size] { return g_heap.alloc(size); });
}

void* heap_resize(void* block, size_t size) {
    size = at_least_one(size);
    if (void* p = g_heap.resize(block, size)) return p;
    return retry([block, size] { return g_heap.resize(block, size); });
}

bool is_live(MTXID id) { return id >= 0 && id < g_high_water && g_records[id].live; }

mtx_record& live_record(MTXID id) {
    VRK_ASSERT_AT(kSrc, is_live(id));
    return g_records[id];
}

// Gives the context's block table `want` slots (more than it has), its chunk entries moved to
// the new end; false (reported) when it cannot grow.
bool grow_table(MTXID id, uint32_t want) {
    const mtx_record& r = g_records[id];
    void* p = table_slots(r) == 0 ? heap_alloc(size_t{want} * sizeof(void*))
                                  : heap_resize(r.blocks, size_t{want} * sizeof(void*));
    if (p == nullptr) return false;
    mtx_record& g = g_records[id];
    auto** t = static_cast<void**>(p);
    const uint32_t chunks = table_chunks(g);
    if (chunks != 0) std::memmove(t + want - chunks, t + g.capacity, size_t{chunks} * sizeof(void*));
    g.blocks = t;
    g.capacity = want - chunks;
    return true;
}

// Makes room for one more block; false (reported) when the block array cannot grow.
bool make_room(MTXID id) {
    const mtx_record& r = g_records[id];
    if (r.count < r.capacity) return true;
    const uint32_t slots = table_slots(r);
    if (slots == 0) return grow_table(id, kFirstBlockSlots);
    return grow_table(id, slots + (slots > 1 ? slots / 2 : 1));
}

// Slot of a block recorded in the context, searched from the newest; stops the process when the
// block is not there.
uint32_t find_slot(MTXID id, const void* block) {
    const mtx_record& r = g_records[id];
    for (uint32_t i = r.count; i > 0; --i)
        if (entry_block(r.blocks[i - 1]) == block) return i - 1;
    VRK_ASSERT_FAIL_AT(kSrc);
}

// Removes the slot; the blocks after it move down one, so that the table stays in the order the
// blocks were recorded and the newest stay at its end, where find_slot begins. (Moving the last
// block into the hole would put the newest among the oldest: a context holding many blocks, a call
// that has run a long loop, would then search all of them for each short-lived block it frees.)
void drop_slot(MTXID id, uint32_t slot) {
    mtx_record& r = g_records[id];
    --r.count;
    if (slot < r.count) std::memmove(r.blocks + slot, r.blocks + slot + 1, size_t{r.count - slot} * sizeof(void*));
}

void record_block(MTXID id, void* block) {
    mtx_record& r = g_records[id];
    r.blocks[r.count++] = block;
}

// --- carved blocks ---
constexpr size_t kCarveLargest = MTX_CARVE_LARGEST;
// Chunk sizes double from the first up to the largest: one block kept alive (moved to a context of
// its own, say) keeps no more than that alive with it.
constexpr uint32_t kFirstChunk = 256;
constexpr uint32_t kLargestChunk = 4096;
constexpr size_t kFirstCarvingChunk = 512;  // the first chunk mtx_carve cuts in a context
static_assert(kLargestChunk <= UINT16_MAX && kLargestChunk <= (1u << MTX_CARVE_SIZE_SHIFT),
              "a chunk's size and offsets fit its header and its blocks'");

// Freed chunks of each size (256 to 4,096 bytes), kept for the chunks made next while the block
// cache is on: a value read again and again then carves its strings without a trip through the C
// library's allocator per chunk. Bounded in bytes. They are held in arrays rather than linked
// through their memory, so that taking one reads nothing of it (its memory is cold by then).
constexpr int kChunkClasses = 5;
constexpr size_t kChunksKeptBytes = size_t{8} << 20;
cache_bin g_free_chunks[kChunkClasses];
size_t g_free_chunk_bytes = 0;

#if defined(MTX_ASAN)
// The chunks in use, by address. The entries that record a chunk carry tags in their bits, which
// LeakSanitizer does not take for pointers: it would report the chunks of a context alive at exit.
std::unordered_set<const void*>& asan_chunks() {
    static auto* chunks = new std::unordered_set<const void*>;
    return *chunks;
}
inline void chunk_in_use(const void* c, bool in_use) {
    if (in_use) asan_chunks().insert(c);
    else asan_chunks().erase(c);
}
#else
inline void chunk_in_use(const void*, bool) {}
#endif

inline int chunk_class(size_t size) {
    return size <= kFirstChunk ? 0 : std::bit_width((size - 1) / kFirstChunk);
}

// The chunk of class k goes, back to the kept chunks or the heap. (Inlined into the clear, which
// has the class at hand in the chunk's entry.)
inline void let_chunk_go_k(carve_chunk* c, int k) {
    const size_t size = size_t{kFirstChunk} << k;
    chunk_in_use(c, false);
    MTX_UNPOISON(c, size);
    if (cache_applies() && k < kChunkClasses && g_free_chunk_bytes + size <= kChunksKeptBytes) {
        cache_bin& b = g_free_chunks[k];
        if (b.count != b.capacity || cache_grow(b)) {
            g_free_chunk_bytes += size;
            b.items[b.count++] = c;
            return;
        }
    }
    release_block(c);
}

// Counts a reference off the chunk; it goes with its last (back to the kept chunks or the heap).
void unref_chunk(carve_chunk* c) {
    if (--c->refs == 0) let_chunk_go_k(c, chunk_class(c->size));
}

// A kept chunk of class k, or none.
inline carve_chunk* take_chunk_k(int k) {
    if (!cache_applies() || k >= kChunkClasses || g_free_chunks[k].count == 0) return nullptr;
    cache_bin& b = g_free_chunks[k];
    auto* c = static_cast<carve_chunk*>(b.items[--b.count]);
    g_free_chunk_bytes -= size_t{kFirstChunk} << k;
    fetch_next(b);
    return c;
}

// A kept chunk of the size, or none.
inline carve_chunk* take_chunk(size_t size) { return take_chunk_k(chunk_class(size)); }

void flush_chunks() {
    for (cache_bin& b : g_free_chunks) release_bin(b);
    g_free_chunk_bytes = 0;
}

// A chunk entry: the chunk's address with its size's class in bits 1-3 (chunks are 16-byte
// aligned), the use it is in in bits 48-62 (addresses of the process lie below them) and bit 63
// set once a block of it was moved out (recorded on its own elsewhere); or a free entry (its low
// bit set: the next free one in the bits above). A chunk whose entry has bit 63 clear has no
// blocks but its context's, and its entry tells its size: the clear lets it go without a look.
inline void** chunk_entry(mtx_record& r, uint64_t k) { return k == 0 ? &r.chunk0 : r.blocks + (table_slots(r) - k); }
inline void* chunk_at(const mtx_record& r, uint64_t k) { return k == 0 ? r.chunk0 : r.blocks[table_slots(r) - k]; }
inline bool is_hole(const void* entry) { return (reinterpret_cast<uintptr_t>(entry) & 1) != 0; }
constexpr unsigned kUseShift = 48;
constexpr uintptr_t kMovedOut = uintptr_t{1} << 63;
constexpr uintptr_t kEntryClass = 0xe;
constexpr uintptr_t kChunkAddress = ((uintptr_t{1} << kUseShift) - 1) & ~uintptr_t{15};
inline uintptr_t use_entry(const void* chunk, uint64_t use) { return reinterpret_cast<uintptr_t>(chunk) | use << kUseShift; }
inline carve_chunk* entry_chunk(const void* entry) {
    return reinterpret_cast<carve_chunk*>(reinterpret_cast<uintptr_t>(entry) & kChunkAddress);
}
inline int entry_chunk_class(const void* entry) { return (int)((reinterpret_cast<uintptr_t>(entry) & kEntryClass) >> 1); }
// Entries a context has for chunks at most (4 GB of 256-byte chunks): past them it makes blocks
// of their own.
constexpr uint32_t kMostChunks = uint32_t{1} << (64 - MTX_CARVE_INDEX_SHIFT);
// Uses of chunks so far: a block's header tells the use it was cut in, so that a word left in a
// chunk's memory from an earlier use is not taken for a block of the present one.
uint32_t g_chunk_uses = 0;

// Enters chunk c, of class k, at entry e (index `index`) for a new use of its memory; the stamp of
// the blocks cut from it.
inline uint64_t enter_chunk(void** e, const carve_chunk* c, int k, uint64_t index) {
    const uint64_t use = ++g_chunk_uses & kUses;
    *e = reinterpret_cast<void*>(use_entry(c, use) | uintptr_t(k) << 1);
    return index << MTX_CARVE_INDEX_SHIFT | use << MTX_CARVE_USE_SHIFT | MTX_CARVE_THROUGH << MTX_CARVE_STATE_SHIFT;
}

// The chunk through which the context owns the block whose header word is w, or null when the
// context does not own the block so (a block of its own, one recorded on its own, or none of the
// context's). The chunk is one of the context's, and the block lies within it.
inline carve_chunk* owning_chunk(const mtx_record& r, const void* block, uint64_t w) {
    if (head_state(w) != MTX_CARVE_THROUGH || head_index(w) >= r.chunks) return nullptr;
    const char* at = static_cast<const char*>(block) - head_back(w);
    const uintptr_t e = reinterpret_cast<uintptr_t>(chunk_at(r, head_index(w)));
    if ((e & ~(kMovedOut | kEntryClass)) != use_entry(at, head_use(w))) return nullptr;
    auto* c = reinterpret_cast<carve_chunk*>(const_cast<char*>(at));
    return head_back(w) < c->size ? c : nullptr;
}

// Room for one more chunk entry in the context's table; false (reported) when it cannot grow.
inline bool chunk_room(MTXID id) {
    const mtx_record& r = g_records[id];
    return r.holes != kNoHole || r.chunks == 0 || r.count < r.capacity || make_room(id);
}

// Records c in the context (which has room for it); its blocks' stamp.
uint64_t list_chunk(mtx_record& r, carve_chunk* c, size_t size) {
    uint32_t k;
    if (r.holes != kNoHole) {
        k = r.holes;
        r.holes = (uint32_t)(reinterpret_cast<uintptr_t>(*chunk_entry(r, k)) >> 1);
    } else {
        k = r.chunks++;
        if (k != 0) --r.capacity;
    }
    return enter_chunk(chunk_entry(r, k), c, chunk_class(size), k);
}

// The context gives up its chunk entry k (the chunk goes if nothing else holds it).
void unlist_chunk(mtx_record& r, uint64_t k) {
    void** e = chunk_entry(r, k);
    carve_chunk* c = entry_chunk(*e);
    *e = reinterpret_cast<void*>(uintptr_t{r.holes} << 1 | 1);
    r.holes = (uint32_t)k;
    unref_chunk(c);
}

// Counts a block the context owned through c off it: the chunk's entry goes with its last block
// unless the context still cuts from it.
inline void count_off(mtx_record& r, carve_chunk* c, uint64_t w) {
    --c->owned;
    if (c == r.chunk) return;
    --r.carved;
    if (c->owned == 0) unlist_chunk(r, head_index(w));
}

// Marks a carved block (header word w) freed, and poisons it.
inline void mark_freed(void* block, uint64_t w) {
    MTX_POISON(block, head_size(w));
    set_head_word(block, with_state(w, MTX_CARVE_FREED));
}

// Spare blocks. A small carved block freed from the chunk its context cuts from is kept by the
// context for the next carving of its size class, so that the temporaries of a function (the
// strings it makes and drops) are made and freed at the cost of a free list: the block goes on its
// class's list, linked through its first word, and its header says "spare". The chunk still counts
// it among its blocks (`owned`) while it is spare. When the context stops cutting from the chunk,
// its spares are counted off the chunk at once (the lists are dropped, none of their blocks read),
// so that a chunk still goes back with its last block, and a context holds no more than one chunk
// of spares; a clear drops them with the chunks.
constexpr uint64_t kCarveSpare = 3;
constexpr uint64_t kSizeBits = ((uint64_t{1} << (MTX_CARVE_STATE_SHIFT - MTX_CARVE_SIZE_SHIFT)) - 1) << MTX_CARVE_SIZE_SHIFT;
inline size_t spare_class(size_t size) { return mtx_carve_need(size) / 16 - 1; }

// The link word of a spare block (poisoned with the rest of it).
[[gnu::no_sanitize_address]] inline void* spare_next(const void* block) { return *static_cast<void* const*>(block); }
[[gnu::no_sanitize_address]] inline void set_spare_next(void* block, void* next) { *static_cast<void**>(block) = next; }

// A spare block of class k made a block of `size` bytes owned through the current chunk again.
inline void* take_spare(mtx_record& r, size_t k, size_t size) {
    void* block = r.spare[k];
    r.spare[k] = spare_next(block);
    --r.spares;
    const uint64_t w = head_word(block);
    set_head_word(block, (with_state(w, MTX_CARVE_THROUGH) & ~kSizeBits) | (uint64_t)size << MTX_CARVE_SIZE_SHIFT);
    MTX_UNPOISON(block, size);
    return block;
}

// The context's spares are counted off its current chunk (which it stops cutting from, or clears).
inline void drop_spares(mtx_record& r) {
    if (r.spares == 0) return;
    r.chunk->owned = (uint16_t)(r.chunk->owned - r.spares);
    r.spares = 0;
    for (void*& head : r.spare) head = nullptr;
}

// Frees a block the context owns through its chunk c.
void free_through(mtx_record& r, void* block, uint64_t w, carve_chunk* c) {
    const size_t k = spare_class(head_size(w));
    if (c == r.chunk && k < kSpareClasses && cache_applies()) {
        set_spare_next(block, r.spare[k]);
        MTX_POISON(block, head_size(w));
        set_head_word(block, with_state(w, kCarveSpare));
        r.spare[k] = block;
        ++r.spares;
        return;
    }
    mark_freed(block, w);
    count_off(r, c, w);
}

// Releases what an entry for a block of its own stands for.
void release_entry(void* entry) {
    if (!is_carved(entry)) {
        release_block(entry_block(entry), entry_class(entry));
        return;
    }
    void* block = entry_block(entry);
    const uint64_t w = head_word(block);
    mark_freed(block, w);
    unref_chunk(chunk_of(block, w));
}

// The context stops cutting from its chunk (the caller sets the cutting fields anew): the chunk
// keeps where cutting stopped, and its entry goes when the context owns none of its blocks.
void drop_chunk(mtx_record& r) {
    drop_spares(r);
    carve_chunk* c = r.chunk;
#if defined(MTX_ASAN)
    c->top = (uint16_t)(r.carve_at - reinterpret_cast<char*>(c));
#endif
    if (c->owned == 0) unlist_chunk(r, head_index(r.stamp));
    else r.carved += c->owned;
}

// A chunk of size bytes, starting its use.
inline void ready_chunk(carve_chunk* c, size_t size) {
    chunk_in_use(c, true);
    c->owned = 0;
    c->refs = 1;
    c->size = (uint16_t)size;
    MTX_POISON(c + 1, size - sizeof(carve_chunk));
}

// The context cuts from c (of size bytes) from now on.
inline void cut_from(mtx_record& r, carve_chunk* c, size_t size) {
    r.chunk = c;
    r.carve_at = reinterpret_cast<char*>(c + 1);
    r.carve_end = reinterpret_cast<char*>(c) + size;
    r.next_chunk = size < kLargestChunk ? (uint16_t)(size * 2) : (uint16_t)kLargestChunk;
}

// The context cuts from c, of size bytes, from now on (its table has room for the chunk's entry);
// the stamp of its blocks.
inline uint64_t start_chunk(mtx_record& r, carve_chunk* c, size_t size) {
    ready_chunk(c, size);
    if (r.chunk != nullptr) drop_chunk(r);
    r.stamp = list_chunk(r, c, size);
    cut_from(r, c, size);
    return r.stamp;
}

// The context, which records no chunk, cuts from c, of class k, from now on: the chunk takes entry
// 0 (in the record), as list_chunk would give it. The stamp of its blocks.
inline uint64_t start_first_chunk(mtx_record& r, carve_chunk* c, int k) {
    const size_t size = size_t{kFirstChunk} << k;
    ready_chunk(c, size);
    r.chunks = 1;
    r.stamp = enter_chunk(&r.chunk0, c, k, 0);
    cut_from(r, c, size);
    return r.stamp;
}

// Gives the context a new chunk with room for need bytes; null (reported) when memory fails.
carve_chunk* new_chunk(MTXID id, size_t need) {
    if (!chunk_room(id)) return nullptr;
    size_t size = g_records[id].next_chunk ? g_records[id].next_chunk : kFirstChunk;
    while (size - sizeof(carve_chunk) < need) size *= 2;
    void* p = take_chunk(size);
    if (p == nullptr) p = heap_alloc(size);
    if (p == nullptr) return nullptr;
    auto* c = static_cast<carve_chunk*>(p);
    start_chunk(g_records[id], c, size);
    return c;
}

void unlink_from_parent(MTXID child) {
    mtx_record& c = g_records[child];
    if (c.parent == MTXID_BAD) return;
    mtx_record& p = g_records[c.parent];
    MTXID* link = &p.first_child;
    while (*link != MTXID_BAD && *link != child) link = &g_records[*link].next_sibling;
    if (*link != child) VRK_ASSERT_FAIL_AT(kSrc);
    *link = c.next_sibling;
    c.parent = MTXID_BAD;
    c.next_sibling = MTXID_BAD;
}

// The context's clear gives up its entry for c: the blocks it owns through c are released with it.
void release_chunk(carve_chunk* c) {
#if defined(MTX_ASAN)
    // Blocks of it live on elsewhere: those the context owned are poisoned one by one (else the
    // whole chunk goes now).
    if (c->refs > 1) {
        char* at = reinterpret_cast<char*>(c + 1);
        char* const top = reinterpret_cast<char*>(c) + c->top;
        while (at < top) {
            char* block = at + sizeof(uint64_t);
            const uint64_t w = head_word(block);
            if (head_state(w) == MTX_CARVE_THROUGH) mark_freed(block, w);
            at += mtx_carve_need(head_size(w));
        }
    }
#endif
    unref_chunk(c);
}

// The context records no chunk and cuts from none.
inline void forget_chunks(mtx_record& r) {
    r.spares = 0;
    for (void*& head : r.spare) head = nullptr;
    r.chunks = 0;
    r.holes = kNoHole;
    r.carved = 0;
    r.chunk = nullptr;
    r.carve_at = r.carve_end = nullptr;
    r.next_chunk = 0;
}

// (Inlined into the clear, its hot caller.)
[[gnu::always_inline]] inline void free_blocks(MTXID id) {
    mtx_record& r = g_records[id];
#if defined(MTX_ASAN)
    if (r.chunk) r.chunk->top = (uint16_t)(r.carve_at - reinterpret_cast<char*>(r.chunk));
#endif
    for (void** e = r.blocks, **end = r.blocks + r.count; e != end; ++e) release_entry(*e);
    // A chunk the context records is held by its entry until here, whatever was released above.
    for (uint32_t k = 0; k < r.chunks; ++k) {
        void* e = chunk_at(r, k);
        if (is_hole(e)) continue;
        if (reinterpret_cast<uintptr_t>(e) & kMovedOut) release_chunk(entry_chunk(e));
        else let_chunk_go_k(entry_chunk(e), entry_chunk_class(e));
    }
    r.count = 0;
    r.capacity = table_slots(r);
    forget_chunks(r);
    if (r.capacity > kKeptBlockSlots) {
        g_heap.release(r.blocks);
        r.blocks = nullptr;
        r.capacity = 0;
    }
}

// Puts a live record at the head of the free list (the next one opened). Its links in the tree of
// contexts are left as they are (release still follows them); mtx_open sets them anew.
void retire(MTXID id) {
    mtx_record& r = g_records[id];
    r.live = false;
    r.next_free = g_free_head;
    g_free_head = id;
}

// Frees the blocks of the context and of its descendants, and retires the descendants (and the
// context when it is destroyed): the context first, then depth first each child (from the first
// along its siblings) followed by its own descendants.
void release(MTXID id, bool destroy) {
    if (destroy) unlink_from_parent(id);
    MTXID x = id;
    while (x != MTXID_BAD) {
        free_blocks(x);
        MTXID next = g_records[x].first_child;
        if (next == MTXID_BAD) {
            // Up to the nearest (of it and its ancestors below the context) that has a next sibling.
            MTXID y = x;
            while (y != id && g_records[y].next_sibling == MTXID_BAD) y = g_records[y].parent;
            next = y != id ? g_records[y].next_sibling : MTXID_BAD;
        }
        if (destroy || x != id) retire(x);
        x = next;
    }
    if (!destroy) g_records[id].first_child = MTXID_BAD;
}

// Starts fetching a record for writing (each cache line it touches).
inline void fetch_record(MTXID id) {
    const char* r = reinterpret_cast<const char*>(&g_records[id]);
    for (size_t at = 0; at < sizeof(mtx_record); at += 64) __builtin_prefetch(r + at, 1);
    __builtin_prefetch(r + sizeof(mtx_record) - 1, 1);
}

// A new live record, attached nowhere.
inline MTXID open_record(const char* file, int line) {
    if (g_records == nullptr) {
        host_heap_keep_freed();
        void* p = heap_alloc(size_t{kFirstRecords} * sizeof(mtx_record));
        if (p == nullptr) return MTXID_BAD;
        g_records = static_cast<mtx_record*>(p);
        g_capacity = kFirstRecords;
    }
    MTXID id;
    if (g_free_head != MTXID_BAD) {
        id = g_free_head;
        g_free_head = g_records[id].next_free;
        // The next context opened takes that record: it is fetched now, while this one is set up
        // (records freed in a clear have long left the cache when the contexts are opened anew).
        if (g_free_head != MTXID_BAD) fetch_record(g_free_head);
    } else {
        if (g_high_water == g_capacity) {
            int64_t grown = int64_t{g_capacity} + g_capacity / 2;
            if (grown > MTXID_BAD) grown = MTXID_BAD;
            void* p = heap_resize(g_records, static_cast<size_t>(grown) * sizeof(mtx_record));
            if (p == nullptr) return MTXID_BAD;
            g_records = static_cast<mtx_record*>(p);
            g_capacity = static_cast<int32_t>(grown);
        }
        id = g_high_water++;
        // A record freed before was left so by its release: an empty table, no chunks.
        mtx_record& n = g_records[id];
        n.blocks = nullptr;
        n.capacity = n.count = 0;
        forget_chunks(n);
        n.stamp = 0;
        if (g_high_water == MTXID_BAD) {
            estack_push(0, kSrc, __LINE__, 0, 100, nullptr);
            estack_print(0);
            VRK_ASSERT_FAIL_AT(kSrc);
        }
    }
    mtx_record& r = g_records[id];
    r.parent = MTXID_BAD;
    r.first_child = MTXID_BAD;
    r.next_sibling = MTXID_BAD;
    r.file = file;
    r.line = line;
    r.live = true;
    return id;
}

// Puts a context without a parent at the front of parent's children.
inline void link_child(MTXID parent, MTXID child) {
    mtx_record& c = g_records[child];
    mtx_record& p = g_records[parent];
    c.parent = parent;
    c.next_sibling = p.first_child;
    p.first_child = child;
}

}  // namespace

MTXID mtx_open(const char* file, int line) { return open_record(file, line); }

MTXID mtx_open_child(MTXID parent, const char* file, int line) {
    live_record(parent);
    const MTXID id = open_record(file, line);
    if (id == MTXID_BAD) return id;
    // A new context has no children, so it cannot be an ancestor of its parent.
    link_child(parent, id);
    return id;
}

int mtx_attach(MTXID parent, MTXID child) {
    live_record(parent);
    live_record(child);
    if (parent == child) return 1;
    // A context may not become its own ancestor: releasing it would never end.
    for (MTXID a = parent; a != MTXID_BAD; a = g_records[a].parent)
        VRK_ASSERT_TEXT_AT(kSrc, a != child, "child is not an ancestor of parent");
    unlink_from_parent(child);
    link_child(parent, child);
    return 1;
}

namespace {
// mtx_alloc's way through the heap (out of line: its common case has no call to make).
[[gnu::noinline]] void* alloc_from_heap(MTXID id, size_t size) {
    if (!make_room(id)) return nullptr;
    void* block = heap_alloc(size);
    if (block == nullptr) return nullptr;
    record_block(id, class_entry(block, size));
    return block;
}
}  // namespace

void* mtx_alloc(MTXID id, size_t size) {
    mtx_record& r = live_record(id);
    // The common case: room in the block table and a kept block of the size.
    if (r.count < r.capacity && cache_applies()) {
        // (Size 0, taken as 1, is of the class of 1.)
        if (void* block = cache_take(size)) {
            r.blocks[r.count++] = class_entry(block, size);
            return block;
        }
    }
    return alloc_from_heap(id, size);
}

namespace {
[[gnu::noinline]] void* carve_slow(MTXID id, size_t size);

// Cuts the block from the context's current chunk, which has `need` bytes free.
inline void* carve_here(mtx_record& r, size_t size, size_t need) {
    char* at = r.carve_at;
    r.carve_at += need;
    return mtx_carve_place(at, r.chunk, size, r.stamp);
}
}  // namespace

void* mtx_carve(MTXID id, size_t size) {
    // The common case: a live context whose chunk has room.
    if (is_live(id) && size - 1 < kCarveLargest) {
        mtx_record& r = g_records[id];
        const size_t need = mtx_carve_need(size);
        const size_t k = need / 16 - 1;
        if (k < kSpareClasses && r.spare[k] != nullptr) return take_spare(r, k, size);
        if ((size_t)(r.carve_end - r.carve_at) >= need) return carve_here(r, size, need);
    }
    return carve_slow(id, size);
}


namespace {
// A run of the context cutting [at, end) of chunk.
mtx_carve_run make_run(MTXID id, char* at, char* end, carve_chunk* chunk, uint64_t stamp) {
    mtx_carve_run run;
    run.at = at;
    run.end = end;
    run.chunk = chunk;
    run.stamp = stamp;
    run.block = nullptr;
    run.id = id;
    return run;
}

mtx_carve_run run_of(MTXID id) {
    const mtx_record& r = g_records[id];
    return make_run(id, r.carve_at, r.carve_end, r.chunk, r.stamp);
}
}  // namespace

namespace {
// The class of the chunk to hold a run's `bytes` bytes of blocks, within the usual bounds: one
// block kept alive keeps no more than the largest chunk with it.
inline int run_chunk_class(size_t bytes) {
    const size_t want = bytes < kLargestChunk ? bytes + sizeof(carve_chunk) : kLargestChunk;
    return std::min(chunk_class(want), kChunkClasses - 1);
}
}  // namespace

namespace {
// A kept chunk a context without one started on for a run, with its size and its blocks' stamp.
struct run_chunk {
    carve_chunk* c;
    size_t size;
    uint64_t stamp;
};

// Makes the context's next chunk hold a run's `bytes` bytes of blocks; a context without a chunk
// (one just opened, as a rule) takes a kept one at once (it records none, so its table has room
// for the chunk's entry), else the first block makes it. The chunk started on, or none.
inline run_chunk ready_run_chunk(MTXID id, size_t bytes) {
    mtx_record& r = g_records[id];
    int k = run_chunk_class(bytes);
    if (size_t{kFirstChunk} << k < r.next_chunk) k = chunk_class(r.next_chunk);
    r.next_chunk = (uint16_t)(kFirstChunk << k);
    carve_chunk* c = r.chunk == nullptr ? take_chunk_k(k) : nullptr;
    if (c == nullptr) return {nullptr, 0, 0};
    return {c, size_t{kFirstChunk} << k, start_first_chunk(r, c, k)};
}
}  // namespace

namespace {
// mtx_carve_begin on a context whose chunk cannot hold the run's blocks (out of line: a run usually
// begins on the chunk its context was opened with).
[[gnu::noinline]] mtx_carve_run begin_on_new_chunk(MTXID id, size_t bytes) {
    // The run takes a new chunk's bounds from here, not from the record just written: they would
    // be read back as one wide load, which waits for the stores to reach memory.
    const run_chunk k = ready_run_chunk(id, bytes);
    if (k.c != nullptr)
        return make_run(id, reinterpret_cast<char*>(k.c + 1), reinterpret_cast<char*>(k.c) + k.size, k.c, k.stamp);
    return run_of(id);
}
}  // namespace

mtx_carve_run mtx_carve_begin(MTXID id, size_t bytes) {
    const mtx_record& r = live_record(id);
    // The bounds are loaded one by one: a context's first chunk has just written them (as a rule)
    // in stores of their own, and one wide load of both would wait for them to reach memory.
    char* const at = __atomic_load_n(&r.carve_at, __ATOMIC_RELAXED);
    char* const end = __atomic_load_n(&r.carve_end, __ATOMIC_RELAXED);
    if (bytes > (size_t)(end - at)) return begin_on_new_chunk(id, bytes);
    return make_run(id, at, end, r.chunk, r.stamp);
}

MTXID mtx_open_child_carving(MTXID parent, const char* file, int line, size_t bytes) {
    const MTXID id = mtx_open_child(parent, file, line);
    // A new context has no chunk, and no room for blocks: what mtx_carve_begin does for it (as
    // ready_run_chunk does, written out: a new context's next chunk is not yet larger).
    if (id == MTXID_BAD || bytes == 0) return id;
    mtx_record& r = g_records[id];
    const int k = run_chunk_class(bytes);
    r.next_chunk = (uint16_t)(kFirstChunk << k);
    if (carve_chunk* c = take_chunk_k(k)) start_first_chunk(r, c, k);
    return id;
}

void mtx_carve_stop(MTXID id, char* at) { live_record(id).carve_at = at; }

mtx_carve_run mtx_carve_cut_slow(mtx_carve_run run, size_t size) {
    mtx_carve_end(run);
    void* block = mtx_carve(run.id, size);
    run = run_of(run.id);
    run.block = block;
    return run;
}

namespace {

void* carve_slow(MTXID id, size_t size) {
    mtx_record& r = live_record(id);
    size = at_least_one(size);
    // (A context with as many chunks as it can record makes blocks of their own.)
    if (size > kCarveLargest || (r.holes == kNoHole && r.chunks == kMostChunks)) return mtx_alloc(id, size);
    const size_t need = mtx_carve_need(size);
    if ((size_t)(r.carve_end - r.carve_at) < need) {
        // A context's first chunk, when a kept one is at hand, goes in its record, and has room
        // for a few blocks more than the smallest: a context carving a handful of short strings
        // (the keys of a small table) fills no second chunk.
        carve_chunk* c = nullptr;
        int k = 0;
        if (r.chunks == 0) {
            k = chunk_class(std::max<size_t>({r.next_chunk, kFirstCarvingChunk, need + sizeof(carve_chunk)}));
            c = take_chunk_k(k);
        }
        if (c != nullptr) start_first_chunk(r, c, k);
        else if (!new_chunk(id, need)) return nullptr;
    }
    return carve_here(g_records[id], size, need);
}

}  // namespace

int mtx_reserve(MTXID id, size_t more) {
    const mtx_record& r = live_record(id);
    if (more <= r.capacity - r.count) return 1;
    if (more > UINT32_MAX / 2 - r.count - r.chunks) return 0;
    // At least the usual step: reserves made one after another still grow the table geometrically.
    const uint32_t slots = table_slots(r);
    uint32_t want = r.count + table_chunks(r) + (uint32_t)more;
    if (want < slots + slots / 2) want = slots + slots / 2;
    // Never below the first table's size: the usual step of a table of one slot is no growth.
    if (want < kFirstBlockSlots) want = kFirstBlockSlots;
    return grow_table(id, want) ? 1 : 0;
}

void* mtx_copy(MTXID id, const void* src, size_t size) {
    VRK_ASSERT_TEXT_AT(kSrc, size > 0, "size > 0");
    void* block = mtx_alloc(id, size);
    if (block != nullptr) std::memcpy(block, src, size);
    return block;
}

namespace {
// The header word of a block handed in (which may be one of its own, or a caller's error).
inline uint64_t word_before(const void* block) { return block != nullptr ? head_word(block) : 0; }

// A block of its own of `size` bytes holding what fits of the `had` bytes of a carved block; null
// (reported) when memory fails.
void* copy_out(const void* block, size_t had, size_t size) {
    void* p = heap_alloc(size);
    if (p != nullptr) std::memcpy(p, block, had < size ? had : size);
    return p;
}

// A block of the heap's (its table entry `entry`) resized to `size` through the kept blocks: a kept
// block of the new size's class takes its contents, and the old block is kept in its place. Null
// when the new size is not of a kept class, is of the block's own class (the heap resizes it in
// place), or no block of it is kept.
void* resize_from_cache(void* block, void* entry, size_t size) {
#if defined(__GLIBC__)
    const size_t want = cache_class(size);
    const size_t had = entry_class(entry);
    if (want >= kCacheClasses || want == had) return nullptr;
    const size_t usable = had != 0 ? 16 * had - 8 : malloc_usable_size(block);
    void* p = cache_take(size);
    if (p == nullptr) return nullptr;
    std::memcpy(p, block, usable < size ? usable : size);
    release_block(block, had);
    return p;
#else
    (void)block;
    (void)entry;
    (void)size;
    return nullptr;
#endif
}
}  // namespace

void* mtx_realloc(MTXID id, void* block, size_t size) {
    const uint64_t w = word_before(block);
    if (carve_chunk* c = owning_chunk(live_record(id), block, w)) {
        // A carved block becomes one of its own.
        if (!make_room(id)) return nullptr;
        void* p = copy_out(block, head_size(w), size);
        if (p == nullptr) return nullptr;
        mtx_record& r = g_records[id];
        free_through(r, block, w, c);
        record_block(id, class_entry(p, size));
        return p;
    }
    uint32_t slot = find_slot(id, block);
    void* entry = g_records[id].blocks[slot];
    if (is_carved(entry)) {
        // So does one recorded on its own.
        void* p = copy_out(block, head_size(w), size);
        if (p == nullptr) return nullptr;
        release_entry(entry);
        g_records[id].blocks[slot] = class_entry(p, size);
        return p;
    }
    // A small block resized to another small class trades places with a kept block of that class:
    // resized blocks go to the kept ones when their context goes, so taking them only from the heap
    // would fill their classes with blocks nobody asks for (and leave the others to the heap).
    if (cache_applies()) {
        if (void* p = resize_from_cache(block, entry, size)) {
            g_records[id].blocks[slot] = class_entry(p, size);
            return p;
        }
    }
    void* p = heap_resize(block, size);
    // On failure the old block is still valid, so it stays recorded. The heap may have kept more
    // than was asked for (a shrunk mapping keeps its pages): the block's class is looked up when
    // it is released, not taken from the size.
    if (p == nullptr) return nullptr;
    g_records[id].blocks[slot] = p;
    return p;
}

int mtx_free(MTXID id, void* block) {
    mtx_record& r = live_record(id);
    const uint64_t w = word_before(block);
    if (carve_chunk* c = owning_chunk(r, block, w)) {
        free_through(r, block, w, c);
        return 1;
    }
    uint32_t slot = find_slot(id, block);
    release_entry(r.blocks[slot]);
    drop_slot(id, slot);
    return 1;
}

int mtx_move(MTXID target, MTXID source, void* block) {
    live_record(target);
    const uint64_t w = word_before(block);
    if (carve_chunk* c = owning_chunk(live_record(source), block, w)) {
        // Recorded on its own in the target from now on; its chunk holds it so.
        if (!make_room(target)) return 0;
        set_head_word(block, with_state(w, MTX_CARVE_OWN));
        ++c->refs;
        void** e = chunk_entry(g_records[source], head_index(w));
        *e = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(*e) | kMovedOut);
        count_off(g_records[source], c, w);
        record_block(target, reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(block) | kCarvedMark));
        return 1;
    }
    uint32_t slot = find_slot(source, block);
    if (!make_room(target)) return 0;
    record_block(target, g_records[source].blocks[slot]);  // carved blocks stay carved
    drop_slot(source, slot);
    return 1;
}

int mtx_clear(MTXID id) {
    live_record(id);
    release(id, false);
    return 1;
}

int mtx_destroy(MTXID id) {
    live_record(id);
    release(id, true);
    if (++g_destroy_count > kDestroysPerCompaction) {
        g_destroy_count = 0;
        g_heap.trim();
    }
    return 1;
}

void mtx_give_back() {
    cache_flush();
    g_destroy_count = 0;
    g_heap.trim();
}

size_t mtx_blocks_held(MTXID id) {
    const mtx_record& r = live_record(id);
    return r.count + r.carved + (r.chunk != nullptr ? r.chunk->owned : 0) - r.spares;
}

int mtx_has_children(MTXID id) { return live_record(id).first_child != MTXID_BAD ? 1 : 0; }

int mtx_holds_only(MTXID id, size_t blocks) {
    const mtx_record& r = live_record(id);
    return r.count + r.carved + (r.chunk != nullptr ? r.chunk->owned : 0) - r.spares == blocks &&
                   r.first_child == MTXID_BAD &&
                   r.parent == MTXID_BAD
               ? 1
               : 0;
}

MTXID mtx_parent(MTXID id) {
    if (id == MTXID_BAD) return MTXID_BAD;
    return live_record(id).parent;
}

void mtx_set_oom_handler(MTX_OOM_HANDLER handler) { g_oom_handler = handler; }

int mtx_oom_first_try() { return g_first_try; }

int mtx_oom_retry(int first_try, int64_t now, int64_t* started, const char* first, const char* again,
                  void (*sleep_ten)()) {
    if (first_try) {
        *started = now;
        std::fputs(first, stderr);
    } else if (now - *started > 300) {
        std::fputs("Aborting...\n", stderr);
        std::fflush(stderr);
        return 0;
    } else {
        std::fputs(again, stderr);
    }
    std::fflush(stderr);
    sleep_ten();
    return 1;
}
void mtx_oom_fail_fast_begin() { ++g_fail_fast; }
void mtx_oom_fail_fast_end() { --g_fail_fast; }

int mtx_dump(MTXID id, const char* text) {
    (void)id;
    (void)text;
    return 1;
}

namespace testhooks {

void mtx_set_heap(const mtx_heap* heap) {
    cache_flush();
    g_heap = heap != nullptr ? *heap : kProcessHeap;
    g_cache_on = g_cache_wanted && heap == nullptr;
}

int mtx_set_block_cache(int on) {
    int was = g_cache_wanted ? 1 : 0;
    cache_flush();
#if defined(__GLIBC__)
    g_cache_wanted = on != 0;
#else
    (void)on;
#endif
    g_cache_on = g_cache_wanted && g_heap.alloc == kProcessHeap.alloc;
    return was;
}

size_t mtx_block_count(MTXID id) { return mtx_blocks_held(id); }

size_t mtx_tree_size(MTXID id) {
    size_t n = mtx_blocks_held(id);
    for (MTXID c = g_records[id].first_child; c != MTXID_BAD; c = g_records[c].next_sibling) n += 1 + mtx_tree_size(c);
    return n;
}

long mtx_block_slot(MTXID id, const void* block) {
    const mtx_record& r = live_record(id);
    for (uint32_t i = 0; i < r.count; ++i)
        if (entry_block(r.blocks[i]) == block) return i;
    return -1;
}

int mtx_is_live(MTXID id) { return is_live(id) ? 1 : 0; }

void mtx_reset() {
    for (int32_t i = 0; i < g_high_water; ++i) {
        // (Blocks the clear keeps go with the cache's flush below.)
        free_blocks(i);
        if (g_records[i].blocks != nullptr) g_heap.release(g_records[i].blocks);
    }
    if (g_records != nullptr) g_heap.release(g_records);
    g_records = nullptr;
    g_capacity = 0;
    g_high_water = 0;
    g_free_head = MTXID_BAD;
    g_oom_handler = nullptr;
    g_fail_fast = 0;
    g_first_try = 0;
    g_destroy_count = 0;
    cache_flush();
    g_heap = kProcessHeap;
    g_cache_wanted = MTX_BLOCK_CACHE != 0;
    g_cache_on = g_cache_wanted;
}

}  // namespace testhooks
