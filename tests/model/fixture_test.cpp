// The model fixture itself: the repository, the library and the seams it installs.
#include <gtest/gtest.h>

#include "builtins/tavlib_sched.h"
#include "db/dbcv.h"
#include "db/dbcv_asm.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "rfc/rfcident.h"
#include "runtime/estack.h"
#include "support/model_fixture.h"

namespace fixture_test {

// Checks the ground the other model tests stand on, so that a broken fixture shows up here first.
// One test compares the prepared rows, types and privileges with fixed values, then follows events
// through a transaction by way of the recorded log. The other calls the attribute editor module by
// name and passes job results through the scheduler. Both work on state the fixture supplies, and
// their steps build on each other in order.
class Fixture : public ModelTest {};

TEST_P(Fixture, RepositoryLibraryAndIdentity) {
    EXPECT_STREQ("fx/model/base/1", cvm_fullname(fx::MODEL));
    EXPECT_EQ(fx::ROOT, dbcv_asm_root(fx::MODEL));
    EXPECT_EQ(fx::T_FILE, cvm_find_type(fx::MODEL, "cvtypes", "file"));
    EXPECT_EQ(fx::AT_CHECKED, cvm_find_type(fx::MODEL, "attypes", "checked"));
    EXPECT_EQ(fx::BS_MEMBER, cvm_find_type(fx::MODEL, "bstypes", "member"));
    EXPECT_EQ(0x80001, rfc_get_privileges());
    EXPECT_STREQ("alice", rfc_get_user());
    as_user("bob");
    EXPECT_EQ(0x20, rfc_get_privileges());
    as_user("vrk_root");
    EXPECT_EQ(0x2000, rfc_get_privileges());
    // Asked by role, the answer does not follow the current user: vrk_root is still set, yet the
    // value equals alice's.
    EXPECT_EQ(0x80001, Acs_get_privileges_by_role("developer"));

    const int32_t cv = new_cv("file", "a.c", fx::T_FILE);
    EXPECT_GE(cv, 10001);
    // No transaction is open yet, so this event is logged with R; the two queued after dbt_start
    // get Q.
    mgrs_queue_event(5, BT_CV, cv, BT_VOID, 0, nullptr);
    ASSERT_EQ(1, dbt_start());
    mgrs_queue_event(3, BT_CV, cv, BT_VOID, 0, "owner");
    mgrs_queue_event(8, BT_CV, fx::MODEL, BT_CV, cv, nullptr);
    EXPECT_NE(0, mgrs_commit(1));
    // With cv 10001 the log reads R|5|10001|, Q|3|10001|owner, Q|8|100|10001, and the commit adds
    // Dequeue_events last.
    const std::vector<std::string> want = {"R|5|" + std::to_string(cv) + "|", "Q|3|" + std::to_string(cv) + "|owner",
                                           "Q|8|100|" + std::to_string(cv), "Dequeue_events"};
    EXPECT_EQ(want, events());
    // Reading the log empties it, so each check sees only what came since the previous one.
    EXPECT_TRUE(events().empty());
}

TEST_P(Fixture, EditorAndScheduler) {
    // The attribute editor answers true and keeps what it was asked.
    const int32_t cv = new_cv("file", "e.c", fx::T_FILE);
    int32_t answer = 0;
    dval v{};
    dval_set(&v, BT_INTEGER, INIT, MTXID_BAD, 7);
    ASSERT_EQ(1, interp_call_by_name(mtx_, BT_BOOLEAN, 0, &answer, "eisattr", "Eattr_start_edit",
                                     {interp_arg::integral(BT_CV, cv), interp_arg::string("colour"),
                                      interp_arg::integral(BT_INTEGER, 1), interp_arg::integral(BT_BOOLEAN, 1),
                                      interp_arg::value(&v)}))
        << stack_dump();
    EXPECT_EQ(1, answer);
    int32_t calls = 0;
    // A count of 1 shows that the module keeps its state between separate calls.
    ASSERT_EQ(1, interp_call_by_name(mtx_, BT_INTEGER, 0, &calls, "eisattr", "Edit_calls"));
    EXPECT_EQ(1, calls);
    // The scheduler hands a job's result to whoever waits for it: one job, then two together.
    dval yes{}, nine{};
    dval_set(&yes, BT_BOOLEAN, INIT, MTXID_BAD, 1);
    dval_set(&nine, BT_INTEGER, INIT, MTXID_BAD, 9);
    const int32_t job = sched_create_pseudo_job();
    ASSERT_GT(job, 0) << stack_dump();
    // The result is set before the wait, so the wait finds it ready.
    ASSERT_EQ(1, sched_set_result(job, &yes)) << stack_dump();
    dval dest{};
    ASSERT_EQ(1, sched_wait_job(job, &dest)) << stack_dump();
    EXPECT_EQ(BT_BOOLEAN, dval_raw_basetype(&dest));
    EXPECT_EQ(1, dval_get_ival(&dest));
    const int32_t a = sched_create_pseudo_job(), b = sched_create_pseudo_job();
    // Job ids are consecutive: a takes job + 1, so no other job may be created in between.
    EXPECT_EQ(job + 2, b);
    ASSERT_EQ(1, sched_set_result(a, &nine));
    ASSERT_EQ(1, sched_set_result(b, &yes));
    // The 0 ends the list and takes no slot in two; results follow list order, 9 from a, then 1
    // from b.
    const int32_t both[] = {a, b, 0};
    dval two[2] = {};
    ASSERT_EQ(1, sched_wait_all(both, two)) << stack_dump();
    EXPECT_EQ(9, dval_get_ival(&two[0]));
    EXPECT_EQ(1, dval_get_ival(&two[1]));
}

// Without an instantiation, googletest runs none of the TEST_P bodies above.
INSTANTIATE_DB_TESTS(Fixture);

}  // namespace fixture_test
