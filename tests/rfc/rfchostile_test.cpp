// One serving process (a native server, and an engine serving through the executor) against
// hostile peers: silent connections, a peer that declares the largest message and sends ten bytes,
// a byte-at-a-time sender, garbage preambles, a peer that claims a connected client's address,
// more connections than the table holds, and requests with malformed or deeply nested arguments. A
// well-behaved client is answered throughout, the server's memory stays small and its standard
// error is not flooded.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/engine_harness.h"
#include "../support/rfc_harness.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "host/hostsock.h"
#include "support/build_paths.h"

namespace {

using rfctest::call;
using rfctest::reply_body;
using rfctest::count_of;
using rfctest::Sandbox;
using rfctest::Server;
using rfctest::tcp_connect;
using rfctest::wire;
using rfctest::write_all;

// The deep text form of a string value.
std::string deep_text(MTXID m, const std::string& text) {
    dval c{};
    dval_set(&c, BT_STRING, INIT | ABSP, m,
             reinterpret_cast<intptr_t>(dstr_create(m, text.data(), static_cast<int>(text.size()))));
    return dstr_text(dval_serialize_deep(m, nullptr, &c));
}

// A request body calling server:greet(text) for a string result.
std::string greet_request(MTXID m, const std::string& text) {
    return std::string(rfc_make_call_header(0, BT_STRING, "server", "greet")) + deep_text(m, text);
}

int count_lines(const std::string& path) {
    std::ifstream in(path);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

// What a hostile run needs of its server: where it is, how a well-behaved request for a text
// looks and what its answer is, and how the server is doing.
struct HostileTarget {
    std::string address;
    std::string err_path;
    std::function<std::string(const std::string&)> request;  // the body asking for a text
    std::function<std::string(const std::string&)> answer;   // the reply body expected
    std::function<bool()> alive;
    std::function<long()> rss_kib;
    long rss_limit_kib;
};

void run_hostile(const HostileTarget& target) {
    ASSERT_FALSE(target.address.empty());
    const int port = rfc_addr_port(target.address.c_str());
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(target.address.c_str(), nullptr, nullptr));
    const std::string me = rfc_get_own_address();
    std::vector<int> held;
    int answered = 0;
    const auto ask = [&](int i) {
        std::string answer;
        const std::string text = "request " + std::to_string(i);
        if (call(target.address, target.request(text), &answer) && answer == target.answer(text)) ++answered;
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
    write_all(liar, wire(77, "request", me.c_str(), target.request("hijacked")));
    EXPECT_TRUE(rfctest::closed_by_peer(liar, 5000));
    ask(3000);
    EXPECT_EQ(1, rfc_connected(target.address.c_str()));

    // A byte-at-a-time sender, interleaved with the client's requests.
    const int slow = tcp_connect(port);
    held.push_back(slow);
    write_all(slow, rfc_format_address_msg("slow:1:127.0.0.1"));
    const std::string slow_request = wire(5, "request", "slow:1:127.0.0.1", target.request("one byte at a time"));
    for (size_t i = 0; i < slow_request.size(); ++i) {
        write_all(slow, slow_request.substr(i, 1));
        ask(4000 + static_cast<int>(i));
    }
    long id = 0;
    EXPECT_EQ(target.answer("one byte at a time"), reply_body(rfctest::read_some(slow, 5000), &id));
    EXPECT_EQ(5, id);

    const int asked = 10 + 3 + static_cast<int>(slow_request.size());
    EXPECT_EQ(asked, answered);
    EXPECT_TRUE(target.alive());
    const long rss = target.rss_kib();
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, target.rss_limit_kib) << "resident KiB";
    std::printf("server resident: %ld KiB\n", rss);
    for (int fd : held) ::close(fd);
    // Lines the peers provoked are limited.
    EXPECT_LT(count_lines(target.err_path), 60);
    std::ifstream in(target.err_path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("already connected with")) << text.str();
}


TEST(RfcHostile, WellBehavedClientIsServedThroughout) {
    Sandbox box;
    const std::string err_path = box.home() + "/server.err";
    Server server(err_path);
    // The server is a fork of this process and starts with what this process has resident (more
    // after other cases of a whole run): what the peers may make it hold is judged beyond that.
    const long started = server.rss_kib();
    HostileTarget t{server.address(),
                    err_path,
                    [](const std::string& text) { return text; },
                    [](const std::string& text) { return "re:" + text; },
                    [&] { return server.alive(); },
                    [&] { return server.rss_kib() - started; },
                    64 * 1024};
    run_hostile(t);
}

// The same against an engine serving through the executor: requests are calls of the demo
// server's greet().
TEST(RfcHostile, TheEngineServesThroughout) {
    Sandbox box;
    const std::string demo = std::string(VRK_SOURCE_DIR) + "/tools/demo/";
    const std::string lib = enginetest::make_library(box.home(), "rfcdemo.a", {demo + "server.tv"});
    ASSERT_FALSE(lib.empty());
    const std::string err_path = box.home() + "/server.err";
    enginetest::Engine server(lib, "server", "main", {}, err_path);
    const MTXID m = mtx_open("tests/rfchostile", __LINE__);
    HostileTarget t{server.address(),
                    err_path,
                    [&](const std::string& text) { return greet_request(m, text); },
                    [&](const std::string& text) { return deep_text(m, "Hello, " + text); },
                    [&] { return server.alive(); },
                    [&] { return server.rss_kib(); },
                    128 * 1024};
    run_hostile(t);
    mtx_destroy(m);
}


TEST(RfcHostile, TheEngineUnderAFloodAndBadArguments) {
    Sandbox box;
    ASSERT_GE(host_raise_fd_limit(8192), 2300) << "too few descriptors for the flood";
    const std::string demo = std::string(VRK_SOURCE_DIR) + "/tools/demo/";
    const std::string lib = enginetest::make_library(box.home(), "rfcdemo.a", {demo + "server.tv"});
    ASSERT_FALSE(lib.empty());
    const std::string err_path = box.home() + "/server.err";
    enginetest::Engine server(lib, "server", "main", {}, err_path);
    const std::string address = server.address();
    ASSERT_FALSE(address.empty());
    const int port = rfc_addr_port(address.c_str());
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(address.c_str(), nullptr, nullptr));
    const MTXID m = mtx_open("tests/rfchostile", __LINE__);
    int asked = 0;
    int answered = 0;
    const auto ask = [&] {
        std::string answer;
        const std::string text = "request " + std::to_string(++asked);
        if (call(address, greet_request(m, text), &answer) && answer == deep_text(m, "Hello, " + text)) ++answered;
    };

