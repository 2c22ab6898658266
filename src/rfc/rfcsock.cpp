// Sockets, listening, accepting and connecting (see rfcsock.h).
#include "rfc/rfcsock.h"

#include <cerrno>
#include <string>

#include "host/hostsock.h"
#include "rfc/rfc.h"
#include "rfc/rfcesd.h"
#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "rfc/rfcio.h"
#include "runtime/estack.h"

namespace {

const char kSrc[] = "src/rfc/rfcsock.cpp";

// Connections that queue before the loop accepts them: the event loop takes one per pass.
constexpr int kBacklog = 128;
constexpr int kConnectDeadlineMs = 10 * 1000;

rfc_conn_fn g_listen_fn = nullptr;
void* g_listen_arg = nullptr;

void push_errno(int line, int msgno, int err) {
    const std::string e = std::to_string(err);
    estack_push(2, kSrc, line, 0, msgno, e.c_str(), nullptr);
}

// One TCP connect of the socket to the IP text and port: 1 connected, 0 failed (errno kept).
int do_connect(int sock, const std::string& ip_text, int port) {
    host_ip4 ip = 0;
    if (!host_ip4_parse(ip_text.c_str(), &ip)) {
        rfc_trace(" do_connect bad ip address\n");
        errno = EINVAL;
        return 0;
    }
    int rc = -1;
    for (int tries = 0; tries <= 5; ++tries) {
        rc = host_sock_connect(sock, ip, port);
        if (rc == 0 || errno != EINTR) break;
    }
    if (rc == 0) return 1;
    if (errno != EINPROGRESS) return 0;
    const int64_t deadline = rfc_now_ms() + kConnectDeadlineMs;
    for (;;) {
        const int64_t left = deadline - rfc_now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        host_pollfd p{sock, HOST_POLL_OUT, 0};
        const int n = host_poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
        if (n < 0 && errno != EINTR) return 0;
        if (n > 0) break;
    }
    const int err = host_sock_error(sock);
    if (err != 0) {
        errno = err;
        return 0;
    }
    return 1;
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

int rfc_accept() {
    // Accepted sockets still reading their address will want records too.
    if (rfc_conn_live() + rfc_pending_count() >= rfc_conn_allocated() && !rfc_alloc_conn()) {
        const std::string n = std::to_string(rfc_conn_allocated());
        estack_push(2, kSrc, __LINE__, 0, RFC_E_CONN_LIMIT, n.c_str(), nullptr);
        estack_print(0);
        rfc_stop_accepting();
        return 1;
    }
    host_ip4 ip = 0;
    int port = 0;
    const int sock = host_sock_accept(rfc_listen_sock(), &ip, &port);
    if (sock < 0) {
        const int err = errno;
        const rfc_errc cls = rfc_error_class(err);
        if (cls == rfc_errc::would_block || cls == rfc_errc::interrupted || rfc_peer_gone(cls)) return 1;
        push_errno(__LINE__, RFC_E_ACCEPT, err);
        if (cls == rfc_errc::too_many_files) {
            rfc_stop_accepting();
            return 1;
        }
        // Only a listen socket that is no longer one ends the loop.
        if (err == EBADF || err == ENOTSOCK || err == EINVAL) return 0;
        estack_print(0);
        return 1;
    }
    host_sock_nodelay(sock);
    rfc_pending_add(sock, ip, g_listen_fn, g_listen_arg);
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
    if (rfc_conn_find(address) != 0) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_CONNECTED, address, nullptr);
        return -1;
    }
    std::vector<std::string> attempts;
    if (parts.has_host) {
        std::vector<std::string> found;
        int error = 0;
        if (host_ip4_addresses(parts.host.c_str(), found, &error)) attempts.push_back(found.front());
    }
    attempts.insert(attempts.end(), parts.ips.begin(), parts.ips.end());
    int last_err = EHOSTUNREACH;
    for (const std::string& ip : attempts) {
        const int sock = rfc_socket(HOST_SOCK_STREAM, 0);
        if (sock < 0) return -1;
        rfc_trace(" trying to connect to %s on %d\n", address, sock);
        if (do_connect(sock, ip, parts.port)) {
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

namespace testhooks {
void rfcsock_reset() {
    g_listen_fn = nullptr;
    g_listen_arg = nullptr;
}
}  // namespace testhooks
