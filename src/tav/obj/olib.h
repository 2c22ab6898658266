// Object libraries: a Unix "ar" archive of wrapped images, an AIX small-format archive of them, or
// one wrapped image on its own. A walk yields each member's image name with the stream standing at
// the image's "OIMG".
//
// Image wrapper: "!<oimg>\n", the version "std3.0  ", L (name length + 1, big-endian), the name and
// its NUL, then the image.
#pragma once

#include <cstdint>

#include "runtime/mfil.h"
#include "runtime/mtx.h"
#include "tav/obj/oimg.h"

inline constexpr uint32_t OLIB_SIGNATURE = 0x4F4C4942;  // "OLIB"

struct olib {
    MTXID mtx;          // own context, child of the one given to olib_open
    int32_t ar;         // 1 for an "ar" archive
    char* filename;
    mfil* stream;       // opened "rb"
    int32_t next;       // position of the next member header; -1 once a bare image has been given
    char* namebuf;      // name of the current image
    uint32_t signature;
    int32_t aix;        // 1 for an AIX small-format archive
    int64_t length;     // file length, bounding every size read from it
};

olib* olib_open(MTXID parent, const char* filename);
// Next image name (the stream then stands at its "OIMG" and is stored in *stream when asked), or null
// at the end or after an error (1502, 1503); the library is closed when null is returned.
const char* olib_find_image(olib* lib, mfil** stream);
void olib_close(olib* lib);
// Writes a bare image file: the wrapper, then the image. 1, or 0 after 1500/1501 or a writer message.
int olib_write_image(oimg* img, const char* filename);
