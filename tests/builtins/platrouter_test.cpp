// The rows of prod, res and dbutils that reach the router: the administrator and change-user
// records, the startup-service test and the database server entries, against the router program.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "builtins/bindings.h"
#include "builtins/platns.h"
#include "rfc/crfc.h"
#include "rfc/prodadm.h"
#include "rfc/rfcinit.h"
#include "rfc/tavrfc.h"
#include "support/rfc_harness.h"
#include "support/router_harness.h"
#include "tav/ccall.h"

namespace platrouter_test {

class PlatRouter : public testing::Test {
protected:
    void TearDown() override {
        reset();
        prodadm_FreeAdminUserInfo();
        testhooks::platns_reset();
    }
    static void reset() {
        testhooks::rfc_reset();
        testhooks::crfc_reset();
        testhooks::tavrfc_reset();
    }
    // The router with the help address; a process registered as the startup service of "esshost".
    void start(bool with_service) {
        reset();
        router_ = std::make_unique<routertest::Router>(box_.home() + "/router.err",
                                                       std::vector<std::string>{"--help-url", "http://help:8123"});
        ASSERT_FALSE(router_->address().empty());
        if (with_service) {
            tavrfc_record r;
            r.process = "vrk_ess";
            r.attrs = {{"ComputerName", "esshost"}, {"host", "127.0.0.1"}, {"essport", "4000"}};
            service_ = std::make_unique<routertest::Client>(r);
            ASSERT_TRUE(service_->registered());
        }
    }
    // A row called as the dispatcher calls it, with text arguments: its text result.
    static std::string text_row(const char* key, std::initializer_list<const char*> args) {
        builtins_init();
        const builtin_entry* e = ccall_find(key);
        if (e == nullptr) return "<no row>";
        int codes[4];
        intptr_t words[4];
        int n = 0;
        for (const char* a : args) {
            codes[n] = CCT_STRING;
            words[n++] = reinterpret_cast<intptr_t>(a);
        }
        ccall_result r{nullptr, CCT_NONE, 0, MTXID_BAD};
        if (e->binding(&r, n, codes, words) != 1 || r.type != CCT_STRING) return "<failed>";
        return reinterpret_cast<const char*>(r.value);
    }

    rfctest::Sandbox box_;
    std::unique_ptr<routertest::Router> router_;
    std::unique_ptr<routertest::Client> service_;
};

TEST_F(PlatRouter, AdministratorAndChangeOfUser) {
    start(false);
    // Nothing posted: the default name, no qualified name (asked again later), no change of user.
    EXPECT_STREQ("vrk_root", prod_Ccall_GetAdminUserName());
    EXPECT_STREQ("", prod_Ccall_GetQualifiedAdminUserName());
    EXPECT_STREQ("", prod_Ccall_GetChangeUserName());

    ASSERT_EQ(1, prodadm_FormatUserInfo("corp", "alice", "pw"));
    EXPECT_EQ("alice", text_row("prod:prod_Ccall_GetAdminUserName", {}));
    EXPECT_EQ("corp\\alice", text_row("prod:prod_Ccall_GetQualifiedAdminUserName", {}));
    // Kept once had.
    ASSERT_EQ(1, prodadm_FormatUserInfo("", "bob", "pw"));
    prodadm_FreeAdminUserInfo();
    EXPECT_STREQ("bob", prod_Ccall_GetAdminUserName());
    EXPECT_STREQ("corp\\alice", prod_Ccall_GetQualifiedAdminUserName());

    EXPECT_EQ(1, prod_Ccall_SaveChangeUserInfo("carol", "secret"));
    EXPECT_EQ("carol", text_row("prod:prod_Ccall_GetChangeUserName", {}));
    prod_Ccall_ClearChangeUserInfo();
    EXPECT_STREQ("", prod_Ccall_GetChangeUserName());
    // A first text with a blank cannot be told from the second: refused.
    EXPECT_EQ(0, prod_Ccall_SaveChangeUserInfo("two words", "secret"));
}

TEST_F(PlatRouter, StartupServiceTest) {
    start(true);
    struct Case {
        const char* host;
        int32_t want;
    };
    const Case cases[] = {{"esshost", 1}, {"ESSHOST", 1}, {"127.0.0.1", 1}, {"otherhost", 0}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.want, res_Ccall_CheckEss(c.host));
    }
}

TEST_F(PlatRouter, ServerEntries) {
    start(false);
    const char* path = "C:\\repos\\one";
    EXPECT_EQ("", text_row("dbutils:getServer", {path}));
    EXPECT_EQ(1, setServer(path, "http://srv:8080"));
    EXPECT_EQ("http://srv:8080", text_row("dbutils:getServer", {path}));
    EXPECT_EQ(1, removeServer(path));
    EXPECT_STREQ("", getServer(path));
    // A path the entries do not take: refused, never a stop.
    const std::string long_path(600, 'p');
    EXPECT_EQ(0, setServer(long_path.c_str(), "x"));
    EXPECT_STREQ("", getServer(long_path.c_str()));

    // No server tool here: "http", this computer's name and the router's help port.
    const std::string host = rfc_host_name();
    ASSERT_FALSE(host.empty());
    EXPECT_EQ("http://" + host + ":8123", text_row("dbutils:getDefaultServer", {}));
}

TEST(PlatRouterNone, WithoutARouterTheDefaultsStand) {
    rfctest::Sandbox box;
    testhooks::crfc_reset();
    testhooks::tavrfc_reset();
    prodadm_FreeAdminUserInfo();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_STREQ("vrk_root", prod_Ccall_GetAdminUserName());
    EXPECT_EQ(0, res_Ccall_CheckEss("esshost"));
    EXPECT_STREQ("", getServer("C:\\repos\\one"));
    EXPECT_STREQ("", getDefaultServer());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    testhooks::crfc_reset();
    testhooks::tavrfc_reset();
}

}  // namespace platrouter_test
