// Executor speed beside Lua 5.4.
//
// Assembled Tavrin programs run in the executor: an integer loop summing 1..N, a loop that builds
// a string by appending "ab" N times, two table loops that insert N integer keys and then look them
// all up, one with the keys 1..N (dense), one with the keys 7, 14, ..., 7N (spread, so that no run
// of keys stands in for the hash), and the shapes repository code uses most: a table with four
// constant string keys set and read each time round, 64 string keys taken from an array, array
// append and indexed read, recursive fib(15), a string method's result added to a sum, keys made by
// concatenation ("attr_" .. (i % 97)) used from a local and made afresh on the stack, and a row cut
// into fields by index, substr, rest and length; an attribute table of string values (written three
// more ways: the keys in locals, the table reached on the stack too, and elements copied and
// compared with each other), a table of
// tables (and one keyed by strings at both levels), a helper that makes and returns a table of
// 8 keys, and a table grown to 100,000 string keys. The same programs, written alike in Lua
// (bench/executor_lua), run in lua5.4 (bench/run_executor.sh installs it when missing); both sides
// must give the same result. After the usual benchmark output a table gives the best time of each
// and the ratio Tavrin/Lua.
#include <string>

#include "lua_compare.h"
#include "tav/interp.h"

namespace {

const char kIntLoop[] = R"(.file "intloop.tv"
.func sum(n : integer) : integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %acc
    add %i
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

const char kStrBuild[] = R"(.file "strbuild.tv"
.func build(n : integer) : integer
.local s : string
.local i : integer
    push ""
    passign %s
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %s
    concat "ab"
    passign %s
    pinc/1 %i
    jump top
done: fret %i
.endfunc
)";

const char kTable[] = R"(.file "table.tv"
.func tbl(n : integer) : integer
.local t : table integer -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
fill: ipush %i
    leq %n
    jump.false look
    ipush %i
    ipush %i
    passign %t[]
    pinc/1 %i
    jump fill
look: ipush #1
    passign %i
next: ipush %i
    leq %n
    jump.false done
    ipush %acc
    ipush %i
    add %t[]
    passign %acc
    pinc/1 %i
    jump next
done: fret %acc
.endfunc
)";

const char kTableSpread[] = R"(.file "table_spread.tv"
.func tbls(n : integer) : integer
.local t : table integer -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
fill: ipush %i
    leq %n
    jump.false look
    ipush %i
    ipush %i
    mul #7
    passign %t[]
    pinc/1 %i
    jump fill
look: ipush #1
    passign %i
next: ipush %i
    leq %n
    jump.false done
    ipush %acc
    ipush %i
    mul #7
    add %t[]
    passign %acc
    pinc/1 %i
    jump next
done: fret %acc
.endfunc
)";

// Four constant string keys, each set and read once a round.
const char kKeys4[] = R"(.file "keys4.tv"
.func keys4(n : integer) : integer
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
    ipush %i
    push "version"
    passign %t[]
    ipush %i
    push "name"
    passign %t[]
    ipush %acc
    push "owner"
    add %t[]
    push "state"
    add %t[]
    push "version"
    add %t[]
    push "name"
    add %t[]
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// 64 string keys made once into an array; round i sets and reads the key at i & 63.
std::string keys64_listing() {
    std::string s = R"(.file "keys64.tv"
.func keys64(n : integer) : integer
.local keys : array of string
.local t : table string -> integer
.local acc : integer
.local i : integer
.local j : integer
)";
    for (int k = 0; k < 64; ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "    push \"attribute%02d\"\n    parray.push %%keys\n", k);
        s += line;
    }
    s += R"(    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %i
    and #63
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
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";
    return s;
}
const std::string kKeys64 = keys64_listing();

// Array append and indexed read: a[i] = i by append, then the sum of a[i].
const char kAppend[] = R"(.file "append.tv"
.func append(n : integer) : integer
.local a : array of integer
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
    parray.push %a
    ipush %acc
    ipush %i
    add %a[]
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// Recursive fib(15), N times: the sum of the results.
const char kFib[] = R"(.file "fib.tv"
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
.func fibs(n : integer) : integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %acc
    ipush #15
    fcall fib/1
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// A string method's result added to a sum.
const char kMethod[] = R"(.file "method.tv"
.func method(n : integer) : integer
.local s : string
.local acc : integer
.local i : integer
    push "object version"
    passign %s
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %acc
    string.length %s
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";


