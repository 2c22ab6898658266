// Object-version queries and traversals: the where-clause by name parts, MATCHES through the client
// layer, statement reuse, the cache filled on the way, the deadlock path, sub-projects and the
// traversal slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbcv.h"
#include "db/dbcvq.h"
#include "db/dbad.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "platform/strtok.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "support/db_fixture.h"

namespace dbcvq_test {

using testhooks::SqlcOp;

// The head of the expected statements, up to and including the blank after "from". It has to equal
// the engine's text character for character: where() searches the trace for it, and the test of
// long texts computes lengths from its size.
const std::string kSelect =
    "select unique compver.id, compver.status, compver.create_time, compver.modify_time, compver.owner, "
    "compver.is_asm, compver.is_model, compver.subsystem, compver.cvtype, compver.name, compver.version, "
    "compver.release, compver.is_product, compver.has_cvtype, compver.has_model, compver.has_super_type from ";

// Gives the message numbers pushed since the last call, oldest first. The chain runs from the
// newest entry to older ones, so each number is inserted at the front. The stack is emptied
// afterwards, so a call also clears the way for the next check.
std::vector<int> pushed_ids() {
    std::vector<int> out;
    for (const estack_entry* e = estack_top(); e; e = e->older) out.insert(out.begin(), e->msg_id);
    testhooks::estack_reset();
    return out;
}

// Copies a list of ids ended by 0 and sorts it, as the rows may come in any order. Null and the
// empty list look alike here, so tests that care about the difference check the pointer first.
std::vector<int32_t> list(const int32_t* ids) {
    std::vector<int32_t> v;
    for (; ids && *ids; ++ids) v.push_back(*ids);
    std::sort(v.begin(), v.end());
    return v;
}

// Counts the log entries that equal the given text exactly. It is of use only after
// sqlc_record(true), as nothing is logged for it before.
int logged(const std::string& entry) {
    const auto& log = testhooks::sqlc_log();
    return static_cast<int>(std::count(log.begin(), log.end(), entry));
}

// The trace is switched off as well, because a test that stops early could leave it on and spoil
// the output captured by the next one.
void reset() {
    testhooks::dbcv_reset();
    testhooks::dbcvq_reset();
    testhooks::dbs_reset();
    testhooks::estack_reset();
    testhooks::strtok_reset();
    dbad_set_trace(0);
}

class CvQuery : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        reset();
        mtx_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        // Traversals were started with mtx_, so their slots are cleared while it still exists, and
        // the database is closed down last.
        reset();
        mtx_destroy(mtx_);
        DbTest::TearDown();
    }
    void row(int id, const std::string& subsystem, const std::string& cvtype, const std::string& name,
             const std::string& version, int is_asm = 0) {
        exec("insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, "
             "name, version, has_cvtype) values (" +
             std::to_string(id) + ", '1', 10, 20, 'alice', " + std::to_string(is_asm) + ", 0, '" + subsystem +
             "', '" + cvtype + "', '" + name + "', '" + version + "', 3)");
    }
    // The ids of a four-part query, and the statement text it ran (from the trace).
    std::vector<int32_t> where(const char* s, const char* t, const char* n, const char* v, std::string* text = nullptr) {
        // The trace is the way to see the statement, and it is printed to the standard output. It
        // is on only for this one query, so the captured text holds nothing from other calls.
        dbad_set_trace(1);
        testing::internal::CaptureStdout();
        const int32_t* ids = dbcv_query_where(s, t, n, v, mtx_);
        const std::string out = testing::internal::GetCapturedStdout();
        dbad_set_trace(0);
        if (text) {
            // What remains after this head begins with a blank for a four-part query, for example
            // " compver where subsystem = ?".
            const std::string head = "dbcv_fetch_cvinfo_query " + kSelect;
            // If the head is missing, the whole output is handed back, so the failed comparison
            // shows what was printed instead.
            const size_t at = out.find(head);
            *text = at == std::string::npos ? out : out.substr(at + head.size());
            if (!text->empty() && text->back() == '\n') text->pop_back();
        }
        return list(ids);
    }
    MTXID mtx_ = MTXID_BAD;
};

