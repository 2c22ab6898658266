// Value cells: the one cell type of every Tavrin value, its base types and flags, the per-type
// dispatchers (compare, copy, assign, move, free, size, dump, shape, text form, conversion), the
// temporary cells, the static result cell, the prototype registry and the native-array helpers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/mtx.h"

struct dstr;
struct bnry;
struct dary;
struct tabl;

// ---------------------------------------------------------------------------------------------
// The cell. In memory it is 16 bytes: tag, owner, and a 64-bit payload so that a pointer fits.
// Integral and float payloads are 32-bit values; setting one always writes the whole union (the
// 32-bit pattern sign-extended), so the low 32 bits are the value and the cell compares by words.
// On file (object segments) a cell is 12 bytes: three big-endian 32-bit words (tag, owner, payload).
// ---------------------------------------------------------------------------------------------
union dval_payload {
    int64_t i;     // integral/float: the 32-bit pattern, sign-extended
    intptr_t ip;   // word-sized view (pointers as integers, segment references)
    void* p;       // owned object (dstr, dary, tabl, record body, bnry) or a cell
};

struct dval {
    uint32_t tag;        // bits 24-31 base type, 23 generic mark, 16-22 flags, 0-15 kept for the executor
    int32_t owner;       // MTXID of the context holding the payload object, or MTXID_BAD
    dval_payload payload;
};
static_assert(sizeof(dval) == 16, "value cells are 16 bytes in memory");

// Size of one stored cell in an object segment, and the nominal size of a cell reported to scripts.
inline constexpr int DVAL_STORED_SIZE = 12;
inline constexpr int DVAL_NOMINAL_SIZE = 12;

// ---------------------------------------------------------------------------------------------
// Base types
// ---------------------------------------------------------------------------------------------
enum : int {
    BT_BAD = 0,
    BT_INTEGER = 1,
    BT_BOOLEAN = 2,
    BT_ENUM = 3,
    BT_BSITE = 4,
    BT_COLLECTOR = 5,
    BT_CONNECTOR = 6,
    BT_CV = 7,
    BT_PROCESSOR = 8,
    BT_PRODUCT = 9,
    BT_TIME = 10,
    BT_FLOAT = 11,
    BT_STRING = 12,
    BT_ARRAY = 13,
    BT_TABLE = 14,
    BT_GENERIC = 15,
    BT_COMP = 16,
    BT_VOID = 17,
    BT_POINTER = 18,
    BT_BINARY = 19,
    BT_LAST = 19
};

inline constexpr bool is_integral(int bt) { return bt >= BT_INTEGER && bt <= BT_TIME; }
inline constexpr bool is_scalar(int bt) { return bt >= BT_INTEGER && bt <= BT_FLOAT; }

// ---------------------------------------------------------------------------------------------
// Flags. The short values (INIT ...) are the 7-bit flag field as `dval_create`, `dval_set` and
// `dval_get_flags` take and give it; the DVAL_TAG_* values are the same bits in place in the tag.
// ---------------------------------------------------------------------------------------------
inline constexpr uint32_t INIT = 0x01;
inline constexpr uint32_t ABSP = 0x02;
inline constexpr uint32_t RELP = 0x04;
inline constexpr uint32_t SINX = 0x08;
inline constexpr uint32_t DVAL_FLAG_FIELD = 0x7f;   // bits 16-22

inline constexpr int DVAL_BT_SHIFT = 24;
inline constexpr int DVAL_FLAG_SHIFT = 16;
inline constexpr uint32_t DVAL_TAG_BT = 0xff000000u;
inline constexpr uint32_t DVAL_TAG_GENERIC = 0x00800000u;
inline constexpr uint32_t DVAL_TAG_FLAGS = 0x007f0000u;
inline constexpr uint32_t DVAL_TAG_INIT = 0x00010000u;
inline constexpr uint32_t DVAL_TAG_ABSP = 0x00020000u;
inline constexpr uint32_t DVAL_TAG_RELP = 0x00040000u;
inline constexpr uint32_t DVAL_TAG_SINX = 0x00080000u;
inline constexpr uint32_t DVAL_TAG_FILLER = 0x0000ffffu;

