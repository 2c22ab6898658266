// Binding sites: the owner's list kept in the rows (creation, insertion, moving, removal, the end
// markers), the ring cache, the descriptor rule and the pattern query.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "db/dbbs.h"
#include "db/dbcv.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "platform/strtok.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "support/db_fixture.h"
#include "support/estack_drain.h"

namespace dbbs_test {

using testhooks::SqlcOp;

using testsupport::drain;
using testsupport::Pushed;

std::vector<int32_t> ids(const int32_t* list) {
    std::vector<int32_t> v;
    for (const int32_t* p = list; p && *p; ++p) v.push_back(*p);
    return v;
}

void reset() {
    testhooks::dbbs_reset();
    testhooks::estack_reset();
    testhooks::strtok_reset();
}

class Bsites : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        reset();
        mtx_ = mtx_open(__FILE__, __LINE__);
        ASSERT_EQ(1, dbt_start());
    }
    void TearDown() override {
        if (dbt_intransac()) dbt_cancel(1);
        mtx_destroy(mtx_);
        DbTest::TearDown();
        reset();
    }
    // A bsite row as the data holds it ("NULL" for a NULL column).
    void row(int32_t id, int32_t owner, const std::string& next, const std::string& info = "'d/t/x'",
             const std::string& type = "5") {
        exec("insert into bsite (id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs) values (" +
             std::to_string(id) + ", 't" + std::to_string(id) + "', " + info + ", 'ui', " +
             std::to_string(owner) + ", " + type + ", " + next + ")");
    }
    std::vector<int32_t> order(int32_t owner) { return ids(dbbs_fetch_cv_bsites(owner, mtx_, 1)); }
    MTXID mtx_ = MTXID_BAD;
};

TEST_P(Bsites, CreatedSitesFormTheListInCreationOrder) {
    const int32_t a = dbbs_create(100, 5, "a", 0);
    const int32_t b = dbbs_create(100, 5, "b", 0);
    const int32_t c = dbbs_create(100, 5, "c", 0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    ASSERT_GT(c, b);
    EXPECT_EQ((std::vector<int32_t>{a, b, c}), order(100));
    EXPECT_EQ(c, dbbs_last(100));
    EXPECT_LT(dbbs_next(c), 0);
    EXPECT_EQ(b, dbbs_next(a));
    EXPECT_EQ(a, dbbs_prev(b));
    EXPECT_EQ(0, dbbs_prev(a));
    EXPECT_EQ(100, dbbs_owner(b));
    EXPECT_EQ(5, dbbs_type(b));
    EXPECT_STREQ("b", dbbs_tag(b));

    // Before the first: the new site heads the list, no row points at it.
    const int32_t d = dbbs_create(100, 5, "d", a);
    EXPECT_EQ((std::vector<int32_t>{d, a, b, c}), order(100));
    EXPECT_EQ(0, dbbs_prev(d));
    EXPECT_EQ(a, dbbs_next(d));
    // In the middle.
    const int32_t e = dbbs_create(100, 5, "e", c);
    EXPECT_EQ((std::vector<int32_t>{d, a, b, e, c}), order(100));

    // The last moved before the first: rotated, and the cache emptied.
    ASSERT_NE(nullptr, dbbs_cache_find(a, 1));
    ASSERT_EQ(1, dbbs_reorder(c, d));
    EXPECT_EQ(nullptr, dbbs_cache_find(a, 0));
    EXPECT_EQ((std::vector<int32_t>{c, d, a, b, e}), order(100));
    EXPECT_EQ(e, dbbs_last(100));
    // Moved to the end, then one in the middle deleted.
    ASSERT_EQ(1, dbbs_reorder(d, 0));
    EXPECT_EQ((std::vector<int32_t>{c, a, b, e, d}), order(100));
    ASSERT_EQ(1, dbbs_delete(b));
    EXPECT_EQ((std::vector<int32_t>{c, a, e, d}), order(100));
    EXPECT_EQ(0, value("select count(*) from bsite where id = " + std::to_string(b)));
    // Every list has exactly one end.
    EXPECT_EQ(1, value("select count(*) from bsite where is_bsite_of = 100 and has_next_bs < 0"));
    EXPECT_TRUE(drain().empty());
}

TEST_P(Bsites, StoredListsReadInFetchOrderOrInListOrder) {
    // 3 -> 1 -> 2, the last one's next NULL: the end all the same.
    row(1, 7, "2");
    row(2, 7, "NULL");
    row(3, 7, "1");
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), ids(dbbs_fetch_cv_bsites(7, mtx_, 0)));
    EXPECT_EQ((std::vector<int32_t>{3, 1, 2}), order(7));
    // The NULL came back as a fresh end marker in the cache.
    const bs_info* r = dbbs_cache_find(2, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_LT(r->next, 0);
    EXPECT_EQ(7, r->owner);
    EXPECT_STREQ("ui", r->ui_info);
    // An owner without sites: the empty list.
    EXPECT_EQ(std::vector<int32_t>{}, order(8));
    // Summaries: id, type and info, ended by id 0.
    const bs_summary* s = dbbs_bsites(mtx_, 7);
    ASSERT_NE(nullptr, s);
    int n = 0;
    for (; s[n].id; ++n) {
        EXPECT_EQ(5, s[n].type);
        EXPECT_STREQ("d/t/x", s[n].info);
    }
    EXPECT_EQ(3, n);
}

