// The README's walk through a PostgreSQL repository, taken from README.md as it stands and run the
// way the README says: in a shell that "./build.sh with-pg bash" opens beside a throwaway cluster, at
// the top of a tree. The tree is a folder of the test's own that holds a copy of build.sh (so that the
// cluster is made in its build folder), the tree's tools and, as build/release, this build: the
// steps make an installation home, the server's entry, the administrator's role, the repository
// from the base rows and the demo's model, its DBINFO, the demo's library, the router with the
// administrator's account, and the demo's repository engine serving the demo's session; a change to
// the README or to anything the steps run shows here. Skipped when the PostgreSQL server programs
// are not installed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/slow_test.h"
#include "support/tool_run.h"

namespace pgwalk_test {

namespace fs = std::filesystem;

// The first block of indented lines after the heading, without their indentation.
std::string block_after(const std::string& text, const std::string& heading) {
    std::istringstream in(text.substr(std::min(text.size(), text.find(heading))));
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        const bool code = line.rfind("    ", 0) == 0;
        if (code) {
            inside = true;
            block += line.substr(4) + "\n";
        } else if (inside && !line.empty()) {
            break;
        }
    }
    return block;
}

bool server_installed() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
        if (fs::exists(e.path() / "bin" / "initdb")) return true;
    return false;
}

// The run of lines that begin with a prefix, after the first line that begins with `after`.
std::vector<std::string> lines_after(const std::string& text, const std::string& after, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    bool seen = false;
    for (std::string line; std::getline(in, line);) {
        if (!seen) {
            seen = line.rfind(after, 0) == 0;
        } else if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        } else {
            break;
        }
    }
    return out;
}

TEST(PgWalk, TheReadmeWalkServesTheDemoSession) {
    if (!server_installed()) GTEST_SKIP() << "no PostgreSQL server programs installed";
    const std::string source = VRK_SOURCE_DIR;
    const std::string readme = read_file(source + "/README.md");
    const std::string steps = block_after(readme, "#### A repository on PostgreSQL, step by step");
    ASSERT_NE(std::string::npos, steps.find("bin=$PWD/build/release/bin\n")) << steps;
    ASSERT_NE(std::string::npos, steps.find(" session main ")) << steps;

    ToolBox box;
    // The cluster's owner (the "postgres" user when this runs as root) reaches the tree's build folder.
    ::chmod(box.path().c_str(), 0755);
    fs::copy_file(source + "/build.sh", box.path("build.sh"));
    fs::create_directory_symlink(source + "/tools", box.path("tools"));
    fs::create_directories(box.path("build"));
    fs::create_directories(box.path("tmp"));
    fs::create_directory_symlink(fs::path(VRK_BIN_DIR).parent_path(), box.path("build/release"));
    // The steps as a script; what they leave running goes when it ends, whatever happened.
    std::ofstream(box.path("walk.sh")) << "set -e\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n" << steps;
    std::string out;
    SlowTestWatch watch("PgWalk");
    watch.step("the README's steps beside a cluster of their own");
    // The test's own environment must not choose the installation, the registry or the account.
    const int status = box.run("env -u VRK_HOST_REGISTRY -u VRK_HOME -u VRK_SQLC_WIN32USER -u VRK_SQLC_WIN32PASS "
                               "-u VRK_IP_ALT TMPDIR='" + box.path("tmp") + "' ./build.sh with-pg bash walk.sh",
                               &out);
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("vrkdb_load_orv: database walk.load@pg made")) << out;
    EXPECT_NE(std::string::npos, out.find("demo/model/base/1 = 100, its type ")) << out;
    EXPECT_NE(std::string::npos, out.find("TV/attype/string/1 = 7, its type 2 = TV/cvtype/attype/1")) << out;
    EXPECT_NE(std::string::npos, out.find("demo/admin/admin/1 = ")) << out;
    // The demo's session on the server: its project table, in the order of the directory's sites,
    // and what the security rules refuse.
    EXPECT_EQ((std::vector<std::string>{
                  "  member|cvtype|version|status|language",
                  "  src|dir|1|new|-",
                  "  src/main.c|file|2|released|C",
                  "  src/util.c|file|1|working|C",
                  "  src/README|file|1|new|text",
              }),
              lines_after(out, "session: the project ", "  "))
        << out;
    EXPECT_NE(std::string::npos, out.find("session: demo/file/util.c/1 -> released: refused: Invalid state "
                                          "transition:  'working' -> 'released'.\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("session: delete demo/project/app/1: refused: Operation 'cv_delete' on "
                                          "'demo/project/app/1' not allowed:\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("session: ending the engine\n")) << out;
    // What it made, read from the server.
    for (const char* row : {" | demo      | project | app    | 1       | 225", " | demo      | file    | main.c | 2       | 93"})
        EXPECT_NE(std::string::npos, out.find(row)) << row << "\n" << out;
    // The cluster went with the shell.
    for (const auto& e : fs::directory_iterator(box.path("build")))
        EXPECT_EQ("release", e.path().filename().string());
}

}  // namespace pgwalk_test
