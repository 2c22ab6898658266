// The executor loop over assembled listings: arithmetic, comparisons, jumps, assignment, casts,
// the stack families, the pointer hooks and the abort report.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fcntl.h>

#include <cstring>
#include <string>

#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "runtime/value/exec_hooks.h"
#include "support/exec_harness.h"
#include "support/exec_test_util.h"
#include "tav/exec.h"
#include "tav/trace.h"

namespace {

// Every test starts from fresh executor state, also when several run in one process.
class ExecLoop : public testing::Test {
protected:
    void SetUp() override {
        exec_test_fresh_state();
    }
};

const char kSum[] = R"(.file "loop.tv"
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
)";

TEST_F(ExecLoop, SumLoopRunsToFret) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("loop", kSum), 0) << h.asm_errors;
    h.push_int(100);
    xcon* x = nullptr;
    ASSERT_EQ(1, h.run("loop", "sum", &x)) << estack_top_message(0);
    dval r{};
    ASSERT_EQ(1, h.result(x, &r));
    EXPECT_EQ(5050, dval_get_ival(&r));
    EXPECT_EQ(OPC_FRET, inst_word_family(x->pc->word));
    EXPECT_EQ(nullptr, exec_running_xcon());
    EXPECT_EQ(0, exec_run_depth());
}

// One function per case: push the left operand, apply the instruction to the right one.
struct arith_case {
    const char* insn;   // mnemonic with suffix
    const char* left;   // immediate operand text
    const char* right;
    bool is_float;
    double expect;      // ignored when fails
    bool fails;         // division by zero
};

const arith_case kArith[] = {
    {"add", "#2", "#3", false, 5, false},
    {"add", "#2147483647", "#1", false, INT_MIN, false},
    {"sub", "#10", "#3", false, 7, false},
    {"sub.r", "#10", "#3", false, -7, false},
    {"sub", "#-2147483648", "#1", false, INT_MAX, false},
    {"mul", "#65536", "#65536", false, 0, false},
    {"mul", "#-3", "#7", false, -21, false},
    {"div", "#7", "#2", false, 3, false},
    {"div", "#-7", "#2", false, -3, false},
    {"div.r", "#2", "#7", false, 3, false},
    {"mod", "#7", "#3", false, 1, false},
    {"mod", "#-7", "#3", false, -1, false},
    {"mod.r", "#3", "#7", false, 1, false},
    {"and", "#12", "#10", false, 8, false},
    {"or", "#12", "#3", false, 15, false},
    {"xor", "#5", "#1", false, 4, false},
    {"div", "#1", "#0", false, 0, true},
    {"mod", "#1", "#0", false, 0, true},
    {"div", "#-2147483648", "#-1", false, 0, true},
    {"mod", "#-2147483648", "#-1", false, 0, true},
    {"add", "#1.5", "#2.25", true, 3.75, false},
    {"sub", "#1.0", "#4.0", true, -3.0, false},
    {"sub.r", "#1.0", "#4.0", true, 3.0, false},
    {"mul", "#1.5", "#-2.0", true, -3.0, false},
    {"div", "#1.0", "#4.0", true, 0.25, false},
    {"div.r", "#4.0", "#1.0", true, 0.25, false},
};

TEST_F(ExecLoop, ArithmeticTable) {
    exec_harness h(testing::TempDir());
    std::string listing = ".file \"arith.tv\"\n";
    for (size_t i = 0; i < std::size(kArith); ++i) {
        const arith_case& c = kArith[i];
        listing += ".func f" + std::to_string(i) + "() : " + (c.is_float ? "float" : "integer") + "\n";
        listing += ".line " + std::to_string(i + 1) + "\n";
        listing += std::string("    ipush ") + c.left + "\n    " + c.insn + " " + c.right + "\n    fret $0\n.endfunc\n";
    }
    ASSERT_GE(h.load("arith", listing), 0) << h.asm_errors;
    for (size_t i = 0; i < std::size(kArith); ++i) {
        const arith_case& c = kArith[i];
        SCOPED_TRACE(std::string(c.insn) + " " + c.left + " " + c.right);
        estack_clear(0);
        xstk_set_size(h.stack, 0);
        xcon* x = nullptr;
        const std::string fname = "f" + std::to_string(i);
        const int ok = h.run("arith", fname.c_str(), &x);
        if (c.fails) {
            EXPECT_EQ(0, ok);
            EXPECT_TRUE(exec_test_has_error(4301, "division by zero"));
            continue;
        }
        ASSERT_EQ(1, ok) << estack_top_message(0);
        EXPECT_EQ(1, xstk_size(h.stack));
        dval r{};
        ASSERT_EQ(1, h.result(x, &r));
        if (c.is_float) {
            EXPECT_EQ(BT_FLOAT, dval_get_basetype(&r));
            EXPECT_FLOAT_EQ(static_cast<float>(c.expect), dval_get_fval(&r));
        } else {
            EXPECT_EQ(BT_INTEGER, dval_get_basetype(&r));
            EXPECT_EQ(static_cast<int32_t>(c.expect), dval_get_ival(&r));
        }
    }
}

