// A sandbox for tests of the remote-call layer: a temporary VRK_HOME, VRK_IP_ALT=127.0.0.1 (so every
// socket stays on loopback), the layer reset before and after, a native request handler that
// records what it served, and helpers that speak the wire format from a test's own sockets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "time_bound.h"
#include "host/hostpath.h"
#include "platform/env.h"
#include "platform/prod.h"
#include "rfc/rfc.h"
#include "rfc/rfcconn.h"
#include "rfc/rfcio.h"
#include "rfc/rfcsock.h"
#include "rfc/rfcwait.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"

namespace rfctest {

// How soon a well-behaved client's call must be answered beside peers that would stall a server:
// two seconds; under AddressSanitizer ten, as its own work on a block of 90 MB (poisoning,
// unmapping) takes about a second on a slow machine, and more while other tests run beside. The
// figures the tests print say more.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kPromptMs = 10000;
#else
inline constexpr long kPromptMs = 2000;
#endif
// A promptness bound is judged against the same calls measured in the same run without the peers
// that would stall the server (timebound::from_quiet), never less than kPromptMs. On a machine so
// loaded that the quiet calls are slow themselves the bound grows with them; on a quiet machine the
// floor holds.
inline long prompt_limit_ms(long quiet_ms) { return timebound::from_quiet(quiet_ms, kPromptMs).limit_ms; }

// What the native handler saw of each request.
struct served {
    std::string body;
    std::string caller;
    int privileges_before;
};

inline std::vector<served>& log() {
    static std::vector<served> v;
    return v;
}

// The handler's privileges while it runs (as a parsed call header would set them).
inline constexpr int kClientPrivileges = 0x2000;

// Echoes "re:" + body. A body "fail" fails after setting the client's privileges; "silent" answers
// nothing; "big:N" answers N bytes of "x".
inline int handler(MTXID mtx, char* body, int length, char** reply, int* reply_length) {
    log().push_back(served{std::string(body, static_cast<size_t>(length)), rfc_caller_addr(), rfc_get_privileges()});
    rfc_set_privileges(kClientPrivileges);
    const std::string b(body, static_cast<size_t>(length));
    if (b == "fail") {
        estack_push(2, "tests/rfc", __LINE__, 0, 6510, "the handler failed", nullptr);
        return 0;
    }
    if (b == "silent") return 1;
    std::string text = "re:" + b;
    if (b.rfind("big:", 0) == 0) text.assign(static_cast<size_t>(std::atoi(b.c_str() + 4)), 'x');
    *reply = static_cast<char*>(mtx_alloc(mtx, text.size() + 1));
    std::memcpy(*reply, text.c_str(), text.size() + 1);
    *reply_length = static_cast<int>(text.size());
    return 1;
}

// A whole message as a peer writes it.
inline std::string wire(long id, const char* kind, const char* sender, const std::string& body,
                        const char* tag = "rfc") {
    std::string m;
    EXPECT_TRUE(rfc_format_msg(m, id, "", 0, kind, tag, sender, body.data(), static_cast<int>(body.size())));
    return m;
}

inline void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<size_t>(n);
    }
}

// Reads what is there within ms milliseconds (stops once nothing more comes for 50 ms).
inline std::string read_some(int fd, int ms = 2000) {
    std::string out;
    int wait = ms;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait) <= 0) break;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        wait = 50;
    }
    return out;
}

