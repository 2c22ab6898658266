// The platform wrapper namespaces: the "Options" workers (the found flag written back into the
// caller's text), the service port, and rows of Path, RPath, Env, FileSys, pref and prod through
// the dispatcher.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/statfs.h>

#include <string>

#include "builtins/platns.h"
#include "host/hostpath.h"
#include "platform/env.h"
#include "platform/netapi.h"
#include "platform/pref.h"
#include "platform/prod.h"
#include "support/calls_support.h"
#include "support/exec_harness.h"
#include "support/test_files.h"

namespace {

// Exercises the wrapper workers along three routes: called directly from C++, called by the small
// functions assembled from this text, and called through a binding looked up by its key. On the
// second route a test loads the text as module "use" into an exec_harness, then call_text or
// call_int runs one function by name, which pushes its arguments and makes the ccall under test.
// Values set directly in C++ are read back by the assembled code, so both share process-wide state
// that the fixture resets around each test. The load has to succeed before either helper is used.
const char kUse[] = R"(.file "use.tv"
.func opt_ref(k : string) : string
.local f : string
.local v : string
    push    "unset"
    passign %f
    push    %k
    ipush   %f
    ccall   options:Dflt_get_value/2 -> string
    passign %v
    push    %f
    concat  "="
    concat  %v
    fret    $0
.endfunc
.func opt_copy(k : string) : string
.local f : string
    push    "unset"
    passign %f
    push    %k
    push    %f
    ccall   options:Dflt_get_value/2 -> string
    concat  "/"
    concat  %f
    fret    $0
.endfunc
.func join(a : string, b : string) : string
    push    %a
    push    %b
    ccall   Path:Path_Ccall_AddName/2 -> string
    fret    $0
.endfunc
.func last(a : string) : string
    push    #0
    push    %a
    ccall   RPath:RPath_Ccall_GetNameLast/2 -> string
    fret    $0
.endfunc
.func is_dir(a : string) : integer
    push    %a
    ccall   Path:Path_Ccall_IsDir/1 -> integer
    fret    $0
.endfunc
.func env(a : string) : string
    push    %a
    ccall   Env:Env_Ccall_Get/1 -> string
    fret    $0
.endfunc
.func os() : integer
    ccall   Env:Env_Ccall_GetOsSpecific/0 -> integer
    fret    $0
.endfunc
.func ntfs(a : string) : integer
    push    %a
    ccall   FileSys:Fs_IsNTFS/1 -> integer
    fret    $0
.endfunc
.func pref_int(s : string, k : string) : integer
    push    %s
    push    %k
    ccall   pref:pref_Ccall_GetInteger/2 -> integer
    fret    $0
.endfunc
.func tty(m : integer) : integer
    push    %m
    pccall  prod:prod_Ccall_SetModeTty/1 -> void
    ccall   options:Opt_in_tty_mode/0 -> integer
    fret    $0
.endfunc
)";

class PlatnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::pref_reset();
        testhooks::prod_reset();
        testhooks::netapi_reset();
        testhooks::interp_reset();
        // The install comes after the resets, so whatever it registers is still in place when the
        // test body runs.
        calls_install();
        estack_clear(0);
    }
    // Values a test leaves behind, such as PlatnsKey, must not reach tests of other fixtures in
    // the same process.
    void TearDown() override {
        testhooks::pref_reset();
        testhooks::prod_reset();
        testhooks::env_reset();
        estack_clear(0);
    }
    // A failed call comes back as text holding the top error message, so the caller's comparison
    // fails and shows the reason. A null result becomes "<null>", which keeps it distinct from an
    // empty string.
    std::string call_text(exec_harness& h, const char* function, std::initializer_list<interp_arg> args) {
        char* text = nullptr;
        if (!interp_call_by_name(h.mtx, BT_STRING, 0, &text, "use", function, args))
            return "<failed: " + std::string(estack_top_message(0)) + ">";
        return text != nullptr ? text : "<null>";
    }
    int32_t call_int(exec_harness& h, const char* function, std::initializer_list<interp_arg> args) {
        // The start value is one that no test expects, so a call that fails without storing a
        // result cannot pass for a real 0 or 1.
        int32_t got = -99;
        EXPECT_EQ(1, interp_call_by_name(h.mtx, BT_INTEGER, 0, &got, "use", function, args)) << estack_top_message(0);
        return got;
    }
};

