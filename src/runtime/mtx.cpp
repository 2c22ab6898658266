#include "runtime/mtx.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

const char kSrc[] = "src/util/mtx";

const uint32_t kFirstBlockSlots = 4;
const uint32_t kKeptBlockSlots = 41;  // larger block arrays are given back when a context is released
const int32_t kFirstRecords = 32;
const int kDestroysPerCompaction = 5000;

struct mtx_record {
    void** blocks;
    uint32_t capacity;
    uint32_t count;
    MTXID next_free;  // free: the record freed before it
    MTXID parent;
    MTXID first_child;
    MTXID next_sibling;
    const char* file;
    int line;
    bool live;
    // Set when a block was freed from the middle of the table or moved in or out since the last
    // clear: the carved blocks of a chunk may then no longer lie in the table in the order they
    // were cut, all in this table (see free_blocks).
    bool shuffled;
    // Carving (mtx_carve): the chunk small blocks are cut from, its free room, and the size of the
    // next chunk.
    mtx_carve_chunk* chunk;
    char* carve_at;
    char* carve_end;
    uint32_t next_chunk;
};

void trim_heap() { malloc_trim(0); }

// Memory the contexts free stays with the process, for the blocks made next, until the compaction
// above gives it back. Left to itself the C library would give back the free top of the heap on a
// large free, and serve each large block from a mapping of its own that goes back on its free; an
// array or table made again and again would then have all its pages faulted in anew each time,
// which costs more than filling them. The library slides its thresholds for both up as large
// blocks are freed, to at most 32 MB (own mappings) and 64 MB (free top kept): they start there.
void keep_freed_memory() {
#ifdef __GLIBC__
    static bool done = false;
    if (done) return;
    done = true;
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

// Carved blocks. Many small blocks made together (the strings of a value read from its text form)
// are cut from chunks instead of being allocated one by one; each stays a block of its context like
// any other, recorded in its block table (with the low bit of the entry set), and can be freed,
// resized (it then moves to a block of its own) or moved to another context. A chunk goes back to
// the heap when the last block cut from it is released and no context cuts from it any longer.
// Before each carved block lies its header: its distance from the chunk's start and its size.
// Under AddressSanitizer the free room of a chunk and the headers are poisoned, so that a write
// past a carved block is caught as one past a block of its own would be.
using carve_chunk = mtx_carve_chunk;
using carve_head = mtx_carve_head;
static_assert(sizeof(carve_chunk) == 8 && sizeof(carve_head) == 8, "carved blocks stay 16-byte aligned");
constexpr uintptr_t kCarvedMark = 1;  // low bit of a block-table entry: a carved block
inline bool is_carved(const void* entry) { return (reinterpret_cast<uintptr_t>(entry) & kCarvedMark) != 0; }
inline void* entry_block(void* entry) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(entry) & ~kCarvedMark);
}

const testhooks::mtx_heap kProcessHeap = {std::malloc, std::realloc, std::free, trim_heap};
testhooks::mtx_heap g_heap = kProcessHeap;

