// A SOCKS proxy stand-in on loopback, for tests of the engine's proxy connects.
//
//   socksd [--mode v4|v5|v5only] [--method N] [--user ID --pass PW] [--v4-reply N] [--v5-reply N]
//          [--split] [--bound ipv4|domain|ipv6]
//
// It listens on 127.0.0.1 at a free port, prints the port on the standard output, and serves each
// connection in a thread of its own: the SOCKS exchange as the options say, then, when the proxy
// grants the connect, a relay of bytes to the destination. What it receives of each exchange is
// logged on the standard error stream, one line per step.
//
//   --mode v4       SOCKS 4 only (a SOCKS 5 greeting is closed)
//   --mode v5       both (default): a refused SOCKS 4 request leaves the connection open for SOCKS 5
//   --mode v5only   SOCKS 5 only: a SOCKS 4 request is closed at once
//   --method N      the SOCKS 5 method it chooses: 0 none, 2 user and password, 1 GSS-API, 255 none
//                   acceptable (default 0)
//   --user, --pass  what method 2 accepts
//   --v4-reply N    the SOCKS 4 reply code (default 0x5A = granted)
//   --v5-reply N    the SOCKS 5 reply code (default 0 = succeeded)
//   --split         every reply goes out in two segments, 100 ms apart
//   --bound KIND    the bound address of the SOCKS 5 reply (default ipv4)
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
    std::string mode = "v5";
    int method = 0;
    std::string user;
    std::string pass;
    int v4_reply = 0x5A;
    int v5_reply = 0;
    bool split = false;
    std::string bound = "ipv4";
};
options g_opt;
std::mutex g_log_mutex;

void log_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

std::string hex(const unsigned char* p, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        out += b;
    }
    return out;
}

bool read_exact(int fd, unsigned char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::recv(fd, p + done, n - done, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const unsigned char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// A reply: whole, or in two segments when --split.
bool reply(int fd, const std::vector<unsigned char>& bytes) {
    if (!g_opt.split || bytes.size() < 2) return write_all(fd, bytes.data(), bytes.size());
    if (!write_all(fd, bytes.data(), 1)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return write_all(fd, bytes.data() + 1, bytes.size() - 1);
}

int connect_to(in_addr ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = ip;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void relay(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0) continue;
            const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || !write_all(p[1 - i].fd, reinterpret_cast<unsigned char*>(buf), static_cast<size_t>(n)))
                return;
        }
    }
}

// The SOCKS 4 request after its first byte: the destination, or -1 when it is refused.
int socks4(int fd, in_addr* dest, int* port) {
    unsigned char head[7];  // command, port, address
    if (!read_exact(fd, head, sizeof head)) return -1;
    std::vector<unsigned char> all{4};
    all.insert(all.end(), head, head + 7);
    unsigned char c;
    do {
        if (!read_exact(fd, &c, 1)) return -1;
        all.push_back(c);
    } while (c != 0 && all.size() < 300);
    log_line("v4 request " + hex(all.data(), all.size()));
    *port = head[1] << 8 | head[2];
    std::memcpy(&dest->s_addr, head + 3, 4);
    if (!reply(fd, {0, static_cast<unsigned char>(g_opt.v4_reply), head[1], head[2], head[3], head[4], head[5], head[6]}))
        return -1;
    return g_opt.v4_reply == 0x5A ? 1 : 0;
}

