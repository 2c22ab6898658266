// Receiving and sending: the incremental reader, dispatch and answers, the reply queue, datagrams,
// the address message and the deadlines of the reader (on the fake clock).
#include "rfc/rfcio.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <cstring>
#include <string>
#include <vector>

#include "../support/rfc_harness.h"
#include "rfc/rfcpeer.h"
#include "rfc/rfcsock.h"

namespace {

using rfctest::log;
using rfctest::pump;
using rfctest::read_some;
using rfctest::reply_body;
using rfctest::Sandbox;
using rfctest::wire;
using rfctest::write_all;

constexpr const char* kPeer = "peer:1:1.1.1.1";

TEST(RfcReader, PreambleAndBodyArriveInPieces) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    const std::string m = wire(5, "request", "ignored:9", "hello,world;!");
    write_all(end, m.substr(0, 7));
    ASSERT_EQ(1, read_cmsg(1));
    EXPECT_EQ(1, rfc_conn_at(1)->state);
    write_all(end, m.substr(7, 8));
    ASSERT_EQ(1, read_cmsg(1));
    EXPECT_EQ(3, rfc_conn_at(1)->state);  // the preamble is whole, the body still to come
    const size_t rest = m.size() - 15;
    write_all(end, m.substr(15, rest / 3));
    ASSERT_EQ(1, read_cmsg(1));
    write_all(end, m.substr(15 + rest / 3, rest / 3));
    ASSERT_EQ(1, read_cmsg(1));
    EXPECT_TRUE(log().empty());
    write_all(end, m.substr(15 + 2 * (rest / 3)));
    ASSERT_EQ(1, read_cmsg(1));
    ASSERT_EQ(1u, log().size());
    EXPECT_EQ("hello,world;!", log()[0].body);
    EXPECT_EQ(kPeer, log()[0].caller);  // the connection's address, not the header's
    long id = 0;
    EXPECT_EQ("re:hello,world;!", reply_body(read_some(end), &id));
    EXPECT_EQ(5, id);
    EXPECT_EQ(0, rfc_conn_at(1)->state);
}

TEST(RfcReader, TwoMessagesInOneSegmentAreBothServed) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    write_all(end, wire(1, "request", "x:1", "one") + wire(2, "request", "x:1", "two"));
    pump();
    ASSERT_EQ(2u, log().size());
    EXPECT_EQ("one", log()[0].body);
    EXPECT_EQ("two", log()[1].body);
    const std::string replies = read_some(end);
    EXPECT_EQ("re:one", reply_body(replies));
    EXPECT_NE(std::string::npos, replies.find("re:two"));
}

// A message that one receive brings whole is handled straight from that receive; one that a
// receive brings only in part, or together with the next, goes through the connection's buffer.
// Around those edges (the bytes one receive takes, the size read without the input budget) every
// message is served once, whole and in order.
TEST(RfcReader, MessagesAroundTheSizeOfOneReceiveArriveWholeAndInOrder) {
    const size_t empty = wire(7, "request", "x:1", "").size();
    for (const size_t total : {size_t{RFC_STAGING} - 1, size_t{RFC_STAGING}, size_t{RFC_STAGING} + 1,
                               size_t{RFC_FREE_INPUT}, size_t{RFC_FREE_INPUT} + 1}) {
        for (const bool small_behind : {false, true}) {
            SCOPED_TRACE(testing::Message() << total << " bytes" << (small_behind ? ", a small one behind" : ""));
            Sandbox box;
            ASSERT_EQ(1, rfc_conn_table_init(4));
            const int end = box.connect_pair(kPeer);
            std::string body(total - empty, 'b');
            for (size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('0' + i % 10);
            const std::string big = wire(7, "request", "x:1", body);
            ASSERT_EQ(total, big.size());
            write_all(end, big + (small_behind ? wire(8, "request", "x:1", "small") : std::string()));
            const size_t want = small_behind ? 2 : 1;
            for (int pass = 0; pass < 50 && log().size() < want; ++pass) pump();
            ASSERT_EQ(want, log().size());
            EXPECT_TRUE(log()[0].body == body);
            if (small_behind) {
                EXPECT_EQ("small", log()[1].body);
            }
            EXPECT_EQ(0, rfc_conn_at(1)->state);
            EXPECT_EQ(0, rfc_input_held());
        }
    }
}

TEST(RfcReader, AMessageWithThePieceOfTheNextInOneReceive) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    const std::string second = wire(2, "request", "x:1", "two");
    write_all(end, wire(1, "request", "x:1", "one") + second.substr(0, 5));
    pump();
    ASSERT_EQ(1u, log().size());
    EXPECT_EQ("one", log()[0].body);
    EXPECT_EQ(1, rfc_conn_at(1)->state);  // the next one's preamble in pieces
    write_all(end, second.substr(5));
    pump();
    ASSERT_EQ(2u, log().size());
    EXPECT_EQ("two", log()[1].body);
    EXPECT_EQ(0, rfc_conn_at(1)->state);
}

// While the request gate is closed (an operation waits inside its own transaction) requests are
// kept, not served; once it opens, the event loop serves them in the order they came. Beyond the
// limit a request is refused at once with an empty answer.
int g_gate_closed = 0;
int request_gate() { return g_gate_closed; }

TEST(RfcReader, RequestsKeptWhileTheGateIsClosedAreServedInOrder) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    rfc_set_request_gate(request_gate);
    g_gate_closed = 1;
    write_all(end, wire(1, "request", "x:1", "one") + wire(2, "request", "x:1", "two"));
    pump(3);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(2, rfc_held_count());
    EXPECT_EQ("", read_some(end, 100));
    g_gate_closed = 0;
    pump();
    ASSERT_EQ(2u, log().size());
    EXPECT_EQ("one", log()[0].body);
    EXPECT_EQ("two", log()[1].body);
    EXPECT_EQ(kPeer, log()[0].caller);
    const std::string replies = read_some(end);
    EXPECT_EQ("re:one", reply_body(replies));
    EXPECT_NE(std::string::npos, replies.find("re:two"));
    EXPECT_EQ(0, rfc_held_count());

    g_gate_closed = 1;
    std::string many;
    for (int i = 0; i <= RFC_HELD_MAX; ++i) many += wire(100 + i, "request", "x:1", "m");
    write_all(end, many);
    for (int i = 0; i < 200 && rfc_held_count() < RFC_HELD_MAX; ++i) pump();
    pump(3);
    EXPECT_EQ(RFC_HELD_MAX, rfc_held_count());
    long id = 0;
    EXPECT_EQ("", reply_body(read_some(end), &id));
    EXPECT_EQ(100 + RFC_HELD_MAX, id);
    estack_clear(0);
    g_gate_closed = 0;
    pump();
    EXPECT_EQ(static_cast<size_t>(2 + RFC_HELD_MAX), log().size());
}

// A request whose handler waits: the message that came behind it in the same read is held by the
// connection, and the inner wait serves it although the socket has nothing more.
std::vector<std::string> g_nested_order;
int nesting_handler(MTXID mtx, char* body, int length, char** reply, int* reply_length) {
    const std::string b(body, static_cast<size_t>(length));
    g_nested_order.push_back("begin " + b);
    if (b == "outer") {
        // A minute: a wait that did not see the held message would sleep it out, far beyond the bound.
        EXPECT_EQ(1, rfc_wait(RFC_WAIT_ANY_ADDRESS, 0, 60));
    }
    g_nested_order.push_back("end " + b);
    *reply = static_cast<char*>(mtx_copy(mtx, body, static_cast<size_t>(length) + 1));
    *reply_length = length;
    return 1;
}

TEST(RfcReader, AWaitingRequestLetsTheMessagesBehindItBeServed) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    rfc_set_request_handler(nesting_handler);
    g_nested_order.clear();
    const int end = box.connect_pair(kPeer);
    write_all(end, wire(1, "request", "x:1", "outer") + wire(2, "request", "x:1", "inner"));
    const timebound::Bound prompt = timebound::probe(2000);
    const auto t0 = timebound::clock::now();
    pump();
    EXPECT_LE(timebound::ms_since(t0), prompt.limit_ms) << prompt;
    EXPECT_EQ((std::vector<std::string>{"begin outer", "begin inner", "end inner", "end outer"}), g_nested_order);
    const std::string replies = read_some(end);
    EXPECT_NE(std::string::npos, replies.find("inner"));
    EXPECT_NE(std::string::npos, replies.find("outer"));
    EXPECT_EQ(0, rfc_buffered_count());
}

