// Remote calls through `rfc_call`: a round trip to a server process, the special destinations, a
// call that does not wait, a peer that never answers, a peer that goes, a call to this process that
// touches no socket, and call headers that are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "../support/rfc_harness.h"
#include "host/hostsock.h"
#include "rfc/rfcinit.h"

namespace {

using rfctest::Sandbox;
using rfctest::Server;

TEST(RfcCall, RoundTripAndSpecialDestinations) {
    Sandbox box;
    Server server(box.home() + "/server.err");
    ASSERT_FALSE(server.address().empty());
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(server.address().c_str(), nullptr, nullptr));
    const MTXID m = mtx_open("tests/rfccall", __LINE__);
    char* reply = nullptr;
    int length = -1;
    ASSERT_EQ(1, rfc_call(m, server.address().c_str(), 0, "ping", 4, &reply, &length));
    ASSERT_NE(nullptr, reply);
    EXPECT_STREQ("re:ping", reply);
    EXPECT_EQ(7, length);
    // Bodies with separators and NUL bytes travel whole.
    const std::string body("a,b;c\0d", 7);
    ASSERT_EQ(1, rfc_call(m, server.address().c_str(), 5, body.data(), 7, &reply, &length));
    EXPECT_EQ("re:" + body, std::string(reply, static_cast<size_t>(length)));
    // "master" and "caller" are the stored addresses.
    ASSERT_EQ(1, rfc_set_master_addr(server.address().c_str()));
    ASSERT_EQ(1, rfc_call(m, "master", 0, "to master", 9, &reply, &length));
    EXPECT_STREQ("re:to master", reply);
    ASSERT_EQ(1, rfc_set_caller_addr(server.address().c_str()));
    ASSERT_EQ(1, rfc_call(m, "caller", 0, "to caller", 9, &reply, &length));
    EXPECT_STREQ("re:to caller", reply);
    EXPECT_STREQ(server.address().c_str(), rfc_resolve_address("caller"));
    EXPECT_STREQ(rfc_get_own_address(), rfc_resolve_address("self"));
    EXPECT_STREQ(rfc_get_own_address(), rfc_resolve_address(""));
    EXPECT_STREQ("h:1", rfc_resolve_address("h:1"));
    // An empty reply body gives a null reply.
    ASSERT_EQ(1, rfc_call(m, server.address().c_str(), 0, "silent", 6, &reply, &length));
    EXPECT_EQ(nullptr, reply);
    EXPECT_EQ(0, length);
    mtx_destroy(m);
}

TEST(RfcCall, ACallToThisProcessTouchesNoSocket) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    const int end = box.connect_pair("peer:5:10.0.0.5");
    rfc_set_caller_addr("peer:5:10.0.0.5");
    const long ids = rfc_last_msg_id();
    const MTXID m = mtx_open("tests/rfccall", __LINE__);
    const std::string own = rfc_get_own_address();
    for (const char* address : {"self", "", own.c_str()}) {
        SCOPED_TRACE(address);
        rfctest::log().clear();
        char* reply = nullptr;
        int length = 0;
        ASSERT_EQ(1, rfc_call(m, address, 0, "local", 5, &reply, &length));
        EXPECT_STREQ("re:local", reply);
        ASSERT_EQ(1u, rfctest::log().size());
        EXPECT_EQ(own, rfctest::log()[0].caller);  // the own address while it runs
    }
    EXPECT_STREQ("peer:5:10.0.0.5", rfc_caller_addr());  // restored
    EXPECT_EQ(ids, rfc_last_msg_id());                   // no message made
    EXPECT_EQ("", rfctest::read_some(end, 50));
    // An address called over the wire before is served here once it is the own address.
    char* reply = nullptr;
    int length = 0;
    ASSERT_EQ(1, rfc_call(m, "peer:5:10.0.0.5", -1, "out", 3, &reply, &length));  // no answer wanted
    EXPECT_NE("", rfctest::read_some(end, 200));
    ASSERT_EQ(1, rfc_set_own_address("peer:5:10.0.0.5"));
    rfctest::log().clear();
    ASSERT_EQ(1, rfc_call(m, "peer:5:10.0.0.5", 0, "local", 5, &reply, &length));
    EXPECT_STREQ("re:local", reply);
    EXPECT_EQ(1u, rfctest::log().size());
    EXPECT_EQ("", rfctest::read_some(end, 50));
    mtx_destroy(m);
}