mtx_record* g_records = nullptr;
int32_t g_capacity = 0;
int32_t g_high_water = 0;
MTXID g_free_head = MTXID_BAD;
MTX_OOM_HANDLER g_oom_handler = nullptr;
int g_first_try = 0;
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
    while (g_oom_handler != nullptr) {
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

inline void* cache_take(size_t size) {
    size_t k = (size + 8 + 15) / 16;
    if (k < 2) k = 2;
    if (k >= kCacheClasses || g_cache[k].count == 0) return nullptr;
    g_cache_bytes -= 16 * k;
    return g_cache[k].items[--g_cache[k].count];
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

// Keeps a freed block of the process heap; false when it is not kept (the caller frees it).
inline bool cache_keep(void* block) {
#if defined(__GLIBC__)
    const size_t k = (malloc_usable_size(block) + 8) / 16;
    if (k >= kCacheClasses || g_cache_bytes + 16 * k > kCacheLimit) return false;
    cache_bin& b = g_cache[k];
    if (b.count == b.capacity && !cache_grow(b)) return false;
    b.items[b.count++] = block;
    g_cache_bytes += 16 * k;
    return true;
#else
    (void)block;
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

inline void release_block(void* block) {
    if (cache_applies() && cache_keep(block)) return;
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

// Makes room for one more block; false (reported) when the block array cannot grow.
bool make_room(MTXID id) {
    mtx_record& r = g_records[id];
    if (r.capacity == 0) {
        void* p = heap_alloc(kFirstBlockSlots * sizeof(void*));
        if (p == nullptr) return false;
        g_records[id].blocks = static_cast<void**>(p);
        g_records[id].capacity = kFirstBlockSlots;
        g_records[id].count = 0;
        return true;
    }
    if (r.count < r.capacity) return true;
    uint32_t grown = r.capacity + (r.capacity > 1 ? r.capacity / 2 : 1);
    void* p = heap_resize(r.blocks, size_t{grown} * sizeof(void*));
    if (p == nullptr) return false;
    g_records[id].blocks = static_cast<void**>(p);
    g_records[id].capacity = grown;
    return true;
}

// Slot of a block recorded in the context, searched from the newest; stops the process when the
// block is not there.
uint32_t find_slot(MTXID id, const void* block) {
    const mtx_record& r = g_records[id];
    for (uint32_t i = r.count; i > 0; --i)
        if (entry_block(r.blocks[i - 1]) == block) return i - 1;
    VRK_ASSERT_FAIL_AT(kSrc);
}

// Removes the slot by moving the last block into it.
void drop_slot(MTXID id, uint32_t slot) {
    mtx_record& r = g_records[id];
    --r.count;
    r.blocks[slot] = r.blocks[r.count];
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
static_assert(kLargestChunk <= UINT16_MAX, "a chunk's size and offsets fit its header");


carve_head read_head(const void* block) {
    auto* h = static_cast<const carve_head*>(block) - 1;
    MTX_UNPOISON(h, sizeof(carve_head));
    carve_head v = *h;
    MTX_POISON(h, sizeof(carve_head));
    return v;
}

inline carve_chunk* chunk_of(void* block, const carve_head& h) {
    return reinterpret_cast<carve_chunk*>(static_cast<char*>(block) - h.back);
}

// Freed chunks of each size (256 to 4,096 bytes), kept for the chunks made next while the block
// cache is on: a value read again and again then carves its strings without a trip through the C
// library's allocator per chunk. Bounded in bytes. They are held in arrays rather than linked
// through their memory, so that taking one reads nothing of it (its memory is cold by then).
constexpr int kChunkClasses = 5;
constexpr size_t kChunksKeptBytes = size_t{8} << 20;
cache_bin g_free_chunks[kChunkClasses];
size_t g_free_chunk_bytes = 0;

inline int chunk_class(size_t size) {
    return size <= kFirstChunk ? 0 : std::bit_width((size - 1) / kFirstChunk);
}

// Counts n blocks off the chunk; it goes (back to the kept chunks or the heap) with its last one.
void unref_chunk(carve_chunk* c, size_t n = 1) {
    c->refs -= n;
    if (c->refs != 0) return;
    MTX_UNPOISON(c, c->size);
    const int k = chunk_class(c->size);
    if (cache_applies() && k < kChunkClasses && (size_t{kFirstChunk} << k) == c->size &&
        g_free_chunk_bytes + c->size <= kChunksKeptBytes) {
        cache_bin& b = g_free_chunks[k];
        if (b.count != b.capacity || cache_grow(b)) {
            g_free_chunk_bytes += c->size;
            b.items[b.count++] = c;
            return;
        }
    }
    release_block(c);
}

// A kept chunk of the size, or none.
carve_chunk* take_chunk(size_t size) {
    const int k = chunk_class(size);
    if (!cache_applies() || k >= kChunkClasses || g_free_chunks[k].count == 0) return nullptr;
    cache_bin& b = g_free_chunks[k];
    auto* c = static_cast<carve_chunk*>(b.items[--b.count]);
    g_free_chunk_bytes -= size;
    return c;
}

void flush_chunks() {
    for (cache_bin& b : g_free_chunks) release_bin(b);
    g_free_chunk_bytes = 0;
}

// Releases what a block-table entry stands for.
void release_entry(void* entry) {
    if (!is_carved(entry)) {
        release_block(entry);
        return;
    }
    void* block = entry_block(entry);
    carve_head h = read_head(block);
    MTX_POISON(block, h.size);
    unref_chunk(chunk_of(block, h));
}

// The context stops cutting from its chunk.
void drop_chunk(mtx_record& r) {
    if (r.chunk) {
        r.chunk->top = (uint16_t)(r.carve_at - reinterpret_cast<char*>(r.chunk));
        unref_chunk(r.chunk);
    }
    r.chunk = nullptr;
    r.carve_at = r.carve_end = nullptr;
    r.next_chunk = 0;
}

// The context cuts from c, of size bytes, from now on.
inline void start_chunk(mtx_record& r, carve_chunk* c, size_t size) {
    c->refs = 1;
    c->size = (uint16_t)size;
    c->top = 0;
    MTX_POISON(c + 1, size - sizeof(carve_chunk));
    drop_chunk(r);
    r.chunk = c;
    r.carve_at = reinterpret_cast<char*>(c + 1);
    r.carve_end = reinterpret_cast<char*>(c) + size;
    r.next_chunk = size < kLargestChunk ? (uint32_t)size * 2 : kLargestChunk;
}

// Gives the context a new chunk with room for need bytes; null (reported) when memory fails.
carve_chunk* new_chunk(MTXID id, size_t need) {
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

// Poisons the carved blocks of the entries (under AddressSanitizer).
inline void poison_carved(void* const* e, void* const* end) {
#if defined(MTX_ASAN)
    for (; e != end; ++e) {
        void* block = entry_block(*e);
        MTX_POISON(block, read_head(block).size);
    }
#else
    (void)e;
    (void)end;
#endif
}

void free_blocks(MTXID id) {
    mtx_record& r = g_records[id];
    // Carved blocks lie side by side in their chunks, in the order they were cut, and enter the
    // table in that order: they are counted off their chunk a run at a time. A run is the entries
    // from the first of a chunk's on that lie within its address range (live chunks do not
    // overlap, and no block of its own lies within one). While the table is not shuffled, every
    // live block of the chunk is in it, after the run's start and in the order cut, so when the
    // entry as many places on as the chunk has blocks left is the block that ends where cutting
    // from it stopped (its `top`; 0 while another context still cuts from it), every entry between
    // is one of the chunk's: the run is counted off without a look at each.
    if (r.chunk) r.chunk->top = (uint16_t)(r.carve_at - reinterpret_cast<char*>(r.chunk));
    void** e = r.blocks;
    void** const end = e + r.count;
    while (e != end) {
        void* entry = *e;
        if (!is_carved(entry)) {
            release_block(entry);
            ++e;
            continue;
        }
        auto* block = static_cast<char*>(entry_block(entry));
        carve_chunk* c = chunk_of(block, read_head(block));
        const uintptr_t base = reinterpret_cast<uintptr_t>(c);
        const size_t span = c->size;
        const size_t left = c->refs - (c == r.chunk ? 1 : 0);
        if (!r.shuffled && left <= (size_t)(end - e)) {
            void* last = e[left - 1];
            if (reinterpret_cast<uintptr_t>(last) - base < span) {
                // Where the room the last entry's block took of the chunk ends.
                auto* b = static_cast<char*>(entry_block(last));
                const size_t ends = (size_t)(b - reinterpret_cast<char*>(c)) - sizeof(carve_head) +
                                    mtx_carve_need(read_head(b).size);
                if (ends == c->top) {
                    // The blocks, their headers and what lies between were poisoned or are now.
                    MTX_POISON(block, reinterpret_cast<char*>(c) + c->top - block);
                    e += left;
                    unref_chunk(c, left);
                    continue;
                }
            }
        }
        void** run = e + 1;
        while (run != end && reinterpret_cast<uintptr_t>(*run) - base < span) ++run;
        poison_carved(e, run);
        unref_chunk(c, (size_t)(run - e));
        e = run;
    }
    r.count = 0;
    r.shuffled = false;
    drop_chunk(r);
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

// A new live record, attached nowhere.
inline MTXID open_record(const char* file, int line) {
    if (g_records == nullptr) {
        keep_freed_memory();
        void* p = heap_alloc(size_t{kFirstRecords} * sizeof(mtx_record));
        if (p == nullptr) return MTXID_BAD;
        g_records = static_cast<mtx_record*>(p);
        g_capacity = kFirstRecords;
    }
    MTXID id;
    if (g_free_head != MTXID_BAD) {
        id = g_free_head;
        g_free_head = g_records[id].next_free;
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
        g_records[id].blocks = nullptr;
        g_records[id].capacity = 0;
        if (g_high_water == MTXID_BAD) {
            estack_push(0, kSrc, __LINE__, 0, 100, nullptr);
            estack_print(0);
            VRK_ASSERT_FAIL_AT(kSrc);
        }
    }
    mtx_record& r = g_records[id];
    r.count = 0;
    r.parent = MTXID_BAD;
    r.first_child = MTXID_BAD;
    r.next_sibling = MTXID_BAD;
    r.file = file;
    r.line = line;
    r.live = true;
    r.shuffled = false;
    r.chunk = nullptr;
    r.carve_at = r.carve_end = nullptr;
    r.next_chunk = 0;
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

void* mtx_alloc(MTXID id, size_t size) {
    mtx_record& r = live_record(id);
    // The common case: room in the block table and a kept block of the size.
    if (r.count < r.capacity && cache_applies()) {
        if (void* block = cache_take(at_least_one(size))) {
            r.blocks[r.count++] = block;
            return block;
        }
    }
    if (!make_room(id)) return nullptr;
    void* block = heap_alloc(size);
    if (block == nullptr) return nullptr;
    record_block(id, block);
    return block;
}

namespace {
[[gnu::noinline]] void* carve_slow(MTXID id, size_t size);

// Cuts the block from the context's current chunk, which has `need` bytes free, and enters it in
// the block table, which has room.
inline void* carve_here(mtx_record& r, size_t size, size_t need) {
    char* at = r.carve_at;
    r.carve_at += need;
    return mtx_carve_place(at, r.chunk, size, &r.blocks[r.count++]);
}
}  // namespace

void* mtx_carve(MTXID id, size_t size) {
    // The common case: a live context whose chunk and block table have room.
    if (is_live(id) && size - 1 < kCarveLargest) {
        mtx_record& r = g_records[id];
        const size_t need = mtx_carve_need(size);
        if ((size_t)(r.carve_end - r.carve_at) >= need && r.count < r.capacity) return carve_here(r, size, need);
    }
    return carve_slow(id, size);
}


namespace {
// A run of the context cutting [at, end) of chunk.
mtx_carve_run make_run(const mtx_record& r, MTXID id, char* at, char* end, carve_chunk* chunk) {
    mtx_carve_run run;
    run.at = at;
    run.end = end;
    run.chunk = chunk;
    run.slot = r.blocks + r.count;
    run.slots_end = r.blocks + r.capacity;
    run.block = nullptr;
    run.id = id;
    return run;
}

mtx_carve_run run_of(MTXID id) {
    const mtx_record& r = g_records[id];
    return make_run(r, id, r.carve_at, r.carve_end, r.chunk);
}
}  // namespace

mtx_carve_run mtx_carve_begin(MTXID id, size_t blocks, size_t bytes) {
    mtx_record& r = live_record(id);
    if (blocks > r.capacity - r.count) mtx_reserve(id, blocks);  // else the run's slow way grows the table
    if (bytes > (size_t)(r.carve_end - r.carve_at)) {
        // The next chunk is made to hold them, within the usual bounds: one block kept alive keeps
        // no more than the largest chunk with it.
        const size_t want = bytes < kLargestChunk ? bytes + sizeof(carve_chunk) : kLargestChunk;
        const size_t size = std::clamp(std::bit_ceil(want), size_t{kFirstChunk}, size_t{kLargestChunk});
        const size_t next = size > r.next_chunk ? size : r.next_chunk;
        r.next_chunk = (uint32_t)next;
        // A context without a chunk (one just opened, as a rule) takes a kept one at once, else
        // the first block makes it. The run takes the chunk's bounds from here, not from the
        // record just written: they would be read back as one wide load, which waits for the
        // stores to reach memory.
        if (r.chunk == nullptr) {
            if (carve_chunk* c = take_chunk(next)) {
                start_chunk(r, c, next);
                return make_run(r, id, reinterpret_cast<char*>(c + 1), reinterpret_cast<char*>(c) + next, c);
            }
        }
    }
    return run_of(id);
}

void mtx_carve_end(mtx_carve_run run) {
    mtx_record& r = live_record(run.id);
    r.count = (uint32_t)(run.slot - r.blocks);
    r.carve_at = run.at;
}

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
    if (size > kCarveLargest) return mtx_alloc(id, size);
    const size_t need = mtx_carve_need(size);
    if ((size_t)(r.carve_end - r.carve_at) < need && !new_chunk(id, need)) return nullptr;
    if (g_records[id].count == g_records[id].capacity && !make_room(id)) return nullptr;
    return carve_here(g_records[id], size, need);
}

}  // namespace

int mtx_reserve(MTXID id, size_t more) {
    mtx_record& r = live_record(id);
    if (more <= r.capacity - r.count) return 1;
    if (more > UINT32_MAX / 2 - r.count) return 0;
    // At least the usual step: reserves made one after another still grow the table geometrically.
    uint32_t want = r.count + (uint32_t)more;
    if (want < r.capacity + r.capacity / 2) want = r.capacity + r.capacity / 2;
    // Never below the first table's size: the usual step of a table of one slot is no growth.
    if (want < kFirstBlockSlots) want = kFirstBlockSlots;
    void* p = r.capacity == 0 ? heap_alloc(size_t{want} * sizeof(void*))
                              : heap_resize(r.blocks, size_t{want} * sizeof(void*));
    if (p == nullptr) return 0;
    mtx_record& g = g_records[id];
    g.blocks = static_cast<void**>(p);
    g.capacity = want;
    return 1;
}

void* mtx_copy(MTXID id, const void* src, size_t size) {
    VRK_ASSERT_TEXT_AT(kSrc, size > 0, "size > 0");
    void* block = mtx_alloc(id, size);
    if (block != nullptr) std::memcpy(block, src, size);
    return block;
}

void* mtx_realloc(MTXID id, void* block, size_t size) {
    live_record(id);
    uint32_t slot = find_slot(id, block);
    if (is_carved(g_records[id].blocks[slot])) {
        // A carved block becomes one of its own.
        const carve_head h = read_head(block);
        void* p = heap_alloc(size);
        if (p == nullptr) return nullptr;
        std::memcpy(p, block, h.size < size ? h.size : size);
        MTX_POISON(block, h.size);
        unref_chunk(chunk_of(block, h));
        g_records[id].blocks[slot] = p;
        return p;
    }
    void* p = heap_resize(block, size);
    // On failure the old block is still valid, so it stays recorded.
    if (p == nullptr) return nullptr;
    g_records[id].blocks[slot] = p;
    return p;
}

int mtx_free(MTXID id, void* block) {
    live_record(id);
    uint32_t slot = find_slot(id, block);
    release_entry(g_records[id].blocks[slot]);
    if (slot + 1 != g_records[id].count) g_records[id].shuffled = true;
    drop_slot(id, slot);
    return 1;
}

int mtx_move(MTXID target, MTXID source, void* block) {
    live_record(target);
    live_record(source);
    uint32_t slot = find_slot(source, block);
    if (!make_room(target)) return 0;
    void* entry = g_records[source].blocks[slot];
    record_block(target, entry);  // carved blocks stay carved
    if (is_carved(entry)) g_records[target].shuffled = true;
    g_records[source].shuffled = true;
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

size_t mtx_blocks_held(MTXID id) { return live_record(id).count; }

int mtx_has_children(MTXID id) { return live_record(id).first_child != MTXID_BAD ? 1 : 0; }

MTXID mtx_parent(MTXID id) {
    if (id == MTXID_BAD) return MTXID_BAD;
    return live_record(id).parent;
}

void mtx_set_oom_handler(MTX_OOM_HANDLER handler) { g_oom_handler = handler; }

int mtx_oom_first_try() { return g_first_try; }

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

int mtx_is_live(MTXID id) { return is_live(id) ? 1 : 0; }

void mtx_reset() {
    for (int32_t i = 0; i < g_high_water; ++i) {
        mtx_record& r = g_records[i];
        for (uint32_t k = 0; k < r.count; ++k) {
            if (is_carved(r.blocks[k])) release_entry(r.blocks[k]);
            else g_heap.release(r.blocks[k]);
        }
        r.count = 0;
        drop_chunk(r);
        if (r.blocks != nullptr) g_heap.release(r.blocks);
    }
    if (g_records != nullptr) g_heap.release(g_records);
    g_records = nullptr;
    g_capacity = 0;
    g_high_water = 0;
    g_free_head = MTXID_BAD;
    g_oom_handler = nullptr;
    g_first_try = 0;
    g_destroy_count = 0;
    cache_flush();
    g_heap = kProcessHeap;
    g_cache_wanted = MTX_BLOCK_CACHE != 0;
    g_cache_on = g_cache_wanted;
}

}  // namespace testhooks
