// Two engines on one repository: what one commits governs the other's next operation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/cvm.h"
#include "rfc/rfc.h"
#include "rfc/rfcio.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "support/model_fixture.h"

namespace coherence_test {

// A request served by this engine, as the remote-call layer serves one from a peer: `work` is its
// handler's work, and its answer the request's.
std::function<int()> g_work;
int g_answer = 0;
int serve_work(MTXID, char*, int, char** reply, int* reply_length) {
    *reply = nullptr;
    *reply_length = 0;
    g_answer = g_work();
    return 1;
}
int serve(std::function<int()> work) {
    g_work = std::move(work);
    g_answer = -1;
    rfc_set_request_handler(serve_work);
    char body[] = "request";
    rfc_serve_request(0, "127.0.0.1:9", body, static_cast<int>(sizeof body));
    rfc_set_request_handler(nullptr);
    return g_answer;
}

class TwoEngines : public ModelTest {
protected:
    dval text(const char* t) {
        dval v{};
        dstr* s = dstr_create(mtx_, t, std::strlen(t));
        dval_set(&v, BT_STRING, INIT | ABSP, mtx_, reinterpret_cast<intptr_t>(s));
        return v;
    }
    // Another engine moves the object version to a state of its own.
    void other_engine_sets(int32_t cv, int32_t state) {
        const std::string repo = repo_;
        ASSERT_EQ(0, in_other_engine([&] {
            if (!dbs_open(repo.c_str()) || dbt_start() != 1) return 1;
            if (!dbcv_set_status(cv, std::to_string(state).c_str())) return 2;
            return dbt_commit(1) == 1 ? 0 : 3;
        }));
    }
};

TEST_P(TwoEngines, AnotherEnginesStatusChangeGovernsTheNextOperation) {
    const int32_t cv = new_cv("file", "w.c", fx::T_FILE, fx::S_WORKING);
    add_attr(cv, "note", fx::AT_STRING, stored_string("a"));
    const dval b = text("b"), c = text("c");
    // This engine works on the object version: its state is in the caches.
    ASSERT_EQ(1, am_attr_set_value(cv, "note", mtx_, &b)) << stack_dump();
    EXPECT_EQ(fx::S_WORKING, acs_cv_state(cv));
    other_engine_sets(cv, fx::S_INTEGRATE);
    // A write that the state integrate refuses is refused...
    EXPECT_EQ(0, am_attr_set_value(cv, "note", mtx_, &c));
    EXPECT_EQ(7115, estack_top_id(0)) << stack_dump();
    estack_clear(0);
    // ...and the move integrate -> released, which working would not allow, is made.
    as_user("bob");
    EXPECT_EQ(1, cvm_set_status(cv, "released")) << stack_dump();
    EXPECT_STREQ(std::to_string(fx::S_RELEASED).c_str(), dbcv_status(cv));
}

TEST_P(TwoEngines, AnotherEnginesChangeReachesReadsAtTheNextTransaction) {
    const int32_t cv = new_cv("file", "r.c", fx::T_FILE, fx::S_WORKING);
    EXPECT_EQ(fx::S_WORKING, acs_cv_state(cv));
    other_engine_sets(cv, fx::S_INTEGRATE);
    ASSERT_EQ(1, dbt_start());
    EXPECT_EQ(fx::S_INTEGRATE, acs_cv_state(cv));
    EXPECT_STREQ("integrate", acs_cv_status_name(cv));
    ASSERT_EQ(1, dbt_commit(1));
}

// A quiet engine serves a request after another engine's commit: the request reads the rows as they
// are, whatever this engine read before. (The server tells of a commit by a notice that comes an
// instant after it: the reads are tried for a few seconds.)
TEST_P(TwoEngines, AServedRequestSeesWhatOtherEnginesCommittedBeforeIt) {
    const int32_t cv = new_cv("file", "q.c", fx::T_FILE, fx::S_WORKING);
    const int32_t other = new_cv("file", "o.c", fx::T_FILE, fx::S_WORKING);
    add_attr(cv, "note", fx::AT_STRING, stored_string("a"));
    // This engine reads the object versions: all the attributes of one (so that "size" is known
    // absent), the status of the other.
    const std::string working = std::to_string(fx::S_WORKING), integrate = std::to_string(fx::S_INTEGRATE);
    ASSERT_EQ(1, serve([&] { return dbat_get_attrs(cv, 0, mtx_) != nullptr ? 1 : 0; }));
    const auto status_of_other = [&] { return serve([&] { return std::atoi(dbcv_status(other)); }); };
    ASSERT_EQ(fx::S_WORKING, status_of_other());
    ASSERT_EQ(0, serve([&] { return dbat_lookup(cv, "size").id > 0 ? 1 : 0; }));
    const std::string repo = repo_;
    ASSERT_EQ(0, in_other_engine([&] {
        if (!dbs_open(repo.c_str()) || dbt_start() != 1) return 1;
        if (dbat_create(cv, "size", fx::AT_STRING, DBAT_KIND_STRING, "a", "a", 0, 0).id <= 0) return 2;
        if (!dbcv_set_status(other, integrate.c_str())) return 3;
        return dbt_commit(1) == 1 ? 0 : 4;
    }));
    int state = status_of_other();
    for (int i = 0; i < 250 && state != fx::S_INTEGRATE; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = status_of_other();
    }
    EXPECT_EQ(fx::S_INTEGRATE, state);
    EXPECT_EQ(1, serve([&] { return dbat_lookup(cv, "size").id > 0 ? 1 : 0; }));
    // A set of the attribute finds it there and changes it.
    const dval b = text("b");
    EXPECT_EQ(1, serve([&] { return am_attr_set_value(cv, "size", mtx_, &b); })) << stack_dump();
}

// Inside a transaction, a decision to change is taken on the rows as they are now: on the server,
// another engine commits in the middle of this engine's transaction. (The embedded database keeps
// its write lock from the transaction's start: nobody commits meanwhile there.)
TEST_P(TwoEngines, ADecisionInsideATransactionSeesACommitMadeMeanwhile) {
    if (GetParam() == "sqlite") GTEST_SKIP() << "no other engine commits inside a transaction here";
    const int32_t cv = new_cv("file", "t.c", fx::T_FILE, fx::S_WORKING);
    const int32_t mine = new_cv("file", "m.c", fx::T_FILE, fx::S_WORKING);
    add_attr(cv, "note", fx::AT_STRING, stored_string("a"));
    add_attr(mine, "note", fx::AT_STRING, stored_string("a"));
    const dval b = text("b"), c = text("c");
    // The first decision inside the transaction, then the commit of the other engine, then the
    // second; twice, the second time with this engine's listening made before.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(fx::S_WORKING, acs_cv_state(cv));
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, am_attr_set_value(mine, "note", mtx_, &b)) << stack_dump();
        other_engine_sets(cv, fx::S_INTEGRATE);
        EXPECT_EQ(0, am_attr_set_value(cv, "note", mtx_, &c));
        EXPECT_EQ(7115, estack_top_id(0)) << stack_dump();
        estack_clear(0);
        ASSERT_EQ(1, dbt_commit(1));
        other_engine_sets(cv, fx::S_WORKING);
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbt_commit(1));
    }
}

INSTANTIATE_DB_TESTS(TwoEngines);

}  // namespace coherence_test
