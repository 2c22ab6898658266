// Common ground of the remote-call layer: its message numbers and limits, its clock, the classes of
// socket errors it branches on, its trace lines, the rate limit of lines a peer can provoke, and
// its memory context.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/mtx.h"

// Message numbers of the layer (texts in the message catalogue).
enum rfc_msgno : int {
    RFC_E_ACCEPT = 6500,          // accept failed (%1)
    RFC_E_ALLOW_REPLIES = 6501,
    RFC_E_BAD_ADDRESS = 6502,     // bad rfc address (%1)
    RFC_E_CONNECTED = 6503,       // already connected with (%1)
    RFC_E_PARSE_MSG = 6504,       // bad message detected by parse_msg (%1)
    RFC_E_READ_CMSG = 6505,       // bad message detected by read_cmsg (%1)
    RFC_E_READ_ADDR = 6506,       // bad message detected by read_addr (%1)
    RFC_E_RECV_MSG = 6507,        // bad message detected by recv_msg (%1)
    RFC_E_BIND = 6508,            // bind failed (%1)
    RFC_E_CALLBACK = 6509,
    RFC_E_REMOTE = 6510,          // Remote call error: %1
    RFC_E_CLOSE = 6511,
    RFC_E_CONNECT = 6512,         // connect failed (%1)
    RFC_E_COUNT_REPLIES = 6513,
    RFC_E_DELETE_REPLIES = 6514,
    RFC_E_EVENTFUNC = 6515,
    RFC_E_GETHOSTBYADDR = 6516,   // gethostbyaddr failed (%1)
    RFC_E_GETHOSTBYNAME = 6517,   // gethostbyname failed (%2) for host %1
    RFC_E_GETHOSTNAME = 6518,     // gethostname failed (%1)
    RFC_E_HASHTABLE = 6520,
    RFC_E_IP_ALT_LONG = 6521,     // IP address specified in VRK_IP_ALT (%1) is too long...
    RFC_E_IP_NOT_LOCAL = 6522,    // IP address specified (%1) is not a correct address for this host.
    RFC_E_ADDRESS_SIZE = 6523,    // RFC address exceeds its maximun size of %1 bytes. (%2)
    RFC_E_ADDRESS_NOT_LOCAL = 6524,  // RFC address specified (%1) is not a correct address for this host.
    RFC_E_LISTEN = 6525,          // listen failed (%1)
    RFC_E_OUT_OF_SOCKETS = 6526,  // Out of sockets (limit=%1), not accepting connections
    RFC_E_SOCKET_FREED = 6527,
    RFC_E_LOST_PEER = 6528,
    RFC_E_ALLOC = 6529,
    RFC_E_CONN_LIMIT = 6530,      // Connection refused, limit of %1 reached
    RFC_E_TABLE_LIMIT = 6531,     // realloc of connection table failed, descriptor limit %1 reached
    RFC_E_BROADCAST = 6532,
    RFC_E_SAME_PORT = 6533,
    RFC_E_NOT_CONNECTED = 6534,   // No longer connected to %1
    RFC_E_PARSE = 6535,
    RFC_E_POLL = 6536,
    RFC_E_PEER_ADDRESS = 6537,
    RFC_E_RECV = 6538,            // recv failed (%1)
    RFC_E_RECV_FROM = 6539,       // recv from %2 failed (%1)
    RFC_E_RECV_WHILE = 6540,      // recv failed while %1
    RFC_E_RECVFROM = 6541,        // recvfrom failed (%1)
    RFC_E_REMOTE_FAILED = 6543,
    RFC_E_ACCEPT_FAILED = 6544,
    RFC_E_SAVE_REPLY = 6545,
    RFC_E_SELECT = 6546,          // select failed (%1)
    RFC_E_SEND_MSG = 6547,
    RFC_E_SOCKET = 6548,          // socket failed (%1)
    RFC_E_TOO_LONG = 6549,
    RFC_E_UDP_TOO_LONG = 6550,
    RFC_E_WRITE = 6551,           // write failed (%1)
    RFC_E_ESD_START = 6552,       // ESD unable to start engine. \n%1
    RFC_E_OPEN = 6553,            // open failed - '%1' (errno = %2)
    RFC_E_SOCKOPT = 6554,         // Failed to set socket option %1 for socket %2
};

// Limits of the wire and of the tables.
inline constexpr int RFC_PREAMBLE_SIZE = 15;           // "!RFC!," + 8 digits + ";"
inline constexpr int RFC_MAX_LENGTH = 99999999;        // largest length a preamble states
inline constexpr int RFC_TCP_MAX_SIZE = 100000014;     // largest TCP message a sender writes
inline constexpr int RFC_UDP_MAX_SIZE = 1400;          // largest datagram
inline constexpr int RFC_ADDR_HEADER_SIZE = 22;        // "!RFC_ADDRESS!" + 8 digits + ";"
inline constexpr int RFC_MAX_ADDRESS = 511;            // longest RFC address
inline constexpr int RFC_MAX_NAME = 99;                // longest user or role name
inline constexpr int RFC_MAX_CONNECTIONS = 2040;       // largest connection table
inline constexpr int RFC_STAGING = 15360;              // bytes moved per socket call
inline constexpr int RFC_ERROR_TEXT = 200;             // longest quote of network bytes in an error
inline constexpr int RFC_FREE_INPUT = 16 * 1024;       // a message a reader holds without the input budget

