// An engine serving through the executor, against peers that would take what the others need:
// messages of 90 MB (one at a time, or eight at once), a request larger than the heap will give and
// one whose result is, a client that pipelines requests whose function calls it back (and never
// answers), and a flood of requests for modules and functions the engine does not have. A
// well-behaved client is answered throughout.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/engine_harness.h"
#include "../support/rfc_harness.h"
#include "../support/slow_test.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"

namespace {

using rfctest::Sandbox;
using rfctest::wire;
using stall_clock = std::chrono::steady_clock;
// A call's own time limit: longer than an answer may take, so that a slow answer is told apart.
constexpr int kStallCallSeconds = static_cast<int>(rfctest::kPromptMs / 1000) + 5;
// How long a peer that sent a large message waits for the answer to its request behind it (and a
// client calls on beside such peers): a stall bound, far above what the peers take on a loaded
// machine (minutes on two cores at load 30) and below the time-outs of these tests in CMakeLists.txt.
constexpr int kStallReplyMs = 20 * 60 * 1000;

// A module beside the demo server's: a string made twice as long.
constexpr const char* kStallListing = R"(.module stall
.file "stall.tv"
.func twice(s : string) : string
    push    %s
    concat  %s
    fret    $0
.endfunc
)";

// The deep text form of a string value.
std::string stall_text(MTXID m, const std::string& text) {
    dval c{};
    dval_set(&c, BT_STRING, INIT | ABSP, m,
             reinterpret_cast<intptr_t>(dstr_create(m, text.data(), static_cast<int>(text.size()))));
    return dstr_text(dval_serialize_deep(m, nullptr, &c));
}

// A request body calling module:function(text) for a string result.
std::string stall_request(MTXID m, const char* module, const char* function, const std::string& text) {
    return std::string(rfc_make_call_header(0, BT_STRING, module, function)) + stall_text(m, text);
}

// A raw peer of the engine with its address message sent.
int stall_peer(int port, const std::string& address) {
    const int fd = rfctest::tcp_connect(port);
    if (fd >= 0) rfctest::write_all(fd, rfc_format_address_msg(address.c_str()));
    return fd;
}

// The engine with the demo server and the stall module.
struct StallEngine {
    explicit StallEngine(Sandbox& box) : m(mtx_open("tests/rfcstall_engine", __LINE__)) {
        const std::string demo = std::string(VRK_SOURCE_DIR) + "/tools/demo/";
        const std::string stall = enginetest::write_listing(box.home(), "stall.tv", kStallListing);
        lib = enginetest::make_library(box.home(), "stall.a", {demo + "server.tv", stall});
        err_path = box.home() + "/server.err";
    }
    ~StallEngine() { mtx_destroy(m); }
    // Greets `n` times through the test's own layer; the slowest answer in ms, -1 when one failed or
    // took longer than the bound (said on the standard output when so).
    long greet_promptly(const std::string& address, int n) {
        long slowest = 0;
        for (int i = 0; i < n; ++i) {
            const std::string who = "client " + std::to_string(i);
            std::string answer;
            const auto t0 = stall_clock::now();
            const bool ok = rfctest::call(address, stall_request(m, "server", "greet", who), &answer,
                                          std::max<int>(kStallCallSeconds, static_cast<int>(limit_ms / 1000) + 5)) &&
                            answer == stall_text(m, "Hello, " + who);
            const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall_clock::now() - t0).count();
            if (!ok || ms > limit_ms) {
                std::printf("call %d %s after %ld ms; the bound is %ld ms (quiet calls took %ld ms at most)\n", i,
                            ok ? "answered" : "failed", ms, limit_ms, quiet_ms);
                return -1;
            }
            slowest = std::max(slowest, ms);
        }
        return slowest;
    }
    // Sets the bound from the slowest of a few calls made before the peers that would stall the
    // engine come (rfctest::prompt_limit_ms); 1, or 0 when one of them failed.
    int measure_quiet(const std::string& address) {
        limit_ms = kStallCallSeconds * 1000L;
        quiet_ms = greet_promptly(address, timebound::kQuietRuns);
        limit_ms = rfctest::prompt_limit_ms(quiet_ms);
        std::printf("quiet calls took %ld ms at most: the bound beside the stalling peers is %ld ms\n", quiet_ms,
                    limit_ms);
        return quiet_ms >= 0 ? 1 : 0;
    }
    // After measure_quiet: the bound grows to kLargeSteps times the time one peer alone takes to
    // send a large message (`big`, a reply nobody awaits) and have a request behind it answered. The
    // engine takes each such message in and lets it go in passes of its loop whose cost is the
    // message's size, which a loaded machine stretches like the rest: a well-behaved client beside
    // peers sending them waits for a few of those passes, never for all the messages (a client
    // starved until the peers are served waits ten times that and more). 1, or 0 when the peer was
    // not answered.
    int measure_large(int port, const std::string& big);
    static constexpr long kLargeSteps = 5;
    long quiet_ms = -1;
    long large_ms = -1;
    long limit_ms = rfctest::kPromptMs;
    MTXID m;
    std::string lib;
    std::string err_path;
};

