// Array and table methods through assembled method-call instructions, and the method-call trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "support/methods_harness.h"
#include "tav/methods.h"
#include "tav/trace.h"

namespace {

// Runs array and table method instructions one at a time and checks what they leave behind.
// Receivers and arguments are written as text by the small builders below, methods_harness turns
// an instruction and its cells into an outcome, and run_cases or run_error_cases compares that
// outcome with the expected text, depth or error. The later tests look up records in method_table
// and read back the call trace, which goes to a temporary file shared through g_trace_file. That
// file has to be open and its source installed before the traced calls are made.
std::string S(const std::string& t) { return "l" + std::to_string(t.size()) + "," + t; }
std::string I(int v) { return "a" + std::to_string(v); }
// Arrays of integers and of strings; tables of integer keys and string values.
std::string IA(const std::vector<int>& items) {
    // The count is one more than the number of items because the type element "A" is counted too:
    // IA({1, 2}) gives "m3,1Aa1a2" and IA({}) gives "m1,1A".
    std::string out = "m" + std::to_string(items.size() + 1) + ",1A";
    for (int i : items) out += I(i);
    return out;
}
// Same layout as IA with "L" as the type element, so SA({"x"}) gives "m2,1Ll1,x".
std::string SA(const std::vector<std::string>& items) {
    std::string out = "m" + std::to_string(items.size() + 1) + ",1L";
    for (const std::string& i : items) out += S(i);
    return out;
}
// dflt is inserted as it stands, so it must already be in text form: "L" for nil or S("z") for a
// string. TB({{1, "a"}}) gives "n0,-1Lm2,1Aa1m2,1Ll1,a".
std::string TB(const std::vector<std::pair<int, std::string>>& entries, const std::string& dflt = "L",
               int max = 0) {
    std::vector<int> keys;
    std::vector<std::string> values;
    // Keys and values go into two parallel arrays, paired by position. The entries must be listed
    // in the order the table holds them, since the comparison is on plain text.
    for (const auto& e : entries) {
        keys.push_back(e.first);
        values.push_back(e.second);
    }
    return "n" + std::to_string(max) + ",-1" + dflt + IA(keys) + SA(values);
}
// Nil differs from the empty IA({}), which is "m1,1A". Push and size treat the two alike, but pop
// reports 4300 on nil and 4402 on empty.
const std::string kNilInts = "MA";
const std::string kNilTable = "NAL";

// An expected empty string must be written S(""), that is "l0,", because an empty result field
// turns the result comparison off.
struct method_case {
    const char* inst;
    std::vector<std::string> cells;  // receiver, then the arguments
    std::string result;              // empty: nothing pushed
    std::string receiver_after;
    int depth = -1;  // cells above the receiver afterwards; -1: 1 with a result, else 0
};

void run_cases(const std::vector<method_case>& cases) {
    // One harness serves the whole list, so a case also runs after whatever the earlier ones did
    // to it.
    methods_harness m;
    for (const method_case& c : cases) {
        SCOPED_TRACE(std::string(c.inst) + " on " + c.cells[0]);
        auto o = m.call(c.inst, c.cells);
        // A failed call ends the whole list, since ASSERT_EQ returns from run_cases; the outcome
        // fields compared below mean little without a completed call.
        ASSERT_EQ(1, o.ok) << o.message;
        // An explicit depth wins. Otherwise array.clear, with no result, expects 0 and array.size
        // expects 1, while table/146 states 2 because its slot remains under the result.
        const int depth = c.depth >= 0 ? c.depth : c.result.empty() ? 0 : 1;
        EXPECT_EQ(depth, o.depth);
        if (!c.result.empty()) {
            EXPECT_EQ(c.result, o.result);
        }
        EXPECT_EQ(c.receiver_after, o.receiver);
    }
}

struct error_case {
    const char* inst;
    std::vector<std::string> cells;
    int error;
    const char* message;
};

// Only EXPECT checks are used here, so one wrong case does not hide the ones after it.
void run_error_cases(const std::vector<error_case>& cases) {
    methods_harness m;
    for (const error_case& c : cases) {
        SCOPED_TRACE(std::string(c.inst) + " on " + c.cells[0]);
        auto o = m.call(c.inst, c.cells);
        EXPECT_EQ(0, o.ok);
        EXPECT_EQ(c.error, o.error) << o.message;
        // With a null message only the error number is compared.
        if (c.message != nullptr) {
            EXPECT_EQ(c.message, o.message);
        }
        EXPECT_EQ(static_cast<int>(c.cells.size()) - 1, o.depth);  // arguments left on the stack
        // A failing method must leave the receiver as it was, not partly changed.
        EXPECT_EQ(c.cells[0], o.receiver);
    }
}

// Indexes start at 0 and max is the last index, so two items give size 2 and max 1, and an empty
// or nil array gives -1. Push, insert and unshift return the index of the new element. Inserting
// at 3 into a one-element array fills indexes 1 and 2 with nil, giving "m5,1Aa1AAa9". Methods that
// add elements, and clear, turn a nil receiver into a real array.
TEST(MethodsArray, TableOfMethods) {
    run_cases({
        {"array.push", {IA({1, 2}), I(3)}, I(2), IA({1, 2, 3})},
        {"array.push", {kNilInts, I(7)}, I(0), IA({7})},
        {"array.push", {IA({}), I(7)}, I(0), IA({7})},
        {"array.pop", {IA({1, 2})}, I(2), IA({1})},
        {"array.pop", {SA({"x", "y"})}, S("y"), SA({"x"})},
        {"array.size", {IA({1, 2})}, I(2), IA({1, 2})},
        {"array.size", {kNilInts}, I(0), kNilInts},
        {"array.size", {IA({})}, I(0), IA({})},
        {"array.min", {IA({1, 2})}, I(0), IA({1, 2})},
        {"array.min", {kNilInts}, I(0), kNilInts},
        {"array.max", {IA({1, 2})}, I(1), IA({1, 2})},
        {"array.max", {IA({})}, I(-1), IA({})},
        {"array.max", {kNilInts}, I(-1), kNilInts},
        {"array.insert", {IA({1, 2}), I(1), I(9)}, I(1), IA({1, 9, 2})},
        {"array.insert", {IA({1, 2}), I(2), I(9)}, I(2), IA({1, 2, 9})},
        {"array.insert", {IA({1}), I(3), I(9)}, I(3), "m5,1Aa1AAa9"},
        {"array.insert", {kNilInts, I(0), I(5)}, I(0), IA({5})},
        {"array.delete", {IA({1, 2, 3}), I(1)}, I(2), IA({1, 3})},
        {"array.delete", {SA({"a", "b"}), I(0)}, S("a"), SA({"b"})},
        {"array.shift", {IA({1, 2})}, I(1), IA({2})},
        {"array.unshift", {IA({1, 2}), I(0)}, I(0), IA({0, 1, 2})},
        {"array.unshift", {kNilInts, I(4)}, I(0), IA({4})},
        {"array.clear", {IA({1, 2})}, "", IA({})},
        {"array.clear", {kNilInts}, "", IA({})},
        {"array.sort", {IA({3, 1, 2})}, "", IA({1, 2, 3})},
        {"array.sort", {SA({"b", "c", "a"})}, "", SA({"a", "b", "c"})},
        {"array.concatenate", {IA({1}), IA({2, 3})}, "", IA({1, 2, 3})},
        {"array.concatenate", {kNilInts, IA({2})}, "", IA({2})},
        {"array.concatenate", {IA({1}), IA({})}, "", IA({1})},
        {"array.join", {SA({"a", "b", "c"}), S(", ")}, S("a, b, c"), SA({"a", "b", "c"})},
        {"array.join", {SA({"a"}), S(",")}, S("a"), SA({"a"})},
        {"array.join", {SA({}), S(",")}, S(""), SA({})},
    });
}

// The receiver changes just as with the plain form, but the depth must be 0: arguments are
// consumed and the result is dropped. For size and join that leaves nothing visible at all.
TEST(MethodsArray, PFormsPushNothing) {
    run_cases({
        {"parray.push", {IA({1}), I(2)}, "", IA({1, 2})},
        {"parray.pop", {SA({"x", "y"})}, "", SA({"x"})},  // the removed string is freed
        {"parray.shift", {SA({"x", "y"})}, "", SA({"y"})},
        {"parray.delete", {SA({"x", "y"}), I(1)}, "", SA({"x"})},
        {"parray.insert", {IA({1}), I(0), I(0)}, "", IA({0, 1})},
        {"parray.unshift", {IA({1}), I(0)}, "", IA({0, 1})},
        {"parray.size", {IA({1})}, "", IA({1})},
        {"parray.join", {SA({"a", "b"}), S("-")}, "", SA({"a", "b"})},
    });
}

TEST(MethodsArray, PopOfStringsManyTimes) {
    // Under the address sanitizer a double free or a use of a freed element shows here.
    methods_harness m;
    std::vector<std::string> items;
    for (int i = 0; i < 20; ++i) items.push_back("element" + std::to_string(i));
    std::string arr = SA(items);
    // Each round starts from the receiver text the previous one produced, so an error in one pop
    // carries into the next. The three rounds remove element19, element18 and element17, leaving
    // 17 items.
    for (int i = 0; i < 3; ++i) {
        auto o = m.call("parray.pop", {arr});
        ASSERT_EQ(1, o.ok) << o.message;
        items.pop_back();
        EXPECT_EQ(SA(items), o.receiver);
        arr = o.receiver;
    }
}

// Insert may go past the end but not below 0, whereas delete needs an existing element, so index 1
// on a one-element array fails. A nil receiver gives 4300, yet a nil array passed to concatenate
// gives 4400 with a lower-case message. Number 24 is delete for tables, not for arrays, and the
// parray form still names the type "array".
TEST(MethodsArray, Errors) {
    run_error_cases({
        {"array.pop", {IA({})}, 4402, "attempt to access non-existent array element"},
        {"array.shift", {IA({})}, 4402, nullptr},
        {"parray.pop", {IA({})}, 4402, nullptr},
        {"array.delete", {IA({1}), I(1)}, 4402, nullptr},
        {"array.delete", {IA({1}), I(-1)}, 4402, nullptr},
        {"array.insert", {IA({1}), I(-1), I(5)}, 4402, nullptr},
        {"array.pop", {kNilInts}, 4300, "Attempt to access uninitialized data"},
        {"array.sort", {kNilInts}, 4300, nullptr},
        {"array.join", {"ML", S(",")}, 4300, nullptr},
        {"array.concatenate", {IA({1}), kNilInts}, 4400, "attempt to access uninitialized data"},
        {"array.join", {IA({1, 2}), S(",")}, 4405, "attempt to join non-string array"},
        {"array.join", {SA({"a"}), "L"}, 4300, "Attempt to access uninitialized data"},
        {"array/24", {IA({1})}, 4301, "unknown method 24 for type array"},
        {"parray/147", {IA({1})}, 4301, "unknown method 147 for type array"},
        {"array/149", {IA({1})}, 4301, "unknown method 149 for type array"},
    });
}

// Index takes a position while delete and exists take a key: position 0 of t12 yields key 1, and
// deleting key 1 yields "a". Deleting an absent key is not an error and leaves the table alone. A
// negative set_size leaves the text unchanged, with its leading number still 0.
TEST(MethodsTable, TableOfMethods) {
    const std::string t12 = TB({{1, "a"}, {2, "b"}});
    run_cases({
        {"table.index", {t12, I(0)}, I(1), t12},
        {"table.index", {t12, I(1)}, I(2), t12},
        {"table/146", {t12, I(1)}, I(2), t12, 2},  // the slot stays on the stack
        {"table/17", {t12}, I(1), t12},
        {"table/17", {TB({})}, I(-1), TB({})},
        {"table/17", {kNilTable}, I(-1), kNilTable},
        {"table.delete", {t12, I(1)}, S("a"), TB({{2, "b"}})},
        {"table.delete", {t12, I(9)}, "L", t12},
        {"table.exists", {t12, I(2)}, "b1", t12},
        {"table.exists", {t12, I(9)}, "b0", t12},
        {"table.exists", {kNilTable, I(1)}, "b0", kNilTable},
        {"table.clear", {t12}, "", TB({})},
        {"table.clear", {kNilTable}, "", TB({})},
        {"table.set_default", {t12, S("z")}, "", TB({{1, "a"}, {2, "b"}}, S("z"))},
        {"table.set_default", {kNilTable, S("z")}, "", TB({}, S("z"))},
        {"table.keys", {t12}, IA({1, 2}), t12},
        {"table.values", {t12}, SA({"a", "b"}), t12},
        {"table.keys", {kNilTable}, kNilInts, kNilTable},
        {"table.values", {TB({})}, SA({}), TB({})},
        {"table.size", {t12}, I(2), t12},
        {"table.size", {kNilTable}, I(0), kNilTable},
        {"table.set_size", {t12, I(5)}, "", TB({{1, "a"}, {2, "b"}}, "L", 5)},
        {"table.set_size", {t12, I(-5)}, "", t12},
        {"table.set_size", {kNilTable, I(3)}, "", TB({}, "L", 3)},
    });
}

TEST(MethodsTable, PFormsPushNothing) {
    const std::string t12 = TB({{1, "a"}, {2, "b"}});
    run_cases({
        {"ptable.delete", {t12, I(1)}, "", TB({{2, "b"}})},
        {"ptable.index", {t12, I(7)}, "", t12},  // nothing is copied, so nothing can fail
        {"ptable/146", {t12, I(0)}, "", t12, 1},
        {"ptable.keys", {t12}, "", t12},
        {"ptable.size", {t12}, "", t12},
        {"ptable.exists", {t12, I(1)}, "", t12},
    });
}

// A position past the end gives 4401 but a negative one gives 4402. Delete does not accept a nil
// table, although clear, set_default and set_size create one from it.
TEST(MethodsTable, Errors) {
    const std::string t12 = TB({{1, "a"}, {2, "b"}});
    run_error_cases({
        {"table.index", {t12, I(2)}, 4401, "attempt to access uninitialized array element"},
        {"table/146", {t12, I(-1)}, 4402, nullptr},
        {"table.index", {kNilTable, I(0)}, 4300, "Attempt to access uninitialized data"},
        {"table.delete", {kNilTable, I(1)}, 4300, nullptr},
        {"table/7", {t12}, 4301, "unknown method 7 for type table"},
        {"ptable/31", {t12}, 4301, "unknown method 31 for type table"},
        {"table/148", {t12}, 4301, "unknown method 148 for type table"},
    });
}

// ---- method table and trace ------------------------------------------------------------------
TEST(MethodsTableData, RecordsAndLookups) {
    // The table ends with a record whose name is null. That record is not counted, and n also
    // bounds the pairwise check at the end of this test.
    int n = 0;
    while (method_table[n].name != nullptr) ++n;
    EXPECT_EQ(METHOD_TABLE_SIZE, n);

    // The starting values differ from the expected ones, so a lookup that writes nothing is
    // noticed.
    const char* type = "x";
    const char* name = "x";
    int count = -1;
    exec_method_info(BT_CV, 65, &type, &name, &count);
    EXPECT_STREQ("compver", type);
    EXPECT_STREQ("derive", name);
    EXPECT_EQ(7, count);
    exec_method_info(BT_ARRAY, 18, &type, &name, &count);
    EXPECT_STREQ("array", type);
    EXPECT_STREQ("insert", name);
    EXPECT_EQ(2, count);
    exec_method_info(BT_STRING, 5, &type, &name, &count);
    EXPECT_STREQ("", type);  // strings are not traced by type
    EXPECT_STREQ("replace", name);
    EXPECT_EQ(3, count);
    // Table numbers 17 and 146 have no record: names empty, count untouched.
    count = 42;
    exec_method_info(BT_TABLE, 146, &type, &name, &count);
    EXPECT_STREQ("", type);
    EXPECT_STREQ("", name);
    EXPECT_EQ(42, count);

    // Numbers belong to a receiver type: the same name "delete" maps to 24, 19 and 52. A name the
    // type does not have gives -1.
    EXPECT_EQ(24, exec_method_number(BT_TABLE, "delete"));
    EXPECT_EQ(19, exec_method_number(BT_ARRAY, "delete"));
    EXPECT_EQ(52, exec_method_number(BT_CV, "delete"));
    EXPECT_EQ(-1, exec_method_number(BT_ARRAY, "keys"));

    // Every (receiver type, number, family) is listed once.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            EXPECT_FALSE(method_table[i].basetype == method_table[j].basetype &&
                         method_table[i].number == method_table[j].number &&
                         method_table[i].family == method_table[j].family)
                << method_table[i].name << " " << method_table[i].number;
}

