// TCP client sockets and name lookups for the engine's remote-command connections.
//
// Every socket is close-on-exec; sends never raise SIGPIPE (a closed peer is an error result);
// waits use poll. A timeout of -1 milliseconds waits without limit.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

// Connects to a host (name or dotted address) and TCP port, trying each address the name has.
// With `reserved_local` the local end is bound to a free privileged port (1023 down to 512), as
// the remote-shell service demands. The socket, or -1 with errno (ETIMEDOUT when the timeout
// passed, EACCES when no privileged port may be bound).
int host_tcp_connect(const char* host, unsigned short port, bool reserved_local, int timeout_ms);

// Sends all n bytes: 1, or 0 with errno.
int host_send_all(int fd, const void* data, std::size_t n);

// Receives at most n bytes, waiting at most timeout_ms for the first: the count, 0 at the end of
// the stream, -1 with errno (ETIMEDOUT when nothing arrived in time).
ssize_t host_recv(int fd, void* buffer, std::size_t n, int timeout_ms);

// Closes a socket: 0, or -1 with errno.
int host_close_socket(int fd);

// The official name of a host name or dotted address: 1 and the name, 0 when it is unknown.
int host_canonical_name(const char* name, std::string& out);
// The official name of a dotted address through the reverse lookup: 1 and the name, 0 when the
// text is no address or the address has no name.
int host_address_name(const char* address, std::string& out);
// The first IPv4 address of a host name or dotted address, in dotted form: 1 and the address;
// 0 when the name is unknown, -1 when it has no IPv4 address.
int host_ipv4_address(const char* name, std::string& out);

// This machine's host name: 1 and the name, 0 with errno.
int host_local_name(std::string& out);

// The login name of the session the process belongs to (not its account's): 1 and the name, 0 when
// there is none, as for a process without a controlling terminal.
int host_login_name(std::string& out);

// The port (host order) of a service in the system's service table, or 0 when it is unknown.
int host_service_port(const char* service, const char* protocol);
