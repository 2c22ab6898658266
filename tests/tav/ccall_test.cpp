// The builtin dispatcher: lookup and caching, argument codes, the argument limit, result
// conversion, the abort flag and the trace filters, over tables injected for the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/value/bnry.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "runtime/value/value_slots.h"
#include "runtime/xstk.h"
#include "tav/ccall.h"
#include "tav/exec.h"
#include "tav/obj/orec.h"
#include "tav/trace.h"
#include "tav/xcon.h"

namespace {

// What the fake bindings saw and what they hand back.
struct seen_call {
    // Stays 0 when the dispatcher refuses a call before reaching the binding, which is how the
    // refusal tests tell a rejected call from a binding that ran and failed.
    int calls = 0;
    int argc = -1;
    // The codes and values are copied from the arrays passed to the binding, so tests can look at
    // them after the call has returned. A copied value that is a pointer still points at the
    // argument's own storage, which the pop may already have freed.
    std::vector<int> types;
    std::vector<intptr_t> values;
    std::vector<std::string> texts;  // string arguments, copied during the call
};
// Shared by the recording bindings and the tests. SetUp replaces it, and table-driven tests
// replace it again for each row where a count left by an earlier row would spoil the check.
seen_call g_seen;
// With CCT_NONE the binding succeeds but stores no result, which is a different case from storing
// a result of the wrong kind: the matrix below expects 3903 for the first and 3904 for the second.
int g_result_type = CCT_NONE;
intptr_t g_result_value = 0;
bool g_set_abort = false;

// Common body of the succeeding bindings. It notes the arguments, then stores whatever result the
// globals ask for, and may raise the abort flag while still returning 1. A test can therefore
// steer one table entry through many outcomes without a binding for each.
int record(ccall_result* r, const char* name, int argc, const int* types, const intptr_t* values) {
    r->name = name;
    ++g_seen.calls;
    g_seen.argc = argc;
    g_seen.types.assign(types, types + argc);
    g_seen.values.assign(values, values + argc);
    g_seen.texts.clear();
    for (int i = 0; i < argc; ++i) {
        // A non-string argument adds an empty text, so texts[i] always belongs to argument i. For
        // an integer followed by "two", texts is {"", "two"} and the string is found at index 1.
        // Values are read as pointers only under CCT_STRING, because an integer's value is no
        // address.
        g_seen.texts.push_back(types[i] == CCT_STRING ? reinterpret_cast<const char*>(values[i]) : "");
    }
    if (g_result_type != CCT_NONE) ccall_set_result(r, g_result_type, g_result_value);
    if (g_set_abort) ccall_abort_requested = 1;
    return 1;
}

int bind_echo(ccall_result* r, int argc, const int* types, const intptr_t* values) {
    return record(r, "Echo", argc, types, values);
}
int bind_first(ccall_result* r, int argc, const int* types, const intptr_t* values) {
    return record(r, "First", argc, types, values);
}
// Fails on purpose. It shares its key with bind_first, so if the lookup took the later table the
// call would return 0 and the linked address would differ.
int bind_second(ccall_result* r, int, const int*, const intptr_t*) {
    r->name = "Second";
    return ccall_argcount_error("Second");
}
int bind_net(ccall_result* r, int argc, const int* types, const intptr_t* values) {
    return record(r, "Net_Ccall_Ping", argc, types, values);
}
int bind_password(ccall_result* r, int argc, const int* types, const intptr_t* values) {
    return record(r, "Tavio_fgetpassword", argc, types, values);
}
// Sets the name and then returns the error helper's result, so the failure report comes from the
// binding itself and not from the dispatcher's own argument check.
int bind_failing(ccall_result* r, int, const int*, const intptr_t*) {
    r->name = "Failing";
    return ccall_argtype_error("Failing");
}

// Each key is module and function joined by a colon, matched as a whole. The null entry ends the
// table; the table carries no count, so an entry added after it would not be found.
const builtin_entry kTableA[] = {
    {"ns:Echo", bind_echo},
    {"ns:Twice", bind_first},
    {"Net:Net_Ccall_Ping", bind_net},
    {"tavio:Tavio_fgetpassword", bind_password},
    {"ns:Failing", bind_failing},
    {nullptr, nullptr},
};
const builtin_entry kTableB[] = {
    {"ns:Twice", bind_second},
    {nullptr, nullptr},
};
// The order matters: "ns:Twice" is in both tables and kTableA comes first. The list of tables ends
// with a null pointer, as each table ends with a null entry.
const builtin_entry* const kTables[] = {kTableA, kTableB, nullptr};

int top_id() { return estack_top_id(0); }
int top_severity() { return estack_top_severity(0); }
// Gives an empty text when there is no entry, no argument or no argument text, so a comparison
// with an expected name fails as a normal mismatch and does not read through a null pointer.
std::string top_arg() {
    const estack_entry* e = estack_top();
    return e != nullptr && e->args != nullptr && e->args->text != nullptr ? e->args->text : "";
}

// Starts from a zeroed cell, so nothing is left unset. Flags without INIT make a cell that counts
// as uninitialised, and owner MTXID_BAD is used here for cells that own no storage.
dval make_cell(int bt, uint32_t flags, MTXID owner, intptr_t payload) {
    dval d{};
    dval_set(&d, bt, flags, owner, payload);
    return d;
}

class CcallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The dispatcher's state is cleared before the tables are set at the end, since the reset
        // would otherwise come after the set-up it is meant to precede. The stack is made in the
        // context, and the execution context is made on that stack, so these three must be created
        // in this order.
        testhooks::ccall_reset();
        estack_clear(0);
        g_seen = seen_call{};
        g_result_type = CCT_NONE;
        g_result_value = 0;
        g_set_abort = false;
        mtx = mtx_open(__FILE__, __LINE__);
        ASSERT_NE(mtx, MTXID_BAD);
        stk = xstk_create(mtx);
        ASSERT_NE(stk, nullptr);
        x = exec_create_xcon(mtx, -1, stk);
        ASSERT_NE(x, nullptr);
        // Copies the record, so the fixture has its own unlinked link. Tests assign a fresh copy
        // whenever the next call must search again; without it the cached binding would be used
        // and a new function name ignored.
        link = *link_make(LT_CFUNC, 0, 0);
        ccall_set_tables(kTables);
    }
    void TearDown() override {
        estack_clear(0);
        testhooks::ccall_reset();
    }

    // A failed assertion here ends only this helper, not the test that called it, so a failed push
    // shows up as its own report ahead of any later mismatch.
    void push(const dval& cell) { ASSERT_EQ(xstk_push(stk, &cell, 1), 1); }
    void push_ints(int n) {
        // Pushes 1 up to n, so the deepest cell holds 1 and the top holds n. The value the binding
        // sees at index i is then i + 1, which shows order as well as count.
        for (int i = 0; i < n; ++i) push(make_cell(BT_INTEGER, INIT, MTXID_BAD, i + 1));
    }
    dval string_cell(const char* text) {
        // The string is made in the fixture's context and the cell names that context as owner.
        // The cell is what keeps the string reachable, so once it is pushed and popped the text
        // must not be used again.
        dstr* s = dstr_create(mtx, text, 0);
        return make_cell(BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(s));
    }

    // Runs one CCALL (or PCCALL) of module:function with argc arguments and declared result rvbt.
    int run(int family, int argc, int rvbt, const char* module, const char* function) {
        // The argument count and declared result type reach the dispatcher only through this
        // instruction word, which is why the program counter must be set before resolving. The
        // instruction is a fixture member, so it stays valid while the execution context points at
        // it.
        code = inst{inst_make_word(family, argc, inst_mode_byte_of(AMT_SEGMENT, 0), rvbt), 0};
        exec_xcon_set_pc(x, &code);
        // Once the link is resolved the names are withheld. A dispatcher that searched again would
        // have no key to search with, so a second successful run depends on the cached binding.
        return link.linked ? ccall_resolve(x, &link, nullptr, nullptr) : ccall_resolve(x, &link, module, function);
    }

    MTXID mtx = MTXID_BAD;
    xstk* stk = nullptr;
    xcon* x = nullptr;
    link_rec link{};
    inst code{};
};

