// Tables: the associative storage behind every Tavrin `table` value. Keys and values live in two
// arrays in insertion order (a deletion moves the last entry into the hole); an index maps each key
// to its slot. Two keys are the same key when their plain text forms are equal, which the index
// tells from the key cells themselves (see tabl_key_form). A table may be bounded to a maximum
// entry count: an insertion beyond it evicts an older entry round-robin. A one-entry cache serves
// repeated lookups of the same integral key.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/mtx.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"

inline constexpr uint32_t TABL_SIGNATURE = 0x5441424D;
// Cached key meaning "nothing cached".
inline constexpr uint32_t TABL_NO_CACHED_KEY = 0xABCDEF;
inline constexpr int32_t TABL_INDEX_PENDING = 2;

// Key identity. A key's plain text form is a type byte (after an 'o' when the cell is generic),
// then its value; two keys are the same key when those texts are equal. The text need not be
// written to tell: a key is taken apart into what its text is made of, and two texts are equal
// exactly when the parts are.
//   head   the type byte (lower case with a value, upper case without), with 'o' in the byte above
//          it for a generic cell holding a value; 'O' alone for a generic cell holding none; 0 for
//          keys whose text is not taken apart (arrays, tables, records, byte strings, and cells of
//          no text form), which are compared by their written texts
//   word   an integral value; a float's bits (every NaN of one sign as one: they are all written
//          "nan", or "-nan"); a string's length; 0 where the text holds no value
//   bytes  a string's characters, else none
// The words of floats are told apart by their bits because "%.16g" writes every single-precision
// value other than a NaN differently (0 and -0 included).
struct tabl_key_form {
    uint32_t head;
    uint32_t word;
    const char* bytes;
};

inline constexpr uint32_t TABL_FLOAT_NAN = 0x7fc00000u;

// The form of a cell whose tag is `tag` (the cell's own, or the one it is held with).
inline tabl_key_form tabl_form_of(uint32_t tag, const dval* cell) {
    const uint32_t bt = tag >> DVAL_BT_SHIFT;
    const bool init = (tag & DVAL_TAG_INIT) != 0;
    tabl_key_form f{0, 0, nullptr};
    if ((tag & DVAL_TAG_GENERIC) && !init) {
        f.head = 'O';
        return f;
    }
    if (bt - 1u < (uint32_t)BT_TIME) {
        if (init) f.word = dval_get_word(cell);
    } else if (bt == (uint32_t)BT_FLOAT) {
        if (init) {
            const uint32_t w = dval_get_word(cell);
            f.word = (w & 0x7fffffffu) > 0x7f800000u ? (w & 0x80000000u) | TABL_FLOAT_NAN : w;
        }
    } else if (bt == (uint32_t)BT_STRING) {
        if (init) {
            const dstr* d = static_cast<const dstr*>(dval_get_ptr(cell));
            f.bytes = d ? dstr_text(d) : "";
            f.word = d ? (uint32_t)dstr_length(d) : 0;
        }
    } else if (bt != (uint32_t)BT_VOID) {
        return f;
    }
    f.head = ((init ? 0x60u : 0x40u) + bt) | ((tag & DVAL_TAG_GENERIC) ? (uint32_t)'o' << 8 : 0u);
    return f;
}

// Whether the form's word alone tells keys of its head apart (no bytes to compare, no text).
inline bool tabl_form_by_word(const tabl_key_form& f) { return f.head != 0 && f.bytes == nullptr; }

// The index hash of a form whose text is not taken apart is that of its text (tabl_text_hash).
// Within one head the hash of a form told apart by its word is a one-to-one function of the word,
// so that in a table whose keys all share that head equal hashes mean the same key.
inline uint32_t tabl_word_hash(uint32_t head, uint32_t word) {
    uint32_t h = word ^ head * 0x9E3779B9u;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}
