// The yardstick of the remote-call benchmarks: a raw framed TCP ping-pong on loopback between this
// process and a child, with the byte counts of the calls measured. A frame is an eight-digit
// payload length and the payload. The child is this program run as "PROGRAM raw-server
// REPLY_BYTES" (its main hands that mode to raw_server).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace rawwire {

inline int listen_loopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    *port = ntohs(a.sin_port);
    return fd;
}

inline int connect_loopback(int port, bool nonblocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno != EINPROGRESS) {
        std::perror("connect");
        std::exit(1);
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

inline bool read_exact(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A frame of `total` bytes: eight digits of payload length, then the payload.
inline std::string frame(size_t total) {
    const size_t payload = total > 8 ? total - 8 : 0;
    std::string head = std::to_string(payload);
    head.insert(0, 8 - head.size(), '0');
    return head + std::string(payload, 'x');
}

// The ping-pong's other side: says its port, answers every frame with a frame of reply_bytes bytes
// until the connection ends.
inline int raw_server(size_t reply_bytes) {
    int port = 0;
    const int ls = listen_loopback(&port);
    std::printf("%d\n", port);
    std::fflush(stdout);
    const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string reply = frame(reply_bytes);
    std::vector<char> buf(1 << 20);
    for (;;) {
        char head[9] = {};
        if (!read_exact(fd, head, 8)) return 0;
        const size_t n = std::strtoul(head, nullptr, 10);
        if (n > buf.size() || !read_exact(fd, buf.data(), n)) return 0;
        if (!write_all(fd, reply.data(), reply.size())) return 0;
    }
}

// This side: starts the child (argv0 names the program for its process list) and round-trips
// frames of request_bytes out and reply_bytes back. Any failure ends the benchmark.
class PingPong {
public:
    PingPong(const char* argv0, size_t request_bytes, size_t reply_bytes)
        : ping_(frame(request_bytes)), back_(reply_bytes) {
        int p[2];
        if (::pipe(p) != 0) fail("pipe");
        child_ = ::fork();
        if (child_ == 0) {
            // The yardstick's server side runs where the measured server runs, when the script
            // pinned that one to a core (VRK_BENCH_PEER_CPU).
            if (const char* cpu = std::getenv("VRK_BENCH_PEER_CPU")) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(std::atoi(cpu), &set);
                ::sched_setaffinity(0, sizeof set, &set);
            }
            ::dup2(p[1], 1);
            ::close(p[0]);
            const std::string bytes = std::to_string(reply_bytes);
            // The real path, so that the child runs natively when this process runs under a profiler.
            char self[4096] = {};
            if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) std::strcpy(self, "/proc/self/exe");
            ::execl(self, argv0, "raw-server", bytes.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(p[1]);
        char line[32] = {};
        ssize_t got = 0;
        while (got < 31 && ::read(p[0], line + got, 1) == 1 && line[got] != '\n') ++got;
        ::close(p[0]);
        if (child_ < 0 || got == 0) fail("the raw server did not start");
        fd_ = connect_loopback(std::atoi(line), false);
    }
    ~PingPong() {
        ::close(fd_);
        ::waitpid(child_, nullptr, 0);
    }
    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;

    void round_trip() {
        if (!write_all(fd_, ping_.data(), ping_.size()) || !read_exact(fd_, back_.data(), 8) ||
            !read_exact(fd_, back_.data() + 8, back_.size() - 8))
            fail("raw ping-pong failed");
    }

private:
    [[noreturn]] static void fail(const char* why) {
        std::fprintf(stderr, "bench: %s\n", why);
        std::exit(1);
    }
    std::string ping_;
    std::vector<char> back_;
    pid_t child_ = -1;
    int fd_ = -1;
};

}  // namespace rawwire
