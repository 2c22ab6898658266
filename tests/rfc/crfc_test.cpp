// Typed client calls: values of every type to a server process and back, the exact result type, the
// empty string array, the life of a text result, and a client-only process that receives a request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rfc/crfc.h"
#include "runtime/value/bnry.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "support/rfc_harness.h"

namespace crfc_test {

using namespace rfctest;

// Answers by function name, whatever result type was asked for:
//   echo(x) -> x; describe(x) -> "TYPE COUNT" (count of an array, else 0); int() -> 7;
//   words() -> array of integers 3, 4, 5; floats() -> array of floats 0.5, 1.5; bin() -> 3 bytes;
//   none() -> no value.
int typed_handler(MTXID mtx, char* body, int length, char** reply, int* reply_length) {
    int kind = 0, rvbt = 0, args_length = 0;
    char *module = nullptr, *function = nullptr, *spare = nullptr, *user = nullptr, *args = nullptr;
    if (!rfc_parse_call_header(body, length, &kind, &rvbt, &module, &function, &spare, &user, &args, &args_length))
        return 0;
    dval arg{};
    if (args_length > 1 && dval_deserialize_deep(mtx, args, static_cast<size_t>(args_length), &arg) == nullptr)
        return 0;
    const std::string f = function;
    dval out{};
    if (f == "echo") {
        out = arg;
    } else if (f == "describe") {
        const std::string d = std::string(dval_type_text(&arg)) + " " +
                              std::to_string(dval_get_basetype(&arg) == BT_ARRAY ? dary_count(&arg) : 0);
        dval_set(&out, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(dstr_create(mtx, d.c_str(), 0)));
    } else if (f == "int") {
        dval_set(&out, BT_INTEGER, INIT, MTXID_BAD, 7);
    } else if (f == "words") {
        const int32_t words[] = {3, 4, 5, 0};
        dval_make_array(mtx, words, BT_INTEGER, &out);
    } else if (f == "floats") {
        const float v[] = {0.5f, 1.5f};
        dval_make_array(mtx, nullptr, BT_FLOAT, &out);
        for (int i = 0; i < 2; ++i) {
            dval e{};
            dval_set(&e, BT_FLOAT, INIT, MTXID_BAD, 0);
            dval_set_fval(&e, v[i]);
            dary_insert(&out, i, &e);
        }
    } else if (f == "bin") {
        dval_set(&out, BT_BINARY, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(bnry_create(mtx, "a\0b", 3)));
    } else {
        return 1;  // none
    }
    dstr* text = dval_serialize_deep(mtx, nullptr, &out);
    if (text == nullptr) return 0;
    *reply = static_cast<char*>(mtx_copy(mtx, dstr_text(text), static_cast<size_t>(dstr_length(text)) + 1));
    *reply_length = dstr_length(text);
    return 1;
}

class Crfc : public testing::Test {
protected:
    void SetUp() override { testhooks::crfc_reset(); }
    void TearDown() override { testhooks::crfc_reset(); }
    Sandbox box_;
};

TEST_F(Crfc, ValuesOfEveryTypeMakeTheRoundTrip) {
    Server server(box_.home() + "/server.err", typed_handler);
    ASSERT_FALSE(server.address().empty());
    const char* at = server.address().c_str();
    ASSERT_EQ(1, crfc_init());
    ASSERT_EQ(1, crfc_connect(at));

    int32_t i = 0;
    EXPECT_EQ(1, crfc_call(at, &i, "m", "echo", int32_t{-42}));
    EXPECT_EQ(-42, i);
    bool b = false;
    EXPECT_EQ(1, crfc_call(at, &b, "m", "echo", true));
    EXPECT_TRUE(b);
    crfc_time t;
    EXPECT_EQ(1, crfc_call(at, &t, "m", "echo", crfc_time{1700000000}));
    EXPECT_EQ(1700000000, t.value);
    double d = 0;
    EXPECT_EQ(1, crfc_call(at, &d, "m", "echo", 2.5));
    EXPECT_EQ(2.5, d);
    const char* s = nullptr;
    EXPECT_EQ(1, crfc_call(at, &s, "m", "echo", std::string("text with blanks")));
    EXPECT_STREQ("text with blanks", s);
    crfc_string_array strings;
    EXPECT_EQ(1, crfc_call(at, &strings, "m", "echo", std::vector<std::string>{"a", "", "c"}));
    ASSERT_EQ(3, strings.count);
    EXPECT_STREQ("a", strings.items[0]);
    EXPECT_STREQ("", strings.items[1]);
    EXPECT_STREQ("c", strings.items[2]);
    EXPECT_EQ(nullptr, strings.items[3]);
    crfc_word_array<BT_INTEGER> words;
    EXPECT_EQ(1, crfc_call(at, &words, "m", "words"));
    ASSERT_EQ(3, words.count);
    EXPECT_EQ(5, words.items[2]);
    EXPECT_EQ(0, words.items[3]);
    crfc_float_array floats;
    EXPECT_EQ(1, crfc_call(at, &floats, "m", "floats"));
    ASSERT_EQ(2, floats.count);
    EXPECT_EQ(1.5f, floats.items[1]);
    crfc_binary bin;
    EXPECT_EQ(1, crfc_call(at, &bin, "m", "bin"));
    ASSERT_EQ(3, bin.length);
    EXPECT_EQ(0, std::memcmp("a\0b", bin.data, 3));
    // No result wanted: the call is made and answered.
    EXPECT_EQ(1, crfc_call(at, nullptr, "m", "none", int32_t{1}));
    // A result wanted and none given is a failure with the reason on the stack.
    estack_clear(0);
    EXPECT_EQ(0, crfc_call(at, &s, "m", "none"));
    EXPECT_EQ(6510, estack_top_id(0));
    estack_clear(0);
}

TEST_F(Crfc, TheResultTypeMustMatchExactly) {
    Server server(box_.home() + "/server.err", typed_handler);
    const char* at = server.address().c_str();
    ASSERT_EQ(1, crfc_connect(at));
    estack_clear(0);
    bool b = false;
    EXPECT_EQ(0, crfc_call(at, &b, "m", "int"));
    EXPECT_FALSE(b);
    crfc_string_array strings;
    EXPECT_EQ(0, crfc_call(at, &strings, "m", "words"));  // an array, of the wrong elements
    EXPECT_EQ(nullptr, strings.items);
    crfc_word_array<BT_TIME> times;
    EXPECT_EQ(0, crfc_call(at, &times, "m", "words"));
    double d = 0;
    EXPECT_EQ(0, crfc_call(at, &d, "m", "int"));
    EXPECT_EQ(nullptr, estack_top());  // nothing pushed
    int32_t i = 0;
    EXPECT_EQ(1, crfc_call(at, &i, "m", "int"));
    EXPECT_EQ(7, i);
}

TEST_F(Crfc, EmptyStringArraysAreSentAsEmptyArrays) {
    Server server(box_.home() + "/server.err", typed_handler);
    const char* at = server.address().c_str();
    ASSERT_EQ(1, crfc_connect(at));
    const char* none[] = {nullptr};
    const char* two[] = {"x", "y", nullptr};
    struct Case {
        crfc_strings list;
        const char* want;
    };
    const Case cases[] = {{crfc_strings{nullptr}, "array(string) 0"},
                          {crfc_strings{none}, "array(string) 0"},
                          {crfc_strings{two}, "array(string) 2"}};
    for (const Case& c : cases) {
        const char* d = nullptr;
        ASSERT_EQ(1, crfc_call(at, &d, "m", "describe", c.list));
        EXPECT_STREQ(c.want, d);
    }
    const char* d = nullptr;
    ASSERT_EQ(1, crfc_call(at, &d, "m", "describe", std::vector<std::string>{}));
    EXPECT_STREQ("array(string) 0", d);
}

TEST_F(Crfc, ATextResultLastsUntilTheNextCall) {
    Server server(box_.home() + "/server.err", typed_handler);
    const char* at = server.address().c_str();
    ASSERT_EQ(1, crfc_connect(at));
    const char* first = nullptr;
    ASSERT_EQ(1, crfc_call(at, &first, "m", "echo", "first"));
    // The layer serves and allocates meanwhile; the text stays.
    pump(3);
    MTXID other = mtx_open(__FILE__, __LINE__);
    mtx_alloc(other, 4096);
    mtx_destroy(other);
    EXPECT_STREQ("first", first);
    const char* second = nullptr;
    ASSERT_EQ(1, crfc_call(at, &second, "m", "echo", "second"));
    EXPECT_STREQ("second", second);
}

TEST_F(Crfc, InitInARunningEngineKeepsItsHandlerAndHook) {
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    auto hook = [] { return 1; };
    rfc_set_poll_hook(hook);
    const std::string own = rfc_get_own_address();
    ASSERT_EQ(1, crfc_init());
    EXPECT_EQ(&handler, rfc_get_request_handler());
    EXPECT_EQ(+hook, rfc_get_poll_hook());
    EXPECT_EQ(own, crfc_own_address());
    // A call to the own address is served here by the engine's handler.
    int32_t i = 0;
    EXPECT_EQ(0, crfc_call(own.c_str(), &i, "m", "f"));  // the echo handler answers no value cell
    EXPECT_EQ(1u, log().size());
    estack_clear(0);
}

TEST_F(Crfc, AnEngineCallingOutBeforeItsInitialisationKeepsItsHandlerAndHook) {
    // The engine installs its request server and poll hook at start; its database layer may fetch
    // the administrator's account before the start-up code initialises the layer.
    ASSERT_STREQ("", rfc_get_own_address());
    auto hook = [] { return 1; };
    rfc_set_poll_hook(hook);
    ASSERT_EQ(1, crfc_init());
    ASSERT_STRNE("", crfc_own_address());
    EXPECT_EQ(&handler, rfc_get_request_handler());
    EXPECT_EQ(+hook, rfc_get_poll_hook());
}

TEST_F(Crfc, AClientOnlyProcessAnswersARequestEmptyAndGoesOn) {
    ASSERT_STREQ("", rfc_get_own_address());
    // A process that serves nothing has installed no request server.
    rfc_set_request_handler(nullptr);
    rfc_set_poll_hook(nullptr);
    ASSERT_EQ(1, crfc_init());
    ASSERT_STRNE("", crfc_own_address());
    EXPECT_NE(&handler, rfc_get_request_handler());
    ASSERT_NE(nullptr, rfc_get_poll_hook());
    EXPECT_EQ(1, rfc_get_poll_hook()());

    // A request by datagram is answered with an empty reply; the loop goes on.
    const int peer = box_.socket_on(SOCK_DGRAM);
    const std::string sender = "t:" + std::to_string(local_port(peer)) + ":127.0.0.1";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(rfc_socket_port(rfc_udp_sock())));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const std::string request = wire(9, "request", sender.c_str(), std::string("0mrouter,f,0,u,"));
    testing::internal::CaptureStderr();
    ASSERT_EQ(static_cast<ssize_t>(request.size()),
              ::sendto(peer, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
    pump(2);
    testing::internal::GetCapturedStderr();
    long id = 0;
    EXPECT_EQ("", reply_body(read_some(peer), &id));
    EXPECT_EQ(9, id);
    EXPECT_TRUE(log().empty());
    estack_clear(0);
}

TEST_F(Crfc, OutOfMemoryRetriesForFiveMinutes) {
    static int64_t now = 1000;
    static int slept = 0;
    testhooks::crfc_set_oom_clock([](int s) { slept += s; }, [] { return now; });
    testhooks::mtx_heap failing{};
    // A heap that refuses everything, ten seconds a time: the handler is asked until it gives up.
    failing.alloc = [](size_t) -> void* {
        now += 10;
        return nullptr;
    };
    failing.resize = [](void*, size_t) -> void* { return nullptr; };
    failing.release = [](void* p) { std::free(p); };
    failing.trim = [] {};
    ASSERT_EQ(1, crfc_init());
    MTXID m = mtx_open(__FILE__, __LINE__);
    ASSERT_NE(nullptr, mtx_alloc(m, 1));  // the context's block table exists
    testhooks::mtx_set_heap(&failing);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, mtx_alloc(m, 64));
    const std::string err = testing::internal::GetCapturedStderr();
    testhooks::mtx_set_heap(nullptr);
    mtx_destroy(m);
    EXPECT_EQ(0u, err.find("Out of Memory, retrying...\n"));
    EXPECT_NE(std::string::npos, err.find("Retrying...\n"));
    EXPECT_NE(std::string::npos, err.find("Aborting...\n"));
    EXPECT_GE(slept, 290);
    EXPECT_LE(slept, 320);
    estack_clear(0);
}

}  // namespace crfc_test
