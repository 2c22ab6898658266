// Callbacks on signals and child ends, with real children and real signals. Deliveries take the
// real loopback path: interp_rfc_call_by_name -> rfc_call("self") -> the request handler, which
// here records what it was asked to run and under which privileges.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/hostchild.h"
#include "platform/process.h"
#include "rfc/rfc.h"
#include "rfc/rfcwait.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "tav/call.h"
#include "tav/callback.h"
#include "tav/interp.h"

extern char** environ;

namespace {

struct served {
    std::string module;
    std::string function;
    int privileges;
    std::string args;
};
std::vector<served> g_served;
std::function<void()> g_on_serve;

int record_request(MTXID, char* body, int length, char** reply, int* reply_length) {
    int kind = 0, rvbt = 0, args_length = 0;
    char *module = nullptr, *function = nullptr, *spare = nullptr, *user = nullptr, *args = nullptr;
    if (!rfc_parse_call_header(body, length, &kind, &rvbt, &module, &function, &spare, &user, &args, &args_length))
        return 0;
    g_served.push_back(served{module, function, rfc_get_privileges(), args});
    *reply = nullptr;
    *reply_length = 0;
    if (g_on_serve) g_on_serve();
    return 1;
}

// What a pass of the event loop does while a child is waited for; counted.
int g_waits = 0;
int g_odd_waits = 0;  // passes asked with other arguments than a polling pass's (null, 0, -1)
std::function<void()> g_in_wait;
int counting_wait(const char* address, int id, int timeout) {
    ++g_waits;
    if (address != nullptr || id != 0 || timeout != -1) ++g_odd_waits;
    if (g_in_wait) g_in_wait();
    return 0;
}

// A child that runs the shell text; not reaped here.
pid_t spawn_sh(const char* text) {
    const char* argv[] = {"/bin/sh", "-c", text, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    return pid;
}

// Blocks until the child has ended, leaving it for the reaper.
void await_end(pid_t pid) {
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

std::string pair_text(int a, int b) {
    // The two integer cells in the request's text form.
    return "a" + std::to_string(a) + "a" + std::to_string(b);
}

class CallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::callback_reset();
        testhooks::hostchild_reset();
        testhooks::rfc_reset();
        testhooks::rfcwait_reset();
        testhooks::call_reset();
        testhooks::interp_reset();
        g_served.clear();
        g_on_serve = nullptr;
        g_waits = 0;
        g_odd_waits = 0;
        g_in_wait = nullptr;
        exec_call_services calls{};
        calls.rfc_call = rfc_call;
        calls.rfc_make_call_header = rfc_make_call_header;
        calls.rfc_parse_call_header = rfc_parse_call_header;
        calls.rfc_addrs_equal = rfc_addrs_equal;
        exec_set_call_services(&calls);
        rfc_set_request_handler(record_request);
        set_services(rfc_wait);
    }
    void TearDown() override {
        // Nothing is left running: every child started here has been reaped.
        for (pid_t pid : children_) {
            siginfo_t info;
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
            kill(pid, SIGKILL);
            hostchild_wait(pid, nullptr, nullptr, nullptr);
        }
        estack_clear(0);
    }
    void set_services(int (*wait)(const char*, int, int)) {
        callback_services s{rfc_get_privileges, rfc_set_privileges, rfc_get_own_address, rfc_poll_while_waiting,
                            wait};
        callback_set_services(&s);
    }
    pid_t child(const char* text) {
        const pid_t pid = spawn_sh(text);
        EXPECT_GT(pid, 0);
        children_.push_back(pid);
        return pid;
    }
    std::vector<pid_t> children_;
};

TEST_F(CallbackTest, ChildThatEndedBeforeRegistrationIsCalledOnTheNextPass) {
    // Reaped before the registration (onto the ended stack) or not reaped at all: both are pending.
    for (bool reaped_first : {true, false}) {
        SCOPED_TRACE(reaped_first);
        g_served.clear();
        const pid_t pid = child("exit 3");
        await_end(pid);
        if (reaped_first) {
            callback_install_sigchld();
            callback_run_pending();
            EXPECT_EQ(testhooks::callback_ended_status(pid), 3 << 8);
            EXPECT_TRUE(g_served.empty());
        }
        ASSERT_EQ(callback_register_process(pid, "mod", "on_end"), 1);
        EXPECT_EQ(testhooks::callback_ended_count(), 0);  // registering empties the ended stack
        callback_run_pending();
        ASSERT_EQ(g_served.size(), 1u);
        EXPECT_EQ(g_served[0].module, "mod");
        EXPECT_EQ(g_served[0].function, "on_end");
        EXPECT_EQ(g_served[0].args, pair_text(pid, 3 << 8));
        // Delivered once; the record is gone, and a second registration makes a new one.
        EXPECT_EQ(testhooks::callback_find(CALLBACK_CHILD, pid), nullptr);
        callback_run_pending();
        EXPECT_EQ(g_served.size(), 1u);
        ASSERT_EQ(callback_register_process(pid, "mod", "again"), 1);
        ASSERT_NE(testhooks::callback_find(CALLBACK_CHILD, pid), nullptr);
        EXPECT_EQ(testhooks::callback_find(CALLBACK_CHILD, pid)->pending, 0);
        EXPECT_EQ(callback_register_process(pid, "", ""), 1);  // removed
        EXPECT_EQ(testhooks::callback_find(CALLBACK_CHILD, pid), nullptr);
    }
}

TEST_F(CallbackTest, TwoSignalsGiveTwoCallsAndTheSignalRecordStays) {
    ASSERT_EQ(callback_register_signal(SIGUSR2, "mod", "on_sig"), 1);
    raise(SIGUSR2);
    raise(SIGUSR2);
    EXPECT_TRUE(g_served.empty());  // the handler only counts
    callback_run_pending();
    ASSERT_EQ(g_served.size(), 2u);
    for (const served& s : g_served) {
        EXPECT_EQ(s.function, "on_sig");
        EXPECT_EQ(s.args, pair_text(SIGUSR2, SIGUSR2));
    }
    ASSERT_NE(testhooks::callback_find(CALLBACK_SIGNAL, SIGUSR2), nullptr);
    raise(SIGUSR2);
    callback_run_pending();
    EXPECT_EQ(g_served.size(), 3u);

    // Removed: the signal is still caught, and dropped.
    ASSERT_EQ(callback_register_signal(SIGUSR2, "", ""), 1);
    EXPECT_EQ(testhooks::callback_find(CALLBACK_SIGNAL, SIGUSR2), nullptr);
    raise(SIGUSR2);
    callback_run_pending();
    EXPECT_EQ(g_served.size(), 3u);
    // A later registration does not see arrivals from before it.
    ASSERT_EQ(callback_register_signal(SIGUSR2, "mod", "on_sig"), 1);
    callback_run_pending();
    EXPECT_EQ(g_served.size(), 3u);
    // Not even arrivals that no pass has taken yet.
    ASSERT_EQ(callback_register_signal(SIGUSR2, "", ""), 1);
    raise(SIGUSR2);
    ASSERT_EQ(callback_register_signal(SIGUSR2, "mod", "on_sig"), 1);
    callback_run_pending();
    EXPECT_EQ(g_served.size(), 3u);
    raise(SIGUSR2);
    callback_run_pending();
    EXPECT_EQ(g_served.size(), 4u);
}

TEST_F(CallbackTest, SignalCallbackForChildEndsIsAnInternalError) {
    EXPECT_DEATH(callback_register_signal(SIGCHLD, "mod", "f"), "Assertion failed: sig != SIGCHLD");
}

// A heap that refuses every request while armed.
bool g_refuse = false;
void* refusing_alloc(size_t size) { return g_refuse ? nullptr : std::malloc(size); }
void* refusing_resize(void* block, size_t size) { return g_refuse ? nullptr : std::realloc(block, size); }
const testhooks::mtx_heap kRefusingHeap = {refusing_alloc, refusing_resize, std::free, [] {}};

TEST_F(CallbackTest, RegistrationWithoutMemoryGives15300) {
    testhooks::mtx_set_heap(&kRefusingHeap);
    ASSERT_EQ(callback_register(CALLBACK_SIGNAL, SIGUSR2, "mod", "f"), 1);
    testing::internal::CaptureStderr();  // the out-of-memory reports
    g_refuse = true;
    estack_clear(0);
    EXPECT_EQ(callback_register(CALLBACK_CHILD, 4242, "mod", "f"), 0);
    EXPECT_EQ(estack_top_id(0), 15300);
    EXPECT_EQ(testhooks::callback_find(CALLBACK_CHILD, 4242), nullptr);
    estack_clear(0);
    EXPECT_EQ(callback_register(CALLBACK_SIGNAL, SIGUSR2, "other", "g"), 0);
    EXPECT_EQ(estack_top_id(0), 15300);
    g_refuse = false;
    testhooks::mtx_set_heap(nullptr);
    testing::internal::GetCapturedStderr();
    const callback_record* r = testhooks::callback_find(CALLBACK_SIGNAL, SIGUSR2);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->module, "mod");  // unchanged
    EXPECT_STREQ(r->function, "f");
}

