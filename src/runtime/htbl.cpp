// Hash table with linear dynamic hashing.
//
// Bucket addresses: a key's hash h is reduced modulo a prime; its bucket is h & (maxp - 1), or
// h & (2 * maxp - 1) when that bucket has already been split in the current doubling round
// (a < p). Each split moves bucket p's entries that now address bucket (p + maxp) to the end of
// that new chain, keeping their relative order, and then advances p. New entries go to the end of
// their chain. Together these fix the iteration order, which other modules' output shows.
//
// The directory starts with room for 32 segments of 32 buckets, and up to that size (1,024
// buckets, 5,120 keys) a table follows the classic scheme exactly. A classic table stops growing
// there and its chains grow without bound, so large tables would slow down linearly; instead the
// directory itself grows on, and once a table holds more than 5,120 keys it aims at one key per
// bucket (splitting up to two buckets per insertion until it gets there). The reduced hash has just over
// 2^20 values, so growth stops at 2^20 buckets.
#include "runtime/htbl.h"

#include <cstddef>
#include <cstring>

#include "platform/vrk_assert.h"

namespace {

const char kSrc[] = "src/util/htbl";

constexpr uint32_t kSegmentSize = 32;       // buckets per segment
constexpr uint32_t kInitialBuckets = 32;    // also the first maxp
constexpr uint32_t kDirectoryInline = 32;   // segments the header holds without a separate directory
constexpr uint32_t kHashPrime = 1048583;    // 0x100007
constexpr uint32_t kMaxLoad = 5;            // keys per bucket before a split
constexpr uint32_t kClassicBuckets = 1024;  // 32 segments of 32 buckets
// Past the classic size: keys per bucket before a split, and splits at most per insertion (more
// than one, so that the load falls from kMaxLoad to kWideLoad while the table grows).
constexpr uint32_t kWideLoad = 1;
constexpr int kWideSplits = 2;
// Past this bucket count no split can separate keys any more (every reduced hash is below 2^20 + 7).
constexpr uint32_t kDefaultBucketLimit = 1u << 20;

// Entries of up to kSmallClasses * kGrain bytes (entry plus key) are cut from chunks of the entries
// context instead of being one heap block each: a table of a million keys then costs a few hundred
// heap blocks, not a million. A deleted entry goes on a free list of its size class and is reused
// by the next entry of that size; everything goes back with the entries context (clear, destroy).
constexpr size_t kGrain = 16;
constexpr size_t kSmallClasses = 16;
constexpr size_t kFirstChunk = 256;         // chunks double up to kLastChunk, so small tables stay small
constexpr size_t kLastChunk = 64 * 1024;

uint32_t g_bucket_limit = kDefaultBucketLimit;

// An entry's key copy starts right after its hash, in what would be the struct's tail padding: a key
// of up to 11 bytes then keeps the entry within 32 bytes, two to a cache line.
struct entry {
    entry* next;
    uintptr_t data;
    uint32_t hash;    // reduced hash, kept so chains compare cheaply and splits need no rehash
};

constexpr size_t kKeyOffset = offsetof(entry, hash) + sizeof(uint32_t);

inline char* entry_key(entry* e) { return reinterpret_cast<char*>(e) + kKeyOffset; }

struct segment {
    entry* bucket[kSegmentSize];
};

}  // namespace

struct htbl {
    MTXID own;             // the table's context, under the creator's
    MTXID entries;         // child of own; holds every entry; replaced by htbl_clear
    uint32_t p;            // next bucket to split
    uint32_t maxp;         // buckets at the start of the current doubling round
    uint32_t keys;
    uint32_t buckets;      // buckets in use
    uint32_t segments;     // allocated segments
    uint32_t dir_size;     // slots in directory
    char* chunk_next;      // free space left in the current chunk of the entries context
    char* chunk_end;
    size_t chunk_size;     // size of the next chunk
    entry* free_entries[kSmallClasses];  // deleted small entries by size class, linked through next
    segment** directory;   // dir_inline, or a block in own once more segments are needed
    segment* dir_inline[kDirectoryInline];
    uint32_t signature;
};

