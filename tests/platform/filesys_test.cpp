// File status, file open, secure directories and socket sets.

#include "platform/filesys.h"

#include <cerrno>
#include <csignal>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/platform2_sandbox.h"
#include "support/platform2_seclib.h"

namespace {

TEST(FilesysTest, StatusRecordAndNullRecord) {
    Platform2Sandbox box;
    box.write("f", "12345");
    // With a null record the call still reports through its result and errno whether the path
    // exists, so callers can use it as an existence test.
    EXPECT_EQ(f64_stat("D:\\f", nullptr), 0);
    errno = 0;
    EXPECT_EQ(f64_stat("D:\\missing", nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    f64_stat_t st{};
    ASSERT_EQ(f64_stat("d:/f", &st), 0);
    // The mask keeps just the file type bits, so the permissions the file was created with cannot
    // affect the check. Here 0x8000 is a regular file, and 0xA000 below is a symbolic link.
    EXPECT_EQ(st.mode & 0xF000, 0x8000);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(st.nlink, 1);
    EXPECT_EQ(static_cast<uid_t>(st.uid), geteuid());
    ASSERT_EQ(symlink(box.posix("f").c_str(), box.posix("l").c_str()), 0);
    // The lstat form describes the link itself, while the stat form on the same path follows it to
    // "f" and reports a regular file again.
    ASSERT_EQ(f64_lstat("D:\\l", &st), 0);
    EXPECT_EQ(st.mode & 0xF000, 0xA000);
    ASSERT_EQ(f64_stat("D:\\l", &st), 0);
    EXPECT_EQ(st.mode & 0xF000, 0x8000);
    EXPECT_EQ(f64_filesize("D:\\missing"), -1);
    EXPECT_EQ(fsi_file_size("D:\\missing"), -1);
}

TEST(FilesysTest, LargeFileSizes) {
    Platform2Sandbox box;
    // The 64-bit operand matters: 5 << 30 is 5368709120, which overflows an int. ftruncate then
    // gives the file that length without any data being written.
    const int64_t big = int64_t{5} << 30;
    int fd = open(box.posix("sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, big), 0);
    close(fd);
    EXPECT_EQ(f64_filesize("D:\\sparse"), big);
    errno = 0;
    // This size query cannot express 5 GiB, so it fails with EOVERFLOW instead of returning a
    // truncated number. The 1000-byte file below shows its normal answer.
    EXPECT_EQ(fsi_file_size("D:\\sparse"), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    box.write("small", std::string(1000, 'x'));
    EXPECT_EQ(fsi_file_size("D:\\small"), 1000);
}

TEST(FilesysTest, FopenDropsTextModeAndTranslates) {
    Platform2Sandbox box;
    FILE* f = FileSys_fopen("D:\\out.txt", "wt");
    ASSERT_NE(f, nullptr);
    // The stream's descriptor must be close-on-exec, or programs started later by exec would
    // inherit it.
    EXPECT_EQ(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    fputs("line\n", f);
    fclose(f);
    EXPECT_EQ(box.read("out.txt"), "line\n");
    f = FileSys_fopen("D:\\out.txt", "rt");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(FileSys_fopen("D:\\nodir\\x", "r"), nullptr);
}

TEST(FilesysTest, ForwardersMapTheirArguments) {
    // The recording library has to be in place before the table, because the forwarders run while
    // the table is being initialised. Initialisers are evaluated in order, so recorded call i
    // belongs to row i.
    Platform2SecLib::install();
    struct Case {
        int result;
        const char* call;
    } cases[] = {
        {Fs_MakeDirSecure("D:\\p", 5), "Sc_MakeObjSecure(D:\\p,1,5,1)"},
        {Fs_MakeFileSecure("D:\\p", 5), "Sc_MakeObjSecure(D:\\p,0,5,0)"},
        {FileSys_MakeDirTreeSecure("D:\\p", 5), "Sc_MakeDirTreeSecure(D:\\p,5)"},
        {Fs_MakeUnsecure("D:\\p"), "Sc_MakeObjUnsecure(D:\\p,0)"},
        {Fs_IsDirSecure("D:\\p", 5), "Sc_IsObjSecure(D:\\p,1,5,1)"},
        {Fs_IsFileSecure("D:\\p", 5), "Sc_IsObjSecure(D:\\p,0,5,0)"},
        {FileSys_SetDirOwner("D:\\p", "DOM", "usr"), "Sc_SetObjOwner(D:\\p,1,DOM,usr)"},
        {FileSys_SetFileOwner("D:\\p", "DOM", "usr"), "Sc_SetObjOwner(D:\\p,0,DOM,usr)"},
        {FileSys_AddAccessDir("D:\\p", "DOM", "usr", 7), "Sc_AddAccessDir(D:\\p,DOM,usr,7)"},
        {FileSys_AddAccess("D:\\p", "DOM", "usr", 7), "Sc_AddAccess(D:\\p,0,DOM,usr,7,0)"},
    };
    // A fatal check, since the loop indexes the recorded calls by row number.
    ASSERT_EQ(Platform2SecLib::calls().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].result, 42) << cases[i].call;  // the library's answer, unchanged
        EXPECT_EQ(Platform2SecLib::calls()[i], cases[i].call);
    }
}

TEST(FilesysTest, MakeSecureDirectory) {
    Platform2Sandbox box;
    Platform2SecLib::install();
    testing::internal::CaptureStdout();
    EXPECT_EQ(Fs_mksecuredir("D:\\new", 3), 42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(Platform2SecLib::calls(), std::vector<std::string>{"Sc_MakeObjSecure(D:\\new,1,3,1)"});
    EXPECT_TRUE(std::filesystem::is_directory(box.posix("new")));
    testing::internal::CaptureStdout();
    // The directory now exists, so creation fails: the result is 0 instead of the library's 42,
    // and the code is printed. A missing parent, below, gives 0 with code 2.
    EXPECT_EQ(Fs_mksecuredir("D:\\new", 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CreateDirectory failed (183).\n");
    EXPECT_EQ(Platform2SecLib::calls().size(), 1u);  // nothing secured
    testing::internal::CaptureStdout();
    EXPECT_EQ(Fs_mksecuredir("D:\\no\\such", 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CreateDirectory failed (2).\n");
}

TEST(FilesysTest, SocketSetMembership) {
    auto set = [](std::vector<int> fds) {
        auto s = std::make_unique<etc_sockset>();
        s->count = static_cast<unsigned>(fds.size());
        for (size_t i = 0; i < fds.size(); ++i) s->fd[i] = fds[i];
        return s;
    };
    // {5,3} against {3} gives 0: sharing 3 is not enough when 5 is absent. An empty set on either
    // side gives 0, and 4000 is found although a Linux fd_set stops at 1023.
    struct Case {
        std::vector<int> a, b;
        int expect;
    } cases[] = {
        {{5}, {3, 4, 5}, 1}, {{5, 3}, {3}, 0}, {{}, {1, 2}, 0}, {{7}, {}, 0}, {{4000}, {1, 4000}, 1},
    };
    // The temporary sets live until the end of the full expression, so the raw pointers stay valid
    // during the call.
    for (const Case& c : cases) EXPECT_EQ(etc_FdSetContains(set(c.a).get(), set(c.b).get()), c.expect);
    EXPECT_EQ(etc_FdSetContains(nullptr, set({1}).get()), 0);
}

TEST(FilesysTest, SocketStartUpIgnoresBrokenPipes) {
    // Starting from the default action proves that the start-up call changes it, even if the
    // process inherited an ignored SIGPIPE.
    signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(etc_InitWinsock(), 1);
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // With the read end closed, a write raises SIGPIPE. Under the default action that would kill
    // the test process; ignored, it becomes an EPIPE error.
    close(p[0]);
    EXPECT_EQ(write(p[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);
}

}  // namespace
