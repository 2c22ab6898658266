// Regular expressions: grammar, matching order, group recording, program form, errors.
#include "runtime/regexp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "runtime/emi.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"

namespace {

// Checks the matcher both through its calls and through the bytes of its compiled program. Errors
// arrive as printed reports: the fixture installs a handler that appends to vectors reached
// through two global pointers, and tests read and clear them with only_report. Tables drive
// grammar, matching and error texts, and later tests lower the work limits or run megabyte
// subjects. A second, recursive matcher then walks the same compiled programs and must record the
// same positions on random patterns. The global pointers are set only while a test runs, and
// reports raised outside that time are dropped.
std::vector<std::string>* g_reports = nullptr;
std::vector<int>* g_severities = nullptr;

// A plain function has no access to the fixture, so the text goes through the globals. A null text
// is stored as an empty string, because building a std::string from null is undefined.
int capture(int severity, int, const char* text) {
    if (g_reports) g_reports->push_back(text ? text : "");
    if (g_severities) g_severities->push_back(severity);
    return 0;
}

class RegexpTest : public ::testing::Test {
protected:
    // The reset comes first because tests that lower a choice or step limit do not put it back
    // themselves. A failed mtx_open is fatal here, and gtest then skips the test body, so no test
    // runs on a bad id.
    void SetUp() override {
        testhooks::regexp_reset();
        g_reports = &reports_;
        g_severities = &severities_;
        for (int sev = 0; sev < 5; ++sev) emi_push_handler(sev, 0, 0, capture, nullptr, nullptr);
        mtx_ = mtx_open("tests/runtime/regexp_test", __LINE__);
        ASSERT_NE(mtx_, MTXID_BAD);
    }
    // The vectors die with the fixture, so the globals must let go of them first; capture checks
    // for null before it writes.
    void TearDown() override {
        g_reports = nullptr;
        g_severities = nullptr;
        testhooks::regexp_reset();
    }

    // Returns null for a refused pattern, so callers assert on the result before they use it.
    regexp* compile(const char* pattern) { return regexp_compile(mtx_, pattern); }

    // The report a failed compile or match printed, expected to be the only one.
    std::string only_report() {
        // EXPECT rather than ASSERT, since a fatal assertion can only return from a void function.
        // The test therefore goes on after a wrong count, and the next line has to cope with an
        // empty list.
        EXPECT_EQ(reports_.size(), 1u);
        std::string r = reports_.empty() ? "" : reports_.back();
        // Clearing lets the next call count from zero, so one test can check several errors in a
        // row.
        reports_.clear();
        return r;
    }