// The session's hooks, as the test sets them: whether a transaction is open, and what the request
// server told of each request (begins with its mark, failed with the mark).
int g_tx_open = 0;
uint64_t g_next_mark = 0;
std::vector<std::string> g_session_told;
uint64_t session_begins() {
    g_session_told.push_back("begins " + std::to_string(g_next_mark));
    return g_next_mark++;
}
void session_failed(uint64_t mark) { g_session_told.push_back("failed " + std::to_string(mark)); }
int session_in_transaction() { return g_tx_open; }
struct SessionHooks {
    SessionHooks() {
        g_tx_open = 0;
        g_next_mark = 7;
        g_session_told.clear();
        g_nested_order.clear();
        rfc_session_hooks hooks;
        hooks.begins = session_begins;
        hooks.failed = session_failed;
        hooks.in_transaction = session_in_transaction;
        rfc_set_session_hooks(hooks);
    }
    ~SessionHooks() { rfc_set_session_hooks(rfc_session_hooks{}); }
};

// "tx-wait": opens a transaction and waits inside it; "tx-end-wait": does so, ends the transaction
// and waits again; "fail": fails; any other request answers at once.
int tx_handler(MTXID mtx, char* body, int length, char** reply, int* reply_length) {
    const std::string b(body, static_cast<size_t>(length));
    g_nested_order.push_back("begin " + b);
    if (b == "tx-wait" || b == "tx-end-wait") {
        g_tx_open = 1;
        rfc_wait(RFC_WAIT_ANY_ADDRESS, 0, 1);
        rfc_wait(nullptr, 0, -1);
        g_nested_order.push_back("held " + std::to_string(rfc_held_count()));
        if (b == "tx-end-wait") {
            g_tx_open = 0;
            rfc_wait(nullptr, 0, -1);
        }
        g_tx_open = 0;
    }
    g_nested_order.push_back("end " + b);
    if (b == "fail") return 0;
    *reply = static_cast<char*>(mtx_copy(mtx, body, static_cast<size_t>(length) + 1));
    *reply_length = length;
    return 1;
}

// A request that waits inside a transaction holds the requests behind it until it has ended, or
// until its transaction has ended, whichever comes first; they are then served in the order they
// came. Between requests a transaction open (one a client keeps across its calls) holds nothing.
TEST(RfcReader, ARequestWaitingInsideATransactionHoldsTheOthers) {
    struct Case {
        const char* outer;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"tx-wait", {"begin tx-wait", "held 2", "end tx-wait", "begin one", "end one", "begin two", "end two"}},
        {"tx-end-wait", {"begin tx-end-wait", "held 2", "begin one", "end one", "begin two", "end two",
                         "end tx-end-wait"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outer);
        Sandbox box;
        ASSERT_EQ(1, rfc_conn_table_init(4));
        rfc_set_request_handler(tx_handler);
        SessionHooks hooks;
        const int end = box.connect_pair(kPeer);
        write_all(end, wire(1, "request", "x:1", c.outer) + wire(2, "request", "x:1", "one") +
                           wire(3, "request", "x:1", "two"));
        for (int pass = 0; pass < 20 && g_nested_order.size() < c.order.size(); ++pass) pump();
        EXPECT_EQ(c.order, g_nested_order);
        EXPECT_EQ(0, rfc_held_count());
        const std::string replies = read_some(end);
        for (const char* r : {"one", "two"}) EXPECT_NE(std::string::npos, replies.find(r)) << r;
    }
    // Between requests, with a transaction open.
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    rfc_set_request_handler(tx_handler);
    SessionHooks hooks;
    g_tx_open = 1;
    const int end = box.connect_pair(kPeer);
    write_all(end, wire(1, "request", "x:1", "one"));
    pump();
    EXPECT_EQ((std::vector<std::string>{"begin one", "end one"}), g_nested_order);
    EXPECT_EQ("one", reply_body(read_some(end)));
}

// The session hears of every request as it begins (its mark), and of one whose call failed before
// its answer goes.
TEST(RfcReader, TheSessionHearsOfEachRequestAndOfAFailedOnesEnd) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    rfc_set_request_handler(tx_handler);
    SessionHooks hooks;
    const int end = box.connect_pair(kPeer);
    write_all(end, wire(1, "request", "x:1", "fine"));
    pump();
    EXPECT_EQ("fine", reply_body(read_some(end)));
    write_all(end, wire(2, "request", "x:1", "fail"));
    pump();
    long id = 0;
    EXPECT_EQ("", reply_body(read_some(end), &id));
    EXPECT_EQ(2, id);
    estack_clear(0);
    EXPECT_EQ((std::vector<std::string>{"begins 7", "begins 8", "failed 8"}), g_session_told);
}

// Sends `bad` from one peer while another sends a request: the bad peer's connection is closed,
// the other one served. What the layer printed meanwhile is the result.
std::string bad_preamble_closes_only_its_connection(Sandbox& box, const char* bad) {
    log().clear();
    const int bad_end = box.connect_pair("bad:2:2.2.2.2");
    const int good_end = box.connect_pair(kPeer);
    write_all(bad_end, bad);
    write_all(good_end, wire(3, "request", "x:1", "still here"));
    testing::internal::CaptureStderr();
    pump(2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rfctest::closed_by_peer(bad_end)) << bad;
    EXPECT_EQ("re:still here", reply_body(read_some(good_end))) << bad;
    EXPECT_EQ(0, rfc_conn_find("bad:2:2.2.2.2")) << bad;
    free_conn(kPeer);
    return err;
}

TEST(RfcReader, BadPreamblesCloseOnlyTheirConnection) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const char* preambles[] = {"!RFC!,00000000;", "!RFC!,100000000;", "!RFC!,0000x001;", "!RFD!,00000010;",
                               "!RFC!;00000010;"};
    for (const char* bad : preambles) {
        const std::string err = bad_preamble_closes_only_its_connection(box, bad);
        EXPECT_NE(std::string::npos, err.find("bad message detected by read_cmsg")) << bad;
    }
}

// A length's digits are the bytes '0' to '9' only: the bytes just outside them close the
// connection as any preamble that is not one, while the length read is exact inside them.
TEST(RfcReader, LengthDigitsAreZeroToNineOnly) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    // The bad-preamble line is rate-limited after the test above: only the closes are checked.
    for (const char* bad : {"!RFC!,0000001:;", "!RFC!,/0000010;", "!RFC!,00000 10;"}) {
        bad_preamble_closes_only_its_connection(box, bad);
    }
    // Every digit counts in its place (a length of five different digits).
    log().clear();
    const int end = box.connect_pair(kPeer);
    const std::string body(12345, 'd');
    write_all(end, wire(9, "request", "x:1", body));
    for (int pass = 0; pass < 20 && log().empty(); ++pass) pump();
    ASSERT_EQ(1u, log().size());
    EXPECT_TRUE(log()[0].body == body);
}

TEST(RfcReader, AnswersAndFailuresOfRequests) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    // Id 0: served, not answered.
    write_all(end, wire(0, "request", "x:1", "no answer"));
    pump();
    ASSERT_EQ(1u, log().size());
    EXPECT_EQ("", read_some(end, 100));
    // A failing handler and a wrong tag: an empty reply with the id, and the connection stays.
    struct Case {
        long id;
        std::string message;
        const char* printed;
    };
    const Case cases[] = {
        {9, wire(9, "request", "x:1", "fail"), "remote function failed"},
        {10, wire(10, "request", "x:1", "body", "nfs"), "bad message detected by recv_msg (nfs)"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        write_all(end, c.message);
        pump();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(c.printed)) << err;
        long id = 0;
        EXPECT_EQ("", reply_body(read_some(end), &id));
        EXPECT_EQ(c.id, id);
    }
    write_all(end, wire(11, "request", "x:1", "after"));
    pump();
    EXPECT_EQ("re:after", reply_body(read_some(end)));
    // A ping is dropped.
    write_all(end, wire(0, "ping", "x:1", ""));
    pump();
    EXPECT_EQ("", read_some(end, 100));
    EXPECT_EQ(1, rfc_connected(kPeer));
}

