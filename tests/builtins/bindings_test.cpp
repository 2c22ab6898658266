// The builtin tables: master order, unique keys, and the binding pattern of every declared row.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "builtins/bindings.h"
#include "builtins/tavio.h"
#include "host/hostpath.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "runtime/value/dstr.h"
#include "runtime/xstk.h"
#include "support/test_files.h"
#include "tav/ccall.h"
#include "tav/obj/orec.h"
#include "tav/trace.h"
#include "tav/xcon.h"

namespace {

// The index of a name here is also its index in kRows, in builtins_namespaces() and in
// builtins_tables(). The tests rely on two fixed positions, 0 for tavio and 16 for dbi, so a
// namespace inserted earlier shifts them.
const char* const kMasterOrder[BUILTIN_NAMESPACES] = {"tavio", "tavlib", "clib",  "emi",  "rfc",     "unix",
                                                      "options", "FileSys", "Path", "RPath", "Env",   "Net",
                                                      "pref",  "prod",   "res",  "dbutils", "dbi", "acs"};

// Rows per namespace, in the master order: 382 in all.
const int kRows[BUILTIN_NAMESPACES] = {30, 85, 11, 10, 34, 28, 7, 7, 55, 11, 15, 3, 12, 14, 1, 4, 41, 14};
// Kept as a separate number from the counts above, so that a changed row count must be entered in
// both places. Two tests reach it by different walks: one adds up the declared counts, the other
// counts table rows.
const int kAllRows = 382;

// The repository namespace's rows in their listed order.
const char* const kDbiOrder[] = {
    "Dbi_init", "Dbi_open", "Dbi_close", "Dbi_cancel_tx", "Dbi_commit_tx", "Dbi_start_tx", "Dbi_query_cvs",
    "Dbi_query_subprojs", "Dbi_cache_cvs", "Dbi_query_relationships", "Dbi_platform", "Dbi_uncache",
    "Dbi_version", "Dbi_set_perm_cache_mode", "Dbi_get_perm_cache", "Dbi_set_perm_cache",
    "Dbi_db_perm_cache_state", "Dbi_set_db_perm_cache_state", "Dbi_pts_browse_query", "Dbi_valid_cv_partname",
    "Dbi_valid_cv_partname_quiet", "Dbi_valid_attr_name", "Dbi_bsites_by_cvtype", "Dbi_children_bindtime_ary",
    "Dbi_children_bs_count_ary", "Dbi_get_project_member_info", "Dbi_get_project_member_info_bs",
    "Dbi_get_project_cachefile_info", "Dbi_get_uniq_projnames", "Dbi_get_uniq_versions", "Dbi_get_max_instance",
    "Dbi_child_by_name", "Dbi_bsites_bindings_attrs_query", "Dbi_bsites_bindings_attrs_getcvs",
    "Dbi_bsites_bindings_attrs_getbsites", "Dbi_bsites_bindings_attrs_getattrs", "Dbi_get_release_id",
    "Dbi_get_acc_key", "Dbi_get_max_acckeys", "Dbi_get_acc_key_name", "Dbi_set_local_dbid",
};

// Gives the text of the argument held by the top error entry. A missing entry, argument or text
// gives an empty string, so a comparison fails cleanly instead of building a std::string from
// null.
std::string top_arg() {
    const estack_entry* e = estack_top();
    return e != nullptr && e->args != nullptr && e->args->text != nullptr ? e->args->text : "";
}

// A word for each code that a well-typed call would carry (never dereferenced by these tests,
// because every call made here fails its checks before the worker runs).
int other_code(int code) { return code == CCT_INT ? CCT_STRING : CCT_INT; }

class BindingsTest : public ::testing::Test {
protected:
    // The dispatcher keeps its tables between tests. The reset lets one test see a lookup fail
    // before builtins_init, and it is why the tests that look rows up by key call builtins_init
    // themselves.
    void SetUp() override {
        testhooks::ccall_reset();
        estack_clear(0);
    }
    void TearDown() override { estack_clear(0); }
};

// Walks the null-terminated table and the counted declaration rows of each namespace in step, so a
// row that is missing, added or moved on one side shows up at its index.
TEST_F(BindingsTest, TablesStandInMasterOrderAndMatchTheirDeclarations) {
    const builtin_namespace* spaces = builtins_namespaces();
    const builtin_entry* const* tables = builtins_tables();
    int total = 0;
    for (int n = 0; n < BUILTIN_NAMESPACES; ++n) {
        SCOPED_TRACE(kMasterOrder[n]);
        EXPECT_STREQ(spaces[n].ns, kMasterOrder[n]);
        // Fatal, unlike the checks around it, because the loop below walks this table with the
        // declarations of the same namespace.
        ASSERT_EQ(tables[n], spaces[n].table);
        EXPECT_EQ(spaces[n].count, kRows[n]);
        total += spaces[n].count;
        int rows = 0;
        for (const builtin_entry* e = tables[n]; e->key != nullptr; ++e, ++rows) {
            const builtin_decl& d = spaces[n].rows[rows];
            // This compares pointers, not text: the table row and its declaration must share one
            // key string. EXPECT_STREQ is used where equal text is enough.
            EXPECT_EQ(e->key, d.key);
            EXPECT_EQ(e->binding, d.binding);
            EXPECT_STREQ(d.ns, kMasterOrder[n]);
            // The key is the namespace, a colon and the bare name, as in "tavio:Tavio_print". The
            // bindings report the bare name alone in their errors.
            EXPECT_EQ(std::string(d.key), std::string(d.ns) + ":" + d.name);
        }
        EXPECT_EQ(rows, spaces[n].count);
        // After the loop rows is the index of the terminator, whose binding must be null as well
        // as its key.
        EXPECT_EQ(tables[n][rows].binding, nullptr);
    }
    // The list of tables ends with a null pointer too, and the key walk in the next test stops on
    // it.
    EXPECT_EQ(tables[BUILTIN_NAMESPACES], nullptr);
    EXPECT_EQ(kAllRows, total);
    const builtin_namespace& dbi = spaces[16];
    ASSERT_STREQ("dbi", dbi.ns);
    // Checked before the loop because dbi.count bounds the index into kDbiOrder. Both must be 41.
    ASSERT_EQ(static_cast<int>(std::size(kDbiOrder)), dbi.count);
    for (int i = 0; i < dbi.count; ++i) EXPECT_STREQ(kDbiOrder[i], dbi.rows[i].name) << i;
}

TEST_F(BindingsTest, KeysAreUniqueAcrossAllTables) {
    std::set<std::string> keys;
    int total = 0;
    for (const builtin_entry* const* t = builtins_tables(); *t != nullptr; ++t) {
        // The total rises for a repeated key as well, so a duplicate fails the insert check
        // without also upsetting the row count.
        for (const builtin_entry* e = *t; e->key != nullptr; ++e, ++total) {
            EXPECT_TRUE(keys.insert(e->key).second) << "twice: " << e->key;
        }
    }
    EXPECT_EQ(kAllRows, total);
}

TEST_F(BindingsTest, InitInstallsTheTablesInTheDispatcher) {
    // Nothing is installed yet, since SetUp has reset the dispatcher.
    EXPECT_EQ(ccall_find("tavio:Tavio_print"), nullptr);
    builtins_init();
    EXPECT_EQ(ccall_get_tables(), builtins_tables());
    const builtin_entry* row = ccall_find("tavio:Tavio_print");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->binding, builtins_namespaces()[0].rows[0].binding);
    // Lookup is case-sensitive in both halves of the key: first the namespace is miswritten, then
    // the name.
    EXPECT_EQ(ccall_find("Tavio:Tavio_print"), nullptr);
    EXPECT_EQ(ccall_find("tavio:tavio_print"), nullptr);
    // Trace lines go where the personal log sends the error stream.
    EXPECT_EQ(exec_trace_stream(), stderr);
    std::string dir = testing::TempDir() + "bindings_XXXXXX";
    // mkdtemp writes the final name over the XXXXXX in place, so the cleanup object below must be
    // made after it to get the real directory.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    remove_on_exit cleanup(dir);
    std::string log;
    // The log builtin is given the path in its Windows form, so the host path is converted first.
    ASSERT_EQ(host_to_windows((dir + "/trace.log").c_str(), log), 0);
    Tavio_set_personal_logfile(log.c_str());
    FILE* trace = exec_trace_stream();
    EXPECT_NE(trace, stderr);
    // Both calls must give the same stream, which shows that tracing follows the log and does not
    // open one of its own.
    EXPECT_EQ(trace, tavio_log_stream(stderr));
    // Drops the log set above, so that later tests do not inherit the redirected stream.
    testhooks::tavio_reset();
}

