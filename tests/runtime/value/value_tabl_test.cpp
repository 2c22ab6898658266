// Tables: lookups and creation, the bounded table's round-robin eviction, deletion filling the
// hole with the last entry, key identity by text form, the one-entry cache, defaults, copies and
// casts from records.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/value/dary.h"
#include "runtime/value/tabl.h"
#include "../../support/value_containers_support.h"

using namespace valuetest;

namespace {

class TablTest : public ValueTest {
protected:
    void TearDown() override {
        testhooks::tabl_reset();
        ValueTest::TearDown();
    }
    dval string_int_table() {
        return nil_table(mtx, cell(BT_STRING, 0, MTXID_BAD, 0), cell(BT_INTEGER, 0, MTXID_BAD, 0));
    }
    void put(dval* t, const std::string& key, int v) {
        dval k = str_cell(mtx, key);
        dval* slot = tabl_elem(t, &k, 1);
        ASSERT_NE(slot, nullptr) << key;
        *slot = int_cell(v);
    }
    // The keys in slot order.
    std::vector<std::string> keys(const dval* t) {
        std::vector<std::string> r;
        for (int i = 0; i < tabl_count(t); ++i) {
            dval k{};
            EXPECT_EQ(tabl_key_at(mtx, t, i, &k), 1);
            r.push_back(text_of(&k));
        }
        return r;
    }
    int lastdel(const dval* t) { return static_cast<const tabl*>(dval_get_ptr(t))->lastdel; }
};

TEST_F(TablTest, TextsOfOneLengthCompareByTheirCharactersOnly) {
    // Every length up to 20, the texts alike or differing at one place; the left one written over a
    // longer text first, so that its block holds other bytes after the NUL than the right one's.
    for (size_t n = 0; n <= 20; ++n) {
        const std::string text(n, 'q');
        for (size_t at = 0; at <= n; ++at) {  // at == n: alike
            std::string other = text;
            if (at < n) other[at] = 'r';
            dstr* a = dstr_create(mtx, "a longer text, with more bytes than any compared", 0);
            ASSERT_NE(a, nullptr);
            a = dstr_set(mtx, a, text.data(), n);
            ASSERT_NE(a, nullptr);
            dstr* b = dstr_create(mtx, other.data(), n);
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(dstr_length(a), static_cast<int>(n));
            EXPECT_EQ(tabl_same_text(a, b), at == n) << n << " " << at;
            EXPECT_EQ(tabl_same_text(b, a), at == n) << n << " " << at;
            if (n <= 16) {
                EXPECT_EQ(tabl_same_text_of_length<false>(a, b), at == n) << n << " " << at;
                EXPECT_EQ(tabl_same_text_of_length<false>(b, a), at == n) << n << " " << at;
            }
            dstr_free(mtx, a);
            dstr_free(mtx, b);
        }
    }
}

TEST_F(TablTest, BoundedTableEvictsRoundRobin) {
    dval t = string_int_table();
    ASSERT_EQ(tabl_set_max(&t, 2), 1);
    struct Step {
        const char* key;
        std::vector<std::string> slots;
        int lastdel;
    };
    std::vector<Step> steps = {
        {"a", {"a"}, -1},
        {"b", {"a", "b"}, -1},
        {"c", {"c", "b"}, 0},
        {"d", {"c", "d"}, 1},
        {"e", {"e", "d"}, 0},
    };
    int v = 0;
    for (const Step& s : steps) {
        put(&t, s.key, ++v);
        EXPECT_EQ(keys(&t), s.slots) << s.key;
        EXPECT_EQ(lastdel(&t), s.lastdel) << s.key;
    }
    EXPECT_EQ(show(mtx, &t), "n2,0Am3,1Ll1,el1,dm3,1Aa5a4");
    // A cursor left high (by a lowered maximum, or from a text) wraps instead of naming a slot
    // that does not exist.
    for (const char* text : {"n2,7Am3,1Ll1,al1,bm3,1Aa1a2", "n2,2147483647Am3,1Ll1,al1,bm3,1Aa1a2"}) {
        dval high = parse(mtx, text);
        put(&high, "c", 3);
        EXPECT_EQ(keys(&high), (std::vector<std::string>{"c", "b"})) << text;
        EXPECT_EQ(lastdel(&high), 0) << text;
    }
}

// Keys that differ only in their last characters ("attribute00" to "attribute63", "file1" to
// "file9") spread over the index: the places a table's index starts its search at, the low bits of
// the key's hash, differ as the keys do, so that a lookup does not walk one long run of them.
TEST_F(TablTest, KeysDifferingAtTheirEndSpreadOverTheIndex) {
    for (const char* prefix : {"attribute", "file", "a much longer common prefix of keys, "}) {
        SCOPED_TRACE(prefix);
        std::vector<uint32_t> places;
        for (int i = 0; i < 64; ++i) {
            dval k = str_cell(mtx, prefix + std::to_string(i));
            places.push_back(tabl_key_hash(&k) & 127u);
        }
        std::sort(places.begin(), places.end());
        const auto distinct = std::unique(places.begin(), places.end()) - places.begin();
        EXPECT_GE(distinct, 32) << "64 keys start their search at " << distinct << " of 128 places";
    }
}

TEST_F(TablTest, DeleteMovesTheLastEntryIntoTheHole) {
    dval t = string_int_table();
    put(&t, "first", 1);
    put(&t, "second", 2);
    put(&t, "third", 3);
    dval k = str_cell(mtx, "second");
    dval out{};
    HookRecorder rec;
    ASSERT_EQ(tabl_delete(mtx, &t, &k, &out), 1);
    EXPECT_EQ(dval_get_ival(&out), 2);
    EXPECT_EQ(keys(&t), (std::vector<std::string>{"first", "third"}));
    EXPECT_FALSE(rec.gone.empty());
    EXPECT_FALSE(rec.moves.empty());
    dval third = str_cell(mtx, "third");
    EXPECT_EQ(dval_get_ival(tabl_elem(&t, &third, 0)), 3);
    // Absent keys, empty and nil tables: 1, nothing changed.
    dval absent = str_cell(mtx, "absent");
    EXPECT_EQ(tabl_delete(mtx, &t, &absent, nullptr), 1);
    EXPECT_EQ(tabl_count(&t), 2);
    dval nil = string_int_table();
    EXPECT_EQ(tabl_delete(mtx, &nil, &absent, nullptr), 1);
    EXPECT_FALSE(dval_has_init(&nil));
    ASSERT_EQ(tabl_clear(&t), 1);
    EXPECT_EQ(tabl_count(&t), 0);
    EXPECT_EQ(tabl_delete(mtx, &t, &absent, nullptr), 1);
    put(&t, "after clear", 9);
    EXPECT_EQ(keys(&t), (std::vector<std::string>{"after clear"}));
}

TEST_F(TablTest, IntegerAndEnumKeysDifferAndTheCacheServesRepeats) {
    dval t = nil_table(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0), cell(BT_STRING, 0, MTXID_BAD, 0));
    dval i5 = int_cell(5);
    dval e5 = int_cell(5, BT_ENUM);
    dval* a = tabl_elem(&t, &i5, 1);
    dval* b = tabl_elem(&t, &e5, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(tabl_count(&t), 2);
    testhooks::tabl_reset();
    EXPECT_EQ(tabl_elem(&t, &e5, 0), b);
    EXPECT_EQ(testhooks::tabl_cache_hits(), 1);
    EXPECT_EQ(tabl_elem(&t, &i5, 0), a);  // another type: not served by the cache
    EXPECT_EQ(testhooks::tabl_cache_hits(), 1);
    // The key that means "nothing cached" still works, without the cache.
    dval odd = int_cell((int32_t)TABL_NO_CACHED_KEY);
    dval* c = tabl_elem(&t, &odd, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(tabl_elem(&t, &odd, 0), c);
    EXPECT_EQ(testhooks::tabl_cache_hits(), 1);
    EXPECT_EQ(tabl_lookup_key(&t, &odd), 1);
    // Deletion empties the cache: the deleted key is not found again.
    EXPECT_EQ(tabl_lookup_key(&t, &i5), 1);
    ASSERT_EQ(tabl_delete(mtx, &t, &i5, nullptr), 1);
    EXPECT_EQ(tabl_elem(&t, &i5, 0), nullptr);
    EXPECT_EQ(top_error(), 4501);
    EXPECT_EQ(tabl_lookup_key(&t, &i5), 0);
}

// The executor's quick lookup serves the key the one-entry cache holds from its slot, as the table
// does, and never the slot of a key since deleted or of a key of another type.
TEST_F(TablTest, QuickLookupOfTheCachedKeyIsTheTablesOwn) {
    dval t = nil_table(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0), cell(BT_INTEGER, 0, MTXID_BAD, 0));
    std::vector<dval> keys;
    for (int32_t k : {10, 20, 30, 40}) keys.push_back(int_cell(k));
    for (size_t i = 0; i < keys.size(); ++i) *tabl_elem(&t, &keys[i], 1) = int_cell(static_cast<int32_t>(i));
    dval e20 = int_cell(20, BT_ENUM);
    for (size_t i : {1u, 1u, 3u, 3u, 0u}) {
        dval* a = tabl_elem(&t, &keys[i], 0);  // primes the cache
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(tabl_fast_elem(&t, &keys[i], 0), a) << i;
        EXPECT_EQ(tabl_fast_elem(&t, &keys[i], 1), a) << i;
        EXPECT_NE(tabl_fast_elem(&t, &e20, 0), a);  // the same word, another type
    }
    ASSERT_NE(tabl_elem(&t, &keys[1], 0), nullptr);
    ASSERT_EQ(tabl_delete(mtx, &t, &keys[1], nullptr), 1);  // 40 moves into its slot
    dval* moved = tabl_fast_elem(&t, &keys[1], 0);
    EXPECT_TRUE(moved == nullptr || dval_get_ival(moved) != 3);  // not 40's value in its new slot
    EXPECT_EQ(tabl_elem(&t, &keys[1], 0), nullptr);
    estack_clear(0);
    dval* forty = tabl_elem(&t, &keys[3], 0);
    ASSERT_NE(forty, nullptr);
    EXPECT_EQ(dval_get_ival(forty), 3);
    EXPECT_EQ(tabl_fast_elem(&t, &keys[3], 0), forty);
}

// A key that owns storage of another type than the keys is refused (4309) rather than copied as if
// it were one; plain keys of another plain type are distinct keys, and generic keys take anything.
TEST_F(TablTest, KeysOfAnotherTypeAreRefusedWhenTheyCannotBeHeld) {
    struct Case {
        int key_bt;       // key prototype
        dval key;         // key presented
        bool entered;
    };
    const dval str = str_cell(mtx, "k");
    const Case cases[] = {
        {BT_STRING, int_cell(3), false},
        {BT_STRING, int_cell(3, BT_CV), false},
        {BT_INTEGER, str, false},
        {BT_FLOAT, str, false},
        {BT_STRING, str, true},
        {BT_INTEGER, int_cell(3, BT_TIME), true},
        {BT_GENERIC, str, true},
        {BT_GENERIC, int_cell(3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key type " << c.key_bt << ", key " << dval_raw_basetype(&c.key));
        dval kp = cell(c.key_bt == BT_GENERIC ? BT_VOID : c.key_bt, 0, MTXID_BAD, 0);
        if (c.key_bt == BT_GENERIC) dval_set_generic(&kp, 1);
        dval t = nil_table(mtx, kp, cell(BT_INTEGER, 0, MTXID_BAD, 0));
        dval key = c.key;
        estack_clear(0);
        dval* v = tabl_elem(&t, &key, 1);
        if (c.entered) {
            ASSERT_NE(v, nullptr);
            *v = int_cell(7);
            EXPECT_EQ(tabl_count(&t), 1);
            EXPECT_EQ(tabl_elem(&t, &key, 0), v);
        } else {
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(top_error(), 4309);
            EXPECT_EQ(tabl_count(&t), 0);
            // Looking it up finds nothing: such a key is never in the table.
            EXPECT_EQ(tabl_elem(&t, &key, 0), nullptr);
            EXPECT_EQ(top_error(), 4501);
        }
        estack_clear(0);
        dval_free(&t);
    }
}

TEST_F(TablTest, MissingKeysDefaultsAndNilTables) {
    dval t = string_int_table();
    dval k = str_cell(mtx, "missing");
    EXPECT_EQ(tabl_elem(&t, &k, 0), nullptr);
    EXPECT_EQ(top_error(), 4500);
    EXPECT_EQ(top_severity(), 2);
    estack_clear(0);
    dval out{};
    EXPECT_EQ(tabl_key_at(mtx, &t, 0, &out), 0);
    EXPECT_EQ(top_error(), 4500);
    estack_clear(0);
    EXPECT_EQ(tabl_lookup_key(&t, &k), 0);
    put(&t, "present", 1);
    EXPECT_EQ(tabl_elem(&t, &k, 0), nullptr);
    EXPECT_EQ(top_error(), 4501);
    EXPECT_EQ(top_severity(), 2);
    dval def = int_cell(-1);
    ASSERT_EQ(tabl_set_default(&t, &def), 1);
    dval* d = tabl_elem(&t, &k, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dval_get_ival(d), -1);
    EXPECT_EQ(tabl_count(&t), 1);
    EXPECT_EQ(show(mtx, &t), "n0,-1a-1m2,1Ll7,presentm2,1Aa1");
    // Negative maximum counts as unbounded.
    ASSERT_EQ(tabl_set_max(&t, -5), 1);
    EXPECT_EQ(static_cast<tabl*>(dval_get_ptr(&t))->max, 0);
}

TEST_F(TablTest, NilIntegralKeysAreNotTheKeyZero) {
    // A nil integer key ("A") and the integer 0 ("a0") share a payload but are different keys:
    // the one-entry cache must not take one for the other, in a table of running ids or any other.
    for (int32_t first : {0, 7}) {
        dval t = nil_table(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0), cell(BT_INTEGER, 0, MTXID_BAD, 0));
        dval zero = int_cell(0);
        dval nil_key = cell(BT_INTEGER, 0, MTXID_BAD, 0);
        if (first != 0) {
            dval other = int_cell(first);
            ASSERT_NE(tabl_elem(&t, &other, 1), nullptr);
        }
        dval* v = tabl_elem(&t, &zero, 1);
        ASSERT_NE(v, nullptr);
        *v = int_cell(10);
        EXPECT_EQ(tabl_elem(&t, &nil_key, 0), nullptr) << first;
        EXPECT_EQ(top_error(), 4501);
        estack_clear(0);
        EXPECT_EQ(tabl_lookup_key(&t, &nil_key), 0) << first;
        dval* n = tabl_elem(&t, &nil_key, 1);
        ASSERT_NE(n, nullptr);
        *n = int_cell(20);
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_NE(tabl_elem(&t, &zero, 0), nullptr);
            EXPECT_EQ(dval_get_ival(tabl_elem(&t, &zero, 0)), 10) << first;
            ASSERT_NE(tabl_elem(&t, &nil_key, 0), nullptr);
            EXPECT_EQ(dval_get_ival(tabl_elem(&t, &nil_key, 0)), 20) << first;
        }
        EXPECT_EQ(tabl_count(&t), first != 0 ? 3 : 2);
        ASSERT_EQ(tabl_delete(mtx, &t, &nil_key, nullptr), 1);
        EXPECT_EQ(dval_get_ival(tabl_elem(&t, &zero, 0)), 10) << first;
        ASSERT_EQ(dval_free(&t), 1);
    }
}

TEST_F(TablTest, CursorReadFromTextBeyondTheEntriesWraps) {
    // A table keeps its cursor through deletions and clears, so its text may carry a cursor at or
    // beyond its entry count; such a text reads, and the next eviction starts again at slot 0.
    struct Row {
        const char* text;
        std::vector<std::string> added;
        std::vector<std::string> slots;  // after adding them
        int lastdel;
    };
    const std::vector<Row> rows = {
        {"n2,1Am3,1Ll1,al1,bm3,1Aa1a2", {"c"}, {"c", "b"}, 0},
        {"n2,7Am3,1Ll1,al1,bm3,1Aa1a2", {"c"}, {"c", "b"}, 0},
        {"n2,2147483647Am3,1Ll1,al1,bm3,1Aa1a2", {"c"}, {"c", "b"}, 0},
        {"n2,0Am3,1Ll1,al1,bm3,1Aa1a2", {"c"}, {"a", "c"}, 1},
        {"n1,5Am1,1Lm1,1A", {"c", "d"}, {"d"}, 0},
    };
    for (const Row& r : rows) {
        dval t = parse(mtx, r.text);
        for (const std::string& k : r.added) put(&t, k, 3);
        EXPECT_EQ(keys(&t), r.slots) << r.text;
        EXPECT_EQ(lastdel(&t), r.lastdel) << r.text;
        ASSERT_EQ(dval_free(&t), 1);
    }
}

TEST_F(TablTest, CopyResetsTheCursorAndOwnsItsEntries) {
    dval t = string_int_table();
    ASSERT_EQ(tabl_set_max(&t, 2), 1);
    put(&t, "a", 1);
    put(&t, "b", 2);
    put(&t, "c", 3);
    EXPECT_EQ(show(mtx, &t), "n2,0Am3,1Ll1,cl1,bm3,1Aa3a2");
    MTXID other = mtx_open("tests/tabl", __LINE__);
    dval copy{};
    ASSERT_EQ(dval_copy(other, &t, &copy), 1);
    EXPECT_EQ(show(mtx, &copy), "n2,-1Am3,1Ll1,cl1,bm3,1Aa3a2");
    ASSERT_EQ(dval_free(&t), 1);
    dval b = str_cell(mtx, "b");
    ASSERT_NE(tabl_elem(&copy, &b, 0), nullptr);
    EXPECT_EQ(dval_get_ival(tabl_elem(&copy, &b, 0)), 2);
    dval list{};
    ASSERT_EQ(tabl_copy_list(1, mtx, &copy, &list), 1);
    EXPECT_EQ(show(mtx, &list), "m3,1Ll1,cl1,b");
    ASSERT_EQ(tabl_copy_list(0, mtx, &copy, &list), 1);
    EXPECT_EQ(show(mtx, &list), "m3,1Aa3a2");
    EXPECT_EQ(std::string(dval_type_text(&copy)), "table(string,integer)");
    EXPECT_EQ(dval_compare(&copy, &copy), 2);
    EXPECT_EQ(dval_payload_size(&copy), 48 + 12 + dval_payload_size(&static_cast<tabl*>(dval_get_ptr(&copy))->keys) +
                                            dval_payload_size(&static_cast<tabl*>(dval_get_ptr(&copy))->values));
}

TEST_F(TablTest, NilTableListsDumpAndSizes) {
    dval nil = string_int_table();
    dval list{};
    ASSERT_EQ(tabl_copy_list(1, mtx, &nil, &list), 1);
    EXPECT_EQ(show(mtx, &list), "ML");
    ASSERT_EQ(tabl_copy_list(0, mtx, &nil, &list), 1);
    EXPECT_EQ(show(mtx, &list), "MA");
    EXPECT_EQ(dval_payload_size(&nil), 12);
    EXPECT_EQ(tabl_count(&nil), 0);
    EXPECT_EQ(std::string(dval_type_text(&nil)), "table(string,integer)");
    dval t = parse(mtx, "n3,1Am3,1Ll1,al1,bm3,1Aa1a2");
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_EQ(dval_dump_deep(&t, 0, f), 1);
    std::fclose(f);
    std::string dump(buf, len);
    free(buf);
    EXPECT_NE(dump.find(", size = 2, max = 3, lastdel = 1\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("str = [b]"), std::string::npos) << dump;
}

TEST_F(TablTest, RecordKeysAndRecordValues) {
    dval t = parse(mtx, "n0,-1Am2,4p2ALp2a1l1,xm2,1Aa9");
    dval k = parse(mtx, "p2a1l1,x");
    ASSERT_NE(tabl_elem(&t, &k, 0), nullptr);
    EXPECT_EQ(dval_get_ival(tabl_elem(&t, &k, 0)), 9);
    dval k2 = parse(mtx, "p2a2l1,y");
    dval* v = tabl_elem(&t, &k2, 1);
    ASSERT_NE(v, nullptr);
    *v = int_cell(10);
    EXPECT_EQ(show(mtx, &t), "n0,-1Am3,4p2ALp2a1l1,xp2a2l1,ym3,1Aa9a10");
    ASSERT_EQ(tabl_delete(mtx, &t, &k, nullptr), 1);
    EXPECT_EQ(show(mtx, &t), "n0,-1Am2,4p2ALp2a2l1,ym2,1Aa10");

    dval r = parse(mtx, "n0,-1Qm1,1Lm1,4p2AA");
    dval key = str_cell(mtx, "k");
    dval* rv = tabl_elem(&r, &key, 1);
    ASSERT_NE(rv, nullptr);
    dval val = parse(mtx, "p2a1a2");
    ASSERT_EQ(dval_assign(rv, &val, 1), 1);
    EXPECT_EQ(show(mtx, &r), "n0,-1Qm2,1Ll1,km2,4p2AAp2a1a2");
    dval missing = str_cell(mtx, "missing");
    EXPECT_EQ(tabl_elem(&r, &missing, 0), nullptr);
    EXPECT_EQ(top_error(), 4501);
}

TEST_F(TablTest, RecordToTableCast) {
    dval target = string_int_table();
    dval rec = parse(mtx, "p4l1,xa1l1,ya2");
    dval* r = dval_convert(mtx, &rec, &target, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(show(mtx, r), "n0,-1Am3,1Ll1,xl1,ym3,1Aa1a2");
    struct Row {
        const char* name;
        const char* text;
        int id;
    };
    Row rows[] = {
        {"odd member count", "p3l1,xa1l1,y", 4502},
        {"key of another type", "p2a1a1", 4503},
        {"value of another type", "p2l1,xl1,y", 4503},
    };
    for (const Row& row : rows) {
        dval bad = parse(mtx, row.text);
        EXPECT_EQ(dval_convert(mtx, &bad, &target, 1), nullptr) << row.name;
        EXPECT_EQ(top_error(), row.id) << row.name;
        EXPECT_EQ(top_severity(), 2) << row.name;
        estack_clear(0);
    }
}

TEST_F(TablTest, MoveAndAssignHandOverTheTable) {
    dval t = string_int_table();
    put(&t, "k", 1);
    MTXID other = mtx_open("tests/tabl", __LINE__);
    dval dst = string_int_table();
    dst.owner = other;
    tabl* before = static_cast<tabl*>(dval_get_ptr(&t));
    ASSERT_EQ(dval_assign(&dst, &t, 0), 1);
    EXPECT_EQ(dval_get_ptr(&dst), before);
    EXPECT_EQ(mtx_parent(before->mtx), other);
    EXPECT_EQ(show(mtx, &dst), "n0,-1Am2,1Ll1,km2,1Aa1");
    dval copy = string_int_table();
    copy.owner = other;
    ASSERT_EQ(dval_assign(&copy, &dst, 1), 1);
    EXPECT_NE(dval_get_ptr(&copy), dval_get_ptr(&dst));
    EXPECT_EQ(show(mtx, &copy), "n0,-1Am2,1Ll1,km2,1Aa1");
    ASSERT_EQ(tabl_move_to_mtx(mtx, &copy), 1);
    EXPECT_EQ(mtx_parent(static_cast<tabl*>(dval_get_ptr(&copy))->mtx), mtx);
}

TEST_F(TablTest, IntegralKeysFoundFromTheCachedSlotAreTheRightOnes) {
    // Lookups step from the cached key to the slot a running id would have; these tables put
    // other keys, or none, where such a step lands.
    struct Case {
        const char* name;
        std::vector<dval> keys;    // inserted in this order (value of slot s: 100 + s)
        std::vector<dval> absent;  // never inserted (or deleted below)
        int deleted;               // index into keys of a key deleted after filling, or -1
    };
    auto ints = [](int from, int count) {
        std::vector<dval> r;
        for (int i = 0; i < count; ++i) r.push_back(int_cell(from + i));
        return r;
    };
    std::vector<Case> cases = {
        {"running ids", ints(1, 300), {int_cell(0), int_cell(301), int_cell(-1)}, -1},
        {"descending ids", {int_cell(5), int_cell(4), int_cell(3), int_cell(2)}, {int_cell(6), int_cell(1)}, -1},
        {"a deletion moves the last id", ints(1, 50), {int_cell(20)}, 19},
        {"enums between integers",
         {int_cell(1), int_cell(2, BT_ENUM), int_cell(3), int_cell(4, BT_ENUM)},
         {int_cell(2), int_cell(4), int_cell(1, BT_ENUM), int_cell(3, BT_ENUM)},
         -1},
        {"payloads wrapping around",
         {int_cell(INT32_MAX - 1), int_cell(INT32_MAX), int_cell(INT32_MIN), int_cell(INT32_MIN + 1)},
         {int_cell(INT32_MAX - 2), int_cell(INT32_MIN + 2), int_cell(0)},
         -1},
    };
    for (Case& c : cases) {
        dval t = nil_table(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0), cell(BT_INTEGER, 0, MTXID_BAD, 0));
        for (size_t s = 0; s < c.keys.size(); ++s) {
            dval* v = tabl_elem(&t, &c.keys[s], 1);
            ASSERT_NE(v, nullptr) << c.name;
            *v = int_cell(100 + (int)s);
        }
        std::vector<std::pair<dval, int>> present;  // key and its value
        for (size_t s = 0; s < c.keys.size(); ++s) present.emplace_back(c.keys[s], 100 + (int)s);
        if (c.deleted >= 0) {
            ASSERT_EQ(tabl_delete(mtx, &t, &c.keys[c.deleted], nullptr), 1) << c.name;
            present.erase(present.begin() + c.deleted);
        }
        // Forwards, backwards and from the middle outwards, so that every step size occurs.
        std::vector<size_t> order;
        for (size_t i = 0; i < present.size(); ++i) order.push_back(i);
        for (size_t i = present.size(); i-- > 0;) order.push_back(i);
        for (size_t i = 0; i < present.size(); ++i) order.push_back(i % 2 ? present.size() / 2 + i / 2 : i / 2);
        for (size_t i : order) {
            if (i >= present.size()) continue;
            dval* v = tabl_elem(&t, &present[i].first, 0);
            ASSERT_NE(v, nullptr) << c.name << " key " << dval_get_ival(&present[i].first);
            EXPECT_EQ(dval_get_ival(v), present[i].second) << c.name << " key " << dval_get_ival(&present[i].first);
            EXPECT_EQ(tabl_lookup_key(&t, &present[i].first), 1) << c.name;
            // Right after a hit the cache points at that key, so absent keys are probed from every slot.
            for (dval& k : c.absent) {
                EXPECT_EQ(tabl_lookup_key(&t, &k), 0) << c.name << " absent " << dval_get_ival(&k);
                ASSERT_EQ(tabl_elem(&t, &k, 0), nullptr) << c.name << " absent " << dval_get_ival(&k);
                EXPECT_EQ(top_error(), 4501);
                estack_clear(0);
                ASSERT_NE(tabl_elem(&t, &present[i].first, 0), nullptr);
            }
        }
        EXPECT_EQ(tabl_count(&t), (int)present.size()) << c.name;
        ASSERT_EQ(dval_free(&t), 1);
    }
}

TEST_F(TablTest, RunsOfIntegerKeysBehaveLikeAnyKeysThroughEveryChange) {
    // Each scenario runs its steps on a table and on a plain model of slots (insertion order, the
    // last entry filling a hole, round-robin eviction); after every step both must agree on every
    // key's slot and value, and absent keys must stay absent.
    enum Op { kPut, kDelete, kClear, kMax, kCopy };
    struct Step {
        Op op;
        int bt;
        int32_t key;  // the value for kMax
    };
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
    };
    auto run = [](int from, int to) {
        std::vector<Step> r;
        for (int k = from; k <= to; ++k) r.push_back({kPut, BT_INTEGER, k});
        return r;
    };
    auto spread = [](int from, int to, int step) {
        std::vector<Step> r;
        for (int i = from; i <= to; ++i) r.push_back({kPut, BT_INTEGER, i * step});
        return r;
    };
    auto join = [](std::vector<std::vector<Step>> parts) {
        std::vector<Step> r;
        for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
        return r;
    };
    const std::vector<Scenario> scenarios = {
        {"a key off the run", join({run(1, 10), {{kPut, BT_INTEGER, 20}}, run(11, 12)})},
        {"the last key deleted, then a middle one",
         join({run(1, 10), {{kDelete, BT_INTEGER, 10}}, run(10, 10), {{kDelete, BT_INTEGER, 5}}, run(11, 11)})},
        {"absent keys deleted", join({run(1, 4), {{kDelete, BT_INTEGER, 0}, {kDelete, BT_INTEGER, 9}}})},
        {"a cleared table", join({run(5, 7), {{kPut, BT_INTEGER, 100}, {kClear, 0, 0}}, run(1, 3)})},
        {"a bounded table", join({{{kMax, 0, 3}}, run(1, 6)})},
        {"a bound set after the run", join({run(1, 5), {{kMax, 0, 2}}, run(6, 7)})},
        {"an enum among integers", join({run(1, 2), {{kPut, BT_ENUM, 3}}, run(3, 4)})},
        {"a run across the payload wrap", {{kPut, BT_INTEGER, INT32_MAX}, {kPut, BT_INTEGER, INT32_MIN}}},
        {"copies", join({run(1, 5), {{kCopy, 0, 0}}, run(6, 6), {{kPut, BT_INTEGER, 50}, {kCopy, 0, 0}}, run(7, 7)})},
        {"keys put twice", join({run(1, 3), run(2, 3)})},
        {"spread keys through the index's growth", spread(1, 150, 7)},
        {"spread keys deleted from the middle and put again",
         join({spread(1, 60, 7), {{kDelete, BT_INTEGER, 7}, {kDelete, BT_INTEGER, 210}, {kDelete, BT_INTEGER, 420}},
               spread(1, 10, 7), spread(61, 70, -7)})},
        {"keys far apart, negative and at the limits",
         {{kPut, BT_INTEGER, INT32_MIN}, {kPut, BT_INTEGER, 0}, {kPut, BT_INTEGER, -1}, {kPut, BT_INTEGER, INT32_MAX},
          {kPut, BT_INTEGER, 1 << 20}, {kPut, BT_INTEGER, 2 << 20}, {kPut, BT_INTEGER, 3 << 20},
          {kDelete, BT_INTEGER, 0}, {kPut, BT_ENUM, INT32_MIN}, {kPut, BT_INTEGER, 0}}},
        {"a bounded table of spread keys", join({{{kMax, 0, 20}}, spread(1, 50, 3)})},
        {"spread keys cleared and copied", join({spread(1, 40, 11), {{kCopy, 0, 0}, {kClear, 0, 0}}, spread(5, 30, 13)})},
    };
    struct Entry {
        int bt;
        int32_t key;
        int value;
    };
    for (const Scenario& sc : scenarios) {
        dval t = nil_table(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0), cell(BT_INTEGER, 0, MTXID_BAD, 0));
        std::vector<Entry> model;
        int max = 0, lastdel = -1, next_value = 1;
        std::vector<std::pair<int, int32_t>> seen;  // every key used, for the absence checks
        for (size_t n = 0; n < sc.steps.size(); ++n) {
            const Step& st = sc.steps[n];
            dval k = int_cell(st.key, st.bt == 0 ? BT_INTEGER : st.bt);
            auto find = [&](int bt, int32_t key) {
                for (size_t i = 0; i < model.size(); ++i)
                    if (model[i].bt == bt && model[i].key == key) return (int)i;
                return -1;
            };
            auto remove = [&](int i) {
                model[(size_t)i] = model.back();
                model.pop_back();
            };
            if (st.op == kPut) {
                seen.emplace_back(st.bt, st.key);
                dval* v = tabl_elem(&t, &k, 1);
                ASSERT_NE(v, nullptr) << sc.name << " step " << n;
                *v = int_cell(next_value);
                int i = find(st.bt, st.key);
                if (i >= 0) {
                    model[(size_t)i].value = next_value;
                } else {
                    model.push_back({st.bt, st.key, next_value});
                    if (max > 0 && (int)model.size() > max) {
                        lastdel += 1;
                        if (lastdel >= (int)model.size() - 1) lastdel = 0;
                        remove(lastdel);
                    }
                }
                ++next_value;
            } else if (st.op == kDelete) {
                ASSERT_EQ(tabl_delete(mtx, &t, &k, nullptr), 1) << sc.name << " step " << n;
                int i = find(st.bt, st.key);
                if (i >= 0) remove(i);
            } else if (st.op == kClear) {
                ASSERT_EQ(tabl_clear(&t), 1);
                model.clear();
            } else if (st.op == kMax) {
                ASSERT_EQ(tabl_set_max(&t, st.key), 1);
                max = st.key;
            } else {
                // The copy carries on in place of the original, which must not share anything.
                dval copy{};
                ASSERT_EQ(tabl_copy_dval(mtx, &t, &copy), 1) << sc.name;
                dval other = int_cell(-77);
                ASSERT_NE(tabl_elem(&t, &other, 1), nullptr);
                ASSERT_EQ(dval_free(&t), 1);
                t = copy;
                lastdel = -1;
            }
            // Slot by slot, and key by key (forwards and backwards, so the cache starts anywhere).
            ASSERT_EQ(tabl_count(&t), (int)model.size()) << sc.name << " step " << n;
            for (size_t i = 0; i < model.size(); ++i) {
                dval key_out{};
                ASSERT_EQ(tabl_key_at(mtx, &t, (int)i, &key_out), 1);
                EXPECT_EQ(dval_raw_basetype(&key_out), model[i].bt) << sc.name << " step " << n << " slot " << i;
                EXPECT_EQ(dval_get_ival(&key_out), model[i].key) << sc.name << " step " << n << " slot " << i;
            }
            for (int pass = 0; pass < 2; ++pass) {
                for (size_t j = 0; j < model.size(); ++j) {
                    const Entry& e = model[pass == 0 ? j : model.size() - 1 - j];
                    dval key = int_cell(e.key, e.bt);
                    dval* v = tabl_elem(&t, &key, 0);
                    ASSERT_NE(v, nullptr) << sc.name << " step " << n << " key " << e.key;
                    EXPECT_EQ(dval_get_ival(v), e.value) << sc.name << " step " << n << " key " << e.key;
                    EXPECT_EQ(tabl_lookup_key(&t, &key), 1);
                }
            }
            for (auto [bt, key] : seen) {
                for (int other_bt : {BT_INTEGER, BT_ENUM}) {
                    if (find(other_bt, key) >= 0) continue;
                    dval absent = int_cell(key, other_bt);
                    EXPECT_EQ(tabl_lookup_key(&t, &absent), 0) << sc.name << " step " << n << " key " << key;
                    EXPECT_EQ(tabl_elem(&t, &absent, 0), nullptr) << sc.name << " step " << n << " key " << key;
                    estack_clear(0);
                }
            }
        }
        ASSERT_EQ(dval_free(&t), 1);
    }
}

}  // namespace

