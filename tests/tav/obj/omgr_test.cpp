/*
 * Checks a set of loadable modules from the outside: libraries are built byte by byte, handed to
 * the set, and the results are read back through its calls and its public fields. The builders
 * come first: lib_module and app_module lay out symbols, cells and links, wrapped_image turns an
 * image into file bytes, and ar_of joins such members into an archive. The fixture stores the
 * archive as a memory file and owns a new set for each test. Most tests then add a library,
 * request a segment or resolve a link, and compare both the return value and the message on top of
 * the error stack. The later tests count live memory blocks or make the heap refuse a request, to
 * show who owns an image and that repeated work does not grow.
 */
#include "tav/obj/omgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "support/objfmt_build.h"
#include "tav/obj/olib.h"

namespace omgr_test {

using bytes = std::vector<unsigned char>;
// Paths that start with this prefix name memory files, so nearly all tests need no disk and
// TearDown can drop every file at once.
const std::string kPrefix = mfil_memory_prefix();

// Pads with spaces on the right up to the width, as archive header fields require: field("644", 8)
// is "644" and five spaces. Longer text would be cut to the width, so callers must pass text that
// fits.
std::string field(const std::string& text, size_t width) {
    std::string s = text;
    s.resize(width, ' ');
    return s;
}

// Each member gets a 60-byte header (16+12+6+6+8+10 and two closing bytes) after the 8-byte
// archive magic, so the first member's data starts at offset 68. The position used in
// LoadAllAtOnceAndLoadFailures relies on this.
bytes ar_of(const std::vector<bytes>& wrapped) {
    bytes out = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
    for (size_t i = 0; i < wrapped.size(); ++i) {
        std::string h = field("m" + std::to_string(i) + "/", 16) + field("0", 12) + field("0", 6) + field("0", 6) +
                        field("644", 8) + field(std::to_string(wrapped[i].size()), 10) + "`\n";
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), wrapped[i].begin(), wrapped[i].end());
        // Members start on even offsets, so odd data gets one pad byte. The size field in the
        // header still holds the unpadded length.
        if (wrapped[i].size() % 2) out.push_back('\n');
    }
    return out;
}

// Goes through a temporary memory file because the writer takes a path. The file is removed before
// returning, so the next call can use the same name.
bytes wrapped_image(oimg* img) {
    const std::string tmp = kPrefix + "omgr_tmp";
    // An EXPECT is used because an ASSERT returns without a value and would not compile in a
    // function that returns bytes.
    EXPECT_EQ(olib_write_image(img, tmp.c_str()), 1);
    bytes b = objfmt_memfile_bytes(tmp);
    mfil_remove_memfile(tmp.c_str());
    return b;
}

// Module "lib": global data "g" (an integer 41), a global function "f", a local function "loc", a
// private data "hidden", a string constant "hi" and a nil array of strings.
bytes lib_module(const char* name = "lib", int32_t value = 41) {
    // The order of the add calls fixes the element numbers the tests use. The cells are 0 the
    // integer, 1 the string "hi", 2 the nil string, 3 the array and 4 the generic one; moving one
    // breaks the checks on c[0] to c[4].
    objfmt_module m;
    const oseg_ref nm = m.name(name);
    const oseg_ref g = m.name("g");
    const oseg_ref f = m.name("f");
    const oseg_ref loc = m.name("loc");
    const oseg_ref hidden = m.name("hidden");
    const oseg_ref hi = m.name("hi");
    const oseg_ref e = m.empty_list();
    m.add(OSID_MSYM, msym_make(nm, e, e, e, e));
    // This is cell 0, which both "g" and "hidden" point at. Its value is a parameter so that a
    // test can tell which of two modules with the same name it has reached. The owner is MTXID_BAD
    // so that a later test can see it left unchanged.
    const oseg_ref cell = m.add_dval((BT_INTEGER << 24) | DVAL_TAG_INIT, MTXID_BAD, static_cast<uint32_t>(value));
    // The payload of a SINX cell is a bare element number, so the segment part of the reference is
    // masked off. For a string it selects a name, for the array below it selects another cell.
    m.add_dval((BT_STRING << 24) | DVAL_TAG_INIT | DVAL_TAG_SINX, 0, static_cast<uint32_t>(hi) & 0xffff);
    const oseg_ref proto = m.add_dval(BT_STRING << 24, 0, 0);
    m.add_dval((BT_ARRAY << 24) | DVAL_TAG_SINX, 0, static_cast<uint32_t>(proto) & 0xffff);
    m.add_dval((BT_VOID << 24) | DVAL_TAG_GENERIC | DVAL_TAG_INIT, 0, 0);
    m.add(OSID_DSYM, dsym_make(FLV_GLOB | FLV_PUBLIC | FLV_VAR, g, -1, cell));
    m.add(OSID_DSYM, dsym_make(FLV_GLOB | FLV_PRIVATE | FLV_VAR, hidden, -1, cell));
    // Two instructions let the tests tell the functions apart: "loc" starts at instruction 0 and
    // "f" at 1, so a link to "f" must end at INST 1 and not at the start of the segment.
    const oseg_ref i0 = m.add(OSID_INST, inst_make(OPC_FRET, 0, 0, 0, 0));
    const oseg_ref i1 = m.add(OSID_INST, inst_make(OPC_FRET, 0, 0, 0, 0));
    m.add(OSID_FSYM, fsym_make(FLV_LOC | FLV_PUBLIC, loc, -1, i0, e, e));
    m.add(OSID_FSYM, fsym_make(FLV_GLOB | FLV_PUBLIC, f, -1, i1, e, e));
    return wrapped_image(m.image(name));
}

