// Relationships: creating (existing rows, concurrent writers, failures), times, removal, the
// successor walks, the query texts and the retries of unpositioned rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbhooks.h"
#include "db/dbre.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "support/db_fixture.h"

namespace dbre_test {

using testhooks::SqlcOp;

// One error stack entry cut down to what the tests compare. fn holds the text of the second
// argument, whatever the message id, and stays empty when the entry has fewer than two arguments
// or that text is null.
struct Pushed {
    int msg;
    std::string fn;  // the function named by 14517
};

// Walks from the newest entry towards older ones and inserts at the front, so the result runs from
// oldest to newest. The stack is reset at the end, so a later call sees just the errors pushed
// since this one.
std::vector<Pushed> drain() {
    std::vector<Pushed> out;
    for (const estack_entry* e = estack_top(); e; e = e->older) {
        Pushed p{e->msg_id, ""};
        int k = 0;
        for (const emi_arg* a = e->args; a; a = a->next, ++k)
            if (k == 1) p.fn = a->text ? a->text : "";
        out.insert(out.begin(), p);
    }
    testhooks::estack_reset();
    return out;
}

// Copies a list that ends at its first 0. A null list and a list that starts with 0 both come out
// empty, so a caller cannot tell them apart here.
std::vector<int32_t> ids(const int32_t* list) {
    std::vector<int32_t> v;
    for (const int32_t* p = list; p && *p; ++p) v.push_back(*p);
    return v;
}

std::vector<std::string> strings(char** list) {
    std::vector<std::string> v;
    for (char** p = list; p && *p; ++p) v.push_back(*p);
    return v;
}

std::vector<int32_t> g_touched;
// Stands in for the touch hook and notes the ids it is given, so that a test can compare which
// objects were marked modified.
int touch(int32_t cv) {
    g_touched.push_back(cv);
    return 1;
}

void reset() {
    testhooks::dbre_reset();
    testhooks::estack_reset();
    g_touched.clear();
}

// Runs each test inside a transaction opened by SetUp, because the removal calls assert that one
// is active. The lists the walks return are allocated in mtx_, which TearDown destroys after the
// transaction is cancelled.
class Relate : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        reset();
        mtx_ = mtx_open(__FILE__, __LINE__);
        ASSERT_EQ(1, dbt_start());
    }
    void TearDown() override {
        // A test that still has its transaction open gets it rolled back here, rows included. The
        // check is needed because TimesRemovalAndNames commits its own.
        if (dbt_intransac()) dbt_cancel(1);
        mtx_destroy(mtx_);
        DbTest::TearDown();
        reset();
    }
    // 50 -> 60, 50 -> 65, 60 -> 70, 65 -> 70.
    void history() {
        // A diamond: 70 is reached through both 60 and 65, so a walk that failed to notice visited
        // nodes would list it twice.
        for (auto [a, b] : {std::pair{50, 60}, {50, 65}, {60, 70}, {65, 70}})
            ASSERT_EQ(1, dbre_create_successor(a, b));
    }
    MTXID mtx_ = MTXID_BAD;
};