// Every row: a wrong count gives 3900 and a wrong type in any position gives 3901, both naming the
// bare name, and neither runs the worker nor stores a result.
TEST_F(BindingsTest, EveryRowChecksCountAndTypesFirstToLast) {
    const builtin_namespace* spaces = builtins_namespaces();
    for (int n = 0; n < BUILTIN_NAMESPACES; ++n) {
        for (int i = 0; i < spaces[n].count; ++i) {
            const builtin_decl& d = spaces[n].rows[i];
            SCOPED_TRACE(d.key);
            // The arrays must hold one more than the longest argument list, because the count
            // check below also passes argc + 1. Eleven slots cover rows of up to ten arguments.
            int types[11] = {};
            intptr_t values[11] = {};
            for (int a = 0; a < d.argc; ++a) types[a] = d.args[a];

            // A row with one argument is tried with 2 and then 0. A row with none is tried with 1
            // only, as -1 is skipped.
            for (int argc : {d.argc + 1, d.argc - 1}) {
                if (argc < 0) continue;
                estack_clear(0);
                ccall_result r{nullptr, CCT_NONE, 0, MTXID_BAD};
                EXPECT_EQ(d.binding(&r, argc, types, values), 0);
                // The name starts as null in the record, so the binding must fill it in before it
                // checks anything, even for a call it refuses.
                EXPECT_STREQ(r.name, d.name);
                EXPECT_EQ(estack_top_id(0), 3900);
                EXPECT_EQ(estack_top_severity(0), 1);
                EXPECT_EQ(top_arg(), d.name);
                EXPECT_EQ(r.type, CCT_NONE);
            }
            for (int a = 0; a < d.argc; ++a) {
                estack_clear(0);
                int wrong[11] = {};
                for (int k = 0; k < d.argc; ++k) wrong[k] = d.args[k];
                // Only position a is spoiled here, and every position before it keeps its declared
                // type. The error therefore has to come from a check that got as far as a.
                wrong[a] = other_code(d.args[a]);
                // A later mismatch too: the first one is reported, once.
                if (a + 1 < d.argc) wrong[a + 1] = other_code(d.args[a + 1]);
                ccall_result r{nullptr, CCT_NONE, 0, MTXID_BAD};
                EXPECT_EQ(d.binding(&r, d.argc, wrong, values), 0);
                EXPECT_STREQ(r.name, d.name);
                EXPECT_EQ(estack_top_id(0), 3901);
                EXPECT_EQ(estack_top_severity(0), 1);
                EXPECT_EQ(top_arg(), d.name);
                // Popping one entry must leave the stack empty. With three arguments and a = 0,
                // positions 0 and 1 are both wrong, and a binding that went on after the first
                // mismatch would leave a second entry.
                estack_pop(0);
                EXPECT_EQ(estack_top_id(0), 0);
                EXPECT_EQ(r.type, CCT_NONE);
            }
        }
    }
}

