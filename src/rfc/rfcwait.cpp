// The event loop of the remote-call layer (see rfcwait.h).
#include "rfc/rfcwait.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "host/hostsock.h"
#include "rfc/rfc.h"
#include "rfc/rfcconn.h"
#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "rfc/rfcio.h"
#include "rfc/rfcsock.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"

namespace {

const char kSrc[] = "src/rfc/rfcwait.cpp";

constexpr int kMsgText = 4301;
constexpr int64_t kKeepAliveSeconds = 300;
constexpr int64_t kPingAgeSeconds = 900;

int g_poll_while_waiting = 0;
unsigned (*g_call_counter)() = nullptr;
rfc_eventfunc_fn g_eventfunc = nullptr;
rfc_idle_fn g_idle_fn = nullptr;
void* g_idle_arg = nullptr;
int64_t g_last_keepalive = 0;  // monotonic seconds; 0: the first pass runs it
bool g_accepted_last = false;  // the last pass that found sockets ready accepted

// Memory freed by the work of a request stays with the process for the next one (the contexts keep
// small blocks, the heap its free pages), which is what a busy loop wants; an engine whose loop
// has then waited a second with nothing to do gives it back (mtx_give_back), once after each spell
// of work. The quiet time is the sum of the timeouts of the passes that found nothing ready since
// the last that did (such a pass waited its whole timeout): no clock is read for it.
constexpr int kQuietMsBeforeGivingBack = 1000;
bool g_worked = false;  // sockets were found ready since memory was last given back
int g_quiet_ms = 0;     // the time the loop waited with nothing ready, since sockets were last ready

// Called after each pass of the outermost wait with what the pass waited and whether it found
// anything ready.
inline void note_pass(bool any_ready, int waited_ms) {
    if (any_ready) {
        g_worked = true;
        g_quiet_ms = 0;
        return;
    }
    if (!g_worked) return;
    g_quiet_ms += waited_ms;
    if (g_quiet_ms < kQuietMsBeforeGivingBack) return;
    g_worked = false;
    g_quiet_ms = 0;
    mtx_give_back();
}

// Polls the watched sockets: 1 with the ones ready to be read (or failed) in `ready` and the ones
// whose queued output the socket now takes in `writable`, both in watched order; or 0 after 6546.
// `start_ms`: the monotonic clock as the caller read it a moment ago (the clock is read again only
// when a signal cuts the wait short).
[[gnu::always_inline]] inline int poll_for_events(std::vector<int>& ready, std::vector<int>& writable, int ms,
                                                  int64_t start_ms) {
    // Made again only when the watched set or what its sockets are polled for changed (the poll
    // writes every entry's revents).
    static std::vector<host_pollfd> fds;
    static uint64_t made = 0;
    if (made != rfc_detail::g_watch_gen) {
        const std::vector<int>& watched = rfc_watched_sockets();
        fds.resize(watched.size());
        for (size_t i = 0; i < watched.size(); ++i) fds[i] = host_pollfd{watched[i], rfc_poll_events(watched[i]), 0};
        made = rfc_detail::g_watch_gen;
    }
    ready.clear();
    writable.clear();
    const int64_t deadline = start_ms + ms;
    for (int64_t now = start_ms;; now = rfc_now_ms()) {
        const int64_t left = std::max<int64_t>(0, deadline - now);
        const int n = host_poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left, ms)));
        if (n >= 0) break;
        if (errno != EINTR) {
            const std::string e = std::to_string(errno);
            estack_push(2, kSrc, __LINE__, 0, RFC_E_SELECT, e.c_str(), nullptr);
            return 0;
        }
        if (left == 0) return 1;  // interrupted with no time left: nothing ready
    }
    for (const host_pollfd& p : fds) {
        if (p.revents == 0) continue;
        if ((p.events & HOST_POLL_OUT) != 0 && (p.revents & (HOST_POLL_OUT | HOST_POLL_FAULT)) != 0) {
            writable.push_back(p.fd);
        }
        if ((p.revents & ~HOST_POLL_OUT) != 0) ready.push_back(p.fd);
    }
    return 1;
}

// Writes the queued output of the connections whose sockets take it now.
void flush_writable(const std::vector<int>& writable) {
    for (int sock : writable) {
        const int number = rfc_conn_of_socket(sock);
        if (number != 0) rfc_flush_output(number);
    }
}

