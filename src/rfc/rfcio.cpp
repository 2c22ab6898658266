// Receiving and sending RFC messages (see rfcio.h).
#include "rfc/rfcio.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "rfc/rfc.h"
#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "runtime/estack.h"

namespace rfc_detail {
std::vector<int> g_buffered;
size_t g_held_count = 0;
}  // namespace rfc_detail

namespace {

const char kSrc[] = "src/rfc/rfcio.cpp";

constexpr int kAddrDeadlineMs = 10 * 1000;  // for an address message to arrive whole
// A message queued for a peer must be out within this, plus a second per MiB of it.
constexpr int64_t kReplyDeadlineMs = 60 * 1000;
constexpr int kMaxRetries = 30;
// Accepted sockets still reading their address. They count against the connection table too, and
// while connections queue on the listen socket each pass accepts and reads nothing: a burst of them
// may all be waiting here at once.
constexpr size_t kMaxPending = RFC_MAX_CONNECTIONS;
constexpr size_t kAddrTableMax = 1024;       // destinations of datagrams kept
constexpr int kMaxQueued = 64;               // replies kept for one awaited id
// Output waiting on a connection past which its messages are not taken (it asks for more than it
// reads); and how many of one connection's requests may be served nested, each waiting.
constexpr size_t kOutHighWater = size_t{1} << 20;
constexpr int kMaxNested = 64;
constexpr int kReadSlice = 1 << 20;  // bytes of a large message read from its socket in one pass

int g_stall_limit = 900;  // seconds without progress of a message in pieces
int64_t g_idle_limit_s = 8 * 3600;  // seconds a peer's connection may stay silent (0: for ever)
int64_t g_reply_deadline_ms = kReplyDeadlineMs;
int64_t g_reply_ms_per_mib = 1000;
int32_t g_msg_counter = 0;
int g_serving = 0;
int64_t g_next_sweep_ms = 0;
int g_last_err = 0;  // errno of the last failed receive
unsigned g_served = 0;  // requests served: a handler may have read other sockets meanwhile

// Requests kept while the gate holds them: the message as it came (and a NUL), its connection and
// sender.
struct held_request {
    int number;
    std::string sender;
    rfc_bytes message;
    int64_t reserved;  // input budget it holds
};
rfc_request_gate_fn g_gate = nullptr;
std::deque<held_request> g_held;

char g_stage[RFC_STAGING];

rfc_scratch<rfc_bytes>::pool g_messages;  // the message being handled
rfc_scratch<std::string>::pool g_senders;         // its sender

// The address message being read on a socket.
struct addr_reader {
    std::vector<char> buf;
    int need = RFC_ADDR_HEADER_SIZE;  // bytes wanted in buf
    int retries = 0;
};

struct pending_conn {
    int sock;
    host_ip4 ip;
    rfc_conn_fn fn;
    void* arg;
    int64_t deadline_ms;
    addr_reader reader;
};
std::vector<pending_conn> g_pending;

struct reply_rec {
    std::string address;
    long id = 0;
    bool has = false;
    rfc_bytes reply;  // the message as it came, and one NUL
    int body_at = -1;  // where the reply's body lies in it, when known
    int body_length = -1;
    int64_t reserved = 0;  // input budget the reply holds
    std::unique_ptr<reply_rec> further;
    // The connection (number and serial) whose peer was found to be `address`: a reply over it
    // needs no comparison of the two (a connection's peer stays what it was while its serial does).
    int via = 0;
    uint64_t via_serial = 0;
};

// Gives back the input budget a record and its chain hold.
void release_reply_input(reply_rec& r) {
    for (reply_rec* p = &r; p != nullptr; p = p->further.get()) {
        if (p->reserved > 0) rfc_input_release(p->reserved);
        p->reserved = 0;
    }
}
std::list<reply_rec> g_replies;  // newest first
// Records done with, kept for the next calls with their room (every call makes one).
std::list<reply_rec> g_spare_replies;
constexpr size_t kSpareReplies = 16;

// Unlinks a record; it becomes a spare when there is room for one.
void drop_reply(std::list<reply_rec>::iterator it) {
    release_reply_input(*it);
    if (g_spare_replies.size() >= kSpareReplies || it->reply.capacity() > kRfcSpareKeep) {
        g_replies.erase(it);
        return;
    }
    it->further.reset();
    it->reply.clear();
    it->has = false;
    g_spare_replies.splice(g_spare_replies.begin(), g_replies, it);
}

// Keeps a reply the reader holds for the call that awaits it (defined with the reply queue).
// `number`: the connection it came over when `sender` is that connection's peer, else 0.
void save_reply_taking(long id, const char* sender, rfc_bytes& message, int body_at, int body_length,
                       int number = 0);

struct udp_dest {
    host_ip4 ip;
    int port;
};
std::unordered_map<std::string, udp_dest> g_addrtbl;  // Rfc_addrtbl
std::deque<std::string> g_addr_order;                 // oldest first

// Runs `f` when the scope is left, whichever way: what serving a request changes is put back even
// when something below throws.
template <class F>
struct at_exit {
    F f;
    ~at_exit() { f(); }
};
template <class F>
at_exit(F) -> at_exit<F>;

void push_errno(int line, int msgno, int err) {
    const std::string e = std::to_string(err);
    estack_push(2, kSrc, line, 0, msgno, e.c_str(), nullptr);
}

const char* conn_name(int number) {
    const rfc_conn* c = rfc_conn_at(number);
    return c != nullptr && !c->peer.empty() ? c->peer.c_str() : "Unknown";
}

// recv_once after its first receive (`got`, and `err` its errno when it failed), when that one is
// not simply bytes after bytes.
[[gnu::noinline]] int recv_retrying(ssize_t got, int err, int sock, char* buffer, int n, int mode, int* retries,
                                    rfc_ratelimit& lines, const char* who) {
    for (bool first = true;; first = false) {
        if (!first) {
            got = host_sock_recv(sock, buffer, static_cast<size_t>(n));
            err = got < 0 ? errno : 0;
        }
        if (got > 0) {
            if (*retries > 3 && rfc_ratelimit_allow(lines)) {
                rfc_print_always("[%s]: partial information received ... resumed after %d seconds!!\n", who,
                                 *retries - 1);
            }
            *retries = 0;
            return static_cast<int>(got);
        }
        g_last_err = err;
        rfc_trace(": recv returned %d, errno = %d\n", static_cast<int>(got), err);
        if (got == 0) return -2;
        const rfc_errc cls = rfc_error_class(err);
        if (rfc_peer_gone(cls)) return -2;
        if (cls == rfc_errc::interrupted) continue;
        if (cls != rfc_errc::would_block) {
            push_errno(__LINE__, RFC_E_RECV, err);
            return -1;
        }
        if (++*retries > kMaxRetries) {
            if (rfc_ratelimit_allow(lines)) rfc_print_always("read would block on socket %d\n", sock);
            return -1;
        }
        if (mode == 0) return 0;
        host_pollfd p{sock, HOST_POLL_IN, 0};
        if (host_poll(&p, 1, 1000) < 0 && errno != EINTR) {
            push_errno(__LINE__, RFC_E_SELECT, errno);
            return -1;
        }
    }
}

// One receive of at most n bytes with the protocol's retry rules. Result: bytes (> 0), 0 when the
// socket had nothing (mode 0), -2 peer gone, -1 error. `retries` counts reads that found nothing.
inline int recv_once(int sock, char* buffer, int n, int mode, int* retries, rfc_ratelimit& lines, const char* who) {
    const ssize_t got = host_sock_recv(sock, buffer, static_cast<size_t>(n));
    if (got > 0 && *retries == 0) return static_cast<int>(got);  // the common case
    return recv_retrying(got, got < 0 ? errno : 0, sock, buffer, n, mode, retries, lines, who);
}

// Appends bytes to a buffer: a network buffer grows without clearing its new room, and the bytes
// are copied in whole.
void append_bytes(rfc_bytes& buf, const char* p, size_t n) {
    if (n == 0) return;  // an empty buffer may have no storage to copy to
    const size_t old = buf.size();
    buf.resize(old + n);
    std::memcpy(buf.data() + old, p, n);
}
void append_bytes(std::vector<char>& buf, const char* p, size_t n) { buf.insert(buf.end(), p, p + n); }

// Appends up to `count` bytes of a socket to buf, as they arrive: the bytes appended (mode 0 stops
// when the socket has nothing more), -2 peer gone, -1 error.
template <class Buffer>
int recv_append(int sock, Buffer& buf, int count, int mode, int* retries, rfc_ratelimit& lines, const char* who) {
    int total = 0;
    while (total < count) {
        const int want = std::min(count - total, RFC_STAGING);
        const int got = recv_once(sock, g_stage, want, mode, retries, lines, who);
        if (got < 0) return got;
        if (got == 0) break;
        append_bytes(buf, g_stage, static_cast<size_t>(got));
        total += got;
        // A short read has most likely drained the socket: the next pass finds out.
        if (got < want && mode == 0) break;
    }
    return total;
}

bool all_digits(const char* p, int n) {
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
    }
    return true;
}