TEST_P(Relate, CreateInsertsOnceAndSurvivesConcurrentWriters) {
    // A fixed clock makes the stored creation time predictable: the row must carry 777.
    sqlc::set_clock([] { return int64_t{777}; });
    testhooks::sqlc_record(true);
    ASSERT_EQ(1, dbre_relate_create(1, "uses", 2));
    EXPECT_EQ(1, testhooks::sqlc_counts("dbre_relate_i_qid").execute);
    int32_t t = 0;
    EXPECT_EQ(1, dbre_relation_create_time(1, "uses", 2, &t));
    EXPECT_EQ(777, t);
    // Existing: no insert.
    EXPECT_EQ(1, dbre_relate_create(1, "uses", 2));
    EXPECT_EQ(1, dbre_relate_ensure(1, "uses", 2));
    EXPECT_EQ(1, testhooks::sqlc_counts("dbre_relate_i_qid").execute);
    // A duplicate key (another process won): found on the next attempt.
    testhooks::sqlc_inject("dbre_relate_i_qid", SqlcOp::Execute, 1, sqlc::SQL_DUPKEY, sqlc::ISAM_DUPKEY);
    EXPECT_EQ(1, dbre_relate_create(1, "uses", 3));
    // From 1 to 3: the execute that got the injected duplicate key, and the insert of the next
    // attempt, which succeeds because no other process really wrote the row.
    EXPECT_EQ(3, testhooks::sqlc_counts("dbre_relate_i_qid").execute);
    EXPECT_EQ(1, dbre_relate_exists(1, "uses", 3));
    EXPECT_TRUE(drain().empty());
    // Another failure of the insert: reported, 0.
    testhooks::sqlc_inject("dbre_relate_i_qid", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbre_relate_create(1, "uses", 4));
    std::vector<Pushed> p = drain();
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ("dbre_relate_create", p[0].fn);
    // A failed existence check: reported, and no insert after it.
    const int inserts = testhooks::sqlc_counts("dbre_relate_i_qid").execute;
    testhooks::sqlc_inject("dbre_relate_cr_t", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbre_relate_create(1, "uses", 5));
    EXPECT_EQ(inserts, testhooks::sqlc_counts("dbre_relate_i_qid").execute);
    p = drain();
    ASSERT_EQ(1u, p.size());
    // The error names the time lookup, not the create call: creating first looks for an existing
    // row through that function, whose statement is the one made to fail.
    EXPECT_EQ("dbre_relation_create_time", p[0].fn);
    EXPECT_EQ(0, dbre_relate_exists(1, "uses", 5));
}

// Bad arguments must be turned away before the database is involved: the calls return 0 or an
// empty list, the statement log does not grow, and nothing is pushed on the error stack.
TEST_P(Relate, GuardsNeedNoStatement) {
    testhooks::sqlc_record(true);
    const size_t before = testhooks::sqlc_log().size();
    EXPECT_EQ(0, dbre_relate_create(0, "uses", 2));
    EXPECT_EQ(0, dbre_relate_create(1, "uses", -1));
    EXPECT_EQ(0, dbre_relate_create(1, "", 2));
    EXPECT_EQ(0, dbre_relate_create(1, nullptr, 2));
    EXPECT_EQ(0, dbre_relate_create(1, std::string(33, 'n').c_str(), 2));  // longer than the column
    EXPECT_EQ(0, dbre_relate_exists(-1, "uses", 2));
    EXPECT_EQ(0, dbre_unrelate(1, "", 2));
    EXPECT_EQ(std::vector<int32_t>{}, ids(dbre_all_successors(0, mtx_)));
    EXPECT_EQ(before, testhooks::sqlc_log().size());
    EXPECT_TRUE(drain().empty());
}

TEST_P(Relate, TimesRemovalAndNames) {
    // Object 1 stands on the from side of "uses" and on the to side of "owns", so the name list
    // and the removal must look at both columns. The row 4 owns 5 does not involve 1 and has to
    // survive.
    ASSERT_EQ(1, dbre_relate_create(1, "uses", 2));
    ASSERT_EQ(1, dbre_relate_create(3, "owns", 1));
    ASSERT_EQ(1, dbre_relate_create(4, "owns", 5));
    ASSERT_EQ(1, dbre_set_relation_create_time(1, "uses", 2, 99));
    int32_t t = 0;
    EXPECT_EQ(1, dbre_relation_create_time(1, "uses", 2, &t));
    EXPECT_EQ(99, t);
    // Direction counts: the row is (1, 2), so asking for (2, 1) finds nothing.
    EXPECT_EQ(0, dbre_relation_create_time(2, "uses", 1, &t));
    std::vector<std::string> names = strings(dbre_relationships(1, mtx_));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"owns", "uses"}), names);
    EXPECT_EQ((std::vector<int32_t>{2}), ids(dbre_related(1, "uses", 1, mtx_)));
    // With 0 as third argument the lookup runs backwards: 1 is the to side, and the answer is 3,
    // the object that owns it.
    EXPECT_EQ((std::vector<int32_t>{3}), ids(dbre_related(1, "owns", 0, mtx_)));

    ASSERT_EQ(1, dbre_unrelate(1, "uses", 2));
    EXPECT_EQ(0, dbre_relate_exists(1, "uses", 2));
    // Every relationship of 1 goes, and 1 is marked modified.
    dbhook_set_touch(touch);
    EXPECT_EQ(1, dbre_unrelate_all(1));
    EXPECT_EQ(std::vector<int32_t>{1}, g_touched);
    EXPECT_EQ(0, dbre_relate_exists(3, "owns", 1));
    EXPECT_EQ(1, dbre_relate_exists(4, "owns", 5));
    EXPECT_EQ(std::vector<std::string>{}, strings(dbre_relationships(1, mtx_)));
    // Ends the fixture's transaction so that the next call runs outside one and trips its
    // assertion. The death test runs that call in a child process, so this process carries on to
    // TearDown.
    ASSERT_EQ(1, dbt_commit(1));
    EXPECT_DEATH(dbre_unrelate(4, "owns", 5), "dbt_intransac\\(\\)");
}

