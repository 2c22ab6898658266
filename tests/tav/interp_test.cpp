// Calls from native code into Tavrin: argument conversion, module initialisation, the link cache,
// calls by name with result conversion, the call counter and remote calls by name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "support/calls_support.h"
#include "support/exec_harness.h"
#include "tav/interp.h"

namespace interp_test {

const char kConv[] = R"(.file "conv.tv"
.func next(a : integer, b : string) : integer
    ipush   %a
    add     #1
    fret    $0
.endfunc
.func text(a : integer, b : string) : string
    push    %b
    fret    $0
.endfunc
.func gen(g : generic) : integer
    fret    #1
.endfunc
.func arr(a : array of integer) : integer
    fret    #2
.endfunc
.func nothing()
    fret
.endfunc
.func join(a : string, b : string) : string
    push    %a
    concat  %b
    fret    $0
.endfunc
)";

const char kInits[] = R"(.file "inits.tv"
.global runs : integer = 0
.func __INIT__()
    pinc/1  @runs
    fcall   inits:runs_now/0
    pop
    fret
.endfunc
.func runs_now() : integer
    fret    @runs
.endfunc
)";

const char kBadInit[] = R"(.file "badinit.tv"
.func __INIT__()
    pfcall  nowhere:f/0
    fret
.endfunc
.func f() : integer
    fret    #3
.endfunc
)";

const char kNoInit[] = R"(.file "noinit.tv"
.func run() : integer
    fret    #5
.endfunc
)";

const char kForms[] = R"(.file "forms.tv"
.global count : integer = 4
.func imm() : integer
    fret    #5
.endfunc
.func param(a : integer, b : integer) : integer
    fret    %b
.endfunc
.func top(a : integer) : integer
    ipush   %a
    add     #1
    fret    $0
.endfunc
.func below(a : integer) : integer
    ipush   %a
    ipush   #9
    fret    $1
.endfunc
.func gen(g : generic) : integer
    fret    %g
.endfunc
.func word(a : integer, b : string) : string
    fret    %b
.endfunc
.func copied(a : integer, b : string) : string
    push    %b
    fret    $0
.endfunc
.func global() : integer
    fret    @count
.endfunc
.func nothing()
    fret
.endfunc
.func beyond() : integer
    fret    $3
.endfunc
)";

struct InterpFixture : testing::Test {
    exec_harness h{testing::TempDir()};
    MTXID mtx = mtx_open("tests/interp", __LINE__);

    void SetUp() override {
        calls_install();
        ASSERT_GE(h.load("conv", kConv), 0) << h.asm_errors;
        ASSERT_GE(h.load("inits", kInits), 0) << h.asm_errors;
        ASSERT_GE(h.load("badinit", kBadInit), 0) << h.asm_errors;
        ASSERT_GE(h.load("noinit", kNoInit), 0) << h.asm_errors;
        ASSERT_GE(h.load("forms", kForms), 0) << h.asm_errors;
    }

    tavargs* words(std::initializer_list<const char*> list) {
        tavargs* a = interp_args_create(mtx);
        for (const char* w : list) EXPECT_EQ(1, interp_add_string_arg(a, w));
        return a;
    }
};