struct htbl_iter {
    uint32_t cur_seg;
    uint32_t cur_bucket;
    entry* next;   // next entry to deliver
    htbl* table;
    uint32_t signature;
};

namespace {

void check_table(const htbl* t) {
    VRK_ASSERT_TEXT_AT(kSrc, t != nullptr && t->signature == HTBL_SIGNATURE,
                       "((HTBL *) htblid)->signature == HTBL_SIGNATURE");
}

void check_iter(const htbl_iter* it) {
    VRK_ASSERT_TEXT_AT(kSrc, it != nullptr && it->signature == HTBL_SIGNATURE,
                       "((HTBL_ITER *) iterid)->signature == HTBL_SIGNATURE");
    check_table(it->table);
}

uint32_t raw_hash(const char* key) {
    uint32_t h = 0;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(key); *s; ++s) {
        h = (h * 37u) ^ (static_cast<uint32_t>(*s) - 32u);  // unsigned: wraps modulo 2^32
    }
    return h;
}

inline uint32_t reduced_hash(const char* key) { return raw_hash(key) % kHashPrime; }

inline uint32_t address(const htbl* t, uint32_t h) {
    uint32_t a = h & (t->maxp - 1);
    if (a < t->p) a = h & (2 * t->maxp - 1);
    return a;
}

inline entry** bucket_head(const htbl* t, uint32_t a) {
    segment* seg = a / kSegmentSize < t->segments ? t->directory[a / kSegmentSize] : nullptr;
    VRK_ASSERT_TEXT_AT(kSrc, seg != nullptr, "current_segment != NIL(HTBL_SEGMENT)");
    return &seg->bucket[a % kSegmentSize];
}

// The link that points at the key's entry (or, when absent, the chain's terminating null link).
entry** find_link(const htbl* t, const char* key, uint32_t h) {
    entry** link = bucket_head(t, address(t, h));
    while (*link != nullptr && ((*link)->hash != h || std::strcmp(entry_key(*link), key) != 0)) {
        link = &(*link)->next;
    }
    return link;
}

// Room for one more segment pointer; false when the larger directory cannot be allocated.
bool reserve_directory(htbl* t) {
    if (t->segments < t->dir_size) return true;
    uint32_t size = t->dir_size * 2;
    auto* dir = static_cast<segment**>(mtx_alloc(t->own, size * sizeof(segment*)));
    if (dir == nullptr) return false;
    std::memcpy(dir, t->directory, t->segments * sizeof(segment*));
    std::memset(dir + t->segments, 0, (size - t->segments) * sizeof(segment*));
    if (t->directory != t->dir_inline) mtx_free(t->own, t->directory);
    t->directory = dir;
    t->dir_size = size;
    return true;
}

// Adds one bucket by splitting bucket p. Does nothing at the bucket limit or when a new segment
// cannot be allocated.
void expand(htbl* t) {
    if (t->buckets >= g_bucket_limit) return;
    uint32_t new_bucket = t->buckets;
    if (new_bucket % kSegmentSize == 0) {
        if (!reserve_directory(t)) return;
        auto* seg = static_cast<segment*>(mtx_alloc(t->own, sizeof(segment)));
        if (seg == nullptr) return;
        std::memset(seg, 0, sizeof(segment));
        t->directory[t->segments++] = seg;
    }
    uint32_t old_bucket = t->p;
    if (++t->p == t->maxp) {
        t->p = 0;
        t->maxp *= 2;
    }
    ++t->buckets;

    entry** keep = bucket_head(t, old_bucket);
    entry** move = bucket_head(t, new_bucket);
    while (*move != nullptr) move = &(*move)->next;
    entry* e = *keep;
    *keep = nullptr;
    while (e != nullptr) {
        entry* next = e->next;
        e->next = nullptr;
        if (address(t, e->hash) == new_bucket) {
            *move = e;
            move = &e->next;
        } else {
            *keep = e;
            keep = &e->next;
        }
        e = next;
    }
}

size_t entry_size(size_t key_length) { return kKeyOffset + key_length + 1; }

