// Text utilities: the rule-driven lexer, substring search, the automounter path fix, number
// formatters and the millisecond clock.
//
// Results handed back in module buffers (token texts, shortened paths, formatted numbers) are
// overwritten by the next call of the same operation.
#pragma once

#include <cstddef>
#include <ctime>

#include "runtime/mtx.h"
#include "runtime/regexp.h"

// A lexer: rules of (pattern, token name), compiled in a context of its own.
struct tvlex {
    MTXID mtx;
    int nrules;
    regexp** rules;
    char** names;
};

// A scan of one text by a lexer; lives in the lexer's context.
struct tvlex_scan {
    tvlex* lexer;
    char* text;           // private copy
    const char* strptr;   // current position in it
    size_t toklen;        // length of the last token returned
};

// Lexer from a list of texts: pattern, token name, pattern, token name, ..., ended by a null.
// Each rule matches only at the current position. Token names "ignore" (skip the matched text)
// and "skipto:TEXT" (skip it and everything up to the next TEXT) are actions. Null when the list
// has an odd number of texts, a pattern is 1,022 characters or longer, or a pattern does not
// compile (reported).
tvlex* tvlex_create(const char* const* rule_list);

// Destroys the lexer with all its scans.
void tvlex_destroy(tvlex* lexer);

// New scan at the start of a copy of the text.
tvlex_scan* tvlex_open(tvlex* lexer, const char* text);

// Name of the next token (the longest match; the earliest rule on a tie), or null at the end of
// the text. Characters no rule matches are skipped.
const char* tvlex_next(tvlex_scan* scan);

// Text of the last token returned (module buffer).
const char* tvlex_token_text(tvlex_scan* scan);

// Frees the scan and its copy of the text.
void tvlex_close(tvlex_scan* scan);

// Offset of the leftmost occurrence of pattern in buffer, or -1 (also for an empty pattern or one
// longer than the buffer). Negative lengths stop the program with an assertion.
int srch(const char* buffer, int blen, const char* pattern, int plen);

// The path without the prefix named by AUTOMOUNT_FIX (read on first use): "/tmp_mnt/home/x"
// becomes "/home/x" with the prefix "/tmp_mnt". The result is in a module buffer, or is the path
// itself when nothing is stripped.
const char* automnt_fix_path(const char* path);

// Makes the directory (null: none) the prefix, ending in "/", and returns it (module buffer).
const char* automnt_norm_dir(const char* dir);

// The number as "%ld", "%d" or "%.16g", in one module buffer shared by the three.
const char* sdl_fmt_long(long value);
const char* sdl_fmt_int(int value);
const char* sdl_fmt_double(double value);

// Formats into buffer (size bytes) and returns it; null with errno 34 when the text does not fit
// (the buffer then holds its first size - 1 characters).
char* sdl_sprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Milliseconds since midnight UTC by the system clock.
long sdl_msec_of_day();

namespace testhooks {

// Replaces the clock read by sdl_msec_of_day (null restores the system clock).
void textutil_set_clock(void (*now)(struct timespec* ts));

// Forgets the automounter prefix (read again on next use), the clock and the token buffer.
void textutil_reset();

}  // namespace testhooks
