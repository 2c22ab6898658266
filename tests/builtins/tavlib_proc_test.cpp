// The process and pipe builtins: the pipe slots and their limits, captured and waited runs,
// asynchronous starts with their start words, a wait that serves a request, and notifications.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "builtins/tavio.h"
#include "builtins/tavlib_proc.h"
#include "builtins/unix.h"
#include "host/hostchild.h"
#include "host/hostpath.h"
#include "host/hostproc.h"
#include "rfc/rfc.h"
#include "rfc/rfcwait.h"
#include "runtime/estack.h"
#include "support/calls_support.h"
#include "support/exec_harness.h"
#include "support/rfc_harness.h"
#include "support/test_files.h"
#include "tav/callback.h"

namespace {

// A null-ended argument list.
struct Args {
    // Owns the characters that ptrs points to. Copying an Args would leave the copy's pointers
    // aimed at the strings of the source, so the tests build each list in place and pass get().
    std::vector<std::string> texts;
    std::vector<char*> ptrs;
    Args(std::initializer_list<const char*> list) {
        for (const char* t : list) texts.emplace_back(t);
        // Pointers are taken only once texts has its final size. Adding a string later could move
        // the others, and a short string keeps its characters inside the object, so earlier
        // pointers would dangle.
        for (std::string& t : texts) ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
    }
    // The array stays valid only as long as this Args lives. An empty list still yields one null
    // entry, which is how the tests pass no arguments.
    char** get() { return ptrs.data(); }
};

class ProcTest : public ::testing::Test {
protected:
    // Clears what earlier tests left in the process-wide state, then installs the callback
    // services. The services go in after callback_reset so that the reset cannot drop them. The
    // table is static, so its address stays good after SetUp returns.
    void SetUp() override {
        testhooks::tavlib_proc_reset();
        testhooks::tavio_reset();
        testhooks::callback_reset();
        testhooks::hostchild_reset();
        testhooks::rfc_reset();
        testhooks::rfcwait_reset();
        estack_clear(0);
        static const callback_services services{rfc_get_privileges, rfc_set_privileges, rfc_get_own_address,
                                                rfc_poll_while_waiting, rfc_wait};
        callback_set_services(&services);
        std::string tmpl = testing::TempDir() + "proc_XXXXXX";
        // mkdtemp writes the chosen name over the X characters in place, so dir is copied from
        // tmpl only after the call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        ASSERT_EQ(host_to_windows(dir.c_str(), windir), 0);
    }
    void TearDown() override {
        for (int i = 0; i < MAX_PIPES; ++i) {
            // The pid has to be read before the close, since a closed slot reports -1.
            const int32_t pid = Tavlib_pipe_get_pid(i);
            Tavlib_close_pipe(i);
            // The guard matters because kill treats 0 and negative numbers as groups: -1 would
            // signal every process the test may reach. Killing before the wait keeps a child that
            // ignores the end of its input from blocking the teardown.
            if (pid > 0) {
                kill(pid, SIGKILL);
                hostproc_wait(pid);
            }
        }
        testhooks::tavlib_proc_reset();
        testhooks::tavio_reset();
        std::system(("rm -rf '" + dir + "'").c_str());
        estack_clear(0);
    }
    // wpath and hpath name the same file in two forms: the Windows form goes to the builtins, the
    // host form is for the test's own reads.
    std::string wpath(const char* name) const { return windir + "\\" + name; }
    std::string hpath(const char* name) const { return dir + "/" + name; }

    // Reads the slot's output to its end.
    std::string drain(int32_t slot, int32_t max) {
        std::string all;
        // The count only bounds the loop, so a slot that never reports its end fails the test
        // instead of hanging it. The normal way out is the empty piece.
        for (int i = 0; i < 100000; ++i) {
            const std::string piece = Tavlib_get_pipe(slot, max);
            if (piece.empty()) break;
            // A max from 1 to 4095 is the limit itself; 0, a negative max or 4096 and above give
            // 4095. With max 100000, 9000 bytes therefore need at least three reads, such as 4095,
            // 4095 and 810.
            EXPECT_LE(piece.size(), static_cast<size_t>(max <= 0 || max >= 4096 ? 4095 : max));
            all += piece;
        }
        return all;
    }