    MTXID mtx_ = MTXID_BAD;
    std::vector<std::string> reports_;
    std::vector<int> severities_;
};

// Keeps a group that took no part apart from one that matched nothing: null pointers give
// "<unset>", while two equal pointers give an empty string.
std::string text_of(const char* start, const char* end) {
    return start && end ? std::string(start, end) : std::string("<unset>");
}

// One row of the match table. When whole is null the offset, both groups and nmatched are not
// looked at, so those rows hold fillers.
struct MatchCase {
    const char* pattern;
    const char* text;
    const char* whole;  // null: no match
    int at;             // offset of the match in the text
    const char* g1;     // "<unset>" when the group did not take part
    const char* g2;
    // Counts the groups set before the first unset one, not all set groups. "(a)(b)?(c)" on "ac"
    // sets groups one and three and gives 1; "(a)|(b)" on "b" sets just the second and gives 0.
    int nmatched;
};

// Runs each row through compile, exec and the position queries. Take "a*ab" on "aaab": the star
// first takes three characters, "ab" fails at the final b, the star gives one back, and the match
// covers offsets 0 to 4.
TEST_F(RegexpTest, MatchTable) {
    // A backslash inside brackets is an ordinary member, unlike outside them. The literal with
    // bytes c3 a9 is split before "cd" because c and d are hex digits and would otherwise be read
    // into the escape.
    const std::vector<MatchCase> cases = {
        // Repeated group keeps its last iteration.
        {"a(b|c)*d", "xabcbd", "abcbd", 1, "b", "<unset>", 1},
        {"(ab)*", "ababx", "abab", 0, "ab", "<unset>", 1},
        {"(a|b)+c", "xabac", "abac", 1, "a", "<unset>", 1},
        // Alternatives: the first that lets the rest match, not the longest.
        {"(a|ab)c", "abc", "abc", 0, "ab", "<unset>", 1},
        {"(a|ab)", "abc", "a", 0, "a", "<unset>", 1},
        {"a|b|c", "xxc", "c", 2, "<unset>", "<unset>", 0},
        {"(a)|(b)", "b", "b", 0, "<unset>", "b", 0},
        {"(a)(b)?(c)", "ac", "ac", 0, "a", "<unset>", 1},
        {"a(b(c))d", "abcd", "abcd", 0, "bc", "c", 2},
        // Leftmost start, empty matches.
        {"x*", "yyy", "", 0, "<unset>", "<unset>", 0},
        {"", "abc", "", 0, "<unset>", "<unset>", 0},
        {"$", "abc", "", 3, "<unset>", "<unset>", 0},
        {"(a*)b", "xaab", "aab", 1, "aa", "<unset>", 1},
        // Greedy repeats give back.
        {"a*ab", "aaab", "aaab", 0, "<unset>", "<unset>", 0},
        {"(.*)c", "abcabc", "abcabc", 0, "abcab", "<unset>", 1},
        {"a*b", "aaac", nullptr, 0, "", "", 0},
        {"x+y", "axxxy", "xxxy", 1, "<unset>", "<unset>", 0},
        {"ab*c", "ac", "ac", 0, "<unset>", "<unset>", 0},
        {"ab+c", "ac", nullptr, 0, "", "", 0},
        {"ab?c", "xabc", "abc", 1, "<unset>", "<unset>", 0},
        {"abc*d", "abd abcccd", "abd", 0, "<unset>", "<unset>", 0},
        {"abc+", "abab abcc", "abcc", 5, "<unset>", "<unset>", 0},
        // Anchors, anywhere in the pattern.
        {"^abc", "abcd", "abc", 0, "<unset>", "<unset>", 0},
        {"^abc", "xabc", nullptr, 0, "", "", 0},
        {"abc$", "xabc", "abc", 1, "<unset>", "<unset>", 0},
        {"abc$", "abcx", nullptr, 0, "", "", 0},
        {"a^b", "a^b", nullptr, 0, "", "", 0},
        {"x|^a", "ba", nullptr, 0, "", "", 0},
        // Bracket sets.
        {"[]a]", "x]", "]", 1, "<unset>", "<unset>", 0},
        {"[]a]", "xa", "a", 1, "<unset>", "<unset>", 0},
        {"[^-]", "--a", "a", 2, "<unset>", "<unset>", 0},
        {"[^-]", "---", nullptr, 0, "", "", 0},
        {"[-a]+", "x-a-", "-a-", 1, "<unset>", "<unset>", 0},
        {"[a-]+", "x-a-", "-a-", 1, "<unset>", "<unset>", 0},
        {"[a-c]+", "xxbcaz", "bca", 2, "<unset>", "<unset>", 0},
        {"[a-ac-d]+", "bcda", "cda", 1, "<unset>", "<unset>", 0},
        {"[\\]", "a\\b", "\\", 1, "<unset>", "<unset>", 0},
        {"[^a-z]", "abc1", "1", 3, "<unset>", "<unset>", 0},
        {"[^a]", "a", nullptr, 0, "", "", 0},
        // Escapes and the any-character atom.
        {"a\\.b", "axb a.b", "a.b", 4, "<unset>", "<unset>", 0},
        {"a\\.b", "axb", nullptr, 0, "", "", 0},
        {"\\(x\\)", "(x)", "(x)", 0, "<unset>", "<unset>", 0},
        {"a.c", "xabc", "abc", 1, "<unset>", "<unset>", 0},
        {".", "", nullptr, 0, "", "", 0},
        // Bytes above 0x7f in sets, ranges and literals.
        {"[\x80-\xff]+", "ab\xc3\xa9" "cd", "\xc3\xa9", 2, "<unset>", "<unset>", 0},
        {"[^\x80-\xff]+", "\xc3" "ab", "ab", 1, "<unset>", "<unset>", 0},
        {"\xe9+", "a\xe9\xe9", "\xe9\xe9", 1, "<unset>", "<unset>", 0},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string("pattern \"") + c.pattern + "\" on \"" + c.text + "\"");
        regexp* r = compile(c.pattern);
        ASSERT_NE(r, nullptr);
        int matched = regexp_exec(r, c.text);
        // Fatal, because the position checks below mean nothing if exec disagrees about whether
        // there is a match.
        ASSERT_EQ(matched, c.whole ? 1 : 0);
        const char *s = nullptr, *e = nullptr;
        if (!c.whole) {
            EXPECT_EQ(regexp_match(r, &s, &e), -1);
            continue;
        }
        EXPECT_EQ(regexp_match(r, &s, &e), static_cast<int>(strlen(c.whole)));
        EXPECT_EQ(text_of(s, e), c.whole);
        EXPECT_EQ(s - c.text, c.at);
        // The pointers still hold the previous range. Clearing them makes an unset group read as
        // "<unset>" even if the call leaves its outputs alone.
        s = e = nullptr;
        // Submatch indexes start at 0 for the first parenthesis; the whole match comes from
        // regexp_match instead.
        regexp_submatch(r, 0, &s, &e);
        EXPECT_EQ(text_of(s, e), c.g1);
        s = e = nullptr;
        regexp_submatch(r, 1, &s, &e);
        EXPECT_EQ(text_of(s, e), c.g2);
        EXPECT_EQ(regexp_nmatched(r), c.nmatched);
    }
    EXPECT_TRUE(reports_.empty());
}