// --- inline accessors ------------------------------------------------------------------------
inline int dval_raw_basetype(const dval* d) { return (int)(d->tag >> DVAL_BT_SHIFT); }
inline bool dval_is_generic(const dval* d) { return (d->tag & DVAL_TAG_GENERIC) != 0; }
// Base type as the language sees it: a generic-marked cell counts as BT_GENERIC.
inline int dval_get_basetype(const dval* d) { return dval_is_generic(d) ? BT_GENERIC : dval_raw_basetype(d); }
// The base type a generic cell currently holds (BT_VOID when empty).
inline int dval_get_gnrcbt(const dval* d) { return dval_raw_basetype(d); }
inline uint32_t dval_get_flags(const dval* d) { return (d->tag >> DVAL_FLAG_SHIFT) & DVAL_FLAG_FIELD; }
inline bool dval_has_init(const dval* d) { return (d->tag & DVAL_TAG_INIT) != 0; }
inline bool dval_has_absp(const dval* d) { return (d->tag & DVAL_TAG_ABSP) != 0; }
inline bool dval_has_relp(const dval* d) { return (d->tag & DVAL_TAG_RELP) != 0; }
inline bool dval_has_sinx(const dval* d) { return (d->tag & DVAL_TAG_SINX) != 0; }
inline bool dval_is_nil(const dval* d) { return !dval_has_init(d); }
inline MTXID dval_get_mtx(const dval* d) { return d->owner; }
inline void dval_set_mtx(dval* d, MTXID m) { d->owner = m; }

// Replace the flag field (7 bits) keeping base type, generic mark and bits 0-15.
inline void dval_set_flags(dval* d, uint32_t flags) {
    d->tag = (d->tag & ~DVAL_TAG_FLAGS) | ((flags & DVAL_FLAG_FIELD) << DVAL_FLAG_SHIFT);
}
inline void dval_add_flags(dval* d, uint32_t flags) { d->tag |= (flags & DVAL_FLAG_FIELD) << DVAL_FLAG_SHIFT; }
inline void dval_clear_flags(dval* d, uint32_t flags) { d->tag &= ~((flags & DVAL_FLAG_FIELD) << DVAL_FLAG_SHIFT); }
// Sets the base type byte; BT_GENERIC stores BT_VOID plus the generic mark.
inline void dval_set_basetype(dval* d, int bt) {
    if (bt == BT_GENERIC) {
        d->tag = (d->tag & ~DVAL_TAG_BT) | ((uint32_t)BT_VOID << DVAL_BT_SHIFT) | DVAL_TAG_GENERIC;
    } else {
        d->tag = (d->tag & ~DVAL_TAG_BT) | ((uint32_t)(bt & 0xff) << DVAL_BT_SHIFT);
    }
}
// Sets the raw base-type byte only (the held type of a generic cell), keeping the mark.
inline void dval_set_raw_basetype(dval* d, int bt) {
    d->tag = (d->tag & ~DVAL_TAG_BT) | ((uint32_t)(bt & 0xff) << DVAL_BT_SHIFT);
}
inline void dval_set_generic(dval* d, int on) {
    if (on) d->tag |= DVAL_TAG_GENERIC; else d->tag &= ~DVAL_TAG_GENERIC;
}

