#include "runtime/value/dval_text.h"

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/vrk_assert.h"
#include "runtime/value/bnry.h"
#include "runtime/value/dstr.h"
#include "runtime/value/gnrc.h"
#include "runtime/value/value_slots.h"

namespace {

const char kSrc[] = "src/tav/dutl";
const char kStrSrc[] = "src/tav/dstr";
const char kBinSrc[] = "src/tav/bnry";
const char kGenSrc[] = "src/tav/gnrc";

const char kHex[] = "0123456789ABCDEF";

// "00" to "99".
struct digit_pairs {
    char d[200];
    constexpr digit_pairs() : d() {
        for (int i = 0; i < 100; ++i) {
            d[2 * i] = (char)('0' + i / 10);
            d[2 * i + 1] = (char)('0' + i % 10);
        }
    }
};
constexpr digit_pairs kPairs;

// Writes v in decimal at w (room for 10 bytes); returns the end.
inline char* put_decimal(char* w, uint32_t v) {
    int n = v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : v < 10000 ? 4 : v < 100000 ? 5 : v < 1000000 ? 6
            : v < 10000000 ? 7 : v < 100000000 ? 8 : v < 1000000000 ? 9 : 10;
    char* e = w + n;
    char* q = e;
    while (v >= 100) {
        uint32_t r = v % 100;
        v /= 100;
        q -= 2;
        q[0] = kPairs.d[2 * r];
        q[1] = kPairs.d[2 * r + 1];
    }
    if (v >= 10) {
        q -= 2;
        q[0] = kPairs.d[2 * v];
        q[1] = kPairs.d[2 * v + 1];
    } else {
        *--q = (char)('0' + v);
    }
    return e;
}

// "%ld" of a 32-bit value (room for 11 bytes).
inline char* put_signed(char* w, int32_t v) {
    if (v < 0) {
        *w++ = '-';
        return put_decimal(w, 0u - (uint32_t)v);
    }
    return put_decimal(w, (uint32_t)v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Largest length or count a reader takes: what the remaining text can hold, and never more than
// the 32-bit objects allow.
int64_t count_limit(const char* p, const char* end) {
    int64_t left = end - p;
    return left < 0x3fffffff ? left : 0x3fffffff;
}

// The buffer kept between writes (none while a write holds it), in a context of its own. Buffers
// above the kept size go back to the heap after their write.
MTXID g_buf_mtx = MTXID_BAD;
char* g_spare = nullptr;
size_t g_spare_cap = 0;
constexpr size_t kFirstBuffer = 256;
constexpr size_t kKeptBuffer = size_t{4} << 20;
// A text that becomes a string of its own is written into that string once it outgrows this (the
// kept buffer serves smaller ones, which then take one allocation of their exact size).
constexpr size_t kDirectFrom = size_t{64} << 10;
size_t g_direct_hint = 0;
// Strings keep 32-bit lengths.
constexpr size_t kDirectLimit = 0x7fffff00u;

// Hands a finished write over to the result string.
dstr* finish(MTXID mtx, dstr* out, bool ok, const dval_text_out& buf) {
    if (!ok) return nullptr;
    if (!out) return dstr_create(mtx, buf.data(), buf.size());
    return dstr_append(mtx, out, buf.data(), buf.size());
}

// String escapes: for each byte, the first byte of its escape (0: the byte stands for itself) and
// the second one.
struct escape_table {
    unsigned char lead[256];
    unsigned char second[256];
    constexpr escape_table() : lead(), second() {
        for (int b = 0; b < 256; ++b) {
            if (b == 0x27) { lead[b] = 0x27; second[b] = 0x47; }
            else if (b == 0x22) { lead[b] = 0x27; second[b] = 0x42; }
            else if (b == 0x60) { lead[b] = 0x22; second[b] = 0x40; }
            else if (b < 0x20) { lead[b] = 0x27; second[b] = (unsigned char)(b + 0x20); }
            else if (b >= 0x80 && b <= 0x9f) { lead[b] = 0x22; second[b] = (unsigned char)(b - 0x20); }
            else if (b >= 0xa0) { lead[b] = 0x60; second[b] = (unsigned char)(b - 0x80); }
        }
    }
};
constexpr escape_table kEscape;

#if defined(__SSE2__)
// Lanes of v holding a byte that needs no escape (0x20-0x7f apart from the quote, the apostrophe
// and the backquote), as a 16-bit mask.
inline unsigned plain_lanes(__m128i v) {
    __m128i plain = _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1f));  // signed: 0x80-0xff fail too
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x22)),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8(0x27))),
                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(0x60)));
    return (unsigned)_mm_movemask_epi8(_mm_andnot_si128(special, plain));
}

// Bytes of v that start an escape or are a NUL, as all-ones lanes.
inline __m128i special_bytes(__m128i v) {
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x27)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x22))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x60)), _mm_cmpeq_epi8(v, _mm_setzero_si128())));
}

// Lanes of v holding a byte that starts an escape or is a NUL.
inline unsigned special_lanes(__m128i v) { return (unsigned)_mm_movemask_epi8(special_bytes(v)); }

// Whether a or b holds a byte that starts an escape or is a NUL (nonzero when one does).
inline unsigned special_lanes2(__m128i a, __m128i b) {
    return (unsigned)_mm_movemask_epi8(_mm_or_si128(special_bytes(a), special_bytes(b)));
}

// Bytes [s, s + n), 4 <= n <= 16, as two overlapping halves in one vector (the first and the last
// 8 or 4 bytes), for a test of all of them at once.
inline __m128i load_short(const unsigned char* s, size_t n) {
    if (n >= 8) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + n - 8)));
    }
    int32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    return _mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b));
}

// Copies 4 <= n <= 16 bytes with two overlapping moves.
inline void copy_short(char* w, const unsigned char* s, size_t n) {
    dstr_copy_short(w, reinterpret_cast<const char*>(s), n);
}
#endif

// Writes the escaped form of n bytes at w (room for 2 n bytes); returns the end.
char* escape_into(char* w, const unsigned char* s, size_t n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while none of them needs an escape; the first one that does is
    // written below. A shorter rest (or string) is tested in one piece.
    while (n >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        unsigned mask = plain_lanes(v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        if (mask == 0xffffu) {
            w += 16;
            s += 16;
            n -= 16;
            continue;
        }
        unsigned k = (unsigned)__builtin_ctz(~mask);
        w += k;
        s += k;
        n -= k;
        unsigned char b = *s++;
        --n;
        *w++ = (char)kEscape.lead[b];
        *w++ = (char)kEscape.second[b];
    }
    if (n >= 4 && plain_lanes(load_short(s, n)) == 0xffffu) {
        copy_short(w, s, n);
        return w + n;
    }
#endif
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = s[i];
        unsigned char lead = kEscape.lead[b];
        if (lead == 0) {
            *w++ = (char)b;
        } else {
            *w++ = (char)lead;
            *w++ = (char)kEscape.second[b];
        }
    }
    return w;
}

// Decodes exactly `count` characters from [p, end) into o (room for count bytes); returns the
// position after them, or none when the text ends first. *nul: the index of the first NUL decoded,
// or count when there is none.
const char* unescape_into(char* o, const char* p, const char* end, size_t count, size_t* nul) {
    size_t i = 0;
    size_t first_nul = count;
#if defined(__SSE2__)
    // A short text without escapes (the common case) in one piece.
    if (count >= 4 && count <= 16 && (size_t)(end - p) >= count) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        if (special_lanes(load_short(u, count)) == 0) {
            copy_short(o, u, count);
            *nul = count;
            return p + count;
        }
    }
#endif
    while (i < count) {
#if defined(__SSE2__)
        // Sixteen characters at a time while none of the bytes starts an escape or is a NUL.
        if (count - i >= 16 && end - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            unsigned mask = special_lanes(v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), v);
            if (mask == 0) {
                i += 16;
                p += 16;
                continue;
            }
            unsigned k = (unsigned)__builtin_ctz(mask);
            i += k;
            p += k;
        }
#endif
        if (p >= end) return nullptr;
        unsigned char b = (unsigned char)*p++;
        if (b == 0x27 || b == 0x22 || b == 0x60) {
            if (p >= end) return nullptr;
            unsigned char c = (unsigned char)*p++;
            if (b == 0x27) b = (unsigned char)(c - 0x20);
            else if (b == 0x22) b = (unsigned char)(c + 0x20);
            else b = (unsigned char)(c + 0x80);
        }
        if (b == 0 && first_nul == count) first_nul = i;
        o[i++] = (char)b;
    }
    *nul = first_nul;
    return p;
}

int format_error(int bt) {
    switch (bt) {
        case BT_STRING: case BT_BINARY: return 5400;
        case BT_ARRAY: return 4404;
        case BT_TABLE: return 4504;
        case BT_COMP: return 4902;
        default: return 5300;
    }
}

const char* fail(const char* src, int line, int id) {
    dval_push_error(2, src, line, id);
    return nullptr;
}

