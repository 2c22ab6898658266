// The value text form: one self-delimiting printable text per value cell, plain (binary values as
// hexadecimal) or deep (binary values raw). Carries remote-call arguments and results, table key
// indexes, prototype interning and stored attribute data.
//
// Readers take the text as (position, end) and never look at or beyond `end`; counts larger than
// the remaining text can hold are refused with the type's format error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"

struct dstr;

// Deepest nesting of values the reader accepts (arrays in arrays, generics, records ...).
inline constexpr int DVAL_TEXT_MAX_DEPTH = 256;

// The growing buffer a text form is written into. A top-level write puts the whole value into one
// such buffer (grown by doubling, kept for the next write) and appends it to the result string in
// one piece: no value of any size costs an allocation of its own. The container writers put their
// parts through it.
class dval_text_out {
public:
    dval_text_out();
    // A buffer whose text becomes a new string in `result` (take()): a large text is written
    // straight into that string, sparing a copy of it.
    explicit dval_text_out(MTXID result);
    ~dval_text_out();
    dval_text_out(const dval_text_out&) = delete;
    dval_text_out& operator=(const dval_text_out&) = delete;

    // The write position with room for n more bytes, or none when memory fails (reported); the
    // writer then hands the end of what it wrote to done().
    char* room(size_t n) { return cap_ - len_ >= n ? data_ + len_ : grow(n); }
    void done(char* end) { len_ = (size_t)(end - data_); }
    // The end of the room the last room() call gave (for writers that keep their position in a
    // local and ask for room only when it runs out).
    char* limit() const { return data_ + cap_; }
    bool put(const char* text, size_t n);
    bool put(char c) {
        char* w = room(1);
        if (!w) return false;
        *w = c;
        done(w + 1);
        return true;
    }
    const char* data() const { return data_; }
    size_t size() const { return len_; }
    void clear() { len_ = 0; }
    // The text as a new string in the context given to the constructor (the buffer is then
    // empty); none when memory fails.
    dstr* take();

private:
    char* grow(size_t n);
    char* data_;
    size_t len_;
    size_t cap_;
    MTXID result_ = MTXID_BAD;  // context of the result string, when the text becomes one
    dstr* direct_ = nullptr;    // that string, once the text is written into it
};

// Appends the cell's text form to the buffer; false after an error (message stacked).
bool dval_text_put(dval_text_out* out, const dval* cell, int deep);
// The text form of a cell of an integral type or void (not generic), as dval_text_put writes it,
// written at w, which has room for DVAL_TEXT_INTEGRAL_ROOM bytes; the end of what was written.
inline constexpr size_t DVAL_TEXT_INTEGRAL_ROOM = 16;
char* dval_text_put_integral(char* w, const dval* cell);

// The same for n consecutive cells that need no deep form (no binary values, none nested): the
// slots of an array of integral or string elements.
bool dval_text_put_flat(dval_text_out* out, const dval* cells, int n);

// Starts fetching one level of the objects a cell's text form is made from into the cache, for a
// writer that works through many values spread over the heap: level 0 is the cell's own object
// (a string's block, a table's or an array's header), each further level what the one before
// holds (an array's cells, the strings they point at, a table's arrays ...). A writer asks for the
// levels of a value one by one, level 0 first, some time apart (each level is read from what the
// call for the level before fetched), and then writes it. Fetching changes nothing.
inline void dval_text_fetch(const dval* cell, int level);
// The part of dval_text_fetch for arrays, tables and records.
void dval_text_fetch_object(const dval* cell, int level);
// The fetches of an array's levels reach its first DVAL_TEXT_FETCH_CELLS cells; the writer of a
// longer array fetches what its later cells point at itself.
inline constexpr int DVAL_TEXT_FETCH_CELLS = 64;

inline void dval_text_fetch(const dval* cell, int level) {
    const uint32_t tag = cell->tag;
    if (!(tag & DVAL_TAG_INIT)) return;  // nothing but the cell (a nil container's payload is its prototype)
    const int bt = (int)(tag >> DVAL_BT_SHIFT);
    if (bt == BT_STRING || bt == BT_BINARY) {
        if (level == 0) __builtin_prefetch(dval_get_ptr(cell));
    } else if (bt == BT_ARRAY || bt == BT_TABLE || bt == BT_COMP) {
        dval_text_fetch_object(cell, level);
    }
}

// Appends the cell's text form to out (created in mtx when none); returns the string or none.
dstr* dval_text_write(MTXID mtx, dstr* out, const dval* cell, int deep);
// The same by a container's own writer, for its serialize functions.
dstr* dval_text_write_with(MTXID mtx, dstr* out, bool (*write)(dval_text_out*, const dval*, int), const dval* cell,
                           int deep);
// Reads one value at p (p < end); returns the position after it, or none (message stacked).
// Depth 0 is a top-level read (its arrays and record bodies together claim at most end - p
// cells); the container readers pass their own depth + 1 for the values inside.
const char* dval_text_read(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth);

