// RFC messages and the connection table (see rfcconn.h).
#include "rfc/rfcconn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "host/hostsock.h"
#include "rfc/rfcinit.h"
#include "rfc/rfcio.h"
#include "rfc/rfcsock.h"
#include "runtime/estack.h"

namespace rfc_detail {
// Record number n sits at index n - 1, so 0 can mean "no connection" everywhere. A record with an
// empty `peer` is free. Growing the vector may move the records, so a pointer or reference into it
// must not be kept across `rfc_alloc_conn` or `rfc_new_conn`.
std::vector<rfc_conn> g_conns;
// Raised whenever an address is registered or unregistered and when the table is set up or reset,
// so that a result remembered beside an older value can be recognised as stale. Growing the table
// does not raise it.
uint64_t g_table_gen = 1;
// Raised when the watched list or a descriptor's flags may have changed. It can go up without a
// real change, so a new value means "look again", not "something differs".
uint64_t g_watch_gen = 1;
// How many descriptors have the kFdPaused bit set. It must move together with that bit:
// `set_fd_flag` and `unlist_conn_socket` are the places that keep the two in step.
int g_paused = 0;
// Per descriptor: watched, connection socket, paused, wants to write.
std::vector<uint8_t> g_fd_flags;
}

namespace {

const char kSrc[] = "src/rfc/rfcconn.cpp";

constexpr size_t kPortKey = 7;  // characters of the port field used as the port table's key

using rfc_detail::g_conns;
// Records in use: up in `rfc_new_conn`, down in `free_conn` and `rfc_conn_discard`. The array's
// size is a different number, since freed records stay in it for reuse.
int g_live = 0;
int g_table_limit = RFC_MAX_CONNECTIONS;
// Maps an address, spelled as it was registered, to its record number. `g_porttbl` maps a port key
// to the tab-separated registered addresses that share it, which is how an equal address in
// another spelling is found. The two must be changed together.
std::unordered_map<std::string, int> g_conntbl;          // Rfc_conntbl
std::unordered_map<std::string, std::string> g_porttbl;  // Rfc_porttbl
// The last lookup of `rfc_conn_find`; any change of the two tables forgets it.
struct {
    bool valid = false;
    std::string address;
    int number = 0;
} g_found;

// Holds a socket at most once, because kWatched is tested before it is added. The order is that of
// watching, and removal keeps it.
std::vector<int> g_watched;
std::vector<int> g_conn_socks;
using rfc_detail::g_fd_flags;
// Per descriptor: the record number.
std::vector<int> g_fd_conn;
// These bits share a byte with kFdPaused and kFdWantsOut of rfc_detail, so a new flag must not
// overlap any of the four.
constexpr uint8_t kWatched = 1;
constexpr uint8_t kConnSock = 2;

int g_listen_sock = -1;
int g_udp_sock = -1;
int g_listening = 0;

// Makes both per-descriptor arrays long enough to index by `sock`, with 0 in the new places. They
// grow together and must keep the same length. A negative `sock` would turn into a huge size here,
// so callers rule it out first.
void fd_slot(int sock) {
    if (static_cast<size_t>(sock) >= g_fd_flags.size()) {
        g_fd_flags.resize(static_cast<size_t>(sock) + 1, 0);
        g_fd_conn.resize(static_cast<size_t>(sock) + 1, 0);
    }
}

bool port_key(const char* address, std::string* key) {
    if (!rfc_port_field(address, key)) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_BAD_ADDRESS, rfc_quote(address, static_cast<int>(std::strlen(address))),
                    nullptr);
        return false;
    }
    // Longer port fields with the same first seven characters share one key. That is harmless,
    // since every user of the list still compares whole addresses with `rfc_addrs_equal`.
    if (key->size() > kPortKey) key->resize(kPortKey);
    return true;
}

