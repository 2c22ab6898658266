/*
 * Exercises segments, which are growable arrays of fixed-size records, from creation through
 * appends and references to their stored form and back. The fixture opens a context that owns the
 * segments, and its helpers write and read them through memory files, whose raw bytes the tests
 * can compare or forge. Forged files start with the 28 bytes built by header(). Failures show up
 * as a null or -1 result plus an entry on the error stack, so the stack has to be cleared before a
 * new failure can be told from an old one. Broken preconditions stop the program and are checked
 * in death tests.
 */
#include "runtime/oseg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "runtime/mfil.h"
#include "runtime/value/dval.h"

namespace oseg_test {

// The prefix marks the name as a memory file. Tests that need several files at once append a
// suffix to it.
const std::string kFile = std::string(mfil_memory_prefix()) + "oseg";

class OsegTest : public ::testing::Test {
protected:
    void SetUp() override { mtx_ = mtx_open(__FILE__, __LINE__); }
    // The error stack and the memory files are shared by the whole process, so both are emptied
    // before the next test.
    void TearDown() override {
        estack_clear(0);
        mfil_remove_all();
    }

    // Bytes of a memory file.
    static std::vector<unsigned char> bytes_of(const std::string& name) {
        mfil* s = mfil_open(name.c_str(), "r");
        std::vector<unsigned char> out(static_cast<size_t>(s->file_info->length));
        // An empty vector may have a null data pointer, so a zero-length file skips the read.
        if (!out.empty()) mfil_read(out.data(), 1, out.size(), s);
        mfil_close(s);
        return out;
    }
    static void put(const std::string& name, const std::vector<unsigned char>& b) {
        // A fatal gtest assertion returns only from the function it stands in, which must return
        // void. The calling test goes on after a failure here.
        ASSERT_EQ(mfil_store_memfile(name.c_str(), b.data(), b.size()), 1);
    }
    oseg* read_back(const std::string& name) {
        mfil* s = mfil_open(name.c_str(), "r");
        // The segment is allocated in the fixture's context, so it outlives the stream closed on
        // the next line.
        oseg* seg = oseg_read(mtx_, s);
        mfil_close(s);
        return seg;
    }
    void write_out(oseg* seg, const std::string& name) {
        mfil* s = mfil_open(name.c_str(), "w");
        ASSERT_EQ(oseg_write(seg, s), 1);
        mfil_close(s);
    }

    MTXID mtx_ = MTXID_BAD;
};

// Words are big-endian: segment id at byte 4, element size at 8, count at 16, signature at 24. The
// words at 0, 12 and 20 stay zero. The signature is copied without its terminator and needs at
// least four characters.
std::vector<unsigned char> header(uint32_t segid, uint32_t elmtsize, uint32_t count, const char* sig = "OSEG") {
    std::vector<unsigned char> h(28, 0);
    oseg_put_be32(&h[4], segid);
    oseg_put_be32(&h[8], elmtsize);
    oseg_put_be32(&h[16], count);
    std::memcpy(&h[24], sig, 4);
    return h;
}

// A segment grows as soon as an append would fill it, not when it would overflow. The step is a
// quarter of the capacity, rounded down: 8 + 2 = 10, 10 + 2 = 12, 12 + 3 = 15, up to 27 + 6 = 33.
TEST_F(OsegTest, GrowthByAQuarterBeforeTheCopy) {
    oseg* seg = oseg_create(mtx_, OSID_SREF, 12);
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg->capacity, 8);
    const int32_t rec[3] = {1, 2, 3};
    std::vector<int> caps;
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(oseg_append(seg, rec, 1), oseg_make_ref(OSID_SREF, i));
        // Records a capacity only when it changes, so the list holds the growth steps in order.
        if (caps.empty() || caps.back() != seg->capacity) caps.push_back(seg->capacity);
    }
    EXPECT_EQ(caps, (std::vector<int>{8, 10, 12, 15, 18, 22, 27, 33}));
    // The 8th append (index 7) is the one that grew 8 -> 10.
    oseg* s2 = oseg_create(mtx_, OSID_SREF, 12);
    for (int i = 0; i < 7; ++i) oseg_append(s2, rec, 1);
    EXPECT_EQ(s2->capacity, 8);
    oseg_append(s2, rec, 1);
    EXPECT_EQ(s2->capacity, 10);
    // The record that triggered the growth must land in the enlarged block, at index 7.
    EXPECT_EQ(std::memcmp(oseg_get_elem(s2, oseg_make_ref(OSID_SREF, 7)), rec, 12), 0);
}

