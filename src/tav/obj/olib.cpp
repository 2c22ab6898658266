/*
 * Walks a library file image by image and writes single wrapped images. Opening recognises the
 * container by its eight-byte magic and sets `next` to where the walk starts. Each find call seeks
 * to `next`, steps over the container's member header, moves `next` on, then checks the wrapper
 * and leaves the stream at the image. Because it seeks first, callers may read from the shared
 * stream between calls. A null from the walk means the library is already closed and freed, so the
 * caller must not close it again.
 */
#include "tav/obj/olib.h"

#include <cstring>

#include "platform/vrk_assert.h"
#include "runtime/estack.h"

static const char kSrc[] = "src/tav.obj/olib";

namespace {

constexpr int kMsgOpen = 1500;
constexpr int kMsgWrite = 1501;
constexpr int kMsgNotObject = 1502;
constexpr int kMsgVersion = 1503;

constexpr char kArMagic[] = "!<arch>\n";
constexpr char kAixMagic[] = "<aiaff>\n";
constexpr char kWrapMagic[] = "!<oimg>\n";
constexpr char kVersion[] = "std3.0  ";
constexpr int kArHeader = 60;
constexpr int kAixFileHeader = 68;
constexpr int kAixMemberHeader = 88;

void check(const olib* lib) {
    VRK_NONNIL_AT(kSrc, lib);
    VRK_ASSERT_TEXT_AT(kSrc, lib->signature == OLIB_SIGNATURE, "olibt->signature == OLIB_SIGNATURE");
}

// The n bytes are read as one item, so a short read gives 0 items and counts as failure; n of 0
// succeeds without touching the stream.
bool read_all(mfil* s, void* p, size_t n) { return n == 0 || mfil_read(p, n, 1, s) == 1; }
bool write_all(mfil* s, const void* p, size_t n) { return n == 0 || mfil_write(p, n, 1, s) == 1; }

// The filename lives in the library's own context, so this must run before finish() destroys it.
void not_object(const olib* lib) { estack_push(2, kSrc, __LINE__, 0, kMsgNotObject, lib->filename, nullptr); }

// Decimal number in a fixed-width text field (leading and trailing blanks allowed); -1 when the
// field holds anything else or no digits.
int64_t field_number(const unsigned char* p, int width) {
    int i = 0;
    while (i < width && p[i] == ' ') ++i;
    int64_t v = 0;
    int digits = 0;
    for (; i < width && p[i] >= '0' && p[i] <= '9'; ++i) {
        // Tested before the multiplication, so v cannot overflow. The widest field read here, 12
        // digits, stays within the limit.
        if (v > (int64_t{1} << 40)) return -1;
        v = v * 10 + (p[i] - '0');
        ++digits;
    }
    // "12  " gives 12, while "1 2" stops at the blank, meets the 2 here and gives -1.
    for (; i < width; ++i) {
        if (p[i] != ' ' && p[i] != '\0') return -1;
    }
    return digits > 0 ? v : -1;
}

// The end of the walk: close and report the end.
const char* finish(olib* lib) {
    olib_close(lib);
    return nullptr;
}

// Reads one "ar" member header at the stream's position: end when the file ends first, bad for a
// broken header or a size beyond the file. On ok the stream stands at the member's data and *next is
// the following header's position.
enum class hdr { ok, end, bad };
hdr read_ar_header(olib* lib, unsigned char* h, int64_t* next) {
    // Read as single bytes so that the count tells a clean end (0) from a header cut short (1 to
    // 59).
    const size_t got = mfil_read(h, 1, kArHeader, lib->stream);
    if (got == 0) return hdr::end;
    if (got < kArHeader) return hdr::bad;  // the file ends inside the header: it was cut short
    if (h[58] != 0x60 || h[59] != 0x0a) return hdr::bad;
    // The size leaves out the padding byte that keeps headers on even offsets: data at 68 with
    // size 5 puts the following header at 74.
    const int64_t size = field_number(h + 48, 10);
    const long pos = mfil_tell(lib->stream);
    if (size < 0 || pos < 0 || size > lib->length - pos) return hdr::bad;
    *next = pos + size + (size % 2);
    return hdr::ok;
}

}  // namespace

