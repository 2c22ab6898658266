// Per-database server entries: the "DBINFO" reader, the entries in the router's mailbox (empty
// entries, the path limit), and the default server address from the server tool, the registered
// port or the router's help address.
#include "rfc/dbutils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/hostpath.h"
#include "platform/msgprint.h"
#include "platform/pathfs.h"
#include "platform/prod.h"
#include "platform/winsvc.h"
#include "rfc/crfc.h"
#include "rfc/rfcinit.h"
#include "rfc/tavrfc.h"
#include "support/esd_harness.h"
#include "support/rfc_harness.h"
#include "support/router_harness.h"

namespace dbutils_test {

// Turns a null result into "<null>", so a failed comparison prints readably and null stays
// distinct from an empty string.
std::string show(const char* s) { return s != nullptr ? s : "<null>"; }

// Gives each test a sandbox directory as home and resets the library state on both sides of it.
// The two environment variables are unset as well, because a value left from the shell or another
// test could change what the server tool reports.
class DbutilsTest : public testing::Test {
protected:
    void SetUp() override {
        reset();
        unsetenv("VRKJAVA_SERVER_PROTOCOL");
        unsetenv("VRKJAVA_FAULT");
    }
    void TearDown() override {
        reset();
        unsetenv("VRKJAVA_SERVER_PROTOCOL");
    }
    static void reset() {
        testhooks::rfc_reset();
        testhooks::crfc_reset();
        testhooks::tavrfc_reset();
    }
    std::string home(const std::string& rel) const { return box_.home() + "/" + rel; }
    // The functions under test take Windows paths, while the files are created through host paths.
    // A failed conversion is recorded, but the test goes on with whatever w holds.
    std::string win(const std::string& rel) const {
        std::string w;
        EXPECT_EQ(0, host_to_windows(home(rel).c_str(), w));
        return w;
    }
    // The parent directories come first, since an ofstream does not create them. The stream is a
    // temporary, so the file is flushed and closed before the reader opens it.
    void write(const std::string& rel, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(home(rel)).parent_path());
        std::ofstream(home(rel), std::ios::binary) << text;
    }

    rfctest::Sandbox box_;
};

TEST_F(DbutilsTest, DbInfoFile) {
    struct Case {
        const char* file;  // where the text goes, "" for no file
        std::string text;
        const char* want;  // null: none
    };
    // One trailing "/db" is dropped from the value, so "/dbx/db" gives "/dbx", but a bare "/db"
    // stays whole because nothing would be left. The key has to start a word and be followed
    // directly by "=": "XDBPATH=/a" is passed over, and the first real match, "/b/db", wins over
    // the later "/c".
    const Case cases[] = {
        {"db/DBINFO", "DBPATH=/data/repo/db\n", "/data/repo"},
        {"db/DBINFO", "DBPATH=/db\n", "/db"},
        {"db/DBINFO", "DBPATH=/dbx/db", "/dbx"},
        {"db/DBINFO", "DBPATH=/data/repo\n", "/data/repo"},
        {"db/DBINFO", "DBPATH = x\n", nullptr},
        {"db/DBINFO", "XDBPATH=/a\tOTHER=1 DBPATH=/b/db DBPATH=/c\n", "/b"},
        {"db/DBINFO", "DBPATH=/" + std::string(600, 'p') + "/db", nullptr},  // checked below
        {"DBINFO", "DBPATH=/beside/db\n", "/beside"},
        {"", "", nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // A fresh directory for each case (d0, d1 and so on) keeps a file written by an earlier
        // case from being found by a later one.
        const std::string dir = "d" + std::to_string(n++);
        std::filesystem::create_directories(home(dir));
        if (*c.file != '\0') write(dir + "/" + c.file, c.text);
        const char* got = dbutils_ReadDbInfo(win(dir).c_str());
        // Only the long case gets here: 8 characters of "DBPATH=/", 600 letters and "/db" make
        // 611. Its null in the table is a placeholder, not the expected result.
        if (c.text.size() > 600) {
            // A word of any length is read whole.
            EXPECT_EQ("/" + std::string(600, 'p'), show(got));
        } else {
            EXPECT_EQ(show(c.want), show(got));
        }
    }
    // "db/DBINFO" wins over "DBINFO".
    write("both/db/DBINFO", "DBPATH=/inner/db");
    write("both/DBINFO", "DBPATH=/outer/db");
    EXPECT_EQ("/inner", show(dbutils_ReadDbInfo(win("both").c_str())));
}

TEST_F(DbutilsTest, EntriesInTheMailbox) {
    routertest::Router router(home("router.err"));
    ASSERT_FALSE(router.address().empty());
    const std::string path = "C:\\repos\\one";
    EXPECT_EQ(nullptr, dbutils_GetServer(path.c_str()));
    ASSERT_EQ(1, dbutils_SetServer(path.c_str(), "http://srv:8080"));
    EXPECT_EQ("http://srv:8080", show(dbutils_GetServer(path.c_str())));
    // The path is taken as given: another spelling is another entry.
    EXPECT_EQ(nullptr, dbutils_GetServer("c:\\repos\\one"));
    // An empty entry is none.
    ASSERT_EQ(1, dbutils_SetServer(path.c_str(), ""));
    EXPECT_EQ(nullptr, dbutils_GetServer(path.c_str()));
    // The limit is inclusive: exactly DBUTILS_VALUE_MAX characters still come back whole.
    ASSERT_EQ(1, dbutils_SetServer(path.c_str(), std::string(DBUTILS_VALUE_MAX, 'v').c_str()));
    EXPECT_EQ(std::string(DBUTILS_VALUE_MAX, 'v'), show(dbutils_GetServer(path.c_str())));
    // Longer than the buffer: refused, never cut.
    ASSERT_EQ(1, dbutils_SetServer(path.c_str(), std::string(DBUTILS_VALUE_MAX + 1, 'v').c_str()));
    // The write above succeeded and the refusal shows on reading. A null from dbutils_GetServer
    // therefore does not prove that nothing was stored under the path.
    EXPECT_EQ(nullptr, dbutils_GetServer(path.c_str()));
    EXPECT_EQ(1, dbutils_RemoveServer(path.c_str()));
    EXPECT_EQ(nullptr, dbutils_GetServer(path.c_str()));

    // 511 characters are taken, 512 refused cleanly.
    const std::string p511(511, 'a'), p512(512, 'a');
    EXPECT_EQ(1, dbutils_SetServer(p511.c_str(), "s511"));
    EXPECT_EQ("s511", show(dbutils_GetServer(p511.c_str())));
    EXPECT_EQ(1, dbutils_RemoveServer(p511.c_str()));
    // All three calls turn down the 512-character path, so it is not shortened to the 511
    // characters that would fit.
    EXPECT_EQ(0, dbutils_SetServer(p512.c_str(), "s512"));
    EXPECT_EQ(nullptr, dbutils_GetServer(p512.c_str()));
    EXPECT_EQ(0, dbutils_RemoveServer(p512.c_str()));
    EXPECT_EQ(0, dbutils_SetServer(nullptr, "x"));
}

// Without a router a read gives null, just as a missing entry does, while a write reports 0.
// Standard output is captured only to keep it out of the test log.
TEST_F(DbutilsTest, NoRouterNoEntry) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, dbutils_GetServer("C:\\repos\\one"));
    EXPECT_EQ(0, dbutils_SetServer("C:\\repos\\one", "x"));
    testing::internal::GetCapturedStdout();
}

