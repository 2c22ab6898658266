/*
 * Asks an outside Java helper whether a credential text is acceptable, and takes the helper's exit
 * code as the whole answer. sso_check makes a pipe and hands both ends to sso_run_java, which
 * starts the helper on the read end, writes three length-prefixed messages into the write end,
 * closes it and then polls for the helper's exit. Each failure on the way ends as 0, so a caller
 * cannot tell a refusal from a helper that never ran. The two time limits and the port text are
 * module state.
 */
#include "rfc/sso.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/hostchild.h"
#include "host/hostfd.h"
#include "host/hostproc.h"
#include "host/hostsock.h"
#include "host/hostsys.h"
#include "platform/prod.h"
#include "rfc/tavrfc.h"

namespace {

constexpr int kKillMs = 10000;
constexpr int kWaitMs = 20000;
// A message write that the helper does not take within this time fails.
constexpr int kWriteMs = 5000;
constexpr size_t kMaxMessage = 99999;
const char kTimeText[] = "300000";

int g_kill_ms = kKillMs;
int g_wait_ms = kWaitMs;
char g_port_text[16];

unsigned code_of(int err) { return static_cast<unsigned>(host_win32_error(err)); }

}  // namespace

// Reads digits after the first colon and stops at the first other character: "host:4100 x" gives
// "4100". The next call overwrites the returned buffer.
const char* sso_router_port_text() {
    unsigned long port = 0;
    const char* address = tavrfc_router_address();
    const char* colon = address != nullptr ? std::strchr(address, ':') : nullptr;
    if (colon != nullptr) port = std::strtoul(colon + 1, nullptr, 10) & 0xFFFFFFFFul;
    std::snprintf(g_port_text, sizeof g_port_text, "%u", static_cast<unsigned>(port));
    return g_port_text;
}

int sso_no_inherit(int* fd) {
    if (fd == nullptr || *fd < 0) return 0;
    // The old flags are read first so that setting close-on-exec keeps the others.
    const int flags = ::fcntl(*fd, F_GETFD);
    if (flags < 0 || ::fcntl(*fd, F_SETFD, flags | FD_CLOEXEC) != 0) return 0;
    return 1;
}

int sso_make_pipe(int fds[2]) {
    if (host_pipe(fds) != 0) {
        std::fprintf(stderr, "unable to create pipe (0x%8.8X)\n", code_of(errno));
        std::fflush(stderr);
        return 0;
    }
    return 1;
}

int sso_write_message(int fd, const char* text) {
    const size_t n = text != nullptr ? std::strlen(text) : 0;
    char header[8];
    // A text of 5 bytes gets the header "00005"; a null text is sent as "00000" with no body.
    std::snprintf(header, sizeof header, "%05u", static_cast<unsigned>(n));
    // Five digits say at most 99999: a longer text is never sent with a cut length.
    if (n > kMaxMessage || host_fd_write_all(fd, header, 5, kWriteMs) != 5) {
        std::fprintf(stderr, "Failed to write message length (0x%8.8X)\n", code_of(n > kMaxMessage ? E2BIG : errno));
        std::fflush(stderr);
        return 0;
    }
    if (n > 0 && host_fd_write_all(fd, text, n, kWriteMs) != static_cast<ssize_t>(n)) {
        std::fprintf(stderr, "Failed to write message (0x%8.8X)\n", code_of(errno));
        std::fflush(stderr);
        return 0;
    }
    return 1;
}

int sso_run_java(int fds[2], const char* text) {
    // A child holding its own copy of the write end would never see end of file on its standard
    // input.
    sso_no_inherit(&fds[1]);
    const char* home = prod_GetHome();
    const std::string h = home != nullptr ? home : "";
    const std::string program = h + "\\jre\\bin\\javaw.exe";
    const std::string class_path = h + "\\etc;" + h + "\\lib\\vrkjava.jar";
    const char* argv[] = {program.c_str(), "-cp", class_path.c_str(), "com.morvanthe.cm.util.MacUtilities", "-c",
                          nullptr};
    const pid_t pid = home != nullptr ? hostproc_spawn_argv(argv, fds[0], -1, -1) : -1;
    // errno is saved before the close below can change it; without a home directory no spawn was
    // tried, so ENOENT is reported.
    const int err = home != nullptr ? errno : ENOENT;
    host_fd_close(fds[0]);
    fds[0] = -1;
    if (pid < 0) {
        std::fprintf(stderr, "Create javaw process failed (0x%8.8X)\n", code_of(err));
        std::fflush(stderr);
        host_fd_close(fds[1]);
        fds[1] = -1;
        return 0;
    }
    // The end stays here whoever else reaps meanwhile.
    hostchild_install();
    hostchild_keep(pid);
    // A blocking write to a full pipe could sleep beyond kWriteMs.
    host_fd_nonblocking(fds[1]);

    int result = 0;
    const bool sent = sso_write_message(fds[1], sso_router_port_text()) && sso_write_message(fds[1], text) &&
                      sso_write_message(fds[1], kTimeText);
    host_fd_close(fds[1]);
    fds[1] = -1;
    // Both limits count from here, after the messages were written.
    const int64_t start = host_clock_ms();
    bool killed = false;
    if (!sent) {
        // No answer is awaited: the helper is stopped and its end collected below.
        host_kill(pid);
        killed = true;
    }
    for (;;) {
        hostchild_reap();
        int status = 0;
        if (hostchild_take(pid, &status)) {
            // A helper ended by a signal has not exited normally, so a killed one gives 0.
            if (sent) result = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
            break;
        }
        const int64_t passed = host_clock_ms() - start;
        if (!killed && passed > g_kill_ms) {
            host_kill(pid);
            killed = true;
        }
        if (passed >= g_wait_ms) break;
        const int64_t rest = g_wait_ms - passed;
        // Sleeps 10 ms at most, and less near the end: with 19996 of 20000 ms passed, 4 ms.
        hostchild_sleep(static_cast<int>(rest < 10 ? rest : 10));
    }
    // Past the longest wait the helper's end is left to the reaper (it was killed long before).
    return result;
}

int sso_check(const char* text) {
    // The variable only has to exist; an empty value also turns the check off.
    if (std::getenv("VRK_NO_SSO") != nullptr) return 0;
    int fds[2] = {-1, -1};
    if (!sso_make_pipe(fds)) return 0;
    return sso_run_java(fds, text);
}

namespace testhooks {
void sso_set_limits(int kill_ms, int wait_ms) {
    // Zero is taken as a real limit; only negative values restore the default.
    g_kill_ms = kill_ms < 0 ? kKillMs : kill_ms;
    g_wait_ms = wait_ms < 0 ? kWaitMs : wait_ms;
}
}  // namespace testhooks
