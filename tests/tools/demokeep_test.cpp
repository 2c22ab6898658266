// The demo kept on request: `tools/demo.sh BUILD --keep` runs the whole demo, keeps its work folder
// and prints the commands that open its repository; those commands, run as printed, show the
// session's object versions through sqlite3 and through the engine's database layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/slow_test.h"
#include "support/tool_run.h"

namespace demokeep_test {

// The printed command that starts with `head` (a line continued by " \" takes the next one too).
std::string command_after(const std::string& out, const std::string& head) {
    std::istringstream in(out);
    std::string line, cmd;
    bool taking = false;
    while (std::getline(in, line)) {
        if (!taking && line.rfind(head, 0) != 0) continue;
        taking = true;
        const bool more = line.size() >= 2 && line.compare(line.size() - 2, 2, " \\") == 0;
        cmd += more ? line.substr(0, line.size() - 1) : line;
        if (!more) break;
    }
    return cmd;
}

TEST(DemoKeep, TheKeptRepositoryOpensWithThePrintedCommands) {
    ToolBox box;
    std::filesystem::create_directories(box.path("tmp"));
    const std::string build = std::filesystem::path(VRK_BIN_DIR).parent_path().string();
    std::string out;
    SlowTestWatch watch("DemoKeep");
    watch.step("the demo, kept");
    ASSERT_EQ(0, box.run("TMPDIR='" + box.path("tmp") + "' bash '" + std::string(VRK_SOURCE_DIR) +
                             "/tools/demo.sh' '" + build + "' --keep",
                         &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("demo: the work folder is kept: " + box.path("tmp") + "/")) << out;

    const std::string sql = command_after(out, "  sqlite3 ");
    ASSERT_FALSE(sql.empty()) << out;
    std::string rows;
    ASSERT_EQ(0, box.run(sql, &rows)) << sql << "\n" << rows;
    EXPECT_NE(std::string::npos, rows.find("main.c")) << rows;
    EXPECT_NE(std::string::npos, rows.find("util.c")) << rows;

    const std::string probe = command_after(out, "  VRK_HOME=");
    ASSERT_FALSE(probe.empty()) << out;
    std::string found;
    ASSERT_EQ(0, box.run(probe, &found)) << probe << "\n" << found;
    EXPECT_NE(std::string::npos, found.find("demo/project/app/1 = ")) << found;
    EXPECT_NE(std::string::npos, found.find("demo/file/main.c/2 = ")) << found;
}

}  // namespace demokeep_test
