// Counts in the text form of arrays (slots, cells per slot) and records (cells) come from peers
// and stored data: a count the rest of the text cannot hold, alone or together with the counts
// around it, is refused before anything is allocated at its size, while the tightest texts that
// do hold their counts still read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/mtx.h"
#include "runtime/value/dary.h"
#include "../../support/value_containers_support.h"

using namespace valuetest;

namespace {

// The process heap, recording the largest single request and the sum of all requests.
size_t g_largest = 0;
size_t g_total = 0;
void note(size_t size) {
    if (size > g_largest) g_largest = size;
    g_total += size;
}
void* recording_alloc(size_t size) {
    note(size);
    return std::malloc(size);
}
void* recording_resize(void* block, size_t size) {
    note(size);
    return std::realloc(block, size);
}
const testhooks::mtx_heap kRecordingHeap = {recording_alloc, recording_resize, std::free, [] {}};

class TextBudgetTest : public ValueTest {};

TEST_F(TextBudgetTest, CountsBeyondTheTextAreRefusedBeforeAllocating) {
    // 3,000 slots of 9,999 cells each would be some 480 MB of cells; the text holds 3,000 cells.
    const std::string big = "m3000,9999" + std::string(3000, 'A');
    // 200 arrays, each inside the prototype slot of the one before, each claiming 20,000 slots:
    // every count fits the text after it, together they would be some 64 MB of cells.
    std::string nested;
    for (int i = 0; i < 200; ++i) nested += "m20000,1";
    nested += std::string(20000, 'A');
    // The same through the first element of generic arrays.
    std::string in_elements;
    for (int i = 0; i < 200; ++i) in_elements += "om20000,1O";
    in_elements += std::string(20000, 'O');
    // Records held by generics (each body allocated on its own), nested through their first member.
    std::string records;
    for (int i = 0; i < 60; ++i) records += "op300";
    records += std::string(300, 'A');
    std::string big_records;
    for (int i = 0; i < 60; ++i) big_records += "op9997";
    struct Row {
        const char* name;
        std::string text;
        int id;
    };
    std::vector<Row> rows = {
        {"array of record slots", big, 4404},
        {"nil array's prototype", "M" + big, 4404},
        {"table's keys", "n0,-1A" + big, 4404},
        {"record member", "p1" + big, 4404},
        {"generic", "o" + big, 4404},
        {"more slots than characters", "m4,1Aa1", 4404},
        {"record slots one cell short", "m2,3p1Ap1", 4404},
        {"arrays nested in prototypes", nested, 4404},
        {"arrays nested in elements of generic arrays", in_elements, 4404},
        {"records nested in generic members", records, 4902},
        {"records larger than the text", big_records, 4902},
    };
    for (const Row& r : rows) {
        g_largest = 0;
        g_total = 0;
        testhooks::mtx_set_heap(&kRecordingHeap);
        dval d{};
        const char* end = dval_deserialize(mtx, r.text.data(), r.text.size(), &d);
        testhooks::mtx_set_heap(nullptr);
        EXPECT_EQ(end, nullptr) << r.name;
        EXPECT_EQ(top_error(), r.id) << r.name;
        EXPECT_LT(g_largest, (size_t)1 << 20) << r.name;
        EXPECT_LT(g_total, 64 * r.text.size() + ((size_t)1 << 16)) << r.name;
        estack_clear(0);
    }
}

TEST_F(TextBudgetTest, TightestTextsStillRead) {
    // One character per cell: a scalar per slot, "p" and a digit for a record's header and count.
    const std::vector<std::string> rows = {
        "m2,1AA",
        "m2,3p1Ap1A",
        "m2,2p0p0",
        "m3,5p3Ap0p3Ap0p3Ap0",
        "n0,-1Am1,1Lm1,1A",
        "p1A",
        "m2,1Oop1A",
        "p2op0op0",
    };
    for (const std::string& text : rows) {
        dval d = parse(mtx, text);
        EXPECT_EQ(show(mtx, &d), text);
    }
}

}  // namespace