// In "xabcbd" the match starts at 1 and the group repeats over b, c, b at offsets 2, 3 and 4, so
// the range left is 4 to 5. Indexes 1 and 8 name groups the pattern lacks, which gives -1 and not
// a stop. Null output pointers are accepted when just the length is wanted.
TEST_F(RegexpTest, GroupLengthsAndPositions) {
    regexp* r = compile("a(b|c)*d");
    ASSERT_NE(r, nullptr);
    const char* text = "xabcbd";
    ASSERT_EQ(regexp_exec(r, text), 1);
    const char *s, *e;
    EXPECT_EQ(regexp_submatch(r, 0, &s, &e), 1);
    EXPECT_EQ(s - text, 4);
    EXPECT_EQ(e - text, 5);
    EXPECT_EQ(regexp_submatch(r, 1, nullptr, nullptr), -1);
    EXPECT_EQ(regexp_submatch(r, 8, nullptr, nullptr), -1);
    EXPECT_EQ(regexp_match(r, nullptr, nullptr), 5);
}

// A regexp carries its last result with it, so a failed exec has to wipe the positions of the
// earlier success.
TEST_F(RegexpTest, NoMatchBeforeExecOrAfterAFailedOne) {
    regexp* r = compile("b+c");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(regexp_match(r, nullptr, nullptr), -1);
    ASSERT_EQ(regexp_exec(r, "abbc"), 1);
    EXPECT_EQ(regexp_match(r, nullptr, nullptr), 3);
    // The required literal "c" is missing: no attempt is made, and nothing stale remains.
    ASSERT_EQ(regexp_exec(r, "abb"), 0);
    EXPECT_EQ(regexp_match(r, nullptr, nullptr), -1);
}

// Index 8 is still answered with -1 in the test above; 9 and -1 break the precondition and end the
// process. EXPECT_DEATH runs the statement in a child process, so the test itself carries on.
TEST_F(RegexpTest, SubmatchIndexOutsideRangeStops) {
    regexp* r = compile("(a)");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(regexp_exec(r, "a"), 1);
    EXPECT_DEATH(regexp_submatch(r, 9, nullptr, nullptr), "inx > 0 && inx <= NSUBEXP");
    EXPECT_DEATH(regexp_submatch(r, -1, nullptr, nullptr), "inx > 0 && inx <= NSUBEXP");
}

