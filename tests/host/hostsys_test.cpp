// System identity, error codes and the user database (through a fake password lookup).
#include "host/hostsys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "host/hostpath.h"

namespace {

class HostSysTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "hostsys_XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
        // terminator.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        char real[PATH_MAX];
        // Resolves links in the path, so the drive is mapped to the directory's real name even if
        // the temporary folder is reached through a link.
        ASSERT_NE(realpath(buf.data(), real), nullptr);
        sandbox_ = real;
        setenv("VRK_HOST_DRIVES", ("D=" + sandbox_).c_str(), 1);
        // Must follow the change of the variable, so that the drive table is built from the new
        // value; TearDown keeps the same order.
        testhooks::hostpath_reset();
        unsetenv("VRK_HOST_SYSNAME");
    }
    void TearDown() override {
        testhooks::hostsys_reset();
        // rmdir removes only an empty directory, so a test that creates something in the sandbox
        // has to delete it itself.
        rmdir(sandbox_.c_str());
        unsetenv("VRK_HOST_DRIVES");
        testhooks::hostpath_reset();
    }
    std::string sandbox_;
};

// A password database with two users; the current user is "alice" only when g_have_current.
bool g_have_current = true;
// Follows the contract of the hook: a null name asks for the uid, otherwise the name counts and
// the uid is ignored. It returns 1 with the record filled in, or 0 for no such user. Since "alice"
// is not in the table, she is found only by uid, as the current user.
int FakeLookup(const char* name, uid_t uid, host_passwd& out) {
    struct Rec {
        const char* name;
        const char* dir;
        uid_t uid;
    };
    static const Rec recs[] = {{"bob", "/home/bob", 4242}, {"nodir", "", 4343}};
    if (name == nullptr && uid == getuid()) {
        if (!g_have_current) return 0;
        out.name = "alice";
        // Skips the two characters "D=" of the mapping to get the sandbox path, so alice's home
        // lies on drive D.
        out.dir = std::string(std::getenv("VRK_HOST_DRIVES") + 2) + "/alice";
        out.uid = uid;
        return 1;
    }
    for (const Rec& r : recs) {
        if (name != nullptr ? std::strcmp(name, r.name) == 0 : uid == r.uid) {
            out.name = r.name;
            out.dir = r.dir;
            out.uid = r.uid;
            return 1;
        }
    }
    return 0;
}

TEST_F(HostSysTest, UnameReportsAWindowsIdentity) {
    struct utsname real;
    ASSERT_EQ(uname(&real), 0);
    host_utsname u;
    ASSERT_EQ(host_uname(u), 0);
    EXPECT_EQ(u.sysname, "WindowsNT");
    EXPECT_EQ(u.release, real.release);
    unsigned major = 0, minor = 0;
    ASSERT_EQ(std::sscanf(real.release, "%u.%u", &major, &minor), 2);
    // The version is made from the first two numbers of the kernel release: a release of
    // "6.8.0-31" gives "6.8".
    EXPECT_EQ(u.version, std::to_string(major) + "." + std::to_string(minor));
    EXPECT_EQ(u.machine, real.machine);

    host_version_info vi;
    ASSERT_EQ(host_get_version_info(vi), 0);
    // 2 is the Windows platform id of the NT family.
    EXPECT_EQ(vi.platform_id, 2u);
    EXPECT_EQ(vi.major, major);
    EXPECT_EQ(vi.minor, minor);

    setenv("VRK_HOST_SYSNAME", "Linux", 1);
    ASSERT_EQ(host_uname(u), 0);
    EXPECT_EQ(u.sysname, "Linux");
    unsetenv("VRK_HOST_SYSNAME");

    // A record set through the hook is passed on as it is: the system name stays "AIX" and the
    // version is the record's own "3", not one made from the release. Null brings the real system
    // back.
    host_utsname fake{"AIX", "n", "4", "3", "rs"};
    testhooks::hostsys_set_uname(&fake);
    ASSERT_EQ(host_uname(u), 0);
    EXPECT_EQ(u.sysname, "AIX");
    EXPECT_EQ(u.version, "3");
    testhooks::hostsys_set_uname(nullptr);
    ASSERT_EQ(host_uname(u), 0);
    EXPECT_EQ(u.sysname, "WindowsNT");
}