// Reads up to n integral (base types 1-10) or string values of base type bt into cells[0..n), as
// long as a type byte of that base type follows; *done: how many were read. The position after the
// last, or none (message stacked) when one is malformed, *done then counting those before it. For
// the array reader's loop over plain elements.
// With marks, each value read marks its key bit (see dval_text_key_marks).
const char* dval_text_read_flat_run(MTXID mtx, const char* p, const char* end, dval* cells, int n, int bt,
                                    int* done, struct dval_text_key_marks* marks = nullptr);
// The bytes a run of n strings asks its context's chunk to hold (mtx_carve_begin's argument): the
// room of a short string (as most are) each, for up to 65,536 at once.
inline size_t dval_text_run_bytes(int64_t n) { return (n < 65536 ? (size_t)n : 65536) * 48; }

// The distinct-key check of a table's keys, made as they are read: each key of the keys array,
// read in its plain runs, marks a slot picked by its hash in a map far larger than the keys need.
// Without a slot marked twice the keys are distinct; with one, the table checks them exactly. The
// table reader hands its marks to the array read next (its keys), which takes them at once (the
// arrays inside it see none) and gives them up, the map cleared, on an element outside a plain
// run or past DVAL_TEXT_MARKED_KEYS keys. dval_text_unmark clears the map after a check.
inline constexpr int DVAL_TEXT_MARKED_KEYS = 64;
struct dval_text_key_marks {
    int count = 0;        // keys marked; -1 when the marks were given up
    uint64_t twice = 0;   // nonzero when a slot was marked twice
};
// The marks handed to the next array read (inline: a step of every array and table read).
inline dval_text_key_marks* dval_text_handed_marks = nullptr;
inline void dval_text_hand_marks(dval_text_key_marks* marks) { dval_text_handed_marks = marks; }
inline dval_text_key_marks* dval_text_take_marks() {
    dval_text_key_marks* m = dval_text_handed_marks;
    dval_text_handed_marks = nullptr;
    return m;
}
void dval_text_unmark(dval_text_key_marks* marks);

// Hash of a key of n bytes from its first and its last word, h being n's share (see below).
inline uint64_t dval_text_key_mix(uint64_t h, uint64_t a, uint64_t b) {
    return (h ^ a * 0xc4ceb9fe1a85ec53ull ^ b) * 0x9E3779B97F4A7C15ull;
}
constexpr uint64_t dval_text_key_seed(size_t n) { return (uint64_t)n * 0x9E3779B97F4A7C15ull; }

// Hash of a key's bytes (its high bits are the ones to use): up to sixteen bytes as two
// overlapping words, longer texts word by word first.
inline uint64_t dval_text_key_hash(const char* p, size_t n) {
    uint64_t h = dval_text_key_seed(n);
    while (n > 16) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        p += 8;
        n -= 8;
    }
    uint64_t a = 0, b = 0;
    if (n >= 8) {
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
    } else if (n >= 4) {
        uint32_t x, y;
        std::memcpy(&x, p, 4);
        std::memcpy(&y, p + n - 4, 4);
        a = x;
        b = y;
    } else if (n > 0) {
        a = (uint64_t)(unsigned char)p[0] << 16 | (uint64_t)(unsigned char)p[n / 2] << 8 | (unsigned char)p[n - 1];
    }
    return dval_text_key_mix(h, a, b);
}
// Hash of an integral key's word, and of a key without value.
inline uint64_t dval_text_word_hash(uint32_t word) { return (uint64_t)word * 0x9E3779B97F4A7C15ull; }
inline constexpr uint64_t DVAL_TEXT_NIL_HASH = 0x51ed2700ull << 32;

// Cells the arrays and record bodies of the current top-level read may still claim (each is
// allocated before its contents are read: without a common bound a short text of nested values
// could ask for gigabytes); -1 outside a top-level read (a type's reader called on its own bounds
// only its own counts). Set by the top-level read only.
inline int64_t dval_text_cells_left = -1;

// Claims `cells` value cells for an array or a record body being read. Every cell of a value takes
// at least one character of its text, so one top-level read may claim no more cells in all than
// its text has characters; 0 when the claim goes beyond that (the reader then refuses the text).
// (Inline: a step of every array read.)
inline int dval_text_claim_cells(int64_t cells) {
    if (dval_text_cells_left < 0) return cells >= 0;
    if (cells < 0 || cells > dval_text_cells_left) return 0;
    dval_text_cells_left -= cells;
    return 1;
}

// Reads a decimal count at p (digits only) that may not exceed limit; returns the position after
// the digits, or none. For the container readers, which read a few of them per container: inline.
inline const char* dval_text_count(const char* p, const char* end, int64_t limit, int64_t* count) {
    if (p >= end || (unsigned)(*p - '0') > 9) return nullptr;
    int64_t v = *p++ - '0';
    if (v > limit) return nullptr;
    // v stays within limit before each step, so it cannot overflow.
    for (; p < end && (unsigned)(*p - '0') <= 9; ++p) {
        v = v * 10 + (*p - '0');
        if (v > limit) return nullptr;
    }
    *count = v;
    return p;
}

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
