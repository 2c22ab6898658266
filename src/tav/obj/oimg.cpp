/*
 * Keeps an object image, a named directory of segments indexed by segment id, and moves it to and
 * from a stream. The stored form is the magic, the name length and name, the entry count, the
 * directory and then the segments, whose offsets count from the start of the image. Writing puts
 * down a blank directory and fills it in once the offsets are known. Reading checks the directory
 * first, then loads the segments at once or leaves them to Oimg_readseg, which must be given the
 * stream again. The image has a memory context of its own, but its segments may live in another.
 */
#include "tav/obj/oimg.h"

#include <cstdio>
#include <cstring>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"

static const char kSrc[] = "src/tav.obj/oimg";

int oimg_debug = 0;

namespace {

constexpr int kMsgDuplicate = 1401;
constexpr int kMsgWrite = 1402;
constexpr int kMsgRead = 1403;
constexpr int kMsgNotLoaded = 1404;
constexpr int kMsgFormat = 1405;
constexpr unsigned char kMagic[4] = {'O', 'I', 'M', 'G'};

// Expects the signature that oimg_create stores last and oimg_destroy clears.
void check(const oimg* img) {
    VRK_NONNIL_AT(kSrc, img);
    VRK_ASSERT_TEXT_AT(kSrc, img->signature == OIMG_SIGNATURE, "oimg->signature == OIMG_SIGNATURE");
}

void push(int msg) { estack_push(2, kSrc, __LINE__, 0, msg, nullptr); }

void debug(const char* text) {
    if (oimg_debug) std::fputs(text, stderr);
}

// A length of 0 succeeds without touching the stream. Otherwise the bytes move as one item, so a
// partial transfer counts as failure.
bool write_all(mfil* s, const void* p, size_t n) { return n == 0 || mfil_write(p, n, 1, s) == 1; }
bool read_all(mfil* s, void* p, size_t n) { return n == 0 || mfil_read(p, n, 1, s) == 1; }

// Length of the stream, with the position kept; -1 when it cannot be told.
int64_t stream_length(mfil* s) {
    // The length is found by seeking to the end and back, so the stream must be seekable.
    const long here = mfil_tell(s);
    if (here < 0 || !mfil_seek(s, 0, 2)) return -1;
    const long end = mfil_tell(s);
    if (!mfil_seek(s, here, 0)) return -1;
    return end;
}

oseg* read_segment(MTXID mtx, oimg* img, mfil* stream, int k) {
    // Offsets are relative to the image: with start 100, offset 300 is read at position 400.
    if (!mfil_seek(stream, static_cast<long>(img->start) + img->segs[k].offset, 0)) {
        push(kMsgRead);
        return nullptr;
    }
    oseg* seg = oseg_read(mtx, stream);
    if (seg == nullptr) return nullptr;
    if (seg->segid != k) {
        // The directory points at a segment of another kind: using it as this one would misread it.
        oseg_destroy(seg);
        push(kMsgFormat);
        return nullptr;
    }
    return seg;
}

}  // namespace

void oimg_set_debug(int flag) { oimg_debug = flag; }

// The image and its copy of the name share one new context, attached to the parent when one is
// given, so destroying that context frees both. The caller may free its own name afterwards, as
// Oimg_read does.
oimg* oimg_create(MTXID parent, const char* name) {
    VRK_NONNIL_AT(kSrc, name);
    MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_attach(parent, m);
    auto* img = static_cast<oimg*>(mtx_alloc(m, sizeof(oimg)));
    char* copy = static_cast<char*>(mtx_copy(m, name, std::strlen(name) + 1));
    // Both allocations are tested together, since destroying the context releases whichever
    // succeeded.
    if (img == nullptr || copy == nullptr) {
        mtx_destroy(m);
        return nullptr;
    }
    img->mtx = m;
    img->name = copy;
    img->count = OIMG_NSEGS;
    // Segment id 0 and offset -1 mark an entry that holds nothing yet.
    for (oimg_entry& e : img->segs) e = oimg_entry{0, 0, nullptr, -1};
    // Both stay -1 until the image meets a stream: oimg_write sets start and size, Oimg_read sets
    // only start.
    img->start = -1;
    img->size = -1;
    img->signature = OIMG_SIGNATURE;
    return img;
}

