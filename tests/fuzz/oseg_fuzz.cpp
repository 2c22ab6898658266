// Arbitrary bytes as one stored object segment: reading must fail cleanly or give a segment whose
// elements can all be touched.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/estack.h"
#include "runtime/mfil.h"
#include "runtime/mtx.h"
#include "runtime/oseg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kName[] = "$_754_$oseg_fuzz";
    if (!mfil_store_memfile(kName, data, size)) return 0;
    mfil* s = mfil_open(kName, "r");
    if (s == nullptr) return 0;
    MTXID m = mtx_open("oseg_fuzz", __LINE__);
    oseg* seg = oseg_read(m, s);
    if (seg != nullptr) {
        volatile unsigned char sink = 0;
        const size_t n = static_cast<size_t>(seg->numused) * static_cast<size_t>(seg->elmtsize);
        for (size_t i = 0; i < n; ++i) sink = sink ^ static_cast<const unsigned char*>(seg->data)[i];
        // A read segment takes appends too.
        unsigned char elem[64] = {};
        if (seg->elmtsize <= 64) oseg_append(seg, elem, 1);
    }
    mfil_close(s);
    mtx_destroy(m);
    estack_clear(0);
    return 0;
}
