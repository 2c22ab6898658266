// IPv4 sockets, readiness waits, IPv4 name service and the clocks.
#include "host/hostsock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Wraps the IPv4 socket calls, polling, name lookups and clocks behind plain integers and strings.
// make_addr builds the address for bind, connect, sendto and the reverse lookup, turning the port
// into network order. Sockets opened or accepted here do not block, so callers wait with host_poll
// and then retry or read the result. Name lookups consult the g_seam variables before the system
// resolver. hostsock_set_hosts replaces those variables without a lock, so it must not run while
// another thread is looking up names.
sockaddr_in make_addr(host_ip4 ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int set_int_option(int fd, int level, int name) {
    const int on = 1;
    return setsockopt(fd, level, name, &on, sizeof on) == 0 ? 0 : -1;
}

// The naming a test gave this process instead of the machine's (see testhooks below).
struct hosts_line {
    // Kept as text and compared as text, so it matches a reverse lookup only when written the way
    // host_ip4_text writes it.
    std::string ip;
    std::vector<std::string> names;  // the official name first
};
// A flag of its own, because an empty local name still switches the seam on.
bool g_seam = false;
std::string g_seam_name;
std::vector<hosts_line> g_seam_lines;

bool same_name(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

int host_sock_open(int type) {
    // Any value other than HOST_SOCK_DGRAM gives a stream socket.
    const int t = type == HOST_SOCK_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
    // Setting both flags in the call leaves no moment when another thread's fork and exec could
    // inherit the descriptor.
    return socket(AF_INET, t | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int host_sock_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    // The old flags are read first and kept. O_NONBLOCK is a status flag and FD_CLOEXEC a
    // descriptor flag, hence the two separate fcntl pairs.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    const int fd_flags = fcntl(fd, F_GETFD);
    return fd_flags >= 0 && fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) == 0 ? 0 : -1;
}

int host_sock_reuseaddr(int fd) { return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR); }
int host_sock_nodelay(int fd) { return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY); }