int digits_value(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

// The value of eight decimal digits' values (0-9) in one little-endian word, the first digit in
// the lowest byte: by pairs, fours and the eight.
inline uint64_t digits8_value(uint64_t x) {
    x = x * 10 + (x >> 8);
    return (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

// The preamble "!RFC!,dddddddd;": the stated length, or -1 when it is not one.
[[gnu::always_inline]] inline int preamble_length(const char* p) {
    if (std::memcmp(p, "!RFC!,", 6) != 0 || p[14] != ';') return -1;
    int length = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // The eight digits at once: every byte 0x30-0x39 (high nibble 3, and adding 6 leaves it
        // 3), then their value by pairs, fours and the eight (the first digit in the lowest byte).
        uint64_t x;
        std::memcpy(&x, p + 6, sizeof x);
        if ((x & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL ||
            ((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL)
            return -1;
        length = static_cast<int>(digits8_value(x - 0x3030303030303030ULL));
    } else {
        if (!all_digits(p + 6, 8)) return -1;
        length = digits_value(p + 6, 8);
    }
    return length >= 1 && length <= RFC_MAX_LENGTH ? length : -1;
}

// Reads an address message: 1 complete (the text in buf after the header), 0 more to come, -1 bad
// (6506 stacked), -2 peer gone, -3 read error (6540 stacked).
int addr_step(addr_reader& r, int sock, int mode, rfc_ratelimit& lines) {
    for (;;) {
        const int have = static_cast<int>(r.buf.size());
        if (have < r.need) {
            const int got = recv_append(sock, r.buf, r.need - have, mode, &r.retries, lines, "Unknown");
            if (got == -2) return -2;
            if (got < 0) {
                estack_push(2, kSrc, __LINE__, 0, RFC_E_RECV_WHILE,
                            r.need == RFC_ADDR_HEADER_SIZE ? "reading rfc_address header" : "reading rfc_address",
                            nullptr);
                return -3;
            }
            if (static_cast<int>(r.buf.size()) < r.need) return 0;
        }
        if (r.need == RFC_ADDR_HEADER_SIZE) {
            const char* p = r.buf.data();
            const bool ok = std::memcmp(p, "!RFC_ADDRESS!", 13) == 0 && all_digits(p + 13, 8) && p[21] == ';';
            const int length = ok ? digits_value(p + 13, 8) : 0;
            if (!ok || length < 1 || length > RFC_MAX_ADDRESS) {
                estack_push(2, kSrc, __LINE__, 0, RFC_E_READ_ADDR, rfc_quote(p, RFC_ADDR_HEADER_SIZE), nullptr);
                return -1;
            }
            r.need = RFC_ADDR_HEADER_SIZE + length;
            continue;
        }
        // The address becomes a table key and a tab-joined list entry: no control characters.
        for (int i = RFC_ADDR_HEADER_SIZE; i < r.need; ++i) {
            const unsigned char ch = static_cast<unsigned char>(r.buf[static_cast<size_t>(i)]);
            if (ch < 0x20 || ch == 0x7f) {
                estack_push(2, kSrc, __LINE__, 0, RFC_E_READ_ADDR, rfc_quote(r.buf.data(), r.need), nullptr);
                return -1;
            }
        }
        return 1;
    }
}

std::string addr_text(const addr_reader& r) {
    return std::string(r.buf.data() + RFC_ADDR_HEADER_SIZE, static_cast<size_t>(r.need - RFC_ADDR_HEADER_SIZE));
}

void pending_close(size_t i) {
    const int sock = g_pending[i].sock;
    rfc_unwatch_socket(sock);
    host_sock_close(sock);
    g_pending.erase(g_pending.begin() + static_cast<std::ptrdiff_t>(i));
    rfc_accept_resume();
}

size_t pending_index(int sock) {
    for (size_t i = 0; i < g_pending.size(); ++i) {
        if (g_pending[i].sock == sock) return i;
    }
    return g_pending.size();
}

// Registers an accepted socket whose address message is complete.
void pending_register(int sock, host_ip4 ip, rfc_conn_fn fn, void* arg, const std::string& address) {
    const void* mark = estack_top();
    // A peer may take over a connected address only from an IP that the address names.
    const std::string ip_text = host_ip4_text(ip);
    if (rfc_conn_find(address.c_str()) != 0 && !rfc_address_lists_ip(address.c_str(), ip_text)) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_CONNECTED, address.c_str(), nullptr);
        rfc_print_errors(rfc_global_limit(), mark);
        rfc_unwatch_socket(sock);
        host_sock_close(sock);
        rfc_accept_resume();
        return;
    }
    if (rfc_conn_live() >= rfc_conn_allocated() && !rfc_alloc_conn()) {
        const std::string n = std::to_string(rfc_conn_allocated());
        estack_push(2, kSrc, __LINE__, 0, RFC_E_CONN_LIMIT, n.c_str(), nullptr);
    }
    if (rfc_conn_live() >= rfc_conn_allocated() || !rfc_new_conn(address.c_str(), sock, fn, arg)) {
        rfc_print_errors(rfc_global_limit(), mark);
        rfc_unwatch_socket(sock);
        host_sock_close(sock);
        rfc_accept_resume();
        return;
    }
    if (rfc_conn* c = rfc_conn_at(rfc_conn_find(address.c_str())); c != nullptr && c->sock == sock) {
        c->accepted = true;
        c->peer_ip = ip;
        c->peer_ip_named = rfc_ip_may_answer_for(address.c_str(), ip);
    }
    if (!rfc_call_callback(address.c_str(), fn, arg, "connected")) {
        free_conn(address.c_str());
        rfc_print_errors(rfc_global_limit(), mark);
        return;
    }
    rfc_trace(" accepting connection on %d from %s\n", sock, address.c_str());
}

// Leaves the reader of a connection after a failed read: the connection is closed. `what` says
// which read failed (6540), `code` is -2 when the peer went away.
void read_failed(int number, int code, const char* what) {
    rfc_conn* c = rfc_conn_at(number);
    if (c == nullptr) return;
    const void* mark = estack_top();
    if (code != -2) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_RECV_WHILE, what, nullptr);
        const std::string e = std::to_string(g_last_err);
        estack_push(2, kSrc, __LINE__, 0, RFC_E_RECV_FROM, e.c_str(), c->peer.c_str(), nullptr);
    }
    c->state = 0;
    c->expected = 0;
    c->held = 0;
    rfc_bytes().swap(c->partial);
    c->head = 0;
    if (!rfc_close_connection(number)) estack_push(2, kSrc, __LINE__, 0, RFC_E_CLOSE, nullptr);
    if (estack_top() != mark) rfc_print_errors(rfc_global_limit(), mark);
}

// The whole length (preamble included) of the message that starts at the record's head: > 0 when
// it is all there, 0 when more bytes are needed, -1 when the preamble is not one.
int buffered_message(const rfc_conn& c) {
    const size_t have = c.partial.size() - c.head;
    if (have < static_cast<size_t>(RFC_PREAMBLE_SIZE)) return 0;
    const int length = preamble_length(c.partial.data() + c.head);
    if (length < 0) return -1;
    const size_t total = static_cast<size_t>(RFC_PREAMBLE_SIZE) + static_cast<size_t>(length);
    return have >= total ? static_cast<int>(total) : 0;
}

// Connections that hold a whole message they have not handled yet (a request being served holds
// the messages that came behind it): the event loop treats them as ready.
using rfc_detail::g_buffered;

void mark_buffered_slow(int number, bool whole) {
    const auto it = std::find(g_buffered.begin(), g_buffered.end(), number);
    if (whole && it == g_buffered.end()) g_buffered.push_back(number);
    if (!whole && it != g_buffered.end()) g_buffered.erase(it);
}
inline void mark_buffered(int number, bool whole) {
    if (!whole && g_buffered.empty()) return;  // the common case: nothing held anywhere
    mark_buffered_slow(number, whole);
}

// The reservation of a message being handled: given back when its handling ends, unless a reply
// kept in the queue took it over. Handling nests (a request's handler waits, and the wait handles
// other messages): the innermost one is g_handling.
struct handled_input {
    int64_t bytes = 0;
    handled_input* outer = nullptr;
    handled_input() = default;
    handled_input(const handled_input&) = delete;
    handled_input& operator=(const handled_input&) = delete;
    ~handled_input() {
        if (bytes > 0) rfc_input_release(bytes);
    }
};
handled_input* g_handling = nullptr;

// True when a call waits for a reply over this connection (its input is then read whatever the
// budget or its output says: holding it back could leave that call waiting for ever).
bool awaited(int number) {
    for (const reply_rec& r : g_replies) {
        if (!r.has && !r.address.empty() && rfc_conn_find(r.address.c_str()) == number) return true;
    }
    return false;
}

// Closes a connection whose input cannot be taken: the reason (pushed by the caller) is printed
// within the peer's line limit.
void refuse_input(int number, const void* mark) {
    rfc_conn* c = rfc_conn_at(number);
    rfc_ratelimit& lines = c != nullptr ? c->lines : rfc_global_limit();
    if (rfc_ratelimit_allow(lines)) {
        estack_print(0);
    }
    while (estack_top() != nullptr && estack_top() != mark) estack_pop();
    if (c != nullptr && !c->peer.empty() && !rfc_close_connection(number)) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_CLOSE, nullptr);
        rfc_print_errors(rfc_global_limit(), mark);
    }
}

// The input budget of the message at the head of a connection's buffer, once its preamble is
// there. A message of RFC_FREE_INPUT bytes or less needs none; a larger one reserves its whole
// length, and its buffer gets that room at once (it is never moved while it grows). 1 to read on;
// 0 when the connection waits for the budget, or was refused (a message over the connection's limit,
// room that cannot be had: closed).
int budget_for_large_message(int number) {
    rfc_conn* c = rfc_conn_at(number);
    const char* p = c->partial.data() + c->head;
    const int length = preamble_length(p);
    if (length < 0) return 1;  // not a preamble: handling the buffer closes the connection
    const int64_t total = static_cast<int64_t>(RFC_PREAMBLE_SIZE) + length;
    if (total <= RFC_FREE_INPUT) return 1;
    const void* mark = estack_top();
    if (c->reserved == 0) {
        if (total > rfc_conn_input_limit()) {
            const std::string text = "message of " + std::to_string(total) + " bytes from " + c->peer +
                                     " is over the input limit of " + std::to_string(rfc_conn_input_limit()) +
                                     " bytes";
            estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, text.c_str(), nullptr);
            refuse_input(number, mark);
            return 0;
        }
        if (!rfc_input_reserve(number, total + 1, awaited(number))) return 0;
    }
    if (c->read_started_ms == 0) c->read_started_ms = rfc_now_ms();
    const size_t room = static_cast<size_t>(total) + 1;
    if (c->partial.capacity() - c->head < room) {
        try {
            rfc_bytes whole;
            whole.reserve(room);
            whole.assign(c->partial.begin() + static_cast<std::ptrdiff_t>(c->head), c->partial.end());
            c->partial.swap(whole);
            c->head = 0;
        } catch (const std::bad_alloc&) {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_ALLOC, nullptr);
            refuse_input(number, mark);
            return 0;
        }
    }
    return 1;
}

// The budget of the message at the head of a connection's buffer: 1 when it may be read on, 0 when
// it waits for the budget or was refused. Messages of fewer than 10,000 bytes (the length's first
// four digits are 0), and a preamble not yet whole, are settled here without a call.
inline int budget_for_message(int number) {
    const rfc_conn* c = rfc_conn_at(number);
    if (c->partial.size() - c->head < static_cast<size_t>(RFC_PREAMBLE_SIZE)) return 1;
    const char* p = c->partial.data() + c->head;
    if (p[6] == '0' && p[7] == '0' && p[8] == '0' && p[9] == '0') return 1;
    return budget_for_large_message(number);
}

// Whether a connection's whole messages may be taken now: not while it waits for the budget, nor
// while a large output waits to drain (unless a call awaits its reply).
bool may_take(int number) {
    rfc_conn* c = rfc_conn_at(number);
    if (c->budget_wait) return false;
    if (c->out_bytes < kOutHighWater) {
        if (c->held_out) {
            c->held_out = false;
            rfc_conn_update_pause(number);
        }
        return true;
    }
    if (awaited(number)) return true;
    if (!c->held_out) {
        c->held_out = true;
        rfc_conn_update_pause(number);
    }
    return false;
}

// A connection that may be closed for the sake of others: one a peer made (not this process), with
// nothing under way: no request of it served, no call awaiting its reply, no message of it in
// pieces or held, no output waiting.
bool idle_peer(int number) {
    const rfc_conn* c = rfc_conn_at(number);
    return c != nullptr && !c->peer.empty() && c->accepted && c->serving == 0 && c->out.empty() &&
           c->partial.size() == c->head && c->reserved == 0 && !c->budget_wait && !awaited(number);
}

void addrtbl_put(const std::string& address, udp_dest d) {
    if (g_addrtbl.find(address) == g_addrtbl.end()) {
        if (g_addrtbl.size() >= kAddrTableMax) {
            g_addrtbl.erase(g_addr_order.front());
            g_addr_order.pop_front();
        }
        g_addr_order.push_back(address);
    }
    g_addrtbl[address] = d;
}

// A datagram's header must name where it came from: its port, and its IP or, for a datagram from
// this computer, any address of this computer. A process here announces the addresses its host
// name has (127.0.1.1 on a stock Debian host file, or several), while its datagrams leave from the
// address the route chooses (127.0.0.1 to a loopback address); the port tells the processes of one
// computer apart all the same.
bool udp_sender_ok(const char* sender, const rfc_udp_source& from) {
    if (rfc_addr_port(sender) != from.port) return false;
    if (rfc_address_lists_ip(sender, host_ip4_text(from.ip))) return true;
    return rfc_ip4_is_local(from.ip) && rfc_address_names_local_ip(sender);
}

