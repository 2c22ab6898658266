// Members of a parent with bind data and chosen fields: the sites (empty ones first), the field
// strings, the local database keys, the project's top level, and the statement's key columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbbs.h"
#include "db/dbbs_bind.h"
#include "db/dbcv_bba.h"
#include "db/dbcvacc.h"
#include "db/dbcvrow.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "support/db_fixture.h"

namespace dbcv_bba_test {

using testhooks::SqlcOp;

// Copies a list that ends at the first 0, so an id of 0 can't be an element. A null list gives an
// empty vector, just as a list with nothing but its terminator does, and the tests can't tell the
// two apart.
std::vector<int32_t> ids(const int32_t* list) {
    std::vector<int32_t> v;
    for (const int32_t* p = list; p && *p; ++p) v.push_back(*p);
    return v;
}

// The same for strings, where a null pointer ends the list. An empty string doesn't end it and is
// kept as an element.
std::vector<std::string> strings(char** list) {
    std::vector<std::string> v;
    for (char** p = list; p && *p; ++p) v.push_back(*p);
    return v;
}

// Stands in for the status lookup: A is created with status 225 and B with 7, so the two rows give
// different names.
const char* status_name(int32_t state) {
    return state == 225 ? "working" : "other";
}

// These modules keep state between calls, such as the last results and the message stack. Clearing
// it before and after each test keeps one test's local database id or statement out of the next.
void reset() {
    testhooks::dbbs_reset();
    testhooks::dbcv_bba_reset();
    testhooks::dbcvrow_reset();
    testhooks::dbcvacc_reset();
    testhooks::estack_reset();
}

// The project P holds the folder X at P's site SP; X's sites S1, S2 and S3 hold A and B (S3 empty).
class Members : public DbTest {
  protected:
    int32_t P = 0, X = 0, A = 0, B = 0, SP = 0, S1 = 0, S2 = 0, S3 = 0;

