#include "builtins/unix.h"

#include <sys/resource.h>

#include <cerrno>

int32_t Unix_set_fd_limit(int32_t limit) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (limit <= 0) return 1;
    const rlim_t want = static_cast<rlim_t>(limit);
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) return 1;  // never lowered
    const rlim_t target = (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) ? rl.rlim_max : want;
    if (target > rl.rlim_cur) {
        rlimit raised = rl;
        raised.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return 0;
    }
    if (target < want) {
        errno = EPERM;  // the hard limit stands below the request
        return 0;
    }
    return 1;
}
