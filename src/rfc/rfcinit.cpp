// RFC initialisation, the own address, the address utilities and the proxy file (see rfcinit.h).
#include "rfc/rfcinit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "host/hostnet.h"
#include "host/hostsock.h"
#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "platform/prod.h"
#include "rfc/crypter.h"
#include "rfc/rfc.h"
#include "rfc/rfcbase.h"
#include "rfc/rfcconn.h"
#include "rfc/rfcesd.h"
#include "rfc/rfcio.h"
#include "rfc/rfcident.h"
#include "rfc/rfcsock.h"
#include "runtime/estack.h"

namespace {

const char kSrc[] = "src/rfc/rfcinit.cpp";

constexpr int kMaxAddresses = 40;     // entries of the address list
constexpr size_t kAddressPool = 512;  // bytes their texts share, each with its NUL
constexpr int kPortAttempts = 100;
constexpr long kFdLimit = 8192;    // open descriptors asked for at initialisation

int g_debug = 0;
int g_nonblocking = 0;

// Set at the very end of a successful fetch_host. After that the name and the address list are
// reused by later initialisations, so addresses added by rfc_init stay in the list too.
bool g_host_known = false;
std::string g_host_name;
std::vector<std::string> g_addresses;
// The sum of size + 1 over g_addresses; whatever changes the list must keep the two in step.
size_t g_pool_used = 0;
// Any address, unless VRK_IP_ALT names a usable one.
host_ip4 g_bind_ip = HOST_IP4_ANY;

bool g_ignore_loaded = false;
std::vector<std::string> g_ignore;

// What the first line of fw.cfg gave: kind 3 is SOCKS5, 2 is SOCKS4 and 1 is SOCKS without a
// version. It is filled anew by each rfc_init_firewall.
rfc_proxy g_proxy;
// When set, called with the port just found for TCP before the UDP socket is opened on it, so a
// test can occupy that port and force another attempt.
void (*g_udp_probe)(int port) = nullptr;

void push_text(int line, int severity, int msgno, const char* a, const char* b = nullptr) {
    // The argument list ends at the first null: with b left out it ends there, and the last
    // nullptr closes it when both texts are given.
    estack_push(severity, kSrc, line, 0, msgno, a, b, nullptr);
}

// Empty fields are kept: "a::b" gives three, and an empty text gives one empty field. The result
// thus has at least one entry, and at least two when the separator occurs, which rfc_parse_address
// counts on when it takes the second.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

// A file under the home's "etc": its path in the engine's form.
std::string etc_path(const char* name) {
    // An empty result stands for a path that cannot be made; callers treat it like a file that is
    // not there.
    const char* home = prod_GetHome();
    if (home == nullptr || *home == '\0') return std::string();
    const char* etc = Path_AddName(home, "etc");
    if (etc == nullptr) return std::string();
    // Copied before Path_AddName is called again, so the directory does not depend on what the
    // second call does with the first one's result.
    const std::string dir = etc;
    const char* path = Path_AddName(dir.c_str(), name);
    return path != nullptr ? std::string(path) : std::string();
}

void load_ignore_list() {
    if (g_ignore_loaded) return;
    // Marked before the reading starts, so a missing or empty file is looked for once and not at
    // each address tested.
    g_ignore_loaded = true;
    std::string text;
    const char* env = Env_Get("VRK_IP_IGNORE");
    // A variable that is set wins over the file, even when it is empty. It then gives one empty
    // entry, which equals no address.
    if (env != nullptr) {
        text = env;
    } else {
        const std::string path = etc_path("vrk_ip_ignore");
        FILE* f = path.empty() ? nullptr : FileSys_fopen(path.c_str(), "rb");
        if (f == nullptr) return;
        rfc_trace_plain("Get VRK_IP_IGNORE variable from vrk_ip_ignore file.\n");
        char buf[1024];
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        if (n == 0) {
            rfc_trace_plain("Can not read from vrk_ip_ignore file.\n");
            return;
        }
        text.assign(buf, n);
        // The file's line end is no part of the last address.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    rfc_trace_plain("VRK_IP_IGNORE variable specified: '%s'\n", text.c_str());
    // The entries are compared as whole texts later, so a blank next to a colon would be part of
    // an address and keep it from matching.
    g_ignore = split(text, ':');
    rfc_trace_plain("%d ignored ip addresses.\n", static_cast<int>(g_ignore.size()));
    for (const std::string& e : g_ignore) rfc_trace_plain("IP addresses ignored: '%s'\n", e.c_str());
}

// The own address the current list would give, for the size message.
std::string list_text() {
    std::string t = g_host_name;
    for (const std::string& a : g_addresses) t += ":" + a;
    return t;
}

int add_address(const std::string& ip) {
    // An address already listed is a success and takes no further room, so callers may add the
    // same one repeatedly.
    for (const std::string& a : g_addresses) {
        if (a == ip) return 1;
    }
    if (static_cast<int>(g_addresses.size()) >= kMaxAddresses || g_pool_used + ip.size() + 1 > kAddressPool) {
        const std::string current = list_text();
        // The message has room for 50 characters: the start of the list when that is at least 50
        // long, else the address that did not fit.
        const std::string shown = (current.size() > 49 ? current : ip).substr(0, 50);
        push_text(__LINE__, 2, RFC_E_ADDRESS_SIZE, "512", shown.c_str());
        return 0;
    }
    g_addresses.push_back(ip);
    g_pool_used += ip.size() + 1;
    rfc_trace(" host (%s) has IP address (%s)\n", g_host_name.c_str(), ip.c_str());
    return 1;
}

bool usable_alternative(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    if (std::strlen(text) >= 512) {
        push_text(__LINE__, 2, RFC_E_IP_ALT_LONG, rfc_quote(text, RFC_ERROR_TEXT));
        return false;
    }
    // Not quiet: an alternative that is not local leaves its message on the stack, and fetch_host
    // goes on with the computer's own name.
    return rfc_ip_is_local(text, false) != 0;
}

// Fills the host name and the address list once. A failure leaves g_host_known false, so the next
// call tries again; addresses added before the failure are then met as duplicates.
int fetch_host() {
    if (g_host_known) return 1;
    rfc_trace(" fetching host name\n");
    const char* alt = Env_Get("VRK_IP_ALT");
    host_ip4 ip = 0;
    if (usable_alternative(alt) && host_ip4_parse(alt, &ip)) {
        const std::string alt_text = alt;
        if (!add_address(alt_text)) return 0;
        std::string name;
        int error = 0;
        if (!host_ip4_name(ip, name, &error)) {
            // A reverse lookup that fails ends the fetch in either case; the reason is stacked
            // only when debugging is on.
            if (g_debug) push_text(__LINE__, 2, RFC_E_GETHOSTBYADDR, std::to_string(error).c_str());
            return 0;
        }
        g_host_name = name;
        // Assigned only after the name was found, so a failed lookup does not leave the process
        // bound to the alternative address.
        g_bind_ip = ip;
        rfc_trace(" host (%s) using IP address from environment variable %s (%s)\n", g_host_name.c_str(),
                  "VRK_IP_ALT", alt_text.c_str());
    } else {
        std::string name;
        if (!host_local_name(name)) {
            push_text(__LINE__, 2, RFC_E_GETHOSTNAME, std::to_string(errno).c_str());
            return 0;
        }
        g_host_name = name;
        std::vector<std::string> found;
        int error = 0;
        if (!host_ip4_addresses(name.c_str(), found, &error)) {
            push_text(__LINE__, 2, RFC_E_GETHOSTBYNAME, name.c_str(), std::to_string(error).c_str());
            return 0;
        }
        for (const std::string& a : found) {
            // The result is not looked at: an address that no longer fits is reported by
            // add_address, and those already listed are enough to go on with.
            if (!rfc_ip_ignored(a.c_str())) add_address(a);
        }
        // Past this test the list has at least one entry, which the front() below and the one in
        // rfc_init need.
        if (g_addresses.empty()) {
            // Every address is ignored: there is nothing to announce.
            push_text(__LINE__, 2, RFC_E_ADDRESS_NOT_LOCAL, name.c_str());
            return 0;
        }
    }
    rfc_trace(" host (%s) has IP address (%s)\n", g_host_name.c_str(), g_addresses.front().c_str());
    g_host_known = true;
    return 1;
}

// Accepts a socket that was never opened (-1) and leaves -1 behind, so the failure paths may call
// it for both sockets without asking which are open.
void close_socket(int* sock) {
    if (*sock >= 0) host_sock_close(*sock);
    *sock = -1;
}

}  // namespace

bool rfc_is_dotted_ipv4(std::string_view s) {
    int groups = 0;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        if (j == i) return false;
        ++groups;
        if (j == s.size()) break;
        if (s[j] != '.') return false;
        i = j + 1;
    }
    return groups == 4;
}