uint32_t tabl_text_hash(uint32_t head, const char* text, size_t n);
inline uint32_t tabl_form_hash(const tabl_key_form& f) {
    return f.bytes == nullptr ? tabl_word_hash(f.head, f.word) : tabl_text_hash(f.head, f.bytes, f.word);
}

// Whether two key cells are the same key (their plain text forms are equal), and the index hash of
// a key cell (equal for the same key); what a table's index decides by, each cell taken with its
// own tag.
bool tabl_same_key(const dval* a, const dval* b);
uint32_t tabl_key_hash(const dval* key);

struct tabl {
    MTXID mtx;             // the table's own context
    dval def;              // value for a missing key; void without value when none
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
    // The key index, open addressing over a power-of-two number of places, at most half of them
    // used: a used place holds (hash << 32) | (slot + 1), a free one 0. Each key is entered with
    // the hash of its form as the keys array holds it. Made on first need.
    uint64_t* index;
    uint32_t index_mask;   // places - 1; 0 while there is no index
    // The head that every indexed key has when all have one head and are told apart by their
    // words alone (a lookup of such a key then decides by the hash), TABL_HEAD_MIXED when they
    // are not or the keys are generic, 0 before the first key.
    uint32_t index_head;
    // A new key may be entered in place, as tabl_fast_elem enters it, while the count is below
    // this: both arrays hold one cell per slot and have room, with as many slots used as there
    // are entries, nothing is evicted, the index (of an indexed table) stays at most half full and
    // holds plain copies of its keys. 0 when not known; set by the table's own operations.
    int32_t append_below;
    // Where the executor last found a string key (see tabl_string_at): looked at first next time.
    int32_t string_slot;
    // Where string keys given as these strings (their blocks: a variable's, an element of an
    // array of keys) were last found through the index, by a hash of the block's address (see
    // tabl_hinted_string): a key looked up again through the same string is tried there before
    // its text is hashed. Only a guess: the key cell there is compared with the key.
    int32_t hint_slot[4];
    const dstr* hint_key[4];
    uint32_t signature;
    // Where the entries lie: a number that no other table and no earlier state of this one has
    // had (tabl_new_layout), renewed whenever a key or value cell may have moved or gone (an entry
    // made other than in place, deleted or evicted, the table cleared, its value cells made). While
    // it is the same, a key cell and a value cell found earlier are still where they were and still
    // belong to each other: the executor keeps what its instructions found by it. An entry made at
    // the end without moving either array (in place by tabl_fast_elem, or by tabl_elem in the room
    // the arrays have) keeps the layout, each in a cell both arrays already hold and take into use
    // with it: a layout vouches for keys found, never for a key's absence.
    uint64_t layout;
    // The arrays as tabl_string_at reads them, checked once per layout (tabl_check_view): while
    // view_layout is the layout, both arrays hold a cell for every entry (the keys one cell each), and
    // the cells of slot 0 begin at view_keys and view_values, view_stride cells per value.
    uint64_t view_layout;  // 0: not checked since the table was made
    dval* view_keys;
    dval* view_values;
    int64_t view_stride;
};

// Checks that the table's arrays hold a cell for every entry, the keys one cell each, and notes
// where they lie for this layout (tabl::view_layout); false when they do not (nothing noted).
bool tabl_check_view(tabl* t);

// The last layout number given out (see tabl::layout); 0 is never one.
extern uint64_t tabl_layouts;
inline void tabl_new_layout(tabl* t) { t->layout = ++tabl_layouts; }

inline constexpr uint32_t TABL_HEAD_MIXED = 0xFFFFFFFFu;

// The place of the index entry of a key of hash h told apart by its hash (see tabl::index_head):
// its slot, or -1 when absent, with *free_at the free place that ends its cluster.
inline int tabl_index_slot(const tabl* t, uint32_t h, uint32_t* free_at) {
    const uint32_t mask = t->index_mask;
    const uint64_t* index = t->index;
    for (uint32_t i = h & mask;; i = (i + 1) & mask) {
        const uint64_t e = index[i];
        if (e == 0) {
            *free_at = i;
            return -1;
        }
        if ((uint32_t)(e >> 32) == h) return (int)(uint32_t)e - 1;
    }
}