// Every refused pattern must give null, exactly one report and severity 4. A repeat over something
// that can match nothing is refused because the loop could go round without consuming input: in
// "(a*)*" the inner star may take zero characters for ever.
TEST_F(RegexpTest, CompileErrorTable) {
    // Ten groups is one too many; the nine in the next string must still compile, which pins the
    // boundary from both sides.
    const std::string ten_groups = "((((((((((a))))))))))";
    const std::string nine_groups = "(((((((((a)))))))))";
    struct ErrorCase {
        std::string pattern;
        const char* message;
    } cases[] = {
        {"(a*)*", "*+ operand could be empty"},
        {"(|a)+", "*+ operand could be empty"},
        {"^*", "*+ operand could be empty"},
        {"a**", "nested *?+"},
        {"a?+", "nested *?+"},
        {"*a", "?+* follows nothing"},
        {"a|+", "?+* follows nothing"},
        {"(?)", "?+* follows nothing"},
        {"[z-a]", "invalid [] range"},
        {"[\xff-\x80]", "invalid [] range"},
        {"a)", "unmatched ()"},
        {"(a", "unmatched ()"},
        {"(a|b", "unmatched ()"},
        {ten_groups, "too many ()"},
        {"a\\", "trailing \\"},
        {"[abc", "unmatched []"},
        {"[", "unmatched []"},
        {"[^", "unmatched []"},
        {std::string(40000, 'a'), "regexp too big"},
    };
    for (const ErrorCase& c : cases) {
        // Shortened so that the pattern of 40000 characters does not flood the failure output.
        SCOPED_TRACE(c.pattern.substr(0, 40));
        EXPECT_EQ(compile(c.pattern.c_str()), nullptr);
        // The report quotes at most the first 100 characters of the pattern, so the expected text
        // is cut the same way.
        std::string expected = "regular expression compilation error: " + c.pattern.substr(0, 100) +
                               ": " + c.message;
        EXPECT_EQ(only_report(), expected);
        EXPECT_EQ(severities_.back(), 4);
        EXPECT_EQ(estack_is_empty(0), 1);  // printed at once
    }
    EXPECT_NE(compile(nine_groups.c_str()), nullptr);
    EXPECT_TRUE(reports_.empty());
}

// A report names the pattern it concerns. Where there is none, because the pattern or the regexp
// is null, that field stays empty and two colons follow each other.
TEST_F(RegexpTest, NullArgumentsAndOutOfSpace) {
    EXPECT_EQ(compile(nullptr), nullptr);
    EXPECT_EQ(only_report(), "regular expression compilation error: : NULL argument");

    regexp* r = compile("a");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(regexp_exec(r, nullptr), 0);
    EXPECT_EQ(only_report(), "regular expression compilation error: a: NULL parameter");
    EXPECT_EQ(regexp_exec(nullptr, "a"), 0);
    EXPECT_EQ(only_report(), "regular expression compilation error: : NULL parameter");

    // The pattern "a" was compiled and run just before, yet it must not show up here: a direct
    // call to regerror has no pattern in hand.
    regerror("from a caller");
    EXPECT_EQ(only_report(), "regular expression compilation error: : from a caller");

    // A heap whose two allocating calls return null and whose other two do nothing, so the first
    // request of the compile already fails.
    static const testhooks::mtx_heap failing = {
        [](size_t) -> void* { return nullptr; },
        [](void*, size_t) -> void* { return nullptr; },
        [](void*) {},
        [] {},
    };
    testhooks::mtx_set_heap(&failing);
    EXPECT_EQ(compile("abc"), nullptr);
    // The normal heap goes back before the checks, so that a failing assertion cannot leave the
    // failing one in place.
    testhooks::mtx_set_heap(nullptr);
    ASSERT_FALSE(reports_.empty());
    // Looks at the last report only, which leaves room for others raised earlier on the way out.
    EXPECT_EQ(reports_.back(), "regular expression compilation error: abc: out of space");
}

// The offending parenthesis is character 151, past the cut, so the message names an error that the
// quoted part does not show.
TEST_F(RegexpTest, LongPatternIsCutInTheReport) {
    std::string pattern = std::string(150, 'a') + ")";
    EXPECT_EQ(compile(pattern.c_str()), nullptr);
    EXPECT_EQ(only_report(),
              "regular expression compilation error: " + std::string(100, 'a') + ": unmatched ()");
}

// Overwrites one byte of a compiled program and expects exec to return 0 with a matching message.
// The subject "xaab" matches both patterns when undamaged, so the failure can come from nothing
// but the changed byte. A next offset of 0 makes the chain end before the END node is reached, and
// a STAR can count only single-character operands, which opcode 6 is not.
TEST_F(RegexpTest, DamagedProgramsFailCleanly) {
    struct Damage {
        const char* pattern;
        int offset;  // byte of the program to overwrite
        unsigned char value;
        const char* message;
    } cases[] = {
        {"ab", 0, 0, "corrupted program"},
        {"ab", 4, 50, "memory corruption"},  // the LITERAL opcode
        {"ab", 6, 0, "corrupted pointers"},  // the LITERAL's next offset
        {"a*", 7, 6, "internal foulup"},  // the STAR's operand
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.message);
        regexp* r = compile(d.pattern);
        ASSERT_NE(r, nullptr);
        r->program[d.offset] = d.value;
        EXPECT_EQ(regexp_exec(r, "xaab"), 0);
        ASSERT_FALSE(reports_.empty());
        EXPECT_EQ(reports_.back(),
                  std::string("regular expression compilation error: ") + d.pattern + ": " + d.message);
        reports_.clear();
    }
}

