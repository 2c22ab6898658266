// Preferences of the process: defaults, layering of the system and user files, writing back,
// terminal-mode keys, the user file's name and the database path.
#include "platform/pref.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/prefs_sandbox.h"
#include "host/hostsys.h"
#include "platform/env.h"
#include "platform/prod.h"

namespace {

// Tests prepare the system file as home/etc/vrk.ini and the user file as user/vrk.ini. VRK_HOME
// and USERPROFILE, set in SetUp, lead the code under test to them.
class PrefTest : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("VRK_HOST_SYSNAME");
        // pref_SetFileName puts this variable into the real environment, so a name left by an
        // earlier test has to be removed.
        unsetenv("VRK_PREF_FILE");
        setenv("VRK_HOME", box_.Posix("home").c_str(), 1);
        setenv("USERPROFILE", box_.Posix("user").c_str(), 1);
        // Comes after the environment changes, so that nothing remembered from the old values
        // survives into the test.
        Reset();
    }
    void TearDown() override { Reset(); }
    // Clears the modules' state, including the terminal mode set through prod_SetModeTty.
    // Environment variables are left to the caller.
    static void Reset() {
        testhooks::env_reset();
        testhooks::pref_reset();
        testhooks::prod_reset();
    }
    // Copies the null-terminated array of "key=value" strings before pref_FreeEntries releases it.
    // A section that does not exist is expected to give an empty array, not a null pointer.
    static std::vector<std::string> Pairs(const char* section) {
        std::vector<std::string> out;
        char** pairs = pref_GetPairs(section);
        EXPECT_NE(pairs, nullptr);
        if (pairs == nullptr) return out;
        for (char** p = pairs; *p != nullptr; ++p) out.emplace_back(*p);
        pref_FreeEntries(pairs);
        return out;
    }
    // Turns a null result into a visible text, so a missing key can be told from one whose value
    // is empty, and no std::string is built from null.
    static std::string Get(const char* section, const char* key) {
        const char* v = pref_Get(section, key);
        return v != nullptr ? v : "<null>";
    }
    PrefsSandbox box_;
};

TEST_F(PrefTest, DefaultsThenSystemFileThenUserFile) {
    box_.Write("home/etc/vrk.ini", "verbosity = 1\nsys_only = s\nfocus_asm = sys\n[Branding]\nProduct_name = Brand\n");
    box_.Write("user/vrk.ini", "verbosity = 2\nuser_only = u\n");
    // The arguments are triples of section, key and value, closed by a null pointer.
    ASSERT_EQ(pref_Init("Options", "focus_asm", "caller", "Options", "from_caller", "c", nullptr), 1);

    // Later layers win, in the order defaults, caller's values, system file, user file. Here the
    // default "0" becomes 1 and then 2.
    EXPECT_EQ(Get("Options", "verbosity"), "2");
    // Section and key names are matched without regard to case.
    EXPECT_EQ(Get("options", "SYS_ONLY"), "s");
    EXPECT_EQ(Get("Options", "user_only"), "u");
    EXPECT_EQ(Get("Options", "focus_asm"), "sys");  // the caller's value lost to the system file
    EXPECT_EQ(Get("Options", "from_caller"), "c");
    EXPECT_EQ(Get("Options", "database"), "/database");
    // This default exists with an empty value. A missing key would give "<null>".
    EXPECT_EQ(Get("Options", "initial_role"), "");
    EXPECT_EQ(Get("Branding", "Product_name"), "Brand");
    // Neither the variable nor the %s places are expanded when the value is read.
    EXPECT_EQ(Get("Startup information", "Command"), "${VRK_HOME}/bin/util/vrk_seng %s %s %s %s");
    EXPECT_EQ(Get("UNIX information", "User"), Env_GetUserName());
    EXPECT_EQ(Get("Engine environment variables", "VRK_HOME"), "/home");  // T:\home without its drive
    host_utsname u;
    ASSERT_EQ(host_uname(u), 0);
    EXPECT_EQ(Get("Options", "engine_host"), u.nodename);
    EXPECT_EQ(pref_GetInteger("Options", "Proj.width"), 610);
    EXPECT_EQ(pref_GetBoolean("Options", "remote_client"), 1);
    EXPECT_EQ(pref_GetType("Options", "kq_only_mode"), 2);
    EXPECT_EQ(pref_GetType("Options", "Hist.height"), 4);
    EXPECT_EQ(pref_GetType("Options", "make_format"), 1);
    // 0 is the type of a key that does not exist.
    EXPECT_EQ(pref_GetType("Options", "nothing"), 0);
    EXPECT_EQ(pref_IsThere("Options", "DefaultFontHeight"), 1);

    // The defaults come in their order, sections where first named.
    EXPECT_STREQ(pref_GetOffsetName("Options", 0), "database");
    // Offsets count from 0. pref_GetOffset gives the whole "key=value" text, while the Name and
    // Value forms give one half of it.
    EXPECT_STREQ(pref_GetOffset("Startup information", 0), "EngineType=NT");
    EXPECT_STREQ(pref_GetOffsetValue("Startup information", 1), "${VRK_HOME}/bin/util/vrk_seng %s %s %s %s");
    EXPECT_EQ(pref_GetEntries("UNIX information"), 2);
    // pref_Init also publishes the user file's name in the environment.
    const char* file = Env_Get("VRK_PREF_FILE");
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file, "T:\\user\\vrk.ini");
    EXPECT_STREQ(testhooks::pref_file_name(), "T:\\user\\vrk.ini");
}