TEST_P(CvQuery, WhereClauseByNameParts) {
    row(11, "fx", "file", "a.c", "1");
    row(12, "fx", "file", "b.c", "2");
    row(13, "gx", "doc", "a.c", "10");
    row(14, "fx", "doc", "readme", "1.1");
    struct Case {
        const char *s, *t, *n, *v;
        std::string text;
        std::vector<int32_t> ids;
    };
    // An empty part and a lone "*" both add no condition. A part containing "*" or "?" is compared
    // with "matches", another one with "=". So "1*" finds the versions 1, 10 and 1.1, while "1"
    // finds just the first and "1?1" just 1.1.
    const std::vector<Case> cases = {
        {"", "", "", "", "compver", {11, 12, 13, 14}},
        {"*", "*", "*", "*", "compver", {11, 12, 13, 14}},
        {"fx", "*", "", "*", "compver where subsystem = ?", {11, 12, 14}},
        {"f*", "", "", "", "compver where subsystem matches ?", {11, 12, 14}},
        {"", "file", "", "", "compver where cvtype = ?", {11, 12}},
        {"", "", "a.c", "", "compver where name = ?", {11, 13}},
        {"", "", "", "1*", "compver where version matches ?", {11, 13, 14}},
        {"", "", "", "1", "compver where version = ?", {11}},
        {"", "", "", "1?1", "compver where version matches ?", {14}},
        {"fx", "doc", "readme", "1.1", "compver where subsystem = ? and cvtype = ? and name = ? and version = ?", {14}},
        {"?x", "d*", "*", "", "compver where subsystem matches ? and cvtype matches ?", {13, 14}},
        {"fx", "", "*.c", "*", "compver where subsystem = ? and name matches ?", {11, 12}},
        {"nothing", "", "", "", "compver where subsystem = ?", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.s) + "/" + c.t + "/" + c.n + "/" + c.v);
        std::string text;
        EXPECT_EQ(c.ids, where(c.s, c.t, c.n, c.v, &text));
        EXPECT_EQ(" " + c.text, text);  // after "from " as the builder made it
    }
    // Name and version are taken in the engine's case mode; the other parts as given.
    String_SetCaseConvertMode(2);
    // "A.C" is lowered to "a.c" and finds row 11. "FX" in the next line is not converted and finds
    // nothing.
    EXPECT_EQ((std::vector<int32_t>{11}), where("fx", "file", "A.C", "1"));
    EXPECT_EQ((std::vector<int32_t>{}), where("FX", "file", "a.c", "1"));
    // A value longer than its column matches nothing (it is never cut to a shorter one).
    row(15, "fx", "file", std::string(155, 'n'), "1");
    EXPECT_EQ((std::vector<int32_t>{}), where("fx", "file", std::string(156, 'n').c_str(), "1"));
    // A name of exactly 155 characters is still found, so the empty result above comes from the
    // extra character.
    EXPECT_EQ((std::vector<int32_t>{15}), where("fx", "file", std::string(155, 'n').c_str(), "1"));
}

