// Tavrin function calls: result hand-over at FRET, PFCALL, cross-module links with their module's
// "__INIT__", and the link failures.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "support/calls_support.h"
#include "support/exec_harness.h"
#include "tav/exec.h"
#include "tav/interp.h"

namespace {

const char kLib[] = R"(.file "lib.tv"
.global inits : integer = 0
.global garr : array of integer
.global gstr : string = "global text"

.func __INIT__()
.line 1
    pinc/1  @inits
    ipush   #0
    parray.push @garr
    fret
.endfunc

.func add(a : integer, b : integer) : integer
.line 3
    ipush   %a
    add     %b
    fret    $0
.endfunc

.func local_string() : string
.local s : string
.line 5
    push    "made in the callee"
    passign %s
    fret    %s
.endfunc

.func global_string() : string
.line 8
    fret    @gstr
.endfunc

.func read_string() : string
.line 9
    push    @gstr
    fret    $0
.endfunc

.func init_count() : integer
.line 10
    fret    @inits
.endfunc

.func global_array() : array of integer
.line 11
    fret    @garr
.endfunc

.func array_size() : integer
    array.size @garr
    fret    $0
.endfunc

.func local secret() : integer
.line 12
    fret    #1
.endfunc

.func modify(a : integer) : integer
.line 14
    ipush   #5
    passign %a
    fret    %a
.endfunc
)";

const char kDeep[] = R"(.file "deep.tv"
.func depth(n : integer) : integer
    ipush   %n
    equal   #0
    jump.true base
    ipush   %n
    sub     #1
    fcall   depth/1
    add     #1
    fret    $0
base: fret  #0
.endfunc
)";

const char kNoInit[] = R"(.file "noinit.tv"
.func f() : integer
    fret #4
.endfunc
)";

const char kUser[] = R"(.file "user.tv"
.func keep_string() : string
.line 2
    fcall   lib:local_string/0
    concat  " and kept"
    fret    $0
.endfunc

.func discard() : integer
.line 4
    ipush   #7
    ipush   #1
    ipush   #2
    pfcall  lib:add/2
    fret    $0
.endfunc

.func sum() : integer
.line 6
    ipush   #1
    ipush   #2
    fcall   lib:add/2
    ipush   #3
    fcall   lib:add/2
    fret    $0
.endfunc

.func global_pointer() : integer
.line 8
    fcall   lib:global_string/0
    fret    #0
.endfunc

.func change_global() : string
.line 10
    fcall   lib:global_string/0
    push    "changed through the pointer"
    assign  $1
    pop
    pop
    fcall   lib:read_string/0
    fret    $0
.endfunc

.func share_array() : integer
    fcall   lib:global_array/0
    ipush   #7
    parray.push $1
    pop
    fcall   lib:array_size/0
    fret    $0
.endfunc

.func call_secret() : integer
    fcall   lib:secret/0
    fret    $0
.endfunc

.func call_nowhere() : integer
    fcall   nowhere:f/0
    fret    $0
.endfunc

.func call_missing_init()
    pfcall  noinit:__INIT__/0
    fret
.endfunc
)";

struct CallFixture : testing::Test {
    exec_harness h{testing::TempDir()};
    MTXID mtx = mtx_open("tests/call_fcall", __LINE__);

    void SetUp() override {
        calls_install();
        ASSERT_GE(h.load("lib", kLib), 0) << h.asm_errors;
        ASSERT_GE(h.load("noinit", kNoInit), 0) << h.asm_errors;
        ASSERT_GE(h.load("user", kUser), 0) << h.asm_errors;
        ASSERT_GE(h.load("deep", kDeep), 0) << h.asm_errors;
    }

    int call(const char* module, const char* function, dval* result) {
        return interp_call(mtx, h.set, OBJID_BAD, module, function, nullptr, INTERP_NO_CONVERT, result);
    }
};

TEST_F(CallFixture, ReturnedLocalStringOutlivesTheCallee) {
    dval r{};
    ASSERT_EQ(1, call("user", "keep_string", &r)) << estack_top_message(0);
    ASSERT_EQ(BT_STRING, dval_get_basetype(&r));
    EXPECT_STREQ("made in the callee and kept", dval_get_str(&r));
    EXPECT_EQ(mtx, r.owner);
    // The callee's own frame is moved, not copied: the direct call hands the string over too.
    char* text = nullptr;
    ASSERT_EQ(1, interp_call_by_name(mtx, BT_STRING, 0, &text, "lib", "local_string"));
    EXPECT_STREQ("made in the callee", text);
}

