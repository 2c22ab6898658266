// The remote-call layer without initialisation: module slots, call header, address comparison, and
// `rfc_call` to the engine itself (served by the request handler) or elsewhere (unreachable).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rfc/rfc.h"
#include "rfc/rfcbase.h"
#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"

namespace {

std::string g_seen_body;
std::string g_seen_caller;

int echo_handler(MTXID mtx, char* body, int length, char** reply, int* reply_length) {
    g_seen_body.assign(body, static_cast<size_t>(length));
    g_seen_caller = rfc_caller_addr();
    if (std::strcmp(body, "fail") == 0) return 0;
    if (std::strcmp(body, "silent") == 0) return 1;
    const std::string text = "re:" + g_seen_body;
    *reply = static_cast<char*>(mtx_copy(mtx, text.c_str(), text.size() + 1));
    *reply_length = static_cast<int>(text.size());
    return 1;
}

int poll_hook() { return 1; }

// The layer's state is the process's: each case begins without what another one set (its own
// address, the handler, the caller) and leaves none of its own.
class RfcLoop : public testing::Test {
protected:
    void SetUp() override { testhooks::rfc_reset(); }
    void TearDown() override { testhooks::rfc_reset(); }
};

TEST_F(RfcLoop, SlotsAndDaemonSocket) {
    EXPECT_EQ(1, rfc_set_request_handler(echo_handler));
    EXPECT_EQ(1, rfc_set_poll_hook(poll_hook));
    EXPECT_EQ(echo_handler, testhooks::rfc_request_handler());
    EXPECT_EQ(poll_hook, testhooks::rfc_poll_hook());
    EXPECT_EQ(0, rfc_started_by_esd());
    rfc_set_dump(1);
    testing::internal::CaptureStderr();
    rfc_set_daemon_sock(7);
    EXPECT_EQ("started by ESD, Rfc_daemon_sock = 7\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(7, rfc_get_daemon_sock());
    EXPECT_EQ(1, rfc_started_by_esd());
    EXPECT_EQ(0, rfc_timeout_set());
    rfc_set_timeout(120);
    EXPECT_EQ(1, rfc_timeout_set());
}

TEST_F(RfcLoop, CallHeaderRoundTrip) {
    rfc_set_privileges(8);
    ASSERT_GT(rfc_set_user("u"), 0);
    EXPECT_STREQ("0pm,f,8,u,", rfc_make_call_header(0, 15, "m", "f"));
    EXPECT_STREQ("1rmod,fn,8,u,", rfc_make_call_header(1, 17, "mod", "fn"));

    char body[] = "0mrepevent,set_database,12,alice,l3:abc";
    const int length = static_cast<int>(std::strlen(body));
    int kind = -1, rvbt = -1, args_length = -1;
    char *module, *function, *spare, *user, *args;
    ASSERT_EQ(1, rfc_parse_call_header(body, length, &kind, &rvbt, &module, &function, &spare, &user, &args,
                                       &args_length));
    EXPECT_EQ(0, kind);
    EXPECT_EQ(12, rvbt);
    EXPECT_STREQ("repevent", module);
    EXPECT_STREQ("set_database", function);
    EXPECT_STREQ("", spare);
    EXPECT_STREQ("alice", user);
    EXPECT_STREQ("l3:abc", args);
    EXPECT_EQ(static_cast<int>(std::strlen(args)) + 1, args_length);  // counts the body's NUL
    EXPECT_EQ(12, rfc_get_privileges());
}

TEST_F(RfcLoop, CallHeaderFaults) {
    rfc_set_privileges(5);
    char obsolete[] = "0mm,f,xyz,u,";
    int kind, rvbt, args_length;
    char *module, *function, *spare, *user, *args;
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, rfc_parse_call_header(obsolete, static_cast<int>(std::strlen(obsolete)), &kind, &rvbt, &module,
                                       &function, &spare, &user, &args, &args_length));
    EXPECT_EQ("Warning -- obsolete RFC protocol detected (m:f)!!\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(5, rfc_get_privileges());

    // Network input: a body that lacks a field is refused, never read past its end.
    for (const char* text : {"", "0", "0mm", "0mm,f,1", "0mm,f,1,u"}) {
        std::string copy = text;
        estack_clear(0);
        EXPECT_EQ(0, rfc_parse_call_header(copy.data(), static_cast<int>(copy.size()), &kind, &rvbt, &module,
                                           &function, &spare, &user, &args, &args_length))
            << text;
        EXPECT_EQ(6510, estack_top_id(0)) << text;
    }
}

TEST_F(RfcLoop, CallHeaderFieldsEndAtTheirFirstCommas) {
    // Fields of every length up to a few words, with bytes that are commas in all but one bit
    // (0xac, 0x2d, 0x0c), NULs and a comma's neighbours, split where the first four commas are,
    // whichever byte of a word each falls on; a body cut anywhere before its fourth comma is
    // refused.
    const std::string fillers[] = {"abcdefghijklmnopqrstuvwxyz", std::string("\xac-\x0c\x00+.\xff\x2d", 8) + "-,"};
    int kind, rvbt, args_length;
    char *module, *function, *spare, *user, *args;
    for (const std::string& filler : fillers) {
        for (size_t a = 0; a <= 18; ++a) {
            for (size_t b : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}}) {
                // The filler's own comma (second filler) only ever ends the last field.
                const std::string m = filler.substr(0, std::min<size_t>(a, 8)) + std::string(a > 8 ? a - 8 : 0, 'm');
                const std::string f(b, 'f');
                const std::string u = filler.substr(0, std::min<size_t>(a % 11, 10));
                const std::string user_field = u.substr(0, u.find(','));
                std::string body = "0a" + m + "," + f + ",3," + u + ",xy";
                body.push_back('\0');
                for (size_t cut = 0; cut <= body.size(); ++cut) {
                    SCOPED_TRACE(testing::Message() << a << " " << b << " " << cut);
                    std::string copy = body.substr(0, cut);
                    const size_t fourth = 2 + m.size() + 1 + f.size() + 1 + 2 + user_field.size();
                    estack_clear(0);
                    const int ok = rfc_parse_call_header(copy.data(), static_cast<int>(copy.size()), &kind, &rvbt,
                                                         &module, &function, &spare, &user, &args, &args_length);
                    if (cut <= fourth) {
                        EXPECT_EQ(0, ok);
                        EXPECT_EQ(6510, estack_top_id(0));
                        continue;
                    }
                    ASSERT_EQ(1, ok);
                    EXPECT_EQ(m, std::string(module, m.size()));
                    EXPECT_EQ('\0', module[m.size()]);
                    EXPECT_EQ(f, std::string(function));
                    EXPECT_EQ(user_field, std::string(user, user_field.size()));
                    EXPECT_EQ(copy.data() + fourth + 1, args);
                    EXPECT_EQ(static_cast<int>(cut - fourth), args_length);
                    EXPECT_EQ(3, rfc_get_privileges());
                }
            }
        }
    }
    estack_clear(0);
}

