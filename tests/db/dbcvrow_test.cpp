// Object-version rows and their acceleration keys: creating, checking and deleting rows, the column
// writers with their NULL rules and cache updates, releases and their name cache, name parts, and
// the acceleration-key columns of compver.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "db/dbcv.h"
#include "db/dbcvacc.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "platform/strtok.h"
#include "runtime/estack.h"
#include "support/db_fixture.h"
#include "support/estack_drain.h"

namespace dbcvrow_test {

using testhooks::SqlcOp;

using testsupport::drain;
using testsupport::Pushed;

// Keeps only the message numbers, in the order they were pushed, for tests that don't care about
// the arguments. An empty stack gives an empty vector.
std::vector<int> ids_of(const std::vector<Pushed>& v) {
    std::vector<int> out;
    for (const Pushed& p : v) out.push_back(p.msg);
    return out;
}

// The match is on the whole entry, so the argument must use the log's own spacing, as in "values (
// ? , ? )". A text spaced differently counts 0, which would make an expectation of 0 pass without
// proving anything.
int logged(const std::string& entry) {
    const auto& log = testhooks::sqlc_log();
    return static_cast<int>(std::count(log.begin(), log.end(), entry));
}

// These modules keep state in the process rather than in the database, so rolling back a
// transaction doesn't clear it. The tests count statement executions and check the release cursor
// from a known start, and both depend on this.
void reset() {
    testhooks::dbcv_reset();
    testhooks::dbcvrow_reset();
    testhooks::dbcvacc_reset();
    testhooks::estack_reset();
    testhooks::strtok_reset();
}

// Each test runs in the transaction that SetUp opens. Tests therefore write rows freely, with
// plain SQL as well as through the dbcv calls, and leave the clean-up to TearDown.
class CvRows : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        reset();
        ASSERT_EQ(1, dbt_start());
    }
    void TearDown() override {
        // The check covers a SetUp that stopped before dbt_start succeeded. The cancel has to come
        // before DbTest::TearDown, while the fixture's database is still there to take it.
        if (dbt_intransac()) dbt_cancel(1);
        DbTest::TearDown();
        reset();
    }
    // Fixes the columns most tests don't look at: subsystem "fx", version "1", owner "alice",
    // status "225" and is_product -1, which is stored as NULL. Name and type are left to the
    // caller, so two calls with the same name and type collide. Returns the new id, or 0 when the
    // row can't be created.
    int32_t create(const std::string& name, const char* release = nullptr, const char* cvtype = "file") {
        return dbcv_create("fx", cvtype, name.c_str(), "1", "alice", "225", 100, 0, 0, -1, 3, 0, release);
    }
    // Reads one column of one row as text. A negative indicator gives "NULL" and a return code
    // other than 0 gives "none", so a missing row and a NULL column stay distinct. A negative code
    // also fails the test, with the query and the message shown.
    std::string text(const std::string& query) {
        char buf[512] = "";
        int16_t ind = 0;
        sqlc::Desc out;
        out.varchar(buf, sizeof buf, &ind);
        const int rc = sqlc::select_static(query, nullptr, out);
        EXPECT_LE(0, rc) << query << ": " << sqlc::status().message;
        return rc == 0 ? (ind < 0 ? "NULL" : buf) : "none";
    }
    // The acceleration key column of a row, -1 for NULL.
    int32_t key_column(int32_t cv, int n) {
        return value("select acc_key_" + std::to_string(n) + " from compver where id = " + std::to_string(cv));
    }
};

// ---------------------------------------------------------------------------------------------
// Acceleration keys

TEST_P(CvRows, AttributesWithoutAColumnLeaveTheRowAlone) {
    // Keys beyond the ten columns have none.
    exec("insert into control (id, info) values (3, '0112')");
    // Eleven attributes, k0 to k10, go into control rows 10 to 20, while compver has just the ten
    // columns acc_key_0 to acc_key_9. That makes k10 a known attribute that has no column.
    for (int k = 0; k <= 10; ++k)
        exec("insert into control (id, info) values (" + std::to_string(10 + k) + ", 'k" + std::to_string(k) + "')");
    // The control rows were written with plain SQL, so anything dbu loaded earlier has to be
    // dropped before the index lookup can see the new names.
    testhooks::dbu_forget_loaded();
    ASSERT_EQ(10, dbu_acckey_index("k10"));
    const int32_t cv = create("a.c");
    testhooks::sqlc_record(true);
    // Two different ways to have no column: "colour" is not among the inserted attributes, and k10
    // has index 10, one past the last column. Both count as success, for a value and for null, and
    // neither may run a statement.
    for (const char* name : {"colour", "k10"}) {
        SCOPED_TRACE(name);
        testhooks::sqlc_clear_log();
        EXPECT_EQ(1, dbcv_update_acc_keys(cv, name, "red"));
        EXPECT_EQ(1, dbcv_update_acc_keys(cv, name, nullptr));
        EXPECT_TRUE(testhooks::sqlc_log().empty());
    }
    // The upper boundary: index 9 is the last one with a column, so here a key really is written.
    EXPECT_EQ(1, dbcv_update_acc_keys(cv, "k9", "red"));
    EXPECT_LT(0, key_column(cv, 9));
    EXPECT_TRUE(drain().empty());
}

