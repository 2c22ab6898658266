// The address message that opens a TCP connection (read with a deadline, written whole), accepted
// sockets that are still reading it, registering them in the connection table (whether a newcomer
// may take a place is rfcpeer's rule), and making room when the table is full.
#include "rfc/rfcio_impl.h"

#include <cerrno>
#include <cstring>

#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "rfc/rfcpeer.h"
#include "runtime/estack.h"

using namespace rfc_io;

namespace rfc_io {

// Accepted sockets whose address message is still incomplete, in the order they were accepted.
// rfc_pending_add appends at the back with the same deadline span for each, so the front is the
// one waiting longest; rfc_make_room relies on that. Entries are erased by index, so an index
// found earlier no longer holds after a close.
std::vector<pending_conn> g_pending;

}  // namespace rfc_io

namespace {

const char kSrc[] = "src/rfc/rfchandshake.cpp";

void push_errno(int line, int msgno, int err) { rfc_io::push_errno_at(kSrc, line, msgno, err); }

// Reads an address message: 1 complete (the text in buf after the header), 0 more to come, -1 bad
// (6506 stacked), -2 peer gone, -3 read error (6540 stacked).
int addr_step(addr_reader& r, int sock, int mode, rfc_ratelimit& lines) {
    // Two passes at most: the header first, then, once need has grown, the address. A peer that
    // sends both at once is therefore handled in one call, with no second wait for the socket.
    for (;;) {
        const int have = static_cast<int>(r.buf.size());
        if (have < r.need) {
            // Asks only for the bytes still missing, so nothing behind the address is taken from
            // the socket; those bytes belong to the connection's later messages.
            const int got = recv_append(sock, r.buf, r.need - have, mode, &r.retries, lines, "Unknown");
            if (got == -2) return -2;
            if (got < 0) {
                estack_push(2, kSrc, __LINE__, 0, RFC_E_RECV_WHILE,
                            r.need == RFC_ADDR_HEADER_SIZE ? "reading rfc_address header" : "reading rfc_address",
                            nullptr);
                return -3;
            }
            // A short read keeps what has come in r. The caller must pass the same reader again
            // when the socket is next readable.
            if (static_cast<int>(r.buf.size()) < r.need) return 0;
        }
        if (r.need == RFC_ADDR_HEADER_SIZE) {
            const char* p = r.buf.data();
            // The header is the 13-character tag, eight decimal digits and a semicolon at index
            // 21: "!RFC_ADDRESS!00000025;" announces 25 address bytes.
            const bool ok = std::memcmp(p, "!RFC_ADDRESS!", 13) == 0 && all_digits(p + 13, 8) && p[21] == ';';
            const int length = ok ? digits_value(p + 13, 8) : 0;
            // The length is checked before need grows, so the peer's number cannot make the buffer
            // larger than header plus RFC_MAX_ADDRESS. A length of 0 must be refused as well: need
            // would stay at the header size and the loop would take the same bytes for a header
            // again.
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

// Meaningful only after addr_step has returned 1; before that, need may cover just the header or
// bytes that have not arrived.
std::string addr_text(const addr_reader& r) {
    return std::string(r.buf.data() + RFC_ADDR_HEADER_SIZE, static_cast<size_t>(r.need - RFC_ADDR_HEADER_SIZE));
}

}  // namespace

namespace rfc_io {

// The watch goes before the close, because the system may give the descriptor's number to the next
// socket opened. Removing the entry frees a pending place, hence the resumed accepting at the end.
void pending_close(size_t i) {
    const int sock = g_pending[i].sock;
    rfc_unwatch_socket(sock);
    host_sock_close(sock);
    g_pending.erase(g_pending.begin() + static_cast<std::ptrdiff_t>(i));
    rfc_accept_resume();
}

}  // namespace rfc_io

namespace {

// Gives the list's size when the socket is not pending, so callers compare the result with size()
// before they use it.
size_t pending_index(int sock) {
    for (size_t i = 0; i < g_pending.size(); ++i) {
        if (g_pending[i].sock == sock) return i;
    }
    return g_pending.size();
}

// Registers an accepted socket whose address message is complete.
void pending_register(int sock, host_ip4 ip, rfc_conn_fn fn, void* arg, const std::string& address) {
    const void* mark = estack_top();
    // A peer takes the place of a registered connection (whoever made it) only where the registered
    // address and its own both stand for its IP: what the newcomer announces alone proves nothing,
    // as it may list its own IP beside the server's name or one of its IPs.
    const rfc_conn* holder = rfc_conn_at(rfc_conn_find(address.c_str()));
    if (holder != nullptr && !rfc_peer_may_take_place(holder->peer.c_str(), address.c_str(), ip)) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_CONNECTED, address.c_str(), nullptr);
        rfc_print_errors(rfc_global_limit(), mark);
        rfc_unwatch_socket(sock);
        host_sock_close(sock);
        rfc_accept_resume();
        return;
    }
    // A full table is first asked to grow. The test below looks at the counts again, so after a
    // failed growth rfc_new_conn is not tried and the socket is refused with the reason already
    // stacked.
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
    // The record is looked up anew and must hold this very socket, so that the flags cannot land
    // on another connection found under an equal address. They are set before the callback runs.
    if (rfc_conn* c = rfc_conn_at(rfc_conn_find(address.c_str())); c != nullptr && c->sock == sock) {
        c->accepted = true;
        c->peer_ip = ip;
        c->peer_ip_named = rfc_peer_stands_for(address.c_str(), ip);
    }
    // From here the connection has a record, so a callback that refuses it is answered by freeing
    // that record, not by the unwatch and close of the earlier refusals.
    if (!rfc_call_callback(address.c_str(), fn, arg, "connected")) {
        free_conn(address.c_str());
        rfc_print_errors(rfc_global_limit(), mark);
        return;
    }
    rfc_trace(" accepting connection on %d from %s\n", sock, address.c_str());
}

}  // namespace

int read_addr(int sock, std::string* address) {
    addr_reader r;
    // One deadline covers the whole message. The time left is worked out again on each pass, so a
    // peer that sends a byte now and then gains no extra time.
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
        // Only a malformed message is printed here. A read error stays on the stack for the
        // caller, and a peer that has gone leaves just the result 0.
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
    // A send may take only part of the message; sent marks where the next one goes on. The
    // deadline is looked at only when a send fails.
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
            // The poll's result is not needed, as the next send shows whether there is room. Each
            // wait is cut to a second at most, or to the time left when that is shorter.
            host_poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
            continue;
        }
        push_errno(__LINE__, RFC_E_WRITE, err);
        return 0;
    }
    return 1;
}