// Pins the exact bytes. A program opens with the byte 156, then come nodes of one opcode byte, a
// two-byte offset to the next node with the high byte first, and an operand. In "ab" the BRANCH at
// 1 has offset 9 and the LITERAL at 4 has offset 6, so both lead to the END node at 10.
TEST_F(RegexpTest, ProgramForm) {
    regexp* r = compile("ab");
    ASSERT_NE(r, nullptr);
    const unsigned char ab[] = {156, 6, 0, 9, 8, 0, 6, 'a', 'b', 0, 0, 0, 0};
    ASSERT_EQ(r->progsize, static_cast<int>(sizeof ab));
    EXPECT_EQ(memcmp(r->program, ab, sizeof ab), 0);
    EXPECT_EQ(r->regstart, 'a');

    r = compile("a*");
    ASSERT_NE(r, nullptr);
    // The STAR at 4 carries the node it repeats as its operand, at 7. That inner node has offset
    // 0, since it is not part of the chain; the chain goes from 4 by 8 to END at 12.
    const unsigned char star[] = {156, 6, 0, 11, 10, 0, 8, 8, 0, 0, 'a', 0, 0, 0, 0};
    ASSERT_EQ(r->progsize, static_cast<int>(sizeof star));
    EXPECT_EQ(memcmp(r->program, star, sizeof star), 0);

    // x* on a group: BRANCH(group BACK) BRANCH(EMPTY); BACK links backwards to the first BRANCH.
    r = compile("(a)*");
    ASSERT_NE(r, nullptr);
    // Traced: the BRANCH at 4 holds the group, from open (21) at 7 to close (31) at 18. The BACK
    // at 21 has offset 17, which counts backwards to 4 for the next round. The BRANCH at 24 leads
    // through the EMPTY at 27 to END at 30.
    const unsigned char loop[] = {156, 6, 0, 29, 6, 0, 20, 21, 0, 3, 6, 0, 8, 8, 0, 5, 'a',
                                  0,   31, 0, 3, 7, 0, 17, 6, 0, 3, 9, 0, 3, 0, 0, 0};
    ASSERT_EQ(r->progsize, static_cast<int>(sizeof loop));
    EXPECT_EQ(memcmp(r->program, loop, sizeof loop), 0);
}

// Exec uses these fields to skip hopeless work, so a wrong hint would lose matches. In "a*bcd*e"
// the star binds to d alone, which splits the literal and leaves "bc" as the longest text that
// must occur. "a|b" has no single first byte, so regstart stays 0.
TEST_F(RegexpTest, MatcherHints) {
    regexp* r = compile("^ab");
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->reganch, 0);
    EXPECT_EQ(r->regmust, nullptr);
    r = compile("a*bcd*e");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->regmust, r->regmlen), "bc");
    r = compile("x*ab.cd");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->regmust, r->regmlen), "ab");  // the first of equal length
    r = compile("a|b");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->regstart, 0);
    EXPECT_EQ(r->reganch, 0);
}

// "xab" fails because neither alternative fits at x, while the plain exec moves on and finds "ab"
// at offset 1. The end is not tied down: "abx" matches with length 2.
TEST_F(RegexpTest, AnchoredExecTriesOnlyTheStart) {
    regexp* r = compile("b|ab");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(regexp_exec_anchored(r, "xab"), 0);
    EXPECT_EQ(regexp_exec_anchored(r, "abx"), 1);
    EXPECT_EQ(regexp_match(r, nullptr, nullptr), 2);
    EXPECT_EQ(regexp_exec(r, "xab"), 1);
}