// Module "app" with one link of each kind; LINK i below.
enum { L_DATA, L_FUNC, L_RFUNC, L_LOCAL, L_NOMOD, L_INIT, L_NODATA, L_PRIVATE, L_CFUNC, L_NOCFUNC, L_COUNT };
// Links have to be added in the order of the enum above, because the tests pass its values as
// element numbers in the LINK segment: L_LOCAL is 3, so the fourth link added must be the one to
// "loc".
bytes app_module() {
    objfmt_module m;
    const oseg_ref app = m.name("app");
    const oseg_ref lib = m.name("lib");
    const oseg_ref nosuch = m.name("nosuch");
    const oseg_ref e = m.empty_list();
    m.add(OSID_MSYM, msym_make(app, e, e, e, e));
    // The first MSYM is the module's own; these two name the modules that links refer to. "nosuch"
    // is never provided by a library, which gives the unknown-module case.
    const oseg_ref mlib = m.add(OSID_MSYM, msym_make(lib, e, e, e, e));
    const oseg_ref mnone = m.add(OSID_MSYM, msym_make(nosuch, e, e, e, e));
    // External symbols carry -1 where lib_module gives a cell or an instruction: the target is
    // known only by name until the link is resolved.
    const oseg_ref dg = m.add(OSID_DSYM, dsym_make(FLV_EXT, m.name("g"), -1, -1));
    const oseg_ref dmiss = m.add(OSID_DSYM, dsym_make(FLV_EXT, m.name("missing"), -1, -1));
    const oseg_ref dhid = m.add(OSID_DSYM, dsym_make(FLV_EXT, m.name("hidden"), -1, -1));
    const oseg_ref ff = m.add(OSID_FSYM, fsym_make(FLV_EXT, m.name("f"), -1, -1, e, e));
    const oseg_ref floc = m.add(OSID_FSYM, fsym_make(FLV_EXT, m.name("loc"), -1, -1, e, e));
    const oseg_ref finit = m.add(OSID_FSYM, fsym_make(FLV_EXT, m.name("__INIT__"), -1, -1, e, e));
    const oseg_ref ns = m.name("tavio");
    const oseg_ref bi = m.name("Tavio_print");
    const oseg_ref bad = m.name("Tavio_nothing");
    m.add(OSID_LINK, link_make(LT_DATA, mlib, dg));
    m.add(OSID_LINK, link_make(LT_FUNC, mlib, ff));
    m.add(OSID_LINK, link_make(LT_RFUNC, mlib, ff));
    m.add(OSID_LINK, link_make(LT_FUNC, mlib, floc));
    m.add(OSID_LINK, link_make(LT_FUNC, mnone, ff));
    m.add(OSID_LINK, link_make(LT_FUNC, mlib, finit));
    m.add(OSID_LINK, link_make(LT_DATA, mlib, dmiss));
    m.add(OSID_LINK, link_make(LT_DATA, mlib, dhid));
    // Links to builtins refer to two plain names instead of a module and a symbol record. Joined
    // with a colon they form the lookup key, here "tavio:Tavio_print".
    m.add(OSID_LINK, link_make(LT_CFUNC, ns, bi));
    m.add(OSID_LINK, link_make(LT_CFUNC, ns, bad));
    return wrapped_image(m.image("app"));
}

class OmgrTest : public ::testing::Test {
protected:
    void SetUp() override { set_ = omgr_create(mtx_); }
    // The error stack and the memory files are not part of set_, so they are cleared here to keep
    // one test from affecting the next. The hooks are set without naming a set either, hence the
    // reset.
    void TearDown() override {
        estack_clear(0);
        mfil_remove_all();
        testhooks::omgr_reset();
    }
    // Returns the full path, prefix included, which is what the set must be given. Several loops
    // store a new file under the same name for each case.
    std::string put_library(const std::string& name, const bytes& b) {
        const std::string path = kPrefix + name;
        objfmt_put_memfile(path, b);
        return path;
    }
    // Gives the record inside the module's LINK segment, not a copy. Resolving a link writes into
    // that record, so a later call with the same numbers shows the resolved state.
    link_rec* link(int32_t objid, int i) {
        return static_cast<link_rec*>(omgr_elem_addr(set_, objid, oseg_make_ref(OSID_LINK, i)));
    }
    MTXID mtx_ = mtx_open(__FILE__, __LINE__);
    oset* set_ = nullptr;
};

TEST_F(OmgrTest, FirstModuleOfANameWins) {
    const std::string first = put_library("first.a", ar_of({lib_module("lib", 1), lib_module("other", 2)}));
    const std::string second = put_library("second.a", ar_of({lib_module("lib", 2)}));
    ASSERT_EQ(omgr_add_library(set_, first.c_str()), 1);
    // Adding succeeds although the only module in this library is skipped as a duplicate. Nothing
    // from this path is kept, which is why omgr_have_library says 0 for it below.
    ASSERT_EQ(omgr_add_library(set_, second.c_str()), 1);
    EXPECT_EQ(omgr_have_library(set_, first.c_str()), 1);
    EXPECT_EQ(omgr_have_library(set_, second.c_str()), 0);
    const int32_t id = omgr_find_module(set_, "lib");
    ASSERT_EQ(id, 0);
    EXPECT_STREQ(omgr_library_name(set_, id), first.c_str());
    // Cell 0 tells the two "lib" modules apart: it holds 1 in the first library and 2 in the
    // second.
    const dval* cell = static_cast<const dval*>(omgr_elem_addr(set_, id, oseg_make_ref(OSID_DVAL, 0)));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(dval_get_ival(cell), 1);
    char** mods = omgr_get_modules(set_, mtx_);
    ASSERT_NE(mods, nullptr);
    EXPECT_STREQ(mods[0], "lib");
    EXPECT_STREQ(mods[1], "other");
    // The list ends with a null pointer, and the skipped second "lib" does not appear in it.
    EXPECT_EQ(mods[2], nullptr);
    char** libs = omgr_get_libraries(set_, mtx_);
    EXPECT_STREQ(libs[0], first.c_str());
    EXPECT_EQ(libs[1], nullptr);  // the same path is not repeated
    EXPECT_GT(omgr_load_time(set_, id), 0);
}

TEST_F(OmgrTest, SegmentsAreReadLazily) {
    const std::string path = put_library("lazy.a", ar_of({lib_module()}));
    ASSERT_EQ(omgr_add_library(set_, path.c_str()), 1);
    omgr_module* m = set_->modules[0];
    // Adding a library records its modules but reads no image. The first request for a segment
    // creates the image, and then only that segment is marked as loaded.
    EXPECT_EQ(m->img, nullptr);
    omgr_sinf* si = omgr_get_segment(set_, 0, OSID_INST);
    ASSERT_NE(si, nullptr);
    ASSERT_NE(m->img, nullptr);
    // Two tables must agree: the segments of the image and the set's own record for each segment.
    for (int k = 1; k <= 11; ++k) {
        EXPECT_EQ(m->img->segs[k].loaded, k == OSID_INST ? 1 : 0) << k;
        EXPECT_EQ(m->sinf[k].loaded, k == OSID_INST ? 1 : 0) << k;
    }
    EXPECT_EQ(si->seg->numused, 2);
    EXPECT_EQ(si->usecount, 1);
    EXPECT_EQ(omgr_lock_segment(set_, 0, OSID_INST), si->seg);
    EXPECT_EQ(si->lock, 1);
    EXPECT_EQ(omgr_unlock_segment(set_, 0, OSID_INST), 1);
    // The request, the lock and the unlock have brought the use count to 3, so unlocking does not
    // take a use back. The set's clock has moved on in step.
    EXPECT_EQ(si->usecount, 3);
    EXPECT_EQ(set_->clock, 3);
    EXPECT_EQ(omgr_segment_mtx(set_, 0, OSID_INST), m->mtx);
}