// An attribute table of string values: each round stores a constant (a copy the stack owns), a
// local string read by reference or for reading (the round's parity chooses), under a constant
// key and a key held in a local; then compares one value and adds another's length.
const char kAttr[] = R"(.file "attr.tv"
.func attr(n : integer) : integer
.local t : table string -> string
.local a : string
.local b : string
.local k : string
.local acc : integer
.local i : integer
    push "working"
    passign %a
    push "released"
    passign %b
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
    ipush %i
    and #1
    equal #1
    jump.false even
    ipush %a
    jump set
even: ppush %b
set: ppush %k
    passign %t[]
    push "state"
    ppush %t[]
    equal "released"
    jump.false skip
    pinc/1 %acc
skip: ipush %acc
    push "owner"
    string.length %t[]
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// The attribute table written another way: the keys held in locals and pushed by reference, a
// value stored from a local (pushed by reference) or a constant, read back with ppush and compared
// with the local, and a value's length added.
const char kAttrLocal[] = R"(.file "attrl.tv"
.func attrl(n : integer) : integer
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
    push "released"
    passign %v
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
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
store: ppush %k2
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
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// The same with the table reached through a pointer on the stack
// (`$n[]`).
const char kAttrStack[] = R"(.file "attrs.tv"
.func attrs(n : integer) : integer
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
    push "released"
    passign %v
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %t
    push "alice"
    ppush %k1
    passign $2[]
    ipush %i
    mod #3
    equal #0
    jump.false other
    ppush %v
    jump store
other: push "working"
store: ppush %k2
    passign $2[]
    ppush %k2
    ppush $1[]
    ppush %v
    equal $0
    jump.false skip
    pinc/1 %acc
skip: ipush %acc
    ppush %k1
    string.length $2[]
    add $0
    passign %acc
    pop
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// A table of tables: 8 inner tables of 16 string keys (taken from an array) set to 0, then
// t[u][s] = t[u][s] + i with u = i & 7 and s the key at i & 15, the inner table reached through the
// pointer the outer element's push leaves on the stack; then the sum of every inner value.
std::string tabtab_listing() {
    std::string s = R"(.file "tabtab.tv"
.func tabtab(n : integer) : integer
.local keys : array of string
.local t : table integer -> table string -> integer
.local acc : integer
.local i : integer
.local u : integer
.local j : integer
)";
    for (int k = 0; k < 16; ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "    push \"field_%d\"\n    parray.push %%keys\n", k);
        s += line;
    }
    s += R"(    ipush #0
    passign %u
iu: ipush %u
    less #8
    jump.false main
    ipush #0
    passign %j
ij: ipush %j
    less #16
    jump.false nu
    ipush %u
    ipush %t[]
    ipush #0
    ipush %j
    ppush %keys[]
    passign $2[]
    pop
    pinc/1 %j
    jump ij
nu: pinc/1 %u
    jump iu
main: ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false sum
    ipush %i
    and #7
    passign %u
    ipush %i
    and #15
    passign %j
    ipush %u
    ipush %t[]
    ipush %j
    ppush %keys[]
    ipush $1[]
    add %i
    ipush %j
    ppush %keys[]
    passign $2[]
    pop
    pinc/1 %i
    jump top
sum: ipush #0
    passign %u
outer: ipush %u
    less #8
    jump.false done
    ipush #0
    passign %j
inner: ipush %j
    less #16
    jump.false next
    ipush %u
    ppush %t[]
    ipush %acc
    ipush %j
    ppush %keys[]
    add $2[]
    passign %acc
    pop
    pinc/1 %j
    jump inner
next: pinc/1 %u
    jump outer
done: fret %acc
.endfunc
)";
    return s;
}
const std::string kTabTab = tabtab_listing();