TEST_F(InterpFixture, ConversionTable) {
    struct Case {
        const char* function;
        std::vector<const char*> words;
        int ok;
        int error;      // message on failure
        int32_t value;  // integer result on success
    };
    const Case cases[] = {
        {"next", {"7", "abc"}, 1, 0, 8},
        {"next", {"7", "abc", "extra"}, 0, 3004, 0},
        {"next", {"7"}, 0, 3002, 0},
        {"arr", {"x"}, 0, 3003, 0},
        {"nothing", {"x"}, 0, 3004, 0},
    };
    for (const Case& c : cases) {
        estack_clear(0);
        tavargs* a = interp_args_create(mtx);
        for (const char* w : c.words) ASSERT_EQ(1, interp_add_string_arg(a, w));
        dval r{};
        EXPECT_EQ(c.ok, interp_call(mtx, h.set, OBJID_BAD, "conv", c.function, a, INTERP_CONVERT, &r)) << c.function;
        if (c.ok) EXPECT_EQ(c.value, dval_get_ival(&r)) << c.function;
        else EXPECT_EQ(c.error, estack_top_id(0)) << c.function;
    }

    tavargs* a = words({"7", "abc"});
    dval r{};
    ASSERT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "conv", "text", a, INTERP_CONVERT, &r));
    EXPECT_STREQ("abc", dval_get_str(&r));
    EXPECT_EQ(BT_INTEGER, dval_get_basetype(&a->cells[0]));

    // A generic parameter marks its argument.
    tavargs* g = words({"some text"});
    ASSERT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "conv", "gen", g, INTERP_CONVERT, &r)) << estack_top_message(0);
    EXPECT_TRUE(dval_is_generic(&g->cells[0]));

    // Without conversion nothing is checked.
    tavargs* exact = interp_args_create(mtx);
    ASSERT_EQ(1, interp_add_integral_arg(exact, 41, BT_INTEGER));
    ASSERT_EQ(1, interp_add_string_arg(exact, "abc"));
    EXPECT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "conv", "next", exact, INTERP_NO_CONVERT, &r));
    EXPECT_EQ(42, dval_get_ival(&r));
}

TEST_F(InterpFixture, ArgumentListLimitAndVoidResult) {
    tavargs* a = interp_args_create(mtx);
    for (int i = 0; i < INTERP_MAXARGS; ++i) ASSERT_EQ(1, interp_add_integral_arg(a, i, BT_INTEGER));
    EXPECT_EQ(0, interp_add_integral_arg(a, 20, BT_INTEGER));
    EXPECT_EQ(3004, estack_top_id(0));
    EXPECT_EQ(INTERP_MAXARGS, a->numargs);
    EXPECT_EQ(1, interp_args_free(a));

    dval r{};
    ASSERT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "conv", "nothing", nullptr, INTERP_CONVERT, &r));
    EXPECT_EQ(BT_VOID, dval_raw_basetype(&r));
    EXPECT_TRUE(dval_has_init(&r));
}