TEST_F(CallFixture, PfcallDiscardsTheResultAndPopsTheArguments) {
    dval r{};
    ASSERT_EQ(1, call("user", "discard", &r)) << estack_top_message(0);
    EXPECT_EQ(7, dval_get_ival(&r));
    ASSERT_EQ(1, call("user", "sum", &r)) << estack_top_message(0);
    EXPECT_EQ(6, dval_get_ival(&r));
}

// A global value (here a string; arrays and tables are handed over alike) comes back as a pointer.
TEST_F(CallFixture, ReturnedGlobalIsAPointerToIt) {
    xcon* x = nullptr;
    ASSERT_EQ(1, h.run("user", "global_pointer", &x)) << estack_top_message(0);
    dval* top = xstk_top(x->stack);
    ASSERT_EQ(BT_POINTER, dval_raw_basetype(top));
    EXPECT_TRUE(dval_has_sinx(top));
    // It designates the library's own global cell.
    const int32_t lib = omgr_find_module(h.set, "lib");
    oseg* dsyms = omgr_lock_segment(h.set, lib, OSID_DSYM);
    oseg* names = omgr_lock_segment(h.set, lib, OSID_NAMES);
    const dsym* d = dsym_find(dsyms, names, "gstr");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(omgr_elem_addr(h.set, lib, d->loc), exec_deref(x, top));

    char* text = nullptr;
    ASSERT_EQ(1, interp_call_by_name(mtx, BT_STRING, 0, &text, "user", "change_global")) << estack_top_message(0);
    EXPECT_STREQ("changed through the pointer", text);
}

// A returned global array is the global itself: an element pushed through the result lands in it.
TEST_F(CallFixture, ReturnedGlobalArrayIsShared) {
    // The module's initialisation gave it one element.
    for (int32_t want = 2; want <= 3; ++want) {
        int32_t size = 0;
        ASSERT_EQ(1, interp_call_by_name(mtx, BT_INTEGER, 0, &size, "user", "share_array")) << estack_top_message(0);
        EXPECT_EQ(want, size);
    }
}

TEST_F(CallFixture, CrossModuleLinkRunsInitOnce) {
    dval r{};
    ASSERT_EQ(1, call("user", "sum", &r));
    ASSERT_EQ(1, call("user", "sum", &r));
    ASSERT_EQ(1, call("lib", "init_count", &r));
    EXPECT_EQ(1, dval_get_ival(&r));
}

TEST_F(CallFixture, LinkFailures) {
    struct Case {
        const char* function;
        int id;
        const char* arg;
    };
    const Case cases[] = {
        {"call_secret", 4305, "secret"},
        {"call_nowhere", 4304, "nowhere"},
        {"call_missing_init", 4305, "(unknown)"},
    };
    for (const Case& c : cases) {
        estack_clear(0);
        dval r{};
        EXPECT_EQ(0, call("user", c.function, &r)) << c.function;
        bool found = false;
        for (const estack_entry* e = estack_top(); e != nullptr; e = e->older) {
            if (e->msg_id == c.id && e->args != nullptr && std::strcmp(e->args->text, c.arg) == 0) found = true;
        }
        EXPECT_TRUE(found) << c.function;
        // Each level reports where it aborted.
        EXPECT_TRUE(calls_stack_has(4301)) << c.function;
    }
}

TEST_F(CallFixture, DeepRecursion) {
    int32_t v = 0;
    ASSERT_EQ(1, interp_call_by_name(mtx, BT_INTEGER, 0, &v, "deep", "depth", {interp_arg::integral(BT_INTEGER, 300)}))
        << estack_top_message(0);
    EXPECT_EQ(300, v);
}

