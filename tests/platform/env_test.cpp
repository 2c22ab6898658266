// Environment: limits, caching, unset, ";"-lists, expansion, platform codes and the user name.
#include "platform/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/hostpath.h"
#include "host/hostsys.h"

namespace {

class EnvTest : public testing::Test {
protected:
    // Clears the names used below, so that nothing inherited from the shell takes part. The
    // expansion tests rely on X being unset and on HOME being "/h".
    void SetUp() override {
        testhooks::env_reset();
        for (const char* n : {"VRKT_A", "VRKT_B", "VRKT_C", "vrkt_c", "VRKT_D", "X", "HOME", "VRKT_LONG_"})
            unsetenv(n);
        setenv("HOME", "/h", 1);
    }
    void TearDown() override {
        testhooks::env_reset();
        testhooks::hostsys_reset();
    }
    // Makes a null result comparable and printable together with its errno, for example "<null
    // errno 2>". It reads errno at once, so the call under test must be its direct argument.
    static std::string Show(const char* r) { return r != nullptr ? r : "<null errno " + std::to_string(errno) + ">"; }
};

TEST_F(EnvTest, SetHonoursTheLengthLimitAndWritesThrough) {
    std::string name = "VRKT_LONG_";  // 10 characters
    // 10 characters of name and 4085 of value make 4095, the most Env_Set takes in this test; one
    // more is refused below.
    std::string value(4085, 'v');
    ASSERT_EQ(Env_Set(name.c_str(), value.c_str()), 1);
    EXPECT_EQ(Show(Env_Get("vrkt_long_")), value);  // another case finds the entry
    EXPECT_EQ(Show(getenv(name.c_str())), value);

    // A child process inherits the value.
    FILE* p = popen("/bin/sh -c 'printf %s \"$VRKT_LONG_\" | wc -c'", "r");
    // The shell counts the bytes it inherits, which proves that the value reached the real process
    // environment and not just the module's list.
    ASSERT_NE(p, nullptr);
    int count = 0;
    ASSERT_EQ(fscanf(p, "%d", &count), 1);
    pclose(p);
    EXPECT_EQ(count, 4085);

    errno = 0;
    EXPECT_EQ(Env_Set(name.c_str(), (value + "v").c_str()), 0);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(Show(Env_Get(name.c_str())), value);  // unchanged

    errno = 0;
    // The pair Env_Set accepted is refused in this form, because the "=" counts too: 10 + 1 + 4085
    // = 4096.
    EXPECT_EQ(Env_SetTraditional((name + "=" + value).c_str()), 0);  // 4096 characters
    EXPECT_EQ(errno, E2BIG);
    errno = 0;
    // Text without "=" is refused with the same errno as text that is too long.
    EXPECT_EQ(Env_SetTraditional("VRKT_A"), 0);
    EXPECT_EQ(errno, E2BIG);
    // The first "=" ends the name; later ones belong to the value.
    ASSERT_EQ(Env_SetTraditional("VRKT_A=b=c"), 1);
    EXPECT_EQ(Show(Env_Get("VRKT_A")), "b=c");
    // The answer shows the name as it was stored, not as it was asked for.
    EXPECT_EQ(Show(Env_GetTraditional("Vrkt_a")), "VRKT_A=b=c");
    EXPECT_EQ(Env_GetTraditional("VRKT_B"), nullptr);
}

TEST_F(EnvTest, ValuesAreReadOnceAndEmptyOnesCountAsUnset) {
    setenv("VRKT_A", "first", 1);
    EXPECT_EQ(Show(Env_Get("VRKT_A")), "first");
    setenv("VRKT_A", "second", 1);  // outside the module: not seen
    EXPECT_EQ(Show(Env_Get("VRKT_A")), "first");

    setenv("VRKT_B", "", 1);
    errno = 0;
    EXPECT_EQ(Env_Get("VRKT_B"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // An empty value set through the module is a real entry and is returned as "". The same empty
    // value found in the process counted as unset just above.
    ASSERT_EQ(Env_Set("VRKT_B", ""), 1);
    EXPECT_EQ(Show(Env_Get("VRKT_B")), "");

    // Values too long to read are refused; names that can never be found are not found.
    std::string big(4097, 'x');
    setenv("VRKT_A", big.c_str(), 1);
    // The module still remembers "first". The reset makes it read the process environment again.
    testhooks::env_reset();
    errno = 0;
    EXPECT_EQ(Env_Get("VRKT_A"), nullptr);
    EXPECT_EQ(errno, E2BIG);
    errno = 0;
    EXPECT_EQ(Env_Get(""), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A value that fits alone but not with its name is still answered.
    std::string fits(4090, 'y');
    setenv("VRKT_A", fits.c_str(), 1);
    // "VRKT_A=" and the value make 4097 characters together, but reading measures the value alone.
    // The refusal of the longer value a moment ago isn't remembered either.
    EXPECT_EQ(Show(Env_Get("VRKT_A")), fits);
}

TEST_F(EnvTest, NamesAskedAgainSeeEveryChange) {
    // Found unset, in any case, again and again.
    for (const char* n : {"VRKT_A", "vrkt_a", "VRKT_A"}) {
        // Zeroed in each round, so a repeated lookup has to set ENOENT again and can't live on the
        // first one's.
        errno = 0;
        EXPECT_EQ(Env_Get(n), nullptr) << n;
        EXPECT_EQ(errno, ENOENT) << n;
    }
    // Set through the engine (a script's putenv, the preferences): seen at once, under any case.
    ASSERT_EQ(Env_SetTraditional("VRKT_A=one"), 1);
    EXPECT_EQ(Show(Env_Get("VRKT_A")), "one");
    EXPECT_EQ(Show(Env_Get("Vrkt_A")), "one");
    // Another spelling changes the existing entry instead of adding a second one, and the process
    // variable keeps its first spelling.
    ASSERT_EQ(Env_Set("vrkt_a", "two"), 1);
    EXPECT_EQ(Show(Env_Get("VRKT_A")), "two");
    EXPECT_EQ(Show(getenv("VRKT_A")), "two");
    ASSERT_EQ(Env_Unset("VRKT_A"), 1);
    EXPECT_EQ(Env_Get("VRKT_A"), nullptr);
    EXPECT_EQ(Env_Get("Vrkt_A"), nullptr);

    // Set outside the engine after it was found unset: seen as well; once read, kept as before.
    EXPECT_EQ(Env_Get("VRKT_B"), nullptr);
    setenv("VRKT_B", "outside", 1);
    EXPECT_EQ(Show(Env_Get("VRKT_B")), "outside");
    setenv("VRKT_B", "changed", 1);
    EXPECT_EQ(Show(Env_Get("VRKT_B")), "outside");

    // More names than are remembered, set and unset alternating, each asked several times.
    std::vector<std::string> names;
    // Enough names to push earlier ones out of memory. The second round asks for them again, with
    // HOME asked in between as a name that is set.
    for (int i = 0; i < 300; ++i) names.push_back("VRKT_MANY_" + std::to_string(i));
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(Env_Get(names[i].c_str()), nullptr) << names[i];
            EXPECT_EQ(Show(Env_Get("HOME")), "/h");
        }
    }
    // The most recently asked name and the one asked longest ago in the round: a change from
    // outside must show for both.
    setenv(names[299].c_str(), "late", 1);
    setenv(names[0].c_str(), "early", 1);
    EXPECT_EQ(Show(Env_Get(names[299].c_str())), "late");
    EXPECT_EQ(Show(Env_Get(names[0].c_str())), "early");
    // These names aren't in the list SetUp clears, so they would stay for later tests.
    for (const std::string& n : names) unsetenv(n.c_str());
    unsetenv("VRKT_B");
}

// A name once looked up is answered from memory; every way the environment can change after that
// must still be seen at the next lookup: through the engine (putenv, set, unset) and behind its
// back (setenv, unsetenv, putenv of the caller's own text, the whole environment rebuilt).
TEST_F(EnvTest, RememberedNamesSeeEveryChange) {
    // putenv stores the pointer instead of copying the text, so the array must outlive the call.
    // Being static, it can also be used in a lambda without captures.
    static char put_text[] = "VRKT_C=put";
    // `before` prepares the environment, `first` is the answer expected then, `change` alters it
    // and `after` is the answer expected from then on. A null answer stands for unset in both
    // places.
    struct Case {
        const char* what;
        void (*before)();
        const char* first;  // null: unset
        void (*change)();
        const char* after;
    } cases[] = {
        {"putenv after a lookup found it unset", [] {}, nullptr,
         [] { ASSERT_EQ(Env_SetTraditional("VRKT_C=one"), 1); }, "one"},
        {"set by the engine under another spelling", [] {}, nullptr,
         [] { ASSERT_EQ(Env_Set("vrkt_c", "low"), 1); }, "low"},
        {"set again by the engine", [] { ASSERT_EQ(Env_Set("VRKT_C", "one"), 1); }, "one",
         [] { ASSERT_EQ(Env_Set("VRKT_C", "two"), 1); }, "two"},
        {"unset by the engine", [] { ASSERT_EQ(Env_Set("VRKT_C", "was"), 1); }, "was",
         [] { ASSERT_EQ(Env_Unset("VRKT_C"), 1); }, nullptr},
        {"setenv behind the engine's back", [] {}, nullptr, [] { setenv("VRKT_C", "out", 1); }, "out"},
        {"setenv of another spelling behind its back", [] {}, nullptr, [] { setenv("vrkt_c", "out", 1); },
         "out"},
        {"an empty value filled in behind its back",
         [] {
             // (not the last entry: a value replaced in place moves nothing else)
             setenv("VRKT_C", "", 1);
             setenv("VRKT_D", "d", 1);
         },
         nullptr, [] { setenv("VRKT_C", "full", 1); }, "full"},
        {"one variable removed and this one added", [] { setenv("VRKT_D", "d", 1); }, nullptr,
         [] {
             // One variable goes and one comes, so the number of entries stays the same. Comparing
             // the count alone would miss this change.
             unsetenv("VRKT_D");
             setenv("VRKT_C", "swap", 1);
         },
         "swap"},
        {"the last variable removed and this one added", [] { setenv("VRKT_D", "d", 1); }, nullptr,
         [] {
             // (setenv of a new name appends it: VRKT_D is the last entry here)
             unsetenv("VRKT_D");
             // The new entry takes the very slot the removed one had, so neither the count nor the
             // position of the last entry gives the change away.
             setenv("VRKT_C", "last", 1);
         },
         "last"},
        {"putenv of the caller's own text behind its back", [] {}, nullptr, [] { putenv(put_text); }, "put"},
        {"the whole environment cleared, this one set", [] {}, nullptr,
         [] {
             // HOME goes as well; the loop below asks for HOME before the change and not after it.
             clearenv();
             setenv("VRKT_C", "fresh", 1);
         },
         "fresh"},
    };
    // Leaves errno out, unlike Show, so that expected and actual text agree for unset names.
    auto shown = [](const char* r) { return r != nullptr ? std::string(r) : std::string("<unset>"); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> saved;
        // The entries are copied as strings, since the pointers are of no use once the environment
        // is cleared.
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) saved.emplace_back(*e);
        testhooks::env_reset();
        c.before();
        // The first lookup fills the memory and the next two can be answered from it. HOME in
        // between makes sure that one remembered name doesn't disturb another.
        for (int ask = 0; ask < 3; ++ask) {
            EXPECT_EQ(shown(Env_Get("VRKT_C")), shown(c.first)) << "before, lookup " << ask;
            EXPECT_EQ(Show(Env_Get("HOME")), "/h");
        }
        c.change();
        for (int ask = 0; ask < 3; ++ask)
            EXPECT_EQ(shown(Env_Get("VRKT_C")), shown(c.after)) << "after, lookup " << ask;
        // The process environment as it was.
        clearenv();
        // Each entry is split at its first "=" and set anew, so values that contain "=" survive.
        // This also takes put_text out of the environment again.
        for (const std::string& e : saved) {
            std::size_t eq = e.find('=');
            if (eq != std::string::npos) setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
        }
    }
}

TEST_F(EnvTest, UnsetReportsWhetherTheProcessHadTheVariable) {
    ASSERT_EQ(Env_Set("VRKT_A", "1"), 1);
    EXPECT_EQ(Env_Unset("vrkt_a"), 1);
    EXPECT_EQ(getenv("VRKT_A"), nullptr);
    EXPECT_EQ(Env_Get("VRKT_A"), nullptr);

    ASSERT_EQ(Env_Set("VRKT_A", "2"), 1);
    unsetenv("VRKT_A");  // only the list knows it now
    // The result tells whether the process had the variable. The module's own entry is dropped
    // even when the answer is 0, as the next lookup shows.
    EXPECT_EQ(Env_Unset("VRKT_A"), 0);
    EXPECT_EQ(Env_Get("VRKT_A"), nullptr);
    EXPECT_EQ(Env_Unset("VRKT_B"), 0);
}

TEST_F(EnvTest, EnvironmentWalk) {
    ASSERT_EQ(Env_Set("VRKT_A", "walk"), 1);
    int seen = 0;
    // The walk keeps its position inside the module, so Env_GetFirst must come before Env_GetNext.
    for (const char* e = Env_GetFirst(); e != nullptr; e = Env_GetNext())
        if (std::string(e) == "VRKT_A=walk") ++seen;
    EXPECT_EQ(seen, 1);
    errno = 0;
    // The position stays at the end: asking once more gives null again instead of starting over.
    EXPECT_EQ(Env_GetNext(), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(EnvTest, PathListsJoin) {
    // A ";" is put in only when both sides have text, and a null list counts as an empty one.
    struct Case {
        const char* list;
        const char* element;
        const char* prepend;
        const char* postpend;
    } cases[] = {
        {"a;b", "x", "x;a;b", "a;b;x"},
        {"", "x", "x", "x"},
        {"a;b", "", "a;b", "a;b"},
        {"", "", "", ""},
        {nullptr, "x", "x", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Show(Env_PrependPath(c.list, c.element)), c.prepend);
        EXPECT_EQ(Show(Env_PostpendPath(c.list, c.element)), c.postpend);
    }
    std::string a(4000, 'a'), b(95, 'b');
    EXPECT_EQ(Show(Env_PrependPath(a.c_str(), b.c_str())).size(), 4096u);  // 4095 characters and a ";"
    errno = 0;
    // 4000 + 1 + 96 = 4097, one character over the limit that the call above just reaches.
    EXPECT_EQ(Env_PostpendPath(a.c_str(), (b + "b").c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
    // Nested use of the module's own buffer.
    EXPECT_EQ(Show(Env_PrependPath(Env_PrependPath("a", "b"), "c")), "c;b;a");
}

// The walk ends at the first empty element, not at the end of the text: "a;;b" gives just "a", and
// ";a" gives nothing.
TEST_F(EnvTest, PathListsWalk) {
    struct Case {
        const char* list;
        std::vector<std::string> elements;
    } cases[] = {
        {"a;b;c", {"a", "b", "c"}},
        {"a;;b", {"a"}},
        {";a", {}},
        {"a;", {"a"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const char* e = Env_GetPathFirst(c.list); e != nullptr; e = Env_GetPathNext()) got.push_back(e);
        // Holds for each row: running out of elements and meeting an empty one both end with
        // ENOENT.
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(got, c.elements) << c.list;
    }
    // An empty element stops the walk and the position stays on it.
    ASSERT_EQ(Show(Env_GetPathFirst("a;;b")), "a");
    EXPECT_EQ(Env_GetPathNext(), nullptr);
    EXPECT_EQ(Env_GetPathNext(), nullptr);
    std::string big(4097, 'p');
    // The length is checked before any element is handed out, so a list that is too long fails on
    // the first call.
    errno = 0;
    EXPECT_EQ(Env_GetPathFirst(big.c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
}

// The two forms treat unset names differently: "%X%" stays as written, "$X" vanishes. In
// "%X%HOME%" the second "%" is free to open "%HOME%" because X wasn't found, which gives "%X/h". A
// "$" without a name after it is dropped, so "a$$HOME" becomes "a/h". "$1HOME" is taken as one
// unset name, and a missing "}" makes the whole call fail.
TEST_F(EnvTest, ExpandTable) {
    struct Case {
        const char* text;
        const char* result;
    } cases[] = {
        {"%HOME%", "/h"},
        {"%X%", "%X%"},
        {"%X%HOME%", "%X/h"},
        {"50%", "50%"},
        {"%%", "%%"},
        {"$HOME/a and ${HOME}/a", "/h/a and /h/a"},
        {"$X/a", "/a"},
        {"a$ b", "a b"},
        {"a$$HOME", "a/h"},
        {"${}x$", "x"},
        {"$1HOME", ""},
        {"${HOME", "<null errno 2>"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(Show(Env_Expand(c.text)), c.result) << c.text;
}

TEST_F(EnvTest, ExpandReexpandsAndChecksLengths) {
    ASSERT_EQ(Env_Set("VRKT_A", "$HOME/z"), 1);
    // The percent form is replaced first and yields "$HOME/z"; the dollar pass then works on that
    // result and gives "/h/z".
    EXPECT_EQ(Show(Env_Expand("%VRKT_A%")), "/h/z");
    // Aliasing: the result buffer handed back in.
    EXPECT_EQ(Show(Env_Expand(Env_Expand("${HOME}"))), "/h");

    // Each pass's result may have 4096 characters, not more.
    ASSERT_EQ(Env_Set("VRKT_B", "0123456789"), 1);
    // 4086 characters and the ten of VRKT_B make exactly 4096.
    std::string fill(4086, 'f');
    EXPECT_EQ(Show(Env_Expand((fill + "$VRKT_B").c_str())).size(), 4096u);
    EXPECT_EQ(Show(Env_Expand((fill + "%VRKT_B%").c_str())).size(), 4096u);
    for (const char* tail : {"f$VRKT_B", "f%VRKT_B%"}) {
        errno = 0;
        // The text itself is at most 4095 characters long and fits. It is the expanded result,
        // 4087 + 10 = 4097, that is refused in either form.
        EXPECT_EQ(Env_Expand((fill + tail).c_str()), nullptr) << tail;
        EXPECT_EQ(errno, E2BIG);
    }
    // With nothing to expand, the length of the text alone is enough for the refusal.
    std::string over(4097, 'o');
    errno = 0;
    EXPECT_EQ(Env_Expand(over.c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
}

TEST_F(EnvTest, PathVariablesKeepTheWindowsForm) {
    std::string tmpl = testing::TempDir() + "env_XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with a
    // closing zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    setenv("VRK_HOST_DRIVES", (std::string("D=") + buf.data()).c_str(), 1);
    // The drive table has to be read again to pick up the variable just set; without it "D:" would
    // have no directory behind it.
    testhooks::hostpath_reset();
    ASSERT_EQ(Env_Set("VRK_HOME", "D:\\opt"), 1);
    EXPECT_EQ(Show(Env_Get("VRK_HOME")), "D:\\opt");
    // The process gets the host path, which child programs can open, while callers of Env_Get see
    // the Windows form.
    EXPECT_EQ(Show(getenv("VRK_HOME")), std::string(buf.data()) + "/opt");
    // Forgets the remembered text, so the next lookup must turn the host path back into "D:\opt".
    testhooks::env_reset();
    EXPECT_EQ(Show(Env_Get("VRK_HOME")), "D:\\opt");  // read back from the process
    rmdir(buf.data());
    unsetenv("VRK_HOST_DRIVES");
    // Drops the drive mapping again, since its directory is gone and later tests must not see it.
    testhooks::hostpath_reset();
}

TEST_F(EnvTest, PlatformCodes) {
    // The engine presents itself as Windows NT.
    EXPECT_EQ(Env_GetOsSpecific(), 102);
    EXPECT_EQ(Env_GetOs(), 100);

    struct Case {
        const char* sysname;
        int code;
        // The code rounded down to its hundred: 211 belongs to 200. Unknown systems give 0 for
        // both.
        int family;
    } cases[] = {
        {"WindowsNT", 102, 100}, {"Windows", 101, 100},   {"Windows95", 103, 100},  {"HP-UX", 201, 200},
        {"SunOS", 202, 200},     {"AIX", 203, 200},       {"IRIX", 204, 200},       {"IRIX64", 208, 200},
        {"OSF1", 205, 200},      {"SINIX-N", 206, 200},   {"SINIX-Y", 207, 200},    {"Linux", 209, 200},
        {"ReliantUNIX-N", 210, 200}, {"ReliantUNIX-Y", 211, 200}, {"linux", 0, 0}, {"Darwin", 0, 0},
    };
    for (const Case& c : cases) {
        host_utsname u{c.sysname, "node", "1", "1.0", "m"};
        testhooks::hostsys_set_uname(&u);
        // Zeroed first, so that ENOENT in the rows with code 0 can only come from the call that
        // follows.
        errno = 0;
        EXPECT_EQ(Env_GetOsSpecific(), c.code) << c.sysname;
        if (c.code == 0) {
            EXPECT_EQ(errno, ENOENT);
        }
        EXPECT_EQ(Env_GetOs(), c.family) << c.sysname;
    }
}

// Most rows take both numbers from one text such as "6.1", and a missing minor number becomes 0.
// AIX puts its numbers together from two separate texts, 4 and 3. An unknown system yields 0 and
// 0, which differs from the SunOS row, where the outputs aren't touched.
TEST_F(EnvTest, OsVersions) {
    struct Case {
        const char* sysname;
        const char* release;
        const char* version;
        int major;
        int minor;
    } cases[] = {
        {"WindowsNT", "6.1.0-18", "6.1", 6, 1},
        {"WindowsNT", "x", "10", 10, 0},
        {"HP-UX", "B.11.00", "B.11.00", 11, 0},  // no leading digit: the text after the first "."
        {"SunOS", "5.8", "Generic_108528-13", -1, -1},  // no digit and no ".": nothing stored
        {"AIX", "4", "3", 4, 3},
        {"Darwin", "20.1", "20.1", 0, 0},
    };
    for (const Case& c : cases) {
        host_utsname u{c.sysname, "node", c.release, c.version, "m"};
        testhooks::hostsys_set_uname(&u);
        // Starting from -1 shows whether a value was stored at all, as 0 is a possible answer.
        int major = -1, minor = -1;
        Env_GetOsVersion(&major, &minor);
        EXPECT_EQ(major, c.major) << c.sysname << " " << c.version;
        EXPECT_EQ(minor, c.minor) << c.sysname << " " << c.version;
        // The single-value calls have no way to leave an output untouched, so they return 0 where
        // nothing was stored.
        EXPECT_EQ(Env_GetOsVersionMajor(), c.major < 0 ? 0 : c.major);
        EXPECT_EQ(Env_GetOsVersionMinor(), c.minor < 0 ? 0 : c.minor);
    }
    Env_GetOsVersion(nullptr, nullptr);  // both outputs are optional
}

const char* g_user = "al";
// Stands in for the system's user lookup. It answers queries by number, where `name` is null, and
// reports "not found" for queries by name or when g_user is null.
int FakeUser(const char* name, uid_t uid, host_passwd& out) {
    if (name != nullptr || g_user == nullptr) return 0;
    out.name = g_user;
    out.dir = "/home/x";
    out.uid = uid;
    return 1;
}

TEST_F(EnvTest, UserNameBufferGrows) {
    testhooks::hostsys_set_passwd_lookup(FakeUser);
    // Lengths 2, 10, 23 and 2 make the buffer grow in between. The short name at the end shows
    // that no tail of the longer one is left.
    for (const char* name : {"al", "exactlyten", "a-much-longer-user-name", "bo"}) {
        g_user = name;
        EXPECT_STREQ(Env_GetUserName(), name);
    }
    g_user = nullptr;
    // Without a user record the answer is an empty string, not null and not the previous name.
    EXPECT_STREQ(Env_GetUserName(), "");
}

}  // namespace
