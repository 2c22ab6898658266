#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/value/dval_text.h"
#include "runtime/value/gnrc.h"
#include "../../support/value_test_support.h"

using namespace valuetest;

namespace {

class TextTest : public ValueTest {
protected:
    std::string plain(const dval& d) {
        dstr* s = dval_serialize(mtx, nullptr, &d);
        EXPECT_NE(s, nullptr);
        return s ? dstr_string(s) : std::string();
    }
    std::string deep(const dval& d) {
        dstr* s = dval_serialize_deep(mtx, nullptr, &d);
        EXPECT_NE(s, nullptr);
        return s ? dstr_string(s) : std::string();
    }
    long read(const std::string& text, dval* out, bool deep_form = false) {
        return read_exact(mtx, text, out, deep_form);
    }
};

}  // namespace

TEST_F(TextTest, GoldenFlatValues) {
    dval g3 = int_cell(3);
    dval_set_generic(&g3, 1);
    dval g_empty = cell(BT_GENERIC, 0, MTXID_BAD, 0);
    dval g_nilstr = cell(BT_STRING, 0, MTXID_BAD, 0);
    dval_set_generic(&g_nilstr, 1);
    struct Row { const char* name; dval value; std::string plain, deep; };
    std::vector<Row> rows = {
        {"integer 42", int_cell(42), "a42", "a42"},
        {"integer -7", int_cell(-7), "a-7", "a-7"},
        {"nil integer", cell(BT_INTEGER, 0, MTXID_BAD, 0), "A", "A"},
        {"boolean true", int_cell(1, BT_BOOLEAN), "b1", "b1"},
        {"enum", int_cell(-2, BT_ENUM), "c-2", "c-2"},
        {"compver", int_cell(1234, BT_CV), "g1234", "g1234"},
        {"nil time", cell(BT_TIME, 0, MTXID_BAD, 0), "J", "J"},
        {"int min", int_cell(INT32_MIN), "a-2147483648", "a-2147483648"},
        {"int max", int_cell(INT32_MAX), "a2147483647", "a2147483647"},
        {"time", int_cell(-1, BT_TIME), "j-1", "j-1"},
        {"float 0.5", float_cell(0.5f), "k0.5", "k0.5"},
        {"float 1e20", float_cell(1e20f), "k1.000000020040877e+20", "k1.000000020040877e+20"},
        {"nil float", cell(BT_FLOAT, 0, MTXID_BAD, 0), "K", "K"},
        {"string abc", str_cell(mtx, "abc"), "l3,abc", "l3,abc"},
        {"string quote newline e9", str_cell(mtx, "\"\n\xe9"), "l3,'B'*`i", "l3,'B'*`i"},
        {"empty string", str_cell(mtx, ""), "l0,", "l0,"},
        {"nil string", cell(BT_STRING, 0, MTXID_BAD, 0), "L", "L"},
        {"generic 3", g3, "oa3", "oa3"},
        {"empty generic", g_empty, "O", "O"},
        {"generic nil string", g_nilstr, "O", "O"},
        {"void", cell(BT_VOID, INIT, MTXID_BAD, 0), "q", "q"},
        {"nil void", cell(BT_VOID, 0, MTXID_BAD, 0), "Q", "Q"},
        {"binary 01 AB", bin_cell(mtx, "\x01\xab"), "s2,01AB", std::string("s2,\x01\xab", 5)},
        {"binary with NUL", bin_cell(mtx, std::string("\0\xff", 2)), "s2,00FF", std::string("s2,\0\xff", 5)},
        {"nil binary", cell(BT_BINARY, 0, MTXID_BAD, 0), "S", "S"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(plain(r.value), r.plain);
        EXPECT_EQ(deep(r.value), r.deep);
        // The writer of a number straight into a given room writes the same.
        const int bt = dval_get_basetype(&r.value);
        if (is_integral(bt) || bt == BT_VOID) {
            char room[DVAL_TEXT_INTEGRAL_ROOM];
            EXPECT_EQ(std::string(room, dval_text_put_integral(room, &r.value)), r.deep);
        }
        // Each reads back to an equal value, consuming exactly its text.
        dval back{};
        EXPECT_EQ(read(r.plain, &back), (long)r.plain.size());
        EXPECT_EQ(dval_get_basetype(&back), dval_get_basetype(&r.value) == BT_GENERIC && !dval_has_init(&r.value)
                                                ? BT_GENERIC
                                                : dval_get_basetype(&r.value));
        EXPECT_EQ(dval_compare(&back, &r.value), 0);
        dval back_deep{};
        EXPECT_EQ(read(r.deep, &back_deep, true), (long)r.deep.size());
        EXPECT_EQ(dval_compare(&back_deep, &r.value), 0);
    }
}

TEST_F(TextTest, ReadCellsGetTheDocumentedFlagsAndOwners) {
    dval d{};
    ASSERT_GT(read("l2,hi", &d), 0);
    EXPECT_EQ(dval_get_flags(&d), INIT | ABSP);
    EXPECT_EQ(d.owner, mtx);
    ASSERT_GT(read("a5", &d), 0);
    EXPECT_EQ(d.tag, 0x01010000u);
    EXPECT_EQ(d.owner, MTXID_BAD);
    ASSERT_GT(read("A", &d), 0);
    EXPECT_EQ(d.tag, 0x01000000u);
    EXPECT_EQ(d.payload.i, 0);
    ASSERT_GT(read("O", &d), 0);
    EXPECT_EQ(d.tag, 0x11800000u);  // void with the mark, nothing held
    EXPECT_EQ(d.owner, mtx);
    ASSERT_GT(read("ol1,x", &d), 0);
    EXPECT_EQ(dval_get_basetype(&d), BT_GENERIC);
    EXPECT_EQ(dval_get_gnrcbt(&d), BT_STRING);
    EXPECT_EQ(text_of(&d), "x");
    ASSERT_GT(read("q", &d), 0);
    EXPECT_EQ(d.tag, 0x11010000u);
    // A generic holding a nil string is written 'O' and reads back holding nothing.
    dval g = cell(BT_STRING, 0, MTXID_BAD, 0);
    dval_set_generic(&g, 1);
    ASSERT_GT(read(plain(g), &d), 0);
    EXPECT_EQ(dval_get_gnrcbt(&d), BT_VOID);
}

TEST_F(TextTest, EveryByteThroughStringEscaping) {
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back((char)b);
    dval s = str_cell(mtx, all);
    std::string text = plain(s);
    ASSERT_EQ(text.substr(0, 5), "l255,");
    for (size_t i = 5; i < text.size(); ++i) {
        unsigned char c = (unsigned char)text[i];
        EXPECT_TRUE(c >= 0x20 && c <= 0x7f) << "byte " << (int)c << " at " << i;
    }
    dval back{};
    ASSERT_EQ(read(text, &back), (long)text.size());
    EXPECT_EQ(text_of(&back), all);

    // One byte at a time, each with its own escape.
    for (int b = 0; b < 256; ++b) {
        std::string one(1, (char)b);
        std::string esc;
        dval_text_escape(one.data(), 1, &esc);
        std::string dec;
        const char* e = dval_text_unescape(esc.data(), esc.data() + esc.size(), 1, &dec);
        ASSERT_EQ(e, esc.data() + esc.size()) << b;
        EXPECT_EQ(dec, one) << b;
        size_t expect_len = (b == 0x27 || b == 0x22 || b == 0x60 || b < 0x20 || b >= 0x80) ? 2 : 1;
        EXPECT_EQ(esc.size(), expect_len) << b;
    }
    // A decoded NUL ends the text.
    dval cut{};
    ASSERT_EQ(read("l3,a' b", &cut), 7);
    EXPECT_EQ(text_of(&cut), "a");
}

// The escaped form of a text, one byte at a time as the form defines it.
std::string reference_escape(const std::string& text) {
    std::string out;
    for (unsigned char b : text) {
        if (b == 0x27) out += "'G";
        else if (b == 0x22) out += "'B";
        else if (b == 0x60) out += "\"@";
        else if (b < 0x20) out += std::string(1, '\'') + (char)(b + 0x20);
        else if (b >= 0x80 && b <= 0x9f) out += std::string(1, '"') + (char)(b - 0x20);
        else if (b >= 0xa0) out += std::string(1, '`') + (char)(b - 0x80);
        else out.push_back((char)b);
    }
    return out;
}

// `base`, and base with each of `specials` put in at each of its places in turn.
std::vector<std::string> with_each_byte_at_each_place(const std::string& base,
                                                      const std::vector<unsigned char>& specials) {
    std::vector<std::string> texts = {base};
    for (size_t at = 0; at < base.size(); ++at)
        for (unsigned char sp : specials) {
            std::string t = base;
            t[at] = (char)sp;
            texts.push_back(t);
        }
    return texts;
}

TEST_F(TextTest, StringsOfEveryLengthWithAnEscapeAtEveryPlace) {
    // Texts are written and read in pieces of 16 and 8 bytes where they can be: every length up to
    // 40 with no escape, and with each escaping byte at each position, reads back whole.
    const std::vector<unsigned char> specials = {0x27, 0x22, 0x60, 0x01, 0x85, 0xe9};
    for (size_t len = 0; len <= 40; ++len) {
        std::string base;
        for (size_t i = 0; i < len; ++i) base.push_back((char)('a' + i % 26));
        for (const std::string& t : with_each_byte_at_each_place(base, specials)) {
            std::string want = "l" + std::to_string(t.size()) + "," + reference_escape(t);
            std::string text = plain(str_cell(mtx, t));
            ASSERT_EQ(text, want) << len;
            dval back{};
            ASSERT_EQ(read(text + "a1", &back), (long)text.size()) << text;
            EXPECT_EQ(text_of(&back), t) << text;
            // Inside an array of strings too (the array reader's own loop).
            dval arr{};
            std::string atext = "m2,1L" + text;
            ASSERT_EQ(read(atext, &arr), (long)atext.size()) << atext;
        }
    }
    // A NUL, raw or escaped, ends the text wherever it stands; the string is made at the cut length.
    for (size_t at = 0; at < 20; ++at) {
        for (const std::string& nul : {std::string(1, '\0'), std::string("' ")}) {
            std::string body(20, 'q');
            std::string text = "l20," + body.substr(0, at) + nul + body.substr(at + 1);
            dval cut{};
            ASSERT_EQ(read(text, &cut), (long)text.size()) << at;
            EXPECT_EQ(text_of(&cut), std::string(at, 'q')) << at;
            EXPECT_EQ(dstr_size(&cut), (int)std::max<size_t>(at + 1, 8) + 20) << at;
        }
    }
    // A text that ends inside the promised characters is refused.
    dval d{};
    EXPECT_EQ(read("l20,abcdefghijklmnopqrs", &d), -1);
    EXPECT_EQ(read("l17,abcdefghijklmnop'", &d), -1);
}

TEST_F(TextTest, FloatExtremesRoundTripAndTheNextValueStillReads) {
    const float inf = std::numeric_limits<float>::infinity();
    float values[] = {0.0f, -0.0f, 1e20f, -3.4028235e38f, 1.4e-45f, 1.17549435e-38f, 0.1f, 123456.789f, inf, -inf};
    for (float v : values) {
        std::string text = plain(float_cell(v)) + "a7";
        dval f{}, next{};
        long pos = read(text, &f);
        ASSERT_GT(pos, 0) << text;
        dval want = float_cell(v);
        EXPECT_EQ(f.payload.i, want.payload.i) << text;
        const char* e = dval_deserialize(mtx, text.data() + pos, text.size() - pos, &next);
        ASSERT_NE(e, nullptr) << text;
        EXPECT_EQ(dval_get_ival(&next), 7) << text;
    }
    dval n{}, next{};
    std::string text = plain(float_cell(std::numeric_limits<float>::quiet_NaN())) + "a7";
    long pos = read(text, &n);
    ASSERT_GT(pos, 0) << text;
    EXPECT_TRUE(std::isnan(dval_get_fval(&n)));
    ASSERT_NE(dval_deserialize(mtx, text.data() + pos, text.size() - pos, &next), nullptr);
    EXPECT_EQ(dval_get_ival(&next), 7);
    ASSERT_EQ(read("k-nana1", &n), 5);
    EXPECT_TRUE(std::isnan(dval_get_fval(&n)));
}

TEST_F(TextTest, IntegerReaderClampsAndStopsAtDigits) {
    struct { const char* text; int32_t value; long end; } rows[] = {
        {"a2147483647", INT32_MAX, 11},   {"a2147483648", INT32_MAX, 11},
        {"a-2147483649", INT32_MIN, 12},  {"a99999999999999999999999", INT32_MAX, 24},
        {"a12b1", 12, 3},                 {"a", 0, 1},
        {"a123456789", 123456789, 10},    {"a-123456789", -123456789, 11},
        {"a1234567890", 1234567890, 11},  {"a0000000000042", 42, 14},
        {"a5-3", 5, 4},                   {"a--5", 0, 4},
        {"a 5", 5, 1},                    {"a+5", 5, 1},
        {"a-", 0, 2},                     {"a-0", 0, 3},
        // The same with eight bytes or more after the sign, as inside a longer text.
        {"a12b1zzzzzzz", 12, 3},          {"a5-3zzzzzzzz", 5, 4},
        {"a-42,zzzzzzzz", -42, 4},        {"a0001234zzzzz", 1234, 8},
        {"a9999999,zzzz", 9999999, 8},    {"a12345678zzzz", 12345678, 9},
        {"a1234567-9zzz", 1234567, 10},   {"a 5zzzzzzzzzz", 5, 1},
        {"a-2147483649zz", INT32_MIN, 12}, {"a0000000000042zz", 42, 14},
    };
    for (const auto& r : rows) {
        dval d{};
        EXPECT_EQ(read(r.text, &d), r.end) << r.text;
        EXPECT_EQ(dval_get_ival(&d), r.value) << r.text;
        EXPECT_EQ(d.payload.i, (int64_t)r.value) << r.text;
    }
}

TEST_F(TextTest, MalformedInputGivesTheExactMessage) {
    struct Row { const char* name; std::string text; int id; };
    std::vector<Row> rows = {
        {"empty", "", 5300},
        {"x", "x", 5300},
        {"R", "R1", 5300},
        {"bad type 0", "`", 5300},
        {"type above 19", "t", 5300},
        {"string without comma", "l3abc", 5400},
        {"string without digit", "l,abc", 5400},
        {"string truncated", "l5,ab", 5400},
        {"string escape cut", "l1,'", 5400},
        {"string huge length", "l99999999999999999999,a", 5400},
        {"string in a run, length not a digit", "m3,1Ll3,abcl:,abcdefghijklmnopqrstuvwxyz0123456789", 5400},
        {"string in a run, cut short", "m3,1Ll3,abcl30,abcdefghijklmnopqrstuvwxyz", 5400},
        {"string run ending the text early", "m3,1Ll32,abcdefghijklmnopqrstuvwxyz012345", 4404},
        {"binary without digit", "sx", 5400},
        {"binary truncated hex", "s2,0", 5400},
        {"binary huge", "s4294967296,00", 5400},
        {"binary no comma", "s2", 5400},
        {"array form", "m,1", 4404},
        {"generic empty held", "o", 5300},
        {"generic bad held", "ox", 5300},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        dval d{};
        EXPECT_EQ(read(r.text, &d), -1);
        EXPECT_EQ(top_error(), r.id);
        EXPECT_EQ(top_severity(), 2);
        estack_clear(0);
    }
    // The NUL-terminated entry points: no text at all.
    dval d{};
    EXPECT_EQ(dval_deserialize(mtx, (const char*)nullptr, &d), nullptr);
    EXPECT_EQ(top_error(), 5300);
    estack_clear(0);
    // Deep binary of the right length is read raw, NULs included; one byte short is refused.
    std::string raw("s3,\0\0\0", 6);
    EXPECT_EQ(read(raw, &d, true), 6);
    EXPECT_EQ(bytes_of(&d), std::string(3, '\0'));
    EXPECT_EQ(read(raw.substr(0, 5), &d, true), -1);
    EXPECT_EQ(top_error(), 5400);
}

TEST_F(TextTest, DeepGenericNestingIsBounded) {
    std::string text(100000, 'o');
    text += "a1";
    dval d{};
    EXPECT_EQ(read(text, &d), -1);
    EXPECT_EQ(top_error(), 5300);
    estack_clear(0);
    std::string ok = std::string(10, 'o') + "a1";
    ASSERT_EQ(read(ok, &d), (long)ok.size());
    EXPECT_EQ(dval_get_gnrcbt(&d), BT_INTEGER);
}

TEST_F(TextTest, WritingAppendsToTheGivenString) {
    dstr* out = dstr_create(mtx, "prefix:", 0);
    dval s = str_cell(mtx, "it's");
    out = dval_serialize(mtx, out, &s);
    out = dval_serialize(mtx, out, &s);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dstr_string(out), "prefix:l4,it'Gsl4,it'Gs");
    // Several values in a row read back one after another.
    std::string text = dstr_string(out).substr(7);
    const char* p = text.data();
    const char* end = p + text.size();
    int n = 0;
    while (p < end) {
        dval d{};
        p = dval_deserialize(mtx, p, (size_t)(end - p), &d);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(text_of(&d), "it's");
        ++n;
    }
    EXPECT_EQ(n, 2);
}