// A native caller gets the result of every form a FRET names it in: an immediate value, a parameter,
// a stack slot at the top or below it, a generic cell, a string the caller's frame or the callee
// owns, a global (through the pointer to it), none; and the operand routines' failure for a stack
// slot the function does not have. Called by name and as the request server calls alike.
TEST_F(InterpFixture, ResultsOfEveryReturnFormReachTheNativeCaller) {
    struct Case {
        const char* function;
        std::vector<int32_t> numbers;  // the arguments: these integers, then the text if any
        int ok;
        int basetype;
        bool generic;
        int32_t value;     // an integral result
        const char* text;  // a string result (and the last argument)
    };
    const Case cases[] = {
        {"imm", {}, 1, BT_INTEGER, false, 5, nullptr},
        {"param", {7, 12}, 1, BT_INTEGER, false, 12, nullptr},
        {"top", {7}, 1, BT_INTEGER, false, 8, nullptr},
        {"below", {7}, 1, BT_INTEGER, false, 7, nullptr},
        {"gen", {7}, 1, BT_INTEGER, true, 7, nullptr},
        {"word", {7}, 1, BT_STRING, false, 0, "words"},
        {"copied", {7}, 1, BT_STRING, false, 0, "words"},
        {"global", {}, 1, BT_INTEGER, false, 4, nullptr},
        {"nothing", {}, 1, BT_VOID, true, 0, nullptr},
        {"beyond", {}, 0, 0, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        // By name (the first call also links and initialises), by name again, then as the request
        // server calls a function it has served before.
        for (int round = 0; round < 3; ++round) {
            estack_clear(0);
            tavargs* a = interp_args_create(mtx);
            for (int32_t v : c.numbers) ASSERT_EQ(1, interp_add_integral_arg(a, v, BT_INTEGER));
            if (c.text != nullptr) {
                ASSERT_EQ(1, interp_add_string_arg(a, c.text));
            }
            dval r{};
            const interp_fn* served = round == 2 ? interp_served_function("forms", c.function) : nullptr;
            if (round == 2) {
                ASSERT_NE(nullptr, served) << c.function;
            }
            const int ok = served != nullptr ? interp_call_served(mtx, served, a, INTERP_CONVERT, &r)
                                             : interp_call(mtx, h.set, OBJID_BAD, "forms", c.function, a, INTERP_CONVERT, &r);
            ASSERT_EQ(c.ok, ok) << c.function << " " << round << ": " << estack_top_message(0);
            if (c.ok == 0) {
                // The run is reported aborted over the operand's own message.
                std::string all;
                while (!estack_is_empty(0)) {
                    all += estack_top_message(0);
                    all += "\n";
                    estack_pop(0);
                }
                EXPECT_NE(std::string::npos, all.find("below the bottom of the value stack")) << all;
                interp_args_free(a);
                continue;
            }
            EXPECT_TRUE(dval_has_init(&r)) << c.function;
            EXPECT_EQ(c.basetype, dval_raw_basetype(&r)) << c.function;
            EXPECT_EQ(c.generic, dval_is_generic(&r)) << c.function;
            if (c.text != nullptr) {
                EXPECT_STREQ(c.text, dval_get_str(&r)) << c.function;
                EXPECT_EQ(mtx, r.owner) << c.function;
            } else {
                EXPECT_EQ(c.value, dval_get_ival(&r)) << c.function;
            }
            interp_args_free(a);
            // The result stays the caller's after the call's frame has gone to the next call.
            if (c.text != nullptr) {
                ASSERT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "forms", "imm", nullptr, INTERP_CONVERT, nullptr));
                EXPECT_STREQ(c.text, dval_get_str(&r)) << c.function;
            }
        }
    }
}

TEST_F(InterpFixture, ModuleInitialisation) {
    const int32_t noinit = omgr_find_module(h.set, "noinit");
    EXPECT_EQ(1, interp_call(mtx, h.set, noinit, nullptr, "__INIT__", nullptr, INTERP_NO_CONVERT, nullptr));

    // Runs once, and a call back into its own module during it does not run it again.
    int32_t runs = 0;
    ASSERT_EQ(1, interp_call_by_name(mtx, BT_INTEGER, 0, &runs, "inits", "runs_now")) << estack_top_message(0);
    EXPECT_EQ(1, runs);
    ASSERT_EQ(1, interp_call_by_name(mtx, BT_INTEGER, 0, &runs, "inits", "runs_now"));
    EXPECT_EQ(1, runs);

    // A failing initialisation fails the first call and is not retried.
    int32_t v = 0;
    EXPECT_EQ(0, interp_call_by_name(mtx, BT_INTEGER, 0, &v, "badinit", "f"));
    EXPECT_TRUE(calls_stack_has(4304));
    estack_clear(0);
    EXPECT_EQ(1, interp_call_by_name(mtx, BT_INTEGER, 0, &v, "badinit", "f"));
    EXPECT_EQ(3, v);
}

// The links of a module set go with it: a set made after it (the next case of a whole program run)
// runs its own modules' initialisations, though the names are the same.
TEST(InterpModuleSets, ANewSetRunsTheInitialisationOfItsModulesAgain) {
    const MTXID mtx = mtx_open("tests/interp", __LINE__);
    for (int round = 0; round < 2; ++round) {
        exec_harness h{testing::TempDir()};
        ASSERT_TRUE(h.own_set);
        calls_install();
        ASSERT_GE(h.load("inits", kInits), 0) << h.asm_errors;
        int32_t runs = 0;
        ASSERT_EQ(1, interp_call_by_name(mtx, BT_INTEGER, 0, &runs, "inits", "runs_now")) << round;
        EXPECT_EQ(1, runs) << "round " << round;
    }
    mtx_destroy(mtx);
}

