// RFC initialisation, the engine's own address, the address utilities and the proxy file.
//
// `rfc_init` reads the RFC switches from the environment, makes the layer's tables and connection
// table, finds the host's name and IPv4 addresses (or takes VRK_IP_ALT when it is an address of
// this computer), reads "fw.cfg", and opens one TCP socket and one UDP socket on the same port. The
// own address that results ("name:port:ip1:ip2...") is how other processes reach this one.
//
// When VRK_IP_ALT names an address of this computer, both sockets are bound to it, so the process
// listens only where it announces itself; otherwise they are bound to every interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/hostsock.h"

// An address text taken apart: "host:port:ip..." or, when the first field is a dotted IPv4 address,
// "ip1:port:ip2..." (no host part; the first field opens the address list).
struct rfc_addr_parts {
    bool has_host = false;
    std::string host;
    std::string port_text;
    int port = 0;
    std::vector<std::string> ips;
};
// 1, or 0 after 6502 for a null or empty text or one without ":".
int rfc_parse_address(const char* text, rfc_addr_parts* out);
// Exactly four non-empty groups of decimal digits joined by three dots.
bool rfc_is_dotted_ipv4(std::string_view text);
// The decimal number after the first ":"; -1 without ":".
int rfc_addr_port(const char* address);
// What atoi makes of a text (strtol's long cut to an int), without the library's locale work: it
// reads the port of every address compared and the privileges of every request.
int rfc_atoi(const char* text);
// The port field (text between the first and the second ":"); false without ":".
bool rfc_port_field(const char* address, std::string* port);
// 1 when two address texts denote the same endpoint: equal ports and equal host parts or a shared
// IP address; texts without a port only when identical.
int rfc_addrs_equal(const char* a, const char* b);
// rfc_addrs_equal(address, own address); the last address found to be another's is remembered
// with the own address of then (every call and every wait asks this of its peer).
int rfc_is_own_address(const char* address);
// 1 when the address names the IP (as its dotted first field or one of its IP fields).
int rfc_address_lists_ip(const char* address, const std::string& ip);
// "name:port:ip1:ip2..." (with no name "ip1:port:ip2..."): 1, or 0 when longer than 511.
int rfc_make_address(const char* name, int port, const std::vector<std::string>& ips, std::string* out);

// Result 1, 0 on failure (the reason on the error stack, except an own address over 511
// characters), -1 when the given address names no address of this computer (6524).
int rfc_init(const char* address, int port, int nonblocking, int connections);
int rfc_init_port(int port, int nonblocking, int connections);
int rfc_init_addr(const char* address, int nonblocking, int connections);
// Environment, context, tables, host addresses, proxy file and connection table: 1 or 0.
int rfc_init_env(int connections);
int rfc_init_firewall();  // always 1

// The host's name and its announced addresses (fetched once per process).
const char* rfc_host_name();
const std::vector<std::string>& rfc_host_addresses();
// Where the layer's sockets are bound (HOST_IP4_ANY unless VRK_IP_ALT is local).
host_ip4 rfc_bind_ip();
// The non-blocking switch given to rfc_init.
int rfc_nonblocking();
// 1 when the IP is in the ignore list (VRK_IP_IGNORE, else etc/vrk_ip_ignore; ":"-separated).
int rfc_ip_ignored(const char* ip);
// The local-address test: 1 when a UDP socket binds to the address. Quiet: no messages.
int rfc_ip_is_local(const char* ip, bool quiet);
// The same test for a datagram's source or an address's IP fields: loopback addresses without a
// socket, others remembered for a minute (a handful at a time).
int rfc_ip4_is_local(host_ip4 ip);

// Proxy settings from fw.cfg: kind 0 none, 1 SOCKS of unspecified version, 2 SOCKS 4, 3 SOCKS 5.
struct rfc_proxy {
    int kind = 0;
    std::string host;
    int port = 0;
    std::string id;
    std::string password;
};
const rfc_proxy& rfc_get_proxy();

int rfc_socket_port(int sock);
// The first IPv4 address of a host in dotted form ("" after 6517).
const char* rfc_hostaddr_from_name(const char* name);
// The official name of the address's host part ("" when unknown; 6516 only with VRK_DEBUG).
const char* rfc_hostname_of_address(const char* address);
// The text before the first ":".
const char* rfc_address_host_part(const char* address);
// The official name followed by the text from the first ":" on; the text itself when unknown.
const char* rfc_address_with_hostname(const char* address);

// Messages to the engine-startup daemon and a web user interface.
int rfc_send_ui_success();
int rfc_send_engine_failed(int sock, const char* text);

namespace testhooks {
// Called with the port of each free-port attempt before its UDP socket is made.
void rfcinit_set_udp_probe(void (*fn)(int port));
// Forgets the host name and addresses, the ignore list and the switches.
void rfcinit_reset();
}  // namespace testhooks