bool rfc_port_field(const char* address, std::string* port) {
    if (address == nullptr) return false;
    const char* c = std::strchr(address, ':');
    if (c == nullptr) return false;
    const char* end = std::strchr(c + 1, ':');
    port->assign(c + 1, end != nullptr ? static_cast<size_t>(end - (c + 1)) : std::strlen(c + 1));
    return true;
}

int rfc_parse_address(const char* text, rfc_addr_parts* out) {
    if (text == nullptr || *text == '\0' || std::strchr(text, ':') == nullptr) {
        const char* t = text != nullptr ? text : "";
        push_text(__LINE__, 2, RFC_E_BAD_ADDRESS, rfc_quote(t, static_cast<int>(std::strlen(t))));
        return 0;
    }
    const std::vector<std::string> f = split(text, ':');
    rfc_addr_parts p;
    p.port_text = f[1];
    p.port = std::atoi(f[1].c_str());
    if (rfc_is_dotted_ipv4(f[0])) {
        p.ips.push_back(f[0]);
    } else {
        p.has_host = true;
        p.host = f[0];
    }
    for (size_t i = 2; i < f.size(); ++i) p.ips.push_back(f[i]);
    *out = std::move(p);
    return 1;
}

// Reads a number as a 64-bit strtol would and keeps the low 32 bits. "4294967297" (2^32 + 1) gives
// 1, and a text of twenty nines is held at 2^63 - 1, whose low 32 bits give -1.
int rfc_atoi(const char* p) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t v = 0;
    bool over = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        // Tested before multiplying: v * 10 + d stays within the limit exactly when v is at most
        // (limit - d) / 10, so v itself cannot wrap.
        if (over || v > (limit - d) / 10) {
            over = true;  // strtol gives its limit
            continue;
        }
        v = v * 10 + d;
    }
    if (over) v = limit;
    // Negated as an unsigned value, because the lowest 64-bit number has no positive counterpart
    // and negating it as signed would overflow.
    const uint64_t bits = negative ? 0 - v : v;
    return static_cast<int>(static_cast<uint32_t>(bits));
}

