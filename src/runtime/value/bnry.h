// Byte strings: the length-counted byte buffer behind Tavrin `binary` values, the binary slots of
// the value dispatchers and the hexadecimal helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"

struct dstr;

// One block of capacity + 8 bytes: the header, then `capacity` bytes; bytes past the length are
// zero after creation or clearing.
struct bnry {
    uint32_t capacity;  // at least 8
    uint32_t length;
};

inline unsigned char* bnry_data(bnry* b) { return reinterpret_cast<unsigned char*>(b + 1); }
inline const unsigned char* bnry_data(const bnry* b) { return reinterpret_cast<const unsigned char*>(b + 1); }
inline int bnry_length(const bnry* b) { return (int)b->length; }

// Operations that can grow return the (possibly moved) object; none when memory fails. Sources may
// lie inside the destination.
bnry* bnry_create(MTXID mtx, const void* bytes, int len);
bnry* bnry_reserve(MTXID mtx, bnry* b, size_t need);
int bnry_free_dval(MTXID mtx, bnry* b);
int bnry_clear(bnry* b);
bnry* bnry_append(MTXID mtx, bnry* b, const void* bytes, int len);
bnry* bnry_set(MTXID mtx, bnry* b, const void* bytes, int len);
bnry* bnry_append_bnry(MTXID mtx, bnry* b, const bnry* other);
bnry* bnry_set_bnry(MTXID mtx, bnry* b, const bnry* other);
int bnry_init_dval(dval* dst, const dval* src);
bnry* bnry_copy_dval(MTXID mtx, const bnry* b);
// A negative start counts as 0.
bnry* bnry_substr(MTXID mtx, const bnry* b, int start, int length);
int bnry_truncate(bnry* b, int n);
int bnry_set_length(bnry* b, int n);

// The bytes of a binary cell (the cell must hold a binary with ABSP).
const unsigned char* dval_get_bnry(const dval* cell);

// Dispatcher slots.
int bnry_assign_dval(dval* dst, dval* src, int copy);
int bnry_dump(const dval* cell, int indent, FILE* stream);
int bnry_data_size(const dval* cell);

// Hexadecimal helpers. With out == nullptr a string with room for 100 characters is created.
dstr* bnry_to_hex(MTXID mtx, dstr* out, const dval* cell);
dstr* bnry_append_raw(MTXID mtx, dstr* out, const dval* cell);
void bnry_hex_decode(const char* hex, unsigned char* out, int count);
bnry* bnry_from_hex_dstr(MTXID mtx, const dstr* s);