// Scalar readers --------------------------------------------------------------------------------
// Factors that move nd digits up to the top of a word (a shift by a multiplication, which takes
// no count register).
struct digit_shifts {
    uint64_t by[9];
    constexpr digit_shifts() : by() {
        for (int nd = 1; nd <= 8; ++nd) by[nd] = uint64_t{1} << (8 * (8 - nd));
    }
};
constexpr digit_shifts kDigitShifts;

// The value of nd (1 to 8) decimal digits at the start of the eight bytes at q.
inline uint32_t swar_value(const char* q, int nd) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    uint64_t v8 = (w & 0x0F0F0F0F0F0F0F0Full) * kDigitShifts.by[nd];  // leading zeros up to eight digits
    v8 = ((v8 * 2561) >> 8) & 0x00FF00FF00FF00FFull;
    v8 = ((v8 * 6553601) >> 16) & 0x0000FFFF0000FFFFull;
    return (uint32_t)((v8 * 42949672960001ull) >> 32);
}

#if defined(__SSE2__)
// Masks of the last nd (1 to 8) bytes of eight, as digit values; for nd of 9 to 62 (a number too
// long for the readers of eight digits) a mask with the bytes' top bits, which digits never hold.
struct top_digits {
    uint64_t by[63];
    constexpr top_digits() : by() {
        for (int nd = 1; nd <= 8; ++nd) by[nd] = 0x0F0F0F0F0F0F0F0Full << (8 * (8 - nd));
        for (int nd = 9; nd < 63; ++nd) by[nd] = 0x8080808080808080ull;
    }
};
constexpr top_digits kTopDigits;

// The values of four numbers of up to eight decimal digits given as digit values (0 to 9) in the
// eight bytes of each 64-bit lane of a and b, the first digit first (leading zeros before). `pair`
// holds 2561 in each 16-bit lane (the first digit of two by ten, plus the second), given by the
// caller so that it stays one multiplication.
inline __m128i eight_digits4(__m128i a, __m128i b, __m128i pair) {
    const __m128i quad = _mm_set1_epi32(0x00010064);  // the first pair by 100, plus the second
    a = _mm_madd_epi16(_mm_srli_epi16(_mm_mullo_epi16(a, pair), 8), quad);
    b = _mm_madd_epi16(_mm_srli_epi16(_mm_mullo_epi16(b, pair), 8), quad);
    // Each half of a number is at most 9999: the halves as 16 bits, the first by 10000.
    return _mm_madd_epi16(_mm_packs_epi32(a, b), _mm_set1_epi32(0x00012710));
}
#endif

