// Engine-startup daemon messages and the client side of an engine start, against the daemon
// stand-in (tools/esdstub) on loopback.
#include "rfc/rfcesd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/esd_harness.h"
#include "../support/rfc_harness.h"
#include "platform/pref.h"
#include "rfc/crypter.h"
#include "runtime/estack.h"

namespace esdmsgtest {

using esdtest::SockPair;
using rfctest::read_some;
using rfctest::write_all;

// On the wire a message is an eight-character tag, the payload length as eight zero-padded decimal
// digits, then the payload with no terminator. "x=1" under the engine tag therefore travels as
// !ENGINE!00000003x=1, and an empty string still sends a full 16-byte header.
TEST(EsdMessage, FramesTagLengthAndPayload) {
    SockPair s;
    ASSERT_EQ(1, esd_send_str(s.a, ESD_TAG_STDOUT, ""));
    EXPECT_EQ("!STDOUT!00000000", read_some(s.b));
    // With an explicit length, a NUL inside the payload is ordinary data. The expected string
    // needs its own count, 8 + 8 + 3 = 19, because a plain literal would end at that NUL.
    ASSERT_EQ(1, esd_send(s.a, ESD_TAG_WEBUIE, "a\0b", 3));
    EXPECT_EQ(std::string("!WEBUIE!00000003a\0b", 19), read_some(s.b));
    ASSERT_EQ(1, esd_send_str(s.a, ESD_TAG_ENGINE, "x=1"));
    EXPECT_EQ("!ENGINE!00000003x=1", read_some(s.b));
    // With the peer gone the send has to report 0, and its error line quotes the header it could
    // not deliver, tag and length included.
    s.close_b();
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, esd_send_str(s.a, ESD_TAG_ENGINE, "gone"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("failed to send header '!ENGINE!00000004'"));
}

// Each row puts raw bytes on one end of a fresh socket pair and receives on the other, checking
// the result, the output, the failure line and how much of the stream was consumed.
TEST(EsdMessage, ReceiveTable) {
    testhooks::rfcesd_reset();
    esd_deadlines d;
    // The "silent" row neither sends nor closes, so the message deadline alone ends it; 300 ms
    // keeps that wait short.
    d.message_ms = 300;
    esd_set_deadlines(d);
    // These two sizes straddle the limit of the 1024-byte buffer used below: 1023 bytes leave room
    // for the terminator, 1024 do not.
    const std::string k1023(1023, 'k'), k1024(1024, 'k');
    struct Case {
        std::string name;
        std::string bytes;
        bool close_after;
        int result;
        std::string payload;
        std::string err;    // part of the failure line
        // Shows where a failure leaves the stream. A rejected length has consumed just the 16
        // header bytes, so the payload behind it is still waiting.
        size_t unread;      // bytes left on the stream after the call
    };
    // The length field must be eight digits; a sign or a leading blank is refused although a
    // lenient number parser would take it. In "letters" the header ends after 0000x012, leaving
    // the 3 bytes "abc". For cut streams, rc is the number of bytes that did arrive: 10 of the 16
    // header bytes in "ten", 2 of the 5 payload bytes in "cutpayload". The 110 in "silent" is the
    // Linux number for a timed-out operation.
    const Case cases[] = {
        {"plain", "!STDOUT!00000003abc", false, 1, "abc", "", 0},
        {"empty", "!ENGINE!00000000", false, 1, "", "", 0},
        {"fills", "!WEBUIE!00001023" + k1023, false, 1, k1023, "", 0},
        {"toolong", "!WEBUIE!00001024" + k1024, false, 0, "", "vrk_esd test, message length 1024 too long", 1024},
        {"letters", "!ENGINE!0000x012abc", false, 0, "", "vrk_esd test, message length '0000x012' is not a number", 3},
        {"sign", "!ENGINE!-0000001", false, 0, "", "is not a number", 0},
        {"blank", "!ENGINE! 0000001x", false, 0, "", "is not a number", 1},
        {"ten", "!STDOUT!00", true, 0, "", "vrk_esd test, get message length bytes failed (0), rc = 10", 0},
        {"cutpayload", "!STDOUT!00000005ab", true, 0, "", "vrk_esd test (0), rc = 2", 0},
        {"silent", "", false, 0, "", "vrk_esd test, get message length bytes failed (110), rc = -1", 0},
    };
    for (const Case& c : cases) {
        SockPair s;
        write_all(s.b, c.bytes);
        // Closing just the sending direction gives the receiver an end of stream after the queued
        // bytes, so the cut rows fail at once rather than at the deadline.
        if (c.close_after) ::shutdown(s.b, SHUT_WR);
        char tag[32] = {};
        char payload[1024];
        int length = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, esd_recv(s.a, tag, payload, sizeof payload, &length, "test")) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.result == 1) {
            EXPECT_EQ(c.bytes.substr(0, 8), std::string(tag)) << c.name;
            EXPECT_EQ(c.payload, std::string(payload, static_cast<size_t>(length))) << c.name;
            // The terminator comes on top of the reported length; for the 1023-byte row it sits in
            // the last element of the buffer.
            EXPECT_EQ('\0', payload[length]) << c.name;
            EXPECT_EQ("", err) << c.name;
        } else {
            EXPECT_NE(std::string::npos, err.find(c.err)) << c.name << ": " << err;
            // A failure line starts with the process id in brackets, at position 0.
            EXPECT_EQ(0u, err.find("[" + std::to_string(getpid()) + "] ")) << err;
        }
        EXPECT_EQ(c.unread, read_some(s.a, 50).size()) << c.name;
    }
    // The payload-only form.
    SockPair s;
    // The caller of this form gets no tag back, so a !FAILED! message yields just its text.
    write_all(s.b, "!FAILED!00000002no");
    char payload[8];
    int length = 0;
    ASSERT_EQ(1, esd_recv_payload(s.a, payload, sizeof payload, &length, "test"));
    EXPECT_STREQ("no", payload);
    testhooks::rfcesd_reset();
}

