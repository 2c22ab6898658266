/*
 * Serves one stream interface over two backings: disk files through stdio, and named memory files
 * kept in a module-wide table from name to record. The name's prefix decides at open, and each
 * later operation branches on the location stored in the stream. Streams on one memory file share
 * its buffer, capacity and length, but each has its own position. Contexts nest as module, memory
 * file, stream, so releasing an outer one releases what hangs under it. A disk stream has a
 * context without a parent and never touches the module state.
 */
#include "runtime/mfil.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/filesys.h"
#include "platform/vrk_assert.h"
#include "runtime/htbl.h"

static const char kSrc[] = "src/util/mfil";

namespace {

constexpr char kPrefix[] = "$_754_$";
constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
constexpr int64_t kMaxCapacity = INT32_MAX - 4;  // buffer = 4-byte header + capacity

// Both stay unset until ensure_module runs for the first memory open with an accepted mode, and
// mfil_remove_all unsets them again.
MTXID g_mtx = MTXID_BAD;
htbl* g_table = nullptr;

bool mode_is(const char* mode, const char* m) { return std::strcmp(mode, m) == 0; }

// The match is exact, so "wb" or "a" is refused for a memory file although stdio would take it. It
// also limits an accepted mode to two characters.
bool valid_memory_mode(const char* mode) {
    return mode_is(mode, "r") || mode_is(mode, "r+") || mode_is(mode, "rb") || mode_is(mode, "w") ||
           mode_is(mode, "w+");
}

// "rb" writes and "w" refuses reads: kept as stored callers expect.
bool may_read(const mfil* s) {
    return mode_is(s->mode, "r") || mode_is(s->mode, "r+") || mode_is(s->mode, "rb") || mode_is(s->mode, "w+");
}

// Of the five accepted modes only "r" cannot write.
bool may_write(const mfil* s) {
    return mode_is(s->mode, "w") || mode_is(s->mode, "w+") || mode_is(s->mode, "r+") || mode_is(s->mode, "rb");
}

// The signature is looked at for memory streams alone, since a disk stream's file_info is null.
void check_open(const mfil* s) {
    VRK_NONNIL_AT(kSrc, s);
    VRK_ASSERT_TEXT_AT(kSrc, s->location != MFIL_UNDEF, "stream->location != MFIL_UNDEF");
    if (s->location == MFIL_MEMORY) {
        VRK_ASSERT_TEXT_AT(kSrc, s->file_info->signature == MFIL_SIGNATURE,
                           "stream->file_info->signature == MFIL_SIGNATURE");
    }
}

// Grows the memory file so that `end` bytes fit: capacity + capacity/4 + (end - capacity).
bool ensure_capacity(mfil_memfile* mf, int64_t end) {
    // The sum comes to end plus a quarter of the old capacity: with capacity 1000 and end 1100 it
    // gives 1000 + 250 + 100 = 1350. Near the limit the spare quarter is dropped and exactly end
    // is asked for. The record changes only after the reallocation has succeeded; the length is
    // left to the caller. The buffer may move, so pointers into it must be taken afresh
    // afterwards.
    if (end <= mf->capacity) return true;
    int64_t cap = mf->capacity;
    int64_t newcap = cap + cap / 4 + (end - cap);
    if (newcap > kMaxCapacity) newcap = end;
    if (newcap > kMaxCapacity) return false;
    auto* nb = static_cast<unsigned char*>(mtx_realloc(mf->mtx, mf->buffer, static_cast<size_t>(newcap) + 4));
    if (nb == nullptr) return false;
    mf->buffer = nb;
    mf->capacity = static_cast<int32_t>(newcap);
    return true;
}

// When only the table fails, the context is kept and the next call tries again under it.
bool ensure_module() {
    if (g_table != nullptr) return true;
    if (g_mtx == MTXID_BAD) {
        g_mtx = mtx_open(kSrc, __LINE__);
        if (g_mtx == MTXID_BAD) return false;
    }
    g_table = htbl_create(g_mtx);
    return g_table != nullptr;
}

// Null means absent without ambiguity, because create_memfile stores only addresses of real
// records.
mfil_memfile* lookup(const char* name) {
    if (g_table == nullptr) return nullptr;
    return reinterpret_cast<mfil_memfile*>(htbl_lookup(g_table, name));
}

// A block of size bytes in a new context of its own (under parent unless that is MTXID_BAD);
// null, with nothing left behind, when either cannot be made.
void* alloc_in_new_context(MTXID parent, size_t size, MTXID* ctx) {
    MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_attach(parent, m);
    void* block = mtx_alloc(m, size);
    if (block == nullptr) {
        mtx_destroy(m);
        return nullptr;
    }
    *ctx = m;
    return block;
}

// Needs the table to exist and the name to be absent, since htbl_insert would replace the data of
// an existing key. The insertion comes last, so a failure leaves no table entry pointing at the
// destroyed record.
mfil_memfile* create_memfile(const char* name) {
    MTXID m = MTXID_BAD;
    auto* mf = static_cast<mfil_memfile*>(alloc_in_new_context(g_mtx, sizeof(mfil_memfile), &m));
    if (mf == nullptr) return nullptr;
    mf->mtx = m;
    mf->capacity = MFIL_INITIAL_CAPACITY;
    mf->length = 0;
    mf->buffer = static_cast<unsigned char*>(mtx_alloc(m, 4 + MFIL_INITIAL_CAPACITY));
    mf->signature = MFIL_SIGNATURE;
    if (mf->buffer == nullptr || !htbl_insert(g_table, name, reinterpret_cast<uintptr_t>(mf))) {
        mtx_destroy(m);
        return nullptr;
    }
    std::memset(mf->buffer, 0, 4);
    return mf;
}

// A closed stream record in a context of its own, under parent unless that is MTXID_BAD.
mfil* new_stream(MTXID parent) {
    // The location stays MFIL_UNDEF until the opener has finished, and check_open stops on such a
    // stream.
    MTXID m = MTXID_BAD;
    auto* s = static_cast<mfil*>(alloc_in_new_context(parent, sizeof(mfil), &m));
    if (s == nullptr) return nullptr;
    s->mtx = m;
    s->location = MFIL_UNDEF;
    s->file = nullptr;
    std::memset(s->mode, 0, sizeof s->mode);
    s->file_info = nullptr;
    s->position = 0;
    return s;
}

mfil* open_memory(const char* name, const char* mode) {
    if (!valid_memory_mode(mode)) return nullptr;
    if (!ensure_module()) return nullptr;
    const bool truncate = mode_is(mode, "w") || mode_is(mode, "w+");
    mfil_memfile* mf = lookup(name);
    if (mf != nullptr) {
        // Truncation keeps buffer and capacity. Another stream standing at position 10 keeps that
        // position and reads nothing until the length passes 10 again.
        if (truncate) mf->length = 0;
    } else {
        if (!truncate) return nullptr;
        mf = create_memfile(name);
        if (mf == nullptr) return nullptr;
    }
    mfil* s = new_stream(mf->mtx);
    if (s == nullptr) return nullptr;
    s->location = MFIL_MEMORY;
    // The terminator is not copied; new_stream has zeroed the whole field, which ends the string.
    std::memcpy(s->mode, mode, std::strlen(mode));
    s->file_info = mf;
    return s;
}

mfil* open_file(const char* name, const char* mode) {
    // The record is made before the file is opened, so a failed allocation leaves no open FILE
    // behind.
    mfil* s = new_stream(MTXID_BAD);
    if (s == nullptr) return nullptr;
    MTXID m = s->mtx;
    s->file = FileSys_fopen(name, mode);
    if (s->file == nullptr) {
        // Saved at once, because fprintf may change errno. Only EINTR earns a second attempt, and
        // just one.
        int err = errno;
        std::fprintf(stderr, "open file failed %d\n", err);
        if (err == EINTR) {
            std::fprintf(stderr, "retrying\n");
            sleep(1);
            s->file = FileSys_fopen(name, mode);
        }
    }
    if (s->file == nullptr) {
        mtx_destroy(m);
        return nullptr;
    }
    s->location = MFIL_FILE;
    return s;
}

}  // namespace