// An empty list gives one empty string, not zero entries, which is one reason why
// `rfc_conn_unregister` erases a port key whose last address goes.
std::vector<std::string> split_tabs(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t tab = list.find('\t', start);
        out.push_back(list.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return out;
}

// Pads with zeros to at least eight characters: 12 becomes "00000012".
void append_digits8(std::string& out, int n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08d", n);
    out += digits;
}

// Two decimal digits for each value below 100.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal text of n at p (at least 21 bytes): its length. Written in place from its last
// digit, two at a time (an id of every message, and a number that is mostly 0).
size_t long_text(char* p, long n) {
    // The negation is done in unsigned arithmetic because the most negative long has no positive
    // counterpart and negating it directly would overflow.
    unsigned long v = n < 0 ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    // Ids grow from 1: most have a few digits.
    size_t digits = v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : v < 10000 ? 4 : v < 100000 ? 5 : 6;
    // Counts the digits beyond six: for 12345678, t starts at 12 and the loop runs twice, giving
    // 8. The length must be exact, as the digits are written backwards from it.
    for (unsigned long t = v / 1000000; t > 0; t /= 10) ++digits;
    const size_t len = digits + (n < 0 ? 1 : 0);
    if (n < 0) *p = '-';
    char* d = p + len;
    // For 12345 the end is p + 5: "45" goes to places 3 and 4, then "23" to 1 and 2, and v is left
    // at 1 for the single digit at place 0.
    while (v >= 100) {
        d -= 2;
        d[0] = kPairs[2 * (v % 100)];
        d[1] = kPairs[2 * (v % 100) + 1];
        v /= 100;
    }
    // A last value of 10 to 99 still needs a pair; below 10 a pair would put a zero in front and
    // overrun the length counted above.
    if (v >= 10) {
        d[-2] = kPairs[2 * v];
        d[-1] = kPairs[2 * v + 1];
    } else {
        d[-1] = static_cast<char>('0' + v);
    }
    return len;
}

// The text of the last id written: ids mostly follow one another (a client's calls, an engine's
// answers to one client), so the next one is mostly this one counted up in place.
struct {
    long id = -1;
    size_t len = 0;
    char text[24] = {};
} g_last_id;

// The decimal text of an id at p (at least 21 bytes; up to 16 may be written): its length.
size_t id_text(char* p, long id) {
    if (id != g_last_id.id) {
        char* t = g_last_id.text;
        size_t i = g_last_id.len;
        // The text can be counted up only from a non-negative number. Requiring id > 0 sends the
        // step from -1 to 0 to `long_text`, where "-1" is replaced as a whole.
        const bool next = id > 0 && id == g_last_id.id + 1;
        if (next) {
            while (i > 0 && t[i - 1] == '9') t[--i] = '0';
        }
        // From 1299 to 1300 the loop turns both nines into zeros and stops at i = 2, and the '2'
        // there becomes '3'. From 999 it reaches i = 0: no digit is left to raise, so the longer
        // text is written afresh.
        if (next && i > 0) {
            ++t[i - 1];
        } else {
            g_last_id.len = long_text(t, id);  // another id, or one more digit
        }
        g_last_id.id = id;
    }
    // The copy has a fixed size whatever the id's length. Bytes after the returned length are
    // leftovers, so the caller must write what follows the id after this call, not before.
    std::memcpy(p, g_last_id.text, 16);
    return g_last_id.len;
}

// Returns the place after the copied bytes, so calls can be chained. With n at 0 the source is not
// touched, which lets an absent body be passed as null.
char* put(char* p, const char* s, size_t n) {
    if (n > 0) std::memcpy(p, s, n);
    return p + n;
}

// The preamble "!RFC!,dddddddd;" of a message of `length` bytes after it (at most eight digits):
// where the header goes. The digits are written two at a time.
char* put_preamble(char* p, unsigned length) {
    // A length of 1234 splits into 12 and 34 behind the four fixed zeros, giving
    // "!RFC!,00001234;".
    if (length < 10000) {
        // Most messages: the first four digits are zeros.
        std::memcpy(p, "!RFC!,0000", 10);
        std::memcpy(p + 10, kPairs + 2 * (length / 100), 2);
        std::memcpy(p + 12, kPairs + 2 * (length % 100), 2);
    } else {
        std::memcpy(p, "!RFC!,", 6);
        // Fills the pairs from the right: for 123456, "56" goes to offset 12, "34" to 10, "12" to
        // 8 and "00" to 6. The loop always writes four pairs, so the leading zeros come by
        // themselves.
        for (unsigned i = 8, v = length; i > 0; i -= 2, v /= 100) std::memcpy(p + 4 + i, kPairs + 2 * (v % 100), 2);
    }
    p[14] = ';';
    return p + RFC_PREAMBLE_SIZE;
}

void remove_socket(std::vector<int>& list, int sock) {
    const auto it = std::find(list.begin(), list.end(), sock);
    if (it != list.end()) list.erase(it);
}

// Takes the connection part off a descriptor; the watched bit stays and is the business of
// `rfc_unwatch_socket`. Without this, a later socket given the same descriptor number would
// inherit the old one's pause and record number.
void unlist_conn_socket(int sock) {
    if (sock < 0) return;
    remove_socket(g_conn_socks, sock);
    fd_slot(sock);
    // Must look at the bit before it is cleared below, or the paused count would keep a connection
    // that is gone.
    if ((g_fd_flags[static_cast<size_t>(sock)] & rfc_detail::kFdPaused) != 0) --rfc_detail::g_paused;
    ++rfc_detail::g_watch_gen;
    g_fd_flags[static_cast<size_t>(sock)] &=
        static_cast<uint8_t>(~(kConnSock | rfc_detail::kFdPaused | rfc_detail::kFdWantsOut));
    g_fd_conn[static_cast<size_t>(sock)] = 0;
}

// Numbers connections, not records. An entry the input budget still holds for an earlier user of a
// record does not match the serial of the next one and is dropped. Numbering starts at 1, as a
// free record has 0.
uint64_t g_serials = 0;

// Marks a record free and forgets its reader's state.
void clear_record(rfc_conn& c) {
    c.peer.clear();
    c.sock = -1;
    c.cb = nullptr;
    c.cb_arg = nullptr;
    c.state = 0;
    c.expected = 0;
    c.held = 0;
    // Swapping with an empty buffer frees the memory, whereas `clear` would leave a large
    // message's capacity on a free record. The same is done for `out` below.
    rfc_bytes().swap(c.partial);
    c.head = 0;
    c.retries = 0;
    c.lines = rfc_ratelimit{};
    std::vector<std::string>().swap(c.out);
    c.out_sent = 0;
    c.out_bytes = 0;
    c.out_deadline_ms = 0;
    // Remembered here and given back at the very end. The release serves waiting connections at
    // once and walks over the records, so this one must by then be free and count as holding
    // nothing.
    const int64_t reserved = c.reserved;
    c.reserved = 0;
    c.read_started_ms = 0;
    c.budget_got = 0;
    c.want_reserve = 0;
    c.asked_ms = 0;
    c.budget_wait = false;
    c.budget_parked = false;
    c.held_out = false;
    c.serving = 0;
    c.serial = 0;
    c.accepted = false;
    c.peer_ip = 0;
    c.peer_ip_named = false;
    c.talked = false;
    c.last_active_ms = 0;
    c.checked_gen = 0;
    // What it held goes back; a waiter of its IP may queue again.
    rfc_input_release(reserved);
}

}  // namespace

