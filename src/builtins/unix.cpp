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

int unix_signal_map(int unix_sig) {
    // Index: the Unix number; -1 where the platform has no such signal.
    static const int kMap[32] = {
        -1, 27, 2,  28, 4,  -1, -1, -1, 8,  -1, -1, 11, -1, 31, 24, 15,
        -1, -1, -1, 29, 23, -1, 30, -1, -1, -1, -1, -1, -1, -1, 25, 26,
    };
    if (unix_sig < 1 || unix_sig > 31) return -1;
    return kMap[unix_sig];
}
