/*
 * Implements a growable, NUL-terminated text block and the searching, splitting and substitution
 * built on it. Header and characters share one block, so growing may move the string and the
 * caller has to store the returned pointer back. The stored length counts the NUL, and edits of
 * the text in place drop the cached hash. The pattern functions compile into a private context,
 * walk the text by moving a start pointer, gather pieces in standard strings and then write a
 * finished value into the caller's cell.
 */
#include "runtime/value/dstr.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/vrk_assert.h"
#include "runtime/regexp.h"
#include "runtime/textutil.h"
#include "runtime/value/value_slots.h"

namespace {

const char kSrc[] = "src/tav/dstr";

// Lengths are 32-bit on the block; refuse anything that would not fit.
constexpr size_t kMaxNeed = 0x7fffff00u;

// Offset of p inside s's character storage, or -1 when p lies elsewhere.
ptrdiff_t inside(const dstr* s, const char* p) {
    const char* b = dstr_text(s);
    if (p >= b && p < b + s->capacity) return p - b;
    return -1;
}

// Gives back a valid empty string: length 1 is the NUL alone and hash 0 means not computed.
// Callers fill in the text afterwards and must then set the length themselves. The capacity passed
// in includes the NUL.
dstr* alloc_dstr(MTXID mtx, size_t capacity) {
    // A short string is carved: the strings a function makes and drops are then made and freed
    // as from a free list (see MTX_SPARE_LARGEST).
    const size_t bytes = capacity + sizeof(dstr);
    void* blk = bytes <= MTX_SPARE_LARGEST ? mtx_carve(mtx, bytes) : mtx_alloc(mtx, bytes);
    if (!blk) return nullptr;
    dstr* s = static_cast<dstr*>(blk);
    s->capacity = (uint32_t)capacity;
    s->length = 1;
    s->hash = 0;
    dstr_text(s)[0] = '\0';
    return s;
}

}  // namespace

// With null text, len is only a request for room: the result is an empty string that can take len
// characters without growing. Eleven characters get capacity 12, three get the minimum of 8.
dstr* dstr_create(MTXID mtx, const char* text, size_t len) {
    if (text && len == 0) len = std::strlen(text);
    if (len >= kMaxNeed) return nullptr;
    dstr* s = alloc_dstr(mtx, std::max<size_t>(len + 1, 8));
    if (!s) return nullptr;
    if (text) {
        std::memcpy(dstr_text(s), text, len);
        dstr_text(s)[len] = '\0';
        s->length = (uint32_t)(len + 1);
    }
    return s;
}

// The carved path bypasses alloc_dstr, so it has to set each header field itself. A string too
// large to carve goes to dstr_create, which also applies the size limit.
dstr* dstr_create_carved(MTXID mtx, const char* text, size_t len) {
    if (text && len == 0) {
        // Most such texts are short: measured here, they cost less than a call of strlen.
        while (len < 16 && text[len] != '\0') ++len;
        // Reaching 16 means no NUL was seen in the first 16 bytes, so the rest is measured from
        // there; a NUL found at index 5 leaves len at 5.
        if (len == 16) len += std::strlen(text + 16);
    }
    const size_t capacity = std::max<size_t>(len + 1, 8);
    if (capacity + sizeof(dstr) > MTX_CARVE_LARGEST) return dstr_create(mtx, text, len);
    auto* s = static_cast<dstr*>(mtx_carve(mtx, capacity + sizeof(dstr)));
    if (!s) return nullptr;
    s->capacity = (uint32_t)capacity;
    s->hash = 0;
    if (text) std::memcpy(dstr_text(s), text, len);
    // Null text leaves an empty string with the requested capacity, as dstr_create does.
    dstr_text(s)[text ? len : 0] = '\0';
    s->length = (uint32_t)((text ? len : 0) + 1);
    return s;
}

// The need counts the NUL. Growth is to exactly that size, with no slack for later appends. After
// success the old pointer must not be used; the hash stays because the text is unchanged.
dstr* dstr_reserve(MTXID mtx, dstr* s, size_t need) {
    VRK_NONNIL_AT(kSrc, s);
    if (need <= s->capacity) return s;
    if (need > kMaxNeed) return nullptr;
    void* blk = mtx_realloc(mtx, s, need + sizeof(dstr));
    if (!blk) return nullptr;
    s = static_cast<dstr*>(blk);
    s->capacity = (uint32_t)need;
    return s;
}