TEST_P(CvRows, OneAcckeysRowPerPairSharedByVersions) {
    const int32_t a = create("a.c"), b = create("b.c");
    const int n = dbu_acckey_index("platform");
    // The index is also the column number: platform is acc_key_4. Other tests write this 4, and 6
    // for crstatus, as literals.
    ASSERT_EQ(4, n);
    // A pair that isn't stored gives 0, which is no error. A failed lookup gives -1 instead.
    EXPECT_EQ(0, dbcv_get_acc_key("platform", "linux"));
    ASSERT_EQ(1, dbcv_update_acc_keys(a, "platform", "linux"));
    const int32_t key = dbcv_get_acc_key("platform", "linux");
    EXPECT_LT(0, key);
    EXPECT_EQ(key, key_column(a, n));
    // Recording starts after the first update, so the insertion made for a is not in the log. The
    // count of 0 below then shows that b found the existing pair and took over its key.
    testhooks::sqlc_record(true);
    ASSERT_EQ(1, dbcv_update_acc_keys(b, "platform", "linux"));
    EXPECT_EQ(0, logged("execute insert into acckeys ( attr_name , attr_value ) values ( ? , ? )"));
    EXPECT_EQ(key, key_column(b, n));
    EXPECT_EQ(1, value("select count(*) from acckeys"));
    // The statements of a column are made for the call and freed.
    EXPECT_EQ(1, logged("free update_acc_key"));
    // Another value is another pair; the same value of another attribute too.
    ASSERT_EQ(1, dbcv_update_acc_keys(b, "platform", "hpux"));
    ASSERT_EQ(1, dbcv_update_acc_keys(b, "crstatus", "linux"));
    // The three pairs are platform/linux, platform/hpux and crstatus/linux. The platform/linux row
    // is still there although b has moved on to hpux.
    EXPECT_EQ(3, value("select count(*) from acckeys"));
    EXPECT_NE(key, key_column(b, n));
    EXPECT_EQ(dbcv_get_acc_key("crstatus", "linux"), key_column(b, 6));
    // The object-version cache does not hold these columns.
    EXPECT_EQ(nullptr, dbcv_lookup(a, 0));
}

TEST_P(CvRows, NullClearsTheColumnAndEmptyValuesShareOneKey) {
    const int32_t a = create("a.c"), b = create("b.c");
    ASSERT_EQ(1, dbcv_update_acc_keys(a, "platform", "linux"));
    // A null value empties the column, whereas the empty string further down is a value with a key
    // of its own.
    ASSERT_EQ(1, dbcv_update_acc_keys(a, "platform", nullptr));
    EXPECT_EQ(-1, key_column(a, 4));
    testhooks::sqlc_record(true);
    ASSERT_EQ(1, dbcv_update_acc_keys(a, "platform", ""));
    ASSERT_EQ(1, dbcv_update_acc_keys(b, "platform", ""));
    // The update of a inserts the pair and the update of b finds it, so there is one insertion for
    // two calls.
    EXPECT_EQ(1, logged("execute insert into acckeys ( attr_name , attr_value ) values ( ? , ? )"));
    const int32_t key = key_column(a, 4);
    EXPECT_LT(0, key);
    EXPECT_EQ(key, key_column(b, 4));
    EXPECT_EQ(key, dbcv_get_acc_key("platform", ""));
    EXPECT_EQ(key, dbcv_get_acc_key("platform", nullptr));
    // The empty value is stored as NULL. In SQL an equality test never matches NULL, so this pair
    // can't be found by the comparison that serves ordinary values. The lookup uses a separate
    // cursor for it, acc_ekey_qid_c.
    EXPECT_EQ(1, value("select count(*) from acckeys where attr_name = 'platform' and attr_value is null"));
    // An empty value stored as '' by an older writer is found as well.
    exec("insert into acckeys (acc_key, attr_name, attr_value) values (50000, 'crstatus', '')");
    // The key 50000 was set by hand to tell this row from one the update might insert. Finding it
    // in b shows that the '' row was reused and no second row with NULL was added.
    ASSERT_EQ(1, dbcv_update_acc_keys(b, "crstatus", ""));
    EXPECT_EQ(50000, key_column(b, 6));
}

