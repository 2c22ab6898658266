/*
 * Exercises binary values at two levels: buffers used directly, and cells that hold them. The
 * direct tests follow length and capacity separately, because bytes beyond the length can come
 * into view later and must then be zero. The cell tests cover hex conversion, sizes, and copying
 * or moving between two contexts, one of which is destroyed midway to show that the moved value no
 * longer depends on it.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/value/dval_text.h"
#include "../../support/value_test_support.h"

using namespace valuetest;

namespace {
class BnryTest : public ValueTest {};
// Uses the stored length instead of stopping at a terminator, so zero bytes take part in the
// comparisons.
std::string bytes(const bnry* b) { return std::string(reinterpret_cast<const char*>(bnry_data(b)), (size_t)bnry_length(b)); }
}  // namespace

TEST_F(BnryTest, CreationGrowthAndZeroFill) {
    bnry* b = bnry_create(mtx, "abc", 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 8u);
    EXPECT_EQ(bnry_length(b), 3);
    for (int i = 3; i < 8; ++i) EXPECT_EQ(bnry_data(b)[i], 0) << i;
    b = bnry_append(mtx, b, "0123456789", 10);
    // 3 + 10 bytes do not fit in 8, and the capacity becomes exactly the 13 needed rather than a
    // doubled 16.
    EXPECT_EQ(b->capacity, 13u);
    EXPECT_EQ(bytes(b), "abc0123456789");
    EXPECT_EQ(bnry_append(mtx, b, "x", 0), b);
    EXPECT_EQ(bnry_append(mtx, b, "x", -4), b);
    EXPECT_EQ(bnry_length(b), 13);
    dval c = cell(BT_BINARY, INIT | ABSP, mtx, (intptr_t)b);
    // 33 is the 13 bytes plus 20. Length and capacity are equal here, so the number does not tell
    // which of them is counted.
    EXPECT_EQ(bnry_data_size(&c), 33);
    dval nil = cell(BT_BINARY, 0, MTXID_BAD, 0);
    EXPECT_EQ(bnry_data_size(&nil), 12);
    bnry* r = bnry_reserve(mtx, b, 20);
    EXPECT_EQ(r->capacity, 20u);
    for (int i = 13; i < 20; ++i) EXPECT_EQ(bnry_data(r)[i], 0) << i;
    bnry* with_nul = bnry_create(mtx, std::string("\0\0x", 3).data(), 3);
    EXPECT_EQ(bytes(with_nul), std::string("\0\0x", 3));
}

TEST_F(BnryTest, TruncateAndSetLength) {
    bnry* b = bnry_create(mtx, "hello", 5);
    // The rows act on one buffer in turn, each starting from the length the last one left.
    // Truncating never lengthens, 9 is refused because the capacity is 8, and the final row
    // returns 0 because the length is already 0.
    struct { const char* op; int n; int ret; int len; } rows[] = {
        {"truncate", 5, 0, 5},  {"truncate", 9, 0, 5},  {"truncate", 3, 1, 3}, {"set_length", 8, 1, 8},
        {"set_length", 9, 0, 8}, {"set_length", -2, 1, 0}, {"truncate", 0, 0, 0},
    };
    for (const auto& r : rows) {
        int got = std::string(r.op) == "truncate" ? bnry_truncate(b, r.n) : bnry_set_length(b, r.n);
        EXPECT_EQ(got, r.ret) << r.op << " " << r.n;
        EXPECT_EQ(bnry_length(b), r.len) << r.op << " " << r.n;
    }
    bnry* c = bnry_create(mtx, "abcdef", 6);
    EXPECT_EQ(bnry_truncate(c, -1), 1);
    EXPECT_EQ(bnry_length(c), 0);
    EXPECT_EQ(c->capacity, 8u);  // capacity kept
    // The length is 0 by now, so the clear must not go by it when deciding how many bytes to wipe.
    bnry_clear(c);
    EXPECT_EQ(bnry_set_length(c, 8), 1);
    EXPECT_EQ(bytes(c), std::string(8, '\0'));  // lengthening after a clear exposes zeros
}

TEST_F(BnryTest, SubstringsIncludingANegativeStart) {
    bnry* b = bnry_create(mtx, "\x01\x02\x03\x04\x05", 5);
    // A length of -1 takes the rest, other negative lengths give nothing, and 4,9 is cut to the
    // one byte left. INT32_MAX as start would overflow if the length were simply added to it.
    struct { int start, len; std::string out; } rows[] = {
        {2, -1, "\x03\x04\x05"}, {0, 2, "\x01\x02"}, {4, 9, "\x05"}, {5, 1, ""}, {1, 0, ""}, {1, -3, ""},
        {-3, 2, "\x01\x02"},  // a script's negative start counts as 0
        {INT32_MAX, 1, ""},
    };
    for (const auto& r : rows) {
        bnry* s = bnry_substr(mtx, b, r.start, r.len);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(bytes(s), r.out) << r.start << "," << r.len;
        EXPECT_GE(s->capacity, 8u);
    }
}

TEST_F(BnryTest, HexBothWays) {
    dval c = bin_cell(mtx, std::string("\x00\x7f\xff", 3));
    dstr* hex = bnry_to_hex(mtx, nullptr, &c);
    ASSERT_NE(hex, nullptr);
    EXPECT_EQ(dstr_string(hex), "007FFF");
    EXPECT_GE(hex->capacity, 101u);  // created with room for 100 characters
    unsigned char out[3];
    // The last argument counts bytes written, so 3 consumes six digits.
    bnry_hex_decode("007fff", out, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), std::string("\x00\x7f\xff", 3));
    dstr* lower = dstr_create(mtx, "00aB7f", 0);
    bnry* b = bnry_from_hex_dstr(mtx, lower);
    EXPECT_EQ(bytes(b), std::string("\x00\xab\x7f", 3));
    dval nil = cell(BT_BINARY, 0, MTXID_BAD, 0);
    dstr* none = bnry_to_hex(mtx, nullptr, &nil);
    EXPECT_EQ(dstr_length(none), 0);
    dstr* raw = bnry_append_raw(mtx, nullptr, &c);
    EXPECT_EQ(dstr_length(raw), 3);
}

TEST_F(BnryTest, AssignInitAndCopy) {
    MTXID a = mtx_open("tests/value", __LINE__);
    MTXID b = mtx_open("tests/value", __LINE__);
    dval src = bin_cell(a, "data");
    dval dst = cell(BT_BINARY, 0, b, 0);
    ASSERT_EQ(bnry_init_dval(&dst, &src), 1);
    EXPECT_EQ(dval_get_flags(&dst), INIT | ABSP);
    EXPECT_EQ(bytes_of(&dst), "data");
    ASSERT_EQ(bnry_init_dval(&dst, &src), 1);  // appends to an existing value
    EXPECT_EQ(bytes_of(&dst), "datadata");
    dval moved = cell(BT_BINARY, 0, b, 0);
    // The 0 asks for a move: the source cell loses its pointer, and the bytes must belong to `b`
    // before `a` is destroyed.
    ASSERT_EQ(bnry_assign_dval(&moved, &src, 0), 1);
    EXPECT_EQ(dval_get_ptr(&src), nullptr);
    mtx_destroy(a);
    EXPECT_EQ(bytes_of(&moved), "data");
    bnry* copy = bnry_copy_dval(b, static_cast<bnry*>(dval_get_ptr(&moved)));
    EXPECT_EQ(bytes(copy), "data");
    // Unlike the init call above, assigning replaces the old "datadata".
    ASSERT_EQ(bnry_assign_dval(&dst, &moved, 1), 1);
    EXPECT_EQ(bytes_of(&dst), "data");
    EXPECT_NE(dval_get_ptr(&dst), dval_get_ptr(&moved));
}
