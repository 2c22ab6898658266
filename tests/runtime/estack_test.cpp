/*
 * Checks the error stack: pushing, popping and printing entries, keys that mark a position in it,
 * and building texts from catalogue numbers. The fixture puts capturing_handler on the severities
 * from EMI_SEVFIRST to EMI_SEVLAST, so entries printed by estack_print land in g_printed, while
 * emi's own failure reports bypass those handlers and land in g_internal. A key from etag_add
 * limits keyed calls to what was pushed after it was taken; key 0 reaches the whole stack. Stack
 * and handlers are global state, so both are reset around each test.
 */
#include "runtime/estack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"
#include "runtime/emi.h"

namespace {

std::vector<std::string> g_printed;  // what the capturing handler received, one per entry
std::string g_internal;              // what went to the default handlers
int g_result = 0;                    // the capturing handler's result

// Joins severity, code and text as "4/0 text", so one string comparison covers the three values a
// handler receives. Returning g_result lets a test choose what the printing code sees as the
// handler's result.
int capturing_handler(int sev, int code, const char* text) {
    g_printed.push_back(std::to_string(sev) + "/" + std::to_string(code) + " " + text);
    return g_result;
}

void capture_default(const char* text) { g_internal += text; }

class EstackTest : public ::testing::Test {
protected:
    // The capturing handlers are pushed after emi_reset, which returns the handler stacks to their
    // start. Clearing the records comes last, so nothing written during the setup counts towards a
    // test.
    void SetUp() override {
        testhooks::estack_reset();
        testhooks::emi_reset();
        testhooks::emi_set_default_sink(capture_default);
        Env_Unset("FILELINE");
        for (int sev = EMI_SEVFIRST; sev <= EMI_SEVLAST; ++sev)
            emi_push_handler(sev, 0, 0, capturing_handler, nullptr, nullptr);
        g_printed.clear();
        g_internal.clear();
        g_result = 0;
    }
    void TearDown() override {
        testhooks::estack_reset();
        testhooks::emi_reset();
    }
};

const char kFile[] = "src/test/file";

// With the default null arg the argument list ends at once and the entry has no arguments. The
// message number comes before the severity, the reverse of estack_push.
void push(int msg_id, const char* arg = nullptr, int sev = 2) {
    estack_push(sev, kFile, 10, 0, msg_id, arg, nullptr);
}

TEST_F(EstackTest, EmptyStack) {
    EXPECT_EQ(estack_pop(0), 0);
    // With no entry to report, the severity is 5, a value emi_push_handler refuses, so it cannot
    // be mistaken for a usable severity such as 0.
    EXPECT_EQ(estack_top_severity(0), 5);
    EXPECT_EQ(estack_top_id(0), 0);
    EXPECT_EQ(estack_is_empty(0), 1);
    EXPECT_EQ(estack_top(), nullptr);
    EXPECT_STREQ(estack_top_message(0), "");
    EXPECT_EQ(estack_print(0), 0);
    EXPECT_TRUE(g_printed.empty());
}

TEST_F(EstackTest, PushKeepsFieldsAndPopReturnsIds) {
    estack_push(1, kFile, 33, 8, 1503, "f", "a", "b", nullptr);
    const estack_entry* e = estack_top();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->severity, 1);
    EXPECT_STREQ(e->file, kFile);
    EXPECT_NE(e->file, kFile);  // a private copy
    EXPECT_EQ(e->line, 33);
    EXPECT_EQ(e->code, 8);
    EXPECT_EQ(emi_arglist_count(e->args), 3);
    push(2900);
    EXPECT_EQ(estack_top_id(0), 2900);
    EXPECT_EQ(estack_top_severity(0), 2);
    EXPECT_EQ(estack_pop(0), 2900);
    EXPECT_EQ(estack_pop(0), 1503);
    EXPECT_EQ(estack_pop(0), 0);
}

// Callers that withdraw the messages they have just pushed pop without a key.
TEST_F(EstackTest, PopWithoutAKeyTakesTheNewestEvenAboveAMark) {
    push(2900);
    // The key marks entry 2900. The keyless pop takes 2901, the pop with the key then finds
    // nothing above the mark and returns 0, and the next keyless pop removes the marked entry
    // itself.
    etag_key key = etag_add();
    push(2901);
    EXPECT_EQ(estack_pop(), 2901);
    EXPECT_EQ(estack_pop(key), 0);
    EXPECT_EQ(estack_pop(), 2900);
    EXPECT_EQ(estack_pop(), 0);
}

