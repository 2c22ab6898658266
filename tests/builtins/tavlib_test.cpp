// The language-library builtins: libraries and modules, time texts, file information, directory
// scans, keyword replacement, relative paths, scanners and the trace switches.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "builtins/tavio.h"
#include "builtins/tavlib.h"
#include "host/hostpath.h"
#include "host/hostsys.h"
#include "support/calls_support.h"
#include "support/exec_test_util.h"
#include "tav/trace.h"
#include "support/exec_harness.h"
#include "support/objfmt_build.h"
#include "runtime/estack.h"
#include "tav/obj/oimg.h"
#include "tav/obj/omgr.h"
#include "tav/xcon.h"

namespace {

// Gives each test a scratch directory with two object files and makes it the working directory, so
// that bare names such as alpha.to can be resolved. The module set is created but not handed to
// the executor; a test does that itself, which lets it also check the state before.
class TavlibTest : public ::testing::Test {
protected:
    void SetUp() override {
        estack_clear(0);
        std::string tmpl = testing::TempDir() + "tavlib_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // Both spellings of the directory are kept: dir for the C library calls of the fixture,
        // windir for the paths given to the builtins and expected back from them.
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
    // The working directory is restored before the scratch directory is removed, so the process is
    // not left standing in a deleted directory.
    void TearDown() override {
        testhooks::xcon_reset();
        (void)!chdir(old_cwd.c_str());
        estack_clear(0);
        // With an error code remove_all reports a failure here instead of throwing, so an
        // incomplete cleanup does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The module name is stored inside the image and is independent of the file name; the tests
    // look modules up by the stored name.
    void write_image(const char* file, const char* module) {
        const std::vector<unsigned char> bytes = objfmt_wrap(module, objfmt_empty_image(module));
        std::ofstream out(dir + "/" + file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::string dir, windir, old_cwd;
    oset* set = nullptr;
};

TEST_F(TavlibTest, RelativeAndAbsolutePathsJoinTheModuleSet) {
    // Each row runs one builtin through a function pointer. The library name expected is the full
    // Windows path even when the path given was relative: alpha.to must be recorded as windir, a
    // backslash and alpha.to.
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
    // The file alpha.to does exist in the working directory, so the zero here comes from the
    // absent module set and not from the path.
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
    // This has to come before the harness is built, since loading a module through it provides a
    // module set.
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
    // Names are case-sensitive, so LK is not found. With verbose on, only the missing module
    // writes a line; a missing function in a module that exists stays silent.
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
    // Each lookup that kept a lock would raise the count, so repeating a successful one makes a
    // leak show up in the two checks below.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, Tavlib_have_function("lk", "f"));
    EXPECT_EQ(0, h.set->modules[m]->sinf[OSID_FSYM].lock);
    EXPECT_EQ(0, h.set->modules[m]->sinf[OSID_NAMES].lock);
    testhooks::tavlib_reset();
    testhooks::xcon_reset();
}


// Copies a null-terminated list into strings of its own. A null list and a list without entries
// both become an empty vector, so the tests do not tell them apart.
std::vector<std::string> list_of(char* const* items) {
    std::vector<std::string> out;
    if (items != nullptr)
        for (char* const* p = items; *p != nullptr; ++p) out.emplace_back(*p);
    return out;
}

// Directory order is not defined, so scan results are sorted before they are compared. The vector
// is taken by value and the caller's stays as it was.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(TavlibTime, Time2String) {
    // The zone is fixed because formats without the GMT: prefix may depend on it. The variable is
    // removed as well, since it would replace the default format in the rows with an empty or null
    // one.
    ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
    tzset();
    ASSERT_EQ(unsetenv("VRK_DATETIME_FMT"), 0);
    struct Case {
        int32_t time;
        const char* format;
        const char* text;
    };
    // The formats x and i give the raw number, in hexadecimal and decimal, so -1 becomes ffffffff
    // or -1. Other formats go by the calendar: 2 * 86400 seconds is January 3, hence 03, and 13 *
    // 3600 + 5 is five seconds past one in the afternoon.
    const Case cases[] = {
        {0, "x", "00000000"},
        {0, "i", "0"},
        {-1, "x", "ffffffff"},
        {-1, "i", "-1"},
        {0x7fffffff, "x", "7fffffff"},
        {5 * 3600, "GMT:%H", "05"},
        {0, "GMT:%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00"},
        {86400 * 2, "%d", "03"},
        {0, "GMT:i", "0"},
        // Neither format nor variable: the long date and the time.
        {0, "", "Thursday, January 01, 1970 12:00:00 AM"},
        {0, "GMT:", "Thursday, January 01, 1970 12:00:00 AM"},
        {13 * 3600 + 5, nullptr, "Thursday, January 01, 1970 01:00:05 PM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format != nullptr ? c.format : "(null)");
        EXPECT_STREQ(Tavlib_time2string(c.time, c.format), c.text);
    }
    // An empty format takes the variable.
    ASSERT_EQ(setenv("VRK_DATETIME_FMT", "%Y", 1), 0);
    EXPECT_STREQ(Tavlib_time2string(0, ""), "1970");
    EXPECT_STREQ(Tavlib_time2string(0, "GMT:"), "1970");
    // A format given by the caller wins over the variable, which still holds %Y here: the answer
    // is the month and not the year.
    EXPECT_STREQ(Tavlib_time2string(0, "%m"), "01");
    unsetenv("VRK_DATETIME_FMT");
    // A text far beyond the buffer is refused, not cut.
    errno = 0;
    // The format is 4,094 characters long, but each %A becomes Thursday, so the text would have
    // 4,090 + 16 = 4,106. The length that matters is that of the expanded text.
    EXPECT_STREQ(Tavlib_time2string(0, std::string(4090, 'A').append("%A%A").c_str()), "");
    EXPECT_EQ(errno, EINVAL);

    // One day and ten seconds after the epoch: 86400 + 10.
    EXPECT_EQ(Tavlib_string2time("1970-01-02T00:00:10Z"), 86410);
    const int32_t now = Tavlib_get_time();
    // The two clocks are read one after the other, so a difference of up to two seconds is
    // accepted.
    EXPECT_LE(std::abs(now - static_cast<int32_t>(time(nullptr))), 2);
    EXPECT_GE(Tavlib_get_time_ms(), 0);
    // The value stays below the 86,400,000 milliseconds of one day, so it cannot be used as a time
    // since the epoch.
    EXPECT_LT(Tavlib_get_time_ms(), 86400000);
}

TEST(TavlibErrors, ErrnoAndItsText) {
    errno = ENOENT;
    EXPECT_EQ(Tavlib_get_errno(), ENOENT);
    EXPECT_STREQ(Tavlib_get_errtxt(EACCES), strerror(EACCES));
    // A number without a text of its own falls back to the current errno. It is set anew in each
    // round, because the calls of the round before may have changed it.
    for (int32_t bad : {0, -5, 100000}) {
        errno = EEXIST;
        EXPECT_STREQ(Tavlib_get_errtxt(bad), strerror(EEXIST)) << bad;
    }
}

// A scratch directory: a.txt, b.log, c.txt, sub/, link.txt -> a.txt.
class TavlibFiles : public ::testing::Test {
protected:
    // The times of a.txt are set last, since writing to the file would change them again. The
    // access time 1000 and modification time 2000 differ, so a builtin that mixed them up would be
    // noticed. The link's target is relative and resolves inside the scratch directory.
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "tavlibf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        ASSERT_EQ(host_to_windows(dir.c_str(), windir), 0);
        std::ofstream(dir + "/a.txt") << "12345";
        std::ofstream(dir + "/b.log") << "";
        std::ofstream(dir + "/c.txt") << "x";
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("a.txt", (dir + "/link.txt").c_str()), 0);
        utimbuf t{1000, 2000};
        ASSERT_EQ(utime((dir + "/a.txt").c_str(), &t), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string w(const char* name) const { return windir + "\\" + name; }
    std::string dir, windir;
};

TEST_F(TavlibFiles, FileInformation) {
    const std::string a = w("a.txt");
    EXPECT_EQ(Tavlib_file_mtime(a.c_str()), 2000);
    EXPECT_EQ(Tavlib_file_atime(a.c_str()), 1000);
    EXPECT_EQ(Tavlib_file_size(a.c_str()), 5);
    EXPECT_STREQ(Tavlib_file_size_str(a.c_str()), "5");
    // The bits under 0xF000 are the file type, and 0x8000 is a regular file. The permission bits
    // are left out because they depend on the umask.
    EXPECT_EQ(Tavlib_file_mode(a.c_str()) & 0xF000, 0x8000);
    host_passwd pw;
    // A user id without a passwd entry, as in some containers, makes the expected owner empty, and
    // the builtin must then give an empty text too.
    const std::string owner = host_passwd_by_uid(getuid(), pw) ? pw.name : "";
    std::string group;
    host_group_name(getgid(), group);
    EXPECT_EQ(Tavlib_file_owner(a.c_str()), owner);
    EXPECT_EQ(Tavlib_file_group(a.c_str()), group);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/a.txt").c_str(), &st), 0);
    // The fields are mode in decimal, link count, owner, group, size and modification time,
    // separated by single spaces.
    EXPECT_EQ(Tavlib_file_info(a.c_str()),
              std::to_string(st.st_mode) + " 1 " + owner + " " + group + " 5 2000");
    const std::string missing = w("missing");
    // For a missing file the numeric builtins answer -1 and the text ones an empty string, except
    // the size text, which is the number -1 written out.
    EXPECT_EQ(Tavlib_file_mtime(missing.c_str()), -1);
    EXPECT_EQ(Tavlib_file_atime(missing.c_str()), -1);
    EXPECT_EQ(Tavlib_file_size(missing.c_str()), -1);
    EXPECT_STREQ(Tavlib_file_size_str(missing.c_str()), "-1");
    EXPECT_EQ(Tavlib_file_mode(missing.c_str()), -1);
    EXPECT_STREQ(Tavlib_file_owner(missing.c_str()), "");
    EXPECT_STREQ(Tavlib_file_info(missing.c_str()), "");

    // The local scratch directory is a fixed drive, also through a name that does not exist yet.
    EXPECT_EQ(Tavlib_is_local_file(a.c_str()), 3);
    EXPECT_EQ(Tavlib_is_local_file(w("new\\deeper\\file").c_str()), 3);
    Tavlib_NFS_sync(a.c_str());
    Tavlib_NFS_sync(missing.c_str());
    EXPECT_EQ(std::strlen(Tavlib_host_id()), 8u);
    char expect[16];
    // On a 64-bit system a negative host id would be sign-extended to 16 digits. The cast to 32
    // bits keeps it at the eight digits the builtin gives.
    snprintf(expect, sizeof expect, "%08lx", static_cast<unsigned long>(static_cast<uint32_t>(gethostid())));
    EXPECT_STREQ(Tavlib_host_id(), expect);
}

TEST_F(TavlibFiles, DirectoryScans) {
    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    };
    // The pattern is a regular expression searched for anywhere in the name, so a single dot
    // matches every name, while ^s matches only sub.
    const Case cases[] = {
        {"\\.txt$", {"a.txt", "c.txt", "link.txt"}},
        {".", {"a.txt", "b.log", "c.txt", "link.txt", "sub"}},  // "." and ".." never
        {"^zzz", {}},
        {"^s", {"sub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(sorted(list_of(Tavlib_scan_dir(windir.c_str(), c.pattern))), c.names);
    }
    // The broken pattern may write a complaint; it is captured and dropped to keep the test output
    // clear.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(list_of(Tavlib_scan_dir(windir.c_str(), "(")).empty());  // does not compile
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(list_of(Tavlib_scan_dir(w("missing").c_str(), ".")).empty());
    EXPECT_TRUE(list_of(Tavlib_scan_dir(w("a.txt").c_str(), ".")).empty());

    // Information per entry: mode, links, owner, group, size, modification time, name.
    const auto fields = [](const std::string& entry) {
        int mode = 0, links = 0;
        long long size = 0;
        int mtime = 0;
        char owner[256] = "", group[256] = "", name[256] = "";
        // Owner and group may be empty in a container: read them positionally.
        std::vector<std::string> parts;
        size_t start = 0;
        // The loop runs one step past the end so that the last field is stored too. Adjacent
        // spaces give empty fields: with no owner and group, 33188 1, three spaces, then 5 2000
        // a.txt still splits into seven parts with the size at index 4.
        for (size_t i = 0; i <= entry.size(); ++i) {
            if (i == entry.size() || entry[i] == ' ') {
                parts.push_back(entry.substr(start, i - start));
                start = i + 1;
            }
        }
        EXPECT_EQ(parts.size(), 7u) << entry;
        // Leaving here keeps the conversions below away from fields that are not there. The 0LL
        // and the empty string matter, because both returns of the lambda must deduce the same
        // tuple type.
        if (parts.size() != 7) return std::make_tuple(0, 0LL, 0, std::string());
        mode = std::stoi(parts[0]);
        links = std::stoi(parts[1]);
        (void)links;
        (void)owner;
        (void)group;
        (void)name;
        size = std::stoll(parts[4]);
        mtime = std::stoi(parts[5]);
        return std::make_tuple(mode, size, mtime, parts[6]);
    };
    const std::vector<std::string> ext = list_of(Tavlib_scan_dir_ext(windir.c_str(), "^(a|link)\\.txt$"));
    ASSERT_EQ(ext.size(), 2u);
    for (const std::string& e : ext) {
        const auto [mode, size, mtime, name] = fields(e);
        EXPECT_EQ(mode & 0xF000, 0x8000) << e;  // the link followed
        // Both entries show the size and time of a.txt, since the link reports its target's
        // values.
        EXPECT_EQ(size, 5);
        EXPECT_EQ(mtime, 2000);
    }
    const std::vector<std::string> lext = list_of(Tavlib_lscan_dir_ext(windir.c_str(), "^link\\.txt$"));
    ASSERT_EQ(lext.size(), 1u);
    // The type 0xA000 is a symbolic link, where the scan that follows links gave 0x8000 for the
    // same name.
    EXPECT_EQ(std::get<0>(fields(lext[0])) & 0xF000, 0xA000);  // the link itself
    EXPECT_EQ(std::get<3>(fields(lext[0])), "link.txt");
    // A path that is no directory: one entry for the path itself, whatever the pattern.
    const std::vector<std::string> self = list_of(Tavlib_scan_dir_ext(w("a.txt").c_str(), "^zzz"));
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(std::get<3>(fields(self[0])), "a.txt");
    EXPECT_EQ(std::get<1>(fields(self[0])), 5);
    EXPECT_TRUE(list_of(Tavlib_scan_dir_ext(w("missing").c_str(), ".")).empty());
    EXPECT_TRUE(list_of(Tavlib_scan_dir_ext(windir.c_str(), "^zzz")).empty());
}

TEST(TavlibPaths, RelativePaths) {
    struct Case {
        const char* path;
        const char* base;
        const char* rel;
    };
    // Paths are compared by whole components: /a/bc/d and /a/bd/e share only /a, so the result
    // climbs two levels and goes down through bc/d. When nothing follows the climb, the slash at
    // the end stays, as in ../../. If either side does not start with a slash, the path comes back
    // unchanged.
    const Case cases[] = {
        {"/a/b", "/a/b", "."},
        {"/a/b/", "/a/b", "."},
        {"/a/b", "/a/b/", "."},
        {"/a/b/c", "/a/b", "c"},
        {"/a/b/c/d", "/a/b/", "c/d"},
        {"/a/b", "/a/b/c/d", "../../"},
        {"/a/x", "/a/b", "../x"},
        {"/ab", "/ac", "../ab"},
        {"/a/bc/d", "/a/bd/e", "../../bc/d"},
        {"/x/y", "/a/b/c", "../../../x/y"},
        {"/", "/a", "../"},
        {"rel/p", "/a", "rel/p"},
        {"/a/b", "rel", "/a/b"},
        {"C:\\a", "C:\\b", "C:\\a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " from " + c.base);
        EXPECT_STREQ(Tavlib_rpath(c.path, c.base), c.rel);
    }
    // Long paths are not cut.
    const std::string deep = "/r/" + std::string(2000, 'p');
    EXPECT_EQ(std::string(Tavlib_rpath(deep.c_str(), "/r")), std::string(2000, 'p'));

    ASSERT_EQ(setenv("VRKTEST_MAPDIR", "C:\\maps", 1), 0);
    // The variable is expanded and the forward slash turned into a backslash in the same call.
    EXPECT_STREQ(Tavlib_mapfilename("$VRKTEST_MAPDIR\\one/two"), "C:\\maps\\one\\two");
    unsetenv("VRKTEST_MAPDIR");
}

TEST(TavlibScanner, RulesScansAndTheirHandles) {
    testhooks::tavlib_reset();
    // Rules come in pairs of pattern and token name, ended by a null. Text matched by the rule
    // named ignore yields no token, so the spaces in "ab 12 c" do not appear among the results.
    const char* rules[] = {"[0-9]+", "num", "[a-z]+", "word", " +", "ignore", nullptr};
    const int32_t lexer = Tavlib_comp_rules(const_cast<char**>(rules));
    ASSERT_GT(lexer, 0);
    const int32_t scan = Tavlib_start_scan(lexer, "ab 12 c");
    ASSERT_GT(scan, 0);
    const char* expect[][2] = {{"word", "ab"}, {"num", "12"}, {"word", "c"}};
    for (const auto& e : expect) {
        EXPECT_STREQ(Tavlib_next_token(scan), e[0]);
        EXPECT_STREQ(Tavlib_token_text(scan), e[1]);
    }
    EXPECT_STREQ(Tavlib_next_token(scan), "");
    // Two scans on one set of rules exist side by side; ending the first leaves the second to be
    // ended by Tavlib_del_rules.
    const int32_t second = Tavlib_start_scan(lexer, "9");
    Tavlib_end_scan(scan);
    EXPECT_STREQ(Tavlib_next_token(scan), "");  // ended
    // Destroying the rules ends their scans; unknown handles are refused.
    Tavlib_del_rules(lexer);
    // This scan has not been read yet and its text 9 would give num, so the empty answer shows
    // that it ended together with its rules.
    EXPECT_STREQ(Tavlib_next_token(second), "");
    EXPECT_STREQ(Tavlib_token_text(second), "");
    EXPECT_EQ(Tavlib_start_scan(lexer, "1"), 0);
    for (int32_t bad : {0, -1, 12345}) {
        EXPECT_EQ(Tavlib_start_scan(bad, "1"), 0);
        Tavlib_end_scan(bad);
        Tavlib_del_rules(bad);
    }
    // A pattern without a token name leaves the last pair incomplete, and the whole set is
    // refused.
    const char* odd[] = {"[0-9]+", nullptr};
    EXPECT_EQ(Tavlib_comp_rules(const_cast<char**>(odd)), 0);
    EXPECT_EQ(Tavlib_comp_rules(nullptr), 0);
    testhooks::tavlib_reset();
}

TEST(TavlibTrace, SwitchesReachTheExecutor) {
    exec_test_fresh_state();
    Tavlib_start_trace();
    EXPECT_EQ(Tavlib_trace_is_set(), 1);
    Tavlib_stop_trace();
    EXPECT_EQ(Tavlib_trace_is_set(), 0);
    Tavlib_set_trace_length(7);
    EXPECT_EQ(Tavlib_get_trace_length(), 7);
    Tavlib_start_dump();
    // Starting a dump does not turn this switch on: the answer is 0 even between start and stop.
    EXPECT_EQ(Tavlib_dump_is_set(), 0);
    Tavlib_stop_dump();
    EXPECT_EQ(Tavlib_mtx_dump(0, "x"), 1);
    Tavlib_trace_abort();
    EXPECT_EQ(ccall_abort_requested, 1);
    // The abort request is a global flag, so it is cleared by hand before other code can run into
    // it.
    ccall_abort_requested = 0;
    // The profile calls have no result to check; they only have to return.
    Tavlib_start_profile(0);
    Tavlib_stop_profile();
    Tavlib_dump_profile(4711, 0);  // no such stream: nothing
    Tavlib_clear_profile();
    exec_test_fresh_state();
}

// The function kr builds its table itself, pushing each value before its key, which gives kw the
// text VALUE and a_1 the text x.
const char kForms[] = R"(.file "forms.tv"
.func f(a : integer, s : string, l : array of string) : table string -> integer
    fret
.endfunc
.func local g() : string
    fret    "x"
.endfunc
.func kr(tmpl : string) : string
.local t : table string -> string
    push    "VALUE"
    push    "kw"
    passign %t[]
    push    "x"
    push    "a_1"
    passign %t[]
    push    %tmpl
    push    %t
    ccall   tavlib:Tavlib_keyword_replace/2 -> string
    fret    $0
.endfunc
)";

TEST(TavlibModules, FormsListsAndLibraries) {
    testhooks::xcon_reset();
    exec_harness h{testing::TempDir()};
    calls_install();
    ASSERT_GE(h.load("forms", kForms), 0) << h.asm_errors;
    // The result type comes first and the parameters follow in their own parentheses, with table
    // and array types written as nested forms.
    EXPECT_STREQ(Tavlib_function_form("forms", "f"), "table(string,integer)(integer,string,array(string))");
    // A function declared local is found as well.
    EXPECT_STREQ(Tavlib_function_form("forms", "g"), "string()");
    EXPECT_STREQ(Tavlib_function_form("forms", "none"), "");
    EXPECT_STREQ(Tavlib_function_form("nomod", "f"), "");
    const std::vector<std::string> modules = list_of(Tavlib_get_modules());
    EXPECT_NE(std::find(modules.begin(), modules.end(), "forms"), modules.end());
    const std::vector<std::string> libs = list_of(Tavlib_get_libraries());
    ASSERT_FALSE(libs.empty());
    EXPECT_EQ(Tavlib_have_library(libs.back().c_str()), 1);
    EXPECT_EQ(Tavlib_have_library("C:\\no\\such.lib"), 0);
    // Only neighbours are compared, so this rules out a library listed twice in a row.
    for (size_t i = 1; i < libs.size(); ++i) EXPECT_NE(libs[i], libs[i - 1]);

    exec_trace_setup();
    EXPECT_EQ(Tavlib_start_ftrace("forms:f"), 1) << estack_top_message(0);
    EXPECT_EQ(Tavlib_ftrace_is_set("forms:f"), 1);
    // The list must hold exactly the one function that was started, in the same module:function
    // spelling.
    EXPECT_EQ(list_of(Tavlib_traced_funcs()), std::vector<std::string>{"forms:f"});
    Tavlib_stop_ftrace("forms:f");
    EXPECT_EQ(Tavlib_ftrace_is_set("forms:f"), 0);
    EXPECT_EQ(Tavlib_start_ftrace("nomod:f"), 0);
    testhooks::trace_reset();
}

TEST(TavlibKeywords, ReplacementTable) {
    testhooks::xcon_reset();
    exec_harness h{testing::TempDir()};
    calls_install();
    ASSERT_GE(h.load("forms", kForms), 0) << h.asm_errors;
    const std::string long_kw(200, 'k');
    struct Case {
        std::string tmpl;
        std::string out;
    };
    // A keyword ends at the first character that cannot belong to it, or at the closing brace; a
    // missing brace is tolerated, so %{kw still gives VALUE. An unknown keyword of 127 characters
    // is replaced by nothing, while one of 200 is left in the text as written.
    const Case cases[] = {
        {"plain", "plain"},
        {"100%% sure", "100% sure"},
        {"<%kw>", "<VALUE>"},
        {"<%{kw}text>", "<VALUEtext>"},
        {"%kw.%a_1!", "VALUE.x!"},
        {"[%missing]", "[]"},
        {"[%{missing}]", "[]"},
        {"a%-b", "a-b"},
        {"end%", "end"},
        {"%{kw", "VALUE"},
        {"%{}x", "x"},
        {"<%" + long_kw + ">", "<%" + long_kw + ">"},
        {"<%{" + long_kw + "}>", "<%{" + long_kw + "}>"},
        {"%" + std::string(127, 'z') + "|", "|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        char* out = nullptr;
        ASSERT_EQ(interp_call_by_name(h.mtx, BT_STRING, 0, &out, "forms", "kr", {interp_arg::string(c.tmpl.c_str())}),
                  1)
            << ::testing::PrintToString(exec_test_errors());
        EXPECT_EQ(std::string(out != nullptr ? out : "(null)"), c.out);
    }
    // No table at all: keywords give nothing.
    EXPECT_STREQ(Tavlib_keyword_replace("a%kw%%", nullptr), "a%");
    dval number{};
    dval_set(&number, BT_INTEGER, INIT, MTXID_BAD, 3);
    // An integer cell is treated like no table at all.
    EXPECT_STREQ(Tavlib_keyword_replace("a%kw", &number), "a");
}

}  // namespace