int dstr_free(MTXID mtx, dstr* s) {
    if (s) mtx_free(mtx, s);
    return 1;
}

// Keeps the capacity, so refilling the string up to its old size needs no allocation.
int dstr_clear(dstr* s) {
    VRK_NONNIL_AT(kSrc, s);
    dstr_touch(s);
    s->length = 1;
    dstr_text(s)[0] = '\0';
    return 1;
}

// Appending "de" to "abc" has cur 3 and asks for 6 bytes: five characters and the NUL. Null or
// empty text changes nothing and keeps the hash.
dstr* dstr_append(MTXID mtx, dstr* s, const char* text, size_t len) {
    VRK_NONNIL_AT(kSrc, s);
    if (!text) return s;
    if (len == 0) len = std::strlen(text);
    if (len == 0) return s;
    // The text may lie inside this string: keep its offset across a reallocation.
    ptrdiff_t off = inside(s, text);
    size_t cur = s->length - 1;
    // Testing len by itself first keeps the sum in the second test from wrapping around.
    if (len > kMaxNeed || cur + len + 1 > kMaxNeed) return nullptr;
    dstr* g = dstr_reserve(mtx, s, cur + len + 1);
    if (!g) return nullptr;
    const char* src = off >= 0 ? dstr_text(g) + off : text;
    // Source and destination can lie in the same block here, hence memmove rather than memcpy.
    std::memmove(dstr_text(g) + cur, src, len);
    dstr_text(g)[cur + len] = '\0';
    g->length = (uint32_t)(cur + len + 1);
    dstr_touch(g);
    return g;
}

// The character is counted whatever its value, so a NUL byte becomes part of the length.
dstr* dstr_append_char(MTXID mtx, dstr* s, char c) {
    VRK_NONNIL_AT(kSrc, s);
    size_t cur = s->length - 1;
    dstr* g = dstr_reserve(mtx, s, cur + 2);
    if (!g) return nullptr;
    dstr_text(g)[cur] = c;
    dstr_text(g)[cur + 1] = '\0';
    g->length = (uint32_t)(cur + 2);
    dstr_touch(g);
    return g;
}

// Null text empties the string. Otherwise the old text is replaced in the same block when it has
// room, and the block grows when it does not.
dstr* dstr_set(MTXID mtx, dstr* s, const char* text, size_t len) {
    VRK_NONNIL_AT(kSrc, s);
    if (!text) {
        dstr_clear(s);
        return s;
    }
    if (len == 0) len = std::strlen(text);
    if (inside(s, text) >= 0) {
        // Setting a string to a part of itself: the part already fits, move it to the front.
        std::memmove(dstr_text(s), text, len);
        dstr_text(s)[len] = '\0';
        s->length = (uint32_t)(len + 1);
        dstr_touch(s);
        return s;
    }
    if (len >= kMaxNeed) return nullptr;
    dstr* g = dstr_reserve(mtx, s, len + 1);
    if (!g) return nullptr;
    // Text inside the string was handled above, so this source cannot overlap the destination and
    // survives the reallocation.
    std::memcpy(dstr_text(g), text, len);
    dstr_text(g)[len] = '\0';
    g->length = (uint32_t)(len + 1);
    dstr_touch(g);
    return g;
}

dstr* dstr_append_dstr(MTXID mtx, dstr* s, const dstr* other) {
    VRK_NONNIL_AT(kSrc, other);
    size_t n = other->length - 1;
    // An empty string has to stop here, because a length of 0 tells dstr_append to measure the
    // text. Passing the same string twice works: dstr_append recognises text inside its
    // destination.
    if (n == 0) return s;
    return dstr_append(mtx, s, dstr_text(other), n);
}

// Sized from the length, so spare capacity of the original is not carried over. The stored length
// includes the NUL, and one copy therefore moves text and terminator together.
dstr* dstr_dup(MTXID mtx, const dstr* s) {
    VRK_NONNIL_AT(kSrc, s);
    dstr* d = alloc_dstr(mtx, std::max<size_t>(s->length, 8));
    if (!d) return nullptr;
    std::memcpy(dstr_text(d), dstr_text(s), s->length);
    d->length = s->length;
    d->hash = s->hash;  // the same text
    return d;
}