TEST_P(CvRows, DuplicateInsertionLooksTheKeyUpAgain) {
    const int32_t a = create("a.c");
    const char* insert = "insert into acckeys ( attr_name , attr_value ) values ( ? , ? )";
    testhooks::sqlc_record(true);
    // Acts out another writer storing the pair between lookup and insertion. The sequence is:
    // lookup finds nothing, insertion reports a duplicate, second lookup finds nothing because no
    // row was really added, second insertion succeeds. Hence two executions of the lookup cursor
    // and one row in acckeys.
    testhooks::sqlc_inject(insert, SqlcOp::Execute, 1, sqlc::SQL_DUPKEY, sqlc::ISAM_DUPKEY);
    ASSERT_EQ(1, dbcv_update_acc_keys(a, "platform", "linux"));
    EXPECT_EQ(2, testhooks::sqlc_counts("acc_nekey_qid_c").execute);
    EXPECT_EQ(1, value("select count(*) from acckeys"));
    EXPECT_EQ(dbcv_get_acc_key("platform", "linux"), key_column(a, 4));
    EXPECT_TRUE(drain().empty());

    // A pair that never gets a number fails the write, and says so; the column keeps its number.
    testhooks::sqlc_inject(insert, SqlcOp::Execute, 1, sqlc::SQL_DUPKEY, sqlc::ISAM_DUPKEY, 100);
    // With 100 duplicate errors lined up, neither lookup nor insertion ever yields a number. The
    // retries must end by themselves, with message 14505 and a return of 0, and the column must
    // not be touched before a key is known.
    EXPECT_EQ(0, dbcv_update_acc_keys(a, "platform", "sunos"));
    EXPECT_EQ((std::vector<Pushed>{{14505, {"dbcv_update_acc_keys"}}}), drain());
    EXPECT_EQ(dbcv_get_acc_key("platform", "linux"), key_column(a, 4));
    // Any other failure of the insertion is reported at once.
    testhooks::sqlc_inject(insert, SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbcv_update_acc_keys(a, "platform", "aix"));
    const std::vector<Pushed> p = drain();
    ASSERT_EQ(1u, p.size());
    // For a database error the function name is the second argument, while message 14505 above
    // carries it as its first.
    EXPECT_EQ("dbcv_update_acc_keys", p[0].args.at(1));
}

// Makes each step of the two lookup cursors fail in turn and checks that the message names that
// step. The value picks the cursor: "x" goes through acc_nekey_qid_c, the empty string through
// acc_ekey_qid_c.
TEST_P(CvRows, LookupFailuresNameTheirStep) {
    struct Case {
        const char* name;
        SqlcOp op;
        const char* value;
        const char* step;
    };
    const Case cases[] = {
        {"acc_nekey_qid", SqlcOp::Prepare, "x", "prepare acc_nekey_qid"},
        {"acc_nekey_qid_c", SqlcOp::Declare, "x", "declare acc_nekey_qid_c"},
        {"acc_nekey_qid_c", SqlcOp::Open, "x", "open acc_nekey_qid_c"},
        {"acc_nekey_qid_c", SqlcOp::Fetch, "x", "fetch acc_nekey_qid_c"},
        {"acc_nekey_qid_c", SqlcOp::Close, "x", "close acc_nekey_qid_c"},
        {"acc_ekey_qid_c", SqlcOp::Open, "", "open acc_ekey_qid_c"},
        {"acc_ekey_qid_c", SqlcOp::Fetch, "", "fetch acc_ekey_qid_c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // The successful lookup that ends each round leaves the statement prepared and the cursor
        // declared. Without this reset the next round would skip those steps, and an error
        // injected into prepare or declare would never be met.
        testhooks::dbcvacc_reset();
        testhooks::sqlc_inject(c.name, c.op, 1, sqlc::SQL_ERROR, 0);
        EXPECT_EQ(-1, dbcv_get_acc_key("platform", c.value));
        const std::vector<Pushed> p = drain();
        ASSERT_EQ(1u, p.size());
        EXPECT_EQ(14517, p[0].msg);
        EXPECT_EQ(c.step, p[0].args.at(1));
        testhooks::sqlc_clear_faults();
        EXPECT_EQ(0, dbcv_get_acc_key("platform", c.value));  // the cursor is usable again
    }
    // A failed lookup fails the update; the column statements name their own steps.
    const int32_t a = create("a.c");
    testhooks::sqlc_inject("acc_nekey_qid_c", SqlcOp::Open, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbcv_update_acc_keys(a, "platform", "x"));
    // One message, not two: the update passes on the lookup's failure without adding a message of
    // its own.
    EXPECT_EQ(1u, drain().size());
    // A null value needs no key, so the update goes straight to the statement that clears the
    // column. The step is reported with the suffix "_template", although the statement itself is
    // called remove_acc_key.
    testhooks::sqlc_inject("remove_acc_key", SqlcOp::Prepare, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbcv_update_acc_keys(a, "platform", nullptr));
    EXPECT_EQ("prepare remove_acc_key_template", drain().at(0).args.at(1));
    testhooks::sqlc_inject("update_acc_key", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbcv_update_acc_keys(a, "platform", "x"));
    EXPECT_EQ("dbcv_update_acc_keys", drain().at(0).args.at(1));
}

// ---------------------------------------------------------------------------------------------
// Rows

TEST_P(CvRows, CreateStoresNullsAndConvertsNameAndVersion) {
    // In this mode name and version are folded to lower case, while subsystem, type and owner keep
    // their spelling: "A.C" and "V1" become "a.c" and "v1", but "FX", "File" and "Alice" stay.
    String_SetCaseConvertMode(2);
    const int32_t id = dbcv_create("FX", "File", "A.C", "V1", "Alice", "225", 1234, 1, 0, -1, 3, 0, nullptr);
    ASSERT_LT(0, id);
    EXPECT_EQ(nullptr, dbcv_lookup(id, 0));  // not cached
    const std::string where = " from compver where id = " + std::to_string(id);
    // Both absent values are stored as SQL NULL: is_product given as -1 and release given as a
    // null pointer. In the record read back they appear as -1 and 0.
    EXPECT_EQ(1, value("select count(*)" + where + " and is_product is null and release is null"));
    EXPECT_EQ(1234, value("select modify_time" + where));
    EXPECT_EQ("FX/File/a.c/v1", text("select subsystem || '/' || cvtype || '/' || name || '/' || version" + where));
    EXPECT_EQ(-1, dbcv_is_product(id));
    const cv_info* r = dbcv_fetch_cvinfo(id);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, r->release);
    EXPECT_EQ(-1, r->is_product);
    EXPECT_STREQ("Alice", r->owner);
    EXPECT_EQ(nullptr, dbcv_release_name(id));
    // Explicit values are stored as given.
    const int32_t p = dbcv_create("fx", "file", "b.c", "1", "bob", "1", 5, 0, 1, 1, 3, 9, "r1");
    EXPECT_EQ(1, value("select is_product from compver where id = " + std::to_string(p)));
    EXPECT_EQ(9, value("select has_model from compver where id = " + std::to_string(p)));
    EXPECT_STREQ("r1", dbcv_release_name(p));
    EXPECT_GT(p, id);
}

