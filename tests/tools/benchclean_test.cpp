// The benchmark programs work in the temporary folder and leave nothing there: a short run of each
// program that makes files there, with TMPDIR pointing at a folder of the test's own. The folder's
// modification time, set back before the run, shows that the run made (and removed) entries in it:
// a program that stopped using TMPDIR would leave it empty too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/tool_run.h"

namespace benchclean_test {

// The folder's modification time, in nanoseconds.
long long mtime_ns(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

TEST(BenchClean, ShortRunsWorkInTmpdirAndLeaveNothing) {
    ToolBox box;
    const std::string tmp = box.path("tmp");
    std::filesystem::create_directories(tmp);
    for (const char* name : {"bench_executor", "bench_calls"}) {
        SCOPED_TRACE(name);
        const std::string program = ToolBox::bin(name);
        if (!std::filesystem::exists(program)) GTEST_SKIP() << "no benchmarks in this build";
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, tmp.c_str(), past, 0));
        const long long before = mtime_ns(tmp);
        std::string out;
        EXPECT_EQ(0, box.run("TMPDIR='" + tmp + "' '" + program + "' --once 0 1", &out)) << out;
        EXPECT_NE(before, mtime_ns(tmp)) << "nothing was made in TMPDIR";
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
}

}  // namespace benchclean_test
