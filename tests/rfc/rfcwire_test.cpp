// Two processes of this program on loopback: requests and replies over TCP and over UDP.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "../support/rfc_harness.h"

namespace {

using rfctest::call;
using rfctest::Sandbox;
using rfctest::Server;

TEST(RfcWire, RequestsAndRepliesOverTcp) {
    Sandbox box;
    Server server(box.home() + "/server.err");
    ASSERT_FALSE(server.address().empty());
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(server.address().c_str(), nullptr, nullptr));
    estack_clear(0);
    EXPECT_EQ(-1, rfc_connect(server.address().c_str()));
    EXPECT_EQ(6503, estack_top_id(0));
    std::string answer;
    for (const std::string& body : {std::string("hello"), std::string("a,b;c"), std::string(100000, 'z')}) {
        ASSERT_EQ(1, call(server.address(), body, &answer)) << body.substr(0, 10);
        EXPECT_EQ("re:" + body, answer);
    }
    ASSERT_EQ(1, call(server.address(), "big:3000000", &answer));
    EXPECT_EQ(3000000u, answer.size());
    ASSERT_EQ(1, call(server.address(), "fail", &answer));
    EXPECT_EQ("", answer);

    // A wait without limit for a peer that goes ends with 6528.
    const long id = rfc_next_msg_id();
    rfc_allow_replies(server.address().c_str(), id);
    ASSERT_EQ(1, rfc_send_msg(server.address().c_str(), "", 0, "request", "rfc", "silent", 6, 0, 1));
    ::kill(server.pid(), SIGKILL);
    estack_clear(0);
    EXPECT_EQ(0, rfc_wait(server.address().c_str(), static_cast<int>(id), 0));
    EXPECT_EQ(6528, estack_top_id(0));
    EXPECT_EQ(0, rfc_connected(server.address().c_str()));
}

TEST(RfcWire, RequestsAndRepliesOverUdp) {
    Sandbox box;
    Server server(box.home() + "/server.err");
    ASSERT_FALSE(server.address().empty());
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    std::string answer;
    ASSERT_EQ(1, call(server.address(), "by datagram", &answer));
    EXPECT_EQ("re:by datagram", answer);
    EXPECT_EQ(0, rfc_connected(server.address().c_str()));
    ASSERT_EQ(1, call(server.address(), "fail", &answer));
    EXPECT_EQ("", answer);
    // An answer that does not fit a datagram fails on the server's side, which answers empty (as
    // for a failed call) instead of leaving the caller waiting.
    answer = "<unset>";
    EXPECT_EQ(1, call(server.address(), "big:2000", &answer, 1));
    EXPECT_EQ("", answer);
    ASSERT_EQ(1, call(server.address(), "still serving", &answer));
    EXPECT_EQ("re:still serving", answer);
}

// The servers of the tests below: "slow" answers after a minute (the test kills the server before);
// "relay:ADDRESS" connects to ADDRESS and calls it "slow" with a time-out of 30 seconds, answering
// "RESULT ERROR MS" (the call's result, the error on top of the stack, the milliseconds it took);
// anything else as the native handler.
int slow_or_relay(MTXID mtx, char* body, int length, char** reply, int* reply_length) {
    const std::string b(body, static_cast<size_t>(length));
    std::string text;
    if (b == "slow") {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        text = "late";
    } else if (b.rfind("relay:", 0) == 0) {
        const std::string to = b.substr(6);
        if (!rfc_connected(to.c_str())) Rfc_connect(to.c_str(), nullptr, nullptr);
        estack_clear(0);
        char* answer = nullptr;
        int answer_length = 0;
        const auto t0 = timebound::clock::now();
        const int rc = rfc_call(mtx, to.c_str(), 30, "slow", 4, &answer, &answer_length);
        text = std::to_string(rc) + " " + std::to_string(estack_top_id(0)) + " " +
               std::to_string(timebound::ms_since(t0));
        estack_clear(0);
    } else {
        return rfctest::handler(mtx, body, length, reply, reply_length);
    }
    *reply = static_cast<char*>(mtx_alloc(mtx, text.size() + 1));
    std::memcpy(*reply, text.c_str(), text.size() + 1);
    *reply_length = static_cast<int>(text.size());
    return 1;
}

