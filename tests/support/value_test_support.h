// Helpers shared by the value-cell tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/value/bnry.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"

namespace valuetest {

inline dval cell(int bt, uint32_t flags, MTXID owner, intptr_t payload) {
    dval d{};
    dval_set(&d, bt, flags, owner, payload);
    return d;
}

inline dval int_cell(int32_t v, int bt = BT_INTEGER) { return cell(bt, INIT, MTXID_BAD, v); }

// Reads one value in mtx from exactly the given bytes, held in a block of their size (so that a
// look past their end is caught under AddressSanitizer); the position after it, as an offset, or
// -1 when the read failed.
inline long read_exact(MTXID mtx, const std::string& text, dval* out, bool deep = false) {
    std::unique_ptr<char[]> bytes(new char[text.size() ? text.size() : 1]);
    std::memcpy(bytes.get(), text.data(), text.size());
    const char* e = deep ? dval_deserialize_deep(mtx, bytes.get(), text.size(), out)
                         : dval_deserialize(mtx, bytes.get(), text.size(), out);
    return e ? (long)(e - bytes.get()) : -1;
}

inline dval float_cell(float f) {
    dval d = cell(BT_FLOAT, INIT, MTXID_BAD, 0);
    dval_set_fval(&d, f);
    return d;
}

inline dval str_cell(MTXID mtx, const std::string& text) {
    dstr* s = dstr_create(mtx, nullptr, text.size());
    EXPECT_NE(s, nullptr);
    memcpy(dstr_text(s), text.data(), text.size());
    dstr_text(s)[text.size()] = '\0';
    s->length = (uint32_t)text.size() + 1;
    return cell(BT_STRING, INIT | ABSP, mtx, (intptr_t)s);
}

inline dval bin_cell(MTXID mtx, const std::string& bytes) {
    bnry* b = bnry_create(mtx, bytes.data(), (int)bytes.size());
    EXPECT_NE(b, nullptr);
    return cell(BT_BINARY, INIT | ABSP, mtx, (intptr_t)b);
}

inline std::string text_of(const dval* d) {
    const dstr* s = static_cast<const dstr*>(dval_get_ptr(d));
    return s ? std::string(dstr_text(s), (size_t)dstr_length(s)) : std::string();
}

inline std::string bytes_of(const dval* d) {
    const bnry* b = static_cast<const bnry*>(dval_get_ptr(d));
    return b ? std::string(reinterpret_cast<const char*>(bnry_data(b)), (size_t)bnry_length(b)) : std::string();
}

inline std::string dstr_string(const dstr* s) { return std::string(dstr_text(s), (size_t)dstr_length(s)); }

// A memory context for one test, destroyed at the end.
class ValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        mtx = mtx_open("tests/value", __LINE__);
        ASSERT_NE(mtx, MTXID_BAD);
    }
    void TearDown() override {
        estack_clear(0);
        dval_tmp_reset();
    }
    int top_error() const { return estack_top_id(0); }
    int top_severity() const { return estack_top_severity(0); }
    MTXID mtx = MTXID_BAD;
};

}  // namespace valuetest
