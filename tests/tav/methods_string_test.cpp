// String, byte-string and generic methods through assembled method-call instructions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "support/methods_harness.h"
#include "tav/methods.h"
#include "tav/obj/inst.h"

namespace methods_string_test {

// Text forms of test values.
std::string S(const std::string& t) { return "l" + std::to_string(t.size()) + "," + t; }
// The sign is kept, so I(-1) gives "a-1", the length that asks substr for everything up to the
// end.
std::string I(int v) { return "a" + std::to_string(v); }
// Passed as the last argument of parse, replace and extract. With "b1" parse collects every match,
// replace changes every occurrence and extract cuts the returned text out of the receiver; with
// "b0" parse and replace stop at the first match and extract leaves the receiver alone.
const std::string T = "b1";
const std::string F = "b0";
std::string SA(const std::vector<std::string>& items) {
    // The leading type element is counted, so two items give a count of 3: SA({"1", "2"}) is
    // "m3,1Ll1,1l1,2".
    std::string out = "m" + std::to_string(items.size() + 1) + ",1L";
    for (const std::string& i : items) out += S(i);
    return out;
}

// The result is compared in every case here, so instructions that push nothing need their own
// tests and cannot be listed in this form.
struct method_case {
    const char* inst;
    std::vector<std::string> cells;  // receiver, then the arguments
    std::string result;
    std::string receiver_after;
};

void run_cases(const std::vector<method_case>& cases) {
    methods_harness m;
    for (const method_case& c : cases) {
        SCOPED_TRACE(std::string(c.inst) + " on " + c.cells[0]);
        auto o = m.call(c.inst, c.cells);
        // Leaves run_cases at the first failed call, so the cases after it are not run.
        ASSERT_EQ(1, o.ok) << o.message;
        EXPECT_EQ(c.result, o.result);
        EXPECT_EQ(c.receiver_after, o.receiver);
        EXPECT_EQ(1, o.depth);  // the arguments were replaced by the result
    }
}

// Positions are clamped rather than rejected: a start of -5 counts as 0, a start at or past the
// end gives an empty string, and a length of -1 runs to the end, so substr("abc", 1, -1) is "bc".
// Chop and replace store their outcome in the receiver as well as returning it. Chop changes
// nothing unless the receiver ends with the argument.
TEST(MethodsString, TableOfMethods) {
    run_cases({
        {"string.length", {S("abc")}, I(3), S("abc")},
        {"string.length", {S("")}, I(0), S("")},
        {"string.substr", {S("abcdef"), I(1), I(3)}, S("bcd"), S("abcdef")},
        {"string.substr", {S("abc"), I(1), I(-1)}, S("bc"), S("abc")},
        {"string.substr", {S("abc"), I(-5), I(2)}, S("ab"), S("abc")},
        {"string.substr", {S("abc"), I(3), I(1)}, S(""), S("abc")},
        {"string.substr", {S("abc"), I(1), I(0)}, S(""), S("abc")},
        {"string.parse", {S("key=val"), S("([a-z]+)=([a-z]+)"), F}, SA({"key", "val"}), S("key=val")},
        {"string.parse", {S("a1b2"), S("[0-9]"), F}, SA({"1"}), S("a1b2")},
        {"string.parse", {S("a1b2"), S("[0-9]"), T}, SA({"1", "2"}), S("a1b2")},
        {"string.parse", {S("abc"), S("[0-9]"), T}, SA({}), S("abc")},
        {"string.rest", {S("abc"), I(0)}, S("abc"), S("abc")},
        {"string.rest", {S("abc"), I(2)}, S("c"), S("abc")},
        {"string.rest", {S("abc"), I(7)}, S(""), S("abc")},
        {"string.chop", {S("file.c"), S(".c")}, S("file"), S("file")},
        {"string.chop", {S("file.c"), S(".h")}, S("file.c"), S("file.c")},
        {"string.chop", {S("c"), S("abc")}, S("c"), S("c")},
        {"string.chop", {S("abc"), S("")}, S("abc"), S("abc")},
        {"string.replace", {S("a-b-c"), S("-"), S("+"), T}, S("a+b+c"), S("a+b+c")},
        {"string.replace", {S("a-b-c"), S("-"), S("+"), F}, S("a+b-c"), S("a+b-c")},
        {"string.replace", {S("abc"), S("x"), S("y"), T}, S("abc"), S("abc")},
        {"string.replace", {S("john smith"), S("([a-z]+) ([a-z]+)"), S("\\u\\2, \\1"), F}, S("Smith, john"),
         S("Smith, john")},
        {"string.index", {S("abcabc"), S("c")}, I(2), S("abcabc")},
        {"string.index", {S("abcabc"), S("x")}, I(-1), S("abcabc")},
        {"string.rindex", {S("abcabc"), S("bc")}, I(4), S("abcabc")},
        {"string.rindex", {S("abcabc"), S("x")}, I(-1), S("abcabc")},
        {"string.regindex", {S("abc123"), S("[0-9]")}, I(3), S("abc123")},
        {"string.rregindex", {S("abc123"), S("[0-9]")}, I(5), S("abc123")},
        {"string.regindex", {S("abc"), S("[0-9]")}, I(-1), S("abc")},
        {"string.extract", {S("name: bob"), S(": *([a-z]+)"), F}, S("bob"), S("name: bob")},
        {"string.extract", {S("name: bob"), S(": *([a-z]+)"), T}, S("bob"), S("name: ")},
        {"string.extract", {S("a12b"), S("[0-9]+"), T}, S("12"), S("ab")},
        {"string.extract", {S("abc"), S("[0-9]+"), T}, S(""), S("abc")},
        {"string.split", {S("a,b,,c"), S(",")}, SA({"a", "b", "", "c"}), S("a,b,,c")},
        {"string.split", {S("abc"), S(",")}, SA({"abc"}), S("abc")},
        {"string.to_tavrin", {S("m3,1Aa1a2")}, "om3,1Aa1a2", S("m3,1Aa1a2")},
        {"string.to_tavrin", {S("a42")}, "oa42", S("a42")},
        {"string.hex2bin", {S("414243")}, "s3,414243", S("414243")},
        {"string.hex2bin", {S("")}, "s0,", S("")},
        {"string.hex2bin", {S("0aFf7")}, "s2,0AFF", S("0aFf7")},  // an odd last digit is dropped
        {"string.getCharCount", {S("abcd")}, I(4), S("abcd")},
        {"string.lengthInACP", {S("abcd")}, I(4), S("abcd")},
        {"string.substr_in_chars", {S("abcdef"), I(2), I(2)}, S("cd"), S("abcdef")},
    });
}

// Nil strings are refused with 4300, but a nil start is read as 0, so two characters are taken
// from the front of "abc".
TEST(MethodsString, IntegerArgumentTakenAsItStands) {
    methods_harness m;
    // A nil integer argument still has its payload word (0).
    auto o = m.call("string.substr", {S("abc"), "A", I(2)});
    ASSERT_EQ(1, o.ok) << o.message;
    EXPECT_EQ(S("ab"), o.result);
}

TEST(MethodsString, PFormsChangeTheReceiverAndPushNothing) {
    methods_harness m;
    // Both forms start from the same text, so the receivers must agree and only the depth may
    // differ.
    auto s = m.call("string.chop", {S("file.c"), S(".c")});
    auto p = m.call("pstring.chop", {S("file.c"), S(".c")});
    ASSERT_EQ(1, s.ok);
    ASSERT_EQ(1, p.ok) << p.message;
    EXPECT_EQ(S("file"), s.receiver);
    EXPECT_EQ(S("file"), p.receiver);
    EXPECT_EQ(1, s.depth);
    EXPECT_EQ(0, p.depth);

    auto r = m.call("pstring.replace", {S("a-b"), S("-"), S("+"), T});
    ASSERT_EQ(1, r.ok) << r.message;
    EXPECT_EQ(S("a+b"), r.receiver);
    EXPECT_EQ(0, r.depth);

    // The cut-out "1" is not pushed, yet the receiver must still shrink from "x1y" to "xy".
    auto e = m.call("pstring.extract", {S("x1y"), S("[0-9]"), T});
    ASSERT_EQ(1, e.ok) << e.message;
    EXPECT_EQ(S("xy"), e.receiver);
    EXPECT_EQ(0, e.depth);

    // Length changes nothing, so its p form only has to succeed and leave the stack empty.
    auto l = m.call("pstring.length", {S("abc")});
    ASSERT_EQ(1, l.ok) << l.message;
    EXPECT_EQ(0, l.depth);
}

TEST(MethodsString, ReplaceResultIsIndependentOfTheReceiver) {
    methods_harness m;
    for (const char* inst : {"string.replace", "string.chop"}) {
        SCOPED_TRACE(inst);
        auto o = std::string(inst) == "string.replace" ? m.call(inst, {S("a-b"), S("-"), S("+"), T})
                                                        : m.call(inst, {S("a.c"), S(".c")});
        ASSERT_EQ(1, o.ok) << o.message;
        EXPECT_EQ(o.result, o.receiver);
        // The texts are equal but the payloads must differ: if both cells shared one string, a
        // later change to the receiver would show in the pushed result too.
        EXPECT_NE(o.result_payload, o.receiver_payload);
    }
}

struct error_case {
    const char* inst;
    std::vector<std::string> cells;
    int error;
    const char* message;  // expected top message, or null
};

// Failures are recorded without stopping, so the remaining cases still run.
void run_error_cases(const std::vector<error_case>& cases) {
    methods_harness m;
    for (const error_case& c : cases) {
        SCOPED_TRACE(std::string(c.inst) + " on " + c.cells[0]);
        auto o = m.call(c.inst, c.cells);
        EXPECT_EQ(0, o.ok);
        EXPECT_EQ(c.error, o.error) << o.message;
        if (c.message != nullptr) {
            EXPECT_EQ(c.message, o.message);
        }
        // The arguments stay on the stack and the receiver is unchanged.
        EXPECT_EQ(static_cast<int>(c.cells.size()) - 1, o.depth);
        EXPECT_EQ(c.cells[0], o.receiver);
    }
}

// Nil "L" and the empty string are different inputs: chop accepts S("") but reports 4300 for nil,
// and to_tavrin reports 5300 for an empty string because it holds no value to read. A nil receiver
// fails even for length. The p forms report the type as plain "string".
TEST(MethodsString, Errors) {
    run_error_cases({
        {"string.index", {S("abc"), "L"}, 4300, "Attempt to access uninitialized data"},
        {"string.chop", {S("abc"), "L"}, 4300, nullptr},
        {"string.replace", {S("abc"), S("b"), "L", T}, 4300, nullptr},
        {"string.split", {S("abc"), "L"}, 4300, nullptr},
        {"string.parse", {S("abc"), "L", T}, 4300, nullptr},
        {"string.rindex", {S("abc"), "L"}, 4300, nullptr},
        {"string.regindex", {S("abc"), "L"}, 4300, nullptr},
        {"string.rregindex", {S("abc"), "L"}, 4300, nullptr},
        {"string.extract", {S("abc"), "L", T}, 4300, nullptr},
        {"string.replace", {S("abc"), "L", S("x"), T}, 4300, nullptr},
        {"string.substr", {"L", I(0), I(1)}, 4300, nullptr},
        {"string.hex2bin", {"L"}, 4300, nullptr},
        {"string.length", {"L"}, 4300, nullptr},
        {"pstring.chop", {"L", S("x")}, 4300, nullptr},
        {"string.to_tavrin", {S("zz")}, 5300, "illegal string representation of Tavrin data"},
        {"string.to_tavrin", {S("")}, 5300, nullptr},
        {"string/12", {S("abc")}, 4301, "unknown method 12 for type string"},
        {"string/159", {S("abc")}, 4301, "unknown method 159 for type string"},
        {"string/200", {S("abc")}, 4301, "unknown method 200 for type string"},
        {"pstring/255", {S("abc")}, 4301, "unknown method 255 for type string"},
    });
}

// The pattern "(" opens a group that is never closed. Only the failure and the depth are checked;
// the depth of 1 is the pattern still lying on the stack.
TEST(MethodsString, PatternThatDoesNotCompileFailsTheInstruction) {
    methods_harness m;
    for (const char* inst : {"string.regindex", "string.split"}) {
        auto o = m.call(inst, {S("abc"), S("(")});
        // The regular-expression module has reported why; the run aborts.
        EXPECT_EQ(0, o.ok) << inst;
        EXPECT_EQ(1, o.depth) << inst;
    }
}

// Byte strings are written as a byte count and two hexadecimal digits per byte, so "s2,4142" holds
// two bytes. Method 148 appends to the receiver and returns the new value, and a nil argument
// appends nothing. Method 161 clamps like substr: from start 2 a length of 9 yields just the two
// remaining bytes, and a start of 4 yields none.
TEST(MethodsBinary, TableOfMethods) {
    run_cases({
        {"binary/0", {"s3,414243"}, I(3), "s3,414243"},
        {"binary/0", {"s0,"}, I(0), "s0,"},
        {"binary/148", {"s2,4142", "s1,43"}, "s3,414243", "s3,414243"},
        {"binary/148", {"s2,4142", "S"}, "s2,4142", "s2,4142"},
        {"binary/148", {"s0,", "s2,00FF"}, "s2,00FF", "s2,00FF"},
        {"binary/159", {"s2,0AFF"}, S("0AFF"), "s2,0AFF"},
        {"binary/159", {"s0,"}, S(""), "s0,"},
        {"binary/161", {"s4,01020304", I(1), I(2)}, "s2,0203", "s4,01020304"},
        {"binary/161", {"s4,01020304", I(1), I(-1)}, "s3,020304", "s4,01020304"},
        {"binary/161", {"s4,01020304", I(2), I(9)}, "s2,0304", "s4,01020304"},
        {"binary/161", {"s4,01020304", I(1), I(0)}, "s0,", "s4,01020304"},
        {"binary/161", {"s4,01020304", I(-3), I(2)}, "s2,0102", "s4,01020304"},
        {"binary/161", {"s4,01020304", I(4), I(1)}, "s0,", "s4,01020304"},
    });
}

// The bytes include 00, which must not end the data, and values above 7F, which must not be
// altered by sign. The hexadecimal text from the first call is fed unchanged to the second, so the
// two methods have to agree on its form.
TEST(MethodsBinary, HexRoundTrip) {
    methods_harness m;
    auto h = m.call("binary/159", {"s4,00FF7F80"});
    ASSERT_EQ(1, h.ok) << h.message;
    EXPECT_EQ(S("00FF7F80"), h.result);
    auto b = m.call("string.hex2bin", {h.result});
    ASSERT_EQ(1, b.ok) << b.message;
    EXPECT_EQ("s4,00FF7F80", b.result);
}

TEST(MethodsBinary, PFormConcatenatesWithoutResult) {
    methods_harness m;
    auto o = m.call("pbinary/148", {"s1,41", "s1,42"});
    ASSERT_EQ(1, o.ok) << o.message;
    EXPECT_EQ("s2,4142", o.receiver);
    EXPECT_EQ(0, o.depth);
    auto c = m.call("binary/148", {"s1,41", "s1,42"});
    ASSERT_EQ(1, c.ok);
    // As with strings, the returned value must not share its payload with the changed receiver.
    EXPECT_NE(c.result_payload, c.receiver_payload);
}

// For method 148 nil is refused as the receiver, although it is accepted as the argument.
TEST(MethodsBinary, Errors) {
    run_error_cases({
        {"binary/148", {"S", "s1,41"}, 4300, "Attempt to access uninitialized data"},
        {"binary/0", {"S"}, 4300, nullptr},
        {"binary/159", {"S"}, 4300, nullptr},
        {"binary/161", {"S", I(0), I(1)}, 4300, nullptr},
        {"binary/1", {"s1,41"}, 4301, "unknown method 1 for type binary"},
        {"pbinary/162", {"s1,41"}, 4301, "unknown method 162 for type binary"},
    });
}

// The text names element types as well, for example "array(integer)" and "table(integer,string)",
// and an empty table still reports its key and value types.
TEST(MethodsGeneric, BaseTypeText) {
    run_cases({
        {"generic.base_type", {"a5"}, S("integer"), "a5"},
        {"generic.base_type", {S("x")}, S("string"), S("x")},
        {"generic/0", {"m3,1Aa1a2"}, S("array(integer)"), "m3,1Aa1a2"},
        {"generic.base_type", {"oa5"}, S("integer"), "oa5"},  // the type held by the generic
        {"generic.base_type", {"n0,-1Lm1,1Am1,1L"}, S("table(integer,string)"), "n0,-1Lm1,1Am1,1L"},
    });
}

// The message uses the type's own name and not the instruction prefix: "cv" is reported as
// "compver" and "bsite" as "bindsite".
TEST(MethodsObjects, FamiliesWithoutDispatcherGiveUnknownMethod) {
    methods_harness m;
    auto o = m.call("cv/36", {"g5", S("attr")});
    EXPECT_EQ(0, o.ok);
    EXPECT_EQ(4301, o.error);
    EXPECT_EQ("unknown method 36 for type compver", o.message);
    auto b = m.call("bsite/38", {"d5"});
    EXPECT_EQ(4301, b.error);
    EXPECT_EQ("unknown method 38 for type bindsite", b.message);
}

TEST(MethodsObjects, CollectorConnectorProcessorProductFamilies) {
    methods_harness m;
    const struct {
        int family;
        const char* text;
    } cases[] = {
        {OPC_COLL, "unknown method 51 for type collector"},
        {OPC_CONN, "unknown method 51 for type connector"},
        {OPC_PROC, "unknown method 51 for type processor"},
        {OPC_PROD, "unknown method 51 for type product"},
    };
    for (const auto& c : cases) {
        // The instruction is built by hand and given straight to the handler, without the
        // assembler. Its operand type is BT_INTEGER in all four cases, so the type name in the
        // message can only come from the family.
        inst in{inst_make_word(c.family, 51, inst_mode_byte_of(AMT_IMMEDIATE, 0), BT_INTEGER), 0};
        xcon x{};
        x.pc = &in;
        // Each family leaves the same number 4301, so without clearing, an entry from the previous
        // round could satisfy the check.
        estack_clear(0);
        EXPECT_EQ(0, exec_op_unknown_method(&x));
        EXPECT_EQ(4301, estack_top_id(0));
        EXPECT_STREQ(c.text, estack_top_message(0));
        // The failing instruction must not advance pc.
        EXPECT_EQ(&in, x.pc);
    }
}

}  // namespace methods_string_test