TEST(RfcReader, CallerIdentityIsRestoredAfterServing) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    for (const char* body : {"ok", "fail"}) {
        log().clear();
        rfc_set_privileges(5);
        rfc_set_caller_addr("me:1:127.0.0.1");
        testing::internal::CaptureStderr();
        write_all(end, wire(1, "request", "x:1", body));
        pump();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(1u, log().size()) << body;
        EXPECT_EQ(kPeer, log()[0].caller) << body;
        EXPECT_EQ(5, log()[0].privileges_before) << body;
        EXPECT_EQ(5, rfc_get_privileges()) << body;  // the handler set the client's, and they went again
        EXPECT_STREQ("me:1:127.0.0.1", rfc_caller_addr()) << body;
        read_some(end, 200);
    }
}

// A handler that throws fails its request only: the request is answered empty, the connection
// stays, and what serving it changed (privileges, caller address, the serving connection, the
// input budget its message held) is as before.
TEST(RfcReader, AHandlerThatThrowsFailsItsRequestOnly) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    struct Case {
        const char* what;
        rfc_request_handler_fn handler;
        size_t size;  // of the request's body; above 16 KiB it holds input budget
    };
    const Case cases[] = {
        {"out of memory", [](MTXID, char*, int, char**, int*) -> int {
             rfc_set_privileges(16384);
             throw std::bad_alloc();
         }, 10},
        {"a runtime error", [](MTXID, char*, int, char**, int*) -> int {
             rfc_set_privileges(16384);
             throw std::runtime_error("handler broke");
         }, 10},
        {"out of memory, large request", [](MTXID, char*, int, char**, int*) -> int {
             rfc_set_privileges(16384);
             throw std::bad_alloc();
         }, 100 * 1024},
    };
    long id = 20;
    for (const Case& c : cases) {
        rfc_set_privileges(5);
        rfc_set_caller_addr("me:1:127.0.0.1");
        rfc_set_request_handler(c.handler);
        testing::internal::CaptureStderr();
        write_all(end, wire(++id, "request", "x:1", std::string(c.size, 'b')));
        pump(3);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("remote function failed")) << c.what << err;
        long got = 0;
        EXPECT_EQ("", reply_body(read_some(end), &got)) << c.what;
        EXPECT_EQ(id, got) << c.what;
        EXPECT_EQ(5, rfc_get_privileges()) << c.what;
        EXPECT_STREQ("me:1:127.0.0.1", rfc_caller_addr()) << c.what;
        EXPECT_EQ(0, rfc_serving_conn()) << c.what;
        EXPECT_EQ(0, rfc_input_held()) << c.what;
        EXPECT_EQ(1, rfc_connected(kPeer)) << c.what;
        rfc_set_request_handler(rfctest::handler);
        write_all(end, wire(++id, "request", "x:1", "after"));
        pump();
        EXPECT_EQ("re:after", reply_body(read_some(end))) << c.what;
    }
}

// A connection the poll reported that has nothing to read leaves its reader as it was.
TEST(RfcReader, AReadThatFindsNothingChangesNothing) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    ASSERT_EQ(1, read_cmsg(1));
    EXPECT_EQ(0, rfc_conn_at(1)->state);
    EXPECT_EQ(1, rfc_connected(kPeer));
    write_all(end, wire(1, "request", "x:1", "then"));
    pump();
    EXPECT_EQ("re:then", reply_body(read_some(end)));
}

