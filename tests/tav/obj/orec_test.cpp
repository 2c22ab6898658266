/*
 * Exercises the records of object-file segments: building, packing, byte swapping, writing and
 * reading back, lookup and text dumps. Records made by the make functions are added to the
 * segments of an in-memory objfmt_module, and whole segments are then passed to the function under
 * test. A reference holds the segment id in its high 16 bits and the element index in its low 16,
 * so (9 << 16) + 2 is the third element of segment 9. Segment files go to a memory-backed file,
 * which the fixture removes after each test along with the error stack.
 */
#include "tav/obj/orec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "support/objfmt_build.h"

namespace orec_test {

const std::string kFile = std::string(mfil_memory_prefix()) + "orec";

// The stream's buffer and length are final only after fclose, so the string is built after it. The
// buffer comes from malloc and belongs to the caller, hence the free once the text is copied.
std::string dump_text(int (*fn)(oseg*, FILE*), oseg* seg) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    fn(seg, f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// Overload for the dumps that also need the names segment to print symbol names; the type of the
// function pointer picks between the two.
std::string dump_text(int (*fn)(oseg*, oseg*, FILE*), oseg* seg, oseg* names) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    fn(seg, names, f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// Each test gets its own fixture object and so starts with a new module m. The error stack and the
// memory files outlive that object, so TearDown must empty them or they would leak into the next
// test.
class OrecTest : public ::testing::Test {
protected:
    void TearDown() override {
        estack_clear(0);
        mfil_remove_all();
    }
    objfmt_module m;
};

// Writes one record of each listed kind to a file, checks the raw bytes, then reads the segment
// back and compares it with the record that went in.
TEST_F(OrecTest, EveryKindSurvivesWriteAndRead) {
    const oseg_ref nm = m.name("alpha");
    m.name("b\xff\x01");
    struct Case {
        int segid;
        const void* rec;
        size_t words;  // 32-bit words compared
    };
    // The records are copied by value because the cases keep pointers to them, and a pointer to a
    // static record would show whatever the latest make call left there.
    const msym ms = *msym_make(nm, (7 << 16), (7 << 16) + 1, -1, 0x12345678);
    const dsym ds = *dsym_make(FLV_GLOB | FLV_PUBLIC | FLV_VAR, nm, (5 << 16) + 2, (8 << 16) + 9);
    const fsym fs = *fsym_make(FLV_GLOB | FLV_PRIVATE, nm, (5 << 16), (9 << 16) + 4, (7 << 16) + 3, -1);
    const tsym ts = *tsym_make(FLV_LOC, nm, (5 << 16) + 1);
    // Index 65534 is 0xfffe, near the top of the 16-bit index. It would come back as a different
    // reference if the index were handled as a signed 16-bit number.
    const tspc tp = *tspc_make(1, nm, -1, (8 << 16) + 65534);
    const ilst il = *ilst_make(-1);
    const inst in = *inst_make(OPC_CCALL, 3, inst_mode_byte_of(AMT_SEGMENT, AMF_INX), 0x8c, (10 << 16) + 1);
    const sref sr = *sref_make(nm, 42, 1000);
    const Case cases[] = {{OSID_MSYM, &ms, 5}, {OSID_DSYM, &ds, 4}, {OSID_FSYM, &fs, 6}, {OSID_TSYM, &ts, 3},
                          {OSID_TSPC, &tp, 4}, {OSID_ILST, &il, 1}, {OSID_INST, &in, 2}, {OSID_SREF, &sr, 3}};
    for (const Case& c : cases) {
        m.add(c.segid, c.rec);
        mfil* w = mfil_open(kFile.c_str(), "w");
        ASSERT_EQ(oseg_write(m.segs[c.segid], w), 1);
        mfil_close(w);
        std::vector<unsigned char> bytes = objfmt_memfile_bytes(kFile);
        // A segment file is a 28-byte header followed by the records. One msym of 5 words
        // therefore makes 28 + 20 = 48 bytes, and its first word starts at byte 28.
        ASSERT_EQ(bytes.size(), 28 + 4 * c.words) << c.segid;
        // Every word is stored big-endian.
        uint32_t first;
        // The word is taken out of the untyped record with memcpy, which needs no alignment and
        // breaks no aliasing rule.
        std::memcpy(&first, c.rec, 4);
        EXPECT_EQ(oseg_get_be32(&bytes[28]), first) << c.segid;
        mfil* r = mfil_open(kFile.c_str(), "r");
        oseg* back = oseg_read(m.mtx, r);
        mfil_close(r);
        ASSERT_NE(back, nullptr) << c.segid;
        // The comparison is against the original record, in host order, so it holds only if
        // reading undoes the byte order that writing applied.
        EXPECT_EQ(std::memcmp(back->data, c.rec, 4 * c.words), 0) << c.segid;
    }
    // Links keep their kind and symbols; names keep their bytes.
    m.add(OSID_LINK, link_make(LT_CFUNC, nm, nm + 6));
    // These two kinds stay out of the table above: a link also carries run-time fields, so it is
    // checked field by field, and names are bytes rather than words.
    for (int segid : {OSID_LINK, OSID_NAMES}) {
        mfil* w = mfil_open(kFile.c_str(), "w");
        ASSERT_EQ(oseg_write(m.segs[segid], w), 1);
        mfil_close(w);
        mfil* r = mfil_open(kFile.c_str(), "r");
        oseg* back = oseg_read(m.mtx, r);
        mfil_close(r);
        ASSERT_NE(back, nullptr);
        if (segid == OSID_NAMES) {
            // Ten bytes are "alpha" with its terminator (6), the three bytes of the second name,
            // and the terminator the literal adds. The bytes 0xff and 0x01 must come back
            // untouched.
            EXPECT_EQ(std::memcmp(back->data, "alpha\0b\xff\x01", 10), 0);
        } else {
            const auto* l = static_cast<const link_rec*>(back->data);
            EXPECT_EQ(link_get_linktype(l), LT_CFUNC);
            EXPECT_EQ(link_get_msym(l), nm);
            // "alpha" takes 6 bytes with its terminator, so nm + 6 refers to the second name.
            EXPECT_EQ(link_get_lsym(l), nm + 6);
            // A link that was just read is unresolved: its object id and element are both -1.
            EXPECT_EQ(link_get_objid(l), -1);
            EXPECT_EQ(link_get_elem(l), -1);
        }
    }
}

// The converters of each kind turn every 32-bit word of every record around, and a second call
// restores it; the names segment is bytes and is never turned.
TEST_F(OrecTest, ConvertersSwapEveryWordOfTheirKind) {
    struct Case {
        int segid;
        int (*hton)(oseg*);
        int (*ntoh)(oseg*);
        const void* rec;
        size_t words;
    };
    const msym ms = *msym_make(0x00060001, 0x00070002, -1, 0x00070003, 0x12345678);
    const dsym ds = *dsym_make(FLV_GLOB | FLV_PUBLIC, 0x00060004, 0x00050001, 0x00080009);
    const fsym fs = *fsym_make(FLV_GLOB | FLV_PUBLIC, 0x00060005, 0x00050000, 0x00090004, 0x00070001, -1);
    const tsym ts = *tsym_make(FLV_LOC, 0x00060006, 0x00050002);
    const tspc tp = *tspc_make(1, 0x00060007, -1, 0x0008fffe);
    const ilst il = *ilst_make(0x00020003);
    const inst in = *inst_make(OPC_CCALL, 3, inst_mode_byte_of(AMT_SEGMENT, AMF_INX), 0x8c, 0x000a0001);
    const sref sr = *sref_make(0x00060008, 42, 1000);
    const Case cases[] = {
        {OSID_MSYM, msym_hton, msym_ntoh, &ms, 5}, {OSID_DSYM, dsym_hton, dsym_ntoh, &ds, 4},
        {OSID_FSYM, fsym_hton, fsym_ntoh, &fs, 6}, {OSID_TSYM, tsym_hton, tsym_ntoh, &ts, 3},
        {OSID_TSPC, tspc_hton, tspc_ntoh, &tp, 4}, {OSID_ILST, ilst_hton, ilst_ntoh, &il, 1},
        {OSID_INST, inst_hton, inst_ntoh, &in, 2}, {OSID_SREF, sref_hton, sref_ntoh, &sr, 3},
    };
    for (const Case& c : cases) {
        objfmt_module one;
        // The record goes in twice so that a converter which handles just the first element, or
        // steps by the wrong element size, is caught by the second pass of the loop below.
        one.add(c.segid, c.rec);
        one.add(c.segid, c.rec);
        oseg* seg = one.segs[c.segid];
        ASSERT_EQ(c.hton(seg), 1) << c.segid;
        for (int r = 0; r < 2; ++r) {
            const auto* got = static_cast<const unsigned char*>(seg->data) + static_cast<size_t>(r) * seg->elmtsize;
            for (size_t w = 0; w < c.words; ++w) {
                uint32_t want;
                std::memcpy(&want, static_cast<const unsigned char*>(c.rec) + 4 * w, 4);
                // After hton the bytes are big-endian, so reading them as such must give the host
                // value. The word 0x00060001 has to lie in memory as 00 06 00 01.
                EXPECT_EQ(oseg_get_be32(got + 4 * w), want) << c.segid << " word " << w;
            }
        }
        ASSERT_EQ(c.ntoh(seg), 1) << c.segid;
        EXPECT_EQ(std::memcmp(seg->data, c.rec, 4 * c.words), 0) << c.segid;
    }
    // A link's 32-bit words are turned; its run-time pointers are not words of the stored form.
    objfmt_module one;
    one.add(OSID_LINK, link_make(LT_RFUNC, 0x00010001, 0x00030002));
    auto* l = static_cast<link_rec*>(one.segs[OSID_LINK]->data);
    // A pointer set before the conversion shows whether the converters leave it alone; it is
    // compared as text at the end, after both calls.
    l->mname = "m";
    ASSERT_EQ(link_hton(one.segs[OSID_LINK]), 1);
    EXPECT_EQ(static_cast<uint32_t>(l->linktype), oseg_bswap32(LT_RFUNC));
    // Swapping turns 0x00010001 into 0x01000100.
    EXPECT_EQ(static_cast<uint32_t>(l->msym), oseg_bswap32(0x00010001));
    // All four bytes of -1 are equal, so an unresolved object id reads as -1 in either byte order.
    EXPECT_EQ(l->objid, -1);
    ASSERT_EQ(link_ntoh(one.segs[OSID_LINK]), 1);
    EXPECT_EQ(l->linktype, LT_RFUNC);
    EXPECT_EQ(l->lsym, 0x00030002);
    EXPECT_STREQ(l->mname, "m");
}

TEST_F(OrecTest, MakeCreateAccessorsAndSizes) {
    // The create functions give a record of its own from the memory context, while the make
    // functions hand back a shared one. A new link starts unresolved, with no names attached.
    link_rec* l = link_create(m.mtx, LT_FUNC, 1, 2);
    EXPECT_EQ(link_get_linked(l), 0);
    EXPECT_EQ(link_get_cfunc(l), 0);
    EXPECT_EQ(link_get_objid(l), -1);
    EXPECT_EQ(link_get_elem(l), -1);
    EXPECT_EQ(link_get_mname(l), nullptr);
    EXPECT_EQ(link_get_fname(l), nullptr);
    msym* a = msym_create(m.mtx, 1, 2, 3, 4, 5);
    msym_make(9, 9, 9, 9, 9);  // the static record is reused, the copy is not
    EXPECT_EQ(msym_get_mlst(a), 5);
    EXPECT_EQ(msym_set_mlst(a, 6), 1);
    EXPECT_EQ(a->mlst, 6);
    // The packed word starts as 0x30064000: opcode 0x30, count 6, mode 0x40 and base type 0, from
    // the high byte down. The operand is a separate signed word, so -3 needs no packing.
    inst* i = inst_create(m.mtx, OPC_JUMP, JC_LOOP, inst_mode_byte_of(AMT_RELATIVE, 0), 0, -3);
    EXPECT_EQ(inst_get_opcode(i), OPC_JUMP);
    EXPECT_EQ(inst_get_count(i), JC_LOOP);
    EXPECT_EQ(inst_get_mode(i), 0x40);
    EXPECT_EQ(inst_get_operand(i), -3);
    // Each setter changes its own field of the packed word and nothing else.
    struct Set {
        int (*set)(inst*, int);
        int value;
        uint32_t word;
    } sets[] = {
        {inst_set_opcode, OPC_FCALL, 0x31064000u},
        {inst_set_count, 2, 0x31024000u},
        {inst_set_mode, 0x5c, 0x31025c00u},
        {inst_set_basetype, 0x8c, 0x31025c8cu},
    };
    // The setters work on the same instruction one after another, so each expected word keeps the
    // earlier changes: 0x31064000, then count 2 gives 0x31024000, mode 0x5c gives 0x31025c00 and
    // base type 0x8c gives 0x31025c8c.
    for (const Set& c : sets) {
        EXPECT_EQ(c.set(i, c.value), 1);
        EXPECT_EQ(i->word, c.word) << c.value;
    }
    EXPECT_EQ(inst_set_operand(i, 7), 1);
    EXPECT_EQ(inst_get_operand(i), 7);
    EXPECT_EQ(inst_get_basetype(i), 0x8c);
    const int sizes[] = {msym_size(), dsym_size(), fsym_size(), tsym_size(), tspc_size(),
                         ilst_size(), dval_rec_size(), inst_size(), link_size(), sref_size()};
    // Sizes are in bytes at 4 per word, in the same order as the calls above: an msym of 5 words
    // is 20, an inst of 2 words is 8.
    const int want[] = {20, 16, 24, 12, 16, 4, 12, 8, 36, 12};
    for (size_t k = 0; k < std::size(want); ++k) EXPECT_EQ(sizes[k], want[k]) << k;
}

// The last argument of fsym_find says whether local functions may be found: "f" is local and needs
// 1, while the global "g" is found with 0.
TEST_F(OrecTest, FunctionAndDataLookupsHonourScopeAndVisibility) {
    const oseg_ref f = m.name("f");
    const oseg_ref g = m.name("g");
    m.add(OSID_FSYM, fsym_make(FLV_LOC | FLV_PUBLIC, f, -1, (9 << 16) + 1, -1, -1));
    m.add(OSID_FSYM, fsym_make(FLV_GLOB | FLV_PUBLIC, g, -1, (9 << 16) + 2, -1, -1));
    oseg* fs = m.segs[OSID_FSYM];
    oseg* names = m.segs[OSID_NAMES];
    EXPECT_EQ(fsym_find(fs, names, "f", 0), nullptr);
    ASSERT_NE(fsym_find(fs, names, "f", 1), nullptr);
    EXPECT_EQ(fsym_find(fs, names, "f", 1)->inst, (9 << 16) + 1);
    EXPECT_EQ(fsym_find(fs, names, "g", 0)->inst, (9 << 16) + 2);
    EXPECT_EQ(fsym_find(fs, names, "h", 1), nullptr);
    EXPECT_EQ(fsym_find_by_inst(fs, (9 << 16) + 2)->name, g);
    // Lookup by instruction needs the exact entry point. Element 3 lies just past the entry of "g"
    // and gives null, not the nearest function before it.
    EXPECT_EQ(fsym_find_by_inst(fs, (9 << 16) + 3), nullptr);

    struct Case {
        int32_t flavor;
        bool found;
    } cases[] = {{FLV_GLOB | FLV_PUBLIC, true},  {FLV_GLOB | FLV_PRIVATE, false}, {FLV_GLOB, false},
                 {FLV_LOC | FLV_PUBLIC, false},  {FLV_FRML | FLV_PUBLIC, false},  {FLV_GLOB | FLV_PUBLIC | FLV_CONST, true}};
    // Data symbols are found only when they are both global and public, and a const flag makes no
    // difference. A new module for each case leaves "x" as its one symbol.
    for (const Case& c : cases) {
        objfmt_module d;
        const oseg_ref n = d.name("x");
        d.add(OSID_DSYM, dsym_make(c.flavor, n, -1, (8 << 16) + 4));
        EXPECT_EQ(dsym_find(d.segs[OSID_DSYM], d.segs[OSID_NAMES], "x") != nullptr, c.found) << c.flavor;
    }
}

TEST_F(OrecTest, NamesAreCheckedAgainstTheirSegment) {
    const oseg_ref a = m.name("abc");
    oseg* names = m.segs[OSID_NAMES];
    EXPECT_STREQ(orec_name(names, a), "abc");
    // A reference may point into the middle of a name, and the result is then the rest of it.
    EXPECT_STREQ(orec_name(names, a + 1), "bc");
    // "abc" fills bytes 0 to 3 with its terminator, so offset 4 is the first unused byte.
    EXPECT_EQ(orec_name(names, a + 4), nullptr);      // beyond the used bytes
    EXPECT_EQ(orec_name(names, -1), nullptr);
    EXPECT_EQ(orec_name(names, (7 << 16)), nullptr);  // another segment
    oseg_append(names, "xyz", 3);                     // not terminated
    // The offset is now inside the used bytes, but no terminator follows before they end, so the
    // answer is still null.
    EXPECT_EQ(orec_name(names, a + 4), nullptr);
    EXPECT_EQ(orec_at(m.segs[OSID_FSYM], (3 << 16)), nullptr);
}

// sref_find returns the last record whose offset is not above the one asked for. Where no such
// record exists it returns the start of the data, so on an empty segment the result must not be
// read.
TEST_F(OrecTest, SourceReferenceLookup) {
    oseg* s = m.segs[OSID_SREF];
    EXPECT_EQ(sref_find(s, 3), s->data);  // empty: the data start
    for (int off : {0, 5, 9}) m.add(OSID_SREF, sref_make(-1, 100 + off, off));
    struct Case {
        int offset;
        int line;
    } cases[] = {{0, 100}, {4, 100}, {7, 105}, {9, 109}, {20, 109}};
    for (const Case& c : cases) EXPECT_EQ(sref_find(s, c.offset)->line, c.line) << c.offset;
    objfmt_module late;
    late.add(OSID_SREF, sref_make(-1, 7, 4));
    // Offset 2 comes before the first record at 4, so the first record is the answer.
    EXPECT_EQ(sref_find(late.segs[OSID_SREF], 2), late.segs[OSID_SREF]->data);
    m.add(OSID_INST, inst_make(OPC_POP, 0, 0, 0, 0));
    m.add(OSID_INST, inst_make(OPC_POP, 0, 0, 0, 0));
    EXPECT_EQ(inst_index(m.segs[OSID_INST], static_cast<inst*>(m.segs[OSID_INST]->data) + 1), 1);
}

TEST_F(OrecTest, ListAppendAndConcatenation) {
    oseg* il = m.segs[OSID_ILST];
    // Append returns the reference of the new element, in segment 7. A list is a run of references
    // closed by -1.
    EXPECT_EQ(ilst_append(il, (2 << 16) + 1), (7 << 16));
    EXPECT_EQ(ilst_append(il, -1), (7 << 16) + 1);
    objfmt_module other;
    oseg* empty = other.segs[OSID_ILST];
    ilst_append(empty, -1);
    // Joining a list that holds nothing but its terminator adds no elements: the result refers to
    // the -1 already at index 1, so the count stays 2.
    EXPECT_EQ(ilst_concat(il, empty), (7 << 16) + 1);  // shares the terminator
    EXPECT_EQ(il->numused, 2);
    objfmt_module two;
    ilst_append(two.segs[OSID_ILST], (2 << 16) + 5);
    ilst_append(two.segs[OSID_ILST], -1);
    // A list with content is copied to the end, terminator included. It starts at index 2 and
    // brings the count to 4.
    EXPECT_EQ(ilst_concat(il, two.segs[OSID_ILST]), (7 << 16) + 2);
    EXPECT_EQ(il->numused, 4);
}

TEST_F(OrecTest, FlavorTexts) {
    const struct Case {
        int32_t flavor;
        const char* text;
    } cases[] = {
        {FLV_GLOB | FLV_PUBLIC | FLV_VAR | FLV_VAL, "glob public var val"},
        {FLV_FRML | FLV_REF, "frml   ref"},
        {FLV_EXT, "ext   "},
        {FLV_MEMB | FLV_PRIVATE | FLV_CONST, "memb private const "},
        {0x1C0 | 12 | 48 | 3, "   "},
    };
    // Four texts are joined by single blanks, and one that is absent still leaves its blank. "frml
    // ref" has three blanks because scope and kind are empty, and a flavor with no known values
    // gives three blanks alone.
    for (const Case& c : cases) EXPECT_STREQ(flavor_text(c.flavor), c.text) << c.flavor;
    // The second argument 1 asks for the full word instead of the short form used in flavor_text.
    EXPECT_STREQ(flavor_passing_text(FLV_REF, 1), "reference");
    EXPECT_STREQ(flavor_kind_text(FLV_CONST, 1), "constant");
    EXPECT_STREQ(flavor_kind_text(FLV_VAR, 1), "variable");
    EXPECT_STREQ(flavor_passing_text(FLV_VAL, 1), "value");
}

// Pins the exact text of each dump. References are mostly shown as the bare element index, a
// reference of -1 as "(bad)", and a data location as the whole reference in hex, so (8 << 16) + 10
// prints as 8000a.
TEST_F(OrecTest, DumpsOfEveryKind) {
    const oseg_ref mod = m.name("mod");
    const oseg_ref f = m.name("f");
    const oseg_ref file = m.name("a.tv");
    m.add(OSID_MSYM, msym_make(mod, (7 << 16), (7 << 16), (7 << 16) + 1, -1));
    m.add(OSID_DSYM, dsym_make(FLV_GLOB | FLV_PUBLIC | FLV_VAR, f, (5 << 16) + 3, (8 << 16) + 10));
    m.add(OSID_FSYM, fsym_make(FLV_GLOB | FLV_PUBLIC, f, (5 << 16), (9 << 16) + 12, (7 << 16), (7 << 16)));
    m.add(OSID_TSYM, tsym_make(FLV_GLOB, f, (5 << 16) + 1));
    m.add(OSID_TSPC, tspc_make(1, f, (7 << 16), (8 << 16)));
    m.add(OSID_TSPC, tspc_make(0, -1, -1, -1));
    ilst_append(m.segs[OSID_ILST], (2 << 16) + 3);
    ilst_append(m.segs[OSID_ILST], -1);
    m.add(OSID_INST, inst_make(OPC_FCALL, 1, inst_mode_byte_of(AMT_SEGMENT, AMF_OFF | AMF_NP), 0, (10 << 16)));
    m.add(OSID_LINK, link_make(LT_CFUNC, 1, 2));
    m.add(OSID_SREF, sref_make(file, 3, 17));
    oseg* n = m.segs[OSID_NAMES];
    EXPECT_EQ(dump_text(msym_dump, m.segs[OSID_MSYM], n),
              "  Dump of MSYM segment (1):\n    msym(0): mod        mlst: (bad) dlst: 0   flst: 1   tlst: 0  \n");
    EXPECT_EQ(dump_text(dsym_dump, m.segs[OSID_DSYM], n),
              "  Dump of DSYM segment (2):\n    dsym(0): f          tspec: 3   loc: 8000a flavor: glob public var \n");
    EXPECT_EQ(dump_text(fsym_dump, m.segs[OSID_FSYM], n),
              "  Dump of FSYM segment (3):\n    fsym(0): f          tspec: 0   inst: 12  flst: 0   llst: 0   flavor: glob "
              "public  \n");
    EXPECT_EQ(dump_text(tsym_dump, m.segs[OSID_TSYM], n),
              "  Dump of TSYM segment (4):\n    tsym(0): f          tspec: 1   flavor: glob   \n");
    EXPECT_EQ(dump_text(tspc_dump, m.segs[OSID_TSPC], n),
              "  Dump of TSPC segment (5):\n    tspc(0): f          alst: 0   builtin: yes dvalinx: 0  \n"
              "    tspc(1): (bad)      alst: (bad) builtin: no dvalinx: (bad)\n");
    EXPECT_EQ(dump_text(ilst_dump, m.segs[OSID_ILST]),
              "  Dump of ILST segment (7):\n    ilst(0): segid: 2  index: 3  \n    ilst(1): (bad index)\n");
    // Mode 90 is 0x5a: the segment mode 0x50 plus the OFF bit 2 and the NP bit 8.
    EXPECT_EQ(dump_text(inst_dump, m.segs[OSID_INST]),
              "  Dump of INST segment (9):\n    inst(0x0): opc = FCALL (49) adm = SEG+OFF+NP (90) operand = 0xa0000\n");
    EXPECT_EQ(dump_text(link_dump, m.segs[OSID_LINK]),
              "  Dump of LINK segment (10):\n    link(0): CFUNC msym: 0x1 lsym: 0x2\n");
    EXPECT_EQ(dump_text(sref_dump, m.segs[OSID_SREF], n),
              "  Dump of SREF segment (11):\n    sref(0x0): file = a.tv             line = 3 instoff = 17\n");

    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    inst_dump_one(static_cast<inst*>(m.segs[OSID_INST]->data), m.segs[OSID_INST], out);
    // Without a segment there is no index to work out, so the "inst(0x0): " prefix is left off.
    inst_dump_one(inst_make(OPC_PUSH, 0, inst_mode_byte_of(AMT_IMMEDIATE, 0), 1, 5), nullptr, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, len),
              "inst(0x0): op = FCALL (49) adm = SEG+OFF+NP (90) operand = 0xa0000\n"
              "op = PUSH (1) adm = IMM (16) operand = 0x5\n");
    std::free(buf);
}

TEST(InstWordTest, FieldsNamesAndModes) {
    // The fields go into the word from the high byte down: family 41 is 0x29, the count is 0x05,
    // frame mode 0x30 with IND (1) and INX (4) is 0x35, and 12 is 0x0c.
    const uint32_t w = inst_make_word(OPC_STRING, 5, inst_mode_byte_of(AMT_FRAME, AMF_INX | AMF_IND), 12);
    EXPECT_EQ(w, 0x2905350cu);
    EXPECT_EQ(inst_word_family(w), OPC_STRING);
    EXPECT_EQ(inst_word_count(w), 5);
    EXPECT_EQ(inst_word_mode(w), AMT_FRAME);
    EXPECT_EQ(inst_word_modifiers(w), AMF_INX | AMF_IND);
    EXPECT_EQ(inst_word_low(w), 12);
    EXPECT_STREQ(inst_family_name(0), "POP");
    EXPECT_STREQ(inst_family_name(57), "2ASC");
    EXPECT_STREQ(inst_family_name(65), "PBINARY");
    // 65 is the last named family; the next number gives "?" instead of reading past the table.
    EXPECT_STREQ(inst_family_name(66), "?");
    // Lookup by name ignores case, which lets listings use lower-case mnemonics.
    EXPECT_EQ(inst_family_by_name("pbinary"), OPC_PBINARY);
    EXPECT_EQ(inst_family_by_name("nope"), -1);
    // The caller provides the buffer. The longest text here, with all four modifiers, takes 18
    // characters and a terminator.
    char buf[24];
    EXPECT_STREQ(inst_mode_text(0x5f, buf), "SEG+IND+OFF+INX+NP");
    EXPECT_STREQ(inst_mode_text(0x00, buf), "UNK");
    EXPECT_STREQ(inst_mode_text(0x70, buf), "?");
}

}  // namespace orec_test
