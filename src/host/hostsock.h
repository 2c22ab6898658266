// IPv4 sockets, readiness waits, IPv4 name service and the clocks, for the remote-call layer.
//
// Every socket made here is non-blocking and close-on-exec (accepted ones too); sends never raise
// SIGPIPE (a dead peer is EPIPE); a datagram larger than the buffer is reported, not silently cut.
// Failures come back as -1 with errno, so the caller classifies them once. Addresses are IPv4 in
// network byte order; ports are in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

using host_ip4 = uint32_t;  // network byte order
inline constexpr host_ip4 HOST_IP4_ANY = 0;
inline constexpr host_ip4 HOST_IP4_NONE = 0xFFFFFFFFu;  // no address (all bits set)

using host_pollfd = pollfd;
inline constexpr short HOST_POLL_IN = POLLIN;
inline constexpr short HOST_POLL_OUT = POLLOUT;
// Reported whatever was asked: the caller reads or writes and learns what happened.
inline constexpr short HOST_POLL_FAULT = POLLERR | POLLHUP | POLLNVAL;

enum host_sock_type { HOST_SOCK_STREAM = 1, HOST_SOCK_DGRAM = 2 };

// A new IPv4 socket of the type: the descriptor, or -1.
int host_sock_open(int type);
int host_sock_nonblocking(int fd);  // O_NONBLOCK and close-on-exec on an inherited socket: 0 or -1
int host_sock_reuseaddr(int fd);  // SO_REUSEADDR on: 0 or -1
int host_sock_nodelay(int fd);    // TCP_NODELAY on: 0 or -1
int host_sock_bind(int fd, host_ip4 ip, int port);
int host_sock_listen(int fd, int backlog);
// The accepted socket (non-blocking, close-on-exec) and the peer's address, or -1.
int host_sock_accept(int fd, host_ip4* ip, int* port);
// Starts a connect: 0 when connected at once, -1 with EINPROGRESS when the socket will report
// writable once decided (then host_sock_error tells the outcome), -1 with another errno on failure.
int host_sock_connect(int fd, host_ip4 ip, int port);
// The socket's pending error (0 for none), read and cleared.
int host_sock_error(int fd);
ssize_t host_sock_recv(int fd, void* buffer, size_t n);
ssize_t host_sock_send(int fd, const void* data, size_t n);
// Looks at what is queued without taking it and without waiting: bytes, 0 at the end, -1 with errno.
ssize_t host_sock_peek(int fd, void* buffer, size_t n);
// One datagram into the buffer; *truncated when it was longer than n (its real length is returned).
ssize_t host_sock_recvfrom(int fd, void* buffer, size_t n, host_ip4* ip, int* port, bool* truncated);
ssize_t host_sock_sendto(int fd, const void* data, size_t n, host_ip4 ip, int port);
int host_sock_local_port(int fd);  // the bound port, or -1
int host_sock_peer(int fd, host_ip4* ip, int* port);  // 0 or -1
int host_sock_local(int fd, host_ip4* ip, int* port);  // the bound address: 0 or -1
// Shuts the socket down both ways and closes it (a negative descriptor is ignored).
void host_sock_close(int fd);
// poll(2): the ready count, 0 after the time, -1 with errno (EINTR included).
int host_poll(host_pollfd* fds, size_t n, int ms);

// 1 and the address when the text is a dotted IPv4 address, else 0.
int host_ip4_parse(const char* text, host_ip4* ip);
std::string host_ip4_text(host_ip4 ip);
// The IPv4 addresses of a host name in the resolver's order, without repeats: 1, or 0 and the
// resolver's error code in *error.
int host_ip4_addresses(const char* name, std::vector<std::string>& out, int* error);
// The official name of an IPv4 address by the reverse lookup: 1, or 0 and the error code.
int host_ip4_name(host_ip4 ip, std::string& out, int* error);
// The official (canonical) name of a host name or alias: 1, or 0 and the resolver's error code.
int host_ip4_canonical_name(const char* name, std::string& out, int* error);

// Raises the soft limit of open descriptors towards `want`, within the hard limit; never lowers it.
// The soft limit then in force, or -1 with errno.
long host_raise_fd_limit(long want);

// Seconds since 1970, and milliseconds of a clock that never goes back.
int64_t host_clock_seconds();
int64_t host_clock_ms();

namespace host_detail {
// The host name the test seam below gives, when one is set: true and the name.
bool hosts_seam_local_name(std::string& out);
}  // namespace host_detail

namespace testhooks {
// Makes this process see another machine's naming: `local_name` as its host name and the lines of
// `hosts_text` ("IP name alias...", as in a hosts file) answering the IPv4 lookups of those names
// and addresses before the system's resolver (names it does not list still go to the resolver).
// Null restores the system's view.
void hostsock_set_hosts(const char* local_name, const char* hosts_text);
}  // namespace testhooks
