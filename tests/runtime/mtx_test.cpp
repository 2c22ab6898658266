#include "runtime/mtx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/emi.h"
#include "runtime/estack.h"

namespace mtx_test {

std::string g_printed;  // what the default severity handlers wrote

void capture(const char* text) { g_printed += text; }

class MtxTest : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::mtx_reset();
        testhooks::estack_reset();
        testhooks::emi_reset();
        testhooks::emi_set_default_sink(capture);
        g_printed.clear();
    }
    void TearDown() override {
        testhooks::mtx_reset();
        testhooks::estack_reset();
        testhooks::emi_reset();
    }
};

MTXID open_ctx() { return mtx_open("src/test/mtx_test", __LINE__); }

TEST_F(MtxTest, IdsAreIndicesReusedNewestFreedFirst) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    MTXID c = open_ctx();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    mtx_destroy(a);
    mtx_destroy(c);
    EXPECT_EQ(testhooks::mtx_is_live(a), 0);
    EXPECT_EQ(open_ctx(), c);
    EXPECT_EQ(open_ctx(), a);
    EXPECT_EQ(open_ctx(), 3);
    EXPECT_EQ(testhooks::mtx_is_live(b), 1);
}

TEST_F(MtxTest, RecordTableGrowsPastItsFirst32Records) {
    std::vector<MTXID> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(open_ctx());
    for (int i = 0; i < 200; ++i) EXPECT_EQ(ids[i], i);
    for (MTXID id : ids) EXPECT_EQ(testhooks::mtx_is_live(id), 1);
}

TEST_F(MtxTest, DestroyReleasesTheWholeSubtree) {
    // a has children b and c (c attached last, so first in a's list); b has child d.
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    MTXID c = open_ctx();
    MTXID d = open_ctx();
    mtx_attach(a, b);
    mtx_attach(a, c);
    mtx_attach(b, d);
    for (MTXID id : {a, b, c, d}) ASSERT_NE(mtx_alloc(id, 16), nullptr);
    EXPECT_EQ(mtx_parent(d), b);
    EXPECT_EQ(mtx_parent(c), a);
    EXPECT_EQ(mtx_parent(a), MTXID_BAD);
    EXPECT_EQ(mtx_destroy(a), 1);
    for (MTXID id : {a, b, c, d}) EXPECT_EQ(testhooks::mtx_is_live(id), 0);
    // Released in the order a, c, b, d, so reopened in the reverse order.
    EXPECT_EQ(open_ctx(), d);
    EXPECT_EQ(open_ctx(), b);
    EXPECT_EQ(open_ctx(), c);
    EXPECT_EQ(open_ctx(), a);
    EXPECT_EQ(open_ctx(), 4);
}

TEST_F(MtxTest, DestroyOfAChildLeavesItsParentAndSiblings) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    MTXID c = open_ctx();
    MTXID d = open_ctx();
    mtx_attach(a, b);
    mtx_attach(a, c);
    mtx_attach(a, d);
    mtx_destroy(c);  // the middle of a's child list
    EXPECT_EQ(testhooks::mtx_is_live(b), 1);
    EXPECT_EQ(testhooks::mtx_is_live(d), 1);
    mtx_destroy(d);  // the front
    mtx_destroy(a);
    EXPECT_EQ(testhooks::mtx_is_live(b), 0);
}

TEST_F(MtxTest, ClearKeepsTheContext) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    MTXID c = open_ctx();
    mtx_attach(a, b);
    mtx_attach(b, c);
    ASSERT_NE(mtx_alloc(a, 8), nullptr);
    ASSERT_NE(mtx_alloc(a, 8), nullptr);
    ASSERT_NE(mtx_alloc(c, 8), nullptr);
    EXPECT_EQ(mtx_clear(a), 1);
    EXPECT_EQ(testhooks::mtx_is_live(a), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), 0u);
    EXPECT_EQ(testhooks::mtx_is_live(b), 0);
    EXPECT_EQ(testhooks::mtx_is_live(c), 0);
    EXPECT_EQ(open_ctx(), c);
    EXPECT_EQ(open_ctx(), b);
    // The cleared context works as before and has no children left.
    MTXID e = open_ctx();
    mtx_attach(a, e);
    ASSERT_NE(mtx_alloc(a, 8), nullptr);
    mtx_destroy(a);
    EXPECT_EQ(testhooks::mtx_is_live(e), 0);
}

TEST_F(MtxTest, AttachToSelfAndReparent) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    MTXID c = open_ctx();
    EXPECT_EQ(mtx_attach(c, c), 1);
    EXPECT_EQ(mtx_parent(c), MTXID_BAD);
    mtx_attach(a, c);
    EXPECT_EQ(mtx_attach(b, c), 1);
    EXPECT_EQ(mtx_parent(c), b);
    void* p = mtx_alloc(c, 32);
    mtx_destroy(a);  // c moved away: it survives
    EXPECT_EQ(testhooks::mtx_is_live(c), 1);
    std::memset(p, 1, 32);
    mtx_destroy(b);
    EXPECT_EQ(testhooks::mtx_is_live(c), 0);
}

TEST_F(MtxTest, OpenChildIsOpenThenAttach) {
    MTXID a = open_ctx();
    MTXID b = mtx_open_child(a, "src/test/mtx_test", __LINE__);
    MTXID c = mtx_open_child(a, "src/test/mtx_test", __LINE__);
    MTXID d = mtx_open_child(c, "src/test/mtx_test", __LINE__);
    EXPECT_EQ(mtx_parent(b), a);
    EXPECT_EQ(mtx_parent(c), a);
    EXPECT_EQ(mtx_parent(d), c);
    for (MTXID id : {b, c, d}) ASSERT_NE(mtx_alloc(id, 16), nullptr);
    // At the front of the parent's children, as an attach puts it: released in the order a, c, d, b
    // and so reopened in the reverse order.
    mtx_destroy(a);
    for (MTXID id : {a, b, c, d}) EXPECT_EQ(testhooks::mtx_is_live(id), 0);
    EXPECT_EQ(open_ctx(), b);
    EXPECT_EQ(open_ctx(), d);
    EXPECT_EQ(open_ctx(), c);
    EXPECT_EQ(open_ctx(), a);
}

TEST_F(MtxTest, ParentOfNoContext) { EXPECT_EQ(mtx_parent(MTXID_BAD), MTXID_BAD); }

// mtx_holds_only answers what the three questions it stands for answer together.
TEST_F(MtxTest, HoldsOnlyIsBlocksHeldWithoutParentOrChildren) {
    const MTXID parent = open_ctx();
    const MTXID m = open_ctx();
    const MTXID lone = open_ctx();
    void* block = mtx_alloc(m, 32);
    ASSERT_NE(block, nullptr);
    auto same = [](MTXID id, size_t blocks) {
        return mtx_holds_only(id, blocks) ==
               (mtx_blocks_held(id) == blocks && !mtx_has_children(id) && mtx_parent(id) == MTXID_BAD ? 1 : 0);
    };
    struct Step {
        const char* what;
        MTXID id;
        size_t blocks;
        int holds;
    };
    const Step alone[] = {{"empty", lone, 0, 1}, {"empty, one asked", lone, 1, 0}, {"one block", m, 1, 1},
                          {"one block, none asked", m, 0, 0}};
    for (const Step& st : alone) {
        EXPECT_EQ(mtx_holds_only(st.id, st.blocks), st.holds) << st.what;
        EXPECT_TRUE(same(st.id, st.blocks)) << st.what;
    }
    ASSERT_EQ(mtx_attach(parent, m), 1);
    EXPECT_EQ(mtx_holds_only(m, 1), 0) << "with a parent";
    EXPECT_EQ(mtx_holds_only(parent, 0), 0) << "with a child";
    EXPECT_TRUE(same(m, 1));
    EXPECT_TRUE(same(parent, 0));
    mtx_destroy(parent);
    mtx_destroy(lone);
}