reply_rec* find_reply(long id) {
    for (reply_rec& r : g_replies) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

// How long a queued message may take to go out: the deadline, plus a second per MiB of it.
int64_t out_allowance_ms(size_t bytes) {
    return g_reply_deadline_ms + static_cast<int64_t>(bytes >> 20) * g_reply_ms_per_mib;
}

// The limit of the lines a connection's peer provokes.
rfc_ratelimit& lines_of(int number) {
    rfc_conn* c = rfc_conn_at(number);
    return c != nullptr && !c->peer.empty() ? c->lines : rfc_global_limit();
}

// A write that failed for good: the connection is closed ("lost"). 1 when the peer is simply gone
// (reset, broken pipe), 0 with the reason on the error stack (6551, or 6511 when the close's
// callback failed).
int write_failed(int number, int err) {
    const rfc_errc cls = rfc_error_class(err);
    const bool gone = cls == rfc_errc::broken_pipe || cls == rfc_errc::reset || cls == rfc_errc::aborted ||
                      cls == rfc_errc::invalid;
    if (!gone) {
        push_errno(__LINE__, RFC_E_WRITE, err);
        if (rfc_ratelimit_allow(lines_of(number))) estack_print(0);
    }
    if (!rfc_close_connection(number)) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_CLOSE, nullptr);
        return 0;
    }
    return gone ? 1 : 0;
}

// Queues what the socket did not take of a message (from `sent` on): the message itself when the
// caller hands its buffer over (`owned`), else a copy of the rest. False after 6529 (the
// connection is then closed: its stream would lose a message).
bool queue_out(int number, const char* message, int size, int sent, std::string* owned) {
    rfc_conn* c = rfc_conn_at(number);
    const bool first = c->out.empty();
    try {
        if (owned != nullptr && owned->data() == message && owned->size() == static_cast<size_t>(size)) {
            c->out.emplace_back();
            c->out.back().swap(*owned);
            if (first) c->out_sent = static_cast<size_t>(sent);
        } else {
            c->out.emplace_back(message + sent, static_cast<size_t>(size - sent));
            if (first) c->out_sent = 0;
        }
    } catch (const std::bad_alloc&) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_ALLOC, nullptr);
        if (!rfc_close_connection(number)) estack_push(2, kSrc, __LINE__, 0, RFC_E_CLOSE, nullptr);
        return false;
    }
    c->out_bytes += static_cast<size_t>(size - sent);
    if (first) c->out_deadline_ms = rfc_now_ms() + out_allowance_ms(static_cast<size_t>(size));
    rfc_sock_set_wants_out(c->sock, true);
    return true;
}

// Writes a message on a connection with nothing queued, from `sent` on, where `n` is what the send
// of its bytes from there has just returned (errno as that send left it when n < 0). What the
// socket does not take now waits in the connection's queue, written as the socket accepts it while
// the loop serves everyone else.
int write_on(int sock, const char* message, int size, int number, int noreply, std::string* owned, int sent,
             ssize_t n) {
    for (;;) {
        if (n > 0) {
            sent += static_cast<int>(n);
            if (sent >= size) return 1;
        } else {
            const int err = n == 0 ? EAGAIN : errno;
            const rfc_errc cls = rfc_error_class(err);
            if (cls == rfc_errc::would_block || cls == rfc_errc::no_buffers) {
                return queue_out(number, message, size, sent, owned) ? 1 : 0;
            }
            if (cls != rfc_errc::interrupted) {
                if (!write_failed(number, err)) return 0;
                if (noreply) return 1;
                estack_push(2, kSrc, __LINE__, 0, RFC_E_LOST_PEER, nullptr);
                return 0;
            }
        }
        n = host_sock_send(sock, message + sent, static_cast<size_t>(std::min(size - sent, RFC_STAGING)));
    }
}

// Closes the connection of an address, if it has one, after a message for it could not be made:
// its peer would wait for that message for ever. The reasons stay on the error stack.
void drop_connection_of(const char* address) {
    const int number = address != nullptr ? rfc_conn_find(address) : 0;
    if (number != 0 && !rfc_close_connection(number)) estack_push(2, kSrc, __LINE__, 0, RFC_E_CLOSE, nullptr);
}

// Some of a connection's output went out: one held back for it is taken on once little waits.
void output_went(int number) {
    rfc_conn* c = rfc_conn_at(number);
    if (c != nullptr && c->held_out && c->out_bytes < kOutHighWater) {
        c->held_out = false;
        rfc_conn_update_pause(number);
    }
}

bool parse_long(const char* p, long* out) {
    if (p[0] == '0' && p[1] == '\0') {  // the number of every message the layer sends
        *out = 0;
        return true;
    }
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (*p == '\0') return false;
    int64_t v = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<long>(v);
    return true;
}