// The value cell of an integral key (its payload word and base type) of a table cell with a value
// whose keys are a run and hold it, found by arithmetic alone (what tabl_elem finds for it); none
// for any other key or table. Nothing is written.
[[gnu::always_inline]] inline dval* tabl_run_elem(const dval* cell, uint32_t word, int bt) {
    const tabl* t = static_cast<const tabl*>(dval_get_ptr(cell));
    if (t == nullptr || t->signature != TABL_SIGNATURE || t->hashed != 0 || t->run_bt != bt) return nullptr;
    const uint32_t slot = word - t->run_first;
    if (slot >= static_cast<uint32_t>(t->count) || !dval_has_init(&t->values)) return nullptr;
    dary* va = static_cast<dary*>(dval_get_ptr(&t->values));
    if (va == nullptr || static_cast<int64_t>(slot) + 1 >= va->used) return nullptr;
    return dary_slot(va, static_cast<int>(slot) + 1);
}

// The value cell of an integral key (a cell with a value and no generic mark) of a table whose
// keys are a run, or of an indexed table whose keys all have the key's head (what tabl_elem finds
// for it, and the one-entry cache primed as it primes it), reached without a call; with `create`
// also a key not yet in the table entered when the table has room for it in place (see
// tabl::append_below); the key the one-entry cache holds, from its slot. None when the table is not
// such a table (tabl_elem then decides).
[[gnu::always_inline]] inline dval* tabl_fast_elem(dval* cell, const dval* key, int create) {
    if (!dval_has_init(cell)) return nullptr;
    tabl* t = static_cast<tabl*>(dval_get_ptr(cell));
    if (t == nullptr || t->signature != TABL_SIGNATURE) return nullptr;
    const uint32_t word = dval_get_word(key);
    const int bt = dval_raw_basetype(key);
    // (the key compared first: a miss costs one test)
    if (t->cached_key == word && word != TABL_NO_CACHED_KEY && t->cached_bt == bt) {
        // The key looked up last (a read and a store of one element in a row): its slot at once.
        dary* va = static_cast<dary*>(dval_get_ptr(&t->values));
        const int32_t s = t->cached_slot;
        if (!dval_has_init(&t->values) || va == nullptr || s < 0 || static_cast<int64_t>(s) + 1 >= va->used)
            return nullptr;
        return dary_slot(va, s + 1);
    }
    const int n = t->count;
    uint32_t slot;
    uint32_t h = 0;
    uint32_t free_at = 0;
    if (t->hashed == 0) {
        if (bt != t->run_bt || n == 0) return nullptr;
        slot = word - t->run_first;
    } else {
        const uint32_t head = 0x60u + (uint32_t)bt;
        if (t->hashed != 1 || t->index_head != head) return nullptr;
        h = tabl_word_hash(head, word);
        const int s = tabl_index_slot(t, h, &free_at);
        slot = s >= 0 ? (uint32_t)s : (uint32_t)n;
    }
    if (!dval_has_init(&t->values)) return nullptr;
    dary* va = static_cast<dary*>(dval_get_ptr(&t->values));
    if (slot < static_cast<uint32_t>(n)) {
        if (va == nullptr || static_cast<int64_t>(slot) + 1 >= va->used) return nullptr;
    } else {
        if (!create || slot != static_cast<uint32_t>(n) || n >= t->append_below) return nullptr;
        dary* ka = static_cast<dary*>(dval_get_ptr(&t->keys));
        dary_cells(ka)[n + 1] = *key;
        ka->used = n + 2;
        va->used = n + 2;
        t->count = n + 1;
        if (t->hashed != 0) t->index[free_at] = static_cast<uint64_t>(h) << 32 | static_cast<uint32_t>(n + 1);
    }
    t->cached_key = word;
    t->cached_bt = bt;
    t->cached_slot = static_cast<int32_t>(slot);
    return dary_slot(va, static_cast<int>(slot) + 1);
}

