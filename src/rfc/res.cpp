/*
 * Checks database directories and starts engines on a host over one of two routes that share the
 * same result codes. The public calls settle the route first. For the service, a registry lookup
 * gives the address and port, a login opens a socket, and requests go over it one at a time with a
 * status read after each. For the remote shell, the platform library does the checking and runs
 * the job. Socket calls are tried first and waited for, up to a deadline, when they cannot
 * proceed. The time limits and the shell port are module state that the test hooks change.
 */
#include "rfc/res.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/hostsock.h"
#include "host/hostsys.h"
#include "platform/netapi.h"
#include "rfc/prodadm.h"
#include "rfc/sso.h"
#include "rfc/tavrfc.h"

namespace {

constexpr int kConnectMs = 10000;
constexpr int kStatusMs = 30000;
constexpr int kOutputMs = 60000;
// Output is copied in pieces of at most this many bytes.
constexpr size_t kPiece = 1023;
// Buffers of the change-user record at the first attempt, and the number of attempts.
constexpr int kChangeUserSize = 513;
constexpr int kChangeUserAttempts = 4;
const char kProduct[] = "Kso Dunmarre Ferrow";
// Sized to exactly 17, so no terminator is added, and sent by sizeof: strlen would stop at the
// zero byte after the first 14 characters.
const char kHeader[17] = {'V', 'R', 'K', '_', 'E', 'S', 'S', ' ', 'H', 'E', 'A', 'D', 'E', 'R', 0, 1, 0};

int g_connect_ms = kConnectMs;
int g_status_ms = kStatusMs;
int g_output_ms = kOutputMs;
unsigned short g_shell_port = NET_DEFAULT_PORT;

// The service's status 1 has no entry because its meaning depends on the request: it becomes 7
// after a login, 8 after a validation and 10 after a start.
enum : int { kOk = 0, kBadHost = 3, kBadUser = 4, kComm = 5, kLogin = 7, kBadDir = 8, kBadDir2 = 9, kRefused = 10 };

// A socket closed on every path.
struct ess_socket {
    // -1 means no socket is held. res_EssConnect puts it back after handing the descriptor on, so
    // the destructor does not close a socket that now belongs to the caller.
    int fd = -1;
    ess_socket() = default;
    ess_socket(const ess_socket&) = delete;
    ess_socket& operator=(const ess_socket&) = delete;
    ~ess_socket() { host_sock_close(fd); }
};

// Waits until the socket is ready for `events` or the deadline passes: 1 ready, 0 not.
int ready(int fd, short events, int64_t deadline) {
    for (;;) {
        const int64_t rest = deadline - host_clock_ms();
        // The remaining time is worked out anew on each turn, so a poll broken off by a signal
        // does not lengthen the wait. A poll that times out returns 0 and comes back here, where
        // errno becomes ETIMEDOUT once nothing is left.
        if (rest <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        host_pollfd p{fd, events, 0};
        const int n = host_poll(&p, 1, static_cast<int>(rest));
        // Which event came back is not examined; an error or hang-up shows when the caller next
        // uses the socket.
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return 0;
    }
}

int send_all(int fd, const void* data, size_t n) {
    // One deadline covers the whole text, however many partial sends it takes.
    const int64_t deadline = host_clock_ms() + g_status_ms;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = host_sock_send(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        // A send of 0 bytes is treated like a full buffer: errno is not consulted and the socket
        // is waited for.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
        if (!ready(fd, HOST_POLL_OUT, deadline)) return 0;
    }
    return 1;
}

// A keyword (without its terminator) and a text with it.
int send_request(int fd, const char* keyword, const char* text) {
    // A null text still sends its zero byte, so the fields stay in step with the dialogue. For
    // "SetEnv:" and "A=1" the two sends make 7 + 4 = 11 bytes; user and password go out the same
    // way with an empty keyword.
    const std::string t = text != nullptr ? text : "";
    return send_all(fd, keyword, std::strlen(keyword)) && send_all(fd, t.c_str(), t.size() + 1);
}

// Some bytes within ms: the count, 0 at the end, -1 with errno.
ssize_t recv_some(int fd, void* buffer, size_t n, int ms) {
    // The deadline starts afresh with each call, so an engine that keeps producing output may run
    // for any length of time; a silent stretch longer than ms ends the copying.
    const int64_t deadline = host_clock_ms() + ms;
    for (;;) {
        const ssize_t got = host_sock_recv(fd, buffer, n);
        if (got >= 0) return got;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (!ready(fd, HOST_POLL_IN, deadline)) return -1;
    }
}

// The four status bytes, least significant first: 1, or 0 when they did not all come in time.
int read_status(int fd, int32_t* status) {
    // Unsigned, so that a byte above 127 is not sign-extended into the higher ones when widened.
    // The bytes 2C 01 00 00 (hexadecimal) give 300.
    unsigned char bytes[4];
    size_t have = 0;
    const int64_t deadline = host_clock_ms() + g_status_ms;
    while (have < sizeof bytes) {
        // The four bytes may arrive in several parts. Each wait gets what is left of the one
        // deadline, so a slow trickle cannot stretch it.
        const int64_t rest = deadline - host_clock_ms();
        if (rest <= 0) return 0;
        const ssize_t got = recv_some(fd, bytes + have, sizeof bytes - have, static_cast<int>(rest));
        if (got <= 0) return 0;
        have += static_cast<size_t>(got);
    }
    *status = static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                                   (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24));
    return 1;
}

// A request and its status: 1, or 0 when either failed (result 5).
int exchange(int fd, const char* keyword, const char* text, int32_t* status) {
    return send_request(fd, keyword, text) && read_status(fd, status);
}

void print_read_failure(int err) {
    std::fprintf(stderr, "Net read failed with error %d.\n", static_cast<int>(host_win32_error(err)));
    std::fflush(stderr);
}

// The service's output until it closes, in pieces, to the standard output.
void copy_output(int fd) {
    char buffer[kPiece + 1];
    for (;;) {
        const ssize_t got = recv_some(fd, buffer, kPiece, g_output_ms);
        if (got == 0) return;
        if (got < 0) {
            // A reset connection counts as the end of the output and prints nothing. Other
            // failures are printed but do not change the caller's result, since the engine's start
            // was already accepted.
            if (errno != ECONNRESET) print_read_failure(errno);
            return;
        }
        std::fwrite(buffer, 1, static_cast<size_t>(got), stdout);
        std::fflush(stdout);
    }
}

// The directory as the service validates it: "/db" appended unless its last component is "db".
std::string db_directory(const char* directory) {
    std::string dir = directory != nullptr ? directory : "";
    size_t end = dir.size();
    while (end > 0 && (dir[end - 1] == '/' || dir[end - 1] == '\\')) --end;
    size_t begin = end;
    while (begin > 0 && dir[begin - 1] != '/' && dir[begin - 1] != '\\') --begin;
    // The comparison is case-sensitive and ignores trailing separators: "/x/db/" comes back
    // unchanged, "/x" and "/x/" both become "/x/db", and a null or empty directory becomes "/db".
    if (dir.compare(begin, end - begin, "db") == 0 && end - begin == 2) return dir;
    // A trailing separator is not doubled.
    return dir + (end < dir.size() ? "db" : "/db");
}

// Connects to the host's service; when the login is refused, once more with the user's stored
// remote-execution login for the host, whose password then goes to the caller.
int ess_open(const char* host, const char* user, char* password, size_t password_size, ess_socket* sock) {
    char ess_host[RES_HOST_MAX];
    unsigned short port = 0;
    if (!res_GetEssInfo(host, ess_host, sizeof ess_host, &port)) return kBadHost;
    const int first = res_EssConnect(port, ess_host, user, password, &sock->fd);
    // A refused login alone leads to the stored one; a host or communication failure is returned
    // as it is.
    if (first != kLogin) return first;
    const char* login = nullptr;
    const char* stored = nullptr;
    // Looked up by the host name the caller gave, not by the connection name from the service
    // record.
    Net_ReadNetrc(host, &login, &stored);
    if (login == nullptr || stored == nullptr) return first;
    const std::string l = login, p = stored;
    // This makes a new connection, the refused one having been closed inside res_EssConnect.
    // Whatever goes wrong here, the caller still gets the first refusal, 7.
    if (res_EssConnect(port, ess_host, l.c_str(), p.c_str(), &sock->fd) != kOk) return first;
    // The caller's buffer takes the password only whole.
    if (password != nullptr && p.size() < password_size) std::memcpy(password, p.c_str(), p.size() + 1);
    return kOk;
}

// Values other than RES_WAY_DECIDE pass through unchecked; the public calls answer an unknown one
// with 3.
int way_of(int way, const char* host) {
    if (way != RES_WAY_DECIDE) return way;
    return res_CheckEss(host) == 1 ? RES_WAY_ESS : RES_WAY_SHELL;
}

// Runs the command in a remote shell as the user: 1 and the job, or 0.
int shell_execute(Net_Job** job, const char* host, const char* user, const char* password, const char* command,
                  const char* const* environment) {
    static const char* const kExcluded[] = {"VRK_HOME", nullptr};
    return Net_Execute(job, host, user, password, g_shell_port, command, environment, kExcluded);
}

// The change-user account, when the credential text passes single sign-on: 1 and the job, or 0.
int shell_execute_as_change_user(Net_Job** job, const char* host, const char* credential, const char* command,
                                 const char* const* environment) {
    // This gate comes first: without an accepted credential the stored account is neither read nor
    // used.
    if (!sso_check(credential)) return 0;
    int first_size = kChangeUserSize, second_size = kChangeUserSize;
    for (int attempt = 0; attempt < kChangeUserAttempts; ++attempt) {
        std::vector<char> first(static_cast<size_t>(first_size)), second(static_cast<size_t>(second_size));
        // The call overwrites its sizes with length + 1, so copies go in and the real buffer sizes
        // stay available for the comparison below. A first text of 600 characters reports 601
        // against 513, and the next attempt gives it 602 bytes.
        int n1 = first_size, n2 = second_size;
        if (prodadm_GetChangeUserInfo(first.data(), &n1, second.data(), &n2)) {
            if (shell_execute(job, host, first.data(), second.data(), command, environment)) return 1;
        }
        // A record larger than the buffers said how large it is.
        if (n1 >= first_size) first_size = n1 + 1;
        if (n2 >= second_size) second_size = n2 + 1;
    }
    return 0;
}

int start_through_shell(const char* host, const char* user, const char* password, const char* command,
                        const char* const* environment) {
    Net_Job* job = nullptr;
    // Cleared so that a value left by earlier work is not reported as the cause. If errno is still
    // 0 after both accounts have failed, the first message is left out.
    errno = 0;
    if (!shell_execute(&job, host, user, password, command, environment) &&
        !shell_execute_as_change_user(&job, host, password, command, environment)) {
        // Saved before the printing, which may itself change errno.
        const int err = errno;
        if (err != 0) std::fprintf(stderr, "%s startup information not found (%u)\n", kProduct, static_cast<unsigned>(err));
        std::fprintf(stderr, "Please check %s zbuser information\n", kProduct);
        std::fflush(stderr);
        return kComm;
    }
    char buffer[kPiece + 1];
    for (;;) {
        const int got = Net_Read(job, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno != ECONNRESET) print_read_failure(errno);
            break;
        }
        std::fwrite(buffer, 1, static_cast<size_t>(got), stdout);
        std::fflush(stdout);
    }
    // The result is not used: a job that started counts as success, whatever its exit status.
    Net_GetExitStatus(&job);
    // A job whose status could not be had stays open: it is closed here.
    if (job != nullptr) {
        Net_Close(job->sock);
        // explicit_bzero, because a compiler may drop an ordinary memset on memory that is freed
        // next.
        explicit_bzero(job->password, sizeof job->password);
        std::free(job);
    }
    return kOk;
}

}  // namespace