mfil* mfil_open(const char* name, const char* mode) {
    VRK_NONNIL_AT(kSrc, name);
    VRK_NONNIL_AT(kSrc, mode);
    if (mfil_is_memfile_name(name)) return open_memory(name, mode);
    return open_file(name, mode);
}

// Closing a memory stream frees the stream record only; the file and its bytes stay in the table
// for the next open.
int mfil_close(mfil* stream) {
    check_open(stream);
    if (stream->location == MFIL_FILE) {
        if (std::fclose(stream->file) != 0) {
            // The stream is gone either way once fclose has been called; report the failure.
            stream->file = nullptr;
            stream->location = MFIL_UNDEF;
            mtx_destroy(stream->mtx);
            return 0;
        }
        stream->file = nullptr;
    }
    stream->location = MFIL_UNDEF;
    mtx_destroy(stream->mtx);
    return 1;
}

// Memory reads may end inside an item: with size 4, count 3 and 10 bytes left, all 10 are copied
// and the position moves by 10, but the result is 2.
size_t mfil_read(void* dst, size_t size, size_t count, mfil* stream) {
    check_open(stream);
    if (stream->location == MFIL_FILE) return std::fread(dst, size, count, stream->file);
    if (size < 1 || count == 0) return 0;
    if (!may_read(stream)) return 0;
    mfil_memfile* mf = stream->file_info;
    // The position can lie past the length after a seek or a truncation; this test keeps the
    // subtraction below from going negative.
    if (stream->position >= mf->length) return 0;
    size_t avail = static_cast<size_t>(mf->length - stream->position);
    // A product that would overflow becomes SIZE_MAX, which the available bytes then cut down.
    const size_t want = (count > SIZE_MAX / size) ? SIZE_MAX : size * count;
    const size_t n = want < avail ? want : avail;
    std::memcpy(dst, mf->buffer + 4 + stream->position, n);
    stream->position += static_cast<int32_t>(n);
    return n / size;
}

