// The model fixture itself: the repository, the library and the seams it installs.
#include <gtest/gtest.h>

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
    EXPECT_EQ(0x80001, Acs_get_privileges_by_role("developer"));

    const int32_t cv = new_cv("file", "a.c", fx::T_FILE);
    EXPECT_GE(cv, 10001);
    mgrs_queue_event(5, BT_CV, cv, BT_VOID, 0, nullptr);
    ASSERT_EQ(1, dbt_start());
    mgrs_queue_event(3, BT_CV, cv, BT_VOID, 0, "owner");
    mgrs_queue_event(8, BT_CV, fx::MODEL, BT_CV, cv, nullptr);
    EXPECT_NE(0, mgrs_commit(1));
    const std::vector<std::string> want = {"R|5|" + std::to_string(cv) + "|", "Q|3|" + std::to_string(cv) + "|owner",
                                           "Q|8|100|" + std::to_string(cv), "Dequeue_events"};
    EXPECT_EQ(want, events());
    EXPECT_TRUE(events().empty());
}

INSTANTIATE_DB_TESTS(Fixture);

}  // namespace fixture_test
