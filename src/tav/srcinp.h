// Source input stack: characters for a scanner from up to 20 nested sources (files, or texts in
// memory read in place), with any number of characters pushed back, and the line number, column and
// the text of the current and the previous line kept for error reports. An exhausted source is
// popped and reading goes on in the source below, where it stopped.
//
// Too deep a nesting (400) and a failure to intern a source name (in a push or in
// srcinp_set_name) destroy the record: the caller must not use it afterwards.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/mtx.h"
#include "runtime/ntbl.h"

inline constexpr int SRC_FILE = 0;
inline constexpr int SRC_BUF = 1;
inline constexpr int SRC_NCBUF = 2;
inline constexpr int SRC_MAXLEVELS = 20;
inline constexpr int SRC_LINE_SIZE = 256;    // initial size of each line text
inline constexpr int SRC_UNGET_SIZE = 16;    // initial size of the push-back store
inline constexpr uint32_t SRC_SIGNATURE = 0x53524320;  // "SRC "

struct src_level {
    int name;          // name id
    int stype;         // SRC_FILE, SRC_BUF or SRC_NCBUF
    FILE* file;        // SRC_FILE
    const char* buf;   // buffer kinds: the caller's text
    int nextc;         // index in buf of the next character
    int utop;          // index in the push-back store of this level's latest pushed character
    int ubase;         // the level below's utop when this level was pushed (-1 for the first)
    int line;
    int column;        // 0-based; also the length of the current line text
    int prevlen;       // column at the last newline
    int tabcol;        // column before the last tab
    char* prevline;    // text of the previous line
    char* curline;     // text of the current line up to the column
    int linecap;       // size of each line text
};

struct src {
    MTXID mtx;
    ntbl* names;
    char* ubuf;        // push-back store; null until the first push-back
    int usize;
    int stp;           // current level, -1 when none is open
    int basename;      // name id of the first source
    src_level levels[SRC_MAXLEVELS];
    uint32_t signature;
};

// The record with its first source open, or null (its message on the error stack).
src* srcinp_create(int stype, const char* source, const char* name, int line, int column, MTXID parent);
// Opens a nested source on top: 1, or 0 (400: a 21st level, the record destroyed; 401: the file
// cannot be opened, the level dropped).
int srcinp_push(src* s, int stype, const char* source, const char* name, int line, int column);
int srcinp_pop(src* s);      // 1
int srcinp_destroy(src* s);  // 1
// The next character (1-255), or 0 when every source is exhausted.
int srcinp_getc(src* s);
// Pushes a character back on the current level: 1, or 0 with no open level (or no memory).
int srcinp_ungetc(src* s, int chr);
// The current level's name (an empty name: the first source's); 1, or 0 when it cannot be interned
// (the record is then destroyed).
int srcinp_set_name(src* s, const char* name);
// Of the current level, or of level 0 when none is open.
int srcinp_get_line(src* s);
int srcinp_get_column(src* s);
int srcinp_get_name_id(src* s);
const char* srcinp_get_line_text(src* s);
const char* srcinp_get_name(src* s);
const char* srcinp_name_of(src* s, int id);  // null for an unknown id
int srcinp_set_line(src* s, int line);        // 1
int srcinp_set_column(src* s, int column);    // 1