// Builds the preamble, then "id,text,number,kind,tag,sender;", the body and a closing NUL. `kind`,
// `tag` and `sender` must not be null; a null text or body counts as empty.
bool rfc_format_msg(std::string& out, long id, const char* text, long number, const char* kind, const char* tag,
                    const char* sender, const char* body, int body_length) {
    // Written in place: this runs for every message sent, and `out` keeps its room between calls.
    if (text == nullptr) text = "";
    char id_text[24];
    char number_text[24];
    const size_t id_len = long_text(id_text, id);
    // Every message the layer sends has an empty text and the number 0.
    size_t number_len = 1;
    if (number == 0) {
        number_text[0] = '0';
    } else {
        number_len = long_text(number_text, number);
    }
    const size_t text_len = text[0] == '\0' ? 0 : std::strlen(text);
    const size_t kind_len = std::strlen(kind);
    const size_t tag_len = std::strlen(tag);
    const size_t sender_len = std::strlen(sender);
    const size_t body_len = body != nullptr && body_length > 0 ? static_cast<size_t>(body_length) : 0;
    // Counts the five commas between the six fields. With id 7, empty text, number 0 and
    // one-letter kind, tag and sender, "7,,0,K,T,S" is 10 bytes.
    const size_t header = id_len + 1 + text_len + 1 + number_len + 1 + kind_len + 1 + tag_len + 1 + sender_len;
    // The 2 stands for the ';' and the closing NUL, which the announced length includes: the 10
    // byte header with a 3 byte body is announced as 15. The sum is made in 64 bits so that it is
    // compared before it could be cut short.
    const uint64_t length = static_cast<uint64_t>(header) + body_len + 2;
    if (length > static_cast<uint64_t>(RFC_MAX_LENGTH)) return false;
    out.resize(static_cast<size_t>(length) + RFC_PREAMBLE_SIZE);
    char* p = put_preamble(out.data(), static_cast<unsigned>(length));
    p = put(p, id_text, id_len);
    *p++ = ',';
    p = put(p, text, text_len);
    *p++ = ',';
    p = put(p, number_text, number_len);
    *p++ = ',';
    p = put(p, kind, kind_len);
    *p++ = ',';
    p = put(p, tag, tag_len);
    *p++ = ',';
    p = put(p, sender, sender_len);
    *p++ = ';';
    p = put(p, body, body_len);
    *p = '\0';
    return true;
}

