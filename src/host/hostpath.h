// The engine's file-system boundary.
//
// The engine sees Windows paths ("D:\dir\file", "\rooted", "d:rel", "NUL"); this module is the only
// place that knows they live on a POSIX file system. It keeps
//   - the drive table: "C:" is the host root "/", other letters are mapped only by the configuration
//     variable VRK_HOST_DRIVES ("D=/srv/d;T=/tmp/x", letters in either case), read once on first use;
//   - the current drive and each drive's current directory, in normalised Windows form;
// and offers the file-system calls the rest of the tree must use instead of raw POSIX calls. Each
// wrapper takes a Windows path, translates it with host_to_posix() and calls the system; failures
// come back as the system's result with errno set (ENOENT for an unmapped drive or a UNC name,
// ENAMETOOLONG for a result over PATH_MAX). Every descriptor and stream opened here is close-on-exec.
//
// Limits of the mapping: "A" and "a" are the same path to the engine's comparisons while the host
// file system keeps both; a file whose name contains "\" cannot be reached.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <utime.h>

// Longest Windows path text the engine handles (without its terminator); longer ones are refused.
constexpr std::size_t HOST_WINPATH_MAX = 512;

// ---------------------------------------------------------------------------------------------
// Drive table and current directories

// 1 when the drive letter (either case) is mapped, else 0. "C" is always mapped.
int host_drive_is_mapped(int letter);

// The POSIX root of a mapped drive ("/" for C:): 0, or -1 with errno ENOENT when unmapped.
int host_drive_root(int letter, std::string& out);

// The current drive's letter, upper case ('C' at start-up).
int host_current_drive();

// The current directory of a drive in Windows form ("D:\w", "C:\" for a root): 0, or -1 with
// errno ENOENT when the drive is unmapped, ENAMETOOLONG when it exceeds HOST_WINPATH_MAX. A drive
// that was never changed to starts at its root, except the drive of the real current directory
// (normally C:), which starts there.
int host_drive_cwd(int letter, std::string& out);

// The current directory in Windows form: the current drive's entry while it still names the real
// current directory, else the Windows form of the real one. 0, or -1 with errno set (ENAMETOOLONG
// when the text would exceed HOST_WINPATH_MAX).
int host_getcwd(std::string& out);

// ---------------------------------------------------------------------------------------------
// Translation

// How a translated path is going to be used. The lexical translation is the same for every use;
// the use lets the lookup fallbacks (see host_set_path_fallback) decide what to try.
enum host_path_use {
    HOST_PATH_LOOKUP = 0,  // the path must exist (stat, open for reading, opendir, ...)
    HOST_PATH_CREATE = 1,  // the last component may be created (mkdir, open with O_CREAT, rename target)
    HOST_PATH_EXEC = 2,    // a program to run
    HOST_PATH_CHANGE = 3,  // an existing entry to be written, removed or changed (unlink, rmdir, chmod,
                           // open for writing, rename source): never another file found by dropping ".exe"
};

// Windows form -> POSIX form, lexically: "\" and "/" both separate and runs of them collapse;
// "X:\rest" is root(X)/rest, "X:rest" is X's current directory/rest, "\rest" is on the current
// drive, a relative path stays relative (the real current directory is the current drive's);
// "." and ".." resolve without climbing above the drive root; a last component "NUL" (any case,
// any extension) is "/dev/null". 0, or -1 with errno: ENOENT for an unmapped drive or a UNC name,
// ENAMETOOLONG for a result over PATH_MAX, EINVAL for a null path. The empty path stays empty.
int host_to_posix(const char* winpath, std::string& out);

// POSIX form -> Windows form: the longest mapped drive root that holds the path wins (C: = "/"
// holds everything), and the rest follows with "\" separators ("/tmp/x" -> "C:\tmp\x"). A relative
// path only has its separators turned. 0, or -1 with errno ENAMETOOLONG when the result would
// exceed HOST_WINPATH_MAX characters, EINVAL for a null path.
int host_to_windows(const char* posixpath, std::string& out);

// A lookup fallback, tried by the wrappers below after the exact translated path failed with
// ENOENT (case-insensitive component match, a program name without its ".exe"). It receives the
// translated POSIX path and the use; it returns 0 after replacing `posix` with a path worth trying
// instead, or -1 to keep the failure. The default is hostfold_fallback (host/hostfold.h); null
// means no fallback.
using host_path_fallback_fn = int (*)(std::string& posix, host_path_use use);
void host_set_path_fallback(host_path_fallback_fn fn);

// host_to_posix(), then the fallback when the translated path does not exist: the POSIX path a
// system call should use. For callers that must call the system themselves (exec, xattr, ...).
int host_resolve(const char* winpath, host_path_use use, std::string& out);

// ---------------------------------------------------------------------------------------------
// File-system calls on Windows paths (results and errno as the POSIX calls they wrap)

int host_stat(const char* path, struct stat* st);
int host_lstat(const char* path, struct stat* st);       // reports a symbolic link itself
int host_access(const char* path, int mode);
int host_open(const char* path, int flags, mode_t mode = 0);  // always O_CLOEXEC
FILE* host_fopen(const char* path, const char* mode);         // always close-on-exec
DIR* host_opendir(const char* path);                          // close-on-exec descriptor
int host_mkdir(const char* path, mode_t mode);
// Removing an entry whose owner-write bit is clear fails with EACCES, as for a read-only file on
// Windows; a symbolic link is removed itself, never its target.
int host_rmdir(const char* path);
int host_unlink(const char* path);
int host_remove(const char* path);  // a file or an empty directory
int host_rename(const char* from, const char* to);
// The same, but only while `to` does not exist (EEXIST otherwise): the new name appears whole or
// not at all, and nothing there is replaced.
int host_rename_noreplace(const char* from, const char* to);
// Changes the real current directory; on success the current drive becomes the path's drive
// (rooted and relative paths keep it) and that drive's current directory its absolute form.
int host_chdir(const char* path);
int host_utime(const char* path, const struct utimbuf* times);  // null times: now
int host_chmod(const char* path, mode_t mode);
int host_chown(const char* path, uid_t owner, gid_t group);
int host_lchown(const char* path, uid_t owner, gid_t group);
int host_statvfs(const char* path, struct statvfs* out);
// The target of a symbolic link: an absolute target in Windows form, a relative one with "\"
// separators. 0, or -1 with errno.
int host_readlink(const char* path, std::string& target);

namespace testhooks {
// Forgets the drive table, the current drive and every drive's current directory; the next use
// reads VRK_HOST_DRIVES and the real current directory again. Also restores the default fallback.
void hostpath_reset();
}  // namespace testhooks
