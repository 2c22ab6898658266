// The input and output builtins: streams behind handles, whole files, line input that serves
// requests while it waits, the personal log with timestamps, and the byte algorithms.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "builtins/tavio.h"
#include "host/hostpath.h"
#include "rfc/rfc.h"
#include "runtime/value/bnry.h"
#include "support/calls_support.h"
#include "support/exec_harness.h"
#include "support/rfc_harness.h"
#include "support/test_files.h"

namespace {

// The builtins keep their streams, personal log and echo setting outside the test object, so they
// are reset before each test as well as after it.
class TavioTest : public ::testing::Test {
protected:
    void SetUp() override { testhooks::tavio_reset(); }
    void TearDown() override { testhooks::tavio_reset(); }
};

TEST_F(TavioTest, PrintWritesTheTextAsIs) {
    const char* texts[] = {"", "hello", "two\nlines\n", "100% literal %s"};
    for (const char* t : texts) {
        testing::internal::CaptureStdout();
        Tavio_print(t);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), t);
    }
}

TEST_F(TavioTest, PersonalLogTakesStandardOutputAndError) {
    std::string tmpl = testing::TempDir() + "tavio_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    remove_on_exit cleanup(tmpl);
    const std::string host_log = tmpl + "/personal.log";
    std::string win_log;
    ASSERT_EQ(host_to_windows(host_log.c_str(), win_log), 0) << host_log;

    Tavio_set_personal_logfile(win_log.c_str());
    EXPECT_EQ(tavio_log_stream(nullptr), nullptr);  // other streams pass through
    testing::internal::CaptureStdout();
    Tavio_print("first ");
    Tavio_print("second");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // With a personal log open, standard error is replaced by another stream; once the log is
    // closed, tavio_log_stream gives back the stream it was handed.
    EXPECT_NE(tavio_log_stream(stderr), stderr);

    Tavio_set_personal_logfile("");  // closes it
    // The log is read only after it is closed, when buffered text has reached the file.
    std::ifstream in(host_log);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "first second");
    EXPECT_EQ(tavio_log_stream(stdout), stdout);
}

TEST_F(TavioTest, UnopenableLogFallsBackToTheStream) {
    Tavio_set_personal_logfile("C:\\no such dir\\x\\y.log");
    testing::internal::CaptureStdout();
    Tavio_print("kept");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kept");
}


// A temporary directory with its engine (Windows) name.
struct TempDir {
    std::string host, win;
    TempDir() {
        std::string tmpl = testing::TempDir() + "tavio_XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) host = tmpl;
        host_to_windows(host.c_str(), win);
    }
    ~TempDir() { std::system(("rm -rf '" + host + "'").c_str()); }
    std::string hpath(const char* name) const { return host + "/" + name; }
    std::string wpath(const char* name) const { return win + "\\" + name; }
    void write(const char* name, const std::string& bytes) const {
        std::ofstream(hpath(name), std::ios::binary) << bytes;
    }
};

// Callers free nothing one by one; they destroy m when they are done. The length is passed along,
// so null bytes inside the data are kept.
bnry* binary_of(MTXID m, const std::string& bytes) {
    return bnry_create(m, bytes.data(), static_cast<int>(bytes.size()));
}

