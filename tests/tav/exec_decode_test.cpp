// Decoded code runs exactly as the families' own handlers run it: each program below runs once
// decoded (fast forms, sequences run as one, calls in the same loop, builtin calls through the kept
// link) and once undecoded, and both runs must end alike: the same status, result, messages and
// stack. The programs aim at the edges of the decoded forms: nil, float, generic and pointer cells,
// reversed operands, jumps into the middle of a sequence, failing lookups, failing calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/estack.h"
#include "support/exec_harness.h"
#include "support/exec_test_util.h"
#include "tav/call.h"
#include "tav/ccall.h"
#include "tav/exec.h"
#include "tav/methods.h"
#include "tav/trace.h"
#include "tav/xdec.h"

namespace exec_decode_test {

// Builtins of the test: the length of a string, and a failure.
int bind_length(ccall_result* r, int argc, const int* types, const intptr_t* values) {
    r->name = "Test_length";
    if (argc != 1) return ccall_argcount_error(r->name);
    if (types[0] != CCT_STRING) return ccall_argtype_error(r->name);
    ccall_set_result(r, CCT_INT, static_cast<intptr_t>(std::strlen(reinterpret_cast<const char*>(values[0]))));
    return 1;
}
int bind_fail(ccall_result* r, int, const int*, const intptr_t*) {
    r->name = "Test_fail";
    estack_push(1, "tests/exec_decode", __LINE__, 0, 4301, "the builtin failed", nullptr);
    return 0;
}
const builtin_entry kRows[] = {{"test:Test_length", bind_length}, {"test:Test_fail", bind_fail}, {nullptr, nullptr}};
const builtin_entry* const kTables[] = {kRows, nullptr};

struct outcome {
    int ok = 0;
    uint32_t tag = 0;
    int64_t payload = 0;
    std::vector<std::pair<int, std::string>> errors;
    int stack = 0;
    std::string text;  // a string result's text
};

bool operator==(const outcome& a, const outcome& b) {
    return a.ok == b.ok && a.tag == b.tag && a.payload == b.payload && a.errors == b.errors && a.stack == b.stack &&
           a.text == b.text;
}

std::ostream& operator<<(std::ostream& os, const outcome& o) {
    os << "ok " << o.ok << " tag 0x" << std::hex << o.tag << std::dec << " payload " << o.payload << " stack "
       << o.stack << " text \"" << o.text << "\" errors";
    for (const auto& [id, text] : o.errors) os << " " << id << ":" << text;
    return os;
}

class ExecDecode : public testing::Test {
protected:
    void SetUp() override {
        exec_test_fresh_state();
        testhooks::ccall_reset();
        exec_install_call_handlers();
        testhooks::methods_reset();
        exec_install_method_handlers();
        ccall_set_tables(kTables);
    }
    void TearDown() override {
        testhooks::xdec_set_enabled(1);
        testhooks::ccall_reset();
        estack_clear(0);
    }

    outcome run(exec_harness& h, const char* module, const char* function, const std::vector<int32_t>& args,
                bool decoded) {
        testhooks::xdec_set_enabled(decoded ? 1 : 0);
        estack_clear(0);
        xstk_set_size(h.stack, 0);
        for (int32_t a : args) h.push_int(a);
        outcome o;
        xcon* x = nullptr;
        o.ok = h.run(module, function, &x);
        dval r{};
        if (o.ok && h.result(x, &r)) {
            o.tag = r.tag;
            if (dval_raw_basetype(&r) == BT_STRING && dval_has_init(&r)) {
                o.text = dval_get_str(&r);
            } else {
                o.payload = r.payload.i;
            }
        }
        o.errors = exec_test_errors();
        o.stack = xstk_used(h.stack);
        estack_clear(0);
        return o;
    }