// -1 stands for no port at all; an empty or non-numeric port field gives 0.
int rfc_addr_port(const char* address) {
    if (address == nullptr) return -1;
    const char* c = std::strchr(address, ':');
    return c != nullptr ? rfc_atoi(c + 1) : -1;
}

namespace {

// The ":"-separated fields of an address, read in place (it is compared on every message received).
struct addr_fields {
    const char* at;
    const char* end;
    // Needed besides at == end, because an empty last field still has to be handed out: "a:"
    // yields "a" and then an empty field.
    bool done = false;
    explicit addr_fields(const char* text) : at(text), end(text + std::strlen(text)) {}
    // The view points into the caller's text and is good only as long as that text is.
    bool next(std::string_view* field) {
        if (done) return false;
        const char* c = static_cast<const char*>(std::memchr(at, ':', static_cast<size_t>(end - at)));
        const char* stop = c != nullptr ? c : end;
        *field = std::string_view(at, static_cast<size_t>(stop - at));
        if (c != nullptr) {
            at = c + 1;
        } else {
            done = true;
        }
        return true;
    }
};

// Whether an IP address listed in `a` (the host field when it is one, then the fields after the
// port) is also listed in `b`.
bool share_ip(const char* a, const char* b) {
    addr_fields fa(a);
    std::string_view x;
    for (int i = 0; fa.next(&x); ++i) {
        // Field 1 is the port and is passed over. Field 0 counts only when it is an IP address, so
        // equal host names alone are no match here.
        if (i == 1 || (i == 0 && !rfc_is_dotted_ipv4(x))) continue;
        // The second address is read from its start again for each field of the first. The
        // comparison is of texts, so two spellings of one address differ.
        addr_fields fb(b);
        std::string_view y;
        for (int j = 0; fb.next(&y); ++j) {
            if (j == 1 || (j == 0 && !rfc_is_dotted_ipv4(y))) continue;
            if (x == y) return true;
        }
    }
    return false;
}

}  // namespace