TEST(RfcCall, NoWaitSilentPeerAndLostPeer) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    const char* peer = "peer:5:10.0.0.5";
    const int end = box.connect_pair(peer);
    const MTXID m = mtx_open("tests/rfccall", __LINE__);
    char* reply = reinterpret_cast<char*>(1);
    int length = -1;

    // Time-out -1: sent with id 0, back at once with no reply.
    const timebound::Bound prompt = timebound::probe(500);
    const auto t0 = timebound::clock::now();
    ASSERT_EQ(1, rfc_call(m, peer, -1, "no wait", 7, &reply, &length));
    EXPECT_LE(timebound::ms_since(t0), prompt.limit_ms) << prompt;
    EXPECT_EQ(nullptr, reply);
    EXPECT_EQ(0, length);
    EXPECT_EQ(rfctest::wire(0, "request", rfc_get_own_address(), "no wait"), rfctest::read_some(end, 500));

    // Time-out 1 against a peer that never answers: 1 with an empty reply after about a second; the
    // reply record is gone, so a late reply is dropped.
    const timebound::Bound late = timebound::probe(2000);
    const auto t1 = timebound::clock::now();
    ASSERT_EQ(1, rfc_call(m, peer, 1, "hello?", 6, &reply, &length));
    const long waited = timebound::ms_since(t1);
    EXPECT_GE(waited, 900);
    EXPECT_LE(waited, 1000 + late.limit_ms) << "beyond the second: " << late;
    EXPECT_EQ(nullptr, reply);
    EXPECT_EQ(0, length);
    long id = 0;
    rfctest::reply_body(rfctest::read_some(end, 500), &id);
    ASSERT_GT(id, 0);
    EXPECT_EQ(0, rfc_count_replies(peer, id));
    rfctest::write_all(end, rfctest::wire(id, "reply", peer, "too late"));
    rfctest::pump();
    EXPECT_EQ(0, rfc_count_replies(peer, id));

    // A peer that goes while the call waits without limit: 0 with 6528.
    box.forget(end);
    std::thread closer([end] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(end);
    });
    estack_clear(0);
    EXPECT_EQ(0, rfc_call(m, peer, 0, "anyone?", 7, &reply, &length));
    closer.join();
    EXPECT_EQ(6528, estack_top_id(0));
    EXPECT_EQ(nullptr, reply);
    estack_clear(0);
    mtx_destroy(m);
}

// Calls by datagram, without connecting first, between two processes of one machine whose host
// name does not map to 127.0.0.1 (VRK_IP_ALT unset; the host file is the test's, through the host
// layer): each announces the addresses of its host name while its datagrams leave from 127.0.0.1.
struct host_naming {
    const char* what;
    const char* hosts;
    const char* first_ip;  // the address the processes announce first
};
const host_naming kNamings[] = {
    {"a stock Debian host file", "127.0.0.1 localhost\n127.0.1.1 debhost.example debhost\n", "127.0.1.1"},
    {"a host name with several addresses", "127.0.0.1 localhost\n127.0.2.2 debhost\n127.0.3.3 debhost\n",
     "127.0.2.2"},
};
const host_naming* g_naming = nullptr;

void see_the_naming() {
    unsetenv("VRK_IP_ALT");
    testhooks::env_reset();
    testhooks::hostsock_set_hosts("debhost", g_naming->hosts);
}