// The sockets one pass found ready, kept with their room per nesting level of waits.
struct ready_lists {
    std::vector<int> read;
    std::vector<int> write;
    void clear() {
        read.clear();
        write.clear();
    }
    size_t capacity() const { return (read.capacity() + write.capacity()) * sizeof(int); }
    void swap(ready_lists& other) {
        read.swap(other.read);
        write.swap(other.write);
    }
};

bool contains(const std::vector<int>& v, int sock) {
    if (sock < 0) return false;
    for (int s : v) {
        if (s == sock) return true;
    }
    return false;
}

// `not_own`: the caller knows that the address is not this process's own.
int wait_impl(bool any, const char* address, int id, int timeout, bool not_own = false) {
    if (timeout < RFC_WAIT_ANY_TAVRIN) {
        estack_push(2, kSrc, __LINE__, 0, kMsgText, "rfc_wait: time-out below -2", nullptr);
        return 0;
    }
    // A wait for a connected peer's reply ends when that peer goes. The address is the caller's
    // and stays valid while it waits.
    const int depends_on =
        !any && address != nullptr && (not_own || !rfc_is_own_address(address)) ? rfc_conn_find(address) : 0;
    const bool depends = depends_on != 0;
    // The record it waits on, known by its serial: while that connection stays, the peer is there.
    const rfc_conn* const awaited_conn = rfc_conn_at(depends_on);
    const uint64_t awaited_serial = awaited_conn != nullptr ? awaited_conn->serial : 0;
    const auto still_connected = [&] {
        const rfc_conn* c = rfc_conn_at(depends_on);
        return (c != nullptr && c->serial == awaited_serial && !c->peer.empty()) || rfc_connected(address);
    };
    const char* const awaited = address != nullptr && !any ? address : "";
    // The clock as last read, and whether nothing has run since (a pass then needs no new reading).
    int64_t clock_ms = rfc_now_ms();
    bool clock_fresh = true;
    const int64_t start = clock_ms / 1000;
    int64_t now = start;
    const bool plain = !any && address == nullptr && id == 0 && timeout == 0;
    if (plain && rfc_timeout_set()) rfc_set_last_activity(static_cast<time_t>(rfc_now()));
    const unsigned calls = g_call_counter != nullptr ? g_call_counter() : 0;
    const auto calls_changed = [&] {
        return timeout == RFC_WAIT_ANY_TAVRIN && g_call_counter != nullptr && g_call_counter() != calls;
    };
    const auto arrived = [&] { return id != 0 && rfc_count_replies(awaited, id) > 0; };
    // The ready list of this nesting level of waits, kept with its room for the next wait (every
    // remote call waits once).
    static rfc_scratch<ready_lists>::pool lists;
    rfc_scratch<ready_lists> held(lists);
    std::vector<int>& ready = (*held).read;
    std::vector<int>& writable = (*held).write;

    for (;;) {
        if (timeout > 0 && now - start >= timeout) break;
        if (calls_changed()) break;
        if (g_last_keepalive == 0 || now - g_last_keepalive > kKeepAliveSeconds) {
            g_last_keepalive = now;
            clock_fresh = false;
            if (!rfc_ping_pass()) return 0;
            if (arrived()) return 1;
        }
        if (plain && rfc_timeout_set()) {
            clock_fresh = false;
            if (!rfc_check_idle(rfc_now())) return 0;
        }
        if (rfc_poll_hook_fn hook = rfc_get_poll_hook()) {
            clock_fresh = false;
            hook();
        }
        if (calls_changed()) break;
        int ms = timeout == -1 ? 0 : timeout == RFC_WAIT_ANY_TAVRIN ? 10 : 1000;
        if (g_eventfunc != nullptr) {
            clock_fresh = false;
            const std::vector<int>& w = rfc_watched_sockets();
            if (!g_eventfunc(w.data(), static_cast<int>(w.size()))) {
                estack_push(2, kSrc, __LINE__, 0, RFC_E_EVENTFUNC, nullptr);
                return 0;
            }
            ms = 10;
        }
        // Requests kept while an operation waited inside its transaction are served once it has
        // ended, before anything new is read.
        if (rfc_detail::g_held_count > 0 && !rfc_requests_held()) {
            clock_fresh = false;
            rfc_serve_held();
            if (arrived()) return 1;
        }
        const int64_t pass_ms = clock_fresh ? clock_ms : rfc_now_ms();
        clock_fresh = false;
        rfc_detail::g_pass_ms = pass_ms;
        rfc_reader_sweep(pass_ms);
        // Messages already held need no waiting.
        if (rfc_maybe_buffered() && rfc_buffered_count() > 0) ms = 0;
        if (!poll_for_events(ready, writable, ms, pass_ms)) {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_POLL, nullptr);
            return 0;
        }
        if (!writable.empty()) flush_writable(writable);
        if (rfc_maybe_buffered()) rfc_buffered_sockets(ready);
        const bool any_ready = !ready.empty() || !writable.empty();
        if (rfc_detail::g_wait_depth == 1) note_pass(any_ready, ms);
        if (ready.size() == 1 && ready[0] != rfc_listen_sock() && ready[0] != rfc_udp_sock()) {
            // One connection ready, the common case: nothing to accept, no datagram.
            g_accepted_last = false;
            if (!rfc_read_ready(ready)) return 0;
        } else if (any_ready) {
            const int listen = rfc_listen_sock();
            // An accept has the pass to itself; connections are read in the next one. While peers
            // queue to be accepted, passes alternate (an accept, then the reads), so that a crowd
            // at the door does not keep the connections inside unread.
            const bool accept_now = rfc_listening() && contains(ready, listen) &&
                                    (!g_accepted_last || ready.size() == 1 + (contains(ready, rfc_udp_sock()) ? 1 : 0));
            g_accepted_last = accept_now;
            if (accept_now) {
                rfc_trace_plain("real accept %d \n", listen);
                if (!rfc_accept()) {
                    estack_push(2, kSrc, __LINE__, 0, RFC_E_ACCEPT_FAILED, nullptr);
                    return 0;
                }
            } else {
                const int udp = rfc_udp_sock();
                if (contains(ready, udp)) {
                    rfc_trace_plain("process udp message\n");
                    if (!rfc_read_udp(udp)) return 0;
                    // The handler may have served other sockets meanwhile.
                    if (!poll_for_events(ready, writable, 0, rfc_now_ms())) {
                        estack_push(2, kSrc, __LINE__, 0, RFC_E_POLL, nullptr);
                        return 0;
                    }
                    flush_writable(writable);
                    rfc_buffered_sockets(ready);
                }
                ready.erase(std::remove_if(ready.begin(), ready.end(),
                                           [&](int s) { return s == listen || s == udp; }),
                            ready.end());
                if (!ready.empty() && !rfc_read_ready(ready)) return 0;
            }
        }
        if (arrived()) return 1;
        if (timeout == -1 && !any_ready) break;
        // A reply cannot come over a connection that is gone: a call with a time-out learns it as
        // soon as one without does, instead of waiting out its time.
        if (depends && timeout >= 0 && !still_connected()) {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_LOST_PEER, nullptr);
            return 0;
        }
        if (any && any_ready) return 1;
        if (timeout > 0 || timeout == RFC_WAIT_ANY_TAVRIN) {
            clock_ms = rfc_now_ms();
            clock_fresh = true;
            now = clock_ms / 1000;
        } else {
            now = pass_ms / 1000;  // only the keep-alive asks: the pass's time will do
        }
        if (timeout == RFC_WAIT_ANY_TAVRIN && now - start > 10) break;
    }
    if (arrived()) return 1;
    if (timeout < 1) return 0;
    return now - start >= timeout ? 1 : 0;
}

