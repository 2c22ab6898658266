// Connecting: through SOCKS 4 and SOCKS 5 proxies (the stand-in tools/socksd), the attempts of an
// address in order, an address already connected, the full connection table that makes room or
// refuses at once, and the idle limit.
#include <gtest/gtest.h>

#include <spawn.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/rfc_harness.h"
#include "support/build_paths.h"

extern char** environ;

namespace {

using rfctest::count_of;
using rfctest::Sandbox;
using rfctest::Server;

// The proxy stand-in as a child process: its port, and what it logged.
class Socksd {
public:
    Socksd(const std::vector<std::string>& args, const std::string& log_path) : log_(log_path) {
        int p[2];
        if (::pipe(p) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        const std::string prog = std::string(VRK_BIN_DIR) + "/socksd";
        std::vector<char*> argv{const_cast<char*>(prog.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        char buf[32] = {};
        ssize_t n = 0, got;
        while (n < 31 && (got = ::read(p[0], buf + n, 1)) > 0 && buf[n] != '\n') n += got;
        ::close(p[0]);
        port_ = std::atoi(buf);
    }
    ~Socksd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_;
};


int never_local(const char*) { return 0; }

std::string port_hex(int port) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x %02x", (port >> 8) & 0xFF, port & 0xFF);
    return b;
}

TEST(RfcConnect, ThroughSocksProxies) {
    Sandbox box;
    Server server(box.home() + "/server.err");
    ASSERT_FALSE(server.address().empty());
    const std::string dest = "7f 00 00 01";
    const std::string dport = port_hex(server.port());
    struct Case {
        const char* name;
        std::string line;  // first line of fw.cfg, "PORT" replaced by the stand-in's port
        std::vector<std::string> args;
        bool connects;
        std::string trace;      // in the RFC trace
        std::string proxy_log;  // in the stand-in's log
        int connections;        // the stand-in accepted
    };
    const std::string long_id(300, 'i');
    const Case cases[] = {
        {"v4", "use socks4:127.0.0.1:PORT", {"--mode", "v4"}, true, "socks 4 connected successful",
         "v4 request 04 01 " + dport + " " + dest + " 00", 1},
        {"v4 refused", "SOCKS4:127.0.0.1:PORT", {"--mode", "v4", "--v4-reply", "0x5B"}, false,
         "socks 4 receive not 0x5A 5b", "v4 request", 1},
        {"v4 split", "SOCKS4:127.0.0.1:PORT", {"--mode", "v4", "--split"}, true, "socks 4 connected successful",
         "relaying", 1},
        {"v5 none", "SOCKS5:127.0.0.1:PORT", {}, true, "socks 5 connected successful",
         "v5 connect 05 01 00 01 " + dest + " " + dport, 1},
        {"v5 greeting", "socks5:127.0.0.1:PORT", {}, true, "recv Auth Neogiation protocol= 5 auth= 0",
         "v5 greeting 05 02 00 02", 1},
        {"v5 password", "SOCKS5:127.0.0.1:PORT:me:secret", {"--method", "2", "--user", "me", "--pass", "secret"},
         true, "socks 5 server auth is id/password check", "v5 auth 1 me secret", 1},
        {"v5 wrong password", "SOCKS5:127.0.0.1:PORT:me:guess", {"--method", "2", "--user", "me", "--pass", "secret"},
         false, "socks 5 id/pw status failure", "v5 auth 1 me guess", 1},
        {"v5 id too long", "SOCKS5:127.0.0.1:PORT:" + long_id + ":pw", {"--method", "2"}, false,
         "longer than 255 bytes", "v5 greeting", 1},
        {"v5 GSS-API", "SOCKS5:127.0.0.1:PORT", {"--method", "1"}, false, "GSS-API requested but not implemented!",
         "v5 greeting", 1},
        {"v5 no method", "SOCKS5:127.0.0.1:PORT", {"--method", "255"}, false, "socks 5 unsupported authentication",
         "v5 greeting", 1},
        {"v5 refused", "SOCKS5:127.0.0.1:PORT", {"--v5-reply", "5"}, false, "proxy reply error 5", "v5 connect", 1},
        // Replies in two segments, a bound address given as a name or as an IPv6 address: read whole,
        // nothing left in front of the RFC stream.
        {"v5 split, bound name", "SOCKS5:127.0.0.1:PORT", {"--split", "--bound", "domain"}, true,
         "socks 5 connected successful", "relaying", 1},
        {"v5 bound ipv6", "SOCKS5:127.0.0.1:PORT", {"--bound", "ipv6"}, true, "socks 5 connected successful",
         "relaying", 1},
        // Kind 1: SOCKS 4 first, then SOCKS 5 on the same connection, or on a new one when the proxy
        // hung up on SOCKS 4.
        {"any, v5 after a refused v4", "SOCKS:127.0.0.1:PORT", {"--mode", "v5", "--v4-reply", "0x5B"}, true,
         "socks 5 connected successful", "v5 greeting", 1},
        {"any, v5 only", "socks:127.0.0.1:PORT", {"--mode", "v5only"}, true, "socks 5 connected successful",
         "refused version 4", 2},
        {"proxy named", "SOCKS5:localhost:PORT", {}, true, "Proxy is a hostname", "relaying", 1},
    };
    testhooks::rfcsock_set_local_check(never_local);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socksd proxy(c.args, box.home() + "/socksd.log");
        ASSERT_GT(proxy.port(), 0);
        std::string line = c.line;
        line.replace(line.find("PORT"), 4, std::to_string(proxy.port()));
        box.write_file("etc/fw.cfg", line + "\n");
        rfc_shutdown();
        ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
        rfc_set_dump(1);
        testing::internal::CaptureStderr();
        const int ok = Rfc_connect(server.address().c_str(), nullptr, nullptr);
        const std::string trace = testing::internal::GetCapturedStderr();
        rfc_set_dump(0);
        EXPECT_EQ(c.connects ? 1 : 0, ok);
        EXPECT_NE(std::string::npos, trace.find(c.trace)) << trace;
        EXPECT_NE(std::string::npos, trace.find("do_connect is using proxy")) << trace;
        if (ok) {
            std::string answer;
            EXPECT_EQ(1, rfctest::call(server.address(), "through the proxy", &answer));
            EXPECT_EQ("re:through the proxy", answer);
        } else {
            EXPECT_EQ(6512, estack_top_id(0));
        }
        estack_clear(0);
        rfc_shutdown();
        const std::string log = proxy.log();
        EXPECT_NE(std::string::npos, log.find(c.proxy_log)) << log;
        EXPECT_EQ(c.connections, count_of(log, "accepted")) << log;
    }
    testhooks::rfcsock_set_local_check(nullptr);

    // An address of this computer is connected directly, proxy or not.
    Socksd proxy({}, box.home() + "/socksd.log");
    box.write_file("etc/fw.cfg", "SOCKS5:127.0.0.1:" + std::to_string(proxy.port()) + "\n");
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(server.address().c_str(), nullptr, nullptr));
    std::string answer;
    EXPECT_EQ(1, rfctest::call(server.address(), "direct", &answer));
    EXPECT_EQ("re:direct", answer);
    EXPECT_EQ(0, count_of(proxy.log(), "accepted"));
}

TEST(RfcConnect, AttemptsInOrderAndAlreadyConnected) {
    Sandbox box;
    Server server(box.home() + "/server.err");
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    // A host part that does not resolve, then an address where nothing listens, then the server's.
    const std::string address =
        "nosuchhost.invalid:" + std::to_string(server.port()) + ":127.0.0.2:127.0.0.1";
    rfc_set_dump(1);
    testing::internal::CaptureStderr();
    const int ok = Rfc_connect(address.c_str(), nullptr, nullptr);
    const std::string trace = testing::internal::GetCapturedStderr();
    rfc_set_dump(0);
    ASSERT_EQ(1, ok) << trace;
    EXPECT_EQ(2, count_of(trace, "trying to connect to " + address)) << trace;
    std::string answer;
    EXPECT_EQ(1, rfctest::call(address, "second address", &answer));
    EXPECT_EQ("re:second address", answer);

    // The same endpoint in other words is already connected.
    EXPECT_EQ(-1, rfc_connect(server.address().c_str()));
    EXPECT_EQ(6503, estack_top_id(0));
    estack_clear(0);
    // Every attempt refused: the warning 6512 with the error number.
    EXPECT_EQ(-1, rfc_connect(("h.invalid:" + std::to_string(server.port()) + ":127.0.0.3").c_str()));
    EXPECT_EQ(6512, estack_top_id(0));
    EXPECT_EQ(4, estack_top_severity(0));
}

// A peer that announces the address of another computer's server (the router's, say) keeps it for
// its own requests, but this process does not call that server through it: the call is refused
// with a message. Peers of this computer that announce its host name's address are called as ever.
TEST(RfcConnect, APeerAnnouncingAnotherAddressIsNotCalledInItsPlace) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, rfc_listen(nullptr, nullptr));
    const int port = rfc_socket_port(rfc_listen_sock());
    const MTXID m = mtx_open("tests/rfcconnect", __LINE__);
    struct peer_case {
        const char* announced;
        bool called;
    };
    const peer_case cases[] = {
        {"router:7001:192.0.2.71", false},  // another computer's server; the peer is on this one
        {"client:7002:127.0.1.1", true},    // this computer's host name on a stock host file
        {"client:7003:127.0.0.1", true},
    };
    for (const peer_case& c : cases) {
        SCOPED_TRACE(c.announced);
        const int fd = rfctest::tcp_connect(port);
        ASSERT_GE(fd, 0);
        rfctest::write_all(fd, rfc_format_address_msg(c.announced));
        rfctest::pump(4);
        ASSERT_EQ(1, rfc_connected(c.announced));
        // The peer's own requests are answered over its connection whatever it announced.
        rfctest::write_all(fd, rfctest::wire(5, "request", "x:1", "asks"));
        rfctest::pump();
        EXPECT_EQ("re:asks", rfctest::reply_body(rfctest::read_some(fd)));

        estack_clear(0);
        testing::internal::CaptureStderr();
        const int sent = rfc_send_msg(c.announced, "", 0, "request", "rfc", "add(2, 3)", 9, 0, 0);
        const std::string printed = testing::internal::GetCapturedStderr();
        if (c.called) {
            EXPECT_EQ(1, sent);
            EXPECT_EQ("add(2, 3)", rfctest::reply_body(rfctest::read_some(fd)));
        } else {
            EXPECT_EQ(0, sent);
            EXPECT_EQ(6510, estack_top_id(0));
            EXPECT_NE(std::string::npos, printed.find("Remote call error: connection under router:7001:192.0.2.71 "
                                                      "comes from 127.0.0.1, which the address does not name"))
                << printed;
            EXPECT_EQ("", rfctest::read_some(fd, 200));  // nothing reached the peer
            // A call fails at once. (Connecting there is not blocked by the peer: the connection
            // made would take its place, RfcReader.APeerHoldingAnAddressItIsNotAtDoesNotBlockConnectingThere.)
            char* reply = nullptr;
            int length = 0;
            testing::internal::CaptureStderr();
            // Its time-out is far beyond the bound: a call that waited for it would be seen.
            const timebound::Bound prompt = timebound::probe(500);
            const auto t0 = timebound::clock::now();
            EXPECT_EQ(0, rfc_call(m, c.announced, 60, "add(2, 3)", 9, &reply, &length));
            EXPECT_LE(timebound::ms_since(t0), prompt.limit_ms) << prompt;
            estack_clear(0);
            EXPECT_EQ(1, count_of(testing::internal::GetCapturedStderr(), "which the address does not name"));
            EXPECT_EQ("", rfctest::read_some(fd, 100));
        }
        ::close(fd);
        rfctest::pump(2);
    }
    mtx_destroy(m);
    estack_clear(0);
}

