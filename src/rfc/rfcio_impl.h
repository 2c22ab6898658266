// What the files of the message layer share among themselves (rfcio.h is what the rest of the
// layer sees): the limits, the state one file keeps and another reads, the receive primitives and
// the preamble's and the layer's own header's quick forms. Not for use outside src/rfc/rfc*.cpp of
// receiving and sending.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "rfc/rfcbase.h"
#include "rfc/rfcconn.h"
#include "rfc/rfcio.h"

namespace rfc_io {

inline constexpr int kAddrDeadlineMs = 10 * 1000;  // for an address message to arrive whole
// A message queued for a peer must be out within this, plus a second per MiB of it.
inline constexpr int64_t kReplyDeadlineMs = 60 * 1000;
inline constexpr int kMaxRetries = 30;
// Accepted sockets still reading their address. They count against the connection table too, and
// while connections queue on the listen socket each pass accepts and reads nothing: a burst of them
// may all be waiting here at once.
inline constexpr size_t kMaxPending = RFC_MAX_CONNECTIONS;
inline constexpr size_t kAddrTableMax = 1024;       // destinations of datagrams kept
inline constexpr int kMaxQueued = 64;               // replies kept for one awaited id
// Output waiting on a connection past which its messages are not taken (it asks for more than it
// reads); and how many of one connection's requests may be served nested, each waiting.
inline constexpr size_t kOutHighWater = size_t{1} << 20;
inline constexpr int kMaxNested = 64;
inline constexpr int kReadSlice = 1 << 20;  // bytes of a large message read from its socket in one pass

// Runs `f` when the scope is left, whichever way: what serving a request changes is put back even
// when something below throws.
template <class F>
struct at_exit {
    F f;
    ~at_exit() { f(); }
};
template <class F>
at_exit(F) -> at_exit<F>;

// Pushes a message whose one argument is an errno, as raised at `src`:`line`.
void push_errno_at(const char* src, int line, int msgno, int err);

// Receiving (rfcinput.cpp).
extern int g_last_err;  // errno of the last failed receive
extern char g_stage[RFC_STAGING];
int recv_retrying(ssize_t got, int err, int sock, char* buffer, int n, int mode, int* retries, rfc_ratelimit& lines,
                  const char* who);

// One receive of at most n bytes with the protocol's retry rules. Result: bytes (> 0), 0 when the
// socket had nothing (mode 0), -2 peer gone, -1 error. `retries` counts reads that found nothing.
inline int recv_once(int sock, char* buffer, int n, int mode, int* retries, rfc_ratelimit& lines, const char* who) {
    const ssize_t got = host_sock_recv(sock, buffer, static_cast<size_t>(n));
    if (got > 0 && *retries == 0) return static_cast<int>(got);  // the common case
    return recv_retrying(got, got < 0 ? errno : 0, sock, buffer, n, mode, retries, lines, who);
}

// Appends bytes to a buffer: a network buffer grows without clearing its new room, and the bytes
// are copied in whole.
inline void append_bytes(rfc_bytes& buf, const char* p, size_t n) {
    if (n == 0) return;  // an empty buffer may have no storage to copy to
    const size_t old = buf.size();
    buf.resize(old + n);
    std::memcpy(buf.data() + old, p, n);
}
inline void append_bytes(std::vector<char>& buf, const char* p, size_t n) { buf.insert(buf.end(), p, p + n); }

// Appends up to `count` bytes of a socket to buf, as they arrive: the bytes appended (mode 0 stops
// when the socket has nothing more), -2 peer gone, -1 error.
template <class Buffer>
int recv_append(int sock, Buffer& buf, int count, int mode, int* retries, rfc_ratelimit& lines, const char* who) {
    int total = 0;
    while (total < count) {
        const int want = std::min(count - total, RFC_STAGING);
        const int got = recv_once(sock, g_stage, want, mode, retries, lines, who);
        if (got < 0) return got;
        if (got == 0) break;
        append_bytes(buf, g_stage, static_cast<size_t>(got));
        total += got;
        // A short read has most likely drained the socket: the next pass finds out.
        if (got < want && mode == 0) break;
    }
    return total;
}

inline bool all_digits(const char* p, int n) {
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
    }
    return true;
}