TEST_F(MtxTest, BlocksAllocCopyReallocFree) {
    MTXID a = open_ctx();
    void* z = mtx_alloc(a, 0);
    ASSERT_NE(z, nullptr);
    static_cast<char*>(z)[0] = 'z';  // a usable 1-byte block
    EXPECT_EQ(testhooks::mtx_block_count(a), 1u);

    const char text[] = "hello";
    char* copy = static_cast<char*>(mtx_copy(a, text, sizeof text));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "hello");
    EXPECT_NE(copy, text);

    char* grown = static_cast<char*>(mtx_realloc(a, copy, 4096));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "hello");
    EXPECT_EQ(testhooks::mtx_block_count(a), 2u);
    EXPECT_NE(mtx_realloc(a, grown, 0), nullptr);  // size 0 is taken as 1

    // Many blocks: the block table grows; freeing in any order keeps the rest.
    std::vector<void*> blocks;
    for (int i = 0; i < 100; ++i) blocks.push_back(mtx_alloc(a, static_cast<size_t>(i)));
    EXPECT_EQ(testhooks::mtx_block_count(a), 102u);
    for (size_t i = 0; i < blocks.size(); i += 2) EXPECT_EQ(mtx_free(a, blocks[i]), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), 52u);
    for (size_t i = 1; i < blocks.size(); i += 2) EXPECT_EQ(mtx_free(a, blocks[i]), 1);
    EXPECT_EQ(mtx_free(a, z), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), 1u);
    mtx_destroy(a);
    EXPECT_EQ(mtx_dump(a), 1);
    EXPECT_EQ(mtx_dump(a, "text"), 1);
}

// Freeing or moving a block out keeps the other blocks in the order they were made: the newest stay
// at the end of the table, where the search for a block to free begins. A call that has run a long
// loop holds many blocks; the short-lived ones it frees next are then found at once instead of
// after a search through all of them.
TEST_F(MtxTest, FreeingKeepsTheNewestBlocksWhereTheSearchBegins) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    std::vector<void*> blocks;
    for (int i = 0; i < 1000; ++i) blocks.push_back(mtx_alloc(a, 16));
    EXPECT_EQ(mtx_free(a, blocks[0]), 1);
    EXPECT_EQ(mtx_move(b, a, blocks[500]), 1);
    EXPECT_EQ(mtx_free(a, blocks[998]), 1);
    void* fresh = mtx_alloc(a, 16);
    const struct {
        const void* block;
        long slot;
    } cases[] = {{blocks[1], 0}, {blocks[499], 498}, {blocks[501], 499}, {blocks[997], 995},
                 {blocks[999], 996}, {fresh, 997}, {blocks[0], -1}, {blocks[500], -1}};
    for (const auto& c : cases) EXPECT_EQ(c.slot, testhooks::mtx_block_slot(a, c.block)) << c.slot;
    EXPECT_EQ(0, testhooks::mtx_block_slot(b, blocks[500]));
    // A resized block keeps its place.
    void* grown = mtx_realloc(a, blocks[700], 100000);
    ASSERT_NE(nullptr, grown);
    EXPECT_EQ(698, testhooks::mtx_block_slot(a, grown));
    mtx_destroy(a);
    mtx_destroy(b);
}

TEST_F(MtxTest, MoveRehomesABlock) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    char* p = static_cast<char*>(mtx_copy(a, "payload", 8));
    void* other = mtx_alloc(a, 4);
    EXPECT_EQ(mtx_move(b, a, p), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), 1u);
    EXPECT_EQ(testhooks::mtx_block_count(b), 1u);
    mtx_destroy(a);
    EXPECT_STREQ(p, "payload");  // still owned (by b): ASan would catch a use after free
    EXPECT_EQ(mtx_move(b, b, p), 1);
    EXPECT_EQ(testhooks::mtx_block_count(b), 1u);
    EXPECT_EQ(mtx_free(b, p), 1);
    (void)other;
}

TEST_F(MtxTest, FreedSmallBlocksServeTheNextRequestsOfTheirSize) {
    testhooks::mtx_set_block_cache(1);
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    mtx_attach(a, b);
    // Sizes that fill their class whatever the heap's own rounding.
    const std::vector<size_t> sizes = {24, 40, 104, 504, 1000};
    std::vector<void*> small;
    for (size_t size : sizes) small.push_back(mtx_alloc(b, size));
    void* large = mtx_alloc(b, 5000);
    ASSERT_NE(large, nullptr);
    mtx_clear(a);  // b goes, and its blocks are kept
    // The same sizes again, newest kept first: each gets back a block of its own size class.
    MTXID c = open_ctx();
    for (size_t i = small.size(); i-- > 0;) {
        size_t size = sizes[i];
        auto* p = static_cast<char*>(mtx_alloc(c, size));
        ASSERT_NE(p, nullptr);
        std::memset(p, 'x', size);  // the whole size is usable
        EXPECT_EQ(p, small[i]) << size;
    }
    EXPECT_EQ(testhooks::mtx_block_count(c), small.size());
    // Kept blocks behave as any other: resized, moved, freed one by one.
    void* r = mtx_realloc(c, small[1], 3000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(static_cast<char*>(r)[39], 'x');
    MTXID d = open_ctx();
    EXPECT_EQ(mtx_move(d, c, small[0]), 1);
    EXPECT_EQ(mtx_free(d, small[0]), 1);
    EXPECT_EQ(mtx_free(c, r), 1);
    EXPECT_EQ(testhooks::mtx_block_count(c), small.size() - 2);
    mtx_destroy(c);
    mtx_destroy(d);
    mtx_destroy(a);
    // Off: every kept block goes back to the heap, and requests go to the heap again.
    EXPECT_EQ(testhooks::mtx_set_block_cache(0), 1);
    MTXID e = open_ctx();
    EXPECT_NE(mtx_alloc(e, 20), nullptr);
    mtx_destroy(e);
}

TEST_F(MtxTest, FreedChunksServeTheNextCarvingRunsOfTheirSize) {
    testhooks::mtx_set_block_cache(1);
    // More contexts than one step of the kept chunks' array holds, each cutting four blocks from
    // a chunk of its own.
    const int kContexts = 100;
    auto carve_four = [](MTXID m, char fill) {
        mtx_carve_run run = mtx_carve_begin(m, 400);
        char* first = nullptr;
        for (int i = 0; i < 4; ++i) {
            auto* p = static_cast<char*>(mtx_carve_cut(run, 100));
            if (p == nullptr) break;
            std::memset(p, fill + i, 100);
            if (i == 0) first = p;
        }
        mtx_carve_end(run);
        return first;
    };
    std::vector<char*> freed;
    {
        std::vector<MTXID> ids;
        for (int i = 0; i < kContexts; ++i) {
            ids.push_back(open_ctx());
            freed.push_back(carve_four(ids.back(), 'a'));
            ASSERT_NE(freed.back(), nullptr);
        }
        for (MTXID m : ids) mtx_destroy(m);  // their chunks are kept
    }
    // Contexts carving again take the kept chunks, the last freed first, and cut them as new.
    std::vector<MTXID> again;
    for (int i = 0; i < kContexts; ++i) {
        again.push_back(open_ctx());
        char* first = carve_four(again.back(), 'k');
        EXPECT_EQ(first, freed[kContexts - 1 - i]) << i;
    }
    for (int i = 0; i < kContexts; ++i) {
        const char* first = freed[kContexts - 1 - i];
        // (The blocks of a run lie side by side.)
        for (int b = 0; b < 4; ++b) EXPECT_EQ(first[b * mtx_carve_need(100) + 99], 'k' + b) << i;
    }
    for (MTXID m : again) mtx_destroy(m);
    EXPECT_EQ(testhooks::mtx_set_block_cache(0), 1);
}

// A small carved block freed from the chunk its context cuts from serves the next carving of its
// size class at once (a free list per class); larger ones do not, nor do the freed blocks of a
// chunk the context no longer cuts from, and the blocks kept so are no blocks of the context.
TEST_F(MtxTest, FreedSmallCarvedBlocksServeTheNextCarvingsOfTheirSize) {
    testhooks::mtx_set_block_cache(1);
    MTXID a = open_ctx();
    auto* keep = static_cast<char*>(mtx_carve(a, 24));
    auto* small = static_cast<char*>(mtx_carve(a, 24));
    auto* mid = static_cast<char*>(mtx_carve(a, MTX_SPARE_LARGEST));
    ASSERT_TRUE(keep && small && mid);
    std::memset(keep, 'k', 24);
    EXPECT_EQ(testhooks::mtx_block_count(a), 3u);
    EXPECT_EQ(mtx_free(a, small), 1);
    EXPECT_EQ(mtx_free(a, mid), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), 1u);
    // Same class (16 bytes of the chunk in each), the newest freed first.
    struct again_case {
        size_t size;
        char* want;
    };
    for (const again_case& c : {again_case{17, small}, again_case{MTX_SPARE_LARGEST - 7, mid}}) {
        auto* p = static_cast<char*>(mtx_carve(a, c.size));
        EXPECT_EQ(p, c.want) << c.size;
        std::memset(p, 'n', c.size);  // all of it usable (ASan checks)
    }
    EXPECT_EQ(testhooks::mtx_block_count(a), 3u);
    // A larger block is not kept so (a context of its own: its first chunk holds it).
    MTXID l = open_ctx();
    auto* large = static_cast<char*>(mtx_carve(l, MTX_SPARE_LARGEST + 1));
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(mtx_free(l, large), 1);
    EXPECT_NE(mtx_carve(l, MTX_SPARE_LARGEST + 1), large);
    mtx_destroy(l);
    EXPECT_EQ(keep[23], 'k');
    // A block taken again is one of the context's like any other: freed, resized, moved.
    EXPECT_EQ(mtx_free(a, small), 1);
    auto* again = static_cast<char*>(mtx_carve(a, 20));
    EXPECT_EQ(again, small);
    auto* grown = static_cast<char*>(mtx_realloc(a, again, 400));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(mtx_carve(a, 24), small);  // the resize freed it once more
    // The context moves on to a new chunk: what it freed in the old one is not taken again.
    auto* old = static_cast<char*>(mtx_carve(a, 40));
    EXPECT_EQ(mtx_free(a, old), 1);
    std::vector<void*> filler;
    for (int i = 0; i < 40; ++i) filler.push_back(mtx_carve(a, 200));
    for (int i = 0; i < 20; ++i) EXPECT_NE(mtx_carve(a, 40), old);
    const size_t held = testhooks::mtx_block_count(a);
    for (void* p : filler) EXPECT_EQ(mtx_free(a, p), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), held - filler.size());
    mtx_destroy(a);
    // An idle engine gives the memory back: nothing is kept for a context that is gone.
    mtx_give_back();
    MTXID b = open_ctx();
    EXPECT_EQ(testhooks::mtx_block_count(b), 0u);
    EXPECT_NE(mtx_carve(b, 24), nullptr);
    mtx_destroy(b);
    EXPECT_EQ(testhooks::mtx_set_block_cache(0), 1);
}