int host_sock_bind(int fd, host_ip4 ip, int port) {
    const sockaddr_in a = make_addr(ip, port);
    return bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

int host_sock_listen(int fd, int backlog) { return listen(fd, backlog); }

int host_sock_accept(int fd, host_ip4* ip, int* port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so the flags are
    // asked for again.
    const int s = accept4(fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) return -1;
    if (ip != nullptr) *ip = a.sin_family == AF_INET ? a.sin_addr.s_addr : 0;
    if (port != nullptr) *port = a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
    return s;
}

int host_sock_connect(int fd, host_ip4 ip, int port) {
    const sockaddr_in a = make_addr(ip, port);
    return connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

int host_sock_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // If the query itself fails, its errno is returned in place of the socket's error, so a bad
    // descriptor also shows up as non-zero.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

ssize_t host_sock_recv(int fd, void* buffer, size_t n) { return recv(fd, buffer, n, 0); }

ssize_t host_sock_send(int fd, const void* data, size_t n) { return send(fd, data, n, MSG_NOSIGNAL); }

// MSG_DONTWAIT keeps this from waiting even on a descriptor that is still in blocking mode.
ssize_t host_sock_peek(int fd, void* buffer, size_t n) { return recv(fd, buffer, n, MSG_PEEK | MSG_DONTWAIT); }

ssize_t host_sock_recvfrom(int fd, void* buffer, size_t n, host_ip4* ip, int* port, bool* truncated) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // MSG_TRUNC returns the datagram's real length, so an oversized one is seen as such.
    const ssize_t got = recvfrom(fd, buffer, n, MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &len);
    if (got < 0) return -1;
    if (ip != nullptr) *ip = a.sin_family == AF_INET ? a.sin_addr.s_addr : 0;
    if (port != nullptr) *port = a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
    // With n = 512 and a datagram of 700 bytes, got is 700 but only 512 bytes are in the buffer,
    // so callers must not use the return value alone as the length of valid data.
    if (truncated != nullptr) *truncated = static_cast<size_t>(got) > n;
    return got;
}

ssize_t host_sock_sendto(int fd, const void* data, size_t n, host_ip4 ip, int port) {
    const sockaddr_in a = make_addr(ip, port);
    return sendto(fd, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// After a bind to port 0 this tells which port the system chose.
int host_sock_local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

int host_sock_local(int fd, host_ip4* ip, int* port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    if (ip != nullptr) *ip = a.sin_family == AF_INET ? a.sin_addr.s_addr : 0;
    if (port != nullptr) *port = a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
    return 0;
}

int host_sock_peer(int fd, host_ip4* ip, int* port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    if (ip != nullptr) *ip = a.sin_family == AF_INET ? a.sin_addr.s_addr : 0;
    if (port != nullptr) *port = a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
    return 0;
}

void host_sock_close(int fd) {
    if (fd < 0) return;
    // shutdown acts on the connection, not just this descriptor, so the peer sees the end even if
    // a duplicate is still open elsewhere. It fails on an unconnected socket, which does not
    // matter here, so the result is ignored.
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// A negative ms waits without a time limit.
int host_poll(host_pollfd* fds, size_t n, int ms) { return poll(fds, static_cast<nfds_t>(n), ms); }

int host_ip4_parse(const char* text, host_ip4* ip) {
    in_addr a{};
    // inet_pton wants all four decimal parts, so "127.1" is refused. On failure *ip is left
    // untouched.
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0;
    if (ip != nullptr) *ip = a.s_addr;
    return 1;
}

std::string host_ip4_text(host_ip4 ip) {
    in_addr a{};
    a.s_addr = ip;
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text) != nullptr ? text : "";
}

int host_ip4_addresses(const char* name, std::vector<std::string>& out, int* error) {
    out.clear();
    if (g_seam && name != nullptr) {
        for (const hosts_line& l : g_seam_lines) {
            for (const std::string& n : l.names) {
                if (same_name(n, name)) {
                    bool seen = false;
                    for (const std::string& s : out) seen = seen || s == l.ip;
                    // A name may stand on several lines, so addresses are gathered from all of
                    // them and repeats dropped.
                    if (!seen) out.push_back(l.ip);
                }
            }
        }
        // A listed name is answered from the seam alone; an unlisted one goes on to the resolver
        // with out still empty.
        if (!out.empty()) return 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo may return the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        // These are EAI_ codes for gai_strerror, not errno values.
        if (error != nullptr) *error = rc != 0 ? rc : EAI_NONAME;
        return 0;
    }
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        const std::string text = host_ip4_text(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
        bool seen = false;
        for (const std::string& s : out) seen = seen || s == text;
        if (!seen) out.push_back(text);
    }
    // The addresses have been copied out as text by now, so the list can go before either return
    // below.
    freeaddrinfo(list);
    if (out.empty()) {
        if (error != nullptr) *error = EAI_NONAME;
        return 0;
    }
    return 1;
}

int host_ip4_name(host_ip4 ip, std::string& out, int* error) {
    out.clear();
    if (g_seam) {
        const std::string text = host_ip4_text(ip);
        for (const hosts_line& l : g_seam_lines) {
            if (l.ip == text) {
                // front() is valid because hostsock_set_hosts keeps only lines that have at least
                // one name.
                out = l.names.front();
                return 1;
            }
        }
    }
    const sockaddr_in a = make_addr(ip, 0);
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would return the
    // numeric text as if it were a name.
    const int rc =
        getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        if (error != nullptr) *error = rc;
        return 0;
    }
    out = name;
    return 1;
}

int host_ip4_canonical_name(const char* name, std::string& out, int* error) {
    out.clear();
    if (g_seam && name != nullptr) {
        for (const hosts_line& l : g_seam_lines) {
            for (const std::string& n : l.names) {
                if (same_name(n, name)) {
                    out = l.names.front();
                    return 1;
                }
            }
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    // A null name never reaches the resolver, so name is non-null where it serves as the fallback
    // below.
    const int rc = name != nullptr ? getaddrinfo(name, nullptr, &hints, &list) : EAI_NONAME;
    if (rc != 0 || list == nullptr) {
        if (error != nullptr) *error = rc != 0 ? rc : EAI_NONAME;
        return 0;
    }
    // getaddrinfo puts the canonical name in the first entry only. It is copied before the list is
    // freed.
    out = list->ai_canonname != nullptr ? list->ai_canonname : name;
    freeaddrinfo(list);
    return 1;
}

long host_raise_fd_limit(long want) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    // An unlimited soft limit has no number to report, so the wanted count is returned as it came.
    if (rl.rlim_cur == RLIM_INFINITY) return want;
    rlim_t target = want > 0 ? static_cast<rlim_t>(want) : 0;
    if (rl.rlim_max != RLIM_INFINITY && target > rl.rlim_max) target = rl.rlim_max;
    // With soft 1024 and hard 4096, want = 10000 is cut to 4096 and set, while want = 512 changes
    // nothing and returns 1024. A zero or negative want therefore just reads the limit.
    if (target > rl.rlim_cur) {
        rlimit raised = rl;
        raised.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return -1;
        rl.rlim_cur = target;
    }
    return static_cast<long>(rl.rlim_cur);
}

int64_t host_clock_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The steady clock's starting point is arbitrary, so only differences between two readings mean
// anything; do not mix them with host_clock_seconds.
int64_t host_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool host_detail::hosts_seam_local_name(std::string& out) {
    // With no seam, out is left as the caller passed it.
    if (!g_seam) return false;
    out = g_seam_name;
    return true;
}

namespace testhooks {
void hostsock_set_hosts(const char* local_name, const char* hosts_text) {
    g_seam = local_name != nullptr;
    g_seam_name = local_name != nullptr ? local_name : "";
    // Each call replaces the earlier lines rather than adding to them. A null hosts_text with a
    // local name sets the name alone and leaves lookups to the resolver.
    g_seam_lines.clear();
    std::istringstream in(hosts_text != nullptr ? hosts_text : "");
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        hosts_line l;
        std::string w;
        if (!(words >> l.ip)) continue;
        while (words >> w) l.names.push_back(w);
        // An address with no names is dropped, which the lookups rely on when they take the first
        // name.
        if (!l.names.empty()) g_seam_lines.push_back(std::move(l));
    }
}
}  // namespace testhooks