TEST_F(ExecLoop, NpaddKeepsTheTopAndUnaryFamiliesPush) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("un", R"(.file "un.tv"
.func np() : integer
    ipush #2
    npadd #3
    fret $0
.endfunc
.func neg() : integer
    ipush #-2147483648
    negate $0
    fret $0
.endfunc
.func cmpl() : integer
    cmpl #5
    fret $0
.endfunc
.func notb() : boolean
    not #1:boolean
    fret $0
.endfunc
.func incs() : integer
.local v : integer
    ipush #4
    passign %v
    inc/3 %v
    pdec/1 %v
    fret %v
.endfunc
.func incwrap() : integer
.local v : integer
    ipush #2147483647
    passign %v
    inc/1 %v
    fret %v
.endfunc
.func decwrap() : integer
.local v : integer
    ipush #-2147483648
    passign %v
    pdec/2 %v
    fret %v
.endfunc
.func incfloat() : integer
.local f : float
    ipush #1.5
    passign %f
    inc/2 %f
    pdec/1 %f
    ipush %f
    equal #2.5
    jump.false no
    fret #1
no: fret #0
.endfunc
.func comp1() : integer
    ipush #0
    ipush #0
    .inst MKCOMP 0 0x40 0 1
    fret #0
.endfunc
)"),
              0)
        << h.asm_errors;
    struct {
        const char* fn;
        int32_t value;
        int depth;
    } cases[] = {{"np", 5, 2},          {"neg", INT_MIN, 1},      {"cmpl", ~5, 1},       {"notb", 0, 1},
                 {"incwrap", INT_MIN, 2}, {"decwrap", INT_MAX - 1, 1}, {"incfloat", 1, 2}, {"incs", 6, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fn);
        xstk_set_size(h.stack, 0);
        xcon* x = nullptr;
        ASSERT_EQ(1, h.run("un", c.fn, &x)) << estack_top_message(0);
        dval r{};
        ASSERT_EQ(1, h.result(x, &r));
        EXPECT_EQ(c.value, dval_get_ival(&r));
        EXPECT_EQ(c.depth, xstk_size(h.stack));
    }
    // INC pushed 7; the local ends at 6 after PDEC, which pushes nothing.
    EXPECT_EQ(7, dval_get_ival(xstk_top(h.stack)));

    // MKCOMP of one cell in memory: a composite holding only its count cell.
    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("un", "comp1")) << estack_top_message(0);
    ASSERT_EQ(1, xstk_size(h.stack));
    const dval* c = xstk_top(h.stack);
    EXPECT_EQ(BT_COMP, dval_get_basetype(c));
    EXPECT_TRUE(dval_has_absp(c));
    EXPECT_EQ(1, dval_get_ival(static_cast<const dval*>(dval_get_ptr(c))));
    exec_pop(h.stack, 1);
}

TEST_F(ExecLoop, ComparisonTable) {
    exec_harness h(testing::TempDir());
    struct cmp_case {
        const char* insn;
        const char* left;
        const char* right;
        bool expect;
    } cases[] = {
        {"less", "#1", "#2", true},          {"less", "#2", "#2", false},       {"less.r", "#1", "#2", false},
        {"gtr", "#3", "#2", true},           {"leq", "#2", "#2", true},         {"leq", "#3", "#2", false},
        {"geq", "#2", "#2", true},           {"geq", "#1", "#2", false},        {"equal", "#2", "#2", true},
        {"neq", "#2", "#2", false},          {"less", "#1.5", "#2.5", true},    {"geq", "#2.5", "#2.5", true},
        {"less", "\"abc\"", "\"abd\"", true}, {"equal", "\"abc\"", "\"abc\"", true},
        {"gtr", "\"b\"", "\"abc\"", true},    {"neq", "\"abc\"", "\"abc\"", false},
    };
    std::string listing = ".file \"cmp.tv\"\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        listing += ".func c" + std::to_string(i) + "() : boolean\n";
        const bool str = cases[i].left[0] == '"';
        listing += std::string("    ") + (str ? "push " : "ipush ") + cases[i].left + "\n    " + cases[i].insn + " " +
                   cases[i].right + "\n    fret $0\n.endfunc\n";
    }
    // Two tables compare as unordered: EQUAL is false and NEQ true, even with equal contents.
    for (const char* fn : {"teq", "tne"}) {
        listing += std::string(".func ") + fn + R"(() : boolean
.local a : table integer -> integer
.local b : table integer -> integer
    ipush #1
    ipush #1
    passign %a[]
    ipush #1
    ipush #1
    passign %b[]
    ipush %a
    )" + (std::string(fn) == "teq" ? "equal" : "neq") + R"( %b
    fret $0
.endfunc
)";
    }
    ASSERT_GE(h.load("cmp", listing), 0) << h.asm_errors;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].insn) + " " + cases[i].left + " " + cases[i].right);
        xstk_set_size(h.stack, 0);
        xcon* x = nullptr;
        const std::string fn = "c" + std::to_string(i);
        ASSERT_EQ(1, h.run("cmp", fn.c_str(), &x)) << estack_top_message(0);
        dval r{};
        ASSERT_EQ(1, h.result(x, &r));
        EXPECT_EQ(BT_BOOLEAN, dval_get_basetype(&r));
        EXPECT_EQ(cases[i].expect ? 1 : 0, dval_get_ival(&r));
        EXPECT_EQ(1, xstk_size(h.stack));
    }
    struct {
        const char* fn;
        int expect;
    } tables[] = {{"teq", 0}, {"tne", 1}};
    for (const auto& t : tables) {
        SCOPED_TRACE(t.fn);
        xstk_set_size(h.stack, 0);
        xcon* x = nullptr;
        ASSERT_EQ(1, h.run("cmp", t.fn, &x)) << estack_top_message(0);
        dval r{};
        ASSERT_EQ(1, h.result(x, &r));
        EXPECT_EQ(t.expect, dval_get_ival(&r));
    }
}