TEST_P(CvRows, DuplicateFourPartNameFails) {
    ASSERT_LT(0, create("a.c"));
    EXPECT_EQ(0, create("a.c"));
    EXPECT_EQ(std::vector<int>{14506}, ids_of(drain()));
    // The four parts are subsystem, type, name and version. Changing just the type makes the name
    // free again.
    EXPECT_LT(0, create("a.c", nullptr, "doc"));
}

// Each case creates its own object, adds rows that refer to it and expects either success or the
// one message for that kind of reference. The two cases with an empty list besides the clean one
// show references that don't block: a type name shared with a plain file, and a relation other
// than 'successor'.
TEST_P(CvRows, DeleteCheckRefusesEachReference) {
    const std::string sid = "__id__";
    struct Case {
        const char* what;
        const char* cvtype;
        std::vector<std::string> refs;  // statements; "__id__" is the target's id
        std::vector<int> pushed;
    };
    const std::vector<Case> cases = {
        {"clean", "file", {}, {}},
        {"attribute type", "attype",
         {"insert into attrib (name, is_attr_of, has_attype) values ('c', 1, __id__)"}, {14603}},
        {"binding-site type", "bstype",
         {"insert into bsite (tag, is_bsite_of, has_bstype) values ('t', 1, __id__)"}, {14604}},
        {"object type in use", "cvtype",
         {"insert into compver (status, subsystem, cvtype, name, version) values ('1', 'fx', 'T3', 'x', '1')"},
         {14605}},
        {"a file named like a type", "file",
         {"insert into compver (status, subsystem, cvtype, name, version) values ('1', 'fx', 'T4', 'y', '1')"}, {}},
        {"super type", "file",
         {"insert into compver (status, subsystem, cvtype, name, version, has_super_type) values ('1', 'fx', 'f', "
          "'s', '1', __id__)"},
         {14608}},
        {"model", "file",
         {"insert into compver (status, subsystem, cvtype, name, version, has_model) values ('1', 'fx', 'f', 'm', "
          "'1', __id__)"},
         {14606}},
        {"project with bindings", "file", {"insert into bind (has_asm, has_child) values (__id__, 1)"}, {14601}},
        {"member", "file", {"insert into bind (has_asm, has_child) values (1, __id__)"}, {14602}},
        {"successors", "file", {"insert into relate (name, from_cv, to_cv) values ('successor', __id__, 1)"},
         {14607}},
        {"other relations", "file", {"insert into relate (name, from_cv, to_cv) values ('derived', __id__, 1)"}, {}},
        {"first reason wins", "attype",
         {"insert into attrib (name, is_attr_of, has_attype) values ('d', 2, __id__)",
          "insert into bind (has_asm, has_child) values (__id__, 1)"},
         {14603}},
    };
    // The counter gives the objects the names T0, T1 and so on, and two cases depend on it:
    // "object type in use" must be T3 and "a file named like a type" T4, because their rows use
    // those names as cvtype. A case inserted before them shifts the numbers and the names in those
    // rows must follow.
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t id = create("T" + std::to_string(k++), nullptr, c.cvtype);
        ASSERT_LT(0, id);
        for (std::string s : c.refs) {
            // Replaces each occurrence of the placeholder. The search starts over every time and
            // still ends, since an id consists of digits and can't bring the placeholder back.
            for (size_t at; (at = s.find(sid)) != std::string::npos;) s.replace(at, sid.size(), std::to_string(id));
            exec(s);
        }
        EXPECT_EQ(c.pushed.empty() ? 1 : 0, dbcv_delete_chk(id));
        const std::vector<Pushed> p = drain();
        EXPECT_EQ(c.pushed, ids_of(p));
        // The check only answers the question; the row must survive it even when deletion is
        // allowed.
        EXPECT_EQ(1, value("select count(*) from compver where id = " + std::to_string(id)));
    }
    testhooks::sqlc_inject("select count ( * ) from bind where has_asm = ?", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    // Nothing refers to this object, so the check would normally pass. A count that can't be read
    // must refuse the deletion and not be taken for zero references.
    EXPECT_EQ(0, dbcv_delete_chk(create("z")));
    EXPECT_EQ("dbcv_delete_chk", drain().at(0).args.at(1));
}