    // Requests whose arguments are malformed, deeply nested or of the wrong kind: each is answered
    // with an empty reply, and the engine goes on.
    dval five{};
    dval_set(&five, BT_INTEGER, INIT, MTXID_BAD, 5);
    const std::string plain = dstr_text(dval_serialize_deep(m, nullptr, &five));
    dval_set_generic(&five, 1);
    const std::string generic = dstr_text(dval_serialize_deep(m, nullptr, &five));
    ASSERT_GT(generic.size(), plain.size());
    const std::string wrap = generic.substr(0, generic.size() - plain.size());
    std::string nested;
    for (int i = 0; i < 100000; ++i) nested += wrap;
    nested += plain;
    const std::string header = rfc_make_call_header(0, BT_STRING, "server", "greet");
    const std::string good_arg = deep_text(m, "x");
    const struct {
        std::string body;
        std::string answer;
    } bad[] = {
        {header + "\xff\xfe\x01garbage", ""},
        {header + good_arg.substr(0, good_arg.size() / 2), ""},
        {header + nested, ""},
        {header + "m99999999:" + std::string(50, 'x'), ""},
        {header + good_arg + good_arg, ""},  // one argument too many
        {header + plain, deep_text(m, "Hello, 5")},  // an integer converts to the string parameter
        {std::string(rfc_make_call_header(0, BT_INTEGER, "server", "greet")) + good_arg, ""},  // result type
        {"9zserver,greet,0,u," + good_arg, ""},  // kind and result letters
        {"0mserver", ""},                        // no commas
        {std::string(rfc_make_call_header(0, BT_STRING, std::string(5000, 'm').c_str(), "f")), ""},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.body.substr(0, 40));
        std::string answer = "<none>";
        EXPECT_EQ(1, call(address, b.body, &answer));
        EXPECT_EQ(b.answer, answer);
        ask();
    }
    EXPECT_EQ(asked, answered);
    EXPECT_TRUE(server.alive());

    // 2,100 connections at once: the table holds 2,040 (this client's among them). Each one past
    // that makes room by closing the connection idle the longest (never the client's, which is
    // busy); none is refused or left waiting, and accepting never stops.
    std::vector<int> flood;
    std::vector<bool> sent;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (int i = 0; i < 2100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << i;
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << i << " " << std::strerror(errno);
        flood.push_back(fd);
        sent.push_back(false);
    }
    const auto send_addresses = [&] {
        std::vector<pollfd> p;
        std::vector<int> which;
        for (size_t i = 0; i < flood.size(); ++i) {
            if (flood[i] >= 0 && !sent[i]) {
                p.push_back(pollfd{flood[i], POLLOUT, 0});
                which.push_back(static_cast<int>(i));
            }
        }
        if (p.empty()) return;
        ::poll(p.data(), p.size(), 100);
        for (size_t k = 0; k < p.size(); ++k) {
            if ((p[k].revents & POLLOUT) == 0) continue;
            const int i = which[k];
            const std::string msg =
                rfc_format_address_msg(("f" + std::to_string(i) + ":" + std::to_string(i + 1) + ":127.0.0.1").c_str());
            if (::send(flood[i], msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) sent[i] = true;
        }
    };
    const auto wait_for = [&](const std::function<bool()>& done) {
        for (int round = 0; round < 1500 && !done(); ++round) {
            send_addresses();
            rfc_wait(nullptr, 0, -1);
            ::usleep(20 * 1000);
        }
        return done();
    };
    EXPECT_TRUE(wait_for([&] { return count_of(server.output(), "server: connected ") >= 2101; }))
        << count_of(server.output(), "server: connected ") << " connected, "
        << count_of(server.output(), "server: lost ") << " lost; "
        << std::count(sent.begin(), sent.end(), true) << " address messages sent\n"
        << enginetest::read_text(err_path).substr(0, 3000);
    ask();
    const std::string err = enginetest::read_text(err_path);
    EXPECT_EQ(0, count_of(err, "Connection refused, limit of")) << err.substr(0, 2000);
    EXPECT_EQ(0, count_of(err, "Out of sockets")) << err.substr(0, 2000);
    EXPECT_LE(1, count_of(err, "connection table full (2040): closing the connection of f")) << err.substr(0, 2000);
    EXPECT_LE(61, count_of(server.output(), "server: lost f"));
    EXPECT_EQ(0, count_of(server.output(), "server: lost localhost"));
    ask();
    EXPECT_EQ(asked, answered);
    EXPECT_TRUE(server.alive());
    for (int fd : flood) {
        if (fd >= 0) ::close(fd);
    }
    mtx_destroy(m);
}
}  // namespace