    void same(exec_harness& h, const char* module, const char* function, const std::vector<int32_t>& args) {
        const outcome plain = run(h, module, function, args, false);
        const outcome fast = run(h, module, function, args, true);
        EXPECT_EQ(plain, fast) << module << ":" << function;
    }
};

struct program {
    const char* module;
    const char* listing;
    std::vector<std::pair<const char*, std::vector<std::vector<int32_t>>>> runs;  // function, argument lists
};

const program kPrograms[] = {
    {"cmpj", R"(.file "cmpj.tv"
.func count(n : integer) : integer
.local i : integer
.local acc : integer
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %acc
    add %i
    passign %acc
    ipush %acc
    mul #3
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func kinds(a : integer) : integer
.local r : integer
.local b : integer
    ipush #0
    passign %r
    ipush #5
    passign %b
    ipush %a
    leq.r %b
    jump.true t1
    pinc/1 %r
t1: ipush %a
    geq #5
    jump.false t2
    pinc/2 %r
t2: ipush %a
    equal %b
    jump.true t3
    pinc/4 %r
t3: ipush %a
    neq.r #5
    jump.false t4
    pinc/8 %r
t4: ipush %a
    gtr %b
    jump.true t5
    pinc/16 %r
t5: ipush %a
    less.r #5
    jump.false t6
    pinc/32 %r
t6: fret %r
.endfunc
.func badtype(a : integer) : integer
.local b : integer
    ipush %a
    gtr #5
    passign %b
    fret %b
.endfunc
.func nilcmp(a : integer) : integer
.local u : integer
    ipush %u
    less %a
    jump.true out
out: fret #1
.endfunc
.func middle(a : integer) : integer
    ipush #7
    jump mid
    ipush %a
mid: less %a
    jump.true yes
    fret #0
yes: fret #1
.endfunc
.func floats(a : integer) : integer
.local f : float
.local g : float
    ipush #1.5
    passign %f
    ipush #2.5
    passign %g
    ipush %f
    less %g
    jump.false no
    ipush %f
    add %g
    passign %f
    ipush %f
    leq #4.0
    jump.false no
    fret #1
no: fret #0
.endfunc
.func wrap(a : integer) : integer
.local v : integer
    ipush #2147483647
    passign %v
    ipush %v
    add %a
    passign %v
    ipush %v
    sub #-3
    passign %v
    fret %v
.endfunc
.func mixed(a : integer) : integer
.local e : enum
.local v : integer
    ipush %a
    mul #2
    passign %v
    ipush %v
    add %a
    passign %e
    fret %v
.endfunc
.func pairs(a : integer) : integer
.local u : integer
.local v : integer
    ipush #3
    passign %v
    ipush %v
    ipush %a
    add $1
    ipush %v
    ipush %u
    add $0
    fret $0
.endfunc
)",
     {{"count", {{0}, {1}, {10}, {-4}}},
      {"kinds", {{4}, {5}, {6}, {-2147483647}}},
      {"badtype", {{1}}},
      {"nilcmp", {{3}}},
      {"middle", {{3}, {9}}},
      {"floats", {{0}}},
      {"wrap", {{1}, {-5}}},
      {"mixed", {{7}}},
      {"pairs", {{4}}}}},
    {"tabs", R"(.file "tabs.tv"
.func fill(n : integer) : integer
.local t : table integer -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
f: ipush %i
    leq %n
    jump.false l
    ipush %i
    mul #7
    ipush %i
    passign %t[]
    pinc/1 %i
    jump f
l: ipush %n
    passign %i
g: ipush %i
    geq #1
    jump.false done
    ipush %acc
    ipush %i
    add %t[]
    passign %acc
    ipush %i
    ipush %t[]
    passign %acc
    pdec/2 %i
    jump g
done: ipush %acc
    ipush %n
    add #1
    add %t[]
    fret $0
.endfunc
.func down(n : integer) : integer
.local t : table integer -> integer
.local i : integer
.local acc : integer
    ipush #0
    passign %acc
    ipush %n
    passign %i
f: ipush %i
    geq #1
    jump.false l
    ipush %i
    ipush %i
    passign %t[]
    pdec/1 %i
    jump f
l: ipush %acc
    ipush %n
    sub %t[]
    fret $0
.endfunc
.func arr(n : integer) : integer
.local a : array of integer
.local i : integer
.local acc : integer
    ipush #0
    passign %acc
    ipush #0
    passign %i
f: ipush %i
    less %n
    jump.false l
    ipush %i
    ipush %i
    passign %a[]
    pinc/1 %i
    jump f
l: ipush %acc
    ipush %n
    add %a[]
    fret $0
.endfunc
.func neg(n : integer) : integer
.local a : array of integer
    ipush #1
    ipush %n
    passign %a[]
    fret #0
.endfunc
.func strs(n : integer) : integer
.local t : table string -> integer
.local k : string
    push "key"
    passign %k
    ipush %n
    push "key"
    passign %t[]
    ipush %n
    ipush %k
    add %t[]
    fret $0
.endfunc
.func typed(n : integer) : integer
.local t : table integer -> string
    ipush %n
    ipush %n
    passign %t[]
    fret #0
.endfunc
.func nilkey(n : integer) : integer
.local t : table integer -> integer
.local u : integer
    ipush %n
    ipush %u
    passign %t[]
    fret #0
.endfunc
)",
     {{"fill", {{0}, {1}, {30}}},
      {"down", {{5}}},
      {"arr", {{0}, {4}}},
      {"neg", {{-1}, {2}}},
      {"strs", {{9}}},
      {"typed", {{3}}},
      {"nilkey", {{3}}}}},
    {"calls", R"(.file "calls.tv"
.func depth(n : integer) : integer
    ipush %n
    equal #0
    jump.true base
    ipush %n
    sub #1
    fcall depth/1
    add #1
    fret $0
base: fret #0
.endfunc
.func divide(n : integer) : integer
    ipush #10
    div %n
    fret $0
.endfunc
.func chain(n : integer) : integer
    ipush %n
    fcall divide/1
    ipush %n
    pfcall divide/1
    fret $0
.endfunc
.func word(n : integer) : string
.local s : string
    push "ab"
    passign %s
    ipush %s
    concat "cd"
    passign %s
    fret %s
.endfunc
.func useword(n : integer) : integer
.local s : string
    ipush %n
    fcall word/1
    pop
    ipush %n
    fcall word/1
    passign %s
    fret %n
.endfunc
.func nothing(n : integer) : void
    fret
.endfunc
.func usenothing(n : integer) : integer
    ipush %n
    fcall nothing/1
    pop
    fret %n
.endfunc
.func builtins(n : integer) : integer
.local acc : integer
    ipush #0
    passign %acc
    push "hello"
    ccall test:Test_length/1 -> integer
    passign %acc
    push ""
    ccall test:Test_length/1 -> integer
    add %acc
    fret $0
.endfunc
.func failing(n : integer) : integer
    push "abc"
    pccall test:Test_fail/1 -> void
    fret #0
.endfunc
.func unknown(n : integer) : integer
    push "abc"
    pccall test:Test_none/1 -> void
    fret #0
.endfunc
)",
     {{"depth", {{0}, {40}}},
      {"chain", {{2}, {0}}},
      {"useword", {{1}}},
      {"usenothing", {{6}}},
      {"builtins", {{0}}},
      {"failing", {{0}}},
      {"unknown", {{0}}}}},
    // A value stored from a frame cell, and an element added into the cell it came from: spread and
    // repeated keys, elements of other types, missing elements, a jump into the middle, a result
    // stored elsewhere.
    // String keys: constants read where they stand (also a global string that changes between
    // rounds, and keys that move when one is deleted), keys reached through pointers (an array's
    // element, a frame string), missing keys with and without a default, mismatched values.
    {"skeys", R"(.file "skeys.tv"
.global gk : string = "one"
.func consts(n : integer) : integer
.local t : table string -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    push "owner"
    passign %t[]
    ipush %i
    push "state"
    passign %t[]
    ipush %acc
    push "state"
    add %t[]
    push "owner"
    sub %t[]
    push "state"
    xor %t[]
    passign %acc
    ipush %acc
    push "owner"
    ipush %t[]
    add $0
    passign %acc
    push "owner"
    ptable.delete %t
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func global(n : integer) : integer
.local t : table string -> integer
.local acc : integer
.local i : integer
    push "one"
    passign @gk
    ipush #1
    push "one"
    passign %t[]
    ipush #2
    push "two"
    passign %t[]
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %acc
    push @gk
    mul %t[]
    push @gk
    add %t[]
    passign %acc
    push "two"
    passign @gk
    ipush %i
    and #1
    equal #1
    jump.true next
    push "one"
    passign @gk
next: pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func pointers(n : integer) : integer
.local keys : array of string
.local t : table string -> integer
.local k : string
.local acc : integer
.local i : integer
    push "x"
    parray.push %keys
    push "y"
    parray.push %keys
    push "y"
    passign %k
    ipush #0
    push "y"
    passign %t[]
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    ipush %i
    and #1
    ipush %keys[]
    passign %t[]
    ipush %acc
    ipush %k
    add %t[]
    ipush #0
    ipush %keys[]
    add %t[]
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func elemkeys(n : integer) : integer
.local keys : array of string
.local t : table string -> integer
.local acc : integer
.local i : integer
.local j : integer
    push "x"
    parray.push %keys
    push "y"
    parray.push %keys
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    and #1
    passign %j
    ipush %i
    ipush %j
    ipush %keys[]
    passign %t[]
    ipush %acc
    ipush %j
    ipush %keys[]
    add %t[]
    passign %acc
    ipush %j
    ipush %keys[]
    ipush %t[]
    add %acc
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func missing(n : integer) : integer
.local t : table string -> integer
    ipush %n
    push "a"
    passign %t[]
    ipush %n
    ipush %n
    equal #7
    jump.true nodefault
    ipush #40
    ptable.set_default %t
nodefault: push "b"
    add %t[]
    push "a"
    add %t[]
    fret $0
.endfunc
.func mismatch(n : integer) : integer
.local t : table string -> float
    ipush #1.5
    push "a"
    passign %t[]
    ipush %n
    push "a"
    passign %t[]
    fret #0
.endfunc
.func moved(n : integer) : integer
.local t : table string -> integer
.local u : table string -> integer
.local k : string
.local acc : integer
.local i : integer
.local j : integer
.local m : integer
    ipush #200
    push "b"
    passign %u[]
    ipush #100
    push "a"
    passign %u[]
    ipush #-1
    ptable.set_default %u
    ipush #-1
    ptable.set_default %t
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    and #3
    passign %j
    ipush %j
    equal #0
    jump.false c1
    ptable.clear %t
    jump read
c1: ipush %j
    equal #1
    jump.false c2
    push "a"
    ptable.delete %t
    jump read
c2: ipush %j
    equal #2
    jump.false c3
    ipush %u
    passign %t
    jump read
c3: ipush #0
    passign %m
grow: ipush %m
    less #30
    jump.false read
    ipush %m
    2asc %m
    passign %t[]
    pinc/1 %m
    jump grow
read: ipush %acc
    mul #3
    push "a"
    add %t[]
    push "b"
    sub %t[]
    passign %acc
    ipush %acc
    push "a"
    xor %t[]
    push "b"
    add %t[]
    passign %acc
    push "a"
    passign %k
    ipush %i
    ipush %k
    passign %t[]
    push "b"
    passign %k
    ipush %i
    mul #5
    ipush %k
    passign %t[]
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func strvalue(n : integer) : string
.local t : table string -> string
.local s : string
    push "value"
    push "k"
    passign %t[]
    push "k"
    ipush %t[]
    concat "!"
    passign %s
    push "k"
    ipush %t[]
    fret $0
.endfunc
)",
     {{"consts", {{0}, {1}, {5}}},
      {"global", {{1}, {6}}},
      {"pointers", {{1}, {2}, {5}}},
      {"elemkeys", {{0}, {5}}},
      {"missing", {{7}, {3}}},
      {"mismatch", {{2}}},
      {"moved", {{0}, {3}, {9}}},
      {"strvalue", {{1}}}}},
    {"vkx", R"(.file "vkx.tv"
.func spread(n : integer) : integer
.local t : table integer -> integer
.local acc : integer
.local i : integer
.local k : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
f: ipush %i
    leq %n
    jump.false l
    ipush %i
    mul #7
    passign %k
    ipush %i
    ipush %k
    passign %t[]
    pinc/1 %i
    jump f
l: ipush #7
    passign %k
    ipush #1
    passign %i
g: ipush %i
    leq %n
    jump.false done
    ipush %acc
    ipush %k
    add %t[]
    passign %acc
    ipush %acc
    ipush %k
    xor %t[]
    passign %acc
    ipush %k
    add #7
    passign %k
    pinc/1 %i
    jump g
done: ipush %n
    mul #7
    passign %k
    ipush %acc
    ipush %k
    sub %t[]
    passign %acc
    fret %acc
.endfunc
.func same(n : integer) : integer
.local t : table integer -> integer
.local acc : integer
.local k : integer
    ipush #3
    passign %k
    ipush %n
    ipush %k
    passign %t[]
    ipush %n
    ipush %k
    passign %t[]
    ipush #0
    passign %acc
    ipush %acc
    ipush %k
    add %t[]
    passign %acc
    ipush %acc
    ipush %k
    mul %t[]
    passign %acc
    fret %acc
.endfunc
.func floats(n : integer) : integer
.local t : table integer -> float
.local f : float
.local acc : integer
    ipush #2.5
    passign %f
    ipush %f
    ipush %n
    passign %t[]
    ipush #1
    passign %acc
    ipush %acc
    ipush %n
    add %t[]
    passign %acc
    fret %acc
.endfunc
.func floatacc(n : integer) : integer
.local t : table integer -> integer
.local f : float
    ipush #2.5
    passign %f
    ipush %n
    ipush %n
    passign %t[]
    ipush %f
    ipush %n
    add %t[]
    passign %f
    fret #1
.endfunc
.func missing(n : integer) : integer
.local t : table integer -> integer
.local acc : integer
    ipush %n
    ipush %n
    passign %t[]
    ipush #0
    passign %acc
    ipush %acc
    ipush #99
    passign %acc
    ipush %acc
    ipush %acc
    add %t[]
    passign %acc
    fret %acc
.endfunc
.func middle(n : integer) : integer
.local t : table integer -> integer
.local acc : integer
    ipush %n
    ipush %n
    passign %t[]
    ipush #5
    passign %acc
    ipush %n
    jump in
    ipush %acc
in: ipush %n
    add %t[]
    passign %acc
    fret %acc
.endfunc
.func elsewhere(n : integer) : integer
.local t : table integer -> integer
.local acc : integer
.local other : integer
    ipush %n
    ipush %n
    passign %t[]
    ipush #5
    passign %acc
    ipush %acc
    ipush %n
    add %t[]
    passign %other
    fret %other
.endfunc
.func strvalue(n : integer) : integer
.local t : table integer -> string
.local s : string
    push "x"
    passign %s
    ipush %s
    ipush %n
    passign %t[]
    fret #1
.endfunc
)",
     {{"spread", {{0}, {1}, {40}}},
      {"same", {{4}, {-6}}},
      {"floats", {{2}}},
      {"floatacc", {{2}}},
      {"missing", {{3}}},
      {"middle", {{2}}},
      {"elsewhere", {{2}}},
      {"strvalue", {{2}}}}},
    // A frame cell pushed and operated on at once: integers at the limits, floats that the
    // form leaves to the instructions, a jump into the middle, a result returned from the stack,
    // from a frame slot, as an immediate or as a generic value.
    {"op2", R"(.file "op2.tv"
.func inc(x : integer) : integer
    ipush %x
    add #1
    fret $0
.endfunc
.func calls(n : integer) : integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %acc
    fcall inc/1
    passign %acc
    ipush %acc
    mul %acc
    ipush %i
    sub #3
    xor $1
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func mixed(n : integer) : integer
.local f : float
.local v : integer
    ipush #1.5
    passign %f
    ipush %f
    add %f
    passign %f
    ipush %f
    sub %f
    pop
    ipush #2147483647
    passign %v
    ipush %v
    add %n
    fret $0
.endfunc
.func middle(n : integer) : integer
    ipush #40
    jump in
    ipush %n
in: sub #2
    fret $0
.endfunc
.func imm(n : integer) : integer
    fret #9
.endfunc
.func gen(n : integer) : generic
    ipush %n
    and #6
    fret $0
.endfunc
.func usegen(n : integer) : integer
.local g : generic
    ipush %n
    fcall gen/1
    passign %g
    ipush %n
    fcall imm/1
    fret $0
.endfunc
)",
     {{"calls", {{0}, {5}, {-1}}},
      {"mixed", {{1}, {-3}}},
      {"middle", {{2}}},
      {"usegen", {{7}}}}},
    // The operand $0 of the arithmetic, array push and string length on frame cells: integers
    // that wrap, reversed operands, floats, generic and pointer cells, too few cells, nil and full
    // arrays, elements of other types, elements read past the end, nil strings.
    {"gp", R"(.file "gp.tv"
.func stack(n : integer) : integer
    ipush %n
    ipush #3
    add $0
    ipush #2147483647
    add $0
    ipush %n
    sub $0
    ipush #5
    mul $0
    ipush #4094
    and $0
    ipush #1
    or $0
    ipush #6
    xor $0
    ipush #100
    sub.r $0
    fret $0
.endfunc
.func fib(n : integer) : integer
    ipush %n
    less #2
    jump.false more
    fret %n
more: ipush %n
    sub #1
    fcall fib/1
    ipush %n
    sub #2
    fcall fib/1
    add $0
    fret $0
.endfunc
.func floats(n : integer) : integer
.local f : float
    ipush #1.5
    ipush #2.0
    add $0
    passign %f
    ipush %n
    fret $0
.endfunc
.func generic(n : integer) : integer
.local g : generic
    ipush %n
    passign %g
    ipush %n
    ipush %g
    add $0
    fret $0
.endfunc
.func few(n : integer) : integer
    ipush %n
    add $0
    fret $0
.endfunc
.func pushes(n : integer) : integer
.local a : array of integer
.local acc : integer
.local i : integer
    ipush #0
    passign %i
f: ipush %i
    less %n
    jump.false r
    ipush %i
    mul #3
    parray.push %a
    pinc/1 %i
    jump f
r: ipush #0
    passign %acc
    ipush #0
    passign %i
g: ipush %i
    less %n
    jump.false d
    ipush %acc
    ipush %i
    add %a[]
    passign %acc
    ipush %acc
    ipush %i
    passign %a[]
    pinc/1 %i
    jump g
d: ipush #7
    array.push %a
    add %acc
    fret $0
.endfunc
.func past(n : integer) : integer
.local a : array of integer
    ipush %n
    parray.push %a
    ipush #0
    ipush %n
    add %a[]
    fret $0
.endfunc
.func floatarr(n : integer) : integer
.local a : array of float
    ipush #1.5
    parray.push %a
    ipush #2.5
    array.push %a
    ipush %n
    parray.push %a
    fret $0
.endfunc
.func strarr(n : integer) : integer
.local a : array of string
.local s : string
    push "ab"
    passign %s
    ipush %s
    parray.push %a
    push "cd"
    array.push %a
    fret $0
.endfunc
.func addto(a : array of integer) : integer
    ipush #5
    array.push %a
    fret $0
.endfunc
.func usearr(n : integer) : integer
.local a : array of integer
    ipush %n
    parray.push %a
    ipush %a
    fcall addto/1
    fret $0
.endfunc
.func lengths(n : integer) : integer
.local s : string
.local acc : integer
    push "object version"
    passign %s
    ipush %n
    passign %acc
    ipush %acc
    string.length %s
    add $0
    passign %acc
    pstring.length %s
    string.length %s
    add %acc
    fret $0
.endfunc
.func nilstr(n : integer) : integer
.local s : string
    string.length %s
    fret $0
.endfunc
.func slen(s : string) : integer
    string.length %s
    fret $0
.endfunc
.func usestr(n : integer) : integer
.local s : string
    push "abc"
    passign %s
    ipush %s
    fcall slen/1
    fret $0
.endfunc
)",
     {{"stack", {{0}, {7}, {-9}}},
      {"fib", {{0}, {1}, {10}}},
      {"floats", {{1}}},
      {"generic", {{1}}},
      {"few", {{1}}},
      {"pushes", {{0}, {1}, {4}, {30}}},
      {"past", {{0}, {1}, {-1}}},
      {"floatarr", {{3}}},
      {"strarr", {{0}}},
      {"usearr", {{2}}},
      {"lengths", {{3}}},
      {"nilstr", {{0}}},
      {"usestr", {{0}}}}},
    // MOD in its quick forms (frame, immediate and `$0` divisors; negative operands; the divisors
    // 0 and -1, which the family handles), the string methods that cut rows on frame and stack
    // receivers (arguments through pointers, a generic argument, a nil one, the P forms), and
    // strings of the stack's own joined in place (the order flag, a side that is the top itself, a
    // top that points at a variable, which must stay as it was).
    {"rows", R"(.file "rows.tv"
.func mods(a : integer) : integer
.local b : integer
.local r : integer
    ipush #7
    passign %b
    ipush %a
    mod %b
    passign %r
    ipush %a
    mod #-5
    mul #100
    add %r
    passign %r
    ipush %a
    ipush #3
    mod $0
    mul #10000
    add %r
    fret $0
.endfunc
.func modby(a : integer, b : integer) : integer
    ipush %a
    mod %b
    fret $0
.endfunc
.func cut(n : integer) : integer
.local s : string
.local f : string
.local p : integer
.local acc : integer
    push "ab|cd|ef"
    passign %s
    push "|"
    string.index %s
    passign %p
    ipush %p
    push "|"
    string.rindex %s
    mul #10
    add $0
    passign %acc
    ipush #-3
    ipush %n
    string.substr %s
    passign %f
    ipush %acc
    string.length %f
    mul #100
    add $0
    passign %acc
    ppush %s
    ipush %n
    string.rest $1
    string.length $0
    mul #1000
    add %acc
    passign %acc
    pop/1
    push "zz"
    pstring.index %s
    ipush %n
    pstring.rest %s
    ipush %n
    ipush #2
    pstring.substr %s
    ppush %f
    string.index %s
    mul #100000
    add %acc
    fret $0
.endfunc
.func genarg(n : integer) : integer
.local s : string
.local g : generic
    push "xyz"
    passign %s
    push "z"
    cast -> generic
    passign %g
    ipush %g
    string.index %s
    fret $0
.endfunc
.func nilarg(n : integer) : integer
.local s : string
.local u : string
    push "abc"
    passign %s
    ipush %u
    string.index %s
    fret $0
.endfunc
.func nilrecv(n : integer) : integer
.local u : string
    ipush %n
    string.rest %u
    fret $0
.endfunc
.func joins(n : integer) : string
.local s : string
.local k : string
    push "ab"
    passign %s
    ipush %s
    concat "cd"
    passign %k
    push "x"
    concat %s
    concat.r "<"
    ipush %n
    cast -> string
    concat $0
    passign %k
    push "q"
    concat %2
    concat.r %2
    concat %k
    ipush %s
    concat.r $1
    concat $0
    fret $0
.endfunc
.func shared(n : integer) : string
.local s : string
    push "m"
    assign %s
    concat "n"
    concat %s
    fret $0
.endfunc
.func casts(n : integer) : string
    push "["
    ipush %n
    cast -> string
    concat $0
    concat "]"
    fret $0
.endfunc
)",
     {{"mods", {{17}, {-17}, {0}, {INT32_MIN}}},
      {"modby", {{9, 4}, {-9, 4}, {9, -1}, {9, 0}, {INT32_MIN, -1}, {INT32_MIN, 3}}},
      {"cut", {{0}, {2}, {7}, {30}, {-4}}},
      {"genarg", {{0}}},
      {"nilarg", {{0}}},
      {"nilrecv", {{1}}},
      {"joins", {{0}, {-12}}},
      {"shared", {{0}}},
      {"casts", {{0}, {-45}, {INT32_MIN}, {INT32_MAX}}}}},
    // Tables of strings and tables of tables: string values stored from a constant (the stack's
    // copy handed over), from a local by reference (copied: the local changes after), from another
    // element of the same table while a new key moves the values; inner tables reached through a
    // pointer on the stack or held on the stack; reads of missing keys and of elements without
    // value; stores that create the table and the key, one of the wrong type.
    {"stabs", R"(.file "stabs.tv"
.func strvals(n : integer) : integer
.local t : table string -> string
.local a : string
.local k : string
.local acc : integer
.local i : integer
    push "ab"
    passign %a
    push "second"
    passign %k
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    push "xyz"
    push "first"
    passign %t[]
    ipush %a
    ppush %k
    passign %t[]
    ipush %a
    concat "c"
    passign %a
    ipush %acc
    push "second"
    string.length %t[]
    add $0
    passign %acc
    push "first"
    ppush %t[]
    equal "xyz"
    jump.false skip
    pinc/1 %acc
skip: pinc/1 %i
    jump top
done: push "first"
    ppush %t[]
    push "third"
    passign %t[]
    push "changed!"
    push "first"
    passign %t[]
    ipush %acc
    push "third"
    string.length %t[]
    mul #100
    add $0
    push "first"
    string.length %t[]
    mul #10000
    add $0
    fret $0
.endfunc
.func make(i : integer) : table string -> integer
.local t : table string -> integer
    ipush %i
    push "id"
    passign %t[]
    ipush %i
    add #1
    push "size"
    passign %t[]
    fret %t
.endfunc
.func stacked(n : integer) : integer
.local t : table integer -> table string -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    and #1
    ipush %t[]
    ipush %i
    push "k"
    passign $2[]
    ipush %acc
    push "k"
    add $2[]
    passign %acc
    push "k"
    ppush $1[]
    add %acc
    passign %acc
    pop
    ipush %i
    fcall make/1
    push "size"
    ppush $1[]
    add %acc
    push "id"
    add $2[]
    passign %acc
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func stackx(n : integer) : integer
.local t : table integer -> integer
.local a : array of integer
.local s : table string -> string
.local u : table integer -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #0
    passign %i
    apush %t
    apush %a
top: ipush %i
    less %n
    jump.false done
    ipush %i
    mul #3
    ipush %i
    passign $3[]
    ipush %i
    ipush %i
    passign $2[]
    ipush %acc
    ipush %i
    add $3[]
    ipush %i
    xor $2[]
    ipush %i
    ppush $3[]
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: apush %s
    push "v"
    push "k"
    passign $2[]
    ipush %n
    ipush #7
    passign $7[]
    ipush #1
    ppush $9[]
    add %acc
    passign %acc
    push "k"
    ppush $1[]
    pop
    pop
    pop
    pop
    fret %acc
.endfunc
.func stackbad(n : integer) : integer
.local t : table integer -> integer
    ipush #5
    ipush #1
    passign %t[]
    apush %t
    ipush %n
    equal #0
    jump.false absent
    push "s"
    ipush #1
    passign $2[]
    fret #1
absent: ipush %n
    equal #1
    jump.false deep
    ipush #2
    ppush $1[]
    fret $0
deep: ipush #1
    ppush $40[]
    fret $0
.endfunc
.func absent(n : integer) : integer
.local u : table string -> integer
    ipush %n
    equal #0
    jump.true read
    ipush #1
    push "a"
    passign %u[]
read: push "b"
    ppush %u[]
    fret $0
.endfunc
.func nilread(n : integer) : integer
.local t : table string -> string
    push "a"
    ipush %t[]
    pop
    push "a"
    ppush %t[]
    pop
    fret #1
.endfunc
.func wrongtype(n : integer) : integer
.local t : table string -> integer
    push "s"
    push "k"
    passign %t[]
    fret #1
.endfunc
.func rekey(n : integer) : integer
.local t : table string -> table string -> integer
.local s : string
.local acc : integer
.local i : integer
    ipush #0
    push "u"
    ipush %t[]
    ipush #1
    push "aa"
    passign $2[]
    ipush #20
    push "aab"
    passign $2[]
    ipush #300
    push "aabb"
    passign $2[]
    ipush #4000
    push "aabbb"
    passign $2[]
    pop
    push "aa"
    passign %s
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    push "u"
    ppush %t[]
    ipush %acc
    ipush %s
    ppush $2[]
    add $0
    passign %acc
    ipush %s
    ppush $1[]
    passign %acc
    pop
    ipush %s
    concat "b"
    passign %s
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)",
     {{"strvals", {{0}, {1}, {4}}},
      {"rekey", {{0}, {1}, {3}, {4}}},
      {"stacked", {{0}, {1}, {5}}},
      {"stackx", {{2}, {5}}},
      {"stackbad", {{0}, {1}, {2}}},
      {"absent", {{0}, {1}}},
      {"nilread", {{0}}},
      {"wrongtype", {{0}}}}},
    // Attribute tables of strings written the ways code writes them: values stored from constants,
    // from variables pushed by reference, from strings the stack owns (longer and shorter than the
    // element's block), an element stored into itself; string methods on elements found by a
    // constant key, by a key on the stack, by a key variable and by an array index; equalities with
    // constants on strings read by reference and on strings the stack owns.
    {"sattr", R"(.file "sattr.tv"
.func attrs(n : integer) : integer
.local t : table string -> string
.local a : string
.local k : string
.local acc : integer
.local i : integer
    push "working"
    passign %a
    push "state"
    passign %k
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    push "alice"
    push "owner"
    passign %t[]
    ipush %i
    and #1
    equal #1
    jump.false even
    ppush %a
    jump set
even: push "a much longer released text"
set: ppush %k
    passign %t[]
    push "state"
    ppush %t[]
    equal "working"
    jump.false skip
    pinc/1 %acc
skip: ipush %acc
    push "owner"
    string.length %t[]
    add $0
    push "state"
    string.length %t[]
    add $0
    ppush %k
    string.length %t[]
    add $0
    push "x"
    push "owner"
    string.index %t[]
    add $0
    passign %acc
    ipush #1
    ipush #3
    ppush %k
    string.substr %t[]
    concat "|"
    neq "ork|"
    jump.true odd
    pinc/1 %acc
odd: ipush #2
    ipush %k
    pstring.rest %t[]
    ipush #2
    push "state"
    pstring.rest %t[]
    push "state"
    ppush %t[]
    ppush %k
    passign %t[]
    pinc/1 %i
    jump top
done: ipush %acc
    mul #1000
    push "state"
    string.length %t[]
    add $0
    fret $0
.endfunc
.func elems(n : integer) : integer
.local r : array of string
.local acc : integer
    push "abc"
    parray.push %r
    push "defgh"
    parray.push %r
    ipush %n
    string.length %r[]
    passign %acc
    ipush #1
    ipush %n
    string.rest %r[]
    string.length $0
    add %acc
    ipush %n
    ppush %r[]
    string.length $0
    add $2
    fret $0
.endfunc
.func missing(n : integer) : integer
.local t : table string -> string
    push "v"
    push "k"
    passign %t[]
    push "k"
    string.length %t[]
    pop
    push "absent"
    string.length %t[]
    fret $0
.endfunc
.func nilvalue(n : integer) : integer
.local t : table string -> string
.local s : string
    ppush %s
    push "k"
    passign %t[]
    fret #1
.endfunc
.func skx(n : integer) : integer
.local t : table integer -> string
.local g : table string -> generic
.local k : string
    push "k"
    passign %k
    push "first"
    ipush %n
    passign %t[]
    push "second"
    ipush %n
    passign %t[]
    push "x"
    ipush %k
    passign %g[]
    push "yy"
    ipush %k
    passign %g[]
    ipush %n
    string.length %t[]
    fret $0
.endfunc
.func nilelem(n : integer) : integer
.local t : table string -> string
.local s : string
    ipush %s
    push "k"
    passign %t[]
    push "k"
    string.length %t[]
    fret $0
.endfunc
.func relayout(n : integer) : integer
.local t : table string -> string
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less #4
    jump.false done
    push "abcd"
    push "k"
    passign %t[]
    ipush %i
    equal #2
    jump.false same
    push "zz"
    push "a"
    passign %t[]
same: ipush %acc
    push "k"
    string.length %t[]
    add $0
    passign %acc
    ipush #1
    push "k"
    string.rest %t[]
    string.length $0
    add %acc
    passign %acc
    pinc/1 %i
    jump top
done: ipush %n
    equal #0
    jump.false gone
    fret %acc
gone: push "absent"
    string.length %t[]
    fret $0
.endfunc
)",
     {{"attrs", {{0}, {1}, {2}, {7}}},
      {"relayout", {{0}, {1}}},
      {"elems", {{0}, {1}, {2}}},
      {"missing", {{0}}},
      {"skx", {{0}, {-3}}},
      {"nilvalue", {{0}}},
      {"nilelem", {{0}}}}},
    // Tables of tables keyed by strings, each instruction meeting another inner table each round:
    // inner tables made alike (their keys at the same slots) and one made in another order; an
    // inner table replaced while a pointer to its element is on the stack; keys entered into one
    // inner table after another by the same store, and a key one inner table lacks.
    {"nested", R"(.file "nested.tv"
.func nested(n : integer) : integer
.local keys : array of string
.local t : table integer -> table string -> integer
.local spare : table string -> integer
.local acc : integer
.local i : integer
.local u : integer
.local j : integer
    push "alpha"
    parray.push %keys
    push "beta"
    parray.push %keys
    push "gamma"
    parray.push %keys
    push "delta"
    parray.push %keys
    ipush #0
    passign %u
fu: ipush %u
    less #4
    jump.false spr
    ipush %u
    ipush %t[]
    ipush #0
    passign %j
fj: ipush %j
    less #4
    jump.false nu
    ipush %j
    ipush %u
    equal #3
    jump.false alike
    ipush #3
    sub %j
    ppush %keys[]
    passign $2[]
    pinc/1 %j
    jump fj
alike: ipush %j
    ppush %keys[]
    passign $2[]
    pinc/1 %j
    jump fj
nu: pop
    pinc/1 %u
    jump fu
spr: ipush #10
    push "gamma"
    passign %spare[]
    ipush #20
    push "alpha"
    passign %spare[]
    ipush #30
    push "delta"
    passign %spare[]
    ipush #40
    push "beta"
    passign %spare[]
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    and #3
    passign %u
    ipush %i
    div #4
    and #3
    passign %j
    ipush %u
    ipush %t[]
    ipush %i
    equal #9
    jump.false keep
    ipush %spare
    ipush %u
    passign %t[]
keep: ipush %j
    ppush %keys[]
    ppush $1[]
    add %i
    ipush %j
    ppush %keys[]
    passign $2[]
    ipush %acc
    ipush %j
    ppush %keys[]
    ppush $2[]
    add $0
    passign %acc
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func missing(n : integer) : integer
.local t : table integer -> table string -> integer
.local s : string
.local g : string
.local acc : integer
.local i : integer
    ipush #0
    ipush %t[]
    ipush #1
    push "alpha"
    passign $2[]
    ipush #2
    push "beta"
    passign $2[]
    pop
    ipush #1
    ipush %t[]
    ipush #20
    push "beta"
    passign $2[]
    ipush #10
    push "alpha"
    passign $2[]
    pop
    ipush #2
    ipush %t[]
    ipush #200
    push "beta"
    passign $2[]
    pop
    push "alpha"
    passign %s
    push "gamma"
    passign %g
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    mod #3
    ppush %t[]
    ipush %i
    ipush %g
    passign $2[]
    ipush %acc
    ipush %s
    ppush $2[]
    add $0
    ipush %g
    ppush $2[]
    add $0
    passign %acc
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func cross(n : integer) : integer
.local t : table integer -> table string -> integer
.local s : string
.local acc : integer
.local i : integer
    push "k"
    passign %s
    ipush #0
    ipush %t[]
    ipush #1
    ipush %s
    passign $2[]
    pop
    ipush #1
    ipush %t[]
    ipush #100
    ipush %s
    passign $2[]
    pop
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush #0
    ppush %t[]
    ipush #1
    ppush %t[]
    ipush %s
    ppush $2[]
    add %i
    ipush %s
    passign $2[]
    ipush %acc
    ipush %s
    ppush $2[]
    add $0
    passign %acc
    pop
    pop
    pinc/1 %i
    jump top
done: ipush %acc
    ipush #0
    ppush %t[]
    ipush %s
    ppush $1[]
    mul #1000
    add $2
    fret $0
.endfunc
)",
     {{"nested", {{0}, {5}, {16}, {40}}}, {"missing", {{0}, {2}, {3}}}, {"cross", {{0}, {1}, {4}}}}},
    // Arguments passed by reference (locals, a table's element) read by the callee, tables and
    // strings the callee made in its own frame handed back (also dropped, and replaced in the
    // caller's local each time round), an argument handed back, a callee failing with a table of
    // its own made.
    {"byref", R"(.file "byref.tv"
.func rec(a : string, b : string, i : integer) : table string -> integer
.local t : table string -> integer
    ipush %i
    ipush %a
    passign %t[]
    ipush %i
    add #1
    ipush %b
    passign %t[]
    fret %t
.endfunc
.func word(a : string) : string
.local s : string
    ipush %a
    concat "!"
    passign %s
    fret %s
.endfunc
.func same(t : table string -> integer) : table string -> integer
    fret %t
.endfunc
.func broken(a : string, i : integer) : integer
.local t : table string -> integer
    ipush %i
    ipush %a
    passign %t[]
    push "missing"
    ipush %t[]
    fret $0
.endfunc
.func calls(n : integer) : integer
.local r : table string -> integer
.local names : table string -> string
.local ka : string
.local kb : string
.local w : string
.local acc : integer
.local i : integer
    push "alpha"
    passign %ka
    push "beta"
    passign %kb
    push "gamma"
    push "g"
    passign %names[]
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %ka
    ipush %kb
    ipush %i
    fcall rec/3
    passign %r
    ipush %acc
    ipush %kb
    ppush %r[]
    add $0
    passign %acc
    ipush %kb
    push "g"
    ipush %names[]
    ipush %i
    fcall rec/3
    pop
    push "g"
    ipush %names[]
    fcall word/1
    passign %w
    ipush %acc
    string.length %w
    add $0
    passign %acc
    push %r
    fcall same/1
    pop
    ipush %r
    fcall same/1
    push "alpha"
    ipush $1[]
    add %acc
    passign %acc
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func fails(n : integer) : integer
.local ka : string
    push "alpha"
    passign %ka
    ipush %ka
    ipush %n
    fcall broken/2
    fret $0
.endfunc
.func twice(n : integer) : integer
.local r : table string -> integer
.local ka : string
.local acc : integer
.local i : integer
    push "alpha"
    passign %ka
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %ka
    ipush %ka
    ipush %i
    fcall rec/3
    passign %r
    ipush %acc
    mul #3
    ipush %ka
    ppush %r[]
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)",
     {{"calls", {{0}, {1}, {5}}}, {"fails", {{3}}}, {"twice", {{0}, {1}, {4}}}}},
    // Keys held in string locals, pushed by ipush or ppush right before the indexed instruction that
    // uses them (the pair runs as one), on tables of strings and of integers, in a frame slot or on
    // the stack; a key that is missing, one without value, one passed by reference.
    {"lkeys", R"(.file "lkeys.tv"
.func inlocals(n : integer) : integer
.local t : table string -> string
.local u : table string -> integer
.local k1 : string
.local k2 : string
.local v : string
.local acc : integer
.local i : integer
    push "owner"
    passign %k1
    push "state"
    passign %k2
    push "released"
    passign %v
    ipush #0
    passign %acc
    ipush #0
    ppush %k1
    passign %u[]
    ipush #0
    ipush %k2
    passign %u[]
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    push "alice"
    ppush %k1
    passign %t[]
    ipush %i
    mod #3
    equal #0
    jump.false other
    ppush %v
    jump store
other: push "working"
store: ipush %k2
    passign %t[]
    ppush %k2
    ppush %t[]
    ppush %v
    equal $0
    jump.false skip
    pinc/1 %acc
skip: ipush %acc
    ppush %k1
    string.length %t[]
    add $0
    ipush %k2
    add %u[]
    passign %acc
    ipush %i
    ipush %k1
    passign %u[]
    ipush #1
    ipush #3
    ppush %k2
    string.substr %t[]
    concat "|"
    equal "ork|"
    jump.false notork
    pinc/1 %acc
notork: ipush %t
    ppush %k1
    string.length $1[]
    add %acc
    passign %acc
    pop
    ipush %k1
    ipush %u[]
    add %acc
    passign %acc
    pinc/1 %i
    jump top
done: ipush %acc
    mul #1000
    ppush %k2
    string.length %t[]
    add $0
    fret $0
.endfunc
.func absent(n : integer) : integer
.local t : table string -> string
.local k : string
    push "here"
    passign %k
    push "v"
    ppush %k
    passign %t[]
    push "gone"
    passign %k
    ipush %n
    equal #1
    jump.true len
    ppush %k
    ppush %t[]
    fret #1
len: ppush %k
    string.length %t[]
    fret $0
.endfunc
.func nilkey(n : integer) : integer
.local t : table string -> string
.local k : string
    push "v"
    push "x"
    passign %t[]
    ipush %n
    equal #1
    jump.true len
    ppush %k
    ppush %t[]
    fret #1
len: ppush %k
    string.length %t[]
    fret $0
.endfunc
.func lookup(k : string, n : integer) : integer
.local t : table string -> string
.local u : table string -> integer
    push "abc"
    ipush %k
    passign %t[]
    ipush %n
    ipush %k
    passign %u[]
    ipush #1
    ipush %k
    add %u[]
    ppush %k
    string.length %t[]
    add $0
    fret $0
.endfunc
.func byref(n : integer) : integer
.local k : string
    push "key"
    passign %k
    ipush %k
    ipush %n
    fcall lookup/2
    fret $0
.endfunc
)",
     {{"inlocals", {{0}, {1}, {2}, {3}, {7}}}, {"absent", {{0}, {1}}}, {"nilkey", {{0}, {1}}}, {"byref", {{4}}}}},
    {"sassign", R"(.file "sassign.tv"
.func vars(n : integer) : integer
.local names : array of string
.local w : string
.local v : string
.local acc : integer
.local i : integer
    push "ab"
    parray.push %names
    push "a longer name than the rest"
    parray.push %names
    push "c"
    parray.push %names
    push "seed"
    passign %w
    push "v"
    passign %v
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    mod #3
    ppush %names[]
    passign %w
    ipush %w
    concat "!"
    passign %w
    ppush %w
    passign %w
    ipush %acc
    string.length %w
    mul #10000
    add $0
    passign %acc
    push "k"
    passign %v
    ipush %v
    concat "z"
    passign %v
    ppush %v
    assign %w
    pop
    ipush %i
    mod #3
    string.length %names[]
    mul #100
    add %acc
    string.length %v
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: ipush %acc
    string.length %w
    add $0
    fret $0
.endfunc
.func long(n : integer) : string
.local s : string
.local w : string
.local i : integer
    push "x"
    passign %w
    push ""
    passign %s
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %s
    concat "0123456789"
    passign %s
    ipush %s
    concat "!"
    passign %w
    ipush %i
    and #7
    equal #5
    jump.false next
    push "short"
    passign %w
next: pinc/1 %i
    jump top
done: fret %w
.endfunc
.func slot(n : integer) : string
.local s : string
    push "s"
    passign %s
    push "constant"
    push "new"
    passign %1
    ppush %s
    passign %1
    push "constant"
    fret $0
.endfunc
.func rw(n : integer) : integer
.local keys : array of string
.local t : table string -> integer
.local u : table string -> integer
.local acc : integer
.local i : integer
.local j : integer
    push "k0"
    parray.push %keys
    push "k1"
    parray.push %keys
    push "key two"
    parray.push %keys
    push "k3"
    parray.push %keys
    push "a longer fourth key"
    parray.push %keys
    ipush #0
    passign %j
fill: ipush %j
    less #5
    jump.false main
    ipush %j
    ipush %j
    ppush %keys[]
    passign %t[]
    ipush %j
    mul #10
    ipush #4
    sub %j
    ppush %keys[]
    passign %u[]
    pinc/1 %j
    jump fill
main: ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false sum
    ipush %i
    mul #3
    mod #5
    passign %j
    ipush %j
    ppush %keys[]
    ppush %t[]
    add %i
    ipush %j
    ppush %keys[]
    passign %t[]
    ipush %j
    ppush %keys[]
    ppush %u[]
    add #1
    ipush %j
    ppush %keys[]
    passign %u[]
    ipush %i
    and #3
    equal #3
    jump.false next
    push "key two"
    ptable.delete %t
    ipush #100
    push "key two"
    passign %t[]
next: pinc/1 %i
    jump top
sum: ipush #0
    passign %acc
    ipush #0
    passign %j
add: ipush %j
    less #5
    jump.false done
    ipush %acc
    mul #7
    ipush %j
    ppush %keys[]
    ppush %t[]
    add $0
    mul #1000
    ipush %j
    ppush %keys[]
    ppush %u[]
    add $0
    passign %acc
    pinc/1 %j
    jump add
done: fret %acc
.endfunc
)",
     {{"vars", {{0}, {1}, {3}, {7}}}, {"long", {{0}, {1}, {6}, {28}, {30}}}, {"rw", {{0}, {1}, {4}, {9}, {23}}}, {"slot", {{0}}}}},
    // Keys read where they stand (a string or integer local, an element of an array of keys) for
    // an element of a table or array reached through a pointer on the stack: read, stored, a key
    // entered by a store and by a write access, an array on the stack; then the edges: a nil key,
    // an index past the array, a key the table lacks, the value to store being the container
    // itself, a string stored into an integer element, and the inner table removed from the outer
    // one while the pointer to it is on the stack.
    {"stackkeys", R"(.file "stackkeys.tv"
.func keyed(n : integer) : integer
.local keys : array of string
.local t : table integer -> table string -> integer
.local a : array of integer
.local s : string
.local m : string
.local acc : integer
.local i : integer
.local j : integer
.local k : integer
    push "alpha"
    parray.push %keys
    push "beta"
    parray.push %keys
    push "gamma"
    parray.push %keys
    ipush #7
    parray.push %a
    ipush #11
    parray.push %a
    push "zz"
    passign %m
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    mod #3
    passign %j
    ipush %j
    ppush %keys[]
    passign %s
    ipush %i
    and #1
    passign %k
    ipush %k
    ipush %t[]
    ipush %i
    ipush %s
    passign $2[]
    ipush %s
    ppush $1[]
    ipush %j
    ppush %keys[]
    ppush $2[]
    add $0
    add %acc
    passign %acc
    ipush %acc
    ipush %j
    ppush %keys[]
    passign $2[]
    ipush %m
    ipush $1[]
    pop
    ipush #5
    ipush %m
    passign $2[]
    ipush %m
    ppush $1[]
    add %acc
    passign %acc
    ipush %a
    ipush %k
    ppush $1[]
    add %acc
    passign %acc
    ipush %i
    ipush %k
    passign $2[]
    pop
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func edges(n : integer) : integer
.local keys : array of string
.local t : table integer -> table string -> integer
.local s : string
.local g : string
.local j : integer
.local u : integer
    push "alpha"
    parray.push %keys
    push "alpha"
    passign %s
    ipush #0
    ipush %t[]
    ipush #1
    ipush %s
    passign $2[]
    ipush %n
    equal #0
    jump.false e1
    ipush %g
    ppush $1[]
    fret $0
e1: ipush %n
    equal #1
    jump.false e2
    ipush #5
    passign %j
    ipush %j
    ppush %keys[]
    ppush $1[]
    fret $0
e2: ipush %n
    equal #2
    jump.false e3
    push "beta"
    passign %s
    ipush %s
    ppush $1[]
    fret $0
e3: ipush %n
    equal #3
    jump.false e4
    ipush %s
    passign $1[]
    ipush #0
    fret $0
e4: ipush %n
    equal #4
    jump.false e5
    push "str"
    ipush %s
    passign $2[]
    ipush #0
    fret $0
e5: ipush %n
    equal #5
    jump.false e6
    ipush #0
    ptable.delete %t
    ipush %s
    ppush $1[]
    fret $0
e6: ipush %n
    equal #6
    jump.false e7
    ppush %g
    ppush $1[]
    fret $0
e7: ipush %n
    equal #7
    jump.false e8
    ppush %u
    ppush %keys[]
    ppush $1[]
    fret $0
e8: ppush %s
    ppush $1[]
    ppush %s
    passign $2[]
    ppush %s
    ppush $1[]
    fret $0
.endfunc
)",
     {{"keyed", {{0}, {1}, {2}, {7}}}, {"edges", {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}}}}},
    {"intkeys", R"(.file "intkeys.tv"
.func reads(n : integer) : integer
.local u : table integer -> integer
.local a : array of integer
.local acc : integer
.local i : integer
.local k : integer
    ipush #0
    passign %i
fill: ipush %i
    less #4
    jump.false go
    ipush %i
    mul #10
    ipush %i
    passign %u[]
    ipush %i
    parray.push %a
    pinc/1 %i
    jump fill
go: ipush #0
    passign %i
    ipush #0
    passign %acc
top: ipush %i
    less %n
    jump.false done
    ipush %i
    and #3
    ppush %u[]
    add %acc
    passign %acc
    ipush %i
    and #3
    passign %k
    ipush %k
    ipush %u[]
    add %acc
    passign %acc
    ipush %k
    ppush %a[]
    add %acc
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func edges(n : integer) : integer
.local u : table integer -> integer
.local a : array of integer
.local i : integer
    ipush #0
    passign %i
fill: ipush %i
    less #4
    jump.false go
    ipush %i
    mul #10
    ipush %i
    passign %u[]
    ipush %i
    parray.push %a
    pinc/1 %i
    jump fill
go: ipush #0
    passign %i
    ipush %n
    equal #0
    jump.false e1
    ipush #4
    ppush %u[]
    fret $0
e1: ipush %n
    equal #1
    jump.false e2
    ipush #-1
    ppush %u[]
    fret $0
e2: ipush #4
    ppush %a[]
    fret $0
.endfunc
.func sums(n : integer) : integer
.local u : table integer -> integer
.local a : array of integer
.local acc : integer
.local i : integer
.local k : integer
    ipush #0
    passign %i
fill: ipush %i
    less #4
    jump.false go
    ipush %i
    mul #10
    ipush %i
    passign %u[]
    ipush %i
    parray.push %a
    pinc/1 %i
    jump fill
go: ipush #0
    passign %i
    ipush #0
    passign %acc
    ipush %n
    less #0
    jump.false top
    ipush #0
    ipush #9
    add %u[]
    fret $0
top: ipush %i
    less %n
    jump.false done
    ipush %acc
    ipush %i
    and #3
    add %u[]
    passign %acc
    ipush %i
    and #3
    passign %k
    ipush #1
    ipush %k
    sub %u[]
    add %acc
    passign %acc
    ipush %u
    ipush #7
    ipush %k
    mul $2[]
    add %acc
    passign %acc
    pop
    ipush #0
    ipush %k
    add %a[]
    add %acc
    passign %acc
    ipush %n
    equal #5
    jump.false next
    push "x"
    ipush %k
    add %u[]
    fret $0
next: pinc/1 %i
    jump top
done: fret %acc
.endfunc
)",
     {{"reads", {{0}, {1}, {9}}}, {"edges", {{0}, {1}, {2}}}, {"sums", {{0}, {1}, {6}, {-1}, {5}}}}},
    {"tstore", R"(.file "tstore.tv"
.func stores(n : integer) : integer
.local t : table string -> string
.local k1 : string
.local k2 : string
.local v : string
.local acc : integer
.local i : integer
    push "owner"
    passign %k1
    push "state"
    passign %k2
    ipush #0
    passign %acc
    ipush #0
    passign %i
    push "alice"
    ppush %k1
    passign %t[]
    push "working"
    ppush %k2
    passign %t[]
top: ipush %i
    less %n
    jump.false done
    push "released"
    passign %v
    ppush %v
    ppush %k2
    passign %t[]
    push "xy"
    passign %v
    ppush %k2
    ppush %t[]
    equal "released"
    jump.false f1
    pinc/1 %acc
f1: ppush %v
    equal "xy"
    jump.false f2
    pinc/2 %acc
f2: ppush %k2
    ppush %t[]
    ppush %k2
    passign %t[]
    ppush %k2
    ppush %t[]
    ppush %k1
    passign %t[]
    ppush %k1
    ppush %t[]
    equal "released"
    jump.false f3
    pinc/4 %acc
f3: push "bob"
    ppush %k1
    passign %t[]
    ppush %k2
    ppush %t[]
    equal "released"
    jump.false f4
    pinc/8 %acc
f4: ipush %t
    push "ca"
    concat "rol"
    push "own"
    concat "er"
    passign $2[]
    pop
    ppush %k1
    ppush %t[]
    equal "carol"
    jump.false f5
    pinc/16 %acc
f5: push "a text longer than any stored before it"
    ppush %k1
    passign %t[]
    ppush %k1
    string.length %t[]
    equal #39
    jump.false f6
    pinc/32 %acc
f6: ppush %k1
    ppush %t[]
    ppush %k1
    ppush %t[]
    equal $0
    jump.false f7
    pinc/64 %acc
f7: ppush %k2
    ppush %t[]
    ppush %v
    equal $0
    jump.true f8
    pinc/128 %acc
f8: ipush %t
    push "ab"
    ppush %k2
    passign $2[]
    push "abc"
    ppush %k1
    passign $2[]
    ppush %k1
    ppush $1[]
    ppush %k2
    ppush $2[]
    equal $0
    jump.true f9
    pinc/255 %acc
f9: pop
    pinc/1 %i
    jump top
done: ipush %acc
    mul #1000
    ppush %k1
    string.length %t[]
    add $0
    fret $0
.endfunc
)",
     {{"stores", {{0}, {1}, {3}}}}},
    {"kxstr", R"(.file "kxstr.tv"
.func texts(n : integer) : integer
.local t : table string -> string
.local k1 : string
.local k2 : string
.local v : string
.local acc : integer
.local i : integer
    push "owner"
    passign %k1
    push "state"
    passign %k2
    push "xy"
    passign %v
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    push "alice"
    ppush %k1
    passign %t[]
    ppush %v
    ppush %k2
    passign %t[]
    push "bob"
    push "state"
    passign %t[]
    ppush %k2
    ppush %t[]
    equal "bob"
    jump.false a1
    pinc/1 %acc
a1: ppush %k1
    ppush %k1
    passign %t[]
    ppush %k1
    ppush %t[]
    equal "owner"
    jump.false a2
    pinc/2 %acc
a2: ppush %k1
    ipush %t[]
    ppush %k1
    passign %t[]
    ppush %k1
    ppush %t[]
    equal "owner"
    jump.false a3
    pinc/4 %acc
a3: ppush %k2
    ipush %t[]
    ppush %k1
    passign %t[]
    push "zz"
    ppush %k2
    passign %t[]
    ppush %k1
    ppush %t[]
    equal "bob"
    jump.false a4
    pinc/8 %acc
a4: push "a text longer than any stored before it"
    ppush %k2
    passign %t[]
    ipush %acc
    ppush %k2
    string.length %t[]
    add $0
    passign %acc
    push "w"
    concat "x"
    ppush %k2
    passign %t[]
    ppush %k2
    ppush %t[]
    equal "wx"
    jump.false a5
    pinc/16 %acc
a5: pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func turns(n : integer) : integer
.local t : table string -> string
.local k : string
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    mod #3
    cast -> string
    passign %k
    ipush %i
    mod #2
    equal #0
    jump.false long
    push "s"
    jump store
long: push "a text longer than any stored before it"
store: ppush %k
    passign %t[]
    ipush %acc
    ppush %k
    string.length %t[]
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func intvals(n : integer) : integer
.local g : table string -> integer
.local k : string
    push "key"
    passign %k
    ipush %n
    equal #0
    jump.true fresh
    ipush #5
    ppush %k
    passign %g[]
fresh: push "x"
    ppush %k
    passign %g[]
    ipush #1
    fret $0
.endfunc
.func intkeys(n : integer) : integer
.local u : table integer -> string
.local j : integer
    ipush #3
    passign %j
    push "a"
    ipush %j
    passign %u[]
    push "bcd"
    ipush %j
    passign %u[]
    ipush %n
    passign %j
    push "ef"
    ipush %j
    passign %u[]
    ipush #3
    passign %j
    ipush %j
    string.length %u[]
    fret $0
.endfunc
.func notable(n : integer) : integer
.local t : table string -> string
.local w : string
.local k : string
    push "key"
    passign %k
    push "a"
    passign %w
    ipush %n
    equal #0
    jump.true nil
    push "b"
    ppush %k
    passign %w[]
    ipush #1
    fret $0
nil: push "b"
    ppush %k
    passign %t[]
    ppush %k
    string.length %t[]
    fret $0
.endfunc
.func nokey(n : integer) : integer
.local t : table string -> string
.local k : string
.local m : string
    push "key"
    passign %k
    push "a"
    ppush %k
    passign %t[]
    push "b"
    ppush %m
    passign %t[]
    ipush %n
    fret $0
.endfunc
)",
     {{"texts", {{0}, {1}, {3}}},
      {"turns", {{1}, {2}, {7}}},
      {"intvals", {{0}, {1}}},
      {"intkeys", {{3}, {4}}},
      {"notable", {{0}, {1}}},
      {"nokey", {{0}}}}},
    // A string local stored under a key in a local (IPUSH of the value, then the pair): into an
    // element there, a new key, a text longer than the element's block, the key stored under
    // itself, the local changed after; then what the store refuses.
    {"vkxstr", R"(.file "vkxstr.tv"
.func stores(n : integer) : integer
.local t : table string -> string
.local k : string
.local w : string
.local acc : integer
.local i : integer
    push "state"
    passign %k
    push "open"
    passign %w
    ipush #0
    passign %acc
    ipush #0
    passign %i
    push "x"
    ppush %k
    passign %t[]
top: ipush %i
    less %n
    jump.false done
    ipush %w
    ppush %k
    passign %t[]
    push "shut"
    passign %w
    ppush %k
    ppush %t[]
    equal "open"
    jump.false a1
    pinc/1 %acc
a1: ipush %k
    ppush %k
    passign %t[]
    ppush %k
    ppush %t[]
    equal "state"
    jump.false a2
    pinc/2 %acc
a2: push "a text longer than any stored before it"
    passign %w
    ipush %w
    ppush %k
    passign %t[]
    ipush %acc
    ppush %k
    string.length %t[]
    add $0
    passign %acc
    push "open"
    passign %w
    ipush %i
    mod #3
    cast -> string
    passign %k
    ipush %w
    ppush %k
    passign %t[]
    ppush %k
    ppush %t[]
    equal "open"
    jump.false a3
    pinc/4 %acc
a3: push "state"
    passign %k
    pinc/1 %i
    jump top
done: ipush %acc
    ppush %k
    string.length %t[]
    mul #1000
    add $0
    fret $0
.endfunc
.func refused(n : integer) : integer
.local t : table string -> string
.local g : table string -> integer
.local s : string
.local k : string
.local w : string
.local u : string
    push "key"
    passign %k
    push "val"
    passign %w
    ipush %w
    ppush %k
    passign %t[]
    ipush %n
    equal #0
    jump.true intval
    ipush %n
    equal #1
    jump.true notable
    ipush %n
    equal #2
    jump.true nokey
    ipush %n
    equal #3
    jump.true noval
    ipush %w
    ppush %k
    passign %t[]
    ppush %k
    string.length %t[]
    fret $0
intval: ipush #5
    ppush %k
    passign %g[]
    ipush %w
    ppush %k
    passign %g[]
    ipush #1
    fret $0
notable: ipush %w
    ppush %k
    passign %s[]
    ipush #2
    fret $0
nokey: ipush %w
    ppush %u
    passign %t[]
    ipush #3
    fret $0
noval: ipush %u
    ppush %k
    passign %t[]
    ppush %k
    string.length %t[]
    fret $0
.endfunc
.func reads(n : integer) : integer
.local t : table string -> string
.local g : table string -> integer
.local h : table string -> string
.local k : string
.local acc : integer
.local i : integer
    push "zero"
    push "0"
    passign %t[]
    push "one"
    push "1"
    passign %t[]
    ipush #3
    push "0"
    passign %g[]
    ipush #5
    push "1"
    passign %g[]
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    mod #2
    cast -> string
    passign %k
    ipush %acc
    ppush %k
    ppush %g[]
    add $0
    passign %acc
    ipush %i
    ppush %k
    passign %g[]
    ppush %k
    ppush %t[]
    equal "zero"
    jump.false odd
    ipush %acc
    add #100
    passign %acc
odd: pinc/1 %i
    jump top
done: ipush %n
    less #5
    jump.true last
    push "q"
    passign %k
    ipush %n
    equal #5
    jump.false nil
    ppush %k
    ppush %t[]
    fret $0
nil: ppush %k
    ppush %h[]
    fret $0
last: fret %acc
.endfunc
)",
     {{"stores", {{0}, {1}, {4}}}, {"refused", {{0}, {1}, {2}, {3}, {4}}}, {"reads", {{0}, {4}, {5}, {6}}}}},
    // The same stores with the table reached through the stack (`$2[]`), its key a local or an
    // array's element: kept keys, new keys, texts too long for the element, owned and borrowed
    // texts, a key changed in place, a key deleted and entered again, integers and strings stored
    // in turn, a nil or absent key, no table under the key.
    // Equalities of two cells on the stack: pointers to one element, to one local, to an element
    // and a local; a string the stack owns (a concat result) on either side; a string against an
    // integer; a pointer to an element that holds nothing; the boolean jumped on and kept.
    {"eqptr", R"(.file "eqptr.tv"
.func pairs(n : integer) : integer
.local t : table string -> string
.local k1 : string
.local k2 : string
.local v : string
.local acc : integer
.local i : integer
    push "state"
    passign %k1
    push "owner"
    passign %k2
    push "released"
    passign %v
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %t
    ppush %v
    ppush %k1
    passign $2[]
    push "working"
    ppush %k2
    passign $2[]
    ppush %k1
    ppush $1[]
    ppush %k1
    ppush $2[]
    equal $0
    jump.false b1
    pinc/1 %acc
b1: ppush %v
    ppush %v
    neq $0
    jump.true b2
    pinc/2 %acc
b2: push "rel"
    concat "eased"
    ppush %v
    equal $0
    jump.false b3
    pinc/4 %acc
b3: ppush %v
    push "work"
    concat "ing"
    neq $0
    jump.false b4
    pinc/8 %acc
b4: ppush %k2
    ppush $1[]
    ppush %v
    equal $0
    jump.true b5
    pinc/16 %acc
b5: ppush %k1
    ppush $1[]
    push "releas"
    concat "ed"
    equal $0
    jump.false b6
    pinc/32 %acc
b6: pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func kept(n : integer) : boolean
.local t : table string -> string
.local k : string
.local v : string
    push "state"
    passign %k
    push "released"
    passign %v
    ipush %t
    ppush %v
    ppush %k
    passign $2[]
    ipush %n
    equal #0
    jump.false k1
    ppush %k
    ppush $1[]
    ppush %v
    equal $0
    fret $0
k1: ipush %n
    equal #1
    jump.false k2
    ppush %v
    ppush %k
    ppush $2[]
    neq $0
    fret $0
k2: ipush %n
    equal #2
    jump.false k3
    ppush %v
    ppush %n
    equal $0
    fret $0
k3: ipush %n
    equal #3
    jump.false k4
    ppush %n
    ppush %n
    equal $0
    fret $0
k4: push "absent"
    ppush $1[]
    ppush %v
    equal $0
    fret $0
.endfunc
)",
     {{"pairs", {{0}, {1}, {3}}}, {"kept", {{0}, {1}, {2}, {3}, {4}}}}},
    {"ksxstr", R"(.file "ksxstr.tv"
.func texts(n : integer) : integer
.local t : table string -> string
.local ks : array of string
.local k1 : string
.local k2 : string
.local v : string
.local acc : integer
.local i : integer
.local j : integer
    push "owner"
    passign %k1
    push "state"
    passign %k2
    push "xy"
    passign %v
    push "owner"
    parray.push %ks
    push "state"
    parray.push %ks
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %t
    push "alice"
    ppush %k1
    passign $2[]
    ppush %v
    ppush %k2
    passign $2[]
    ppush %k2
    ppush $1[]
    equal "xy"
    jump.false a1
    pinc/1 %acc
a1: ppush %k2
    ppush $1[]
    ppush %k2
    passign $2[]
    ppush %k2
    ppush $1[]
    ppush %k1
    passign $2[]
    ipush %i
    mod #3
    equal #1
    jump.false a2
    push "owner"
    ptable.delete %t
    push "bob"
    ppush %k1
    passign $2[]
a2: ipush %i
    and #1
    passign %j
    push "a text longer than any stored before it"
    ipush %j
    ipush %ks[]
    passign $2[]
    ipush %acc
    ppush %k2
    string.length $2[]
    add $0
    passign %acc
    push "w"
    concat "x"
    ipush %j
    ipush %ks[]
    passign $2[]
    ppush %k1
    ppush $1[]
    equal "wx"
    jump.false a3
    pinc/16 %acc
a3: ipush %i
    equal #2
    jump.false a4
    push "other"
    passign %k1
    push "zz"
    ppush %k1
    passign $2[]
a4: ipush %acc
    ppush %k1
    string.length $2[]
    add $0
    passign %acc
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func sizes(n : integer) : integer
.local t : table string -> string
.local k : string
.local v : string
.local acc : integer
.local i : integer
    push "key"
    passign %k
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %t
    ipush %i
    mod #5
    equal #0
    jump.false s1
    push "a text longer than any stored before it"
    jump got
s1: ipush %i
    mod #5
    equal #1
    jump.false s2
    push "x"
    jump got
s2: ipush %i
    mod #5
    equal #2
    jump.false s3
    push "eight ch"
    jump got
s3: ipush %i
    mod #5
    equal #3
    jump.false s4
    push "nine char"
    jump got
s4: push "sixteen chars ok"
got: passign %v
    ppush %v
    ppush %k
    passign $2[]
    ipush %acc
    ppush %k
    string.length $2[]
    add $0
    passign %acc
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func turns(n : integer) : integer
.local t : table string -> string
.local k : string
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    mod #3
    cast -> string
    passign %k
    ipush %t
    ipush %i
    mod #2
    equal #0
    jump.false long
    push "s"
    jump store
long: push "a text longer than any stored before it"
store: ppush %k
    passign $2[]
    ipush %acc
    ppush %k
    string.length $2[]
    add $0
    passign %acc
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func kinds(n : integer) : integer
.local g : table string -> generic
.local k : string
.local acc : integer
.local i : integer
    push "key"
    passign %k
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %g
    ipush %i
    and #1
    equal #0
    jump.false int
    push "text"
    jump store
int: ipush %i
store: ppush %k
    passign $2[]
    pop
    pinc/1 %i
    jump top
done: ipush %g
    ppush %k
    ppush $1[]
    cast -> string
    string.length $0
    fret $0
.endfunc
.func lens(n : integer) : integer
.local g : table string -> generic
.local t : table string -> string
.local k : string
.local acc : integer
.local i : integer
    push "key"
    passign %k
    push "abc"
    push "key"
    passign %t[]
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    and #1
    equal #0
    jump.false int
    push "text"
    ppush %k
    passign %g[]
    jump len
int: ipush %i
    ppush %k
    passign %g[]
len: ipush %acc
    push "key"
    string.length %t[]
    add $0
    ppush %k
    string.length %t[]
    add $0
    passign %acc
    ipush %t
    ipush %acc
    ppush %k
    string.length $2[]
    add $0
    passign %acc
    pop
    ppush %k
    pstring.length %t[]
    ipush %i
    equal #3
    jump.false gen
    ipush %acc
    push "key"
    string.length %g[]
    add $0
    passign %acc
gen: pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func intvals(n : integer) : integer
.local g : table string -> integer
.local k : string
    push "key"
    passign %k
    ipush %g
    ipush %n
    equal #0
    jump.true fresh
    ipush #5
    ppush %k
    passign $2[]
fresh: push "x"
    ppush %k
    passign $2[]
    ipush #1
    fret $0
.endfunc
.func notable(n : integer) : integer
.local t : table string -> string
.local w : string
.local k : string
    push "key"
    passign %k
    push "a"
    passign %w
    ipush %n
    equal #0
    jump.true nil
    ipush %w
    push "b"
    ppush %k
    passign $2[]
    ipush #1
    fret $0
nil: ipush %t
    push "b"
    ppush %k
    passign $2[]
    ppush %k
    string.length $2[]
    fret $0
.endfunc
.func nokey(n : integer) : integer
.local t : table string -> string
.local k : string
.local m : string
    push "key"
    passign %k
    ipush %t
    push "a"
    ppush %k
    passign $2[]
    ipush %n
    equal #0
    jump.true absent
    push "b"
    ppush %m
    passign $2[]
absent: push "c"
    push "nothere"
    passign %k
    ppush %k
    passign $2[]
    ipush %n
    fret $0
.endfunc
)",
     {{"texts", {{0}, {1}, {3}, {7}}},
      {"turns", {{1}, {2}, {7}}},
      {"kinds", {{1}, {2}, {5}}},
      {"lens", {{0}, {3}, {4}, {5}}},
      {"intvals", {{0}, {1}}},
      {"notable", {{0}, {1}}},
      {"nokey", {{0}, {1}}}}},
    // Elements read through a table on the stack with their key where it stands (a local, or an
    // array's element): the key changed in place, deleted and entered again, the table changed under
    // the same reads; a missing key, an empty table, a pointer to a string.
    {"ksxread", R"(.file "ksxread.tv"
.func reads(n : integer) : integer
.local t : table string -> integer
.local u : table string -> integer
.local ks : array of string
.local k : string
.local acc : integer
.local v : integer
.local i : integer
.local j : integer
    push "owner"
    passign %k
    push "owner"
    parray.push %ks
    push "state"
    parray.push %ks
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %t
    ipush %i
    ppush %k
    passign $2[]
    ipush #7
    push "state"
    passign $2[]
    ppush %k
    ppush $1[]
    passign %v
    ipush %i
    and #1
    passign %j
    ipush %j
    ppush %ks[]
    ppush $1[]
    add %v
    passign %v
    pop
    ipush %acc
    mul #3
    add %v
    passign %acc
    ipush %i
    mod #3
    equal #1
    jump.false same
    push "owner"
    ptable.delete %t
    ipush %t
    ipush #40
    push "owner"
    passign $2[]
    pop
same: ipush %i
    equal #4
    jump.false next
    push "state"
    passign %k
next: ipush %i
    equal #5
    jump.false step
    ipush %u
    ipush #9
    ppush %k
    passign $2[]
    ppush %k
    ppush $1[]
    add %acc
    passign %acc
    pop
step: pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func turns(n : integer) : integer
.local g : table string -> generic
.local t : table string -> string
.local k : string
.local acc : integer
.local i : integer
    push "key"
    passign %k
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %g
    ipush %i
    and #1
    equal #0
    jump.false int
    push "text"
    jump store
int: ipush %i
store: ppush %k
    passign $2[]
    ppush %k
    ppush $1[]
    pop
    pop
    ipush %t
    push "ab"
    ppush %k
    passign $2[]
    ppush %k
    ppush $1[]
    passign %k
    ipush %acc
    string.length %k
    add $0
    passign %acc
    pop
    push "key"
    passign %k
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
.func absent(n : integer) : integer
.local t : table string -> integer
.local e : table string -> integer
.local s : string
.local k : string
.local i : integer
    push "here"
    passign %k
    push "text"
    passign %s
    ipush #0
    passign %i
top: ipush %i
    less #3
    jump.false miss
    ipush %t
    ipush %i
    ppush %k
    passign $2[]
    ppush %k
    ppush $1[]
    passign %i
    pop
    pinc/1 %i
    jump top
miss: ipush %n
    equal #0
    jump.false empty
    push "gone"
    passign %k
    ipush %t
    ppush %k
    ppush $1[]
    fret $0
empty: ipush %n
    equal #1
    jump.false text
    ipush %e
    ppush %k
    ppush $1[]
    fret $0
text: ipush %s
    ppush %k
    ppush $1[]
    fret #1
.endfunc
)",
     {{"reads", {{0}, {1}, {3}, {7}}}, {"turns", {{1}, {2}, {5}}}, {"absent", {{0}, {1}, {2}}}}},
};

