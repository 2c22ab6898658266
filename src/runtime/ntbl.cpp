// Name table: names with stable ids in a growable array, searched linearly.
#include "runtime/ntbl.h"

#include <cstring>

#include "platform/vrk_assert.h"

namespace {

const char kSrc[] = "src/util/ntbl";

constexpr int kInitialCapacity = 10;

struct entry {
    int id;
    char* name;        // copy in the string context
    uintptr_t value;
};

}  // namespace

// The header is itself a block in own, beside the entry array, so destroying own releases header,
// entries, name copies and iterators together. Between calls 0 <= count <= capacity holds.
struct ntbl {
    MTXID own;          // the table's context, under the creator's
    MTXID strings;      // child of own; holds the name copies; replaced by ntbl_clear
    int capacity;       // entry slots
    int count;          // entries in use: 0 .. count-1
    int next_id;        // id of the next new name; never reset
    entry* entries;     // block in own
    uint32_t signature;
};

struct ntbl_iter {
    ntbl* table;
    // Index of the entry the next ntbl_iter_next call returns. It is compared with the live count,
    // so entries added during a walk are still reached.
    int pos;
    uint32_t signature;
};

namespace {

void check_table(const ntbl* t) {
    VRK_NONNIL_AT(kSrc, t);
    VRK_ASSERT_TEXT_AT(kSrc, t->signature == NTBL_SIGNATURE, "ntbl->signature == NTBL_SIGNATURE");
}

void check_iter(const ntbl_iter* it) {
    VRK_NONNIL_AT(kSrc, it);
    VRK_ASSERT_TEXT_AT(kSrc, it->signature == NTBL_SIGNATURE, "ntblt->signature == NTBL_SIGNATURE");
    VRK_NONNIL_AT(kSrc, it->table);
    VRK_ASSERT_TEXT_AT(kSrc, it->table->signature == NTBL_SIGNATURE, "ntblt->ntbl->signature == NTBL_SIGNATURE");
}

// A new string context under own; false when it cannot be made.
bool open_strings(ntbl* t) {
    MTXID strings = mtx_open(kSrc, __LINE__);
    if (strings == MTXID_BAD) return false;
    mtx_attach(t->own, strings);
    t->strings = strings;
    return true;
}

}  // namespace

ntbl* ntbl_create(MTXID parent) {
    MTXID own = mtx_open(kSrc, __LINE__);
    if (own == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD && !mtx_attach(parent, own)) {
        mtx_destroy(own);
        return nullptr;
    }
    auto* t = static_cast<ntbl*>(mtx_alloc(own, sizeof(ntbl)));
    // A null header skips this allocation, so the single test below covers both failures.
    auto* entries = t != nullptr ? static_cast<entry*>(mtx_alloc(own, kInitialCapacity * sizeof(entry))) : nullptr;
    if (entries == nullptr) {
        mtx_destroy(own);
        return nullptr;
    }
    t->own = own;
    t->strings = MTXID_BAD;
    t->capacity = kInitialCapacity;
    t->count = 0;
    t->next_id = 1;
    t->entries = entries;
    t->signature = NTBL_SIGNATURE;
    if (!open_strings(t)) {
        t->signature = 0;
        mtx_destroy(own);
        return nullptr;
    }
    return t;
}

// A miss returns count, which is also the index where ntbl_add puts a new entry; callers compare
// the result with count to tell the two cases apart.
int ntbl_find(ntbl* t, const char* name) {
    check_table(t);
    VRK_NONNIL_AT(kSrc, name);
    int i = 0;
    while (i < t->count && std::strcmp(t->entries[i].name, name) != 0) ++i;
    return i;
}