TEST_F(OsegTest, SmallCapacitiesStillGrow) {
    // A segment read from a file holds exactly its elements: capacities 0 to 3 must still progress.
    for (int n = 0; n <= 3; ++n) {
        std::vector<unsigned char> b = header(OSID_ILST, 4, n);
        for (int i = 0; i < n; ++i) b.insert(b.end(), {0, 0, 0, static_cast<unsigned char>(i)});
        const std::string name = kFile + std::to_string(n);
        put(name, b);
        oseg* seg = read_back(name);
        ASSERT_NE(seg, nullptr) << n;
        EXPECT_EQ(seg->capacity, n);
        // With no elements there is no data block at all, and the first append has to cope with a
        // null pointer.
        EXPECT_EQ(seg->data == nullptr, n == 0);
        const int32_t v = 77;
        EXPECT_EQ(oseg_append(seg, &v, 1), oseg_make_ref(OSID_ILST, n));
        // The append brings the count to n + 1, so the capacity has to be strictly above n.
        EXPECT_GT(seg->capacity, n + 1 - 1);
        EXPECT_EQ(*static_cast<int32_t*>(oseg_get_elem(seg, oseg_make_ref(OSID_ILST, n))), 77);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(*static_cast<int32_t*>(oseg_get_elem(seg, oseg_make_ref(OSID_ILST, i))), i);
        }
    }
}

TEST_F(OsegTest, IndexLimitReportsButKeepsTheElements) {
    oseg* seg = oseg_create(mtx_, OSID_ILST, 4);
    std::vector<int32_t> many(65534, 5);
    // One append may add many elements; the result refers to the first of them, index 0.
    EXPECT_EQ(oseg_append(seg, many.data(), 65534), oseg_make_ref(OSID_ILST, 0));
    EXPECT_TRUE(estack_is_empty(0));
    const int32_t one = 9;
    // The return value alone does not tell whether the element was stored: the append reports 1200
    // and returns -1, yet the count goes from 65534 to 65535.
    EXPECT_EQ(oseg_append(seg, &one, 1), -1);
    EXPECT_EQ(estack_top_id(0), 1200);
    EXPECT_EQ(estack_top_severity(0), 2);
    EXPECT_EQ(seg->numused, 65535);
    // Clearing first proves that the second 1200 comes from the second append.
    estack_clear(0);
    EXPECT_EQ(oseg_append(seg, &one, 1), -1);
    EXPECT_EQ(estack_top_id(0), 1200);
    EXPECT_EQ(seg->numused, 65536);
}

// A reference packs the segment id into the upper 16 bits and the index into the lower 16. Adding
// to it moves only the index, so (3, 7) plus 2 is (3, 9).
TEST_F(OsegTest, ReferencesAndFormatting) {
    EXPECT_EQ(oseg_make_ref(11, 65534), (11 << 16) + 65534);
    EXPECT_EQ(oseg_inx2id(oseg_make_ref(3, 7)), 3);
    EXPECT_EQ(oseg_inx2index(oseg_make_ref(3, 7)), 7);
    EXPECT_EQ(oseg_ref_add(oseg_make_ref(3, 7), 2), oseg_make_ref(3, 9));
    char buf[12];
    EXPECT_STREQ(oseg_fmt_index(-1, buf), "(bad)");
    // The index is left-aligned and padded to three characters; longer numbers are written in
    // full, as 1234 shows. The text goes into the caller's buffer.
    EXPECT_STREQ(oseg_fmt_index((3 << 16) + 7, buf), "7  ");
    EXPECT_STREQ(oseg_fmt_index((3 << 16) + 1234, buf), "1234");
}

