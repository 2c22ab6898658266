/*
 * Checks a command-line parser that takes described switches out of an argument vector and records
 * them. Switch_Parse shortens argc and argv in place, leaves plain words and unknown switches in
 * their order, and can also store a value through a pointer given with the description. The
 * records belong to the module, not the caller: later parses add to them, and Switch_GetFirst and
 * Switch_GetNext walk them in command-line order. The fixture therefore clears them around each
 * test.
 */
#include "platform/switch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace {

// First in the file: it needs a process in which no parse has run yet (ctest gives every test its
// own process).
TEST(SwitchFreshProcess, GetFirstBeforeAnyParse) {
    int id = 0;
    const char* value = nullptr;
    errno = 0;
    // EEXIST says that no parse has run, as distinct from the ENOENT that GetNext gives after the
    // last record. The test avoids the fixture because a reset would come before this call.
    EXPECT_EQ(0, Switch_GetFirst(&id, &value));
    EXPECT_EQ(EEXIST, errno);
}

// An argument vector the parser may rearrange, with a spare slot behind the last word.
struct Args {
    // The pointers lead into the strings held by words_, so they are taken only once that vector
    // is complete, and it must not change afterwards. A copied Args would still point into the
    // original's strings.
    explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& w : words_) ptrs_.push_back(w.data());
        // Not counted in argc. Holding a text instead of null, it shows whether the parser wrote a
        // null behind the last word.
        ptrs_.push_back(const_cast<char*>("<spare>"));
        argc = static_cast<int>(words_.size());
    }
    std::vector<std::string> left() const { return {ptrs_.begin(), ptrs_.begin() + argc}; }
    char** argv() { return ptrs_.data(); }
    // Reads at the current argc, so after a removal this is the slot behind the last word that
    // remains.
    const char* behind() const { return ptrs_[argc]; }

    int argc;

private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// Starts again from the first record on each call. The value must not be null to become a
// std::string; a switch without a value yields an empty text.
std::vector<std::pair<int, std::string>> parsed() {
    std::vector<std::pair<int, std::string>> out;
    int id = 0;
    const char* value = nullptr;
    for (int ok = Switch_GetFirst(&id, &value); ok; ok = Switch_GetNext(&id, &value)) out.emplace_back(id, value);
    return out;
}

class SwitchTest : public ::testing::Test {
protected:
    void SetUp() override { testhooks::switch_reset(); }
    void TearDown() override { testhooks::switch_reset(); }
};

using Parsed = std::vector<std::pair<int, std::string>>;

TEST_F(SwitchTest, EdgeVectors) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> left;
        Parsed parsed;
        int result;
        int err;             // errno after a failure
        const char* error;   // error text after a failure
        bool null_behind;    // a removal happened: the slot behind the last word is null
    };
    // A switch that needs a value takes the next word whatever it looks like, so -d -t records -t
    // as the value of d. A lone - or / ends the switches and is itself removed: after / the known
    // -t stays in place. Values may have 259 characters; with 260 the switch is gone but its value
    // stays. A failure keeps the records made before it, as -d a -d shows.
    const Case cases[] = {
        {{"prog"}, {"prog"}, {}, 1, 0, nullptr, false},
        {{"prog", "-d"}, {"prog"}, {}, 0, ENOENT, "Switch 'd' requires a value!", true},
        {{"prog", "-d", "-t"}, {"prog"}, {{3, "-t"}}, 1, 0, nullptr, true},
        {{"prog", "a", "/t", "b"}, {"prog", "a", "b"}, {{2, ""}}, 1, 0, nullptr, true},
        {{"prog", "-t", "-", "-l", "x"}, {"prog", "-l", "x"}, {{2, ""}}, 1, 0, nullptr, true},
        {{"prog", "/", "-t"}, {"prog", "-t"}, {}, 1, 0, nullptr, true},
        {{"prog", "-T"}, {"prog", "-T"}, {}, 1, 0, nullptr, false},
        {{"prog", "--t", "-x", "t"}, {"prog", "--t", "-x", "t"}, {}, 1, 0, nullptr, false},
        {{"prog", "-" + std::string(33, 't')}, {"prog", "-" + std::string(33, 't')}, {}, 1, 0, nullptr, false},
        {{"prog", "-ls", "lib1", "m", "f", "-d", "/db"}, {"prog", "m", "f"}, {{4, "lib1"}, {3, "/db"}}, 1, 0, nullptr,
         true},
        {{"prog", "-d", "a", "-d"}, {"prog"}, {{3, "a"}}, 0, ENOENT, "Switch 'd' requires a value!", true},
        {{"prog", "-d", std::string(259, 'v')}, {"prog"}, {{3, std::string(259, 'v')}}, 1, 0, nullptr, true},
        {{"prog", "-d", std::string(260, 'v'), "x"}, {"prog", std::string(260, 'v'), "x"}, {}, 0, E2BIG,
         "Switch 'd' value is too long!", true},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& w : c.in) label += w.substr(0, 8) + " ";
        SCOPED_TRACE(label);
        // Records add up over parses, so without this each row would also see those of the rows
        // before it.
        testhooks::switch_reset();
        Args args(c.in);
        const char* error = nullptr;
        const char* dir = nullptr;
        errno = 0;
        // Each description is an id, a name, a kind and a place for the value or null. The closing
        // -1 stands where the next id would be, so it cannot serve as an id.
        int r = Switch_Parse(&args.argc, args.argv(), &error,
                             2, "t", 0, nullptr,
                             3, "d", 3, &dir,
                             4, "ls", 1, nullptr,
                             -1);
        // Saved at once, because parsed() below walks to the end of the records and thereby sets
        // errno itself.
        int err = errno;
        EXPECT_EQ(c.result, r);
        EXPECT_EQ(c.left, args.left());
        EXPECT_EQ(c.parsed, parsed());
        if (c.null_behind) {
            EXPECT_EQ(nullptr, args.behind());
        } else {
            EXPECT_STREQ("<spare>", args.behind());
        }
        if (c.result == 0) {
            EXPECT_EQ(c.err, err);
            ASSERT_NE(nullptr, error);
            EXPECT_STREQ(c.error, error);
        }
    }
}

