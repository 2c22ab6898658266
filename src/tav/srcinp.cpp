// Source input stack (see srcinp.h).

#include "tav/srcinp.h"

#include <cstring>

#include "platform/filesys.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

const char kSrc[] = "src/tav/srcinp";

constexpr int kMsgTooDeep = 400;
constexpr int kMsgCannotOpen = 401;

// Entry guard of the public calls: a null record or one whose signature does not match is stopped
// here, before any level is touched.
void check(const src* s) {
    VRK_NONNIL_AT(kSrc, s);
    VRK_ASSERT_TEXT_AT(kSrc, s->signature == SRC_SIGNATURE, "src->signature == SRC_SIGNATURE");
}

// Once the last level has been popped, level 0 still answers. Popping leaves its name, line,
// column and text in place, so position queries after the end of input report where the bottom
// source stopped.
src_level& current(src* s) { return s->levels[s->stp >= 0 ? s->stp : 0]; }

// Both line texts of the level grow to at least `size` bytes; false when out of memory.
bool grow_lines(src* s, src_level& l, int size) {
    if (size <= l.linecap) return true;
    // The capacity is raised only after both reallocations succeed. If the second fails, the first
    // buffer is merely larger than recorded and the next attempt starts again from the old
    // capacity.
    auto* prev = static_cast<char*>(mtx_realloc(s->mtx, l.prevline, static_cast<size_t>(size)));
    if (prev == nullptr) return false;
    l.prevline = prev;
    auto* cur = static_cast<char*>(mtx_realloc(s->mtx, l.curline, static_cast<size_t>(size)));
    if (cur == nullptr) return false;
    l.curline = cur;
    std::memset(l.prevline + l.linecap, 0, static_cast<size_t>(size - l.linecap));
    std::memset(l.curline + l.linecap, 0, static_cast<size_t>(size - l.linecap));
    l.linecap = size;
    return true;
}

// Room for a tab's blanks after the column and the terminator; false when out of memory.
bool room_after_column(src* s, src_level& l) {
    // A tab at a column divisible by 8 writes 8 blanks and then a terminator at column + 8, so
    // that index must lie inside the buffer. With capacity 100, column 91 fits, while column 92
    // gives 100 >= 100 and grows the buffer to 150.
    int cap = l.linecap;
    while (l.column + 8 >= cap) cap += cap / 2;
    return grow_lines(s, l, cap);
}

void close_all(src* s) {
    while (s->stp >= 0) srcinp_pop(s);
}

void destroy_record(src* s) {
    // The levels go first, while the signature is still valid, because each pop checks it and
    // closes the level's file. The record itself lives in the context destroyed last, so the
    // pointer is dead for the caller afterwards.
    close_all(s);
    s->signature = 0;
    mtx_destroy(s->mtx);
}

// Advances the position over one delivered character; untrack is its inverse. When memory for the
// line text runs out, the position stays as it was, but the caller still gets the character.
void track(src* s, src_level& l, int c) {
    if (!room_after_column(s, l)) return;
    if (c == '\t') {
        l.tabcol = l.column;
        // Moves to the next multiple of 8: column 10 gives 10 - 2 + 8 = 16 and stores six blanks,
        // and column 16 gives 24. The starting column is kept because the width alone cannot be
        // recovered on pushback.
        const int next = l.column - l.column % 8 + 8;
        std::memset(l.curline + l.column, ' ', static_cast<size_t>(next - l.column));
        l.column = next;
    } else if (c == '\n') {
        ++l.line;
        // The finished line is saved with its length so that pushing the newline back can restore
        // both column and text.
        l.prevlen = l.column;
        std::memcpy(l.prevline, l.curline, static_cast<size_t>(l.column));
        l.prevline[l.column] = '\0';
        l.column = 0;
    } else {
        l.curline[l.column++] = static_cast<char>(c);
    }
    l.curline[l.column] = '\0';
}

void untrack(src_level& l, int c) {
    if (c == '\t') {
        l.column = l.tabcol;
    } else if (c == '\n') {
        --l.line;
        l.column = l.prevlen;
        std::memcpy(l.curline, l.prevline, static_cast<size_t>(l.column));
    } else if (l.column > 0) {
        // A character that was never read from this line cannot take the column below 0.
        --l.column;
    }
    l.curline[l.column] = '\0';
}

}  // namespace

