// The registry tool against the registry file the engine reads: what it sets, the engine finds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/hostreg.h"
#include "support/tool_run.h"

namespace vrkreg_test {

// Checks the vrkreg tool from both sides of one registry file: the tool runs as a child process
// and writes, and the test then reads the file through the engine's hostreg calls and through the
// tool's own output. Both sides meet through VRK_HOST_REGISTRY, which SetUp points into the test's
// own box before it resets the in-process registry, so each test begins with no keys.
struct Vrkreg : testing::Test {
    ToolBox box;
    std::string reg;
    void SetUp() override {
        reg = box.path("registry.hklm");
        setenv("VRK_HOST_REGISTRY", reg.c_str(), 1);
        testhooks::hostreg_reset();
    }
    // `args` goes into the shell line as it stands, so a caller puts its own single quotes around
    // key paths with backslashes or blanks.
    int vrkreg(const std::string& args, std::string* out = nullptr) const {
        return box.run("'" + ToolBox::bin("vrkreg") + "' " + args, out);
    }
};

TEST_F(Vrkreg, SetsWhatTheEngineReads) {
    std::string out;
    EXPECT_EQ(0, vrkreg("list", &out));
    EXPECT_EQ("(no keys)\n", out);
    EXPECT_FALSE(std::filesystem::exists(reg));  // looking made nothing
    EXPECT_EQ(0, vrkreg("file", &out));
    EXPECT_EQ(reg + "\n", out);

    ASSERT_EQ(0, vrkreg("set 'SOFTWARE\\ORVANDEL\\SQLHOSTS\\pg' PROTOCOL=postgresql HOST=/tmp/pg.sock SERVICE=5432",
                        &out))
        << out;
    ASSERT_EQ(0, vrkreg("set --dword 'HKLM\\Software\\Morvanthe\\CM Vantrel' ServerPort=0x1f90", &out)) << out;

    // The engine's side of the file.
    HKEY key = nullptr;
    // Opened in other letter case than it was set in: key lookup must not depend on case.
    ASSERT_EQ(HOSTREG_OK, hostreg_open_key(HKEY_LOCAL_MACHINE, "software\\orvandel\\sqlhosts\\PG", KEY_READ, &key));
    char text[64] = {};
    uint32_t type = 0, size = sizeof text;
    ASSERT_EQ(HOSTREG_OK, hostreg_query_value(key, "Host", &type, text, &size));
    EXPECT_EQ(REG_SZ, type);
    // The path has 12 characters, and the size handed back counts the ending NUL too, hence 13.
    EXPECT_EQ(std::string("/tmp/pg.sock", 13), std::string(text, size));  // with its terminator
    hostreg_close_key(key);
    ASSERT_EQ(HOSTREG_OK, hostreg_open_key(HKEY_LOCAL_MACHINE, "Software\\Morvanthe\\CM Vantrel", KEY_READ, &key));
    uint32_t port = 0;
    // The text query left 13 in `size`; it must state the room in `port` again before the next
    // query.
    size = sizeof port;
    ASSERT_EQ(HOSTREG_OK, hostreg_query_value(key, "ServerPort", &type, &port, &size));
    EXPECT_EQ(REG_DWORD, type);
    EXPECT_EQ(8080u, port);
    hostreg_close_key(key);

    EXPECT_EQ(0, vrkreg("get 'HKEY_LOCAL_MACHINE\\SOFTWARE\\ORVANDEL\\SQLHOSTS\\pg' HOST", &out));
    EXPECT_EQ("/tmp/pg.sock\n", out);
    EXPECT_EQ(0, vrkreg("list 'SOFTWARE\\ORVANDEL'", &out));
    EXPECT_EQ("SOFTWARE\\ORVANDEL\n"
              "SOFTWARE\\ORVANDEL\\SQLHOSTS\n"
              "SOFTWARE\\ORVANDEL\\SQLHOSTS\\pg\n"
              "    PROTOCOL = postgresql\n"
              "    HOST = /tmp/pg.sock\n"
              "    SERVICE = 5432\n",
              out);
    EXPECT_EQ(0, vrkreg("list", &out));
    // The key was set as "Software", but the first set had already made "SOFTWARE", and that
    // spelling stays. The number given as 0x1f90 is listed in decimal, 8080.
    EXPECT_NE(std::string::npos, out.find("SOFTWARE\\Morvanthe\\CM Vantrel\n    ServerPort = 8080  (dword)\n")) << out;

    EXPECT_EQ(0, vrkreg("delete 'SOFTWARE\\ORVANDEL\\SQLHOSTS\\pg' SERVICE", &out)) << out;
    // Status 0 here shows that deleting a value leaves its key in place.
    EXPECT_EQ(0, vrkreg("list 'SOFTWARE\\ORVANDEL\\SQLHOSTS\\pg'", &out));
    EXPECT_EQ(std::string::npos, out.find("SERVICE")) << out;
}

TEST_F(Vrkreg, RefusalsAndWrongCommandLines) {
    std::string out;
    ASSERT_EQ(0, vrkreg("set 'A\\B' X=1", &out)) << out;
    struct Case {
        const char* args;
        int status;
        const char* says;  // a text of the output
    };
    // Status 1 is for a well-formed command that cannot be carried out, 2 for a command line that
    // is wrong in itself. 4294967296 is 2^32, one past the largest dword.
    const Case cases[] = {
        {"get 'A\\B' NOSUCH", 1, "vrkreg: A\\B NOSUCH: not found"},
        {"get 'A\\C' X", 1, "vrkreg: A\\C: not found"},
        {"delete A", 1, "refused"},  // it has a subkey
        {"delete 'A\\B' NOSUCH", 1, "not found"},
        {"set 'A\\B' novalue", 2, "not NAME=VALUE"},
        {"set --dword 'A\\B' N=-1", 2, "not NAME=NUMBER"},
        {"set --dword 'A\\B' N=4294967296", 2, "not NAME=NUMBER"},
        {"set HKLM X=1", 2, "usage"},
        {"", 2, "usage"},
        {"frobnicate", 2, "usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(c.status, vrkreg(c.args, &out));
        EXPECT_NE(std::string::npos, out.find(c.says)) << out;
    }
    // Nothing of the refused commands reached the file.
    EXPECT_EQ(0, vrkreg("list", &out));
    EXPECT_EQ("A\nA\\B\n    X = 1\n", out);
}

}  // namespace vrkreg_test