TEST_F(MtxTest, ChildOpenedForCarvingTakesTheChunkOfItsRun) {
    // With chunks kept or not, and with room asked for or none: a child like any other, whose run
    // then carves as a run begun on a plain child would (from the kept chunk, when there is one).
    for (int cache : {1, 0}) {
        for (size_t bytes : {size_t{400}, size_t{0}}) {
            testhooks::mtx_set_block_cache(cache);
            MTXID old = open_ctx();
            mtx_carve_run run = mtx_carve_begin(old, 400);
            char* kept = static_cast<char*>(mtx_carve_cut(run, 100));
            mtx_carve_end(run);
            ASSERT_NE(kept, nullptr);
            mtx_destroy(old);  // its chunk is kept while the cache is on
            MTXID parent = open_ctx();
            MTXID c = mtx_open_child_carving(parent, "src/test/mtx_test", __LINE__, bytes);
            ASSERT_NE(c, MTXID_BAD);
            EXPECT_EQ(mtx_parent(c), parent);
            EXPECT_EQ(mtx_blocks_held(c), 0u);
            // Asked for room, the child took the kept chunk at once: a sibling carving now finds it
            // only when the child was asked for none.
            MTXID sibling = open_ctx();
            run = mtx_carve_begin(sibling, 400);
            char* sibling_block = static_cast<char*>(mtx_carve_cut(run, 100));
            mtx_carve_end(run);
            ASSERT_NE(sibling_block, nullptr);
            if (cache) {
                EXPECT_EQ(sibling_block == kept, bytes == 0) << bytes;
            }
            run = mtx_carve_begin(c, 400);
            std::vector<char*> cut;
            for (int i = 0; i < 4; ++i) {
                cut.push_back(static_cast<char*>(mtx_carve_cut(run, 100)));
                ASSERT_NE(cut.back(), nullptr);
                std::memset(cut.back(), 'a' + i, 100);
            }
            mtx_carve_end(run);
            if (cache && bytes != 0) {
                EXPECT_EQ(cut[0], kept);
            }
            for (int i = 1; i < 4; ++i)
                EXPECT_EQ(cut[i], cut[0] + mtx_carve_need(100) * i) << cache << " " << bytes;
            EXPECT_EQ(mtx_free(c, cut[1]), 1);
            mtx_destroy(parent);  // the child with it
            EXPECT_EQ(testhooks::mtx_is_live(c), 0);
            mtx_destroy(sibling);
        }
    }
}

TEST_F(MtxTest, CarvedBlocksAreBlocksOfTheirContextLikeAnyOther) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    // Sizes 0 (taken as 1) to 300, and one too large to carve; each filled with its own byte.
    std::vector<char*> blocks;
    std::vector<size_t> sizes;
    for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{40}, size_t{300},
                        size_t{5000}}) {
        for (int k = 0; k < 30; ++k) {
            auto* p = static_cast<char*>(mtx_carve(a, size));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            const size_t usable = size ? size : 1;
            std::memset(p, (int)(blocks.size() % 251), usable);
            blocks.push_back(p);
            sizes.push_back(usable);
        }
    }
    EXPECT_EQ(testhooks::mtx_block_count(a), blocks.size());
    auto intact = [&](size_t i) {
        for (size_t k = 0; k < sizes[i]; ++k)
            if (blocks[i][k] != (char)(i % 251)) return false;
        return true;
    };
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_TRUE(intact(i)) << i;  // no block overlaps another

    // Freed, resized (the contents kept, larger or smaller), moved to another context one by one.
    EXPECT_EQ(mtx_free(a, blocks[3]), 1);
    auto* grown = static_cast<char*>(mtx_realloc(a, blocks[200], 4000));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[sizes[200] - 1], (char)(200 % 251));
    grown[3999] = 'g';
    auto* shrunk = static_cast<char*>(mtx_realloc(a, blocks[201], 2));
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(shrunk[1], (char)(201 % 251));
    EXPECT_EQ(mtx_move(b, a, blocks[100]), 1);
    EXPECT_EQ(mtx_move(b, a, grown), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), blocks.size() - 3);
    EXPECT_EQ(testhooks::mtx_block_count(b), 2u);
    // The moved blocks outlive the context they were cut in (ASan would catch a use after free).
    mtx_destroy(a);
    EXPECT_TRUE(intact(100));
    EXPECT_EQ(grown[3999], 'g');
    EXPECT_EQ(mtx_free(b, blocks[100]), 1);
    // A cleared context carves again.
    mtx_clear(b);
    auto* again = static_cast<char*>(mtx_carve(b, 24));
    ASSERT_NE(again, nullptr);
    std::memset(again, 1, 24);
    mtx_destroy(b);
}

