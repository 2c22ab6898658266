// Memory contexts.
//
// Every heap block the engine owns belongs to a memory context, named by a small integer id.
// A context records its blocks and may own child contexts: destroying it frees its blocks and
// destroys all its descendants in one call, clearing it does the same but keeps the context.
// Nothing is ever run on the blocks (no destructors): they are plain storage.
//
// The module also owns the engine's only out-of-memory policy: when the heap refuses a request,
// the installed handler is asked before each retry whether to try again.
//
// Caller errors are checked always: an id that is not a live context, a block that is not
// recorded in the named context, an attach that would make a context its own ancestor, and a
// copy of size 0 stop the process with an assertion.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Index of a context record; stays valid until the context is destroyed, then is reused
// (the most recently freed id first).
using MTXID = int32_t;

// "No context"; also no parent, no child, no sibling, and the invalid value of other ids.
inline constexpr MTXID MTXID_BAD = 0x7fffffff;

// Out-of-memory handler: returns nonzero to ask for another try, 0 to give up.
using MTX_OOM_HANDLER = int (*)();

// Creates a context (not attached anywhere) that remembers the creator's source file (stored, not
// copied: pass a literal) and line. MTXID_BAD when the context table cannot be created or grown.
MTXID mtx_open(const char* file, int line);

// mtx_open and mtx_attach(parent, new context) in one step; parent must be live.
MTXID mtx_open_child(MTXID parent, const char* file, int line);

// Makes child a child of parent (at the front of its child list), detaching it from a former
// parent. Attaching a context to itself does nothing. Returns 1.
int mtx_attach(MTXID parent, MTXID child);

// New block of size bytes (0 is taken as 1) recorded in the context; null when out of memory
// (the error stack then holds message 101 and has been printed).
void* mtx_alloc(MTXID id, size_t size);

// New block of size bytes like mtx_alloc, cut from a chunk of the context's for a small size: for
// many small blocks made together (each costs less to make and to release, and they lie side by
// side). The block is one of the context's like any other (freed, resized, moved one by one); its
// chunk goes back to the heap when its last block is released.
void* mtx_carve(MTXID id, size_t size);

// Carving many blocks one after another: the caller holds the context's cutting state (its chunk's
// free room) in a run and carves each block inline, as mtx_carve would carve it. Between
// mtx_carve_begin and mtx_carve_end the context may be used through the run only; mtx_carve_end
// enters the state back. The run is passed by value, so that a caller's copy can live in registers.
//
// A context records a chunk it cuts from once (not each block cut from it), and owns the blocks of
// the chunk that are still its own through it: the chunk counts them (`owned`). A carved block
// moved to another context is recorded there on its own, as a block of its own would be, and
// counted in the chunk's `refs`.
struct mtx_carve_chunk {
    uint16_t owned;  // blocks of it its context owns through it
    uint16_t refs;   // blocks of it recorded on their own, plus one while its context records it
    uint16_t size;   // bytes of the chunk, this header included (chunks are at most 4,096 bytes)
    uint16_t top;    // where its free room began when its context last stopped cutting from it
};
// Before each carved block lies one word: how far the block lies from the start of its chunk
// (bits 0-11), its size (12-21), its state (22-23) and, for one owned through its chunk, which
// use of the chunk's memory it was cut in (24-39) and where the chunk is recorded in its context
// (40-63). The chunk's header and each block's take 8 bytes, so that blocks cut one after another
// stay 16-byte aligned.
inline constexpr unsigned MTX_CARVE_SIZE_SHIFT = 12;
inline constexpr unsigned MTX_CARVE_STATE_SHIFT = 22;
inline constexpr unsigned MTX_CARVE_USE_SHIFT = 24;
inline constexpr unsigned MTX_CARVE_INDEX_SHIFT = 40;
inline constexpr uint64_t MTX_CARVE_FREED = 0;   // freed (or released with its context)
inline constexpr uint64_t MTX_CARVE_OWN = 1;     // recorded on its own, in a block table
inline constexpr uint64_t MTX_CARVE_THROUGH = 2; // owned by its context through its chunk
struct mtx_carve_run {
    char* at;  // free room of the chunk
    char* end;
    mtx_carve_chunk* chunk;
    uint64_t stamp;  // the chunk's share of its blocks' header words (state and index)
    void* block;     // what the slow way carved (null when memory failed)
    MTXID id;
};

