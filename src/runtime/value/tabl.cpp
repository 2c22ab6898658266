#include "runtime/value/tabl.h"

#include <charconv>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "platform/vrk_assert.h"
#include "runtime/value/cpst.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval_text.h"
#include "runtime/value/exec_hooks.h"
#include "runtime/value/value_slots.h"

uint64_t tabl_layouts = 0;
tabl_absent_hash tabl_absent{};

dval* tabl_find_string_past(tabl* t, const dstr* key, uint32_t hash, uint32_t at, int32_t* slot_out) {
    const uint32_t mask = t->index_mask;
    for (uint32_t i = (at + 1) & mask;; i = (i + 1) & mask) {
        const uint64_t e = t->index[i];
        if (e == 0) return nullptr;
        if ((uint32_t)(e >> 32) != hash) continue;
        const int64_t slot = (int64_t)(uint32_t)e - 1;
        if (dval* v = tabl_string_at(t, slot, key)) {
            if (slot_out != nullptr) *slot_out = (int32_t)slot;
            return v;
        }
    }
}

void tabl_note_absent(const tabl* t, uint32_t hash) {
    tabl_absent.layout = t->layout;
    tabl_absent.count = t->count;
    tabl_absent.hash = hash;
}

namespace {

const char kSrc[] = "src/tav/tabl";

int g_cache_hits = 0;

tabl* tab_of(const dval* cell) {
    tabl* t = static_cast<tabl*>(dval_get_ptr(cell));
    VRK_NONNIL_AT(kSrc, t);
    VRK_ASSERT_TEXT_AT(kSrc, t->signature == TABL_SIGNATURE, "table->signature == TABL_SIGNATURE");
    return t;
}

// The value prototype of a nil table's prototype pair: the cell after the key prototype, or after
// its body when the key prototype is an inline record.
const dval* pair_value(const dval* kp) {
    if (!dval_is_generic(kp) && dval_raw_basetype(kp) == BT_COMP && dval_has_relp(kp) && dval_has_init(kp))
        return kp + 1 + cpst_size(kp);
    return kp + 1;
}

// A key may be entered when the keys array can hold it: a key of the key type, any key of a table
// with generic keys, or (as key identity by type and value allows) a plain value of another plain
// type. The array takes the key by the prototype's type, so a key that owns storage of another type
// would be copied as if it were one, its word read as a pointer. Compiled code casts its keys first;
// damaged code can present any cell.
bool plain(int bt) { return is_scalar(bt) || bt == BT_VOID; }
bool key_fits(tabl* t, const dval* key) {
    // (The keys array with a value holds its prototype in slot 0.)
    const auto* ka = static_cast<const dary*>(dval_get_ptr(&t->keys));
    const dval* kp = dval_has_init(&t->keys) && ka != nullptr ? dary_cells(ka) : dary_get_proto(&t->keys);
    if (kp == nullptr || dval_get_basetype(kp) == BT_GENERIC) return true;
    const int kbt = dval_raw_basetype(key);
    const int pbt = dval_raw_basetype(kp);
    return kbt == pbt || (plain(kbt) && plain(pbt));
}

void clear_cache(tabl* t) {
    t->cached_key = TABL_NO_CACHED_KEY;
    t->cached_slot = 0;
    t->cached_bt = BT_BAD;
}

// Only integral keys with a value are cached: a nil key's payload (0) says nothing about its text.
bool cacheable(const dval* key) { return is_integral(dval_get_basetype(key)) && dval_has_init(key); }

// A string cell with a value and its text, without generic mark.
inline bool plain_string(const dval* key) {
    return (key->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT)) ==
               ((static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT) &&
           dval_get_ptr(key) != nullptr;
}

void prime_cache(tabl* t, const dval* key, int slot) {
    if (!cacheable(key)) return;
    t->cached_key = dval_get_word(key);
    t->cached_bt = dval_raw_basetype(key);
    t->cached_slot = slot;
}

void prime_cache(tabl* t, uint32_t word, int bt, int slot) {
    t->cached_key = word;
    t->cached_bt = bt;
    t->cached_slot = slot;
}

// A key that can be part of a run: an integral value (not generic-marked).
bool run_key(const dval* key) { return is_integral(dval_get_basetype(key)) && dval_has_init(key); }

// Slot of the key in a table whose keys are a run; -1 when the key is not in it.
int run_slot(const tabl* t, const dval* key) {
    if (t->count == 0 || !run_key(key) || dval_raw_basetype(key) != t->run_bt) return -1;
    uint32_t offset = dval_get_word(key) - t->run_first;
    return offset < (uint32_t)t->count ? (int)offset : -1;
}

// Whether a new key can extend the run: the next value of the run, of the key prototype's own type
// (so the stored copy is the key itself and has its text form), and no eviction due.
bool extends_run(const tabl* t, const dval* key) {
    if (!run_key(key) || (t->max > 0 && t->count + 1 > t->max)) return false;
    const dval* kp = dary_get_proto(&t->keys);
    int bt = dval_raw_basetype(key);
    if (dval_is_generic(kp) || dval_raw_basetype(kp) != bt) return false;
    return t->count == 0 || (bt == t->run_bt && dval_get_word(key) == t->run_first + (uint32_t)t->count);
}

// The value cell of an entry's slot: at once when the values array holds it, else made as
// dary_elem makes it.
inline dval* value_cell(tabl* t, int slot) {
    dary* a = static_cast<dary*>(dval_get_ptr(&t->values));
    if (dval_has_init(&t->values) && a != nullptr && slot >= 0 && slot + 1 < a->used) return dary_slot(a, slot + 1);
    tabl_new_layout(t);  // the values may move as they grow
    return dary_elem(&t->values, slot, 1);
}

// ---- the key index ----------------------------------------------------------------------------

constexpr uint32_t kFirstPlaces = 16;

// The key cell of a slot (the slot exists).
inline const dval* key_cell(const tabl* t, int slot) {
    return dary_slot(static_cast<dary*>(dval_get_ptr(&t->keys)), slot + 1);
}

// The tag of a key as the keys array holds it: a table whose keys are generic holds every key with
// the generic mark; one of typed keys holds an object of its key type (a string, say) as of that
// type, without the mark, and a plain value as it is given. A string cell that has lost its text
// (moved from) is held as a string without value.
inline uint32_t held_tag(const tabl* t, const dval* key) {
    uint32_t tag = key->tag;
    const dary* ka = static_cast<const dary*>(dval_get_ptr(&t->keys));
    if (dary_cells(ka)->tag & DVAL_TAG_GENERIC) return tag | DVAL_TAG_GENERIC;
    const int bt = (int)(tag >> DVAL_BT_SHIFT);
    if (plain(bt)) return tag;
    tag &= ~DVAL_TAG_GENERIC;
    if (bt == BT_STRING && dval_get_ptr(key) == nullptr) tag &= ~DVAL_TAG_INIT;
    return tag;
}

// A key being looked up: its form as the table holds it, its hash, and for a key whose text is not
// taken apart that text.
struct probe {
    tabl_key_form form;
    uint32_t hash;
    dval held;                          // the key with the tag it is held with
    const dval_text_out* text;          // its text (keys of form head 0 only): in own_text or the caller's
    std::optional<dval_text_out> own_text;
};

// The text of a cell; false when it has none (an internal error is stacked).
bool text_of(dval_text_out* out, const dval* cell) {
    out->clear();
    return dval_text_put(out, cell, 0);
}

// The text of a key whose text is not taken apart, taken with the tag. The key itself is written
// (a record inline in an array has its body after its cell, which a copy would not); with a generic
// mark that only the tag has, its text is that of the key after an 'o'.
bool held_text(dval_text_out* out, const dval* key, uint32_t tag) {
    const uint32_t mark = (key->tag ^ tag) & DVAL_TAG_GENERIC;
    if (mark == 0) return text_of(out, key);
    out->clear();
    if (tag & DVAL_TAG_GENERIC) return out->put('o') && dval_text_put(out, key, 0);
    dval c = *key;  // as the writer of a generic cell writes what it holds
    c.tag = tag;
    return dval_text_put(out, &c, 0);
}

// Fills p for the key taken with the tag; false when a key without parts has no text form (error
// stacked). The text, when one is needed, is written into buf, or into the probe's own buffer.
bool make_probe(uint32_t tag, const dval* key, probe* p, dval_text_out* buf = nullptr) {
    p->held = *key;
    p->held.tag = tag;
    p->form = tabl_form_of(tag, &p->held);
    p->text = nullptr;
    if (p->form.head == 0) {
        if (buf == nullptr) buf = &p->own_text.emplace();
        if (!held_text(buf, key, tag)) return false;
        p->text = buf;
        p->hash = tabl_text_hash(0, buf->data(), buf->size());
        return true;
    }
    p->hash = tabl_form_hash(p->form);
    return true;
}

// The probe of a key as the table holds it.
inline bool probe_key(const tabl* t, const dval* key, probe* p) { return make_probe(held_tag(t, key), key, p); }

// The hash of a key cell with its own tag, as it is entered; false when it has no text form.
bool held_hash(const dval* k, uint32_t* hash) {
    const tabl_key_form f = tabl_form_of(k->tag, k);
    if (f.head != 0) {
        *hash = tabl_form_hash(f);
        return true;
    }
    dval_text_out text;
    if (!text_of(&text, k)) return false;
    *hash = tabl_text_hash(0, text.data(), text.size());
    return true;
}

// Whether the key cell k (with its own tag) is the probe's key.
bool cell_matches(const probe& p, const dval* k) {
    const tabl_key_form g = tabl_form_of(k->tag, k);
    if (g.head != p.form.head) return false;
    if (g.head == 0) {
        dval_text_out text;
        return text_of(&text, k) && text.size() == p.text->size() &&
               std::memcmp(text.data(), p.text->data(), text.size()) == 0;
    }
    return g.word == p.form.word && (g.bytes == nullptr || std::memcmp(g.bytes, p.form.bytes, g.word) == 0);
}

inline bool slot_matches(const tabl* t, const probe& p, int slot) { return cell_matches(p, key_cell(t, slot)); }

inline uint64_t entry_of(uint32_t hash, int slot) { return (uint64_t)hash << 32 | (uint32_t)(slot + 1); }
inline int entry_slot(uint64_t e) { return (int)(uint32_t)e - 1; }
inline uint32_t entry_hash(uint64_t e) { return (uint32_t)(e >> 32); }

// Slot of the probe's key, or -1.
int index_find(const tabl* t, const probe& p) {
    if (t->index == nullptr) return -1;
    // Keys that all share the probe's head and are told apart by their words: equal hashes are
    // equal keys.
    const bool by_hash = t->index_head == p.form.head && tabl_form_by_word(p.form);
    const uint32_t mask = t->index_mask;
    for (uint32_t i = p.hash & mask;; i = (i + 1) & mask) {
        const uint64_t e = t->index[i];
        if (e == 0) return -1;
        if (entry_hash(e) == p.hash && (by_hash || slot_matches(t, p, entry_slot(e)))) return entry_slot(e);
    }
}

// Room in the index for n keys (at most half the places used); false when memory fails.
bool index_reserve(tabl* t, uint32_t n) {
    const uint32_t places = t->index != nullptr ? t->index_mask + 1 : 0;
    if ((uint64_t)n * 2 <= places) return true;
    uint64_t want = places ? (uint64_t)places * 2 : kFirstPlaces;
    while (want < (uint64_t)n * 2) want *= 2;
    auto* fresh = static_cast<uint64_t*>(mtx_alloc(t->mtx, want * sizeof(uint64_t)));
    if (fresh == nullptr) return false;
    std::memset(fresh, 0, want * sizeof(uint64_t));
    const uint32_t mask = (uint32_t)(want - 1);
    for (uint32_t j = 0; j < places; ++j) {
        const uint64_t e = t->index[j];
        if (e == 0) continue;
        uint32_t i = entry_hash(e) & mask;
        while (fresh[i] != 0) i = (i + 1) & mask;
        fresh[i] = e;
    }
    if (t->index != nullptr) mtx_free(t->mtx, t->index);
    t->index = fresh;
    t->index_mask = mask;
    return true;
}

// Enters slot, the table's newest, whose key has the form's head and the hash. false when memory
// fails (nothing changed).
bool index_add(tabl* t, uint32_t hash, uint32_t head, bool by_word, int slot) {
    if (!index_reserve(t, (uint32_t)slot + 1)) return false;
    const uint32_t mask = t->index_mask;
    uint32_t i = hash & mask;
    while (t->index[i] != 0) i = (i + 1) & mask;
    t->index[i] = entry_of(hash, slot);
    // (Generic keys are held marked, and looked up so: they are compared, never taken by hash.)
    if (dval_is_generic(dary_cells(static_cast<const dary*>(dval_get_ptr(&t->keys))))) by_word = false;
    if (t->index_head == 0) t->index_head = by_word ? head : TABL_HEAD_MIXED;
    else if (t->index_head != head || !by_word) t->index_head = TABL_HEAD_MIXED;
    return true;
}

// Enters the key cell of a slot (the table's newest). false when it has no text form or memory fails.
bool index_add_cell(tabl* t, int slot) {
    const dval* k = key_cell(t, slot);
    const tabl_key_form f = tabl_form_of(k->tag, k);
    uint32_t hash;
    return held_hash(k, &hash) && index_add(t, hash, f.head, tabl_form_by_word(f), slot);
}

// The place of slot's entry, found from its hash (or, should that not lead to it, by a search of
// every place); none when the slot has no entry.
uint64_t* index_place(tabl* t, uint32_t hash, int slot) {
    if (t->index == nullptr) return nullptr;
    const uint32_t mask = t->index_mask;
    const uint64_t want = entry_of(hash, slot);
    for (uint32_t i = hash & mask; t->index[i] != 0; i = (i + 1) & mask)
        if (t->index[i] == want) return &t->index[i];
    for (uint32_t i = 0; i <= mask; ++i)
        if (t->index[i] != 0 && entry_slot(t->index[i]) == slot) return &t->index[i];
    return nullptr;
}

// Removes the entry at place: the entries after it in its cluster move up where their own start
// allows, so that no search stops short of them.
void index_remove_at(tabl* t, uint64_t* place) {
    const uint32_t mask = t->index_mask;
    uint32_t hole = (uint32_t)(place - t->index);
    t->index[hole] = 0;
    for (uint32_t j = (hole + 1) & mask; t->index[j] != 0; j = (j + 1) & mask) {
        const uint32_t home = entry_hash(t->index[j]) & mask;
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            t->index[hole] = t->index[j];
            t->index[j] = 0;
            hole = j;
        }
    }
}