olib* olib_open(MTXID parent, const char* filename) {
    VRK_NONNIL_AT(kSrc, filename);
    // All the library's memory comes from this context, so a failure below frees it with one
    // mtx_destroy. The stream is closed separately.
    MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_attach(parent, m);
    auto* lib = static_cast<olib*>(mtx_alloc(m, sizeof(olib)));
    if (lib == nullptr) {
        mtx_destroy(m);
        return nullptr;
    }
    std::memset(lib, 0, sizeof *lib);
    lib->mtx = m;
    lib->stream = mfil_open(filename, "rb");
    if (lib->stream == nullptr) {
        estack_push(2, kSrc, __LINE__, 0, kMsgOpen, filename, nullptr);
        mtx_destroy(m);
        return nullptr;
    }
    unsigned char magic[8];
    long length = -1;
    // The position at the end of the file is its length; if the seek fails, length stays -1 and
    // the file is refused below.
    if (mfil_seek(lib->stream, 0, 2)) length = mfil_tell(lib->stream);
    mfil_seek(lib->stream, 0, 0);
    if (length < 8 || !read_all(lib->stream, magic, 8)) {
        mfil_close(lib->stream);
        estack_push(2, kSrc, __LINE__, 0, kMsgOpen, filename, nullptr);
        mtx_destroy(m);
        return nullptr;
    }
    lib->length = length;
    if (std::memcmp(magic, kArMagic, 8) == 0) {
        lib->ar = 1;
        lib->next = 8;
    } else if (std::memcmp(magic, kWrapMagic, 8) == 0) {
        // The walk starts at 0, not past the magic, because olib_find_image reads the wrapper
        // magic itself.
        lib->next = 0;
    } else if (std::memcmp(magic, kAixMagic, 8) == 0) {
        unsigned char fh[kAixFileHeader];
        int64_t first = -1;
        if (mfil_seek(lib->stream, 0, 0) && read_all(lib->stream, fh, kAixFileHeader)) first = field_number(fh + 32, 12);
        // The first member must lie beyond the file header and inside the file, and fit the 32-bit
        // `next`. A failed read leaves -1 and is refused here too.
        if (first < kAixFileHeader || first > length || first > INT32_MAX) {
            mfil_close(lib->stream);
            estack_push(2, kSrc, __LINE__, 0, kMsgNotObject, filename, nullptr);
            mtx_destroy(m);
            return nullptr;
        }
        lib->aix = 1;
        lib->next = static_cast<int32_t>(first);
    } else {
        mfil_close(lib->stream);
        estack_push(2, kSrc, __LINE__, 0, kMsgNotObject, filename, nullptr);
        mtx_destroy(m);
        return nullptr;
    }
    lib->filename = static_cast<char*>(mtx_copy(m, filename, std::strlen(filename) + 1));
    // Just a starting size: olib_find_image resizes the buffer for each name.
    lib->namebuf = static_cast<char*>(mtx_alloc(m, 20));
    if (lib->filename == nullptr || lib->namebuf == nullptr) {
        mfil_close(lib->stream);
        mtx_destroy(m);
        return nullptr;
    }
    lib->signature = OLIB_SIGNATURE;
    return lib;
}