int rfc_addrs_equal(const char* a, const char* b) {
    if (a == nullptr) return b == nullptr ? 1 : 0;
    if (b == nullptr) return 0;
    // The same text names the same process, with or without a port.
    if (std::strcmp(a, b) == 0) return 1;
    const char* ca = std::strchr(a, ':');
    const char* cb = std::strchr(b, ':');
    if (ca == nullptr || cb == nullptr) return 0;
    // Compared as numbers, so "07001" and "7001" are the same port.
    if (rfc_atoi(ca + 1) != rfc_atoi(cb + 1)) return 0;
    // Equal host names, or one IP address in common.
    const std::string_view ha(a, static_cast<size_t>(ca - a));
    const std::string_view hb(b, static_cast<size_t>(cb - b));
    // Two equal dotted hosts are left to share_ip, which finds them as field 0 of both.
    if (ha == hb && !rfc_is_dotted_ipv4(ha)) return 1;
    return share_ip(a, b) ? 1 : 0;
}

// Remembers the last address that proved foreign, so a run of messages from one peer costs a text
// comparison each. The answer holds only while the own address's serial is unchanged; a match is
// never remembered and is worked out each time.
int rfc_is_own_address(const char* address) {
    static std::string other;      // an address found not to be the own one
    static unsigned own_then = 0;  // while the own address stays what it was then
    const unsigned serial = rfc_own_address_serial();
    if (address != nullptr && !other.empty() && own_then == serial && std::strcmp(address, other.c_str()) == 0)
        return 0;
    const int same = rfc_addrs_equal(address, rfc_get_own_address());
    if (!same && address != nullptr && *address != '\0') {
        other.assign(address);
        own_then = serial;
    }
    return same;
}

int rfc_address_lists_ip(const char* address, const std::string& ip) {
    // Tested first so that a text without a colon simply gives 0; rfc_parse_address would stack an
    // error for it.
    if (address == nullptr || std::strchr(address, ':') == nullptr) return 0;
    rfc_addr_parts p;
    rfc_parse_address(address, &p);
    for (const std::string& a : p.ips) {
        if (a == ip) return 1;
    }
    return 0;
}

int rfc_make_address(const char* name, int port, const std::vector<std::string>& ips, std::string* out) {
    std::string t;
    size_t first = 0;
    if (name != nullptr && *name != '\0') {
        t = name;
    } else if (!ips.empty()) {
        t = ips[0];
        first = 1;
    } else {
        return 0;
    }
    t += ':';
    t += std::to_string(port);
    for (size_t i = first; i < ips.size(); ++i) {
        t += ':';
        t += ips[i];
    }
    // Refused as a whole, not cut, since a shortened list could end in a wrong address. *out keeps
    // its old value on each failure.
    if (t.size() > static_cast<size_t>(RFC_MAX_ADDRESS)) return 0;
    out->swap(t);
    return 1;
}

int rfc_ip_ignored(const char* ip) {
    load_ignore_list();
    for (const std::string& e : g_ignore) {
        if (e == ip) return 1;
    }
    return 0;
}

// Asks the system by binding a datagram socket to the address with port 0: that works only for an
// address of this computer. A bind that fails for another reason also counts as not local. With
// quiet set, neither failure is stacked.
int rfc_ip_is_local(const char* ip, bool quiet) {
    rfc_trace(" testing whether IP address (%s) is local\n", ip);
    const int sock = host_sock_open(HOST_SOCK_DGRAM);
    if (sock < 0) {
        if (!quiet) push_text(__LINE__, 2, RFC_E_SOCKET, std::to_string(errno).c_str());
        return 0;
    }
    host_ip4 a = 0;
    const bool local = host_ip4_parse(ip, &a) && host_sock_bind(sock, a, 0) == 0;
    host_sock_close(sock);
    if (!local && !quiet) push_text(__LINE__, 4, RFC_E_IP_NOT_LOCAL, rfc_quote(ip, static_cast<int>(std::strlen(ip))));
    return local ? 1 : 0;
}

int rfc_ip4_is_local(host_ip4 ip) {
    // 127.0.0.0/8 is this computer's whatever its interfaces.
    if ((reinterpret_cast<const unsigned char*>(&ip))[0] == 127) return 1;
    struct seen {
        host_ip4 ip;
        bool local;
        int64_t at_ms;
    };
    static std::vector<seen> cache;
    const int64_t now = rfc_now_ms();
    for (const seen& s : cache) {
        // An answer holds for a minute, as interfaces come and go. An expired entry is passed over
        // here and a fresh one is added behind it.
        if (s.ip == ip && now - s.at_ms < 60000) return s.local ? 1 : 0;
    }
    const int sock = host_sock_open(HOST_SOCK_DGRAM);
    const bool local = sock >= 0 && host_sock_bind(sock, ip, 0) == 0;
    if (sock >= 0) host_sock_close(sock);
    // At 16 entries the one added first goes, so a stream of differing addresses cannot make the
    // list grow.
    if (cache.size() >= 16) cache.erase(cache.begin());
    cache.push_back(seen{ip, local, now});
    return local ? 1 : 0;
}