namespace {

// An array of n strings: "s<i>" padded with 'x' to i % 41 characters, every seventh with escapes.
std::string strings_array_text(int n) {
    std::string text = "m" + std::to_string(n + 1) + ",1L";
    for (int i = 0; i < n; ++i) {
        std::string s = "s" + std::to_string(i);
        s.resize((size_t)std::max<int>((int)s.size(), i % 41), 'x');
        if (i % 7 == 0) s += "'\n\xe9";
        std::string body;
        dval_text_escape(s.data(), s.size(), &body);
        text += "l" + std::to_string(s.size()) + "," + body;
    }
    return text;
}

}  // namespace

TEST_F(TextTest, LargeTextsBecomeStringsOfExactlyTheirSize) {
    // Far beyond the size up to which a text is collected apart from its string, twice (the
    // second write starts at the size of the first).
    const std::string text = strings_array_text(20000);
    ASSERT_GT(text.size(), size_t{256} << 10);
    dval a{};
    ASSERT_EQ(dval_deserialize(mtx, text.data(), text.size(), &a), text.data() + text.size());
    for (int round = 0; round < 2; ++round) {
        dstr* out = dval_serialize(mtx, nullptr, &a);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(dstr_string(out), text);
        EXPECT_EQ(out->capacity, text.size() + 1);
        EXPECT_EQ(dstr_text(out)[text.size()], '\0');
        dstr_free(mtx, out);
    }
    // Appended to a given string it is the same text.
    dstr* prefixed = dval_serialize(mtx, dstr_create(mtx, "p", 0), &a);
    ASSERT_NE(prefixed, nullptr);
    EXPECT_EQ(dstr_string(prefixed), "p" + text);
}