// Empties the index (after a failed fill, or when the table is cleared); its places stay.
void index_empty(tabl* t) {
    if (t->index != nullptr) std::memset(t->index, 0, ((size_t)t->index_mask + 1) * sizeof(uint64_t));
    t->index_head = 0;
}

// Enters every key in the index (slots 0 .. count - 1, known to be distinct). 1, or 0 when an entry
// could not be made (the index is then left empty).
int index_all(tabl* t) {
    if (!index_reserve(t, (uint32_t)t->count)) return 0;
    for (int s = 0; s < t->count; ++s) {
        if (!index_add_cell(t, s)) {
            index_empty(t);
            return 0;
        }
    }
    return 1;
}

// Sets how far new keys may be entered in place (see tabl::append_below).
void note_room(tabl* t) {
    t->append_below = 0;
    if (t->max != 0 || !dval_has_init(&t->keys) || !dval_has_init(&t->values)) return;
    const dary* ka = static_cast<const dary*>(dval_get_ptr(&t->keys));
    if (ka == nullptr) return;
    // (A table of keys that are not plain values, strings say, is told first.)
    if (t->hashed != 0) {
        const dval* kp = dary_cells(ka);
        if (t->hashed != 1 || t->index == nullptr || dval_is_generic(kp) || !plain(dval_raw_basetype(kp))) return;
    }
    const dary* va = static_cast<const dary*>(dval_get_ptr(&t->values));
    if (va == nullptr || ka->esize != 1 || va->esize != 1 || ka->used != t->count + 1 || va->used != t->count + 1)
        return;
    int32_t room = (ka->capacity < va->capacity ? ka->capacity : va->capacity) - 1;
    if (t->hashed != 0) {
        const uint32_t half = (t->index_mask + 1) / 2;
        if ((uint32_t)room > half) room = (int32_t)half;
    }
    t->append_below = room;
}

