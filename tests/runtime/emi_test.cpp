/*
 * Checks message formatting, argument lists, catalogue lookup, the file and line prefix, and the
 * stacks of handlers kept per severity. The fixture returns the module's global state to its
 * start, unsets FILELINE and routes the default handlers' output into g_out, so tests can compare
 * exact text. Formatting results are malloc'd, and take copies such a result into a string and
 * frees it. The handler tests push small functions that log into g_calls, which lets them compare
 * the order and number of calls too.
 */
#include "runtime/emi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"

namespace {

std::string g_out;  // what the default handlers wrote

// Adds no line break of its own, so a "\n" in an expected g_out was written by the code under
// test.
void capture(const char* text) { g_out += text; }

class EmiTest : public ::testing::Test {
protected:
    // The sink is installed after the reset so that the reset cannot undo it. FILELINE belongs to
    // the process environment, which emi_reset is not relied on to restore; left set by an earlier
    // test, it would put a prefix on formatted texts.
    void SetUp() override {
        testhooks::emi_reset();
        testhooks::emi_set_default_sink(capture);
        Env_Unset("FILELINE");
        g_out.clear();
    }
    void TearDown() override { testhooks::emi_reset(); }
};

// Owns a malloc'd result.
std::string take(char* p) {
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The test
    // therefore runs on after a null, which becomes an empty string, and free accepts null.
    EXPECT_NE(p, nullptr);
    std::string s = p != nullptr ? p : "";
    std::free(p);
    return s;
}

// A variadic call cannot take its arguments from a vector, so there is one call per size. Texts
// after the third are dropped, so a table row must not hold more than three.
emi_arg* make_args(const std::vector<const char*>& texts) {
    switch (texts.size()) {
    case 0: return nullptr;
    case 1: return emi_arglist(texts[0], nullptr);
    case 2: return emi_arglist(texts[0], texts[1], nullptr);
    default: return emi_arglist(texts[0], texts[1], texts[2], nullptr);
    }
}

TEST_F(EmiTest, FormatterPlaceholders) {
    struct Case {
        const char* tmpl;
        std::vector<const char*> args;
        const char* expected;
    };
    // After a bad placeholder, scanning resumes at the next unread character: in "%%1" the first
    // "%" gives <BAD ARG> and the second still forms "%1", giving "a". Digits are read as one
    // number, so "%12" with two arguments asks for argument 12 and not for argument 1 followed by
    // "2".
    const Case cases[] = {
        {"Unable to open file %1", {"x"}, "Unable to open file x"},
        {"Unable to open file %1", {}, "Unable to open file <ARG TOOBIG>"},
        {"%2 then %1", {"a", "b"}, "b then a"},
        {"%1%1", {"ab"}, "abab"},
        {"%0", {"a"}, "<BAD ARG>"},
        {"%x", {"a"}, "<BAD ARG>x"},
        {"%-2", {"a"}, "<NEG ARG>"},
        {"% 1", {"a"}, "a"},
        {"%+1", {"a"}, "a"},
        {"end%", {"a"}, "end<BAD ARG>"},
        {"%%", {"a"}, "<BAD ARG><BAD ARG>"},
        {"%%1", {"a"}, "<BAD ARG>a"},
        {"100\\%", {}, "100%"},
        {"a\\\\b", {}, "a\\b"},
        {"\\%1", {"x"}, "%1"},
        {"\\q", {}, "q"},
        {"trailing\\", {}, "trailing"},
        {"%12", {"a", "b"}, "<ARG TOOBIG>"},
        {"%99999999999999999999", {"a"}, "<ARG TOOBIG>"},
        {"", {}, ""},
        {"%1 and %3", {"a", "b", "c"}, "a and c"},
    };
    for (const Case& c : cases) {
        emi_arg* args = make_args(c.args);
        std::string got = take(emi_format(c.tmpl, args));
        EXPECT_EQ(got, c.expected) << "template " << c.tmpl;
        // The bound holds for every case.
        EXPECT_GE(emi_format_length(c.tmpl, emi_arglist_count(args), args), got.size()) << c.tmpl;
        // Rows without arguments pass null here, so freeing an empty list is exercised as well.
        emi_arglist_free(args);
    }
}

TEST_F(EmiTest, FormattingKeepsErrno) {
    ASSERT_EQ(Env_Set("FILELINE", "1"), 1);
    // Set after Env_Set so that setting the variable cannot disturb it. The template holds a
    // number too large for an integer, where library conversions may set errno, and FILELINE makes
    // the prefix code run too.
    errno = 7;
    std::free(emi_format("%99999999999999999999 %x", nullptr));
    emi_internal("x");
    EXPECT_EQ(errno, 7);
}

TEST_F(EmiTest, FormatLengthCountsArgumentsAndBadPlaceholders) {
    emi_arg* args = emi_arglist("abcd", nullptr);
    struct Case {
        const char* tmpl;
        size_t expected;
    };
    // A placeholder that cannot be filled counts 13, one more than the 12 characters of <ARG
    // TOOBIG>; the shorter <BAD ARG> and <NEG ARG> fit as well. The result is an upper bound:
    // "a\b" counts 3 but formats to the 2 characters "ab".
    const Case cases[] = {
        {"x%1y", 6},   // 1 + 4 + 1
        {"%2", 13},    // beyond the arguments
        {"%0", 13},
        {"%-1", 13},
        {"%", 13},
        {"a\\b", 3},   // backslashes count
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(emi_format_length(c.tmpl, 1, args), c.expected) << c.tmpl;
    // An escaped placeholder with an empty argument still fits the bound.
    emi_arg* empty = emi_arglist("", nullptr);
    // The template formats to "%1", 2 characters. Counting the backslash as 1 and the placeholder
    // as its empty argument would give only 1, too little for the output.
    EXPECT_GE(emi_format_length("\\%1", 1, empty), 2u);
    emi_arglist_free(empty);
    emi_arglist_free(args);
}

TEST_F(EmiTest, ArgListKeepsOrderAndEndsAtNull) {
    EXPECT_EQ(emi_arglist(nullptr), nullptr);
    // The first null ends the list, so "three" is not read and the count is 2.
    emi_arg* a = emi_arglist("one", "two", nullptr, "three", nullptr);
    ASSERT_EQ(emi_arglist_count(a), 2);
    EXPECT_STREQ(a->text, "one");
    EXPECT_STREQ(a->next->text, "two");
    EXPECT_EQ(emi_arglist_free(a), 1);
}

TEST_F(EmiTest, MessageTextLookup) {
    EXPECT_EQ(take(emi_msg_text(101)), "Out of memory");
    EXPECT_EQ(take(emi_msg_text(1500)), "Unable to open file %1");
    // The catalogue stores a backslash followed by "n"; the lookup returns real line breaks, while
    // placeholders such as %1 stay unexpanded.
    EXPECT_EQ(take(emi_msg_text(1203)),
              "Cannot read Tavrin library.\nLibrary file was probably updated since your interface "
              "started.\nPlease restart your interface.");
    EXPECT_EQ(take(emi_msg_text(401)), "Cannot open source file %1");
    EXPECT_EQ(emi_msg_text(15300), nullptr);
    // Number 0 marks the end of the catalogue, so it must not be found as a record with an empty
    // text.
    EXPECT_EQ(emi_msg_text(0), nullptr);
}

TEST_F(EmiTest, FilelinePrefix) {
    emi_set_file("exec");
    *emi_cur_line_ref() = 12;
    EXPECT_EQ(emi_cur_line(), 12);
    char buf[EMI_PREFIX_SIZE];

    // File and line are already set here; without FILELINE the prefix is still empty.
    EXPECT_EQ(emi_fileline_prefix(buf), 0);
    EXPECT_STREQ(buf, "");
    char* text = emi_msg_text(4300);
    EXPECT_EQ(take(emi_format(text, nullptr)), "Attempt to access uninitialized data");

    ASSERT_EQ(Env_Set("FILELINE", "1"), 1);
    // The result is the prefix length: "exec" 4, "(12)" 4, then a colon and a blank, 10 in all.
    EXPECT_EQ(emi_fileline_prefix(buf), 10);
    EXPECT_STREQ(buf, "exec(12): ");
    EXPECT_EQ(take(emi_format(text, nullptr)), "exec(12): Attempt to access uninitialized data");
    emi_internal("boom");
    EXPECT_EQ(g_out, "exec(12): Internal error: boom\n");
    std::free(text);

    emi_clear_file();
    EXPECT_STREQ(emi_cur_file(), "");
    // Clearing the file leaves the line at 12, so the prefix shrinks to "(12): " and does not
    // vanish.
    EXPECT_EQ(emi_fileline_prefix(buf), 6);
    EXPECT_STREQ(buf, "(12): ");
}

TEST_F(EmiTest, CurrentFileKeepsAtMost255Characters) {
    std::string longname(300, 'f');
    emi_set_file(longname.c_str());
    EXPECT_EQ(std::strlen(emi_cur_file()), EMI_CUR_FILE_SIZE - 1);
    ASSERT_EQ(Env_Set("FILELINE", "1"), 1);
    *emi_cur_line_ref() = -2147483647 - 1;
    char buf[EMI_PREFIX_SIZE];
    int n = emi_fileline_prefix(buf);
    // The smallest int gives the longest line number. The prefix is 255 + 15 = 270 characters, and
    // the strict comparison below keeps one byte of EMI_PREFIX_SIZE for the terminating NUL.
    EXPECT_EQ(static_cast<size_t>(n), 255 + std::strlen("(-2147483648): "));
    EXPECT_LT(static_cast<size_t>(n), sizeof buf);
}

TEST_F(EmiTest, InternalAndFatalGoThroughTheDefaultHandler) {
    emi_internal("Couldn't find message #15300 in DB");
    emi_print_fatal("Ran out of memory");
    EXPECT_EQ(g_out, "Internal error: Couldn't find message #15300 in DB\nRan out of memory\n");
}

TEST_F(EmiTest, DefaultHandlerWritesToStandardError) {
    // A null sink sends the default handler back to standard error, which is captured before the
    // handler runs.
    testhooks::emi_set_default_sink(nullptr);
    ::testing::internal::CaptureStderr();
    EMI_FUNCP h = nullptr;
    ASSERT_EQ(emi_get_handler(&h, 3), 0);
    EXPECT_EQ(h(3, 0, "text"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "text\n");
}

// A handler stack fixture: records calls of handlers, initialisers and finalisers.
std::vector<std::string> g_calls;
// Returned by init_a. SetUp resets neither this nor g_calls, so a test that depends on them must
// set them first.
int g_init_result = 0;

int handler_a(int sev, int code, const char* text) {
    g_calls.push_back("a " + std::to_string(sev) + " " + std::to_string(code) + " " + text);
    return 7;
}
int handler_b(int, int, const char*) { return 0; }
int init_a() {
    g_calls.push_back("init a");
    return g_init_result;
}
// The distinct result 5 shows that emi_pop_handler passes on what the finaliser returned.
int fini_a() {
    g_calls.push_back("fini a");
    return 5;
}

TEST_F(EmiTest, HandlerStackPushPop) {
    g_calls.clear();
    EXPECT_EQ(emi_pop_handler(2), 0);  // only the bottom record: nothing changes
    EMI_FUNCP bottom = nullptr;
    ASSERT_EQ(emi_get_handler(&bottom, 2), 0);

    ASSERT_EQ(emi_push_handler(2, 0, 0, handler_a, nullptr, fini_a), 0);
    ASSERT_EQ(emi_push_handler(2, 0, 0, handler_b, nullptr, nullptr), 0);
    EMI_FUNCP h = nullptr;
    ASSERT_EQ(emi_get_handler(&h, 2), 0);
    EXPECT_EQ(h, handler_b);
    EXPECT_EQ(emi_pop_handler(2), 0);  // no finaliser
    ASSERT_EQ(emi_get_handler(&h, 2), 0);
    EXPECT_EQ(h, handler_a);
    EXPECT_EQ(h(2, 9, "x"), 7);
    EXPECT_EQ(emi_pop_handler(2), 5);
    ASSERT_EQ(emi_get_handler(&h, 2), 0);
    EXPECT_EQ(h, bottom);
    EXPECT_EQ(emi_pop_handler(2), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a 2 9 x", "fini a"}));

    // Other severities were not touched.
    ASSERT_EQ(emi_get_handler(&h, 0), 0);
    // The same default function sits at the bottom for severities 0 and 2, so comparing pointers
    // shows that severity 0 still has its own bottom record.
    EXPECT_EQ(h, bottom);
    EXPECT_EQ(emi_push_handler(5, 0, 0, handler_a, nullptr, nullptr), -1);
    EXPECT_EQ(emi_push_handler(-1, 0, 0, handler_a, nullptr, nullptr), -1);
}

TEST_F(EmiTest, SharedHandlerIsInitialisedOnce) {
    g_calls.clear();
    g_init_result = 0;
    ASSERT_EQ(emi_push_handler(1, 0, 0, handler_a, init_a, nullptr), 0);
    ASSERT_EQ(emi_push_handler(3, 0, 0, handler_a, init_a, nullptr), 0);
    EXPECT_EQ(emi_init_handler(1), 0);
    EXPECT_EQ(emi_init_handler(3), 0);  // already initialised through severity 1
    EMI_FUNCP h = nullptr;
    EXPECT_EQ(emi_get_handler(&h, 1), 0);
    // Initialisation is remembered per handler function, not per severity: three requests over two
    // severities run init_a once.
    EXPECT_EQ(g_calls, std::vector<std::string>{"init a"});
    EXPECT_EQ(g_out, "");
}

TEST_F(EmiTest, FailingInitialiserIsReportedAndRetried) {
    g_calls.clear();
    g_init_result = -1;
    ASSERT_EQ(emi_push_handler(4, 0, 0, handler_a, init_a, nullptr), 0);
    EXPECT_EQ(emi_init_handler(4), -1);
    EXPECT_EQ(g_out, "Internal error: can't initialize handler, sev = 4\n");
    g_out.clear();
    EMI_FUNCP h = nullptr;
    EXPECT_EQ(emi_get_handler(&h, 4), -1);
    EXPECT_EQ(h, handler_a);
    // One emi_get_handler call runs the initialiser once but reports the failure twice, and still
    // hands out the handler along with -1.
    EXPECT_EQ(g_out,
              "Internal error: can't initialize handler, sev = 4\n"
              "Internal error: can't initialize handler, sev = 4\n");
    // Not marked initialised: the next request tries again, and succeeds now.
    g_init_result = 0;
    EXPECT_EQ(emi_get_handler(&h, 4), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"init a", "init a", "init a"}));
}

TEST_F(EmiTest, SeverityOutOfRangeIsRefused) {
    // Starts non-null so that the null checked below must have been written by the call.
    EMI_FUNCP h = handler_a;
    EXPECT_EQ(emi_get_handler(&h, 7), -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(emi_pop_handler(-3), 0);
}

TEST_F(EmiTest, NullHandlerStopsTheProcess) {
    ASSERT_EQ(emi_push_handler(0, 0, 0, nullptr, nullptr, nullptr), 0);
    // The push accepts a null handler; the assertion fires only on initialisation. EXPECT_DEATH
    // runs the statement in a child process and matches its standard error against a regular
    // expression, hence the escaped parentheses.
    EXPECT_DEATH(emi_init_handler(0), "Assertion failed: \\(handler != \\(\\(EMI_FUNCP\\)0\\)\\), file src/emi/emi");
}

}  // namespace