// Each case pushes its operands, jumps on the condition to "yes" (returning 1) or falls through to
// return 0; the depth after the JUMP is pushed first so that the result records it.
TEST_F(ExecLoop, JumpTable) {
    struct jump_case {
        const char* name;
        const char* setup;  // pushes
        const char* cond;
        bool jumps;
        int depth_after;    // stack depth right after the JUMP
    } cases[] = {
        {"always", "", "always", true, 0},
        {"t_true", "    ipush #1:boolean\n", "true", true, 0},
        {"t_false", "    ipush #0:boolean\n", "true", false, 0},
        {"f_false", "    ipush #0:boolean\n", "false", true, 0},
        {"f_true", "    ipush #1:boolean\n", "false", false, 0},
        {"tk_true", "    ipush #1:boolean\n", "true_keep", true, 1},
        {"tk_false", "    ipush #0:boolean\n", "true_keep", false, 0},
        {"fk_false", "    ipush #0:boolean\n", "false_keep", true, 1},
        {"fk_true", "    ipush #1:boolean\n", "false_keep", false, 0},
        {"eq_same", "    ipush #4\n    ipush #4\n", "eq", true, 1},
        {"eq_diff", "    ipush #4\n    ipush #5\n", "eq", false, 1},
        {"ne_diff", "    ipush #4\n    ipush #5\n", "ne", true, 1},
        {"ne_same", "    ipush #4\n    ipush #4\n", "ne", false, 1},
        // loop test over (limit, step, counter)
        {"loop_up_in", "    ipush #10\n    ipush #1\n    ipush #10\n", "loop", true, 3},
        {"loop_up_out", "    ipush #10\n    ipush #1\n    ipush #11\n", "loop", false, 3},
        {"loop_down_in", "    ipush #1\n    ipush #-1\n    ipush #1\n", "loop", true, 3},
        {"loop_down_out", "    ipush #1\n    ipush #-1\n    ipush #0\n", "loop", false, 3},
        {"loop_float", "    ipush #1.0\n    ipush #0.5\n    ipush #1.5\n", "loop", false, 3},
        {"loop_float_down_in", "    ipush #0.0\n    ipush #-0.5\n    ipush #0.5\n", "loop", true, 3},
        {"loop_float_down_out", "    ipush #0.0\n    ipush #-0.5\n    ipush #-0.5\n", "loop", false, 3},
        {"loop_zero_step", "    ipush #3\n    ipush #0\n    ipush #3\n", "loop", true, 3},
    };
    exec_harness h(testing::TempDir());
    std::string listing = ".file \"jump.tv\"\n";
    for (const auto& c : cases) {
        listing += std::string(".func ") + c.name + "() : integer\n" + c.setup + "    jump." + c.cond +
                   " yes\n    fret #0\nyes: fret #1\n.endfunc\n";
    }
    ASSERT_GE(h.load("jmp", listing), 0) << h.asm_errors;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xstk_set_size(h.stack, 0);
        xcon* x = nullptr;
        ASSERT_EQ(1, h.run("jmp", c.name, &x)) << estack_top_message(0);
        dval r{};
        ASSERT_EQ(1, h.result(x, &r));
        EXPECT_EQ(c.jumps ? 1 : 0, dval_get_ival(&r));
        EXPECT_EQ(c.depth_after, xstk_size(h.stack));
    }
}

// A comparison followed by a conditional JUMP: the same outcome and stack depth whether the pair
// runs as one step or, with the profiler on, instruction by instruction.
TEST_F(ExecLoop, CompareThenJump) {
    struct cj_case {
        const char* cmp;
        int left;
        int right;
        const char* cond;
        bool jumps;
    } cases[] = {
        {"leq", 1, 2, "true", true},   {"leq", 3, 2, "true", false},  {"leq.r", 1, 2, "false", true},
        {"less", 2, 2, "false", true}, {"gtr", 3, 2, "true", true},   {"geq", 2, 3, "false", true},
        {"equal", 4, 4, "true", true}, {"neq", 4, 4, "true", false},  {"gtr.r", 3, 2, "true", false},
    };
    exec_harness h(testing::TempDir());
    std::string listing = ".file \"cj.tv\"\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const cj_case& c = cases[i];
        listing += ".func j" + std::to_string(i) + "(v : integer) : integer\n.line " + std::to_string(i + 1) +
                   "\n    ipush #" + std::to_string(c.left) + "\n    " + c.cmp + " #" + std::to_string(c.right) +
                   "\n    jump." + c.cond + " yes\n    fret #0\nyes: fret #1\n.endfunc\n";
    }
    ASSERT_GE(h.load("cj", listing), 0) << h.asm_errors;
    for (int profiled = 0; profiled < 2; ++profiled) {
        if (profiled) exec_start_profile(0);
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(std::string(cases[i].cmp) + (profiled ? " profiled" : ""));
            xstk_set_size(h.stack, 0);
            h.push_int(0);
            xcon* x = nullptr;
            const std::string fn = "j" + std::to_string(i);
            ASSERT_EQ(1, h.run("cj", fn.c_str(), &x)) << estack_top_message(0);
            dval r{};
            ASSERT_EQ(1, h.result(x, &r));
            EXPECT_EQ(cases[i].jumps ? 1 : 0, dval_get_ival(&r));
            EXPECT_EQ(1, xstk_size(h.stack));
        }
        if (profiled) exec_stop_profile();
    }
}

// A jump out of the code is found when the code is loaded: nothing of it runs.
TEST_F(ExecLoop, JumpTargetOutsideTheCodeFails) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("far", ".file \"far.tv\"\n.func f() : integer\n.line 7\n    .inst JUMP 0 0x40 0 5000\n    fret #0\n.endfunc\n"),
              0)
        << h.asm_errors;
    EXPECT_EQ(0, h.run("far", "f"));
    EXPECT_EQ(1405, estack_top_id(0));
    EXPECT_TRUE(exec_test_has_error(4301, "Bad instruction 0 in module far: jump target outside the code segment"));
}

