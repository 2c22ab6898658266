/*
 * Exercises the Net_ calls, first those that need no server (scrambling, the password table,
 * ports, names, .netrc) and then those that log in and run commands over a socket. For the second
 * group the fixture spawns a rexecd child, waits for the port it prints and passes that port to
 * the calls. A test judges a call by its result and errno, and often also by the files the child
 * leaves in its log directory. The library keeps state between calls, such as stored passwords and
 * known shells, so the fixture resets it before and after each test.
 */
#include "platform/netapi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/hostsys.h"
#include "platform/env.h"
#include "support/build_paths.h"
#include "support/test_files.h"

// Handed to posix_spawn so that the child runs with the environment of the test process. POSIX
// leaves the declaration of this variable to the program.
extern char** environ;

namespace {

const char kHost[] = "127.0.0.1";
const char kUser[] = "tester";
const char kPassword[] = "pw";

// A std::string may not be built from a null pointer. With this a call that returns null fails a
// comparison with a readable text instead of ending the run.
std::string str(const char* s) { return s == nullptr ? "<null>" : s; }

// A directory that cannot be opened gives the same empty list as an empty one. The order is that
// of readdir, so callers may not rely on it.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// The stand-in remote host (tools/rexecd) on 127.0.0.1 with a port of the system's choosing.
class StandIn {
public:
    // Also covers a test that ends early. After TearDown has called stop() this second call finds
    // pid_ at -1 and does nothing.
    ~StandIn() { stop(); }

