// What the caches answer after a cancelled transaction, beside another engine, and for permanent
// records stored without their attributes; serial ids after a rollback. On every backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/dbat.h"
#include "db/dbatrow.h"
#include "db/dbbs.h"
#include "db/dbcache.h"
#include "db/dbcv.h"
#include "db/dbcvacc.h"
#include "db/dbcvq.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "platform/strtok.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "support/db_fixture.h"
#include "support/estack_drain.h"

namespace db_coherence_test {

using testhooks::SqlcOp;

void reset() {
    testhooks::dbat_reset();
    testhooks::dbatrow_reset();
    testhooks::dbcv_reset();
    testhooks::dbcvrow_reset();
    testhooks::dbcvacc_reset();
    testhooks::estack_reset();
    testhooks::strtok_reset();
}

// Texts of an export, the attribute cache's and the object-version cache's.
std::vector<std::string> texts(char** list) {
    std::vector<std::string> v;
    for (; list && *list; ++list) v.push_back(*list);
    return v;
}

int logged(const std::string& entry) {
    const auto& log = testhooks::sqlc_log();
    return static_cast<int>(std::count(log.begin(), log.end(), entry));
}

bool holds(const std::vector<std::string>& v, const std::string& text) {
    for (const std::string& t : v)
        if (t == text) return true;
    return false;
}

class Coherence : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        reset();
        mtx_ = mtx_open(__FILE__, __LINE__);
        exec("insert into control (id, info) values (5, '1')");
        ASSERT_EQ(1, dbt_start());
        cv_ = dbcv_create("fx", "file", "a.c", "1", "alice", "1", 100, 0, 0, -1, 3, 0, nullptr);
        other_ = dbcv_create("fx", "file", "b.c", "1", "alice", "1", 100, 0, 0, -1, 3, 0, nullptr);
        colour_ = dbat_create(cv_, "colour", 3, DBAT_KIND_STRING, "red", "red", 0, 0);
        ASSERT_LT(0, colour_.id);
        ASSERT_EQ(1, dbt_commit(1));
    }
    void TearDown() override {
        if (dbt_intransac()) dbt_cancel(1);
        mtx_destroy(mtx_);
        DbTest::TearDown();
        reset();
    }
    // cv_ as a permanent object version with its attributes, as an import or a perm-cache build
    // leaves it; the stored export counts as current (state 1).
    void make_permanent() {
        dbs_set_perm_cache_mode(1);
        ASSERT_NE(nullptr, dbcv_fetch_cvinfo(cv_));
        ASSERT_NE(nullptr, dbat_get_attrs(cv_, 0, mtx_));
        dbs_set_perm_cache_mode(0);
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbs_set_perm_cache_state(1));
        ASSERT_EQ(1, dbt_commit(1));
    }
    std::string status(int32_t cv) {
        const char* s = dbcv_status(cv);
        return s ? s : "(none)";
    }
    std::string value(ENTID e) {
        const char* v = dbat_textval(e.id, e.table);
        return v ? v : "(none)";
    }
    int32_t cv_ = 0, other_ = 0;
    ENTID colour_{};
    MTXID mtx_ = MTXID_BAD;
};

// -------------------------------------------------------------------------------------------------
// A cancel

