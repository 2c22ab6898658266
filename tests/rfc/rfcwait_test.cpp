// The event loop without sockets: passes run the poll hook; the time-outs; the poll-while-waiting
// flag.
#include <gtest/gtest.h>

#include <ctime>

#include "rfc/rfc.h"
#include "rfc/rfcwait.h"
#include "runtime/estack.h"

namespace {

int g_passes = 0;
int count_pass() {
    ++g_passes;
    return 1;
}

// Stays 0 throughout: call_count derives the change from g_passes, giving 0 up to two passes and 1
// from the third on.
unsigned g_calls = 0;
// The call count changes during the third pass.
unsigned call_count() { return g_passes >= 3 ? g_calls + 1 : g_calls; }

class RfcWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::rfc_reset();
        testhooks::rfcwait_reset();
        estack_clear(0);
        // Must restart at zero for each test: a leftover count of 3 would make call_count return 1
        // from the outset, so no change would ever show.
        g_passes = 0;
        rfc_set_poll_hook(count_pass);
    }
};

TEST_F(RfcWaitTest, PollingWaitIsOnePassWithoutAReply) {
    EXPECT_EQ(rfc_wait(nullptr, 0, -1), 0);
    EXPECT_EQ(g_passes, 1);
    // The pass count carries over from the first wait, so 2 means one more pass.
    EXPECT_EQ(rfc_wait(RFC_WAIT_ANY_ADDRESS, 0, -1), 0);
    EXPECT_EQ(g_passes, 2);
}

TEST_F(RfcWaitTest, APositiveTimeOutRunsOut) {
    const time_t start = std::time(nullptr);
    EXPECT_EQ(rfc_wait(nullptr, 0, 1), 1);
    // Whole seconds are compared, so a wait from 10.9 to 11.0 would already count as 1.
    EXPECT_GE(std::time(nullptr) - start, 1);
    EXPECT_GE(g_passes, 1);
}

TEST_F(RfcWaitTest, WaitingForACallIntoTheLanguage) {
    rfc_set_call_counter(call_count);
    EXPECT_EQ(rfc_wait(nullptr, 0, RFC_WAIT_ANY_TAVRIN), 0);
    EXPECT_EQ(g_passes, 3);
}

TEST_F(RfcWaitTest, TimeOutsBelowMinusTwoAreRefused) {
    EXPECT_EQ(rfc_wait(nullptr, 0, -3), 0);
    // A polling wait also returns 0; the error id and the absence of passes tell a refusal apart.
    EXPECT_EQ(estack_top_id(0), 4301);
    EXPECT_EQ(g_passes, 0);
}

TEST_F(RfcWaitTest, PollWhileWaitingFlag) {
    EXPECT_EQ(rfc_poll_while_waiting(), 0);
    rfc_set_poll_while_waiting(1);
    EXPECT_EQ(rfc_poll_while_waiting(), 1);
    rfc_set_poll_while_waiting(0);
    EXPECT_EQ(rfc_poll_while_waiting(), 0);
}

}  // namespace
