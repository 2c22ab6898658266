// The engine program's start-up: command lines against exit status and messages (the real
// program), and in-process runs for the database directory, the libraries and the closing of the
// session; the out-of-memory handler.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/path.h"
#include "platform/pref.h"
#include "platform/prod.h"
#include "platform/switch.h"
#include "runtime/estack.h"
#include "support/build_paths.h"
#include "support/calls_support.h"
#include "support/exec_test_util.h"
#include "support/test_files.h"
#include "tav/tavintr.h"
#include "tav/xcon.h"

namespace tavintr_test {

const char kModA[] = R"(.module m
.file "m.tv"
.func main() : integer
    fret    #3
.endfunc
.func str() : string
    push    "text"
    fret    $0
.endfunc
.func fail() : integer
    fcall   nowhere:f/0
    fret    $0
.endfunc
.func echo(n : integer, s : string) : integer
    ipush   %n
    fret    $0
.endfunc
)";

const char kModB[] = R"(.module m
.file "m2.tv"
.func main() : integer
    fret    #4
.endfunc
)";

const char kOther[] = R"(.module other
.file "other.tv"
.func main() : integer
    fret    #5
.endfunc
)";

const char kRepevent[] = R"(.module repevent
.file "repevent.tv"
.global db : string = "unset"
.func set_database(path : string)
    push    %path
    assign  @db
    pop
    fret
.endfunc
.func database() : string
    push    @db
    fret    $0
.endfunc
)";

// Exit status 7 when set_database received the expected path, else 1.
const char kProbe[] = R"(.module probe
.file "probe.tv"
.extern data repevent:db as DB
.func check(want : string) : integer
    push    @DB
    equal   %want
    jump.false bad
    fret    #7
bad: fret   #1
.endfunc
)";

