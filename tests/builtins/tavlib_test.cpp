// Tavlib_add_tvlib and Tavlib_add_slib: libraries join the executor's module set; the module and
// function lookups with their verbose diagnostics.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "builtins/tavlib.h"
#include "host/hostpath.h"
#include "support/exec_harness.h"
#include "support/objfmt_build.h"
#include "runtime/estack.h"
#include "tav/obj/oimg.h"
#include "tav/obj/omgr.h"
#include "tav/xcon.h"

namespace {

class TavlibTest : public ::testing::Test {
protected:
    void SetUp() override {
        estack_clear(0);
        std::string tmpl = testing::TempDir() + "tavlib_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        ASSERT_EQ(host_to_windows(dir.c_str(), windir), 0);
        write_image("alpha.to", "alpha");
        write_image("beta.to", "beta");
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        testhooks::xcon_reset();
        set = omgr_create(MTXID_BAD);
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override {
        testhooks::xcon_reset();
        (void)!chdir(old_cwd.c_str());
        estack_clear(0);
    }
    void write_image(const char* file, const char* module) {
        const std::vector<unsigned char> bytes = objfmt_wrap(module, objfmt_empty_image(module));
        std::ofstream out(dir + "/" + file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::string dir, windir, old_cwd;
    oset* set = nullptr;
};

TEST_F(TavlibTest, RelativeAndAbsolutePathsJoinTheModuleSet) {
    struct row {
        int32_t (*worker)(const char*);
        std::string path;
        const char* module;
        std::string library;
    };
    const row rows[] = {
        {Tavlib_add_tvlib, "alpha.to", "alpha", windir + "\\alpha.to"},
        {Tavlib_add_slib, windir + "\\beta.to", "beta", windir + "\\beta.to"},
    };
    exec_set_objset(set);
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.worker(r.path.c_str()), 1);
        ASSERT_EQ(omgr_have_module(set, r.module), 1);
        const int32_t id = omgr_find_module(set, r.module);
        EXPECT_STREQ(omgr_library_name(set, id), r.library.c_str());
    }
    EXPECT_EQ(omgr_have_library(set, (windir + "\\alpha.to").c_str()), 1);
}

TEST_F(TavlibTest, MissingLibraryOrModuleSetGivesZero) {
    EXPECT_EQ(Tavlib_add_tvlib("alpha.to"), 0);  // no module set yet
    exec_set_objset(set);
    EXPECT_EQ(Tavlib_add_tvlib("missing.to"), 0);
    EXPECT_EQ(Tavlib_add_slib("missing.to"), 0);
    EXPECT_NE(estack_top_id(0), 0);
    EXPECT_EQ(omgr_have_module(set, "missing"), 0);
}

TEST(TavlibLookups, ModulesFunctionsAndVerboseDiagnostics) {
    testhooks::xcon_reset();
    testhooks::tavlib_reset();
    EXPECT_EQ(0, Tavlib_have_module("lk"));  // no module set yet
    exec_harness h{testing::TempDir()};
    ASSERT_GE(h.load("lk", ".func f() : integer\n    fret #1\n.endfunc\n"), 0) << h.asm_errors;

    struct Case {
        const char* module;
        const char* function;
        int verbose;
        int32_t found;
        const char* err;  // what the standard error stream receives
    };
    const Case cases[] = {
        {"lk", "f", 0, 1, ""},
        {"lk", "g", 0, 0, ""},
        {"lk", "g", 1, 0, ""},
        {"LK", "f", 0, 0, ""},
        {"nomod", "f", 0, 0, ""},
        {"nomod", "f", 1, 0, "getobjid returned OBJID_BAD\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + ":" + c.function);
        Tavlib_set_verbose(c.verbose);
        EXPECT_EQ(c.verbose, Tavlib_get_verbose());
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.found, Tavlib_have_function(c.module, c.function));
        EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
        EXPECT_EQ(0, oimg_debug);  // the reader's diagnostics are on only during the lookup
        EXPECT_EQ(std::strcmp(c.module, "lk") == 0 ? 1 : 0, Tavlib_have_module(c.module));
    }
    // The lookups leave no segment locked.
    const int32_t m = omgr_find_module(h.set, "lk");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, Tavlib_have_function("lk", "f"));
    EXPECT_EQ(0, h.set->modules[m]->sinf[OSID_FSYM].lock);
    EXPECT_EQ(0, h.set->modules[m]->sinf[OSID_NAMES].lock);
    testhooks::tavlib_reset();
    testhooks::xcon_reset();
}

}  // namespace
