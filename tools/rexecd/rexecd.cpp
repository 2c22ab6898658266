// rexecd: a small stand-in for a UNIX host's remote-execution and remote-shell services, for tests
// of the remote-command client.
//
//   rexecd --user U [--password P] [--mode exec|shell] [--tmp DIR] [--log DIR] [--banner TEXT]
//          [--system S --release R] [--max-conn N] [--idle SECONDS]
//
// It listens on 127.0.0.1 only, on a port the system picks, and prints "PORT <n>" on its standard
// output. Each connection is served by a child: the login fields are checked ("exec": user and
// password; "shell": the user as local and remote user, from a privileged client port), a zero
// byte answers, the banner follows, and the command runs under "/bin/sh -c" with its output and
// errors going back on the connection and its input coming from the connection.
//
//   --tmp DIR      the host's "/tmp/.Net." files live in DIR instead: the text is rewritten in
//                  the input before the shell sees it, and commands run in DIR.
//   --log DIR      connection N leaves "N.cmd" (its command) and "N.in" (every byte received
//                  after the login, as received).
//   --system/--release  answers for "/bin/uname -s" and "/bin/uname -r".
//
// It stops by itself: after --max-conn connections (default 64), after --idle seconds without a
// connection (default 20), or when the process that started it is gone. A connection lasts at most
// 30 seconds.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Options {
    std::string user;
    std::string password;
    std::string mode = "exec";
    std::string tmp;
    std::string log;
    std::string banner;
    std::string system;
    std::string release;
    bool fake_uname = false;
    int max_conn = 64;
    int idle = 20;
};

Options g_opt;
constexpr int kConnectionSeconds = 30;
constexpr size_t kMaxField = 4096;

void append_file(const std::string& path, const char* data, size_t n) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w <= 0) break;
        data += w;
        n -= static_cast<size_t>(w);
    }
    close(fd);
}

bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// One zero-ended login field, within the time left.
bool read_field(int fd, std::string& out, time_t deadline) {
    out.clear();
    for (;;) {
        const time_t now = time(nullptr);
        if (now >= deadline) return false;
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(deadline - now) * 1000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char c;
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\0') return true;
        if (out.size() >= kMaxField) return false;
        out += c;
    }
}

// Rewrites "/tmp/.Net." to the stand-in's directory across reads, holding back only a tail that
// could still begin the pattern.
class Rewriter {
public:
    explicit Rewriter(std::string to) : to_(std::move(to)) {}
    std::string feed(const char* data, size_t n, bool final) {
        held_.append(data, n);
        if (to_.empty()) {
            std::string out;
            out.swap(held_);
            return out;
        }
        std::string out;
        size_t start = 0;
        for (size_t pos; (pos = held_.find(kFrom, start)) != std::string::npos; start = pos + strlen(kFrom)) {
            out.append(held_, start, pos - start);
            out += to_;
        }
        const size_t rest = held_.size() - start;
        size_t keep = 0;
        if (!final) {
            for (size_t k = std::min(strlen(kFrom) - 1, rest); k > 0; --k) {
                if (held_.compare(held_.size() - k, k, kFrom, k) == 0) {
                    keep = k;
                    break;
                }
            }
        }
        out.append(held_, start, rest - keep);
        held_.erase(0, held_.size() - keep);
        return out;
    }

private:
    static constexpr const char* kFrom = "/tmp/.Net.";
    std::string to_;
    std::string held_;
};

