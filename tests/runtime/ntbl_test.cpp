// Name table: stable ids, growth, removal by moving the last entry, clearing, failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "runtime/mtx.h"
#include "runtime/ntbl.h"

namespace {

// (id, name) pairs in iteration order.
std::vector<std::pair<int, std::string>> contents(ntbl* t) {
    // Iteration ends at id 0, so no entry may carry that id. Each name is copied into a
    // std::string at once, so the result does not point into the table.
    std::vector<std::pair<int, std::string>> out;
    ntbl_iter* it = ntbl_iter_create(t);
    EXPECT_NE(it, nullptr);
    const char* name = nullptr;
    while (int id = ntbl_iter_next(it, &name, nullptr)) out.emplace_back(id, name);
    return out;
}

class NtblTest : public testing::Test {
protected:
    // The fixture object is new for each test, so ids start again at 1. A fatal failure here keeps
    // the test body from running with a null table.
    void SetUp() override {
        table_ = ntbl_create(MTXID_BAD);
        ASSERT_NE(table_, nullptr);
    }
    ntbl* table_ = nullptr;
};

// The add that finds the table full enlarges it by half, rounded down: 10 + 5 = 15, 15 + 7 = 22,
// 22 + 11 = 33, 33 + 16 = 49.
TEST_F(NtblTest, GivesIdsInOrderAndGrowsByHalf) {
    EXPECT_EQ(testhooks::ntbl_capacity(table_), 10);
    // Capacity after adding each count of names.
    const std::pair<int, int> growth[] = {{10, 10}, {11, 15}, {15, 15}, {16, 22}, {23, 33}, {34, 49}};
    int added = 0;
    for (auto [names, capacity] : growth) {
        // The counter carries over between steps, so each step adds just the missing names: going
        // from 16 to 23 adds n16 to n22.
        for (; added < names; ++added) {
            std::string name = "n" + std::to_string(added);
            ASSERT_EQ(ntbl_add(table_, name.c_str(), uintptr_t(100 + added)), added + 1);
        }
        EXPECT_EQ(testhooks::ntbl_capacity(table_), capacity) << names << " names";
    }
    std::vector<std::pair<int, std::string>> all = contents(table_);
    ASSERT_EQ(all.size(), 34u);
    for (int i = 0; i < 34; ++i) {
        EXPECT_EQ(all[i].first, i + 1);
        EXPECT_EQ(all[i].second, "n" + std::to_string(i));
        // ntbl_find gives a zero-based position, which stays one below the id as long as nothing
        // has been removed.
        EXPECT_EQ(ntbl_find(table_, all[i].second.c_str()), i);
    }
}

TEST_F(NtblTest, AddingAnExistingNameKeepsItsIdAndReplacesTheValue) {
    EXPECT_EQ(ntbl_add(table_, "alpha", 1), 1);
    EXPECT_EQ(ntbl_add(table_, "beta", 2), 2);
    // Adding a known name is an update: the id stays 1 and the count stays 2.
    EXPECT_EQ(ntbl_add(table_, "alpha", 3), 1);
    EXPECT_EQ(ntbl_get(table_, "alpha"), 3u);
    EXPECT_EQ(testhooks::ntbl_count(table_), 2);
    EXPECT_EQ(ntbl_add(table_, "Alpha", 4), 3);  // case matters

    const char* name = nullptr;
    uintptr_t value = 0;
    EXPECT_EQ(ntbl_entry(table_, 1, &name, &value), 1);
    EXPECT_STREQ(name, "alpha");
    EXPECT_EQ(value, 3u);
    // Both out-pointers may be null, which turns the call into a plain test for the id.
    EXPECT_EQ(ntbl_entry(table_, 2, nullptr, nullptr), 1);

    // Absent names and ids.
    EXPECT_EQ(ntbl_get(table_, "gamma"), 0u);
    // A failed find returns the entry count, here 3, one past the last valid position. Callers
    // must compare with the count, not with a negative value.
    EXPECT_EQ(ntbl_find(table_, "gamma"), 3);
    EXPECT_EQ(ntbl_remove(table_, "gamma"), 0);
    EXPECT_EQ(ntbl_entry(table_, 0, &name, &value), 0);
    EXPECT_EQ(ntbl_entry(table_, 4, &name, &value), 0);
}

TEST_F(NtblTest, RemovalMovesTheLastEntryIntoTheHole) {
    ntbl_add(table_, "first", 1);
    ntbl_add(table_, "second", 2);
    ntbl_add(table_, "third", 3);
    EXPECT_EQ(ntbl_remove(table_, "first"), 1);

    // "third" moves from position 2 to 0 but keeps id 3, so an id survives removals while a
    // position does not.
    EXPECT_EQ(ntbl_find(table_, "third"), 0);
    EXPECT_EQ(ntbl_find(table_, "first"), 2);  // the count: absent
    EXPECT_EQ(contents(table_), (std::vector<std::pair<int, std::string>>{{3, "third"}, {2, "second"}}));
    const char* name = nullptr;
    uintptr_t value = 0;
    EXPECT_EQ(ntbl_entry(table_, 3, &name, &value), 1);
    EXPECT_STREQ(name, "third");
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(ntbl_entry(table_, 1, &name, &value), 0);

    // Removing the last entry moves nothing; a removed name comes back with a new id.
    EXPECT_EQ(ntbl_remove(table_, "second"), 1);
    // The next id comes from a running counter, not from the count: ids 1 to 3 were given out, so
    // the returning name gets 4.
    EXPECT_EQ(ntbl_add(table_, "first", 10), 4);
    EXPECT_EQ(contents(table_), (std::vector<std::pair<int, std::string>>{{3, "third"}, {4, "first"}}));
}

TEST_F(NtblTest, ClearKeepsCapacityAndTheNextId) {
    // Twelve names force one growth, from 10 to 15, and use up ids 1 to 12. That is why the add
    // after the clear returns 13.
    for (int i = 0; i < 12; ++i) ntbl_add(table_, ("n" + std::to_string(i)).c_str(), 1);
    EXPECT_EQ(ntbl_clear(table_), 1);
    EXPECT_EQ(testhooks::ntbl_count(table_), 0);
    EXPECT_EQ(testhooks::ntbl_capacity(table_), 15);
    EXPECT_EQ(ntbl_get(table_, "n0"), 0u);
    EXPECT_TRUE(contents(table_).empty());
    EXPECT_EQ(ntbl_add(table_, "n0", 5), 13);
    EXPECT_EQ(ntbl_get(table_, "n0"), 5u);
}

TEST_F(NtblTest, IdsStayPositiveAtTheEndOfTheRange) {
    // After INT32_MAX the counter restarts at 1 instead of going negative. Id 1 is free here
    // because the table was empty when the counter was set.
    testhooks::ntbl_set_next_id(table_, INT32_MAX);
    EXPECT_EQ(ntbl_add(table_, "last", 1), INT32_MAX);
    EXPECT_EQ(ntbl_add(table_, "wrapped", 2), 1);
    const char* name = nullptr;
    ASSERT_EQ(ntbl_entry(table_, INT32_MAX, &name, nullptr), 1);
    EXPECT_STREQ(name, "last");
}

TEST_F(NtblTest, IteratorOnAnEmptyTableEndsAtOnce) {
    ntbl_iter* it = ntbl_iter_create(table_);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(ntbl_iter_next(it, nullptr, nullptr), 0);
}

TEST(NtblDeath, CallerErrorsStopTheProgram) {
    ntbl* t = ntbl_create(MTXID_BAD);
    ASSERT_NE(t, nullptr);
    // Death tests run the statement in a child process, so the table in the parent is untouched.
    // The pattern leaves the line number open.
    EXPECT_DEATH(ntbl_add(nullptr, "x", 1), "^Illegal nil pointer: file src/util/ntbl, line [0-9]+\n");
    EXPECT_DEATH(ntbl_get(t, nullptr), "^Illegal nil pointer: file src/util/ntbl, line [0-9]+\n");

    alignas(16) static unsigned char fake[256] = {};  // zeroed: no signature
    EXPECT_DEATH(ntbl_find(reinterpret_cast<ntbl*>(fake), "x"),
                 "Assertion failed: ntbl->signature == NTBL_SIGNATURE, file src/util/ntbl");
    // An iterator has its own signature field, checked against the same constant as a table's.
    EXPECT_DEATH(ntbl_iter_next(reinterpret_cast<ntbl_iter*>(fake), nullptr, nullptr),
                 "Assertion failed: ntblt->signature == NTBL_SIGNATURE");
}

// A heap that refuses every request while armed.
bool g_refuse = false;
void* refusing_alloc(size_t size) { return g_refuse ? nullptr : std::malloc(size); }
void* refusing_resize(void* block, size_t size) { return g_refuse ? nullptr : std::realloc(block, size); }
const testhooks::mtx_heap kRefusingHeap = {refusing_alloc, refusing_resize, std::free, [] {}};

// An add that cannot allocate destroys the table (its context goes away) and returns 0; creation
// under a refusing heap returns null.
TEST(NtblMemory, FailedAddDestroysTheTable) {
    testing::internal::CaptureStderr();  // the out-of-memory reports
    testhooks::mtx_set_heap(&kRefusingHeap);
    MTXID parent = mtx_open("ntbl_test", __LINE__);
    ASSERT_NE(parent, MTXID_BAD);
    ntbl* t = ntbl_create(parent);
    ASSERT_NE(t, nullptr);
    // Ten names fill the initial capacity exactly, so the next new name has to enlarge the entry
    // array.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(ntbl_add(t, ("n" + std::to_string(i)).c_str(), 1), i + 1);

    g_refuse = true;
    EXPECT_EQ(ntbl_add(t, "n0", 2), 1);        // an existing name needs no memory
    // The failed add has destroyed the table, so t must not be used from here on.
    EXPECT_EQ(ntbl_add(t, "eleventh", 1), 0);  // the entry array cannot grow
    EXPECT_EQ(ntbl_create(MTXID_BAD), nullptr);
    g_refuse = false;
    testhooks::mtx_set_heap(nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Out of memory"), std::string::npos);
}

}  // namespace
