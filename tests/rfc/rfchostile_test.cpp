// One serving process against hostile peers: silent connections, a peer that declares the largest
// message and sends ten bytes, a byte-at-a-time sender, garbage preambles and a peer that claims a
// connected client's address. A well-behaved client is answered throughout, the server's memory
// stays small and its standard error is not flooded.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/rfc_harness.h"

namespace {

using rfctest::call;
using rfctest::reply_body;
using rfctest::Sandbox;
using rfctest::Server;
using rfctest::tcp_connect;
using rfctest::wire;
using rfctest::write_all;

int count_lines(const std::string& path) {
    std::ifstream in(path);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

TEST(RfcHostile, WellBehavedClientIsServedThroughout) {
    Sandbox box;
    const std::string err_path = box.home() + "/server.err";
    Server server(err_path);
    ASSERT_FALSE(server.address().empty());
    const int port = server.port();
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(server.address().c_str(), nullptr, nullptr));
    const std::string me = rfc_get_own_address();
    std::vector<int> held;
    int answered = 0;
    const auto ask = [&](int i) {
        std::string answer;
        const std::string body = "request " + std::to_string(i);
        if (call(server.address(), body, &answer) && answer == "re:" + body) ++answered;
    };

    // 200 connections that send nothing.
    for (int i = 0; i < 200; ++i) {
        const int fd = tcp_connect(port);
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
        if (i % 20 == 0) ask(i);
    }
    // The largest length, then ten bytes.
    const int greedy = tcp_connect(port);
    held.push_back(greedy);
    write_all(greedy, rfc_format_address_msg("greedy:1:127.0.0.1"));
    write_all(greedy, "!RFC!,99999999;0123456789");
    ask(1000);
    // Garbage, before and after the address message.
    const char* garbage[] = {"GET / HTTP/1.0\r\n\r\n", "!RFC_ADDRESS!0000x011;h:1:127.0.0.1",
                             "!RFC_ADDRESS!99999999;", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"};
    for (const char* g : garbage) {
        const int fd = tcp_connect(port);
        held.push_back(fd);
        write_all(fd, g);
    }
    for (int i = 0; i < 20; ++i) {
        const int fd = tcp_connect(port);
        held.push_back(fd);
        write_all(fd, rfc_format_address_msg(("junk" + std::to_string(i) + ":1:127.0.0.1").c_str()));
        write_all(fd, "!RFC!,0000zzzz;garbage garbage garbage");
    }
    ask(2000);
    // A peer on another loopback address claims the client's address: refused, the client stays.
    const int liar = tcp_connect(port, "127.0.0.2");
    ASSERT_GE(liar, 0);
    held.push_back(liar);
    write_all(liar, rfc_format_address_msg(me.c_str()));
    write_all(liar, wire(77, "request", me.c_str(), "hijacked"));
    EXPECT_TRUE(rfctest::closed_by_peer(liar, 5000));
    ask(3000);
    EXPECT_EQ(1, rfc_connected(server.address().c_str()));

    // A byte-at-a-time sender, interleaved with the client's requests.
    const int slow = tcp_connect(port);
    held.push_back(slow);
    write_all(slow, rfc_format_address_msg("slow:1:127.0.0.1"));
    const std::string slow_request = wire(5, "request", "slow:1:127.0.0.1", "one byte at a time");
    for (size_t i = 0; i < slow_request.size(); ++i) {
        write_all(slow, slow_request.substr(i, 1));
        ask(4000 + static_cast<int>(i));
    }
    long id = 0;
    EXPECT_EQ("re:one byte at a time", reply_body(rfctest::read_some(slow, 5000), &id));
    EXPECT_EQ(5, id);

    const int asked = 10 + 3 + static_cast<int>(slow_request.size());
    EXPECT_EQ(asked, answered);
    EXPECT_TRUE(server.alive());
    const long rss = server.rss_kib();
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 64 * 1024) << "resident KiB";
    std::printf("server resident: %ld KiB\n", rss);
    for (int fd : held) ::close(fd);
    // Lines the peers provoked are limited.
    EXPECT_LT(count_lines(err_path), 60);
    std::ifstream in(err_path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("already connected with")) << text.str();
}

}  // namespace