dstr* dstr_substr(MTXID mtx, const dstr* s, int start, int length) {
    VRK_NONNIL_AT(kSrc, s);
    int64_t st;
    // The start and the count actually available are worked out by dval_substr_size, and the copy
    // below relies on st + n staying within the text.
    int64_t n = dval_substr_size(dstr_length(s), start, length, &st);
    if (n == 0) return dstr_create(mtx, nullptr, 0);
    dstr* d = alloc_dstr(mtx, std::max<size_t>((size_t)n + 1, 8));
    if (!d) return nullptr;
    std::memcpy(dstr_text(d), dstr_text(s) + st, (size_t)n);
    dstr_text(d)[n] = '\0';
    d->length = (uint32_t)(n + 1);
    return d;
}

// For "report.txt" and ".txt", cur is 10 and the comparison starts at 6; on a match the NUL goes
// there and the length becomes 7. An empty suffix matches and leaves the text as it was.
int dstr_chop_suffix(dstr* s, const char* suffix, size_t len) {
    VRK_NONNIL_AT(kSrc, s);
    VRK_NONNIL_AT(kSrc, suffix);
    if (len == 0) len = std::strlen(suffix);
    size_t cur = s->length - 1;
    // Must precede the comparison: cur - len is unsigned and would wrap for a suffix longer than
    // the text.
    if (cur < len) return 0;
    if (std::memcmp(dstr_text(s) + cur - len, suffix, len) != 0) return 0;
    dstr_text(s)[cur - len] = '\0';
    s->length = (uint32_t)(cur - len + 1);
    dstr_touch(s);
    return 1;
}

// Gives the offset from srch, or -1 for text that is null, empty or longer than the string.
int dstr_search(const dstr* s, const char* text, size_t len) {
    VRK_NONNIL_AT(kSrc, s);
    if (!text) return -1;
    if (len == 0) len = std::strlen(text);
    if (len == 0 || len > (size_t)dstr_length(s)) return -1;
    return srch(dstr_text(s), (int)(s->length - 1), text, (int)len);
}

// The pointer leads into the string's own block: growing or freeing the string makes it stale.
const char* dval_get_str(const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    VRK_ASSERT_TEXT_AT(kSrc, dval_get_basetype(cell) == BT_STRING, "dval_get_basetype(dval) == BT_STRING");
    VRK_ASSERT_TEXT_AT(kSrc, dval_has_absp(cell), "is_absp(dval)");
    const dstr* s = static_cast<const dstr*>(dval_get_ptr(cell));
    VRK_NONNIL_AT(kSrc, s);
    return dstr_text(s);
}

int dstr_assign_dval(dval* dst, dval* src, int copy) {
    VRK_NONNIL_AT(kSrc, dst);
    VRK_NONNIL_AT(kSrc, src);
    // A destination that already has a string is refilled, reusing its block where it fits; one
    // without gets a duplicate. An empty source passes length 0, which dstr_set then measures as 0
    // again.
    auto copy_into = [](MTXID mtx, dstr* old, const dstr* from) {
        return old ? dstr_set(mtx, old, dstr_text(from), from->length - 1) : dstr_dup(mtx, from);
    };
    return dval_assign_block<dstr>(dst, src, copy, BT_STRING, copy_into, dstr_free);
}

int dstr_dump(const dval* cell, int indent, FILE* stream) {
    if (!dval_has_init(cell) || !dval_get_ptr(cell)) return 1;
    const dstr* s = static_cast<const dstr*>(dval_get_ptr(cell));
    std::fprintf(stream, "%*s len = %d, str = [%s]\n", indent * 2, "", dstr_length(s), dstr_text(s));
    return 1;
}

int dstr_size(const dval* cell) {
    if (!dval_has_init(cell) || !dval_get_ptr(cell)) return DVAL_NOMINAL_SIZE;
    const dstr* s = static_cast<const dstr*>(dval_get_ptr(cell));
    return (int)s->capacity + 20;
}

// Returns a plain character array from mtx, not a dstr. Bytes are reversed one by one, so
// multi-byte characters do not survive. A negative length counts as 0 and gives "".
char* dstr_reverse(MTXID mtx, const char* text, int length) {
    VRK_NONNIL_AT(kSrc, text);
    if (length < 0) length = 0;
    char* r = static_cast<char*>(mtx_alloc(mtx, (size_t)length + 1));
    if (!r) return nullptr;
    for (int i = 0; i < length; ++i) r[i] = text[length - 1 - i];
    r[length] = '\0';
    return r;
}