// Starts a run on a live context, its next chunk made to hold about `bytes` bytes of blocks
// (within the chunks' bounds).
mtx_carve_run mtx_carve_begin(MTXID id, size_t bytes);
// mtx_open_child and a run begun on the new context with mtx_carve_begin(id, bytes) and ended
// without a block carved, in one step: the context then has its first chunk (when one is kept)
// for the run its maker is about to begin.
MTXID mtx_open_child_carving(MTXID parent, const char* file, int line, size_t bytes);
// Ends a run whose cutting stopped at `at`.
void mtx_carve_stop(MTXID id, char* at);
// Ends the run: the context is used as before. (The run's fields go to the call in registers: a
// copy of the whole run made for it would be read back in wide loads that wait for the narrow
// stores that made it.)
inline void mtx_carve_end(const mtx_carve_run& run) { mtx_carve_stop(run.id, run.at); }
// The carving of mtx_carve_cut that needs a new chunk (or a block too large to carve): the run
// after it, the block in its `block`.
mtx_carve_run mtx_carve_cut_slow(mtx_carve_run run, size_t size);

#if defined(__SANITIZE_ADDRESS__)
#define MTX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MTX_ASAN 1
#endif
#endif
#if defined(MTX_ASAN)
#include <sanitizer/asan_interface.h>
#define MTX_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define MTX_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define MTX_POISON(addr, size) ((void)(addr), (void)(size))
#define MTX_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

// Largest block carved from a chunk; larger ones are allocated on their own.
inline constexpr size_t MTX_CARVE_LARGEST = 512;
// Largest carved block its context takes back when it is freed (mtx_free, or a resize that moves
// it), for the next mtx_carve of its size class: freeing and carving such blocks again costs what a
// free list costs. (The context keeps them while it cuts from the chunk they lie in.)
inline constexpr size_t MTX_SPARE_LARGEST = 120;

// Bytes a carved block of 1 to 512 bytes takes of its chunk: its header and the block, 16-byte
// aligned (a block's header lies in the 8 bytes before it).
constexpr size_t mtx_carve_need(size_t size) {
    return (sizeof(uint64_t) + size + 15) & ~size_t{15};
}

// Cuts a block of `size` bytes at `at` of `chunk` (the free room, 8 bytes short of a 16-byte
// boundary), which has the room, as a block its context owns through the chunk (`stamp`: the
// run's); the block.
inline void* mtx_carve_place(char* at, mtx_carve_chunk* chunk, size_t size, uint64_t stamp) {
    ++chunk->owned;
    char* block = at + sizeof(uint64_t);
    const uint64_t word = stamp | (uint64_t)size << MTX_CARVE_SIZE_SHIFT | (uint64_t)(block - reinterpret_cast<char*>(chunk));
    MTX_UNPOISON(at, sizeof word);
    std::memcpy(at, &word, sizeof word);
    MTX_POISON(at, sizeof word);
    MTX_UNPOISON(block, size);
    return block;
}

// mtx_carve_place for a caller placing many blocks of one run in a row, with what they share
// computed once: `base` is mtx_carve_base(run), `sized` mtx_carve_sized(size). The chunk's count of
// owned blocks is left to the caller, who adds the blocks it placed (mtx_carve_owned) before it
// carves otherwise or ends the run. (The header word's fields do not overlap: their sum is the
// word.)
inline uint64_t mtx_carve_base(const mtx_carve_run& run) {
    return run.stamp + sizeof(uint64_t) - (uint64_t)reinterpret_cast<uintptr_t>(run.chunk);
}
constexpr uint64_t mtx_carve_sized(size_t size) { return (uint64_t)size << MTX_CARVE_SIZE_SHIFT; }
inline void* mtx_carve_place_shared(char* at, uint64_t base, uint64_t sized) {
    const uint64_t word = base + (uint64_t)reinterpret_cast<uintptr_t>(at) + sized;
    MTX_UNPOISON(at, sizeof word);
    std::memcpy(at, &word, sizeof word);
    MTX_POISON(at, sizeof word);
    char* block = at + sizeof(uint64_t);
    MTX_UNPOISON(block, sized >> MTX_CARVE_SIZE_SHIFT);
    return block;
}
inline void mtx_carve_owned(const mtx_carve_run& run, size_t blocks) {
    run.chunk->owned = (uint16_t)(run.chunk->owned + blocks);
}

// New block of size bytes (1 to 512) carved in the run's context, as mtx_carve makes it, `need`
// being mtx_carve_need(size) (for callers that have it at hand); null when out of memory.
inline void* mtx_carve_cut_small(mtx_carve_run& run, size_t size, size_t need) {
    if ((size_t)(run.end - run.at) >= need) {
        char* at = run.at;
        run.at += need;
        return mtx_carve_place(at, run.chunk, size, run.stamp);
    }
    run = mtx_carve_cut_slow(run, size);
    return run.block;
}

// New block of size bytes carved in the run's context, as mtx_carve makes it; null when out of memory.
inline void* mtx_carve_cut(mtx_carve_run& run, size_t size) {
    // Larger blocks (and size 0) take the slow way.
    if (size - 1 < MTX_CARVE_LARGEST) return mtx_carve_cut_small(run, size, mtx_carve_need(size));
    run = mtx_carve_cut_slow(run, size);
    return run.block;
}