TEST_P(Coherence, ACancelLeavesTheCachesAsIfTheWorkHadNeverRun) {
    struct Case {
        const char* what;
        bool permanent;
        std::function<bool()> work;   // inside the transaction that is cancelled
        std::function<void()> check;  // afterwards
    };
    const std::vector<Case> cases = {
        {"status of an ordinary record", false, [&] { return dbcv_set_status(cv_, "7") == 1; },
         [&] { EXPECT_EQ("1", status(cv_)); }},
        {"status of a permanent record", true, [&] { return dbcv_set_status(cv_, "7") == 1; },
         [&] {
             EXPECT_EQ("1", status(cv_));
             EXPECT_TRUE(holds(texts(dbcv_get_perm_cache(mtx_)), "1"));
             EXPECT_FALSE(holds(texts(dbcv_get_perm_cache(mtx_)), "7"));
         }},
        {"attribute made on a permanent owner", true,
         [&] { return dbat_create(cv_, "size", 3, DBAT_KIND_STRING, "big", "big", 0, 0).id > 0; },
         [&] {
             EXPECT_EQ(ENTID_NULL, dbat_lookup(cv_, "size"));
             EXPECT_FALSE(holds(texts(dbat_get_perm_cache(mtx_)), "size"));
         }},
        {"permanent attribute deleted", true, [&] { return dbat_delete(colour_.id, 0) == 1; },
         [&] {
             EXPECT_EQ(colour_, dbat_lookup(cv_, "colour"));
             EXPECT_EQ("red", value(colour_));
             EXPECT_TRUE(holds(texts(dbat_get_perm_cache(mtx_)), "colour"));
         }},
        {"attribute value", false, [&] { return dbat_put_val_gen(colour_.id, 0, "blue", 7) == 1; },
         [&] { EXPECT_EQ("red", value(colour_)); }},
        {"permanent attribute value and name", true,
         [&] { return dbat_put_val_gen(colour_.id, 0, "blue", 7) == 1 && dbat_set_name(colour_.id, 0, "hue") == 1; },
         [&] {
             EXPECT_EQ("red", value(colour_));
             EXPECT_EQ(colour_, dbat_lookup(cv_, "colour"));
             EXPECT_EQ(ENTID_NULL, dbat_lookup(cv_, "hue"));
             EXPECT_TRUE(holds(texts(dbat_get_perm_cache(mtx_)), "red"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        if (c.permanent) make_permanent();
        EXPECT_EQ("1", status(cv_));
        EXPECT_EQ("red", value(colour_));
        // The work runs in a nested level; cancelling it poisons the transaction, and the
        // outermost cancel rolls it all back.
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(2, dbt_start());
        ASSERT_TRUE(c.work());
        ASSERT_EQ(1, dbt_cancel(2));
        ASSERT_EQ(1, dbt_cancel(1));
        c.check();
        // The stored export's mark is as true as before: nothing it holds was changed.
        if (c.permanent) {
            EXPECT_EQ(1, dbs_perm_cache_state());
        }
        testsupport::drain();
    }
}

TEST_P(Coherence, ACommitThatFailsLeavesNothingOfItsWork) {
    ASSERT_EQ(1, dbt_start());
    ASSERT_EQ(1, dbcv_set_status(cv_, "7"));
    EXPECT_EQ("7", status(cv_));
    testhooks::sqlc_inject("*", SqlcOp::Commit, 1, sqlc::SQL_DISK_FULL, sqlc::ISAM_FULL);
    EXPECT_EQ(0, dbt_commit(1));
    EXPECT_FALSE(dbt_intransac());
    EXPECT_EQ("1", status(cv_));
    testsupport::drain();
}

TEST_P(Coherence, ACancelWithoutWritesKeepsTheCaches) {
    ASSERT_NE(nullptr, dbcv_lookup(cv_, 1));
    const uint32_t generation = dbcache_generation();
    ASSERT_EQ(1, dbt_start());
    EXPECT_EQ("1", status(cv_));
    ASSERT_EQ(1, dbt_cancel(1));
    EXPECT_EQ(generation, dbcache_generation());
    EXPECT_NE(nullptr, dbcv_lookup(cv_, 0));
}

// -------------------------------------------------------------------------------------------------
// Serial ids

TEST_P(Coherence, IdsOfACancelledTransactionAreNeverHandedOutAgain) {
    struct Case {
        const char* what;
        std::function<int32_t(int)> make;  // a new row of the kind, the nth
    };
    const std::vector<Case> cases = {
        {"object version",
         [&](int n) {
             const std::string name = "v" + std::to_string(n) + ".c";
             return dbcv_create("fx", "file", name.c_str(), "1", "alice", "1", 100, 0, 0, -1, 3, 0, nullptr);
         }},
        {"attribute",
         [&](int n) {
             const std::string name = "a" + std::to_string(n);
             return dbat_create(other_, name.c_str(), 3, DBAT_KIND_STRING, "x", "x", 0, 0).id;
         }},
        {"release",
         [&](int n) {
             const std::string name = "R" + std::to_string(n);
             return dbcv_get_release_id_local(name.c_str(), 1);
         }},
        {"binding site", [&](int n) { return dbbs_create(other_, 3, ("t" + std::to_string(n)).c_str(), 0); }},
    };
    // Transactions that make no row of the kind, each cancelled: however many come between, the
    // ids taken before them stay taken.
    int status = 0;
    const auto cancel_others = [&] {
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbt_cancel(1));
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbcv_set_status(other_, std::to_string(++status).c_str()));
        ASSERT_EQ(1, dbt_cancel(1));
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbt_cancel(1));
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(1, dbt_start());
        const int32_t cancelled = c.make(++n);
        ASSERT_LT(0, cancelled);
        ASSERT_EQ(1, dbt_cancel(1));
        cancel_others();
        // A failed commit rolls back too.
        ASSERT_EQ(1, dbt_start());
        const int32_t failed = c.make(++n);
        ASSERT_LT(0, failed);
        EXPECT_GT(failed, cancelled);
        testhooks::sqlc_inject("*", SqlcOp::Commit, 1, sqlc::SQL_DISK_FULL, sqlc::ISAM_FULL);
        ASSERT_EQ(0, dbt_commit(1));
        testsupport::drain();
        cancel_others();
        ASSERT_EQ(1, dbt_start());
        const int32_t kept = c.make(++n);
        ASSERT_EQ(1, dbt_commit(1));
        EXPECT_GT(kept, cancelled);
        EXPECT_GT(kept, failed);
    }
}

// The engine closes the repository and opens it again between the cancel and the next create:
// what it took stays passed, also when the close itself ended the transaction.
TEST_P(Coherence, IdsOfACancelledTransactionStayPassedAcrossACloseAndOpen) {
    struct Case {
        const char* what;
        bool cancel;  // false: the close finds the transaction open
    };
    const Case cases[] = {{"cancelled, then closed", true}, {"closed inside the transaction", false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(1, dbt_start());
        const std::string first = "c" + std::to_string(++n) + ".c";
        const int32_t cancelled = dbcv_create("fx", "file", first.c_str(), "1", "alice", "1", 100, 0, 0, -1, 3, 0, nullptr);
        ASSERT_LT(0, cancelled);
        const int32_t site = dbbs_create(other_, 3, ("c" + std::to_string(n)).c_str(), 0);
        ASSERT_LT(0, site);
        if (c.cancel) {
            ASSERT_EQ(1, dbt_cancel(1));
        }
        // The engine's close (Dbi_close); the suite opened the database on the utility connection.
        testhooks::dbs_set_open(1);
        ASSERT_EQ(1, dbs_close());
        testsupport::drain();
        ASSERT_EQ(1, dbu_open(dbname().c_str(), 0));
        ASSERT_EQ(1, dbt_start());
        const std::string second = "c" + std::to_string(++n) + ".c";
        const int32_t made = dbcv_create("fx", "file", second.c_str(), "1", "alice", "1", 100, 0, 0, -1, 3, 0, nullptr);
        const int32_t made_site = dbbs_create(other_, 3, ("c" + std::to_string(n)).c_str(), 0);
        ASSERT_EQ(1, dbt_commit(1));
        EXPECT_GT(made, cancelled);
        EXPECT_GT(made_site, site);
    }
}

// -------------------------------------------------------------------------------------------------
// A rollback the database makes by itself

TEST_P(Coherence, ARollbackTheDatabaseMadeLeavesNothingOfItsWork) {
    struct Case {
        const char* what;
        bool server_only;
        std::function<void()> end;  // ends the open transaction at the database
    };
    const std::vector<Case> cases = {
        {"a full disk", false,
         [] { testhooks::sqlc_inject("*", SqlcOp::Execute, 1, sqlc::SQL_DISK_FULL, sqlc::ISAM_FULL, 1, true); }},
        {"an I/O error", false,
         [] { testhooks::sqlc_inject("*", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0, 1, true); }},
        {"a lost connection", true,
         [&] {
             // The server ends this engine's session, as a restart or a network failure would.
             const int32_t pid = DbTest::value("select pg_backend_pid()");
             std::unique_ptr<sqlc::Backend> other = sqlc::make_backend("postgresql");
             sqlc::StatusArea st;
             ASSERT_EQ(0, other->open(dbname(), false, client_env(), st)) << st.message;
             sqlc::Translation tr;
             tr.sql = "SELECT pg_terminate_backend(" + std::to_string(pid) + ")";
             tr.is_select = true;
             std::unique_ptr<sqlc::BackendStmt> stmt = other->prepare(tr, st);
             ASSERT_NE(nullptr, stmt) << st.message;
             ASSERT_EQ(sqlc::Step::Row, stmt->step(st)) << st.message;
             stmt.reset();
             other->close(st);
         }},
    };
    for (const Case& c : cases) {
        if (c.server_only && GetParam() == "sqlite") continue;
        SCOPED_TRACE(c.what);
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbcv_set_status(cv_, "7"));
        ASSERT_EQ("7", status(cv_));
        c.end();
        // The next statement fails and finds the transaction gone: nothing of it answers, before
        // the cancel and after it...
        EXPECT_EQ(0, dbcv_set_status(other_, "8"));
        testsupport::drain();
        EXPECT_NE("7", status(cv_));
        testsupport::drain();
        // ...and nothing runs outside the transaction the engine still holds.
        EXPECT_EQ(0, dbcv_set_status(other_, "9"));
        testsupport::drain();
        EXPECT_EQ(0, dbt_commit(1));
        EXPECT_EQ(0, dbt_intransac());
        testsupport::drain();
        if (c.server_only) break;  // the connection is gone for good
        EXPECT_EQ("1", status(cv_));
        EXPECT_EQ("1", status(other_));
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbcv_set_status(cv_, "3"));
        ASSERT_EQ(1, dbt_commit(1));
        EXPECT_EQ("3", status(cv_));
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbcv_set_status(cv_, "1"));
        ASSERT_EQ(1, dbt_commit(1));
    }
}

