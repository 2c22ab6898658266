// Receiving and sending RFC messages.
//
// Each connection has an incremental reader (states 0-5 of its record): a message may arrive in
// any number of pieces over as many passes of the event loop; the buffer grows with the bytes that
// arrived, never to a declared length up front. A preamble that is not exactly "!RFC!", ",", eight
// digits and ";" with a length of 1 to 99,999,999 closes that connection (6505); nothing a peer
// sends ends the event loop. An accepted socket first reads its address message the same way, with
// a deadline, and becomes a connection when the message is complete.
//
// A complete message is dispatched: a request to the request handler (answered unless its id is 0),
// a reply to the reply queue (kept only when awaited, by id and from the awaited peer), a ping is
// dropped. Datagrams are read whole (at most 1,400 bytes); a request by datagram is served only
// when its header's sender names the datagram's source address and port.
//
// One file per concern: rfchandshake.cpp (the address message, accepted sockets reading it, a
// peer's place in the table), rfcpeer.cpp (where a peer may be), rfcinput.cpp (the reader, the
// deadlines), rfcbudget.cpp (the input budget), rfcmessage.cpp (the header's parse), rfcserve.cpp
// (dispatch and serving), rfcoutput.cpp (sending and the output queue), rfcreplies.cpp (the reply
// queue); rfcio_impl.h is what they share.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/hostsock.h"
#include "rfc/rfcconn.h"

// Room a reused buffer keeps between messages.
inline constexpr size_t kRfcSpareKeep = 64 * 1024;

// Buffers of one nesting level of message handling. Handling a message may wait for a reply, and
// that wait handles other messages: each level has its own, and keeps its room for the next message
// (a big message's room is given back).
template <class T>
class rfc_scratch {
public:
    struct pool {
        std::deque<T> items;  // references stay valid as it grows
        std::vector<T*> at;   // items by depth (a deque's indexing costs more than a message)
        size_t depth = 0;
    };
    explicit rfc_scratch(pool& p) : pool_(p) {
        if (p.at.size() <= p.depth) {
            p.items.emplace_back();
            p.at.push_back(&p.items.back());
        }
        item_ = p.at[p.depth++];
        item_->clear();
    }
    ~rfc_scratch() {
        if (item_->capacity() > kRfcSpareKeep) T().swap(*item_);
        --pool_.depth;
    }
    rfc_scratch(const rfc_scratch&) = delete;
    rfc_scratch& operator=(const rfc_scratch&) = delete;
    T& operator*() { return *item_; }

private:
    pool& pool_;
    T* item_;
};

// Message kinds.
enum rfc_kind { RFC_KIND_REQUEST = 1, RFC_KIND_REPLY = 2, RFC_KIND_PING = 3 };

// A parsed message: views into the message's bytes.
struct rfc_msg {
    long id = 0;
    long number = 0;
    int kind = 0;
    const char* text = nullptr;  // the fields are NUL-terminated in place
    const char* tag = nullptr;
    const char* sender = nullptr;
    char* body = nullptr;
    int body_length = 0;
    char* cuts[8] = {};  // where the separators were
};

// Takes a whole message (preamble to NUL, `length` bytes, followed by one more byte the parser may
// overwrite) apart in place: 1, or 0 after 6504 (a missing separator, a number out of range, an
// unknown kind, a sender over 511 characters).
int rfc_parse_msg(char* message, int length, rfc_msg* out);
// Puts the separators of a parsed message back, so the message reads as it came.
void rfc_unparse_msg(const rfc_msg& m);

// Reads exactly count bytes. Mode 0 (do not wait): the bytes read before the socket had nothing
// more; -2 when the peer closed or reset; -1 on an error (6538). Mode 1 (wait, at most 30 one-second
// waits in all): count, 0 when the peer closed or reset, -1.
int rfc_recv_n(int sock, char* buffer, int count, int mode);

