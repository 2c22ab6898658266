// Console interrupts.
#include "platform/conint.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/msgprint.h"

namespace {

std::atomic<int> g_flag{0};
std::atomic<int> g_ignore_ctrl_c{0};

// The pipe from the signal handler to the dispatcher thread; -1 until the first installation.
std::atomic<int> g_pipe_write{-1};
int g_pipe_read = -1;

std::mutex g_mutex;                            // guards the handler list and the start-up
std::vector<interrupt_handler_fn> g_handlers;  // in order of installation
bool g_started = false;

char g_name[16];

struct SignalEvent {
    int sig;
    int event;
};
const SignalEvent kSignals[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
};

int signal_of(int event) {
    for (const SignalEvent& s : kSignals)
        if (s.event == event) return s.sig;
    return 0;
}

// The signal handler: one byte with the event into the pipe, nothing else.
extern "C" void on_signal(int sig) {
    int saved = errno;
    int fd = g_pipe_write.load(std::memory_order_relaxed);
    for (const SignalEvent& s : kSignals) {
        if (s.sig == sig && fd >= 0) {
            unsigned char b = static_cast<unsigned char>(s.event);
            ssize_t r = write(fd, &b, 1);
            (void)r;  // a full pipe drops the event: earlier ones are still waiting
            break;
        }
    }
    errno = saved;
}

// Hands one event to the handlers, last installed first; the default action when none takes it.
void dispatch(int event) {
    if (event == CTRL_C_EVENT && g_ignore_ctrl_c.load()) return;
    std::vector<interrupt_handler_fn> handlers;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        handlers = g_handlers;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if ((*it)(event) != 0) return;
    }
    int sig = signal_of(event);
    if (sig == 0) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    kill(getpid(), sig);
}

void dispatcher() {
    for (;;) {
        unsigned char b = 0;
        ssize_t r = read(g_pipe_read, &b, 1);
        if (r == 1) {
            dispatch(b);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// Creates the pipe and the dispatcher thread and routes the signals to it; called with g_mutex held.
bool start_locked() {
    if (g_started) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // The writing side never blocks the signal handler.
    int fl = fcntl(fds[1], F_GETFL);
    if (fl < 0 || fcntl(fds[1], F_SETFL, fl | O_NONBLOCK) != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    g_pipe_read = fds[0];
    g_pipe_write.store(fds[1]);
    try {
        // The dispatcher must not take the signals itself: block them in the new thread.
        sigset_t block, old;
        sigemptyset(&block);
        for (const SignalEvent& s : kSignals) sigaddset(&block, s.sig);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        std::thread t(dispatcher);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        t.detach();
    } catch (...) {
        g_pipe_write.store(-1);
        close(fds[0]);
        close(fds[1]);
        g_pipe_read = -1;
        return false;
    }
    for (const SignalEvent& s : kSignals) {
        if (s.sig == SIGINT && g_ignore_ctrl_c.load()) continue;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(s.sig, &sa, nullptr);
    }
    g_started = true;
    return true;
}

// The name of an event, or its number in decimal.
const char* interrupt_event_name(int event) {
    const char* name = nullptr;
    switch (event) {
        case CTRL_C_EVENT: name = "CTRL_C_EVENT"; break;
        case CTRL_BREAK_EVENT: name = "CTRL_BREAK_EVENT"; break;
        case CTRL_CLOSE_EVENT: name = "CTRL_CLOSE_EVENT"; break;
        case CTRL_LOGOFF_EVENT: name = "CTRL_LOGOFF_EVENT"; break;
        case CTRL_SHUTDOWN_EVENT: name = "CTRL_SHUTDOWN_EVENT"; break;
        default: break;
    }
    if (name != nullptr) return name;
    std::string n = std::to_string(event);
    std::memcpy(g_name, n.c_str(), n.size() + 1);
    return g_name;
}

void announce(const char* stars, int event) {
    message_print(1, "\n%s Caught %s %s\n", stars, interrupt_event_name(event), stars);
}

}  // namespace

int interrupt_handler(int event) {
    announce("***************", event);
    g_flag.store(1);
    return 1;
}

int interrupt_handler_quiet(int event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_SHUTDOWN_EVENT) return 0;
    announce("**************", event);
    g_flag.store(1);
    return 1;
}

int interrupt_install(interrupt_handler_fn handler) {
    if (handler == nullptr) {
        errno = EINVAL;
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!start_locked()) return 0;
    try {
        g_handlers.push_back(handler);
    } catch (...) {
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

int interrupt_remove(interrupt_handler_fn handler) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_handlers.rbegin(); it != g_handlers.rend(); ++it) {
        if (*it == handler) {
            g_handlers.erase(std::next(it).base());
            return 1;
        }
    }
    errno = EINVAL;
    return 0;
}

int interrupt_ignore_ctrl_c() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ignore_ctrl_c.store(1);
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGINT, &sa, nullptr) == 0 ? 1 : 0;
}

void interrupt_set() { g_flag.store(1); }
void interrupt_clear() { g_flag.store(0); }
int interrupt_pending() { return g_flag.load(); }

namespace testhooks {
void conint_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_flag.store(0);
    g_handlers.clear();
    g_ignore_ctrl_c.store(0);
    struct sigaction sa {};
    sa.sa_handler = g_started ? on_signal : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = g_started ? SA_RESTART : 0;
    sigaction(SIGINT, &sa, nullptr);
}
}  // namespace testhooks