// ------------------------------------------------------------------------------------------------
// Regular-expression operations
// ------------------------------------------------------------------------------------------------
namespace {

// A compiled pattern in a context of its own, freed with it.
struct compiled {
    MTXID mtx = MTXID_BAD;
    regexp* re = nullptr;
    explicit compiled(const char* pattern) {
        mtx = mtx_open(kSrc, __LINE__);
        if (mtx != MTXID_BAD && pattern) re = regexp_compile(mtx, pattern);
    }
    ~compiled() {
        if (mtx != MTXID_BAD) mtx_destroy(mtx);
    }
    compiled(const compiled&) = delete;
    compiled& operator=(const compiled&) = delete;
};

// Null text with a length makes dstr_create reserve room without measuring, so a result of length
// 0 stays empty. The cell is overwritten without freeing what it held; pass one that owns nothing.
int set_string_result(MTXID mtx, dval* out, const char* text, size_t len) {
    dstr* s = dstr_create(mtx, nullptr, len);
    if (!s) return 0;
    std::memcpy(dstr_text(s), text, len);
    dstr_text(s)[len] = '\0';
    s->length = (uint32_t)(len + 1);
    dval_set(out, BT_STRING, INIT | ABSP, mtx, (intptr_t)s);
    return 1;
}

// The pointers refer into pieces, which must stay unchanged until the array is built. The closing
// null marks the end for dval_make_string_array.
int set_string_array(MTXID mtx, dval* out, const std::vector<std::string>& pieces) {
    std::vector<const char*> ptrs;
    ptrs.reserve(pieces.size() + 1);
    for (const std::string& p : pieces) ptrs.push_back(p.c_str());
    ptrs.push_back(nullptr);
    return dval_make_string_array(mtx, ptrs.data(), out);
}

// Case conversions of a substitution's replacement text.
struct case_state {
    char one = 0;   // 'u' or 'l': the first character of the next piece
    char all = 0;   // 'U' or 'L': every character until \E
};

void put_piece(std::string* out, const char* p, size_t n, case_state* cs) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)p[i];
        if (i == 0 && cs->one) {
            if (cs->one == 'u' && std::islower(c)) c = (unsigned char)std::toupper(c);
            else if (cs->one == 'l' && std::isupper(c)) c = (unsigned char)std::tolower(c);
            cs->one = 0;
        } else if (cs->all == 'U') {
            c = (unsigned char)std::toupper(c);
        } else if (cs->all == 'L') {
            c = (unsigned char)std::tolower(c);
        }
        out->push_back((char)c);
    }
}

// Reads the match and its groups from re, so it has to run after a successful regexp_exec and
// before the next one. For a match "ab", the replacement "<\0>" gives "<ab>".
void expand_replacement(const regexp* re, const char* rep, std::string* out) {
    case_state cs;
    const char* mstart = nullptr;
    const char* mend = nullptr;
    regexp_match(re, &mstart, &mend);
    int nmatched = regexp_nmatched(re);
    const char* p = rep;
    while (*p) {
        const char* lit = p;
        while (*p && *p != '\\') ++p;
        if (p > lit) put_piece(out, lit, (size_t)(p - lit), &cs);
        if (!*p) break;
        char e = p[1];
        if (e == '\0') {  // a backslash at the very end stands for itself
            put_piece(out, "\\", 1, &cs);
            ++p;
            break;
        }
        p += 2;
        if (e == '0' || e == '&') {
            if (mstart && mend) put_piece(out, mstart, (size_t)(mend - mstart), &cs);
        } else if (e >= '1' && e <= '9') {
            int g = e - '0';
            const char* gs = nullptr;
            const char* ge = nullptr;
            // Groups are written from 1 but numbered from 0 in regexp_submatch. A group without a
            // positive result adds nothing.
            if (g <= nmatched && regexp_submatch(re, g - 1, &gs, &ge) > 0) put_piece(out, gs, (size_t)(ge - gs), &cs);
        } else if (e == 'u' || e == 'l') {
            cs.one = e;
        } else if (e == 'U' || e == 'L') {
            cs.all = e;
        } else if (e == 'E' || e == 'e') {
            cs.one = 0;
            cs.all = 0;
        } else if (e == '\\') {
            put_piece(out, "\\", 1, &cs);
        } else {
            // An escape with no meaning here keeps its backslash, so both characters reach the
            // output.
            const char both[2] = {'\\', e};
            put_piece(out, both, 2, &cs);
        }
    }
}

}  // namespace

