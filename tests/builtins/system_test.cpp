// The system builtins: files and directories on the engine's paths, the Windows open flags, the
// fixed answers, the read buffer, the environment, user records, temporary names, the command
// interpreter, and the error stack from Tavrin's side.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "builtins/clib.h"
#include "builtins/emi.h"
#include "builtins/unix.h"
#include "host/hostpath.h"
#include "platform/env.h"
#include "runtime/estack.h"
#include "support/test_files.h"

namespace {

// Gives each test a directory of its own under two names: dir is the host path, used for direct
// checks, and win is the same place as the engine writes it, passed to the builtins. A test acts
// through one name and checks through the other. The error stack outlives a single test, so it is
// emptied on both sides.
class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "sys_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        ASSERT_EQ(host_to_windows(dir.c_str(), win), 0);
        estack_clear(0);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        estack_clear(0);
    }
    std::string w(const std::string& name) const { return win + "\\" + name; }
    std::string dir, win;
};

TEST_F(SystemTest, FilesThroughTheWindowsView) {
    // _O_WRONLY | _O_CREAT | _O_TRUNC of the Windows C runtime.
    const int fd = Unix_open(w("f.txt").c_str(), 0x0001 | 0x0100 | 0x0200, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, Unix_write(fd, "hello"));
    // Unix_write's result is not a byte count: five bytes give 1, and an empty text gives 0.
    EXPECT_EQ(0, Unix_write(fd, ""));
    EXPECT_EQ(1, Unix_close(fd));
    EXPECT_EQ("hello", read_file(dir + "/f.txt"));
    // _O_WRONLY | _O_APPEND.
    const int app = Unix_open(w("f.txt").c_str(), 0x0001 | 0x0008, 0);
    ASSERT_GE(app, 0);
    EXPECT_EQ(1, Unix_write(app, " world"));
    Unix_close(app);
    EXPECT_EQ("hello world", read_file(dir + "/f.txt"));
    // _O_CREAT | _O_EXCL on an existing file fails.
    EXPECT_EQ(-1, Unix_open(w("f.txt").c_str(), 0x0001 | 0x0100 | 0x0400, 0600));
    EXPECT_EQ(-1, Unix_open(w("missing").c_str(), 0, 0));

    const int rd = Unix_open(w("f.txt").c_str(), 0, 0);
    ASSERT_GE(rd, 0);
    // The file holds 11 bytes: the first read takes 5, the second asks for 100 and gets the 6
    // left, and the third, at the end, gives an empty text.
    EXPECT_STREQ("hello", Unix_read(rd, 5));
    EXPECT_STREQ(" world", Unix_read(rd, 100));
    EXPECT_STREQ("", Unix_read(rd, 100));
    Unix_close(rd);
    EXPECT_STREQ("", Unix_read(-1, 10));  // a read error gives an empty text
    EXPECT_EQ(0, Unix_close(-1));

    // The buffer grows to n + 1 for a larger read.
    const std::string big(5000, 'b');
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // file before it is opened below.
    std::ofstream(dir + "/big") << big;
    const int bfd = Unix_open(w("big").c_str(), 0, 0);
    EXPECT_EQ(big, std::string(Unix_read(bfd, 5000)));
    Unix_close(bfd);

    EXPECT_EQ(0, Unix_access(w("f.txt").c_str(), 4));
    EXPECT_EQ(-1, Unix_access(w("missing").c_str(), 0));
    // The access time comes first and the modification time second; the two values differ so that
    // a swap would show.
    EXPECT_EQ(1, Unix_utime(w("f.txt").c_str(), 1000000, 2000000));
    struct stat st {};
    ASSERT_EQ(0, ::stat((dir + "/f.txt").c_str(), &st));
    EXPECT_EQ(2000000, st.st_mtime);
    EXPECT_EQ(1000000, st.st_atime);
    EXPECT_EQ(1, Unix_chmod(w("f.txt").c_str(), 0400));
    // Unix_lstat returns the mode word itself, so the permissions and the file type are masked out
    // of it separately; 0 stands for a missing file.
    EXPECT_EQ(0400, Unix_lstat(w("f.txt").c_str()) & 0777);
    EXPECT_EQ(S_IFREG, Unix_lstat(w("f.txt").c_str()) & S_IFMT);
    EXPECT_EQ(0, Unix_lstat(w("missing").c_str()));
    EXPECT_EQ(1, Unix_chgrp(w("f.txt").c_str(), static_cast<int32_t>(::getgid())));

    EXPECT_EQ(1, Unix_mkdir(w("d").c_str(), 0755));
    EXPECT_EQ(S_IFDIR, Unix_lstat(w("d").c_str()) & S_IFMT);
    EXPECT_EQ(1, Unix_rename(w("d").c_str(), w("e").c_str()));
    EXPECT_EQ(1, Unix_rmdir(w("e").c_str()));
    EXPECT_EQ(0, Unix_rmdir(w("e").c_str()));
    // unlink removes a directory with everything under it.
    std::filesystem::create_directories(dir + "/tree/a/b");
    std::ofstream(dir + "/tree/a/b/file") << "x";
    EXPECT_EQ(1, Unix_unlink(w("tree").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir + "/tree"));

    // The link is made with the host's call because Unix_symlink creates nothing and answers 0.
    // Its target is relative and comes back as written; a file that is no link gives an empty
    // text.
    ASSERT_EQ(0, ::symlink("f.txt", (dir + "/link").c_str()));
    EXPECT_STREQ("f.txt", Unix_readlink(w("link").c_str()));
    EXPECT_STREQ("", Unix_readlink(w("f.txt").c_str()));

    // The working directory belongs to the whole process, so it is copied first and put back at
    // the end; otherwise later tests would run in a directory that TearDown has deleted.
    const std::string before = Clib_getcwd();
    EXPECT_EQ(1, Unix_chdir(win.c_str()));
    EXPECT_EQ(win, Clib_getcwd());
    EXPECT_EQ(1, Unix_chdir(before.c_str()));
}