// The table of tables written another way: the key in a local (one of the 16 keys in turn, each
// for n / 16 rounds), the inner table's pointer pushed by a read, its value read with PPUSH; the
// same 8 inner tables of 16 keys set to 0 first, and the same sum at the end.
std::string tabtabs_listing() {
    std::string s = tabtab_listing();
    auto cut = [&](const char* from, const char* to) {
        const size_t a = s.find(from);
        const size_t b = s.find(to);
        return s.substr(a, b - a);
    };
    const std::string keys = cut("    push \"field_0\"", "    ipush #0\n    passign %u\niu:");
    const std::string init = cut("    ipush #0\n    passign %u\niu:", "main:");
    const std::string sum = cut("sum: ipush #0", ".endfunc");
    return R"(.file "tabtabs.tv"
.func tabtabs(n : integer) : integer
.local keys : array of string
.local t : table integer -> table string -> integer
.local acc : integer
.local i : integer
.local u : integer
.local j : integer
.local s : string
.local m : integer
)" + keys + init + R"(main: ipush #0
    passign %acc
    ipush %n
    div #16
    passign %m
    ipush #0
    passign %j
kout: ipush %j
    less #16
    jump.false sum
    ipush %j
    ppush %keys[]
    passign %s
    ipush #1
    passign %i
kin: ipush %i
    leq %m
    jump.false nextj
    ipush %i
    and #7
    ppush %t[]
    ipush %s
    ppush $1[]
    add %i
    ipush %s
    passign $2[]
    pop
    pinc/1 %i
    jump kin
nextj: pinc/1 %j
    jump kout
)" + sum + ".endfunc\n";
}
const std::string kTabTabS = tabtabs_listing();

// Tables of tables keyed by strings at both levels: the outer key a string local set from an
// array of names each time round (its characters change in place), the inner table's pointer
// pushed by a read, the inner key an element of an array of keys pushed on the stack, computed
// twice; the value read with PPUSH and stored through the stack. Unlike the table of tables above,
// the outer table has string keys.
std::string tabstr_listing() {
    std::string s = R"(.file "tabstr.tv"
.func tabstr(n : integer) : integer
.local names : array of string
.local attrs : array of string
.local t : table string -> table string -> integer
.local who : string
.local acc : integer
.local i : integer
.local a : integer
.local b : integer
)";
    for (int k = 0; k < 8; ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "    push \"user_%d\"\n    parray.push %%names\n", k);
        s += line;
    }
    for (int k = 0; k < 12; ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "    push \"attr_%d\"\n    parray.push %%attrs\n", k);
        s += line;
    }
    s += R"(    ipush #0
    passign %a
ia: ipush %a
    less #8
    jump.false main
    ipush %a
    ppush %names[]
    ipush %t[]
    ipush #0
    passign %b
ib: ipush %b
    less #12
    jump.false na
    ipush %b
    ipush %b
    ppush %attrs[]
    passign $2[]
    pinc/1 %b
    jump ib
na: pop
    pinc/1 %a
    jump ia
main: ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false sum
    ipush %i
    mod #8
    ppush %names[]
    passign %who
    ipush %who
    ppush %t[]
    ipush %i
    mul #5
    mod #12
    ppush %attrs[]
    ppush $1[]
    add %i
    ipush %i
    mul #5
    mod #12
    ppush %attrs[]
    passign $2[]
    pop
    pinc/1 %i
    jump top
sum: ipush #0
    passign %acc
    ipush #0
    passign %a
oa: ipush %a
    less #8
    jump.false done
    ipush #0
    passign %b
ob: ipush %b
    less #12
    jump.false na2
    ipush %a
    ppush %names[]
    ppush %t[]
    ipush %acc
    ipush %b
    ppush %attrs[]
    add $2[]
    passign %acc
    pop
    pinc/1 %b
    jump ob
na2: pinc/1 %a
    jump oa
done: fret %acc
.endfunc
)";
    return s;
}
const std::string kTabStr = tabstr_listing();

// A helper that builds a table of 8 string keys and returns it; the caller keeps the latest in a
// local and reads two of its values.
const char kMake8[] = R"(.file "make8.tv"
.func make(i : integer) : table string -> integer
.local t : table string -> integer
    ipush %i
    push "id"
    passign %t[]
    ipush %i
    add #1
    push "owner"
    passign %t[]
    ipush %i
    add #2
    push "state"
    passign %t[]
    ipush %i
    add #3
    push "version"
    passign %t[]
    ipush %i
    add #4
    push "name"
    passign %t[]
    ipush %i
    add #5
    push "type"
    passign %t[]
    ipush %i
    add #6
    push "size"
    passign %t[]
    ipush %i
    add #7
    push "time"
    passign %t[]
    fret %t
.endfunc
.func make8(n : integer) : integer
.local r : table string -> integer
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
    fcall make/1
    passign %r
    ipush %acc
    push "size"
    add %r[]
    push "id"
    add %r[]
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// A table grown to N string keys ("key" and the number), then every key looked up.
const char kGrow[] = R"(.file "grow.tv"
.func grow(n : integer) : integer
.local t : table string -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
fill: ipush %i
    leq %n
    jump.false look
    ipush %i
    ipush %i
    cast -> string
    concat.r "key"
    passign %t[]
    pinc/1 %i
    jump fill