TEST_F(InterpFixture, ForgettingModuleLinksKeepsLongerNames) {
    ASSERT_GE(h.load("attr12", kNoInit), 0);
    ASSERT_GE(h.load("attr123", kNoInit), 0);
    int32_t v = 0;
    ASSERT_EQ(1, interp_call_by_name(mtx, BT_INTEGER, 0, &v, "attr12", "run"));
    ASSERT_EQ(1, interp_call_by_name(mtx, BT_INTEGER, 0, &v, "attr123", "run"));
    const int before = testhooks::interp_link_cache_size();
    EXPECT_EQ(1, interp_function_linked("attr12", "run"));
    EXPECT_EQ(0, interp_function_linked("attr12", "walk"));
    interp_forget_module_links("attr12");
    EXPECT_EQ(before - 1, testhooks::interp_link_cache_size());
    EXPECT_EQ(0, interp_function_linked("attr12", "run"));
    EXPECT_EQ(1, interp_function_linked("attr123", "run"));
    interp_forget_module_links("attr12");
    EXPECT_EQ(before - 1, testhooks::interp_link_cache_size());
    ASSERT_EQ(1, interp_call_by_name(mtx, BT_INTEGER, 0, &v, "attr12", "run"));
    EXPECT_EQ(before, testhooks::interp_link_cache_size());
    EXPECT_EQ(1, interp_function_linked("attr12", "run"));
}

TEST_F(InterpFixture, CallByNameResults) {
    char* text = nullptr;
    {
        const MTXID keep = mtx_open("tests/interp", __LINE__);
        ASSERT_EQ(1, interp_call_by_name(keep, BT_STRING, 0, &text, "conv", "text",
                                         {interp_arg::integral(BT_INTEGER, 1), interp_arg::string("kept")}));
        EXPECT_STREQ("kept", text);
    }
    int32_t n = 0;
    estack_clear(0);
    EXPECT_EQ(0, interp_call_by_name(mtx, BT_INTEGER, 0, &n, "conv", "text",
                                     {interp_arg::integral(BT_INTEGER, 1), interp_arg::string("x")}));
    // A result of another type is no error of its own.
    EXPECT_TRUE(estack_is_empty(0)) << estack_top_message(0);
    EXPECT_EQ(1, interp_call_by_name(mtx, BT_VOID, 0, nullptr, "conv", "nothing"));
}

TEST_F(InterpFixture, CountGrowsOnEveryCall) {
    dval r{};
    // The first call of a module also runs its (absent) "__INIT__": one more call.
    const unsigned start = interp_call_count();
    EXPECT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "conv", "nothing", nullptr, INTERP_NO_CONVERT, nullptr));
    EXPECT_EQ(start + 2, interp_call_count());
    const unsigned before = interp_call_count();
    EXPECT_EQ(0, interp_call(mtx, h.set, OBJID_BAD, "no_such_module", "f", nullptr, INTERP_NO_CONVERT, &r));
    EXPECT_EQ(3001, estack_top_id(0));
    EXPECT_EQ(before + 1, interp_call_count());
    EXPECT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "conv", "nothing", nullptr, INTERP_NO_CONVERT, nullptr));
    EXPECT_EQ(before + 2, interp_call_count());
}