// Peers that state a large length and send nothing more hold the input budget only while they make
// progress: a reservation is judged from when it is granted, by its pace after a short grace, while
// others wait, and a waiter whose need fits what is free is not kept behind one that does not.
// The budget is the engine's scaled down a hundredfold (its 128 MiB against holders that state
// 99,999,999 bytes); the clock is the fake one.
TEST(RfcReader, BareLengthsDoNotHoldTheInputBudget) {
    struct Case {
        const char* what;
        int holders;
        size_t request;    // the good client's request body
        int64_t within_ms; // answered within this (fake) time
    };
    const Case cases[] = {
        {"three holders, a request that fits beside one", 3, 200000, 1000},
        {"two holders, a request that fits beside none", 2, 350000, 30000},
    };
    for (const Case& c : cases) {
        Sandbox box;
        testhooks::rfc_fake_clock_start();
        ASSERT_EQ(1, rfc_conn_table_init(8));
        rfc_set_input_limits(1280000, 1100000);
        std::vector<int> holders;
        for (int i = 0; i < c.holders; ++i) {
            const std::string who = "h" + std::to_string(i) + ":1:1.1.1." + std::to_string(i + 1);
            holders.push_back(box.connect_pair(who));
            write_all(holders.back(), "!RFC!,00999985;");
            pump();
        }
        const int good = box.connect_pair("good:1:1.1.1.9");
        const std::string request = wire(7, "request", "x:1", std::string(c.request, 'r'));
        size_t sent = 0;
        std::string got;
        int64_t waited = 0;
        testing::internal::CaptureStderr();
        for (; waited <= 120000; waited += 250) {
            while (sent < request.size()) {
                const ssize_t n = ::send(good, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            pump(2);
            char buf[65536];
            for (ssize_t n; (n = ::recv(good, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<size_t>(n));
            if (got.size() >= 15 && got.size() >= 15 + std::stoul(got.substr(6, 8))) break;
            testhooks::rfc_fake_clock_advance_ms(250);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        std::printf("%s: answered after %lld ms\n", c.what, static_cast<long long>(waited));
        EXPECT_LE(waited, c.within_ms) << c.what << "\n" << err;
        EXPECT_EQ(c.request + 3, reply_body(got).size()) << c.what;
        if (c.within_ms > 1000) {
            // Both holders went, each a few seconds after its reservation without a byte.
            for (int fd : holders) EXPECT_TRUE(rfctest::closed_by_peer(fd, 100)) << c.what;
            EXPECT_EQ(2, rfctest::count_of(err, "below the pace its allowance needs")) << c.what << err;
        }
        EXPECT_EQ(1, rfc_connected("good:1:1.1.1.9")) << c.what;
    }
}

// An accepted socket from `ip` that announces `address`: the test's end (closed by the layer when
// it refused the socket).
int accept_as(std::vector<int>& ends, const char* ip, const std::string& address) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    host_ip4 from = 0;
    EXPECT_EQ(1, host_ip4_parse(ip, &from));
    EXPECT_EQ(1, rfc_pending_add(sv[0], from, nullptr, nullptr));
    write_all(sv[1], rfc_format_address_msg(address.c_str()));
    EXPECT_EQ(1, rfc_pending_read(sv[0]));
    ends.push_back(sv[1]);
    return sv[1];
}

// A peer takes the place of a registered connection (one this process opened, or one a peer made)
// only from an IP that the registered address names, or when both are this computer: a server that
// restarts and connects again takes its own place, and nobody else can, whatever it announces.
TEST(RfcReader, APeerTakesOverARegisteredAddressOnlyFromItsIp) {
    constexpr const char* kServer = "srv:5000:192.0.2.5";
    struct Case {
        const char* what;
        bool opened;          // the registered connection was opened by this process (else accepted)
        const char* registered;
        const char* from;     // the newcomer's IP
        const char* announced;
        bool replaces;
    };
    const Case cases[] = {
        {"same name and port, lists its own IP", true, kServer, "192.0.2.9", "srv:5000:192.0.2.9", false},
        {"one IP in common, and its own", true, kServer, "192.0.2.9", "other:5000:192.0.2.5:192.0.2.9", false},
        {"the exact address", true, kServer, "192.0.2.9", kServer, false},
        {"over a connection a peer made", false, kServer, "192.0.2.9", "srv:5000:192.0.2.9", false},
        {"the server, connecting again", true, kServer, "192.0.2.5", kServer, true},
        {"the server, under another of its names", false, kServer, "192.0.2.5", "srv2:5000:192.0.2.5", true},
        {"both on this computer", true, "here:5000:127.0.1.1", "127.0.0.1", "here:5000:127.0.1.1", true},
        {"another loopback address", true, "here:5000:127.0.0.1", "127.0.0.2", "here:5000:127.0.0.1", false},
    };
    for (const Case& c : cases) {
        Sandbox box;
        ASSERT_EQ(1, rfc_conn_table_init(4));
        std::vector<int> ends;
        int first = -1;
        if (c.opened) {
            first = box.connect_pair(c.registered);
        } else {
            first = accept_as(ends, "192.0.2.5", c.registered);
        }
        ASSERT_EQ(1, rfc_connected(c.registered)) << c.what;
        const int number = rfc_conn_find(c.registered);
        const int sock = rfc_conn_at(number)->sock;
        ASSERT_EQ(1, rfc_allow_replies(c.registered, 8));
        testing::internal::CaptureStderr();
        const int newcomer = accept_as(ends, c.from, c.announced);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.replaces) {
            EXPECT_TRUE(rfctest::closed_by_peer(first, 200)) << c.what;
            EXPECT_NE(sock, rfc_conn_at(rfc_conn_find(c.registered))->sock) << c.what;
            continue;
        }
        EXPECT_TRUE(rfctest::closed_by_peer(newcomer, 200)) << c.what;
        EXPECT_NE(std::string::npos, err.find("already connected with")) << c.what << err;
        EXPECT_EQ(number, rfc_conn_find(c.registered)) << c.what;
        EXPECT_EQ(sock, rfc_conn_at(number)->sock) << c.what;
        // The waiting call is answered by the server it called, and only by it.
        const std::string forged = wire(8, "reply", "x:1", "forged");
        ::send(newcomer, forged.data(), forged.size(), MSG_NOSIGNAL);  // may be closed already
        write_all(first, wire(8, "reply", "x:1", "real"));
        pump(2);
        std::string r;
        ASSERT_EQ(1, rfc_take_reply(c.registered, 8, &r)) << c.what;
        EXPECT_EQ("real", reply_body(r)) << c.what;
        EXPECT_EQ(0, rfc_count_replies(c.registered, 8)) << c.what;
        for (int fd : ends) ::close(fd);
    }
}

// The host file the tests below see: "srv" is 192.0.2.5, "localhost" this computer.
struct host_file {
    host_file() {
        testhooks::hostsock_set_hosts("vrktest", "127.0.0.1 localhost\n192.0.2.5 srv\n");
        testhooks::rfcpeer_reset();
    }
    ~host_file() {
        testhooks::hostsock_set_hosts(nullptr, nullptr);
        testhooks::rfcpeer_reset();
    }
};

// A request through the layer to an address: 1 when it was sent, and the body the peer's end read.
int request_to(const char* address, int end, const std::string& body, std::string* got) {
    estack_clear(0);
    testing::internal::CaptureStderr();
    const int sent = rfc_send_msg(address, "", 0, "request", "rfc", body.data(), static_cast<int>(body.size()), 0, 0);
    testing::internal::GetCapturedStderr();
    *got = sent ? reply_body(read_some(end, 500)) : std::string();
    return sent;
}

// A peer that announced the server's name and port (with its own IP) before the server connected
// holds the place; the server, connecting from the IP its name resolves to, takes it back, and the
// calls to it go to the server from then on. The peer cannot take it again.
TEST(RfcReader, TheServerTakesItsPlaceBackFromAPeerThatTookItFirst) {
    Sandbox box;
    host_file hosts;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    std::vector<int> ends;
    constexpr const char* kServer = "srv:5000:192.0.2.5";
    const int squatter = accept_as(ends, "192.0.2.9", "srv:5000:192.0.2.9");
    ASSERT_EQ(1, rfc_connected(kServer));
    std::string got;
    EXPECT_EQ(0, request_to(kServer, squatter, "first", &got));  // not through the peer that took the place
    testing::internal::CaptureStderr();
    const int server = accept_as(ends, "192.0.2.5", kServer);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, err.find("already connected with")) << err;
    EXPECT_TRUE(rfctest::closed_by_peer(squatter, 200));
    ASSERT_EQ(1, request_to(kServer, server, "second", &got));
    EXPECT_EQ("second", got);
    const long id = rfc_last_msg_id();
    ASSERT_EQ(1, rfc_allow_replies(kServer, id));
    write_all(server, wire(id, "reply", "x:1", "answered"));
    pump(2);
    std::string r;
    ASSERT_EQ(1, rfc_take_reply(kServer, id, &r));
    EXPECT_EQ("answered", reply_body(r));
    // The peer comes again, under its own IP or the server's: refused, the server stays.
    for (const char* announced : {"srv:5000:192.0.2.9", kServer}) {
        testing::internal::CaptureStderr();
        const int again = accept_as(ends, "192.0.2.9", announced);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(rfctest::closed_by_peer(again, 200)) << announced;
    }
    ASSERT_EQ(1, request_to(kServer, server, "third", &got));
    EXPECT_EQ("third", got);
    for (int fd : ends) ::close(fd);
}

// A peer that took an address it is not at never keeps this process from connecting there itself:
// the connection made takes its place.
TEST(RfcReader, APeerHoldingAnAddressItIsNotAtDoesNotBlockConnectingThere) {
    Sandbox box;
    host_file hosts;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int listener = box.socket_on(SOCK_STREAM);
    ASSERT_EQ(0, ::listen(listener, 4));
    const std::string port = std::to_string(rfctest::local_port(listener));
    const std::string target = "far:" + port + ":127.0.0.1";
    std::vector<int> ends;
    const int squatter = accept_as(ends, "192.0.2.9", "far:" + port + ":192.0.2.9");
    ASSERT_EQ(1, rfc_connected(target.c_str()));
    estack_clear(0);
    ASSERT_EQ(1, Rfc_connect(target.c_str(), nullptr, nullptr)) << estack_top_message(0);
    EXPECT_TRUE(rfctest::closed_by_peer(squatter, 200));
    const int number = rfc_conn_find(target.c_str());
    ASSERT_NE(0, number);
    EXPECT_FALSE(rfc_conn_at(number)->accepted);
    EXPECT_EQ(target, rfc_conn_at(number)->peer);
    // A second connect finds the address connected, as ever.
    EXPECT_EQ(-1, rfc_connect(target.c_str()));
    EXPECT_EQ(RFC_E_CONNECTED, estack_top_id(0));
    for (int fd : ends) ::close(fd);
}

// An address without IPs ("name:port") is where its host name resolves: a server connected under
// its full address is called under the short one, and its answer is kept; a peer elsewhere that
// announced the same name is neither.
TEST(RfcReader, AnAddressWithoutIpsIsWhereItsHostNameResolves) {
    struct Case {
        const char* what;
        const char* called;
        const char* from;
        const char* announced;
        bool there;
    };
    const Case cases[] = {
        {"this computer by its local name", "localhost:5000", "127.0.0.1", "localhost:5000:127.0.0.1", true},
        {"another computer by its name", "srv:5000", "192.0.2.5", "srv:5000:192.0.2.5", true},
        {"a peer elsewhere under that name", "srv:5000", "192.0.2.9", "srv:5000:192.0.2.9", false},
        {"a peer on another loopback address", "localhost:5000", "127.0.0.2", "localhost:5000:127.0.0.2", false},
    };
    for (const Case& c : cases) {
        Sandbox box;
        host_file hosts;
        ASSERT_EQ(1, rfc_conn_table_init(4));
        std::vector<int> ends;
        const int end = accept_as(ends, c.from, c.announced);
        ASSERT_EQ(1, rfc_connected(c.called)) << c.what;
        std::string got;
        EXPECT_EQ(c.there ? 1 : 0, request_to(c.called, end, "asked", &got)) << c.what;
        if (c.there) {
            EXPECT_EQ("asked", got) << c.what;
        }
        ASSERT_EQ(1, rfc_allow_replies(c.called, 41));
        write_all(end, wire(41, "reply", "x:1", "answer"));
        pump(2);
        EXPECT_EQ(c.there ? 1 : 0, rfc_count_replies(c.called, 41)) << c.what;
        for (int fd : ends) ::close(fd);
    }
}

// A peer on another loopback address than 127.0.0.1 (where this computer's processes connect from)
// is another peer: it does not stand for an address of 127.0.0.1 on any path, taking a place,
// being called, answering over its connection or in a datagram; from 127.0.0.1 every path admits it.
TEST(RfcReader, APeerOnAnotherLoopbackAddressIsRefusedByEveryPath) {
    constexpr const char* kHere = "here:5000:127.0.0.1";
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        const bool admitted = std::strcmp(from, "127.0.0.1") == 0;
        SCOPED_TRACE(from);
        Sandbox box;
        host_file hosts;
        ASSERT_EQ(1, rfc_conn_table_init(4));
        std::vector<int> ends;
        host_ip4 ip = 0;
        ASSERT_EQ(1, host_ip4_parse(from, &ip));
        // Taking the place of a connection this process opened.
        const int opened = box.connect_pair(kHere);
        testing::internal::CaptureStderr();
        const int newcomer = accept_as(ends, from, kHere);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(!admitted, rfctest::closed_by_peer(newcomer, 200));
        EXPECT_EQ(admitted, rfctest::closed_by_peer(opened, 200));
        // Called over a connection it made first, and answering over it.
        free_conn(kHere);
        const int end = accept_as(ends, from, kHere);
        ASSERT_EQ(1, rfc_connected(kHere));
        std::string got;
        EXPECT_EQ(admitted ? 1 : 0, request_to(kHere, end, "asked", &got));
        ASSERT_EQ(1, rfc_allow_replies(kHere, 51));
        write_all(end, wire(51, "reply", "x:1", "over its connection"));
        pump(2);
        EXPECT_EQ(admitted ? 1 : 0, rfc_count_replies(kHere, 51));
        // A datagram from it under the address: a reply kept, a request served, or neither.
        free_conn(kHere);
        const rfc_udp_source source{ip, 5000};
        ASSERT_EQ(1, rfc_allow_replies(kHere, 52));
        for (const std::string& d : {wire(52, "reply", kHere, "by datagram"), wire(0, "request", kHere, "asks")}) {
            rfc_bytes m(d.begin(), d.end());
            m.push_back('\0');
            int bad = 0;
            ASSERT_EQ(1, recv_msg(0, m, &bad, &source));
            EXPECT_EQ(0, bad);
        }
        EXPECT_EQ(admitted ? 1 : 0, rfc_count_replies(kHere, 52));
        EXPECT_EQ(admitted ? 1u : 0u, log().size());
        for (int fd : ends) ::close(fd);
    }
}

// The budget one peer IP holds and waits for is bounded: its further connections wait outside the
// queue, behind a newcomer from elsewhere, and join it when their IP's share allows. A waiter that
// has waited two seconds is passed by nobody, not even by a need that fits what is free.
TEST(RfcReader, OnePeerIpHoldsAndQueuesOnlyItsShareOfTheBudget) {
    Sandbox box;
    testhooks::rfc_fake_clock_start();
    ASSERT_EQ(1, rfc_conn_table_init(16));
    rfc_set_input_limits(340000, 100000);  // a share of 100,000 bytes for each IP
    ASSERT_EQ(100000, rfc_ip_input_limit());
    std::vector<int> ends;
    // States a message of `total` bytes from `ip` under `address`: the test's end.
    auto states = [&](const char* ip, const std::string& address, int total) {
        const int end = accept_as(ends, ip, address);
        char preamble[32];
        std::snprintf(preamble, sizeof preamble, "!RFC!,%08d;", total - RFC_PREAMBLE_SIZE);
        write_all(end, preamble);
        pump(2);
        return end;
    };
    auto conn = [](const std::string& address) { return rfc_conn_at(rfc_conn_find(address.c_str())); };
    auto a = [](int i) { return "a" + std::to_string(i) + ":" + std::to_string(10 + i) + ":192.0.2.1"; };
    // Three addresses hold 90,000 bytes each; the first has three more connections, outside the queue.
    const int first = states("192.0.2.1", "a0:1:192.0.2.1", 90000);
    for (int i = 1; i <= 3; ++i) states("192.0.2.1", a(i), 90000);
    states("192.0.2.2", "b:1:192.0.2.2", 90000);
    states("192.0.2.3", "c:1:192.0.2.3", 90000);
    EXPECT_EQ(3 * 90001, rfc_input_held());
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(conn(a(i))->budget_parked) << i;
    // The newcomer queues (its need does not fit), ahead of the parked ones.
    states("192.0.2.5", "good:1:192.0.2.5", 90000);
    EXPECT_TRUE(conn("good:1:192.0.2.5")->budget_wait);
    EXPECT_FALSE(conn("good:1:192.0.2.5")->budget_parked);
    EXPECT_EQ(4, rfc_input_waiters());
    // A need that fits what is free passes it for now...
    states("192.0.2.6", "small:1:192.0.2.6", 20000);
    EXPECT_EQ(20001, conn("small:1:192.0.2.6")->reserved);
    // ...but not once it has waited two seconds.
    testhooks::rfc_fake_clock_advance_ms(2500);
    ASSERT_LE(rfc_input_held() + 20001, rfc_input_limit());
    states("192.0.2.7", "late:1:192.0.2.7", 20000);
    EXPECT_TRUE(conn("late:1:192.0.2.7")->budget_wait);
    // The first address's holder goes: the newcomer takes its bytes (and the one behind it what is
    // left), a parked one of that address joins the queue's tail.
    ::close(first);
    pump(2);
    EXPECT_EQ(90001, conn("good:1:192.0.2.5")->reserved);
    EXPECT_EQ(20001, conn("late:1:192.0.2.7")->reserved);
    int parked = 0;
    for (int i = 1; i <= 3; ++i) parked += conn(a(i))->budget_parked ? 1 : 0;
    EXPECT_EQ(2, parked);
    for (int fd : ends) ::close(fd);
    pump(2);
}

// A reply is kept only from where the awaited address is: over a connection this process opened to
// it, over a connection a peer made from an IP the address names, or in a datagram from such an IP.
TEST(RfcReader, RepliesAreKeptOnlyFromWhereTheAwaitedAddressIs) {
    constexpr const char* kServer = "srv:5000:192.0.2.5";
    struct Case {
        const char* what;
        const char* from;      // where the reply comes from
        const char* sender;    // the address it came under
        bool datagram;
        bool kept;
    };
    const Case cases[] = {
        {"a peer's connection, same name and port", "192.0.2.9", "srv:5000:192.0.2.9", false, false},
        {"a peer's connection, one IP in common", "192.0.2.9", "x:5000:192.0.2.5:192.0.2.9", false, false},
        {"a datagram naming its source, same name and port", "192.0.2.9", "srv:5000:192.0.2.9", true, false},
        {"a peer's connection from the server's IP", "192.0.2.5", "srv:5000:192.0.2.5", false, true},
        {"a datagram from the server", "192.0.2.5", kServer, true, true},
    };
    for (const Case& c : cases) {
        Sandbox box;
        ASSERT_EQ(1, rfc_conn_table_init(4));
        std::vector<int> ends;
        ASSERT_EQ(1, rfc_allow_replies(kServer, 9));
        const std::string reply = wire(9, "reply", c.sender, "answer");
        if (c.datagram) {
            rfc_bytes m(reply.begin(), reply.end());
            m.push_back('\0');
            host_ip4 ip = 0;
            ASSERT_EQ(1, host_ip4_parse(c.from, &ip));
            const rfc_udp_source from{ip, 5000};
            int bad = 0;
            ASSERT_EQ(1, recv_msg(0, m, &bad, &from)) << c.what;
            EXPECT_EQ(0, bad) << c.what;
        } else {
            write_all(accept_as(ends, c.from, c.sender), reply);
            pump(2);
        }
        EXPECT_EQ(c.kept ? 1 : 0, rfc_count_replies(kServer, 9)) << c.what;
        for (int fd : ends) ::close(fd);
    }
}

TEST(RfcReader, RepliesAreKeptOnlyWhenAwaitedFromTheirPeer) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    const int other = box.connect_pair("evil:2:2.2.2.2");
    ASSERT_EQ(1, rfc_allow_replies(kPeer, 3));
    write_all(other, wire(3, "reply", "x:1", "forged"));  // the right id from the wrong peer
    write_all(end, wire(4, "reply", "x:1", "unawaited"));
    pump();
    EXPECT_EQ(0, rfc_count_replies(kPeer, 3));
    EXPECT_EQ(0, rfc_count_replies(kPeer, 4));
    write_all(end, wire(3, "reply", "x:1", "first"));
    write_all(end, wire(3, "reply", "x:1", "second"));
    pump();
    EXPECT_EQ(2, rfc_count_replies(kPeer, 3));
    std::string r;
    ASSERT_EQ(1, rfc_take_reply(kPeer, 3, &r));
    EXPECT_EQ("second", reply_body(r));  // the later one first
    ASSERT_EQ(1, rfc_take_reply(kPeer, 3, &r));
    EXPECT_EQ("first", reply_body(r));
    EXPECT_EQ(0, rfc_take_reply(kPeer, 3, &r));
    EXPECT_EQ(1, rfc_delete_replies(kPeer, 3));
    EXPECT_EQ(0, rfc_count_replies(kPeer, 3));
    // The records done with serve the next awaited replies, empty and bound to their own peers.
    ASSERT_EQ(1, rfc_allow_replies("evil:2:2.2.2.2", 5));
    ASSERT_EQ(1, rfc_allow_replies(kPeer, 6));
    EXPECT_EQ(0, rfc_count_replies("evil:2:2.2.2.2", 5));
    EXPECT_EQ(0, rfc_count_replies(kPeer, 6));
    write_all(end, wire(5, "reply", "x:1", "wrong peer"));
    write_all(other, wire(5, "reply", "x:1", "third"));
    write_all(end, wire(6, "reply", "x:1", "fourth"));
    pump();
    EXPECT_EQ(1, rfc_count_replies("evil:2:2.2.2.2", 5));
    ASSERT_EQ(1, rfc_take_reply("evil:2:2.2.2.2", 5, &r));
    EXPECT_EQ("third", reply_body(r));
    ASSERT_EQ(1, rfc_take_reply(kPeer, 6, &r));
    EXPECT_EQ("fourth", reply_body(r));
}

