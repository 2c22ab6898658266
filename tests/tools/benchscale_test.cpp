// The scale benchmark's settings: SCALE_BENCH_COUNT and SCALE_BENCH_SAMPLES set but empty count as
// unset, and a bad value is refused at once with a message, by bench_scale and by run_scale.sh
// (before either builds, loads or calls anything).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tool_run.h"

namespace benchscale_test {

// Nothing listens on port 1 of the loopback: a run that gets as far as calling the engine stops there.
constexpr const char* kNoEngine = " user 1000 nobody:1:127.0.0.1 1";

TEST(BenchScale, SettingsEmptyAreUnsetAndBadOnesAreRefused) {
    const std::string program = ToolBox::bin("bench_scale");
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "no benchmarks in this build";
    ToolBox box;
    struct Case {
        const char* settings;
        int status;          // 2: refused; otherwise stopped calling the engine (1)
        const char* output;  // the line said first
    } cases[] = {
        {"SCALE_BENCH_COUNT= SCALE_BENCH_SAMPLES=", 1, "measuring the time per call, 60 rounds"},
        {"SCALE_BENCH_COUNT=0", 1, "measuring the time per call, 60 rounds"},
        {"SCALE_BENCH_COUNT=1 SCALE_BENCH_SAMPLES=", 1,
         "measuring the instructions the engines run per call (callgrind), 10 rounds"},
        {"SCALE_BENCH_SAMPLES=7", 1, "measuring the time per call, 7 rounds"},
        {"SCALE_BENCH_COUNT=yes", 2, "bench_scale: SCALE_BENCH_COUNT must be a number from 0 to 1 (or empty), not 'yes'"},
        {"SCALE_BENCH_COUNT=2", 2, "bench_scale: SCALE_BENCH_COUNT must be a number from 0 to 1 (or empty), not '2'"},
        {"SCALE_BENCH_SAMPLES=-3", 2,
         "bench_scale: SCALE_BENCH_SAMPLES must be a number from 1 to 1000000 (or empty), not '-3'"},
        {"SCALE_BENCH_SAMPLES=10x", 2,
         "bench_scale: SCALE_BENCH_SAMPLES must be a number from 1 to 1000000 (or empty), not '10x'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        std::string out;
        EXPECT_EQ(c.status, box.run("env -u SCALE_BENCH_COUNT -u SCALE_BENCH_SAMPLES " + std::string(c.settings) +
                                        " '" + program + "'" + kNoEngine,
                                    &out))
            << out;
        EXPECT_EQ(0u, out.find(std::string(c.output) + "\n")) << out;
    }
}

TEST(BenchScale, TheScriptRefusesABadSettingBeforeItBuilds) {
    ToolBox box;
    const std::string script = std::string(VRK_SOURCE_DIR) + "/bench/run_scale.sh";
    const std::string build = std::filesystem::path(VRK_BIN_DIR).parent_path().string();
    struct Case {
        const char* settings;
        const char* output;
    } cases[] = {
        {"SCALE_BENCH_COUNT=yes", "run_scale: SCALE_BENCH_COUNT must be 1 (count instructions), 0 or empty (time), not 'yes'"},
        {"SCALE_BENCH_SAMPLES=0", "run_scale: SCALE_BENCH_SAMPLES must be a number of rounds, not '0'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        std::string out;
        EXPECT_EQ(2, box.run(std::string(c.settings) + " sh '" + script + "' '" + build + "'", &out)) << out;
        EXPECT_EQ(std::string(c.output) + "\n", out);
    }
}

}  // namespace benchscale_test