TEST_F(CallbackTest, ReRegistrationKeepsTheFirstPrivileges) {
    const pid_t pid = child("exit 0");
    rfc_set_privileges(0x2000);
    ASSERT_EQ(callback_register_process(pid, "first", "f1"), 1);
    rfc_set_privileges(5);
    ASSERT_EQ(callback_register_process(pid, "second", "f2"), 1);
    const callback_record* r = testhooks::callback_find(CALLBACK_CHILD, pid);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->privileges, 0x2000);
    // The names may be the record's own texts.
    ASSERT_EQ(callback_register(CALLBACK_CHILD, pid, r->module, r->function), 1);
    await_end(pid);
    callback_run_pending();
    ASSERT_EQ(g_served.size(), 1u);
    EXPECT_EQ(g_served[0].module, "second");
    EXPECT_EQ(g_served[0].function, "f2");
    EXPECT_EQ(g_served[0].privileges, 0x2000);
    EXPECT_EQ(rfc_get_privileges(), 5);  // restored after the delivery
}

TEST_F(CallbackTest, WaitForAnEndedChildReturnsItsStatus) {
    // On the ended stack already, or not reaped yet.
    for (bool reaped_first : {true, false}) {
        SCOPED_TRACE(reaped_first);
        const pid_t pid = child("exit 7");
        await_end(pid);
        if (reaped_first) {
            callback_install_sigchld();
            callback_run_pending();
            ASSERT_EQ(testhooks::callback_ended_status(pid), 7 << 8);
        }
        EXPECT_EQ(callback_wait_child(pid), 7 << 8);
        EXPECT_EQ(testhooks::callback_ended_count(), 0);
    }
    EXPECT_EQ(callback_wait_child(1), -1);  // not a child of ours: no endless wait
}