TEST_F(TextTest, StringsReadFromTextAreFreedGrownAndMovedLikeAnyOther) {
    const int n = 500;
    const std::string text = strings_array_text(n);
    MTXID reading = mtx_open("src/test/value_text", __LINE__);
    dval a{};
    ASSERT_EQ(dval_deserialize(reading, text.data(), text.size(), &a), text.data() + text.size());
    auto text_at = [&](int i) { return text_of(dary_elem(&a, i, 0)); };
    const std::string s1 = text_at(1), s3 = text_at(3);
    // Grown in place of the old block; freed; moved into a context of their own.
    dval* c1 = dary_elem(&a, 1, 0);
    dstr* grown = dstr_append(c1->owner, static_cast<dstr*>(dval_get_ptr(c1)), std::string(300, 'g').c_str(), 0);
    ASSERT_NE(grown, nullptr);
    dval_set_ptr(c1, grown);
    EXPECT_EQ(text_at(1), s1 + std::string(300, 'g'));
    EXPECT_EQ(dval_free(dary_elem(&a, 2, 0)), 1);
    MTXID keeping = mtx_open("src/test/value_text", __LINE__);
    dval moved{};
    ASSERT_EQ(dval_move(keeping, dary_elem(&a, 3, 0), &moved), 1);
    // Every other string is intact, and the moved one outlives the value it was read with.
    for (int i = 4; i < n; ++i) {
        std::string s = "s" + std::to_string(i);
        s.resize((size_t)std::max<int>((int)s.size(), i % 41), 'x');
        if (i % 7 == 0) s += "'\n\xe9";
        ASSERT_EQ(text_at(i), s) << i;
    }
    mtx_destroy(reading);
    EXPECT_EQ(text_of(&moved), s3);
    EXPECT_EQ(dval_free(&moved), 1);
    mtx_destroy(keeping);
}