TEST_P(Relate, SuccessorWalks) {
    history();
    const std::vector<int32_t> all = ids(dbre_all_successors(50, mtx_));
    ASSERT_EQ(4u, all.size());
    EXPECT_EQ(50, all[0]);
    // The order of the two siblings is left open, so they are compared as a sorted pair; the start
    // comes first and 70 last.
    EXPECT_EQ((std::vector<int32_t>{60, 65}),
              (std::vector<int32_t>{std::min(all[1], all[2]), std::max(all[1], all[2])}));
    EXPECT_EQ(70, all[3]);
    const std::vector<int32_t> back = ids(dbre_all_predecessors(70, mtx_));
    ASSERT_EQ(4u, back.size());
    EXPECT_EQ(70, back[0]);
    EXPECT_EQ(50, back[3]);
    // A root has no predecessors: the list is (cv, 0).
    const int32_t* root = dbre_all_predecessors(50, mtx_);
    EXPECT_EQ(50, root[0]);
    EXPECT_EQ(0, root[1]);
    EXPECT_EQ((std::vector<int32_t>{60, 65}), [&] {
        std::vector<int32_t> v = ids(dbre_related_to(50, mtx_));
        std::sort(v.begin(), v.end());
        return v;
    }());
    EXPECT_EQ((std::vector<int32_t>{50}), ids(dbre_related_from(60, mtx_)));

    struct Case {
        int32_t a, b;
        int want;
    };
    // An object does not precede itself while no path leads back to it, siblings do not precede
    // each other, and 0 is no object.
    for (const Case& c :
         {Case{50, 70, 1}, Case{70, 50, 0}, Case{50, 50, 0}, Case{60, 65, 0}, Case{0, 70, 0}}) {
        SCOPED_TRACE(std::to_string(c.a) + "->" + std::to_string(c.b));
        EXPECT_EQ(c.want, dbre_is_predecessor_of(c.a, c.b, mtx_));
    }
    // A cycle back to the start lists the start once.
    ASSERT_EQ(1, dbre_create_successor(70, 50));
    EXPECT_EQ(4u, ids(dbre_all_successors(50, mtx_)).size());
    // From 65 the cycle leads over 70 and 50 to 60, which makes four entries with the start.
    EXPECT_EQ(4u, ids(dbre_all_successors(65, mtx_)).size());
    // The same question gave 0 above; with 70 -> 50 in place there is now a path from 50 back to
    // itself.
    EXPECT_EQ(1, dbre_is_predecessor_of(50, 50, mtx_));
    // A long history grows the list past its first 1,024 entries.
    for (int32_t k = 0; k < 1100; ++k) ASSERT_EQ(1, dbre_create_successor(100000, 200000 + k));
    EXPECT_EQ(1101u, ids(dbre_all_successors(100000, mtx_)).size());
    EXPECT_TRUE(drain().empty());
}

