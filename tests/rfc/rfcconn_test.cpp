// RFC messages and the connection table: the wire form, lookups by equal addresses, replacement of a
// connection, table growth and the re-arming of a stopped listen socket.
#include "rfc/rfcconn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/rfc_harness.h"

namespace {

using rfctest::Sandbox;

// Each case is formatted once with `rfc_format_msg`, once more into a fixed buffer from the
// finished header tail, and then parsed back. The two writers must agree byte for byte, and the
// parser must return what went in, including bodies that hold NUL bytes, commas or semicolons.
TEST(RfcMessage, FormatAndParseRoundTrip) {
    Sandbox box;
    struct Case {
        long id;
        const char* kind;
        const char* sender;
        std::string body;
        int length;  // expected length field; 0: not checked
    };
    // The length field counts everything after the preamble, the closing NUL included. For id 5,
    // "reply" and "h:1", the header "5,,0,reply,rfc,h:1;" is 19 bytes and the NUL one more, so a
    // body of 9979 gives 9999 and one of 9980 gives 10000. The ids 10, 99 and 100 stand where the
    // number of digits changes.
    const Case cases[] = {
        {0, "ping", "h:1:1.2.3.4", "", 27},  // 25 header characters, ";" and the NUL
        {7, "request", "h:1:1.2.3.4", "a,b;c", 0},
        {12345, "reply", "host:4711:10.0.0.5:10.0.0.6", std::string("x\0y;z,", 6), 0},
        {1, "request", "h:2", std::string(3000, ';'), 0},
        {10, "reply", "h:1", "", 0},
        {99, "reply", "h:1", "", 0},
        {100, "reply", "h:1", "", 0},
        {2147483647, "reply", "h:1", "", 0},
        // Lengths of four digits and of five, and the largest four.
        {5, "reply", "h:1", std::string(9979, 'b'), 9999},
        {5, "reply", "h:1", std::string(9980, 'b'), 10000},
        {5, "reply", "h:1", std::string(123456, 'b'), 0},
    };
    for (const Case& c : cases) {
        std::string m;
        ASSERT_TRUE(rfc_format_msg(m, c.id, "", 0, c.kind, "rfc", c.sender, c.body.data(),
                                   static_cast<int>(c.body.size())));
        // The eight length digits start at offset 6, after "!RFC!,". With the ";" behind them the
        // preamble is 15 bytes, which the length leaves out, hence the 15 added below.
        const int length = std::atoi(m.substr(6, 8).c_str());
        EXPECT_EQ(static_cast<int>(m.size()), length + 15) << c.kind;
        EXPECT_EQ('\0', m.back());
        // The same message formatted into a buffer from its header after the id; refused where it
        // does not fit.
        const size_t comma = m.find(',', RFC_PREAMBLE_SIZE);
        const std::string tail = m.substr(comma, m.find(';', comma) + 1 - comma);
        // The 16 spare bytes hold 'q' so that a write past the stated capacity shows up. The
        // capacity passed is exactly the message size, the smallest that must succeed; one byte
        // less must return 0.
        std::vector<char> at(m.size() + 16, 'q');
        ASSERT_EQ(m.size(), rfc_format_msg_tail_at(at.data(), m.size(), c.id, tail.data(), tail.size(), c.body.data(),
                                                   static_cast<int>(c.body.size())));
        EXPECT_TRUE(std::string(at.data(), m.size()) == m) << c.kind;
        EXPECT_EQ('q', at[m.size()]);
        EXPECT_EQ(0u, rfc_format_msg_tail_at(at.data(), m.size() - 1, c.id, tail.data(), tail.size(), c.body.data(),
                                             static_cast<int>(c.body.size())));
        if (c.length != 0) {
            EXPECT_EQ(c.length, length);
        }
        if (c.length == 27) {
            EXPECT_EQ(42u, m.size());
            // 41 is the whole message of 42 bytes without its closing NUL.
            EXPECT_EQ(std::string("!RFC!,00000027;0,,0,ping,rfc,h:1:1.2.3.4;", 41), m.substr(0, 41));
        }
        // Parsing works inside the buffer it is given, so it gets a writable copy and `m` stays
        // intact. The result's fields point into `bytes`, which must outlive `p`.
        std::vector<char> bytes(m.begin(), m.end());
        bytes.push_back('\0');
        rfc_msg p;
        ASSERT_EQ(1, rfc_parse_msg(bytes.data(), static_cast<int>(m.size()), &p)) << c.kind;
        EXPECT_EQ(c.id, p.id);
        EXPECT_EQ(0, p.number);
        EXPECT_STREQ("", p.text);
        EXPECT_STREQ("rfc", p.tag);
        EXPECT_STREQ(c.sender, p.sender);
        EXPECT_EQ(c.body, std::string(p.body, static_cast<size_t>(p.body_length)));
        // The body length leaves out the closing NUL, yet that byte is still there, so a body
        // without NUL bytes of its own can be read as a C string.
        EXPECT_EQ('\0', p.body[p.body_length]);
    }
    // The address message has a different form: no comma before the digits, and a length that
    // counts the address text alone (11 here), with no NUL behind it.
    EXPECT_EQ("!RFC_ADDRESS!00000011;h:1:1.2.3.4", rfc_format_address_msg("h:1:1.2.3.4"));
    // A buffer that held a longer message is replaced whole; text and number go as given.
    std::string m(500, 'z');
    // The lowest 32-bit value is written as a subtraction because the literal 2147483648 does not
    // fit a `long` of 32 bits.
    ASSERT_TRUE(rfc_format_msg(m, -3, "t", -2147483647L - 1, "reply", "rfc", "h:1", "B", 1));
    // The explicit size 48 keeps the closing NUL in the comparison: 15 bytes of preamble and 33 of
    // "-3,t,-2147483648,reply,rfc,h:1;B" with its NUL.
    EXPECT_EQ(std::string("!RFC!,00000033;-3,t,-2147483648,reply,rfc,h:1;B\0", 48), m);
}

TEST(RfcMessage, ParseRefusesBadHeaders) {
    Sandbox box;
    const std::string bad[] = {
        "!RFC!,00000010;0,,0,request,rfc",                         // no ";" after the sender
        "!RFC!,00000010;x,,0,request,rfc,h:1;",                    // id is no number
        "!RFC!,00000010;99999999999,,0,request,rfc,h:1;",          // id out of range
        "!RFC!,00000010;1,,0,shout,rfc,h:1;",                      // unknown kind
        "!RFC!,00000010;1,,0,requests,rfc,h:1;",                   // a kind's name and more
        "!RFC!,00000010;1,,0,repl,rfc,h:1;",                       // part of a kind's name
        "!RFC!,00000010;1,,,request,rfc,h:1;",                     // empty number
        "!RFC!,00000010;1,,0,request,rfc,h:1" + std::string(600, 'a') + ";",  // sender over 511
        "!RFD!,00000010;1,,0,request,rfc,h:1;",                    // not an RFC message
        "!RFC!,1234;678;5,,0,request,rfc,h:1;",                    // a ";" among the length's digits
    };
    // The size passed takes in one of the two NULs, as a real message's would; the second lies
    // beyond it. The error stack is cleared in each round so that a 6504 left by the row before
    // cannot satisfy the check.
    for (const std::string& text : bad) {
        std::vector<char> bytes(text.begin(), text.end());
        bytes.push_back('\0');
        bytes.push_back('\0');
        estack_clear(0);
        EXPECT_EQ(0, rfc_parse_msg(bytes.data(), static_cast<int>(text.size()) + 1, nullptr)) << text.substr(0, 60);
        EXPECT_EQ(6504, estack_top_id(0));
    }
}

// Headers at the edges of the form the layer writes itself (plain id, empty text, number 0, a kind,
// tag "rfc") and just past them: each field as it stands, the message whole again once put back.
TEST(RfcMessage, ParseReadsEveryHeaderFieldAsItStands) {
    Sandbox box;
    struct Case {
        std::string header;  // after the preamble, up to the body's terminator
        long id;
        const char* text;
        long number;
        int kind;
        const char* tag;
        std::string sender;
        std::string body;
    };
    // 511 is the longest sender taken; the refused rows below add one character to reach 512.
    const std::string longest(511, 's');
    // The sender ends at the first ";" and may hold commas, so "h,1;b;c," gives the sender "h,1"
    // and the body "b;c,". Leading zeros do not change an id: "0000000012" is 12 though it has ten
    // digits, while 2147483648, also ten, is refused below for its value.
    const Case cases[] = {
        {"7,,0,request,rfc,h:1;B", 7, "", 0, RFC_KIND_REQUEST, "rfc", "h:1", "B"},
        {"0,,0,ping,rfc,;", 0, "", 0, RFC_KIND_PING, "rfc", "", ""},
        {"0007,,0,reply,rfc,h:1;", 7, "", 0, RFC_KIND_REPLY, "rfc", "h:1", ""},
        {"1234567,,0,reply,rfc,h:1;", 1234567, "", 0, RFC_KIND_REPLY, "rfc", "h:1", ""},
        {"12345678,,0,reply,rfc,h:1;", 12345678, "", 0, RFC_KIND_REPLY, "rfc", "h:1", ""},
        {"123456789,,0,reply,rfc,h:1;", 123456789, "", 0, RFC_KIND_REPLY, "rfc", "h:1", ""},
        {"2147483647,,0,ping,rfc,h:1;", 2147483647, "", 0, RFC_KIND_PING, "rfc", "h:1", ""},
        {"0000000012,,0,ping,rfc,h:1;", 12, "", 0, RFC_KIND_PING, "rfc", "h:1", ""},
        {"-7,,0,request,rfc,h:1;", -7, "", 0, RFC_KIND_REQUEST, "rfc", "h:1", ""},
        {"7,t,0,request,rfc,h:1;", 7, "t", 0, RFC_KIND_REQUEST, "rfc", "h:1", ""},
        {"7,,00,request,rfc,h:1;", 7, "", 0, RFC_KIND_REQUEST, "rfc", "h:1", ""},
        {"7,,-3,request,rfc,h:1;", 7, "", -3, RFC_KIND_REQUEST, "rfc", "h:1", ""},
        {"7,,0,request,rfcx,h:1;", 7, "", 0, RFC_KIND_REQUEST, "rfcx", "h:1", ""},
        {"7,,0,request,rf,h:1;", 7, "", 0, RFC_KIND_REQUEST, "rf", "h:1", ""},
        {"7,,0,request,rfc,h,1;b;c,", 7, "", 0, RFC_KIND_REQUEST, "rfc", "h,1", "b;c,"},
        {std::string("7,,0,reply,rfc,h:1;\0;", 21), 7, "", 0, RFC_KIND_REPLY, "rfc", "h:1", std::string("\0;", 2)},
        {"7,,0,ping,rfc," + longest + ";", 7, "", 0, RFC_KIND_PING, "rfc", longest, ""},
    };
    for (const Case& c : cases) {
        std::string m = "!RFC!," + std::string(8, '0') + ";" + c.header + '\0';
        const std::string digits = std::to_string(m.size() - 15);
        // The digits are set flush right in the zero field, which ends at offset 14. The header
        // "0,,0,ping,rfc,;" makes a message of 31 bytes, so "16" goes in at offset 12 and the
        // field reads 00000016.
        m.replace(14 - digits.size(), digits.size(), digits);
        std::vector<char> bytes(m.begin(), m.end());
        rfc_msg p;
        ASSERT_EQ(1, rfc_parse_msg(bytes.data(), static_cast<int>(bytes.size()), &p)) << c.header;
        EXPECT_EQ(c.id, p.id) << c.header;
        EXPECT_STREQ(c.text, p.text) << c.header;
        EXPECT_EQ(c.number, p.number) << c.header;
        EXPECT_EQ(c.kind, p.kind) << c.header;
        EXPECT_STREQ(c.tag, p.tag) << c.header;
        EXPECT_EQ(c.sender, p.sender) << c.header;
        EXPECT_EQ(c.body, std::string(p.body, static_cast<size_t>(p.body_length))) << c.header;
        // This must follow the field checks: it puts back the separators that parsing replaced
        // with terminators, after which the fields no longer end where they should. Comparing with
        // `m` then proves that no byte stays changed.
        rfc_unparse_msg(p);
        EXPECT_EQ(m, std::string(bytes.begin(), bytes.end())) << c.header;
    }
    // Refused, each with 6504.
    const std::string bad[] = {
        "2147483648,,0,ping,rfc,h:1;",   // id over the range
        "12345678901,,0,ping,rfc,h:1;",  // eleven digits
        "7,,0,ping,rfc,h:1",             // no ';' after the sender
        "7,,0,pings,rfc,h:1;",           // a kind's name and more
        "7,,0,ping,rfc," + longest + "s;",  // a sender of 512
        "7,,0,ping",                     // cut short
        "7,,0,request,rfc",
    };
    // These rows get correct length digits as well, so a refusal comes from the header itself and
    // not from a wrong length.
    for (const std::string& header : bad) {
        std::string m = "!RFC!," + std::string(8, '0') + ";" + header + '\0';
        const std::string digits = std::to_string(m.size() - 15);
        m.replace(14 - digits.size(), digits.size(), digits);
        std::vector<char> bytes(m.begin(), m.end());
        estack_clear(0);
        EXPECT_EQ(0, rfc_parse_msg(bytes.data(), static_cast<int>(bytes.size()), nullptr)) << header.substr(0, 60);
        EXPECT_EQ(6504, estack_top_id(0)) << header.substr(0, 60);
    }
}

TEST(RfcConnTable, AddressesSharingAPort) {
    Sandbox box;
    ASSERT_EQ(1, rfc_conn_table_init(4));
    box.connect_pair("alpha:4000:10.0.0.1");
    box.connect_pair("beta:4000:10.0.0.2");
    // A port's entry lists the addresses connected under it, separated by tabs, in the order they
    // were connected.
    EXPECT_EQ("alpha:4000:10.0.0.1\tbeta:4000:10.0.0.2", testhooks::rfc_porttbl_entry("4000"));
    // Found by other texts that name the same endpoints.
    EXPECT_EQ(1, rfc_conn_find("alpha:4000"));
    // The host name "gamma" is unknown; the shared port and IP address are enough to find
    // connection 2.
    EXPECT_EQ(2, rfc_conn_find("gamma:4000:10.0.0.2"));
    EXPECT_EQ(0, rfc_conn_find("alpha:4001"));
    EXPECT_EQ(1, free_conn("alpha:4000"));
    // Freeing one address takes only its own text out of the shared entry, and the other
    // connection keeps its number 2.
    EXPECT_EQ("beta:4000:10.0.0.2", testhooks::rfc_porttbl_entry("4000"));
    EXPECT_EQ(2, rfc_conn_find("beta:4000:10.0.0.2"));
    EXPECT_EQ(1, rfc_conn_live());
    // An address without a port is refused.
    estack_clear(0);
    // The result is 0 as for an address that is not connected; only the error 6502 tells the two
    // apart.
    EXPECT_EQ(0, rfc_conn_find("noport"));
    EXPECT_EQ(6502, estack_top_id(0));
}

// Filled by `record_event` and shared by the tests below, so a test that checks it clears it
// first.
std::vector<std::string> g_events;
// `arg` must be a C string that lives as long as the connection, which is why the tests pass
// static arrays. It labels the event with the connection it was registered for.
int record_event(void* arg, const char* address, const char* event) {
    g_events.push_back(std::string(static_cast<const char*>(arg)) + " " + address + " " + event);
    return 1;
}

TEST(RfcConnTable, AnEqualAddressReplacesTheConnection) {
    Sandbox box;
    g_events.clear();
    ASSERT_EQ(1, rfc_conn_table_init(4));
    static char first[] = "first", second[] = "second";
    box.connect_pair("x:1:9.9.9.9");
    const int old_end = box.connect_pair("h:5000:10.0.0.1", record_event, first);
    free_conn("x:1:9.9.9.9");  // number 1 is free again
    box.connect_pair("other:5000:10.0.0.1", record_event, second);
    EXPECT_EQ((std::vector<std::string>{"first h:5000:10.0.0.1 dropped", "first h:5000:10.0.0.1 lost"}), g_events);
    EXPECT_EQ(1, rfc_conn_find("other:5000:10.0.0.1"));  // the lowest free number
    EXPECT_EQ(1, rfc_conn_live());
    EXPECT_TRUE(rfctest::closed_by_peer(old_end));
}

TEST(RfcConnTable, GrowthAndItsLimit) {
    Sandbox box;
    struct Case {
        int from;
        int to;
    };
    // The sizes fit growth by half, by at least one record, capped at 2040: 2 becomes 3, 1000
    // becomes 1500, and 1500 would become 2250 but stops at the cap. The row that reaches the cap
    // must stay last, because the refusal checked after the loop relies on the table it leaves.
    const Case cases[] = {{1, 2}, {2, 3}, {1000, 1500}, {1500, 2040}};
    for (const Case& c : cases) {
        ASSERT_EQ(1, rfc_conn_table_init(c.from));
        ASSERT_EQ(1, rfc_alloc_conn());
        EXPECT_EQ(c.to, rfc_conn_allocated()) << c.from;
    }
    estack_clear(0);
    EXPECT_EQ(0, rfc_alloc_conn());
    EXPECT_EQ(6531, estack_top_id(0));
    EXPECT_NE(std::string::npos, std::string(estack_top_message(0)).find("limit 2040 reached"));
    // A full table of one record grows when a second connection comes.
    ASSERT_EQ(1, rfc_conn_table_init(1));
    box.connect_pair("a:1:1.1.1.1");
    box.connect_pair("b:2:1.1.1.2");
    EXPECT_EQ(2, rfc_conn_allocated());
    EXPECT_EQ(2, rfc_conn_live());
}

// Accepting stops by taking the listen socket out of the watched set, and freeing any connection
// puts it back. A connection is therefore made first, to have one to free, and the capture spans
// both steps because each prints a line.
TEST(RfcConnTable, FreeingRearmsAStoppedListenSocket) {
    Sandbox box;
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, rfc_listen(nullptr, nullptr));
    box.connect_pair("a:1:1.1.1.1");
    testing::internal::CaptureStderr();
    rfc_stop_accepting();
    EXPECT_FALSE(rfc_is_watched(rfc_listen_sock()));
    free_conn("a:1:1.1.1.1");
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rfc_is_watched(rfc_listen_sock()));
    EXPECT_NE(std::string::npos, printed.find("not accepting connections")) << printed;
    EXPECT_NE(std::string::npos, printed.find("Socket freed, accepting connections")) << printed;
}

// Closing by number reports "lost" alone, without the "dropped" that a replacement sends first.
// The callback must still get the whole address and its argument although the record is being
// given up.
TEST(RfcConnTable, ClosingCopiesTheCallbackBeforeTheFree) {
    Sandbox box;
    g_events.clear();
    ASSERT_EQ(1, rfc_conn_table_init(2));
    static char arg[] = "cb";
    box.connect_pair("a:1:1.1.1.1", record_event, arg);
    EXPECT_EQ(1, rfc_close_connection(1));
    EXPECT_EQ((std::vector<std::string>{"cb a:1:1.1.1.1 lost"}), g_events);
    EXPECT_EQ(0, rfc_conn_live());
    // The socket has to leave the watched set too, since the system may hand the same descriptor
    // number to a later socket.
    EXPECT_TRUE(rfc_watched_sockets().empty());
}

}  // namespace
