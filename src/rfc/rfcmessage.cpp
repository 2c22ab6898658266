// The message header: taking a message apart in place (rfc_parse_msg) and putting it back. The
// layer's own form (its id, an empty text, the number 0, a known kind, the tag "rfc") is found with
// one search; any other form is cut separator by separator.
#include "rfc/rfcio_impl.h"

#include <climits>
#include <cstring>

#include "runtime/estack.h"

using namespace rfc_io;

namespace {

const char kSrc[] = "src/rfc/rfcmessage.cpp";

bool parse_long(const char* p, long* out) {
    if (p[0] == '0' && p[1] == '\0') {  // the number of every message the layer sends
        *out = 0;
        return true;
    }
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (*p == '\0') return false;
    int64_t v = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<long>(v);
    return true;
}

// Takes apart a message scan_own_msg found in the layer's own form, as rfc_parse_msg does.
bool parse_own_msg(char* message, char* end, rfc_msg& m) {
    own_fields f;
    if (!scan_own_msg(message, end, f)) return false;
    char* const q = f.id_end;
    char* const cuts[8] = {message + 5, message + 14, q, q + 1, q + 3, f.tag - 1, f.tag + 3, f.semi};
    for (int i = 0; i < 8; ++i) {
        *cuts[i] = '\0';
        m.cuts[i] = cuts[i];
    }
    m.id = f.id;
    m.number = 0;
    m.kind = f.kind;
    m.text = q + 1;
    m.tag = f.tag;
    m.sender = f.tag + 4;
    m.body = f.semi + 1;
    m.body_length = static_cast<int>(end - f.semi) - 2;
    end[-1] = '\0';
    return true;
}

}  // namespace

const char kSeparators[] = ",;,,,,,;";

namespace {

// Any message, its fields found by searching for their separators in turn.
int parse_msg_searching(char* message, int length, rfc_msg* out) {
    char* cuts[8];
    char* end = message + (length > 0 ? length : 0);
    char* p = message;
    bool ok = length >= RFC_PREAMBLE_SIZE && std::memcmp(message, "!RFC!", 5) == 0;
    int first = 0;
    if (ok && message[5] == ',' && message[14] == ';') {
        // The preamble as the reader checked it: its comma and semicolon are the first two
        // separators unless a ';' hides among its eight digits.
        uint64_t digits;
        std::memcpy(&digits, message + 6, sizeof digits);
        const uint64_t x = digits ^ 0x3B3B3B3B3B3B3B3BULL;  // ';' bytes become zero
        if (((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) == 0) {
            cuts[0] = message + 5;
            cuts[1] = message + 14;
            p = message + 15;
            first = 2;
        }
    }
    for (int i = first; ok && i < 8; ++i) {
        char* s = static_cast<char*>(std::memchr(p, kSeparators[i], static_cast<size_t>(end - p)));
        if (s == nullptr) {
            ok = false;
            break;
        }
        cuts[i] = s;
        p = s + 1;
    }
    // The body runs to the byte before the terminator.
    const int body_length = ok ? static_cast<int>(end - p) - 1 : -1;
    if (!ok || body_length < 0) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_PARSE_MSG, rfc_quote(message, length), nullptr);
        return 0;
    }
    for (char* c : cuts) *c = '\0';
    // Filled in place: this runs for every message read.
    rfc_msg& m = *out;
    const char* id_text = cuts[1] + 1;
    const char* number_text = cuts[3] + 1;
    const char* kind = cuts[4] + 1;
    const size_t kind_length = static_cast<size_t>(cuts[5] - kind);
    m.text = cuts[2] + 1;
    m.tag = cuts[5] + 1;
    m.sender = cuts[6] + 1;
    m.body = p;
    m.body_length = body_length;
    for (int i = 0; i < 8; ++i) m.cuts[i] = cuts[i];
    ok = parse_long(id_text, &m.id) && parse_long(number_text, &m.number) &&
         static_cast<size_t>(cuts[7] - m.sender) <= static_cast<size_t>(RFC_MAX_ADDRESS);
    const auto is = [&](const char* word, size_t n) { return kind_length == n && std::memcmp(kind, word, n) == 0; };
    if (is("request", 7)) {
        m.kind = RFC_KIND_REQUEST;
    } else if (is("reply", 5)) {
        m.kind = RFC_KIND_REPLY;
    } else if (is("ping", 4)) {
        m.kind = RFC_KIND_PING;
    } else {
        ok = false;
    }
    if (!ok) {
        // The fields were cut: quote the header part that is still one text.
        estack_push(2, kSrc, __LINE__, 0, RFC_E_PARSE_MSG, rfc_quote(id_text, static_cast<int>(end - id_text)),
                    nullptr);
        return 0;
    }
    m.body[m.body_length] = '\0';
    return 1;
}

}  // namespace

int rfc_parse_msg(char* message, int length, rfc_msg* out) {
    if (out == nullptr) {
        rfc_msg unused;
        return rfc_parse_msg(message, length, &unused);
    }
    if (length >= RFC_PREAMBLE_SIZE && parse_own_msg(message, message + length, *out)) return 1;
    return parse_msg_searching(message, length, out);
}

void rfc_unparse_msg(const rfc_msg& m) {
    for (int i = 0; i < 8; ++i) {
        if (m.cuts[i] != nullptr) *m.cuts[i] = kSeparators[i];
    }
}
