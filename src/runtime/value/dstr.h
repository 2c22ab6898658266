// Strings: the growable text object behind Tavrin `string` values and the runtime's scratch text
// buffer, the string slots of the value dispatchers, and the regular-expression operations of the
// string methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"

// One block of the header and `capacity` bytes of NUL-terminated text.
struct dstr {
    uint32_t capacity;  // bytes for characters including the NUL; at least 8
    uint32_t length;    // characters + 1
    // The index hash of the text as a table key (tabl_string_key_hash), kept once computed, 0 when
    // not known. Every change of the text drops it; a table only ever takes it as a guess (a hash
    // that is not the text's finds nothing and is made again), so a change that missed dropping
    // it costs a lookup, never a wrong answer.
    uint32_t hash;
};

inline char* dstr_text(dstr* s) { return reinterpret_cast<char*>(s + 1); }
inline const char* dstr_text(const dstr* s) { return reinterpret_cast<const char*>(s + 1); }
inline int dstr_length(const dstr* s) { return (int)(s->length - 1); }
// Copies 4 <= n <= 16 bytes with two overlapping moves each way, without a call (the usual
// length of a key or an attribute's value).
[[gnu::always_inline]] inline void dstr_copy_short(char* to, const char* from, size_t n) {
    if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, from, 8);
        std::memcpy(&b, from + n - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
    } else {
        uint32_t a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    }
}
// Drops the kept hash: the text is about to change (or has changed) in place.
inline void dstr_touch(dstr* s) { s->hash = 0; }

// Lengths: 0 means "up to the NUL". Every operation that can grow returns the (possibly moved)
// string, which the caller stores back; none when memory fails (the string is left as it was).
// Sources may lie inside the destination string.
dstr* dstr_create(MTXID mtx, const char* text, size_t len);
// dstr_create for a string made to be dropped soon (a builtin's result, which an assignment
// replaces at the next call): a short one is cut from a chunk of the context's (mtx_carve), which
// costs less to make and to free than a block of its own.
dstr* dstr_create_carved(MTXID mtx, const char* text, size_t len);
dstr* dstr_reserve(MTXID mtx, dstr* s, size_t need);
int dstr_free(MTXID mtx, dstr* s);
int dstr_clear(dstr* s);
dstr* dstr_append(MTXID mtx, dstr* s, const char* text, size_t len);
dstr* dstr_append_char(MTXID mtx, dstr* s, char c);
dstr* dstr_set(MTXID mtx, dstr* s, const char* text, size_t len);
dstr* dstr_append_dstr(MTXID mtx, dstr* s, const dstr* other);
dstr* dstr_dup(MTXID mtx, const dstr* s);
dstr* dstr_substr(MTXID mtx, const dstr* s, int start, int length);
int dstr_chop_suffix(dstr* s, const char* suffix, size_t len);
int dstr_search(const dstr* s, const char* text, size_t len);

// The text of a string cell (the cell must hold a string with ABSP).
const char* dval_get_str(const dval* cell);

// Dispatcher slots.
int dstr_assign_dval(dval* dst, dval* src, int copy);
int dstr_dump(const dval* cell, int indent, FILE* stream);
int dstr_size(const dval* cell);

// Regular-expression operations. A pattern that does not compile gives 0 (reported by the
// regular-expression module).
int dstr_match(const char* pattern, const char* string);
int dstr_regex_extract(MTXID mtx, dstr* s, const char* pattern, int remove, dval* out);
int dstr_regsub(MTXID mtx, const dstr* s, const char* pattern, const char* replacement, int global, dval* out);
int dstr_regsplit(MTXID mtx, const dstr* s, const char* pattern, int global, dval* out);
int dstr_regsplit_simple(MTXID mtx, const dstr* s, const char* pattern, dval* out);
char* dstr_reverse(MTXID mtx, const char* text, int length);
int dstr_index(MTXID mtx, const dstr* s, const char* text, dval* out, int last);
int dstr_regindex(MTXID mtx, const dstr* s, const char* pattern, dval* out, int last);

// The element lists of the two splits, before they become an array value; 0 when the pattern
// does not compile.
int dstr_regsplit_list(const char* text, const char* pattern, int global, std::vector<std::string>* pieces);
int dstr_regsplit_simple_list(const char* text, const char* pattern, std::vector<std::string>* pieces);
