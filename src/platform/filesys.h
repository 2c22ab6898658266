// File status, file open, secure directories and two socket-library services.
//
// Every path here is a Windows path; the host layer maps it at the system-call boundary. The
// secure-directory operations forward to the NT helper library (see platform/winsvc.h) and pass
// its answers through unchanged: non-zero for success, 0 for failure.
#pragma once

#include <cstdint>
#include <cstdio>

// File status record with a 64-bit size. The times are 32-bit seconds since 1970: they end in
// January 2038 (a later time comes back wrapped to the 32-bit value).
struct f64_stat_t {
    uint32_t dev;
    uint64_t ino;
    uint16_t mode;     // type (mode & 0xF000: 0x4000 directory, 0x8000 regular file) and permissions
    uint16_t nlink;
    int32_t uid;
    int32_t gid;
    int32_t rdev;
    int64_t size;
    int32_t atime;
    int32_t mtime;
    int32_t ctime;
    int64_t blksize;
};

// stat / lstat of a path; the record (may be null) is filled on success. 0, or -1 with errno.
int f64_stat(const char* path, f64_stat_t* st);
int f64_lstat(const char* path, f64_stat_t* st);
// The size of a file, or -1 when its status cannot be read.
int64_t f64_filesize(const char* path);
// The size as a 32-bit number; -1 when the status cannot be read, and -1 with errno EOVERFLOW for
// a file of 2 GiB or more (a wrapped size would be taken for a real one).
int32_t fsi_file_size(const char* path);

// fopen of a Windows path; the text-mode letter "t" is dropped from the mode, and the stream is
// close-on-exec. Null with errno on failure.
FILE* FileSys_fopen(const char* name, const char* mode);

// Secure-directory operations (the helper library's answers, passed through).
int Fs_MakeDirSecure(const char* path, int flag);
int Fs_MakeFileSecure(const char* path, int flag);
int FileSys_MakeDirTreeSecure(const char* path, int flag);
int Fs_MakeUnsecure(const char* path);
int Fs_IsDirSecure(const char* path, int flag);
int Fs_IsFileSecure(const char* path, int flag);
int FileSys_SetDirOwner(const char* path, const char* domain, const char* user);
int FileSys_SetFileOwner(const char* path, const char* domain, const char* user);
int FileSys_AddAccessDir(const char* path, const char* domain, const char* user, int access);
int FileSys_AddAccess(const char* path, const char* domain, const char* user, int access);
// Creates the directory, then secures it. A directory that cannot be created (an existing one
// included) prints "CreateDirectory failed (%d).\n" with the system's error code on the standard
// output and answers 0.
int Fs_mksecuredir(const char* path, int flag);

// Socket-library start-up. Nothing needs starting here; it makes a send on a dead connection
// report an error instead of ending the process (SIGPIPE ignored). Always 1.
int etc_InitWinsock();

// A set of sockets: a count and that many descriptors.
constexpr unsigned ETC_SOCKSET_MAX = 4096;
struct etc_sockset {
    unsigned count;
    int fd[ETC_SOCKSET_MAX];
};
// 1 when the first socket of `a` is a member of `b`; 0 when it is not or `a` is empty.
int etc_FdSetContains(const etc_sockset* a, const etc_sockset* b);
