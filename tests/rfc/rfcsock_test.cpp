// Listening: an accepted peer becomes a connection once its address message is whole, and the
// socket the engine-startup daemon hands over is taken over with its messages.
#include "rfc/rfcsock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/rfc_harness.h"

namespace {

using rfctest::pump;
using rfctest::read_some;
using rfctest::Sandbox;
using rfctest::write_all;

// Both tests share this list, so each clears it before rfc_listen; entries read "event address",
// in the order the callback ran.
std::vector<std::string> g_sock_events;
int record_sock_event(void*, const char* address, const char* event) {
    g_sock_events.push_back(std::string(event) + " " + address);
    return 1;
}

TEST(RfcSock, AcceptedPeerIsConnectedWhenItsAddressIsWhole) {
    Sandbox box;
    g_sock_events.clear();
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 1));
    ASSERT_EQ(1, rfc_listen(record_sock_event, nullptr));
    const int fd = rfctest::tcp_connect(rfc_socket_port(rfc_listen_sock()));
    ASSERT_GE(fd, 0);
    pump();
    // Accepted but still nameless: the peer counts as pending until its address message is whole.
    EXPECT_EQ(1, rfc_pending_count());
    const std::string address_msg = rfc_format_address_msg("peer:9:127.0.0.1");
    // The message is split after 10 bytes, so the first pump() finds only a part of it and must
    // report nothing.
    write_all(fd, address_msg.substr(0, 10));
    pump();
    EXPECT_TRUE(g_sock_events.empty());
    write_all(fd, address_msg.substr(10));
    pump();
    EXPECT_EQ((std::vector<std::string>{"connected peer:9:127.0.0.1"}), g_sock_events);
    EXPECT_EQ(0, rfc_pending_count());
    ::close(fd);
    // The close is noticed only when the loop runs again; comparing the whole list also catches a
    // repeated event.
    pump();
    EXPECT_EQ((std::vector<std::string>{"connected peer:9:127.0.0.1", "lost peer:9:127.0.0.1"}), g_sock_events);
}

TEST(RfcSock, TheDaemonsSocketIsTakenOver) {
    Sandbox box;
    g_sock_events.clear();
    int sv[2];
    // sv[0] becomes the engine's end, sv[1] plays the daemon.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    // The daemon's side has sent its address before the engine listens.
    write_all(sv[1], rfc_format_address_msg("web:7:127.0.0.1"));
    testing::internal::CaptureStderr();
    rfc_set_daemon_sock(sv[0]);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 2));
    ASSERT_EQ(1, rfc_listen(record_sock_event, nullptr));
    const std::string own = rfc_get_own_address();
    // 00000008 is the length of "!FINISH!" alone; the engine's own address message follows it
    // uncounted.
    EXPECT_EQ("!WEBUIE!00000008!FINISH!" + rfc_format_address_msg(own.c_str()), read_some(sv[1]));
    // The test calls no pump() before this check: the daemon's address was already waiting when
    // rfc_listen ran.
    EXPECT_EQ((std::vector<std::string>{"connected web:7:127.0.0.1"}), g_sock_events);
    EXPECT_NE(0, rfc_conn_find("web:7:127.0.0.1"));

    ASSERT_EQ(1, rfc_send_ui_success());
    char len[16];
    // 7 is the length of "SUCCESS": an own address of 16 characters gives 00000023.
    std::snprintf(len, sizeof len, "%08d", static_cast<int>(7 + own.size()));
    EXPECT_EQ(std::string("!WEBUIE!") + len + "SUCCESS" + own, read_some(sv[1]));
    ASSERT_EQ(1, rfc_send_engine_failed(sv[0], "no database"));
    // "no database" has 11 characters, hence 00000011.
    EXPECT_EQ("!FAILED!00000011no database", read_some(sv[1]));
    ::close(sv[1]);
}

}  // namespace
