// Text utilities: rule lexer, substring search, automounter prefix, number formatting, clock.
#include "runtime/textutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "runtime/emi.h"

namespace textutil_test {

// Exercises the text helpers: a lexer built from pattern and name pairs, a substring search, the
// removal of a path prefix, number formatting and a millisecond clock. Lexer rules are compiled as
// regular expressions, so the fixture catches printed reports the same way the regexp tests do,
// through a global pointer that is set while a test runs. Several helpers keep state between
// calls, such as a shared result buffer, a prefix read once and a replaceable clock. Resets before
// and after each test keep that state from leaking into the next one.
std::vector<std::string>* g_reports = nullptr;

int capture(int, int, const char* text) {
    if (g_reports) g_reports->push_back(text ? text : "");
    return 0;
}

class TextutilTest : public ::testing::Test {
protected:
    // The helpers are reset before the handlers go in, so each test starts with no stored prefix
    // and no replaced clock.
    void SetUp() override {
        testhooks::textutil_reset();
        g_reports = &reports_;
        for (int sev = 0; sev < 5; ++sev) emi_push_handler(sev, 0, 0, capture, nullptr, nullptr);
    }
    void TearDown() override {
        g_reports = nullptr;
        testhooks::textutil_reset();
    }

    // Every (name, text) the lexer returns for the text.
    static std::vector<std::pair<std::string, std::string>> tokens(tvlex* lexer, const char* text) {
        // Collects copies of the names and texts, because the text returned for one token need not
        // outlive the next call.
        std::vector<std::pair<std::string, std::string>> out;
        tvlex_scan* scan = tvlex_open(lexer, text);
        EXPECT_NE(scan, nullptr);
        // A fatal assertion cannot be used in a function that returns a value, so a failed open
        // ends the collection by hand.
        if (!scan) return out;
        while (const char* name = tvlex_next(scan)) out.emplace_back(name, tvlex_token_text(scan));
        tvlex_close(scan);
        return out;
    }

