// Code from files: the load-time check of instruction segments, and the demo library with every one
// of its bytes changed, each run under a step budget (a clean error or a normal run, never an abort).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/mfil.h"
#include "runtime/oseg.h"
#include "runtime/value/dval.h"
#include "support/build_paths.h"
#include "tav/obj/inst.h"
#include "tav/obj/oimg.h"
#include "runtime/xstk.h"
#include "support/exec_harness.h"
#include "support/exec_test_util.h"
#include "support/objrun.h"
#include "tav/interp.h"
#include "support/test_files.h"

namespace inst_check_test {

inst make(int family, int count, int mode, unsigned mods, int low, int32_t operand) {
    return inst{inst_make_word(family, count, inst_mode_byte_of(mode, mods), low), operand};
}

int32_t ref(int segid, int index) { return oseg_make_ref(segid, index); }

// One instruction placed at index 1 of a three-instruction segment (FRET before and after it), in a
// module with 4 value cells and 2 links.
TEST(InstCheck, TableOfInstructions) {
    struct Case {
        const char* what;
        inst in;
        const char* why;  // null: passes
    };
    const Case cases[] = {
        {"push of a constant", make(OPC_PUSH, 0, AMT_SEGMENT, 0, 0, ref(OSID_DVAL, 3)), nullptr},
        {"push through a data link", make(OPC_PUSH, 0, AMT_SEGMENT, 0, 0, ref(OSID_LINK, 1)), nullptr},
        {"push of a frame slot", make(OPC_PUSH, 0, AMT_FRAME, AMF_OFF, 2, -3), nullptr},
        {"integer immediate", make(OPC_IPUSH, 0, AMT_IMMEDIATE, 0, BT_INTEGER, 5), nullptr},
        {"generic and void immediates", make(OPC_IPUSH, 0, AMT_IMMEDIATE, 0, BT_GENERIC, 0), nullptr},
        {"float immediate", make(OPC_ADD, 0, AMT_IMMEDIATE, 0, BT_FLOAT, 0x3f800000), nullptr},
        {"jump back to the start", make(OPC_JUMP, JC_TRUE, AMT_RELATIVE, 0, 0, -1), nullptr},
        {"jump forward to the end", make(OPC_JUMP, JC_ALWAYS, AMT_RELATIVE, 0, 0, 1), nullptr},
        {"call of this module's function", make(OPC_FCALL, 2, AMT_SEGMENT, 0, 0, ref(OSID_INST, 2)), nullptr},
        {"call through a link", make(OPC_PFCALL, 0, AMT_SEGMENT, 0, 0, ref(OSID_LINK, 0)), nullptr},
        {"relative call", make(OPC_FCALL, 0, AMT_RELATIVE, 0, 0, 1), nullptr},
        {"builtin call of an array result", make(OPC_CCALL, 1, AMT_SEGMENT, 0, CC_ARRAY_OF | BT_STRING, ref(OSID_LINK, 1)), nullptr},
        {"remote call", make(OPC_RFCALL, 2, AMT_SEGMENT, 0, BT_INTEGER, ref(OSID_LINK, 0)), nullptr},
        {"sizes and counts in the operand word", make(OPC_MKCOMP, 1, AMT_RELATIVE, 0, 0, 9998), nullptr},
        {"room for locals", make(OPC_SPUSH, 0, AMT_RELATIVE, 0, 0, 70000), nullptr},
        {"square root", make(OPC_FLOAT, FF_SQRT, AMT_STACK, 0, 0, 0), nullptr},
        {"return without a value", make(OPC_FRET, 0, AMT_UNKNOWN, 0, 0, 0), nullptr},

        {"family 70", make(70, 0, AMT_STACK, 0, 0, 0), "no such instruction family"},
        {"family without a handler", make(OPC_PAT, 0, AMT_STACK, 0, 0, 0), "no such instruction family"},
        {"mode 6", make(OPC_PUSH, 0, 6, 0, 0, 0), "no such operand mode"},
        {"string immediate", make(OPC_PUSH, 0, AMT_IMMEDIATE, 0, BT_STRING, 0x1000), "immediate operand of a type that needs memory"},
        {"pointer immediate", make(OPC_APUSH, 0, AMT_IMMEDIATE, 0, BT_POINTER, 8), "immediate operand of a type that needs memory"},
        {"immediate of no type", make(OPC_IPUSH, 0, AMT_IMMEDIATE, 0, 200, 1), "immediate operand of a type that needs memory"},
        {"constant past the cells", make(OPC_PUSH, 0, AMT_SEGMENT, 0, 0, ref(OSID_DVAL, 4)), "segment operand names no value cell or link"},
        {"data in the symbols", make(OPC_ASSIGN, 0, AMT_SEGMENT, 0, 0, ref(OSID_FSYM, 0)), "segment operand names no value cell or link"},
        {"jump out of the code", make(OPC_JUMP, JC_ALWAYS, AMT_RELATIVE, 0, 0, 2), "jump target outside the code segment"},
        {"jump before the code", make(OPC_JUMP, JC_ALWAYS, AMT_RELATIVE, 0, 0, -2), "jump target outside the code segment"},
        {"jump condition 8", make(OPC_JUMP, 8, AMT_RELATIVE, 0, 0, 1), "no such jump condition"},
        {"jump by segment", make(OPC_JUMP, 0, AMT_SEGMENT, 0, 0, ref(OSID_INST, 0)), "jump without a relative operand"},
        {"call past the code", make(OPC_FCALL, 0, AMT_SEGMENT, 0, 0, ref(OSID_INST, 3)), "call operand names no link or instruction"},
        {"call of a constant", make(OPC_FCALL, 0, AMT_SEGMENT, 0, 0, ref(OSID_DVAL, 0)), "call operand names no link or instruction"},
        {"call from the stack", make(OPC_PFCALL, 0, AMT_STACK, 0, 0, 0), "call without a segment or relative operand"},
        {"relative call out of the code", make(OPC_FCALL, 0, AMT_RELATIVE, 0, 0, 5), "call target outside the code segment"},
        {"builtin call from the frame", make(OPC_PCCALL, 0, AMT_FRAME, 0, 0, ref(OSID_LINK, 0)), "builtin call without a segment operand"},
        {"builtin call past the links", make(OPC_CCALL, 0, AMT_SEGMENT, 0, 0, ref(OSID_LINK, 2)), "call operand names no link"},
        {"remote call of an instruction", make(OPC_PRFCALL, 0, AMT_SEGMENT, 0, 0, ref(OSID_INST, 0)), "call operand names no link"},
        {"builtin result of no type", make(OPC_CCALL, 0, AMT_SEGMENT, 0, 0x7f, ref(OSID_LINK, 0)), "declared result of no base type"},
        {"composite of 9999 cells", make(OPC_MKCOMP, 0, AMT_RELATIVE, 0, 0, 9999), "composite size out of range"},
        {"float function 106", make(OPC_FLOAT, 106, AMT_STACK, 0, 0, 0), "no such float function"},
    };
    const int32_t counts[OIMG_NSEGS] = {0, 1, 1, 1, 0, 0, 10, 1, 4, 3, 2, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const inst code[3] = {make(OPC_FRET, 0, AMT_UNKNOWN, 0, 0, 0), c.in, make(OPC_FRET, 0, AMT_UNKNOWN, 0, 0, 0)};
        const char* why = nullptr;
        EXPECT_EQ(inst_check_code(code, 3, counts, &why), c.why == nullptr ? -1 : 1);
        if (c.why != nullptr) {
            EXPECT_STREQ(why, c.why);
        }
    }
}

// Values of a type an instruction cannot take fail the call with a message: compiled code never
// makes them, but damaged code from a file can.
TEST(RuntimeTypeFaults, TableOfInstructions) {
    exec_test_fresh_state();
    struct Case {
        const char* body;
        const char* message;
        int id = 4301;
    };
    const Case cases[] = {
        {"    push \"a\"\n    add #1\n", "operands of an arithmetic instruction differ in type"},
        {"    ipush #1\n    sub #1.5\n", "operands of an arithmetic instruction differ in type"},
        {"    ipush #1.5\n    mod #2.5\n", "float operands of an integer operation"},
        {"    ipush #1\n    concat #2\n", "operands of CONCAT are no strings"},
        {"    ipush #1\n    match \"x\"\n", "operands of MATCH are no strings"},
        {"    not #1\n", "operand of NOT is no boolean"},
        {"    cmpl #1.5\n", "operand of a complement is no integer"},
        {"    negate \"a\"\n", "operand of a negation is no number"},
        {"    ipush #1\n    less \"a\"\n", "operands of a comparison differ in type"},
        {"    float.sqrt #4\n", "operand of FLOAT is no float"},
        {"    pinc/1 %s\n", "operand of an increment is no number"},
        {"    ipush #1\n    jump.true end\nend: ipush #0\n", "jump condition is no boolean"},
        {"    ipush #1\n    passign %g\n    ipush #2\n    add %g\n", "operands of an arithmetic instruction differ in type"},
        {"    ipush #1\n    passign %g\n    push %g\n    npadd %g\n", "operands of an arithmetic instruction differ in type"},
        // A key that is no string, entered into a table of string keys.
        {"    ipush #1\n    ipush #3\n    passign %t[]\n", "", 4309},
    };
    exec_harness h(testing::TempDir());
    std::string listing = ".file \"faults.tv\"\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        listing += ".func f" + std::to_string(i) + "() : integer\n.local s : string\n.local g : generic\n.local t : table string -> integer\n" + cases[i].body +
                   "    fret #0\n.endfunc\n";
    }
    ASSERT_GE(h.load("faults", listing), 0) << h.asm_errors;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].message);
        estack_clear(0);
        xstk_set_size(h.stack, 0);
        EXPECT_EQ(0, h.run("faults", ("f" + std::to_string(i)).c_str()));
        EXPECT_TRUE(exec_test_has_error(cases[i].id, cases[i].message));
    }
    estack_clear(0);
}

