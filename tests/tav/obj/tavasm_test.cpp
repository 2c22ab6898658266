// The test assembler and archiver, end to end: listings -> images -> libraries -> module set.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "support/build_paths.h"
#include "support/objfmt_build.h"
#include "tav/methods.h"
#include "tav/obj/inst.h"
#include "tav/obj/olib.h"
#include "tav/obj/omgr.h"

namespace {

// The smallest listing with a builtin call. ".line" sets the source line for the instructions
// after it, and "-> void" gives the call its return type.
const char kHello[] = R"(.module hello
.file "hello.tv"
.func main() : integer
.line 1
    push    "Hello, world\n"
    pccall  tavio:Tavio_print/1 -> void
.line 2
    fret    #0
.endfunc
)";

// Supplies the function that the main listing calls across modules.
const char kApp[] = R"(.module app
.file "app.tv"
.func greet(name : string) : string
.line 3
    push    "Hello, "
    concat  %name
    fret    $0
.endfunc
)";

// The local makes the assembler put an fpush in front of the body, so the instructions are 0
// fpush, 1 push, 2 fcall, 3 passign, 4 push, 5 pccall and 6 fret. The indexes in the linking test
// depend on this order.
const char kMain[] = R"(.module main
.file "main.tv"
.func main() : integer
.local s : string
.line 2
    push    "world"
    fcall   app:greet/1       ; FUNC link
    passign %s
    push    %s
    pccall  tavio:Tavio_print/1 -> void
    fret    #0
.endfunc
)";

// Has one jump forward and one back. After the fpush at 0, "top" is instruction 5, jump.false is
// 7, the jump back is 12 and "done" is 13; the line and jump checks rely on these positions.
const char kLoop[] = R"(.module loop
.file "loop.tv"
.func sum(n : integer) : integer
.local acc : integer
.local i : integer
.line 2
    ipush #0
    passign %acc
    ipush #1
    passign %i
.line 3
top: ipush %i
    leq %n
    jump.false done
.line 4
    ipush %acc
    add %i
    passign %acc
    pinc/1 %i
    jump top
.line 5
done: fret %acc
.endfunc
)";