// The engine's view of a host path (drive C: is the host root).
std::string engine_path(const std::string& host) {
    std::string out = "C:" + host;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

// The sessions the in-process runs of a case closed (counted_services()).
int g_closes = 0;

struct StartupFixture : testing::Test {
    std::string dir;
    std::string lib_a, lib_b;
    remove_on_exit cleanup;

    void SetUp() override {
        g_closes = 0;
        std::string templ = testing::TempDir() + "/tavintr_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ.data()));
        dir = templ;
        cleanup.reset(dir);
        while (dir.find("//") != std::string::npos) dir.replace(dir.find("//"), 2, "/");
        lib_a = build("a", {{"m", kModA}, {"repevent", kRepevent}, {"probe", kProbe}});
        lib_b = build("b", {{"m2", kModB}, {"other", kOther}});
        ASSERT_FALSE(lib_a.empty());
        ASSERT_FALSE(lib_b.empty());
    }
    // The engine's start-up ran in this process: what it set up (the module set, the executor's
    // handlers, the remote-call layer, the environment list, the preferences and the path case
    // mode they give, the switches read from its command line) goes, so that the next case starts the engine again.
    void TearDown() override {
        exec_test_fresh_state();
        testhooks::rfc_reset();
        testhooks::tavintr_reset();
        testhooks::env_reset();
        testhooks::pref_reset();
        testhooks::prod_reset();
        testhooks::path_reset();
        testhooks::switch_reset();
    }

    std::string build(const std::string& name, const std::vector<std::pair<std::string, const char*>>& listings) {
        std::string objects;
        for (const auto& [file, text] : listings) {
            std::ofstream(dir + "/" + file + ".tv") << text;
            const std::string cmd = std::string(VRK_BIN_DIR) + "/tavasm -o " + dir + "/" + file + ".to " + dir + "/" +
                                    file + ".tv";
            if (std::system(cmd.c_str()) != 0) return "";
            objects += " " + dir + "/" + file + ".to";
        }
        const std::string out = dir + "/" + name + ".a";
        if (std::system((std::string(VRK_BIN_DIR) + "/tavar -o " + out + objects).c_str()) != 0) return "";
        return out;
    }

    // Runs the real program; its exit status, standard error in *err.
    int run(const std::string& args, std::string* err) {
        const std::string errfile = dir + "/stderr.txt";
        const std::string cmd = "cd " + dir + " && " + std::string(VRK_BIN_DIR) + "/vrk_eng " + args + " >" + dir +
                                "/stdout.txt 2>" + errfile;
        const int rc = std::system(cmd.c_str());
        *err = read_file(errfile);
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
};

TEST_F(StartupFixture, CommandLineTable) {
    struct Case {
        std::string args;
        int status;
        std::vector<std::string> err;  // texts that standard error holds
    };
    const std::string a = "-l a.a";
    const Case cases[] = {
        {"", 1, {"Illegal command line argument(s)"}},
        {a + " m", 1, {"Illegal command line argument(s)"}},
        {a + " -d", 1, {"Switch 'd' requires a value!", "Illegal command line argument(s)"}},
        {a + " - -x f", 1, {"Tavrin execution failed", "unknown module name: -x"}},
        {a + " -x f", 1, {"unknown module name: -x"}},
        {a + " m main", 3, {}},
        {a + " m str", 0, {}},
        {a + " m echo 7 abc", 7, {}},
        {a + " m echo 7", 1, {"missing function arguments"}},
        {a + " m fail", 1, {"Tavrin execution failed"}},
        {"-esd abc " + a + " m main", 1, {"Illegal command line argument(s)"}},
        {"-esd 9 " + a + " m main", 1, {"Switch 'esd': descriptor 9 is not a socket", "Illegal command line argument(s)"}},
        {"-l nosuch.a m main", 1, {"Illegal command line argument(s)"}},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(c.status, run(c.args, &err)) << c.args << "\n" << err;
        for (const std::string& text : c.err)
            EXPECT_NE(std::string::npos, err.find(text)) << c.args << ": " << text << "\n" << err;
        if (c.err.empty() && c.status != 1) {
            EXPECT_EQ("", err) << c.args;
        }
    }
}

// A library cut short inside its last member still gives the modules before it; the damage is
// reported when the run misses the module it lost.
TEST_F(StartupFixture, LibraryCutShortKeepsItsFirstModules) {
    std::string bytes = read_file(lib_a);
    ASSERT_GT(bytes.size(), 100u);
    bytes.resize(bytes.size() - 40);  // inside "probe", the last member
    std::ofstream(dir + "/cut.a", std::ios::binary) << bytes;
    std::string err;
    EXPECT_EQ(3, run("-l cut.a m main", &err)) << err;
    EXPECT_EQ(1, run("-l cut.a probe check x", &err));
    EXPECT_NE(std::string::npos, err.find("does not contain Tavrin object code")) << err;
    EXPECT_NE(std::string::npos, err.find("unknown module name: probe")) << err;
}

TEST_F(StartupFixture, TraceSwitchTracesEveryCall) {
    std::string err;
    EXPECT_EQ(3, run("-t -l a.a m main", &err));
    EXPECT_NE(std::string::npos, err.find("calling m:main()")) << err;
    EXPECT_NE(std::string::npos, err.find("return from m:main(): int(3)")) << err;
    // Without the switch nothing is traced.
    EXPECT_EQ(3, run("-l a.a m main", &err));
    EXPECT_EQ("", err);
}

// In-process runs with counted services.
int counting_close() {
    ++g_closes;
    return 1;
}

tavintr_services counted_services() {
    tavintr_services s{};
    s.add_tvlib = [](const char* p) { return static_cast<int>(Tavlib_add_tvlib(p)); };
    s.add_slib = [](const char* p) { return static_cast<int>(Tavlib_add_slib(p)); };
    s.set_fd_limit = [](int n) { return static_cast<int>(Unix_set_fd_limit(n)); };
    s.dbs_close = counting_close;
    s.dbs_file_value = dbs_file_value;
    s.set_request_handler = rfc_set_request_handler;
    s.set_poll_hook = rfc_set_poll_hook;
    s.set_daemon_sock = rfc_set_daemon_sock;
    s.install_builtins = builtins_init;
    s.call = calls_rfc_services();
    return s;
}

int run_main(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const tavintr_services s = counted_services();
    return tavintr_main(static_cast<int>(words.size()), argv.data(), &s);
}

TEST_F(StartupFixture, LibrariesInCommandLineOrder) {
    EXPECT_EQ(3, run_main({"vrk_eng", "-l", engine_path(lib_a), "-l", engine_path(lib_b), "m", "main"}));
    char** libs = omgr_get_libraries(exec_get_objset(), mtx_open("tests/tavintr", __LINE__));
    ASSERT_NE(nullptr, libs);
    ASSERT_NE(nullptr, libs[0]);
    ASSERT_NE(nullptr, libs[1]);
    EXPECT_NE(nullptr, std::strstr(libs[0], "a.a"));
    EXPECT_NE(nullptr, std::strstr(libs[1], "b.a"));
    EXPECT_EQ(nullptr, libs[2]);
    EXPECT_EQ(exec_get_objset(), exec_get_objset());
    EXPECT_EQ(testhooks::rfc_request_handler(), exec_rfc_serve);
    EXPECT_EQ(1, g_closes);
}

TEST_F(StartupFixture, DaemonSocketIsHandedToTheRemoteCallLayer) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    EXPECT_EQ(3, run_main({"vrk_eng", "-esd", std::to_string(sv[0]), "-l", engine_path(lib_a), "m", "main"}));
    EXPECT_EQ(1, rfc_started_by_esd());
    EXPECT_EQ(sv[0], rfc_get_daemon_sock());
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST_F(StartupFixture, DatabaseDirectory) {
    const std::string db = dir + "/repo/db";
    ASSERT_EQ(0, system(("mkdir -p " + db).c_str()));
    std::ofstream(db + "/DBINFO") << "ORACLE_SID=x\n  DBPATH=/data/db2  \n";
    Env_Set("MSFILESOPEN", "12");
    // Given twice, the last directory is used.
    EXPECT_EQ(3, run_main({"vrk_eng", "-d", engine_path(dir + "/nowhere"), "-l", engine_path(lib_a), "-d",
                           engine_path(db), "m", "main"}));
    char* text = nullptr;
    ASSERT_EQ(1, interp_call_by_name(mtx_open("tests/tavintr", __LINE__), BT_STRING, 0, &text, "repevent", "database"));
    EXPECT_STREQ("/data/db2/db", text);
    struct stat st {};
    EXPECT_EQ(0, stat((dir + "/repo/temp").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0755u, st.st_mode & 0777u);
    ASSERT_NE(nullptr, Env_Get("TEMP"));
    EXPECT_EQ(engine_path(dir + "/repo/temp"), std::string(Env_Get("TEMP")));
    EXPECT_STREQ("12", Env_Get("MSFILESOPEN"));
    EXPECT_EQ(1, g_closes);
}

TEST_F(StartupFixture, DbPathSuffixRule) {
    struct Case {
        const char* value;
        const char* passed;
    };
    // One start per process: each case runs the real program, whose function checks the path.
    // No buffer limits the path.
    const std::string long_path = "/data/" + std::string(600, 'p');
    const std::string long_passed = long_path + "/db";
    for (const Case& c : {Case{"/x/db", "/x/db"}, Case{"/db", "/db/db"}, Case{"/data/db2", "/data/db2/db"},
                          Case{long_path.c_str(), long_passed.c_str()}}) {
        const std::string db = dir + "/r" + std::to_string(std::strlen(c.value)) + "/db";
        ASSERT_EQ(0, system(("mkdir -p " + db).c_str()));
        std::ofstream(db + "/DBINFO") << "DBPATH=" << c.value << "\n";
        std::string err;
        EXPECT_EQ(7, run("-l a.a -d '" + engine_path(db) + "' probe check " + c.passed, &err)) << c.value << "\n" << err;
        EXPECT_EQ("", err) << c.value;
    }
}

// What the database call reported is printed right after it; the start goes on.
TEST_F(StartupFixture, DatabaseCallErrorsArePrintedAtOnce) {
    const std::string db = dir + "/norepevent/db";
    ASSERT_EQ(0, system(("mkdir -p " + db).c_str()));
    std::ofstream(db + "/DBINFO") << "DBPATH=/data\n";
    std::string err;
    EXPECT_EQ(4, run("-l b.a -d '" + engine_path(db) + "' m main", &err));
    EXPECT_EQ("unknown module name: repevent\n", err);
}

TEST_F(StartupFixture, MissingDbinfoDoesNotCloseTheSession) {
    const std::string db = dir + "/empty/db";
    ASSERT_EQ(0, system(("mkdir -p " + db).c_str()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, run_main({"vrk_eng", "-l", engine_path(lib_a), "-d", engine_path(db), "m", "main"}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Cannot open DBINFO file (" + engine_path(db + "/DBINFO") + ")")) << err;
    EXPECT_EQ(0, g_closes);
}

// A start that fails for its database directory makes nothing: no "temp" beside the directory.
TEST_F(StartupFixture, FailedDatabaseDirectoryMakesNothing) {
    ASSERT_EQ(0, system(("mkdir -p " + dir + "/empty/db " + dir + "/nopath/db").c_str()));
    std::ofstream(dir + "/nopath/db/DBINFO") << "ORACLE_SID=x\n";
    struct Case {
        const char* sub;  // the -d directory below the test's folder
        const char* says;
    };
    for (const Case& c : {Case{"absent/db", "Cannot open DBINFO file"}, Case{"absent", "Cannot open DBINFO file"},
                          Case{"empty/db", "Cannot open DBINFO file"}, Case{"nopath/db", "Cannot get DBPATH"}}) {
        SCOPED_TRACE(c.sub);
        const std::string d = dir + "/" + c.sub;
        std::string err;
        EXPECT_EQ(1, run("-l a.a -d '" + engine_path(d) + "' m main", &err));
        EXPECT_NE(std::string::npos, err.find(c.says)) << err;
        const std::string parent = d.substr(0, d.find_last_of('/'));
        struct stat st {};
        EXPECT_NE(0, stat((parent + "/temp").c_str(), &st)) << parent;
    }
}

TEST_F(StartupFixture, FailingFunctionClosesTheSessionOnce) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, run_main({"vrk_eng", "-l", engine_path(lib_a), "m", "fail"}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Tavrin execution failed")) << err;
    EXPECT_EQ(1, g_closes);
}

// Out-of-memory handler with a scripted clock and sleep.
time_t g_now = 1000;
int g_first = 1;
std::vector<unsigned> g_sleeps;
time_t fake_clock() { return g_now; }
void fake_sleep(unsigned s) {
    g_sleeps.push_back(s);
    g_now += s;
}
int fake_first() { return g_first; }

// A heap that refuses every request of one size.
constexpr size_t kRefusedSize = 4093;
void* refuse_one_size(size_t size) { return size == kRefusedSize ? nullptr : std::malloc(size); }
const testhooks::mtx_heap kRefusingHeap = {refuse_one_size, std::realloc, std::free, [] {}};

// The engine's start-up installs its out-of-memory handler (which waits ten seconds and tries
// again); the reset after a start takes it back, so that the next case of a whole program run sees
// a refused request fail at once, as in a fresh process.
TEST_F(StartupFixture, TheResetTakesBackTheOutOfMemoryHandler) {
    EXPECT_EQ(3, run_main({"vrk_eng", "-l", engine_path(lib_a), "m", "main"}));
    TearDown();
    // Were the handler still there, it would wait on this clock, not the real one (and give up).
    testhooks::tavintr_set_oom_seams(fake_clock, fake_sleep, nullptr);
    g_sleeps.clear();
    const MTXID m = mtx_open("tests/tavintr", __LINE__);
    testing::internal::CaptureStderr();
    testhooks::mtx_set_heap(&kRefusingHeap);
    void* block = mtx_alloc(m, kRefusedSize);
    testhooks::mtx_set_heap(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, block);
    EXPECT_TRUE(g_sleeps.empty()) << g_sleeps.size() << " waits";
    EXPECT_EQ(std::string::npos, err.find("re-trying")) << err;
    mtx_destroy(m);
    testhooks::tavintr_reset();
    estack_clear(0);
}

TEST(TavintrOom, RetriesEveryTenSecondsThenGivesUp) {
    testhooks::tavintr_set_oom_seams(fake_clock, fake_sleep, fake_first);
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, tavintr_out_of_memory());
    g_first = 0;
    int retries = 0;
    while (tavintr_out_of_memory() == 1) ++retries;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(30, retries);  // 10 s apart, until more than 300 s have passed
    std::string expected = "Out of memory, re-trying...\n";
    for (int i = 0; i < retries; ++i) expected += "Re-trying...\n";
    expected += "Aborting...\n";
    EXPECT_EQ(expected, err);
    for (unsigned s : g_sleeps) EXPECT_EQ(10u, s);
    // A new sequence starts over.
    g_first = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, tavintr_out_of_memory());
    EXPECT_EQ("Out of memory, re-trying...\n", testing::internal::GetCapturedStderr());
    testhooks::tavintr_reset();
}

}  // namespace tavintr_test
