// Reading connections: the incremental reader of each connection (a message in any number of
// pieces, several in one receive), asking the input budget (rfcbudget.cpp) for messages larger
// than a reader holds freely, the datagram reader, and the sweep of the deadlines (silent and
// stalled peers, slow large messages, output not taken).
#include "rfc/rfcio_impl.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "runtime/estack.h"

using namespace rfc_io;

namespace rfc_detail {
std::vector<int> g_buffered;
}  // namespace rfc_detail

namespace rfc_io {

int g_stall_limit = 900;  // seconds without progress of a message in pieces
int g_last_err = 0;  // errno of the last failed receive
char g_stage[RFC_STAGING];
handled_input* g_handling = nullptr;

void push_errno_at(const char* src, int line, int msgno, int err) {
    const std::string e = std::to_string(err);
    estack_push(2, src, line, 0, msgno, e.c_str(), nullptr);
}


}  // namespace rfc_io

namespace {

const char kSrc[] = "src/rfc/rfcinput.cpp";

void push_errno(int line, int msgno, int err) { rfc_io::push_errno_at(kSrc, line, msgno, err); }

int64_t g_next_sweep_ms = 0;

rfc_scratch<rfc_bytes>::pool g_messages;  // the message being handled

const char* conn_name(int number) {
    const rfc_conn* c = rfc_conn_at(number);
    return c != nullptr && !c->peer.empty() ? c->peer.c_str() : "Unknown";
}

}  // namespace

namespace rfc_io {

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
}  // namespace rfc_io

namespace {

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

}  // namespace

namespace rfc_io {

// A connection that may be closed for the sake of others: one a peer made (not this process), with
// nothing under way: no request of it served, no call awaiting its reply, no message of it in
// pieces or held, no output waiting.
bool idle_peer(int number) {
    const rfc_conn* c = rfc_conn_at(number);
    return c != nullptr && !c->peer.empty() && c->accepted && c->serving == 0 && c->out.empty() &&
           c->partial.size() == c->head && c->reserved == 0 && !c->budget_wait && !awaited(number);
}

}  // namespace rfc_io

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
    if (got > 0 && c->reserved > 0) c->budget_got += got;  // the reserved message moves on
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
        c->budget_got = 0;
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
    idle_sweep(now_ms);
    rfc_budget_sweep(now_ms);
    output_sweep(now_ms);
    // A message in pieces that makes no progress for the stall limit.
    const int64_t now = rfc_mono_seconds();
    for (int number = 1; number <= rfc_conn_allocated(); ++number) {
        rfc_conn* c = rfc_conn_at(number);
        if (c->peer.empty()) continue;
        if (c->expected <= 0 || now - c->last_input < g_stall_limit) continue;
        if (rfc_peer_line("pending read closed")) {
            rfc_print_always(" Warning!! -- Socket %d [%s] has pending read for %d seconds. Closing it.\n", c->sock,
                             c->peer.c_str(), static_cast<int>(now - c->last_input));
        }
        const void* mark = estack_top();
        if (!rfc_close_connection(number)) rfc_print_errors(rfc_global_limit(), mark);
    }
}


namespace rfc_io {

void reset_input() {
    g_stall_limit = 900;
    g_next_sweep_ms = 0;
    g_buffered.clear();
}

}  // namespace rfc_io

namespace testhooks {
void rfcio_set_stall_limit(int seconds) { g_stall_limit = seconds; }
}  // namespace testhooks