// Reads every daemon message on the socket until one with an empty payload.
std::vector<std::string> engine_messages(int fd) {
    // The closing empty message is kept in the result. A stream that fails or ends early therefore
    // gives a list without it, and the comparison in the caller shows the difference.
    std::vector<std::string> out;
    for (;;) {
        char tag[32];
        char payload[1024];
        int length = 0;
        if (!esd_recv(fd, tag, payload, sizeof payload, &length, "test")) break;
        // Built from the reported length rather than up to a NUL, and stored before the emptiness
        // test so that the closing message is included.
        out.push_back(std::string(tag) + std::string(payload, static_cast<size_t>(length)));
        if (length == 0) break;
    }
    return out;
}

// The expected messages are built from the preference section after the send, because sending is
// what collects the environment variables into that section. VRK_HOME is put there by hand to
// prove that it is filtered out.
TEST(EsdMessage, EnvironmentForwardedInStoreOrderWithoutTheHome) {
    rfctest::Sandbox box;
    testhooks::pref_reset();
    // Variables inherited from the shell running the tests would add messages and upset the count
    // of 3 below.
    for (const char* n : {"VRK_DEBUG", "VRK_ENG_TRACE", "ESD_DUMP"}) unsetenv(n);
    setenv("VRK_TRACE", "2", 1);
    setenv("RFC_DUMP", "1", 1);
    // The defaults name the engine's home in the section; that is never sent.
    ASSERT_EQ(1, pref_Set(ESD_ENV_SECTION, "VRK_HOME", "/opt/vrk", 0));
    SockPair s;
    ASSERT_EQ(1, esd_send_engine_env(s.a));
    unsetenv("VRK_TRACE");
    unsetenv("RFC_DUMP");
    testhooks::env_reset();
    std::vector<std::string> expected;
    // A null-terminated array of NAME=value strings, which pref_FreeEntries releases once the
    // expected list holds its copies.
    char** pairs = pref_GetPairs(ESD_ENV_SECTION);
    for (char** p = pairs; *p != nullptr; ++p) {
        if (std::string(*p).rfind("VRK_HOME=", 0) != 0) expected.push_back(std::string("!ENGINE!") + *p);
    }
    pref_FreeEntries(pairs);
    expected.push_back("!ENGINE!");
    // Two variables plus the closing message. This guards against an empty section, for which both
    // lists would match without proving anything.
    EXPECT_EQ(3u, expected.size());
    EXPECT_EQ(expected, engine_messages(s.b));
    // Stored in the order they are collected in.
    EXPECT_EQ((std::vector<std::string>{"!ENGINE!VRK_TRACE=2", "!ENGINE!RFC_DUMP=1", "!ENGINE!"}), expected);

    // Nothing to forward: the closing message alone.
    testhooks::pref_reset();
    // The same socket pair can be used again because the earlier read consumed everything up to
    // and including the closing message.
    ASSERT_EQ(1, esd_send_engine_env(s.a));
    EXPECT_EQ((std::vector<std::string>{"!ENGINE!"}), engine_messages(s.b));
    testhooks::pref_reset();
}

