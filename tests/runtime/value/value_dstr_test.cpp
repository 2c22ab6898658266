/*
 * Drives the string object behind string cells through its C interface: growth, edits, searching,
 * regular expressions, assignment between cells and the checked accessors. Most cases are tables
 * of input and expected result run through one loop, often with a fresh string per row because the
 * call may alter it. Calls that can grow or replace a string return the pointer to go on with, so
 * the tests take it back. Strings live in a memory context, mtx unless a case opens others to show
 * which one owns a block.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../support/value_test_support.h"

using namespace valuetest;

namespace {
class DstrTest : public ValueTest {};
}  // namespace

TEST_F(DstrTest, CapacityIsExactAndNeverShrinks) {
    dstr* s = dstr_create(mtx, nullptr, 0);
    ASSERT_NE(s, nullptr);
    // Null text makes an empty string. Length 1 counts the NUL, and capacity starts at 8 rather
    // than at the one byte needed.
    EXPECT_EQ(s->capacity, 8u);
    EXPECT_EQ(s->length, 1u);
    dval c = cell(BT_STRING, INIT | ABSP, mtx, (intptr_t)s);
    // The nil cell below counts 12, so the string object adds 16 here: its 8 bytes of capacity and
    // 8 more.
    EXPECT_EQ(dstr_size(&c), 28);
    s = dstr_append(mtx, s, "1234567", 0);  // fits exactly: 7 + NUL
    EXPECT_EQ(s->capacity, 8u);
    // Eight characters and the NUL need 9 bytes, one more than the block has.
    s = dstr_append_char(mtx, s, '8');
    EXPECT_EQ(s->capacity, 9u);  // grown to exactly what is needed
    // A length of 4 takes just "abcd", while 0 in the calls above means the whole text. 12
    // characters and the NUL make 13.
    s = dstr_append(mtx, s, "abcdefghij", 4);
    EXPECT_EQ(s->capacity, 13u);
    EXPECT_EQ(dstr_string(s), "12345678abcd");
    // Clearing keeps the block. dstr_length leaves out the NUL that the length field counts, hence
    // 0 here and 1 above for an empty string.
    dstr_clear(s);
    EXPECT_EQ(s->capacity, 13u);
    EXPECT_EQ(dstr_length(s), 0);
    dstr* t = dstr_create(mtx, "twelve chars", 0);
    EXPECT_EQ(t->capacity, 13u);
    dstr* r = dstr_reserve(mtx, t, 40);
    EXPECT_EQ(r->capacity, 40u);
    // A request below the present capacity returns the same string untouched.
    EXPECT_EQ(dstr_reserve(mtx, r, 10), r);
    dval nil = cell(BT_STRING, 0, MTXID_BAD, 0);
    EXPECT_EQ(dstr_size(&nil), 12);
    s = dstr_append(mtx, s, "", 0);  // an empty text changes nothing
    EXPECT_EQ(dstr_length(s), 0);
}

// The hash a string keeps as a table key goes with its text: every operation that changes the
// text drops it, a copy keeps it.
TEST_F(DstrTest, ChangesOfTheTextDropTheKeptHash) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas capture nothing and get the context as an
        // argument. Edits made in place return s too, which lets one loop run both kinds.
        dstr* (*change)(MTXID, dstr*);
        const char* text;
    };
    // "set inside" passes a pointer into the string's own text: offset 4 of "key_1" is "1", so
    // source and destination share a block and the text must survive being its own source.
    const Case cases[] = {
        {"append", [](MTXID m, dstr* s) { return dstr_append(m, s, "x", 0); }, "key_1x"},
        {"append char", [](MTXID m, dstr* s) { return dstr_append_char(m, s, 'y'); }, "key_1y"},
        {"append string", [](MTXID m, dstr* s) {
             dstr* o = dstr_create(m, "z", 0);
             s = dstr_append_dstr(m, s, o);
             // Freed before the result is read, so s must hold its own copy of "z".
             dstr_free(m, o);
             return s;
         }, "key_1z"},
        {"set", [](MTXID m, dstr* s) { return dstr_set(m, s, "other", 0); }, "other"},
        {"set inside", [](MTXID m, dstr* s) { return dstr_set(m, s, dstr_text(s) + 4, 0); }, "1"},
        {"clear", [](MTXID, dstr* s) { dstr_clear(s); return s; }, ""},
        {"chop", [](MTXID, dstr* s) { dstr_chop_suffix(s, "_1", 0); return s; }, "key"},
        {"extract", [](MTXID m, dstr* s) {
             // Extracting with removal cuts "_" out of s, leaving "key1". The piece lands in out,
             // which owns it and has to be freed.
             dval out{};
             dstr_regex_extract(m, s, "_", 1, &out);
             dval_free(&out);
             return s;
         }, "key1"},
    };
    for (const Case& c : cases) {
        dstr* s = dstr_create(mtx, "key_1", 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->hash, 0u) << c.what;  // none until a table makes it
        // Any nonzero number will do as a kept hash, since 0 stands for none.
        s->hash = 0x1234u;
        // Duplicated before the change, while the hash still belongs to the text.
        dstr* d = dstr_dup(mtx, s);
        EXPECT_EQ(d->hash, 0x1234u) << c.what;  // the same text
        s = c.change(mtx, s);
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(dstr_string(s), c.text) << c.what;
        EXPECT_EQ(s->hash, 0u) << c.what;
        dstr_free(mtx, s);
        dstr_free(mtx, d);
    }
}

TEST_F(DstrTest, SubstringChopAndSearch) {
    dstr* abc = dstr_create(mtx, "abc", 0);
    // A negative start counts as 0, not from the end: -5 with length 2 gives "ab". Length -1 runs
    // to the end but -2 gives nothing. The INT32_MAX rows would overflow if start and length were
    // simply added.
    struct { int start, len; const char* out; } subs[] = {
        {-5, 2, "ab"}, {3, 1, ""}, {1, -1, "bc"}, {1, 99, "bc"}, {0, 0, ""}, {0, -2, ""}, {2, 1, "c"},
        {INT32_MAX, 1, ""}, {1, INT32_MAX, "bc"},
    };
    for (const auto& r : subs) {
        dstr* s = dstr_substr(mtx, abc, r.start, r.len);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(dstr_string(s), r.out) << r.start << "," << r.len;
    }
    // ret tells whether the suffix was cut. The whole text may be its own suffix, and a suffix
    // longer than the text leaves it alone.
    struct { const char* text; const char* suffix; int ret; const char* after; } chops[] = {
        {"abc", "abc", 1, ""}, {"abc", "abcd", 0, "abc"}, {"file.c", ".c", 1, "file"}, {"file.c", ".h", 0, "file.c"},
    };
    for (const auto& r : chops) {
        dstr* s = dstr_create(mtx, r.text, 0);
        EXPECT_EQ(dstr_chop_suffix(s, r.suffix, 0), r.ret) << r.text;
        EXPECT_EQ(dstr_string(s), r.after);
    }
    dstr* hay = dstr_create(mtx, "abcabc", 0);
    // An empty needle counts as not found, not as found at 0.
    EXPECT_EQ(dstr_search(hay, "", 0), -1);
    EXPECT_EQ(dstr_search(hay, "ca", 0), 2);
    EXPECT_EQ(dstr_search(hay, "cab", 2), 2);  // explicit length
    EXPECT_EQ(dstr_search(hay, "x", 0), -1);
    dval out{};
    // With last set, the highest starting position wins: in "aaaa" the last place where "aa" still
    // fits is 2.
    struct { const char* hay; const char* needle; int last; int pos; } idx[] = {
        {"abab", "ab", 1, 2}, {"abab", "ab", 0, 0}, {"aaaa", "aa", 1, 2}, {"abab", "", 1, -1}, {"abab", "c", 1, -1},
    };
    for (const auto& r : idx) {
        dstr* s = dstr_create(mtx, r.hay, 0);
        // The call succeeds even when the needle is absent; absence shows as -1 in the result
        // cell.
        ASSERT_EQ(dstr_index(mtx, s, r.needle, &out, r.last), 1);
        EXPECT_EQ(dval_get_ival(&out), r.pos) << r.hay << " " << r.needle;
        // Type 1 (integer) in the top byte and INIT in bits 16-22. An integer owns nothing, so
        // there is no owner.
        EXPECT_EQ(out.tag, 0x01010000u);
        EXPECT_EQ(out.owner, MTXID_BAD);
    }
    // Takes just the first 4 bytes, "abcd", and returns plain NUL-ended text rather than a string
    // object.
    char* rev = dstr_reverse(mtx, "abcdef", 4);
    EXPECT_STREQ(rev, "dcba");
}

TEST_F(DstrTest, RegexSubstitutionEscapes) {
    struct Row { const char* text; const char* pattern; const char* rep; int global; const char* out; };
    Row rows[] = {
        {"hello world", "world", "there", 0, "hello there"},
        {"hello", "[a-z]+", "\\u\\0", 0, "Hello"},
        {"wow", "w.w", "\\U\\0\\E!", 0, "WOW!"},
        {"ABC def", "[A-Z]+", "\\L\\&", 0, "abc def"},
        {"Name", "N", "\\ln", 0, "name"},
        {"x=1", "(x)=(1)", "\\2=\\1", 0, "1=x"},
        {"ab", "(a)", "[\\2]", 0, "[]b"},                 // absent group gives nothing
        {"ab", "a", "c\\", 0, "c\\b"},                   // a trailing backslash stands for itself
        {"ab", "a", "\\\\", 0, "\\b"},
        {"ab", "a", "\\q", 0, "\\qb"},                   // unknown escape kept whole
        {"aaa", "a", "b", 0, "baa"},
        {"aaa", "a", "b", 1, "bbb"},
        {"abc", "x*", "-", 1, "-a-b-c"},                 // empty matches still advance
        {"aaa", "^a", "X", 1, "XXX"},                    // "^" matches at each continuation
        {"a.b.c", "^[a-z]", "X", 1, "X.b.c"},
        {"ab", "zz", "y", 1, "ab"},
        {"hello world", "([a-z]+) ([a-z]+)", "\\u\\1 \\U\\2", 0, "Hello WORLD"},
        {"xy", "(x)(y)", "\\L\\uX\\2", 0, "Xy"},
    };
    for (const Row& r : rows) {
        dstr* s = dstr_create(mtx, r.text, 0);
        dval out{};
        // A pattern that matches nothing still returns 1 and gives the text unchanged, as in the
        // "zz" row.
        ASSERT_EQ(dstr_regsub(mtx, s, r.pattern, r.rep, r.global, &out), 1) << r.pattern;
        EXPECT_EQ(text_of(&out), r.out) << r.text << " / " << r.pattern << " / " << r.rep;
        EXPECT_EQ(dval_get_flags(&out), INIT | ABSP);
        EXPECT_EQ(out.owner, mtx);
    }
    dstr* s = dstr_create(mtx, "x", 0);
    dval out{};
    EXPECT_EQ(dstr_regsub(mtx, s, "(", "y", 0, &out), 0);  // a bad pattern
    // Empties the error stack so that nothing the failed call reported stays behind for later
    // cases.
    estack_clear(0);
}

TEST_F(DstrTest, RegexSplitsMatchExtractAndIndex) {
    struct SRow { const char* text; const char* pattern; std::vector<std::string> pieces; };
    // A separator at either end yields an empty piece, and a text without a match comes back
    // whole. The empty matches of "x*" do not split.
    SRow simple[] = {
        {"a,b", ",", {"a", "b"}},
        {"a,", ",", {"a", ""}},
        {",a", ",", {"", "a"}},
        {"abc", ",", {"abc"}},
        {"a1b22c", "[0-9]+", {"a", "b", "c"}},
        {"ab", "x*", {"ab"}},
    };
    for (const SRow& r : simple) {
        std::vector<std::string> got;
        ASSERT_EQ(dstr_regsplit_simple_list(r.text, r.pattern, &got), 1);
        EXPECT_EQ(got, r.pieces) << r.text << " / " << r.pattern;
    }
    struct MRow { const char* text; const char* pattern; int global; std::vector<std::string> pieces; };
    // A pattern with groups yields its groups instead of the whole match, so "k=v;x=y" gives four
    // pieces. "x*" matches emptily before each of the three letters but not at the end.
    MRow matched[] = {
        {"a1b22c333", "[0-9]+", 1, {"1", "22", "333"}},
        {"a1b22c333", "[0-9]+", 0, {"1"}},
        {"k=v;x=y", "([a-z])=([a-z])", 1, {"k", "v", "x", "y"}},
        {"abc", "x*", 1, {"", "", ""}},
        {"abc", "q", 1, {}},
    };
    for (const MRow& r : matched) {
        std::vector<std::string> got;
        ASSERT_EQ(dstr_regsplit_list(r.text, r.pattern, r.global, &got), 1);
        EXPECT_EQ(got, r.pieces) << r.text << " / " << r.pattern;
    }

    // Here the pattern comes first. It may match anywhere in the text unless anchored.
    EXPECT_EQ(dstr_match("b+c", "abbc"), 1);
    EXPECT_EQ(dstr_match("^c", "abbc"), 0);

    struct XRow { const char* text; const char* pattern; int remove; const char* out; const char* after; };
    // Removal cuts what was extracted, not the whole match: with "=(.*)" the "=" stays. No match
    // gives an empty result and leaves the text alone.
    XRow ex[] = {
        {"key=value", "=(.*)", 0, "value", "key=value"},
        {"key=value", "=(.*)", 1, "value", "key="},
        {"abc123def", "[0-9]+", 1, "123", "abcdef"},
        {"b", "(a)|(b)", 0, "b", "b"},  // group 1 did not take part, so no run of groups: the whole match
        {"abc", "x*", 1, "", "abc"},
        {"abc", "z", 1, "", "abc"},
    };
    for (const XRow& r : ex) {
        dstr* s = dstr_create(mtx, r.text, 0);
        dval out{};
        ASSERT_EQ(dstr_regex_extract(mtx, s, r.pattern, r.remove, &out), 1);
        EXPECT_EQ(text_of(&out), r.out) << r.text << " / " << r.pattern;
        EXPECT_EQ(dstr_string(s), r.after);
    }

    struct IRow { const char* text; const char* pattern; int last; int pos; };
    IRow idx[] = {{"abab", "ab", 0, 0}, {"abab", "ab", 1, 2}, {"abab", "b$", 1, 3}, {"abab", "z", 1, -1}};
    for (const IRow& r : idx) {
        dstr* s = dstr_create(mtx, r.text, 0);
        dval out{};
        ASSERT_EQ(dstr_regindex(mtx, s, r.pattern, &out, r.last), 1);
        EXPECT_EQ(dval_get_ival(&out), r.pos) << r.text << " / " << r.pattern;
    }
}

TEST_F(DstrTest, CopyAndMoveAssignmentAcrossContexts) {
    MTXID a = mtx_open("tests/value", __LINE__);
    MTXID b = mtx_open("tests/value", __LINE__);
    // Copy into a destination with a value reuses its block.
    dval dst = str_cell(b, "a much longer old text");
    void* block = dval_get_ptr(&dst);
    dval src = str_cell(a, "new");
    // Sets low tag bits that the assignment has to preserve.
    dst.tag |= 0x0042;
    // The last argument chooses: 1 copies, 0 moves.
    ASSERT_EQ(dstr_assign_dval(&dst, &src, 1), 1);
    EXPECT_EQ(dval_get_ptr(&dst), block);
    EXPECT_EQ(text_of(&dst), "new");
    EXPECT_EQ(dst.tag, 0x0c030042u);  // INIT, ABSP; owner and bits 0-15 stay
    EXPECT_EQ(dst.owner, b);
    // Copy into a nil destination makes a new string in the destination's owner context.
    dval nil = cell(BT_STRING, 0, b, 0);
    ASSERT_EQ(dstr_assign_dval(&nil, &src, 1), 1);
    EXPECT_NE(dval_get_ptr(&nil), dval_get_ptr(&src));
    // A move re-homes the block when owners differ; the source payload becomes 0.
    dval moved = cell(BT_STRING, 0, b, 0);
    ASSERT_EQ(dstr_assign_dval(&moved, &src, 0), 1);
    EXPECT_EQ(dval_get_ptr(&src), nullptr);
    // Takes everything still held in a with it, so the two reads below show that both strings live
    // in b.
    mtx_destroy(a);
    EXPECT_EQ(text_of(&moved), "new");
    EXPECT_EQ(text_of(&nil), "new");
    // A nil source leaves a nil destination.
    dval nsrc = cell(BT_STRING, 0, MTXID_BAD, 0);
    ASSERT_EQ(dstr_assign_dval(&moved, &nsrc, 1), 1);
    EXPECT_FALSE(dval_has_init(&moved));
}

TEST_F(DstrTest, AccessorsCheckTheCellType) {
    dval s = str_cell(mtx, "ok");
    EXPECT_STREQ(dval_get_str(&s), "ok");
    dval i = int_cell(1);
    // The pattern is matched against the assertion's message, hence the escaped parentheses. The
    // death happens in a child process, so the test goes on.
    EXPECT_DEATH(dval_get_str(&i), "dval_get_basetype\\(dval\\) == BT_STRING");
    dval b = bin_cell(mtx, "ok");
    EXPECT_EQ(memcmp(dval_get_bnry(&b), "ok", 2), 0);
    EXPECT_DEATH(dval_get_bnry(&s), "dval_get_basetype\\(dval\\) == BT_BINARY");
    // The type is right but there is no value, so the accessor must stop on the missing ABSP flag.
    dval nilstr = cell(BT_STRING, 0, MTXID_BAD, 0);
    EXPECT_DEATH(dval_get_str(&nilstr), "is_absp\\(dval\\)");
}
