// The request server over call headers, and RFCALL to the engine's own address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rfc/rfc.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "support/calls_support.h"
#include "support/exec_harness.h"
#include "tav/call.h"
#include "tav/interp.h"

namespace {

// The callee side of the tests. The function "first" takes an array so that a string argument has
// no conversion to succeed with, unlike the integer parameters of "add", which accept the string
// "3".
const char kSrv[] = R"(.file "srv.tv"
.func add(a : integer, b : integer) : integer
    ipush   %a
    add     %b
    fret    $0
.endfunc
.func name() : string
    push    "server"
    fret    $0
.endfunc
.func first(a : array of integer) : integer
    fret    #1
.endfunc
)";

const char kCli[] = R"(.file "cli.tv"
.dval 0x01010000 0 7 as far
.dval 0x10050000 0 100000
.dval 0x01010000 0 7 as short
.dval 0x10050000 0 1
.func plain() : generic
    push    "self"
    ipush   #2
    ipush   #3
    rfcall  srv:add/2 -> integer
    fret    $0
.endfunc
.func procedure() : integer
    push    "self"
    ipush   #2
    ipush   #3
    prfcall srv:add/2 -> integer
    fret    #9
.endfunc
.func three_cells() : generic
.local d : record { string, integer }
    push    "self"
    passign %d.1
    ipush   #5
    passign %d.2
    ipush   %d
    ipush   #2
    ipush   #4
    rfcall  srv:add/2 -> integer
    fret    $0
.endfunc
.func four_cells() : generic
.local d : record { string, integer, integer }
    push    "self"
    passign %d.1
    ipush   #5
    passign %d.2
    ipush   #5
    passign %d.3
    ipush   %d
    rfcall  srv:name/0 -> string
    fret    $0
.endfunc
.func unset() : generic
.local s : string
    ipush   %s
    rfcall  srv:name/0 -> string
    fret    $0
.endfunc
.func record_far() : generic
    fpush/1 @far
    rfcall  srv:name/0 -> string
    fret    $0
.endfunc
.func record_short() : generic
    fpush/1 @short
    rfcall  srv:name/0 -> string
    fret    $0
.endfunc
)";

// Gives an integer in the serialized form a request body carries. Replies use the same form, so
// the tests build both arguments and expected results with it.
std::string deep(MTXID m, int32_t v) {
    dval c{};
    dval_set(&c, BT_INTEGER, INIT, MTXID_BAD, v);
    return dstr_text(dval_serialize_deep(m, nullptr, &c));
}

std::string deep_string(MTXID m, const char* text) {
    dval c{};
    // The cell holds a pointer to a string allocated in m, so m must live until the serialization
    // below is done. The length comes from strlen, so the text ends at its first NUL.
    dval_set(&c, BT_STRING, INIT | ABSP, m, reinterpret_cast<intptr_t>(dstr_create(m, text, std::strlen(text))));
    return dstr_text(dval_serialize_deep(m, nullptr, &c));
}

struct ServeFixture : testing::Test {
    exec_harness h{testing::TempDir()};
    MTXID mtx = mtx_open("tests/call_serve", __LINE__);

    void SetUp() override {
        calls_install();
        ASSERT_GE(h.load("srv", kSrv), 0) << h.asm_errors;
        ASSERT_GE(h.load("cli", kCli), 0) << h.asm_errors;
    }
};