TEST_F(PrefTest, WriteKeepsOnlyUserFileAndPersistedEntries) {
    box_.Write("home/etc/vrk.ini", "sys_only = s\n");
    box_.Write("user/vrk.ini", "; my settings\nverbosity = 2\n[Mine]\nk = v\n");
    ASSERT_EQ(pref_Init(nullptr), 1);
    // The last argument decides about saving: 1 marks the entry as persisted and 0 does not. With
    // 2, a changed value becomes persisted and an unchanged one keeps the standing it had.
    ASSERT_EQ(pref_Set("Options", "kept", "1", 1), 1);
    ASSERT_EQ(pref_Set("Options", "not_kept", "1", 0), 1);
    ASSERT_EQ(pref_SetBoolean("Options", "sys_only", 1, 2), 1);  // changed: now the user's
    ASSERT_EQ(pref_SetInteger("Options", "verbosity", 2, 2), 1);  // unchanged: still the user's

    ASSERT_EQ(pref_Write(""), 1);
    // not_kept is left out. Lines ahead of any section header belong to [Options], so the header
    // now appears and the comment line moves below it.
    const std::string expected = "[Options]\n; my settings\nkept = 1\nsys_only = TRUE\nverbosity = 2\n\n[Mine]\nk = v\n";
    EXPECT_EQ(box_.Read("user/vrk.ini"), expected);
    ASSERT_EQ(pref_Write(PrefsSandbox::Win("other.ini").c_str()), 1);
    EXPECT_EQ(box_.Read("other.ini"), expected);
    ASSERT_EQ(pref_Set("Options", "more", "x", 1), 1);
    // Null means the user file, just as the empty string did. Writing to other.ini in between did
    // not redirect later writes.
    ASSERT_EQ(pref_Write(nullptr), 1);
    EXPECT_EQ(box_.Read("user/vrk.ini"), "[Options]\n; my settings\nkept = 1\nsys_only = TRUE\nverbosity = 2\nmore = x\n\n[Mine]\nk = v\n");
}