// Stepping from one instruction to the next must not leave the code segment: a segment whose
// last instruction could fall through is refused before anything runs.
TEST_F(ExecLoop, CodeThatCanRunOffItsEndIsRefused) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("open", R"(.file "open.tv"
.func f() : integer
    fret #1
.endfunc
.func g() : integer
.line 4
top: ipush #0:boolean
    jump.true top
.endfunc
)"),
              0)
        << h.asm_errors;
    for (const char* fn : {"f", "g"}) {
        SCOPED_TRACE(fn);
        estack_clear(0);
        EXPECT_EQ(0, h.run("open", fn));
        EXPECT_TRUE(exec_test_has_error(4301, "function runs past the end of the code segment"));
        EXPECT_EQ(0, exec_run_depth());
    }
    // Ending in an unconditional JUMP is closed.
    ASSERT_GE(h.load("closed", R"(.file "closed.tv"
.func h() : integer
    jump end
back: fret #2
end: jump back
.endfunc
)"),
              0)
        << h.asm_errors;
    xcon* x = nullptr;
    ASSERT_EQ(1, h.run("closed", "h", &x)) << estack_top_message(0);
    dval r{};
    ASSERT_EQ(1, h.result(x, &r));
    EXPECT_EQ(2, dval_get_ival(&r));
}

TEST_F(ExecLoop, FloatFunctions) {
    struct {
        const char* fn;
        const char* arg;
        double expect;
    } cases[] = {
        {"sin", "#0.0", 0.0},   {"cos", "#0.0", 1.0},           {"tan", "#0.0", 0.0},
        {"asin", "#1.0", M_PI / 2}, {"acos", "#1.0", 0.0},     {"atan", "#1.0", M_PI / 4},
        {"log", "#1.0", 0.0},   {"exp", "#1.0", M_E},           {"sqrt", "#16.0", 4.0},
        {"abs", "#-2.5", 2.5},
    };
    exec_harness h(testing::TempDir());
    std::string listing = ".file \"fl.tv\"\n";
    for (const auto& c : cases)
        listing += std::string(".func f_") + c.fn + "() : float\n    float." + c.fn + " " + c.arg + "\n    fret $0\n.endfunc\n";
    ASSERT_GE(h.load("fl", listing), 0) << h.asm_errors;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fn);
        xstk_set_size(h.stack, 0);
        xcon* x = nullptr;
        ASSERT_EQ(1, h.run("fl", (std::string("f_") + c.fn).c_str(), &x)) << estack_top_message(0);
        dval r{};
        ASSERT_EQ(1, h.result(x, &r));
        EXPECT_EQ(BT_FLOAT, dval_get_basetype(&r));
        EXPECT_FLOAT_EQ(static_cast<float>(c.expect), dval_get_fval(&r));
        EXPECT_EQ(1, xstk_size(h.stack));
    }
}

TEST_F(ExecLoop, AssignTypeMismatchAndGenericTarget) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("asg", R"(.file "asg.tv"
.func bad() : integer
.local v : integer
.line 3
    push "text"
    assign %v
    fret %v
.endfunc
.func gen() : integer
.local g : generic
    ipush #9
    assign %g
    fret $0
.endfunc
.func keep() : integer
.local v : integer
    ipush #9
    assign %v
    fret $0
.endfunc
)"),
              0)
        << h.asm_errors;
    EXPECT_EQ(0, h.run("asg", "bad"));
    EXPECT_TRUE(exec_test_has_error(4309));
    EXPECT_TRUE(exec_test_has_error(4301, "Tavrin execution aborted in module asg, file asg.tv, line 3"));
    estack_clear(0);

    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("asg", "gen")) << estack_top_message(0);
    // The local (slot 0) now holds the value as a generic; ASSIGN leaves the top.
    EXPECT_EQ(2, xstk_size(h.stack));
    EXPECT_EQ(9, dval_get_ival(xstk_cell(h.stack, XSTK_REF_BASE, 0)));

    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("asg", "keep")) << estack_top_message(0);
    EXPECT_EQ(2, xstk_size(h.stack));
}

// PASSIGN from the top hands the string over: the local owns it, the popped slot does not, and
// popping the local frees it once (the sanitizers catch a second free).
TEST_F(ExecLoop, PassignTakesOverTheString) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("pa", R"(.file "pa.tv"
.func f() : string
.local s : string
.local t : string
    push "hello"
    concat " world"
    passign %s
    push "again"
    passign %s
    push %s
    assign %t
    pop
    fret %s
.endfunc
)"),
              0)
        << h.asm_errors;
    xcon* x = nullptr;
    ASSERT_EQ(1, h.run("pa", "f", &x)) << estack_top_message(0);
    EXPECT_EQ(2, xstk_size(h.stack));
    dval* s = xstk_cell(h.stack, XSTK_REF_BASE, 0);
    dval* t = xstk_cell(h.stack, XSTK_REF_BASE, 1);
    ASSERT_TRUE(dval_has_init(s));
    EXPECT_STREQ("again", dval_get_str(s));
    EXPECT_STREQ("again", dval_get_str(t));
    EXPECT_NE(dval_get_ptr(s), dval_get_ptr(t));
    exec_pop(h.stack, 2);
    EXPECT_EQ(0, xstk_size(h.stack));
}