// The run of one to seven decimal digits at q (eight bytes readable), converted together: the
// number of digits with *v their value, or 0 when q starts with no digit or eight of them.
inline int swar_digits(const char* q, uint32_t* v) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    const uint64_t low = w & 0x0F0F0F0F0F0F0F0Full;
    // A nonzero byte for each byte that is not a digit.
    const uint64_t other = ((w & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
                           ((low + 0x0606060606060606ull) & 0x1010101010101010ull);
    const uint64_t marks =
        (((other & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | other) & 0x8080808080808080ull;
    const int n = marks ? __builtin_ctzll(marks) >> 3 : 0;
    if (n == 0) return 0;
    *v = swar_value(q, n);
    return n;
}

const char* read_integral(const char* p, const char* end, dval* cell, int bt) {
    bool nil = (unsigned char)*p < 0x60;
    ++p;
    cell->tag = (uint32_t)bt << DVAL_BT_SHIFT;
    cell->owner = MTXID_BAD;
    cell->payload.i = 0;
    if (nil) return p;
    // The value as a decimal long (white space and a sign allowed), clamped to 32 bits; the
    // position moves over the '-' and digit characters only. Up to nine digits, with or without a
    // minus, are read here (no clamp can apply).
    const char* q = p;
    bool neg = q < end && *q == '-';
    if (neg) ++q;
    const char* digits = q;
    // Eight bytes at hand holding one to seven digits, then a byte that is neither a digit nor a
    // '-': the digits are converted together.
    if (end - q >= 8) {
        uint32_t v;
        const int n = swar_digits(q, &v);
        if (n > 0 && q[n] != '-') {
            dval_set_ival(cell, neg ? -(int32_t)v : (int32_t)v);
            cell->tag |= DVAL_TAG_INIT;
            return q + n;
        }
    }
    const char* stop = end - q > 9 ? q + 9 : end;
    uint32_t v = 0;
    for (uint32_t d; q < stop && (d = (uint32_t)(unsigned char)*q - '0') < 10; ++q) v = v * 10 + d;
    if (q > digits && !(q < end && is_digit(*q))) {
        dval_set_ival(cell, neg ? -(int32_t)v : (int32_t)v);
    } else {
        dval_set_ival(cell, dval_text_to_int(p, (size_t)(end - p), 10));
        q = p;
    }
    cell->tag |= DVAL_TAG_INIT;
    while (q < end && (*q == '-' || is_digit(*q))) ++q;
    return q;
}

bool match_word(const char* p, const char* end, const char* w) {
    size_t n = std::strlen(w);
    return (size_t)(end - p) >= n && std::memcmp(p, w, n) == 0;
}

const char* read_float(const char* p, const char* end, dval* cell) {
    bool nil = (unsigned char)*p < 0x60;
    ++p;
    cell->tag = (uint32_t)BT_FLOAT << DVAL_BT_SHIFT;
    cell->owner = MTXID_BAD;
    cell->payload.i = 0;
    if (nil) return p;
    const char* start = p;
    const char* q = p;
    if (q < end && (*q == '-' || *q == '+')) ++q;
    if (match_word(q, end, "inf") || match_word(q, end, "nan")) {
        // Written for infinite and NaN values; read so that the values after them are not lost.
        q += 3;
    } else {
        while (q < end && is_digit(*q)) ++q;
        if (q < end && *q == '.') {
            ++q;
            while (q < end && is_digit(*q)) ++q;
        }
        if (q < end && (*q == 'e' || *q == 'E')) {
            const char* e = q + 1;
            if (e < end && (*e == '+' || *e == '-')) ++e;
            if (e < end && is_digit(*e)) {
                while (e < end && is_digit(*e)) ++e;
                q = e;
            }
        }
    }
    dval_set_fval(cell, dval_text_to_float(start, (size_t)(q - start)));
    dval_set_flags(cell, INIT);
    return q;
}

// Reads "<digits>," after the type byte at p into *count; the count may not exceed `limit`.
const char* read_len(const char* p, const char* end, int64_t limit, int64_t* count) {
    const char* q = dval_text_count(p + 1, end, limit, count);
    if (!q || q >= end || *q != ',') return nullptr;
    return q + 1;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The write buffer
// ------------------------------------------------------------------------------------------------
dval_text_out::dval_text_out() : data_(g_spare), len_(0), cap_(g_spare_cap) {
    g_spare = nullptr;
    g_spare_cap = 0;
}

dval_text_out::dval_text_out(MTXID result) : dval_text_out() { result_ = result; }

dval_text_out::~dval_text_out() {
    if (direct_) {
        mtx_free(result_, direct_);  // a write that failed
        return;
    }
    if (!data_) return;
    if (!g_spare && cap_ <= kKeptBuffer) {
        g_spare = data_;
        g_spare_cap = cap_;
    } else {
        mtx_free(g_buf_mtx, data_);
    }
}

char* dval_text_out::grow(size_t n) {
    if (g_buf_mtx == MTXID_BAD) {
        g_buf_mtx = mtx_open(kSrc, __LINE__);
        if (g_buf_mtx == MTXID_BAD) return nullptr;
    }
    size_t want = cap_ < kFirstBuffer ? kFirstBuffer : cap_;
    while (want - len_ < n) {
        if (want > SIZE_MAX / 2) return nullptr;
        want *= 2;
    }
    if (result_ != MTXID_BAD && want > kDirectFrom) {
        // The string starts at the size of the last such text: values written again and again are
        // then written without a move of the string as it grows.
        if (!direct_ && want < g_direct_hint) want = g_direct_hint;
        // A large text goes on in the result string itself (its NUL included in the room).
        if (want >= kDirectLimit) return nullptr;
        dstr* s;
        if (direct_) {
            s = static_cast<dstr*>(mtx_realloc(result_, direct_, sizeof(dstr) + want + 1));
            if (!s) return nullptr;
        } else {
            s = static_cast<dstr*>(mtx_alloc(result_, sizeof(dstr) + want + 1));
            if (!s) return nullptr;
            if (len_) std::memcpy(dstr_text(s), data_, len_);
            if (data_ && !g_spare && cap_ <= kKeptBuffer) {
                g_spare = data_;
                g_spare_cap = cap_;
            } else if (data_) {
                mtx_free(g_buf_mtx, data_);
            }
        }
        direct_ = s;
        data_ = dstr_text(s);
        cap_ = want;
        return data_ + len_;
    }
    void* blk = data_ ? mtx_realloc(g_buf_mtx, data_, want) : mtx_alloc(g_buf_mtx, want);
    if (!blk) return nullptr;
    data_ = static_cast<char*>(blk);
    cap_ = want;
    return data_ + len_;
}

dstr* dval_text_out::take() {
    VRK_ASSERT_AT(kSrc, result_ != MTXID_BAD);
    if (!direct_) {
        dstr* s = dstr_create(result_, nullptr, len_);
        if (!s) return nullptr;
        if (len_) std::memcpy(dstr_text(s), data_, len_);
        dstr_text(s)[len_] = '\0';
        s->length = (uint32_t)(len_ + 1);
        len_ = 0;
        return s;
    }
    // The string keeps exactly the room its text needs, as one made at this length would.
    dstr* s = direct_;
    g_direct_hint = len_ < kKeptBuffer ? len_ + len_ / 8 : kKeptBuffer;
    const size_t cap = len_ + 1 < 8 ? 8 : len_ + 1;
    if (cap < (size_t)cap_ + 1) {
        if (void* shrunk = mtx_realloc(result_, s, sizeof(dstr) + cap)) s = static_cast<dstr*>(shrunk);
    }
    s->capacity = (uint32_t)cap;
    s->length = (uint32_t)(len_ + 1);
    s->hash = 0;
    dstr_text(s)[len_] = '\0';
    direct_ = nullptr;
    data_ = nullptr;
    len_ = cap_ = 0;
    return s;
}

bool dval_text_out::put(const char* text, size_t n) {
    char* w = room(n);
    if (!w) return false;
    if (n) std::memcpy(w, text, n);
    done(w + n);
    return true;
}

// ------------------------------------------------------------------------------------------------
// String escaping
// ------------------------------------------------------------------------------------------------
void dval_text_escape(const char* text, size_t len, std::string* out) {
    size_t at = out->size();
    out->resize(at + 2 * len);
    char* end = escape_into(out->data() + at, reinterpret_cast<const unsigned char*>(text), len);
    out->resize((size_t)(end - out->data()));
}

const char* dval_text_unescape(const char* p, const char* end, size_t count, std::string* out) {
    size_t at = out->size();
    out->resize(at + count);
    size_t nul;
    const char* q = unescape_into(out->data() + at, p, end, count, &nul);
    if (!q) out->resize(at);
    return q;
}

// ------------------------------------------------------------------------------------------------
// Strings
// ------------------------------------------------------------------------------------------------
namespace {

inline bool put_string(dval_text_out* o, const dval* cell) {
    if (!dval_has_init(cell)) return o->put('L');
    const dstr* s = static_cast<const dstr*>(dval_get_ptr(cell));
    uint32_t len = s ? (uint32_t)dstr_length(s) : 0;
    char* w = o->room(12 + 2 * (size_t)len);
    if (!w) return false;
    *w++ = 'l';
    w = put_decimal(w, len);
    *w++ = ',';
    if (len) w = escape_into(w, reinterpret_cast<const unsigned char*>(dstr_text(s)), len);
    o->done(w);
    return true;
}

// An integral cell of base type bt (or void).
inline char* put_integral_at(char* w, const dval* cell, int bt) {
    bool init = dval_has_init(cell);
    *w++ = (char)((init ? 0x60 : 0x40) + bt);
    if (init && bt != BT_VOID) w = put_signed(w, dval_get_ival(cell));
    return w;
}

inline bool put_integral(dval_text_out* o, const dval* cell, int bt) {
    char* w = o->room(DVAL_TEXT_INTEGRAL_ROOM);
    if (!w) return false;
    o->done(put_integral_at(w, cell, bt));
    return true;
}

}  // namespace

char* dval_text_put_integral(char* w, const dval* cell) {
    VRK_NONNIL_AT(kSrc, cell);
    return put_integral_at(w, cell, dval_get_basetype(cell));
}

dstr* dstr_to_ascii(MTXID mtx, dstr* out, const dval* cell) {
    dval_text_out buf;
    return finish(mtx, out, put_string(&buf, cell), buf);
}

namespace {

const char* read_string_any(MTXID mtx, const char* p, const char* end, dval* cell);

// A string of 4 to 32 characters with a length of one or two digits and no escapes or NULs (the
// usual kind) is read here, others by the reader of any string.
inline const char* read_string(MTXID mtx, const char* p, const char* end, dval* cell) {
#if defined(__SSE2__)
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    if (u[0] == 'l' && end - p >= 36) {
        const unsigned d0 = u[1] - 48u, d1 = u[2] - 48u;
        size_t len = 0;
        const unsigned char* b = nullptr;
        if (d0 < 10 && u[2] == ',') {
            len = d0;
            b = u + 3;
        } else if (d0 < 10 && d1 < 10 && u[3] == ',') {
            len = d0 * 10 + d1;
            b = u + 4;
        }
        if (len >= 4 && len <= 32) {
            __m128i first = len <= 16 ? load_short(b, len) : _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
            __m128i last = len <= 16 ? first : _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + len - 16));
            if ((special_lanes(first) | special_lanes(last)) == 0) {
                const size_t cap = len + 1 < 8 ? 8 : len + 1;
                auto* s = static_cast<dstr*>(mtx_carve(mtx, sizeof(dstr) + cap));
                if (!s) return nullptr;
                s->capacity = (uint32_t)cap;
                s->length = (uint32_t)(len + 1);
                s->hash = 0;
                char* t = dstr_text(s);
                if (len <= 16) {
                    copy_short(t, b, len);
                } else {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(t), first);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + len - 16), last);
                }
                t[len] = '\0';
                cell->tag = ((uint32_t)BT_STRING << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
                cell->owner = mtx;
                dval_set_ptr(cell, s);
                return reinterpret_cast<const char*>(b + len);
            }
        }
    }
#endif
    return read_string_any(mtx, p, end, cell);
}

const char* read_string_any(MTXID mtx, const char* p, const char* end, dval* cell) {
    if ((unsigned char)*p < 0x60) {
        cell->tag = (uint32_t)BT_STRING << DVAL_BT_SHIFT;
        cell->owner = mtx;
        cell->payload.i = 0;
        return p + 1;
    }
    int64_t len;
    const char* q = nullptr;
    // A length of one or two digits, as most are, read at once.
    if (end - p >= 4) {
        const auto* u = reinterpret_cast<const unsigned char*>(p) + 1;
        const unsigned d0 = u[0] - 48u, d1 = u[1] - 48u;
        if (d0 < 10 && u[1] == ',') {
            len = d0;
            q = p + 3;
        } else if (d0 < 10 && d1 < 10 && u[2] == ',') {
            len = d0 * 10 + d1;
            q = p + 4;
        }
        if (q && len > end - p) q = nullptr;  // beyond the text: refused below
    }
    if (!q) q = read_len(p, end, count_limit(p, end), &len);
    if (!q) return fail(kStrSrc, __LINE__, 5400);
    // Decoded straight into the new string, which has room for every character and the NUL (the
    // length is far below the strings' limit: the text holds it).
    // The strings of a value are many small blocks made together: cut from chunks of the context.
    const size_t cap = (size_t)len + 1 < 8 ? 8 : (size_t)len + 1;
    auto* s = static_cast<dstr*>(mtx_carve(mtx, sizeof(dstr) + cap));
    if (!s) return nullptr;
    s->capacity = (uint32_t)cap;
    s->hash = 0;
    size_t nul = (size_t)len;
#if defined(__SSE2__)
    // Text of up to 32 characters without escapes or NULs (the usual kind) in one or two pieces.
    const auto* u = reinterpret_cast<const unsigned char*>(q);
    if (len >= 4 && len <= 16 && end - q >= len && special_lanes(load_short(u, (size_t)len)) == 0) {
        copy_short(dstr_text(s), u, (size_t)len);
        q += len;
    } else if (len > 16 && len <= 32 && end - q >= len &&
               (special_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u))) |
                special_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + len - 16)))) == 0) {
        std::memcpy(dstr_text(s), u, 16);
        std::memcpy(dstr_text(s) + len - 16, u + len - 16, 16);
        q += len;
    } else
#endif
    {
        q = unescape_into(dstr_text(s), q, end, (size_t)len, &nul);
    }
    if (!q) {
        dstr_free(mtx, s);
        return fail(kStrSrc, __LINE__, 5400);
    }
    if (nul < (size_t)len) {
        // The text ends at its first NUL, and the string is made at that length.
        dstr* cut = dstr_create(mtx, nullptr, nul);
        if (!cut) {
            dstr_free(mtx, s);
            return nullptr;
        }
        std::memcpy(dstr_text(cut), dstr_text(s), nul);
        dstr_free(mtx, s);
        s = cut;
        len = (int64_t)nul;
    }
    dstr_text(s)[len] = '\0';
    s->length = (uint32_t)(len + 1);
    cell->tag = ((uint32_t)BT_STRING << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    cell->owner = mtx;
    dval_set_ptr(cell, s);
    return q;
}

}  // namespace

const char* dstr_from_ascii(MTXID mtx, const char* p, const char* end, dval* cell) {
    return read_string(mtx, p, end, cell);
}