TEST_F(TextTest, FlatRunsWriteEachCellAsItWritesAlone) {
    // Cells of every kind the flat writer meets, in runs of one kind and mixed, written in one piece
    // and compared with each written alone (longer than a block of the writer, so that its room
    // and its fetching ahead of later cells come into play).
    std::vector<dval> cells;
    const int32_t ints[] = {0, 1, 7, 9, 10, 42, 99, 100, 101, 999, 1000, 4096, 9999, 10000, 10001, 65535,
                            99999, 100000, 999999, 1000000, 9999999, 10000000, 12345678, 99999999, 100000000,
                            100000001, 123456789, 999999999, 1000000000, 1000000007, 2147483647};
    for (int32_t v : ints) cells.push_back(int_cell(v));
    for (int32_t v : ints) cells.push_back(int_cell(-v));
    cells.push_back(int_cell(INT32_MIN));
    for (int32_t v : ints) cells.push_back(int_cell(v, (v % 10) + 1));  // every integral type
    for (size_t len = 0; len <= 40; ++len) {
        std::string t;
        for (size_t i = 0; i < len; ++i) t.push_back((char)('a' + (len + i) % 26));
        cells.push_back(str_cell(mtx, t));
        for (size_t at : {size_t{0}, len / 2, len - 1}) {
            if (at >= len) continue;
            std::string e = t;
            e[at] = (char)(at % 2 ? 0x27 : 0xe9);
            cells.push_back(str_cell(mtx, e));
        }
    }
    cells.push_back(str_cell(mtx, std::string(300, 'q') + "\"" + std::string(300, 'z')));
    // Cells without value, a string cell without its block, and kinds the flat writer hands on.
    const dval odd[] = {cell(BT_STRING, 0, MTXID_BAD, 0), cell(BT_INTEGER, 0, MTXID_BAD, 0),
                        cell(BT_TIME, 0, MTXID_BAD, 0), cell(BT_STRING, INIT, MTXID_BAD, 0),
                        cell(BT_VOID, INIT, MTXID_BAD, 0), float_cell(0.25f)};
    const size_t base = cells.size();
    for (size_t i = 0; i < base; i += 11) cells.insert(cells.begin() + (long)i, odd[(i / 11) % 6]);
    dval generic = int_cell(5);
    dval_set_generic(&generic, 1);
    cells.insert(cells.begin() + 77, generic);
    // Long runs of one kind, and the whole once more, reversed.
    for (int i = 0; i < 150; ++i) cells.push_back(str_cell(mtx, "key_" + std::to_string(i * 7919)));
    for (int i = 0; i < 150; ++i) cells.push_back(int_cell(i * i * 31 - 5000));
    const std::vector<dval> forward = cells;
    cells.insert(cells.end(), forward.rbegin(), forward.rend());

    std::string want;
    for (const dval& c : cells) want += plain(c);
    for (size_t from : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
        dval_text_out out;
        ASSERT_TRUE(dval_text_put_flat(&out, cells.data() + from, (int)(cells.size() - from)));
        std::string skipped;
        for (size_t i = 0; i < from; ++i) skipped += plain(cells[i]);
        EXPECT_EQ(std::string(out.data(), out.size()), want.substr(skipped.size())) << from;
    }
}

