// Integrity of the message catalogue data: every block present in its stored order, complete with its
// count, numbers unique and ascending within a block, texts well formed, the terminator last.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "runtime/emi.h"

namespace {

struct Block {
    uint32_t first;
    uint32_t count;
};

// The blocks in stored order with the number of texts each holds (numbers first .. first+count-1).
const Block kBlocks[] = {
    {2900, 14}, {8500, 2},   {4300, 11}, {13500, 12}, {13600, 6},  {13700, 11}, {7100, 26}, {7800, 8},
    {7200, 15}, {14500, 28}, {14700, 4}, {14800, 6},  {14600, 13}, {15800, 3},  {15400, 1}, {3900, 8},
    {4900, 3},  {4400, 6},   {5400, 1},  {5300, 2},   {5000, 2},   {3000, 6},   {2500, 1},  {6500, 55},
    {4500, 5},  {1400, 6},   {1500, 4},  {1200, 4},   {17000, 6},  {100, 2},    {4100, 1},  {10500, 46},
    {17300, 1}, {7700, 25},  {14300, 23}, {13900, 73}, {14100, 15}, {14200, 3}, {400, 2},
};

size_t record_count() {
    size_t n = 0;
    while (emi_db[n].number != 0) ++n;
    return n;
}

TEST(EmiDb, HoldsEveryBlockCompleteInStoredOrder) {
    ASSERT_EQ(record_count(), 460u);
    uint32_t total = 0;
    for (const Block& b : kBlocks) total += b.count;
    ASSERT_EQ(total, 460u);

    size_t i = 0;
    for (const Block& b : kBlocks) {
        for (uint32_t k = 0; k < b.count; ++k, ++i) {
            ASSERT_EQ(emi_db[i].number, b.first + k) << "record " << i << " in block " << b.first;
        }
    }
    // Terminator: number 0 and an empty text.
    EXPECT_EQ(emi_db[i].number, 0u);
    ASSERT_NE(emi_db[i].text, nullptr);
    EXPECT_STREQ(emi_db[i].text, "");
}

TEST(EmiDb, NumbersAreUniqueAndRaisedButMissingOnesAreAbsent) {
    std::set<uint32_t> seen;
    for (size_t i = 0; emi_db[i].number != 0; ++i) {
        EXPECT_TRUE(seen.insert(emi_db[i].number).second) << "duplicate " << emi_db[i].number;
    }
    EXPECT_EQ(seen.count(15300u), 0u);
}

// Each text is non-empty, holds no real line break (only the stored backslash-n pair), uses the
// backslash only before "n" or "%", and every placeholder is "%" followed by a digit 1..9.
TEST(EmiDb, TextsAreWellFormedTemplates) {
    for (size_t i = 0; emi_db[i].number != 0; ++i) {
        const char* t = emi_db[i].text;
        uint32_t n = emi_db[i].number;
        ASSERT_NE(t, nullptr) << n;
        EXPECT_GT(std::strlen(t), 0u) << n;
        for (const char* p = t; *p; ++p) {
            EXPECT_NE(*p, '\n') << n;
            if (*p == '\\') {
                EXPECT_TRUE(p[1] == 'n' || p[1] == '%') << n << ": " << t;
                if (p[1]) ++p;
            } else if (*p == '%') {
                EXPECT_TRUE(p[1] >= '1' && p[1] <= '9') << n << ": " << t;
            }
        }
    }
}

const char* text_of(uint32_t n) {
    for (size_t i = 0; emi_db[i].number != 0; ++i) {
        if (emi_db[i].number == n) return emi_db[i].text;
    }
    return nullptr;
}

// Texts stored exactly, line breaks as backslash + "n" and trailing blanks included.
TEST(EmiDb, KeepsTextsVerbatim) {
    struct Case {
        uint32_t number;
        const char* text;
    };
    const Case cases[] = {
        {100, "The Tavrin interpreter has run out of mtx ids."},
        {101, "Out of memory"},
        {1203,
         "Cannot read Tavrin library.\\nLibrary file was probably updated since your interface started.\\n"
         "Please restart your interface."},
        {1500, "Unable to open file %1"},
        {4301, "%1"},
        {5400, "illegal format for ASCII-encoded Tavrin string"},
        {6552, "ESD unable to start engine. \\n%1"},
        {6523, "RFC address exceeds its maximun size of %1 bytes.\\n   (%2)."},
        {7124, "Unrecognized privilege '%1' in security rule: '%2'. Rule skipped!!"},
        {7205, "Object version already exists: %3,%4:%2:%1"},
        {10500, "Attribute '%1' of %2 is not of type '%3'."},
        {13705, "Attribute '%1' does not exist for %2."},
        {14200, "Syntax error in query request:  %1"},
        {14517, "Orvandel:  %1\\n           (Function %2, Orvandel %3, ISAM %4)."},
        {14703, "Attribute cache size too small for the active model.\\nAttribute cache size adjusted automatically."},
        {14803, "The bind record is not found.  "},
        {14805, "The index of sync_time is less than 0. "},
        {15400, "Transaction canceled: Commit not allowed because nested transaction was canceled."},
        {400, "Too many nested source inputs"},
        {401, "Cannot open source file %1"},
    };
    for (const Case& c : cases) {
        const char* t = text_of(c.number);
        ASSERT_NE(t, nullptr) << c.number;
        EXPECT_STREQ(t, c.text) << c.number;
    }
}

}  // namespace
