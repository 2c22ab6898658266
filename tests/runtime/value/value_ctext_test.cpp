// Text form of arrays, tables and records: the documented forms, plain and deep, round trips,
// and malformed input (remote-call bodies are network input).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/value/cpst.h"
#include "runtime/value/dary.h"
#include "runtime/value/dval_text.h"
#include "runtime/value/tabl.h"
#include "../../support/value_containers_support.h"

using namespace valuetest;

namespace {

class ContainerTextTest : public ValueTest {
protected:
    // Reads text into d: refused with 4504 when `repeated` (a key given twice), else read whole.
    // Whether it was read.
    bool read_unless_repeated(const std::string& text, dval* d, bool repeated) {
        const long end = read_exact(mtx, text, d);
        if (repeated) {
            EXPECT_EQ(end, -1);
            EXPECT_EQ(top_error(), 4504);
            estack_clear(0);
            return false;
        }
        EXPECT_EQ(end, (long)text.size());
        return end == (long)text.size();
    }
};

TEST_F(ContainerTextTest, DocumentedFormsReadAndWriteBack) {
    struct Row {
        const char* name;
        std::string text;
        std::string copy = "";  // the text of a copy, when it differs
    };
    std::vector<Row> rows = {
        {"integer array with nil prototype", "m3,1Aa1a2"},
        {"nil string array", "ML"},
        {"string array whose prototype has a value", "m3,1l1,pl1,al1,b"},
        {"string array with a nil element among plain ones", "m4,1Ll1,aLl1,b"},
        {"integer array whose prototype has a value", "m3,1a7a1a2"},
        {"table string -> integer", "n0,-1Am2,1Ll1,km2,1Aa5"},
        {"record of two integers", "p2a1a2"},
        {"nested record", "p5a1p2a2a3"},
        {"record of an integer and a string", "p2a7l3,abc"},
        {"array of records", "m3,4p2ALp2a1l1,xp2a2l2,yz"},
        {"array of arrays", "m3,1MAm2,1Aa1m1,1A"},
        {"nil array of arrays", "MMA"},
        {"generic array", "m4,1Ooa1ol1,xO"},
        {"table with maximum and cursor", "n2,1Am3,1Ll1,al1,bm3,1Aa1a2", "n2,-1Am3,1Ll1,al1,bm3,1Aa1a2"},
        {"table with a default", "n0,-1a9m1,1Am1,1A"},
        {"table of generic values with a generic default", "n0,-1Om2,1Ll1,km2,1Ooa5"},
        {"nil table", "NLA"},
        {"nil table keyed by records", "Np2AAl0,"},
        {"table of string arrays", "n0,-1MLm2,1Ll1,km2,1MLm2,1Ll1,v"},
        {"array of tables", "m2,1NLAn0,-1Am2,1Ll1,km2,1Aa1"},
        {"record holding an array and a table", "p2m2,1Aa4n0,-1Am1,1Lm1,1A"},
        {"generic holding a record", "m2,1Oop2a1a2"},
        {"binary array (plain)", "m2,1Ss2,01AB"},
        {"table of records", "n0,-1Qm2,1Ll1,km2,4p2AAp2a1a2"},
        {"table keyed by records", "n0,-1Am2,4p2ALp2a1l1,xm2,1Aa9"},
        {"generic array of an array, a table and an empty array", "m4,1Oom2,1Aa1on0,-1Am2,1Ll1,km2,1Aa2om1,1L"},
        {"generic run broken by an empty generic", "m5,1Ooa1Oom2,1Aa1ol1,x"},
        {"table of strings", "n0,-1Lm2,1Ll1,km2,1Ll1,v"},
        {"generic array of tables with and without a default",
         "m4,1Oon0,-1a9m1,1Am1,1Aon0,-1Lm2,1Ll1,km2,1Ll1,von0,-1Qm2,1Ll1,km2,4p2AAp2a1a2"},
    };
    for (const Row& r : rows) {
        dval d = parse(mtx, r.text);
        EXPECT_EQ(show(mtx, &d), r.text) << r.name;
        dval again{};
        ASSERT_EQ(dval_copy(mtx, &d, &again), 1) << r.name;
        EXPECT_EQ(show(mtx, &again), r.copy.empty() ? r.text : r.copy) << r.name << " (copy)";
        // The deep form differs from the plain one only in binaries (their row is the test below).
        if (std::string(r.name).find("binary") == std::string::npos) {
            dval deep = parse(mtx, r.text, true);
            EXPECT_EQ(show(mtx, &deep, true), r.text) << r.name << " (deep)";
        }
    }
}

TEST_F(ContainerTextTest, DeepFormWritesNestedBinariesRaw) {
    const std::string plain = "p2m2,1Ss2,01ABs1,00";
    const std::string deep = std::string("p2m2,1Ss2,\x01\xAB") + std::string("s1,\0", 4);
    dval d = parse(mtx, plain);
    EXPECT_EQ(show(mtx, &d, true), deep);
    dval back = parse(mtx, deep, true);
    EXPECT_EQ(show(mtx, &back), plain);
}

TEST_F(ContainerTextTest, FloatBeforeCollectorKeepsBothValues) {
    // "k1.5" then "e7" would read as the single float 1.5e7: writers end such a float with "e0".
    dval f = float_cell(1.5f);
    dval c = int_cell(7, BT_COLLECTOR);
    dval cells[] = {int_cell(3), f, c};
    dval r = cell(BT_COMP, INIT | ABSP, mtx, 0);
    dval_set_ptr(&r, cells);
    EXPECT_EQ(show(mtx, &r), "p2k1.5e0e7");
    struct Row {
        const char* name;
        std::string text;
    };
    std::vector<Row> rows = {
        {"record member", "p2k1.5e0e7"},
        {"array ending in a float", "p2m2,1Kk-2e0e7"},
        {"nested record ending in a float", "p4p1k0.25e0e1"},
        {"generic float", "p2ok3e0e0"},
        {"float with exponent needs nothing", "p2k1.000000020040877e+20e7"},
        {"nil table prototypes", "Nk1e0e5"},
        {"nil collector after a float", "p2k1E"},
    };
    for (const Row& row : rows) {
        dval d = parse(mtx, row.text);
        EXPECT_EQ(show(mtx, &d), row.text) << row.name;
    }
    // Interned prototypes: a pair is never confused with one cell of the same text.
    dval one = float_cell(100000.0f);
    dval pair[] = {float_cell(1.0f), int_cell(5, BT_COLLECTOR)};
    dval* single = dutl_intern_proto(&one, nullptr);
    dval* two = dutl_intern_proto(&pair[0], &pair[1]);
    ASSERT_NE(single, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(single, two);
    EXPECT_EQ(dval_get_ival(&two[1]), 5);
    dval back = parse(mtx, "p2k1.5e0e7");
    EXPECT_EQ(dval_get_fval(cpst_body(&back) + 1), 1.5f);
    EXPECT_EQ(dval_get_ival(cpst_body(&back) + 2), 7);
}

TEST_F(ContainerTextTest, FreshTableWritesTheDocumentedText) {
    // A fresh table's default is a nil cell of the value type ("A" for integers), as the
    // documented example shows; a missing key still fails until a default with a value is set.
    dval t = nil_table(mtx, cell(BT_STRING, 0, MTXID_BAD, 0), cell(BT_INTEGER, 0, MTXID_BAD, 0));
    dval key = str_cell(mtx, "k");
    dval* v = tabl_elem(&t, &key, 1);
    ASSERT_NE(v, nullptr);
    dval five = int_cell(5);
    ASSERT_EQ(dval_assign(v, &five, 1), 1);
    EXPECT_EQ(show(mtx, &t), "n0,-1Am2,1Ll1,km2,1Aa5");
    dval other = str_cell(mtx, "other");
    EXPECT_EQ(tabl_elem(&t, &other, 0), nullptr);
    EXPECT_EQ(top_error(), 4501);
}

TEST_F(ContainerTextTest, ReadArrayHasItsElementsAndCapacity) {
    dval a = parse(mtx, "m4,1Aa1a2a3");
    EXPECT_EQ(dary_count(&a), 3);
    EXPECT_EQ(dval_get_ival(dary_elem(&a, 2, 0)), 3);
    EXPECT_EQ(dval_payload_size(&a), 40 + 4 * 12);
    dval t = parse(mtx, "n0,-1Am3,1Ll1,al1,bm3,1Aa1a2");
    dval b = str_cell(mtx, "b");
    ASSERT_NE(tabl_elem(&t, &b, 0), nullptr);
    EXPECT_EQ(dval_get_ival(tabl_elem(&t, &b, 0)), 2);
    EXPECT_EQ(tabl_count(&t), 2);
}

TEST_F(ContainerTextTest, MalformedInputGivesTheTypesMessage) {
    struct Row {
        const char* name;
        std::string text;
        int id;
    };
    std::vector<Row> rows = {
        {"array: no count", "m,1", 4404},
        {"array: no comma", "m3", 4404},
        {"array: no element size", "m3,", 4404},
        {"array: zero slots", "m0,1", 4404},
        {"array: zero element size", "m2,0A", 4404},
        {"array: truncated slots", "m3,1Aa1", 4404},
        {"array: huge count", "m99999999999999999999,1A", 4404},
        {"array: count beyond the text", "m2000000,1Aa1", 4404},
        {"array: huge element size", "m2,99999A", 4404},
        {"array: element size of two digits, the first 1", "m2,12A", 4404},
        {"array: element size 1 at the end", "m2,1", 4404},
        {"array: bad array in a generic element", "m3,1Oom2,1Aa1om2,1Al1,x", 4404},
        {"array: bad table in a generic element", "m2,1Oon0,-1Am2,1Ll1,km1,1A", 4504},
        {"array: generic element cut after a break", "m4,1Ooa1Oo", 5300},
        {"array: element of another type", "m3,1Aa1l1,x", 4404},
        {"array: string array, then an integer", "m3,1Ll1,xa1", 4404},
        {"array: string array, then a record", "m3,1Ll1,xp1a1", 4404},
        {"array: record in a one-cell slot", "m2,1p0p0", 4404},
        {"array: scalar in a record slot", "m2,4p2AAa1", 4404},
        {"array: record of another size", "m2,4p2AAp1A", 4404},
        {"array: record slot too small", "m2,3p2AAp2AA", 4902},
        {"array: bad string inside", "m2,1Ll5,ab", 5400},
        {"array: empty after nil", "M", 5300},
        {"table: no count", "n", 4504},
        {"table: negative maximum", "n-1,-1Am1,1Lm1,1A", 4504},
        {"table: no comma", "n0-1Am1,1Lm1,1A", 4504},
        {"table: cursor below -1", "n0,-2Am1,1Lm1,1A", 4504},
        {"table: cursor missing", "n0,Am1,1Lm1,1A", 4504},
        {"table: truncated after default", "n0,-1A", 4504},
        {"table: keys not an array", "n0,-1Aa1m1,1A", 4504},
        {"table: values missing", "n0,-1Am1,1L", 4504},
        {"table: count mismatch", "n0,-1Am2,1Ll1,km1,1A", 4504},
        {"table: duplicate keys", "n0,-1Am3,1Ll1,kl1,km3,1Aa1a2", 4504},
        {"table: duplicate long keys", "n0,-1Am4,1Ll20,abcdefghijklmnopqrstl1,kl20,abcdefghijklmnopqrstm4,1Aa1a2a3", 4504},
        {"table: duplicate nil keys", "n0,-1Am3,1LLLm3,1Aa1a2", 4504},
        {"table: duplicate integer keys", "n0,-1Am4,1Aa7a-2a7m4,1Aa1a2a3", 4504},
        {"table: duplicate nil integer keys", "n0,-1Am3,1AAAm3,1Aa1a2", 4504},
        {"table: duplicate float keys", "n0,-1Am3,1Kk0.5k0.5m3,1Aa1a2", 4504},
        {"table: default of another type", "n0,-1l1,xm1,1Lm1,1A", 4504},
        {"table: nil integer default, string values", "n0,-1Am1,1Lm1,1L", 4504},
        {"table: nil integer default, array values", "n0,-1Am1,1Lm1,1MA", 4504},
        {"table: nil integer default, generic values", "n0,-1Am1,1Lm1,1O", 4504},
        {"record: no count", "p", 4902},
        {"record: count beyond the bound", "p9998a1", 4902},
        {"record: huge count", "p99999999999999999999", 4902},
        {"record: truncated members", "p3a1a2", 4902},
        {"record: nested record overflows", "p2a1p1a2", 4902},
        {"record: truncated nested record", "p4a1p2a2", 4902},
    };
    for (const Row& r : rows) {
        for (int deep = 0; deep < 2; ++deep) {
            dval d{};
            EXPECT_EQ(read_exact(mtx, r.text, &d, deep != 0), -1) << r.name;
            EXPECT_EQ(top_error(), r.id) << r.name;
            EXPECT_EQ(top_severity(), 2) << r.name;
            estack_clear(0);
        }
    }
}

TEST_F(ContainerTextTest, KeysThatDifferInOneCharacterAreDistinctAndARepeatedOneIsRefused) {
    // For each key length, keys alike but for one character (at every place in turn); then the
    // same keys with one of them given again.
    for (size_t len = 1; len <= 40; ++len) {
        static const char kMarks[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijlmnopqrstuvwxyz";  // no 'k'
        std::vector<std::string> keys;
        for (size_t i = 0; i < 60; ++i) {
            std::string k(len, 'k');
            k[i % len] = kMarks[i / len];
            keys.push_back(k);
        }
        for (int repeated = 0; repeated < 2; ++repeated) {
            std::vector<std::string> given = keys;
            if (repeated) given.push_back(keys[keys.size() / 2]);
            std::string text = "n0,-1Am" + std::to_string(given.size() + 1) + ",1L";
            for (const std::string& k : given) text += "l" + std::to_string(k.size()) + "," + k;
            text += "m" + std::to_string(given.size() + 1) + ",1A";
            for (size_t i = 0; i < given.size(); ++i) text += "a" + std::to_string(i);
            SCOPED_TRACE(len);
            dval d{};
            if (!read_unless_repeated(text, &d, repeated)) continue;
            // Each key finds its own value.
            for (size_t i = 0; i < given.size(); ++i) {
                dval key = str_cell(mtx, given[i]);
                const dval* v = tabl_elem(&d, &key, 0);
                ASSERT_NE(v, nullptr) << i;
                EXPECT_EQ(dval_get_ival(v), (int32_t)i) << i;
            }
        }
    }
}

TEST_F(ContainerTextTest, ARepeatedKeyIsFoundWhereverItStands) {
    // Tables of string and of integer keys, small and large, with one key given twice at each of
    // a spread of places (and with none); nil keys count as equal to each other.
    for (bool strings : {true, false}) {
        for (int n : {2, 3, 17, 40, 64, 65, 300}) {
            auto key = [&](int i) {
                return strings ? "l" + std::to_string(std::to_string(i * 7919).size() + 2) + ",k_" +
                                  std::to_string(i * 7919)
                            : "a" + std::to_string(i * 7919 - 1000);
            };
            std::vector<std::pair<int, int>> places = {{-1, -1}, {0, 1}, {0, n - 1}, {n / 2, n - 1}, {n - 2, n - 1}};
            for (const auto& [from, to] : places) {
                for (bool nil : {false, true}) {
                    if ((nil && from < 0) || (from >= 0 && from == to)) continue;
                    std::string text = std::string("n0,-1Am") + std::to_string(n + 1) + (strings ? ",1L" : ",1A");
                    for (int i = 0; i < n; ++i) {
                        if (i == from || i == to) text += nil ? (strings ? "L" : "A") : key(from);
                        else text += key(i);
                    }
                    text += "m" + std::to_string(n + 1) + ",1A";
                    for (int i = 0; i < n; ++i) text += "a" + std::to_string(i);
                    SCOPED_TRACE(text);
                    dval d{};
                    if (read_unless_repeated(text, &d, from >= 0)) {
                        EXPECT_EQ(tabl_count(&d), n);
                    }
                }
            }
        }
    }
}

TEST_F(ContainerTextTest, ManyTablesReadOneAfterAnotherCheckTheirKeys) {
    // The same keys in table after table (far more tables than the check's marks tell apart before
    // they start again), each read on its own and all in one array; a key given twice is found in
    // any of them.
    auto table = [](int i, bool repeat) {
        std::string t = "n0,-1Am6,1L";
        for (int k = 0; k < 5; ++k) t += "l7,key_" + std::to_string(100 + (repeat && k == 4 ? 0 : k));
        t += "m6,1A";
        for (int k = 0; k < 5; ++k) t += "a" + std::to_string(i + k);
        return t;
    };
    for (int i = 0; i < 600; ++i) {
        const bool repeat = i % 97 == 96;
        SCOPED_TRACE(i);
        dval d{};
        if (read_unless_repeated(table(i, repeat), &d, repeat)) {
            EXPECT_EQ(tabl_count(&d), 5);
        }
    }
    for (int bad : {-1, 0, 299, 599}) {
        std::string text = "m601,1NLA";
        for (int i = 0; i < 600; ++i) text += table(i, i == bad);
        SCOPED_TRACE(bad);
        dval d{};
        if (read_unless_repeated(text, &d, bad >= 0)) {
            EXPECT_EQ(dary_count(&d), 600);
        }
    }
}

TEST_F(ContainerTextTest, TablesInsideATableCheckTheirOwnKeys) {
    // The same keys in the outer table and in each inner one are no repeat; a repeat inside one
    // inner table is found, wherever that table stands.
    auto inner = [](bool repeat) {
        std::string t = "n0,-1Am4,1Ll2,k1l2,k2" + std::string(repeat ? "l2,k1" : "l2,k3") + "m4,1Aa1a2a3";
        return t;
    };
    for (int bad = -1; bad < 3; ++bad) {
        // Values are tables of string keys to integers: the prototype is a nil such table.
        std::string text = "n0,-1NLAm4,1Ll2,k1l2,k2l2,k3m4,1NLA";
        for (int i = 0; i < 3; ++i) text += inner(i == bad);
        SCOPED_TRACE(bad);
        dval d{};
        if (read_unless_repeated(text, &d, bad >= 0)) {
            EXPECT_EQ(tabl_count(&d), 3);
        }
    }
}

TEST_F(ContainerTextTest, DeepNestingIsRefusedWithoutOverflow) {
    struct Row {
        const char* name;
        std::string unit;
        std::string tail;
        int id;
    };
    std::vector<Row> rows = {
        {"nil arrays", "M", "A", 4404},
        {"arrays", "m2,1A", "a1", 4404},
        {"nil tables", "N", "AA", 4504},
        {"tables", "n0,-1", "A", 4504},
        {"records", "p1", "", 4902},
        {"generics", "o", "a1", 5300},
    };
    for (const Row& r : rows) {
        std::string text;
        text.reserve(r.unit.size() * 100000 + r.tail.size());
        for (int i = 0; i < 100000; ++i) text += r.unit;
        text += r.tail;
        dval d{};
        EXPECT_EQ(dval_deserialize(mtx, text.data(), text.size(), &d), nullptr) << r.name;
        EXPECT_EQ(top_error(), r.id) << r.name;
        estack_clear(0);
    }
    // Nesting within the bound is read; one level more is refused.
    std::string ok(DVAL_TEXT_MAX_DEPTH - 1, 'M');
    ok += "A";
    dval d{};
    EXPECT_NE(dval_deserialize(mtx, ok.data(), ok.size(), &d), nullptr);
    std::string over = "MM" + ok;
    EXPECT_EQ(dval_deserialize(mtx, over.data(), over.size(), &d), nullptr);
    EXPECT_EQ(top_error(), 4404);
    estack_clear(0);
    // Arrays and tables held by generic elements: each level takes two (the array, the generic
    // element), so 127 levels hold the innermost value and 128 do not.
    struct Inner {
        const char* text;
        int id;
    };
    for (const Inner& inner : {Inner{"m2,1Aa7", 4404}, Inner{"n0,-1Am2,1Ll1,km2,1Aa7", 4504}}) {
        for (int levels : {DVAL_TEXT_MAX_DEPTH / 2 - 1, DVAL_TEXT_MAX_DEPTH / 2}) {
            std::string text;
            for (int i = 0; i < levels; ++i) text += "m2,1Oo";
            text += inner.text;
            dval v{};
            const char* end = dval_deserialize(mtx, text.data(), text.size(), &v);
            if (levels < DVAL_TEXT_MAX_DEPTH / 2) {
                EXPECT_EQ(end, text.data() + text.size()) << inner.text;
                EXPECT_EQ(show(mtx, &v), text) << inner.text;
            } else {
                EXPECT_EQ(end, nullptr) << inner.text;
                EXPECT_EQ(top_error(), inner.id) << inner.text;
            }
            estack_clear(0);
        }
    }
}

TEST_F(ContainerTextTest, ReaderStopsAtTheGivenEnd) {
    // The same texts cut at every length: never a success with the whole value missing, never a
    // read beyond the cut (ASan watches the private copy).
    std::vector<std::string> texts = {"n2,1Am3,1Ll1,al1,bm3,1Aa1a2", "m3,4p2ALp2a1l1,xp2a2l2,yz", "p5a1p2a2a3"};
    for (const std::string& t : texts) {
        for (size_t n = 1; n < t.size(); ++n) {
            std::vector<char> cut(t.begin(), t.begin() + (long)n);
            dval d{};
            const char* r = dval_deserialize(mtx, cut.data(), n, &d);
            // Only a cut right after an integer's type byte reads (as the integer 0).
            if (r) {
                EXPECT_EQ(cut[n - 1], 'a') << t << " cut at " << n;
            }
            EXPECT_TRUE(!r || r == cut.data() + n) << t << " cut at " << n;
            estack_clear(0);
        }
    }
}


TEST_F(ContainerTextTest, LongArraysOfNestedValuesWriteBackWhole) {
    // The writer of an array of nested values fetches the slots ahead of it level by level: slots of
    // every kind (records, arrays longer than the part fetched ahead, nil values inside them) in a
    // generic array and in an array of records, each written back exactly.
    std::string strings = "m101,1L", records = "m81,4p2AL";
    for (int i = 0; i < 100; ++i) strings += "l" + std::to_string(std::to_string(i).size() + 4) + ",str_" + std::to_string(i);
    for (int i = 0; i < 80; ++i) records += "p2a" + std::to_string(i) + "l2,r" + std::to_string(i % 10);
    const std::vector<std::string> kinds = {
        "n0,-1Am3,1Ll1,al1,bm3,1Aa1a2", strings, "m3,1Aa1a2", "p2a7l3,abc", "m3,1MAm2,1Aa1m1,1A",
        "m2,1NLAn0,-1Am2,1Ll1,km2,1Aa1", "n0,-1MLm2,1Ll1,km2,1MLm2,1Ll1,v", "m4,1Ooa1ol1,xO", "l3,abc", records,
        "n0,-1a9m1,1Am1,1A"};
    std::string text = "m" + std::to_string(3 * kinds.size() + 2) + ",1OO";
    for (int round = 0; round < 3; ++round)
        for (const std::string& k : kinds) text += "o" + k;
    dval d = parse(mtx, text);
    EXPECT_TRUE(show(mtx, &d) == text);
    dval deep = parse(mtx, text, true);
    EXPECT_TRUE(show(mtx, &deep, true) == text);
    d = parse(mtx, records);
    EXPECT_TRUE(show(mtx, &d) == records);
}

}  // namespace
