#include "rfc/rfc.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/env.h"
#include "rfc/rfcconn.h"
#include "rfc/rfcident.h"
#include "rfc/rfcio.h"
#include "rfc/rfcsock.h"
#include "rfc/rfcwait.h"
#include "runtime/estack.h"

namespace {

const char kSrc[] = "src/rfc/rfc.cpp";

constexpr int kMsgRemoteError = 6510;
constexpr int kMsgSendFailed = 6547;
constexpr int kLastBaseType = 19;  // binary
constexpr size_t kKeepReplyRoom = 64 * 1024;

rfc_request_handler_fn g_handler = nullptr;
rfc_poll_hook_fn g_poll_hook = nullptr;
int g_daemon_sock = -1;
int g_started_by_esd = 0;
int g_timeout = 0;
time_t g_last_activity = 0;
std::string g_header;
// The room lent for a served request's reply (rfc_reply_room).
char g_reply_room[64];
bool g_reply_room_lent = false;

// A copy of an address for the length of a call; a short one stays off the heap.
class address_copy {
public:
    explicit address_copy(const char* text) : address_copy(text, std::strlen(text)) {}
    address_copy(const char* text, size_t n) {
        if (n < sizeof small_) {
            std::memcpy(small_, text, n + 1);
            text_ = small_;
        } else {
            big_.assign(text, n);
            text_ = big_.c_str();
        }
    }
    address_copy(const address_copy&) = delete;
    address_copy& operator=(const address_copy&) = delete;
    const char* c_str() const { return text_; }

private:
    char small_[128];
    std::string big_;
    const char* text_;
};

// Bit i set where p[i] is a comma, for the `n` (at most 16) bytes at p.
uint32_t comma_bits(const char* p, int n) {
#if defined(__SSE2__)
    if (n == 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(','))));
    }
#endif
    uint32_t bits = 0;
    for (int i = 0; i < n; ++i) bits |= static_cast<uint32_t>(p[i] == ',') << i;
    return bits;
}

// The first `n` commas in [p, end), stored in order; returns how many there are (n at most). A
// call header's fields are short names: they are found 16 bytes at a time, every comma of the 16 at
// once, instead of by a memchr call per field. No byte outside [p, end) is read: a last part
// shorter than 16 bytes is read as the 16 that end at `end` when the text is that long, the bytes
// before it dropped.
int find_commas(char* p, char* end, char** out, int n) {
    int found = 0;
    char* const first = p;
    while (found < n && p < end) {
        char* const base = p;
        uint32_t bits;
        if (end - p >= 16) {
            bits = comma_bits(p, 16);
            p += 16;
        } else {
            const int left = static_cast<int>(end - p);
            bits = end - first >= 16 ? comma_bits(end - 16, 16) >> (16 - left) : comma_bits(p, left);
            p = end;
        }
        for (; bits != 0 && found < n; bits &= bits - 1) out[found++] = base + std::countr_zero(bits);
    }
    return found;
}

// The last address called over the wire: not this process's own (while the own address stays
// what it was then) and no word to resolve. Calls mostly go to the same peer.
struct {
    std::string text;
    unsigned own = 0;
    bool valid = false;
} g_last_target;

bool is_self(const char* address) {
    return address == nullptr || *address == '\0' ||
           (address[0] == 's' && std::strcmp(address, "self") == 0) || rfc_is_own_address(address);
}

}  // namespace

int rfc_set_request_handler(rfc_request_handler_fn fn) {
    g_handler = fn;
    return 1;
}

char* rfc_reply_room(size_t* size) {
    *size = sizeof g_reply_room;
    return g_reply_room_lent ? g_reply_room : nullptr;
}

bool rfc_lend_reply_room(bool lend) {
    const bool before = g_reply_room_lent;
    g_reply_room_lent = lend;
    return before;
}

int rfc_set_poll_hook(rfc_poll_hook_fn fn) {
    g_poll_hook = fn;
    return 1;
}