// Serves one request per row and checks four things together: the return value, the reply, the
// standard error text and what is left on the error stack.
TEST_F(ServeFixture, RequestTable) {
    std::string many;
    // Twenty-one arguments are refused with 3004 before the function is looked at, although "add"
    // takes only two.
    for (int i = 0; i < 21; ++i) many += deep(mtx, i);
    struct Case {
        const char* name;
        int kind;
        int rvbt;
        const char* module;
        const char* function;
        // A std::string and not a char pointer, because one row has a NUL byte inside its
        // arguments and must keep the bytes after it.
        std::string args;
        // 1 does not mean that the function ran: an unknown module or function also gives 1, with
        // a printed line and no reply.
        int result;
        // An empty text means that a reply must come but is not compared with an exact value.
        const char* reply;   // null: none
        const char* err;     // a text the standard error stream must hold
        int id;              // a message printed (or, before the call, left on the stack); 0: none
        // Read only when id is not 0. It separates messages printed at the end of the request from
        // those left on the stack.
        bool printed;
    };
    // The rows keep pointers into these two strings, so they must outlive the table. The value 5
    // is the sum of the arguments 2 and 3.
    const std::string five = deep(mtx, 5);
    const std::string server = deep_string(mtx, "server");
    const Case cases[] = {
        {"unknown module", 0, BT_INTEGER, "nomod", "add", "", 1, nullptr, "Module not found: nomod.\n", 0, true},
        {"unknown function", 0, BT_INTEGER, "srv", "nofn", "", 1, nullptr, "Function not found: srv:nofn.\n", 0, true},
        {"integer result", 0, BT_INTEGER, "srv", "add", deep(mtx, 2) + deep(mtx, 3), 1, five.c_str(), "", 0, true},
        {"no result wanted", 1, BT_INTEGER, "srv", "add", deep(mtx, 2) + deep(mtx, 3), 1, nullptr, "", 0, true},
        {"void result", 0, BT_VOID, "srv", "add", deep(mtx, 2) + deep(mtx, 3), 1, nullptr, "", 0, true},
        {"generic result", 0, BT_GENERIC, "srv", "add", deep(mtx, 2) + deep(mtx, 3), 1, "", "", 0, true},
        {"wrong result type", 0, BT_STRING, "srv", "add", deep(mtx, 2) + deep(mtx, 3), 0, nullptr, "", 4301, true},
        // Refused by the call header itself (the letter is past the base types).
        {"result type out of range", 0, 25, "srv", "add", deep(mtx, 2) + deep(mtx, 3), 0, nullptr, "", 6510, false},
        {"21 arguments", 0, BT_INTEGER, "srv", "add", many, 0, nullptr, "", 3004, false},
        {"arguments end at a NUL type byte", 0, BT_INTEGER, "srv", "add",
         deep(mtx, 2) + deep(mtx, 3) + std::string("\0zz", 3), 1, five.c_str(), "", 0, true},
        {"malformed argument", 0, BT_INTEGER, "srv", "add", "zz", 0, nullptr, "", 5300, false},
        {"argument converted", 0, BT_INTEGER, "srv", "add", deep(mtx, 2) + deep_string(mtx, "3"), 1, five.c_str(),
         "", 0, true},
        {"argument of the wrong type", 0, BT_INTEGER, "srv", "first", deep_string(mtx, "3"), 0, nullptr, "", 3003,
         true},
        {"too few arguments", 0, BT_INTEGER, "srv", "add", deep(mtx, 2), 0, nullptr, "", 3002, true},
        {"string result", 0, BT_STRING, "srv", "name", "", 1, server.c_str(), "", 0, true},
    };
    for (const Case& c : cases) {
        std::string body = rfc_make_call_header(c.kind, c.rvbt, c.module, c.function);
        // Appending a std::string keeps an embedded NUL, and the size passed to the server then
        // counts the bytes behind it.
        body += c.args;
        const MTXID m = mtx_open("tests/call_serve", __LINE__);
        estack_clear(0);
        char* reply = nullptr;
        // Starts at -1 so that the check for 0 proves the server sets the length even when it
        // gives no reply.
        int reply_length = -1;
        testing::internal::CaptureStderr();
        const int result = exec_rfc_serve(m, body.data(), static_cast<int>(body.size()), &reply, &reply_length);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.result, result) << c.name << "\n" << err;
        if (c.reply == nullptr) {
            EXPECT_EQ(nullptr, reply) << c.name;
            EXPECT_EQ(0, reply_length) << c.name;
        } else if (*c.reply != '\0') {
            ASSERT_NE(nullptr, reply) << c.name;
            EXPECT_STREQ(c.reply, reply) << c.name;
            EXPECT_EQ(static_cast<int>(std::strlen(c.reply)), reply_length) << c.name;
        } else {
            ASSERT_NE(nullptr, reply) << c.name;  // a generic result: its deep form, marked generic
            EXPECT_NE(five, std::string(reply)) << c.name;
        }
        // An empty c.err is found in any text, so for those rows this line proves nothing; the
        // exact comparison below does when id is 0.
        EXPECT_NE(std::string::npos, err.find(c.err)) << c.name << ": " << err;
        if (c.id == 0) {
            EXPECT_EQ(std::string(c.err), err) << c.name;
            EXPECT_TRUE(estack_is_empty(0)) << c.name;
        } else if (c.printed) {
            // What the call pushed is printed when the request ends.
            EXPECT_FALSE(err.empty()) << c.name;
            EXPECT_TRUE(estack_is_empty(0)) << c.name << " " << estack_top_message(0);
        } else {
            // Refused before the call: the reason is left for the remote-call layer.
            EXPECT_EQ(c.id, estack_top_id(0)) << c.name;
        }
        // Destroyed only here, after the last look at the reply, which must not be read once its
        // context is gone.
        mtx_destroy(m);
    }
}

