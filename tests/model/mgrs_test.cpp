// Transactions and events of the object model on the fixture repository: delivery only after the
// outermost commit, dropping after the cancel that closes it, failed commits, the event filter and
// the caches emptied when work is rolled back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "support/model_fixture.h"
#include "tav/obj/omgr.h"
#include "tav/xcon.h"

namespace mgrs_test {

class Mgrs : public ModelTest {
protected:
    // A row made inside the current transaction.
    int32_t row(const char* name) {
        return dbcv_create("fx", "file", name, "1", "alice", "225", 1, 0, 0, -1, fx::T_FILE, fx::MODEL, nullptr);
    }
    int rows_named(const char* name) {
        return value(std::string("select count(*) from compver where name = '") + name + "'");
    }
};

TEST_P(Mgrs, NestedCommitsDeliverOnce) {
    const std::string cv = std::to_string(new_cv("file", "a.c", fx::T_FILE));
    ASSERT_EQ(1, dbt_start());
    EXPECT_NE(0, mgrs_queue_event(MGRS_EV_CV_CREATED, BT_CV, std::stoi(cv), BT_VOID, 0, nullptr));
    ASSERT_EQ(2, dbt_start());
    EXPECT_NE(0, mgrs_queue_event(MGRS_EV_BSITE_CREATED, BT_CV, std::stoi(cv), BT_BSITE, 200, nullptr));
    EXPECT_NE(0, mgrs_commit(2));
    EXPECT_EQ((std::vector<std::string>{"Q|5|" + cv + "|", "Q|12|" + cv + "|200"}), events());
    EXPECT_NE(0, mgrs_commit(1));
    EXPECT_EQ(std::vector<std::string>{"Dequeue_events"}, events());
    EXPECT_TRUE(estack_is_empty(0));
}

TEST_P(Mgrs, InnerCancelFailsTheOuterCommit) {
    ASSERT_EQ(1, dbt_start());
    const int32_t cv = row("gone.c");
    ASSERT_GT(cv, 0);
    ASSERT_NE(nullptr, dbcv_lookup(cv, 1));
    mgrs_queue_event(MGRS_EV_CV_CREATED, BT_CV, cv, BT_VOID, 0, nullptr);
    ASSERT_EQ(2, dbt_start());
    EXPECT_EQ(1, mgrs_cancel(2));
    EXPECT_EQ(1, dbt_intransac());
    EXPECT_EQ(1u, events().size());  // the queued event only: nothing delivered or dropped yet
    EXPECT_EQ(0, mgrs_commit(1));
    EXPECT_EQ(std::vector<int>{15400}, stack_ids());
    EXPECT_EQ(std::vector<std::string>{"Delete_events"}, events());
    EXPECT_EQ(0, dbt_intransac());
    EXPECT_EQ(0, rows_named("gone.c"));
    EXPECT_EQ(nullptr, dbcv_lookup(cv, 0));
    // The next transaction starts clean.
    estack_clear(0);
    ASSERT_EQ(1, dbt_start());
    EXPECT_NE(0, mgrs_commit(1));
    EXPECT_EQ(std::vector<std::string>{"Dequeue_events"}, events());
}

// A unit is undone alone: its rows, its cancelled inner level and its events go, nothing of it stays
// cached, and the transaction around keeps its own work and commits. While a unit is open, requests
// that arrive are held (none is served inside its transaction); a unit that is kept hands its events
// on before the commit that delivers them.
TEST_P(Mgrs, AUnitIsUndoneAlone) {
    ASSERT_EQ(1, dbt_start());
    const int32_t kept = row("kept.c");
    mgrs_queue_event(MGRS_EV_CV_CREATED, BT_CV, kept, BT_VOID, 0, nullptr);
    int32_t undone = 0;
    {
        mgrs_unit unit;
        ASSERT_EQ(2, unit.level);
        EXPECT_EQ(1, mgrs_requests_held());
        undone = row("undone.c");
        ASSERT_NE(nullptr, dbcv_lookup(undone, 1));
        mgrs_queue_event(MGRS_EV_CV_CREATED, BT_CV, undone, BT_VOID, 0, nullptr);
        ASSERT_EQ(3, dbt_start());
        EXPECT_EQ(1, mgrs_cancel(3));  // poisons the transaction...
        EXPECT_EQ(1, unit.undo());     // ... but not past the undo
    }
    EXPECT_EQ(0, rows_named("undone.c"));
    EXPECT_EQ(nullptr, dbcv_lookup(undone, 0));
    EXPECT_EQ(1, rows_named("kept.c"));
    {
        mgrs_unit unit;
        const int32_t made = row("made.c");
        mgrs_queue_event(MGRS_EV_CV_CREATED, BT_CV, made, BT_VOID, 0, nullptr);
        EXPECT_EQ(std::vector<std::string>{"Q|5|" + std::to_string(kept) + "|"}, events()) << "held";
        EXPECT_EQ(1, unit.commit());
        EXPECT_EQ(std::vector<std::string>{"Q|5|" + std::to_string(made) + "|"}, events());
    }
    EXPECT_EQ(1, mgrs_commit(1)) << stack_dump();
    EXPECT_EQ(0, mgrs_requests_held());
    EXPECT_EQ(std::vector<std::string>{"Dequeue_events"}, events());
    EXPECT_EQ(1, rows_named("kept.c"));
    EXPECT_EQ(1, rows_named("made.c"));
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

// The lines the database layer logs, kept by the test.
std::vector<std::string> g_logged;
void keep_line(int, const char* text) { g_logged.push_back(text); }

// A request whose call failed: the levels it opened and left open are cancelled (its work, its
// events), a line says so; a transaction open before the request began (its client's) is left
// alone. A transaction that the request ended and began anew is its
// own.
TEST_P(Mgrs, AFailedRequestLeavesNoLevelOfItsOwn) {
    dbhook_set_log(keep_line);
    g_logged.clear();
    // Its own transaction, two levels deep.
    uint64_t mark = dbs_request_begins();
    ASSERT_EQ(1, dbt_start());
    const int32_t gone = row("gone.c");
    mgrs_queue_event(MGRS_EV_CV_CREATED, BT_CV, gone, BT_VOID, 0, nullptr);
    ASSERT_EQ(2, dbt_start());
    mgrs_request_failed(mark);
    EXPECT_EQ(0, dbt_tx_level());
    EXPECT_EQ(0, testhooks::dbt_cancelled());
    EXPECT_EQ(0, rows_named("gone.c"));
    EXPECT_EQ(nullptr, dbcv_lookup(gone, 0));
    EXPECT_EQ((std::vector<std::string>{"Q|5|" + std::to_string(gone) + "|", "Delete_events"}), events());
    ASSERT_EQ(1u, g_logged.size());
    EXPECT_EQ("A request that failed left its transaction open (2 levels): cancelled\n", g_logged[0]);

    // Inside the transaction its client keeps: without a level of its own nothing changes; with one,
    // that level is cancelled and the client's transaction stays, to be cancelled only.
    ASSERT_EQ(1, dbt_start());
    const int32_t kept = row("kept.c");
    mark = dbs_request_begins();
    mgrs_request_failed(mark);
    EXPECT_EQ(1, dbt_tx_level());
    EXPECT_EQ(1u, g_logged.size());
    mark = dbs_request_begins();
    ASSERT_EQ(2, dbt_start());
    mgrs_request_failed(mark);
    EXPECT_EQ(1, dbt_tx_level());
    EXPECT_EQ(1, testhooks::dbt_cancelled());
    EXPECT_EQ(2u, g_logged.size());
    EXPECT_EQ(0, mgrs_commit(1));
    EXPECT_EQ(std::vector<int>{15400}, stack_ids());
    estack_clear(0);
    EXPECT_EQ(0, rows_named("kept.c"));
    EXPECT_EQ(nullptr, dbcv_lookup(kept, 0));

    // The client's transaction ended by the request, and a new one begun: the new one is cancelled.
    ASSERT_EQ(1, dbt_start());
    mark = dbs_request_begins();
    EXPECT_NE(0, mgrs_commit(1));
    ASSERT_EQ(1, dbt_start());
    const int32_t again = row("again.c");
    ASSERT_GT(again, 0);
    mgrs_request_failed(mark);
    EXPECT_EQ(0, dbt_tx_level());
    EXPECT_EQ(0, rows_named("again.c"));
    EXPECT_EQ(3u, g_logged.size());
    dbhook_set_log(nullptr);
}

TEST_P(Mgrs, ServerRefusesTheOutermostCommit) {
    const int32_t kept = new_cv("file", "kept.c", fx::T_FILE);
    // Caches of every kind hold something.
    EXPECT_EQ(fx::S_NEW, acs_cv_state(kept));
    EXPECT_EQ(ENTID_NULL, am_attr_lookup(kept, "colour", 0));
    EXPECT_EQ(1, testhooks::am_cache_count());
    EXPECT_EQ(fx::T_FILE, cvm_find_type(fx::MODEL, CVM_LIST_CVTYPES, "file"));

    ASSERT_EQ(1, dbt_start());
    const int32_t cv = row("lost.c");
    ASSERT_GT(cv, 0);
    ASSERT_NE(nullptr, dbcv_lookup(cv, 1));
    mgrs_queue_event(MGRS_EV_CV_CREATED, BT_CV, cv, BT_VOID, 0, nullptr);
    ASSERT_EQ(2, dbt_start());
    EXPECT_NE(0, mgrs_commit(2));
    testhooks::sqlc_inject("*", testhooks::SqlcOp::Commit, 1, sqlc::SQL_CONN_LOST, 0);
    EXPECT_EQ(0, mgrs_commit(1));  // no stop of the engine
    // The cause is on top; nothing says a nested level was cancelled.
    const std::vector<int> ids = stack_ids();
    EXPECT_EQ((std::vector<int>{14510, 14517}), ids);
    EXPECT_EQ((std::vector<std::string>{"Q|5|" + std::to_string(cv) + "|", "Delete_events"}), events());
    EXPECT_EQ(0, dbt_intransac());
    EXPECT_EQ(0, testhooks::am_cache_count());
    EXPECT_EQ(nullptr, dbcv_lookup(cv, 0));
    EXPECT_EQ(nullptr, dbcv_lookup(kept, 0));
    EXPECT_EQ(0, rows_named("lost.c"));
    estack_clear(0);
    ASSERT_EQ(1, dbt_start());
    EXPECT_GT(row("next.c"), 0);
    EXPECT_NE(0, mgrs_commit(1));
    EXPECT_EQ(1, rows_named("next.c"));
}

// A commit the disk refuses: the caller's top message names the cause, and the engine's log has
// the refusal once.
TEST_P(Mgrs, ARefusedCommitNamesItsCause) {
    static std::vector<std::string> logged;
    logged.clear();
    dbhook_set_log([](int stream, const char* text) { logged.push_back(std::to_string(stream) + ":" + text); });
    ASSERT_EQ(1, dbt_start());
    ASSERT_GT(row("disk.c"), 0);
    testhooks::sqlc_inject("*", testhooks::SqlcOp::Commit, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, mgrs_commit(1));
    ASSERT_EQ(14517, estack_top_id(0));
    const char* top = estack_top_message(0);
    const std::string text = top ? top : "";
    EXPECT_NE(std::string::npos, text.find("injected failure")) << text;
    EXPECT_NE(std::string::npos, text.find("dbt_commit")) << text;
    EXPECT_EQ(std::vector<int>{14517}, stack_ids());
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ("2:The database refused to commit the transaction (-9099, ISAM 0): injected failure\n", logged[0]);
    EXPECT_EQ(0, rows_named("disk.c"));
    estack_clear(0);
    dbhook_set_log(nullptr);
}

// The database rolls the transaction back by itself inside a nested level (a full disk), the level
// is cancelled as the operation's failure path does, then the caller commits: the commit's message
// says what happened (the database's rollback and its reason), whether the caller commits at once
// or after a statement that was refused meanwhile.
TEST_P(Mgrs, ACommitAfterTheDatabaseRolledBackNamesIt) {
    for (const bool more : {false, true}) {
        SCOPED_TRACE(more ? "a statement after the rollback" : "the commit at once");
        ASSERT_EQ(1, dbt_start());
        ASSERT_GT(row(more ? "a2.c" : "a1.c"), 0);
        ASSERT_EQ(2, dbt_start());
        testhooks::sqlc_inject("*", testhooks::SqlcOp::Execute, 1, sqlc::SQL_DISK_FULL, sqlc::ISAM_FULL, 1, true);
        EXPECT_EQ(0, row("b.c"));
        EXPECT_EQ(1, mgrs_cancel(2));
        if (more) {
            EXPECT_EQ(0, row("c.c"));
        }
        estack_clear(0);
        EXPECT_EQ(0, mgrs_commit(1));
        ASSERT_EQ(14513, estack_top_id(0)) << stack_dump();
        const char* top = estack_top_message(0);
        const std::string text = top ? top : "";
        EXPECT_NE(std::string::npos, text.find("The database rolled the transaction back: injected failure")) << text;
        EXPECT_EQ(std::vector<int>{14513}, stack_ids());
        EXPECT_EQ(0, dbt_intransac());
        EXPECT_EQ(0, rows_named(more ? "a2.c" : "a1.c"));
        estack_clear(0);
        // A nested cancel of the database's own making leaves nothing behind either.
        ASSERT_EQ(1, dbt_start());
        ASSERT_GT(row(more ? "d2.c" : "d1.c"), 0);
        EXPECT_NE(0, mgrs_commit(1)) << stack_dump();
    }
    // A nested cancel of the caller's own still says so.
    ASSERT_EQ(1, dbt_start());
    ASSERT_EQ(2, dbt_start());
    EXPECT_EQ(1, mgrs_cancel(2));
    EXPECT_EQ(0, mgrs_commit(1));
    EXPECT_EQ(std::vector<int>{15400}, stack_ids());
    estack_clear(0);
}

TEST_P(Mgrs, CancelOfTheOutermostLevelEmptiesTheCaches) {
    ASSERT_EQ(1, dbt_start());
    const int32_t cv = row("tmp.c");
    ASSERT_GT(cv, 0);
    EXPECT_EQ(fx::S_NEW, acs_cv_state(cv));
    EXPECT_EQ(ENTID_NULL, am_attr_lookup(cv, "colour", 1));
    EXPECT_GT(testhooks::am_cache_count(), 0);
    EXPECT_EQ(1, mgrs_cancel(1));
    EXPECT_EQ(std::vector<std::string>{"Delete_events"}, events());
    EXPECT_EQ(0, testhooks::am_cache_count());
    EXPECT_EQ(nullptr, dbcv_lookup(cv, 0));
    EXPECT_EQ(-1, acs_cv_state(cv));  // not answered from the state cache: the row is gone
    estack_clear(0);
}

TEST_P(Mgrs, EventsOutsideATransactionAreReported) {
    const int32_t cv = new_cv("file", "b.c", fx::T_FILE);
    const std::string id = std::to_string(cv);
    EXPECT_NE(0, mgrs_queue_event(MGRS_EV_ATTR_SET, BT_CV, cv, BT_VOID, 0, "owner"));
    EXPECT_NE(0, mgrs_queue_event(MGRS_EV_BSITE_TAG, BT_BSITE, 200, BT_VOID, 0, nullptr));
    EXPECT_NE(0, mgrs_queue_event(MGRS_EV_ATTR_RENAMED, BT_CV, cv, BT_VOID, 0, "old\nnew"));
    EXPECT_EQ((std::vector<std::string>{"R|3|" + id + "|owner", "R|15|200|", "R|2|" + id + "|old\nnew"}), events());
    // Without the module the calls fail quietly: the results stand and the error stack stays empty.
    oset* set = exec_get_objset();
    ASSERT_EQ(1, omgr_remove_module(set, omgr_find_module(set, "repevent")));
    EXPECT_NE(0, mgrs_queue_event(MGRS_EV_ATTR_SET, BT_CV, cv, BT_VOID, 0, "owner"));
    ASSERT_EQ(1, dbt_start());
    EXPECT_NE(0, mgrs_queue_event(MGRS_EV_ATTR_SET, BT_CV, cv, BT_VOID, 0, "owner"));
    EXPECT_NE(0, mgrs_commit(1));
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

TEST_P(Mgrs, WholeWordFilterOfAttributeEvents) {
    add_attr(fx::MODEL, "no_or_event_attrs", fx::AT_STRING, stored_string("foo bar\tbaz\n"));
    const int32_t cv = new_cv("file", "c.c", fx::T_FILE);
    // The list is not read while the object-version cache holds no permanent entries.
    EXPECT_EQ(1, mgrs_event_wanted(MGRS_EV_ATTR_SET, BT_CV, cv, BT_VOID, 0, "foo"));
    dbs_set_perm_cache_mode(1);
    ASSERT_NE(nullptr, dbcv_lookup(fx::ROOT, 1));
    dbs_set_perm_cache_mode(0);
    ASSERT_EQ(1, dbcv_has_perm_entries());
    struct Case {
        int kind;
        const char* name;
        int wanted;
    };
    const Case cases[] = {
        {MGRS_EV_ATTR_SET, "foo", 0},     {MGRS_EV_ATTR_SET, "foobar", 1},  {MGRS_EV_ATTR_SET, "fo", 1},
        {MGRS_EV_ATTR_CREATED, "bar", 0}, {MGRS_EV_ATTR_DELETED, "baz", 0}, {MGRS_EV_ATTR_MTIME, "foo", 0},
        {MGRS_EV_ATTR_RENAMED, "foo", 1}, {MGRS_EV_CV_CREATED, "foo", 1},   {MGRS_EV_ATTR_SET, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + (c.name ? c.name : "(none)"));
        EXPECT_EQ(c.wanted, mgrs_event_wanted(c.kind, BT_CV, cv, BT_VOID, 0, c.name));
        EXPECT_EQ(c.wanted, mgrs_queue_event(c.kind, BT_CV, cv, BT_VOID, 0, c.name) != 0 ? 1 : 0);
    }
    EXPECT_EQ(5u, events().size());
    // The list is kept for the process: a later change is not seen.
    add_attr(fx::MODEL, "no_or_event_attrs2", fx::AT_STRING, stored_string("other"));
    EXPECT_EQ(0, mgrs_event_wanted(MGRS_EV_ATTR_SET, BT_CV, cv, BT_VOID, 0, "foo"));
}

int g_reads = 0;
int32_t g_subject = 0;
// A reader whose reading queues an event of its own, as Tavrin code behind an attribute may.
int queueing_reader(int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* result) {
    ++g_reads;
    mgrs_queue_event(MGRS_EV_ATTR_SET, BT_CV, g_subject, BT_VOID, 0, "foo");
    return fixture_attr_value(cv, name, mtx, inherit, eval, result);
}

TEST_P(Mgrs, ReadingTheFilterListMayQueueEvents) {
    g_reads = 0;
    add_attr(fx::MODEL, "no_or_event_attrs", fx::AT_STRING, stored_string("foo"));
    g_subject = new_cv("file", "d.c", fx::T_FILE);
    dbs_set_perm_cache_mode(1);
    ASSERT_NE(nullptr, dbcv_lookup(fx::ROOT, 1));
    dbs_set_perm_cache_mode(0);
    mseam_set_attr_value(queueing_reader);
    EXPECT_EQ(0, mgrs_queue_event(MGRS_EV_ATTR_SET, BT_CV, g_subject, BT_VOID, 0, "foo"));
    EXPECT_EQ(1, g_reads);
    // The event queued while the list was read went out; the one asked about did not.
    EXPECT_EQ(std::vector<std::string>{"R|3|" + std::to_string(g_subject) + "|foo"}, events());
}

TEST_P(Mgrs, UncacheEmptiesEveryCache) {
    const int32_t cv = new_cv("file", "e.c", fx::T_FILE);
    ASSERT_NE(nullptr, dbcv_lookup(cv, 1));
    EXPECT_EQ(fx::S_NEW, acs_cv_state(cv));
    am_attr_lookup(cv, "colour", 0);
    mgrs_uncache();
    EXPECT_EQ(nullptr, dbcv_lookup(cv, 0));
    EXPECT_EQ(0, testhooks::am_cache_count());
    // The state is read again (a changed row is seen).
    ASSERT_EQ(1, dbt_start());
    ASSERT_EQ(1, dbcv_set_status(cv, "111"));
    ASSERT_EQ(1, dbt_commit(1));
    mgrs_uncache();
    EXPECT_EQ(fx::S_WORKING, acs_cv_state(cv));
}

INSTANTIATE_MODEL_TESTS(Mgrs);

}  // namespace mgrs_test