// Everything the record owns is allocated from its own context, so each early failure needs only
// to destroy that context.
src* srcinp_create(int stype, const char* source, const char* name, int line, int column, MTXID parent) {
    const MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) return nullptr;
    if (parent != MTXID_BAD) mtx_attach(parent, m);
    auto* s = static_cast<src*>(mtx_alloc(m, sizeof(src)));
    if (s == nullptr) {
        mtx_destroy(m);
        return nullptr;
    }
    std::memset(s, 0, sizeof *s);
    s->mtx = m;
    s->stp = -1;
    s->names = ntbl_create(m);
    if (s->names == nullptr) {
        mtx_destroy(m);
        return nullptr;
    }
    // All levels get their line buffers up front. They outlive a pop, so a later push at the same
    // depth reuses them at whatever size they had reached.
    for (src_level& l : s->levels) {
        l.prevline = static_cast<char*>(mtx_alloc(m, SRC_LINE_SIZE));
        l.curline = static_cast<char*>(mtx_alloc(m, SRC_LINE_SIZE));
        if (l.prevline == nullptr || l.curline == nullptr) {
            mtx_destroy(m);
            return nullptr;
        }
        std::memset(l.prevline, 0, SRC_LINE_SIZE);
        std::memset(l.curline, 0, SRC_LINE_SIZE);
        l.linecap = SRC_LINE_SIZE;
    }
    s->signature = SRC_SIGNATURE;
    if (!srcinp_push(s, stype, source, name, line, column)) {
        // A failed name leaves the record destroyed already; an unopenable file leaves it empty.
        if (s->signature == SRC_SIGNATURE) destroy_record(s);
        return nullptr;
    }
    // Set only after the first push, so an unnamed first level carries id 0. Later levels pushed
    // without a name take the bottom level's id.
    s->basename = s->levels[0].name;
    return s;
}

// A zero result does not always leave the record usable: excessive depth or a failed name destroys
// it, while failed line growth or an unopenable file leaves the earlier levels as they were.
int srcinp_push(src* s, int stype, const char* source, const char* name, int line, int column) {
    check(s);
    if (s->stp + 1 >= SRC_MAXLEVELS) {
        destroy_record(s);
        estack_push(2, kSrc, __LINE__, 0, kMsgTooDeep, nullptr);
        return 0;
    }
    int id = s->basename;
    if (name != nullptr && *name != '\0') {
        id = ntbl_add(s->names, name, 0);
        if (id == 0) {
            // The name table is gone with its memory: so is the record.
            s->names = nullptr;
            destroy_record(s);
            return 0;
        }
    }
    const int level = s->stp + 1;
    src_level& l = s->levels[level];
    l.name = id;
    l.stype = stype;
    l.file = nullptr;
    l.buf = nullptr;
    l.nextc = 0;
    // All levels share one pushback buffer, each owning the entries above its base up to its top.
    // If level 0 holds two characters its top is 1, so level 1 starts with base and top 1 and
    // stores its first character at index 2.
    l.ubase = level == 0 ? -1 : s->levels[level - 1].utop;
    l.utop = l.ubase;
    l.line = line;
    l.column = column < 0 ? 0 : column;
    l.prevlen = 0;
    l.tabcol = 0;
    if (!grow_lines(s, l, l.column > SRC_LINE_SIZE ? l.column : SRC_LINE_SIZE)) return 0;
    l.prevline[0] = '\0';
    l.curline[0] = '\0';
    // The level becomes current before the file is opened, so that a failed open can be undone
    // with an ordinary pop.
    s->stp = level;
    if (stype == SRC_FILE) {
        l.file = source != nullptr ? FileSys_fopen(source, "r") : nullptr;
        if (l.file == nullptr) {
            estack_push(2, kSrc, __LINE__, 0, kMsgCannotOpen, source != nullptr ? source : "", nullptr);
            srcinp_pop(s);
            return 0;
        }
    } else {
        // The text is not copied; the caller must keep it alive until this level is popped.
        l.buf = source != nullptr ? source : "";
    }
    return 1;
}

int srcinp_pop(src* s) {
    check(s);
    VRK_ASSERT_TEXT_AT(kSrc, s->stp >= 0, "src->stp >= 0");
    src_level& l = s->levels[s->stp];
    if (l.file != nullptr) {
        std::fclose(l.file);
        l.file = nullptr;
    }
    // Its pushed-back characters go with it: the level below keeps its own top.
    l.utop = l.ubase;
    --s->stp;
    return 1;
}

int srcinp_destroy(src* s) {
    check(s);
    destroy_record(s);
    return 1;
}

