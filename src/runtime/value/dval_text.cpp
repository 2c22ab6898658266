#include "runtime/value/dval_text.h"

#include <charconv>
#include <cstring>
#include <string>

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Largest length or count a reader takes: what the remaining text can hold, and never more than
// the 32-bit objects allow.
int64_t count_limit(const char* p, const char* end) {
    int64_t left = end - p;
    return left < 0x3fffffff ? left : 0x3fffffff;
}

dstr* append(MTXID mtx, dstr* out, const std::string& text) {
    if (text.empty()) return out;
    return dstr_append(mtx, out, text.data(), text.size());
}

dstr* ensure(MTXID mtx, dstr* out) { return out ? out : dstr_create(mtx, nullptr, 0); }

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
const char* read_integral(const char* p, const char* end, dval* cell, int bt) {
    bool nil = (unsigned char)*p < 0x60;
    ++p;
    cell->tag = (uint32_t)bt << DVAL_BT_SHIFT;
    cell->owner = MTXID_BAD;
    cell->payload.i = 0;
    if (nil) return p;
    // The value as a decimal long (white space and a sign allowed), clamped to 32 bits; the
    // position moves over the '-' and digit characters only.
    dval_set_ival(cell, dval_text_to_int(p, (size_t)(end - p), 10));
    dval_set_flags(cell, INIT);
    while (p < end && (*p == '-' || is_digit(*p))) ++p;
    return p;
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
// String escaping
// ------------------------------------------------------------------------------------------------
void dval_text_escape(const char* text, size_t len, std::string* out) {
    for (size_t i = 0; i < len; ++i) {
        unsigned char b = (unsigned char)text[i];
        if (b == 0x27) {
            out->push_back('\x27');
            out->push_back('\x47');
        } else if (b == 0x22) {
            out->push_back('\x27');
            out->push_back('\x42');
        } else if (b == 0x60) {
            out->push_back('\x22');
            out->push_back('\x40');
        } else if (b < 0x20) {
            out->push_back('\x27');
            out->push_back((char)(b + 0x20));
        } else if (b >= 0x80 && b <= 0x9f) {
            out->push_back('\x22');
            out->push_back((char)(b - 0x20));
        } else if (b >= 0xa0) {
            out->push_back('\x60');
            out->push_back((char)(b - 0x80));
        } else {
            out->push_back((char)b);
        }
    }
}

const char* dval_text_unescape(const char* p, const char* end, size_t count, std::string* out) {
    for (size_t i = 0; i < count; ++i) {
        if (p >= end) return nullptr;
        unsigned char b = (unsigned char)*p++;
        if (b == 0x27 || b == 0x22 || b == 0x60) {
            if (p >= end) return nullptr;
            unsigned char c = (unsigned char)*p++;
            if (b == 0x27) out->push_back((char)(unsigned char)(c - 0x20));
            else if (b == 0x22) out->push_back((char)(unsigned char)(c + 0x20));
            else out->push_back((char)(unsigned char)(c + 0x80));
        } else {
            out->push_back((char)b);
        }
    }
    return p;
}

// ------------------------------------------------------------------------------------------------
// Strings
// ------------------------------------------------------------------------------------------------
dstr* dstr_to_ascii(MTXID mtx, dstr* out, const dval* cell) {
    out = ensure(mtx, out);
    if (!out) return nullptr;
    const dstr* s = dval_has_init(cell) ? static_cast<const dstr*>(dval_get_ptr(cell)) : nullptr;
    if (!dval_has_init(cell)) return dstr_append_char(mtx, out, 'L');
    // Built aside: the string written may be the output string itself.
    size_t len = s ? (size_t)dstr_length(s) : 0;
    std::string text(1, 'l');
    text += std::to_string(len);
    text += ',';
    if (s) dval_text_escape(dstr_text(s), len, &text);
    return append(mtx, out, text);
}

const char* dstr_from_ascii(MTXID mtx, const char* p, const char* end, dval* cell) {
    if ((unsigned char)*p < 0x60) {
        cell->tag = (uint32_t)BT_STRING << DVAL_BT_SHIFT;
        cell->owner = mtx;
        cell->payload.i = 0;
        return p + 1;
    }
    int64_t len;
    const char* q = read_len(p, end, count_limit(p, end), &len);
    if (!q) return fail(kStrSrc, __LINE__, 5400);
    std::string text;
    text.reserve((size_t)len);
    q = dval_text_unescape(q, end, (size_t)len, &text);
    if (!q) return fail(kStrSrc, __LINE__, 5400);
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    dstr* s = dstr_create(mtx, nullptr, text.size());
    if (!s) return nullptr;
    std::memcpy(dstr_text(s), text.data(), text.size());
    dstr_text(s)[text.size()] = '\0';
    s->length = (uint32_t)(text.size() + 1);
    cell->tag = ((uint32_t)BT_STRING << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    cell->owner = mtx;
    dval_set_ptr(cell, s);
    return q;
}

// ------------------------------------------------------------------------------------------------
// Byte strings
// ------------------------------------------------------------------------------------------------
namespace {

dstr* write_binary(MTXID mtx, dstr* out, const dval* cell, bool deep) {
    out = ensure(mtx, out);
    if (!out) return nullptr;
    if (!dval_has_init(cell)) return dstr_append_char(mtx, out, 'S');
    const bnry* b = static_cast<const bnry*>(dval_get_ptr(cell));
    uint32_t len = b ? b->length : 0;
    std::string text(1, 's');
    text += std::to_string(len);
    text += ',';
    for (uint32_t i = 0; i < len; ++i) {
        unsigned char c = bnry_data(b)[i];
        if (deep) {
            text.push_back((char)c);
        } else {
            text.push_back(kHex[c >> 4]);
            text.push_back(kHex[c & 15]);
        }
    }
    return append(mtx, out, text);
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

dstr* bnry_serialize(MTXID mtx, dstr* out, const dval* cell) { return write_binary(mtx, out, cell, false); }
dstr* bnry_serialize_deep(MTXID mtx, dstr* out, const dval* cell) { return write_binary(mtx, out, cell, true); }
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

dstr* write_generic(MTXID mtx, dstr* out, const dval* cell, int deep) {
    out = ensure(mtx, out);
    if (!out) return nullptr;
    if (!dval_has_init(cell)) return dstr_append_char(mtx, out, 'O');
    out = dstr_append_char(mtx, out, 'o');
    if (!out) return nullptr;
    dval held = *cell;
    dval_set_generic(&held, 0);
    return dval_text_write(mtx, out, &held, deep);
}

const char* read_generic(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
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

dstr* gnrc_serialize(MTXID mtx, dstr* out, const dval* cell) { return write_generic(mtx, out, cell, 0); }
dstr* gnrc_serialize_deep(MTXID mtx, dstr* out, const dval* cell) { return write_generic(mtx, out, cell, 1); }
const char* gnrc_deserialize(MTXID mtx, const char* p, const char* end, dval* cell, int depth) {
    return read_generic(mtx, p, end, cell, 0, depth);
}
const char* gnrc_deserialize_deep(MTXID mtx, const char* p, const char* end, dval* cell, int depth) {
    return read_generic(mtx, p, end, cell, 1, depth);
}

// ------------------------------------------------------------------------------------------------
// Dispatchers
// ------------------------------------------------------------------------------------------------
dstr* dval_text_write(MTXID mtx, dstr* out, const dval* cell, int deep) {
    VRK_NONNIL_AT(kSrc, cell);
    int bt = dval_get_basetype(cell);
    switch (bt) {
        case BT_INTEGER: case BT_BOOLEAN: case BT_ENUM: case BT_BSITE: case BT_COLLECTOR: case BT_CONNECTOR:
        case BT_CV: case BT_PROCESSOR: case BT_PRODUCT: case BT_TIME: case BT_FLOAT: case BT_VOID: {
            out = ensure(mtx, out);
            if (!out) return nullptr;
            bool init = dval_has_init(cell);
            if (init && bt == BT_FLOAT) {
                std::string text(1, (char)(0x60 + bt));
                text += dval_float_text(dval_get_fval(cell));
                return append(mtx, out, text);
            }
            // Integral values are written in place: table keys take this path on every lookup.
            char text[16];
            text[0] = (char)((init ? 0x60 : 0x40) + bt);
            char* end = text + 1;
            if (init && bt != BT_VOID) end = std::to_chars(end, text + sizeof text, dval_get_ival(cell)).ptr;
            return dstr_append(mtx, out, text, (size_t)(end - text));
        }
        case BT_STRING:
            return dstr_to_ascii(mtx, out, cell);
        case BT_BINARY:
            return deep ? bnry_serialize_deep(mtx, out, cell) : bnry_serialize(mtx, out, cell);
        case BT_GENERIC:
            return deep ? gnrc_serialize_deep(mtx, out, cell) : gnrc_serialize(mtx, out, cell);
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP: {
            const dval_container_slots* s = dval_container_slots_of(bt);
            if (!s || !s->serialize) {
                dval_internal_error(kSrc, __LINE__, "no text form for this container type");
                return nullptr;
            }
            out = ensure(mtx, out);
            if (!out) return nullptr;
            return s->serialize(mtx, out, cell, deep);
        }
        default:
            dval_internal_error(kSrc, __LINE__, "value of a base type without text form");
            return nullptr;
    }
}

namespace {
// Cells the arrays and record bodies of the current top-level read may still claim (each is
// allocated before its contents are read: without a common bound a short text of nested values
// could ask for gigabytes).
// -1 outside a top-level read (a type's reader called on its own bounds only its own counts).
int64_t g_cells_left = -1;
}  // namespace

int dval_text_claim_cells(int64_t cells) {
    if (g_cells_left < 0) return cells >= 0;
    if (cells < 0 || cells > g_cells_left) return 0;
    g_cells_left -= cells;
    return 1;
}

namespace {

const char* read_value(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
    VRK_NONNIL_AT(kSrc, cell);
    if (!p || p >= end) return fail(kSrc, __LINE__, 5300);
    int bt = dutl_lblc2bt((unsigned char)*p);
    switch (bt) {
        case BT_INTEGER: case BT_BOOLEAN: case BT_ENUM: case BT_BSITE: case BT_COLLECTOR: case BT_CONNECTOR:
        case BT_CV: case BT_PROCESSOR: case BT_PRODUCT: case BT_TIME:
            return read_integral(p, end, cell, bt);
        case BT_FLOAT:
            return read_float(p, end, cell);
        case BT_VOID: {
            bool init = (unsigned char)*p >= 0x60;
            cell->tag = ((uint32_t)BT_VOID << DVAL_BT_SHIFT) | (init ? DVAL_TAG_INIT : 0);
            cell->owner = MTXID_BAD;
            cell->payload.i = 0;
            return p + 1;
        }
        case BT_STRING:
            return dstr_from_ascii(mtx, p, end, cell);
        case BT_BINARY:
            return deep ? bnry_from_ascii_raw(mtx, p, end, cell) : bnry_from_ascii(mtx, p, end, cell);
        case BT_GENERIC:
            return read_generic(mtx, p, end, cell, deep, depth);
        case BT_ARRAY:
        case BT_TABLE:
        case BT_COMP: {
            const dval_container_slots* s = dval_container_slots_of(bt);
            if (depth >= DVAL_TEXT_MAX_DEPTH || !s || !s->deserialize) return fail(kSrc, __LINE__, format_error(bt));
            return s->deserialize(mtx, p, end, cell, deep, depth + 1);
        }
        default:
            return fail(kSrc, __LINE__, 5300);
    }
}

}  // namespace

const char* dval_text_read(MTXID mtx, const char* p, const char* end, dval* cell, int deep, int depth) {
    if (depth > 0) return read_value(mtx, p, end, cell, deep, depth);
    // A top-level read: its arrays and record bodies share the cells its text can hold.
    int64_t saved = g_cells_left;
    g_cells_left = (p && p < end) ? end - p : 0;
    const char* q = read_value(mtx, p, end, cell, deep, depth);
    g_cells_left = saved;
    return q;
}

const char* dval_text_count(const char* p, const char* end, int64_t limit, int64_t* count) {
    if (p >= end || !is_digit(*p)) return nullptr;
    int64_t v = 0;
    for (; p < end && is_digit(*p); ++p) {
        v = v * 10 + (*p - '0');
        if (v > limit) return nullptr;
    }
    *count = v;
    return p;
}
