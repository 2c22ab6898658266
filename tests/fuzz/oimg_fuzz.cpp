// Arbitrary bytes as an object library (and so as an image): the walk, the module set's lazy reads and
// the links must fail cleanly or give records that can be followed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/estack.h"
#include "runtime/mfil.h"
#include "runtime/mtx.h"
#include "tav/obj/oimg.h"
#include "tav/obj/olib.h"
#include "tav/obj/omgr.h"
#include "tav/obj/orec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kName[] = "$_754_$oimg_fuzz";
    if (!mfil_store_memfile(kName, data, size)) return 0;
    MTXID m = mtx_open("oimg_fuzz", __LINE__);

    // As a bare image read all at once.
    if (mfil* s = mfil_open(kName, "r")) {
        if (oimg* img = Oimg_read(m, s, 1)) {
            oseg* names = img->segs[OSID_NAMES].seg;
            if (oseg* fs = img->segs[OSID_FSYM].seg) fsym_find(fs, names, "main", 1);
            if (oseg* ds = img->segs[OSID_DSYM].seg) dsym_find(ds, names, "g");
            if (oseg* sr = img->segs[OSID_SREF].seg) sref_find(sr, 3);
        }
        mfil_close(s);
    }

    // As a library in a module set: every segment of every module, then every link.
    if (oset* set = omgr_create(m)) {
        omgr_add_library(set, kName);
        for (int32_t id = 0; id < set->nextent && id < 8; ++id) {
            for (int k = OSID_MIN; k <= OSID_MAX; ++k) omgr_get_segment(set, id, k);
            omgr_sinf* links = omgr_get_segment(set, id, OSID_LINK);
            if (links == nullptr) continue;
            for (int i = 0; i < links->seg->numused && i < 16; ++i) {
                auto* l = static_cast<link_rec*>(omgr_elem_addr(set, id, oseg_make_ref(OSID_LINK, i)));
                if (l == nullptr) continue;
                switch (l->linktype) {
                    case LT_DATA: exec_link_data(set, id, l); break;
                    case LT_FUNC: exec_link_function(set, id, l, nullptr, nullptr); break;
                    case LT_RFUNC: exec_link_rfunc(set, id, l); break;
                    case LT_CFUNC: exec_link_cfunc(set, id, l, nullptr, nullptr); break;
                    default: break;
                }
                if (l->linked && l->objid >= 0 && l->objid < set->nextent) omgr_elem_addr(set, l->objid, l->elem);
            }
        }
    }
    mtx_destroy(m);
    mfil_remove_memfile(kName);
    estack_clear(0);
    return 0;
}
