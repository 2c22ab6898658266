#include "rfc/rfc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/estack.h"

namespace {

const char kSrc[] = "src/tav/rfc";

constexpr int kMsgRemoteError = 6510;
constexpr int kMsgSendFailed = 6547;

rfc_request_handler_fn g_handler = nullptr;
rfc_poll_hook_fn g_poll_hook = nullptr;
int g_daemon_sock = -1;
int g_started_by_esd = 0;
int g_dump = 0;
int g_timeout = 0;
time_t g_last_activity = 0;
int g_privileges = 0;
std::string g_user;
std::string g_own_address;
std::string g_caller_address;
std::string g_header;

// The port field: the text after the first ":" up to the next ":"; false when there is no ":".
bool addr_port(const char* a, std::string* port) {
    const char* c = std::strchr(a, ':');
    if (c == nullptr) return false;
    const char* end = std::strchr(c + 1, ':');
    port->assign(c + 1, end != nullptr ? static_cast<size_t>(end - (c + 1)) : std::strlen(c + 1));
    return true;
}

std::vector<std::string> split_colon(const char* a) {
    std::vector<std::string> fields;
    const char* p = a;
    for (;;) {
        const char* c = std::strchr(p, ':');
        if (c == nullptr) {
            fields.emplace_back(p);
            break;
        }
        fields.emplace_back(p, static_cast<size_t>(c - p));
        p = c + 1;
    }
    return fields;
}

bool is_dotted_ipv4(const std::string& s) {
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

struct parsed_addr {
    bool has_host = false;
    std::string host;
    std::vector<std::string> ips;
};

// Host part and address list of an address text that holds a port (a ":").
parsed_addr parse_addr(const char* a) {
    parsed_addr out;
    const std::vector<std::string> f = split_colon(a);
    if (is_dotted_ipv4(f[0])) {
        out.ips.push_back(f[0]);
    } else {
        out.has_host = true;
        out.host = f[0];
    }
    for (size_t i = 2; i < f.size(); ++i) out.ips.push_back(f[i]);
    return out;
}

bool is_self(const char* address) {
    return address == nullptr || *address == '\0' || std::strcmp(address, "self") == 0 ||
           rfc_addrs_equal(address, g_own_address.c_str());
}

}  // namespace

int rfc_set_request_handler(rfc_request_handler_fn fn) {
    g_handler = fn;
    return 1;
}

int rfc_set_poll_hook(rfc_poll_hook_fn fn) {
    g_poll_hook = fn;
    return 1;
}

void rfc_set_daemon_sock(int sock) {
    g_daemon_sock = sock;
    g_started_by_esd = 1;
    if (g_dump) {
        std::fprintf(stderr, "started by ESD, Rfc_daemon_sock = %d\n", sock);
        std::fflush(stderr);
    }
}

int rfc_get_daemon_sock() { return g_daemon_sock; }
int rfc_started_by_esd() { return g_started_by_esd; }

void rfc_set_dump(int flag) { g_dump = flag; }
int rfc_get_dump() { return g_dump; }

int rfc_set_timeout(int seconds) {
    g_timeout = seconds;
    return g_timeout;
}
int rfc_get_timeout() { return g_timeout; }
int rfc_timeout_set() { return g_timeout != 0 ? 1 : 0; }
void rfc_set_last_activity(time_t t) { g_last_activity = t; }
time_t rfc_get_last_activity() { return g_last_activity; }

int rfc_get_privileges() { return g_privileges; }
void rfc_set_privileges(int privileges) { g_privileges = privileges; }
const char* rfc_get_user() { return g_user.c_str(); }
int rfc_set_user(const char* user) {
    if (user == nullptr) return 0;
    const size_t n = std::strlen(user);
    if (n < 1 || n > 99) return 0;
    g_user = user;
    return static_cast<int>(n + 1);
}
const char* rfc_get_own_address() { return g_own_address.c_str(); }
const char* rfc_caller_addr() { return g_caller_address.c_str(); }
void rfc_set_caller_addr(const char* address) {
    std::string copy = address != nullptr ? address : "";
    g_caller_address.swap(copy);
}

int rfc_addrs_equal(const char* a, const char* b) {
    if (a == nullptr) return b == nullptr ? 1 : 0;
    if (b == nullptr) return 0;
    std::string pa, pb;
    const bool ha = addr_port(a, &pa);
    const bool hb = addr_port(b, &pb);
    if (!ha) return !hb && std::strcmp(a, b) == 0 ? 1 : 0;
    if (!hb || pa != pb) return 0;
    const parsed_addr xa = parse_addr(a);
    const parsed_addr xb = parse_addr(b);
    if (xa.has_host && xb.has_host && xa.host == xb.host) return 1;
    for (const std::string& ia : xa.ips) {
        for (const std::string& ib : xb.ips) {
            if (ia == ib) return 1;
        }
    }
    return 0;
}

const char* rfc_make_call_header(int kind, int rvbt, const char* module, const char* function) {
    // Built apart and swapped in: the names may point into the previous header.
    std::string h;
    h += static_cast<char>('0' + kind);
    h += static_cast<char>('a' + rvbt);
    h += module != nullptr ? module : "";
    h += ',';
    h += function != nullptr ? function : "";
    h += ',';
    h += std::to_string(g_privileges);
    h += ',';
    h += g_user;
    h += ',';
    g_header.swap(h);
    return g_header.c_str();
}

int rfc_parse_call_header(char* body, int length, int* kind, int* rvbt, char** module, char** function,
                          char** spare, char** user, char** args, int* args_length) {
    static char empty[1] = {'\0'};
    *spare = empty;
    if (body == nullptr || length < 2) {
        estack_push(2, kSrc, __LINE__, 0, kMsgRemoteError, "malformed call header", nullptr);
        return 0;
    }
    char* end = body + length;
    char* fields[4];
    char* p = body + 2;
    for (char*& field : fields) {
        char* c = p < end ? static_cast<char*>(std::memchr(p, ',', static_cast<size_t>(end - p))) : nullptr;
        if (c == nullptr) {
            estack_push(2, kSrc, __LINE__, 0, kMsgRemoteError, "malformed call header", nullptr);
            return 0;
        }
        *c = '\0';
        field = p;
        p = c + 1;
    }
    *kind = body[0] - '0';
    *rvbt = body[1] - 'a';
    *module = fields[0];
    *function = fields[1];
    *user = fields[3];
    const char* priv = fields[2];
    const int value = std::atoi(priv);
    if (value != 0 || priv[0] == '0') {
        g_privileges = value;
    } else {
        std::fprintf(stderr, "Warning -- obsolete RFC protocol detected (%s:%s)!!\n", *module, *function);
        std::fflush(stderr);
    }
    *args = p;
    // Counted from the comma that ends the user: one more than the argument text.
    *args_length = static_cast<int>(end - (p - 1));
    return 1;
}

int rfc_call_local(MTXID mtx, const char* body, int length, char** reply, int* reply_length) {
    *reply = nullptr;
    *reply_length = 0;
    if (g_handler == nullptr) {
        estack_push(2, kSrc, __LINE__, 0, kMsgRemoteError, "no request handler", nullptr);
        return 0;
    }
    // The handler splits the body in place: hand it a terminated copy of its own.
    char* copy = static_cast<char*>(mtx_alloc(mtx, static_cast<size_t>(length) + 1));
    if (copy == nullptr) return 0;
    if (length > 0) std::memcpy(copy, body, static_cast<size_t>(length));
    copy[length] = '\0';
    std::string saved = g_caller_address;
    g_caller_address = g_own_address;
    const int ok = g_handler(mtx, copy, length, reply, reply_length);
    g_caller_address.swap(saved);
    mtx_free(mtx, copy);
    return ok != 0 ? 1 : 0;
}

int rfc_call(MTXID mtx, const char* address, int timeout, const char* body, int length, char** reply,
             int* reply_length) {
    *reply = nullptr;
    *reply_length = 0;
    if (is_self(address)) return rfc_call_local(mtx, body, length, reply, reply_length);
    (void)timeout;
    // No transport yet: every other address is unreachable.
    estack_push(2, kSrc, __LINE__, 0, kMsgSendFailed, nullptr);
    return 0;
}

namespace testhooks {
void rfc_reset() {
    g_handler = nullptr;
    g_poll_hook = nullptr;
    g_daemon_sock = -1;
    g_started_by_esd = 0;
    g_dump = 0;
    g_timeout = 0;
    g_last_activity = 0;
    g_privileges = 0;
    g_user.clear();
    g_own_address.clear();
    g_caller_address.clear();
    g_header.clear();
}
rfc_request_handler_fn rfc_request_handler() { return g_handler; }
rfc_poll_hook_fn rfc_poll_hook() { return g_poll_hook; }
}  // namespace testhooks

rfc_poll_hook_fn rfc_get_poll_hook() { return g_poll_hook; }