// Enters every key in the index: the table stops being a run. 1, or 0 when an entry could not be
// made (the table then stays a run).
int leave_run(tabl* t) {
    if (t->hashed) return 1;
    if (!index_all(t)) return 0;
    t->hashed = 1;
    note_room(t);
    return 1;
}

// Enters the keys of a table read from text into its index, on the first operation that needs it.
// 1, or 0 when an entry could not be made (the table then stays as it was).
int ensure_index(tabl* t) {
    if (t->hashed != TABL_INDEX_PENDING) return 1;
    if (!index_all(t)) return 0;
    t->hashed = 1;
    note_room(t);
    return 1;
}

// Hash of a key cell for the distinct-key check: of its bytes (plain strings), of its value
// (integral keys) or of "no value".
inline uint64_t cell_hash(const dval* c, bool text) {
    if (!dval_has_init(c)) return DVAL_TEXT_NIL_HASH;
    if (!text) return dval_text_word_hash(dval_get_word(c));
    const dstr* d = static_cast<const dstr*>(dval_get_ptr(c));
    return d ? dval_text_key_hash(dstr_text(d), (size_t)dstr_length(d)) : dval_text_key_hash("", 0);
}

// Whether two key cells of a kind the check takes are equal.
bool same_key(const dval* a, const dval* b, bool text) {
    if (dval_has_init(a) != dval_has_init(b)) return false;
    if (!dval_has_init(a)) return true;
    if (!text) return dval_get_word(a) == dval_get_word(b);
    const dstr* da = static_cast<const dstr*>(dval_get_ptr(a));
    const dstr* db = static_cast<const dstr*>(dval_get_ptr(b));
    const size_t la = da ? (size_t)dstr_length(da) : 0;
    const size_t lb = db ? (size_t)dstr_length(db) : 0;
    return la == lb && (la == 0 || std::memcmp(dstr_text(da), dstr_text(db), la) == 0);
}

// The exact check: each key goes into an open-addressing table of (high half of its hash, index +
// 1), and keys with equal hashes are compared. 1 distinct, 0 a key given twice.
int distinct_by_table(const dval* keys, int n, bool text) {
    int bits = 4;
    while (((size_t)1 << bits) < 2 * (size_t)n) ++bits;
    const size_t mask = ((size_t)1 << bits) - 1;
    thread_local std::vector<uint64_t> slots;
    slots.assign(mask + 1, 0);
    for (int i = 0; i < n; ++i) {
        const uint64_t h = cell_hash(keys + i, text);
        const uint64_t entry = (h & 0xFFFFFFFF00000000ull) | (uint32_t)(i + 1);
        for (size_t j = (size_t)(h >> (64 - bits));; j = (j + 1) & mask) {
            const uint64_t e = slots[j];
            if (e == 0) {
                slots[j] = entry;
                break;
            }
            if (((e ^ entry) >> 32) == 0 && same_key(keys + ((uint32_t)e - 1), keys + i, text)) return 0;
        }
    }
    return 1;
}

// Whether the n keys of a table being read are distinct, checked on the cells for keys whose text
// forms are equal exactly when their type, value flag and value are (plain strings and integral
// values): 1 distinct, 0 a key given twice, -1 keys of another kind (checked by their texts).
// The keys of a small table first mark a bit each, picked by their hashes, in a bitmap far larger
// than they need: without a bit marked twice they are distinct, with no branch taken per key. The
// exact check runs on a bit marked twice, and for larger tables.
int distinct_keys(const tabl* t, int n) {
    const dval* kp = dary_get_proto(&t->keys);
    const dary* ka = static_cast<const dary*>(dval_get_ptr(&t->keys));
    if (!kp || !ka || ka->esize != 1 || dval_is_generic(kp)) return -1;
    const int bt = dval_raw_basetype(kp);
    const bool text = bt == BT_STRING;
    if (!text && !is_integral(bt)) return -1;
    const dval* keys = dary_cells(ka) + 1;
    const uint32_t want = (uint32_t)bt << DVAL_BT_SHIFT;
    for (int i = 0; i < n; ++i)
        if ((keys[i].tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) != want) return -1;
    constexpr int kMapBits = 14;
    constexpr int kMapLimit = 64;  // a bit marked twice stays unlikely up to this many keys
    if (n > kMapLimit) return distinct_by_table(keys, n, text);
    thread_local uint64_t map[(1 << kMapBits) / 64];  // all clear between checks
    uint16_t marked[kMapLimit];
    uint64_t twice = 0;
    for (int i = 0; i < n; ++i) {
        const auto b = (uint16_t)(cell_hash(keys + i, text) >> (64 - kMapBits));
        const uint64_t bit = uint64_t{1} << (b & 63);
        twice |= map[b >> 6] & bit;
        map[b >> 6] |= bit;
        marked[i] = b;
    }
    for (int i = 0; i < n; ++i) map[marked[i] >> 6] = 0;
    return twice ? distinct_by_table(keys, n, text) : 1;
}

// The default a fresh table starts with: a nil cell of the value type (void for records, which
// have no nil form).
dval default_of(const dval* vp, MTXID mtx) {
    dval d{};
    int bt = dval_raw_basetype(vp);
    bool generic = dval_is_generic(vp);
    if (!generic && bt == BT_COMP) {
        dval_set(&d, BT_VOID, 0, MTXID_BAD, 0);
    } else if (!generic && (bt == BT_ARRAY || bt == BT_TABLE)) {
        if (dval_has_init(vp) || !dval_get_ptr(vp)) {
            dval_set(&d, BT_VOID, 0, MTXID_BAD, 0);
        } else {
            d = *vp;  // keeps the prototype pointer
            d.owner = mtx;
        }
    } else {
        d.tag = vp->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC);
        d.owner = (generic || bt == BT_STRING || bt == BT_BINARY) ? mtx : MTXID_BAD;
    }
    return d;
}

bool default_is_set(const tabl* t) { return dval_has_init(&t->def); }