// ---- lookup and caching -----------------------------------------------------------------------

TEST_F(CcallTest, CaseVariantKeyIsUnknownAndStaysUnlinked) {
    // The table holds "ns:Echo"; the key differs only in case and must not match. The report
    // carries the key as it was asked for.
    EXPECT_EQ(run(OPC_PCCALL, 0, BT_VOID, "NS", "Echo"), 0);
    EXPECT_EQ(top_id(), 3902);
    EXPECT_EQ(top_severity(), 1);
    EXPECT_EQ(top_arg(), "NS:Echo");
    EXPECT_EQ(link.linked, 0);
    EXPECT_EQ(g_seen.calls, 0);
    // A failed resolution searches again next time.
    EXPECT_EQ(run(OPC_PCCALL, 0, BT_VOID, "NS", "Echo"), 0);
    // Two failed runs make two searches: a miss is not remembered, so the link can still be
    // resolved by a later call.
    EXPECT_EQ(testhooks::ccall_search_count(), 2);
}

TEST_F(CcallTest, SecondExecutionUsesTheCachedBinding) {
    // The link keeps these pointers and does not copy the texts, so the names must outlive it. The
    // checks on mname and fname compare addresses, and a copy with equal letters would fail them.
    static const char kModule[] = "ns";
    static const char kFunction[] = "Echo";
    ASSERT_EQ(run(OPC_PCCALL, 0, BT_VOID, kModule, kFunction), 1);
    EXPECT_EQ(link.linked, 1);
    EXPECT_EQ(link.cfunc, reinterpret_cast<intptr_t>(&bind_echo));
    EXPECT_EQ(link.mname, kModule);  // the object code's own texts
    EXPECT_EQ(link.fname, kFunction);
    ASSERT_EQ(run(OPC_PCCALL, 0, BT_VOID, nullptr, nullptr), 1);
    EXPECT_EQ(g_seen.calls, 2);
    EXPECT_EQ(testhooks::ccall_search_count(), 1);
}

TEST_F(CcallTest, FirstMatchInTableOrderWins) {
    ASSERT_EQ(run(OPC_PCCALL, 0, BT_VOID, "ns", "Twice"), 1);
    EXPECT_EQ(link.cfunc, reinterpret_cast<intptr_t>(&bind_first));
}

TEST_F(CcallTest, NoTablesMeansNoBuiltin) {
    ccall_set_tables(nullptr);
    EXPECT_EQ(run(OPC_PCCALL, 0, BT_VOID, "ns", "Echo"), 0);
    EXPECT_EQ(top_id(), 3902);
}

TEST_F(CcallTest, LongKeysAreNotCut) {
    // The joined key is 150 + 1 + 150 = 301 characters. Comparing the whole reported text shows
    // that neither the key nor the report is cut to a fixed size.
    const std::string module(150, 'm');
    const std::string function(150, 'f');
    EXPECT_EQ(run(OPC_PCCALL, 0, BT_VOID, module.c_str(), function.c_str()), 0);
    EXPECT_EQ(top_id(), 3902);
    EXPECT_EQ(top_arg(), module + ":" + function);
}

// ---- argument codes ---------------------------------------------------------------------------