TEST_F(OmgrTest, ValueCellsAreFixedAsTheyLoad) {
    const std::string path = put_library("dval.a", ar_of({lib_module()}));
    ASSERT_EQ(omgr_add_library(set_, path.c_str()), 1);
    omgr_sinf* si = omgr_get_segment(set_, 0, OSID_DVAL);
    ASSERT_NE(si, nullptr);
    // String constants refer to their text by number in the NAMES segment, so cells cannot be
    // completed without it.
    EXPECT_EQ(set_->modules[0]->sinf[OSID_NAMES].loaded, 1);  // loaded with the cells
    const MTXID mm = set_->modules[0]->mtx;
    const dval* c = static_cast<const dval*>(si->seg->data);
    EXPECT_EQ(c[0].owner, MTXID_BAD);  // integers keep theirs
    // The reference has been replaced by a pointer: SINX is gone and ABSP is set, while INIT stays
    // because the string has a value.
    EXPECT_EQ(dval_get_flags(&c[1]), INIT | ABSP);
    EXPECT_EQ(c[1].owner, mm);
    EXPECT_STREQ(dstr_text(static_cast<const dstr*>(dval_get_ptr(&c[1]))), "hi");
    // The array was stored without INIT, so it stays nil after loading, yet it still gets a
    // pointer to cell 2, which describes its elements.
    EXPECT_EQ(dval_get_flags(&c[3]), ABSP);
    EXPECT_EQ(dval_get_ptr(&c[3]), &c[2]);
    EXPECT_EQ(c[3].owner, mm);
    EXPECT_EQ(c[4].owner, mm);  // generic
}

TEST_F(OmgrTest, ConstantsThatPointOutsideTheModuleFail) {
    struct Case {
        uint32_t tag;
        uint32_t payload;
    } cases[] = {
        {(BT_STRING << 24) | DVAL_TAG_SINX, 500},           // no such text
        {(BT_ARRAY << 24) | DVAL_TAG_SINX, 9},              // no such cell
        {(BT_TABLE << 24) | DVAL_TAG_SINX, 1},              // only one cell of the pair
        {(BT_INTEGER << 24) | DVAL_TAG_SINX, 0},            // not a type that refers
        {(BT_VOID << 24) | DVAL_TAG_GENERIC | DVAL_TAG_SINX, 0},
        // A payload read from a file is never an address.
        {(BT_STRING << 24) | DVAL_TAG_INIT, 0x1000},         // a string with text but no reference
        {(BT_TABLE << 24) | DVAL_TAG_INIT, 0x1000},
        {(BT_BINARY << 24), 8},
        {(BT_INTEGER << 24) | DVAL_TAG_INIT | DVAL_TAG_ABSP, 0x1000},
        {(BT_POINTER << 24) | DVAL_TAG_INIT | DVAL_TAG_RELP, 1},
        {(BT_INTEGER << 24) | DVAL_TAG_INIT | DVAL_TAG_RELP, 1},
        {(200u << 24) | DVAL_TAG_INIT, 0},                   // no such base type
        {(BT_GENERIC << 24) | DVAL_TAG_GENERIC, 0},          // a generic is marked over the type it holds
    };
    for (const Case& c : cases) {
        estack_clear(0);
        objfmt_module m;
        m.name("x");
        // A valid cell ahead of the bad one shows that a failure at cell 1 also affects cell 0: it
        // is neither converted nor handed out. With only two cells, number 9 is out of range, and
        // a pair starting at cell 1 would need a cell 2.
        m.add_dval((BT_STRING << 24) | DVAL_TAG_INIT | DVAL_TAG_SINX, 0, 0);  // a good string first
        m.add_dval(c.tag, 0, c.payload);
        const std::string path = put_library("badconst.a", ar_of({wrapped_image(m.image("bad"))}));
        oset* set = omgr_create(mtx_);
        ASSERT_EQ(omgr_add_library(set, path.c_str()), 1);
        // Refused each time it is asked for, never handed out half made.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Clearing before each attempt makes sure that the message found belongs to this
            // attempt and was not left by the previous one.
            estack_clear(0);
            EXPECT_EQ(omgr_get_segment(set, 0, OSID_DVAL), nullptr) << c.tag;
            EXPECT_EQ(objfmt_top_id(), 1405) << c.tag;
            EXPECT_EQ(omgr_elem_addr(set, 0, oseg_make_ref(OSID_DVAL, 0)), nullptr) << c.tag;
        }
        // Reads the cells straight from the image, since the normal calls refuse to return them.
        // SINX still being set means that no reference was converted before the bad cell was
        // found.
        const dval* cells = static_cast<const dval*>(set->modules[0]->img->segs[OSID_DVAL].seg->data);
        EXPECT_TRUE(dval_has_sinx(&cells[0])) << c.tag;  // left as read
    }
    // Cells that hold their whole value, and a record laid out in the cells, load.
    objfmt_module m;
    m.name("x");
    // The payload 0x3f800000 is the float 1.0 and is kept as it is. The string without INIT and
    // with payload 0 is a plain nil, unlike the binary with payload 8 refused above. RELP, refused
    // on a pointer and an integer, is accepted on BT_COMP.
    m.add_dval((BT_FLOAT << 24) | DVAL_TAG_INIT, 0, 0x3f800000);
    m.add_dval((BT_STRING << 24), 0, 0);
    m.add_dval((BT_COMP << 24) | DVAL_TAG_INIT | DVAL_TAG_RELP, 0, 1);
    m.add_dval((BT_INTEGER << 24) | DVAL_TAG_INIT, 0, 1);
    const std::string path = put_library("goodconst.a", ar_of({wrapped_image(m.image("good"))}));
    oset* set = omgr_create(mtx_);
    ASSERT_EQ(omgr_add_library(set, path.c_str()), 1);
    EXPECT_NE(omgr_get_segment(set, 0, OSID_DVAL), nullptr);
}

int g_inits = 0;
// Returns a count that is above zero, which the linker takes as success. The count also shows that
// resolving the first link ran the hook exactly once.
int count_init(oset*, int32_t) { return ++g_inits; }
// Reports failure the way a hook has to: it pushes its own message and returns 0. The test expects
// that message to stay on top after the link call fails.
int fail_init(oset*, int32_t) {
    estack_push(2, "test", 1, 0, 4301, "init failed", nullptr);
    return 0;
}
// The number 0x1234 is only compared, never called. A result of 0 means that no such builtin
// exists.
intptr_t find_builtin(const char* key) { return std::strcmp(key, "tavio:Tavio_print") == 0 ? 0x1234 : 0; }