// Removes the entry of a slot; the last entry moves into the hole.
int delete_slot(tabl* t, int slot, MTXID mtx, dval* out) {
    clear_cache(t);
    tabl_new_layout(t);
    dval* k = dary_elem(&t->keys, slot, 0);
    dval* v = dary_elem(&t->values, slot, 0);
    if (!k || !v) return 0;
    // A run table only ever loses its last key, and stays a run.
    VRK_ASSERT_TEXT_AT(kSrc, t->hashed || slot == t->count - 1, "run table deletes its last key");
    // The entries of the key and of the last key (which moves into its slot), found by their hashes
    // before anything changes.
    uint64_t* gone = nullptr;
    uint32_t last_hash = 0;
    if (t->hashed) {
        uint32_t hash;
        if (!held_hash(k, &hash)) return 0;
        if (slot != t->count - 1 && !held_hash(key_cell(t, t->count - 1), &last_hash)) return 0;
        gone = index_place(t, hash, slot);
    }
    if (gone != nullptr) index_remove_at(t, gone);
    dval_free(k);
    if (exec_watching()) {
        int esize = static_cast<dary*>(dval_get_ptr(&t->values))->esize;
        exec_invalidate_pointers(v, v + esize - 1);
        dval_relocate_hook(v);
    }
    if (out) {
        dval moved{};
        if (!dval_move(mtx, v, &moved)) return 0;
        *out = moved;
    } else {
        dval_free(v);
    }
    t->count -= 1;
    if (t->count > 0 && slot != t->count) {
        dary_move_elem(&t->keys, t->count, slot);
        dary_move_elem(&t->values, t->count, slot);
        if (t->hashed) {
            if (uint64_t* place = index_place(t, last_hash, t->count)) *place = entry_of(last_hash, slot);
        }
    }
    dary_drop_last(&t->keys);
    dary_drop_last(&t->values);
    note_room(t);
    return 1;
}

// Room in an array cell with a value for `need` slots; false when memory fails.
bool reserve_slots(dval* cell, int64_t need) {
    dary* a = static_cast<dary*>(dval_get_ptr(cell));
    if (need <= a->capacity) return true;
    dary* b = dary_grow(a, need);
    if (b == nullptr) return false;
    dval_set_ptr(cell, b);
    return true;
}

// Entries a table's arrays have room for when code first stores into it: a table of a record's size
// (eight or so keys) is filled without moving them, where growing by a quarter would move them at
// every entry (a quarter of a small capacity is one slot).
constexpr int kFirstEntries = 9;

// Room in an array of a small table (keys or values) for the entry of `slot`: arrays made with less
// room (a table read or copied) grow once, for nine entries, when they are full; from then on they
// grow by their quarters as arrays do. False when memory fails.
bool reserve_entry(dval* array, int slot) {
    const int64_t need = (int64_t)slot + 2;
    if (need > kFirstEntries + 1 || !dval_has_init(array) ||
        need <= static_cast<const dary*>(dval_get_ptr(array))->capacity)
        return true;
    return reserve_slots(array, kFirstEntries + 1);
}

// The cell of a new entry's slot in one of the table's arrays (keys or values): the array's next
// slot, taken at once when the array has room for it, else made as dary_elem makes it.
inline dval* new_entry_cell(dval* array, int slot) {
    dary* a = static_cast<dary*>(dval_get_ptr(array));
    if (dval_has_init(array) && a != nullptr && a->esize == 1 && a->used == slot + 1 && slot + 2 <= a->capacity) {
        a->used = slot + 2;
        return dary_slot(a, slot + 1);
    }
    return dary_elem(array, slot, 1);
}

// Whether a table enters string keys as enter_string does: its keys are strings (not generic,
// each entered with its text's hash), none is evicted, and its keys array has its block.
bool takes_new_strings(const tabl* t) {
    const dary* ka = static_cast<const dary*>(dval_get_ptr(&t->keys));
    if (t->max != 0 || !dval_has_init(&t->keys) || ka == nullptr || ka->esize != 1) return false;
    return (dary_cells(ka)->tag & (DVAL_TAG_BT | DVAL_TAG_GENERIC)) == (uint32_t)BT_STRING << DVAL_BT_SHIFT;
}

// Enters a plain string key known to be absent (no key of its hash is in the table) into an
// indexed table that takes_new_strings, with h its text's hash: the key copied into the next slot
// of the keys, the value cell next to it made, the slot entered in the index. The new value cell;
// none when memory fails (reported).
dval* enter_string(tabl* t, const dval* key, uint32_t h) {
    const int slot = t->count;
    t->append_below = 0;  // stays 0: keys that are strings are never entered in place
    const uint64_t layout_was = t->layout;
    const void* keys_were = dval_get_ptr(&t->keys);
    const void* values_were = dval_get_ptr(&t->values);
    tabl_new_layout(t);   // both arrays may move as they grow
    // (the index's room checked without a call: it grows only for the first key and when half full)
    const bool index_room = t->index != nullptr && ((uint64_t)slot + 1) * 2 <= (uint64_t)t->index_mask + 1;
    if ((!index_room && !index_reserve(t, (uint32_t)slot + 1)) || !reserve_entry(&t->keys, slot)) return nullptr;
    dval* k = new_entry_cell(&t->keys, slot);
    if (k == nullptr) return nullptr;
    if (!dval_has_init(k)) {
        // (the slot holds the key prototype without value: the copy is the key's only block)
        dstr* c = dstr_dup(k->owner, static_cast<const dstr*>(dval_get_ptr(key)));
        if (c == nullptr) {
            dary_drop_last(&t->keys);
            return nullptr;
        }
        dval_set_ptr(k, c);
        dval_set_flags(k, INIT | ABSP);
    } else if (!dval_assign(k, const_cast<dval*>(key), 1)) {
        dary_drop_last(&t->keys);
        return nullptr;
    }
    dval* v = reserve_entry(&t->values, slot) ? new_entry_cell(&t->values, slot) : nullptr;
    if (v == nullptr) {
        // (the table as it was: the key's copy freed, its slot holding the prototype again)
        dval_free(k);
        dary_drop_last(&t->keys);
        return nullptr;
    }
    const uint32_t mask = t->index_mask;
    uint32_t i = h & mask;
    while (t->index[i] != 0) i = (i + 1) & mask;
    t->index[i] = entry_of(h, slot);
    t->index_head = TABL_HEAD_MIXED;  // (keys told apart by their characters)
    t->count = slot + 1;
    // Neither array moved: the layout stays, as tabl_elem keeps it (see tabl::layout).
    if (dval_get_ptr(&t->keys) == keys_were && dval_get_ptr(&t->values) == values_were) t->layout = layout_was;
    return v;
}

// Notes where the arrays lie for the layout (tabl::view_layout) when they hold a cell for every
// entry, the keys one cell each; false when they do not.
inline bool check_view(tabl* t) {
    if (!dval_has_init(&t->keys) || !dval_has_init(&t->values)) return false;
    dary* ka = static_cast<dary*>(dval_get_ptr(&t->keys));
    dary* va = static_cast<dary*>(dval_get_ptr(&t->values));
    if (ka == nullptr || va == nullptr || ka->esize != 1 || t->count < 0 || ka->used - 1 < t->count ||
        va->used - 1 < t->count)
        return false;
    t->view_keys = dary_slot(ka, 1);
    t->view_values = dary_slot(va, 1);
    t->view_stride = va->esize;
    t->view_layout = t->layout;
    return true;
}

