// Caller identity: the role's privileges through the lookup, and the limits of names and addresses.
#include "rfc/rfcident.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rfc/rfc.h"
#include "runtime/estack.h"

namespace {

class RfcIdent : public testing::Test {
protected:
    void SetUp() override { testhooks::rfc_reset(); }
    void TearDown() override { testhooks::rfc_reset(); }
};

int lookup(MTXID, const char* role, int* privileges) {
    if (std::strcmp(role, "admin") != 0) return 0;  // the security manager fails for other roles
    *privileges = 0x2000;
    return 1;
}

TEST_F(RfcIdent, RolePrivilegesComeFromTheLookup) {
    rfc_set_privileges(7);
    EXPECT_EQ(1, rfc_set_role("admin"));
    EXPECT_EQ(0, rfc_get_privileges());  // no lookup installed
    rfc_set_role_lookup(lookup);
    EXPECT_EQ(1, rfc_set_role("admin"));
    EXPECT_EQ(0x2000, rfc_get_privileges());
    EXPECT_EQ(1, rfc_set_role("guest"));
    EXPECT_EQ(0, rfc_get_privileges());
    EXPECT_STREQ("guest", rfc_get_role());
}

TEST_F(RfcIdent, NamesAndAddressesOverTheirLimitsAreRefused) {
    const std::string n99(99, 'u'), n100(100, 'u');
    EXPECT_EQ(100, rfc_set_user(n99.c_str()));
    EXPECT_EQ(0, rfc_set_user(""));
    EXPECT_EQ(n99, rfc_get_user());
    rfc_set_role_lookup(lookup);
    EXPECT_EQ(1, rfc_set_role("admin"));
    EXPECT_EQ(0x2000, rfc_get_privileges());
    EXPECT_EQ(0, rfc_set_role(""));
    EXPECT_STREQ("admin", rfc_get_role());

    // A name too long to keep is refused with an error, and the session acts for no one rather
    // than for whoever was set before: no user, no role, no privileges.
    estack_clear(0);
    EXPECT_EQ(0, rfc_set_user(n100.c_str()));
    EXPECT_EQ(6510, estack_top_id(0));
    EXPECT_STREQ("", rfc_get_user());
    estack_clear(0);
    EXPECT_EQ(0, rfc_set_role(n100.c_str()));
    EXPECT_EQ(6510, estack_top_id(0));
    EXPECT_STREQ("", rfc_get_role());
    EXPECT_EQ(0, rfc_get_privileges());
    estack_clear(0);

    const std::string a511(511, 'a'), a512(512, 'a');
    struct Setter {
        int (*set)(const char*);
        const char* (*get)();
    };
    for (const Setter& s : {Setter{rfc_set_caller_addr, rfc_caller_addr}, Setter{rfc_set_master_addr, rfc_master_addr},
                            Setter{rfc_set_own_address, rfc_get_own_address}}) {
        EXPECT_EQ(1, s.set(a511.c_str()));
        EXPECT_EQ(0, s.set(a512.c_str()));
        EXPECT_EQ(a511, s.get());
        EXPECT_EQ(1, s.set(s.get()));  // its own text
        EXPECT_EQ(a511, s.get());
    }
}

}  // namespace
