// Drive table, translation both ways, current directories and the file-system calls.
#include "host/hostpath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Checks the translation between Windows and POSIX paths, the drive table behind it, the current
// directory of each drive and the file calls built on top. SetUp creates a temporary directory and
// maps D: to it and T: to a subdirectory, so expected results are built from sandbox_. Map
// replaces the table, and Posix, Windows and Cwd turn either a result or an error into one string
// that tables can compare. Tests may change the process's directory, so TearDown returns to the
// starting one before deleting the sandbox.
class HostPathTest : public testing::Test {
protected:
    void SetUp() override {
        char here[PATH_MAX];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        start_dir_ = here;
        std::string tmpl = testing::TempDir() + "hostpath_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        sandbox_ = buf.data();
        char real[PATH_MAX];
        // The comparisons are textual and getcwd reports paths without symbolic links, so the
        // sandbox name must have them resolved as well.
        ASSERT_NE(realpath(sandbox_.c_str(), real), nullptr);
        sandbox_ = real;
        // The lowercase letter and the trailing slash are deliberate variations in spelling. T:
        // lies inside D:, so a path below it could be expressed through either drive.
        Map("d=" + sandbox_ + ";T=" + sandbox_ + "/t/");
    }
    void TearDown() override {
        if (chdir(start_dir_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << start_dir_;
        unsetenv("VRK_HOST_DRIVES");
        unsetenv("VRK_HOST_UNC");
        testhooks::hostpath_reset();
        // Write permission comes back first, because rm cannot empty a directory that its owner
        // may not write to.
        std::string cmd = "chmod -R u+w '" + sandbox_ + "' && rm -rf '" + sandbox_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    }
    void Map(const std::string& drives) {
        setenv("VRK_HOST_DRIVES", drives.c_str(), 1);
        // Without the reset the new value would go unnoticed, as the table is read only once.
        testhooks::hostpath_reset();
    }
    // Errors become text such as "<errno 2>", which is ENOENT, so one column can hold both paths
    // and failures.
    std::string Posix(const char* win) {
        std::string out;
        errno = 0;
        if (host_to_posix(win, out) < 0) return "<errno " + std::to_string(errno) + ">";
        return out;
    }
    std::string Windows(const std::string& posix) {
        std::string out;
        if (host_to_windows(posix.c_str(), out) < 0) return "<errno " + std::to_string(errno) + ">";
        return out;
    }
    std::string Cwd() {
        std::string out;
        if (host_getcwd(out) < 0) return "<errno " + std::to_string(errno) + ">";
        return out;
    }
    std::string sandbox_;
    std::string start_dir_;
};

TEST_F(HostPathTest, WindowsToPosixTable) {
    const std::string d = sandbox_;
    // C: stands for the host root, and ".." stops at the root of the drive: D:\..\..\x gives x
    // directly below the sandbox. NUL counts as the device only as the last component, with or
    // without an extension, so C:\NUL\x remains an ordinary path. Names without a drive stay
    // relative.
    struct Case {
        const char* win;
        std::string posix;
    } cases[] = {
        {"C:\\a\\b", "/a/b"},
        {"c:/a//b\\\\c\\", "/a/b/c"},
        {"C:\\", "/"},
        {"C:\\..\\..\\x", "/x"},
        {"C:\\a\\.\\b\\..\\c", "/a/c"},
        {"D:\\", d},
        {"d:\\x\\..\\y", d + "/y"},
        {"D:\\..\\..\\x", d + "/x"},
        {"D:rel\\f", d + "/rel/f"},
        {"D:", d},
        {"T:\\z", d + "/t/z"},
        {"\\rooted\\x", "/rooted/x"},
        {"NUL", "/dev/null"},
        {"nul.txt", "/dev/null"},
        {"D:\\dir\\Nul", "/dev/null"},
        {"C:\\NUL\\x", "/NUL/x"},
        {"nullx", "nullx"},
        {"a\\b\\..\\c", "a/c"},
        {"a/./b/", "a/b"},
        {".", "."},
        {"", ""},
        {"Q:\\x", "<errno 2>"},
        {"q:x", "<errno 2>"},
        {"\\\\srv\\share\\x", "<errno 2>"},
        {"//srv/share", "<errno 2>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Posix(c.win), c.posix) << c.win;
    std::string out;
    errno = 0;
    EXPECT_EQ(host_to_posix(nullptr, out), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(HostPathTest, RelativePathsClimbingOutAreBoundedByTheDriveRoot) {
    ASSERT_EQ(host_chdir("D:\\"), 0);
    // Two steps up from D:'s root would leave the sandbox, so the result becomes absolute and
    // stops at the root. A relative name that does not climb out, such as a\b\..\c in the table
    // above, stays relative.
    EXPECT_EQ(Posix("..\\..\\x"), sandbox_ + "/x");
    EXPECT_EQ(Posix("a\\..\\..\\y"), sandbox_ + "/y");
}

TEST_F(HostPathTest, OverlongResultsAreRefused) {
    std::string ok = "C:\\" + std::string(PATH_MAX - 2, 'a');  // "/" + PATH_MAX-2 = PATH_MAX-1
    EXPECT_EQ(Posix(ok.c_str()).size(), static_cast<std::size_t>(PATH_MAX - 1));
    // One more character gives PATH_MAX in all, which leaves no room for the terminating null
    // byte.
    std::string tooLong = "C:\\" + std::string(PATH_MAX - 1, 'a');
    EXPECT_EQ(Posix(tooLong.c_str()), "<errno " + std::to_string(ENAMETOOLONG) + ">");
    // Lexical ".." is applied before the length is judged.
    std::string shrinks = "C:\\" + std::string(PATH_MAX, 'a') + "\\..\\b";
    EXPECT_EQ(Posix(shrinks.c_str()), "/b");
}

TEST_F(HostPathTest, UncNamesNeedAMapping) {
    // One server and share pair is mapped to a directory. The lookups below differ from it in case
    // and in slash direction and still match, while another share on the same server does not.
    setenv("VRK_HOST_UNC", ("\\\\Srv\\Share=" + sandbox_ + "/unc").c_str(), 1);
    testhooks::hostpath_reset();
    EXPECT_EQ(Posix("\\\\srv\\SHARE\\a\\..\\b"), sandbox_ + "/unc/b");
    EXPECT_EQ(Posix("//SRV/share"), sandbox_ + "/unc");
    EXPECT_EQ(Posix("\\\\srv\\other\\x"), "<errno 2>");
}

TEST_F(HostPathTest, PosixToWindowsTable) {
    const std::string d = sandbox_;
    // A sibling that only shares the root's spelling as a prefix is not on the drive.
    std::string sibling = "C:" + d + "x\\y";
    // Builds the expected spelling: with a sandbox of /tmp/h the sibling /tmp/hx/y must read as
    // C:\tmp\hx\y, not as something on D:.
    for (char& c : sibling)
        if (c == '/') c = '\\';
    // A path below both roots goes to the drive with the longer one: the sandbox's t/z is T:\z,
    // not D:\t\z.
    struct Case {
        std::string posix;
        std::string win;
    } cases[] = {
        {"/", "C:\\"},
        {"/a/b", "C:\\a\\b"},
        {"//a///b/", "C:\\a\\b"},
        {"/a/./b", "C:\\a\\b"},
        {d, "D:\\"},
        {d + "/x/y", "D:\\x\\y"},
        {d + "x/y", sibling},
        {d + "/t", "T:\\"},
        {d + "/t/z", "T:\\z"},
        {"rel/a", "rel\\a"},
    };
    for (const Case& c : cases) EXPECT_EQ(Windows(c.posix), c.win) << c.posix;

    std::string longest = "/" + std::string(HOST_WINPATH_MAX - 3, 'a');  // "C:\" + 509 = 512
    EXPECT_EQ(Windows(longest).size(), HOST_WINPATH_MAX);
    // The limit itself is still accepted; a single character more is refused.
    EXPECT_EQ(Windows(longest + "b"), "<errno " + std::to_string(ENAMETOOLONG) + ">");
}

TEST_F(HostPathTest, DriveTableConfiguration) {
    // Each entry tests one rule. A relative root, an entry without "=", an empty entry and an
    // empty root are all skipped, C: keeps its fixed root, and e: loses its trailing slashes.
    Map("x=relative;C=" + sandbox_ + ";e=" + sandbox_ + "/e//;junk;;Z=");
    EXPECT_EQ(host_drive_is_mapped('c'), 1);
    EXPECT_EQ(host_drive_is_mapped('E'), 1);
    EXPECT_EQ(host_drive_is_mapped('X'), 0);
    EXPECT_EQ(host_drive_is_mapped('Z'), 0);
    // Map replaces the whole table, so the D: from SetUp is gone.
    EXPECT_EQ(host_drive_is_mapped('D'), 0);
    EXPECT_EQ(host_drive_is_mapped('1'), 0);
    std::string root;
    ASSERT_EQ(host_drive_root('C', root), 0);
    EXPECT_EQ(root, "/");  // C: cannot be moved
    ASSERT_EQ(host_drive_root('e', root), 0);
    EXPECT_EQ(root, sandbox_ + "/e");
    errno = 0;
    EXPECT_EQ(host_drive_root('X', root), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(host_drive_cwd('X', root), -1);
    EXPECT_EQ(errno, ENOENT);
    // The configuration is read once: later changes need a restart.
    setenv("VRK_HOST_DRIVES", ("X=" + sandbox_).c_str(), 1);
    EXPECT_EQ(host_drive_is_mapped('X'), 0);
}

TEST_F(HostPathTest, CurrentDirectoriesPerDrive) {
    char real[PATH_MAX];
    ASSERT_NE(getcwd(real, sizeof real), nullptr);
    // Where the tests are started is not known in advance, so the expected value is computed from
    // the real directory.
    std::string start = Windows(real);
    std::string c;
    ASSERT_EQ(host_drive_cwd('C', c), 0);
    EXPECT_EQ(c, start);  // C: starts at the real current directory
    EXPECT_EQ(Cwd(), start);
    EXPECT_EQ(host_current_drive(), 'C');
    std::string dcwd;
    ASSERT_EQ(host_drive_cwd('d', dcwd), 0);
    EXPECT_EQ(dcwd, "D:\\");  // other drives start at their root

    ASSERT_EQ(host_mkdir("D:\\sub", 0700), 0);
    ASSERT_EQ(host_mkdir("D:\\sub\\deeper", 0700), 0);
    ASSERT_EQ(host_chdir("d:\\sub"), 0);
    EXPECT_EQ(host_current_drive(), 'D');
    EXPECT_EQ(Cwd(), "D:\\sub");
    ASSERT_EQ(host_chdir("deeper"), 0);
    EXPECT_EQ(Cwd(), "D:\\sub\\deeper");
    ASSERT_EQ(host_chdir(".."), 0);
    EXPECT_EQ(Cwd(), "D:\\sub");
    ASSERT_EQ(host_chdir("\\"), 0);  // rooted: stays on the current drive
    EXPECT_EQ(Cwd(), "D:\\");
    // There is no backslash after the colon, so the name is taken from D:'s own current directory,
    // which is the root at this point.
    ASSERT_EQ(host_chdir("D:sub"), 0);
    EXPECT_EQ(Cwd(), "D:\\sub");
    // The same drive-relative form now starts from D:\sub.
    EXPECT_EQ(Posix("D:x"), sandbox_ + "/sub/x");

    // Back to C: by its drive-relative form: C:'s own directory is kept meanwhile.
    ASSERT_EQ(host_chdir("C:"), 0);
    EXPECT_EQ(host_current_drive(), 'C');
    EXPECT_EQ(Cwd(), start);
    // Leaving D: does not reset it; the directory is remembered for the next drive-relative name.
    ASSERT_EQ(host_drive_cwd('D', dcwd), 0);
    EXPECT_EQ(dcwd, "D:\\sub");

    // A failed change leaves everything as it was.
    errno = 0;
    EXPECT_EQ(host_chdir("D:\\missing"), -1);
    EXPECT_EQ(errno, ENOENT);
    // An unmapped drive fails like a missing directory, and neither failure may move the current
    // drive.
    EXPECT_EQ(host_chdir("Q:\\"), -1);
    EXPECT_EQ(host_current_drive(), 'C');
    EXPECT_EQ(Cwd(), start);
}

TEST_F(HostPathTest, GetcwdFollowsTheRealDirectoryWhenTheTableIsStale) {
    ASSERT_EQ(host_mkdir("D:\\a", 0700), 0);
    ASSERT_EQ(host_chdir("D:\\"), 0);
    ASSERT_EQ(chdir((sandbox_ + "/a").c_str()), 0);  // behind the layer's back
    EXPECT_EQ(Cwd(), "D:\\a");
    // A directory reached through a symbolic link is still the entry it was changed to.
    ASSERT_EQ(symlink((sandbox_ + "/a").c_str(), (sandbox_ + "/link").c_str()), 0);
    ASSERT_EQ(host_chdir("D:\\link"), 0);
    // The system itself would report the link's target, D:\a, so this answer has to come from the
    // layer's own record of the change.
    EXPECT_EQ(Cwd(), "D:\\link");
}

TEST_F(HostPathTest, DeepCurrentDirectoryCannotBeShown) {
    std::string dir = sandbox_;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Three names of 200 characters come to 603 with their separators, beyond the 512 allowed for
    // a Windows path, while the system still accepts the POSIX path.
    for (int i = 0; i < 3; ++i) {
        std::string name(200, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
        ASSERT_EQ(chdir(name.c_str()), 0);
    }
    Map("");  // only C:, so the Windows form carries the whole POSIX path
    errno = 0;
    EXPECT_EQ(Cwd(), "<errno " + std::to_string(ENAMETOOLONG) + ">");
    // Its drive-relative names fail instead of landing at the host root.
    EXPECT_EQ(Posix("C:x"), "<errno " + std::to_string(ENAMETOOLONG) + ">");
    std::string c;
    EXPECT_EQ(host_drive_cwd('C', c), -1);
    // The drive letter stays known even when the directory on it is too long to show.
    EXPECT_EQ(host_current_drive(), 'C');
    // Relative names still work against the real directory.
    int fd = host_open("f", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    // The same through a drive: changing there works, showing it does not.
    Map("D=" + sandbox_);
    // This input has 605 characters. Changing to it still works, because the limit applies to
    // paths produced in Windows form.
    std::string deep = "D:\\" + std::string(200, 'a') + "\\" + std::string(200, 'b') + "\\" + std::string(200, 'c');
    ASSERT_EQ(host_chdir(deep.c_str()), 0);
    EXPECT_EQ(Cwd(), "<errno " + std::to_string(ENAMETOOLONG) + ">");
    std::string out;
    EXPECT_EQ(host_drive_cwd('D', out), -1);
    // A relative name that does not climb out is translated without consulting the current
    // directory, so it keeps working here.
    EXPECT_EQ(Posix("f"), "f");
}

TEST_F(HostPathTest, DescriptorsAndStreamsAreCloseOnExec) {
    int fd = host_open("D:\\f.txt", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Close-on-exec keeps the descriptor out of programs that the process starts later.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(fd, "hi\n", 3), 3);
    close(fd);
    // Only "re" asks for close-on-exec itself; with the other modes the layer has to add it.
    for (const char* mode : {"r", "rb", "a+", "re"}) {
        // F.TXT\.. cancels out in the text before the file system is asked, so it does not matter
        // that no such directory exists.
        FILE* f = host_fopen("D:\\F.TXT\\..\\f.txt", mode);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0) << mode;
        fclose(f);
    }
    DIR* d = host_opendir("D:\\");
    ASSERT_NE(d, nullptr);
    EXPECT_NE(fcntl(dirfd(d), F_GETFD) & FD_CLOEXEC, 0);
    closedir(d);
    errno = 0;
    // The file exists, so the error must say that it is not a directory rather than that it is
    // missing.
    EXPECT_EQ(host_opendir("D:\\f.txt"), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(host_fopen("Q:\\x", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostPathTest, FileOperationsOnWindowsPaths) {
    ASSERT_EQ(host_mkdir("D:\\dir", 0755), 0);
    EXPECT_EQ(host_mkdir("D:\\dir", 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    FILE* f = host_fopen("D:\\dir\\a.txt", "w");
    ASSERT_NE(f, nullptr);
    fputs("abc", f);
    fclose(f);

    struct stat st;
    ASSERT_EQ(host_stat("d:/dir/a.txt", &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(host_access("D:\\dir\\a.txt", R_OK), 0);
    EXPECT_EQ(host_access("D:\\dir\\b.txt", F_OK), -1);
    EXPECT_EQ(errno, ENOENT);

    // The first member is the access time and the second the modification time; only the second is
    // checked below.
    struct utimbuf times = {1000000, 2000000};
    ASSERT_EQ(host_utime("D:\\dir\\a.txt", &times), 0);
    ASSERT_EQ(host_stat("D:\\dir\\a.txt", &st), 0);
    EXPECT_EQ(st.st_mtime, 2000000);
    ASSERT_EQ(host_chmod("D:\\dir\\a.txt", 0640), 0);
    ASSERT_EQ(host_stat("D:\\dir\\a.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // An id of -1 leaves that owner or group unchanged, so the call can succeed without special
    // rights.
    EXPECT_EQ(host_chown("D:\\dir\\a.txt", static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0);
    struct statvfs vfs;
    EXPECT_EQ(host_statvfs("D:\\", &vfs), 0);

    ASSERT_EQ(host_rename("D:\\dir\\a.txt", "D:\\b.txt"), 0);
    EXPECT_EQ(host_access("D:\\b.txt", F_OK), 0);

    // Links: lstat reports the link, readlink gives the target in Windows form.
    ASSERT_EQ(symlink((sandbox_ + "/b.txt").c_str(), (sandbox_ + "/l").c_str()), 0);
    ASSERT_EQ(host_lstat("D:\\l", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::string target;
    ASSERT_EQ(host_readlink("D:\\l", target), 0);
    EXPECT_EQ(target, "D:\\b.txt");
    // A relative target has no drive to translate to, so only its separators change.
    ASSERT_EQ(symlink("sub/x", (sandbox_ + "/rl").c_str()), 0);
    ASSERT_EQ(host_readlink("D:\\rl", target), 0);
    EXPECT_EQ(target, "sub\\x");
    EXPECT_EQ(host_lchown("D:\\l", static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0);

    // The null device takes writes under any spelling.
    int fd = host_open("D:\\dir\\nul.log", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);

    ASSERT_EQ(host_remove("D:\\l"), 0);  // the link, not its target
    EXPECT_EQ(host_access("D:\\b.txt", F_OK), 0);
    // host_remove takes directories too; this one is empty because a.txt was renamed out of it.
    EXPECT_EQ(host_remove("D:\\dir"), 0);
    ASSERT_EQ(host_unlink("D:\\b.txt"), 0);
    EXPECT_EQ(host_unlink("D:\\b.txt"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostPathTest, ReadOnlyEntriesAreNotRemoved) {
    ASSERT_EQ(host_mkdir("D:\\ro", 0555), 0);
    int fd = host_open("D:\\rofile", O_CREAT | O_WRONLY, 0444);
    ASSERT_GE(fd, 0);
    close(fd);
    // POSIX lets the parent directory's permissions decide about removal, so the plain calls would
    // succeed here. The expected EACCES has to come from the layer looking at the entry's own
    // write permission.
    struct Case {
        int (*fn)(const char*);
        const char* path;
    } cases[] = {{host_rmdir, "D:\\ro"}, {host_remove, "D:\\ro"}, {host_unlink, "D:\\rofile"},
                 {host_remove, "D:\\rofile"}};
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(c.fn(c.path), -1) << c.path;
        EXPECT_EQ(errno, EACCES) << c.path;
    }
    // Write permission was the only obstacle: once it is back, the same call succeeds.
    ASSERT_EQ(host_chmod("D:\\rofile", 0644), 0);
    EXPECT_EQ(host_remove("D:\\rofile"), 0);
}

// A small fallback for the test below. It declines HOST_PATH_EXEC with -1 and otherwise lowers the
// last component in place and returns 0. Without a slash rfind gives npos, and adding one wraps to
// 0, so the whole string is lowered.
int LowerLastComponent(std::string& posix, host_path_use use) {
    if (use == HOST_PATH_EXEC) return -1;
    std::size_t slash = posix.rfind('/');
    for (std::size_t i = slash + 1; i < posix.size(); ++i)
        posix[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(posix[i])));
    return 0;
}

TEST_F(HostPathTest, LookupFallbackIsTriedAfterAMiss) {
    int fd = host_open("D:\\file", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    // A null pointer switches the fallback off, which gives the baseline: /FILE does not match
    // /file.
    host_set_path_fallback(nullptr);
    EXPECT_EQ(host_stat("D:\\FILE", &st), -1);
    host_set_path_fallback(LowerLastComponent);
    EXPECT_EQ(host_stat("D:\\FILE", &st), 0);
    std::string px;
    ASSERT_EQ(host_resolve("D:\\FILE", HOST_PATH_LOOKUP, px), 0);
    EXPECT_EQ(px, sandbox_ + "/file");
    // Declining is not an error: host_resolve still returns 0 and hands back the path as
    // translated.
    ASSERT_EQ(host_resolve("D:\\FILE", HOST_PATH_EXEC, px), 0);
    EXPECT_EQ(px, sandbox_ + "/FILE");  // the fallback declined
    errno = 0;
    // The fallback does rewrite the name, but "other" does not exist either, so the miss is still
    // reported as ENOENT.
    EXPECT_EQ(host_stat("D:\\OTHER", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

namespace {

// No fallback is installed in this test, so matching in any case has to come from the state that
// SetUp leaves.
TEST_F(HostPathTest, NamesAreFoundInAnyCaseByDefault) {
    ASSERT_EQ(host_mkdir("D:\\Data", 0700), 0);
    int fd = host_open("D:\\Data\\Report.txt", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    EXPECT_EQ(host_stat("d:\\DATA\\report.TXT", &st), 0);
    FILE* f = host_fopen("D:\\data\\REPORT.txt", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The directory is entered under a different case, and the relative name after it must still
    // be found.
    ASSERT_EQ(host_chdir("D:\\DATA"), 0);
    EXPECT_EQ(host_access("report.txt", F_OK), 0);
}

}  // namespace