    std::string dir, windir;
};

TEST_F(ProcTest, TheEleventhPipeIsRefused) {
    std::vector<int32_t> slots;
    for (int i = 0; i < MAX_PIPES; ++i) {
        // Each cat has an open input pipe and so keeps running, and slots are handed out lowest
        // first.
        slots.push_back(Tavlib_open_pipe("cat", TAVLIB_PIPE_READ | TAVLIB_PIPE_STDIN | TAVLIB_PIPE_STDOUT));
        EXPECT_EQ(slots.back(), i);
        EXPECT_GT(Tavlib_pipe_get_pid(i), 0);
    }
    EXPECT_EQ(Tavlib_open_pipe("cat", TAVLIB_PIPE_READ | TAVLIB_PIPE_STDOUT), -1);
    // The pipes work both ways; closing one frees its slot for the next.
    Tavlib_put_pipe("ping\n", 3);
    EXPECT_STREQ(Tavlib_get_pipe(3, 0), "ping\n");
    // Kept from before the close, because the slot forgets its pid and the wait below still needs
    // it.
    const int32_t pid = Tavlib_pipe_get_pid(3);
    Tavlib_close_pipe(3);
    // cat sees that end only when no process holds the writing side any more, so this also shows
    // that the cats started later, in slots 4 and up, did not inherit a copy of it.
    EXPECT_EQ(hostproc_wait(pid), 0);  // cat saw the end of its input
    EXPECT_EQ(Tavlib_pipe_get_pid(3), -1);
    // Every other slot is still taken, so 3 is the only number the open can return.
    EXPECT_EQ(Tavlib_open_pipe("cat", TAVLIB_PIPE_READ | TAVLIB_PIPE_STDOUT), 3);
}

TEST_F(ProcTest, GetPipeLimitsAndEndOfOutput) {
    Args five_thousand{"-c", "printf %5000s x"};
    const int32_t slot = Tavlib_open_pipev("sh", five_thousand.get(), TAVLIB_PIPE_READ | TAVLIB_PIPE_STDOUT);
    ASSERT_EQ(slot, 0);
    // The command prints 4999 spaces and an x. A read may return fewer than 10 bytes, so only the
    // upper limit is checked.
    EXPECT_LE(std::strlen(Tavlib_get_pipe(slot, 10)), 10u);
    // Most of the output is still unread, so the slot is not at its end even if the shell has
    // already finished.
    EXPECT_EQ(Tavlib_pipe_eof(slot), 0);
    std::string rest = drain(slot, 0);
    EXPECT_EQ(Tavlib_pipe_eof(slot), 1);
    EXPECT_STREQ(Tavlib_get_pipe(slot, 0), "");
    // 5000 bytes less the at most 10 taken by the first read.
    EXPECT_GE(rest.size(), 4990u);
    EXPECT_EQ(rest.back(), 'x');
    Tavlib_close_pipe(slot);

    // max 4096 and above read 4095 at most, like max 0.
    Args big{"-c", "printf %9000s y"};
    const int32_t s2 = Tavlib_open_pipev("sh", big.get(), TAVLIB_PIPE_READ | TAVLIB_PIPE_STDOUT);
    EXPECT_EQ(drain(s2, 100000).size(), 9000u);
}

TEST_F(ProcTest, FlagsDecideWhereStandardErrorGoes) {
    struct Case {
        int32_t flags;
        const char* out;
    };
    // With flag 1 and the output pipe alone, standard error joins the output. Adding
    // TAVLIB_PIPE_STDERR keeps it out of what Tavlib_get_pipe returns, and TAVLIB_PIPE_SEPARATE
    // lets it through to the test's own standard error.
    const Case cases[] = {
        {TAVLIB_PIPE_READ | TAVLIB_PIPE_STDOUT, "out\nerr\n"},
        {TAVLIB_PIPE_READ | TAVLIB_PIPE_STDOUT | TAVLIB_PIPE_STDERR, "out\n"},
        {TAVLIB_PIPE_READ | TAVLIB_PIPE_STDOUT | TAVLIB_PIPE_SEPARATE, "out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // The capture starts before the child does, because the child inherits whatever standard
        // error is at that moment.
        testing::internal::CaptureStderr();
        const int32_t slot = Tavlib_open_pipe("sh -c \"echo out; echo err 1>&2\"", c.flags);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(drain(slot, 0), c.out);
        const int32_t pid = Tavlib_pipe_get_pid(slot);
        Tavlib_close_pipe(slot);
        // Waiting before the capture is read makes sure that the child has written all it will
        // write.
        hostproc_wait(pid);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, (c.flags & TAVLIB_PIPE_SEPARATE) ? "err\n" : "");
    }
    // Output pipes without flag 1 are refused; nothing starts.
    EXPECT_EQ(Tavlib_open_pipe("cat", TAVLIB_PIPE_STDOUT), -1);
    EXPECT_EQ(Tavlib_open_pipe("cat", TAVLIB_PIPE_STDERR | TAVLIB_PIPE_STDIN), -1);
    EXPECT_EQ(Tavlib_pipe_get_pid(0), -1);
}

TEST_F(ProcTest, BadSlotsAreRefused) {
    // Nothing is open in this test, so 0 stands for a valid slot that is free, while -1 and
    // INT32_MIN lie below the first one.
    for (int32_t slot : {-1, 0, 9, 10, 100, INT32_MIN}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(Tavlib_pipe_get_pid(slot), -1);
        EXPECT_EQ(Tavlib_pipe_eof(slot), -1);
        EXPECT_STREQ(Tavlib_get_pipe(slot, 0), "");
        EXPECT_EQ(Tavlib_pipe_out_stream(slot, "r"), 0);
        // These two return nothing; the check is that they come back without harm for a bad slot.
        Tavlib_put_pipe("x", slot);
        Tavlib_close_pipe(slot);
    }
    testing::internal::CaptureStderr();
    // The failed start is known before the call returns: the caller gets -1, not a slot whose
    // child ends at once.
    EXPECT_EQ(Tavlib_open_pipe("no_such_program_here", TAVLIB_PIPE_READ | TAVLIB_PIPE_STDOUT), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavlib_open_pipe: Cannot execute command 'no_such_program_here': No such file or directory\n");
    EXPECT_EQ(Tavlib_pipe_get_pid(0), -1);  // the slot stays free
}

TEST_F(ProcTest, PipeOutputAsAStream) {
    const int32_t slot = Tavlib_open_pipe("sh -c \"echo one; echo two\"", TAVLIB_PIPE_READ | TAVLIB_PIPE_STDOUT);
    ASSERT_GE(slot, 0);
    const int32_t stream = Tavlib_pipe_out_stream(slot, "r");
    ASSERT_GE(stream, 4);
    EXPECT_STREQ(Tavio_fgets(stream), "one\n");
    EXPECT_STREQ(Tavio_fgets(stream), "two\n");
    // The end of the output reads as an empty string, while a line keeps its newline, so an empty
    // line would still differ from the end.
    EXPECT_STREQ(Tavio_fgets(stream), "");
    // Each closes its own descriptor.
    EXPECT_EQ(Tavio_fclose(stream), 0);
    Tavlib_close_pipe(slot);
}

TEST_F(ProcTest, StartWords) {
    struct Case {
        std::vector<const char*> words;
        int32_t word;
        int show;
    };
    // The words add up as bits: hide is 0x200 and show brings 0x100, so both give 0x300, and show
    // wins with mode 5. inherit is 0x1 and adds 0x1000 to the mode, giving 0x1005, or 0x1000 with
    // hide. Words must match exactly, so other case, a longer word or a trailing space count for
    // nothing.
    const Case cases[] = {
        {{}, 0, 5},
        {{"hide", "show"}, 0x300, 5},
        {{"hide"}, 0x200, 0},
        {{"daemon"}, 0x10000, 5},
        {{"inherit", "append"}, 0x3, 0x1005},
        {{"HIDE", "hidden", "show "}, 0, 5},
        {{"hide", "inherit"}, 0x201, 0x1000},
    };
    for (const Case& c : cases) {
        std::vector<char*> list;
        for (const char* w : c.words) list.push_back(const_cast<char*>(w));
        list.push_back(nullptr);
        EXPECT_EQ(tavlib_start_word(list.data()), c.word);
        EXPECT_EQ(tavlib_show_mode(c.word), c.show);

        // The start takes them: the show mode it used and the child it started.
        Args none{};
        const int32_t pid = Tavlib_exec_async_ex("true", none.get(), "", "", list.data());
        ASSERT_GT(pid, 0);
        // The hooks tell only about the latest start, so they are read before the next one.
        EXPECT_EQ(testhooks::tavlib_last_show_mode(), c.show);
        EXPECT_EQ(testhooks::tavlib_last_append(), (c.word & TAVLIB_START_APPEND) ? 1 : 0);
        EXPECT_EQ(hostproc_wait(pid), 0);
    }
    // A null list counts as an empty one.
    EXPECT_EQ(tavlib_start_word(nullptr), 0);
    // The fixed words of the other starts.
    struct Fixed {
        // The arguments are the command, its argument list, the output file and the error file; an
        // empty name leaves that stream without a file.
        int32_t (*start)(const char*, char**, const char*, const char*);
        int show;
        int append;
    };
    // daemon leaves the show mode at 5, just as its bit 0x10000 does in the table above.
    const Fixed fixed[] = {
        {Tavlib_exec_async, 5, 0},
        {Tavlib_exec_async_daemon, 5, 0},
        {Tavlib_exec_async_append, 5, 1},
        {Tavlib_exec_async_hide, 0, 0},
    };
    for (const Fixed& f : fixed) {
        Args none{};
        const int32_t pid = f.start("true", none.get(), "", "");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(testhooks::tavlib_last_show_mode(), f.show);
        EXPECT_EQ(testhooks::tavlib_last_append(), f.append);
        hostproc_wait(pid);
    }
}

TEST_F(ProcTest, AsynchronousStartsRedirectIntoFiles) {
    const std::string out = wpath("out.txt");
    const std::string err = wpath("err.txt");
    Args say{"-c", "echo to-out; echo to-err 1>&2"};
    int32_t pid = Tavlib_exec_async("sh", say.get(), out.c_str(), err.c_str());
    ASSERT_GT(pid, 0);
    // The start returns while the child may still be writing, so the files are read only after the
    // wait.
    EXPECT_EQ(hostproc_wait(pid), 0);
    EXPECT_EQ(read_file(hpath("out.txt")), "to-out\n");
    EXPECT_EQ(read_file(hpath("err.txt")), "to-err\n");
    // Appending keeps what was there; one file named twice takes both streams.
    pid = Tavlib_exec_async_append("sh", say.get(), out.c_str(), out.c_str());
    EXPECT_EQ(hostproc_wait(pid), 0);
    // The first line is from the first run. The other two come from the second, in the order the
    // shell wrote them, so neither stream overwrote the other.
    EXPECT_EQ(read_file(hpath("out.txt")), "to-out\nto-out\nto-err\n");
    pid = Tavlib_exec_async_str("sh -c \"echo line\"", out.c_str(), "");
    EXPECT_EQ(hostproc_wait(pid), 0);
    // A start that does not append empties the file first, so the three earlier lines are gone.
    EXPECT_EQ(read_file(hpath("out.txt")), "line\n");

    testing::internal::CaptureStderr();
    Args none{};
    EXPECT_EQ(Tavlib_exec_async("no_such_program_here", none.get(), "", ""), -1);
    // The program exists here, but the output file lies in a missing directory: the start fails
    // instead of running without the redirection.
    EXPECT_EQ(Tavlib_exec_async("sh", none.get(), (windir + "\\no\\dir\\f").c_str(), ""), -1);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Tavlib_exec_async: Cannot execute command 'no_such_program_here'"), std::string::npos)
        << report;
}

TEST_F(ProcTest, CapturedRuns) {
    // Both streams are captured in the order written, and the exit status 3 does not turn the
    // result into an error.
    EXPECT_STREQ(Tavlib_exec_cmd("sh -c \"echo out; echo err 1>&2; exit 3\""), "out\nerr\n");
    Args hi{"-c", "echo hi there"};
    EXPECT_STREQ(Tavlib_exec_sync("sh", hi.get()), "hi there\n");
    struct Refused {
        const char* command;
        const char* result;
    };
    // A failed start returns its message as the result, so a caller cannot tell it from output by
    // type. A command with a $ variable is refused even though echo itself exists.
    const Refused refused[] = {
        {"no_such_program_here -x", "Tavlib_exec_cmd: Cannot execute command 'no_such_program_here -x'\n"},
        {"echo $HOME/x", "Tavlib_exec_cmd: Cannot execute command 'echo $HOME/x'\n"},
        {"", "Tavlib_exec_cmd: Cannot execute command ''\n"},
    };
    for (const Refused& r : refused) {
        testing::internal::CaptureStderr();
        EXPECT_STREQ(Tavlib_exec_cmd(r.command), r.result);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot execute command"), std::string::npos);
    }
    Args none{};
    testing::internal::CaptureStderr();
    EXPECT_STREQ(Tavlib_exec_sync("no_such_program_here", none.get()),
                 "Tavlib_exec_sync: Cannot execute command 'no_such_program_here'\n");
    // Ends the capture and drops its text. gtest allows one capture of standard error at a time,
    // so one left open would break the next.
    testing::internal::GetCapturedStderr();
}

TEST_F(ProcTest, WaitedRuns) {
    EXPECT_EQ(Tavlib_exec_system("sh -c \"exit 7\""), 7);
    EXPECT_EQ(Tavlib_exec_system_hide("sh -c \"exit 0\""), 0);
    Args four{"-c", "exit 4"};
    // The waited forms return the exit status of the child itself, here 4, while -1 stands for a
    // failed start.
    EXPECT_EQ(Tavlib_exec_serial("sh", four.get(), "", ""), 4);
    Args out{"-c", "echo serial"};
    EXPECT_EQ(Tavlib_exec_serial_append("sh", out.get(), wpath("s.txt").c_str(), ""), 0);
    EXPECT_EQ(Tavlib_exec_serial_append("sh", out.get(), wpath("s.txt").c_str(), ""), 0);
    EXPECT_EQ(read_file(hpath("s.txt")), "serial\nserial\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Tavlib_exec_system("no_such_program_here"), -1);
    EXPECT_EQ(Tavlib_exec_system2("no_such_program_here"), -1);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Tavlib_exec_system: Cannot execute command 'no_such_program_here'"), std::string::npos);
    EXPECT_NE(report.find("Tavlib_exec_system2: Cannot execute command"), std::string::npos);
    // Polling while waiting is off after the waits, including those whose start failed.
    EXPECT_EQ(rfc_poll_while_waiting(), 0);
}

TEST_F(ProcTest, NoWorkingFormFailsWithAnError) {
    EXPECT_STREQ(Tavlib_exec_cmd_input("cat", "input"), "");
    EXPECT_EQ(estack_top_id(0), 4301);
    // Without this, the 4301 left by the first call would satisfy the second check even if
    // Tavlib_exec_pipe raised nothing.
    estack_clear(0);
    EXPECT_EQ(Tavlib_exec_pipe("cat", "cat"), -1);
    EXPECT_EQ(estack_top_id(0), 4301);
}

// ping ignores its arguments and adds one to served, and count reads it back, so a test can tell
// that the request ran exactly once.
const char kServer[] = R"(.file "srv.tv"
.global served : integer = 0
.func ping(a : integer, b : integer)
    pinc/1  @served
    fret
.endfunc
.func count() : integer
    fret    @served
.endfunc
)";

int g_passes = 0;
std::chrono::steady_clock::time_point g_served_at;

// The event loop's pass: the tenth serves a request to the engine's own address.
int serve_once() {
    // The counter moves before the call, and only the value 10 matches, so later passes, or any
    // that run inside the call, send no second request.
    if (++g_passes == 10) {
        dval a{}, b{};
        dval_set(&a, BT_INTEGER, INIT, MTXID_BAD, 1);
        dval_set(&b, BT_INTEGER, INIT, MTXID_BAD, 2);
        EXPECT_EQ(interp_rfc_call_by_name("self", "srv", "ping", &a, &b), 1) << estack_top_message(0);
        // Taken after the call has returned, so the time covers the whole exchange and not just
        // its sending.
        g_served_at = std::chrono::steady_clock::now();
    }
    return 1;
}

// A child that sleeps whole seconds, at least 300 ms beyond a bound on when a request is served
// while it runs, so that one served only after it ended is told apart; the shell command and the
// seconds.
struct SleepingChild {
    // Adding 999 rounds up to whole seconds: a bound of 700 gives 1999 / 1000 = 1 second, exactly
    // 300 ms beyond it, and 701 gives 2. The sleep is never shorter than one second.
    explicit SleepingChild(long bound_ms) : secs(static_cast<int>(std::max(1L, (bound_ms + 300 + 999) / 1000))) {
        command = "sh -c \"sleep " + std::to_string(secs) + "; exit 3\"";
    }
    int secs;
    std::string command;
};

TEST_F(ProcTest, WaitForAChildServesRequests) {
    exec_harness h{testing::TempDir()};
    calls_install();
    ASSERT_GE(h.load("srv", kServer), 0) << h.asm_errors;
    rfc_set_poll_hook(serve_once);
    g_passes = 0;
    // The bound comes first because the child's sleep is worked out from it.
    const timebound::Bound prompt = timebound::probe(700);
    const SleepingChild child(prompt.limit_ms);
    const auto start = std::chrono::steady_clock::now();
    // This call blocks the test's thread until the child ends, so serve_once can run only from
    // inside the wait. The 3 is the child's own exit status.
    EXPECT_EQ(Tavlib_exec_system2(child.command.c_str()), 3);
    const auto end = std::chrono::steady_clock::now();
    // Allows 50 ms of slack: a one-second child must hold the call for at least 950 ms. A wait
    // that returned early would fail here.
    EXPECT_GE(end - start, std::chrono::milliseconds(child.secs * 1000 - 50));
    // Shows that the tenth pass, which sends the request, did come and that the wait kept polling
    // after it.
    EXPECT_GT(g_passes, 10);
    // Served while the child ran, well before it ended.
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(g_served_at - start).count(), prompt.limit_ms)
        << prompt;
    int32_t served = 0;
    ASSERT_EQ(interp_call_by_name(h.mtx, BT_INTEGER, 0, &served, "srv", "count"), 1);
    EXPECT_EQ(served, 1);
    EXPECT_EQ(rfc_poll_while_waiting(), 0);  // restored
    // The hook is process-wide, so it is taken out before another test waits.
    rfc_set_poll_hook(nullptr);
}

// The same with the request coming from a peer over loopback, which gets its reply while the
// child still runs.
TEST_F(ProcTest, WaitForAChildAnswersALoopbackPeer) {
    rfctest::Sandbox box;
    exec_harness h{testing::TempDir()};
    calls_install();
    ASSERT_GE(h.load("srv", kServer), 0) << h.asm_errors;
    ASSERT_EQ(rfc_init(nullptr, 0, 0, 4), 1);
    // The engine must be listening before the peer is made, since the peer is given the port of
    // the listening socket.
    ASSERT_EQ(rfc_listen(nullptr, nullptr), 1);
    dval a{}, b{};
    dval_set(&a, BT_INTEGER, INIT, MTXID_BAD, 1);
    dval_set(&b, BT_INTEGER, INIT, MTXID_BAD, 2);
    // The body is the call header followed by the two arguments, serialized in the order ping
    // declares them.
    std::string body = rfc_make_call_header(0, BT_VOID, "srv", "ping");
    body += dstr_text(dval_serialize_deep(h.mtx, nullptr, &a));
    body += dstr_text(dval_serialize_deep(h.mtx, nullptr, &b));
    const timebound::Bound prompt = timebound::probe(700);
    const SleepingChild child(prompt.limit_ms);
    const auto start = std::chrono::steady_clock::now();
    // Made before the blocking call below, as this thread can do nothing more until the child
    // ends.
    rfctest::LoopbackClient peer(rfc_socket_port(rfc_listen_sock()), body, 9, 100);
    EXPECT_EQ(Tavlib_exec_system2(child.command.c_str()), 3);
    const auto end = std::chrono::steady_clock::now();
    // The peer must have finished before its reply and reply time are read.
    peer.join();
    EXPECT_GE(end - start, std::chrono::milliseconds(child.secs * 1000 - 50));
    EXPECT_EQ(peer.reply(), "");  // answered (a void result has an empty body)
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(peer.replied_at() - start).count(),
              prompt.limit_ms)
        << prompt;
    int32_t served = 0;
    ASSERT_EQ(interp_call_by_name(h.mtx, BT_INTEGER, 0, &served, "srv", "count"), 1);
    EXPECT_EQ(served, 1);
    EXPECT_EQ(rfc_poll_while_waiting(), 0);
}

