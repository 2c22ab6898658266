// The event loop's passes on the fake clock: the time-outs, the idle callback, the keep-alive pass,
// and an accept that has its pass to itself; on the real clock, the memory an idle loop gives back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/rfc_harness.h"

namespace {

using rfctest::Sandbox;

int g_pass_count = 0;
int64_t g_pass_step_ms = 1000;
unsigned g_pass_calls = 0;
int g_pass_calls_change_at = 0;

// Counts passes and moves the fake clock; short selects keep the test fast.
int advancing_pass(const int*, int) {
    ++g_pass_count;
    testhooks::rfc_fake_clock_advance_ms(g_pass_step_ms);
    return 1;
}

unsigned pass_call_count() {
    return g_pass_calls_change_at != 0 && g_pass_count >= g_pass_calls_change_at ? g_pass_calls + 1 : g_pass_calls;
}

void start_passes(int64_t step_ms) {
    testhooks::rfc_fake_clock_start();
    g_pass_count = 0;
    g_pass_step_ms = step_ms;
    g_pass_calls_change_at = 0;
    rfc_set_eventfunc(advancing_pass);
    rfc_set_call_counter(pass_call_count);
}

TEST(RfcPass, TimeOuts) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));

    // Positive: 1 once the time has run out.
    start_passes(1000);
    const int64_t t0 = rfc_now_ms();
    EXPECT_EQ(1, rfc_wait(nullptr, 0, 5));
    EXPECT_GE(rfc_now_ms() - t0, 5000);
    EXPECT_LE(g_pass_count, 6);

    // -1: one pass when nothing is ready; 0.
    start_passes(1000);
    EXPECT_EQ(0, rfc_wait(nullptr, 0, -1));
    EXPECT_EQ(1, g_pass_count);

    // -2: ends when the call count moves...
    start_passes(1000);
    g_pass_calls_change_at = 3;
    EXPECT_EQ(0, rfc_wait(nullptr, 0, RFC_WAIT_ANY_TAVRIN));
    EXPECT_EQ(3, g_pass_count);
    // ... and after 10 seconds otherwise.
    start_passes(1000);
    EXPECT_EQ(0, rfc_wait(nullptr, 0, RFC_WAIT_ANY_TAVRIN));
    EXPECT_GE(g_pass_count, 10);
    EXPECT_LE(g_pass_count, 12);

    // Any address, no limit: 1 after the first pass in which a socket was ready (a datagram that
    // is not a message is read and dropped).
    start_passes(0);
    const int udp = box.socket_on(SOCK_DGRAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(rfc_socket_port(rfc_udp_sock())));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(5, ::sendto(udp, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    EXPECT_EQ(1, rfc_wait(RFC_WAIT_ANY_ADDRESS, 0, 0));
    EXPECT_GE(g_pass_count, 1);

    // Below -2: refused before any pass.
    start_passes(0);
    EXPECT_EQ(0, rfc_wait(nullptr, 0, -3));
    EXPECT_EQ(0, g_pass_count);
    estack_clear(0);
}

std::vector<std::string> g_idle_calls;
int idle_callback(void* arg, const char* interval, const char* idle) {
    EXPECT_EQ(&g_idle_calls, arg);
    g_idle_calls.push_back(std::string(interval) + "/" + idle);
    return std::string(idle) != "3";  // ends the plain loop (6509)
}

TEST(RfcPass, IdleCallbackInWholeMinutes) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    start_passes(10 * 1000);
    g_idle_calls.clear();
    rfc_set_timestamp(idle_callback, &g_idle_calls, 120);
    EXPECT_EQ(1, rfc_timeout_set());
    // The plain loop records its start as the last activity; the callback is called on every pass
    // once the loop has been idle longer than the interval, until the callback fails.
    EXPECT_EQ(0, rfc_wait(nullptr, 0, 0));
    EXPECT_EQ(6509, estack_top_id(0));
    estack_clear(0);
    ASSERT_FALSE(g_idle_calls.empty());
    EXPECT_EQ("2/2", g_idle_calls.front());
    EXPECT_EQ("2/3", g_idle_calls.back());
    EXPECT_EQ(6u, g_idle_calls.size());  // idle 130 to 180 seconds, one call per 10-second pass

    // The check itself: 190 idle seconds with an interval of 120 give the texts 2 and 3.
    g_idle_calls.clear();
    rfc_set_last_activity(static_cast<time_t>(rfc_now() - 190));
    EXPECT_EQ(0, rfc_check_idle(rfc_now()));
    EXPECT_EQ((std::vector<std::string>{"2/3"}), g_idle_calls);
    rfc_set_last_activity(static_cast<time_t>(rfc_now() - 120));
    EXPECT_EQ(1, rfc_check_idle(rfc_now()));  // not above the interval
    EXPECT_EQ(1u, g_idle_calls.size());
    rfc_unset_timestamp();
    EXPECT_EQ(0, rfc_timeout_set());
    estack_clear(0);
}