TEST_P(CvRows, DeleteDropsTheRowAndItsRecord) {
    const int32_t id = create("a.c");
    // Creating a row doesn't cache it. It is fetched here so that the null lookup after the
    // deletion proves the record was dropped.
    ASSERT_NE(nullptr, dbcv_fetch_cvinfo(id));
    ASSERT_EQ(1, dbcv_delete(id));
    EXPECT_EQ(nullptr, dbcv_lookup(id, 0));
    EXPECT_EQ(0, dbcv_exists(id));
    testhooks::sqlc_inject("delete from compver where id = ?", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbcv_delete(create("b.c")));
    EXPECT_EQ("dbcv_delete", drain().at(0).args.at(1));
}

// Runs each writer against a cached record and compares three things: the stored column, the
// cached record right after the write, and a record read afresh. The whole table runs twice, first
// with the record in the ordinary cache, then in the permanent one.
TEST_P(CvRows, ColumnWritersKeepTheCacheInStep) {
    exec("insert into control (id, info) values (5, '1')");
    const int32_t id = create("a.c");
    const std::string where = " from compver where id = " + std::to_string(id);
    struct Case {
        const char* what;
        std::function<int()> write;
        std::string column;  // the stored value as text ("NULL" for NULL)
        std::string stored;
        std::function<bool(const cv_info&)> cached;
    };
    // The cases share one row and run in this order. The NULL cases for is_product and super type
    // follow a case that stores a value, so they have something to clear. Each NULL has its own
    // form in the record: -1 for is_product, 0 for super_type and an empty string for status.
    const std::vector<Case> cases = {
        {"status", [&] { return dbcv_set_status(id, "512"); }, "status", "512",
         [](const cv_info& r) { return std::string(r.status) == "512"; }},
        {"create_time", [&] { return dbcv_set_create_time(id, 11); }, "create_time", "11",
         [](const cv_info& r) { return r.create_time == 11; }},
        {"modify_time", [&] { return dbcv_set_modify_time(id, 12); }, "modify_time", "12",
         [](const cv_info& r) { return r.modify_time == 12; }},
        {"owner", [&] { return dbcv_set_owner(id, "bob"); }, "owner", "bob",
         [](const cv_info& r) { return std::string(r.owner) == "bob"; }},
        {"is_asm", [&] { return dbcv_set_is_asm(id, 1); }, "is_asm", "1", [](const cv_info& r) { return r.is_asm == 1; }},
        {"subsystem", [&] { return dbcv_set_subsystem(id, "gx"); }, "subsystem", "gx",
         [](const cv_info& r) { return std::string(r.subsystem) == "gx"; }},
        {"cvtype", [&] { return dbcv_set_cvtype(id, "doc"); }, "cvtype", "doc",
         [](const cv_info& r) { return std::string(r.cvtype) == "doc"; }},
        {"name", [&] { return dbcv_set_name(id, "b.c"); }, "name", "b.c",
         [](const cv_info& r) { return std::string(r.name) == "b.c"; }},
        {"version", [&] { return dbcv_set_version(id, "2"); }, "version", "2",
         [](const cv_info& r) { return std::string(r.version) == "2"; }},
        {"is_product", [&] { return dbcv_set_is_product(id, 1); }, "is_product", "1",
         [](const cv_info& r) { return r.is_product == 1; }},
        {"is_product NULL", [&] { return dbcv_set_is_product(id, -1); }, "is_product", "NULL",
         [](const cv_info& r) { return r.is_product == -1; }},
        {"type", [&] { return dbcv_set_type(id, 44); }, "has_cvtype", "44", [](const cv_info& r) { return r.type == 44; }},
        {"super type", [&] { return dbcv_set_supertype(id, 45); }, "has_super_type", "45",
         [](const cv_info& r) { return r.super_type == 45; }},
        {"super type NULL", [&] { return dbcv_set_supertype(id, 0); }, "has_super_type", "NULL",
         [](const cv_info& r) { return r.super_type == 0; }},
        {"status NULL", [&] { return dbcv_set_status(id, nullptr); }, "status", "NULL",
         [](const cv_info& r) { return r.status[0] == '\0'; }},
    };
    for (const bool permanent : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (permanent ? " permanent" : ""));
            // Puts the state back to 1 before each case. A write to a permanently cached record
            // raises it to 2, and without this step a 2 left by one case would hide a missing
            // change in the next.
            ASSERT_EQ(1, dbs_set_perm_cache_state(1));
            // The old record has to go first, otherwise the fetch would find it and not load it
            // under the mode just chosen. The permanent mode is on for that fetch alone and off
            // again before the write.
            dbcv_uncache(id);
            dbs_set_perm_cache_mode(permanent ? 1 : 0);
            ASSERT_NE(nullptr, dbcv_fetch_cvinfo(id));
            dbs_set_perm_cache_mode(0);
            ASSERT_EQ(1, c.write());
            EXPECT_EQ(c.stored, text("select " + c.column + where));
            // With 0 as second argument the lookup looks in the cache and doesn't read the row, so
            // a null here would mean that the writer had thrown the record away instead of
            // updating it.
            const cv_info* r = dbcv_lookup(id, 0);
            ASSERT_NE(nullptr, r);
            EXPECT_TRUE(c.cached(*r));
            EXPECT_EQ(permanent ? 2 : 1, dbs_perm_cache_state());
            // What the cache holds is what a fresh read gives.
            dbcv_uncache(id);
            const cv_info* fresh = dbcv_fetch_cvinfo(id);
            ASSERT_NE(nullptr, fresh);
            EXPECT_TRUE(c.cached(*fresh));
        }
    }
    EXPECT_TRUE(drain().empty());
    testhooks::sqlc_inject("update compver set owner = ? where id = ?", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbcv_set_owner(id, "carol"));
    EXPECT_EQ("dbcv_set_owner", drain().at(0).args.at(1));
    // The failed write must leave the old owner in place; "bob" comes from the owner case of the
    // table.
    EXPECT_STREQ("bob", dbcv_owner(id));
}