// Payload views. 32-bit payloads (integral types, float, segment references) live in the low
// 32 bits; writing one writes all 64 bits.
inline int32_t dval_get_ival(const dval* d) { return (int32_t)(uint32_t)(uint64_t)d->payload.i; }
inline uint32_t dval_get_word(const dval* d) { return (uint32_t)(uint64_t)d->payload.i; }
inline void dval_set_ival(dval* d, int32_t v) { d->payload.i = (int64_t)v; }
inline void dval_set_word(dval* d, uint32_t w) { d->payload.i = (int64_t)(int32_t)w; }
inline float dval_get_fval(const dval* d) { return std::bit_cast<float>(dval_get_word(d)); }
inline void dval_set_fval(dval* d, float f) { dval_set_word(d, std::bit_cast<uint32_t>(f)); }
inline void* dval_get_ptr(const dval* d) { return d->payload.p; }
inline void dval_set_ptr(dval* d, const void* p) { d->payload.i = 0; d->payload.p = const_cast<void*>(p); }
// Writes a cell's tag and owner in one store.
inline void dval_set_head(dval* d, uint32_t tag, MTXID owner) {
    static_assert(offsetof(dval, tag) == 0 && offsetof(dval, owner) == 4, "the head is the tag, then the owner");
    const uint64_t head = (uint64_t)tag | (uint64_t)(uint32_t)owner << 32;
    __builtin_memcpy(static_cast<void*>(d), &head, 8);
}
inline intptr_t dval_get_payload(const dval* d) { return d->payload.ip; }
inline void dval_set_payload(dval* d, intptr_t v) { d->payload.ip = v; }
// The i-th cell after base.
inline dval* dval_cell_at(dval* base, int i) { return base + i; }
inline const dval* dval_cell_at(const dval* base, int i) { return base + i; }

// ---------------------------------------------------------------------------------------------
// Stored form (object segments): 12 bytes, big-endian tag, owner, 32-bit payload. Only 32-bit
// payloads (values and segment references) are meaningful on file; a pointer payload is written as
// its low 32 bits and must be re-made by the loader.
// ---------------------------------------------------------------------------------------------
void dval_to_stored(const dval* cell, unsigned char out[DVAL_STORED_SIZE]);
void dval_from_stored(const unsigned char in[DVAL_STORED_SIZE], dval* cell);
// Whole DVAL segments: n cells from/to n stored records. Return 1.
int dval_ntoh(const unsigned char* stored, dval* cells, int n);
int dval_hton(const dval* cells, unsigned char* stored, int n);

// ---------------------------------------------------------------------------------------------
// Cell helpers
// ---------------------------------------------------------------------------------------------
// Payload arguments: a 32-bit value (float: its bit pattern) or a pointer cast to intptr_t.
dval* dval_create(MTXID mtx, int bt, uint32_t flags, MTXID owner, intptr_t payload);
dval* dval_make_static(int bt, uint32_t flags, MTXID owner, intptr_t payload);
int dval_set(dval* cell, int bt, uint32_t flags, MTXID owner, intptr_t payload);

inline constexpr int MAX_TMP_DVALS = 10;
extern int dval_nexttmp;
// Copies the cell into the next temporary; none (error stacked) when all ten are taken.
dval* dval_tmp(const dval* cell);
void dval_tmp_reset();

void dval_copy_cell(const dval* src, dval* dst);
void dval_copy_cells(const dval* src, dval* dst, int n);

// "INIT ABSP ..." or "(none)"; static buffer.
const char* dval_flags_str(uint32_t flags);
void dval_dump(const dval* cell, int indent, FILE* stream);
// The cells of a DVAL segment, under a heading that names the segment's id.
void dval_dump_segment(int segid, const dval* cells, int n, FILE* stream);

