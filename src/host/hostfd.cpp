// Plain descriptors (see hostfd.h).
#include "host/hostfd.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/hostsock.h"

namespace {

// Milliseconds left of a deadline; -1 for none.
int left_ms(int64_t deadline) {
    // A deadline of -1 passes through unchanged, since poll takes a negative timeout as waiting
    // without limit.
    if (deadline < 0) return -1;
    const int64_t left = deadline - host_clock_ms();
    // Each wait is cut to at most one second, which also keeps the cast to int in range;
    // wait_ready goes round again for the rest. With 2500 ms left the polls get about 1000, 1000
    // and 500.
    return left <= 0 ? 0 : static_cast<int>(left > 1000 ? 1000 : left);
}

int64_t deadline_of(int ms) { return ms < 0 ? -1 : host_clock_ms() + ms; }

bool expired(int64_t deadline) { return deadline >= 0 && host_clock_ms() >= deadline; }

// Waits until the descriptor is ready for the events or the deadline passes: 1 ready, 0 expired,
// -1 error.
int wait_ready(int fd, short events, int64_t deadline) {
    for (;;) {
        // Tested before each poll, so signals that keep interrupting the wait cannot stretch it
        // past the deadline.
        if (expired(deadline)) return 0;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, left_ms(deadline));
        // A hang-up or an error on the descriptor counts as ready too: the read or write that
        // follows then reports it.
        if (rc > 0) return 1;
        // A result of 0 only ends one slice of the wait, and EINTR is no failure; both go back to
        // the deadline test.
        if (rc < 0 && errno != EINTR) return -1;
    }
}

}  // namespace

int host_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : -1; }

int host_fd_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    return 0;
}

void host_fd_close(int fd) {
    if (fd >= 0) ::close(fd);
}

ssize_t host_fd_write_all(int fd, const void* data, size_t n, int ms, size_t* written) {
    // SIGPIPE is held back on this thread while writing, and one that the write raised is taken
    // off again, so a dead reader is only EPIPE.
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending);
    // Remembers a SIGPIPE that was pending before the first write. Such signals do not queue, so
    // it could not be told apart later and must be left for its owner.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    // The deadline is looked at only after a write reports EAGAIN, so the limit takes effect on a
    // descriptor set with host_fd_nonblocking.
    const int64_t deadline = deadline_of(ms);
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    int err = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int r = wait_ready(fd, POLLOUT, deadline);
            if (r > 0) continue;
            // After -1, errno is still the one poll left, as nothing has run in between.
            err = r == 0 ? ETIMEDOUT : errno;
            break;
        }
        // A write that takes nothing and reports no error ends as EIO, or the loop would spin.
        err = w < 0 ? errno : EIO;
        break;
    }
    // This has to come before the old mask is restored, or the pending signal would be delivered
    // at that moment. The zero timeout makes the call return at once if none is there.
    if (err == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        ::sigtimedwait(&pipe_set, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (written != nullptr) *written = done;
    if (err != 0) {
        // Set last, because the signal calls above may change errno.
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

ssize_t host_fd_read_exact(int fd, void* buffer, size_t n, int ms) {
    const int64_t deadline = deadline_of(ms);
    char* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
        // Waiting before each read bounds blocking descriptors as well. For n = 10, reads of 4 and
        // 6 bytes take two rounds under one shared deadline.
        const int r = wait_ready(fd, POLLIN, deadline);
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0) return -1;
        const ssize_t got = ::read(fd, p + done, n - done);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        // End of file is no error: the short count tells the caller how much came.
        if (got == 0) break;
        // Readiness can be gone by the time of the read; the wait resumes with the same deadline.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

ssize_t host_fd_read_some(int fd, void* buffer, size_t n, int ms) {
    const int64_t deadline = deadline_of(ms);
    for (;;) {
        const int r = wait_ready(fd, POLLIN, deadline);
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0) return -1;
        const ssize_t got = ::read(fd, buffer, n);
        if (got >= 0) return got;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
    }
}

int host_fd_shutdown(int fd) { return fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0 ? 0 : -1; }

int host_fd_is_socket(int fd) {
    struct stat st{};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? 1 : 0;
}

int host_random_bytes(void* buffer, size_t n) {
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        // The kernel may hand out fewer bytes than asked for, so the loop advances by what it got.
        const ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return 0;
}

// Zero and negative numbers are refused because kill would take them as process groups, or, for
// -1, as every process it may signal.
int host_kill(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0 ? 0 : -1; }