TEST_F(OmgrTest, LinksResolveOnFirstUse) {
    const std::string path = put_library("link.a", ar_of({app_module(), lib_module()}));
    ASSERT_EQ(omgr_add_library(set_, path.c_str()), 1);
    const int32_t app = omgr_find_module(set_, "app");
    const int32_t lib = omgr_find_module(set_, "lib");
    omgr_set_init_hook(count_init);
    omgr_set_builtin_lookup(find_builtin);

    link_rec* l = link(app, L_DATA);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->linked, 0);
    EXPECT_EQ(exec_link_data(set_, app, l), 1);
    EXPECT_EQ(l->linked, 1);
    EXPECT_EQ(l->objid, lib);
    // A data link ends at the value cell, not at the DSYM record that names it, so the value can
    // be read directly through objid and elem.
    EXPECT_EQ(l->elem, oseg_make_ref(OSID_DVAL, 0));
    EXPECT_EQ(dval_get_ival(static_cast<dval*>(omgr_elem_addr(set_, l->objid, l->elem))), 41);
    EXPECT_EQ(g_inits, 1);

    l = link(app, L_FUNC);
    EXPECT_EQ(exec_link_function(set_, app, l, nullptr, nullptr), 1);
    EXPECT_EQ(l->objid, lib);
    EXPECT_EQ(l->elem, oseg_make_ref(OSID_INST, 1));

    // This kind of link is resolved to names only; the test looks for the module and function
    // names and not for an instruction.
    l = link(app, L_RFUNC);
    EXPECT_EQ(exec_link_rfunc(set_, app, l), 1);
    EXPECT_STREQ(l->mname, "lib");
    EXPECT_STREQ(l->fname, "f");

    // The library "lib" has no function "__INIT__". For this name that is no error: the call
    // succeeds, the link stays unresolved with elem -1, and nothing is put on the error stack.
    l = link(app, L_INIT);
    EXPECT_EQ(exec_link_function(set_, app, l, nullptr, nullptr), 1);
    EXPECT_EQ(l->linked, 0);
    EXPECT_EQ(l->elem, -1);
    EXPECT_TRUE(estack_is_empty(0));

    l = link(app, L_CFUNC);
    EXPECT_EQ(exec_link_cfunc(set_, app, l, nullptr, nullptr), 1);
    EXPECT_EQ(l->cfunc, 0x1234);
    EXPECT_STREQ(l->mname, "tavio");

    // A function named by the caller (no link names needed).
    link_rec* by_name = link_create(mtx_, LT_FUNC, -1, -1);
    // The link is not part of a module and both its references are -1, so the caller passes -1 as
    // the module and gives the names itself.
    EXPECT_EQ(exec_link_function(set_, -1, by_name, "lib", "f"), 1);
    EXPECT_EQ(by_name->elem, oseg_make_ref(OSID_INST, 1));

    struct Failure {
        int link;
        int msg;
        std::vector<std::string> args;
    } failures[] = {
        {L_LOCAL, 4305, {"loc"}},
        {L_NOMOD, 4304, {"nosuch"}},
        {L_NODATA, 4301, {"Unknown data name (missing) in module lib"}},
        {L_PRIVATE, 4301, {"Unknown data name (hidden) in module lib"}},
        {L_NOCFUNC, 3902, {"tavio:Tavio_nothing"}},
    };
    for (const Failure& f : failures) {
        estack_clear(0);
        l = link(app, f.link);
        int r = 0;
        switch (l->linktype) {
            case LT_DATA: r = exec_link_data(set_, app, l); break;
            case LT_FUNC: r = exec_link_function(set_, app, l, nullptr, nullptr); break;
            default: r = exec_link_cfunc(set_, app, l, nullptr, nullptr); break;
        }
        EXPECT_EQ(r, 0) << f.link;
        // A failed attempt must leave the link unresolved, so that it can be tried again later.
        EXPECT_EQ(l->linked, 0) << f.link;
        EXPECT_EQ(objfmt_top_id(), f.msg) << f.link;
        EXPECT_EQ(objfmt_top_args(), f.args) << f.link;
    }
    // Depends on L_NOCFUNC being the last entry of the table, since each round clears the error
    // stack before it runs.
    EXPECT_EQ(estack_top_severity(0), 1);  // 3902

    estack_clear(0);
    omgr_set_init_hook(fail_init);
    // The hook is asked again although links into "lib" were resolved earlier in this test, and
    // its failure stops the call even for a function that can be found.
    EXPECT_EQ(exec_link_function(set_, app, link(app, L_FUNC), "lib", "f"), 0);
    EXPECT_EQ(objfmt_top_args(), std::vector<std::string>{"init failed"});
}

TEST_F(OmgrTest, LongNamesReachTheMessageWhole) {
    // With 700 characters in the name the whole message has 734 (19 before the name and 15 after
    // it), so a message cut to a shorter fixed buffer would fail the comparison.
    const std::string data_name(700, 'd');
    objfmt_module m;
    const oseg_ref e = m.empty_list();
    m.add(OSID_MSYM, msym_make(m.name("user"), e, e, e, e));
    const oseg_ref mlib = m.add(OSID_MSYM, msym_make(m.name("lib"), e, e, e, e));
    const oseg_ref d = m.add(OSID_DSYM, dsym_make(FLV_EXT, m.name(data_name.c_str()), -1, -1));
    m.add(OSID_LINK, link_make(LT_DATA, mlib, d));
    const std::string path = put_library("long.a", ar_of({wrapped_image(m.image("user")), lib_module()}));
    ASSERT_EQ(omgr_add_library(set_, path.c_str()), 1);
    // "user" is the first member and takes slot 0, and its only link is element 0.
    EXPECT_EQ(exec_link_data(set_, 0, link(0, 0)), 0);
    EXPECT_EQ(objfmt_top_args(), std::vector<std::string>{"Unknown data name (" + data_name + ") in module lib"});
}

TEST_F(OmgrTest, ElementAddressesAreBoundsChecked) {
    const std::string path = put_library("bounds.a", ar_of({lib_module()}));
    ASSERT_EQ(omgr_add_library(set_, path.c_str()), 1);
    EXPECT_NE(omgr_elem_addr(set_, 0, oseg_make_ref(OSID_INST, 1)), nullptr);
    // The bad references are, in order, one past the two instructions, a negative one, one in
    // segment 0, and one in segment 12, which is past the last segment, 11.
    for (oseg_ref bad : {oseg_make_ref(OSID_INST, 2), oseg_ref{-1}, oseg_ref{0}, oseg_ref{(12 << 16)}}) {
        estack_clear(0);
        EXPECT_EQ(omgr_elem_addr(set_, 0, bad), nullptr) << bad;
        EXPECT_EQ(objfmt_top_id(), 4301) << bad;
    }
}