// Sets the environment of an engine about to start, and restores it once it runs.
class ChildEnv {
public:
    ChildEnv(const char* name, const std::string& value) : name_(name) {
        const char* was = std::getenv(name);
        had_ = was != nullptr;
        if (had_) saved_ = was;
        setenv(name, value.c_str(), 1);
    }
    ~ChildEnv() { restore(); }
    void restore() {
        if (done_) return;
        done_ = true;
        if (had_) {
            setenv(name_, saved_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    static std::string asan_options(const std::string& more) {
        const char* was = std::getenv("ASAN_OPTIONS");
        return (was != nullptr && *was != '\0' ? std::string(was) + ":" : std::string()) + more;
    }

private:
    const char* name_;
    bool had_ = false;
    bool done_ = false;
    std::string saved_;
};

// An engine whose freed memory goes back at once: under AddressSanitizer its quarantine of freed
// blocks (which would keep them resident) is off.
struct LeanEngine {
    LeanEngine(const std::string& lib, const std::string& err_path)
        : env("ASAN_OPTIONS", ChildEnv::asan_options("quarantine_size_mb=0:thread_local_quarantine_size_kb=0:poison_heap=0")),
          engine(lib, "server", "main", {}, err_path) {
        address = engine.address();
        env.restore();
    }
    ChildEnv env;
    enginetest::Engine engine;
    std::string address;
};

// Sends a whole text on a blocking socket.
void stall_send(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// The body of the reply to request `id` on a raw peer's socket, waiting at most ms.
std::string stall_reply(int fd, long id, int ms) {
    std::string got;
    for (auto until = stall_clock::now() + std::chrono::milliseconds(ms); stall_clock::now() < until;) {
        long seen = 0;
        const std::string body = rfctest::reply_body(got, &seen);
        if (body != "<none>" && body != "<short>" && seen == id) return body;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return "<none>";
}

int StallEngine::measure_large(int port, const std::string& big) {
    const std::string me = "solo:99:127.0.0.1";
    const auto t0 = stall_clock::now();
    const int fd = stall_peer(port, me);
    if (fd < 0) return 0;
    stall_send(fd, big);
    stall_send(fd, wire(7, "request", me.c_str(), stall_request(m, "server", "greet", "alone")));
    const bool ok = stall_reply(fd, 7, kStallReplyMs) == stall_text(m, "Hello, alone");
    ::close(fd);
    large_ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall_clock::now() - t0).count();
    limit_ms = std::max(limit_ms, kLargeSteps * large_ms);
    std::printf("one peer alone sent its large message and was answered in %ld ms: the bound beside the "
                "stalling peers is %ld ms\n",
                large_ms, limit_ms);
    std::fflush(stdout);
    return ok ? 1 : 0;
}

// Messages of 90 MB leave no memory behind on their connections: four peers that each sent one
// (a reply nobody awaits, read and dropped) and then a small request leave the engine near the
// memory it had.
TEST(RfcStallEngine, LargeMessagesLeaveNoMemoryBehind) {
    SlowTestWatch watch("LargeMessagesLeaveNoMemoryBehind");
    Sandbox box;
    StallEngine t(box);
    ASSERT_FALSE(t.lib.empty());
    watch.step("starting the engine");
    LeanEngine server(t.lib, t.err_path);
    ASSERT_FALSE(server.address.empty());
    const int port = rfc_addr_port(server.address.c_str());
    const long start = server.engine.rss_kib();
    const std::string big = wire(99, "reply", "p:1:127.0.0.1", std::string(90 << 20, 'm'));
    std::vector<int> peers;
    for (int i = 0; i < 4; ++i) {
        const std::string me = "p" + std::to_string(i) + ":" + std::to_string(i + 1) + ":127.0.0.1";
        watch.step("peer " + std::to_string(i) + " sends its 90 MB and a request");
        const int fd = stall_peer(port, me);
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
        stall_send(fd, big);
        stall_send(fd, wire(7, "request", me.c_str(), stall_request(t.m, "server", "greet", "after")));
        EXPECT_EQ(stall_text(t.m, "Hello, after"), stall_reply(fd, 7, kStallReplyMs)) << i;
    }
    const long after = server.engine.rss_kib();
    std::printf("engine resident: %ld KiB at the start, %ld KiB after four messages of 90 MB\n", start, after);
    EXPECT_LT(after, start + 64 * 1024);
    for (int fd : peers) ::close(fd);
}

// Eight peers send a message of 90 MB each at once: the engine's input budget lets them in a few at
// a time, its memory stays under 300 MB and comes back near where it started, every peer is served,
// and a well-behaved client's calls are answered meanwhile, each within the prompt limit or a few of
// the engine's passes over one large message (StallEngine::measure_large), whichever is longer.
TEST(RfcStallEngine, EightPeersSendingNinetyMegabytes) {
    SlowTestWatch watch("EightPeersSendingNinetyMegabytes");
    Sandbox box;
    StallEngine t(box);
    ASSERT_FALSE(t.lib.empty());
    watch.step("starting the engine");
    LeanEngine server(t.lib, t.err_path);
    ASSERT_FALSE(server.address.empty());
    const int port = rfc_addr_port(server.address.c_str());
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(server.address.c_str(), nullptr, nullptr));
    watch.step("quiet calls");
    ASSERT_EQ(1, t.measure_quiet(server.address));
    const long start = server.engine.rss_kib();
    const std::string big = wire(99, "reply", "p:1:127.0.0.1", std::string(90 << 20, 'm'));
    watch.step("one peer alone sends its 90 MB");
    ASSERT_EQ(1, t.measure_large(port, big));
    watch.step("eight peers send 90 MB each; a client calls meanwhile");
    std::atomic<long> peak{0};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), server.engine.rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::thread> senders;
    std::atomic<int> served{0};
    for (int i = 0; i < 8; ++i) {
        senders.emplace_back([&, i] {
            const std::string me = "q" + std::to_string(i) + ":" + std::to_string(i + 1) + ":127.0.0.1";
            const int fd = stall_peer(port, me);
            if (fd < 0) return;
            stall_send(fd, big);
            stall_send(fd, wire(7, "request", me.c_str(), stall_request(t.m, "server", "greet", "after")));
            if (stall_reply(fd, 7, kStallReplyMs) == stall_text(t.m, "Hello, after")) ++served;
            ::close(fd);
        });
    }
    long slowest = 0;
    int calls = 0;
    const auto t_load = stall_clock::now();
    while (served < 8 && slowest >= 0 && stall_clock::now() - t_load < std::chrono::milliseconds(kStallReplyMs)) {
        const long ms = t.greet_promptly(server.address, 1);
        slowest = ms < 0 ? -1 : std::max(slowest, ms);
        ++calls;
    }
    // Said before the senders are waited for (each waits up to kStallReplyMs for its answer).
    std::printf("%d of 8 peers served after %lld ms; %d calls, slowest answer %ld ms, bound %ld ms\n", served.load(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(stall_clock::now() - t_load).count()),
                calls, slowest, t.limit_ms);
    std::fflush(stdout);
    watch.step("waiting for the senders");
    for (std::thread& th : senders) th.join();
    done = true;
    sampler.join();
    const long after = server.engine.rss_kib();
    EXPECT_EQ(8, served.load());
    EXPECT_GE(slowest, 0) << "a call was not answered within " << t.limit_ms << " ms";
    std::printf("engine resident: %ld KiB at the start, at most %ld KiB while eight peers sent 90 MB each, "
                "%ld KiB after; slowest answer %ld ms\n",
                start, peak.load(), after, slowest);
    EXPECT_LT(peak.load(), 300 * 1024);
    EXPECT_LT(after, start + 64 * 1024);
    EXPECT_TRUE(server.engine.alive());
}

// Opens n connections to the engine, each with its address message ("<prefix><i>:<i+1>:127.0.0.1")
// and silent after it; the sockets (the caller closes them). Meanwhile the test's own layer runs.
std::vector<int> idle_flood(int port, int n, const char* prefix) {
    std::vector<int> flood;
    std::vector<bool> sent;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (rc != 0 && errno != EINPROGRESS) {
            ::close(fd);
            break;
        }
        flood.push_back(fd);
        sent.push_back(false);
    }
    for (int round = 0; round < 1500 && std::count(sent.begin(), sent.end(), false) > 0; ++round) {
        std::vector<pollfd> p;
        std::vector<size_t> which;
        for (size_t i = 0; i < flood.size(); ++i) {
            if (!sent[i]) {
                p.push_back(pollfd{flood[i], POLLOUT, 0});
                which.push_back(i);
            }
        }
        ::poll(p.data(), p.size(), 100);
        for (size_t k = 0; k < p.size(); ++k) {
            if ((p[k].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
            const size_t i = which[k];
            const std::string msg = rfc_format_address_msg(
                (prefix + std::to_string(i) + ":" + std::to_string(i + 1) + ":127.0.0.1").c_str());
            // A peer closed to make room has no address to send any more: it counts as sent.
            const ssize_t w = ::send(flood[i], msg.data(), msg.size(), MSG_NOSIGNAL);
            if (w == static_cast<ssize_t>(msg.size()) || (w < 0 && errno != EAGAIN)) sent[i] = true;
        }
        rfc_wait(nullptr, 0, -1);
    }
    return flood;
}

// Everything at once: 2,100 idle connections, eight peers each sending 90 MB, a peer that asked for
// a 30 MB result and reads 16 KiB every half second, and a client pipelining 2,500 requests whose
// function calls it back (never answered). A well-behaved client is answered within the prompt
// limit (or a few passes over one large message, StallEngine::measure_large) throughout; the engine's memory stays under 300 MB and comes back near where it started.
TEST(RfcStallEngine, EveryStallingPeerAtOnce) {
    SlowTestWatch watch("EveryStallingPeerAtOnce");
    Sandbox box;
    StallEngine t(box);
    ASSERT_FALSE(t.lib.empty());
    watch.step("starting the engine");
    LeanEngine server(t.lib, t.err_path);
    ASSERT_FALSE(server.address.empty());
    const int port = rfc_addr_port(server.address.c_str());
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(server.address.c_str(), nullptr, nullptr));
    watch.step("quiet calls");
    ASSERT_EQ(1, t.measure_quiet(server.address));
    const long start = server.engine.rss_kib();

    // What the peers send, made before their threads start.
    const std::string big = wire(99, "reply", "p:1:127.0.0.1", std::string(90 << 20, 'm'));
    watch.step("one peer alone sends its 90 MB");
    ASSERT_EQ(1, t.measure_large(port, big));
    std::vector<std::string> big_names, big_asks;
    for (int i = 0; i < 8; ++i) {
        big_names.push_back("q" + std::to_string(i) + ":" + std::to_string(i + 1) + ":127.0.0.1");
        big_asks.push_back(wire(7, "request", big_names.back().c_str(), stall_request(t.m, "server", "greet", "after")));
    }
    const std::string after_answer = stall_text(t.m, "Hello, after");
    const std::string slow_name = "slow:21:127.0.0.1";
    const std::string slow_ask =
        wire(3, "request", slow_name.c_str(), stall_request(t.m, "stall", "twice", std::string(15 << 20, 's')));
    const std::string pipe_name = "pipe:22:127.0.0.1";
    dval one{};
    dval_set(&one, BT_INTEGER, INIT, MTXID_BAD, 1);
    const std::string nested = std::string(rfc_make_call_header(0, BT_INTEGER, "server", "nested")) +
                               dstr_text(dval_serialize_deep(t.m, nullptr, &one));
    std::string burst;
    for (long i = 1; i <= 2500; ++i) burst += wire(i, "request", pipe_name.c_str(), nested);

    watch.step("2,100 idle connections");
    const auto t_flood = stall_clock::now();
    std::vector<int> flood = idle_flood(port, 2100, "f");
    ASSERT_EQ(2100u, flood.size());
    // Every one of them is taken in (those past the table's 2,040 make room by closing the idle).
    for (int round = 0; round < 1500 && rfctest::count_of(server.engine.output(), "server: connected f") < 2100;
         ++round) {
        rfc_wait(nullptr, 0, -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(2100, rfctest::count_of(server.engine.output(), "server: connected f"));
    const long flood_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(stall_clock::now() - t_flood).count();
    const long with_flood = server.engine.rss_kib();

    std::atomic<long> peak{0};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), server.engine.rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    watch.step("the slow reader, eight peers sending 90 MB each and the pipelining client; a client calls meanwhile");
    std::vector<std::thread> peers;
    // The slow reader first: the function that makes its 30 MB result is the engine's work, not a
    // stall of the wire, so the load starts once the result is on its way.
    std::atomic<size_t> slow_read{0};
    peers.emplace_back([&] {
        const int fd = stall_peer(port, slow_name);
        if (fd < 0) return;
        stall_send(fd, slow_ask);
        char buf[16384];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kStallReplyMs) == 1) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) slow_read += static_cast<size_t>(n);
        }
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) slow_read += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    for (int i = 0; i < kStallReplyMs / 100 && slow_read == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(slow_read.load(), 0u) << "the slow reader's result never came";
    std::atomic<int> served{0};
    for (int i = 0; i < 8; ++i) {
        peers.emplace_back([&, i] {
            const int fd = stall_peer(port, big_names[static_cast<size_t>(i)]);
            if (fd < 0) return;
            stall_send(fd, big);
            stall_send(fd, big_asks[static_cast<size_t>(i)]);
            if (stall_reply(fd, 7, kStallReplyMs) == after_answer) ++served;
            ::close(fd);
        });
    }
    std::atomic<bool> burst_written{false};
    peers.emplace_back([&] {
        const int fd = stall_peer(port, pipe_name);
        if (fd < 0) return;
        std::thread writer([&] {
            rfctest::write_all(fd, burst);
            burst_written = true;
        });
        while (!done) rfctest::read_some(fd, 200);  // callbacks and refusals, never answered
        writer.join();
        ::close(fd);
    });

    // The well-behaved client calls on until every big message was served and the burst was taken.
    long slowest = 0;
    int calls = 0;
    const auto t_load = stall_clock::now();
    while ((served < 8 || !burst_written || calls < 20) && slowest >= 0 &&
           stall_clock::now() - t_load < std::chrono::milliseconds(kStallReplyMs)) {
        const long ms = t.greet_promptly(server.address, 1);
        slowest = ms < 0 ? -1 : std::max(slowest, ms);
        ++calls;
    }
    const long load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall_clock::now() - t_load).count();
    watch.step("the peers end");
    done = true;
    for (std::thread& th : peers) th.join();
    sampler.join();
    for (int fd : flood) ::close(fd);
    // The engine notices the closed peers and lets their memory go.
    for (int i = 0; i < 20; ++i) {
        rfc_wait(nullptr, 0, -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(t.greet_promptly(server.address, 3), 0);
    const long after = server.engine.rss_kib();
    std::printf("engine resident: %ld KiB at the start, %ld KiB with 2,100 idle connections (made in %ld ms), "
                "at most %ld KiB under the load, %ld KiB after; %d calls in %ld ms, slowest answer %ld ms; "
                "the slow reader took %zu bytes\n",
                start, with_flood, flood_ms, peak.load(), after, calls, load_ms, slowest, slow_read.load());
    EXPECT_EQ(8, served.load());
    EXPECT_TRUE(burst_written.load());
    EXPECT_GE(slowest, 0) << "a call was not answered within " << t.limit_ms << " ms\n"
                          << enginetest::read_text(t.err_path).substr(0, 2000);
    EXPECT_LT(peak.load(), 300 * 1024);
    EXPECT_LT(after, start + 64 * 1024);
    EXPECT_TRUE(server.engine.alive());
}

// Limits the heap of a child process that just started: under AddressSanitizer through its options
// (set around the start), else by the address-space limit of the running process.
class HeapLimit {
public:
    explicit HeapLimit(long mib) : mib_(mib) {
#if defined(__SANITIZE_ADDRESS__)
        const char* was = std::getenv("ASAN_OPTIONS");
        had_ = was != nullptr;
        if (had_) saved_ = was;
        const std::string options = (had_ ? saved_ + ":" : std::string()) +
                                    "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(mib);
        setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
    }
    // Once the process runs: the environment is restored (or the limit set).
    void started(pid_t pid) {
#if defined(__SANITIZE_ADDRESS__)
        (void)pid;
        if (had_) {
            setenv("ASAN_OPTIONS", saved_.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
#else
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        long vm_kib = 0;
        while (std::getline(in, line)) {
            if (line.rfind("VmSize:", 0) == 0) vm_kib = std::atol(line.c_str() + 7);
        }
        rlimit rl{};
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(vm_kib + mib_ * 1024) * 1024;
        prlimit(pid, RLIMIT_AS, &rl, nullptr);
#endif
    }

private:
    long mib_;
    bool had_ = false;
    std::string saved_;
};

// A request larger than the heap will give is refused with its connection; a result larger than it
// will give fails the call at once (no minutes of waiting for memory in the loop). The engine goes
// on serving, and a well-behaved client is answered meanwhile.
TEST(RfcStallEngine, MemoryTheHeapWillNotGiveIsRefusedCleanly) {
    Sandbox box;
    StallEngine t(box);
    ASSERT_FALSE(t.lib.empty());
    HeapLimit limit(24);
    enginetest::Engine server(t.lib, "server", "main", {}, t.err_path);
    const std::string address = server.address();
    limit.started(server.pid());
    ASSERT_FALSE(address.empty());
    const int port = rfc_addr_port(address.c_str());
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(address.c_str(), nullptr, nullptr));
    EXPECT_EQ(1, t.measure_quiet(address));

    // 32 MB in one argument: refused, its connection closed.
    const int big = stall_peer(port, "big:1:127.0.0.1");
    ASSERT_GE(big, 0);
    // (The engine may close the connection before the request is written whole.)
    stall_send(big, wire(1, "request", "big:1:127.0.0.1",
                         stall_request(t.m, "server", "greet", std::string(32 << 20, 'b'))));
    EXPECT_TRUE(rfctest::closed_by_peer(big, 20000));
    ::close(big);
    EXPECT_TRUE(server.alive());
    EXPECT_GE(t.greet_promptly(address, 3), 0);

    // 14 MB made twice as long: the call fails without waiting for memory to come back (the heap's
    // policy outside the loop waits ten seconds a try, for five minutes), and others are answered
    // meanwhile.
    const int twice = stall_peer(port, "twice:2:127.0.0.1");
    ASSERT_GE(twice, 0);
    const auto t0 = stall_clock::now();
    rfctest::write_all(twice, wire(2, "request", "twice:2:127.0.0.1",
                                   stall_request(t.m, "stall", "twice", std::string(14 << 20, 't'))));
    EXPECT_GE(t.greet_promptly(address, 3), 0);
    long id = 0;
    const std::string body = rfctest::reply_body(rfctest::read_some(twice, 60000), &id);
    EXPECT_EQ("", body) << "a failed call's empty reply";
    EXPECT_EQ(2, id);
    EXPECT_LT(stall_clock::now() - t0, std::chrono::seconds(60));
    ::close(twice);
    EXPECT_GE(t.greet_promptly(address, 3), 0);
    EXPECT_TRUE(server.alive());
    EXPECT_NE(std::string::npos, enginetest::read_text(t.err_path).find("Out of memory"));
}

// A client pipelines 2,500 requests whose function calls it back, and never answers: its requests
// nest only so deep (the rest are refused at once), and the other client's calls are served.
TEST(RfcStallEngine, APipeliningCallbackClientTakesNotTheDepthOfOthers) {
    Sandbox box;
    StallEngine t(box);
    ASSERT_FALSE(t.lib.empty());
    enginetest::Engine server(t.lib, "server", "main", {}, t.err_path);
    const std::string address = server.address();
    ASSERT_FALSE(address.empty());
    const int port = rfc_addr_port(address.c_str());
    ASSERT_EQ(1, rfc_init(nullptr, 0, 0, 4));
    ASSERT_EQ(1, Rfc_connect(address.c_str(), nullptr, nullptr));
    ASSERT_EQ(1, t.measure_quiet(address));

    const std::string me = "pipe:9:127.0.0.1";
    const int pipe = stall_peer(port, me);
    ASSERT_GE(pipe, 0);
    dval n{};
    dval_set(&n, BT_INTEGER, INIT, MTXID_BAD, 1);
    const std::string nested = std::string(rfc_make_call_header(0, BT_INTEGER, "server", "nested")) +
                               dstr_text(dval_serialize_deep(t.m, nullptr, &n));
    std::string burst;
    for (long i = 1; i <= 2500; ++i) burst += wire(i, "request", me.c_str(), nested);
    // What comes back (callbacks, answers of refused requests) is read as it comes, until the
    // engine has taken the whole burst and is quiet.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        rfctest::write_all(pipe, burst);
        writing = false;
    });
    size_t back = 0;
    for (auto quiet_since = stall_clock::now();
         writing || stall_clock::now() - quiet_since < std::chrono::seconds(2);) {
        const std::string got = rfctest::read_some(pipe, 200);
        if (!got.empty()) quiet_since = stall_clock::now();
        back += got.size();
    }
    writer.join();
    // The engine now holds as many of its requests as it ever will; the other client is served.
    const long slowest = t.greet_promptly(address, 10);
    EXPECT_GE(slowest, 0) << enginetest::read_text(t.err_path).substr(0, 2000);
    const std::string err = enginetest::read_text(t.err_path);
    EXPECT_EQ(std::string::npos, err.find("nested deeper than")) << err.substr(0, 2000);
    EXPECT_NE(std::string::npos, err.find("requests of pipe:9:127.0.0.1 nested 64 deep")) << err.substr(0, 2000);
    EXPECT_GT(back, 0u);
    ::close(pipe);
    EXPECT_GE(t.greet_promptly(address, 3), 0);
    EXPECT_TRUE(server.alive());
}

// 2,000 requests for a module and a function the engine lacks: a few lines, then a count, instead
// of a line each.
TEST(RfcStallEngine, LinesOfUnknownModulesAndFunctionsAreLimited) {
    Sandbox box;
    StallEngine t(box);
    ASSERT_FALSE(t.lib.empty());
    enginetest::Engine server(t.lib, "server", "main", {}, t.err_path);
    const std::string address = server.address();
    ASSERT_FALSE(address.empty());
    const int port = rfc_addr_port(address.c_str());
    const std::string me = "asker:3:127.0.0.1";
    const int fd = stall_peer(port, me);
    ASSERT_GE(fd, 0);
    std::string burst;
    for (long i = 1; i <= 2000; ++i) {
        burst += wire(0, "request", me.c_str(),
                      stall_request(t.m, i % 2 != 0 ? "nomodule" : "server", "nosuch", "x"));
    }
    rfctest::write_all(fd, burst);
    rfctest::write_all(fd, wire(5, "request", me.c_str(), stall_request(t.m, "server", "greet", "last")));
    EXPECT_EQ(stall_text(t.m, "Hello, last"), rfctest::reply_body(rfctest::read_some(fd, 30000)));
    ::close(fd);
    const std::string err = enginetest::read_text(t.err_path);
    EXPECT_LT(rfctest::count_of(err, "\n"), 40) << err.substr(0, 3000);
    EXPECT_GE(rfctest::count_of(err, "Module not found: nomodule."), 1);
    EXPECT_GE(rfctest::count_of(err, "Function not found: server:nosuch."), 1);
    EXPECT_TRUE(server.alive());
}

// Sends a good client's request from 127.0.0.1 on a connection of its own and waits for its answer:
// the milliseconds it took, -1 when no answer (or a wrong one) came within `ms`.
long timed_request(int port, const std::string& request, const std::string& answer, int ms) {
    const auto t0 = stall_clock::now();
    const int fd = stall_peer(port, "good:7:127.0.0.1");
    if (fd < 0) return -1;
    std::thread sender([&] { stall_send(fd, request); });  // the engine may not read it for a while
    // The reply is read whole before it is looked at (it is as large as the request).
    std::string got;
    std::vector<char> buf(1 << 20);
    for (auto until = t0 + std::chrono::milliseconds(ms); stall_clock::now() < until;) {
        if (got.size() >= 15 && got.size() >= 15 + std::stoul(got.substr(6, 8))) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
    }
    long id = 0;
    const bool ok = rfctest::reply_body(got, &id) == answer && id == 9;
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    return ok ? static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(stall_clock::now() - t0).count())
              : -1;
}

