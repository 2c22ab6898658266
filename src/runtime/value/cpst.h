// Records: runs of value cells (the body). Cell 0 of a body is the count cell (an integer with
// INIT holding the body size n, count cell included); cells 1 .. n - 1 are the members. A member
// that is itself a record is a header cell (record, INIT, RELP, payload 1) followed at once by its
// own body. A record value cell carries either ABSP (payload = body in the owner context) or RELP
// (the body follows the cell).
#pragma once

#include <cstdio>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"

struct dstr;

// Bodies that copying and freeing accept: below CPST_MAX_BODY cells. The bound is the text
// form's (bodies up to 9,998 cells arrive from peers), so that any record read can be copied.
inline constexpr int CPST_MAX_TEXT_BODY = 9998;
inline constexpr int CPST_MAX_BODY = CPST_MAX_TEXT_BODY + 1;

// The body's first cell (the count cell).
dval* cpst_body(const dval* cell);
// Body size in cells, count cell included.
int cpst_size(const dval* cell);
// The member after `member`: the next cell, or after a nested record header the cell after its body.
dval* cpst_next(dval* member);
const dval* cpst_next(const dval* member);
// Copies src's body into `body` (or a new body in mtx when none) and makes dst a record cell
// (INIT, ABSP, owner mtx) pointing at it. 1 or 0.
int cpst_copy(MTXID mtx, const dval* src, dval* dst, dval* body);
// Frees the members' payloads and, when free_body is set and the cell has ABSP, the body. 1.
int cpst_free(dval* cell, int free_body);
// Records are always copied; an existing body of dst is reused. 1 or 0.
int cpst_assign_dval(dval* dst, dval* src, int copy);
// Record-to-record cast: src, a temporary copy (copy set), or none (4900, 4901).
dval* cpst_cast_check(MTXID mtx, dval* src, const dval* target, int copy);
int cpst_compare(const dval* a, const dval* b);
int cpst_same_shape(const dval* a, const dval* b);
// Tells the executor that the body's cells go away, and each member's payload storage.
void cpst_invalidate(const dval* cell);
int cpst_dump(const dval* cell, int indent, FILE* stream);
int cpst_data_size(const dval* cell);

// Text form.
dstr* cpst_serialize(MTXID mtx, dstr* out, const dval* cell);
dstr* cpst_serialize_deep(MTXID mtx, dstr* out, const dval* cell);
// Reads a record at p (type byte included) into cell: body allocated in mtx, cell INIT ABSP.
const char* cpst_from_ascii(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth);
// Reads a record inline: the header goes to `cell`, the body to the `room` cells after it; the
// body may not need more. Used by the array and record readers.
const char* cpst_from_ascii_inline(MTXID mtx, const char* p, const char* end, dval* cell, int room, int deep,
                                   int depth);

// 1 when the text of `before` ends with a float number without exponent and `after` is written
// "e" and digits (a collector): run together they would read as one float, so writers of such
// sequences put "e0" between them (the float keeps its value).
int dval_text_float_joint(const dval* before, const dval* after);

// Fills the record slots of the value dispatchers (see dval_containers_register).
void cpst_register_slots();
