/*
 * Writes object images to memory files and reads them back, whole or one segment at a time. One
 * builder lays out a complete image byte by byte; it is both the output expected of the writer and
 * the good input that the damage table cuts and patches. A failure shows as a null or zero result
 * plus an id on top of the error stack, so tests that provoke several errors clear that stack in
 * between.
 */
#include "tav/obj/oimg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "support/objfmt_build.h"

namespace {

const std::string kFile = std::string(mfil_memory_prefix()) + "oimg";

class OimgTest : public ::testing::Test {
protected:
    void TearDown() override {
        estack_clear(0);
        mfil_remove_all();
        testhooks::oimg_reset();
    }
    // The stream is closed before the image is returned, so after a read with readall 0 the caller
    // must open the file again and pass that stream to Oimg_readseg to load a segment.
    oimg* read(int readall) {
        mfil* s = mfil_open(kFile.c_str(), "r");
        oimg* img = Oimg_read(mtx_, s, readall);
        mfil_close(s);
        return img;
    }
    MTXID mtx_ = mtx_open(__FILE__, __LINE__);
};

// The image of module "m" with every segment empty, laid out by hand.
std::vector<unsigned char> golden_empty_m() {
    // Magic, name length 2 (the letter and its zero byte), name and count take 4 + 4 + 2 + 4 = 14
    // bytes, numbers high byte first. The directory adds 12 entries of 16 bytes, so the first
    // segment starts at 206.
    std::vector<unsigned char> b = {'O', 'I', 'M', 'G', 0, 0, 0, 2, 'm', 0, 0, 0, 0, 12};
    std::vector<unsigned char> dir(192, 0);
    // Entry 0 stays zero. An empty segment is just its 28-byte header, so segment 11 starts at 206
    // + 280 = 486 (0x1e6), which needs two offset bytes.
    for (int k = 1; k <= 11; ++k) {
        dir[k * 16 + 7] = static_cast<unsigned char>(k);
        const uint32_t off = 206 + 28 * (k - 1);
        dir[k * 16 + 14] = static_cast<unsigned char>(off >> 8);
        dir[k * 16 + 15] = static_cast<unsigned char>(off);
    }
    b.insert(b.end(), dir.begin(), dir.end());
    for (int k = 1; k <= 11; ++k) {
        std::vector<unsigned char> h(28, 0);
        h[7] = static_cast<unsigned char>(k);
        h[11] = static_cast<unsigned char>(k == 6 ? 1 : oseg_stored_elmtsize(k));
        std::memcpy(&h[24], "OSEG", 4);
        b.insert(b.end(), h.begin(), h.end());
    }
    return b;
}

TEST_F(OimgTest, GoldenBytesOfAOneCharacterName) {
    objfmt_module m;
    oimg* img = m.image("m");
    mfil* s = mfil_open(kFile.c_str(), "w");
    ASSERT_EQ(mfil_write("pad", 1, 3, s), 3u);  // the image need not start the stream
    ASSERT_EQ(oimg_write(img, s), 1);
    // 514 is 206 bytes of header and directory plus 11 * 28 bytes of segments. The stream position
    // includes the pad, but segment offsets count from the image's start, so segment 1 is at 206
    // and not 209.
    EXPECT_EQ(mfil_tell(s), 3 + 514);
    mfil_close(s);
    EXPECT_EQ(img->start, 3);
    EXPECT_EQ(img->size, 514);
    EXPECT_EQ(img->segs[1].offset, 206);
    std::vector<unsigned char> bytes = objfmt_memfile_bytes(kFile);
    ASSERT_EQ(bytes.size(), 517u);
    std::vector<unsigned char> got(bytes.begin() + 3, bytes.end());
    EXPECT_EQ(got, golden_empty_m());
    // The written image stays usable.
    EXPECT_EQ(img->segs[9].seg->segid, 9);
}

TEST_F(OimgTest, ReadAllRestoresEverySegment) {
    objfmt_module m;
    const oseg_ref n = m.name("main");
    m.add(OSID_FSYM, fsym_make(FLV_GLOB | FLV_PUBLIC, n, -1, (9 << 16), m.empty_list(), m.empty_list()));
    m.add(OSID_INST, inst_make(OPC_FRET, 0, 0, 0, 0));
    m.add_dval(0x01010000u, 0x7fffffff, 7);
    oimg* img = m.image("prog");
    mfil* s = mfil_open(kFile.c_str(), "w");
    ASSERT_EQ(oimg_write(img, s), 1);
    mfil_close(s);
    oimg* back = read(1);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(oimg_name(back), "prog");
    EXPECT_EQ(back->count, 12);
    EXPECT_EQ(back->start, 0);
    for (int k = 1; k <= 11; ++k) {
        ASSERT_EQ(back->segs[k].loaded, 1) << k;
        EXPECT_EQ(back->segs[k].seg->numused, m.segs[k]->numused) << k;
    }
    EXPECT_EQ(std::memcmp(back->segs[OSID_FSYM].seg->data, m.segs[OSID_FSYM]->data, 24), 0);
    // Five bytes, so that the terminating zero is compared too.
    EXPECT_EQ(std::memcmp(back->segs[OSID_NAMES].seg->data, "main", 5), 0);
}

TEST_F(OimgTest, LazyReadTakesOnlyTheAskedSegment) {
    objfmt_module m;
    m.add(OSID_INST, inst_make(OPC_FRET, 0, 0, 0, 0));
    m.name("x");
    oimg* img = m.image("lazy");
    mfil* s = mfil_open(kFile.c_str(), "w");
    ASSERT_EQ(oimg_write(img, s), 1);
    mfil_close(s);
    // Spoil every other stored segment: reading any of them would fail.
    std::vector<unsigned char> b = objfmt_memfile_bytes(kFile);
    for (int k = 1; k <= 11; ++k) {
        // Byte 24 of a segment header is where its "OSEG" marker sits. The image starts at byte 0
        // of this file, so its offsets index the bytes directly.
        if (k != 9) std::memcpy(&b[img->segs[k].offset + 24], "XXXX", 4);
    }
    objfmt_put_memfile(kFile, b);

    mfil* r = mfil_open(kFile.c_str(), "r");
    oimg* lazy = Oimg_read(mtx_, r, 0);
    ASSERT_NE(lazy, nullptr);
    for (int k = 1; k <= 11; ++k) EXPECT_EQ(lazy->segs[k].loaded, 0);
    oseg* seg = Oimg_readseg(MTXID_BAD, lazy, r, 9);
    mfil_close(r);
    ASSERT_NE(seg, nullptr);
    EXPECT_TRUE(estack_is_empty(0));
    EXPECT_EQ(seg->numused, 1);
    EXPECT_EQ(mtx_parent(lazy->mtx), mtx_);
    // The second request reads nothing: no stream is needed.
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, lazy, nullptr, 9), seg);
    // Segment 8 was never loaded, so without a stream the request fails with 1404. With a stream,
    // the same request below gets as far as the spoiled marker and fails with 1203.
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, lazy, nullptr, 8), nullptr);
    EXPECT_EQ(objfmt_top_id(), 1404);
    estack_clear(0);
    mfil* r2 = mfil_open(kFile.c_str(), "r");
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, lazy, r2, 8), nullptr);
    EXPECT_EQ(objfmt_top_id(), 1203);
    mfil_close(r2);
}