TEST_F(PlatnsTest, OptionsSection) {
    EXPECT_EQ(1, Dflt_set_value("PlatnsKey", "blue"));
    EXPECT_STREQ("blue", Get_option("PlatnsKey"));
    // Reading the key back through pref shows that Dflt_set_value stores under the "Options"
    // section.
    EXPECT_EQ(1, pref_IsThere("Options", "PlatnsKey"));
    EXPECT_EQ(0, Dflt_load("anything"));
    // Outside the dispatcher there is no cell to write the flag into; the answer stands.
    EXPECT_STREQ("blue", Dflt_get_value("PlatnsKey", ccall_text_arg{"", 1}));
    // A missing key answers with an empty string, not null; EXPECT_STREQ tells the two apart.
    EXPECT_STREQ("", Dflt_get_value("PlatnsMissing", ccall_text_arg{"", 1}));

    Opt_set_tty_mode(1);
    EXPECT_EQ(1, Opt_in_tty_mode());
    Opt_set_tty_mode(0);
    EXPECT_EQ(0, Opt_in_tty_mode());

    // Saved: the flagged entry reaches the file.
    std::string dir = testing::TempDir() + "platns_XXXXXX";
    // mkdtemp replaces the X's inside dir itself, so the cleanup object and the paths below must
    // be built after it.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    remove_on_exit cleanup(dir);
    std::string file;
    // Dflt_save is given the Windows form of the path, while read_file below opens the same file
    // by its host path.
    ASSERT_EQ(0, host_to_windows((dir + "/user.ini").c_str(), file));
    EXPECT_EQ(1, Dflt_save(file.c_str()));
    EXPECT_NE(std::string::npos, read_file(dir + "/user.ini").find("PlatnsKey = blue"));
}