TEST_F(TavioTest, ByteAlgorithms) {
    struct Hash {
        const char* text;
        int32_t hash;
    };
    // h = (h << 4) + signed char, the high nibble folded back in: 0xE9 adds -23.
    const Hash hashes[] = {
        {"", 0},
        {"a", 97},
        {"ab", 1650},
        {"a\xE9", 1529},
        {"\xE9", 268435225},
        {"abcdefgh", 144358056},
        {"C:\\VRK\\file.txt", 261164596},
    };
    // Worked through: "ab" is 97 * 16 + 98 = 1650, and "a\xE9" is 1552 - 23 = 1529. A lone 0xE9
    // starts as -23, or 0xFFFFFFE9; its top nibble is folded in as 0xF0 and cleared, leaving
    // 0x0FFFFF19, which is 268435225.
    for (const Hash& h : hashes) {
        SCOPED_TRACE(h.text);
        EXPECT_EQ(Tavio_fileName_hash(h.text), h.hash);
    }

    TempDir d;
    struct Sum {
        const char* name;
        std::string bytes;
        int32_t sum;
    };
    const Sum sums[] = {
        {"two", std::string("\xFF\x02", 2), 1},
        {"empty", "", 0},
        {"big", std::string(10000, '\x01'), 10000 % 256},
    };
    // The sum is kept modulo 256: 255 + 2 = 257 gives 1, and 10000 ones give 16. An empty file and
    // a missing one both give 0, so the result does not tell them apart.
    for (const Sum& c : sums) {
        SCOPED_TRACE(c.name);
        d.write(c.name, c.bytes);
        EXPECT_EQ(Tavio_checksum(d.wpath(c.name).c_str()), c.sum);
    }
    EXPECT_EQ(Tavio_checksum(d.wpath("missing").c_str()), 0);

    const MTXID m = mtx_open(__FILE__, __LINE__);
    struct Scan {
        std::string data, set;
        int32_t count, found;
    };
    const Scan scans[] = {
        {"abca", "a", 0, 1}, {"abca", "a", 1, 2}, {"abca", "xy", 1, 0}, {"", "a", 1, 0},
        {"abca", "ab", 1, 3}, {"abca", "aa", 1, 4}, {std::string("\0\0", 2), std::string("\0", 1), 1, 2},
    };
    // With count set, the occurrences of each byte of the set are added up: "ab" in "abca" gives 2
    // + 1 = 3, and the repeated "aa" counts both letters twice, 4. Without it, the search that
    // counts 2 gives 1. Null bytes are matched like others.
    for (const Scan& c : scans) {
        SCOPED_TRACE(c.data + "/" + c.set);
        EXPECT_EQ(Tavio_scan_bnry(binary_of(m, c.data), binary_of(m, c.set), c.count), c.found);
    }
    mtx_destroy(m);
}

TEST_F(TavioTest, StreamsBehindHandles) {
    TempDir d;
    const std::string name = d.wpath("f.txt");
    const int32_t w = Tavio_fopen(name.c_str(), "w");
    // Streams opened by name get handles from 4 up; 0 is what a failed Tavio_fopen returns, as
    // checked further down.
    ASSERT_GE(w, 4);
    EXPECT_EQ(Tavio_fputs(w, "one\n"), 1);
    EXPECT_EQ(Tavio_fwrite(w, "two\nthree"), 1);
    EXPECT_EQ(Tavio_flush(w), 0);
    EXPECT_EQ(Tavio_fclose(w), 0);
    EXPECT_EQ(testhooks::tavio_open_streams(), 0);

    const int32_t r = Tavio_fopen(name.c_str(), "r");
    ASSERT_GE(r, 4);
    EXPECT_NE(r, w);  // a closed handle is not given out again at once
    EXPECT_STREQ(Tavio_fgets(r), "one\n");
    EXPECT_STREQ(Tavio_fread(r, 2), "tw");
    EXPECT_STREQ(Tavio_fread(r, 1000000), "o\nthree");
    EXPECT_STREQ(Tavio_fgets(r), "");
    EXPECT_EQ(Tavio_fclose(r), 0);

    const int32_t b = Tavio_fopen(name.c_str(), "rb");
    const bnry* bin = Tavio_fread_bin(b, 3);
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bnry_data(bin)), bnry_length(bin)), "one");
    EXPECT_EQ(bnry_length(Tavio_fread_bin(b, 0)), 0);
    EXPECT_STREQ(Tavio_fread(b, -5), "");
    Tavio_fclose(b);

    EXPECT_EQ(Tavio_fopen(d.wpath("no\\such\\file").c_str(), "r"), 0);
    EXPECT_EQ(Tavio_stdin(), TAVIO_STDIN);
    EXPECT_EQ(Tavio_stdout(), TAVIO_STDOUT);
    EXPECT_EQ(Tavio_stderr(), TAVIO_STDERR);
    // Closing a standard stream's handle only flushes it.
    EXPECT_EQ(Tavio_fclose(TAVIO_STDOUT), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Tavio_fputs(TAVIO_STDOUT, "still open"), 1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "still open");
}

