// The startup-service client against the stand-ins: the service found through the router
// (tools/router with a registered "vrk_ess" record), its dialogue with tools/essd (login and the
// stored-login fallback, validation, environment, start statuses and output, a silent service),
// and the remote-shell way against tools/rexecd with the single sign-on fallback.
#include "rfc/res.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/hostsys.h"
#include "platform/netapi.h"
#include "rfc/crfc.h"
#include "rfc/prodadm.h"
#include "rfc/sso.h"
#include "rfc/tavrfc.h"
#include "support/build_paths.h"
#include "support/esd_harness.h"
#include "support/rfc_harness.h"
#include "support/router_harness.h"
#include "support/test_files.h"

extern char** environ;

namespace res_test {

// A stand-in program that prints "PORT <n>" first; ended with SIGKILL.
class StandIn {
public:
    explicit StandIn(std::vector<std::string> words) {
        words.insert(words.begin(), std::string(VRK_BIN_DIR) + "/" + words.front());
        words.erase(words.begin() + 1);
        int out[2];
        // With O_CLOEXEC the child inherits neither pipe end as such; the copy that dup2 makes on
        // descriptor 1 loses the flag and stays open as its stdout.
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so words must stay unchanged until the
        // spawn is done.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // posix_spawn makes no PATH search, which is why the full path is needed. On failure pid_
        // goes back to -1, and both the read loop and the destructor then do nothing.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The wait goes on until a whole line is there, because a read may end inside the number:
        // "PORT 40" and "00\n" must not give port 40. Polling in steps of 200 ms lets the deadline
        // be checked even when nothing arrives.
        while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        unsigned p = 0;
        if (std::sscanf(line.c_str(), "PORT %u", &p) == 1) port_ = static_cast<unsigned short>(p);
    }
    // waitpid after SIGKILL reaps the child and makes sure it is gone before the next one starts.
    // The guard matters: kill with pid -1 would signal every process the user may signal.
    ~StandIn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same process a second time, so a StandIn has one owner.
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    unsigned short port() const { return port_; }

private:
    pid_t pid_ = -1;
    // Stays 0 when no port line was read.
    unsigned short port_ = 0;
};

// home_lookup is installed as a plain function and can hold no state, so SetUp hands it the
// sandbox's home through this global.
std::string g_home;
// Answers every lookup with the same account, whatever name or uid is asked for. This makes the
// client read .netrc from the sandbox and not from the real home.
int home_lookup(const char*, uid_t, host_passwd& out) {
    out.name = "tester";
    out.dir = g_home;
    out.uid = 0;
    return 1;
}

// The router, a registered startup service for "esshost" and the client's state reset around
// each test.
class ResTest : public testing::Test {
protected:
    void SetUp() override {
        reset();
        g_home = box_.home();
        testhooks::hostsys_set_passwd_lookup(home_lookup);
        std::filesystem::create_directories(box_.home() + "/rec");
    }
    void TearDown() override {
        reset();
        testhooks::hostsys_reset();
        testhooks::netapi_reset();
        testhooks::res_set_limits(-1, -1, -1);
        testhooks::res_set_shell_port(0);
    }
    // This state belongs to the process, not to the fixture, so a test that replaces its router
    // midway must call this as well.
    static void reset() {
        testhooks::rfc_reset();
        testhooks::crfc_reset();
        testhooks::tavrfc_reset();
    }
    std::string home(const std::string& rel) const { return box_.home() + "/" + rel; }

    // Starts the router and a process registered as the service of "esshost" with the attributes.
    void registry(const std::vector<tavrfc_attr>& attrs) {
        // The router must run before the client can register with it. A second call in one test
        // needs client_ and router_ reset first, because the assignment builds the new router
        // before it destroys the old one.
        router_ = std::make_unique<routertest::Router>(home("router.err"));
        ASSERT_FALSE(router_->address().empty());
        tavrfc_record r;
        r.process = "vrk_ess";
        r.attrs = attrs;
        client_ = std::make_unique<routertest::Client>(r);
        ASSERT_TRUE(client_->registered());
    }
    // The service stand-in with the options, registered for "esshost" on 127.0.0.1.
    void service(std::vector<std::string> options) {
        // The program name and the log path go in front, so a test passes only the options that
        // follow them.
        options.insert(options.begin(), {"essd", "--record", home("rec/ess.log")});
        ess_ = std::make_unique<StandIn>(options);
        // The port has to be known before registry() runs, since the record carries it as
        // "essport".
        ASSERT_NE(0, ess_->port());
        port_text_ = std::to_string(ess_->port());
        registry({{"ComputerName", "esshost"}, {"host", "127.0.0.1"}, {"essport", port_text_.c_str()}});
    }
    // Reads the log anew at each call, because the service goes on writing to it during a test.
    std::string record() { return read_file(home("rec/ess.log")); }