int ntbl_add(ntbl* t, const char* name, uintptr_t value) {
    int i = ntbl_find(t, name);
    // i equals capacity only when the name is absent and the table is full, so updating an
    // existing name in a full table does not grow it. Capacities run 10, 15, 22, 33.
    if (i == t->capacity) {
        int capacity = t->capacity + t->capacity / 2;
        auto* grown = static_cast<entry*>(mtx_realloc(t->own, t->entries, capacity * sizeof(entry)));
        if (grown == nullptr) {
            ntbl_destroy(t);
            return 0;
        }
        t->entries = grown;
        t->capacity = capacity;
    }
    entry& e = t->entries[i];
    if (i == t->count) {
        size_t len = std::strlen(name);
        // len + 1 takes the terminator along, which the strcmp in ntbl_find relies on.
        auto* copy = static_cast<char*>(mtx_copy(t->strings, name, len + 1));
        if (copy == nullptr) {
            ntbl_destroy(t);
            return 0;
        }
        e.id = t->next_id;
        // Ids stay positive: past the largest one the count starts again at 1 (no signed overflow).
        t->next_id = t->next_id == INT32_MAX ? 1 : t->next_id + 1;
        e.name = copy;
        ++t->count;
    }
    e.value = value;
    return e.id;
}

int ntbl_remove(ntbl* t, const char* name) {
    int i = ntbl_find(t, name);
    if (i == t->count) return 0;
    mtx_free(t->strings, t->entries[i].name);
    int last = t->count - 1;
    // Filling the hole keeps the used slots contiguous but changes the order: removing b from a,
    // b, c, d leaves a, d, c. An iterator already past the hole does not return the moved entry.
    if (i != last) t->entries[i] = t->entries[last];
    t->count = last;
    return 1;
}

// A stored value of 0 looks the same as an absent name here; ntbl_find can tell them apart.
uintptr_t ntbl_get(ntbl* t, const char* name) {
    int i = ntbl_find(t, name);
    return i < t->count ? t->entries[i].value : 0;
}

int ntbl_entry(ntbl* t, int id, const char** name, uintptr_t* value) {
    check_table(t);
    const entry* found = nullptr;
    // Until the first removal or clear, the entry with id i sits at index i - 1: try that slot first.
    if (id >= 1 && id <= t->count && t->entries[id - 1].id == id) {
        found = &t->entries[id - 1];
    } else {
        // After b (id 2) is removed from a, b, c, d, id 4 exceeds the count of 3 and is found by
        // this scan at index 1, while id 3 still passes the quick test at index 2.
        for (int i = 0; i < t->count && found == nullptr; ++i) {
            if (t->entries[i].id == id) found = &t->entries[i];
        }
    }
    if (found == nullptr) return 0;
    // The caller gets the table's own copy, which lasts until the name is removed or the table is
    // cleared or destroyed.
    if (name != nullptr) *name = found->name;
    if (value != nullptr) *value = found->value;
    return 1;
}

int ntbl_clear(ntbl* t) {
    check_table(t);
    // Dropping the whole context frees the name copies at once. The old entries then hold dangling
    // pointers, which setting count to 0 puts out of reach.
    mtx_destroy(t->strings);
    t->strings = MTXID_BAD;
    t->count = 0;
    if (!open_strings(t)) {
        ntbl_destroy(t);
        return 0;
    }
    return 1;
}

int ntbl_destroy(ntbl* t) {
    check_table(t);
    // This must come before mtx_destroy, because the header lies in the context being destroyed.
    t->signature = 0;
    mtx_destroy(t->own);
    return 1;
}

ntbl_iter* ntbl_iter_create(ntbl* t) {
    check_table(t);
    auto* it = static_cast<ntbl_iter*>(mtx_alloc(t->own, sizeof(ntbl_iter)));
    if (it == nullptr) return nullptr;
    it->table = t;
    it->pos = 0;
    it->signature = NTBL_SIGNATURE;
    return it;
}

int ntbl_iter_next(ntbl_iter* it, const char** name, uintptr_t* value) {
    check_iter(it);
    ntbl* t = it->table;
    if (it->pos >= t->count) {
        it->signature = 0;
        mtx_free(t->own, it);
        return 0;
    }
    const entry& e = t->entries[it->pos++];
    if (name != nullptr) *name = e.name;
    if (value != nullptr) *value = e.value;
    return e.id;
}

namespace testhooks {

int ntbl_capacity(ntbl* t) {
    check_table(t);
    return t->capacity;
}

int ntbl_count(ntbl* t) {
    check_table(t);
    return t->count;
}

void ntbl_set_next_id(ntbl* t, int next_id) {
    check_table(t);
    // With INT32_MAX here, the next new name gets INT32_MAX and the one after it gets 1.
    t->next_id = next_id;
}

}  // namespace testhooks
