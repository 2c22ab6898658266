// Sockets, listening, accepting and connecting (see rfcsock.h).
#include "rfc/rfcsock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/hostsock.h"
#include "rfc/rfc.h"
#include "rfc/rfcesd.h"
#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "rfc/rfcpeer.h"
#include "rfc/rfcio.h"
#include "runtime/estack.h"

namespace {

const char kSrc[] = "src/rfc/rfcsock.cpp";

// Connections that queue before the loop accepts them (the event loop takes one per pass): room for
// a whole table's worth arriving at once, so that no handshake waits out its retries in the kernel.
constexpr int kBacklog = 4096;
constexpr int kConnectDeadlineMs = 10 * 1000;
constexpr int kProxyDeadlineMs = 10 * 1000;  // for the whole exchange with a proxy

rfc_conn_fn g_listen_fn = nullptr;
void* g_listen_arg = nullptr;
// A descriptor held in reserve while listening: past the descriptor limit it is given up for a
// moment to accept a newcomer that must be refused (closed at once) rather than left in the backlog.
int g_spare_fd = -1;

void push_errno(int line, int msgno, int err) {
    const std::string e = std::to_string(err);
    estack_push(2, kSrc, line, 0, msgno, e.c_str(), nullptr);
}

// Waits for the socket until the deadline: 1 when ready for `events`, 0 at the deadline (errno
// ETIMEDOUT) or on a poll failure.
int wait_ready(int sock, short events, int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - rfc_now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        host_pollfd p{sock, events, 0};
        const int n = host_poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
        if (n < 0 && errno != EINTR) return 0;
        if (n > 0) return 1;
    }
}

// One TCP connect of the socket to the address and port: 1 connected, 0 failed (errno kept).
// A connect to a port of this computer that nobody listens on meets itself when the system gave
// the socket that very port: it talks to nobody and keeps the port from the server it was meant
// for (one being started again, say). It counts as refused.
int not_itself(int sock) {
    host_ip4 local_ip = 0, peer_ip = 0;
    int local_port = -1, peer_port = -1;
    if (host_sock_local(sock, &local_ip, &local_port) == 0 && host_sock_peer(sock, &peer_ip, &peer_port) == 0 &&
        local_ip == peer_ip && local_port == peer_port) {
        errno = ECONNREFUSED;
        return 0;
    }
    return 1;
}

int plain_connect(int sock, host_ip4 ip, int port) {
    int rc = -1;
    for (int tries = 0; tries <= 5; ++tries) {
        rc = host_sock_connect(sock, ip, port);
        if (rc == 0 || errno != EINTR) break;
    }
    if (rc == 0) return not_itself(sock);
    if (errno != EINPROGRESS) return 0;
    if (!wait_ready(sock, HOST_POLL_OUT, rfc_now_ms() + kConnectDeadlineMs)) return 0;
    const int err = host_sock_error(sock);
    if (err != 0) {
        errno = err;
        return 0;
    }
    return not_itself(sock);
}

// Sends the whole buffer before the deadline: the bytes sent (all of them, or fewer on failure).
int send_exact(int sock, const unsigned char* data, int n, int64_t deadline) {
    int done = 0;
    while (done < n) {
        const ssize_t w = host_sock_send(sock, data + done, static_cast<size_t>(n - done));
        if (w > 0) {
            done += static_cast<int>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && rfc_error_class(errno) == rfc_errc::would_block && wait_ready(sock, HOST_POLL_OUT, deadline))
            continue;
        break;
    }
    return done;
}

// Reads exactly n bytes before the deadline: n, 0 when the proxy closed first, -1 on an error or
// at the deadline. A reply never leaves bytes behind for the stream that follows it.
int recv_exact(int sock, unsigned char* data, int n, int64_t deadline) {
    int done = 0;
    while (done < n) {
        const ssize_t r = host_sock_recv(sock, data + done, static_cast<size_t>(n - done));
        if (r > 0) {
            done += static_cast<int>(r);
            continue;
        }
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        if (rfc_error_class(errno) == rfc_errc::would_block && wait_ready(sock, HOST_POLL_IN, deadline)) continue;
        return rfc_peer_gone(rfc_error_class(errno)) ? 0 : -1;
    }
    return n;
}

