// Remote-call speed against plain sockets and a key-value server (bench/run_rfc.sh runs it).
//
//   bench_rfc roundtrip ADDRESS N     N calls of bench:echo(i) through rfc_call to the engine at
//                                     ADDRESS and N round trips of a raw framed ping-pong with the
//                                     same byte counts against a child process, in alternating
//                                     rounds; the best round's mean time of each, and their ratio
//   bench_rfc raw ADDRESS N           the raw ping-pong of `roundtrip` alone (the same byte counts),
//                                     N/20 round trips, then N in 20 rounds: the best round's time
//                                     per round trip (bench/callgrind_rfc.sh counts its instructions)
//   bench_rfc load ADDRESS CLIENTS N [THREADS]
//                                     N calls in all from CLIENTS connections at once, each waiting
//                                     for its reply before the next (as redis-benchmark does), the
//                                     connections spread over THREADS client threads (default 1, as
//                                     redis-benchmark --threads); requests per second
//   bench_rfc raw-server REPLY_BYTES  the ping-pong's other side: says its port, answers every frame
//                                     with a frame of REPLY_BYTES bytes
//   bench_rfc native-server           an RFC server answering with a native request handler (the
//                                     transport alone, without the executor)
//   bench_rfc free-port               a port free on 127.0.0.1 now
//
// The raw ping-pong is bench/rawwire.h's. The load generator speaks the RFC
// wire itself from non-blocking sockets with epoll, one epoll per client thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rawwire.h"
#include "rfc/rfc.h"
#include "rfc/rfcconn.h"
#include "rfc/rfcsock.h"
#include "rfc/rfcwait.h"
#include "runtime/mtx.h"
#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"

namespace {

using namespace rawwire;
using clock_type = std::chrono::steady_clock;

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string deep_int(MTXID m, int32_t v) {
    dval c{};
    dval_set(&c, BT_INTEGER, INIT, MTXID_BAD, v);
    return dstr_text(dval_serialize_deep(m, nullptr, &c));
}

// The body of a call of bench:echo(v).
std::string echo_body(MTXID m, int32_t v) {
    return std::string(rfc_make_call_header(0, BT_INTEGER, "bench", "echo")) + deep_int(m, v);
}

// A server of the same calls without the executor: a native request handler answers every request
// with the deep text of 7. It says its address and serves until killed.
int native_handler(MTXID mtx, char*, int, char** reply, int* reply_length) {
    static std::string text;
    if (text.empty()) text = deep_int(mtx, 7);
    *reply = static_cast<char*>(mtx_alloc(mtx, text.size() + 1));
    std::memcpy(*reply, text.c_str(), text.size() + 1);
    *reply_length = static_cast<int>(text.size());
    return 1;
}

int native_server() {
    rfc_set_request_handler(native_handler);
    if (rfc_init(nullptr, 0, 0, 64) != 1 || rfc_listen(nullptr, nullptr) != 1) return 1;
    std::printf("bench: listening at %s\n", rfc_get_own_address());
    std::fflush(stdout);
    for (;;) {
        if (!rfc_wait(nullptr, 0, 0)) return 1;
    }
}

// Wire sizes of one request of bench:echo and its reply between this process and the engine at
// `address`, in a run of n calls: the message id and the argument are those of the middle call
// (ids run from 1 to n + n/20, arguments from 0 to n/20), so that the yardstick moves the bytes the
// calls move.
struct wire_sizes {
    std::string request;
    std::string reply;
};
wire_sizes echo_messages(MTXID m, const char* address, int n) {
    wire_sizes w;
    const long id = std::max(1L, static_cast<long>(n) / 2 + n / 40);
    const int32_t v = n / 40;
    const std::string own = rfc_get_own_address();
    const std::string body = echo_body(m, v);
    rfc_format_msg(w.request, id, "", 0, "request", "rfc", own.c_str(), body.data(), static_cast<int>(body.size()));
    const std::string reply_body = deep_int(m, v);
    rfc_format_msg(w.reply, id, "", 0, "reply", "rfc", address, reply_body.data(),
                   static_cast<int>(reply_body.size()));
    return w;
}

bool connect_engine(const char* address) {
    if (rfc_init(nullptr, 0, 0, 4) != 1 || !Rfc_connect(address, nullptr, nullptr)) {
        std::fprintf(stderr, "bench_rfc: cannot reach %s\n", address);
        return false;
    }
    return true;
}

// The raw ping-pong alone, with the wire sizes of the calls: N/20 round trips, then N in 20
// rounds; the best round's time per round trip.
int raw_only(const char* address, int n) {
    if (!connect_engine(address)) return 1;
    const MTXID m = mtx_open("bench/rfc", __LINE__);
    const wire_sizes w = echo_messages(m, address, n);
    rawwire::PingPong raw("bench_rfc", w.request.size(), w.reply.size());
    constexpr int kRounds = 20;
    const int per_round = n / kRounds > 0 ? n / kRounds : 1;
    for (int i = 0; i < per_round; ++i) raw.round_trip();
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < per_round; ++i) raw.round_trip();
        best = std::min(best, micros(clock_type::now() - t0) / per_round);
    }
    std::printf("raw: %zu bytes out, %zu bytes back; %.2f us per round trip\n", w.request.size(), w.reply.size(),
                best);
    return 0;
}

