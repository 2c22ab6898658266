/*
 * Builds, looks up, byte-swaps and prints the fixed-size records that fill a module's segments.
 * The make functions fill a static record of their type, and the create functions copy that record
 * into a memory context so that it outlives the next make. A reference carries the segment id in
 * its upper 16 bits and the element index in its lower 16; orec_name and orec_at check both halves
 * and return null for a bad one. The finders, swappers and dumps instead assert through check_seg
 * that they were handed the right kind of segment, then walk it by index. Records found this way
 * are pointers into the segment's own data, not copies.
 */
#include "tav/obj/orec.h"

#include <cstring>
#include <type_traits>

#include "platform/vrk_assert.h"
#include "runtime/value/decl.h"

static const char kSrc[] = "src/tav.obj/orec";

namespace {

// One static record per kind for make; create copies it.
template <class T>
T* make_static(const T& value) {
    // There is one static per record type, so a second make of the same type overwrites the first:
    // two pointers from dsym_make are equal and both show the later values. Copy or append the
    // result before making another, and do not share it between threads. Records of different
    // types do not disturb each other.
    static T rec;
    rec = value;
    return &rec;
}

// The copy is taken byte by byte for sizeof(T), so a record type must stay plain data; a member
// that owns something would end up shared by both copies.
template <class T>
T* create_copy(MTXID mtx, const T* rec) {
    return static_cast<T*>(mtx_copy(mtx, rec, sizeof(T)));
}

// Element i of a segment, unchecked: the finders and dumps only ask for i below numused.
template <class T>
T* at(oseg* seg, int i) {
    // The step is the segment's own element size, not sizeof(T), and the product is formed in
    // size_t so that it cannot overflow an int. With 16-byte elements, index 3 lies at byte 48.
    return reinterpret_cast<T*>(static_cast<unsigned char*>(seg->data) + static_cast<size_t>(i) * seg->elmtsize);
}

// Lets a dump carry on over a damaged name reference: passing the null from orec_name to a %s
// would be undefined.
const char* name_or_bad(oseg* names, oseg_ref ref) {
    const char* s = orec_name(names, ref);
    return s != nullptr ? s : "(bad)";
}

// Null is ruled out before any field is read, and the signature comes before the id because the id
// means nothing in memory that is not a segment. Callers rely on this before casting elements to a
// record type.
void check_seg(oseg* seg, int segid) {
    VRK_NONNIL_AT(kSrc, seg);
    VRK_ASSERT_TEXT_AT(kSrc, seg->signature == OSEG_SIGNATURE, "oseg->signature == OSEG_SIGNATURE");
    VRK_ASSERT_AT(kSrc, seg->segid == segid);
}

// One call serves both directions, which holds as long as the conversion undoes itself when
// applied twice, as a plain byte reversal does.
int swap_seg(oseg* seg, int segid) {
    check_seg(seg, segid);
    return oseg_ntoh(seg);
}

}  // namespace

// ---- flavors --------------------------------------------------------------------------------------
// The long forms and the whole text are the declaration names the value layer gives every
// declaration; only the short parts are spelled here.
const char* flavor_passing_text(int32_t flavor, int long_form) {
    if (long_form) return decl_passing_name(flavor);
    // Masking first lets the caller pass a whole flavor word. An unknown value gives an empty
    // string rather than null, so the result can go straight to a %s.
    switch (flavor & FLV_PASSING_MASK) {
        case FLV_REF: return "ref";
        case FLV_VAL: return "val";
        default: return "";
    }
}

const char* flavor_visibility_text(int32_t flavor) {
    switch (flavor & FLV_VIS_MASK) {
        case FLV_PUBLIC: return "public";
        case FLV_PRIVATE: return "private";
        default: return "";
    }
}

const char* flavor_kind_text(int32_t flavor, int long_form) {
    if (long_form) return decl_kind_name(flavor);
    switch (flavor & FLV_KIND_MASK) {
        case FLV_CONST: return "const";
        case FLV_VAR: return "var";
        default: return "";
    }
}

