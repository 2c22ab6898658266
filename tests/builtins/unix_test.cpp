// Unix_set_fd_limit raises the open-file limit as far as it may, never lowers it, and answers 1.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "builtins/unix.h"

namespace {

// EXPECT is used because the fatal ASSERT form needs a function that returns void.
rlimit current() {
    rlimit rl{};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    return rl;
}

// Only the soft limit changes. The hard limit is written back as read, since an unprivileged
// process could not raise it again.
void set_soft(rlim_t soft) {
    rlimit rl = current();
    rl.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
}

TEST(UnixFdLimit, RaisesButNeverLowers) {
    const rlimit start = current();
    // The rows set soft limits up to 1024, which a low hard limit would refuse.
    if (start.rlim_max != RLIM_INFINITY && start.rlim_max < 2048) GTEST_SKIP() << "hard limit too low";
    struct row {
        rlim_t soft;
        int32_t limit;
        rlim_t after;
    };
    const row rows[] = {
        {100, 256, 256},    // raised
        {1024, 256, 1024},  // the usual default stays
        {300, 300, 300},    // already there
        {100, 0, 100},      // nothing asked
        {100, -5, 100},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.limit);
        set_soft(r.soft);
        EXPECT_EQ(Unix_set_fd_limit(r.limit), 1);
        EXPECT_EQ(current().rlim_cur, r.after);
    }
}

TEST(UnixFdLimit, HardLimitBelowTheRequestRaisesAsFarAsItCan) {
    rlimit rl = current();
    rl.rlim_cur = 50;
    // The request for 256 is above this hard limit, so the soft limit goes from 50 to 200 and the
    // answer is still 1.
    rl.rlim_max = 200;  // this test runs in a process of its own
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(Unix_set_fd_limit(256), 1);
    EXPECT_EQ(current().rlim_cur, 200u);
    // 150 lies below the 200 now in force, so nothing changes.
    EXPECT_EQ(Unix_set_fd_limit(150), 1);
    EXPECT_EQ(current().rlim_cur, 200u);
}

}  // namespace

namespace {

TEST(UnixSignals, MapFromUnixNumbers) {
    const int kMapped[][2] = {{1, 27}, {2, 2},   {3, 28},  {4, 4},   {8, 8},   {11, 11}, {13, 31},
                              {14, 24}, {15, 15}, {19, 29}, {20, 23}, {22, 30}, {30, 25}, {31, 26}};
    // The range passes both ends of the table; numbers without an entry, such as 0 or 9, must give
    // -1.
    for (int sig = -2; sig <= 40; ++sig) {
        int expect = -1;
        for (const auto& m : kMapped)
            if (m[0] == sig) expect = m[1];
        EXPECT_EQ(unix_signal_map(sig), expect) << sig;
    }
}

}  // namespace
