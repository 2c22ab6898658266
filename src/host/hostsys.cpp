// System identity and the user database, as the engine sees them.
#include "host/hostsys.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <netdb.h>
#include <unistd.h>

#include "host/hostenv.h"
#include "host/hostpath.h"

namespace {

// Null selects system_lookup. lookup() makes that choice on each call, so a replacement takes
// effect at once for host_user_name and host_home_dir too, but not for host_pwent_by_uid, which
// asks the system directly.
host_passwd_lookup_fn g_lookup = nullptr;
// While this holds a record, host_uname returns a copy of it without asking the kernel.
// host_get_version_info does not look at it.
std::optional<host_utsname> g_uname;
std::string g_temp_base = "/tmp";  // where the per-user temporary directory is made

// Reads the system's password database (reentrant forms, growing buffer).
int system_lookup(const char* name, uid_t uid, host_passwd& out) {
    std::vector<char> buf(1024);
    for (;;) {
        struct passwd pw;
        struct passwd* res = nullptr;
        // A non-null name decides the kind of search and the uid is then ignored, so the 0 that
        // host_passwd_by_name passes does not mean user id 0.
        int rc = name != nullptr ? ::getpwnam_r(name, &pw, buf.data(), buf.size(), &res)
                                 : ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
        // ERANGE means that the record's texts did not fit. The buffer doubles from 1024 bytes up
        // to 1 MiB; at that size ERANGE falls through and counts as no such user.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || res == nullptr) return 0;
        // The pointers in pw lead into buf, which is gone after the return, so the texts are
        // copied into the caller's strings.
        out.name = pw.pw_name != nullptr ? pw.pw_name : "";
        out.dir = pw.pw_dir != nullptr ? pw.pw_dir : "";
        out.uid = pw.pw_uid;
        return 1;
    }
}

host_passwd_lookup_fn lookup() { return g_lookup != nullptr ? g_lookup : system_lookup; }

// The leading decimal numbers of a release text "6.1.0-18-amd64": up to three of them.
void release_numbers(const std::string& release, uint32_t nums[3]) {
    // Numbers that are not found stay 0: "6.1.0-18-amd64" gives 6, 1, 0 and "6.1-rc2" also gives
    // 6, 1, 0, because parsing ends at the first character that is neither a digit nor a dot.
    nums[0] = nums[1] = nums[2] = 0;
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        if (i >= release.size() || release[i] < '0' || release[i] > '9') return;
        uint32_t v = 0;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
            uint32_t digit = static_cast<uint32_t>(release[i] - '0');
            // Saturates instead of wrapping: 429496729 followed by 5 still gives 4294967295,
            // followed by 6 it is held at that maximum, and further digits leave it there.
            v = v > (UINT32_MAX - digit) / 10 ? UINT32_MAX : v * 10 + digit;
            ++i;
        }
        nums[k] = v;
        if (i >= release.size() || release[i] != '.') return;
        ++i;
    }
}

}  // namespace

int host_uname(host_utsname& out) {
    if (g_uname) {
        out = *g_uname;
        return 0;
    }
    struct utsname u;
    if (::uname(&u) < 0) return -1;
    std::string sysname;
    if (!host_getenv("VRK_HOST_SYSNAME", sysname)) sysname = "WindowsNT";
    uint32_t nums[3];
    release_numbers(u.release, nums);
    out.sysname = sysname;
    out.nodename = u.nodename;
    out.release = u.release;
    out.version = std::to_string(nums[0]) + "." + std::to_string(nums[1]);
    out.machine = u.machine;
    return 0;
}

int host_get_version_info(host_version_info& out) {
    struct utsname u;
    if (::uname(&u) < 0) return -1;
    uint32_t nums[3];
    release_numbers(u.release, nums);
    out.major = nums[0];
    out.minor = nums[1];
    out.build = nums[2];
    out.platform_id = 2;
    return 0;
}

int host_get_computer_name(std::string& out) {
    char buf[HOST_NAME_MAX + 1];
    if (::gethostname(buf, sizeof buf) < 0) return -1;
    // POSIX leaves open whether a truncated name is terminated, so the last byte is set before the
    // loop looks for the end.
    buf[HOST_NAME_MAX] = '\0';
    std::string name;
    // A NetBIOS-style name: the first label, upper case, at most 15 characters.
    for (const char* p = buf; *p != '\0' && *p != '.' && name.size() < 15; ++p) {
        // Only the ASCII letters a to z change, whatever the locale: "web01.example" becomes
        // "WEB01", and other bytes are kept as they are.
        unsigned char c = static_cast<unsigned char>(*p);
        name.push_back(static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c));
    }
    out = name;
    return 0;
}

