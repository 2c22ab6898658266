// Tables: the associative storage behind every Tavrin `table` value. Keys and values live in two
// arrays in insertion order (a deletion moves the last entry into the hole); a hash table maps
// each key's plain text form to its slot. A table may be bounded to a maximum entry count: an
// insertion beyond it evicts an older entry round-robin. A one-entry cache serves repeated lookups
// of the same integral key.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/htbl.h"
#include "runtime/mtx.h"
#include "runtime/value/dary.h"
#include "runtime/value/dval.h"

struct dstr;

inline constexpr uint32_t TABL_SIGNATURE = 0x5441424D;
// Cached key meaning "nothing cached".
inline constexpr uint32_t TABL_NO_CACHED_KEY = 0xABCDEF;
inline constexpr int32_t TABL_INDEX_PENDING = 2;

struct tabl {
    MTXID mtx;             // the table's own context
    HTBLID htbl;           // key text -> slot (offset by a non-zero base); made on first need
    dval def;              // value for a missing key; void without value when none
    dstr* key_text;        // scratch: text form of the key being looked up; made on first use
    dval keys;             // array cell of the keys
    dval values;           // array cell of the values
    int32_t count;
    int32_t max;           // 0: unbounded
    int32_t lastdel;       // eviction cursor, -1 after creation
    uint32_t cached_key;   // payload of the last integral key looked up
    int32_t cached_slot;
    int32_t cached_bt;     // base type of the cached key (integer 5 and enum 5 are different keys)
    // While the keys are one run of integral values of the key type (slot s holding run_first + s),
    // a key's slot is found by arithmetic and the hash table stays empty; the first key that
    // breaks the run enters all keys in it (`hashed` becomes 1, until the table is cleared). A table
    // read from its text form, whose keys are known to be distinct, enters them when an operation
    // first needs the hash table (`hashed` is TABL_INDEX_PENDING until then).
    int32_t hashed;
    int32_t run_bt;        // base type of the run's keys
    uint32_t run_first;    // payload of the key in slot 0
    uint32_t signature;
};

// The value cell of a key of a table whose keys are a run (what tabl_elem finds for it, and the
// one-entry cache primed as it primes it), reached without a call; with `create` also the next key
// of the run entered when both arrays have room for it. None when the table is not such a table,
// the key not one of these, or the cache's own path applies (tabl_elem then decides). The key is an
// integral cell with a value and no generic mark.
inline dval* tabl_run_elem(dval* cell, const dval* key, int create) {
    if (!dval_has_init(cell)) return nullptr;
    tabl* t = static_cast<tabl*>(dval_get_ptr(cell));
    if (t == nullptr || t->signature != TABL_SIGNATURE || t->hashed || t->count == 0) return nullptr;
    const uint32_t word = dval_get_word(key);
    const int bt = dval_raw_basetype(key);
    if ((t->cached_key != TABL_NO_CACHED_KEY && t->cached_key == word && t->cached_bt == bt) || bt != t->run_bt ||
        !dval_has_init(&t->values))
        return nullptr;
    const uint32_t slot = word - t->run_first;
    dary* va = static_cast<dary*>(dval_get_ptr(&t->values));
    if (va == nullptr) return nullptr;
    if (slot < static_cast<uint32_t>(t->count)) {
        if (static_cast<int64_t>(slot) + 1 >= va->used) return nullptr;
    } else {
        // The next key: appended as tabl_elem's insertion appends it, storage permitting.
        dary* ka = static_cast<dary*>(dval_get_ptr(&t->keys));
        const int n = t->count;
        if (!create || slot != static_cast<uint32_t>(n) || t->max != 0 || ka == nullptr || !dval_has_init(&t->keys) ||
            ka->esize != 1 || va->esize != 1 || n + 2 > ka->capacity || n + 2 > va->capacity || ka->used != n + 1 ||
            va->used != n + 1)
            return nullptr;
        *dary_slot(ka, n + 1) = *key;
        ka->used = n + 2;
        va->used = n + 2;
        t->count = n + 1;
    }
    t->cached_key = word;
    t->cached_bt = bt;
    t->cached_slot = static_cast<int32_t>(slot);
    return dary_slot(va, static_cast<int>(slot) + 1);
}

// New table in a new context attached under parent (unless MTXID_BAD); none on failure.
tabl* tabl_create(MTXID parent);
// Gives a nil table cell its table (keys and values arrays from the prototype pair). 1 or 0.
int tabl_init_dval(dval* cell);
int tabl_count(const dval* cell);
// Value cell of the key; with `create` a missing key is entered. None on error (4500, 4501).
dval* tabl_elem(dval* cell, const dval* key, int create);
// 1 when the key is present.
int tabl_lookup_key(dval* cell, const dval* key);
// out := copy (in mtx) of the key in slot. 1 or 0 (4500).
int tabl_key_at(MTXID mtx, const dval* cell, int slot, dval* out);
// Removes the key, moving its value into out (in mtx) when given. 1 (also when absent).
int tabl_delete(MTXID mtx, dval* cell, const dval* key, dval* out);
int tabl_set_default(dval* cell, const dval* value);
int tabl_set_max(dval* cell, int max);
// out := copy of the keys array (keys != 0) or of the values array. 1 or 0.
int tabl_copy_list(int keys, MTXID mtx, const dval* cell, dval* out);
int tabl_clear(dval* cell);
// Record-to-table cast; a temporary cell, or none (4502, 4503).
dval* tabl_convert(MTXID mtx, dval* record, const dval* target);
int tabl_move_to_mtx(MTXID mtx, dval* cell);
// Key and value prototypes of a table cell (nil or not).
const dval* tabl_key_proto(const dval* cell);
const dval* tabl_value_proto(const dval* cell);

// Dispatcher slots.
int tabl_free_dval(dval* cell);
int tabl_copy_dval(MTXID mtx, const dval* src, dval* dst);
int tabl_assign_dval(dval* dst, dval* src, int copy);
int tabl_move_dval(MTXID mtx, dval* src, dval* dst);
int tabl_same_shape(const dval* a, const dval* b);
int tabl_dump(const dval* cell, int indent, FILE* stream);
int tabl_data_size(const dval* cell);

// Text form.
dstr* tabl_serialize(MTXID mtx, dstr* out, const dval* cell);
dstr* tabl_serialize_deep(MTXID mtx, dstr* out, const dval* cell);
const char* tabl_deserialize(MTXID mtx, const char* p, const char* end, dval* cell, int depth);
const char* tabl_deserialize_deep(MTXID mtx, const char* p, const char* end, dval* cell, int depth);
// Reads the table value at p as dval_text_read sends one there (deep and depth as its reader is
// given them), for the readers of values that hold tables: one dispatch less per table.
const char* tabl_text_read(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth);
// Writes the table value's text form as dval_text_put does, and fetches one level of it as
// dval_text_fetch does, for the writers of values that hold tables: one dispatch less per table.
bool tabl_text_put(dval_text_out* out, const dval* cell, int deep);
void tabl_text_fetch(const dval* cell, int level);

namespace testhooks {
// Where a table's slot lookups came from: counts of cache hits (tests of the one-entry cache).
int tabl_cache_hits();
void tabl_reset();
}

// Fills the table slots of the value dispatchers (see dval_containers_register).
void tabl_register_slots();