// Compiles, matches and releases in one call. A refused pattern gives 0 just like a miss, so the
// report is what tells them apart.
TEST_F(RegexpTest, MatchStr) {
    EXPECT_EQ(regexp_match_str(mtx_, "b+", "abbc"), 1);
    EXPECT_EQ(regexp_match_str(mtx_, "x", "abbc"), 0);
    EXPECT_EQ(regexp_match_str(mtx_, "(x", "abbc"), 0);
    EXPECT_EQ(only_report(), "regular expression compilation error: (x: unmatched ()");
    // Checked after the refused pattern too: neither outcome may leave a block behind in the
    // caller's context.
    EXPECT_EQ(testhooks::mtx_block_count(mtx_), 0u);
}

// The first pattern goes round its loop 524288 times and the second 1048576 times, so a matcher
// that used a stack frame for each round would risk running out of stack.
TEST_F(RegexpTest, MegabyteSubjects) {
    std::string abs;
    for (int i = 0; i < 512 * 1024; ++i) abs += "ab";
    regexp* r = compile("(ab)*");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(regexp_exec(r, abs.c_str()), 1);
    EXPECT_EQ(regexp_match(r, nullptr, nullptr), static_cast<int>(abs.size()));
    const char *s, *e;
    EXPECT_EQ(regexp_submatch(r, 0, &s, &e), 2);
    // The group holds its last round alone, the final two characters.
    EXPECT_EQ(s - abs.c_str(), static_cast<long>(abs.size()) - 2);

    r = compile("(a|b)*$");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(regexp_exec(r, abs.c_str()), 1);
    EXPECT_EQ(regexp_match(r, nullptr, nullptr), static_cast<int>(abs.size()));

    r = compile("(a|b)*z");  // the required literal "z" is missing: no attempt at all
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(regexp_exec(r, abs.c_str()), 0);

    r = compile("b(ab)*$");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(regexp_exec(r, abs.c_str()), 1);
    // The match starts at the first b, offset 1, and runs to the end, hence one less than the full
    // size.
    EXPECT_EQ(regexp_match(r, nullptr, nullptr), static_cast<int>(abs.size()) - 1);
    EXPECT_TRUE(reports_.empty());
}

// Each round of the loop leaves a choice to come back to, and 5000 rounds exceed the limit of
// 1000. The outcome is an error with no positions, not a shorter match.
TEST_F(RegexpTest, ChoicePointLimitIsAnError) {
    testhooks::regexp_set_choice_limit(1000);
    std::string abs;
    for (int i = 0; i < 5000; ++i) abs += "ab";
    regexp* r = compile("(ab)*");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(regexp_exec(r, abs.c_str()), 0);
    EXPECT_EQ(only_report(), "regular expression compilation error: (ab)*: too much backtracking");
    EXPECT_EQ(regexp_match(r, nullptr, nullptr), -1);
    // Short subjects stay within the limit.
    EXPECT_EQ(regexp_exec(r, "ababab"), 1);
}

