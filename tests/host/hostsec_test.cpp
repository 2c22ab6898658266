// The NT helper library over POSIX owners and modes, on a sandbox drive.

#include "host/hostsec.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/hostreg.h"
#include "host/hostsys.h"
#include "support/platform2_sandbox.h"

namespace {

mode_t mode_of(const std::string& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The result of the lookup is not needed: a user without a record leaves the name empty, and
// callers test for that.
std::string me() {
    std::string name;
    host_user_name(name);
    return name;
}

TEST(HostsecTest, IsObjSecureWantsOwnerOnlyRights) {
    Platform2Sandbox box;
    struct Case {
        mode_t mode;
        // A single bit for group or others is enough to fail, as the read bit for others in 0604;
        // which bits the owner has makes no difference.
        int secure;
    } cases[] = {{0600, 1}, {0700, 1}, {0400, 1}, {0640, 0}, {0604, 0}, {0620, 0}, {0755, 0}};
    for (const Case& c : cases) {
        box.write("f", "x");
        chmod(box.posix("f").c_str(), c.mode);
        EXPECT_EQ(hostsec_IsObjSecure("D:\\f", HOSTSEC_KIND_FILE, 0, 0), c.secure) << std::oct << c.mode;
    }
    // A missing object answers 0, the same as an insecure one.
    EXPECT_EQ(hostsec_IsObjSecure("D:\\missing", HOSTSEC_KIND_FILE, 0, 0), 0);
}

TEST(HostsecTest, MakeSecureAndUnsecure) {
    Platform2Sandbox box;
    box.write("f", "x");
    chmod(box.posix("f").c_str(), 0755);
    box.mkdir("d", 0775);
    EXPECT_EQ(hostsec_MakeObjSecure("D:\\f", HOSTSEC_KIND_FILE, 1, 0), 1);
    // Securing takes away the bits of group and others and keeps the owner's: 0755 becomes 0700,
    // not 0600.
    EXPECT_EQ(mode_of(box.posix("f")), 0700u);
    EXPECT_EQ(hostsec_MakeObjSecure("D:\\d", HOSTSEC_KIND_DIR, 1, 1), 1);
    EXPECT_EQ(mode_of(box.posix("d")), 0700u);
    EXPECT_EQ(hostsec_IsObjSecure("D:\\d", HOSTSEC_KIND_DIR, 1, 1), 1);
    box.write("g", "x");
    chmod(box.posix("g").c_str(), 0600);
    EXPECT_EQ(hostsec_MakeObjUnsecure("D:\\g", 0), 1);
    // Read access is opened to everybody, but execute only where the owner has it: 0600 becomes
    // 0644, while the directory secured to 0700 above becomes 0755.
    EXPECT_EQ(mode_of(box.posix("g")), 0644u);
    EXPECT_EQ(hostsec_MakeObjUnsecure("D:\\d", 0), 1);
    EXPECT_EQ(mode_of(box.posix("d")), 0755u);
    EXPECT_EQ(hostsec_MakeObjSecure("D:\\none", HOSTSEC_KIND_FILE, 1, 0), 0);
    // For a registry key the first argument is the address of a handle instead of a path.
    HKEY key = HKEY_LOCAL_MACHINE;
    EXPECT_EQ(hostsec_MakeObjSecure(&key, HOSTSEC_KIND_REGKEY, 1, 0), 1);
}

TEST(HostsecTest, TreeWalksNeverFollowALink) {
    Platform2Sandbox box;
    box.mkdir("outside", 0755);
    box.write("outside/o", "x");
    chmod(box.posix("outside/o").c_str(), 0644);
    box.mkdir("tree", 0755);
    box.mkdir("tree/sub", 0777);
    box.write("tree/sub/f", "x");
    chmod(box.posix("tree/sub/f").c_str(), 0666);
    // The link leads out of the tree. If the walk followed it, "outside" and its file would lose
    // their 0755 and 0644, which are checked below.
    ASSERT_EQ(symlink(box.posix("outside").c_str(), box.posix("tree/link").c_str()), 0);
    EXPECT_EQ(hostsec_MakeDirTreeSecure("D:\\tree", 1), 1);
    EXPECT_EQ(mode_of(box.posix("tree")), 0700u);
    EXPECT_EQ(mode_of(box.posix("tree/sub")), 0700u);
    EXPECT_EQ(mode_of(box.posix("tree/sub/f")), 0600u);
    EXPECT_EQ(mode_of(box.posix("outside")), 0755u);
    EXPECT_EQ(mode_of(box.posix("outside/o")), 0644u);
    std::string user = me();
    // The skip comes after the mode checks, so those run even for a user without a record.
    if (user.empty()) GTEST_SKIP() << "the test user has no password record";
    EXPECT_EQ(hostsec_SetDirTreeOwner("D:\\tree", "WORKGROUP", user.c_str()), 1);
}

TEST(HostsecTest, OwnersAndAccounts) {
    Platform2Sandbox box;
    box.write("f", "x");
    std::string user = me();
    if (user.empty()) GTEST_SKIP() << "the test user has no password record";
    // A start value that differs from the expected ids shows that the call really stored one.
    uid_t uid = 99;
    EXPECT_EQ(hostsec_account_uid("", user.c_str(), &uid), 1);
    EXPECT_EQ(uid, geteuid());
    // The Windows administrators group stands for root, uid 0.
    EXPECT_EQ(hostsec_account_uid("BUILTIN", "Administrators", &uid), 1);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(hostsec_account_uid(nullptr, "no_such_user_zq", &uid), 0);
    // The domain "DOM" does not matter here; the user name alone decides.
    EXPECT_EQ(hostsec_CheckUser("DOM", user.c_str()), 1);
    EXPECT_EQ(hostsec_CheckUser("DOM", "no_such_user_zq"), 0);
    // Already the owner: nothing to change.
    EXPECT_EQ(hostsec_SetObjOwner("D:\\f", HOSTSEC_KIND_FILE, "", user.c_str()), 1);
    EXPECT_EQ(hostsec_SetObjOwner("D:\\f", HOSTSEC_KIND_FILE, "", "no_such_user_zq"), 0);
    // Root could give the file away, so the refusal is expected only for other users. errno must
    // still hold the reason when the call returns.
    if (geteuid() != 0) {
        EXPECT_EQ(hostsec_SetObjOwner("D:\\f", HOSTSEC_KIND_FILE, "BUILTIN", "Administrators"), 0);
        EXPECT_EQ(errno, EPERM);
    }
}

TEST(HostsecTest, NoDomainAndUnknownAccessGrants) {
    char buf[64] = "x";
    EXPECT_EQ(hostsec_IsPrimaryDomainController(nullptr), 0);
    EXPECT_EQ(hostsec_GetPrimaryDCName("DOM", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // The computer's domain is the system's domain name, when one is set.
    char sys[256] = {0};
    ASSERT_EQ(getdomainname(sys, sizeof sys - 1), 0);
    char dom[256] = "x";
    // Linux reports "(none)" when no domain name was ever set, so that counts as having none.
    if (sys[0] == '\0' || std::string(sys) == "(none)") {
        EXPECT_EQ(hostsec_GetComputerDomain(dom, sizeof dom), 0);
    } else {
        EXPECT_EQ(hostsec_GetComputerDomain(dom, sizeof dom), 1);
        EXPECT_STREQ(dom, sys);
        // The size equals the length of the name without its terminator; the call must fail
        // instead of cutting the name.
        EXPECT_EQ(hostsec_GetComputerDomain(dom, static_cast<int>(strlen(sys))), 0);  // no room for the end
    }
    // What the access grants would add is not known: they succeed and say so only while debugging.
    unsetenv("VRK_DEBUG");
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostsec_AddAccess("D:\\x", 0, "d", "u", 1, 0), 1);
    EXPECT_EQ(hostsec_AddAccessDir("D:\\x", "d", "u", 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Set after the calls above ran silently, so the variable has to be looked at on each call and
    // not remembered from the first.
    setenv("VRK_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostsec_AddAccessDir("D:\\x", "d", "u", 1), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Sc_AddAccessDir(D:\\x)"), std::string::npos);
    unsetenv("VRK_DEBUG");
    // Lookup is by the library's own function names, with their Sc_ or OS_ prefix; an unknown name
    // or null gives null.
    EXPECT_NE(hostsec_find("Sc_IsObjSecure"), nullptr);
    EXPECT_NE(hostsec_find("OS_GetComputerDomain"), nullptr);
    EXPECT_EQ(hostsec_find("OS_GetDCName"), nullptr);
    EXPECT_EQ(hostsec_find(nullptr), nullptr);
}

}  // namespace