// Stores the pointer, not a copy, so the segment must live as long as the image uses it. A second
// segment with the same id is refused and the first stays in place.
int oimg_add_seg(oimg* img, oseg* seg) {
    check(img);
    VRK_NONNIL_AT(kSrc, seg);
    const int id = seg->segid;
    VRK_ASSERT_AT(kSrc, id >= OSID_MIN && id <= OSID_MAX);
    if (img->segs[id].segid == id) {
        push(kMsgDuplicate);
        return 0;
    }
    // Marked as loaded, so Oimg_readseg returns it without a stream; the offset is unknown until
    // oimg_write.
    img->segs[id] = oimg_entry{1, id, seg, -1};
    return 1;
}

oimg_iter* oimg_iter_create(oimg* img) {
    check(img);
    // The iterator lives in the image's context, so it must not be used after the image is
    // destroyed.
    auto* it = static_cast<oimg_iter*>(mtx_alloc(img->mtx, sizeof(oimg_iter)));
    if (it == nullptr) return nullptr;
    *it = oimg_iter{img, 1, OIMG_SIGNATURE};
    return it;
}

oseg* oimg_iter_next(oimg_iter* it) {
    VRK_NONNIL_AT(kSrc, it);
    VRK_ASSERT_TEXT_AT(kSrc, it->signature == OIMG_SIGNATURE, "oimgt->signature == OIMG_SIGNATURE");
    oimg* img = it->img;
    // The directory always has 12 entries, whatever count was stored.
    if (it->next >= OIMG_NSEGS) {
        // Reaching the end frees the iterator, so the caller must not call again after that.
        it->signature = 0;
        mtx_free(img->mtx, it);
        return nullptr;
    }
    oseg* seg = img->segs[it->next].seg;
    ++it->next;
    return seg;
}

const char* oimg_name(oimg* img) {
    check(img);
    return img->name;
}

void oimg_destroy(oimg* img) {
    check(img);
    img->signature = 0;
    // Frees the image, its name and its open iterators together. Segments in other contexts are
    // left to their owners.
    mtx_destroy(img->mtx);
}

// Needs a segment for each id from OSID_MIN to OSID_MAX, which the loop asserts, and a stream that
// can seek back to the directory.
int oimg_write(oimg* img, mfil* stream) {
    check(img);
    VRK_NONNIL_AT(kSrc, stream);
    const long start = mfil_tell(stream);
    // The start is kept in 32 bits, so a position beyond that range is refused before anything is
    // written.
    if (start < 0 || start > INT32_MAX) {
        push(kMsgWrite);
        return 0;
    }
    // The stored length includes the terminator: "main" is written as 5 bytes.
    const size_t n = std::strlen(img->name) + 1;
    if (n > static_cast<size_t>(INT32_MAX)) {
        push(kMsgWrite);
        return 0;
    }
    unsigned char word[4];
    bool ok = write_all(stream, kMagic, 4);
    oseg_put_be32(word, static_cast<uint32_t>(n));
    ok = ok && write_all(stream, word, 4) && write_all(stream, img->name, n);
    oseg_put_be32(word, OIMG_NSEGS);
    ok = ok && write_all(stream, word, 4);
    // Remembered so that the blank directory written next can be replaced when the offsets are
    // known.
    const long dirpos = mfil_tell(stream);
    unsigned char dir[OIMG_NSEGS * OIMG_DIRENTRY_SIZE] = {};
    ok = ok && write_all(stream, dir, sizeof dir);
    if (!ok) {
        push(kMsgWrite);
        return 0;
    }
    img->start = static_cast<int32_t>(start);
    for (int k = OSID_MIN; k <= OSID_MAX; ++k) {
        oimg_entry& e = img->segs[k];
        VRK_ASSERT_TEXT_AT(kSrc, e.segid == k && e.seg != nullptr, "oimg->segs[osegid].segid == osegid");
        const long here = mfil_tell(stream);
        if (here - start > INT32_MAX) {
            push(kMsgWrite);
            return 0;
        }
        e.offset = static_cast<int32_t>(here - start);
        // Reserved words (the writer's loaded flag and segment pointer) are written as 0.
        oseg_put_be32(dir + k * OIMG_DIRENTRY_SIZE + 4, static_cast<uint32_t>(k));
        oseg_put_be32(dir + k * OIMG_DIRENTRY_SIZE + 12, static_cast<uint32_t>(e.offset));
        if (!oseg_write(e.seg, stream)) return 0;
    }
    const long end = mfil_tell(stream);
    if (end - start > INT32_MAX) {
        push(kMsgWrite);
        return 0;
    }
    img->size = static_cast<int32_t>(end - start);
    // The last seek puts the stream back behind the image, so that whatever is written next does
    // not overwrite the segments.
    if (!mfil_seek(stream, dirpos, 0) || !write_all(stream, dir, sizeof dir) || !mfil_seek(stream, end, 0)) {
        push(kMsgWrite);
        return 0;
    }
    return 1;
}