// Where the fields of a message in the layer's own form lie (see scan_own_msg).
struct own_fields {
    char* id_end;  // the comma after the id
    char* tag;
    char* semi;    // the ';' that ends the sender
    long id;
    int kind;
};
inline uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline uint32_t load4(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
// A message as the layer itself writes it: the preamble, an id of 1-10 plain digits, an empty text,
// the number "0", one of the three kinds and the tag "rfc", then the sender up to the first ';' (at
// most 511 characters) and a body. Its separators are known from what is there, with one search
// (the sender's end), in one pass that writes nothing; they are the general parse's. False for any
// other message: the general parse takes it from the start.
[[gnu::always_inline]] inline bool scan_own_msg(char* message, char* end, own_fields& f) {
    // Words of eight bytes compared at once, a mask keeping the first five or six (any byte order).
    const uint64_t five = load8("\xff\xff\xff\xff\xff\0\0");
    const uint64_t six = load8("\xff\xff\xff\xff\xff\xff\0");
    if ((load8(message) & six) != load8("!RFC!,\0") || message[14] != ';') return false;
    // No ';' among the length's eight digits: the preamble's ';' is then the first one.
    uint64_t digits;
    std::memcpy(&digits, message + 6, sizeof digits);
    const uint64_t x = digits ^ 0x3B3B3B3B3B3B3B3BULL;  // ';' bytes become zero
    if (((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0) return false;
    char* const p = message + RFC_PREAMBLE_SIZE;
    // The id, then ",,0," and the shortest kind and tag ("ping,rfc,") at least.
    if (end - p < 1 + 4 + 9) return false;
    char* q = p;
    int64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Up to eight digits at once: the first byte that is no digit (its high nibble is not 3,
        // or is not 3 after adding 6; a carry of that adding only reaches the bytes after it).
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const uint64_t other = ((w & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL) |
                               (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL);
        const int n = other != 0 ? std::countr_zero(other) / 8 : 8;
        if (n == 0) return false;
        // The digits moved to the top, zeros before them.
        v = static_cast<int64_t>(digits8_value((w - 0x3030303030303030ULL) << (64 - 8 * n)));
        q = p + n;
    }
    // The rest of a longer id (or all of it on other hosts), ten digits at most.
    if (q == p + 8 || std::endian::native != std::endian::little) {
        char* const limit = p + std::min<std::ptrdiff_t>(10, end - p - (4 + 9));  // room stays for those
        for (unsigned d; q < limit && (d = static_cast<unsigned char>(*q) - 0x30u) <= 9; ++q) v = v * 10 + d;
    }
    if (q == p || v > INT32_MAX || end - q < 4 + 9 || load4(q) != load4(",,0,")) return false;
    char* const kind = q + 4;
    char* tag;
    int k;
    const uint64_t w = load8(kind);  // eight bytes are there: at least the shortest kind and the tag
    if (w == load8("request,") && end - kind >= 8 + 4) {
        k = RFC_KIND_REQUEST;
        tag = kind + 8;
    } else if ((w & six) == load8("reply,\0") && end - kind >= 6 + 4) {
        k = RFC_KIND_REPLY;
        tag = kind + 6;
    } else if ((w & five) == load8("ping,\0\0")) {
        k = RFC_KIND_PING;
        tag = kind + 5;
    } else {
        return false;
    }
    if (std::memcmp(tag, "rfc,", 4) != 0) return false;
    char* const sender = tag + 4;
    char* const semi = static_cast<char*>(std::memchr(sender, ';', static_cast<size_t>(end - sender)));
    // The body runs to the byte before the terminator.
    if (semi == nullptr || end - semi < 2 || semi - sender > RFC_MAX_ADDRESS) return false;
    f.id_end = q;
    f.tag = tag;
    f.semi = semi;
    f.id = static_cast<long>(v);
    f.kind = k;
    return true;
}

// Takes apart a message scan_own_msg found in the layer's own form, as rfc_parse_msg does.
bool parse_own_msg(char* message, char* end, rfc_msg& m) {
    own_fields f;
    if (!scan_own_msg(message, end, f)) return false;
    char* const q = f.id_end;
    char* const cuts[8] = {message + 5, message + 14, q, q + 1, q + 3, f.tag - 1, f.tag + 3, f.semi};
    for (int i = 0; i < 8; ++i) {
        *cuts[i] = '\0';
        m.cuts[i] = cuts[i];
    }
    m.id = f.id;
    m.number = 0;
    m.kind = f.kind;
    m.text = q + 1;
    m.tag = f.tag;
    m.sender = f.tag + 4;
    m.body = f.semi + 1;
    m.body_length = static_cast<int>(end - f.semi) - 2;
    end[-1] = '\0';
    return true;
}

}  // namespace

const char kSeparators[] = ",;,,,,,;";

namespace {

// Any message, its fields found by searching for their separators in turn.
int parse_msg_searching(char* message, int length, rfc_msg* out) {
    char* cuts[8];
    char* end = message + (length > 0 ? length : 0);
    char* p = message;
    bool ok = length >= RFC_PREAMBLE_SIZE && std::memcmp(message, "!RFC!", 5) == 0;
    int first = 0;
    if (ok && message[5] == ',' && message[14] == ';') {
        // The preamble as the reader checked it: its comma and semicolon are the first two
        // separators unless a ';' hides among its eight digits.
        uint64_t digits;
        std::memcpy(&digits, message + 6, sizeof digits);
        const uint64_t x = digits ^ 0x3B3B3B3B3B3B3B3BULL;  // ';' bytes become zero
        if (((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) == 0) {
            cuts[0] = message + 5;
            cuts[1] = message + 14;
            p = message + 15;
            first = 2;
        }
    }
    for (int i = first; ok && i < 8; ++i) {
        char* s = static_cast<char*>(std::memchr(p, kSeparators[i], static_cast<size_t>(end - p)));
        if (s == nullptr) {
            ok = false;
            break;
        }
        cuts[i] = s;
        p = s + 1;
    }
    // The body runs to the byte before the terminator.
    const int body_length = ok ? static_cast<int>(end - p) - 1 : -1;
    if (!ok || body_length < 0) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_PARSE_MSG, rfc_quote(message, length), nullptr);
        return 0;
    }
    for (char* c : cuts) *c = '\0';
    // Filled in place: this runs for every message read.
    rfc_msg& m = *out;
    const char* id_text = cuts[1] + 1;
    const char* number_text = cuts[3] + 1;
    const char* kind = cuts[4] + 1;
    const size_t kind_length = static_cast<size_t>(cuts[5] - kind);
    m.text = cuts[2] + 1;
    m.tag = cuts[5] + 1;
    m.sender = cuts[6] + 1;
    m.body = p;
    m.body_length = body_length;
    for (int i = 0; i < 8; ++i) m.cuts[i] = cuts[i];
    ok = parse_long(id_text, &m.id) && parse_long(number_text, &m.number) &&
         static_cast<size_t>(cuts[7] - m.sender) <= static_cast<size_t>(RFC_MAX_ADDRESS);
    const auto is = [&](const char* word, size_t n) { return kind_length == n && std::memcmp(kind, word, n) == 0; };
    if (is("request", 7)) {
        m.kind = RFC_KIND_REQUEST;
    } else if (is("reply", 5)) {
        m.kind = RFC_KIND_REPLY;
    } else if (is("ping", 4)) {
        m.kind = RFC_KIND_PING;
    } else {
        ok = false;
    }
    if (!ok) {
        // The fields were cut: quote the header part that is still one text.
        estack_push(2, kSrc, __LINE__, 0, RFC_E_PARSE_MSG, rfc_quote(id_text, static_cast<int>(end - id_text)),
                    nullptr);
        return 0;
    }
    m.body[m.body_length] = '\0';
    return 1;
}

}  // namespace

int rfc_parse_msg(char* message, int length, rfc_msg* out) {
    if (out == nullptr) {
        rfc_msg unused;
        return rfc_parse_msg(message, length, &unused);
    }
    if (length >= RFC_PREAMBLE_SIZE && parse_own_msg(message, message + length, *out)) return 1;
    return parse_msg_searching(message, length, out);
}

void rfc_unparse_msg(const rfc_msg& m) {
    for (int i = 0; i < 8; ++i) {
        if (m.cuts[i] != nullptr) *m.cuts[i] = kSeparators[i];
    }
}

int rfc_recv_n(int sock, char* buffer, int count, int mode) {
    int retries = 0;
    rfc_ratelimit& lines = rfc_global_limit();
    const char* who = conn_name(rfc_conn_of_socket(sock));
    int total = 0;
    while (total < count) {
        const int got = recv_once(sock, buffer + total, std::min(count - total, RFC_STAGING), mode, &retries, lines,
                                  who);
        if (got == -2) return mode == 0 ? -2 : 0;
        if (got < 0) return -1;
        if (got == 0) return total;
        total += got;
    }
    return total;
}

namespace {

// Reads what the socket has for a connection's reader (one receive for a small message, the rest
// of a large one), unless a whole message is there already or the reader may not read now. False
// when the connection went.
bool read_input(int number) {
    rfc_conn* c = rfc_conn_at(number);
    if (buffered_message(*c) != 0) return true;
    if (c->budget_wait || c->held_out) {
        // Not polled for reading: the poll reported a failed socket.
        char b;
        const ssize_t n = host_sock_peek(c->sock, &b, 1);
        const rfc_errc cls = n < 0 ? rfc_error_class(errno) : rfc_errc::other;
        if (n == 0 || (n < 0 && cls != rfc_errc::would_block && cls != rfc_errc::interrupted)) {
            read_failed(number, -2, "reading message header");
            return false;
        }
        return true;
    }
    if (!budget_for_message(number)) return rfc_conn_at(number)->sock == c->sock;
    c = rfc_conn_at(number);
    const int was = c->state;
    rfc_trace(was == 0 ? " reading message on %d\n" : " continue reading message on %d\n", c->sock);
    int want = RFC_STAGING;
    const size_t have = c->partial.size() - c->head;
    if (have >= static_cast<size_t>(RFC_PREAMBLE_SIZE)) {
        const int length = preamble_length(c->partial.data() + c->head);
        const int64_t rest = static_cast<int64_t>(RFC_PREAMBLE_SIZE) + length - static_cast<int64_t>(have);
        // At most a slice of a large message per pass: the other connections are read in between.
        if (length > 0 && rest > want) want = static_cast<int>(std::min<int64_t>(rest, kReadSlice));
    }
    if (c->head > 0) {
        c->partial.erase(c->partial.begin(), c->partial.begin() + static_cast<std::ptrdiff_t>(c->head));
        c->head = 0;
    }
    const int got = recv_append(c->sock, c->partial, want, 0, &c->retries, c->lines, c->peer.c_str());
    if (got < 0) {
        read_failed(number, got,
                    was == 0   ? "reading message header"
                    : was == 1 ? "finishing reading message header"
                               : "finishing reading message body");
        return false;
    }
    if (got > 0 && was != 0) {
        const int64_t now = rfc_mono_seconds();
        if (now - c->last_input > 3 && rfc_ratelimit_allow(c->lines)) {
            rfc_print_always(" Warning!! -- Socket %d [%s]'s input stopped for %d seconds.\n", c->sock,
                             c->peer.c_str(), static_cast<int>(now - c->last_input));
        }
    }
    // A large message's preamble just came: its budget is settled before more of it is read.
    const int sock = c->sock;
    if (!budget_for_message(number)) return rfc_conn_at(number)->sock == sock;
    return true;
}

// Takes the whole message at the head of a connection's buffer into `message` (its bytes and a
// NUL): a large one by handing the buffer over, whatever follows it staying with the connection.
void take_message(rfc_conn& c, int total, rfc_bytes& message) {
    const size_t end = c.head + static_cast<size_t>(total);
    if (total > static_cast<int>(kRfcSpareKeep) && c.head == 0) {
        message.swap(c.partial);
        c.partial.assign(message.begin() + static_cast<std::ptrdiff_t>(end), message.end());
        message.resize(static_cast<size_t>(total));
    } else if (c.head == 0 && end == c.partial.size()) {
        // The buffer holds this message alone (the common case): the two buffers change places,
        // each keeping its room.
        message.swap(c.partial);
        c.partial.clear();
    } else {
        message.clear();
        append_bytes(message, c.partial.data() + c.head, static_cast<size_t>(total));
        c.head = end;
    }
    if (c.head == c.partial.size()) {
        c.partial.clear();
        c.head = 0;
    }
    // The room of a large message is not kept for the small ones that follow.
    if (c.partial.capacity() > kRfcSpareKeep && c.partial.size() - c.head <= kRfcSpareKeep) {
        rfc_bytes(c.partial.begin() + static_cast<std::ptrdiff_t>(c.head), c.partial.end()).swap(c.partial);
        c.head = 0;
    }
    message.push_back('\0');
}

// Handles one whole message taken from a connection (`sock` its socket; the message's bytes and a
// NUL), with its input reservation: 1 when the connection is still the same one and may hold more,
// -1 when it went (or the message did not parse and closed it), 0 on a local failure.
[[gnu::always_inline]] inline int handle_message(int number, int sock, rfc_bytes& message, handled_input& input) {
    rfc_trace(" read tcp message on %d: [%s]\n", sock, message.data() + RFC_PREAMBLE_SIZE);
    const void* mark = estack_top();
    int bad = 0;
    input.outer = g_handling;
    g_handling = &input;
    int ok;
    {
        at_exit back{[&] { g_handling = input.outer; }};
        ok = recv_msg(number, message, &bad);
    }
    if (!ok) return 0;
    const rfc_conn* c = rfc_conn_at(number);
    if (bad) {
        // A message that does not parse leaves the stream out of step: the connection goes.
        if (c != nullptr && c->sock == sock && !c->peer.empty() && !rfc_close_connection(number))
            estack_push(2, kSrc, __LINE__, 0, RFC_E_CLOSE, nullptr);
        rfc_print_errors(rfc_global_limit(), mark);
        return -1;
    }
    // The record may have gone, or become another connection's, while the message was handled.
    if (c == nullptr || c->peer.empty() || c->sock != sock) return -1;
    return 1;
}

// Handles every whole message a connection holds, in turn. 1, or 0 on a local failure.
int take_messages(int number) {
    for (;;) {
        rfc_conn* c = rfc_conn_at(number);
        if (c == nullptr || c->peer.empty()) return 1;
        const int total = buffered_message(*c);
        if (total < 0) {
            const void* mark = estack_top();
            estack_push(2, kSrc, __LINE__, 0, RFC_E_READ_CMSG, rfc_quote(c->partial.data() + c->head, RFC_PREAMBLE_SIZE),
                        nullptr);
            mark_buffered(number, false);
            c->state = 0;
            c->expected = 0;
            if (!rfc_close_connection(number)) estack_push(2, kSrc, __LINE__, 0, RFC_E_CLOSE, nullptr);
            rfc_print_errors(rfc_global_limit(), mark);
            return 1;
        }
        if (total == 0) {
            // A message in pieces (or nothing): the next bytes continue it.
            const int have = static_cast<int>(c->partial.size() - c->head);
            const int previous = c->state;
            if (have == 0) {
                c->state = 0;
                c->expected = 0;
            } else if (have < RFC_PREAMBLE_SIZE) {
                c->state = 1;
                c->expected = RFC_PREAMBLE_SIZE - have;
            } else {
                rfc_trace(" read tcp message header on %d: [%.15s]\n", c->sock, c->partial.data() + c->head);
                c->state = 3;
                c->expected = RFC_PREAMBLE_SIZE + preamble_length(c->partial.data() + c->head) - have;
            }
            if (c->state != 0 && (previous == 0 || have != c->held)) c->last_input = rfc_mono_seconds();
            c->held = have;
            mark_buffered(number, false);
            return 1;
        }
        if (!may_take(number)) {
            // Held back until its output drains: the loop comes back to it then.
            mark_buffered(number, true);
            return 1;
        }
        // Handled from a buffer of its own: the handler may read this connection again.
        rfc_scratch<rfc_bytes> held(g_messages);
        rfc_bytes& message = *held;
        handled_input input;
        try {
            take_message(*c, total, message);
        } catch (const std::bad_alloc&) {
            const void* mark = estack_top();
            estack_push(2, kSrc, __LINE__, 0, RFC_E_ALLOC, nullptr);
            refuse_input(number, mark);
            return 1;
        }
        // Its reservation goes with it, given back when it has been handled.
        input.bytes = c->reserved;
        c->reserved = 0;
        c->read_started_ms = 0;
        c->state = 0;
        c->held = 0;
        c->expected = 0;
        c->last_active_ms = rfc_stamp_ms();
        // What came behind this message stays with the record; a request served now may wait, and
        // that wait must see it.
        mark_buffered(number, buffered_message(*c) != 0);
        const int handled = handle_message(number, c->sock, message, input);
        if (handled <= 0) return handled < 0 ? 1 : 0;
    }
}

// Reads a connection that holds nothing (no bytes of a message, no budget, nothing held back)
// straight into the handling buffer: one whole message is handled from there, as it came; any other
// read (a message in pieces, several, the start of a large one) leaves its bytes with the
// connection for the general reader. -1 when the general reader is to go on, else read_cmsg's
// answer.
int read_direct(int number) {
    rfc_conn* c = rfc_conn_at(number);
    rfc_scratch<rfc_bytes> held(g_messages);
    rfc_bytes& message = *held;
    message.resize(static_cast<size_t>(RFC_STAGING) + 1);
    rfc_trace(" reading message on %d\n", c->sock);
    const int got = recv_once(c->sock, message.data(), RFC_STAGING, 0, &c->retries, c->lines, c->peer.c_str());
    if (got < 0) {
        read_failed(number, got, "reading message header");
        return 1;
    }
    if (got < RFC_PREAMBLE_SIZE || preamble_length(message.data()) != got - RFC_PREAMBLE_SIZE) {
        append_bytes(c->partial, message.data(), static_cast<size_t>(got));
        return -1;
    }
    message.resize(static_cast<size_t>(got) + 1);  // within the room it had
    message[static_cast<size_t>(got)] = '\0';
    handled_input input;
    c->held = 0;
    c->expected = 0;
    c->last_active_ms = rfc_stamp_ms();
    mark_buffered(number, false);
    const int handled = handle_message(number, c->sock, message, input);
    if (handled <= 0) return handled < 0 ? 1 : 0;
    // A wait inside the handler may have left bytes behind it.
    c = rfc_conn_at(number);
    return c->partial.size() != c->head ? take_messages(number) : 1;
}

}  // namespace

int read_cmsg(int number) {
    rfc_conn* c = rfc_conn_at(number);
    if (c == nullptr || c->peer.empty()) return 1;
    try {
        // The common case: nothing held, nothing owed, nothing waiting to go out.
        if (c->partial.size() == c->head && c->state == 0 && c->reserved == 0 && !c->budget_wait &&
            !c->held_out && c->out_bytes < kOutHighWater) {
            const int direct = read_direct(number);
            if (direct >= 0) return direct;
            const int sock = c->sock;
            // A large message's preamble just came: its budget is settled before more of it is read.
            if (!budget_for_message(number) && rfc_conn_at(number)->sock != sock) return 1;
            return take_messages(number);
        }
        if (!read_input(number)) return 1;
    } catch (const std::bad_alloc&) {
        // The bytes that came cannot be kept: the message is refused with its connection.
        const void* mark = estack_top();
        estack_push(2, kSrc, __LINE__, 0, RFC_E_ALLOC, nullptr);
        refuse_input(number, mark);
        return 1;
    }
    return take_messages(number);
}

int rfc_buffered_sockets(std::vector<int>& out) {
    int added = 0;
    for (size_t i = 0; i < g_buffered.size();) {
        const rfc_conn* c = rfc_conn_at(g_buffered[i]);
        if (c == nullptr || c->peer.empty() || buffered_message(*c) == 0) {
            g_buffered.erase(g_buffered.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (c->held_out && !may_take(g_buffered[i])) {
            ++i;  // waits for its output to drain
            continue;
        }
        if (std::find(out.begin(), out.end(), c->sock) == out.end()) {
            out.push_back(c->sock);
            ++added;
        }
        ++i;
    }
    return added;
}

int rfc_buffered_count() {
    int n = 0;
    for (int number : g_buffered) {
        const rfc_conn* c = rfc_conn_at(number);
        if (c != nullptr && !c->peer.empty() && !c->held_out && buffered_message(*c) != 0) ++n;
    }
    return n;
}

namespace {

// Reads a ready connection once (its record and socket as the poll found them): 1, or 0 on a
// failure that ends the wait. `served`: the count of served requests when the batch began.
[[gnu::always_inline]] inline int read_ready_conn(int number, int sock, unsigned served) {
    const rfc_conn* c = rfc_conn_at(number);
    if (c == nullptr || c->peer.empty() || c->sock != sock) return 1;  // freed meanwhile
    if (!rfc_conn_registered(number)) {
        const void* mark = estack_top();
        estack_push(2, kSrc, __LINE__, 0, RFC_E_NOT_CONNECTED, c->peer.c_str(), nullptr);
        rfc_print_errors(rfc_global_limit(), mark);
        rfc_conn_discard(number);
        return 1;
    }
    if (g_served != served && buffered_message(*c) == 0) {
        // A request served in this batch may have read this socket: ask again.
        host_pollfd p{sock, HOST_POLL_IN, 0};
        const int rc = host_poll(&p, 1, 0);
        if (rc < 0 && errno != EINTR) {
            push_errno(__LINE__, RFC_E_SELECT, errno);
            estack_push(2, kSrc, __LINE__, 0, RFC_E_POLL, nullptr);
            return 0;
        }
        if (rc <= 0) return 1;
    }
    return read_cmsg(number);
}

}  // namespace

int rfc_read_ready(const std::vector<int>& ready) {
    rfc_trace(" reading a batch of tcp messages\n");
    const unsigned served = g_served;
    if (ready.size() == 1) {
        // One socket, the common case (a client's reply, a request of one peer): no batch to order.
        const int sock = ready[0];
        const int number = rfc_conn_of_socket(sock);
        if (number != 0) {
            if (!read_ready_conn(number, sock, served)) return 0;
        } else if (rfc_is_pending(sock) && !rfc_pending_read(sock)) {
            return 0;
        }
        rfc_trace(" finished reading batch of tcp messages\n");
        return 1;
    }
    // Kept between calls (a pass reads a batch every time); a nested batch gets its own.
    static rfc_scratch<std::vector<std::pair<int, int>>>::pool conn_lists;
    static rfc_scratch<std::vector<int>>::pool pending_lists;
    rfc_scratch<std::vector<std::pair<int, int>>> held_conns(conn_lists);
    rfc_scratch<std::vector<int>> held_pending(pending_lists);
    std::vector<std::pair<int, int>>& conns = *held_conns;  // (number, socket)
    std::vector<int>& pending = *held_pending;
    for (int sock : ready) {
        const int number = rfc_conn_of_socket(sock);
        if (number != 0) {
            conns.emplace_back(number, sock);
        } else if (rfc_is_pending(sock)) {
            pending.push_back(sock);
        }
    }
    std::sort(conns.begin(), conns.end());
    for (const auto& [number, sock] : conns) {
        if (!read_ready_conn(number, sock, served)) return 0;
    }
    for (int sock : pending) {
        if (rfc_is_pending(sock) && !rfc_pending_read(sock)) return 0;
    }
    rfc_trace(" finished reading batch of tcp messages\n");
    return 1;
}

int rfc_read_udp(int sock) {
    static std::vector<char> buf(RFC_UDP_MAX_SIZE + 2);
    host_ip4 ip = 0;
    int port = 0;
    bool truncated = false;
    const ssize_t got = host_sock_recvfrom(sock, buf.data(), RFC_UDP_MAX_SIZE + 1, &ip, &port, &truncated);
    if (got < 0) {
        const int err = errno;
        const rfc_errc cls = rfc_error_class(err);
        if (cls == rfc_errc::would_block || cls == rfc_errc::interrupted) return 1;
        // An error a peer caused (a refused earlier datagram) is no reason to stop serving.
        const void* mark = estack_top();
        push_errno(__LINE__, RFC_E_RECVFROM, err);
        rfc_print_errors(rfc_global_limit(), mark);
        return 1;
    }
    if (truncated || got > RFC_UDP_MAX_SIZE) {
        rfc_trace(" dropped oversized udp datagram (%d bytes) on %d\n", static_cast<int>(got), sock);
        return 1;
    }
    const int n = static_cast<int>(got);
    if (n < 5 || std::memcmp(buf.data(), "!RFC!", 5) != 0) return 1;
    buf[static_cast<size_t>(n)] = '\0';
    rfc_trace(" read udp message on %d: [%s]\n", sock, buf.data());
    if (n < RFC_PREAMBLE_SIZE || preamble_length(buf.data()) != n - RFC_PREAMBLE_SIZE) {
        rfc_trace(" dropped malformed udp datagram on %d\n", sock);
        return 1;
    }
    rfc_bytes message(buf.data(), buf.data() + n);
    message.push_back('\0');
    const rfc_udp_source from{ip, port};
    const void* mark = estack_top();
    int bad = 0;
    const int ok = recv_msg(0, message, &bad, &from);
    if (bad) rfc_print_errors(rfc_global_limit(), mark);
    return ok;
}

namespace {

// A request that came (its sender's address a text that lasts while it is served, the message it
// came in, and, when its fields were cut apart in place, the parse that cut them): served now,
// kept while an operation holds requests, or refused past the nesting bound. 1 (a failed request is
// the requester's problem, not the loop's).
[[gnu::always_inline]] inline int take_request(int number, const std::string& sender, long id, char* body,
                                               int body_length, rfc_bytes& message, const rfc_msg* cut) {
    const void* mark = estack_top();
    if (rfc_requests_held()) {
        // Kept as it came, to be served once the operation that holds requests has ended.
        if (cut != nullptr) rfc_unparse_msg(*cut);
        if (g_held.size() >= static_cast<size_t>(RFC_HELD_MAX)) {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE,
                        "a request came while the engine waits inside a transaction and too many wait "
                        "already: refused",
                        nullptr);
            if (id != 0 && !rfc_send_reply(sender.c_str(), nullptr, 0, id))
                estack_push(2, kSrc, __LINE__, 0, RFC_E_SEND_MSG, nullptr);
            rfc_conn* c = rfc_conn_at(number);
            rfc_print_errors(c != nullptr ? c->lines : rfc_global_limit(), mark);
            return 1;
        }
        rfc_trace(" request from %s held while the engine waits inside a transaction\n", sender.c_str());
        g_held.push_back(held_request{number, sender, std::move(message), 0});
        rfc_detail::g_held_count = g_held.size();
        // Its input budget stays with it until it is served.
        if (g_handling != nullptr) {
            g_held.back().reserved = g_handling->bytes;
            g_handling->bytes = 0;
        }
        return 1;
    }
    rfc_conn* conn = number != 0 ? rfc_conn_at(number) : nullptr;
    if (conn != nullptr && conn->serving >= kMaxNested) {
        // One peer's requests nest only so deep (each waits for something, and the waits stack
        // up): the rest of the depth is the other peers'. It is answered as a failed call.
        if (rfc_ratelimit_allow(conn->lines)) {
            rfc_print_always("[%s] requests of %s nested %d deep: one refused\n", rfc_get_own_address(),
                             sender.c_str(), kMaxNested);
        }
        if (id != 0 && !rfc_send_reply(sender.c_str(), nullptr, 0, id)) {
            while (estack_top() != nullptr && estack_top() != mark) estack_pop();
        }
        return 1;
    }
    const uint64_t serial = conn != nullptr ? conn->serial : 0;
    if (conn != nullptr) ++conn->serving;
    const int saved = g_serving;
    g_serving = number;
    int ok;
    {
        at_exit back{[&] {
            g_serving = saved;
            rfc_conn* now = number != 0 ? rfc_conn_at(number) : nullptr;
            if (now != nullptr && now->serial == serial && serial != 0) --now->serving;
        }};
        ok = rfc_serve_request(id, sender.c_str(), body, body_length);
    }
    if (!ok) {
        // One failed request is the requester's problem, not the loop's.
        rfc_conn* now = number != 0 ? rfc_conn_at(number) : nullptr;
        rfc_print_errors(now != nullptr && now->peer == sender ? now->lines : rfc_global_limit(), mark);
    }
    return 1;
}

}  // namespace

int recv_msg(int number, rfc_bytes& message, int* bad, const rfc_udp_source* from) {
    if (bad != nullptr) *bad = 0;
    const int length = static_cast<int>(message.size()) - 1;
    rfc_conn* c = rfc_conn_at(number);
    if (c != nullptr && !c->peer.empty() && length >= RFC_PREAMBLE_SIZE) {
        // Over a connection, in the layer's own form (the common case): the fields are used where
        // they lie, and the terminator is written as the parse writes it.
        own_fields f;
        char* const data = message.data();
        char* const end = data + length;
        if (scan_own_msg(data, end, f)) {
            end[-1] = '\0';
            if (f.kind == RFC_KIND_PING) return 1;  // no sign of a working peer
            // A request or a reply came over it.
            c->talked = true;
            char* const body = f.semi + 1;
            const int body_length = static_cast<int>(end - body) - 1;
            if (f.kind == RFC_KIND_REPLY) {
                // Kept at once, as it came, under the connection's address: nothing runs meanwhile
                // that could change the record.
                save_reply_taking(f.id, c->peer.c_str(), message, static_cast<int>(body - data), body_length,
                                  number);
                return 1;
            }
            rfc_scratch<std::string> held(g_senders);
            std::string& sender = *held;
            sender = c->peer;
            return take_request(number, sender, f.id, body, body_length, message, nullptr);
        }
    }
    rfc_msg m;
    if (!rfc_parse_msg(message.data(), length, &m)) {
        if (bad != nullptr) *bad = 1;
        estack_push(2, kSrc, __LINE__, 0, RFC_E_PARSE, nullptr);
        return 1;
    }
    if (m.kind == RFC_KIND_REPLY && number != 0 && c != nullptr && !c->peer.empty()) {
        // A reply over a connection is kept at once, under the connection's address: nothing runs
        // meanwhile that could change the record.
        c->talked = true;
        rfc_unparse_msg(m);  // the reply is kept as it came, with where its body lies
        save_reply_taking(m.id, c->peer.c_str(), message, static_cast<int>(m.body - message.data()),
                          m.body_length, number);
        return 1;
    }
    rfc_scratch<std::string> held(g_senders);
    std::string& sender = *held;
    if (number != 0 && c != nullptr && !c->peer.empty()) {
        // A request or a reply came over it (a ping is no sign of a working peer).
        if (m.kind != RFC_KIND_PING) c->talked = true;
        sender = c->peer;
    } else {
        sender = m.sender;
        if (from != nullptr) {
            if (!udp_sender_ok(m.sender, *from)) {
                rfc_trace(" dropped udp message whose sender %s is not its source %s:%d\n", m.sender,
                          host_ip4_text(from->ip).c_str(), from->port);
                return 1;
            }
            addrtbl_put(sender, udp_dest{from->ip, from->port});
        }
    }
    rfc_ratelimit& lines = c != nullptr ? c->lines : rfc_global_limit();
    const void* mark = estack_top();
    switch (m.kind) {
    case RFC_KIND_REPLY:
        rfc_unparse_msg(m);  // the reply is kept as it came, with where its body lies
        save_reply_taking(m.id, sender.c_str(), message, static_cast<int>(m.body - message.data()), m.body_length);
        return 1;
    case RFC_KIND_REQUEST:
        if (m.tag[0] != 'r' || m.tag[1] != 'f' || m.tag[2] != 'c' || m.tag[3] != '\0') {  // not "rfc"
            estack_push(2, kSrc, __LINE__, 0, RFC_E_RECV_MSG, rfc_quote(m.tag, static_cast<int>(std::strlen(m.tag))),
                        nullptr);
            estack_push(2, kSrc, __LINE__, 0, RFC_E_RECV_MSG, rfc_quote(m.body, m.body_length), nullptr);
            if (m.id != 0 && !rfc_send_reply(sender.c_str(), nullptr, 0, m.id)) {
                estack_push(2, kSrc, __LINE__, 0, RFC_E_SEND_MSG, nullptr);
            }
            rfc_print_errors(number != 0 && rfc_conn_at(number) != nullptr ? rfc_conn_at(number)->lines : lines, mark);
            return 1;
        }
        return take_request(number, sender, m.id, m.body, m.body_length, message, &m);
    default:
        return 1;  // a ping
    }
}

int rfc_serve_request(long id, const char* sender, char* body, int body_length) {
    ++g_served;
    // The sender is the reader's own text of this message: it holds while the request is served.
    const char* const to = sender;
    rfc_identity_saved saved;
    rfc_identity_save(&saved);
    const MTXID ctx = rfc_context();
    char* reply = nullptr;
    int reply_length = 0;
    bool ctx_reply = true;  // the reply is a block of ctx (not the lent room)
    const rfc_request_handler_fn handler = rfc_get_request_handler();
    int ok = 0;
    // A short reply may be written into the layer's room (sent before anything else can be served,
    // so one room serves every request, nested ones included); any other is a block of ctx.
    size_t room_size = 0;
    const char* const room = rfc_reply_room(&room_size);
    {
        // The caller's identity and the reply room are the request's while its handler runs, and
        // are put back however the handler ends.
        const bool lent = rfc_lend_reply_room(true);
        at_exit back{[&] {
            rfc_lend_reply_room(lent);
            rfc_identity_restore(&saved);
        }};
        rfc_lend_caller_addr(to, std::strlen(to));
        if (handler == nullptr) {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, "no request handler", nullptr);
        } else {
            try {
                ok = handler(ctx, body, body_length, &reply, &reply_length);
            } catch (const std::exception& e) {
                // A handler that throws fails its request, as one that returns 0 does.
                const std::string text = std::string("request handler failed: ") + e.what();
                estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, text.c_str(), nullptr);
                ok = 0;
            } catch (...) {
                estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, "request handler failed", nullptr);
                ok = 0;
            }
        }
    }
    if (reply == room) ctx_reply = false;
    if (!ok && reply != nullptr) {
        if (ctx_reply) mtx_free(ctx, reply);
        reply = nullptr;
    }
    if (reply == nullptr || reply_length < 0) reply_length = 0;
    int result = 1;
    if (id != 0 && !rfc_send_reply(to, reply, reply_length, id)) {
        // A reply too long for a datagram still answers, empty (as a failed call's): the caller
        // would otherwise wait for it in vain.
        if (estack_top_id(0) == RFC_E_UDP_TOO_LONG) rfc_send_reply(to, nullptr, 0, id);
        estack_push(2, kSrc, __LINE__, 0, RFC_E_SEND_MSG, nullptr);
        result = 0;
    }
    if (reply != nullptr && ctx_reply) mtx_free(ctx, reply);
    if (!ok) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE_FAILED, nullptr);
        return 0;
    }
    return result;
}

