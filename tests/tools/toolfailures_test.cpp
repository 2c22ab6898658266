// The tools end a failure they can name with one line on the error stream that names its cause (the
// missing folder or file, the place that cannot be written, the account that is no user here, the
// argument that is no port), before anything the engine's layers would print, and leave nothing
// made behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/tool_run.h"

namespace toolfailures_test {

namespace fs = std::filesystem;

struct BadInput {
    const char* what;
    std::string line;    // the command line, run in the box's folder
    int status;
    std::string says;    // the whole error stream
    const char* absent;  // what must not be there afterwards (below the box), or null
};

TEST(ToolFailures, OneLineNamesTheCause) {
    ToolBox box;
    const std::string home = box.path("home");
    for (const char* d : {"bin/dbutil", "bin/util", "etc", "orvandel"}) fs::create_directories(home + "/" + d);
    fs::create_symlink(ToolBox::bin("vrkdb_load_orv"), home + "/bin/dbutil/vrkdb_load_orv");
    fs::create_symlink(ToolBox::bin("vrk_unzip"), home + "/bin/util/vrk_unzip");
    // A server on PostgreSQL where no server listens: the account is judged before any connection.
    const std::string env = "VRK_HOME='" + home + "' VRK_HOST_REGISTRY='" + home + "/etc/registry.hklm' VRK_HOST_CMD='" +
                            ToolBox::bin("cmd") + "' ";
    ASSERT_EQ(0, box.run(env + "'" + ToolBox::bin("vrkreg") +
                         "' set 'SOFTWARE\\ORVANDEL\\SQLHOSTS\\pg' PROTOCOL=postgresql HOST=127.0.0.1 SERVICE=1"));
    const std::string base = std::string(VRK_SOURCE_DIR) + "/tools/vrkdb_load_orv/base.unl";
    const std::string dbprobe = env + "'" + ToolBox::bin("dbprobe") + "' ";
    std::ofstream(box.path("afile")) << "a file, not a folder\n";
    fs::create_directories(box.path("empty"));

    std::vector<BadInput> cases = {
        {"a repository folder that is not there", dbprobe + "NOSUCHDIR name", 1,
         "dbprobe: cannot open the repository folder NOSUCHDIR: No such file or directory\n", nullptr},
        {"a folder that holds no repository", dbprobe + "empty", 1,
         "dbprobe: no repository in empty: cannot read empty/db/orvandeldb: No such file or directory\n", "empty/db"},
        {"an unload file that is not there", dbprobe + "--load nosuch.unl repo", 1,
         "dbprobe: cannot read the unload file nosuch.unl: No such file or directory\n", "repo"},
        {"a repository below a file", dbprobe + "--load '" + base + "' afile/repo", 1,
         "dbprobe: cannot make the folder afile/repo: Not a directory\n", nullptr},
        {"an account that is no user here", "VRK_SQLC_WIN32USER=vrk_no_such_user " + dbprobe + "--load '" + base + "' repo",
         1, "dbprobe: the account vrk_no_such_user is no user of this computer (the repository's files are made its)\n",
         "repo"},
        {"the same, for a database server", "VRK_SQLC_WIN32USER=vrk_no_such_user " + dbprobe + "--load '" + base +
                                                "' --server pg repo",
         1, "dbprobe: the account vrk_no_such_user is no user of this computer (the repository's files are made its)\n",
         "repo"},
        {"a port that is no number", env + "'" + ToolBox::bin("router") + "' --port abc", 2,
         "router: not a port number (0 to 65535): abc\n", "home/etc/_router.adr"},
        {"a port past the last", env + "'" + ToolBox::bin("router") + "' --port 65536", 2,
         "router: not a port number (0 to 65535): 65536\n", "home/etc/_router.adr"},
        {"no router to post to", env + "'" + ToolBox::bin("postadmin") + "' admin secret", 1,
         "postadmin: cannot open the router's address file " + home +
             "/etc/_router.adr: No such file or directory (is the router running?); the account of admin was not "
             "posted\n",
         nullptr},
    };
    // Root writes into a read-only folder all the same: the case needs another user.
    if (::geteuid() != 0) {
        fs::create_directories(box.path("ro"));
        fs::permissions(box.path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({"a read-only folder", dbprobe + "--load '" + base + "' ro/repo", 1,
                         "dbprobe: cannot make the folder ro/repo: Permission denied\n", "ro/repo"});
    }
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        // The error stream alone; the standard output must not hold the cause's message either.
        const int status = box.run(c.line + " 2>&1 >'" + box.path("stdout") + "'", &err);
        const std::string out = read_file(box.path("stdout"));
        EXPECT_EQ(c.status, status) << err << out;
        EXPECT_EQ(c.says, err) << out;
        EXPECT_EQ(std::string::npos, out.find("Cannot")) << out;
        if (c.absent != nullptr) {
            EXPECT_FALSE(fs::exists(box.path(c.absent))) << c.absent;
        }
    }
    fs::permissions(box.path(), fs::perms::owner_all);
    if (fs::exists(box.path("ro"))) fs::permissions(box.path("ro"), fs::perms::owner_all);
}

}  // namespace toolfailures_test