TEST_F(MtxTest, BlocksCarvedThroughARunAreCarvedBlocksLikeAnyOther) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    // Enough blocks for many chunks and a block table grown past its reservation; sizes 0 and
    // 600 take the slow way (taken as 1, and allocated on its own).
    const size_t sizes[] = {1, 16, 24, 40, 0, 100, 512, 600, 33};
    std::vector<char*> blocks;
    std::vector<size_t> lengths;
    mtx_carve_run run = mtx_carve_begin(a, 2000);
    for (int i = 0; i < 900; ++i) {
        const size_t size = sizes[i % 9];
        auto* p = static_cast<char*>(mtx_carve_cut(run, size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        const size_t usable = size ? size : 1;
        std::memset(p, (int)(blocks.size() % 251), usable);
        blocks.push_back(p);
        lengths.push_back(usable);
    }
    mtx_carve_end(run);
    // Ordinary carving goes on from where the run left off.
    auto* after = static_cast<char*>(mtx_carve(a, 24));
    ASSERT_NE(after, nullptr);
    std::memset(after, 7, 24);
    EXPECT_EQ(testhooks::mtx_block_count(a), blocks.size() + 1);
    auto intact = [&](size_t i) {
        for (size_t k = 0; k < lengths[i]; ++k)
            if (blocks[i][k] != (char)(i % 251)) return false;
        return true;
    };
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_TRUE(intact(i)) << i;
    EXPECT_EQ(mtx_free(a, blocks[10]), 1);
    auto* grown = static_cast<char*>(mtx_realloc(a, blocks[11], 3000));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[lengths[11] - 1], (char)(11 % 251));
    EXPECT_EQ(mtx_move(b, a, blocks[12]), 1);
    mtx_destroy(a);
    EXPECT_TRUE(intact(12));
    EXPECT_EQ(mtx_free(b, blocks[12]), 1);
    // A run on a cleared context, and one that cuts nothing.
    mtx_clear(b);
    mtx_carve_run empty = mtx_carve_begin(b, 0);
    mtx_carve_end(empty);
    EXPECT_EQ(testhooks::mtx_block_count(b), 0u);
    mtx_destroy(b);
}

using MtxDeathTest = MtxTest;

TEST_F(MtxDeathTest, CarvedBlocksAreCheckedAsAnyOther) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    void* p = mtx_carve(a, 8);
    EXPECT_DEATH(
        {
            mtx_free(a, p);
            mtx_free(a, p);
        },
        "^Assertion failed: file src/util/mtx, line [0-9]+\n");
    EXPECT_DEATH(mtx_free(b, p), "^Assertion failed: file src/util/mtx, line [0-9]+\n");
#if defined(__SANITIZE_ADDRESS__)
    // A write just past a carved block, or into one freed, is caught.
    auto* q = static_cast<char*>(mtx_carve(a, 20));
    EXPECT_DEATH(q[20] = 1, "AddressSanitizer");
    mtx_free(a, q);
    EXPECT_DEATH(q[0] = 1, "AddressSanitizer");
    // So is one past a block carved through a run.
    mtx_carve_run run = mtx_carve_begin(a, 64);
    auto* r = static_cast<char*>(mtx_carve_cut(run, 20));
    mtx_carve_end(run);
    r[19] = 1;
    EXPECT_DEATH(r[20] = 1, "AddressSanitizer");
#endif
}

// A carved block handed to a context that does not own it, or no longer: freed, moved out, or
// released with the context's clear (the entries of the context's chunks are then free again).
TEST_F(MtxDeathTest, CarvedBlocksOwnedThroughTheirChunkAreChecked) {
    const char fails[] = "^Assertion failed: file src/util/mtx, line [0-9]+\n";
    testhooks::mtx_set_block_cache(1);  // chunks kept for reuse (below): the same memory again
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    std::vector<void*> p;
    for (int i = 0; i < 40; ++i) p.push_back(mtx_carve(a, 8));  // two chunks
    ASSERT_EQ(mtx_move(b, a, p[1]), 1);
    EXPECT_DEATH(mtx_free(a, p[1]), fails);
    EXPECT_DEATH(mtx_realloc(a, p[1], 100), fails);
    EXPECT_DEATH(mtx_move(b, a, p[1]), fails);
    ASSERT_EQ(mtx_free(a, p[2]), 1);
    EXPECT_DEATH(mtx_realloc(a, p[2], 4), fails);
    EXPECT_DEATH(mtx_move(b, a, p[2]), fails);
    EXPECT_DEATH(mtx_free(b, p[3]), fails);
    // Resized: the carved block is gone, the new one is a block of its own.
    void* grown = mtx_realloc(a, p[4], 600);
    ASSERT_NE(grown, nullptr);
    EXPECT_DEATH(mtx_free(a, p[4]), fails);
    // Cleared, then carving again, from chunks that may be the same memory (kept for reuse) cut
    // into blocks lying elsewhere: what was left of the former headers is not taken for a block.
    mtx_clear(a);
    std::vector<void*> q;
    for (int i = 0; i < 40; ++i) q.push_back(mtx_carve(a, 72));
    EXPECT_DEATH(mtx_free(a, p[0]), fails);
    EXPECT_DEATH(mtx_free(a, p[39]), fails);
    EXPECT_DEATH(mtx_free(a, nullptr), fails);
    // The block moved out before the clear is b's, and stays so.
    EXPECT_EQ(mtx_free(b, p[1]), 1);
    for (void* x : q) EXPECT_EQ(mtx_free(a, x), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), 0u);
}

TEST_F(MtxDeathTest, CallerErrorsStopTheProcess) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    void* p = mtx_alloc(a, 8);
    EXPECT_DEATH(
        {
            mtx_free(a, p);
            mtx_free(a, p);
        },
        "^Assertion failed: file src/util/mtx, line [0-9]+\n");
    EXPECT_DEATH(mtx_free(b, p), "^Assertion failed: file src/util/mtx, line [0-9]+\n");
    EXPECT_DEATH(mtx_realloc(b, p, 16), "^Assertion failed: file src/util/mtx, line [0-9]+\n");
    EXPECT_DEATH(mtx_move(a, b, p), "^Assertion failed: file src/util/mtx, line [0-9]+\n");
    EXPECT_DEATH(mtx_copy(a, "x", 0), "Assertion failed: size > 0, file src/util/mtx");
}

TEST_F(MtxDeathTest, DeadIdsAndCyclesAreRefused) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    MTXID c = open_ctx();
    mtx_attach(a, b);
    mtx_attach(b, c);
    EXPECT_DEATH(mtx_attach(c, a), "Assertion failed: child is not an ancestor of parent, file src/util/mtx");
    EXPECT_DEATH(mtx_attach(b, a), "Assertion failed: child is not an ancestor of parent, file src/util/mtx");
    MTXID d = open_ctx();
    mtx_destroy(d);
    const char live[] = "Assertion failed: is_live\\(id\\), file src/util/mtx";
    EXPECT_DEATH(mtx_alloc(d, 1), live);
    EXPECT_DEATH(mtx_destroy(d), live);
    EXPECT_DEATH(mtx_clear(MTXID_BAD), live);
    EXPECT_DEATH(mtx_attach(a, d), live);
    EXPECT_DEATH(mtx_open_child(d, "src/test/mtx_test", __LINE__), live);
    EXPECT_DEATH(mtx_parent(-1), live);
    EXPECT_DEATH(mtx_alloc(4711, 1), live);
}