TEST_P(CvRows, WritesOfAMissingObjectVersionFail) {
    const int32_t gone = create("gone.c");
    // With 1 as second argument the lookup loads the record. The row is then removed with plain
    // SQL, which leaves the cached record behind, so the writers can learn that the object is gone
    // only from the update itself.
    ASSERT_NE(nullptr, dbcv_lookup(gone, 1));
    exec("delete from compver where id = " + std::to_string(gone));
    const std::vector<std::pair<const char*, std::function<int()>>> writes = {
        {"status", [&] { return dbcv_set_status(gone, "7"); }},
        {"create time", [&] { return dbcv_set_create_time(gone, 1); }},
        {"modify time", [&] { return dbcv_set_modify_time(gone, 1); }},
        {"owner", [&] { return dbcv_set_owner(gone, "bob"); }},
        {"is_asm", [&] { return dbcv_set_is_asm(gone, 1); }},
        {"subsystem", [&] { return dbcv_set_subsystem(gone, "gx"); }},
        {"cvtype", [&] { return dbcv_set_cvtype(gone, "dir"); }},
        {"name", [&] { return dbcv_set_name(gone, "g.c"); }},
        {"version", [&] { return dbcv_set_version(gone, "2"); }},
        {"is_product", [&] { return dbcv_set_is_product(gone, 1); }},
        {"type", [&] { return dbcv_set_type(gone, 4); }},
        {"super type", [&] { return dbcv_set_supertype(gone, 4); }},
        {"release", [&] { return dbcv_set_release(gone, "R9"); }},
        {"ui info", [&] { return dbcv_set_ui_info(gone, "u"); }},
    };
    for (const auto& [what, write] : writes) {
        SCOPED_TRACE(what);
        EXPECT_EQ(0, write());
        // An update that matches no row is a failure with exactly one message, 14500, whichever
        // column is written.
        EXPECT_EQ(std::vector<int>{14500}, ids_of(drain()));
    }
    // The cached record kept its values: nothing was written. Deleting finds no row either, and
    // the record goes.
    EXPECT_STREQ("225", dbcv_status(gone));
    EXPECT_EQ(0, dbcv_delete(gone));
    EXPECT_EQ(std::vector<int>{14500}, ids_of(drain()));
    EXPECT_EQ(nullptr, dbcv_lookup(gone, 0));
}