// Advances the reader of a connection: one receive (of what is there, up to the staging size or the
// rest of a large message) unless a whole message is already held, then every whole message held
// is handled in turn. 1, or 0 on a local failure only.
int read_cmsg(int number);
// Connections that hold a whole message not yet handled (it came behind another in one read):
// their sockets are appended to `out` (when not there); the number appended. The event loop polls
// without waiting while there are any.
int rfc_buffered_sockets(std::vector<int>& out);
int rfc_buffered_count();
namespace rfc_detail {
extern std::vector<int> g_buffered;  // connections that may hold such a message
extern size_t g_held_count;          // requests held back (rfc_held_count)
}  // namespace rfc_detail
// Whether any connection may hold a whole message not yet handled (the loop's quick test).
inline bool rfc_maybe_buffered() { return !rfc_detail::g_buffered.empty(); }
// Reads every ready socket once: connections in record order, then accepted sockets still reading
// their address. 1, or 0 on a local failure.
int rfc_read_ready(const std::vector<int>& ready);
// Reads one datagram from the UDP socket and dispatches it: 1, or 0 on a local failure (6541).
int rfc_read_udp(int sock);
// Where a datagram came from.
struct rfc_udp_source {
    host_ip4 ip;
    int port;
};
// Dispatches one complete message (its bytes and one more NUL); `number` is its connection, 0 for
// a datagram from `from`. *bad is set when the message did not parse. 1, or 0 on a local failure.
int recv_msg(int number, rfc_bytes& message, int* bad, const rfc_udp_source* from = nullptr);
// Serves a request: runs the handler with the caller's identity, answers unless the id is 0.
// 1, or 0 when the handler or the reply failed (6543, 6547).
int rfc_serve_request(long id, const char* sender, char* body, int body_length);

// Requests held back. While a request being served waits inside a transaction (the session's
// in_transaction hook, rfc.h: for a reply, a connection, a child, an event loop turned by its
// function), or while the gate answers non-zero (the object model's: an operation is waiting inside
// a database transaction of its own), a request that arrives is not served but kept; the event loop
// serves the kept ones, in the order they came, once the transaction or the request has ended,
// whichever comes first. Nothing is served nested inside a transaction; the plain event loop
// between requests serves as ever (a transaction a client keeps open across its calls). At most
// RFC_HELD_MAX requests are kept; one more is refused at once (an empty answer, and 6510 printed).
// Without a gate or hooks nothing is held.
inline constexpr int RFC_HELD_MAX = 256;
using rfc_request_gate_fn = int (*)();
void rfc_set_request_gate(rfc_request_gate_fn gate);
int rfc_requests_held();
int rfc_held_count();
// Serves the kept requests while the gate stays open: 1.
int rfc_serve_held();

// The process's message counter: the next id (never 0).
long rfc_next_msg_id();
long rfc_last_msg_id();
// Sends a message to an address: over its connection when there is one, else by datagram. An id of
// 0 with no-reply 0 takes the next id (rfc_last_msg_id tells it). 1, or 0 with the reason stacked.
int rfc_send_msg(const char* address, const char* text, long number, const char* kind, const char* tag,
                 const char* body, int body_length, long id, int noreply);
// The layer's own request (the next id unless no reply is wanted, then 0) and reply: rfc_send_msg
// with no text, the number 0 and the tag "rfc".
int rfc_send_request(const char* address, const char* body, int body_length, int noreply);
int rfc_send_reply(const char* address, const char* body, int body_length, long id);
// `owned`, when given, is the buffer that holds the message: a message that must wait for its
// socket takes that buffer over instead of a copy of it.
// `request`: the message is a request (an outgoing call), which goes over a peer's connection only
// as rfc_conn_may_call allows.
int rfc_send_to(const char* address, const char* message, int size, int noreply, std::string* owned = nullptr,
                bool request = false);