// A table read from its text form finds every key, also after the operations that change its keys.
TEST_F(TablTest, TableReadFromTextWorksLikeTheOneWritten) {
    dval t = string_int_table();
    for (int i = 0; i < 30; ++i) put(&t, "key" + std::to_string(i), i * 10);
    dstr* text = dval_serialize(mtx, nullptr, &t);
    ASSERT_NE(text, nullptr);
    dval r{};
    ASSERT_NE(dval_deserialize(mtx, dstr_text(text), (size_t)dstr_length(text), &r), nullptr);
    ASSERT_EQ(tabl_count(&r), 30);
    // A copy of it, made before any lookup, is a table of its own.
    dval c{};
    ASSERT_EQ(dval_copy(mtx, &r, &c), 1);
    for (int i = 0; i < 30; ++i) {
        dval k = str_cell(mtx, "key" + std::to_string(i));
        EXPECT_EQ(tabl_lookup_key(&r, &k), 1) << i;
        dval* v = tabl_elem(&c, &k, 0);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(dval_get_ival(v), i * 10);
    }
    dval missing = str_cell(mtx, "nope");
    EXPECT_EQ(tabl_elem(&r, &missing, 0), nullptr);
    EXPECT_EQ(top_error(), 4501);
    estack_clear(0);
    // Deleting a key in the middle moves the last one into its slot; a new key goes at the end.
    dval k5 = str_cell(mtx, "key5");
    EXPECT_EQ(tabl_delete(mtx, &r, &k5, nullptr), 1);
    EXPECT_EQ(keys(&r)[5], "key29");
    put(&r, "new", 7);
    EXPECT_EQ(keys(&r).back(), "new");
    dval k29 = str_cell(mtx, "key29");
    dval* v29 = tabl_elem(&r, &k29, 0);
    ASSERT_NE(v29, nullptr);
    EXPECT_EQ(dval_get_ival(v29), 290);
    EXPECT_EQ(tabl_lookup_key(&r, &k5), 0);
    // Written again it reads back again.
    dstr* again = dval_serialize(mtx, nullptr, &r);
    ASSERT_NE(again, nullptr);
    dval r2{};
    ASSERT_NE(dval_deserialize(mtx, dstr_text(again), (size_t)dstr_length(again), &r2), nullptr);
    EXPECT_EQ(keys(&r2), keys(&r));
    // Integer keys out of order, and a nil key, read and found.
    const char kInts[] = "n0,-1Am4,1Aa9a-3Am4,1Aa1a2a3";
    dval ints{};
    ASSERT_NE(dval_deserialize(mtx, kInts, sizeof kInts - 1, &ints), nullptr);
    for (auto [key, want] : std::vector<std::pair<int, int>>{{9, 1}, {-3, 2}}) {
        dval k = int_cell(key);
        dval* v = tabl_elem(&ints, &k, 0);
        ASSERT_NE(v, nullptr) << key;
        EXPECT_EQ(dval_get_ival(v), want);
    }
    dval nil_key = cell(BT_INTEGER, 0, MTXID_BAD, 0);
    dval* v = tabl_elem(&ints, &nil_key, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(dval_get_ival(v), 3);
}

TEST_F(TablTest, TablesWithoutAnIndexYetCopyClearAndGrowSoundly) {
    auto index_of = [](const dval* t) { return static_cast<const tabl*>(dval_get_ptr(t))->index; };
    auto value_of = [](dval* t, int key) {
        dval k = int_cell(key);
        dval* v = tabl_elem(t, &k, 0);
        return v ? dval_get_ival(v) : INT_MIN;
    };
    // A run of integer keys needs no index, nor does its copy until the copy leaves the run.
    dval t = nil_table(mtx, cell(BT_INTEGER, 0, MTXID_BAD, 0), cell(BT_INTEGER, 0, MTXID_BAD, 0));
    for (int i = 1; i <= 5; ++i) {
        dval k = int_cell(i);
        dval* v = tabl_elem(&t, &k, 1);
        ASSERT_NE(v, nullptr);
        *v = int_cell(i * 10);
    }
    EXPECT_EQ(index_of(&t), nullptr);
    dval c{};
    ASSERT_EQ(dval_copy(mtx, &t, &c), 1);
    dval far = int_cell(100);
    dval* v = tabl_elem(&c, &far, 1);
    ASSERT_NE(v, nullptr);
    *v = int_cell(1000);
    EXPECT_NE(index_of(&c), nullptr);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(value_of(&c, i), i * 10) << i;
    EXPECT_EQ(value_of(&c, 100), 1000);
    EXPECT_EQ(value_of(&t, 100), INT_MIN);
    EXPECT_EQ(top_error(), 4501);
    estack_clear(0);
    EXPECT_EQ(tabl_count(&t), 5);
    // Cleared before it ever had an index, then filled with keys that are no run.
    ASSERT_EQ(tabl_clear(&t), 1);
    for (int key : {7, 3, -2}) {
        dval k = int_cell(key);
        ASSERT_NE(tabl_elem(&t, &k, 1), nullptr) << key;
        *tabl_elem(&t, &k, 0) = int_cell(key * 2);
    }
    for (int key : {7, 3, -2}) EXPECT_EQ(value_of(&t, key), key * 2) << key;
    EXPECT_EQ(value_of(&t, 1), INT_MIN);
    estack_clear(0);
    // Read from text, cleared before any lookup, refilled.
    dval s = string_int_table();
    put(&s, "a", 1);
    put(&s, "b", 2);
    dstr* text = dval_serialize(mtx, nullptr, &s);
    ASSERT_NE(text, nullptr);
    dval r{};
    ASSERT_NE(dval_deserialize(mtx, dstr_text(text), (size_t)dstr_length(text), &r), nullptr);
    EXPECT_EQ(index_of(&r), nullptr);
    ASSERT_EQ(tabl_clear(&r), 1);
    put(&r, "b", 20);
    put(&r, "c", 30);
    EXPECT_EQ(keys(&r), (std::vector<std::string>{"b", "c"}));
    dval a = str_cell(mtx, "a");
    EXPECT_EQ(tabl_lookup_key(&r, &a), 0);
    dval b = str_cell(mtx, "b");
    ASSERT_NE(tabl_elem(&r, &b, 0), nullptr);
    EXPECT_EQ(dval_get_ival(tabl_elem(&r, &b, 0)), 20);
}

// A table whose keys are generic holds each key with the generic mark. A key is looked up as the
// table holds it, so the same key is found however the table came to be: filled here, moved about
// by a deletion, or read back from its text form (as a remote call delivers it).
// String keys are found by their characters, first where the last string key was found: that
// place is only a guess, so a deletion, an eviction or a clear that moves keys must never make a
// lookup answer with another key's value. Keys are built in cells of their own each time (never
// the cell entered), and a key that is one of the table's own values stays readable while the
// arrays grow for it.
TEST_F(TablTest, StringKeysFoundWhereverTheLastOneWas) {
    dval t = string_int_table();
    const std::vector<std::string> names = {"a", "bb", "attribute_01", "attribute_02", "x", "a long key of forty characters, or so..."};
    auto value_of = [&](dval* table, const std::string& key) {
        dval k = str_cell(mtx, key);
        dval* v = tabl_elem(table, &k, 0);
        estack_clear(0);
        return v ? dval_get_ival(v) : INT_MIN;
    };
    for (size_t i = 0; i < names.size(); ++i) put(&t, names[i], static_cast<int>(i) + 1);
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(value_of(&t, names[i]), static_cast<int>(i) + 1) << names[i];
    // Found last: "x" (slot 4). Deleted, the last key takes its slot; "x" is gone.
    EXPECT_EQ(value_of(&t, "x"), 5);
    dval x = str_cell(mtx, "x");
    ASSERT_EQ(tabl_delete(mtx, &t, &x, nullptr), 1);
    EXPECT_EQ(value_of(&t, "x"), INT_MIN);
    EXPECT_EQ(value_of(&t, names[5]), 6);
    EXPECT_EQ(value_of(&t, "attribute_0"), INT_MIN);
    // Entered again once, not twice.
    put(&t, "x", 50);
    put(&t, "x", 51);
    EXPECT_EQ(tabl_count(&t), 6);
    EXPECT_EQ(value_of(&t, "x"), 51);
    ASSERT_EQ(tabl_clear(&t), 1);
    EXPECT_EQ(value_of(&t, "x"), INT_MIN);
    // Filled key by key past the room a new table has, then past the room made for it.
    for (int i = 0; i < 100; ++i) put(&t, "k" + std::to_string(i), i);
    ASSERT_EQ(tabl_count(&t), 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(value_of(&t, "k" + std::to_string(i)), i) << i;
    // A bounded table evicts as before.
    dval b = string_int_table();
    ASSERT_EQ(tabl_set_max(&b, 2), 1);
    for (const char* k : {"p", "q", "r"}) put(&b, k, 1);
    EXPECT_EQ(keys(&b), (std::vector<std::string>{"r", "q"}));
    EXPECT_EQ(value_of(&b, "p"), INT_MIN);
    // A string-valued table entered under keys read from its own values: each value names the key
    // entered next (the key cell lies in the values, which grow for the new entry).
    dval s = nil_table(mtx, cell(BT_STRING, 0, MTXID_BAD, 0), cell(BT_STRING, 0, MTXID_BAD, 0));
    dval k0 = str_cell(mtx, "k0");
    dval* first = tabl_elem(&s, &k0, 1);
    ASSERT_NE(first, nullptr);
    dval v0 = str_cell(mtx, "v0");
    ASSERT_EQ(dval_assign(first, &v0, 1), 1);
    std::string at = "k0";
    for (int i = 1; i < 12; ++i) {
        dval prev = str_cell(mtx, at);
        dval* key = tabl_elem(&s, &prev, 0);
        ASSERT_NE(key, nullptr) << i;
        const std::string name = dval_get_str(key);
        dval* v = tabl_elem(&s, key, 1);
        ASSERT_NE(v, nullptr) << i;
        dval next = str_cell(mtx, "k" + std::to_string(i));
        ASSERT_EQ(dval_assign(v, &next, 1), 1);
        at = name;
    }
    EXPECT_EQ(tabl_count(&s), 12);
    dval v11 = str_cell(mtx, "v0");
    dval* last = tabl_elem(&s, &v11, 0);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(dval_get_str(last), "k1");
}

// Keys looked up again through the same strings (the same blocks: a variable, an element of an
// array of keys) are found where those strings were last found; the place is only a guess, so a
// string whose text changed in place, a table rearranged, a block freed and made again for another
// text are all found by what they say.
TEST_F(TablTest, KeysLookedUpThroughTheSameStringsAreFoundByTheirTexts) {
    dval t = string_int_table();
    const std::vector<std::string> names = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"};
    for (size_t i = 0; i < names.size(); ++i) put(&t, names[i], static_cast<int>(i));
    std::vector<dval> held;
    for (const std::string& n : names) held.push_back(str_cell(mtx, n));
    auto value_of = [&](dval* key) {
        dval* v = tabl_elem(&t, key, 0);
        estack_clear(0);
        return v ? dval_get_ival(v) : INT_MIN;
    };
    // Alternating among a few strings, each found again where it was.
    for (int round = 0; round < 3; ++round)
        for (int i : {1, 6, 1, 6, 3, 1, 6, 3}) EXPECT_EQ(value_of(&held[i]), i) << round << " " << i;
    // The text of a held string changed in place: its new text decides.
    auto* d = static_cast<dstr*>(dval_get_ptr(&held[6]));
    dstr_text(d)[1] = '2';
    EXPECT_EQ(value_of(&held[6]), 2);
    EXPECT_EQ(value_of(&held[1]), 1);
    dstr_text(d)[1] = '9';
    EXPECT_EQ(value_of(&held[6]), INT_MIN);
    // Rearranged: n7 moves into the slot of n1.
    ASSERT_EQ(tabl_delete(mtx, &t, &held[1], nullptr), 1);
    EXPECT_EQ(value_of(&held[1]), INT_MIN);
    EXPECT_EQ(value_of(&held[7]), 7);
    EXPECT_EQ(value_of(&held[3]), 3);
    // A block freed and made again for another key.
    for (int round = 0; round < 4; ++round) {
        dval k = str_cell(mtx, names[round % 2 == 0 ? 5 : 4]);
        EXPECT_EQ(value_of(&k), round % 2 == 0 ? 5 : 4) << round;
        dval_free(&k);
    }
}

// A string keeps its key hash once looked up with it: changed afterwards (through the string
// operations, which drop the hash, or by writing its characters, which does not), it is found by
// its new text, and a hash kept for another text never finds a wrong entry.
TEST_F(TablTest, KeysChangedInPlaceAfterUseAreFoundByTheirNewTexts) {
    dval t = string_int_table();
    const std::vector<std::string> names = {"key_a", "key_b", "key_c", "key_bb", "k"};
    for (size_t i = 0; i < names.size(); ++i) put(&t, names[i], static_cast<int>(i));
    tabl* tb = static_cast<tabl*>(dval_get_ptr(&t));
    dval held = str_cell(mtx, "key_a");
    auto* d = static_cast<dstr*>(dval_get_ptr(&held));
    auto value_of = [&]() {
        dval* v = tabl_elem(&t, &held, 0);
        estack_clear(0);
        return v ? dval_get_ival(v) : INT_MIN;
    };
    auto found = [&]() {
        int32_t slot = -1;
        dval* v = tabl_find_string_key(tb, d, &slot, nullptr);
        return v ? dval_get_ival(v) : INT_MIN;
    };
    EXPECT_EQ(found(), 0);
    EXPECT_NE(d->hash, 0u);  // kept
    struct Change {
        const char* what;
        std::function<void()> apply;
        int want;
    };
    const std::vector<Change> changes = {
        {"set", [&] { d = dstr_set(mtx, d, "key_b", 0); }, 1},
        {"characters written", [&] { dstr_text(d)[4] = 'c'; }, 2},
        {"append", [&] { d = dstr_append(mtx, d, "b", 0); }, INT_MIN},  // key_cb
        {"chop", [&] { dstr_chop_suffix(d, "cb", 0); }, INT_MIN},       // key_
        {"append char", [&] { d = dstr_append_char(mtx, d, 'b'); }, 1},  // key_b
        {"append again", [&] { d = dstr_append_char(mtx, d, 'b'); }, 3},
        {"set inside", [&] { d = dstr_set(mtx, d, dstr_text(d) + 5, 0); }, INT_MIN},  // bb
        {"cleared", [&] { dstr_clear(d); }, INT_MIN},
        {"one character written", [&] { d = dstr_set(mtx, d, "q", 0); dstr_text(d)[0] = 'k'; }, 4},
    };
    for (const Change& c : changes) {
        c.apply();
        dval_set_ptr(&held, d);
        // Both ways, each twice: the first lookup may make the hash again, the second uses it.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(found(), c.want) << c.what << " " << round;
            EXPECT_EQ(value_of(), c.want) << c.what << " " << round;
        }
    }
    // A hash kept for one key's text on a string holding another: only ever its own entry.
    dval other = str_cell(mtx, "key_c");
    auto* o = static_cast<dstr*>(dval_get_ptr(&other));
    d = dstr_set(mtx, d, "key_a", 0);
    dval_set_ptr(&held, d);
    EXPECT_EQ(found(), 0);
    o->hash = d->hash;  // key_c carrying key_a's hash
    int32_t slot = -1;
    dval* v = tabl_find_string_key(tb, o, &slot, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(dval_get_ival(v), 2);
    EXPECT_EQ(slot, 2);
    dval_free(&other);
    dval_free(&held);
}

// Storage that goes away is walked for the executor's pointers only while it holds pointers a
// removal could clear; moves are reported whatever it holds.
TEST_F(TablTest, RemovalsAreReportedOnlyWhileTheExecutorWatches) {
    HookRecorder rec;
    for (bool watching : {true, false}) {
        rec.watching = watching;
        rec.clear();
        dval t = string_int_table();
        for (int i = 0; i < 20; ++i) put(&t, "k" + std::to_string(i), i);
        EXPECT_FALSE(rec.moves.empty()) << watching;  // the arrays grew
        dval k = str_cell(mtx, "k3");
        ASSERT_EQ(tabl_delete(mtx, &t, &k, nullptr), 1);
        const size_t after_delete = rec.gone.size();
        EXPECT_EQ(after_delete != 0, watching);
        ASSERT_EQ(tabl_free_dval(&t), 1);
        EXPECT_EQ(rec.gone.size() > after_delete, watching);
    }
}

TEST_F(TablTest, GenericKeysAreFoundAsTheTableHoldsThem) {
    dval kp = cell(BT_VOID, 0, MTXID_BAD, 0);
    dval_set_generic(&kp, 1);
    dval t = nil_table(mtx, kp, cell(BT_INTEGER, 0, MTXID_BAD, 0));
    const dval plain[] = {int_cell(5), int_cell(6), str_cell(mtx, "x"), int_cell(7)};
    for (int i = 0; i < 4; ++i) {
        dval k = plain[i];
        dval* v = tabl_elem(&t, &k, 1);
        ASSERT_NE(v, nullptr) << i;
        *v = int_cell(10 * (i + 1));
    }
    ASSERT_EQ(tabl_count(&t), 4);
    auto value_of = [](dval* table, dval key) {
        dval* v = tabl_elem(table, &key, 0);
        estack_clear(0);
        return v ? dval_get_ival(v) : INT_MIN;
    };
    auto marked = [](dval k) {
        dval_set_generic(&k, 1);
        return k;
    };
    // The plain key and the same key held generic are one key.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(value_of(&t, plain[i]), 10 * (i + 1)) << i;
        EXPECT_EQ(value_of(&t, marked(plain[i])), 10 * (i + 1)) << i;
    }
    // Entered again under either form, the key stays one entry.
    dval again = marked(int_cell(6));
    ASSERT_NE(tabl_elem(&t, &again, 1), nullptr);
    EXPECT_EQ(tabl_count(&t), 4);
    // Read back from its text, the table answers alike.
    dval r = parse(mtx, show(mtx, &t));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(value_of(&r, plain[i]), 10 * (i + 1)) << i;
    // A deletion moves the last key into the hole; it is found there under either form.
    dval five = int_cell(5);
    ASSERT_EQ(tabl_delete(mtx, &t, &five, nullptr), 1);
    EXPECT_EQ(value_of(&t, int_cell(7)), 40);
    EXPECT_EQ(value_of(&t, marked(int_cell(7))), 40);
    EXPECT_EQ(value_of(&t, five), INT_MIN);
    dval seven = int_cell(7);
    ASSERT_NE(tabl_elem(&t, &seven, 1), nullptr);
    EXPECT_EQ(tabl_count(&t), 3);
}

// Key identity is decided from the cells, without writing their texts: for every pair of these keys
// the cells must be the same key exactly when their plain text forms are equal, and the same key
// must hash alike. The cases put side by side what the texts tell apart or run together: types
// with one value, negative values and the limits, float bits whose texts collide (every NaN of one
// sign) or differ (0 and -0), strings that read like numbers or like other types' texts, escapes,
// values without value whatever their payload, generic cells, and containers (compared by text).
TEST_F(TablTest, KeysAreTheSameExactlyWhenTheirTextsAre) {
    auto with_payload = [](dval c, int64_t payload) {
        c.payload.i = payload;
        return c;
    };
    auto generic = [](dval c) {
        dval_set_generic(&c, 1);
        return c;
    };
    auto float_bits = [](uint32_t bits) { return cell(BT_FLOAT, INIT, MTXID_BAD, (int32_t)bits); };
    dval moved = str_cell(mtx, "gone");  // a string that has lost its text
    moved.payload.p = nullptr;
    std::vector<dval> keys = {
        int_cell(0), int_cell(1), int_cell(-1), int_cell(42), int_cell(-7), int_cell(INT32_MAX), int_cell(INT32_MIN),
        int_cell((int32_t)TABL_NO_CACHED_KEY), int_cell(5, BT_ENUM), int_cell(5), int_cell(1, BT_BOOLEAN),
        int_cell(5, BT_TIME), int_cell(5, BT_CV), int_cell(-7, BT_BSITE),
        cell(BT_INTEGER, 0, MTXID_BAD, 0), with_payload(cell(BT_INTEGER, 0, MTXID_BAD, 0), 5), cell(BT_ENUM, 0, MTXID_BAD, 0),
        float_cell(0.0f), float_cell(-0.0f), float_cell(0.5f), float_cell(-0.5f), float_cell(1.5f), float_cell(5.0f),
        float_cell(1e30f), float_cell(-1e-30f), float_cell(0.1f), float_cell(1.4e-45f),
        float_bits(0x7f800000u), float_bits(0xff800000u), float_bits(0x7fc00000u), float_bits(0x7fc00001u),
        float_bits(0x7f800001u), float_bits(0xffc00000u), float_bits(0xffffffffu),
        cell(BT_FLOAT, 0, MTXID_BAD, 0), with_payload(cell(BT_FLOAT, 0, MTXID_BAD, 0), 0x3f000000),
        str_cell(mtx, ""), str_cell(mtx, "5"), str_cell(mtx, "a5"), str_cell(mtx, "-7"), str_cell(mtx, "0.5"),
        str_cell(mtx, "nan"), str_cell(mtx, "k0.5"), str_cell(mtx, "abc"), str_cell(mtx, "abd"), str_cell(mtx, "'"),
        str_cell(mtx, "\""), str_cell(mtx, "`"), str_cell(mtx, "\xe9\x01"), str_cell(mtx, "a long key of forty bytes, or so!!"),
        str_cell(mtx, "a long key of forty bytes, or so!?"), cell(BT_STRING, 0, MTXID_BAD, 0), moved,
        cell(BT_VOID, INIT, MTXID_BAD, 0), cell(BT_VOID, 0, MTXID_BAD, 0), with_payload(cell(BT_VOID, INIT, MTXID_BAD, 0), 3),
        generic(int_cell(5)), generic(int_cell(-7)), generic(str_cell(mtx, "5")), generic(float_cell(0.5f)),
        generic(cell(BT_VOID, INIT, MTXID_BAD, 0)), generic(cell(BT_VOID, 0, MTXID_BAD, 0)),
        generic(cell(BT_INTEGER, 0, MTXID_BAD, 0)), generic(cell(BT_STRING, 0, MTXID_BAD, 0)),
        parse(mtx, "m3,1Aa1a2"), parse(mtx, "m3,1Aa1a2"), parse(mtx, "m3,1Aa1a3"), parse(mtx, "ML"),
        parse(mtx, "n0,-1Am2,1Ll1,km2,1Aa5"), parse(mtx, "p2a1a2"), parse(mtx, "p2a1a2"), parse(mtx, "s2,01AB"),
        parse(mtx, "s2,01AB"), parse(mtx, "s0,"), parse(mtx, "oa5"), parse(mtx, "om3,1Aa1a2"),
        // (Strings holding a NUL, which strings read from text never do.)
        str_cell(mtx, std::string("a\0b", 3)), str_cell(mtx, std::string("a\0c", 3)),
    };
    const size_t readable = keys.size() - 2;
    std::vector<std::string> texts;
    for (const dval& k : keys) texts.push_back(show(mtx, &k));
    for (size_t i = 0; i < keys.size(); ++i) {
        for (size_t j = 0; j < keys.size(); ++j) {
            const bool same = texts[i] == texts[j];
            EXPECT_EQ(tabl_same_key(&keys[i], &keys[j]), same) << texts[i] << " against " << texts[j];
            if (same) {
                EXPECT_EQ(tabl_key_hash(&keys[i]), tabl_key_hash(&keys[j])) << texts[i] << " against " << texts[j];
            }
        }
    }
    // In a table of generic keys every one of them is found again, under the key it was put with;
    // keys whose texts are equal share one entry.
    dval kp = cell(BT_VOID, 0, MTXID_BAD, 0);
    dval_set_generic(&kp, 1);
    dval t = nil_table(mtx, kp, cell(BT_INTEGER, 0, MTXID_BAD, 0));
    std::vector<std::string> held;  // each key's text as the table holds it
    for (size_t i = 0; i < keys.size(); ++i) {
        dval k = keys[i];
        dval* v = tabl_elem(&t, &k, 1);
        ASSERT_NE(v, nullptr) << texts[i];
        *v = int_cell((int)i);
        dval as_held = generic(keys[i]);
        held.push_back(show(mtx, &as_held));
    }
    std::vector<std::string> distinct = held;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(tabl_count(&t), (int)distinct.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        dval k = keys[i];
        dval* v = tabl_elem(&t, &k, 0);
        ASSERT_NE(v, nullptr) << texts[i];
        int want = -1;  // the last key put that is held alike
        for (size_t j = 0; j < keys.size(); ++j)
            if (held[j] == held[i]) want = (int)j;
        EXPECT_EQ(dval_get_ival(v), want) << texts[i];
    }
    // Its text reads back to a table that finds the same entries.
    for (size_t i = readable; i < keys.size(); ++i) {
        dval k = keys[i];
        ASSERT_EQ(tabl_delete(mtx, &t, &k, nullptr), 1);
    }
    dval r = parse(mtx, show(mtx, &t));
    EXPECT_EQ(tabl_count(&r), (int)distinct.size() - 2);
    for (size_t i = 0; i < readable; ++i) {
        dval k = keys[i];
        EXPECT_EQ(tabl_lookup_key(&r, &k), 1) << texts[i];
    }
    for (dval* c : {&t, &r}) dval_free(c);
    moved.payload.p = nullptr;
    for (dval& k : keys)
        if (dval_get_ptr(&k) != nullptr) dval_free(&k);
}

namespace {

// A heap that fails every request from the n-th on (n < 0: none fails).
long g_allocs_left = -1;
void* failing_alloc(size_t size) {
    if (g_allocs_left == 0) return nullptr;
    if (g_allocs_left > 0) --g_allocs_left;
    return std::malloc(size);
}
void* failing_resize(void* block, size_t size) {
    if (g_allocs_left == 0) return nullptr;
    if (g_allocs_left > 0) --g_allocs_left;
    return std::realloc(block, size);
}
const testhooks::mtx_heap kFailingHeap = {failing_alloc, failing_resize, std::free, [] {}};

}  // namespace

// A string key stored right after a lookup through the index that did not find it is entered
// without a second lookup only while what that lookup saw still holds (the table as it was, the
// hash the string keeps its text's, no key of that hash in the table): whatever came in between,
// each key is entered once and found by its text.
TEST_F(TablTest, KeysStoredAfterAMissAreEnteredOnce) {
    // Two texts of one hash (so that a lookup of one passes over the other's entry).
    std::string twin_a, twin_b;
    {
        std::unordered_map<uint32_t, std::string> seen;
        for (int i = 0; twin_a.empty(); ++i) {
            const std::string s = "c" + std::to_string(i);
            auto [it, fresh] = seen.emplace(tabl_string_hash(s.data(), s.size()), s);
            if (!fresh) {
                twin_a = it->second;
                twin_b = s;
            }
        }
    }
    struct Case {
        const char* what;
        std::string looked;  // the key looked up (with its own hash)
        std::string stored;  // the key stored then
        std::string hash_of; // the text whose hash the stored string carries
        std::function<void(dval* t)> between;
        std::vector<std::string> want;  // the keys after the store, in slot order
    };
    const std::vector<std::string> base = {"k0", "k1", "k2", twin_a};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> r = base;
        r.insert(r.end(), extra.begin(), extra.end());
        return r;
    };
    const std::vector<Case> cases = {
        {"nothing between", "new", "new", "new", nullptr, with({"new"})},
        {"the key entered between", "new", "new", "new", [&](dval* t) { put(t, "new", 7); }, with({"new"})},
        {"another key entered between", "new", "new", "new", [&](dval* t) { put(t, "other", 7); },
         with({"other", "new"})},
        {"a key deleted between", "new", "new", "new",
         [&](dval* t) {
             dval k = str_cell(mtx, "k0");
             ASSERT_EQ(tabl_delete(mtx, t, &k, nullptr), 1);
         },
         {twin_a, "k1", "k2", "new"}},
        {"cleared between", "new", "new", "new",
         [&](dval* t) {
             ASSERT_EQ(tabl_clear(t), 1);
             put(t, "k1", 7);
         },
         {"k1", "new"}},
        {"a present key carrying the hash of the absent one", "absent", "k1", "absent", nullptr, base},
        {"a key passing over another of its hash", twin_b, twin_b, twin_b, nullptr, with({twin_b})},
        {"that other key stored then", twin_b, twin_a, twin_a, nullptr, base},
    };
    for (const Case& c : cases) {
        dval t = string_int_table();
        for (size_t i = 0; i < base.size(); ++i) put(&t, base[i], static_cast<int>(i));
        tabl* tb = static_cast<tabl*>(dval_get_ptr(&t));
        // The lookup an instruction makes first (by the hash the string keeps), not finding it.
        dval looked = str_cell(mtx, c.looked);
        auto* l = static_cast<dstr*>(dval_get_ptr(&looked));
        l->hash = tabl_string_hash(c.looked.data(), c.looked.size());
        EXPECT_EQ(tabl_find_string(tb, l, l->hash, nullptr), nullptr) << c.what;
        dval_free(&looked);
        if (c.between) c.between(&t);
        dval held = str_cell(mtx, c.stored);
        auto* d = static_cast<dstr*>(dval_get_ptr(&held));
        d->hash = tabl_string_hash(c.hash_of.data(), c.hash_of.size());
        dval* v = tabl_elem(&t, &held, 1);
        ASSERT_NE(v, nullptr) << c.what;
        *v = int_cell(100);
        EXPECT_EQ(keys(&t), c.want) << c.what;
        // Every key found by its text, the one stored with its new value.
        for (const std::string& k : c.want) {
            dval kc = str_cell(mtx, k);
            dval* e = tabl_elem(&t, &kc, 0);
            ASSERT_NE(e, nullptr) << c.what << " " << k;
            if (k == c.stored) {
                EXPECT_EQ(dval_get_ival(e), 100) << c.what;
            }
            dval_free(&kc);
        }
        estack_clear(0);
        dval_free(&held);
        dval_free(&t);
    }
}

