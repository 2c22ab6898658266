// System builtins (namespace unix): file and process calls in the POSIX manner, on the engine's
// Windows paths. Paths go through the host layer; flags of `Unix_open` are the Windows C
// runtime's numbers (the engine's view of the platform) and are mapped to the system's. Several
// builtins keep the fixed answers scripts were written for: groups (0, 1), kill (0), links (0),
// the descriptor maximum (-1) and file switching (-1).
#pragma once

#include <cstdint>

int32_t Unix_utime(const char* path, int32_t atime, int32_t mtime);
int32_t Unix_chdir(const char* path);
int32_t Unix_chmod(const char* path, int32_t mode);
int32_t Unix_chgrp(const char* path, int32_t group);
int32_t Unix_getpid();
int32_t Unix_getuid();
int32_t Unix_geteuid();
int32_t Unix_groupid(const char* name);
int32_t Unix_ingroup(const char* name);
const char* Unix_whoami();
int32_t Unix_kill(int32_t pid, int32_t sig);
int32_t Unix_mkdir(const char* path, int32_t mode);
int32_t Unix_close(int32_t fd);
int32_t Unix_open(const char* path, int32_t flags, int32_t mode);
// Up to n bytes (at most UNIX_READ_MAX at once), terminated; "" on a read error.
const char* Unix_read(int32_t fd, int32_t n);
int32_t Unix_write(int32_t fd, const char* text);
int32_t Unix_rename(const char* from, const char* to);
int32_t Unix_rmdir(const char* path);
int32_t Unix_symlink(const char* target, const char* path);
int32_t Unix_link(const char* target, const char* path);
int32_t Unix_unlink(const char* path);
int32_t Unix_access(const char* path, int32_t mode);
const char* Unix_readlink(const char* path);
int32_t Unix_get_fd_max();
// Raises the process's soft limit of open files to at least `limit`, within the hard limit; never
// lowers it. 1 when the soft limit is then at least `limit`, else 0 (errno tells why).
int32_t Unix_set_fd_limit(int32_t limit);
int32_t Unix_ruserok(const char* host, int32_t superuser, const char* remote_user, const char* local_user);
int32_t Unix_lstat(const char* path);
int32_t Unix_switch_files(const char* a, const char* b, const char* c, int32_t d);

inline constexpr int32_t UNIX_READ_MAX = 16 * 1024 * 1024;

// Tavrin code numbers signals in the Unix manner; the platform's number of such a signal, or -1
// for one the platform does not have and for numbers outside 1 to 31.
int unix_signal_map(int unix_sig);