const char* flavor_scope_text(int32_t flavor) {
    switch (flavor & FLV_SCOPE_MASK) {
        case FLV_EXT: return "ext";
        case FLV_LOC: return "loc";
        case FLV_FRML: return "frml";
        case FLV_GLOB: return "glob";
        case FLV_MEMB: return "memb";
        default: return "";
    }
}

const char* flavor_text(int32_t flavor) { return decl_string(flavor); }

const char* link_kind_name(int32_t linktype) {
    // Indexed by link type, so the order must follow the LT_ values, with an entry for every value
    // up to LT_RFUNC. The range test below keeps a damaged type from reading outside the table.
    static const char* const names[] = {"DATA", "TYPE", "FUNC", "CFUNC", "RFUNC"};
    if (linktype < 0 || linktype > LT_RFUNC) return "?";
    return names[linktype];
}

// ---- make / create / size ---------------------------------------------------------------------------
msym* msym_make(int32_t name, int32_t tlst, int32_t dlst, int32_t flst, int32_t mlst) {
    return make_static(msym{name, tlst, dlst, flst, mlst});
}
msym* msym_create(MTXID mtx, int32_t name, int32_t tlst, int32_t dlst, int32_t flst, int32_t mlst) {
    return create_copy(mtx, msym_make(name, tlst, dlst, flst, mlst));
}
dsym* dsym_make(int32_t flavor, int32_t name, int32_t tspec, int32_t loc) {
    return make_static(dsym{flavor, name, tspec, loc});
}
dsym* dsym_create(MTXID mtx, int32_t flavor, int32_t name, int32_t tspec, int32_t loc) {
    return create_copy(mtx, dsym_make(flavor, name, tspec, loc));
}
fsym* fsym_make(int32_t flavor, int32_t name, int32_t tspec, int32_t inst, int32_t flst, int32_t llst) {
    return make_static(fsym{flavor, name, tspec, inst, flst, llst});
}
fsym* fsym_create(MTXID mtx, int32_t flavor, int32_t name, int32_t tspec, int32_t inst, int32_t flst, int32_t llst) {
    return create_copy(mtx, fsym_make(flavor, name, tspec, inst, flst, llst));
}
tsym* tsym_make(int32_t flavor, int32_t name, int32_t tspec) { return make_static(tsym{flavor, name, tspec}); }
tsym* tsym_create(MTXID mtx, int32_t flavor, int32_t name, int32_t tspec) {
    return create_copy(mtx, tsym_make(flavor, name, tspec));
}
tspc* tspc_make(int32_t builtin, int32_t name, int32_t alst, int32_t dvalinx) {
    return make_static(tspc{builtin, name, alst, dvalinx});
}
tspc* tspc_create(MTXID mtx, int32_t builtin, int32_t name, int32_t alst, int32_t dvalinx) {
    return create_copy(mtx, tspc_make(builtin, name, alst, dvalinx));
}
ilst* ilst_make(int32_t ref) { return make_static(ilst{ref}); }
ilst* ilst_create(MTXID mtx, int32_t ref) { return create_copy(mtx, ilst_make(ref)); }
inst* inst_make(int opcode, int count, int mode_byte, int basetype, int32_t operand) {
    // Opcode, count, mode byte and base type are packed into one word; only the operand keeps a
    // field of its own.
    return make_static(inst{inst_make_word(opcode, count, static_cast<uint32_t>(mode_byte), basetype), operand});
}
inst* inst_create(MTXID mtx, int opcode, int count, int mode_byte, int basetype, int32_t operand) {
    return create_copy(mtx, inst_make(opcode, count, mode_byte, basetype, operand));
}
link_rec* link_make(int32_t linktype, int32_t msym, int32_t lsym) {
    // The caller gives the type and the two symbol references; the remaining fields start as 0, -1
    // and null. The initializer is positional, so reordering the fields of link_rec would silently
    // shift these values.
    return make_static(link_rec{linktype, msym, lsym, 0, 0, -1, -1, nullptr, nullptr});
}
link_rec* link_create(MTXID mtx, int32_t linktype, int32_t msym, int32_t lsym) {
    return create_copy(mtx, link_make(linktype, msym, lsym));
}
sref* sref_make(int32_t file, int32_t line, int32_t instoff) { return make_static(sref{file, line, instoff}); }
sref* sref_create(MTXID mtx, int32_t file, int32_t line, int32_t instoff) {
    return create_copy(mtx, sref_make(file, line, instoff));
}

