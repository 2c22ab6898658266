// Ownership of a database's files: the test against the administrator's account and the fix.
// The tests run as the current user, who stands for the administrator; a tree owned by another
// user can only be made here by the superuser, so that case runs only as root.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "db/dbfperm.h"
#include "db/dbhooks.h"
#include "host/hostsys.h"
#include "support/test_files.h"

namespace dbfperm_test {

// Each test builds a small tree in a temporary directory, runs the ownership check on it and, in
// most cases, runs the fix too; both return zero for failure. The administrator's account reaches
// them through a registered hook, which reads this variable anew at each call, so a test changes
// the account just by assigning it. SetUp must fill it before the hook is used, and the hooks are
// reset around each test.
std::string g_user;

// domain "dom", the user, the password: three terminated texts.
int admin_record(char* buffer, int size) {
    std::string rec = std::string("dom") + '\0' + g_user + '\0' + "pw" + '\0';
    // Nothing is copied unless the whole record fits; otherwise the size needed is returned. With
    // user "root" that is 4 + 5 + 3 = 12 bytes, terminators included.
    if (static_cast<int>(rec.size()) > size) return static_cast<int>(rec.size());
    std::memcpy(buffer, rec.data(), rec.size());
    return 0;
}

class DbFperm : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::dbhooks_reset();
        ASSERT_EQ(1, host_user_name(g_user));
        dbhook_set_admin(admin_record);
        dir_ = make_temp_dir("vrkperm");
        std::filesystem::create_directories(dir_ + "/db/sub");
        touch(dir_ + "/db/orvandeldb");
        touch(dir_ + "/db/sub/data");
        // Modes are set explicitly because those given at creation depend on the umask, and a
        // stray group write bit would fail the check from the start.
        for (const char* p : {"", "/db", "/db/sub"}) chmod((dir_ + p).c_str(), 0755);
        for (const char* p : {"/db/orvandeldb", "/db/sub/data"}) chmod((dir_ + p).c_str(), 0644);
    }
    void TearDown() override {
        testhooks::dbhooks_reset();
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static void touch(const std::string& p) { std::fclose(std::fopen(p.c_str(), "w")); }
    static mode_t mode(const std::string& p) {
        struct stat st;
        // lstat reports on a link itself; the mask then drops the file type bits, leaving a value
        // comparable with 0755.
        lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string dir_;
};

TEST_F(DbFperm, OwnedAndSecureTreePassesUnchanged) {
    EXPECT_NE(0, dbfperm_check_owner(dir_.c_str()));
    EXPECT_EQ(0755u, mode(dir_ + "/db"));
    EXPECT_EQ(0644u, mode(dir_ + "/db/sub/data"));
    // A link is not followed: what it points to outside the tree does not count.
    const std::string outside = dir_ + "_outside";
    touch(outside);
    // This mode would fail the check inside the tree, so a pass shows the target was ignored.
    chmod(outside.c_str(), 0666);
    ASSERT_EQ(0, symlink(outside.c_str(), (dir_ + "/db/link").c_str()));
    EXPECT_NE(0, dbfperm_check_owner(dir_.c_str()));
    // The file is a sibling of the tree, so TearDown would not remove it.
    std::filesystem::remove(outside);
}

TEST_F(DbFperm, WritableByOthersFailsUntilFixed) {
    // The cases share one tree, so each relies on the fix before it. They cover a file, a
    // subdirectory and the root itself.
    const struct {
        const char* path;
        mode_t mode;
    } cases[] = {{"/db/sub/data", 0664}, {"/db/sub", 0757}, {"", 0775}};
    for (const auto& c : cases) {
        chmod((dir_ + c.path).c_str(), c.mode);
        EXPECT_EQ(0, dbfperm_check_owner(dir_.c_str())) << c.path;
        EXPECT_NE(0, dbfperm_set_vrk_owner(dir_.c_str())) << c.path;
        EXPECT_NE(0, dbfperm_check_owner(dir_.c_str())) << c.path;
        // Only the group and other write bits matter: 0757 & 022 is 002 before the fix.
        EXPECT_EQ(0u, mode(dir_ + c.path) & 022) << c.path;
    }
}

TEST_F(DbFperm, AnotherOwnerIsMadeTheAdministrator) {
    if (geteuid() != 0) GTEST_SKIP() << "changing an owner needs the superuser";
    // A group of -1 leaves the group alone, and the mode stays 0644, so only the owner can cause
    // the failure.
    ASSERT_EQ(0, chown((dir_ + "/db/sub/data").c_str(), 65534, static_cast<gid_t>(-1)));
    EXPECT_EQ(0, dbfperm_check_owner(dir_.c_str()));
    EXPECT_NE(0, dbfperm_set_vrk_owner(dir_.c_str()));
    EXPECT_NE(0, dbfperm_check_owner(dir_.c_str()));
}

TEST_F(DbFperm, FailuresAreSaid) {
    // A null user keeps the current one, a null path means the fixture's tree, and a null fix
    // skips that call.
    struct Case {
        dbhook_admin_fn admin;
        const char* user;
        const char* path;
        const char* check;
        const char* fix;
    } cases[] = {
        {nullptr, nullptr, nullptr, "Cannot get admin user data!!\n", "Cannot get vrk user name!!\n"},
        {admin_record, "no_such_user_here", nullptr, "Cannot get SID for admin user!!\n", nullptr},
        {admin_record, nullptr, "/nonexistent/dir", "GetFileSecurity failed for file [/nonexistent/dir] with error #2.\n",
         "Cannot make vrk user as the owner of /nonexistent/dir!!\n"},
    };
    for (const Case& c : cases) {
        std::string saved = g_user;
        if (c.user) g_user = c.user;
        dbhook_set_admin(c.admin);
        std::string path = c.path ? c.path : dir_;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, dbfperm_check_owner(path.c_str()));
        EXPECT_EQ(c.check, testing::internal::GetCapturedStderr());
        if (c.fix) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(0, dbfperm_set_vrk_owner(path.c_str()));
            EXPECT_EQ(c.fix, testing::internal::GetCapturedStderr());
        }
        // Restored for the next case, which may need the real user.
        g_user = saved;
    }
}

}  // namespace dbfperm_test