int res_GetEssInfo(const char* host, char* host_buffer, size_t size, unsigned short* port) {
    if (host == nullptr) return 0;
    tavrfc_init(nullptr);
    // Remembers whether this call opened the router connection. One that was there before must
    // stay open, so it is not disconnected below.
    bool connected_here = false;
    if (!tavrfc_router_connected()) {
        tavrfc_record self;
        self.process = "vrk_seng";
        if (!tavrfc_register(&self)) return 0;
        connected_here = true;
    }
    tavrfc_record wanted;
    wanted.process = "vrk_ess";
    const tavrfc_attr* const* tables = tavrfc_query_all(&wanted);
    const char* ess_port = nullptr;
    const char* ess_host = nullptr;
    for (size_t t = 0; tables != nullptr && tables[t] != nullptr; ++t) {
        // The match is settled over the whole record before a value is taken, so the order of the
        // attributes does not matter.
        bool match = false;
        for (const tavrfc_attr* a = tables[t]; a->name != nullptr; ++a) {
            if ((std::strcmp(a->name, "ComputerName") == 0 || std::strcmp(a->name, "host") == 0) &&
                a->value != nullptr && strcasecmp(a->value, host) == 0)
                match = true;
        }
        if (!match) continue;
        for (const tavrfc_attr* a = tables[t]; a->name != nullptr; ++a) {
            if (std::strcmp(a->name, "essport") == 0) ess_port = a->value;
            if (std::strcmp(a->name, "host") == 0) ess_host = a->value;
        }
        // The first matching record decides: if it lacks the port or the host, the answer is 0 and
        // later records are not tried.
        break;
    }
    // Copied before the connection goes: the tables belong to the router client.
    const bool found = ess_port != nullptr && ess_host != nullptr;
    const std::string name = found ? ess_host : "";
    const unsigned long number = found ? std::strtoul(ess_port, nullptr, 10) : 0;
    if (connected_here) tavrfc_router_disconnect();
    if (!found) return 0;
    if (port != nullptr) *port = static_cast<unsigned short>(number & 0xFFFFu);
    if (host_buffer != nullptr) {
        // Both limits include the terminator: with size 65 a name of 64 characters fits and one of
        // 65 does not. The port is already stored by now, so it may be set although the result is
        // 0.
        if (name.size() >= size || name.size() >= RES_HOST_MAX) return 0;
        std::memcpy(host_buffer, name.c_str(), name.size() + 1);
    }
    return 1;
}