void rfc_set_request_gate(rfc_request_gate_fn gate) { g_gate = gate; }

int rfc_requests_held() { return g_gate != nullptr && g_gate() != 0 ? 1 : 0; }

int rfc_held_count() { return static_cast<int>(g_held.size()); }

int rfc_serve_held() {
    // A request served here may itself make an operation hold requests again: the gate is asked
    // before each.
    while (!g_held.empty() && !rfc_requests_held()) {
        held_request r = std::move(g_held.front());
        g_held.pop_front();
        rfc_detail::g_held_count = g_held.size();
        handled_input input;  // its budget goes back once it has been served
        input.bytes = r.reserved;
        rfc_msg m;
        const void* mark = estack_top();
        if (!rfc_parse_msg(r.message.data(), static_cast<int>(r.message.size()) - 1, &m)) {
            rfc_print_errors(rfc_global_limit(), mark);
            continue;
        }
        // Its connection, while it still joins the same peer.
        const rfc_conn* c = r.number != 0 ? rfc_conn_at(r.number) : nullptr;
        const int saved = g_serving;
        g_serving = c != nullptr && c->peer == r.sender ? r.number : 0;
        int ok;
        {
            at_exit back{[&] { g_serving = saved; }};
            ok = rfc_serve_request(m.id, r.sender.c_str(), m.body, m.body_length);
        }
        if (!ok) rfc_print_errors(rfc_global_limit(), mark);
    }
    return 1;
}