look: ipush #1
    passign %i
next: ipush %i
    leq %n
    jump.false done
    ipush %acc
    ipush %i
    cast -> string
    concat.r "key"
    add %t[]
    passign %acc
    pinc/1 %i
    jump next
done: fret %acc
.endfunc
)";

// Keys made by concatenation, as attribute code names them: round i sets and reads the key
// "attr_" .. (i % 97), once built into a local and used from there (the pointer ipush makes).
const char kConcatKeyLocal[] = R"(.file "ckeyl.tv"
.func ckeyl(n : integer) : integer
.local t : table string -> integer
.local k : string
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    push "attr_"
    ipush %i
    mod #97
    cast -> string
    concat $0
    passign %k
    ipush %i
    ipush %k
    passign %t[]
    ipush %acc
    ppush %k
    add %t[]
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// The same keys made afresh on the stack for each use, the number read with ppush and the order
// flag putting the prefix in front.
const char kConcatKeyStack[] = R"(.file "ckeys.tv"
.func ckeys(n : integer) : integer
.local t : table string -> integer
.local acc : integer
.local i : integer
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ppush %i
    leq %n
    jump.false done
    ppush %i
    ppush %i
    mod #97
    cast -> string
    concat.r "attr_"
    passign %t[]
    ipush %acc
    push "attr_"
    ppush %i
    mod #97
    cast -> string
    concat $0
    add %t[]
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// A row cut into fields by its separator: index, substr, rest and length on the pieces.
const char kRowCut[] = R"(.file "rowcut.tv"
.func rowcut(n : integer) : integer
.local s : string
.local f : string
.local r : string
.local p : integer
.local acc : integer
.local i : integer
    push "vrk_core|alice|frozen|42"
    passign %s
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    push "|"
    string.index %s
    passign %p
    ipush #0
    ipush %p
    string.substr %s
    passign %f
    ipush %p
    add #1
    string.rest %s
    passign %r
    ipush %acc
    add %p
    string.length %f
    add $0
    push "|"
    string.index %r
    add $0
    ppush %r
    push "|"
    string.index $1
    add #1
    string.rest $1
    passign %f
    pop
    string.length %f
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// The helper of 8 keys with the keys the caller reads held in locals: both values read with PPUSH
// through a pointer to the key.
const char kMake8S[] = R"(.file "make8s.tv"
.func make(i : integer) : table string -> integer
.local t : table string -> integer
    ipush %i
    push "id"
    passign %t[]
    ipush %i
    add #1
    push "owner"
    passign %t[]
    ipush %i
    add #2
    push "state"
    passign %t[]
    ipush %i
    add #3
    push "version"
    passign %t[]
    ipush %i
    add #4
    push "name"
    passign %t[]
    ipush %i
    add #5
    push "type"
    passign %t[]
    ipush %i
    add #6
    push "size"
    passign %t[]
    ipush %i
    add #7
    push "time"
    passign %t[]
    fret %t
.endfunc
.func make8s(n : integer) : integer
.local r : table string -> integer
.local ks : string
.local kid : string
.local acc : integer
.local i : integer
    push "size"
    passign %ks
    push "id"
    passign %kid
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %i
    fcall make/1
    passign %r
    ipush %acc
    ipush %ks
    ppush %r[]
    add $0
    ipush %kid
    ppush %r[]
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

// A helper given the keys as arguments (strings the caller holds in locals, passed by reference)
// builds a table of 4 entries and returns it; the caller reads two of its values.
const char kKeyArgs[] = R"(.file "keyargs.tv"
.func rec(a : string, b : string, c : string, d : string, i : integer) : table string -> integer
.local t : table string -> integer
    ipush %i
    ipush %a
    passign %t[]
    ipush %i
    add #1
    ipush %b
    passign %t[]
    ipush %i
    add #2
    ipush %c
    passign %t[]
    ipush %i
    add #3
    ipush %d
    passign %t[]
    fret %t
