// Upper bounds on how long something takes, judged against the same run: a loaded machine stretches
// every step of a test alike, so a fixed bound that holds on a quiet machine fails on a busy one.
// A bound is kRatio times the slowest of kQuietRuns quiet runs of a like task measured in the test
// itself, and never below the floor the test gives (what it would allow on a quiet machine). The
// like task is the test's own where it has one (the same call without the peers that would stall
// it, the same message made without sending it); otherwise probe(): a short sleep, whose oversleep
// shows how long a waking process waits for a core, and a copy of a few megabytes, which shows the
// share of a core it gets; or, where the step starts programs (helpers, daemons, engines),
// probe_spawn(): this test program started to run no test, and waited for.
//
// The other kind of upper bound a test may have is a stall bound: one far above any load and far
// below the time-out it guards (thirty seconds against a minute's clock period, say). Those stay
// fixed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

extern char** environ;

namespace timebound {

inline constexpr long kRatio = 10;
inline constexpr int kQuietRuns = 5;

using clock = std::chrono::steady_clock;

inline long ms_since(clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count());
}

// The slowest of kQuietRuns runs of `quiet`, in milliseconds.
template <class F>
long slowest_ms(F&& quiet) {
    long slowest = 0;
    for (int i = 0; i < kQuietRuns; ++i) {
        const auto t0 = clock::now();
        quiet();
        slowest = std::max(slowest, ms_since(t0));
    }
    return slowest;
}

// One run of the stand-in task for tests without a like task of their own.
inline void probe_once() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    static std::vector<char> from(4 << 20, 'p'), to(4 << 20);
    for (int i = 0; i < 4; ++i) {
        std::memcpy(to.data(), from.data(), from.size());
        from[static_cast<size_t>(i)] = to[from.size() - 1 - static_cast<size_t>(i)];
    }
}

// One run of the stand-in task for steps that start programs: a program as large as this one,
// built alike, started and waited for.
inline void probe_spawn_once() {
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=-*", nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &quiet, nullptr, const_cast<char**>(argv), environ) == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&quiet);
}

struct Bound {
    long quiet_ms;  // the slowest quiet run
    long floor_ms;
    long limit_ms;  // the bound itself
};

// The bound from a quiet measure: kRatio times it, never below floor_ms.
inline Bound from_quiet(long quiet_ms, long floor_ms) {
    return Bound{quiet_ms, floor_ms, std::max(floor_ms, kRatio * quiet_ms)};
}

// The bound from kQuietRuns runs of the test's own like task.
template <class F>
Bound measure(long floor_ms, F&& quiet) {
    return from_quiet(slowest_ms(quiet), floor_ms);
}

// The bound from kQuietRuns runs of the stand-in task.
inline Bound probe(long floor_ms) { return measure(floor_ms, probe_once); }

// The bound from kQuietRuns runs of the stand-in task for steps that start programs.
inline Bound probe_spawn(long floor_ms) { return measure(floor_ms, probe_spawn_once); }

// What a failed expectation shows beside the figures.
inline std::ostream& operator<<(std::ostream& os, const Bound& b) {
    return os << "the bound is " << b.limit_ms << " ms: " << kRatio << " times the slowest of " << kQuietRuns
              << " quiet runs in this run (" << b.quiet_ms << " ms), never below " << b.floor_ms << " ms";
}

}  // namespace timebound