TEST(RfcReader, RepliesReadOffTheWireSayWhereTheirBodyLies) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    ASSERT_EQ(1, rfc_allow_replies(kPeer, 3));
    write_all(end, wire(3, "reply", "x:1", "first, body; with separators"));
    write_all(end, wire(3, "reply", "x:1", ""));
    pump();
    std::string r;
    int at = -2;
    int length = -2;
    ASSERT_EQ(1, rfc_take_reply(kPeer, 3, &r, &at, &length));
    EXPECT_EQ(0, length);
    EXPECT_EQ(static_cast<int>(r.size()) - 1, at);  // the body ends at the terminator
    ASSERT_EQ(1, rfc_take_reply(kPeer, 3, &r, &at, &length));
    ASSERT_GE(at, 0);
    EXPECT_EQ("first, body; with separators", r.substr(static_cast<size_t>(at), static_cast<size_t>(length)));
    EXPECT_EQ(reply_body(r), r.substr(static_cast<size_t>(at), static_cast<size_t>(length)));
    // A reply saved without its body's place says so; so does one whose place does not fit it.
    ASSERT_EQ(1, rfc_allow_replies(kPeer, 4));
    const std::string m = wire(4, "reply", "x:1", "kept");
    ASSERT_EQ(1, rfc_save_reply(4, kPeer, m.data(), static_cast<int>(m.size())));
    ASSERT_EQ(1, rfc_save_reply(4, kPeer, m.data(), static_cast<int>(m.size()), 3, static_cast<int>(m.size())));
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(1, rfc_take_reply(kPeer, 4, &r, &at, &length));
        EXPECT_EQ(-1, at);
        EXPECT_EQ(-1, length);
    }
}

