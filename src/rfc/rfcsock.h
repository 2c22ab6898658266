// Sockets of the remote-call layer: making them, listening, accepting and connecting.
//
// Every socket is non-blocking and close-on-exec. An accepted socket first reads its address
// message through the reader (rfcio.h) and becomes a connection when it is complete; a silent peer
// costs a socket until its deadline, never a wait of the event loop. Connections are made to one of
// the IP addresses an RFC address names: directly, or through the SOCKS 4 or SOCKS 5 proxy of
// "fw.cfg" when the address is not one of this computer's. The proxy's replies are read to their
// exact lengths within a deadline, so nothing of them is left for the RFC stream.
#pragma once

#include "host/hostsock.h"
#include "rfc/rfcconn.h"
#include "rfc/rfcinit.h"

// A new socket of the type (HOST_SOCK_STREAM, HOST_SOCK_DGRAM) bound to the port (0: any free
// one) on the layer's bind address: the socket, or -1 after 6548/6554/6508.
int rfc_socket(int type, int port);
int rfc_set_nodelay(int sock);  // 1, or 0 after 6554
// Listens on the listen socket; the callback and argument go to every accepted connection. Takes
// over the socket the engine-startup daemon handed over, when there is one. 1, or 0.
int rfc_listen(rfc_conn_fn fn, void* arg);
// Accepts one connection: 1, or 0 only when the listen socket itself failed. Past the descriptor
// limit a newcomer is met as at a full table: an idle peer's connection makes room for it, or it is
// accepted on a descriptor held in reserve while listening and closed at once.
int rfc_accept();
// Gives the reserved descriptor back (the layer's shutdown).
void rfc_release_spare_fd();
// Takes the listen socket out of the watched set (6526 printed); a freed socket puts it back.
void rfc_stop_accepting();
// A connected socket to an address, or -1 (6503 when already connected, 6512 when every attempt
// failed, 6530 when the table is full).
int rfc_connect(const char* address);
// Connects, registers the connection and sends the address message: 1, or 0.
int Rfc_connect(const char* address, rfc_conn_fn fn, void* arg);

// The proxy host as an IPv4 address (dotted, or looked up by name); HOST_IP4_NONE when unknown.
host_ip4 rfc_proxy_addr(const rfc_proxy& proxy);

// Host utilities of the builtins: the first announced address ("" when the host's name and
// addresses could not be had), and the official name of a host name or alias (null after 6517).
// Module buffers, overwritten by the next call.
const char* rfc_host_addr();
const char* rfc_host_unalias(const char* name);

namespace testhooks {
// Replaces the test of whether an IP is one of this computer's (the proxy is skipped for those);
// null restores it.
void rfcsock_set_local_check(int (*fn)(const char* ip));
// The local port the sockets that connect are bound to (0, the default: any the system gives).
void rfcsock_set_connect_port(int port);
void rfcsock_reset();
}  // namespace testhooks