// 1 when the proxy has closed its end (nothing more can be said on this connection).
bool proxy_closed(int sock) {
    host_pollfd p{sock, HOST_POLL_IN, 0};
    if (host_poll(&p, 1, 0) <= 0) return false;
    char c;
    const ssize_t n = host_sock_peek(sock, &c, 1);
    return n == 0 || (n < 0 && rfc_error_class(errno) != rfc_errc::would_block);
}

// Writes the port (network order) at p; the next position.
unsigned char* put_port(unsigned char* p, int port) {
    *p++ = static_cast<unsigned char>((port >> 8) & 0xFF);
    *p++ = static_cast<unsigned char>(port & 0xFF);
    return p;
}

// Writes the IPv4 address (already in network order) at p; the next position.
unsigned char* put_ip(unsigned char* p, host_ip4 ip) {
    std::memcpy(p, &ip, 4);
    return p + 4;
}

// The SOCKS 4 exchange: 1 when the proxy granted the connection.
int socks4_connect(int sock, host_ip4 ip, int port, int64_t deadline) {
    unsigned char req[9] = {4, 1};
    put_ip(put_port(req + 2, port), ip);
    req[8] = 0;  // empty user id
    const int sent = send_exact(sock, req, sizeof req, deadline);
    if (sent < static_cast<int>(sizeof req)) {
        rfc_trace(" proxy send rc=%d failure\n", sent);
        return 0;
    }
    unsigned char reply[8];
    const int got = recv_exact(sock, reply, sizeof reply, deadline);
    if (got <= 0) {
        rfc_trace(" socks 4 receive rc=%d failure\n", got);
        return 0;
    }
    if (reply[1] != 0x5A) {
        rfc_trace(" socks 4 receive not 0x5A %.2x\n", reply[1]);
        return 0;
    }
    rfc_trace(" socks 4 connected successful\n");
    return 1;
}

