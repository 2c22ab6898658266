// RFC messages and the connection table.
//
// A message on the wire: "!RFC!" "," the length in eight digits ";" (the preamble, 15 bytes), the
// header "id,text,number,kind,tag,sender", ";", the body bytes and one NUL; the length counts
// everything after the preamble. The address message that opens a TCP connection:
// "!RFC_ADDRESS!", the address's length in eight digits, ";" and the address (no NUL).
//
// The connection table holds one record per registered TCP connection, known by its number (index
// + 1; 0 is none). Records are found by the peer's address through `Rfc_conntbl` (address ->
// number) and `Rfc_porttbl` (port field -> the registered addresses with that port, joined by
// tabs), so an address that names the same endpoint in other words is found too. The table grows
// by half its size (at least one record) up to 2,040 records; records keep their numbers.
//
// The watched-socket set holds the listen socket, the UDP socket, the sockets of connections and of
// accepted sockets still reading their address message, in the order they were added; the event
// loop polls it. The connection-socket list holds the sockets of connection records only.
//
// Records live in a growing array: code that may run a callback or a request handler (either may
// add connections) keeps numbers, never pointers, across the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/hostsock.h"
#include "rfc/rfcbase.h"
#include "rfc/rfcbudget.h"

// The connection-event callback: (argument, address, event) with the events "connected",
// "dropped" and "lost"; 0 means it failed.
using rfc_conn_fn = int (*)(void* arg, const char* address, const char* event);

// One connection. The reader's fields are those of the message reader, the output queue's those of
// the sender (rfcio.h).
struct rfc_conn {
    std::string peer;        // the peer's address as registered; empty: a free record
    int sock = -1;
    void* cb_arg = nullptr;  // owned by whoever registered the callback
    rfc_conn_fn cb = nullptr;
    int64_t last_ping = 0;   // monotonic seconds
    int64_t last_input = 0;  // monotonic seconds of the last progress of a message in pieces
    int state = 0;           // reader state: 0 between messages, 1 preamble in pieces, 3 rest in pieces
    int expected = 0;        // bytes still expected of a message in pieces
    int held = 0;            // bytes of it held in `partial`
    rfc_bytes partial;       // bytes received and not yet handled, from `head` on
    size_t head = 0;
    int retries = 0;         // reads that found nothing, in a row
    rfc_ratelimit lines;     // lines this peer provokes
    // Output the socket has not taken yet: whole messages in order, the first written up to
    // out_sent; the first must be out by out_deadline_ms (monotonic).
    std::vector<std::string> out;
    size_t out_sent = 0;
    size_t out_bytes = 0;    // bytes still to write, of all queued messages
    int64_t out_deadline_ms = 0;
    // The input budget: bytes reserved for the message being read (one larger than the reader
    // holds without asking), since when it is read, and what a reader waiting for the budget asks.
    int64_t reserved = 0;
    int64_t read_started_ms = 0;  // monotonic: when the reservation was granted
    int64_t budget_got = 0;       // bytes of the reserved message read since its grant
    int64_t want_reserve = 0;
    int64_t asked_ms = 0;         // monotonic: when it began to wait in the queue
    bool budget_wait = false;  // waits for the budget: not read meanwhile
    bool budget_parked = false;  // waits outside the queue: its IP holds its share already
    bool held_out = false;     // its output waits to drain: its messages are not taken meanwhile
    int serving = 0;           // its requests being served (nested)
    uint64_t serial = 0;       // tells apart the connections a record holds in turn
    bool accepted = false;     // made by accepting (not by this process's connect)
    host_ip4 peer_ip = 0;      // where an accepted connection came from
    bool peer_ip_named = false;  // accepted: calls to its registered address may go over it
    bool talked = false;       // a request or a reply came over it
    int64_t last_active_ms = 0;  // monotonic: the last message received, or sent (a ping aside)
    uint64_t checked_gen = 0;    // the address tables' generation at which it was found registered
};

// Message format. The whole message (preamble to NUL) replaces `out`; false when its length
// would pass the largest the preamble can state.
bool rfc_format_msg(std::string& out, long id, const char* text, long number, const char* kind, const char* tag,
                    const char* sender, const char* body, int body_length);
// The same message from its id, its header after the id as rfc_format_msg writes it (from the
// comma before the text to the semicolon that ends the sender) and its body.
bool rfc_format_msg_tail(std::string& out, long id, const char* tail, size_t tail_length, const char* body,
                         int body_length);
// The same into `out`, which has room for `room` bytes: the message's size (preamble to NUL), or 0
// when it does not fit there or its length would pass the largest the preamble can state.
size_t rfc_format_msg_tail_at(char* out, size_t room, long id, const char* tail, size_t tail_length,
                              const char* body, int body_length);
// The address message for an address.
std::string rfc_format_address_msg(const char* address);