TEST_F(SystemTest, FixedAnswersAndProcess) {
    struct Case {
        const char* what;
        int32_t got;
        int32_t expect;
    };
    // The calls run while the table is built, and the loop only compares. The kill entry names
    // this very process with signal 9, so a builtin that really sent it would end the test run
    // here.
    const Case cases[] = {
        {"groupid", Unix_groupid("staff"), 0},
        {"ingroup", Unix_ingroup("staff"), 1},
        {"kill", Unix_kill(static_cast<int32_t>(::getpid()), 9), 0},
        {"symlink", Unix_symlink(w("a").c_str(), w("b").c_str()), 0},
        {"link", Unix_link(w("a").c_str(), w("b").c_str()), 0},
        {"get_fd_max", Unix_get_fd_max(), -1},
        {"set_fd_limit", Unix_set_fd_limit(64), 1},
        {"switch_files", Unix_switch_files("a", "b", "c", 1), -1},
        {"getpid", Unix_getpid(), static_cast<int32_t>(::getpid())},
        {"getuid", Unix_getuid(), static_cast<int32_t>(::getuid())},
        {"geteuid", Unix_geteuid(), static_cast<int32_t>(::geteuid())},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expect, c.got) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir + "/b"));  // nothing was linked

    EXPECT_STRNE("", Unix_whoami());
    EXPECT_STREQ(Unix_whoami(), Clib_getosuser());
    // The user record of this process's user, and of an id nobody has.
    const std::string pw = Clib_getpw(static_cast<int32_t>(::getuid()));
    EXPECT_EQ(0u, pw.rfind(std::string(Unix_whoami()) + ":", 0)) << pw;
    EXPECT_NE(std::string::npos, pw.find(":" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) + ":"))
        << pw;
    EXPECT_EQ('\n', pw.back());
    EXPECT_STREQ("", Clib_getpw(987654));

    EXPECT_EQ(3, Clib_system("exit 3"));
    EXPECT_EQ(0, Clib_system(("echo hi > " + w("out.txt")).c_str()));
    EXPECT_EQ(0u, read_file(dir + "/out.txt").rfind("hi", 0));
}