    // The base class goes first because the rows below need its database. They are written in one
    // transaction: dbt_start gives level 1, and dbt_commit(1) ends that same level.
    void SetUp() override {
        DbTest::SetUp();
        reset();
        mtx_ = mtx_open(__FILE__, __LINE__);
        ASSERT_EQ(1, dbt_start());
        P = dbcv_create("fx", "project", "proj", "1", "alice", "225", 100, 1, 0, -1, 0, 0, nullptr);
        X = dbcv_create("fx", "folder", "dir", "1", "alice", "225", 101, 1, 0, -1, 0, 0, nullptr);
        A = dbcv_create("fx", "file", "a.c", "1", "alice", "225", 102, 0, 0, -1, 0, 0, nullptr);
        // B differs from A where the field test looks: status 7, 1 in place of -1, and a release.
        // A's null release reads back as "<void>".
        B = dbcv_create("fx", "file", "b.c", "2", "bob", "7", 103, 0, 0, 1, 0, 0, "rel1");
        ASSERT_GT(P, 0);
        ASSERT_GT(B, 0);
        SP = dbbs_create(P, 5, "top", 0);
        S1 = dbbs_create(X, 5, "s1", 0);
        S2 = dbbs_create(X, 5, "s2", 0);
        S3 = dbbs_create(X, 5, "s3", 0);
        // The arguments are site, project, parent and child. X sits directly under P, so P is
        // given as both project and parent. S3 is left out here and so stays empty.
        ASSERT_EQ(1, dbbs_bind(SP, P, P, X));
        ASSERT_EQ(1, dbbs_bind(S1, P, X, A));
        ASSERT_EQ(1, dbbs_bind(S2, P, X, B));
        ASSERT_EQ(1, dbcv_update_acc_keys(A, "created_in", "db1"));
        ASSERT_EQ(1, dbcv_update_acc_keys(A, "modifiable_in", "db2"));
        // B gets no modifiable_in key. That is the missing key case, which reads as "-1" and not
        // as "0".
        ASSERT_EQ(1, dbcv_update_acc_keys(B, "created_in", "db2"));
        ASSERT_EQ(1, dbt_commit(1));
    }
    void TearDown() override {
        mtx_destroy(mtx_);
        DbTest::TearDown();
        reset();
    }
    // Runs the query; the children's rows as (child, its fields), and the sites.
    int query(int32_t parent, std::vector<const char*> fields) {
        // The callee finds the end of the names by this null pointer. The vector is taken by
        // value, so the caller's list doesn't grow by it.
        fields.push_back(nullptr);
        return dbcv_bsites_bindings_attrs(P, parent, fields.data(), mtx_);
    }
    MTXID mtx_ = MTXID_BAD;
};

TEST_P(Members, EmptySitesComeFirstAndFieldsFollowTheNames) {
    ASSERT_EQ(1, query(X, {"name", "is_asm"}));
    const std::vector<int32_t> cvs = ids(dbcv_bba_getcvs());
    ASSERT_EQ(2u, cvs.size());
    // The statement has no order by, so either child may come first. Sites and strings must then
    // follow whichever order the children came in.
    const bool a_first = cvs[0] == A;
    EXPECT_EQ(a_first ? B : A, cvs[1]);
    // With one empty site in front, the site of child i is at i + 1: for A first, S1 is at 1 and
    // S2 at 2.
    EXPECT_EQ(a_first ? (std::vector<int32_t>{S3, S1, S2}) : (std::vector<int32_t>{S3, S2, S1}),
              ids(dbcv_bba_getbsites()));
    EXPECT_EQ(a_first ? (std::vector<std::string>{"a.c", "0", "b.c", "0"})
                      : (std::vector<std::string>{"b.c", "0", "a.c", "0"}),
              strings(dbcv_bba_getattrs()));

    // An unknown name: 0, no message, the results stay.
    int32_t* before = dbcv_bba_getcvs();
    EXPECT_EQ(0, query(X, {"name", "colour"}));
    EXPECT_EQ(nullptr, estack_top());
    EXPECT_EQ(before, dbcv_bba_getcvs());
    // Two children with two fields each, still from the first query.
    EXPECT_EQ(4u, strings(dbcv_bba_getattrs()).size());
    // Too many names: reported.
    EXPECT_EQ(0, query(X, std::vector<const char*>(DBCV_BBA_FIELDS_MAX + 1, "name")));
    ASSERT_NE(nullptr, estack_top());
    EXPECT_EQ(14500, estack_top()->msg_id);
    testhooks::estack_reset();
    // The maximum itself is accepted, and a repeated name yields a string each time.
    EXPECT_EQ(1, query(X, std::vector<const char*>(DBCV_BBA_FIELDS_MAX, "name")));
    EXPECT_EQ(2u * DBCV_BBA_FIELDS_MAX, strings(dbcv_bba_getattrs()).size());
}

TEST_P(Members, EveryFieldAsAString) {
    dbhook_set_status_name(status_name);
    const std::vector<const char*> all{"status",
                                       "create_time",
                                       "modify_time",
                                       "owner",
                                       "is_asm",
                                       "subsystem",
                                       "cvtype",
                                       "name",
                                       "version",
                                       "release",
                                       "is_product",
                                       "created_in_is_local_dbid",
                                       "modifiable_in_is_local_dbid"};
    // The strings form one flat list, n for each child in the order of the ids: with n = 2 the
    // second child has strings 2 and 3. So n must equal the number of names in the last query. An
    // unknown child gives an empty row, which fails the comparison.
    auto row_of = [&](int32_t cv, size_t n = 13) {
        const std::vector<int32_t> cvs = ids(dbcv_bba_getcvs());
        const std::vector<std::string> f = strings(dbcv_bba_getattrs());
        for (size_t i = 0; i < cvs.size(); ++i)
            if (cvs[i] == cv) return std::vector<std::string>(f.begin() + i * n, f.begin() + (i + 1) * n);
        return std::vector<std::string>{};
    };
    // Before the local database id is set both comparisons give "0" for a key that is there.
    ASSERT_EQ(1, query(X, all));
    EXPECT_EQ((std::vector<std::string>{"working", "102", "102", "alice", "0", "fx", "file", "a.c", "1",
                                        "<void>", "0", "0", "0"}),
              row_of(A));
    EXPECT_EQ((std::vector<std::string>{"other", "103", "103", "bob", "0", "fx", "file", "b.c", "2", "rel1",
                                        "1", "0", "-1"}),
              row_of(B));
    EXPECT_EQ(dbcv_get_acc_key("modifiable_in", "db1"), dbcv_set_local_dbid("db1"));
    ASSERT_EQ(1, query(X, {"created_in_is_local_dbid", "modifiable_in_is_local_dbid"}));
    // A was created in db1 and is modifiable in db2, so changing the local id to db2 below swaps
    // its two answers.
    EXPECT_EQ((std::vector<std::string>{"1", "0"}), row_of(A, 2));
    dbcv_set_local_dbid("db2");
    ASSERT_EQ(1, query(X, {"created_in_is_local_dbid", "modifiable_in_is_local_dbid"}));
    EXPECT_EQ((std::vector<std::string>{"0", "1"}), row_of(A, 2));
    // B's missing key stays "-1" whatever the local id is.
    EXPECT_EQ((std::vector<std::string>{"1", "-1"}), row_of(B, 2));
}

TEST_P(Members, TopLevelAndNoFields) {
    // Parent 0 stands for the project itself, so this finds X at SP, bound with P as its parent.
    ASSERT_EQ(1, query(0, {"name"}));
    EXPECT_EQ(std::vector<int32_t>{X}, ids(dbcv_bba_getcvs()));
    EXPECT_EQ(std::vector<int32_t>{SP}, ids(dbcv_bba_getbsites()));
    EXPECT_EQ(std::vector<std::string>{"dir"}, strings(dbcv_bba_getattrs()));
    // A parent with nothing bound: only its empty sites.
    ASSERT_EQ(1, query(A, {}));
    // A has no sites either, so all three lists are empty and the call still succeeds.
    EXPECT_EQ(std::vector<int32_t>{}, ids(dbcv_bba_getcvs()));
    EXPECT_EQ(std::vector<int32_t>{}, ids(dbcv_bba_getbsites()));
    EXPECT_EQ(std::vector<std::string>{}, strings(dbcv_bba_getattrs()));
    // A failure: reported, 0.
    testhooks::sqlc_inject("bs_child_attrs_c", SqlcOp::Fetch, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, query(X, {"name"}));
    ASSERT_NE(nullptr, estack_top());
    EXPECT_EQ(14517, estack_top()->msg_id);
}

TEST_P(Members, StatementFollowsTheKeyColumns) {
    ASSERT_EQ(1, query(X, {"created_in_is_local_dbid"}));
    const std::string head =
        "select id, status, compver.create_time, modify_time, owner, is_asm, subsystem, cvtype, "
        "name, version, has_bound_bs, release, is_product";
    const std::string tail =
        " from compver, bind where compver.id = has_child and has_asm = ? and has_parent = ?";
    // Both key columns are selected although only one of the fields was asked for.
    EXPECT_EQ(head + ", acc_key_1, acc_key_3" + tail, testhooks::dbcv_bba_text());
    testhooks::sqlc_record(true);
    ASSERT_EQ(1, query(X, {"name"}));
    // Recording began after the first query, and other field names don't change the text, so the
    // prepared statement is used again.
    EXPECT_EQ(0, testhooks::sqlc_counts("bind_attr_qid").prepare);
    // created_in loses its key: the statement is built again without that column, and the field
    // reads as "-1".
    ASSERT_EQ(1, dbu_set_default_acckey(1, "other_attr"));
    ASSERT_EQ(1, query(X, {"created_in_is_local_dbid"}));
    EXPECT_EQ(1, testhooks::sqlc_counts("bind_attr_qid").prepare);
    EXPECT_EQ(head + ", acc_key_3" + tail, testhooks::dbcv_bba_text());
    // One "-1" for each child, although both were given a created_in key in SetUp.
    EXPECT_EQ((std::vector<std::string>{"-1", "-1"}), strings(dbcv_bba_getattrs()));
}

INSTANTIATE_DB_TESTS(Members);

}  // namespace dbcv_bba_test