// Any number that names no open stream fails cleanly with the builtin's failure result.
TEST_F(TavioTest, InvalidStreamHandlesAreRefused) {
    TempDir d;
    // This handle was valid once; after the close it must be refused like a number that was never
    // given out.
    const int32_t closed = Tavio_fopen(d.wpath("x").c_str(), "w");
    Tavio_fclose(closed);
    const MTXID m = mtx_open(__FILE__, __LINE__);
    for (int32_t h : {0, -1, closed, 4711, INT32_MAX, INT32_MIN, 0x12345678}) {
        SCOPED_TRACE(h);
        // Cleared on each round, so that the EBADF below can only come from this round's
        // Tavio_fgets.
        errno = 0;
        EXPECT_STREQ(Tavio_fgets(h), "");
        EXPECT_EQ(errno, EBADF);
        EXPECT_STREQ(Tavio_fread(h, 10), "");
        EXPECT_EQ(bnry_length(Tavio_fread_bin(h, 10)), 0);
        EXPECT_EQ(Tavio_fwrite(h, "x"), 0);
        EXPECT_EQ(Tavio_fputs(h, "x"), 0);
        EXPECT_EQ(Tavio_fwrite_bin(h, binary_of(m, "x")), 0);
        // The failure result depends on the builtin: readers give an empty value, writers 0, and
        // flush and close EOF.
        EXPECT_EQ(Tavio_flush(h), EOF);
        EXPECT_EQ(Tavio_fclose(h), EOF);
        EXPECT_STREQ(Tavio_fgetsnb(h), "");  // line input waits on standard input only
        Tavio_log_message(h, "nothing\n");
        dval v{};
        dval_set(&v, BT_INTEGER, INIT, MTXID_BAD, 1);
        Tavio_dump_data(&v, h);
        // Tavio_log_message and Tavio_dump_data give no result to check here; this shows that a
        // bad handle does not make them ask for an abort.
        EXPECT_EQ(ccall_abort_requested, 0);
    }
    mtx_destroy(m);
}

TEST_F(TavioTest, WholeFiles) {
    TempDir d;
    const MTXID m = mtx_open(__FILE__, __LINE__);
    EXPECT_EQ(Tavio_write_file(d.wpath("t").c_str(), "text\nfile"), 1);
    EXPECT_STREQ(Tavio_read_file(d.wpath("t").c_str()), "text\nfile");
    // The explicit length keeps the null byte from ending the text, so the round trip covers bytes
    // that a C string cannot carry.
    const std::string bytes("a\0b\xff", 4);
    EXPECT_EQ(Tavio_write_file_bin(d.wpath("b").c_str(), binary_of(m, bytes)), 1);
    const bnry* back = Tavio_read_file_bin(d.wpath("b").c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bnry_data(back)), bnry_length(back)), bytes);
    EXPECT_EQ(Tavio_write_file(d.wpath("no\\dir\\x").c_str(), "t"), 0);

    // A missing file and a file too big for memory (sparse: no disk space used) give the empty text.
    EXPECT_STREQ(Tavio_read_file(d.wpath("missing").c_str()), "");
    EXPECT_EQ(bnry_length(Tavio_read_file_bin(d.wpath("missing").c_str())), 0);
    const int fd = open(d.hpath("huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The size is exactly the limit, and that is already refused: a file must be smaller to be
    // read.
    ASSERT_EQ(ftruncate(fd, TAVIO_READ_FILE_LIMIT), 0);
    close(fd);
    testing::internal::CaptureStderr();
    EXPECT_STREQ(Tavio_read_file(d.wpath("huge").c_str()), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "File '" + d.wpath("huge") + "' is too big (999999999) to be read into memory\n");
    // One byte less is read.
    ASSERT_EQ(truncate(d.hpath("huge").c_str(), 3), 0);
    EXPECT_EQ(std::string(Tavio_read_file(d.wpath("huge").c_str()), 0), "");
    EXPECT_EQ(Tavio_data_size(nullptr), 0);
    mtx_destroy(m);
}

TEST_F(TavioTest, LogMessagesStampEveryLine) {
    TempDir d;
    const std::string stamp = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d )";
    // To the given stream: local time.
    const int32_t h = Tavio_fopen(d.wpath("given.log").c_str(), "w");
    Tavio_log_message(h, "one\ntwo\n");
    // An empty message writes nothing, not even a time: in the pattern below the stamp of "three"
    // directly follows "two" and its line break.
    Tavio_log_message(h, "");
    Tavio_log_message(h, "three");
    Tavio_fclose(h);
    EXPECT_TRUE(std::regex_match(read_file(d.hpath("given.log")),
                                 std::regex(stamp + "one\n" + stamp + "two\n" + stamp + "three")))
        << read_file(d.hpath("given.log"));

    // Standard error with a personal log: the log, in universal time; nothing on the stream.
    Tavio_set_personal_logfile(d.wpath("personal.log").c_str());
    testing::internal::CaptureStderr();
    // The message ends without a line break and none is added. Tavio_print adds no stamp of its
    // own, so its text continues the same line as "bprinted".
    Tavio_log_message(TAVIO_STDERR, "a\nb");
    Tavio_print("printed\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Tavio_set_personal_logfile(nullptr);
    const std::string gmt = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d GMT )";
    EXPECT_TRUE(std::regex_match(read_file(d.hpath("personal.log")), std::regex(gmt + "a\n" + gmt + "bprinted\n")))
        << read_file(d.hpath("personal.log"));
    EXPECT_TRUE(std::regex_match(std::string(tavio_timestamp(1)), std::regex(stamp)));
    EXPECT_TRUE(std::regex_match(std::string(tavio_timestamp(0)), std::regex(gmt)));
}