TEST_P(Coherence, AReleaseNameIsNeverTakenForAnotherRelease) {
    ASSERT_EQ(1, dbt_start());
    const int32_t first = dbcv_create("fx", "file", "r1.c", "1", "alice", "1", 100, 0, 0, -1, 3, 0, "R1");
    ASSERT_LT(0, first);
    ASSERT_STREQ("R1", dbcv_release_name(first));
    ASSERT_EQ(1, dbt_cancel(1));
    ASSERT_EQ(1, dbt_start());
    const int32_t second = dbcv_create("fx", "file", "r2.c", "1", "alice", "1", 100, 0, 0, -1, 3, 0, "R2");
    ASSERT_EQ(1, dbt_commit(1));
    EXPECT_STREQ("R2", dbcv_release_name(second));
}

// -------------------------------------------------------------------------------------------------
// Permanent records without their attributes

TEST_P(Coherence, PermanentRecordsAnswerForAttributesOnlyOnceTheyHoldThemAll) {
    // A query while the mode is on stores its rows as permanent records, without attributes.
    dbs_set_perm_cache_mode(1);
    const int32_t* ids = dbcv_query_where("fx", "file", "a.c", "1", mtx_);
    ASSERT_EQ(cv_, ids[0]);
    dbs_set_perm_cache_mode(0);
    ASSERT_EQ(1, dbcv_is_perm_cached(cv_));
    testhooks::sqlc_record(true);
    EXPECT_EQ(colour_, dbat_lookup(cv_, "colour"));
    EXPECT_EQ(ENTID_NULL, dbat_lookup(cv_, "size"));
    EXPECT_EQ(ENTID_NULL, dbat_lookup(cv_, "weight"));
    // Every attribute was read once; then the permanent records answered.
    EXPECT_EQ(1, logged("close atall_c0"));
    EXPECT_EQ(0, logged("execute atinfo2_qid0"));
    const at_info* record = dbat_cache_find(colour_.id, 0, 0);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(1, record->permanent);
    // An import holds what the text says: its owners are read again the same way.
    char** at = dbat_get_perm_cache(mtx_);
    ASSERT_NE(nullptr, at);
    char** cvs = dbcv_get_perm_cache(mtx_);
    ASSERT_NE(nullptr, cvs);
    std::vector<char*> cv_only(cvs, cvs + 7);
    cv_only.push_back(nullptr);
    reset();
    char* none[] = {nullptr};
    ASSERT_EQ(1, dbat_set_perm_cache(none));
    ASSERT_EQ(1, dbcv_set_perm_cache(cv_only.data()));
    testhooks::sqlc_clear_log();
    EXPECT_EQ(colour_, dbat_lookup(cv_, "colour"));
    EXPECT_EQ(1, logged("close atall_c0"));
}

