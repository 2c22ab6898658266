// Arbitrary bytes as an object library (and so as an image): the walk, the module set's lazy reads and
// the links must fail cleanly or give records that can be followed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/estack.h"
#include "runtime/mfil.h"
#include "runtime/mtx.h"
#include "tav/obj/oimg.h"
#include "tav/obj/olib.h"
#include "tav/obj/omgr.h"
#include "tav/obj/orec.h"
#include "runtime/value/dval.h"

namespace {

// A valid two-module library (data, function, builtin and remote links between them), as the base
// that inputs with an even first byte patch: random bytes alone rarely get past the magic.
std::vector<unsigned char> base_library() {
    // The segments and images below are made in this context and go with it at the end; only lib,
    // a plain vector, outlives it.
    MTXID m = mtx_open("oimg_fuzz", __LINE__);
    std::vector<unsigned char> lib = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
    for (int which = 0; which < 2; ++which) {
        oseg* seg[OIMG_NSEGS] = {};
        // Names are stored as single bytes, so a reference into that segment is a byte offset; the
        // other kinds use their own record size.
        for (int k = OSID_MIN; k <= OSID_MAX; ++k) seg[k] = oseg_create(m, k, k == OSID_NAMES ? 1 : oseg_memory_elmtsize(k));
        const char* texts[] = {which ? "b" : "a", "a", "g", "f", "ns", "B", "hi"};
        oseg_ref ref[7];
        for (int i = 0; i < 7; ++i) {
            // The reference is taken before the append, while numused is still the offset where
            // the string will start. From an empty segment the first module's names land at 0, 2,
            // 4, 6, 8, 11 and 13, each counting its closing NUL.
            ref[i] = oseg_make_ref(OSID_NAMES, seg[OSID_NAMES]->numused);
            oseg_append(seg[OSID_NAMES], texts[i], static_cast<int>(std::strlen(texts[i]) + 1));
        }
        // One list holding just -1 serves as every list in the module and function records below.
        const oseg_ref e = ilst_append(seg[OSID_ILST], -1);
        oseg_append(seg[OSID_MSYM], msym_make(ref[0], e, e, e, e), 1);
        // The second module record names "a" in both passes, so module b's links lead to the other
        // member while module a's lead back to itself.
        const oseg_ref ma = oseg_append(seg[OSID_MSYM], msym_make(ref[1], e, e, e, e), 1);
        dval cells[3] = {};
        cells[0].tag = 0x01010000u;
        cells[1].tag = 0x0c090000u;
        // Only the low 16 bits of the reference to "hi" go into the cell.
        dval_set_word(&cells[1], static_cast<uint32_t>(ref[6]) & 0xffff);
        cells[2].tag = 0x0d080000u;
        for (const dval& c : cells) oseg_append(seg[OSID_DVAL], &c, 1);
        oseg_append(seg[OSID_DSYM], dsym_make(FLV_GLOB | FLV_PUBLIC, ref[2], -1, oseg_make_ref(OSID_DVAL, 0)), 1);
        // The same name is entered twice, once as a public definition and once as an external with
        // -1 for its value; the data link points at the external one. The functions below follow
        // the same pattern.
        const oseg_ref dx = oseg_append(seg[OSID_DSYM], dsym_make(FLV_EXT, ref[2], -1, -1), 1);
        const oseg_ref i0 = oseg_append(seg[OSID_INST], inst_make(OPC_FRET, 0, 0, 0, 0), 1);
        oseg_append(seg[OSID_FSYM], fsym_make(FLV_GLOB | FLV_PUBLIC, ref[3], -1, i0, e, e), 1);
        const oseg_ref fx = oseg_append(seg[OSID_FSYM], fsym_make(FLV_EXT, ref[3], -1, -1, e, e), 1);
        oseg_append(seg[OSID_LINK], link_make(LT_DATA, ma, dx), 1);
        oseg_append(seg[OSID_LINK], link_make(LT_FUNC, ma, fx), 1);
        oseg_append(seg[OSID_LINK], link_make(LT_RFUNC, ma, fx), 1);
        // Unlike the three links above, this one carries two name references, "ns" and "B",
        // instead of a module and a symbol record.
        oseg_append(seg[OSID_LINK], link_make(LT_CFUNC, ref[4], ref[5]), 1);
        oseg_append(seg[OSID_SREF], sref_make(ref[0], 1, 0), 1);
        oimg* img = oimg_create(m, texts[0]);
        for (int k = OSID_MIN; k <= OSID_MAX; ++k) oimg_add_seg(img, seg[k]);
        const char tmp[] = "$_754_$oimg_fuzz_base";
        // A failed write ends the loop with the members gathered so far; lib then still holds at
        // least its 8 magic bytes.
        if (!olib_write_image(img, tmp)) break;
        mfil* s = mfil_open(tmp, "r");
        std::vector<unsigned char> member(static_cast<size_t>(s->file_info->length));
        mfil_read(member.data(), 1, member.size(), s);
        mfil_close(s);
        mfil_remove_memfile(tmp);
        char header[61];
        // The fields add up to 16+12+6+6+8+10 characters plus the two closing ones, 60 in all. The
        // 61st byte of the buffer is for snprintf's NUL, which is not copied into the library.
        std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", which ? "b/" : "a/", "0", "0", "0", "644",
                      member.size());
        lib.insert(lib.end(), header, header + 60);
        lib.insert(lib.end(), member.begin(), member.end());
        // Archive members start at even offsets, so an odd-sized one gets a filler newline that
        // the size field in its header does not count.
        if (member.size() % 2) lib.push_back('\n');
    }
    mtx_destroy(m);
    estack_clear(0);
    return lib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kName[] = "$_754_$oimg_fuzz";
    // Built on the first call and then kept; each patching input works on its own copy, so no
    // input affects the next.
    static const std::vector<unsigned char> base = base_library();
    // An odd first byte means the whole input is used as it stands, that byte included. A complete
    // archive takes this path by itself, since '!' is 0x21.
    if (size > 0 && (data[0] & 1) == 0) {
        // Patches of the base library: (2-byte position, byte) triples.
        std::vector<unsigned char> lib = base;
        // An incomplete triple at the end is ignored. The position is big-endian and wraps at the
        // library's size: bytes 01 02 ff write ff at offset 258 modulo that size.
        for (size_t i = 1; i + 2 < size && !lib.empty(); i += 3) {
            lib[(static_cast<size_t>(data[i]) << 8 | data[i + 1]) % lib.size()] = data[i + 2];
        }
        if (!mfil_store_memfile(kName, lib.data(), lib.size())) return 0;
    } else if (!mfil_store_memfile(kName, data, size)) {
        return 0;
    }
    MTXID m = mtx_open("oimg_fuzz", __LINE__);

