/*
 * Checks string helpers for bounded copying, comparison, case conversion, trimming, token scanning
 * and field extraction. The scanners share a convention: the caller owns an index into the text,
 * which moves to the end of the piece on success and stays put on failure, so calls can be
 * chained. The compare and case modes persist between calls, which is why the fixture resets the
 * module around each test. The limit tests fix 4095 characters as the longest text handled, and
 * further tests feed results back in as arguments.
 */
#include "platform/strtok.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Resetting on both sides keeps a test that changes a mode from altering the defaults that another
// test expects, whatever order they run in.
class StringTest : public ::testing::Test {
protected:
    void SetUp() override { testhooks::strtok_reset(); }
    void TearDown() override { testhooks::strtok_reset(); }
};

TEST_F(StringTest, BoundedCopyAndAppend) {
    struct Case {
        const char* what;
        const char* before;  // destination contents
        const char* src;
        // The whole destination including its terminator, for append as well as copy: with ab in
        // place and size 5, only two characters of xyz fit, giving abxy.
        size_t size;
        bool append;
        const char* after;
    };
    const Case cases[] = {
        {"copy cut to size - 1", "zzzzzzz", "abcdef", 4, false, "abc"},
        {"copy fits", "zzzzzzz", "ab", 8, false, "ab"},
        {"copy of a null source", "keep", nullptr, 8, false, "keep"},
        {"copy of size 0 writes nothing", "keep", "abc", 0, false, "keep"},
        {"append cut", "ab", "xyz", 5, true, "abxy"},
        {"append fits", "ab", "xyz", 8, true, "abxyz"},
        {"append of a null source", "ab", nullptr, 8, true, "ab"},
        {"append to a full buffer", "abcd", "xyz", 5, true, "abcd"},
        {"append to a destination as long as the buffer", "abcde", "xyz", 5, true, "abcde"},
        {"append of size 0", "ab", "xyz", 0, true, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Larger than every size in the table, so a destination as long as its stated size, such
        // as abcde with size 5, still has a terminator inside the array.
        char buffer[16];
        memset(buffer, '#', sizeof buffer);
        memcpy(buffer, c.before, strlen(c.before) + 1);
        char* r = c.append ? String_Append(buffer, c.src, c.size) : String_Copy(buffer, c.src, c.size);
        EXPECT_EQ(buffer, r);
        EXPECT_STREQ(c.after, buffer);
    }
    // Copy zero-fills the rest of its size - 1 places, like strncpy.
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    String_Copy(buffer, "ab", 6);
    // Size 6 covers ab, three zeros of padding and the terminator; the two # behind them show that
    // nothing past the size is written. A string comparison would stop at the first zero, hence
    // memcmp.
    EXPECT_EQ(0, memcmp("ab\0\0\0\0##", buffer, 8));
}

TEST_F(StringTest, CompareModes) {
    // Mode 1 ignores case, and mode 2, the state after a reset, does not. The unknown mode 3 gives
    // 0 even for identical texts, so it does not fall back on the current mode.
    EXPECT_EQ(2, String_GetCompareMode());
    EXPECT_EQ(1, String_IsEqual("Abc", "aBC", 1));
    EXPECT_EQ(0, String_IsEqual("Abc", "aBC", 2));
    EXPECT_EQ(1, String_IsEqual("Abc", "Abc", 2));
    EXPECT_EQ(0, String_IsEqual("Abc", "Abc", 3));
    EXPECT_EQ(0, String_IsEqual("Abc", "aBC", 0));
    String_SetCompareMode(1);
    EXPECT_EQ(1, String_IsEqualCurrent("Abc", "aBC"));
    String_SetCompareMode(7);  // ignored
    EXPECT_EQ(1, String_GetCompareMode());
}

TEST_F(StringTest, CaseConversion) {
    EXPECT_EQ(1, String_GetCaseConvertMode());
    char text[] = "MiXed 1";
    // Mode 1 leaves the text as it is and still reports success.
    EXPECT_EQ(1, String_ConvertCase(text));
    EXPECT_STREQ("MiXed 1", text);
    // A refused mode returns 0 and leaves the stored one unchanged.
    EXPECT_EQ(0, String_SetCaseConvertMode(4));
    EXPECT_EQ(0, String_SetCaseConvertMode(0));
    EXPECT_EQ(1, String_GetCaseConvertMode());
    EXPECT_EQ(1, String_SetCaseConvertMode(3));
    EXPECT_EQ(1, String_ConvertCase(text));
    EXPECT_STREQ("MIXED 1", text);

    struct Case {
        int selector;
        int result;
        const char* after;
    };
    // Selector 0 is accepted here although it is refused as a stored mode, and its result matches
    // the current mode, 3, set above. Selectors outside 0 to 3 return 0 and leave the text alone.
    const Case cases[] = {{0, 1, "ABC"}, {1, 1, "aBc"}, {2, 1, "abc"}, {3, 1, "ABC"}, {4, 0, "aBc"}, {-1, 0, "aBc"}};
    for (const Case& c : cases) {
        // Conversion works in place, so each row needs a fresh writable array.
        char t[] = "aBc";
        EXPECT_EQ(c.result, String_ConvertCaseSelect(t, c.selector)) << c.selector;
        EXPECT_STREQ(c.after, t) << c.selector;
    }
    // Null fails when there is something to convert, but succeeds with mode 1, which changes
    // nothing.
    EXPECT_EQ(0, String_ToUpper(nullptr));
    EXPECT_EQ(0, String_ConvertCaseBy(nullptr, 2));
    EXPECT_EQ(1, String_ConvertCaseBy(nullptr, 1));
}

TEST_F(StringTest, TrimFamily) {
    struct Case {
        const char* in;
        const char* trim;
        const char* left;
        const char* right;
    };
    // Blanks inside the text stay. In the last row TrimLeft drops the blank and stops at \r, while
    // TrimRight stops at once at \v.
    const Case cases[] = {
        {"   ", "", "", ""},
        {"  x  ", "x", "x  ", "  x"},
        {"x", "x", "x", "x"},
        {"", "", "", ""},
        {"\t a b\n", "a b", "a b\n", "\t a b"},
        {" \r\f x\v", "x", "\r\f x\v", " \r\f x\v"},  // Trim takes every isspace; the others blank, tab, newline
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char t[32];
        strcpy(t, c.in);
        // Trim edits its argument and returns a status, so it gets a copy; the other two take
        // constant text and return the result.
        EXPECT_EQ(1, String_Trim(t));
        EXPECT_STREQ(c.trim, t);
        EXPECT_STREQ(c.left, String_TrimLeft(c.in));
        EXPECT_STREQ(c.right, String_TrimRight(c.in));
    }
    EXPECT_EQ(1, String_Trim(nullptr));
    // An empty set removes nothing; it does not stand for whitespace.
    EXPECT_STREQ("--ab--", String_TrimLeftSet("--ab--", ""));
    EXPECT_STREQ("--ab--", String_TrimRightSet("--ab--", ""));
    EXPECT_STREQ("ab--", String_TrimLeftSet("--ab--", "-"));
    EXPECT_STREQ("--ab", String_TrimRightSet("--ab--", "-"));
    EXPECT_EQ('c', String_LastChar("abc"));
    EXPECT_EQ('\0', String_LastChar(""));
}

TEST_F(StringTest, CuttersAndFinders) {
    // The cut keeps the delimiter and drops what follows it. When there is no delimiter, both
    // cutters and finders give an empty text, neither null nor the whole input.
    EXPECT_STREQ("a/b/", String_CutAfterLast("a/b/c", "/"));
    EXPECT_STREQ("", String_CutAfterLast("abc", "/"));
    EXPECT_STREQ("", String_CutAfterLast("", "/"));
    EXPECT_STREQ("one two ", String_CutAfterLastSpace("one two three"));
    EXPECT_STREQ("=v=w", String_FindFirstOf("k=v=w", "="));
    EXPECT_STREQ("", String_FindFirstOf("kvw", "="));
    EXPECT_STREQ("\tb", String_FindFirstSpace("a\tb"));
}

TEST_F(StringTest, TokensToADelimiter) {
    const char* text = "a,b";
    size_t index = 0;
    char* token = String_GetTokenTo(text, &index, ",");
    ASSERT_NE(nullptr, token);
    EXPECT_STREQ("a", token);
    // The index stops on the delimiter, not behind it. A caller must step over it before asking
    // for the next token, or it will get empty tokens without end.
    EXPECT_EQ(1u, index);
    token = String_GetTokenTo(text, &index, ",");  // a delimiter at the index: empty token, index stays
    ASSERT_NE(nullptr, token);
    EXPECT_STREQ("", token);
    EXPECT_EQ(1u, index);
    index = 2;
    errno = 0;
    // The last piece, b, has no delimiter after it, and that counts as a failure. GetToken is the
    // call that takes the rest of a text.
    EXPECT_EQ(nullptr, String_GetTokenTo(text, &index, ","));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(2u, index);

    index = 0;
    token = String_GetTokenToSpace("key\tvalue", &index);
    ASSERT_NE(nullptr, token);
    EXPECT_STREQ("key", token);
    index = 0;
    // The result is the text before the blank, and the index is left on the blank itself.
    EXPECT_STREQ("key", String_ScanPastSpace("key value", &index));
    EXPECT_EQ(3u, index);

    index = 0;
    EXPECT_EQ(1, String_ScanTo("ab=c", &index, "="));
    EXPECT_EQ(2u, index);
    index = 0;
    errno = 0;
    EXPECT_EQ(0, String_ScanToSpace("abc", &index));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0u, index);
    index = 1;
    // The blank, tab and newline at 1 to 3 are skipped, which leaves the index on y. Skipping y
    // then reaches 5, the end of the text, and still succeeds.
    EXPECT_EQ(1, String_SkipSpace("x \t\ny", &index));
    EXPECT_EQ(4u, index);
    EXPECT_EQ(1, String_SkipSet("x \t\ny", &index, "y"));
    EXPECT_EQ(5u, index);
}

