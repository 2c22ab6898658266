// The shape the layer's record caches share (object versions, dbcv.h; attributes, dbat.h) and the
// rule that keeps what they answer true across cancelled transactions and other engines' commits.
//
// A cache is one array of records in a memory context of its module: at its front the permanent
// region (records stored while the permanent-cache mode is on; they survive flushes and are exported
// as the perm-cache), behind it a ring of ordinary records that is overwritten oldest first. Lookups
// scan the whole array.
//
// Generations. Every record carries the cache generation in which its row was read or written. The
// session starts a new generation (dbs_invalidate_caches) when a transaction that changed rows is
// cancelled or fails to commit, and when another engine has committed changes since this one last
// looked. From then on no record of an earlier generation is current: it answers nothing, a read of
// its row stores the row in its place (a permanent record stays permanent and where it is), and an
// export reads it again first, dropping it when its row is gone. So nothing that a cancelled
// transaction wrote, nor anything that another engine changed, is answered from a cache, and the
// permanent cache stays whole.
#pragma once

#include <cstdint>
#include <cstring>

#include "db/dbad.h"
#include "db/dbs.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"

// The generation current now (never 0: a record that was never stored is not current).
extern uint32_t g_dbcache_generation;
// (A use of the caches: a request's first one asks whether another engine has committed since.)
inline uint32_t dbcache_generation() {
    dbs_use_caches();
    return g_dbcache_generation;
}
// Starts a new generation: no record stored before is current.
void dbcache_new_generation();

// The heading of a cache's dump on the standard error stream: `title` between two rules.
void dbcache_dump_heading(const char* title);

// The import of a perm-cache (the texts an export gave): the permanent-cache mode is on while it
// runs, `init`() readies the cache, and every group of `per` texts is given to `add`(numbers, texts)
// with the `count` integers of its first text ("n;n;...;n"; nothing may follow them when `whole`),
// and answers false for one it refuses. 1, or 0 for a group cut short, a first text of another
// form, a refused group or a failed init (the mode then stays on).
template <class Init, class Add>
int dbcache_import(char** strings, int per, int count, bool whole, Init init, Add add) {
    dbs_set_perm_cache_mode(1);
    if (!init()) return 0;
    int32_t v[16];
    if (count > 16) return 0;
    for (size_t g = 0; strings && strings[g]; g += static_cast<size_t>(per)) {
        for (int k = 1; k < per; ++k)
            if (!strings[g + static_cast<size_t>(k)]) return 0;
        const char* p = strings[g];
        for (int k = 0; k < count; ++k) {
            if (!dbad_read_number(p, &v[k])) return 0;
            if (k + 1 < count) {
                if (*p != ';') return 0;
                ++p;
            }
        }
        if (whole && *p != '\0') return 0;
        if (!add(v, strings + g)) return 0;
    }
    dbs_set_perm_cache_mode(0);
    return 1;
}

// The record array of one cache. Rec has the members in_use, permanent, id and gen (uint32_t).
template <class Rec>
struct dbcache_ring {
    MTXID mtx = MTXID_BAD;
    Rec* recs = nullptr;  // capacity + 1 records
    int capacity;
    int next = 0;      // the next ring record to fill
    int perm_end = 0;  // records [0, perm_end) are the permanent region
    const int start_capacity;

    explicit dbcache_ring(int start) : capacity(start), start_capacity(start) {}

    // Allocates the records on first use, all free; false when memory fails.
    bool allocate(MTXID in) {
        if (recs) return true;
        mtx = in;
        if (mtx == MTXID_BAD) return false;
        const size_t bytes = static_cast<size_t>(capacity + 1) * sizeof(Rec);
        void* p = mtx_alloc(mtx, bytes);
        if (!p) return false;
        std::memset(p, 0, bytes);
        recs = static_cast<Rec*>(p);
        return true;
    }

    // Every record free and both cursors back at the first (records of an earlier database, or of an
    // earlier import, must not stay findable).
    void clear() {
        next = perm_end = 0;
        for (int i = 0; recs && i <= capacity; ++i) recs[i].in_use = 0;
    }

    static bool current(const Rec& r) { return r.gen == dbcache_generation(); }

