// The remote-call builtins: callback names, the trampolines into Tavrin (listen, per connection,
// idle), the blocks of connection names, the trace flag, privileges around a call, and the rows
// through the dispatcher.
#include <gtest/gtest.h>

#include <string>

#include "builtins/arfc.h"
#include "support/calls_support.h"
#include "support/exec_harness.h"
#include "support/rfc_harness.h"

namespace {

using rfctest::Sandbox;
using rfctest::Server;

const char kCallbacks[] = R"(.file "cb.tv"
.global seen : string = ""
.func on_event(addr : string, ev : string)
    push    @seen
    concat  %ev
    concat  " "
    concat  %addr
    concat  ";"
    passign @seen
    fret
.endfunc
.func broken(addr : string, ev : string)
    pccall  nosuch:Nothing/0 -> void
    fret
.endfunc
.func get() : string
    fret    @seen
.endfunc
.func clear()
    push    ""
    passign @seen
    fret
.endfunc
)";

class ArfcTest : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::arfc_reset();
        testhooks::interp_reset();
        calls_install();
    }
    void TearDown() override {
        testhooks::arfc_reset();
        estack_clear(0);
    }
    std::string seen(exec_harness& h) {
        char* text = nullptr;
        if (!interp_call_by_name(h.mtx, BT_STRING, 0, &text, "cb", "get")) return "<failed>";
        std::string out = text != nullptr ? text : "";
        interp_call_by_name(h.mtx, BT_VOID, 0, nullptr, "cb", "clear");
        return out;
    }
};