TEST_F(DbutilsTest, DefaultServerAddress) {
    // Only the port of the help address matters: the expected addresses below combine 8123 with
    // this machine's own name, not with "helphost".
    routertest::Router router(home("router.err"), {"--help-url", "http://helphost:8123"});
    ASSERT_FALSE(router.address().empty());
    const std::string host = rfc_host_name();
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(8123, dbutils_GetHelpUrl());

    // No server tool: "http".
    char buffer[200];
    ASSERT_EQ(0, dbutils_GetDefaultServer(buffer, sizeof buffer));
    EXPECT_EQ("http://" + host + ":8123", std::string(buffer));
    // The tool's first line, and the length when the buffer is too small.
    esdtest::install_helper(box_.home());
    setenv("VRKJAVA_SERVER_PROTOCOL", "https", 1);
    ASSERT_EQ(0, dbutils_GetDefaultServer(buffer, sizeof buffer));
    const std::string want = "https://" + host + ":8123";
    EXPECT_EQ(want, std::string(buffer));
    // A buffer of exactly the text's length has no room for the terminator, so the call returns
    // that length, without counting the terminator. With a four-letter host the address has 17
    // characters: 17 bytes are refused and 18 are enough.
    EXPECT_EQ(static_cast<int>(want.size()), dbutils_GetDefaultServer(buffer, want.size()));
    EXPECT_EQ(0, dbutils_GetDefaultServer(buffer, want.size() + 1));
    // The temporary files are gone.
    std::string temp = show(Path_GetTemp());
    std::string posix;
    // The temporary directory is given as a Windows path and has to be resolved to a host path
    // before it can be listed.
    ASSERT_EQ(0, host_resolve(temp.c_str(), HOST_PATH_LOOKUP, posix));
    for (const auto& e : std::filesystem::directory_iterator(posix)) {
        const std::string name = e.path().filename().string();
        // Matches "DB", six characters and ".txt", 12 in all. The size is tested first because
        // compare at position 8 would throw on a shorter name.
        EXPECT_FALSE(name.size() == 12 && name.compare(0, 2, "DB") == 0 && name.compare(8, 4, ".txt") == 0) << name;
    }

    // A registered server port comes first.
    char key[600];
    ASSERT_NE(nullptr, prod_GetProductRegKey(key, sizeof key));
    // Kept for the end of the test, since the registered port overrides the router's 8123 that the
    // earlier checks depend on.
    ASSERT_EQ(1, Registry_CreateKeyDefault(nullptr, HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, nullptr));
    uint32_t port = 9444;
    ASSERT_EQ(1, Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key, "ServerPort", REG_DWORD, &port, sizeof port));
    EXPECT_EQ(9444, dbutils_GetHelpUrl());
}

TEST_F(DbutilsTest, NoPortMeansNoAddress) {
    // The router runs and has an address, but its help text holds no port, so the failure comes
    // from the missing port and not from a missing router.
    routertest::Router router(home("router.err"), {"--help-url", "no port here"});
    ASSERT_FALSE(router.address().empty());
    EXPECT_EQ(-1, dbutils_GetHelpUrl());
    char buffer[200];
    std::string printed;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, dbutils_GetDefaultServer(buffer, sizeof buffer));
    // Both streams are joined, so the check does not depend on which of them carries the message.
    printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, printed.find("Cannot get server port number\n")) << printed;
}

}  // namespace dbutils_test
