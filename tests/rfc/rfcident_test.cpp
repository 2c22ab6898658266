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

// Around every served request the identity is saved, the sender lent as the caller's address and
// the identity given back: addresses set by copy come back as their text, lent ones as the text
// they point at, however the slot was set in between.
TEST_F(RfcIdent, CallerAddressesComeBackAsTheyWereAroundNestedRequests) {
    const std::string first = "peer:5:10.0.0.5";
    const std::string second = "other:6:10.0.0.6";
    rfc_set_privileges(1);
    ASSERT_EQ(1, rfc_set_caller_addr("outer:1"));
    rfc_identity_saved s1;
    rfc_identity_save(&s1);
    ASSERT_EQ(1, rfc_lend_caller_addr(first.c_str(), first.size()));
    rfc_set_privileges(2);
    EXPECT_EQ(first.c_str(), rfc_caller_addr());  // lent, not copied
    {
        // A script sets the address, then a nested request is served.
        ASSERT_EQ(1, rfc_set_caller_addr("inner:2"));
        rfc_identity_saved s2;
        rfc_identity_save(&s2);
        ASSERT_EQ(1, rfc_lend_caller_addr(second.c_str(), second.size()));
        EXPECT_STREQ("other:6:10.0.0.6", rfc_caller_addr());
        {
            rfc_identity_saved s3;  // and one more inside, lent
            rfc_identity_save(&s3);
            ASSERT_EQ(1, rfc_set_caller_addr("deeper:3"));
            rfc_identity_restore(&s3);
            EXPECT_EQ(second.c_str(), rfc_caller_addr());
        }
        rfc_identity_restore(&s2);
        EXPECT_STREQ("inner:2", rfc_caller_addr());
    }
    // Too long: refused, the address as it was.
    const std::string long_address(RFC_MAX_ADDRESS + 1, 'a');
    EXPECT_EQ(0, rfc_lend_caller_addr(long_address.c_str(), long_address.size()));
    EXPECT_STREQ("inner:2", rfc_caller_addr());
    rfc_identity_restore(&s1);
    EXPECT_STREQ("outer:1", rfc_caller_addr());
    EXPECT_EQ(1, rfc_get_privileges());

    // An empty address comes back empty, a set one after a lent one is copied.
    ASSERT_EQ(1, rfc_set_caller_addr(""));
    rfc_identity_saved s4;
    rfc_identity_save(&s4);
    ASSERT_EQ(1, rfc_lend_caller_addr(first.c_str(), first.size()));
    ASSERT_EQ(1, rfc_set_caller_addr(rfc_caller_addr()));
    EXPECT_NE(first.c_str(), rfc_caller_addr());
    EXPECT_STREQ("peer:5:10.0.0.5", rfc_caller_addr());
    rfc_identity_restore(&s4);
    EXPECT_STREQ("", rfc_caller_addr());
}