TEST_F(CcallTest, ScalarArgumentCodes) {
    struct row {
        int bt;
        int32_t payload;
        int code;
    };
    const row rows[] = {
        {BT_INTEGER, -5, CCT_INT},   {BT_BOOLEAN, 1, CCT_INT},    {BT_ENUM, 3, CCT_INT},
        {BT_BSITE, 44, CCT_INT},     {BT_COLLECTOR, 5, CCT_INT},  {BT_CONNECTOR, 6, CCT_INT},
        {BT_CV, 77, CCT_INT},        {BT_PROCESSOR, 8, CCT_INT},  {BT_PRODUCT, 9, CCT_INT},
        {BT_TIME, 1000, CCT_INT},    {BT_INTEGER, INT32_MIN, CCT_INT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.bt);
        dval cell = make_cell(r.bt, INIT, MTXID_BAD, r.payload);
        int type = -1;
        intptr_t value = 0;
        ASSERT_EQ(ccall_convert_args(mtx, &cell, &type, &value), 1);
        EXPECT_EQ(type, r.code);
        // The payload must arrive sign-extended: -5 is still -5 in the wider intptr_t, not
        // 4294967291. The INT32_MIN row checks the same at the lowest end of the range.
        EXPECT_EQ(value, static_cast<intptr_t>(r.payload));
    }

    dval f = make_cell(BT_FLOAT, INIT, MTXID_BAD, 0);
    dval_set_fval(&f, 2.5f);
    int type = -1;
    intptr_t value = 0;
    ASSERT_EQ(ccall_convert_args(mtx, &f, &type, &value), 1);
    EXPECT_EQ(type, CCT_FLOAT);
    // A float travels as its bit pattern, not as a converted number: 2.5f arrives as 0x40200000.
    // Only the low 32 bits are compared, so the test makes no demand on the upper half of the
    // value.
    EXPECT_EQ(static_cast<uint32_t>(value), std::bit_cast<uint32_t>(2.5f));

    dval s = string_cell("hello");
    ASSERT_EQ(ccall_convert_args(mtx, &s, &type, &value), 1);
    EXPECT_EQ(type, CCT_STRING);
    // The cell's own text, not a copy.
    EXPECT_EQ(reinterpret_cast<const char*>(value), dstr_text(static_cast<dstr*>(dval_get_ptr(&s))));

    bnry* b = bnry_create(mtx, "ab", 2);
    dval bc = make_cell(BT_BINARY, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(b));
    ASSERT_EQ(ccall_convert_args(mtx, &bc, &type, &value), 1);
    EXPECT_EQ(type, CCT_BINARY);
    // The binding receives the bnry object itself, which carries the length, and not a bare
    // pointer to its bytes.
    EXPECT_EQ(reinterpret_cast<bnry*>(value), b);
}

TEST_F(CcallTest, ValueCodeForTablesRecordsAndGenericMarkedCells) {
    // This cell has no INIT flag and is still converted, so the converter does not check for
    // initialisation. The dispatcher does that itself before the call, with message 3907.
    dval table = make_cell(BT_TABLE, 0, MTXID_BAD, 0);
    dval record = make_cell(BT_COMP, INIT, MTXID_BAD, 0);
    dval generic_int = make_cell(BT_INTEGER, INIT, MTXID_BAD, 7);
    // The generic mark outranks the base type: an integer cell with the mark is passed as
    // CCT_VALUE, a pointer to the cell, and not as CCT_INT with the value 7.
    dval_set_generic(&generic_int, 1);
    dval generic_void = make_cell(BT_GENERIC, INIT, MTXID_BAD, 0);
    for (dval* cell : {&table, &record, &generic_int, &generic_void}) {
        int type = -1;
        intptr_t value = 0;
        ASSERT_EQ(ccall_convert_args(mtx, cell, &type, &value), 1);
        EXPECT_EQ(type, CCT_VALUE);
        EXPECT_EQ(reinterpret_cast<dval*>(value), cell);
    }
}

TEST_F(CcallTest, KindsNoCodeCarriesAreRefused) {
    // The converter does not follow pointers, so a BT_POINTER cell is refused when handed to it
    // directly. In a call the dispatcher has to follow the pointer first and convert the target.
    // The type output is also overwritten on refusal, from -1 to CCT_NONE.
    for (int bt : {BT_BAD, BT_VOID, BT_POINTER}) {
        SCOPED_TRACE(bt);
        dval cell = make_cell(bt, INIT, MTXID_BAD, 0);
        int type = -1;
        intptr_t value = 0;
        EXPECT_EQ(ccall_convert_args(mtx, &cell, &type, &value), 0);
        EXPECT_EQ(type, CCT_NONE);
    }
    // Through the dispatcher: refused, naming the builtin; the binding is not called.
    push(make_cell(BT_VOID, INIT, MTXID_BAD, 0));
    // The void cell carries INIT, so it gets past the initialisation check and fails in
    // conversion, with 3901 and not 3907.
    EXPECT_EQ(run(OPC_PCCALL, 1, BT_VOID, "ns", "Echo"), 0);
    EXPECT_EQ(top_id(), 3901);
    EXPECT_EQ(top_arg(), "Echo");
    EXPECT_EQ(g_seen.calls, 0);
    EXPECT_EQ(xstk_used(stk), 1);
}