// Size class of a small entry, or kSmallClasses for one that gets a heap block of its own.
size_t size_class(size_t size) {
    size_t c = (size + kGrain - 1) / kGrain - 1;
    return c < kSmallClasses ? c : kSmallClasses;
}

entry* alloc_entry(htbl* t, size_t size) {
    size_t c = size_class(size);
    if (c == kSmallClasses) return static_cast<entry*>(mtx_alloc(t->entries, size));
    if (entry* e = t->free_entries[c]) {
        t->free_entries[c] = e->next;
        return e;
    }
    size_t rounded = (c + 1) * kGrain;
    if (static_cast<size_t>(t->chunk_end - t->chunk_next) < rounded) {
        auto* chunk = static_cast<char*>(mtx_alloc(t->entries, t->chunk_size));
        if (chunk == nullptr) return nullptr;
        t->chunk_next = chunk;
        t->chunk_end = chunk + t->chunk_size;
        if (t->chunk_size < kLastChunk) t->chunk_size *= 2;
    }
    auto* e = reinterpret_cast<entry*>(t->chunk_next);
    t->chunk_next += rounded;
    return e;
}

void free_entry(htbl* t, entry* e) {
    size_t c = size_class(entry_size(std::strlen(entry_key(e))));
    if (c == kSmallClasses) {
        mtx_free(t->entries, e);
    } else {
        e->next = t->free_entries[c];
        t->free_entries[c] = e;
    }
}

void clear_buckets(htbl* t) {
    for (uint32_t s = 0; s < t->segments; ++s) std::memset(t->directory[s], 0, sizeof(segment));
}

}  // namespace

HTBLID htbl_create(MTXID parent) {
    MTXID own = mtx_open(kSrc, __LINE__);
    if (own == MTXID_BAD) return HTBLID_BAD;
    if (parent != MTXID_BAD && !mtx_attach(parent, own)) {
        mtx_destroy(own);
        return HTBLID_BAD;
    }
    auto* t = static_cast<htbl*>(mtx_alloc(own, sizeof(htbl)));
    auto* seg = t != nullptr ? static_cast<segment*>(mtx_alloc(own, sizeof(segment))) : nullptr;
    if (seg == nullptr) {
        mtx_destroy(own);
        return HTBLID_BAD;
    }
    std::memset(t, 0, sizeof(htbl));
    std::memset(seg, 0, sizeof(segment));
    t->own = own;
    t->entries = MTXID_BAD;
    t->p = 0;
    t->maxp = kInitialBuckets;
    t->keys = 0;
    t->buckets = kInitialBuckets;
    t->segments = 1;
    t->dir_size = kDirectoryInline;
    t->directory = t->dir_inline;
    t->directory[0] = seg;
    t->signature = HTBL_SIGNATURE;
    // htbl_clear makes the entries context; on failure it has destroyed the table already.
    if (!htbl_clear(t)) return HTBLID_BAD;
    return t;
}

namespace {
// Appends a new entry at the chain's end (link) and grows the table as due. 1, or 0 when the entry
// could not be allocated.
int add_entry(htbl* t, entry** link, const char* key, uint32_t h, uintptr_t data) {
    size_t len = std::strlen(key);
    entry* e = alloc_entry(t, entry_size(len));
    if (e == nullptr) return 0;
    std::memcpy(entry_key(e), key, len + 1);
    e->data = data;
    e->next = nullptr;
    e->hash = h;
    *link = e;
    ++t->keys;
    if (t->buckets < kClassicBuckets) {
        if (static_cast<uint64_t>(t->keys) > static_cast<uint64_t>(kMaxLoad) * t->buckets) expand(t);
    } else if (uint64_t{t->keys} > uint64_t{kMaxLoad} * kClassicBuckets) {
        // Only once the keys outnumber what the classic directory holds (the point where the
        // classic table would want a split it cannot make): up to there the order is the classic one.
        for (int i = 0; i < kWideSplits && uint64_t{t->keys} > uint64_t{kWideLoad} * t->buckets; ++i) expand(t);
    }
    return 1;
}
}  // namespace