// Standard input replaced by a pipe for one test.
struct StdinPipe {
    int saved = -1;
    int write_end = -1;
    StdinPipe() {
        int fds[2];
        if (pipe(fds) != 0) return;
        saved = dup(0);
        // Once the spare read end is closed, descriptor 0 is the read side and write_end the one
        // write side, so closing write_end gives the reader end of file.
        dup2(fds[0], 0);
        close(fds[0]);
        write_end = fds[1];
    }
    void put(const std::string& s) const { EXPECT_EQ(write(write_end, s.data(), s.size()), (ssize_t)s.size()); }
    void close_input() {
        close(write_end);
        // Marks the end as closed so that the destructor does not close the number a second time.
        write_end = -1;
    }
    ~StdinPipe() {
        if (write_end >= 0) close(write_end);
        dup2(saved, 0);
        close(saved);
    }
};

TEST_F(TavioTest, LineInputFromAPipe) {
    StdinPipe in;
    in.put("hello\nworld\nrest");
    EXPECT_STREQ(Tavio_fgetsnb(TAVIO_STDIN), "hello\n");
    // What line input read ahead is what the stream builtins read next.
    EXPECT_STREQ(Tavio_fread(TAVIO_STDIN, 3), "wor");
    // From a pipe the password builtin reads an ordinary line: "hello\n" and "wor" are gone, so
    // "ld\n" is what is left of the second one.
    EXPECT_STREQ(Tavio_fgetpassword(TAVIO_STDIN), "ld\n");
    // The input must end before the next read: "rest" has no line break, and with the write end
    // open the line input would go on waiting for one.
    in.close_input();
    EXPECT_STREQ(Tavio_fgetsnb(TAVIO_STDIN), "rest");  // the last line has no line break
    EXPECT_STREQ(Tavio_fgetsnb(TAVIO_STDIN), "");
    EXPECT_STREQ(Tavio_fgets(TAVIO_STDIN), "");
}

TEST_F(TavioTest, LongLinesComeInPieces) {
    StdinPipe in;
    in.put(std::string(1500, 'x') + "\n");
    // A full piece carries no line break, so a caller can tell that the line goes on; the break
    // comes with the last piece.
    EXPECT_EQ(std::string(Tavio_fgetsnb(TAVIO_STDIN)), std::string(TAVIO_LINE_MAX, 'x'));
    EXPECT_EQ(std::string(Tavio_fgetsnb(TAVIO_STDIN)), std::string(1500 - TAVIO_LINE_MAX, 'x') + "\n");
}

// stop counts its call and then interrupts the waiting line input; count lets the test ask how
// often stop ran. The two arguments of stop are declared but not used.
const char kInterrupter[] = R"(.file "irq.tv"
.global served : integer = 0
.func stop(a : integer, b : integer)
    pinc/1  @served
    pccall  tavio:Tavio_interrupt_fgetsnb/0 -> void
    fret