// Takes over the socket: when the list is full it is closed here and 0 is returned, so the caller
// must not use it after that.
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
    // A socket that is no longer pending, for instance closed earlier in the same round, is no
    // error.
    if (i >= g_pending.size()) return 1;
    const void* mark = estack_top();
    const int step = addr_step(g_pending[i].reader, sock, 0, rfc_global_limit());
    if (step == 0) return 1;
    if (step < 0) {
        if (step != -2) rfc_print_errors(rfc_global_limit(), mark);
        pending_close(i);
        return 1;
    }
    // The entry leaves the list before registration, since the callback run there may itself
    // change the list and make the index wrong. The watch is kept; pending_register ends it where
    // it refuses the socket.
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

// Gives 1 when a connection was chosen and closed, 0 when nothing could be given up. A null reason
// means that the connection table is full; otherwise the text names the shortage.
int rfc_make_room(const char* reason) {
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
        // Say connection 1 has talked and is idle since 100, while 2 and 3 never talked and are
        // idle since 500 and 300. 1 is taken first, 2 replaces it for being silent, and 3 replaces
        // 2 for being older; a later one that has talked is passed over, however old.
        if (oldest == 0 || (!c->talked && !silent) || c->last_active_ms < since) {
            oldest = number;
            since = c->last_active_ms;
            silent = !c->talked;
        }
    }
    if (oldest == 0) {
        // Deadline less span is the moment the socket was added. If the front is younger than a
        // second, so are the rest, and none is closed.
        if (g_pending.empty() || rfc_now_ms() - (g_pending.front().deadline_ms - kAddrDeadlineMs) < 1000) return 0;
        rfc_trace(" %s: closing a connection that said no address (%d)\n",
                  reason != nullptr ? "out of descriptors" : "connection table full", g_pending.front().sock);
        pending_close(0);
        return 1;
    }
    rfc_conn* c = rfc_conn_at(oldest);
    if (reason == nullptr && rfc_peer_line("connection table full")) {
        rfc_print_always("[%s] connection table full (%d): closing the connection of %s, idle for %d seconds\n",
                         rfc_get_own_address(), rfc_conn_allocated(), c->peer.c_str(),
                         static_cast<int>((rfc_now_ms() - since) / 1000));
    } else if (reason != nullptr && rfc_peer_line("out of descriptors")) {
        rfc_print_always("[%s] %s: closing the connection of %s, idle for %d seconds\n", rfc_get_own_address(), reason,
                         c->peer.c_str(), static_cast<int>((rfc_now_ms() - since) / 1000));
    }
    const void* mark = estack_top();
    if (!rfc_close_connection(oldest)) rfc_print_errors(rfc_global_limit(), mark);
    return 1;
}

namespace {
int64_t g_idle_limit_s = 8 * 3600;  // seconds a peer's connection may stay silent (0: for ever)
}  // namespace

void rfc_set_idle_limit(int64_t seconds) { g_idle_limit_s = seconds; }
int64_t rfc_idle_limit() { return g_idle_limit_s; }

namespace rfc_io {

void idle_sweep(int64_t now_ms) {
    if (g_idle_limit_s <= 0) return;
    for (int number = 1; number <= rfc_conn_allocated(); ++number) {
        const rfc_conn* c = rfc_conn_at(number);
        // A free slot has an empty peer. The silence must exceed the limit, which is in seconds
        // while the times are in milliseconds: the default of 28800 allows 28,800,000 ms.
        if (c->peer.empty() || now_ms - c->last_active_ms <= g_idle_limit_s * 1000 || !idle_peer(number)) continue;
        if (rfc_peer_line("silent connection closed")) {
            rfc_print_always("[%s] connection of %s silent for %d seconds: closed\n", rfc_get_own_address(),
                             c->peer.c_str(), static_cast<int>((now_ms - c->last_active_ms) / 1000));
        }
        const void* mark = estack_top();
        if (!rfc_close_connection(number)) rfc_print_errors(rfc_global_limit(), mark);
    }
}

void reset_handshake() {
    // The same value as the variable's initial one; change both together.
    g_idle_limit_s = 8 * 3600;
    for (const pending_conn& p : g_pending) host_sock_close(p.sock);
    g_pending.clear();
}

}  // namespace rfc_io