// Messages in the form the layer writes itself are read where their fields lie, any other through
// the general parse: replies, requests and pings arrive alike either way, and a reply is kept as it
// came, its terminator written as NUL.
TEST(RfcReader, MessagesOfEitherHeaderFormArriveAlike) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    const auto message = [](const std::string& header, const std::string& body, char terminator) {
        std::string m = header + body + terminator;
        const std::string digits = std::to_string(m.size());
        return "!RFC!," + std::string(8 - digits.size(), '0') + digits + ";" + m;
    };
    struct Case {
        const char* header;
        char terminator;
    };
    const Case cases[] = {
        {"7,,0,reply,rfc,x:1;", '\0'},    // the layer's own form
        {"7,,0,reply,rfc,x:1;", 'X'},     // a terminator that is not NUL
        {"7,t,0,reply,rfc,x:1;", '\0'},   // a text
        {"7,,5,reply,rfc,x:1;", 'X'},     // a number
        {"7,,0,reply,rfx,x:1;", '\0'},    // another tag
        {"007,,0,reply,rfc,x:1;", '\0'},  // leading zeros
    };
    for (const Case& c : cases) {
        const std::string m = message(c.header, "b,o;dy", c.terminator);
        ASSERT_EQ(1, rfc_allow_replies(kPeer, 7));
        write_all(end, message("0,,0,ping,rfc,x:1;", "", '\0') + m);
        pump();
        std::string r;
        int at = -2;
        int length = -2;
        ASSERT_EQ(1, rfc_take_reply(kPeer, 7, &r, &at, &length)) << c.header;
        EXPECT_EQ(m.substr(0, m.size() - 1) + '\0', r) << c.header;
        EXPECT_EQ("b,o;dy", r.substr(static_cast<size_t>(at), static_cast<size_t>(length))) << c.header;
        EXPECT_EQ(0, rfc_count_replies(kPeer, 7)) << c.header;
    }
    EXPECT_TRUE(log().empty());  // the pings served nothing
    // Requests of either form are served with their body; the tag must be "rfc".
    write_all(end, message("8,,0,request,rfc,x:1;", "own", 'X') + message("9,t,0,request,rfc,x:1;", "text", '\0') +
                       message("10,,0,request,rfcx,x:1;", "tag", '\0'));
    testing::internal::CaptureStderr();
    pump();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(2u, log().size());
    EXPECT_EQ("own", log()[0].body);
    EXPECT_EQ("text", log()[1].body);
    EXPECT_EQ(kPeer, log()[0].caller);
    EXPECT_EQ(kPeer, log()[1].caller);
    const std::string replies = read_some(end);
    long id = 0;
    EXPECT_EQ("re:own", reply_body(replies, &id));
    EXPECT_EQ(8, id);
    EXPECT_NE(std::string::npos, replies.find("re:text"));
    EXPECT_EQ(1, rfc_conn_live());
}

TEST(RfcReader, AForgottenRecordIsClosedWhenItsSocketIsReady) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    rfc_conn_unregister(kPeer);
    write_all(end, wire(1, "request", "x:1", "hello"));
    testing::internal::CaptureStderr();
    pump();
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("No longer connected to peer:1"));
    EXPECT_TRUE(rfctest::closed_by_peer(end));
    EXPECT_EQ(0, rfc_conn_live());
    EXPECT_TRUE(log().empty());
}

std::vector<std::string> g_io_events;
int record_io_event(void*, const char* address, const char* event) {
    g_io_events.push_back(std::string(event) + " " + address);
    return 1;
}

