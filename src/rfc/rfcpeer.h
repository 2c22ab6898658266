// Where a peer may be: whether the IP a connection or a datagram comes from stands for an RFC
// address. Every path that trusts a peer for an address asks here: taking a place in the connection
// table, calling over a connection a peer made, keeping a reply that comes over a connection or in a
// datagram, and serving a datagram under the sender its header names.
//
// An IP stands for an address when the address lists it (as its dotted first field or an IP
// field), when the address's host name resolves to it, or when the IP is this computer and the
// address names this computer. This computer, as the source of a connection or a datagram, is
// 127.0.0.1 (where its processes' traffic to any loopback address comes from, whatever they
// announce: 127.0.1.1 on a stock Debian host file) or an address of one of its other interfaces;
// another loopback address is another peer's, which must be named. An address names this computer
// when one of its IPs, listed or resolved, is a loopback address or an address of an interface.
//
// Host names are resolved through the host layer and remembered for a minute (a bounded number of
// names). Names a peer chose (what it announces, a datagram's sender) are resolved at most sixteen a
// second, and not at all for a minute after a look-up took a quarter of a second or more: such a
// name names nothing until a later look-up, so that invented names cannot stall the loop for long.
// The names of addresses this process calls and awaits replies from are always resolved.
#pragma once

#include "host/hostsock.h"

// A source IP of this computer: 127.0.0.1, or an address of one of its other interfaces.
bool rfc_peer_is_here(host_ip4 ip);
// Whether a peer at `ip` stands for `address` (see above). `own`: the address is one this process
// chose (a call's destination, an awaited reply's), not one a peer announced.
bool rfc_peer_stands_for(const char* address, host_ip4 ip, bool own = false);
// Whether a datagram from ip:port may speak for the sender its header names: the sender's port is
// the datagram's, and the IP stands for the sender.
bool rfc_peer_sent_as(const char* sender, host_ip4 ip, int port);
// Whether a newcomer at `ip` announcing `announced` may take the place of the connection registered
// under `held` (an address equal to the announced one): the held address and its own both stand
// for its IP. A server that restarts takes its own place back, under its host name as under its
// IPs, from whoever took it meanwhile; nobody else takes it, whatever it announces.
bool rfc_peer_may_take_place(const char* held, const char* announced, host_ip4 ip);

// Whether the peer of a connection is where `address` is: any connection this process opened; one
// a peer made when its IP stands for the address (kept per connection for its registered address).
bool rfc_conn_answers_for(int number, const char* address);
// rfc_conn_answers_for for an outgoing call: 1, or 0 after 6510 (printed, limited) saying that the
// connection under the address comes from elsewhere and is not called through.
int rfc_conn_may_call(int number, const char* address);

// Whether a reply under `sender` comes from where the awaited address is: the address is equal to
// the sender, and the reply came over a connection whose peer is there (rfc_conn_answers_for;
// `number` its connection, 0 for none) or in a datagram from `from` whose IP stands for it (or from
// where this process sends the address's datagrams). A peer that only announces an address equal
// to the awaited one (its host name and port, or one of its IPs, beside its own IP) answers for
// nobody.
struct rfc_udp_source;
bool rfc_peer_answers_as(const char* awaited, const char* sender, int number, const rfc_udp_source* from);

namespace testhooks {
// Forgets the remembered host names (the tests change what names resolve to).
void rfcpeer_reset();
}  // namespace testhooks
