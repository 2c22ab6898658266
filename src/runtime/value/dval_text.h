// The value text form: one self-delimiting printable text per value cell, plain (binary values as
// hexadecimal) or deep (binary values raw). Carries remote-call arguments and results, table key
// indexes, prototype interning and stored attribute data.
//
// Readers take the text as (position, end) and never look at or beyond `end`; counts larger than
// the remaining text can hold are refused with the type's format error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"

struct dstr;

// Deepest nesting of values the reader accepts (arrays in arrays, generics, records ...).
inline constexpr int DVAL_TEXT_MAX_DEPTH = 256;

// Appends the cell's text form to out (created in mtx when none); returns the string or none.
dstr* dval_text_write(MTXID mtx, dstr* out, const dval* cell, int deep);
// Reads one value at p (p < end); returns the position after it, or none (message stacked).
// Depth 0 is a top-level read (its arrays and record bodies together claim at most end - p
// cells); the container readers pass their own depth + 1 for the values inside.
const char* dval_text_read(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth);

// Claims `cells` value cells for an array or a record body being read. Every cell of a value takes
// at least one character of its text, so one top-level read may claim no more cells in all than
// its text has characters; 0 when the claim goes beyond that (the reader then refuses the text).
int dval_text_claim_cells(int64_t cells);

// Reads a decimal count at p (digits only) that may not exceed limit; returns the position after
// the digits, or none. For the container readers.
const char* dval_text_count(const char* p, const char* end, int64_t limit, int64_t* count);

// Per-type forms of the flat types.
dstr* dstr_to_ascii(MTXID mtx, dstr* out, const dval* cell);
const char* dstr_from_ascii(MTXID mtx, const char* p, const char* end, dval* cell);
dstr* bnry_serialize(MTXID mtx, dstr* out, const dval* cell);
dstr* bnry_serialize_deep(MTXID mtx, dstr* out, const dval* cell);
const char* bnry_from_ascii(MTXID mtx, const char* p, const char* end, dval* cell);
const char* bnry_from_ascii_raw(MTXID mtx, const char* p, const char* end, dval* cell);
// The same on a NUL-terminated text (a raw binary holding NUL bytes then reads as too short:
// callers with a length use the forms above).
const char* bnry_from_ascii(MTXID mtx, const char* text, dval* cell);
const char* bnry_from_ascii_raw(MTXID mtx, const char* text, dval* cell);
dstr* gnrc_serialize(MTXID mtx, dstr* out, const dval* cell);
dstr* gnrc_serialize_deep(MTXID mtx, dstr* out, const dval* cell);
const char* gnrc_deserialize(MTXID mtx, const char* p, const char* end, dval* cell, int depth);
const char* gnrc_deserialize_deep(MTXID mtx, const char* p, const char* end, dval* cell, int depth);

// String escaping of the text form, on raw bytes: appends the escaped form of len bytes; decodes
// exactly `count` characters from [p, end) into out (returns the position after them, or none
// when the text ends first).
void dval_text_escape(const char* text, size_t len, std::string* out);
const char* dval_text_unescape(const char* p, const char* end, size_t count, std::string* out);