// A small block resized to another class takes a kept block of that class, and its own is kept in
// turn: contexts whose arrays grow by resizing (a small table filled, then dropped) then cycle
// through the kept blocks instead of filling the class they grow into with blocks no request takes.
TEST_F(MtxTest, ResizedSmallBlocksTradePlacesWithKeptBlocks) {
    testhooks::mtx_set_block_cache(1);
    MTXID a = open_ctx();
    void* kept = mtx_alloc(a, 200);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(mtx_free(a, kept), 1);  // kept for the next block of its class
    // (Sizes that fill their class whatever the heap's own rounding.)
    char text[24] = "resized";
    auto* small = static_cast<char*>(mtx_copy(a, text, sizeof text));
    ASSERT_NE(small, nullptr);
    auto* grown = static_cast<char*>(mtx_realloc(a, small, 200));
    EXPECT_EQ(grown, kept);
    EXPECT_STREQ(grown, "resized");
    std::memset(grown, 'y', 200);  // the whole size is usable
    EXPECT_EQ(mtx_alloc(a, 24), small);  // and the old block is kept in its place
    EXPECT_EQ(testhooks::mtx_block_count(a), 2u);
    // Rounds of a context made, grown and dropped settle on the same blocks once every class they
    // pass through holds one.
    std::vector<std::vector<void*>> rounds;
    for (int round = 0; round < 4; ++round) {
        MTXID b = open_ctx();
        void* p = mtx_alloc(b, 24);
        void* q = mtx_realloc(b, p, 104);
        void* r = mtx_realloc(b, q, 504);
        ASSERT_NE(r, nullptr);
        rounds.push_back({p, q, r});
        mtx_destroy(b);
    }
    EXPECT_EQ(rounds[2], rounds[3]);
    mtx_destroy(a);
    EXPECT_EQ(testhooks::mtx_set_block_cache(0), 1);
}

// A heap that refuses requests on demand and counts what it was asked.
struct FailingHeap {
    static inline int refuse = 0;  // number of requests still to refuse
    static inline int trims = 0;
    static inline int allocs = 0;
    static inline int releases = 0;
    static inline void* last = nullptr;  // what alloc gave last
    static void* alloc(size_t n) {
        ++allocs;
        return last = refuse > 0 && refuse-- > 0 ? nullptr : std::malloc(n);
    }
    static void* resize(void* p, size_t n) { return refuse > 0 && refuse-- > 0 ? nullptr : std::realloc(p, n); }
    static void release(void* p) {
        ++releases;
        std::free(p);
    }
    static void trim() { ++trims; }
    static constexpr testhooks::mtx_heap kHeap = {alloc, resize, release, trim};
};

std::vector<int> g_first_try_seen;
int g_handler_answers = 0;  // how many times the handler still asks for another try

int oom_handler() {
    g_first_try_seen.push_back(mtx_oom_first_try());
    return g_handler_answers > 0 && g_handler_answers-- > 0 ? 1 : 0;
}

class MtxOomTest : public MtxTest {
protected:
    void SetUp() override {
        MtxTest::SetUp();
        testhooks::mtx_set_heap(&FailingHeap::kHeap);
        FailingHeap::refuse = 0;
        FailingHeap::trims = 0;
        FailingHeap::allocs = 0;
        FailingHeap::releases = 0;
        g_first_try_seen.clear();
        g_handler_answers = 0;
    }
};

TEST_F(MtxOomTest, HandlerGivesUp) {
    MTXID a = open_ctx();
    ASSERT_NE(mtx_alloc(a, 1), nullptr);  // the block table exists
    mtx_set_oom_handler(oom_handler);
    FailingHeap::refuse = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mtx_alloc(a, 64), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Out of memory\n");
    EXPECT_EQ(g_printed, "Out of memory\n");  // message 101, printed from the error stack
    EXPECT_EQ(estack_top(), nullptr);
    EXPECT_EQ(g_first_try_seen, std::vector<int>{1});
    EXPECT_EQ(testhooks::mtx_block_count(a), 1u);
}

TEST_F(MtxOomTest, NoHandlerGivesUpAtOnce) {
    MTXID a = open_ctx();
    FailingHeap::refuse = 1;  // the first block table
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mtx_alloc(a, 64), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Out of memory\n");
    EXPECT_EQ(g_printed, "Out of memory\n");
    EXPECT_NE(mtx_alloc(a, 8), nullptr);  // the next request is served
}

TEST_F(MtxOomTest, HandlerRetriesUntilTheHeapGives) {
    MTXID a = open_ctx();
    mtx_set_oom_handler(oom_handler);
    FailingHeap::refuse = 3;  // the first request and two retries
    g_handler_answers = 5;
    void* p = mtx_alloc(a, 64);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(g_first_try_seen, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(g_printed, "");
    EXPECT_EQ(testhooks::mtx_block_count(a), 1u);
    // A new failure starts a new series.
    FailingHeap::refuse = 1;
    g_first_try_seen.clear();
    EXPECT_NE(mtx_alloc(a, 8), nullptr);
    EXPECT_EQ(g_first_try_seen, std::vector<int>{1});
}

TEST_F(MtxOomTest, FailFastAsksNoHandler) {
    MTXID a = open_ctx();
    ASSERT_NE(mtx_alloc(a, 1), nullptr);
    mtx_set_oom_handler(oom_handler);
    g_handler_answers = 5;  // it would have the request retried
    mtx_oom_fail_fast_begin();
    mtx_oom_fail_fast_begin();
    mtx_oom_fail_fast_end();  // nested: still on
    FailingHeap::refuse = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mtx_alloc(a, 64), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Out of memory\n");
    EXPECT_TRUE(g_first_try_seen.empty());
    mtx_oom_fail_fast_end();
    FailingHeap::refuse = 1;
    EXPECT_NE(mtx_alloc(a, 64), nullptr);  // outside, the handler has it retried
    EXPECT_EQ(g_first_try_seen, std::vector<int>{1});
}

TEST_F(MtxOomTest, FailedReallocKeepsTheOldBlock) {
    MTXID a = open_ctx();
    char* p = static_cast<char*>(mtx_copy(a, "keep", 5));
    FailingHeap::refuse = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mtx_realloc(a, p, 1 << 20), nullptr);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_printed, "Out of memory\n");
    EXPECT_STREQ(p, "keep");
    EXPECT_EQ(testhooks::mtx_block_count(a), 1u);
    EXPECT_EQ(mtx_free(a, p), 1);
}

TEST_F(MtxOomTest, FailedMoveLeavesTheBlockInItsSource) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    void* p = mtx_alloc(a, 8);
    FailingHeap::refuse = 1;  // b's first block table
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mtx_move(b, a, p), 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testhooks::mtx_block_count(a), 1u);
    EXPECT_EQ(testhooks::mtx_block_count(b), 0u);
    EXPECT_EQ(mtx_free(a, p), 1);
}

TEST_F(MtxOomTest, OpenFailsWithoutARecordTable) {
    FailingHeap::refuse = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open_ctx(), MTXID_BAD);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(open_ctx(), 0);
}

TEST_F(MtxOomTest, SmallBlockTablesStayWithARecycledRecord) {
    struct Case {
        int blocks;
        int releases;  // on destroy: the blocks, and the block table when it grew past 41 slots
    };
    const Case cases[] = {{20, 20}, {28, 28}, {29, 30}, {43, 44}};  // tables of 28, 28, 42, 63 slots
    for (const Case& c : cases) {
        MTXID a = open_ctx();
        for (int i = 0; i < c.blocks; ++i) ASSERT_NE(mtx_alloc(a, 1), nullptr);
        FailingHeap::releases = 0;
        mtx_destroy(a);
        EXPECT_EQ(FailingHeap::releases, c.releases) << c.blocks;
        // A kept table serves the next owner of the record without a new allocation.
        EXPECT_EQ(open_ctx(), a);
        FailingHeap::allocs = 0;
        ASSERT_NE(mtx_alloc(a, 1), nullptr);
        EXPECT_EQ(FailingHeap::allocs, c.releases == c.blocks ? 1 : 2) << c.blocks;
        mtx_destroy(a);
    }
}