// Runaway recursion fails with 4301 at the depth limit or, earlier, when the native stack runs low
// (instrumented builds have large frames); it never overflows the stack.
TEST_F(CallFixture, RunawayRecursionFailsCleanly) {
    constexpr rlim_t kStack = 8u * 1024 * 1024;
    rlimit rl{};
    ASSERT_EQ(0, getrlimit(RLIMIT_STACK, &rl));
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > kStack) {
        rl.rlim_cur = kStack;
        ASSERT_EQ(0, setrlimit(RLIMIT_STACK, &rl));
    }
    const std::string prefix = "Tavrin calls nested deeper than ";
    // The normal limit, then a limit far beyond what the stack holds: only the stack check stops it.
    for (const int limit : {EXEC_MAX_DEPTH, 200000}) {
        testhooks::exec_set_depth_limit(limit);
        estack_clear(0);
        int32_t v = 0;
        EXPECT_EQ(0, interp_call_by_name(mtx, BT_INTEGER, 0, &v, "deep", "depth",
                                         {interp_arg::integral(BT_INTEGER, 100000)}))
            << limit;
        int reached = 0;
        for (const estack_entry* e = estack_top(); e != nullptr; e = e->older) {
            if (e->msg_id == 4301 && e->args != nullptr && std::strncmp(e->args->text, prefix.c_str(), prefix.size()) == 0)
                reached = std::atoi(e->args->text + prefix.size());
        }
        EXPECT_GT(reached, 0) << limit;
        EXPECT_LE(reached, limit);
        EXPECT_EQ(0, exec_run_depth());
        EXPECT_EQ(nullptr, exec_running_xcon());
    }
    // The engine is still usable afterwards.
    int32_t v = 0;
    ASSERT_EQ(1, interp_call_by_name(mtx, BT_INTEGER, 0, &v, "deep", "depth", {interp_arg::integral(BT_INTEGER, 300)}));
    EXPECT_EQ(300, v);
}

TEST_F(CallFixture, NativeCallReportsAModifiedArgument) {
    tavargs* args = interp_args_create(mtx);
    ASSERT_EQ(1, interp_add_integral_arg(args, 9, BT_INTEGER));
    dval r{};
    testing::internal::CaptureStderr();
    const int ok = interp_call(mtx, h.set, OBJID_BAD, "lib", "modify", args, INTERP_CONVERT, &r);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, ok);
    EXPECT_EQ(5, dval_get_ival(&r));
    EXPECT_NE(std::string::npos, err.find("Error -- argument 1 has been modified\nDVAL dump (before - after):\n"));
    EXPECT_NE(std::string::npos, err.find("ptrval: 9 5\n"));
}

// Module "gone" (then "taker" in its slot, then "gone" again) and the module that calls into it
// through a function link and reads its data through a data link.
const char kGoneFirst[] = R"(.file "gone.tv"
.global g : integer = 10
.func f() : integer
    fret    #1
.endfunc
)";

const char kTaker[] = R"(.file "taker.tv"
.global g : integer = 20
.func f() : integer
    fret    #2
.endfunc
)";

const char kGoneAgain[] = R"(.file "gone.tv"
.global g : integer = 30
.func f() : integer
    fret    #3
.endfunc
)";

const char kCaller[] = R"(.file "caller.tv"
.extern data gone:g as GG
.func call() : integer
    fcall   gone:f/0
    fret    $0
.endfunc
.func read() : integer
    ipush   @GG
    fret    $0
.endfunc
)";

// A module removed (as a recompiled attribute method is) leaves its slot to the next module added.
// Links of other modules that led into it must not lead into that one: they are resolved again by
// name, and fail while no module of that name is there.
TEST_F(CallFixture, LinksIntoARemovedModuleAreResolvedAgain) {
    ASSERT_GE(h.load("gone", kGoneFirst), 0) << h.asm_errors;
    ASSERT_GE(h.load("caller", kCaller), 0) << h.asm_errors;
    auto expect = [&](const char* function, int32_t want, const char* when) {
        dval r{};
        estack_clear(0);
        ASSERT_EQ(1, call("caller", function, &r)) << function << " " << when << ": " << estack_top_message(0);
        EXPECT_EQ(want, dval_get_ival(&r)) << function << " " << when;
    };
    expect("call", 1, "first");
    expect("read", 10, "first");

    const int32_t slot = omgr_find_module(h.set, "gone");
    ASSERT_EQ(1, omgr_remove_module(h.set, slot));
    interp_forget_module_links("gone");
    ASSERT_EQ(slot, h.load("taker", kTaker)) << h.asm_errors;
    for (const char* function : {"call", "read"}) {
        estack_clear(0);
        dval r{};
        EXPECT_EQ(0, call("caller", function, &r)) << function << " returned " << dval_get_ival(&r);
        bool found = false;
        for (const estack_entry* e = estack_top(); e != nullptr; e = e->older) {
            if (e->msg_id == 4304 && e->args != nullptr && std::strcmp(e->args->text, "gone") == 0) found = true;
        }
        EXPECT_TRUE(found) << function;
    }

    ASSERT_GE(h.load("gone", kGoneAgain), 0) << h.asm_errors;
    expect("call", 3, "added again");
    expect("read", 30, "added again");
}

}  // namespace