.endfunc
.func keyargs(n : integer) : integer
.local r : table string -> integer
.local ka : string
.local kb : string
.local kc : string
.local kd : string
.local acc : integer
.local i : integer
    push "alpha"
    passign %ka
    push "beta"
    passign %kb
    push "gamma"
    passign %kc
    push "delta"
    passign %kd
    ipush #0
    passign %acc
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    ipush %ka
    ipush %kb
    ipush %kc
    ipush %kd
    ipush %i
    fcall rec/5
    passign %r
    ipush %acc
    ipush %kc
    ppush %r[]
    add $0
    ipush %ka
    ppush %r[]
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";


// The attribute table written a third way: an element copied under another key, two elements
// compared with each other, a value stored from a local by reference or a constant by the round,
// and the length of an element read through a key in a local.
const char kAttrCopy[] = R"(.file "attrc.tv"
.func attrc(n : integer) : integer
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
    ipush #1
    passign %i
    push "open"
    ppush %k
    passign %t[]
top: ipush %i
    leq %n
    jump.false done
    ppush %k
    ppush %t[]
    push "prev"
    passign %t[]
    ipush %i
    mod #5
    equal #0
    jump.false keep
    push "closed"
    jump put
keep: ipush %w
put: ppush %k
    passign %t[]
    push "prev"
    ppush %t[]
    ppush %k
    ppush %t[]
    equal $0
    jump.false skip
    pinc/1 %acc
skip: ipush %acc
    push "prev"
    string.length %t[]
    add $0
    passign %acc
    pinc/1 %i
    jump top
done: fret %acc
.endfunc
)";

const lua_program kPrograms[] = {
    {"integer loop", "intloop", "sum", kIntLoop, "intloop.lua", 10000000, 1000000},
    {"string building", "strbuild", "build", kStrBuild, "strbuild.lua", 20000, 10000},
    {"table insert/lookup", "tbl", "tbl", kTable, "table.lua", 200000, 50000},
    {"table, spread keys", "tbls", "tbls", kTableSpread, "table_spread.lua", 200000, 50000},
    {"4 constant str keys", "keys4", "keys4", kKeys4, "keys4.lua", 200000, 50000},
    {"64 str keys of array", "keys64", "keys64", kKeys64.c_str(), "keys64.lua", 1000000, 100000},
    {"array append/read", "append", "append", kAppend, "append.lua", 1000000, 100000},
    {"recursive fib(15)", "fib", "fibs", kFib, "fib.lua", 200, 20},
    {"string method", "method", "method", kMethod, "method.lua", 2000000, 200000},
    {"attribute table", "attr", "attr", kAttr, "attr.lua", 500000, 50000},
    {"attribute table, keys", "attrl", "attrl", kAttrLocal, "attrl.lua", 500000, 50000},
    {"attribute table, stack", "attrs", "attrs", kAttrStack, "attrs.lua", 500000, 50000},
    {"table of tables", "tabtab", "tabtab", kTabTab.c_str(), "tabtab.lua", 500000, 50000},
    {"helper makes 8 keys", "make8", "make8", kMake8, "make8.lua", 100000, 10000},
    {"tables of tables, key local", "tabtabs", "tabtabs", kTabTabS.c_str(), "tabtabs.lua", 500000, 50000},
    {"8 keys, keys in locals", "make8s", "make8s", kMake8S, "make8s.lua", 100000, 10000},
    {"100,000 string keys", "grow", "grow", kGrow, "grow.lua", 100000, 100000},
    {"concat key, local", "ckeyl", "ckeyl", kConcatKeyLocal, "ckeyl.lua", 1000000, 100000},
    {"concat key, stack", "ckeys", "ckeys", kConcatKeyStack, "ckeys.lua", 1000000, 100000},
    {"row cut", "rowcut", "rowcut", kRowCut, "rowcut.lua", 1000000, 100000},
    {"tables keyed by strings", "tabstr", "tabstr", kTabStr.c_str(), "tabstr.lua", 500000, 50000},
    {"helper, keys as arguments", "keyargs", "keyargs", kKeyArgs, "keyargs.lua", 200000, 20000},
    {"attribute table, copies", "attrc", "attrc", kAttrCopy, "attrc.lua", 500000, 50000},
};

constexpr int kProgramCount = static_cast<int>(sizeof kPrograms / sizeof kPrograms[0]);
// Tavrin calls and the type methods, as the engine wires them.
void install() { interp_install(); }

lua_comparison g_comparison(kPrograms, kProgramCount, "executor_lua", install);

void BM_Program(benchmark::State& state) { g_comparison.bench(state); }
BENCHMARK(BM_Program)->DenseRange(0, kProgramCount - 1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return g_comparison.main(argc, argv, "program"); }