// 1 when the peer has closed the socket (within ms).
inline bool closed_by_peer(int fd, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    // A peer that closed with our bytes unread resets the connection.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The body of one reply message in a text (the first one).
inline std::string reply_body(const std::string& wire_text, long* id = nullptr) {
    if (wire_text.size() < 15) return "<none>";
    std::vector<char> m(wire_text.begin(), wire_text.end());
    m.push_back('\0');
    const int length = 15 + std::atoi(std::string(wire_text, 6, 8).c_str());
    if (length > static_cast<int>(wire_text.size())) return "<short>";
    rfc_msg parsed;
    if (!rfc_parse_msg(m.data(), length, &parsed)) return "<bad>";
    if (id != nullptr) *id = parsed.id;
    return std::string(parsed.body, static_cast<size_t>(parsed.body_length));
}

// How often a text holds another.
inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs polling passes of the event loop until nothing is ready.
inline void pump(int passes = 1) {
    for (int i = 0; i < passes; ++i) rfc_wait(nullptr, 0, -1);
}

class Sandbox {
public:
    Sandbox() {
        std::string tmpl = testing::TempDir() + "rfc_XXXXXX";
        char* made = mkdtemp(tmpl.data());
        if (made == nullptr) std::abort();
        home_ = made;
        std::filesystem::create_directories(home_ + "/etc");
        setenv("VRK_HOME", home_.c_str(), 1);
        setenv("VRK_IP_ALT", "127.0.0.1", 1);
        for (const char* n : {"VRK_IP_IGNORE", "RFC_DUMP", "FORCE_RFC_DUMP", "RFC_MAX_CONNS", "RFC_MULTI_RECV_THR",
                              "RFC_NO_MULTI_RECV_THR", "VRK_DEBUG"})
            unsetenv(n);
        testhooks::env_reset();
        testhooks::prod_reset();
        testhooks::rfc_reset();
        estack_clear(0);
        log().clear();
        rfc_set_request_handler(handler);
    }
    ~Sandbox() {
        testhooks::rfc_reset();
        estack_clear(0);
        for (int fd : fds_) ::close(fd);
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
        unsetenv("VRK_IP_ALT");
        unsetenv("VRK_HOME");
        testhooks::env_reset();
        testhooks::prod_reset();
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    void write_file(const std::string& rel, const std::string& text) const {
        std::ofstream(home_ + "/" + rel, std::ios::binary) << text;
    }
    const std::string& home() const { return home_; }

    // A registered connection for `address` whose other end the test holds: the test's end.
    int connect_pair(const std::string& address, rfc_conn_fn fn = nullptr, void* arg = nullptr) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        EXPECT_EQ(1, rfc_new_conn(address.c_str(), sv[0], fn, arg));
        fds_.push_back(sv[1]);
        return sv[1];
    }
    // The same over TCP on loopback, whose sockets may take a write only in part.
    int connect_tcp_pair(const std::string& address, rfc_conn_fn fn = nullptr, void* arg = nullptr) {
        const int listener = socket_on(SOCK_STREAM);
        sockaddr_in a{};
        socklen_t length = sizeof a;
        if (::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            std::abort();
        }
        const int ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ours < 0 || ::connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        const int theirs = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (theirs < 0 || ::fcntl(ours, F_SETFL, O_NONBLOCK) != 0) std::abort();
        EXPECT_EQ(1, rfc_new_conn(address.c_str(), ours, fn, arg));
        fds_.push_back(theirs);
        return theirs;
    }
    // A test socket bound to 127.0.0.1 (port 0: any).
    int socket_on(int type, const char* ip = "127.0.0.1", int port = 0) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        fds_.push_back(fd);
        return fd;
    }
    void forget(int fd) {
        for (auto it = fds_.begin(); it != fds_.end(); ++it) {
            if (*it == fd) {
                fds_.erase(it);
                break;
            }
        }
    }

private:
    std::string home_;
    std::vector<int> fds_;
};