inline int digits_value(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

// The value of eight decimal digits' values (0-9) in one little-endian word, the first digit in
// the lowest byte: by pairs, fours and the eight.
inline uint64_t digits8_value(uint64_t x) {
    x = x * 10 + (x >> 8);
    return (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

// The preamble "!RFC!,dddddddd;": the stated length, or -1 when it is not one.
[[gnu::always_inline]] inline int preamble_length(const char* p) {
    if (std::memcmp(p, "!RFC!,", 6) != 0 || p[14] != ';') return -1;
    int length = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // The eight digits at once: every byte 0x30-0x39 (high nibble 3, and adding 6 leaves it
        // 3), then their value by pairs, fours and the eight (the first digit in the lowest byte).
        uint64_t x;
        std::memcpy(&x, p + 6, sizeof x);
        if ((x & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL ||
            ((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL)
            return -1;
        length = static_cast<int>(digits8_value(x - 0x3030303030303030ULL));
    } else {
        if (!all_digits(p + 6, 8)) return -1;
        length = digits_value(p + 6, 8);
    }
    return length >= 1 && length <= RFC_MAX_LENGTH ? length : -1;
}

// The reservation of a message being handled: given back when its handling ends, unless a reply
// kept in the queue took it over. Handling nests (a request's handler waits, and the wait handles
// other messages): the innermost one is g_handling.
struct handled_input {
    int64_t bytes = 0;
    handled_input* outer = nullptr;
    handled_input() = default;
    handled_input(const handled_input&) = delete;
    handled_input& operator=(const handled_input&) = delete;
    ~handled_input() {
        if (bytes > 0) rfc_input_release(bytes);
    }
};
extern handled_input* g_handling;
// A connection that may be closed for the sake of others (rfcinput.cpp).
bool idle_peer(int number);
// Closes a connection whose input cannot be taken: the reason (pushed by the caller, above `mark`)
// is printed within the peer's line limit (rfcinput.cpp).
void refuse_input(int number, const void* mark);
// The input budget of the message at the head of a connection's buffer, once its preamble is there
// (rfcbudget.cpp). A message of RFC_FREE_INPUT bytes or less needs none; a larger one reserves its
// whole length, and its buffer gets that room at once (it is never moved while it grows). 1 to read
// on; 0 when the connection waits for the budget, or was refused (a message over the connection's
// limit, room that cannot be had: closed).
int budget_for_large_message(int number);

// The stall limit (rfcinput.cpp).
extern int g_stall_limit;
// Closes the connections peers left silent past the idle limit (rfchandshake.cpp) and those whose
// queued output missed its deadline (rfcoutput.cpp): parts of the reader's sweep.
void idle_sweep(int64_t now_ms);
void output_sweep(int64_t now_ms);

// Accepted sockets reading their address message (rfchandshake.cpp).
// The address message being read on a socket.
struct addr_reader {
    std::vector<char> buf;
    int need = RFC_ADDR_HEADER_SIZE;  // bytes wanted in buf
    int retries = 0;
};

struct pending_conn {
    int sock;
    host_ip4 ip;
    rfc_conn_fn fn;
    void* arg;
    int64_t deadline_ms;
    addr_reader reader;
};
extern std::vector<pending_conn> g_pending;
void pending_close(size_t i);

// Serving (rfcserve.cpp): requests served so far (a handler may have read other sockets meanwhile).
extern unsigned g_served;

// Sending (rfcoutput.cpp).
extern int64_t g_reply_deadline_ms;
extern int64_t g_reply_ms_per_mib;
// How long a queued message may take to go out: the deadline, plus a second per MiB of it.
int64_t out_allowance_ms(size_t bytes);
struct udp_dest {
    host_ip4 ip;
    int port;
};
void addrtbl_put(const std::string& address, udp_dest d);
// Where this process sends the datagrams of an address, when it has sent any: 1 and the place.
bool udp_dest_of(const std::string& address, udp_dest* out);

// The reply queue (rfcreplies.cpp).
// True when a call waits for a reply over this connection (its input is then read whatever the
// budget or its output says: holding it back could leave that call waiting for ever).
bool awaited(int number);
// Keeps a reply the reader holds for the call that awaits it (defined with the reply queue).
// `number`: the connection it came over when `sender` is that connection's peer, else 0.
void save_reply_taking(long id, const char* sender, rfc_bytes& message, int body_at, int body_length,
                       int number = 0, const rfc_udp_source* from = nullptr);

// The message header (rfcmessage.cpp): the layer's own form, found without searching.
// Where the fields of a message in the layer's own form lie (see scan_own_msg).
struct own_fields {
    char* id_end;  // the comma after the id
    char* tag;
    char* semi;    // the ';' that ends the sender
    long id;
    int kind;
};
inline uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline uint32_t load4(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
// A message as the layer itself writes it: the preamble, an id of 1-10 plain digits, an empty text,
// the number "0", one of the three kinds and the tag "rfc", then the sender up to the first ';' (at
// most 511 characters) and a body. Its separators are known from what is there, with one search
// (the sender's end), in one pass that writes nothing; they are the general parse's. False for any
// other message: the general parse takes it from the start.
[[gnu::always_inline]] inline bool scan_own_msg(char* message, char* end, own_fields& f) {
    // Words of eight bytes compared at once, a mask keeping the first five or six (any byte order).
    const uint64_t five = load8("\xff\xff\xff\xff\xff\0\0");
    const uint64_t six = load8("\xff\xff\xff\xff\xff\xff\0");
    if ((load8(message) & six) != load8("!RFC!,\0") || message[14] != ';') return false;
    // No ';' among the length's eight digits: the preamble's ';' is then the first one.
    uint64_t digits;
    std::memcpy(&digits, message + 6, sizeof digits);
    const uint64_t x = digits ^ 0x3B3B3B3B3B3B3B3BULL;  // ';' bytes become zero
    if (((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0) return false;
    char* const p = message + RFC_PREAMBLE_SIZE;
    // The id, then ",,0," and the shortest kind and tag ("ping,rfc,") at least.
    if (end - p < 1 + 4 + 9) return false;
    char* q = p;
    int64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Up to eight digits at once: the first byte that is no digit (its high nibble is not 3,
        // or is not 3 after adding 6; a carry of that adding only reaches the bytes after it).
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const uint64_t other = ((w & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL) |
                               (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL);
        const int n = other != 0 ? std::countr_zero(other) / 8 : 8;
        if (n == 0) return false;
        // The digits moved to the top, zeros before them.
        v = static_cast<int64_t>(digits8_value((w - 0x3030303030303030ULL) << (64 - 8 * n)));
        q = p + n;
    }
    // The rest of a longer id (or all of it on other hosts), ten digits at most.
    if (q == p + 8 || std::endian::native != std::endian::little) {
        char* const limit = p + std::min<std::ptrdiff_t>(10, end - p - (4 + 9));  // room stays for those
        for (unsigned d; q < limit && (d = static_cast<unsigned char>(*q) - 0x30u) <= 9; ++q) v = v * 10 + d;
    }
    if (q == p || v > INT32_MAX || end - q < 4 + 9 || load4(q) != load4(",,0,")) return false;
    char* const kind = q + 4;
    char* tag;
    int k;
    const uint64_t w = load8(kind);  // eight bytes are there: at least the shortest kind and the tag
    if (w == load8("request,") && end - kind >= 8 + 4) {
        k = RFC_KIND_REQUEST;
        tag = kind + 8;
    } else if ((w & six) == load8("reply,\0") && end - kind >= 6 + 4) {
        k = RFC_KIND_REPLY;
        tag = kind + 6;
    } else if ((w & five) == load8("ping,\0\0")) {
        k = RFC_KIND_PING;
        tag = kind + 5;
    } else {
        return false;
    }
    if (std::memcmp(tag, "rfc,", 4) != 0) return false;
    char* const sender = tag + 4;
    char* const semi = static_cast<char*>(std::memchr(sender, ';', static_cast<size_t>(end - sender)));
    // The body runs to the byte before the terminator.
    if (semi == nullptr || end - semi < 2 || semi - sender > RFC_MAX_ADDRESS) return false;
    f.id_end = q;
    f.tag = tag;
    f.semi = semi;
    f.id = static_cast<long>(v);
    f.kind = k;
    return true;
}

// Each file's state back to its start (the test hooks' reset).
void reset_input();
void reset_serve();
void reset_output();
void reset_replies();
void reset_handshake();

}  // namespace rfc_io