// Whether the process has ended, within ms (it stays a child to reap).
bool ended(pid_t pid, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A callee killed (SIGKILL) while a call with a time-out of 30 seconds waits for it, or between two
// calls on a kept connection, whether the caller is this process or a server that was itself
// called: the call ends as soon as the connection's end is seen, with 6528, not at its time-out.
TEST(RfcWire, ACallWhoseCalleeIsKilledEndsWithItsConnection) {
    enum class When { MidCall, BetweenCalls, MidRelayedCall };
    struct Case {
        const char* what;
        When when;
    };
    const Case cases[] = {
        {"killed while the call waits", When::MidCall},
        {"killed between two calls on a kept connection", When::BetweenCalls},
        {"killed while another server's call waits", When::MidRelayedCall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        Server callee(box.home() + "/callee.err", slow_or_relay);
        ASSERT_FALSE(callee.address().empty());
        std::unique_ptr<Server> relay;
        if (c.when == When::MidRelayedCall) {
            relay = std::make_unique<Server>(box.home() + "/relay.err", slow_or_relay);
            ASSERT_FALSE(relay->address().empty());
        }
        ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
        const std::string& to = relay != nullptr ? relay->address() : callee.address();
        ASSERT_EQ(1, Rfc_connect(to.c_str(), nullptr, nullptr));
        const MTXID m = mtx_open("tests/rfcwire", __LINE__);
        char* reply = nullptr;
        int length = 0;
        ASSERT_EQ(1, rfc_call(m, to.c_str(), 30, "hello", 5, &reply, &length));
        ASSERT_STREQ("re:hello", reply);
        // Far below the time-out: the loss is seen within a few passes of the loop.
        const timebound::Bound prompt = timebound::probe(5000);
        std::thread killer;
        if (c.when == When::BetweenCalls) {
            ::kill(callee.pid(), SIGKILL);
            ASSERT_TRUE(ended(callee.pid(), 10000));
        } else {
            killer = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ::kill(callee.pid(), SIGKILL);
            });
        }
        estack_clear(0);
        const auto t0 = timebound::clock::now();
        if (c.when == When::MidRelayedCall) {
            const std::string body = "relay:" + callee.address();
            EXPECT_EQ(1, rfc_call(m, to.c_str(), 60, body.data(), static_cast<int>(body.size()), &reply, &length));
            const long took = timebound::ms_since(t0);
            ASSERT_NE(nullptr, reply);
            int rc = -1, error = -1;
            long relayed_ms = -1;
            std::istringstream(reply) >> rc >> error >> relayed_ms;
            EXPECT_EQ(0, rc) << reply;
            EXPECT_EQ(6528, error) << reply;
            EXPECT_LE(took, prompt.limit_ms) << prompt;
            EXPECT_TRUE(relay->alive());
        } else {
            EXPECT_EQ(0, rfc_call(m, to.c_str(), 30, "slow", 4, &reply, &length));
            EXPECT_LE(timebound::ms_since(t0), prompt.limit_ms) << prompt;
            EXPECT_EQ(6528, estack_top_id(0));
            EXPECT_EQ(nullptr, reply);
            EXPECT_EQ(0, rfc_connected(callee.address().c_str()));
        }
        if (killer.joinable()) killer.join();
        estack_clear(0);
        mtx_destroy(m);
    }
}

// A server started on any free port and killed can be started again on that port at once, while
// the connections it had wait out their closing on it (as a restarted engine that its clients
// know by its address is).
TEST(RfcWire, AServerOnAFreePortCanBeStartedAgainOnItOnceKilled) {
    Sandbox box;
    Server server(box.home() + "/server.err");
    ASSERT_FALSE(server.address().empty());
    const int port = server.port();
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(server.address().c_str(), nullptr, nullptr));
    std::string answer;
    ASSERT_EQ(1, call(server.address(), "hello", &answer));
    EXPECT_EQ("re:hello", answer);
    ::kill(server.pid(), SIGKILL);
    ASSERT_TRUE(ended(server.pid(), 10000));
    // The connection's end is read here and it is closed (nothing sent after it, which would reset
    // it): the server's side waits out its closing.
    for (int i = 0; i < 1000 && rfc_connected(server.address().c_str()); ++i) rfc_wait(nullptr, 0, -1);
    ASSERT_EQ(0, rfc_connected(server.address().c_str()));
    estack_clear(0);
    EXPECT_EQ(1, rfc_init(nullptr, port, 0, 4)) << estack_top_id(0);
    EXPECT_EQ(1, rfc_listen(nullptr, nullptr)) << estack_top_id(0);
    estack_clear(0);
}

}  // namespace