// Calls in a row reuse one frame while they leave nothing behind in it; results made by the calls
// outlive the calls that follow, failed calls among them.
TEST_F(InterpFixture, FramesOfFinishedCallsAreReusedAndResultsOutliveThem) {
    dval r{};
    // The first call also runs the module's initialisation, a call inside the call: two frames.
    ASSERT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "conv", "nothing", nullptr, INTERP_NO_CONVERT, nullptr));
    const int spare = testhooks::interp_spare_frame_count();
    EXPECT_GE(spare, 1);
    for (int i = 0; i < 50; ++i) {
        tavargs* a = interp_args_create(mtx);
        ASSERT_EQ(1, interp_add_integral_arg(a, i, BT_INTEGER));
        ASSERT_EQ(1, interp_add_string_arg(a, "x"));
        ASSERT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "conv", "next", a, INTERP_CONVERT, &r));
        EXPECT_EQ(i + 1, dval_get_ival(&r));
        interp_args_free(a);
    }
    EXPECT_EQ(spare, testhooks::interp_spare_frame_count());

    std::vector<dval> joined(6);
    for (int i = 0; i < 6; ++i) {
        const std::string tail = std::to_string(i);
        tavargs* a = words({"joined ", tail.c_str()});
        ASSERT_EQ(1, interp_call(mtx, h.set, OBJID_BAD, "conv", "join", a, INTERP_CONVERT, &joined[i]))
            << estack_top_message(0);
        estack_clear(0);
        EXPECT_EQ(0, interp_call(mtx, h.set, OBJID_BAD, "conv", "next", words({"1"}), INTERP_CONVERT, &r));
        EXPECT_EQ(3002, estack_top_id(0));
        EXPECT_EQ(0, interp_call(mtx, h.set, OBJID_BAD, "conv", "arr", words({"x"}), INTERP_CONVERT, &r));
        EXPECT_EQ(3003, estack_top_id(0));
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ("joined " + std::to_string(i), dval_get_str(&joined[i]));
    EXPECT_LE(testhooks::interp_spare_frame_count(), 4);
}

TEST_F(InterpFixture, RemoteCallByNameLocalAndThroughTheLayer) {
    // One integer and one string, as a generic array built from their text forms.
    dval seven{}, word{};
    dval_set(&seven, BT_INTEGER, INIT, MTXID_BAD, 7);
    dstr* t1 = dval_serialize(mtx, nullptr, &seven);
    dstr* s = dstr_create(mtx, "abc", 3);
    dval_set(&word, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(s));
    dstr* t2 = dval_serialize(mtx, nullptr, &word);
    const char* texts[] = {dstr_text(t1), dstr_text(t2)};
    dval args{};
    ASSERT_EQ(1, dval_make_generic_array(mtx, texts, 2, &args));
    dval_set_generic(&args, 1);

    // Here, with conversion: the plain text form of the result.
    const char* local = interp_rfc_call_by_name_args("self", "conv", "next", &args, 0);
    ASSERT_NE(nullptr, local) << estack_top_message(0);
    dval eight{};
    dval_set(&eight, BT_INTEGER, INIT, MTXID_BAD, 8);
    EXPECT_STREQ(dstr_text(dval_serialize(mtx, nullptr, &eight)), local);
    const std::string local_text = local;

    // A time-out sends it through the remote-call layer to the request server here.
    const char* remote = interp_rfc_call_by_name_args("self", "conv", "next", &args, 5);
    ASSERT_NE(nullptr, remote);
    dval generic_eight = eight;
    dval_set_generic(&generic_eight, 1);
    EXPECT_STREQ(dstr_text(dval_serialize_deep(mtx, nullptr, &generic_eight)), remote) << estack_top_message(0);
    EXPECT_NE(local_text, std::string(remote));

    // Anything but a generic array is refused.
    EXPECT_EQ(nullptr, interp_rfc_call_by_name_args("self", "conv", "next", &seven, 0));

    // Two cells, no result, not waiting.
    EXPECT_EQ(1, interp_rfc_call_by_name("self", "conv", "next", &seven, &word));
    EXPECT_EQ(0, interp_rfc_call_by_name("elsewhere:1", "conv", "next", &seven, &word));
}

}  // namespace interp_test