TEST_F(PlatnsTest, FoundFlagReachesTheCallersText) {
    exec_harness h{testing::TempDir()};
    ASSERT_GE(h.load("use", kUse), 0) << h.asm_errors;
    ASSERT_EQ(1, Dflt_set_value("PlatnsColour", "green"));
    struct Case {
        const char* function;
        const char* key;
        const char* expect;
    };
    const Case cases[] = {
        // Passed by reference: the caller's variable holds "T" or "F", length and all.
        {"opt_ref", "PlatnsColour", "T=green"},
        {"opt_ref", "PlatnsNothing", "F="},
        // Passed as a copy: the copy is written, the caller's variable stays.
        {"opt_copy", "PlatnsColour", "green/unset"},
        {"opt_copy", "PlatnsNothing", "/unset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + c.key);
        // The variable starts as the five characters "unset". If the flag replaced just the first
        // character and left the length alone, opt_ref would give "Tnset=green" instead of
        // "T=green".
        EXPECT_EQ(c.expect, call_text(h, c.function, {interp_arg::string(c.key)}));
    }
}

TEST_F(PlatnsTest, RowsThroughTheDispatcher) {
    exec_harness h{testing::TempDir()};
    ASSERT_GE(h.load("use", kUse), 0) << h.asm_errors;
    std::string win;
    ASSERT_EQ(0, host_to_windows(h.dir.c_str(), win));

    EXPECT_EQ("C:\\a\\b", call_text(h, "join", {interp_arg::string("C:\\a"), interp_arg::string("b")}));
    EXPECT_EQ("c", call_text(h, "last", {interp_arg::string("/a/b/c")}));
    EXPECT_EQ(1, call_int(h, "is_dir", {interp_arg::string(win.c_str())}));
    EXPECT_EQ(0, call_int(h, "is_dir", {interp_arg::string((win + "\\none").c_str())}));
    setenv("VRK_PLATNS_VAR", "v1", 1);
    EXPECT_EQ("v1", call_text(h, "env", {interp_arg::string("VRK_PLATNS_VAR")}));
    unsetenv("VRK_PLATNS_VAR");
    // The engine's Windows view: the platform code of "WindowsNT".
    EXPECT_EQ(102, call_int(h, "os", {}));
    // The assembled function sets the mode through prod and reads it back through options, so this
    // holds only while both namespaces share one flag. The second call, with 0, shows that the
    // flag can also be cleared.
    EXPECT_EQ(1, call_int(h, "tty", {interp_arg::integral(BT_INTEGER, 1)}));
    EXPECT_EQ(0, call_int(h, "tty", {interp_arg::integral(BT_INTEGER, 0)}));
    ASSERT_EQ(1, pref_SetInteger("Platns", "Count", 42, 1));
    EXPECT_EQ(42, call_int(h, "pref_int", {interp_arg::string("Platns"), interp_arg::string("Count")}));

    // File systems with POSIX ownership count as securable; others and missing paths do not.
    struct statfs sf {};
    ASSERT_EQ(0, statfs(h.dir.c_str(), &sf));
    // f_type can be a signed type. Where it is 32 bits wide, 0x9123683E would widen to
    // 0xFFFFFFFF9123683E and match nothing below; the mask keeps the low 32 bits.
    const unsigned long magic = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFul;
    const bool posix_owned = magic == 0xEF53 || magic == 0x58465342 || magic == 0x9123683E || magic == 0x01021994 ||
                             magic == 0x794C7630;
    // The temporary directory may lie on any file system, so the positive answer is checked just
    // for the listed types. Elsewhere the check is skipped, not failed.
    if (posix_owned) {
        EXPECT_EQ(1, call_int(h, "ntfs", {interp_arg::string(win.c_str())}));
    }
    // Anything the call prints to stderr is captured and dropped; only the answer 0 matters.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, call_int(h, "ntfs", {interp_arg::string("Q:\\no\\such\\drive")}));
    testing::internal::GetCapturedStderr();
}

TEST_F(PlatnsTest, ServicePortAndPasswordTable) {
    EXPECT_EQ(512, Net_Ccall_GetPort("exec", "tcp"));
    EXPECT_EQ(514, Net_Ccall_GetPort("shell", "tcp"));
    // The protocol is part of the lookup: "exec" gives 512 for tcp but 0 for udp.
    EXPECT_EQ(0, Net_Ccall_GetPort("exec", "udp"));
    const builtin_entry* add = ccall_find("Net:Net_Ccall_AddEncodedPassword");
    const builtin_entry* get = ccall_find("Net:Net_Ccall_GetEncodedPassword");
    // Both rows are dereferenced below, so a missing one has to end the test here.
    ASSERT_NE(add, nullptr);
    ASSERT_NE(get, nullptr);
    const int s[] = {CCT_STRING};
    const intptr_t entry[] = {reinterpret_cast<intptr_t>("abcd")};
    ccall_result r{nullptr, CCT_NONE, 0, MTXID_BAD};
    // The binding's own return says that the call was made; the worker's answer arrives separately
    // in r.value.
    ASSERT_EQ(1, add->binding(&r, 1, s, entry));
    EXPECT_EQ(1, r.value);
    const int i[] = {CCT_INT};
    // Entry 0 must be the text just added, so the test relies on no earlier entry being in the
    // table.
    const intptr_t zero[] = {0};
    ASSERT_EQ(1, get->binding(&r, 1, i, zero));
    EXPECT_EQ(CCT_STRING, r.type);
    EXPECT_STREQ("abcd", reinterpret_cast<const char*>(r.value));
}

}  // namespace
