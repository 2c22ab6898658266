#include "platform/path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "host/hostpath.h"
#include "host/hostsys.h"
#include "platform/env.h"

namespace path_test {

// Makes a refused call show up as "<null>" in a failure message; building a std::string from the
// null pointer itself is not allowed.
std::string str(const char* s) { return s == nullptr ? "<null>" : s; }

class PathTest : public ::testing::Test {
protected:
    // Tests count on a known start: CaseModes expects mode 1 at its first line, although other
    // tests may have run before it in this process.
    void SetUp() override {
        testhooks::path_reset();
        testhooks::hostsys_reset();
    }
    void TearDown() override {
        testhooks::path_reset();
        testhooks::hostsys_reset();
    }
};

// ---------------------------------------------------------------------------------------------
// The documented examples of the syntax operations

TEST_F(PathTest, OneArgumentExamples) {
    using Op = char* (*)(const char*);
    // op_name is there for the trace, since a function pointer prints nothing useful when a row
    // fails.
    struct Case {
        const char* op_name;
        Op op;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Normalize", Path_Normalize, "x//y\\\\\\\\z/", "x\\y\\z"},
        {"Normalize", Path_Normalize, "//srv//share/x", "\\\\srv\\share\\x"},
        {"Normalize", Path_Normalize, "D:\\x\\", "D:\\x"},
        {"Normalize", Path_Normalize, "D:\\", "D:\\"},
        {"Normalize", Path_Normalize, "\\\\srv\\share\\", "\\\\srv\\share\\"},
        {"Normalize", Path_Normalize, "a\\.\\..\\b", "a\\.\\..\\b"},
        {"Normalize", Path_Normalize, "", ""},
        {"MakeAbsolute", Path_MakeAbsolute, "D:\\a\\.\\b\\..\\e", "D:\\a\\e"},
        {"MakeAbsolute", Path_MakeAbsolute, "D:\\..\\x", "D:\\x"},
        {"MakeAbsolute", Path_MakeAbsolute, "D:\\..\\..\\x\\.", "D:\\x"},
        {"MakeAbsolute", Path_MakeAbsolute, "\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
        {"MakeAbsolute", Path_MakeAbsolute, "D:\\a\\..", "D:\\"},
        {"MakeAbsolute", Path_MakeAbsolute, "D:/", "D:\\"},
        {"RemoveNameLast", Path_RemoveNameLast, "D:\\a", "D:\\"},
        {"RemoveNameLast", Path_RemoveNameLast, "D:\\a\\b", "D:\\a"},
        {"RemoveNameLast", Path_RemoveNameLast, "\\\\srv\\share\\a", "\\\\srv\\share"},
        {"RemoveNameLast", Path_RemoveNameLast, "a\\b", "a"},
        {"RemoveNameLast", Path_RemoveNameLast, "a", ""},
        {"RemoveNameLast", Path_RemoveNameLast, "\\a", "\\"},
        {"RemoveNameLast", Path_RemoveNameLast, "D:\\", "D:\\"},
        {"RemoveNameFirst", Path_RemoveNameFirst, "D:\\a\\b", "b"},
        {"RemoveNameFirst", Path_RemoveNameFirst, "\\\\srv\\share\\a\\b", "b"},
        {"RemoveNameFirst", Path_RemoveNameFirst, "a\\b\\e", "b\\e"},
        {"RemoveNameFirst", Path_RemoveNameFirst, "\\a\\b", "a\\b"},
        {"GetNameLast", Path_GetNameLast, "D:\\a\\b", "b"},
        {"GetNameLast", Path_GetNameLast, "D:\\", ""},
        {"GetNameLast", Path_GetNameLast, "name", "name"},
        {"GetNameFirst", Path_GetNameFirst, "\\\\srv\\share\\a\\b", "\\\\srv\\share\\a"},
        {"GetNameFirst", Path_GetNameFirst, "\\\\srv\\share", "\\\\srv\\share"},
        {"GetNameFirst", Path_GetNameFirst, "D:\\a\\b", "D:\\a"},
        {"GetNameFirst", Path_GetNameFirst, "a\\b", "a"},
        {"GetNameFirst", Path_GetNameFirst, "\\a\\b", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op_name) + "(" + c.in + ")");
        EXPECT_EQ(c.out, str(c.op(c.in)));
    }
}

TEST_F(PathTest, RemoveNameFirstReportsNothingLeft) {
    // These inputs have one name or none behind the root, so nothing remains. The result is an
    // empty string and not null, and errno tells the caller why.
    for (const char* in : {"a", "D:\\a", "\\\\srv\\share\\a", "\\\\srv\\share", "\\\\srv", "\\"}) {
        errno = 0;
        EXPECT_STREQ("", Path_RemoveNameFirst(in)) << in;
        EXPECT_EQ(ENOENT, errno) << in;
    }
}

TEST_F(PathTest, TwoArgumentExamples) {
    EXPECT_STREQ("b\\e", Path_GetSubpath("D:\\a", "D:\\a\\b\\e"));
    // A base matches whole names alone: D:\a is the beginning of the text D:\ab, but not a
    // directory above it.
    EXPECT_STREQ("", Path_GetSubpath("D:\\a", "D:\\ab"));
    EXPECT_STREQ("", Path_GetSubpath("D:\\a", "D:\\a"));
    EXPECT_STREQ("x\\y", Path_GetSubpath("", "x/y"));
    EXPECT_STREQ("a", Path_GetSubpath("D:\\", "D:\\a"));
    // The comparison ignores case and the kind of slash, while the result keeps the spelling of
    // the second argument.
    EXPECT_STREQ("b", Path_GetSubpath("d:\\A", "D:/a/b"));

    struct Sub {
        const char* base;
        const char* path;
        int result;
    };
    // A path counts as lying under itself here, whereas Path_GetSubpath gives "" both for equal
    // and for unrelated paths. This test is the one that tells the two apart.
    const Sub subs[] = {
        {"D:\\a", "D:\\a\\b", 1}, {"D:\\a", "D:\\ab", 0}, {"D:\\a", "D:\\a", 1},   {"D:\\", "D:\\x", 1},
        {"", "anything", 1},      {"D:\\A", "d:/a/b", 1}, {"D:\\a\\b", "D:\\a", 0},
    };
    for (const Sub& s : subs) EXPECT_EQ(s.result, Path_IsSubpath(s.base, s.path)) << s.base << " " << s.path;

    // The captured text has to be empty: a name with a leading separator is added without the
    // warning that an absolute path causes below.
    testing::internal::CaptureStderr();
    EXPECT_STREQ("D:\\a\\b", Path_AddName("D:\\a", "\\b"));
    EXPECT_STREQ("D:\\a\\b\\c", Path_AddName("D:\\a\\", "b//c/"));
    EXPECT_STREQ("b", Path_AddName("", "b"));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    // An absolute second path is not an error. E:\x\y loses its drive and is joined, a UNC path is
    // returned as it stands, and both print the warning.
    testing::internal::CaptureStderr();
    EXPECT_STREQ("D:\\base\\x\\y", Path_Join("D:\\base", "E:\\x\\y"));
    EXPECT_STREQ("\\\\srv\\s\\x", Path_Join("D:\\base", "\\\\srv\\s\\x"));
    EXPECT_EQ("Warning: Cannot add absolute path E:\\x\\y to D:\\base !!!\n"
              "Warning: Cannot add absolute path \\\\srv\\s\\x to D:\\base !!!\n",
              testing::internal::GetCapturedStderr());
    // The leading separator is dropped, but the rest is taken as it is. Path_AddName above turned
    // the similar b//c/ into b\c.
    EXPECT_STREQ("a\\b//c", Path_Join("a", "\\b//c"));  // not normalised
}

TEST_F(PathTest, FormTests) {
    struct Case {
        const char* path;
        int absolute;
        int unc;
        int root;
        int separated;
    };
    // The forms that are easy to confuse: "\" is a root but not absolute, as it names no drive.
    // "D:/" holds a separator and still counts as neither, unlike "D:\". "\\srv" is absolute but
    // no root, because the share is missing.
    const Case cases[] = {
        {"\\\\srv\\share", 1, 1, 1, 1},  {"\\\\srv\\share\\", 1, 1, 1, 1}, {"\\\\srv", 1, 1, 0, 1},
        {"//srv/share", 1, 1, 1, 1},     {"\\\\srv\\share\\a", 1, 1, 0, 1}, {"D:", 0, 0, 0, 0},
        {"D:/", 0, 0, 0, 1},            {"D:\\", 1, 0, 1, 1},            {"\\", 0, 0, 1, 1},
        {"\\a", 0, 0, 0, 1},             {"D:x", 0, 0, 0, 0},             {"a/b", 0, 0, 0, 1},
        {"", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.absolute, Path_IsAbsolute(c.path));
        EXPECT_EQ(c.unc, Path_IsUNC(c.path));
        EXPECT_EQ(c.root, Path_IsRoot(c.path));
        EXPECT_EQ(c.separated, Path_IsSeparated(c.path));
    }
    EXPECT_STREQ("\\", Path_GetSeparator());
    EXPECT_STREQ("NUL", Path_GetNull());
}

TEST_F(PathTest, NameRules) {
    struct Rule {
        const char* rule;
        int ok;
    };
    // A rule needs digits on both sides of one dot and nothing else, not even a blank. Null and
    // NONE in either case mean that names are not limited.
    const Rule rules[] = {{nullptr, 1}, {"NONE", 1}, {"none", 1}, {"", 0},     {"8.3", 1},  {"12.34", 1},
                          {"8.", 0},    {".3", 0},   {"8.3x", 0}, {"a.b", 0}, {"8", 0},    {" 8.3", 0}};
    for (const Rule& r : rules) EXPECT_EQ(r.ok, Path_CheckNameRule(r.rule)) << str(r.rule);

    struct Case {
        const char* path;
        const char* rule;
        int result;
        int err;  // errno afterwards (set to 0 before)
    };
    // Each name behind the root is checked, not just the last: directory1 fails with ten
    // characters before the dot. "filename" has exactly eight and passes, "filename9" does not.
    // The share is exempt, so longsharename does no harm, but a path that ends at the share has no
    // name to check and gives EINVAL.
    const Case cases[] = {
        {"D:\\dir\\file.txt", "8.3", 1, 0},
        {"D:\\directory1\\x", "8.3", 0, 0},
        {"a.b.e", "8.3", 0, 0},
        {".profile", "8.3", 0, 0},
        {"D:\\dir\\file.text", "8.3", 0, 0},
        {"D:\\dir\\filename9.t", "8.3", 0, 0},
        {"D:\\dir\\filename.t", "8.3", 1, 0},
        {"\\\\srv\\longsharename\\file.txt", "8.3", 1, 0},
        {"\\\\srv\\share", "8.3", 0, EINVAL},
        {"\\\\srv\\share\\", "8.3", 0, EINVAL},
        {"anything.at.all", "NONE", 1, 0},
        {"anything.at.all", nullptr, 1, 0},
        {"x", "8", 0, EINVAL},
        {"x", "rule", 0, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + str(c.rule));
        // Cleared because errno separates the two kinds of 0: a name that breaks the rule leaves
        // it at 0, a bad rule or a missing name sets EINVAL.
        errno = 0;
        EXPECT_EQ(c.result, Path_CheckName(c.path, c.rule));
        EXPECT_EQ(c.err, errno);
    }
}

// ---------------------------------------------------------------------------------------------
// Case modes

TEST_F(PathTest, CaseModes) {
    // Mode 1 keeps the case, 2 gives lower case and 3 upper case. Values outside this range are
    // refused and leave the mode as it was.
    EXPECT_EQ(1, Path_GetCaseMode());
    EXPECT_EQ(0, Path_SetCaseMode(0));
    EXPECT_EQ(0, Path_SetCaseMode(4));
    EXPECT_EQ(1, Path_GetCaseMode());
    EXPECT_STREQ("D:\\MiXed", Path_Normalize("D:/MiXed/"));
    EXPECT_STREQ("d:\\mixed", Path_MakeLcd("D:/MiXed/"));

    ASSERT_EQ(1, Path_SetCaseMode(3));
    EXPECT_EQ(3, Path_GetCaseMode());
    EXPECT_STREQ("D:\\MIXED", Path_Normalize("D:/MiXed/"));
    // Path_MakeLcd gives lower case whatever the mode, as the same call under mode 1 showed.
    EXPECT_STREQ("d:\\mixed", Path_MakeLcd("D:/MiXed/"));
    EXPECT_STREQ("D:\\A\\B", Path_AddName("d:\\a", "b"));
    EXPECT_STREQ("D:\\B", Path_MakeAbsolute("d:\\a\\..\\b"));
    EXPECT_STREQ("D:\\A", Path_RemoveNameLast("d:\\a\\b"));
    // An array and not a literal, since the text is changed in place.
    char text[] = "MiXed";
    Path_ApplyCaseMode(text);
    EXPECT_STREQ("MIXED", text);

    ASSERT_EQ(1, Path_SetCaseMode(2));
    EXPECT_STREQ("d:\\mixed", Path_Normalize("D:/MiXed/"));
    // Compared without case and after normalising, so the slashes and the trailing separator do
    // not count. The repeat under mode 1 shows that this does not come from the lower-case mode.
    EXPECT_EQ(1, Path_IsIdentical("D:\\A\\b", "d:/a/B/"));
    EXPECT_EQ(0, Path_IsIdentical("D:\\A\\b", "D:\\A\\b\\c"));
    ASSERT_EQ(1, Path_SetCaseMode(1));
    EXPECT_EQ(1, Path_IsIdentical("D:\\A\\b", "d:/a/B/"));
}

// ---------------------------------------------------------------------------------------------
// Static buffers and limits

TEST_F(PathTest, NestedCallsOnStaticBuffers) {
    // The inner result lies in a static buffer that the outer call may write to. Each function has
    // to take in its argument before it builds the new text, or these results would be mangled.
    EXPECT_STREQ("D:\\a\\b\\c", Path_AddName(Path_AddName("D:\\a", "b"), "c"));
    char* n = Path_Normalize("x//y");
    EXPECT_STREQ("x\\y", Path_Normalize(n));
    EXPECT_STREQ("D:\\a", Path_RemoveNameLast(Path_RemoveNameLast("D:\\a\\b\\c")));
    EXPECT_STREQ("c", Path_GetNameLast(Path_GetNameLast("D:\\a\\b\\c")));
    EXPECT_STREQ("c", Path_RemoveNameFirst(Path_RemoveNameFirst("D:\\a\\b\\c")));
    EXPECT_STREQ("D:\\b", Path_MakeAbsolute(Path_MakeAbsolute("D:\\a\\..\\b")));
    EXPECT_STREQ("a\\b", Path_Join(Path_Join("a", "b"), ""));
    // Two results of different functions are alive at once, and C++ does not fix which argument is
    // computed first. Neither function may therefore write over the other's result.
    EXPECT_STREQ("x", Path_GetSubpath(Path_Normalize("D:\\a\\b"), Path_AddName(Path_AddName("D:\\a", "b"), "x")));
    EXPECT_STREQ("d:\\a", Path_MakeLcd(Path_MakeLcd("D:\\A")));
    // Both arguments are the same buffer.
    char* abs = Path_MakeAbsolute("D:\\q");
    EXPECT_EQ(1, Path_IsEquivalent(abs, abs));
    EXPECT_EQ(1, Path_IsSubpath(abs, abs));
}

TEST_F(PathTest, OverlongInputIsRefused) {
    // "D:\" and 509 letters make 512 characters, the longest accepted path; p513 is one longer.
    std::string p512 = "D:\\" + std::string(509, 'a');
    std::string p513 = p512 + "b";
    ASSERT_NE(nullptr, Path_Normalize(p512.c_str()));
    EXPECT_EQ(512u, strlen(Path_Normalize(p512.c_str())));

    using Op = char* (*)(const char*);
    for (Op op : {Op(Path_Normalize), Op(Path_MakeAbsolute), Op(Path_MakeLcd)}) {
        errno = 0;
        EXPECT_EQ(nullptr, op(p513.c_str()));
        EXPECT_EQ(E2BIG, errno);
    }
    // These report the same E2BIG but return an empty string where the three above return null, so
    // a null check does not catch the failure.
    for (Op op : {Op(Path_RemoveNameLast), Op(Path_RemoveNameFirst), Op(Path_GetNameLast), Op(Path_GetNameFirst)}) {
        errno = 0;
        EXPECT_STREQ("", op(p513.c_str()));
        EXPECT_EQ(E2BIG, errno);
    }
    using Test = int (*)(const char*);
    // For a yes-or-no test the refusal looks like a plain no. Just errno shows that the path was
    // not examined.
    for (Test t : {Test(Path_IsAbsolute), Test(Path_IsUNC), Test(Path_IsRoot), Test(Path_IsSeparated)}) {
        errno = 0;
        EXPECT_EQ(0, t(p513.c_str()));
        EXPECT_EQ(E2BIG, errno);
    }
    errno = 0;
    EXPECT_EQ(0, Path_IsSubpath("D:\\", p513.c_str()));
    EXPECT_EQ(E2BIG, errno);

    // Joined results that would not fit are refused too, never cut.
    std::string half(300, 'h');
    errno = 0;
    // Each part is short enough by itself, but 303 + 1 + 300 = 604 characters are past the limit.
    EXPECT_EQ(nullptr, Path_AddName(("D:\\" + half).c_str(), half.c_str()));
    EXPECT_EQ(E2BIG, errno);
    errno = 0;
    EXPECT_EQ(nullptr, Path_Join(("D:\\" + half).c_str(), half.c_str()));
    EXPECT_EQ(E2BIG, errno);
    errno = 0;
    EXPECT_STREQ("", Path_GetSubpath("D:\\", p513.c_str()));
    EXPECT_EQ(E2BIG, errno);

    // In place: a result that does not fit the caller's buffer is refused and the buffer kept.
    char small[8] = "a//b//c";
    // The array is exactly full: seven characters and the zero byte. Folding the slashes can make
    // the text shorter but not longer, so it fits.
    EXPECT_EQ(1, Path_NormalizeInPlace(small, sizeof small));
    EXPECT_STREQ("a\\b\\c", small);
    char text[16] = "abc";
    // "abc", the separator and the zero byte need five bytes. With four the call refuses and
    // leaves the text alone, as the comparison after the next call shows.
    EXPECT_EQ(0, Path_AppendSeparator(text, 4));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_EQ(1, Path_AppendSeparator(text, 5));
    EXPECT_STREQ("abc\\", text);
    EXPECT_EQ(1, Path_AppendSeparator(text, 5));  // already there
    EXPECT_STREQ("abc\\", text);
}

TEST_F(PathTest, InPlaceHelpers) {
    // The leading pair marks a UNC path and stays double, while the other runs shrink to one. The
    // separator at the end is kept until Path_StripTrailingSeparators takes it off.
    char unc[] = "//srv///share//x/";
    Path_ToBackslashes(unc);
    EXPECT_STREQ("\\\\srv\\share\\x\\", unc);
    Path_StripTrailingSeparators(unc);
    EXPECT_STREQ("\\\\srv\\share\\x", unc);
    // Without its separator this would be "D:", which means the current directory of the drive and
    // no longer its root.
    char root[] = "D:\\";
    Path_StripTrailingSeparators(root);
    EXPECT_STREQ("D:\\", root);
    char lead[] = "ab\\\\\\cd";
    // The second argument is the index where the run begins. The three backslashes from index 2 on
    // go, and what stands before them is untouched.
    Path_StripLeadingSeparators(lead, 2);
    EXPECT_STREQ("abcd", lead);
    // An empty text gets no separator, as that would turn it into a root. Nothing is added, so a
    // buffer of one byte is enough.
    char empty[1] = "";
    EXPECT_EQ(1, Path_AppendSeparator(empty, 1));
    EXPECT_STREQ("", empty);
}

// ---------------------------------------------------------------------------------------------
// Home directories through a stand-in password database

int fake_passwd(const char* name, uid_t uid, host_passwd& out) {
    // A null name asks for the user with this uid, and the current user is the one that is known.
    // With a name the uid is ignored.
    if (name == nullptr) {
        if (uid != getuid()) return 0;
        out = {"me", "/home/me", uid};
        return 1;
    }
    if (strcmp(name, "alice") == 0) {
        // The slash at the end is deliberate: the expected home has none, so the result must have
        // been normalised.
        out = {"alice", "/home/alice/", 1001};
        return 1;
    }
    if (strcmp(name, "deep") == 0) {
        out = {"deep", "/" + std::string(500, 'd'), 1002};
        return 1;
    }
    return 0;
}

// Finds nobody, so a home directory can come from the HOME variable alone.
int no_passwd(const char*, uid_t, host_passwd&) { return 0; }

TEST_F(PathTest, TildeForms) {
    testhooks::hostsys_set_passwd_lookup(fake_passwd);
    struct Case {
        const char* in;
        const char* out;
    };
    // A bare "~" asks for the current user, and a name after it reaches up to the next separator.
    // Host paths appear under C:, so /home/me becomes C:\home\me. A tilde that is not the first
    // character is an ordinary name.
    const Case cases[] = {
        {"~", "C:\\home\\me"},
        {"~/", "C:\\home\\me"},
        {"~\\x", "C:\\home\\me\\x"},
        {"~//x//y/", "C:\\home\\me\\x\\y"},
        {"~alice", "C:\\home\\alice"},
        {"~alice\\x", "C:\\home\\alice\\x"},
        {"~alice/x/", "C:\\home\\alice\\x"},
        {"~nosuch\\x", "~nosuch\\x"},  // an unknown user leaves the text as it is
        {"~nosuch", "~nosuch"},
        {"x\\~", "x\\~"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, str(Path_Normalize(c.in))) << c.in;

    EXPECT_STREQ("C:\\home\\alice", Path_GetHome("alice"));
    EXPECT_STREQ("C:\\home\\me", Path_GetHome(nullptr));
    EXPECT_STREQ("C:\\home\\me", Path_GetHome(""));
    errno = 0;
    // Asking for the home of an unknown user is a failure, whereas Path_Normalize lets the tilde
    // text of such a user stand.
    EXPECT_EQ(nullptr, Path_GetHome("nosuch"));
    EXPECT_EQ(ENOENT, errno);

    // A home directory that makes the path too long is refused, not cut.
    errno = 0;
    EXPECT_EQ(nullptr, Path_Normalize(("~deep\\" + std::string(20, 'x')).c_str()));
    EXPECT_EQ(E2BIG, errno);
}

TEST_F(PathTest, TildeWithoutAnyHomeStaysAsItIs) {
    testhooks::hostsys_set_passwd_lookup(no_passwd);
    // Removes the second source as well. The tilde then stays, but the rest of the text is still
    // normalised: "~/x" comes back as "~\x".
    unsetenv("HOME");
    EXPECT_STREQ("~\\x", Path_Normalize("~/x"));
    EXPECT_STREQ("~", Path_Normalize("~"));
    errno = 0;
    EXPECT_EQ(nullptr, Path_GetHome(nullptr));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(PathTest, TildeFallsBackToHomeForTheCurrentUser) {
    testhooks::hostsys_set_passwd_lookup(no_passwd);
    // The lookup fails, so the value of HOME is used and is brought into the C: form like any
    // other host path.
    setenv("HOME", "/var/lib/someone", 1);
    EXPECT_STREQ("C:\\var\\lib\\someone\\x", Path_Normalize("~\\x"));
}

// ---------------------------------------------------------------------------------------------
// Current directories, with drive D: mapped to a sandbox

class PathCwdTest : public PathTest {
protected:
    void SetUp() override {
        PathTest::SetUp();
        // The current directory belongs to the whole process, so it is remembered here and
        // restored in TearDown for the tests that follow.
        char here[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(here, sizeof here));
        start_dir_ = here;
        std::string tmpl = testing::TempDir() + "path_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(nullptr, mkdtemp(buf.data()));
        char real[PATH_MAX];
        // The temporary directory may be reached through a symbolic link, while the system reports
        // the current directory with links resolved. The mapping needs the resolved form for the
        // two to match.
        ASSERT_NE(nullptr, realpath(buf.data(), real));
        sandbox_ = real;
        ASSERT_EQ(0, mkdir((sandbox_ + "/w").c_str(), 0700));
        // The mapping is set before the reset, so that the host layer starts afresh with the new
        // drive list.
        setenv("VRK_HOST_DRIVES", ("D=" + sandbox_).c_str(), 1);
        testhooks::hostpath_reset();
    }
    void TearDown() override {
        // Leaves the sandbox before it is removed; the process would otherwise stay in a directory
        // that no longer exists.
        if (chdir(start_dir_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << start_dir_;
        unsetenv("VRK_HOST_DRIVES");
        testhooks::hostpath_reset();
        // rmdir removes empty directories alone, so the inner one has to go first.
        rmdir((sandbox_ + "/w").c_str());
        rmdir(sandbox_.c_str());
        PathTest::TearDown();
    }
    std::string start_dir_;
    std::string sandbox_;
};

TEST_F(PathCwdTest, MakeAbsoluteAgainstTheCurrentDirectories) {
    // On C: (the host root) the current directory is the real one in Windows form.
    std::string cwd = Path_GetCurrent();
    // The path was copied into a std::string because later calls may reuse the static buffer. The
    // host root is C:, so it has to begin there.
    ASSERT_EQ("C:\\", cwd.substr(0, 3));
    EXPECT_EQ(cwd + "\\rel", str(Path_MakeAbsolute("rel")));
    EXPECT_EQ(cwd, str(Path_MakeAbsolute("")));
    // NUL gets no special treatment as a device and is joined like any other name.
    EXPECT_EQ(cwd + "\\NUL", str(Path_MakeAbsolute("NUL")));
    EXPECT_EQ("C:\\rooted", str(Path_MakeAbsolute("\\rooted")));

    // Built before the move to D:. Each drive keeps its own current directory, so "c:x" must still
    // lead here afterwards.
    std::string c_x = cwd + "\\x";
    ASSERT_EQ(0, host_chdir("D:\\w"));
    EXPECT_STREQ("D:\\w", Path_GetCurrent());
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"d:x", "D:\\w\\x"},
        {"D:x\\..\\y", "D:\\w\\y"},
        {"D:", "D:\\w"},
        {"rel/a", "D:\\w\\rel\\a"},
        {"..\\..\\up", "D:\\up"},
        {"", "D:\\w"},
        {"\\r", "D:\\r"},
        {"/r/./s/", "D:\\r\\s"},
        {"c:x", c_x.c_str()},
        {"C:\\abs", "C:\\abs"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, str(Path_MakeAbsolute(c.in))) << c.in;

    // A drive without a mapping has no current directory.
    errno = 0;
    EXPECT_EQ(nullptr, Path_MakeAbsolute("Q:x"));
    // Two equal texts are still not equivalent when neither can be made absolute.
    EXPECT_EQ(0, Path_IsEquivalent("Q:x", "Q:x"));

    EXPECT_EQ(1, Path_IsEquivalent("x", "D:\\w\\X"));
    // Both sides come to D:\w: the first by resolving "..", the second as the current directory of
    // the drive.
    EXPECT_EQ(1, Path_IsEquivalent("\\w\\y\\..", "d:"));
    EXPECT_EQ(0, Path_IsEquivalent("x", "D:\\x"));
}

TEST_F(PathCwdTest, ExpandUsesTheEnvironment) {
    // The value ends in a slash and the text goes on with another, so the result also shows that
    // normalising comes after the expansion.
    setenv("VRK_PATH_TEST_DIR", "D:/data/", 1);
    EXPECT_STREQ("D:\\data\\x", Path_Expand("$VRK_PATH_TEST_DIR/x"));
    EXPECT_STREQ("D:\\data\\x", Path_Expand("${VRK_PATH_TEST_DIR}\\\\x\\"));
    errno = 0;
    // The closing brace is missing. The call gives null and ENOENT and does not return the text
    // unexpanded.
    EXPECT_EQ(nullptr, Path_Expand("${VRK_PATH_TEST_DIR"));
    EXPECT_EQ(ENOENT, errno);
}

}  // namespace path_test