// The listing of a program above.
const char* listing_of(const char* module) {
    for (const program& p : kPrograms)
        if (std::strcmp(p.module, module) == 0) return p.listing;
    return "";
}

}  // namespace exec_decode_test

using namespace exec_decode_test;

TEST_F(ExecDecode, DecodedRunsEndAsUndecodedRuns) {
    exec_harness h(testing::TempDir());
    for (const program& p : kPrograms) {
        ASSERT_GE(h.load(p.module, p.listing), 0) << p.module << ": " << h.asm_errors;
        for (const auto& [function, arglists] : p.runs) {
            for (const auto& args : arglists) {
                same(h, p.module, function, args);
                // And again: links and decoded forms kept from the first run.
                same(h, p.module, function, args);
            }
        }
    }
}

TEST_F(ExecDecode, ProgramsComputeWhatTheySay) {
    // The comparison above holds only if both runs are right: a few results by value.
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("cmpj", kPrograms[0].listing), 0) << h.asm_errors;
    ASSERT_GE(h.load("tabs", kPrograms[1].listing), 0) << h.asm_errors;
    ASSERT_GE(h.load("calls", kPrograms[2].listing), 0) << h.asm_errors;
    auto value = [&](const char* m, const char* f, int32_t a) {
        const outcome o = run(h, m, f, {a}, true);
        EXPECT_EQ(o.ok, 1) << m << ":" << f << " " << o;
        return o.payload;
    };
    // acc = (acc + i) * 3 for i = 0..3: 0, 3, 15, 54.
    EXPECT_EQ(value("cmpj", "count", 4), 54);
    ASSERT_GE(h.load("ksxread", listing_of("ksxread")), 0) << h.asm_errors;
    // reads: acc * 3 plus the two elements read, each round, with the rounds 1, 4 and 5 changes; turns:
    // the length of "ab" each round.
    EXPECT_EQ(value("ksxread", "reads", 7), 2726);
    EXPECT_EQ(value("ksxread", "turns", 5), 10);
    for (int32_t n : {0, 1, 2}) {
        const outcome o = run(h, "ksxread", "absent", {n}, true);
        EXPECT_EQ(o.ok, 0) << n << " " << o;
    }
    EXPECT_EQ(value("cmpj", "wrap", 1), static_cast<int32_t>(0x80000000u) + 3);
    EXPECT_EQ(value("calls", "depth", 40), 40);
    // kinds adds 1 unless 5 <= a (reversed LEQ), 2 when a >= 5, 4 when a != 5, 8 when 5 != a
    // (reversed NEQ), 16 unless a > 5, 32 when 5 < a (reversed LESS).
    EXPECT_EQ(value("cmpj", "kinds", 4), 1 + 4 + 8 + 16);
    EXPECT_EQ(value("cmpj", "kinds", 5), 2 + 16);
    EXPECT_EQ(value("cmpj", "kinds", 6), 2 + 4 + 8 + 32);
    EXPECT_EQ(value("calls", "builtins", 0), 5);
    ASSERT_GE(h.load("byref", listing_of("byref")), 0) << h.asm_errors;
    // Each round i: r["beta"] = i + 1, "gamma!" has 6 characters, r["alpha"] = i.
    EXPECT_EQ(value("byref", "calls", 4), (1 + 2 + 3 + 4) + 4 * 6 + (0 + 1 + 2 + 3));
    // The helper given one key twice enters it once: r["alpha"] = i, then i + 1 (acc * 3 + i + 1).
    EXPECT_EQ(value("byref", "twice", 4), ((1 * 3 + 2) * 3 + 3) * 3 + 4);
    ASSERT_GE(h.load("vkx", listing_of("vkx")), 0) << h.asm_errors;
    ASSERT_GE(h.load("op2", listing_of("op2")), 0) << h.asm_errors;
    ASSERT_GE(h.load("gp", listing_of("gp")), 0) << h.asm_errors;
    EXPECT_EQ(value("op2", "calls", 5), 5);
    EXPECT_EQ(value("op2", "middle", 2), 38);
    EXPECT_EQ(value("op2", "mixed", 1), INT32_MIN);
    // spread: ((acc + i) ^ i) over t[7i] = i, less t[7n].
    int32_t acc = 0;
    for (int32_t i = 1; i <= 40; ++i) acc = (acc + i) ^ i;
    EXPECT_EQ(value("vkx", "spread", 40), acc - 40);
    EXPECT_EQ(value("vkx", "same", 4), 16);
    EXPECT_EQ(value("vkx", "middle", 2), 4);
    EXPECT_EQ(value("vkx", "elsewhere", 2), 7);
    // stack: ((((n + 3 + INT32_MAX - n) * 5) & 4094) | 1) ^ 6, taken from 100.
    for (int32_t n : {0, 7, -9}) {
        uint32_t v = static_cast<uint32_t>(n) + 3u + 2147483647u - static_cast<uint32_t>(n);
        v = (((v * 5u) & 4094u) | 1u) ^ 6u;
        EXPECT_EQ(value("gp", "stack", n), static_cast<int32_t>(100u - v)) << n;
    }
    EXPECT_EQ(value("gp", "fib", 15), 610);
    ASSERT_GE(h.load("eqptr", listing_of("eqptr")), 0) << h.asm_errors;
    // Each round finds all six comparisons as it expects them: 1 + 2 + 4 + 8 + 16 + 32.
    EXPECT_EQ(value("eqptr", "pairs", 3), 3 * 63);
    // An element against its local, a local against itself by NEQ, two integers by pointers.
    EXPECT_EQ(value("eqptr", "kept", 0), 1);
    EXPECT_EQ(value("eqptr", "kept", 1), 0);
    EXPECT_EQ(value("eqptr", "kept", 3), 1);
    // A string against an integer, a local against an element that holds nothing: errors.
    for (int32_t n : {2, 4}) EXPECT_EQ(run(h, "eqptr", "kept", {n}, true).ok, 0) << n;
    // pushes: the sum of 3i for i < n (each element then overwritten by the sum so far), plus
    // the index of the element pushed last.
    EXPECT_EQ(value("gp", "pushes", 4), 3 * (0 + 1 + 2 + 3) + 4);
    EXPECT_EQ(value("gp", "pushes", 0), 0);
    EXPECT_EQ(value("gp", "usearr", 2), 1);
    EXPECT_EQ(value("gp", "lengths", 3), 3 + 14 + 14);
    EXPECT_EQ(value("gp", "usestr", 0), 3);
    ASSERT_GE(h.load("skeys", listing_of("skeys")), 0) << h.asm_errors;
    // consts: acc = ((acc + i) - i) ^ i, then + i, for i = 0..4.
    acc = 0;
    for (int32_t i = 0; i < 5; ++i) acc = ((acc + i - i) ^ i) + i;
    EXPECT_EQ(value("skeys", "consts", 5), acc);
    // global: acc = acc * k + k, with k = t[gk]: gk is "one" (1) in the first round and after an
    // even one, "two" (2) after an odd one.
    acc = 0;
    for (int32_t i = 0; i < 6; ++i) {
        const int32_t k = i == 0 || (i - 1) % 2 == 0 ? 1 : 2;
        acc = acc * k + k;
    }
    EXPECT_EQ(value("skeys", "global", 6), acc);
    // pointers: t["x"] = 0, 2, 4 and t["y"] = 1, 3 by turns, acc += t["y"] + t["x"] each round.
    EXPECT_EQ(value("skeys", "pointers", 5), 0 + (1 + 0) + (1 + 2) + (3 + 2) + (3 + 4));
    EXPECT_EQ(value("skeys", "missing", 3), 3 + 40 + 3);
    // elemkeys: t[keys[i & 1]] = i, added twice to acc each round.
    EXPECT_EQ(value("skeys", "elemkeys", 5), 2 * (0 + 1 + 2 + 3 + 4));
    // moved: the keys that the constants find change places between rounds (the table cleared, a
    // key deleted, the table replaced by a copy of another, the values grown by thirty keys); the
    // constants read A = t["a"] and B = t["b"] (-1 when missing) into acc = acc * 3 + A - B, then
    // acc = (acc ^ A) + B, and the round ends with t["a"] = i, t["b"] = 5i.
    {
        std::map<std::string, int32_t> t;
        const std::map<std::string, int32_t> u{{"b", 200}, {"a", 100}};
        uint32_t a = 0;
        for (int32_t i = 0; i < 9; ++i) {
            switch (i & 3) {
                case 0: t.clear(); break;
                case 1: t.erase("a"); break;
                case 2: t = u; break;
                default: for (int m = 0; m < 30; ++m) t["a" + std::to_string(m)] = m;
            }
            const auto get = [&](const char* key) { return t.count(key) ? t[key] : -1; };
            const auto ka = static_cast<uint32_t>(get("a"));
            const auto kb = static_cast<uint32_t>(get("b"));
            a = a * 3u + ka - kb;
            a = (a ^ ka) + kb;
            t["a"] = i;
            t["b"] = 5 * i;
        }
        EXPECT_EQ(value("skeys", "moved", 9), static_cast<int32_t>(a));
    }
}