TEST_F(BindingsTest, PrintBindingChecks) {
    // "tavio:Tavio_print" with two arguments, then with one integer argument.
    const builtin_entry* row = builtins_tables()[0];
    ASSERT_STREQ(row->key, "tavio:Tavio_print");
    const int two[] = {CCT_STRING, CCT_STRING};
    // Argument words are plain intptr_t: a string travels as its pointer, an integer as the value
    // itself. The type codes beside them are all the binding has to tell the two apart.
    const intptr_t words[] = {reinterpret_cast<intptr_t>("a"), reinterpret_cast<intptr_t>("b")};
    ccall_result r{nullptr, CCT_NONE, 0, MTXID_BAD};
    EXPECT_EQ(row->binding(&r, 2, two, words), 0);
    EXPECT_EQ(estack_top_id(0), 3900);
    EXPECT_EQ(top_arg(), "Tavio_print");
    const int one_int[] = {CCT_INT};
    const intptr_t five[] = {5};
    EXPECT_EQ(row->binding(&r, 1, one_int, five), 0);
    EXPECT_EQ(estack_top_id(0), 3901);
    EXPECT_EQ(top_arg(), "Tavio_print");

    // A void builtin leaves the result record as the dispatcher set it, apart from the name.
    estack_clear(0);
    const int one_string[] = {CCT_STRING};
    const intptr_t text[] = {reinterpret_cast<intptr_t>("")};
    // The values 1234 and 77 are markers. A binding that wrote a result or an mtx for a void
    // builtin would overwrite them.
    ccall_result ok{nullptr, CCT_NONE, 1234, 77};
    EXPECT_EQ(row->binding(&ok, 1, one_string, text), 1);
    EXPECT_STREQ(ok.name, "Tavio_print");
    EXPECT_EQ(ok.type, CCT_NONE);
    EXPECT_EQ(ok.value, 1234);
    EXPECT_EQ(ok.mtx, 77);
    EXPECT_EQ(estack_top_id(0), 0);
}