int rfc_init_firewall() {
    g_proxy = rfc_proxy{};
    const std::string path = etc_path("fw.cfg");
    rfc_trace_plain("initializing Firewall\n");
    rfc_trace_plain("attempting to open %s\n", path.c_str());
    FILE* f = path.empty() ? nullptr : FileSys_fopen(path.c_str(), "r");
    char line[1024];
    const bool have = f != nullptr && std::fgets(line, sizeof line, f) != nullptr;
    if (f != nullptr) std::fclose(f);
    if (!have) {
        if (f == nullptr) rfc_trace_plain("apparently opening %s failed\n", path.c_str());
        rfc_trace_plain("No %s, or it is empty, not using proxy\n", path.c_str());
        return 1;
    }
    // When the line has no line end, this writes over its own terminator and changes nothing.
    line[std::strcspn(line, "\r\n")] = '\0';
    rfc_trace_plain("opened %s and read '%s'\n", path.c_str(), line);
    static const struct {
        const char* mark;
        int kind;
    } kMarks[] = {{"SOCKS5:", 3}, {"socks5:", 3}, {"SOCKS4:", 2}, {"socks4:", 2}, {"SOCKS:", 1}, {"socks:", 1}};
    const char* spec = nullptr;
    // The table's order decides, not the position in the line: with several marks present, the one
    // listed first wins. Text before the mark is ignored.
    for (const auto& m : kMarks) {
        const char* at = std::strstr(line, m.mark);
        if (at != nullptr) {
            spec = at + std::strlen(m.mark);
            g_proxy.kind = m.kind;
            break;
        }
    }
    if (spec == nullptr) {
        rfc_trace_plain("rfc_init_firewall %s present but not socks4 or 5\n", path.c_str());
        rfc_trace_plain("rfc_init_firewall firewall will not be used.\n");
        return 1;
    }
    rfc_trace_plain(g_proxy.kind == 3   ? "rfc_init_firewall SOCKS5 set\n"
                    : g_proxy.kind == 2 ? "rfc_init_firewall SOCKS4 set\n"
                                        : "rfc_init_firewall set, unspecified proxy type\n");
    const char* colon = std::strchr(spec, ':');
    if (colon == nullptr) {
        rfc_trace_plain("rfc_init_firewall missed \":\" separating IP address\n");
        // The kind was already set above, so the whole record is cleared; otherwise a proxy
        // without a host would remain.
        g_proxy = rfc_proxy{};
        return 1;
    }
    g_proxy.host.assign(spec, std::min<size_t>(static_cast<size_t>(colon - spec), 512));
    const char* port = colon + 1;
    // atoi stops at the colon behind the port, so the field need not be cut out.
    g_proxy.port = std::atoi(port);
    const char* id = std::strchr(port, ':');
    if (id != nullptr) {
        ++id;
        const char* pw = std::strchr(id, ':');
        g_proxy.id.assign(id, std::min<size_t>(pw != nullptr ? static_cast<size_t>(pw - id) : std::strlen(id), 512));
        if (pw != nullptr) {
            ++pw;
            // The password ends at the next colon; what follows is ignored.
            const char* end = std::strchr(pw, ':');
            g_proxy.password.assign(
                pw, std::min<size_t>(end != nullptr ? static_cast<size_t>(end - pw) : std::strlen(pw), 512));
        }
    }
    rfc_trace_plain("rfc_init_firewall proxy ip <%s>\n", g_proxy.host.c_str());
    rfc_trace_plain("rfc_init_firewall proxy id <%s>\n", g_proxy.id.c_str());
    rfc_trace_plain("rfc_init_firewall proxy port <%d>\n", g_proxy.port);
    return 1;
}