TEST_F(EstackTest, PrintGoesNewestFirstThroughTheSeverityHandlers) {
    estack_push(1, kFile, 1, 3, 1500, "a.lib", nullptr);
    estack_push(4, kFile, 2, 0, 1503, "f", "x", "y", nullptr);
    // Printing also empties the stack, and each text goes to the handler of its own entry's
    // severity, together with the code stored by the push.
    EXPECT_EQ(estack_print(0), 0);
    EXPECT_EQ(g_printed, (std::vector<std::string>{
                             "4/0 Tavrin object code format mismatch, file f contains x, expected y",
                             "1/3 Unable to open file a.lib"}));
    EXPECT_EQ(estack_is_empty(0), 1);
    EXPECT_EQ(g_internal, "");
}

TEST_F(EstackTest, PrintResultIsTheLastHandlerResult) {
    push(2900);
    g_result = 3;
    // A positive handler result is passed through and is not treated as a failure; -1 is what
    // counts as one in HandlerFailureDumpsToError.
    EXPECT_EQ(estack_print(0), 3);
}

TEST_F(EstackTest, PrintSetsFilelinePosition) {
    ASSERT_EQ(Env_Set("FILELINE", "1"), 1);
    estack_push(2, "exec", 12, 0, 4300, nullptr);
    EXPECT_EQ(estack_print(0), 0);
    EXPECT_EQ(g_printed, std::vector<std::string>{"2/0 exec(12): Attempt to access uninitialized data"});
    // Printing makes the entry's file and line the current position before formatting, which is
    // where the prefix comes from. The position stays set after the print.
    EXPECT_STREQ(emi_cur_file(), "exec");
    EXPECT_EQ(emi_cur_line(), 12);
}

TEST_F(EstackTest, KeyTakenOnEmptyStackReachesEverything) {
    etag_key key = etag_add();
    // No entry existed when the key was taken, so the lookup gives null, as it does for an unknown
    // key. Such a key is current only while the stack is empty.
    EXPECT_EQ(etag_lookup(key), nullptr);
    EXPECT_EQ(etag_is_current(key), 1);
    push(2900);
    push(2901);
    EXPECT_EQ(etag_is_current(key), 0);
    EXPECT_EQ(estack_is_empty(key), 0);
    EXPECT_EQ(estack_print(key), 0);
    EXPECT_EQ(g_printed.size(), 2u);
    EXPECT_EQ(estack_top(), nullptr);
    etag_remove_key(key);
}

TEST_F(EstackTest, KeyOverAnEntryStopsThere) {
    push(2500, "old");
    const estack_entry* e = estack_top();
    etag_key key = etag_add();
    EXPECT_EQ(etag_lookup(key), e);
    // Empty here means nothing above the mark: the stack still holds entry 2500, yet the severity
    // and id read through the key are those of an empty stack.
    EXPECT_EQ(estack_is_empty(key), 1);
    EXPECT_EQ(estack_top_severity(key), 5);
    EXPECT_EQ(estack_top_id(key), 0);
    push(2900);
    push(2901);
    EXPECT_EQ(estack_top_id(key), 2901);
    EXPECT_EQ(estack_print(key), 0);
    EXPECT_EQ(g_printed, (std::vector<std::string>{"2/0 Illegal command line argument(s)",
                                                   "2/0 Tavrin execution failed"}));
    EXPECT_EQ(estack_top(), e);
    EXPECT_EQ(estack_is_empty(key), 1);
    EXPECT_EQ(estack_pop(key), 0);
    EXPECT_EQ(estack_print(key), 0);  // the mark alone: nothing printed
    // Clearing with the key stops at the marked entry just as printing and popping do, so the old
    // entry must survive.
    estack_clear(key);
    EXPECT_EQ(estack_top(), e);
    EXPECT_EQ(estack_is_empty(0), 0);
}

TEST_F(EstackTest, PoppingTheTagEntryForgetsItsKeys) {
    push(2500);
    etag_key k1 = etag_add();
    etag_key k2 = etag_add();
    push(2900);
    etag_key k3 = etag_add();
    // Keys count up from 1 after a reset, and two keys may mark the same entry, as k1 and k2 do.
    EXPECT_EQ(k1, 1);
    EXPECT_EQ(k2, 2);
    EXPECT_EQ(k3, 3);
    EXPECT_EQ(estack_pop(0), 2900);  // forgets k3
    EXPECT_EQ(etag_lookup(k3), nullptr);
    EXPECT_NE(etag_lookup(k1), nullptr);
    EXPECT_EQ(estack_pop(0), 2500);  // forgets k1 and k2
    EXPECT_EQ(etag_lookup(k1), nullptr);
    EXPECT_EQ(etag_lookup(k2), nullptr);
    // Unknown keys are current exactly when the stack is empty.
    EXPECT_EQ(etag_is_current(k1), 1);
    push(2901);
    EXPECT_EQ(etag_is_current(k1), 0);
    EXPECT_EQ(estack_is_empty(k1), 0);
    // Key 0 marks no entry, so it is not current while 2901 is on the stack.
    EXPECT_EQ(etag_is_current(0), 0);
}