int host_module_file_name(std::string& out) {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return -1;
    // readlink cuts a long target silently and adds no terminator. A completely filled buffer may
    // therefore hold a cut path and is refused, which also leaves room for the terminator below.
    if (static_cast<std::size_t>(n) >= buf.size()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    buf[static_cast<std::size_t>(n)] = '\0';
    return host_to_windows(buf.data(), out);
}

int host_get_temp_path(std::string& out) {
    std::string w;
    // TMP and TEMP are taken as they stand, in Windows form already, whereas TMPDIR is a POSIX
    // path and has to be translated.
    if (!host_getenv("TMP", w) && !host_getenv("TEMP", w)) {
        std::string raw;
        if (host_getenv("TMPDIR", raw)) {
            if (host_to_windows(raw.c_str(), w) < 0) return -1;
        } else {
            // A private directory per user: created 0700, and only used when it is a real
            // directory of this user that nobody else may write.
            std::string dir = g_temp_base + "/vrk-" + std::to_string(static_cast<unsigned long>(::getuid()));
            // EEXIST is the normal case from the second run on. The tests below then decide
            // whether the existing entry may be used.
            if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return -1;
            struct stat st;
            // lstat does not follow a symbolic link, so a link under this name fails the directory
            // test even when it points to a directory.
            if (::lstat(dir.c_str(), &st) < 0) return -1;
            // The mask covers the read and search bits of group and others as well as the write
            // bits: 0700 passes, 0750 is refused.
            if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
                errno = EACCES;
                return -1;
            }
            if (host_to_windows(dir.c_str(), w) < 0) return -1;
        }
    }
    if (w.empty() || w.back() != '\\') w.push_back('\\');
    // Measured after the separator is added, so the closing backslash counts towards the limit.
    // The caller's string is written only after this test.
    if (w.size() > HOST_WINPATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out = w;
    return 0;
}

uint32_t host_win32_error(int err) {
    // Several errnos share one code, so the mapping cannot be reversed: 5 may come from EACCES,
    // EPERM or EISDIR.
    switch (err) {
        case 0: return 0;
        case ENOENT: return 2;
        case ENOTDIR: return 3;
        case EMFILE:
        case ENFILE: return 4;
        case EACCES:
        case EPERM:
        case EISDIR: return 5;
        case EBADF: return 6;
        case ENOMEM: return 8;
        case EXDEV: return 17;
        case EROFS: return 19;
        case EINVAL: return 87;
        case EPIPE: return 109;
        case ENOSPC:
        case EDQUOT: return 112;
        case ENOEXEC: return 193;
        case ENOTEMPTY: return 145;
        case EEXIST: return 183;
        case ENAMETOOLONG: return 206;
        default: return 31;
    }
}

int host_passwd_by_name(const char* name, host_passwd& out) {
    // A null name would turn the lookup into one by user id 0 and return that user's record.
    if (name == nullptr) return 0;
    return lookup()(name, 0, out);
}

int host_passwd_by_uid(uid_t uid, host_passwd& out) { return lookup()(nullptr, uid, out); }

int host_pwent_by_uid(uid_t uid, host_pwent& out) {
    // Emptied first, so a failed lookup does not leave an earlier user's fields in the caller's
    // record.
    out = host_pwent{};
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return 0;
    const auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
    out.name = text(pw.pw_name);
    out.passwd = text(pw.pw_passwd);
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.gecos = text(pw.pw_gecos);
    out.dir = text(pw.pw_dir);
    out.shell = text(pw.pw_shell);
    return 1;
}

int host_ruserok(const char* host, int superuser, const char* remote_user, const char* local_user) {
    if (host == nullptr || remote_user == nullptr || local_user == nullptr) return -1;
    return ::ruserok(host, superuser, remote_user, local_user) == 0 ? 0 : -1;
}

int host_user_name(std::string& out) {
    host_passwd pw;
    if (!host_passwd_by_uid(::getuid(), pw) || pw.name.empty()) {
        out.clear();
        return 0;
    }
    out = pw.name;
    return 1;
}

int host_home_dir(const char* user, std::string& out) {
    host_passwd pw;
    std::string dir;
    if (user == nullptr || user[0] == '\0') {
        // The password record goes before HOME, which is asked only when the record is missing or
        // has no directory. A user given by name has no such fallback.
        if (host_passwd_by_uid(::getuid(), pw) && !pw.dir.empty()) {
            dir = pw.dir;
        } else if (!host_getenv("HOME", dir)) {
            // Containers often run under a user id without a password record.
            errno = ENOENT;
            return -1;
        }
    } else {
        if (!host_passwd_by_name(user, pw) || pw.dir.empty()) {
            errno = ENOENT;
            return -1;
        }
        dir = pw.dir;
    }
    return host_to_windows(dir.c_str(), out);
}

int host_group_name(gid_t gid, std::string& out) {
    out.clear();
    group g{};
    group* found = nullptr;
    std::vector<char> buf(1024);
    for (;;) {
        const int rc = ::getgrgid_r(gid, &g, buf.data(), buf.size(), &found);
        // Grows the buffer as system_lookup does. A result of 0 with found still null means that
        // the group does not exist.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || g.gr_name == nullptr) return 0;
        out = g.gr_name;
        return 1;
    }
}

// gethostid returns a long; the cast keeps its low 32 bits, so a sign-extended negative value
// still gives the same 32-bit id.
uint32_t host_host_id() { return static_cast<uint32_t>(::gethostid()); }

namespace testhooks {
void hostsys_set_passwd_lookup(host_passwd_lookup_fn fn) { g_lookup = fn; }
void hostsys_set_uname(const host_utsname* record) {
    // The record is copied, so the caller need not keep its own alive.
    if (record != nullptr)
        g_uname = *record;
    else
        g_uname.reset();
}
void hostsys_set_temp_base(const char* posix_dir) { g_temp_base = posix_dir != nullptr ? posix_dir : "/tmp"; }
void hostsys_reset() {
    g_lookup = nullptr;
    g_uname.reset();
    g_temp_base = "/tmp";
}
}  // namespace testhooks
