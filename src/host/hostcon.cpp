// Console keys and standard-input readiness (see hostcon.h).
#include "host/hostcon.h"

#include <cerrno>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Changes the terminal on descriptor 0 at the first of nested begins and restores it at the last
// end; waiting and reading work in either mode.
int g_depth = 0;
termios g_saved{};
bool g_switched = false;

}  // namespace

int hostcon_stdin_is_console() { return ::isatty(STDIN_FILENO) ? 1 : 0; }

int hostcon_keys_begin() {
    if (g_depth > 0) {
        ++g_depth;
        return 1;
    }
    if (!::isatty(STDIN_FILENO)) return 0;
    termios t{};
    if (::tcgetattr(STDIN_FILENO, &t) != 0) return 0;
    g_saved = t;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL));
    // A read returns as soon as one byte is there, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return 0;
    g_switched = true;
    g_depth = 1;
    return 1;
}

void hostcon_keys_end() {
    if (g_depth == 0) return;
    // After two begins the first end only lowers the depth from 2 to 1.
    if (--g_depth > 0) return;
    if (g_switched) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_switched = false;
}

int hostcon_stdin_wait(int milliseconds) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int rc = ::poll(&p, 1, milliseconds);
    // An interrupted wait counts as not ready, so the caller gets to run between waits.
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc > 0 ? 1 : 0;
}

long hostcon_stdin_read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}