// The tail is copied straight after the id, so it must bring its own leading comma and everything
// up to the ';' before the body. It can be prepared once and used for many ids. On false `out` is
// unchanged.
bool rfc_format_msg_tail(std::string& out, long id, const char* tail, size_t tail_length, const char* body,
                         int body_length) {
    char id_text[24];
    const size_t id_len = long_text(id_text, id);
    const size_t body_len = body != nullptr && body_length > 0 ? static_cast<size_t>(body_length) : 0;
    // Just the NUL is added here, as the separators are already counted in `tail_length`.
    const uint64_t length = static_cast<uint64_t>(id_len) + tail_length + body_len + 1;
    if (length > static_cast<uint64_t>(RFC_MAX_LENGTH)) return false;
    out.resize(static_cast<size_t>(length) + RFC_PREAMBLE_SIZE);
    char* p = put_preamble(out.data(), static_cast<unsigned>(length));
    p = put(p, id_text, id_len);
    p = put(p, tail, tail_length);
    p = put(p, body, body_len);
    *p = '\0';
    return true;
}

size_t rfc_format_msg_tail_at(char* out, size_t room, long id, const char* tail, size_t tail_length,
                              const char* body, int body_length) {
    // The id goes where it belongs first (its length decides the preamble's).
    constexpr size_t kIdRoom = 21;
    // The id is written before the total length is known, so space for the preamble and the
    // longest id is demanded first, even if the finished message would be shorter.
    if (room < RFC_PREAMBLE_SIZE + kIdRoom) return 0;
    const size_t id_len = id_text(out + RFC_PREAMBLE_SIZE, id);
    const size_t body_len = body != nullptr && body_length > 0 ? static_cast<size_t>(body_length) : 0;
    const uint64_t length = static_cast<uint64_t>(id_len) + tail_length + body_len + 1;
    // Here the id is already in the buffer, so after a return of 0 its contents must not be relied
    // on, though nothing was written beyond `room`.
    if (length > static_cast<uint64_t>(RFC_MAX_LENGTH) || length + RFC_PREAMBLE_SIZE > room) return 0;
    // The preamble goes in front of the id already in place, and adding id_len steps over that id
    // to where the tail starts.
    char* p = put_preamble(out, static_cast<unsigned>(length)) + id_len;
    p = put(p, tail, tail_length);
    p = put(p, body, body_len);
    *p = '\0';
    return static_cast<size_t>(length) + RFC_PREAMBLE_SIZE;
}

// The length counts the address alone, with no NUL: "abc" gives "!RFC_ADDRESS!00000003;abc".
std::string rfc_format_address_msg(const char* address) {
    std::string out = "!RFC_ADDRESS!";
    append_digits8(out, static_cast<int>(std::strlen(address)));
    out += ';';
    out += address;
    return out;
}