// The index hash of a string key with a value (no generic mark): what tabl_key_hash gives for it.
inline uint32_t tabl_string_hash(const char* text, size_t n) {
    return tabl_text_hash(0x60u + (uint32_t)BT_STRING, text, n);
}

// Whether two strings of one length have the same characters: up to seven and the NUL compared as
// one word of each (every string's block has room for eight: see dstr::capacity), the bytes past
// the NUL shifted out; up to sixteen as two overlapping words of each (never reading past the
// characters); longer ones by memcmp (only when kAnyLength: without it the caller knows the length
// is at most sixteen, and nothing is called).
template <bool kAnyLength>
[[gnu::always_inline]] inline bool tabl_same_text_of_length(const dstr* a, const dstr* b) {
    const uint32_t n = a->length - 1;
    const char* p = dstr_text(a);
    const char* q = dstr_text(b);
    if (n >= 8) {
        if constexpr (kAnyLength) {
            if (n > 16) return std::memcmp(p, q, n) == 0;
        }
        uint64_t x, y, u, v;
        std::memcpy(&x, p, 8);
        std::memcpy(&y, q, 8);
        std::memcpy(&u, p + n - 8, 8);
        std::memcpy(&v, q + n - 8, 8);
        return ((x ^ y) | (u ^ v)) == 0;
    }
    uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    const unsigned past = 8 * (7 - n);  // the bits of the bytes after the NUL
    if constexpr (std::endian::native == std::endian::little) return ((x ^ y) << past) == 0;
    else return ((x ^ y) >> past) == 0;
}

// Whether two strings have the same characters.
[[gnu::always_inline]] inline bool tabl_same_text(const dstr* a, const dstr* b) {
    return a->length == b->length && tabl_same_text_of_length<true>(a, b);
}

// The table of a table cell with a value, or none.
[[gnu::always_inline]] inline tabl* tabl_of_cell(dval* cell) {
    if (!dval_has_init(cell)) return nullptr;
    tabl* t = static_cast<tabl*>(dval_get_ptr(cell));
    return t != nullptr && t->signature == TABL_SIGNATURE ? t : nullptr;
}

// The value cell of slot when that slot holds the string key as a string without generic mark
// (the table's keys are then strings: a table of generic keys holds every key marked, one of
// another type holds no string), else none.
[[gnu::always_inline]] inline dval* tabl_string_at(tabl* t, int64_t slot, const dstr* key) {
    // (The arrays' bounds and cell sizes are checked once per layout; an entry's slot below the
    // count then has its cells.)
    if (__builtin_expect(t->view_layout != t->layout, 0) && !tabl_check_view(t)) return nullptr;
    if ((uint64_t)slot >= (uint64_t)(uint32_t)t->count) return nullptr;
    const dval* k = t->view_keys + slot;
    constexpr uint32_t kShape = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT;
    if ((k->tag & kShape) != (((uint32_t)BT_STRING << DVAL_BT_SHIFT) | DVAL_TAG_INIT)) return nullptr;
    const dstr* d = static_cast<const dstr*>(dval_get_ptr(k));
    if (d == nullptr || !tabl_same_text(d, key)) return nullptr;
    return t->view_values + slot * t->view_stride;
}

// The string of the key in a slot where tabl_string_at has just found a key.
inline const dstr* tabl_string_of(const tabl* t, int64_t slot) {
    return static_cast<const dstr*>(dval_get_ptr(t->view_keys + slot));
}