// The SOCKS 5 exchange: greeting, user and password when the proxy asks, then the connect
// request for the destination (dotted: an IPv4 address, else a name). 1 when granted.
int socks5_connect(int sock, const std::string& dest, int port, const rfc_proxy& proxy, int64_t deadline) {
    const unsigned char greeting[] = {5, 2, 0, 2};
    if (send_exact(sock, greeting, 4, deadline) != 4) {
        rfc_trace(" socks 5 send auth failure\n");
        return 0;
    }
    unsigned char choice[2];
    if (recv_exact(sock, choice, 2, deadline) != 2) {
        rfc_trace(" socks 5 recv auth failure\n");
        return 0;
    }
    rfc_trace(" socks 5 recv Auth Neogiation protocol=%2X auth=%2X\n", choice[0], choice[1]);
    if (choice[1] == 0xFF) {
        rfc_trace(" socks 5 unsupported authentication\n");
        return 0;
    }
    if (choice[1] == 1) {
        rfc_trace_plain("GSS-API requested but not implemented!\n");
        return 0;
    }
    if (choice[1] == 2) {
        rfc_trace(" socks 5 server auth is id/password check\n");
        // Each length is one byte: longer texts cannot be said and are refused, never cut.
        if (proxy.id.size() > 255 || proxy.password.size() > 255) {
            rfc_trace(" socks 5 id or password longer than 255 bytes\n");
            return 0;
        }
        unsigned char auth[3 + 255 + 255];
        unsigned char* p = auth;
        *p++ = 1;
        *p++ = static_cast<unsigned char>(proxy.id.size());
        std::memcpy(p, proxy.id.data(), proxy.id.size());
        p += proxy.id.size();
        *p++ = static_cast<unsigned char>(proxy.password.size());
        std::memcpy(p, proxy.password.data(), proxy.password.size());
        p += proxy.password.size();
        const int length = static_cast<int>(p - auth);
        const int sent = send_exact(sock, auth, length, deadline);
        std::memset(auth, 0, sizeof auth);  // the password goes no further
        unsigned char status[2];
        if (sent != length || recv_exact(sock, status, 2, deadline) != 2) {
            rfc_trace(" socks 5 Recv id/pw error\n");
            return 0;
        }
        rfc_trace(" socks 5 recv id/pws stat protocol=%2X stat=%2X\n", status[0], status[1]);
        if (status[1] != 0) {
            rfc_trace(" socks 5 id/pw status failure\n");
            return 0;
        }
    } else if (choice[1] != 0) {
        rfc_trace(" socks 5 protocol error\n");
        return 0;
    }
    unsigned char req[4 + 1 + 255 + 2] = {5, 1, 0};
    unsigned char* p = req + 3;
    host_ip4 ip = 0;
    if (rfc_is_dotted_ipv4(dest) && host_ip4_parse(dest.c_str(), &ip)) {
        *p++ = 1;
        p = put_ip(p, ip);
    } else {
        if (dest.size() > 255) {
            rfc_trace(" socks 5 connect cmd failure\n");
            return 0;
        }
        *p++ = 3;
        *p++ = static_cast<unsigned char>(dest.size());
        std::memcpy(p, dest.data(), dest.size());
        p += dest.size();
    }
    p = put_port(p, port);
    const int length = static_cast<int>(p - req);
    const int sent = send_exact(sock, req, length, deadline);
    rfc_trace(" socks 5 connect cmd rc=%d protocl=%2x cmd=%2x\n", sent, req[0], req[1]);
    if (sent != length) {
        rfc_trace(" socks 5 connect cmd failure\n");
        return 0;
    }
    // Version, reply code, reserved, address type; then the bound address and port, whose length
    // the type gives.
    unsigned char head[4];
    if (recv_exact(sock, head, 4, deadline) != 4) {
        rfc_trace(" socks 5 connect recv failure\n");
        return 0;
    }
    int rest = 0;
    if (head[3] == 1) {
        rest = 4 + 2;
    } else if (head[3] == 4) {
        rest = 16 + 2;
    } else if (head[3] == 3) {
        unsigned char len;
        if (recv_exact(sock, &len, 1, deadline) != 1) {
            rfc_trace(" socks 5 connect recv failure\n");
            return 0;
        }
        rest = len + 2;
    } else if (head[1] == 0) {
        rfc_trace(" socks 5 connect recv failure\n");
        return 0;
    }
    unsigned char bound[260];
    if (rest > 0 && recv_exact(sock, bound, rest, deadline) != rest) {
        rfc_trace(" socks 5 connect recv failure\n");
        return 0;
    }
    if (head[1] != 0) {
        rfc_trace(" proxy reply error %d\n", head[1]);
        return 0;
    }
    rfc_trace(" socks 5 connected successful\n");
    return 1;
}

int (*g_local_check)(const char* ip) = nullptr;
int g_connect_port = 0;  // the local port of the sockets that connect (tests only)

bool ip_is_local(const std::string& ip) {
    return g_local_check != nullptr ? g_local_check(ip.c_str()) != 0 : rfc_ip_is_local(ip.c_str(), true) != 0;
}

// One connect of *sock to the IP text and port, through the proxy when one applies: 1 connected,
// 0 failed (errno kept). A proxy that closed the connection after refusing SOCKS 4 gets SOCKS 5 on
// a new socket, which replaces *sock.
int do_connect(int* sock, const std::string& ip_text, int port, const rfc_proxy& proxy) {
    const bool via_proxy = proxy.kind != 0 && !ip_is_local(ip_text);
    host_ip4 ip = HOST_IP4_NONE;
    int to_port = port;
    if (via_proxy) {
        rfc_trace(" do_connect is using proxy\n");
        ip = rfc_proxy_addr(proxy);
        to_port = proxy.port;
    } else if (!host_ip4_parse(ip_text.c_str(), &ip)) {
        ip = HOST_IP4_NONE;
    }
    if (ip == HOST_IP4_NONE) {
        rfc_trace(" do_connect bad ip address\n");
        errno = EINVAL;
        return 0;
    }
    if (!plain_connect(*sock, ip, to_port)) {
        if (via_proxy) {
            std::fprintf(stderr, "%s\n", std::strerror(errno));
            std::fflush(stderr);
        }
        return 0;
    }
    if (!via_proxy) return 1;
    const int64_t deadline = rfc_now_ms() + kProxyDeadlineMs;
    host_ip4 dest = 0;
    const bool dotted = host_ip4_parse(ip_text.c_str(), &dest) != 0;
    if (proxy.kind == 2 || proxy.kind == 1) {
        rfc_trace(" connecting to socks 4 proxy %s:%d\n", ip_text.c_str(), port);
        if (dotted && socks4_connect(*sock, dest, port, deadline)) return 1;
        if (proxy.kind == 2) {
            errno = ECONNREFUSED;
            return 0;
        }
        if (proxy_closed(*sock)) {
            // The proxy hung up on SOCKS 4: SOCKS 5 needs a connection of its own.
            const int fresh = rfc_socket(HOST_SOCK_STREAM, 0);
            if (fresh < 0) return 0;
            host_sock_close(*sock);
            *sock = fresh;
            if (!plain_connect(*sock, ip, to_port)) return 0;
        }
    }
    rfc_trace(" connecting to socks 5 proxy %s:%d\n", ip_text.c_str(), port);
    if (socks5_connect(*sock, ip_text, port, proxy, deadline)) return 1;
    errno = ECONNREFUSED;
    return 0;
}

}  // namespace

