// Hash table: lookups, growth by single splits, iteration order, clearing, failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/htbl.h"
#include "runtime/mtx.h"

namespace {

std::string key_n(int i) { return "key" + std::to_string(i); }

std::vector<std::string> iteration_order(HTBLID t) {
    std::vector<std::string> keys;
    htbl_iter* it = htbl_iter_create(t);
    EXPECT_NE(it, nullptr);
    const char* key = nullptr;
    while (htbl_iter_next(it, &key, nullptr)) keys.push_back(key);
    return keys;
}

std::string joined(const std::vector<std::string>& keys) {
    std::string s;
    for (const std::string& k : keys) s += (s.empty() ? "" : " ") + k;
    return s;
}

class HtblTest : public testing::Test {
protected:
    void SetUp() override {
        testhooks::htbl_reset();
        parent_ = mtx_open("htbl_test", __LINE__);
        table_ = htbl_create(parent_);
        ASSERT_NE(table_, HTBLID_BAD);
    }
    MTXID parent_ = MTXID_BAD;
    HTBLID table_ = HTBLID_BAD;
};

// The hash multiplies by 37 and XORs (byte - 32) in unsigned 32-bit arithmetic, then reduces modulo
// 1,048,583.
TEST(HtblHash, MatchesTheDefinedFunction) {
    struct Case {
        const char* key;
        uint32_t hash;
    };
    const Case cases[] = {
        {"", 0},
        {"a", 65},                 // 'a' - 32
        {"ab", 2343},              // 65 * 37 ^ 66
        {"~", 94},
        {"\x01", 1019880},         // 1 - 32 wraps to 0xffffffe1
        {"hello world", 506336},   // the product wraps past 2^32
        {"\xff", 223},             // bytes are unsigned
    };
    for (const Case& c : cases) EXPECT_EQ(testhooks::htbl_hash(c.key), c.hash) << c.key;
}

TEST_F(HtblTest, InsertLookupReplaceDelete) {
    EXPECT_EQ(htbl_insert(table_, "alpha", 1), 1);
    EXPECT_EQ(htbl_insert(table_, "beta", 2), 1);
    EXPECT_EQ(htbl_insert(table_, "Alpha", 3), 1);  // case matters
    EXPECT_EQ(htbl_insert(table_, "alpha", 10), 1);  // replaces, counted once
    EXPECT_EQ(testhooks::htbl_get_stats(table_).keys, 3u);
    EXPECT_EQ(htbl_lookup(table_, "alpha"), 10u);
    EXPECT_EQ(htbl_lookup(table_, "Alpha"), 3u);
    EXPECT_EQ(htbl_lookup(table_, "gamma"), 0u);

    // A stored 0 looks like an absent key.
    EXPECT_EQ(htbl_insert(table_, "zero", 0), 1);
    EXPECT_EQ(htbl_lookup(table_, "zero"), 0u);

    // The data word holds a pointer whole.
    int object = 0;
    uintptr_t word = reinterpret_cast<uintptr_t>(&object);
    EXPECT_EQ(htbl_insert(table_, "ptr", word), 1);
    EXPECT_EQ(reinterpret_cast<int*>(htbl_lookup(table_, "ptr")), &object);

    EXPECT_EQ(htbl_delete(table_, "beta"), 1);
    EXPECT_EQ(htbl_delete(table_, "beta"), 0);
    EXPECT_EQ(htbl_lookup(table_, "beta"), 0u);
    EXPECT_EQ(testhooks::htbl_get_stats(table_).keys, 4u);
}

TEST_F(HtblTest, InsertNewRefusesAKeyThatIsThere) {
    EXPECT_EQ(htbl_insert_new(table_, "alpha", 1), 1);
    EXPECT_EQ(htbl_insert_new(table_, "alpha", 2), -1);  // nothing changed
    EXPECT_EQ(htbl_lookup(table_, "alpha"), 1u);
    EXPECT_EQ(htbl_insert_new(table_, "Alpha", 3), 1);
    EXPECT_EQ(testhooks::htbl_get_stats(table_).keys, 2u);
    // Entered like an insertion: the same order.
    EXPECT_EQ(iteration_order(table_), (std::vector<std::string>{"alpha", "Alpha"}));
}

TEST_F(HtblTest, TheEmptyKeyIsAKeyInBucketZero) {
    EXPECT_EQ(htbl_insert(table_, "", 7), 1);
    EXPECT_EQ(htbl_lookup(table_, ""), 7u);
    EXPECT_EQ(iteration_order(table_), std::vector<std::string>{""});
}

// Five keys per bucket are allowed; the 161st key of a new table splits bucket 0 into 0 and 32.
TEST_F(HtblTest, SplitsExactlyAtTheHundredSixtyFirstKey) {
    for (int i = 0; i < 160; ++i) ASSERT_EQ(htbl_insert(table_, key_n(i).c_str(), i + 1), 1);
    testhooks::htbl_stats s = testhooks::htbl_get_stats(table_);
    EXPECT_EQ(s.buckets, 32u);
    EXPECT_EQ(s.split, 0u);
    EXPECT_EQ(s.segments, 1u);

    ASSERT_EQ(htbl_insert(table_, key_n(160).c_str(), 161), 1);
    s = testhooks::htbl_get_stats(table_);
    EXPECT_EQ(s.buckets, 33u);
    EXPECT_EQ(s.split, 1u);
    EXPECT_EQ(s.maxp, 32u);
    EXPECT_EQ(s.segments, 2u);
    // Bucket 32 is the only bucket of the second segment, so it comes last.
    std::vector<std::string> order = iteration_order(table_);
    ASSERT_EQ(order.size(), 161u);
    std::vector<std::string> tail(order.end() - 3, order.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"key18", "key63", "key104"}));
}

