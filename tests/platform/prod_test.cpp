// Installation and product information: the home and its directories, the files under it, the
// branding texts, the registry values, the search path and the database server's version.
#include "platform/prod.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../support/prefs_sandbox.h"
#include "host/hostfold.h"
#include "host/hostreg.h"
#include "host/hostsys.h"
#include "platform/env.h"
#include "platform/msgprint.h"
#include "platform/path.h"
#include "platform/pathfs.h"
#include "platform/pref.h"
#include "platform/winsvc.h"
#include "support/build_paths.h"

namespace prod_test {

std::vector<std::pair<int, std::string>>& Messages() {
    // A static inside the function is built on first use, so the order in which static objects are
    // set up does not matter.
    static std::vector<std::pair<int, std::string>> m;
    return m;
}

void Capture(const void* text, int type) {
    // Types from 6 upwards are dropped before the pointer is treated as a string; for the rest the
    // type is kept beside the text, since tests check both.
    if (type < 6) Messages().emplace_back(type, static_cast<const char*>(text));
}

// Building a std::string from a null pointer is undefined. The marker also keeps null apart from
// an empty answer, which several tests depend on.
std::string Show(const char* r) { return r != nullptr ? r : "<null>"; }

class ProdTest : public testing::Test {
protected:
    // The environment is arranged first and Reset comes after it, so answers remembered from an
    // earlier test do not outlive the change. Capturing starts last, with an empty list.
    void SetUp() override {
        unsetenv("VRK_HOST_SYSNAME");
        setenv("VRK_HOME", box_.Posix("home").c_str(), 1);
        setenv("USERPROFILE", box_.Posix("user").c_str(), 1);
        setenv("VRK_HOST_REGISTRY", box_.Posix("registry.hklm").c_str(), 1);
        // These names may be set on the machine running the tests, and they would mix with values
        // the tests expect from the registry or set themselves.
        for (const char* n : {"ORVANDELDIR", "ORVANDELSERVER", "VNCONFIG", "ORVANDELSQLHOSTS", "REGMACHINE",
                              "VNSTAT_STANDIN_TEXT", "VNSTAT_STANDIN_VERSION"})
            unsetenv(n);
        Reset();
        Messages().clear();
        message_set_output(Capture);
    }
    void TearDown() override {
        Reset();
        testhooks::msgprint_reset();
        unsetenv("VRK_HOST_REGISTRY");
    }
    // The modules remember answers once given. Tests call this in the middle as well, after
    // changing a file, a variable or the registry, to make the next call look again.
    static void Reset() {
        testhooks::env_reset();
        testhooks::pref_reset();
        testhooks::prod_reset();
        testhooks::hostreg_reset();
        testhooks::winsvc_reset();
    }
    static void SetText(const std::string& key, const char* name, const char* value) {
        // The key has to exist before a value is set in it. The ASSERT_ macros here end this
        // helper only, not the test that called it.
        ASSERT_EQ(Registry_CreateKeyDefault(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS, nullptr), 1);
        ASSERT_EQ(Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value), 1);
    }
    static std::string EnvironmentKey() {
        // The key contains the computer's name turned into a server name, so the tests work it out
        // on the machine they run on instead of fixing it.
        std::string computer;
        EXPECT_EQ(host_get_computer_name(computer), 0);
        return std::string("SOFTWARE\\ORVANDEL\\Varlin\\") + prod_ServerName(computer.c_str()) + "\\Environment";
    }
    // Records the database server's installation at T:\orv.
    void RecordServer(bool with_tool) {
        std::string key = EnvironmentKey();
        SetText(key, "ORVANDELDIR", "T:\\orv");
        // Left empty on purpose: the environment then gets the computer's name instead, as
        // DatabaseServerEnvironment checks.
        SetText(key, "ORVANDELSERVER", "");
        SetText(key, "VNCONFIG", "vnconfig.srv");
        SetText(key, "ORVANDELSQLHOSTS", "\\\\hosts");
        SetText(key, "REGMACHINE", "REGBOX");
        // Most uses of the server's record need only the registry. For the version, a link puts
        // the build's vnstat where the recorded directory leads, T:\orv\bin.
        if (with_tool) {
            std::filesystem::create_directories(box_.Posix("orv/bin"));
            std::filesystem::create_symlink(std::string(VRK_BIN_DIR) + "/vnstat", box_.Posix("orv/bin/vnstat"));
        }
    }
    PrefsSandbox box_;
};