// Valid segment ids run from 1 to 11 and valid indexes end at 65534. The value -1, which a failed
// append returns, is rejected when decoded, so it must be tested for first.
TEST(OsegDeathTest, ReferenceAssertions) {
    EXPECT_DEATH(oseg_make_ref(0, 1), "Assertion failed");
    EXPECT_DEATH(oseg_make_ref(12, 1), "Assertion failed");
    EXPECT_DEATH(oseg_make_ref(1, 65535), "Assertion failed");
    EXPECT_DEATH(oseg_inx2id(-1), "Assertion failed");
    EXPECT_DEATH(oseg_inx2index((1 << 16) + 65535), "Assertion failed");
}

TEST(OsegDeathTest, ElementAccessAssertions) {
    MTXID m = mtx_open(__FILE__, __LINE__);
    oseg* seg = oseg_create(m, OSID_INST, 8);
    const int32_t w[2] = {1, 2};
    oseg_append(seg, w, 1);
    // A reference of 0 is accepted here and yields the first element, although oseg_make_ref
    // cannot produce it, since it rejects segment id 0.
    EXPECT_EQ(oseg_get_elem(seg, 0), seg->data);
    // The patterns are regular expressions, so literal parentheses are escaped.
    EXPECT_DEATH(oseg_get_elem(seg, oseg_make_ref(OSID_SREF, 0)), "oseg_inx2id\\(oseginx\\) == oseg->segid");
    EXPECT_DEATH(oseg_get_elem(seg, oseg_make_ref(OSID_INST, 1)), "index < oseg->numused");
    // Truncation can only shorten: the segment holds one element, so 2 is out of range.
    EXPECT_DEATH(oseg_truncate(seg, 2), "size >= 0 && size <= oseg->numused");
    EXPECT_DEATH(oseg_append(seg, w, 0), "count > 0");
    oseg* other = oseg_create(m, OSID_ILST, 4);
    EXPECT_DEATH(oseg_concat(seg, other), "oseg1->elmtsize == oseg2->elmtsize");
    // The copy is taken before the destroy, so the signature check reads valid stack memory
    // instead of a released record.
    oseg stale = *other;  // a destroyed record carries no signature
    oseg_destroy(other);
    stale.signature = 0;
    EXPECT_DEATH(oseg_append(&stale, w, 1), "oseg->signature == OSEG_SIGNATURE");
}

TEST_F(OsegTest, ConcatAndTruncate) {
    oseg* a = oseg_create(mtx_, OSID_ILST, 4);
    oseg* b = oseg_create(mtx_, OSID_ILST, 4);
    const int32_t x[3] = {1, 2, 3};
    // Nothing was added, so there is no first element to refer to and the result is -1.
    EXPECT_EQ(oseg_concat(a, b), -1);
    EXPECT_EQ(a->numused, 0);
    oseg_append(a, x, 1);
    oseg_append(b, x + 1, 2);
    // The result refers to the first copied element, which follows the single one already in the
    // target.
    EXPECT_EQ(oseg_concat(a, b), oseg_make_ref(OSID_ILST, 1));
    ASSERT_EQ(a->numused, 3);
    EXPECT_EQ(std::memcmp(a->data, x, 12), 0);
    EXPECT_EQ(oseg_truncate(a, 1), 1);
    EXPECT_EQ(a->numused, 1);
    // oseg_elem_at only computes an address, 2 * 4 = 8 bytes in, and does not check the index: the
    // segment holds one element by now.
    EXPECT_EQ(oseg_elem_at(a, a->data, 2), static_cast<unsigned char*>(a->data) + 8);
}