// New string keys entered while memory fails at each request in turn: a store that fails leaves
// the table as it was (every key stored before found, the failed one absent, entered once when
// stored again), and the table's contexts go whole with it.
TEST_F(TablTest, StringKeysEnteredWhileMemoryFailsLeaveTheTableWhole) {
    const int kKeys = 12;  // past the room a new table has, and past its first index
    for (long fail_at = 0; fail_at < 40; ++fail_at) {
        const size_t before = testhooks::mtx_tree_size(mtx);
        dval t = string_int_table();
        std::vector<std::string> in;
        std::vector<dval> names;
        for (int i = 0; i < kKeys; ++i) names.push_back(str_cell(mtx, "key_" + std::to_string(i)));
        g_allocs_left = fail_at;
        testhooks::mtx_set_heap(&kFailingHeap);
        for (int i = 0; i < kKeys; ++i) {
            dval* k = &names[(size_t)i];
            // (a lookup first, as an instruction makes it)
            if (tabl* tb = tabl_of_cell(&t)) {
                EXPECT_EQ(tabl_find_string_key(tb, static_cast<dstr*>(dval_get_ptr(k)), nullptr, nullptr), nullptr);
            }
            if (dval* v = tabl_elem(&t, k, 1)) {
                *v = int_cell(i);
                in.push_back("key_" + std::to_string(i));
            }
        }
        testhooks::mtx_set_heap(nullptr);
        for (dval& k : names) dval_free(&k);
        g_allocs_left = -1;
        estack_clear(0);
        std::vector<std::string> held = keys(&t);
        EXPECT_EQ(held, in) << fail_at;
        for (int i = 0; i < kKeys; ++i) {
            const std::string name = "key_" + std::to_string(i);
            const bool stored = std::find(in.begin(), in.end(), name) != in.end();
            dval k = str_cell(mtx, name);
            dval* e = tabl_elem(&t, &k, 0);
            EXPECT_EQ(e != nullptr, stored) << fail_at << " " << name;
            if (e != nullptr) {
                EXPECT_EQ(dval_get_ival(e), i) << fail_at << " " << name;
            }
            estack_clear(0);
            if (!stored) {
                ASSERT_NE(tabl_elem(&t, &k, 1), nullptr) << fail_at << " " << name;
                ASSERT_NE(tabl_elem(&t, &k, 1), nullptr) << fail_at << " " << name;
            }
            dval_free(&k);
        }
        EXPECT_EQ(tabl_count(&t), kKeys) << fail_at;
        dval_free(&t);
        // (keys() leaves a copy of each key it read in mtx)
        EXPECT_EQ(testhooks::mtx_tree_size(mtx), before + held.size()) << fail_at;
    }
}