TEST_F(CcallTest, ArrayArgumentCodes) {
    // The final 0 ends the list, as dval_make_array takes no count. No element may therefore be 0
    // here. Comparing four words below also checks that the binding's list ends with the same
    // terminator.
    const int32_t words[] = {4, -2, 9, 0};
    for (int et : {BT_INTEGER, BT_BOOLEAN, BT_CV, BT_TIME}) {
        SCOPED_TRACE(et);
        dval a{};
        ASSERT_EQ(dval_make_array(mtx, words, et, &a), 1);
        int type = -1;
        intptr_t value = 0;
        ASSERT_EQ(ccall_convert_args(mtx, &a, &type, &value), 1);
        EXPECT_EQ(type, CCT_INT_ARRAY);
        const int32_t* got = reinterpret_cast<const int32_t*>(value);
        EXPECT_EQ(std::vector<int32_t>(got, got + 4), std::vector<int32_t>(words, words + 4));
    }

    const int32_t fbits[] = {static_cast<int32_t>(std::bit_cast<uint32_t>(1.5f)),
                             static_cast<int32_t>(std::bit_cast<uint32_t>(-3.0f)), 0};
    dval fa{};
    ASSERT_EQ(dval_make_array(mtx, fbits, BT_FLOAT, &fa), 1);
    int type = -1;
    intptr_t value = 0;
    ASSERT_EQ(ccall_convert_args(mtx, &fa, &type, &value), 1);
    EXPECT_EQ(type, CCT_FLOAT_ARRAY);
    const auto* floats = reinterpret_cast<const ccall_float_array*>(value);
    // Float arrays are passed with an explicit count, unlike the integer, string and binary
    // arrays, which end in a zero or null. The input list has three words, and the terminator is
    // not counted.
    ASSERT_EQ(floats->count, 2);
    EXPECT_EQ(floats->values[0], 1.5f);
    EXPECT_EQ(floats->values[1], -3.0f);

    const char* texts[] = {"a", "bc", nullptr};
    dval sa{};
    ASSERT_EQ(dval_make_string_array(mtx, texts, &sa), 1);
    ASSERT_EQ(ccall_convert_args(mtx, &sa, &type, &value), 1);
    EXPECT_EQ(type, CCT_STRING_ARRAY);
    char** got = reinterpret_cast<char**>(value);
    EXPECT_STREQ(got[0], "a");
    EXPECT_STREQ(got[1], "bc");
    EXPECT_EQ(got[2], nullptr);

    // An array of binaries: build one from two elements.
    const dval_container_slots* slots = dval_container_slots_of(BT_ARRAY);
    bnry* b1 = bnry_create(mtx, "x", 1);
    bnry* b2 = bnry_create(mtx, "yz", 2);
    const dval elems[] = {make_cell(BT_BINARY, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(b1)),
                          make_cell(BT_BINARY, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(b2))};
    // The prototype has neither INIT nor a payload; it tells the builder the element type, while
    // the two cells in elems supply the contents.
    const dval proto = make_cell(BT_BINARY, 0, MTXID_BAD, 0);
    dval ba{};
    ASSERT_EQ(slots->build(mtx, &proto, elems, 2, &ba), 1);
    ASSERT_EQ(ccall_convert_args(mtx, &ba, &type, &value), 1);
    EXPECT_EQ(type, CCT_BINARY_ARRAY);
    const intptr_t* list = reinterpret_cast<const intptr_t*>(value);
    ASSERT_NE(list[0], 0);
    ASSERT_NE(list[1], 0);
    // The list holds one bnry pointer per element and ends with 0. The second entry has length 2,
    // as "yz" does, so element order is kept.
    EXPECT_EQ(list[2], 0);
    EXPECT_EQ(bnry_length(reinterpret_cast<const bnry*>(list[1])), 2);
}

TEST_F(CcallTest, ArgumentsReachTheBindingFirstDeepestAndPointersFollowed) {
    push(make_cell(BT_INTEGER, INIT, MTXID_BAD, 99));  // below the arguments: not passed
    dval target = make_cell(BT_INTEGER, INIT, MTXID_BAD, 42);
    // The pointer holds the address of a local cell outside the stack, which must stay alive until
    // the call returns. The binding sees CCT_INT and 42, with no trace of the pointer.
    push(make_cell(BT_POINTER, INIT | ABSP, MTXID_BAD, reinterpret_cast<intptr_t>(&target)));
    push(string_cell("two"));
    ASSERT_EQ(run(OPC_PCCALL, 2, BT_VOID, "ns", "Echo"), 1);
    ASSERT_EQ(g_seen.argc, 2);
    EXPECT_EQ(g_seen.types, (std::vector<int>{CCT_INT, CCT_STRING}));
    EXPECT_EQ(g_seen.values[0], 42);
    EXPECT_EQ(g_seen.texts[1], "two");
    // The two arguments are popped; the cell below stays.
    ASSERT_EQ(xstk_used(stk), 1);
    EXPECT_EQ(dval_get_ival(xstk_top(stk)), 99);
}

