// Bytes from the network: the connection reader (address message, then RFC messages, in pieces of
// any size) and the message parser must never read or write outside what arrived, never wait and
// never stop serving. The first byte picks the target; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "rfc/rfc.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        ready = true;
        rfc_set_own_address("fuzz:1:127.0.0.1");
        rfc_set_request_handler(echo);
        rfc_conn_table_init(4);
    }
    if (size < 1 || size > (1u << 16)) return 0;
    const uint8_t mode = data[0] % 3;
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
