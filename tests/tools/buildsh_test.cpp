// build.sh's own steps, with stand-ins for the package manager and the build programs on PATH: the
// usage line, the wait for another package manager's lock, and a test run's failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/tool_run.h"

namespace buildsh_test {

namespace fs = std::filesystem;

// The stand-in clock's time, in a shell line: 1000 until a stand-in moves it.
const std::string kClock = "c=$(cat \"$LOG.clock\" 2>/dev/null || echo 1000)\n";

struct BuildSh : testing::Test {
    ToolBox box;

    void SetUp() override {
        fs::copy_file(std::string(VRK_SOURCE_DIR) + "/build.sh", box.path("build.sh"));
        fs::create_directories(box.path("fake"));
        // Every package is missing; apt-get finds the package lists locked twice, then works; the
        // build stops at cmake. The clock is a stand-in that the pauses move.
        stand_in("dpkg-query", "exit 1");
        stand_in("sudo", "exec \"$@\"");
        stand_in("date", kClock + "echo \"$c\"");
        stand_in("sleep", kClock + "echo \"sleep $*\" >> \"$LOG\"; echo $((c + ${1%.*})) > \"$LOG.clock\"");
        stand_in("cmake", "echo \"cmake $*\" >> \"$LOG\"; exit 3");
        stand_in("apt-get",
                 "echo \"apt-get $*\" >> \"$LOG\"\n"
                 "case \" $* \" in *\" update \"*)\n"
                 "  n=$(cat \"$LOG.locked\" 2>/dev/null || echo 0)\n"
                 "  if [ \"$n\" -lt 2 ]; then echo $((n + 1)) > \"$LOG.locked\"\n"
                 "    echo 'E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)' >&2\n"
                 "    exit 100; fi ;;\n"
                 "esac\n");
    }
    void stand_in(const std::string& name, const std::string& body) {
        const std::string path = box.path("fake/" + name);
        std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    int build_sh(const std::string& args, std::string* out) const {
        return box.run("LOG='" + box.path("log") + "' PATH='" + box.path("fake") + "':\"$PATH\" ./build.sh " + args,
                       out);
    }
};

TEST_F(BuildSh, UsageForNoOrAnUnknownArgument) {
    for (const char* args : {"", "tests", "demo --bogus", "with-pg"}) {
        SCOPED_TRACE(args);
        std::string out;
        EXPECT_EQ(2, build_sh(args, &out));
        EXPECT_NE(std::string::npos, out.find("usage: ./build.sh test")) << out;
        EXPECT_FALSE(fs::exists(box.path("log"))) << read_file(box.path("log"));  // nothing was run
    }
}

TEST_F(BuildSh, WaitsForThePackageManagersLock) {
    std::string out;
    EXPECT_EQ(3, build_sh("test", &out));  // the stand-in cmake's status
    EXPECT_NE(std::string::npos, out.find("another package manager holds its lock; waiting for it")) << out;
    const std::string log = read_file(box.path("log"));
    // apt-get waits for dpkg's lock as long as is left of the ten minutes.
    auto update = [](int left) { return "apt-get -o DPkg::Lock::Timeout=" + std::to_string(left) + " update -q\n"; };
    EXPECT_EQ(0u, log.find(update(600) + "sleep 5\n" + update(595) + "sleep 5\n" + update(590) +
                           "apt-get -o DPkg::Lock::Timeout=590 install -y -q --no-install-recommends build-essential"))
        << log;
    EXPECT_NE(std::string::npos, log.find("\ncmake ")) << log;
}

// dpkg's own lock held for good: every try waits in apt-get (for as long as build.sh lets it) and
// fails; the tries and the pauses between them take ten minutes in all, then build.sh gives up with
// a message. The clock is a stand-in too: apt-get's lock wait and the pauses move it.
TEST_F(BuildSh, GivesUpOnAHeldLockAfterTenMinutesInAll) {
    stand_in("apt-get",
             kClock +
                 "echo \"apt-get $*\" >> \"$LOG\"\n"
                 // More than two hours: the old unbounded wait; stop here rather than go on.
                 "if [ \"$c\" -gt 8200 ]; then echo 'E: the test gives up' >&2; exit 99; fi\n"
                 "t=$(echo \" $* \" | sed -n 's/.*DPkg::Lock::Timeout=\\([0-9]*\\).*/\\1/p')\n"
                 "echo $((c + ${t:-0})) > \"$LOG.clock\"\n"
                 "echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1 (unattended-upgr)' >&2\n"
                 "exit 100\n");
    std::string out;
    EXPECT_EQ(100, build_sh("test", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("build.sh: the package manager's lock is still held after ten minutes")) << out;
    const int waited = std::stoi(read_file(box.path("log.clock"))) - 1000;
    EXPECT_GE(waited, 600);
    EXPECT_LE(waited, 600 + 5) << read_file(box.path("log"));
    EXPECT_EQ(std::string::npos, read_file(box.path("log")).find("cmake")) << read_file(box.path("log"));
}

// A failed test run does not keep the fuzz smoke from running and being reported, and the status
// says when either failed (the test run's own first). The cluster's and the fuzzers' programs are
// stand-ins too.
TEST_F(BuildSh, TheFuzzSmokeRunsAfterFailedTestsAndEitherFailureFailsTheRun) {
    stand_in("dpkg-query", "echo 'install ok installed'");
    stand_in("cmake", "echo \"cmake $*\" >> \"$LOG\"");
    stand_in("ctest", "echo \"ctest\" >> \"$LOG\"; exit \"$CTEST_STATUS\"");
    stand_in("clang++", "exit 0");
    stand_in("chown", "exit 0");
    stand_in("runuser", "shift 3; exec \"$@\"");
    // The server's programs: found where build.sh looks for them, doing nothing.
    stand_in("ls", "case \"$*\" in */usr/lib/postgresql/*) echo '" + box.path("fake") +
                       "' ;; *) exec /bin/ls \"$@\" ;; esac");
    stand_in("initdb", "exit 0");
    stand_in("pg_ctl", "exit 0");
    fs::create_directories(box.path("tests/fuzz"));
    std::ofstream(box.path("tests/fuzz/one_fuzz.cpp")) << "\n";
    fs::create_directories(box.path("build/fuzz/fuzz"));
    const std::string fuzzer = box.path("build/fuzz/fuzz/fuzz_one");
    std::ofstream(fuzzer) << "#!/bin/bash\necho fuzz_one ran >> \"$LOG\"\necho 'fuzz_one says why'\nexit \"$FUZZ_STATUS\"\n";
    fs::permissions(fuzzer, fs::perms::owner_all);
    struct Case {
        int tests, fuzz;  // the stand-ins' statuses
        int status;       // build.sh's
    } cases[] = {{0, 0, 0}, {8, 0, 8}, {0, 1, 1}, {8, 1, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE("ctest " + std::to_string(c.tests) + ", fuzzer " + std::to_string(c.fuzz));
        fs::remove(box.path("log"));
        std::string out;
        EXPECT_EQ(c.status, box.run("LOG='" + box.path("log") + "' PATH='" + box.path("fake") + "':\"$PATH\" CTEST_STATUS=" +
                                        std::to_string(c.tests) + " FUZZ_STATUS=" + std::to_string(c.fuzz) +
                                        " VRK_FUZZ_SECONDS=1 ./build.sh test",
                                    &out))
            << out;
        const std::string log = read_file(box.path("log"));
        EXPECT_NE(std::string::npos, log.find("ctest\n")) << log;
        EXPECT_NE(std::string::npos, log.find("fuzz_one ran\n")) << out << log;
        EXPECT_EQ(c.tests != 0, out.find("build.sh: tests failed (ctest status 8)") != std::string::npos) << out;
        EXPECT_EQ(c.fuzz != 0, out.find("build.sh: fuzz_one failed:\nfuzz_one says why") != std::string::npos) << out;
        EXPECT_EQ(c.fuzz != 0, out.find("build.sh: the fuzz smoke failed") != std::string::npos) << out;
    }
}

// The demo builds the programs it runs and nothing else: build.sh builds the one target, and that
// target has every program tools/demo.sh runs ($build/bin/NAME).
TEST_F(BuildSh, TheDemoBuildsWhatItRuns) {
    stand_in("dpkg-query", "echo 'install ok installed'");
    stand_in("cmake", "echo \"cmake $*\" >> \"$LOG\"");
    std::string out;
    EXPECT_NE(0, build_sh("demo", &out));  // there is no tools/demo.sh beside this copy
    const std::string log = read_file(box.path("log"));
    EXPECT_NE(std::string::npos, log.find("\ncmake --build build/release -j ")) << log;
    EXPECT_EQ(2, std::count(log.begin(), log.end(), '\n')) << log;  // one configure, one build
    const std::string build = log.substr(log.find("\ncmake --build"));
    EXPECT_NE(std::string::npos, build.find(" --target vrk_demo_programs\n")) << log;

    const std::string cmake = read_file(std::string(VRK_SOURCE_DIR) + "/CMakeLists.txt");
    const size_t at = cmake.find("add_dependencies(vrk_demo_programs ");
    ASSERT_NE(std::string::npos, at);
    std::istringstream deps(cmake.substr(at + 35, cmake.find(')', at) - at - 35));
    std::set<std::string> built{std::istream_iterator<std::string>(deps), std::istream_iterator<std::string>()};
    const std::string demo = read_file(std::string(VRK_SOURCE_DIR) + "/tools/demo.sh");
    std::set<std::string> run;
    const std::regex program(R"(\$build/bin/([A-Za-z0-9_]+))");
    for (auto m = std::sregex_iterator(demo.begin(), demo.end(), program); m != std::sregex_iterator(); ++m)
        run.insert((*m)[1]);
    EXPECT_GE(run.size(), 10u);
    EXPECT_EQ(run, built);
}

}  // namespace buildsh_test
