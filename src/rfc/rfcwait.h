// The event loop of the remote-call layer, and the poll-while-waiting flag.
//
// One pass of `rfc_wait` runs the keep-alive pass (every 300 seconds), the idle check of the plain
// event loop, the poll hook, closes what the reader's deadlines condemn, polls the watched sockets
// and then either accepts one connection or reads a datagram and the ready connections. Waits nest:
// a request handler or a poll hook may wait again, and the inner wait serves the same sockets.
#pragma once

#include <cstdint>

// The address argument that makes `rfc_wait` return after any socket activity.
struct rfc_wait_any_address_t {
    explicit constexpr rfc_wait_any_address_t() = default;
};
inline constexpr rfc_wait_any_address_t RFC_WAIT_ANY_ADDRESS{};
// The time-out that waits until the number of calls into the language changes (at most 10 s).
inline constexpr int RFC_WAIT_ANY_TAVRIN = -2;

// Address: null for none, else the address whose reply (id) is awaited. Time-out: 0 no limit; -1
// polling passes until one finds nothing ready; -2 as above; above 0 that many seconds. 1 when the
// awaited reply arrived, when a socket was ready for RFC_WAIT_ANY_ADDRESS, or when a positive
// time-out ran out; 0 when a -1 or -2 wait ends without the reply, and after an error (on the error
// stack; a time-out below -2 gives 4301). A wait of time-out 0 or above for the reply of a peer it
// was connected to ends as soon as that connection is gone (6528).
int rfc_wait(const char* address, int id, int timeout);
int rfc_wait(rfc_wait_any_address_t, int id, int timeout);
// rfc_wait for the reply of an address that the caller has found not to be this process's own.
int rfc_wait_reply(const char* address, int id, int timeout);

// The flag the process-running builtins set around a wait for a child, so that requests are served
// meanwhile; 0 at start.
int rfc_poll_while_waiting();
void rfc_set_poll_while_waiting(int flag);

// The language engine's count of calls from native code (it sits beside this layer: the program
// installs it). Without it a -2 wait runs its full 10 seconds.
void rfc_set_call_counter(unsigned (*counter)());

// Optional event function: called on every pass with the watched sockets; 0 fails the wait (6515).
using rfc_eventfunc_fn = int (*)(const int* socks, int count);
int rfc_set_eventfunc(rfc_eventfunc_fn fn);  // 1
// Idle callback: (argument, interval minutes, idle minutes) while the plain event loop has been idle
// longer than the interval (seconds). Setting it records now as the last activity.
using rfc_idle_fn = int (*)(void* arg, const char* interval, const char* idle);  // as rfc_conn_fn
void rfc_set_timestamp(rfc_idle_fn fn, void* arg, int interval);
void rfc_unset_timestamp();

// The keep-alive pass: pings every connection whose last ping is over 900 seconds old. 1, or 0.
int rfc_ping_pass();
// The idle check at wall time `now`: 1, or the idle callback's result.
int rfc_check_idle(int64_t now);
// Waits at most ms for one socket to become readable (mode 0) or writable (mode 1): 1 with
// *ready 0 or 1, or 0 after 6546.
int rfc_select(int sock, int* ready, int ms, int mode);

namespace testhooks {
void rfcwait_reset();
}  // namespace testhooks
