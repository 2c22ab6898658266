// RFC initialisation: the own address on loopback, the free-port search, given ports and addresses,
// VRK_IP_ALT, the ignore list, the proxy file and the address utilities.
#include "rfc/rfcinit.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/rfc_harness.h"
#include "platform/env.h"
#include "host/hostnet.h"
#include "host/hostsock.h"

namespace {

using rfctest::Sandbox;

int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr) ++n;
    if (d != nullptr) closedir(d);
    return n;
}

std::string bound_ip(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return host_ip4_text(a.sin_addr.s_addr);
}

// Numbers in texts read as strtol reads them, clamped to its limits, then cut to 32 bits.
TEST(RfcAtoi, ReadsAsStrtolThenCutsToThirtyTwoBits) {
    const char* texts[] = {"0", "7", "  42abc", "+15", "-15", "2147483648", "-2147483649", "999999999999999999",
                           "1000000000000000000", "9223372036854775807", "9223372036854775808",
                           "-9223372036854775808", "-9223372036854775809", "123456789012345678901234", "x", ""};
    for (const char* text : texts) {
        const long long want = std::strtoll(text, nullptr, 10);
        EXPECT_EQ(static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(want))), rfc_atoi(text)) << text;
    }
}

TEST(RfcInit, ConnectionsBelowOneFailBeforeAnySocket) {
    Sandbox box;
    const int fds = open_fds();
    EXPECT_EQ(0, rfc_init(nullptr, 0, 0, 0));
    EXPECT_EQ(nullptr, estack_top()) << "no message";
    EXPECT_EQ(-1, rfc_listen_sock());
    EXPECT_EQ(-1, rfc_udp_sock());
    EXPECT_EQ(fds, open_fds());
}

TEST(RfcInit, LoopbackAddressAndOnePortForTcpAndUdp) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 8));
    const int port = rfc_socket_port(rfc_listen_sock());
    EXPECT_EQ(port, rfc_socket_port(rfc_udp_sock()));
    EXPECT_EQ("localhost:" + std::to_string(port) + ":127.0.0.1", rfc_get_own_address());
    // VRK_IP_ALT is local: the sockets listen only there.
    EXPECT_EQ("127.0.0.1", bound_ip(rfc_listen_sock()));
    EXPECT_EQ("127.0.0.1", bound_ip(rfc_udp_sock()));
    EXPECT_TRUE(rfc_is_watched(rfc_udp_sock()));
    EXPECT_EQ(8, rfc_conn_allocated());
}

TEST(RfcInit, ConnectionsMadeBeforeItAreClosed) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(2));
    const int peer = box.connect_pair("early:1:127.0.0.1");
    const int sock = rfc_conn_at(rfc_conn_find("early:1:127.0.0.1"))->sock;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    EXPECT_EQ(0, rfc_conn_live());
    EXPECT_FALSE(rfc_is_watched(sock));
    EXPECT_TRUE(rfctest::closed_by_peer(peer, 0));
    // The loop finds nothing left of it.
    EXPECT_EQ(0, rfc_wait(nullptr, 0, -1));
}

// VRK_DEBUG switches the layer's debugging messages on (here: the failed reverse lookup of an
// address without a host) when it is set and not empty, as it does everywhere else. (The process
// environment reads an empty value as unset; the engine's own may hold one, set by a script or by
// the preferences' engine variables.)
TEST(RfcInit, DebuggingNeedsVrkDebugWithAValue) {
    const struct {
        const char* value;  // nullptr: unset
        bool says;
    } cases[] = {{nullptr, false}, {"", false}, {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? std::string("\"") + c.value + "\"" : std::string("unset"));
        Sandbox box;
        if (c.value != nullptr) ASSERT_EQ(1, Env_Set("VRK_DEBUG", c.value));
        else Env_Unset("VRK_DEBUG");
        ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
        estack_clear(0);
        EXPECT_STREQ("", rfc_hostname_of_address(":1"));
        EXPECT_EQ(c.says, estack_top() != nullptr);
        estack_clear(0);
        Env_Unset("VRK_DEBUG");
    }
}

std::vector<int> g_probed;
int g_block_count = 0;
Sandbox* g_box = nullptr;
// Takes the UDP port of the first g_block_count attempts.
void take_udp_port(int port) {
    g_probed.push_back(port);
    if (static_cast<int>(g_probed.size()) <= g_block_count) g_box->socket_on(SOCK_DGRAM, "127.0.0.1", port);
}

TEST(RfcInit, FreePortSearchSkipsATakenUdpPort) {
    Sandbox box;
    g_box = &box;
    g_probed.clear();
    g_block_count = 1;
    testhooks::rfcinit_set_udp_probe(take_udp_port);
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(2u, g_probed.size());
    EXPECT_NE(g_probed[0], g_probed[1]);  // the held TCP socket kept the first port taken
    EXPECT_EQ(g_probed[1], rfc_socket_port(rfc_listen_sock()));
    EXPECT_EQ(0, estack_top_id(0));  // the failed attempt's error was taken back
}