TEST_F(MtxOomTest, HeapIsCompactedOnceEvery5001Destroys) {
    for (int i = 0; i < 5000; ++i) mtx_destroy(open_ctx());
    EXPECT_EQ(FailingHeap::trims, 0);
    mtx_destroy(open_ctx());
    EXPECT_EQ(FailingHeap::trims, 1);
    for (int i = 0; i < 5001; ++i) mtx_destroy(open_ctx());
    EXPECT_EQ(FailingHeap::trims, 2);
}

TEST_F(MtxOomTest, GivingBackTrimsTheHeapAtOnceAndRestartsTheCount) {
    MTXID a = open_ctx();
    ASSERT_NE(mtx_alloc(a, 40), nullptr);
    mtx_destroy(a);
    mtx_give_back();
    EXPECT_EQ(FailingHeap::trims, 1);
    for (int i = 0; i < 5000; ++i) mtx_destroy(open_ctx());
    EXPECT_EQ(FailingHeap::trims, 1);
    mtx_destroy(open_ctx());
    EXPECT_EQ(FailingHeap::trims, 2);
}

TEST_F(MtxOomTest, CarvedBlocksShareChunksThatGoBackWithTheirLastBlock) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    // Both block tables made first (a's grows by resizing, b's stays small and stays with b's
    // record): what the heap is asked for below are the chunks.
    ASSERT_EQ(mtx_reserve(a, 200), 1);
    ASSERT_EQ(mtx_reserve(b, 1), 1);
    const int allocs = FailingHeap::allocs;
    const int releases = FailingHeap::releases;
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) blocks.push_back(mtx_carve(a, 24));
    const int chunks = FailingHeap::allocs - allocs;
    EXPECT_GT(chunks, 1);
    EXPECT_LT(chunks, 10);  // not a request per block
    EXPECT_EQ(mtx_move(b, a, blocks[0]), 1);
    mtx_destroy(a);
    // Every chunk but the one b's block was cut from, and a's large block table.
    EXPECT_EQ(FailingHeap::releases - releases, chunks - 1 + 1);
    mtx_destroy(b);
    EXPECT_EQ(FailingHeap::releases - releases, chunks + 1);
    // A chunk the heap refuses: the request fails as mtx_alloc's does.
    MTXID c = open_ctx();
    ASSERT_NE(mtx_alloc(c, 1), nullptr);
    FailingHeap::refuse = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mtx_carve(c, 24), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Out of memory\n");
    EXPECT_EQ(testhooks::mtx_block_count(c), 1u);
    EXPECT_NE(mtx_carve(c, 24), nullptr);
    mtx_destroy(c);
}

// The layout of carved blocks: each lies 16-byte aligned right after its 8-byte header, the first
// of a chunk right after the chunk's own header, and blocks cut one after another take
// mtx_carve_need bytes each. Under AddressSanitizer only the blocks themselves are addressable.
TEST_F(MtxOomTest, CarvedBlocksLieAlignedSideBySide) {
    const size_t needs[][2] = {{1, 16}, {8, 16}, {9, 32}, {17, 32}, {24, 32}, {25, 48}, {40, 48}, {41, 64}, {512, 528}};
    for (const auto& n : needs) EXPECT_EQ(mtx_carve_need(n[0]), n[1]) << n[0];
    for (size_t size = 1; size <= MTX_CARVE_LARGEST; ++size) {
        SCOPED_TRACE(size);
        MTXID a = open_ctx();
        ASSERT_EQ(mtx_reserve(a, 64), 1);
        const int allocs = FailingHeap::allocs;
        auto* first = static_cast<char*>(mtx_carve(a, size));
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(FailingHeap::allocs, allocs + 1);  // its chunk
        EXPECT_EQ(first, static_cast<char*>(FailingHeap::last) + 16);
        char* prev = first;
        for (int i = 0; i < 8; ++i) {
            auto* p = static_cast<char*>(mtx_carve(a, size));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            std::memset(p, 'x', size);
            // Next in the same chunk, or first in a new one.
            if (p != static_cast<char*>(FailingHeap::last) + 16) {
                EXPECT_EQ(p - prev, (ptrdiff_t)mtx_carve_need(size));
            }
#if defined(MTX_ASAN)
            EXPECT_TRUE(__asan_address_is_poisoned(p - 8));
            EXPECT_EQ(__asan_region_is_poisoned(p, size), nullptr);
            EXPECT_TRUE(__asan_address_is_poisoned(p + size));
#endif
            prev = p;
        }
        mtx_destroy(a);
    }
}