// No buffer is passed, so the length of the recorded name plays no part. A failed registration
// with the router also gives 2, which makes way_of choose the remote shell.
int res_CheckEss(const char* host) { return res_GetEssInfo(host, nullptr, 0, nullptr) ? 1 : 2; }

// When sock is given, *sock must hold -1 or an open socket on entry, because success closes what
// it held before storing the new one. A failure leaves it untouched.
int res_EssConnect(unsigned short port, const char* host, const char* user, const char* password, int* sock) {
    if (!Net_CheckHost(host)) return kBadHost;
    if (!Net_CheckUser(host, user)) return kBadUser;
    ess_socket s;
    s.fd = host_sock_open(HOST_SOCK_STREAM);
    if (s.fd < 0) return kComm;
    host_ip4 ip = HOST_IP4_NONE;
    // A numeric address is used directly; a name is resolved and its first address alone is tried.
    if (!host_ip4_parse(host, &ip)) {
        std::vector<std::string> addresses;
        int error = 0;
        if (!host_ip4_addresses(host, addresses, &error) || addresses.empty() ||
            !host_ip4_parse(addresses[0].c_str(), &ip))
            return kBadHost;
    }
    if (host_sock_connect(s.fd, ip, port) != 0) {
        // A connect still under way makes the socket writable when it ends, successfully or not,
        // so the pending socket error tells which it was.
        if (errno != EINPROGRESS || !ready(s.fd, HOST_POLL_OUT, host_clock_ms() + g_connect_ms) ||
            host_sock_error(s.fd) != 0)
            return kComm;
    }
    int32_t status = 0;
    // Header, user and password go out without waiting in between, and one status answers all
    // three.
    if (!send_all(s.fd, kHeader, sizeof kHeader) || !send_request(s.fd, "", user) ||
        !send_request(s.fd, "", password) || !read_status(s.fd, &status))
        return kComm;
    if (status == 1) return kLogin;
    if (status != 0) return status;
    if (sock != nullptr) {
        host_sock_close(*sock);
        *sock = s.fd;
        s.fd = -1;
    }
    return kOk;
}

