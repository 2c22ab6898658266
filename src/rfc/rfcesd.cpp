// Messages to and from the engine-startup daemon (see rfcesd.h).
#include "rfc/rfcesd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "host/hostsock.h"
#include "rfc/rfcbase.h"

namespace {
constexpr int kSendDeadlineMs = 30 * 1000;
}

int esd_send_all(int sock, const char* buffer, int length) {
    int sent = 0;
    const int64_t deadline = rfc_now_ms() + kSendDeadlineMs;
    while (sent < length) {
        const ssize_t n = host_sock_send(sock, buffer + sent, static_cast<size_t>(length - sent));
        if (n >= 0) {
            sent += static_cast<int>(n);
            continue;
        }
        const rfc_errc cls = rfc_error_class(errno);
        if (cls == rfc_errc::interrupted) continue;
        const int64_t left = deadline - rfc_now_ms();
        if (cls != rfc_errc::would_block || left <= 0) return 0;
        host_pollfd p{sock, HOST_POLL_OUT, 0};
        host_poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
    }
    return 1;
}

int esd_send(int sock, const char* tag, const char* payload, int length) {
    char header[32];
    std::snprintf(header, sizeof header, "%.8s%08d", tag, length);
    if (!esd_send_all(sock, header, 16)) {
        std::fprintf(stderr, "[%d] failed to send header '%s', (%d)\n", static_cast<int>(getpid()), header, errno);
        return 0;
    }
    if (length != 0 && !esd_send_all(sock, payload, length)) {
        std::fprintf(stderr, "[%d] Failed to send message of length %d, (%d)\n", static_cast<int>(getpid()), length,
                     errno);
        return 0;
    }
    return 1;
}

int esd_send_str(int sock, const char* tag, const char* text) {
    return esd_send(sock, tag, text, static_cast<int>(std::strlen(text)));
}