TEST(RfcInit, FreePortSearchGivesUpAfterAHundredAttempts) {
    Sandbox box;
    g_box = &box;
    g_probed.clear();
    g_block_count = 1000;
    testhooks::rfcinit_set_udp_probe(take_udp_port);
    const int fds = open_fds();
    EXPECT_EQ(0, rfc_init(nullptr, 0, 0, 4));
    EXPECT_EQ(100u, g_probed.size());
    EXPECT_EQ(6533, estack_top_id(0));
    EXPECT_EQ(1, estack_top_severity(0));
    EXPECT_EQ(-1, rfc_listen_sock());
    EXPECT_EQ(fds + 100, open_fds());  // only the test's own UDP sockets remain
}

TEST(RfcInit, GivenPortAndGivenAddress) {
    Sandbox box;
    const int probe = box.socket_on(SOCK_STREAM);
    const int port = rfctest::local_port(probe);
    ::close(probe);
    box.forget(probe);
    ASSERT_EQ(1, rfc_init(nullptr, port, 0, 4));
    EXPECT_EQ(port, rfc_socket_port(rfc_listen_sock()));
    testhooks::rfc_reset();
    rfc_set_request_handler(rfctest::handler);

    // The port written in a given address wins over the argument.
    const std::string given = "myhost:" + std::to_string(port) + ":127.0.0.1";
    ASSERT_EQ(1, rfc_init(given.c_str(), 1, 0, 4));
    EXPECT_EQ(port, rfc_socket_port(rfc_listen_sock()));
    testhooks::rfc_reset();

    estack_clear(0);
    EXPECT_EQ(-1, rfc_init_addr("myhost:4711:192.0.2.1", 0, 4));  // a documentation address
    EXPECT_EQ(6524, estack_top_id(0));
    estack_clear(0);
    EXPECT_EQ(0, rfc_init_addr("nocolon", 0, 4));
    EXPECT_EQ(6502, estack_top_id(0));
}

TEST(RfcInit, AddressListAndOwnAddressLimits) {
    Sandbox box;
    // Every 127/8 address is local; the list already holds 127.0.0.1 (10 bytes of its pool).
    std::string given = "h:0:127.0.0.1";
    for (int i = 0; i < 31; ++i) given += ":127.100.100." + std::to_string(100 + i);
    const int fds = open_fds();
    // The list fits its 512 bytes, but the address it gives is longer than 511: 0, said nowhere.
    EXPECT_EQ(0, rfc_init(given.c_str(), 0, 0, 4));
    EXPECT_EQ(0, estack_top_id(0));
    EXPECT_EQ(-1, rfc_listen_sock());
    EXPECT_EQ(fds, open_fds());
    testhooks::rfc_reset();
    given += ":127.100.100.200";  // one more does not fit the list
    EXPECT_EQ(0, rfc_init(given.c_str(), 0, 0, 4));
    EXPECT_EQ(6523, estack_top_id(0));
}

TEST(RfcInit, AlternativeAddressThatIsNotLocal) {
    Sandbox box;
    setenv("VRK_IP_ALT", "192.0.2.1", 1);
    testhooks::env_reset();
    // Only a bind is tried; the host's own name and addresses are used instead.
    ASSERT_EQ(1, rfc_init_env(4));
    EXPECT_EQ(6522, estack_top_id(0));
    EXPECT_EQ(4, estack_top_severity(0));
    std::string name;
    ASSERT_TRUE(host_local_name(name));
    EXPECT_EQ(name, rfc_host_name());
    EXPECT_FALSE(rfc_host_addresses().empty());
    EXPECT_EQ(HOST_IP4_ANY, rfc_bind_ip());

    testhooks::rfc_reset();
    estack_clear(0);
    setenv("VRK_IP_ALT", std::string(600, '1').c_str(), 1);
    testhooks::env_reset();
    ASSERT_EQ(1, rfc_init_env(4));
    EXPECT_EQ(6521, estack_top_id(0));
}

TEST(RfcInit, IgnoreList) {
    Sandbox box;
    setenv("VRK_IP_IGNORE", "10.0.0.1:127.0.0.1", 1);
    testhooks::env_reset();
    EXPECT_EQ(1, rfc_ip_ignored("127.0.0.1"));
    EXPECT_EQ(1, rfc_ip_ignored("10.0.0.1"));
    EXPECT_EQ(0, rfc_ip_ignored("127.0.0.2"));
    EXPECT_EQ(0, rfc_ip_ignored("10.0.0"));  // exact match only

    testhooks::rfc_reset();
    unsetenv("VRK_IP_IGNORE");
    testhooks::env_reset();
    box.write_file("etc/vrk_ip_ignore", "1.2.3.4:5.6.7.8\n");
    EXPECT_EQ(1, rfc_ip_ignored("5.6.7.8"));
    EXPECT_EQ(1, rfc_ip_ignored("1.2.3.4"));
    EXPECT_EQ(0, rfc_ip_ignored("127.0.0.1"));

    // Every address of the host ignored: nothing is left to announce.
    testhooks::rfc_reset();
    unsetenv("VRK_IP_ALT");
    std::string name, all;
    std::vector<std::string> addresses;
    int error = 0;
    ASSERT_TRUE(host_local_name(name));
    ASSERT_TRUE(host_ip4_addresses(name.c_str(), addresses, &error));
    for (const std::string& a : addresses) all += (all.empty() ? "" : ":") + a;
    setenv("VRK_IP_IGNORE", all.c_str(), 1);
    testhooks::env_reset();
    estack_clear(0);
    EXPECT_EQ(0, rfc_init_env(4));
    EXPECT_EQ(6524, estack_top_id(0));
    unsetenv("VRK_IP_IGNORE");
}

