// Tavlib_add_tvlib and Tavlib_add_slib: libraries join the executor's module set.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "builtins/tavlib.h"
#include "host/hostpath.h"
#include "support/objfmt_build.h"
#include "runtime/estack.h"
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

}  // namespace