// ------------------------------------------------------------------------------------------------
// Byte strings
// ------------------------------------------------------------------------------------------------
namespace {

bool put_binary(dval_text_out* o, const dval* cell, bool deep) {
    if (!dval_has_init(cell)) return o->put('S');
    const bnry* b = static_cast<const bnry*>(dval_get_ptr(cell));
    size_t len = b ? b->length : 0;
    char* w = o->room(12 + 2 * len);
    if (!w) return false;
    *w++ = 's';
    w = std::to_chars(w, w + 10, len).ptr;
    *w++ = ',';
    const unsigned char* data = len ? bnry_data(b) : nullptr;
    if (deep) {
        if (len) std::memcpy(w, data, len);
        w += len;
    } else {
        for (size_t i = 0; i < len; ++i) {
            *w++ = kHex[data[i] >> 4];
            *w++ = kHex[data[i] & 15];
        }
    }
    o->done(w);
    return true;
}

const char* read_binary(MTXID mtx, const char* p, const char* end, dval* cell, bool deep) {
    if ((unsigned char)*p < 0x60) {
        cell->tag = (uint32_t)BT_BINARY << DVAL_BT_SHIFT;
        cell->owner = mtx;
        cell->payload.i = 0;
        return p + 1;
    }
    int64_t len;
    const char* q = read_len(p, end, count_limit(p, end), &len);
    if (!q) return fail(kBinSrc, __LINE__, 5400);
    int64_t need = deep ? len : 2 * len;
    if (need > end - q) return fail(kBinSrc, __LINE__, 5400);
    bnry* b = bnry_create(mtx, nullptr, (int)len);
    if (!b) return nullptr;
    if (deep) std::memcpy(bnry_data(b), q, (size_t)len);
    else bnry_hex_decode(q, bnry_data(b), (int)len);
    b->length = (uint32_t)len;
    cell->tag = ((uint32_t)BT_BINARY << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    cell->owner = mtx;
    dval_set_ptr(cell, b);
    return q + need;
}

}  // namespace

dstr* bnry_serialize(MTXID mtx, dstr* out, const dval* cell) {
    dval_text_out buf;
    return finish(mtx, out, put_binary(&buf, cell, false), buf);
}
dstr* bnry_serialize_deep(MTXID mtx, dstr* out, const dval* cell) {
    dval_text_out buf;
    return finish(mtx, out, put_binary(&buf, cell, true), buf);
}
const char* bnry_from_ascii(MTXID mtx, const char* p, const char* end, dval* cell) {
    return read_binary(mtx, p, end, cell, false);
}
const char* bnry_from_ascii_raw(MTXID mtx, const char* p, const char* end, dval* cell) {
    return read_binary(mtx, p, end, cell, true);
}

const char* bnry_from_ascii(MTXID mtx, const char* text, dval* cell) {
    if (!text || !*text) return fail(kBinSrc, __LINE__, 5400);
    return read_binary(mtx, text, text + std::strlen(text), cell, false);
}
const char* bnry_from_ascii_raw(MTXID mtx, const char* text, dval* cell) {
    if (!text || !*text) return fail(kBinSrc, __LINE__, 5400);
    return read_binary(mtx, text, text + std::strlen(text), cell, true);
}

// ------------------------------------------------------------------------------------------------
// Generic values
// ------------------------------------------------------------------------------------------------
namespace {

bool put_generic(dval_text_out* o, const dval* cell, int deep) {
    if (!dval_has_init(cell)) return o->put('O');
    if (!o->put('o')) return false;
    dval held = *cell;
    dval_set_generic(&held, 0);
    return dval_text_put(o, &held, deep);
}

[[gnu::noinline]] const char* read_generic(MTXID mtx, const char* p, const char* end, dval* cell, int deep,
                                          int depth) {
    if ((unsigned char)*p < 0x60) {
        cell->tag = ((uint32_t)BT_VOID << DVAL_BT_SHIFT) | DVAL_TAG_GENERIC;
        cell->owner = mtx;
        cell->payload.i = 0;
        return p + 1;
    }
    if (depth >= DVAL_TEXT_MAX_DEPTH) return fail(kGenSrc, __LINE__, 5300);
    const char* q = dval_text_read(mtx, p + 1, end, cell, deep, depth + 1);
    if (!q) return nullptr;
    dval_set_generic(cell, 1);
    return q;
}

}  // namespace

dstr* gnrc_serialize(MTXID mtx, dstr* out, const dval* cell) {
    dval_text_out buf;
    return finish(mtx, out, put_generic(&buf, cell, 0), buf);
}
dstr* gnrc_serialize_deep(MTXID mtx, dstr* out, const dval* cell) {
    dval_text_out buf;
    return finish(mtx, out, put_generic(&buf, cell, 1), buf);
}
const char* gnrc_deserialize(MTXID mtx, const char* p, const char* end, dval* cell, int depth) {
    return read_generic(mtx, p, end, cell, 0, depth);
}
const char* gnrc_deserialize_deep(MTXID mtx, const char* p, const char* end, dval* cell, int depth) {
    return read_generic(mtx, p, end, cell, 1, depth);
}

// ------------------------------------------------------------------------------------------------
// Dispatchers
// ------------------------------------------------------------------------------------------------
namespace {
// The slots of arrays, tables and records, once asked for (they live as long as the program; what
// they hold changes when a type registers).
const dval_container_slots* g_slots[3];

[[gnu::noinline]] const dval_container_slots* find_slots(int i, int bt) {
    return g_slots[i] = dval_container_slots_of(bt);
}

// Where the slots of bt, which is BT_ARRAY, BT_TABLE or BT_COMP, are kept in g_slots.
inline int slots_index(int bt) { return bt == BT_ARRAY ? 0 : bt == BT_TABLE ? 1 : 2; }

// The slots of bt, which is BT_ARRAY, BT_TABLE or BT_COMP.
inline const dval_container_slots* container_slots(int bt) {
    const int i = slots_index(bt);
    const dval_container_slots* s = g_slots[i];
    return s ? s : find_slots(i, bt);
}
}  // namespace

bool dval_text_put(dval_text_out* o, const dval* cell, int deep) {
    VRK_NONNIL_AT(kSrc, cell);
    int bt = dval_get_basetype(cell);
    switch (bt) {
        case BT_INTEGER: case BT_BOOLEAN: case BT_ENUM: case BT_BSITE: case BT_COLLECTOR: case BT_CONNECTOR:
        case BT_CV: case BT_PROCESSOR: case BT_PRODUCT: case BT_TIME: case BT_VOID:
            return put_integral(o, cell, bt);
        case BT_FLOAT: {
            if (!dval_has_init(cell)) return o->put('K');
            // "%.16g" of the value widened to double, without the locale.
            char* w = o->room(72);
            if (!w) return false;
            *w++ = 'k';
            w = std::to_chars(w, w + 64, (double)dval_get_fval(cell), std::chars_format::general, 16).ptr;
            o->done(w);
            return true;
        }
        case BT_STRING:
            return put_string(o, cell);
        case BT_BINARY:
            return put_binary(o, cell, deep != 0);
        case BT_GENERIC:
            return put_generic(o, cell, deep);
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP: {
            const dval_container_slots* s = container_slots(bt);
            if (!s->serialize) {
                dval_internal_error(kSrc, __LINE__, "no text form for this container type");
                return false;
            }
            return s->serialize(o, cell, deep);
        }
        default:
            dval_internal_error(kSrc, __LINE__, "value of a base type without text form");
            return false;
    }
}

void dval_text_fetch_object(const dval* cell, int level) {
    const dval_container_slots* s = container_slots(dval_raw_basetype(cell));
    if (s->fetch) s->fetch(cell, level);
}

namespace {

// The flat writer takes its cells in blocks: room for a block is asked for once, and each cell on
// the usual paths (an integral value, a string of up to 32 characters without escapes or of up to
// 16 with them) takes at most kFlatCellRoom bytes of it, stores of whole words past its end
// included.
constexpr int kFlatBlock = 64;
constexpr size_t kFlatCellRoom = 40;
// How far ahead the flat writer fetches a string's block (the cells after the first
// DVAL_TEXT_FETCH_CELLS): a run of strings spread over the heap is bound by these fetches rather
// than by the writing.
constexpr int kFlatAhead = 8;

constexpr uint32_t kFlatKind = DVAL_TAG_BT | DVAL_TAG_GENERIC | DVAL_TAG_INIT;
constexpr uint32_t kFlatString = (uint32_t)BT_STRING << DVAL_BT_SHIFT | DVAL_TAG_INIT;
constexpr uint32_t kFlatIntegral = (uint32_t)BT_INTEGER << DVAL_BT_SHIFT | DVAL_TAG_INIT;
static_assert(BT_TIME - BT_INTEGER == 9, "integral types are one run");

// "l<length>," of a string shorter than 100 characters in the low bytes of a word, and its size.
struct string_heads {
    uint32_t w[100];
    uint8_t n[100];
    constexpr string_heads() : w(), n() {
        for (uint32_t k = 0; k < 100; ++k) {
            w[k] = k < 10 ? 'l' | ('0' + k) << 8 | uint32_t{','} << 16
                          : 'l' | ('0' + k / 10) << 8 | ('0' + k % 10) << 16 | uint32_t{','} << 24;
            n[k] = k < 10 ? 3 : 4;
        }
    }
};
constexpr string_heads kHeads;

// Words of characters are stored first character lowest.
static_assert(std::endian::native == std::endian::little, "the writer's words assume little-endian order");
inline void store4(char* w, uint32_t v) { std::memcpy(w, &v, 4); }
inline void store8(char* w, uint64_t v) { std::memcpy(w, &v, 8); }

// Decimal digits are written a pair at a time, from tables of pairs ("00" to "99" as words, the
// first digit lowest): the leading pair of a number from a table without its leading zero, with its
// length beside it; the pairs after it whole.
inline void store2(char* w, uint16_t v) { std::memcpy(w, &v, 2); }

struct digit_pair_words {
    uint16_t p[100];     // v as two digits
    uint32_t lead[100];  // v without leading zero (one or two digits) in the low half, their count above
    constexpr digit_pair_words() : p(), lead() {
        for (uint32_t i = 0; i < 100; ++i) {
            p[i] = (uint16_t)(('0' + i / 10) | ('0' + i % 10) << 8);
            lead[i] = i < 10 ? ('0' + i) | 1u << 16 : p[i] | 2u << 16;
        }
    }
};
constexpr digit_pair_words kPairWords;

// The four digits of v < 10^4, leading zeros included, in ASCII.
inline uint32_t ascii4(uint32_t v) {
    const uint32_t hi = (v * 5243) >> 19;  // v / 100
    return kPairWords.p[hi] | (uint32_t)kPairWords.p[v - hi * 100] << 16;
}

// v / 10^4 for v < 10^8, by a multiply and a shift (exact over that range).
inline uint32_t div10k(uint32_t v) { return (uint32_t)((v * uint64_t{3518437209}) >> 45); }

// v < 100 without leading zero at w (two bytes stored); returns the end.
inline char* put_lead2(char* w, uint32_t v) {
    const uint32_t e = kPairWords.lead[v];
    store2(w, (uint16_t)e);
    return w + (e >> 16);
}

// v < 10^4 without leading zeros at w (four bytes stored); returns the end.
inline char* put_lead4(char* w, uint32_t v) {
    if (v < 100) return put_lead2(w, v);
    const uint32_t hi = (v * 5243) >> 19;  // v / 100
    w = put_lead2(w, hi);
    store2(w, kPairWords.p[v - hi * 100]);
    return w + 2;
}

// 10^4 <= u < 10^8 in decimal at w (eight bytes stored); returns the end. The number is its
// leading part (below 10^4) and four digits.
inline char* put_decimal_5to8(char* w, uint32_t u) {
    const uint32_t hi = div10k(u);
    w = u < 1000000 ? put_lead2(w, hi) : put_lead4(w, hi);
    store4(w, ascii4(u - hi * 10000));
    return w + 4;
}

// "%ld" of a negative value or of one of nine digits or ten, at w (room for 12 bytes, all of which
// may be stored); returns the end. Out of line: the writer's loops keep only the usual paths.
[[gnu::noinline]] char* put_signed_rare(char* w, int32_t v) {
    uint32_t u = (uint32_t)v;
    if (v < 0) {
        *w++ = '-';
        u = 0u - u;
        if (u < 10000) return put_lead4(w, u);
        if (u < 100000000u) return put_decimal_5to8(w, u);
    }
    const uint32_t top = u / 100000000u;  // 1 to 21
    u -= top * 100000000u;
    w = put_lead2(w, top);
    const uint32_t hi = div10k(u);
    store8(w, ascii4(hi) | (uint64_t)ascii4(u - hi * 10000) << 32);
    return w + 8;
}

// "%ld" of a 32-bit value at w (room for 12 bytes, all of which may be stored); returns the end.
// A value below 10^4 and not negative takes one test, one below 10^8 two.
[[gnu::always_inline]] inline char* put_signed_fast(char* w, int32_t v) {
    const uint32_t u = (uint32_t)v;
    if (u < 10000) return put_lead4(w, u);
    if (u < 100000000u) return put_decimal_5to8(w, u);
    return put_signed_rare(w, v);
}

#if defined(__SSE2__)
// Stores the n bytes (4 <= n <= 16) that load_short gave as v.
inline void store_short(char* w, __m128i v, size_t n) {
    if (n >= 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(w), v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(w + n - 8), _mm_unpackhi_epi64(v, v));
    } else {
        const uint32_t a = (uint32_t)_mm_cvtsi128_si32(v), b = (uint32_t)_mm_cvtsi128_si32(_mm_srli_epi64(v, 32));
        std::memcpy(w, &a, 4);
        std::memcpy(w + n - 4, &b, 4);
    }
}
#endif

// Writes the string (at most 32 characters, none of them escaped) at w (room for 36 bytes) when
// it is of that kind; returns the end, or none when the string is not.
inline char* put_plain_string(char* w, const unsigned char* u, uint32_t len) {
#if defined(__SSE2__)
    if (len - 8 <= 8) {
        // Eight to sixteen characters (the usual kind): the first and the last eight, overlapping,
        // in the two halves of one vector.
        const __m128i v = _mm_castps_si128(
            _mm_loadh_pi(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u))),
                         reinterpret_cast<const __m64*>(u + len - 8)));
        if (plain_lanes(v) != 0xffffu) return nullptr;
        store4(w, kHeads.w[len]);
        w += kHeads.n[len];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(w), v);
        _mm_storeh_pi(reinterpret_cast<__m64*>(w + len - 8), _mm_castsi128_ps(v));
        return w + len;
    }
    if (len - 17 <= 15) {
        // The first and the last sixteen characters, overlapping.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + len - 16));
        if ((plain_lanes(a) & plain_lanes(b)) != 0xffffu) return nullptr;
        store4(w, kHeads.w[len]);
        w += kHeads.n[len];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + len - 16), b);
        return w + len;
    }
    if (len - 4 <= 3) {
        const __m128i v = load_short(u, len);
        if (plain_lanes(v) != 0xffffu) return nullptr;
        store4(w, kHeads.w[len]);
        w += kHeads.n[len];
        store_short(w, v, len);
        return w + len;
    }