TEST_F(HostSysTest, ComputerNameIsTheFirstLabelUpperCase) {
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string expect;
    // Builds the expected name by hand: upper case, up to the first dot, at most 15 characters,
    // the NetBIOS limit. A host called "build-server-west-01.example" becomes "BUILD-SERVER-WE".
    for (const char* p = host; *p && *p != '.' && expect.size() < 15; ++p)
        expect.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
    std::string name;
    ASSERT_EQ(host_get_computer_name(name), 0);
    EXPECT_EQ(name, expect);
    EXPECT_LE(name.size(), 15u);
}

TEST_F(HostSysTest, ModuleFileNameIsInWindowsForm) {
    std::string name;
    ASSERT_EQ(host_module_file_name(name), 0);
    EXPECT_EQ(name.substr(0, 3), "C:\\");
    // The last 11 characters are the backslash and the 10 letters of the program's name, so
    // renaming the test binary breaks this check.
    EXPECT_EQ(name.substr(name.size() - 11), "\\host_tests");
    EXPECT_EQ(name.find('/'), std::string::npos);
}

TEST_F(HostSysTest, TemporaryDirectoryAlwaysEndsInASeparator) {
    // The test framework's own temporary directory comes from these too.
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    } saved[] = {{"TMP", "", false}, {"TEMP", "", false}, {"TMPDIR", "", false}};
    for (Saved& s : saved)
        if (const char* v = std::getenv(s.name)) s = {s.name, v, true};
    // Tried in the order TMP, TEMP, TMPDIR, where null leaves a variable unset. The second and
    // third cases already end in a separator, which must not be doubled. None of the directories
    // on D is created, so the call does not ask for them to exist.
    struct Case {
        const char* tmp;
        const char* temp;
        const char* tmpdir;
        std::string expect;
    } cases[] = {
        {"D:\\t1", "D:\\t2", "/x", "D:\\t1\\"},
        {nullptr, "D:\\t2\\", "/x", "D:\\t2\\"},
        {nullptr, nullptr, "/var/x/", "C:\\var\\x\\"},
    };
    for (const Case& c : cases) {
        for (auto [n, v] : {std::pair{"TMP", c.tmp}, {"TEMP", c.temp}, {"TMPDIR", c.tmpdir}}) {
            if (v != nullptr) {
                std::string px = v;
                // The variables hold POSIX paths, so a drive path is converted before it is set,
                // and the call has to turn it back into the Windows form.
                if (px[0] != '/') {
                    ASSERT_EQ(host_to_posix(v, px), 0);
                }
                setenv(n, px.c_str(), 1);
            } else {
                unsetenv(n);
            }
        }
        std::string out;
        EXPECT_EQ(host_get_temp_path(out), 0);
        EXPECT_EQ(out, c.expect);
    }
    for (const Saved& s : saved) {
        if (s.set)
            setenv(s.name, s.value.c_str(), 1);
        else
            unsetenv(s.name);
    }
}

TEST_F(HostSysTest, DefaultTemporaryDirectoryIsPrivateToTheUser) {
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* n : {"TMP", "TEMP", "TMPDIR"}) {
        // The values are copied before the variables are unset, as the pointers need not stay
        // valid.
        if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
        unsetenv(n);
    }
    testhooks::hostsys_set_temp_base(sandbox_.c_str());
    const std::string name = "vrk-" + std::to_string(static_cast<unsigned long>(getuid()));
    const std::string dir = sandbox_ + "/" + name;
    std::string out;
    ASSERT_EQ(host_get_temp_path(out), 0);
    EXPECT_EQ(out, "D:\\" + name + "\\");
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The directory is made by the call itself, and only its owner may enter it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(host_get_temp_path(out), 0);  // found again as it is
    // A directory others may enter, or a link planted in its place, is refused.
    chmod(dir.c_str(), 0755);
    // Cleared so that the EACCES below can only come from this call.
    errno = 0;
    EXPECT_EQ(host_get_temp_path(out), -1);
    EXPECT_EQ(errno, EACCES);
    rmdir(dir.c_str());
    const std::string other = sandbox_ + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    // The target is the user's own directory with mode 0700 and would pass if the link were
    // followed. The refusal shows that the entry itself is examined.
    ASSERT_EQ(symlink(other.c_str(), dir.c_str()), 0);
    errno = 0;
    EXPECT_EQ(host_get_temp_path(out), -1);
    EXPECT_EQ(errno, EACCES);
    unlink(dir.c_str());
    rmdir(other.c_str());
    for (const auto& [n, v] : saved) setenv(n.c_str(), v.c_str(), 1);
}

