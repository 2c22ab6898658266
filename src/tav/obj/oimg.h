// Object images: one compiled module, its name and its eleven segments.
//
// Stored image (big-endian words, offsets from the image's first byte):
//   0 "OIMG" | 4 N = name length + 1 | 8 name and NUL | 8+N count 12 | 12+N directory of 12 entries of
//   16 bytes (reserved, segid, reserved, offset) | 204+N segments 1..11 in id order.
// Readers read the header and directory at once and each segment when it is first asked for.
#pragma once

#include <cstdint>

#include "runtime/mfil.h"
#include "runtime/mtx.h"
#include "runtime/oseg.h"

inline constexpr uint32_t OIMG_SIGNATURE = 0x4F494D47;  // "OIMG"
inline constexpr int OIMG_NSEGS = 12;                   // directory entries; entry 0 is not used
inline constexpr int OIMG_DIRENTRY_SIZE = 16;

struct oimg_entry {
    int32_t loaded;   // 1 when the segment is in memory
    int32_t segid;    // k when the image has segment k, else 0
    oseg* seg;        // null while not loaded
    int32_t offset;   // of the stored segment from the image start; -1 for a segment added in memory
};

struct oimg {
    MTXID mtx;        // the image's own context
    char* name;
    int32_t count;    // always 12
    oimg_entry segs[OIMG_NSEGS];
    int32_t start;    // stream position of the magic; -1 until written or read
    int32_t size;     // stored length; -1 until written
    uint32_t signature;
};

struct oimg_iter {
    oimg* img;
    int32_t next;
    uint32_t signature;
};

// Set while the reader should print its diagnostics on the standard error stream.
extern int oimg_debug;
void oimg_set_debug(int flag);

oimg* oimg_create(MTXID parent, const char* name);
// 1, or 0 after pushing 1401 when the entry of the segment's id is already taken.
int oimg_add_seg(oimg* img, oseg* seg);
oimg_iter* oimg_iter_create(oimg* img);
// The segment of the next entry (null for an entry without one); null and the iterator freed at the end.
oseg* oimg_iter_next(oimg_iter* it);
const char* oimg_name(oimg* img);
void oimg_destroy(oimg* img);
// Stores the image at the stream's position (every one of the eleven segments must be present);
// 1, or 0 after pushing 1402 (or a segment writer's message). The image stays usable.
int oimg_write(oimg* img, mfil* stream);
// Reads the image that begins at the stream's position: the header and directory, and with
// `readall` every segment. Null after pushing 1403 (short or impossible length) or 1405 (not an
// image, or a directory that does not fit the stream); nothing is left behind on failure.
oimg* Oimg_read(MTXID mtx, mfil* stream, int readall);
// The segment, read from the stream on first use into mtx (MTXID_BAD: the image's own context).
// Null without a message when the image has no such segment; 1404 when it is not loaded and no
// stream is given.
oseg* Oimg_readseg(MTXID mtx, oimg* img, mfil* stream, int segid);
// Number of elements of a segment of the image: the loaded segment's, else the count in its stored
// header, read without loading the segment (the stream may be null for a loaded one). -1 when the
// image has no such segment or the count cannot be read.
int32_t Oimg_segcount(oimg* img, mfil* stream, int segid);

namespace testhooks {
void oimg_reset();
}