// The place of a string's block among a table's hints (tabl::hint_key).
inline uint32_t tabl_hint_place(const dstr* key) {
    return (uint32_t)(reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B1u >> 30;
}

// The value cell of a string key present in a table whose keys are strings, found where the table
// last gave a string key or where this string (its block) was last found; none otherwise (the
// index then decides). Either place becomes the last one given.
[[gnu::always_inline]] inline dval* tabl_hinted_string(tabl* t, const dstr* key) {
    if (dval* v = tabl_string_at(t, t->string_slot, key)) return v;
    const uint32_t h = tabl_hint_place(key);
    if (t->hint_key[h] != key) return nullptr;
    const int32_t slot = t->hint_slot[h];
    dval* v = tabl_string_at(t, slot, key);
    if (v != nullptr) t->string_slot = slot;
    return v;
}

// Notes where a string key (given as the string `key`) was found through the index.
inline void tabl_note_string(tabl* t, const dstr* key, int32_t slot) {
    const uint32_t h = tabl_hint_place(key);
    t->hint_key[h] = key;
    t->hint_slot[h] = slot;
    t->string_slot = slot;
}

// A hash that the index of a table held no entry of, and the table's state then (its layout and
// count: an entry made in place keeps the layout): while both are the same, no key of that hash is
// in the table. Noted by the lookups that go through the index and find nothing (unless another
// key has the hash), so that a store of the key that follows at once enters it without looking
// again (tabl_elem).
struct tabl_absent_hash {
    uint64_t layout;
    int32_t count;
    uint32_t hash;
};
extern tabl_absent_hash tabl_absent;
// (Out of line: the lookups that find their key, inlined in many places, carry only the call.)
[[gnu::cold, gnu::noinline]] void tabl_note_absent(const tabl* t, uint32_t hash);

// tabl_find_string past the place `at` of an entry of the hash that is another key's (such
// entries are rare: the lookup goes on out of line, and notes nothing when it ends).
[[gnu::noinline]] dval* tabl_find_string_past(tabl* t, const dstr* key, uint32_t hash, uint32_t at,
                                              int32_t* slot_out);

// The value cell of a string key present in a table whose keys are strings, found through the
// index by the key's hash (as tabl_string_hash gives it) and its characters, reached without a
// call; *slot_out (when given) gets its slot. None when the key is not found or the table has not
// indexed its keys (yet), which tabl_elem then decides (entering it, the default, the error). A
// hash that is not the text's only ever misses: a found entry has the key's characters.
[[gnu::always_inline]] inline dval* tabl_find_string(tabl* t, const dstr* key, uint32_t hash, int32_t* slot_out) {
    if (t->hashed != 1 || t->index == nullptr) return nullptr;
    const uint32_t mask = t->index_mask;
    const uint64_t* index = t->index;
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
        const uint64_t e = index[i];
        if (e == 0) {
            tabl_note_absent(t, hash);
            return nullptr;
        }
        if ((uint32_t)(e >> 32) != hash) continue;
        const int64_t slot = (int64_t)(uint32_t)e - 1;
        if (dval* v = tabl_string_at(t, slot, key)) {
            if (slot_out != nullptr) *slot_out = (int32_t)slot;
            return v;
        }
        return tabl_find_string_past(t, key, hash, i, slot_out);
    }
}

// The value cell of a string key present in a table whose keys are strings, found through the
// index by the hash the string keeps (made and kept on first need, so that a key looked up again
// and again is hashed once), as tabl_find_string finds it. A kept hash that is not the text's (a
// change of the text that did not drop it) finds nothing: the hash is then made again, kept, and
// looked up once more. When the key is not found, *text_hash (when given) gets the text's hash.
[[gnu::always_inline]] inline dval* tabl_find_string_key(tabl* t, const dstr* key, int32_t* slot_out,
                                                         uint32_t* text_hash) {
    const uint32_t kept = key->hash;
    if (kept != 0) {
        if (dval* v = tabl_find_string(t, key, kept, slot_out)) return v;
    }
    const uint32_t h = tabl_string_hash(dstr_text(key), static_cast<size_t>(dstr_length(key)));
    if (text_hash != nullptr) *text_hash = h;
    if (h == kept) return nullptr;
    const_cast<dstr*>(key)->hash = h;  // a cache beside the text, not the value
    return tabl_find_string(t, key, h, slot_out);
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
