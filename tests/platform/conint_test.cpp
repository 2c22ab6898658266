// Console interrupts: the two handlers, the flag, and signals delivered through the module's thread.
#include "platform/conint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgprint.h"

namespace {

// Guards the captured lines: the handlers print on the thread that serves the events while the
// test thread reads.
std::mutex g_lock;
// Built on first use. It hands out a bare reference and takes no lock, so callers hold g_lock.
std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
}

// Takes the place of the normal message output and stores "type:text", which is why the expected
// lines below begin with "1:".
void Capture(const void* text, int type) {
    std::lock_guard<std::mutex> lock(g_lock);
    Lines().push_back(std::to_string(type) + ":" + static_cast<const char*>(text));
}

// Copies and empties the list under one lock, so a line printed in between can't get lost.
std::vector<std::string> Taken() {
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<std::string> out = Lines();
    Lines().clear();
    return out;
}

// Waits (at most ten seconds) until `done` holds.
template <class Pred>
bool WaitUntil(Pred done) {
    // The condition is tested before the first sleep, so one that already holds costs no waiting.
    // False after the last try means the wait timed out.
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits until `n` lines were printed.
bool WaitForLines(size_t n) {
    // The lock is taken anew for each poll and released before the sleep. Held over the whole
    // wait, it would keep Capture from adding the line being waited for.
    return WaitUntil([n] {
        std::lock_guard<std::mutex> lock(g_lock);
        return Lines().size() >= n;
    });
}

// The full handler's line has one star more on each side than the quiet one's, which lets a test
// tell which of the two printed it.
std::string Full(const char* name) { return std::string("1:\n*************** Caught ") + name + " ***************\n"; }
std::string Quiet(const char* name) { return std::string("1:\n************** Caught ") + name + " **************\n"; }

class ConintTest : public testing::Test {
protected:
    void SetUp() override {
        testhooks::conint_reset();
        message_set_output(Capture);
        // The list is static and outlives a test, so lines left by the previous one are thrown
        // away here.
        Taken();
    }
    void TearDown() override {
        testhooks::conint_reset();
        testhooks::msgprint_reset();
    }
};

TEST_F(ConintTest, HandlersAnnounceAndRaiseTheFlag) {
    struct Case {
        int event;
        const char* name;
        // Serves as the quiet handler's expected return value, as the expected flag, and as the
        // choice whether a line is printed at all.
        int quiet_takes;
    };
    // Codes without a name are announced as plain numbers, -1 included. Having a name isn't enough
    // for the quiet handler: it passes on 2 and 5 and takes 0, 1 and 6.
    const Case cases[] = {
        {0, "CTRL_C_EVENT", 1},      {1, "CTRL_BREAK_EVENT", 1}, {2, "CTRL_CLOSE_EVENT", 0},
        {3, "3", 0},                 {4, "4", 0},                {5, "CTRL_LOGOFF_EVENT", 0},
        {6, "CTRL_SHUTDOWN_EVENT", 1}, {7, "7", 0},              {-1, "-1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        interrupt_clear();
        EXPECT_EQ(interrupt_handler(c.event), 1);
        EXPECT_EQ(interrupt_pending(), 1);
        EXPECT_EQ(Taken(), std::vector<std::string>{Full(c.name)});

        // The full handler has just raised the flag. Left up, it would spoil the check for events
        // the quiet handler passes on.
        interrupt_clear();
        EXPECT_EQ(interrupt_handler_quiet(c.event), c.quiet_takes);
        EXPECT_EQ(interrupt_pending(), c.quiet_takes);
        std::vector<std::string> expected;
        if (c.quiet_takes) expected.push_back(Quiet(c.name));
        EXPECT_EQ(Taken(), expected);
    }
}

TEST_F(ConintTest, SetClearPending) {
    EXPECT_EQ(interrupt_pending(), 0);
    interrupt_set();
    EXPECT_EQ(interrupt_pending(), 1);
    // The flag is no counter: after two sets a single clear is enough.
    interrupt_set();
    EXPECT_EQ(interrupt_pending(), 1);
    interrupt_clear();
    EXPECT_EQ(interrupt_pending(), 0);
    EXPECT_EQ(interrupt_handler(0), 1);
    interrupt_clear();
    EXPECT_EQ(interrupt_pending(), 0);
}

TEST_F(ConintTest, RaisedInterruptReachesTheInstalledHandler) {
    ASSERT_EQ(interrupt_install(interrupt_handler), 1);
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_TRUE(WaitForLines(1));
    // The handler prints its line, then sets the flag (on the thread that serves the events).
    EXPECT_TRUE(WaitUntil([] { return interrupt_pending() == 1; }));
    EXPECT_EQ(Taken(), std::vector<std::string>{Full("CTRL_C_EVENT")});
    EXPECT_EQ(interrupt_remove(interrupt_handler), 1);
    // The handler is already out of the list, so a second removal reports 0.
    EXPECT_EQ(interrupt_remove(interrupt_handler), 0);
}

std::atomic<int> g_seen{0};
int Recorder(int event) {
    // The 100 makes event 0 visible: it is stored as 100, distinct from the initial 0. The
    // variable is atomic because handlers run on another thread.
    g_seen = event + 100;
    return 0;  // passes every event on
}

TEST_F(ConintTest, LastInstalledHandlerIsAskedFirst) {
    ASSERT_EQ(interrupt_install(interrupt_handler), 1);
    ASSERT_EQ(interrupt_install(interrupt_handler_quiet), 1);
    ASSERT_EQ(interrupt_install(Recorder), 1);
    ASSERT_EQ(raise(SIGHUP), 0);  // close: the quiet handler passes it on to the full one
    // Waiting for the line before the next raise fixes the order of the three events, which
    // signals pending together wouldn't guarantee.
    ASSERT_TRUE(WaitForLines(1));
    ASSERT_EQ(raise(SIGTERM), 0);  // shutdown: the quiet handler takes it
    ASSERT_TRUE(WaitForLines(2));
    ASSERT_EQ(raise(SIGQUIT), 0);
    ASSERT_TRUE(WaitForLines(3));
    EXPECT_EQ(Taken(), (std::vector<std::string>{Full("CTRL_CLOSE_EVENT"), Quiet("CTRL_SHUTDOWN_EVENT"),
                                                 Quiet("CTRL_BREAK_EVENT")}));
    // The recorder was installed last and is asked first, so it saw the final event too: SIGQUIT
    // arrives as 1, stored as 101.
    EXPECT_EQ(g_seen, 101);
    EXPECT_EQ(interrupt_pending(), 1);
}

TEST_F(ConintTest, IgnoredCtrlCNeverArrives) {
    ASSERT_EQ(interrupt_install(interrupt_handler), 1);
    ASSERT_EQ(interrupt_ignore_ctrl_c(), 1);
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(raise(SIGQUIT), 0);  // events arrive in order: a Ctrl-C would come first
    // The break line marks the end of the wait. Silence alone couldn't tell an ignored Ctrl-C from
    // one still on its way.
    ASSERT_TRUE(WaitForLines(1));
    EXPECT_EQ(Taken(), std::vector<std::string>{Full("CTRL_BREAK_EVENT")});
}

TEST_F(ConintTest, EventNoHandlerTakesEndsTheProcess) {
    // This style runs the child as a fresh process. After a plain fork only the calling thread
    // would exist there, and the events are served on another one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The quiet handler passes the close event on and nobody else is installed. Should the signal
    // not kill the child, it sleeps and exits with 0, which doesn't match KilledBySignal.
    EXPECT_EXIT(
        {
            interrupt_install(interrupt_handler_quiet);
            raise(SIGHUP);
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::exit(0);
        },
        testing::KilledBySignal(SIGHUP), "");
    // Without any handler installed the default action applies as well.
    EXPECT_EXIT(
        {
            interrupt_install(Recorder);
            interrupt_remove(Recorder);
            raise(SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