// Rows that do not form one list still come out once each, and the walk ends.
TEST_P(Bsites, OrderingBadListsNeverLoops) {
    struct Case {
        const char* what;
        std::vector<int32_t> ids, nexts, want;
    };
    const Case cases[] = {
        {"one list", {10, 20, 30}, {-1, 10, 20}, {30, 20, 10}},
        {"cycle, no head", {10, 20, 30}, {20, 30, 10}, {10, 20, 30}},
        {"two heads", {10, 20, 30, 40}, {-1, 10, -5, 30}, {20, 10, 40, 30}},
        {"points at itself", {10, 20}, {10, -1}, {10, 20}},
        {"points outside", {10, 20}, {99, 10}, {20, 10}},
        {"head before a cycle", {10, 20, 30}, {20, 30, 20}, {10, 20, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> out = c.ids;
        dbbs_order_sites(static_cast<int>(c.ids.size()), out.data(), c.nexts.data(), out.data());
        EXPECT_EQ(c.want, out);
    }
}

TEST_P(Bsites, DescriptorTakesThreeFieldsAndTheCaseMode) {
    const int32_t s = dbbs_create(100, 5, "a", 0);
    ASSERT_NE(nullptr, dbbs_cache_find(s, 1));
    String_SetCaseConvertMode(3);
    struct Case {
        std::string in;
        int result;
        std::string rewritten, stored;
        std::vector<Pushed> pushed;
    };
    const std::string long_third(300, 'z');
    const Case cases[] = {
        {"a/b/c", 1, "a/b/C", "a/b/C", {}},
        {"a/b/c/d/e", 1, "a/b/C", "a/b/C", {}},
        {"x/y/", 1, "x/y/", "x/y/", {}},
        {"a/b", 0, "a/b", "x/y/", {}},
        {"abc", 0, "abc", "x/y/", {}},
        {"a/b/" + long_third,
         0,
         "a/b/" + long_third,
         "x/y/",
         {{14511, {"a/b/" + std::string(300, 'Z'), "256"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 20));
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        EXPECT_EQ(c.result, dbbs_set_descriptor(s, buf.data()));
        EXPECT_EQ(c.rewritten, std::string(buf.data()));
        EXPECT_EQ(c.pushed, drain());
        EXPECT_STREQ(c.stored.c_str(), dbbs_descriptor(s));  // the cached record
        dbbs_uncache(0);
        EXPECT_STREQ(c.stored.c_str(), dbbs_descriptor(s));  // the row
    }
    // A tag longer than its column is refused too, nothing written.
    EXPECT_EQ(0, dbbs_set_tag(s, std::string(33, 't').c_str()));
    EXPECT_EQ((std::vector<Pushed>{{14511, {std::string(33, 't'), "33"}}}), drain());
    EXPECT_EQ(0, dbbs_create(100, 5, std::string(33, 't').c_str(), 0));
    drain();
    EXPECT_STREQ("a", dbbs_tag(s));
    EXPECT_EQ(1, dbbs_set_tag(s, std::string(32, 't').c_str()));
    EXPECT_EQ(std::string(32, 't'), dbbs_tag(s));
}

TEST_P(Bsites, PreviousOfNothingIsTheOneEndOfTheTable) {
    const int32_t a = dbbs_create(100, 5, "a", 0);
    const int32_t b = dbbs_create(100, 5, "b", 0);
    EXPECT_EQ(b, dbbs_prev(0));
    EXPECT_TRUE(drain().empty());
    dbbs_create(200, 5, "c", 0);
    // Two lists end: the singleton select fails.
    EXPECT_EQ(0, dbbs_prev(0));
    const std::vector<Pushed> pushed = drain();
    ASSERT_EQ(1u, pushed.size());
    EXPECT_EQ(14517, pushed[0].msg);
    EXPECT_EQ("dbbs_prev", pushed[0].args[1]);
    EXPECT_EQ(a, dbbs_prev(b));
}

TEST_P(Bsites, PatternQueryStopsAtBadData) {
    row(1, 7, "-1", "'p/task/a'");
    row(2, 7, "-1", "'p/file/a'");
    row(3, 7, "-1", "'q/task/b'");
    EXPECT_EQ((std::vector<int32_t>{1, 3}), ids(dbbs_bsites_by_cvtype("task")));
    EXPECT_EQ((std::vector<int32_t>{2}), ids(dbbs_identify_patn("", "file", "", mtx_)));
    EXPECT_EQ((std::vector<int32_t>{3}), ids(dbbs_identify_patn("q", "", "", mtx_)));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), ids(dbbs_query_bsites(mtx_, "*")));
    // The rows read were cached.
    EXPECT_NE(nullptr, dbbs_cache_find(3, 0));
    EXPECT_TRUE(drain().empty());

    row(4, 7, "-1", "'r/task/c'", "NULL");  // no type
    row(5, 7, "-1", "'r/task/d'");
    EXPECT_EQ((std::vector<int32_t>{1, 3, 4}), ids(dbbs_bsites_by_cvtype("task")));
    EXPECT_EQ((std::vector<Pushed>{{14801, {"4"}}}), drain());
    // A pattern longer than 221 characters is refused.
    EXPECT_EQ(std::vector<int32_t>{}, ids(dbbs_query_bsites(mtx_, std::string(222, '*').c_str())));
    EXPECT_EQ(14511, drain().at(0).msg);
}

TEST_P(Bsites, AppendingAMissingSiteIsRefused) {
    EXPECT_EQ(0, dbbs_insert(9999, 0, 100));
    EXPECT_EQ((std::vector<Pushed>{{14802, {"9999"}}}), drain());
    EXPECT_EQ(0, dbbs_reorder(9999, 0));  // no owner
    EXPECT_TRUE(drain().empty());
}

TEST_P(Bsites, CacheRingAndUiInfo) {
    // The ring: the 257th record takes the place of the first.
    for (int32_t id = 1; id <= DBBS_CACHE_SIZE; ++id)
        ASSERT_NE(nullptr, dbbs_cache_add(id, "t", "i", "", 1, 2, -1));
    EXPECT_EQ(0, testhooks::dbbs_cache_next());
    ASSERT_NE(nullptr, dbbs_cache_add(1000, "t", "i", "", 1, 2, -1));
    EXPECT_EQ(nullptr, dbbs_cache_find(1, 0));
    EXPECT_NE(nullptr, dbbs_cache_find(2, 0));
    // A site stored again keeps its record.
    bs_info* r = dbbs_cache_add(2, "t2", "i2", "", 1, 2, -1);
    EXPECT_EQ(r, dbbs_cache_find(2, 0));
    EXPECT_EQ(1, testhooks::dbbs_cache_next());
    // ui_info: 48 bytes, then length + 1.
    EXPECT_EQ(48, r->ui_info_size);
    const std::string hundred(100, 'u');
    ASSERT_EQ(1, dbbs_cache_set_ui_info(r, hundred.c_str()));
    EXPECT_EQ(101, r->ui_info_size);
    EXPECT_EQ(hundred, r->ui_info);
    dbbs_uncache(0);

    // Written through and read back, with and without the cache.
    const int32_t s = dbbs_create(100, 5, "a", 0);
    ASSERT_EQ(1, dbbs_set_ui_info(s, hundred.c_str()));
    EXPECT_EQ(hundred, dbbs_ui_info(s));
    EXPECT_EQ(100, value("select length(ui_info) from bsite where id = " + std::to_string(s)));
    ASSERT_NE(nullptr, dbbs_cache_find(s, 1));
    ASSERT_EQ(1, dbbs_set_ui_info(s, "short"));
    EXPECT_STREQ("short", dbbs_ui_info(s));
    testhooks::sqlc_record(true);
    EXPECT_STREQ("a", dbbs_tag(s));
    EXPECT_EQ(100, dbbs_owner(s));
    EXPECT_EQ(0, testhooks::sqlc_counts("dbbs_tag_qid").execute);
    EXPECT_EQ(0, testhooks::sqlc_counts("dbbs_owner_qid").execute);
    dbbs_uncache(s);
    EXPECT_STREQ("a", dbbs_tag(s));
    EXPECT_EQ(1, testhooks::sqlc_counts("dbbs_tag_qid").execute);
    // Missing sites read as nothing.
    EXPECT_STREQ("", dbbs_tag(9999));
    EXPECT_STREQ("", dbbs_ui_info(9999));
    EXPECT_STREQ("", dbbs_descriptor(9999));
    EXPECT_EQ(0, dbbs_owner(9999));
    EXPECT_EQ(nullptr, dbbs_fetch_bsinfo(9999));
    EXPECT_TRUE(drain().empty());
}

TEST_P(Bsites, CopiedListsKeepTheirPointers) {
    const int32_t a = dbbs_qcreate(100, 5, "a", 0, "x/y/z", 1);
    const int32_t b = dbbs_qcreate(100, 5, "b", 0, "x/y/w", 1);
    EXPECT_EQ((std::vector<int32_t>{a, b}), order(100));
    EXPECT_STREQ("x/y/w", dbbs_descriptor(b));
    // Written as given: nothing else changes.
    const int32_t c = dbbs_qcreate(200, 5, "c", a, "x/y/z", 0);
    EXPECT_EQ(a, dbbs_next(c));
    EXPECT_EQ((std::vector<int32_t>{a, b}), order(100));
}

// A repository whose list of one owner is broken, as two engines appending at once left it on a
// server before appends were serialised: the next site made on that owner joins the pieces into
// one list (the oldest list in front, the rest after it by their first site's id) and is linked
// after them; a line in the log tells of it. The shapes: two sites ending the list (one appended
// after the same last site as another and lost), three, two sites pointing at one (also when that
// one is deleted).
TEST_P(Bsites, ABrokenListIsJoinedAtTheNextCreation) {
    struct Case {
        const char* what;
        std::vector<std::pair<int32_t, std::string>> rows;  // id, has_next_bs
        int32_t before;                                      // where the new site goes (0 last)
        std::vector<int32_t> want;                           // the order, 0 for the new site
    };
    const Case cases[] = {
        {"two ends", {{10, "20"}, {20, "30"}, {30, "-4"}, {40, "-7"}}, 0, {10, 20, 30, 40, 0}},
        {"two ends, the lost one older", {{10, "-4"}, {20, "30"}, {30, "-7"}}, 0, {10, 20, 30, 0}},
        {"three ends", {{10, "20"}, {20, "-1"}, {30, "-2"}, {40, "-3"}}, 0, {10, 20, 30, 40, 0}},
        {"two before one", {{10, "30"}, {20, "30"}, {30, "-2"}}, 30, {10, 0, 30, 20}},
    };
    static std::vector<std::string> logged;
    dbhook_set_log([](int, const char* text) { logged.push_back(text); });
    int32_t owner = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++owner;
        logged.clear();
        for (const auto& [id, next] : c.rows)
            row(owner * 100 + id, owner, next[0] == '-' ? next : std::to_string(owner * 100 + std::stoi(next)));
        const int32_t before = c.before == 0 ? 0 : owner * 100 + c.before;
        const int32_t made = dbbs_create(owner, 5, "new", before);
        ASSERT_GT(made, 0) << drain().size();
        std::vector<int32_t> want;
        for (int32_t id : c.want) want.push_back(id == 0 ? made : owner * 100 + id);
        dbbs_uncache(0);
        EXPECT_EQ(want, order(owner));
        // One list: one end, every other site followed by the next in order.
        EXPECT_EQ(1, value("select count(*) from bsite where is_bsite_of = " + std::to_string(owner) +
                           " and has_next_bs < 0"));
        for (size_t i = 0; i + 1 < want.size(); ++i) EXPECT_EQ(want[i + 1], dbbs_next(want[i])) << i;
        EXPECT_EQ(want.back(), dbbs_last(owner));
        EXPECT_EQ(1u, logged.size());
        EXPECT_TRUE(drain().empty());
    }
    // A site that two others point at is deleted: the list is joined first, and the delete keeps
    // it one list.
    logged.clear();
    for (const auto& [id, next] : {std::pair<int32_t, const char*>{10, "60030"}, {20, "60030"}, {30, "-2"}})
        row(60000 + id, 600, next);
    EXPECT_EQ(1, dbbs_delete(60030));
    EXPECT_EQ((std::vector<int32_t>{60010, 60020}), order(600));
    EXPECT_EQ(60020, dbbs_next(60010));
    EXPECT_EQ(60020, dbbs_last(600));
    EXPECT_EQ(1u, logged.size());
    EXPECT_TRUE(drain().empty());
    dbhook_set_log(nullptr);
}

// Two engines append a site to one owner at once (the second starts while the first's transaction
// is open, and on a server it reads the list before the first commits): the owner's list stays one
// list with both sites in it, the first engine's first.
TEST_P(Bsites, TwoEnginesAppendingToOneOwnerKeepOneList) {
    const int32_t owner = dbcv_create("fx", "dir", "d", "1", "alice", "1", 100, 0, 0, -1, 3, 0, nullptr);
    ASSERT_GT(owner, 0);
    const int32_t a = dbbs_create(owner, 5, "a", 0);
    ASSERT_GT(a, 0);
    ASSERT_EQ(1, dbt_commit(1));
    // The other engine: a process of its own with its own connection (made before this one's
    // transaction: a connection is not carried across a fork inside one); it goes on when told,
    // and its answer is its exit status.
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (pid == 0) {
        ::close(go[1]);
        testhooks::sqlc_abandon();
        testhooks::dbs_reset();
        testhooks::dbu_reset();
        testhooks::dbbs_reset();
        int rc = 0;
        char c = 0;
        if (!dbu_open(dbname().c_str(), 0)) rc = 1;
        else if (sqlc::exec_immediate("set lock mode to wait 30") < 0) rc = 2;
        else if (::read(go[0], &c, 1) != 1) rc = 3;
        else if (dbt_start() != 1) rc = 4;
        else if (dbbs_create(owner, 5, "theirs", 0) <= 0) rc = 5;
        else if (dbt_commit(1) != 1) rc = 6;
        if (rc != 0) std::fprintf(stderr, "the other engine: step %d: %s\n", rc, sqlc::status().message.c_str());
        std::fflush(nullptr);
        _exit(rc);
    }
    ::close(go[0]);
    ASSERT_EQ(1, dbt_start());
    const int32_t mine = dbbs_create(owner, 5, "mine", 0);
    ASSERT_GT(mine, 0);
    ASSERT_EQ(1, ::write(go[1], "g", 1));
    ::close(go[1]);
    // On a server the other one is let on until it waits for a lock (the owner's, or the last
    // site's row without that); SQLite's write lock holds it at its start already.
    if (backend() != "sqlite") {
        int waiting = 0;
        for (int i = 0; i < 2000 && waiting == 0; ++i) {
            waiting = value("select count(*) from pg_locks where not granted");
            if (waiting == 0) usleep(10000);
        }
        EXPECT_EQ(1, waiting) << "the other engine never waited";
    } else {
        usleep(200000);
    }
    ASSERT_EQ(1, dbt_commit(1));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    ASSERT_EQ(1, dbt_start());
    dbbs_uncache(0);
    const std::vector<int32_t> got = order(owner);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(a, got[0]);
    EXPECT_EQ(mine, got[1]);
    EXPECT_EQ(1, value("select count(*) from bsite where is_bsite_of = " + std::to_string(owner) +
                       " and has_next_bs < 0"));
    EXPECT_EQ(0, value("select count(*) from bsite b where is_bsite_of = " + std::to_string(owner) +
                       " and id != " + std::to_string(a) +
                       " and not exists (select 1 from bsite p where p.has_next_bs = b.id)"));
    // And the next site made after them goes last, without a repair.
    const int32_t next = dbbs_create(owner, 5, "next", 0);
    ASSERT_GT(next, 0);
    dbbs_uncache(0);
    EXPECT_EQ(next, order(owner).back());
}

TEST_P(Bsites, FailuresAreReportedWithTheOperation) {
    const int32_t a = dbbs_create(100, 5, "a", 0);
    dbbs_uncache(0);
    struct Case {
        const char* name;
        SqlcOp op;
        const char* fn;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"cvbs_c", SqlcOp::Fetch, "dbbs_fetch_cv_bsites", [&] { return order(100).empty(); }},
        {"bsinfo_c", SqlcOp::Open, "dbbs_fetch_bsinfo", [&] { return dbbs_fetch_bsinfo(a) == nullptr; }},
        {"bs_c", SqlcOp::Fetch, "dbbs_query_bsites",
         [&] { return ids(dbbs_query_bsites(mtx_, "*")).empty(); }},
        {"dbbs_create_qid", SqlcOp::Execute, "dbbs_create", [&] { return dbbs_create(100, 5, "x", 0) == 0; }},
        {"update bsite set has_next_bs = ? where id = ?", SqlcOp::Execute, "dbbs_remove",
         [&] { return dbbs_delete(a) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fn);
        testhooks::sqlc_inject(c.name, c.op, 1, sqlc::SQL_ERROR, 0);
        EXPECT_TRUE(c.call());
        const std::vector<Pushed> pushed = drain();
        ASSERT_EQ(1u, pushed.size());
        EXPECT_EQ(14517, pushed[0].msg);
        EXPECT_EQ(c.fn, pushed[0].args[1]);
        testhooks::sqlc_clear_faults();
    }
}

INSTANTIATE_DB_TESTS(Bsites);

// The lookups among one owner's sites, a directory of thousands of entries, answer from an index
// that holds the owner and the column looked for, not by reading every site of the owner: the tag
// lookup, and the last site of the list (where a new one is appended).
// The plan is asked of the embedded database itself.
class BsitePlans : public DbTest {};

TEST_P(BsitePlans, OwnersSitesAreFoundThroughAnIndex) {
    if (GetParam() != "sqlite") GTEST_SKIP() << "the plan is read from SQLite";
    const std::string file = dir() + "/test/" + dbname().substr(0, dbname().find('@')) + ".sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr)) << file;
    const struct {
        const char* statement;
        const char* plan;
    } cases[] = {
        {"select id from bsite where is_bsite_of = ? and tag = ?",
         "INDEX bsite_owner_tag (is_bsite_of=? AND tag=?)"},
        {"select id from bsite where is_bsite_of = ? and has_next_bs < 0 and id != ?",
         "INDEX bsite_owner_next (is_bsite_of=? AND has_next_bs<?)"},
        {"select id from bsite where is_bsite_of = ? and has_next_bs < 0",
         "INDEX bsite_owner_next (is_bsite_of=? AND has_next_bs<?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, (std::string("explain query plan ") + c.statement).c_str(), -1,
                                                &st, nullptr))
            << sqlite3_errmsg(db);
        std::string plan;
        while (sqlite3_step(st) == SQLITE_ROW)
            plan += (plan.empty() ? "" : "; ") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
        sqlite3_finalize(st);
        // "SEARCH bsite USING [COVERING] INDEX name (columns)", the one step.
        EXPECT_EQ(0u, plan.find("SEARCH bsite USING ")) << plan;
        EXPECT_EQ(std::string::npos, plan.find(";")) << plan;
        EXPECT_NE(std::string::npos, plan.find(c.plan)) << plan;
    }
    sqlite3_close(db);
}

INSTANTIATE_DB_TESTS(BsitePlans);

}  // namespace dbbs_test