int msym_size() { return static_cast<int>(sizeof(msym)); }
int dsym_size() { return static_cast<int>(sizeof(dsym)); }
int fsym_size() { return static_cast<int>(sizeof(fsym)); }
int tsym_size() { return static_cast<int>(sizeof(tsym)); }
int tspc_size() { return static_cast<int>(sizeof(tspc)); }
int ilst_size() { return static_cast<int>(sizeof(ilst)); }
// This size and link_size come from the stored element size instead of sizeof. A link_rec holds
// pointers in memory, so its sizeof depends on the platform and is no measure of the stored
// record.
int dval_rec_size() { return oseg_stored_elmtsize(OSID_DVAL); }
int inst_size() { return static_cast<int>(sizeof(inst)); }
int link_size() { return oseg_stored_elmtsize(OSID_LINK); }
int sref_size() { return static_cast<int>(sizeof(sref)); }

// Adding or widening a field in one of these records stops the build here. For example, msym is
// five 32-bit fields, hence 20 bytes. link_rec is left out because of its pointers.
static_assert(sizeof(msym) == 20 && sizeof(dsym) == 16 && sizeof(fsym) == 24 && sizeof(tsym) == 12 &&
                  sizeof(tspc) == 16 && sizeof(ilst) == 4 && sizeof(sref) == 12,
              "records have their stored sizes");

// Ties each pair of functions to its segment id, so handing a DSYM segment to msym_ntoh trips the
// assertion in check_seg instead of swapping the wrong layout.
#define OREC_SWAPPERS(kind, segid)                          \
    int kind##_ntoh(oseg* seg) { return swap_seg(seg, segid); } \
    int kind##_hton(oseg* seg) { return swap_seg(seg, segid); }
OREC_SWAPPERS(msym, OSID_MSYM)
OREC_SWAPPERS(dsym, OSID_DSYM)
OREC_SWAPPERS(fsym, OSID_FSYM)
OREC_SWAPPERS(tsym, OSID_TSYM)
OREC_SWAPPERS(tspc, OSID_TSPC)
OREC_SWAPPERS(ilst, OSID_ILST)
OREC_SWAPPERS(inst, OSID_INST)
OREC_SWAPPERS(link, OSID_LINK)
OREC_SWAPPERS(sref, OSID_SREF)
#undef OREC_SWAPPERS

// ---- lookups -------------------------------------------------------------------------------------
const char* orec_name(oseg* names, oseg_ref ref) {
    if (names == nullptr || names->signature != OSEG_SIGNATURE || names->data == nullptr) return nullptr;
    // With a segment id of 3, reference 0x00030005 passes and gives index 5, while 0x00040005 is
    // refused. The shift is done unsigned so that a reference with its top bit set is not
    // sign-extended. -1 means no reference and is refused whatever the id.
    if (ref == -1 || (static_cast<uint32_t>(ref) >> 16) != static_cast<uint32_t>(names->segid)) return nullptr;
    const uint32_t index = static_cast<uint32_t>(ref) & 0xffffu;
    // Offsets are computed in 64 bits, so a large index times the element size cannot wrap round
    // and pass the check below.
    const uint64_t start = static_cast<uint64_t>(index) * static_cast<uint64_t>(names->elmtsize);
    const uint64_t total = static_cast<uint64_t>(names->numused) * static_cast<uint64_t>(names->elmtsize);
    // The second test also covers an element size of zero, where start and total are both 0.
    if (index >= static_cast<uint32_t>(names->numused) || start >= total) return nullptr;
    const char* text = static_cast<const char*>(names->data) + start;
    // The terminator must lie within the used part of the segment, or a later strcmp or %s would
    // run past its end. With 10 one-byte elements in use and index 7, only the last 3 bytes are
    // searched.
    if (std::memchr(text, '\0', static_cast<size_t>(total - start)) == nullptr) return nullptr;
    return text;
}

