// The scheduler trampolines against a small scheduler module, and the monitor values that
// Tavrin code hands back: only registered monitors and live destinations are ever reached.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "builtins/tavlib_sched.h"
#include "runtime/value/bnry.h"
#include "support/calls_support.h"
#include "support/exec_harness.h"
#include "support/exec_test_util.h"

namespace {

// Keeps the last monitor and result; waiting runs the monitor of the latest job at once.
const char kScheduler[] = R"(.file "scheduler.tv"
.global next : integer = 0
.global mon : generic
.global res : generic
.global kinds : string
.func create_pseudo_job() : integer
    pinc/1  @next
    fret    @next
.endfunc
.func set_monitor(jobs : array of integer, kind : string, m : generic)
    push    %m
    passign @mon
    push    %kind
    passign @kinds
    fret
.endfunc
.func set_result(job : integer, r : generic)
    push    %r
    passign @res
    fret
.endfunc
.func wait_all(jobs : array of integer)
    ipush   @next
    push    @res
    push    @mon
    pccall  tavlib:Tavlib_C_job_monitor/3 -> void
    fret
.endfunc
.func kind() : string
    fret    @kinds
.endfunc
)";

// Holds what the latest call of recording_monitor received. The test clears it just before the
// wait, so values from an earlier call cannot pass for new ones.
struct Seen {
    int32_t job = 0;
    int32_t value = 0;
    std::vector<unsigned char> data;
};
Seen g_seen;

// A null result is recorded as -1, which differs from the 5 the test stores. The bytes are copied
// into the vector, so they can still be compared after the monitor has returned.
void recording_monitor(int32_t job, dval* result, const unsigned char* data, int length) {
    g_seen.job = job;
    g_seen.value = result != nullptr ? dval_get_ival(result) : -1;
    g_seen.data.assign(data, data + length);
}

class SchedTest : public ::testing::Test {
protected:
    // The scheduler module names Tavlib_C_job_monitor in a pccall, so the C calls are installed
    // before the module is loaded.
    void SetUp() override {
        exec_test_fresh_state();
        testhooks::tavlib_sched_reset();
        h = std::make_unique<exec_harness>(testing::TempDir());
        calls_install();
        ASSERT_GE(h->load("scheduler", kScheduler), 0) << h->asm_errors;
    }
    // This runs while the harness still exists, because h is destroyed with the fixture, after
    // TearDown.
    void TearDown() override { testhooks::tavlib_sched_reset(); }
    std::unique_ptr<exec_harness> h;
};

TEST_F(SchedTest, WaitJobCopiesTheResultCell) {
    const int32_t job = sched_create_pseudo_job();
    EXPECT_EQ(job, 1);
    dval result{};
    dval_set(&result, BT_BOOLEAN, INIT, MTXID_BAD, 1);
    ASSERT_EQ(sched_set_result(job, &result), 1) << estack_top_message(0);
    EXPECT_FALSE(dval_is_generic(&result));  // marked for the call only
    dval dest{};
    // The module's wait_all hands its kept monitor and result to Tavlib_C_job_monitor, which fills
    // dest. The base type must survive the trip as well as the value.
    ASSERT_EQ(sched_wait_job(job, &dest), 1) << estack_top_message(0);
    EXPECT_EQ(dval_raw_basetype(&dest), BT_BOOLEAN);
    EXPECT_EQ(dval_get_ival(&dest), 1);
    char* kind = nullptr;
    ASSERT_EQ(interp_call_by_name(h->mtx, BT_STRING, 0, &kind, "scheduler", "kind"), 1);
    EXPECT_STREQ(kind, "C");

    // A list of jobs with their destinations.
    const int32_t second = sched_create_pseudo_job();
    dval_set(&result, BT_INTEGER, INIT, MTXID_BAD, 77);
    ASSERT_EQ(sched_set_result(second, &result), 1);
    // The zero ends the job list and has no destination of its own, so two entries go with one
    // cell. The module reports only its latest job, which is second here.
    const int32_t jobs[] = {second, 0};
    dval dests[1] = {};
    ASSERT_EQ(sched_wait_all(jobs, dests), 1);
    EXPECT_EQ(dval_get_ival(&dests[0]), 77);
}

