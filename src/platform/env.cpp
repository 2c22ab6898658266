// Environment: cached variables written through to the process, ";"-lists, expansion and the
// platform codes.
#include "platform/env.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/hostenv.h"
#include "host/hostsys.h"
#include "platform/linklist.h"

namespace {

// Every buffer holds a text of ENV_MAX_TEXT characters and its terminator.
constexpr std::size_t kBuf = ENV_MAX_TEXT + 1;

Linklist_t* g_list = nullptr;

char g_prepend[kBuf];
char g_postpend[kBuf];
char g_path_list[kBuf];
char g_path_element[kBuf];
std::size_t g_path_pos = 0;
char g_expand1[kBuf];
char g_expand2[kBuf];

std::string g_entry;       // Env_GetFirst / Env_GetNext
std::size_t g_entry_index = 0;
std::string g_uncached;    // a value read from the system that the list could not take

// Case does not matter to a name, so neither does it to the list's index below.
inline unsigned fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32u : c; }
struct FoldedHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        std::size_t h = 14695981039346656037ull;
        for (unsigned char c : s) h = (h ^ fold(c)) * 1099511628211ull;
        return h;
    }
};
struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
        return true;
    }
};

// The list's entries by name, so that a lookup need not walk the list; kept with it by Env_Set and
// Env_Unset, the only places that change it.
std::unordered_map<std::string, char*, FoldedHash, FoldedEqual> g_index;

// The names Env_Get has answered, by the name exactly as asked (a script asks for the same few names
// again and again): a value inside its list entry, or none for a name that the process environment
// did not hold under any spelling. Every answer is forgotten at once when the list changes (Env_Set,
// Env_Unset), and an answer of none also when the host's mark of the environment no longer holds,
// which a variable added outside the engine moves. A name whose value depends on more than the
// environment (the path variables, on the drive mappings too) or that is there with an empty value
// is not remembered as none. One slot per name, chosen by its length and its first and last
// characters: a name that lands on a slot in use takes it over, so the memory stays this small
// however many names a script asks for.
struct alignas(64) Remembered {
    unsigned long generation = 0;  // the answer holds while this is g_generation
    const char* value = nullptr;
    std::string name;
};
constexpr std::size_t kRemembered = 64;
Remembered g_remembered[kRemembered];
unsigned long g_generation = 1;
host_env_mark g_mark;  // taken when an answer of none was first remembered
unsigned long g_mark_generation = 0;

inline Remembered& remembered_slot(const char* name, std::size_t n) {
    const auto c = [name](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(name[i]));
    };
    return g_remembered[(n + c(0) + 4 * c(n - 1)) & (kRemembered - 1)];
}

void forget_answers() {
    ++g_generation;
}