// A called function consumes nothing below its frame: the cells there are its caller's, and a value
// of the function's own memory left in one would outlive the function.
TEST(RuntimeTypeFaults, CalledFunctionKeepsToItsFrame) {
    exec_test_fresh_state();
    interp_install();
    exec_harness h(testing::TempDir());
    ASSERT_GE(h.load("frame", R"(.file "frame.tv"
.func g(s : string) : string
    pop
    concat "x"
    fret $0
.endfunc
.func h(s : string) : string
    concat "x"
    fret $0
.endfunc
.func f(name : string) : integer
    push "caller's"
    push %name
    fcall g/1
    fret #0
.endfunc
.func k(name : string) : integer
    push %name
    fcall h/1
    fret #0
.endfunc
)"),
              0)
        << h.asm_errors;
    for (const char* fn : {"f", "k"}) {
        SCOPED_TRACE(fn);
        estack_clear(0);
        tavargs* args = interp_args_create(h.mtx);
        ASSERT_NE(args, nullptr);
        ASSERT_EQ(1, interp_add_string_arg(args, "n"));
        dval result{};
        EXPECT_EQ(0, interp_call(h.mtx, h.set, OBJID_BAD, "frame", fn, args, INTERP_CONVERT, &result));
        interp_args_free(args);
        EXPECT_TRUE(exec_test_has_error(4301, "value stack holds fewer cells than the instruction uses"));
    }
    estack_clear(0);
}

class DemoLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "instcheckXXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        cleanup_.reset(dir_);
        const std::string demo = std::string(VRK_SOURCE_DIR) + "/tools/demo/";
        const std::string bin = std::string(VRK_BIN_DIR) + "/";
        for (const char* m : {"app", "main"}) {
            const std::string cmd = bin + "tavasm -o " + path(m) + ".to " + demo + m + ".tv";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        const std::string ar = bin + "tavar -o " + path("demo.a") + " " + path("app.to") + " " + path("main.to");
        ASSERT_EQ(std::system(ar.c_str()), 0);
        library_ = read_file(path("demo.a"));
        ASSERT_GT(library_.size(), 1000u);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string win(const std::string& host) {
        std::string w = "C:" + host;
        for (char& c : w)
            if (c == '/') c = '\\';
        return w;
    }

    std::string dir_;
    remove_on_exit cleanup_;
    std::string library_;
};

TEST_F(DemoLibrary, RunsWhole) {
    std::ofstream(path("whole.a"), std::ios::binary) << library_;
    // main, __INIT__, greet and count return; the module initialisation also ran once.
    EXPECT_EQ(objrun::run_library(win(path("whole.a")).c_str(), 10000), 4);
}

// The byte being changed, for the report of a change that ends the process after all.
size_t g_changing = 0;
int g_report_fd = 2;  // the test's own standard error, also while a run's is captured

void report_change(int sig) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "\nthe process ended with byte %zu changed\n", g_changing);
    if (n > 0) (void)!write(g_report_fd, text, static_cast<size_t>(n));
    signal(sig, SIG_DFL);
    raise(sig);
}

// Every byte of the library changed in turn (all its bits flipped), each version loaded and run:
// whatever the change did to the code, the run ends in a clean error or normally. An abort or a
// sanitizer report ends the test program and names the byte.
TEST_F(DemoLibrary, EveryByteChangedEndsCleanly) {
    const std::string file = std::string(mfil_memory_prefix()) + "flipped.a";
    g_report_fd = dup(2);
    signal(SIGABRT, report_change);
    signal(SIGSEGV, report_change);
    int normal = 0;
    for (size_t at = 0; at < library_.size(); ++at) {
        g_changing = at;
        std::string bytes = library_;
        bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
        ASSERT_EQ(mfil_store_memfile(file.c_str(), bytes.data(), bytes.size()), 1);
        testing::internal::CaptureStderr();
        if (objrun::run_library(file.c_str(), 10000) == 4) ++normal;
        testing::internal::GetCapturedStderr();
    }
    mfil_remove_memfile(file.c_str());
    signal(SIGABRT, SIG_DFL);
    signal(SIGSEGV, SIG_DFL);
    close(g_report_fd);
    g_report_fd = 2;
    // Most changes hit names, symbols and data the run never looks at, and so run normally.
    EXPECT_GT(normal, 0);
    EXPECT_LT(normal, static_cast<int>(library_.size()));
}

}  // namespace inst_check_test
