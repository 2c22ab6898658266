// essd: a stand-in for the engine startup service, for tests of the engine's client.
//
//   essd [--user U --password P] [--login-status N] [--validate-status N] [--setenv-status N]
//        [--start-status N] [--output TEXT] [--record FILE] [--silent] [--idle SECONDS]
//
// It listens on 127.0.0.1 on a port the system picks, prints "PORT <n>" on its standard output and
// serves one connection at a time. A connection begins with the 17-byte header ("VRK_ESS HEADER",
// a zero byte, the bytes 1 and 0), the user and the password, each ended by a zero byte; the login
// status is 0 when they are U and P (any login without --user), else 1, unless --login-status
// says otherwise. Then come requests, each a keyword and a text ended by a zero byte:
//
//   "ValidateDBDir:" DIR   status 0 when DIR is a directory here, else 1 (--validate-status N: N)
//   "SetEnv:" NAME=VALUE   status 0 (--setenv-status N: N)
//   "StartEngine:" CMD     status 0 (--start-status N: N); after 0 the output follows: the line
//                          "started: CMD", one line per variable set before, then TEXT of --output,
//                          and the connection is closed
//
// Statuses are 32-bit integers, least significant byte first (the byte order of the x86 hosts
// the service runs on). --record appends "login U P", "validate DIR", "setenv NAME=VALUE" and
// "start CMD" lines to FILE. --silent reads the header and never answers. It stops after --idle
// seconds without a connection (default 20) or when the process that started it is gone; a
// connection gets at most 10 seconds between requests.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Options {
    std::string user, password, output, record;
    bool check_login = false;
    bool silent = false;
    long login_status = -1, validate_status = -1, setenv_status = 0, start_status = 0;
    int idle = 20;
};
Options g_opt;

constexpr int kStepMs = 10000;
constexpr size_t kMaxText = 65536;
const char kHeader[17] = {'V', 'R', 'K', '_', 'E', 'S', 'S', ' ', 'H', 'E', 'A', 'D', 'E', 'R', 0, 1, 0};

void record(const std::string& line) {
    if (g_opt.record.empty()) return;
    if (FILE* f = std::fopen(g_opt.record.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// One byte within the step time; false at the end, on an error or when nothing came.
bool read_byte(int fd, char* c) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kStepMs) <= 0) return false;
    return recv(fd, c, 1, 0) == 1;
}

bool read_exact(int fd, char* buf, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!read_byte(fd, buf + i)) return false;
    return true;
}

// A text ended by a zero byte.
bool read_text(int fd, std::string& out) {
    out.clear();
    char c;
    while (read_byte(fd, &c)) {
        if (c == '\0') return true;
        if (out.size() >= kMaxText) return false;
        out += c;
    }
    return false;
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

bool send_status(int fd, long status) {
    const auto v = static_cast<uint32_t>(status);
    const char bytes[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                           static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
    return send_all(fd, bytes, 4);
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void serve(int fd) {
    char header[sizeof kHeader];
    if (!read_exact(fd, header, sizeof header) || std::memcmp(header, kHeader, sizeof header) != 0) return;
    if (g_opt.silent) {
        char c;
        while (read_byte(fd, &c)) {
        }
        return;
    }
    std::string user, password;
    if (!read_text(fd, user) || !read_text(fd, password)) return;
    record("login " + user + " " + password);
    long status = g_opt.check_login && (user != g_opt.user || password != g_opt.password) ? 1 : 0;
    if (g_opt.login_status >= 0) status = g_opt.login_status;
    if (!send_status(fd, status) || status != 0) return;

    std::vector<std::string> env;
    for (;;) {
        std::string keyword;
        char c;
        while (keyword.size() < 32 && read_byte(fd, &c)) {
            keyword += c;
            if (c == ':') break;
        }
        std::string text;
        if (keyword.empty() || keyword.back() != ':' || !read_text(fd, text)) return;
        if (keyword == "ValidateDBDir:") {
            record("validate " + text);
            const long s = g_opt.validate_status >= 0 ? g_opt.validate_status : is_dir(text) ? 0 : 1;
            if (!send_status(fd, s)) return;
        } else if (keyword == "SetEnv:") {
            record("setenv " + text);
            env.push_back(text);
            if (!send_status(fd, g_opt.setenv_status)) return;
        } else if (keyword == "StartEngine:") {
            record("start " + text);
            if (!send_status(fd, g_opt.start_status) || g_opt.start_status != 0) return;
            std::string out = "started: " + text + "\n";
            for (const std::string& e : env) out += e + "\n";
            out += g_opt.output;
            send_all(fd, out.data(), out.size());
            return;
        } else {
            return;
        }
    }
}

long number(const char* text) { return std::strtol(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--silent") {
            g_opt.silent = true;
            continue;
        }
        if (v == nullptr) {
            std::fprintf(stderr, "essd: %s wants a value\n", a.c_str());
            return 2;
        }
        ++i;
        if (a == "--user") {
            g_opt.user = v;
            g_opt.check_login = true;
        } else if (a == "--password") {
            g_opt.password = v;
        } else if (a == "--login-status") {
            g_opt.login_status = number(v);
        } else if (a == "--validate-status") {
            g_opt.validate_status = number(v);
        } else if (a == "--setenv-status") {
            g_opt.setenv_status = number(v);
        } else if (a == "--start-status") {
            g_opt.start_status = number(v);
        } else if (a == "--output") {
            g_opt.output = v;
        } else if (a == "--record") {
            g_opt.record = v;
        } else if (a == "--idle") {
            g_opt.idle = static_cast<int>(number(v));
        } else {
            std::fprintf(stderr, "essd: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("essd");
        return 1;
    }
    std::printf("PORT %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
    std::fflush(stdout);

    const pid_t parent = getppid();
    time_t last = time(nullptr);
    for (;;) {
        if (getppid() != parent || time(nullptr) - last > g_opt.idle) return 0;
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
        last = time(nullptr);
    }
}