TEST_F(StringTest, SpansTokensAndWords) {
    const char* text = "abc12 rest";
    size_t index = 0;
    EXPECT_STREQ("abc", String_GetSpan(text, &index, "abcdefghijklmnopqrstuvwxyz"));
    EXPECT_EQ(3u, index);
    index = 5;  // at the blank: empty span, index unchanged
    EXPECT_STREQ("", String_GetSpan(text, &index, "abcdefghijklmnopqrstuvwxyz"));
    EXPECT_EQ(5u, index);
    EXPECT_STREQ(" ", String_GetSpaceSpan(text, &index));
    EXPECT_EQ(6u, index);
    EXPECT_STREQ("rest", String_GetToken(text, &index));
    EXPECT_EQ(10u, index);

    // GetWord skips the whitespace before a word, so the double blank yields no empty word. Null
    // at the end of the text stops the loop.
    const char* words = "  one\ttwo  three";
    index = 0;
    std::string seen;
    while (char* w = String_GetWord(words, &index)) seen += std::string(w) + "|";
    EXPECT_EQ("one|two|three|", seen);
    EXPECT_EQ(strlen(words), index);
    index = 0;
    EXPECT_EQ(nullptr, String_GetWord("   ", &index));
}

TEST_F(StringTest, LimitsOfTheResultBuffers) {
    // The two lengths lie on either side of the limit: 4095 characters and a terminator take 4096
    // bytes.
    std::string run4095(4095, 'x');
    std::string run4096(4096, 'x');
    size_t index = 0;

    // Token: 4095 characters before the delimiter fit, 4096 do not.
    std::string t = run4095 + ",";
    char* r = String_GetTokenTo(t.c_str(), &index, ",");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(4095u, strlen(r));
    EXPECT_EQ(4095u, index);
    t = run4096 + ",";
    index = 0;
    errno = 0;
    EXPECT_EQ(nullptr, String_GetTokenTo(t.c_str(), &index, ","));
    // An overlong token gives the same errno as a missing delimiter, while GetToken and GetWord
    // below report E2BIG.
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0u, index);

    // Rest of the text: 4095 characters, or refused with errno 7.
    index = 0;
    ASSERT_NE(nullptr, String_GetToken(run4095.c_str(), &index));
    EXPECT_EQ(4095u, index);
    index = 0;
    errno = 0;
    EXPECT_EQ(nullptr, String_GetToken(run4096.c_str(), &index));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_EQ(0u, index);
    index = 0;
    errno = 0;
    EXPECT_EQ(nullptr, String_GetWord(run4096.c_str(), &index));
    EXPECT_EQ(E2BIG, errno);

    // Span: a run of 4095 fits; a run of 4096 fails with errno 2.
    index = 0;
    // The temporary string lives until the call has returned, which is enough because only the
    // index is examined afterwards.
    ASSERT_NE(nullptr, String_GetSpan((run4095 + "-").c_str(), &index, "x"));
    EXPECT_EQ(4095u, index);
    index = 0;
    errno = 0;
    EXPECT_EQ(nullptr, String_GetSpan(run4096.c_str(), &index, "x"));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0u, index);

    // Trimmers and cutters refuse texts over 4095 characters.
    ASSERT_NE(nullptr, String_TrimLeftSet(run4095.c_str(), "-"));
    using Fn = char* (*)(const char*, const char*);
    // Trimming x from a text made of x alone would leave nothing, so the refusal depends on the
    // length of the input, not of the result. The casts give the list one element type.
    for (Fn fn : {Fn(String_TrimLeftSet), Fn(String_TrimRightSet), Fn(String_CutAfterLast), Fn(String_FindFirstOf)}) {
        errno = 0;
        EXPECT_EQ(nullptr, fn(run4096.c_str(), "x"));
        EXPECT_EQ(E2BIG, errno);
    }
}

