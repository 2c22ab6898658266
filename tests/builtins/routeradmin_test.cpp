// End to end: a client posts the administrator's account into the router's mailbox; the engine, wired
// as the program wires it, opens a repository made by the loader with that account (the database
// connection and the owner of the database files), and the account's name is the one the access
// checks know as the administrator's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "builtins/dbseams.h"
#include "db/dbfperm.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"
#include "model/mseam.h"
#include "platform/env.h"
#include "platform/winsvc.h"
#include "rfc/crfc.h"
#include "rfc/prodadm.h"
#include "rfc/rfc.h"
#include "rfc/tavrfc.h"
#include "runtime/estack.h"
#include "support/db_fixture.h"
#include "support/router_harness.h"

namespace routeradmin_test {

std::string current_user() {
    const struct passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

// Posts the account from a process of its own, as an administration client would: 1 when posted.
int post_from_client(const char* domain, const char* user, const char* password) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        testhooks::rfc_reset();
        testhooks::crfc_reset();
        testhooks::tavrfc_reset();
        ::_exit(prodadm_FormatUserInfo(domain, user, password) == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

class RouterAdmin : public DbTest {
protected:
    void TearDown() override {
        testhooks::rfc_reset();
        testhooks::crfc_reset();
        testhooks::tavrfc_reset();
        prodadm_FreeAdminUserInfo();
        testhooks::mseam_reset();
        unsetenv("VRK_IP_ALT");
        testhooks::env_reset();
        estack_clear(0);
        DbTest::TearDown();
    }
};

TEST_P(RouterAdmin, TheEngineOpensARepositoryAsTheMailboxsAdministrator) {
    const std::string repo = make_base_repository("admin");
    // Secure as the engine leaves it, whatever the umask made of it.
    for (const std::string& d : {repo, repo + "/db"}) chmod(d.c_str(), 0755);
    chmod((repo + "/db/orvandeldb").c_str(), 0644);
    // The installation: the router on loopback, the server's host in the registry, and the
    // installation's database directory (where the prepared connection looks) naming the suite's.
    setenv("VRK_IP_ALT", "127.0.0.1", 1);
    testhooks::env_reset();
    std::filesystem::remove_all(home() + "/orvandel");
    std::filesystem::create_directory_symlink(dir(), home() + "/orvandel");
    const std::string key = "SOFTWARE\\ORVANDEL\\SQLHOSTS\\test";
    ASSERT_EQ(1, Registry_CreateKeyDefault(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS, nullptr));
    ASSERT_EQ(1, Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), "HOST", REG_SZ, "localhost"));
    testhooks::rfc_reset();
    routertest::Router router(home() + "/router.err");
    ASSERT_FALSE(router.address().empty());

    // The engine's wiring replaces the suite's stand-in record: the account now comes from the
    // mailbox, where nothing is yet.
    dbseams_install();
    testhooks::orvdbut_set_prepared(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, dbfperm_check_owner(repo.c_str()));
    EXPECT_EQ("Cannot get admin user data!!\n", testing::internal::GetCapturedStderr());
    estack_clear(0);

    // An account that is not a user of this computer owns nothing.
    ASSERT_EQ(1, post_from_client("", "no_such_user_vrk", "pw"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, dbfperm_check_owner(repo.c_str()));
    EXPECT_EQ("Cannot get SID for admin user!!\n", testing::internal::GetCapturedStderr());

    // The real administrator: the files are theirs, the database opens with their account.
    const std::string user = current_user();
    ASSERT_EQ(1, post_from_client("", user.c_str(), "admin-secret"));
    EXPECT_EQ(1, dbfperm_check_owner(repo.c_str()));
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, dbs_init((repo + "/db").c_str()));
    const bool opened = dbs_open(repo.c_str()) == 1;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened) << out << sqlc::status().message;
    EXPECT_NE(std::string::npos, out.find("Opened ")) << out;
    EXPECT_EQ(user, sqlc::env_value("WIN32USER"));
    EXPECT_EQ("admin-secret", sqlc::env_value("WIN32PASS"));
    EXPECT_EQ("localhost", sqlc::env_value("WIN32HOST"));
    EXPECT_EQ(1, dbs_close());

    // The administrator the access checks name.
    EXPECT_STREQ(user.c_str(), mseam_admin_name());
    EXPECT_STREQ(user.c_str(), prodadm_GetAdminUserName());
    char qualified[64];
    EXPECT_EQ(0, prodadm_GetQualifiedAdminUserName(qualified, sizeof qualified));
    EXPECT_EQ(user, qualified);
}

INSTANTIATE_TEST_SUITE_P(Backends, RouterAdmin, ::testing::Values(std::string("sqlite")),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace routeradmin_test