    using Tokens = std::vector<std::pair<std::string, std::string>>;
    std::vector<std::string> reports_;
};

TEST_F(TextutilTest, LexerTable) {
    // Rules alternate pattern and name. In the row with "x*" on "abxb" the empty match at a has to
    // count as none: taking it as a token would leave the scan where it was.
    struct Case {
        std::vector<const char*> rules;
        const char* text;
        Tokens expected;
    } cases[] = {
        // Longest match wins; "ignore" skips.
        {{"[a-z]+", "word", "[a-z]+[0-9]", "wordnum", " +", "ignore"},
         "ab ab1",
         {{"word", "ab"}, {"wordnum", "ab1"}}},
        // "skipto:" moves to the start of the literal text after it.
        {{"/\\*", "skipto:*/", "\\*/", "end", "[a-z]+", "word"},
         "/* x */y",
         {{"end", "*/"}, {"word", "y"}}},
        // ... or to the end of the text when the text does not occur.
        {{"/\\*", "skipto:*/", "[a-z]+", "word"}, "a /* x y", {{"word", "a"}}},
        // Characters no rule matches are skipped silently.
        {{"[a-z]+", "word"}, "12ab;;cd!", {{"word", "ab"}, {"word", "cd"}}},
        // Equal lengths: the earliest rule.
        {{"[a-z]+", "first", "ab", "second"}, "ab", {{"first", "ab"}}},
        {{"a", "short", "ab", "long"}, "ab", {{"long", "ab"}}},
        // An empty match counts as none.
        {{"x*", "xs", "b", "b"}, "abxb", {{"b", "b"}, {"xs", "x"}, {"b", "b"}}},
        // A top-level alternation only ever matches at the current position.
        {{"ab|cd", "pair"}, "xcd-ab", {{"pair", "cd"}, {"pair", "ab"}}},
        {{"a|b", "ab", "x+", "xs"}, "xxb", {{"xs", "xx"}, {"ab", "b"}}},
        // Rules see the rest of the text: "$" is its end.
        {{"[a-z]+$", "last", "[a-z]+", "word", " ", "ignore"}, "ab cd", {{"word", "ab"}, {"last", "cd"}}},
        // No rules at all.
        {{}, "abc", {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The list ends with a null pointer, which the table leaves out; the row without rules
        // therefore passes just the terminator.
        c.rules.push_back(nullptr);
        tvlex* lexer = tvlex_create(c.rules.data());
        ASSERT_NE(lexer, nullptr);
        EXPECT_EQ(tokens(lexer, c.text), c.expected);
        tvlex_destroy(lexer);
    }
    EXPECT_TRUE(reports_.empty());
}

// Creation fails as a whole: one bad rule is enough to get null, even after a good one.
TEST_F(TextutilTest, LexerRefusals) {
    // Three entries leave the last pattern without a name, and this refusal comes before the test
    // expects any report.
    const char* odd[] = {"[a-z]+", "word", "[0-9]+", nullptr};
    EXPECT_EQ(tvlex_create(odd), nullptr);

    const char* bad[] = {"[a-z]+", "word", "(x", "broken", nullptr};
    EXPECT_EQ(tvlex_create(bad), nullptr);
    ASSERT_EQ(reports_.size(), 1u);
    // The report shows a caret the rule did not have: the lexer puts it in front so that a rule
    // matches at the current position.
    EXPECT_EQ(reports_[0], "regular expression compilation error: ^(x: unmatched ()");

    // Pins the longest accepted pattern at 1021 characters, with 1022 refused.
    std::string longest(1021, 'a');
    std::string too_long(1022, 'a');
    const char* ok_rules[] = {longest.c_str(), "as", nullptr};
    const char* long_rules[] = {too_long.c_str(), "as", nullptr};
    tvlex* lexer = tvlex_create(ok_rules);
    ASSERT_NE(lexer, nullptr);
    // The trailing b matches no rule and is skipped, so one token remains.
    EXPECT_EQ(tokens(lexer, (longest + "b").c_str()), (Tokens{{"as", longest}}));
    tvlex_destroy(lexer);
    EXPECT_EQ(tvlex_create(long_rules), nullptr);
}

TEST_F(TextutilTest, LexerTokenTextGrowsAndScansAreIndependent) {
    const char* rules[] = {"[a-z]+", "word", " ", "ignore", nullptr};
    tvlex* lexer = tvlex_create(rules);
    ASSERT_NE(lexer, nullptr);
    // A token of 3000 characters forces the text buffer to grow, and the short one after it must
    // not show leftovers.
    std::string big(3000, 'q');
    EXPECT_EQ(tokens(lexer, (big + " z").c_str()), (Tokens{{"word", big}, {"word", "z"}}));

    tvlex_scan* a = tvlex_open(lexer, "one two");
    tvlex_scan* b = tvlex_open(lexer, "three");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Taken before any token is read. The later count of two fewer blocks holds only if the short
    // tokens added none, and it shows what closing a scan gives back.
    size_t blocks = testhooks::mtx_block_count(lexer->mtx);
    EXPECT_STREQ(tvlex_next(a), "word");
    EXPECT_STREQ(tvlex_next(b), "word");
    EXPECT_STREQ(tvlex_token_text(b), "three");
    // Read after the other scan has moved on, which shows that each scan has its own text buffer.
    EXPECT_STREQ(tvlex_token_text(a), "one");
    EXPECT_EQ(tvlex_next(b), nullptr);
    tvlex_close(b);
    EXPECT_EQ(testhooks::mtx_block_count(lexer->mtx), blocks - 2);
    EXPECT_STREQ(tvlex_next(a), "word");
    EXPECT_STREQ(tvlex_token_text(a), "two");
    // Copied first, because the lexer is gone after the next call. Scan a is still open at that
    // point, and the context must end all the same.
    MTXID mtx = lexer->mtx;
    tvlex_destroy(lexer);
    EXPECT_EQ(testhooks::mtx_is_live(mtx), 0);
}

int naive_find(const std::string& hay, const std::string& needle) {
    // std::string finds an empty needle at 0, whereas srch answers -1, so the case is settled up
    // front.
    if (needle.empty()) return -1;
    size_t at = hay.find(needle);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

TEST_F(TextutilTest, SearchCases) {
    // Strings with zero bytes are built with an explicit length, since a plain literal would stop
    // at the first zero. The byte ff is split from "c" because c is a hex digit.
    struct Case {
        std::string buffer, pattern;
        int expected;
    } cases[] = {
        {"xxabcabc", "abc", 2},
        {"xxabcabc", "abd", -1},
        {"xxabcabc", "", -1},
        {"ab", "abc", -1},
        {"abc", "abc", 0},
        {"aaaaab", "aab", 3},
        {"abababac", "abac", 4},
        {std::string("a\0b\xff" "c", 5), std::string("\xff" "c", 2), 3},
        {std::string("x\0\0y", 4), std::string("\0y", 2), 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(srch(c.buffer.data(), static_cast<int>(c.buffer.size()), c.pattern.data(),
                       static_cast<int>(c.pattern.size())),
                  c.expected)
            << c.buffer << " / " << c.pattern;
}

// Alphabets of two to five letters make partial matches frequent, which is where a search that
// skips ahead can go wrong. Every third round plants the needle if the text is longer, so hits are
// well covered.
TEST_F(TextutilTest, SearchAgreesWithNaiveSearch) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        int alphabet = 2 + static_cast<int>(rng() % 4);
        std::string hay(rng() % 60, 'a'), needle(1 + rng() % 6, 'a');
        for (char& ch : hay) ch = static_cast<char>('a' + rng() % alphabet);
        for (char& ch : needle) ch = static_cast<char>('a' + rng() % alphabet);
        if (round % 3 == 0 && hay.size() > needle.size())  // plant one
            hay.replace(rng() % (hay.size() - needle.size()), needle.size(), needle);
        ASSERT_EQ(srch(hay.data(), static_cast<int>(hay.size()), needle.data(),
                       static_cast<int>(needle.size())),
                  naive_find(hay, needle))
            << hay << " / " << needle;
    }
}

TEST_F(TextutilTest, SearchNegativeLengthStops) {
    EXPECT_DEATH(srch("abc", -1, "a", 1), "slen >= 0 && blen >= 0");
    EXPECT_DEATH(srch("abc", 3, "a", -1), "slen >= 0 && blen >= 0");
}

// The prefix comes off just when it stands at the start and a slash follows it: "/tmp_mntx/a" and
// the bare "/tmp_mnt" stay whole. A trailing slash in the setting makes no difference, and case
// counts.
TEST_F(TextutilTest, AutomountPrefix) {
    struct Case {
        const char* setting;  // null: unset
        const char* path;
        const char* expected;
    } cases[] = {
        {nullptr, "/tmp_mnt/a", "/tmp_mnt/a"},
        {"/tmp_mnt", "/tmp_mntx/a", "/tmp_mntx/a"},
        {"/tmp_mnt", "/tmp_mnt/a", "/a"},
        {"/tmp_mnt", "/tmp_mnt/home/x", "/home/x"},
        {"/tmp_mnt/", "/tmp_mnt/home/x", "/home/x"},
        {"/tmp_mnt", "/tmp_mnt", "/tmp_mnt"},
        {"/tmp_mnt", "/TMP_MNT/a", "/TMP_MNT/a"},
        {"/tmp_mnt", "x/tmp_mnt/a", "x/tmp_mnt/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " " + c.path);
        if (c.setting) setenv("AUTOMOUNT_FIX", c.setting, 1);
        else unsetenv("AUTOMOUNT_FIX");
        // Both resets are needed, since the prefix is read once and would otherwise stay that of
        // the row before.
        testhooks::env_reset();
        testhooks::textutil_reset();
        const char* result = automnt_fix_path(c.path);
        EXPECT_STREQ(result, c.expected);
        if (strcmp(c.path, c.expected) == 0) {
            // With nothing to remove the caller gets its own pointer back, not a copy.
            EXPECT_EQ(result, c.path);  // the path itself
        }
    }
}

TEST_F(TextutilTest, AutomountPrefixReadOnceAndAliasSafe) {
    setenv("AUTOMOUNT_FIX", "/x", 1);
    testhooks::env_reset();
    // One call removes one prefix, so "/x/x/a" becomes "/x/a". The result is then passed in again,
    // and must be read correctly although it may lie in the buffer being written.
    const char* once = automnt_fix_path("/x/x/a");
    EXPECT_STREQ(once, "/x/a");
    EXPECT_STREQ(automnt_fix_path(once), "/a");  // its own previous result as input
    setenv("AUTOMOUNT_FIX", "/y", 1);
    testhooks::env_reset();
    EXPECT_STREQ(automnt_fix_path("/y/a"), "/y/a");  // the prefix was read on first use
    // Replaces the stored prefix directly and returns it with a closing slash, without a look at
    // the environment. Passing null turns the removal off.
    EXPECT_STREQ(automnt_norm_dir("/y"), "/y/");
    EXPECT_STREQ(automnt_fix_path("/y/a"), "/a");
    EXPECT_STREQ(automnt_norm_dir(nullptr), "");
    EXPECT_STREQ(automnt_fix_path("/y/a"), "/y/a");
}

TEST_F(TextutilTest, NumberFormats) {
    struct Case {
        double value;
        const char* expected;
    } doubles[] = {
        {0.1, "0.1"},
        {1e20, "1e+20"},
        {100.0, "100"},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789012345678.0, "1.234567890123457e+17"},
        {1e-5, "1e-05"},
        {0.0, "0"},
    };
    for (const Case& c : doubles) {
        char expected[64];
        // Sixteen significant digits keep 0.1 as "0.1"; seventeen would print 0.10000000000000001.
        snprintf(expected, sizeof expected, "%.16g", c.value);
        EXPECT_STREQ(sdl_fmt_double(c.value), expected) << c.expected;
    }
    EXPECT_STREQ(sdl_fmt_double(0.1), "0.1");
    EXPECT_STREQ(sdl_fmt_double(1e20), "1e+20");
    EXPECT_STREQ(sdl_fmt_int(0), "0");
    EXPECT_STREQ(sdl_fmt_int(INT_MIN), "-2147483648");
    EXPECT_STREQ(sdl_fmt_int(INT_MAX), "2147483647");
    EXPECT_STREQ(sdl_fmt_long(LONG_MIN), "-9223372036854775808");
    EXPECT_STREQ(sdl_fmt_long(42), "42");
    // One buffer for all three.
    const char* a = sdl_fmt_int(1);
    const char* b = sdl_fmt_double(2.0);
    EXPECT_EQ(a, b);
    // The earlier result now reads "2", so a caller that needs two numbers at once has to copy the
    // first.
    EXPECT_STREQ(a, "2");
}

// Eight bytes hold seven characters and the terminator. "12345678" is one too long and gives null,
// yet the buffer still holds a terminated "1234567"; a text of exactly seven succeeds.
TEST_F(TextutilTest, SprintfIsBounded) {
    char buf[8];
    EXPECT_EQ(sdl_sprintf(buf, sizeof buf, "%d-%s", 12, "ab"), buf);
    EXPECT_STREQ(buf, "12-ab");
    // Cleared so that the value checked below must come from this call.
    errno = 0;
    EXPECT_EQ(sdl_sprintf(buf, sizeof buf, "%s", "12345678"), nullptr);
    EXPECT_EQ(errno, 34);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(sdl_sprintf(buf, sizeof buf, "%s", "1234567"), buf);
}

// Writing "x-" straight into buf would destroy the "ab" that two later arguments still point to,
// so the result has to be formatted before buf is overwritten.
TEST_F(TextutilTest, SprintfTakesItsOwnBufferAsAnArgument) {
    char buf[16] = "ab";
    EXPECT_EQ(sdl_sprintf(buf, sizeof buf, "%s-%s-%s", "x", buf, buf), buf);
    EXPECT_STREQ(buf, "x-ab-ab");
}

// The first number is a midnight in UTC, and 3723 seconds are 1 h, 2 min and 3 s. The nanoseconds
// lie just under 5 ms, to tell cutting from rounding.
void clock_010203004(struct timespec* ts) {
    ts->tv_sec = 1055635200 + 3723;  // 2003-06-15T01:02:03Z
    ts->tv_nsec = 4999999;
}

TEST_F(TextutilTest, MillisecondsOfDay) {
    testhooks::textutil_set_clock(clock_010203004);
    // 3723 * 1000 plus 4: the part below a millisecond is dropped.
    EXPECT_EQ(sdl_msec_of_day(), 3723004);
    // Null brings the real clock back, whose value can just be checked against the range of a day.
    testhooks::textutil_set_clock(nullptr);
    long now = sdl_msec_of_day();
    EXPECT_GE(now, 0);
    EXPECT_LT(now, 86400000);
}

}  // namespace textutil_test