// While the loop turns, an allocation the heap refuses fails at once: waiting there for memory to
// come back would stop every peer's service.
// The depth of waits tells rfc_stamp_ms that a pass's time stands.
struct fail_fast_scope {
    fail_fast_scope() {
        mtx_oom_fail_fast_begin();
        ++rfc_detail::g_wait_depth;
    }
    ~fail_fast_scope() {
        --rfc_detail::g_wait_depth;
        mtx_oom_fail_fast_end();
    }
    fail_fast_scope(const fail_fast_scope&) = delete;
    fail_fast_scope& operator=(const fail_fast_scope&) = delete;
};

}  // namespace

int rfc_wait(const char* address, int id, int timeout) {
    const fail_fast_scope scope;
    return wait_impl(false, address, id, timeout);
}
int rfc_wait_reply(const char* address, int id, int timeout) {
    const fail_fast_scope scope;
    return wait_impl(false, address, id, timeout, true);
}
int rfc_wait(rfc_wait_any_address_t, int id, int timeout) {
    const fail_fast_scope scope;
    return wait_impl(true, nullptr, id, timeout);
}

int rfc_ping_pass() {
    const int64_t now = rfc_mono_seconds();
    int seen = 0;
    const int live = rfc_conn_live();
    for (int number = 1; number <= rfc_conn_allocated() && seen < live; ++number) {
        rfc_conn* c = rfc_conn_at(number);
        if (c->peer.empty()) continue;
        ++seen;
        if (now - c->last_ping <= kPingAgeSeconds) continue;
        if (!rfc_conn_registered(number)) {
            const void* mark = estack_top();
            estack_push(2, kSrc, __LINE__, 0, RFC_E_NOT_CONNECTED, c->peer.c_str(), nullptr);
            rfc_print_errors(rfc_global_limit(), mark);
            rfc_conn_discard(number);
            continue;
        }
        if (c->expected > 0 && now - c->last_input > kPingAgeSeconds && rfc_ratelimit_allow(c->lines)) {
            rfc_print_always(" Warning!! -- Socket %d [%s] has pending read for %d seconds. Please check the client!\n",
                             c->sock, c->peer.c_str(), static_cast<int>(now - c->last_input));
        }
        c->last_ping = now;
        const std::string to = c->peer;
        // A ping is no activity of the connection (an idle one stays idle).
        const int64_t active = c->last_active_ms;
        const uint64_t serial = c->serial;
        const void* mark = estack_top();
        if (!rfc_send_msg(to.c_str(), "", 0, "ping", "rfc", nullptr, 0, 0, 1)) {
            // One peer that cannot be pinged is that peer's loss, not the loop's.
            estack_push(2, kSrc, __LINE__, 0, RFC_E_SEND_MSG, nullptr);
            rfc_print_errors(rfc_global_limit(), mark);
        }
        if (rfc_conn* again = rfc_conn_at(number); again != nullptr && again->serial == serial) {
            again->last_active_ms = active;
        }
    }
    return 1;
}

