// Call trace switches and lines, VRK_TRACE, the SIGUSR1 toggle, and the line profiler.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "platform/env.h"
#include "runtime/estack.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"
#include "support/calls_support.h"
#include "support/exec_harness.h"
#include "support/exec_test_util.h"
#include "tav/exec.h"
#include "tav/trace.h"
#include "tav/xcon.h"

namespace {

const char kLoop[] = R"(.file "loop.tv"
.global arr : array of integer
.func sum(n : integer) : integer
.local acc : integer
.local i : integer
.line 2
    ipush #0
    passign %acc
    ipush #1
    passign %i
.line 3
top: ipush %i
    leq %n
    jump.false done
.line 4
    ipush %acc
    add %i
    passign %acc
    pinc/1 %i
    jump top
.line 5
done: fret %acc
.endfunc
.func helper() : integer
    fret #0
.endfunc
)";

// What the profile dump writes; "" when it writes nothing. A failed dump fails the test.
std::string profile_text() {
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    const int ok = exec_dump_profile(out);
    // The stream has to be closed before text and len are read: open_memstream settles both only
    // on a flush or close. The buffer then belongs to the caller, hence the free below.
    std::fclose(out);
    std::string s(text, len);
    free(text);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(1, ok);
    return s;
}

// Each test starts with fresh engine state, no VRK_TRACE and the loop module loaded, but with no
// context yet. Creating the first context sets the trace up, so a test that depends on the
// environment or a startup request must arrange it before calling h->context.
class ExecTrace : public testing::Test {
protected:
    void SetUp() override {
        exec_test_fresh_state();
        Env_Unset("VRK_TRACE");
        h = std::make_unique<exec_harness>(testing::TempDir());
        ASSERT_GE(h->load("loop", kLoop), 0) << h->asm_errors;
    }
    void TearDown() override {
        // The source installed by use_log hands out this fixture's file, so it is withdrawn before
        // the next test can log to it.
        exec_set_log_stream_source(nullptr);
        Env_Unset("VRK_TRACE");
    }

    // Everything written to the log stream, timestamps masked as "TS".
    static std::string log_text() {
        // The same handle is written by the tracer and read here. C requires a flush or a
        // reposition between writing and reading, and the rewind also makes the text start at the
        // first line logged.
        std::fflush(log_file);
        std::rewind(log_file);
        std::string out;
        // A log line longer than the buffer arrives in several pieces, which the loop joins again
        // unchanged.
        char buf[512];
        while (std::fgets(buf, sizeof buf, log_file) != nullptr) out += buf;
        return std::regex_replace(out, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d GMT)"), "TS");
    }
    void use_log() {
        log_file = std::tmpfile();
        ASSERT_NE(nullptr, log_file);
        // The lambda captures nothing and reads log_file at each call, which is why that member is
        // static. A later use_log therefore redirects the log simply by replacing the pointer.
        exec_set_log_stream_source([]() { return log_file; });
    }

    std::unique_ptr<exec_harness> h;
    static FILE* log_file;
};
FILE* ExecTrace::log_file = nullptr;

// Each row gives a VRK_TRACE value and the switches it must leave behind. An unknown name is
// reported on stderr but does not stop the others: "bogus loop" still traces loop.
TEST_F(ExecTrace, VrkTraceTable) {
    struct env_case {
        const char* value;
        int all;
        std::vector<std::string> names;
        bool reports_4303;
    } cases[] = {
        {"", 1, {}, false},
        {"ALL", 1, {}, false},
        {"loop loop:helper", 0, {"loop", "loop:helper"}, false},
        {"bogus loop", 0, {"loop"}, true},
        {"sum compver table:nosuch", 0, {"sum", "compver"}, true},
    };
    for (const env_case& c : cases) {
        SCOPED_TRACE(c.value);
        // Only the first context sets the trace up, so without this reset the later rows would
        // still see the switches of the first.
        testhooks::trace_reset();
        Env_Set("VRK_TRACE", c.value);
        testing::internal::CaptureStderr();
        xcon* x = h->context("loop", "sum");
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(nullptr, x);
        EXPECT_EQ(c.all, exec_trace_is_set());
        for (const std::string& n : c.names) EXPECT_EQ(1, exec_ftrace_is_set(n.c_str())) << n;
        // The switch for all calls is separate from the list of names: with "ALL" no single
        // function counts as traced.
        EXPECT_EQ(c.names.empty() ? 0 : 1, exec_any_ftrace());
        EXPECT_EQ(c.reports_4303, err.find("in start_trace") != std::string::npos) << err;
        // The default trace length is 3, which is why the golden trace below shows three elements
        // of a five-element array.
        EXPECT_EQ(3, exec_get_trace_length());
    }
}