namespace {

// A limit from the environment: a whole number from 0 up; anything else is said and the default
// stands.
int64_t env_limit(const char* name, int64_t fallback, const char* unit) {
    const char* text = Env_Get(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    // strtoll sets errno when the number overflows but does not clear it, so an old value would
    // look like a failure.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // Refuses a text without digits, anything behind the digits, and values above 2^40. That bound
    // also lets read_limits shift the result left by 20 bits within 64 bits.
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > (int64_t{1} << 40)) {
        std::fprintf(stderr, "%s: '%.40s' is no number of %s; %lld is used\n", name, text, unit,
                     static_cast<long long>(fallback));
        std::fflush(stderr);
        return fallback;
    }
    return v;
}

// The limits a peer must keep to: bytes of input held (in all and per connection) and how long a
// connection of a peer may stay silent.
void read_limits() {
    const int64_t total = env_limit("RFC_INPUT_LIMIT", 128, "MiB");
    const int64_t per = env_limit("RFC_CONN_INPUT_LIMIT", 96, "MiB");
    // A connection cannot hold more than all of them together.
    rfc_set_input_limits(std::max<int64_t>(total, 1) << 20, std::max<int64_t>(std::min(per, total), 1) << 20);
    rfc_set_idle_limit(env_limit("RFC_IDLE_LIMIT", 8 * 3600, "seconds"));
}

}  // namespace

int rfc_init_env(int connections) {
    // Only the presence of these variables is tested; their value does not matter.
    if (Env_Get("RFC_DUMP") != nullptr) {
        rfc_set_dump(1);
        if (Env_Get("FORCE_RFC_DUMP") != nullptr) rfc_set_dump_flush(1);
    }
    if (Env_Get("ESD_DUMP") != nullptr) crypter_set_debug(1);
    read_limits();
    if (Env_Get("RFC_MAX_CONNS") != nullptr) {
        if (Env_Get("RFC_NO_MULTI_RECV_THR") != nullptr) {
            Env_Unset("RFC_MULTI_RECV_THR");
        } else {
            Env_Set("RFC_MULTI_RECV_THR", "1");
        }
        std::printf("RFC is set to handle large number of connections.\n");
        std::fflush(stdout);
    }
    if (Env_Get("RFC_MULTI_RECV_THR") != nullptr) {
        std::fprintf(stderr, "Windows does not support multiple receiving threads.\n");
        std::fprintf(stderr, "The setting of RFC_MULTI_RECV_THR is ignored.\n");
    }
    // Clears the address of an earlier initialisation. This also moves its serial on, so the
    // remembered answer in rfc_is_own_address is dropped.
    rfc_set_own_address("");
    rfc_trace(" allocating memory for rfc handling\n");
    if (rfc_context() == MTXID_BAD) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_ALLOC, nullptr);
        return 0;
    }
    if (!fetch_host()) return 0;
    rfc_init_firewall();
    // Comes after the host and the proxy were set up, so these are in place even though the call
    // gives 0.
    if (connections < 1) return 0;  // no message: the caller's result says it
    if (connections > RFC_MAX_CONNECTIONS) connections = RFC_MAX_CONNECTIONS;
    rfc_trace(" allocating connection table for %i connections\n", connections);
    return rfc_conn_table_init(connections);
}

