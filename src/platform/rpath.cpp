// Remote path syntax. Results are built in local strings and copied to the operation's buffer at
// the end, so an argument may alias any buffer of this module.
#include "platform/rpath.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/path.h"

namespace {

using Buffer = char[VRK_MAXPATHLEN + 1];

// Splits, joins and classifies path text by the separator rules that the code argument selects.
// RPath_SkipRoot finds where the names begin, RPath_FindNameLast walks on from there, and the
// functions that build a path cut or join the text at those positions. They check the length of
// their arguments first and finish in deliver, which fills the static buffer of the calling
// function. Four queries ignore the code and forward to the local path module once their arguments
// are known to be non-null.
bool is_sep(int code, char c) { return c == '/' || (code == 1 && c == '\\'); }

// The scan stops one character past the limit, so a text of exactly VRK_MAXPATHLEN characters
// passes; Buffer has one more byte for its terminator.
bool too_long(const char* text) {
    if (strnlen(text, VRK_MAXPATHLEN + 1) > VRK_MAXPATHLEN) {
        errno = E2BIG;
        return true;
    }
    return false;
}

// The length is tested again here because two accepted arguments can be too long once joined. On
// failure the buffer keeps its previous content.
char* deliver(Buffer& buf, const std::string& result) {
    if (result.size() > VRK_MAXPATHLEN) {
        errno = E2BIG;
        return nullptr;
    }
    memcpy(buf, result.c_str(), result.size() + 1);
    return buf;
}

// Stops at the terminator instead of returning null, so the result can serve directly as the end
// of a range; RPath_FindSeparator turns that case into null.
const char* skip_non_separators(int code, const char* p) {
    while (*p != '\0' && !is_sep(code, *p)) ++p;
    return p;
}

const char* skip_separators(int code, const char* p) {
    while (*p != '\0' && is_sep(code, *p)) ++p;
    return p;
}

// The cast keeps isalpha defined for negative char values. An empty path fails the first test, so
// path[1] is not read.
bool has_drive(const char* path) {
    return isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

}  // namespace

int RPath_IsSeparator(int code, int c) { return is_sep(code, static_cast<char>(c)) ? 1 : 0; }

// Either slash counts, so "//srv/share" is a UNC name too. With any other code a doubled leading
// "/" is merely a run of separators.
int RPath_IsUNC(int code, const char* path) {
    if (code != 1 || path == nullptr) return 0;
    return is_sep(code, path[0]) && is_sep(code, path[1]) ? 1 : 0;
}

// "C:\a" is absolute, but "C:a" is not, because no separator follows the colon.
int RPath_IsAbsolute(int code, const char* path) {
    if (path == nullptr) return 0;
    if (RPath_IsUNC(code, path)) return 1;
    const char* p = path;
    if (code == 1 && has_drive(p)) p += 2;
    return is_sep(code, *p) ? 1 : 0;
}

// Both tests are needed: RPath_SkipRoot also gives null for an empty path, which is not absolute
// and so not a root.
int RPath_IsRoot(int code, const char* path) {
    return RPath_IsAbsolute(code, path) && RPath_SkipRoot(code, path) == nullptr ? 1 : 0;
}

int RPath_IsSeparated(int, const char* path) { return path == nullptr ? 0 : Path_IsSeparated(path); }

int RPath_IsEquivalent(int, const char* a, const char* b) {
    return a == nullptr || b == nullptr ? 0 : Path_IsEquivalent(a, b);
}

int RPath_IsSubpath(int, const char* base, const char* path) {
    return base == nullptr || path == nullptr ? 0 : Path_IsSubpath(base, path);
}

char* RPath_GetSubpath(int, const char* base, const char* path) {
    if (base == nullptr || path == nullptr) return nullptr;
    return Path_GetSubpath(base, path);
}

// "\\srv\share\dir" gives "dir" and "C:\a" gives "a"; "\\srv\share" gives null.
const char* RPath_SkipRoot(int code, const char* path) {
    if (path == nullptr) return nullptr;
    if (RPath_IsUNC(code, path)) {
        // Separators, server, separators, share, separators: reaching the end at any step means
        // the name has no complete server and share, or nothing after them.
        const char* p = skip_separators(code, path);
        if (*p == '\0') return nullptr;
        p = skip_non_separators(code, p);
        if (*p == '\0') return nullptr;
        p = skip_separators(code, p);
        if (*p == '\0') return nullptr;
        p = skip_non_separators(code, p);
        if (*p == '\0') return nullptr;
        p = skip_separators(code, p);
        return *p == '\0' ? nullptr : p;
    }
    const char* p = path;
    // A bare "C:" is not skipped, so it counts as a name itself, while "C:a" gives "a".
    if (code == 1 && has_drive(p) && p[2] != '\0') p += 2;
    return RPath_SkipSeparators(code, p);
}

const char* RPath_FindSeparator(int code, const char* text) {
    if (text == nullptr) return nullptr;
    const char* p = skip_non_separators(code, text);
    return *p == '\0' ? nullptr : p;
}

// Accepting null lets the result of RPath_FindSeparator be passed in unchecked, as
// RPath_RemoveNameFirst does.
const char* RPath_SkipSeparators(int code, const char* text) {
    if (text == nullptr) return nullptr;
    const char* p = skip_separators(code, text);
    return *p == '\0' ? nullptr : p;
}

const char* RPath_FindNameLast(int code, const char* path) {
    const char* last = RPath_SkipRoot(code, path);
    if (last == nullptr) return nullptr;
    for (;;) {
        const char* sep = RPath_FindSeparator(code, last);
        if (sep == nullptr) break;
        const char* next = RPath_SkipSeparators(code, sep);
        // Trailing separators start no new component, so "/a/b/" ends at "b/" with its separator
        // still attached; RPath_GetNameLast cuts that off.
        if (next == nullptr) break;
        last = next;
    }
    return last;
}

const char* RPath_TrimSeparatorsBack(int code, const char* text, int index) {
    if (text == nullptr) return nullptr;
    // An index at or past the end starts the walk at the last character: never past the terminator.
    if (index >= 0) {
        // For "ab/" and index 9 the length is 3, so the walk starts at 2 and finds "b" at 1. An
        // empty text turns the index into -1 and the loop does not run.
        const size_t len = strnlen(text, static_cast<size_t>(index) + 1);
        if (static_cast<size_t>(index) >= len) index = static_cast<int>(len) - 1;
    }
    for (int i = index; i >= 0; --i) {
        if (!is_sep(code, text[i])) return text + i;
    }
    return nullptr;
}

char* RPath_GetNameLast(int code, const char* path) {
    static Buffer buf;
    if (path == nullptr || too_long(path)) return nullptr;
    const char* last = RPath_FindNameLast(code, path);
    if (last == nullptr) return nullptr;
    return deliver(buf, std::string(last, skip_non_separators(code, last)));
}

char* RPath_AddName(int code, const char* path, const char* name) {
    static Buffer buf;
    if (path == nullptr || name == nullptr || too_long(path) || too_long(name)) return nullptr;
    if (RPath_IsAbsolute(code, name)) return nullptr;
    std::string result(path);
    // The empty test must come first, since back() needs a character. It also keeps an empty path
    // from putting a separator before a relative name.
    if (!result.empty() && !is_sep(code, result.back())) {
        if (code != 1) {
            result += '/';
        } else if (result.back() != ':') {  // after a bare drive the name follows the colon
            result += '\\';
        }
    }
    result += name;
    return deliver(buf, result);
}

char* RPath_RemoveNameFirst(int code, const char* path) {
    static Buffer buf;
    if (path == nullptr || too_long(path)) return nullptr;
    const char* first = RPath_SkipRoot(code, path);
    if (first == nullptr) return nullptr;
    std::string result(path, first);
    // "/a/b/c" becomes "/b/c". When there is no second component both calls pass null along and
    // only the root remains, which is an empty string for "a".
    const char* rest = RPath_SkipSeparators(code, RPath_FindSeparator(code, first));
    if (rest != nullptr) result += rest;
    return deliver(buf, result);
}

char* RPath_RemoveNameLast(int code, const char* path) {
    static Buffer buf;
    if (path == nullptr || too_long(path)) return nullptr;
    const char* last = RPath_FindNameLast(code, path);
    if (last == nullptr) return nullptr;
    std::string left(path, last);
    // The root of "/a" or "C:\a" keeps its separator, because trimming would leave "" or "C:". A
    // UNC root is trimmed, so the parent of "\\srv\share\a" is "\\srv\share".
    if (RPath_IsRoot(code, left.c_str()) && !RPath_IsUNC(code, left.c_str())) return deliver(buf, left);
    const char* keep = RPath_TrimSeparatorsBack(code, left.c_str(), static_cast<int>(left.size()) - 1);
    // A lone relative name such as "a" has nothing before it: the index is -1 and the parent is an
    // empty string, not null.
    if (keep == nullptr) return deliver(buf, std::string());
    return deliver(buf, left.substr(0, static_cast<size_t>(keep - left.c_str()) + 1));
}