TEST_F(RfcLoop, OwnAddressFollowsTheOwnAddressOfTheMoment) {
    ASSERT_EQ(1, rfc_set_own_address("h:10:1.2.3.4"));
    // Asked twice (the second answer is the remembered one), then after the own address changed.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, rfc_is_own_address("x:11:5.5.5.5")) << i;
        EXPECT_EQ(1, rfc_is_own_address("other:10:9.9.9.9:1.2.3.4")) << i;
        EXPECT_EQ(1, rfc_is_own_address("h:10:1.2.3.4")) << i;
        EXPECT_EQ(0, rfc_is_own_address("")) << i;
    }
    EXPECT_EQ(0, rfc_is_own_address("x:11:5.5.5.5"));
    ASSERT_EQ(1, rfc_set_own_address("x:11:5.5.5.5"));
    EXPECT_EQ(1, rfc_is_own_address("x:11:5.5.5.5"));
    EXPECT_EQ(0, rfc_is_own_address("h:10:1.2.3.4"));
    ASSERT_EQ(1, rfc_set_own_address("h:10:1.2.3.4"));
    EXPECT_EQ(0, rfc_is_own_address("x:11:5.5.5.5"));
}

TEST_F(RfcLoop, CallHeaderPrivilegesReadAsAtoiReadsThem) {
    // Numbers as atoi reads them (signs, blanks, trailing text, values past the int and long
    // ranges); a field atoi reads as 0 without a leading "0" keeps the privileges and warns.
    const char* fields[] = {"12",  "007", " \t 9", "+5",  "-3",          "4x",         "2147483648",
                            "-2147483649", "99999999999", "-99999999999", "9223372036854775807",
                            "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                            "123456789012345678901234567890", "0", "-0", "x1", "", " "};
    for (const char* field : fields) {
        rfc_set_privileges(77);
        rfc_global_limit() = rfc_ratelimit{};  // every warning let through
        std::string body = std::string("0mm,f,") + field + ",u,";
        int kind, rvbt, args_length;
        char *module, *function, *spare, *user, *args;
        testing::internal::CaptureStderr();
        ASSERT_EQ(1, rfc_parse_call_header(body.data(), static_cast<int>(body.size()), &kind, &rvbt, &module,
                                           &function, &spare, &user, &args, &args_length))
            << field;
        const std::string said = testing::internal::GetCapturedStderr();
        const int expected = std::atoi(field);
        const bool taken = expected != 0 || field[0] == '0';
        EXPECT_EQ(taken ? expected : 77, rfc_get_privileges()) << field;
        EXPECT_EQ(taken, said.empty()) << field;
    }
}

TEST_F(RfcLoop, AddressesEqual) {
    struct Case {
        const char* a;
        const char* b;
        int equal;
    };
    const Case cases[] = {
        {"self", "self", 1},
        {"self", "Self", 0},
        {"h1:10:1.2.3.4", "h2:10:5.6.7.8:1.2.3.4", 1},  // a shared IP address
        {"h1:10:1.2.3.4", "h2:11:5.6.7.8:1.2.3.4", 0},  // different ports
        {"h1:10", "h1:10:9.9.9.9", 1},                  // same host part
        {"h1:10", "h2:10", 0},
        {"1.2.3.4:10", "h:10:1.2.3.4", 1},              // dotted first field is an address
        {"h1", "h1:10", 0},
        {"h:10:1.2.3.4", "h2:10:1.2.3.45", 0},          // an address is a whole field
        {"h:10:1.2.3.4", "h:100:1.2.3.4", 0},
        {"1.2.3.4:10:h", "5.6.7.8:10:1.2.3.4", 1},      // the dotted first field meets a listed one
        {"1.2.3.4:10", "1.2.3.4:10", 1},
        {"h1:10", "h1", 0},
        // Ports compare as the numbers atoi reads, however they are written.
        {"h:010", "h:10", 1},
        {"h: 10:x", "h:+10", 1},
        {"h:10x", "h:10", 1},
        {"h:0", "h:", 1},
        {"h:999999999999", "h:999999999998", 0},
        {"h:1000000000000", "h:1000000000001", 0},
        {"h:20000000000000", "h:20000000000001", 0},  // past the int range, cut as atoi cuts them
        {"h:99999999999999999999", "h:99999999999999999998", 1},  // past the long range, both its limit
        {"h:57013:1.1.1.1", "h:57014:1.1.1.1", 0},
        {"h:-5", "h:5", 0},
        {nullptr, nullptr, 1},
        {"x", nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.equal, rfc_addrs_equal(c.a, c.b)) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
}

TEST_F(RfcLoop, CallToSelfRunsTheHandler) {
    rfc_set_request_handler(echo_handler);
    rfc_set_caller_addr("peer:1");
    const MTXID m = mtx_open("tests/rfc_loop", __LINE__);
    for (const char* address : {"self", "", static_cast<const char*>(nullptr)}) {
        char* reply = reinterpret_cast<char*>(1);
        int length = -1;
        ASSERT_EQ(1, rfc_call(m, address, 0, "hello", 5, &reply, &length));
        ASSERT_NE(nullptr, reply);
        EXPECT_STREQ("re:hello", reply);
        EXPECT_EQ(8, length);
        EXPECT_EQ("hello", g_seen_body);
        EXPECT_EQ("", g_seen_caller);  // the own address while serving
    }
    EXPECT_STREQ("peer:1", rfc_caller_addr());

    char* reply = nullptr;
    int length = -1;
    EXPECT_EQ(1, rfc_call(m, "self", -1, "silent", 6, &reply, &length));
    EXPECT_EQ(nullptr, reply);
    EXPECT_EQ(0, length);
    EXPECT_EQ(0, rfc_call(m, "self", 0, "fail", 4, &reply, &length));
}

TEST_F(RfcLoop, OtherAddressesAreUnreachable) {
    rfc_set_request_handler(echo_handler);
    g_seen_body.clear();
    const MTXID m = mtx_open("tests/rfc_loop", __LINE__);
    char* reply = nullptr;
    int length = -1;
    EXPECT_EQ(0, rfc_call(m, "host:4000", 5, "hello", 5, &reply, &length));
    EXPECT_EQ(6547, estack_top_id(0));
    EXPECT_EQ(nullptr, reply);
    EXPECT_EQ(0, length);
    EXPECT_EQ("", g_seen_body);

    testhooks::rfc_reset();
    EXPECT_EQ(0, rfc_call(m, "self", 0, "hello", 5, &reply, &length));  // no handler
}

}  // namespace