    // Members are destroyed in reverse order: the client goes before its router, and the sandbox
    // directory last, after the processes that write into it.
    rfctest::Sandbox box_;
    std::unique_ptr<StandIn> ess_;
    std::unique_ptr<routertest::Router> router_;
    std::unique_ptr<routertest::Client> client_;
    std::string port_text_;
};

TEST_F(ResTest, RecordsFoundThroughTheRouter) {
    service({});
    EXPECT_EQ(1, res_CheckEss("esshost"));
    EXPECT_EQ(1, res_CheckEss("ESSHOST"));  // names without case
    EXPECT_EQ(1, res_CheckEss("127.0.0.1"));  // the "host" attribute matches too
    // 1 means a record was found for the host, 2 that there is none.
    EXPECT_EQ(2, res_CheckEss("otherhost"));
    char name[RES_HOST_MAX];
    unsigned short port = 0;
    ASSERT_EQ(1, res_GetEssInfo("esshost", name, sizeof name, &port));
    EXPECT_STREQ("127.0.0.1", name);
    EXPECT_EQ(ess_->port(), port);
    char small[4];
    EXPECT_EQ(0, res_GetEssInfo("esshost", small, sizeof small, nullptr));
    // No record: 3, whatever is asked.
    char password[32] = "pw";
    EXPECT_EQ(3, res_ValidateDbDir(RES_WAY_ESS, "otherhost", "tester", password, sizeof password, "/x", nullptr));
    EXPECT_EQ(3, res_StartEngine(RES_WAY_ESS, "otherhost", "tester", password, sizeof password, "vrk_eng", nullptr));
    // Way 7 gets the same 3 although "esshost" has a record.
    EXPECT_EQ(3, res_StartEngine(7, "esshost", "tester", password, sizeof password, "vrk_eng", nullptr));
    // The client's connection to the router was its own and is gone again.
    EXPECT_EQ(0, tavrfc_router_connected());
}

TEST_F(ResTest, RecordWithoutPortOrHostCountsAsNone) {
    registry({{"ComputerName", "esshost"}, {"essport", "4000"}});
    EXPECT_EQ(2, res_CheckEss("esshost"));
    // The client leaves first, then its router, then the process state is cleared, so the second
    // record is looked up through the new router alone.
    client_.reset();
    router_.reset();
    reset();
    registry({{"ComputerName", "esshost"}, {"other", "x"}});
    EXPECT_EQ(2, res_CheckEss("esshost"));
}

TEST_F(ResTest, LoginRefusedThenTheStoredLogin) {
    service({"--user", "alice", "--password", "secret"});
    char password[32] = "wrong";
    // There is no .netrc yet, so the refusal stands as 7 and the buffer keeps the caller's text.
    EXPECT_EQ(7, res_ValidateDbDir(RES_WAY_ESS, "esshost", "alice", password, sizeof password, box_.home().c_str(),
                                   nullptr));
    EXPECT_STREQ("wrong", password);
    // The user's stored login for the host is accepted: its password goes to the caller.
    std::ofstream(home(".netrc")) << "machine esshost login alice password secret\n";
    std::filesystem::create_directories(home("repo/db"));
    EXPECT_EQ(0, res_ValidateDbDir(RES_WAY_ESS, "esshost", "alice", password, sizeof password,
                                   home("repo").c_str(), nullptr));
    EXPECT_STREQ("secret", password);
    // A buffer too small for it keeps what it had; the login still counts.
    char tiny[4] = "no";
    EXPECT_EQ(0, res_ValidateDbDir(RES_WAY_ESS, "esshost", "alice", tiny, sizeof tiny, home("repo").c_str(), nullptr));
    EXPECT_STREQ("no", tiny);
    // A stored login that is refused too leaves the first answer.
    std::ofstream(home(".netrc")) << "machine esshost login alice password other\n";
    // The earlier success left "secret" in the buffer, which would log in directly; the wrong
    // password is needed again to reach the stored login.
    std::snprintf(password, sizeof password, "wrong");
    EXPECT_EQ(7, res_ValidateDbDir(RES_WAY_ESS, "esshost", "alice", password, sizeof password,
                                   home("repo").c_str(), nullptr));
    // The caller's password is tried first and the stored one only after its refusal.
    EXPECT_NE(std::string::npos, record().find("login alice wrong\nlogin alice secret\n"));
}

TEST_F(ResTest, ValidationAppendsDbOnlyWhenMissing) {
    service({});
    std::filesystem::create_directories(home("repo/db"));
    char password[32] = "pw";
    struct Case {
        std::string directory;
        std::string sent;
        int result;
    };
    // "/db" is added unless the last path component is exactly "db": "repo/" gives "repo/db"
    // without a double slash, while "repo/dbx" still becomes "repo/dbx/db". A directory that does
    // not exist gives 8.
    const Case cases[] = {
        {home("repo"), home("repo/db"), 0},
        {home("repo/db"), home("repo/db"), 0},
        {home("repo") + "/", home("repo/db"), 0},
        {home("none"), home("none/db"), 8},
        {home("repo/dbx"), home("repo/dbx/db"), 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        EXPECT_EQ(c.result, res_ValidateDbDir(RES_WAY_DECIDE, "esshost", "tester", password, sizeof password,
                                              c.directory.c_str(), nullptr));
        EXPECT_NE(std::string::npos, record().find("validate " + c.sent + "\n"));
    }
}

TEST_F(ResTest, StartStatusesEnvironmentAndOutput) {
    struct Case {
        std::vector<std::string> options;
        int result;
        const char* output;
    };
    // Start status 1 is turned into 10, while 5 comes back unchanged. The validation and setenv
    // statuses in the fourth case do not stop the start, but a login status of 4 ends the dialogue
    // and is returned itself.
    const Case cases[] = {
        {{"--output", "engine up\n"}, 0, "started: vrk_eng -x\nA=1\nB=two words\nengine up\n"},
        {{"--start-status", "1"}, 10, ""},
        {{"--start-status", "5"}, 5, ""},
        {{"--validate-status", "1", "--setenv-status", "9"}, 0, "started: vrk_eng -x\nA=1\nB=two words\n"},
        {{"--login-status", "4"}, 4, ""},
    };
    const char* const env[] = {"A=1", "VRK_HOME=/opt/vrk", "B=two words", nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        client_.reset();
        router_.reset();
        ess_.reset();
        reset();
        // Each case starts a new log, so lines of an earlier case cannot satisfy the searches
        // below.
        std::filesystem::remove(home("rec/ess.log"));
        service(c.options);
        char password[32] = "pw";
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, res_StartEngine(RES_WAY_ESS, "esshost", "tester", password, sizeof password,
                                            "vrk_eng -x", env));
        EXPECT_EQ(c.output, testing::internal::GetCapturedStdout());
        // VRK_HOME is never passed.
        EXPECT_EQ(std::string::npos, record().find("VRK_HOME"));
        // After a failed login neither setenv nor start is sent. Otherwise the three lines must
        // follow each other directly, which also proves the list's order and that nothing was sent
        // in place of VRK_HOME.
        if (c.result != 4) {
            EXPECT_NE(std::string::npos, record().find("setenv A=1\nsetenv B=two words\nstart vrk_eng -x\n"));
        }
    }
}

TEST_F(ResTest, SilentServiceCostsOneDeadline) {
    service({"--silent"});
    testhooks::res_set_limits(-1, 300, 300);
    char password[32] = "pw";
    const timebound::Bound late = timebound::probe_spawn(4700);
    const auto start = timebound::clock::now();
    EXPECT_EQ(5, res_StartEngine(RES_WAY_ESS, "esshost", "tester", password, sizeof password, "vrk_eng", nullptr));
    // The whole call has to fit in a single 300 ms limit plus the allowance taken just before;
    // waits that each ran their own limit would add up.
    EXPECT_LE(timebound::ms_since(start), 300 + late.limit_ms) << "beyond one deadline: " << late;
    // Nobody listening: a communication failure too.
    EXPECT_EQ(5, res_EssConnect(1, "127.0.0.1", "tester", "pw", nullptr));
    // A name that cannot be resolved gives 3, unlike the 5 of a host that resolves but does not
    // answer. The .invalid domain is reserved and never resolves.
    EXPECT_EQ(3, res_EssConnect(ess_->port(), "no-such-host.invalid", "tester", "pw", nullptr));
}

// The remote shell: validation with the login check and both directories, a start with its output,
// and a start through the change-user account once single sign-on accepts the credential text.
TEST_F(ResTest, RemoteShellWay) {
    std::filesystem::create_directories(home("host"));
    std::filesystem::create_directories(home("rlog"));
    StandIn rexecd({"rexecd", "--user", "tester", "--password", "pw", "--tmp", home("host"), "--log", home("rlog"),
                    "--idle", "60"});
    ASSERT_NE(0, rexecd.port());
    testhooks::res_set_shell_port(rexecd.port());
    testhooks::netapi_set_timeout_ms(5000);
    // A service elsewhere: 127.0.0.1 itself has none, so it is served through the remote shell.
    registry({{"ComputerName", "otherhost"}, {"host", "otherhost.invalid"}, {"essport", "1"}});
    // The answer 2 is what makes RES_WAY_DECIDE take the remote shell in the cases below.
    EXPECT_EQ(2, res_CheckEss("127.0.0.1"));
    std::filesystem::create_directories(home("repo/db"));

    char password[32] = "pw";
    struct Case {
        const char* user;
        const char* password;
        std::string directory;
        std::string second;
        int result;
    };
    // An empty second directory is not checked. A missing first directory gives 8, a missing
    // second one 9, and a refused login 7 although both directories exist.
    const Case cases[] = {
        {"tester", "pw", home("repo"), home("repo"), 0},
        {"tester", "pw", home("repo"), "", 0},
        {"tester", "pw", home("none"), home("repo"), 8},
        {"tester", "pw", home("repo"), home("none"), 9},
        {"tester", "wrong", home("repo"), home("repo"), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory + " " + c.second + " " + c.password);
        // The buffer is filled anew for each case, since a call may write a stored password into
        // it.
        std::snprintf(password, sizeof password, "%s", c.password);
        EXPECT_EQ(c.result, res_ValidateDbDir(RES_WAY_DECIDE, "127.0.0.1", c.user, password, sizeof password,
                                              c.directory.c_str(), c.second.c_str()));
    }
    EXPECT_EQ(3, res_ValidateDbDir(RES_WAY_SHELL, "no-such-host.invalid", "tester", password, sizeof password,
                                   home("repo").c_str(), nullptr));

    const char* const env[] = {"A=1", "VRK_HOME=/opt/vrk", nullptr};
    std::snprintf(password, sizeof password, "pw");
    testing::internal::CaptureStdout();
    // The command is expanded by the remote shell, so $A turns into 1 only if the variable was
    // exported before the command ran.
    EXPECT_EQ(0, res_StartEngine(RES_WAY_SHELL, "127.0.0.1", "tester", password, sizeof password,
                                 "echo engine $A $VRK_HOME", env));
    // The list's VRK_HOME is not exported (the remote shell has its own).
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find("engine 1")) << out;
    EXPECT_EQ(std::string::npos, out.find("/opt/vrk")) << out;

