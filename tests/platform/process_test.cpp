// Process runner: command lines, output capture, exit statuses, pipelines.

#include "platform/process.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host/hostproc.h"
#include "support/build_paths.h"
#include "support/platform2_sandbox.h"

namespace {

class ProcessTest : public ::testing::Test {
protected:
    // Names the program from the build directory that the tests run as "cmd". The last argument
    // makes setenv replace a value the caller's environment may already have.
    void SetUp() override { setenv("VRK_HOST_CMD", (std::string(VRK_BIN_DIR) + "/cmd").c_str(), 1); }
    Platform2Sandbox box;
};

TEST_F(ProcessTest, CommandLinesRoundTripThroughTheParser) {
    // Each line is checked in two ways: against the exact text, and by splitting it back into the
    // arguments it was made from. Blanks, tabs and empty arguments need quotes. Backslashes are
    // doubled only before a quote, so the one ending "C:\my dir\" becomes two, or it would escape
    // the closing quote.
    struct Case {
        std::vector<const char*> args;
        const char* line;
    } cases[] = {
        {{"plain"}, "C:\\bin\\prog.exe plain"},
        {{"two words"}, "C:\\bin\\prog.exe \"two words\""},
        {{"tab\there"}, "C:\\bin\\prog.exe \"tab\there\""},
        {{"say \"hi\""}, "C:\\bin\\prog.exe \"say \\\"hi\\\"\""},
        {{"C:\\my dir\\"}, "C:\\bin\\prog.exe \"C:\\my dir\\\\\""},
        {{""}, "C:\\bin\\prog.exe \"\""},
        {{"a\\\"b", "x"}, "C:\\bin\\prog.exe a\\\\\\\"b x"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> args = c.args;
        // The function takes no count and reads up to a null pointer. The copy keeps that null out
        // of the list used for the comparison below.
        args.push_back(nullptr);
        char buf[256];
        ASSERT_NE(process_create_command_v(buf, sizeof buf, "C:\\bin", "prog.exe", args.data()), nullptr);
        EXPECT_EQ(errno, 0);
        EXPECT_STREQ(buf, c.line);
        std::vector<std::string> expect{"C:\\bin\\prog.exe"};
        for (const char* a : c.args) expect.push_back(a);
        EXPECT_EQ(hostproc_split(buf), expect) << buf;
    }
    // Without a directory the program stands as given, and blanks in its own path call for quotes
    // as well.
    char buf[64];
    EXPECT_STREQ(process_create_command(buf, sizeof buf, nullptr, "C:\\Program Files\\x.exe", "-d", "?", nullptr),
                 "\"C:\\Program Files\\x.exe\" -d ?");
}

TEST_F(ProcessTest, BufferLimits) {
    char buf[16];
    // "prog a b" needs 9 bytes with its terminator.
    EXPECT_NE(process_create_command(buf, 9, nullptr, "prog", "a", "b", nullptr), nullptr);
    errno = 0;
    // Eight bytes hold the characters but not the terminator. "prog" in 4 bytes fails for the same
    // reason.
    EXPECT_EQ(process_create_command(buf, 8, nullptr, "prog", "a", "b", nullptr), nullptr);
    EXPECT_EQ(errno, 3);
    EXPECT_EQ(process_create_command(buf, 4, nullptr, "prog", nullptr), nullptr);
    EXPECT_EQ(errno, 3);
    // A directory and a program that make no path together.
    std::string dir = "D:\\" + std::string(600, 'd');
    // The buffer could hold the 603 characters of the directory with ease, so error 2 comes from
    // building the path and not from the space left, which would be 3.
    char big[2048];
    errno = 0;
    EXPECT_EQ(process_create_command(big, sizeof big, dir.c_str(), "prog", nullptr), nullptr);
    EXPECT_EQ(errno, 2);
    // The buffer may also hold one of the arguments.
    strcpy(buf, "arg");
    // The arguments must be taken up before the result is written, or "p " would overwrite "arg"
    // before it was copied.
    EXPECT_STREQ(process_create_command(buf, sizeof buf, nullptr, "p", buf, nullptr), "p arg");
}

TEST_F(ProcessTest, StartKeepsTheOutput) {
    char* out = process_start("cmd /c echo hello");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "hello\n");
    char* again = process_start("cmd /c \"echo second\"");
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again, "second\n");
    errno = 0;
    // A program that cannot be started gives null and errno 1, which keeps it apart from one that
    // ran and printed nothing.
    EXPECT_EQ(process_start("D:\\no\\such\\vnstat.exe -"), nullptr);
    EXPECT_EQ(errno, 1);
}