.endfunc
.func count() : integer
    fret    @served
.endfunc
)";

int g_polls = 0;
// serve_on_pass counts before it compares, so 0 matches no pass and turns the request off.
int g_interrupt_at = 0;

// The event loop's pass: on the chosen pass a request to the engine's own address is served.
int serve_on_pass() {
    if (++g_polls == g_interrupt_at) {
        dval a{}, b{};
        dval_set(&a, BT_INTEGER, INIT, MTXID_BAD, 1);
        dval_set(&b, BT_INTEGER, INIT, MTXID_BAD, 2);
        // This call is made from inside the waiting Tavio_fgetsnb, so the interrupt raised by stop
        // reaches a wait that is still in progress.
        EXPECT_EQ(interp_rfc_call_by_name("self", "irq", "stop", &a, &b), 1) << estack_top_message(0);
    }
    return 1;
}

TEST_F(TavioTest, ServedRequestInterruptsTheWaitingLineInput) {
    testhooks::rfc_reset();
    exec_harness h{testing::TempDir()};
    calls_install();
    ASSERT_GE(h.load("irq", kInterrupter), 0) << h.asm_errors;
    rfc_set_poll_hook(serve_on_pass);
    StdinPipe in;  // nothing arrives

    g_polls = 0;
    g_interrupt_at = 5;
    const timebound::Bound prompt = timebound::probe(5000);
    const auto start = timebound::clock::now();
    // The pipe's write end stays open, so this empty text means the interrupt and not the end of
    // input.
    EXPECT_STREQ(Tavio_fgetsnb(TAVIO_STDIN), "");
    EXPECT_LE(timebound::ms_since(start), prompt.limit_ms) << prompt;
    EXPECT_EQ(g_polls, 5);  // it returned on the pass that served the request
    int32_t served = 0;
    ASSERT_EQ(interp_call_by_name(h.mtx, BT_INTEGER, 0, &served, "irq", "count"), 1);
    EXPECT_EQ(served, 1);

    // The next line input starts afresh and reads what arrives.
    g_interrupt_at = 0;
    in.put("after\n");
    EXPECT_STREQ(Tavio_fgetsnb(TAVIO_STDIN), "after\n");
    rfc_set_poll_hook(nullptr);
}

// The same with the request coming from a peer over loopback: the waiting line input keeps the
// event loop turning, which accepts the peer, reads its request and serves it.
TEST_F(TavioTest, RequestFromALoopbackPeerInterruptsTheWaitingLineInput) {
    rfctest::Sandbox box;
    exec_harness h{testing::TempDir()};
    calls_install();
    ASSERT_GE(h.load("irq", kInterrupter), 0) << h.asm_errors;
    ASSERT_EQ(rfc_init(nullptr, 0, 0, 4), 1);
    ASSERT_EQ(rfc_listen(nullptr, nullptr), 1);
    dval a{}, b{};
    dval_set(&a, BT_INTEGER, INIT, MTXID_BAD, 1);
    dval_set(&b, BT_INTEGER, INIT, MTXID_BAD, 2);
    // The request is the call header followed by the two arguments, serialised in the order in
    // which stop declares them.
    std::string body = rfc_make_call_header(1, BT_VOID, "irq", "stop");
    body += dstr_text(dval_serialize_deep(h.mtx, nullptr, &a));
    body += dstr_text(dval_serialize_deep(h.mtx, nullptr, &b));
    StdinPipe in;  // nothing arrives
    const timebound::Bound late = timebound::probe(4700);
    const auto start = std::chrono::steady_clock::now();
    // The peer sends after 300 ms. The lower bound of 250 leaves room for timer error, while the
    // upper one adds the probed allowance to the 300.
    rfctest::LoopbackClient peer(rfc_socket_port(rfc_listen_sock()), body, 0, 300);
    EXPECT_STREQ(Tavio_fgetsnb(TAVIO_STDIN), "");
    // The time is taken before join, so waiting for the peer to finish does not count; sent_at is
    // read only after it.
    const auto end = std::chrono::steady_clock::now();
    peer.join();
    EXPECT_GE(end - start, std::chrono::milliseconds(250));
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count(), 300 + late.limit_ms)
        << "beyond the request: " << late;
    EXPECT_GE(end, peer.sent_at());  // it returned for the request, not before it
    int32_t served = 0;
    ASSERT_EQ(interp_call_by_name(h.mtx, BT_INTEGER, 0, &served, "irq", "count"), 1);
    EXPECT_EQ(served, 1);
}

