// The environment boundary: case-insensitive names, empty values, path-valued variables.
#include "host/hostenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "host/hostpath.h"

namespace {

// Checks the engine's view of environment variables against the real process environment. Many
// tests write through one side, host_setenv or plain setenv, and read through the other: Get gives
// the engine's answer, Raw the stored bytes. SetUp maps a temporary directory as drive D:, so
// path-valued variables have a known root to translate against. The process environment outlives a
// single test, so SetUp also clears the three test spellings before each one starts.
class HostEnvTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "hostenv_XXXXXX";
        // mkdtemp overwrites the X's in place, so it needs a writable buffer that ends in a null
        // byte.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        char real[PATH_MAX];
        // Symbolic links are resolved because later checks compare stored values with sandbox_ as
        // plain text.
        ASSERT_NE(realpath(buf.data(), real), nullptr);
        sandbox_ = real;
        setenv("VRK_HOST_DRIVES", ("D=" + sandbox_).c_str(), 1);
        // The reset has to follow setenv, because the drive table is read once and would otherwise
        // keep its earlier contents.
        testhooks::hostpath_reset();
        for (const char* n : {"VrkEnvTest", "VRKENVTEST", "vrkenvtest"}) unsetenv(n);
    }
    void TearDown() override {
        // rmdir removes only an empty directory; that is enough here, since the tests store path
        // names below the sandbox but create nothing in it.
        rmdir(sandbox_.c_str());
        unsetenv("VRK_HOST_DRIVES");
        testhooks::hostpath_reset();
    }
    // A zero return shows as "<unset>", so a missing variable and an empty one look alike through
    // this helper.
    static std::string Get(const char* name) {
        std::string v;
        return host_getenv(name, v) ? v : "<unset>";
    }
    // Plain getenv matches the exact spelling, which lets a test see which case variant really
    // holds the value.
    static std::string Raw(const char* name) {
        const char* v = getenv(name);
        return v != nullptr ? v : "<unset>";
    }
    std::string sandbox_;
};

TEST_F(HostEnvTest, NamesIgnoreCaseAndKeepTheirSpelling) {
    setenv("VrkEnvTest", "one", 1);
    EXPECT_EQ(Get("VRKENVTEST"), "one");
    EXPECT_EQ(Get("vrkenvtest"), "one");
    std::string spelling;
    ASSERT_EQ(host_env_spelling("VRKENVTEST", spelling), 1);
    EXPECT_EQ(spelling, "VrkEnvTest");

    // Setting through another spelling updates the existing entry: VrkEnvTest becomes "two" and no
    // separate VRKENVTEST appears.
    ASSERT_EQ(host_setenv("VRKENVTEST", "two"), 0);
    EXPECT_EQ(Raw("VrkEnvTest"), "two");
    EXPECT_EQ(Raw("VRKENVTEST"), "<unset>");

    // The result is 1 when something was removed and 0 when there was nothing to remove.
    EXPECT_EQ(host_unsetenv("vrkEnvTEST"), 1);
    EXPECT_EQ(Raw("VrkEnvTest"), "<unset>");
    EXPECT_EQ(host_unsetenv("VrkEnvTest"), 0);
    EXPECT_EQ(host_env_spelling("VrkEnvTest", spelling), 0);
}

TEST_F(HostEnvTest, ChangesAreCounted) {
    // The counter may already have moved before this test, so only differences from this reading
    // are checked.
    const unsigned long c0 = host_env_changes();
    ASSERT_EQ(host_setenv("VrkEnvTest", "1"), 0);
    EXPECT_EQ(host_env_changes(), c0 + 1);
    ASSERT_EQ(host_unsetenv("VRKENVTEST"), 1);
    EXPECT_EQ(host_env_changes(), c0 + 2);
    setenv("VRKENVTEST", "a", 1);  // outside the engine: not counted
    unsetenv("VRKENVTEST");
    EXPECT_EQ(host_env_changes(), c0 + 2);
}