int rfc_conn_table_init(int count) {
    if (count < 1) return 0;
    // Drops the records without closing sockets, running callbacks or giving back budget, so it is
    // meant for a table with no live connections. A count below 1 returns before anything is
    // touched.
    g_conns.clear();
    g_conns.resize(static_cast<size_t>(count));
    g_live = 0;
    g_conntbl.clear();
    g_porttbl.clear();
    g_found.valid = false;
    ++rfc_detail::g_table_gen;
    return 1;
}

int rfc_conn_allocated() { return static_cast<int>(g_conns.size()); }
int rfc_conn_live() { return g_live; }


namespace {

// Tries the exact spelling first, which needs no parsing. Otherwise it compares the address with
// those registered under the same port key. 0 means not found, or an address whose port could not
// be read, for which `port_key` has pushed an error.
int find_uncached(const char* address) {
    const auto hit = g_conntbl.find(address);
    if (hit != g_conntbl.end()) return hit->second;
    std::string key;
    if (!port_key(address, &key)) return 0;
    const auto list = g_porttbl.find(key);
    if (list == g_porttbl.end()) return 0;
    for (const std::string& entry : split_tabs(list->second)) {
        if (rfc_addrs_equal(entry.c_str(), address)) {
            const auto e = g_conntbl.find(entry);
            return e != g_conntbl.end() ? e->second : 0;
        }
    }
    return 0;
}

}  // namespace

int rfc_conn_find(const char* address) {
    if (address == nullptr) return 0;
    // Every message sent and every reply awaited looks its peer up: the last answer is kept until
    // the tables change.
    if (g_found.valid && std::strcmp(address, g_found.address.c_str()) == 0) return g_found.number;
    // An unchanged stack top after the search is how a plain "not found" is told from an address
    // that failed to parse, since both return 0.
    const void* mark = estack_top();
    const int number = find_uncached(address);
    // An address that does not parse answers with an error each time; it is not kept.
    if (estack_top() == mark) {
        // A miss is kept too, as number 0. This is why registering an address has to forget the
        // kept answer.
        g_found.address = address;
        g_found.number = number;
        g_found.valid = true;
    }
    return number;
}

int rfc_connected(const char* address) { return rfc_conn_find(address) != 0 ? 1 : 0; }

int rfc_conn_register(const char* address, int number) {
    std::string key;
    if (!port_key(address, &key)) return 0;
    // Also refuses an address equal to a registered one in another spelling, so a port list never
    // gains two equal entries through here.
    if (rfc_conn_find(address) != 0) return 0;
    // Has to come after the lookup above, which has just stored "not found" for this very address.
    // Cleared earlier, that answer would survive and hide the new connection.
    g_found.valid = false;
    ++rfc_detail::g_table_gen;
    g_conntbl[address] = number;
    std::string& list = g_porttbl[key];
    if (!list.empty()) list += '\t';
    list += address;
    return 1;
}

int rfc_conn_unregister(const char* address) {
    g_found.valid = false;
    ++rfc_detail::g_table_gen;
    std::string key;
    if (!port_key(address, &key)) return 0;
    const auto list = g_porttbl.find(key);
    if (list != g_porttbl.end()) {
        std::vector<std::string> entries = split_tabs(list->second);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!rfc_addrs_equal(entries[i].c_str(), address)) continue;
            // Erased under the registered spelling from the list, since the caller's may differ.
            // Stopping at the first match is enough because registration admits no equal second
            // one.
            g_conntbl.erase(entries[i]);
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
            if (entries.empty()) {
                g_porttbl.erase(list);
            } else {
                std::string rebuilt;
                for (const std::string& e : entries) {
                    if (!rebuilt.empty()) rebuilt += '\t';
                    rebuilt += e;
                }
                list->second.swap(rebuilt);
            }
            return 1;
        }
    }
    // Reached when no address in the port list matches; an entry under the exact text is removed
    // if there is one. An unknown address is therefore still a success.
    g_conntbl.erase(address);
    return 1;
}