// A nil array or table local points at its prototype in module memory: popping it frees nothing,
// while a string the function made is freed once.
TEST_F(ExecLoop, PopFreesOnlyOwnedPayloads) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("nil", R"(.file "nil.tv"
.func f() : integer
.local a : array of integer
.local t : table string -> integer
.local s : string
    push "owned"
    passign %s
    fret #0
.endfunc
)"),
              0)
        << h.asm_errors;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        xstk_set_size(h.stack, 0);
        ASSERT_EQ(1, h.run("nil", "f")) << estack_top_message(0);
        ASSERT_EQ(3, xstk_size(h.stack));
        EXPECT_FALSE(dval_has_init(xstk_cell(h.stack, XSTK_REF_BASE, 0)));
        EXPECT_TRUE(dval_has_absp(xstk_cell(h.stack, XSTK_REF_BASE, 0)));
        EXPECT_EQ(1, exec_pop(h.stack, 3));
        EXPECT_EQ(0, xstk_size(h.stack));
    }
}

TEST_F(ExecLoop, ConcatMatchAndToAscii) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("str", R"(.file "str.tv"
.func cat() : string
    push "ab"
    concat "cd"
    fret $0
.endfunc
.func rcat() : string
    push "ab"
    concat.r "cd"
    fret $0
.endfunc
.func m() : boolean
    push "hello"
    match "^h.*o$"
    fret $0
.endfunc
.func mr() : boolean
    push "^h"
    match.r "hello"
    fret $0
.endfunc
.func asc() : string
    2asc #42
    fret $0
.endfunc
.func cst() : string
    ipush #5
    cast -> string
    fret $0
.endfunc
)"),
              0)
        << h.asm_errors;
    struct {
        const char* fn;
        const char* text;
        int boolean;
    } cases[] = {{"cat", "abcd", -1}, {"rcat", "cdab", -1}, {"m", nullptr, 1}, {"mr", nullptr, 1}, {"asc", "a42", -1}, {"cst", "5", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fn);
        xstk_set_size(h.stack, 0);
        xcon* x = nullptr;
        ASSERT_EQ(1, h.run("str", c.fn, &x)) << estack_top_message(0);
        dval r{};
        ASSERT_EQ(1, h.result(x, &r));
        if (c.text != nullptr) EXPECT_STREQ(c.text, dval_get_str(&r));
        else EXPECT_EQ(c.boolean, dval_get_ival(&r));
    }
}

TEST_F(ExecLoop, StackFamilies) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("stk", R"(.file "stk.tv"
.global g : integer = 5
.global s : string = "glob"
.func pops() : integer
    ipush #1
    ipush #2
    ipush #3
    pop
    pop/1
    fret $0
.endfunc
.func spush() : integer
    .inst SPUSH 0 0x40 0 3
    fret #0
.endfunc
.func inits() : boolean
.local v : integer
    init %v
    fret $0
.endfunc
.func comp() : integer
    ipush #0
    ipush #0
    ipush #7
    ipush #8
    .inst MKCOMP 0 0x40 0 3
    fret #0
.endfunc
.func compin() : integer
    ipush #0
    ipush #0
    ipush #7
    ipush #8
    .inst MKCOMP 1 0x40 0 3
    fret #0
.endfunc
.func ptr() : integer
    apush @g
    ipush *%0
    fret $0
.endfunc
.func lpush() : integer
    ipush #3
    lpush @g
    fret #0
.endfunc
.func lpushbad() : integer
    ipush #60000
    lpush @g
    fret #0
.endfunc
.func flt() : float
    float.sqrt #16.0
    fret $0
.endfunc
)"),
              0)
        << h.asm_errors;
    xcon* x = nullptr;
    dval r{};

    ASSERT_EQ(1, h.run("stk", "pops", &x)) << estack_top_message(0);
    // POP removes count + 1 cells: 1 then 2.
    EXPECT_EQ(0, xstk_size(h.stack));

    ASSERT_EQ(1, h.run("stk", "spush", &x)) << estack_top_message(0);
    EXPECT_EQ(3, xstk_size(h.stack));
    EXPECT_FALSE(dval_has_init(xstk_top(h.stack)));

    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("stk", "inits", &x)) << estack_top_message(0);
    ASSERT_EQ(1, h.result(x, &r));
    EXPECT_EQ(0, dval_get_ival(&r));

    // In memory: the two reserved slots and the fields become one composite cell.
    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("stk", "comp", &x)) << estack_top_message(0);
    ASSERT_EQ(1, xstk_size(h.stack));
    dval* c = xstk_top(h.stack);
    EXPECT_EQ(BT_COMP, dval_get_basetype(c));
    EXPECT_TRUE(dval_has_absp(c));
    auto* cells = static_cast<dval*>(dval_get_ptr(c));
    EXPECT_EQ(3, dval_get_ival(&cells[0]));
    EXPECT_EQ(7, dval_get_ival(&cells[1]));
    EXPECT_EQ(8, dval_get_ival(&cells[2]));

    // In place: header and count cell replace the reserved slots.
    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("stk", "compin", &x)) << estack_top_message(0);
    ASSERT_EQ(4, xstk_size(h.stack));
    dval* hdr = xstk_cell(h.stack, XSTK_REF_BASE, 0);
    EXPECT_EQ(BT_COMP, dval_get_basetype(hdr));
    EXPECT_TRUE(dval_has_relp(hdr));
    EXPECT_EQ(1, dval_get_ival(hdr));
    EXPECT_EQ(3, dval_get_ival(xstk_cell(h.stack, XSTK_REF_BASE, 1)));

    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("stk", "ptr", &x)) << estack_top_message(0);
    ASSERT_EQ(1, h.result(x, &r));
    EXPECT_EQ(5, dval_get_ival(&r));
    dval* p = xstk_cell(h.stack, XSTK_REF_BASE, 0);
    EXPECT_EQ(BT_POINTER, dval_get_basetype(p));
    EXPECT_TRUE(dval_has_sinx(p));

    // LPUSH copies n cells of the segment, the string among them copied.
    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("stk", "lpush", &x)) << estack_top_message(0);
    // g, the integer prototype after it, then s.
    ASSERT_EQ(3, xstk_size(h.stack));
    EXPECT_EQ(5, dval_get_ival(xstk_cell(h.stack, XSTK_REF_BASE, 0)));
    dval* sc = xstk_cell(h.stack, XSTK_REF_BASE, 2);
    EXPECT_STREQ("glob", dval_get_str(sc));
    EXPECT_EQ(x->mtx, sc->owner);

    xstk_set_size(h.stack, 0);
    EXPECT_EQ(0, h.run("stk", "lpushbad", &x));
    EXPECT_TRUE(exec_test_has_error(4301, "cell count reaches beyond the end of the segment"));
    estack_clear(0);

    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("stk", "flt", &x)) << estack_top_message(0);
    ASSERT_EQ(1, h.result(x, &r));
    EXPECT_FLOAT_EQ(4.0f, dval_get_fval(&r));
}