// Elements taken from the segment itself stay valid while its block moves to grow.
TEST_F(OsegTest, AppendingItsOwnElementsSurvivesGrowth) {
    oseg* seg = oseg_create(mtx_, OSID_ILST, 4);
    const int32_t x[5] = {1, 2, 3, 4, 5};
    oseg_append(seg, x, 5);
    ASSERT_EQ(seg->capacity, 8);
    // Source and target are the same block. Since 5 + 5 exceeds the capacity of 8, the block may
    // move before the copy, and the source pointer has to follow it.
    EXPECT_EQ(oseg_concat(seg, seg), oseg_make_ref(OSID_ILST, 5));
    ASSERT_EQ(seg->numused, 10);
    EXPECT_GT(seg->capacity, 8);
    const int32_t doubled[10] = {1, 2, 3, 4, 5, 1, 2, 3, 4, 5};
    EXPECT_EQ(std::memcmp(seg->data, doubled, sizeof doubled), 0);
    // One element of its own, appended while the block is full again.
    while (seg->numused + 1 < seg->capacity) oseg_append(seg, x, 1);
    // The loop stopped with one free slot left, and the next append grows the segment because it
    // would fill that slot.
    const int before = seg->capacity;
    EXPECT_NE(oseg_append(seg, oseg_get_elem(seg, oseg_make_ref(OSID_ILST, 1)), 1), -1);
    EXPECT_GT(seg->capacity, before);
    // The source was the element at index 1, whose value is 2; anything else here would mean it
    // was read from the wrong place.
    EXPECT_EQ(static_cast<int32_t*>(seg->data)[seg->numused - 1], 2);
}

TEST_F(OsegTest, ValueCellSegmentStoresTwelveByteCells) {
    oseg* seg = oseg_create(mtx_, OSID_DVAL, oseg_memory_elmtsize(OSID_DVAL));
    // A cell takes 16 bytes in memory but 12 in a file, so the two element sizes must not be mixed
    // up.
    ASSERT_EQ(seg->elmtsize, 16);
    dval cells[4] = {};
    dval_set_basetype(&cells[0], BT_INTEGER);
    dval_add_flags(&cells[0], INIT);
    dval_set_mtx(&cells[0], MTXID_BAD);
    dval_set_ival(&cells[0], -5);
    dval_set_basetype(&cells[1], BT_FLOAT);
    dval_add_flags(&cells[1], INIT);
    dval_set_fval(&cells[1], 2.5f);
    dval_set_basetype(&cells[2], BT_STRING);
    dval_add_flags(&cells[2], INIT | SINX);
    dval_set_word(&cells[2], (6u << 16) + 3);
    dval_set_basetype(&cells[3], BT_GENERIC);
    cells[3].tag |= 0x1234;  // the bits below the flags are carried
    for (const dval& c : cells) oseg_append(seg, &c, 1);
    write_out(seg, kFile);

    std::vector<unsigned char> b = bytes_of(kFile);
    // Four cells of 12 bytes follow the 28-byte header, 76 bytes in total.
    ASSERT_EQ(b.size(), 28u + 4 * 12);
    EXPECT_EQ(oseg_get_be32(&b[4]), 8u);
    EXPECT_EQ(oseg_get_be32(&b[8]), 12u);
    EXPECT_EQ(oseg_get_be32(&b[16]), 4u);
    EXPECT_EQ(std::memcmp(&b[24], "OSEG", 4), 0);
    // The three words of the first cell: its tag, its owner (MTXID_BAD is stored as 0x7fffffff)
    // and its value, -5 in two's complement.
    EXPECT_EQ(oseg_get_be32(&b[28]), 0x01010000u);
    EXPECT_EQ(oseg_get_be32(&b[32]), 0x7fffffffu);
    EXPECT_EQ(oseg_get_be32(&b[36]), 0xfffffffbu);
    // The written segment is still usable.
    EXPECT_EQ(dval_get_ival(static_cast<dval*>(seg->data)), -5);

    oseg* back = read_back(kFile);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->segid, OSID_DVAL);
    EXPECT_EQ(back->elmtsize, 16);
    ASSERT_EQ(back->numused, 4);
    const auto* got = static_cast<const dval*>(back->data);
    for (int i = 0; i < 4; ++i) {
        // Comparing field by field leaves out the four bytes of each cell that are not stored.
        EXPECT_EQ(got[i].tag, cells[i].tag) << i;
        EXPECT_EQ(got[i].owner, cells[i].owner) << i;
        EXPECT_EQ(dval_get_word(&got[i]), dval_get_word(&cells[i])) << i;
    }
    EXPECT_EQ(dval_get_ival(&got[0]), -5);
    EXPECT_EQ(dval_get_fval(&got[1]), 2.5f);
}

