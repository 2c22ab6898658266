// Segment records of the object format: the fixed-size record of each of the eleven segment kinds,
// the declaration-flags word, the lookups the engine makes over the records, and their dumps.
//
// Every record is a run of 32-bit words (big-endian on file, host order in memory; runtime/oseg
// converts). References are element references (oseg_ref): -1 means none. A name field refers to
// the element of the names segment (6) where a NUL-terminated text begins; a list field refers to
// the first entry of a run of ILST (7) entries ended by -1.
//
// Per kind there is one family of operations, generated from one template: make (fills one static
// record, overwritten by the next make of that kind), create (make, then a copy in a context), a
// getter and a setter per field, size, the byte-order converters and a dump.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/mtx.h"
#include "runtime/oseg.h"
#include "tav/obj/inst.h"

// ---- declaration flags ------------------------------------------------------------------------
inline constexpr int32_t FLV_PASSING_MASK = 3;
inline constexpr int32_t FLV_REF = 1;
inline constexpr int32_t FLV_VAL = 2;
inline constexpr int32_t FLV_VIS_MASK = 12;
inline constexpr int32_t FLV_PUBLIC = 4;
inline constexpr int32_t FLV_PRIVATE = 8;
inline constexpr int32_t FLV_KIND_MASK = 48;
inline constexpr int32_t FLV_CONST = 16;
inline constexpr int32_t FLV_VAR = 32;
inline constexpr int32_t FLV_SCOPE_MASK = 0x1C0;
inline constexpr int32_t FLV_EXT = 0;
inline constexpr int32_t FLV_LOC = 64;
inline constexpr int32_t FLV_FRML = 128;
inline constexpr int32_t FLV_GLOB = 192;
inline constexpr int32_t FLV_MEMB = 256;

// Texts of the parts of a flavor; `long_form` selects "reference"/"constant" over "ref"/"const".
const char* flavor_passing_text(int32_t flavor, int long_form);
const char* flavor_visibility_text(int32_t flavor);
const char* flavor_kind_text(int32_t flavor, int long_form);
const char* flavor_scope_text(int32_t flavor);
// "%s %s %s %s" of scope, visibility, kind and passing (short forms), in a static buffer.
const char* flavor_text(int32_t flavor);

// ---- link kinds ---------------------------------------------------------------------------------
inline constexpr int32_t LT_DATA = 0;
inline constexpr int32_t LT_TYPE = 1;
inline constexpr int32_t LT_FUNC = 2;
inline constexpr int32_t LT_CFUNC = 3;
inline constexpr int32_t LT_RFUNC = 4;
// "DATA", "TYPE", "FUNC", "CFUNC", "RFUNC"; "?" otherwise.
const char* link_kind_name(int32_t linktype);

// ---- records ------------------------------------------------------------------------------------
struct msym {
    int32_t name, tlst, dlst, flst, mlst;
};
struct dsym {
    int32_t flavor, name, tspec, loc;
};
struct fsym {
    int32_t flavor, name, tspec, inst, flst, llst;
};
struct tsym {
    int32_t flavor, name, tspec;
};
struct tspc {
    int32_t builtin, name, alst, dvalinx;
};
struct ilst {
    int32_t ref;
};
struct sref {
    int32_t file, line, instoff;
};
// The link record in memory (its run-time fields hold pointers); stored as nine words.
using link_rec = oseg_link;

// Field lists: X(kind, type, field) for every 32-bit field, in word order.
#define OREC_MSYM_FIELDS(X) X(msym, msym, name) X(msym, msym, tlst) X(msym, msym, dlst) X(msym, msym, flst) X(msym, msym, mlst)
#define OREC_DSYM_FIELDS(X) X(dsym, dsym, flavor) X(dsym, dsym, name) X(dsym, dsym, tspec) X(dsym, dsym, loc)
#define OREC_FSYM_FIELDS(X)                                                                             \
    X(fsym, fsym, flavor) X(fsym, fsym, name) X(fsym, fsym, tspec) X(fsym, fsym, inst) X(fsym, fsym, flst) \
    X(fsym, fsym, llst)