TEST_P(CvQuery, MatchesKeepsItsMeaning) {
    const char* names[] = {"a_b.c", "a%b.c", "axb.c", "ab.c", "a*b", "a?b", "A_B.c"};
    // The id is raised before it is used, so the names get 21 to 27 in the order of the list:
    // "a_b.c" is 21 and "A_B.c" is 27.
    int id = 20;
    for (const char* n : names) row(++id, "fx", "file", n, "1");
    struct Case {
        const char* pattern;
        std::vector<int32_t> ids;
    };
    // "a?b.c" leaves out 24, "ab.c", because "?" needs one character. "a*" leaves out 27 because
    // of its capital letter. The class patterns end in "*" for a reason: brackets alone do not
    // switch the comparison to "matches", as the case with no result shows.
    const Case cases[] = {
        {"a_b*", {21}},            // "_" is no wildcard
        {"a%b*", {22}},            // nor "%"
        {"a?b.c", {21, 22, 23}},   // one character
        {"a*", {21, 22, 23, 24, 25, 26}},
        {"a[_%]b.c*", {21, 22}},   // a class
        {"a[^_%]b.c*", {23}},      // a negated class
        {"a[a-y]b.c*", {23}},      // a range
        {"a[_%]b.c", {}},          // no "*" or "?": an exact value
        {"a\\*b", {25}},           // an escaped star
        {"a\\?b*", {26}},          // an escaped question mark
        {"?_B.c", {27}},           // case counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(c.ids, where("fx", "file", c.pattern, "1"));
    }
    // The same through a query text of the caller's own, with its own literals.
    EXPECT_EQ((std::vector<int32_t>{21, 22, 23}), list(dbcv_query_cvs("select id from compver where name matches 'a?b.c'")));
    // The keywords are recognized in capitals too, and "_" inside the caller's literal is still an
    // ordinary character.
    EXPECT_EQ((std::vector<int32_t>{21}), list(dbcv_query_cvs("SELECT id FROM compver WHERE name MATCHES 'a_b*'")));
    // Just the part from "From" on is used, so it does no harm that "x" is no column. The caller
    // wrote "matches" himself, so the class works here without a "*": 21 and 22 are found where
    // the table above expects nothing for the same pattern.
    EXPECT_EQ((std::vector<int32_t>{21, 22}), list(dbcv_query_cvs("select x From compver where name matches \"a[_%]b.c\"")));
    EXPECT_TRUE(pushed_ids().empty());
}

TEST_P(CvQuery, RowsFillTheCacheWithTheirDefaults) {
    // Owner, times, release and the other columns left out are NULL, to show which defaults a
    // query puts into the record.
    exec("insert into compver (id, status, subsystem, cvtype, name, version) values (31, '1', 'fx', 'file', 'n.c', '1')");
    row(32, "fx", "file", "m.c", "1");
    // The inserts did not fill the cache, so the record found below must come from the query.
    EXPECT_EQ(nullptr, dbcv_lookup(31, 0));
    EXPECT_EQ((std::vector<int32_t>{31, 32}), where("fx", "", "", ""));
    const cv_info* r = dbcv_lookup(31, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, r->release);
    EXPECT_EQ(-1, r->is_product);
    EXPECT_EQ(0, r->super_type);
    EXPECT_EQ(0, r->create_time);
    EXPECT_STREQ("", r->owner);
    EXPECT_STREQ("n.c", r->name);
    ASSERT_NE(nullptr, dbcv_lookup(32, 0));
    EXPECT_STREQ("alice", dbcv_lookup(32, 0)->owner);
    // A cached row stays as it was cached.
    exec("update compver set owner = 'bob' where id = 32");
    where("fx", "", "", "");
    // The query met the changed row again but did not overwrite its record, so the old owner
    // remains until the record is dropped or reloaded.
    EXPECT_STREQ("alice", dbcv_lookup(32, 0)->owner);
}

TEST_P(CvQuery, AtMostTheFreeRecordsAreCached) {
    // 400 permanent records leave a cache of 656 with room for 256 results.
    dbs_set_perm_cache_mode(1);
    // These are permanent because the mode is on. Switching it off afterwards makes room for 256
    // ordinary records, hence 400 + 256 = 656.
    for (int k = 0; k < 400; ++k)
        dbcv_cache_add(100000 + k, "1", 0, 0, "o", 0, 0, "p", "file", "n", "1", 0, -1, 0, 0, 0);
    dbs_set_perm_cache_mode(0);
    ASSERT_EQ(256, dbcv_cache_room());
    // One transaction around the 300 inserts saves a commit for each row.
    ASSERT_EQ(1, dbt_start());
    for (int k = 1; k <= 300; ++k) row(k, "fx", "file", "f" + std::to_string(k), "1");
    ASSERT_EQ(1, dbt_commit(1));
    const std::vector<int32_t> ids = where("fx", "", "", "");
    ASSERT_EQ(300u, ids.size());
    int cached = 0;
    for (int32_t id : ids) cached += dbcv_lookup(id, 0) ? 1 : 0;
    // The limit applies to the records and not to the result: 300 ids are returned, but 44 of them
    // are left uncached.
    EXPECT_EQ(256, cached);
    // A query that filled more than the free places must not push out permanent records.
    for (int k = 0; k < 400; ++k) ASSERT_NE(nullptr, dbcv_lookup(100000 + k, 0));

    // Caching a list takes the first ids that fit.
    dbcv_uncache(0);
    std::vector<int32_t> want;
    for (int k = 1; k <= 300; ++k) want.push_back(k);
    // The list has to end with 0, as no length is passed.
    want.push_back(0);
    dbad_set_trace(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, dbcv_cache_cvs(want.data()));
    const std::string out = testing::internal::GetCapturedStdout();
    dbad_set_trace(0);
    EXPECT_NE(std::string::npos, out.find("from compver where id in ( 1, 2, 3,"));
    // The statement itself ends at id 256, so the remaining 44 rows are not even read.
    EXPECT_NE(std::string::npos, out.find(", 255, 256)\n"));
    EXPECT_NE(nullptr, dbcv_lookup(256, 0));
    EXPECT_EQ(nullptr, dbcv_lookup(257, 0));
}