// The whole stored form, byte for byte: the 28-byte header (reserved words written as 0), then every
// word of every element big-endian; a value cell is stored as its three 12-byte words.
TEST_F(OsegTest, StoredFormByteForByte) {
    oseg* msym = oseg_create(mtx_, OSID_MSYM, 20);
    // Ten words make two records of five words, 20 bytes each. The values with distinct bytes or
    // the top bit set expose a wrong byte order or a lost sign bit.
    const uint32_t recs[10] = {0x01020304u, 0x00010002u, 0xffffffffu, 0, 0x80000001u,
                               5, 6, 7, 8, 0xa0b0c0d0u};
    ASSERT_EQ(oseg_append(msym, recs, 2), (1 << 16) + 0);
    write_out(msym, kFile);
    const std::vector<unsigned char> want_msym = {
        0, 0, 0, 0,  0, 0, 0, 1,  0, 0, 0, 20,  0, 0, 0, 0,  0, 0, 0, 2,  0, 0, 0, 0,  'O', 'S', 'E', 'G',
        1, 2, 3, 4,  0, 1, 0, 2,  0xff, 0xff, 0xff, 0xff,  0, 0, 0, 0,  0x80, 0, 0, 1,
        0, 0, 0, 5,  0, 0, 0, 6,  0, 0, 0, 7,  0, 0, 0, 8,  0xa0, 0xb0, 0xc0, 0xd0,
    };
    EXPECT_EQ(bytes_of(kFile), want_msym);

    oseg* cells = oseg_create(mtx_, OSID_DVAL, oseg_memory_elmtsize(OSID_DVAL));
    dval c[2] = {};
    dval_set_basetype(&c[0], BT_INTEGER);
    dval_add_flags(&c[0], INIT);
    dval_set_mtx(&c[0], 3);
    dval_set_ival(&c[0], 0x11223344);
    dval_set_basetype(&c[1], BT_STRING);
    dval_add_flags(&c[1], INIT | SINX);
    dval_set_mtx(&c[1], MTXID_BAD);
    dval_set_word(&c[1], (6u << 16) + 0x2a);
    ASSERT_EQ(oseg_append(cells, c, 2), (8 << 16) + 0);
    // A second file name keeps the first file intact for the read-back below.
    write_out(cells, kFile + "d");
    // The header states the stored size of 12, not the 16 bytes used in memory.
    const std::vector<unsigned char> want_cells = {
        0, 0, 0, 0,  0, 0, 0, 8,  0, 0, 0, 12,  0, 0, 0, 0,  0, 0, 0, 2,  0, 0, 0, 0,  'O', 'S', 'E', 'G',
        0x01, 0x01, 0, 0,  0, 0, 0, 3,  0x11, 0x22, 0x33, 0x44,
        0x0c, 0x09, 0, 0,  0x7f, 0xff, 0xff, 0xff,  0, 6, 0, 0x2a,
    };
    EXPECT_EQ(bytes_of(kFile + "d"), want_cells);

    // The same bytes read back give the same records.
    oseg* back = read_back(kFile);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->numused, 2);
    // These records are nothing but words with the same size in memory and in the file, so whole
    // blocks can be compared.
    EXPECT_EQ(std::memcmp(back->data, recs, sizeof recs), 0);
    back = read_back(kFile + "d");
    ASSERT_NE(back, nullptr);
    const auto* got = static_cast<const dval*>(back->data);
    EXPECT_EQ(got[0].tag, c[0].tag);
    EXPECT_EQ(got[0].owner, 3);
    EXPECT_EQ(dval_get_ival(&got[0]), 0x11223344);
    EXPECT_EQ(got[1].tag, c[1].tag);
    EXPECT_EQ(got[1].owner, MTXID_BAD);
    EXPECT_EQ(dval_get_word(&got[1]), (6u << 16) + 0x2a);
}

