// Local Windows path names: the syntax half of the path module.
//
// Every operation works on std::string copies and writes its own static buffer only at the end, so
// an argument may be any operation's buffer (its own included).
#include "platform/path.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "host/hostpath.h"
#include "host/hostsys.h"
#include "platform/env.h"
#include "platform/strtok.h"

namespace {

using Buffer = char[VRK_MAXPATHLEN + 1];

int g_case_mode = 1;

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool has_drive(const std::string& s) {
    return s.size() >= 2 && isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool is_unc(const std::string& s) { return s.size() >= 2 && is_sep(s[0]) && is_sep(s[1]); }

bool is_absolute(const std::string& s) { return is_unc(s) || (has_drive(s) && s.size() >= 3 && s[2] == '\\'); }

void to_backslashes(std::string& s) {
    for (char& c : s) {
        if (c == '/') c = '\\';
    }
    // The leading pair of a UNC name stays; every other run of separators becomes one.
    size_t start = is_unc(s) ? 2 : 0;
    std::string out = s.substr(0, start);
    for (size_t i = start; i < s.size(); ++i) {
        if (s[i] == '\\' && i > start && s[i - 1] == '\\') continue;
        out += s[i];
    }
    s = out;
}

bool is_root(std::string s) {
    if (is_unc(s)) {
        to_backslashes(s);
        size_t server_end = s.find('\\', 2);
        if (server_end == std::string::npos) return false;  // a server alone
        size_t share_end = s.find('\\', server_end + 1);
        return share_end == std::string::npos || share_end == s.size() - 1;
    }
    size_t skip = (s.size() > 2 && has_drive(s)) ? 2 : 0;
    return s.compare(skip, std::string::npos, "\\") == 0;
}

// Trailing separators go one by one; a root keeps its own ("D:\\" becomes "D:\").
void strip_trailing(std::string& s) {
    while (!s.empty() && s.back() == '\\' && !is_root(s)) s.pop_back();
}

void apply_case(std::string& s) {
    if (g_case_mode == 2) {
        for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    } else if (g_case_mode == 3) {
        for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
}

std::string join(const std::string& path, const std::string& name) {
    std::string r = path;
    if (!r.empty() && r.back() != '\\') r += '\\';
    if (is_absolute(name)) {
        fprintf(stderr, "Warning: Cannot add absolute path %s to %s !!!\n", name.c_str(), path.c_str());
        if (is_unc(name)) {
            r = name;
        } else {
            r += name.substr(3);  // after the drive root's backslash
        }
    } else {
        size_t skip = name.find_first_not_of('\\');
        if (skip != std::string::npos) r += name.substr(skip);
    }
    strip_trailing(r);
    return r;
}

bool home_dir(const std::string& user, std::string& out) {
    int saved = errno;
    bool ok = host_home_dir(user.empty() ? nullptr : user.c_str(), out) == 0;
    errno = saved;
    return ok;
}

std::string normalize(std::string s) {
    to_backslashes(s);
    if (!s.empty() && s[0] == '~') {
        size_t end = s.find('\\');
        std::string user = s.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        std::string rest = end == std::string::npos ? std::string() : s.substr(end);
        std::string home;
        // An unknown user leaves the text as it is: dropping the "~user" would turn it into a
        // rooted name, which is a directory under the host root.
        if (home_dir(user, home)) {
            s = join(home, rest.empty() ? rest : rest.substr(1));
            to_backslashes(s);
        }
    }
    strip_trailing(s);
    apply_case(s);
    return s;
}

std::string add_name(const std::string& path, const std::string& name) { return normalize(join(path, name)); }

std::string make_lcd(const std::string& path) {
    std::string s = normalize(path);
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool current_dir(std::string& out) { return host_getcwd(out) == 0 && !out.empty(); }

bool make_absolute(const std::string& path, std::string& out) {
    std::string r = normalize(path);
    if (!is_absolute(r)) {
        if (has_drive(r)) {
            std::string cwd;
            if (host_drive_cwd(r[0], cwd) != 0) return false;
            r = add_name(cwd, r.substr(2));
        } else if (!r.empty() && r[0] == '\\') {
            std::string drive(1, static_cast<char>(toupper(static_cast<unsigned char>(host_current_drive()))));
            r = add_name(drive + ":", r);
        } else {
            // Without a current directory the result would still be relative: fail instead.
            std::string cwd;
            if (!current_dir(cwd)) return false;
            r = add_name(cwd, r);
        }
    }
    r += '\\';
    for (size_t pos; (pos = r.find("\\.\\")) != std::string::npos;) r.erase(pos, 2);
    for (size_t pos; (pos = r.find("\\..\\")) != std::string::npos;) {
        std::string tail = r.substr(pos + 3);  // from the last backslash of "\..\"
        if (is_root(r.substr(0, pos + 1))) {
            // ".." at a root stays at the root.
            r = r.substr(0, pos) + tail;
        } else {
            std::string before = r.substr(0, pos);
            size_t cut = before.rfind('\\');
            r = (cut == std::string::npos ? std::string() : before.substr(0, cut)) + tail;
        }
    }
    strip_trailing(r);
    apply_case(r);
    out = r;
    return true;
}

// Arguments: null is refused with errno 22, a text over VRK_MAXPATHLEN with errno 7.
bool arg_ok(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (strnlen(path, VRK_MAXPATHLEN + 1) > VRK_MAXPATHLEN) {
        errno = E2BIG;
        return false;
    }
    return true;
}

// Copies a finished result into an operation's buffer, or refuses it when it does not fit.
char* finish(Buffer& buffer, const std::string& s) {
    if (s.size() > VRK_MAXPATHLEN) {
        errno = E2BIG;
        return nullptr;
    }
    memcpy(buffer, s.c_str(), s.size() + 1);
    return buffer;
}

// The splitting operations answer every failure with the empty text.
char* finish_or_empty(Buffer& buffer, const std::string& s) {
    if (char* r = finish(buffer, s)) return r;
    buffer[0] = '\0';
    return buffer;
}

char* empty_in(Buffer& buffer) {
    buffer[0] = '\0';
    return buffer;
}

}  // namespace

char* Path_Normalize(const char* path) {
    static Buffer buffer;
    if (!arg_ok(path)) return nullptr;
    return finish(buffer, normalize(path));
}

char* Path_MakeAbsolute(const char* path) {
    static Buffer buffer;
    if (!arg_ok(path)) return nullptr;
    std::string r;
    if (!make_absolute(path, r)) return nullptr;
    return finish(buffer, r);
}

char* Path_MakeLcd(const char* path) {
    static Buffer buffer;
    if (!arg_ok(path)) return nullptr;
    return finish(buffer, make_lcd(path));
}

char* Path_Expand(const char* path) {
    static Buffer buffer;
    if (!arg_ok(path)) return nullptr;
    const char* expanded = Env_Expand(path);
    if (expanded == nullptr) return nullptr;
    std::string copy = expanded;
    if (copy.size() > VRK_MAXPATHLEN) {
        errno = E2BIG;
        return nullptr;
    }
    return finish(buffer, normalize(copy));
}

char* Path_AddName(const char* path, const char* name) {
    static Buffer buffer;
    if (!arg_ok(path) || !arg_ok(name)) return nullptr;
    return finish(buffer, add_name(path, name));
}

char* Path_Join(const char* path, const char* name) {
    static Buffer buffer;
    if (!arg_ok(path) || !arg_ok(name)) return nullptr;
    return finish(buffer, join(path, name));
}

char* Path_RemoveNameLast(const char* path) {
    static Buffer buffer;
    if (!arg_ok(path)) return empty_in(buffer);
    std::string s = normalize(path);
    if (is_root(s)) return finish_or_empty(buffer, s);
    size_t name_start = is_absolute(s) ? 2 : 0;
    size_t last = s.rfind('\\');
    std::string r;
    if (last != std::string::npos && last >= name_start) {
        r = s.substr(0, last + 1);
        strip_trailing(r);
        // The parent of a component under a share is the share itself, written without the
        // separator that a drive root keeps.
        if (is_unc(r) && r.size() > 2 && r.back() == '\\') r.pop_back();
    } else {
        r = s.substr(0, name_start);
    }
    return finish_or_empty(buffer, r);
}

char* Path_RemoveNameFirst(const char* path) {
    static Buffer buffer;
    if (!arg_ok(path)) return empty_in(buffer);
    std::string s = normalize(path);
    size_t pos = 0;
    bool skip_component = true;
    if (is_unc(s)) {
        size_t server_end = s.find('\\', 2);
        size_t share_end = server_end == std::string::npos ? std::string::npos : s.find('\\', server_end + 1);
        pos = share_end == std::string::npos ? s.size() : share_end + 1;
        if (share_end == std::string::npos) skip_component = false;
    } else if (is_absolute(s)) {
        pos = 3;
    } else if (!s.empty() && s[0] == '\\') {
        pos = 1;  // a rooted name loses only its leading separator
        skip_component = false;
    }
    if (skip_component) {
        size_t sep = s.find('\\', pos);
        pos = sep == std::string::npos ? s.size() : sep + 1;
    }
    std::string r = pos < s.size() ? s.substr(pos) : std::string();
    finish_or_empty(buffer, r);
    if (buffer[0] == '\0') errno = ENOENT;
    return buffer;
}

char* Path_GetNameLast(const char* path) {
    static Buffer buffer;
    if (!arg_ok(path)) return empty_in(buffer);
    std::string s = normalize(path);
    size_t last = s.rfind('\\');
    return finish_or_empty(buffer, last == std::string::npos ? s : s.substr(last + 1));
}

char* Path_GetNameFirst(const char* path) {
    static Buffer buffer;
    if (!arg_ok(path)) return empty_in(buffer);
    std::string s = normalize(path);
    std::string r;
    if (is_unc(s)) {
        size_t server_end = s.find('\\', 2);
        size_t share_end = server_end == std::string::npos ? std::string::npos : s.find('\\', server_end + 1);
        size_t end = share_end == std::string::npos ? std::string::npos : s.find('\\', share_end + 1);
        r = s.substr(0, end);
    } else {
        size_t start = s.find_first_not_of('\\');
        if (start == std::string::npos) start = s.size();
        s = s.substr(start);
        size_t from = is_absolute(s) ? 3 : 0;
        size_t end = from < s.size() ? s.find('\\', from) : std::string::npos;
        r = s.substr(0, end);
    }
    return finish_or_empty(buffer, r);
}

int Path_IsSubpath(const char* base, const char* path) {
    if (!arg_ok(base) || !arg_ok(path)) return 0;
    std::string b = make_lcd(base);
    std::string p = make_lcd(path);
    if (b.empty()) return 1;
    if (p.compare(0, b.size(), b) != 0) return 0;
    return (b.back() == '\\' || p.size() == b.size() || p[b.size()] == '\\') ? 1 : 0;
}

char* Path_GetSubpath(const char* base, const char* path) {
    static Buffer buffer;
    if (!arg_ok(base) || !arg_ok(path)) return empty_in(buffer);
    std::string b = normalize(base);
    std::string p = normalize(path);
    if (!Path_IsSubpath(base, path)) return empty_in(buffer);
    if (b.empty()) return finish_or_empty(buffer, p);
    std::string r = p.substr(b.size());
    size_t skip = r.find_first_not_of('\\');
    return finish_or_empty(buffer, skip == std::string::npos ? std::string() : r.substr(skip));
}

char* Path_GetCurrent() {
    static Buffer buffer;
    std::string cwd;
    if (host_getcwd(cwd) != 0) return empty_in(buffer);
    return finish_or_empty(buffer, cwd);
}

char* Path_GetHome(const char* user) {
    static Buffer buffer;
    std::string home;
    if (host_home_dir(user, home) != 0) {
        if (errno == 0) errno = ENOENT;
        return nullptr;
    }
    return finish(buffer, home);
}

int Path_IsAbsolute(const char* path) { return arg_ok(path) && is_absolute(path) ? 1 : 0; }

int Path_IsUNC(const char* path) { return arg_ok(path) && is_unc(path) ? 1 : 0; }

int Path_IsRoot(const char* path) { return arg_ok(path) && is_root(path) ? 1 : 0; }

int Path_IsSeparated(const char* path) {
    if (!arg_ok(path)) return 0;
    return normalize(path).find('\\') != std::string::npos ? 1 : 0;
}

int Path_IsIdentical(const char* a, const char* b) {
    if (!arg_ok(a) || !arg_ok(b)) return 0;
    return make_lcd(a) == make_lcd(b) ? 1 : 0;
}

int Path_IsEquivalent(const char* a, const char* b) {
    if (!arg_ok(a) || !arg_ok(b)) return 0;
    std::string abs_a, abs_b;
    if (!make_absolute(a, abs_a) || !make_absolute(b, abs_b)) return 0;
    if (abs_a.size() > VRK_MAXPATHLEN || abs_b.size() > VRK_MAXPATHLEN) {
        errno = E2BIG;
        return 0;
    }
    return make_lcd(abs_a) == make_lcd(abs_b) ? 1 : 0;
}

const char* Path_GetSeparator() { return "\\"; }

const char* Path_GetNull() { return "NUL"; }

int Path_SetCaseMode(int mode) {
    if (mode < 1 || mode > 3) return 0;
    g_case_mode = mode;
    return 1;
}

int Path_GetCaseMode() { return g_case_mode; }

int Path_CheckNameRule(const char* rule) {
    if (rule == nullptr || strcasecmp(rule, "NONE") == 0) return 1;
    size_t i = 0;
    size_t digits = 0;
    while (isdigit(static_cast<unsigned char>(rule[i]))) ++i, ++digits;
    if (digits == 0 || rule[i] != '.') return 0;
    ++i;
    digits = 0;
    while (isdigit(static_cast<unsigned char>(rule[i]))) ++i, ++digits;
    return digits > 0 && rule[i] == '\0' ? 1 : 0;
}

namespace {

bool component_ok(const std::string& c, long base_len, long ext_len) {
    size_t dot = c.find('.');
    if (dot == std::string::npos) return static_cast<long>(c.size()) <= base_len;
    if (dot == 0 || c.find('.', dot + 1) != std::string::npos) return false;
    return static_cast<long>(dot) <= base_len && static_cast<long>(c.size() - dot - 1) <= ext_len;
}

}  // namespace

int Path_CheckName(const char* path, const char* rule) {
    if (rule == nullptr || strcasecmp(rule, "NONE") == 0) return 1;
    int base_len = 0;
    int ext_len = 0;
    if (sscanf(rule, "%d.%d", &base_len, &ext_len) != 2) {
        errno = EINVAL;
        return 0;
    }
    if (!arg_ok(path)) return 0;
    std::string s = normalize(path);
    size_t pos = 0;
    if (is_unc(s)) {
        size_t server_end = s.find('\\', 2);
        size_t share_end = server_end == std::string::npos ? std::string::npos : s.find('\\', server_end + 1);
        if (share_end == std::string::npos || share_end + 1 >= s.size()) {
            errno = EINVAL;
            return 0;
        }
        pos = share_end + 1;
    }
    for (;;) {
        size_t sep = s.find('\\', pos);
        std::string c = s.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
        if (!component_ok(c, base_len, ext_len)) return 0;
        if (sep == std::string::npos) break;
        pos = sep + 1;
    }
    return 1;
}

void Path_ToBackslashes(char* text) {
    if (text == nullptr) return;
    std::string s = text;
    to_backslashes(s);
    memcpy(text, s.c_str(), s.size() + 1);  // never longer than the input
}

void Path_StripLeadingSeparators(char* text, size_t pos) {
    if (text == nullptr || pos > strlen(text)) return;
    size_t end = pos;
    while (text[end] == '\\') ++end;
    memmove(text + pos, text + end, strlen(text + end) + 1);
}

int Path_AppendSeparator(char* text, size_t size) {
    if (text == nullptr) return 0;
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] == '\\') return 1;
    if (len + 2 > size) {
        errno = E2BIG;
        return 0;
    }
    text[len] = '\\';
    text[len + 1] = '\0';
    return 1;
}

void Path_StripTrailingSeparators(char* text) {
    if (text == nullptr) return;
    std::string s = text;
    strip_trailing(s);
    text[s.size()] = '\0';
}

int Path_NormalizeInPlace(char* path, size_t size) {
    if (path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    std::string s = normalize(path);
    if (s.size() + 1 > size || s.size() > VRK_MAXPATHLEN) {
        errno = E2BIG;
        return 0;
    }
    memcpy(path, s.c_str(), s.size() + 1);
    return 1;
}

void Path_ApplyCaseMode(char* text) {
    if (g_case_mode == 2) String_ToLower(text);
    else if (g_case_mode == 3) String_ToUpper(text);
}

namespace testhooks {
void path_reset() { g_case_mode = 1; }
}  // namespace testhooks
