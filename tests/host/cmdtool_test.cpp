// The command interpreter stand-in ("cmd /c ..."): redirections, pipes, "nul", exit codes.

#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host/hostproc.h"
#include "support/build_paths.h"
#include "support/platform2_sandbox.h"

namespace {

// Each test runs real command lines through the host's process runner, with its own sandbox
// standing behind the D: paths.
class CmdToolTest : public ::testing::Test {
protected:
    // The final 1 replaces any value already in the environment, so the tests run the interpreter
    // from the build directory.
    void SetUp() override { setenv("VRK_HOST_CMD", (std::string(VRK_BIN_DIR) + "/cmd").c_str(), 1); }
    // Runs a line and gives its exit status and standard output.
    int run(const std::string& line, std::string* out = nullptr) {
        std::string text;
        // Starts at -1, which no test expects as an exit code. The capture call's own result is
        // separate: it must be 0 even when the command exits with 7.
        int status = -1;
        EXPECT_EQ(hostproc_capture(line.c_str(), text, &status), 0) << line;
        if (out) *out = text;
        return status;
    }
    Platform2Sandbox box;
};

TEST_F(CmdToolTest, BuiltinsAndExitCodes) {
    std::string out;
    EXPECT_EQ(run("cmd /c echo hello world", &out), 0);
    EXPECT_EQ(out, "hello world\n");
    EXPECT_EQ(run("cmd /c exit 7"), 7);
    // The interpreter's name is accepted in upper case with its ending, and the quotes around the
    // command are removed before it runs.
    EXPECT_EQ(run("CMD.EXE /C \"exit 3\""), 3);
    box.write("in.txt", "line1\nline2\n");
    EXPECT_EQ(run("cmd /c type D:\\in.txt", &out), 0);
    EXPECT_EQ(out, "line1\nline2\n");
    EXPECT_EQ(run("cmd /c no_such_program_zq 2> nul"), 1);
}

// The blank before the redirection is not part of the echoed text, and in "two 1>" the digit names
// the output handle, so the file holds just "two".
TEST_F(CmdToolTest, RedirectionsTable) {
    box.write("in.txt", "b\na\nc\n");
    struct Case {
        const char* line;
        const char* file;    // checked below the sandbox
        const char* text;
    } cases[] = {
        {"cmd /c \"echo one > D:\\out1.txt\"", "out1.txt", "one\n"},
        {"cmd /c \"echo two 1> D:\\out2.txt\"", "out2.txt", "two\n"},
        {"cmd /c \"sh -c \"echo err >&2\" 2> D:\\err.txt\"", "err.txt", "err\n"},
        {"cmd /c \"sort < D:\\in.txt > D:\\sorted.txt\"", "sorted.txt", "a\nb\nc\n"},
        {"cmd /c \"sort < \"D:\\in.txt\" | tr a-z A-Z > D:\\upper.txt\"", "upper.txt", "A\nB\nC\n"},
        {"cmd /c \"echo gone 1> nul\"", nullptr, nullptr},
        {"cmd /c \"echo x > NUL.txt\"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run(c.line, &out), 0) << c.line;
        // Rows without a file send their output to the null device, with or without an ending on
        // its name, so nothing may reach the captured output.
        if (c.file) {
            EXPECT_EQ(box.read(c.file), c.text) << c.line;
        } else {
            EXPECT_EQ(out, "") << c.line;
        }
    }
    // Discarding the error text must not hide the failure itself.
    EXPECT_EQ(run("cmd /c \"type D:\\missing.txt 2> nul\""), 1);
    EXPECT_EQ(run("cmd /c \"echo x >\""), 1);  // no file name
}

TEST_F(CmdToolTest, QuotedProgramWithABlankKeepsItsQuotes) {
    box.mkdir("my dir");
    box.write("my dir/tool", "#!/bin/sh\necho ran\n");
    // The script needs the execute bit to be started as a program. It is stored without an ending,
    // yet the first command below finds it as tool.exe.
    chmod(box.posix("my dir/tool").c_str(), 0755);
    std::string out;
    EXPECT_EQ(run("cmd /c \"D:\\my dir\\tool.exe\"", &out), 0);
    EXPECT_EQ(out, "ran\n");
    // Only the outer pair of quotes may be removed here; losing the inner pair would split the
    // path at the blank in "my dir".
    EXPECT_EQ(run("cmd /c \"\"D:\\my dir\\tool\" | tr a-z A-Z\"", &out), 0);
    EXPECT_EQ(out, "RAN\n");
}

}  // namespace