// Runs the real tools in a temporary directory of its own and reads their results with the object
// library. Images, sets and libraries are created in mtx_.
class TavasmTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs the six trailing X characters and overwrites them in place, so dir_ holds
        // the real name afterwards.
        dir_ = ::testing::TempDir() + "tavasmXXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    }
    void TearDown() override {
        estack_clear(0);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Turns a host path such as /tmp/a into C:\tmp\a, the form in which these tests pass paths to
    // the library's open functions. The tools started through run get host paths relative to the
    // directory.
    static std::string win(const std::string& host) {
        std::string w = "C:" + host;
        for (char& c : w) {
            if (c == '/') c = '\\';
        }
        return w;
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // tool is started.
    void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
    // the same as an empty file.
    std::string read(const std::string& name) {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Runs a tool in the directory; exit status, with its standard error in *err.
    int run(const std::string& tool, const std::string& args, std::string* err = nullptr) {
        // The cd comes first so that relative arguments and both output files land in the
        // temporary directory. Each run overwrites out.txt and err.txt, so a caller must read them
        // before the next run.
        const std::string cmd = "cd '" + dir_ + "' && '" + std::string(VRK_BIN_DIR) + "/" + tool + "' " + args +
                                " >out.txt 2>err.txt";
        const int rc = std::system(cmd.c_str());
        if (err != nullptr) *err = read("err.txt");
        // A shell that did not exit normally has no exit status; -1 keeps that apart from the
        // codes the tools return.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    // One listing assembled and read back as an image.
    oimg* assemble(const std::string& listing, std::string* err = nullptr) {
        // The listing is always stored as t.tv, which is why the expected messages in the tests
        // begin with that name.
        write("t.tv", listing);
        // Null means that the tool refused the listing; its messages are then in *err. With --raw
        // the output is a bare image that Oimg_read can take directly.
        if (run("tavasm", "--raw -o t.img t.tv", err) != 0) return nullptr;
        mfil* s = mfil_open(win(path("t.img")).c_str(), "rb");
        oimg* img = Oimg_read(mtx_, s, 1);
        mfil_close(s);
        return img;
    }
    // Address of instruction i, counted from the start of the image's instruction segment across
    // all functions. The index is not checked, so it must be below the segment's used count.
    static const inst* code(oimg* img, int i) { return static_cast<const inst*>(img->segs[OSID_INST].seg->data) + i; }

    std::string dir_;
    MTXID mtx_ = mtx_open(__FILE__, __LINE__);
};

// Knows a single builtin by its "module:name" key. A non-zero result means found, which is enough
// for a test that links the call.
intptr_t print_builtin(const char* key) { return std::strcmp(key, "tavio:Tavio_print") == 0 ? 1 : 0; }

TEST_F(TavasmTest, ReadmeExamplesBuildALibraryThatLoadsAndLinks) {
    write("hello.tv", kHello);
    write("app.tv", kApp);
    write("main.tv", kMain);
    write("loop.tv", kLoop);
    // Without -o the output takes the name of the listing with .to as its extension, and the
    // archive step below relies on that.
    for (const char* f : {"hello.tv", "app.tv", "main.tv", "loop.tv"}) ASSERT_EQ(run("tavasm", f), 0) << f;
    ASSERT_EQ(run("tavar", "-o demo.a hello.to app.to main.to loop.to"), 0);

    oset* set = omgr_create(mtx_);
    ASSERT_EQ(omgr_add_library(set, win(path("demo.a")).c_str()), 1);
    char** mods = omgr_get_modules(set, mtx_);
    ASSERT_NE(mods, nullptr);
    // Modules are listed in the order of the archive members, and a null entry ends the array.
    EXPECT_STREQ(mods[0], "hello");
    EXPECT_STREQ(mods[3], "loop");
    EXPECT_EQ(mods[4], nullptr);

    // main's call of app:greet and its builtin call resolve.
    const int32_t main_id = omgr_find_module(set, "main");
    const int32_t app_id = omgr_find_module(set, "app");
    // The lookup has to be set before exec_link_cfunc runs below, since that call resolves its
    // link through it.
    omgr_set_builtin_lookup(print_builtin);
    // Instruction 2 is the fcall, after the fpush and the push of "world". Its count comes from
    // the "/1" and its operand refers to a link record, since the target is in another module.
    const inst* call = static_cast<const inst*>(omgr_elem_addr(set, main_id, oseg_make_ref(OSID_INST, 2)));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(inst_family_of(call), OPC_FCALL);
    EXPECT_EQ(inst_count_of(call), 1);
    EXPECT_EQ(inst_mode_of(call), AMT_SEGMENT);
    auto* l = static_cast<link_rec*>(omgr_elem_addr(set, main_id, call->operand));
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(exec_link_function(set, main_id, l, nullptr, nullptr), 1);
    // Linking fills in the object that holds the target and the element to call, here the first
    // instruction of greet.
    EXPECT_EQ(l->objid, app_id);
    EXPECT_EQ(l->elem, oseg_make_ref(OSID_INST, 0));
    const inst* pccall = static_cast<const inst*>(omgr_elem_addr(set, main_id, oseg_make_ref(OSID_INST, 5)));
    EXPECT_EQ(inst_family_of(pccall), OPC_PCCALL);
    // The low byte of a call holds the return type written after "->".
    EXPECT_EQ(inst_low_byte(pccall), BT_VOID);
    auto* cl = static_cast<link_rec*>(omgr_elem_addr(set, main_id, pccall->operand));
    ASSERT_EQ(exec_link_cfunc(set, main_id, cl, nullptr, nullptr), 1);

    // The local's prologue pushes a string prototype; the string constant became a string.
    const inst* fpush = static_cast<const inst*>(omgr_elem_addr(set, main_id, oseg_make_ref(OSID_INST, 0)));
    EXPECT_EQ(inst_family_of(fpush), OPC_FPUSH);
    EXPECT_EQ(inst_count_of(fpush), 0);
    const dval* proto = static_cast<const dval*>(omgr_elem_addr(set, main_id, fpush->operand));
    ASSERT_NE(proto, nullptr);
    EXPECT_EQ(dval_get_basetype(proto), BT_STRING);
    const inst* push = static_cast<const inst*>(omgr_elem_addr(set, main_id, oseg_make_ref(OSID_INST, 1)));
    const dval* world = static_cast<const dval*>(omgr_elem_addr(set, main_id, push->operand));
    // The loaded constant holds a pointer to a dstr, so the text is reached through the value's
    // pointer.
    EXPECT_STREQ(dstr_text(static_cast<const dstr*>(dval_get_ptr(world))), "world");

    // Line records of the loop.
    const int32_t loop_id = omgr_find_module(set, "loop");
    oseg* srefs = omgr_get_segment(set, loop_id, OSID_SREF)->seg;
    oseg* names = omgr_get_segment(set, loop_id, OSID_NAMES)->seg;
    struct {
        int offset, line;
    } lines[] = {{0, 2}, {4, 2}, {5, 3}, {7, 3}, {8, 4}, {12, 4}, {13, 5}};
    for (const auto& c : lines) {
        const sref* s = sref_find(srefs, c.offset);
        EXPECT_EQ(s->line, c.line) << c.offset;
        EXPECT_STREQ(orec_name(names, s->file), "loop.tv");
    }
    oseg* code = omgr_get_segment(set, loop_id, OSID_INST)->seg;
    const inst* jf = static_cast<const inst*>(code->data) + 7;
    EXPECT_EQ(jf->word, inst_make_word(OPC_JUMP, JC_FALSE, inst_mode_byte_of(AMT_RELATIVE, 0), 0));
    // Jump operands are relative to the jump itself: from 7 to "done" at 13 is 6, and from 12 back
    // to "top" at 5 is -7.
    EXPECT_EQ(jf->operand, 6);
    EXPECT_EQ((static_cast<const inst*>(code->data) + 12)->operand, -7);
    oseg* fsyms = omgr_get_segment(set, loop_id, OSID_FSYM)->seg;
    const fsym* sum = fsym_find(fsyms, names, "sum", 0);
    ASSERT_NE(sum, nullptr);
    // The symbol points at the fpush of the locals, not at the first written instruction, so a
    // call sets up the locals first.
    EXPECT_EQ(sum->inst, oseg_make_ref(OSID_INST, 0));
}

TEST_F(TavasmTest, EveryFamilyAndOperandForm) {
    // The declarations provide a target for each operand form used below: a global, a private
    // table, an external datum, a raw constant, two parameters and a record local.
    std::string listing = ".module all\n.global g : integer = 7\n.global private t : table string -> integer\n"
                          ".extern data other:x as ox\n.dval 0x0c010000 0 5 as raw\n"
                          ".func f(a : integer, b : string) : integer\n.local r : record { integer, string }\n";
    // Every family is written once as a bare mnemonic, in numeric order, so that family f ends up
    // at instruction f + 1.
    for (int f = 0; f <= OPC_LAST; ++f) listing += std::string(inst_family_name(f)) + "\n";
    listing += R"(here: push #-3
 push #2.5
 push #1:boolean
 push #0:void
 push "a\tb"
 push @g
 push @ox
 push @raw
 push %a
 push %b
 push %r.2
 push $1
 push *%r
 push @t[]
 push @t[]!
 jump.loop here
 fcall f/2
 fcall here
 rfcall other:h/1 -> generic
 ccall ns:B/2 -> array of string
 sub.r #1
 string.substr %b
 ptable.keys @t
 float.sqrt %a
 cast -> array of integer
 .inst 70 1 0x77 2 0x12345678
 fret
.endfunc
.func local private hid() : void
 fret
.endfunc
)";
    std::string err;
    oimg* img = assemble(listing, &err);
    ASSERT_NE(img, nullptr) << err;
    for (int f = 0; f <= OPC_LAST; ++f) {
        EXPECT_EQ(inst_family_of(code(img, f + 1)), f) << f;  // after the fpush of the locals
        EXPECT_EQ(inst_mode_of(code(img, f + 1)), AMT_UNKNOWN) << f;
    }
    // Skips the fpush and the OPC_LAST + 1 bare mnemonics. The label "here" stands at this index,
    // and entry k of the table below describes instruction base + k.
    const int base = 1 + OPC_LAST + 1;
    struct Want {
        uint32_t mode_byte;
        int low;
    } want[] = {
        {0x10, BT_INTEGER}, {0x10, BT_FLOAT}, {0x10, BT_BOOLEAN}, {0x10, BT_VOID}, {0x50, 0}, {0x50, 0},
        {0x50, 0},          {0x50, 0},        {0x30, 0},          {0x30, 0},       {0x32, 2}, {0x20, 0},
        {0x31, 0},          {0x54, 0},        {0x5c, 0},          {0x40, 0},       {0x50, 0}, {0x40, 0},
        {0x50, BT_GENERIC}, {0x50, 0x80 | BT_STRING}, {0x10, BT_INTEGER}, {0x30, 0}, {0x50, 0}, {0x30, 0},
        {0x50, 0},          {0x77, 2},        {0x00, 0},
    };
    for (size_t k = 0; k < std::size(want); ++k) {
        const inst* i = code(img, base + static_cast<int>(k));
        EXPECT_EQ(inst_mode_byte(i), want[k].mode_byte) << k;
        EXPECT_EQ(inst_low_byte(i), want[k].low) << k;
    }
    EXPECT_EQ(code(img, base)->operand, -3);
    // Float immediates are stored as their IEEE single bits: 2.5 is 1.25 times 2, which gives
    // 0x40200000.
    EXPECT_EQ(static_cast<uint32_t>(code(img, base + 1)->operand), 0x40200000u);
    // Parameters are numbered backwards from the frame: the last one is -1 and the one before it
    // -2.
    EXPECT_EQ(code(img, base + 8)->operand, -2);                               // %a
    EXPECT_EQ(code(img, base + 9)->operand, -1);                               // %b
    // "here" is at base and the jump at base + 15, so the distance is -15.
    EXPECT_EQ(code(img, base + 15)->operand, -15);                             // jump back to "here"
    EXPECT_EQ(inst_count_of(code(img, base + 15)), JC_LOOP);
    EXPECT_EQ(code(img, base + 16)->operand, oseg_make_ref(OSID_INST, 0));     // fcall f
    // A call to a label is stored as a relative distance, while the call by function name above is
    // a segment reference to the entry of f.
    EXPECT_EQ(code(img, base + 17)->operand, -17);                             // fcall here (relative)
    EXPECT_EQ(inst_count_of(code(img, base + 20)), 1);                         // sub.r
    EXPECT_EQ(inst_count_of(code(img, base + 21)), 1);                         // substr
    EXPECT_EQ(inst_count_of(code(img, base + 22)), 28);                        // keys
    EXPECT_EQ(inst_count_of(code(img, base + 23)), FF_SQRT);
    // ".inst" packs its numbers as given: 70, 1, 0x77 and 2 become 0x46, 0x01, 0x77 and 0x02. 70
    // is above the last named family and is still accepted.
    EXPECT_EQ(code(img, base + 25)->word, 0x46017702u);
    EXPECT_EQ(static_cast<uint32_t>(code(img, base + 25)->operand), 0x12345678u);
    // A bare "init" gets 33 as its count although no suffix was written.
    EXPECT_EQ(inst_count_of(code(img, 1 + OPC_INIT)), 33);
    // Links: DATA, RFUNC, CFUNC; the local private function.
    oseg* links = img->segs[OSID_LINK].seg;
    // There is one link for each target outside the module: the external datum, the rfcall and the
    // ccall, in that order. The two fcalls stay within the module and need none.
    ASSERT_EQ(links->numused, 3);
    const auto* lk = static_cast<const link_rec*>(links->data);
    EXPECT_EQ(lk[0].linktype, LT_DATA);
    EXPECT_EQ(lk[1].linktype, LT_RFUNC);
    EXPECT_EQ(lk[2].linktype, LT_CFUNC);
    oseg* names = img->segs[OSID_NAMES].seg;
    EXPECT_STREQ(orec_name(names, lk[2].msym), "ns");
    EXPECT_STREQ(orec_name(names, lk[2].lsym), "B");
    oseg* fsyms = img->segs[OSID_FSYM].seg;
    // A function declared local is found only when the last argument admits locals.
    EXPECT_EQ(fsym_find(fsyms, names, "hid", 0), nullptr);
    ASSERT_NE(fsym_find(fsyms, names, "hid", 1), nullptr);
    EXPECT_EQ(fsym_find(fsyms, names, "hid", 1)->flavor, FLV_LOC | FLV_PRIVATE);
    oseg* dsyms = img->segs[OSID_DSYM].seg;
    EXPECT_NE(dsym_find(dsyms, names, "g"), nullptr);
    EXPECT_EQ(dsym_find(dsyms, names, "t"), nullptr);  // private
}

TEST_F(TavasmTest, MethodNamesComeFromTheEngineTable) {
    // Every method of the engine's table, by name under its family and under the P form of that family.
    struct Call {
        std::string text;
        int family, number;
    };
    std::vector<Call> calls;
    // Gives the P family that shares a family's methods, or -1 where there is none, in which case
    // the loop below skips that form.
    auto p_form = [](int family) -> int {
        switch (family) {
            case OPC_STRING: return OPC_PSTRING;
            case OPC_ARRAY: return OPC_PARRAY;
            case OPC_TABLE: return OPC_PTABLE;
            case OPC_BINARY: return OPC_PBINARY;
            default: return -1;
        }
    };
    // The table ends at a record whose name is null.
    for (const method_record* r = method_table; r->name != nullptr; ++r) {
        for (int family : {r->family, p_form(r->family)}) {
            if (family < 0) continue;
            std::string mnemonic = inst_family_name(family);
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values.
            for (char& c : mnemonic) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            calls.push_back({mnemonic + "." + r->name, family, r->number});
        }
    }
    // The function has no locals, so no fpush comes first and call k is instruction k.
    std::string listing = ".module m\n.func f()\n";
    for (const Call& c : calls) listing += " " + c.text + "\n";
    listing += " fret\n.endfunc\n";
    std::string err;
    oimg* img = assemble(listing, &err);
    ASSERT_NE(img, nullptr) << err;
    for (size_t k = 0; k < calls.size(); ++k) {
        EXPECT_EQ(inst_family_of(code(img, static_cast<int>(k))), calls[k].family) << calls[k].text;
        EXPECT_EQ(inst_count_of(code(img, static_cast<int>(k))), calls[k].number) << calls[k].text;
    }

    // The byte-string methods among them, and names that belong to another family.
    struct Case {
        const char* line;
        int family, number;
    } cases[] = {
        {"binary.length %a", OPC_BINARY, 0},      {"pbinary.concatenate %a", OPC_PBINARY, 148},
        {"binary.bin2hex %a", OPC_BINARY, 159},   {"binary.slice %a", OPC_BINARY, 161},
        {"string.hex2bin %a", OPC_STRING, 160},   {"cv.attr_value %a", OPC_CV, 36},
        {"float.sqrt %a", OPC_FLOAT, FF_SQRT},    {"jump.ne here", OPC_JUMP, JC_NE},
    };
    // The parameter a and the label "here" exist so that the operands in the cases resolve. A
    // label produces no instruction, so the numbering still starts at 0.
    std::string some = ".module m\n.func f(a : integer)\nhere:\n";
    for (const Case& c : cases) some += std::string(" ") + c.line + "\n";
    some += " fret\n.endfunc\n";
    img = assemble(some, &err);
    ASSERT_NE(img, nullptr) << err;
    for (size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_EQ(inst_family_of(code(img, static_cast<int>(k))), cases[k].family) << cases[k].line;
        EXPECT_EQ(inst_count_of(code(img, static_cast<int>(k))), cases[k].number) << cases[k].line;
    }
    // These names exist for a different family or not at all for the one given, so the suffix must
    // be refused and not matched across families.
    for (const char* wrong : {"binary.hex2bin", "string.bin2hex", "string.init", "table.push", "float.length"}) {
        const std::string text = std::string(".module m\n.func f()\n ") + wrong + "\n.endfunc\n";
        EXPECT_EQ(assemble(text, &err), nullptr) << wrong;
        // The part before the dot is the mnemonic and the rest, with its dot, is the suffix;
        // "binary.hex2bin" must give "unknown suffix .hex2bin for binary".
        const std::string mnemonic(wrong, std::strchr(wrong, '.') - wrong);
        EXPECT_NE(err.find("unknown suffix " + std::string(std::strchr(wrong, '.')) + " for " + mnemonic),
                  std::string::npos)
            << err;
    }
}

// Each listing must be refused with exactly the given text on standard error, so a second message
// that merely follows from the first mistake would fail the case too. The missing .endfunc is
// reported one line past the last, at 4 for a listing of three lines.
TEST_F(TavasmTest, ListingErrorsNameTheirLines) {
    struct Case {
        const char* listing;
        const char* message;
    } cases[] = {
        {".module m\n.func f()\n  bogus #1\n.endfunc\n", "t.tv:3: unknown instruction: bogus\n"},
        {".module m\n.func f()\n  jump nowhere\n.endfunc\n", "t.tv:3: unknown label or function: nowhere\n"},
        {".module m\n.func f()\n  push %zz\n.endfunc\n", "t.tv:3: unknown parameter or local: %zz\n"},
        {".module m\n.global g : wobble\n", "t.tv:2: unknown type: wobble\n"},
        {".module m\n.func f()\n  push #1\n", "t.tv:4: missing .endfunc for f\n"},
        {".func f()\n  fret\n.endfunc\n", "t.tv:1: no .module before the first statement\n"},
        {".module m\n.func f()\n  fret\n.local x : integer\n.endfunc\n",
         "t.tv:4: .local belongs before a function's first instruction\n"},
        {".module m\n.func f()\n  string.nosuch %a\n.endfunc\n", "t.tv:3: unknown suffix .nosuch for string\n"},
        {".module m\n.func f()\n  push @x\n.endfunc\n", "t.tv:3: unknown global: @x\n"},
        {".module m\n.func f()\n  push x:y\n.endfunc\n", "t.tv:3: MODULE:NAME operands belong to calls: x:y\n"},
        // A refused parameter list leaves the function without a symbol; its body is still read.
        {".module m\n.func f(x)\n  fret\n.endfunc\n", "t.tv:2: parameter needs NAME : TYPE\n"},
        {".module m\n.func f(x : wobble) : integer\n.local y : integer\n  fret %y\n.endfunc\n",
         "t.tv:2: unknown type: wobble\n"},
        // A \x escape takes two hex digits; a shorter one must not eat the character after it.
        {".module m\n.func f()\n  push \"\\x4g\"\n.endfunc\n",
         "t.tv:3: \\x needs two hex digits: \"\\x4g\"\nt.tv:3: bad string: \"\\x4g\"\n"},
        {".module m\n.file \"a\\x4\"\n", "t.tv:2: \\x needs two hex digits: \"a\\x4\"\nt.tv:2: .file needs a quoted name\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(assemble(c.listing, &err), nullptr) << c.listing;
        EXPECT_EQ(err, c.message) << c.listing;
    }
}

// More instructions than element references reach: the listing is refused with a message, and the
// jumps and calls of the instructions past the end are not resolved into references that do not exist.
TEST_F(TavasmTest, OverfullInstructionSegmentIsAnError) {
    // The label and both functions are known names even though g starts past the end of the
    // segment, so the listing holds no unknown target.
    std::string listing = ".module m\n.func f()\ntop:\n";
    for (int i = 0; i < OSEGINX_MAX + 3; ++i) listing += "  jump top\n";
    listing += ".endfunc\n.func g()\n  fcall f\n  fcall g\n.endfunc\n";
    std::string err;
    EXPECT_EQ(assemble(listing, &err), nullptr);
    // The first message must carry a line of the listing. Segment 9 is the instruction segment,
    // and the output is cut to 200 characters so that a failure stays readable.
    EXPECT_EQ(err.find("t.tv:"), 0u) << err.substr(0, 200);
    EXPECT_NE(err.find(": segment 9 is full\n"), std::string::npos) << err.substr(0, 200);
    EXPECT_EQ(err.find("unknown label or function"), std::string::npos);
}

TEST_F(TavasmTest, ImplicitModuleAndConstants) {
    // The listing has no .module statement, so the name given with --module is used, including its
    // ":12".
    write("attr.tv", ".func f() : string\n  push \"v\"\n  fret $0\n.endfunc\n");
    ASSERT_EQ(run("tavasm", "--module attr:12 -o attr.to attr.tv"), 0);
    // A single object file opens as a library with one image; a null name asks for the next image
    // and returns its name.
    olib* lib = olib_open(mtx_, win(path("attr.to")).c_str());
    ASSERT_NE(lib, nullptr);
    EXPECT_STREQ(olib_find_image(lib, nullptr), "attr:12");
    olib_close(lib);

    oimg* img = assemble(".module c\n.global s : string = \"text\"\n.global f : float = 1.5\n"
                         ".global a : array of string\n.global t : table integer -> generic\n"
                         ".global r : record { integer, time }\n.type handle = integer\n"
                         ".global e : string = \"\\x41\\x7a\\t\\\"!\"\n"
                         ".global q : record { array of binary, integer }\n");
    ASSERT_NE(img, nullptr);
    oset* set = omgr_create(mtx_);
    // Adding the image to a set as object 0 lets the cells be reached through omgr_elem_addr,
    // which is why the lambda below passes 0.
    ASSERT_EQ(omgr_add_module(set, img, nullptr, nullptr, 0, 0), 1);
    oseg* dsyms = img->segs[OSID_DSYM].seg;
    oseg* names = img->segs[OSID_NAMES].seg;
    // Goes from a global's name to its symbol, and from the symbol's location to the address of
    // its cell. The name must exist, since the symbol is used without a check.
    auto cell = [&](const char* n) {
        return static_cast<const dval*>(omgr_elem_addr(set, 0, dsym_find(dsyms, names, n)->loc));
    };
    EXPECT_STREQ(dstr_text(static_cast<const dstr*>(dval_get_ptr(cell("s")))), "text");
    // The listing's own escapes are decoded by the assembler: \x41 is A, \x7a is z, and then come
    // a tab and a quote.
    EXPECT_STREQ(dstr_text(static_cast<const dstr*>(dval_get_ptr(cell("e")))), "Az\t\"!");
    EXPECT_EQ(dval_get_fval(cell("f")), 1.5f);
    const dval* a = cell("a");
    // An array cell points at a prototype of its element type; a table cell points at two, first
    // the key and then the value.
    EXPECT_EQ(dval_get_flags(a), ABSP);
    EXPECT_EQ(dval_get_basetype(static_cast<const dval*>(dval_get_ptr(a))), BT_STRING);
    const dval* t = cell("t");
    const dval* pair = static_cast<const dval*>(dval_get_ptr(t));
    EXPECT_EQ(dval_get_basetype(&pair[0]), BT_INTEGER);
    EXPECT_EQ(dval_get_basetype(&pair[1]), BT_GENERIC);
    const dval* r = cell("r");
    EXPECT_EQ(dval_get_basetype(r), BT_COMP);
    EXPECT_EQ(dval_get_flags(r), INIT | RELP);
    // The cell after the head of a record holds a count that includes itself: two members give 3,
    // and the members follow from r + 2.
    EXPECT_EQ(dval_get_ival(r + 1), 3);
    EXPECT_EQ(dval_get_basetype(r + 2), BT_INTEGER);
    EXPECT_EQ(dval_get_basetype(r + 3), BT_TIME);
    // A member with a prototype of its own: the prototype goes before the record, not between its
    // head and count cells.
    const dval* q = cell("q");
    EXPECT_EQ(dval_get_basetype(q), BT_COMP);
    EXPECT_EQ(dval_get_flags(q), INIT | RELP);
    EXPECT_EQ(dval_get_basetype(q + 1), BT_INTEGER);
    EXPECT_EQ(dval_get_ival(q + 1), 3);
    EXPECT_EQ(dval_get_basetype(q + 2), BT_ARRAY);
    EXPECT_EQ(dval_get_basetype(static_cast<const dval*>(dval_get_ptr(q + 2))), BT_BINARY);
    EXPECT_EQ(dval_get_basetype(q + 3), BT_INTEGER);
    // The .type statement adds a type symbol; the globals do not.
    EXPECT_EQ(img->segs[OSID_TSYM].seg->numused, 1);
}

TEST_F(TavasmTest, ArchiveFormsAndFaults) {
    write("a.tv", kApp);
    // The name is longer than the 16-byte name field of an ar header, so the archive has to store
    // it in another way.
    write("longer_module_file_name.tv", kHello);
    ASSERT_EQ(run("tavasm", "a.tv"), 0);
    ASSERT_EQ(run("tavasm", "--raw -o longer_module_file_name.img longer_module_file_name.tv"), 0);
    struct Case {
        const char* args;
        std::vector<std::string> names;
        // Id of the top message on the error stack after the walk; 0 means that none was raised.
        int msg;
    } cases[] = {
        {"-o x.a a.to longer_module_file_name.img", {"app", "hello"}, 0},
        {"--extnames -o x.a a.to a.to", {"app", "app"}, 0},
        {"--aix -o x.a a.to longer_module_file_name.img", {"app", "hello"}, 0},
        {"--bare -o x.a a.to", {"app"}, 0},
        {"--version std2.0 -o x.a a.to", {}, 1503},
        {"--magic '!<arxh>' -o x.a a.to", {}, 1502},
        {"--size-delta 5000 -o x.a a.to", {}, 1502},
        {"--bad-terminator -o x.a a.to", {}, 1502},
        {"--truncate 30 --bare -o x.a a.to", {"app"}, 0},  // the walk reads the wrapper only
        {"--truncate 10 -o x.a a.to", {}, 1502},  // cut inside the first member header
    };
    for (const Case& c : cases) {
        // Messages stay on the stack between cases, so it is emptied to keep one case's fault from
        // showing up in the next.
        estack_clear(0);
        // The tool succeeds even when asked for a damaged archive; the fault must be noticed by
        // the reader.
        ASSERT_EQ(run("tavar", c.args), 0) << c.args;
        std::vector<std::string> got;
        if (olib* lib = olib_open(mtx_, win(path("x.a")).c_str())) {
            while (const char* n = olib_find_image(lib, nullptr)) got.emplace_back(n);
        }
        // The names are those of the modules inside the members, not the file names. A library
        // that fails to open leaves the list empty.
        EXPECT_EQ(got, c.names) << c.args;
        EXPECT_EQ(objfmt_top_id(), c.msg) << c.args;
    }
    std::string err;
    EXPECT_EQ(run("tavar", "-o x.a missing.to", &err), 1);
    EXPECT_EQ(err, "tavar: cannot read missing.to\n");
    // A write that fails only when the output is flushed at its close is a failure too.
    EXPECT_EQ(run("tavar", "-o /dev/full a.to", &err), 1);
    EXPECT_EQ(err, "tavar: cannot write /dev/full\n");
    // A bare output can hold just one image, so two inputs are refused with status 2, apart from
    // the 1 used for files that cannot be read or written.
    EXPECT_EQ(run("tavar", "--bare -o x.a a.to a.to"), 2);
}

// A dump with the addresses of the cells it prints ("dval(0x...)") blanked: they depend on where the
// heap put the segment, not on the file.
std::string without_addresses(std::string text) {
    const std::string mark = "dval(0x";
    // The search goes on from behind the mark just handled, so the same one is not found again.
    // For example, "dval(0x5f10)" becomes "dval(0x@)".
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        at += mark.size();
        size_t end = at;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
        text.replace(at, end - at, "@");
    }
    return text;
}

TEST_F(TavasmTest, DumpOfAnObjectFile) {
    write("loop.tv", kLoop);
    ASSERT_EQ(run("tavasm", "loop.tv"), 0);
    ASSERT_EQ(run("tavasm", "--dump loop.to"), 0);
    // The dump is kept in a string because the later runs overwrite out.txt.
    const std::string out = read("out.txt");
    EXPECT_NE(out.find("Dump of module loop:\n"), std::string::npos);
    EXPECT_NE(out.find("    fsym(0): sum        tspec: 0   inst: 0   flst: 1   llst: 0   flavor: glob public  \n"),
              std::string::npos);
    EXPECT_NE(out.find("    inst(0x7): opc = JUMP (48) adm = REL (64) operand = 0x6\n"), std::string::npos);
    EXPECT_NE(out.find("    sref(0x3): file = loop.tv          line = 5 instoff = 13\n"), std::string::npos);
    // Every heading names its segment's id.
    size_t headings = 0;
    // The closing "):" keeps segment 1 from matching the heading of segment 11. A segment without
    // records must still print its heading for the count to reach 11.
    for (int segid = OSID_MIN; segid <= OSID_MAX; ++segid) {
        const std::string h = "segment (" + std::to_string(segid) + "):\n";
        if (out.find(h) != std::string::npos) ++headings;
    }
    EXPECT_EQ(headings, 11u);
    EXPECT_NE(out.find("  Dump of DVAL segment (8):\n    dval(0x"), std::string::npos);
    // A bare image dumps the same as the object file that wraps it.
    ASSERT_EQ(run("tavasm", "--raw -o loop.img loop.tv"), 0);
    ASSERT_EQ(run("tavasm", "--dump loop.img"), 0);
    EXPECT_EQ(without_addresses(read("out.txt")), without_addresses(out));
    std::string err;
    EXPECT_EQ(run("tavasm", "--dump nosuch.to", &err), 1);
    EXPECT_EQ(err, "tavasm: cannot read nosuch.to\n");
}

}  // namespace

namespace {

TEST_F(TavasmTest, CompilerStandIn) {
    write("tv1.tv", ".func f() : string\n  push \"v\"\n  fret $0\n.endfunc\n");
    const std::string obj = win(path("tv1.to"));
    // The arguments use drive-letter paths and both ways of writing -I, detached and attached.
    // Single quotes keep the shell from treating the backslashes as escapes.
    const std::string args = "-a -I 'C:\\inc' '-IC:\\more' -o '" + obj + "' '" + win(path("tv1.tv")) + "'";
    // The variable names the file in which the tool records its arguments; env sets it for this
    // one command.
    const std::string env = "env VRK_TAV_STUB_ARGV='" + path("argv.txt") + "' ";
    const std::string cmd = "cd '" + dir_ + "' && " + env + "'" + std::string(VRK_BIN_DIR) + "/tavstub' " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The arguments are recorded in order, joined by single blanks, without the shell's quotes.
    EXPECT_EQ(read("argv.txt"), "-a -I C:\\inc -IC:\\more -o " + obj + " " + win(path("tv1.tv")) + "\n");
    olib* lib = olib_open(mtx_, obj.c_str());
    ASSERT_NE(lib, nullptr);
    // With no .module statement and no --module option, the module is named after the listing
    // file.
    EXPECT_STREQ(olib_find_image(lib, nullptr), "tv1");
    olib_close(lib);

    write("tv2.tv", "bogus\n");
    const std::string bad = "'" + std::string(VRK_BIN_DIR) + "/tavstub' -o '" + win(path("tv2.to")) + "' '" +
                            win(path("tv2.tv")) + "' 2>/dev/null";
    EXPECT_NE(std::system(bad.c_str()), 0);
    // Messages go to a file next to the output, with the extension .err, and name the listing
    // without its directory.
    EXPECT_EQ(read("tv2.err"), "tv2.tv:1: instruction outside a function: bogus\n");
    EXPECT_EQ(read("tv2.to"), "");

    // One variable makes the tool fail with status 1; with the other it still reports success. All
    // paths in args are absolute, so no change of directory is needed.
    for (const char* hook : {"VRK_TAV_STUB_FAIL=1", "VRK_TAV_STUB_NOOUT=1"}) {
        const std::string c = std::string("env ") + hook + " '" + std::string(VRK_BIN_DIR) + "/tavstub' " + args;
        const int rc = std::system(c.c_str());
        EXPECT_EQ(WEXITSTATUS(rc), std::string(hook) == "VRK_TAV_STUB_FAIL=1" ? 1 : 0) << hook;
    }
}

}  // namespace