TEST_F(ProcessTest, WaitVariantsGiveTheExitStatus) {
    EXPECT_EQ(process_wait_any("cmd /c exit 7"), 7);
    EXPECT_EQ(process_wait_any("cmd /c exit 0"), 0);
    errno = 0;
    // -1 is the answer for a program that did not start; errno tells it from an exit status.
    EXPECT_EQ(process_wait_any("no_such_program_zq"), -1);
    EXPECT_EQ(errno, 1);
    const char* argv[] = {"cmd", "/c", "exit 5", nullptr};
    EXPECT_EQ(process_wait(argv), 5);
    const char* missing[] = {"D:\\none.exe", nullptr};
    errno = 0;
    EXPECT_EQ(process_wait(missing), -1);
    EXPECT_EQ(errno, 1);
}

TEST_F(ProcessTest, RunArgsSendsOutputIntoFiles) {
    EXPECT_EQ(process_run_args("sh -c \"echo out; echo err >&2; exit 4\"", "D:\\DB1.txt", "D:\\DB2.txt"), 4);
    EXPECT_EQ(box.read("DB1.txt"), "out\n");
    EXPECT_EQ(box.read("DB2.txt"), "err\n");
    // The command sends its own output to nul, so nothing reaches DB1.txt. The file must still
    // lose the "out" left by the first run.
    EXPECT_EQ(process_run_args("cmd /c \"echo again 1> nul\"", "D:\\DB1.txt", nullptr), 0);
    EXPECT_EQ(box.read("DB1.txt"), "");  // created new
    errno = 0;
    EXPECT_EQ(process_run_args("no_such_program_zq", nullptr, nullptr), -1);
    EXPECT_EQ(errno, 1);
    // The program exists this time. The output file cannot be created, and that is reported in the
    // same way.
    EXPECT_EQ(process_run_args("sh -c true", "D:\\no\\dir\\f", nullptr), -1);
    EXPECT_EQ(errno, 1);
}

TEST_F(ProcessTest, Pipelines) {
    box.write("in.txt", "b\na\nc\n");
    // The old text is longer than the new one, so leftovers would show if the file were not
    // emptied first.
    box.write("out.txt", "old contents that must go away\n");
    const char* two[] = {"cmd /c type D:\\in.txt", "sort", nullptr};
    // One slot per command and a closing -1. Starting from 0 shows that the call itself writes the
    // -1.
    int handles[4] = {0, 0, 0, 0};
    ASSERT_EQ(process_run_pipeline(two, "D:\\out.txt", handles), 1);
    ASSERT_GT(handles[0], 0);
    ASSERT_GT(handles[1], 0);
    EXPECT_EQ(handles[2], -1);
    EXPECT_EQ(hostproc_wait(handles[0]), 0);
    EXPECT_EQ(hostproc_wait(handles[1]), 0);
    // The sorted order proves that the first command's output went through the second.
    EXPECT_EQ(box.read("out.txt"), "a\nb\nc\n");

    const char* one[] = {"cmd /c echo single", nullptr};
    ASSERT_EQ(process_run_pipeline(one, "D:\\one.txt", handles), 1);
    EXPECT_EQ(handles[1], -1);
    EXPECT_EQ(hostproc_wait(handles[0]), 0);
    EXPECT_EQ(box.read("one.txt"), "single\n");

    const char* broken[] = {"cmd /c echo x", "no_such_program_zq", nullptr};
    EXPECT_EQ(process_run_pipeline(broken, "D:\\b.txt", handles), 0);
    // The first command is fine and the second cannot start, so the whole pipeline fails and
    // leaves no handle to wait for.
    EXPECT_EQ(handles[0], -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(process_run_pipeline(one, "D:\\no\\dir\\f.txt", handles), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Can not create output file D:\\no\\dir\\f.txt.\n");
}

}  // namespace