TEST_P(CvRows, ReleasesArePurgedAndNeverReused) {
    const int32_t a = create("a.c", "r1");
    const int32_t r1 = dbcv_get_release_id("r1");
    ASSERT_LT(0, r1);
    // The two results differ: -1 is a name that isn't stored, 0 stands for no name at all.
    EXPECT_EQ(-1, dbcv_get_release_id("r2"));
    EXPECT_EQ(0, dbcv_get_release_id(nullptr));
    exec("insert into release (name) values ('junk')");
    const int32_t junk = dbcv_get_release_id("junk");
    // A new name first drops every release no object version uses.
    const int32_t b = create("b.c", "r2");
    const int32_t r2 = dbcv_get_release_id("r2");
    // The junk release had the highest id and is purged before r2 is added, yet r2 gets a higher
    // one. Ids of dropped releases don't come back.
    EXPECT_GT(r2, junk);
    EXPECT_EQ(-1, dbcv_get_release_id("junk"));
    EXPECT_EQ(r1, dbcv_get_release_id("r1"));
    // Moving a to r3 leaves r1 unused; the next new name drops it, and no id comes back.
    ASSERT_EQ(1, dbcv_set_release(a, "r3"));
    EXPECT_STREQ("r3", dbcv_release_name(a));
    // Caches b so that the lookup after the move can show the new release id in the record.
    ASSERT_NE(nullptr, dbcv_fetch_cvinfo(b));
    ASSERT_EQ(1, dbcv_set_release(b, "r4"));
    EXPECT_EQ(-1, dbcv_get_release_id("r1"));
    EXPECT_EQ(r2, dbcv_get_release_id("r2"));  // b used it until now
    const int32_t r4 = dbcv_get_release_id("r4");
    EXPECT_GT(r4, dbcv_get_release_id("r3"));
    EXPECT_EQ(r4, dbcv_lookup(b, 0)->release);
    // A null name stores release 0; the empty name is a release of its own.
    ASSERT_EQ(1, dbcv_set_release(b, nullptr));
    // Here the column holds 0, whereas creating a row without a release leaves it NULL. Both read
    // back as no release name.
    EXPECT_EQ(0, value("select release from compver where id = " + std::to_string(b)));
    EXPECT_EQ(nullptr, dbcv_release_name(b));
    // By now b has release 0, so neither r2 nor r4 is in use and adding the empty name drops them
    // both. The new id is still above r4's.
    ASSERT_EQ(1, dbcv_set_release(b, ""));
    EXPECT_LT(r4, dbcv_get_release_id(""));
    EXPECT_STREQ("", dbcv_release_name(b));
    EXPECT_EQ(-1, dbcv_get_release_id("r2"));
    EXPECT_EQ(-1, dbcv_get_release_id("r4"));
    // Long names are kept whole.
    for (const int len : {200, 250}) {
        const std::string name(static_cast<size_t>(len), 'r');
        const int32_t cv = create("long" + std::to_string(len), name.c_str());
        ASSERT_LT(0, cv);
        EXPECT_EQ(name, dbcv_release_name(cv));
    }
    EXPECT_TRUE(drain().empty());
}