// The callback's 0 means failure and is reported as such; a null callback counts as agreement.
int rfc_call_callback(const char* first, rfc_conn_fn fn, void* arg, const char* second) {
    if (fn == nullptr) return 1;
    rfc_trace(" Calling callback function ...\n");
    if (fn(arg, first, second) == 0) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_CALLBACK, nullptr);
        return 0;
    }
    return 1;
}

// Gives a socket a record and starts watching it. On a return of 0 the new socket has been neither
// watched nor closed, so it remains the caller's to close.
int rfc_new_conn(const char* address, int sock, rfc_conn_fn fn, void* arg) {
    if (address == nullptr || *address == '\0' || std::strlen(address) > RFC_MAX_ADDRESS || sock < 0) {
        const char* a = address != nullptr ? address : "";
        estack_push(2, kSrc, __LINE__, 0, RFC_E_BAD_ADDRESS, rfc_quote(a, static_cast<int>(std::strlen(a))), nullptr);
        return 0;
    }
    // The address may be a record's own text, which the replacement below frees.
    const std::string addr = address;
    const int old = rfc_conn_find(addr.c_str());
    if (old != 0) {
        const rfc_conn* o = rfc_conn_at(old);
        // The old connection's callback may refuse: then the old connection stays and the new one
        // is turned down. If it agrees, closing runs the same callback again with "lost".
        if (o != nullptr && !rfc_call_callback(o->peer.c_str(), o->cb, o->cb_arg, "dropped")) return 0;
        // The old connection is already freed when its "lost" callback fails, so this return
        // leaves the peer with no connection at all.
        if (!rfc_close_connection(old)) {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_CLOSE, nullptr);
            return 0;
        }
    }
    int number = 0;
    for (size_t i = 0; i < g_conns.size(); ++i) {
        if (g_conns[i].peer.empty()) {
            number = static_cast<int>(i) + 1;
            break;
        }
    }
    if (number == 0) {
        // Callers grow the table first; a table that cannot grow refuses the connection.
        if (!rfc_alloc_conn()) return 0;
        // Starts over to find the new record. One round is enough, as a successful growth adds at
        // least one free record.
        return rfc_new_conn(addr.c_str(), sock, fn, arg);
    }
    if (!rfc_conn_register(addr.c_str(), number)) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_HASHTABLE, nullptr);
        return 0;
    }
    // Taken after any growth of the table, which could have moved the record.
    rfc_conn& c = g_conns[static_cast<size_t>(number) - 1];
    clear_record(c);
    c.peer = addr;
    c.sock = sock;
    c.cb = fn;
    c.cb_arg = arg;
    c.last_ping = rfc_mono_seconds();
    c.last_input = c.last_ping;
    c.serial = ++g_serials;
    c.last_active_ms = rfc_now_ms();
    ++g_live;
    rfc_trace(" new connection (#%d) on %d: %s\n", number, sock, addr.c_str());
    rfc_watch_socket(sock);
    g_conn_socks.push_back(sock);
    fd_slot(sock);
    g_fd_flags[static_cast<size_t>(sock)] |= kConnSock;
    g_fd_conn[static_cast<size_t>(sock)] = number;
    return 1;
}

// Acts when the process listens but its listening socket is not being watched. It is called after
// a connection is freed, when a descriptor and a record are available again; otherwise it does
// nothing and prints nothing.
void rfc_accept_resume() {
    if (!g_listening || g_listen_sock < 0 || rfc_is_watched(g_listen_sock)) return;
    rfc_watch_socket(g_listen_sock);
    estack_push(4, kSrc, __LINE__, 0, RFC_E_SOCKET_FREED, nullptr);
    estack_print(0);
}

// Closes and forgets a connection without telling its callback; `rfc_close_connection` adds that.
// An unknown address is a success.
int free_conn(const char* address) {
    const int number = rfc_conn_find(address);
    if (number == 0) return 1;
    rfc_conn& c = g_conns[static_cast<size_t>(number) - 1];
    rfc_trace(" connection freed: %s on %d\n", c.peer.c_str(), c.sock);
    // Unregistered under its registered text: the given one may only be equal to it.
    const std::string peer = c.peer;
    rfc_conn_unregister(peer.c_str());
    rfc_trace(" delete_connection completed.\n");
    // Kept because `clear_record` sets the record's socket to -1, while the descriptor's lists and
    // flags must still be cleaned up below.
    const int sock = c.sock;
    host_sock_close(sock);
    clear_record(c);
    --g_live;
    rfc_unwatch_socket(sock);
    unlist_conn_socket(sock);
    rfc_accept_resume();
    rfc_trace(" Returning from free_conn.\n");
    return 1;
}

