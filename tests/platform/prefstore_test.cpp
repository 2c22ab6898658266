// Preference store: reading the sectioned file, entry updates and persist modes, typed access,
// the writer, and failures that must keep the store intact.
#include "platform/prefstore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../support/prefs_sandbox.h"

namespace prefstore_test {

// "[section]" followed by "name=value" (persist flag as "*") for every section and entry in order.
std::string Dump(PrefStore* store) {
    // The result is one line of text, so a single string comparison covers order, spelling, values
    // and flags together. A section S holding a flagged a=1 and an unflagged b=2 gives
    // "[S]a=1*;b=2;".
    std::string out;
    int ns = Linklist_Count(store->sections);
    for (int i = 0; i < ns; ++i) {
        // The list hands out its item through a void**, to which a PrefSection** does not convert,
        // so the pointer passes through a void* and is cast afterwards.
        void* sd = nullptr;
        Linklist_GetNth(store->sections, i, &sd);
        auto* s = static_cast<PrefSection*>(sd);
        out += "[" + std::string(s->name) + "]";
        int ne = Linklist_Count(s->entries);
        for (int j = 0; j < ne; ++j) {
            void* ed = nullptr;
            Linklist_GetNth(s->entries, j, &ed);
            auto* e = static_cast<PrefEntry*>(ed);
            out += std::string(e->name) + "=" + e->value + (e->persist ? "*" : "") + ";";
        }
    }
    return out;
}

// A null right after the store ends the argument list at once, which gives an empty store.
// EXPECT_EQ is used because the ASSERT_ macros need a function returning void.
PrefStore* NewStore() {
    PrefStore* store = nullptr;
    EXPECT_EQ(pref_create(&store, nullptr), 1);
    return store;
}

class PrefStoreTest : public testing::Test {
protected:
    // TearDown also runs when a failed ASSERT_ has ended a test early, so a replaced allocator
    // does not stay in force for the next test.
    void TearDown() override { testhooks::prefstore_reset(); }
    // googletest builds a new fixture object for each test, so each one has its own sandbox
    // object. Win() gives the path handed to the store, while Write() and Read() take the bare
    // file name.
    PrefsSandbox box_;
};

// One input file and the store it must produce, with expected in the format of Dump. The text is a
// std::string and not a char pointer because some rows contain NUL bytes.
struct ReaderCase {
    const char* what;
    std::string text;
    // Null means that lines before the first header are dropped. A name makes the reader put them
    // into that section.
    const char* default_section;
    std::string expected;
};

// How the reader takes files apart, case by case.
const std::vector<ReaderCase>& ReaderCases() {
    static const std::string x4095(4095 - 2, 'x');  // "k=" + 4093 characters: 4095 in all
    // "k=" and 4094 characters make 4096, one more than the longest line the reader keeps.
    static const std::string x4096(4096 - 2, 'x');
    // The joined text counts against the same limit as a single line: 2 + 2000 + 1 + 2092 = 4095,
    // where the 1 is the blank put between the two pieces.
    static const std::string y2000(2000, 'y');
    static const std::string z2092(2092, 'z');  // "k=" + 2000 + " " + 2092: 4095 once joined
    using namespace std::string_literals;
    // The rows are built once, on the first call, and shared by the two tests that walk them. In
    // "empty names", " : w" starts with a blank and so continues k, giving "1 : w". The lines
    // "=v", ": w" and "=" all set the entry with the empty name, which ends up last with an empty
    // value. In the row about a longer line, the rest of that line must not come back as an entry
    // of its own, so neither "tail" nor "cont" may appear.
    static const std::vector<ReaderCase> cases = {
        {"header with blanks", "[ \tOptions  ]\nA = 1\n", nullptr, "[Options]A=1;"},
        {"empty headers keep the section", "[S]\n[]\na=1\n[   ]\nb=2\n", nullptr, "[S]a=1;b=2;"},
        {"colon and equals give one entry", "[S]\nk: v\nk = v\n", nullptr, "[S]k=v;"},
        {"the first separator ends the name", "[S]\nk=a=b\nm : x:y=z\n", nullptr, "[S]k=a=b;m=x:y=z;"},
        {"continuation and blank lines", "[S]\nk = one\n   two\n\n\t three  \n\nnext = x\n", nullptr,
         "[S]k=one two three;next=x;"},
        {"comments", "[S]\n; c1\n! c2\n# c3\n", nullptr, "[S]#Comment=; c1;#Comment=! c2;#Comment=# c3;"},
        {"lines before any section are dropped", "; c\na=1\n[S]\nb=2\n", nullptr, "[S]b=2;"},
        {"or go to the default section", "; c\na=1\n[S]\nb=2\n", "Options", "[Options]#Comment=; c;a=1;[S]b=2;"},
        {"a line without a separator is skipped", "[S]\njunk\nk=\n", nullptr, "[S]k=;"},
        {"CRLF line ends", "[Options]\r\na = 1\r\n  more\r\n\r\nb=2\r\n", nullptr, "[Options]a=1 more;b=2;"},
        {"a line of 4095 characters is kept", "[S]\nk=" + x4095 + "\n", nullptr, "[S]k=" + x4095 + ";"},
        {"a longer line is dropped with its continuation",
         "[S]\nk=" + x4096 + "tail=1\n  cont=2\nb=2\n", nullptr, "[S]b=2;"},
        {"a continuation that does not fit drops the entry",
         "[S]\nk=" + std::string(4000, 'y') + "\n " + std::string(200, 'z') + "\nb=2\n", nullptr, "[S]b=2;"},
        {"an unclosed bracket is an entry line", "[S]\n[x=1\n", nullptr, "[S][x=1;"},
        {"last line without a line end", "[S]\na=1", nullptr, "[S]a=1;"},
        {"a continuation joined to 4095 characters", "[S]\nk=" + y2000 + "\n " + z2092 + "\n", nullptr,
         "[S]k=" + y2000 + " " + z2092 + ";"},
        {"empty names", "[S]\n=v\nk=1\n : w\n: w\n=\n", nullptr, "[S]k=1 : w;=;"},
        {"CR before the line end", "[S]\na=1\r\r\nb = 2 \r\n[T\r]\r\nc\r=\r3\r\r\n", nullptr, "[S]a=1;b=2;[T]c=3;"},
        {"NUL bytes in a line", "[S]\na=1\0tail\nb=2 \0 \n\0c=3\n;\0c\n[T\0]\nd=4\n"s, nullptr, "[S]a=1;b=2;#Comment=;;d=4;"},
        {"white space at the start of the first line", "\v\fa=1\n[S]\nb=2\f\n", "Options", "[Options]a=1;[S]b=2;"},
        {"inner carriage returns are kept", "[S]\na=x\ry\n", nullptr, "[S]a=x\ry;"},
    };
    // The row with NUL bytes needs its s suffix, since a plain literal would end at the first NUL.
    // A line counts up to its NUL: "a=1\0tail" gives a=1, "\0c=3" is an empty line, and "[T\0]"
    // becomes "[T", which has neither a closing bracket nor a separator. It is skipped, and d=4
    // therefore still lands in S.
    return cases;
}

// Everything written of a store, as Dump shows it but without the sections the writer leaves out.
std::string Written(PrefStore* store) {
    // Two stores can be compared through this even if one holds unflagged entries or sections
    // without flagged ones, as neither reaches the file. No "*" is needed because the entries
    // shown here are all flagged.
    std::string out;
    int ns = Linklist_Count(store->sections);
    for (int i = 0; i < ns; ++i) {
        void* sd = nullptr;
        Linklist_GetNth(store->sections, i, &sd);
        auto* s = static_cast<PrefSection*>(sd);
        // The entries are gathered first, since it is known only after the inner loop whether the
        // section needs a header.
        std::string entries;
        int ne = Linklist_Count(s->entries);
        for (int j = 0; j < ne; ++j) {
            void* ed = nullptr;
            Linklist_GetNth(s->entries, j, &ed);
            auto* e = static_cast<PrefEntry*>(ed);
            if (e->persist) entries += std::string(e->name) + "=" + e->value + ";";
        }
        if (!entries.empty()) out += "[" + std::string(s->name) + "]" + entries;
    }
    return out;
}

// The rows are read with persist mode 0, so the expected texts carry no "*". A wrong result lets
// the loop go on to the next row, while a read that fails ends the test.
TEST_F(PrefStoreTest, ReaderTable) {
    for (const ReaderCase& c : ReaderCases()) {
        SCOPED_TRACE(c.what);
        box_.Write("in.ini", c.text);
        // A new store for each row keeps entries of the row before from being updated or mixed in.
        PrefStore* store = NewStore();
        ASSERT_EQ(pref_read_file(store, PrefsSandbox::Win("in.ini").c_str(), c.default_section, 0), 1);
        EXPECT_EQ(Dump(store), c.expected);
    }
}

// Whatever the reader takes from a file, the writer writes so that it reads back the same, and
// writing that again gives the same file.
TEST_F(PrefStoreTest, WhatIsReadIsWrittenSoThatItReadsBackTheSame) {
    // The path is text to first store, to once.ini, to second store, to twice.ini. Comparing the
    // stores shows that nothing was lost or changed; comparing the files shows that the written
    // form is stable, spacing included.
    for (const ReaderCase& c : ReaderCases()) {
        SCOPED_TRACE(c.what);
        box_.Write("in.ini", c.text);
        PrefStore* first = NewStore();
        // Mode 1 flags the entries as they are read. With mode 0, as in the table test, the writer
        // would leave them out.
        ASSERT_EQ(pref_read_file(first, PrefsSandbox::Win("in.ini").c_str(), c.default_section, 1), 1);
        ASSERT_EQ(pref_write_file(first, PrefsSandbox::Win("once.ini").c_str()), 1);
        PrefStore* second = NewStore();
        // No default section is needed here even for rows that had one, because the writer puts a
        // header above the entries it writes.
        ASSERT_EQ(pref_read_file(second, PrefsSandbox::Win("once.ini").c_str(), nullptr, 1), 1);
        EXPECT_EQ(Written(second), Written(first));
        ASSERT_EQ(pref_write_file(second, PrefsSandbox::Win("twice.ini").c_str()), 1);
        EXPECT_EQ(box_.Read("twice.ini"), box_.Read("once.ini"));
    }
    // The blanks around "=" go where they would take a line past the limit.
    PrefStore* store = NewStore();
    // "k=" and 4093 characters make exactly 4095. Written as "k = " the line would have 4097
    // characters, and the reader would drop it.
    const std::string longest(4095 - 2, 'v');
    ASSERT_EQ(pref_set_string(store, "S", "k", longest.c_str(), 1), 1);
    // An entry with an empty name is written as "= v". With a blank in front of the "=" the line
    // would read back as a continuation of the entry above it.
    ASSERT_EQ(pref_set_string(store, "S", "", "v", 1), 1);
    ASSERT_EQ(pref_set_string(store, "S", "n", "", 1), 1);
    ASSERT_EQ(pref_write_file(store, PrefsSandbox::Win("out.ini").c_str()), 1);
    EXPECT_EQ(box_.Read("out.ini"), "[S]\nk=" + longest + "\n= v\nn = \n");
}

// An entry the writer could not write as one line that reads back is refused, and the entry that
// was there stays.
TEST_F(PrefStoreTest, EntriesThatFitNoLineAreRefused) {
    // A value with a line break would come back as several lines, here even as a new section T.
    // The errors tell the two reasons apart: EINVAL for a line break in the name or value, E2BIG
    // for too much text.
    PrefStore* store = NewStore();
    ASSERT_EQ(pref_set_string(store, "S", "k", "old", 1), 1);
    struct Case {
        const char* name;
        std::string value;
        int err;
    };
    // The lengths are one over the limit. "k=" and 4094 characters make 4096, and the comment has
    // "#" and 4095 characters, also 4096.
    const Case cases[] = {
        {"k", "one\n[T]\nx = two", EINVAL},
        {"k\n[T]\nx", "v", EINVAL},
        {"k", std::string(4095 - 1, 'v'), E2BIG},
        {PREF_COMMENT, "#" + std::string(4095, 'c'), E2BIG},
    };
    for (const Case& c : cases) {
        // A successful call need not clear errno, so it is zeroed before each call to make sure
        // the code seen belongs to this one.
        errno = 0;
        EXPECT_EQ(pref_set_string(store, "S", c.name, c.value.c_str(), 1), 0) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
    // The old value, its flag and its place survive the four refusals, and no comment was added on
    // the way.
    EXPECT_EQ(Dump(store), "[S]k=old*;");
    // For a comment only its text counts, since the writer puts it on a line without the name. "#"
    // and 4094 characters are 4095, which fits, as does "k=" with 4093.
    EXPECT_EQ(pref_set_string(store, "S", PREF_COMMENT, ("#" + std::string(4094, 'c')).c_str(), 1), 1);
    EXPECT_EQ(pref_set_string(store, "S", "k", std::string(4095 - 2, 'v').c_str(), 1), 1);
}

// Section and entry names are matched without regard to case, but comments are not matched at all:
// each one read is a new entry.
TEST_F(PrefStoreTest, ReadingTwiceKeepsOneEntryPerNameButDoublesComments) {
    box_.Write("a.ini", "[S]\n#c\na=1\nb=2\n");
    PrefStore* store = NewStore();
    ASSERT_EQ(pref_read_file(store, PrefsSandbox::Win("a.ini").c_str(), nullptr, 1), 1);
    // The second file differs in the case of "s" and "B", so it must update the first one's
    // section and entries. Step by step: the comment is appended, a moves behind it with its new
    // value, then b moves to the end although its value is the same.
    box_.Write("a.ini", "[s]\n#c\na=9\nB=2\n");
    ASSERT_EQ(pref_read_file(store, PrefsSandbox::Win("a.ini").c_str(), nullptr, 1), 1);
    // Updated entries move to the end of the section and keep the name they were made with.
    EXPECT_EQ(Dump(store), "[S]#Comment=#c*;#Comment=#c*;a=9*;b=2*;");
    // Comments count as entries, so two comments and two names give four.
    EXPECT_EQ(pref_count_entries(store, "S"), 4);
}

TEST_F(PrefStoreTest, MissingFileIsReported) {
    PrefStore* store = NewStore();
    // The default section named in the call does not turn a missing file into an empty one. The
    // call fails, and errno says why.
    errno = 0;
    EXPECT_EQ(pref_read_file(store, PrefsSandbox::Win("none.ini").c_str(), "Options", 1), 0);
    EXPECT_EQ(errno, ENOENT);
}

// Mode 0 clears the flag, 1 sets it, 2 sets it when the value changes and otherwise leaves it, and
// 7 leaves it alone even if the value changes.
TEST_F(PrefStoreTest, PersistModes) {
    struct Case {
        int first_mode;
        int second_mode;
        const char* second_value;
        // 1 where Dump must show a "*" after the second call.
        int persist;
    };
    const Case cases[] = {
        {1, 0, "v", 0}, {0, 1, "v", 1},
        {0, 2, "v", 0},  // unchanged value: flag left as it was
        {0, 2, "w", 1},  // changed value
        {1, 2, "v", 1},  {1, 7, "w", 1}, {0, 7, "w", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first_mode << "/" << c.second_mode << "/" << c.second_value);
        PrefStore* store = NewStore();
        ASSERT_EQ(pref_set_string(store, "S", "k", "v", c.first_mode), 1);
        // Section and name are spelt in the other case on purpose. The call has to find the entry
        // made just before; a second entry would show up in the dump.
        ASSERT_EQ(pref_set_string(store, "s", "K", c.second_value, c.second_mode), 1);
        EXPECT_EQ(Dump(store), std::string("[S]k=") + c.second_value + (c.persist ? "*" : "") + ";");
    }
    // A new entry set with mode 2 starts unflagged.
    PrefStore* store = NewStore();
    ASSERT_EQ(pref_set_string(store, "S", "n", "v", 2), 1);
    EXPECT_EQ(Dump(store), "[S]n=v;");
}

TEST_F(PrefStoreTest, UpdatesMoveToTheEndAndCommentsAlwaysAppend) {
    PrefStore* store = nullptr;
    // After the store come triples of section, name and value, ended by a null where the next
    // section would stand. Repeating "S" adds to the same section.
    ASSERT_EQ(pref_create(&store, "S", "a", "1", "S", "b", "2", "T", "c", "3", nullptr), 1);
    // "A" finds a, which gets the new value and moves behind b but keeps its lower-case name. The
    // dump below therefore starts with b=2;a=x.
    ASSERT_EQ(pref_set_string(store, "S", "A", "x", 0), 1);
    PrefSection* s = pref_find_section(store, "s");
    ASSERT_NE(s, nullptr);
    // "#comment" is recognised as a comment in either spelling and stored as spelt. The two calls
    // carry the same text and still give two entries.
    ASSERT_EQ(pref_set_entry(s, "#comment", "# one", 0), 1);
    ASSERT_EQ(pref_set_entry(s, "#Comment", "# one", 0), 1);
    EXPECT_EQ(Dump(store), "[S]b=2;a=x;#comment=# one;#Comment=# one;[T]c=3;");
    ASSERT_EQ(pref_remove_entry(s, "B"), 1);
    EXPECT_EQ(pref_remove_entry(s, "B"), 1);  // none left: still success
    EXPECT_EQ(pref_has_entry(store, "S", "b"), 0);
    // A null value only creates the section.
    EXPECT_EQ(pref_set_string(store, "New", "k", nullptr, 1), 1);
    EXPECT_EQ(pref_has_section(store, "NEW"), 1);
    EXPECT_EQ(pref_count_entries(store, "New"), 0);
}

// Refuses each request, so the first allocation of the call under test already fails.
void* FailingAlloc(size_t) { return nullptr; }

// An update must get its memory before it gives up the old entry. Otherwise a failure in the
// middle would lose the value.
TEST_F(PrefStoreTest, OutOfMemoryKeepsTheExistingEntry) {
    PrefStore* store = NewStore();
    ASSERT_EQ(pref_set_string(store, "S", "a", "old", 1), 1);
    ASSERT_EQ(pref_set_string(store, "S", "b", "2", 1), 1);
    testhooks::prefstore_set_alloc(FailingAlloc);
    errno = 0;
    EXPECT_EQ(pref_set_string(store, "S", "a", "new", 1), 0);
    EXPECT_EQ(errno, ENOMEM);
    errno = 0;
    // A new name takes the same path without an old entry to fall back on, and must leave no
    // half-made c behind.
    EXPECT_EQ(pref_set_string(store, "S", "c", "3", 1), 0);
    EXPECT_EQ(errno, ENOMEM);
    testhooks::prefstore_reset();
    // The order counts as well. An update that succeeds moves its entry to the end, so a standing
    // before b shows that the failed one did not touch the list.
    EXPECT_EQ(Dump(store), "[S]a=old*;b=2*;");
}

TEST_F(PrefStoreTest, OverLongNamesAreRefused) {
    PrefStore* store = NewStore();
    // PREF_NAME_MAX counts characters without the terminator: a name of exactly that length is
    // taken, and one character more is refused. The same limit holds for section names below.
    std::string ok(PREF_NAME_MAX, 'n');
    EXPECT_EQ(pref_set_string(store, "S", ok.c_str(), "v", 0), 1);
    errno = 0;
    EXPECT_EQ(pref_set_string(store, "S", (ok + "n").c_str(), "v", 0), 0);
    EXPECT_EQ(errno, E2BIG);
    errno = 0;
    EXPECT_EQ(pref_get_section(store, (ok + "s").c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(pref_count_entries(store, "S"), 1);
}

// Each typed getter works on the stored text, so the test sets strings and checks how they are
// understood, then uses the typed setters and checks the text they leave.
TEST_F(PrefStoreTest, TypedAccess) {
    PrefStore* store = NewStore();
    struct TypeCase {
        const char* value;
        int type;
    };
    // Type 4 is a number, 2 a boolean, 1 other text, and 0 stands for no such entry. A number at
    // the start is enough, so "-3x" and " 7" are numbers, while "inf" and "nan" are text although
    // strtod would accept them. "0" is a number, but "-0" counts as text.
    const TypeCase types[] = {
        {"12", 4}, {"0", 4}, {".5", 4}, {"-3x", 4}, {"1e3", 4}, {"false", 2}, {"TRUE", 2},
        {"word", 1}, {"", 1},  {"inf", 1}, {"nan", 1}, {"-0", 1}, {" 7", 4},
    };
    for (const TypeCase& c : types) {
        ASSERT_EQ(pref_set_string(store, "T", "k", c.value, 0), 1);
        EXPECT_EQ(pref_get_type(store, "T", "k"), c.type) << '"' << c.value << '"';
    }
    EXPECT_EQ(pref_get_type(store, "T", "missing"), 0);
    EXPECT_EQ(pref_get_type(store, "T", nullptr), 0);
    EXPECT_EQ(pref_get_type(store, "None", "k"), 0);

    struct BoolCase {
        const char* value;
        int result;
    };
    // TRUE in any case gives 1, and the other texts give 0, "yes" and "1" included. The default of
    // 7 is returned only if the entry is missing, so an empty value gives 0 and not 7.
    const BoolCase bools[] = {{"TRUE", 1}, {"true", 1}, {"True", 1}, {"yes", 0}, {"1", 0}, {"FALSE", 0}, {"", 0}};
    for (const BoolCase& c : bools) {
        ASSERT_EQ(pref_set_string(store, "T", "b", c.value, 0), 1);
        EXPECT_EQ(pref_get_boolean(store, "T", "b", 7), c.result) << c.value;
    }
    EXPECT_EQ(pref_get_boolean(store, "T", "nob", 7), 7);
    EXPECT_EQ(pref_get_boolean_or_false(store, "T", "nob"), 0);

    ASSERT_EQ(pref_set_integer(store, "T", "i", -42, 0), 1);
    EXPECT_STREQ(pref_get_string(store, "T", "i"), "-42");
    EXPECT_EQ(pref_get_integer(store, "T", "i"), -42);
    // The digits at the start are used and the rest is ignored, so "12abc" gives 12. Without
    // leading digits the result is 0 and not an error.
    ASSERT_EQ(pref_set_string(store, "T", "i", "12abc", 0), 1);
    EXPECT_EQ(pref_get_integer(store, "T", "i"), 12);
    ASSERT_EQ(pref_set_string(store, "T", "i", "abc", 0), 1);
    EXPECT_EQ(pref_get_integer(store, "T", "i"), 0);
    // 4294967297 is 2 to the power of 32, plus 1. Keeping the low 32 bits leaves 1.
    ASSERT_EQ(pref_set_string(store, "T", "i", "4294967297", 0), 1);
    EXPECT_EQ(pref_get_integer(store, "T", "i"), 1);  // 32-bit wraparound
    EXPECT_EQ(pref_get_integer_default(store, "T", "none", 5), 5);

    ASSERT_EQ(pref_set_float(store, "T", "f", 2.5, 0), 1);
    // The setter writes six decimals, as printf does for %f.
    EXPECT_STREQ(pref_get_string(store, "T", "f"), "2.500000");
    EXPECT_DOUBLE_EQ(pref_get_float(store, "T", "f"), 2.5);
    // The sign, a missing digit before the point and the exponent all count: -.25e1 is -0.25 times
    // 10, or -2.5. The x after it is ignored.
    ASSERT_EQ(pref_set_string(store, "T", "f", "-.25e1x", 0), 1);
    EXPECT_DOUBLE_EQ(pref_get_float(store, "T", "f"), -2.5);
    EXPECT_DOUBLE_EQ(pref_get_float_default(store, "T", "none", 1.5), 1.5);

    // Whatever is not zero is stored as "TRUE"; the number itself is not kept.
    ASSERT_EQ(pref_set_boolean(store, "T", "flag", 3, 0), 1);
    EXPECT_STREQ(pref_get_string(store, "T", "flag"), "TRUE");
    ASSERT_EQ(pref_set_boolean(store, "T", "flag", 0, 0), 1);
    EXPECT_STREQ(pref_get_string(store, "T", "flag"), "FALSE");
    EXPECT_EQ(pref_get_string(store, "T", "none"), nullptr);
    EXPECT_STREQ(pref_get_string_default(store, "T", "none", "d"), "d");
}

TEST_F(PrefStoreTest, EnumerationAndPairs) {
    PrefStore* store = nullptr;
    // The comment sits between two ordinary entries to show that it takes up an index like them
    // and is counted.
    ASSERT_EQ(pref_create(&store, "S", "a", "1", "S", "#Comment", "; note", "S", "b", "x=y", nullptr), 1);
    EXPECT_EQ(pref_count_entries(store, "s"), 3);
    EXPECT_EQ(pref_count_entries(store, "none"), 0);
    EXPECT_STREQ(pref_get_nth_name(store, "S", 1), "#Comment");
    EXPECT_STREQ(pref_get_nth_value(store, "S", 2), "x=y");
    EXPECT_STREQ(pref_get_nth_entry_text(store, "S", 0), "a=1");
    EXPECT_STREQ(pref_get_nth_entry_text(store, "S", 2), "b=x=y");
    // With three entries 3 is the first index past the end. It gives null, as do a negative index
    // and an unknown section.
    EXPECT_EQ(pref_get_nth_entry_text(store, "S", 3), nullptr);
    EXPECT_EQ(pref_get_nth_name(store, "S", -1), nullptr);
    EXPECT_EQ(pref_get_nth_value(store, "none", 0), nullptr);

    // The longest entry the store takes (one line of the file) fits the shared buffer whole; a longer
    // one is refused, not cut.
    ASSERT_EQ(pref_set_string(store, "L", "k", std::string(PREF_LINE_MAX - 3, 'v').c_str(), 0), 1);
    ASSERT_NE(pref_get_nth_entry_text(store, "L", 0), nullptr);
    EXPECT_EQ(std::strlen(pref_get_nth_entry_text(store, "L", 0)), PREF_LINE_MAX - 1);
    errno = 0;
    EXPECT_EQ(pref_set_string(store, "L", "k", std::string(PREF_LINE_MAX - 2, 'v').c_str(), 0), 0);
    EXPECT_EQ(errno, E2BIG);
    // The refused update left the earlier value in place, so the text has the same length as
    // before.
    EXPECT_EQ(std::strlen(pref_get_nth_entry_text(store, "L", 0)), PREF_LINE_MAX - 1);

    char** pairs = pref_get_pairs(store, "S");
    ASSERT_NE(pairs, nullptr);
    std::vector<std::string> got;
    // The array carries no count. A null pointer after the last text ends the walk.
    for (char** p = pairs; *p != nullptr; ++p) got.emplace_back(*p);
    EXPECT_EQ(got, (std::vector<std::string>{"a=1", "#Comment=; note", "b=x=y"}));
    EXPECT_EQ(pref_free(pairs), 1);

    // An unknown section gives an array holding just the closing null, so callers can loop without
    // a check of their own. Null in place of the array means that memory ran out, as the next test
    // shows. Even the empty array has to be given back with pref_free.
    char** none = pref_get_pairs(store, "missing");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], nullptr);
    EXPECT_EQ(pref_free(none), 1);
}

// Allocations counted from the last reset; the one numbered g_fail_at fails.
int g_allocs = 0;
// The count starts at 1 because CountingAlloc adds before it compares. With 0 no request fails.
int g_fail_at = 0;
void* CountingAlloc(size_t size) { return ++g_allocs == g_fail_at ? nullptr : std::malloc(size); }

TEST_F(PrefStoreTest, PairsUnderMemoryShortage) {
    PrefStore* store = nullptr;
    ASSERT_EQ(pref_create(&store, "S", "a", "1", "S", "b", "2", "S", "c", "3", nullptr), 1);
    // The allocator is replaced only after the store has been filled, so the counts cover
    // pref_get_pairs alone.
    testhooks::prefstore_set_alloc(CountingAlloc);

    // The array itself: no array at all.
    g_allocs = 0;
    g_fail_at = 1;
    errno = 0;
    EXPECT_EQ(pref_get_pairs(store, "S"), nullptr);
    EXPECT_EQ(errno, ENOMEM);

    // The last text (the array, then one text per entry): its slot stays null.
    g_allocs = 0;
    // For three entries the array is request 1 and the texts are requests 2, 3 and 4, so 4 hits
    // the text of "c=3". The first two texts stay usable, and a walk simply ends one entry
    // earlier.
    g_fail_at = 4;
    char** pairs = pref_get_pairs(store, "S");
    ASSERT_NE(pairs, nullptr);
    EXPECT_STREQ(pairs[0], "a=1");
    EXPECT_STREQ(pairs[1], "b=2");
    EXPECT_EQ(pairs[2], nullptr);
    EXPECT_EQ(pairs[3], nullptr);
    EXPECT_EQ(pref_free(pairs), 1);
    testhooks::prefstore_reset();
}

// The unflagged "default" must not cross over. "kept" exists in the target without a flag, so the
// dump also shows that the merge replaces the value and sets the flag.
TEST_F(PrefStoreTest, MergeTakesFlaggedEntriesOnly) {
    PrefStore* from = NewStore();
    PrefStore* to = NewStore();
    ASSERT_EQ(pref_set_string(from, "S", "kept", "1", 1), 1);
    ASSERT_EQ(pref_set_string(from, "S", "default", "2", 0), 1);
    ASSERT_EQ(pref_set_string(to, "S", "kept", "0", 0), 1);
    EXPECT_EQ(pref_merge(to, from), 1);
    EXPECT_EQ(Dump(to), "[S]kept=1*;");
}

TEST_F(PrefStoreTest, WriterTakesFlaggedEntriesAndShortensTheDatabasePath) {
    PrefStore* store = NewStore();
    ASSERT_EQ(pref_set_string(store, "Defaults", "d", "0", 0), 1);  // nothing flagged: no section
    // This value is replaced a few lines down by "/x/db", so what the file shows is the shortened
    // form of that path: the last part "db" goes together with its separator, leaving "/x".
    ASSERT_EQ(pref_set_string(store, "Options", "database", "C:\\repo\\db", 1), 1);
    ASSERT_EQ(pref_set_string(store, "Options", "default", "x", 0), 1);
    PrefSection* opt = pref_find_section(store, "Options");
    ASSERT_EQ(pref_set_entry(opt, "#Comment", "# mine", 1), 1);
    // The same name and the same ending in another section stay whole; the shortening belongs to
    // Options.
    ASSERT_EQ(pref_set_string(store, "Other", "database", "/srv/db", 1), 1);
    ASSERT_EQ(pref_set_string(store, "options", "Database", "/x/db", 1), 1);  // same entry, name kept
    ASSERT_EQ(pref_set_string(store, "Third", "k", "v", 1), 1);
    const std::string path = PrefsSandbox::Win("out.ini");
    // Expected are the sections in store order with an empty line between them. The update of
    // "Database" moved that entry behind the comment, so "# mine" comes first, written as its text
    // alone.
    ASSERT_EQ(pref_write_file(store, path.c_str()), 1);
    EXPECT_EQ(box_.Read("out.ini"),
              "[Options]\n# mine\ndatabase = /x\n\n[Other]\ndatabase = /srv/db\n\n[Third]\nk = v\n");
    // The text goes to a temporary file beside the target, which is then renamed. After a success
    // nothing of it may remain.
    EXPECT_FALSE(box_.Exists("out.ini.tmp"));

    // A differently spelt name or section is written unchanged; the value "db" becomes empty.
    struct Case {
        const char* section;
        const char* name;
        const char* value;
        const char* line;
    };
    // The last part has to be exactly "db" in lower case, so "dbx" and "DB" stay. Section and name
    // are compared by exact spelling too, unlike in lookups, where case does not matter.
    const Case cases[] = {
        {"Options", "database", "db", "database = "},
        {"Options", "database", "\\db", "database = "},
        {"Options", "database", "D:\\a\\dbx", "database = D:\\a\\dbx"},
        {"Options", "database", "/a/DB", "database = /a/DB"},
        {"OPTIONS", "database", "/a/db", "database = /a/db"},
        {"Options", "DATABASE", "/a/db", "DATABASE = /a/db"},
    };
    for (const Case& c : cases) {
        // A store of its own for each row matters here, because an existing section or entry would
        // keep the spelling of the row before.
        PrefStore* s = NewStore();
        ASSERT_EQ(pref_set_string(s, c.section, c.name, c.value, 1), 1);
        ASSERT_EQ(pref_write_file(s, path.c_str()), 1);
        EXPECT_EQ(box_.Read("out.ini"), std::string("[") + c.section + "]\n" + c.line + "\n") << c.value;
    }

    // Read back: the file round-trips.
    PrefStore* back = NewStore();
    // The first separator in "k = v: w" is the "=", so the colon belongs to the value. The text is
    // already in the form the writer uses, which is why the result can be compared with the input.
    box_.Write("rt.ini", "[A]\n; c\nk = v: w\n\n[B]\nx = 1\n");
    ASSERT_EQ(pref_read_file(back, PrefsSandbox::Win("rt.ini").c_str(), nullptr, 1), 1);
    ASSERT_EQ(pref_write_file(back, path.c_str()), 1);
    EXPECT_EQ(box_.Read("out.ini"), "[A]\n; c\nk = v: w\n\n[B]\nx = 1\n");
}

TEST_F(PrefStoreTest, WriteFailureIsReportedAndKeepsTheOldFile) {
    PrefStore* store = NewStore();
    ASSERT_EQ(pref_set_string(store, "S", "k", "v", 1), 1);
    errno = 0;
    // With the directory missing, no file can be created there at all. The exact errno is left
    // open; it just has to be set.
    EXPECT_EQ(pref_write_file(store, PrefsSandbox::Win("no/such/dir/out.ini").c_str()), 0);
    EXPECT_NE(errno, 0);
    // A directory in the file's place: the rename fails and the temporary file is removed.
    std::filesystem::create_directories(box_.Posix("taken/inner"));
    // Here the temporary file can be written, so the failure comes at the last step. The directory
    // and its contents must survive.
    EXPECT_EQ(pref_write_file(store, PrefsSandbox::Win("taken").c_str()), 0);
    EXPECT_FALSE(box_.Exists("taken.tmp"));
    EXPECT_TRUE(box_.Exists("taken/inner"));
}

}  // namespace prefstore_test