// Reads from a test's end until `n` bytes came (the loop writing its side meanwhile), at most ms.
std::string read_while_pumping(int fd, size_t n, int ms) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        pump();
        char buf[65536];
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// What rfc_send_msg puts on the wire is what the formatter writes for its fields, whichever way it
// was put together, also after the own address changed.
TEST(RfcWriter, MessagesSentAreTheFormattersBytes) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer);
    struct Case {
        const char* text;
        long number;
        const char* kind;
        const char* tag;
        const char* body;
    };
    const Case cases[] = {
        {"", 0, "request", "rfc", "0a,m,f,0,u,args"}, {"", 0, "reply", "rfc", "answer"}, {"", 0, "ping", "rfc", ""},
        {"", 0, "reply", "rfc", ""},                   {"", 0, "request", "other", "x"}, {"t", 0, "reply", "rfc", "y"},
        {"", -7, "reply", "rfc", "z"},                 {"", 0, "request", "rfc", "again"},
    };
    for (const char* own : {"self:1:127.0.0.1", "renamed:2:127.0.0.1"}) {
        ASSERT_EQ(1, rfc_set_own_address(own));
        long id = 40;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << own << " " << c.kind << " " << c.tag << " [" << c.body << "]");
            ASSERT_EQ(1, rfc_send_msg(kPeer, c.text, c.number, c.kind, c.tag, c.body,
                                      static_cast<int>(std::strlen(c.body)), ++id, 1));
            std::string want;
            ASSERT_TRUE(rfc_format_msg(want, id, c.text, c.number, c.kind, c.tag, own, c.body,
                                       static_cast<int>(std::strlen(c.body))));
            EXPECT_EQ(want, read_some(end, 1000));
        }
        // The layer's own requests and replies, sent through their own entries.
        std::string want;
        ASSERT_EQ(1, rfc_send_reply(kPeer, "answer", 6, 77));
        ASSERT_TRUE(rfc_format_msg(want, 77, "", 0, "reply", "rfc", own, "answer", 6));
        EXPECT_EQ(want, read_some(end, 1000));
        ASSERT_EQ(1, rfc_send_reply(kPeer, nullptr, 0, 78));
        ASSERT_TRUE(rfc_format_msg(want, 78, "", 0, "reply", "rfc", own, nullptr, 0));
        EXPECT_EQ(want, read_some(end, 1000));
        ASSERT_EQ(1, rfc_send_request(kPeer, "0a,m,f,0,u,", 11, 1));  // no answer wanted: id 0
        ASSERT_TRUE(rfc_format_msg(want, 0, "", 0, "request", "rfc", own, "0a,m,f,0,u,", 11));
        EXPECT_EQ(want, read_some(end, 1000));
        ASSERT_EQ(1, rfc_send_request(kPeer, "0a,m,f,0,u,", 11, 0));
        ASSERT_TRUE(rfc_format_msg(want, rfc_last_msg_id(), "", 0, "request", "rfc", own, "0a,m,f,0,u,", 11));
        EXPECT_EQ(want, read_some(end, 1000));
    }
}

TEST(RfcWriter, WhatTheSocketCannotTakeWaitsInTheQueueInOrder) {
    Sandbox box;
    g_io_events.clear();
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_pair(kPeer, record_io_event, nullptr);  // read only later
    const std::string big(8 << 20, 'w');
    // The like task: making the same message without sending it.
    std::string first;
    const timebound::Bound prompt =
        timebound::measure(1000, [&] { first = wire(3, "reply", rfc_get_own_address(), big); });
    const auto t0 = timebound::clock::now();
    // Replies (no answer wanted): each send returns at once; the socket took only part of the first.
    EXPECT_EQ(1, rfc_send_msg(kPeer, "", 0, "reply", "rfc", big.data(), static_cast<int>(big.size()), 3, 1));
    EXPECT_EQ(1, rfc_send_msg(kPeer, "", 0, "reply", "rfc", "second", 6, 4, 1));
    EXPECT_LE(timebound::ms_since(t0), prompt.limit_ms) << prompt;
    const int number = rfc_conn_find(kPeer);
    EXPECT_GT(rfc_output_queued(number), 0u);
    // The peer reads: the loop writes the rest as the socket takes it, the two messages in order.
    const std::string second = wire(4, "reply", rfc_get_own_address(), "second");
    const std::string got = read_while_pumping(end, first.size() + second.size(), 20000);
    EXPECT_TRUE(got == first + second) << got.size();
    EXPECT_EQ(0u, rfc_output_queued(number));
    EXPECT_TRUE(g_io_events.empty());
}

// The layer's own small messages are written from a buffer of their own: one the socket takes only
// in part (or not at all) leaves its rest queued, and those sent after it wait behind it.
TEST(RfcWriter, SmallRepliesTheSocketCannotTakeWaitInOrder) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const int end = box.connect_tcp_pair(kPeer);  // read only later
    const int number = rfc_conn_find(kPeer);
    const std::string body(3001, 'r');
    std::string want;
    long id = 0;
    int behind = -1;  // replies sent after the first that had to wait
    while (behind < 3 && id < 100000) {
        ASSERT_EQ(1, rfc_send_reply(kPeer, body.data(), static_cast<int>(body.size()), ++id));
        want += wire(id, "reply", rfc_get_own_address(), body);
        if (rfc_output_queued(number) > 0) ++behind;
    }
    ASSERT_EQ(3, behind);
    const std::string got = read_while_pumping(end, want.size(), 20000);
    EXPECT_EQ(want.size(), got.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(0u, rfc_output_queued(number));
}

TEST(RfcWriter, OutputNotTakenInTimeDropsTheConnection) {
    Sandbox box;
    g_io_events.clear();
    ASSERT_EQ(1, rfc_conn_table_init(4));
    const std::string body(8 << 20, 'w');

    // A request whose answer is awaited: queued, and the wait learns that the peer was lost.
    testhooks::rfcio_set_reply_deadline(300, 0);
    box.connect_pair(kPeer);  // its other end never reads
    estack_clear(0);
    const long id = rfc_next_msg_id();
    ASSERT_EQ(1, rfc_allow_replies(kPeer, id));
    EXPECT_EQ(1, rfc_send_msg(kPeer, "", 0, "request", "rfc", body.data(), static_cast<int>(body.size()), id, 0));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, rfc_wait(kPeer, static_cast<int>(id), 0));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(6528, estack_top_id(0));
    rfc_delete_replies(kPeer, id);
    testhooks::rfcio_set_reply_deadline(0, 0);

    // The deadline: sixty seconds, and one for each whole MiB; then "dropped" and "lost".
    testhooks::rfc_fake_clock_start();
    box.connect_pair(kPeer, record_io_event, nullptr);
    EXPECT_EQ(1, rfc_send_msg(kPeer, "", 0, "reply", "rfc", body.data(), static_cast<int>(body.size()), 3, 1));
    testhooks::rfc_fake_clock_advance_ms(67 * 1000);
    pump();
    EXPECT_TRUE(g_io_events.empty());
    EXPECT_EQ(1, rfc_connected(kPeer));
    testhooks::rfc_fake_clock_advance_ms(1100);
    testing::internal::CaptureStderr();
    pump();
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("write would block to socket"));
    EXPECT_EQ((std::vector<std::string>{"dropped peer:1:1.1.1.1", "lost peer:1:1.1.1.1"}), g_io_events);
    EXPECT_EQ(0, rfc_connected(kPeer));
}

class RfcUdp : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
        peer_ = box_.socket_on(SOCK_DGRAM);
        port_ = rfctest::local_port(peer_);
        address_ = "t:" + std::to_string(port_) + ":127.0.0.1";
        server_ = rfc_socket_port(rfc_udp_sock());
    }
    void send_to_server(const std::string& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server_));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::sendto(peer_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
    }
    Sandbox box_;
    int peer_ = -1;
    int port_ = 0;
    int server_ = 0;
    std::string address_;
};

TEST_F(RfcUdp, SendsAtMostFourteenHundredBytes) {
    std::string empty;
    ASSERT_TRUE(rfc_format_msg(empty, 1, "", 0, "request", "rfc", rfc_get_own_address(), "", 0));
    const int room = 1400 - static_cast<int>(empty.size());
    const std::string body(static_cast<size_t>(room), 'b');
    ASSERT_EQ(1, rfc_send_msg(address_.c_str(), "", 0, "request", "rfc", body.data(), room, 1, 1));
    EXPECT_EQ(1400u, read_some(peer_).size());
    estack_clear(0);
    EXPECT_EQ(0, rfc_send_msg(address_.c_str(), "", 0, "request", "rfc", body.data(), room + 1, 1, 1));
    EXPECT_EQ(6550, estack_top_id(0));
    EXPECT_EQ(0, rfc_send_msg("broadcast", "", 0, "request", "rfc", "", 0, 1, 1));
    EXPECT_EQ(6532, estack_top_id(0));
}