#else
    (void)w;
    (void)u;
    (void)len;
#endif
    return nullptr;
}

// Writes the cells [c, stop) at *wp (room for kFlatCellRoom bytes each) as long as they take the
// usual paths; returns the first one that does not (or stop). With kFetch the block of the string
// kFlatAhead cells ahead (up to the last cell, `last`) is fetched as each string is written.
template <bool kFetch>
inline const dval* put_flat_block(char** wp, const dval* c, const dval* stop, const dval* last) {
    char* w = *wp;
    while (c < stop) {
        const uint32_t kind = c->tag & kFlatKind;
        if (kind == kFlatString) {
            // A run of strings.
            do {
                if constexpr (kFetch) __builtin_prefetch(dval_get_ptr(c + kFlatAhead < last ? c + kFlatAhead : last));
                const dstr* s = static_cast<const dstr*>(dval_get_ptr(c));
                if (!s) goto other;
                const uint32_t len = s->length - 1;
                const auto* u = reinterpret_cast<const unsigned char*>(dstr_text(s));
                if (char* e = put_plain_string(w, u, len)) {
                    w = e;
                } else {
                    // Up to sixteen characters with escapes (or up to three) fit the cell's room.
                    if (len > 16) goto other;
                    store4(w, kHeads.w[len]);
                    w = escape_into(w + kHeads.n[len], u, len);
                }
                ++c;
            } while (c < stop && (c->tag & kFlatKind) == kFlatString);
        } else if (kind - kFlatIntegral <= (uint32_t)(BT_TIME - BT_INTEGER) << DVAL_BT_SHIFT &&
                   (kind & ~DVAL_TAG_BT) == DVAL_TAG_INIT) {
            // A run of integral values of one type: after the first, two cells a turn while both
            // are of its kind (one test of the block's end and one of both tags), then the one
            // that may be left (and after it the pairs again, which then find the run's end).
            const char type = (char)(0x60 + (kind >> DVAL_BT_SHIFT));
            const dval* const pairs_end = stop - 1;
            do {
                *w = type;
                w = put_signed_fast(w + 1, dval_get_ival(c));
                ++c;
                while (c < pairs_end && (((c[0].tag ^ kind) | (c[1].tag ^ kind)) & kFlatKind) == 0) {
                    *w = type;
                    w = put_signed_fast(w + 1, dval_get_ival(c));
                    *w = type;
                    w = put_signed_fast(w + 1, dval_get_ival(c + 1));
                    c += 2;
                }
            } while (c < stop && (c->tag & kFlatKind) == kind);
        } else if ((kind & (DVAL_TAG_GENERIC | DVAL_TAG_INIT)) == 0 &&
                   (kind == (uint32_t)BT_STRING << DVAL_BT_SHIFT || is_integral((int)(kind >> DVAL_BT_SHIFT)))) {
            // A cell without value.
            *w++ = (char)(0x40 + (kind >> DVAL_BT_SHIFT));
            ++c;
        } else {
            break;
        }
    }
other:
    *wp = w;
    return c;
}

}  // namespace