#define OREC_TSYM_FIELDS(X) X(tsym, tsym, flavor) X(tsym, tsym, name) X(tsym, tsym, tspec)
#define OREC_TSPC_FIELDS(X) X(tspc, tspc, builtin) X(tspc, tspc, name) X(tspc, tspc, alst) X(tspc, tspc, dvalinx)
#define OREC_ILST_FIELDS(X) X(ilst, ilst, ref)
#define OREC_SREF_FIELDS(X) X(sref, sref, file) X(sref, sref, line) X(sref, sref, instoff)
#define OREC_LINK_FIELDS(X)                                                                              \
    X(link, link_rec, linktype) X(link, link_rec, msym) X(link, link_rec, lsym) X(link, link_rec, linked) \
    X(link, link_rec, objid) X(link, link_rec, elem)

#define OREC_ACCESSORS(kind, type, field)                                             \
    inline int32_t kind##_get_##field(const type* r) { return r->field; }             \
    inline int kind##_set_##field(type* r, int32_t v) {                               \
        r->field = v;                                                                 \
        return 1;                                                                     \
    }
OREC_MSYM_FIELDS(OREC_ACCESSORS)
OREC_DSYM_FIELDS(OREC_ACCESSORS)
OREC_FSYM_FIELDS(OREC_ACCESSORS)
OREC_TSYM_FIELDS(OREC_ACCESSORS)
OREC_TSPC_FIELDS(OREC_ACCESSORS)
OREC_ILST_FIELDS(OREC_ACCESSORS)
OREC_SREF_FIELDS(OREC_ACCESSORS)
OREC_LINK_FIELDS(OREC_ACCESSORS)
#undef OREC_ACCESSORS

// The pointer-valued run-time words of a link.
inline intptr_t link_get_cfunc(const link_rec* l) { return l->cfunc; }
inline int link_set_cfunc(link_rec* l, intptr_t f) {
    l->cfunc = f;
    return 1;
}
inline const char* link_get_mname(const link_rec* l) { return l->mname; }
inline int link_set_mname(link_rec* l, const char* s) {
    l->mname = s;
    return 1;
}
inline const char* link_get_fname(const link_rec* l) { return l->fname; }
inline int link_set_fname(link_rec* l, const char* s) {
    l->fname = s;
    return 1;
}

// Instruction accessors beside those of inst.h.
inline int inst_get_opcode(const inst* i) { return inst_family_of(i); }
inline int inst_get_count(const inst* i) { return inst_count_of(i); }
inline int inst_get_mode(const inst* i) { return static_cast<int>(inst_mode_byte(i)); }
inline int inst_get_basetype(const inst* i) { return inst_low_byte(i); }
inline int32_t inst_get_operand(const inst* i) { return i->operand; }
inline int inst_set_opcode(inst* i, int v) {
    i->word = inst_make_word(v, inst_count_of(i), inst_mode_byte(i), inst_low_byte(i));
    return 1;
}
inline int inst_set_count(inst* i, int v) {
    i->word = inst_make_word(inst_family_of(i), v, inst_mode_byte(i), inst_low_byte(i));
    return 1;
}
inline int inst_set_mode(inst* i, int mode_byte) {
    i->word = inst_make_word(inst_family_of(i), inst_count_of(i), static_cast<uint32_t>(mode_byte), inst_low_byte(i));
    return 1;
}
inline int inst_set_basetype(inst* i, int v) {
    i->word = inst_make_word(inst_family_of(i), inst_count_of(i), inst_mode_byte(i), v);
    return 1;
}
inline int inst_set_operand(inst* i, int32_t v) {
    i->operand = v;
    return 1;
}

