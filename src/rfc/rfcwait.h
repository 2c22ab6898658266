// The event loop of the remote-call layer, and the poll-while-waiting flag.
//
// One pass of `rfc_wait` runs the poll hook and then looks for ready sockets. Until the transport
// watches sockets, none is ever ready: a pass is the poll hook followed by the pass's wait (0 ms
// for a polling wait, 10 ms while waiting for a call into the language, else one second), and a
// call to the engine's own address never waits here (it is served at once by `rfc_call`).
#pragma once

#include <cstdint>

// The address that makes `rfc_wait` return after any socket activity.
inline const char* const RFC_WAIT_ANY_ADDRESS = reinterpret_cast<const char*>(intptr_t{-1});
// The time-out that waits until the number of calls into the language changes (at most 10 s).
inline constexpr int RFC_WAIT_ANY_TAVRIN = -2;

// Time-out: 0 no limit; -1 polling passes until one finds nothing ready; -2 as above; above 0 that
// many seconds. 1 when the awaited reply arrived, when a socket was ready for RFC_WAIT_ANY_ADDRESS,
// or when a positive time-out ran out; 0 when a -1 or -2 wait ends without the reply, and after an
// error (on the error stack; a time-out below -2 gives 4301).
int rfc_wait(const char* address, int id, int timeout);

// The flag the process-running builtins set around a wait for a child, so that requests are served
// meanwhile; 0 at start.
int rfc_poll_while_waiting();
void rfc_set_poll_while_waiting(int flag);

// The language engine's count of calls from native code (it sits beside this layer: the program
// installs it). Without it a -2 wait runs its full 10 seconds.
void rfc_set_call_counter(unsigned (*counter)());

namespace testhooks {
void rfcwait_reset();
}  // namespace testhooks