int roundtrip(const char* address, int n) {
    if (!connect_engine(address)) return 1;
    const MTXID m = mtx_open("bench/rfc", __LINE__);
    const wire_sizes w = echo_messages(m, address, n);
    const std::string& req = w.request;
    const std::string& rep = w.reply;
    constexpr int kRounds = 20;
    const int per_round = n / kRounds > 0 ? n / kRounds : 1;
    // The bodies are made before the clock runs, as the ping-pong's frames are: what is timed is
    // the call (rfc_call and the freeing of its reply), which bench/callgrind_rfc.sh counts.
    std::vector<std::string> bodies;
    for (int i = 0; i < per_round; ++i) bodies.push_back(echo_body(m, i));
    const auto call = [&](int i) {
        const std::string& b = bodies[static_cast<size_t>(i)];
        char* reply = nullptr;
        int length = 0;
        if (!rfc_call(m, address, 0, b.data(), static_cast<int>(b.size()), &reply, &length) || reply == nullptr) {
            std::fprintf(stderr, "bench_rfc: call failed\n");
            std::exit(1);
        }
        mtx_free(m, reply);
    };
    // The raw ping-pong between two processes, the same bytes each way.
    rawwire::PingPong raw("bench_rfc", req.size(), rep.size());
    const auto pingpong = [&] { raw.round_trip(); };
    // Rounds of each in turn; the best round of each counts, so that other work on the machine
    // weighs on both alike.
    for (int i = 0; i < per_round; ++i) {
        call(i);  // warm-up
        pingpong();
    }
    double rfc_us = 1e30, raw_us = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < per_round; ++i) call(i);
        rfc_us = std::min(rfc_us, micros(clock_type::now() - t0) / per_round);
        const auto t1 = clock_type::now();
        for (int i = 0; i < per_round; ++i) pingpong();
        raw_us = std::min(raw_us, micros(clock_type::now() - t1) / per_round);
    }
    std::printf("round trip: %zu bytes out, %zu bytes back; rfc %.2f us, raw %.2f us\n", req.size(), rep.size(),
                rfc_us, raw_us);
    std::printf("ratio rfc/raw round trip: %.3f\n", rfc_us / raw_us);
    return 0;
}

struct load_conn {
    int fd = -1;
    std::vector<char> in;
    const std::string* request = nullptr;
};

// One client thread: its connections, its share of the requests and its own epoll.
struct load_worker {
    std::vector<load_conn*> conns;
    long total = 0;
    long started = 0;
    long finished = 0;
    int ep = -1;
    bool failed = false;
};

void send_next(load_worker& w, load_conn& c) {
    if (w.started >= w.total) return;
    ++w.started;
    if (!write_all(c.fd, c.request->data(), c.request->size())) {
        std::fprintf(stderr, "bench_rfc: send failed\n");
        std::exit(1);
    }
}

