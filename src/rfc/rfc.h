// Remote function calls: the module slots of the event loop (request handler, poll hook), the
// daemon socket handed over at start-up, the call header of a request, the idle bookkeeping and
// `rfc_call`.
//
// A call to the engine's own address ("self", an empty address or the own address) is served at
// once by the registered request handler, without a message; any other address gets a "request"
// message and, unless the call does not wait, the loop turns until the "reply" with the request's id
// comes from that peer.
//
// The layer's other modules: rfcbase (clock, errors, trace), rfcident (caller identity), rfcinit
// (initialisation and addresses), rfcconn (messages and connections), rfcio (reading and sending:
// rfchandshake, rfcinput, rfcmessage, rfcserve, rfcoutput, rfcreplies), rfcsock (sockets), rfcwait
// (the event loop), rfcesd (daemon messages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "rfc/rfcbase.h"
#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "runtime/mtx.h"

// Serves one request: the layer's memory context, the request body (NUL-terminated, split in place
// by the handler), its length, and the reply out (allocated in the context, NUL-terminated, or
// null for none) with its length. 1 when the call ran, 0 when it failed.
using rfc_request_handler_fn = int (*)(MTXID mtx, char* body, int length, char** reply, int* reply_length);
// While the layer serves a request it lends the handler a room for a short reply: the handler may
// write its reply there (NUL-terminated, *size bytes with the NUL at most) and hand the room over as
// its reply in place of a block of the context; the layer does not free it. The room lent to the
// request being served now, and its size; null when none is lent (the handler of a call to this
// process itself gets none).
char* rfc_reply_room(size_t* size);
// Lends the room to the handler about to run (or, false, lends none); returns the lending before,
// to be set again once the handler has run.
bool rfc_lend_reply_room(bool lend);
// Called on every pass of the event loop; its result is not used.
using rfc_poll_hook_fn = int (*)();

// The repository session of the process as the request server sees it, through hooks that its
// owner installs (the object model's seams; until then nothing is told and no transaction is open):
//  - begins: the layer begins to serve a request that came from a peer, before its handler runs
//    (what a request reads, the database session's caches, then asks once whether another engine has
//    committed); its answer is the request's mark, handed back to `failed`;
//  - failed: the request's call failed or aborted, before its answer goes back (the owner ends what
//    the request left open);
//  - in_transaction: whether a transaction is open now. While one is, a wait made inside a request
//    being served holds the requests that arrive (rfc_requests_held, rfcio.h).
struct rfc_session_hooks {
    uint64_t (*begins)() = nullptr;
    void (*failed)(uint64_t mark) = nullptr;
    int (*in_transaction)() = nullptr;
};
void rfc_set_session_hooks(const rfc_session_hooks& hooks);

int rfc_set_request_handler(rfc_request_handler_fn fn);  // 1
int rfc_set_poll_hook(rfc_poll_hook_fn fn);              // 1
// The registered request handler, or null.
rfc_request_handler_fn rfc_get_request_handler();
// The registered poll hook, or null.
rfc_poll_hook_fn rfc_get_poll_hook();

// The socket the engine-startup daemon handed over, and that the engine was started by it.
void rfc_set_daemon_sock(int sock);
int rfc_get_daemon_sock();     // -1 until set
int rfc_started_by_esd();      // 0 or 1

// Idle bookkeeping: the idle interval (0: no idle check) and the time of the last activity.
int rfc_set_timeout(int seconds);  // the interval set
int rfc_get_timeout();
int rfc_timeout_set();             // 1 when an interval is set
void rfc_set_last_activity(time_t t);
time_t rfc_get_last_activity();

// The call header: '0' + kind, 'a' + result base type, then module, function, the current
// privileges in decimal and the current user, each followed by ",". A module buffer, overwritten
// by the next call; the names may point into it.
const char* rfc_make_call_header(int kind, int rvbt, const char* module, const char* function);
// Splits a request body in place (the four commas become NULs) and installs the caller's
// privileges. The argument length counts from the comma that ends the user to the end of the
// body, so it is one more than the argument text (the body's NUL). The spare out receives "".
// 0 (6510 on the error stack) for a body that lacks a field, a kind other than '0' or '1', or a
// result letter outside 'a' to 't'; 1 otherwise.
int rfc_parse_call_header(char* body, int length, int* kind, int* rvbt, char** module, char** function,
                          char** spare, char** user, char** args, int* args_length);

// Calls a Tavrin function through a request body. Time-out: below 0 send without waiting, 0 wait
// without limit, above 0 at most that many seconds (1 with no reply when they run out). The reply
// (NUL-terminated, in mtx) or null, and its length. 1, or 0 with the reason on the error stack: a
// call over a connection that goes before the reply came fails at once with 6528, with a time-out
// or without.
int rfc_call(MTXID mtx, const char* address, int timeout, const char* body, int length, char** reply,
             int* reply_length);
// The special destinations: "master", "caller" and "self" (compared as addresses, so a text without
// ":" must match exactly) give the stored addresses; any other text stands as it is; an empty result
// is the own address. A module buffer, overwritten by the next call.
const char* rfc_resolve_address(const char* text);
// Runs the request handler on the body in this process (the caller address is the own address
// meanwhile). 1 when the handler returned non-zero.
int rfc_call_local(MTXID mtx, const char* body, int length, char** reply, int* reply_length);

namespace testhooks {
// Resets the whole layer: closes its sockets and forgets its tables, identity and switches.
void rfc_reset();
rfc_request_handler_fn rfc_request_handler();
rfc_poll_hook_fn rfc_poll_hook();
}  // namespace testhooks