TEST_F(ExecTrace, StartupRequestTracesEveryCall) {
    // The request is made before the first context exists, and is carried out when that context is
    // created.
    exec_set_startup_trace(1);
    ASSERT_NE(nullptr, h->context("loop", "sum"));
    EXPECT_EQ(1, exec_trace_is_set());
}

TEST_F(ExecTrace, NameValidity) {
    ASSERT_NE(nullptr, h->context("loop", "sum"));
    struct {
        const char* name;
        int ok;
    } cases[] = {
        {"loop", 1}, {"sum", 1}, {"helper", 1}, {"loop:sum", 1}, {"compver", 1}, {"bindsite", 1},
        {"array", 1}, {"table", 1}, {"nosuch", 0}, {"loop:nosuch", 0}, {"nosuch:sum", 0}, {"array:push", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the error stack first makes sure that a 4303 found on top was raised by this
        // name and not by an earlier one.
        estack_clear(0);
        EXPECT_EQ(c.ok, exec_start_ftrace(c.name));
        if (!c.ok) {
            EXPECT_EQ(4303, estack_top_id(0));
            EXPECT_TRUE(exec_test_has_error(4303, c.name));
        }
    }
    // Method names are known once the method tables answer.
    exec_set_method_lookup([](const char* type, const char* method) {
        return std::string(type) == "array" && std::string(method) == "push" ? 1 : 0;
    });
    // The same name was refused in the table above, before a lookup was installed that knows the
    // push method of array.
    EXPECT_EQ(1, exec_start_ftrace("array:push"));
    // More than 256 characters: refused.
    const std::string longname = "loop:" + std::string(252, 'x');
    // The prefix "loop:" has 5 characters, so with 252 more the name is 257 long, one over the
    // limit.
    EXPECT_EQ(0, exec_start_ftrace(longname.c_str()));

    char** names = exec_traced_funcs(h->mtx);
    ASSERT_NE(nullptr, names);
    int n = 0;
    while (names[n] != nullptr) ++n;
    // Eight names accepted from the table plus "array:push" make nine; refused names leave no
    // entry. The list ends with a null pointer.
    EXPECT_EQ(9, n);
    EXPECT_EQ(1, exec_stop_ftrace("sum"));
    EXPECT_EQ(0, exec_ftrace_is_set("sum"));
    // Stopping a name that was not being traced also reports success.
    EXPECT_EQ(1, exec_stop_ftrace("never-added"));
}

TEST_F(ExecTrace, WhichCallsAreTraced) {
    ASSERT_NE(nullptr, h->context("loop", "sum"));
    EXPECT_EQ(0, exec_call_traced("loop", "sum"));
    exec_start_ftrace("loop:sum");
    EXPECT_EQ(1, exec_call_traced("loop", "sum"));
    EXPECT_EQ(0, exec_call_traced("loop", "helper"));
    exec_start_ftrace("loop");
    // helper was not traced while only "loop:sum" was set; the bare module name now covers it.
    EXPECT_EQ(1, exec_call_traced("loop", "helper"));
    // A type name traces its methods (type and method stand in for module and function).
    EXPECT_EQ(0, exec_call_traced("table", "keys"));
    exec_start_ftrace("table");
    EXPECT_EQ(1, exec_call_traced("table", "keys"));
    exec_start_trace();
    // With every call traced the names are not looked up: no module called "other" is loaded here.
    EXPECT_EQ(1, exec_call_traced("other", "x"));
    // The never-traced pairs stay silent even with every call traced.
    EXPECT_EQ(0, exec_call_traced("vrkutil", "quiet_readline"));
    EXPECT_EQ(0, exec_call_traced("ciutil", "quiet_readline"));
    EXPECT_EQ(0, exec_call_traced("ciutil", "quiet_read_password"));
    EXPECT_EQ(0, exec_call_traced("vrkutil", "quiet_read_password"));
    // The exclusion goes by the pair, not the module: another function of vrkutil is still traced.
    EXPECT_EQ(1, exec_call_traced("vrkutil", "readline"));
    exec_stop_trace();
    // exec_stop_trace drops the names started above as well as the switch for all calls.
    EXPECT_EQ(0, exec_any_ftrace());
    EXPECT_EQ(0, exec_dump_is_set());
}

// "module:function" is looked for while module and function names total under 256 characters.
TEST_F(ExecTrace, LongestCombinedName) {
    // The colon adds one character, so these totals give joined names of 255, 256 and 257
    // characters, and only the last exceeds the 256 allowed. For 254 the module is "m254" (4
    // characters) and the function name takes the other 250.
    for (const size_t total : {254u, 255u, 256u}) {
        SCOPED_TRACE(total);
        const std::string module = "m" + std::to_string(total);
        const std::string function(total - module.size(), 'f');
        const std::string listing = ".func " + function + "() : integer\n    fret #0\n.endfunc\n";
        ASSERT_GE(h->load(module, listing), 0) << h->asm_errors;
        ASSERT_NE(nullptr, h->context(module.c_str(), function.c_str()));
        const std::string both = module + ":" + function;
        EXPECT_EQ(total < 256 ? 1 : 0, exec_start_ftrace(both.c_str()));
        EXPECT_EQ(total < 256 ? 1 : 0, exec_call_traced(module.c_str(), function.c_str()));
        // The name started in this pass is removed so that the next one starts with nothing
        // traced.
        exec_stop_trace();
    }
}

TEST_F(ExecTrace, GoldenTwoLevelTrace) {
    // The trace functions are called directly here, without running any bytecode. They take the
    // argument values from the top of the stack, so the pushes and pops must match the argument
    // counts passed to them.
    use_log();
    xcon* x = h->context("loop", "sum");
    ASSERT_NE(nullptr, x);
    // An array of five integers, a string and a float as arguments.
    opdesc od;
    oseg* dsyms = omgr_lock_segment(h->set, x->module, OSID_DSYM);
    oseg* names = omgr_lock_segment(h->set, x->module, OSID_NAMES);
    ASSERT_EQ(1, exec_get_operand(&od, 0x50, 0, dsym_find(dsyms, names, "arr")->loc, x, -1, 0, 1));
    for (int i = 0; i < 5; ++i) {
        dval* e = dary_elem(od.dval, i, 1);
        ASSERT_NE(nullptr, e);
        e->tag = (static_cast<uint32_t>(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT;
        // The elements are 1 to 5; the trace prints the first three and then "..." for the rest.
        e->payload.i = i + 1;
    }
    dval ptr{};
    ptr.tag = (static_cast<uint32_t>(BT_POINTER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    ptr.owner = MTXID_BAD;
    // The stack cell holds a pointer to the array, and the trace prints the array's elements, not
    // the pointer.
    dval_set_ptr(&ptr, od.dval);
    xstk_push(h->stack, &ptr, 1);
    dval s{};
    s.tag = (static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    s.owner = h->mtx;
    dval_set_ptr(&s, dstr_create(h->mtx, "hi", 0));
    xstk_push(h->stack, &s, 1);

    exec_trace_call_enter(x, "loop", "outer", 2);
    dval f{};
    f.tag = (static_cast<uint32_t>(BT_FLOAT) << DVAL_BT_SHIFT) | DVAL_TAG_INIT;
    dval_set_fval(&f, 1.5f);
    xstk_push(h->stack, &f, 1);
    dval b{};
    // The tag leaves out DVAL_TAG_INIT, so the trace shows this value as bool(?).
    b.tag = (static_cast<uint32_t>(BT_BOOLEAN) << DVAL_BT_SHIFT);
    xstk_push(h->stack, &b, 1);
    exec_trace_call_enter(x, "loop", "inner", 2);
    dval r{};
    r.tag = (static_cast<uint32_t>(BT_INTEGER) << DVAL_BT_SHIFT) | DVAL_TAG_INIT;
    r.payload.i = 7;
    exec_trace_call_exit(x, "loop", "inner", 2, &r);
    // The float and the boolean must go before outer's exit is traced, so that the array and the
    // string are again the top two cells and are printed as its arguments.
    xstk_pop(h->stack, 2);
    // With no result cell the line ends after the argument list, without the ": value" part.
    exec_trace_call_exit(x, "loop", "outer", 2, nullptr);
    exec_trace_ccall_enter(x, "C", "Tavio_print", 1);
    exec_trace_ccall_exit(x, "C", "Tavio_print", 1);
    // The exit and result calls together give a single line, "return from C:Tavio_print():
    // string(hi)".
    exec_trace_ccall_result(x, "C", 1);
    // Even with length 0 the first element is shown: the remote call below prints array[int(1),
    // ...].
    exec_set_trace_length(0);
    exec_trace_rcall_enter(x, "far", "fn", 2);
    exec_trace_rcall_exit(x, "fn", &r);

    EXPECT_EQ(
        "TS  calling loop:outer(array[int(1), int(2), int(3), ...], string(hi))\n"
        "TS   calling loop:inner(float(1.500000), bool(?))\n"
        "TS   return from loop:inner(float(1.500000), bool(?)): int(7)\n"
        "TS  return from loop:outer(array[int(1), int(2), int(3), ...], string(hi))\n"
        "TS  calling C:Tavio_print(string(hi))\n"
        "TS  return from C:Tavio_print(): string(hi)\n"
        "TS  calling remote far:fn(array[int(1), ...], string(hi))\n"
        "TS  return from fn: int(7)\n",
        log_text());
}

// Calls through the engine's call code: a module name traces all its functions, a function name
// (alone or after its module) only that one, a type name the methods on values of that type.
TEST_F(ExecTrace, TracedCallsOfAModuleAFunctionAndAType) {
    calls_install();
    ASSERT_NE(nullptr, h->context("loop", "sum"));  // the first context sets the trace up
    // top stores 1 in arr[0] and asks for the array's size, which gives the type case its one
    // method call. It then calls outer(5), which calls inner(5), so every run returns 6 whatever
    // is traced.
    ASSERT_GE(h->load("tr", R"(.file "tr.tv"
.global arr : array of integer
.func inner(a : integer) : integer
    ipush %a
    add #1
    fret $0
.endfunc
.func outer(a : integer) : integer
    ipush %a
    fcall inner/1
    fret $0
.endfunc
.func top() : integer
    ipush #1
    ipush #0
    passign @arr[]
    array.size @arr
    pop
    ipush #5
    fcall outer/1
    fret $0
.endfunc
)"),
              0)
        << h->asm_errors;
    struct trace_case {
        const char* names;  // traced names, blank-separated
        const char* expect;
    } cases[] = {
        {"tr",
         "TS  calling tr:outer(int(5))\n"
         "TS   calling tr:inner(int(5))\n"
         "TS   return from tr:inner(int(5)): int(6)\n"
         "TS  return from tr:outer(int(5)): int(6)\n"},
        {"inner",
         "TS  calling tr:inner(int(5))\n"
         "TS  return from tr:inner(int(5)): int(6)\n"},
        {"tr:outer",
         "TS  calling tr:outer(int(5))\n"
         "TS  return from tr:outer(int(5)): int(6)\n"},
        {"array",
         "TS  calling array[int(1)]:size()\n"
         "TS  return from array[int(1)]:size(): int(1)\n"},
    };
    for (const trace_case& c : cases) {
        SCOPED_TRACE(c.names);
        use_log();
        // Names from the previous row would otherwise stay traced and add lines to this row's log.
        exec_stop_trace();
        std::string names = c.names;
        // Splits at blanks. For the last name find returns npos, min cuts that to the string's
        // length, and i then passes the end: "tr" gives j = 2, i = 3, and the loop stops.
        for (size_t i = 0; i <= names.size();) {
            const size_t j = std::min(names.find(' ', i), names.size());
            ASSERT_EQ(1, exec_start_ftrace(names.substr(i, j - i).c_str()));
            i = j + 1;
        }
        xstk_set_size(h->stack, 0);
        xcon* x = nullptr;
        ASSERT_EQ(1, h->run("tr", "top", &x)) << estack_top_message(0);
        dval r{};
        ASSERT_EQ(1, h->result(x, &r));
        EXPECT_EQ(6, dval_get_ival(&r));
        EXPECT_EQ(c.expect, log_text());
        // Each row has its own temporary file, so it is closed and the log source withdrawn before
        // the next use_log.
        std::fclose(log_file);
        exec_set_log_stream_source(nullptr);
    }
}

// The signal handler only records the request; the running code acts on it at its next instruction
// fetch. That is why each raise is followed by a run before the switch is checked.
TEST_F(ExecTrace, SignalTogglesTheTraceAtTheNextFetch) {
    ASSERT_NE(nullptr, h->context("loop", "sum"));
    ASSERT_EQ(1, exec_start_ftrace("loop"));
    std::raise(SIGUSR1);
    EXPECT_EQ(0, exec_trace_is_set());  // only recorded so far
    h->push_int(1);
    ASSERT_EQ(1, h->run("loop", "sum")) << estack_top_message(0);
    EXPECT_EQ(1, exec_trace_is_set());
    EXPECT_EQ(1, exec_any_ftrace());
    std::raise(SIGUSR1);
    xstk_set_size(h->stack, 0);
    h->push_int(1);
    ASSERT_EQ(1, h->run("loop", "sum")) << estack_top_message(0);
    EXPECT_EQ(0, exec_trace_is_set());
    // Toggling off also drops the name "loop", which was started separately before the first
    // signal.
    EXPECT_EQ(0, exec_any_ftrace());
}

TEST_F(ExecTrace, EveryInstructionProfileOfALoop) {
    exec_start_profile(0);
    h->push_int(5);
    ASSERT_EQ(1, h->run("loop", "sum")) << estack_top_message(0);
    exec_stop_profile();
    // Line 3 runs once per test of the loop (6), line 4 once per iteration (5). The percentage is
    // h * 100 / total + 0.005 printed with two decimals.
    EXPECT_EQ(std::string("Source file: loop.tv\n"
                          "    2: ************* (1: 7.70)\n"
                          "    3: ******************************************************************************** (6: 46.16)\n"
                          "    4: ******************************************************************"
                          " (5: 38.47)\n"
                          "    5: ************* (1: 7.70)\n"),
              profile_text());
}

TEST_F(ExecTrace, StopStartAccumulateAndClearResets) {
    EXPECT_EQ("", profile_text());  // no profile: nothing
    exec_start_profile(0);
    h->push_int(1);
    ASSERT_EQ(1, h->run("loop", "sum"));
    exec_stop_profile();
    const std::string once = profile_text();
    EXPECT_NE(std::string::npos, once.find("    3: ") );
    EXPECT_NE(std::string::npos, once.find("(2: "));
    // Stopped: nothing counts.
    xstk_set_size(h->stack, 0);
    h->push_int(1);
    ASSERT_EQ(1, h->run("loop", "sum"));
    EXPECT_EQ(once, profile_text());
    // Started again: counts add up.
    exec_start_profile(0);
    xstk_set_size(h->stack, 0);
    h->push_int(1);
    ASSERT_EQ(1, h->run("loop", "sum"));
    exec_stop_profile();
    EXPECT_NE(std::string::npos, profile_text().find("(4: "));
    exec_clear_profile();
    EXPECT_EQ("", profile_text());
}

// A line beyond the first hundred grows the file's count array.
TEST_F(ExecTrace, ProfileOfAHighLineGrowsTheCounts) {
    ASSERT_GE(h->load("far", ".file \"far.tv\"\n.func f() : integer\n.line 250\n    fret #0\n.endfunc\n"), 0)
        << h->asm_errors;
    exec_start_profile(0);
    ASSERT_EQ(1, h->run("far", "f")) << estack_top_message(0);
    exec_stop_profile();
    // Bars are scaled to the busiest line, so a single hit fills the whole width here, as six did
    // for loop.tv.
    EXPECT_EQ(std::string("Source file: far.tv\n"
                          "  250: ******************************************************************************** (1: 100.00)\n"),
              profile_text());
}

TEST_F(ExecTrace, CountModeSamples) {
    exec_start_profile(3);
    h->push_int(50);
    ASSERT_EQ(1, h->run("loop", "sum"));
    exec_stop_profile();
    const std::string s = profile_text();
    // 50 iterations of 8 instructions and a few more: about a third of them sampled.
    EXPECT_NE(std::string::npos, s.find("Source file: loop.tv\n"));
    EXPECT_NE(std::string::npos, s.find("    4: "));
}

// Stopping wakes the clock thread: it does not sleep out a ten-minute period first (the bound is
// one on a stall: far above any load, far below the period).
TEST_F(ExecTrace, StoppingALongClockPeriodReturnsAtOnce) {
    ASSERT_EQ(1, exec_start_profile(-600000));
    // Read after the start call, so only the stop is timed.
    const auto t0 = std::chrono::steady_clock::now();
    exec_stop_profile();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST_F(ExecTrace, TimeModeCountsTicks) {
    exec_start_profile(-1);
    // Three million iterations of eight instructions keep the run going long enough for a 1 ms
    // clock to tick. Which lines the ticks hit depends on timing, so only the file heading is
    // checked.
    h->push_int(3000000);
    ASSERT_EQ(1, h->run("loop", "sum"));
    exec_stop_profile();
    const std::string s = profile_text();
    EXPECT_NE(std::string::npos, s.find("Source file: loop.tv\n")) << s;
}

}  // namespace