TEST_F(ProdTest, HomeFromTheProgramPath) {
    struct Case {
        const char* exe;
        const char* home;
    };
    const Case cases[] = {
        {"T:\\h\\bin\\util\\engine.exe", "T:\\h"},
        {"T:\\h\\bin\\engine.exe", "T:\\h"},
        {"T:\\h\\Bin\\sub\\engine.exe", "T:\\h"},
        {"T:\\x\\tools\\engine.exe", "T:\\x"},
        {"T:\\engine.exe", "T:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe);
        // The call for the row before exported VRK_HOME. Left in place, it would be taken as the
        // home and the program path would not be looked at.
        unsetenv("VRK_HOME");
        Reset();
        testhooks::prod_set_exe_path(c.exe);
        EXPECT_EQ(Show(prod_GetHome()), c.home);
        EXPECT_EQ(Show(Env_Get("VRK_HOME")), c.home);  // exported
    }

    // Without the program's path: the current directory.
    unsetenv("VRK_HOME");
    Reset();
    // An empty path stands for a program path that cannot be found out.
    testhooks::prod_set_exe_path("");
    std::string cwd = Path_MakeAbsolute("");
    EXPECT_EQ(Show(prod_GetHome()), cwd);

    // A home already set is taken as it is.
    setenv("VRK_HOME", box_.Posix("home").c_str(), 1);
    Reset();
    testhooks::prod_set_exe_path("T:\\x\\tools\\engine.exe");
    // The program path would give T:\x, so this answer shows that the variable wins. The
    // directories below are built from it.
    EXPECT_EQ(Show(prod_GetHome()), "T:\\home");
    EXPECT_EQ(Show(prod_GetBindir()), "T:\\home\\bin");
    EXPECT_EQ(Show(prod_GetDbutildir()), "T:\\home\\bin\\dbutil");
    EXPECT_EQ(Show(prod_GetUtildir()), "T:\\home\\bin\\util");
    EXPECT_EQ(Show(prod_GetOrvandelDir()), "T:\\home\\orvandel\\bin");
}

TEST_F(ProdTest, FilesUnderTheHome) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string release, schema, patches, buildnum;
    };
    // Without files the built-in answers appear. The schema version falls back to the release in
    // the home, as "6.1" in the second row shows, but not to a release file beside the program:
    // the last row gives 8.0 and still 5.0.1. White space at the end is cut off, while the line
    // break inside "p1\np2" stays, and a file of blanks counts as missing.
    const std::vector<Case> cases = {
        {"nothing", {}, "5.0.1", "5.0.1", "", "0000"},
        {"release with blank lines", {{"home/etc/release", "6.1\n\n \n"}}, "6.1", "6.1", "", "0000"},
        {"blank release", {{"home/etc/release", " \n\t\r\n"}}, "5.0.1", "5.0.1", "", "0000"},
        {"all files",
         {{"home/etc/release", "6.1"},
          {"home/etc/dbschema.ver", "7.2 \n"},
          {"home/etc/patches.txt", "p1\np2\n"},
          {"home/lib/buildnum", "1234\r\n"}},
         "6.1", "7.2", "p1\np2", "1234"},
        {"release beside the program", {{"prog/release", "8.0\n"}}, "8.0", "5.0.1", "", "0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The files of the row before must go, or they would answer for the ones this row leaves
        // out.
        std::filesystem::remove_all(box_.Posix("home"));
        std::filesystem::remove_all(box_.Posix("prog"));
        for (const auto& f : c.files) box_.Write(f.first, f.second);
        Reset();
        testhooks::prod_set_exe_path("T:\\prog\\engine.exe");
        EXPECT_EQ(Show(prod_GetVersion(0)), c.release);
        EXPECT_EQ(Show(prod_GetVersion(1)), c.schema);
        EXPECT_EQ(Show(prod_GetVersion(3)), c.patches);
        EXPECT_EQ(Show(prod_GetBuildnum(0)), c.buildnum);
    }

    // Answers are kept once given.
    box_.Write("home/etc/release", "9.9\n");
    // 8.0 is the answer from the last row of the table. The new file is not looked at until a
    // reset.
    EXPECT_EQ(Show(prod_GetVersion(0)), "8.0");

    // This call reads the file afresh, so it sees the 9.9 that prod_GetVersion does not. The text
    // belongs to the caller, who frees it.
    char* t = prod_ReadHomeFile("etc", "release");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "9.9");
    std::free(t);
    EXPECT_EQ(prod_ReadHomeFile("etc", "missing"), nullptr);
    box_.Write("home/etc/empty", "");
    // An empty file gives null just like a missing one, so callers have one case to handle.
    EXPECT_EQ(prod_ReadHomeFile("etc", "empty"), nullptr);
}