TEST_F(TextTest, FlatStringRunsEscapeAsTheReferenceDoes) {
    // Every length up to 40 in a run of strings, plain and with each escaping byte (and the bytes
    // just inside the plain range) at each place, against the reference escaping.
    const std::vector<unsigned char> specials = {0x27, 0x22, 0x60, 0x01, 0x1f, 0x7f, 0x80, 0x85, 0xe9, 0xff, 0x20, 0x7e};
    std::vector<dval> cells;
    std::string want;
    for (size_t len = 0; len <= 40; ++len) {
        std::string base;
        for (size_t i = 0; i < len; ++i) base.push_back((char)('A' + (len * 7 + i) % 58));  // some backquotes
        for (const std::string& t : with_each_byte_at_each_place(base, specials)) {
            cells.push_back(str_cell(mtx, t));
            want += "l" + std::to_string(t.size()) + "," + reference_escape(t);
        }
    }
    dval_text_out out;
    ASSERT_TRUE(dval_text_put_flat(&out, cells.data(), (int)cells.size()));
    EXPECT_EQ(std::string(out.data(), out.size()), want);
}

TEST_F(TextTest, FlatIntegerRunsWriteDecimalsAsPrintfDoes) {
    // The flat writer's digits, against printf: every value up to 120,000 and every seventh up to
    // 1,100,000, both sides of each power of ten, the extremes, and spread values of every size,
    // each signed both ways, in runs of one type (and the first ones in short runs of alternating
    // types); each text starts in a writer that has no buffer yet.
    std::vector<int32_t> values;
    for (int32_t v = 0; v <= 120000; ++v) values.push_back(v);
    for (int32_t v = 120001; v <= 1100000; v += 7) values.push_back(v);
    for (int64_t p = 1; p <= INT32_MAX; p *= 10)
        for (int64_t d : {-2, -1, 0, 1, 2})
            if (p + d >= 0 && p + d <= INT32_MAX) values.push_back((int32_t)(p + d));
    uint32_t x = 12345;
    for (int i = 0; i < 100000; ++i) {
        x = x * 1103515245u + 12345u;
        values.push_back((int32_t)(x >> (x % 31)));  // every magnitude, both signs
    }
    for (int32_t v : {INT32_MAX, INT32_MAX - 1, INT32_MIN, INT32_MIN + 1, 99999999, 100000000, 999999999})
        values.push_back(v);
    const size_t plus = values.size();
    for (size_t i = 0; i < plus; ++i)
        if (values[i] != INT32_MIN) values.push_back(-values[i]);
    constexpr size_t kPiece = 100000;  // cells per text
    // The spare buffer is held here: each text below starts without a buffer of its own.
    dval_text_out holder;
    ASSERT_NE(holder.room(1), nullptr);
    for (bool mixed : {false, true}) {
        for (size_t from = 0; from < (mixed ? kPiece : values.size()); from += kPiece) {
            std::vector<dval> cells;
            std::string want;
            char buf[16];
            int bt = BT_INTEGER, left = 1, runs = 0;
            for (size_t i = from; i < values.size() && i < from + kPiece; ++i) {
                if (mixed && --left == 0) {
                    // Runs of one to seven cells, each of the next integral type.
                    bt = bt == BT_TIME ? BT_INTEGER : bt + 1;
                    left = ++runs % 7 + 1;
                }
                cells.push_back(int_cell(values[i], bt));
                std::snprintf(buf, sizeof buf, "%c%d", 0x60 + bt, (int)values[i]);
                want += buf;
            }
            dval_text_out spare_taker;  // takes the buffer the last text left, so that `out` has none
            dval_text_out out;
            ASSERT_TRUE(dval_text_put_flat(&out, cells.data(), (int)cells.size())) << mixed << " " << from;
            const std::string got(out.data(), out.size());
            if (got != want) {
                const size_t at =
                    (size_t)(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
                FAIL() << "differs at " << at << ": " << got.substr(at < 20 ? 0 : at - 20, 40) << " / "
                       << want.substr(at < 20 ? 0 : at - 20, 40);
            }
        }
    }
}

TEST_F(TextTest, ArrayElementsReadAsEachReadsAlone) {
    // Runs of integral values and of strings, in every mix of the forms a reader meets (plain ones
    // of every size, signs, values too long to convert at once, no value, escapes, NULs, long
    // lengths), so that each form stands at every place of the pieces the array reader takes:
    // each element reads as its text read alone does.
    const std::vector<std::string> numbers = {
        "a0",        "a7",         "a-7",        "a12",       "a-12",       "a4567",      "a-98765",
        "a1234567",  "a-1234567",  "a12345678",  "a-12345678", "a123456789", "a2147483648", "a-",
        "a",         "a--5",       "a5-3",       "a1234567-9", "A",         "a00000042",  "a-0"};
    // Mostly plain values of one to seven digits, so that runs of them fill whole blocks, with
    // now and then one that is not.
    const std::vector<std::string> short_numbers = {
        "a0", "a9", "a10", "a99", "a305", "a4567", "a10000", "a98765", "a123456", "a9999999",
        "a1234567", "a7", "a42", "a38961", "a-7", "a12345678", "a0000000"};
    const std::vector<std::string> strings = {
        "l0,",  "L",     "l1,x",  "l3,abc",  "l8,abcdefgh", "l10,name_12_34", "l16,abcdefghijklmnop",
        "l18,word number 3 of 9", "l32,abcdefghijklmnopqrstuvwxyz012345", "l33,abcdefghijklmnopqrstuvwxyz0123456",
        "l4,ab'Gc",  "l6,'\"quote", "l3,a\"@b",  "l17,abcdefghijklmnop'A", std::string("l8,abc\0defg", 11),
        "l100," + std::string(100, 'z'), "l040,abcdefghijklmnopqrstuvwxyz0123456789ABCD",
        // Lengths at the bounds of the reader's pieces, the largest block carved at once, an
        // escape or a NUL at the last place of each, and lengths not written as the writer does.
        "l7,abcdefg", "l9,abcdefghi", "l15,abcdefghijklmno", "l17,abcdefghijklmnopq",
        "l23,abcdefghijklmnopqrstuvw", "l24,abcdefghijklmnopqrstuvwx", "l31,abcdefghijklmnopqrstuvwxyz01234",
        "l7,abcdef`@", "l16,abcdefghijklmno'G", "l24,abcdefghijklmnopqrstuvw'B", std::string("l9,abcdefgh\0", 12),
        "l05,abcde", "l00,"};
    uint32_t seed = 12345;
    auto next = [&](size_t n) {
        seed = seed * 1103515245u + 12345u;
        return (size_t)(seed >> 16) % n;
    };
    for (const auto* tokens : {&numbers, &short_numbers, &strings}) {
        const bool text = tokens == &strings;
        for (int round = 0; round < 40; ++round) {
            const int n = 1 + (int)next(120);
            std::vector<std::string> picked;
            std::string body = text ? "L" : "A";
            for (int i = 0; i < n; ++i) {
                picked.push_back((*tokens)[next(tokens->size())]);
                body += picked.back();
            }
            const std::string atext = "m" + std::to_string(n + 1) + ",1" + body;
            dval arr{};
            ASSERT_EQ(read(atext, &arr), (long)atext.size()) << atext;
            ASSERT_EQ(dary_count(&arr), n);
            for (int i = 0; i < n; ++i) {
                dval alone{};
                ASSERT_EQ(read(picked[(size_t)i], &alone), (long)picked[(size_t)i].size()) << picked[(size_t)i];
                const dval* e = dary_elem(&arr, i, 0);
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->tag, alone.tag) << picked[(size_t)i];
                if (text)
                    EXPECT_EQ(text_of(e), text_of(&alone)) << picked[(size_t)i];
                else
                    EXPECT_EQ(e->payload.i, alone.payload.i) << picked[(size_t)i];
            }
        }
    }
}