TEST_F(OmgrTest, RemoveFreesTheNameAndTheSlot) {
    const std::string path = put_library("rm.a", ar_of({lib_module("a"), lib_module("b")}));
    ASSERT_EQ(omgr_add_library(set_, path.c_str()), 1);
    EXPECT_EQ(omgr_remove_module(set_, 0), 1);
    EXPECT_EQ(omgr_find_module(set_, "a"), -1);
    EXPECT_EQ(omgr_have_module(set_, "a"), 0);
    objfmt_module m;
    m.name("c");
    // The new module takes slot 0, freed by "a", so nextent stays at 2. Module numbers can
    // therefore be reused, and a number kept across a removal may mean another module.
    ASSERT_EQ(omgr_add_module(set_, m.image("c"), nullptr, nullptr, 0, 0), 1);
    EXPECT_EQ(omgr_find_module(set_, "c"), 0);
    EXPECT_EQ(set_->nextent, 2);
    // A module added from an image holds its segments already.
    EXPECT_NE(omgr_get_segment(set_, 0, OSID_NAMES), nullptr);
}

TEST_F(OmgrTest, EmptySetAndSlotGrowth) {
    // Even an empty set returns a list, holding just the closing null, so callers can walk it
    // without a special case.
    char** mods = omgr_get_modules(set_, mtx_);
    ASSERT_NE(mods, nullptr);
    EXPECT_EQ(mods[0], nullptr);
    std::vector<int> caps;
    for (int i = 0; i < 49; ++i) {
        objfmt_module m;
        const std::string name = "m" + std::to_string(i);
        ASSERT_EQ(omgr_add_module(set_, m.image(name.c_str()), nullptr, nullptr, 0, 0), 1);
        if (caps.empty() || caps.back() != set_->capacity) caps.push_back(set_->capacity);
    }
    // Capacity grows by half when the slots run out: the 33rd module takes it from 32 to 48 and
    // the 49th from 48 to 72. That is why the loop adds 49.
    EXPECT_EQ(caps, (std::vector<int>{32, 48, 72}));
    EXPECT_EQ(omgr_find_module(set_, "m48"), 48);
}

// A segment number outside 1..11 names no segment of a module: it is refused before any table of
// the module is indexed with it.
TEST(OmgrDeathTest, SegmentNumbersOutsideTheImageAreRefused) {
    MTXID mtx = mtx_open(__FILE__, __LINE__);
    oset* set = omgr_create(mtx);
    objfmt_module m;
    ASSERT_EQ(omgr_add_module(set, m.image("m"), nullptr, nullptr, 0, 0), 1);
    for (int segid : {0, OIMG_NSEGS, -1, 1 << 20}) {
        // EXPECT_DEATH runs the call in a child process and matches the text of the failed check.
        // The set in this process is untouched and can be used for the next number.
        EXPECT_DEATH(omgr_load_module(set, 0, segid), "segid >= OSID_MIN && segid <= OSID_MAX") << segid;
        EXPECT_DEATH(omgr_get_segment(set, 0, segid), "segid >= OSID_MIN && segid <= OSID_MAX") << segid;
    }
    // The upper limit itself is valid: segment 11 loads in the same set.
    EXPECT_EQ(omgr_load_module(set, 0, OSID_MAX), 1);
}