long rfc_next_msg_id() {
    g_msg_counter = g_msg_counter == INT32_MAX ? 1 : g_msg_counter + 1;
    return g_msg_counter;
}
long rfc_last_msg_id() { return g_msg_counter; }

bool rfc_ip_may_answer_for(const char* address, host_ip4 ip) {
    if (rfc_address_lists_ip(address, host_ip4_text(ip))) return true;
    return rfc_ip4_is_local(ip) && rfc_address_names_local_ip(address);
}

int rfc_conn_may_call(int number, const char* address) {
    const rfc_conn* c = rfc_conn_at(number);
    if (c == nullptr || !c->accepted) return 1;
    if (std::strcmp(address, c->peer.c_str()) == 0 ? c->peer_ip_named : rfc_ip_may_answer_for(address, c->peer_ip)) {
        return 1;
    }
    const std::string text = "connection under " + std::string(address) + " comes from " +
                             host_ip4_text(c->peer_ip) + ", which the address does not name: not called through it";
    estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, text.c_str(), nullptr);
    // Said where the operator sees it, and left on the stack for the caller.
    if (rfc_peer_line("address taken by another peer")) rfc_print_always("%s\n", estack_top_message(0));
    return 0;
}

namespace {

// Formats a message with `format` (into the buffer it is given; false when too long) and sends it.
template <class Format>
int send_formatted(const char* address, int noreply, bool request, Format format) {
    if (address != nullptr && address[0] == 'b' && std::strcmp(address, "broadcast") == 0) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_BROADCAST, nullptr);
        return 0;
    }
    // One buffer serves every send; a send made while it is in use (from a callback the write
    // calls) formats into its own.
    static std::string spare;
    static bool spare_busy = false;
    std::string own;
    std::string& message = spare_busy ? own : spare;
    bool formatted = false;
    try {
        formatted = format(message);
    } catch (const std::bad_alloc&) {
        std::string().swap(message);
        estack_push(2, kSrc, __LINE__, 0, RFC_E_ALLOC, nullptr);
        drop_connection_of(address);
        return 0;
    }
    if (!formatted) {
        // Longer than a message can be: the peer would wait for it for ever, so its connection goes
        // (a caller waiting on it learns that it lost its peer).
        estack_push(2, kSrc, __LINE__, 0, RFC_E_TOO_LONG, nullptr);
        drop_connection_of(address);
        return 0;
    }
    const bool outer = &message == &spare;
    if (outer) spare_busy = true;
    // A request goes only where the address really is (see rfc_conn_may_call).
    const int ok = rfc_send_to(address, message.data(), static_cast<int>(message.size()), noreply, &message, request);
    if (outer) {
        spare_busy = false;
        // A big message's room is not kept for the small ones that follow.
        if (spare.capacity() > kRfcSpareKeep) std::string().swap(spare);
    }
    return ok;
}

// The header after the id of the layer's own requests (0) and replies (1): no text, number 0,
// tag "rfc", this process as the sender; made again when the own address changes.
std::string g_own_tails[2];
unsigned g_own_tails_made[2];
bool g_own_tails_valid[2];
__attribute__((noinline)) void make_own_tail(int which, unsigned own) {
    g_own_tails_valid[which] = false;
    g_own_tails[which].assign(which == 0 ? ",,0,request,rfc," : ",,0,reply,rfc,").append(rfc_get_own_address());
    g_own_tails[which] += ';';
    g_own_tails_made[which] = own;
    g_own_tails_valid[which] = true;
}
inline const std::string& own_tail(int which) {
    const unsigned own = rfc_own_address_serial();
    if (!g_own_tails_valid[which] || g_own_tails_made[which] != own) make_own_tail(which, own);
    return g_own_tails[which];
}

}  // namespace

int rfc_send_msg(const char* address, const char* text, long number, const char* kind, const char* tag,
                 const char* body, int body_length, long id, int noreply) {
    if (id == 0 && !noreply) id = rfc_next_msg_id();
    const bool request = kind[0] == 'r' && std::strcmp(kind, "request") == 0;
    return send_formatted(address, noreply, request, [&](std::string& message) {
        return rfc_format_msg(message, id, text, number, kind, tag, rfc_get_own_address(), body, body_length);
    });
}

namespace {

// The layer's own small messages are formatted here and written from here (a message the socket
// does not take whole leaves a copy of its rest in the connection's queue).
char g_own_out[RFC_STAGING];

// Sends the layer's own request (`which` 0) or reply (1). The common case, a message of at most one
// socket call's size over a connection with nothing queued, is formatted into g_own_out and written
// at once; everything else (a datagram, a broadcast, queued output, a request over a connection a
// peer made, a larger message) goes through send_formatted and rfc_send_to as any message.
int send_own(const char* address, int which, long id, const char* body, int body_length, int noreply) {
    const std::string& tail = own_tail(which);
    if (address != nullptr && address[0] != 'b') {
        const int number = rfc_conn_find(address);
        rfc_conn* c = rfc_conn_at(number);
        if (c != nullptr && !c->peer.empty() && c->out.empty() && (which != 0 || !c->accepted)) {
            const size_t size = rfc_format_msg_tail_at(g_own_out, sizeof g_own_out, id, tail.data(), tail.size(),
                                                       body, body_length);
            if (size != 0) {
                const int sock = c->sock;
                rfc_trace(" sending [%s] to %s via %s on %d\n", g_own_out, address, "tcp", sock);
                if (c->accepted) c->last_active_ms = rfc_stamp_ms();
                const ssize_t n = host_sock_send(sock, g_own_out, size);
                if (n == static_cast<ssize_t>(size)) return 1;
                return write_on(sock, g_own_out, static_cast<int>(size), number, noreply, nullptr, 0, n);
            }
        }
    }
    return send_formatted(address, noreply, which == 0, [&](std::string& message) {
        return rfc_format_msg_tail(message, id, tail.data(), tail.size(), body, body_length);
    });
}

}  // namespace