TEST(RfcCall, ByDatagramWithoutConnectingOnStockHostFiles) {
    for (const host_naming& naming : kNamings) {
        SCOPED_TRACE(naming.what);
        Sandbox box;
        g_naming = &naming;
        see_the_naming();
        struct restore {
            ~restore() { testhooks::hostsock_set_hosts(nullptr, nullptr); }
        } restore_naming;
        Server server(box.home() + "/server.err", rfctest::handler, see_the_naming);
        ASSERT_EQ(0u, server.address().rfind("debhost", 0)) << server.address();
        ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
        const std::string own = rfc_get_own_address();
        ASSERT_EQ(0u, own.rfind("debhost", 0)) << own;
        EXPECT_EQ(0, rfc_address_lists_ip(own.c_str(), "127.0.0.1"));
        EXPECT_EQ(1, rfc_address_lists_ip(own.c_str(), naming.first_ip));

        const MTXID m = mtx_open("tests/rfccall", __LINE__);
        char* reply = nullptr;
        int length = -1;
        // The call's time-out is far beyond the bound: a datagram that went unanswered would be seen.
        const timebound::Bound prompt = timebound::probe_spawn(2000);
        const auto t0 = timebound::clock::now();
        ASSERT_EQ(1, rfc_call(m, server.address().c_str(), 60, "by datagram", 11, &reply, &length));
        EXPECT_LE(timebound::ms_since(t0), prompt.limit_ms) << prompt;
        ASSERT_NE(nullptr, reply);
        EXPECT_STREQ("re:by datagram", reply);
        EXPECT_EQ(0, rfc_connected(server.address().c_str()));  // no connection was made

        // A datagram from this computer is still served only when its header names its port.
        const int peer = box.socket_on(SOCK_DGRAM, "0.0.0.0");
        const int peer_port = rfctest::local_port(peer);
        const std::string named = std::string("debhost:") + std::to_string(peer_port) + ":" + naming.first_ip;
        const std::string other_port = std::string("debhost:") + std::to_string(peer_port + 1) + ":" + naming.first_ip;
        const std::string foreign = std::string("far:") + std::to_string(peer_port) + ":192.0.2.200";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(rfc_socket_port(rfc_udp_sock())));
        inet_pton(AF_INET, naming.first_ip, &to.sin_addr);
        for (const std::string* sender : {&other_port, &foreign, &named}) {
            const std::string d = rfctest::wire(3, "request", sender->c_str(), "from here");
            ASSERT_EQ(static_cast<ssize_t>(d.size()),
                      ::sendto(peer, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
        }
        rfctest::log().clear();
        rfctest::pump(3);
        ASSERT_EQ(1u, rfctest::log().size());
        EXPECT_EQ(named, rfctest::log()[0].caller);
        EXPECT_EQ("re:from here", rfctest::reply_body(rfctest::read_some(peer)));

        // A call whose reply cannot come (nothing answers at that port) ends at its time-out.
        const std::string deaf = std::string("debhost:") + std::to_string(peer_port) + ":" + naming.first_ip;
        const timebound::Bound late = timebound::probe(2000);
        const auto t1 = timebound::clock::now();
        ASSERT_EQ(1, rfc_call(m, deaf.c_str(), 1, "anyone?", 7, &reply, &length));
        const long waited = timebound::ms_since(t1);
        EXPECT_GE(waited, 900);
        EXPECT_LE(waited, 1000 + late.limit_ms) << "beyond the second: " << late;
        EXPECT_EQ(nullptr, reply);
        EXPECT_EQ(0, length);
        mtx_destroy(m);
    }
}

// Answers "lent:" or "none:" and the body, in the room the layer lends when it fits, else in a block
// of the context. "local" first calls this process (its handler's reply comes back to this one,
// which frees it as any reply of a call) and adds what it answered; "fail" fails after writing the
// room.
int room_handler(MTXID mtx, char* body, int length, char** reply, int* reply_length) {
    size_t size = 0;
    char* const room = rfc_reply_room(&size);
    std::string text = (room != nullptr ? "lent:" : "none:") + std::string(body, static_cast<size_t>(length));
    if (text == "lent:local") {
        char* inner = nullptr;
        int n = 0;
        if (!rfc_call(mtx, "self", 0, "inner", 5, &inner, &n)) return 0;
        text += "," + std::string(inner, static_cast<size_t>(n));
        mtx_free(mtx, inner);
        if (rfc_reply_room(&size) != room) text += ",no room after the call";
    }
    char* const out = room != nullptr && text.size() < size ? room : static_cast<char*>(mtx_alloc(mtx, text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    *reply = out;
    *reply_length = static_cast<int>(text.size());
    return text != "lent:fail";
}

// A served request's reply may be written into the room the layer lends; the layer frees only what
// is a block of its context, and the handler of a call to this process made meanwhile (whose reply
// its caller frees) gets no room.
TEST(RfcCall, TheReplyRoomIsLentToTheServedRequestOnly) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    rfc_set_request_handler(room_handler);
    const char* peer = "peer:5:10.0.0.5";
    const int end = box.connect_pair(peer);
    size_t size = 0;
    EXPECT_EQ(nullptr, rfc_reply_room(&size));
    const std::string long_body(2 * size, 'y');
    struct Case {
        std::string body;
        std::string reply;
    };
    const Case cases[] = {{"x", "lent:x"},
                          {"local", "lent:local,none:inner"},
                          {long_body, "lent:" + long_body},
                          {"fail", ""},
                          {"x", "lent:x"}};
    long id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 10));
        rfctest::write_all(end, rfctest::wire(++id, "request", peer, c.body));
        testing::internal::CaptureStderr();
        rfctest::pump();
        testing::internal::GetCapturedStderr();
        long got = 0;
        EXPECT_EQ(c.reply, rfctest::reply_body(rfctest::read_some(end, 500), &got));
        EXPECT_EQ(id, got);
        EXPECT_EQ(nullptr, rfc_reply_room(&size));
    }
    estack_clear(0);
}

