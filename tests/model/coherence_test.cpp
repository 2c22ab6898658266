// Two engines on one repository: what one commits governs the other's next operation.
#include <gtest/gtest.h>

#include <string>

#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/cvm.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "support/model_fixture.h"

namespace coherence_test {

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

INSTANTIATE_DB_TESTS(TwoEngines);

}  // namespace coherence_test