TEST_F(ExecDecode, RowsComputeWhatTheySay) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("rows", listing_of("rows")), 0) << h.asm_errors;
    const auto run1 = [&](const char* f, std::vector<int32_t> args) { return run(h, "rows", f, args, true); };
    const auto value = [&](const char* f, std::vector<int32_t> args) {
        const outcome o = run1(f, args);
        EXPECT_EQ(o.ok, 1) << f << " " << o;
        return o.payload;
    };
    // The remainder takes the dividend's sign.
    EXPECT_EQ(value("mods", {17}), 3 + 2 * 100 + 2 * 10000);
    EXPECT_EQ(value("mods", {-17}), -3 - 2 * 100 - 2 * 10000);
    EXPECT_EQ(value("mods", {INT32_MIN}), -2 + -3 * 100 + -2 * 10000);
    EXPECT_EQ(value("modby", {-9, 4}), -1);
    EXPECT_EQ(value("modby", {9, -1}), 0);
    EXPECT_EQ(value("modby", {INT32_MIN, 3}), -2);
    for (const std::vector<int32_t>& args : {std::vector<int32_t>{9, 0}, std::vector<int32_t>{INT32_MIN, -1}}) {
        const outcome o = run1("modby", args);
        EXPECT_EQ(o.ok, 0) << o;
        ASSERT_FALSE(o.errors.empty());
        EXPECT_NE(o.errors.back().second.find("division by zero"), std::string::npos) << o;
    }
    // cut: index 2 and rindex 5 of "ab|cd|ef", then the lengths of substr(-3, n) and rest(n);
    // the P forms leave the stack as it was; then the index of f in s.
    const std::string s = "ab|cd|ef";
    for (int32_t n : {0, 2, 7, 30, -4}) {
        const int32_t sub = n < 1 ? 0 : std::min<int32_t>(n, 8);
        const int32_t rest = n < 0 ? 8 : n >= 8 ? 0 : 8 - n;
        const std::string f = s.substr(0, static_cast<size_t>(sub));
        const int32_t at = f.empty() ? -1 : static_cast<int32_t>(s.find(f));
        EXPECT_EQ(value("cut", {n}), 52 + sub * 100 + rest * 1000 + at * 100000) << n;
    }
    EXPECT_EQ(value("genarg", {0}), 2);
    for (const char* f : {"nilarg", "nilrecv"}) {
        const outcome o = run1(f, {1});
        EXPECT_EQ(o.ok, 0) << f;
        ASSERT_FALSE(o.errors.empty()) << f;
        EXPECT_EQ(o.errors.back().first, 4300) << f << " " << o;
    }
    // joins: k = "<xab" .. n; "q" joined with itself (the top as the frame cell %2) twice ("qq",
    // then "qqqq"), then k: t; then
    // t joined in front of s (which stays "ab"), and that behind t.
    for (int32_t n : {0, -12}) {
        const std::string t = "qqqq<xab" + std::to_string(n);
        EXPECT_EQ(run1("joins", {n}).text, t + t + "ab") << n;
    }
    // The variable that took a copy of the top keeps its text while the top grows.
    EXPECT_EQ(run1("shared", {0}).text, "mnm");
    for (int32_t n : {0, -45, INT32_MIN, INT32_MAX}) EXPECT_EQ(run1("casts", {n}).text, "[" + std::to_string(n) + "]");
}