TEST_F(BindingsTest, IntegerLikeArgumentsAndIntegerResult) {
    builtins_init();
    const builtin_entry* row = ccall_find("unix:Unix_set_fd_limit");
    ASSERT_NE(row, nullptr);
    // Any integer-like cell (a boolean, a compver) reaches the binding as code 1; the result is
    // stored as code 1.
    for (int bt : {BT_INTEGER, BT_BOOLEAN, BT_CV}) {
        // The cell holds 1 under each of the three types, and only the type changes. Here the
        // checks pass, so the worker does run, and its return value 1 is what lands in the record.
        SCOPED_TRACE(bt);
        dval cell{};
        dval_set(&cell, bt, INIT, MTXID_BAD, 1);
        int type = 0;
        intptr_t word = 0;
        ASSERT_EQ(ccall_convert_args(MTXID_BAD, &cell, &type, &word), 1);
        ccall_result r{nullptr, CCT_NONE, 0, MTXID_BAD};
        ASSERT_EQ(row->binding(&r, 1, &type, &word), 1);
        EXPECT_EQ(r.type, CCT_INT);
        EXPECT_EQ(r.value, 1);
    }
    // A generic-marked integer is a value cell (code 11): refused.
    dval generic{};
    dval_set(&generic, BT_INTEGER, INIT, MTXID_BAD, 1);
    dval_set_generic(&generic, 1);
    int type = 0;
    intptr_t word = 0;
    // The conversion itself still succeeds for the marked cell. The refusal comes from the
    // binding, which sees a code other than the integer one.
    ASSERT_EQ(ccall_convert_args(MTXID_BAD, &generic, &type, &word), 1);
    ccall_result r{nullptr, CCT_NONE, 0, MTXID_BAD};
    EXPECT_EQ(row->binding(&r, 1, &type, &word), 0);
    EXPECT_EQ(estack_top_id(0), 3901);
    EXPECT_EQ(top_arg(), "Unix_set_fd_limit");
}

// Through the dispatcher: a void builtin called for a value misses its result; as a procedure it
// runs.
TEST_F(BindingsTest, VoidBuiltinThroughTheDispatcher) {
    builtins_init();
    const MTXID mtx = mtx_open(__FILE__, __LINE__);
    xstk* stk = xstk_create(mtx);
    xcon* x = exec_create_xcon(mtx, -1, stk);
    ASSERT_NE(x, nullptr);
    struct row {
        int family;
        int rvbt;
        int result;
        int message;
    };
    // The family and return type go into the instruction word, and the other two fields are the
    // expected outcome. The string call must fail with 3903, the void procedure call must succeed
    // with no message.
    const row rows[] = {{OPC_CCALL, BT_STRING, 0, 3903}, {OPC_PCCALL, BT_VOID, 1, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.family);
        estack_clear(0);
        // The failed first case leaves its argument on the stack, so the stack is emptied before
        // each case to make the count at the end meaningful.
        xstk_set_size(stk, 0);
        dval arg{};
        dval_set(&arg, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(dstr_create(mtx, "printed\n", 0)));
        ASSERT_EQ(xstk_push(stk, &arg, 1), 1);
        // A single instruction stands in for a compiled call: it carries the family, an argument
        // count of 1 and the wanted return type. The program counter is pointed at it so that the
        // dispatcher can read them.
        inst code{inst_make_word(r.family, 1, inst_mode_byte_of(AMT_SEGMENT, 0), r.rvbt), 0};
        exec_xcon_set_pc(x, &code);
        // The link is copied into a local, made anew for each case, so that whatever resolving
        // does to it cannot carry over from the first case to the second.
        link_rec link = *link_make(LT_CFUNC, 0, 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ccall_resolve(x, &link, "tavio", "Tavio_print"), r.result);
        // The text appears in both cases. The missing result is found only after the worker has
        // run, so a failed call does not mean that its side effects were held back.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "printed\n");
        EXPECT_EQ(estack_top_id(0), r.message);
        if (r.message != 0) {
            EXPECT_EQ(top_arg(), "Tavio_print");
        }
        // A successful call takes its argument off the stack, leaving 0 cells. A failed one leaves
        // that 1 cell in place.
        EXPECT_EQ(xstk_used(stk), r.result == 1 ? 0 : 1);
    }
}

}  // namespace