std::vector<std::string> g_limit_events;
int limit_event(void*, const char* address, const char* event) {
    g_limit_events.push_back(std::string(event) + " " + address);
    return 1;
}

// A new peer of its own address, connected and its address message sent.
int limit_peer(int port, int i) {
    const int fd = rfctest::tcp_connect(port);
    if (fd >= 0) {
        rfctest::write_all(fd, rfc_format_address_msg(("p" + std::to_string(i) + ":" + std::to_string(10 + i) +
                                                       ":127.0.0.1").c_str()));
    }
    return fd;
}

// A full table that cannot grow closes the connection a peer has left idle the longest to make room
// for a new one; when every connection is busy, the new peer is refused at once (its socket
// closed), never left waiting unanswered. Accepting goes on throughout.
TEST(RfcConnect, AFullTableMakesRoomOrRefusesAtOnce) {
    Sandbox box;
    g_limit_events.clear();
    testhooks::rfcconn_set_table_limit(2);
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 2));
    ASSERT_EQ(1, rfc_listen(limit_event, nullptr));
    const int port = rfc_socket_port(rfc_listen_sock());
    std::vector<int> fds;
    for (int i = 0; i < 2; ++i) {
        fds.push_back(limit_peer(port, i));
        rfctest::pump(4);
    }
    ASSERT_EQ(2, rfc_conn_live());
    // p1 is active; p0 has been idle the longest.
    ::usleep(20 * 1000);
    rfctest::write_all(fds[1], rfctest::wire(0, "request", "x:1", "active"));
    rfctest::pump(4);
    fds.push_back(limit_peer(port, 2));
    testing::internal::CaptureStderr();
    rfctest::pump(8);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, count_of(printed, "connection table full (2): closing the connection of p0:10:127.0.0.1")) << printed;
    EXPECT_TRUE(rfctest::closed_by_peer(fds[0]));
    EXPECT_EQ(2, rfc_conn_live());
    EXPECT_EQ(1, rfc_connected("p1:11:127.0.0.1"));
    EXPECT_EQ(1, rfc_connected("p2:12:127.0.0.1"));
    EXPECT_EQ(1, rfc_is_watched(rfc_listen_sock()));
    EXPECT_EQ((std::vector<std::string>{"connected p0:10:127.0.0.1", "connected p1:11:127.0.0.1",
                                        "lost p0:10:127.0.0.1", "connected p2:12:127.0.0.1"}),
              g_limit_events);

    // Both connections busy (a message of each in pieces): the next peer is refused at once.
    rfctest::write_all(fds[1], "!RFC!,000");
    rfctest::write_all(fds[2], "!RFC!,000");
    rfctest::pump(4);
    const int refused = rfctest::tcp_connect(port);
    ASSERT_GE(refused, 0);
    testing::internal::CaptureStderr();
    rfctest::pump(8);
    printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rfctest::closed_by_peer(refused));
    EXPECT_EQ(1, count_of(printed, "Connection refused, limit of 2 reached")) << printed;
    EXPECT_EQ(2, rfc_conn_live());
    EXPECT_EQ(1, rfc_is_watched(rfc_listen_sock()));
    ::close(refused);
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
}