TEST_F(ProdTest, BrandingAndPrintTexts) {
    box_.Write("home/etc/release", "6.1\n");
    box_.Write("home/lib/buildnum", "0042\n");
    EXPECT_STREQ(prod_GetProductName(), "Kso Dunmarre Vantrel");
    EXPECT_EQ(Show(prod_GetReleaseInfoForPrint()), "Kso Dunmarre Vantrel Release 6.1.0042 ");
    ASSERT_EQ(pref_Set("Branding", "Product_name", "Brand", 0), 1);
    ASSERT_EQ(pref_Set("Branding", "Product_version", "2.0", 0), 1);
    EXPECT_STREQ(prod_GetProductName(), "Brand");
    // The preference replaces the release number; the build number still comes from its file.
    EXPECT_EQ(Show(prod_GetReleaseInfoForPrint()), "Brand Release 2.0.0042 ");
    // An empty preference counts as none, and the built-in name returns.
    ASSERT_EQ(pref_Set("Branding", "Product_name", "", 0), 1);
    EXPECT_STREQ(prod_GetProductName(), "Kso Dunmarre Vantrel");

    char line[64];
    // The Product_version preference is still 2.0 at this point, yet the line says 6.1: it uses
    // the release itself and leaves out the build number.
    EXPECT_EQ(Show(prod_GetReleaseLine(line, sizeof line)), "Kso Dunmarre Vantrel Release 6.1 ");
    char small[33];  // the line (33 characters) fits, its terminator does not
    errno = 0;
    EXPECT_EQ(prod_GetReleaseLine(small, sizeof small), nullptr);
    EXPECT_EQ(errno, E2BIG);

    char legal[1024];
    ASSERT_NE(prod_JoinLegalLines(legal, sizeof legal), nullptr);
    std::string joined;
    for (const char* const* l = prod_GetLegalLines(); *l != nullptr; ++l) joined += std::string(*l) + "\n";
    EXPECT_EQ(legal, joined);
    // The size equals the number of characters, which leaves no byte for the terminator, so the
    // call must refuse.
    EXPECT_EQ(prod_JoinLegalLines(legal, joined.size()), nullptr);
    EXPECT_NE(std::string(prod_GetRestrictedInfoForPrint()).find("RESTRICTED RIGHTS"), std::string::npos);

    EXPECT_EQ(prod_GetCopyrightInfoForPrint(), nullptr);
    EXPECT_EQ(prod_GetDefaultDbms(), nullptr);
    box_.Write("home/etc/copyright", "(c) Morvanthe\n");
    box_.Write("home/lib/DEFAULT_DBMS", "orvandel \n");
    // The files were written after the first questions had been answered, so those answers are
    // dropped before asking again.
    testhooks::prod_reset();
    EXPECT_EQ(Show(prod_GetCopyrightInfoForPrint()), "(c) Morvanthe");
    EXPECT_EQ(Show(prod_GetDefaultDbms()), "orvandel");
}