TEST_F(SwitchTest, SingleAndRepeatedSwitches) {
    Args args({"prog", "-s", "one", "-r", "one", "-x", "-s", "two", "-r", "two", "-s", "three", "-r", "three"});
    const char* single = nullptr;
    const char* repeated = nullptr;
    ASSERT_EQ(1, Switch_Parse(&args.argc, args.argv(), nullptr,
                              1, "s", SWITCH_KIND_VALUE | SWITCH_KIND_SINGLE, &single,
                              2, "r", SWITCH_KIND_VALUE, &repeated,
                              -1));
    EXPECT_EQ((std::vector<std::string>{"prog", "-x"}), args.left());
    // The single switch keeps only its last occurrence, at that occurrence's position.
    EXPECT_EQ((Parsed{{2, "one"}, {2, "two"}, {1, "three"}, {2, "three"}}), parsed());
    ASSERT_NE(nullptr, single);
    ASSERT_NE(nullptr, repeated);
    EXPECT_STREQ("three", single);
    EXPECT_STREQ("three", repeated);
    int id = 0;
    errno = 0;
    // The value pointer may be null when only the id is wanted. One record of s and three of r
    // remain, so three further steps succeed and the fourth fails.
    ASSERT_EQ(1, Switch_GetFirst(&id, nullptr));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1, Switch_GetNext(&id, nullptr));
    EXPECT_EQ(0, Switch_GetNext(&id, nullptr));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(SwitchTest, ParsesAccumulate) {
    Args first({"prog", "-a", "x"});
    ASSERT_EQ(1, Switch_Parse(&first.argc, first.argv(), nullptr, 1, "a", 0, nullptr, -1));
    int id = 0;
    errno = 0;
    EXPECT_EQ(1, Switch_GetFirst(&id, nullptr));
    EXPECT_EQ(0, Switch_GetNext(&id, nullptr));
    EXPECT_EQ(ENOENT, errno);

    Args second({"prog", "-b", "v", "-a"});
    ASSERT_EQ(1, Switch_Parse(&second.argc, second.argv(), nullptr, 1, "a", 0, nullptr, 2, "b", 1, nullptr, -1));
    // Records of the first parse come before those of the second, and the same id may appear in
    // both.
    EXPECT_EQ((Parsed{{1, ""}, {2, "v"}, {1, ""}}), parsed());
    EXPECT_EQ((std::vector<std::string>{"prog"}), second.left());

    // A parse with no descriptions recognises nothing, and the earlier records stay.
    Args third({"prog", "-a"});
    ASSERT_EQ(1, Switch_Parse(&third.argc, third.argv(), nullptr, -1));
    EXPECT_EQ(2, third.argc);
    EXPECT_EQ(3u, parsed().size());
}

TEST_F(SwitchTest, FirstDescriptionOfANameWins) {
    Args args({"prog", "-a"});
    ASSERT_EQ(1, Switch_Parse(&args.argc, args.argv(), nullptr, 7, "a", 0, nullptr, 8, "a", 0, nullptr, -1));
    EXPECT_EQ((Parsed{{7, ""}}), parsed());
}

TEST_F(SwitchTest, TypedDescriptions) {
    const char* value = nullptr;
    const Switch_Desc_t descs[] = {
        {1, "lib", SWITCH_KIND_VALUE, &value},
        {2, "t", 0, nullptr},
    };
    Args args({"prog", "-t", "/lib", "x.tl", "mod"});
    const char* error = nullptr;
    // This form takes the number of descriptions instead of a closing -1. Records follow the
    // command line, not the description order, so t comes first.
    ASSERT_EQ(1, Switch_Parse(&args.argc, args.argv(), &error, descs, 2));
    EXPECT_EQ((std::vector<std::string>{"prog", "mod"}), args.left());
    EXPECT_EQ((Parsed{{2, ""}, {1, "x.tl"}}), parsed());
    EXPECT_STREQ("x.tl", value);
}

TEST_F(SwitchTest, OverlongNamesAreRefused) {
    std::string name(33, 'n');
    Args args({"prog", "-" + name});
    const char* error = nullptr;
    errno = 0;
    // The name in the description is at fault here, so the parse fails and argc stays at 2. An
    // overlong word on the command line alone is just left in place, as in the table above.
    EXPECT_EQ(0, Switch_Parse(&args.argc, args.argv(), &error, 1, name.c_str(), 0, nullptr, -1));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_STREQ("Switch API internal error!", error);
    EXPECT_EQ(2, args.argc);

    // 32 characters are fine.
    name.pop_back();
    Args ok({"prog", "-" + name});
    EXPECT_EQ(1, Switch_Parse(&ok.argc, ok.argv(), &error, 1, name.c_str(), 0, nullptr, -1));
    // The switch was recognised and removed, which shows that 32 is an inclusive limit.
    EXPECT_EQ(1, ok.argc);
}

}  // namespace