int init_arrays(tabl* t, const dval* kp, const dval* vp) {
    dval_set(&t->keys, BT_ARRAY, ABSP, t->mtx, 0);
    dval_set_ptr(&t->keys, kp);
    dval_set(&t->values, BT_ARRAY, ABSP, t->mtx, 0);
    dval_set_ptr(&t->values, vp);
    return dary_init_dval(&t->keys, kFirstEntries) && dary_init_dval(&t->values, kFirstEntries);
}

}  // namespace

tabl* tabl_create(MTXID parent) {
    MTXID m = parent != MTXID_BAD ? mtx_open_child(parent, kSrc, __LINE__) : mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    tabl* t = static_cast<tabl*>(mtx_alloc(m, sizeof(tabl)));
    if (!t) {
        mtx_destroy(m);
        return nullptr;
    }
    // Every field written once (a table read from text makes one per table).
    t->mtx = m;
    dval_set_head(&t->def, (uint32_t)BT_VOID << DVAL_BT_SHIFT, MTXID_BAD);
    t->def.payload.i = 0;
    t->keys = dval{};
    t->values = dval{};
    t->count = 0;
    t->max = 0;
    t->lastdel = -1;
    clear_cache(t);
    t->hashed = 0;
    t->run_bt = BT_BAD;
    t->run_first = 0;
    t->index = nullptr;  // made on first need
    t->index_mask = 0;
    t->index_head = 0;
    t->append_below = 0;
    t->string_slot = 0;
    for (int i = 0; i < 4; ++i) {
        t->hint_slot[i] = 0;
        t->hint_key[i] = nullptr;
    }
    t->signature = TABL_SIGNATURE;
    tabl_new_layout(t);
    t->view_layout = 0;
    t->view_keys = nullptr;
    t->view_values = nullptr;
    t->view_stride = 1;
    return t;
}

bool tabl_check_view(tabl* t) { return check_view(t); }

const dval* tabl_key_proto(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (dval_has_init(cell)) return dary_get_proto(&tab_of(cell)->keys);
    return static_cast<const dval*>(dval_get_ptr(cell));
}

const dval* tabl_value_proto(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (dval_has_init(cell)) return dary_get_proto(&tab_of(cell)->values);
    const dval* kp = static_cast<const dval*>(dval_get_ptr(cell));
    return kp ? pair_value(kp) : nullptr;
}

int tabl_init_dval(dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_ASSERT_TEXT_AT(kSrc, dval_get_gnrcbt(cell) == BT_TABLE, "dval_get_basetype(dval) == BT_TABLE");
    if (dval_has_init(cell)) return 1;
    const dval* kp = static_cast<const dval*>(dval_get_ptr(cell));
    if (!kp) {
        dval_internal_error(kSrc, __LINE__, "table without prototypes");
        return 0;
    }
    const dval* vp = pair_value(kp);
    MTXID owner = cell->owner;
    if (owner == MTXID_BAD) {
        dval_internal_error(kSrc, __LINE__, "table cell without context");
        return 0;
    }
    tabl* t = tabl_create(owner);
    if (!t) return 0;
    if (!init_arrays(t, kp, vp)) {
        mtx_destroy(t->mtx);
        return 0;
    }
    t->def = default_of(vp, t->mtx);
    note_room(t);
    dval_set_object(cell, BT_TABLE, INIT | ABSP, owner, t);
    return 1;
}

int tabl_count(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    return dval_has_init(cell) ? tab_of(cell)->count : 0;
}

dval* tabl_elem(dval* cell, const dval* key, int create) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_NONNIL_AT(kSrc, key);
    if (!dval_has_init(cell)) {
        if (!create) {
            dval_push_error(2, kSrc, __LINE__, 4500);
            return nullptr;
        }
        if (!tabl_init_dval(cell)) return nullptr;
    }
    tabl* t = tab_of(cell);
    // Taken now: the key may be a cell of this table's values, which move when they grow.
    bool integral = cacheable(key);
    uint32_t word = dval_get_word(key);
    int bt = dval_raw_basetype(key);
    if (integral && t->cached_key != TABL_NO_CACHED_KEY && t->cached_key == word && t->cached_bt == bt) {
        ++g_cache_hits;
        return value_cell(t, t->cached_slot);
    }
    if (integral) {
        if (dval* v = tabl_fast_elem(cell, key, create)) return v;
    }
    if (!ensure_index(t)) return nullptr;
    // A string key present in a table of string keys: found by its characters, first at the slot
    // that gave the last string key (the next lookup is often of the same key), then through the
    // index, without writing a probe. Anything else (a key to enter, generic keys) takes the probe.
    probe p;
    bool probed = false;  // p made, and the key known to be absent
    if (create && t->count == 0 && t->hashed != TABL_INDEX_PENDING && plain_string(key) && takes_new_strings(t)) {
        // The first key of an empty table (its index empty, if it has one).
        const dstr* d = static_cast<const dstr*>(dval_get_ptr(key));
        const uint32_t h = tabl_string_hash(dstr_text(d), static_cast<size_t>(dstr_length(d)));
        const_cast<dstr*>(d)->hash = h;  // (a cache beside the text)
        t->hashed = 1;
        return enter_string(t, key, h);
    }
    if (t->hashed == 1 && plain_string(key)) {
        const dstr* d = static_cast<const dstr*>(dval_get_ptr(key));
        if (create && d->hash != 0 && d->hash == tabl_absent.hash && tabl_absent.layout == t->layout &&
            tabl_absent.count == t->count && t->index != nullptr && takes_new_strings(t)) {
            // Looked up through the index by the hash it keeps just now, and not there: entered
            // at once when that hash is its text's (a kept hash gone stale is looked up again).
            const uint32_t h = tabl_string_hash(dstr_text(d), static_cast<size_t>(dstr_length(d)));
            if (h == d->hash) return enter_string(t, key, h);
        }
        if (dval* v = tabl_hinted_string(t, d)) return v;
        int32_t found = -1;
        uint32_t hash = 0;
        if (dval* v = tabl_find_string_key(t, d, &found, &hash)) {
            tabl_note_string(t, d, found);
            return v;
        }
        // Held as it is (the keys are not generic): not in the table, and its probe is at hand.
        if (held_tag(t, key) == key->tag) {
            p.held = *key;
            p.form = tabl_form_of(key->tag, key);
            p.hash = hash;
            p.text = nullptr;
            probed = true;
        }
    }
    int slot = -1;
    if (!t->hashed) {
        slot = run_slot(t, key);
        if (slot >= 0) {
            // A key of the run: its slot is known, and so is its value cell.
            prime_cache(t, word, bt, slot);
            return value_cell(t, slot);
        }
        if (slot < 0 && create && !extends_run(t, key) && !leave_run(t)) return nullptr;
    }
    if (slot < 0 && t->hashed && !probed) {
        if (!probe_key(t, key, &p)) return nullptr;
        slot = index_find(t, p);
    }
    if (slot < 0) {
        if (!create) {
            if (default_is_set(t)) return &t->def;
            dval_push_error(2, kSrc, __LINE__, 4501);
            return nullptr;
        }
        if (!key_fits(t, key)) {
            dval_push_error(2, kSrc, __LINE__, 4309);
            return nullptr;
        }
        slot = t->count;
        t->append_below = 0;  // known again once the key is in
        const uint64_t layout_was = t->layout;
        const void* keys_were = dval_get_ptr(&t->keys);
        const void* values_were = dval_get_ptr(&t->values);
        tabl_new_layout(t);   // both arrays may move as they grow
        // (The values grow once the key is copied: it may be one of them.)
        if (!reserve_entry(&t->keys, slot)) return nullptr;
        dval* k = new_entry_cell(&t->keys, slot);
        if (!k || !dval_assign(k, const_cast<dval*>(key), 1)) return nullptr;
        if (!reserve_entry(&t->values, slot)) return nullptr;
        dval* v = new_entry_cell(&t->values, slot);
        if (!v) return nullptr;
        if (t->hashed) {
            uint32_t hash = p.hash;
            tabl_key_form form = p.form;
            // (A plain string key held as it is was copied as it is: its copy is the probe's key.)
            if (__builtin_expect(!probed && !cell_matches(p, k), 0)) {
                // Held otherwise than looked up (see held_tag): the key as held is entered, once.
                probe q;
                if (!make_probe(k->tag, k, &q)) return nullptr;
                const int found = index_find(t, q);
                if (found >= 0) {
                    dval_free(k);
                    dary_drop_last(&t->keys);
                    dary_drop_last(&t->values);
                    note_room(t);
                    if (integral) prime_cache(t, word, bt, found);
                    return value_cell(t, found);
                }
                hash = q.hash;
                form = q.form;
            }
            if (!index_add(t, hash, form.head, tabl_form_by_word(form), slot)) return nullptr;
        } else if (slot == 0) {
            t->run_bt = bt;
            t->run_first = word;
        }
        t->count += 1;
        if (t->max > 0 && t->count > t->max) {
            // Round-robin eviction; the cursor wraps before it can name the new (last) entry.
            // A cursor read from text may lie anywhere up to INT32_MAX: wrap before stepping past the end.
            if (t->lastdel < -1 || t->lastdel >= t->count - 2) t->lastdel = 0;
            else t->lastdel += 1;
            if (!delete_slot(t, t->lastdel, MTXID_BAD, nullptr)) return nullptr;
            slot = t->lastdel;
        } else {
            // Nothing was evicted: the new entry's value cell, just made, is the result.
            note_room(t);
            // Neither array moved: the cells found before are where they were, the new one beyond
            // them, and the layout stays (the number taken for the move is never given again).
            if (dval_get_ptr(&t->keys) == keys_were && dval_get_ptr(&t->values) == values_were) t->layout = layout_was;
            if (integral) prime_cache(t, word, bt, slot);
            return v;
        }
    }
    if (integral) prime_cache(t, word, bt, slot);
    return value_cell(t, slot);
}