TEST_F(TextTest, IntegerRunsReadAsEachValueAlone) {
    // Runs of integral values laid out so that the reader's blocks of eight meet each bound: the
    // run's first values short enough for their eight bytes to reach before it, eight values
    // taking the whole 64 bytes or one less, eight digits and nine, a value with a sign, without
    // one, followed by '-', or of another type at each place; then the text's end or more after.
    auto digits = [](int nd, int seed) {
        std::string s;
        for (int k = 0; k < nd; ++k) s += (char)('0' + (seed + 7 * k) % 10);
        return s;
    };
    struct layout {
        const char* name;
        std::vector<int> lengths;  // digits of each value
    };
    const std::vector<layout> layouts = {
        {"one digit", std::vector<int>(40, 1)},
        {"five digits", std::vector<int>(40, 5)},
        {"eight short", {1, 2, 1, 3, 1, 2, 1, 1}},
        {"eight in 63 bytes", {7, 7, 7, 7, 7, 7, 7, 6}},
        {"63 bytes a block", {7, 7, 7, 7, 7, 7, 7, 6, 7, 7, 7, 7, 7, 7, 7, 6, 1, 2}},
        {"64 bytes a block", std::vector<int>(24, 7)},
        {"eight digits", {8, 8, 8, 8, 8, 8, 1, 1, 8, 8, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"nine and ten digits", {1, 1, 1, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 10, 1, 1, 1}},
        {"mixed", {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 7, 6, 5, 4, 3, 2, 1, 3, 3}},
    };
    enum change { kNone, kSign, kNil, kMinusAfter, kOtherType };
    const std::string more = "o" + std::string(70, 'z');  // text after the array
    for (const layout& l : layouts) {
        const int n = (int)l.lengths.size();
        for (change ch : {kNone, kSign, kNil, kMinusAfter, kOtherType}) {
            for (int at = 0; at < (ch == kNone ? 1 : n); ++at) {
                for (const std::string& tail : {std::string(), more, std::string("9"), std::string("-")}) {
                    std::vector<std::string> values;
                    std::string body = "A";
                    for (int i = 0; i < n; ++i) {
                        std::string v = "a" + digits(l.lengths[(size_t)i], i);
                        if (i == at && ch == kSign) v = "a-" + v.substr(1);
                        if (i == at && ch == kNil) v = "A";
                        if (i == at && ch == kMinusAfter) v += "-3";
                        if (i == at && ch == kOtherType) v = "b" + v.substr(1);
                        values.push_back(v);
                        body += v;
                    }
                    // A digit or '-' after the array belongs to its last value.
                    const bool joins = (tail == "9" || tail == "-") && !(ch == kNil && at == n - 1);
                    if (joins) values.back() += tail;
                    const std::string atext = "m" + std::to_string(n + 1) + ",1" + body + (joins ? tail : "");
                    const std::string what = std::string(l.name) + " change " + std::to_string(ch) + " at " +
                                             std::to_string(at) + " tail " + tail.substr(0, 1);
                    dval arr{};
                    const long got = read(atext + (joins ? "" : tail), &arr);
                    if (ch == kOtherType) {
                        // An element of another type than the prototype's is refused.
                        EXPECT_EQ(got, -1) << what;
                        continue;
                    }
                    ASSERT_EQ(got, (long)atext.size()) << what;
                    ASSERT_EQ(dary_count(&arr), n) << what;
                    for (int i = 0; i < n; ++i) {
                        dval alone{};
                        ASSERT_EQ(read(values[(size_t)i], &alone), (long)values[(size_t)i].size()) << values[(size_t)i];
                        const dval* e = dary_elem(&arr, i, 0);
                        ASSERT_NE(e, nullptr);
                        EXPECT_EQ(e->tag, alone.tag) << what << " value " << i;
                        EXPECT_EQ(e->owner, alone.owner) << what << " value " << i;
                        EXPECT_EQ(e->payload.i, alone.payload.i) << what << " value " << i;
                    }
                }
            }
        }
    }
}

TEST_F(TextTest, ArrayPrototypesReadAsEachReadsAlone) {
    // Every flat type without value (each integral type, float, string, void) and some with one.
    std::vector<std::string> protos;
    for (char c = 'A'; c <= 'L'; ++c) protos.push_back(std::string(1, c));
    for (const char* p : {"Q", "a5", "c1", "k1.5", "l2,ab", "l0,"}) protos.push_back(p);
    for (const std::string& p : protos) {
        for (const std::string& elems : {std::string(), p}) {
            const std::string atext = "m" + std::string(elems.empty() ? "1" : "2") + ",1" + p + elems;
            dval arr{};
            ASSERT_EQ(read(atext, &arr), (long)atext.size()) << atext;
            dval alone{};
            ASSERT_EQ(read(p, &alone), (long)p.size()) << p;
            const dval* proto = dary_get_proto(&arr);
            ASSERT_NE(proto, nullptr);
            EXPECT_EQ(proto->tag, alone.tag) << p;
            if (dval_raw_basetype(&alone) == BT_STRING) {
                // Strings belong to the array's element context, a child of the reading context.
                EXPECT_EQ(mtx_parent(proto->owner), mtx) << p;
                EXPECT_EQ(text_of(proto), text_of(&alone)) << p;
            } else {
                EXPECT_EQ(proto->owner, alone.owner) << p;
                EXPECT_EQ(proto->payload.i, alone.payload.i) << p;
            }
        }
    }
}

TEST_F(TextTest, SmallArraysReadFromTextAreGrownMovedAndFreedLikeAnyOther) {
    // A generic array of small integer and string arrays (their blocks are made together as the
    // text is read), each then grown well past its size, one moved into a context of its own and
    // one freed.
    const int n = 40;
    std::string text = "m" + std::to_string(n + 1) + ",1O";
    for (int i = 0; i < n; ++i) {
        const std::string word = "a" + std::to_string(i);
        if (i % 2)
            text += "om3,1Ll" + std::to_string(word.size()) + "," + word + "l1,x";
        else
            text += "om3,1A" + word + "a7";
    }
    MTXID reading = mtx_open("src/test/value_text", __LINE__);
    dval outer{};
    ASSERT_EQ(dval_deserialize(reading, text.data(), text.size(), &outer), text.data() + text.size());
    ASSERT_EQ(dary_count(&outer), n);
    auto inner = [&](int i) {
        dval* e = dary_elem(&outer, i, 0);
        dval_set_generic(e, 0);  // the array inside the generic element
        return e;
    };
    for (int i = 0; i < n; ++i) {
        dval* a = inner(i);
        ASSERT_EQ(dary_count(a), 2) << i;
        if (i == 7 || i == 8) {  // left as read: moved and freed below
            dval_set_generic(dary_elem(&outer, i, 0), 1);
            continue;
        }
        for (int k = 2; k < 300; ++k) {
            dval v = i % 2 ? str_cell(reading, "v" + std::to_string(k)) : int_cell(k);
            ASSERT_EQ(dary_insert(a, k, &v), 1) << i << " " << k;
        }
        ASSERT_EQ(dary_count(a), 300);
        dval_set_generic(dary_elem(&outer, i, 0), 1);
    }
    MTXID keeping = mtx_open("src/test/value_text", __LINE__);
    dval moved{}, moved_as_read{};
    ASSERT_EQ(dval_move(keeping, inner(5), &moved), 1);
    ASSERT_EQ(dval_move(keeping, inner(7), &moved_as_read), 1);
    EXPECT_EQ(dval_free(inner(6)), 1);
    EXPECT_EQ(dval_free(inner(8)), 1);
    for (int i = 0; i < n; i += 2) {
        if (i == 6 || i == 8) continue;
        dval* a = inner(i);
        EXPECT_EQ(dval_get_ival(dary_elem(a, 0, 0)), i) << i;
        EXPECT_EQ(dval_get_ival(dary_elem(a, 1, 0)), 7) << i;
        EXPECT_EQ(dval_get_ival(dary_elem(a, 299, 0)), 299) << i;
    }
    mtx_destroy(reading);
    ASSERT_EQ(dary_count(&moved), 300);
    EXPECT_EQ(text_of(dary_elem(&moved, 0, 0)), "a5");
    EXPECT_EQ(text_of(dary_elem(&moved, 1, 0)), "x");
    EXPECT_EQ(text_of(dary_elem(&moved, 299, 0)), "v299");
    ASSERT_EQ(dary_count(&moved_as_read), 2);
    EXPECT_EQ(text_of(dary_elem(&moved_as_read, 0, 0)), "a7");
    EXPECT_EQ(text_of(dary_elem(&moved_as_read, 1, 0)), "x");
    EXPECT_EQ(dval_free(&moved), 1);
    EXPECT_EQ(dval_free(&moved_as_read), 1);
    mtx_destroy(keeping);
}

TEST_F(TextTest, GenericArrayElementsReadAsEachReadsAlone) {
    // Elements of a generic array: each reads as its text read alone does, and an element that is
    // not generic is refused with the array's message.
    const std::vector<std::string> elems = {"O", "oa5", "ol2,ab", "oA", "om2,1Aa3", "oo" "l1,x", "oQ", "oq"};
    std::string body;
    for (const std::string& e : elems) body += e;
    const std::string text = "m" + std::to_string(elems.size() + 1) + ",1O" + body;
    dval arr{};
    ASSERT_EQ(read(text, &arr), (long)text.size());
    for (size_t i = 0; i < elems.size(); ++i) {
        dval alone{};
        ASSERT_EQ(read(elems[i], &alone), (long)elems[i].size()) << elems[i];
        const dval* e = dary_elem(&arr, (int)i, 0);
        EXPECT_EQ(e->tag, alone.tag) << elems[i];
        EXPECT_EQ(plain(*e), plain(alone)) << elems[i];
    }
    const struct {
        const char* text;
        int error;
    } bad[] = {{"m3,1Ooa1a2", 4404}, {"m2,1Ol1,x", 4404}, {"m3,1Ooa1o", 5300}};
    for (const auto& b : bad) {
        dval d{};
        EXPECT_EQ(read(b.text, &d), -1) << b.text;
        EXPECT_EQ(top_error(), b.error) << b.text;
        estack_clear(0);
    }
    // Nesting through generic elements of generic arrays stays bounded.
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "m2,1Oo";
    deep += "a1";
    dval d{};
    EXPECT_EQ(read(deep, &d), -1);
    EXPECT_EQ(top_error(), 4404);
    estack_clear(0);
}