// Whether two texts of n > 0 bytes are the same, compared a word at a time: the few bytes of a
// variable's name do not pay for a call of memcmp.
inline uint64_t word_at(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline uint32_t half_at(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
        // Words from the front, then the last word, which may overlap the one before it.
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (word_at(a + i) != word_at(b + i)) return false;
        return word_at(a + n - 8) == word_at(b + n - 8);
    }
    if (n >= 4) return half_at(a) == half_at(b) && half_at(a + n - 4) == half_at(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

void remember(Remembered& r, const char* name, std::size_t n, const char* value) {
    r.name.assign(name, n);
    r.value = value;
    r.generation = g_generation;
}

// Remembers that the process environment holds no such name, now.
void remember_absent(Remembered& r, const char* name, std::size_t n) {
    std::string spelling;
    if (host_env_is_path_var(name) || host_env_spelling(name, spelling)) return;
    if (g_mark_generation != g_generation || !host_env_mark_holds(g_mark)) {
        // The environment may have changed since the mark: what was remembered with it goes.
        forget_answers();
        host_env_mark_take(g_mark);
        g_mark_generation = g_generation;
    }
    remember(r, name, n, nullptr);
}

char* g_user = nullptr;
std::size_t g_user_size = 0;

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// The list's comparator: 0 when the entry begins with the name, in any case, followed by "=".
int Env_CompareName(const void* data, const void* key) {
    const char* entry = static_cast<const char*>(data);
    const char* name = static_cast<const char*>(key);
    std::size_t n = std::strlen(name);
    for (std::size_t i = 0; i < n; ++i) {
        if (entry[i] == '\0') return 1;
        if (lower(static_cast<unsigned char>(entry[i])) != lower(static_cast<unsigned char>(name[i]))) return 1;
    }
    return entry[n] == '=' ? 0 : 1;
}

int Env_Init() {
    if (g_list != nullptr) return 1;
    return Linklist_Create(&g_list, "Environment");
}

bool findable(const char* name) {
    if (name == nullptr) return false;
    std::size_t n = std::strlen(name);
    return n > 0 && n < static_cast<std::size_t>(ENV_MAX_TEXT);
}

// Puts the list's cursor on the entry for the name and returns the entry's text, or null.
char* find_entry(const char* name) {
    if (g_list == nullptr || !findable(name)) return nullptr;
    if (!Linklist_FindFrom(g_list, Env_CompareName, name)) return nullptr;
    void* data = nullptr;
    if (!Linklist_GetData(g_list, &data)) return nullptr;
    return static_cast<char*>(data);
}

// A name's value inside its list entry, or null.
const char* Env_Find(const char* name) {
    if (g_index.empty() || !findable(name)) return nullptr;
    const std::string_view n(name);
    const auto it = g_index.find(n);
    return it != g_index.end() ? it->second + n.size() + 1 : nullptr;
}

void copy_out(char* buffer, const std::string& text) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
}

const char* join_list(char* buffer, const char* first, const char* second) {
    const char* a = first != nullptr ? first : "";
    const char* b = second != nullptr ? second : "";
    std::size_t la = std::strlen(a), lb = std::strlen(b);
    if (la + lb > static_cast<std::size_t>(ENV_MAX_TEXT - 1)) {
        errno = E2BIG;
        return nullptr;
    }
    std::string r(a);
    if (la > 0 && lb > 0) r.push_back(';');
    r += b;
    copy_out(buffer, r);
    return buffer;
}

// Appends a part to an expansion result; false when the result would exceed the limit.
bool add_part(std::string& out, const char* text, std::size_t n) {
    if (out.size() + n > static_cast<std::size_t>(ENV_MAX_TEXT)) return false;
    out.append(text, n);
    return true;
}

bool add_part(std::string& out, const std::string& text) { return add_part(out, text.data(), text.size()); }

// A variable's value for the expander; false when it has none.
bool lookup_value(const std::string& name, std::string& value) {
    const char* v = Env_Get(name.c_str());
    if (v == nullptr) return false;
    value = v;
    return true;
}

bool is_name_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// First pass: %NAME%.
bool expand_percent(const std::string& text, std::string& out) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t open = text.find('%', pos);
        if (open == std::string::npos) return add_part(out, text.substr(pos));
        if (!add_part(out, text.substr(pos, open - pos))) return false;
        std::size_t close = text.find('%', open + 1);
        if (close == std::string::npos) return add_part(out, text.substr(open));
        std::string name = text.substr(open + 1, close - open - 1);
        std::string value;
        if (lookup_value(name, value)) {
            if (!add_part(out, value)) return false;
            pos = close + 1;
        } else {
            // The closing "%" opens the next reference.
            if (!add_part(out, text.substr(open, close - open))) return false;
            pos = close;
        }
    }
}

// Second pass: $NAME and ${NAME}. 0 on success, else the errno.
int expand_dollar(const std::string& text, std::string& out) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t dollar = text.find('$', pos);
        if (dollar == std::string::npos) return add_part(out, text.substr(pos)) ? 0 : E2BIG;
        if (!add_part(out, text.substr(pos, dollar - pos))) return E2BIG;
        std::string name;
        if (dollar + 1 < text.size() && text[dollar + 1] == '{') {
            std::size_t close = text.find('}', dollar + 2);
            if (close == std::string::npos) return ENOENT;
            name = text.substr(dollar + 2, close - dollar - 2);
            pos = close + 1;
        } else {
            std::size_t end = dollar + 1;
            while (end < text.size() && is_name_char(static_cast<unsigned char>(text[end]))) ++end;
            name = text.substr(dollar + 1, end - dollar - 1);
            pos = end;
        }
        std::string value;
        if (!name.empty() && lookup_value(name, value) && !add_part(out, value)) return E2BIG;
    }
}

// The decimal number at the start of a text (0 when there is none), without overflow.
int leading_number(const char* s) {
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > 0x7fffffff) v = 0x7fffffff;
    }
    return static_cast<int>(v);
}

struct OsEntry {
    const char* name;
    int code;
};

const OsEntry kOsTable[] = {
    {"WindowsNT", 102}, {"Windows", 101}, {"Windows95", 103}, {"HP-UX", 201},
    {"SunOS", 202},     {"AIX", 203},     {"IRIX", 204},      {"IRIX64", 208},
    {"OSF1", 205},      {"SINIX-N", 206}, {"SINIX-Y", 207},   {"Linux", 209},
    {"ReliantUNIX-N", 210}, {"ReliantUNIX-Y", 211},
};

int os_code(const std::string& sysname) {
    for (const OsEntry& e : kOsTable)
        if (sysname == e.name) return e.code;
    return 0;
}

}  // namespace