TEST_F(HostEnvTest, AMarkHoldsUntilAVariableIsAddedOrRemoved) {
    // Each change below, made after a mark was taken, moves it; nothing else does.
    struct Case {
        const char* what;
        // Lambdas without captures convert to plain function pointers, and the void return type
        // lets ASSERT_EQ be used inside them.
        void (*before)();
        void (*change)();
        bool holds;
    } cases[] = {
        {"nothing", [] {}, [] {}, true},
        {"a value replaced in place",
         [] {
             setenv("VRKENVTEST", "a", 1);
             setenv("VrkEnvTest2", "z", 1);
         },
         [] { setenv("VRKENVTEST", "b", 1); }, true},
        {"the engine sets", [] {}, [] { ASSERT_EQ(host_setenv("VrkEnvTest", "1"), 0); }, false},
        {"the engine unsets", [] { setenv("VRKENVTEST", "a", 1); }, [] { host_unsetenv("VRKENVTEST"); },
         false},
        {"setenv adds", [] {}, [] { setenv("VRKENVTEST", "a", 1); }, false},
        {"unsetenv removes", [] { setenv("VRKENVTEST", "a", 1); }, [] { unsetenv("VRKENVTEST"); }, false},
        {"one removed, another added",
         [] {
             setenv("VRKENVTEST", "a", 1);
             setenv("VrkEnvTest2", "z", 1);
         },
         [] {
             // One out and one in leaves the number of variables unchanged, so a mark that merely
             // counted them would wrongly still hold.
             unsetenv("VRKENVTEST");
             setenv("VrkEnvTest", "b", 1);
         },
         false},
        {"the last removed, another added", [] { setenv("VRKENVTEST", "a", 1); },
         [] {
             unsetenv("VRKENVTEST");
             setenv("VrkEnvTest", "b", 1);
         },
         false},
        {"putenv adds", [] {}, [] { putenv(const_cast<char*>("VRKENVTEST=p")); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        host_env_mark mark;
        // The mark is taken after before() has run, so only change() can make it stop holding.
        host_env_mark_take(mark);
        EXPECT_TRUE(host_env_mark_holds(mark));
        c.change();
        EXPECT_EQ(host_env_mark_holds(mark), c.holds);
        // The next case must start clean, including VrkEnvTest2, which SetUp does not clear.
        for (const char* n : {"VrkEnvTest", "VRKENVTEST", "vrkenvtest", "VrkEnvTest2"}) unsetenv(n);
    }
}

TEST_F(HostEnvTest, CaseVariantsInheritedTogetherCollapseIntoOne) {
    setenv("VrkEnvTest", "a", 1);
    setenv("VRKENVTEST", "b", 1);
    EXPECT_EQ(Get("VRKENVTEST"), "b");  // the exact spelling wins
    ASSERT_EQ(host_setenv("vrkenvtest", "c"), 0);
    int seen = 0;
    // Only the number of surviving entries is checked, not which of the three spellings was kept.
    for (const char* n : {"VrkEnvTest", "VRKENVTEST", "vrkenvtest"}) seen += getenv(n) != nullptr;
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(Get("VrkEnvTest"), "c");
    EXPECT_EQ(host_unsetenv("VRKENVTEST"), 1);
    EXPECT_EQ(Get("VrkEnvTest"), "<unset>");
}

TEST_F(HostEnvTest, EmptyValuesReadAsUnsetAndBadNamesAreRefused) {
    setenv("VrkEnvTest", "", 1);
    // The old content shows that the output string is cleared even when the call returns 0.
    std::string v = "stale";
    EXPECT_EQ(host_getenv("VrkEnvTest", v), 0);
    EXPECT_EQ(v, "");
    for (const char* bad : {"", "A=B"}) {
        // Clearing errno first proves that EINVAL comes from this call and not from the previous
        // round.
        errno = 0;
        EXPECT_EQ(host_setenv(bad, "x"), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(host_unsetenv(bad), -1);
    }
    EXPECT_EQ(host_setenv(nullptr, "x"), -1);
    EXPECT_EQ(host_getenv(nullptr, v), 0);
}

TEST_F(HostEnvTest, PathValuedVariablesAreTranslatedBothWays) {
    // In the PATH row the separator turns from ; into :, and both the empty element and the one on
    // unmapped Q: are dropped, so reading back gives three elements instead of five. HOME and
    // VrkEnvTest are not path variables and pass through unchanged.
    struct Case {
        const char* name;
        std::string set;     // engine view
        std::string stored;  // process environment
        std::string read;    // engine view read back
    } cases[] = {
        {"TEMP", "D:\\tmp\\", sandbox_ + "/tmp", "D:\\tmp"},
        {"tmp", "C:\\var\\tmp", "/var/tmp", "C:\\var\\tmp"},
        {"VRK_HOME", "d:/opt/vrk", sandbox_ + "/opt/vrk", "D:\\opt\\vrk"},
        {"VRK_PREF_FILE", "C:\\p\\..\\prefs.ini", "/prefs.ini", "C:\\prefs.ini"},
        {"USERPROFILE", "D:\\", sandbox_, "D:\\"},
        {"PATH", "C:\\bin;Q:\\gone;;D:\\b;rel\\x", "/bin:" + sandbox_ + "/b:rel/x", "C:\\bin;D:\\b;rel\\x"},
        {"HOME", "/h", "/h", "/h"},
        {"VrkEnvTest", "C:\\x", "C:\\x", "C:\\x"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(host_setenv(c.name, c.set.c_str()), 0) << c.name;
        std::string spelling;
        ASSERT_EQ(host_env_spelling(c.name, spelling), 1);
        // The variable may already exist under another case, so the raw lookup uses the spelling
        // that the engine reports.
        EXPECT_EQ(Raw(spelling.c_str()), c.stored) << c.name;
        EXPECT_EQ(Get(c.name), c.read) << c.name;
    }
    EXPECT_EQ(host_env_is_path_var("Path"), 1);
    EXPECT_EQ(host_env_is_path_var("HOME"), 0);

    // A single path on an unmapped drive cannot be stored.
    errno = 0;
    EXPECT_EQ(host_setenv("TEMP", "Q:\\x"), -1);
    EXPECT_EQ(errno, ENOENT);
    // The refused call leaves the value from the table's first row in place.
    EXPECT_EQ(Get("TEMP"), "D:\\tmp");

    // The environment walk shows the engine's view too.
    bool found = false;
    std::string entry;
    for (std::size_t i = 0; host_env_entry(i, entry); ++i)
        if (entry == "VRK_HOME=D:\\opt\\vrk") found = true;
    EXPECT_TRUE(found);
}

TEST_F(HostEnvTest, ChildrenSeePosixValues) {
    ASSERT_EQ(host_setenv("TEMP", "D:\\child"), 0);
    // The single quotes keep the outer shell from expanding $TEMP, so the inner shell reads it
    // from its inherited environment. printf adds no newline, which allows an exact comparison.
    FILE* p = popen("/bin/sh -c 'printf %s \"$TEMP\"'", "r");
    ASSERT_NE(p, nullptr);
    char buf[PATH_MAX] = {};
    std::size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), sandbox_ + "/child");
}

TEST_F(HostEnvTest, UnsetUserProfileReadsAsHome) {
    unsetenv("USERPROFILE");
    setenv("HOME", (sandbox_ + "/me").c_str(), 1);
    // HOME is stored untranslated, yet as the substitute for USERPROFILE it is shown as a Windows
    // path: the sandbox's "/me" reads as D:\me.
    EXPECT_EQ(Get("USERPROFILE"), "D:\\me");
    unsetenv("HOME");
    EXPECT_EQ(Get("USERPROFILE"), "<unset>");
    setenv("USERPROFILE", "/u", 1);
    EXPECT_EQ(Get("userprofile"), "C:\\u");
}

}  // namespace