TEST_F(ProdTest, DbmsAuthentication) {
    // Setting the mode writes a file into this directory, so it has to exist. Without the file the
    // answer is "external".
    std::filesystem::create_directories(box_.Posix("home/etc"));
    EXPECT_STREQ(prod_GetDbmsAuthent(), "external");
    // 1 stands for "database" and 0 for "external". The file changes at once, but an answer
    // already given is kept until the reset.
    ASSERT_EQ(prod_SetDbmsAuthent(1), 1);
    EXPECT_EQ(box_.Read("home/etc/DBMS_AUTHENT"), "database");
    EXPECT_STREQ(prod_GetDbmsAuthent(), "external");  // the answer given stays
    testhooks::prod_reset();
    EXPECT_STREQ(prod_GetDbmsAuthent(), "database");
    ASSERT_EQ(prod_SetDbmsAuthent(0), 1);
    EXPECT_EQ(box_.Read("home/etc/DBMS_AUTHENT"), "external");

    std::filesystem::remove_all(box_.Posix("home/etc"));
    // With the directory gone the file cannot be opened. The call returns 0 and prints one message
    // of type 3 naming the full path.
    EXPECT_EQ(prod_SetDbmsAuthent(0), 0);
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].first, 3);
    EXPECT_EQ(Messages()[0].second, "Unable to open T:\\home\\etc\\DBMS_AUTHENT.\n");
}

TEST_F(ProdTest, KindsAreTheCallersObligation) {
    // EXPECT_DEATH runs the statement in a child process and matches what it prints to stderr, so
    // the abort does not end the test run. Valid kinds are 0 to 3 for the version, 0 for the build
    // number, and 0 or 1 for the authentication.
    EXPECT_DEATH(prod_GetVersion(4), "Assertion failed: .*file src/prod");
    EXPECT_DEATH(prod_GetVersion(-1), "file src/prod");
    EXPECT_DEATH(prod_GetBuildnum(1), "file src/prod");
    EXPECT_DEATH(prod_SetDbmsAuthent(2), "file src/prod");
    EXPECT_DEATH(prod_GetRegMachineName(nullptr, 10), "file src/prod");
}

TEST_F(ProdTest, ServerNames) {
    struct Case {
        const char* computer;
        const char* server;
    };
    // Letters become lower case, and characters other than letters and digits become "_". A first
    // character that is not a letter is replaced by "a", so "9LIVES" gives "alives" and "-X" gives
    // "ax". The result is cut at 18 characters: of the 22 letters in the last row, a to r remain.
    const Case cases[] = {
        {"BUILDHOST", "buildhost"},       {"9LIVES", "alives"},      {"WEB-01", "web_01"},
        {"a_b.c d", "a_b_c_d"},           {"-X", "ax"},              {"", ""},
        {"ABCDEFGHIJKLMNOPQRSTUV", "abcdefghijklmnopqr"},
    };
    for (const Case& c : cases) EXPECT_STREQ(prod_ServerName(c.computer), c.server) << c.computer;
}