TEST_F(ExecDecode, TablesOfStringsAndOfTablesHoldWhatWasStored) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("stabs", listing_of("stabs")), 0) << h.asm_errors;
    const auto value = [&](const char* f, int32_t a) {
        const outcome o = run(h, "stabs", f, {a}, true);
        EXPECT_EQ(o.ok, 1) << f << " " << o;
        return o.payload;
    };
    // Round i stores "ab" and i c's under "second", then grows the local: its length 2 + i and 1
    // for "first" == "xyz" are added; "third" got "xyz" (3) from "first", which then became
    // "changed!" (8).
    for (int32_t n : {1, 4}) {
        int32_t acc = 0;
        for (int32_t i = 0; i < n; ++i) acc += 2 + i + 1;
        EXPECT_EQ(value("strvals", n), acc + 300 + 80000) << n;
    }
    // Round i: t[i & 1]["k"] = i, read through the pointer to the inner table twice, and the table
    // make(i) returns, held on the stack, gives size i + 1 and id i: 4i + 1 a round.
    for (int32_t n : {0, 1, 5}) EXPECT_EQ(value("stacked", n), 2 * n * (n - 1) + n) << n;
    const auto error_of = [&](const char* f, int32_t a) {
        const outcome r = run(h, "stabs", f, {a}, true);
        EXPECT_EQ(r.ok, 0) << f;
        return r.errors.empty() ? 0 : r.errors.back().first;  // under the abort report
    };
    EXPECT_EQ(error_of("absent", 0), 4500);
    EXPECT_EQ(error_of("absent", 1), 4501);
    EXPECT_EQ(error_of("nilread", 0), 4300);
    EXPECT_EQ(error_of("wrongtype", 0), 4309);
    // Tables and arrays reached through the stack ($n[]): relative pointers to locals, a local
    // itself, a string stored through a pointer. Round i stores t[i] = 3i and a[i] = i, and takes
    // acc := ((acc + t[i]) ^ a[i]) + t[i]; t[1] is added at the end.
    for (int32_t n : {2, 5}) {
        int32_t acc = 0;
        for (int32_t i = 0; i < n; ++i) acc = ((acc + 3 * i) ^ i) + 3 * i;
        EXPECT_EQ(value("stackx", n), acc + 3) << n;
    }
    // One string local used again and again as a key while its text grows in place ("aa", "aab",
    // ...): each lookup finds the key of its new text, by the same instructions.
    for (const auto& [n, want] : std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {3, 300}, {4, 4000}})
        EXPECT_EQ(value("rekey", n), want) << n;
    EXPECT_EQ(error_of("stackbad", 0), 4309);
    EXPECT_EQ(error_of("stackbad", 1), 4501);
    EXPECT_EQ(run(h, "stabs", "stackbad", {2}, true).ok, 0);  // no such slot
}