// What the executor keeps of a lookup (the table's layout, the key's string as the table holds it,
// its value cell) and what string-key lookups read once per layout (the view of the arrays) hold
// only while the layout is the same: after every change of a table, a value cell found under the
// layout it still has is the key's value cell, the view describes the arrays as they are, and a
// lookup at any slot, with any key string, finds the key's own value cell or nothing.
TEST_F(TablTest, WhatALayoutVouchesForHoldsThroughEveryChange) {
    struct Found {
        uint64_t layout;
        std::string key;
        const dstr* held;
        dval* cell;
    };
    struct Step {
        const char* what;
        std::function<void(dval*)> apply;
    };
    auto value_of = [&](dval* table, const std::string& key) -> dval* {
        dval k = str_cell(mtx, key);
        dval* v = tabl_elem(table, &k, 0);
        estack_clear(0);
        dval_free(&k);
        return v;
    };
    auto remove = [&](dval* table, const std::string& key) {
        dval k = str_cell(mtx, key);
        ASSERT_EQ(tabl_delete(mtx, table, &k, nullptr), 1);
        dval_free(&k);
    };
    const std::vector<Step> steps = {
        {"a key entered in room", [&](dval* t) { put(t, "room", 1); }},
        {"keys entered past the room", [&](dval* t) { for (int i = 0; i < 12; ++i) put(t, "more_" + std::to_string(i), i); }},
        {"an entry replaced", [&](dval* t) { put(t, "k1", 99); }},
        {"a key read", [&](dval* t) { (void)value_of(t, "k2"); }},
        {"a middle key deleted", [&](dval* t) { remove(t, "k1"); }},
        {"the last key deleted", [&](dval* t) { remove(t, keys(t).back()); }},
        {"an absent key deleted", [&](dval* t) { remove(t, "none"); }},
        {"a default set", [&](dval* t) { dval d = int_cell(7); ASSERT_EQ(tabl_set_default(t, &d), 1); }},
        {"bounded, then a key evicts one", [&](dval* t) { ASSERT_EQ(tabl_set_max(t, tabl_count(t)), 1); put(t, "evicting", 5); }},
        {"unbounded again, keys entered", [&](dval* t) { ASSERT_EQ(tabl_set_max(t, 0), 1); put(t, "k1", 3); put(t, "k9", 4); }},
        {"copied over itself", [&](dval* t) { dval c{}; ASSERT_EQ(tabl_copy_dval(mtx, t, &c), 1); ASSERT_EQ(dval_assign(t, &c, 0), 1); }},
        {"cleared", [&](dval* t) { ASSERT_EQ(tabl_clear(t), 1); }},
        {"filled again", [&](dval* t) { for (int i = 0; i < 5; ++i) put(t, "k" + std::to_string(i), i); }},
    };
    dval t = string_int_table();
    for (int i = 0; i < 5; ++i) put(&t, "k" + std::to_string(i), 10 + i);
    std::vector<Found> found;
    std::vector<std::string> names = {"none", "room", "evicting", "k9"};
    for (const Step& step : steps) {
        // What a lookup finds now, as the executor would keep it.
        tabl* tb = static_cast<tabl*>(dval_get_ptr(&t));
        for (const std::string& key : keys(&t)) {
            dval* v = value_of(&t, key);
            ASSERT_NE(v, nullptr) << step.what << " " << key;
            dval k = str_cell(mtx, key);
            int32_t slot = -1;
            ASSERT_EQ(tabl_find_string_key(tb, static_cast<dstr*>(dval_get_ptr(&k)), &slot, nullptr), v) << key;
            found.push_back({tb->layout, key, tabl_string_of(tb, slot), v});
            dval_free(&k);
            if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
        }
        step.apply(&t);
        SCOPED_TRACE(step.what);
        tb = static_cast<tabl*>(dval_get_ptr(&t));
        const auto* ka = static_cast<const dary*>(dval_get_ptr(&tb->keys));
        const auto* va = static_cast<const dary*>(dval_get_ptr(&tb->values));
        if (tb->view_layout == tb->layout) {
            EXPECT_EQ(tb->view_keys, dary_cells(ka) + 1);
            EXPECT_EQ(tb->view_values, dary_cells(va) + va->esize);
            EXPECT_GE(ka->used - 1, tb->count);
            EXPECT_GE(va->used - 1, tb->count);
        }
        for (const Found& f : found) {
            if (f.layout != tb->layout) continue;
            EXPECT_EQ(value_of(&t, f.key), f.cell) << f.key;
            dval k = str_cell(mtx, f.key);
            EXPECT_TRUE(tabl_same_text(f.held, static_cast<const dstr*>(dval_get_ptr(&k)))) << f.key;
            dval_free(&k);
        }
        const std::vector<std::string> now = keys(&t);
        for (const std::string& key : names) {
            dval* want = std::find(now.begin(), now.end(), key) != now.end() ? value_of(&t, key) : nullptr;
            dval k = str_cell(mtx, key);
            const auto* d = static_cast<const dstr*>(dval_get_ptr(&k));
            for (int64_t slot = -1; slot < tb->count + 3; ++slot) {
                dval* at = tabl_string_at(tb, slot, d);
                EXPECT_TRUE(at == nullptr || at == want) << key << " at " << slot;
            }
            dval_free(&k);
        }
    }
}
