// Two processes of this program on loopback: requests and replies over TCP and over UDP.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