TEST_F(ExecDecode, TablesOfTablesKeyedByStringsHoldWhatWasStored) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("nested", listing_of("nested")), 0) << h.asm_errors;
    // Inner tables 0-2 hold key k (alpha, beta, gamma, delta) = k, table 3 holds 3 - k (its keys
    // entered the other way round); round i adds i to t[i & 3][key (i / 4) & 3] and sums what it
    // stored. In round 9 t[1] becomes a copy of the spare table (gamma 10, alpha 20, delta 30,
    // beta 40) while the pointer to it is on the stack: the read finds the copy's value.
    for (int32_t n : {0, 5, 16, 40}) {
        int32_t vals[4][4];
        for (int u = 0; u < 4; ++u)
            for (int k = 0; k < 4; ++k) vals[u][k] = u == 3 ? 3 - k : k;
        int32_t acc = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int u = i & 3;
            const int k = (i / 4) & 3;
            if (i == 9) {
                const int32_t spare[4] = {20, 40, 10, 30};
                std::copy(std::begin(spare), std::end(spare), vals[1]);
            }
            vals[u][k] += i;
            acc += vals[u][k];
        }
        const outcome o = run(h, "nested", "nested", {n}, true);
        EXPECT_EQ(o.ok, 1) << n << " " << o;
        EXPECT_EQ(o.payload, acc) << n;
    }
    // Round i stores gamma = i into t[i mod 3] (entered there by the first round that meets it)
    // and adds alpha and gamma of it; t[2] has no alpha.
    EXPECT_EQ(run(h, "nested", "missing", {2}, true).payload, 1 + 0 + 10 + 1);
    const outcome r = run(h, "nested", "missing", {3}, true);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.errors.empty() ? 0 : r.errors.back().first, 4501) << r;
    // Round i reads k of t[0] (1) and stores it plus i into k of t[1], the same key of another
    // table, then adds what t[1] holds: t[0] keeps its 1 (times 1000 in the result).
    for (int32_t n : {0, 1, 4})
        EXPECT_EQ(run(h, "nested", "cross", {n}, true).payload, 1000 + n + n * (n - 1) / 2) << n;
}

