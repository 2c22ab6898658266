// Sending: formatting a message and routing it (over the address's connection, else by datagram),
// writing it at once as far as the socket takes it and queueing the rest, written as the socket
// accepts it within a deadline; the message counter and the destinations of datagrams.
#include "rfc/rfcio_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>

#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "rfc/rfcpeer.h"
#include "runtime/estack.h"

using namespace rfc_io;

namespace rfc_io {

int64_t g_reply_deadline_ms = kReplyDeadlineMs;
int64_t g_reply_ms_per_mib = 1000;

}  // namespace rfc_io

namespace {

const char kSrc[] = "src/rfc/rfcoutput.cpp";

void push_errno(int line, int msgno, int err) { rfc_io::push_errno_at(kSrc, line, msgno, err); }

int32_t g_msg_counter = 0;

std::unordered_map<std::string, udp_dest> g_addrtbl;  // Rfc_addrtbl
std::deque<std::string> g_addr_order;                 // oldest first

}  // namespace

namespace rfc_io {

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

bool udp_dest_of(const std::string& address, udp_dest* out) {
    const auto it = g_addrtbl.find(address);
    if (it == g_addrtbl.end()) return false;
    *out = it->second;
    return true;
}

// How long a queued message may take to go out: the deadline, plus a second per MiB of it.
int64_t out_allowance_ms(size_t bytes) {
    return g_reply_deadline_ms + static_cast<int64_t>(bytes >> 20) * g_reply_ms_per_mib;
}

void output_sweep(int64_t now_ms) {
    for (int number = 1; number <= rfc_conn_allocated(); ++number) {
        const rfc_conn* c = rfc_conn_at(number);
        if (c->peer.empty() || c->out.empty() || now_ms < c->out_deadline_ms) continue;
        // The peer did not take a message in time: it is dropped, as a write that stays blocked.
        const void* mark = estack_top();
        const int sock = c->sock;
        if (rfc_ratelimit_allow(rfc_conn_at(number)->lines)) rfc_print_always("write would block to socket %d\n", sock);
        int ok = rfc_call_callback(c->peer.c_str(), c->cb, c->cb_arg, "dropped");
        const rfc_conn* still = rfc_conn_at(number);  // the callback may have grown the table
        if (still != nullptr && still->sock == sock && !still->peer.empty() && !rfc_close_connection(number)) ok = 0;
        if (!ok) rfc_print_errors(rfc_global_limit(), mark);
    }
}

}  // namespace rfc_io

namespace {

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

}  // namespace

long rfc_next_msg_id() {
    g_msg_counter = g_msg_counter == INT32_MAX ? 1 : g_msg_counter + 1;
    return g_msg_counter;
}
long rfc_last_msg_id() { return g_msg_counter; }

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

namespace rfc_io {

void reset_output() {
    g_reply_deadline_ms = kReplyDeadlineMs;
    g_reply_ms_per_mib = 1000;
    g_msg_counter = 0;
    g_addrtbl.clear();
    g_addr_order.clear();
}

}  // namespace rfc_io

namespace testhooks {
void rfcio_set_reply_deadline(int64_t ms, int64_t ms_per_mib) {
    g_reply_deadline_ms = ms > 0 ? ms : kReplyDeadlineMs;
    g_reply_ms_per_mib = ms > 0 ? ms_per_mib : 1000;
}
}  // namespace testhooks
