// Object segments: growable arrays of fixed-size elements that carry a segment id.
//
// Compiled code is made of eleven kinds of segment; an element is named by a 32-bit reference that
// holds the segment id (bits 16-31) and the element index (bits 0-15). The executor's value stack is a
// segment too. This module also defines how one segment is stored: a 28-byte header of big-endian
// words ("OSEG" last), then the elements with every 32-bit word big-endian (the names segment is
// stored as bytes).
//
// Two kinds are wider in memory than on file: value cells (12 bytes stored, 16 in memory, see
// runtime/value/dval.h) and link records (36 bytes stored, `oseg_link` in memory, whose run-time
// fields hold pointers). `oseg_read` and `oseg_write` convert between the two forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/mfil.h"
#include "runtime/mtx.h"

using oseg_ref = int32_t;

inline constexpr uint32_t OSEG_SIGNATURE = 0x4F534547;  // "OSEG"

inline constexpr int OSID_MIN = 1;
inline constexpr int OSID_MSYM = 1;
inline constexpr int OSID_DSYM = 2;
inline constexpr int OSID_FSYM = 3;
inline constexpr int OSID_TSYM = 4;
inline constexpr int OSID_TSPC = 5;
inline constexpr int OSID_NAMES = 6;
inline constexpr int OSID_ILST = 7;
inline constexpr int OSID_DVAL = 8;
inline constexpr int OSID_INST = 9;
inline constexpr int OSID_LINK = 10;
inline constexpr int OSID_SREF = 11;
inline constexpr int OSID_MAX = 11;

inline constexpr int OSEGINX_MIN = 0;
inline constexpr int OSEGINX_MAX = 65534;
// Largest element count a stored segment may declare (an overfull segment keeps 65,535).
inline constexpr int OSEG_MAX_STORED_COUNT = 65535;
inline constexpr int OSEG_HEADER_SIZE = 28;
inline constexpr int OSEG_INITIAL_CAPACITY = 8;

// In-memory link record (segment 10). On file it is nine 32-bit words; the words that hold a native
// function and the two name texts at run time are pointers here.
struct oseg_link {
    int32_t linktype;
    int32_t msym;
    int32_t lsym;
    int32_t linked;
    intptr_t cfunc;        // resolved native function
    int32_t objid;
    int32_t elem;
    const char* mname;     // library or module name text
    const char* fname;     // function name text
};

struct oseg {
    MTXID mtx;             // owns the record and the data block
    int32_t segid;
    int32_t elmtsize;      // in-memory element size
    int32_t capacity;      // elements the data block can hold
    int32_t numused;
    void* data;            // capacity x elmtsize bytes (null for an empty segment read from a file)
    uint32_t signature;
};

// Element size of a segment kind on file and in memory; 0 for the names segment (any size) and for
// ids outside 1..11.
int oseg_stored_elmtsize(int segid);
int oseg_memory_elmtsize(int segid);

oseg* oseg_create(MTXID mtx, int segid, int elmtsize);
oseg_ref oseg_append(oseg* seg, const void* elems, int count);
oseg_ref oseg_concat(oseg* target, oseg* source);
void* oseg_get_elem(oseg* seg, oseg_ref ref);
void* oseg_elem_at(oseg* seg, void* base, int n);
int oseg_truncate(oseg* seg, int size);
void oseg_destroy(oseg* seg);

oseg_ref oseg_make_ref(int segid, int index);
int oseg_inx2id(oseg_ref ref);
int oseg_inx2index(oseg_ref ref);
oseg_ref oseg_ref_add(oseg_ref ref, int n);
// "%-3d" of the index, or "(bad)" for -1, into buf (at least 12 bytes); returns buf.
char* oseg_fmt_index(oseg_ref ref, char* buf);

// Stores the segment; 1, or 0 after pushing 1201. The segment itself is left unchanged.
int oseg_write(oseg* seg, mfil* stream);
// Reads one stored segment into the context; null after pushing 1202 (short read or data beyond the
// stream), 1203 (no "OSEG" signature) or 1405 (impossible id, element size or count).
oseg* oseg_read(MTXID mtx, mfil* stream);

// Convert every 32-bit field of every element in place between file and host byte order. The swap
// is its own inverse, so both serve both directions.
int oseg_ntoh(oseg* seg);
int oseg_hton(oseg* seg);

inline uint32_t oseg_bswap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}
// Big-endian 32-bit word at p / into p.
inline uint32_t oseg_get_be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void oseg_put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
