// The process environment seen as a Windows program sees it.
#include "host/hostenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "host/hostpath.h"

extern char** environ;

namespace {

const char* const kPathVars[] = {"PATH", "TEMP", "TMP", "USERPROFILE", "VRK_HOME", "VRK_PREF_FILE"};

// Every change goes through host_setenv or host_unsetenv; each counts, whether it succeeds or not.
unsigned long g_changes = 0;

bool valid_name(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strchr(name, '=') == nullptr;
}

// Every spelling of the name in the environment, the exact one first when present.
std::vector<std::string> spellings(const char* name) {
    std::vector<std::string> found;
    std::size_t n = std::strlen(name);
    bool exact = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq == nullptr || static_cast<std::size_t>(eq - *e) != n) continue;
        if (std::strncmp(*e, name, n) == 0) {
            exact = true;
        } else if (strncasecmp(*e, name, n) == 0) {
            found.emplace_back(*e, n);
        }
    }
    if (exact) found.insert(found.begin(), std::string(name));
    return found;
}

bool is_path_list(const char* name) { return strcasecmp(name, "PATH") == 0; }

// Converts every element of a list from one path form to the other; elements that are empty or
// do not convert (to a non-empty text) are left out.
std::string convert_list(const std::string& value, char from_sep, char to_sep,
                         int (*convert)(const char*, std::string&)) {
    std::string result;
    std::size_t pos = 0;
    while (pos <= value.size()) {
        std::size_t end = value.find(from_sep, pos);
        if (end == std::string::npos) end = value.size();
        std::string item = value.substr(pos, end - pos);
        std::string converted;
        if (!item.empty() && convert(item.c_str(), converted) == 0 && !converted.empty()) {
            if (!result.empty()) result.push_back(to_sep);
            result += converted;
        }
        pos = end + 1;
    }
    return result;
}

// A POSIX value of a path variable in Windows form; false when it cannot be shown.
bool value_to_windows(const char* name, const std::string& value, std::string& out) {
    if (!is_path_list(name)) return host_to_windows(value.c_str(), out) == 0;
    // Elements that cannot be shown in Windows form are left out.
    out = convert_list(value, ':', ';', host_to_windows);
    return true;
}

// A Windows value of a path variable in POSIX form: 0, or -1 with errno.
int value_to_posix(const char* name, const char* value, std::string& out) {
    if (!is_path_list(name)) {
        if (value[0] == '\0') {
            out.clear();
            return 0;
        }
        return host_to_posix(value, out);
    }
    // Elements on unmapped drives (or otherwise untranslatable) are dropped.
    out = convert_list(value, ';', ':', host_to_posix);
    return 0;
}

}  // namespace

int host_env_is_path_var(const char* name) {
    if (name == nullptr) return 0;
    for (const char* v : kPathVars)
        if (strcasecmp(name, v) == 0) return 1;
    return 0;
}

int host_env_spelling(const char* name, std::string& out) {
    if (!valid_name(name)) return 0;
    std::vector<std::string> s = spellings(name);
    if (s.empty()) return 0;
    out = s.front();
    return 1;
}

int host_getenv(const char* name, std::string& out) {
    out.clear();
    if (!valid_name(name)) return 0;
    std::string spelling;
    const char* raw = nullptr;
    if (host_env_spelling(name, spelling)) raw = std::getenv(spelling.c_str());
    if (raw == nullptr || raw[0] == '\0') {
        if (strcasecmp(name, "USERPROFILE") == 0) {
            std::string home;
            if (host_getenv("HOME", home) && host_to_windows(home.c_str(), out) == 0 && !out.empty()) return 1;
            out.clear();
        }
        return 0;
    }
    if (!host_env_is_path_var(name)) {
        out = raw;
        return 1;
    }
    std::string w;
    if (!value_to_windows(name, raw, w) || w.empty()) return 0;
    out = w;
    return 1;
}

unsigned long host_env_changes() { return g_changes; }

void host_env_mark_take(host_env_mark& mark) {
    mark.changes = g_changes;
    mark.array = environ;
    mark.count = 0;
    if (environ != nullptr)
        while (environ[mark.count] != nullptr) ++mark.count;
    mark.first = mark.count > 0 ? environ[0] : nullptr;
    mark.last = mark.count > 0 ? environ[mark.count - 1] : nullptr;
}

bool host_env_mark_holds(const host_env_mark& mark) {
    char** e = environ;
    if (mark.changes != g_changes || e != mark.array) return false;
    if (e == nullptr) return true;
    // The first entry is read first: every live array has it. setenv and putenv grow the array in
    // place or move it, never shrink it, so an array still at the marked place has the marked slots;
    // one cleared (clearenv) and rebuilt at the same place has a new first entry, unless its first
    // variable was set again to the very same text.
    if (e[0] != mark.first) return false;
    return mark.count == 0 || (e[mark.count - 1] == mark.last && e[mark.count] == nullptr);
}

int host_setenv(const char* name, const char* value) {
    ++g_changes;
    if (!valid_name(name) || value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string stored = value;
    if (host_env_is_path_var(name) && value_to_posix(name, value, stored) < 0) return -1;
    std::vector<std::string> s = spellings(name);
    std::string use = s.empty() ? std::string(name) : s.front();
    // Other case variants inherited from the parent go, so one spelling remains.
    for (std::size_t i = 1; i < s.size(); ++i) ::unsetenv(s[i].c_str());
    if (::setenv(use.c_str(), stored.c_str(), 1) < 0) return -1;
    return 0;
}

int host_unsetenv(const char* name) {
    ++g_changes;
    if (!valid_name(name)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> s = spellings(name);
    for (const std::string& n : s) ::unsetenv(n.c_str());
    return s.empty() ? 0 : 1;
}

int host_env_entry(std::size_t index, std::string& out) {
    if (environ == nullptr) return 0;
    for (std::size_t i = 0; i < index; ++i)
        if (environ[i] == nullptr) return 0;
    const char* e = environ[index];
    if (e == nullptr) return 0;
    const char* eq = std::strchr(e, '=');
    if (eq != nullptr) {
        std::string name(e, static_cast<std::size_t>(eq - e));
        std::string w;
        if (host_env_is_path_var(name.c_str()) && eq[1] != '\0' && value_to_windows(name.c_str(), eq + 1, w)) {
            out = name + "=" + w;
            return 1;
        }
    }
    out = e;
    return 1;
}