int htbl_insert(HTBLID t, const char* key, uintptr_t data) {
    check_table(t);
    VRK_NONNIL_AT(kSrc, key);
    uint32_t h = reduced_hash(key);
    entry** link = find_link(t, key, h);
    if (*link != nullptr) {
        (*link)->data = data;
        return 1;
    }
    return add_entry(t, link, key, h, data);
}

int htbl_insert_new(HTBLID t, const char* key, uintptr_t data) {
    check_table(t);
    VRK_NONNIL_AT(kSrc, key);
    uint32_t h = reduced_hash(key);
    entry** link = find_link(t, key, h);
    if (*link != nullptr) return -1;
    return add_entry(t, link, key, h, data);
}

int htbl_delete(HTBLID t, const char* key) {
    check_table(t);
    VRK_NONNIL_AT(kSrc, key);
    entry** link = find_link(t, key, reduced_hash(key));
    entry* e = *link;
    if (e == nullptr) return 0;
    *link = e->next;
    free_entry(t, e);
    --t->keys;
    return 1;
}

uintptr_t htbl_lookup(HTBLID t, const char* key) {
    check_table(t);
    VRK_NONNIL_AT(kSrc, key);
    entry* e = *find_link(t, key, reduced_hash(key));
    return e != nullptr ? e->data : 0;
}

int htbl_clear(HTBLID t) {
    check_table(t);
    if (t->entries != MTXID_BAD) mtx_destroy(t->entries);
    t->entries = MTXID_BAD;
    clear_buckets(t);
    t->keys = 0;
    t->chunk_next = t->chunk_end = nullptr;
    t->chunk_size = kFirstChunk;
    std::memset(t->free_entries, 0, sizeof t->free_entries);
    MTXID entries = mtx_open(kSrc, __LINE__);
    if (entries == MTXID_BAD) {
        t->signature = 0;
        mtx_destroy(t->own);
        return 0;
    }
    mtx_attach(t->own, entries);
    t->entries = entries;
    return 1;
}

int htbl_destroy(HTBLID t) {
    check_table(t);
    t->signature = 0;
    mtx_destroy(t->own);
    return 1;
}

htbl_iter* htbl_iter_create(HTBLID t) {
    check_table(t);
    auto* it = static_cast<htbl_iter*>(mtx_alloc(t->own, sizeof(htbl_iter)));
    if (it == nullptr) return nullptr;
    it->cur_seg = 0;
    it->cur_bucket = 0;
    it->next = t->directory[0]->bucket[0];
    it->table = t;
    it->signature = HTBL_SIGNATURE;
    return it;
}

int htbl_iter_next(htbl_iter* it, const char** key, uintptr_t* data) {
    check_iter(it);
    htbl* t = it->table;
    while (it->next == nullptr) {
        if (++it->cur_bucket == kSegmentSize) {
            it->cur_bucket = 0;
            ++it->cur_seg;
        }
        if (it->cur_seg >= t->segments) {
            it->signature = 0;
            mtx_free(t->own, it);
            return 0;
        }
        it->next = t->directory[it->cur_seg]->bucket[it->cur_bucket];
    }
    entry* e = it->next;
    if (key != nullptr) *key = entry_key(e);
    if (data != nullptr) *data = e->data;
    it->next = e->next;
    return 1;
}

int htbl_iter_free(htbl_iter* it) {
    check_iter(it);
    it->signature = 0;
    mtx_free(it->table->own, it);
    return 1;
}

namespace testhooks {

htbl_stats htbl_get_stats(HTBLID t) {
    check_table(t);
    return htbl_stats{t->p, t->maxp, t->keys, t->buckets, t->segments};
}

uint32_t htbl_hash(const char* key) { return reduced_hash(VRK_NONNIL_AT(kSrc, key)); }

void htbl_set_bucket_limit(uint32_t buckets) {
    g_bucket_limit = buckets != 0 && buckets < kDefaultBucketLimit ? buckets : kDefaultBucketLimit;
}

void htbl_reset() { g_bucket_limit = kDefaultBucketLimit; }

}  // namespace testhooks