// Pins the hash, the bucket address, the splits and the chain order together.
TEST_F(HtblTest, IteratesInTheGoldenOrder) {
    for (int i = 0; i < 200; ++i) ASSERT_EQ(htbl_insert(table_, key_n(i).c_str(), i), 1);
    testhooks::htbl_stats s = testhooks::htbl_get_stats(table_);
    EXPECT_EQ(s.buckets, 40u);
    EXPECT_EQ(s.split, 8u);
    const char* golden =
        "key76 key133 key77 key132 key47 key135 key46 key134 key45 key137 key44 key136 key43 key175 key42 "
        "key174 key2 key41 key54 key98 key111 key148 key162 key177 key184 key199 key1 key40 key55 key99 "
        "key110 key149 key163 key176 key185 key198 key0 key34 key96 key117 key164 key171 key182 key35 key97 "
        "key116 key165 key170 key183 key36 key58 key94 key115 key159 key166 key173 key180 key37 key59 key95 "
        "key114 key158 key167 key172 key181 key30 key92 key142 key157 key168 key193 key31 key93 key143 "
        "key156 key169 key192 key32 key49 key90 key119 key140 key155 key191 key33 key48 key91 key118 key141 "
        "key154 key190 key16 key21 key78 key83 key146 key153 key179 key197 key17 key20 key79 key82 key147 "
        "key152 key178 key196 key14 key23 key81 key144 key151 key188 key195 key15 key22 key80 key145 key150 "
        "key189 key194 key12 key25 key69 key87 key124 key139 key13 key24 key68 key86 key125 key138 key10 "
        "key27 key85 key126 key11 key26 key84 key127 key29 key65 key70 key120 key28 key64 key71 key121 key67 "
        "key72 key89 key108 key122 key66 key73 key88 key109 key123 key61 key74 key106 key131 key60 key75 "
        "key107 key130 key18 key63 key104 key9 key19 key62 key105 key8 key52 key102 key128 key7 key53 key103 "
        "key129 key6 key50 key100 key5 key51 key101 key4 key38 key56 key113 key160 key186 key3 key39 key57 "
        "key112 key161 key187";
    EXPECT_EQ(joined(iteration_order(table_)), golden);

    // A key deleted and inserted again goes to the end of its chain (bucket 0: key76, key133).
    ASSERT_EQ(htbl_delete(table_, "key76"), 1);
    ASSERT_EQ(htbl_insert(table_, "key76", 76), 1);
    std::vector<std::string> order = iteration_order(table_);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "key133");
    EXPECT_EQ(order[1], "key76");
    EXPECT_EQ(order[2], "key77");
}

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3u;
    return h;
}

// A table that fills the classic directory (32 segments of 32 buckets, 5,120 keys) keeps the classic
// order exactly, whether or not the directory may grow on; the key after that is where they part.
TEST(HtblLarge, FullClassicDirectoryKeepsTheClassicOrder) {
    std::vector<std::string> orders[2];
    for (int capped = 0; capped < 2; ++capped) {
        testhooks::htbl_set_bucket_limit(capped ? 1024 : 0);
        HTBLID t = htbl_create(MTXID_BAD);
        ASSERT_NE(t, HTBLID_BAD);
        for (int i = 0; i < 5120; ++i) ASSERT_EQ(htbl_insert(t, key_n(i).c_str(), i + 1), 1);
        testhooks::htbl_stats s = testhooks::htbl_get_stats(t);
        EXPECT_EQ(s.buckets, 1024u);
        EXPECT_EQ(s.segments, 32u);
        EXPECT_EQ(s.split, 0u);
        EXPECT_EQ(s.maxp, 1024u);
        orders[capped] = iteration_order(t);

        ASSERT_EQ(htbl_insert(t, key_n(5120).c_str(), 5121), 1);
        EXPECT_EQ(testhooks::htbl_get_stats(t).buckets, capped ? 1024u : 1026u);
        htbl_destroy(t);
    }
    testhooks::htbl_reset();
    ASSERT_EQ(orders[0].size(), 5120u);
    EXPECT_EQ(orders[0], orders[1]);
    // Fingerprint of the order an independent model of the classic algorithm gives.
    EXPECT_EQ(orders[0].front(), "key3128");
    EXPECT_EQ(orders[0].back(), "key3493");
    EXPECT_EQ(fnv1a(joined(orders[0])), 0x9dbf39e4f5b9b96fu);
}