TEST_F(CcallTest, StringArgumentsThroughTheCallAsTheConverterGivesThem) {
    // The call converts the common kinds itself: each must reach the binding as the converter
    // would give it. (Each row's cells are made afresh: the call's pop frees what they own.)
    dval target{};
    struct row {
        const char* what;
        int code;
        const char* text;  // for code 3
    };
    const row rows[] = {
        {"own string", CCT_STRING, "abc"},
        {"pointer to a string", CCT_STRING, "abc"},
        {"string without storage", CCT_STRING, ""},
        {"generic-marked string", CCT_VALUE, nullptr},
    };
    // Each round first asks the converter what the cell should become and then pushes the same
    // cell through a call. The link is not renewed, so rounds after the first take the cached
    // path.
    for (size_t k = 0; k < sizeof rows / sizeof rows[0]; ++k) {
        const row& r = rows[k];
        SCOPED_TRACE(r.what);
        xstk_set_size(stk, 0);
        dval c{};
        dval* passed = &c;
        if (k == 0) {
            c = string_cell("abc");
        } else if (k == 1) {
            target = string_cell("abc");
            c = make_cell(BT_POINTER, INIT | ABSP, MTXID_BAD, reinterpret_cast<intptr_t>(&target));
            // The converter refuses pointer cells, so the comparison has to use the target. The
            // call is still given the pointer and must reach the same code by following it.
            passed = &target;
        } else if (k == 2) {
            // An initialised string cell with a null payload is a valid empty string: the binding
            // gets CCT_STRING and a readable "", never a null text.
            c = make_cell(BT_STRING, INIT, MTXID_BAD, 0);
        } else {
            c = string_cell("gen");
            dval_set_generic(&c, 1);
        }
        int type = -1;
        intptr_t value = 0;
        ASSERT_EQ(ccall_convert_args(mtx, passed, &type, &value), 1);
        ASSERT_EQ(type, r.code);
        push(c);
        ASSERT_EQ(run(OPC_PCCALL, 1, BT_VOID, "ns", "Echo"), 1);
        ASSERT_EQ(g_seen.argc, 1);
        EXPECT_EQ(g_seen.types[0], r.code);
        if (r.code == CCT_STRING) {
            EXPECT_EQ(g_seen.texts[0], r.text);
        } else {
            // Only the address is compared. The call has already popped the argument, so the cell
            // at that address no longer belongs to a live entry and must not be read.
            EXPECT_EQ(reinterpret_cast<dval*>(g_seen.values[0]), xstk_cells(stk));  // the cell itself
        }
        EXPECT_EQ(xstk_used(stk), 0);
    }
}

TEST_F(CcallTest, RelativePointersFollowedOnlyWithinTheStack) {
    // A relative pointer names a cell by its distance from itself: one that lands on a cell of the
    // stack passes that cell, one that lands outside fails the call before the binding runs.
    struct row {
        int64_t offset;  // from the pointer, the call's only argument, at index 2
        bool ok;
        int32_t value;   // what the binding sees
    };
    // With the pointer at index 2, offset -2 lands on index 0 (value 10) and -1 on index 1 (value
    // 11). Offset -3 gives index -1, just below the stack, and 1 gives index 3, just past the top
    // cell. The last row is far outside, so both near misses and wild distances are refused.
    const row rows[] = {{-2, true, 10}, {-1, true, 11}, {-3, false, 0}, {1, false, 0}, {-1000000, false, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.offset);
        link = *link_make(LT_CFUNC, 0, 0);
        estack_clear(0);
        g_seen = seen_call{};
        xstk_set_size(stk, 0);
        push(make_cell(BT_INTEGER, INIT, MTXID_BAD, 10));
        push(make_cell(BT_INTEGER, INIT, MTXID_BAD, 11));
        push(make_cell(BT_POINTER, INIT | RELP, MTXID_BAD, static_cast<intptr_t>(r.offset)));
        const int ok = run(OPC_PCCALL, 1, BT_VOID, "ns", "Echo");
        EXPECT_EQ(ok, r.ok ? 1 : 0);
        if (r.ok) {
            ASSERT_EQ(g_seen.calls, 1);
            EXPECT_EQ(g_seen.types[0], CCT_INT);
            EXPECT_EQ(g_seen.values[0], r.value);
            // Three cells were pushed and only the pointer was an argument, so two remain. The
            // cell it pointed at is not consumed.
            EXPECT_EQ(xstk_used(stk), 2);
        } else {
            EXPECT_EQ(g_seen.calls, 0);
            EXPECT_EQ(xstk_used(stk), 3);  // the argument stays
        }
    }
}

TEST_F(CcallTest, UninitialisedArgumentIsRefusedBeforeTheCall) {
    push_ints(1);
    // The first argument is fine and the second is not: one uninitialised cell is enough to refuse
    // the whole call, and neither argument is popped.
    push(make_cell(BT_INTEGER, 0, MTXID_BAD, 0));
    EXPECT_EQ(run(OPC_PCCALL, 2, BT_VOID, "ns", "Echo"), 0);
    EXPECT_EQ(top_id(), 3907);
    EXPECT_EQ(top_severity(), 2);
    EXPECT_EQ(g_seen.calls, 0);
    EXPECT_EQ(xstk_used(stk), 2);
}

// ---- argument limit -----------------------------------------------------------------------------

TEST_F(CcallTest, TenArgumentsPassElevenDoNot) {
    struct row {
        const char* function;
        int argc;
        int result;
        int message;
    };
    // Ten is the last count accepted. The third row breaks two rules at once, an unknown name and
    // eleven arguments, and the message shows which check runs first.
    const row rows[] = {
        {"Echo", 10, 1, 0},
        {"Echo", 11, 0, 3905},
        {"Nothing", 11, 0, 3902},  // the lookup comes first
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.function) + "/" + std::to_string(r.argc));
        link = *link_make(LT_CFUNC, 0, 0);
        estack_clear(0);
        xstk_set_size(stk, 0);
        g_seen = seen_call{};
        push_ints(r.argc);
        EXPECT_EQ(run(OPC_PCCALL, r.argc, BT_VOID, "ns", r.function), r.result);
        EXPECT_EQ(top_id(), r.message);
        if (r.result == 1) {
            EXPECT_EQ(g_seen.argc, 10);
            // The arguments are 1 to 10, so the last slot must hold 10; a limit that was off by
            // one would lose exactly this value.
            EXPECT_EQ(g_seen.values[9], 10);
            EXPECT_EQ(xstk_used(stk), 0);
        } else {
            EXPECT_EQ(g_seen.calls, 0);
            EXPECT_EQ(xstk_used(stk), r.argc);
            if (r.message == 3905) {
                EXPECT_EQ(top_severity(), 1);
            }
        }
    }
}