// A memory write is all or nothing: it returns count or 0, never a part.
size_t mfil_write(const void* src, size_t size, size_t count, mfil* stream) {
    check_open(stream);
    if (stream->location == MFIL_FILE) return std::fwrite(src, size, count, stream->file);
    if (size < 1 || count == 0) return 0;
    if (!may_write(stream)) return 0;
    // Dividing instead of multiplying keeps size * count from wrapping. A size above the limit
    // gives quotient 0, so any count is refused.
    if (count > static_cast<size_t>(kMaxCapacity) / size) return 0;
    const int64_t n = static_cast<int64_t>(size * count);
    mfil_memfile* mf = stream->file_info;
    const int64_t end = static_cast<int64_t>(stream->position) + n;
    if (end > kMaxCapacity) return 0;
    // The bytes may come from this memory file's own buffer (its hand-over block): keep their
    // offset so that they are found again when the buffer moves to grow.
    const auto src_at = reinterpret_cast<uintptr_t>(src);
    const auto buf_at = reinterpret_cast<uintptr_t>(mf->buffer);
    const bool own = src_at >= buf_at && src_at < buf_at + 4 + static_cast<uintptr_t>(mf->capacity);
    if (!ensure_capacity(mf, end)) return 0;
    if (own) src = mf->buffer + (src_at - buf_at);
    // The source may overlap the target when it lies in the same buffer, which memcpy does not
    // allow.
    std::memmove(mf->buffer + 4 + stream->position, src, static_cast<size_t>(n));
    stream->position = static_cast<int32_t>(end);
    if (stream->position > mf->length) mf->length = stream->position;
    return count;
}

