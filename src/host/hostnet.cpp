// TCP client sockets and name lookups.
#include "host/hostnet.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/hostsock.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline (-1: no deadline), never below 0.
int remaining_ms(bool limited, Clock::time_point deadline) {
    if (!limited) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already passed gives 0, so poll looks once without waiting; a negative value
    // would make it wait for ever.
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for the events on fd: 1 ready, 0 timed out (errno ETIMEDOUT), -1 error.
int wait_for(int fd, short events, int timeout_ms) {
    const bool limited = timeout_ms >= 0;
    // The end is fixed once, before the loop, so an interrupted poll continues with the time left
    // and does not start the full timeout again.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, remaining_ms(limited, deadline));
        if (rc > 0) return 1;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

// Binds the first free privileged port at or below *next; *next moves below it.
int bind_reserved(int fd, int family, int* next) {
    // The caller's counter moves below each port before it is tried, so a later call never repeats
    // one. Starting at 1023 with 1023 and 1022 taken, port 1021 is bound and *next is left at
    // 1020.
    for (int port = *next; port >= 512; --port) {
        *next = port - 1;
        int rc;
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(static_cast<uint16_t>(port));
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc == 0) return 0;
        // Only a port in use is worth a step down; a missing privilege, for example, would fail
        // the same way on each port.
        if (errno != EADDRINUSE) return -1;
    }
    // EAGAIN rather than EADDRINUSE: host_tcp_connect tries again only on the latter, so running
    // out of ports ends its attempts for this address.
    errno = EAGAIN;
    return -1;
}

// One connection attempt to one address; the socket or -1.
int connect_one(const addrinfo* ai, bool reserved_local, int* next_port, int timeout_ms) {
    // Non-blocking from the start, so that connect returns at once and the wait can be limited by
    // poll.
    const int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return -1;
    auto fail = [fd]() {
        // The close could overwrite the errno that explains the failure.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    };
    if (reserved_local && bind_reserved(fd, ai->ai_family, next_port) != 0) return fail();
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; an immediate success skips
        // the whole block.
        if (errno != EINPROGRESS) return fail();
        const int ready = wait_for(fd, POLLOUT, timeout_ms);
        if (ready <= 0) return fail();
        // The socket turns writable when the attempt is over, whether it worked or not; SO_ERROR
        // holds the actual outcome.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail();
        if (err != 0) {
            errno = err;
            return fail();
        }
    }
    // Back to blocking mode, which host_send_all relies on: it treats EAGAIN as a failure.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail();
    return fd;
}

}  // namespace

int host_tcp_connect(const char* host, unsigned short port, bool reserved_local, int timeout_ms) {
    if (host == nullptr || *host == '\0') {
        errno = EINVAL;
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    char service[8];
    snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    hints.ai_flags = AI_NUMERICSERV;
    // getaddrinfo reports through its own result codes and not dependably through errno, so each
    // lookup failure becomes EHOSTUNREACH.
    if (getaddrinfo(host, service, &hints, &list) != 0 || list == nullptr) {
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    int err = ECONNREFUSED;
    for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
        // A privileged port that is free to bind may still be in use towards this peer: then the
        // next lower one is tried.
        int next_port = 1023;
        // The timeout counts for each attempt, not for the whole call: three silent addresses at
        // 5000 ms each can take 15 seconds. With a reserved port there are up to eight attempts
        // per address, each on a lower port.
        for (int attempt = 0; attempt < (reserved_local ? 8 : 1) && fd < 0; ++attempt) {
            fd = connect_one(ai, reserved_local, &next_port, timeout_ms);
            if (fd < 0) err = errno;
            // Failures other than a busy reserved port go straight to the next address.
            if (fd < 0 && !(reserved_local && err == EADDRINUSE)) break;
        }
        // A refused permission ends the search through the remaining addresses.
        if (fd < 0 && (err == EACCES || err == EPERM)) break;
    }
    freeaddrinfo(list);
    // Restores the error of the last attempt, which freeing the list may have overwritten.
    if (fd < 0) errno = err;
    return fd;
}

int host_send_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // A send may take only part of the data, so the loop moves on by the count; MSG_NOSIGNAL
        // turns a closed peer into EPIPE.
        const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return 1;
}

ssize_t host_recv(int fd, void* buffer, std::size_t n, int timeout_ms) {
    const int ready = wait_for(fd, POLLIN, timeout_ms);
    // On a timeout errno has already been set to ETIMEDOUT by wait_for.
    if (ready <= 0) return -1;
    for (;;) {
        const ssize_t got = recv(fd, buffer, n, 0);
        // A result of 0 is the end of the stream and is passed on like any count.
        if (got >= 0 || errno != EINTR) return got;
    }
}

int host_close_socket(int fd) { return close(fd); }

int host_canonical_name(const char* name, std::string& out) {
    out.clear();
    if (name == nullptr || *name == '\0') return 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return 0;
    // With AI_CANONNAME the official name is stored in the first entry of the list, so the others
    // need no look.
    if (list->ai_canonname != nullptr && list->ai_canonname[0] != '\0') out = list->ai_canonname;
    freeaddrinfo(list);
    return out.empty() ? 0 : 1;
}

int host_address_name(const char* address, std::string& out) {
    out.clear();
    if (address == nullptr) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Accepts only dotted IPv4 text; a host name or an IPv6 address gives 0.
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) return 0;
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail, where the call would otherwise return the
    // digits as text.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0) {
        return 0;
    }
    out = name;
    return 1;
}

int host_ipv4_address(const char* name, std::string& out) {
    out.clear();
    if (name == nullptr || *name == '\0') return 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return 0;
    // The name is known from here on, so the result stays -1 unless an IPv4 entry is found; the
    // first one ends the loop.
    int rc = -1;
    for (const addrinfo* ai = list; ai != nullptr && rc < 0; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            out = text;
            rc = 1;
        }
    }
    freeaddrinfo(list);
    return rc;
}

int host_local_name(std::string& out) {
    out.clear();
    // A name supplied by this hook takes precedence, and the system is then not asked.
    if (host_detail::hosts_seam_local_name(out)) return 1;
    char name[256];
    if (gethostname(name, sizeof name) != 0) return 0;
    // A name that was cut to fit may come back without its terminator.
    name[sizeof name - 1] = '\0';
    out = name;
    return 1;
}

int host_login_name(std::string& out) {
    out.clear();
    char name[256];
    if (getlogin_r(name, sizeof name) != 0) return 0;
    name[sizeof name - 1] = '\0';
    out = name;
    return out.empty() ? 0 : 1;
}

int host_service_port(const char* service, const char* protocol) {
    if (service == nullptr || protocol == nullptr) return 0;
    const servent* s = getservbyname(service, protocol);
    // The table holds the port in network byte order. Port 80 is stored as the bytes 0 and 80,
    // which a little-endian machine reads as 20480 until ntohs swaps them.
    return s == nullptr ? 0 : ntohs(static_cast<uint16_t>(s->s_port));
}
