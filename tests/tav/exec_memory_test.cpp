// Loops hold no memory per round: the strings a loop makes and discards (a string constant pushed
// as a table key, a key made by CONCAT, a string result popped or compared or concatenated again,
// strings stored into a table's elements or compared with constants, a table a call returned
// dropped with POP or replaced in a local, a table copied onto the stack by PUSH or CPUSH or made
// by a method and dropped) are freed as they go, not kept until the function returns. Each loop
// runs with N rounds and with 10N, decoded and undecoded, and the blocks its context holds
// afterwards must be the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/value/tabl.h"
#include "support/exec_harness.h"
#include "tav/call.h"
#include "tav/ccall.h"
#include "support/exec_test_util.h"
#include "tav/exec.h"
#include "tav/methods.h"
#include "tav/xdec.h"

namespace exec_memory_test {

// A builtin that takes any value and gives its table's entry count (0 for anything else).
int bind_count(ccall_result* r, int argc, const int* types, const intptr_t* values) {
    r->name = "Test_count";
    if (argc != 1) return ccall_argcount_error(r->name);
    if (types[0] != CCT_VALUE) return ccall_argtype_error(r->name);
    const auto* cell = reinterpret_cast<const dval*>(values[0]);
    ccall_set_result(r, CCT_INT, dval_get_basetype(cell) == BT_TABLE ? tabl_count(cell) : 0);
    return 1;
}
const builtin_entry kRows[] = {{"test:Test_count", bind_count}, {nullptr, nullptr}};
const builtin_entry* const kTables[] = {kRows, nullptr};

const char kLoops[] = R"(.file "loops.tv"
.func strs(n : integer) : integer
.local t : table string -> string
.local k : string
.local acc : integer
.local i : integer
    push "state"
    passign %k
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    push "alice"
    push "owner"
    passign %t[]
    push "working"
    ppush %k
    passign %t[]
    push "a text longer than working"
    cast -> string
    ppush %k
    passign %t[]
    push "owner"
    ppush %t[]
    concat "!"
    equal "alice!"
    jump.false skip
    pinc/1 %acc
skip: ipush %acc
    push "owner"
    cast -> string
    string.length %t[]
    add $0
    ipush #0
    ipush #2
    ppush %k
    string.substr %t[]
    push "a "
    neq $0
    jump.true next
    pinc/1 %acc
next: passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func pair(i : integer) : table string -> integer
.local t : table string -> integer
    ipush %i
    push "id"
    passign %t[]
    ipush %i
    push "owner"
    passign %t[]
    fret %t
.endfunc
.func made(n : integer) : integer
.local i : integer
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %i
    fcall pair/1
    pop
    ipush %i
    fcall pair/1
    ipush %i
    fcall pair/1
    pop/1
    pinc/1 %i
    jump top
done: fret %i
.endfunc
.func kept(n : integer) : integer
.local r : table string -> integer
.local i : integer
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %i
    fcall pair/1
    passign %r
    pinc/1 %i
    jump top
done: push "id"
    ipush %r[]
    fret $0
.endfunc
.func word(n : integer) : string
    push "made"
    fret $0
.endfunc
.func keys(n : integer) : integer
.local t : table string -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %i
    push "owner"
    passign %t[]
    ipush %i
    push "state"
    passign %t[]
    ipush %acc
    push "owner"
    add %t[]
    push "state"
    add %t[]
    passign %acc
    ipush %acc
    push "owner"
    ipush %t[]
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func madekeys(n : integer) : integer
.local t : table string -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %i
    push "ow"
    concat "ner"
    passign %t[]
    ipush %acc
    push "own"
    concat "er"
    add %t[]
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func copies(n : integer) : integer
.local t : table string -> integer
.local i : integer
    ipush #1
    push "id"
    passign %t[]
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    push %t
    pop
    cpush %t
    pop
    table.keys %t
    pop
    push %t
    push %t
    pop/1
    pinc/1 %i
    jump top
done: fret %i
.endfunc
.func temps(n : integer) : integer
.local s : string
.local i : integer
    push "text"
    passign %s
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    push "ab"
    concat "cd"
    concat %s
    pop
    push "x"
    equal "x"
    pop
    push "y"
    ipush %s
    jump.eq same
same: pop
    ipush %n
    fcall word/1
    pop
    ipush %n
    fcall word/1
    match "^m"
    pop
    pinc/1 %i
    jump top
done: fret %i
.endfunc
)";

class ExecMemory : public testing::Test {
protected:
    void SetUp() override {
        exec_test_fresh_state();
        exec_install_call_handlers();
        testhooks::methods_reset();
        exec_install_method_handlers();
        testhooks::ccall_reset();
        ccall_set_tables(kTables);
    }
    void TearDown() override {
        testhooks::xdec_set_enabled(1);
        testhooks::ccall_reset();
        estack_clear(0);
    }