TEST(EsdLog, LineFeedsBecomeCarriageReturnLineFeedAndTextEndsAtNul) {
    std::string tmpl = testing::TempDir() + "esdlog_XXXXXX";
    // mkstemp replaces the X characters inside tmpl itself, so tmpl holds the real file name for
    // the read and the unlink later.
    const int fd = ::mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    struct Case {
        std::string chunk;
        std::string written;
    };
    // In the third row the count passed is 4, yet writing stops at the NUL: the "y" and the line
    // feed after it are dropped.
    const Case cases[] = {
        {"a\nb", "a\r\nb"},
        {"\n\n", "\r\n\r\n"},
        {std::string("x\0y\n", 4), "x"},
        {"", ""},
    };
    // The rows share one descriptor and so append to one file, which is compared once at the end
    // with the joined expectations.
    std::string all;
    for (const Case& c : cases) {
        ASSERT_EQ(1, rfc_esd_log_write(fd, c.chunk.data(), static_cast<int>(c.chunk.size())));
        all += c.written;
    }
    ::close(fd);
    EXPECT_EQ(all, read_file(tmpl));
    ::unlink(tmpl.c_str());
}

// An empty variable counts as unset: both cases fall back to vrk_eng.log in the user's home,
// returned in Windows path form, while a value that is set comes back unchanged.
TEST(EsdLog, PathIsTheVariableOrTheUsersHome) {
    rfctest::Sandbox box;
    esdtest::UserHome user;
    setenv("VRK_ENGLOG", "/tmp/elsewhere.log", 1);
    testhooks::env_reset();
    EXPECT_STREQ("/tmp/elsewhere.log", rfc_esd_log_path());
    setenv("VRK_ENGLOG", "", 1);
    testhooks::env_reset();
    std::string win;
    // host_to_windows returns 0 on success, unlike the calls here that return 1.
    ASSERT_EQ(0, host_to_windows((user.dir() + "/vrk_eng.log").c_str(), win));
    EXPECT_STREQ(win.c_str(), rfc_esd_log_path());
    unsetenv("VRK_ENGLOG");
    testhooks::env_reset();
    EXPECT_STREQ(win.c_str(), rfc_esd_log_path());
}

// The wait has three ends: a line feed gives 1, while a closed connection or a passed deadline
// gives 0 with a line on standard error.
TEST(EsdSync, LineFeedEndsTheWaitCloseAndSilenceFail) {
    testhooks::rfcesd_reset();
    esd_deadlines d;
    d.message_ms = 300;
    esd_set_deadlines(d);
    {
        SockPair s;
        write_all(s.b, "sync\nearly output");
        std::string rest;
        // Output can arrive together with the sync line. The bytes after the line feed are handed
        // back through the second argument, so a caller can still put them in the log.
        EXPECT_EQ(1, rfc_esd_wait_sync(s.a, &rest));
        EXPECT_EQ("early output", rest);
    }
    {
        // A daemon that closes before the line: an end, not a wait without end.
        SockPair s;
        write_all(s.b, "no line");
        s.close_b();
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, rfc_esd_wait_sync(s.a));
        EXPECT_EQ("Failed to read ESD sync message: the daemon closed the connection\n",
                  testing::internal::GetCapturedStderr());
    }
    {
        SockPair s;
        testing::internal::CaptureStderr();
        // The allowance is measured before the clock starts, so its own cost is not counted. The
        // limit is then the 300 ms deadline plus that allowance.
        const timebound::Bound late = timebound::probe(4700);
        const auto start = timebound::clock::now();
        EXPECT_EQ(0, rfc_esd_wait_sync(s.a));
        EXPECT_LE(timebound::ms_since(start), d.message_ms + late.limit_ms) << "beyond the deadline: " << late;
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Failed to read ESD sync message"));
    }
    testhooks::rfcesd_reset();
}