// A connection a peer made and then left silent is closed after the idle limit; one this process
// made, and one whose peer spoke since, stay.
TEST(RfcConnect, SilentPeersAreClosedAfterTheIdleLimit) {
    Sandbox box;
    g_limit_events.clear();
    testhooks::rfc_fake_clock_start();
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    rfc_set_idle_limit(60);
    ASSERT_EQ(1, rfc_listen(limit_event, nullptr));
    const int port = rfc_socket_port(rfc_listen_sock());
    const int silent = limit_peer(port, 0);
    const int talker = limit_peer(port, 1);
    rfctest::pump(8);
    box.connect_pair("ours:5:1.2.3.4");  // as this process's own connect makes it
    ASSERT_EQ(3, rfc_conn_live());
    testhooks::rfc_fake_clock_advance_ms(40 * 1000);
    rfctest::write_all(talker, rfctest::wire(0, "request", "x:1", "still here"));
    rfctest::pump(4);
    testhooks::rfc_fake_clock_advance_ms(21 * 1000);
    testing::internal::CaptureStderr();
    rfctest::pump(4);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, count_of(printed, "connection of p0:10:127.0.0.1 silent for 61 seconds: closed")) << printed;
    EXPECT_TRUE(rfctest::closed_by_peer(silent));
    EXPECT_EQ(0, rfc_connected("p0:10:127.0.0.1"));
    EXPECT_EQ(1, rfc_connected("p1:11:127.0.0.1"));
    EXPECT_EQ(1, rfc_connected("ours:5:1.2.3.4"));
    testhooks::rfc_fake_clock_advance_ms(40 * 1000);
    rfctest::pump(4);
    EXPECT_EQ(0, rfc_connected("p1:11:127.0.0.1"));
    EXPECT_EQ(1, rfc_connected("ours:5:1.2.3.4"));
    ::close(silent);
    ::close(talker);
}