TEST_F(StringTest, ResultsMayComeFromTheSameBuffer) {
    size_t index = 0;
    // GetToken keeps blanks, so first holds the whole text and its index 2 is the a. The second
    // call may then read and write the same buffer two places apart, so its copy must cope with
    // overlap.
    char* first = String_GetToken("  ab  ", &index);
    index = 2;
    EXPECT_STREQ("ab  ", String_GetToken(first, &index));
    EXPECT_STREQ("ab", String_TrimRight(String_TrimRight("ab  ")));
    char* left = String_TrimLeftSet("xxab", "x");
    EXPECT_STREQ("b", String_TrimLeftSet(left, "a"));
}

TEST_F(StringTest, Fields) {
    char buffer[16];
    struct Case {
        const char* text;
        // Fields count from 1, and a range includes both ends.
        int first;
        int last;
        size_t size;
        int result;
        const char* value;  // buffer afterwards ("#" = unchanged)
    };
    // Two delimiters in a row enclose an empty field, and an empty text has one empty field. A
    // range keeps the delimiters between its fields, so 2 to 3 of a,b,e,d gives b,e. A range that
    // is reversed or runs past the last field fails as a whole, with no partial result.
    const Case cases[] = {
        {"a,,b", 1, 1, 16, 1, "a"},
        {"a,,b", 2, 2, 16, 1, ""},
        {"a,,b", 3, 3, 16, 1, "b"},
        {"a,,b", 4, 4, 16, 0, "#"},
        {"a,,b", 0, 0, 16, 0, "#"},
        {"a,b,e,d", 2, 3, 16, 1, "b,e"},
        {"a,b,e,d", 1, 4, 16, 1, "a,b,e,d"},
        {"a,b,e,d", 3, 2, 16, 0, "#"},
        {"a,b,e,d", 3, 5, 16, 0, "#"},
        {"a,b,e,d", 2, 3, 4, 1, "b,e"},
        {"a,b,e,d", 2, 3, 3, 0, "#"},  // "b,e" and its terminator need 4 bytes
        {"abc", 1, 1, 3, 0, "#"},
        {"", 1, 1, 16, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.first) + "-" + std::to_string(c.last) + " in " +
                     std::to_string(c.size));
        strcpy(buffer, "#");
        errno = 0;
        int r = c.first == c.last ? String_GetField(c.text, ",", c.first, buffer, c.size)
                                  : String_GetFields(c.text, ",", c.first, c.last, buffer, c.size);
        EXPECT_EQ(c.result, r);
        EXPECT_STREQ(c.value, buffer);
        // Only the return value tells of a failure: errno stays 0 in either case.
        EXPECT_EQ(0, errno);
    }
    // The delimiters form a set, so either character ends the field; without one, the length is
    // that of the whole text.
    EXPECT_EQ(2u, String_FieldLength("ab;cd", ";:"));
    EXPECT_EQ(5u, String_FieldLength("abcde", ";:"));
}

}  // namespace