TEST_F(PrefTest, TerminalModeKeysHideOthersForGetOnly) {
    ASSERT_EQ(pref_Set("Options", "x", "7", 0), 1);
    ASSERT_EQ(pref_Set("Options", "Cli.x", "TRUE", 0), 1);
    // With the four characters of "Cli." this makes 255, the longest combined key that is looked
    // up. The 252-character key below makes 256, so its plain value is returned.
    std::string longkey(251, 'k');
    ASSERT_EQ(pref_Set("Options", longkey.c_str(), "plain", 0), 1);
    ASSERT_EQ(pref_Set("Options", ("Cli." + longkey).c_str(), "cli", 0), 1);
    std::string longer(252, 'k');
    ASSERT_EQ(pref_Set("Options", longer.c_str(), "plain", 0), 1);
    ASSERT_EQ(pref_Set("Options", ("Cli." + longer).c_str(), "cli", 0), 1);

    EXPECT_EQ(Get("Options", "x"), "7");
    prod_SetModeTty(1);
    EXPECT_EQ(Get("Options", "x"), "TRUE");
    EXPECT_EQ(Get("Options", "X"), "TRUE");
    // The typed getters skip the "Cli." entry and read the plain "7", although pref_Get now gives
    // "TRUE".
    EXPECT_EQ(pref_GetInteger("Options", "x"), 7);
    EXPECT_EQ(pref_GetBoolean("Options", "x"), 0);
    // The default applies only to an absent key. x exists and "7" does not count as true, so the
    // result is 0, while the missing y gives the default 1.
    EXPECT_EQ(pref_GetBooleanDefault("Options", "x", 1), 0);
    EXPECT_EQ(pref_GetBooleanDefault("Options", "y", 1), 1);
    EXPECT_EQ(Get("Options", longkey.c_str()), "cli");
    EXPECT_EQ(Get("Options", longer.c_str()), "plain");
    EXPECT_EQ(Get("Options", "missing"), "<null>");
    prod_SetModeTty(2);  // only 1 is terminal mode
    EXPECT_EQ(Get("Options", "x"), "7");
}

TEST_F(PrefTest, UserFileName) {
    // USERPROFILE and HOME both unset: the root of drive C:.
    unsetenv("USERPROFILE");
    // Copied into a string before unsetenv, because the pointer from getenv may not stay valid
    // afterwards. HOME is put back below.
    std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
    unsetenv("HOME");
    Reset();
    ASSERT_EQ(pref_SetFileName(nullptr), 1);
    EXPECT_STREQ(testhooks::pref_file_name(), "C:\\vrk.ini");
    EXPECT_STREQ(Env_Get("VRK_PREF_FILE"), "C:\\vrk.ini");
    // The process environment holds the POSIX form, while Env_Get translates it back to the drive
    // form.
    EXPECT_STREQ(getenv("VRK_PREF_FILE"), "/vrk.ini");
    if (!home.empty()) setenv("HOME", home.c_str(), 1);

    // A given path is made absolute.
    Reset();
    // "a\.." cancels out, leaving T:\b\my.ini. The published name is the resolved one too.
    ASSERT_EQ(pref_SetFileName("T:\\a\\..\\b\\my.ini"), 1);
    EXPECT_STREQ(testhooks::pref_file_name(), "T:\\b\\my.ini");
    EXPECT_STREQ(Env_Get("VRK_PREF_FILE"), "T:\\b\\my.ini");

    // Too long: refused, the name stays.
    errno = 0;
    EXPECT_EQ(pref_SetFileName(("T:\\" + std::string(520, 'n')).c_str()), 0);
    EXPECT_STREQ(testhooks::pref_file_name(), "T:\\b\\my.ini");
}

TEST_F(PrefTest, AChangedFileNameIsSeenInTheEnvironmentAtOnce) {
    // Asked before it is set, then after each change, without a reset in between.
    EXPECT_EQ(Env_Get("VRK_PREF_FILE"), nullptr);
    // Returning to the first name catches an answer kept from an earlier round. Each name is asked
    // for twice, so a repeated lookup is checked as well as the first.
    for (const char* name : {"T:\\one.ini", "T:\\two.ini", "T:\\one.ini"}) {
        ASSERT_EQ(pref_SetFileName(name), 1);
        for (int ask = 0; ask < 2; ++ask) EXPECT_STREQ(Env_Get("VRK_PREF_FILE"), name) << ask;
    }
}