// A client of the daemon stand-in: the layer initialised on loopback, the helper installed, one
// key pair in the installation's key file for both sides, the engine log in the user home.
class EsdStart : public testing::Test {
protected:
    // The key pair has to be saved before a test starts its daemon, since the daemon side decrypts
    // the password with it. The log variable is likewise set before a start can open the log.
    void SetUp() override {
        esdtest::install_helper(box_.home());
        testhooks::crypter_reset();
        testhooks::rfcesd_reset();
        testhooks::pref_reset();
        ASSERT_EQ(1, crypter_make_keys());
        ASSERT_EQ(1, crypter_save_key_file((box_.home() + "/etc/vrkpks").c_str()));
        setenv("VRK_ENGLOG", (box_.home() + "/eng.log").c_str(), 1);
        testhooks::env_reset();
        ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 8));
        // Deadlines that a start that works meets on a loaded machine too (the daemon, the helper
        // and the engine are programs of their own), short enough that one that fails ends soon.
        slack_ = timebound::measure(2000, esdtest::helper_round);
        // Both waits get the same measured limit, which TearDown also uses for the copiers. Tests
        // that need a quick or a very late deadline replace these values.
        esd_deadlines d;
        d.message_ms = static_cast<int>(slack_.limit_ms);
        d.engine_ms = static_cast<int>(slack_.limit_ms);
        esd_set_deadlines(d);
    }
    void TearDown() override {
        // The copiers of failed starts end on their own.
        const auto t0 = timebound::clock::now();
        // Copier threads can outlive the failed start that created them. Waiting for the count to
        // reach 0 before the resets keeps them from running while shared state is cleared, and the
        // check after the loop fails the test if one is stuck.
        while (testhooks::esd_copiers_running() > 0 && timebound::ms_since(t0) < slack_.limit_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(0, testhooks::esd_copiers_running());
        testhooks::crypter_reset();
        testhooks::rfcesd_reset();
        testhooks::pref_reset();
        unsetenv("VRK_ENGLOG");
    }
    std::string path(const std::string& rel) const { return box_.home() + "/" + rel; }
    // Shared call with no event callback. The result is 0 for a started and connected engine, 1
    // when the start fails after the daemon was reached, and -1 when the daemon cannot be reached.
    int start(const esdtest::Daemon& daemon, const char* password = "pw") {
        return rfc_esd_start_engine("-l x.a m main", daemon.address().c_str(), "alice", password, "repo",
                                    "start.log", nullptr, nullptr);
    }

    rfctest::Sandbox box_;
    esdtest::UserHome user_;
    timebound::Bound slack_{};
};