const char* olib_find_image(olib* lib, mfil** stream) {
    check(lib);
    if (lib->next == -1) return finish(lib);
    if (!mfil_seek(lib->stream, lib->next, 0)) return finish(lib);
    int64_t member_end = lib->length;  // the wrapper must lie inside its member
    if (lib->ar) {
        unsigned char h[kArHeader];
        int64_t next = 0;
        // The symbol table ("/") and the extended-name table ("//") of an archive are not images.
        // One of each is skipped in a row, the symbol table first, as archivers write them; any
        // further one is taken for a member (and is then no image wrapper).
        bool symbols_skipped = false, names_skipped = false;
        for (;;) {
            const hdr r = read_ar_header(lib, h, &next);
            if (r == hdr::end) return finish(lib);
            if (r == hdr::bad) {
                not_object(lib);
                return finish(lib);
            }
            const bool names_table = h[0] == '/' && h[1] == '/' && !names_skipped;
            // Each flag can be set once, so the loop reads at most three headers. A name such as
            // "/15" matches neither table and is taken as a member.
            const bool symbol_table = h[0] == '/' && h[1] == ' ' && !symbols_skipped && !names_skipped;
            if (!names_table && !symbol_table) break;
            (names_table ? names_skipped : symbols_skipped) = true;
            if (!mfil_seek(lib->stream, static_cast<long>(next), 0)) return finish(lib);
        }
        if (next > INT32_MAX) {
            not_object(lib);
            return finish(lib);
        }
        lib->next = static_cast<int32_t>(next);
        member_end = next;
    } else if (lib->aix) {
        unsigned char h[kAixMemberHeader + 2];
        const int64_t here = lib->next;
        if (!read_all(lib->stream, h, sizeof h)) {
            not_object(lib);
            return finish(lib);
        }
        // The two end bytes directly after the fixed header mean an entry with an empty name; it
        // ends the walk without a message.
        if (h[88] == 0x60 && h[89] == 0x0a) return finish(lib);
        const int64_t size = field_number(h, 12);
        const int64_t next = field_number(h + 12, 12);
        const int64_t namelen = field_number(h + 84, 4);
        // Members follow each other: a next-member offset that does not move forward would walk for ever.
        if (size < 0 || next < 0 || namelen < 0 || (next != 0 && next <= here) || next > lib->length ||
            next > INT32_MAX) {
            not_object(lib);
            return finish(lib);
        }
        // The two extra bytes already read stand for the end bytes after the name. With a header
        // at 68 the stream is at 158; a name of 5 gives 163, rounded up to 164, where the data
        // starts.
        long pos = mfil_tell(lib->stream) + static_cast<long>(namelen);
        if (pos % 2 != 0) ++pos;
        if (pos > lib->length || !mfil_seek(lib->stream, pos, 0)) {
            not_object(lib);
            return finish(lib);
        }
        // A next offset of 0 marks the last member; -1 makes the following call end the walk.
        lib->next = next == 0 ? -1 : static_cast<int32_t>(next);
        if (size < member_end - pos) member_end = pos + size;
    } else {
        lib->next = -1;
    }
    // From here on the member is there: a read that comes short means a library cut short, which
    // must not pass for its end.
    unsigned char buf[8];
    if (!read_all(lib->stream, buf, 8) || std::memcmp(buf, kWrapMagic, 8) != 0) {
        not_object(lib);
        return finish(lib);
    }
    if (!read_all(lib->stream, buf, 8)) {
        not_object(lib);
        return finish(lib);
    }
    if (std::memcmp(buf, kVersion, 8) != 0) {
        char found[9];
        std::memcpy(found, buf, 8);
        found[8] = '\0';
        estack_push(2, kSrc, __LINE__, 0, kMsgVersion, lib->filename, found, kVersion, nullptr);
        return finish(lib);
    }
    unsigned char word[4];
    if (!read_all(lib->stream, word, 4)) {
        not_object(lib);
        return finish(lib);
    }
    // A stored length of 0x80000000 or more turns negative and is refused. The upper bound is
    // tested before the buffer is resized: in a bare file of 100 bytes the name starts at 20, so
    // len may be at most 80.
    const int64_t len = static_cast<int32_t>(oseg_get_be32(word));
    const long pos = mfil_tell(lib->stream);
    if (len < 1 || pos < 0 || len > member_end - pos) {
        not_object(lib);
        return finish(lib);
    }
    char* nb = static_cast<char*>(mtx_realloc(lib->mtx, lib->namebuf, static_cast<size_t>(len) + 1));
    if (nb == nullptr) return finish(lib);
    lib->namebuf = nb;
    if (!read_all(lib->stream, nb, static_cast<size_t>(len))) {
        not_object(lib);
        return finish(lib);
    }
    // len already counts the stored NUL, but the text is terminated here whatever the file holds.
    // The name stays valid until the next find call or the close.
    nb[len] = '\0';
    if (stream != nullptr) *stream = lib->stream;
    return nb;
}

void olib_close(olib* lib) {
    check(lib);
    if (lib->stream != nullptr) mfil_close(lib->stream);
    lib->stream = nullptr;
    lib->signature = 0;
    // Comes last, since lib itself is allocated in this context.
    mtx_destroy(lib->mtx);
}

int olib_write_image(oimg* img, const char* filename) {
    VRK_NONNIL_AT(kSrc, filename);
    const char* name = oimg_name(img);
    // Counts the NUL, as the reader expects: for "ab" the stored length is 3 and the image starts
    // at 23.
    const size_t l = std::strlen(name) + 1;
    mfil* s = mfil_open(filename, mfil_is_memfile_name(filename) ? "w" : "wb");
    if (s == nullptr) {
        estack_push(2, kSrc, __LINE__, 0, kMsgOpen, filename, nullptr);
        return 0;
    }
    unsigned char word[4];
    oseg_put_be32(word, static_cast<uint32_t>(l));
    if (!write_all(s, kWrapMagic, 8) || !write_all(s, kVersion, 8) || !write_all(s, word, 4) ||
        !write_all(s, name, l)) {
        mfil_close(s);
        estack_push(2, kSrc, __LINE__, 0, kMsgWrite, filename, nullptr);
        return 0;
    }
    // oimg_write pushes its own message, so none is added here.
    if (!oimg_write(img, s)) {
        mfil_close(s);
        return 0;
    }
    // A failure that shows only at the close still counts as a failed write.
    if (!mfil_close(s)) {
        estack_push(2, kSrc, __LINE__, 0, kMsgWrite, filename, nullptr);
        return 0;
    }
    return 1;
}