    // A refused login falls back to the change-user account once single sign-on accepts the text.
    esdtest::install_helper(box_.home());
    setenv("VRKJAVA_SSO_ACCEPT", "ticket", 1);
    std::snprintf(password, sizeof password, "ticket");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // "ticket" is refused as a login but accepted by single sign-on. No change-user account has
    // been saved yet, so the start ends with 5 and the two messages.
    EXPECT_EQ(5, res_StartEngine(RES_WAY_SHELL, "127.0.0.1", "tester", password, sizeof password, "echo x", nullptr));
    // The text is not needed, but the capture must be ended: googletest allows only one stdout
    // capture at a time.
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Kso Dunmarre Ferrow startup information not found (2)\n")) << err;
    EXPECT_NE(std::string::npos, err.find("Please check Kso Dunmarre Ferrow zbuser information\n")) << err;
    // Saves the login that rexecd accepts; the same start then succeeds through this account.
    ASSERT_EQ(1, prodadm_SaveChangeUserInfo("tester", "pw"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, res_StartEngine(RES_WAY_SHELL, "127.0.0.1", "tester", password, sizeof password, "echo as changed",
                                 nullptr));
    EXPECT_EQ("as changed\n", testing::internal::GetCapturedStdout());
    // Single sign-on refuses: the account is not tried.
    std::snprintf(password, sizeof password, "other");
    testing::internal::CaptureStderr();
    // The saved account would work, so the 5 shows that it is used only after single sign-on has
    // accepted the text.
    EXPECT_EQ(5, res_StartEngine(RES_WAY_SHELL, "127.0.0.1", "tester", password, sizeof password, "echo x", nullptr));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Please check"));
    unsetenv("VRKJAVA_SSO_ACCEPT");
}

}  // namespace res_test