// A process that serves nothing (no request handler, as a client-only process) answers a request
// with an empty reply and goes on.
TEST(RfcCall, AProcessWithoutAHandlerAnswersEmpty) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    rfc_set_request_handler(nullptr);
    const int end = box.connect_pair("peer:5:10.0.0.5");
    rfctest::write_all(end, rfctest::wire(4, "request", "peer:5:10.0.0.5", "0bm,f,0,u,"));
    testing::internal::CaptureStderr();
    rfctest::pump();
    testing::internal::GetCapturedStderr();
    long id = 0;
    EXPECT_EQ("", rfctest::reply_body(rfctest::read_some(end, 500), &id));
    EXPECT_EQ(4, id);
    EXPECT_EQ(1, rfc_connected("peer:5:10.0.0.5"));
    estack_clear(0);
}

TEST(RfcCall, GarbledCallHeadersAreRefused) {
    Sandbox box;
    int kind, rvbt, args_length;
    char *module, *function, *spare, *user, *args;
    for (const char* text : {"2pm,f,1,u,", "/pm,f,1,u,", "0Am,f,1,u,", "0um,f,1,u,", "0pm,f", "\xff\xfe,,,,"}) {
        SCOPED_TRACE(text);
        std::string copy = text;
        estack_clear(0);
        EXPECT_EQ(0, rfc_parse_call_header(copy.data(), static_cast<int>(copy.size()), &kind, &rvbt, &module,
                                           &function, &spare, &user, &args, &args_length));
        EXPECT_EQ(6510, estack_top_id(0));
    }
    // Every base type letter of a well-formed header is taken.
    for (char letter = 'a'; letter <= 't'; ++letter) {
        std::string copy = std::string("0") + letter + "m,f,1,u,";
        EXPECT_EQ(1, rfc_parse_call_header(copy.data(), static_cast<int>(copy.size()), &kind, &rvbt, &module,
                                           &function, &spare, &user, &args, &args_length))
            << letter;
        EXPECT_EQ(letter - 'a', rvbt);
    }
    estack_clear(0);
}

}  // namespace
