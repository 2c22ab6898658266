// The one reaper: statuses kept per child, ends handed to a consumer unless waited for or kept,
// statuses given back by the consumer, and counted signals. Real children and real signals.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <utility>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/hostchild.h"
#include "host/hostproc.h"
#include "platform/process.h"

extern char** environ;

namespace {

std::vector<std::pair<pid_t, int>> g_delivered;
void deliver(pid_t pid, int status) { g_delivered.emplace_back(pid, status); }
int reclaim(pid_t pid, int* status) {
    for (size_t i = 0; i < g_delivered.size(); ++i) {
        if (g_delivered[i].first == pid) {
            *status = g_delivered[i].second;
            g_delivered.erase(g_delivered.begin() + static_cast<std::ptrdiff_t>(i));
            return 1;
        }
    }
    return 0;
}
const hostchild_consumer kConsumer{deliver, reclaim};

pid_t spawn_sh(const char* text) {
    const char* argv[] = {"/bin/sh", "-c", text, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    return pid;
}

void await_end(pid_t pid) {
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

class HostChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::hostchild_reset();
        g_delivered.clear();
    }
};

TEST_F(HostChildTest, WaitGivesTheRawStatusAndRefusesStrangers) {
    const pid_t pid = spawn_sh("exit 9");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(hostchild_wait(pid, &status, nullptr, nullptr), 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9);
    // Already waited for, never ours, or no pid at all: -1 with ECHILD instead of an endless wait.
    for (pid_t other : {pid, pid_t{1}, pid_t{0}, pid_t{-5}}) {
        errno = 0;
        EXPECT_EQ(hostchild_wait(other, &status, nullptr, nullptr), -1) << other;
        EXPECT_EQ(errno, ECHILD) << other;
    }
    // The process runner's wait goes through here too.
    const pid_t killed = spawn_sh("kill -TERM $$");
    EXPECT_EQ(hostproc_wait(killed), 128 + SIGTERM);
}

TEST_F(HostChildTest, UnclaimedEndsGoToTheConsumerKeptOnesStay) {
    const pid_t loose = spawn_sh("exit 1");
    const pid_t kept = spawn_sh("exit 2");
    hostchild_keep(kept);
    await_end(loose);
    await_end(kept);
    EXPECT_EQ(hostchild_reap(), 2);  // without a consumer both stay in the table
    EXPECT_TRUE(g_delivered.empty());
    hostchild_set_consumer(&kConsumer);
    hostchild_reap();
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0], std::make_pair(loose, 1 << 8));
    int status = 0;
    EXPECT_EQ(hostchild_take(kept, &status), 1);
    EXPECT_EQ(status, 2 << 8);
    EXPECT_EQ(hostchild_take(kept, &status), 0);
    // A wait for an end the consumer holds gets it back from there.
    ASSERT_EQ(hostchild_wait(loose, &status, nullptr, nullptr), 0);
    EXPECT_EQ(status, 1 << 8);
    EXPECT_TRUE(g_delivered.empty());
}

// Inside a wait for one child, reaping never hands that child's end to the consumer, and a wait
// nested in the step takes only its own child.
struct nest {
    pid_t inner;
    int inner_status;
    bool done;
};
void nested_step(void* arg) {
    auto* n = static_cast<nest*>(arg);
    if (!n->done) {
        n->done = true;
        hostchild_wait(n->inner, &n->inner_status, nullptr, nullptr);
        EXPECT_TRUE(g_delivered.empty());
    }
    hostchild_sleep(10);
}

TEST_F(HostChildTest, NestedWaitsKeepEachOthersEnds) {
    hostchild_set_consumer(&kConsumer);
    const pid_t outer = spawn_sh("exit 3");
    await_end(outer);  // ends before the inner wait even starts
    // A child nobody waits for yet, reaped during another wait, goes to the consumer; a later wait
    // for it gets it back.
    const pid_t other = spawn_sh("sleep 0.2; exit 4");
    EXPECT_EQ(hostchild_is_waited(outer), 0);
    int status = 0;
    ASSERT_EQ(hostchild_wait(other, &status, [](void*) { hostchild_sleep(10); }, nullptr), 0);
    EXPECT_EQ(status, 4 << 8);
    ASSERT_EQ(g_delivered.size(), 1u);
    ASSERT_EQ(hostchild_wait(outer, &status, nullptr, nullptr), 0);
    EXPECT_EQ(status, 3 << 8);

    const pid_t a = spawn_sh("sleep 0.2; exit 5");
    nest m{spawn_sh("exit 6"), 0, false};
    ASSERT_EQ(hostchild_wait(a, &status, nested_step, &m), 0);
    EXPECT_EQ(status, 5 << 8);
    EXPECT_EQ(m.inner_status, 6 << 8);
}

TEST_F(HostChildTest, PipelineStagesStayForTheirWaiter) {
    // The caller waits for the stages later; a reaping pass meanwhile must not hand them on.
    hostchild_set_consumer(&kConsumer);
    std::string dir = testing::TempDir() + "hostchild_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string out = "C:" + dir + "/out.txt";
    for (char& c : out)
        if (c == '/') c = '\\';
    const char* stages[] = {"sh -c \"exit 0\"", "sh -c \"exit 6\"", nullptr};
    int handles[3] = {0, 0, 0};
    ASSERT_EQ(process_run_pipeline(stages, out.c_str(), handles), 1);
    await_end(handles[0]);
    await_end(handles[1]);
    hostchild_reap();
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_EQ(hostproc_wait(handles[0]), 0);
    EXPECT_EQ(hostproc_wait(handles[1]), 6);
    unlink((dir + "/out.txt").c_str());
    rmdir(dir.c_str());
}

TEST_F(HostChildTest, SignalsAreCounted) {
    ASSERT_EQ(hostsig_catch(SIGUSR1), 1);
    raise(SIGUSR1);
    raise(SIGUSR1);
    EXPECT_EQ(hostsig_take(SIGUSR1), 2);
    EXPECT_EQ(hostsig_take(SIGUSR1), 0);
    for (int bad : {0, -1, SIGCHLD, SIGKILL, SIGSTOP, hostsig_count()}) EXPECT_EQ(hostsig_catch(bad), 0) << bad;
    EXPECT_EQ(hostsig_take(hostsig_count()), 0);
}


TEST(HostSignalNumbers, PlatformNumbersToHostSignals) {
    const int kMap[][2] = {{2, SIGINT},   {4, SIGILL},   {8, SIGFPE},   {11, SIGSEGV}, {15, SIGTERM},
                           {23, SIGCHLD}, {24, SIGALRM}, {25, SIGUSR1}, {26, SIGUSR2}, {27, SIGHUP},
                           {28, SIGQUIT}, {29, SIGCONT}, {30, SIGTTOU}, {31, SIGPIPE}};
    for (int sig = -1; sig <= 40; ++sig) {
        int expect = -1;
        for (const auto& m : kMap)
            if (m[0] == sig) expect = m[1];
        EXPECT_EQ(hostsig_of_platform(sig), expect) << sig;
    }
}

}  // namespace