TEST_F(ProdTest, SearchPath) {
    struct Case {
        const char* what;
        const char* before;  // null: unset
        const char* after;   // null: left as it was
        const char* message;  // printed with type 3 when the search path is refused
    };
    // The path is left alone if both directories already stand at its front, compared without
    // regard to case, slash direction or a closing backslash. If they are missing, both are put in
    // front. A path with fewer than two elements is refused, with a message naming the step that
    // failed.
    const Case cases[] = {
        {"ordered", "T:\\home\\bin;T:\\home\\orvandel\\bin;T:\\other", "T:\\home\\bin;T:\\home\\orvandel\\bin;T:\\other", nullptr},
        {"other spelling", "t:\\HOME\\bin\\;T:/home/orvandel/bin", "t:\\HOME\\bin\\;T:/home/orvandel/bin", nullptr},
        {"neither", "T:\\other;T:\\more", "T:\\home\\bin;T:\\home\\orvandel\\bin;T:\\other;T:\\more", nullptr},
        {"one element", "T:\\home\\bin", nullptr, "Env_GetPathNext(T:\\home\\bin) failed.\n"},
        {"empty", "", nullptr, "Env_GetPathFirst() failed.\n"},
        {"unset", nullptr, nullptr, "Env_Get(PATH) failed.\n"},
    };
    // The loop changes the search path of the test process itself, so a copy is put back at the
    // end for later tests. A copy is needed because the text getenv points to may change with the
    // variable.
    std::string saved = getenv("PATH") != nullptr ? getenv("PATH") : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A success is remembered for the whole process, so without this only the first row would
        // do any work.
        Reset();
        Messages().clear();
        if (c.before != nullptr) ASSERT_EQ(Env_Set("PATH", c.before), 1);
        else Env_Unset("PATH");
        if (c.message != nullptr) {
            EXPECT_EQ(prod_SetPath(), 0);
            ASSERT_EQ(Messages().size(), 1u);
            EXPECT_EQ(Messages()[0], std::make_pair(3, std::string(c.message)));
            // A refused path must be left exactly as it was, or unset if it was unset.
            EXPECT_EQ(Show(Env_Get("PATH")), Show(c.before));
            // A refusal is not remembered: the next call looks again.
            ASSERT_EQ(Env_Set("PATH", "T:\\other;T:\\more"), 1);
            EXPECT_EQ(prod_SetPath(), 1);
            EXPECT_EQ(Show(Env_Get("PATH")), "T:\\home\\bin;T:\\home\\orvandel\\bin;T:\\other;T:\\more");
            continue;
        }
        EXPECT_EQ(prod_SetPath(), 1);
        EXPECT_TRUE(Messages().empty());
        EXPECT_EQ(Show(Env_Get("PATH")), c.after);
        // Once per process.
        ASSERT_EQ(Env_Set("PATH", "T:\\other"), 1);
        EXPECT_EQ(prod_SetPath(), 1);
        EXPECT_EQ(Show(Env_Get("PATH")), "T:\\other");
    }
    setenv("PATH", saved.c_str(), 1);
}

TEST_F(ProdTest, RegistryValues) {
    box_.Write("home/etc/release", "6.1\n");
    char key[128];
    ASSERT_NE(prod_GetProductRegKey(key, sizeof key), nullptr);
    // The release is the last part of the key, which is why the release file is written first.
    // Another release would look under another key.
    EXPECT_STREQ(key, "Software\\Morvanthe\\CM Vantrel\\6.1");
    EXPECT_EQ(prod_GetProductRegKey(nullptr, 10), nullptr);
    EXPECT_EQ(prod_GetProductRegKey(key, 10), nullptr);

    char name[16] = "";
    // No key has been created yet. A missing port is -1, and a missing name gives 0.
    EXPECT_EQ(prod_GetServerPort(), -1);
    EXPECT_EQ(prod_GetRegMachineName(name, sizeof name), 0);

    ASSERT_EQ(Registry_CreateKeyDefault(nullptr, HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS, nullptr), 1);
    uint32_t port = 8123;
    // A number needs its size passed along. For text the argument is left out.
    ASSERT_EQ(Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key, "ServerPort", REG_DWORD, &port, sizeof port), 1);
    ASSERT_EQ(Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key, "RegMachineName", REG_SZ, "MAIN1"), 1);
    EXPECT_EQ(prod_GetServerPort(), 8123);
    ASSERT_EQ(prod_GetRegMachineName(name, sizeof name), 1);
    EXPECT_STREQ(name, "MAIN1");
    // "MAIN1" has 5 characters and needs 6 bytes with its terminator.
    EXPECT_EQ(prod_GetRegMachineName(name, 6), 1);
    EXPECT_EQ(prod_GetRegMachineName(name, 5), 0);  // no room for the terminator
    EXPECT_EQ(prod_GetRegMachineName(name, 0), 0);
}

