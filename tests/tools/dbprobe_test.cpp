// dbprobe: a repository made by the loader and opened by the engine's database layer; a load that
// fails takes away what it made of the repository's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/tool_run.h"

namespace dbprobe_test {

namespace fs = std::filesystem;

struct Dbprobe : testing::Test {
    ToolBox box;
    std::string env;

    void SetUp() override {
        const std::string home = box.path("home");
        for (const char* d : {"bin/dbutil", "bin/util", "etc", "orvandel"}) fs::create_directories(home + "/" + d);
        fs::create_symlink(ToolBox::bin("vrk_unzip"), home + "/bin/util/vrk_unzip");
        env = "VRK_HOME='" + home + "' VRK_HOST_REGISTRY='" + home + "/etc/registry.hklm' VRK_HOST_CMD='" +
              ToolBox::bin("cmd") + "' ";
    }
    void install_loader(bool working) {
        const std::string loader = box.path("home/bin/dbutil/vrkdb_load_orv");
        if (working) {
            fs::create_symlink(ToolBox::bin("vrkdb_load_orv"), loader);
        } else {
            std::ofstream(loader) << "#!/bin/sh\necho the loader fails >&2\nexit 1\n";
            fs::permissions(loader, fs::perms::owner_all);
        }
    }
    int dbprobe(const std::string& args, std::string* out) const {
        return box.run(env + "'" + ToolBox::bin("dbprobe") + "' " + args, out);
    }
    static std::string base() { return std::string(VRK_SOURCE_DIR) + "/tools/vrkdb_load_orv/base.unl"; }
};

TEST_F(Dbprobe, FailedLoadLeavesNothingBehind) {
    std::string out;
    // No loader at all: the new folders go again.
    EXPECT_EQ(1, dbprobe("--load '" + base() + "' '" + box.path("new/repo") + "'", &out));
    EXPECT_FALSE(fs::exists(box.path("new"))) << out;
    // A loader that fails: a folder the user made stays, what dbprobe made in it goes.
    install_loader(false);
    fs::create_directories(box.path("mine"));
    EXPECT_EQ(1, dbprobe("--load '" + base() + "' '" + box.path("mine") + "'", &out));
    EXPECT_NE(std::string::npos, out.find("the loader fails")) << out;
    EXPECT_TRUE(fs::exists(box.path("mine")));
    EXPECT_FALSE(fs::exists(box.path("mine/db"))) << out;
}

TEST_F(Dbprobe, LoadsOpensAndRefusesToLoadTwice) {
    install_loader(true);
    std::string out;
    const std::string repo = box.path("repos/base");
    ASSERT_EQ(0, dbprobe("--load '" + base() + "' '" + repo + "' TV/cvtype/cvtype/1", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("TV/cvtype/cvtype/1 = 1, its type 1 = TV/cvtype/cvtype/1")) << out;
    EXPECT_EQ("base@local\n", read_file(repo + "/db/orvandeldb"));
    // Loading again into the same folder is refused and changes nothing.
    EXPECT_EQ(1, dbprobe("--load '" + base() + "' --server other '" + repo + "'", &out));
    EXPECT_NE(std::string::npos, out.find("already names a database")) << out;
    EXPECT_EQ("base@local\n", read_file(repo + "/db/orvandeldb"));
    // Opened again, without loading.
    EXPECT_EQ(0, dbprobe("'" + repo + "' TV/attype/string/1", &out)) << out;
    EXPECT_EQ(1, dbprobe("'" + repo + "' TV/attype/nosuch/1", &out)) << out;
}

}  // namespace dbprobe_test