// ---- results --------------------------------------------------------------------------------------

TEST_F(CcallTest, ResultConversionMatrix) {
    static char text[] = "worker text";
    static bnry* bin = nullptr;
    bin = bnry_create(mtx, "\x01\x02\x03", 3);
    static const int32_t ints[] = {5, 6, 0};
    static const char* strings[] = {"p", "q", nullptr};
    const float fval = 0.75f;
    struct row {
        int code;
        intptr_t value;
        int rvbt;
        int message;  // 0: a cell of base type `bt` is pushed
        int bt;
    };
    // The bits are widened through an unsigned type, so the upper half is zero. 0.75f becomes
    // 0x3F400000.
    const intptr_t fbits = static_cast<intptr_t>(std::bit_cast<uint32_t>(fval));
    // A result must match the declared type, with no conversion between kinds: CCT_INT fits
    // integer, boolean and time, but not float, generic or string. CC_ARRAY_OF joined with a base
    // type declares the element type, and an array of another element type is refused. Codes 5 and
    // 13 are refused as result codes with the same message.
    const row rows[] = {
        {CCT_NONE, 0, BT_INTEGER, 3903, 0},
        {CCT_NONE, 0, BT_STRING, 3903, 0},
        {CCT_INT, -7, BT_INTEGER, 0, BT_INTEGER},
        {CCT_INT, 1, BT_BOOLEAN, 0, BT_BOOLEAN},
        {CCT_INT, 12, BT_TIME, 0, BT_TIME},
        {CCT_INT, 1, BT_FLOAT, 3904, 0},
        {CCT_INT, 1, BT_GENERIC, 3904, 0},
        {CCT_INT, 1, BT_STRING, 3904, 0},
        {CCT_FLOAT, fbits, BT_FLOAT, 0, BT_FLOAT},
        {CCT_FLOAT, fbits, BT_INTEGER, 3904, 0},
        {CCT_STRING, reinterpret_cast<intptr_t>(text), BT_STRING, 0, BT_STRING},
        {CCT_STRING, reinterpret_cast<intptr_t>(text), BT_BINARY, 3904, 0},
        {CCT_STRING, 0, BT_STRING, 3903, 0},  // a null text is a missing result
        {CCT_BINARY, reinterpret_cast<intptr_t>(bin), BT_BINARY, 0, BT_BINARY},
        {CCT_BINARY, reinterpret_cast<intptr_t>(bin), BT_STRING, 3904, 0},
        {CCT_INT_ARRAY, reinterpret_cast<intptr_t>(ints), BT_STRING, 3904, 0},
        {CCT_INT_ARRAY, reinterpret_cast<intptr_t>(ints), static_cast<int>(CC_ARRAY_OF) | BT_STRING, 3904, 0},
        {CCT_STRING_ARRAY, reinterpret_cast<intptr_t>(strings), static_cast<int>(CC_ARRAY_OF) | BT_INTEGER, 3904, 0},
        {CCT_VALUE, 1, BT_GENERIC, 3904, 0},
        {5, 1, BT_INTEGER, 3904, 0},
        {13, 1, BT_INTEGER, 3904, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("code " + std::to_string(r.code) + " declared " + std::to_string(r.rvbt));
        link = *link_make(LT_CFUNC, 0, 0);
        estack_clear(0);
        xstk_set_size(stk, 0);
        // One argument makes both outcomes leave one cell: on failure the argument stays, on
        // success it is popped and the result takes its place. The count alone cannot tell them
        // apart, so the success path also checks the cell's type and contents.
        push_ints(1);
        g_result_type = r.code;
        g_result_value = r.value;
        const int ok = run(OPC_CCALL, 1, r.rvbt, "ns", "Echo");
        if (r.message != 0) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(top_id(), r.message);
            EXPECT_EQ(top_severity(), 1);
            EXPECT_EQ(top_arg(), "Echo");
            EXPECT_EQ(xstk_used(stk), 1);  // the argument stays
            continue;
        }
        ASSERT_EQ(ok, 1);
        ASSERT_EQ(xstk_used(stk), 1);  // argument popped, result pushed
        const dval* top = xstk_top(stk);
        EXPECT_EQ(dval_get_basetype(top), r.bt);
        EXPECT_TRUE(dval_has_init(top));
        if (r.code == CCT_INT || r.code == CCT_FLOAT) {
            // For a float this reads the stored bits as an integer, so 0.75f is checked as
            // 0x3F400000 without any rounding question.
            EXPECT_EQ(dval_get_ival(top), static_cast<int32_t>(r.value));
            EXPECT_EQ(top->owner, MTXID_BAD);
        } else if (r.code == CCT_STRING) {
            const char* copy = dstr_text(static_cast<const dstr*>(dval_get_ptr(top)));
            EXPECT_STREQ(copy, "worker text");
            EXPECT_NE(copy, text);  // copied out of the worker's buffer
            // The copy belongs to the execution context's own memory context, so popping the cell
            // can free it there.
            EXPECT_EQ(top->owner, exec_xcon_mtx(x));
        } else if (r.code == CCT_BINARY) {
            const bnry* copy = static_cast<const bnry*>(dval_get_ptr(top));
            EXPECT_NE(copy, bin);
            ASSERT_EQ(bnry_length(copy), 3);
            EXPECT_EQ(std::memcmp(bnry_data(copy), "\x01\x02\x03", 3), 0);
        }
    }
}