int res_ValidateDbDir(int way, const char* host, const char* user, char* password, size_t password_size,
                      const char* directory, const char* second_directory) {
    way = way_of(way, host);
    const std::string dir = db_directory(directory);
    if (way == RES_WAY_ESS) {
        ess_socket s;
        const int rc = ess_open(host, user, password, password_size, &s);
        if (rc != kOk) return rc;
        int32_t status = 0;
        if (!exchange(s.fd, "ValidateDBDir:", dir.c_str(), &status)) return kComm;
        return status == 1 ? kBadDir : status;
    }
    if (way == RES_WAY_SHELL) {
        if (!Net_CheckHost(host)) return kBadHost;
        if (!Net_CheckUser(host, user)) return kBadUser;
        // The checks run from host and user to login to directory, so the result names the first
        // obstacle: a refused login is not reported as an invalid directory.
        if (!Net_CheckLogin(host, user, password, g_shell_port)) return kLogin;
        if (!Net_IsRemoteDir(host, user, password, g_shell_port, dir.c_str())) return kBadDir;
        if (second_directory != nullptr && *second_directory != '\0' &&
            !Net_IsRemoteDir(host, user, password, g_shell_port, second_directory))
            return kBadDir2;
        return kOk;
    }
    return kBadHost;
}

int res_StartEngine(int way, const char* host, const char* user, char* password, size_t password_size,
                    const char* command, const char* const* environment) {
    way = way_of(way, host);
    if (way == RES_WAY_ESS) {
        ess_socket s;
        const int rc = ess_open(host, user, password, password_size, &s);
        if (rc != kOk) return rc;
        for (size_t i = 0; environment != nullptr && environment[i] != nullptr; ++i) {
            // The nine characters include the equals sign, so a variable such as VRK_HOME2 is
            // still passed.
            if (std::strncmp(environment[i], "VRK_HOME=", 9) == 0) continue;
            int32_t ignored = 0;
            // The status is read although its value is ignored: its four bytes would otherwise be
            // taken for the answer to the next request. A variable the service rejects does not
            // stop the start, but a failed exchange does.
            if (!exchange(s.fd, "SetEnv:", environment[i], &ignored)) return kComm;
        }
        int32_t status = 0;
        if (!exchange(s.fd, "StartEngine:", command, &status)) return kComm;
        if (status == 1) return kRefused;
        if (status != 0) return status;
        copy_output(s.fd);
        return kOk;
    }
    if (way == RES_WAY_SHELL) return start_through_shell(host, user, password, command, environment);
    return kBadHost;
}

namespace testhooks {
// A limit of 0 is kept as given; under it a status read fails at once, before the socket is tried.
void res_set_limits(int connect_ms, int status_ms, int output_ms) {
    g_connect_ms = connect_ms < 0 ? kConnectMs : connect_ms;
    g_status_ms = status_ms < 0 ? kStatusMs : status_ms;
    g_output_ms = output_ms < 0 ? kOutputMs : output_ms;
}
void res_set_shell_port(unsigned short port) { g_shell_port = port != 0 ? port : NET_DEFAULT_PORT; }
}  // namespace testhooks
