// Aliasing: every assign, append and set must tolerate a destination that is its own source or
// contains it. One table of cases; container types add their rows here.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/value/dval_text.h"
#include "runtime/value/gnrc.h"
#include "../../support/value_test_support.h"

using namespace valuetest;

namespace {

class AliasTest : public ValueTest {};

struct AliasCase {
    const char* name;
    // Runs the operation on values made in mtx and returns the observed result text.
    std::function<std::string(MTXID)> run;
    std::string expect;
};

std::vector<AliasCase> alias_cases() {
    return {
        {"string self-assign by copy",
         [](MTXID m) {
             dval s = str_cell(m, "same");
             EXPECT_EQ(dval_assign(&s, &s, 1), 1);
             return text_of(&s);
         },
         "same"},
        {"string self-assign by move",
         [](MTXID m) {
             dval s = str_cell(m, "same");
             EXPECT_EQ(dval_assign(&s, &s, 0), 1);
             return text_of(&s);
         },
         "same"},
        {"string self-append (s.concatenate(s)) with growth",
         [](MTXID m) {
             dstr* s = dstr_create(m, "abcdefg", 0);  // capacity 8: appending must grow
             s = dstr_append_dstr(m, s, s);
             return dstr_string(s);
         },
         "abcdefgabcdefg"},
        {"string append of its own tail",
         [](MTXID m) {
             dstr* s = dstr_create(m, "0123456", 0);
             s = dstr_append(m, s, dstr_text(s) + 4, 3);
             return dstr_string(s);
         },
         "0123456456"},
        {"string set to its own middle",
         [](MTXID m) {
             dstr* s = dstr_create(m, "xxhelloxx", 0);
             s = dstr_set(m, s, dstr_text(s) + 2, 5);
             return dstr_string(s);
         },
         "hello"},
        {"string set to itself",
         [](MTXID m) {
             dstr* s = dstr_create(m, "whole", 0);
             s = dstr_set(m, s, dstr_text(s), 0);
             return dstr_string(s);
         },
         "whole"},
        {"text form appended to the string it writes",
         [](MTXID m) {
             dval s = str_cell(m, "abcdefg");
             dstr* d = static_cast<dstr*>(dval_get_ptr(&s));
             d = dval_serialize(m, d, &s);
             return dstr_string(d);
         },
         "abcdefgl7,abcdefg"},
        {"binary self-append with growth",
         [](MTXID m) {
             bnry* b = bnry_create(m, "12345", 5);
             b = bnry_append_bnry(m, b, b);
             return std::string(reinterpret_cast<char*>(bnry_data(b)), (size_t)bnry_length(b));
         },
         "1234512345"},
        {"binary set to itself",
         [](MTXID m) {
             bnry* b = bnry_create(m, "abc", 3);
             b = bnry_set_bnry(m, b, b);
             return std::string(reinterpret_cast<char*>(bnry_data(b)), (size_t)bnry_length(b));
         },
         "abc"},
        {"binary set to its own tail",
         [](MTXID m) {
             bnry* b = bnry_create(m, "abcdef", 6);
             b = bnry_set(m, b, bnry_data(b) + 3, 3);
             return std::string(reinterpret_cast<char*>(bnry_data(b)), (size_t)bnry_length(b));
         },
         "def"},
        {"binary self-assign by move",
         [](MTXID m) {
             dval b = bin_cell(m, "bin");
             EXPECT_EQ(dval_assign(&b, &b, 0), 1);
             return bytes_of(&b);
         },
         "bin"},
        {"generic self-assign",
         [](MTXID m) {
             dval g = str_cell(m, "held");
             dval_set_generic(&g, 1);
             EXPECT_EQ(dval_assign(&g, &g, 1), 1);
             EXPECT_TRUE(dval_is_generic(&g));
             return text_of(&g);
         },
         "held"},
        {"generic self-copy",
         [](MTXID m) {
             dval g = str_cell(m, "held");
             dval_set_generic(&g, 1);
             EXPECT_EQ(dval_copy(m, &g, &g), 1);
             return text_of(&g);
         },
         "held"},
        {"string copy onto itself",
         [](MTXID m) {
             dval s = str_cell(m, "dup");
             EXPECT_EQ(dval_copy(m, &s, &s), 1);
             return text_of(&s);
         },
         "dup"},
    };
}

}  // namespace

TEST_F(AliasTest, SelfAssignAndSelfAppend) {
    for (const AliasCase& c : alias_cases()) {
        EXPECT_EQ(c.run(mtx), c.expect) << c.name;
    }
}