// Both alternatives match the same a, so a run of n has 2 to the power n readings. The second
// subject still contains the required b, after a c, so the missing-literal check cannot end the
// search early and the step limit has to.
TEST_F(RegexpTest, StepLimitStopsExponentialBacktracking) {
    testhooks::regexp_set_step_limit(100000);
    regexp* r = compile("(a|a)*b");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(regexp_exec(r, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"), 1);  // found at once
    EXPECT_EQ(regexp_exec(r, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaacb"), 0);
    EXPECT_EQ(only_report(), "regular expression compilation error: (a|a)*b: too much backtracking");
}

// Without a lowered limit the matcher still stops a pattern whose backtracking doubles with every
// character, after a bounded amount of work.
TEST_F(RegexpTest, StepBudgetStopsExponentialBacktracking) {
    regexp* r = compile("(a|a)*!");
    ASSERT_NE(r, nullptr);
    // Processor time, not wall time: a loaded machine stretches the latter, never the step count.
    const std::clock_t start = std::clock();
    // The "!" after the b is there for the required-literal check to find; without it exec could
    // fail with no search.
    EXPECT_EQ(regexp_exec(r, (std::string(40, 'a') + "b!").c_str()), 0);
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_EQ(only_report(), "regular expression compilation error: (a|a)*!: too much backtracking");
    // A very loose bound: it tells bounded work from doubling work and does not measure speed.
    EXPECT_LT(seconds, 60.0);
    // The regexp stays usable after the error, and here the first path tried reaches the "!".
    EXPECT_EQ(regexp_exec(r, (std::string(40, 'a') + "!").c_str()), 1);
}

// The characters a repeat scans count as work too: a repeat rescanned from every start position
// costs the square of the subject's length, though it visits few nodes.
TEST_F(RegexpTest, RepeatScansCountAsSteps) {
    testhooks::regexp_set_step_limit(1000 * 1000);
    regexp* r = compile("[a-z]+[0-9]");
    ASSERT_NE(r, nullptr);
    const std::string letters(4096, 'x');
    EXPECT_EQ(regexp_exec(r, letters.c_str()), 0);
    EXPECT_EQ(only_report(), "regular expression compilation error: [a-z]+[0-9]: too much backtracking");
    EXPECT_EQ(regexp_exec(r, (letters + "7").c_str()), 1);  // found from the first start
    EXPECT_EQ(regexp_exec(r, std::string(512, 'x').c_str()), 0);
    EXPECT_TRUE(reports_.empty());
}

// A plain recursive reading of the same program, as the matching rules state them: alternatives in
// order, greedy repeats giving back, a group's position recorded on the way back only when not yet
// recorded. The matcher under test must agree with it on every position it records.
struct Reference {
    const unsigned char* prog;
    const char* bol;
    const char* input;
    const char* startp[NSUBEXP];
    const char* endp[NSUBEXP];

    // Offsets are distances, and opcode 7 (BACK) is the one that counts down: at 21 with offset 17
    // the next node is 4.
    static int next(const unsigned char* p, int node) {
        int off = (p[node + 1] << 8) | p[node + 2];
        if (off == 0) return 0;
        return p[node] == 7 ? node - off : node + off;
    }
    // The zero check is needed because strchr also finds the terminating zero, which would make
    // the end of the text a member of every set.
    static bool in_set(const unsigned char* set, unsigned char c) {
        return c != 0 && strchr(reinterpret_cast<const char*>(set), c) != nullptr;
    }
    // Counts how many characters in a row the single-character node accepts, without moving input;
    // the caller tries the count and then smaller ones.
    int repeat(int node) {
        const unsigned char* s = reinterpret_cast<const unsigned char*>(input);
        const unsigned char* opnd = prog + node + 3;
        int n = 0;
        switch (prog[node]) {
            case 3: n = static_cast<int>(strlen(input)); break;
            case 8: while (s[n] && s[n] == opnd[0]) ++n; break;
            case 4: while (in_set(opnd, s[n])) ++n; break;
            // The end test must stand on its own here: zero is in no set, so the negated test
            // alone would run past the end of the text.
            case 5: while (s[n] && !in_set(opnd, s[n])) ++n; break;
        }
        return n;
    }
    // Walks the chain in a loop and recurses where a choice or a group needs the outcome of the
    // rest. On success input stands at the end of the match; on failure it may be anywhere, so
    // callers that try again restore it.
    bool match(int scan) {
        while (scan != 0) {
            int nxt = next(prog, scan);
            int op = prog[scan];
            const unsigned char* in = reinterpret_cast<const unsigned char*>(input);
            const char* opnd = reinterpret_cast<const char*>(prog + scan + 3);
            switch (op) {
                case 1: if (input != bol) return false; break;
                case 2: if (*in) return false; break;
                case 3: if (!*in) return false; ++input; break;
                case 4: if (!in_set(prog + scan + 3, *in)) return false; ++input; break;
                case 5: if (!*in || in_set(prog + scan + 3, *in)) return false; ++input; break;
                case 8:
                    if (strncmp(opnd, input, strlen(opnd)) != 0) return false;
                    input += strlen(opnd);
                    break;
                case 9: case 7: break;
                case 6:
                    // With no BRANCH next there is one alternative, so the walk steps into the
                    // operand without recursing.
                    if (prog[nxt] != 6) {
                        nxt = scan + 3;
                        break;
                    }
                    do {
                        const char* save = input;
                        // The recursion covers the rest of the pattern too, since an alternative's
                        // nodes link on to what follows the group. That is why the first
                        // alternative that lets the rest match wins, even if a later one is
                        // longer.
                        if (match(scan + 3)) return true;
                        input = save;
                        scan = next(prog, scan);
                    } while (scan != 0 && prog[scan] == 6);
                    return false;
                case 10: case 11: {
                    // When a literal follows, its first byte rules out most counts cheaply; 0
                    // means no such byte is known. For "a*ab" on "aaab" the count 3 is skipped at
                    // b and 2 is tried.
                    char nextch = prog[nxt] == 8 ? static_cast<char>(prog[nxt + 3]) : 0;
                    int min = op == 10 ? 0 : 1;
                    const char* save = input;
                    int no = repeat(scan + 3);
                    input = save + no;
                    // Counts down from the longest run. PLUS stops at 1, so "ab+c" on "ac" fails
                    // without a try.
                    while (no >= min) {
                        if (nextch == 0 || *input == nextch)
                            if (match(nxt)) return true;
                        --no;
                        input = save + no;
                    }
                    return false;
                }
                case 0: return true;
                default: {
                    bool open = op < 30;
                    int n = op - (open ? 20 : 30);
                    // Opcodes from 20 open group n and those from 30 close it. The position is
                    // saved before the rest is matched, because matching moves input.
                    const char* save = input;
                    if (!match(nxt)) return false;
                    const char*& slot = open ? startp[n] : endp[n];
                    // Later rounds return first, so they fill the slot and earlier ones leave it:
                    // for "(ab)*" on "abab" the group starts at 2.
                    if (!slot) slot = save;
                    return true;
                }
            }
            scan = nxt;
        }
        // The chain ran out without reaching END, which does not count as a match.
        return false;
    }
    bool exec(const regexp* r, const char* text) {
        prog = r->program;
        bol = text;
        const char* s = text;
        // Tests the position before looking at the character, so the end of the text is tried as
        // well: "$" on "abc" matches at offset 3.
        do {
            for (int i = 0; i < NSUBEXP; ++i) startp[i] = endp[i] = nullptr;
            input = s;
            if (match(1)) {
                startp[0] = s;
                endp[0] = input;
                return true;
            }
        } while (*s++);
        // Positions are compared after a miss too, so they have to be null then.
        for (int i = 0; i < NSUBEXP; ++i) startp[i] = endp[i] = nullptr;
        return false;
    }
};

// The fixed seed repeats the same patterns on each run, so a failure can be reproduced from the
// printed pattern and text.
TEST_F(RegexpTest, AgreesWithARecursiveReadingOnRandomPatterns) {
    std::mt19937 rng(4100);
    const char atoms[] = "ab.";
    int compared = 0;
    for (int round = 0; round < 4000; ++round) {
        // Random patterns from a small grammar: atoms, sets, groups, operators, anchors.
        std::string pattern;
        int depth = 0;
        int len = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i) {
            switch (rng() % 12) {
                case 0: if (depth < 3) { pattern += '('; ++depth; } break;
                // An open group guarantees that the pattern is not empty, so back() is valid here.
                case 1: if (depth > 0 && pattern.back() != '(' && pattern.back() != '|') { pattern += ')'; --depth; } break;
                case 2: if (!pattern.empty() && pattern.back() != '|' && pattern.back() != '(') pattern += '|'; break;
                // Operators land anywhere, so some patterns are refused; those are skipped below
                // and their reports thrown away.
                case 3: case 4: pattern += "*+?"[rng() % 3]; break;
                case 5: pattern += (rng() % 2) ? "[ab]" : "[^a]"; break;
                case 6: pattern += (rng() % 2) ? '^' : '$'; break;
                default: pattern += atoms[rng() % 3]; break;
            }
        }
        while (depth-- > 0) pattern += ')';
        regexp* r = compile(pattern.c_str());
        reports_.clear();
        if (!r) continue;
        for (int t = 0; t < 6; ++t) {
            std::string text;
            int tlen = static_cast<int>(rng() % 9);
            // No literal atom is a c, so it is matched just by "." and "[^a]", which makes misses
            // common enough to compare.
            for (int i = 0; i < tlen; ++i) text += "abc"[rng() % 3];
            Reference ref{};
            bool expected = ref.exec(r, text.c_str());
            ASSERT_EQ(regexp_exec(r, text.c_str()), expected ? 1 : 0) << pattern << " on " << text;
            for (int i = 0; i < NSUBEXP; ++i) {
                // Compares pointers, not text, which works because both matchers ran on the same
                // buffer.
                ASSERT_EQ(r->startp[i], ref.startp[i]) << pattern << " on " << text << " group " << i;
                ASSERT_EQ(r->endp[i], ref.endp[i]) << pattern << " on " << text << " group " << i;
            }
            ++compared;
        }
    }
    // Guards against a generator whose patterns are nearly all refused: passing takes at least 834
    // compiled patterns with six texts each.
    EXPECT_GT(compared, 5000);
}

}  // namespace