// The clear releases the blocks a context owns through its chunks a chunk at a time. Whatever was
// freed, resized or moved in or out before, each chunk goes back with its last block and no
// sooner (the sanitizer catches a chunk freed under a live block; the heap's count one kept past
// its last), and each released block is poisoned.
TEST_F(MtxOomTest, ClearGivesEachChunkBackWithItsLastBlock) {
    struct Block {
        char* p;
        size_t size;
        char fill;
    };
    struct Harness {
        MTXID a, b, child;
        std::vector<Block> in_a, in_b;
        char next_fill = 1;
        Block make(char* p, size_t size) {
            Block k{p, size, next_fill++};
            std::memset(p, k.fill, size);
            return k;
        }
        void carve(MTXID id, int n, std::vector<size_t> sizes) {
            for (int i = 0; i < n; ++i) {
                const size_t size = sizes[(size_t)i % sizes.size()];
                auto* p = static_cast<char*>(mtx_carve(id, size));
                ASSERT_NE(p, nullptr);
                (id == b ? in_b : in_a).push_back(make(p, size));
            }
        }
        void alloc(size_t size) { in_a.push_back(make(static_cast<char*>(mtx_alloc(a, size)), size)); }
        void free_at(size_t i) {
            ASSERT_EQ(mtx_free(a, in_a[i].p), 1);
            in_a.erase(in_a.begin() + (ptrdiff_t)i);
        }
        void resize_at(size_t i, size_t size) {
            auto* p = static_cast<char*>(mtx_realloc(a, in_a[i].p, size));
            ASSERT_NE(p, nullptr);
            for (size_t k = 0; k < std::min(size, in_a[i].size); ++k) ASSERT_EQ(p[k], in_a[i].fill);
            in_a[i] = make(p, size);
        }
        void move_out(size_t i) {
            ASSERT_EQ(mtx_move(b, a, in_a[i].p), 1);
            in_b.push_back(in_a[i]);
            in_a.erase(in_a.begin() + (ptrdiff_t)i);
        }
        void free_in_b(size_t i) {
            ASSERT_EQ(mtx_free(b, in_b[i].p), 1);
            in_b.erase(in_b.begin() + (ptrdiff_t)i);
        }
        void move_in(size_t i) {
            ASSERT_EQ(mtx_move(a, b, in_b[i].p), 1);
            in_a.push_back(in_b[i]);
            in_b.erase(in_b.begin() + (ptrdiff_t)i);
        }
        void run(int n, std::vector<size_t> sizes) {
            mtx_carve_run r = mtx_carve_begin(a, (size_t)n * 32);
            for (int i = 0; i < n; ++i) {
                const size_t size = sizes[(size_t)i % sizes.size()];
                auto* p = static_cast<char*>(mtx_carve_cut(r, size));
                ASSERT_NE(p, nullptr);
                in_a.push_back(make(p, size));
            }
            mtx_carve_end(r);
        }
        static void intact(const std::vector<Block>& blocks) {
            for (const Block& k : blocks)
                for (size_t i = 0; i < k.size; ++i) ASSERT_EQ(k.p[i], k.fill);
        }
    };
    const std::vector<size_t> mixed = {1, 24, 100, 512, 17, 8, 40};
    struct Case {
        const char* name;
        void (*ops)(Harness&, const std::vector<size_t>&);
    };
    const Case cases[] = {
        {"cut in order", [](Harness& h, const std::vector<size_t>& m) { h.carve(h.a, 120, m); }},
        {"largest blocks only", [](Harness& h, const std::vector<size_t>&) { h.carve(h.a, 40, {512}); }},
        {"blocks of their own between",
         [](Harness& h, const std::vector<size_t>& m) {
             for (int i = 0; i < 12; ++i) {
                 h.carve(h.a, 7, m);
                 h.alloc(30);
             }
         }},
        {"one freed in the middle",
         [](Harness& h, const std::vector<size_t>& m) {
             h.carve(h.a, 60, m);
             h.free_at(20);
         }},
        {"the last one freed",
         [](Harness& h, const std::vector<size_t>& m) {
             h.carve(h.a, 60, m);
             h.free_at(59);
         }},
        {"a block of its own freed in the middle",
         [](Harness& h, const std::vector<size_t>& m) {
             h.carve(h.a, 30, m);
             h.alloc(30);
             h.carve(h.a, 30, m);
             h.free_at(30);
         }},
        {"the last one freed into a hole between blocks of its own",
         [](Harness& h, const std::vector<size_t>&) {
             // One chunk: F, two blocks of their own, X, T; freeing the second puts T before X.
             h.carve(h.a, 1, {8});
             h.alloc(30);
             h.alloc(30);
             h.carve(h.a, 2, {8});
             h.free_at(2);
         }},
        {"resized in the middle",
         [](Harness& h, const std::vector<size_t>& m) {
             h.carve(h.a, 60, m);
             h.resize_at(25, 2000);
             h.resize_at(26, 3);
         }},
        {"the first and the last resized",
         [](Harness& h, const std::vector<size_t>& m) {
             h.carve(h.a, 60, m);
             h.resize_at(0, 700);
             h.resize_at(59, 700);
         }},
        {"moved out of the middle",
         [](Harness& h, const std::vector<size_t>& m) {
             h.carve(h.a, 60, m);
             h.move_out(30);
             h.move_out(0);
         }},
        {"moved out and freed there",
         [](Harness& h, const std::vector<size_t>& m) {
             h.carve(h.a, 60, m);
             h.move_out(30);
             h.move_out(0);
             h.free_in_b(1);
             h.free_in_b(0);
         }},
        {"moved out with a block of its own after the chunk's last",
         [](Harness& h, const std::vector<size_t>&) {
             // One chunk: F, M, X, T; moving M out puts the block of its own Y in its place.
             h.carve(h.a, 4, {8});
             h.alloc(30);
             h.move_out(1);
         }},
        {"moved in around a block of the context's",
         [](Harness& h, const std::vector<size_t>&) {
             // b cuts M, N and T from a chunk and goes on to the next; M, a block of a's, then T
             // are moved into a.
             h.carve(h.b, 3, {8});
             h.carve(h.b, 1, {512});
             h.move_in(0);
             h.carve(h.a, 1, {8});
             h.move_in(1);
         }},
        {"moved in between",
         [](Harness& h, const std::vector<size_t>& m) {
             h.carve(h.b, 10, m);
             h.carve(h.a, 30, m);
             h.move_in(4);
             h.carve(h.a, 30, m);
         }},
        {"cut through a run",
         [](Harness& h, const std::vector<size_t>& m) {
             h.run(50, {20, 20, 20, 600, 20, 0});
             h.carve(h.a, 20, m);
             h.run(30, {512, 9});
         }},
        {"in a child too",
         [](Harness& h, const std::vector<size_t>& m) {
             h.carve(h.a, 30, m);
             h.carve(h.child, 30, m);
             h.carve(h.a, 30, m);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h{open_ctx(), open_ctx(), open_ctx(), {}, {}};
        mtx_attach(h.a, h.child);
        // Tables too large to stay with their records: all that stays on the heap in the end is the
        // record table.
        ASSERT_EQ(mtx_reserve(h.a, 300), 1);
        ASSERT_EQ(mtx_reserve(h.b, 300), 1);
        ASSERT_EQ(mtx_reserve(h.child, 300), 1);
        for (int round = 0; round < 2; ++round) {  // and again on the cleared context
            c.ops(h, mixed);
            if (::testing::Test::HasFatalFailure()) return;
            Harness::intact(h.in_a);
            Harness::intact(h.in_b);
            mtx_clear(h.a);
            Harness::intact(h.in_b);
#if defined(MTX_ASAN)
            for (const Block& k : h.in_a) EXPECT_TRUE(__asan_address_is_poisoned(k.p));
#endif
            h.in_a.clear();
            if (round == 0) {
                h.child = open_ctx();
                mtx_attach(h.a, h.child);
                ASSERT_EQ(mtx_reserve(h.a, 300), 1);
                ASSERT_EQ(mtx_reserve(h.child, 300), 1);
            }
        }
        mtx_destroy(h.a);
        mtx_destroy(h.b);
        EXPECT_EQ(FailingHeap::allocs - FailingHeap::releases, 1);
    }
}

// A context records each chunk it cuts from once, and owns its blocks through it: a chunk goes
// back with the last block of it that anyone holds (one moved to another context on its own
// included), and its entry in the table serves the next chunk.
TEST_F(MtxOomTest, ChunksGoWithTheLastBlockAnyContextHolds) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    ASSERT_EQ(mtx_reserve(a, 1), 1);
    ASSERT_EQ(mtx_reserve(b, 100), 1);
    const int allocs = FailingHeap::allocs;
    const int releases = FailingHeap::releases;
    auto made = [&] { return FailingHeap::allocs - allocs; };
    auto gone = [&] { return FailingHeap::releases - releases; };
    // Chunks of 256, 512 and 1,024 bytes: 15, 31 and 63 blocks of 8 (16 bytes each with its
    // header); the first is recorded in the context's record, the table of four slots holds the
    // other two entries without growing.
    std::vector<char*> first, second, third;
    for (int i = 0; i < 15; ++i) first.push_back(static_cast<char*>(mtx_carve(a, 8)));
    for (int i = 0; i < 31; ++i) second.push_back(static_cast<char*>(mtx_carve(a, 8)));
    for (int i = 0; i < 10; ++i) third.push_back(static_cast<char*>(mtx_carve(a, 8)));
    EXPECT_EQ(made(), 3);
    for (char* p : first) std::memset(p, 1, 8);
    for (char* p : second) std::memset(p, 2, 8);
    for (char* p : third) std::memset(p, 3, 8);
    EXPECT_EQ(testhooks::mtx_block_count(a), 56u);
    // Freed one by one: the first chunk goes with its last block.
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(gone(), 0) << i;
        EXPECT_EQ(mtx_free(a, first[i]), 1);
    }
    EXPECT_EQ(gone(), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), 41u);
    // Moved out one by one: the second chunk stays, held by b's blocks.
    for (char* p : second) EXPECT_EQ(mtx_move(b, a, p), 1);
    EXPECT_EQ(gone(), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), 10u);
    EXPECT_EQ(testhooks::mtx_block_count(b), 31u);
    // Blocks moved back are a's again, recorded on their own: they fill a's table.
    EXPECT_EQ(mtx_move(a, b, second[5]), 1);
    EXPECT_EQ(mtx_move(a, b, second[6]), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), 12u);
    // The next chunk takes the entry the first gave up: the full table does not grow (a request
    // for it would be the one refused, and one more made).
    for (int i = 0; i < 53; ++i) third.push_back(static_cast<char*>(mtx_carve(a, 8)));
    EXPECT_EQ(made(), 3);
    FailingHeap::refuse = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mtx_carve(a, 8), nullptr);  // the fourth chunk refused
    ::testing::internal::GetCapturedStderr();
    char* fourth = static_cast<char*>(mtx_carve(a, 8));
    ASSERT_NE(fourth, nullptr);
    std::memset(fourth, 4, 8);
    EXPECT_EQ(made(), 5);
    EXPECT_EQ(testhooks::mtx_block_count(a), 12u + 53 + 1);
    // a destroyed: its third and fourth chunks go, the second stays with b's blocks (and the one
    // a held on its own goes back to its chunk).
    mtx_destroy(a);
    EXPECT_EQ(gone(), 3);
    for (size_t i = 0; i < second.size(); ++i) {
        if (i == 5 || i == 6) continue;
        for (int k = 0; k < 8; ++k) ASSERT_EQ(second[i][k], 2);
        EXPECT_EQ(mtx_free(b, second[i]), 1);
    }
    EXPECT_EQ(gone(), 4);
    EXPECT_EQ(testhooks::mtx_block_count(b), 0u);
    mtx_destroy(b);
}