namespace methods_string_test {

// Methods on variables and constants of compiled code, as a compiler lays them out.
const char kVariables[] = R"(.file "vars.tv"
.func copy_after_replace() : string
.local s : string
.line 1
    push "a-b-c"
    passign %s
    push "-"
    push "+"
    push #1:boolean
    string.replace %s
.line 2
    push "c"
    pstring.chop %s
    string.length %s
    fret $1
.endfunc
.func length_after_chop() : integer
.local s : string
.line 1
    push "a-b-c"
    passign %s
    push "-"
    push "+"
    push #1:boolean
    string.replace %s
    push "c"
    pstring.chop %s
    string.length %s
    fret $0
.endfunc
.func constant_length() : integer
.line 1
    string.length "hello"
    fret $0
.endfunc
.func nil_argument() : integer
.local s : string
.local n : string
.line 1
    push "abc"
    passign %s
    spush #1
    string.index %s
    fret $0
.endfunc
)";

// After replace, %s holds "a+b+c", and chopping "c" leaves "a+b+", hence the length 4. In
// copy_after_replace the length lies on top of the replace result, so $1 returns the earlier
// string while $0 would return the length. The constant case shows that a receiver need not be a
// variable.
TEST(MethodsString, VariablesAndConstantsOfCompiledCode) {
    methods_harness m;
    // Loading must succeed before any function can run; on failure the assembler's messages are
    // printed.
    ASSERT_GE(m.h.load("vars", kVariables), 0) << m.h.asm_errors;
    const struct {
        const char* function;
        std::string result;
    } cases[] = {
        {"copy_after_replace", S("a+b+c")},  // the pushed copy did not follow the later chop
        {"length_after_chop", I(4)},
        {"constant_length", I(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // run hands back the context through x, and the function's return value is then read from
        // it.
        xcon* x = nullptr;
        ASSERT_EQ(1, m.h.run("vars", c.function, &x)) << estack_top_message(0);
        dval r{};
        ASSERT_EQ(1, m.h.result(x, &r));
        EXPECT_EQ(c.result, m.text(&r));
    }
    // Empties the error stack so that the entries read below come from the failing run alone.
    estack_clear(0);
    EXPECT_EQ(0, m.h.run("vars", "nil_argument"));
    // Removing the top entry uncovers the error raised by string.index itself, which is the one to
    // check.
    estack_pop(0);  // the abort report
    EXPECT_EQ(4300, estack_top_id(0));
}

}  // namespace methods_string_test