// Success is 1 and failure 0, the reverse of fseek's convention.
int mfil_seek(mfil* stream, long offset, int origin) {
    check_open(stream);
    if (stream->location == MFIL_FILE) return std::fseek(stream->file, offset, origin) == 0 ? 1 : 0;
    mfil_memfile* mf = stream->file_info;
    int64_t base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = stream->position; break;
        case 2: base = mf->length; break;
        default: return 0;
    }
    // Bounding the offset first keeps base + offset well within 64 bits.
    if (offset > kMaxCapacity || offset < -kMaxCapacity) return 0;
    const int64_t target = base + offset;
    // A target below 0 is a caller error: refuse it rather than corrupt the position.
    if (target < 0 || target > kMaxCapacity) return 0;
    if (!ensure_capacity(mf, target)) return 0;
    // With length 10 and target 20, bytes 10 to 19 are zeroed but the length stays 10 until
    // something is written. Without this, a write at 20 would expose leftovers in the gap, such as
    // bytes from before a truncation.
    if (target > mf->length) {
        std::memset(mf->buffer + 4 + mf->length, 0, static_cast<size_t>(target - mf->length));
    }
    stream->position = static_cast<int32_t>(target);
    return 1;
}

long mfil_tell(mfil* stream) {
    check_open(stream);
    if (stream->location == MFIL_FILE) return std::ftell(stream->file);
    return stream->position;
}

// The header holds the length with its high byte first, so 300 becomes 0, 0, 1, 44. It is
// refreshed only here, so call again after the length changes. The block still belongs to the
// memory file and the pointer lasts only until the buffer grows or the file is removed.
unsigned char* mfil_memfile_buffer(mfil* stream) {
    check_open(stream);
    if (stream->location != MFIL_MEMORY) return nullptr;
    mfil_memfile* mf = stream->file_info;
    const uint32_t len = static_cast<uint32_t>(mf->length);
    mf->buffer[0] = static_cast<unsigned char>(len >> 24);
    mf->buffer[1] = static_cast<unsigned char>(len >> 16);
    mf->buffer[2] = static_cast<unsigned char>(len >> 8);
    mf->buffer[3] = static_cast<unsigned char>(len);
    return mf->buffer;
}

int mfil_store_memfile(const char* name, const void* bytes, size_t length) {
    VRK_NONNIL_AT(kSrc, name);
    if (!mfil_is_memfile_name(name)) return 0;
    mfil* s = mfil_open(name, "w");
    if (s == nullptr) return 0;
    int ok = 1;
    // The bytes go as one item, so success is 1. A zero length must skip the call, which would
    // return 0 for it; the open has already left the file empty.
    if (length > 0 && mfil_write(bytes, length, 1, s) != 1) ok = 0;
    if (!mfil_close(s)) ok = 0;
    return ok;
}

// Streams still open on the file are released with it, as their contexts hang under its own. The
// table entry goes first, so the table never points at a released record.
int mfil_remove_memfile(const char* name) {
    VRK_NONNIL_AT(kSrc, name);
    mfil_memfile* mf = lookup(name);
    if (mf == nullptr) return 0;
    mf->signature = 0;
    htbl_delete(g_table, name);
    return mtx_destroy(mf->mtx);
}

int mfil_remove_all() {
    if (g_table != nullptr) {
        htbl_iter* it = htbl_iter_create(g_table);
        if (it != nullptr) {
            const char* key = nullptr;
            uintptr_t data = 0;
            // The iterator frees itself on reaching the end, so it needs no htbl_iter_free.
            while (htbl_iter_next(it, &key, &data)) {
                reinterpret_cast<mfil_memfile*>(data)->signature = 0;
            }
        }
        // This drops the table's entries, not the memory files; those and the table itself go with
        // the module context below. The handle is nulled whatever the result, because a failed
        // htbl_clear has already destroyed the table.
        htbl_clear(g_table);
        g_table = nullptr;
    }
    if (g_mtx != MTXID_BAD) {
        mtx_destroy(g_mtx);
        g_mtx = MTXID_BAD;
    }
    return 1;
}

const char* mfil_memory_prefix() { return kPrefix; }

int mfil_is_memfile_name(const char* name) {
    if (name == nullptr) return 0;
    return std::strncmp(name, kPrefix, kPrefixLen) == 0 ? 1 : 0;
}

namespace testhooks {
// Only forgets the handles; unlike mfil_remove_all it releases nothing.
void mfil_reset() {
    g_table = nullptr;
    g_mtx = MTXID_BAD;
}
}  // namespace testhooks