TEST_F(ExecDecode, KeysReadWhereTheyStandFindElementsOnTheStack) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("stackkeys", listing_of("stackkeys")), 0) << h.asm_errors;
    // Round i stores i under keys[i mod 3] of t[i & 1], reads it twice (by the local and by the
    // array's element), stores acc there, enters "zz" = 5 and adds it, then adds a[i & 1] (7 and
    // 11 at first) and stores i there.
    for (int32_t n : {0, 1, 2, 7}) {
        int32_t acc = 0;
        int32_t a[2] = {7, 11};
        for (int32_t i = 0; i < n; ++i) {
            acc += 2 * i + 5 + a[i & 1];
            a[i & 1] = i;
        }
        const outcome o = run(h, "stackkeys", "keyed", {n}, true);
        EXPECT_EQ(o.ok, 1) << n << " " << o;
        EXPECT_EQ(o.payload, acc) << n;
    }
    const auto error_of = [&](int32_t n) {
        const outcome r = run(h, "stackkeys", "edges", {n}, true);
        EXPECT_EQ(r.ok, 0) << n << " " << r;
        return r.errors.empty() ? 0 : r.errors.back().first;
    };
    EXPECT_EQ(error_of(0), 4300);  // a nil key
    EXPECT_NE(error_of(1), 0);     // past the array's end
    EXPECT_EQ(error_of(2), 4501);  // a key the table lacks
    EXPECT_EQ(error_of(3), 4309);  // the container (a pointer to a table) into an integer element
    EXPECT_EQ(error_of(4), 4309);  // a string into an integer element
    EXPECT_EQ(error_of(5), 4500);  // the inner table gone from under its pointer: no table there
    EXPECT_EQ(error_of(6), 4300);  // a nil key read for reading (PPUSH)
    EXPECT_EQ(error_of(7), 4300);  // a nil index of the key array read for reading
    // A key read for reading (PPUSH) finds the element as a pushed one does: t[0]["alpha"] is 1,
    // stored back into itself.
    const outcome o = run(h, "stackkeys", "edges", {8}, true);
    EXPECT_EQ(o.ok, 1) << o;
    EXPECT_EQ(o.payload, 1) << o;
}

TEST_F(ExecDecode, IntegerKeysFindTheElementsThere) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("intkeys", listing_of("intkeys")), 0) << h.asm_errors;
    // u[k] = 10k and a[k] = k for k < 4; round i reads u[i & 3] by a key on the stack and by a
    // local, and a[i & 3].
    for (int32_t n : {0, 1, 9}) {
        int32_t acc = 0;
        for (int32_t i = 0; i < n; ++i) acc += 21 * (i & 3);
        const outcome o = run(h, "intkeys", "reads", {n}, true);
        EXPECT_EQ(o.ok, 1) << n << " " << o;
        EXPECT_EQ(o.payload, acc) << n;
    }
    const auto error_of = [&](int32_t n) {
        const outcome r = run(h, "intkeys", "edges", {n}, true);
        EXPECT_EQ(r.ok, 0) << n << " " << r;
        return r.errors.empty() ? 0 : r.errors.back().first;
    };
    EXPECT_EQ(error_of(0), 4501);  // past the run's end
    EXPECT_EQ(error_of(1), 4501);  // below its first key
    EXPECT_NE(error_of(2), 0);     // past the array's end
    // Arithmetic with an element at an integer key (by a key on the stack, by a local, of a table
    // on the stack, of an array): round i adds u[k] (10k), 1 - u[k], 7 u[k] and a[k] (k), k = i & 3.
    for (int32_t n : {0, 1, 6}) {
        int32_t acc = 0;
        for (int32_t i = 0; i < n; ++i) acc += 71 * (i & 3) + 1;
        const outcome o = run(h, "intkeys", "sums", {n}, true);
        EXPECT_EQ(o.ok, 1) << n << " " << o;
        EXPECT_EQ(o.payload, acc) << n;
    }
    EXPECT_EQ(run(h, "intkeys", "sums", {-1}, true).ok, 0);  // a key the table lacks
    EXPECT_EQ(run(h, "intkeys", "sums", {5}, true).ok, 0);   // a string added to an element
}

TEST_F(ExecDecode, AttributeTablesOfStringsHoldWhatWasStored) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("sattr", listing_of("sattr")), 0) << h.asm_errors;
    const auto run1 = [&](const char* f, int32_t a) { return run(h, "sattr", f, {a}, true); };
    // Round i: "state" holds "working" (odd i) or the long text (even i); acc counts the odd
    // rounds twice (the equality, and substr(1, 3) of "working" being "ork"), and adds 5 for
    // "owner", the state's length twice, and -1 for the index of "x" in "alice".
    for (int32_t n : {1, 2, 7}) {
        int32_t acc = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t len = (i & 1) != 0 ? 7 : 27;
            acc += ((i & 1) != 0 ? 2 : 0) + 5 + 2 * len - 1;
        }
        const int32_t last = ((n - 1) & 1) != 0 ? 7 : 27;
        const outcome o = run1("attrs", n);
        EXPECT_EQ(o.ok, 1) << o;
        EXPECT_EQ(o.payload, acc * 1000 + last) << n;
    }
    // No round: no table to read the state from at the end.
    EXPECT_EQ(run1("attrs", 0).errors.back().first, 4500);
    // The length of r[n] and of its rest from 1, and again the length of r[n], read through the
    // pointer that its push left.
    EXPECT_EQ(run1("elems", 0).payload, 3 + 2 + 3);
    EXPECT_EQ(run1("elems", 1).payload, 5 + 4 + 5);
    const auto error_of = [&](const char* f) {
        const outcome r = run1(f, 0);
        EXPECT_EQ(r.ok, 0) << f;
        return r.errors.empty() ? 0 : r.errors.back().first;  // under the abort report
    };
    // A constant stored under a key pushed from a variable, over a shorter one.
    EXPECT_EQ(run1("skx", -3).payload, 6);
    EXPECT_EQ(error_of("missing"), 4501);
    EXPECT_EQ(error_of("nilvalue"), 4300);
    EXPECT_EQ(error_of("nilelem"), 4300);
    // Four rounds of the length of "abcd" and of its rest from 1, a key entered before the reads in
    // the third; then a constant key the table lacks.
    EXPECT_EQ(run1("relayout", 0).payload, 4 * (4 + 3));
    EXPECT_EQ(run1("relayout", 1).errors.back().first, 4501);
    const outcome past = run1("elems", 2);
    EXPECT_EQ(past.ok, 0) << past;
}

TEST_F(ExecDecode, StringsStoredIntoElementsAreCopies) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("tstore", listing_of("tstore")), 0) << h.asm_errors;
    // Each round: a local's string stored, then the local changed in place (the element keeps the
    // old text, the local the new: 1, 2); an element stored into itself and into another key (4);
    // the other key changed after (8); a key and a value the stack owns stored through a table on
    // the stack (16); a text longer than the element's block (32); an element equal to itself
    // through two pointers (64), unequal to a local of another text (128); two elements of the
    // same table on the stack compared (255). The result is the sum and the last length.
    for (int32_t n : {0, 1, 3}) {
        const outcome o = run(h, "tstore", "stores", {n}, true);
        EXPECT_EQ(o.ok, 1) << o;
        EXPECT_EQ(o.payload, n * 510 * 1000 + (n == 0 ? 5 : 3)) << n;
    }
}

TEST_F(ExecDecode, StringsStoredThroughTheStackAreCopies) {
    // The stores under keys read where they stand into a table reached through the stack: every
    // round's texts end where they were stored, whatever the store took before.
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("ksxstr", listing_of("ksxstr")), 0) << h.asm_errors;
    for (int32_t n : {1, 2, 5, 7}) {
        int32_t acc = 0;
        for (int32_t i = 0; i < n; ++i) acc += i % 2 == 0 ? 1 : 39;
        const outcome o = run(h, "ksxstr", "turns", {n}, true);
        EXPECT_EQ(o.ok, 1) << o;
        EXPECT_EQ(o.payload, acc) << n;
    }
    const outcome o = run(h, "ksxstr", "texts", {7}, true);
    EXPECT_EQ(o.ok, 1) << o;
    EXPECT_EQ(o.payload, run(h, "ksxstr", "texts", {7}, false).payload);
    // Texts of one character, of a word, just over it, of two words and longer, each stored by
    // reference over the one before under one key: the length read back is the text's own.
    const int32_t lens[] = {39, 1, 8, 9, 16};
    for (int32_t n : {1, 2, 3, 4, 5, 6, 11}) {
        int32_t sum = 0;
        for (int32_t i = 0; i < n; ++i) sum += lens[i % 5];
        const outcome z = run(h, "ksxstr", "sizes", {n}, true);
        EXPECT_EQ(z.ok, 1) << z;
        EXPECT_EQ(z.payload, sum) << n;
    }
    // Three lengths of "abc" a round, read by a constant key, a local one, and through the stack.
    const outcome l = run(h, "ksxstr", "lens", {3}, true);
    EXPECT_EQ(l.ok, 1) << l;
    EXPECT_EQ(l.payload, 27);
}

TEST_F(ExecDecode, StringsStoredUnderKeysInLocalsAreCopies) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("kxstr", listing_of("kxstr")), 0) << h.asm_errors;
    // Each round: a constant and a local stored under local keys, a constant under a constant key
    // (1); a key stored under itself (2); an element into itself (4); an element into another key,
    // that key changed after (8); the length of a longer text (39); a string the stack owns (16).
    for (int32_t n : {0, 1, 3}) {
        const outcome o = run(h, "kxstr", "texts", {n}, true);
        EXPECT_EQ(o.ok, 1) << o;
        EXPECT_EQ(o.payload, n * 70) << n;
    }
    // One store under a local key taking a new key, a key already there, a text too long for the
    // element's block and a short one again, round by round.
    for (int32_t n : {1, 2, 5, 7}) {
        int32_t acc = 0;
        for (int32_t i = 0; i < n; ++i) acc += i % 2 == 0 ? 1 : 39;
        const outcome o = run(h, "kxstr", "turns", {n}, true);
        EXPECT_EQ(o.ok, 1) << o;
        EXPECT_EQ(o.payload, acc) << n;
    }
    // Through an integer key the same way: u[3] holds the last string stored there.
    EXPECT_EQ(run(h, "kxstr", "intkeys", {3}, true).payload, 2);
    EXPECT_EQ(run(h, "kxstr", "intkeys", {4}, true).payload, 3);
    // A string into an integer element (new, or holding 5), into no table, under a key without
    // value: refused, as before.
    for (const char* f : {"intvals", "notable", "nokey"})
        for (int32_t a : {0, 1}) {
            if (std::strcmp(f, "nokey") == 0 && a == 1) continue;
            if (std::strcmp(f, "notable") == 0 && a == 0) continue;
            EXPECT_EQ(run(h, "kxstr", f, {a}, true).ok, 0) << f << " " << a;
        }
    const outcome nil = run(h, "kxstr", "notable", {0}, true);
    EXPECT_EQ(nil.ok, 1) << nil;
    EXPECT_EQ(nil.payload, 1) << nil;
}