    // The first record in use that `match` accepts, current or not; -1 when none.
    template <class Match>
    int find(Match match) const {
        for (int i = 0; recs && i < capacity; ++i)
            if (recs[i].in_use && match(recs[i])) return i;
        return -1;
    }

    // Where a row goes. `found` is its record (-1 when none): a permanent one, or any one while an
    // ordinary record is stored, takes the row in place and keeps its kind (*fresh false). Otherwise
    // the row takes a new record (*fresh true): while `permanent` is set the next one of the
    // permanent region, which grows by half when it fills the cache (message `msg` first when the
    // layer is verbose; a failure to grow stops the engine, naming `what`), else the ring's next one.
    int slot(int found, int permanent, bool* fresh, const char* source, int msg, const char* what) {
        *fresh = false;
        if (found >= 0) {
            if (found < perm_end || !permanent) return found;
            recs[found].in_use = 0;  // an ordinary record while permanent ones are stored: stored anew
        }
        *fresh = true;
        if (!permanent) {
            const int i = next++;
            if (next >= capacity) next = perm_end;
            return i;
        }
        const int i = perm_end++;
        if (perm_end >= capacity) {
            if (dbs_verbose()) estack_push(2, source, __LINE__, 0, msg, nullptr);
            VRK_ASSERT_TEXT_AT(source, dbad_regrow(mtx, recs, capacity, capacity + capacity / 2), what);
        }
        next = perm_end;
        return i;
    }

    // A record filled with a row: in use and current, of the kind `slot` chose.
    void stored(Rec& r, bool fresh, int permanent) {
        r.in_use = 1;
        r.gen = dbcache_generation();
        if (fresh) r.permanent = permanent;
    }

    // Drops every record that `match` accepts, permanent or not.
    template <class Match>
    void drop(Match match) {
        for (int i = 0; recs && i < capacity; ++i)
            if (match(recs[i])) recs[i].in_use = 0;
    }

    // Drops every ordinary record; the ring starts again after the permanent region.
    void flush_ordinary() {
        if (!recs) return;
        next = perm_end;
        for (int i = perm_end; i < capacity; ++i) recs[i].in_use = 0;
    }

    // Makes sure more than `spare` ordinary records fit beside the permanent ones; false when memory
    // fails.
    bool resize(int spare) {
        if (capacity - perm_end > spare) return true;
        return dbad_regrow(mtx, recs, capacity, perm_end + spare);
    }

    // The export of the permanent records (the perm-cache): `per` texts of each, which `texts`(record,
    // add) gives to add (false when memory fails), ended by null, all in mtx. First every permanent
    // record that is not current is read again by `fetch`(id) (its record, or null when the row is
    // gone or the read failed, reported), and one whose row is gone is dropped. Null when memory
    // fails or a read failed.
    template <class Fetch, class Texts>
    char** export_permanent(MTXID mtx, int per, Fetch fetch, Texts texts) {
        for (int i = 0; recs && i < perm_end; ++i) {
            if (!recs[i].in_use || !recs[i].permanent || current(recs[i])) continue;
            const estack_entry* top = estack_top();
            if (fetch(recs[i].id)) continue;
            if (estack_top() != top) return nullptr;
            recs[i].in_use = 0;
        }
        int n = 0;
        for (int i = 0; recs && i < perm_end; ++i)
            if (recs[i].in_use && recs[i].permanent) ++n;
        auto** out = static_cast<char**>(mtx_alloc(mtx, static_cast<size_t>(per * n + 1) * sizeof(char*)));
        if (!out) return nullptr;
        int k = 0;
        auto add = [&](const char* text) {
            void* p = mtx_copy(mtx, text, std::strlen(text) + 1);
            out[k++] = static_cast<char*>(p);
            return p != nullptr;
        };
        for (int i = 0; recs && i < perm_end; ++i) {
            // A record dropped from the region leaves a hole that is not exported.
            if (!recs[i].in_use || !recs[i].permanent) continue;
            if (!texts(recs[i], add)) return nullptr;
        }
        out[k] = nullptr;
        return out;
    }

    // Frees the records: the next use starts with an empty cache of the starting capacity.
    void release() {
        if (recs) mtx_free(mtx, recs);
        recs = nullptr;
        capacity = start_capacity;
        next = perm_end = 0;
    }
};
