// Bytes from the network: the connection reader (address message, then RFC messages, in pieces of
// any size) and the message parser must never read or write outside what arrived, never wait and
// never stop serving. The first byte picks the target; the rest is the input. One target is a
// crowd: peers on a few addresses stating messages above what a reader holds freely, sending their
// bytes at paces the input chooses while the clock moves, so the input budget grants, queues,
// judges and closes; once every peer is gone the budget is whole again.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "rfc/rfc.h"
#include "rfc/rfcbase.h"
#include "rfc/rfcconn.h"
#include "rfc/rfcio.h"
#include "runtime/estack.h"

namespace {

int echo(MTXID mtx, char* body, int length, char** reply, int* reply_length) {
    if (length > 0 && body[0] == 'F') return 0;
    *reply = static_cast<char*>(mtx_alloc(mtx, static_cast<size_t>(length) + 1));
    std::memcpy(*reply, body, static_cast<size_t>(length) + 1);
    *reply_length = length;
    return 1;
}

void drain(int fd) {
    char buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// Feeds the input to one socket of the layer in pieces whose sizes the input itself chooses.
void feed(const uint8_t* data, size_t size, bool address_first) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
    if (address_first) {
        rfc_pending_add(sv[0], 0x0100007f, nullptr, nullptr);
    } else if (!rfc_new_conn("peer:1:127.0.0.1", sv[0], nullptr, nullptr)) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    size_t at = 0;
    unsigned step = 0;
    while (at < size) {
        const size_t piece = 1 + (data[at] * 7u + step++) % 97;
        const size_t n = piece < size - at ? piece : size - at;
        if (send(sv[1], data + at, n, MSG_NOSIGNAL) < 0) break;
        at += n;
        for (int pass = 0; pass < 4; ++pass) {
            if (rfc_is_pending(sv[0])) {
                rfc_pending_read(sv[0]);
            } else if (const int number = rfc_conn_of_socket(sv[0])) {
                read_cmsg(number);
            } else {
                break;
            }
        }
        drain(sv[1]);
    }
    close(sv[1]);
}

// A peer of the crowd: its end of the socket pair and the message it is sending.
struct crowd_peer {
    int end = -1;
    int sock = -1;
    std::string message;
    size_t sent = 0;
};

// Runs the crowd the input describes: each step is an operation byte and an argument byte.
void crowd(const uint8_t* data, size_t size) {
    // The engine's budget scaled down: four messages of the largest at once, one IP two of them.
    rfc_set_input_limits(256 * 1024, 96 * 1024);
    crowd_peer peers[4];
    for (size_t at = 0; at + 1 < size; at += 2) {
        const uint8_t op = data[at] % 6;
        const uint8_t arg = data[at + 1];
        crowd_peer& p = peers[data[at] / 6 % 4];
        const int number = p.sock >= 0 ? rfc_conn_of_socket(p.sock) : 0;
        switch (op) {
        case 0: {  // connects from one of three addresses and says its address
            if (p.end >= 0) break;
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
            const std::string ip = "127.0.0." + std::to_string(2 + arg % 3);
            host_ip4 from = 0;
            host_ip4_parse(ip.c_str(), &from);
            if (!rfc_pending_add(sv[0], from, nullptr, nullptr)) {
                close(sv[1]);
                break;
            }
            const std::string address = "p" + std::to_string(&p - peers) + ":" + std::to_string(arg) + ":" + ip;
            const std::string hello = rfc_format_address_msg(address.c_str());
            send(sv[1], hello.data(), hello.size(), MSG_NOSIGNAL);
            rfc_pending_read(sv[0]);
            p = crowd_peer{sv[1], sv[0], {}, 0};
            break;
        }
        case 1: {  // states a message above what a reader holds freely (some over the limit)
            if (p.end < 0 || p.sent < p.message.size()) break;
            const size_t total = RFC_FREE_INPUT + static_cast<size_t>(arg) * 512;
            std::string header = "0,,0,request,rfc,x:1;";
            const size_t length = total - RFC_PREAMBLE_SIZE;
            char preamble[32];
            std::snprintf(preamble, sizeof preamble, "!RFC!,%08zu;", length);
            p.message = preamble + header + std::string(length - header.size() - 1, 'b') + std::string(1, '\0');
            p.sent = 0;
            break;
        }
        case 2: {  // sends some of it
            if (p.end < 0 || p.sent >= p.message.size()) break;
            const size_t n = std::min<size_t>(p.message.size() - p.sent, 1 + static_cast<size_t>(arg) * arg);
            const ssize_t w = send(p.end, p.message.data() + p.sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) p.sent += static_cast<size_t>(w);
            break;
        }
        case 3:  // the engine reads it
            if (number != 0) read_cmsg(number);
            if (p.end >= 0) drain(p.end);
            break;
        case 4:  // time passes, and the deadlines are swept
            testhooks::rfc_fake_clock_advance_ms(static_cast<int64_t>(arg) * 100);
            rfc_reader_sweep(rfc_now_ms());
            break;
        case 5:  // the peer goes
            if (p.end < 0) break;
            close(p.end);
            if (number != 0) read_cmsg(number);
            if (rfc_is_pending(p.sock)) rfc_pending_read(p.sock);
            p = crowd_peer{};
            break;
        }
    }
    for (crowd_peer& p : peers) {
        if (p.end >= 0) close(p.end);
    }
    rfc_pending_close_all();
    for (int n = 1; n <= rfc_conn_allocated(); ++n) {
        if (const rfc_conn* c = rfc_conn_at(n); c != nullptr && !c->peer.empty()) rfc_close_connection(n);
    }
    // Every byte of the budget came back, and nobody waits for it.
    if (rfc_input_held() != 0 || rfc_input_waiters() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        ready = true;
        rfc_set_own_address("fuzz:1:127.0.0.1");
        rfc_set_request_handler(echo);
        rfc_conn_table_init(4);
        testhooks::rfc_fake_clock_start();
    }
    if (size < 1 || size > (1u << 16)) return 0;
    const uint8_t mode = data[0] % 4;
    ++data;
    --size;
    if (mode == 0) {
        // Exactly the message's bytes: any read beyond them is caught.
        std::vector<char> message(data, data + size);
        rfc_msg m;
        if (rfc_parse_msg(message.data(), static_cast<int>(size), &m)) {
            const char* end = message.data() + size;
            if (m.body < message.data() || m.body + m.body_length >= end + 1) __builtin_trap();
            if (std::strlen(m.sender) > 511) __builtin_trap();
            rfc_unparse_msg(m);
        }
    } else if (mode == 3) {
        crowd(data, size);
    } else {
        feed(data, size, mode == 2);
        rfc_pending_close_all();
        for (int n = 1; n <= rfc_conn_allocated(); ++n) {
            if (const rfc_conn* c = rfc_conn_at(n); c != nullptr && !c->peer.empty()) rfc_close_connection(n);
        }
    }
    estack_clear(0);
    return 0;
}