    // Blocks held by the function's context after a run with n rounds (the frame's cells still on
    // the stack, as the function left them), less those held before it.
    long held_after(exec_harness& h, const char* function, int32_t n, bool decoded) {
        testhooks::xdec_set_enabled(decoded ? 1 : 0);
        xstk_set_size(h.stack, 0);
        const MTXID m = mtx_open("tests/exec_memory", __LINE__);
        h.push_int(n);
        xcon* x = h.context("loops", function);
        EXPECT_NE(nullptr, x);
        if (x == nullptr) return -1;
        const MTXID own = x->mtx;
        x->mtx = m;  // what the function makes goes here, and nothing else does
        const int ok = exec_run(x);
        EXPECT_EQ(1, ok) << estack_top_message(0);
        // (Tables live in contexts of their own under the function's.)
        const long held = static_cast<long>(testhooks::mtx_tree_size(m));
        exec_pop(h.stack, xstk_used(h.stack));
        x->mtx = own;
        exec_destroy_xcon(x);
        mtx_destroy(m);
        estack_clear(0);
        return held;
    }
};

TEST_F(ExecMemory, LoopsHoldNoMemoryPerRound) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("loops", kLoops), 0) << h.asm_errors;
    for (const char* function : {"keys", "madekeys", "temps", "strs", "made", "kept", "copies"}) {
        for (bool decoded : {true, false}) {
            SCOPED_TRACE(std::string(function) + (decoded ? " decoded" : " undecoded"));
            const long small = held_after(h, function, 200, decoded);
            const long large = held_after(h, function, 2000, decoded);
            EXPECT_EQ(small, large);
        }
    }
}

// POP frees what the stack owns only: a table pushed from module data shares the module's storage,
// and dropping it leaves the module's table as it was (and frees nothing of it).
TEST_F(ExecMemory, PopLeavesSharedTablesIntact) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("shared", R"(.file "shared.tv"
.global g : table string -> integer
.func f() : integer
    ipush #41
    push "k"
    passign @g[]
    fpush/0 @g
    pop
    fpush/0 @g
    fpush/0 @g
    pop/1
    push "k"
    ipush @g[]
    add #1
    fret $0
.endfunc
)"),
              0)
        << h.asm_errors;
    for (int round = 0; round < 2; ++round) {
        xcon* x = nullptr;
        ASSERT_EQ(1, h.run("shared", "f", &x)) << estack_top_message(0);
        dval r{};
        ASSERT_EQ(1, h.result(x, &r));
        EXPECT_EQ(42, dval_get_ival(&r));
        exec_destroy_xcon(x);
    }
}

// A table of module data pushed with FPUSH shares the module's storage: passed as an argument to a
// Tavrin function (the call's return pops its arguments) or to a builtin (which pops them too),
// again and again, or handed back by a function that pushed it, it is the module's table still
// afterwards. The same holds for a caller's local table passed by reference.
TEST_F(ExecMemory, ArgumentsLeaveSharedTablesIntact) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("passed", R"(.file "passed.tv"
.global g : table string -> integer
.func take(t : table string -> integer) : integer
    push "k"
    ipush %t[]
    fret $0
.endfunc
.func none(t : table string -> integer) : integer
    fret #1
.endfunc
.func give() : table string -> integer
    fpush/0 @g
    fret $0
.endfunc
.func f() : integer
.local acc : integer
.local i : integer
.local own : table string -> integer
    ipush #41
    push "k"
    passign @g[]
    ipush #7
    push "k"
    passign %own[]
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less #3
    jump.false done
    fpush/0 @g
    fcall take/1
    add %acc
    passign %acc
    fpush/0 @g
    fcall none/1
    add %acc
    passign %acc
    fpush/0 @g
    pfcall none/1
    fpush/0 @g
    ccall test:Test_count/1 -> integer
    add %acc
    passign %acc
    ipush %own
    fcall take/1
    add %acc
    passign %acc
    ipush %own
    ccall test:Test_count/1 -> integer
    add %acc
    passign %acc
    fcall give/0
    pop
    fcall give/0
    push "k"
    ipush $1[]
    add %acc
    passign %acc
    pop
    pinc/1 %i
    jump top
done: push "k"
    ipush @g[]
    add %acc
    push "k"
    ipush %own[]
    add $0
    fret $0
.endfunc
)"),
              0)
        << h.asm_errors;
    // Each round: 41 + 1 + 1 (entries of g) + 7 + 1 (entries of own) + 41 (g handed back by a
    // function that pushed it); then g's and own's entries.
    const int32_t want = 3 * (41 + 1 + 1 + 7 + 1 + 41) + 41 + 7;
    for (bool decoded : {true, false}) {
        SCOPED_TRACE(decoded ? "decoded" : "undecoded");
        testhooks::xdec_set_enabled(decoded ? 1 : 0);
        for (int round = 0; round < 2; ++round) {
            xstk_set_size(h.stack, 0);
            xcon* x = nullptr;
            ASSERT_EQ(1, h.run("passed", "f", &x)) << estack_top_message(0);
            dval r{};
            ASSERT_EQ(1, h.result(x, &r));
            EXPECT_EQ(want, dval_get_ival(&r));
            exec_destroy_xcon(x);
        }
    }
}

}  // namespace exec_memory_test