int dstr_match(const char* pattern, const char* string) {
    compiled c(pattern);
    if (!c.re) return 0;
    return regexp_exec(c.re, string ? string : "");
}

// Without a match the result is an empty string and the return is still 1; 0 means a pattern that
// did not compile or a failed allocation.
int dstr_regex_extract(MTXID mtx, dstr* s, const char* pattern, int remove, dval* out) {
    VRK_NONNIL_AT(kSrc, s);
    VRK_NONNIL_AT(kSrc, out);
    compiled c(pattern);
    if (!c.re) return 0;
    const char* text = dstr_text(s);
    const char* xs = nullptr;
    const char* xe = nullptr;
    if (regexp_exec(c.re, text)) {
        // The extracted part: the last group of the run of groups that took part, else the match.
        int n = regexp_nmatched(c.re);
        if (n > 0) regexp_submatch(c.re, n - 1, &xs, &xe);
        else regexp_match(c.re, &xs, &xe);
    }
    size_t len = (xs && xe && xe > xs) ? (size_t)(xe - xs) : 0;
    // The piece is copied out before the removal below, which shifts the bytes that xs and xe
    // point at.
    std::string piece(len ? xs : "", len);
    if (!set_string_result(mtx, out, piece.data(), piece.size())) return 0;
    if (remove && len) {
        char* base = dstr_text(s);
        size_t off = (size_t)(xs - base);
        size_t total = s->length - 1;
        // From "key=value", removing "value" has off 4, len 5 and total 9: one byte moves, the
        // NUL, which the + 1 accounts for. The length becomes 5 and the text "key=".
        std::memmove(base + off, base + off + len, total - off - len + 1);
        s->length = (uint32_t)(total - len + 1);
        dstr_touch(s);
    }
    return 1;
}

// Text before a match is copied, then the replacement, and the rest at the end. Replacing the
// empty matches of "x*" in "abc" by "-" gives "-a-b-c". An empty subject is not tried against the
// pattern at all.
int dstr_regsub(MTXID mtx, const dstr* s, const char* pattern, const char* replacement, int global, dval* out) {
    VRK_NONNIL_AT(kSrc, s);
    VRK_NONNIL_AT(kSrc, out);
    compiled c(pattern);
    if (!c.re) return 0;
    const char* rep = replacement ? replacement : "";
    bool plain = std::strchr(rep, '\\') == nullptr;
    const char* pos = dstr_text(s);
    const char* end = pos + (s->length - 1);
    std::string result;
    // The pattern runs on the remaining text, so "^" matches again at every continuation.
    while (pos < end && regexp_exec(c.re, pos)) {
        const char* ms = nullptr;
        const char* me = nullptr;
        regexp_match(c.re, &ms, &me);
        result.append(pos, (size_t)(ms - pos));
        if (plain) result.append(rep);
        else expand_replacement(c.re, rep, &result);
        if (me == ms) {
            // An empty match: keep the next character and move on, or the scan would never end.
            if (me < end) result.push_back(*me);
            // With an empty match at the very end this puts pos one past end, which both the loop
            // condition and the tail copy treat as finished.
            pos = me + 1;
        } else {
            pos = me;
        }
        if (!global) break;
    }
    if (pos < end) result.append(pos, (size_t)(end - pos));
    return set_string_result(mtx, out, result.data(), result.size());
}

// Collects what matches, not what lies between: "a1b2" with "[0-9]" gives "1" and "2". With
// groups, each reported group becomes an element instead of the match. Pieces are appended to the
// list as it stands.
int dstr_regsplit_list(const char* text, const char* pattern, int global, std::vector<std::string>* pieces) {
    compiled c(pattern);
    if (!c.re) return 0;
    const char* pos = text;
    const char* end = text + std::strlen(text);
    bool first = true;
    // The first flag lets an empty text be tried once, so a pattern that accepts nothing still
    // yields its element.
    while ((first || pos < end) && regexp_exec(c.re, pos)) {
        first = false;
        const char* ms = nullptr;
        const char* me = nullptr;
        regexp_match(c.re, &ms, &me);
        const char* next = me;
        int n = regexp_nmatched(c.re);
        if (n == 0) {
            pieces->emplace_back(ms, (size_t)(me - ms));
        } else {
            for (int g = 0; g < n; ++g) {
                const char* gs = nullptr;
                const char* ge = nullptr;
                if (regexp_submatch(c.re, g, &gs, &ge) >= 0) {
                    pieces->emplace_back(gs, (size_t)(ge - gs));
                    // Scanning resumes after the last reported group, not after the whole match,
                    // so text matched behind that group is looked at again.
                    next = ge;
                }
            }
        }
        if (!global) break;
        // Always move forward: an empty match would otherwise be found again and again.
        pos = next > pos ? next : pos + 1;
    }
    return 1;
}

