// Attribute methods compiled on demand, through the compiler stand-in (tavstub installed as
// <home>/bin/vrk_tav): the command lines, compiling, calling, storing, reloading and loading the
// compiled value, and the temporary files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "runtime/estack.h"
#include "runtime/mfil.h"
#include "support/build_paths.h"
#include "support/calls_support.h"
#include "support/exec_harness.h"
#include "support/test_files.h"
#include "runtime/value/dstr.h"
#include "tav/amac.h"
#include "tav/call.h"
#include "tav/methods.h"

namespace fs = std::filesystem;

namespace {

// The attribute method: a function named like the attribute.
const char kAttrSource[] = R"(.file "area.tv"
.func area(w : integer, h : integer) : integer
    ipush   %w
    add     %h
    fret    $0
.endfunc
)";

const char kOtherSource[] = R"(.file "area.tv"
.func area(w : integer, h : integer) : integer
    fret    #99
.endfunc
)";

// The attribute's module with another function in its place.
const char kPerimeterSource[] = R"(.file "area.tv"
.func perimeter(w : integer, h : integer) : integer
    fret    #4
.endfunc
)";

// The access-control code's include directories.
const char kEisacs[] = R"(.file "eisacs.tv"
.func Eacs_incl_path_args() : array of string
.local dirs : array of string
    push    "C:\\inc one"
    parray.push %dirs
    push    "D:\\inc2"
    parray.push %dirs
    fret    %dirs
.endfunc
)";

struct AmacTest : testing::Test {
    exec_harness h{testing::TempDir()};
    MTXID mtx = mtx_open("tests/amac", __LINE__);
    std::string home;  // host paths
    std::string tmp;

    void SetUp() override {
        calls_install();
        exec_install_method_handlers();
        testhooks::amac_reset();
        estack_clear(0);
        ::unsetenv("VRK_TAV_STUB_FAIL");
        ::unsetenv("VRK_TAV_STUB_NOOUT");
        ::unsetenv("VRK_TAV_STUB_ARGV");
        make_home("amac_");
    }
    void TearDown() override {
        std::error_code ec;
        for (const std::string& d : made_) fs::remove_all(d, ec);
        estack_clear(0);
    }

    // A test installation: <home>/bin/vrk_tav and a temporary directory <home>/tmp, made current.
    void make_home(const std::string& prefix) {
        std::string templ = testing::TempDir() + prefix + "XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        home = templ;
        made_.push_back(home);
        fs::create_directories(home + "/bin");
        fs::create_directories(home + "/tmp");
        tmp = home + "/tmp";
        fs::copy_file(std::string(VRK_BIN_DIR) + "/tavstub", home + "/bin/vrk_tav");
        ::chmod((home + "/bin/vrk_tav").c_str(), 0755);
        ASSERT_EQ(Env_Set("VRK_HOME", exec_harness::engine_path(home).c_str()), 1);
        ASSERT_EQ(Env_Set("TMP", exec_harness::engine_path(tmp).c_str()), 1);
    }

    bool tmp_is_empty() { return fs::is_empty(tmp); }

    int32_t call_area(int32_t index, const char* w, const char* hh, int* ok) {
        tavargs* a = interp_args_create(mtx);
        interp_add_string_arg(a, w);
        interp_add_string_arg(a, hh);
        dval r{};
        *ok = amac_call_attr(mtx, index, "area", a, &r);
        interp_args_free(a);
        return dval_get_ival(&r);
    }

    std::vector<unsigned char> compiled_copy(int32_t index) {
        const unsigned char* v = amac_open_memfile(index);
        const size_t n = (size_t{v[0]} << 24) | (size_t{v[1]} << 16) | (size_t{v[2]} << 8) | size_t{v[3]};
        return std::vector<unsigned char>(v, v + 4 + n);
    }

    std::vector<std::string> made_;
};

// The object and source file names of a command line: the base name they share.
std::string temp_base(const std::string& line) {
    std::smatch m;
    static const std::regex re(R"re(-o "?(.+?)\.to"? "?(.+?)\.tv"?$)re");
    if (!std::regex_search(line, m, re) || m[1] != m[2]) return "";
    return m[1];
}

std::string q(const std::string& s) { return "\"" + s + "\""; }