// String results are made to be dropped soon (an assignment replaces the last one at the next
// call); made and dropped many times they leave the context as it was, and those kept outlive the
// rest, moved to another context, grown and freed there, whatever their length.
TEST_F(CcallTest, StringResultsDroppedOrKeptAtEveryLength) {
    const size_t lengths[] = {0, 1, 7, 8, 100, 503, 504, 505, 1000, 5000};
    const MTXID keep = mtx_open(__FILE__, __LINE__);
    ASSERT_NE(keep, MTXID_BAD);
    for (size_t len : lengths) {
        SCOPED_TRACE("length " + std::to_string(len));
        link = *link_make(LT_CFUNC, 0, 0);
        xstk_set_size(stk, 0);
        const MTXID m = exec_xcon_mtx(x);
        ASSERT_NE(m, MTXID_BAD);
        // Taken before the first call of this length, so the later comparison covers the 600 calls
        // alone and not what the fixture already holds.
        const size_t held = mtx_blocks_held(m);
        std::vector<std::string> texts;
        std::vector<dstr*> kept;
        for (int i = 0; i < 600; ++i) {
            std::string text(len, static_cast<char>('a' + i % 26));
            // The first letter is made upper case so that a damaged start shows up; for i = 27 and
            // length 8 the text is "Bbbbbbbb". Length 0 has no first character to change.
            if (len > 0) text[0] = static_cast<char>('A' + i % 26);
            g_result_type = CCT_STRING;
            // The result points into a local string that lives only for this round. The cell must
            // hold its own copy by the time the call returns.
            g_result_value = reinterpret_cast<intptr_t>(text.c_str());
            push_ints(1);
            ASSERT_EQ(run(OPC_CCALL, 1, BT_STRING, "ns", "Echo"), 1);
            ASSERT_EQ(xstk_used(stk), 1);
            dval* top = xstk_top(stk);
            auto* s = static_cast<dstr*>(dval_get_ptr(top));
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(static_cast<size_t>(dstr_length(s)), len);
            ASSERT_EQ(std::string(dstr_text(s)), text);
            // Keeps rounds 7, 57 and so on up to 557: 12 strings of the 600, spread among the 588
            // that are dropped.
            if (i % 50 == 7) {
                // Kept: handed to another context, as a returned value is.
                ASSERT_EQ(mtx_move(keep, m, s), 1);
                // After the move the string belongs to the other context, so the stack cell is
                // overwritten with a plain integer. Without that, the pop below would try to free
                // a string that the first context no longer holds.
                kept.push_back(s);
                texts.push_back(text);
                *top = make_cell(BT_INTEGER, INIT, MTXID_BAD, 0);
            }
            ASSERT_EQ(exec_pop(stk, 1), 1);
        }
        // The dropped strings were freed by the pops and the kept ones moved away, so the context
        // is back to its starting count. A result left behind by any round would raise it.
        EXPECT_EQ(mtx_blocks_held(m), held);
        for (size_t k = 0; k < kept.size(); ++k) {
            EXPECT_EQ(std::string(dstr_text(kept[k])), texts[k]);
            // Growing may move the string, so from here only the returned pointer is used, and
            // that one is freed.
            dstr* grown = dstr_append(keep, kept[k], "+tail", 5);
            ASSERT_NE(grown, nullptr);
            EXPECT_EQ(std::string(dstr_text(grown)), texts[k] + "+tail");
            EXPECT_EQ(dstr_free(keep, grown), 1);
        }
        EXPECT_EQ(mtx_blocks_held(keep), 0u);
    }
    mtx_destroy(keep);
}

TEST_F(CcallTest, ArrayResults) {
    const dval_container_slots* s = dval_container_slots_of(BT_ARRAY);
    static const int32_t ints[] = {5, 6, 0};
    // As results, float arrays are plain bit patterns ended by a zero word. As arguments they come
    // in a counted struct, so the two directions do not share one layout.
    static const uint32_t floats[] = {std::bit_cast<uint32_t>(0.5f), std::bit_cast<uint32_t>(2.0f), 0};
    static const char* strings[] = {"p", "q", "r", nullptr};
    static bnry* bins[3] = {};
    bins[0] = bnry_create(mtx, "b", 1);
    intptr_t binlist[] = {reinterpret_cast<intptr_t>(bins[0]), 0};
    struct row {
        int code;
        intptr_t value;
        int rvbt;
        int count;
        int elem_bt;
    };
    const int arr = static_cast<int>(CC_ARRAY_OF);
    // A plain BT_ARRAY declaration takes the element type from the result code, so integers give
    // BT_INTEGER. With an element type declared, that type is used: the same integers under BT_CV
    // become BT_CV elements.
    const row rows[] = {
        {CCT_INT_ARRAY, reinterpret_cast<intptr_t>(ints), BT_ARRAY, 2, BT_INTEGER},
        {CCT_INT_ARRAY, reinterpret_cast<intptr_t>(ints), arr | BT_CV, 2, BT_CV},
        {CCT_FLOAT_ARRAY, reinterpret_cast<intptr_t>(floats), arr | BT_FLOAT, 2, BT_FLOAT},
        {CCT_STRING_ARRAY, reinterpret_cast<intptr_t>(strings), BT_ARRAY, 3, BT_STRING},
        {CCT_BINARY_ARRAY, reinterpret_cast<intptr_t>(binlist), arr | BT_BINARY, 1, BT_BINARY},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.code);
        // Calls the converter directly, without the dispatcher or the stack, and names the context
        // the array is to be made in.
        ccall_result res{"Arr", r.code, r.value, mtx};
        dval* cell = ccall_convert_result(&res, r.rvbt);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(dval_get_basetype(cell), BT_ARRAY);
        EXPECT_EQ(s->count(cell), r.count);
        // Index -1 is accepted and gives a cell that carries the element type; index 0 is the
        // first real element. Both must agree on the type.
        EXPECT_EQ(dval_get_basetype(s->elem(cell, -1)), r.elem_bt);
        EXPECT_EQ(dval_get_basetype(s->elem(cell, 0)), r.elem_bt);
    }
}