// Writes a message on a connection's socket: at once what the socket takes, the rest into the
// connection's output queue (behind what waits there already), which the event loop writes as the
// socket accepts it. A message not out within 60 seconds (and a second per MiB of it) drops the
// connection ("dropped", then "lost"). 1; 0 after 6528 when the peer is gone and an answer was
// wanted, or after 6551.
int rfc_tcp_write(int sock, const char* message, int size, int number, int noreply, std::string* owned = nullptr);
// Writes what a connection has queued, as far as its socket takes it; a failed write closes the
// connection. 1 (the loop goes on whatever a peer did).
int rfc_flush_output(int number);
// Bytes a connection has queued and not written yet.
size_t rfc_output_queued(int number);
// The IPv4 address to send datagrams to for an address text: 1, or 0 after 6502.
int rfc_addr_ip(const char* address, host_ip4* ip);

// The address message of a socket: waits at most 10 seconds for it. 1 and the address, 0 after
// 6506/6537/6540 (or without an error when the peer closed).
int read_addr(int sock, std::string* address);
int rfc_write_address(int sock);

// Reply queue.
int rfc_allow_replies(const char* address, long id);
// `body_at` and `body_length`, when known (the reader parsed the message), say where its body lies;
// -1 when not.
int rfc_save_reply(long id, const char* sender, const char* message, int length, int body_at = -1,
                   int body_length = -1);
int rfc_count_replies(const char* address, long id);
// 1 and the newest reply to the id (the whole message), or 0 when none is queued; with `body_at`
// and `body_length`, where its body lies as saved with it (-1 when that was not said).
int rfc_take_reply(const char* address, long id, std::string* reply, int* body_at = nullptr,
                   int* body_length = nullptr);
// The same, handing the kept buffer over: the message and one NUL behind it.
int rfc_take_reply(long id, rfc_bytes* reply, int* body_at, int* body_length);
int rfc_delete_replies(const char* address, long id);
// A call's end: the newest reply to the id handed over as rfc_take_reply hands it, and the id's
// record forgotten with any older replies, as rfc_delete_replies does. 1, or 0 when no reply came
// (the record is forgotten all the same).
int rfc_take_last_reply(long id, rfc_bytes* reply, int* body_at, int* body_length);

// Accepted sockets reading their address message. The callback is the listen callback the
// connection gets once registered.
int rfc_pending_add(int sock, host_ip4 ip, rfc_conn_fn fn, void* arg);
int rfc_pending_count();
int rfc_is_pending(int sock);
// Reads a pending socket once: 1, or 0 on a local failure.
int rfc_pending_read(int sock);
void rfc_pending_close_all();

// Closes what the deadlines condemn: accepted sockets whose address message is not complete after
// 10 seconds, connections whose message in pieces made no progress for the stall limit, those
// silent past the idle limit, those whose reserved message is too slow while others wait for the
// input budget (rfcbudget.h), and those whose queued output missed its deadline. `now_ms`: the monotonic clock as the caller
// read it a moment ago.
void rfc_reader_sweep(int64_t now_ms);

// How long a connection a peer made may stay silent (no message either way, a ping aside, nothing
// under way) before it is closed: seconds, 0 for ever (RFC_IDLE_LIMIT; 8 hours by default).
void rfc_set_idle_limit(int64_t seconds);
int64_t rfc_idle_limit();
// Frees a place for a new connection when the table is full (or, with `reason`, the text of the
// line said instead of "connection table full", when the descriptors have run out): closes the
// connection a peer made that has been idle the longest, else an accepted socket that has said no
// address for a second. 1 when one was closed, 0 when every connection is busy.
int rfc_make_room(const char* reason = nullptr);

// Set around a request while it is served: the record number of its connection (0 otherwise), so
// that lines the request provokes count against that peer.
int rfc_serving_conn();
// The limit of lines of the peer whose request is being served.
rfc_ratelimit& rfc_serving_limit();

namespace testhooks {
// The stall limit of a message in pieces, in seconds (900 by default).
void rfcio_set_stall_limit(int seconds);
// The deadline of a queued message and what each MiB of it adds (60 seconds and one; 0 restores them).
void rfcio_set_reply_deadline(int64_t ms, int64_t ms_per_mib);
void rfcio_reset();
}  // namespace testhooks