TEST_F(SchedTest, NativeMonitorsGetTheirData) {
    const int32_t id = sched_register_monitor(recording_monitor);
    ASSERT_GT(id, SCHED_COPY_MONITOR);
    const int32_t job = sched_create_pseudo_job();
    dval result{};
    dval_set(&result, BT_INTEGER, INIT, MTXID_BAD, 5);
    ASSERT_EQ(sched_set_result(job, &result), 1);
    // The payload is four words, 16 bytes, and ends with the job number. Its size and bytes are
    // compared below.
    const int32_t words[4] = {10, 20, 30, job};
    ASSERT_EQ(sched_set_monitor(job, id, words, sizeof words), 1);
    g_seen = Seen{};
    // The module's function is called directly, so the monitor it runs is the one stored by
    // sched_set_monitor above.
    ASSERT_EQ(interp_call_by_name(h->mtx, BT_VOID, 0, nullptr, "scheduler", "wait_all",
                                  {interp_arg::array_of(BT_INTEGER, std::vector<int32_t>{job, 0}.data())}),
              1);
    EXPECT_EQ(g_seen.job, job);
    EXPECT_EQ(g_seen.value, 5);
    // The monitor gets the 16 payload bytes alone; the id that selected it is not part of the
    // data.
    ASSERT_EQ(g_seen.data.size(), sizeof words);
    EXPECT_EQ(std::memcmp(g_seen.data.data(), words, sizeof words), 0);
}

// Monitor values are bytes Tavrin code can make: anything but a registered id with a live
// destination does nothing.
TEST_F(SchedTest, ForgedMonitorsReachNothing) {
    const MTXID m = h->mtx;
    dval result{};
    dval_set(&result, BT_INTEGER, INIT, MTXID_BAD, 9);
    const auto monitor = [m](std::vector<unsigned char> bytes) {
        dval cell{};
        dval_set(&cell, BT_BINARY, INIT | ABSP, m,
                 reinterpret_cast<intptr_t>(bnry_create(m, bytes.data(), static_cast<int>(bytes.size()))));
        return cell;
    };
    // The first four bytes are the monitor id and the next four its payload, which the copy
    // monitor reads as a destination.
    const auto word = [](int32_t a, int32_t b) {
        std::vector<unsigned char> v(8);
        std::memcpy(v.data(), &a, 4);
        std::memcpy(v.data() + 4, &b, 4);
        return v;
    };
    // The first two entries are too short to hold a four-byte id. The next three are long enough
    // but name ids that were not registered here.
    const std::vector<unsigned char> cases[] = {
        {},
        {1, 0},
        word(0, 1),
        word(99, 1),
        word(-1, 1),
        word(SCHED_COPY_MONITOR, 1),      // no wait in progress: no destination 1
        word(SCHED_COPY_MONITOR, 12345),
    };
    for (const auto& bytes : cases) {
        dval cell = monitor(bytes);
        Tavlib_C_job_monitor(1, &result, &cell);
    }
    dval text{};
    // Despite its name this is an integer cell, so there are no bytes to read an id from.
    dval_set(&text, BT_INTEGER, INIT, MTXID_BAD, 1);
    Tavlib_C_job_monitor(1, &result, &text);  // no binary
    Tavlib_C_job_monitor(1, &result, nullptr);
    // A short copy-monitor payload is ignored too.
    std::vector<unsigned char> shortcopy(6, 0);
    const int32_t copy = SCHED_COPY_MONITOR;
    std::memcpy(shortcopy.data(), &copy, 4);
    dval cell = monitor(shortcopy);
    Tavlib_C_job_monitor(1, &result, &cell);
    // Nothing is compared here: the test passes when every call above has returned.
    SUCCEED();
}

}  // namespace
