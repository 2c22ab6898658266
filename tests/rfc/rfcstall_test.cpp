// Peers that could stall a serving process, each beside a well-behaved client whose calls must be
// answered promptly throughout: a peer that never reads its large reply or reads it slowly, and a
// request whose reply is larger than a message may be.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../support/engine_harness.h"
#include "../support/rfc_harness.h"

namespace {

using rfctest::call;
using rfctest::reply_body;
using rfctest::Sandbox;
using rfctest::Server;
using rfctest::tcp_connect;
using rfctest::wire;
using rfctest::write_all;
using steady = std::chrono::steady_clock;
// A call's own time limit: longer than an answer may take, so that a slow answer is told apart.
constexpr int kCallSeconds = static_cast<int>(rfctest::kPromptMs / 1000) + 5;

// A raw peer of the server with a small receive buffer (so that the server's writes meet a full
// socket soon): connected, its address message sent.
int raw_peer(int port, const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    write_all(fd, rfc_format_address_msg(address.c_str()));
    return fd;
}

// Reads what a socket has until its peer closes it: true when that happens within ms.
bool closed_after_draining(int fd, int ms) {
    char buf[65536];
    for (auto until = steady::now() + std::chrono::milliseconds(ms); steady::now() < until;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

// Calls the server `n` times; each answer must come right and within `limit_ms`. The slowest answer
// in milliseconds, or -1 when one failed (said on the standard output).
long calls_answered_promptly(const std::string& address, int n, long limit_ms) {
    long slowest = 0;
    for (int i = 0; i < n; ++i) {
        const std::string body = "call " + std::to_string(i);
        std::string answer;
        const auto t0 = steady::now();
        const bool ok = call(address, body, &answer, std::max<int>(kCallSeconds, static_cast<int>(limit_ms / 1000) + 5)) &&
                        answer == "re:" + body;
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count();
        if (!ok || ms > limit_ms) {
            std::printf("call %d %s after %ld ms; the bound is %ld ms\n", i, ok ? "answered" : "failed", ms, limit_ms);
            return -1;
        }
        slowest = std::max(slowest, ms);
    }
    return slowest;
}

// A peer that asks for a 30 MB reply and never reads it, and one that reads its own at 16 KiB
// every half second: the other client's calls are answered meanwhile, and the one that never
// reads is dropped when its reply's deadline has passed.
TEST(RfcStall, ReadersThatDoNotKeepUpStallNoOne) {
    Sandbox box;
    Server server(box.home() + "/server.err", rfctest::handler, [] { testhooks::rfcio_set_reply_deadline(4000, 0); });
    ASSERT_FALSE(server.address().empty());
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(server.address().c_str(), nullptr, nullptr));
    // The bound of a call beside the slow readers, from the same calls without them.
    const long quiet = calls_answered_promptly(server.address(), timebound::kQuietRuns, kCallSeconds * 1000L);
    ASSERT_GE(quiet, 0);
    const long limit = rfctest::prompt_limit_ms(quiet);
    std::printf("quiet calls took %ld ms at most: the bound beside the slow readers is %ld ms\n", quiet, limit);

    const int deaf = raw_peer(server.port(), "deaf:1:127.0.0.1");
    write_all(deaf, wire(1, "request", "deaf:1:127.0.0.1", "big:30000000"));
    const auto asked = steady::now();
    const int slow = raw_peer(server.port(), "slow:2:127.0.0.1");
    write_all(slow, wire(2, "request", "slow:2:127.0.0.1", "big:30000000"));
    std::atomic<bool> stop{false};
    std::atomic<long> slow_read{0};
    std::thread reader([&] {
        char buf[16384];
        while (!stop) {
            const ssize_t n = ::recv(slow, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) slow_read += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    // The two replies are made (the server's own work, which no one else's calls can skip). The
    // waits below bound only a stall: three times the calls' bound, never below 20 seconds.
    const int stall_ms = static_cast<int>(std::max(20000L, 3 * limit));
    bool made = true;
    for (int fd : {deaf, slow}) {
        pollfd p{fd, POLLIN, 0};
        made = made && ::poll(&p, 1, stall_ms) == 1;
    }
    if (!made) {
        stop = true;
        reader.join();
        FAIL() << "the replies were not made within " << stall_ms << " ms";
    }
    const long slowest = calls_answered_promptly(server.address(), 18, limit);
    EXPECT_GE(slowest, 0) << "a call was not answered within " << limit << " ms";
    std::printf("slowest answer beside the slow readers: %ld ms\n", slowest);
    // The peer that never read is closed once its reply is past its deadline (four seconds here),
    // and so is the one that reads too slowly to take 30 MB in that time.
    const std::string err_path = box.home() + "/server.err";
    for (auto until = asked + std::chrono::seconds(4) + std::chrono::milliseconds(stall_ms);
         steady::now() < until && rfctest::count_of(enginetest::read_text(err_path), "write would block") < 2;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(2, rfctest::count_of(enginetest::read_text(err_path), "write would block to socket"));
    EXPECT_TRUE(closed_after_draining(deaf, stall_ms));
    stop = true;
    reader.join();
    EXPECT_GT(slow_read.load(), 0);
    EXPECT_TRUE(server.alive());
    ::close(deaf);
    ::close(slow);
}

// A reply longer than a message can be closes the connection it was asked on: the caller learns
// at once that it lost its peer (6528) instead of waiting for ever.
TEST(RfcStall, AReplyTooLongForAMessageEndsTheCallersWait) {
    Sandbox box;
    Server server(box.home() + "/server.err");
    ASSERT_FALSE(server.address().empty());
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(server.address().c_str(), nullptr, nullptr));
    const std::string body = "big:100000000";
    char* reply = nullptr;
    int reply_length = 0;
    const MTXID m = mtx_open("tests/rfcstall", __LINE__);
    estack_clear(0);
    // A call without a time limit; should its wait not end, the server is stopped ten seconds after
    // the bound (which ends it too, later).
    const timebound::Bound prompt = timebound::probe_spawn(20000);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (long i = 0; i < (prompt.limit_ms + 10000) / 100 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) ::kill(server.pid(), SIGKILL);
    });
    const auto t0 = timebound::clock::now();
    EXPECT_EQ(0, rfc_call(m, server.address().c_str(), 0, body.data(), static_cast<int>(body.size()), &reply,
                          &reply_length));
    EXPECT_LE(timebound::ms_since(t0), prompt.limit_ms) << prompt;
    done = true;
    watchdog.join();
    EXPECT_EQ(6528, estack_top_id(0));
    EXPECT_EQ(0, rfc_connected(server.address().c_str()));
    mtx_destroy(m);
    EXPECT_TRUE(server.alive());
    std::string err;
    for (int i = 0; i < 50 && err.find("RFC message is too long") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // said just after the close
        err = enginetest::read_text(box.home() + "/server.err");
    }
    EXPECT_NE(std::string::npos, err.find("RFC message is too long")) << "[" << err << "]";
}

}  // namespace