bool dval_text_put_flat(dval_text_out* o, const dval* cells, int n) {
    // The position lives in locals: stores of characters could alias the buffer's own fields. A
    // buffer not made yet (none) has no room: the first block asks for it.
    char* w = o->room(0);
    char* lim = o->limit();
    const dval* c = cells;
    const dval* const end = cells + (n > 0 ? n : 0);
    while (c < end) {
        const dval* stop = end - c > kFlatBlock ? c + kFlatBlock : end;
        const size_t block = (size_t)(stop - c) * kFlatCellRoom;
        if ((size_t)(lim - w) < block) {
            o->done(w);
            w = o->room(block);
            if (!w) return false;
            lim = o->limit();
        }
        // The strings of the first cells are fetched by the writer of the value around the array,
        // when there is one (see dval_text_fetch); the later ones here.
        c = c - cells < DVAL_TEXT_FETCH_CELLS ? put_flat_block<false>(&w, c, stop, end - 1)
                                              : put_flat_block<true>(&w, c, stop, end - 1);
        if (c < stop) {
            // A cell the usual paths do not take: on its own, with room of its own.
            o->done(w);
            if (!dval_text_put(o, c, 0)) return false;
            ++c;
            w = o->room(0);
            lim = o->limit();
        }
    }
    o->done(w);
    return true;
}

dstr* dval_text_write(MTXID mtx, dstr* out, const dval* cell, int deep) {
    VRK_NONNIL_AT(kSrc, cell);
    return dval_text_write_with(mtx, out, dval_text_put, cell, deep);
}

dstr* dval_text_write_with(MTXID mtx, dstr* out, bool (*write)(dval_text_out*, const dval*, int), const dval* cell,
                           int deep) {
    if (!out) {
        dval_text_out buf(mtx);
        return write(&buf, cell, deep) ? buf.take() : nullptr;
    }
    dval_text_out buf;
    return finish(mtx, out, write(&buf, cell, deep), buf);
}


namespace {

// The readers of single values, out of line: read_value, through which every value inside a
// container is read, then stays a dispatcher that jumps on without a frame of its own.
[[gnu::noinline]] const char* read_integral_value(const char* p, const char* end, dval* cell, int bt) {
    return read_integral(p, end, cell, bt);
}
[[gnu::noinline]] const char* read_float_value(const char* p, const char* end, dval* cell) {
    return read_float(p, end, cell);
}
[[gnu::noinline]] const char* read_string_value(MTXID mtx, const char* p, const char* end, dval* cell) {
    return dstr_from_ascii(mtx, p, end, cell);
}
[[gnu::noinline]] const char* fail_value(int line, int id) { return fail(kSrc, line, id); }
// A container whose slots are not at hand yet (or whose nesting is too deep).
[[gnu::noinline]] const char* read_container(MTXID mtx, const char* p, const char* end, dval* cell, int deep,
                                            int depth, int bt) {
    const dval_container_slots* s = container_slots(bt);
    if (depth >= DVAL_TEXT_MAX_DEPTH || !s || !s->deserialize) return fail_value(__LINE__, format_error(bt));
    return s->deserialize(mtx, p, end, cell, deep, depth + 1);
}

const char* read_value(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!p || p >= end) return fail_value(__LINE__, 5300);
    int bt = dutl_lblc2bt((unsigned char)*p);
    switch (bt) {
        case BT_INTEGER: case BT_BOOLEAN: case BT_ENUM: case BT_BSITE: case BT_COLLECTOR: case BT_CONNECTOR:
        case BT_CV: case BT_PROCESSOR: case BT_PRODUCT: case BT_TIME:
            return read_integral_value(p, end, cell, bt);
        case BT_FLOAT:
            return read_float_value(p, end, cell);
        case BT_VOID: {
            bool init = (unsigned char)*p >= 0x60;
            cell->tag = ((uint32_t)BT_VOID << DVAL_BT_SHIFT) | (init ? DVAL_TAG_INIT : 0);
            cell->owner = MTXID_BAD;
            cell->payload.i = 0;
            return p + 1;
        }
        case BT_STRING:
            return read_string_value(mtx, p, end, cell);
        case BT_BINARY:
            return deep ? bnry_from_ascii_raw(mtx, p, end, cell) : bnry_from_ascii(mtx, p, end, cell);
        case BT_GENERIC:
            return read_generic(mtx, p, end, cell, deep, depth);
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP: {
            const dval_container_slots* s = g_slots[slots_index(bt)];
            if (s && depth < DVAL_TEXT_MAX_DEPTH && s->deserialize)
                return s->deserialize(mtx, p, end, cell, deep, depth + 1);
            return read_container(mtx, p, end, cell, deep, depth, bt);
        }
        default:
            return fail_value(__LINE__, 5300);
    }
}

}  // namespace

namespace {
// A top-level read: its arrays and record bodies share the cells its text can hold.
[[gnu::noinline]] const char* read_top(MTXID mtx, const char* p, const char* end, dval* cell, int deep,
                                      int depth) {
    int64_t saved = dval_text_cells_left;
    dval_text_cells_left = (p && p < end) ? end - p : 0;
    const char* q = read_value(mtx, p, end, cell, deep, depth);
    dval_text_cells_left = saved;
    return q;
}
}  // namespace

const char* dval_text_read(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
    if (depth > 0) return read_value(mtx, p, end, cell, deep, depth);
    // A lone integral value (a remote call's usual argument) holds no cells: read at once.
    if (p && p < end) {
        const int bt = dutl_lblc2bt((unsigned char)*p);
        switch (bt) {
            case BT_INTEGER: case BT_BOOLEAN: case BT_ENUM: case BT_BSITE: case BT_COLLECTOR: case BT_CONNECTOR:
            case BT_CV: case BT_PROCESSOR: case BT_PRODUCT: case BT_TIME:
                VRK_NONNIL_AT(kSrc, cell);
                return read_integral(p, end, cell, bt);
            default:
                break;
        }
    }
    return read_top(mtx, p, end, cell, deep, depth);
}