TEST(RfcInit, ProxyFile) {
    Sandbox box;
    struct Case {
        const char* file;  // null: no file
        int kind;
        const char* host;
        int port;
        const char* id;
        const char* password;
    };
    const Case cases[] = {
        {nullptr, 0, "", 0, "", ""},
        {"", 0, "", 0, "", ""},
        {"\nSOCKS5:p:1\n", 0, "", 0, "", ""},  // only the first line counts
        {"use socks4:10.1.1.1:1080:me\n", 2, "10.1.1.1", 1080, "me", ""},
        {"SOCKS5:proxyhost", 0, "", 0, "", ""},  // no port
        {"SOCKS5:px:1080:id:pw:more", 3, "px", 1080, "id", "pw"},
        {"x socks:px:99", 1, "px", 99, "", ""},
        {"socks4: SOCKS5:a:1", 3, "a", 1, "", ""},  // SOCKS5 is tested first
        {"proxy px:1080", 0, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(box.home() + "/etc/fw.cfg");
        if (c.file != nullptr) box.write_file("etc/fw.cfg", c.file);
        EXPECT_EQ(1, rfc_init_firewall());
        const rfc_proxy& p = rfc_get_proxy();
        const std::string what = c.file != nullptr ? c.file : "<none>";
        EXPECT_EQ(c.kind, p.kind) << what;
        EXPECT_EQ(c.host, p.host) << what;
        EXPECT_EQ(c.port, p.port) << what;
        EXPECT_EQ(c.id, p.id) << what;
        EXPECT_EQ(c.password, p.password) << what;
    }
}

TEST(RfcInit, AddressUtilities) {
    Sandbox box;
    struct Port {
        const char* address;
        int port;
    };
    for (const Port& c : {Port{"h", -1}, Port{"h:0", 0}, Port{"h:4711:1.2.3.4", 4711}, Port{"1.2.3.4:80", 80}}) {
        EXPECT_EQ(c.port, rfc_addr_port(c.address)) << c.address;
    }
    struct Equal {
        const char* a;
        const char* b;
        int equal;
    };
    const Equal equal[] = {
        {"h1:10:1.2.3.4", "h2:10:5.6.7.8:1.2.3.4", 1},
        {"h1:10:1.2.3.4", "h2:11:5.6.7.8:1.2.3.4", 0},
        {"h1:010", "h1:10", 1},  // ports compare as numbers
        {"a", "a", 1},
        {"a", "b", 0},
    };
    for (const Equal& c : equal) EXPECT_EQ(c.equal, rfc_addrs_equal(c.a, c.b)) << c.a << " " << c.b;
    EXPECT_TRUE(rfc_is_dotted_ipv4("10.0.0.5"));
    for (const char* no : {"10.0.0", "10.0.0.5.6", "10..0.5", "a.b.c.d", "10.0.0.5 "}) EXPECT_FALSE(rfc_is_dotted_ipv4(no));
    EXPECT_STREQ("host", rfc_address_host_part("host:1:2"));
    EXPECT_STREQ("localhost:1:127.0.0.1", rfc_address_with_hostname("127.0.0.1:1:127.0.0.1"));
    EXPECT_STREQ("127.0.0.1", rfc_hostaddr_from_name("localhost"));

    // The own address may have 511 characters, not 512.
    std::string out;
    EXPECT_EQ(1, rfc_make_address(std::string(511 - 5, 'n').c_str(), 4711, {}, &out));
    EXPECT_EQ(511u, out.size());
    EXPECT_EQ(0, rfc_make_address(std::string(512 - 5, 'n').c_str(), 4711, {}, &out));
    EXPECT_EQ(1, rfc_make_address("", 4711, {"10.0.0.5", "10.0.0.6"}, &out));
    EXPECT_EQ("10.0.0.5:4711:10.0.0.6", out);
}

TEST(RfcInit, LargeConnectionSwitchesArePrinted) {
    Sandbox box;
    setenv("RFC_MAX_CONNS", "1", 1);
    testhooks::env_reset();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(1, rfc_init_env(4));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("RFC is set to handle large number of connections.\n", out);
    EXPECT_EQ("Windows does not support multiple receiving threads.\nThe setting of RFC_MULTI_RECV_THR is ignored.\n",
              err);
    unsetenv("RFC_MAX_CONNS");
    unsetenv("RFC_MULTI_RECV_THR");
}

}  // namespace