TEST_F(ProcTest, Notifications) {
    // Unix 30 is the first user signal; the child-end signal, a fault and an unknown number are
    // refused.
    Tavlib_signal_notify(30, "mod", "on_usr1");
    // The builtin takes the Unix number 30, but the record is kept under the host's number for
    // SIGUSR1, which may differ.
    const callback_record* r = testhooks::callback_find(CALLBACK_SIGNAL, SIGUSR1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->function, "on_usr1");
    // An empty module and function remove the registration.
    Tavlib_signal_notify(30, "", "");
    EXPECT_EQ(testhooks::callback_find(CALLBACK_SIGNAL, SIGUSR1), nullptr);
    for (int32_t sig : {20, 11, 9, 0, 32, -1}) {
        Tavlib_signal_notify(sig, "mod", "f");
        // Looks through all host numbers from 1 to 31, so a refused number that was recorded under
        // a different signal would show up too.
        for (int s = 1; s < 32; ++s) EXPECT_EQ(testhooks::callback_find(CALLBACK_SIGNAL, s), nullptr) << sig;
    }
    Args none{};
    const int32_t pid = Tavlib_exec_async("true", none.get(), "", "");
    ASSERT_GT(pid, 0);
    Tavlib_process_notify(pid, "mod", "on_end");
    ASSERT_NE(testhooks::callback_find(CALLBACK_CHILD, pid), nullptr);
    // As with signals, empty names withdraw the notification for this pid.
    Tavlib_process_notify(pid, "", "");
    EXPECT_EQ(testhooks::callback_find(CALLBACK_CHILD, pid), nullptr);
    hostproc_wait(pid);
}

}  // namespace
