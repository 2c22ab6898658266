// Aliasing: every assign, append and set must tolerate a destination that is its own source or
// contains it. One table of cases; container types add their rows here.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/value/dval_text.h"
#include "runtime/value/cpst.h"
#include "runtime/value/dary.h"
#include "runtime/value/gnrc.h"
#include "runtime/value/tabl.h"
#include "../../support/value_containers_support.h"
#include "../../support/value_test_support.h"

using namespace valuetest;

namespace {

class AliasTest : public ValueTest {};

// One row of the table. `run` performs the aliased operation and returns the text that has to
// equal `expect`. Checks made inside `run` report on their own, without `name`, so only a mismatch
// of the final text is labelled with it.
struct AliasCase {
    const char* name;
    // Runs the operation on values made in mtx and returns the observed result text.
    std::function<std::string(MTXID)> run;
    std::string expect;
};

// The lambdas capture nothing and get the context as their argument, so a row builds its own
// values and can be added, moved or removed without touching the others.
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
             // With 0 as the last argument the source may be emptied, and here it is the
             // destination. Releasing the old string first, or clearing the source afterwards,
             // would lose the one string there is.
             EXPECT_EQ(dval_assign(&s, &s, 0), 1);
             return text_of(&s);
         },
         "same"},
        {"string self-append (s.concatenate(s)) with growth",
         [](MTXID m) {
             dstr* s = dstr_create(m, "abcdefg", 0);  // capacity 8: appending must grow
             // Seven characters plus seven make 14, so the source text has to outlive the growth.
             // The result goes back into `s`, because the string may be another one after growing.
             s = dstr_append_dstr(m, s, s);
             return dstr_string(s);
         },
         "abcdefgabcdefg"},
        {"string append of its own tail",
         [](MTXID m) {
             dstr* s = dstr_create(m, "0123456", 0);
             // Offset 4 with length 3 is "456". The result has 10 characters, more than fit, so
             // the source pointer goes stale if the text is moved before it is read.
             s = dstr_append(m, s, dstr_text(s) + 4, 3);
             return dstr_string(s);
         },
         "0123456456"},
        {"string set to its own middle",
         [](MTXID m) {
             dstr* s = dstr_create(m, "xxhelloxx", 0);
             // The five characters go from offset 2 to offset 0, so the two ranges overlap and the
             // copy must cope with that. The old tail "lo" and "xx" must not show afterwards.
             s = dstr_set(m, s, dstr_text(s) + 2, 5);
             return dstr_string(s);
         },
         "hello"},
        {"string set to itself",
         [](MTXID m) {
             dstr* s = dstr_create(m, "whole", 0);
             // A length of 0 takes the whole text here rather than emptying the string, as the
             // expected result shows.
             s = dstr_set(m, s, dstr_text(s), 0);
             return dstr_string(s);
         },
         "whole"},
        {"text form appended to the string it writes",
         [](MTXID m) {
             dval s = str_cell(m, "abcdefg");
             dstr* d = static_cast<dstr*>(dval_get_ptr(&s));
             // The text form is `l`, the length, a comma and the characters, written to the end of
             // the very string being read. Length and content must be those from before the
             // writing: "abcdefg" is followed by "l7,abcdefg", not by a longer count.
             d = dval_serialize(m, d, &s);
             return dstr_string(d);
         },
         "abcdefgl7,abcdefg"},
        {"binary self-append with growth",
         [](MTXID m) {
             bnry* b = bnry_create(m, "12345", 5);
             // Five bytes plus five exceed the 8 a small binary starts with, so this append also
             // grows while its source is the old buffer.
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
             // The source is bytes 3 to 5 of the destination. Clearing the destination before
             // copying would replace them with zeros.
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
             // The cell is marked generic while it holds a string. The assignment must keep the
             // mark as well as the text.
             dval_set_generic(&g, 1);
             EXPECT_EQ(dval_assign(&g, &g, 1), 1);
             EXPECT_TRUE(dval_is_generic(&g));
             return text_of(&g);
         },
         "held"},
        {"generic assigned an element of the array it holds",
         [](MTXID m) {
             // In an array's text, `m` is followed by the slot count, prototype included, the
             // cells per element, the prototype and the elements. Here 3 slots are a nil string
             // prototype plus "x" and "yz". Element 1 counts from 0, so it is "yz", and the
             // leading `o` stays because the cell remains generic.
             dval g = parse(m, "om3,1Ll1,xl2,yz");
             // The source lies inside the array the destination frees.
             EXPECT_EQ(dval_assign(&g, dary_elem(&g, 1, 0), 1), 1);
             EXPECT_TRUE(dval_is_generic(&g));
             return show(m, &g);
         },
         "ol2,yz"},
        {"binary self-assign by copy",
         [](MTXID m) {
             dval b = bin_cell(m, "copy");
             EXPECT_EQ(dval_assign(&b, &b, 1), 1);
             return bytes_of(&b);
         },
         "copy"},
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
        {"array self-assign by copy",
         [](MTXID m) {
             dval a = parse(m, "m3,1Ll1,xl1,y");
             EXPECT_EQ(dval_assign(&a, &a, 1), 1);
             return show(m, &a);
         },
         "m3,1Ll1,xl1,y"},
        {"array self-assign by move",
         [](MTXID m) {
             dval a = parse(m, "m3,1Ll1,xl1,y");
             // Copying the cell does not copy the array. The two cells have different addresses,
             // so comparing those alone would miss that freeing the destination's array also frees
             // the source's.
             dval b = a;  // a second cell holding the same array
             EXPECT_EQ(dval_assign(&a, &b, 0), 1);
             return show(m, &a);
         },
         "m3,1Ll1,xl1,y"},
        {"array copy onto itself",
         [](MTXID m) {
             dval a = parse(m, "m2,1Ll2,ab");
             EXPECT_EQ(dval_copy(m, &a, &a), 1);
             return show(m, &a);
         },
         "m2,1Ll2,ab"},
        {"array appended to itself",
         [](MTXID m) {
             dval a = parse(m, "m3,1Aa1a2");
             // The number of elements to append must be settled before the first one is added, as
             // the source grows along with the destination. Three slots become five: the prototype
             // and twice two elements.
             EXPECT_EQ(dary_append_dval(&a, &a), 1);
             return show(m, &a);
         },
         "m5,1Aa1a2a1a2"},
        {"array assigned its own element (copy)",
         [](MTXID m) {
             dval a = parse(m, "m3,1MAm2,1Aa7m1,1A");
             // Element 0 is the inner array holding 7. It must be copied before the outer array is
             // freed, because the outer array owns it.
             EXPECT_EQ(dval_assign(&a, dary_elem(&a, 0, 0), 1), 1);
             return show(m, &a);
         },
         "m2,1Aa7"},
        {"array assigned its own element (move)",
         [](MTXID m) {
             dval a = parse(m, "m3,1MLm2,1Ll1,xm1,1L");
             // In a move the inner array has to be detached from its slot first, or freeing the
             // outer array would free it as well.
             EXPECT_EQ(dval_assign(&a, dary_elem(&a, 0, 0), 0), 1);
             return show(m, &a);
         },
         "m2,1Ll1,x"},
        {"element assigned the array holding it",
         [](MTXID m) {
             dval a = parse(m, "m2,1Oob1");
             // The copy has to show the array as it was, with `ob1` inside, and be complete before
             // the element changes. Storing the array itself instead of a copy would make it
             // contain itself.
             EXPECT_EQ(dval_assign(dary_elem(&a, 0, 0), &a, 1), 1);
             return show(m, &a);
         },
         "m2,1Oom2,1Oob1"},
        {"array element inserted into its own array",
         [](MTXID m) {
             dval a = parse(m, "m3,1Ll1,xl1,y");
             // Making room at the front shifts the elements, so the slot that held "y" would then
             // hold "x". The value must be secured before the shift to give y, x, y.
             EXPECT_EQ(dary_insert(&a, 0, dary_elem(&a, 1, 0)), 1);
             return show(m, &a);
         },
         "m4,1Ll1,yl1,xl1,y"},
        {"table self-assign by copy and move",
         [](MTXID m) {
             // A table's text is `n`, the maximum, the cursor, the default, then an array of keys
             // and an array of values. This one maps "k" to 5 and has a nil integer as default.
             dval t = parse(m, "n0,-1Am2,1Ll1,km2,1Aa5");
             EXPECT_EQ(dval_assign(&t, &t, 1), 1);
             dval u = t;
             EXPECT_EQ(dval_assign(&t, &u, 0), 1);
             return show(m, &t);
         },
         "n0,-1Am2,1Ll1,km2,1Aa5"},
        {"table copy onto itself",
         [](MTXID m) {
             dval t = parse(m, "n0,-1Am2,1Ll1,km2,1Aa5");
             EXPECT_EQ(dval_copy(m, &t, &t), 1);
             return show(m, &t);
         },
         "n0,-1Am2,1Ll1,km2,1Aa5"},
        {"table assigned a table it holds (move)",
         [](MTXID m) {
             dval t = parse(m, "n0,-1NLAm2,1Ll1,km2,1NLAn0,-1Am2,1Ll1,im2,1Aa1");
             dval k = str_cell(m, "k");
             // The source cell lies in the table's own values, so the inner table must be taken
             // out before the outer one is freed with everything it holds.
             EXPECT_EQ(dval_assign(&t, tabl_elem(&t, &k, 0), 0), 1);
             return show(m, &t);
         },
         "n0,-1Am2,1Ll1,im2,1Aa1"},
        {"table default set to itself",
         [](MTXID m) {
             dval t = parse(m, "n0,-1l1,dm1,1Lm1,1L");
             // The source is the address of the default inside the table. Freeing the old default
             // before copying would destroy the string "d" being set.
             EXPECT_EQ(tabl_set_default(&t, &static_cast<tabl*>(dval_get_ptr(&t))->def), 1);
             return show(m, &t);
         },
         "n0,-1l1,dm1,1Lm1,1L"},
        {"table entry created under a key that is one of its values",
         [](MTXID m) {
             dval t = parse(m, "n0,-1Am2,1Aa1m2,1Aa7");
             dval one = int_cell(1);
             // The table starts as 1 -> 7. Round 0 creates key 7 with 100 and sets t[1] to 100,
             // round 1 creates key 100 with 101, and so on up to key 110 with 111. That makes 13
             // entries, hence 14 slots.
             for (int i = 0; i < 12; ++i) {
                 // t[t[1]] = i: the key cell lies in the values, which grow meanwhile
                 dval* v = tabl_elem(&t, tabl_elem(&t, &one, 0), 1);
                 EXPECT_NE(v, nullptr);
                 *v = int_cell(i + 100);
                 // The entry for 1 is looked up again because creating a key can move the values.
                 // Its new value is the key the next round creates.
                 dval* w = tabl_elem(&t, &one, 0);
                 *w = int_cell(i + 100);
             }
             return show(m, &t);
         },
         "n0,-1Am14,1Aa1a7a100a101a102a103a104a105a106a107a108a109a110m14,1Aa111a100a101a102a103a104a105a106a107a108a109a110a111"},
        {"record self-assign",
         [](MTXID m) {
             dval r = parse(m, "p2a1l1,x");
             EXPECT_EQ(dval_assign(&r, &r, 1), 1);
             // A second cell on the same body, so the next assignment meets the aliasing without
             // equal cell addresses.
             dval same = r;
             EXPECT_EQ(dval_assign(&r, &same, 1), 1);
             return show(m, &r);
         },
         "p2a1l1,x"},
        {"record assigned the record of its generic member",
         [](MTXID m) {
             dval r = parse(m, "p2a1op2a2ol1,z");
             // Cell 0 of a body is the member count, so + 2 is the second member, the generic
             // holding the inner record. Writing that member in place would release the source
             // while it is being read.
             dval* inner = cpst_body(&r) + 2;
             EXPECT_EQ(dval_assign(&r, inner, 1), 1);
             return show(m, &r);
         },
         "p2a2ol1,z"},
    };
}

}  // namespace

TEST_F(AliasTest, SelfAssignAndSelfAppend) {
    for (const AliasCase& c : alias_cases()) {
        EXPECT_EQ(c.run(mtx), c.expect) << c.name;
    }
}