void* orec_at(oseg* seg, oseg_ref ref) {
    if (seg == nullptr || seg->signature != OSEG_SIGNATURE || seg->data == nullptr) return nullptr;
    // This proves only that the reference belongs to the given segment. The result is untyped, so
    // the caller must know which record kind the segment holds before casting.
    if (ref == -1 || (static_cast<uint32_t>(ref) >> 16) != static_cast<uint32_t>(seg->segid)) return nullptr;
    const uint32_t index = static_cast<uint32_t>(ref) & 0xffffu;
    if (index >= static_cast<uint32_t>(seg->numused)) return nullptr;
    return static_cast<unsigned char*>(seg->data) + static_cast<size_t>(index) * seg->elmtsize;
}

fsym* fsym_find(oseg* fsyms, oseg* names, const char* name, int any) {
    check_seg(fsyms, OSID_FSYM);
    VRK_NONNIL_AT(kSrc, name);
    for (int i = 0; i < fsyms->numused; ++i) {
        fsym* f = at<fsym>(fsyms, i);
        // With `any` zero, only functions that are both global and public can be found; a nonzero
        // value admits every scope and visibility.
        if (!any && ((f->flavor & FLV_SCOPE_MASK) != FLV_GLOB || (f->flavor & FLV_VIS_MASK) != FLV_PUBLIC)) continue;
        const char* n = orec_name(names, f->name);
        // A record whose name cannot be read is passed over, and the search goes on. Where names
        // repeat, the lowest index wins.
        if (n != nullptr && std::strcmp(n, name) == 0) return f;
    }
    return nullptr;
}

dsym* dsym_find(oseg* dsyms, oseg* names, const char* name) {
    check_seg(dsyms, OSID_DSYM);
    VRK_NONNIL_AT(kSrc, name);
    for (int i = 0; i < dsyms->numused; ++i) {
        dsym* d = at<dsym>(dsyms, i);
        // Unlike fsym_find, there is no way to ask for other symbols: local or private data is
        // never returned, even when its name matches.
        if ((d->flavor & FLV_SCOPE_MASK) != FLV_GLOB || (d->flavor & FLV_VIS_MASK) != FLV_PUBLIC) continue;
        const char* n = orec_name(names, d->name);
        if (n != nullptr && std::strcmp(n, name) == 0) return d;
    }
    return nullptr;
}

fsym* fsym_find_by_inst(oseg* fsyms, oseg_ref inst_ref) {
    check_seg(fsyms, OSID_FSYM);
    for (int i = 0; i < fsyms->numused; ++i) {
        fsym* f = at<fsym>(fsyms, i);
        // The whole reference is compared, segment id included, so a bare instruction index will
        // not match. Nor is a reference into the middle of a function's code traced back to that
        // function; it must equal the stored one.
        if (f->inst == inst_ref) return f;
    }
    return nullptr;
}

sref* sref_find(oseg* srefs, int32_t offset) {
    check_seg(srefs, OSID_SREF);
    // Starting from the first record means that an offset lying before every source position still
    // gets the first one.
    sref* found = static_cast<sref*>(srefs->data);
    for (int i = 0; i < srefs->numused; ++i) {
        sref* s = at<sref>(srefs, i);
        // Stopping here relies on the records being in ascending order of instoff. With offsets 0,
        // 4 and 9, a search for 6 keeps the record at 4 and stops at 9. Among equal offsets the
        // last one is returned.
        if (s->instoff > offset) break;
        found = s;
    }
    return found;
}

int32_t inst_index(oseg* insts, const inst* addr) {
    check_seg(insts, OSID_INST);
    // Nothing checks that addr points into this segment; for any other address the result is
    // meaningless. An address three instructions past the start gives 3.
    return static_cast<int32_t>((reinterpret_cast<const unsigned char*>(addr) -
                                 static_cast<const unsigned char*>(insts->data)) /
                                INST_SIZE);
}

oseg_ref ilst_append(oseg* ilsts, oseg_ref ref) {
    check_seg(ilsts, OSID_ILST);
    return oseg_append(ilsts, ilst_make(ref), 1);
}