int tabl_lookup_key(dval* cell, const dval* key) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_NONNIL_AT(kSrc, key);
    if (!dval_has_init(cell)) return 0;
    tabl* t = tab_of(cell);
    if (!ensure_index(t)) return 0;
    int slot;
    if (!t->hashed) {
        slot = run_slot(t, key);
    } else {
        probe p;
        if (!probe_key(t, key, &p)) return 0;
        slot = index_find(t, p);
    }
    if (slot < 0) return 0;
    prime_cache(t, key, slot);
    return 1;
}

int tabl_key_at(MTXID mtx, const dval* cell, int slot, dval* out) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_NONNIL_AT(kSrc, out);
    if (!dval_has_init(cell)) {
        dval_push_error(2, kSrc, __LINE__, 4500);
        return 0;
    }
    dval* k = dary_elem(&tab_of(cell)->keys, slot, 0);
    if (!k) return 0;
    return dval_copy(mtx, k, out);
}

int tabl_delete(MTXID mtx, dval* cell, const dval* key, dval* out) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_NONNIL_AT(kSrc, key);
    if (!dval_has_init(cell)) return 1;
    tabl* t = tab_of(cell);
    if (t->count == 0) return 1;
    if (!ensure_index(t)) return 0;
    clear_cache(t);
    if (!t->hashed) {
        int slot = run_slot(t, key);
        if (slot < 0) return 1;
        // Only the last key leaves a run behind; any other is filled by the last one.
        if (slot == t->count - 1) return delete_slot(t, slot, mtx, out);
        if (!leave_run(t)) return 0;
    }
    probe p;
    if (!probe_key(t, key, &p)) return 0;
    const int slot = index_find(t, p);
    if (slot < 0) return 1;
    return delete_slot(t, slot, mtx, out);
}

int tabl_set_default(dval* cell, const dval* value) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_NONNIL_AT(kSrc, value);
    if (!dval_has_init(cell) && !tabl_init_dval(cell)) return 0;
    tabl* t = tab_of(cell);
    dval fresh{};  // made first: the value may be the old default
    if (!dval_copy(t->mtx, value, &fresh)) return 0;
    dval old = t->def;
    t->def = fresh;
    dval_free(&old);
    return 1;
}

int tabl_set_max(dval* cell, int max) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell) && !tabl_init_dval(cell)) return 0;
    tabl* t = tab_of(cell);
    t->max = max < 0 ? 0 : max;
    note_room(t);
    return 1;
}

int tabl_copy_list(int keys, MTXID mtx, const dval* cell, dval* out) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_NONNIL_AT(kSrc, out);
    if (!dval_has_init(cell)) {
        const dval* p = keys ? tabl_key_proto(cell) : tabl_value_proto(cell);
        if (!p) {
            dval_internal_error(kSrc, __LINE__, "table without prototypes");
            return 0;
        }
        dval_set_object(out, BT_ARRAY, ABSP, mtx, p);
        return 1;
    }
    tabl* t = tab_of(cell);
    return dval_copy(mtx, keys ? &t->keys : &t->values, out);
}

int tabl_clear(dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) return tabl_init_dval(cell);
    tabl* t = tab_of(cell);
    clear_cache(t);
    tabl_new_layout(t);
    index_empty(t);
    t->append_below = 0;
    if (!dary_clear(&t->keys) || !dary_clear(&t->values)) return 0;
    t->count = 0;
    t->hashed = 0;  // an empty table is a run again
    note_room(t);
    return 1;
}

dval* tabl_convert(MTXID mtx, dval* record, const dval* target) {
    VRK_NONNIL_AT(kSrc, record);
    VRK_NONNIL_AT(kSrc, target);
    dval* body = cpst_body(record);
    int n = dval_get_ival(body);
    int members = 0;
    for (dval* m = body + 1; m < body + n; m = cpst_next(m)) ++members;
    if (members % 2 != 0) {
        dval_push_error(2, kSrc, __LINE__, 4502);
        return nullptr;
    }
    const dval* kp = tabl_key_proto(target);
    const dval* vp = tabl_value_proto(target);
    if (!kp || !vp) {
        dval_internal_error(kSrc, __LINE__, "table without prototypes");
        return nullptr;
    }
    dval* pair = dutl_intern_proto(kp, vp);
    if (!pair) return nullptr;
    dval result{};
    dval_set(&result, BT_TABLE, ABSP, mtx, 0);
    dval_set_ptr(&result, pair);
    if (!tabl_init_dval(&result)) return nullptr;
    for (dval* m = body + 1; m < body + n;) {
        dval* k = m;
        dval* v = cpst_next(k);
        m = cpst_next(v);
        if (dval_get_basetype(k) != dval_get_basetype(kp) || dval_get_basetype(v) != dval_get_basetype(vp)) {
            dval_push_error(2, kSrc, __LINE__, 4503);
            return nullptr;
        }
        dval* slot = tabl_elem(&result, k, 1);
        if (!slot || !dval_assign(slot, v, 1)) return nullptr;
    }
    return dval_tmp(&result);
}

int tabl_move_to_mtx(MTXID mtx, dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_ASSERT_TEXT_AT(kSrc, dval_has_init(cell), "is_init(dval)");
    mtx_attach(mtx, tab_of(cell)->mtx);
    cell->owner = mtx;
    return 1;
}