    // As a bare image read all at once.
    if (mfil* s = mfil_open(kName, "r")) {
        // A null image is an accepted outcome. An image may also lack segments, so each table is
        // tested before it is searched.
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
        // The caps of 8 modules and 16 links bound the work a single input can cause, whatever
        // counts it states.
        for (int32_t id = 0; id < set->nextent && id < 8; ++id) {
            for (int k = OSID_MIN; k <= OSID_MAX; ++k) omgr_get_segment(set, id, k);
            omgr_sinf* links = omgr_get_segment(set, id, OSID_LINK);
            if (links == nullptr) continue;
            for (int i = 0; i < links->seg->numused && i < 16; ++i) {
                auto* l = static_cast<link_rec*>(omgr_elem_addr(set, id, oseg_make_ref(OSID_LINK, i)));
                if (l == nullptr) continue;
                // The link type comes from the input, so values outside the four known ones are
                // passed over.
                switch (l->linktype) {
                    case LT_DATA: exec_link_data(set, id, l); break;
                    case LT_FUNC: exec_link_function(set, id, l, nullptr, nullptr); break;
                    case LT_RFUNC: exec_link_rfunc(set, id, l); break;
                    case LT_CFUNC: exec_link_cfunc(set, id, l, nullptr, nullptr); break;
                    default: break;
                }
                // A resolved link is followed only when its module number lies inside the set. The
                // address is dropped, as the lookup itself is what is being exercised.
                if (l->linked && l->objid >= 0 && l->objid < set->nextent) omgr_elem_addr(set, l->objid, l->elem);
            }
        }
    }
    mtx_destroy(m);
    mfil_remove_memfile(kName);
    estack_clear(0);
    return 0;
}