TEST_F(OimgTest, AddIterateAndAbsentSegments) {
    objfmt_module m;
    oimg* img = oimg_create(mtx_, "part");
    EXPECT_EQ(oimg_add_seg(img, m.segs[OSID_INST]), 1);
    EXPECT_EQ(oimg_add_seg(img, m.segs[OSID_INST]), 0);
    EXPECT_EQ(objfmt_top_id(), 1401);
    estack_clear(0);
    // No segment 5 here: null and no message.
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, img, nullptr, OSID_TSPC), nullptr);
    EXPECT_TRUE(estack_is_empty(0));
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, img, nullptr, 0), nullptr);
    EXPECT_EQ(Oimg_readseg(MTXID_BAD, img, nullptr, 12), nullptr);

    oimg* full = m.image("full");
    oimg_iter* it = oimg_iter_create(full);
    int n = 0;
    // n is raised before the comparison, so the loop checks the ascending order from 1 as well as
    // the count.
    while (oseg* seg = oimg_iter_next(it)) {
        ++n;
        EXPECT_EQ(seg->segid, n);
    }
    EXPECT_EQ(n, 11);
    oimg_destroy(img);
}

TEST_F(OimgTest, CorruptImagesFailCleanly) {
    const std::vector<unsigned char> good = golden_empty_m();
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        int msg;
    };
    auto cut = [&](size_t n) { return std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(n)); };
    // Overwrites in place: the length stays 514 and the bytes outside the patch stay valid, so a
    // case has one fault.
    auto patch = [&](size_t at, std::vector<unsigned char> with) {
        std::vector<unsigned char> b = good;
        std::copy(with.begin(), with.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    // A header that ends early or a name length that cannot be met gives 1403; wrong contents or
    // an unreadable segment gives 1405. Entry 9 keeps its offset at 14 + 9 * 16 + 12 = 170: 0x1000
    // is past the 514 bytes, 20 is inside the directory, and 0x192 = 402 = 206 + 7 * 28 is a
    // well-formed segment with the wrong id. The cut at 500 falls inside segment 11, which starts
    // at 486.
    const Case cases[] = {
        {"bad magic", patch(0, {'O', 'I', 'M', 'H'}), 1405},
        {"empty", {}, 1403},
        {"cut in magic", cut(2), 1403},
        {"cut in length", cut(6), 1403},
        {"cut in name", cut(9), 1403},
        {"cut in count", cut(12), 1403},
        {"cut in directory", cut(100), 1403},
        {"name length 0", patch(4, {0, 0, 0, 0}), 1403},
        {"name length beyond the stream", patch(4, {0x7f, 0xff, 0xff, 0xff}), 1403},
        {"negative name length", patch(4, {0xff, 0xff, 0xff, 0xfe}), 1403},
        {"count 11", patch(13, {11}), 1405},
        {"segment offset beyond the stream", patch(14 + 9 * 16 + 12, {0, 0, 0x10, 0}), 1405},
        {"segment offset inside the directory", patch(14 + 9 * 16 + 12, {0, 0, 0, 20}), 1405},
        {"entry 9 points at segment 8", patch(14 + 9 * 16 + 12, {0, 0, 0x01, 0x92}), 1405},
        {"cut in the last segment", cut(500), 1405},
    };
    for (const Case& c : cases) {
        estack_clear(0);
        objfmt_put_memfile(kFile, c.bytes);
        const size_t blocks = testhooks::mtx_block_count(mtx_);
        EXPECT_EQ(read(1), nullptr) << c.what;
        EXPECT_EQ(objfmt_top_id(), c.msg) << c.what;
        EXPECT_EQ(testhooks::mtx_block_count(mtx_), blocks) << c.what;  // nothing left behind in the caller's context
    }
    // With the lazy read the header alone is checked; the good image reads.
    objfmt_put_memfile(kFile, good);
    EXPECT_NE(read(0), nullptr);
}

TEST_F(OimgTest, DebugTextsOnlyWhenAsked) {
    objfmt_module m;
    oimg* img = oimg_create(mtx_, "d");
    testing::internal::CaptureStderr();
    Oimg_readseg(MTXID_BAD, img, nullptr, 3);
    oimg_set_debug(1);
    Oimg_readseg(MTXID_BAD, img, nullptr, 3);
    // The capture spans both calls, so a single line of text proves that the first one, made
    // before the switch was set, printed nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "osegid != (int)oimg->segs[osegid].segid in Oimg_readseg\n");
}

}  // namespace