namespace {

// The map of the distinct-key check (see dval_text_key_marks): a key marks its slot with the
// stamp of the current check, and finds it marked twice when the slot holds that stamp already.
// A check is cleared by taking the next stamp; the slots themselves only when the stamps wrap.
constexpr int kMarkBits = 14;
alignas(64) uint8_t g_mark_slots[1 << kMarkBits];
uint8_t g_mark_stamp = 1;

inline void mark_key(dval_text_key_marks* m, uint64_t hash) {
    if (m->count < 0) return;
    if (m->count == DVAL_TEXT_MARKED_KEYS) {
        dval_text_unmark(m);
        return;
    }
    uint8_t& slot = g_mark_slots[hash >> (64 - kMarkBits)];
    m->twice |= slot == g_mark_stamp;
    slot = g_mark_stamp;
    ++m->count;
}

// Marks the keys of cells read otherwise than in a run's quick way.
void mark_cells(dval_text_key_marks* m, const dval* cells, int n) {
    for (int k = 0; k < n && m->count >= 0; ++k) {
        const dval* c = cells + k;
        uint64_t h = DVAL_TEXT_NIL_HASH;
        if (dval_has_init(c)) {
            if (dval_raw_basetype(c) == BT_STRING) {
                const dstr* d = static_cast<const dstr*>(dval_get_ptr(c));
                h = d ? dval_text_key_hash(dstr_text(d), (size_t)dstr_length(d)) : dval_text_key_hash("", 0);
            } else {
                h = dval_text_word_hash(dval_get_word(c));
            }
        }
        mark_key(m, h);
    }
}

// For each length up to 32: the block of a string of that length (header and capacity), what it
// takes of a chunk, its header word (capacity, then length + 1), the length's share of its key
// hash, and the length's text ("l", the digits, ","; a word with the bytes past it masked off).
struct short_string {
    uint32_t block;
    uint32_t need;
    uint64_t sized;  // the block's size as its header word holds it
    uint64_t head;
    uint64_t seed;
    uint32_t form;
    uint32_t mask;
};
struct short_string_table {
    short_string at[33];
    constexpr short_string_table() : at() {
        for (uint32_t len = 0; len <= 32; ++len) {
            const uint64_t cap = len + 1 < 8 ? 8 : len + 1;
            at[len].block = (uint32_t)(sizeof(dstr) + cap);
            at[len].need = (uint32_t)mtx_carve_need(sizeof(dstr) + cap);
            at[len].sized = mtx_carve_sized(sizeof(dstr) + cap);
            at[len].head = cap | uint64_t{len + 1} << 32;
            at[len].seed = dval_text_key_seed(len);
            if (len < 10) {
                at[len].form = 'l' | (48u + len) << 8 | uint32_t{','} << 16;
                at[len].mask = 0xffffffu;
            } else {
                at[len].form = 'l' | (48u + len / 10) << 8 | (48u + len % 10) << 16 | uint32_t{','} << 24;
                at[len].mask = 0xffffffffu;
            }
        }
    }
};
constexpr short_string_table kShortStrings;

// The key marks of a run of strings, held where the compiler can keep them in registers (the
// stores of the cells could alias the caller's marks): keys left before the marks are given up,
// and the stamp. A slot marked twice (seldom) is noted in the marks at once.
struct run_marks {
    int left;
    uint8_t stamp;
};

template <bool kMarks>
const char* read_string_run(MTXID mtx, const char* p, const char* end, dval* cells, int n, int bt, int* done,
                            dval_text_key_marks* marks);

// What a string of up to 23 characters (as nearly all are) takes of a chunk at most, and what a
// string read in the quick way takes of the text (its length and the characters, 36 of which are
// tested from its start).
constexpr size_t kUsualLength = 23;
constexpr size_t kUsualNeed = mtx_carve_need(sizeof(dstr) + kUsualLength + 1);
constexpr size_t kQuickText = 36;

// Up to n strings of a run into cells; *done: how many. Their blocks are carved through a run of
// the context, which is ended around the reader of any string (it carves on its own) and at the
// end. With kMarks each string marks its key (the marks are taken and not given up).
template <bool kMarks>
[[gnu::noinline]]
const char* read_string_run(MTXID mtx, const char* p, const char* end, dval* cells, int n, [[maybe_unused]] int bt,
                            int* done, dval_text_key_marks* marks) {
    static_assert(offsetof(dstr, length) == 4, "the length follows the capacity");
    static_assert(offsetof(dval, owner) == 4, "the owner follows the tag");
    const uint32_t tag = ((uint32_t)BT_STRING << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    const uint64_t head = (uint64_t)tag | (uint64_t)(uint32_t)mtx << 32;
    // Each string takes one block of the context: its next chunk is made to hold as many short
    // strings (as most are), within bounds.
    auto begin = [mtx](int strings) { return mtx_carve_begin(mtx, dval_text_run_bytes(strings)); };
    mtx_carve_run run = begin(n);
    dval* c = cells;
    dval* const stop = cells + n;
    bool given_up = false;
    while (c < stop && p < end) {
#if defined(__SSE2__)
        run_marks rm{};
        if constexpr (kMarks) rm = {DVAL_TEXT_MARKED_KEYS - marks->count, g_mark_stamp};
        // One string of the usual kind at p into c: a length of one or two digits, at most 32
        // characters without escapes or NULs; 0 when read, 1 when the string is not of that kind
        // (nothing is read), 2 when memory failed. With kChecked its block is carved as the run
        // allows, else the caller has made sure that the chunk holds it if it takes no more than
        // kUsualNeed (for a longer one, 3 asks for it with kChecked).
        // What the blocks placed without checks share (set before each series of them).
        uint64_t base = 0;
        auto one = [&](auto checked) __attribute__((always_inline)) -> int {
            constexpr bool kChecked = decltype(checked)::value;
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            // The next string's place waits for this one's length: it is taken from the digits
            // at once, and the first word is checked against the length's text beside it.
            const uint32_t c1 = u[1], c2 = u[2];
            size_t len;
            const unsigned char* b;
            if (c2 == ',') {
                len = c1 - 48u;
                b = u + 3;
            } else {
                len = c1 * 10 + c2 - 528u;
                b = u + 4;
            }
            if (len > (kChecked ? 32 : kUsualLength)) [[unlikely]]
                return len > 32 ? 1 : 3;
            const short_string& z = kShortStrings.at[len];
            uint32_t w;
            std::memcpy(&w, u, 4);
            if ((w & z.mask) != z.form) [[unlikely]]
                return 1;
            // The string's block and cell; its text, which the caller copies as its length's
            // class allows (null when memory failed).
            auto place = [&]() __attribute__((always_inline)) -> char* {
                dstr* s;
                if constexpr (kChecked) {
                    s = static_cast<dstr*>(mtx_carve_cut_small(run, z.block, z.need));
                    if (!s) return nullptr;
                } else {
                    s = static_cast<dstr*>(mtx_carve_place_shared(run.at, base, z.sized));
                    run.at += z.need;
                }
                std::memcpy(static_cast<void*>(s), &z.head, 8);
                std::memcpy(static_cast<void*>(c), &head, 8);
                dval_set_ptr(c, s);
                ++c;
                p = reinterpret_cast<const char*>(b + len);
                return dstr_text(s);
            };
            // The characters are tested as whole words, and copied so: those of 8 to 16 as their
            // first and last eight, those of 17 to 32 as their first and last sixteen, shorter
            // ones as the first sixteen, of which only the first `len` count.
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
            uint64_t h = 0;
            if (len - 8 <= 8) {
                const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + len - 8));
                if (special_lanes(_mm_unpacklo_epi64(first, last)) & 0xffffu) [[unlikely]]
                    return 1;
                char* t = place();
                if (kChecked && !t) [[unlikely]]
                    return 2;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(t), first);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(t + len - 8), last);
                t[len] = '\0';
                // Keys of 8 to 16 characters hash their first and last eight.
                if constexpr (kMarks)
                    h = dval_text_key_mix(z.seed, (uint64_t)_mm_cvtsi128_si64(first),
                                          (uint64_t)_mm_cvtsi128_si64(last));
            } else if (len > 16) {
                const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + len - 16));
                if (special_lanes2(first, last)) [[unlikely]]
                    return 1;
                char* t = place();
                if (kChecked && !t) [[unlikely]]
                    return 2;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(t), first);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(t + len - 16), last);
                t[len] = '\0';
                if constexpr (kMarks) h = dval_text_key_hash(reinterpret_cast<const char*>(b), len);
            } else {
                if ((size_t)__builtin_ctz(special_lanes(first) | 1u << 16) < len) [[unlikely]]
                    return 1;
                char* t = place();
                if (kChecked && !t) [[unlikely]]
                    return 2;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(t), first);  // the text has room for 8
                t[len] = '\0';
                if constexpr (kMarks) h = dval_text_key_hash(reinterpret_cast<const char*>(b), len);
            }
            if constexpr (kMarks) {
                uint8_t& slot = g_mark_slots[h >> (64 - kMarkBits)];
                if (slot == rm.stamp) [[unlikely]]
                    marks->twice = 1;
                slot = rm.stamp;
                if constexpr (kChecked) --rm.left;  // (else counted for the whole series)
            }
            return 0;
        };
        int r = 0;
        for (;;) {
            // As many strings as the chunk, the text at hand and the marks left certainly hold are
            // read without their checks.
            size_t k = (size_t)(stop - c);
            const size_t room = (size_t)(run.end - run.at) / kUsualNeed;
            const size_t text = end - p >= (ptrdiff_t)kQuickText ? (size_t)(end - p - kQuickText) / kQuickText + 1 : 0;
            k = k < room ? k : room;
            k = k < text ? k : text;
            if constexpr (kMarks) k = k < (size_t)rm.left ? k : (size_t)rm.left;
            if (k == 0) {
                if (c == stop || text == 0) break;
                if (kMarks && rm.left == 0) {
                    // A key past those the marks serve: given up, the rest read without them.
                    given_up = true;
                    break;
                }
                // A new chunk.
                r = one(std::true_type{});
                if (r) break;
                continue;
            }
            base = mtx_carve_base(run);
            dval* const from = c;
            do {
                r = one(std::false_type{});
            } while (r == 0 && --k);
            mtx_carve_owned(run, (size_t)(c - from));
            if constexpr (kMarks) rm.left -= (int)(c - from);
            if (r == 3) r = one(std::true_type{});
            if (r || c == stop) break;
        }
        if constexpr (kMarks) {
            marks->count = DVAL_TEXT_MARKED_KEYS - rm.left;
        }
        if (r == 2) {
            p = nullptr;
            goto out;
        }
        if (c >= stop || given_up) break;
#endif
        // (The quick way may stop at the end of the text.)
        if (p >= end || dutl_lblc2bt((unsigned char)*p) != BT_STRING) break;
        mtx_carve_end(run);
        p = read_string_any(mtx, p, end, c);
        run = begin((int)(stop - c));
        if (!p) break;
        ++c;
        if constexpr (kMarks) {
            mark_cells(marks, c - 1, 1);
            if (marks->count < 0) {
                given_up = true;
                break;
            }
        }
    }
out:
    mtx_carve_end(run);
    if (kMarks && given_up) {
        dval_text_unmark(marks);
        int rest = 0;
        p = read_string_run<false>(mtx, p, end, c, (int)(stop - c), BT_STRING, &rest, nullptr);
        c += rest;
    }
    *done = (int)(c - cells);
    return p;
}

#if defined(__SSE2__)
// The place of r's lowest set bit (r is not zero).
inline size_t low_bit(uint64_t r) {
#if defined(__x86_64__)
    size_t b;
    asm("tzcnt %1, %0" : "=r"(b) : "r"(r));  // as a 64-bit place (the builtin's int is widened again)
    return b;
#else
    return (size_t)__builtin_ctzll(r);
#endif
}