TEST_F(CcallTest, ProcedureCallOrVoidDeclarationTakesNoResult) {
    for (int family : {OPC_PCCALL, OPC_CCALL}) {
        SCOPED_TRACE(family);
        link = *link_make(LT_CFUNC, 0, 0);
        xstk_set_size(stk, 0);
        push_ints(2);
        // Two separate reasons to expect no result: a procedure call ignores even a declared
        // integer, and a function call declared void wants none. The same empty result under a
        // CCALL declared integer would give 3903.
        const int rvbt = family == OPC_CCALL ? BT_VOID : BT_INTEGER;
        ASSERT_EQ(run(family, 2, rvbt, "ns", "Echo"), 1);  // no result stored: fine
        EXPECT_EQ(xstk_used(stk), 0);
    }
}

TEST_F(CcallTest, FailingBindingLeavesItsReportAndTheArguments) {
    push_ints(2);
    EXPECT_EQ(run(OPC_CCALL, 2, BT_INTEGER, "ns", "Failing"), 0);
    EXPECT_EQ(top_id(), 3901);
    EXPECT_EQ(top_arg(), "Failing");
    EXPECT_EQ(xstk_used(stk), 2);
    // The arguments were left on the stack by the failure, so the call can be repeated without
    // pushing them again. A failing binding does not undo the link; only a failed lookup leaves it
    // unresolved.
    EXPECT_EQ(run(OPC_CCALL, 2, BT_INTEGER, nullptr, nullptr), 0);  // stays linked
    EXPECT_EQ(testhooks::ccall_search_count(), 1);
}

// ---- abort flag -----------------------------------------------------------------------------------

TEST_F(CcallTest, AbortRequestedDuringTheCallFailsItOnce) {
    push_ints(1);
    g_set_abort = true;
    g_result_type = CCT_INT;
    g_result_value = 3;
    // The binding returns 1 and has stored a valid result, yet the call fails: the flag is checked
    // after the binding and overrides its success. The result is dropped and the argument stays.
    EXPECT_EQ(run(OPC_CCALL, 1, BT_INTEGER, "ns", "Echo"), 0);
    EXPECT_EQ(top_id(), 3906);
    EXPECT_EQ(top_severity(), 0);
    // The dispatcher clears the flag when it reports the abort; otherwise every later call would
    // fail as well.
    EXPECT_EQ(ccall_abort_requested, 0);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(xstk_used(stk), 1);

    g_set_abort = false;
    estack_clear(0);
    // Runs again on the argument the aborted call left behind. The top is now the result 3 in
    // place of the argument 1.
    EXPECT_EQ(run(OPC_CCALL, 1, BT_INTEGER, nullptr, nullptr), 1);
    EXPECT_EQ(dval_get_ival(xstk_top(stk)), 3);
}

// ---- trace filters --------------------------------------------------------------------------------

TEST(CcallTraceFilter, NeverTracedPrefixesAndHiddenResults) {
    struct row {
        const char* name;
        int never;
    };
    // The names are matched by prefix and with case: a longer name with a listed start is never
    // traced, while one that is a letter short or differs in case is traced as usual.
    const row rows[] = {
        {"Net_Ccall", 1},
        {"Net_Ccall_Exec", 1},
        {"Arfc_vrkrc_write_password", 1},
        {"Arfc_vrkrc_read_password_x", 1},
        {"Arfc_vrkrc_read_passwor", 0},
        {"Net_CcalL", 0},
        {"Net_Ping", 0},
        {"Tavio_fgetpassword", 0},
    };
    for (const row& r : rows) EXPECT_EQ(ccall_never_traced(r.name), r.never) << r.name;
    // Module and function must both match for a result to be hidden. The same function name under
    // another module is not covered.
    EXPECT_EQ(ccall_result_hidden("tavio", "Tavio_fgetpassword"), 1);
    EXPECT_EQ(ccall_result_hidden("tavio", "Tavio_fgets"), 0);
    EXPECT_EQ(ccall_result_hidden("tavlib", "Tavio_fgetpassword"), 0);
}

TEST_F(CcallTest, TraceLinesFollowTheFilters) {
    exec_start_trace();
    struct row {
        const char* module;
        const char* function;
        bool lines;
        bool result;
    };
    // The three rows are the three possible outcomes: fully traced, no lines at all, and both
    // lines present but without the returned text.
    const row rows[] = {
        {"ns", "Echo", true, true},
        {"Net", "Net_Ccall_Ping", false, false},
        {"tavio", "Tavio_fgetpassword", true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.function);
        link = *link_make(LT_CFUNC, 0, 0);
        xstk_set_size(stk, 0);
        // The argument is an integer, so the text searched for in the output can come only from
        // the result.
        push_ints(1);
        g_result_type = CCT_STRING;
        g_result_value = reinterpret_cast<intptr_t>("s3cret");
        testing::internal::CaptureStderr();
        const int ok = run(OPC_CCALL, 1, BT_STRING, r.module, r.function);
        const std::string out = testing::internal::GetCapturedStderr();
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(out.find(std::string("calling C:") + r.function) != std::string::npos, r.lines) << out;
        EXPECT_EQ(out.find(std::string("return from C:") + r.function) != std::string::npos, r.lines) << out;
        EXPECT_EQ(out.find("s3cret") != std::string::npos, r.result) << out;
        if (r.lines) {
            // Every line ends once: call line and return line.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
        }
    }
    // Tracing is switched on and off by calls that take no context, so it is turned off again
    // before other tests run.
    exec_stop_trace();
}

}  // namespace
