// Language-library builtins (see tavlib.h).
#include "builtins/tavlib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "builtins/tavio.h"
#include "host/hostpath.h"
#include "host/hostsys.h"
#include "host/hostvol.h"
#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "runtime/dtparse.h"
#include "runtime/regexp.h"
#include "runtime/textutil.h"
#include "runtime/value/dstr.h"
#include "runtime/value/tabl.h"
#include "tav/ccall.h"
#include "tav/obj/oimg.h"
#include "tav/obj/omgr.h"
#include "tav/obj/orec.h"
#include "tav/trace.h"
#include "tav/xcon.h"

namespace {

// Gives programs access to modules and libraries, time and error texts, file facts, directory
// scans, trace switches, token scanners, keyword replacement and path helpers. Much of the work is
// done by calls into the engine; the code here checks arguments, copies results into storage that
// outlives the call and hands out integer handles for lexers and scans. Lists pass through
// text_list, whose finish must follow the last change of its items. A scan records its lexer's
// handle, so deleting the lexer can drop its scans. Two memory contexts are emptied and reused, so
// what they held must be copied before the next request.
const char kSrc[] = "src/builtins/tavlib";

int32_t g_verbose = 0;

void say(const char* text) {
    // Silent until Tavlib_set_verbose switches it on; the callers return their failure result
    // either way.
    if (!g_verbose) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

MTXID g_tmp = MTXID_BAD;

// The shared text buffer of the time and function-form builtins.
std::string g_text;

// A null-ended list of texts that lives until the list's next fill.
struct text_list {
    std::vector<std::string> items;
    std::vector<char*> pointers;

    char* const* finish() {
        // Rebuilt from scratch, because growing or moving the items may relocate the strings, and
        // a short string can keep its characters inside the object itself. An empty list still
        // gives an array with one null entry.
        pointers.clear();
        for (std::string& s : items) pointers.push_back(s.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

// ---- file information --------------------------------------------------------------------------

std::string owner_of(const f64_stat_t& st) {
    host_passwd pw;
    // A user id without an account gives the empty text, not the number.
    if (!host_passwd_by_uid(static_cast<uid_t>(st.uid), pw)) return std::string();
    return pw.name;
}

std::string group_of(const f64_stat_t& st) {
    std::string name;
    host_group_name(static_cast<gid_t>(st.gid), name);
    return name;
}

// ---- directory scans ------------------------------------------------------------------------------

std::string entry_info(const f64_stat_t& st, const char* name) {
    char buf[64];
    // The fields are mode, links, owner, group, size, time and name, as in "33188 1 root root 120
    // 1700000000 notes.txt", where 33188 is octal 0100644. With the name last, spaces in it do not
    // shift the other fields.
    std::snprintf(buf, sizeof buf, "%d %d ", st.mode & 0xffff, static_cast<int>(st.nlink));
    std::string out = buf;
    out += owner_of(st);
    out += ' ';
    out += group_of(st);
    std::snprintf(buf, sizeof buf, " %lld %d ", static_cast<long long>(st.size), st.mtime);
    out += buf;
    out += name;
    return out;
}

// kind 0: names only; 1: information following links; 2: information of links themselves.
char* const* scan_common(text_list& list, const char* directory, const char* pattern, int kind) {
    list.items.clear();
    if (directory == nullptr || pattern == nullptr) return list.finish();
    // This context belongs to the one scan and holds the compiled pattern; every return from here
    // on has to destroy it.
    const MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) {
        std::fputs(kind == 0 ? "Tavlib_scan_dir: mtx_open() failed.\n" : "Tavlib_scan_dir_ext: mtx_open() failed.\n",
                   stderr);
        return list.finish();
    }
    regexp* re = regexp_compile(m, pattern);
    // A pattern that does not compile gives an empty list, just as one that matches nothing.
    if (re == nullptr) {
        mtx_destroy(m);
        return list.finish();
    }
    const auto stat_of = [kind](const char* path, f64_stat_t* st) {
        return kind == 2 ? f64_lstat(path, st) : f64_stat(path, st);
    };
    DIR* dir = host_opendir(directory);
    if (dir == nullptr) {
        // An information scan of something that is no directory describes the thing itself.
        f64_stat_t st{};
        // A names-only scan of a plain file stays empty. For the other kinds the single entry is
        // listed without being matched against the pattern.
        if (kind != 0 && stat_of(directory, &st) == 0) {
            const char* last = Path_GetNameLast(directory);
            list.items.push_back(entry_info(st, last != nullptr ? last : ""));
        }
        mtx_destroy(m);
        return list.finish();
    }
    list.items.reserve(100);
    // Entries keep the order in which readdir gives them; nothing sorts the list.
    while (const dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        // Left out before the match, so even a pattern that fits every name does not bring them
        // in.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (!regexp_exec(re, name)) continue;
        if (kind == 0) {
            list.items.emplace_back(name);
            continue;
        }
        const std::string path = std::string(directory) + "/" + name;
        f64_stat_t st{};
        // An entry that cannot be examined is left out, such as one removed since it was read or,
        // with kind 1, a link whose target is missing. Kind 2 still lists that link.
        if (stat_of(path.c_str(), &st) != 0) continue;
        list.items.push_back(entry_info(st, name));
    }
    ::closedir(dir);
    mtx_destroy(m);
    return list.finish();
}

// One list for each scan builtin, so a result lasts until the same builtin is called again and the
// other two do not disturb it.
text_list g_scan, g_scan_ext, g_lscan_ext;
text_list g_modules, g_libraries, g_traced;

// ---- scanners -------------------------------------------------------------------------------------

struct scan_entry {
    tvlex_scan* scan;
    // Handle of the owning lexer, by which Tavlib_del_rules finds the scans to drop.
    int32_t lexer;
};
// Lexers and scans are numbered separately, so 1 may name one of each at the same time.
std::map<int32_t, tvlex*> g_lexers;
std::map<int32_t, scan_entry> g_scans;
int32_t g_next_lexer = 1;
int32_t g_next_scan = 1;

// Finds a free number but does not reserve it: the caller stores the entry under it. 0 means that
// 1048576 numbers in a row were taken, and it is no valid handle.
int32_t next_handle(int32_t& counter, auto& table) {
    for (int tries = 0; tries < 1 << 20; ++tries) {
        const int32_t h = counter;
        counter = counter == INT32_MAX ? 1 : counter + 1;
        if (table.count(h) == 0) return h;
    }
    return 0;
}

// ---- keyword replacement ----------------------------------------------------------------------

std::string g_replaced;
// Separate from g_tmp, so tavlib_get_tmpmtxid does not empty the keys of a replacement.
MTXID g_kw_mtx = MTXID_BAD;

bool is_kw_char(char c) {
    // Plain ASCII ranges, so the locale does not change what a keyword is; a byte above 127 ends
    // one.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

MTXID kw_mtx() {
    if (g_kw_mtx != MTXID_BAD) {
        mtx_clear(g_kw_mtx);
    } else {
        g_kw_mtx = mtx_open(kSrc, __LINE__);
    }
    return g_kw_mtx;
}

// The string value of a keyword in the table, or null.
const char* lookup_keyword(MTXID m, dval* table, const std::string& keyword) {
    if (table == nullptr || m == MTXID_BAD) return nullptr;
    // Anything but an initialised table counts as a table without keywords, and below, a value
    // that is no initialised string counts as missing.
    if (dval_raw_basetype(table) != BT_TABLE || !dval_has_init(table)) return nullptr;
    // Each lookup puts a new key string into m. They are not freed one by one; the next kw_mtx
    // call empties them together.
    dstr* text = dstr_create(m, keyword.data(), keyword.size());
    if (text == nullptr) return nullptr;
    dval key{};
    dval_set(&key, BT_STRING, INIT | ABSP, m, reinterpret_cast<intptr_t>(text));
    if (!tabl_lookup_key(table, &key)) return nullptr;
    const dval* value = tabl_elem(table, &key, 0);
    if (value == nullptr || dval_raw_basetype(value) != BT_STRING || !dval_has_init(value)) return nullptr;
    return dval_get_str(value);
}

// ---- relative paths ---------------------------------------------------------------------------

std::string g_rpath;

void drop_trailing_slash(std::string& s) {
    // A lone "/" keeps its slash; without it the root would become the empty path, which
    // Tavlib_rpath does not take as absolute.
    if (s.size() > 1 && s.back() == '/') s.pop_back();
}

}  // namespace

// Each call empties what the previous one handed out, so results must be copied before the context
// is asked for again, as copy_list does.
MTXID tavlib_get_tmpmtxid() {
    if (g_tmp != MTXID_BAD) {
        mtx_clear(g_tmp);
        return g_tmp;
    }
    g_tmp = mtx_open(kSrc, __LINE__);
    if (g_tmp == MTXID_BAD) std::fputs("tavlib_get_tmpmtxid: mtx_open() failed.\n", stderr);
    return g_tmp;
}

// ---- libraries and modules ----------------------------------------------------------------------

int32_t Tavlib_add_tvlib(const char* path) {
    if (path == nullptr) return 0;
    oset* set = exec_objset_or_null();
    if (set == nullptr) return 0;
    // Path_MakeAbsolute answers in a static buffer that the library code may use again: copy first.
    std::string full;
    if (Path_IsAbsolute(path)) {
        full = path;
    } else {
        const char* abs = Path_MakeAbsolute(path);
        if (abs == nullptr) return 0;
        full = abs;
    }
    return omgr_add_library(set, full.c_str());
}

int32_t Tavlib_add_slib(const char* path) { return Tavlib_add_tvlib(path); }

void Tavlib_set_verbose(int32_t flag) { g_verbose = flag != 0 ? 1 : 0; }

int32_t Tavlib_get_verbose() { return g_verbose; }

int32_t Tavlib_have_module(const char* module) {
    oset* set = exec_objset_or_null();
    if (set == nullptr || module == nullptr) return 0;
    return omgr_have_module(set, module) ? 1 : 0;
}

int32_t Tavlib_have_library(const char* library) {
    oset* set = exec_objset_or_null();
    if (set == nullptr || library == nullptr) return 0;
    return omgr_have_library(set, library) ? 1 : 0;
}

int32_t Tavlib_have_function(const char* module, const char* function) {
    oset* set = exec_objset_or_null();
    // No object set, a null name and an unknown module all end in OBJID_BAD, so the one test below
    // covers the three.
    const int32_t m = set != nullptr && module != nullptr ? omgr_find_module(set, module) : OBJID_BAD;
    if (m == OBJID_BAD) {
        say("getobjid returned OBJID_BAD\n");
        return 0;
    }
    if (function == nullptr) return 0;
    // The object code's debug output follows the verbose flag for this lookup only. There is no
    // return between here and the reset to 0, which would otherwise be missed.
    oimg_set_debug(g_verbose);
    int32_t found = 0;
    oseg* fsyms = omgr_lock_segment(set, m, OSID_FSYM);
    if (fsyms == nullptr) {
        say("lockseg returned nil fsymseg\n");
    } else {
        // Locked second and released first. Each unlock stands in the branch where its lock
        // succeeded, so a segment that was not locked is not unlocked.
        oseg* names = omgr_lock_segment(set, m, OSID_NAMES);
        if (names == nullptr) {
            say("lockseg returned nil strsseg\n");
        } else {
            found = fsym_find(fsyms, names, function, 0) != nullptr ? 1 : 0;
            omgr_unlock_segment(set, m, OSID_NAMES);
        }
        omgr_unlock_segment(set, m, OSID_FSYM);
    }
    oimg_set_debug(0);
    return found;
}

namespace {
// The copies keep a result valid after the context with the originals is emptied. A null array
// gives an empty list.
char* const* copy_list(text_list& list, char** items) {
    list.items.clear();
    if (items != nullptr)
        for (char** p = items; *p != nullptr; ++p) list.items.emplace_back(*p);
    return list.finish();
}
}  // namespace

char* const* Tavlib_get_modules() {
    oset* set = exec_objset_or_null();
    const MTXID m = tavlib_get_tmpmtxid();
    if (set == nullptr || m == MTXID_BAD) return copy_list(g_modules, nullptr);
    return copy_list(g_modules, omgr_get_modules(set, m));
}

char* const* Tavlib_get_libraries() {
    oset* set = exec_objset_or_null();
    const MTXID m = tavlib_get_tmpmtxid();
    if (set == nullptr || m == MTXID_BAD) return copy_list(g_libraries, nullptr);
    // The pointers built here go stale when the items are replaced below, hence the second finish.
    copy_list(g_libraries, omgr_get_libraries(set, m));
    // A library's modules stand together: its name is given once per run.
    std::vector<std::string> once;
    // Only neighbours are compared: "a", "a", "b" becomes "a", "b", while "a", "b", "a" stays as
    // it is.
    for (std::string& s : g_libraries.items)
        if (once.empty() || once.back() != s) once.push_back(std::move(s));
    g_libraries.items = std::move(once);
    return g_libraries.finish();
}

const char* Tavlib_function_form(const char* module, const char* function) {
    g_text.clear();
    oset* set = exec_objset_or_null();
    if (set == nullptr || module == nullptr || function == nullptr) return g_text.c_str();
    const int32_t m = omgr_find_module(set, module);
    if (m == OBJID_BAD) return g_text.c_str();
    const fsym* f = exec_find_function(set, m, function, 1);
    if (f == nullptr) return g_text.c_str();
    // Goes from the type record to its prototype value and takes that value's type text. A record
    // that cannot be reached gives "?", so the parameter still keeps its place in the form.
    const auto type_of_spec = [&](int32_t spec) -> std::string {
        auto* t = static_cast<const tspc*>(omgr_record_addr(set, m, spec, OSID_TSPC));
        auto* proto = t != nullptr ? static_cast<const dval*>(omgr_record_addr(set, m, t->dvalinx, OSID_DVAL)) : nullptr;
        return proto != nullptr ? dval_type_text(proto) : "?";
    };
    std::string form = type_of_spec(f->tspec) + "(";
    // Parameters are list records in a row from flst on, each leading to a symbol and its type. A
    // start of -1 means none, and a ref of -1 ends the row: with result type R and parameters A
    // and B the form is "R(A,B)", without parameters "R()".
    int32_t next = f->flst;
    bool first = true;
    while (next != -1) {
        auto* entry = static_cast<const ilst*>(omgr_record_addr(set, m, next, OSID_ILST));
        if (entry == nullptr || entry->ref == -1) break;
        auto* d = static_cast<const dsym*>(omgr_record_addr(set, m, entry->ref, OSID_DSYM));
        if (d == nullptr) break;
        if (!first) form += ",";
        form += type_of_spec(d->tspec);
        first = false;
        ++next;
    }
    form += ")";
    g_text = form;
    return g_text.c_str();
}

// ---- errors and time ------------------------------------------------------------------------------

void Tavlib_trace_abort() { ccall_abort_requested = 1; }

// Reads the live errno, so a library call made in between may already have changed it.
int32_t Tavlib_get_errno() { return errno; }

const char* Tavlib_get_errtxt(int32_t err) {
    static std::string text;
    // The system's table of error texts ends with its last numbered error.
    constexpr int32_t kTableSize = 134;
    // 1 to 133 are used as given; 0, a negative number or 134 gives the text of the current errno
    // instead.
    const int n = (err >= 1 && err < kTableSize) ? err : errno;
    // Copied, because strerror may reuse its own buffer on a later call.
    text = std::strerror(n);
    return text.c_str();
}

int32_t Tavlib_get_time() { return static_cast<int32_t>(std::time(nullptr)); }

int32_t Tavlib_get_time_ms() { return static_cast<int32_t>(sdl_msec_of_day()); }

const char* Tavlib_dtptest(char** args) {
    int argc = 0;
    if (args != nullptr)
        while (args[argc] != nullptr) ++argc;
    static const char* const kNone[] = {nullptr};
    // A null argument array becomes one with just the ending null, so the self-test gets a
    // null-ended list either way.
    const char* result = dtp_selftest(argc, args != nullptr ? args : kNone);
    return result != nullptr ? result : "";
}

const char* Tavlib_time2string(int32_t time, const char* format) {
    g_text.clear();
    const char* fmt = format != nullptr ? format : "";
    bool gmt = false;
    // The prefix comes off before the format is judged, so "GMT:" alone means the default format
    // in universal time and "GMT:x" means the format "x".
    if (std::strncmp(fmt, "GMT:", 4) == 0) {
        gmt = true;
        fmt += 4;
    }
    if (*fmt == '\0') {
        // Asked when no format is given or none is left after the prefix. If the variable is
        // missing or empty too, the long form further down applies.
        const char* env = Env_Get("VRK_DATETIME_FMT");
        fmt = env != nullptr ? env : "";
    }
    const time_t t = static_cast<time_t>(time);
    struct tm tm {};
    if ((gmt ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) {
        errno = EINVAL;
        return g_text.c_str();
    }
    char buf[4096];
    if (std::strcmp(fmt, "i") == 0) {
        std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(time));
    } else if (std::strcmp(fmt, "x") == 0) {
        // Eight digits of the 32-bit time, as on the platforms where a long has 32 bits.
        std::snprintf(buf, sizeof buf, "%.8x", static_cast<unsigned>(static_cast<uint32_t>(time)));
    } else if (*fmt != '\0') {
        // strftime gives 0 when the text does not fit and also when the format yields no
        // characters; both end as EINVAL with the empty text.
        if (std::strftime(buf, sizeof buf, fmt, &tm) == 0) {
            errno = EINVAL;
            return g_text.c_str();
        }
    } else {
        // The locale's long date and time formats.
        char date[2048];
        char clock[2048];
        // In the C locale and universal time, 0 comes out as "Thursday, January 01, 1970 12:00:00
        // AM".
        if (std::strftime(date, sizeof date, "%A, %B %d, %Y", &tm) == 0 ||
            std::strftime(clock, sizeof clock, "%I:%M:%S %p", &tm) == 0) {
            errno = EINVAL;
            return g_text.c_str();
        }
        // Two texts of at most 2047 bytes, the space and the terminator make 4096, exactly the
        // size of buf.
        std::snprintf(buf, sizeof buf, "%s %s", date, clock);
    }
    g_text = buf;
    return g_text.c_str();
}

int32_t Tavlib_string2time(const char* text) {
    return text != nullptr ? static_cast<int32_t>(dtparse(text)) : -1;
}

// ---- file information ---------------------------------------------------------------------------

int32_t Tavlib_file_mtime(const char* path) {
    f64_stat_t st{};
    // -1 stands for a null path or a failed lookup and looks the same as a file time one second
    // before 1970.
    return path != nullptr && f64_stat(path, &st) == 0 ? st.mtime : -1;
}

int32_t Tavlib_file_atime(const char* path) {
    f64_stat_t st{};
    return path != nullptr && f64_stat(path, &st) == 0 ? st.atime : -1;
}

int32_t Tavlib_file_size(const char* path) {
    f64_stat_t st{};
    if (path == nullptr || f64_stat(path, &st) != 0) return -1;
    // Keeps the low 32 bits: 3 GiB comes out as -1073741824, and 4 GiB plus 5 bytes as 5.
    // Tavlib_file_size_str gives the full number.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(st.size)));
}

const char* Tavlib_file_size_str(const char* path) {
    static char buf[32];
    f64_stat_t st{};
    if (path == nullptr || f64_stat(path, &st) != 0) return "-1";
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(st.size));
    return buf;
}

int32_t Tavlib_file_mode(const char* path) {
    f64_stat_t st{};
    return path != nullptr && f64_stat(path, &st) == 0 ? st.mode : -1;
}

const char* Tavlib_file_owner(const char* path) {
    static std::string owner;
    f64_stat_t st{};
    // The empty text covers a null path, a failed lookup and a user id without an account alike.
    owner = path != nullptr && f64_stat(path, &st) == 0 ? owner_of(st) : std::string();
    return owner.c_str();
}

const char* Tavlib_file_group(const char* path) {
    static std::string group;
    f64_stat_t st{};
    group = path != nullptr && f64_stat(path, &st) == 0 ? group_of(st) : std::string();
    return group.c_str();
}

const char* Tavlib_file_info(const char* path) {
    static std::string info;
    info.clear();
    f64_stat_t st{};
    if (path == nullptr || f64_stat(path, &st) != 0) return info.c_str();
    char buf[64];
    // Unlike entry_info, this prints the mode unmasked and ends with the time, without a name.
    std::snprintf(buf, sizeof buf, "%d %d ", st.mode, static_cast<int>(st.nlink));
    info = buf;
    info += owner_of(st);
    info += ' ';
    info += group_of(st);
    std::snprintf(buf, sizeof buf, " %lld %ld", static_cast<long long>(st.size), static_cast<long>(st.mtime));
    info += buf;
    return info.c_str();
}

// ---- directory scans ------------------------------------------------------------------------------

char* const* Tavlib_scan_dir(const char* directory, const char* pattern) {
    return scan_common(g_scan, directory, pattern, 0);
}

char* const* Tavlib_scan_dir_ext(const char* directory, const char* pattern) {
    return scan_common(g_scan_ext, directory, pattern, 1);
}

char* const* Tavlib_lscan_dir_ext(const char* directory, const char* pattern) {
    return scan_common(g_lscan_ext, directory, pattern, 2);
}

// ---- trace and profile --------------------------------------------------------------------------

void Tavlib_start_dump() { exec_start_dump(); }
void Tavlib_stop_dump() { exec_stop_dump(); }
int32_t Tavlib_dump_is_set() { return exec_dump_is_set(); }
void Tavlib_start_trace() { exec_start_trace(); }
void Tavlib_stop_trace() { exec_stop_trace(); }
int32_t Tavlib_trace_is_set() { return exec_trace_is_set(); }
// A null name is answered with 0 here and does not reach the tracer; the next two builtins do the
// same.
int32_t Tavlib_start_ftrace(const char* name) { return name != nullptr ? exec_start_ftrace(name) : 0; }
int32_t Tavlib_stop_ftrace(const char* name) { return name != nullptr ? exec_stop_ftrace(name) : 0; }
int32_t Tavlib_ftrace_is_set(const char* name) { return name != nullptr ? exec_ftrace_is_set(name) : 0; }

char* const* Tavlib_traced_funcs() {
    const MTXID m = tavlib_get_tmpmtxid();
    // The names are made in the temporary context, which a later builtin empties, so they are
    // copied into g_traced.
    return copy_list(g_traced, m != MTXID_BAD ? exec_traced_funcs(m) : nullptr);
}

void Tavlib_set_trace_length(int32_t n) { exec_set_trace_length(n); }
int32_t Tavlib_get_trace_length() { return exec_get_trace_length(); }
void Tavlib_start_profile(int32_t n) { exec_start_profile(n); }
void Tavlib_stop_profile() { exec_stop_profile(); }
void Tavlib_clear_profile() { exec_clear_profile(); }

void Tavlib_dump_profile(int32_t stream, int32_t unused) {
    (void)unused;
    // An unknown handle writes nothing and leaves EBADF in errno, set by tavio_stream.
    if (FILE* fp = tavio_stream(stream)) exec_dump_profile(fp);
}

int32_t Tavlib_mtx_dump(int32_t mtx, const char* text) {
    (void)mtx;
    (void)text;
    return 1;
}

// ---- scanners -------------------------------------------------------------------------------------

int32_t Tavlib_comp_rules(char** rules) {
    if (rules == nullptr) return 0;
    tvlex* lexer = tvlex_create(rules);
    if (lexer == nullptr) return 0;
    const int32_t h = next_handle(g_next_lexer, g_lexers);
    // Without a handle the lexer could not be reached again, so it is destroyed at once.
    if (h == 0) {
        tvlex_destroy(lexer);
        return 0;
    }
    g_lexers[h] = lexer;
    return h;
}

void Tavlib_del_rules(int32_t lexer) {
    const auto it = g_lexers.find(lexer);
    if (it == g_lexers.end()) return;
    // The lexer takes its scans with it: their handles go too.
    for (auto s = g_scans.begin(); s != g_scans.end();) {
        if (s->second.lexer == lexer) {
            // erase gives the next position. The loop has no step of its own, because advancing an
            // erased iterator is undefined.
            s = g_scans.erase(s);
        } else {
            ++s;
        }
    }
    tvlex_destroy(it->second);
    g_lexers.erase(it);
}

int32_t Tavlib_start_scan(int32_t lexer, const char* text) {
    const auto it = g_lexers.find(lexer);
    if (it == g_lexers.end() || text == nullptr) return 0;
    tvlex_scan* scan = tvlex_open(it->second, text);
    if (scan == nullptr) return 0;
    const int32_t h = next_handle(g_next_scan, g_scans);
    if (h == 0) {
        tvlex_close(scan);
        return 0;
    }
    g_scans[h] = scan_entry{scan, lexer};
    return h;
}

void Tavlib_end_scan(int32_t scan) {
    const auto it = g_scans.find(scan);
    if (it == g_scans.end()) return;
    // Reached only while the lexer exists: Tavlib_del_rules removes the handles of its scans, so a
    // scan released with its lexer is not closed a second time.
    tvlex_close(it->second.scan);
    g_scans.erase(it);
}

const char* Tavlib_next_token(int32_t scan) {
    const auto it = g_scans.find(scan);
    if (it == g_scans.end()) return "";
    const char* name = tvlex_next(it->second.scan);
    // An unknown handle and a null from the lexer both give the empty text, so callers get a valid
    // string in each case.
    return name != nullptr ? name : "";
}

const char* Tavlib_token_text(int32_t scan) {
    const auto it = g_scans.find(scan);
    if (it == g_scans.end()) return "";
    const char* text = tvlex_token_text(it->second.scan);
    return text != nullptr ? text : "";
}

// ---- keyword replacement ----------------------------------------------------------------------

const char* Tavlib_keyword_replace(const char* text, dval* table) {
    g_replaced.clear();
    if (text == nullptr) return g_replaced.c_str();
    const MTXID m = kw_mtx();
    if (m == MTXID_BAD) {
        std::fputs("Tavlib_keyword_replace: mtx_open() failed.\n", stderr);
        return g_replaced.c_str();
    }
    const char* p = text;
    while (*p != '\0') {
        if (*p != '%') {
            g_replaced += *p++;
            continue;
        }
        // Kept so that an overlong reference can be copied back together with its percent sign and
        // brace.
        const char* start = p++;
        if (*p == '\0') break;  // a trailing percent sign is dropped
        if (*p == '%') {
            g_replaced += '%';
            ++p;
            continue;
        }
        const bool braced = *p == '{';
        if (braced) ++p;
        const char* kw = p;
        while (is_kw_char(*p)) ++p;
        const size_t length = static_cast<size_t>(p - kw);
        // In "5% off" a space follows the sign, so the result is "5 off". The empty braced form
        // "%{}" goes on and vanishes as a whole.
        if (!braced && length == 0) continue;  // the percent sign goes, the character stays
        if (length >= static_cast<size_t>(MAX_KW)) {
            // Too long to be a keyword: the reference stays as it was written.
            if (braced && *p == '}') ++p;
            g_replaced.append(start, static_cast<size_t>(p - start));
            continue;
        }
        if (length > 0) {
            // An unknown keyword adds nothing. A value goes in as it stands: p moves over the
            // input alone, so references inside a value are not replaced in turn.
            if (const char* value = lookup_keyword(m, table, std::string(kw, length))) g_replaced += value;
        }
        // The closing brace may be missing: "%{k" acts like "%k". With it, "%{k}x" sets the name
        // apart from the x that follows.
        if (braced && *p == '}') ++p;
    }
    return g_replaced.c_str();
}

// ---- paths and the machine ------------------------------------------------------------------------

const char* Tavlib_mapfilename(const char* name) { return tavio_mapfilename(name); }

const char* Tavlib_rpath(const char* path, const char* base) {
    if (path == nullptr) path = "";
    if (base == nullptr) base = "";
    std::string p = path;
    std::string b = base;
    drop_trailing_slash(p);
    drop_trailing_slash(b);
    // Compared without the trailing slash, so "/a/" and "/a" are the same place.
    if (p == b) {
        g_rpath = ".";
        return g_rpath.c_str();
    }
    if (p.empty() || b.empty() || p[0] != '/' || b[0] != '/') {
        // Without two absolute paths there is no common start to measure from, so the path comes
        // back as given, trailing slash included.
        g_rpath = path;
        return g_rpath.c_str();
    }
    size_t n = 0;
    while (n < p.size() && n < b.size() && p[n] == b[n]) ++n;
    const auto boundary = [](const std::string& s, size_t i) { return i == s.size() || s[i] == '/'; };
    // n is at least 1, as both paths start with "/", so the n - 1 below does not wrap. Only whole
    // names count as shared: "/ab" and "/a" agree in two characters but share just the root, so
    // cut goes back from 2 to 0.
    size_t cut = n;
    if (!(boundary(p, n) && boundary(b, n))) {
        // Back to the last separator both share.
        cut = p.rfind('/', n - 1);
    }
    // For path "/a/b/c" and base "/a/d", cut is 2: the one slash left in the base gives "../", and
    // "b/c" follows. A path that is a parent of the base ends in its last "../", as "/a" from
    // "/a/b" gives "../".
    std::string out;
    for (size_t i = cut; i < b.size(); ++i)
        if (b[i] == '/') out += "../";
    size_t rest = cut;
    if (rest < p.size() && p[rest] == '/') ++rest;
    out += p.substr(rest);
    g_rpath = out;
    return g_rpath.c_str();
}

const char* Tavlib_host_id() {
    static char buf[16];
    // Filled up with zeros to eight digits: 0x7f0101 gives "007f0101".
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(host_host_id()));
    return buf;
}

void Tavlib_NFS_sync(const char* path) {
    if (path == nullptr) return;
    // A file that cannot be opened for reading and writing is passed over, and the result of the
    // sync is not reported either.
    const int fd = host_open(path, O_RDWR);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

int32_t Tavlib_is_local_file(const char* path) {
    if (path == nullptr) return HOST_DRIVE_FIXED;
    // A path that does not exist (yet) lies on the volume of its nearest existing parent.
    std::string p = path;
    // Ends at the first path that exists, when removing the last name changes nothing more, as at
    // the root, or after 256 steps.
    for (int depth = 0; depth < 256 && !p.empty(); ++depth) {
        struct stat st {};
        if (host_stat(p.c_str(), &st) == 0) break;
        const char* parent = Path_RemoveNameLast(p.c_str());
        if (parent == nullptr || p == parent) break;
        p = parent;
    }
    // There are just two answers: a drive type other than remote is given as fixed.
    return host_drive_type(p.c_str()) == HOST_DRIVE_REMOTE ? HOST_DRIVE_REMOTE : HOST_DRIVE_FIXED;
}

namespace testhooks {
void tavlib_reset() {
    g_verbose = 0;
    // Destroying a lexer takes its scans with it, so the scan table below is emptied without
    // closing its entries.
    for (auto& [h, lexer] : g_lexers) tvlex_destroy(lexer);
    g_lexers.clear();
    g_scans.clear();
    g_next_lexer = 1;
    g_next_scan = 1;
}
}  // namespace testhooks