oseg_ref ilst_concat(oseg* ilsts, oseg* list) {
    check_seg(ilsts, OSID_ILST);
    check_seg(list, OSID_ILST);
    // A list holding nothing but -1 need not be stored again: any -1 already in the target reads
    // the same from that position on. If the target holds 5, -1, 7, -1, the result refers to index
    // 1 and the segment does not grow. The returned cell may therefore be the end of another list,
    // so it must not be overwritten. With no -1 in the target, the list is appended like any
    // other.
    if (list->numused == 1 && at<ilst>(list, 0)->ref == -1) {
        for (int i = 0; i < ilsts->numused; ++i) {
            if (at<ilst>(ilsts, i)->ref == -1) return oseg_make_ref(OSID_ILST, i);
        }
    }
    return oseg_concat(ilsts, list);
}

// ---- dumps -----------------------------------------------------------------------------------------
int msym_dump(oseg* seg, oseg* names, FILE* out) {
    check_seg(seg, OSID_MSYM);
    // Four index texts go into the same fprintf, so each needs a buffer of its own; with a shared
    // one they would overwrite each other before printing.
    char a[12], b[12], c[12], d[12];
    std::fprintf(out, "  Dump of MSYM segment (%d):\n", seg->segid);
    for (int i = 0; i < seg->numused; ++i) {
        const msym* r = at<msym>(seg, i);
        std::fprintf(out, "    msym(%d): %-10s", i, name_or_bad(names, r->name));
        std::fprintf(out, " mlst: %s dlst: %s flst: %s tlst: %s\n", oseg_fmt_index(r->mlst, a),
                     oseg_fmt_index(r->dlst, b), oseg_fmt_index(r->flst, c), oseg_fmt_index(r->tlst, d));
    }
    return 1;
}

int dsym_dump(oseg* seg, oseg* names, FILE* out) {
    check_seg(seg, OSID_DSYM);
    char a[12];
    std::fprintf(out, "  Dump of DSYM segment (%d):\n", seg->segid);
    for (int i = 0; i < seg->numused; ++i) {
        const dsym* r = at<dsym>(seg, i);
        // loc is printed as raw hex, so a value of -1 shows as ffffffff.
        std::fprintf(out, "    dsym(%d): %-10s tspec: %s loc: %x flavor: %s\n", i, name_or_bad(names, r->name),
                     oseg_fmt_index(r->tspec, a), static_cast<unsigned>(r->loc), flavor_text(r->flavor));
    }
    return 1;
}

int fsym_dump(oseg* seg, oseg* names, FILE* out) {
    check_seg(seg, OSID_FSYM);
    char a[12], b[12], c[12], d[12];
    std::fprintf(out, "  Dump of FSYM segment (%d):\n", seg->segid);
    for (int i = 0; i < seg->numused; ++i) {
        const fsym* r = at<fsym>(seg, i);
        std::fprintf(out, "    fsym(%d): %-10s tspec: %s inst: %s flst: %s", i, name_or_bad(names, r->name),
                     oseg_fmt_index(r->tspec, a), oseg_fmt_index(r->inst, b), oseg_fmt_index(r->flst, c));
        std::fprintf(out, " llst: %s flavor: %s\n", oseg_fmt_index(r->llst, d), flavor_text(r->flavor));
    }
    return 1;
}

int tsym_dump(oseg* seg, oseg* names, FILE* out) {
    check_seg(seg, OSID_TSYM);
    char a[12];
    std::fprintf(out, "  Dump of TSYM segment (%d):\n", seg->segid);
    for (int i = 0; i < seg->numused; ++i) {
        const tsym* r = at<tsym>(seg, i);
        std::fprintf(out, "    tsym(%d): %-10s tspec: %s flavor: %s\n", i, name_or_bad(names, r->name),
                     oseg_fmt_index(r->tspec, a), flavor_text(r->flavor));
    }
    return 1;
}