// Table set-up: `count` free records (at least 1); 0 after 6529.
int rfc_conn_table_init(int count);
int rfc_conn_allocated();  // records allocated
int rfc_conn_live();       // records in use
namespace rfc_detail {
extern std::vector<rfc_conn> g_conns;  // the connection table; record n is g_conns[n - 1]
}
// The record of a number, or null when the number is outside the table (inline: the reader and
// the writer ask for records many times a message).
inline rfc_conn* rfc_conn_at(int number) {
    if (number < 1 || static_cast<size_t>(number) > rfc_detail::g_conns.size()) return nullptr;
    return &rfc_detail::g_conns[static_cast<size_t>(number) - 1];
}

int rfc_conn_find(const char* address);
namespace rfc_detail {
extern uint64_t g_table_gen;  // changes with every change of the address tables
extern int g_paused;          // sockets of connections not polled for reading (kFdPaused)
}  // namespace rfc_detail
// Whether a record is still found under its own address (the reader asks before every read): the
// answer holds until the tables change.
inline bool rfc_conn_registered(int number) {
    rfc_conn* c = rfc_conn_at(number);
    if (c == nullptr || c->peer.empty()) return false;
    if (c->checked_gen == rfc_detail::g_table_gen) return true;
    if (rfc_conn_find(c->peer.c_str()) != number) return false;
    rfc_conn_at(number)->checked_gen = rfc_detail::g_table_gen;
    return true;
}
int rfc_connected(const char* address);
// Registers a connection (replacing one to an equal address, which hears "dropped" and "lost"):
// 1, or 0 with the reason on the error stack. Callers make sure a free record exists.
int rfc_new_conn(const char* address, int sock, rfc_conn_fn fn, void* arg);
// Frees the connection of an address and closes its socket; always 1.
int free_conn(const char* address);
// Frees a record's connection and reports "lost" to its callback: 1, or 0 when the callback failed.
int rfc_close_connection(int number);
// Grows the table: 1, or 0 after 6531 (at 2,040 records) or 6529.
int rfc_alloc_conn();
// Closes the listen socket, frees every connection, closes the UDP socket.
void rfc_shutdown();
int rfc_conn_register(const char* address, int number);
int rfc_conn_unregister(const char* address);
// Calls fn (arg, first, second) unless fn is null: 1, or 0 after 6509.
int rfc_call_callback(const char* first, rfc_conn_fn fn, void* arg, const char* second);

// Watched-socket set and connection-socket list.
int rfc_watch_socket(int sock);
int rfc_unwatch_socket(int sock);
int rfc_is_watched(int sock);
const std::vector<int>& rfc_watched_sockets();
int rfc_is_conn_socket(int sock);
// What the event loop polls a watched socket for: reading unless it is paused (its reader may not
// take more now), writing while its connection has output queued.
namespace rfc_detail {
extern std::vector<uint8_t> g_fd_flags;
extern uint64_t g_watch_gen;  // changes with the watched set and what its sockets are polled for
inline constexpr uint8_t kFdPaused = 4;
inline constexpr uint8_t kFdWantsOut = 8;
}  // namespace rfc_detail
inline short rfc_poll_events(int sock) {
    const uint8_t f = static_cast<size_t>(sock) < rfc_detail::g_fd_flags.size()
                          ? rfc_detail::g_fd_flags[static_cast<size_t>(sock)]
                          : uint8_t{0};
    short events = (f & rfc_detail::kFdPaused) != 0 ? short{0} : short{HOST_POLL_IN};
    if ((f & rfc_detail::kFdWantsOut) != 0) events = static_cast<short>(events | HOST_POLL_OUT);
    return events;
}
void rfc_sock_set_paused(int sock, bool paused);
void rfc_sock_set_wants_out(int sock, bool wants);
// A connection's socket is polled for reading unless it waits for the budget or holds back.
void rfc_conn_update_pause(int number);

// The number of the record whose socket this is, 0 for none.
int rfc_conn_of_socket(int sock);

// The listen socket and the UDP socket (-1 when none) and the listening flag.
int rfc_listen_sock();
void rfc_set_listen_sock(int sock);
int rfc_udp_sock();
void rfc_set_udp_sock(int sock);
int rfc_listening();
void rfc_set_listening(int flag);
// Called when a record or a socket was given back: when accepting was stopped while listening,
// watches the listen socket again and says so (warning 6527, printed).
void rfc_accept_resume();

// Frees a record without the callback and without looking it up by address: closes its socket,
// unwatches it and drops it from the socket list (a record whose address was unregistered).
void rfc_conn_discard(int number);

namespace testhooks {
// The largest table (2,040 unless a test makes it smaller; 0 restores it).
void rfcconn_set_table_limit(int records);
// The port table's text for a port field, "" when absent.
std::string rfc_porttbl_entry(const std::string& port);
void rfcconn_reset();
}  // namespace testhooks