// Frees a record like `free_conn` but leaves the address tables alone. Its address may now belong
// to another record, whose entry an unregistering by address would remove.
void rfc_conn_discard(int number) {
    rfc_conn* c = rfc_conn_at(number);
    if (c == nullptr || c->peer.empty()) return;
    const int sock = c->sock;
    host_sock_close(sock);
    clear_record(*c);
    --g_live;
    rfc_unwatch_socket(sock);
    unlist_conn_socket(sock);
    rfc_accept_resume();
}

int rfc_close_connection(int number) {
    rfc_conn* c = rfc_conn_at(number);
    if (c == nullptr || c->peer.empty()) return 1;
    rfc_trace(" connection lost: %s\n", c->peer.c_str());
    // Copied before the free: the callback may reuse the record.
    const std::string peer = c->peer;
    const rfc_conn_fn fn = c->cb;
    void* const arg = c->cb_arg;
    // The number is compared, not just the presence: the address may have been registered again
    // for another record.
    if (rfc_conn_find(peer.c_str()) != number) {
        // No longer registered under this record: free it without a callback.
        rfc_conn_discard(number);
        return 1;
    }
    free_conn(peer.c_str());
    // Runs when the record is already free, so the callback may connect to the same peer again.
    // Its verdict is the result, but the connection is gone either way.
    return rfc_call_callback(peer.c_str(), fn, arg, "lost");
}

int rfc_alloc_conn() {
    const int old = static_cast<int>(g_conns.size());
    if (old >= g_table_limit) {
        const std::string n = std::to_string(g_table_limit);
        estack_push(2, kSrc, __LINE__, 0, RFC_E_TABLE_LIMIT, n.c_str(), nullptr);
        return 0;
    }
    const void* old_array = g_conns.data();
    // Grows by half, by one at least, and not past the limit: 1, 2, 3, 4, 6, 9 and so on.
    const int grown = std::min(old + std::max(1, old / 2), g_table_limit);
    g_conns.resize(static_cast<size_t>(grown));
    rfc_trace(" rfc_alloc_conn: old %d %p, new %d %p\n", old, old_array, grown, static_cast<void*>(g_conns.data()));
    return 1;
}

void rfc_shutdown() {
    // The listening socket goes first. With it and g_listening cleared, the `rfc_accept_resume`
    // that follows each freed connection finds nothing to resume.
    if (g_listen_sock >= 0) {
        rfc_unwatch_socket(g_listen_sock);
        host_sock_close(g_listen_sock);
        g_listen_sock = -1;
    }
    g_listening = 0;
    rfc_release_spare_fd();
    for (size_t i = 0; i < g_conns.size(); ++i) {
        // Passes a copy, as freeing the connection clears the record's own text. The callbacks are
        // not run at shutdown.
        if (!g_conns[i].peer.empty()) free_conn(std::string(g_conns[i].peer).c_str());
    }
    rfc_pending_close_all();
    if (g_udp_sock >= 0) {
        rfc_unwatch_socket(g_udp_sock);
        host_sock_close(g_udp_sock);
        g_udp_sock = -1;
    }
}

int rfc_watch_socket(int sock) {
    if (sock < 0) return 1;
    fd_slot(sock);
    // Watching a socket twice changes nothing, so one unwatch is enough to undo it.
    if ((g_fd_flags[static_cast<size_t>(sock)] & kWatched) == 0) {
        ++rfc_detail::g_watch_gen;
        g_watched.push_back(sock);
        g_fd_flags[static_cast<size_t>(sock)] |= kWatched;
    }
    return 1;
}