TEST_F(SystemTest, EnvironmentAndTemporaryNames) {
    unsetenv("VRK_SYSTEST_VAR");
    EXPECT_STREQ("", Clib_getenv("VRK_SYSTEST_VAR"));
    EXPECT_EQ(0, Clib_inenv("VRK_SYSTEST_VAR"));
    Clib_putenv("VRK_SYSTEST_VAR=value");
    EXPECT_STREQ("value", Clib_getenv("VRK_SYSTEST_VAR"));
    EXPECT_EQ(1, Clib_inenv("VRK_SYSTEST_VAR"));
    EXPECT_STREQ(Env_GetUserName(), Clib_getlogin());

    const std::string a = Clib_mktemp(w("tmpXXXXXX").c_str());
    ASSERT_EQ(w("tmp").size() + 6, a.size());
    EXPECT_EQ(0u, a.rfind(w("tmp"), 0));
    // The six letters are random ones (an "X" among them is possible); they are not the template's.
    EXPECT_NE("XXXXXX", a.substr(a.size() - 6));
    // A template without the X's to replace gives an empty text instead of a name, as does an
    // empty one.
    EXPECT_STREQ("", Clib_mktemp(w("noxs").c_str()));
    EXPECT_STREQ("", Clib_mktemp(""));
}

TEST_F(SystemTest, ErrorStackFromTavrin) {
    EXPECT_EQ(1, Emi_empty(0));
    EXPECT_EQ(5, Emi_topsev(0));  // nothing on the stack
    EXPECT_EQ(0, Emi_top(0));
    Emi_push(2, "script.tv", 10, 0, 4301, "first", "", "");
    // The tag marks the present height of the stack. Calls given this tag see only entries pushed
    // later, so "first" stays out of their reach, while tag 0 takes in the whole stack.
    const int32_t tag = etag_add();
    Emi_push(3, "script.tv", 11, 0, 4301, "second", "", "");
    EXPECT_EQ(4301, Emi_top(tag));
    EXPECT_EQ(3, Emi_topsev(tag));
    EXPECT_EQ(0, Emi_empty(tag));
    EXPECT_NE(std::string::npos, std::string(Emi_gettop(tag)).find("second"));
    // Appended under the tag: below the newer entry, above the mark.
    Emi_append(tag, 1, "script.tv", 12, 0, 4301, "under", "", "");
    EXPECT_NE(std::string::npos, std::string(Emi_gettop(tag)).find("second"));
    // From the bottom the stack now holds first, the mark, under, second. Popping returns the
    // number of second, and under, with severity 1, becomes the top.
    EXPECT_EQ(4301, Emi_pop(tag));
    EXPECT_NE(std::string::npos, std::string(Emi_gettop(tag)).find("under"));
    EXPECT_EQ(1, Emi_topsev(tag));
    Emi_clear(tag);
    EXPECT_EQ(1, Emi_empty(tag));
    EXPECT_EQ(5, Emi_topsev(tag));
    EXPECT_EQ(0, Emi_pop(tag));
    // The entry below the mark is still there.
    EXPECT_EQ(0, Emi_empty(0));
    EXPECT_EQ(2, Emi_topsev(0));
    testing::internal::CaptureStderr();
    // Flushing prints the entries to standard error and empties the stack, which is why the
    // capture starts before it.
    Emi_flush(0);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("first"));
    EXPECT_EQ(1, Emi_empty(0));
    etag_remove_key(tag);

    EXPECT_NE(std::string::npos, std::string(Emi_get(6512, "111", "", "")).find("connect failed (111)"));
    // An argument of 5000 letters is cut so that the finished message stays below EMI_TEXT_MAX.
    EXPECT_LT(std::string(Emi_get(4301, std::string(5000, 'x').c_str(), "", "")).size(),
              static_cast<size_t>(EMI_TEXT_MAX));
}

}  // namespace
