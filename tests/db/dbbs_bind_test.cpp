// Bind rows and project structure: single bindings and their times, the sets of a project and of a
// parent, copying a project, the sub-tree walk, and the structural reads (root, children, parents,
// sites, counts, members).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "db/dbbs.h"
#include "db/dbbs_bind.h"
#include "db/dbcv.h"
#include "db/dbcv_asm.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "support/db_fixture.h"

namespace dbbs_bind_test {

using testhooks::SqlcOp;

std::vector<int> drain() {
    std::vector<int> out;
    for (const estack_entry* e = estack_top(); e; e = e->older) out.insert(out.begin(), e->msg_id);
    testhooks::estack_reset();
    return out;
}

using Entry = std::tuple<int32_t, int32_t, int32_t>;  // parent, child, site

std::vector<Entry> entries(const dbbs_entry* e) {
    std::vector<Entry> v;
    for (; e && e->parent; ++e) v.emplace_back(e->parent, e->child, e->site);
    return v;
}

// Ids as the values of a statement text.
std::string list(std::initializer_list<int32_t> v) {
    std::string s;
    for (int32_t x : v) s += (s.empty() ? "" : ", ") + std::to_string(x);
    return s;
}

std::vector<int32_t> ids(const int32_t* list) {
    std::vector<int32_t> v;
    for (const int32_t* p = list; p && *p; ++p) v.push_back(*p);
    return v;
}

void reset() {
    testhooks::dbbs_reset();
    testhooks::dbbs_bind_reset();
    testhooks::dbcv_asm_reset();
    testhooks::dbcvrow_reset();
    testhooks::dbcv_reset();
    testhooks::estack_reset();
}

// The project P with root R; R's sites S1, S2, S3 hold A and B (S3 empty); A's site S4 holds the
// leaf C; B has no sites.
class Project : public DbTest {
  protected:
    int32_t P = 0, R = 0, A = 0, B = 0, C = 0, Q = 0;
    int32_t S0 = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;

