// Hash table: text keys, one pointer-sized data word per key.
//
// The table grows one bucket at a time (linear dynamic hashing), so no insertion ever rehashes the
// whole table. Buckets live in segments of 32 reached through a directory; a bucket is split when
// the table holds more than five keys per bucket. All memory lives in two contexts of the table's
// own (the table and its segments in one, the entries in a child of it), so a table disappears
// with the context it was created under, and clearing it is one context release.
//
// Iteration order is bucket order, then chain order. It is stable for a given sequence of
// operations (other modules' dumps rely on that), but callers must not depend on any particular
// order. Changing a table during a traversal is a caller error.
//
// Every operation checks the table's (and iterator's) signature and stops the program with an
// assertion when it is wrong.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"

struct htbl;
struct htbl_iter;

// A table handle is the header's address.
using HTBLID = htbl*;
inline constexpr HTBLID HTBLID_BAD = nullptr;

// Last word of a valid table header and iterator; 0 once destroyed or ended.
inline constexpr uint32_t HTBL_SIGNATURE = 0x50e8da;

// New empty table whose contexts hang under parent (MTXID_BAD: under none). Null on any failure
// (partial allocations are released).
HTBLID htbl_create(MTXID parent);

// Stores data under a copy of key, replacing the data of an existing key. 1, or 0 when the entry
// could not be allocated.
int htbl_insert(HTBLID table, const char* key, uintptr_t data);

// Stores data under a copy of a key that is not in the table yet: 1; -1, and nothing changed, when
// the key is there already; 0 when the entry could not be allocated. One search where a lookup
// followed by an insertion takes two.
int htbl_insert_new(HTBLID table, const char* key, uintptr_t data);

// Removes the key. 1 when it was present, else 0.
int htbl_delete(HTBLID table, const char* key);

// The key's data word, or 0 when absent (a stored 0 cannot be told from absence).
uintptr_t htbl_lookup(HTBLID table, const char* key);

// Removes every entry; the buckets stay. 1, or 0 when the new entries context cannot be made, in
// which case the whole table has been destroyed.
int htbl_clear(HTBLID table);

// Invalidates the table and releases all its memory. Returns 1.
int htbl_destroy(HTBLID table);

// New iterator before the first entry, or null when out of memory.
htbl_iter* htbl_iter_create(HTBLID table);

// Stores the next entry's key and data into the slots given (either may be null) and returns 1.
// At the end returns 0, and the iterator has then been freed.
int htbl_iter_next(htbl_iter* iter, const char** key, uintptr_t* data);

// Frees an iterator that has not reached its end. Returns 1.
int htbl_iter_free(htbl_iter* iter);

namespace testhooks {

// The table's growth state.
struct htbl_stats {
    uint32_t split;     // next bucket to split
    uint32_t maxp;      // buckets at the start of the current doubling round
    uint32_t keys;
    uint32_t buckets;   // buckets in use
    uint32_t segments;  // allocated segments of 32 buckets
};
htbl_stats htbl_get_stats(HTBLID table);

// Hash value of a key (before it is reduced to a bucket address).
uint32_t htbl_hash(const char* key);

// Largest number of buckets a table grows to; 0 restores the default. 1,024 keeps every table
// within one 32-segment directory (chains then only grow), which benchmarks compare against.
void htbl_set_bucket_limit(uint32_t buckets);

// Restores the module's start state (the default bucket limit).
void htbl_reset();

}  // namespace testhooks
