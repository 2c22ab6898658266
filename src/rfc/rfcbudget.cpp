// The input budget (see rfcbudget.h): granted, queued, timed and given back here.
#include "rfc/rfcbudget.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "rfc/rfcio_impl.h"
#include "runtime/estack.h"

using namespace rfc_io;

namespace {

const char kSrc[] = "src/rfc/rfcbudget.cpp";

// How long a granted reservation may take to get going before its rate is judged, and how long a
// waiter waits before nobody passes it any more.
constexpr int64_t kGraceMs = 5 * 1000;
constexpr int64_t kAgingMs = 2 * 1000;

int64_t g_input_limit = int64_t{128} << 20;
int64_t g_conn_input_limit = int64_t{96} << 20;
int64_t g_input_held = 0;
using entry = std::pair<int, uint64_t>;  // (record number, serial)
std::deque<entry> g_queue;               // first asked first
std::deque<entry> g_parked;              // waiting outside the queue, first parked first

bool still(const entry& e, bool parked) {
    const rfc_conn* c = rfc_conn_at(e.first);
    return c != nullptr && !c->peer.empty() && c->serial == e.second && c->budget_wait && c->budget_parked == parked;
}

void drop(std::deque<entry>& list, int number, uint64_t serial) {
    const auto it = std::find(list.begin(), list.end(), entry{number, serial});
    if (it != list.end()) list.erase(it);
}

// Bytes granted and queued for the connections a peer made from `ip`, one connection left out.
int64_t ip_share(host_ip4 ip, int except) {
    int64_t bytes = 0;
    for (int number = 1; number <= rfc_conn_allocated(); ++number) {
        const rfc_conn* c = rfc_conn_at(number);
        if (number == except || c->peer.empty() || !c->accepted || c->peer_ip != ip) continue;
        bytes += c->reserved;
        if (c->budget_wait && !c->budget_parked) bytes += c->want_reserve;
    }
    return bytes;
}

// Whether a connection may hold or queue `need` bytes beside its IP's others. Connections this
// process opened are its own choice, and are not bounded by IP.
bool share_allows(const rfc_conn& c, int number, int64_t need) {
    return !c.accepted || ip_share(c.peer_ip, number) + need <= rfc_ip_input_limit();
}

// Gives a connection the bytes it asks for; from now on its message is judged by its rate.
void grant(rfc_conn& c, int number, int64_t need) {
    g_input_held += need;
    c.reserved += need;
    c.budget_wait = false;
    c.budget_parked = false;
    c.want_reserve = 0;
    c.asked_ms = 0;
    c.read_started_ms = rfc_now_ms();
    c.budget_got = 0;
    rfc_conn_update_pause(number);
}

// Whether a waiter of the queue has waited so long that nobody passes it any more.
bool aged_waiter(int64_t now) {
    for (const entry& e : g_queue) {
        if (!still(e, false)) continue;
        if (now - rfc_conn_at(e.first)->asked_ms >= kAgingMs) return true;
    }
    return false;
}

void enqueue(rfc_conn& c, int number) {
    c.budget_wait = true;
    c.budget_parked = false;
    c.asked_ms = rfc_now_ms();
    g_queue.emplace_back(number, c.serial);
}

// Grants what is free to the queue in order (one that fits passing one that does not, unless that
// one has aged), then lets the parked whose IP's share allows it join the queue's tail.
void serve_waiters() {
    for (int round = 0; round < 2; ++round) {
        const int64_t now = rfc_now_ms();
        for (size_t i = 0; i < g_queue.size();) {
            if (!still(g_queue[i], false)) {
                g_queue.erase(g_queue.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            const int number = g_queue[i].first;
            rfc_conn* c = rfc_conn_at(number);
            if (g_input_held + c->want_reserve > g_input_limit) {
                if (now - c->asked_ms >= kAgingMs) break;  // what comes free is kept for it
                ++i;
                continue;
            }
            g_queue.erase(g_queue.begin() + static_cast<std::ptrdiff_t>(i));
            grant(*c, number, c->want_reserve);
        }
        if (round == 1 || g_parked.empty()) break;
        // The shares of the IPs, counted once (a crowd may have parked many connections).
        std::unordered_map<host_ip4, int64_t> shares;
        for (int number = 1; number <= rfc_conn_allocated(); ++number) {
            const rfc_conn* c = rfc_conn_at(number);
            if (c->peer.empty() || !c->accepted) continue;
            shares[c->peer_ip] += c->reserved + (c->budget_wait && !c->budget_parked ? c->want_reserve : 0);
        }
        bool joined = false;
        for (size_t i = 0; i < g_parked.size();) {
            if (!still(g_parked[i], true)) {
                g_parked.erase(g_parked.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            const int number = g_parked[i].first;
            rfc_conn* c = rfc_conn_at(number);
            int64_t& share = shares[c->peer_ip];
            if (c->accepted && share + c->want_reserve > rfc_ip_input_limit()) {
                ++i;
                continue;
            }
            share += c->want_reserve;
            g_parked.erase(g_parked.begin() + static_cast<std::ptrdiff_t>(i));
            enqueue(*c, number);
            joined = true;
        }
        if (!joined) break;
    }
}

}  // namespace

void rfc_set_input_limits(int64_t total, int64_t per_connection) {
    g_input_limit = total;
    g_conn_input_limit = per_connection;
}
int64_t rfc_input_limit() { return g_input_limit; }
int64_t rfc_conn_input_limit() { return g_conn_input_limit; }
int64_t rfc_ip_input_limit() { return std::max(g_input_limit / 4, g_conn_input_limit); }
int64_t rfc_input_held() { return g_input_held; }

int rfc_input_reserve(int number, int64_t need, bool exempt) {
    rfc_conn* c = rfc_conn_at(number);
    if (c == nullptr || c->peer.empty()) return 0;
    if (c->budget_wait) {
        drop(c->budget_parked ? g_parked : g_queue, number, c->serial);
        c->budget_wait = false;
        c->budget_parked = false;
    }
    c->want_reserve = need;
    if (exempt) {
        grant(*c, number, need);
        return 1;
    }
    if (!share_allows(*c, number, need)) {
        // Its IP holds and waits for its share already: it waits behind that, outside the queue.
        c->budget_wait = true;
        c->budget_parked = true;
        g_parked.emplace_back(number, c->serial);
        rfc_conn_update_pause(number);
        return 0;
    }
    if (g_input_held + need <= g_input_limit && !aged_waiter(rfc_now_ms())) {
        grant(*c, number, need);
        return 1;
    }
    enqueue(*c, number);
    rfc_conn_update_pause(number);
    return 0;
}

void rfc_input_release(int64_t bytes) {
    g_input_held -= bytes;
    if (g_input_held < 0) g_input_held = 0;
    if (!g_queue.empty() || !g_parked.empty()) serve_waiters();
}

int rfc_input_waiters() {
    int n = 0;
    for (const entry& e : g_queue) n += still(e, false) ? 1 : 0;
    for (const entry& e : g_parked) n += still(e, true) ? 1 : 0;
    return n;
}

namespace rfc_io {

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

}  // namespace rfc_io

namespace {
// Whether a socket has bytes this process has not read yet (or its end): a message whose bytes wait
// while the loop was busy elsewhere is not slow.
bool bytes_waiting(int sock) {
    host_pollfd p{sock, HOST_POLL_IN, 0};
    return host_poll(&p, 1, 0) > 0;
}
}  // namespace

void rfc_budget_sweep(int64_t now_ms) {
    if (rfc_input_waiters() == 0) return;
    for (int number = 1; number <= rfc_conn_allocated(); ++number) {
        rfc_conn* c = rfc_conn_at(number);
        if (c->peer.empty() || c->reserved == 0 || c->read_started_ms == 0) continue;
        const int64_t elapsed = now_ms - c->read_started_ms;
        const int64_t allowance = out_allowance_ms(static_cast<size_t>(c->reserved));
        // The bytes it should have by now to be complete within its allowance, from the grace on.
        const int64_t due = elapsed <= kGraceMs ? 0
                                                : static_cast<int64_t>(static_cast<double>(c->reserved) *
                                                                       static_cast<double>(elapsed - kGraceMs) /
                                                                       static_cast<double>(allowance));
        const bool late = elapsed > allowance;
        if (!late && (c->budget_got >= due || c->held_out || bytes_waiting(c->sock))) continue;
        if (rfc_peer_line(late ? "not complete in" : "below its pace")) {
            const int seconds = static_cast<int>(elapsed / 1000);
            if (late) {
                rfc_print_always("[%s] message of %lld bytes from %s not complete in %d seconds while others wait "
                                 "for the input budget: connection closed\n",
                                 rfc_get_own_address(), static_cast<long long>(c->reserved), c->peer.c_str(), seconds);
            } else {
                rfc_print_always("[%s] message of %lld bytes from %s: %lld bytes in %d seconds, below the pace its "
                                 "allowance needs, while others wait for the input budget: connection closed\n",
                                 rfc_get_own_address(), static_cast<long long>(c->reserved), c->peer.c_str(),
                                 static_cast<long long>(c->budget_got), seconds);
            }
        }
        const void* mark = estack_top();
        if (!rfc_close_connection(number)) rfc_print_errors(rfc_global_limit(), mark);
    }
}

void rfc_budget_reset() {
    g_input_limit = int64_t{128} << 20;
    g_conn_input_limit = int64_t{96} << 20;
    g_input_held = 0;
    g_queue.clear();
    g_parked.clear();
}
