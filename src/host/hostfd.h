// Plain descriptors: anonymous pipes to helper processes, whole reads and writes with deadlines,
// what kind of file a descriptor is, and random bytes from the kernel.
//
// Writes never raise SIGPIPE: a pipe whose reader is gone reports EPIPE. A read or write that does
// not finish within its time ends with ETIMEDOUT, so a helper that hangs costs a wait, never the
// engine. Every pipe end made here is close-on-exec; a child receives one only as a standard
// stream (host/hostproc.h).
#pragma once

#include <cstddef>

#include <sys/types.h>

// A pipe: fds[0] reads, fds[1] writes; both close-on-exec and blocking. 0, or -1 with errno.
int host_pipe(int fds[2]);
// O_NONBLOCK on this descriptor's side (give it only to the engine's own end of a pipe: a child's
// end must stay blocking). 0 or -1.
int host_fd_nonblocking(int fd);
// Closes the descriptor (a negative one is ignored).
void host_fd_close(int fd);

// Writes all n bytes within ms milliseconds (below 0: no limit). n, or -1 with errno (EPIPE when
// the reader is gone, ETIMEDOUT); *written (may be null) tells how many went out.
ssize_t host_fd_write_all(int fd, const void* data, size_t n, int ms, size_t* written = nullptr);
// Reads exactly n bytes within ms milliseconds (below 0: no limit): n; fewer at end of file (the
// count read); -1 with errno (ETIMEDOUT when the time ran out).
ssize_t host_fd_read_exact(int fd, void* buffer, size_t n, int ms);
// Reads what arrives within ms milliseconds, up to n bytes, returning after the first bytes: the
// count, 0 at end of file, -1 with errno (ETIMEDOUT when nothing came in time).
ssize_t host_fd_read_some(int fd, void* buffer, size_t n, int ms);

// Shuts a socket down both ways without closing it: a thread blocked reading it sees its end.
// 0 or -1.
int host_fd_shutdown(int fd);

// 1 when the descriptor is open and a socket, else 0.
int host_fd_is_socket(int fd);

// Fills the buffer with random bytes from the kernel: 0, or -1 with errno.
int host_random_bytes(void* buffer, size_t n);

// Ends a child process at once (SIGKILL): 0, or -1 with errno.
int host_kill(pid_t pid);
