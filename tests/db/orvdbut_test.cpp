// Database-server utilities: database names, the server name of this computer, the SQLHOSTS entries
// on the registry store, preparing the connection environment, the load command, the lock notice,
// the DBINFO reader and the password reset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "db/dbhooks.h"
#include "db/dbu.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"
#include "host/hostnet.h"
#include "host/hostreg.h"
#include "host/hostsys.h"
#include "platform/conint.h"
#include "platform/crypt.h"
#include "platform/env.h"
#include "platform/msgprint.h"
#include "platform/prod.h"
#include "platform/winsvc.h"
#include "support/build_paths.h"
#include "support/db_fixture.h"
#include "support/test_files.h"

namespace orvdbut_test {

const char kPassword[] = "s3cret-pw";
const char kSqlhosts[] = "SOFTWARE\\ORVANDEL\\SQLHOSTS\\";

// The length 10 is needed because a string built from the bare literal would end at its first zero
// byte. The record holds three fields, each closed by a zero: 4 + 6 + 10 = 20 bytes. It can be
// changed, because admin() reads it at the time of each call and a test may swap it.
std::string g_record = std::string("dom\0admin\0", 10) + kPassword + std::string("\0", 1);

// Returns 0 once the record is copied. If the record does not fit, it returns the size needed and
// leaves the buffer untouched. The copy goes by size and not by terminator, since the record has
// zero bytes inside it.
int admin(char* buffer, int size) {
    if (static_cast<int>(g_record.size()) > size) return static_cast<int>(g_record.size());
    std::memcpy(buffer, g_record.data(), g_record.size());
    return 0;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A value that is missing reads as "(none)" and one that is present but empty reads as "", so
// comparisons can tell the two apart. The SQLHOSTS test relies on this for OPTIONS.
std::string reg(const std::string& key, const char* name) {
    char buf[600] = "";
    if (!Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), name, buf, sizeof buf)) return "(none)";
    return buf;
}

// The key is created first so that the value has somewhere to go. An ASSERT in a void helper
// leaves only the helper: the calling test records the failure and carries on.
void set_reg(const std::string& key, const char* name, const char* value) {
    ASSERT_EQ(1, Registry_CreateKeyDefault(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS, nullptr));
    ASSERT_EQ(1, Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value));
}

// The path depends on the computer running the test, since its name is turned into a server name
// by prod_ServerName. EXPECT is used because ASSERT does not compile in a function that returns a
// value.
std::string environment_key() {
    std::string computer;
    EXPECT_EQ(0, host_get_computer_name(computer));
    return std::string("SOFTWARE\\ORVANDEL\\Varlin\\") + prod_ServerName(computer.c_str()) + "\\Environment";
}