int rfc_socket(int type, int port) {
    const int sock = host_sock_open(type);
    if (sock < 0) {
        push_errno(__LINE__, RFC_E_SOCKET, errno);
        return -1;
    }
    if (type == HOST_SOCK_STREAM && port != 0 && host_sock_reuseaddr(sock) != 0) {
        const std::string s = std::to_string(sock);
        estack_push(2, kSrc, __LINE__, 0, RFC_E_SOCKOPT, "SO_REUSEADDR", s.c_str(), nullptr);
        host_sock_close(sock);
        return -1;
    }
    if (host_sock_bind(sock, rfc_bind_ip(), port) != 0) {
        push_errno(__LINE__, RFC_E_BIND, errno);
        host_sock_close(sock);
        return -1;
    }
    rfc_trace(" creating new socket (%d)\n", sock);
    return sock;
}

int rfc_set_nodelay(int sock) {
    if (host_sock_nodelay(sock) != 0) {
        const std::string s = std::to_string(sock);
        estack_push(2, kSrc, __LINE__, 0, RFC_E_SOCKOPT, "TCP_NODELAY", s.c_str(), nullptr);
        return 0;
    }
    return 1;
}

int rfc_listen(rfc_conn_fn fn, void* arg) {
    const int sock = rfc_listen_sock();
    if (sock < 0 || host_sock_listen(sock, kBacklog) != 0) {
        const int err = sock < 0 ? EBADF : errno;
        if (sock >= 0) host_sock_close(sock);
        rfc_set_listen_sock(-1);
        push_errno(__LINE__, RFC_E_LISTEN, err);
        return 0;
    }
    rfc_watch_socket(sock);
    g_listen_fn = fn;
    g_listen_arg = arg;
    rfc_set_listening(1);
    if (g_spare_fd < 0) g_spare_fd = host_sock_open(HOST_SOCK_DGRAM);
    rfc_trace(" listening for connections\n");
    if (!rfc_started_by_esd()) return 1;
    const int ds = rfc_get_daemon_sock();
    rfc_trace(" adding connection to socket (%d) passed by daemon\n", ds);
    host_sock_nonblocking(ds);
    if (!esd_send_str(ds, "!WEBUIE!", "!FINISH!") || !rfc_write_address(ds)) {
        host_sock_close(ds);
        return 0;
    }
    std::string address;
    if (!read_addr(ds, &address) || !rfc_new_conn(address.c_str(), ds, fn, arg)) {
        host_sock_close(ds);
        return 1;
    }
    if (!rfc_call_callback(address.c_str(), fn, arg, "connected")) {
        free_conn(address.c_str());
        return 1;
    }
    rfc_trace(" accepted connection on %d from %s\n", ds, address.c_str());
    return 1;
}

void rfc_stop_accepting() {
    rfc_unwatch_socket(rfc_listen_sock());
    const std::string n = std::to_string(rfc_conn_allocated());
    estack_push(4, kSrc, __LINE__, 0, RFC_E_OUT_OF_SOCKETS, n.c_str(), nullptr);
    estack_print(0);
}