TEST_F(EstackTest, RemoveKeyLeavesOthers) {
    push(2500);
    etag_key k1 = etag_add();
    etag_key k2 = etag_add();
    const estack_entry* top = estack_top();
    etag_remove_key(k1);
    EXPECT_EQ(etag_lookup(k1), nullptr);
    EXPECT_EQ(etag_lookup(k2), top);
    EXPECT_EQ(etag_lookup(0), nullptr);
    // Both keys marked the same entry, so removing k1 must leave k2 pointing at it. Removing keys
    // does not touch the entry itself.
    etag_remove_key(k2);
    etag_remove_key(k2);  // already gone: nothing happens
    EXPECT_EQ(etag_lookup(k2), nullptr);
    EXPECT_EQ(etag_add(), 3);  // keys are never reused
}

// Lists the message numbers from the newest to the oldest and checks the links in both directions,
// since an insertion in the middle could repair one and miss the other.
std::vector<int> ids_top_down() {
    std::vector<int> ids;
    for (const estack_entry* e = estack_top(); e != nullptr; e = e->older) ids.push_back(e->msg_id);
    // The newer links agree with the older links.
    const estack_entry* bottom = estack_top();
    while (bottom != nullptr && bottom->older != nullptr) bottom = bottom->older;
    std::vector<int> up;
    // This walk runs from the bottom up, so each number is inserted at the front to give the same
    // top-down order as ids.
    for (const estack_entry* e = bottom; e != nullptr; e = e->newer) up.insert(up.begin(), e->msg_id);
    EXPECT_EQ(up, ids);
    return ids;
}

TEST_F(EstackTest, PushUnder) {
    enum Key { kTaken, kUnknown, kZero };
    struct Case {
        const char* name;
        std::vector<int> before;  // pushed before the key is taken
        std::vector<int> after;   // pushed after it
        Key key;
        std::vector<int> expected;  // ids from the top down
    };
    // With a key over an entry, 2912 goes directly above that entry: 2500 is marked, 2900 and 2901
    // follow, and the result from the top is 2901, 2900, 2912, 2500. A key that leads to no entry
    // puts it at the very bottom.
    const Case cases[] = {
        {"tag entry is the top", {2500}, {}, kTaken, {2912, 2500}},
        {"tag entry under two", {2500}, {2900, 2901}, kTaken, {2901, 2900, 2912, 2500}},
        {"mark on empty stack", {}, {2900, 2901}, kTaken, {2901, 2900, 2912}},
        {"unknown key", {2500}, {2901}, kUnknown, {2901, 2500, 2912}},
        {"key 0", {2500}, {2901}, kZero, {2901, 2500, 2912}},
        {"empty stack", {}, {}, kUnknown, {2912}},
        {"empty stack, mark", {}, {}, kTaken, {2912}},
    };
    for (const Case& c : cases) {
        // The rows share one global stack, so entries and keys of the previous row must go first.
        testhooks::estack_reset();
        for (int id : c.before) push(id);
        // 12345 stands for a key that was not handed out: keys restart at 1 and a row takes at
        // most one.
        etag_key key = c.key == kTaken ? etag_add() : c.key == kUnknown ? 12345 : 0;
        for (int id : c.after) push(id);
        estack_push_under(key, 1, kFile, 5, 0, 2912, "db", nullptr);
        EXPECT_EQ(ids_top_down(), c.expected) << c.name;
    }
}

TEST_F(EstackTest, MissingMessageIsReportedAndPopped) {
    push(2900);
    // Pushed last, so it is printed first: the failure must not keep the older entry 2900 from
    // being printed.
    push(15300, "src");
    EXPECT_EQ(estack_print(0), -1);  // stays -1 though the later entry printed
    EXPECT_EQ(g_internal, "Internal error: Couldn't find message #15300 in DB\n");
    EXPECT_EQ(g_printed, std::vector<std::string>{"2/0 Tavrin execution failed"});
    EXPECT_EQ(estack_top(), nullptr);
}

int failing_handler(int, int, const char*) { return -1; }

TEST_F(EstackTest, HandlerFailureDumpsToError) {
    // Covers the capturing handler for severity 1 only, so the entry of severity 2 still prints
    // normally after the failure.
    emi_push_handler(1, 0, 0, failing_handler, nullptr, nullptr);
    push(2902, nullptr, 2);
    push(1500, "f.lib", 1);
    EXPECT_EQ(estack_print(0), -1);
    // The text is not lost when its handler fails: it goes to the default output through the
    // internal error route, which explains its "Internal error: " start.
    EXPECT_EQ(g_internal,
              "Internal error: Can't print to severity = 1, dumping to error\n"
              "Internal error: Unable to open file f.lib\n");
    EXPECT_EQ(g_printed, std::vector<std::string>{"2/0 Tavrin execution complete"});
    EXPECT_EQ(estack_top(), nullptr);
}

