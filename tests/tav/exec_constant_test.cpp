// String constants pushed onto the stack: a PUSH of a module's string constant lends the stack the
// module's own string, so what is done with the pushed value must never reach the constant. A
// value stored or returned outlives the module; appending to the pushed value or assigning to an
// argument it became leaves the constant as it was; equality reads the same whichever side is
// the constant; a constant a call returned and its caller dropped leaves the constant. Every case
// runs decoded and undecoded.
#include <gtest/gtest.h>

#include <string>

#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/value/dstr.h"
#include "runtime/value/tabl.h"
#include "support/exec_harness.h"
#include "support/exec_test_util.h"
#include "tav/exec.h"
#include "tav/methods.h"
#include "tav/xdec.h"

namespace exec_constant_test {

class ExecConstant : public testing::Test {
protected:
    void SetUp() override {
        exec_test_fresh_state();
        exec_install_call_handlers();
        testhooks::methods_reset();
        exec_install_method_handlers();
    }
    void TearDown() override {
        testhooks::xdec_set_enabled(1);
        estack_clear(0);
    }
};

const char kKeep[] = R"(.file "keep.tv"
.func keep() : table string -> string
.local t : table string -> string
.local k : string
    push "state"
    passign %k
    push "alice"
    push "owner"
    passign %t[]
    push "working"
    ppush %k
    passign %t[]
    push "released"
    ppush %k
    passign %t[]
    fret %t
.endfunc
.func word() : string
    push "kept constant"
    fret $0
.endfunc
)";

// A string cell of the test's own.
dval text_cell(MTXID m, const char* text) {
    dval c{};
    c.tag = (static_cast<uint32_t>(BT_STRING) << DVAL_BT_SHIFT) | DVAL_TAG_INIT | DVAL_TAG_ABSP;
    c.owner = m;
    dval_set_ptr(&c, dstr_create(m, text, 0));
    return c;
}

TEST_F(ExecConstant, StoredAndReturnedConstantsOutliveTheirModule) {
    exec_harness h(testing::TempDir());
    const MTXID m = mtx_open("tests/exec_constant", __LINE__);
    for (bool decoded : {true, false}) {
        SCOPED_TRACE(decoded ? "decoded" : "undecoded");
        testhooks::xdec_set_enabled(decoded ? 1 : 0);
        const std::string module = decoded ? "keepd" : "keepu";
        const int32_t objid = h.load(module, kKeep);
        ASSERT_GE(objid, 0) << h.asm_errors;
        xstk_set_size(h.stack, 0);
        xcon* x = nullptr;
        ASSERT_EQ(1, h.run(module.c_str(), "keep", &x)) << estack_top_message(0);
        opdesc od;
        ASSERT_EQ(1, exec_inst_operand(&od, x, x->pc, 0, 0));
        // the frame's table, still on the stack (its slot: the next run may move the stack)
        const auto slot = od.dval - static_cast<dval*>(h.stack->seg->data);
        xcon* y = nullptr;
        ASSERT_EQ(1, h.run(module.c_str(), "word", &y)) << estack_top_message(0);
        dval word{};
        ASSERT_EQ(1, h.result(y, &word));
        dval* table = static_cast<dval*>(h.stack->seg->data) + slot;

        // The module goes, with its constants.
        ASSERT_EQ(1, omgr_remove_module(h.set, objid));
        ASSERT_EQ(BT_STRING, dval_get_basetype(&word));
        EXPECT_STREQ("kept constant", dval_get_str(&word));
        const struct {
            const char* key;
            const char* value;
        } stored[] = {{"owner", "alice"}, {"state", "released"}};
        for (const auto& s : stored) {
            SCOPED_TRACE(s.key);
            dval key = text_cell(m, s.key);
            dval* e = tabl_elem(table, &key, 0);
            ASSERT_NE(nullptr, e) << estack_top_message(0);
            EXPECT_STREQ(s.value, dval_get_str(e));
        }
        exec_pop(h.stack, xstk_used(h.stack));
    }
    mtx_destroy(m);
}

const char kChange[] = R"(.file "chg.tv"
.func cat() : string
    push "abc"
    concat "x"
    pop
    push "abc"
    fret $0
.endfunc
.func rcat() : string
    push "abc"
    concat.r "y"
    pop
    push "abc"
    fret $0
.endfunc
.func rounds(n : integer) : string
.local s : string
.local i : integer
    ipush #1
    passign %i
top: ipush %i
    leq %n
    jump.false done
    push "abc"
    concat "x"
    passign %s
    pinc/1 %i
    jump top
done: fret %s
.endfunc
.func setarg(a : string) : integer
    push "zz"
    passign %a
    ipush %a
    concat "!"
    pop
    ipush #0
    fret $0
.endfunc
.func arg() : string
    push "abc"
    fcall setarg/1
    pop
    push "abc"
    fret $0
.endfunc
.func joined() : string
    push "abc"
    push "def"
    concat $0
    fret $0
.endfunc
.func give() : string
    push "abc"
    fret $0
.endfunc
.func dropret() : string
    fcall give/0
    pop
    fcall give/0
    concat "x"
    pop
    push "abc"
    fret $0
.endfunc
)";