// Gives 1 when both sockets are open and the own address is complete, -1 when an address was given
// but none of its IP addresses is local, and 0 for other failures.
int rfc_init(const char* address, int port, int nonblocking, int connections) {
    etc_InitWinsock();
    // A second initialisation starts from closed sockets. Connections made before it go too: the
    // connection table is made anew, and a socket left watched without its record would be ready
    // for ever once its peer closed it.
    if (rfc_listen_sock() >= 0 || rfc_udp_sock() >= 0 || rfc_conn_live() > 0) rfc_shutdown();
    const char* debug = Env_Get("VRK_DEBUG");  // set and not empty, as everywhere else
    // Set before rfc_init_env, because fetch_host consults it to decide whether a failed reverse
    // lookup is stacked.
    g_debug = debug != nullptr && debug[0] != '\0' ? 1 : 0;
    if (!rfc_init_env(connections)) return 0;
    // A full table of connections needs more descriptors than the usual default allows.
    host_raise_fd_limit(kFdLimit);
    rfc_trace(" Initializing RFC with port %i and max connections %i\n", port, connections);
    g_nonblocking = nonblocking;
    if (address != nullptr) {
        rfc_addr_parts parts;
        if (!rfc_parse_address(address, &parts)) return 0;
        // The port in the address replaces the parameter; a 0 there starts the search for a free
        // port.
        port = parts.port;
        bool any_local = false;
        for (const std::string& ip : parts.ips) {
            // Foreign addresses in the list are skipped quietly, since one local address is
            // enough. Those that are local join the host's own in the announced address.
            if (!rfc_ip_is_local(ip.c_str(), true)) continue;
            if (!add_address(ip)) return 0;
            any_local = true;
        }
        if (!any_local) {
            push_text(__LINE__, 2, RFC_E_ADDRESS_NOT_LOCAL, rfc_quote(address, static_cast<int>(std::strlen(address))));
            return -1;
        }
    }
    std::string own = g_addresses.front() + ":";
    rfc_set_own_address(own.c_str());
    int tcp = -1;
    int udp = -1;
    if (port == 0) {
        rfc_trace(" looking for free port\n");
        std::vector<int> held;
        // Both sockets need the same port number. The system picks one for TCP, then UDP is tried
        // on it; if another process holds it for UDP, the next round starts with a new TCP socket.
        for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
            tcp = rfc_socket(HOST_SOCK_STREAM, 0);
            rfc_trace(" Rfc_daemon_sock = %d, Rfc_list_sock = %d, pid = %d\n", rfc_get_daemon_sock(), tcp,
                      static_cast<int>(getpid()));
            if (tcp < 0) break;
            rfc_trace(" found listen sock = %d\n", tcp);
            const int p = rfc_socket_port(tcp);
            if (g_udp_probe != nullptr) g_udp_probe(p);
            udp = rfc_socket(HOST_SOCK_DGRAM, p);
            if (udp < 0) {
                rfc_trace(" cannot create udp socket with port=%d, discarding\n", p);
                // Held open, so that the next attempt is given another port.
                held.push_back(tcp);
                tcp = -1;
                // Takes the failed UDP attempt off the error stack, as it is no failure of the
                // whole while attempts remain.
                estack_pop();
                continue;
            }
            rfc_trace(" found udp sock = %d\n", udp);
            port = p;
            break;
        }
        // Released only when the search is over: a port freed earlier could be handed out again.
        for (auto it = held.rbegin(); it != held.rend(); ++it) host_sock_close(*it);
        if (tcp < 0 || udp < 0) {
            close_socket(&tcp);
            close_socket(&udp);
            estack_push(1, kSrc, __LINE__, 0, RFC_E_SAME_PORT, nullptr);
            return 0;
        }
        // As on a port given: the connections it accepts take the flag with them, so that once
        // this process is gone a process started on the port it found is not refused it while they
        // wait out their closing. (Set after the bind: a free port is never shared.)
        if (host_sock_reuseaddr(tcp) != 0) {
            const std::string s = std::to_string(tcp);
            estack_push(2, kSrc, __LINE__, 0, RFC_E_SOCKOPT, "SO_REUSEADDR", s.c_str(), nullptr);
            close_socket(&tcp);
            close_socket(&udp);
            return 0;
        }
    } else {
        rfc_trace(" using specified port (%i)\n", port);
        tcp = rfc_socket(HOST_SOCK_STREAM, port);
        if (tcp < 0) return 0;
        rfc_trace(" found listen sock = %d\n", tcp);
        // Makes sure that the socket really sits on the requested port, because that number is
        // what gets announced to peers.
        if (rfc_socket_port(tcp) != port) {
            close_socket(&tcp);
            push_text(__LINE__, 2, RFC_E_BIND, "list_port != port");
            return 0;
        }
        udp = rfc_socket(HOST_SOCK_DGRAM, port);
        if (udp < 0) {
            close_socket(&tcp);
            return 0;
        }
        rfc_trace(" found udp sock = %d\n", udp);
    }
    own += std::to_string(port);
    rfc_set_own_address(own.c_str());
    std::string full;
    if (!rfc_make_address(g_host_name.c_str(), port, g_addresses, &full)) {
        // Said by the caller's missing address; the sockets are not kept.
        close_socket(&tcp);
        close_socket(&udp);
        return 0;
    }
    rfc_set_own_address(full.c_str());
    rfc_trace(" found full address\n");
    // The sockets become known to the rest only now, when nothing can fail any more; up to here
    // each failure path closes its own. Of the two, only the UDP socket is put under watch here.
    rfc_set_listen_sock(tcp);
    rfc_set_udp_sock(udp);
    rfc_watch_socket(udp);
    rfc_trace(" rfc enabled, listen sock = %d, udp sock = %d\n", tcp, udp);
    return 1;
}

int rfc_init_port(int port, int nonblocking, int connections) {
    return rfc_init(nullptr, port, nonblocking, connections) == 1 ? 1 : 0;
}