// What each push family leaves on the stack: plain copies for scalars, pointers of the right kind
// for strings and other storage, and CPUSH's record laid out on the stack.
TEST_F(ExecLoop, PushFamiliesAndPointerKinds) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("psh", R"(.file "psh.tv"
.global s : string = "glob"
.global r : record { integer, string }
.func ppush_str() : integer
    ppush @s
    fret #0
.endfunc
.func ppush_int() : integer
    ppush #3
    fret #0
.endfunc
.func ipush_local() : integer
.local t : string
    push "x"
    passign %t
    ipush %t
    fret #0
.endfunc
.func apush_local() : integer
.local v : integer
    ipush #4
    passign %v
    ipush #0
    apush %v
    ipush *%0
    fret $0
.endfunc
.func cpush_rec() : integer
    cpush @r
    fret #0
.endfunc
.func push_str() : integer
    push @s
    fret #0
.endfunc
)"),
              0)
        << h.asm_errors;
    struct push_case {
        const char* fn;
        int depth;      // stack size after the function
        int top_bt;     // base type of the top cell
        uint32_t flag;  // pointer-kind or storage flag expected on the top (0: none)
    } cases[] = {
        {"ppush_str", 1, BT_POINTER, DVAL_TAG_SINX},
        {"ppush_int", 1, BT_INTEGER, 0},
        {"ipush_local", 2, BT_POINTER, DVAL_TAG_RELP},
        {"apush_local", 4, BT_INTEGER, 0},
        {"cpush_rec", 4, BT_STRING, 0},
        {"push_str", 1, BT_STRING, DVAL_TAG_ABSP},
    };
    for (const push_case& c : cases) {
        SCOPED_TRACE(c.fn);
        xstk_set_size(h.stack, 0);
        xcon* x = nullptr;
        ASSERT_EQ(1, h.run("psh", c.fn, &x)) << estack_top_message(0);
        ASSERT_EQ(c.depth, xstk_size(h.stack));
        const dval* top = xstk_top(h.stack);
        EXPECT_EQ(c.top_bt, dval_get_basetype(top));
        if (c.flag != 0) {
            EXPECT_NE(0u, top->tag & c.flag);
        }
    }
    // IPUSH of a string local: a relative pointer one slot down, to the local.
    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("psh", "ipush_local"));
    EXPECT_EQ(-1, dval_get_ival(xstk_top(h.stack)));
    // APUSH of a frame slot: relative, from the new slot back to the local (slot 0, pushed at 2).
    xstk_set_size(h.stack, 0);
    xcon* x = nullptr;
    ASSERT_EQ(1, h.run("psh", "apush_local", &x));
    const dval* p = xstk_cell(h.stack, XSTK_REF_BASE, 2);
    EXPECT_EQ(BT_POINTER, dval_get_basetype(p));
    EXPECT_TRUE(dval_has_relp(p));
    EXPECT_EQ(-2, dval_get_ival(p));
    EXPECT_EQ(4, dval_get_ival(xstk_top(h.stack)));
    // CPUSH: header (composite, RELP, payload 1), the count cell, then the members.
    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("psh", "cpush_rec", &x));
    const dval* hdr = xstk_cell(h.stack, XSTK_REF_BASE, 0);
    EXPECT_EQ(BT_COMP, dval_get_basetype(hdr));
    EXPECT_TRUE(dval_has_relp(hdr));
    EXPECT_TRUE(dval_has_init(hdr));
    EXPECT_EQ(1, dval_get_ival(hdr));
    EXPECT_EQ(x->mtx, hdr->owner);
    EXPECT_EQ(3, dval_get_ival(xstk_cell(h.stack, XSTK_REF_BASE, 1)));
    EXPECT_EQ(BT_INTEGER, dval_get_basetype(xstk_cell(h.stack, XSTK_REF_BASE, 2)));
    exec_pop(h.stack, 4);
    // PUSH copies the string into the function's context: popping it frees the copy only.
    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("psh", "push_str", &x));
    EXPECT_STREQ("glob", dval_get_str(xstk_top(h.stack)));
    exec_pop(h.stack, 1);
    xstk_set_size(h.stack, 0);
    ASSERT_EQ(1, h.run("psh", "push_str", &x));
    EXPECT_STREQ("glob", dval_get_str(xstk_top(h.stack)));
}

