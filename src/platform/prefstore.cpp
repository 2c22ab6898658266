// Preference store and preference file.
#include "platform/prefstore.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/hostpath.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "platform/strtok.h"
#include "platform/vrk_assert.h"

namespace {

const char kSrc[] = "platform/Pref";

// Trim set of lines, header names and value starts: blanks, tabs and newlines, and also the carriage
// returns, vertical tabs and form feeds that make a line a continuation line. A line must not keep
// such a character at either end: written back, a carriage return before the line end would be
// taken for part of it, and one at a line's start would make it continue the line before.
const char kTrimSet[] = " \t\n\r\v\f";

testhooks::prefstore_alloc_fn g_alloc = nullptr;

char g_entry_text[PREF_TEXT_BUFFER];

void* pref_alloc(size_t size) { return g_alloc != nullptr ? g_alloc(size) : std::malloc(size); }

// A heap copy of a text (from the replaceable allocation); null with errno 12.
char* dup_text(const char* text) {
    size_t n = std::strlen(text);
    char* p = static_cast<char*>(pref_alloc(n + 1));
    if (p == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::memcpy(p, text, n + 1);
    return p;
}

bool same_name(const char* a, const char* b) { return String_IsEqual(a, b, 1) == 1; }

bool is_comment_name(const char* name) { return same_name(name, PREF_COMMENT); }

bool in_set(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// White space as the reader sees it at the start of a continuation line.
bool is_white(char c) { return in_set(c, " \t\n\r\v\f"); }

std::string trim_set(const std::string& s, const char* set) {
    size_t b = 0, e = s.size();
    while (b < e && in_set(s[b], set)) ++b;
    while (e > b && in_set(s[e - 1], set)) --e;
    return s.substr(b, e - b);
}

void free_entry(PrefEntry* e) {
    if (e == nullptr) return;
    std::free(e->name);
    std::free(e->value);
    std::free(e);
}

PrefEntry* nth_entry(PrefStore* store, const char* section, int n) {
    PrefSection* s = pref_find_section(store, section);
    if (s == nullptr || n < 0) return nullptr;
    void* data = nullptr;
    if (!Linklist_GetNth(s->entries, n, &data)) return nullptr;
    return static_cast<PrefEntry*>(data);
}

PrefEntry* find_entry_in(PrefStore* store, const char* section, const char* name) {
    if (name == nullptr) return nullptr;
    PrefSection* s = pref_find_section(store, section);
    return s != nullptr ? pref_find_entry(s, name) : nullptr;
}

// The decimal integer at the start of a text (leading white space and a sign allowed); 0 when there
// is none. Wraps around like 32-bit arithmetic.
int leading_integer(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    uint32_t v = 0;
    while (std::isdigit(*p)) v = v * 10u + static_cast<uint32_t>(*p++ - '0');
    if (negative) v = 0u - v;
    return static_cast<int32_t>(v);
}

// The decimal floating-point number at the start of a text (digits, point, exponent; no hexadecimal,
// infinity or not-a-number words); 0.0 when there is none. Independent of the locale.
double leading_number(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
        start = p;
    }
    const char* q = p;
    bool digits = false;
    while (std::isdigit(static_cast<unsigned char>(*q))) ++q, digits = true;
    if (*q == '.') {
        ++q;
        while (std::isdigit(static_cast<unsigned char>(*q))) ++q, digits = true;
    }
    if (!digits) return 0.0;
    if (*q == 'e' || *q == 'E') {
        const char* r = q + 1;
        if (*r == '+' || *r == '-') ++r;
        if (std::isdigit(static_cast<unsigned char>(*r))) {
            while (std::isdigit(static_cast<unsigned char>(*r))) ++r;
            q = r;
        }
    }
    std::string span(start, q);
    if (span[0] == '.') span.insert(span.begin(), '0');
    double v = 0.0;
    auto res = std::from_chars(span.data(), span.data() + span.size(), v, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow gives the largest magnitude, underflow zero, as the C library's reading does.
        bool tiny = span.find_first_of("123456789") == std::string::npos;
        size_t e = span.find_first_of("eE");
        if (e != std::string::npos && span[e + 1] == '-') tiny = true;
        v = tiny ? 0.0 : HUGE_VAL;
    } else if (res.ec != std::errc()) {
        return 0.0;
    }
    return negative ? -v : v;
}

std::string format_int(int value) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

std::string format_float(double value) {
    // "%f": six digits after the point, independent of the locale.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    if (res.ec != std::errc()) return "0.000000";
    return std::string(buf, res.ptr);
}

// Reads preference file lines: one physical line at a time, its line end ("\n", "\r\n") removed,
// with a pushback of one line.
class LineReader {
public:
    explicit LineReader(FILE* f) : f_(f) {}

    // false at the end of the file. `ended` tells whether the line had a line end (an empty line
    // with one is a blank line); `too_long` whether it exceeded the line limit (its text is then
    // only the first part).
    bool next(std::string& line, bool& ended, bool& too_long) {
        if (have_back_) {
            have_back_ = false;
            line = back_;
            ended = back_ended_;
            too_long = back_too_long_;
            return true;
        }
        line.clear();
        ended = false;
        too_long = false;
        int c;
        bool any = false;
        size_t length = 0;  // of the whole line, NUL bytes and what follows them included
        bool cut = false;   // a NUL byte ends the line's text: the rest up to the line end is dropped
        while ((c = std::getc(f_)) != EOF) {
            any = true;
            if (c == '\n') {
                ended = true;
                break;
            }
            if (length <= PREF_LINE_MAX) ++length;
            if (c == '\0') cut = true;
            if (!cut && line.size() <= PREF_LINE_MAX) line.push_back(static_cast<char>(c));
        }
        if (!any) return false;
        if (length > 0 && !cut && line.back() == '\r') --length;
        // A line must fit the line buffer with its terminator: PREF_LINE_MAX - 1 characters.
        if (length >= PREF_LINE_MAX) too_long = true;
        return true;
    }

    void push_back(const std::string& line, bool ended, bool too_long) {
        back_ = line;
        back_ended_ = ended;
        back_too_long_ = too_long;
        have_back_ = true;
    }

private:
    FILE* f_;
    bool have_back_ = false;
    std::string back_;
    bool back_ended_ = false;
    bool back_too_long_ = false;
};

bool begins_white(const std::string& line, bool ended) {
    if (line.empty()) return ended;  // a blank line begins with its newline
    return is_white(line[0]);
}

}  // namespace

int pref_name_compare(const void* section_record, const void* name) {
    const auto* s = static_cast<const PrefSection*>(section_record);
    return (s != nullptr && name != nullptr && same_name(s->name, static_cast<const char*>(name))) ? 0 : 1;
}

int pref_entry_name_compare(const void* entry_record, const void* name) {
    const auto* e = static_cast<const PrefEntry*>(entry_record);
    return (e != nullptr && name != nullptr && same_name(e->name, static_cast<const char*>(name))) ? 0 : 1;
}

int pref_create_from(PrefStore** store, const char* const* triples) {
    VRK_NONNIL_AT(kSrc, store);
    *store = nullptr;
    auto* s = static_cast<PrefStore*>(std::calloc(1, sizeof(PrefStore)));
    if (s == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    if (!Linklist_Create(&s->sections, "Pref")) {
        int e = errno;
        std::free(s);
        errno = e;
        return 0;
    }
    if (triples != nullptr) {
        for (size_t i = 0; triples[i] != nullptr; i += 3) {
            const char* name = triples[i + 1];
            const char* value = name != nullptr ? triples[i + 2] : nullptr;
            pref_set_string(s, triples[i], name, value, 0);
            if (name == nullptr) break;
        }
    }
    *store = s;
    return 1;
}

int pref_create(PrefStore** store, ...) {
    std::vector<const char*> triples;
    va_list ap;
    va_start(ap, store);
    for (;;) {
        const char* section = va_arg(ap, const char*);
        if (section == nullptr) break;
        const char* name = va_arg(ap, const char*);
        const char* value = va_arg(ap, const char*);
        triples.push_back(section);
        triples.push_back(name);
        triples.push_back(value);
        if (name == nullptr) break;
    }
    va_end(ap);
    triples.push_back(nullptr);
    return pref_create_from(store, triples.data());
}

namespace {

// The first record of a list whose name matches (the list's cursor stays on it), or null.
template <typename Record>
Record* find_named(Linklist_t* list, Linklist_Compare_t compare, const char* name) {
    if (!Linklist_FindFrom(list, compare, name)) return nullptr;
    void* data = nullptr;
    if (!Linklist_GetData(list, &data)) return nullptr;
    return static_cast<Record*>(data);
}

}  // namespace

PrefSection* pref_find_section(PrefStore* store, const char* section) {
    if (store == nullptr || section == nullptr) return nullptr;
    return find_named<PrefSection>(store->sections, pref_name_compare, section);
}

PrefSection* pref_get_section(PrefStore* store, const char* section) {
    if (store == nullptr || section == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (PrefSection* s = pref_find_section(store, section)) return s;
    if (std::strlen(section) > PREF_NAME_MAX) {
        errno = E2BIG;
        return nullptr;
    }
    auto* s = static_cast<PrefSection*>(std::calloc(1, sizeof(PrefSection)));
    if (s == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    s->name = dup_text(section);
    if (s->name == nullptr || !Linklist_Create(&s->entries, section) || !Linklist_Append(store->sections, s)) {
        int e = errno;
        if (s->entries != nullptr) Linklist_Destroy(&s->entries);
        std::free(s->name);
        std::free(s);
        errno = e;
        return nullptr;
    }
    return s;
}

PrefEntry* pref_find_entry(PrefSection* section, const char* name) {
    if (section == nullptr || name == nullptr) return nullptr;
    return find_named<PrefEntry>(section->entries, pref_entry_name_compare, name);
}

int pref_set_entry(PrefSection* section, const char* name, const char* value, int mode) {
    if (section == nullptr || name == nullptr || value == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // What the writer could not write as one line that reads back the same is refused: a line end
    // inside would cut the entry (and could make the rest a section of its own), and a line over
    // the reader's limit would be dropped.
    if (std::strchr(name, '\n') != nullptr || std::strchr(value, '\n') != nullptr) {
        errno = EINVAL;
        return 0;
    }
    if ((is_comment_name(name) ? 0 : std::strlen(name) + 1) + std::strlen(value) >= PREF_LINE_MAX) {
        errno = E2BIG;
        return 0;
    }
    // Everything that can fail is done before the section changes, so a failure never loses the
    // entry that was there.
    char* copy = dup_text(value);
    if (copy == nullptr) return 0;

    PrefEntry* old = is_comment_name(name) ? nullptr : pref_find_entry(section, name);
    if (old != nullptr) {
        // Append the record again, then drop its earlier node: the entry moves to the end.
        if (!Linklist_Append(section->entries, old)) {
            int e = errno;
            std::free(copy);
            errno = e;
            return 0;
        }
        if (Linklist_FindPointerFrom(section->entries, old)) Linklist_Remove(section->entries);
        bool changed = std::strcmp(old->value, copy) != 0;
        std::free(old->value);
        old->value = copy;
        if (mode == 0) old->persist = 0;
        else if (mode == 1) old->persist = 1;
        else if (mode == 2 && changed) old->persist = 1;
        return 1;
    }

    if (std::strlen(name) > PREF_NAME_MAX) {
        std::free(copy);
        errno = E2BIG;
        return 0;
    }
    auto* e = static_cast<PrefEntry*>(pref_alloc(sizeof(PrefEntry)));
    if (e == nullptr) {
        std::free(copy);
        errno = ENOMEM;
        return 0;
    }
    e->name = dup_text(name);
    e->value = copy;
    e->persist = (mode == 1) ? 1 : 0;
    if (e->name == nullptr || !Linklist_Append(section->entries, e)) {
        int err = e->name == nullptr ? ENOMEM : errno;
        free_entry(e);
        errno = err;
        return 0;
    }
    return 1;
}

int pref_remove_entry(PrefSection* section, const char* name) {
    PrefEntry* e = pref_find_entry(section, name);
    if (e == nullptr) return 1;
    if (!Linklist_Remove(section->entries)) return 0;
    free_entry(e);
    return 1;
}

const char* pref_get_string(PrefStore* store, const char* section, const char* name) {
    PrefEntry* e = find_entry_in(store, section, name);
    return e != nullptr ? e->value : nullptr;
}

const char* pref_get_string_default(PrefStore* store, const char* section, const char* name, const char* def) {
    const char* v = pref_get_string(store, section, name);
    return v != nullptr ? v : def;
}

int pref_get_integer(PrefStore* store, const char* section, const char* name) {
    return pref_get_integer_default(store, section, name, 0);
}

int pref_get_integer_default(PrefStore* store, const char* section, const char* name, int def) {
    const char* v = pref_get_string(store, section, name);
    return v != nullptr ? leading_integer(v) : def;
}

double pref_get_float(PrefStore* store, const char* section, const char* name) {
    return pref_get_float_default(store, section, name, 0.0);
}

double pref_get_float_default(PrefStore* store, const char* section, const char* name, double def) {
    const char* v = pref_get_string(store, section, name);
    return v != nullptr ? leading_number(v) : def;
}

int pref_get_boolean(PrefStore* store, const char* section, const char* name, int def) {
    const char* v = pref_get_string(store, section, name);
    if (v == nullptr) return def;
    return same_name(v, "TRUE") ? 1 : 0;
}

int pref_get_boolean_or_false(PrefStore* store, const char* section, const char* name) {
    return pref_get_boolean(store, section, name, 0);
}

int pref_set_string(PrefStore* store, const char* section, const char* name, const char* value, int mode) {
    PrefSection* s = pref_get_section(store, section);
    if (s == nullptr) return 0;
    if (value == nullptr) return 1;
    return pref_set_entry(s, name, value, mode);
}

int pref_set_integer(PrefStore* store, const char* section, const char* name, int value, int mode) {
    return pref_set_string(store, section, name, format_int(value).c_str(), mode);
}

int pref_set_float(PrefStore* store, const char* section, const char* name, double value, int mode) {
    return pref_set_string(store, section, name, format_float(value).c_str(), mode);
}

int pref_set_boolean(PrefStore* store, const char* section, const char* name, int flag, int mode) {
    return pref_set_string(store, section, name, flag != 0 ? "TRUE" : "FALSE", mode);
}

int pref_has_section(PrefStore* store, const char* section) {
    return pref_find_section(store, section) != nullptr ? 1 : 0;
}

int pref_has_entry(PrefStore* store, const char* section, const char* name) {
    return find_entry_in(store, section, name) != nullptr ? 1 : 0;
}

int pref_count_entries(PrefStore* store, const char* section) {
    PrefSection* s = pref_find_section(store, section);
    return s != nullptr ? Linklist_Count(s->entries) : 0;
}

const char* pref_get_nth_name(PrefStore* store, const char* section, int n) {
    PrefEntry* e = nth_entry(store, section, n);
    return e != nullptr ? e->name : nullptr;
}

const char* pref_get_nth_value(PrefStore* store, const char* section, int n) {
    PrefEntry* e = nth_entry(store, section, n);
    return e != nullptr ? e->value : nullptr;
}

const char* pref_get_nth_entry_text(PrefStore* store, const char* section, int n) {
    PrefEntry* e = nth_entry(store, section, n);
    if (e == nullptr) return nullptr;
    size_t ln = std::strlen(e->name), lv = std::strlen(e->value);
    if (ln + 1 + lv >= PREF_TEXT_BUFFER) {
        errno = E2BIG;
        return nullptr;
    }
    // Name and value belong to the store, never to this buffer: no overlap.
    std::memcpy(g_entry_text, e->name, ln);
    g_entry_text[ln] = '=';
    std::memcpy(g_entry_text + ln + 1, e->value, lv + 1);
    return g_entry_text;
}

int pref_get_type(PrefStore* store, const char* section, const char* name) {
    if (name == nullptr || *name == '\0') return PREF_TYPE_MISSING;
    const char* v = pref_get_string(store, section, name);
    if (v == nullptr) return PREF_TYPE_MISSING;
    if (same_name(v, "TRUE") || same_name(v, "FALSE")) return PREF_TYPE_BOOLEAN;
    if (leading_number(v) != 0.0 || v[0] == '0' || v[0] == '.') return PREF_TYPE_NUMBER;
    return PREF_TYPE_TEXT;
}

char** pref_get_pairs(PrefStore* store, const char* section) {
    PrefSection* s = pref_find_section(store, section);
    int count = s != nullptr ? Linklist_Count(s->entries) : 0;
    if (count < 0) count = 0;
    const size_t slots = static_cast<size_t>(count) + 1;
    auto** pairs = static_cast<char**>(pref_alloc(slots * sizeof(char*)));
    if (pairs == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    for (size_t i = 0; i < slots; ++i) pairs[i] = nullptr;
    for (int i = 0; i < count; ++i) {
        void* data = nullptr;
        if (!Linklist_GetNth(s->entries, i, &data) || data == nullptr) continue;
        auto* e = static_cast<PrefEntry*>(data);
        size_t ln = std::strlen(e->name), lv = std::strlen(e->value);
        char* t = static_cast<char*>(pref_alloc(ln + lv + 2));
        if (t == nullptr) continue;  // the slot stays null
        std::memcpy(t, e->name, ln);
        t[ln] = '=';
        std::memcpy(t + ln + 1, e->value, lv + 1);
        pairs[i] = t;
    }
    return pairs;
}

int pref_free(char** pairs) {
    if (pairs == nullptr) return 1;
    for (char** p = pairs; *p != nullptr; ++p) std::free(*p);
    std::free(pairs);
    return 1;
}

int pref_merge(PrefStore* destination, PrefStore* source) {
    if (destination == nullptr || source == nullptr) {
        errno = EINVAL;
        return 0;
    }
    int ns = Linklist_Count(source->sections);
    for (int i = 0; i < ns; ++i) {
        void* sd = nullptr;
        if (!Linklist_GetNth(source->sections, i, &sd)) continue;
        auto* s = static_cast<PrefSection*>(sd);
        int ne = Linklist_Count(s->entries);
        for (int j = 0; j < ne; ++j) {
            void* ed = nullptr;
            if (!Linklist_GetNth(s->entries, j, &ed)) continue;
            auto* e = static_cast<PrefEntry*>(ed);
            if (e->persist) pref_set_string(destination, s->name, e->name, e->value, 1);
        }
    }
    return 1;
}

int pref_read_file(PrefStore* store, const char* path, const char* default_section, int mode) {
    if (store == nullptr || path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    FILE* f = FileSys_fopen(path, "r");
    if (f == nullptr) return 0;
    LineReader reader(f);
    PrefSection* current = nullptr;
    if (default_section != nullptr) current = pref_get_section(store, default_section);

    std::string raw;
    bool ended = false, too_long = false;
    while (reader.next(raw, ended, too_long)) {
        std::string line = trim_set(raw, kTrimSet);
        // An over-long line is dropped whole, together with the lines that continue it; so is a
        // line whose continuation would not fit.
        bool skip = too_long;
        if (!skip && line.empty()) continue;

        std::string next;
        bool next_ended = false, next_long = false;
        while (reader.next(next, next_ended, next_long)) {
            if (!begins_white(next, next_ended)) {
                reader.push_back(next, next_ended, next_long);
                break;
            }
            if (skip) continue;
            if (next_long) {
                skip = true;
                continue;
            }
            std::string more = trim_set(next, kTrimSet);
            if (more.empty()) continue;
            if (line.size() + 1 + more.size() >= PREF_LINE_MAX) {
                skip = true;
                continue;
            }
            line += ' ';
            line += more;
        }
        if (skip) continue;

        char first = line[0];
        if (first == ';' || first == '!' || first == '#') {
            if (current != nullptr) pref_set_entry(current, PREF_COMMENT, line.c_str(), mode);
            continue;
        }
        if (first == '[') {
            if (line.size() >= 3 && line.back() == ']') {
                std::string name = trim_set(line.substr(1, line.size() - 2), kTrimSet);
                if (!name.empty()) {
                    // A section that cannot be had leaves no current section: its entries are
                    // dropped rather than filed under the section before.
                    current = pref_get_section(store, name.c_str());
                }
                continue;
            }
            if (line == "[]") continue;
        }
        if (current == nullptr) continue;
        size_t sep = line.find_first_of("=:");
        if (sep == std::string::npos) continue;
        std::string name = line.substr(0, sep);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
        std::string value = line.substr(sep + 1);
        size_t b = 0;
        while (b < value.size() && in_set(value[b], kTrimSet)) ++b;
        pref_set_entry(current, name.c_str(), value.c_str() + b, mode);
    }
    std::fclose(f);
    return 1;
}

int pref_write_file(PrefStore* store, const char* path) {
    if (store == nullptr || path == nullptr || *path == '\0') {
        errno = EINVAL;
        return 0;
    }
    std::string text;
    bool any_section = false;
    int ns = Linklist_Count(store->sections);
    for (int i = 0; i < ns; ++i) {
        void* sd = nullptr;
        if (!Linklist_GetNth(store->sections, i, &sd)) continue;
        auto* s = static_cast<PrefSection*>(sd);
        bool opened = false;
        int ne = Linklist_Count(s->entries);
        for (int j = 0; j < ne; ++j) {
            void* ed = nullptr;
            if (!Linklist_GetNth(s->entries, j, &ed)) continue;
            auto* e = static_cast<PrefEntry*>(ed);
            if (!e->persist) continue;
            if (!opened) {
                if (any_section) text += "\n";
                text += "[";
                text += s->name;
                text += "]\n";
                opened = true;
                any_section = true;
            }
            if (std::strcmp(e->name, PREF_COMMENT) == 0) {
                text += e->value;
                text += "\n";
                continue;
            }
            std::string value = e->value;
            if (std::strcmp(s->name, "Options") == 0 && std::strcmp(e->name, "database") == 0 &&
                value.size() <= VRK_MAXPATHLEN) {
                // The store keeps the path of the database's "db" directory; the file keeps the
                // database directory itself.
                const char* last = Path_GetNameLast(value.c_str());
                if (last != nullptr && std::strcmp(last, "db") == 0) {
                    value = value.size() >= 3 ? value.substr(0, value.size() - 3) : std::string();
                }
            }
            // "name = value", or "name=value" where the blanks would take the line past the
            // reader's limit; an empty name is written "= value", as a line that began with a blank
            // would continue the line before.
            const size_t name_len = std::strlen(e->name);
            if (name_len == 0) text += value.empty() ? "=" : "= ";
            else if (name_len + 3 + value.size() >= PREF_LINE_MAX) text += std::string(e->name) + "=";
            else text += std::string(e->name) + " = ";
            text += value;
            text += "\n";
        }
    }

    std::string tmp = std::string(path) + ".tmp";
    FILE* f = FileSys_fopen(tmp.c_str(), "w");
    if (f == nullptr) return 0;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fflush(f) == 0) && ok;
    int err = ok ? 0 : errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && host_rename(tmp.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        host_unlink(tmp.c_str());
        errno = err != 0 ? err : EIO;
        return 0;
    }
    return 1;
}

namespace testhooks {
void prefstore_set_alloc(prefstore_alloc_fn fn) { g_alloc = fn; }
void prefstore_reset() { g_alloc = nullptr; }
}  // namespace testhooks
