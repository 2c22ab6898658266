// build.sh's own steps, with stand-ins for the package manager and the build programs on PATH: the
// usage line, and the wait for another package manager's lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/tool_run.h"

namespace buildsh_test {

namespace fs = std::filesystem;

struct BuildSh : testing::Test {
    ToolBox box;

    void SetUp() override {
        fs::copy_file(std::string(VRK_SOURCE_DIR) + "/build.sh", box.path("build.sh"));
        fs::create_directories(box.path("fake"));
        // Every package is missing; apt-get finds the package lists locked twice, then works; the
        // build stops at cmake.
        stand_in("dpkg-query", "exit 1");
        stand_in("sudo", "exec \"$@\"");
        stand_in("sleep", "echo \"sleep $*\" >> \"$LOG\"");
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
    const std::string update = "apt-get -o DPkg::Lock::Timeout=600 update -q\n";
    EXPECT_EQ(0u, log.find(update + "sleep 5\n" + update + "sleep 5\n" + update +
                           "apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends build-essential"))
        << log;
    EXPECT_NE(std::string::npos, log.find("\ncmake ")) << log;
}

}  // namespace buildsh_test