TEST(RfcPass, KeepAlivePingsOldConnections) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    start_passes(0);
    const int end = box.connect_pair("peer:5:10.0.0.5");
    // The first pass of the process runs the keep-alive pass: every connection is young.
    rfctest::pump();
    EXPECT_EQ("", rfctest::read_some(end, 50));
    // 901 seconds later (and more than 300 since the last keep-alive pass) the connection is pinged,
    // once, with id 0 and an empty body.
    testhooks::rfc_fake_clock_advance_ms(901 * 1000);
    rfctest::pump();
    const std::string own = rfc_get_own_address();
    EXPECT_EQ(rfctest::wire(0, "ping", own.c_str(), ""), rfctest::read_some(end, 500));
    rfctest::pump();
    EXPECT_EQ("", rfctest::read_some(end, 50));
    // A ping that arrives is dropped without an answer.
    rfctest::write_all(end, rfctest::wire(0, "ping", "peer:5:10.0.0.5", ""));
    rfctest::pump();
    EXPECT_EQ("", rfctest::read_some(end, 50));
    EXPECT_TRUE(rfctest::log().empty());
    EXPECT_EQ(1, rfc_connected("peer:5:10.0.0.5"));
}

TEST(RfcPass, AnAcceptHasItsPassToItself) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, rfc_listen(nullptr, nullptr));
    start_passes(0);
    const int end = box.connect_pair("peer:5:10.0.0.5");
    rfctest::write_all(end, rfctest::wire(3, "request", "peer:5:10.0.0.5", "waiting"));
    const int fresh = rfctest::tcp_connect(rfc_socket_port(rfc_listen_sock()));
    ASSERT_GE(fresh, 0);
    pollfd p{rfc_listen_sock(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 1000));
    // Both are ready in the first pass: only the accept happens.
    EXPECT_EQ(1, rfc_wait(RFC_WAIT_ANY_ADDRESS, 0, 0));
    EXPECT_EQ(1, rfc_pending_count());
    EXPECT_TRUE(rfctest::log().empty());
    // The next pass reads the connection.
    EXPECT_EQ(1, rfc_wait(RFC_WAIT_ANY_ADDRESS, 0, 0));
    ASSERT_EQ(1u, rfctest::log().size());
    EXPECT_EQ("waiting", rfctest::log()[0].body);
    ::close(fresh);
}

// The heap under the contexts, counting the times it is asked to give its free memory back.
int g_trims = 0;
void counting_trim() { ++g_trims; }
const testhooks::mtx_heap kCountingHeap = {std::malloc, std::realloc, std::free, counting_trim};

// What a request's work freed stays with the engine while it is busy, and goes back once its loop
// has waited a second with nothing to do: once per spell of work, never when nothing was served.
TEST(RfcPass, AnIdleLoopGivesBackWhatItsWorkFreed) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    testhooks::mtx_set_heap(&kCountingHeap);
    g_trims = 0;
    EXPECT_EQ(1, rfc_wait(nullptr, 0, 2));
    EXPECT_EQ(0, g_trims) << "quiet with nothing served";

    const int end = box.connect_pair("peer:5:10.0.0.5");
    rfctest::write_all(end, rfctest::wire(3, "request", "peer:5:10.0.0.5", "work"));
    EXPECT_EQ(1, rfc_wait(RFC_WAIT_ANY_ADDRESS, 0, 0));
    ASSERT_EQ(1u, rfctest::log().size());
    EXPECT_EQ(0, g_trims) << "given back while serving";
    EXPECT_EQ(1, rfc_wait(nullptr, 0, 2));
    EXPECT_EQ(1, g_trims) << "after a quiet second";
    EXPECT_EQ(1, rfc_wait(nullptr, 0, 2));
    EXPECT_EQ(1, g_trims) << "again with nothing served since";
    testhooks::mtx_set_heap(nullptr);
}

}  // namespace