void rfc_set_daemon_sock(int sock) {
    g_daemon_sock = sock;
    g_started_by_esd = 1;
    // The engine hands the socket over while it reads its command line, before the layer's
    // initialisation reads the trace switch from the environment.
    if (rfc_tracing() || Env_Get("RFC_DUMP") != nullptr) {
        std::fprintf(stderr, "started by ESD, Rfc_daemon_sock = %d\n", sock);
        std::fflush(stderr);
    }
}

int rfc_get_daemon_sock() { return g_daemon_sock; }
int rfc_started_by_esd() { return g_started_by_esd; }

int rfc_set_timeout(int seconds) {
    g_timeout = seconds;
    return g_timeout;
}
int rfc_get_timeout() { return g_timeout; }
int rfc_timeout_set() { return g_timeout != 0 ? 1 : 0; }
void rfc_set_last_activity(time_t t) { g_last_activity = t; }
time_t rfc_get_last_activity() { return g_last_activity; }

const char* rfc_make_call_header(int kind, int rvbt, const char* module, const char* function) {
    // Built in the other of two buffers and swapped in: the names may point into the previous
    // header. Both keep their room, so a call's header costs no allocation; written in place, as
    // every remote call makes one.
    static std::string h;
    if (module == nullptr) module = "";
    if (function == nullptr) function = "";
    const char* user = rfc_get_user();
    char privileges[16];
    const size_t privileges_length =
        static_cast<size_t>(std::to_chars(privileges, privileges + sizeof privileges, rfc_get_privileges()).ptr -
                            privileges);
    const size_t module_length = std::strlen(module);
    const size_t function_length = std::strlen(function);
    const size_t user_length = std::strlen(user);
    h.resize(2 + module_length + 1 + function_length + 1 + privileges_length + 1 + user_length + 1);
    char* p = h.data();
    *p++ = static_cast<char>('0' + kind);
    *p++ = static_cast<char>('a' + rvbt);
    const auto put = [&p](const char* text, size_t n) {
        std::memcpy(p, text, n);
        p += n;
        *p++ = ',';
    };
    put(module, module_length);
    put(function, function_length);
    put(privileges, privileges_length);
    put(user, user_length);
    g_header.swap(h);
    return g_header.c_str();
}

int rfc_parse_call_header(char* body, int length, int* kind, int* rvbt, char** module, char** function,
                          char** spare, char** user, char** args, int* args_length) {
    static char empty[1] = {'\0'};
    *spare = empty;
    if (body == nullptr || length < 2) {
        estack_push(2, kSrc, __LINE__, 0, kMsgRemoteError, "malformed call header", nullptr);
        return 0;
    }
    char* end = body + length;
    char* const start = body + 2;
    char* commas[4];
    // Mostly the four commas lie in the first 16 bytes: all taken from one mask of them.
    const uint32_t b0 = end - start >= 16 ? comma_bits(start, 16) : 0;
    const uint32_t b1 = b0 & (b0 - 1);
    const uint32_t b2 = b1 & (b1 - 1);
    const uint32_t b3 = b2 & (b2 - 1);
    if (b3 != 0) {
        commas[0] = start + std::countr_zero(b0);
        commas[1] = start + std::countr_zero(b1);
        commas[2] = start + std::countr_zero(b2);
        commas[3] = start + std::countr_zero(b3);
    } else {
        const int found = find_commas(start, end, commas, 4);
        if (found < 4) {
            for (int i = 0; i < found; ++i) *commas[i] = '\0';
            estack_push(2, kSrc, __LINE__, 0, kMsgRemoteError, "malformed call header", nullptr);
            return 0;
        }
    }
    char* const fields[4] = {start, commas[0] + 1, commas[1] + 1, commas[2] + 1};
    for (char* c : commas) *c = '\0';
    char* const p = commas[3] + 1;
    *kind = body[0] - '0';
    *rvbt = body[1] - 'a';
    // The two letters come from the network: a kind other than 0 (result) or 1 (none), or a
    // result type outside the base types, is refused before anything acts on it.
    if ((*kind != 0 && *kind != 1) || *rvbt < 0 || *rvbt > kLastBaseType) {
        estack_push(2, kSrc, __LINE__, 0, kMsgRemoteError, "malformed call header", nullptr);
        return 0;
    }
    *module = fields[0];
    *function = fields[1];
    *user = fields[3];
    const char* priv = fields[2];
    // Mostly a few plain digits: read here; anything else as rfc_atoi reads it.
    int value = 0;
    const size_t priv_length = static_cast<size_t>(fields[3] - 1 - priv);
    bool plain = priv_length >= 1 && priv_length <= 9;
    for (size_t i = 0; plain && i < priv_length; ++i) {
        if (priv[i] < '0' || priv[i] > '9') plain = false;
        else value = value * 10 + (priv[i] - '0');
    }
    if (!plain) value = rfc_atoi(priv);
    if (value != 0 || priv[0] == '0') {
        rfc_set_privileges(value);
    } else if (rfc_ratelimit_allow(rfc_serving_limit())) {
        // A peer can send this at will: its lines are limited.
        std::fprintf(stderr, "Warning -- obsolete RFC protocol detected (%s:%s)!!\n", *module, *function);
        std::fflush(stderr);
    }
    *args = p;
    // Counted from the comma that ends the user: one more than the argument text.
    *args_length = static_cast<int>(end - (p - 1));
    return 1;
}