// What the blocks of a run of integral values use: the type character with value, each byte; the
// head of their cells; 2561 in each 16-bit lane (see eight_digits4).
struct integral_block_use {
    __m128i letter;
    __m128i pair;
    uint64_t head;
};

// Eight values with a value each (type character 0x60 + their type, then one to eight digits,
// followed by neither a digit nor a '-', as nearly all are) at p, within its 64 bytes (all at
// hand), into c: the bytes they take, or 0 when the eight are not all of that kind (nothing is
// read). Each value is found from masks of the type characters and digits, so that none waits for
// the one before; the eight are converted together from the eight bytes ending with each. Those
// bytes may start up to six bytes before p: with kFirst (p at the run's start) the first three
// values are taken from p's own bytes instead.
template <bool kFirst>
[[gnu::always_inline]] inline size_t read_integral_block(const char* p, dval* c, const integral_block_use& u) {
    uint64_t L = 0, N = 0;  // type characters, and bytes that are no digit
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        L |= (uint64_t)(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(v, u.letter)) << (16 * k);
        // Bytes past '9' reach 128 at least, those before '0' wrap to 128 and more.
        const __m128i x = _mm_adds_epu8(_mm_sub_epi8(v, _mm_set1_epi8('0')), _mm_set1_epi8(118));
        N |= (uint64_t)(uint32_t)_mm_movemask_epi8(x) << (16 * k);
    }
    // The last digit of each value: a digit followed by no digit (the window's last byte is none:
    // what follows it is unseen).
    const uint64_t r0 = ~N & (N >> 1);
    const uint64_t r1 = r0 & (r0 - 1), r2 = r1 & (r1 - 1), r3 = r2 & (r2 - 1), r4 = r3 & (r3 - 1);
    const uint64_t r5 = r4 & (r4 - 1), r6 = r5 & (r5 - 1), r7 = r6 & (r6 - 1);
    if (r7 == 0) return 0;
    const size_t t0 = low_bit(r0), t1 = low_bit(r1), t2 = low_bit(r2), t3 = low_bit(r3);
    const size_t t4 = low_bit(r4), t5 = low_bit(r5), t6 = low_bit(r6), t7 = low_bit(r7);
    // The eight bytes ending with each value, its digits masked from them. The masks are taken
    // before the values are known to be of the usual kind: each place lies within the window.
    auto ending = [p](size_t t, int lane) -> __m128i {
        if (kFirst && lane < 3 && t < 7) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            return _mm_cvtsi64_si128((int64_t)(w << (8 * (7 - t))));
        }
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + t - 7));
    };
    auto digits = [](size_t nd) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kTopDigits.by[nd]));
    };
    const __m128i m01 = _mm_unpacklo_epi64(digits(t0), digits(t1 - t0 - 1));
    const __m128i m23 = _mm_unpacklo_epi64(digits(t2 - t1 - 1), digits(t3 - t2 - 1));
    const __m128i m45 = _mm_unpacklo_epi64(digits(t4 - t3 - 1), digits(t5 - t4 - 1));
    const __m128i m67 = _mm_unpacklo_epi64(digits(t6 - t5 - 1), digits(t7 - t6 - 1));
    // Up to the eighth value's end: a type character first, then only type characters and digits,
    // never two type characters together nor nine digits (a mask with top bits); then no '-'.
    const uint64_t range = (uint64_t{2} << t7) - 1;
    const unsigned long_ones =
        (unsigned)_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(m01, m23), _mm_or_si128(m45, m67)));
    if (((((N ^ L) | (L & (L >> 1))) & range) | (~L & 1) | long_ones) != 0 || p[t7 + 1] == '-') return 0;
    const __m128i a = _mm_and_si128(_mm_unpacklo_epi64(ending(t0, 0), ending(t1, 1)), m01);
    const __m128i b = _mm_and_si128(_mm_unpacklo_epi64(ending(t2, 2), ending(t3, 3)), m23);
    const __m128i e = _mm_and_si128(_mm_unpacklo_epi64(ending(t4, 4), ending(t5, 5)), m45);
    const __m128i f = _mm_and_si128(_mm_unpacklo_epi64(ending(t6, 6), ending(t7, 7)), m67);
    // The cells: the head, then the value (at most 99999999, so its upper word is zero).
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = eight_digits4(a, b, u.pair), hi = eight_digits4(e, f, u.pair);
    const __m128i v[4] = {_mm_unpacklo_epi32(lo, zero), _mm_unpackhi_epi32(lo, zero),
                          _mm_unpacklo_epi32(hi, zero), _mm_unpackhi_epi32(hi, zero)};
    for (int k = 0; k < 4; ++k) {
        std::memcpy(static_cast<void*>(c + 2 * k), &u.head, 8);
        std::memcpy(static_cast<void*>(c + 2 * k + 1), &u.head, 8);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&c[2 * k].payload), v[k]);
        _mm_storeh_pd(reinterpret_cast<double*>(&c[2 * k + 1].payload), _mm_castsi128_pd(v[k]));
    }
    return t7 + 1;
}
#endif

// Up to n integral values of base type bt into cells; *done: how many. Kept out of line, and out of
// GCC's interprocedural guesses, where the compiler has the attribute.
#if defined(__clang__)
#define VRK_OUT_OF_LINE [[gnu::noinline]]
#else
#define VRK_OUT_OF_LINE [[gnu::noinline, gnu::noipa]]
#endif
VRK_OUT_OF_LINE const char* read_integral_run(MTXID, const char* p, const char* end, dval* cells, int n,
                                                int bt, int* done, dval_text_key_marks* marks) {
    const auto with_value = (unsigned char)(0x60 + bt);
    const uint32_t tag = ((uint32_t)bt << DVAL_BT_SHIFT) | DVAL_TAG_INIT;
    int i = 0;
#if defined(__SSE2__)
    const char* const start = p;
    integral_block_use use{_mm_set1_epi8((char)with_value), _mm_set1_epi16(2561),
                           (uint64_t)tag | (uint64_t)(uint32_t)MTXID_BAD << 32};
    asm("" : "+x"(use.pair));  // kept a multiplication (not shifts and adds: more instructions)
#endif
    while (i < n && p < end) {
        int single = n - i;  // values read one at a time before blocks are tried again
#if defined(__SSE2__)
        // Blocks of eight, as many as the values and the text left certainly hold (a block takes
        // at most 63 bytes) without their checks; after one that is not all of the usual kind, the
        // next eight values one at a time.
        size_t k = (size_t)(n - i) / 8;
        const size_t room = end - p >= 64 ? (size_t)(end - p - 64) / 64 + 1 : 0;
        k = k < room ? k : room;
        if (k > 0) {
            dval* c = cells + i;
            dval* const last = c + 8 * k;
            size_t taken = p - start >= 6 ? read_integral_block<false>(p, c, use)
                                          : read_integral_block<true>(p, c, use);
            while (taken) {
                p += taken;
                c += 8;
                if (c == last) break;
                taken = read_integral_block<false>(p, c, use);
            }
            i = (int)(c - cells);
            if (c == last) continue;
            single = n - i < 8 ? n - i : 8;
        }
#endif
        for (const int stop = i + single; i < stop && p < end; ++i) {
            // A value of up to seven digits followed by neither a digit nor a '-', as nearly all
            // are, read here; anything else by the reader of integral values.
            if ((unsigned char)*p == with_value && end - p >= 12) {
                const char* q = p + 1;
                const bool neg = *q == '-';
                q += neg;
                uint32_t v;
                const int nd = swar_digits(q, &v);
                if (nd > 0 && q[nd] != '-') {
                    dval* c = cells + i;
                    dval_set_head(c, tag, MTXID_BAD);
                    dval_set_ival(c, neg ? (int32_t)(0u - v) : (int32_t)v);
                    p = q + nd;
                    continue;
                }
            }
            if (dutl_lblc2bt((unsigned char)*p) != bt) goto out;
            p = read_integral(p, end, cells + i, bt);
        }
    }
out:
    if (marks) mark_cells(marks, cells, i);
    *done = i;
    return p;
}

}  // namespace

const char* dval_text_read_flat_run(MTXID mtx, const char* p, const char* end, dval* cells, int n, int bt,
                                    int* done, dval_text_key_marks* marks) {
    if (bt == BT_STRING) {
        // (One order of arguments for all three, kept as it is, so that each is reached by a jump.)
        if (marks && marks->count >= 0) return read_string_run<true>(mtx, p, end, cells, n, bt, done, marks);
        return read_string_run<false>(mtx, p, end, cells, n, bt, done, nullptr);
    }
    return read_integral_run(mtx, p, end, cells, n, bt, done, marks);
}


void dval_text_unmark(dval_text_key_marks* marks) {
    if (marks->count > 0 && ++g_mark_stamp == 0) {
        // Once every 255 checks.
        std::memset(g_mark_slots, 0, sizeof g_mark_slots);
        g_mark_stamp = 1;
    }
    marks->count = -1;
}