// Returns a new image attached to mtx, or null. The stream length is measured first, because the
// name length and offsets that follow are checked against it.
oimg* Oimg_read(MTXID mtx, mfil* stream, int readall) {
    VRK_NONNIL_AT(kSrc, stream);
    const long start = mfil_tell(stream);
    const int64_t length = stream_length(stream);
    if (start < 0 || start > INT32_MAX || length < 0) {
        push(kMsgRead);
        return nullptr;
    }
    unsigned char word[4];
    if (!read_all(stream, word, 4)) {
        push(kMsgRead);
        return nullptr;
    }
    if (std::memcmp(word, kMagic, 4) != 0) {
        push(kMsgFormat);
        return nullptr;
    }
    if (!read_all(stream, word, 4)) {
        push(kMsgRead);
        return nullptr;
    }
    // The name length is input: it must fit what is left of the stream before anything is allocated.
    const int64_t n = static_cast<int32_t>(oseg_get_be32(word));
    // The 8 bytes are the magic and the length word. With start 0 and a stream of 100 bytes, the
    // name may take at most 92.
    if (n < 1 || n > length - (start + 8)) {
        push(kMsgRead);
        return nullptr;
    }
    char* name = static_cast<char*>(mtx_alloc(mtx, static_cast<size_t>(n) + 1));
    if (name == nullptr) return nullptr;
    if (!read_all(stream, name, static_cast<size_t>(n))) {
        mtx_free(mtx, name);
        push(kMsgRead);
        return nullptr;
    }
    // The stored bytes need not end in a terminator, so one is added in the extra byte allocated
    // above.
    name[n] = '\0';
    oimg* img = oimg_create(mtx, name);
    // oimg_create made its own copy, so this one is freed whether or not that call succeeded.
    mtx_free(mtx, name);
    if (img == nullptr) {
        debug("oimg_create returned nil in Oimg_read\n");
        return nullptr;
    }
    img->start = static_cast<int32_t>(start);
    unsigned char dir[OIMG_NSEGS * OIMG_DIRENTRY_SIZE];
    if (!read_all(stream, word, 4) || !read_all(stream, dir, sizeof dir)) {
        oimg_destroy(img);
        push(kMsgRead);
        return nullptr;
    }
    if (oseg_get_be32(word) != static_cast<uint32_t>(OIMG_NSEGS)) {
        oimg_destroy(img);
        push(kMsgFormat);
        return nullptr;
    }
    // The 12 bytes are the magic, the name length and the entry count. With a 5-byte name the
    // directory begins at offset 17.
    const int64_t first_seg = 12 + n + OIMG_NSEGS * OIMG_DIRENTRY_SIZE;
    for (int k = OSID_MIN; k <= OSID_MAX; ++k) {
        oimg_entry& e = img->segs[k];
        e.loaded = 0;
        e.seg = nullptr;
        e.segid = static_cast<int32_t>(oseg_get_be32(dir + k * OIMG_DIRENTRY_SIZE + 4));
        e.offset = static_cast<int32_t>(oseg_get_be32(dir + k * OIMG_DIRENTRY_SIZE + 12));
        // An entry whose id is not its own index counts as absent. Its offset is not checked, so
        // later code must make the same test before using it.
        if (e.segid != k) continue;
        // A segment must lie after the directory and its header inside the stream.
        if (e.offset < first_seg || start + static_cast<int64_t>(e.offset) + OSEG_HEADER_SIZE > length) {
            oimg_destroy(img);
            push(kMsgFormat);
            return nullptr;
        }
    }
    // Without readall only the directory is read, and segments stay unloaded until Oimg_readseg
    // asks for them.
    if (readall) {
        for (int k = OSID_MIN; k <= OSID_MAX; ++k) {
            oimg_entry& e = img->segs[k];
            if (e.segid != k) continue;
            e.seg = read_segment(mtx, img, stream, k);
            if (e.seg == nullptr) {
                debug("oseg_read returned OBJSEG_BAD in Oimg_read\n");
                // The segments read so far live in the caller's context, not the image's.
                for (int j = OSID_MIN; j < k; ++j) {
                    if (img->segs[j].seg != nullptr) oseg_destroy(img->segs[j].seg);
                }
                oimg_destroy(img);
                return nullptr;
            }
            e.loaded = 1;
        }
    }
    return img;
}