TEST_F(OmgrTest, ImageMissingASegmentIsRefused) {
    objfmt_module m;
    oimg* img = oimg_create(mtx_, "partial");
    // Only the instruction segment is added. The set wants all of them, so it refuses the image
    // and leaves no name behind.
    oimg_add_seg(img, m.segs[OSID_INST]);
    EXPECT_EQ(omgr_add_module(set_, img, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(objfmt_top_id(), 1404);
    EXPECT_EQ(omgr_find_module(set_, "partial"), -1);
}

// A damaged member ends the library: the modules before it are added and the damage is left on the
// error stack.
TEST_F(OmgrTest, DamagedMemberEndsTheLibraryAfterItsGoodMembers) {
    bytes broken = lib_module("late");
    broken[0] = 'X';
    bytes cut = ar_of({lib_module("early"), lib_module("late")});
    // Taking away the last member's data and about 30 bytes more leaves roughly half of its
    // 60-byte header.
    cut.resize(cut.size() - lib_module("late").size() - 30);  // inside the second member's header
    for (const bytes& file : {ar_of({lib_module("early"), broken}), cut}) {
        estack_clear(0);
        // A new set for each file, because the set from the previous round already knows "early"
        // and would skip it.
        set_ = omgr_create(mtx_);
        const std::string path = put_library("broken.a", file);
        // The result is still 1, so a caller who wants to know about the damage has to look at the
        // error stack. A file that cannot be opened, checked below, gives 0.
        EXPECT_EQ(omgr_add_library(set_, path.c_str()), 1);
        EXPECT_EQ(objfmt_top_id(), 1502);
        EXPECT_EQ(omgr_have_module(set_, "early"), 1);
        EXPECT_EQ(omgr_have_module(set_, "late"), 0);
        EXPECT_NE(omgr_get_segment(set_, omgr_find_module(set_, "early"), OSID_INST), nullptr);
    }
    estack_clear(0);
    EXPECT_EQ(omgr_add_library(set_, (kPrefix + "none.a").c_str()), 0);
    EXPECT_EQ(objfmt_top_id(), 1500);
}

TEST_F(OmgrTest, LoadAllAtOnceAndLoadFailures) {
    const std::string path = put_library("now.a", ar_of({lib_module()}));
    // The position is that of the image itself: 8 bytes of archive magic, 60 of member header and
    // 24 of wrapper. The final 1 asks for all segments at once, so no later request is needed to
    // load them.
    ASSERT_EQ(omgr_add_module(set_, nullptr, path.c_str(), "lib", 8 + 60 + 24, 1), 1);
    for (int k = 1; k <= 11; ++k) EXPECT_EQ(set_->modules[0]->sinf[k].loaded, 1) << k;
    // A wrong image position fails when loading, with a message.
    ASSERT_EQ(omgr_add_module(set_, nullptr, path.c_str(), "wrong", 3, 0), 1);
    EXPECT_EQ(omgr_get_segment(set_, 1, OSID_INST), nullptr);
    EXPECT_EQ(objfmt_top_id(), 1405);
    estack_clear(0);
    ASSERT_EQ(omgr_add_module(set_, nullptr, (kPrefix + "gone.a").c_str(), "gone", 0, 0), 1);
    EXPECT_EQ(omgr_get_segment(set_, 2, OSID_INST), nullptr);
    EXPECT_EQ(objfmt_top_id(), 2500);
}

TEST_F(OmgrTest, ReplacedLibraryFileIsNotRead) {
    // A real file is needed here, since it is replaced behind the set's back. The call mkdtemp
    // writes the final name over the X's, so it needs the string's own buffer.
    std::string dir = ::testing::TempDir() + "omgrXXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string host = dir + "/lib.a";
    {
        const bytes b = ar_of({lib_module()});
        std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    }
    // The set is given a drive path with backslashes while the test writes through the host path,
    // so the load works only if the first is mapped to the second.
    std::string win = "C:" + host;
    for (char& c : win) {
        if (c == '/') c = '\\';
    }
    ASSERT_EQ(omgr_add_library(set_, win.c_str()), 1);
    // Reading one segment first means that the image is already open when the file changes. INST
    // has not been read yet, so the next request has to go back to the file.
    ASSERT_NE(omgr_get_segment(set_, 0, OSID_MSYM), nullptr);
    {
        const bytes b = ar_of({lib_module("lib", 7), lib_module("more")});
        std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    }
    EXPECT_EQ(omgr_get_segment(set_, 0, OSID_INST), nullptr);
    EXPECT_EQ(objfmt_top_id(), 1203);
    // TearDown removes memory files only, so the real file and its directory are removed here, the
    // file first because rmdir needs an empty directory.
    unlink(host.c_str());
    rmdir(dir.c_str());
}

}  // namespace omgr_test

namespace omgr_test {

// Blocks held by every live context: what a long-running engine keeps between two requests.
size_t blocks_held() {
    // Each live context counts as one in addition to its blocks, so a context left open with
    // nothing in it shows up too.
    size_t n = 0;
    for (MTXID id = 0; id < 65536; ++id) {
        if (testhooks::mtx_is_live(id)) n += testhooks::mtx_block_count(id) + 1;  // + the context itself
    }
    return n;
}

// Most significant byte first: 00 00 03 e8 gives 1000. The four bytes must lie inside the buffer,
// as nothing is checked here.
uint32_t be32_at(const bytes& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

// Offset in a wrapped image of the stored segment `segid`.
size_t segment_at(const bytes& wrapped, int segid) {
    // The wrapper takes 20 bytes plus the length stored at offset 16. Within the image the
    // directory starts at 12 + n, with 16 bytes per entry counted from segment 0, and the last
    // four bytes of an entry hold the segment's offset from the image start. With n = 4, segment 4
    // has its offset word at 12 + 4 + 64 + 12 = 92.
    const size_t img = 20 + be32_at(wrapped, 16);
    const size_t n = be32_at(wrapped, img + 4);
    return img + be32_at(wrapped, img + 12 + n + 16 * static_cast<size_t>(segid) + 12);
}

// A long-running engine that is handed the same damaged library again and again must not grow:
// every failed read gives back what it took, and what a module keeps it keeps once.
TEST_F(OmgrTest, RepeatedDamagedLoadsDoNotGrow) {
    const bytes good = lib_module("good");
    // Builds a new module for each case and lets the callback change its bytes, so the damage of
    // one case does not reach another or the good member before it.
    auto damaged = [&](const char* name, auto spoil) {
        bytes b = lib_module(name);
        spoil(b);
        return b;
    };
    bytes bad_consts;
    {
        objfmt_module m;
        m.name("x");
        m.add_dval((BT_STRING << 24) | DVAL_TAG_INIT | DVAL_TAG_SINX, 0, 0);
        m.add_dval((BT_ARRAY << 24) | DVAL_TAG_SINX, 0, 9);
        bad_consts = wrapped_image(m.image("consts"));
    }
    // A bare image file whose instruction segment claims more elements than the file holds.
    const bytes bare_overlong = [&] {
        bytes b = lib_module("long");
        const size_t at = segment_at(b, OSID_INST) + 16;
        // The low two bytes of the element count become 0x03e8, so the segment claims 1000
        // elements where it holds 2.
        b[at + 2] = 0x03;
        b[at + 3] = 0xe8;
        return b;
    }();
    struct Case {
        const char* what;
        bytes file;
    };
    const Case cases[] = {
        {"member that is no image", ar_of({good, damaged("w", [](bytes& b) { b[2] = 'x'; })})},
        {"version mismatch", ar_of({good, objfmt_wrap("v", objfmt_empty_image("v"), "std2.0  ")})},
        {"image magic", ar_of({good, damaged("magic", [](bytes& b) { b[20 + 6] = 'X'; })})},
        {"segment signature", ar_of({good, damaged("sig", [](bytes& b) {
                                         for (int k = 1; k <= 11; ++k) b[segment_at(b, k) + 24] = 'X';
                                     })})},
        {"directory names another kind", ar_of({good, damaged("kind", [](bytes& b) {
                                                     const size_t img = 20 + be32_at(b, 16);
                                                     const size_t n = be32_at(b, img + 4);
                                                     // Copies the offset of segment 8 over that of
                                                     // segment 9. The directory then leads to a segment
                                                     // that is intact but of the wrong kind.
                                                     const size_t e9 = img + 12 + n + 16 * 9 + 12;
                                                     const size_t e8 = img + 12 + n + 16 * 8 + 12;
                                                     std::copy(b.begin() + static_cast<long>(e8),
                                                               b.begin() + static_cast<long>(e8 + 4),
                                                               b.begin() + static_cast<long>(e9));
                                                 })})},
        {"constants outside the module", ar_of({good, bad_consts})},
        {"segment longer than the file", bare_overlong},
    };
    for (const Case& c : cases) {
        const std::string path = put_library("damaged.a", c.file);
        oset* set = omgr_create(mtx_);
        ASSERT_NE(set, nullptr);
        size_t after_first = 0;
        for (int round = 0; round < 4; ++round) {
            estack_clear(0);
            // The result is ignored on purpose: the cases differ in how far the library gets, and
            // only the memory held afterwards matters here.
            omgr_add_library(set, path.c_str());
            for (int32_t id = 0; id < set->nextent; ++id) {
                if (set->modules[id] == nullptr) continue;
                // Segments that fail are requested as well, so that the failure path of each load
                // runs in every round.
                for (int k = OSID_MIN; k <= OSID_MAX; ++k) omgr_get_segment(set, id, k);
            }
            estack_clear(0);
            // The first round may keep memory, such as the good module and its name. The count
            // after it is the baseline, and the three further rounds must add nothing to it.
            if (round == 0) after_first = blocks_held();
        }
        EXPECT_EQ(blocks_held(), after_first) << c.what;
    }
}

// An image the set refuses is still its caller's: usable, and destroyed by the caller without
// touching freed memory; the set keeps nothing of it.
TEST_F(OmgrTest, RefusedImageStaysWithItsCaller) {
    struct Case {
        const char* what;
        bool partial;  // only the INST segment, else constants that point outside the module
        int msg;
    };
    const Case cases[] = {{"missing segments", true, 1404}, {"constants outside the module", false, 1405}};
    for (const Case& c : cases) {
        estack_clear(0);
        objfmt_module m;
        m.name("x");
        m.add_dval((BT_ARRAY << 24) | DVAL_TAG_SINX, 0, 9);
        oimg* img = nullptr;
        if (c.partial) {
            img = oimg_create(mtx_, "refused");
            oimg_add_seg(img, m.segs[OSID_INST]);
        } else {
            img = m.image("refused");
        }
        // An accepted image is moved under the module's context, so the original parent is noted
        // here to check that a refusal leaves the image where it was.
        const MTXID owner = mtx_parent(img->mtx);
        const size_t before = blocks_held();
        // An image passed in directly has its constants checked as it is added, whereas a module
        // from a library fails only when its cells are requested.
        EXPECT_EQ(omgr_add_module(set_, img, nullptr, nullptr, 0, 0), 0) << c.what;
        EXPECT_EQ(objfmt_top_id(), c.msg) << c.what;
        EXPECT_EQ(blocks_held(), before) << c.what;
        EXPECT_EQ(omgr_find_module(set_, "refused"), -1) << c.what;
        ASSERT_TRUE(testhooks::mtx_is_live(img->mtx)) << c.what;
        EXPECT_EQ(mtx_parent(img->mtx), owner) << c.what;
        EXPECT_STREQ(oimg_name(img), "refused") << c.what;
        oimg_destroy(img);
    }
    // A kept image goes with its module.
    objfmt_module m;
    oimg* img = m.image("kept");
    ASSERT_EQ(omgr_add_module(set_, img, nullptr, nullptr, 0, 0), 1);
    // The handle is copied first because the image is gone after the removal and img can no longer
    // be read.
    const MTXID img_mtx = img->mtx;
    EXPECT_EQ(mtx_parent(img_mtx), set_->modules[0]->mtx);
    omgr_remove_module(set_, 0);
    EXPECT_FALSE(testhooks::mtx_is_live(img_mtx));
}

// A heap that refuses the second request of one size while armed: the name table's copy of a
// module name whose module record has just copied it.
size_t g_refused_size = 0;
int g_seen = 0;
void* second_of_size(size_t size) {
    // The order of the tests matters: only requests of the armed size are counted, and exactly the
    // second one fails. A third succeeds, which lets a retry go through. A size of 0 turns the
    // refusal off.
    if (g_refused_size != 0 && size == g_refused_size && ++g_seen == 2) return nullptr;
    return std::malloc(size);
}
const testhooks::mtx_heap kSecondOfSize = {second_of_size, std::realloc, std::free, [] {}};

// A name-table add that runs out of memory destroys the table; the set builds a new one instead of
// using the freed one, and every module stays known.
TEST_F(OmgrTest, NameTableLostToOutOfMemoryIsRebuilt) {
    const std::string path = put_library("names.a", ar_of({lib_module("a"), lib_module("b")}));
    ASSERT_EQ(omgr_add_library(set_, path.c_str()), 1);
    // The name with its closing zero takes 78 bytes, an unusual size, so that requests for other
    // things are not counted by mistake.
    const std::string name(77, 'n');
    testing::internal::CaptureStderr();  // the out-of-memory report
    testhooks::mtx_set_heap(&kSecondOfSize);
    g_refused_size = name.size() + 1;
    g_seen = 0;
    objfmt_module m;
    const int added = omgr_add_module(set_, m.image("img"), nullptr, name.c_str(), 0, 0);
    g_refused_size = 0;
    testhooks::mtx_set_heap(nullptr);
    testing::internal::GetCapturedStderr();
    // The three requests are the module record's copy, the refused copy for the old table and the
    // copy for the rebuilt one.
    EXPECT_EQ(g_seen, 3);  // the refused one, then the copy in the new table
    EXPECT_EQ(added, 1);
    ASSERT_NE(set_->names, nullptr);
    EXPECT_EQ(omgr_find_module(set_, "a"), 0);
    EXPECT_EQ(omgr_find_module(set_, "b"), 1);
    EXPECT_EQ(omgr_find_module(set_, name.c_str()), 2);
    // Removal also goes through the rebuilt table, so the names added before the failure must be
    // entered in it correctly.
    EXPECT_EQ(omgr_remove_module(set_, 1), 1);
    EXPECT_EQ(omgr_find_module(set_, "b"), -1);
}

// A module whose library name cannot be copied is refused rather than kept without it (it would be
// lost to omgr_have_library); a refused image stays its caller's.
TEST_F(OmgrTest, LibraryNameLostToOutOfMemoryRefusesTheModule) {
    const std::string library = kPrefix + std::string(90, 'L');
    for (const bool from_image : {true, false}) {
        objfmt_module m;
        oimg* img = from_image ? m.image("mod") : nullptr;
        testing::internal::CaptureStderr();  // the out-of-memory report
        testhooks::mtx_set_heap(&kSecondOfSize);
        g_refused_size = library.size() + 1;
        // Starting at 1 makes the first matching request count as the second, so the copy of the
        // library name itself is refused. The final count of 2 shows that it was not requested
        // again.
        g_seen = 1;  // the first request of that size is refused
        const int added = omgr_add_module(set_, img, library.c_str(), "mod", 0, 0);
        g_refused_size = 0;
        testhooks::mtx_set_heap(nullptr);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_seen, 2) << from_image;
        EXPECT_EQ(added, 0) << from_image;
        EXPECT_EQ(omgr_find_module(set_, "mod"), -1) << from_image;
        EXPECT_EQ(omgr_have_library(set_, library.c_str()), 0) << from_image;
        if (img != nullptr) {
            ASSERT_TRUE(testhooks::mtx_is_live(img->mtx));
            EXPECT_STREQ(oimg_name(img), "mod");
        }
        // With the memory there, the same module is kept with its library.
        ASSERT_EQ(omgr_add_module(set_, img, library.c_str(), "mod", 0, 0), 1) << from_image;
        EXPECT_EQ(omgr_have_library(set_, library.c_str()), 1) << from_image;
        // The name has to be freed for the next round, where a second "mod" would otherwise be
        // skipped as a duplicate.
        EXPECT_EQ(omgr_remove_module(set_, omgr_find_module(set_, "mod")), 1);
    }
}

// Modules that are removed and added again (recompiled attribute methods) give back everything
// they held: segments, image, strings made from constants, name and slot.
TEST_F(OmgrTest, RemovedAndAddedAgainDoNotGrow) {
    const std::string path = put_library("again.a", ar_of({lib_module("a"), lib_module("b")}));
    size_t after_first = 0;
    for (int round = 0; round < 4; ++round) {
        ASSERT_EQ(omgr_add_library(set_, path.c_str()), 1);
        // The numbers 0 and 1 hold in every round because the freed slots are taken again. If they
        // were not, nextent would grow past 2.
        for (int32_t id = 0; id < 2; ++id) {
            for (int k = OSID_MIN; k <= OSID_MAX; ++k) ASSERT_NE(omgr_get_segment(set_, id, k), nullptr);
        }
        EXPECT_EQ(omgr_remove_module(set_, 1), 1);
        EXPECT_EQ(omgr_remove_module(set_, 0), 1);
        EXPECT_EQ(set_->nextent, 2);
        // What stays after the first round, such as the slot table, is allowed. Later rounds must
        // end with the same count.
        if (round == 0) after_first = blocks_held();
    }
    EXPECT_EQ(blocks_held(), after_first);
}

// Links of the remaining modules into a removed module go back to unresolved: the next module added
// takes the freed slot, and a link keeping its number would reach into that module instead. Links
// elsewhere stay as they are.
TEST_F(OmgrTest, LinksIntoARemovedModuleAreUnresolved) {
    const std::string path = put_library("relink.a", ar_of({app_module(), lib_module("lib", 41)}));
    ASSERT_EQ(omgr_add_library(set_, path.c_str()), 1);
    const int32_t app = omgr_find_module(set_, "app");
    const int32_t lib = omgr_find_module(set_, "lib");
    omgr_set_builtin_lookup(find_builtin);
    ASSERT_EQ(exec_link_data(set_, app, link(app, L_DATA)), 1);
    ASSERT_EQ(exec_link_function(set_, app, link(app, L_FUNC), nullptr, nullptr), 1);
    ASSERT_EQ(exec_link_cfunc(set_, app, link(app, L_CFUNC), nullptr, nullptr), 1);
    ASSERT_EQ(link(app, L_DATA)->objid, lib);

    ASSERT_EQ(omgr_remove_module(set_, lib), 1);
    // The new module has the same layout as "lib" but holds 99, so a link that kept its old
    // numbers would still resolve and quietly give the wrong value.
    const std::string taker = put_library("taker.a", ar_of({lib_module("taker", 99)}));
    ASSERT_EQ(omgr_add_library(set_, taker.c_str()), 1);
    ASSERT_EQ(omgr_find_module(set_, "taker"), lib);  // the freed slot
    for (int i : {L_DATA, L_FUNC}) {
        const link_rec* l = link(app, i);
        EXPECT_EQ(l->linked, 0) << i;
        EXPECT_EQ(l->objid, OBJID_BAD) << i;
        EXPECT_EQ(l->elem, -1) << i;
    }
    // A builtin link points at no module of the set, so the removal must leave its address in
    // place.
    const link_rec* builtin = link(app, L_CFUNC);
    EXPECT_EQ(builtin->linked, 1);
    EXPECT_EQ(builtin->cfunc, 0x1234);

    // Resolved again by name: no such module now, then the module of that name added later.
    estack_clear(0);
    EXPECT_EQ(exec_link_data(set_, app, link(app, L_DATA)), 0);
    EXPECT_EQ(objfmt_top_id(), 4304);
    EXPECT_EQ(objfmt_top_args(), std::vector<std::string>{"lib"});
    estack_clear(0);
    const std::string again = put_library("again.a", ar_of({lib_module("lib", 7)}));
    ASSERT_EQ(omgr_add_library(set_, again.c_str()), 1);
    // The new "lib" may have another number than the old one, so the link is compared with the
    // number looked up here.
    const int32_t lib2 = omgr_find_module(set_, "lib");
    ASSERT_NE(lib2, OBJID_BAD);
    link_rec* l = link(app, L_DATA);
    ASSERT_EQ(exec_link_data(set_, app, l), 1);
    EXPECT_EQ(l->objid, lib2);
    EXPECT_EQ(dval_get_ival(static_cast<dval*>(omgr_elem_addr(set_, l->objid, l->elem))), 7);
}

// An image given for a name the set already holds is skipped (the first module of a name wins) and
// still taken over, as a kept one is: a result of 1 always means the caller no longer owns the image.
// The image the module of that name already holds is left alone.
TEST_F(OmgrTest, SkippedImageIsTakenOverToo) {
    objfmt_module first;
    oimg* kept = first.image("dup");
    ASSERT_EQ(omgr_add_module(set_, kept, nullptr, nullptr, 0, 0), 1);
    struct Case {
        const char* what;
        const char* image_name;
        const char* name;  // given to the set, or null for the image's own
    };
    const Case cases[] = {{"image of that name", "dup", nullptr}, {"name given for another image", "other", "dup"}};
    for (const Case& c : cases) {
        objfmt_module m;
        m.name("x");
        // Counted before the image is made, so returning to this number proves that the whole
        // image was released and not just detached.
        const size_t before = blocks_held();
        oimg* img = m.image(c.image_name);
        const MTXID img_mtx = img->mtx;
        EXPECT_EQ(omgr_add_module(set_, img, nullptr, c.name, 0, 0), 1) << c.what;
        EXPECT_FALSE(testhooks::mtx_is_live(img_mtx)) << c.what;
        EXPECT_EQ(blocks_held(), before) << c.what;
        EXPECT_EQ(omgr_find_module(set_, "dup"), 0) << c.what;
        EXPECT_EQ(set_->modules[0]->img, kept) << c.what;
        EXPECT_EQ(set_->nextent, 1) << c.what;
    }
    // Passing the image that slot 0 already holds is a duplicate name too, but releasing it here
    // would leave the module with a dead image. The set has to notice that both are the same.
    EXPECT_EQ(omgr_add_module(set_, kept, nullptr, nullptr, 0, 0), 1);
    ASSERT_TRUE(testhooks::mtx_is_live(kept->mtx));
    EXPECT_STREQ(oimg_name(kept), "dup");
    EXPECT_NE(omgr_get_segment(set_, 0, OSID_NAMES), nullptr);
}

}  // namespace omgr_test