int Env_Set(const char* name, const char* value) {
    if (!Env_Init()) return 0;
    forget_answers();
    if (name == nullptr || value == nullptr || name[0] == '\0') {
        errno = E2BIG;
        return 0;
    }
    std::size_t nl = std::strlen(name), vl = std::strlen(value);
    if (nl + vl + 1 > static_cast<std::size_t>(ENV_MAX_TEXT)) {
        errno = E2BIG;
        return 0;
    }
    char* text = static_cast<char*>(std::malloc(nl + vl + 2));
    if (text == nullptr) {
        errno = E2BIG;
        return 0;
    }
    std::memcpy(text, name, nl);
    text[nl] = '=';
    std::memcpy(text + nl + 1, value, vl + 1);

    char* old = find_entry(name);
    if (old != nullptr) {
        if (!Linklist_Remove(g_list)) {
            std::free(text);
            return 0;
        }
        if (auto it = g_index.find(std::string_view(name)); it != g_index.end()) g_index.erase(it);
    }
    if (!Linklist_Append(g_list, text)) {
        std::free(text);
        std::free(old);
        return 0;
    }
    g_index.insert_or_assign(std::string(name), text);
    // setenv copies the text, so the list stays the owner of its own.
    if (host_setenv(name, value) < 0) {
        std::free(old);
        return 0;
    }
    std::free(old);
    return 1;
}

int Env_SetTraditional(const char* text) {
    if (text == nullptr || std::strlen(text) > static_cast<std::size_t>(ENV_MAX_TEXT - 1)) {
        errno = E2BIG;
        return 0;
    }
    const char* eq = std::strchr(text, '=');
    if (eq == nullptr) {
        errno = E2BIG;
        return 0;
    }
    std::string name(text, static_cast<std::size_t>(eq - text));
    std::string value(eq + 1);
    return Env_Set(name.c_str(), value.c_str());
}

namespace {

// Env_Get for a name it has no answer for in memory (r: the name's slot, or null for a name that
// cannot be found at all).
[[gnu::noinline]] const char* look_up(const char* name, std::size_t n, Remembered* r) {
    Env_Init();
    if (const char* v = Env_Find(name)) {
        if (r != nullptr) remember(*r, name, n, v);
        return v;
    }
    std::string value;
    if (!host_getenv(name, value)) {
        if (r != nullptr) remember_absent(*r, name, n);
        errno = ENOENT;
        return nullptr;
    }
    if (value.size() > static_cast<std::size_t>(ENV_MAX_TEXT)) {
        errno = E2BIG;
        return nullptr;
    }
    if (Env_Set(name, value.c_str())) {
        if (const char* v = Env_Find(name)) {
            if (r != nullptr) remember(*r, name, n, v);
            return v;
        }
    }
    // Too long to cache with its name, or memory is short: answer with what was read.
    g_uncached = value;
    return g_uncached.c_str();
}

}  // namespace

