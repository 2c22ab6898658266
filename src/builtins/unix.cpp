/*
 * Carries out script calls on files, descriptors and the process through the host layer or the
 * system, and turns the outcome into the numbers scripts expect. Calls that report 0 on success
 * pass through ok_of and come out as 1 or 0, while Unix_open gives the descriptor and Unix_access
 * keeps 0 and -1. Text results live in a static string inside each builtin, so a result lasts
 * until the same builtin is called again.
 */
#include "builtins/unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <string>

#include "host/hostpath.h"
#include "host/hostsock.h"
#include "host/hostsys.h"
#include "platform/pathfs.h"

namespace {

// The Windows C runtime's open flags, as scripts pass them.
constexpr int32_t kWinAccess = 0x0003;  // _O_RDONLY 0, _O_WRONLY 1, _O_RDWR 2
constexpr int32_t kWinAppend = 0x0008;
constexpr int32_t kWinCreat = 0x0100;
constexpr int32_t kWinTrunc = 0x0200;
constexpr int32_t kWinExcl = 0x0400;

// The access part is a number from 0 to 2, not a set of bits, so it is compared while the rest are
// tested singly. 0x0301 becomes O_WRONLY, O_CREAT and O_TRUNC; bits with no counterpart here are
// dropped.
int open_flags(int32_t win) {
    const int32_t access = win & kWinAccess;
    int flags = access == 1 ? O_WRONLY : access == 2 ? O_RDWR : O_RDONLY;
    if (win & kWinAppend) flags |= O_APPEND;
    if (win & kWinCreat) flags |= O_CREAT;
    if (win & kWinTrunc) flags |= O_TRUNC;
    if (win & kWinExcl) flags |= O_EXCL;
    return flags;
}

int32_t ok_of(int rc) { return rc == 0 ? 1 : 0; }

}  // namespace

int32_t Unix_utime(const char* path, int32_t atime, int32_t mtime) {
    utimbuf t{static_cast<time_t>(atime), static_cast<time_t>(mtime)};
    return ok_of(host_utime(path, &t));
}

int32_t Unix_chdir(const char* path) { return ok_of(host_chdir(path)); }
int32_t Unix_chmod(const char* path, int32_t mode) { return ok_of(host_chmod(path, static_cast<mode_t>(mode))); }

// An owner of -1 is chown's way of leaving the owner as it is, so only the group changes.
int32_t Unix_chgrp(const char* path, int32_t group) {
    return ok_of(host_chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(group)));
}

int32_t Unix_getpid() { return static_cast<int32_t>(::getpid()); }
int32_t Unix_getuid() { return static_cast<int32_t>(::getuid()); }
int32_t Unix_geteuid() { return static_cast<int32_t>(::geteuid()); }
int32_t Unix_groupid(const char*) { return 0; }
int32_t Unix_ingroup(const char*) { return 1; }

const char* Unix_whoami() {
    static std::string name;
    host_passwd pw;
    name = host_passwd_by_uid(::geteuid(), pw) ? pw.name : "";
    return name.c_str();
}

int32_t Unix_kill(int32_t, int32_t) { return 0; }

int32_t Unix_mkdir(const char* path, int32_t mode) { return ok_of(host_mkdir(path, static_cast<mode_t>(mode))); }
int32_t Unix_close(int32_t fd) { return ok_of(::close(fd)); }

int32_t Unix_open(const char* path, int32_t flags, int32_t mode) {
    return host_open(path, open_flags(flags), static_cast<mode_t>(mode));
}

// The buffer grows to the largest read so far and is never shrunk. End of file and a read error
// both give the empty text.
const char* Unix_read(int32_t fd, int32_t n) {
    static std::string buffer(1000, '\0');
    if (n < 0) n = 0;
    // A read may always return fewer bytes than asked: a huge count reads in bounded pieces.
    if (n > UNIX_READ_MAX) n = UNIX_READ_MAX;
    // Equality must grow the buffer too, to leave room for the terminator: a read of 1000 bytes
    // needs 1001.
    if (static_cast<size_t>(n) >= buffer.size()) buffer.resize(static_cast<size_t>(n) + 1);
    ssize_t got;
    do {
        got = ::read(fd, buffer.data(), static_cast<size_t>(n));
    } while (got < 0 && errno == EINTR);
    buffer[got > 0 ? static_cast<size_t>(got) : 0] = '\0';
    return buffer.c_str();
}

int32_t Unix_write(int32_t fd, const char* text) {
    const size_t n = text != nullptr ? std::char_traits<char>::length(text) : 0;
    ssize_t w;
    // A signal that arrives before anything is written ends the call with EINTR, which is no
    // failure, so the write is tried again.
    do {
        w = ::write(fd, text, n);
    } while (w < 0 && errno == EINTR);
    return w > 0 ? 1 : 0;
}

int32_t Unix_rename(const char* from, const char* to) { return ok_of(host_rename(from, to)); }
int32_t Unix_rmdir(const char* path) { return ok_of(host_rmdir(path)); }
int32_t Unix_symlink(const char*, const char*) { return 0; }
int32_t Unix_link(const char*, const char*) { return 0; }
// Path_Destroy already answers true on success, so its result must not go through ok_of, which
// would reverse it.
int32_t Unix_unlink(const char* path) { return Path_Destroy(path) ? 1 : 0; }
int32_t Unix_access(const char* path, int32_t mode) { return host_access(path, mode) == 0 ? 0 : -1; }

const char* Unix_readlink(const char* path) {
    static std::string target;
    // Without the clearing, a failed call could hand out the target of an earlier one.
    if (host_readlink(path, target) != 0) target.clear();
    return target.c_str();
}

int32_t Unix_get_fd_max() { return -1; }

int32_t Unix_ruserok(const char* host, int32_t superuser, const char* remote_user, const char* local_user) {
    return host_ruserok(host, superuser, remote_user, local_user) == 0 ? 1 : 0;
}

// Gives the file type and permission bits, or 0 on failure. A regular file with mode 0644 gives
// octal 100644, which is 33188.
int32_t Unix_lstat(const char* path) {
    struct stat st {};
    if (host_lstat(path, &st) != 0) return 0;
    return static_cast<int32_t>(st.st_mode & 0xFFFF);
}

int32_t Unix_switch_files(const char*, const char*, const char*, int32_t) { return -1; }

int32_t Unix_set_fd_limit(int32_t limit) {
    // Raised as far as the hard limit allows and never lowered; the answer is 1 whatever the
    // system allowed (scripts and the start-up take it as done).
    if (limit > 0) host_raise_fd_limit(limit);
    return 1;
}

int unix_signal_map(int unix_sig) {
    // Index: the Unix number; -1 where the platform has no such signal.
    static const int kMap[32] = {
        -1, 27, 2,  28, 4,  -1, -1, -1, 8,  -1, -1, 11, -1, 31, 24, 15,
        -1, -1, -1, 29, 23, -1, 30, -1, -1, -1, -1, -1, -1, -1, 25, 26,
    };
    // Keeps the index inside the table; entry 0 is there only so that a signal's number can serve
    // as its index.
    if (unix_sig < 1 || unix_sig > 31) return -1;
    return kMap[unix_sig];
}