int rfc_call_local(MTXID mtx, const char* body, int length, char** reply, int* reply_length) {
    *reply = nullptr;
    *reply_length = 0;
    if (g_handler == nullptr) {
        estack_push(2, kSrc, __LINE__, 0, kMsgRemoteError, "no request handler", nullptr);
        return 0;
    }
    // The handler splits the body in place: hand it a terminated copy of its own.
    char* copy = static_cast<char*>(mtx_alloc(mtx, static_cast<size_t>(length) + 1));
    if (copy == nullptr) return 0;
    if (length > 0) std::memcpy(copy, body, static_cast<size_t>(length));
    copy[length] = '\0';
    const std::string saved = rfc_caller_addr();
    rfc_set_caller_addr(rfc_get_own_address());
    // Its reply goes back to a caller that frees it: no room is lent to it.
    const bool lent = rfc_lend_reply_room(false);
    const int ok = g_handler(mtx, copy, length, reply, reply_length);
    rfc_lend_reply_room(lent);
    rfc_set_caller_addr(saved.c_str());
    mtx_free(mtx, copy);
    return ok != 0 ? 1 : 0;
}

const char* rfc_resolve_address(const char* text) {
    static std::string resolved;
    const char* stored = text;
    if (text == nullptr) {
        stored = "";
    } else if (std::strchr(text, ':') != nullptr) {
        // An address: none of the words (they hold no ":").
    } else if (rfc_addrs_equal(text, "master")) {
        stored = rfc_master_addr();
    } else if (rfc_addrs_equal(text, "caller")) {
        stored = rfc_caller_addr();
    } else if (rfc_addrs_equal(text, "self")) {
        stored = rfc_get_own_address();
    }
    resolved = *stored != '\0' ? stored : rfc_get_own_address();
    return resolved.c_str();
}