// The log asks for its stream through a function without arguments, so the test passes the open
// file to trace_file through this variable.
FILE* g_trace_file = nullptr;
FILE* trace_file() { return g_trace_file; }

std::string read_all(FILE* f) {
    // Flushing and rewinding are needed to switch the stream from writing to reading and to start
    // at the first trace line.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

TEST(MethodsTrace, TracedArrayAndTableCalls) {
    methods_harness m;
    g_trace_file = std::tmpfile();
    ASSERT_NE(nullptr, g_trace_file);
    exec_set_log_stream_source(trace_file);
    exec_trace_setup();
    // "array:push" selects a single method, while "table" alone selects the type, which is why
    // table.clear is traced below without being named.
    ASSERT_EQ(1, exec_start_ftrace("array:push"));
    ASSERT_EQ(1, exec_start_ftrace("table"));
    auto o = m.call("array.push", {IA({1}), I(2)});
    ASSERT_EQ(1, o.ok) << o.message;
    auto s = m.call("array.size", {IA({1})});  // not selected
    ASSERT_EQ(1, s.ok);
    auto c = m.call("table.clear", {TB({{1, "a"}})});
    ASSERT_EQ(1, c.ok);
    const std::string text = read_all(g_trace_file);
    // The call line shows the receiver before the method runs and the return line shows it
    // afterwards: [int(1)] becomes [int(1), int(2)], followed by the new index 1.
    EXPECT_NE(std::string::npos, text.find("calling array[int(1)]:push(int(2))\n")) << text;
    EXPECT_NE(std::string::npos, text.find("return from array[int(1), int(2)]:push(int(2)): int(1)\n")) << text;
    EXPECT_EQ(std::string::npos, text.find(":size(")) << text;
    EXPECT_NE(std::string::npos, text.find("calling table[int(1) -> string(a)]:clear()\n")) << text;
    EXPECT_NE(std::string::npos, text.find("return from table[]:clear()\n")) << text;
    // The source is removed before the file is closed, otherwise later log output could be sent to
    // a closed stream.
    exec_set_log_stream_source(nullptr);
    std::fclose(g_trace_file);
}

// A start request returns 1 for a known type and method and 0 when the type has no such method, so
// a misspelt name can be told from a method that was never called.
TEST(MethodsTrace, MethodNamesAreKnownToTheTraceSwitch) {
    methods_harness m;
    exec_trace_setup();
    EXPECT_EQ(1, exec_start_ftrace("compver:attr_value"));
    EXPECT_EQ(1, exec_start_ftrace("array:join"));
    EXPECT_EQ(0, exec_start_ftrace("array:no_such_method"));
}

}  // namespace
