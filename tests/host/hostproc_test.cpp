// Windows command lines: splitting, quoting, finding programs, spawning and waiting.

#include "host/hostproc.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include "support/platform2_sandbox.h"

namespace {

using Words = std::vector<std::string>;

// Quotes group characters but do not end a word, so a"b c"d is the single word "ab cd".
// Backslashes are special only in front of a quote, where each pair gives one backslash and an odd
// one left over makes the quote literal. An empty pair of quotes is a word of its own, while an
// empty line has no words.
TEST(HostprocTest, SplitByRuntimeRules) {
    struct Case {
        const char* line;
        Words words;
    } cases[] = {
        {"a b\tc", {"a", "b", "c"}},
        {"  lead   trail  ", {"lead", "trail"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"a\\\\\\\"b", {"a\\\"b"}},           // 3 backslashes + quote: 1 backslash, literal quote
        {"\"a\\\\\" b", {"a\\", "b"}},        // 2 backslashes + closing quote: 1 backslash
        {"a\\b\\\\c", {"a\\b\\\\c"}},         // backslashes without a quote stay
        {"\"\" x", {"", "x"}},                // the empty word
        {"\"a\"\"b\"", {"a\"b"}},             // "" inside quotes
        {"C:\\dir\\prog.exe -x", {"C:\\dir\\prog.exe", "-x"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(hostproc_split(c.line), c.words) << c.line;
}

TEST(HostprocTest, QuotingIsTheInverseOfSplitting) {
    const char* words[] = {"plain", "a b", "tab\there", "say \"hi\"", "q\"", "C:\\dir\\", "C:\\my dir\\",
                           "", "\\\\srv\\share", "back\\\\\"slash", "\\", "x \\\\"};
    // The quoted words are joined into one line, so a word quoted wrongly would also spoil its
    // neighbours when the line is split again.
    std::string line;
    Words expect;
    for (const char* w : words) {
        if (!line.empty()) line += ' ';
        line += hostproc_quote(w);
        expect.push_back(w);
    }
    EXPECT_EQ(hostproc_split(line.c_str()), expect) << line;
    EXPECT_EQ(hostproc_quote("a b"), "\"a b\"");
    // The last backslash is doubled, since a single one would turn the closing quote into a
    // literal character.
    EXPECT_EQ(hostproc_quote("C:\\my dir\\"), "\"C:\\my dir\\\\\"");
    EXPECT_EQ(hostproc_quote(""), "\"\"");
    EXPECT_EQ(hostproc_quote("x\"y"), "x\\\"y");
    // Nothing here needs quotes, so the trailing backslash stays single.
    EXPECT_EQ(hostproc_quote("C:\\dir\\"), "C:\\dir\\");
}

TEST(HostprocTest, FindsProgramsWithAndWithoutExe) {
    Platform2Sandbox box;
    box.mkdir("Bin");
    box.write("Bin/tool", "#!/bin/sh\nexit 0\n");
    // The execute bit is what separates the two files: tool is found, while data exists but fails
    // with EACCES.
    chmod(box.posix("Bin/tool").c_str(), 0755);
    box.write("Bin/data", "x");
    std::string p;
    EXPECT_EQ(hostproc_find_program("D:\\Bin\\tool", p), 0);
    EXPECT_EQ(p, box.posix("Bin/tool"));
    EXPECT_EQ(hostproc_find_program("D:\\bin\\TOOL.EXE", p), 0);
    EXPECT_EQ(p, box.posix("Bin/tool"));
    EXPECT_EQ(hostproc_find_program("D:\\Bin\\data", p), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(hostproc_find_program("D:\\Bin\\none.exe", p), -1);
    EXPECT_EQ(errno, ENOENT);
    // A name without a directory is searched for in PATH, here set directly in its POSIX form. The
    // .exe ending is dropped there too.
    setenv("PATH", (box.posix("Bin") + ":/usr/bin:/bin").c_str(), 1);
    EXPECT_EQ(hostproc_find_program("tool.exe", p), 0);
    EXPECT_EQ(p, box.posix("Bin/tool"));
    EXPECT_EQ(hostproc_find_program("no_such_program_zq", p), -1);
}

TEST(HostprocTest, SpawnCaptureAndExitStatus) {
    Platform2Sandbox box;
    std::string out;
    int status = -1;
    ASSERT_EQ(hostproc_capture("echo \"two  blanks\" \"\" end", out, &status), 0);
    // The two blanks before "end" come from the empty word, which echo prints between its two
    // separators.
    EXPECT_EQ(out, "two  blanks  end\n");
    EXPECT_EQ(status, 0);
    ASSERT_EQ(hostproc_capture("sh -c \"exit 7\"", out, &status), 0);
    EXPECT_EQ(status, 7);
    ASSERT_EQ(hostproc_capture("sh -c \"kill -TERM $$\"", out, &status), 0);
    // Death by a signal is reported as 128 plus its number, so SIGTERM, number 15, gives 143.
    EXPECT_EQ(status, 128 + 15);
    EXPECT_EQ(hostproc_capture("D:\\no_such_program.exe", out, &status), -1);
    // An empty line splits into no words, so there is no program to start.
    EXPECT_EQ(hostproc_spawn("", -1, -1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    // These words are already separate, so no quoting is involved; the list must end with a null
    // pointer.
    const char* argv[] = {"sh", "-c", "exit 3", nullptr};
    pid_t pid = hostproc_spawn_argv(argv, -1, -1, -1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(hostproc_wait(pid), 3);
}

TEST(HostprocTest, ChildrenGetOnlyTheirStandardStreams) {
    // A descriptor that is not close-on-exec in the engine still does not reach the child.
    int fd = dup(1);
    ASSERT_GE(fd, 3);
    std::string out;
    int status = -1;
    std::string line = "sh -c \"test -e /proc/self/fd/" + std::to_string(fd) + " && echo open || echo closed\"";
    ASSERT_EQ(hostproc_capture(line.c_str(), out, &status), 0);
    EXPECT_EQ(out, "closed\n");
    close(fd);
}

// The child's input comes from our descriptor 1 and its output goes to our descriptor 0; exits 0
// when the child's output arrived intact.
[[noreturn]] void swap_standard_descriptors() {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) _exit(2);
    // Three bytes fit into the pipe's buffer, so writing before there is a reader does not block.
    if (write(in[1], "abc", 3) != 3) _exit(2);
    // cat stops at end of input, which it sees only when no writing end is left open.
    close(in[1]);
    dup2(in[0], 1);
    dup2(out[1], 0);
    close(in[0]);
    close(out[1]);
    // The sources are crossed: input comes from 1 and output goes to 0. Copying 1 onto 0 first
    // would overwrite the output before it had been moved to its place.
    pid_t pid = hostproc_spawn("cat", 1, 0, -1);
    close(0);
    close(1);
    if (pid < 0 || hostproc_wait(pid) != 0) _exit(3);
    char buf[8] = {0};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    // The exit code tells the stages apart: 2 for the setup, 3 for starting or waiting, 4 for
    // wrong output.
    _exit(n == 3 && std::string(buf) == "abc" ? 0 : 4);
}

TEST(HostprocTest, StandardDescriptorsAsSourcesAreNotMixedUp) {
    // The function runs in a process of its own, so replacing descriptors 0 and 1 does not disturb
    // the test runner.
    EXPECT_EXIT(swap_standard_descriptors(), ::testing::ExitedWithCode(0), "");
}


TEST(HostprocTest, TemporaryFileHasNoNameAndStaysPrivate) {
    const int fd = hostproc_temp_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    // Reading and writing share one offset, so it must go back to the start before the bytes can
    // be read.
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    char buf[4] = {};
    EXPECT_EQ(read(fd, buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // With a link count of 0 the file has no directory entry, and its storage is released when the
    // last descriptor closes.
    EXPECT_EQ(st.st_nlink, 0u);  // no name
    close(fd);
}

}  // namespace