int rfc_call(MTXID mtx, const char* address, int timeout, const char* body, int length, char** reply,
             int* reply_length) {
    *reply = nullptr;
    *reply_length = 0;
    const unsigned own = rfc_own_address_serial();
    const bool known = address != nullptr && g_last_target.valid && g_last_target.own == own &&
                       std::strcmp(address, g_last_target.text.c_str()) == 0;
    if (!known && is_self(address)) return rfc_call_local(mtx, body, length, reply, reply_length);
    // An address (it holds a ":") is no word to resolve. The target is a copy either way: the text
    // passed may be one a request served while this call waits changes (the caller's address).
    const bool word = !known && std::strchr(address, ':') == nullptr;
    const address_copy target = known ? address_copy(address, g_last_target.text.size())
                                      : address_copy(word ? rfc_resolve_address(address) : address);
    if (!known && !word) {
        g_last_target.text.assign(address);
        g_last_target.own = own;
        g_last_target.valid = true;
    }
    // "caller" or "master" may name this process, or nothing yet: served here, no socket touched.
    // An address that resolved to itself was compared with the own one already.
    if (word && (*target.c_str() == '\0' || (std::strcmp(target.c_str(), address) != 0 &&
                                              rfc_addrs_equal(target.c_str(), rfc_get_own_address()))))
        return rfc_call_local(mtx, body, length, reply, reply_length);
    rfc_trace(" making direct call to %s\n", target.c_str());
    if (!rfc_send_request(target.c_str(), body, length, timeout < 0 ? 1 : 0)) {
        estack_push(2, kSrc, __LINE__, 0, kMsgSendFailed, nullptr);
        return 0;
    }
    if (timeout < 0) return 1;
    const long id = rfc_last_msg_id();
    if (!rfc_allow_replies(target.c_str(), id)) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_ALLOW_REPLIES, nullptr);
        return 0;
    }
    // The reply record goes whatever the outcome: a reply that arrives later is dropped.
    if (!rfc_wait_reply(target.c_str(), static_cast<int>(id), timeout)) {
        rfc_delete_replies(target.c_str(), id);
        return 0;
    }
    // The reply is taken into a buffer kept between calls (a call made while this one waited has
    // finished with it before this one takes its reply); the record goes with any older replies.
    static rfc_bytes message;
    message.clear();
    int body_at = -1;
    int body_length = -1;
    if (!rfc_take_last_reply(id, &message, &body_at, &body_length)) {
        if (timeout > 0) return 1;
        estack_push(2, kSrc, __LINE__, 0, RFC_E_COUNT_REPLIES, nullptr);
        return 0;
    }
    // The text keeps its terminator behind the last byte.
    if (message.empty()) message.push_back('\0');
    const int size = static_cast<int>(message.size()) - 1;
    int ok = 1;
    const char* reply_body = nullptr;
    if (body_at >= 0) {
        // Parsed when it arrived.
        reply_body = message.data() + body_at;
    } else {
        rfc_msg parsed;
        if (rfc_parse_msg(message.data(), size, &parsed)) {
            reply_body = parsed.body;
            body_length = parsed.body_length;
        } else {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_PARSE, nullptr);
            ok = 0;
        }
    }
    if (ok) {
        *reply_length = body_length;
        if (body_length > 0) {
            char* copy = static_cast<char*>(mtx_alloc(mtx, static_cast<size_t>(body_length) + 1));
            if (copy == nullptr) {
                *reply_length = 0;
                estack_push(2, kSrc, __LINE__, 0, RFC_E_ALLOC, nullptr);
                ok = 0;
            } else {
                std::memcpy(copy, reply_body, static_cast<size_t>(body_length));
                copy[body_length] = '\0';
                *reply = copy;
            }
        }
    }
    // A big reply's room is not kept for the small ones that follow.
    if (message.capacity() > kKeepReplyRoom) rfc_bytes().swap(message);
    return ok;
}

namespace testhooks {
void rfc_reset() {
    rfcconn_reset();
    rfcio_reset();
    rfcsock_reset();
    rfcwait_reset();
    rfcinit_reset();
    rfcident_reset();
    rfcbase_reset();
    g_handler = nullptr;
    g_reply_room_lent = false;
    g_poll_hook = nullptr;
    g_daemon_sock = -1;
    g_started_by_esd = 0;
    g_timeout = 0;
    g_last_activity = 0;
    g_header.clear();
    g_last_target.valid = false;
}
rfc_request_handler_fn rfc_request_handler() { return g_handler; }
rfc_poll_hook_fn rfc_poll_hook() { return g_poll_hook; }
}  // namespace testhooks

rfc_poll_hook_fn rfc_get_poll_hook() { return g_poll_hook; }
rfc_request_handler_fn rfc_get_request_handler() { return g_handler; }