// Many keys, with the classic 1,024-bucket limit (chains only grow past it) and with the directory
// growing on: every key is found, deletions remove exactly what they name, iteration sees each once.
TEST(HtblLarge, TenThousandKeysAllFoundThenHalfDeleted) {
    struct Case {
        uint32_t limit;  // 0: the default
        bool capped;
    };
    for (const Case& c : {Case{1024, true}, Case{0, false}}) {
        SCOPED_TRACE(c.limit);
        testhooks::htbl_set_bucket_limit(c.limit);
        HTBLID t = htbl_create(MTXID_BAD);
        ASSERT_NE(t, HTBLID_BAD);
        const int n = 10000;
        for (int i = 0; i < n; ++i) ASSERT_EQ(htbl_insert(t, key_n(i).c_str(), i + 1), 1);
        testhooks::htbl_stats s = testhooks::htbl_get_stats(t);
        EXPECT_EQ(s.keys, uint32_t(n));
        if (c.capped) {
            EXPECT_EQ(s.buckets, 1024u);
            EXPECT_EQ(s.segments, 32u);
        } else {
            EXPECT_EQ(s.buckets, uint32_t(n));  // past the classic size, one bucket per key
            EXPECT_EQ(s.segments, uint32_t(n / 32 + 1));
        }
        for (int i = 0; i < n; ++i) ASSERT_EQ(htbl_lookup(t, key_n(i).c_str()), uintptr_t(i + 1)) << i;

        for (int i = 0; i < n; i += 2) ASSERT_EQ(htbl_delete(t, key_n(i).c_str()), 1);
        EXPECT_EQ(testhooks::htbl_get_stats(t).keys, uint32_t(n / 2));
        EXPECT_EQ(testhooks::htbl_get_stats(t).buckets, s.buckets);  // never merged back
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(htbl_lookup(t, key_n(i).c_str()), i % 2 ? uintptr_t(i + 1) : 0u) << i;
        }
        std::vector<bool> seen(n, false);
        htbl_iter* it = htbl_iter_create(t);
        const char* key = nullptr;
        uintptr_t data = 0;
        int count = 0;
        while (htbl_iter_next(it, &key, &data)) {
            ASSERT_EQ(key, key_n(int(data) - 1));
            ASSERT_FALSE(seen[data - 1]);
            seen[data - 1] = true;
            ++count;
        }
        EXPECT_EQ(count, n / 2);

        // Deleted entries' room is taken again by new ones.
        for (int i = 0; i < n; i += 2) ASSERT_EQ(htbl_insert(t, key_n(i).c_str(), i + 2), 1);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(htbl_lookup(t, key_n(i).c_str()), i % 2 ? uintptr_t(i + 1) : uintptr_t(i + 2)) << i;
        }
        EXPECT_EQ(testhooks::htbl_get_stats(t).keys, uint32_t(n));
        htbl_destroy(t);
    }
    testhooks::htbl_reset();
}

// Keys from empty to far longer than any small entry, deleted and inserted again in turn.
TEST_F(HtblTest, KeysOfEveryLengthSurviveDeletionAndReuse) {
    std::vector<std::string> keys;
    for (int len = 0; len <= 600; len += 3) keys.push_back(std::string(len, char('a' + len % 26)));
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(htbl_insert(table_, keys[i].c_str(), i + 1 + round), 1);
        for (size_t i = round % 2; i < keys.size(); i += 2) ASSERT_EQ(htbl_delete(table_, keys[i].c_str()), 1);
        for (size_t i = 0; i < keys.size(); ++i) {
            uintptr_t want = (i % 2 == size_t(round % 2)) ? 0 : i + 1 + round;
            ASSERT_EQ(htbl_lookup(table_, keys[i].c_str()), want) << "round " << round << " length " << keys[i].size();
        }
    }
    EXPECT_EQ(iteration_order(table_).size(), keys.size() / 2);
}