// ------------------------------------------------------------------------------------------------
// Dispatcher slots
// ------------------------------------------------------------------------------------------------
namespace {
void storage_gone(const dval* cell) {
    // (asked once here: each array's hook would ask again)
    if (!dval_has_init(cell) || !exec_watching()) return;
    tabl* t = tab_of(cell);
    dval_relocate_hook(&t->keys);
    dval_relocate_hook(&t->values);
}
}  // namespace

int tabl_free_dval(dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) return 1;
    if (!dval_get_ptr(cell)) {
        // Moved from: the table went with the move, the cell owns nothing.
        dval_clear_flags(cell, INIT);
        return 1;
    }
    tabl* t = tab_of(cell);
    storage_gone(cell);
    t->signature = 0;
    mtx_destroy(t->mtx);
    dval_clear_flags(cell, INIT);
    dval_set_ptr(cell, nullptr);
    return 1;
}

int tabl_copy_dval(MTXID mtx, const dval* src, dval* dst) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, dst);
    dval s = *src;  // dst may be src
    if (!dval_has_init(&s)) {
        *dst = s;
        dst->owner = mtx;
        return 1;
    }
    tabl* st = tab_of(&s);
    tabl* t = tabl_create(mtx);
    if (!t) return 0;
    if (!dary_copy_dval(t->mtx, &st->keys, &t->keys) || !dary_copy_dval(t->mtx, &st->values, &t->values) ||
        !dval_copy(t->mtx, &st->def, &t->def))
        return 0;
    if (st->index != nullptr) {
        const size_t bytes = ((size_t)st->index_mask + 1) * sizeof(uint64_t);
        t->index = static_cast<uint64_t*>(mtx_alloc(t->mtx, bytes));
        if (!t->index) return 0;
        std::memcpy(t->index, st->index, bytes);
        t->index_mask = st->index_mask;
        t->index_head = st->index_head;
    }
    t->hashed = st->hashed;
    t->run_bt = st->run_bt;
    t->run_first = st->run_first;
    t->count = st->count;
    t->max = st->max;
    t->lastdel = -1;
    note_room(t);
    dval_set_object(dst, BT_TABLE, INIT | ABSP, mtx, t);
    return 1;
}

int tabl_move_dval(MTXID mtx, dval* src, dval* dst) {
    VRK_NONNIL_AT(kSrc, src);
    VRK_NONNIL_AT(kSrc, dst);
    dval s = *src;
    if (dval_has_init(&s)) mtx_attach(mtx, tab_of(&s)->mtx);
    *dst = s;
    dst->owner = mtx;
    return 1;
}

int tabl_assign_dval(dval* dst, dval* src, int copy) {
    return dval_assign_object(dst, src, copy, tabl_copy_dval, tabl_move_dval, tabl_free_dval, kSrc,
                              "table cell without context");
}

int tabl_same_shape(const dval* a, const dval* b) {
    const dval* ka = tabl_key_proto(a);
    const dval* kb = tabl_key_proto(b);
    const dval* va = tabl_value_proto(a);
    const dval* vb = tabl_value_proto(b);
    if (!ka || !kb || !va || !vb) return ka == kb && va == vb;
    return dval_same_shape(ka, kb) && dval_same_shape(va, vb);
}

int tabl_dump(const dval* cell, int indent, FILE* stream) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) {
        const dval* kp = tabl_key_proto(cell);
        if (!kp) return 1;
        dval_dump_deep(kp, indent, stream);
        return dval_dump_deep(tabl_value_proto(cell), indent, stream);
    }
    tabl* t = tab_of(cell);
    MTXID parent = testhooks::mtx_is_live(t->mtx) ? mtx_parent(t->mtx) : MTXID_BAD;
    std::fprintf(stream, "%*s mtx = %d (%d), size = %d, max = %d, lastdel = %d\n", indent * 2, "", (int)t->mtx,
                 (int)parent, t->count, t->max, t->lastdel);
    dval_dump_deep(&t->def, indent, stream);
    dval_dump_deep(&t->keys, indent, stream);
    return dval_dump_deep(&t->values, indent, stream);
}

int tabl_data_size(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!dval_has_init(cell)) return DVAL_NOMINAL_SIZE;
    tabl* t = tab_of(cell);
    int64_t size = 48 + (int64_t)dval_payload_size(&t->def) + dval_payload_size(&t->keys) +
                   dval_payload_size(&t->values);
    return size > INT32_MAX ? INT32_MAX : (int)size;
}