TEST_F(ExecConstant, ChangesToAPushedConstantLeaveTheConstant) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("chg", kChange), 0) << h.asm_errors;
    const struct {
        const char* fn;
        const char* text;
    } cases[] = {{"cat", "abc"}, {"rcat", "abc"}, {"rounds", "abcx"}, {"arg", "abc"}, {"joined", "abcdef"},
                   {"dropret", "abc"}};
    for (bool decoded : {true, false}) {
        testhooks::xdec_set_enabled(decoded ? 1 : 0);
        // Each function twice: a constant changed by the first run shows in the second.
        for (int round = 0; round < 2; ++round) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.fn) + (decoded ? " decoded" : " undecoded"));
                xstk_set_size(h.stack, 0);
                h.push_int(3);
                xcon* x = nullptr;
                ASSERT_EQ(1, h.run("chg", c.fn, &x)) << estack_top_message(0);
                dval r{};
                ASSERT_EQ(1, h.result(x, &r));
                EXPECT_STREQ(c.text, dval_get_str(&r));
                exec_pop(h.stack, xstk_used(h.stack));
            }
        }
    }
}

const char kEqual[] = R"(.file "eq.tv"
.func bb() : boolean
    push "abc"
    push "abc"
    equal $0
    fret $0
.endfunc
.func bo() : boolean
    push "abc"
    push "ab"
    concat "c"
    equal $0
    fret $0
.endfunc
.func ob() : boolean
    push "ab"
    concat "c"
    push "abc"
    equal $0
    fret $0
.endfunc
.func oc() : boolean
    push "ab"
    concat "c"
    equal "abc"
    fret $0
.endfunc
.func bc() : boolean
    push "abd"
    neq "abc"
    fret $0
.endfunc
.func longer() : boolean
    push "abc"
    push "abcd"
    equal $0
    fret $0
.endfunc
.func frame() : boolean
.local s : string
    push "ab"
    concat "c"
    passign %s
    push "abc"
    equal %s
    fret $0
.endfunc
.func framene() : boolean
.local s : string
    push "xyz"
    passign %s
    push "abc"
    neq %s
    fret $0
.endfunc
.func bp() : boolean
.local s : string
    push "ab"
    concat "c"
    passign %s
    push "abc"
    ppush %s
    neq $0
    fret $0
.endfunc
.func pb() : boolean
.local s : string
    push "ab"
    concat "c"
    passign %s
    ipush %s
    push "abc"
    equal $0
    fret $0
.endfunc
.func jumps() : integer
    push "abc"
    push "ab"
    concat "c"
    equal $0
    jump.false no
    ipush #1
    fret $0
no: ipush #0
    fret $0
.endfunc
)";

TEST_F(ExecConstant, EqualityOfConstantsAndStringsOfTheStack) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("eq", kEqual), 0) << h.asm_errors;
    const struct {
        const char* fn;
        int value;
    } cases[] = {{"bb", 1},    {"bo", 1},      {"ob", 1}, {"oc", 1}, {"bc", 1},   {"longer", 0},
                 {"frame", 1}, {"framene", 1}, {"bp", 0}, {"pb", 1}, {"jumps", 1}};
    for (bool decoded : {true, false}) {
        testhooks::xdec_set_enabled(decoded ? 1 : 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.fn) + (decoded ? " decoded" : " undecoded"));
            xstk_set_size(h.stack, 0);
            xcon* x = nullptr;
            ASSERT_EQ(1, h.run("eq", c.fn, &x)) << estack_top_message(0);
            dval r{};
            ASSERT_EQ(1, h.result(x, &r));
            EXPECT_EQ(c.value, dval_get_ival(&r));
            exec_pop(h.stack, xstk_used(h.stack));
        }
    }
}

const char kFail[] = R"(.file "fail.tv"
.func fails(n : integer) : integer
    push "abc"
    push "def"
    ipush %n
    div #0
    fret $0
.endfunc
.func outer(n : integer) : integer
    push "abc"
    push "ghi"
    ipush %n
    fcall fails/1
    fret $0
.endfunc
.func again() : string
    push "abc"
    fret $0
.endfunc
)";

// A call that fails with constants on the stack, itself or in its caller: its cells are popped (those
// of a failed callee went with its context: the stack is cut back), and the constants are as they
// were.
TEST_F(ExecConstant, AFailedCallLeavesTheConstants) {
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("fail", kFail), 0) << h.asm_errors;
    for (bool decoded : {true, false}) {
        testhooks::xdec_set_enabled(decoded ? 1 : 0);
        for (const char* fn : {"fails", "outer"}) {
            SCOPED_TRACE(std::string(fn) + (decoded ? " decoded" : " undecoded"));
            xstk_set_size(h.stack, 0);
            h.push_int(7);
            EXPECT_EQ(0, h.run("fail", fn));
            estack_clear(0);
            if (std::string(fn) == "fails") exec_pop(h.stack, xstk_used(h.stack));
            xstk_set_size(h.stack, 0);
            h.push_int(7);
            xcon* x = nullptr;
            ASSERT_EQ(1, h.run("fail", "again", &x)) << estack_top_message(0);
            dval r{};
            ASSERT_EQ(1, h.result(x, &r));
            EXPECT_STREQ("abc", dval_get_str(&r));
            exec_pop(h.stack, xstk_used(h.stack));
        }
    }
}

}  // namespace exec_constant_test