// The daemon refuses before any start information is sent. Its text must end up in the top entry
// of the error stack, and no connection may stay registered.
TEST_F(EsdStart, DaemonFailingAtItsFirstAnswerGives6552WithItsText) {
    esdtest::Daemon daemon(box_.home(), {"--mode", "fail3", "--text", "no engines today"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, start(daemon));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(RFC_E_ESD_START, estack_top_id(0));
    EXPECT_NE(std::string::npos, std::string(estack_top_message(0)).find("no engines today"))
        << estack_top_message(0);
    EXPECT_EQ(0, rfc_conn_live());
}

// Here the refusal comes after the client has sent everything, so the record file can be checked
// as well. That the copier stops is checked by TearDown, which expects a count of 0.
TEST_F(EsdStart, DaemonFailingAfterTheStartInformationGives6552AndStopsTheCopier) {
    const std::string record = path("record.txt");
    esdtest::Daemon daemon(box_.home(), {"--mode", "fail9", "--text", "user unknown", "--record", record});
    // Set in the client after the daemon object exists, so the env= line in the record shows a
    // value that was forwarded in messages, not inherited.
    setenv("VRK_TRACE", "5", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, start(daemon, "open sesame"));
    testing::internal::GetCapturedStderr();
    unsetenv("VRK_TRACE");
    EXPECT_EQ(RFC_E_ESD_START, estack_top_id(0));
    EXPECT_NE(std::string::npos, std::string(estack_top_message(0)).find("user unknown"));
    // What the daemon received, the password decrypted on its side.
    EXPECT_EQ("first=-l x.a m main\nlog=start.log\ndatabase=repo\nuser=alice\npassword=open sesame\nenv=VRK_TRACE=5\n",
              read_file(record));
    EXPECT_EQ(0, rfc_conn_live());
}

TEST_F(EsdStart, DaemonClosingTheSyncConnectionEndsTheStart) {
    esdtest::Daemon daemon(box_.home(), {"--mode", "close-early"});
    // Deadlines far beyond the bound: a start that waited for one would be seen.
    esd_deadlines d;
    // These replace the fixture's limits. With a minute for each wait, finishing within the much
    // smaller bound proves that the close itself was noticed.
    d.message_ms = 60000;
    d.engine_ms = 60000;
    esd_set_deadlines(d);
    testing::internal::CaptureStderr();
    const timebound::Bound prompt = timebound::probe_spawn(1500);
    const auto begin = timebound::clock::now();
    EXPECT_EQ(1, start(daemon));
    EXPECT_LE(timebound::ms_since(begin), prompt.limit_ms) << prompt;
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("Failed to read ESD sync message: the daemon closed"));
}

// The connection stays open without an answer, so the message deadline has to end the start. The
// elapsed time may reach one 300 ms deadline plus the allowance measured beforehand.
TEST_F(EsdStart, SilentDaemonEndsTheStartAtTheDeadline) {
    esdtest::Daemon daemon(box_.home(), {"--mode", "silent"});
    esd_deadlines d;
    d.message_ms = 300;
    esd_set_deadlines(d);
    testing::internal::CaptureStderr();
    const timebound::Bound late = timebound::probe_spawn(4700);
    const auto begin = timebound::clock::now();
    EXPECT_EQ(1, start(daemon));
    EXPECT_LE(timebound::ms_since(begin), d.message_ms + late.limit_ms) << "beyond the deadline: " << late;
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     "Engine startup failed but unable to read message, get message length bytes"));
}