// Loads a segment on first request and keeps it in the entry, so later calls return the same
// pointer and need no stream. An absent id gives null with only a debug line, while an unloaded
// segment without a stream also pushes message 1404.
oseg* Oimg_readseg(MTXID mtx, oimg* img, mfil* stream, int segid) {
    check(img);
    if (segid < OSID_MIN || segid > OSID_MAX || img->segs[segid].segid != segid) {
        debug("osegid != (int)oimg->segs[osegid].segid in Oimg_readseg\n");
        return nullptr;
    }
    oimg_entry& e = img->segs[segid];
    if (e.loaded) return e.seg;
    if (stream == nullptr) {
        push(kMsgNotLoaded);
        return nullptr;
    }
    // With no context given, the segment goes into the image's own and is freed with it. Otherwise
    // the caller's context must outlive the image's use of the pointer.
    oseg* seg = read_segment(mtx == MTXID_BAD ? img->mtx : mtx, img, stream, segid);
    if (seg == nullptr) {
        debug("oseg_read returned OBJSEG_BAD in Oimg_readseg\n");
        return nullptr;
    }
    e.seg = seg;
    e.loaded = 1;
    return seg;
}

// Gets the number of used elements without loading the segment: for an unloaded one it reads 20
// header bytes and takes the count at byte 16. This moves the stream position. Failures give -1
// and push no message here.
int32_t Oimg_segcount(oimg* img, mfil* stream, int segid) {
    check(img);
    if (segid < OSID_MIN || segid > OSID_MAX || img->segs[segid].segid != segid) return -1;
    const oimg_entry& e = img->segs[segid];
    if (e.loaded) return e.seg != nullptr ? e.seg->numused : -1;
    unsigned char header[20];
    if (stream == nullptr || !mfil_seek(stream, static_cast<long>(img->start) + e.offset, 0) ||
        mfil_read(header, sizeof header, 1, stream) != 1) {
        return -1;
    }
    const auto count = static_cast<int32_t>(oseg_get_be32(header + 16));
    // The stored count is input, so one outside the accepted range is reported as unknown.
    return count >= 0 && count <= OSEG_MAX_STORED_COUNT ? count : -1;
}

namespace testhooks {
void oimg_reset() { oimg_debug = 0; }
}  // namespace testhooks
