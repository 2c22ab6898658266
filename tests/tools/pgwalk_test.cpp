// The README's walk through a PostgreSQL repository, step by step, against the cluster that
// "./build.sh test" and "./build.sh with-pg" start: an installation home, the server's entry made with
// vrkreg, a role for this user (the repository's administrator), its password in the environment,
// the repository made and opened with dbprobe, then read with psql. (A role left by an earlier run
// only gets its password again.) Skipped when the run has no cluster.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "db/sql/sqlc.h"
#include "support/tool_run.h"

namespace pgwalk_test {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

TEST(PgWalk, MakeAndOpenARepositoryOnTheServer) {
    const std::string host = env("VRK_TEST_SQLC_WIN32HOST"), port = env("VRK_TEST_SQLC_WIN32SERVICE");
    const std::string user = env("VRK_TEST_SQLC_WIN32USER"), password = env("VRK_TEST_SQLC_WIN32PASS");
    if (env("VRK_TEST_DB_BACKENDS").find("postgresql") == std::string::npos || host.empty() || user.empty())
        GTEST_SKIP() << "no PostgreSQL cluster in this run";
    ToolBox box;
    const std::string bin = std::string(VRK_BIN_DIR), walk = "walk" + std::to_string(getpid());
    // The steps as the README gives them ($bin is the build's programs, the repository walk<pid>).
    const std::string steps =
        "set -e\n"
        "bin='" + bin + "'\n"
        "export VRK_HOME='" + box.path("home") + "' VRK_HOST_CMD=$bin/cmd\n"
        "mkdir -p $VRK_HOME/bin/dbutil $VRK_HOME/bin/util $VRK_HOME/etc $VRK_HOME/orvandel $VRK_HOME/repos\n"
        "ln -s $bin/vrkdb_load_orv $VRK_HOME/bin/dbutil/\n"
        "ln -s $bin/vrk_unzip $VRK_HOME/bin/util/\n"
        "$bin/vrkreg set 'SOFTWARE\\ORVANDEL\\SQLHOSTS\\pg' PROTOCOL=postgresql \\\n"
        "    HOST=$VRK_TEST_SQLC_WIN32HOST SERVICE=$VRK_TEST_SQLC_WIN32SERVICE\n"
        "PGPASSWORD=$VRK_TEST_SQLC_WIN32PASS psql -h $VRK_TEST_SQLC_WIN32HOST -p $VRK_TEST_SQLC_WIN32SERVICE \\\n"
        "    -U $VRK_TEST_SQLC_WIN32USER -d postgres -c \"create role \\\"$(id -un)\\\" login createdb password 'walk'\" \\\n"
        "    || PGPASSWORD=$VRK_TEST_SQLC_WIN32PASS psql -h $VRK_TEST_SQLC_WIN32HOST -p $VRK_TEST_SQLC_WIN32SERVICE \\\n"
        "    -U $VRK_TEST_SQLC_WIN32USER -d postgres -c \"alter role \\\"$(id -un)\\\" login createdb password 'walk'\"\n"
        "export VRK_SQLC_WIN32PASS=walk\n"
        "cd '" + std::string(VRK_SOURCE_DIR) + "'\n"
        "$bin/dbprobe --load tools/vrkdb_load_orv/base.unl --server pg $VRK_HOME/repos/" + walk +
        " TV/cvtype/cvtype/1\n"
        "$bin/dbprobe $VRK_HOME/repos/" + walk + " TV/attype/string/1\n"
        "PGPASSWORD=walk psql -h $VRK_TEST_SQLC_WIN32HOST -p $VRK_TEST_SQLC_WIN32SERVICE \\\n"
        "    -At -c 'select name from compver where id = 4' " + walk + "\n";
    std::ofstream(box.path("walk.sh")) << steps;
    std::string out;
    const int status = box.run("bash walk.sh", &out);
    // The database goes again, whatever the steps did.
    sqlc::set_backend("postgresql");
    for (const std::string& e : {"WIN32HOST=" + host, "WIN32SERVICE=" + port, "WIN32USER=" + user,
                                 "WIN32PASS=" + password})
        sqlc::putenv(e);
    sqlc::drop_database(walk + "@pg");
    sqlc::set_backend("");
    ASSERT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("database " + walk + ".load@pg made")) << out;
    EXPECT_NE(std::string::npos, out.find("TV/cvtype/cvtype/1 = 1, its type 1 = TV/cvtype/cvtype/1")) << out;
    EXPECT_NE(std::string::npos, out.find("TV/attype/string/1 = 7, its type 2 = TV/cvtype/attype/1")) << out;
    EXPECT_NE(std::string::npos, out.find("\nboolean\n")) << out;
}

}  // namespace pgwalk_test