TEST_F(HtblTest, ClearDropsEntriesAndKeepsBuckets) {
    for (int i = 0; i < 300; ++i) ASSERT_EQ(htbl_insert(table_, key_n(i).c_str(), i + 1), 1);
    testhooks::htbl_stats before = testhooks::htbl_get_stats(table_);
    ASSERT_GT(before.buckets, 32u);

    EXPECT_EQ(htbl_clear(table_), 1);
    testhooks::htbl_stats after = testhooks::htbl_get_stats(table_);
    EXPECT_EQ(after.keys, 0u);
    EXPECT_EQ(after.buckets, before.buckets);
    EXPECT_EQ(after.split, before.split);
    EXPECT_EQ(after.maxp, before.maxp);
    EXPECT_EQ(after.segments, before.segments);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(htbl_lookup(table_, key_n(i).c_str()), 0u);
    EXPECT_TRUE(iteration_order(table_).empty());

    EXPECT_EQ(htbl_insert(table_, "again", 5), 1);
    EXPECT_EQ(htbl_lookup(table_, "again"), 5u);
}

TEST_F(HtblTest, IteratorEndsAtOnceOnAnEmptyTableAndCanBeFreedEarly) {
    htbl_iter* it = htbl_iter_create(table_);
    ASSERT_NE(it, nullptr);
    const char* key = "untouched";
    uintptr_t data = 99;
    EXPECT_EQ(htbl_iter_next(it, &key, &data), 0);  // and freed
    EXPECT_STREQ(key, "untouched");
    EXPECT_EQ(data, 99u);

    htbl_insert(table_, "one", 1);
    htbl_insert(table_, "two", 2);
    it = htbl_iter_create(table_);
    EXPECT_EQ(htbl_iter_next(it, nullptr, &data), 1);  // slots are optional
    EXPECT_EQ(htbl_iter_free(it), 1);
}

TEST(HtblDeath, WrongSignatureStopsTheProgram) {
    alignas(16) static unsigned char fake[4096] = {};  // zeroed: no signature
    HTBLID bad = reinterpret_cast<HTBLID>(fake);
    EXPECT_DEATH(htbl_lookup(bad, "k"),
                 "Assertion failed: \\(\\(HTBL \\*\\) htblid\\)->signature == HTBL_SIGNATURE, file src/util/htbl");
    EXPECT_DEATH(htbl_insert(HTBLID_BAD, "k", 1), "htblid\\)->signature == HTBL_SIGNATURE");
    EXPECT_DEATH(htbl_iter_next(reinterpret_cast<htbl_iter*>(fake), nullptr, nullptr),
                 "iterid\\)->signature == HTBL_SIGNATURE");
}

TEST(HtblDeath, NullKeyStopsTheProgram) {
    HTBLID t = htbl_create(MTXID_BAD);
    ASSERT_NE(t, HTBLID_BAD);
    EXPECT_DEATH(htbl_lookup(t, nullptr), "Illegal nil pointer: file src/util/htbl");
}

// A heap that refuses the n-th request from now on.
int g_allocs_left = -1;
void* failing_alloc(size_t size) {
    if (g_allocs_left == 0) return nullptr;
    if (g_allocs_left > 0) --g_allocs_left;
    return std::malloc(size);
}
const testhooks::mtx_heap kFailingHeap = {failing_alloc, std::realloc, std::free, [] {}};

// Creation fails cleanly at every allocation step; an insert whose entry cannot be allocated
// reports 0 and leaves the table as it was.
TEST(HtblMemory, FailuresReturnNullOrZero) {
    testing::internal::CaptureStderr();  // the out-of-memory reports
    testhooks::mtx_set_heap(&kFailingHeap);
    HTBLID t = HTBLID_BAD;
    int step = 0;
    for (; t == HTBLID_BAD && step < 50; ++step) {
        g_allocs_left = step;
        t = htbl_create(MTXID_BAD);
    }
    ASSERT_NE(t, HTBLID_BAD);
    EXPECT_GT(step, 1);

    g_allocs_left = -1;
    ASSERT_EQ(htbl_insert(t, "kept", 1), 1);
    // A long key's entry is a heap block of its own, so this insert must allocate.
    const std::string lost(300, 'x');
    g_allocs_left = 0;
    EXPECT_EQ(htbl_insert(t, lost.c_str(), 2), 0);
    EXPECT_EQ(htbl_insert(t, "kept", 3), 1);  // replacing needs no memory
    g_allocs_left = -1;
    testhooks::mtx_set_heap(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Out of memory"), std::string::npos);
    EXPECT_EQ(htbl_lookup(t, lost.c_str()), 0u);
    EXPECT_EQ(htbl_lookup(t, "kept"), 3u);
    EXPECT_EQ(testhooks::htbl_get_stats(t).keys, 1u);
}

}  // namespace