void rfc_release_spare_fd() {
    if (g_spare_fd >= 0) host_sock_close(g_spare_fd);
    g_spare_fd = -1;
}

namespace {

// Takes an accepted socket on as a connection reading its address message.
void take_accepted(int sock, host_ip4 ip) {
    host_sock_nodelay(sock);
    rfc_pending_add(sock, ip, g_listen_fn, g_listen_arg);
}

// The descriptors have run out while a newcomer waits in the backlog: it is met as at a full table.
// The connection a peer left idle the longest makes room for it; when every connection is busy, the
// spare descriptor is given up to accept it and close it at once (it learns it was refused instead
// of waiting unanswered). One line each, limited. 1; 0 when not even that could be done (accepting
// then stops until a socket is freed, as before).
int accept_past_descriptor_limit(int err) {
    const long limit = host_raise_fd_limit(0);  // the limit as it stands
    const std::string reason = "out of descriptors (limit " + std::to_string(limit) + ")";
    host_ip4 ip = 0;
    int port = 0;
    if (rfc_make_room(reason.c_str())) {
        const int sock = host_sock_accept(rfc_listen_sock(), &ip, &port);
        if (sock >= 0) {
            take_accepted(sock, ip);
            return 1;
        }
        if (rfc_error_class(errno) != rfc_errc::too_many_files) return 1;
    }
    if (g_spare_fd < 0) {
        push_errno(__LINE__, RFC_E_ACCEPT, err);
        rfc_stop_accepting();
        return 1;
    }
    host_sock_close(g_spare_fd);
    g_spare_fd = -1;
    const int sock = host_sock_accept(rfc_listen_sock(), &ip, &port);
    if (sock >= 0) host_sock_close(sock);
    g_spare_fd = host_sock_open(HOST_SOCK_DGRAM);
    if (sock >= 0 && rfc_peer_line("out of descriptors")) {
        rfc_print_always("[%s] %s, every connection busy: a new connection from %s refused\n", rfc_get_own_address(),
                         reason.c_str(), host_ip4_text(ip).c_str());
    }
    return 1;
}

}  // namespace

int rfc_accept() {
    // Accepted sockets still reading their address will want records too. A full table that cannot
    // grow makes room: the connection idle the longest goes; when every one is busy, the new peer
    // is refused at once (it learns so from its closed socket, instead of waiting unanswered).
    bool refuse = false;
    if (rfc_conn_live() + rfc_pending_count() >= rfc_conn_allocated()) {
        const void* mark = estack_top();
        if (!rfc_alloc_conn()) {
            while (estack_top() != nullptr && estack_top() != mark) estack_pop();
            if (!rfc_make_room()) {
                const std::string n = std::to_string(rfc_conn_allocated());
                estack_push(2, kSrc, __LINE__, 0, RFC_E_CONN_LIMIT, n.c_str(), nullptr);
                rfc_print_errors(rfc_global_limit(), mark);
                refuse = true;
            }
        }
    }
    host_ip4 ip = 0;
    int port = 0;
    const int sock = host_sock_accept(rfc_listen_sock(), &ip, &port);
    if (sock < 0) {
        const int err = errno;
        const rfc_errc cls = rfc_error_class(err);
        if (cls == rfc_errc::would_block || cls == rfc_errc::interrupted || rfc_peer_gone(cls)) return 1;
        if (cls == rfc_errc::too_many_files) return accept_past_descriptor_limit(err);
        push_errno(__LINE__, RFC_E_ACCEPT, err);
        // Only a listen socket that is no longer one ends the loop.
        if (err == EBADF || err == ENOTSOCK || err == EINVAL) return 0;
        estack_print(0);
        return 1;
    }
    if (refuse) {
        host_sock_close(sock);
        return 1;
    }
    take_accepted(sock, ip);
    return 1;
}