TEST_F(ProdTest, DatabaseServerEnvironment) {
    RecordServer(false);
    std::string computer;
    ASSERT_EQ(host_get_computer_name(computer), 0);
    EXPECT_EQ(Show(prod_GetInfdir()), "T:\\orv");
    // The values go from the registry into the environment, where the following lines check them
    // one by one.
    ASSERT_EQ(Prod_Set_Orvandel_Env(), 1);
    EXPECT_EQ(Show(Env_Get("ORVANDELDIR")), "T:\\orv");
    EXPECT_EQ(Show(Env_Get("ORVANDELSERVER")), computer);  // empty in the registry
    EXPECT_EQ(Show(Env_Get("VNCONFIG")), "vnconfig.srv");
    EXPECT_EQ(Show(Env_Get("ORVANDELSQLHOSTS")), "\\\\hosts");
    EXPECT_EQ(Show(Env_Get("REGMACHINE")), "REGBOX");

    // The server's name fits 16 characters; a longer one cannot be read.
    std::string key = EnvironmentKey();
    // This name has exactly 16 characters, the one tried next has 17.
    SetText(key, "ORVANDELSERVER", "sixteen_chars_ok");
    ASSERT_EQ(Prod_Set_Orvandel_Env(), 1);
    EXPECT_EQ(Show(Env_Get("ORVANDELSERVER")), "sixteen_chars_ok");
    SetText(key, "ORVANDELSERVER", "seventeen_chars_x");
    Messages().clear();
    EXPECT_EQ(Prod_Set_Orvandel_Env(), 0);
    ASSERT_FALSE(Messages().empty());
    // The last message names the value at which the call stopped.
    EXPECT_EQ(Messages().back(), std::make_pair(0, std::string("Registry_Read failed on key ORVANDELSERVER\n")));

    // A missing value stops at its name.
    SetText(key, "ORVANDELSERVER", "");
    // Deleting the key takes its values with it. With ORVANDELDIR alone put back, the first read
    // succeeds and the second, for ORVANDELSERVER, is the one reported.
    ASSERT_EQ(Registry_DeleteKey(nullptr, HKEY_LOCAL_MACHINE, key.c_str()), 1);
    SetText(key, "ORVANDELDIR", "T:\\orv");
    Messages().clear();
    EXPECT_EQ(Prod_Set_Orvandel_Env(), 0);
    EXPECT_EQ(Messages().back(), std::make_pair(0, std::string("Registry_Read failed on key ORVANDELSERVER\n")));
}

TEST_F(ProdTest, DatabaseServerVersion) {
    host_set_path_fallback(hostfold_fallback);  // "vnstat.exe" finds the stand-in "vnstat"
    RecordServer(true);
    // The vnstat program from the build takes its version from this variable, so the test knows
    // what must be found in its output.
    setenv("VNSTAT_STANDIN_VERSION", "11.50.FC3", 1);
    EXPECT_EQ(Show(prod_GetVersion(2)), "11.50.FC3");
    unsetenv("VNSTAT_STANDIN_VERSION");
    EXPECT_EQ(Show(prod_GetVersion(2)), "11.50.FC3");  // computed once
    EXPECT_EQ(Show(Env_Get("REGMACHINE")), "REGBOX");  // the server's environment was set

    // Output without a version.
    Reset();
    // The tool runs this time but prints no version. That gives an empty text with ENOEXEC, while
    // a tool that cannot be found gives ENOENT below.
    setenv("VNSTAT_STANDIN_TEXT", "Shared memory not initialized", 1);
    errno = 0;
    EXPECT_EQ(Show(prod_GetVersion(2)), "");
    EXPECT_EQ(errno, ENOEXEC);
    setenv("VNSTAT_STANDIN_TEXT", "Version", 1);  // no blank after it
    Reset();
    errno = 0;
    EXPECT_EQ(Show(prod_GetVersion(2)), "");
    EXPECT_EQ(errno, ENOEXEC);
    unsetenv("VNSTAT_STANDIN_TEXT");

    // No tool, and no server recorded.
    std::filesystem::remove(box_.Posix("orv/bin/vnstat"));
    // The version found before is remembered, so a reset must come before each new question.
    Reset();
    errno = 0;
    EXPECT_EQ(Show(prod_GetVersion(2)), "");
    EXPECT_EQ(errno, ENOENT);
    // Without the registry file no server is recorded, and the directory is an empty text, not
    // null. The version fails with the same ENOENT as for a missing tool.
    std::filesystem::remove(box_.Posix("registry.hklm"));
    Reset();
    errno = 0;
    EXPECT_EQ(Show(prod_GetInfdir()), "");
    EXPECT_EQ(Show(prod_GetVersion(2)), "");
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace prod_test