TEST_F(OsegTest, NamesSegmentBytesAreNotSwapped) {
    oseg* seg = oseg_create(mtx_, OSID_NAMES, 1);
    const char text[] = "main\0abc";
    // The element size is 1, so the count is in bytes: 9, with the embedded zero and the final
    // terminator included.
    oseg_append(seg, text, sizeof text);
    write_out(seg, kFile);
    std::vector<unsigned char> b = bytes_of(kFile);
    ASSERT_EQ(b.size(), 28 + sizeof text);
    EXPECT_EQ(std::memcmp(&b[28], text, sizeof text), 0);
    oseg* back = read_back(kFile);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->elmtsize, 1);
    EXPECT_EQ(std::memcmp(back->data, text, sizeof text), 0);
}

TEST_F(OsegTest, WordRecordsAndLinksRoundTrip) {
    oseg* inst = oseg_create(mtx_, OSID_INST, 8);
    const uint32_t w[4] = {0x01020304u, 0xdeadbeefu, 0x35001500u, 0xffffffffu};
    oseg_append(inst, w, 2);
    write_out(inst, kFile);
    std::vector<unsigned char> b = bytes_of(kFile);
    const unsigned char first[] = {1, 2, 3, 4, 0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(std::memcmp(&b[28], first, 8), 0);
    oseg* back = read_back(kFile);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back->data, w, 16), 0);

    oseg* links = oseg_create(mtx_, OSID_LINK, oseg_memory_elmtsize(OSID_LINK));
    // The last six fields get values unlike the ones a load sets, so the resets checked below are
    // visible. Two of them are pointers, which would mean nothing in a later process.
    oseg_link l = {2, (1 << 16) + 1, (3 << 16) + 4, 1, 0x55, 3, 9, "m", "f"};
    oseg_append(links, &l, 1);
    write_out(links, kFile + "l");
    b = bytes_of(kFile + "l");
    // Each of the nine fields takes one 4-byte word in the file, pointers included: 9 * 4 = 36.
    ASSERT_EQ(b.size(), 28u + 36);
    EXPECT_EQ(oseg_get_be32(&b[8]), 36u);
    EXPECT_EQ(oseg_get_be32(&b[28]), 2u);
    EXPECT_EQ(oseg_get_be32(&b[32]), (1u << 16) + 1);
    back = read_back(kFile + "l");
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->elmtsize, static_cast<int>(sizeof(oseg_link)));
    const auto* got = static_cast<const oseg_link*>(back->data);
    EXPECT_EQ(got->linktype, 2);
    EXPECT_EQ(got->msym, (1 << 16) + 1);
    EXPECT_EQ(got->lsym, (3 << 16) + 4);
    // Resolution state never survives a file: a loaded link starts unresolved.
    EXPECT_EQ(got->linked, 0);
    EXPECT_EQ(got->cfunc, 0);
    EXPECT_EQ(got->objid, -1);
    EXPECT_EQ(got->elem, -1);
    EXPECT_EQ(got->mname, nullptr);
    EXPECT_EQ(got->fname, nullptr);
}