int rfc_send_request(const char* address, const char* body, int body_length, int noreply) {
    const long id = noreply ? 0 : rfc_next_msg_id();
    return send_own(address, 0, id, body, body_length, noreply);
}

int rfc_send_reply(const char* address, const char* body, int body_length, long id) {
    return send_own(address, 1, id, body, body_length, 1);
}

int rfc_addr_ip(const char* address, host_ip4* ip) {
    const char* colon = std::strchr(address, ':');
    const std::string host = colon != nullptr ? std::string(address, static_cast<size_t>(colon - address)) : address;
    if (rfc_is_dotted_ipv4(host) && host_ip4_parse(host.c_str(), ip)) return 1;
    std::vector<std::string> found;
    int error = 0;
    if (colon != nullptr && host_ip4_addresses(host.c_str(), found, &error) && host_ip4_parse(found[0].c_str(), ip)) {
        return 1;
    }
    rfc_trace_plain("No ip address found for %s\n", host.c_str());
    const char* second = colon != nullptr ? std::strchr(colon + 1, ':') : nullptr;
    if (second != nullptr) {
        const char* third_end = std::strchr(second + 1, ':');
        const std::string third =
            third_end != nullptr ? std::string(second + 1, static_cast<size_t>(third_end - second - 1)) : second + 1;
        if (host_ip4_parse(third.c_str(), ip)) return 1;
    }
    estack_push(2, kSrc, __LINE__, 0, RFC_E_BAD_ADDRESS, rfc_quote(address, static_cast<int>(std::strlen(address))),
                nullptr);
    return 0;
}

int rfc_send_to(const char* address, const char* message, int size, int noreply, std::string* owned, bool request) {
    if (address == nullptr) address = "";
    const int number = rfc_conn_find(address);
    if (number != 0) {
        const rfc_conn* c = rfc_conn_at(number);
        if (request && c->accepted && !rfc_conn_may_call(number, address)) return 0;
        const int sock = c->sock;
        rfc_trace(" sending [%s] to %s via %s on %d\n", message, address, "tcp", sock);
        if (size < 16 || size > RFC_TCP_MAX_SIZE) {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_TOO_LONG, nullptr);
            estack_print(0);
            if (!rfc_close_connection(number)) estack_push(2, kSrc, __LINE__, 0, RFC_E_CLOSE, nullptr);
            return 0;
        }
        return rfc_tcp_write(sock, message, size, number, noreply, owned);
    }
    const int udp = rfc_udp_sock();
    if (udp < 0) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_NOT_CONNECTED, address, nullptr);
        return 0;
    }
    auto it = g_addrtbl.find(address);
    if (it == g_addrtbl.end()) {
        host_ip4 ip = 0;
        const int port = rfc_addr_port(address);
        if (port < 0 || port > 65535 || !rfc_addr_ip(address, &ip)) {
            if (port < 0 || port > 65535) {
                estack_push(2, kSrc, __LINE__, 0, RFC_E_BAD_ADDRESS,
                            rfc_quote(address, static_cast<int>(std::strlen(address))), nullptr);
            }
            return 0;
        }
        addrtbl_put(address, udp_dest{ip, port});
        it = g_addrtbl.find(address);
    }
    rfc_trace(" sending [%s] to %s via %s on %d\n", message, address, "udp", udp);
    if (size > RFC_UDP_MAX_SIZE) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_UDP_TOO_LONG, nullptr);
        return 0;
    }
    host_sock_sendto(udp, message, static_cast<size_t>(size), it->second.ip, it->second.port);
    return 1;
}

int rfc_tcp_write(int sock, const char* message, int size, int number, int noreply, std::string* owned) {
    rfc_conn* c = rfc_conn_at(number);
    if (c == nullptr || c->sock != sock || c->peer.empty()) {
        // Every connected socket has its record; a write without one has no peer to reach.
        if (noreply) return 1;
        estack_push(2, kSrc, __LINE__, 0, RFC_E_LOST_PEER, nullptr);
        return 0;
    }
    // Only a peer's connections are ever closed for idleness (this process's own stay).
    if (c->accepted) c->last_active_ms = rfc_stamp_ms();
    // Behind what is queued already: the order of messages is kept.
    if (!c->out.empty()) return queue_out(number, message, size, 0, owned) ? 1 : 0;
    if (size <= 0) return 1;
    const ssize_t n = host_sock_send(sock, message, static_cast<size_t>(std::min(size, RFC_STAGING)));
    return write_on(sock, message, size, number, noreply, owned, 0, n);
}

int rfc_flush_output(int number) {
    rfc_conn* c = rfc_conn_at(number);
    if (c == nullptr || c->peer.empty()) return 1;
    const int sock = c->sock;
    while (!c->out.empty()) {
        std::string& m = c->out.front();
        while (c->out_sent < m.size()) {
            const size_t rest = m.size() - c->out_sent;
            const ssize_t n = host_sock_send(sock, m.data() + c->out_sent,
                                             std::min(rest, static_cast<size_t>(RFC_STAGING)));
            if (n > 0) {
                c->out_sent += static_cast<size_t>(n);
                c->out_bytes -= static_cast<size_t>(n);
                continue;
            }
            const int err = n == 0 ? EAGAIN : errno;
            const rfc_errc cls = rfc_error_class(err);
            if (cls == rfc_errc::interrupted) continue;
            if (cls == rfc_errc::would_block || cls == rfc_errc::no_buffers) {
                output_went(number);
                return 1;
            }
            // The loop goes on whatever this peer did; only a failed callback is said.
            const void* mark = estack_top();
            if (!write_failed(number, err) && estack_top_id(0) == RFC_E_CLOSE) {
                rfc_print_errors(rfc_global_limit(), mark);
            }
            while (estack_top() != nullptr && estack_top() != mark) estack_pop();
            return 1;
        }
        c->out.erase(c->out.begin());
        c->out_sent = 0;
        if (!c->out.empty()) c->out_deadline_ms = rfc_now_ms() + out_allowance_ms(c->out.front().size());
    }
    std::vector<std::string>().swap(c->out);
    c->out_bytes = 0;
    rfc_sock_set_wants_out(sock, false);
    output_went(number);
    return 1;
}

size_t rfc_output_queued(int number) {
    const rfc_conn* c = rfc_conn_at(number);
    return c != nullptr && !c->peer.empty() ? c->out_bytes : 0;
}

int read_addr(int sock, std::string* address) {
    addr_reader r;
    const int64_t deadline = rfc_now_ms() + kAddrDeadlineMs;
    for (;;) {
        const int64_t left = deadline - rfc_now_ms();
        host_pollfd p{sock, HOST_POLL_IN, 0};
        const int rc = left > 0 ? host_poll(&p, 1, static_cast<int>(left)) : 0;
        if (rc < 0) {
            if (errno == EINTR) continue;
            push_errno(__LINE__, RFC_E_SELECT, errno);
            estack_push(2, kSrc, __LINE__, 0, RFC_E_POLL, nullptr);
            return 0;
        }
        if (rc == 0) {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_PEER_ADDRESS, nullptr);
            return 0;
        }
        const int step = addr_step(r, sock, 0, rfc_global_limit());
        if (step == 0) continue;
        if (step == -2) return 0;
        if (step == -1) estack_print(0);
        if (step < 0) return 0;
        *address = addr_text(r);
        rfc_trace(" read tcp address message on %d: [%s]\n", sock, address->c_str());
        return 1;
    }
}

int rfc_write_address(int sock) {
    const std::string message = rfc_format_address_msg(rfc_get_own_address());
    rfc_trace(" writing [%s] via tcp on %d\n", message.c_str(), sock);
    size_t sent = 0;
    const int64_t deadline = rfc_now_ms() + kAddrDeadlineMs;
    while (sent < message.size()) {
        const ssize_t n = host_sock_send(sock, message.data() + sent, message.size() - sent);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        const int err = errno;
        const rfc_errc cls = rfc_error_class(err);
        if (cls == rfc_errc::interrupted) continue;
        const int64_t left = deadline - rfc_now_ms();
        if (cls == rfc_errc::would_block && left > 0) {
            host_pollfd p{sock, HOST_POLL_OUT, 0};
            host_poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
            continue;
        }
        push_errno(__LINE__, RFC_E_WRITE, err);
        return 0;
    }
    return 1;
}

int rfc_allow_replies(const char* address, long id) {
    if (g_spare_replies.empty()) {
        g_replies.emplace_front();
    } else {
        g_replies.splice(g_replies.begin(), g_spare_replies, g_spare_replies.begin());
    }
    reply_rec& r = g_replies.front();
    // A spare record mostly held the same address already (calls go to the same peers).
    const char* a = address != nullptr ? address : "";
    if (std::strcmp(r.address.c_str(), a) != 0) {
        r.address.assign(a);
        r.via = 0;
    }
    r.id = id;
    r.has = false;
    r.reply.clear();
    r.reserved = 0;
    r.further.reset();
    // The connection the reply comes over is read from now on whatever its budget or output say
    // (only a paused connection has anything to undo).
    const int number =
        rfc_detail::g_paused > 0 && address != nullptr && *address != '\0' ? rfc_conn_find(address) : 0;
    rfc_conn* c = rfc_conn_at(number);
    if (c != nullptr && !c->peer.empty()) {
        if (c->budget_wait) rfc_input_reserve(number, c->want_reserve, true);
        if (c->held_out) {
            c->held_out = false;
            rfc_conn_update_pause(number);
        }
    }
    return 1;
}