TEST_F(CallbackTest, WaitPollsTheEventLoopOnlyWithTheFlag) {
    set_services(counting_wait);
    for (int flag : {0, 1}) {
        g_waits = 0;
        rfc_set_poll_while_waiting(flag);
        const pid_t pid = child("sleep 0.2; exit 2");
        EXPECT_EQ(callback_wait_child(pid), 2 << 8);
        if (flag) {
            EXPECT_GT(g_waits, 0);
            EXPECT_EQ(g_odd_waits, 0);
        } else {
            EXPECT_EQ(g_waits, 0);
        }
    }
}

TEST_F(CallbackTest, RequestsServedDuringAWaitAreDelivered) {
    // The real event loop's pass runs the poll hook, which delivers a signal callback.
    rfc_set_poll_hook(callback_run_pending);
    rfc_set_poll_while_waiting(1);
    ASSERT_EQ(callback_register_signal(SIGUSR1, "mod", "on_sig"), 1);
    raise(SIGUSR1);
    const pid_t pid = child("sleep 0.1; exit 1");
    EXPECT_EQ(callback_wait_child(pid), 1 << 8);
    ASSERT_EQ(g_served.size(), 1u);
    EXPECT_EQ(g_served[0].args, pair_text(SIGUSR1, SIGUSR1));
}