// -------------------------------------------------------------------------------------------------
// Another engine

TEST_P(Coherence, AnotherEnginesCommitsReachEveryCache) {
    make_permanent();
    ASSERT_NE(nullptr, dbcv_lookup(other_, 1));
    EXPECT_EQ("1", status(cv_));
    EXPECT_EQ("1", status(other_));
    EXPECT_EQ("red", value(colour_));
    const std::string db = dbname();
    const int32_t cv = cv_, other = other_;
    const ENTID colour = colour_;
    ASSERT_EQ(0, in_other_engine([&] {
        if (!dbu_open(db.c_str(), 0) || dbt_start() != 1) return 1;
        if (!dbcv_set_status(cv, "77") || !dbcv_set_status(other, "78")) return 2;
        if (!dbat_put_val_gen(colour.id, 0, "green", 9)) return 3;
        if (!dbat_create(cv, "size", 3, DBAT_KIND_STRING, "big", "big", 0, 0).id) return 4;
        return dbt_commit(1) == 1 ? 0 : 5;
    }));
    // Outside a transaction the caches still answer as they were read...
    EXPECT_EQ("1", status(other_));
    // ...a transaction's start, or a decision taken on the rows as they are, finds the news.
    ASSERT_EQ(1, dbt_start());
    EXPECT_EQ("77", status(cv_));
    EXPECT_EQ("78", status(other_));
    EXPECT_EQ("green", value(colour_));
    EXPECT_LT(0, dbat_lookup(cv_, "size").id);
    ASSERT_EQ(1, dbt_commit(1));
    // The export holds the rows as they are now; the permanent records stayed permanent.
    const std::vector<std::string> cvs = texts(dbcv_get_perm_cache(mtx_));
    EXPECT_TRUE(holds(cvs, "77"));
    EXPECT_TRUE(holds(texts(dbat_get_perm_cache(mtx_)), "green"));
    EXPECT_EQ(1, dbcv_is_perm_cached(cv_));

    ASSERT_EQ(0, in_other_engine([&] {
        if (!dbu_open(db.c_str(), 0) || dbt_start() != 1) return 1;
        if (!dbcv_set_status(other, "79")) return 2;
        return dbt_commit(1) == 1 ? 0 : 3;
    }));
    dbs_check_changes();
    EXPECT_EQ("79", status(other_));
}

