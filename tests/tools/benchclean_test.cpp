// The benchmark programs leave nothing in the temporary folder: a short run of each program that
// makes files there, with TMPDIR pointing at a folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tool_run.h"

namespace benchclean_test {

TEST(BenchClean, ShortRunsLeaveNoFolders) {
    ToolBox box;
    std::filesystem::create_directories(box.path("tmp"));
    for (const char* name : {"bench_executor", "bench_calls"}) {
        SCOPED_TRACE(name);
        const std::string program = ToolBox::bin(name);
        if (!std::filesystem::exists(program)) GTEST_SKIP() << "no benchmarks in this build";
        std::string out;
        EXPECT_EQ(0, box.run("TMPDIR='" + box.path("tmp") + "' '" + program + "' --once 0 1", &out)) << out;
        EXPECT_TRUE(std::filesystem::is_empty(box.path("tmp")));
    }
}

}  // namespace benchclean_test