int rfc_init_addr(const char* address, int nonblocking, int connections) {
    // The port of 0 is only a filler, replaced by the one in the address. With a null address it
    // stands, and a free port is looked for.
    return rfc_init(address, 0, nonblocking, connections);
}

// May do the whole fetch on first use. A failure gives an empty name, and the next call tries
// again.
const char* rfc_host_name() { return fetch_host() ? g_host_name.c_str() : ""; }
// The live list, not a copy: it is empty until the host was fetched and may grow in a later
// rfc_init.
const std::vector<std::string>& rfc_host_addresses() { return g_addresses; }
host_ip4 rfc_bind_ip() { return g_bind_ip; }
int rfc_nonblocking() { return g_nonblocking; }
const rfc_proxy& rfc_get_proxy() { return g_proxy; }

int rfc_socket_port(int sock) { return host_sock_local_port(sock); }

// The first address found for the name, or an empty text with the reason stacked. The text is
// shared between calls and holds until the next one.
const char* rfc_hostaddr_from_name(const char* name) {
    static std::string text;
    text.clear();
    std::vector<std::string> found;
    int error = 0;
    if (name == nullptr || !host_ip4_addresses(name, found, &error)) {
        push_text(__LINE__, 2, RFC_E_GETHOSTBYNAME, name != nullptr ? name : "", std::to_string(error).c_str());
        return text.c_str();
    }
    text = found.front();
    return text.c_str();
}

const char* rfc_address_host_part(const char* address) {
    static std::string text;
    const char* c = address != nullptr ? std::strchr(address, ':') : nullptr;
    // A text without a colon is returned whole, and null gives an empty text. The result is
    // overwritten by the next call.
    text = address == nullptr ? "" : c != nullptr ? std::string(address, static_cast<size_t>(c - address)) : address;
    return text.c_str();
}

const char* rfc_hostname_of_address(const char* address) {
    static std::string text;
    text.clear();
    const std::string host = rfc_address_host_part(address);
    host_ip4 ip = 0;
    bool have = rfc_is_dotted_ipv4(host) && host_ip4_parse(host.c_str(), &ip);
    if (!have) {
        std::vector<std::string> found;
        int error = 0;
        have = !host.empty() && host_ip4_addresses(host.c_str(), found, &error) &&
               host_ip4_parse(found.front().c_str(), &ip);
    }
    int error = 0;
    if (!have || !host_ip4_name(ip, text, &error)) {
        text.clear();
        if (g_debug) push_text(__LINE__, 2, RFC_E_GETHOSTBYADDR, std::to_string(error).c_str());
    }
    return text.c_str();
}

const char* rfc_address_with_hostname(const char* address) {
    static std::string text;
    const std::string name = rfc_hostname_of_address(address);
    const char* c = address != nullptr ? std::strchr(address, ':') : nullptr;
    // Without a name or a colon the address comes back as it was given, so the result can still be
    // shown or used.
    if (name.empty() || c == nullptr) {
        text = address != nullptr ? address : "";
    } else {
        text = name + c;
    }
    return text.c_str();
}

int rfc_send_ui_success() {
    // A process that the daemon did not start has nobody to tell, which counts as success.
    if (!rfc_started_by_esd()) return 1;
    const std::string payload = std::string("SUCCESS") + rfc_get_own_address();
    rfc_trace(" sending ui success handshake %s on (%d)\n", payload.c_str(), rfc_get_daemon_sock());
    return esd_send_str(rfc_get_daemon_sock(), "!WEBUIE!", payload.c_str());
}

int rfc_send_engine_failed(int sock, const char* text) {
    rfc_trace_plain("sending ui message that engine failed %s on (%d)\n", text != nullptr ? text : "", sock);
    return esd_send_str(sock, "!FAILED!", text != nullptr ? text : "");
}

namespace testhooks {
void rfcinit_set_udp_probe(void (*fn)(int port)) { g_udp_probe = fn; }
// Covers the file's own variables only. The caches inside rfc_is_own_address and rfc_ip4_is_local
// stay: the first is bound to the own address's serial, the second runs out after a minute.
void rfcinit_reset() {
    g_debug = 0;
    g_nonblocking = 0;
    g_host_known = false;
    g_host_name.clear();
    g_addresses.clear();
    g_pool_used = 0;
    g_bind_ip = HOST_IP4_ANY;
    g_ignore_loaded = false;
    g_ignore.clear();
    g_proxy = rfc_proxy{};
    g_udp_probe = nullptr;
}
}  // namespace testhooks