int rfc_check_idle(int64_t now) {
    const int64_t idle = now - static_cast<int64_t>(rfc_get_last_activity());
    const int interval = rfc_get_timeout();
    if (idle <= interval) return 1;
    const std::string a = std::to_string(interval / 60);
    const std::string b = std::to_string(idle / 60);
    return rfc_call_callback(a.c_str(), g_idle_fn, g_idle_arg, b.c_str());
}

int rfc_select(int sock, int* ready, int ms, int mode) {
    host_pollfd p{sock, mode == 0 ? HOST_POLL_IN : HOST_POLL_OUT, 0};
    const int64_t deadline = rfc_now_ms() + ms;
    for (;;) {
        const int64_t left = std::max<int64_t>(0, deadline - rfc_now_ms());
        const int n = host_poll(&p, 1, static_cast<int>(std::min<int64_t>(left, ms)));
        if (n >= 0) {
            *ready = n > 0 ? 1 : 0;
            return 1;
        }
        if (errno != EINTR) {
            const std::string e = std::to_string(errno);
            estack_push(2, kSrc, __LINE__, 0, RFC_E_SELECT, e.c_str(), nullptr);
            return 0;
        }
        if (left == 0) {
            *ready = 0;
            return 1;
        }
    }
}

int rfc_set_eventfunc(rfc_eventfunc_fn fn) {
    g_eventfunc = fn;
    return 1;
}

void rfc_set_timestamp(rfc_idle_fn fn, void* arg, int interval) {
    g_idle_fn = fn;
    g_idle_arg = arg;
    rfc_set_timeout(interval);
    rfc_set_last_activity(static_cast<time_t>(rfc_now()));
}

void rfc_unset_timestamp() { rfc_set_timeout(0); }

int rfc_poll_while_waiting() { return g_poll_while_waiting; }
void rfc_set_poll_while_waiting(int flag) { g_poll_while_waiting = flag; }
void rfc_set_call_counter(unsigned (*counter)()) { g_call_counter = counter; }

namespace testhooks {
void rfcwait_reset() {
    g_poll_while_waiting = 0;
    g_call_counter = nullptr;
    g_eventfunc = nullptr;
    g_idle_fn = nullptr;
    g_idle_arg = nullptr;
    g_last_keepalive = 0;
    g_accepted_last = false;
    g_worked = false;
    g_quiet_ms = 0;
}
}  // namespace testhooks