TEST_F(OsegTest, EmptySegmentReadsBackWithNoData) {
    oseg* seg = oseg_create(mtx_, OSID_TSYM, 12);
    write_out(seg, kFile);
    // Only the header is written, and reading it back allocates no data block.
    EXPECT_EQ(bytes_of(kFile).size(), 28u);
    oseg* back = read_back(kFile);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->numused, 0);
    EXPECT_EQ(back->data, nullptr);
}

TEST_F(OsegTest, SwapConvertersAreTheirOwnInverse) {
    oseg* seg = oseg_create(mtx_, OSID_MSYM, 20);
    const uint32_t rec[5] = {0x11223344u, 1, 2, 3, 0x80000000u};
    oseg_append(seg, rec, 1);
    // The conversion works in place, so the records are unusable as host values until the second
    // call swaps them back. The swapped value expected below holds on a little-endian machine.
    EXPECT_EQ(oseg_ntoh(seg), 1);
    EXPECT_EQ(static_cast<uint32_t*>(seg->data)[0], 0x44332211u);
    EXPECT_EQ(oseg_hton(seg), 1);
    EXPECT_EQ(std::memcmp(seg->data, rec, 20), 0);
}

TEST_F(OsegTest, CorruptStoredSegmentsFailCleanly) {
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        int msg;
        int severity;
    };
    // The header asks for 65536 * 65535 = 4294901760 bytes, beyond a signed 32-bit integer, while
    // only 100 follow. Both numbers pass the header checks, so the failure has to come from the
    // missing data, as 1202.
    std::vector<unsigned char> big_names = header(OSID_NAMES, 65536, 65535);
    big_names.resize(big_names.size() + 100, 'x');
    // Three elements of 8 bytes need 24, and the stream ends after 20.
    std::vector<unsigned char> short_data = header(OSID_INST, 8, 3);
    short_data.resize(short_data.size() + 20, 0);
    // Each expected id tells which stage stops the read: 1202 for too few bytes in the header or
    // the data, 1203 for the signature, 1405 for an id, size or count out of range. Only the
    // signature case has severity 0.
    const Case cases[] = {
        {"empty stream", {}, 1202, 2},
        {"short header", std::vector<unsigned char>(27, 0), 1202, 2},
        {"bad signature", header(OSID_INST, 8, 0, "OSEH"), 1203, 0},
        {"segid 0", header(0, 8, 0), 1405, 2},
        {"segid 12", header(12, 8, 0), 1405, 2},
        {"negative segid", header(0xffffffffu, 8, 0), 1405, 2},
        {"wrong element size", header(OSID_INST, 12, 0), 1405, 2},
        {"value cells at memory size", header(OSID_DVAL, 16, 0), 1405, 2},
        {"names size 0", header(OSID_NAMES, 0, 1), 1405, 2},
        {"count 65536", header(OSID_ILST, 4, 65536), 1405, 2},
        {"negative count", header(OSID_ILST, 4, 0x80000000u), 1405, 2},
        {"data beyond the stream", big_names, 1202, 2},
        {"short data", short_data, 1202, 2},
    };
    for (const Case& c : cases) {
        estack_clear(0);
        put(kFile, c.bytes);
        // Counted before the read, so that a record or data block kept after a failure shows up as
        // a difference.
        const size_t blocks = testhooks::mtx_block_count(mtx_);
        EXPECT_EQ(read_back(kFile), nullptr) << c.what;
        EXPECT_EQ(estack_top_id(0), c.msg) << c.what;
        EXPECT_EQ(estack_top_severity(0), c.severity) << c.what;
        EXPECT_EQ(testhooks::mtx_block_count(mtx_), blocks) << c.what;  // nothing left in the context
    }
}

}  // namespace oseg_test