TEST_F(HostSysTest, ErrorCodesMapToWindowsCodes) {
    // Several errors share a code: EACCES, EPERM and EISDIR all become 5, access denied, and a
    // full disk and a full quota both become 112.
    struct Case {
        int err;
        uint32_t code;
    } cases[] = {{ENOENT, 2},     {ENOTDIR, 3},     {EACCES, 5},    {EPERM, 5},         {ENOMEM, 8},
                 {EINVAL, 87},    {ENOSPC, 112},    {ENOTEMPTY, 145}, {EEXIST, 183},    {ENAMETOOLONG, 206},
                 {0, 0},          {EIO, 31},        {EMFILE, 4},    {ENFILE, 4},        {EISDIR, 5},
                 {EBADF, 6},      {EXDEV, 17},      {EROFS, 19},    {EPIPE, 109},       {EDQUOT, 112},
                 {ENOEXEC, 193}};
    for (const Case& c : cases) EXPECT_EQ(host_win32_error(c.err), c.code) << c.err;
}

TEST_F(HostSysTest, HomeDirectoriesThroughThePasswordDatabase) {
    testhooks::hostsys_set_passwd_lookup(FakeLookup);
    g_have_current = true;
    // Failures are written as text with their errno, so one column covers both outcomes; 2 is
    // ENOENT. A null and an empty user both mean the current one, and a record with an empty home
    // counts as not found.
    struct Case {
        const char* user;
        std::string expect;
    } cases[] = {
        {nullptr, "D:\\alice"},
        {"", "D:\\alice"},
        {"bob", "C:\\home\\bob"},
        {"nosuch", "<errno 2>"},
        {"nodir", "<errno 2>"},
    };
    for (const Case& c : cases) {
        std::string out;
        std::string got = host_home_dir(c.user, out) == 0 ? out : "<errno " + std::to_string(errno) + ">";
        EXPECT_EQ(got, c.expect) << (c.user ? c.user : "(null)");
    }
    std::string name;
    EXPECT_EQ(host_user_name(name), 1);
    EXPECT_EQ(name, "alice");
    host_passwd pw;
    ASSERT_EQ(host_passwd_by_uid(4242, pw), 1);
    EXPECT_EQ(pw.name, "bob");
    // A null name must simply find nobody; it must not reach the lookup as a search by uid, which
    // is what null means there.
    EXPECT_EQ(host_passwd_by_name(nullptr, pw), 0);
}

TEST_F(HostSysTest, CurrentUserWithoutARecordFallsBackToHome) {
    testhooks::hostsys_set_passwd_lookup(FakeLookup);
    g_have_current = false;
    // Without a password record HOME is the fallback, converted to the drive form; the directory
    // does not have to exist.
    setenv("HOME", (sandbox_ + "/h").c_str(), 1);
    std::string out;
    ASSERT_EQ(host_home_dir(nullptr, out), 0);
    EXPECT_EQ(out, "D:\\h");
    std::string name = "x";
    EXPECT_EQ(host_user_name(name), 0);
    // The old content "x" must be gone, so a caller that ignores the result sees an empty name.
    EXPECT_EQ(name, "");
    unsetenv("HOME");
    errno = 0;
    EXPECT_EQ(host_home_dir("", out), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostSysTest, SystemPasswordDatabaseKnowsRoot) {
    // No hook is set in this test, so the lookup goes to the real password database.
    host_passwd pw;
    ASSERT_EQ(host_passwd_by_name("root", pw), 1);
    EXPECT_EQ(pw.uid, 0u);
    std::string out;
    ASSERT_EQ(host_home_dir("root", out), 0);
    EXPECT_EQ(out.substr(0, 3), "C:\\");
}


TEST(HostSysGroups, GroupNamesAndHostId) {
    std::string name;
    EXPECT_EQ(host_group_name(0, name), 1);
    EXPECT_EQ(name, "root");
    // A group id so high that no group is expected to have it; the name must come back empty, not
    // as the "root" of the call before.
    EXPECT_EQ(host_group_name(static_cast<gid_t>(0x7ffffff0), name), 0);
    EXPECT_EQ(name, "");
    EXPECT_EQ(host_host_id(), static_cast<uint32_t>(gethostid()));
}

}  // namespace