// A crowd of 64 peers on four loopback addresses, each stating a message of 30 MiB and then sending
// 2 bytes every 8 seconds, or nothing more, leaves a good client's request of 20 MB answered within
// a bound of its time alone (at least two minutes): the holders are closed once they fall behind the
// pace their allowance needs, one address's peers hold and wait for a share of the budget only, and
// the good client, once it has waited a moment, is passed by nobody.
TEST(RfcStallEngine, AGoodRequestIsNotStarvedByACrowdOfSlowPeers) {
    SlowTestWatch watch("AGoodRequestIsNotStarvedByACrowdOfSlowPeers");
    Sandbox box;
    StallEngine t(box);
    ASSERT_FALSE(t.lib.empty());
    watch.step("starting the engine");
    LeanEngine server(t.lib, t.err_path);
    ASSERT_FALSE(server.address.empty());
    const int port = rfc_addr_port(server.address.c_str());
    const std::string name(20 << 20, 'g');
    const std::string request = wire(9, "request", "good:7:127.0.0.1", stall_request(t.m, "server", "greet", name));
    const std::string answer = stall_text(t.m, "Hello, " + name);

    watch.step("the good request alone");
    const long alone = timed_request(port, request, answer, kStallReplyMs);
    ASSERT_GT(alone, 0) << enginetest::read_text(t.err_path).substr(0, 2000);
    const long bound = std::max(120000L, 8 * alone);
    std::printf("the good request alone: %ld ms; the bound beside the crowd: %ld ms\n", alone, bound);

    watch.step("the crowd states its messages");
    const std::string opening = "!RFC!," + std::string(8 - std::to_string((30 << 20) - 15).size(), '0') +
                                std::to_string((30 << 20) - 15) + ";";
    std::vector<int> dripping, silent;
    for (int i = 0; i < 64; ++i) {
        const std::string ip = "127.0.0." + std::to_string(2 + i % 4);
        const int fd = rfctest::tcp_connect(port, ip.c_str());
        ASSERT_GE(fd, 0) << i;
        rfctest::write_all(fd, rfc_format_address_msg(("crowd" + std::to_string(i) + ":" + std::to_string(100 + i) +
                                                        ":" + ip)
                                                           .c_str()));
        rfctest::write_all(fd, opening);
        (i % 2 == 0 ? dripping : silent).push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread drip([&] {
        while (!done) {
            for (int fd : dripping) ::send(fd, "dd", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int k = 0; k < 80 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the budget is taken and the queue full

    watch.step("the good request beside the crowd");
    const long beside = timed_request(port, request, answer, static_cast<int>(bound));
    done = true;
    drip.join();
    const std::string err = enginetest::read_text(t.err_path);
    std::printf("the good request beside the crowd: %ld ms (alone %ld ms, bound %ld ms); %d crowd connections "
                "closed below their pace\n",
                beside, alone, bound, rfctest::count_of(err, "below the pace its allowance needs"));
    EXPECT_GT(beside, 0) << "not answered within " << bound << " ms\n" << err.substr(0, 3000);
    for (int fd : dripping) ::close(fd);
    for (int fd : silent) ::close(fd);
    EXPECT_TRUE(server.engine.alive());
}

}  // namespace