// A product home of its own: VRK_HOME with orvandel/, the registry file, the command interpreter.
class OrvHome : public ::testing::Test {
protected:
    // The variables are set before reset(), so state dropped there is built again from this home
    // and not from the one of an earlier test.
    void SetUp() override {
        home_ = make_temp_dir("vrkorv");
        for (const char* d : {"orvandel", "etc", "bin/dbutil", "bin/util"})
            std::filesystem::create_directories(home_ + "/" + d);
        setenv("VRK_HOME", home_.c_str(), 1);
        setenv("VRK_HOST_REGISTRY", (home_ + "/etc/registry.hklm").c_str(), 1);
        setenv("VRK_HOST_CMD", (std::string(VRK_BIN_DIR) + "/cmd").c_str(), 1);
        setenv("VRK_DEBUG", "1", 1);
        reset();
    }
    // State is dropped while the home still exists, then the environment module once more after
    // the variables are gone. The error_code form of remove_all keeps a failed removal from
    // throwing out of the teardown.
    void TearDown() override {
        reset();
        for (const char* v : {"VRK_HOME", "VRK_HOST_REGISTRY", "VRK_HOST_CMD", "VRK_DEBUG", "ORACLE_HOME", "ORACLE_SID",
                              "REC", "READ_STDIN"})
            unsetenv(v);
        testhooks::env_reset();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    // Besides framing each test, this is called between the cases of a table to get back to the
    // unprepared state. Files below the home, the registry file among them, are not touched.
    void reset() {
        testhooks::sqlc_reset();
        testhooks::dbhooks_reset();
        testhooks::orvdbut_reset();
        testhooks::dbu_reset();
        testhooks::env_reset();
        testhooks::prod_reset();
        testhooks::hostreg_reset();
        testhooks::msgprint_reset();
        testhooks::conint_reset();
        // Has to come after dbhooks_reset(). A case that wants no administrator record must
        // therefore clear the hook after calling reset(), not before.
        dbhook_set_admin(admin);
    }
    // A stand-in program at a path below the home: records its arguments (one a line) in $REC.args
    // and, when READ_STDIN is set, its standard input in $REC.stdin.
    void stand_in(const std::string& rel, int status = 0) {
        const std::string path = home_ + "/" + rel;
        // The stream is a temporary, so the script is written out and closed before chmod and
        // before anything runs it. printf repeats its format for each argument, which gives one a
        // line. The "chatter" line lets a test check what becomes of the program's output.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$REC.args\"\n"
                               "if [ -n \"$READ_STDIN\" ]; then cat > \"$REC.stdin\"; fi\n"
                               "echo chatter\nexit "
                            << status << "\n";
        chmod(path.c_str(), 0755);
    }
    std::string home_;
};

TEST_F(OrvHome, DatabaseNameTable) {
    struct Case {
        const char* path;
        int size;
        const char* name;     // null: refused
        std::string message;  // the refusal's
    };
    // The name is the last part of the path, with either kind of slash and with a trailing one
    // ignored, then @ and the server. "proj1@srv" has 9 characters and needs 10 bytes with its
    // terminator, so size 10 is accepted and 9 refused. A bare drive root has no last part to use.
    const Case cases[] = {
        {"/data/proj1", 512, "proj1@srv", ""},
        {"C:\\data\\proj1\\", 512, "proj1@srv", ""},
        {"/data/proj1", 10, "proj1@srv", ""},
        {"/data/proj1", 9, nullptr, "Orvdbut_create_database_name: Bufsize too small for database name (9)\n"},
        {"C:\\", 512, nullptr, "Orvdbut_create_database_name: Bad database path: C:\\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        MessageCapture cap;
        char buf[512];
        const char* got = Orvdbut_create_database_name(c.path, "srv", buf, c.size);
        if (c.name) {
            ASSERT_NE(nullptr, got);
            EXPECT_STREQ(c.name, got);
        } else {
            EXPECT_EQ(nullptr, got);
            EXPECT_EQ(c.message, cap.text({3}));
        }
        // The trace line is expected for refused paths too, so it has to be printed before the
        // checks can return.
        EXPECT_NE(std::string::npos, cap.text({0}).find(std::string("Computing database name for ") + c.path +
                                                        ", server=srv\n"));
    }
}

TEST_F(OrvHome, ServerNameOfThisComputer) {
    // Letters become lower case and other characters an underscore, but a first character that is
    // not a letter becomes "a": "9-Build.Host" gives "a_build_host" and "_a" gives "aa". The 22
    // letters of the long name are cut to 18, ending at "r".
    const std::pair<const char*, const char*> names[] = {
        {"9-Build.Host", "a_build_host"}, {"BUILD01", "build01"}, {"ABCDEFGHIJKLMNOPQRSTUV", "abcdefghijklmnopqr"},
        {"x y", "x_y"},                   {"_a", "aa"},           {"Z", "z"},
    };
    for (const auto& [computer, server] : names) EXPECT_STREQ(server, prod_ServerName(computer)) << computer;

    // The default server: the one this computer runs, else the registry's main machine.
    char server[64], host[64];
    MessageCapture cap;
    // The registry is still empty here, so neither source of a default server exists. The steps
    // below add the main machine first and the local server second.
    EXPECT_EQ(nullptr, Orvdbut_dflt_server(server, sizeof server, host, sizeof host));
    EXPECT_NE(std::string::npos, cap.text({3}).find("Cannot get default server from the registry.\n"));
    char key[600];
    ASSERT_NE(nullptr, prod_GetProductRegKey(key, sizeof key));
    set_reg(key, "RegMachineName", "mainsrv");
    set_reg(std::string(kSqlhosts) + "mainsrv", "HOST", "mainhost");
    cap.clear();
    ASSERT_NE(nullptr, Orvdbut_dflt_server(server, sizeof server, host, sizeof host));
    EXPECT_STREQ("mainsrv", server);
    EXPECT_STREQ("mainhost", host);
    EXPECT_NE(std::string::npos, cap.text({0}).find("Using main server, mainsrv, as default for server.\n"));
    // The main machine's entries stay in place, so getting "localsrv" now shows that the local
    // server takes precedence over them.
    set_reg(environment_key(), "ORVANDELSERVER", "localsrv");
    set_reg(std::string(kSqlhosts) + "localsrv", "HOST", "localhost");
    cap.clear();
    ASSERT_NE(nullptr, Orvdbut_dflt_server(server, sizeof server, host, sizeof host));
    EXPECT_STREQ("localsrv", server);
    EXPECT_STREQ("localhost", host);
    EXPECT_NE(std::string::npos, cap.text({0}).find("Local machine is ORVANDEL Varlin server.\n"));
}

TEST_F(OrvHome, SqlhostsEntriesOnTheRegistryStore) {
    const std::string key = std::string(kSqlhosts) + "srv";
    auto values = [&] {
        return reg(key, "HOST") + "|" + reg(key, "PROTOCOL") + "|" + reg(key, "SERVICE") + "|" + reg(key, "OPTIONS");
    };
    // A new key gets all four values.
    EXPECT_EQ(1, orvdbut_set_sqlhosts("srv", "HostA"));
    // The closing bar is followed by nothing because OPTIONS exists with an empty value. Had it
    // not been written, the text would end in "(none)".
    EXPECT_EQ("HostA|vlsoctcp|turbo|", values());
    // A host that differs only in case is left alone; another one is written.
    EXPECT_EQ(1, orvdbut_set_sqlhosts("srv", "HOSTA"));
    EXPECT_EQ("HostA|vlsoctcp|turbo|", values());
    EXPECT_EQ(1, orvdbut_set_sqlhosts("srv", "hostb"));
    EXPECT_EQ("hostb|vlsoctcp|turbo|", values());
    // An existing key gets its missing values; the others stay as they are.
    const std::string other = std::string(kSqlhosts) + "other";
    // Only SERVICE exists beforehand. "mine" has to survive while HOST, PROTOCOL and OPTIONS are
    // filled in around it.
    set_reg(other, "SERVICE", "mine");
    EXPECT_EQ(1, orvdbut_set_sqlhosts("other", "h"));
    EXPECT_EQ("h|vlsoctcp|mine|", reg(other, "HOST") + "|" + reg(other, "PROTOCOL") + "|" + reg(other, "SERVICE") + "|" +
                                      reg(other, "OPTIONS"));
    char host[64];
    EXPECT_EQ(1, orvdbut_server_host("srv", host, sizeof host));
    EXPECT_STREQ("hostb", host);
    // A registry that cannot be written.
    std::ofstream(home_ + "/plain") << "x";
    setenv("VRK_HOST_REGISTRY", (home_ + "/plain/registry").c_str(), 1);
    testhooks::hostreg_reset();
    MessageCapture cap;
    EXPECT_EQ(0, orvdbut_set_sqlhosts("srv", "h"));
    EXPECT_EQ("Could not open or create the registry key SOFTWARE\\ORVANDEL in HKEY_LOCAL_MACHINE.\n", cap.text({3}));
    // Without an entry the host is the registry's main machine, which is missing here too.
    cap.clear();
    EXPECT_EQ(0, orvdbut_server_host("nosuch", host, sizeof host));
    EXPECT_NE(std::string::npos, cap.text({3}).find("Cannot get name of main database server computer.\n"));
    EXPECT_NE(std::string::npos, cap.text({3}).find("The installation for server \"nosuch\" is not complete.  Check to see "
                                                     "if \"nosuch\" is a valid Kso Dunmarre Vantrel server for your system.\n"));
}

TEST_F(OrvHome, PreparesTheConnectionEnvironment) {
    set_reg(std::string(kSqlhosts) + "srv", "HOST", "dbhost");
    set_reg(environment_key(), "ORVANDELSERVER", "localsrv");
    set_reg(std::string(kSqlhosts) + "localsrv", "HOST", "localhost");
    set_reg(std::string(kSqlhosts) + "another", "HOST", "otherhost");
    struct Case {
        const char* name;
        const char* server;
        const char* host;
    };
    // "db@SRV" names its server, which is put in lower case before it is looked up and exported.
    // "db" has no server part, so the default applies, here the local server from the environment
    // key.
    for (const Case& c : {Case{"db@SRV", "srv", "dbhost"}, Case{"db", "localsrv", "localhost"}}) {
        SCOPED_TRACE(c.name);
        // Without this the second case would start with a connection already prepared by the
        // first. The SQLHOSTS entries set above are in the registry file and remain.
        reset();
        MessageCapture cap;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(1, orvdbut_init_db_server(c.name));
        const std::string streams = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.server, sqlc::env_value("ORVANDELSERVER"));
        EXPECT_EQ(c.host, sqlc::env_value("WIN32HOST"));
        EXPECT_EQ("dom\\admin", sqlc::env_value("WIN32USER"));
        EXPECT_EQ(kPassword, sqlc::env_value("WIN32PASS"));
        // The message shows the server as given, before it is put in lower case. For "db", index 2
        // is the terminating zero, so the test on that character stays within the string.
        EXPECT_NE(std::string::npos, cap.text({0}).find(std::string("Server name in orvdbut_init_db_server is ") +
                                                         (c.name[2] == '@' ? "SRV" : c.server) + ".\n"));
        EXPECT_NE(std::string::npos, cap.text({0}).find("Kso Dunmarre Vantrel Admin User: dom\\admin\n"));
        // The password is in no message and on no stream.
        EXPECT_EQ(std::string::npos, cap.text().find(kPassword));
        EXPECT_EQ(std::string::npos, streams.find(kPassword));
        EXPECT_EQ(std::string::npos, slurp(home_ + "/etc/registry.hklm").find(kPassword));
        // The test itself wrote only HOST for these servers, so finding PROTOCOL shows that the
        // preparation also completes the SQLHOSTS entry.
        EXPECT_EQ("vlsoctcp", reg(std::string(kSqlhosts) + c.server, "PROTOCOL"));
        // Prepared once per server: the same server again asks nothing more, another server gets
        // its own host, and coming back gives the first one's again.
        dbhook_set_admin(nullptr);
        EXPECT_EQ(1, orvdbut_init_connection(c.server));
        dbhook_set_admin(admin);
        EXPECT_EQ(1, orvdbut_init_connection("another"));
        EXPECT_EQ("another", sqlc::env_value("ORVANDELSERVER"));
        EXPECT_EQ("otherhost", sqlc::env_value("WIN32HOST"));
        EXPECT_EQ(1, orvdbut_init_connection(c.server));
        EXPECT_EQ(c.server, sqlc::env_value("ORVANDELSERVER"));
        EXPECT_EQ(c.host, sqlc::env_value("WIN32HOST"));
    }
}

TEST_F(OrvHome, FailedPreparationsAreTriedAgain) {
    set_reg(std::string(kSqlhosts) + "srv", "HOST", "dbhost");
    // The record is shared by the whole program, so it is put back after the loop. The checks in
    // the loop are EXPECTs, which do not leave the test early and skip that step.
    const std::string good = g_record;
    struct Case {
        std::string record;  // "" : no record at all
        std::string message;
    };
    // The cases are no record at all, a 512-byte record whose password has no closing zero (10 +
    // 502), and a record that stops after three characters with no terminator.
    const Case cases[] = {
        {"", "Could not determine user name of product administrator.\n"},
        {std::string("dom\0admin\0", 10) + std::string(502, 'p'), "Could not retrieve password of product administrator.\n"},
        {std::string("dom", 3), "Could not determine user name of product administrator.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        reset();
        g_record = c.record;
        if (c.record.empty()) dbhook_set_admin(nullptr);
        MessageCapture cap;
        EXPECT_EQ(0, orvdbut_init_db_server("db@srv"));
        // Comparing with 0 requires the specific cause to be the first error; the general message
        // about the database follows it.
        EXPECT_EQ(0u, cap.text({3}).find(c.message));
        EXPECT_NE(std::string::npos,
                  cap.text({3}).find("Could not create connection initilization structures for database db@srv.\n"));
    }
    g_record = good;
    // The environment cannot be put (no orvandel directory): not prepared, so a later call works.
    reset();
    std::filesystem::remove_all(home_ + "/orvandel");
    MessageCapture cap;
    EXPECT_EQ(0, orvdbut_init_connection("srv"));
    EXPECT_NE(std::string::npos, cap.text({3}).find("Orvandel database path"));
    cap.clear();
    // An empty server name is refused while nothing is prepared, but accepted at the end of the
    // test once "srv" is. The order of these calls is what tells the two apart.
    EXPECT_EQ(0, orvdbut_init_connection(""));
    EXPECT_EQ("A database server was not specified to set up connection information.  Cannot continue.\n", cap.text({3}));
    std::filesystem::create_directories(home_ + "/orvandel");
    EXPECT_EQ(1, orvdbut_init_connection("srv"));
    EXPECT_EQ(1, orvdbut_init_connection(""));  // prepared: nothing more is asked
}

TEST_F(OrvHome, LoadCommandForms) {
    stand_in("bin/dbutil/vrkdb_load_orv", 1);  // fails, so the load stops after running it
    set_reg(std::string(kSqlhosts) + "srv", "HOST", "localhost");
    // The real unpacker is linked in, so the compressed case checks the bytes that come through
    // the pipe and not just the shape of the command.
    std::filesystem::create_symlink(std::string(VRK_BIN_DIR) + "/vrk_unzip", home_ + "/bin/util/vrk_unzip");
    const std::string rec = home_ + "/rec";
    setenv("REC", rec.c_str(), 1);
    const std::string text = "@control|id|info\n1|5.0.1\n";
    std::ofstream(home_ + "/in.unl") << text;
    gzFile gz = gzopen((home_ + "/in.unl.gz").c_str(), "wb");
    ASSERT_NE(nullptr, gz);
    gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    gzclose(gz);
    struct Case {
        std::string input;
        int compressed;
        bool reads;        // the stand-in reads its standard input
        std::string form;  // the command's shape: U unpacker, L loader
    };
    const Case cases[] = {
        {home_ + "/in.unl.gz", 1, true, "U < in | L name"},
        {home_ + "/in.unl", 0, true, "L name < in"},
        {"stdin", 0, false, "L name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        // Records of the previous case are removed, so a loader that was not run cannot pass on
        // old files.
        std::filesystem::remove(rec + ".args");
        std::filesystem::remove(rec + ".stdin");
        // With the input "stdin" nothing is redirected and the loader would inherit the test's own
        // standard input. Reading that could wait forever, so the variable is cleared for this
        // case.
        if (c.reads) setenv("READ_STDIN", "1", 1);
        else unsetenv("READ_STDIN");
        MessageCapture cap;
        EXPECT_EQ(0, Orvdbut_load("/data/proj1", "srv", c.input.c_str(), c.compressed));
        EXPECT_EQ("Loading database.\n", cap.text({1}));
        EXPECT_EQ("vrkdb_load_orv.exe ended with status 1.\nCannot load database.\n", cap.text({3}));
        // The loader makes the database under its loading name.
        EXPECT_EQ("proj1.load@srv\n", slurp(rec + ".args"));
        if (c.reads) {
            EXPECT_EQ(text, slurp(rec + ".stdin"));
        }
        // The command line as printed.
        const std::string all = cap.text({0});
        const size_t at = all.find("About to execute command: ");
        ASSERT_NE(std::string::npos, at);
        // 26 is the length of "About to execute command: ", so the line starts right after that
        // text and runs up to the line break.
        std::string line = all.substr(at + 26, all.find('\n', at) - at - 26);
        const bool unzip = line.find("vrk_unzip.exe < ") != std::string::npos && line.find(" | ") != std::string::npos;
        EXPECT_EQ(c.compressed == 1, unzip) << line;
        // The printed command carries the .exe suffix, although the program files set up in this
        // home have none.
        EXPECT_NE(std::string::npos, line.find("vrkdb_load_orv.exe proj1.load@srv")) << line;
        EXPECT_EQ(c.form == "L name < in", line.find("proj1.load@srv < ") != std::string::npos) << line;
    }
    // An interrupt cancels the load before anything runs.
    std::filesystem::remove(rec + ".args");
    interrupt_set();
    MessageCapture cap;
    EXPECT_EQ(0, Orvdbut_load("/data/proj1", "srv", "stdin", 0));
    EXPECT_EQ("Database load canceled.\n", cap.text({3}));
    EXPECT_FALSE(std::filesystem::exists(rec + ".args"));
    // The interrupt flag outlives the call that saw it. Left set, it would cancel the loads below
    // before they reach their check for missing programs.
    interrupt_clear();
    // Missing programs.
    std::filesystem::remove(home_ + "/bin/util/vrk_unzip");
    cap.clear();
    // "x.gz" does not exist either, but the missing unpacker is reported. The last call is
    // uncompressed, so it does not need the unpacker, and only the missing loader can stop it.
    EXPECT_EQ(0, Orvdbut_load("/data/proj1", "srv", "x.gz", 1));
    EXPECT_NE(std::string::npos, cap.text({3}).find("vrk_unzip.exe does not exist.\n"));
    std::filesystem::remove(home_ + "/bin/dbutil/vrkdb_load_orv");
    cap.clear();
    EXPECT_EQ(0, Orvdbut_load("/data/proj1", "srv", "stdin", 0));
    EXPECT_NE(std::string::npos, cap.text({3}).find("vrkdb_load_orv.exe does not exist.\n"));
}

TEST_F(OrvHome, LockNotice) {
    stand_in("bin/vrk");
    const std::string rec = home_ + "/rec";
    setenv("REC", rec.c_str(), 1);
    MessageCapture cap;
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, orvdbut_lock_message("/data/proj1", "dbload"));
    // The script prints "chatter" when it runs, so an empty capture shows that the output was
    // really discarded.
    EXPECT_EQ("", testing::internal::GetCapturedStdout());  // its output goes to nul
    // The double quotes reach the program as part of the last argument, and the question mark
    // arrives as it is, not expanded to file names.
    EXPECT_EQ("message\n-d\n?\n\"The proj1 database is being locked for the dbload command.\"\n", slurp(rec + ".args"));
    EXPECT_EQ("Sending the locking database message.\n", cap.text({1}));
    // Writing the script again replaces the old one. Any status other than 0 should count as a
    // failure to send; 3 is used here.
    stand_in("bin/vrk", 3);
    cap.clear();
    EXPECT_EQ(0, orvdbut_lock_message("/data/proj1", "dbload"));
    EXPECT_EQ("Cannot send database lock message.\n", cap.text({3}));
    std::filesystem::remove(home_ + "/bin/vrk");
    cap.clear();
    EXPECT_EQ(0, orvdbut_lock_message("/data/proj1", "dbload"));
    EXPECT_NE(std::string::npos, cap.text({3}).find("vrk.exe does not exist.\n"));
}

TEST_F(OrvHome, DbinfoValues) {
    struct Case {
        const char* text;
        const char* value;  // of ORACLE_HOME; null: none
    };
    // The name must match a whole word: neither ORACLE_HOMEX nor XORACLE_HOME counts, and the
    // search goes on past such a near match. White space around the equals sign is optional and
    // may include line breaks, but the sign itself is required.
    const Case cases[] = {
        {"ORACLE_HOME = /x\n", "/x"},
        {"ORACLE_HOME=/x\n", "/x"},
        {"ORACLE_HOME =/x\n", "/x"},
        {"ORACLE_HOME= /x\n", "/x"},
        {"ORACLE_HOME\n=\n/x\n", "/x"},
        {"ORACLE_HOMEX=/y\nORACLE_HOME=/x\n", "/x"},
        {"XORACLE_HOME=/y\n", nullptr},
        {"ORACLE_HOME /x\n", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FILE* f = std::tmpfile();
        // After writing, the file position is at the end and is not moved back here, so
        // orvdbut_file_value has to start from the beginning by itself.
        std::fputs(c.text, f);
        char value[64] = "";
        const int rc = orvdbut_file_value(f, "ORACLE_HOME", value, sizeof value);
        std::fclose(f);
        EXPECT_EQ(c.value ? 1 : 0, rc);
        if (c.value) {
            EXPECT_STREQ(c.value, value);
        }
    }
    const std::string d = home_ + "/repo";
    std::filesystem::create_directories(d);
    MessageCapture cap;
    EXPECT_EQ(0, orvdbut_read_dbinfo(d.c_str()));
    EXPECT_NE(std::string::npos, cap.text({3}).find("DBINFO. to read\n"));
    // Both values are required. With ORACLE_HOME alone the call fails and names the missing
    // ORACLE_SID.
    std::ofstream(d + "/DBINFO") << "ORACLE_HOME = /opt/ora\n";
    cap.clear();
    EXPECT_EQ(0, orvdbut_read_dbinfo(d.c_str()));
    EXPECT_NE(std::string::npos, cap.text({3}).find("ORACLE_SID does not exist in "));
    std::ofstream(d + "/DBINFO") << "ORACLE_HOME = /opt/ora\nORACLE_SID=orcl\n";
    cap.clear();
    EXPECT_EQ(1, orvdbut_read_dbinfo(d.c_str()));
    // The values are put into the environment of this process, which is why TearDown clears both
    // names.
    EXPECT_STREQ("/opt/ora", getenv("ORACLE_HOME"));
    EXPECT_STREQ("orcl", getenv("ORACLE_SID"));
    EXPECT_NE(std::string::npos, cap.text({0}).find("set ORACLE_SID to orcl\n"));
}

TEST_F(OrvHome, CheckHost) {
    std::string own, ip;
    // The own address is looked up at run time. A machine whose name has no IPv4 address cannot
    // make the comparison, so the test is skipped there.
    if (!host_local_name(own) || host_ipv4_address(own.c_str(), ip) != 1) GTEST_SKIP() << "no address for this host";
    set_reg(std::string(kSqlhosts) + "here", "HOST", own.c_str());
    set_reg(std::string(kSqlhosts) + "there", "HOST", ip == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2");
    MessageCapture cap;
    EXPECT_EQ(1, orvdbut_check_host("db", "here"));
    EXPECT_NE(std::string::npos, cap.text({0}).find("vrk_host IP address = " + ip + "\n"));
    cap.clear();
    EXPECT_EQ(0, orvdbut_check_host("db", "there"));
    EXPECT_NE(std::string::npos, cap.text({3}).find("Must be run on host '127.0.0."));
}

TEST(OrvdbutCrypt, EncryptPassword) {
    MessageCapture cap;
    char out[65];
    ASSERT_EQ(1, dbu_encrypt_password(out, sizeof out, "proj1"));
    // The five characters of "proj1" become ten, and the terminator makes 11 bytes. That is why
    // the call with size 10 at the end is refused with "10 -> 11".
    EXPECT_EQ(10u, std::strlen(out));
    CryptConf* conf = crypt_get_conf(1);
    size_t n = std::strlen(out);
    // Decryption works in place: n goes in as the length of the scrambled text and comes out as
    // the length of the plain one. The string is then built from that length and does not depend
    // on a terminator.
    crypt_decrypt(conf, out, &n, sizeof out);
    crypt_free_conf(conf);
    EXPECT_EQ("proj1", std::string(out, n));
    EXPECT_EQ(0, dbu_encrypt_password(out, 10, "proj1"));
    EXPECT_EQ("Encrypt: Buffer to small 10 -> 11!\n", cap.text({3}));
}

// The password reset runs ALTER USER, which only a server backend can do.
class OrvReset : public DbTest {};

TEST_P(OrvReset, PasswordResetOnTheServer) {
    // The last part of this directory, "repo", is the user name expected in the messages. The
    // database to open is taken from the file db/orvandeldb written below it.
    const std::string d = dir() + "/repo";
    std::filesystem::create_directories(d + "/db");
    std::ofstream(d + "/db/orvandeldb") << dbname() << "\n";
    // The fixture's connection is closed first, so the reset opens the database itself and the
    // later check that nothing is open concerns its own connection.
    dbu_close();
    MessageCapture cap;
    const int rc = orvdbut_reset_password(d.c_str());
    if (sqlc::backend_name() == "sqlite") {
        EXPECT_EQ(0, rc);
        EXPECT_EQ("Failed to alter password of user repo\n", cap.text({3}));
    }
    // These checks stand outside the branch: the progress messages and the closing of the database
    // are expected even where the ALTER USER fails.
    EXPECT_NE(std::string::npos, cap.text({1}).find("reset the password of user repo\nClosing database.\n"));
    EXPECT_EQ(0, dbu_is_open());
    char scrambled[65];
    ASSERT_EQ(1, dbu_encrypt_password(scrambled, sizeof scrambled, "repo"));
    // Searches the messages of every kind, so the scrambled password may not show up even in debug
    // output or in the text of a failed statement.
    EXPECT_EQ(std::string::npos, cap.text().find(scrambled));
}

INSTANTIATE_DB_TESTS(OrvReset);

}  // namespace orvdbut_test