TEST_F(PrefTest, EngineHomeWithoutDrive) {
    struct Case {
        const char* home;
        const char* expected;
    };
    // Only a single letter before the colon is a drive and is dropped: "opt:" and "1:" stay.
    // Backslashes become slashes, a share keeps both leading ones, and a bare "C:" leaves an empty
    // string, not null.
    const Case cases[] = {
        {"C:\\opt\\vrk", "/opt/vrk"},
        {"d:\\Vrk Home\\x", "/Vrk Home/x"},
        {"\\\\srv\\share\\vrk", "//srv/share/vrk"},
        {"/opt/vrk", "/opt/vrk"},
        {"opt:x", "opt:x"},
        {"1:\\x", "1:/x"},
        {"C:", ""},
    };
    for (const Case& c : cases) {
        const char* r = testhooks::pref_engine_home(c.home);
        ASSERT_NE(r, nullptr) << c.home;
        EXPECT_STREQ(r, c.expected) << c.home;
    }
    // The limit applies after the drive is removed: these 514 characters leave 512 and pass, and
    // one more leaves 513 and fails with E2BIG.
    std::string ok = "C:" + std::string(512, 'a');
    EXPECT_NE(testhooks::pref_engine_home(ok.c_str()), nullptr);
    errno = 0;
    EXPECT_EQ(testhooks::pref_engine_home((ok + "a").c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
}

TEST_F(PrefTest, StoreExistsWithoutInitButReadsNoFile) {
    box_.Write("home/etc/vrk.ini", "sys_only = s\n");
    box_.Write("user/vrk.ini", "user_only = u\n");
    // The first access creates the store with its defaults, without pref_Init. That is why
    // VRK_HOME stands before the newly added VRK_DEBUG below.
    ASSERT_EQ(pref_Set("Engine environment variables", "VRK_DEBUG", "1", 0), 1);
    EXPECT_EQ(Pairs("Engine environment variables"),
              (std::vector<std::string>{"VRK_HOME=/home", "VRK_DEBUG=1"}));
    EXPECT_EQ(Get("Options", "sys_only"), "<null>");
    EXPECT_EQ(Get("Options", "user_only"), "<null>");
    // The built-in default, since neither file has been read yet.
    EXPECT_EQ(Get("Options", "verbosity"), "0");
    EXPECT_TRUE(Pairs("No such section").empty());

    // pref_Init keeps what was set and reads the files over it.
    ASSERT_EQ(pref_Init(nullptr), 1);
    EXPECT_EQ(Get("Engine environment variables", "VRK_DEBUG"), "1");
    EXPECT_EQ(Get("Options", "sys_only"), "s");
    EXPECT_EQ(Get("Options", "user_only"), "u");
}

TEST_F(PrefTest, FixDatabasePath) {
    ASSERT_EQ(pref_FixDatabasePath(), 1);
    EXPECT_EQ(Get("Options", "database"), "/database/db");
    ASSERT_EQ(pref_FixDatabasePath(), 1);  // already there
    // A value that already ends in "/db" is not extended again.
    EXPECT_EQ(Get("Options", "database"), "/database/db");
    // Persisted, and written as the database directory itself.
    ASSERT_EQ(pref_Write(PrefsSandbox::Win("w.ini").c_str()), 1);
    // The "/db" ending is cut off on writing, so the file keeps the plain directory. The other
    // defaults are not persisted and do not appear.
    EXPECT_EQ(box_.Read("w.ini"), "[Options]\ndatabase = /database\n");

    ASSERT_EQ(pref_Set("Options", "database", "D:\\repo\\DB", 0), 1);
    ASSERT_EQ(pref_FixDatabasePath(), 1);
    // The check for the ending respects case: "DB" does not count as "db", so "/db" is still
    // added.
    EXPECT_EQ(Get("Options", "database"), "D:\\repo\\DB/db");

    // Without a "database" entry nothing happens.
    PrefSection* s = pref_find_section(testhooks::pref_store(), "Options");
    ASSERT_EQ(pref_remove_entry(s, "database"), 1);
    // A missing entry counts as success, and the call must not create one.
    EXPECT_EQ(pref_FixDatabasePath(), 1);
    EXPECT_EQ(pref_IsThere("Options", "database"), 0);
}

}  // namespace
