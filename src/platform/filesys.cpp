// File status, file open, secure directories and two socket-library services (see filesys.h).

#include "platform/filesys.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "host/hostpath.h"
#include "host/hostsys.h"
#include "platform/winsvc.h"

namespace {

// Fills the fixed-width record field by field. User, group and device ids pass through uint32_t,
// which keeps their 32-bit pattern, so large ids come out negative: 4294967294 is stored as -2.
void copy_status(const struct stat& s, f64_stat_t* out) {
    // Narrow fields keep their low bits; the times are 32-bit (they end in 2038).
    out->dev = static_cast<uint32_t>(s.st_dev);
    out->ino = static_cast<uint64_t>(s.st_ino);
    out->mode = static_cast<uint16_t>(s.st_mode);
    out->nlink = static_cast<uint16_t>(s.st_nlink);
    out->uid = static_cast<int32_t>(static_cast<uint32_t>(s.st_uid));
    out->gid = static_cast<int32_t>(static_cast<uint32_t>(s.st_gid));
    out->rdev = static_cast<int32_t>(static_cast<uint32_t>(s.st_rdev));
    out->size = static_cast<int64_t>(s.st_size);
    out->atime = static_cast<int32_t>(static_cast<uint32_t>(s.st_atime));
    out->mtime = static_cast<int32_t>(static_cast<uint32_t>(s.st_mtime));
    out->ctime = static_cast<int32_t>(static_cast<uint32_t>(s.st_ctime));
    out->blksize = static_cast<int64_t>(s.st_blksize);
}

}  // namespace

namespace {

// Shared body of f64_stat and f64_lstat, which differ only in the query passed in. The answer
// lands in a local record first, so the caller's record stays untouched on failure.
int status_of(int (*query)(const char*, struct stat*), const char* path, f64_stat_t* st) {
    struct stat s;
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (query(path, &s) != 0) return -1;
    if (st) copy_status(s, st);
    return 0;
}

}  // namespace

int f64_stat(const char* path, f64_stat_t* st) { return status_of(host_stat, path, st); }

int f64_lstat(const char* path, f64_stat_t* st) { return status_of(host_lstat, path, st); }

// Does not check the file type, so a directory yields whatever size its status reports.
int64_t f64_filesize(const char* path) {
    f64_stat_t st;
    if (f64_stat(path, &st) != 0) return -1;
    return st.size;
}

int32_t fsi_file_size(const char* path) {
    f64_stat_t st;
    if (f64_stat(path, &st) != 0) return -1;
    // INT32_MAX itself still fits: 2147483647 is returned as it is, while 2147483648 is refused.
    if (st.size > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int32_t>(st.size);
}

FILE* FileSys_fopen(const char* name, const char* mode) {
    if (!name || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    std::string m;
    // Drops the letter wherever it stands: "rt" becomes "r" and "w+t" becomes "w+".
    for (const char* p = mode; *p; ++p)
        if (*p != 't') m += *p;
    return host_fopen(name, m.c_str());
}

// The second argument is 1 in the directory forms and 0 in the file forms; the secure and check
// calls repeat it as the last argument.
int Fs_MakeDirSecure(const char* path, int flag) { return Sc_MakeObjSecure(path, 1, flag, 1); }

int Fs_MakeFileSecure(const char* path, int flag) { return Sc_MakeObjSecure(path, 0, flag, 0); }

int FileSys_MakeDirTreeSecure(const char* path, int flag) { return Sc_MakeDirTreeSecure(path, flag); }

int Fs_MakeUnsecure(const char* path) { return Sc_MakeObjUnsecure(path, 0); }

int Fs_IsDirSecure(const char* path, int flag) { return Sc_IsObjSecure(path, 1, flag, 1); }

int Fs_IsFileSecure(const char* path, int flag) { return Sc_IsObjSecure(path, 0, flag, 0); }

int FileSys_SetDirOwner(const char* path, const char* domain, const char* user) {
    return Sc_SetObjOwner(path, 1, domain, user);
}

int FileSys_SetFileOwner(const char* path, const char* domain, const char* user) {
    return Sc_SetObjOwner(path, 0, domain, user);
}

int FileSys_AddAccessDir(const char* path, const char* domain, const char* user, int access) {
    return Sc_AddAccessDir(path, domain, user, access);
}

int FileSys_AddAccess(const char* path, const char* domain, const char* user, int access) {
    return Sc_AddAccess(path, 0, domain, user, access, 0);
}

int Fs_mksecuredir(const char* path, int flag) {
    // The null test comes first, so host_mkdir is not called without a path. errno is then set by
    // hand because the printed code is derived from it.
    if (!path || host_mkdir(path, 0777) != 0) {
        if (!path) errno = EINVAL;
        printf("CreateDirectory failed (%d).\n", static_cast<int>(host_win32_error(errno)));
        fflush(stdout);
        return 0;
    }
    // If securing fails, the answer is 0 but the new directory is not removed here.
    return Fs_MakeDirSecure(path, flag);
}

int etc_InitWinsock() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    // The signal disposition belongs to the whole process, so one call covers all threads and
    // sockets.
    sigaction(SIGPIPE, &sa, nullptr);
    return 1;
}

int etc_FdSetContains(const etc_sockset* a, const etc_sockset* b) {
    if (!a || !b || a->count == 0) return 0;
    // Caps the count at the array length to keep the scan inside fd: a count of 5000 checks 4096
    // entries. Only the first socket of a is looked for.
    unsigned n = b->count < ETC_SOCKSET_MAX ? b->count : ETC_SOCKSET_MAX;
    for (unsigned i = 0; i < n; ++i)
        if (b->fd[i] == a->fd[0]) return 1;
    return 0;
}