// make / create / size per kind.
msym* msym_make(int32_t name, int32_t tlst, int32_t dlst, int32_t flst, int32_t mlst);
msym* msym_create(MTXID mtx, int32_t name, int32_t tlst, int32_t dlst, int32_t flst, int32_t mlst);
dsym* dsym_make(int32_t flavor, int32_t name, int32_t tspec, int32_t loc);
dsym* dsym_create(MTXID mtx, int32_t flavor, int32_t name, int32_t tspec, int32_t loc);
fsym* fsym_make(int32_t flavor, int32_t name, int32_t tspec, int32_t inst, int32_t flst, int32_t llst);
fsym* fsym_create(MTXID mtx, int32_t flavor, int32_t name, int32_t tspec, int32_t inst, int32_t flst, int32_t llst);
tsym* tsym_make(int32_t flavor, int32_t name, int32_t tspec);
tsym* tsym_create(MTXID mtx, int32_t flavor, int32_t name, int32_t tspec);
tspc* tspc_make(int32_t builtin, int32_t name, int32_t alst, int32_t dvalinx);
tspc* tspc_create(MTXID mtx, int32_t builtin, int32_t name, int32_t alst, int32_t dvalinx);
ilst* ilst_make(int32_t ref);
ilst* ilst_create(MTXID mtx, int32_t ref);
inst* inst_make(int opcode, int count, int mode_byte, int basetype, int32_t operand);
inst* inst_create(MTXID mtx, int opcode, int count, int mode_byte, int basetype, int32_t operand);
// As created: linked 0, cfunc 0, objid -1, elem -1, mname and fname null.
link_rec* link_make(int32_t linktype, int32_t msym, int32_t lsym);
link_rec* link_create(MTXID mtx, int32_t linktype, int32_t msym, int32_t lsym);
sref* sref_make(int32_t file, int32_t line, int32_t instoff);
sref* sref_create(MTXID mtx, int32_t file, int32_t line, int32_t instoff);

int msym_size();
int dsym_size();
int fsym_size();
int tsym_size();
int tspc_size();
int ilst_size();
int dval_rec_size();
int inst_size();
int link_size();  // stored size (36); in memory a link_rec is wider
int sref_size();

// Byte-order converters of a whole segment of the kind (the swap serves both directions).
int msym_ntoh(oseg* seg);
int msym_hton(oseg* seg);
int dsym_ntoh(oseg* seg);
int dsym_hton(oseg* seg);
int fsym_ntoh(oseg* seg);
int fsym_hton(oseg* seg);
int tsym_ntoh(oseg* seg);
int tsym_hton(oseg* seg);
int tspc_ntoh(oseg* seg);
int tspc_hton(oseg* seg);
int ilst_ntoh(oseg* seg);
int ilst_hton(oseg* seg);
int inst_ntoh(oseg* seg);
int inst_hton(oseg* seg);
int link_ntoh(oseg* seg);
int link_hton(oseg* seg);
int sref_ntoh(oseg* seg);
int sref_hton(oseg* seg);

// Dumps of a whole segment; names are printed from the module's names segment (null: "(bad)").
int msym_dump(oseg* seg, oseg* names, FILE* out);
int dsym_dump(oseg* seg, oseg* names, FILE* out);
int fsym_dump(oseg* seg, oseg* names, FILE* out);
int tsym_dump(oseg* seg, oseg* names, FILE* out);
int tspc_dump(oseg* seg, oseg* names, FILE* out);
int ilst_dump(oseg* seg, FILE* out);
int inst_dump(oseg* seg, FILE* out);
int link_dump(oseg* seg, FILE* out);
int sref_dump(oseg* seg, oseg* names, FILE* out);
// One instruction: "inst(0x%x): " (its index, when the segment is given), "op = %s (%d)", then
// " adm = %s (%d) operand = 0x%x\n".
int inst_dump_one(const inst* i, oseg* seg, FILE* out);

// ---- lookups ------------------------------------------------------------------------------------
// Text of a name reference, checked against the names segment: null when the reference is not an
// element of it or the text is not terminated inside the segment.
const char* orec_name(oseg* names, oseg_ref ref);
// Record at a reference of the segment, checked: null when the reference names another segment or
// an element beyond the used ones.
void* orec_at(oseg* seg, oseg_ref ref);

// First FSYM whose name equals `name`; unless `any`, only global public functions count.
fsym* fsym_find(oseg* fsyms, oseg* names, const char* name, int any);
// First global public DSYM whose name equals `name`.
dsym* dsym_find(oseg* dsyms, oseg* names, const char* name);
fsym* fsym_find_by_inst(oseg* fsyms, oseg_ref inst_ref);
// Last SREF whose instoff is not above `offset`; the segment's data start when there is none.
sref* sref_find(oseg* srefs, int32_t offset);
int32_t inst_index(oseg* insts, const inst* addr);
// Appends one entry; its element reference.
oseg_ref ilst_append(oseg* ilsts, oseg_ref ref);
// Appends a whole list segment; an empty list (one -1 entry) shares the first -1 entry of `ilsts`.
oseg_ref ilst_concat(oseg* ilsts, oseg* list);
