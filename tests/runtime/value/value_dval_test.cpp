/*
 * Checks the 16-byte cell that holds a value as tag, owner and payload, and the operations on it:
 * the stored form, dumps, comparison, copy, move, free, conversion, type names, prototype sharing
 * and the links to executor and containers. Tables of cells built by the support helpers run
 * through loops, and second contexts are opened and destroyed to show who owns a payload.
 * Temporaries, the error stack, executor hooks and container slots outlive a single call, so the
 * cases that touch hooks or slots put them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "runtime/dtparse.h"
#include "runtime/value/decl.h"
#include "runtime/value/dval.h"
#include "runtime/value/exec_hooks.h"
#include "runtime/value/value_slots.h"
#include "../../support/value_containers_support.h"
#include "../../support/value_test_support.h"

using namespace valuetest;

namespace {

class DvalTest : public ValueTest {};

// Runs a dump function against a stream in memory and returns what it wrote, so that dumps can be
// searched as text.
std::string dump_to_string(void (*fn)(const dval*, int, FILE*), const dval* d, int indent) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    fn(d, indent, f);
    // Must come before buf and len are read: open_memstream sets them only on a flush or close.
    // The buffer is then the caller's to free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// The cell and its stored form
// ----------------------------------------------------------------------------------------------
TEST_F(DvalTest, CellLayoutTagBitsAndFlags) {
    EXPECT_EQ(sizeof(dval), 16u);
    dval d{};
    dval_set(&d, BT_GENERIC, 0, MTXID_BAD, 0);
    // The top byte 0x11 is type 17, void, and bit 23 is the generic mark.
    EXPECT_EQ(d.tag, 0x11800000u);  // generic is stored as void plus the mark
    EXPECT_EQ(dval_get_basetype(&d), BT_GENERIC);
    EXPECT_EQ(dval_get_gnrcbt(&d), BT_VOID);

    dval* c = dval_create(mtx, BT_STRING, 0xff, 77, 0);
    ASSERT_NE(c, nullptr);
    // 0xff has one bit too many; the eighth would land on bit 23 and turn the string into a
    // generic.
    EXPECT_EQ(dval_get_flags(c), 0x7fu);  // the flag field is 7 bits: nothing leaks into the mark
    EXPECT_FALSE(dval_is_generic(c));
    EXPECT_EQ(dval_get_mtx(c), 77);

    // Bits 0-15 are kept by flag and type changes; the flag field is bits 16-22.
    d.tag = 0x0100abcdu;
    dval_set_flags(&d, INIT | ABSP);
    // The type byte 0x01 and the low half 0xabcd stay, and the flags 3 go in at bit 16.
    EXPECT_EQ(d.tag, 0x0103abcdu);
    dval_set_basetype(&d, BT_FLOAT);
    EXPECT_EQ(d.tag, 0x0b03abcdu);
    dval_set_generic(&d, 1);
    // Bit 23 is added while the type byte stays 0x0b, float. The base type now reads as generic,
    // and the held type remains in the tag.
    EXPECT_EQ(d.tag, 0x0b83abcdu);
    EXPECT_EQ(dval_get_basetype(&d), BT_GENERIC);

    // An integral payload always writes the whole 64-bit union.
    d.payload.i = 0x1234567812345678LL;
    // The old pattern shows up a partial write: storing just 32 bits of -2 would leave 0x12345678
    // in the upper half.
    dval_set_ival(&d, -2);
    EXPECT_EQ(d.payload.i, -2);
    d.payload.i = 0x1234567812345678LL;
    dval_set(&d, BT_INTEGER, INIT, MTXID_BAD, 5);
    EXPECT_EQ(d.payload.i, 5);
    dval_set_fval(&d, 1.5f);
    EXPECT_EQ(dval_get_fval(&d), 1.5f);
    // The single-precision bits of 1.5: exponent 127 and a fraction of one half.
    EXPECT_EQ(dval_get_word(&d), 0x3fc00000u);
}

TEST_F(DvalTest, StoredFormIsTwelveBigEndianBytes) {
    // The third cell is a string whose payload is a packed number, not a pointer, so it can be
    // stored and read back without a string object.
    dval cells[3] = {cell(BT_INTEGER, INIT, MTXID_BAD, -2), float_cell(1.0f),
                     cell(BT_STRING, SINX, MTXID_BAD, (8 << 16) | 3)};
    cells[0].tag |= 0x1234;
    unsigned char out[36];
    ASSERT_EQ(dval_hton(cells, out, 3), 1);
    // Four bytes each of tag, owner and payload. The tag keeps its low bits 0x1234, the absent
    // owner is 0x7fffffff, and the 64-bit -2 is cut to its low word 0xfffffffe.
    const unsigned char first[12] = {0x01, 0x01, 0x12, 0x34, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
    EXPECT_EQ(memcmp(out, first, 12), 0);
    // A float is stored by its bit pattern: 1.0 is 0x3f800000.
    const unsigned char second[12] = {0x0b, 0x01, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0x3f, 0x80, 0, 0};
    EXPECT_EQ(memcmp(out + 12, second, 12), 0);
    dval back[3];
    // Filled with junk so that a field dval_ntoh fails to write is noticed below.
    memset(static_cast<void*>(back), 0xaa, sizeof back);
    ASSERT_EQ(dval_ntoh(out, back, 3), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].tag, cells[i].tag);
        EXPECT_EQ(back[i].owner, cells[i].owner);
        // The stored word 0xfffffffe must come back as the 64-bit -2, so reading extends the sign.
        EXPECT_EQ(back[i].payload.i, cells[i].payload.i) << i;  // whole union rewritten
    }
    EXPECT_EQ(dval_get_ival(&back[0]), -2);
    EXPECT_EQ(dval_get_fval(&back[1]), 1.0f);
}

TEST_F(DvalTest, FlagsTextAndDumps) {
    // Names come in a fixed order with a blank after each one. The flag bits 0x70 have no name and
    // leave no trace in the text.
    struct { uint32_t flags; const char* text; } rows[] = {
        {0, "(none)"}, {INIT, "INIT "}, {INIT | ABSP, "INIT ABSP "}, {RELP | SINX, "RELP SINX "},
        {INIT | ABSP | RELP | SINX | 0x70, "INIT ABSP RELP SINX "},
    };
    for (const auto& r : rows) EXPECT_STREQ(dval_flags_str(r.flags), r.text);

    dval s = str_cell(mtx, "hey");
    // The lambda gives the deep dump the exact three-argument signature that dump_to_string takes.
    std::string deep = dump_to_string([](const dval* d, int i, FILE* f) { dval_dump_deep(d, i, f); }, &s, 1);
    EXPECT_NE(deep.find("   dval(0x"), std::string::npos) << deep;
    EXPECT_NE(deep.find("): bt = string   mtx = " + std::to_string(mtx) + " ("), std::string::npos) << deep;
    EXPECT_NE(deep.find("flags = INIT ABSP  ptrval = 0x"), std::string::npos) << deep;
    // Five blanks at indent 1, against three at indent 0 in the binary dump below: two more per
    // level.
    EXPECT_NE(deep.find("\n     len = 3, str = [hey]\n"), std::string::npos) << deep;

    dval g = int_cell(4);
    dval_set_generic(&g, 1);
    std::string plain = dump_to_string(dval_dump, &g, 0);
    // A generic is shown with its held type after it, and 2147483647 is the owner number that
    // means none.
    EXPECT_NE(plain.find("bt = generic integer  mtx = 2147483647"), std::string::npos) << plain;

    std::string bin_dump;
    dval b = bin_cell(mtx, "abcd");
    bin_dump = dump_to_string([](const dval* d, int i, FILE* f) { dval_dump_deep(d, i, f); }, &b, 0);
    EXPECT_NE(bin_dump.find("\n   len = 4\n"), std::string::npos) << bin_dump;
}

// ----------------------------------------------------------------------------------------------
// Temporaries
// ----------------------------------------------------------------------------------------------
TEST_F(DvalTest, TemporariesAreBoundedAndReset) {
    dval v = int_cell(9);
    std::vector<dval*> got;
    // Each call copies v into the next temporary. The full count can be reached only because the
    // case starts with none in use.
    for (int i = 0; i < MAX_TMP_DVALS; ++i) {
        dval* t = dval_tmp(&v);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(dval_get_ival(t), 9);
        got.push_back(t);
    }
    EXPECT_EQ(dval_tmp(&v), nullptr);  // the eleventh is refused, nothing overrun
    // The refused call leaves the counter at the limit, so it cannot run past the array.
    EXPECT_EQ(dval_nexttmp, MAX_TMP_DVALS);
    // A temporary copied into the next one survives (the source may be a temporary itself).
    dval_tmp_reset();
    // After the reset the calls hand out temporaries again.
    dval* a = dval_tmp(&v);
    dval* b = dval_tmp(a);
    EXPECT_NE(a, b);
    EXPECT_EQ(dval_get_ival(b), 9);
}

// ----------------------------------------------------------------------------------------------
// Comparison
// ----------------------------------------------------------------------------------------------
TEST_F(DvalTest, CompareMatrix) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A cell without INIT is nil whatever its type, so two nils of different types are equal.
    dval nil_int = cell(BT_INTEGER, 0, MTXID_BAD, 0);
    dval nil_str = cell(BT_STRING, 0, MTXID_BAD, 0);
    // The payload is null, so the comparison must give its answer for tables without following it.
    dval tab1 = cell(BT_TABLE, INIT | ABSP, mtx, 0);
    dval g_int = int_cell(3);
    dval_set_generic(&g_int, 1);
    dval g_int2 = int_cell(5);
    dval_set_generic(&g_int2, 1);
    dval g_str = str_cell(mtx, "3");
    dval_set_generic(&g_str, 1);
    // expect is -1, 0 or 1 where the values have an order. 2 means different without an order: a
    // nil against a value, booleans, binaries, tables, or generics holding different types.
    struct Row { const char* name; dval a, b; int expect; };
    // A NaN gives -1 on either side, so swapping the operands does not flip the sign. Strings
    // compare as unsigned bytes, which puts 0xe9 above "z" (0x7a). Binaries compare by length and
    // bytes, so the zero inside "a\0b" does not end the comparison.
    std::vector<Row> rows = {
        {"nil/nil", nil_int, nil_str, 0},
        {"nil/value", nil_int, int_cell(0), 2},
        {"value/nil", str_cell(mtx, "x"), nil_str, 2},
        {"int less", int_cell(-5), int_cell(3), -1},
        {"int equal", int_cell(7), int_cell(7), 0},
        {"int greater", int_cell(INT32_MAX), int_cell(INT32_MIN), 1},
        {"time ordered", int_cell(10, BT_TIME), int_cell(9, BT_TIME), 1},
        {"cv ordered", int_cell(1, BT_CV), int_cell(2, BT_CV), -1},
        {"boolean equal", int_cell(1, BT_BOOLEAN), int_cell(1, BT_BOOLEAN), 0},
        {"boolean differ", int_cell(0, BT_BOOLEAN), int_cell(1, BT_BOOLEAN), 2},
        {"float less", float_cell(1.0f), float_cell(2.0f), -1},
        {"float equal", float_cell(2.0f), float_cell(2.0f), 0},
        {"float greater", float_cell(3.0f), float_cell(2.0f), 1},
        {"float nan left", float_cell(nan), float_cell(1.0f), -1},
        {"float nan right", float_cell(1.0f), float_cell(nan), -1},
        {"string less", str_cell(mtx, "abc"), str_cell(mtx, "abd"), -1},
        {"string prefix", str_cell(mtx, "ab"), str_cell(mtx, "abc"), -1},
        {"string equal", str_cell(mtx, "same"), str_cell(mtx, "same"), 0},
        {"string unsigned bytes", str_cell(mtx, "\xe9"), str_cell(mtx, "z"), 1},
        {"tables never equal", tab1, tab1, 2},
        {"generic same held", g_int, g_int, 0},
        {"generic ordered", g_int, g_int2, -1},
        {"generic held types differ", g_int, g_str, 2},
        {"void", cell(BT_VOID, INIT, MTXID_BAD, 0), cell(BT_VOID, INIT, MTXID_BAD, 0), 0},
        {"binary equal", bin_cell(mtx, std::string("a\0b", 3)), bin_cell(mtx, std::string("a\0b", 3)), 0},
        {"binary bytes differ", bin_cell(mtx, "ab"), bin_cell(mtx, "ac"), 2},
        {"binary lengths differ", bin_cell(mtx, "ab"), bin_cell(mtx, "abc"), 2},
    };
    for (const Row& r : rows) EXPECT_EQ(dval_compare(&r.a, &r.b), r.expect) << r.name;
}

// ----------------------------------------------------------------------------------------------
// Copy, assign, free, size for every flat type
// ----------------------------------------------------------------------------------------------
TEST_F(DvalTest, CopyAssignFreeSizeTable) {
    // Copies go to a second context, so that their owner can be told from the source's.
    MTXID other = mtx_open("tests/value", __LINE__);
    // owned marks rows whose payload is an object in a context, for which a copy needs a block of
    // its own.
    struct Row { const char* name; dval src; bool owned; };
    std::vector<Row> rows;
    int bts[] = {BT_INTEGER, BT_BOOLEAN, BT_ENUM, BT_BSITE, BT_COLLECTOR, BT_CONNECTOR, BT_CV, BT_PROCESSOR,
                 BT_PRODUCT, BT_TIME};
    // These types share the integer payload. A negative number also shows a sign lost on the way.
    for (int bt : bts) rows.push_back({decl_bt_name(bt), int_cell(-123, bt), false});
    rows.push_back({"float", float_cell(-0.25f), false});
    rows.push_back({"void", cell(BT_VOID, INIT, MTXID_BAD, 0), false});
    rows.push_back({"string", str_cell(mtx, "text"), true});
    rows.push_back({"binary", bin_cell(mtx, std::string("\0\1\2", 3)), true});
    rows.push_back({"nil string", cell(BT_STRING, 0, MTXID_BAD, 0), false});
    for (Row& r : rows) {
        SCOPED_TRACE(r.name);
        dval copy{};
        copy.tag = 0x5555;  // a string or binary copy keeps the destination's bits 0-15
        ASSERT_EQ(dval_copy(other, &r.src, &copy), 1);
        EXPECT_EQ(dval_compare(&r.src, &copy), 0);
        EXPECT_EQ(dval_get_basetype(&copy), dval_get_basetype(&r.src));
        EXPECT_EQ(dval_get_flags(&copy), dval_get_flags(&r.src));
        if (r.owned) {
            EXPECT_EQ(copy.tag & 0xffffu, 0x5555u);
            EXPECT_EQ(copy.owner, other);
            // Two blocks are needed here: sharing one would make the frees below release it twice.
            EXPECT_NE(dval_get_ptr(&copy), dval_get_ptr(&r.src));
        } else if (dval_get_basetype(&r.src) == BT_STRING) {
            EXPECT_EQ(copy.owner, other);  // a nil string copy takes the context
        } else {
            // A plain cell is copied whole, so the 0x5555 put into the tag gives way to the
            // source's own low bits.
            EXPECT_EQ(memcmp(&copy, &r.src, sizeof copy), 0);  // three words copied
        }
        // Sizes are the nominal ones: 12 per scalar cell, capacity + 20 for owned objects.
        int size = dval_payload_size(&copy);
        // "text" with its NUL and the 3-byte binary both fit the smallest capacity of 8, so both
        // count 28. The nil string has no object and counts 12 like a scalar.
        EXPECT_EQ(size, r.owned ? 8 + 20 : 12);

        // Assignment by copy into a cell of the same type, then free.
        dval dst = cell(dval_get_basetype(&r.src), 0, other, 0);
        // Assigned by copy, so copy keeps its own object and both cells are freed separately.
        ASSERT_EQ(dval_assign(&dst, &copy, 1), 1);
        EXPECT_EQ(dval_compare(&dst, &r.src), 0);
        ASSERT_EQ(dval_free(&dst), 1);
        ASSERT_EQ(dval_free(&copy), 1);
        EXPECT_EQ(dval_compare(&r.src, &r.src), 0);  // the original is untouched by freeing the copies
    }
}

TEST_F(DvalTest, MoveRehomesOwnedPayloadAcrossContexts) {
    MTXID from = mtx_open("tests/value", __LINE__);
    dval s = str_cell(from, "survivor");
    dval b = bin_cell(from, "xyz");
    dval s2{}, b2{};
    // The first argument is the context that is to own the payload from now on.
    ASSERT_EQ(dval_move(mtx, &s, &s2), 1);
    ASSERT_EQ(dval_move(mtx, &b, &b2), 1);
    EXPECT_EQ(dval_get_ptr(&s), nullptr);  // the source gives its payload up
    EXPECT_EQ(dval_get_ptr(&b), nullptr);
    EXPECT_EQ(s2.owner, mtx);
    // Frees whatever is still held there. Had a move kept the old block in place, the reads below
    // would touch freed memory.
    mtx_destroy(from);
    EXPECT_EQ(text_of(&s2), "survivor");  // still valid (checked by the address sanitizer)
    EXPECT_EQ(bytes_of(&b2), "xyz");
    // Source and target must be different cells, since a move empties the source after handing its
    // payload over.
    EXPECT_DEATH(dval_move(mtx, &s2, &s2), "dval != movedval");
    // Arrays and tables move too; the cells moved from own nothing afterwards and free as such.
    for (const char* text : {"m3,1Ll1,xl1,y", "n0,-1Am2,1Ll1,km2,1Aa5"}) {
        // A fresh context per text, because it is destroyed before the moved value is read.
        MTXID src_ctx = mtx_open("tests/value", __LINE__);
        dval v{};
        ASSERT_NE(dval_deserialize(src_ctx, text, &v), nullptr);
        dval moved{};
        ASSERT_EQ(dval_move(mtx, &v, &moved), 1) << text;
        EXPECT_EQ(dval_get_ptr(&v), nullptr) << text;
        {
            HookRecorder hooks;  // the executor hears of nothing: nothing is left to go away
            // INIT may still be set on v, but its payload is null, so the hook has no cells to
            // report.
            dval_relocate_hook(&v);
            EXPECT_TRUE(hooks.gone.empty()) << text;
        }
        // Freeing the emptied cell succeeds and clears INIT, which turns it into a proper nil.
        EXPECT_EQ(dval_free(&v), 1) << text;
        EXPECT_FALSE(dval_has_init(&v)) << text;
        mtx_destroy(src_ctx);
        // Written out after the source context is gone. Getting the same text back shows that
        // nested cells, keys and bounds moved along with the outer object.
        dstr* out = dval_serialize(mtx, nullptr, &moved);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(dstr_text(out)), text);
        EXPECT_EQ(dval_free(&moved), 1);
    }
}

// ----------------------------------------------------------------------------------------------
// Conversion
// ----------------------------------------------------------------------------------------------
TEST_F(DvalTest, ConversionTableToNumbers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // expect is 32 bits wide; the last check of the loop also compares it with the full 64-bit
    // payload.
    struct Row { const char* name; dval src; int target; int32_t expect; };
    // Floats lose their fraction toward zero, and NaN or a value out of range gives INT32_MIN;
    // 2147483520 is 2^31 - 128, the nearest float below the limit. Texts follow C prefixes and
    // stop at the first bad character, so "08" is octal 0, and huge numbers clamp. Boolean words
    // match in one case throughout, so "Yes" fails. Binary bytes count from the low end.
    std::vector<Row> rows = {
        {"int->bool nonzero", int_cell(-3), BT_BOOLEAN, 1},
        {"int->bool zero", int_cell(0), BT_BOOLEAN, 0},
        {"int->enum", int_cell(-7), BT_ENUM, -7},
        {"int->time", int_cell(99), BT_TIME, 99},
        {"int->product", int_cell(12), BT_PRODUCT, 12},
        {"bool->int", int_cell(1, BT_BOOLEAN), BT_INTEGER, 1},
        {"cv->int", int_cell(4711, BT_CV), BT_INTEGER, 4711},
        {"float 2.9", float_cell(2.9f), BT_INTEGER, 2},
        {"float -2.9", float_cell(-2.9f), BT_INTEGER, -2},
        {"float nan", float_cell(nan), BT_INTEGER, INT32_MIN},
        {"float 1e20", float_cell(1e20f), BT_INTEGER, INT32_MIN},
        {"float -1e20", float_cell(-1e20f), BT_INTEGER, INT32_MIN},
        {"float largest below 2^31", float_cell(2147483520.0f), BT_INTEGER, 2147483520},
        {"string hex", str_cell(mtx, "0x1F"), BT_INTEGER, 31},
        {"string octal", str_cell(mtx, "017"), BT_INTEGER, 15},
        {"string blank sign junk", str_cell(mtx, " -5x"), BT_INTEGER, -5},
        {"string plus", str_cell(mtx, "+12"), BT_INTEGER, 12},
        {"string no digits", str_cell(mtx, "abc"), BT_INTEGER, 0},
        {"string 0x alone", str_cell(mtx, "0x"), BT_INTEGER, 0},
        {"string bad octal", str_cell(mtx, "08"), BT_INTEGER, 0},
        {"string clamps high", str_cell(mtx, "99999999999"), BT_INTEGER, INT32_MAX},
        {"string clamps low", str_cell(mtx, "-99999999999"), BT_INTEGER, INT32_MIN},
        {"string huge hex", str_cell(mtx, "0xffffffffffffffffffff"), BT_INTEGER, INT32_MAX},
        {"string int min", str_cell(mtx, "-2147483648"), BT_INTEGER, INT32_MIN},
        {"yes", str_cell(mtx, "yes"), BT_BOOLEAN, 1},
        {"YES", str_cell(mtx, "YES"), BT_BOOLEAN, 1},
        {"Yes", str_cell(mtx, "Yes"), BT_BOOLEAN, 0},
        {"on", str_cell(mtx, "on"), BT_BOOLEAN, 0},
        {"t", str_cell(mtx, "t"), BT_BOOLEAN, 1},
        {"1", str_cell(mtx, "1"), BT_BOOLEAN, 1},
        {"true blank", str_cell(mtx, "true "), BT_BOOLEAN, 0},
        {"binary 4 bytes", bin_cell(mtx, "\x01\x02\x03\x04"), BT_INTEGER, 0x04030201},
        {"binary short zero-filled", bin_cell(mtx, "\x01"), BT_INTEGER, 1},
        {"binary empty", bin_cell(mtx, ""), BT_INTEGER, 0},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A nil cell that names the wanted type; the outcome is read through the returned pointer.
        dval tgt = cell(r.target, 0, MTXID_BAD, 0);
        dval* res = dval_convert(mtx, &r.src, &tgt, 0);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(dval_get_basetype(res), r.target);
        EXPECT_EQ(dval_get_flags(res), INIT);
        // A number owns no memory, so the result has no owner even though a context was passed.
        EXPECT_EQ(res->owner, MTXID_BAD);
        EXPECT_EQ(dval_get_ival(res), r.expect);
        // Catches a result written as 32 bits only: -7 must fill the upper half with ones.
        EXPECT_EQ(res->payload.i, (int64_t)r.expect);
    }
}

TEST_F(DvalTest, ConversionTableToFloatsTextsAndBinaries) {
    struct FRow { const char* name; dval src; float expect; };
    // Text is read up to the first character that does not fit, and without a number gives 0. Too
    // large becomes infinity, too small becomes 0. The binary holds the bits of 1.0, 0x3f800000,
    // low byte first.
    std::vector<FRow> frows = {
        {"int", int_cell(-7), -7.0f},
        {"text", str_cell(mtx, " 2.5e1"), 25.0f},
        {"text sign", str_cell(mtx, "-.5"), -0.5f},
        {"no number", str_cell(mtx, "x1"), 0.0f},
        {"inf text", str_cell(mtx, "-inf"), -std::numeric_limits<float>::infinity()},
        {"too large", str_cell(mtx, "1e999"), std::numeric_limits<float>::infinity()},
        {"too small", str_cell(mtx, "1e-999"), 0.0f},
        {"binary bits", bin_cell(mtx, std::string("\x00\x00\x80\x3f", 4)), 1.0f},
    };
    dval ftgt = cell(BT_FLOAT, 0, MTXID_BAD, 0);
    for (FRow& r : frows) {
        SCOPED_TRACE(r.name);
        dval* res = dval_convert(mtx, &r.src, &ftgt, 0);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(dval_get_basetype(res), BT_FLOAT);
        EXPECT_EQ(dval_get_fval(res), r.expect);
    }

    // The time row expects a fixed text and the conversion depends on the local zone, so the zone
    // is pinned. tzset makes the C library take up the new setting.
    setenv("TZ", "UTC", 1);
    tzset();
    struct SRow { const char* name; dval src; std::string expect; };
    // 315626635 is 93835 seconds after the start of 1980 in UTC: one day, 2 hours, 3 minutes and
    // 55 seconds. Floats show up to 16 significant digits of their exact value, so 0.1f gives
    // 0.1000000014901161, while trailing zeros are dropped, as in "100".
    std::vector<SRow> srows = {
        {"int", int_cell(-42), "-42"},
        {"int min", int_cell(INT32_MIN), "-2147483648"},
        {"true", int_cell(1, BT_BOOLEAN), "TRUE"},
        {"false", int_cell(0, BT_BOOLEAN), "FALSE"},
        {"time", int_cell(315626635, BT_TIME), "Wed Jan 02 02:03:55 1980"},
        {"float 1e20", float_cell(1e20f), "1.000000020040877e+20"},
        {"float 0.1", float_cell(0.1f), "0.1000000014901161"},
        {"float 0.5", float_cell(0.5f), "0.5"},
        {"float 100", float_cell(100.0f), "100"},
        {"float tiny", float_cell(1e-30f), "1.000000003171077e-30"},
        {"binary", bin_cell(mtx, "ab"), "ab"},
    };
    dval stgt = cell(BT_STRING, 0, MTXID_BAD, 0);
    for (SRow& r : srows) {
        SCOPED_TRACE(r.name);
        dval* res = dval_convert(mtx, &r.src, &stgt, 0);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(dval_get_basetype(res), BT_STRING);
        EXPECT_EQ(dval_get_flags(res), INIT | ABSP);
        // Unlike a number, a text needs memory, and it comes from the context given to the call.
        EXPECT_EQ(res->owner, mtx);
        EXPECT_EQ(text_of(res), r.expect);
    }

    struct BRow { const char* name; dval src; std::string expect; };
    // Numbers give their four bytes low end first. A string gives its characters without the NUL,
    // so "abc" makes three bytes.
    std::vector<BRow> brows = {
        {"int", int_cell(0x04030201), "\x01\x02\x03\x04"},
        {"float", float_cell(1.0f), std::string("\x00\x00\x80\x3f", 4)},
        {"string", str_cell(mtx, "abc"), "abc"},
    };
    dval btgt = cell(BT_BINARY, 0, MTXID_BAD, 0);
    for (BRow& r : brows) {
        SCOPED_TRACE(r.name);
        dval* res = dval_convert(mtx, &r.src, &btgt, 0);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(dval_get_basetype(res), BT_BINARY);
        EXPECT_EQ(dval_get_flags(res), INIT | ABSP);
        EXPECT_EQ(bytes_of(res), r.expect);
    }

    dval when = str_cell(mtx, "2001-02-03 04:05:06");
    dval ttgt = cell(BT_TIME, 0, MTXID_BAD, 0);
    dval* t = dval_convert(mtx, &when, &ttgt, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(dval_get_basetype(t), BT_TIME);
    // The expected value comes from dtparse itself, so the check holds in whatever time zone the
    // process runs.
    EXPECT_EQ(dval_get_ival(t), (int32_t)dtparse("2001-02-03 04:05:06"));
}

TEST_F(DvalTest, ConversionToOwnTypeGenericAndUndefinedPairs) {
    dval s = str_cell(mtx, "own");
    dval stgt = cell(BT_STRING, 0, MTXID_BAD, 0);
    // With 0 as the last argument a source that already has the wanted type is returned as it is,
    // so the result may be the caller's own cell.
    EXPECT_EQ(dval_convert(mtx, &s, &stgt, 0), &s);  // the very same cell
    MTXID other = mtx_open("tests/value", __LINE__);
    // With 1 the caller gets a separate cell and a string of its own in the given context, which
    // it can change without touching s.
    dval* c = dval_convert(other, &s, &stgt, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, &s);
    EXPECT_NE(dval_get_ptr(c), dval_get_ptr(&s));
    EXPECT_EQ(c->owner, other);
    EXPECT_EQ(text_of(c), "own");

    dval gtgt = cell(BT_GENERIC, 0, MTXID_BAD, 0);
    dval i = int_cell(8);
    // Conversion to generic keeps the held type and sets the mark on the copy. The source must
    // stay a plain integer.
    dval* g = dval_convert(mtx, &i, &gtgt, 1);
    ASSERT_NE(g, nullptr);
    EXPECT_NE(g, &i);
    EXPECT_EQ(dval_get_basetype(g), BT_GENERIC);
    EXPECT_EQ(dval_get_gnrcbt(g), BT_INTEGER);
    EXPECT_FALSE(dval_is_generic(&i));

    // Undefined pairs convert nothing.
    dval f = float_cell(1.0f);
    dval btgt = cell(BT_BOOLEAN, 0, MTXID_BAD, 0);
    // A float has no conversion to boolean, and a void has none to generic. The answer is null, so
    // callers must test it before use.
    EXPECT_EQ(dval_convert(mtx, &f, &btgt, 0), nullptr);
    dval v = cell(BT_VOID, INIT, MTXID_BAD, 0);
    EXPECT_EQ(dval_convert(mtx, &v, &gtgt, 0), nullptr);
}

TEST_F(DvalTest, StaticResultCellKeepsItsOwnLowBits) {
    // Source and target get different low bits, 0x4444 and 0x2222, so a leak from either would
    // show in the result.
    dval a = int_cell(1);
    a.tag |= 0x4444;
    dval tgt = cell(BT_ENUM, 0, MTXID_BAD, 0);
    tgt.tag |= 0x2222;
    dval* r = dval_convert(mtx, &a, &tgt, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->tag & 0xffffu, 0u);
    // Type 3, enum, in the top byte and INIT as the one flag.
    EXPECT_EQ(r->tag, 0x03010000u);
}

// ----------------------------------------------------------------------------------------------
// Type text, shape, type test
// ----------------------------------------------------------------------------------------------
TEST_F(DvalTest, TypeTextShapeAndTypeTest) {
    dval g = str_cell(mtx, "x");
    dval_set_generic(&g, 1);
    EXPECT_STREQ(dval_type_text(&g), "string");  // outermost generic names the held type
    std::string nested;
    // With 0 the cell is treated as nested and gives just "generic", without naming what it holds.
    dval_type_text_append(&g, 0, &nested);
    EXPECT_EQ(nested, "generic");
    dval i = int_cell(1);
    EXPECT_STREQ(dval_type_text(&i), "integer");
    dval b = bin_cell(mtx, "");
    EXPECT_STREQ(dval_type_text(&b), "binary");

    EXPECT_EQ(dval_same_shape(&i, &i), 1);
    EXPECT_EQ(dval_same_shape(&i, &b), 0);
    // Two generics holding the same type have the same shape.
    EXPECT_EQ(dval_same_shape(&g, &g), 1);

    EXPECT_EQ(dval_is_type(&i, BT_INTEGER, 0), 1);
    // A generic holding a string is not itself a string. It matches as BT_GENERIC, with the held
    // type given as the last argument.
    EXPECT_EQ(dval_is_type(&g, BT_STRING, 0), 0);
    EXPECT_EQ(dval_is_type(&g, BT_GENERIC, BT_STRING), 1);
    EXPECT_EQ(dval_is_type(&g, BT_GENERIC, BT_INTEGER), 0);
}

TEST_F(DvalTest, DeclarationNames) {
    // The position in the list is the type code, from 0 to 19, so the order matters.
    const char* names[] = {"*bad*", "integer", "boolean", "enum", "bindsite", "collector", "connector",
                           "compver", "processor", "product", "time", "float", "string", "array",
                           "table", "generic", "*composite*", "void", "*pointer*", "binary"};
    for (int bt = 0; bt <= BT_LAST; ++bt) {
        EXPECT_STREQ(decl_bt_name(bt), names[bt]);
        // Code 0 is left out because lookup answers 0 for an unknown name, and "*bad*" itself
        // counts as unknown.
        if (bt > 0) {
            EXPECT_EQ(decl_bt_lookup(names[bt]), bt);
        }
    }
    // Lookup heeds upper and lower case.
    EXPECT_EQ(decl_bt_lookup("Binary"), 0);
    EXPECT_EQ(decl_bt_lookup("*bad*"), 0);
    EXPECT_EQ(decl_is_bt_name("table"), 1);
    EXPECT_EQ(decl_is_bt_name("tables"), 0);
    // 20 is one past the last type, binary at 19.
    EXPECT_DEATH(decl_bt_name(20), "base_type <= BT_LAST");

    // Four parts with a blank between them: scope, access, kind and passing. A missing part still
    // keeps its blank: 0x52 is 0x40 "loc", no access, 0x10 "const" and 0x02 "val", which gives two
    // blanks in a row. 0x140 names no scope and leaves just the three blanks.
    struct { int flags; const char* text; } rows[] = {
        {0x52, "loc  const val"}, {0x00, "ext   "}, {0x80 | 0x08 | 0x20 | 0x01, "frml private var ref"},
        {0xc0 | 0x04, "glob public  "}, {0x100, "memb   "}, {0x140, "   "},
    };
    for (const auto& r : rows) EXPECT_STREQ(decl_string(r.flags), r.text) << r.flags;
    // The single-part functions give full words where decl_string shortens them to "const", "var",
    // "val" and "ref".
    EXPECT_STREQ(decl_kind_name(0x10), "constant");
    EXPECT_STREQ(decl_kind_name(0x20), "variable");
    EXPECT_STREQ(decl_passing_name(0x02), "value");
    EXPECT_STREQ(decl_passing_name(0x01), "reference");
    EXPECT_STREQ(decl_passing_name(0x00), "");
}

// ----------------------------------------------------------------------------------------------
// Prototype interning
// ----------------------------------------------------------------------------------------------
TEST_F(DvalTest, InterningSharesOnePrototypePerText) {
    dval nil_str = cell(BT_STRING, 0, MTXID_BAD, 0);
    // Differs from nil_str in its owner alone, which must not lead to a second prototype.
    dval nil_str2 = cell(BT_STRING, 0, 42, 0);
    dval nil_int = cell(BT_INTEGER, 0, MTXID_BAD, 0);
    dval* a = dutl_intern_proto(&nil_str, nullptr);
    dval* b = dutl_intern_proto(&nil_str2, nullptr);
    dval* c = dutl_intern_proto(&nil_int, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // A pair is interned as two neighbouring cells under one pointer, and is kept apart from the
    // prototype of its first cell alone.
    dval* pair = dutl_intern_proto(&nil_str, &nil_int);
    ASSERT_NE(pair, nullptr);
    EXPECT_NE(pair, a);
    EXPECT_EQ(dval_get_basetype(&pair[0]), BT_STRING);
    EXPECT_EQ(dval_get_basetype(&pair[1]), BT_INTEGER);
    // The same types in the same order give the same pointer, so equal prototypes can be told by
    // comparing pointers.
    EXPECT_EQ(dutl_intern_proto(&nil_str, &nil_int), pair);
    // A prototype with a value keeps its own copy of the payload.
    MTXID tmp = mtx_open("tests/value", __LINE__);
    dval s = str_cell(tmp, "proto");
    dval* p = dutl_intern_proto(&s, nullptr);
    mtx_destroy(tmp);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(text_of(p), "proto");
}

// ----------------------------------------------------------------------------------------------
// Executor hooks and container slots not yet filled
// ----------------------------------------------------------------------------------------------
namespace {
// The hooks are plain functions without a user argument, so they record into this one global,
// which keeps its entries until the process ends.
struct HookLog {
    std::vector<std::pair<dval*, dval*>> invalidated;
    std::vector<dval*> moved_to;
} g_log;
int present() { return 1; }
// lo and hi bound the moved cells and nb is their new place; just the new place is recorded.
int relocate(dval* lo, dval* hi, dval* nb) {
    (void)lo;
    (void)hi;
    g_log.moved_to.push_back(nb);
    return 1;
}
int invalidate(dval* lo, dval* hi) {
    g_log.invalidated.push_back({lo, hi});
    return 1;
}
}  // namespace

TEST_F(DvalTest, ExecutorHooksDefaultAbsentThenRecorded) {
    dval cells[4];
    EXPECT_EQ(exec_true(), 0);
    // Without hooks the call reports success and reaches nobody, so callers need not ask first
    // whether an executor is there.
    EXPECT_EQ(exec_invalidate_pointers(&cells[0], &cells[1]), 1);
    EXPECT_TRUE(g_log.invalidated.empty());
    exec_pointer_hooks h{present, relocate, invalidate, nullptr};
    exec_hooks_install(&h);
    // The answer now comes from present.
    EXPECT_EQ(exec_true(), 1);
    exec_relocate_pointers(&cells[0], &cells[1], &cells[2]);
    exec_invalidate_pointers(&cells[2], &cells[3]);
    // One entry in each list shows that the call made before the hooks were installed was not
    // recorded later.
    ASSERT_EQ(g_log.moved_to.size(), 1u);
    EXPECT_EQ(g_log.moved_to[0], &cells[2]);
    ASSERT_EQ(g_log.invalidated.size(), 1u);
    EXPECT_EQ(g_log.invalidated[0].first, &cells[2]);
    EXPECT_EQ(g_log.invalidated[0].second, &cells[3]);
    // Null takes the hooks out again, so later cases run without an executor.
    exec_hooks_install(nullptr);
    EXPECT_EQ(exec_true(), 0);
}

TEST_F(DvalTest, ContainerSlotsFailCleanlyUntilFilled) {
    // The container modules fill their slots on the first use of the dispatchers; emptied again,
    // the dispatchers fail cleanly. The slots are the process's: put back for the cases after.
    struct Refill {
        // Initialised before the constructor body runs, which needs the type codes to find the
        // slots.
        int bt[3] = {BT_ARRAY, BT_TABLE, BT_COMP};
        dval_container_slots saved[3];
        Refill() {
            for (int i = 0; i < 3; ++i) saved[i] = *dval_container_slots_of(bt[i]);
        }
        // A destructor puts the slots back even when a failed ASSERT leaves the test early.
        ~Refill() {
            for (int i = 0; i < 3; ++i) dval_set_container_slots(bt[i], &saved[i]);
        }
    } refill;
    // Runs after the constructor has saved the slots; the other order would save empty ones.
    for (int bt : refill.bt) dval_set_container_slots(bt, nullptr);
    dval arr = cell(BT_ARRAY, INIT | ABSP, mtx, 0);
    dval dst{};
    // The array flags are set but the payload is null, so the dispatcher has to fail on the empty
    // slot before following it.
    EXPECT_EQ(dval_copy(mtx, &arr, &dst), 0);
    EXPECT_EQ(dval_serialize(mtx, nullptr, &arr), nullptr);
    // The word list ends with a null pointer, which stands in for a count.
    const char* words[] = {"a", nullptr};
    EXPECT_EQ(dval_make_string_array(mtx, words, &dst), 0);
    dval out{};
    // The error number depends on the kind of container the text begins with: both array forms
    // give 4404, the table 4504, and the third kind 4902.
    struct { const char* text; int id; } rows[] = {{"m3,1Aa1a2", 4404}, {"ML", 4404}, {"n0,-1A", 4504}, {"p2a1a2", 4902}};
    for (const auto& r : rows) {
        EXPECT_EQ(dval_deserialize(mtx, r.text, &out), nullptr) << r.text;
        EXPECT_EQ(top_error(), r.id) << r.text;
        EXPECT_EQ(top_severity(), 2);
        // Cleared after each row, so that the next row finds its own error on top and nothing is
        // left at the end.
        estack_clear(0);
    }
}