int rfc_unwatch_socket(int sock) {
    // A descriptor beyond the arrays was never watched, so there is nothing to undo and no reason
    // to grow them.
    if (sock < 0 || static_cast<size_t>(sock) >= g_fd_flags.size()) return 1;
    if (g_fd_flags[static_cast<size_t>(sock)] & kWatched) {
        ++rfc_detail::g_watch_gen;
        remove_socket(g_watched, sock);
        g_fd_flags[static_cast<size_t>(sock)] &= static_cast<uint8_t>(~kWatched);
    }
    return 1;
}

int rfc_is_watched(int sock) {
    return sock >= 0 && static_cast<size_t>(sock) < g_fd_flags.size() &&
                   (g_fd_flags[static_cast<size_t>(sock)] & kWatched) != 0
               ? 1
               : 0;
}

// This is the live list, not a copy: watching or unwatching a socket while walking over it can
// invalidate the iterators.
const std::vector<int>& rfc_watched_sockets() { return g_watched; }

int rfc_is_conn_socket(int sock) {
    return sock >= 0 && static_cast<size_t>(sock) < g_fd_flags.size() &&
                   (g_fd_flags[static_cast<size_t>(sock)] & kConnSock) != 0
               ? 1
               : 0;
}

int rfc_conn_of_socket(int sock) {
    return sock >= 0 && static_cast<size_t>(sock) < g_fd_conn.size() ? g_fd_conn[static_cast<size_t>(sock)] : 0;
}

namespace {
void set_fd_flag(int sock, uint8_t flag, bool on) {
    if (sock < 0) return;
    fd_slot(sock);
    uint8_t& f = g_fd_flags[static_cast<size_t>(sock)];
    // The count moves only when the bit really changes, so pausing a socket twice and resuming it
    // once still ends at the right number.
    if (flag == rfc_detail::kFdPaused && ((f & flag) != 0) != on) rfc_detail::g_paused += on ? 1 : -1;
    ++rfc_detail::g_watch_gen;
    f = on ? static_cast<uint8_t>(f | flag) : static_cast<uint8_t>(f & ~flag);
}
}  // namespace

void rfc_sock_set_paused(int sock, bool paused) { set_fd_flag(sock, rfc_detail::kFdPaused, paused); }

void rfc_conn_update_pause(int number) {
    const rfc_conn* c = rfc_conn_at(number);
    // A connection has two reasons to be paused, and ending one must not resume it while the other
    // holds. Code that changes either field should call this rather than set the pause itself.
    if (c != nullptr && !c->peer.empty()) rfc_sock_set_paused(c->sock, c->budget_wait || c->held_out);
}

void rfc_sock_set_wants_out(int sock, bool wants) { set_fd_flag(sock, rfc_detail::kFdWantsOut, wants); }

int rfc_listen_sock() { return g_listen_sock; }
void rfc_set_listen_sock(int sock) { g_listen_sock = sock; }
int rfc_udp_sock() { return g_udp_sock; }
void rfc_set_udp_sock(int sock) { g_udp_sock = sock; }
int rfc_listening() { return g_listening; }
void rfc_set_listening(int flag) { g_listening = flag; }

namespace testhooks {
// Zero or less restores the default. A limit below the present size removes no records; it just
// stops further growth.
void rfcconn_set_table_limit(int records) { g_table_limit = records > 0 ? records : RFC_MAX_CONNECTIONS; }
std::string rfc_porttbl_entry(const std::string& port) {
    const auto it = g_porttbl.find(port);
    return it != g_porttbl.end() ? it->second : std::string();
}
void rfcconn_reset() {
    // Comes first because it needs the records and tables to find the sockets it closes. The
    // budget is reset last, since freeing connections still gives bytes back to it.
    rfc_shutdown();
    g_table_limit = RFC_MAX_CONNECTIONS;
    g_conns.clear();
    g_live = 0;
    g_conntbl.clear();
    g_porttbl.clear();
    g_found.valid = false;
    ++rfc_detail::g_table_gen;
    g_watched.clear();
    ++rfc_detail::g_watch_gen;
    g_conn_socks.clear();
    g_fd_flags.clear();
    g_fd_conn.clear();
    rfc_detail::g_paused = 0;
    rfc_budget_reset();
}
}  // namespace testhooks