TEST_P(Coherence, OwnCommitsAndReadsKeepTheCaches) {
    ASSERT_NE(nullptr, dbcv_lookup(other_, 1));
    const uint32_t generation = dbcache_generation();
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbcv_set_status(cv_, std::to_string(10 + k).c_str()));
        ASSERT_EQ(1, dbt_commit(1));
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbt_commit(1));
        dbs_check_changes();
    }
    EXPECT_EQ(generation, dbcache_generation());
    EXPECT_NE(nullptr, dbcv_lookup(other_, 0));
    EXPECT_EQ("12", status(cv_));
}

// A commit that tells of its changes while another engine commits too: at committed read and at
// repeatable read, waiting for locks or not, the commit holds and each engine learns of the other's
// work. (The server lets the other engine commit inside this one's transaction; the embedded
// database keeps its write lock from the start, so there the other engine commits before it.)
TEST_P(Coherence, CommitsBesideAnotherEnginesHoldAtEveryIsolationAndLockMode) {
    const bool server = GetParam() != "sqlite";
    const std::string db = dbname();
    const int32_t other = other_;
    struct Case {
        int iso, lock;
    };
    int k = 0;
    for (const Case c : {Case{1, 0}, Case{1, 2}, Case{3, 0}, Case{3, 2}}) {
        SCOPED_TRACE("isolation " + std::to_string(c.iso) + ", lock mode " + std::to_string(c.lock));
        const std::string mine = std::to_string(20 + k), theirs = std::to_string(30 + k);
        ++k;
        ASSERT_EQ(1, dbu_set_iso_level(c.iso));
        ASSERT_EQ(1, dbu_set_lock_mode(c.lock));
        const auto elsewhere = [&] {
            return in_other_engine([&] {
                if (!dbu_open(db.c_str(), 0) || dbt_start() != 1) return 1;
                if (!dbcv_set_status(other, theirs.c_str())) return 2;
                return dbt_commit(1) == 1 ? 0 : 3;
            });
        };
        if (!server) {
            ASSERT_EQ(0, elsewhere());
        }
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbcv_set_status(cv_, mine.c_str()));
        if (server) {
            ASSERT_EQ(0, elsewhere());
        }
        ASSERT_EQ(1, dbt_commit(1)) << sqlc::status().message;
        ASSERT_EQ(1, dbt_start());
        EXPECT_EQ(theirs, status(other_));
        EXPECT_EQ(mine, status(cv_));
        ASSERT_EQ(1, dbt_commit(1));
    }
    // And the other engine finds this one's last commit.
    const std::string last = std::to_string(20 + k - 1);
    const int32_t cv = cv_;
    EXPECT_EQ(0, in_other_engine([&] {
        if (!dbu_open(db.c_str(), 0) || dbt_start() != 1) return 1;
        const char* s = dbcv_status(cv);
        return s && last == s ? 0 : 2;
    }));
}

INSTANTIATE_DB_TESTS(Coherence);

}  // namespace db_coherence_test