// The SOCKS 5 exchange after the version byte of the greeting: 1 granted, 0 or -1 refused.
int socks5(int fd, in_addr* dest, int* port) {
    unsigned char n;
    if (!read_exact(fd, &n, 1)) return -1;
    std::vector<unsigned char> methods(n);
    if (n > 0 && !read_exact(fd, methods.data(), n)) return -1;
    std::vector<unsigned char> greeting{5, n};
    greeting.insert(greeting.end(), methods.begin(), methods.end());
    log_line("v5 greeting " + hex(greeting.data(), greeting.size()));
    if (!reply(fd, {5, static_cast<unsigned char>(g_opt.method)})) return -1;
    if (g_opt.method == 0xFF || g_opt.method == 1) return -1;
    if (g_opt.method == 2) {
        unsigned char v, len;
        if (!read_exact(fd, &v, 1) || !read_exact(fd, &len, 1)) return -1;
        std::string id(len, '\0');
        if (len > 0 && !read_exact(fd, reinterpret_cast<unsigned char*>(id.data()), len)) return -1;
        if (!read_exact(fd, &len, 1)) return -1;
        std::string pw(len, '\0');
        if (len > 0 && !read_exact(fd, reinterpret_cast<unsigned char*>(pw.data()), len)) return -1;
        log_line("v5 auth " + std::to_string(v) + " " + id + " " + pw);
        const bool ok = id == g_opt.user && pw == g_opt.pass;
        if (!reply(fd, {1, static_cast<unsigned char>(ok ? 0 : 1)}) || !ok) return -1;
    }
    unsigned char head[4];
    if (!read_exact(fd, head, 4)) return -1;
    std::vector<unsigned char> all(head, head + 4);
    if (head[3] == 1) {
        unsigned char rest[6];
        if (!read_exact(fd, rest, 6)) return -1;
        all.insert(all.end(), rest, rest + 6);
        std::memcpy(&dest->s_addr, rest, 4);
        *port = rest[4] << 8 | rest[5];
    } else if (head[3] == 3) {
        unsigned char len;
        if (!read_exact(fd, &len, 1)) return -1;
        std::vector<unsigned char> rest(len + 2u);
        if (!read_exact(fd, rest.data(), rest.size())) return -1;
        all.push_back(len);
        all.insert(all.end(), rest.begin(), rest.end());
        const std::string name(rest.begin(), rest.begin() + len);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return -1;
        *dest = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        ::freeaddrinfo(res);
        *port = rest[len] << 8 | rest[len + 1];
    } else {
        return -1;
    }
    log_line("v5 connect " + hex(all.data(), all.size()));
    std::vector<unsigned char> r{5, static_cast<unsigned char>(g_opt.v5_reply), 0};
    if (g_opt.bound == "domain") {
        const std::string name = "proxy.example";
        r.push_back(3);
        r.push_back(static_cast<unsigned char>(name.size()));
        r.insert(r.end(), name.begin(), name.end());
    } else if (g_opt.bound == "ipv6") {
        r.push_back(4);
        r.insert(r.end(), 16, 0);
        r.back() = 1;
    } else {
        r.push_back(1);
        r.insert(r.end(), {127, 0, 0, 1});
    }
    r.push_back(0x04);
    r.push_back(0x38);  // 1080
    if (!reply(fd, r)) return -1;
    return g_opt.v5_reply == 0 ? 1 : 0;
}

void serve(int fd) {
    log_line("accepted");
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    in_addr dest{};
    int port = 0;
    int granted = -1;
    unsigned char v;
    while (granted < 1 && read_exact(fd, &v, 1)) {
        if (v == 4 && g_opt.mode != "v5only") {
            granted = socks4(fd, &dest, &port);
            if (granted < 1 && g_opt.mode == "v4") break;
        } else if (v == 5 && g_opt.mode != "v4") {
            granted = socks5(fd, &dest, &port);
            break;
        } else {
            log_line("refused version " + std::to_string(v));
            break;
        }
        if (granted < 0) break;
    }
    if (granted == 1) {
        const int to = connect_to(dest, port);
        log_line(to >= 0 ? "relaying to " + std::string(inet_ntoa(dest)) + ":" + std::to_string(port)
                         : "cannot reach the destination");
        if (to >= 0) {
            timeval none{0, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
            relay(fd, to);
            ::close(to);
        }
    }
    log_line("closed");
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

int number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--split") {
            g_opt.split = true;
            continue;
        }
        if (v == nullptr) {
            std::fprintf(stderr, "socksd: %s needs a value\n", a.c_str());
            return 2;
        }
        ++i;
        if (a == "--mode") g_opt.mode = v;
        else if (a == "--method") g_opt.method = number(v);
        else if (a == "--user") g_opt.user = v;
        else if (a == "--pass") g_opt.pass = v;
        else if (a == "--v4-reply") g_opt.v4_reply = number(v);
        else if (a == "--v5-reply") g_opt.v5_reply = number(v);
        else if (a == "--bound") g_opt.bound = v;
        else {
            std::fprintf(stderr, "socksd: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("socksd");
        return 1;
    }
    std::printf("%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        std::thread(serve, fd).detach();
    }
}
