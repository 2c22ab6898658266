// Strings and tokens.
#include "platform/strtok.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <string>

#include "platform/vrk_assert.h"

// Copies, compares, converts, trims and scans terminated text. The white-space variants pass
// kSpaceSet to a general function, and in_set decides whether a character is a delimiter. Scanners
// clamp the caller's index to the text and leave it alone when they fail, except String_GetWord,
// which may already have skipped white space. Functions that return text hand a temporary string
// to store, which fills their own static buffer. Comparison and case conversion can fall back on
// two process-wide modes.
static const char kSrc[] = "platform/String";

namespace {

const char kSpaceSet[] = " \t\n";
constexpr size_t kMaxText = STRING_BUFFER_SIZE - 1;

// testhooks::strtok_reset repeats these two initial values, so they must change together.
int g_compare_mode = 2;
int g_case_mode = 1;

// strchr also finds the terminator of the set, so without the first test the end of a text would
// count as a member and the skipping loops would run past it. A null set has no members.
bool in_set(char c, const char* set) {
    return c != '\0' && set != nullptr && strchr(set, c) != nullptr;
}

// "Nothing" answers of the trimmers and cutters.
char* empty_text() {
    static char empty[1];
    // Callers get a writable pointer to this shared byte, so it is cleared again on each call.
    empty[0] = '\0';
    return empty;
}

// Copies a finished result into an operation's buffer. The result is built apart from the buffer,
// so a text that points into the buffer itself is read completely before it is overwritten.
char* store(char* buffer, const std::string& text) {
    // No length is checked here: callers must pass at most kMaxText characters, which leaves room
    // for the terminator.
    memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

// The index never points past the text's terminator.
size_t clamp_index(const char* text, size_t index) {
    // An index beyond the end becomes the position of the terminator, where the scanners see an
    // empty rest.
    size_t len = strlen(text);
    return index > len ? len : index;
}

}  // namespace

// Cuts the text to size - 1 characters and zeroes the whole remainder: "abc" with size 6 is
// followed by three zero bytes. A null source or a zero size leaves the destination as it was.
char* String_Copy(char* dest, const char* src, size_t size) {
    if (src == nullptr || size == 0) return dest;
    VRK_NONNIL_AT(kSrc, dest);
    size_t n = strnlen(src, size - 1);
    // memmove, because the source may overlap the destination.
    memmove(dest, src, n);
    memset(dest + n, 0, size - 1 - n);
    dest[size - 1] = '\0';
    return dest;
}

char* String_Append(char* dest, const char* src, size_t size) {
    if (src == nullptr || size == 0) return dest;
    VRK_NONNIL_AT(kSrc, dest);
    size_t len = strnlen(dest, size);
    // A destination that already fills its buffer has no room left (and no terminator to trust).
    if (len >= size) return dest;
    // With size 8 and "abc" in place, four more characters fit and the terminator goes to index 7.
    // The count is fixed before anything is written, so a text can be appended to itself.
    size_t n = strnlen(src, size - len - 1);
    memmove(dest + len, src, n);
    dest[len + n] = '\0';
    dest[size - 1] = '\0';
    return dest;
}

// Any other mode is ignored without notice, whereas String_SetCaseConvertMode reports it by
// returning 0.
void String_SetCompareMode(int mode) {
    if (mode == 1 || mode == 2) g_compare_mode = mode;
}

int String_GetCompareMode() { return g_compare_mode; }

int String_IsEqual(const char* a, const char* b, int mode) {
    // Mode 0 stands for the process-wide mode; other unknown modes make any two texts unequal.
    if (mode == 0) mode = g_compare_mode;
    if (mode != 1 && mode != 2) return 0;
    // Two null pointers are equal, and null differs from every text, the empty one included. This
    // must precede the library comparisons, which need real strings.
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (mode == 1) return strcasecmp(a, b) == 0 ? 1 : 0;
    return strcmp(a, b) == 0 ? 1 : 0;
}

int String_IsEqualCurrent(const char* a, const char* b) { return String_IsEqual(a, b, 0); }

int String_ToUpper(char* text) {
    if (text == nullptr) return 0;
    // toupper is defined only for unsigned char values and EOF, hence the cast for characters that
    // are negative as char.
    for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return 1;
}

int String_ToLower(char* text) {
    if (text == nullptr) return 0;
    for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return 1;
}

int String_SetCaseConvertMode(int mode) {
    if (mode < 1 || mode > 3) return 0;
    g_case_mode = mode;
    return 1;
}

int String_GetCaseConvertMode() { return g_case_mode; }

// Modes other than 2 and 3 leave the text alone and still report success, even for a null text.
int String_ConvertCaseBy(char* text, int mode) {
    if (mode == 2) return String_ToLower(text);
    if (mode == 3) return String_ToUpper(text);
    return 1;
}

int String_ConvertCase(char* text) { return String_ConvertCaseBy(text, g_case_mode); }

// Unlike String_ConvertCaseBy, this refuses unknown selectors; selector 0 applies the process-wide
// mode.
int String_ConvertCaseSelect(char* text, int selector) {
    switch (selector) {
        case 0: return String_ConvertCase(text);
        case 1: return 1;
        case 2: return String_ToLower(text);
        case 3: return String_ToUpper(text);
        default: return 0;
    }
}

// Works in place and uses isspace, which accepts more than kSpaceSet, carriage return among
// others. "  ab " has start 2 and end 4, so two characters move to the front. In a text of white
// space only, start and end meet at the length and the result is empty.
int String_Trim(char* text) {
    if (text == nullptr || *text == '\0') return 1;
    size_t len = strlen(text);
    size_t start = 0;
    while (start < len && isspace(static_cast<unsigned char>(text[start]))) ++start;
    size_t end = len;
    while (end > start && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return 1;
}

char String_LastChar(const char* text) {
    if (text == nullptr || *text == '\0') return '\0';
    return text[strlen(text) - 1];
}

// On success the index rests on the delimiter itself, so the caller must step past it before
// scanning again or the same one is found.
int String_ScanTo(const char* text, size_t* index, const char* set) {
    VRK_NONNIL_AT(kSrc, text);
    VRK_NONNIL_AT(kSrc, index);
    for (size_t i = clamp_index(text, *index); text[i] != '\0'; ++i) {
        if (in_set(text[i], set)) {
            *index = i;
            return 1;
        }
    }
    errno = ENOENT;
    return 0;
}

int String_ScanToSpace(const char* text, size_t* index) { return String_ScanTo(text, index, kSpaceSet); }

// Succeeds even when nothing was skipped. The loop stops at the terminator because in_set rejects
// it.
int String_SkipSet(const char* text, size_t* index, const char* set) {
    VRK_NONNIL_AT(kSrc, text);
    VRK_NONNIL_AT(kSrc, index);
    size_t i = clamp_index(text, *index);
    while (in_set(text[i], set)) ++i;
    *index = i;
    return 1;
}

int String_SkipSpace(const char* text, size_t* index) { return String_SkipSet(text, index, kSpaceSet); }

// A token counts only if a delimiter ends it. In "ab cd" with a blank as delimiter, index 0 gives
// "ab" and moves to 2, but index 3 gives null and stays, because "cd" runs to the end of the text.
// Starting on a delimiter gives an empty token.
char* String_GetTokenTo(const char* text, size_t* index, const char* set) {
    static char buffer[STRING_BUFFER_SIZE];
    VRK_NONNIL_AT(kSrc, text);
    VRK_NONNIL_AT(kSrc, index);
    size_t start = clamp_index(text, *index);
    // A delimiter at offset 4095 is still accepted, since the token then just fits the buffer; a
    // longer token fails with the same ENOENT as a missing delimiter.
    for (size_t n = 0; n < STRING_BUFFER_SIZE; ++n) {
        char c = text[start + n];
        if (c == '\0') break;
        if (in_set(c, set)) {
            *index = start + n;
            return store(buffer, std::string(text + start, n));
        }
    }
    errno = ENOENT;
    return nullptr;
}

char* String_GetTokenToSpace(const char* text, size_t* index) {
    return String_GetTokenTo(text, index, kSpaceSet);
}

char* String_ScanPastSpace(const char* text, size_t* index) { return String_GetTokenToSpace(text, index); }

// The reverse of String_GetTokenTo: it collects members of the set. No member at the index gives
// an empty text rather than null, and null means the span does not fit the buffer.
char* String_GetSpan(const char* text, size_t* index, const char* set) {
    static char buffer[STRING_BUFFER_SIZE];
    VRK_NONNIL_AT(kSrc, text);
    VRK_NONNIL_AT(kSrc, index);
    size_t start = clamp_index(text, *index);
    size_t n = 0;
    while (in_set(text[start + n], set)) {
        if (++n >= STRING_BUFFER_SIZE) {
            errno = ENOENT;
            return nullptr;
        }
    }
    *index = start + n;
    return store(buffer, std::string(text + start, n));
}

char* String_GetSpaceSpan(const char* text, size_t* index) { return String_GetSpan(text, index, kSpaceSet); }

// Takes everything up to the end of the text, delimiters included, and leaves the index on the
// terminator.
char* String_GetToken(const char* text, size_t* index) {
    static char buffer[STRING_BUFFER_SIZE];
    VRK_NONNIL_AT(kSrc, text);
    VRK_NONNIL_AT(kSrc, index);
    size_t start = clamp_index(text, *index);
    size_t n = strlen(text + start);
    if (n > kMaxText) {
        errno = E2BIG;
        return nullptr;
    }
    *index = start + n;
    return store(buffer, std::string(text + start, n));
}

char* String_GetWord(const char* text, size_t* index) {
    String_SkipSpace(text, index);
    // String_GetTokenTo needs a closing delimiter, so the last word comes from String_GetToken.
    // For "  ab cd" the calls give "ab" with index 4, then "cd" with index 7, then null with
    // ENOENT. An over-long word fails in both, and errno ends as E2BIG.
    if (char* word = String_GetTokenToSpace(text, index)) return word;
    char* rest = String_GetToken(text, index);
    if (rest == nullptr) return nullptr;
    if (*rest == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    return rest;
}

namespace {

// Shared front of the trimmers and cutters: null for an over-long text (errno 7).
bool too_long(const char* text) {
    if (strnlen(text, STRING_BUFFER_SIZE) > kMaxText) {
        errno = E2BIG;
        return true;
    }
    return false;
}

}  // namespace

char* String_TrimLeftSet(const char* text, const char* set) {
    static char buffer[STRING_BUFFER_SIZE];
    if (text == nullptr) return empty_text();
    if (too_long(text)) return nullptr;
    size_t skip = 0;
    while (in_set(text[skip], set)) ++skip;
    if (text[skip] == '\0') return empty_text();
    return store(buffer, std::string(text + skip));
}

char* String_TrimLeft(const char* text) { return String_TrimLeftSet(text, kSpaceSet); }

char* String_TrimRightSet(const char* text, const char* set) {
    static char buffer[STRING_BUFFER_SIZE];
    if (text == nullptr) return empty_text();
    if (too_long(text)) return nullptr;
    size_t end = strlen(text);
    while (end > 0 && in_set(text[end - 1], set)) --end;
    if (end == 0) return empty_text();
    return store(buffer, std::string(text, end));
}

char* String_TrimRight(const char* text) { return String_TrimRightSet(text, kSpaceSet); }

// Keeps the last delimiter: "a/b/c" cut at "/" gives "a/b/". A text without a delimiter gives an
// empty one.
char* String_CutAfterLast(const char* text, const char* set) {
    static char buffer[STRING_BUFFER_SIZE];
    if (text == nullptr) return empty_text();
    if (too_long(text)) return nullptr;
    size_t end = strlen(text);
    while (end > 0 && !in_set(text[end - 1], set)) --end;
    if (end == 0) return empty_text();
    return store(buffer, std::string(text, end));
}

char* String_CutAfterLastSpace(const char* text) { return String_CutAfterLast(text, kSpaceSet); }

// The result begins with the delimiter found, so "a/b" with "/" gives "/b"; with no delimiter it
// is empty.
char* String_FindFirstOf(const char* text, const char* set) {
    static char buffer[STRING_BUFFER_SIZE];
    if (text == nullptr) return empty_text();
    if (too_long(text)) return nullptr;
    size_t i = 0;
    while (text[i] != '\0' && !in_set(text[i], set)) ++i;
    if (text[i] == '\0') return empty_text();
    return store(buffer, std::string(text + i));
}

char* String_FindFirstSpace(const char* text) { return String_FindFirstOf(text, kSpaceSet); }

size_t String_FieldLength(const char* text, const char* set) {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (text[n] != '\0' && !in_set(text[n], set)) ++n;
    return n;
}

namespace {

// Position where field `n` (from 1) starts, or npos when the text has fewer fields.
size_t field_start(const char* text, const char* set, int n) {
    size_t pos = 0;
    for (int field = 1; field < n; ++field) {
        pos += String_FieldLength(text + pos, set);
        if (text[pos] == '\0') return std::string::npos;
        ++pos;  // the delimiter
    }
    return pos;
}

}  // namespace

int String_GetField(const char* text, const char* set, int n, char* buffer, size_t size) {
    return String_GetFields(text, set, n, n, buffer, size);
}

int String_GetFields(const char* text, const char* set, int first, int last, char* buffer, size_t size) {
    if (text == nullptr || first < 1 || last < first) return 0;
    size_t start = field_start(text, set, first);
    if (start == std::string::npos) return 0;
    size_t end = start + String_FieldLength(text + start, set);
    // Delimiters between the wanted fields are kept. For fields 2 to 3 of "a:b:c", start is 2 and
    // end grows from 3 to 5, giving "b:c". Too few fields is a failure, not a shorter result.
    for (int field = first; field < last; ++field) {
        if (text[end] == '\0') return 0;
        ++end;
        end += String_FieldLength(text + end, set);
    }
    size_t len = end - start;
    // Nothing is written before this last check, so a failed call leaves the buffer as it was.
    if (buffer == nullptr || len + 1 > size) return 0;
    memmove(buffer, text + start, len);
    buffer[len] = '\0';
    return 1;
}

namespace testhooks {
void strtok_reset() {
    g_compare_mode = 2;
    g_case_mode = 1;
}
}  // namespace testhooks