// ---------------------------------------------------------------------------------------------
// Dispatchers
// ---------------------------------------------------------------------------------------------
int dval_compare(const dval* a, const dval* b);          // -1, 0, 1, or 2 (different, unordered)
int dval_copy(MTXID mtx, const dval* src, dval* dst);   // deep copy into mtx
int dval_assign(dval* dst, dval* src, int copy);        // copy == 0 lets dst take src's payload
int dval_move(MTXID mtx, dval* src, dval* dst);
int dval_free(dval* cell);
int dval_payload_size(const dval* cell);                // nominal bytes, as scripts see them
int dval_dump_deep(const dval* cell, int indent, FILE* stream);
// Whether a and b have one shape (as the elements of an array all have its prototype's). Cells of
// one plain type, generic or not, have one shape; containers are compared by their types' own
// test, out of line.
int dval_same_container_shape(const dval* a, const dval* b);
inline int dval_same_shape(const dval* a, const dval* b) {
    if (a && b && ((a->tag ^ b->tag) & DVAL_TAG_GENERIC) == 0) {
        if (dval_is_generic(a)) return 1;
        const int bt = dval_raw_basetype(a);
        if (((a->tag ^ b->tag) & DVAL_TAG_BT) == 0 && bt != BT_ARRAY && bt != BT_TABLE && bt != BT_COMP) return 1;
    }
    return dval_same_container_shape(a, b);
}
int dval_is_type(const dval* cell, int bt, int subtype);
// Converts src to the type of the prototype `target`; the result may be src itself, a temporary
// or the static result cell. None after an error.
dval* dval_convert(MTXID mtx, dval* src, const dval* target, int copy);
// Conversion rules on their own (used by the dispatchers and the text form).
// Float to integer: truncation toward zero; NaN and values outside 32 bits give INT32_MIN.
int32_t dval_float_to_int(float f);
// Text to integer: white space, sign, automatic base (0x hexadecimal, 0 octal) or the base
// given, stops at the first character that does not fit, clamps to the 32-bit limits; no digits
// give 0.
int32_t dval_text_to_int(const char* text, size_t len, int base = 0);
// Text to float: white space, sign, a decimal number ("inf" and "nan" too); no number gives 0.
float dval_text_to_float(const char* text, size_t len);
// 1 for exactly "TRUE", "true", "T", "t", "YES", "yes", "Y", "y", "1"; else 0.
int dval_text_to_bool(const char* text);
// Local time as "Wed Jan 02 02:03:55 1980"; empty when the time cannot be converted.
std::string dval_time_text(int32_t t);
// "%.16g" of the value widened to double.
std::string dval_float_text(float f);

// The cell's full type ("array(string)", "table(integer,generic)" ...); static buffer.
const char* dval_type_text(const dval* cell);

// Text form (the dispatchers; the forms themselves are in dval_text.h). With out == nullptr a new
// string is created in mtx. The result is the string, or none on failure.
dstr* dval_serialize(MTXID mtx, dstr* out, const dval* cell);
dstr* dval_serialize_deep(MTXID mtx, dstr* out, const dval* cell);
// Reads one value; returns the position after it, or none (message stacked). The text is read
// up to its terminating NUL; the (text, len) forms never read beyond text + len.
const char* dval_deserialize(MTXID mtx, const char* text, dval* cell);
const char* dval_deserialize_deep(MTXID mtx, const char* text, dval* cell);
const char* dval_deserialize(MTXID mtx, const char* text, size_t len, dval* cell);
const char* dval_deserialize_deep(MTXID mtx, const char* text, size_t len, dval* cell);

// Base type of a text-form type byte (low five bits).
inline int dutl_lblc2bt(unsigned char c) { return c & 0x1f; }

// Interns an element prototype (and an optional second cell) by its plain text form; returns
// the registry's copy (the second cell follows it), or none.
dval* dutl_intern_proto(const dval* cell, const dval* second);

// Tells the executor that the element storage of an owned array/table/record is going away.
void dval_relocate_hook(const dval* cell);

// ---------------------------------------------------------------------------------------------
// Native arrays
// ---------------------------------------------------------------------------------------------
int dval_make_string_array(MTXID mtx, const char* const* strings, dval* cell);
int dval_make_array(MTXID mtx, const int32_t* words, int bt, dval* cell);
int dval_make_generic_array(MTXID mtx, const char* const* texts, int count, dval* cell);
char** dval_get_string_array(MTXID mtx, const dval* array, int* count);
intptr_t* dval_get_payload_array(MTXID mtx, const dval* array, int* count);
float* dval_get_float_array(MTXID mtx, const dval* array, int* count);
int32_t* dval_get_integral_array(MTXID mtx, const dval* array, int* count);

namespace testhooks {
void dval_reset();
}