TEST_P(CvQuery, CachingAListOfIds) {
    row(12, "fx", "file", "a.c", "1");
    row(34, "fx", "file", "b.c", "1");
    testhooks::sqlc_record(true);
    const int32_t none[] = {0};
    EXPECT_EQ(1, dbcv_cache_cvs(none));
    EXPECT_EQ(1, dbcv_cache_cvs(nullptr));
    // A list without ids succeeds without sending a statement. Otherwise the text would end in an
    // empty "in ( )".
    EXPECT_TRUE(testhooks::sqlc_log().empty());
    const int32_t two[] = {12, 34, 0};
    dbad_set_trace(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, dbcv_cache_cvs(two));
    const std::string out = testing::internal::GetCapturedStdout();
    dbad_set_trace(0);
    // The ids are written into the text as literals, so another list of ids makes another
    // statement text.
    EXPECT_EQ("dbcv_fetch_cvinfo_query " + kSelect + "compver where id in ( 12, 34)\n", out);
    EXPECT_NE(nullptr, dbcv_lookup(12, 0));
    EXPECT_NE(nullptr, dbcv_lookup(34, 0));
    testhooks::sqlc_inject("cvinfoq_c", SqlcOp::Fetch, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(1, dbcv_cache_cvs(two));  // the engine gave a list (the empty one): reported
    EXPECT_EQ(std::vector<int>{14517}, pushed_ids());
}

TEST_P(CvQuery, SameTextReusesItsStatementLongTextsArePreparedAgain) {
    row(1, "fx", "file", "a.c", "1");
    testhooks::sqlc_record(true);
    where("fx", "", "", "");
    where("gx", "", "", "");
    // The two queries differ only in the value bound to the "?", so the second one runs the
    // statement already prepared.
    EXPECT_EQ(1, logged("prepare cvinfoq_qid"));
    where("fx", "file", "", "");
    // A further condition changes the text. The old statement is then freed and a new one
    // prepared, so one is kept at a time.
    EXPECT_EQ(2, logged("prepare cvinfoq_qid"));
    EXPECT_EQ(1, logged("free cvinfoq_qid"));
    // A text of 1,023 characters is remembered; one of 1,024 is not and is prepared on every use.
    for (const size_t len : {1023u, 1024u}) {
        SCOPED_TRACE(len);
        // The condition is true for row 1 however often it is repeated, so the text can grow
        // without changing the result. The repeated piece is 11 characters long.
        std::string from = "compver where id > 0";
        while (kSelect.size() + from.size() + 11 <= len) from += " and id > 0";
        // Fewer than 11 characters are missing after the loop, and blanks fill them to hit the
        // length exactly.
        from += std::string(len - kSelect.size() - from.size(), ' ');
        ASSERT_EQ(len, kSelect.size() + from.size());
        // The length that counts is that of the statement sent, with the engine's own select list,
        // and not that of this shorter text.
        const std::string query = "select id from " + from;
        testhooks::sqlc_clear_log();
        EXPECT_EQ((std::vector<int32_t>{1}), list(dbcv_query_cvs(query.c_str())));
        // The same query is run twice on purpose: the second run shows whether the text was
        // remembered.
        EXPECT_EQ((std::vector<int32_t>{1}), list(dbcv_query_cvs(query.c_str())));
        EXPECT_EQ(len < 1024 ? 1 : 2, logged("prepare cvinfoq_qid"));
        // For the longer text nothing is remembered, not even a shortened form, which could
        // otherwise be taken for a different query with the same beginning.
        EXPECT_EQ(len < 1024 ? len : 0u, std::string(testhooks::dbcvq_remembered()).size());
    }
}

TEST_P(CvQuery, QueryTextWithoutFromGivesTheEmptyList) {
    row(1, "fx", "file", "a.c", "1");
    testhooks::sqlc_record(true);
    const int32_t* ids = dbcv_query_cvs("select id compver");
    ASSERT_NE(nullptr, ids);
    EXPECT_EQ(0, ids[0]);
    EXPECT_EQ(std::vector<int>{14500}, pushed_ids());
    // The text is refused before a statement reaches the database.
    EXPECT_TRUE(testhooks::sqlc_log().empty());
    ids = dbcv_query_cvs(nullptr);
    ASSERT_NE(nullptr, ids);
    EXPECT_EQ(0, ids[0]);
    // Clears what the null query may have pushed, so that it is not counted in the next check.
    pushed_ids();
    // A text the database refuses: reported, the empty list.
    ids = dbcv_query_cvs("select id from nosuchtable");
    // The result can be read without a null check, as a failure also gives a list with the closing
    // 0.
    EXPECT_EQ(0, ids[0]);
    EXPECT_EQ(std::vector<int>{14517}, pushed_ids());
    // The failed prepare leaves nothing behind that would keep the next query from working.
    EXPECT_EQ((std::vector<int32_t>{1}), list(dbcv_query_cvs("select id from compver")));
}

TEST_P(CvQuery, DeadlockOnOpenReadsDirtyThenReloads) {
    row(1, "fx", "file", "a.c", "1");
    row(2, "fx", "file", "b.c", "1");
    // The starting level is 1, so the fall to 0 and the return to 1 can both be seen.
    ASSERT_EQ(1, dbs_set_iso_level(1));
    // A stale record of row 2: a query skips cached rows, the reload replaces them.
    dbcv_cache_add(2, "1", 10, 20, "stale", 0, 0, "fx", "file", "b.c", "1", 0, -1, 3, 0, 0);
    testhooks::sqlc_record(true);
    // Only the opening of the cursor deadlocks, so the second attempt under dirty read succeeds.
    testhooks::sqlc_inject("cvinfoq_c", SqlcOp::Open, 1, sqlc::SQL_DEADLOCK, sqlc::ISAM_DEADLOCK);
    testing::internal::CaptureStderr();
    EXPECT_EQ((std::vector<int32_t>{1, 2}), where("fx", "", "", ""));
    const std::string err = testing::internal::GetCapturedStderr();
    // The order of the lines gives the order of the steps: the deadlock, the level lowered to 0
    // for the reading, the level back at 1, and then the reload of ids 1 and 2.
    EXPECT_EQ("DEADLOCK dbcv_fetch_cvinfo_query: " + kSelect +
                  " compver where subsystem = ?\nISOLATION LEVEL=0\nISOLATION LEVEL=1\ncvid=1\ncvid=2\n",
              err);
    EXPECT_EQ(1, dbs_iso_level());
    EXPECT_EQ(1, logged("execute set isolation to dirty read"));
    EXPECT_EQ(1, logged("execute set isolation to committed read"));
    // One execution for each id: what was read dirty is fetched again under committed read before
    // the list is returned.
    EXPECT_EQ(2, testhooks::sqlc_counts("cvinfo_qid").execute);
    // The stale record was replaced. An ordinary query would have left it, as rows already cached
    // are skipped.
    EXPECT_STREQ("alice", dbcv_lookup(2, 0)->owner);
    EXPECT_TRUE(pushed_ids().empty());

    // A row read dirty that is gone under committed read leaves the list; a failed reload fails it.
    testhooks::sqlc_inject("cvinfoq_c", SqlcOp::Open, 1, sqlc::SQL_DEADLOCK, sqlc::ISAM_DEADLOCK);
    // The second reload finds no row, so id 2 is taken out and id 1 stays in the list.
    testhooks::sqlc_inject("cvinfo_qid", SqlcOp::Execute, 2, sqlc::SQL_NOTFOUND, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ((std::vector<int32_t>{1}), where("fx", "", "", ""));
    testing::internal::GetCapturedStderr();
    testhooks::sqlc_inject("cvinfoq_c", SqlcOp::Open, 1, sqlc::SQL_DEADLOCK, sqlc::ISAM_DEADLOCK);
    // An error in a reload is not treated like a missing row: the whole list is given up, even
    // though the ids were already read.
    testhooks::sqlc_inject("cvinfo_qid", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ((std::vector<int32_t>{}), where("fx", "", "", ""));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<int>{14517}, pushed_ids());
    EXPECT_EQ(1, dbs_iso_level());

    // A second deadlock is reported, with the level restored.
    testhooks::sqlc_inject("cvinfoq_c", SqlcOp::Open, 1, sqlc::SQL_DEADLOCK, sqlc::ISAM_DEADLOCK, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ((std::vector<int32_t>{}), where("fx", "", "", ""));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("ISOLATION LEVEL=1\n"));
    EXPECT_EQ(std::vector<int>{14505}, pushed_ids());
    EXPECT_EQ(1, dbs_iso_level());
}

TEST_P(CvQuery, UnpositionedOpenIsRetriedFiveTimes) {
    row(1, "fx", "file", "a.c", "1");
    // Five failures use up the five retries and the sixth opening succeeds. With six failures
    // there is no retry left, and the empty list is returned.
    testhooks::sqlc_inject("cvinfoq_c", SqlcOp::Open, 1, -243, sqlc::ISAM_NOT_POSITIONED, 5);
    EXPECT_EQ((std::vector<int32_t>{1}), where("fx", "", "", ""));
    testhooks::sqlc_inject("cvinfoq_c", SqlcOp::Open, 1, -243, sqlc::ISAM_NOT_POSITIONED, 6);
    testing::internal::CaptureStderr();
    EXPECT_EQ((std::vector<int32_t>{}), where("fx", "", "", ""));
    EXPECT_EQ("dbcv_fetch_cvinfo_query exceeded 5 retry count\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::vector<int>{14517}, pushed_ids());
}

TEST_P(CvQuery, SubProjectsBoundDirectly) {
    row(1, "fx", "project", "top", "1", 1);
    row(2, "fx", "project", "sub1", "1", 1);
    row(3, "fx", "file", "a.c", "1", 0);
    row(4, "fx", "project", "sub2", "1", 1);
    row(5, "fx", "project", "deep", "1", 1);
    // Each binding at a site of its own (numbered as its child).
    for (const char* b : {"1, 1, 2, 2", "1, 1, 3, 3", "1, 1, 4, 4", "1, 4, 5, 5", "4, 4, 5, 5"})
        exec(std::string("insert into bind (has_asm, has_parent, has_child, has_bound_bs) values (") + b + ")");
    // The projects among the project's own bindings (deep is bound in top's configuration too).
    EXPECT_EQ((std::vector<int32_t>{2, 4, 5}), list(dbcv_query_subprojs(1)));
    EXPECT_EQ((std::vector<int32_t>{5}), list(dbcv_query_subprojs(4)));
    exec("insert into bind (has_asm, has_parent, has_child, has_bound_bs) values (6, 6, 2, 2)");
    // Id 6 has no row in compver, and its binding is found all the same.
    EXPECT_EQ((std::vector<int32_t>{2}), list(dbcv_query_subprojs(6)));
    EXPECT_EQ((std::vector<int32_t>{}), list(dbcv_query_subprojs(3)));
    // A growing result.
    ASSERT_EQ(1, dbt_start());
    // The 400 ids from 100 to 499 make the result far longer than the ones above, so its list has
    // to grow while it is read.
    for (int k = 100; k < 500; ++k) {
        row(k, "gx", "project", "p" + std::to_string(k), "1", 1);
        exec("insert into bind (has_asm, has_parent, has_child, has_bound_bs) values (7, 7, " + std::to_string(k) +
             ", " + std::to_string(k) + ")");
    }
    ASSERT_EQ(1, dbt_commit(1));
    EXPECT_EQ(400u, list(dbcv_query_subprojs(7)).size());
    testhooks::sqlc_inject("cv_subprojs_c", SqlcOp::Fetch, 3, sqlc::SQL_ERROR, 0);
    const int32_t* ids = dbcv_query_subprojs(7);
    ASSERT_NE(nullptr, ids);
    // The failure comes at the third fetch, but the ids already read are not returned: a partial
    // list could be mistaken for the full one.
    EXPECT_EQ(0, ids[0]);
    EXPECT_EQ(std::vector<int>{14517}, pushed_ids());
    // The failed call must not leave a cursor behind that blocks the next one.
    EXPECT_EQ((std::vector<int32_t>{5}), list(dbcv_query_subprojs(4)));
}

TEST_P(CvQuery, TraversalSlots) {
    row(1, "fx", "file", "a.c", "1");
    row(2, "fx", "file", "b.c", "1");
    // The slots are numbered from 0 and handed out from the lowest, so the 20 starts return 0 to
    // 19 and use them up.
    for (int k = 0; k < 20; ++k) ASSERT_EQ(k, dbcv_start_traversal("fx", "", "", "", mtx_));
    EXPECT_EQ(-1, dbcv_start_traversal("fx", "", "", "", mtx_));
    EXPECT_EQ(std::vector<int>{14609}, pushed_ids());
    // 20 is the first number past the slots and -1 is what a failed start returns, so passing such
    // a result on is reported and goes no further.
    for (const int bad : {20, -1}) {
        EXPECT_EQ(0, dbcv_next_traversal(bad));
        EXPECT_EQ(std::vector<int>{14600}, pushed_ids());
        EXPECT_EQ(0, dbcv_end_traversal(bad));
        EXPECT_EQ(std::vector<int>{14600}, pushed_ids());
    }
    // Ending a slot twice frees its list once; the lowest free slot is taken next.
    EXPECT_EQ(1, dbcv_end_traversal(5));
    EXPECT_EQ(1, dbcv_end_traversal(5));
    // A 0 can mean the end or a slot not in use. Only the second case pushes 14600, as the checks
    // below show for both.
    EXPECT_EQ(0, dbcv_next_traversal(5));
    EXPECT_EQ(std::vector<int>{14600}, pushed_ids());
    // Of the two files just b.c matches "b*", so this traversal gives the single id 2 and then
    // ends.
    EXPECT_EQ(5, dbcv_start_traversal("fx", "file", "b*", "", mtx_));
    EXPECT_EQ(2, dbcv_next_traversal(5));
    // Reaching the end frees the slot, so a caller who reads to the end need not call
    // dbcv_end_traversal.
    EXPECT_EQ(0, dbcv_next_traversal(5));  // the end ends the traversal
    EXPECT_TRUE(pushed_ids().empty());
    EXPECT_EQ(0, dbcv_next_traversal(5));
    EXPECT_EQ(std::vector<int>{14600}, pushed_ids());
    // Slot 5 ended by itself, which leaves 19 of the 20.
    EXPECT_EQ(19, testhooks::dbcvq_active_traversals());
    std::vector<int32_t> seen;
    // The loop reads slot 0 until the closing 0, which also frees it. The ids are sorted because
    // their order is not fixed.
    for (int32_t id; (id = dbcv_next_traversal(0)) != 0;) seen.push_back(id);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<int32_t>{1, 2}), seen);
    // Slot 5 is among these and has already ended; ending it again still returns 1 and pushes
    // nothing.
    for (int k = 1; k < 20; ++k) EXPECT_EQ(1, dbcv_end_traversal(k));
    EXPECT_EQ(0, testhooks::dbcvq_active_traversals());
    EXPECT_TRUE(pushed_ids().empty());
}

INSTANTIATE_DB_TESTS(CvQuery);

}  // namespace dbcvq_test