TEST_P(CvRows, ReleaseNameCacheHoldsThirty) {
    std::vector<int32_t> ids;
    // One release more than the cache has entries. They are inserted directly and no object
    // version uses them, so this test must not add a release through dbcv calls: the purge would
    // delete them.
    for (int k = 0; k < 31; ++k) {
        exec("insert into release (name) values ('rel" + std::to_string(k) + "')");
        ids.push_back(value("select max(id) from release"));
    }
    testhooks::sqlc_record(true);
    auto reads = [] { return testhooks::sqlc_counts("cv_release_qid").execute; };
    for (int k = 0; k < 30; ++k) ASSERT_STREQ(("rel" + std::to_string(k)).c_str(), get_latest_release_entry(ids[k])->name);
    EXPECT_EQ(30, reads());
    // Thirty misses filled entries 0 to 29 in turn and the cursor wrapped round to 0. Hits don't
    // move it, which is why the second pass costs no reads.
    EXPECT_EQ(0, testhooks::dbcvrow_release_cursor());
    for (int k = 0; k < 30; ++k) ASSERT_EQ(ids[k], get_latest_release_entry(ids[k])->id);
    EXPECT_EQ(30, reads());
    // The 31st takes the entry under the cursor: the first one.
    EXPECT_STREQ("rel30", get_latest_release_entry(ids[30])->name);
    EXPECT_EQ(31, reads());
    EXPECT_EQ(1, testhooks::dbcvrow_release_cursor());
    EXPECT_STREQ("rel1", get_latest_release_entry(ids[1])->name);
    EXPECT_EQ(31, reads());
    // Entry 0 now holds rel30, so rel0 must be read again. It goes into entry 1 in place of rel1,
    // and the cursor moves on to 2.
    EXPECT_STREQ("rel0", get_latest_release_entry(ids[0])->name);
    EXPECT_EQ(32, reads());
    // Release 0 is the fixed empty entry; an id no release has is no entry and moves nothing.
    EXPECT_STREQ("", get_latest_release_entry(0)->name);
    // The failed read leaves the cursor at 2 but has already used up the entry there, which held
    // rel2. That is why the last lookup of ids[2] needs a read, and why the injected error reaches
    // it.
    EXPECT_EQ(nullptr, get_latest_release_entry(ids[30] + 100));
    EXPECT_EQ(2, testhooks::dbcvrow_release_cursor());
    EXPECT_EQ(nullptr, get_latest_release_entry(-1));
    testhooks::sqlc_inject("cv_release_qid", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(nullptr, get_latest_release_entry(ids[2]));  // its entry went to the missing id
    EXPECT_EQ("get_latest_release_entry", drain().at(0).args.at(1));
}

TEST_P(CvRows, UserInterfaceInfo) {
    const int32_t id = create("a.c");
    EXPECT_EQ(nullptr, dbcv_ui_info(id));
    ASSERT_EQ(1, dbcv_set_ui_info(id, "x=1;y=2"));
    EXPECT_STREQ("x=1;y=2", dbcv_ui_info(id));
    const std::string long_text(3000, 'u');
    ASSERT_EQ(1, dbcv_set_ui_info(id, long_text.c_str()));
    EXPECT_EQ(long_text, dbcv_ui_info(id));
    ASSERT_EQ(1, dbcv_set_ui_info(id, nullptr));
    EXPECT_EQ(nullptr, dbcv_ui_info(id));
    // Reading the text of an object version that doesn't exist gives null and pushes nothing,
    // unlike the writer, which fails with 14500.
    EXPECT_EQ(nullptr, dbcv_ui_info(id + 1000));
    EXPECT_TRUE(drain().empty());
}

// The quiet and the loud check must agree on each value; they differ in the messages alone. A
// value that is too long is reported with itself and the limit, a forbidden character with just
// that character.
TEST_P(CvRows, PartNames) {
    struct Case {
        const char* part;
        std::string value;
        int valid;
        std::vector<Pushed> loud;
    };
    // The longest valid name and one character more. The limits of the other parts are 48 for
    // subsystem, 16 for cvtype and 32 for version.
    const std::string n155(155, 'n'), n156(156, 'n');
    const std::vector<Case> cases = {
        {"name", n155, 1, {}},
        {"name", n156, 0, {{14511, {n156, "155"}}}},
        {"subsystem", std::string(48, 's'), 1, {}},
        {"subsystem", std::string(49, 's'), 0, {{14511, {std::string(49, 's'), "48"}}}},
        {"cvtype", std::string(17, 't'), 0, {{14511, {std::string(17, 't'), "16"}}}},
        {"version", std::string(32, 'v'), 1, {}},
        {"version", std::string(33, 'v'), 0, {{14511, {std::string(33, 'v'), "32"}}}},
        {"name", "a b$!&=^~@#_.+-()|{}<>;,`%", 1, {}},
        {"name", "a/b", 0, {{14507, {"/"}}}},
        {"version", "1:2", 0, {{14507, {":"}}}},
        {"subsystem", "", 0, {{14512, {""}}}},
        {"Name", "a", 0, {{14500, {"no object version name part 'Name'"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + ":" + c.value.substr(0, 12));
        EXPECT_EQ(c.valid, dbcv_valid_partname_quiet(c.part, c.value.c_str()));
        // The stack is emptied here, so what the loud check pushes next can be compared on its
        // own.
        EXPECT_TRUE(drain().empty());
        EXPECT_EQ(c.valid, dbcv_valid_partname_loud(c.part, c.value.c_str()));
        EXPECT_EQ(c.loud, drain());
    }
}

// The tests are parameterized, so their bodies run only through an instantiation like this one.
INSTANTIATE_DB_TESTS(CvRows);

}  // namespace dbcvrow_test