void drive(load_worker& w) {
    for (load_conn* c : w.conns) send_next(w, *c);
    std::vector<epoll_event> events(w.conns.size());
    char buf[65536];
    while (w.finished < w.total) {
        const int n = ::epoll_wait(w.ep, events.data(), static_cast<int>(events.size()), 5000);
        if (n <= 0) {
            std::fprintf(stderr, "bench_rfc: no replies (%ld of %ld)\n", w.finished, w.total);
            w.failed = true;
            return;
        }
        for (int k = 0; k < n; ++k) {
            load_conn& c = *w.conns[events[k].data.u32];
            for (;;) {
                const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                if (r <= 0) break;
                c.in.insert(c.in.end(), buf, buf + r);
            }
            // Whole replies: "!RFC!," eight digits ";" then that many bytes.
            size_t at = 0;
            while (c.in.size() - at >= 15) {
                const size_t len = std::strtoul(std::string(c.in.data() + at + 6, 8).c_str(), nullptr, 10);
                if (c.in.size() - at < 15 + len) break;
                at += 15 + len;
                ++w.finished;
                send_next(w, c);
            }
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
}

// TOTAL requests from CLIENTS connections, spread over THREADS client threads as redis-benchmark
// --threads spreads its clients: connection i belongs to thread i % THREADS, and each thread
// sends its share of the requests.
int load(const char* address, int clients, long total, int threads) {
    if (clients < 1 || total < clients || threads < 1 || threads > clients) {
        std::fprintf(stderr, "bench_rfc: load needs 1 <= THREADS <= CLIENTS <= N\n");
        return 2;
    }
    const int port = rfc_addr_port(address);
    const MTXID m = mtx_open("bench/rfc", __LINE__);
    const std::string body = echo_body(m, 7);
    std::vector<load_conn> conns(static_cast<size_t>(clients));
    std::vector<std::string> requests(conns.size());
    std::vector<load_worker> workers(static_cast<size_t>(threads));
    for (load_worker& w : workers) w.ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < conns.size(); ++i) {
        load_conn& c = conns[i];
        load_worker& w = workers[i % workers.size()];
        c.fd = connect_loopback(port, false);
        const std::string me = "load" + std::to_string(i) + ":" + std::to_string(10000 + i) + ":127.0.0.1";
        rfc_format_msg(requests[i], 7, "", 0, "request", "rfc", me.c_str(), body.data(),
                       static_cast<int>(body.size()));
        c.request = &requests[i];
        const std::string hello = rfc_format_address_msg(me.c_str());
        write_all(c.fd, hello.data(), hello.size());
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(w.conns.size());
        ::epoll_ctl(w.ep, EPOLL_CTL_ADD, c.fd, &ev);
        w.conns.push_back(&c);
    }
    // Each thread's share in proportion to its connections.
    for (load_worker& w : workers)
        w.total = total * static_cast<long>(w.conns.size()) / clients;
    workers[0].total += total - [&] {
        long sum = 0;
        for (const load_worker& w : workers) sum += w.total;
        return sum;
    }();
    ::usleep(200 * 1000);  // the server registers the connections
    const auto t0 = clock_type::now();
    std::vector<std::thread> running;
    for (size_t t = 1; t < workers.size(); ++t) running.emplace_back(drive, std::ref(workers[t]));
    drive(workers[0]);
    for (std::thread& t : running) t.join();
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    for (const load_worker& w : workers)
        if (w.failed) return 1;
    std::printf("%d clients, %d thread%s: %ld requests in %.3f s: %.0f requests per second\n", clients, threads,
                threads == 1 ? "" : "s", total, secs, total / secs);
    for (load_conn& c : conns) ::close(c.fd);
    for (load_worker& w : workers) ::close(w.ep);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "raw-server" && argc == 3) return raw_server(std::strtoul(argv[2], nullptr, 10));
    if (mode == "roundtrip" && argc == 4) return roundtrip(argv[2], std::atoi(argv[3]));
    if (mode == "raw" && argc == 4) return raw_only(argv[2], std::atoi(argv[3]));
    if (mode == "load" && (argc == 5 || argc == 6))
        return load(argv[2], std::atoi(argv[3]), std::atol(argv[4]), argc == 6 ? std::atoi(argv[5]) : 1);
    if (mode == "native-server") return native_server();
    if (mode == "free-port") {
        int port = 0;
        const int fd = listen_loopback(&port);
        ::close(fd);
        std::printf("%d\n", port);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: bench_rfc roundtrip ADDRESS N | raw ADDRESS N | load ADDRESS CLIENTS N [THREADS] | raw-server REPLY_BYTES "
                 "| free-port\n");
    return 2;
}