    void SetUp() override {
        DbTest::SetUp();
        reset();
        mtx_ = mtx_open(__FILE__, __LINE__);
        ASSERT_EQ(1, dbt_start());
        P = cv("proj", 1, "project");
        R = cv("root", 1, "folder");
        A = cv("a.c", 1, "folder");
        B = cv("b.c", 0, "file");
        C = cv("c.c", 0, "file");
        Q = cv("copy", 1, "project");
        ASSERT_GT(Q, 0);
        ASSERT_EQ(1, dbcv_set_supertype(C, B));
        S0 = dbbs_create(P, 5, "root", 0);
        S1 = dbbs_create(R, 5, "s1", 0);
        S2 = dbbs_create(R, 5, "s2", 0);
        S3 = dbbs_create(R, 5, "s3", 0);
        S4 = dbbs_create(A, 5, "s4", 0);
        ASSERT_EQ(1, dbbs_bind(S0, P, P, R));
        ASSERT_EQ(1, dbbs_bind(S1, P, R, A));
        ASSERT_EQ(1, dbbs_bind(S2, P, R, B));
        ASSERT_EQ(1, dbbs_bind(S4, P, A, C));
    }
    void TearDown() override {
        if (dbt_intransac()) dbt_cancel(1);
        mtx_destroy(mtx_);
        DbTest::TearDown();
        reset();
    }
    int32_t cv(const char* name, int is_asm, const char* cvtype) {
        return dbcv_create("fx", cvtype, name, "1", "alice", "1", 1, is_asm, 0, -1, 0, 0, nullptr);
    }
    std::string where(int32_t project, int32_t site) {
        return " from bind where has_asm = " + std::to_string(project) +
               " and has_bound_bs = " + std::to_string(site);
    }
    MTXID mtx_ = MTXID_BAD;
};

TEST_P(Project, SingleBindings) {
    EXPECT_EQ(A, dbbs_binding(S1, P));
    EXPECT_EQ(0, dbbs_binding(S3, P));
    EXPECT_EQ(1, dbbs_is_bound(S1, P));
    EXPECT_EQ(0, dbbs_is_bound(S3, P));
    EXPECT_EQ((std::vector<int32_t>{P}), ids(dbbs_bound_in(S1, mtx_)));

    // Bindings are not cached: a change behind the layer's back shows at once.
    testhooks::sqlc_record(true);
    EXPECT_EQ(A, dbbs_binding(S1, P));
    EXPECT_EQ(A, dbbs_binding(S1, P));
    EXPECT_EQ(2, testhooks::sqlc_counts("binding_qid").execute);

    ASSERT_EQ(1, dbbs_bind(S3, P, R, C));
    EXPECT_EQ(C, dbbs_binding(S3, P));
    ASSERT_EQ(1, dbbs_unbind(S3, P));
    EXPECT_EQ(0, dbbs_binding(S3, P));

    // Another child: made now, sync time back to 0.
    sqlc::set_clock([] { return int64_t{5000}; });
    ASSERT_EQ(1, dbbs_set_sync_time(S2, P, 77));
    ASSERT_EQ(1, dbbs_update_binding_child(P, S2, C));
    EXPECT_EQ(C, dbbs_binding(S2, P));
    EXPECT_EQ(5000, dbbs_get_bind_time(S2, P));
    EXPECT_EQ(0, dbbs_get_sync_time(S2, P));
    // Another parent and site, with the time given.
    ASSERT_EQ(1, dbbs_update_binding_parent(P, S2, A, S3, 42));
    EXPECT_EQ(0, dbbs_binding(S2, P));
    EXPECT_EQ(C, dbbs_binding(S3, P));
    EXPECT_EQ(A, value("select has_parent" + where(P, S3)));
    EXPECT_EQ(42, dbbs_get_bind_time(S3, P));
    ASSERT_EQ(1, dbbs_set_bind_time(S3, P, 43));
    EXPECT_EQ(43, dbbs_get_bind_time(S3, P));
    EXPECT_EQ(0, dbbs_get_bind_time(S2, P));
    EXPECT_TRUE(drain().empty());
}

TEST_P(Project, SyncAndWorkAreaTimes) {
    EXPECT_EQ(0, dbbs_get_sync_time(S1, P));
    EXPECT_EQ(0, dbbs_get_wa_time(S1, P));
    ASSERT_EQ(1, dbbs_set_sync_time(S1, P, 11));
    ASSERT_EQ(1, dbbs_set_wa_time(S1, P, 12));
    EXPECT_EQ(11, dbbs_get_sync_time(S1, P));
    EXPECT_EQ(12, dbbs_get_wa_time(S1, P));
    EXPECT_TRUE(drain().empty());
    // No row.
    EXPECT_EQ(-1, dbbs_get_sync_time(S3, P));
    EXPECT_EQ(std::vector<int>{14803}, drain());
    EXPECT_EQ(-1, dbbs_get_wa_time(S3, P));
    EXPECT_EQ(std::vector<int>{14803}, drain());
    // NULL times.
    exec("update bind set sync_time = NULL, wa_time = NULL where has_bound_bs = " + std::to_string(S1));
    EXPECT_EQ(-1, dbbs_get_sync_time(S1, P));
    EXPECT_EQ(std::vector<int>{14805}, drain());
    EXPECT_EQ(-1, dbbs_get_wa_time(S1, P));
    EXPECT_EQ(std::vector<int>{14804}, drain());
    // A failure: reported with the operation, -1.
    testhooks::sqlc_inject("bs_g_sync_time_qid", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(-1, dbbs_get_sync_time(S2, P));
    EXPECT_EQ(std::vector<int>{14517}, drain());

    // The project-wide writers: every row of the project, and only in a transaction.
    ASSERT_EQ(1, dbcv_set_sync_time(P, 99));
    ASSERT_EQ(1, dbcv_set_wa_time(P, 98));
    EXPECT_EQ(4, value("select count(*) from bind where has_asm = " + std::to_string(P) +
                       " and sync_time = 99 and wa_time = 98"));
    ASSERT_EQ(1, dbt_commit(1));
    EXPECT_DEATH(dbcv_set_sync_time(P, 1), "dbt_intransac\\(\\)");
    EXPECT_DEATH(dbbs_bind(S3, P, R, C), "dbt_intransac\\(\\)");
}

TEST_P(Project, SetsOfBindings) {
    // An empty project: the end entry first.
    const dbbs_entry* none = dbbs_bindings(Q, 0);
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(0, none[0].parent);

    const std::vector<Entry> all{{P, R, S0}, {R, A, S1}, {R, B, S2}, {A, C, S4}};
    std::vector<Entry> got = entries(dbbs_bindings(P, 0));
    EXPECT_EQ(4u, got.size());
    std::vector<Entry> sorted_all = all;
    std::sort(sorted_all.begin(), sorted_all.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(sorted_all, got);
    // Sorted by parent: P, R, R, A.
    const std::vector<Entry> by_parent = entries(dbbs_bindings(P, 1));
    ASSERT_EQ(4u, by_parent.size());
    for (size_t i = 1; i < by_parent.size(); ++i)
        EXPECT_LE(std::get<0>(by_parent[i - 1]), std::get<0>(by_parent[i]));
    EXPECT_EQ(P, std::get<0>(by_parent[0]));
    EXPECT_EQ(A, std::get<0>(by_parent[3]));

    // Directly under one parent.
    std::vector<Entry> under_r = entries(dbbs_cv_bindings(mtx_, P, R));
    std::sort(under_r.begin(), under_r.end());
    EXPECT_EQ((std::vector<Entry>{{R, A, S1}, {R, B, S2}}), under_r);
    EXPECT_TRUE(entries(dbbs_cv_bindings(mtx_, P, C)).empty());

    // More rows than the module array's first capacity of 100.
    for (int32_t k = 0; k < 150; ++k) ASSERT_EQ(1, dbbs_bind(50000 + k, Q, Q, 60000 + k));
    EXPECT_EQ(150u, entries(dbbs_bindings(Q, 1)).size());
    EXPECT_EQ(150u, entries(dbbs_cv_bindings(mtx_, Q, Q)).size());
}

TEST_P(Project, CopiedProjectHasTheSameRows) {
    ASSERT_EQ(1, dbbs_set_sync_time(S1, P, 11));
    ASSERT_EQ(1, dbbs_set_wa_time(S1, P, 12));
    ASSERT_EQ(1, dbbs_set_bind_time(S1, P, 1234));
    const dbbs_entry* src = dbbs_bindings(P, 0);
    std::vector<dbbs_entry> copy;
    for (const dbbs_entry* e = src; e->parent; ++e) copy.push_back(*e);
    copy.push_back(dbbs_entry{});
    ASSERT_EQ(1, dbbs_put_bindings(Q, copy.data()));
    EXPECT_EQ(4, value("select count(*) from bind where has_asm = " + std::to_string(Q) +
                       " and sync_time = 0 and wa_time = 0"));
    EXPECT_EQ(1234, dbbs_get_bind_time(S1, Q));
    std::vector<Entry> a = entries(dbbs_bindings(P, 0)), b = entries(dbbs_bindings(Q, 0));
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    // An empty set writes nothing.
    const dbbs_entry end{};
    ASSERT_EQ(1, dbbs_put_bindings(Q + 1, &end));
    EXPECT_EQ(0, value("select count(*) from bind where has_asm = " + std::to_string(Q + 1)));
    // A failed put: reported, the cursor closed.
    testhooks::sqlc_inject("put_bindings_c", SqlcOp::Put, 2, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbbs_put_bindings(Q + 2, copy.data()));
    EXPECT_EQ(std::vector<int>{14517}, drain());
}

TEST_P(Project, SubTreeWalk) {
    // The root: every binding of the project.
    std::vector<Entry> all = entries(dbbs_fetch_cv_bindings(mtx_, P, R));
    EXPECT_EQ(4u, all.size());
    // A leaf: its own binding only.
    EXPECT_EQ((std::vector<Entry>{{A, C, S4}}), entries(dbbs_fetch_cv_bindings(mtx_, P, C)));
    // A: below it first, then its own.
    EXPECT_EQ((std::vector<Entry>{{A, C, S4}, {R, A, S1}}), entries(dbbs_fetch_cv_bindings(mtx_, P, A)));
    EXPECT_TRUE(drain().empty());

    // Bad data, which a repository made before the unique index of (project, site) may hold: C
    // bound back under itself through A's site (a cycle) is skipped...
    exec("drop index bind_asm_bs");
    exec(
        "insert into bind (has_asm, has_bound_bs, has_parent, has_child, create_time, sync_time, wa_time) "
        "values "
        "(" +
        list({P, S4, C, C}) + ", 0, 0, 0)");
    EXPECT_EQ((std::vector<Entry>{{A, C, S4}, {R, A, S1}}), entries(dbbs_fetch_cv_bindings(mtx_, P, A)));
    // ... one site holding two children is not, at any depth.
    exec(
        "insert into bind (has_asm, has_bound_bs, has_parent, has_child, create_time, sync_time, wa_time) "
        "values "
        "(" +
        list({P, S4, C, B}) + ", 0, 0, 0)");
    EXPECT_EQ(nullptr, dbbs_fetch_cv_bindings(mtx_, P, A));
    EXPECT_EQ(std::vector<int>{14800}, drain());
    exec("delete from bind where has_parent = " + std::to_string(C) +
         " and has_child = " + std::to_string(B));
    exec(
        "insert into bind (has_asm, has_bound_bs, has_parent, has_child, create_time, sync_time, wa_time) "
        "values "
        "(" +
        list({P, S4, A, B}) + ", 0, 0, 0)");
    EXPECT_EQ(nullptr, dbbs_fetch_cv_bindings(mtx_, P, A));
    EXPECT_EQ(std::vector<int>{14800}, drain());
}

// A count that cannot be read is a failure (-1, reported once), never "none": a membership or a
// project's one-site check that passed on a failed read would let a caller go on as if it held.
TEST_P(Project, FailedCountsAreFailures) {
    struct Case {
        const char* statement;
        std::function<int32_t()> read;
        int32_t answer;
    };
    const Case cases[] = {
        {"select count ( * ) from bind where has_asm = ? and has_child = ?", [&] { return dbcv_is_member(P, C); }, 1},
        {"select count ( * ) from bsite where is_bsite_of = ?", [&] { return dbcv_bsite_cnt(R); }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        testhooks::sqlc_inject(c.statement, SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
        EXPECT_EQ(-1, c.read());
        EXPECT_EQ(std::vector<int>{14517}, drain());
        EXPECT_EQ(c.answer, c.read()) << "the next read answers";
    }
}

TEST_P(Project, StructureReads) {
    EXPECT_EQ(R, dbcv_asm_root(P));
    EXPECT_EQ(0, dbcv_asm_root(Q));
    EXPECT_EQ(A, dbcv_child_by_name(P, R, "a.c"));
    EXPECT_EQ(0, dbcv_child_by_name(P, R, "c.c"));
    EXPECT_EQ(C, dbcv_child_by_name(P, A, "c.c"));
    EXPECT_EQ(1, dbcv_is_member(P, C));
    EXPECT_EQ(0, dbcv_is_member(Q, C));

    auto sorted = [](std::vector<int32_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ((std::vector<int32_t>{A, B}), sorted(ids(dbcv_children(P, R, mtx_))));
    EXPECT_EQ((std::vector<int32_t>{R}), ids(dbcv_parents(P, A, mtx_)));
    EXPECT_EQ((std::vector<int32_t>{S1}), ids(dbcv_bound_bsites(P, A, mtx_)));
    EXPECT_EQ(std::vector<int32_t>{}, ids(dbcv_children(P, C, mtx_)));
    EXPECT_EQ((std::vector<int32_t>{R, A}), sorted(ids(dbcv_sub_asms(P, mtx_))));
    EXPECT_EQ((std::vector<int32_t>{R, A, B, C}), sorted(ids(dbcv_asm_members(P, mtx_))));
    EXPECT_EQ((std::vector<int32_t>{P}), ids(dbcv_used_in_asms(C, mtx_)));
    EXPECT_EQ((std::vector<int32_t>{C}), ids(dbcv_subtypes(B, mtx_)));
    EXPECT_EQ((std::vector<int32_t>{S2}), ids(dbcv_bsite_by_tag(R, "s2", mtx_)));
    EXPECT_EQ(3, dbcv_bsite_cnt(R));
    EXPECT_EQ(0, dbcv_bsite_cnt(B));
    EXPECT_EQ((std::vector<int32_t>{S1, S2, S3}), ids(dbcv_ordered_bsites(R, mtx_)));
    EXPECT_EQ(3u, ids(dbcv_bsites(R, mtx_)).size());

    // A NULL child reads as -1; an empty list is one 0 word, not null.
    exec("insert into bind (has_asm, has_bound_bs, has_parent, has_child) values (" + list({P, S3, R}) +
         ", NULL)");
    EXPECT_EQ((std::vector<int32_t>{-1, A, B}), sorted(ids(dbcv_children(P, R, mtx_))));
    const int32_t* empty = dbcv_parents(Q, A, mtx_);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0, empty[0]);

    // Site counts: only children that have sites.
    const int32_t* counts = dbcv_children_bs_count_ary(P, R);
    ASSERT_NE(nullptr, counts);
    EXPECT_EQ((std::vector<int32_t>{A, 1}), ids(counts));
    EXPECT_EQ(std::vector<int32_t>{}, ids(dbcv_children_bs_count_ary(P, A)));  // C has none
    // Names, ids and bind times of the children.
    ASSERT_EQ(1, dbbs_set_bind_time(S1, P, 321));
    char** times = dbcv_children_bindtime_ary(P, A);
    ASSERT_NE(nullptr, times);
    EXPECT_STREQ("c.c", times[0]);
    EXPECT_EQ(std::to_string(C), times[1]);
    EXPECT_EQ(nullptr, times[3]);
    times = dbcv_children_bindtime_ary(P, R);
    std::vector<std::string> flat;
    for (char** t = times; *t; ++t) flat.push_back(*t);
    ASSERT_EQ(6u, flat.size());
    const size_t at = flat[0] == "a.c" ? 0 : 3;
    EXPECT_EQ("a.c", flat[at]);
    EXPECT_EQ(std::to_string(A), flat[at + 1]);
    EXPECT_EQ("321", flat[at + 2]);
    EXPECT_TRUE(drain().empty());
}

TEST_P(Project, AFailedReadIsAFailureNeverNone) {
    struct Case {
        const char* stmt;
        std::function<int32_t()> read;
        const char* fn;
    };
    const std::vector<Case> cases = {
        {"binding_qid", [&] { return dbbs_binding(S1, P); }, "dbcv_fetch_bindings"},
        {"asm_root_qid", [&] { return dbcv_asm_root(P); }, "dbcv_asm_root"},
        {"child_by_name_qid", [&] { return dbcv_child_by_name(P, R, "a.c"); }, "dbcv_child_by_name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stmt);
        testhooks::sqlc_inject(c.stmt, SqlcOp::Execute, 1, sqlc::SQL_LOCK_WAIT, sqlc::ISAM_LOCKED);
        EXPECT_EQ(-1, c.read());
        EXPECT_EQ(std::vector<int>{14515}, drain());
        EXPECT_LT(0, c.read());
    }
    // The walk that starts from the root does not take a failed read for another object version.
    testhooks::sqlc_inject("asm_root_qid", SqlcOp::Execute, 1, sqlc::SQL_LOCK_WAIT, sqlc::ISAM_LOCKED);
    EXPECT_EQ(nullptr, dbbs_fetch_cv_bindings(mtx_, P, R));
    drain();
}

TEST_P(Project, ASiteHoldsOneBinding) {
    // Whatever a caller believes, the database keeps one binding at a site of a project.
    EXPECT_EQ(0, dbbs_bind(S1, P, R, B));
    EXPECT_EQ(std::vector<int>{14506}, drain());
    EXPECT_EQ(1, value("select count(*)" + where(P, S1)));
    EXPECT_EQ(A, dbbs_binding(S1, P));
    // The same site in another project is another binding.
    EXPECT_EQ(1, dbbs_bind(S1, Q, R, B));
}

TEST_P(Project, WritesOfAMissingBindingFail) {
    const std::vector<std::pair<const char*, std::function<int()>>> writes = {
        {"unbind", [&] { return dbbs_unbind(S3, P); }},
        {"child", [&] { return dbbs_update_binding_child(P, S3, C); }},
        {"parent", [&] { return dbbs_update_binding_parent(P, S3, A, S4, 5); }},
        {"bind time", [&] { return dbbs_set_bind_time(S3, P, 5); }},
        {"sync time", [&] { return dbbs_set_sync_time(S3, P, 5); }},
        {"work-area time", [&] { return dbbs_set_wa_time(S3, P, 5); }},
    };
    for (const auto& [what, write] : writes) {
        SCOPED_TRACE(what);
        EXPECT_EQ(0, write());
        EXPECT_EQ(std::vector<int>{14803}, drain());
    }
    EXPECT_EQ(0, value("select count(*)" + where(P, S3)));
    // A missing binding site is no site to write either.
    const int32_t gone = S4 + 1000;
    char descriptor[] = "a/b/c";
    for (const auto& write : std::vector<std::function<int()>>{[&] { return dbbs_set_tag(gone, "t"); },
                                                              [&] { return dbbs_set_ui_info(gone, "u"); },
                                                              [&] { return dbbs_set_descriptor(gone, descriptor); },
                                                              [&] { return dbbs_delete(gone); }}) {
        EXPECT_EQ(0, write());
        EXPECT_EQ(std::vector<int>{14802}, drain());
    }
}

TEST_P(Project, ParentsRetryUnpositionedRows) {
    struct Case {
        int failures;
        std::vector<int32_t> want;
        std::string err;
    };
    const Case cases[] = {
        {5, {R}, ""},
        {6, {}, "dbcv_fetch_parents() exceeded 5 retry count\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        testhooks::sqlc_inject("parents_c", SqlcOp::Open, 1, -243, sqlc::ISAM_NOT_POSITIONED, c.failures);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.want, ids(dbcv_parents(P, A, mtx_)));
        EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
        EXPECT_EQ(c.want.empty() ? std::vector<int>{14517} : std::vector<int>{}, drain());
        testhooks::sqlc_clear_faults();
    }
}

INSTANTIATE_DB_TESTS(Project);

}  // namespace dbbs_bind_test
