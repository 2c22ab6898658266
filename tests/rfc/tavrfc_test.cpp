// The router client against the router program: the address file, registration, locate and query
// with their separators, attribute changes, large answers, and the end of a registration with its
// connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rfc/crfc.h"
#include "rfc/tavrfc.h"
#include "support/rfc_harness.h"
#include "support/router_harness.h"

namespace tavrfc_test {

using namespace rfctest;

// A table as a map, and a list of tables as a vector of maps.
using table = std::map<std::string, std::string>;
// Copies a table up to the entry whose name is null; a null table gives an empty map. Each value
// must be non-null, since a std::string is assigned from it. A map keeps no order and only the
// last value of a repeated name, so comparisons made through it say nothing about either.
table to_map(const tavrfc_attr* t) {
    table m;
    for (; t != nullptr && t->name != nullptr; ++t) m[t->name] = t->value;
    return m;
}
// A null list and a list without tables both come out as an empty vector. Tests that must tell a
// failed call from a query without matches therefore compare the raw pointer with nullptr instead.
std::vector<table> to_maps(const tavrfc_attr* const* list) {
    std::vector<table> v;
    for (; list != nullptr && *list != nullptr; ++list) v.push_back(to_map(*list));
    return v;
}
// Copies a null-terminated list of texts, with null itself taken as empty in the same way as in
// to_maps.
std::vector<std::string> strings(char** items) {
    std::vector<std::string> v;
    for (; items != nullptr && *items != nullptr; ++items) v.emplace_back(*items);
    return v;
}

// Both client layers are reset before and after each test, so that no connection, registration or
// remembered address passes from one test to the next. The sandbox is a member, so it is there
// before SetUp runs and is removed only after TearDown.
class Tavrfc : public testing::Test {
protected:
    void SetUp() override {
        testhooks::crfc_reset();
        testhooks::tavrfc_reset();
    }
    void TearDown() override {
        testhooks::crfc_reset();
        testhooks::tavrfc_reset();
    }
    Sandbox box_;
};

TEST_F(Tavrfc, TheAddressFile) {
    struct Case {
        std::string file;
        std::string want;
    };
    const Case cases[] = {
        {"host:4000:127.0.0.1\n", "host:4000:127.0.0.1"},
        {"host:4000:127.0.0.1 and more", "host:4000:127.0.0.1"},
        {"a:1:10.0.0.1\tb", "a:1:10.0.0.1"},
        {"a:1:10.0.0.1\r\n", "a:1:10.0.0.1"},
        {std::string(300, 'x'), std::string(256, 'x')},
        {"\nlater", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The reset comes before each new file, so that nothing kept from the previous case can
        // answer for this one.
        testhooks::tavrfc_reset();
        box_.write_file("etc/_router.adr", c.file);
        EXPECT_EQ(c.want, tavrfc_read_router_address());
        // The two functions report an empty address differently: the reader returns "", the
        // accessor null. A caller of the accessor needs only the null check.
        if (c.want.empty()) {
            EXPECT_EQ(nullptr, tavrfc_router_address());
        } else {
            EXPECT_STREQ(c.want.c_str(), tavrfc_router_address());
        }
    }

    // No file, no home: a line on the standard output and no address.
    std::filesystem::remove(box_.home() + "/etc/_router.adr");
    testhooks::tavrfc_reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, tavrfc_router_address());
    std::string out = testing::internal::GetCapturedStdout();
    // Position 0 means that nothing is printed before the message. The directory in the middle is
    // left unchecked, as it differs with each sandbox.
    EXPECT_EQ(0u, out.find("Cannot open router address file: "));
    EXPECT_NE(std::string::npos, out.find("_router.adr\n"));
    unsetenv("VRK_HOME");
    // Each change of VRK_HOME is followed by env_reset, so that the library looks at the variable
    // afresh. The same pair of steps below puts the sandbox's home back.
    testhooks::env_reset();
    testing::internal::CaptureStdout();
    EXPECT_STREQ("", tavrfc_read_router_address());
    EXPECT_EQ("Unknown VRK_HOME environment variable.\n", testing::internal::GetCapturedStdout());
    setenv("VRK_HOME", box_.home().c_str(), 1);
    testhooks::env_reset();
}

TEST_F(Tavrfc, QueryAnswersAreSplitAtTheSeparators) {
    struct Case {
        std::vector<const char*> list;
        std::vector<table> want;
    };
    // Separators only divide: leading, doubled or trailing ones add no empty table. A name with no
    // value before a separator or the end gets "", so k, v, dangling, NEXT, x, y gives {k: v,
    // dangling: ""} and {x: y}; the name must not swallow the separator as its value.
    const Case cases[] = {
        {{}, {}},
        {{"process", "a", "user", "u"}, {{{"process", "a"}, {"user", "u"}}}},
        {{"process", "a", TAVRFC_NEXT, "process", "b", "host", "h"},
         {{{"process", "a"}}, {{"process", "b"}, {"host", "h"}}}},
        {{"process", "a", TAVRFC_NEXT}, {{{"process", "a"}}}},
        {{TAVRFC_NEXT, TAVRFC_NEXT, "k", "v"}, {{{"k", "v"}}}},
        {{"k", "v", "dangling", TAVRFC_NEXT, "x", "y"}, {{{"k", "v"}, {"dangling", ""}}, {{"x", "y"}}}},
    };
    for (const Case& c : cases) {
        std::vector<const char*> list = c.list;
        // The splitter gets no length and needs the closing null; the first case is thus a list
        // holding just that null.
        list.push_back(nullptr);
        EXPECT_EQ(c.want, to_maps(tavrfc_split_tables(list.data())));
    }
    EXPECT_EQ(std::vector<table>{}, to_maps(tavrfc_split_tables(nullptr)));
}

TEST_F(Tavrfc, TheAttributeListPutsTheCallersPairsFirst) {
    tavrfc_record r;
    r.process = "p";
    r.pid = "12";
    // A null value goes out as "", which keeps names and values in step in the flat list. The user
    // is not set in this record, and no pair is made for it, unlike the null attribute.
    r.attrs = {{"host", "h"}, {"empty", nullptr}};
    const std::vector<std::string> want{"host", "h", "empty", "", "process", "p", "pid", "12"};
    EXPECT_EQ(want, tavrfc_attr_list(&r));
    EXPECT_TRUE(tavrfc_attr_list(nullptr).empty());
}

TEST_F(Tavrfc, InitWithoutARecordRegistersNothing) {
    routertest::Router router(box_.home() + "/router.err");
    ASSERT_FALSE(router.address().empty());
    // A missing record and an empty process name both count as success without registering, and
    // neither opens a connection to the router.
    EXPECT_EQ(1, tavrfc_init(nullptr));
    EXPECT_EQ(0, tavrfc_registered());
    EXPECT_EQ(0, tavrfc_router_connected());
    tavrfc_record empty_name;
    empty_name.process = "";
    EXPECT_EQ(1, tavrfc_init(&empty_name));
    EXPECT_EQ(0, tavrfc_registered());
    // A later call with a process name registers.
    tavrfc_record r;
    r.process = "late";
    EXPECT_EQ(1, tavrfc_init(&r));
    EXPECT_EQ(1, tavrfc_registered());
    EXPECT_EQ(1, tavrfc_router_connected());
    EXPECT_EQ(1u, to_maps(tavrfc_query_all(&r)).size());
}

TEST_F(Tavrfc, RegisterLocateAndQueryAgainstTheRouter) {
    routertest::Router router(box_.home() + "/router.err");
    ASSERT_FALSE(router.address().empty());
    // Both clients use the same process name and differ in their attributes, so a query by process
    // finds two and one by host picks a single one.
    tavrfc_record ess_a;
    ess_a.process = "vrk_ess";
    ess_a.attrs = {{"host", "alpha"}, {"essport", "7001"}};
    tavrfc_record ess_b;
    ess_b.process = "vrk_ess";
    ess_b.attrs = {{"ComputerName", "BETA"}, {"host", "beta"}, {"essport", "7002"}};
    // Held by pointer so that this client can be ended in the middle of the test while b stays
    // registered.
    auto a = std::make_unique<routertest::Client>(ess_a);
    routertest::Client b(ess_b);
    ASSERT_TRUE(a->registered());
    ASSERT_TRUE(b.registered());

    tavrfc_record me;
    me.process = "tester";
    me.user = "someone";
    me.pid = "42";
    ASSERT_EQ(1, tavrfc_init(&me));
    EXPECT_EQ(1, tavrfc_init(nullptr));  // registered: at once

    tavrfc_record ess;
    ess.process = "vrk_ess";
    EXPECT_EQ(2u, strings(tavrfc_locate(&ess)).size());
    std::vector<table> tables = to_maps(tavrfc_query_all(&ess));
    ASSERT_EQ(2u, tables.size());
    // The checks by index rely on the router answering in the order in which the two clients were
    // started.
    EXPECT_EQ("alpha", tables[0]["host"]);
    EXPECT_EQ("7001", tables[0]["essport"]);
    EXPECT_EQ("BETA", tables[1]["ComputerName"]);
    // The client gave no address attribute, yet the table has one, and locate below returns that
    // same text for beta.
    EXPECT_FALSE(tables[1]["address"].empty());
    tavrfc_record beta;
    // No process is set here: attributes alone are enough to match.
    beta.attrs = {{"host", "beta"}};
    EXPECT_EQ(std::vector<std::string>{tables[1]["address"]}, strings(tavrfc_locate(&beta)));
    tavrfc_record nobody;
    nobody.process = "nobody";
    EXPECT_TRUE(strings(tavrfc_locate(&nobody)).empty());
    EXPECT_TRUE(to_maps(tavrfc_query_all(&nobody)).empty());
    EXPECT_EQ(3u, to_maps(tavrfc_query_all(nullptr)).size());  // an empty query matches all

    // Own attributes: added, replaced, deleted, registered again.
    table mine = to_map(tavrfc_attributes("tester"));
    EXPECT_EQ("someone", mine["user"]);
    EXPECT_EQ("42", mine["pid"]);
    // An own table can be looked up by process name, as here, or by address, as after the changes
    // below.
    EXPECT_EQ(rfc_get_own_address(), mine["address"]);
    tavrfc_record more;
    // One new name and one that exists already: db is added, while the user "someone" is replaced
    // rather than listed twice.
    more.attrs = {{"db", "/data/repo"}, {"user", "other"}};
    EXPECT_EQ(1, tavrfc_add_attrs(&more));
    // Deleting a name that is not there does not make the call fail, and pid is still removed.
    const char* gone[] = {"pid", "missing", nullptr};
    EXPECT_EQ(1, tavrfc_delete_attrs(gone));
    mine = to_map(tavrfc_attributes(rfc_get_own_address()));
    EXPECT_EQ("/data/repo", mine["db"]);
    EXPECT_EQ("other", mine["user"]);
    EXPECT_EQ(0u, mine.count("pid"));
    // Registering again replaces the whole table instead of merging into it, so the db added above
    // is gone.
    EXPECT_EQ(1, tavrfc_reregister(&me));
    EXPECT_EQ(0u, to_map(tavrfc_attributes("tester")).count("db"));
    EXPECT_TRUE(to_map(tavrfc_attributes("nobody")).empty());

    // A registration ends with its process's connection.
    a.reset();
    // The router notices the closed connection in its own time, so the query is repeated for up to
    // 100 times 50 ms, about 5 seconds. If the loop runs out, the assertion after it fails.
    for (int i = 0; i < 100 && to_maps(tavrfc_query_all(&ess)).size() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tables = to_maps(tavrfc_query_all(&ess));
    ASSERT_EQ(1u, tables.size());
    EXPECT_EQ("beta", tables[0]["host"]);
}

TEST_F(Tavrfc, LargeAnswersArriveWhole) {
    routertest::Router router(box_.home() + "/router.err");
    tavrfc_record big;
    big.process = "big";
    std::vector<std::string> texts;
    for (int i = 0; i < 4000; ++i) texts.push_back("attribute_" + std::to_string(i));
    // The attributes hold bare pointers into texts, so texts is filled completely first: a
    // push_back that moved the vector's storage would leave earlier pointers dangling. It must
    // also outlive the calls that use big. Names and values together come to about 110,000
    // characters.
    for (const std::string& t : texts) big.attrs.push_back({t.c_str(), t.c_str()});
    ASSERT_EQ(1, tavrfc_init(&big));
    tavrfc_record query;
    query.process = "big";
    const std::vector<table> tables = to_maps(tavrfc_query_all(&query));
    ASSERT_EQ(1u, tables.size());
    EXPECT_EQ(4002u, tables[0].size());  // the pairs, process and address
    EXPECT_EQ("attribute_3999", tables[0].at("attribute_3999"));
}

TEST_F(Tavrfc, WaitingWhileTheRouterConnectionLasts) {
    routertest::Router router(box_.home() + "/router.err");
    tavrfc_record r;
    r.process = "waiter";
    ASSERT_EQ(1, tavrfc_init(&r));
    EXPECT_EQ(1, tavrfc_wait_router(-1));
    // The wait of one second has to last nearly that long while the connection holds; the bound of
    // 900 ms leaves some room for timer rounding. Once the router is stopped, the wait returns 0
    // and the client no longer counts as connected.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, tavrfc_wait_router(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    router.stop();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, tavrfc_wait_router(0));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, tavrfc_router_connected());
    estack_clear(0);
}

TEST_F(Tavrfc, WithoutARouterEveryCallFails) {
    // The sandbox has no address file yet, and the complaints about it are kept out of the test's
    // output. The failed queries return null, which differs from the empty list given when nothing
    // matches.
    testing::internal::CaptureStdout();
    tavrfc_record r;
    r.process = "alone";
    EXPECT_EQ(0, tavrfc_init(&r));
    EXPECT_EQ(nullptr, tavrfc_query_all(&r));
    EXPECT_EQ(nullptr, tavrfc_locate(&r));
    EXPECT_EQ(nullptr, tavrfc_attributes("alone"));
    EXPECT_EQ(0, tavrfc_add_attrs(&r));
    EXPECT_EQ(0, tavrfc_register(nullptr));
    testing::internal::GetCapturedStdout();
    // An address nobody listens at: the connection fails with the reason on the stack.
    box_.write_file("etc/_router.adr", "nobody:1:127.0.0.1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, tavrfc_register(&r));
    testing::internal::GetCapturedStderr();
    EXPECT_NE(nullptr, estack_top());
    estack_clear(0);
}

}  // namespace tavrfc_test

namespace tavrfc_test {

TEST_F(Tavrfc, TheRouterRefusesWhatDoesNotFitItsFunctions) {
    // The calls below go through crfc directly, since the tavrfc functions would build well-formed
    // arguments and could not send these mismatches.
    routertest::Router router(box_.home() + "/router.err", {"--help-url", "http://helphost:8123/doc"});
    const std::string at = router.address();
    ASSERT_EQ(1, crfc_connect(at.c_str()));
    const char* url = nullptr;
    EXPECT_EQ(1, crfc_call(at.c_str(), &url, "router", "get_help_url"));
    EXPECT_STREQ("http://helphost:8123/doc", url);

    bool b = true;
    int32_t i = 0;
    crfc_string_array list;
    struct Case {
        const char* what;
        int ok;
    };
    // The calls run in order while this array is being filled; the loop afterwards only checks
    // their results. The C++ type of each argument decides what is sent, hence the explicit
    // int32_t: post_message with int32_t{1} in place of its first text is refused.
    const Case cases[] = {
        {"a result of another type", crfc_call(at.c_str(), &i, "router", "get_help_url")},
        {"an argument of another type", crfc_call(at.c_str(), &b, "router", "post_message", int32_t{1}, "v", int32_t{1})},
        {"too few arguments", crfc_call(at.c_str(), &b, "router", "post_message", "n", "v")},
        {"too many arguments", crfc_call(at.c_str(), &url, "router", "get_help_url", int32_t{1})},
        {"an unknown function", crfc_call(at.c_str(), &b, "router", "reboot")},
        {"another module", crfc_call(at.c_str(), &url, "other", "get_help_url")},
        {"an odd attribute list", crfc_call(at.c_str(), &list, "router", "locate_new", std::vector<std::string>{"x"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, c.ok);
    }
    estack_clear(0);
    // Registration with an odd list is answered false; the router serves on.
    EXPECT_EQ(1, crfc_call(at.c_str(), &b, "router", "register_new", std::vector<std::string>{"process"}));
    // There are two levels of answer: crfc_call returning 1 says that the router ran the function,
    // and b carries the function's own verdict.
    EXPECT_FALSE(b);
    EXPECT_EQ(1, crfc_call(at.c_str(), &b, "router", "post_message", "", "v", int32_t{1}));
    EXPECT_FALSE(b);
    // A caller asking for a generic result gets the value marked so.
    std::string body = std::string(rfc_make_call_header(0, BT_GENERIC, "router", "get_help_url"));
    char* reply = nullptr;
    int length = 0;
    const MTXID m = mtx_open(__FILE__, __LINE__);
    // The request is only a header built by hand, without arguments, because the result type has
    // to be set to BT_GENERIC, which differs from the text that get_help_url returns.
    ASSERT_EQ(1, rfc_call(m, at.c_str(), 0, body.c_str(), static_cast<int>(body.size()), &reply, &length));
    dval cell{};
    ASSERT_NE(nullptr, dval_deserialize_deep(m, reply, static_cast<size_t>(length), &cell));
    EXPECT_EQ(BT_GENERIC, dval_get_basetype(&cell));
    // Until this mark is cleared the cell reports BT_GENERIC as its type; afterwards it reads as
    // the plain text it holds.
    dval_set_generic(&cell, 0);
    EXPECT_STREQ("http://helphost:8123/doc", dval_get_str(&cell));
    mtx_destroy(m);

    // Ended with SIGTERM, it takes its address file away.
    EXPECT_TRUE(std::filesystem::exists(box_.home() + "/etc/_router.adr"));
    EXPECT_EQ(0, router.stop(SIGTERM));
    EXPECT_FALSE(std::filesystem::exists(box_.home() + "/etc/_router.adr"));
}

}  // namespace tavrfc_test