TEST_F(EstackTest, BadSeverityIsPoppedAsAFailure) {
    // The push stores a severity without checking it; 9 is noticed only when printing asks for a
    // handler. The entry must still be popped, or it would block the entries below it.
    push(2900, nullptr, 9);
    EXPECT_EQ(estack_top_severity(0), 9);
    EXPECT_EQ(estack_print(0), -1);
    EXPECT_EQ(estack_top(), nullptr);
    EXPECT_NE(g_internal.find("can't initialize handler, sev = 9"), std::string::npos);
}

TEST_F(EstackTest, TopMessage) {
    struct Case {
        size_t arg_length;
        size_t expected_length;
        bool cut;
    };
    // Message 4301 is just "%1", so the text is as long as its argument. Up to 512 characters come
    // back whole; 513 are cut to the first 507 plus the 4 characters " ...", 511 in all.
    const Case cases[] = {{0, 0, false}, {100, 100, false}, {512, 512, false}, {513, 511, true},
                          {600, 511, true}};
    for (const Case& c : cases) {
        std::string arg(c.arg_length, 'm');
        push(4301, arg.c_str());
        std::string top = estack_top_message(0);
        EXPECT_EQ(top.size(), c.expected_length) << c.arg_length;
        if (c.cut) {
            EXPECT_EQ(top, std::string(507, 'm') + " ...");
        } else {
            EXPECT_EQ(top, arg);
        }
        EXPECT_EQ(estack_top_id(0), 4301);  // not popped
        // Leaves the stack empty for the next row.
        estack_pop(0);
    }
    push(15300);
    EXPECT_STREQ(estack_top_message(0), "");
    EXPECT_EQ(g_internal, "Internal error: Couldn't find message #15300 in DB\n");
}

TEST_F(EstackTest, FormatMessageIntoASlot) {
    char* fresh = nullptr;
    // A slot holding null receives a newly allocated text, which the caller frees; the size 0 does
    // not limit it.
    ASSERT_EQ(estack_format_message(&fresh, 0, 1503, "a", "b", "c", nullptr), &fresh);
    EXPECT_STREQ(fresh, "Tavrin object code format mismatch, file a contains b, expected c");
    std::free(fresh);

    struct Case {
        size_t size;
        const char* expected;
    };
    // The full text has 22 characters and the size does not count the NUL: size 22 still holds all
    // of it, with the NUL at index 22. Size 10 keeps "Unable to ", and size 0 writes only the NUL.
    // The buffer therefore needs one byte more than the largest size, 101 for 100.
    const Case cases[] = {
        {100, "Unable to open file xy"},
        {23, "Unable to open file xy"},
        {22, "Unable to open file xy"},
        {10, "Unable to "},
        {0, ""},
    };
    for (const Case& c : cases) {
        char buf[101];
        // The filler makes a stray write visible: the byte after the NUL must still be "#".
        std::memset(buf, '#', sizeof buf);
        char* slot = buf;
        ASSERT_EQ(estack_format_message(&slot, c.size, 1500, "xy", nullptr), &slot);
        EXPECT_STREQ(buf, c.expected) << c.size;
        EXPECT_EQ(buf[std::strlen(c.expected) + 1], '#') << c.size;  // nothing written past the NUL
    }
    char* slot = nullptr;
    // For a number not in the catalogue the result is null and the slot stays null, so there is
    // nothing to free.
    EXPECT_EQ(estack_format_message(&slot, 0, 15300, nullptr), nullptr);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(g_internal, "Internal error: Couldn't find message #15300 in DB\n");
}

TEST_F(EstackTest, FormatMessageAsString) {
    EXPECT_EQ(estack_format_message(1503, {"a", "b"}),
              std::optional<std::string>("Tavrin object code format mismatch, file a contains b, expected "
                                         "<ARG TOOBIG>"));
    // A null ends this list too: "b" is dropped and even %1 has no argument.
    EXPECT_EQ(estack_format_message(1500, {nullptr, "b"}),
              std::optional<std::string>("Unable to open file <ARG TOOBIG>"));
    EXPECT_EQ(estack_format_message(15300, {}), std::nullopt);
}

TEST_F(EstackTest, NullTextEndsTheArgumentList) {
    // Only "mod" is kept. "fn" after the null is not moved up to become argument 2, so the second
    // placeholder reads <ARG TOOBIG>.
    estack_push(2, kFile, 1, 0, 4306, "mod", nullptr, "fn", nullptr);
    EXPECT_STREQ(estack_top_message(0), "Remote function call failed: mod:<ARG TOOBIG>");
}

}  // namespace
