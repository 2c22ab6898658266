// Where a peer may be (see rfcpeer.h): one rule for taking a place, calling, answering and
// datagrams, and the host names it resolves.
#include "rfc/rfcpeer.h"

#include <cstring>
#include <string>
#include <vector>

#include "rfc/rfcinit.h"
#include "rfc/rfcio_impl.h"
#include "runtime/estack.h"

namespace {

const char kSrc[] = "src/rfc/rfcpeer.cpp";

constexpr int64_t kNameKeepMs = 60 * 1000;
constexpr size_t kNamesKept = 64;
constexpr int kLookupsPerSecond = 16;
// A look-up that took this long means the resolver is slow: names peers chose are not looked up for
// a while then (each could stall the loop as long).
constexpr int64_t kSlowLookupMs = 250;
constexpr int64_t kSlowPauseMs = 60 * 1000;

struct resolved_name {
    std::string name;
    std::vector<host_ip4> ips;  // empty: the name resolves to nothing
    int64_t at_ms;
};
std::vector<resolved_name> g_names;
int64_t g_lookup_window_ms = -1;
int g_lookups = 0;
int64_t g_slow_until_ms = -1;  // names peers chose wait for this after a slow look-up

// The IPs a host name resolves to, or null when it cannot be looked up now: a name a peer chose
// (`own` false), past the bound of look-ups this second or while the resolver was found slow.
// Remembered for a minute, answers of nothing too.
const std::vector<host_ip4>* host_ips(const std::string& name, bool own) {
    const int64_t now = rfc_now_ms();
    for (size_t i = 0; i < g_names.size(); ++i) {
        if (g_names[i].name != name) continue;
        if (now - g_names[i].at_ms < kNameKeepMs) return &g_names[i].ips;
        g_names.erase(g_names.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    if (g_lookup_window_ms < 0 || now - g_lookup_window_ms >= 1000) {
        g_lookup_window_ms = now;
        g_lookups = 0;
    }
    if (!own && (g_lookups >= kLookupsPerSecond || now < g_slow_until_ms)) return nullptr;
    ++g_lookups;
    std::vector<std::string> found;
    int error = 0;
    resolved_name r{name, {}, now};
    const bool resolved = host_ip4_addresses(name.c_str(), found, &error) != 0;
    if (rfc_now_ms() - now >= kSlowLookupMs) g_slow_until_ms = rfc_now_ms() + kSlowPauseMs;
    if (resolved) {
        for (const std::string& text : found) {
            host_ip4 ip = 0;
            if (host_ip4_parse(text.c_str(), &ip)) r.ips.push_back(ip);
        }
    }
    if (g_names.size() >= kNamesKept) g_names.erase(g_names.begin());
    g_names.push_back(std::move(r));
    return &g_names.back().ips;
}

bool is_loopback(host_ip4 ip) { return reinterpret_cast<const unsigned char*>(&ip)[0] == 127; }

host_ip4 loopback_source() {
    static host_ip4 ip = [] {
        host_ip4 a = 0;
        host_ip4_parse("127.0.0.1", &a);
        return a;
    }();
    return ip;
}

// An IP of this computer as an address may name it: any loopback address, or an interface's.
bool ip_is_here(host_ip4 ip) { return is_loopback(ip) || rfc_ip4_is_local(ip) != 0; }

// An address taken apart, its listed IPs parsed (texts that are no IPv4 address are left out).
struct peer_address {
    rfc_addr_parts parts;
    std::vector<host_ip4> listed;
};

bool take_apart(const char* address, peer_address* out) {
    if (address == nullptr || std::strchr(address, ':') == nullptr) return false;
    if (!rfc_parse_address(address, &out->parts)) return false;
    for (const std::string& text : out->parts.ips) {
        host_ip4 ip = 0;
        if (host_ip4_parse(text.c_str(), &ip)) out->listed.push_back(ip);
    }
    return true;
}

bool contains(const std::vector<host_ip4>& ips, host_ip4 ip) {
    for (host_ip4 x : ips) {
        if (x == ip) return true;
    }
    return false;
}

bool any_here(const std::vector<host_ip4>& ips) {
    for (host_ip4 x : ips) {
        if (ip_is_here(x)) return true;
    }
    return false;
}

bool stands_for(const peer_address& a, host_ip4 ip, bool own) {
    if (contains(a.listed, ip)) return true;
    const bool here = rfc_peer_is_here(ip);
    if (here && any_here(a.listed)) return true;
    // The host name last: most addresses are decided by their list, without a look-up.
    const std::vector<host_ip4>* named = a.parts.has_host ? host_ips(a.parts.host, own) : nullptr;
    if (named == nullptr) return false;
    return contains(*named, ip) || (here && any_here(*named));
}

}  // namespace

bool rfc_peer_is_here(host_ip4 ip) {
    if (ip == loopback_source()) return true;
    return !is_loopback(ip) && rfc_ip4_is_local(ip) != 0;
}

bool rfc_peer_stands_for(const char* address, host_ip4 ip, bool own) {
    peer_address a;
    return take_apart(address, &a) && stands_for(a, ip, own);
}

bool rfc_peer_sent_as(const char* sender, host_ip4 ip, int port) {
    return rfc_addr_port(sender) == port && rfc_peer_stands_for(sender, ip);
}

bool rfc_peer_may_take_place(const char* held, const char* announced, host_ip4 ip) {
    return rfc_peer_stands_for(held, ip) && rfc_peer_stands_for(announced, ip);
}

bool rfc_conn_answers_for(int number, const char* address) {
    const rfc_conn* c = rfc_conn_at(number);
    if (c == nullptr || !c->accepted) return true;
    if (c->peer_ip_named && std::strcmp(address, c->peer.c_str()) == 0) return true;
    // Asked again for an address this process chose: its name is looked up whatever the bound on
    // names peers chose, which may have kept it from being looked up when the peer came.
    return rfc_peer_stands_for(address, c->peer_ip, true);
}

int rfc_conn_may_call(int number, const char* address) {
    if (rfc_conn_answers_for(number, address)) return 1;
    const rfc_conn* c = rfc_conn_at(number);
    const std::string text = "connection under " + std::string(address) + " comes from " +
                             host_ip4_text(c->peer_ip) + ", which the address does not name: not called through it";
    estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, text.c_str(), nullptr);
    // Said where the operator sees it, and left on the stack for the caller.
    if (rfc_peer_line("address taken by another peer")) rfc_print_always("%s\n", estack_top_message(0));
    return 0;
}

bool rfc_peer_answers_as(const char* awaited, const char* sender, int number, const rfc_udp_source* from) {
    if (!rfc_addrs_equal(awaited, sender)) return false;
    if (number != 0 && !rfc_conn_answers_for(number, awaited)) return false;
    if (from != nullptr && !rfc_peer_stands_for(awaited, from->ip, true)) {
        rfc_io::udp_dest d{};
        return rfc_io::udp_dest_of(awaited, &d) && d.ip == from->ip && d.port == from->port;
    }
    return true;
}

namespace testhooks {
void rfcpeer_reset() {
    g_names.clear();
    g_lookup_window_ms = -1;
    g_lookups = 0;
    g_slow_until_ms = -1;
}
}  // namespace testhooks