TEST_F(ExecLoop, MethodAndCallFamiliesFailUntilInstalled) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("meth", R"(.file "meth.tv"
.func f() : integer
    push "abc"
    .inst STRING 7 0x20 0 0
    fret $0
.endfunc
)"),
              0)
        << h.asm_errors;
    EXPECT_EQ(0, h.run("meth", "f"));
    EXPECT_TRUE(exec_test_has_error(4301, "unknown method 7 of STRING"));
    estack_clear(0);

    // An installed handler receives the context at the instruction.
    exec_set_family_handler(OPC_STRING, [](xcon* x) {
        exec_pop(x->stack, 1);
        dval c{};
        c.tag = (static_cast<uint32_t>(BT_INTEGER) << 24) | DVAL_TAG_INIT;
        c.owner = MTXID_BAD;
        c.payload.i = 3;
        xstk_push(x->stack, &c, 1);
        exec_xcon_set_pc(x, exec_xcon_pc(x) + 1);
        return 1;
    });
    xstk_set_size(h.stack, 0);
    xcon* x = nullptr;
    ASSERT_EQ(1, h.run("meth", "f", &x)) << estack_top_message(0);
    dval r{};
    ASSERT_EQ(1, h.result(x, &r));
    EXPECT_EQ(3, dval_get_ival(&r));
}

TEST_F(ExecLoop, TcastMismatchPushes5001) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("tc", R"(.file "tc.tv"
.func ok() : generic
.local g : generic
    ipush #4
    assign %g
    pop
    ipush %g
    tcast -> integer
    fret $0
.endfunc
.func bad() : generic
.local g : generic
    ipush #4
    assign %g
    pop
    ipush %g
    tcast -> string
    fret $0
.endfunc
)"),
              0)
        << h.asm_errors;
    xcon* x = nullptr;
    ASSERT_EQ(1, h.run("tc", "ok", &x)) << estack_top_message(0);
    // IPUSH of a generic pushes a pointer to it; the cast marks the local itself again.
    EXPECT_TRUE(dval_is_generic(xstk_cell(h.stack, XSTK_REF_BASE, 0)));
    xstk_set_size(h.stack, 0);
    EXPECT_EQ(0, h.run("tc", "bad", &x));
    EXPECT_TRUE(exec_test_has_error(5001));
}

// A relative pointer read from object code may carry any offset: one that leaves the stack fails
// the instruction instead of reaching memory beyond it.
TEST_F(ExecLoop, RelativePointerFromObjectCodeMustLandInTheStack) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("rp", R"(.file "rp.tv"
.dval 0x01010000 0 7 as first
.dval 0x12050000 0 100000
.func f() : generic
    fpush/1 @first
    tcast -> integer
    fret #0
.endfunc
)"),
              0)
        << h.asm_errors;
    // A pointer cell means nothing in a file: the cells are refused as they load, before any is used.
    xcon* x = nullptr;
    EXPECT_EQ(0, h.run("rp", "f", &x));
    EXPECT_TRUE(exec_test_has_error(1405));
    EXPECT_FALSE(exec_test_has_error(4301, "relative pointer outside the value stack"));
}