TEST_F(CallbackTest, The129thUnregisteredEndClearsTheStackWithAWarning) {
    callback_install_sigchld();
    std::vector<pid_t> pids;
    for (int i = 0; i < CALLBACK_ENDED_MAX + 1; ++i) pids.push_back(child("exit 0"));
    for (pid_t pid : pids) await_end(pid);
    testing::internal::CaptureStderr();
    callback_run_pending();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Warning: SIGCHLD stack full, clearing.\n");
    EXPECT_EQ(testhooks::callback_ended_count(), 1);
}

TEST_F(CallbackTest, ForgetAndClearEndedChildren) {
    callback_install_sigchld();
    const pid_t a = child("exit 1");
    const pid_t b = child("exit 2");
    await_end(a);
    await_end(b);
    callback_run_pending();
    ASSERT_EQ(testhooks::callback_ended_count(), 2);
    callback_forget_child(a);
    EXPECT_EQ(testhooks::callback_ended_status(a), -1);
    EXPECT_EQ(testhooks::callback_ended_status(b), 2 << 8);
    callback_clear_ended();
    EXPECT_EQ(testhooks::callback_ended_count(), 0);
    EXPECT_EQ(callback_unregister(CALLBACK_CHILD, a), 0);
}

TEST_F(CallbackTest, NestedWaitsEachReturnTheirOwnChildsStatus) {
    struct Case {
        const char* outer;
        const char* inner;
    };
    // The inner child ends first, or the outer one ends while the inner wait runs.
    const Case cases[] = {
        {"sleep 0.3; exit 3", "exit 5"},
        {"exit 3", "sleep 0.3; exit 5"},
    };
    set_services(counting_wait);
    rfc_set_poll_while_waiting(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outer);
        const pid_t outer = child(c.outer);
        int inner_status = 0;
        int runner_status = -100;
        bool nested = false;
        g_in_wait = [&] {
            if (nested) return;
            nested = true;
            const pid_t inner = child(c.inner);
            inner_status = callback_wait_child(inner);
            // The process runner waits through the same reaper.
            runner_status = process_wait_any("sh -c \"exit 4\"");
        };
        EXPECT_EQ(callback_wait_child(outer), 3 << 8);
        EXPECT_EQ(inner_status, 5 << 8);
        EXPECT_EQ(runner_status, 4);
        g_in_wait = nullptr;
    }
}

TEST_F(CallbackTest, ADeliveryMayRemoveOrAddRecords) {
    // The callback itself unregisters the signal and registers a child: no record is held across it.
    const pid_t pid = child("exit 0");
    await_end(pid);
    ASSERT_EQ(callback_register_signal(SIGUSR2, "mod", "on_sig"), 1);
    g_on_serve = [&] {
        callback_register_signal(SIGUSR2, "", "");
        callback_register_process(pid, "mod", "on_end");
    };
    raise(SIGUSR2);
    raise(SIGUSR2);
    callback_run_pending();
    EXPECT_EQ(g_served.size(), 2u);  // both arrivals were taken before the first delivery
    g_on_serve = nullptr;
    callback_run_pending();
    ASSERT_EQ(g_served.size(), 3u);
    EXPECT_EQ(g_served[2].function, "on_end");
}

}  // namespace
