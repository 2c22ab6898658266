/*
 * Table-driven checks of path functions that take a rule code as their first argument, so one text
 * can be tried under Windows and UNIX rules in the same run. The tests go from classifying a path
 * to splitting and joining it, then to the positions, aliasing and length limits behind the
 * results. A missing part or a refused path comes back as null, so most text comparisons go
 * through a helper that makes null comparable with a string. The comparison functions differ from
 * the rest: they must answer alike for both codes.
 */
#include "platform/rpath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/path.h"

namespace rpath_test {

// Building a std::string from a null pointer is undefined, so null becomes a visible text instead.
// The std::string result also makes EXPECT_EQ compare characters, where two char pointers would be
// compared by address.
std::string str(const char* s) { return s == nullptr ? "<null>" : s; }

// Windows rules for code 1, UNIX rules for code 2.
TEST(RPathTest, FormTests) {
    struct Case {
        int code;
        const char* path;
        int unc, absolute, root;
    };
    const Case cases[] = {
        {2, "/usr/x", 0, 1, 0},
        {2, "D:\\x", 0, 0, 0},
        {2, "/", 0, 1, 1},
        {2, "/a", 0, 1, 0},
        {2, "//srv/share", 0, 1, 0},
        {2, "", 0, 0, 0},
        {1, "\\x", 0, 1, 0},
        {1, "D:\\x", 0, 1, 0},
        {1, "//srv/share", 1, 1, 1},
        {1, "\\\\srv\\share\\", 1, 1, 1},
        {1, "\\\\srv", 1, 1, 1},  // no share: no name part, so a root
        {1, "\\\\srv\\share\\a", 1, 1, 0},
        {1, "D:\\", 0, 1, 1},
        {1, "D:/", 0, 1, 1},
        {1, "D:", 0, 0, 0},
        {1, "x", 0, 0, 0},
        {1, "/", 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.path);
        EXPECT_EQ(RPath_IsUNC(c.code, c.path), c.unc);
        EXPECT_EQ(RPath_IsAbsolute(c.code, c.path), c.absolute);
        EXPECT_EQ(RPath_IsRoot(c.code, c.path), c.root);
    }
    EXPECT_EQ(RPath_IsSeparator(1, '\\'), 1);
    EXPECT_EQ(RPath_IsSeparator(1, '/'), 1);
    EXPECT_EQ(RPath_IsSeparator(2, '\\'), 0);
    EXPECT_EQ(RPath_IsSeparator(2, '/'), 1);
    EXPECT_EQ(RPath_IsSeparator(2, 'a'), 0);
}

TEST(RPathTest, SplittingTable) {
    // Results of GetNameLast, RemoveNameFirst, RemoveNameLast, and the name part SkipRoot finds.
    struct Case {
        int code;
        const char* path;
        // Null means the path has no name part, and the other three results are then null too.
        // That differs from the empty text left when the only name of a relative path is removed.
        const char* skip_root;
        const char* name_last;
        const char* remove_first;
        const char* remove_last;
    };
    const char* N = nullptr;
    const Case cases[] = {
        {2, "/a/b/", "a/b/", "b", "/b/", "/a"},
        {2, "/", N, N, N, N},
        {2, "/a/b/e", "a/b/e", "e", "/b/e", "/a/b"},
        {2, "/a", "a", "a", "/", "/"},
        {2, "a", "a", "a", "", ""},
        {2, "a//b", "a//b", "b", "b", "a"},
        {2, "a\\b", "a\\b", "a\\b", "", ""},  // a backslash is an ordinary character
        {2, "//srv/share", "srv/share", "share", "//share", "//srv"},
        {2, "", N, N, N, N},
        {1, "\\\\srv\\share\\a", "a", "a", "\\\\srv\\share\\", "\\\\srv\\share"},
        {1, "\\\\srv\\share\\a\\b", "a\\b", "b", "\\\\srv\\share\\b", "\\\\srv\\share\\a"},
        {1, "\\\\srv\\share", N, N, N, N},
        {1, "\\\\srv\\share\\", N, N, N, N},
        {1, "\\\\srv", N, N, N, N},
        {1, "\\\\srv\\", N, N, N, N},
        {1, "D:\\a", "a", "a", "D:\\", "D:\\"},
        {1, "D:\\a\\b\\", "a\\b\\", "b", "D:\\b\\", "D:\\a"},
        {1, "D:/a/b", "a/b", "b", "D:/b", "D:/a"},
        {1, "D:x\\y", "x\\y", "y", "D:y", "D:x"},
        {1, "D:x", "x", "x", "D:", "D:"},
        {1, "D:", "D:", "D:", "", ""},  // too short for a drive: an ordinary name
        {1, "D:\\", N, N, N, N},
        {1, "a\\b", "a\\b", "b", "b", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.path);
        // The helper copies each result before the next call runs, so the checks hold even where
        // results share a buffer.
        EXPECT_EQ(str(RPath_SkipRoot(c.code, c.path)), str(c.skip_root));
        EXPECT_EQ(str(RPath_GetNameLast(c.code, c.path)), str(c.name_last));
        EXPECT_EQ(str(RPath_RemoveNameFirst(c.code, c.path)), str(c.remove_first));
        EXPECT_EQ(str(RPath_RemoveNameLast(c.code, c.path)), str(c.remove_last));
    }
}

TEST(RPathTest, AddName) {
    struct Case {
        int code;
        const char* path;
        const char* name;
        const char* result;
    };
    // A separator is added only where one is needed: /a and /a/ both give /a/b. D: takes the name
    // directly, because D:\x would be absolute while D:x is relative to the drive. An absolute
    // name is refused with null, but E:x has no separator after its drive and is joined like any
    // other name.
    const Case cases[] = {
        {2, "/a", "b", "/a/b"},
        {2, "/a/", "b", "/a/b"},
        {2, "", "b", "b"},
        {2, "/a", "/b", nullptr},
        {2, "/a", "b\\c", "/a/b\\c"},
        {2, "a:", "x", "a:/x"},
        {2, "/a", "D:\\x", "/a/D:\\x"},  // no drives on UNIX
        {1, "D:", "x", "D:x"},
        {1, "D:\\a", "x", "D:\\a\\x"},
        {1, "D:\\a", "x/y", "D:\\a\\x/y"},  // the name is added as given
        {1, "D:\\a", "\\x", nullptr},
        {1, "D:\\a", "E:\\x", nullptr},
        {1, "D:\\a", "\\\\srv\\share", nullptr},
        {1, "\\\\srv\\share", "a", "\\\\srv\\share\\a"},
        {1, "D:\\a", "E:x", "D:\\a\\E:x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.path + " + " + c.name);
        EXPECT_EQ(str(RPath_AddName(c.code, c.path, c.name)), str(c.result));
    }
}

TEST(RPathTest, PositionsPointIntoTheArgument) {
    const char* p = "ab//cd";
    // EXPECT_EQ compares these pointers by address, which proves that the result lies inside the
    // argument and is no copy.
    EXPECT_EQ(RPath_FindSeparator(2, p), p + 2);
    EXPECT_EQ(RPath_SkipSeparators(2, p + 2), p + 4);
    EXPECT_EQ(RPath_FindSeparator(2, "abc"), nullptr);
    EXPECT_EQ(RPath_FindSeparator(2, ""), nullptr);
    // A run of separators that reaches the end gives null, not a pointer to the terminator.
    EXPECT_EQ(RPath_SkipSeparators(2, "//"), nullptr);
    EXPECT_EQ(RPath_SkipSeparators(2, ""), nullptr);
    const char* w = "a\\b";
    EXPECT_EQ(RPath_FindSeparator(1, w), w + 1);
    EXPECT_EQ(RPath_FindSeparator(2, w), nullptr);
    const char* q = "/a/b//";
    // The position is that of b, and the text from there still carries its trailing separators,
    // unlike the result of GetNameLast.
    EXPECT_EQ(RPath_FindNameLast(2, q), q + 3);

    const char* t = "a//";
    // The walk goes backwards from the index to the nearest character that is not a separator:
    // from index 2 it passes both slashes and stops on a. Null means that none was found or that
    // the index was negative.
    EXPECT_EQ(RPath_TrimSeparatorsBack(2, t, 2), t);
    EXPECT_EQ(RPath_TrimSeparatorsBack(2, t, 0), t);
    EXPECT_EQ(RPath_TrimSeparatorsBack(2, "//", 1), nullptr);
    EXPECT_EQ(RPath_TrimSeparatorsBack(2, t, -1), nullptr);
    const char* u = "a\\\\";
    EXPECT_EQ(RPath_TrimSeparatorsBack(1, u, 2), u);
    // Under code 2 a backslash is an ordinary character, so the walk stops where it starts.
    EXPECT_EQ(RPath_TrimSeparatorsBack(2, u, 2), u + 2);
    // An index at or past the end walks from the last character, never from beyond the text.
    for (int index : {3, 4, 1000}) {
        // Index 3 is the terminator of a//, and the larger ones lie outside the array.
        EXPECT_EQ(RPath_TrimSeparatorsBack(2, t, index), t) << index;
        EXPECT_EQ(RPath_TrimSeparatorsBack(2, "//", index), nullptr) << index;
        EXPECT_EQ(RPath_TrimSeparatorsBack(2, "", index), nullptr) << index;
    }
}

// These follow the local path module whatever the code.
TEST(RPathTest, ComparisonsUseTheLocalRules) {
    // The expected values are Windows rules even for code 2: backslash separates and case is
    // ignored. A subpath must begin at a separator, so D:\ab is not below D:\a although its text
    // starts the same way.
    for (int code : {1, 2}) {
        EXPECT_EQ(RPath_IsSeparated(code, "a\\b"), 1);
        EXPECT_EQ(RPath_IsSeparated(code, "a"), 0);
        EXPECT_EQ(RPath_IsEquivalent(code, "D:\\a\\b", "d:/A/b"), 1);
        EXPECT_EQ(RPath_IsSubpath(code, "D:\\a", "D:\\a\\b"), 1);
        EXPECT_EQ(RPath_IsSubpath(code, "D:\\a", "D:\\ab"), 0);
        EXPECT_EQ(str(RPath_GetSubpath(code, "D:\\a", "D:\\a\\b\\e")), "b\\e");
    }
}

TEST(RPathTest, ResultsMayAliasArguments) {
    char* r = RPath_AddName(2, "/a", "b");
    ASSERT_NE(r, nullptr);
    // The argument is the previous result, so the function must not overwrite its result buffer
    // before it has read the argument.
    r = RPath_AddName(2, r, "c");
    EXPECT_EQ(str(r), "/a/b/c");
    r = RPath_RemoveNameLast(2, "/a/b/c");
    r = RPath_RemoveNameLast(2, r);
    EXPECT_EQ(str(r), "/a");
    r = RPath_RemoveNameFirst(2, "/a/b/c");
    r = RPath_RemoveNameFirst(2, r);
    EXPECT_EQ(str(r), "/c");
    r = RPath_GetNameLast(2, "/a/bc");
    EXPECT_EQ(str(RPath_GetNameLast(2, r)), "bc");
}

TEST(RPathTest, OverLongPathsAreRefused) {
    // The limit does not count the terminator: fits has exactly VRK_MAXPATHLEN characters and is
    // accepted.
    const std::string fits = "/" + std::string(VRK_MAXPATHLEN - 1, 'a');
    const std::string over = fits + "b";
    EXPECT_EQ(str(RPath_GetNameLast(2, fits.c_str())), fits.substr(1));
    EXPECT_EQ(str(RPath_RemoveNameLast(2, fits.c_str())), "/");

    for (auto op : {RPath_GetNameLast, RPath_RemoveNameFirst, RPath_RemoveNameLast}) {
        // Cleared on each pass, so that an E2BIG left by the previous call cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(op(2, over.c_str()), nullptr);
        EXPECT_EQ(errno, E2BIG);
    }
    errno = 0;
    EXPECT_EQ(RPath_AddName(2, over.c_str(), "x"), nullptr);
    EXPECT_EQ(errno, E2BIG);
    // Each part fits, the joined result does not.
    errno = 0;
    EXPECT_EQ(RPath_AddName(2, fits.c_str(), "x"), nullptr);
    EXPECT_EQ(errno, E2BIG);
    // This path has VRK_MAXPATHLEN - 2 characters, so the separator and x fill it exactly to the
    // limit.
    const std::string room = "/" + std::string(VRK_MAXPATHLEN - 3, 'a');
    EXPECT_EQ(str(RPath_AddName(2, room.c_str(), "x")), room + "/x");
}

TEST(RPathTest, NullArguments) {
    // Null is a valid argument here: yes-or-no questions answer 0, and functions returning text or
    // a position answer null.
    EXPECT_EQ(RPath_IsAbsolute(1, nullptr), 0);
    EXPECT_EQ(RPath_IsRoot(2, nullptr), 0);
    EXPECT_EQ(RPath_SkipRoot(2, nullptr), nullptr);
    EXPECT_EQ(RPath_GetNameLast(2, nullptr), nullptr);
    EXPECT_EQ(RPath_AddName(2, "/a", nullptr), nullptr);
    EXPECT_EQ(RPath_RemoveNameLast(1, nullptr), nullptr);
}

}  // namespace rpath_test