TEST_F(TavioTest, ModesTimesAndValues) {
    TempDir d;
    d.write("t", "x");
    EXPECT_EQ(Tavio_set_NTFS_modtime(d.wpath("t").c_str(), 0, 1000000000), 1);
    struct stat st {};
    ASSERT_EQ(stat(d.hpath("t").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(Tavio_set_NTFS_modtime(d.wpath("missing").c_str(), 0, 1), 0);
    // The result depends on earlier calls: the same call answers 0x4000 the first time and 0x8000
    // the second, so the order of these two lines matters.
    EXPECT_EQ(Tavio_set_stdout_bin(), 0x4000);
    EXPECT_EQ(Tavio_set_stdout_bin(), 0x8000);

    dval v{};
    dval_set(&v, BT_INTEGER, INIT, MTXID_BAD, 42);
    EXPECT_EQ(Tavio_data_size(&v), dval_payload_size(&v));
    const int32_t h = Tavio_fopen(d.wpath("dump").c_str(), "w");
    Tavio_dump_data(&v, h);
    Tavio_fclose(h);
    EXPECT_NE(read_file(d.hpath("dump")).find("bt = integer"), std::string::npos) << read_file(d.hpath("dump"));
    EXPECT_EQ(ccall_abort_requested, 0);
}

}  // namespace

namespace {

// Standard input replaced by a terminal whose keys the test types from the poll hook, once the
// line input has switched it to key-by-key reading.
int g_master = -1;
// The keys still to be typed. The pointer is set to null once they are sent, so a case's keys go
// in once although the hook runs on every pass.
const char* g_keys = nullptr;

int type_keys() {
    termios t{};
    // Keys sent while the terminal is in line mode would be edited by the terminal itself, and the
    // erase and end-of-input characters would never reach the line input.
    if (tcgetattr(0, &t) != 0 || (t.c_lflag & ICANON) != 0) return 1;  // not reading keys yet
    if (g_keys != nullptr) {
        EXPECT_EQ(write(g_master, g_keys, std::strlen(g_keys)), (ssize_t)std::strlen(g_keys));
        g_keys = nullptr;
    }
    return 1;
}

TEST_F(TavioTest, ConsoleKeysAreEditedHere) {
    int slave = -1;
    ASSERT_EQ(openpty(&g_master, &slave, nullptr, nullptr, nullptr), 0);
    const int saved = dup(0);
    dup2(slave, 0);
    close(slave);
    testhooks::rfc_reset();
    rfc_set_poll_hook(type_keys);
    struct Case {
        const char* keys;
        int echo_off;
        const char* line;
        const char* shown;
    };
    // Erasing shows backspace, blank, backspace, and on an empty line nothing. Enter arrives as \r
    // and is returned as \n. With echo off not even the line break is shown. \x04 drops the typed
    // "ab" and returns an empty text, though a line break is shown. The first literal is split
    // because \x7fc would be read as one longer escape.
    const Case cases[] = {
        {"ab\x7f" "c\r", 0, "ac\n", "ab\b \bc\n"},
        {"\bx\by\n", 0, "y\n", "x\b \by\n"},
        {"secret\r", 1, "secret\n", ""},
        {"ab\x04", 0, "", "ab\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Tavio_echo_off(c.echo_off);
        g_keys = c.keys;
        testing::internal::CaptureStdout();
        EXPECT_STREQ(Tavio_fgetpassword(TAVIO_STDIN), c.line);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown);
    }
    // The terminal is back in line mode afterwards.
    termios t{};
    ASSERT_EQ(tcgetattr(0, &t), 0);
    EXPECT_NE(t.c_lflag & ICANON, 0u);
    // The hook goes first: type_keys uses descriptor 0 and g_master, which are restored and closed
    // next.
    rfc_set_poll_hook(nullptr);
    dup2(saved, 0);
    close(saved);
    close(g_master);
}

}  // namespace
