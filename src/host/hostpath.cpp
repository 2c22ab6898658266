// Windows paths on a POSIX file system: drive table, translation both ways, current directories
// and the file-system calls on Windows paths.
#include "host/hostpath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include "host/hostfold.h"

namespace {

constexpr int kDrives = 26;

// Maps the first two components of a UNC path to a directory. When several entries name the same
// share, to_posix_locked takes the last.
struct UncEntry {
    std::string server;  // compared without regard to case
    std::string share;
    std::string root;    // POSIX directory
};

// Everything here is guarded by g_mutex and filled in by ensure_ready. A non-empty cwd entry has
// the form "X:\a\b" with its own drive's letter, which lets windows_components skip three
// characters unseen.
struct State {
    bool ready = false;
    std::string root[kDrives];  // POSIX root per drive; empty = unmapped
    std::string cwd[kDrives];   // Windows form per drive; empty = the drive's root
    bool cwd_unknown[kDrives] = {};  // the real directory there is too deep to show in Windows form
    int current = 'C' - 'A';
    std::vector<UncEntry> unc;
    // Case-insensitive component lookup and the ".exe" retry, as Windows finds names.
    host_path_fallback_fn fallback = hostfold_fallback;
};

// Recursive because host_chdir holds it while calling host_resolve, which takes it again; a plain
// mutex would deadlock there.
std::recursive_mutex g_mutex;
State g_state;

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_letter(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

int drive_index(int letter) {
    // Both cases share one slot: 'd' and 'D' give 3. Other characters give -1, which callers must
    // rule out before indexing the tables.
    if (letter >= 'a' && letter <= 'z') return letter - 'a';
    if (letter >= 'A' && letter <= 'Z') return letter - 'A';
    return -1;
}

// Splits at "\" and "/", dropping empty components.
std::vector<std::string> split_components(const char* s) {
    std::vector<std::string> parts;
    std::string cur;
    for (; *s; ++s) {
        if (is_sep(*s)) {
            // An empty component is skipped, so doubled, leading and trailing separators vanish:
            // "\a\\b\" gives a and b.
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(*s);
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// Applies components to a stack: "." is dropped, ".." pops but never below the bottom (a root).
void apply_components(std::vector<std::string>& stack, const std::vector<std::string>& parts) {
    for (const std::string& p : parts) {
        if (p == ".") continue;
        if (p == "..") {
            // On an empty stack ".." has no effect, so "C:\..\x" ends up as "C:\x". This is what
            // keeps absolute paths below their drive root.
            if (!stack.empty()) stack.pop_back();
            continue;
        }
        stack.push_back(p);
    }
}

// Normalises a POSIX directory given in configuration: absolute, single separators, no trailing
// separator except for "/". Returns false when it is not absolute.
bool clean_posix_root(const std::string& in, std::string& out) {
    // Refused input leaves the output untouched, and the configuration reader then ignores the
    // entry.
    if (in.empty() || in[0] != '/') return false;
    std::vector<std::string> stack;
    std::vector<std::string> parts;
    std::string cur;
    for (char c : in) {
        if (c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    apply_components(stack, parts);
    out.clear();
    // The cleaned text is what drive_holding compares by prefix, so it must have one spelling:
    // "/srv//d/./" becomes "/srv/d", and "/a/.." becomes "/".
    for (const std::string& p : stack) out += "/" + p;
    if (out.empty()) out = "/";
    return true;
}

// "X:\a\b" from a drive index and components.
std::string windows_form(int drive, const std::vector<std::string>& comps) {
    std::string s;
    s.push_back(static_cast<char>('A' + drive));
    // The root keeps its backslash even without components, so an empty list gives "D:\" and not
    // the drive-relative "D:".
    s += ":\\";
    for (std::size_t i = 0; i < comps.size(); ++i) {
        if (i) s.push_back('\\');
        s += comps[i];
    }
    return s;
}

// Components of a stored, normalised Windows directory "X:\a\b" (after the root).
std::vector<std::string> windows_components(const std::string& w) {
    // Up to three characters is the bare root "X:\", or an empty entry, and has no components.
    if (w.size() <= 3) return {};
    return split_components(w.c_str() + 3);
}

std::string posix_join(const std::string& root, const std::vector<std::string>& comps) {
    std::string s = root;
    for (const std::string& c : comps) {
        // The separator is added only where it is missing: the root "/" with tmp gives "/tmp",
        // while "/srv/d" with x gives "/srv/d/x".
        if (s.empty() || s.back() != '/') s.push_back('/');
        s += c;
    }
    return s;
}

// Declared early because ensure_ready translates the starting directory with it.
int posix_to_windows_locked(const char* posixpath, std::string& out);

// The drive whose root holds a clean absolute POSIX path: the longest root wins; C: ("/") holds
// everything. `root_len` is the length of the root's text that the Windows form replaces.
int drive_holding(const std::string& clean, std::size_t& root_len) {
    // C: is the answer when no other root fits. Its root_len stays 0, so the whole text, leading
    // slash included, becomes the part after "C:".
    int best = 'C' - 'A';
    root_len = 0;
    for (int d = 0; d < kDrives; ++d) {
        const std::string& r = g_state.root[d];
        if (r.empty() || r == "/") continue;
        // The character after the root must be a separator: "/srv/d" holds "/srv/d/x" but not
        // "/srv/data".
        bool match = clean == r ||
                     (clean.size() > r.size() && clean.compare(0, r.size(), r) == 0 && clean[r.size()] == '/');
        // A strictly longer root is needed to replace the best one, so of two drives with the same
        // root the lower letter is chosen.
        if (match && r.size() > root_len) {
            best = d;
            root_len = r.size();
        }
    }
    return best;
}

// Calls `use` with every ";"-separated item of a configuration variable (nothing when unset).
template <typename Use>
void for_each_config_item(const char* variable, Use use) {
    const char* cfg = std::getenv(variable);
    if (cfg == nullptr) return;
    std::string all(cfg);
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        // Empty items, as in "a;;b" or after a trailing ";", are passed on too; the callbacks have
        // to reject them by their form.
        use(all.substr(pos, end - pos));
        if (end == all.size()) break;
        pos = end + 1;
    }
}

// Reads the drive and UNC configuration and the real current directory, once.
void ensure_ready() {
    State& st = g_state;
    // The environment is read on the first use only; later changes to the variables go unnoticed
    // until testhooks::hostpath_reset clears the flag.
    if (st.ready) return;
    st.ready = true;
    for (int i = 0; i < kDrives; ++i) {
        st.root[i].clear();
        st.cwd[i].clear();
    }
    st.root['C' - 'A'] = "/";
    st.current = 'C' - 'A';
    st.unc.clear();

    // "D=/srv/d;T=/tmp/x": entries that are not a letter, "=" and an absolute directory are
    // ignored, as is any attempt to move C:, which is always the host root.
    for_each_config_item("VRK_HOST_DRIVES", [&](const std::string& item) {
        if (item.size() >= 3 && is_letter(item[0]) && item[1] == '=') {
            int d = drive_index(static_cast<unsigned char>(item[0]));
            std::string root;
            // For a letter given twice, the last valid entry stands.
            if (d != 'C' - 'A' && clean_posix_root(item.substr(2), root)) st.root[d] = root;
        }
    });
    // "\\srv\share=/path;//srv2/share=/other"
    for_each_config_item("VRK_HOST_UNC", [&](const std::string& item) {
        std::size_t eq = item.find('=');
        // The text before "=" must start with two separators, in either style, as a UNC path does.
        if (eq != std::string::npos && eq >= 2 && is_sep(item[0]) && is_sep(item[1])) {
            std::vector<std::string> parts = split_components(item.substr(0, eq).c_str());
            std::string root;
            // Exactly a server and a share are accepted; an entry such as "//srv/share/sub=/path"
            // is ignored.
            if (parts.size() == 2 && clean_posix_root(item.substr(eq + 1), root))
                st.unc.push_back({parts[0], parts[1], root});
        }
    });

    // The current drive and its directory follow the real current directory.
    std::vector<char> buf(PATH_MAX + 1);
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
        std::string w;
        // Success means the directory can be shown in drive form; the result is already normalised
        // and can be stored as it is.
        if (posix_to_windows_locked(buf.data(), w) == 0 && w.size() >= 3 && w[1] == ':') {
            int d = drive_index(static_cast<unsigned char>(w[0]));
            st.current = d;
            st.cwd[d] = w;
        } else if (buf[0] == '/') {
            // Too deep to show: the drive is known, its directory is not. Drive-relative names on
            // it fail rather than land at the drive's root.
            std::size_t len = 0;
            int d = drive_holding(buf.data(), len);
            st.current = d;
            st.cwd_unknown[d] = true;
        }
    }
}

int posix_to_windows_locked(const char* posixpath, std::string& out) {
    if (posixpath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string result;
    if (posixpath[0] != '/') {
        // Relative text only gets its separators turned, "a/b" becoming "a\b", and no drive. Link
        // targets read by host_readlink come through here.
        result = posixpath;
        for (char& c : result)
            if (c == '/') c = '\\';
    } else {
        // Single separators, "." components dropped; ".." is kept, the text comes from the system.
        std::string clean;
        std::vector<std::string> parts;
        {
            std::string cur;
            for (const char* p = posixpath; *p; ++p) {
                if (*p == '/') {
                    if (!cur.empty() && cur != ".") parts.push_back(cur);
                    cur.clear();
                } else {
                    cur.push_back(*p);
                }
            }
            if (!cur.empty() && cur != ".") parts.push_back(cur);
        }
        for (const std::string& p : parts) clean += "/" + p;
        if (clean.empty()) clean = "/";

        std::size_t best_len = 0;
        int best = drive_holding(clean, best_len);
        // The root's text is replaced by the letter. With D: on "/srv/d", "/srv/d/x" leaves "/x"
        // and becomes "D:\x", and "/srv/d" itself leaves nothing and becomes "D:\". On C: nothing
        // is cut, so "/tmp/x" becomes "C:\tmp\x".
        std::string rest = best_len < clean.size() ? clean.substr(best_len) : std::string();
        if (rest.empty()) rest = "/";
        result.push_back(static_cast<char>('A' + best));
        result.push_back(':');
        for (char c : rest) result.push_back(c == '/' ? '\\' : c);
    }
    // The length is checked on the finished Windows form, and the caller's string is set only
    // after that.
    if (result.size() > HOST_WINPATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out = result;
    return 0;
}

// The parsed form of a Windows path.
enum class Form { Empty, Relative, Rooted, DriveRelative, DriveAbsolute, Unc };

// The order of the tests matters: two leading separators must be seen as UNC before one is taken
// as rooted. Each later character is read only when the one before it is not the terminator. "C:"
// alone counts as drive-relative.
Form classify(const char* p) {
    if (p[0] == '\0') return Form::Empty;
    if (is_sep(p[0]) && is_sep(p[1])) return Form::Unc;
    if (is_sep(p[0])) return Form::Rooted;
    if (is_letter(p[0]) && p[1] == ':') return is_sep(p[2]) ? Form::DriveAbsolute : Form::DriveRelative;
    return Form::Relative;
}

bool is_nul_name(const std::string& comp) {
    if (comp.size() < 3) return false;
    if (strncasecmp(comp.c_str(), "nul", 3) != 0) return false;
    // The device name counts with an extension as well: "NUL" and "nul.txt" match, "nullable" does
    // not.
    return comp.size() == 3 || comp[3] == '.';
}

// The current directory in Windows form (see host_getcwd).
int getcwd_locked(std::string& out) {
    ensure_ready();
    std::vector<char> buf(PATH_MAX + 1);
    if (::getcwd(buf.data(), buf.size()) == nullptr) return -1;
    // The stored directory is used only if it still leads to the real one, since the process may
    // have changed directory without host_chdir.
    const std::string& entry = g_state.cwd[g_state.current];
    if (!entry.empty()) {
        std::string px = posix_join(g_state.root[g_state.current], windows_components(entry));
        struct stat a, b;
        // Equal text is the cheap test. Device and inode numbers cover a directory reached through
        // a symbolic link, where the system reports another path; the answer then keeps the name
        // by which it was entered.
        if (px == buf.data() || (::stat(px.c_str(), &a) == 0 && ::stat(buf.data(), &b) == 0 &&
                                 a.st_dev == b.st_dev && a.st_ino == b.st_ino)) {
            if (entry.size() > HOST_WINPATH_MAX) {
                errno = ENAMETOOLONG;
                return -1;
            }
            out = entry;
            return 0;
        }
    }
    // With no stored directory, or one that no longer fits, the answer comes from the real path.
    // The table itself is not corrected here.
    return posix_to_windows_locked(buf.data(), out);
}

// Makes a drive-form, rooted or relative Windows path absolute and normalised, on its drive.
// Relative paths use the current directory. 0, or -1 with errno (ENOENT for an unmapped drive).
int windows_absolute_locked(const char* p, int& drive, std::vector<std::string>& comps) {
    ensure_ready();
    comps.clear();
    switch (classify(p)) {
        case Form::DriveAbsolute:
        case Form::DriveRelative: {
            drive = drive_index(static_cast<unsigned char>(p[0]));
            if (g_state.root[drive].empty()) {
                errno = ENOENT;
                return -1;
            }
            if (classify(p) == Form::DriveRelative) {
                if (g_state.cwd_unknown[drive]) {
                    // The directory on this drive could not be expressed at start-up, so a name
                    // relative to it fails until host_chdir records a new one.
                    errno = ENAMETOOLONG;
                    return -1;
                }
                // An empty entry leaves the list empty, so the name is taken from the drive's
                // root.
                if (!g_state.cwd[drive].empty()) comps = windows_components(g_state.cwd[drive]);
            }
            // Skips the letter and the colon. With "D:\a\b" stored, "D:..\c" pops b and gives
            // "D:\a\c", while the absolute "D:\c" started from an empty list.
            apply_components(comps, split_components(p + 2));
            return 0;
        }
        case Form::Rooted:
            // No check for an unmapped drive is needed: the current drive is only set to one that
            // has a root.
            drive = g_state.current;
            apply_components(comps, split_components(p));
            return 0;
        case Form::Empty:
        case Form::Relative: {
            std::string cwd;
            // Plain relative names follow the real current directory, while drive-relative ones
            // use the stored table entry.
            if (getcwd_locked(cwd) < 0) return -1;
            drive = drive_index(static_cast<unsigned char>(cwd[0]));
            comps = windows_components(cwd);
            apply_components(comps, split_components(p));
            return 0;
        }
        case Form::Unc:
            break;
    }
    // A UNC path has no drive and cannot be expressed by an index and components.
    errno = ENOENT;
    return -1;
}

int to_posix_locked(const char* winpath, std::string& out) {
    if (winpath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    ensure_ready();
    std::string result;
    std::vector<std::string> comps;
    Form form = classify(winpath);
    switch (form) {
        case Form::Empty:
            // An empty path succeeds with an empty result, so callers that need a real name must
            // test for it, as host_chdir does.
            out.clear();
            return 0;
        case Form::Unc: {
            std::vector<std::string> parts = split_components(winpath);
            const UncEntry* hit = nullptr;
            if (parts.size() >= 2) {
                // There is no early exit, so a later entry for the same share overrides an earlier
                // one.
                for (const UncEntry& e : g_state.unc)
                    if (strcasecmp(e.server.c_str(), parts[0].c_str()) == 0 &&
                        strcasecmp(e.share.c_str(), parts[1].c_str()) == 0)
                        hit = &e;
            }
            if (hit == nullptr) {
                errno = ENOENT;
                return -1;
            }
            // Server and share are left out of the list, so ".." stops at the share:
            // "\\srv\share\..\x" is x in the share's directory.
            apply_components(comps, std::vector<std::string>(parts.begin() + 2, parts.end()));
            result = posix_join(hit->root, comps);
            break;
        }
        case Form::Relative: {
            // Stays relative to the real current directory unless ".." would climb out of what
            // the path itself names; then it is made absolute so the drive root bounds it.
            std::vector<std::string> parts = split_components(winpath);
            // Counts how deep the path stands below its start. "a\..\b" goes 1, 0, 1 and stays
            // relative; "a\..\..\b" meets ".." at depth 0 and climbs.
            bool climbs = false;
            int depth = 0;
            for (const std::string& p : parts) {
                if (p == ".") continue;
                if (p == "..") {
                    if (depth == 0) {
                        climbs = true;
                        break;
                    }
                    --depth;
                } else {
                    ++depth;
                }
            }
            if (!climbs) {
                apply_components(comps, parts);
                // The name counts in whatever directory it is given, so "logs\NUL" also leads to
                // the null device.
                if (!comps.empty() && is_nul_name(comps.back())) {
                    result = "/dev/null";
                } else {
                    result.clear();
                    for (std::size_t i = 0; i < comps.size(); ++i) {
                        if (i) result.push_back('/');
                        result += comps[i];
                    }
                    // Components that cancel out, as in "a\..", mean the current directory; an
                    // empty string would not name anything to the system.
                    if (result.empty()) result = ".";
                }
                break;
            }
            [[fallthrough]];
        }
        case Form::Rooted:
        case Form::DriveRelative:
        case Form::DriveAbsolute: {
            int drive = 0;
            if (windows_absolute_locked(winpath, drive, comps) < 0) return -1;
            if (!comps.empty() && is_nul_name(comps.back()))
                result = "/dev/null";
            else
                result = posix_join(g_state.root[drive], comps);
            break;
        }
    }
    // PATH_MAX includes the terminating zero, so a text of exactly that length is already too
    // long.
    if (result.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out = result;
    return 0;
}

bool path_exists(const std::string& px) {
    struct stat st;
    // The entry itself is tested and links are not followed, so a dangling link counts as existing
    // and stops host_resolve from trying the fallback.
    return ::lstat(px.c_str(), &st) == 0;
}

// Runs `call` on the translated path; when it fails with ENOENT and a fallback offers another
// path, runs it once more on that one. `failed` tells whether a result is a failure.
template <class R, class Call, class Failed>
R with_path(const char* winpath, host_path_use use, R fail_value, Call call, Failed failed) {
    std::string px;
    host_path_fallback_fn fallback;
    {
        // The lock covers only the translation and the copy of the fallback pointer. The system
        // call and the fallback's directory scans run without it, so slow file systems do not hold
        // up other threads.
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        if (to_posix_locked(winpath, px) < 0) return fail_value;
        fallback = g_state.fallback;
    }
    R r = call(px.c_str());
    // Only a missing name earns a second try; errors such as EACCES belong to the file that was
    // found and are returned at once.
    if (failed(r) && errno == ENOENT && fallback != nullptr) {
        std::string alt = px;
        if (fallback(alt, use) == 0 && alt != px) return call(alt.c_str());
        // The fallback may have changed errno, so the first failure is restored.
        errno = ENOENT;
    }
    return r;
}

bool int_failed(int r) { return r < 0; }

// Refuses to remove an entry without the owner-write bit (a read-only file on Windows); `st`
// receives the entry's own status.
int check_writable_entry(const char* px, struct stat& st) {
    if (::lstat(px, &st) < 0) return -1;
    // POSIX decides a removal by the directory's permissions and ignores the file's own, hence
    // this explicit test. Links are exempt, as their mode bits do not protect them.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// The table index of a mapped drive letter, or -1 with ENOENT.
int mapped_drive(int letter) {
    // Callers hold g_mutex and have run ensure_ready; before that each root is empty and even C:
    // would seem unmapped.
    int d = drive_index(letter);
    if (d < 0 || g_state.root[d].empty()) {
        errno = ENOENT;
        return -1;
    }
    return d;
}

}  // namespace

int host_drive_is_mapped(int letter) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ensure_ready();
    int d = drive_index(letter);
    return d >= 0 && !g_state.root[d].empty() ? 1 : 0;
}

int host_drive_root(int letter, std::string& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ensure_ready();
    int d = mapped_drive(letter);
    if (d < 0) return -1;
    out = g_state.root[d];
    return 0;
}

int host_current_drive() {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ensure_ready();
    return 'A' + g_state.current;
}

int host_drive_cwd(int letter, std::string& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ensure_ready();
    int d = mapped_drive(letter);
    if (d < 0) return -1;
    if (g_state.cwd_unknown[d] || g_state.cwd[d].size() > HOST_WINPATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A drive with no directory recorded yet reports its root, such as "D:\".
    out = g_state.cwd[d].empty() ? windows_form(d, {}) : g_state.cwd[d];
    return 0;
}

int host_getcwd(std::string& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::string w;
    if (getcwd_locked(w) < 0) return -1;
    out = w;
    return 0;
}

int host_to_posix(const char* winpath, std::string& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return to_posix_locked(winpath, out);
}

int host_to_windows(const char* posixpath, std::string& out) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ensure_ready();
    return posix_to_windows_locked(posixpath, out);
}

void host_set_path_fallback(host_path_fallback_fn fn) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ensure_ready();
    // A null pointer switches the second try off; with_path and host_resolve both test for it.
    g_state.fallback = fn;
}

int host_resolve(const char* winpath, host_path_use use, std::string& out) {
    std::string px;
    host_path_fallback_fn fallback;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        if (to_posix_locked(winpath, px) < 0) return -1;
        fallback = g_state.fallback;
    }
    // Existence is tested up front because the caller, not this function, uses the path. If the
    // fallback finds nothing, the exact path is still returned with 0, and the caller's own call
    // reports the missing file.
    if (fallback != nullptr && !px.empty() && !path_exists(px)) {
        std::string alt = px;
        if (fallback(alt, use) == 0) px = alt;
    }
    out = px;
    return 0;
}

int host_stat(const char* path, struct stat* st) {
    return with_path(path, HOST_PATH_LOOKUP, -1, [&](const char* p) { return ::stat(p, st); }, int_failed);
}

int host_lstat(const char* path, struct stat* st) {
    return with_path(path, HOST_PATH_LOOKUP, -1, [&](const char* p) { return ::lstat(p, st); }, int_failed);
}

int host_access(const char* path, int mode) {
    return with_path(path, HOST_PATH_LOOKUP, -1, [&](const char* p) { return ::access(p, mode); }, int_failed);
}

int host_open(const char* path, int flags, mode_t mode) {
    // The use decides what the fallback may offer. O_RDWR with O_CREAT may name a new file;
    // O_WRONLY alone, or O_TRUNC, is a change, which never reaches "tool" for "tool.exe"; plain
    // reading may.
    host_path_use use = (flags & O_CREAT)                                           ? HOST_PATH_CREATE
                        : ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC)) ? HOST_PATH_CHANGE
                                                                                  : HOST_PATH_LOOKUP;
    return with_path(path, use, -1, [&](const char* p) { return ::open(p, flags | O_CLOEXEC, mode); },
                     int_failed);
}

FILE* host_fopen(const char* path, const char* mode) {
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string m(mode);
    // The C library's "e" opens the stream close-on-exec, as host_open does with its flag; "rb"
    // becomes "rbe".
    if (m.find('e') == std::string::npos) m.push_back('e');
    // "w" and "a" may create the file. "r+" writes but needs an existing one, so it counts as a
    // change.
    host_path_use use = (m.find('w') != std::string::npos || m.find('a') != std::string::npos)
                            ? HOST_PATH_CREATE
                        : m.find('+') != std::string::npos ? HOST_PATH_CHANGE
                                                           : HOST_PATH_LOOKUP;
    return with_path(path, use, static_cast<FILE*>(nullptr),
                     [&](const char* p) { return std::fopen(p, m.c_str()); },
                     [](FILE* f) { return f == nullptr; });
}

DIR* host_opendir(const char* path) {
    return with_path(
        path, HOST_PATH_LOOKUP, static_cast<DIR*>(nullptr),
        [](const char* p) -> DIR* {
            // opendir has no flags argument, so the descriptor is opened here first, which also
            // rejects anything that is not a directory.
            int fd = ::open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return nullptr;
            DIR* d = ::fdopendir(fd);
            if (d == nullptr) {
                // The stream owns the descriptor only once fdopendir has succeeded. After a
                // failure it is closed here, with errno kept for the caller.
                int e = errno;
                ::close(fd);
                errno = e;
            }
            return d;
        },
        [](DIR* d) { return d == nullptr; });
}

int host_mkdir(const char* path, mode_t mode) {
    return with_path(path, HOST_PATH_CREATE, -1, [&](const char* p) { return ::mkdir(p, mode); }, int_failed);
}

int host_rmdir(const char* path) {
    return with_path(path, HOST_PATH_CHANGE, -1,
                     [](const char* p) {
                         struct stat st;
                         // A missing entry fails the check with ENOENT, which lets with_path try
                         // the fallback; a read-only one fails with EACCES, which does not.
                         return check_writable_entry(p, st) < 0 ? -1 : ::rmdir(p);
                     },
                     int_failed);
}

int host_unlink(const char* path) {
    return with_path(path, HOST_PATH_CHANGE, -1,
                     [](const char* p) {
                         struct stat st;
                         return check_writable_entry(p, st) < 0 ? -1 : ::unlink(p);
                     },
                     int_failed);
}

int host_remove(const char* path) {
    return with_path(path, HOST_PATH_CHANGE, -1,
                     [](const char* p) {
                         struct stat st;
                         if (check_writable_entry(p, st) < 0) return -1;
                         // The status is the entry's own, so a link to a directory is unlinked and
                         // its target stays.
                         return S_ISDIR(st.st_mode) ? ::rmdir(p) : ::unlink(p);
                     },
                     int_failed);
}

int host_rename(const char* from, const char* to) {
    std::string pf, pt;
    // with_path handles a single name, so both are resolved beforehand. The source must be an
    // existing entry; the target may be new, and an existing case variant of it is used instead.
    if (host_resolve(from, HOST_PATH_CHANGE, pf) < 0) return -1;
    if (host_resolve(to, HOST_PATH_CREATE, pt) < 0) return -1;
    return ::rename(pf.c_str(), pt.c_str());
}

int host_rename_noreplace(const char* from, const char* to) {
    std::string pf, pt;
    if (host_resolve(from, HOST_PATH_CHANGE, pf) < 0) return -1;
    if (host_resolve(to, HOST_PATH_CREATE, pt) < 0) return -1;
    // The test for an existing target and the rename are one step in the kernel, so no other
    // process can slip a file in between.
    if (::renameat2(AT_FDCWD, pf.c_str(), AT_FDCWD, pt.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only an unsupported flag or call leads to the second way; an existing target, reported as
    // EEXIST, is a final answer.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a second link fails when the name is taken; then the old
    // name goes.
    if (::link(pf.c_str(), pt.c_str()) != 0) return -1;
    return ::unlink(pf.c_str());
}

int host_chdir(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Held across the real change of directory, so that the table and the process move together
    // for callers of this module.
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ensure_ready();
    std::string px;
    if (host_resolve(path, HOST_PATH_LOOKUP, px) < 0) return -1;
    if (px.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The Windows form is worked out before the change, against the old current directory.
    int drive = -1;
    std::vector<std::string> comps;
    // A UNC directory has no drive to record. The stored entry then no longer fits, and
    // getcwd_locked notices this and translates the real path.
    bool known = classify(path) != Form::Unc && windows_absolute_locked(path, drive, comps) == 0;
    if (::chdir(px.c_str()) < 0) return -1;
    // Updated only after chdir succeeded, so a failure leaves the table as it was. The path is
    // stored as the caller spelled it; getcwd_locked reports that spelling only while it leads to
    // the same directory.
    if (known) {
        g_state.current = drive;
        g_state.cwd[drive] = windows_form(drive, comps);
        g_state.cwd_unknown[drive] = false;
    }
    return 0;
}

int host_utime(const char* path, const struct utimbuf* times) {
    return with_path(path, HOST_PATH_CHANGE, -1, [&](const char* p) { return ::utime(p, times); }, int_failed);
}

int host_chmod(const char* path, mode_t mode) {
    return with_path(path, HOST_PATH_CHANGE, -1, [&](const char* p) { return ::chmod(p, mode); }, int_failed);
}

int host_chown(const char* path, uid_t owner, gid_t group) {
    return with_path(path, HOST_PATH_CHANGE, -1, [&](const char* p) { return ::chown(p, owner, group); },
                     int_failed);
}

int host_lchown(const char* path, uid_t owner, gid_t group) {
    return with_path(path, HOST_PATH_CHANGE, -1, [&](const char* p) { return ::lchown(p, owner, group); },
                     int_failed);
}

int host_statvfs(const char* path, struct statvfs* out) {
    return with_path(path, HOST_PATH_LOOKUP, -1, [&](const char* p) { return ::statvfs(p, out); }, int_failed);
}

int host_readlink(const char* path, std::string& target) {
    std::string raw;
    int r = with_path(
        path, HOST_PATH_LOOKUP, -1,
        [&](const char* p) {
            std::vector<char> buf(256);
            for (;;) {
                ssize_t n = ::readlink(p, buf.data(), buf.size());
                if (n < 0) return -1;
                // readlink cuts long targets without a sign, so a completely filled buffer is
                // taken as possibly cut. A target of exactly 256 bytes is read again with 512.
                if (static_cast<std::size_t>(n) < buf.size()) {
                    raw.assign(buf.data(), static_cast<std::size_t>(n));
                    return 0;
                }
                // Bounds the doubling, so the loop ends even if the target never fits.
                if (buf.size() >= 16 * static_cast<std::size_t>(PATH_MAX)) {
                    errno = ENAMETOOLONG;
                    return -1;
                }
                buf.resize(buf.size() * 2);
            }
        },
        int_failed);
    if (r < 0) return -1;
    // An absolute target gets its drive form, while a relative one stays relative with
    // backslashes.
    return host_to_windows(raw.c_str(), target);
}

namespace testhooks {
void hostpath_reset() {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Clears the ready flag along with the tables, so the next call reads the environment and the
    // current directory again. The default fallback also returns; the process's real directory is
    // not touched.
    g_state = State();
}
}  // namespace testhooks