    // Returns once the child has printed its port, so a test can connect right away. The ASSERT
    // macros leave the function without a value, which is why it is void and hands the port over
    // in port_.
    void start(const std::string& host_dir, const std::string& log_dir, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {std::string(VRK_BIN_DIR) + "/rexecd", "--user", kUser, "--password",
                                         kPassword, "--tmp", host_dir, "--log", log_dir, "--idle", "60"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The pointers lead into the strings of args, so args may not change from here until the
        // spawn. The closing null pointer marks the end of the list for the child.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        // Both ends are closed in the child at exec. The copy that adddup2 puts on descriptor 1
        // does not carry the flag and stays open as the child's standard output.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The child must hold the last write end. If it dies before it reports, read then returns
        // 0 and the test fails at once instead of waiting for the poll to run out.
        close(out[1]);
        ASSERT_EQ(rc, 0) << "cannot start " << argv[0];

        std::string line;
        // A pipe may deliver the line in pieces, so reading goes on until the newline is there.
        // The ten seconds apply to each wait, not to the whole loop.
        while (line.find('\n') == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            ASSERT_GT(poll(&p, 1, 10000), 0) << "the stand-in did not report its port";
            char buf[64];
            const ssize_t n = read(out[0], buf, sizeof buf);
            ASSERT_GT(n, 0);
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        unsigned p = 0;
        ASSERT_EQ(sscanf(line.c_str(), "PORT %u", &p), 1) << line;
        port_ = static_cast<unsigned short>(p);
    }

    // Waits until the process is gone, so it writes no more log files once this returns. Clearing
    // pid_ makes further calls harmless, keeps a reaped process number from being signalled, and
    // leaves the object ready for another start().
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    unsigned short port() const { return port_; }

private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::netapi_reset();
        testhooks::hostsys_reset();
        // mkdtemp writes the chosen name over the six X characters, so it needs this writable
        // string and not a literal.
        std::string templ = testing::TempDir() + "netapi_XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        // The two directories are apart so that files left by remote commands and log files can be
        // listed without mixing them up.
        host_dir_ = dir_ + "/host";
        log_dir_ = dir_ + "/log";
        ASSERT_EQ(mkdir(host_dir_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(log_dir_.c_str(), 0700), 0);
    }
    void TearDown() override {
        server_.stop();
        testhooks::netapi_reset();
        testhooks::hostsys_reset();
        // The quotes keep a blank in the temporary path from splitting it into two arguments for
        // rm.
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }

    void start(const std::vector<std::string>& extra = {}) {
        server_.start(host_dir_, log_dir_, extra);
        port_ = server_.port();
    }

    // Runs a command to its end: its output and exit status.
    void run(const char* command, const char* const* env, const char* const* exclusions, std::string& output,
             int& status) {
        Net_Job* job = nullptr;
        ASSERT_EQ(Net_Execute(&job, kHost, kUser, kPassword, port_, command, env, exclusions), 1);
        ASSERT_NE(job, nullptr);
        char buf[7];  // small on purpose: output arrives in several reads
        output.clear();
        // Net_Read leaves room for a zero byte, so a 7-byte buffer yields at most 6 bytes a call:
        // "hello\n" fits one read, a line of 19 bytes needs at least four. The loop ends on 0 as
        // well as on a negative result.
        for (int n; (n = Net_Read(job, buf, sizeof buf)) > 0;) {
            ASSERT_LE(n, 6);
            ASSERT_EQ(buf[n], '\0');
            output.append(buf, static_cast<size_t>(n));
        }
        // Success frees the caller of the job: the call sets the pointer to null through its
        // address, so nothing is left to close here.
        status = Net_GetExitStatus(&job);
        EXPECT_EQ(job, nullptr);
    }

    // The bytes the stand-in received on the connection that carried the text.
    std::string stream_with(const std::string& text) {
        // Gives the first match in an unspecified order, so the text should occur on one
        // connection alone. An empty result means that no log holds it.
        for (const std::string& name : list_dir(log_dir_)) {
            // The length test comes first because size() - 3 would wrap around for a shorter name
            // and make compare throw.
            if (name.size() < 3 || name.compare(name.size() - 3, 3, ".in") != 0) continue;
            const std::string bytes = read_file(log_dir_ + "/" + name);
            if (bytes.find(text) != std::string::npos) return bytes;
        }
        return std::string();
    }

    // Adds one for each log name that contains ".cmd". Tests compare the count before and after a
    // call: an unchanged count means the answer came without asking the host.
    int connections() {
        int n = 0;
        for (const std::string& name : list_dir(log_dir_)) n += name.find(".cmd") != std::string::npos;
        return n;
    }

    std::string dir_, host_dir_, log_dir_;
    StandIn server_;
    unsigned short port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Scrambling and the password table

TEST_F(NetTest, EncodeAndDecode) {
    // Traced with the sum given at the next test: "BG" is 16 * 71 + 66 - 81 = 1121, which is 97
    // modulo 256, "a". "DH" at position 1 is 1152 - 17 + 68 - 81 = 1122, 98, "b". "CC" at position
    // 2 is 1072 - 34 + 67 - 81 = 1024, the zero byte.
    const char* e = Net_Encode("ab");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "BGDHCC");  // "a", "b" and the terminating zero byte
    EXPECT_EQ(str(Net_Decode(e)), "ab");
    EXPECT_EQ(str(Net_Encode("")), "");
    // An empty text holds no pair for the zero byte, and this call reports that as null.
    // Net_DecodeInto takes the same input as an empty result.
    EXPECT_EQ(Net_Decode(""), nullptr);

    // Every printable character at every position of the cycle.
    std::string all;
    for (int c = 32; c < 127 && all.size() < NET_MAX_PLAIN; ++c) all += static_cast<char>(c);
    for (size_t start = 0; start + 8 <= all.size(); start += 8) {
        // substr stops at the end of the text, so the last piece has fewer than 20 characters. The
        // expected length is therefore worked out from plain.size(): 20 characters give 42
        // letters, two for each and two for the zero byte.
        const std::string plain = all.substr(start, 20);
        const std::string enc = str(Net_Encode(plain.c_str()));
        EXPECT_EQ(enc.size(), 2 * (plain.size() + 1));
        EXPECT_EQ(str(Net_Decode(enc.c_str())), plain);
    }
    // A result may be handed back in.
    EXPECT_EQ(str(Net_Decode(Net_Decode(Net_Encode(Net_Encode("x"))))), "x");
}

// Letters Net_Encode would not write still decode by the sum 16 * second - 17 * (i mod 8) + first
// - 'Q', modulo 256, up to the pair that gives the zero byte.
TEST_F(NetTest, DecodeAddsTheLettersOfAnyPair) {
    const struct {
        const char* encoded;
        const char* plain;
    } cases[] = {
        {"ZB", ")"},     // 16 * 'B' + 'Z' - 'Q' = 1065, 41 modulo 256 (or-ing the parts gives 0x19)
        {"ZBZC", ")("},  // position 1: 16 * 'C' - 17 + 'Z' - 'Q' = 1064, 40
        {"ZA", "\x19"},  // parts that do not overlap
        {"AAZB", ""},    // the first pair gives the zero byte: nothing after it counts
    };
    // The last case has to give an empty string and not null, which str() would turn into
    // "<null>". Its first pair is 16 * 65 + 65 - 81 = 1024, so 0 modulo 256.
    for (const auto& c : cases) EXPECT_EQ(str(Net_Decode(c.encoded)), c.plain) << c.encoded;
}

// Checks both sides of each limit: the longest text that is taken, and one character more, which
// is refused with null instead of being cut.
TEST_F(NetTest, ScramblingRefusesWhatDoesNotFit) {
    const std::string longest(NET_MAX_PLAIN, 'p');
    const char* e = Net_Encode(longest.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(strlen(e), 2 * (NET_MAX_PLAIN + 1));
    EXPECT_EQ(str(Net_Decode(e)), longest);
    // Cleared so that E2BIG below can come from this call and from no earlier one.
    errno = 0;
    EXPECT_EQ(Net_Encode((longest + "p").c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(Net_Decode(std::string(NET_MAX_ENCODED + 1, 'A').c_str()), nullptr);

    // Room for two characters and the zero byte: "ab" fits exactly, "abc" would need four bytes
    // and is refused.
    char small[3];
    EXPECT_EQ(Net_DecodeInto(Net_Encode("ab"), small, sizeof small), 1);
    EXPECT_STREQ(small, "ab");
    EXPECT_EQ(Net_DecodeInto(Net_Encode("abc"), small, sizeof small), 0);
    EXPECT_EQ(Net_DecodeInto("", small, sizeof small), 1);
    EXPECT_STREQ(small, "");
}

// The table has ten places, numbered 0 to 9. Texts are kept in scrambled form, so the test decodes
// them before comparing.
TEST_F(NetTest, PasswordTable) {
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(Net_AddPassword(("pw" + std::to_string(i)).c_str()), 1);
    }
    EXPECT_EQ(Net_AddPassword("one too many"), 0);
    // "BGDHCC" is well formed and short, so the refusal can come from the full table alone.
    EXPECT_EQ(Net_AddEncodedPassword("BGDHCC"), 0);
    EXPECT_EQ(str(Net_Decode(Net_GetEncodedPassword(0))), "pw0");
    EXPECT_EQ(str(Net_Decode(Net_GetEncodedPassword(9))), "pw9");
    EXPECT_EQ(Net_GetEncodedPassword(10), nullptr);
    EXPECT_EQ(Net_GetEncodedPassword(-1), nullptr);
    EXPECT_EQ(Net_ClearPasswords(), 1);
    EXPECT_EQ(Net_GetEncodedPassword(0), nullptr);
    // The table is empty again here, so this refusal is about the length. The next line shows that
    // exactly NET_MAX_ENCODED letters are taken.
    EXPECT_EQ(Net_AddEncodedPassword(std::string(NET_MAX_ENCODED + 1, 'A').c_str()), 0);
    EXPECT_EQ(Net_AddEncodedPassword(std::string(NET_MAX_ENCODED, 'A').c_str()), 1);
}

// An installed function answers in place of the built-in one for direct calls and for
// Net_AddPassword, which puts the plain text through the encoder before it stores it.
TEST_F(NetTest, ScramblerSlotsReplaceTheBuiltInOne) {
    Net_SetEncoder([](const char*) -> const char* { return "ENCODED"; });
    Net_SetDecoder([](const char*) -> const char* { return "decoded"; });
    EXPECT_STREQ(Net_Encode("x"), "ENCODED");
    EXPECT_STREQ(Net_Decode("x"), "decoded");
    ASSERT_EQ(Net_AddPassword("x"), 1);
    EXPECT_STREQ(Net_GetEncodedPassword(0), "ENCODED");
    // Null brings the built-in functions back. The last check needs this, as the replacement would
    // still answer "ENCODED".
    Net_SetEncoder(nullptr);
    Net_SetDecoder(nullptr);
    EXPECT_STREQ(Net_Encode("ab"), "BGDHCC");
}

// ---------------------------------------------------------------------------------------------
// Names, ports and .netrc

TEST_F(NetTest, PortsOfTheServices) {
    struct Case {
        const char* service;
        const char* protocol;
        int port;
    };
    // A port is known for a pair of service and protocol: "exec" has one with tcp and none with
    // udp. A null protocol counts as a mismatch, not as a wildcard.
    const Case cases[] = {
        {"exec", "tcp", 512}, {"shell", "tcp", 514}, {"exec", "udp", 0}, {"login", "tcp", 0}, {"shell", nullptr, 0},
    };
    for (const Case& c : cases) {
        // Cleared in every round, or the ENOENT of an earlier row could satisfy the check of a
        // later one.
        errno = 0;
        EXPECT_EQ(Net_GetPort(c.service, c.protocol), c.port) << c.service;
        if (c.port == 0) {
            EXPECT_EQ(errno, ENOENT) << c.service;
        }
    }
    // "turbo" comes from the system's service table, 0 when the table has none.
    const servent* turbo = getservbyname("turbo", "tcp");
    // s_port is an int that holds 16 bits in network order, so it is narrowed before ntohs turns
    // the bytes round.
    EXPECT_EQ(Net_GetPort("turbo", "tcp"), turbo != nullptr ? ntohs(static_cast<uint16_t>(turbo->s_port)) : 0);
}

// Names under .invalid are reserved and do not resolve, so these failures do not depend on the
// network the test runs in.
TEST_F(NetTest, HostAndUserNames) {
    EXPECT_EQ(str(Net_GetCanonicalHost("127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(Net_GetCanonicalHost("no-such-host.invalid"), nullptr);
    EXPECT_EQ(Net_CheckHost("127.0.0.1"), 1);
    EXPECT_EQ(Net_CheckHost("no-such-host.invalid"), 0);

    EXPECT_EQ(str(Net_GetUserName("bob")), "bob");
    EXPECT_EQ(Net_GetUserName(std::string(NET_MAX_NAME + 1, 'u').c_str()), nullptr);
    EXPECT_EQ(str(Net_GetUserName(std::string(NET_MAX_NAME, 'u').c_str())), std::string(NET_MAX_NAME, 'u'));
    // An empty name and a null one both stand for the local user. The account is not known here,
    // so the test asks that both give the same non-empty name.
    const std::string local = str(Net_GetUserName(""));
    EXPECT_FALSE(local.empty());
    EXPECT_EQ(str(Net_GetUserName(nullptr)), local);
    EXPECT_EQ(Net_CheckUser("127.0.0.1", "bob"), 1);
    EXPECT_EQ(Net_CheckUser("no-such-host.invalid", "bob"), 0);
}

TEST_F(NetTest, NetrcEntries) {
    // A lambda without captures can still reach a static variable. It is filled anew from dir_,
    // which differs from run to run.
    static std::string home;
    home = dir_;
    // Answers every lookup with the test directory as home, so the .netrc written below is read
    // and not that of the person who runs the tests.
    testhooks::hostsys_set_passwd_lookup([](const char*, uid_t, host_passwd& out) {
        out.name = "tester";
        out.dir = home;
        out.uid = 0;
        return 1;
    });
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it. The text mixes the case of keywords, spreads an entry over two
    // lines, has one CR LF ending and puts a default entry before and after the machines.
    std::ofstream(dir_ + "/.netrc") << "# a comment word is just skipped\n"
                                       "default login anon password guest\n"
                                       "MACHINE alpha.example Login alice\n"
                                       "\tPASSWORD secretA\n"
                                       "machine beta.example login bob password " +
                                           std::string(NET_MAX_NETRC_WORD + 1, 'x') +
                                           "\n"
                                           "machine gamma.example login carol\r\n"
                                           "default login late password lateword\n";
    struct Case {
        const char* host;
        const char* login;
        const char* password;
    };
    // A default entry fills in values until a machine has matched. For gamma.example the first
    // default sets anon and guest, the machine replaces the login with carol, and the later
    // default no longer counts, or the password would be lateword. For other.example the later
    // default replaces both values of the first.
    const Case cases[] = {
        {"ALPHA.example", "alice", "secretA"},  // host names without case
        {"beta.example", "bob", "guest"},       // the over-long password is not taken
        {"gamma.example", "carol", "guest"},
        {"other.example", "late", "lateword"},  // no machine matched: both defaults apply
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // A marker that does not occur in the file, so a value that was not written shows up in
        // the comparison.
        const char* login = "unset";
        const char* password = "unset";
        Net_ReadNetrc(c.host, &login, &password);
        EXPECT_EQ(str(login), c.login);
        EXPECT_EQ(str(password), c.password);
    }

    // Without a file the caller's variable keeps its value. The null argument shows that the
    // password need not be asked for.
    unlink((dir_ + "/.netrc").c_str());
    const char* login = "unset";
    Net_ReadNetrc("alpha.example", &login, nullptr);
    EXPECT_STREQ(login, "unset");
}

// ---------------------------------------------------------------------------------------------
// Against the stand-in host

TEST_F(NetTest, RunCommandGivesTheOutput) {
    start();
    char buf[64];
    // The command prints "a", "b" and an empty line. The newline of the empty line goes and the
    // one after "b" stays.
    ASSERT_EQ(Net_RunCommand(kHost, kUser, kPassword, port_, "printf 'a\\nb\\n\\n'", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "a\nb\n");  // one final newline dropped
    // Five bytes hold four characters and the zero byte. Output that does not fit is cut, and the
    // call still reports success.
    ASSERT_EQ(Net_RunCommand(kHost, kUser, kPassword, port_, "/bin/echo 0123456789", buf, 5), 1);
    EXPECT_STREQ(buf, "0123");
    EXPECT_EQ(Net_RunCommand(kHost, kUser, "wrong", port_, "/bin/echo x", buf, sizeof buf), 0);
    EXPECT_EQ(Net_RunCommand(kHost, kUser, kPassword, 0, "/bin/echo x", buf, sizeof buf), 0);
    char sys[512];
    ASSERT_EQ(Net_GetRemoteSystem(kHost, kUser, kPassword, port_, sys, sizeof sys), 1);
    EXPECT_STREQ(sys, "Linux");
}

TEST_F(NetTest, ExecuteByteStream) {
    start();
    // The limit counts the two quotes: 1020 + 2 = 1022 is too long, 1019 + 2 = 1021 still fits.
    const std::string long_value = "LONG=" + std::string(1020, 'v');  // 1022 characters once quoted
    const std::string fits_value = "FITS=" + std::string(1019, 'v');
    // A holds the four characters that keep a meaning inside double quotes. SKIPPED is on the
    // exclusion list, 9BAD is no shell name because of its leading digit, and NOEQUALS has no
    // value part. B is empty and is exported all the same.
    const char* env[] = {"A=x\"y$z`w\\v", "SKIPPED=1", "9BAD=1", "NOEQUALS", long_value.c_str(),
                         fits_value.c_str(), "B=", nullptr};
    const char* exclusions[] = {"SKIPPED", nullptr};
    std::string output;
    int status = -1;
    run("/bin/echo \"$A|$B|$SKIPPED|${#FITS}|${#LONG}\"", env, exclusions, output, status);
    EXPECT_EQ(output, "x\"y$z`w\\v|||1019|0\n");
    EXPECT_EQ(status, 0);

    // Found by its text, as the log directory may hold the input of more than one connection.
    const std::string bytes = stream_with("export A");
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, at which a plain literal would end. The order on the wire
    // is the delimiter echo, the exports, the command, and the line that writes its status to a
    // file. The four entries between A and FITS lead to no export; one empty line is all that is
    // sent in their place.
    const std::string expected_head = "/bin/echo !Net@API#delim$\n\0"s
                                      "A=\"x\\\"y\\$z\\`w\\\\v\";export A\n\0"s
                                      "\n\0"s
                                      "FITS=\""s + std::string(1019, 'v') + "\";export FITS\n\0"s
                                      "B=\"\";export B\n\0"s
                                      "/bin/echo \"$A|$B|$SKIPPED|${#FITS}|${#LONG}\"\0"s
                                      "\n/bin/echo $? > /tmp/.Net."s;
    // substr throws when it starts past the end, so a stream that is too short has to stop the
    // test here.
    ASSERT_GE(bytes.size(), expected_head.size());
    EXPECT_EQ(bytes.substr(0, expected_head.size()), expected_head);
    const std::string tail = bytes.substr(expected_head.size());
    // The rest of the status file's name changes from run to run: some name characters, the number
    // of this process and a counter of digits. After the zero byte that ends the command comes an
    // exit line with its own zero byte. The pattern spells these bytes as \x00.
    const std::regex rest("[A-Za-z0-9._-]+\\." + std::to_string(getpid()) + "\\.[0-9]+" + "\\x00\nexit\n\\x00"s);
    EXPECT_TRUE(std::regex_match(tail, rest)) << tail;

    // The status file is gone again.
    for (const std::string& name : list_dir(host_dir_)) EXPECT_NE(name.rfind(".Net.", 0), 0u) << name;
}

TEST_F(NetTest, ExecuteWithTheProcessEnvironment) {
    start();
    // The value holds a command substitution that must arrive as plain text. If the remote shell
    // ran it, the echo would lack that part and a file named probe could appear.
    ASSERT_EQ(Env_Set("VRK_NET_PROBE", "p$(touch probe)q"), 1);
    ASSERT_EQ(Env_Set("VRK_NET_HIDDEN", "h"), 1);
    const char* exclusions[] = {"PATH", "VRK_NET_HIDDEN", nullptr};
    std::string output;
    int status = -1;
    // This argument stands for the whole environment of the test process, from which the exclusion
    // list takes PATH and the hidden variable.
    run("/bin/echo \"$VRK_NET_PROBE|$VRK_NET_HIDDEN\"", NET_PROCESS_ENVIRONMENT, exclusions, output, status);
    EXPECT_EQ(output, "p$(touch probe)q|\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(access((host_dir_ + "/probe").c_str(), F_OK), -1);
}

TEST_F(NetTest, ExitStatusOfTheCommand) {
    start();
    struct Case {
        const char* command;
        const char* output;
        int status;
    };
    // The status is written by an echo that follows the command, so these exits run in an inner
    // shell and leave the outer one alive. 255 is the highest status a shell reports and must not
    // be mixed up with the -1 of a failure.
    const Case cases[] = {
        {"/bin/sh -c 'exit 3'", "", 3},
        {"/bin/echo out; /bin/sh -c 'exit 255'", "out\n", 255},
        {"/bin/cat /nonexistent/file 2>/dev/null", "", 1},
        {"true", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string output;
        int status = -1;
        run(c.command, nullptr, nullptr, output, status);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(status, c.status);
    }
    // rfind with position 0 looks at the start of the name alone, so this asks that no name begins
    // with ".Net.".
    for (const std::string& name : list_dir(host_dir_)) EXPECT_NE(name.rfind(".Net.", 0), 0u) << name;
}

// A command that ends the shell leaves no status: that is a failure, not a status, and the job stays.
TEST_F(NetTest, MissingStatusIsAFailure) {
    start();
    Net_Job* job = nullptr;
    // This exit ends the remote shell itself, before the line that would record the status is
    // reached.
    ASSERT_EQ(Net_Execute(&job, kHost, kUser, kPassword, port_, "exit 4", nullptr, nullptr), 1);
    EXPECT_EQ(Net_GetExitStatus(&job), -1);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(Net_GetExitStatus(&job), -1);  // may be tried again
    ASSERT_NE(job, nullptr);
    // After a failure the job still belongs to the caller. The socket is closed first because its
    // number is read from the job that free then gives up.
    Net_Close(job->sock);
    free(job);
}

TEST_F(NetTest, HostileDirectoryNames) {
    start();
    // Each name but the first holds something a shell may treat specially: blanks, quotes,
    // substitutions, a semicolon, a backslash, a star or a leading dash. Where a name contains a
    // touch, a file beginning with "pwned" would show that part of it was run.
    const char* names[] = {"plain", "with blank", "quote'in", "$(touch pwned1)", "`touch pwned2`", "dq\"x",
                           "semi;touch pwned3", "back\\slash", "star*", "-n"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = host_dir_ + "/" + name;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(Net_IsRemoteDir(kHost, kUser, kPassword, port_, path.c_str()), 1);
        // A name one letter longer does not exist, so a call that answered 1 for anything would
        // fail here.
        EXPECT_EQ(Net_IsRemoteDir(kHost, kUser, kPassword, port_, (path + "x").c_str()), 0);
    }
    // The quote in this text would end a quoted argument and let the rest act as shell code. It
    // has to be looked up as one odd path, which does not exist.
    EXPECT_EQ(Net_IsRemoteDir(kHost, kUser, kPassword, port_, "x' ] || touch pwned4; [ '"), 0);
    // The directories made above contain "pwned" inside their names, so the check asks for names
    // that begin with it.
    for (const std::string& name : list_dir(host_dir_)) EXPECT_EQ(name.find("pwned") == 0, false) << name;
    EXPECT_EQ(access((host_dir_ + "/pwned4").c_str(), F_OK), -1);
}

// A login banner that holds pieces of the delimiter (and a "!!") is discarded completely.
TEST_F(NetTest, BannerBeforeTheDelimiter) {
    // In "!!Net@" the second "!" breaks one match of the delimiter and begins the next, so a
    // search that threw it away would go wrong. The banner also ends in "!Net@", a partial match
    // right before the real delimiter.
    start({"--banner", "Welcome!!Net@API#del\n!!Net@"});
    std::string output;
    int status = -1;
    run("/bin/echo hello", nullptr, nullptr, output, status);
    EXPECT_EQ(output, "hello\n");
    EXPECT_EQ(status, 0);
}

TEST_F(NetTest, ShellByRemoteSystem) {
    struct Case {
        const char* system;
        const char* release;
        const char* shell;
    };
    // HP-UX releases 10 and 11 have the older shell under another path; release 9 and other
    // systems use /bin/sh.
    const Case cases[] = {
        {"HP-UX", "B.11.00", "/usr/old/bin/sh"},
        {"HP-UX", "B.10.00", "/usr/old/bin/sh"},
        {"HP-UX", "B.09.00", "/bin/sh"},
        {"Linux", "6.1.0", "/bin/sh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.system) + " " + c.release);
        // Each round asks about the same host, so without the reset the answer of the round before
        // would come from the cache.
        testhooks::netapi_reset();
        // The object tracks one process, so the old one has to end before start() stores a new
        // pid.
        server_.stop();
        for (const std::string& name : list_dir(log_dir_)) unlink((log_dir_ + "/" + name).c_str());
        start({"--system", c.system, "--release", c.release});
        // A first question costs two connections. The repeated one must leave the count alone,
        // which shows that the cache answered.
        const int before = connections();
        EXPECT_EQ(str(Net_GetShell(kHost, kUser, kPassword, port_)), c.shell);
        EXPECT_EQ(connections(), before + 2);
        EXPECT_EQ(str(Net_GetShell(kHost, kUser, kPassword, port_)), c.shell);  // from the cache
        EXPECT_EQ(connections(), before + 2);
    }
    testhooks::netapi_reset();
    EXPECT_EQ(Net_GetShell(kHost, kUser, "wrong", port_), nullptr);  // the host cannot be asked
}

TEST_F(NetTest, ShellCacheReplacesItsLastEntry) {
    start({"--system", "Linux", "--release", "6"});
    // Eleven spellings of the one loopback address: eleven hosts to the cache.
    const char* hosts[] = {"127.0.0.1", "127.1", "127.0.1", "2130706433", "0x7f000001", "017700000001",
                           "0177.0.0.1", "0x7f.0.0.1", "127.0.0.01", "127.000.000.001", "0x7f.1"};
    // The cache goes by the spelling of the host and not by its address, so each of these costs
    // two connections although they all reach one machine.
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        const int before = connections();
        ASSERT_EQ(str(Net_GetShell(host, kUser, kPassword, port_)), "/bin/sh");
        EXPECT_EQ(connections(), before + 2);
    }
    // Ten places for eleven hosts: hosts[0] to hosts[8] keep theirs, and hosts[10] has pushed
    // hosts[9] out of the last one. Asking for 10, 0 and 8 therefore opens nothing, while asking
    // for 9 costs two connections again.
    const int full = connections();
    EXPECT_EQ(str(Net_GetShell(hosts[10], kUser, kPassword, port_)), "/bin/sh");  // took the tenth place
    EXPECT_EQ(str(Net_GetShell(hosts[0], kUser, kPassword, port_)), "/bin/sh");
    EXPECT_EQ(str(Net_GetShell(hosts[8], kUser, kPassword, port_)), "/bin/sh");
    EXPECT_EQ(connections(), full);
    EXPECT_EQ(str(Net_GetShell(hosts[9], kUser, kPassword, port_)), "/bin/sh");  // was replaced
    EXPECT_EQ(connections(), full + 2);
}

TEST_F(NetTest, FindPassword) {
    start();
    // No password given is answered with the marker itself and does not mean that a login worked:
    // Net_TestLogin with null fails further down against this same server.
    EXPECT_STREQ(Net_FindPassword(kHost, kUser, nullptr, port_), NET_NO_PASSWORD);
    EXPECT_STREQ(Net_FindPassword(kHost, kUser, kPassword, port_), kPassword);
    EXPECT_EQ(Net_FindPassword(kHost, kUser, "wrong", port_), nullptr);
    // With an empty table there is nothing to try. The same call succeeds once the right password
    // has been stored.
    EXPECT_EQ(Net_FindPassword(kHost, kUser, NET_STORED_PASSWORDS, port_), nullptr);
    ASSERT_EQ(Net_AddPassword("first"), 1);
    ASSERT_EQ(Net_AddPassword(kPassword), 1);
    // The given password is refused, then the stored ones are tried in turn: "first" fails and the
    // second entry fits. The result is the password that worked, not the one passed in.
    EXPECT_EQ(str(Net_FindPassword(kHost, kUser, "wrong", port_)), kPassword);
    EXPECT_EQ(str(Net_FindPassword(kHost, kUser, NET_STORED_PASSWORDS, port_)), kPassword);
    EXPECT_EQ(Net_CheckLogin(kHost, kUser, NET_STORED_PASSWORDS, port_), 1);
    EXPECT_EQ(Net_FindPassword("no-such-host.invalid", kUser, kPassword, port_), nullptr);
    EXPECT_EQ(Net_TestLogin(kHost, kUser, nullptr, port_), 0);
    EXPECT_EQ(Net_TestLogin(kHost, "someone", kPassword, port_), 0);

    // Stored passwords also serve a command.
    Net_Job* job = nullptr;
    ASSERT_EQ(Net_Execute(&job, kHost, kUser, NET_STORED_PASSWORDS, port_, "/bin/echo ok", nullptr, nullptr), 1);
    // The job holds the real password that was found, not the marker for the stored ones.
    EXPECT_STREQ(job->password, kPassword);
    EXPECT_EQ(Net_GetExitStatus(&job), 0);
}

// Without a password the remote-shell service is used, from a privileged port.
TEST_F(NetTest, RemoteShellService) {
    start({"--mode", "shell"});
    char buf[64];
    const int ran = Net_RunCommand(kHost, kUser, NET_NO_PASSWORD, port_, "/bin/echo via shell", buf, sizeof buf);
    // Ports below 1024 are normally open to root alone. For other users the failure is the
    // expected result and the rest of the test cannot run.
    if (geteuid() != 0) {
        EXPECT_EQ(ran, 0);  // no privileged port to bind
        return;
    }
    ASSERT_EQ(ran, 1);
    EXPECT_STREQ(buf, "via shell");
    EXPECT_EQ(Net_TestLogin(kHost, kUser, NET_NO_PASSWORD, port_), 1);
    EXPECT_EQ(Net_TestLogin(kHost, kUser, kPassword, port_), 0);  // that would be the exec protocol

    Net_Job* job = nullptr;
    // A null password is treated like NET_NO_PASSWORD, and the job records it in that form.
    ASSERT_EQ(Net_Execute(&job, kHost, kUser, nullptr, port_, "/bin/sh -c 'exit 7'", nullptr, nullptr), 1);
    EXPECT_STREQ(job->password, NET_NO_PASSWORD);
    EXPECT_EQ(Net_GetExitStatus(&job), 7);
}

// A host that accepts the connection but never answers costs one timeout, not a hang.
TEST_F(NetTest, SilentHostTimesOut) {
    // Nothing ever calls accept on this socket. The system completes the connection from the
    // backlog all the same, so connecting works and the wait for an answer is what has to time
    // out.
    const int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lsock, 0);
    // The zeroed port lets the system choose a free one, which getsockname then reads back into
    // the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(lsock, 4), 0);
    ASSERT_EQ(getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // Set before the calls, to keep the two waits below short.
    testhooks::netapi_set_timeout_ms(200);
    EXPECT_EQ(Net_TestLogin(kHost, kUser, kPassword, ntohs(addr.sin_port)), 0);
    EXPECT_EQ(Net_Open(kHost, kUser, kPassword, ntohs(addr.sin_port), "/bin/sh"), -1);
    close(lsock);
}

}  // namespace