// The daemon compares the password after decrypting it, so its "bad password" text also shows that
// the refusal travels back to the error stack.
TEST_F(EsdStart, WrongPasswordIsRefusedByTheDaemon) {
    esdtest::Daemon daemon(box_.home(), {"--password", "right"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, start(daemon, "wrong"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(RFC_E_ESD_START, estack_top_id(0));
    EXPECT_NE(std::string::npos, std::string(estack_top_message(0)).find("bad password"));
}

TEST_F(EsdStart, UnreachableDaemonGivesMinusOne) {
    // A port that nobody listens on.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port, and getsockname reads back which one. The socket
    // is bound but never listens, so connections are refused, and keeping it open until the end
    // stops another process from taking the port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ":127.0.0.1";
    EXPECT_EQ(-1, rfc_esd_start_engine("x", address.c_str(), "u", "p", "d", "l", nullptr, nullptr));
    EXPECT_EQ(RFC_E_CONNECT, estack_top_id(0));
    // Termination has its own convention: an unreachable daemon gives 0 here, not -1.
    EXPECT_EQ(0, Rfc_terminate_esd(address.c_str()));
    ::close(fd);
}

TEST_F(EsdStart, LogThatCannotBeOpenedGives6553) {
    esdtest::Daemon daemon(box_.home(), {"--mode", "fail9"});
    // Opening a directory for writing fails with errno 21 on Linux, "is a directory". The log
    // error is what must be on top of the stack, not the refusal this daemon mode would give.
    setenv("VRK_ENGLOG", box_.home().c_str(), 1);  // a directory
    testhooks::env_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, start(daemon));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(RFC_E_OPEN, estack_top_id(0));
    EXPECT_NE(std::string::npos, std::string(estack_top_message(0)).find("errno = 21")) << estack_top_message(0);
}

// Filled by the callback below as "tag event address", one entry per event.
std::vector<std::string> g_esd_events;
// arg is the pointer given to rfc_esd_start_engine and is read as a C string, so it must stay
// valid for as long as events can arrive.
int record_esd_event(void* arg, const char* address, const char* event) {
    g_esd_events.push_back(std::string(static_cast<const char*>(arg)) + " " + event + " " + address);
    return 1;
}

// Follows a start through all its stages: handshake, start information, engine address,
// connection, a call, and the end of the engine with its log copier. The engine's address is not
// returned by the start, so the test takes it from the log.
TEST_F(EsdStart, FullStartConnectsToTheStartedEngine) {
    const std::string record = path("record.txt");
    esdtest::Daemon daemon(box_.home(), {"--engine", "native", "--record", record, "--password", "pw"});
    // Forwarded to the engine, whose trace then lands in the log too.
    setenv("RFC_DUMP", "1", 1);
    testhooks::env_reset();
    // Switches on the trace in this process, whose lines are checked below; the RFC_DUMP variable
    // does the same for the engine.
    rfc_set_dump(1);
    testing::internal::CaptureStderr();
    // Static storage keeps the callback's argument valid even if an event came after this function
    // returned.
    static char tag[] = "esd";
    ASSERT_EQ(0, rfc_esd_start_engine("-l x.a m main", daemon.address().c_str(), "alice", "pw", "repo", "start.log",
                                      record_esd_event, tag));
    const std::string trace = testing::internal::GetCapturedStderr();
    rfc_set_dump(0);
    unsetenv("RFC_DUMP");
    for (const char* line : {"Beginning handshake with ESD.\n", "Receive esd id number [1].\n",
                             "Sent engine start information, waiting for engine address\n",
                             "using ESD, doing handshake then standard rfc connect\n"}) {
        EXPECT_NE(std::string::npos, trace.find(line)) << line;
    }
    EXPECT_EQ("first=-l x.a m main\nlog=start.log\ndatabase=repo\nuser=alice\npassword=pw\nenv=RFC_DUMP=1\n",
              read_file(record));

    // The one connection is registered under the engine's own address, which its output names.
    ASSERT_EQ(1, rfc_conn_live());
    // The log is written by the copier thread while the test runs, so the file is polled for up to
    // 300 rounds of 10 ms, about 3 seconds.
    std::string log;
    for (int i = 0; i < 300 && log.find("ready") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = read_file(path("eng.log"));
    }
    // The address lies between the two markers. "\nengine " is 8 characters long, so it starts at
    // begin + 8 and its length is end - begin - 8. The leading line feed ties the match to the
    // start of a line, and the \r\n in the second marker reflects the copier's line ending
    // conversion.
    const size_t begin = log.find("\nengine ");
    const size_t end = log.find(" started\r\nready\r\n");
    ASSERT_NE(std::string::npos, begin) << log;
    ASSERT_NE(std::string::npos, end) << log;
    EXPECT_NE(std::string::npos, log.find("passed by daemon")) << log;
    EXPECT_NE(std::string::npos, log.find("started by ESD, Rfc_daemon_sock = ")) << log;
    const std::string engine = log.substr(begin + 8, end - begin - 8);
    EXPECT_NE(0, rfc_conn_find(engine.c_str()));

    std::string answer;
    // A round trip proves that the registered connection really leads to the running engine.
    ASSERT_EQ(1, rfctest::call(engine, "hello", &answer));
    EXPECT_EQ("re:hello", answer);

    // The engine ends with its connection; so does its output and the copier.
    free_conn(engine.c_str());
    for (int i = 0; i < 300 && testhooks::esd_copiers_running() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0, testhooks::esd_copiers_running());
    // Closing the connection from this side is not reported as an event, so the callback must not
    // have run.
    EXPECT_TRUE(g_esd_events.empty());
}

// A result of 1 tells that the request was delivered; the wait then confirms that the daemon
// process really ends, with 0.
TEST_F(EsdStart, TerminateEndsTheDaemon) {
    esdtest::Daemon daemon(box_.home(), {});
    EXPECT_EQ(1, Rfc_terminate_esd(daemon.address().c_str()));
    EXPECT_EQ(0, daemon.wait_end(5000));
}

}  // namespace esdmsgtest