void serve(int conn, int number) {
    alarm(kConnectionSeconds + 5);  // a backstop; the loop below keeps its own deadline
    const time_t deadline = time(nullptr) + kConnectionSeconds;
    const std::string prefix = g_opt.log.empty() ? std::string() : g_opt.log + "/" + std::to_string(number);

    std::string port_field, first, second, command;
    if (!read_field(conn, port_field, deadline) || !read_field(conn, first, deadline) ||
        !read_field(conn, second, deadline) || !read_field(conn, command, deadline)) {
        return;
    }
    if (!prefix.empty()) append_file(prefix + ".cmd", command.data(), command.size());

    bool ok;
    if (g_opt.mode == "shell") {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        unsigned port = 0;
        if (getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.ss_family == AF_INET) {
            port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        }
        ok = port >= 512 && port < 1024 && first == g_opt.user && second == g_opt.user;
    } else {
        ok = first == g_opt.user && second == g_opt.password;
    }
    if (!ok) {
        static const char denied[] = "\001Permission denied.\n";
        send_all(conn, denied, sizeof denied - 1);
        return;
    }
    if (!send_all(conn, "", 1)) return;
    if (!g_opt.banner.empty() && !send_all(conn, g_opt.banner.data(), g_opt.banner.size())) return;

    if (g_opt.fake_uname && (command == "/bin/uname -s" || command == "/bin/uname -r")) {
        const std::string answer = (command == "/bin/uname -s" ? g_opt.system : g_opt.release) + "\n";
        send_all(conn, answer.data(), answer.size());
        return;
    }

    int in_pipe[2];
    int out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
    const pid_t shell = fork();
    if (shell < 0) return;
    if (shell == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        if (!g_opt.tmp.empty() && chdir(g_opt.tmp.c_str()) != 0) _exit(126);
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    int to_shell = in_pipe[1];
    const int from_shell = out_pipe[0];
    fcntl(to_shell, F_SETFL, fcntl(to_shell, F_GETFL) | O_NONBLOCK);

    Rewriter rewriter(g_opt.tmp.empty() ? std::string() : g_opt.tmp + "/.Net.");
    std::string pending;
    bool conn_open = true;
    for (;;) {
        const time_t now = time(nullptr);
        if (now >= deadline) {
            kill(shell, SIGKILL);
            break;
        }
        pollfd p[3];
        int n = 0;
        p[n++] = {from_shell, POLLIN, 0};
        const int conn_at = conn_open ? n : -1;
        if (conn_open) p[n++] = {conn, POLLIN, 0};
        const int to_at = to_shell >= 0 && !pending.empty() ? n : -1;
        if (to_at >= 0) p[n++] = {to_shell, POLLOUT, 0};
        const int rc = poll(p, static_cast<nfds_t>(n), 200);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;

        if (conn_at >= 0 && (p[conn_at].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t got = recv(conn, buf, sizeof buf, 0);
            if (got > 0) {
                if (!prefix.empty()) append_file(prefix + ".in", buf, static_cast<size_t>(got));
                pending += rewriter.feed(buf, static_cast<size_t>(got), false);
            } else if (got == 0 || errno != EINTR) {
                conn_open = false;
                pending += rewriter.feed(nullptr, 0, true);
            }
        }
        if (to_at >= 0 && (p[to_at].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = write(to_shell, pending.data(), pending.size());
            if (w > 0) {
                pending.erase(0, static_cast<size_t>(w));
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                pending.clear();
                close(to_shell);
                to_shell = -1;
            }
        }
        if (to_shell >= 0 && !conn_open && pending.empty()) {
            close(to_shell);
            to_shell = -1;
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t got = read(from_shell, buf, sizeof buf);
            if (got > 0) {
                send_all(conn, buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;  // the shell and everything it started closed their output
            }
        }
    }
    if (to_shell >= 0) close(to_shell);
    close(from_shell);
    shutdown(conn, SHUT_RDWR);
    int status;
    waitpid(shell, &status, 0);
}

bool parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--user") g_opt.user = v;
        else if (a == "--password") g_opt.password = v;
        else if (a == "--mode") g_opt.mode = v;
        else if (a == "--tmp") g_opt.tmp = v;
        else if (a == "--log") g_opt.log = v;
        else if (a == "--banner") g_opt.banner = v;
        else if (a == "--system") g_opt.system = v, g_opt.fake_uname = true;
        else if (a == "--release") g_opt.release = v, g_opt.fake_uname = true;
        else if (a == "--max-conn") g_opt.max_conn = atoi(v.c_str());
        else if (a == "--idle") g_opt.idle = atoi(v.c_str());
        else return false;
    }
    return !g_opt.user.empty() && (g_opt.mode == "exec" || g_opt.mode == "shell") && g_opt.max_conn > 0 &&
           g_opt.idle > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse(argc, argv)) {
        fprintf(stderr, "usage: rexecd --user U [--password P] [--mode exec|shell] [--tmp DIR] [--log DIR] "
                        "[--banner TEXT] [--system S --release R] [--max-conn N] [--idle SECONDS]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const pid_t parent = getppid();

    const int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never any other address
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (lsock < 0 || bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lsock, 16) != 0 ||
        getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        perror("rexecd");
        return 1;
    }
    printf("PORT %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
    fflush(stdout);

    int served = 0;
    time_t last = time(nullptr);
    while (served < g_opt.max_conn && time(nullptr) - last < g_opt.idle && getppid() == parent) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        pollfd p{lsock, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const int conn = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        ++served;
        last = time(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            close(lsock);
            serve(conn, served);
            close(conn);
            _exit(0);
        }
        close(conn);
    }
    close(lsock);
    // Connections still being served end by their own deadline.
    const time_t stop = time(nullptr) + kConnectionSeconds + 5;
    while (time(nullptr) < stop) {
        const pid_t r = waitpid(-1, nullptr, WNOHANG);
        if (r < 0) break;
        if (r == 0) usleep(50000);
    }
    return 0;
}