// The layer's clock: wall seconds (idle times, which the executor stamps with the same clock) and
// monotonic milliseconds (ping ages, stall limits, deadlines). Tests install a fake one.
struct rfc_clock {
    int64_t (*seconds)();
    int64_t (*ms)();
};
int64_t rfc_now();     // wall seconds
int64_t rfc_now_ms();  // monotonic milliseconds
inline int64_t rfc_mono_seconds() { return rfc_now_ms() / 1000; }
// A time for bookkeeping that needs no better than a second or so (when a connection was last
// active): inside a wait, the time its current pass began (before it polled); outside, the clock's.
// Saves a clock reading for every message a pass receives and sends.
namespace rfc_detail {
extern int g_wait_depth;
extern int64_t g_pass_ms;
}  // namespace rfc_detail
inline int64_t rfc_stamp_ms() { return rfc_detail::g_wait_depth > 0 ? rfc_detail::g_pass_ms : rfc_now_ms(); }

// Socket errors as the layer branches on them. Each class names the error numbers of the other
// platform that the protocol's rules were written for; `rfc_error_class` maps a Linux errno.
enum class rfc_errc {
    would_block,     // 10035, 11: EAGAIN / EWOULDBLOCK
    reset,           // 10054: ECONNRESET
    aborted,         // 10053: ECONNABORTED
    timed_out,       // 10060: ETIMEDOUT
    no_buffers,      // 10055: ENOBUFS
    invalid,         // 10022: EINVAL
    too_many_files,  // 10024: EMFILE, ENFILE
    interrupted,     // 4: EINTR
    broken_pipe,     // 32: EPIPE
    other,
};
rfc_errc rfc_error_class(int err);
// The Linux errno of an error number of the other platform; 0 when the table has none.
int rfc_errno_of(int foreign);
// A peer that is gone: end of stream aside, reset, timed out or aborted.
inline bool rfc_peer_gone(rfc_errc c) {
    return c == rfc_errc::reset || c == rfc_errc::timed_out || c == rfc_errc::aborted;
}

// Trace switch (RFC_DUMP) and flush switch (FORCE_RFC_DUMP).
void rfc_set_dump(int flag);
int rfc_get_dump();
void rfc_set_dump_flush(int flag);
inline bool rfc_tracing();
// A trace line: "[own address]" and the formatted text, only while the trace switch is on.
// rfc_trace and rfc_trace_plain (below) test the switch where they are used: every message passes
// several of them, and a call with variable arguments costs even when it prints nothing.
void rfc_trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A trace line without the prefix.
void rfc_trace_plain_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line printed whatever the trace switch, then flushed.
void rfc_print_always(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines a peer can provoke at will: a few at once, then one a minute; what was held back is
// counted and said with the next line let through.
struct rfc_ratelimit {
    int tokens = -1;  // -1: not used yet
    int64_t refill_ms = 0;
    int held_back = 0;
};
bool rfc_ratelimit_allow(rfc_ratelimit& limit);
// The limit shared by lines of peers that have no connection record (datagrams, new connections).
rfc_ratelimit& rfc_global_limit();
// Lines of one kind that any peer can provoke (an unknown function asked for, say): true when one
// may be printed now. A few at once, then one a minute; the count of those held back is said with
// the next one, or on its own a minute after the last (rfc_ratelimit_tick).
bool rfc_peer_line(const char* kind);
// Says the counts of lines held back whose minute has passed (the event loop calls it now and then).
void rfc_ratelimit_tick();
// Prints the error stack when the limit allows it; otherwise drops the entries above `mark` (the
// top entry before the failure was pushed). The global limit stands for one limit per kind of
// error (the newest message's number).
void rfc_print_errors(rfc_ratelimit& limit, const void* mark);

// Quotes network bytes for an error text: at most RFC_ERROR_TEXT characters, cut at a NUL.
const char* rfc_quote(const char* bytes, int length);

// Buffers of network bytes: taken from the C heap, and a request the heap refuses throws
// std::bad_alloc (which the layer catches: the message is refused, its connection closed).
template <class T>
struct rfc_heap_alloc {
    using value_type = T;
    rfc_heap_alloc() = default;
    template <class U>
    rfc_heap_alloc(const rfc_heap_alloc<U>&) {}
    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = std::malloc(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    // Room a buffer grows by is not cleared: the bytes that fill it are copied in straight after.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const rfc_heap_alloc<U>&) const { return true; }
};
using rfc_bytes = std::vector<char, rfc_heap_alloc<char>>;

// The layer's memory context (replies of the request handler live there); made on first use.
MTXID rfc_context();

namespace testhooks {
// Installs a clock (null: the real one).
void rfc_set_clock(const rfc_clock* clock);
// A fake clock whose time the test sets; both readings start where the real ones are.
void rfc_fake_clock_start();
void rfc_fake_clock_advance_ms(int64_t ms);
void rfcbase_reset();
}  // namespace testhooks

// --------------------------------------------------------------------------------------------

namespace rfc_detail {
extern int g_dump;
}
inline bool rfc_tracing() { return rfc_detail::g_dump != 0; }
#define rfc_trace(...) (rfc_tracing() ? rfc_trace_line(__VA_ARGS__) : void())
#define rfc_trace_plain(...) (rfc_tracing() ? rfc_trace_plain_line(__VA_ARGS__) : void())