const char* Env_Get(const char* name) {
    if (name == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    const std::size_t n = std::strlen(name);
    if (n == 0 || n >= static_cast<std::size_t>(ENV_MAX_TEXT))
        return look_up(name, n, nullptr);  // never found
    Remembered& r = remembered_slot(name, n);
    if (r.generation == g_generation && r.name.size() == n && same_bytes(r.name.data(), name, n)) {
        if (r.value != nullptr) return r.value;
        if (host_env_mark_holds(g_mark)) {
            errno = ENOENT;
            return nullptr;
        }
        forget_answers();
    }
    return look_up(name, n, &r);
}

const char* Env_GetTraditional(const char* name) {
    char* entry = find_entry(name);
    if (entry == nullptr) errno = ENOENT;
    return entry;
}

int Env_Unset(const char* name) {
    if (!Env_Init()) return 0;
    forget_answers();
    if (name == nullptr) return 0;
    if (char* entry = find_entry(name)) {
        if (!Linklist_Remove(g_list)) return 0;
        if (auto it = g_index.find(std::string_view(name)); it != g_index.end()) g_index.erase(it);
        std::free(entry);
    }
    return host_unsetenv(name) == 1 ? 1 : 0;
}

const char* Env_GetFirst() {
    g_entry_index = 0;
    if (!host_env_entry(g_entry_index, g_entry)) {
        errno = ENOENT;
        return nullptr;
    }
    return g_entry.c_str();
}

const char* Env_GetNext() {
    ++g_entry_index;
    if (!host_env_entry(g_entry_index, g_entry)) {
        g_entry_index = g_entry_index - 1;
        errno = ENOENT;
        return nullptr;
    }
    return g_entry.c_str();
}

const char* Env_PrependPath(const char* list, const char* element) { return join_list(g_prepend, element, list); }

const char* Env_PostpendPath(const char* list, const char* element) { return join_list(g_postpend, list, element); }

const char* Env_GetPathFirst(const char* list) {
    const char* l = list != nullptr ? list : "";
    std::size_t n = std::strlen(l);
    if (n > static_cast<std::size_t>(ENV_MAX_TEXT)) {
        errno = E2BIG;
        return nullptr;
    }
    std::memmove(g_path_list, l, n);
    g_path_list[n] = '\0';
    g_path_pos = 0;
    return Env_GetPathNext();
}

const char* Env_GetPathNext() {
    const char* start = g_path_list + g_path_pos;
    const char* semi = std::strchr(start, ';');
    std::size_t len = semi != nullptr ? static_cast<std::size_t>(semi - start) : std::strlen(start);
    if (len == 0) {
        errno = ENOENT;
        return nullptr;
    }
    std::memcpy(g_path_element, start, len);
    g_path_element[len] = '\0';
    g_path_pos += len + (semi != nullptr ? 1 : 0);
    return g_path_element;
}

int Env_GetOsSpecific() {
    host_utsname u;
    if (host_uname(u) < 0) {
        errno = ENOENT;
        return 0;
    }
    int code = os_code(u.sysname);
    if (code == 0) errno = ENOENT;
    return code;
}

int Env_GetOs() {
    int code = Env_GetOsSpecific();
    if (code >= 101 && code <= 103) return 100;
    if (code >= 201 && code <= 211) return 200;
    return 0;
}

void Env_GetOsVersion(int* major, int* minor) {
    host_utsname u;
    int code = 0;
    if (host_uname(u) == 0) code = os_code(u.sysname);
    if (code == 0) {
        if (major != nullptr) *major = 0;
        if (minor != nullptr) *minor = 0;
        return;
    }
    if (code == 203) {
        // AIX keeps the major number in the release field and the minor in the version field.
        if (major != nullptr) *major = leading_number(u.release.c_str());
        if (minor != nullptr) *minor = leading_number(u.version.c_str());
        return;
    }
    const char* text = u.version.c_str();
    if (!(*text >= '0' && *text <= '9')) {
        const char* dot = std::strchr(text, '.');
        if (dot == nullptr) return;
        text = dot + 1;
    }
    const char* dot = std::strchr(text, '.');
    if (major != nullptr) *major = leading_number(text);
    if (minor != nullptr) *minor = dot != nullptr ? leading_number(dot + 1) : 0;
}

int Env_GetOsVersionMajor() {
    int major = 0;
    Env_GetOsVersion(&major, nullptr);
    return major;
}

int Env_GetOsVersionMinor() {
    int minor = 0;
    Env_GetOsVersion(nullptr, &minor);
    return minor;
}

const char* Env_Expand(const char* text) {
    if (text == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    std::string input(text);  // the argument may be one of this module's buffers
    std::string first;
    if (!expand_percent(input, first)) {
        errno = E2BIG;
        return nullptr;
    }
    copy_out(g_expand1, first);
    std::string second;
    int err = expand_dollar(first, second);
    if (err != 0) {
        errno = err;
        return nullptr;
    }
    copy_out(g_expand2, second);
    return g_expand2;
}

const char* Env_GetUserName() {
    std::string name;
    if (!host_user_name(name)) return "";
    if (g_user == nullptr) {
        g_user = static_cast<char*>(std::malloc(10));
        if (g_user == nullptr) return "";
        g_user_size = 10;
    }
    if (name.size() >= g_user_size) {
        char* grown = static_cast<char*>(std::realloc(g_user, name.size() + 2));
        if (grown == nullptr) return "";
        g_user = grown;
        g_user_size = name.size() + 2;
    }
    std::memcpy(g_user, name.c_str(), name.size() + 1);
    return g_user;
}

namespace testhooks {
void env_reset() {
    if (g_list != nullptr) {
        void* data = nullptr;
        while (Linklist_GetFirst(g_list, &data)) {
            Linklist_Remove(g_list);
            std::free(data);
        }
        Linklist_Destroy(&g_list);
    }
    g_list = nullptr;
    g_index.clear();
    forget_answers();
    g_mark_generation = 0;
    g_prepend[0] = g_postpend[0] = g_path_list[0] = g_path_element[0] = '\0';
    g_expand1[0] = g_expand2[0] = '\0';
    g_path_pos = 0;
    g_entry.clear();
    g_entry_index = 0;
    g_uncached.clear();
    std::free(g_user);
    g_user = nullptr;
    g_user_size = 0;
}
}  // namespace testhooks