// ---- pointer hooks --------------------------------------------------------------------------------
TEST_F(ExecLoop, PointerHooksRelocateAndInvalidateSavedPointers) {
    exec_harness h(testing::TempDir());
    // Reads the top through its pointer.
    ASSERT_GE(h.load("hk", R"(.file "hk.tv"
.func f() : integer
.line 4
    ipush *%0
    fret $0
.endfunc
)"),
              0)
        << h.asm_errors;
    exec_install_pointer_hooks();
    ASSERT_EQ(1, exec_true());

    dval block_a[2]{};
    dval block_b[2]{};
    for (int i = 0; i < 2; ++i) {
        block_a[i].tag = (static_cast<uint32_t>(BT_INTEGER) << 24) | DVAL_TAG_INIT;
        block_a[i].owner = MTXID_BAD;
        block_a[i].payload.i = 10 + i;
        block_b[i] = block_a[i];
        block_b[i].payload.i = 20 + i;
    }
    // A second stack, as a caller's stack would be, holds a saved pointer to block_a[1].
    xstk* other = xstk_create(h.mtx);
    dval ptr{};
    ptr.tag = (static_cast<uint32_t>(BT_POINTER) << 24) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    ptr.owner = MTXID_BAD;
    dval_set_ptr(&ptr, &block_a[1]);
    ASSERT_EQ(1, xstk_push(other, &ptr, 1));

    // Record it through RPUSH: build a context on the other stack whose frame slot 0 designates the
    // cell, then run one RPUSH by hand through a tiny listing.
    ASSERT_GE(h.load("rp", R"(.file "rp.tv"
.func f() : integer
    .inst RPUSH 0 0x30 0 0
    fret #0
.endfunc
)"),
              0)
        << h.asm_errors;
    xcon* x = h.context("rp", "f");
    ASSERT_NE(nullptr, x);
    x->stack = other;
    x->sseg = other->seg;
    x->framebase = XSTK_REF_BASE;  // slot 0: the pointer, followed to block_a[1]
    ASSERT_EQ(1, exec_run(x)) << estack_top_message(0);
    ASSERT_EQ(1, exec_saved_pointer_count());
    ASSERT_EQ(2, xstk_size(other));
    dval* saved = xstk_top(other);
    EXPECT_TRUE(dval_has_absp(saved));
    EXPECT_EQ(&block_a[1], dval_get_ptr(saved));

    // Relocate [a0, a1] to b: the saved pointer of the other stack moves along.
    exec_relocate_pointers(&block_a[0], &block_a[1], &block_b[0]);
    EXPECT_EQ(&block_b[1], dval_get_ptr(saved));

    // Invalidate b: the saved pointer is cleared with a notice on standard output.
    testing::internal::CaptureStdout();
    exec_invalidate_pointers(&block_b[0], &block_b[1]);
    EXPECT_EQ("exec: invalidating pointer due to global data modification\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, dval_get_ptr(saved));

    // Reading through it now fails with 4308.
    xcon* y = h.context("hk", "f");
    ASSERT_NE(nullptr, y);
    y->stack = other;
    y->sseg = other->seg;
    y->framebase = -1;  // frame slot 0 is the top
    EXPECT_EQ(0, exec_run(y));
    EXPECT_TRUE(exec_test_has_error(4308));

    // Popping the saved cell drops its registry entry.
    exec_pop(other, 1);
    EXPECT_EQ(0, exec_saved_pointer_count());
}

TEST_F(ExecLoop, RegistryGrowsPastOneHundred) {
    exec_harness h(testing::TempDir());
    // Frame slot 0 holds a composite in memory; RPUSH of its field 1 makes an absolute pointer,
    // recorded each time round the loop.
    ASSERT_GE(h.load("many", R"(.file "many.tv"
.func f(n : integer) : integer
    ipush #0
    ipush #0
    ipush #7
    .inst MKCOMP 0 0x40 0 2
    ipush #0
top: ipush %1
    less %n
    jump.false done
    .inst RPUSH 0 0x32 1 0
    pinc/1 %1
    jump top
done: fret %1
.endfunc
)"),
              0)
        << h.asm_errors;
    h.push_int(150);
    xcon* x = h.context("many", "f");
    ASSERT_NE(nullptr, x);
    ASSERT_EQ(1, exec_run(x)) << estack_top_message(0);
    EXPECT_EQ(150, exec_saved_pointer_count());
    EXPECT_EQ(153, xstk_size(h.stack));
    dval* last = xstk_top(h.stack);
    EXPECT_TRUE(dval_has_absp(last));
    EXPECT_EQ(7, dval_get_ival(static_cast<dval*>(dval_get_ptr(last))));
    // Popping them drops the entries in turn.
    exec_pop(h.stack, 150);
    EXPECT_EQ(0, exec_saved_pointer_count());
}

// ---- abort report ---------------------------------------------------------------------------------
// A test FCALL handler: runs the function named by a SEG operand of the same module (an INST
// reference) in a nested loop, as the call code will.
int test_fcall(xcon* x) {
    const inst* in = exec_xcon_pc(x);
    auto* callee = exec_create_xcon(x->mtx, x->module, x->stack);
    callee->code = x->code;
    callee->pc = static_cast<inst*>(x->code->data) + (static_cast<uint32_t>(in->operand) & 0xffffu);
    callee->framebase = xstk_next_ref(x->stack);
    callee->caller = x;
    const int ok = exec_run(callee);
    exec_destroy_xcon(callee);
    if (!ok) return 0;
    exec_xcon_set_pc(x, exec_xcon_pc(x) + 1);
    return 1;
}

TEST_F(ExecLoop, NestedAbortReportsEveryLevel) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("nest", R"(.file "nest.tv"
.func inner() : integer
.line 11
    ipush #1
.line 12
    div #0
    fret $0
.endfunc
.func outer() : integer
.line 21
    ipush #5
.line 22
    pfcall inner
    fret #0
.endfunc
)"),
              0)
        << h.asm_errors;
    exec_set_family_handler(OPC_PFCALL, test_fcall);
    EXPECT_EQ(0, h.run("nest", "outer"));
    const auto errs = exec_test_errors();
    ASSERT_GE(errs.size(), 3u);
    EXPECT_EQ(std::make_pair(4301, std::string("Tavrin execution aborted in module nest, file nest.tv, line 22")), errs[0]);
    EXPECT_EQ(std::make_pair(4301, std::string("Tavrin execution aborted in module nest, file nest.tv, line 12")), errs[1]);
    EXPECT_EQ(std::make_pair(4301, std::string("division by zero")), errs[2]);
    EXPECT_EQ(4, estack_top()->severity);
}

TEST_F(ExecLoop, AbortGoesToTheLogStreamWithATimestamp) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("lg", ".file \"lg.tv\"\n.func f() : integer\n.line 9\n    ipush #1\n    mod #0\n    fret $0\n.endfunc\n"), 0)
        << h.asm_errors;
    static FILE* log = nullptr;
    log = std::tmpfile();
    ASSERT_NE(nullptr, log);
    exec_set_log_stream_source([]() { return log; });
    EXPECT_EQ(0, h.run("lg", "f"));
    std::rewind(log);
    char line[512] = {};
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, log));
    const std::string text = line;
    // "mm/dd/yyyy hh:mm:ss GMT Tavrin execution ..."
    ASSERT_GT(text.size(), 24u);
    EXPECT_EQ(" GMT Tavrin execution aborted in module lg, file lg.tv, line 9\n", text.substr(19));
    EXPECT_FALSE(exec_test_has_error(4301, "Tavrin execution aborted in module lg, file lg.tv, line 9"));
    exec_set_log_stream_source(nullptr);
}

TEST_F(ExecLoop, AbortLeavesStandardInputOpen) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("fd", ".file \"fd.tv\"\n.func f() : integer\n    ipush #1\n    div #0\n    fret $0\n.endfunc\n"), 0)
        << h.asm_errors;
    EXPECT_EQ(0, h.run("fd", "f"));
    EXPECT_NE(-1, fcntl(0, F_GETFD));
}

TEST_F(ExecLoop, CallDepthIsLimited) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("deep", R"(.file "deep.tv"
.func r() : integer
.line 3
    pfcall r
    fret #0
.endfunc
)"),
              0)
        << h.asm_errors;
    exec_set_family_handler(OPC_PFCALL, test_fcall);
    testhooks::exec_set_depth_limit(50);
    EXPECT_EQ(0, h.run("deep", "r"));
    EXPECT_TRUE(exec_test_has_error(4301, "Tavrin calls nested deeper than 50 levels"));
    EXPECT_EQ(0, exec_run_depth());
    EXPECT_EQ(nullptr, exec_running_xcon());
}

}  // namespace