// A connect to a port of this computer that nobody listens on meets itself when its socket was
// given that very port (the system may give a socket any free port, and a server that was killed
// leaves its port free until it is started again): a connection to nobody, which would also keep
// the port from the server. It is refused as a port nobody listens on is, and the port is free at
// once for the server it was meant for.
TEST(RfcConnect, AConnectionToItselfIsRefused) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    // A port nobody listens on: one the system gave and took back.
    const int probe = box.socket_on(SOCK_STREAM);
    const int port = rfctest::local_port(probe);
    box.forget(probe);
    ::close(probe);
    const std::string address = "localhost:" + std::to_string(port) + ":127.0.0.1";
    testhooks::rfcsock_set_connect_port(port);
    estack_clear(0);
    EXPECT_EQ(0, Rfc_connect(address.c_str(), nullptr, nullptr));
    testhooks::rfcsock_set_connect_port(0);
    EXPECT_EQ(RFC_E_CONNECT, estack_top_id(0));
    EXPECT_EQ(0, rfc_connected(address.c_str()));
    estack_clear(0);
    // (As the layer's own listening socket is made: the address may be reused.)
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    const int on = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    EXPECT_EQ(0, ::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at)) << std::strerror(errno);
    EXPECT_EQ(0, ::listen(server, 1)) << std::strerror(errno);
    ::close(server);
}

}  // namespace