TEST_P(Relate, QueryTextsAndTheirReuse) {
    history();
    ASSERT_EQ(1, dbre_relate_create(50, "uses", 70));
    struct Case {
        int32_t from, to;
        const char* name;
        std::string text;
        size_t rows;
    };
    const std::string head = "select from_cv, to_cv, name from relate";
    // A 0 for either object, or a null or empty name, leaves that column out of the where clause.
    // The table holds five rows, four successors and one "uses"; for 50 on the from side that
    // gives 60, 65 and 70, hence 3.
    const Case cases[] = {
        {0, 0, "", head, 5},
        {0, 0, "uses", head + " where name = ?", 1},
        {50, 0, nullptr, head + " where from_cv = ?", 3},
        {0, 70, "successor", head + " where to_cv = ? and name = ?", 2},
        {50, 70, nullptr, head + " where from_cv = ? and to_cv = ?", 1},
        {50, 70, "uses", head + " where from_cv = ? and to_cv = ? and name = ?", 1},
    };
    testhooks::sqlc_record(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char** rows = dbre_query_relationships(c.from, c.to, c.name, mtx_);
        EXPECT_EQ(c.text, testhooks::dbre_query_text());
        // The result is flat, with three strings per row (from, to, name): five rows give 15
        // strings.
        EXPECT_EQ(3 * c.rows, strings(rows).size());
    }
    char** one = dbre_query_relationships(50, 70, "uses", MTXID_BAD);
    EXPECT_EQ((std::vector<std::string>{"50", "70", "uses"}), strings(one));
    // The same text again: the statement is reused.
    const int prepared = testhooks::sqlc_counts("relate_qid").prepare;
    // The name differs from the query before, but it is bound to a placeholder, so the text is
    // unchanged and no new prepare is needed.
    dbre_query_relationships(50, 70, "successor", MTXID_BAD);
    EXPECT_EQ(prepared, testhooks::sqlc_counts("relate_qid").prepare);
    // Dropping the to side changes the text, which costs exactly one more prepare.
    dbre_query_relationships(50, 0, "successor", MTXID_BAD);
    EXPECT_EQ(prepared + 1, testhooks::sqlc_counts("relate_qid").prepare);
    EXPECT_EQ(1, dbre_free_relate_qid());
    EXPECT_STREQ("", testhooks::dbre_query_text());
    EXPECT_TRUE(drain().empty());
}

TEST_P(Relate, UnpositionedRowsAreRetriedFiveTimes) {
    ASSERT_EQ(1, dbre_relate_create(1, "uses", 2));
    ASSERT_EQ(1, dbre_relate_create(1, "uses", 3));
    struct Case {
        int failures;
        int result;
        std::string err;
        size_t pushed;
    };
    // Three failures are within the five retries, so the call still succeeds silently. Six use
    // them up: the call returns 0, writes the message to stderr and pushes one error.
    for (const Case& c :
         {Case{3, 1, "", 0}, Case{6, 0, "dbre_relate_exists() exceeded 5 retry count\n", 1}}) {
        SCOPED_TRACE(c.failures);
        testhooks::sqlc_inject("dbre_relate_s_qid", SqlcOp::Execute, 1, -243, sqlc::ISAM_NOT_POSITIONED,
                               c.failures);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, dbre_relate_exists(1, "uses", 2));
        EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
        EXPECT_EQ(c.pushed, drain().size());
        testhooks::sqlc_clear_faults();
    }
    // Each case removes its own row. The first deletes (1, 3-failure case's target 2); the second
    // gives up on target 3, which must therefore still be there at the end.
    int32_t target = 2;
    for (const Case& c : {Case{3, 1, "", 0}, Case{6, 0, "dbre_unrelate() exceeded 5 retry count\n", 1}}) {
        SCOPED_TRACE(c.failures);
        testhooks::sqlc_inject("dbre_unrelate_qid", SqlcOp::Execute, 1, -243, sqlc::ISAM_NOT_POSITIONED,
                               c.failures);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, dbre_unrelate(1, "uses", target));
        EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
        EXPECT_EQ(c.pushed, drain().size());
        testhooks::sqlc_clear_faults();
        ++target;
    }
    EXPECT_EQ(0, dbre_relate_exists(1, "uses", 2));
    EXPECT_EQ(1, dbre_relate_exists(1, "uses", 3));
}

INSTANTIATE_DB_TESTS(Relate);

}  // namespace dbre_test