int tspc_dump(oseg* seg, oseg* names, FILE* out) {
    check_seg(seg, OSID_TSPC);
    char a[12], b[12];
    std::fprintf(out, "  Dump of TSPC segment (%d):\n", seg->segid);
    for (int i = 0; i < seg->numused; ++i) {
        const tspc* r = at<tspc>(seg, i);
        std::fprintf(out, "    tspc(%d): %-10s alst: %s builtin: %s dvalinx: %s\n", i, name_or_bad(names, r->name),
                     oseg_fmt_index(r->alst, a), r->builtin ? "yes" : "no", oseg_fmt_index(r->dvalinx, b));
    }
    return 1;
}

int ilst_dump(oseg* seg, FILE* out) {
    check_seg(seg, OSID_ILST);
    char a[12];
    std::fprintf(out, "  Dump of ILST segment (%d):\n", seg->segid);
    for (int i = 0; i < seg->numused; ++i) {
        const int32_t ref = at<ilst>(seg, i)->ref;
        // -1 is caught first because splitting it would print a segment id of 65535, the upper
        // half of 0xffffffff.
        if (ref == -1) {
            std::fprintf(out, "    ilst(%d): (bad index)\n", i);
        } else {
            std::fprintf(out, "    ilst(%d): segid: %-2d index: %s\n", i,
                         static_cast<int>(static_cast<uint32_t>(ref) >> 16), oseg_fmt_index(ref, a));
        }
    }
    return 1;
}

namespace {
// One instruction after its index: "<label> = FAMILY (n) adm = MODE (m) operand = 0x...".
void dump_inst_fields(const inst* i, const char* label, FILE* out) {
    // Must stay in scope until the fprintf below has used the mode text, which may be built in it.
    char mode[24];
    std::fprintf(out, "%s = %s (%d)", label, inst_family_name(inst_family_of(i)), inst_family_of(i));
    std::fprintf(out, " adm = %s (%d) operand = 0x%x\n", inst_mode_text(inst_mode_byte(i), mode),
                 static_cast<int>(inst_mode_byte(i)), static_cast<unsigned>(i->operand));
}
}  // namespace

int inst_dump_one(const inst* i, oseg* seg, FILE* out) {
    // A null segment just leaves out the index prefix. When one is given, the instruction must lie
    // inside it, since its index is worked out from its address.
    if (seg != nullptr) std::fprintf(out, "inst(0x%x): ", static_cast<unsigned>(inst_index(seg, i)));
    dump_inst_fields(i, "op", out);
    return 1;
}

int inst_dump(oseg* seg, FILE* out) {
    check_seg(seg, OSID_INST);
    std::fprintf(out, "  Dump of INST segment (%d):\n", seg->segid);
    for (int k = 0; k < seg->numused; ++k) {
        std::fprintf(out, "    inst(0x%x): ", static_cast<unsigned>(k));
        dump_inst_fields(at<inst>(seg, k), "opc", out);
    }
    return 1;
}

int link_dump(oseg* seg, FILE* out) {
    check_seg(seg, OSID_LINK);
    std::fprintf(out, "  Dump of LINK segment (%d):\n", seg->segid);
    for (int i = 0; i < seg->numused; ++i) {
        const link_rec* r = at<link_rec>(seg, i);
        // References are printed whole, so the segment id stays visible in the upper digits:
        // 0x30005 is element 5 of segment 3. The fields that link_make presets are not shown.
        std::fprintf(out, "    link(%d): %-5s msym: 0x%x lsym: 0x%x\n", i, link_kind_name(r->linktype),
                     static_cast<unsigned>(r->msym), static_cast<unsigned>(r->lsym));
    }
    return 1;
}

int sref_dump(oseg* seg, oseg* names, FILE* out) {
    check_seg(seg, OSID_SREF);
    std::fprintf(out, "  Dump of SREF segment (%d):\n", seg->segid);
    for (int i = 0; i < seg->numused; ++i) {
        const sref* r = at<sref>(seg, i);
        // The casts to long match %ld on every platform, whatever type int32_t is there.
        std::fprintf(out, "    sref(0x%x): file = %-16s line = %ld instoff = %ld\n", static_cast<unsigned>(i),
                     name_or_bad(names, r->file), static_cast<long>(r->line), static_cast<long>(r->instoff));
    }
    return 1;
}