TEST_F(AmacTest, GoldenCommandLines) {
    // VRK_HOME unset: the default home, which holds no compiler here.
    ASSERT_EQ(Env_Unset("VRK_HOME"), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(amac_compile_attr(mtx, kAttrSource, 1, "area"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    std::string line = testhooks::amac_last_command();
    std::string base = temp_base(line);
    ASSERT_FALSE(base.empty()) << line;
    // With no include directory " -a " and " -I " meet: two blanks.
    EXPECT_EQ(line, "\\usr\\local\\vrk\\bin\\vrk_tav -a  -I \\usr\\local\\vrk\\include -o " + base + ".to " + base + ".tv");
    EXPECT_NE(err.find("Cannot execute command"), std::string::npos) << err;
    EXPECT_EQ(err.substr(err.size() - 24), "Tavrin compile failed!!\n");
    EXPECT_TRUE(tmp_is_empty());

    // A home with a blank: quoted wherever it appears (the temporary directory is under it too),
    // and the compiler still gets each path as one word.
    make_home("amac home ");
    const std::string H = exec_harness::engine_path(home);
    const std::string argv_file = home + "/argv.txt";
    ::setenv("VRK_TAV_STUB_ARGV", argv_file.c_str(), 1);
    const int32_t index = amac_compile_attr(mtx, kAttrSource, 2, "area");
    EXPECT_GE(index, 0) << estack_top_message(0);
    line = testhooks::amac_last_command();
    base = temp_base(line);
    ASSERT_FALSE(base.empty()) << line;
    EXPECT_EQ(line, q(H + "\\bin\\vrk_tav") + " -a  -I " + q(H + "\\include") + " -o " + q(base + ".to") + " " +
                        q(base + ".tv"));
    EXPECT_EQ(read_file(argv_file), "-a -I " + H + "\\include -o " + base + ".to " + base + ".tv\n");
    EXPECT_TRUE(tmp_is_empty());

    // Two include directories from the access-control code, before the home's include directory.
    ASSERT_GE(h.load("eisacs", kEisacs), 0) << h.asm_errors;
    make_home("amac_");
    const std::string H2 = exec_harness::engine_path(home);
    const std::string argv_file2 = home + "/argv.txt";
    ::setenv("VRK_TAV_STUB_ARGV", argv_file2.c_str(), 1);
    EXPECT_GE(amac_compile_attr(mtx, kAttrSource, 3, "area"), 0) << estack_top_message(0);
    line = testhooks::amac_last_command();
    base = temp_base(line);
    ASSERT_FALSE(base.empty()) << line;
    EXPECT_EQ(line, H2 + "\\bin\\vrk_tav -a -I\"C:\\inc one\" -ID:\\inc2 -I " + H2 + "\\include -o " + base + ".to " +
                        base + ".tv");
    EXPECT_EQ(read_file(argv_file2),
              "-a -IC:\\inc one -ID:\\inc2 -I " + H2 + "\\include -o " + base + ".to " + base + ".tv\n");
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(AmacTest, CompileCallStoreReloadAndLoad) {
    const int32_t index = amac_compile_attr(mtx, kAttrSource, 7, "area");
    ASSERT_GE(index, 0) << estack_top_message(0);
    EXPECT_TRUE(tmp_is_empty());
    EXPECT_STREQ(omgr_module_name(h.set, index), "attr:7");
    const std::string memfile = std::string(mfil_memory_prefix()) + ":attr:7";
    EXPECT_STREQ(omgr_library_name(h.set, index), memfile.c_str());
    int ok = 0;
    EXPECT_EQ(call_area(index, "3", "4", &ok), 7);
    EXPECT_EQ(ok, 1) << estack_top_message(0);

    // The compiled value: a big-endian count, then a wrapped image.
    const std::vector<unsigned char> compiled = compiled_copy(index);
    ASSERT_GT(compiled.size(), 12u);
    EXPECT_EQ(std::string(compiled.begin() + 4, compiled.begin() + 12), "!<oimg>\n");

    // Not older than the attribute: kept. Older: unloaded with the two warning lines.
    const int32_t loaded = omgr_load_time(h.set, index);
    EXPECT_EQ(amac_reload_attr(7, "area", loaded), index);
    EXPECT_EQ(amac_reload_attr(8, "area", loaded), -1);  // never loaded
    testing::internal::CaptureStderr();
    EXPECT_EQ(amac_reload_attr(7, "area", loaded + 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Reloading module attr:7 !!!\nIt may cause unpredictable Tavrin errors.\n");
    EXPECT_EQ(omgr_find_module(h.set, "attr:7"), OBJID_BAD);
    EXPECT_EQ(mfil_open(memfile.c_str(), "rb"), nullptr);
    estack_clear(0);

    // The stored value loads without the compiler and runs again.
    const int32_t again = amac_load_attr(mtx, compiled.data(), 7, "area");
    ASSERT_GE(again, 0) << estack_top_message(0);
    EXPECT_EQ(call_area(again, "10", "5", &ok), 15);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(compiled_copy(again), compiled);

    // A second load of the id keeps the first module and its memory file.
    make_home("amac_other_");
    const int32_t other = amac_compile_attr(mtx, kOtherSource, 9, "area");
    ASSERT_GE(other, 0);
    const std::vector<unsigned char> other_value = compiled_copy(other);
    EXPECT_EQ(amac_load_attr(mtx, other_value.data(), 7, "area"), again);
    EXPECT_EQ(compiled_copy(again), compiled);
    EXPECT_EQ(call_area(again, "1", "1", &ok), 2);
    EXPECT_EQ(amac_compile_attr(mtx, kOtherSource, 7, "area"), again);
    EXPECT_EQ(compiled_copy(again), compiled);
    EXPECT_TRUE(tmp_is_empty());
    EXPECT_EQ(amac_add_module(mtx, memfile.c_str(), "attr:7"), 1);
}

TEST_F(AmacTest, CompiledValueLoadsInANewModuleSet) {
    const int32_t index = amac_compile_attr(mtx, kAttrSource, 31, "area");
    ASSERT_GE(index, 0) << estack_top_message(0);
    const std::vector<unsigned char> compiled = compiled_copy(index);

    // Another process's module set, as a fresh engine has it: no attribute module yet.
    oset* first = h.set;
    oset* fresh = omgr_create(mtx);
    ASSERT_NE(fresh, nullptr);
    testhooks::xcon_reset();
    ASSERT_EQ(exec_set_objset(fresh), 1);
    EXPECT_EQ(amac_reload_attr(31, "area", 0), -1);
    const int32_t loaded = amac_load_attr(mtx, compiled.data(), 31, "area");
    ASSERT_GE(loaded, 0) << estack_top_message(0);
    EXPECT_STREQ(omgr_module_name(fresh, loaded), "attr:31");
    int ok = 0;
    EXPECT_EQ(call_area(loaded, "6", "7", &ok), 13);
    EXPECT_EQ(ok, 1) << estack_top_message(0);
    EXPECT_EQ(compiled_copy(loaded), compiled);
    testhooks::xcon_reset();
    exec_set_objset(first);
}

// The request server keeps each function it serves as it found it. After every change to what a
// module's name stands for, a request reaches the function the name stands for now, or gets the
// line a first request gets; and a second request does the same as the first.
TEST_F(AmacTest, RequestsReachTheFunctionTheirNamesStandForNow) {
    const int32_t other_index = amac_compile_attr(mtx, kOtherSource, 9, "area");
    ASSERT_GE(other_index, 0) << estack_top_message(0);
    const std::vector<unsigned char> other = compiled_copy(other_index);
    ASSERT_EQ(amac_unload_attr(9), 1);

    auto deep = [&](int32_t v) {
        dval c{};
        dval_set(&c, BT_INTEGER, INIT, MTXID_BAD, v);
        return std::string(dstr_text(dval_serialize_deep(mtx, nullptr, &c)));
    };
    // The reply (or "-" without one) and what was printed.
    auto serve = [&](const char* module, const char* function, std::string* err) {
        std::string body = rfc_make_call_header(0, BT_INTEGER, module, function);
        body += deep(3) + deep(4);
        char* reply = nullptr;
        int length = 0;
        estack_clear(0);
        testing::internal::CaptureStderr();
        const int ok = exec_rfc_serve(mtx, body.data(), static_cast<int>(body.size()), &reply, &length);
        *err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, 1) << module << ":" << function << " " << *err;
        return reply != nullptr ? std::string(reply, static_cast<size_t>(length)) : std::string("-");
    };
    const std::string later_listing = ".file \"later.tv\"\n.func area(w : integer, h : integer) : integer\n"
                                      "    fret    #5\n.endfunc\n";
    struct Step {
        const char* change;
        std::function<void()> make;
        const char* module;
        std::string reply;
        const char* err;  // a line the request prints
    };
    const Step steps[] = {
        {"compiled", [&] { ASSERT_GE(amac_compile_attr(mtx, kAttrSource, 7, "area"), 0); }, "attr:7", deep(7), ""},
        {"reloaded, older than its attribute", [&] { EXPECT_EQ(amac_reload_attr(7, "area", INT32_MAX), -1); },
         "attr:7", "-", "Module not found: attr:7.\n"},
        {"loaded from another stored value", [&] { ASSERT_GE(amac_load_attr(mtx, other.data(), 7, "area"), 0); },
         "attr:7", deep(99), ""},
        {"unloaded", [&] { EXPECT_EQ(amac_unload_attr(7), 1); }, "attr:7", "-", "Module not found: attr:7.\n"},
        {"compiled without the function",
         [&] { ASSERT_GE(amac_compile_attr(mtx, kPerimeterSource, 7, "perimeter"), 0); }, "attr:7", "-",
         "Function not found: attr:7:area.\n"},
        {"unloaded and compiled again",
         [&] {
             EXPECT_EQ(amac_unload_attr(7), 1);
             ASSERT_GE(amac_compile_attr(mtx, kAttrSource, 7, "area"), 0);
         },
         "attr:7", deep(7), ""},
        {"another module not loaded yet", [] {}, "later", "-", "Module not found: later.\n"},
        {"its library added", [&] { ASSERT_GE(h.load("later", later_listing), 0) << h.asm_errors; }, "later",
         deep(5), ""},
        {"the first module again", [] {}, "attr:7", deep(7), ""},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.change);
        testing::internal::CaptureStderr();
        st.make();
        testing::internal::GetCapturedStderr();
        for (int again = 0; again < 2; ++again) {
            std::string err;
            EXPECT_EQ(serve(st.module, "area", &err), st.reply) << "request " << again + 1;
            EXPECT_EQ(err, st.err) << "request " << again + 1;
        }
    }
    amac_unload_attr(7);
    Tavlib_set_verbose(0);
}

TEST_F(AmacTest, FailuresRemoveTheTemporaryFiles) {
    struct Case {
        const char* env;        // stand-in hook set for the run
        const char* source;
        bool compile_message;   // "Tavrin compile failed!!"
        int error;              // message left on the error stack
    };
    const Case cases[] = {
        {"VRK_TAV_STUB_FAIL", kAttrSource, true, 0},
        {nullptr, ".func broken(\n", true, 0},        // the compiler's own errors
        {"VRK_TAV_STUB_NOOUT", kAttrSource, false, 4301},  // no object written
    };
    int id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env != nullptr ? c.env : c.source);
        estack_clear(0);
        if (c.env != nullptr) ::setenv(c.env, "1", 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(amac_compile_attr(mtx, c.source, id++, "area"), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.env != nullptr) ::unsetenv(c.env);
        EXPECT_EQ(err.find("Tavrin compile failed!!\n") != std::string::npos, c.compile_message) << err;
        EXPECT_EQ(estack_top_id(0), c.error);
        EXPECT_TRUE(tmp_is_empty());
    }

    // A temporary directory that cannot hold the source: 4301, nothing left behind.
    const std::string file = home + "/plainfile";
    std::ofstream(file) << "x";
    ASSERT_EQ(Env_Set("TMP", exec_harness::engine_path(file).c_str()), 1);
    estack_clear(0);
    EXPECT_EQ(amac_compile_attr(mtx, kAttrSource, id++, "area"), -1);
    EXPECT_EQ(estack_top_id(0), 4301);
}

TEST_F(AmacTest, NoopDoesNothing) {
    dval cell{};
    EXPECT_EQ(amac_noop(&cell, nullptr), 1);
    EXPECT_EQ(amac_noop(nullptr, &cell), 1);
}

}  // namespace