int rfc_connect(const char* address) {
    if (rfc_conn_live() >= rfc_conn_allocated() && !rfc_alloc_conn()) {
        const std::string n = std::to_string(rfc_conn_allocated());
        estack_push(2, kSrc, __LINE__, 0, RFC_E_CONN_LIMIT, n.c_str(), nullptr);
        return -1;
    }
    if (address == nullptr || *address == '\0' || rfc_addrs_equal(address, rfc_get_own_address())) return -1;
    rfc_addr_parts parts;
    if (!rfc_parse_address(address, &parts)) return -1;
    if (const int n = rfc_conn_find(address); n != 0) {
        // A peer that only announced an equal address (it is not where the address is) does not keep
        // this process from connecting there: the connection made takes its place.
        if (rfc_conn_answers_for(n, address)) {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_CONNECTED, address, nullptr);
            return -1;
        }
        rfc_trace(" connection under %s comes from %s: connecting to the address itself\n", rfc_conn_at(n)->peer.c_str(),
                  host_ip4_text(rfc_conn_at(n)->peer_ip).c_str());
    }
    std::vector<std::string> attempts;
    if (parts.has_host) {
        std::vector<std::string> found;
        int error = 0;
        if (host_ip4_addresses(parts.host.c_str(), found, &error)) attempts.push_back(found.front());
    }
    // The host part's address is usually one of the listed ones: each address is tried once.
    for (const std::string& ip : parts.ips) {
        if (std::find(attempts.begin(), attempts.end(), ip) == attempts.end()) attempts.push_back(ip);
    }
    int last_err = EHOSTUNREACH;
    const rfc_proxy& proxy = rfc_get_proxy();
    for (const std::string& ip : attempts) {
        int sock = rfc_socket(HOST_SOCK_STREAM, g_connect_port);
        if (sock < 0) return -1;
        rfc_trace(" trying to connect to %s on %d\n", address, sock);
        if (do_connect(&sock, ip, parts.port, proxy)) {
            rfc_set_nodelay(sock);
            return sock;
        }
        last_err = errno;
        host_sock_close(sock);
    }
    const std::string e = std::to_string(last_err);
    estack_push(4, kSrc, __LINE__, 0, RFC_E_CONNECT, e.c_str(), nullptr);
    return -1;
}

int Rfc_connect(const char* address, rfc_conn_fn fn, void* arg) {
    rfc_trace(" Rfc_connect received maddr %s\n", address != nullptr ? address : "");
    const int sock = rfc_connect(address);
    if (sock < 0) return 0;
    if (!rfc_new_conn(address, sock, fn, arg)) {
        host_sock_close(sock);
        return 0;
    }
    if (!rfc_write_address(sock)) {
        free_conn(address);
        return 0;
    }
    return 1;
}

host_ip4 rfc_proxy_addr(const rfc_proxy& proxy) {
    host_ip4 ip = 0;
    if (rfc_is_dotted_ipv4(proxy.host) && host_ip4_parse(proxy.host.c_str(), &ip)) return ip;
    rfc_trace_plain("Proxy is a hostname\n");
    std::vector<std::string> found;
    int error = 0;
    if (!host_ip4_addresses(proxy.host.c_str(), found, &error) || !host_ip4_parse(found.front().c_str(), &ip)) {
        rfc_trace(" proxy hostname lookup failed \n");
        return HOST_IP4_NONE;
    }
    return ip;
}

const char* rfc_host_addr() {
    static std::string text;
    text = rfc_host_name()[0] != '\0' && !rfc_host_addresses().empty() ? rfc_host_addresses().front() : "";
    return text.c_str();
}

const char* rfc_host_unalias(const char* name) {
    static std::string text;
    int error = 0;
    if (name == nullptr || !host_ip4_canonical_name(name, text, &error)) {
        const std::string e = std::to_string(error);
        estack_push(2, kSrc, __LINE__, 0, RFC_E_GETHOSTBYNAME, name != nullptr ? name : "", e.c_str(), nullptr);
        return nullptr;
    }
    return text.c_str();
}

namespace testhooks {
void rfcsock_set_local_check(int (*fn)(const char* ip)) { g_local_check = fn; }
void rfcsock_set_connect_port(int port) { g_connect_port = port; }
void rfcsock_reset() {
    g_local_check = nullptr;
    g_connect_port = 0;
    g_listen_fn = nullptr;
    g_listen_arg = nullptr;
}
}  // namespace testhooks