TEST_F(RfcUdp, RequestsAreServedOnlyFromTheirSender) {
    send_to_server(wire(7, "request", address_.c_str(), "by udp"));
    pump();
    ASSERT_EQ(1u, log().size());
    EXPECT_EQ(address_, log()[0].caller);
    long id = 0;
    EXPECT_EQ("re:by udp", reply_body(read_some(peer_), &id));
    EXPECT_EQ(7, id);

    const std::string liar = "t:" + std::to_string(port_ + 1) + ":127.0.0.1";
    const std::string oversized = wire(8, "request", address_.c_str(), std::string(1401, 'o'));
    const std::string datagrams[] = {
        wire(8, "request", liar.c_str(), "spoofed"),  // the sender is not the source
        wire(8, "request", "t:1:10.9.9.9", "spoofed"),
        "!XYZ!,00000010;not rfc at all",
        oversized.substr(0, 1401),
        wire(8, "request", address_.c_str(), "x").substr(0, 30),  // shorter than its length says
    };
    for (const std::string& d : datagrams) send_to_server(d);
    pump();
    EXPECT_EQ(1u, log().size());
    EXPECT_EQ("", read_some(peer_, 100));
    // Still serving.
    send_to_server(wire(9, "request", address_.c_str(), "again"));
    pump();
    EXPECT_EQ("re:again", reply_body(read_some(peer_)));
    // A reply too long for a datagram comes back empty, as a failed call's would.
    send_to_server(wire(10, "request", address_.c_str(), "big:2000"));
    testing::internal::CaptureStderr();
    pump();
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("RFC UDP message is too long"));
    long empty_id = 0;
    EXPECT_EQ("", reply_body(read_some(peer_), &empty_id));
    EXPECT_EQ(10, empty_id);
}

class RfcListening : public testing::Test {
protected:
    void SetUp() override {
        testhooks::rfc_fake_clock_start();
        ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
        ASSERT_EQ(1, rfc_listen(nullptr, nullptr));
        port_ = rfc_socket_port(rfc_listen_sock());
    }
    int connect(const char* from = "127.0.0.1") {
        const int fd = rfctest::tcp_connect(port_, from);
        EXPECT_GE(fd, 0);
        pump();  // accepted
        return fd;
    }
    Sandbox box_;
    int port_ = 0;
};

TEST_F(RfcListening, AddressMessagesUpTo511Characters) {
    const std::string tail = ":1:127.0.0.1";
    const std::string a511 = std::string(511 - tail.size(), 'h') + tail;
    const std::string a512 = std::string(512 - tail.size(), 'h') + tail;
    const std::string with_tab = "h\t:1:127.0.0.1";
    const int ok = connect();
    write_all(ok, rfc_format_address_msg(a511.c_str()));
    pump();
    EXPECT_NE(0, rfc_conn_find(a511.c_str()));
    for (const std::string* bad : {&a512, &with_tab}) {
        const int fd = connect();
        testing::internal::CaptureStderr();
        write_all(fd, rfc_format_address_msg(bad->c_str()));
        pump();
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("bad message detected by read_addr"));
        EXPECT_TRUE(rfctest::closed_by_peer(fd));
        ::close(fd);
    }
    EXPECT_EQ(1, rfc_conn_live());
    write_all(ok, wire(1, "request", "x:1", "registered"));
    pump();
    EXPECT_EQ("re:registered", reply_body(read_some(ok)));
    ::close(ok);
}

TEST_F(RfcListening, DeadlinesOfSilentAndStalledPeers) {
    const int silent = connect();
    EXPECT_EQ(1, rfc_pending_count());
    testhooks::rfc_fake_clock_advance_ms(9000);
    pump();
    EXPECT_EQ(1, rfc_pending_count());
    testhooks::rfc_fake_clock_advance_ms(1001);
    pump();
    EXPECT_EQ(0, rfc_pending_count());
    EXPECT_TRUE(rfctest::closed_by_peer(silent));
    ::close(silent);

    const int slow = connect();
    const int steady = connect();
    write_all(slow, rfc_format_address_msg("slow:1:127.0.0.1"));
    write_all(steady, rfc_format_address_msg("steady:2:127.0.0.1"));
    pump();
    ASSERT_EQ(2, rfc_conn_live());
    const std::string m = wire(1, "request", "x:1", "in pieces");
    write_all(slow, m.substr(0, 7));
    write_all(steady, m.substr(0, 7));
    pump();
    testhooks::rfc_fake_clock_advance_ms(899 * 1000);
    write_all(steady, m.substr(7, 3));  // progress keeps it
    pump();
    testhooks::rfc_fake_clock_advance_ms(2 * 1000);
    testing::internal::CaptureStderr();
    pump();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rfctest::closed_by_peer(slow));
    EXPECT_EQ(0, rfc_conn_find("slow:1:127.0.0.1"));
    EXPECT_NE(0, rfc_conn_find("steady:2:127.0.0.1"));
    write_all(steady, m.substr(10));
    pump();
    EXPECT_EQ("re:in pieces", reply_body(read_some(steady)));
    ::close(slow);
    ::close(steady);
}

// Past the descriptor limit a new client is met as at a full table: a peer's idle connection makes
// room for it and it is served, or, when every connection is busy, it is accepted and closed at once;
// either way a line says so. (Before, it was neither served nor refused while it waited.)
TEST_F(RfcListening, NewClientsPastTheDescriptorLimitAreServedOrRefused) {
    struct Case {
        const char* what;
        bool idle;  // the other connection is a peer's, idle (else one this process opened)
    };
    const Case cases[] = {{"an idle peer makes room", true}, {"every connection busy", false}};
    rlimit was{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &was));
    rlimit low = was;
    low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 512);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    int id = 0;
    for (const Case& c : cases) {
        int other = -1;
        // Ports of their own: addresses with one port and one IP in common are one endpoint.
        const std::string other_name = std::string(c.idle ? "idle:" : "mine:") + std::to_string(100 + id) + ":127.0.0.1";
        if (c.idle) {
            other = connect();
            write_all(other, rfc_format_address_msg(other_name.c_str()));
            pump();
        } else {
            other = box_.connect_pair(other_name);
        }
        ASSERT_EQ(1, rfc_connected(other_name.c_str())) << c.what;
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        testing::internal::CaptureStderr();
        std::vector<int> filler;
        for (int fd; (fd = ::fcntl(client, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
        ASSERT_EQ(EMFILE, errno) << c.what;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to)) << c.what;
        write_all(client, rfc_format_address_msg(("new:" + std::to_string(200 + id) + ":127.0.0.1").c_str()));
        write_all(client, wire(++id, "request", "x:1", "past the limit"));
        std::string got;
        bool closed = false;
        for (int i = 0; i < 20 && got.empty() && !closed; ++i) {
            pump();
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            closed = n == 0 || (n < 0 && errno == ECONNRESET);
        }
        for (int fd : filler) ::close(fd);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("out of descriptors (limit 512)")) << c.what << err;
        if (c.idle) {
            EXPECT_EQ("re:past the limit", reply_body(got)) << c.what;
            EXPECT_TRUE(rfctest::closed_by_peer(other, 500)) << c.what;
            EXPECT_EQ(0, rfc_connected(other_name.c_str())) << c.what;
        } else {
            EXPECT_TRUE(closed) << c.what << " " << got;
            EXPECT_EQ(1, rfc_connected(other_name.c_str())) << c.what;
        }
        ::close(client);
        if (c.idle) ::close(other);
        pump(3);  // the closed peers are gone before the next case
    }
    ::setrlimit(RLIMIT_NOFILE, &was);
}

TEST_F(RfcListening, KeepAlivePingsOldConnections) {
    const int fd = connect();
    write_all(fd, rfc_format_address_msg("p:1:127.0.0.1"));
    pump();
    ASSERT_EQ(1, rfc_conn_live());
    EXPECT_EQ("", read_some(fd, 100));  // the first pass pinged nobody: all are young
    testhooks::rfc_fake_clock_advance_ms(901 * 1000);
    pump();
    const std::string ping = read_some(fd);
    EXPECT_NE(std::string::npos, ping.find(",ping,rfc,")) << ping;
    ::close(fd);
}

}  // namespace