// Out of memory while a carved block changes hands: moved to a context whose table cannot grow,
// or resized in one whose table cannot, it stays as it was.
TEST_F(MtxOomTest, CarvedBlocksStayPutWhenTheTableCannotGrow) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    char* p = static_cast<char*>(mtx_carve(a, 20));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "carved block, twenty", 20);
    // a's table of four is full (its one chunk takes no entry there).
    for (int i = 0; i < 4; ++i) ASSERT_NE(mtx_alloc(a, 8), nullptr);
    ::testing::internal::CaptureStderr();
    FailingHeap::refuse = 1;  // b's first table
    EXPECT_EQ(mtx_move(b, a, p), 0);
    FailingHeap::refuse = 1;  // a's table growing
    EXPECT_EQ(mtx_realloc(a, p, 100), nullptr);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testhooks::mtx_block_count(a), 5u);
    EXPECT_EQ(testhooks::mtx_block_count(b), 0u);
    EXPECT_EQ(std::memcmp(p, "carved block, twenty", 20), 0);
    auto* q = static_cast<char*>(mtx_realloc(a, p, 100));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::memcmp(q, "carved block, twenty", 20), 0);
    EXPECT_EQ(mtx_move(b, a, q), 1);
    EXPECT_EQ(testhooks::mtx_block_count(a), 4u);
    mtx_destroy(a);
    mtx_destroy(b);
    // The record table, the two small tables kept with their records, and the request refused
    // (counted as asked).
    EXPECT_EQ(FailingHeap::allocs - FailingHeap::releases, 4);
}

// Carved blocks handed between a context and its child, then either cleared first: each block
// lives as long as the context holding it, and nothing is left over.
TEST_F(MtxOomTest, CarvedBlocksMovedBetweenParentAndChild) {
    for (int parent_first = 0; parent_first < 2; ++parent_first) {
        SCOPED_TRACE(parent_first);
        MTXID p = open_ctx();
        MTXID c = mtx_open_child(p, "src/test/mtx_test", __LINE__);
        // Tables too large to stay with their records: all that stays on the heap in the end is
        // the record table.
        ASSERT_EQ(mtx_reserve(p, 300), 1);
        ASSERT_EQ(mtx_reserve(c, 300), 1);
        std::vector<char*> in_p, in_c;
        for (int i = 0; i < 40; ++i) in_p.push_back(static_cast<char*>(mtx_carve(p, 24)));
        for (int i = 0; i < 40; ++i) in_c.push_back(static_cast<char*>(mtx_carve(c, 24)));
        for (char* x : in_p) std::memset(x, 'p', 24);
        for (char* x : in_c) std::memset(x, 'c', 24);
        // Every other block changes hands.
        for (int i = 0; i < 40; i += 2) {
            ASSERT_EQ(mtx_move(c, p, in_p[i]), 1);
            ASSERT_EQ(mtx_move(p, c, in_c[i]), 1);
            std::swap(in_p[i], in_c[i]);
        }
        EXPECT_EQ(testhooks::mtx_block_count(p), 40u);
        EXPECT_EQ(testhooks::mtx_block_count(c), 40u);
        if (parent_first) {
            // The parent's clear takes the child with it.
            mtx_clear(p);
            EXPECT_EQ(testhooks::mtx_is_live(c), 0);
        } else {
            mtx_destroy(c);
            for (int i = 0; i < 40; ++i)
                for (int k = 0; k < 24; ++k) ASSERT_EQ(in_p[i][k], i % 2 ? 'p' : 'c');
#if defined(MTX_ASAN)
            for (char* x : in_c) EXPECT_TRUE(__asan_address_is_poisoned(x));
#endif
            mtx_clear(p);
        }
#if defined(MTX_ASAN)
        for (char* x : in_p) EXPECT_TRUE(__asan_address_is_poisoned(x));
#endif
        EXPECT_EQ(testhooks::mtx_block_count(p), 0u);
        mtx_destroy(p);
        EXPECT_EQ(FailingHeap::allocs - FailingHeap::releases, 1);  // the record table
    }
}

#if defined(MTX_ASAN)
// Reads of carved blocks released with their context's clear are caught, whether their chunk went
// back to the heap or stays, held by a block moved out of it.
TEST_F(MtxDeathTest, ReadsOfReleasedCarvedBlocksAreCaught) {
    MTXID a = open_ctx();
    MTXID b = open_ctx();
    auto* gone = static_cast<volatile char*>(mtx_carve(a, 20));
    mtx_clear(a);
    EXPECT_DEATH((void)gone[0], "AddressSanitizer: heap-use-after-free");
    auto* kept = static_cast<volatile char*>(mtx_carve(a, 20));
    auto* moved = static_cast<volatile char*>(mtx_carve(a, 20));
    ASSERT_EQ(mtx_move(b, a, (void*)moved), 1);
    mtx_clear(a);
    moved[19] = 1;
    EXPECT_DEATH((void)kept[0], "AddressSanitizer");
    EXPECT_DEATH((void)kept[19], "AddressSanitizer");
    mtx_destroy(b);
    EXPECT_DEATH((void)moved[0], "AddressSanitizer: heap-use-after-free");
}
#endif

// Release goes depth first through the context's own subtree and no further.
TEST_F(MtxTest, ReleaseWalksTheSubtreeOnly) {
    // p has children a and s; a has children x and y (y first); y has y1, which has y2.
    const MTXID p = open_ctx(), a = open_ctx(), s = open_ctx(), x = open_ctx(), y = open_ctx(),
                y1 = open_ctx(), y2 = open_ctx();
    mtx_attach(p, s);
    mtx_attach(p, a);
    mtx_attach(a, x);
    mtx_attach(a, y);
    mtx_attach(y, y1);
    mtx_attach(y1, y2);
    for (MTXID id : {p, a, s, x, y, y1, y2}) ASSERT_NE(mtx_carve(id, 20), nullptr);
    mtx_clear(a);
    for (MTXID id : {p, a, s}) EXPECT_EQ(testhooks::mtx_is_live(id), 1);
    EXPECT_EQ(testhooks::mtx_block_count(s), 1u);
    EXPECT_EQ(testhooks::mtx_block_count(a), 0u);
    EXPECT_EQ(mtx_has_children(a), 0);
    // Released in the order y, y1, y2, x: reopened in the reverse order.
    EXPECT_EQ(open_ctx(), x);
    EXPECT_EQ(open_ctx(), y2);
    EXPECT_EQ(open_ctx(), y1);
    EXPECT_EQ(open_ctx(), y);
    mtx_destroy(a);
    EXPECT_EQ(testhooks::mtx_is_live(s), 1);
    EXPECT_EQ(mtx_parent(s), p);
    EXPECT_EQ(open_ctx(), a);
    mtx_destroy(p);
    for (MTXID id : {p, s}) EXPECT_EQ(testhooks::mtx_is_live(id), 0);
}

// A reservation of one or two slots on a fresh context still leaves a table that grows: blocks
// allocated past the reservation land in room of their own (the sanitizer watches the table).
TEST_F(MtxTest, SmallReservationsStillGrowTheBlockTable) {
    for (size_t more : {size_t{1}, size_t{2}, size_t{3}}) {
        SCOPED_TRACE(more);
        const MTXID id = open_ctx();
        ASSERT_EQ(1, mtx_reserve(id, more));
        for (int i = 0; i < 20; ++i) ASSERT_NE(nullptr, mtx_alloc(id, 8));
        mtx_destroy(id);
    }
}

}  // namespace mtx_test