TEST_F(ArfcTest, CallbackNames) {
    struct Case {
        const char* name;
        int ok;
        const char* module;
        const char* function;
    };
    const std::string long_part(ARFC_NAME_MAX, 'm');
    const std::string too_long(ARFC_NAME_MAX + 1, 'm');
    const std::string at_limit = long_part + ":" + long_part;
    const std::string over_module = too_long + ":f";
    const std::string over_function = "m:" + too_long;
    const Case cases[] = {
        {"", 1, "", ""},
        {"mod:fn", 1, "mod", "fn"},
        {"mod:fn:x", 1, "mod", "fn:x"},  // the first ":" splits
        {"nocolon", 0, "", ""},
        {":fn", 0, "", ""},
        {"mod:", 0, "", ""},
        {at_limit.c_str(), 1, long_part.c_str(), long_part.c_str()},
        {over_module.c_str(), 0, "", ""},
        {over_function.c_str(), 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char module[ARFC_NAME_MAX + 1];
        char function[ARFC_NAME_MAX + 1];
        EXPECT_EQ(c.ok, arfc_split_name(c.name, module, function));
        if (c.ok) {
            EXPECT_STREQ(c.module, module);
            EXPECT_STREQ(c.function, function);
        }
    }
    // A name that does not parse touches nothing.
    EXPECT_EQ(0, Arfc_listen(0, "nocolon"));
    EXPECT_EQ(0, Arfc_rfc_connect("h:1:127.0.0.1", "mod:"));
    EXPECT_EQ(0, testhooks::arfc_live_blocks());
}

TEST_F(ArfcTest, ListenTrampolineCallsTavrin) {
    Sandbox box;
    exec_harness h{testing::TempDir()};
    ASSERT_GE(h.load("cb", kCallbacks), 0) << h.asm_errors;
    ASSERT_EQ(1, Arfc_rfc_init(0, 0, 4));
    // The integer is not used: the socket is the one initialisation opened.
    ASSERT_EQ(1, Arfc_listen(12345, "cb:on_event"));
    const int fd = rfctest::tcp_connect(rfc_socket_port(rfc_listen_sock()));
    ASSERT_GE(fd, 0);
    rfctest::write_all(fd, rfc_format_address_msg("addr:9:127.0.0.1"));
    rfctest::pump(3);
    EXPECT_EQ("connected addr:9:127.0.0.1;", seen(h));
    ::close(fd);
    rfctest::pump(3);
    EXPECT_EQ("lost addr:9:127.0.0.1;", seen(h));

    // An empty name listens without Tavrin calls.
    Arfc_rfc_free_all_conns();
    ASSERT_EQ(1, Arfc_rfc_init(0, 0, 4));
    ASSERT_EQ(1, Arfc_listen(0, ""));
    const int quiet = rfctest::tcp_connect(rfc_socket_port(rfc_listen_sock()));
    rfctest::write_all(quiet, rfc_format_address_msg("quiet:9:127.0.0.1"));
    rfctest::pump(3);
    EXPECT_EQ(1, Arfc_rfc_connected("quiet:9:127.0.0.1"));
    EXPECT_EQ("", seen(h));
    ::close(quiet);
}

TEST_F(ArfcTest, ConnectionNamesAreFreedOnce) {
    Sandbox box;
    exec_harness h{testing::TempDir()};
    ASSERT_GE(h.load("cb", kCallbacks), 0) << h.asm_errors;
    // The servers are made before this process has sockets of its own (see Server).
    auto kept = std::make_unique<Server>(box.home() + "/kept.err");
    std::unique_ptr<Server> going[2] = {std::make_unique<Server>(box.home() + "/going0.err"),
                                        std::make_unique<Server>(box.home() + "/going1.err")};
    ASSERT_EQ(1, Arfc_rfc_init(0, 0, 4));

    // No name: connected, no block, no Tavrin call when it goes.
    ASSERT_EQ(1, Arfc_rfc_connect(kept->address().c_str(), ""));
    EXPECT_EQ(0, testhooks::arfc_live_blocks());
    EXPECT_EQ(1, Arfc_rfc_free_conn(kept->address().c_str()));
    EXPECT_EQ("", seen(h));

    // A name: the block lives with the connection; an explicit free frees it.
    ASSERT_EQ(1, Arfc_rfc_connect(kept->address().c_str(), "cb:on_event"));
    EXPECT_EQ(1, testhooks::arfc_live_blocks());
    EXPECT_EQ(1, Arfc_rfc_free_conn(kept->address().c_str()));
    EXPECT_EQ(0, testhooks::arfc_live_blocks());

    // The peer goes: "lost" reaches Tavrin and frees the block, also when the Tavrin call fails.
    const char* names[2] = {"cb:on_event", "cb:broken"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        const std::string address = going[i]->address();
        ASSERT_EQ(1, Arfc_rfc_connect(address.c_str(), names[i]));
        EXPECT_EQ(1, testhooks::arfc_live_blocks());
        going[i].reset();
        testing::internal::CaptureStderr();
        for (int n = 0; n < 100 && Arfc_rfc_connected(address.c_str()); ++n) {
            rfc_wait(nullptr, 0, -1);
            ::usleep(20000);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, Arfc_rfc_connected(address.c_str()));
        EXPECT_EQ(0, testhooks::arfc_live_blocks());
        EXPECT_EQ(i == 0 ? "lost " + address + ";" : "", seen(h));
        estack_clear(0);
    }

    // A connect that fails frees its block at once; so does a start by a daemon that cannot be
    // reached (-1), and a name that does not parse fails the start (1) before anything is sent.
    EXPECT_EQ(0, Arfc_rfc_connect("nohost.invalid:1:127.0.0.9", "cb:on_event"));
    EXPECT_EQ(0, testhooks::arfc_live_blocks());
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, Arfc_rfc_connect_esd_engine("", "nohost.invalid:1:127.0.0.9", "user", "secret", "db", "log",
                                              "cb:on_event"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, testhooks::arfc_live_blocks());
    EXPECT_EQ(1, Arfc_rfc_connect_esd_engine("", "nohost.invalid:1:127.0.0.9", "user", "secret", "db", "log",
                                             "nocolon"));
    EXPECT_EQ(0, Arfc_rfc_terminate_esd("nohost.invalid:1:127.0.0.9"));
    estack_clear(0);
    // Shutting the layer down frees the blocks of the connections it closes.
    ASSERT_EQ(1, Arfc_rfc_connect(kept->address().c_str(), "cb:on_event"));
    EXPECT_EQ(1, testhooks::arfc_live_blocks());
    Arfc_rfc_free_all_conns();
    EXPECT_EQ(0, testhooks::arfc_live_blocks());
    estack_clear(0);
}

TEST_F(ArfcTest, IdleTrampolineAndSettings) {
    Sandbox box;
    exec_harness h{testing::TempDir()};
    ASSERT_GE(h.load("cb", kCallbacks), 0) << h.asm_errors;
    Arfc_set_timestamp("cb", "on_event", 120);
    EXPECT_EQ(120, Arfc_get_timeout());
    rfc_set_last_activity(static_cast<time_t>(rfc_now() - 190));
    EXPECT_EQ(1, rfc_check_idle(rfc_now()));
    EXPECT_EQ("3 2;", seen(h));  // (interval, idle) as the two strings
    Arfc_unset_timestamp();
    EXPECT_EQ(0, Arfc_get_timeout());
    EXPECT_EQ(300, Arfc_set_timeout(300));
    // Names over 131 characters are refused and leave the callback as it was.
    Arfc_set_timestamp(std::string(ARFC_NAME_MAX + 1, 'm').c_str(), "f", 60);
    EXPECT_EQ(4301, estack_top_id(0));
    EXPECT_EQ(300, Arfc_get_timeout());
    estack_clear(0);

    // The trace flag returns its previous value.
    EXPECT_EQ(0, Arfc_set_Rfc_dump(1));
    EXPECT_EQ(1, Arfc_set_Rfc_dump(0));
    EXPECT_EQ(0, Arfc_set_Rfc_dump(0));

    // Identity.
    Arfc_set_caller("c:1:1.2.3.4");
    EXPECT_STREQ("c:1:1.2.3.4", Arfc_caller_addr());
    Arfc_set_master("m:2:1.2.3.4");
    EXPECT_STREQ("m:2:1.2.3.4", Arfc_master_addr());
    Arfc_set_perm_user("alice");
    EXPECT_STREQ("alice", rfc_get_user());
    // A name of 100 characters is refused with an error; alice is no longer the session's user.
    Arfc_set_perm_user(std::string(100, 'b').c_str());
    EXPECT_EQ(6510, estack_top_id(0));
    EXPECT_STREQ("", rfc_get_user());
    estack_clear(0);
    Arfc_set_perm_role(std::string(100, 'r').c_str());
    EXPECT_EQ(6510, estack_top_id(0));
    EXPECT_EQ(0, rfc_get_privileges());
    estack_clear(0);
    EXPECT_EQ(1, Arfc_addrs_equal("h1:10:1.2.3.4", "h2:10:5.6.7.8:1.2.3.4"));
    EXPECT_EQ(4711, Arfc_get_addr_port("h:4711:1.2.3.4"));
    EXPECT_EQ(-1, Arfc_get_addr_port("h"));
    EXPECT_STREQ("127.0.0.1", Arfc_hostaddr_from_name("localhost"));
    EXPECT_STRNE("", Arfc_host_unalias("localhost"));
    EXPECT_STREQ("", Arfc_host_unalias("nohost.invalid"));
    EXPECT_EQ(6517, estack_top_id(0));
    estack_clear(0);
    ASSERT_EQ(1, Arfc_rfc_init(0, 0, 4));
    EXPECT_STREQ("127.0.0.1", Arfc_host_addr());
    EXPECT_STRNE("", Arfc_host_name());
    EXPECT_STREQ(rfc_get_own_address(), Arfc_self_addr());
}

TEST_F(ArfcTest, PrivilegesAreRestoredWhateverTheOutcome) {
    exec_harness h{testing::TempDir()};
    ASSERT_GE(h.load("cb", kCallbacks), 0) << h.asm_errors;
    rfc_set_privileges(5);
    dval not_array{};
    dval_set(&not_array, BT_INTEGER, INIT, MTXID_BAD, 1);
    EXPECT_EQ(nullptr, Arfc_call_by_name2_with_priv("self", "cb", "get", &not_array, 0, 0x2000));
    EXPECT_EQ(5, Arfc_get_active_privilege());
    const char* none[] = {nullptr};
    dval args{};
    ASSERT_EQ(1, dval_make_generic_array(h.mtx, none, 0, &args));
    dval_set_generic(&args, 1);
    EXPECT_EQ(nullptr, Arfc_call_by_name2_with_priv("self", "cb", "nosuch", &args, 0, 0x2000));
    EXPECT_EQ(5, Arfc_get_active_privilege());
    EXPECT_NE(nullptr, Arfc_call_by_name2_with_priv("self", "cb", "get", &args, 0, 0x2000));
    EXPECT_EQ(5, Arfc_get_active_privilege());
    estack_clear(0);
}

// Rows through the dispatcher, from Tavrin code.
TEST_F(ArfcTest, RowsThroughTheDispatcher) {
    exec_harness h{testing::TempDir()};
    ASSERT_GE(h.load("use", R"(.file "use.tv"
.func dump() : integer
    push    #1
    ccall   rfc:Arfc_set_Rfc_dump/1 -> integer
    push    #0
    ccall   rfc:Arfc_set_Rfc_dump/1 -> integer
    add     $0
    fret    $0
.endfunc
.func port(a : string) : integer
    push    %a
    ccall   rfc:Arfc_get_addr_port/1 -> integer
    fret    $0
.endfunc
.func sev() : integer
    push    #0
    ccall   emi:Emi_topsev/1 -> integer
    fret    $0
.endfunc
.func sig() : integer
    push    #3
    push    #4
    ccall   unix:Unix_kill/2 -> integer
    fret    $0
.endfunc
)"),
              0)
        << h.asm_errors;
    struct Case {
        const char* function;
        std::initializer_list<interp_arg> args;
        int32_t expect;
    };
    const Case cases[] = {
        {"dump", {}, 1},  // 0 (it was off) + 1 (it was on)
        {"port", {interp_arg::string("h:4711:1.2.3.4")}, 4711},
        {"sev", {}, 5},  // nothing on the stack
        {"sig", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        estack_clear(0);
        int32_t got = -99;
        ASSERT_EQ(1, interp_call_by_name(h.mtx, BT_INTEGER, 0, &got, "use", c.function, c.args))
            << estack_top_message(0);
        EXPECT_EQ(c.expect, got);
    }
}

}  // namespace