TEST_F(ExecDecode, StringLocalsStoredUnderKeysInLocalsAreCopies) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("vkxstr", listing_of("vkxstr")), 0) << h.asm_errors;
    // Each round: the element keeps "open" after the local changes (1); the key stored under
    // itself (2); a text longer than the element's block (39); a new key i mod 3 takes "open" (4).
    // The result adds the length of t["state"] (39 after a round, 1 before) times 1000.
    for (int32_t n : {0, 1, 4}) {
        const outcome o = run(h, "vkxstr", "stores", {n}, true);
        EXPECT_EQ(o.ok, 1) << o;
        EXPECT_EQ(o.payload, n * 46 + (n == 0 ? 1 : 39) * 1000) << n;
    }
    // A string into an integer element, into no table, under a key without value: refused; a
    // value without value as the family stores it; a store again over the first one.
    for (int32_t a : {0, 1, 2}) EXPECT_EQ(run(h, "vkxstr", "refused", {a}, true).ok, 0) << a;
    // Elements read by a key in a local that changes round by round ("0", "1"): an integer
    // element copied (3, 5, then the round that stored it last), a string one by a pointer (100
    // for "zero"); a key not in the table, and a table without value, refused.
    const outcome reads = run(h, "vkxstr", "reads", {4}, true);
    EXPECT_EQ(reads.ok, 1) << reads;
    EXPECT_EQ(reads.payload, 3 + 5 + 0 + 1 + 200) << reads;
    for (int32_t a : {5, 6}) EXPECT_EQ(run(h, "vkxstr", "reads", {a}, true).ok, 0) << a;
    const outcome again = run(h, "vkxstr", "refused", {4}, true);
    EXPECT_EQ(again.ok, 1) << again;
    EXPECT_EQ(again.payload, 3) << again;
}

TEST_F(ExecDecode, KeysHeldInLocalsFindTheirElements) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("lkeys", listing_of("lkeys")), 0) << h.asm_errors;
    const auto run1 = [&](const char* f, int32_t a) { return run(h, "lkeys", f, {a}, true); };
    // Round i: "state" holds "released" (i % 3 == 0) or "working"; acc counts the released rounds
    // and the working ones (substr(1, 3) is "ork"), adds the length of "owner" twice (the table in
    // its slot, then on the stack), u["state"] (0) and u["owner"] (i): 11 + i a round. The result
    // is acc * 1000 and the last state's length.
    for (int32_t n : {1, 2, 3, 7}) {
        int32_t acc = 0;
        for (int32_t i = 0; i < n; ++i) acc += 11 + i;
        const outcome o = run1("inlocals", n);
        EXPECT_EQ(o.ok, 1) << o;
        EXPECT_EQ(o.payload, acc * 1000 + ((n - 1) % 3 == 0 ? 8 : 7)) << n;
    }
    // No round: no state to read at the end.
    const outcome none = run1("inlocals", 0);
    ASSERT_FALSE(none.errors.empty()) << none;
    EXPECT_EQ(none.errors.back().first, 4500);  // (no table yet)
    // A key changed after it was stored, read by ppush and by string.length: both report the
    // missing element; a key without value, the uninitialised data.
    const auto error_of = [&](const char* f, int32_t a) {
        const outcome r = run1(f, a);
        EXPECT_EQ(r.ok, 0) << f << " " << a;
        return r.errors.empty() ? 0 : r.errors.back().first;  // under the abort report
    };
    EXPECT_EQ(error_of("absent", 0), 4501);
    EXPECT_EQ(error_of("absent", 1), 4501);
    EXPECT_EQ(error_of("nilkey", 0), 4300);
    EXPECT_EQ(error_of("nilkey", 1), 4300);
    // A key passed by reference (the callee's cell a pointer to the caller's): t["key"] = "abc",
    // u["key"] = 4, then 1 + 4 and the length 3.
    const outcome byref = run1("byref", 4);
    EXPECT_EQ(byref.ok, 1) << byref;
    EXPECT_EQ(byref.payload, 8);
}

TEST_F(ExecDecode, StringVariablesTakeCopiesOfWhatIsAssigned) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("sassign", listing_of("sassign")), 0) << h.asm_errors;
    // Round i: w := names[i % 3] (through a pointer), then that and "!" (a result), then itself
    // (through a pointer); v := "k" (a constant), then "kz"; w := v. The names keep their lengths
    // (2, 27, 1), v its 2 (the constant is not changed by what was done to v), w ends as "kz".
    for (int32_t n : {0, 1, 3, 7}) {
        int32_t acc = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t len = i % 3 == 0 ? 2 : i % 3 == 1 ? 27 : 1;
            acc += (len + 1) * 10000 + len * 100 + 2;
        }
        const outcome o = run(h, "sassign", "vars", {n}, true);
        EXPECT_EQ(o.ok, 1) << o;
        EXPECT_EQ(o.payload, acc + (n == 0 ? 4 : 2)) << n;
    }
    // w := s and "!" each round while s grows by ten characters (past the length a copy takes),
    // and "short" in rounds 5, 13, 21, ... (into a block that holds more).
    for (int32_t n : {0, 1, 6, 28, 30}) {
        std::string s;
        for (int32_t i = 0; i < n; ++i) s += "0123456789";
        const std::string want = n == 0 ? "x" : ((n - 1) & 7) == 5 ? "short" : s + "!";
        const outcome o = run(h, "sassign", "long", {n}, true);
        EXPECT_EQ(o.ok, 1) << o;
        EXPECT_EQ(o.text, want) << n;
    }
    // A string assigned to a frame slot above the locals that holds a pushed constant: the
    // constant itself is not written into (a second push of it, and a second run, see it whole).
    for (int round = 0; round < 2; ++round) {
        const outcome o = run(h, "sassign", "slot", {0}, true);
        EXPECT_EQ(o.ok, 1) << o;
        EXPECT_EQ(o.text, "constant") << round;
    }
}

TEST_F(ExecDecode, StringKeysReadAndStoredInTurnFindTheirOwnElements) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("sassign", listing_of("sassign")), 0) << h.asm_errors;
    // Two tables of the same five keys in opposite orders; round i reads and stores the element
    // of key 3i mod 5 in each (through the same array element: its block keeps its hash), t's
    // plus i, u's plus 1; every fourth round "key two" is deleted from t (the last key moves into
    // its slot) and entered again with 100. The result folds both tables' values key by key.
    for (int32_t n : {0, 1, 4, 9, 23}) {
        int32_t t[5], u[5];
        for (int32_t j = 0; j < 5; ++j) {
            t[j] = j;
            u[4 - j] = 10 * j;
        }
        for (int32_t i = 0; i < n; ++i) {
            const int32_t j = i * 3 % 5;
            t[j] += i;
            u[j] += 1;
            if ((i & 3) == 3) t[2] = 100;
        }
        uint32_t acc = 0;  // (wrapping as Tavrin integers do)
        for (int32_t j = 0; j < 5; ++j) acc = (acc * 7 + static_cast<uint32_t>(t[j])) * 1000 + static_cast<uint32_t>(u[j]);
        const outcome o = run(h, "sassign", "rw", {n}, true);
        EXPECT_EQ(o.ok, 1) << o;
        EXPECT_EQ(o.payload, static_cast<int32_t>(acc)) << n;
    }
}

TEST_F(ExecDecode, ProfilesAndAbortReportsAreTheSame) {
    // The profiler counts every instruction of the source lines, calls included; the abort report
    // names every level of a failed call chain. Decoded runs give the same lines.
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("prof", R"(.file "prof.tv"
.func depth(n : integer) : integer
.line 2
    ipush %n
    equal #0
    jump.true base
.line 3
    ipush %n
    sub #1
    fcall depth/1
.line 4
    add #1
    fret $0
.line 5
base: ipush #10
    div %n
    fret $0
.endfunc
)"),
              0)
        << h.asm_errors;
    auto profile = [&](bool decoded) {
        exec_clear_profile();
        exec_start_profile(0);
        const outcome o = run(h, "prof", "depth", {6}, decoded);
        exec_stop_profile();
        char* text = nullptr;
        size_t size = 0;
        FILE* f = open_memstream(&text, &size);
        exec_dump_profile(f);
        std::fclose(f);
        std::string out(text, size);
        std::free(text);
        exec_clear_profile();
        return std::make_pair(o, out);
    };
    // Unprofiled, the calls of the decoded run run in its own loop.
    same(h, "prof", "depth", {6});
    const auto plain = profile(false);
    const auto fast = profile(true);
    EXPECT_EQ(plain.first, fast.first);
    EXPECT_EQ(plain.second, fast.second);
    EXPECT_NE(std::string::npos, fast.second.find("    3: "));
    // Division by zero at the bottom: seven levels abort, innermost first.
    EXPECT_EQ(fast.first.ok, 0);
    int aborts = 0;
    for (const auto& [id, text] : fast.first.errors) aborts += text.rfind("Tavrin execution aborted", 0) == 0;
    EXPECT_EQ(aborts, 7);
}

// A table entered key by key in the room its arrays have (which keeps its layout) while the same
// instructions read it: the key a string local whose characters change in place each round, or an
// array element; among the keys one of more than sixteen characters, and the first lookup made in
// the empty table. Each read finds its own key's value, whatever the instructions found before.
TEST_F(ExecDecode, KeysEnteredInRoomAreFoundByInstructionsThatFoundOthers) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("room", R"(.file "room.tv"
.func grows(n : integer) : integer
.local names : array of string
.local t : table string -> integer
.local who : string
.local acc : integer
.local i : integer
    push "k0"
    parray.push %names
    push "key one"
    parray.push %names
    push "a key longer than sixteen"
    parray.push %names
    push "k3"
    parray.push %names
    push "key_4"
    parray.push %names
    push "k5"
    parray.push %names
    push "seed"
    passign %who
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    mod #6
    ppush %names[]
    passign %who
    ipush %i
    less #6
    jump.false old
    ipush %i
    ipush %who
    passign %t[]
old: ipush %who
    ppush %t[]
    add %acc
    passign %acc
    ipush %i
    mod #3
    ppush %names[]
    ppush %t[]
    mul #100
    add %acc
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)"),
              0)
        << h.asm_errors;
    for (int32_t n : {0, 1, 2, 5, 6, 7, 20}) {
        int32_t want = 0;
        for (int32_t i = 0; i < n; ++i) want += (i < 6 ? i : i % 6) + 100 * (i % 3);
        for (bool decoded : {false, true}) {
            const outcome o = run(h, "room", "grows", {n}, decoded);
            EXPECT_EQ(o.ok, 1) << o;
            EXPECT_EQ(o.payload, want) << n << " decoded " << decoded;
        }
    }
}

TEST_F(ExecDecode, LongKeysAlikeAtBothEndsFindTheirOwnElements) {
    exec_harness h(testing::TempDir());
    // Two keys longer than sixteen characters, the same in their first and last eight, read in
    // turn through the pointer to an inner table on the stack, then one of them stored: each must
    // find its own element.
    ASSERT_GE(h.load("twins", R"(.file "twins.tv"
.func twins(n : integer) : integer
.local t : table integer -> table string -> integer
.local s : string
.local r : string
.local acc : integer
.local i : integer
    push "aaaaaaaa-one-bbbbbbbb"
    passign %s
    push "aaaaaaaa-two-bbbbbbbb"
    passign %r
    ipush #0
    ipush %t[]
    ipush #1
    ipush %s
    passign $2[]
    ipush #2
    ipush %r
    passign $2[]
    pop
    ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush #0
    ppush %t[]
    ipush %s
    ppush $1[]
    mul #10
    ipush %r
    ppush $2[]
    add $0
    add %acc
    passign %acc
    ipush %i
    ipush %s
    passign $2[]
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)"),
              0)
        << h.asm_errors;
    for (int32_t n : {0, 1, 2, 5}) {
        int32_t want = 0, ts = 1;
        const int32_t tr = 2;
        for (int32_t i = 0; i < n; ++i) {
            want += 10 * ts + tr;
            ts = i;
        }
        for (bool decoded : {false, true}) {
            const outcome o = run(h, "twins", "twins", {n}, decoded);
            EXPECT_EQ(o.ok, 1) << o;
            EXPECT_EQ(o.payload, want) << n << " decoded " << decoded;
        }
    }
}

TEST_F(ExecDecode, KeysChangedInPlaceFindTheirOwnElementsInTablesMadeOtherwise) {
    exec_harness h(testing::TempDir());
    // Four inner tables under "user_0" .. "user_3", each with keys "a0" .. "a3" = 10 u + k, entered
    // in order in the even ones and the other way round in the odd ones (a key's slot in one table
    // is another key's in the next). Round i takes the outer key and the inner key into locals whose
    // characters change in place (names[i mod 4], attrs[i / 2 mod 4]), adds i to the element through
    // the pointer to the inner table on the stack, every fifth round deletes it there (the last
    // entry moves into its slot) and enters it again with 1000, and adds what the element holds.
    ASSERT_GE(h.load("inplace", R"(.file "inplace.tv"
.func inplace(n : integer) : integer
.local names : array of string
.local attrs : array of string
.local t : table string -> table string -> integer
.local who : string
.local s : string
.local acc : integer
.local i : integer
.local u : integer
.local k : integer
    push "user_0"
    parray.push %names
    push "user_1"
    parray.push %names
    push "user_2"
    parray.push %names
    push "user_3"
    parray.push %names
    push "a0"
    parray.push %attrs
    push "a1"
    parray.push %attrs
    push "a2"
    parray.push %attrs
    push "a3"
    parray.push %attrs
    push "seed"
    passign %who
    push "seed"
    passign %s
    ipush #0
    passign %u
fu: ipush %u
    less #4
    jump.false main
    ipush %u
    ppush %names[]
    ipush %t[]
    ipush #0
    passign %k
fk: ipush %k
    less #4
    jump.false nu
    ipush %u
    mul #10
    ipush %u
    and #1
    equal #1
    jump.true odd
    add %k
    ipush %k
    ppush %attrs[]
    passign $2[]
    pinc/1 %k
    jump fk
odd: ipush #3
    sub %k
    add $0
    ipush #3
    sub %k
    ppush %attrs[]
    passign $2[]
    pinc/1 %k
    jump fk
nu: pop
    pinc/1 %u
    jump fu
main: ipush #0
    passign %acc
    ipush #0
    passign %i
top: ipush %i
    less %n
    jump.false done
    ipush %i
    mod #4
    ppush %names[]
    passign %who
    ipush %i
    div #2
    mod #4
    ppush %attrs[]
    passign %s
    ipush %who
    ppush %t[]
    ipush %s
    ppush $1[]
    add %i
    ipush %s
    passign $2[]
    ipush %i
    mod #5
    equal #4
    jump.false keep
    ipush %s
    ptable.delete $1
    ipush #1000
    ipush %s
    passign $2[]
keep: ipush %acc
    ipush %s
    ppush $2[]
    add $0
    passign %acc
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)"),
              0)
        << h.asm_errors;
    for (int32_t n : {0, 1, 4, 5, 9, 40}) {
        int32_t vals[4][4];
        for (int u = 0; u < 4; ++u)
            for (int k = 0; k < 4; ++k) vals[u][k] = 10 * u + k;
        int32_t want = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int u = i % 4;
            const int k = (i / 2) % 4;
            vals[u][k] += i;
            if (i % 5 == 4) vals[u][k] = 1000;
            want += vals[u][k];
        }
        for (bool decoded : {false, true}) {
            const outcome o = run(h, "inplace", "inplace", {n}, decoded);
            EXPECT_EQ(o.ok, 1) << o;
            EXPECT_EQ(o.payload, want) << n << " decoded " << decoded;
        }
    }
}