// Collects the text between matches: "a,b,,c" with "," gives "a", "b", "" and "c", and "a," gives
// "a" and "". A text without a match comes back whole, so success adds at least one piece.
int dstr_regsplit_simple_list(const char* text, const char* pattern, std::vector<std::string>* pieces) {
    compiled c(pattern);
    if (!c.re) return 0;
    const char* pos = text;
    const char* end = text + std::strlen(text);
    while (pos <= end && regexp_exec(c.re, pos)) {
        const char* ms = nullptr;
        const char* me = nullptr;
        regexp_match(c.re, &ms, &me);
        // An empty match at the current position would make no progress; the remaining text
        // becomes the last piece.
        if (me == pos) break;
        pieces->emplace_back(pos, (size_t)(ms - pos));
        pos = me;
    }
    pieces->emplace_back(pos, (size_t)(end - pos));
    return 1;
}

int dstr_regsplit(MTXID mtx, const dstr* s, const char* pattern, int global, dval* out) {
    VRK_NONNIL_AT(kSrc, s);
    std::vector<std::string> pieces;
    if (!dstr_regsplit_list(dstr_text(s), pattern, global, &pieces)) return 0;
    return set_string_array(mtx, out, pieces);
}

int dstr_regsplit_simple(MTXID mtx, const dstr* s, const char* pattern, dval* out) {
    VRK_NONNIL_AT(kSrc, s);
    std::vector<std::string> pieces;
    if (!dstr_regsplit_simple_list(dstr_text(s), pattern, &pieces)) return 0;
    return set_string_array(mtx, out, pieces);
}

// Stores a zero-based offset, or -1 when nothing is found. Hits may overlap: the last "ana" in
// "banana" is found by restarting one character after the first hit, at 1, and is 3.
int dstr_index(MTXID mtx, const dstr* s, const char* text, dval* out, int last) {
    (void)mtx;
    VRK_NONNIL_AT(kSrc, s);
    VRK_NONNIL_AT(kSrc, out);
    int hit = dstr_search(s, text, 0);
    if (hit >= 0 && last) {
        // Search again from each following position until nothing is found.
        int tl = (int)std::strlen(text);
        // Offsets from the repeated search count from hit + 1, hence the 1 + next when it is added
        // to hit.
        int total = dstr_length(s);
        int next;
        while ((next = srch(dstr_text(s) + hit + 1, total - hit - 1, text, tl)) >= 0) hit += 1 + next;
    }
    dval_set(out, BT_INTEGER, INIT, MTXID_BAD, hit);
    return 1;
}

// As dstr_index, but a pattern that does not compile returns 0 and leaves out untouched.
int dstr_regindex(MTXID mtx, const dstr* s, const char* pattern, dval* out, int last) {
    (void)mtx;
    VRK_NONNIL_AT(kSrc, s);
    VRK_NONNIL_AT(kSrc, out);
    compiled c(pattern);
    if (!c.re) return 0;
    const char* base = dstr_text(s);
    const char* end = base + (s->length - 1);
    int hit = -1;
    if (regexp_exec(c.re, base)) {
        const char* ms = nullptr;
        regexp_match(c.re, &ms, nullptr);
        hit = (int)(ms - base);
        if (last) {
            // The bound includes end itself, so that an empty match behind the last character can
            // still be the last hit.
            while (base + hit + 1 <= end && regexp_exec(c.re, base + hit + 1)) {
                regexp_match(c.re, &ms, nullptr);
                hit = (int)(ms - base);
            }
        }
    }
    dval_set(out, BT_INTEGER, INIT, MTXID_BAD, hit);
    return 1;
}