// The library lookups turn verbose mode on for every request, and only a request that finds its
// function turns it off again.
TEST_F(ServeFixture, VerboseModeStaysOnAfterAnUnknownName) {
    struct Step {
        const char* module;
        const char* function;
        int verbose_after;
    };
    // The order matters, since each step starts in the mode the one before it left. After "nomod"
    // leaves 1, "srv:name" must bring it back to 0, and two unknown functions in a row must both
    // leave 1.
    const Step steps[] = {
        {"srv", "name", 0}, {"nomod", "name", 1}, {"srv", "name", 0}, {"srv", "nofn", 1}, {"srv", "nofn", 1},
        {"srv", "name", 0},
    };
    for (const Step& st : steps) {
        std::string body = rfc_make_call_header(0, BT_STRING, st.module, st.function);
        char* reply = nullptr;
        int length = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(1, exec_rfc_serve(mtx, body.data(), static_cast<int>(body.size()), &reply, &length));
        // Ends the capture and drops the text; only the mode is checked here.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(st.verbose_after, Tavlib_get_verbose()) << st.module << ":" << st.function;
    }
    // Leaves the mode off for later tests even if a step above failed, as EXPECT does not stop the
    // test.
    Tavlib_set_verbose(0);
}

TEST_F(ServeFixture, ServedRequestSetsLastActivityOnlyWithIdleInterval) {
    std::string body = std::string(rfc_make_call_header(0, BT_INTEGER, "srv", "add")) + deep(mtx, 1) + deep(mtx, 1);
    char* reply = nullptr;
    int length = 0;
    rfc_set_last_activity(0);
    // The server takes a writable buffer, so each request gets its own copy of the body.
    std::string b1 = body;
    ASSERT_EQ(1, exec_rfc_serve(mtx, b1.data(), static_cast<int>(b1.size()), &reply, &length));
    // Holds only while no idle interval is set, so this request has to come before
    // rfc_set_timeout.
    EXPECT_EQ(0, rfc_get_last_activity());
    rfc_set_timeout(60);
    std::string b2 = body;
    ASSERT_EQ(1, exec_rfc_serve(mtx, b2.data(), static_cast<int>(b2.size()), &reply, &length));
    EXPECT_NE(0, rfc_get_last_activity());
}

TEST_F(ServeFixture, RemoteCallToSelf) {
    dval r{};
    ASSERT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "cli", "plain", nullptr, INTERP_NO_CONVERT, &r))
        << estack_top_message(0);
    // "plain" is declared generic, so its result carries the generic mark while the raw type
    // underneath is still integer, here 2 + 3 = 5.
    EXPECT_TRUE(dval_is_generic(&r));
    EXPECT_EQ(BT_INTEGER, dval_raw_basetype(&r));
    EXPECT_EQ(5, dval_get_ival(&r));

    ASSERT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "cli", "procedure", nullptr, INTERP_NO_CONVERT, &r));
    // The remote sum 5 is discarded by prfcall, and 9 is the caller's own constant.
    EXPECT_EQ(9, dval_get_ival(&r));

    ASSERT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "cli", "three_cells", nullptr, INTERP_NO_CONVERT, &r))
        << estack_top_message(0);
    // The destination is the record { "self", 5 }, and the arguments 2 and 4 above it give 6.
    EXPECT_EQ(6, dval_get_ival(&r));

    struct Case {
        const char* function;
        int id;
    };
    // A record on the stack whose count cell lies far away, or past the top, is no destination.
    for (const Case& c : {Case{"four_cells", 4302}, Case{"unset", 4300}, Case{"record_far", 4302},
                          Case{"record_short", 4302}}) {
        // Three of the cases expect the same 4302, so a message left by an earlier one would hide
        // a failure.
        estack_clear(0);
        EXPECT_EQ(0, interp_call(mtx, h.set, OBJID_BAD, "cli", c.function, nullptr, INTERP_NO_CONVERT, &r));
        EXPECT_TRUE(calls_stack_has(c.id)) << c.function;
    }
}

// Succeeds with a pointer that is not null but has length 0. The single byte copied into the
// caller's context is the terminating NUL.
int empty_reply(MTXID mtx, char*, int, char** reply, int* length) {
    *reply = static_cast<char*>(mtx_copy(mtx, "", 1));
    *length = 0;
    return 1;
}

// Also succeeds, but with a null reply, which the caller must tell apart from an empty one.
int no_reply(MTXID, char*, int, char** reply, int* length) {
    *reply = nullptr;
    *length = 0;
    return 1;
}

// Replaces the request handler so that the same "plain" call meets a fixed reply: none at all
// gives a void result, while an empty one makes the call fail with 4306.
TEST_F(ServeFixture, RemoteCallReplies) {
    dval r{};
    rfc_set_request_handler(no_reply);
    ASSERT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "cli", "plain", nullptr, INTERP_NO_CONVERT, &r));
    EXPECT_EQ(BT_VOID, dval_raw_basetype(&r));

    rfc_set_request_handler(empty_reply);
    EXPECT_EQ(0, interp_call(mtx, h.set, OBJID_BAD, "cli", "plain", nullptr, INTERP_NO_CONVERT, &r));
    EXPECT_TRUE(calls_stack_has(4306));
}

}  // namespace