// Pushed-back characters come before the level's own source. A level that runs out is popped and
// reading resumes in the one below, so the caller sees one continuous stream; 0 means every level
// is exhausted.
int srcinp_getc(src* s) {
    check(s);
    for (;;) {
        if (s->stp < 0) return 0;
        src_level& l = s->levels[s->stp];
        int c = 0;
        if (l.utop > l.ubase) {
            VRK_ASSERT_TEXT_AT(kSrc, s->ubuf != nullptr, "src->ubuf != NIL(char)");
            c = static_cast<unsigned char>(s->ubuf[l.utop--]);
        } else if (l.stype != SRC_FILE) {
            VRK_ASSERT_TEXT_AT(kSrc, l.stype == SRC_BUF || l.stype == SRC_NCBUF,
                               "CSRC.stype == SRC_BUF || CSRC.stype == SRC_NCBUF");
            VRK_ASSERT_TEXT_AT(kSrc, l.buf != nullptr && l.nextc >= 0, "CSRC.buf != NIL(char) &&CSRC.nextc >= 0");
            c = static_cast<unsigned char>(l.buf[l.nextc]);
            if (c == 0) {
                srcinp_pop(s);
                continue;
            }
            ++l.nextc;
        } else {
            VRK_ASSERT_TEXT_AT(kSrc, l.file != nullptr, "CSRC.file != NIL(FILE)");
            c = std::fgetc(l.file);
            if (c == EOF) {
                srcinp_pop(s);
                continue;
            }
            // Zero bytes in a file are skipped, since a returned 0 would be taken for the end of
            // all input.
            if (c == 0) continue;
        }
        track(s, l, c);
        return c;
    }
}

// A level is popped only by the read that finds its end, so its last character can still be pushed
// back onto it. With no level left the call returns 0 and accepts even the 0 that marked the end.
int srcinp_ungetc(src* s, int chr) {
    check(s);
    VRK_ASSERT_TEXT_AT(kSrc, s->stp < 0 || chr != '\0', "src->stp < 0 || chr != '\\0'");
    if (s->stp < 0) return 0;
    if (s->ubuf == nullptr) {
        s->ubuf = static_cast<char*>(mtx_alloc(s->mtx, SRC_UNGET_SIZE));
        if (s->ubuf == nullptr) return 0;
        s->usize = SRC_UNGET_SIZE;
    }
    src_level& l = s->levels[s->stp];
    if (l.utop + 1 >= s->usize) {
        const int size = s->usize + s->usize / 2;
        auto* grown = static_cast<char*>(mtx_realloc(s->mtx, s->ubuf, static_cast<size_t>(size)));
        if (grown == nullptr) return 0;
        s->ubuf = grown;
        s->usize = size;
    }
    s->ubuf[++l.utop] = static_cast<char>(chr);
    // The position steps back only once the character is stored; the next read returns it through
    // track, which moves forward again.
    untrack(l, chr & 0xff);
    return 1;
}

// Renames the current level only, and an empty name restores the base name. On a zero result the
// record has been destroyed and must not be used again.
int srcinp_set_name(src* s, const char* name) {
    check(s);
    src_level& l = current(s);
    if (name == nullptr || *name == '\0') {
        l.name = s->basename;
        return 1;
    }
    const int id = ntbl_add(s->names, name, 0);
    if (id == 0) {
        // The name table is gone with its memory: so is the record, as when a push fails to intern.
        s->names = nullptr;
        destroy_record(s);
        return 0;
    }
    l.name = id;
    return 1;
}

int srcinp_get_line(src* s) {
    check(s);
    return current(s).line;
}

int srcinp_get_column(src* s) {
    check(s);
    return current(s).column;
}

int srcinp_get_name_id(src* s) {
    check(s);
    return current(s).name;
}

// This is the live buffer, holding the line as read so far with tabs expanded to blanks. Later
// reads change it and may move it when it grows, so copy the text to keep it.
const char* srcinp_get_line_text(src* s) {
    check(s);
    return current(s).curline;
}

const char* srcinp_get_name(src* s) {
    check(s);
    const char* name = srcinp_name_of(s, current(s).name);
    return name != nullptr ? name : "";
}

const char* srcinp_name_of(src* s, int id) {
    check(s);
    const char* name = nullptr;
    if (s->names == nullptr || !ntbl_entry(s->names, id, &name, nullptr)) return nullptr;
    return name;
}

int srcinp_set_line(src* s, int line) {
    check(s);
    VRK_ASSERT_TEXT_AT(kSrc, s->stp >= 0, "src->stp >= 0");
    s->levels[s->stp].line = line;
    return 1;
}

int srcinp_set_column(src* s, int column) {
    check(s);
    VRK_ASSERT_TEXT_AT(kSrc, s->stp >= 0, "src->stp >= 0");
    src_level& l = s->levels[s->stp];
    l.column = column < 0 ? 0 : column;
    // The line texts must reach the new column before anything is stored there.
    room_after_column(s, l);
    return 1;
}
