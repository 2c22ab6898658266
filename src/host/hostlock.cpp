#include "host/hostlock.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host/hostpath.h"

int host_filelock_acquire(const char* path, bool exclusive) {
    std::string posix;
    if (host_resolve(path, HOST_PATH_CREATE, posix) != 0) return -1;
    int fd = open(posix.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // flock locks belong to the open file description, so two opens in one process conflict just
    // as two processes do.
    int rc;
    while ((rc = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        int saved = errno == EAGAIN ? EWOULDBLOCK : errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void host_filelock_release(int fd) {
    if (fd >= 0) close(fd);
}