namespace {

// The record a reply to `id` from `sender` goes into (the older replies pushed down its chain), or
// null when nobody awaits it from there or too many are queued.
reply_rec* reply_slot(long id, const char* sender, int number = 0) {
    reply_rec* r = find_reply(id);
    if (r == nullptr) return nullptr;  // nobody awaits it
    const rfc_conn* c = number != 0 ? rfc_conn_at(number) : nullptr;
    if (!r->address.empty() && (c == nullptr || c->serial == 0 || r->via != number || r->via_serial != c->serial)) {
        if (!rfc_addrs_equal(r->address.c_str(), sender)) {
            rfc_trace(" dropped reply %ld from %s, awaited from %s\n", id, sender, r->address.c_str());
            return nullptr;
        }
        if (c != nullptr && c->peer.c_str() == sender) {
            r->via = number;
            r->via_serial = c->serial;
        }
    }
    if (r->has && rfc_count_replies(sender, id) >= kMaxQueued) {
        rfc_trace(" dropped reply %ld from %s: %d are queued\n", id, sender, kMaxQueued);
        return nullptr;
    }
    if (r->has) {
        auto older = std::make_unique<reply_rec>();
        older->address = r->address;
        older->id = id;
        older->has = true;
        older->reply.swap(r->reply);
        older->body_at = r->body_at;
        older->body_length = r->body_length;
        older->reserved = r->reserved;
        r->reserved = 0;
        older->further = std::move(r->further);
        r->further = std::move(older);
    }
    return r;
}

// Completes a record that has just received its reply's bytes.
void reply_saved(reply_rec* r, int length, int body_at, int body_length) {
    // The message's input budget stays with the kept reply.
    if (g_handling != nullptr) {
        r->reserved = g_handling->bytes;
        g_handling->bytes = 0;
    }
    const bool known = body_at >= 0 && body_length >= 0 && static_cast<int64_t>(body_at) + body_length < length;
    r->body_at = known ? body_at : -1;
    r->body_length = known ? body_length : -1;
    r->has = true;
}

// rfc_save_reply for a message the reader holds (its bytes and one NUL): the awaited record takes
// the buffer over, and `message` gets the record's old room.
void save_reply_taking(long id, const char* sender, rfc_bytes& message, int body_at, int body_length, int number) {
    reply_rec* r = reply_slot(id, sender, number);
    if (r == nullptr) return;
    r->reply.swap(message);
    message.clear();
    reply_saved(r, static_cast<int>(r->reply.size()) - 1, body_at, body_length);
}

// Takes the newest reply to an id (its bytes and one NUL) by handing its buffer to `give`.
template <class Give>
int take_reply(long id, int* body_at, int* body_length, Give give) {
    for (auto it = g_replies.begin(); it != g_replies.end(); ++it) {
        if (it->id != id) continue;
        if (!it->has) return 0;
        give(it->reply);
        // Taken: its bytes are the caller's now.
        if (it->reserved > 0) rfc_input_release(it->reserved);
        it->reserved = 0;
        if (body_at != nullptr) *body_at = it->body_at;
        if (body_length != nullptr) *body_length = it->body_length;
        if (it->further != nullptr) {
            std::unique_ptr<reply_rec> next = std::move(it->further);
            it->reply.swap(next->reply);
            it->body_at = next->body_at;
            it->body_length = next->body_length;
            it->reserved = next->reserved;
            next->reserved = 0;
            it->has = next->has;
            it->further = std::move(next->further);
        } else {
            drop_reply(it);
        }
        return 1;
    }
    return 0;
}

}  // namespace

int rfc_save_reply(long id, const char* sender, const char* message, int length, int body_at, int body_length) {
    reply_rec* r = reply_slot(id, sender);
    if (r == nullptr) return 1;
    r->reply.clear();
    append_bytes(r->reply, message, static_cast<size_t>(length));
    r->reply.push_back('\0');
    reply_saved(r, length, body_at, body_length);
    return 1;
}

int rfc_count_replies(const char* /*address*/, long id) {
    const reply_rec* r = find_reply(id);
    int n = 0;
    for (; r != nullptr && r->has; r = r->further.get()) ++n;
    return n;
}

int rfc_take_reply(const char* /*address*/, long id, std::string* reply, int* body_at, int* body_length) {
    return take_reply(id, body_at, body_length,
                      [&](rfc_bytes& kept) { reply->assign(kept.data(), kept.size() - 1); });
}

int rfc_take_reply(long id, rfc_bytes* reply, int* body_at, int* body_length) {
    return take_reply(id, body_at, body_length, [&](rfc_bytes& kept) { reply->swap(kept); });
}

int rfc_take_last_reply(long id, rfc_bytes* reply, int* body_at, int* body_length) {
    for (auto it = g_replies.begin(); it != g_replies.end(); ++it) {
        if (it->id != id) continue;
        int taken = 0;
        if (it->has) {
            reply->swap(it->reply);
            *body_at = it->body_at;
            *body_length = it->body_length;
            taken = 1;
        }
        // The record goes, with the older replies and the input budget they hold.
        drop_reply(it);
        return taken;
    }
    return 0;
}

int rfc_delete_replies(const char* /*address*/, long id) {
    for (auto it = g_replies.begin(); it != g_replies.end(); ++it) {
        if (it->id == id) {
            drop_reply(it);
            break;
        }
    }
    return 1;
}

int rfc_pending_add(int sock, host_ip4 ip, rfc_conn_fn fn, void* arg) {
    if (g_pending.size() >= kMaxPending) {
        if (rfc_peer_line("too many connections without an address")) {
            rfc_print_always("[%s] too many connections without an address, refusing one from %s\n",
                             rfc_get_own_address(), host_ip4_text(ip).c_str());
        }
        host_sock_close(sock);
        return 0;
    }
    pending_conn p{sock, ip, fn, arg, rfc_now_ms() + kAddrDeadlineMs, addr_reader{}};
    g_pending.push_back(std::move(p));
    rfc_watch_socket(sock);
    return 1;
}

int rfc_pending_count() { return static_cast<int>(g_pending.size()); }

int rfc_is_pending(int sock) { return pending_index(sock) < g_pending.size() ? 1 : 0; }

int rfc_pending_read(int sock) {
    const size_t i = pending_index(sock);
    if (i >= g_pending.size()) return 1;
    const void* mark = estack_top();
    const int step = addr_step(g_pending[i].reader, sock, 0, rfc_global_limit());
    if (step == 0) return 1;
    if (step < 0) {
        if (step != -2) rfc_print_errors(rfc_global_limit(), mark);
        pending_close(i);
        return 1;
    }
    const pending_conn p = std::move(g_pending[i]);
    g_pending.erase(g_pending.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string address = addr_text(p.reader);
    rfc_trace(" read tcp address message on %d: [%s]\n", sock, address.c_str());
    pending_register(sock, p.ip, p.fn, p.arg, address);
    return 1;
}

void rfc_pending_close_all() {
    while (!g_pending.empty()) pending_close(g_pending.size() - 1);
}

void rfc_reader_sweep(int64_t now_ms) {
    if (now_ms < g_next_sweep_ms) return;
    g_next_sweep_ms = now_ms + 1000;
    rfc_ratelimit_tick();
    for (size_t i = g_pending.size(); i-- > 0;) {
        if (now_ms >= g_pending[i].deadline_ms) {
            rfc_trace(" no address message on %d in time, closing it\n", g_pending[i].sock);
            pending_close(i);
        }
    }
    const int64_t now = rfc_mono_seconds();
    const bool others_wait = rfc_input_waiters() > 0;
    for (int number = 1; number <= rfc_conn_allocated(); ++number) {
        rfc_conn* c = rfc_conn_at(number);
        if (c->peer.empty()) continue;
        if (g_idle_limit_s > 0 && now_ms - c->last_active_ms > g_idle_limit_s * 1000 && idle_peer(number)) {
            if (rfc_peer_line("silent connection closed")) {
                rfc_print_always("[%s] connection of %s silent for %d seconds: closed\n", rfc_get_own_address(),
                                 c->peer.c_str(), static_cast<int>((now_ms - c->last_active_ms) / 1000));
            }
            const void* mark = estack_top();
            if (!rfc_close_connection(number)) rfc_print_errors(rfc_global_limit(), mark);
            continue;
        }
        if (others_wait && c->reserved > 0 && c->read_started_ms > 0 &&
            now_ms - c->read_started_ms > out_allowance_ms(static_cast<size_t>(c->reserved))) {
            // A large message that comes too slowly holds input budget that others wait for.
            if (rfc_peer_line("large message too slow")) {
                rfc_print_always("[%s] message of %lld bytes from %s not complete in %d seconds while others wait for "
                                 "the input budget: connection closed\n",
                                 rfc_get_own_address(), static_cast<long long>(c->reserved), c->peer.c_str(),
                                 static_cast<int>((now_ms - c->read_started_ms) / 1000));
            }
            const void* mark = estack_top();
            if (!rfc_close_connection(number)) rfc_print_errors(rfc_global_limit(), mark);
            continue;
        }
        if (!c->out.empty() && now_ms >= c->out_deadline_ms) {
            // The peer did not take a message in time: it is dropped, as a write that stays blocked.
            const void* mark = estack_top();
            const int sock = c->sock;
            if (rfc_ratelimit_allow(c->lines)) rfc_print_always("write would block to socket %d\n", sock);
            int ok = rfc_call_callback(c->peer.c_str(), c->cb, c->cb_arg, "dropped");
            const rfc_conn* still = rfc_conn_at(number);  // the callback may have grown the table
            if (still != nullptr && still->sock == sock && !still->peer.empty() && !rfc_close_connection(number)) ok = 0;
            if (!ok) rfc_print_errors(rfc_global_limit(), mark);
            continue;
        }
        if (c->expected <= 0 || now - c->last_input < g_stall_limit) continue;
        if (rfc_peer_line("pending read closed")) {
            rfc_print_always(" Warning!! -- Socket %d [%s] has pending read for %d seconds. Closing it.\n", c->sock,
                             c->peer.c_str(), static_cast<int>(now - c->last_input));
        }
        const void* mark = estack_top();
        if (!rfc_close_connection(number)) rfc_print_errors(rfc_global_limit(), mark);
    }
}

void rfc_set_idle_limit(int64_t seconds) { g_idle_limit_s = seconds; }
int64_t rfc_idle_limit() { return g_idle_limit_s; }

int rfc_make_room() {
    // The connection a peer has left idle the longest, those that never made a call nor answered
    // one first (a flood of silent connections never pushes out a client that works); else an
    // accepted socket that has said no address for a second.
    int oldest = 0;
    int64_t since = 0;
    bool silent = false;
    for (int number = 1; number <= rfc_conn_allocated(); ++number) {
        if (!idle_peer(number)) continue;
        const rfc_conn* c = rfc_conn_at(number);
        if (oldest != 0 && (silent && c->talked)) continue;
        if (oldest == 0 || (!c->talked && !silent) || c->last_active_ms < since) {
            oldest = number;
            since = c->last_active_ms;
            silent = !c->talked;
        }
    }
    if (oldest == 0) {
        if (g_pending.empty() || rfc_now_ms() - (g_pending.front().deadline_ms - kAddrDeadlineMs) < 1000) return 0;
        rfc_trace(" connection table full: closing a connection that said no address (%d)\n", g_pending.front().sock);
        pending_close(0);
        return 1;
    }
    rfc_conn* c = rfc_conn_at(oldest);
    if (rfc_peer_line("connection table full")) {
        rfc_print_always("[%s] connection table full (%d): closing the connection of %s, idle for %d seconds\n",
                         rfc_get_own_address(), rfc_conn_allocated(), c->peer.c_str(),
                         static_cast<int>((rfc_now_ms() - since) / 1000));
    }
    const void* mark = estack_top();
    if (!rfc_close_connection(oldest)) rfc_print_errors(rfc_global_limit(), mark);
    return 1;
}

int rfc_serving_conn() { return g_serving; }

rfc_ratelimit& rfc_serving_limit() {
    rfc_conn* c = rfc_conn_at(g_serving);
    return c != nullptr && !c->peer.empty() ? c->lines : rfc_global_limit();
}

namespace testhooks {
void rfcio_set_stall_limit(int seconds) { g_stall_limit = seconds; }
void rfcio_set_reply_deadline(int64_t ms, int64_t ms_per_mib) {
    g_reply_deadline_ms = ms > 0 ? ms : kReplyDeadlineMs;
    g_reply_ms_per_mib = ms > 0 ? ms_per_mib : 1000;
}
void rfcio_reset() {
    g_stall_limit = 900;
    g_idle_limit_s = 8 * 3600;
    g_reply_deadline_ms = kReplyDeadlineMs;
    g_reply_ms_per_mib = 1000;
    g_msg_counter = 0;
    g_serving = 0;
    g_next_sweep_ms = 0;
    g_served = 0;
    g_gate = nullptr;
    g_held.clear();
    rfc_detail::g_held_count = 0;
    g_buffered.clear();
    for (const pending_conn& p : g_pending) host_sock_close(p.sock);
    g_pending.clear();
    g_replies.clear();
    g_spare_replies.clear();
    g_addrtbl.clear();
    g_addr_order.clear();
}
}  // namespace testhooks