inline int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Connects a test socket to 127.0.0.1:port (blocking), from the given local IP.
inline int tcp_connect(int port, const char* from = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A server process of this program on loopback: it initialises the layer on a free port, listens,
// serves with the native handler (or the one given) and stays in the event loop until killed. Its
// standard error goes to `err_path`. Make it before the test's own layer has sockets: the child
// resets the layer it inherits, and a shut-down socket is shut down for both processes. `setup`,
// when given, runs in the child after that reset (to set the layer's test hooks there).
class Server {
public:
    explicit Server(const std::string& err_path, rfc_request_handler_fn serve = handler,
                    void (*setup)() = nullptr) {
        int p[2];
        if (::pipe(p) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err >= 0) ::dup2(err, 2);
            testhooks::rfc_reset();
            if (setup != nullptr) setup();
            rfc_set_request_handler(serve);
            std::string address;
            if (rfc_init(nullptr, 0, 0, 16) == 1 && rfc_listen(nullptr, nullptr) == 1) address = rfc_get_own_address();
            address += '\n';
            if (::write(p[1], address.data(), address.size()) < 0) ::_exit(3);
            ::close(p[1]);
            for (;;) {
                if (!rfc_wait(nullptr, 0, 0)) {
                    estack_print(0);
                    ::_exit(2);
                }
            }
        }
        ::close(p[1]);
        char buf[600];
        ssize_t n = 0, got;
        while (n < static_cast<ssize_t>(sizeof buf) - 1 && (got = ::read(p[0], buf + n, sizeof buf - 1 - n)) > 0) n += got;
        ::close(p[0]);
        address_.assign(buf, static_cast<size_t>(n > 0 ? n - 1 : 0));
    }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& address() const { return address_; }
    int port() const { return rfc_addr_port(address_.c_str()); }
    pid_t pid() const { return pid_; }
    // 1 while the process runs.
    bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Resident memory in KiB.
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Sends a request to an address through the layer and waits for its reply: 1 and the reply's body.
inline int call(const std::string& address, const std::string& body, std::string* answer, int timeout = 10) {
    const long id = rfc_next_msg_id();
    if (!rfc_allow_replies(address.c_str(), id)) return 0;
    if (!rfc_send_msg(address.c_str(), "", 0, "request", "rfc", body.data(), static_cast<int>(body.size()), id, 0)) {
        return 0;
    }
    const int waited = rfc_wait(address.c_str(), static_cast<int>(id), timeout);
    std::string reply;
    const int got = waited && rfc_take_reply(address.c_str(), id, &reply);
    rfc_delete_replies(address.c_str(), id);
    if (!got) return 0;
    *answer = reply_body(reply);
    return 1;
}

// A peer in a thread of the test, speaking the wire from a socket of its own: after a delay it
// connects to a port on loopback, sends its address message and one request, and (for an id other
// than 0) waits for the reply. Meant for waits of this process that serve requests meanwhile.
class LoopbackClient {
public:
    LoopbackClient(int port, std::string body, long id, int delay_ms)
        : thread_([this, port, body = std::move(body), id, delay_ms] {
              std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
              fd_ = tcp_connect(port);
              if (fd_ < 0) return;
              const std::string me = "loopback:" + std::to_string(local_port(fd_)) + ":127.0.0.1";
              const std::string out = rfc_format_address_msg(me.c_str()) + wire_text(id, me, body);
              if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
              sent_at_ = std::chrono::steady_clock::now();
              if (id == 0) return;
              reply_ = read_some(fd_, 10000);
              replied_at_ = std::chrono::steady_clock::now();
          }) {}
    ~LoopbackClient() {
        join();
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // The reply's body ("<none>" when none came); join() first.
    std::string reply() const { return reply_body(reply_); }
    std::chrono::steady_clock::time_point sent_at() const { return sent_at_; }
    std::chrono::steady_clock::time_point replied_at() const { return replied_at_; }

private:
    static std::string wire_text(long id, const std::string& sender, const std::string& body) {
        std::string m;
        rfc_format_msg(m, id, "", 0, "request", "rfc", sender.c_str(), body.data(), static_cast<int>(body.size()));
        return m;
    }
    int fd_ = -1;
    std::string reply_;
    std::chrono::steady_clock::time_point sent_at_{};
    std::chrono::steady_clock::time_point replied_at_{};
    std::thread thread_;
};

}  // namespace rfctest