// ------------------------------------------------------------------------------------------------
// Text form
// ------------------------------------------------------------------------------------------------
namespace {

bool write(dval_text_out* out, const dval* cell, int deep) {
    if (!dval_has_init(cell)) {
        const dval* kp = tabl_key_proto(cell);
        if (!kp) {
            dval_internal_error(kSrc, __LINE__, "table without prototypes");
            return false;
        }
        if (!out->put('N') || !dval_text_put(out, kp, deep)) return false;
        if (dval_text_float_joint(kp, pair_value(kp)) && !out->put("e0", 2)) return false;
        return dval_text_put(out, pair_value(kp), deep);
    }
    tabl* t = tab_of(cell);
    char* w = out->room(24);
    if (!w) return false;
    *w++ = 'n';
    w = std::to_chars(w, w + 11, (int)t->max).ptr;
    *w++ = ',';
    w = std::to_chars(w, w + 11, (int)t->lastdel).ptr;
    const int dbt = dval_get_basetype(&t->def);
    if (!dval_has_init(&t->def) && (is_integral(dbt) || dbt == BT_VOID)) {
        // No default (a nil cell of an integral type or void, as usual): its letter, as
        // dval_text_put writes it.
        *w++ = (char)(0x40 + dbt);
        out->done(w);
    } else {
        out->done(w);
        if (!dval_text_put(out, &t->def, deep)) return false;
    }
    return dary_text_put(out, &t->keys, deep) && dary_text_put(out, &t->values, deep);
}

void fetch(const dval* cell, int level) {
    if (level == 0) {
        const char* block = static_cast<const char*>(dval_get_ptr(cell));
        for (size_t at = 0; at < sizeof(tabl); at += 64) __builtin_prefetch(block + at);
        __builtin_prefetch(block + sizeof(tabl) - 1);
        return;
    }
    const tabl* t = tab_of(cell);
    dval_text_fetch(&t->def, level - 1);
    dary_text_fetch(&t->keys, level - 1);
    dary_text_fetch(&t->values, level - 1);
}

const char* fail(int line) {
    dval_push_error(2, kSrc, line, 4504);
    return nullptr;
}

[[gnu::always_inline]] inline const char* read_array(MTXID mtx, const char* p, const char* end, dval* cell, int deep,
                                                     int depth) {
    if (p >= end || dutl_lblc2bt((unsigned char)*p) != BT_ARRAY) return fail(__LINE__);
    // (The cell is empty: tabl_create made it so.) Read as dval_text_read reads an array inside a value, without its dispatch.
    p = depth > 0 && depth < DVAL_TEXT_MAX_DEPTH ? dary_text_read(mtx, p, end, cell, deep, depth + 1)
                                                 : dval_text_read(mtx, p, end, cell, deep, depth);
    if (!p) return nullptr;
    if (!dval_has_init(cell)) {
        cell->owner = mtx;
        if (!dary_init_dval(cell, 0)) return nullptr;
    }
    return p;
}

const char* read(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
    if ((unsigned char)*p < 0x60) {
        dval_scratch_ctx scratch(kSrc, __LINE__);
        if (scratch.id == MTXID_BAD) return nullptr;
        dval protos[2]{};
        const char* q = dval_text_read(scratch.id, p + 1, end, &protos[0], deep, depth);
        if (q) q = dval_text_read(scratch.id, q, end, &protos[1], deep, depth);
        if (!q) return nullptr;
        dval* pair = dutl_intern_proto(&protos[0], &protos[1]);
        if (!pair) return nullptr;
        dval_set(cell, BT_TABLE, ABSP, mtx, 0);
        dval_set_ptr(cell, pair);
        return q;
    }
    int64_t max, lastdel;
    const char* q = dval_text_count(p + 1, end, INT32_MAX, &max);
    if (!q || q >= end || *q != ',') return fail(__LINE__);
    ++q;
    if (q < end && *q == '-') {
        // The only negative cursor is -1 (nothing evicted yet).
        q = dval_text_count(q + 1, end, 1, &lastdel);
        if (!q || lastdel != 1) return fail(__LINE__);
        lastdel = -1;
    } else {
        q = dval_text_count(q, end, INT32_MAX, &lastdel);
        if (!q) return fail(__LINE__);
    }
    if (q >= end) return fail(__LINE__);
    tabl* t = tabl_create(mtx);
    if (!t) return nullptr;
    if (const int dbt = dutl_lblc2bt((unsigned char)*q);
        (unsigned char)*q < 0x60 && (is_integral(dbt) || dbt == BT_VOID)) {
        // The usual default, an integral type (or void) without value, as its reader would set it.
        dval_set_head(&t->def, (uint32_t)dbt << DVAL_BT_SHIFT, MTXID_BAD);
        t->def.payload.i = 0;
        ++q;
    } else {
        t->def = dval{};
        q = dval_text_read(t->mtx, q, end, &t->def, deep, depth);
        if (!q) return nullptr;
    }
    // The keys mark their bits as they are read (when they are plain strings or integral values in
    // plain runs); the outcome is taken and the bits cleared before anything else is read.
    dval_text_key_marks marks;
    dval_text_hand_marks(&marks);
    q = read_array(t->mtx, q, end, &t->keys, deep, depth);
    dval_text_hand_marks(nullptr);
    // (The arrays read have their blocks: their counts and prototype are taken from them.)
    const int n = q ? static_cast<const dary*>(dval_get_ptr(&t->keys))->used - 1 : 0;
    const bool marked_distinct = marks.count == n && marks.twice == 0;
    if (marks.count > 0) dval_text_unmark(&marks);
    if (!q) return nullptr;
    q = read_array(t->mtx, q, end, &t->values, deep, depth);
    if (!q) return nullptr;
    dary* va = static_cast<dary*>(dval_get_ptr(&t->values));
    if (n != va->used - 1) return fail(__LINE__);
    // The default stands for a missing value: it is empty or has the values' shape.
    const dval* vp = dary_slot(va, 0);
    bool empty_default = !dval_is_generic(&t->def) && dval_raw_basetype(&t->def) == BT_VOID &&
                         !dval_has_init(&t->def);
    if (!empty_default && !dval_same_shape(&t->def, vp)) return fail(__LINE__);
    // Keys whose cells tell whether they are distinct are checked on the cells, and their hash
    // table is made when first needed; any other keys are entered at once (which finds a key given
    // twice as well).
    const int distinct = marked_distinct ? 1 : distinct_keys(t, n);
    if (distinct == 0) return fail(__LINE__);  // a key given twice
    t->hashed = distinct > 0 ? TABL_INDEX_PENDING : 1;
    if (distinct < 0) {
        dval_text_out text;
        if (!index_reserve(t, (uint32_t)n)) return nullptr;
        for (int i = 0; i < n; ++i) {
            const dval* k = key_cell(t, i);
            probe q;
            if (!make_probe(k->tag, k, &q, &text)) return nullptr;
            if (index_find(t, q) >= 0) return fail(__LINE__);  // a key given twice
            if (!index_add(t, q.hash, q.form.head, tabl_form_by_word(q.form), i)) return nullptr;
        }
    }
    t->count = n;
    t->max = (int32_t)max;
    t->lastdel = (int32_t)lastdel;
    note_room(t);
    dval_set_head(cell, ((uint32_t)BT_TABLE << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP, mtx);
    dval_set_ptr(cell, t);
    return q;
}

int type_text(const dval* cell, std::string* out) {
    const dval* kp = tabl_key_proto(cell);
    const dval* vp = tabl_value_proto(cell);
    out->push_back('(');
    if (kp) dval_type_text_append(kp, 0, out);
    out->push_back(',');
    if (vp) dval_type_text_append(vp, 0, out);
    out->push_back(')');
    return 1;
}

int compare_slot(const dval*, const dval*) { return 2; }

dval* from_record(MTXID mtx, dval* src, const dval* target, int copy) {
    (void)copy;  // a cast to a table always builds a new table
    return tabl_convert(mtx, src, target);
}

}  // namespace

bool tabl_text_put(dval_text_out* out, const dval* cell, int deep) { return write(out, cell, deep); }
void tabl_text_fetch(const dval* cell, int level) { fetch(cell, level); }

dstr* tabl_serialize(MTXID mtx, dstr* out, const dval* cell) { return dval_text_write_with(mtx, out, write, cell, 0); }
dstr* tabl_serialize_deep(MTXID mtx, dstr* out, const dval* cell) { return dval_text_write_with(mtx, out, write, cell, 1); }
const char* tabl_text_read(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
    return read(mtx, p, end, cell, deep, depth);
}
const char* tabl_deserialize(MTXID mtx, const char* p, const char* end, dval* cell, int depth) {
    return read(mtx, p, end, cell, 0, depth);
}
const char* tabl_deserialize_deep(MTXID mtx, const char* p, const char* end, dval* cell, int depth) {
    return read(mtx, p, end, cell, 1, depth);
}

void tabl_register_slots() {
    dval_container_slots s{};
    s.compare = compare_slot;
    s.copy = tabl_copy_dval;
    s.assign = tabl_assign_dval;
    s.move = tabl_move_dval;
    s.free = tabl_free_dval;
    s.payload_size = tabl_data_size;
    s.dump = tabl_dump;
    s.same_shape = tabl_same_shape;
    s.type_text = type_text;
    s.serialize = write;
    s.deserialize = read;
    s.fetch = fetch;
    s.from_record = from_record;
    s.storage_gone = storage_gone;
    dval_set_container_slots(BT_TABLE, &s);
}

uint32_t tabl_text_hash(uint32_t head, const char* text, size_t n) {
    // The text hash carries what tells keys apart in its high bits (keys that differ only in their
    // last characters differ only there), while the index searches from the low bits: the high
    // half is folded into the low one before the last mix.
    uint64_t h = dval_text_key_hash(text, n) ^ head;
    h ^= h >> 32;
    h *= 0x9E3779B97F4A7C15ull;
    return (uint32_t)(h ^ h >> 32);
}

bool tabl_same_key(const dval* a, const dval* b) {
    VRK_NONNIL_AT(kSrc, a);
    VRK_NONNIL_AT(kSrc, b);
    probe p;
    return make_probe(a->tag, a, &p) && cell_matches(p, b);
}

uint32_t tabl_key_hash(const dval* key) {
    VRK_NONNIL_AT(kSrc, key);
    uint32_t hash = 0;
    return held_hash(key, &hash) ? hash : 0;
}

namespace testhooks {
int tabl_cache_hits() { return g_cache_hits; }
void tabl_reset() { g_cache_hits = 0; }
}  // namespace testhooks