// New block holding a copy of size (> 0) bytes of src; null when out of memory.
void* mtx_copy(MTXID id, const void* src, size_t size);

// Makes room in the context's block table for `more` further blocks in one step (a caller about to
// make many blocks spares the table its stepwise growth). 1, or 0 when the table cannot grow.
int mtx_reserve(MTXID id, size_t more);

// Resizes a block recorded in the context (size 0 is taken as 1), keeping its contents. Null when
// out of memory; the old block then stays valid and recorded in the context.
void* mtx_realloc(MTXID id, void* block, size_t size);

// Frees one block recorded in the context. Returns 1.
int mtx_free(MTXID id, void* block);

// Hands a block recorded in source over to target without copying. 1, or 0 when the target's
// block table cannot grow (the block then stays in source).
int mtx_move(MTXID target, MTXID source, void* block);

// Frees the context's blocks and destroys its descendants; the context stays live. Returns 1.
int mtx_clear(MTXID id);

// Frees the context's blocks, destroys its descendants and the context itself. Returns 1.
int mtx_destroy(MTXID id);

// Gives what freed memory the process keeps back: the small blocks and chunks kept for reuse go
// to the heap, and the heap's free memory to the system. For moments when nothing waits (an
// engine whose loop has been idle): the blocks made next come from the system again.
void mtx_give_back();

// Parent of the context or MTXID_BAD; MTXID_BAD passed in is returned unchanged.
MTXID mtx_parent(MTXID id);

// Number of blocks the live context holds (its descendants' not counted).
size_t mtx_blocks_held(MTXID id);

// 1 when the live context has child contexts.
int mtx_has_children(MTXID id);

// 1 when the live context holds exactly `blocks` blocks and has neither a parent nor children
// (mtx_blocks_held, mtx_parent and mtx_has_children in one): a context that can be used again as
// it is.
int mtx_holds_only(MTXID id, size_t blocks);

// Installs the out-of-memory handler (null: none; the first failure then gives up at once).
void mtx_set_oom_handler(MTX_OOM_HANDLER handler);

// 1 while the handler is being called for the first time for the current failure, else 0; lets a
// handler tell that a new series of failures has begun.
int mtx_oom_first_try();

// The retry policy of the programs' out-of-memory handlers. A first try (of a new series of
// failures) starts the series at `now` (kept by the caller in *started) and prints `first`; a try
// more than 300 seconds into the series prints "Aborting..." and answers 0 (give up); any other
// prints `again`. A try that goes on calls `sleep_ten` (ten seconds) and answers 1.
int mtx_oom_retry(int first_try, int64_t now, int64_t* started, const char* first, const char* again,
                  void (*sleep_ten)());

// Between these two calls (they nest) a request the heap refuses fails at once, without asking the
// handler: a process serving others from an event loop must not wait there for memory to come back.
void mtx_oom_fail_fast_begin();
void mtx_oom_fail_fast_end();

// A context for a scope: opened on construction, destroyed with the scope.
struct mtx_scoped {
    MTXID id;
    mtx_scoped(const char* file, int line) : id(mtx_open(file, line)) {}
    ~mtx_scoped() {
        if (id != MTXID_BAD) mtx_destroy(id);
    }
    mtx_scoped(const mtx_scoped&) = delete;
    mtx_scoped& operator=(const mtx_scoped&) = delete;
};

// Diagnostic hook kept for callers; prints nothing. Returns 1.
int mtx_dump(MTXID id, const char* text = nullptr);

namespace testhooks {

// The heap under the contexts; tests replace it to make requests fail. trim gives unused heap
// memory back to the system (done once per 5,001 destroys, and by mtx_give_back).
struct mtx_heap {
    void* (*alloc)(size_t size);
    void* (*resize)(void* block, size_t size);
    void (*release)(void* block);
    void (*trim)();
};

// Installs a heap (null restores the process heap). Blocks must be freed by the heap that made them,
// and the 8 bytes before each block must be readable (the contexts read them to tell a carved
// block from one of the heap's).
void mtx_set_heap(const mtx_heap* heap);

// Turns the keeping of small freed blocks for reuse on or off (it is on in builds without
// AddressSanitizer, which must see every free, and off under it); off gives every kept block back.
// Returns the former setting.
int mtx_set_block_cache(int on);

// Number of blocks recorded in a live context.
size_t mtx_block_count(MTXID id);

// Blocks held by a live context and all its descendants, each descendant counted as one more.
size_t mtx_tree_size(MTXID id);

// Where a block of its own stands in its context's table (0 the oldest slot), -1 when the context
// does not record it so.
long mtx_block_slot(MTXID id, const void* block);

// 1 when id names a live context.
int mtx_is_live(MTXID id);

// Forgets every context (blocks are released) and restores the module's start state.
void mtx_reset();

}  // namespace testhooks
