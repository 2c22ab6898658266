// Ends of child processes and counted signals (see hostchild.h).

#include "host/hostchild.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Signal handlers add to atomic counters and write to a pipe; the main thread does the rest.
// hostchild_reap moves ended children from waitpid into g_ended, and from there an end goes to
// hostchild_take or to the consumer's deliver. g_active and g_kept hold ends back from deliver, so
// a pid must be in one of them before the reap that collects it if its end is to stay in the
// table.
constexpr int kMaxSignal = 65;  // _NSIG on Linux: signals 1-64

int g_pipe[2] = {-1, -1};
bool g_chld_installed = false;
std::atomic<int> g_sig_counts[kMaxSignal];
std::atomic<int> g_sig_any{0};  // set by every counted arrival, cleared by hostsig_take_any

// Reaped and not yet taken: (pid, raw wait status), in reaping order.
std::vector<std::pair<pid_t, int>> g_ended;
std::vector<pid_t> g_active;  // pids of the active waits, innermost last
std::vector<pid_t> g_kept;
hostchild_consumer g_consumer{nullptr, nullptr};

// A lock held by the interrupted code would deadlock a handler that needs it.
static_assert(std::atomic<int>::is_always_lock_free, "the handlers need lock-free counters");

void poke() {
    if (g_pipe[1] >= 0) {
        const char c = 0;
        // A full pipe already holds a wake-up: nothing is lost by dropping this one.
        [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &c, 1);
    }
}

extern "C" void on_sigchld(int) {
    // write may change errno, and the interrupted code may be about to read its own.
    const int saved = errno;
    g_sig_counts[SIGCHLD].fetch_add(1, std::memory_order_relaxed);
    poke();
    errno = saved;
}

extern "C" void on_counted_signal(int sig) {
    const int saved = errno;
    if (sig > 0 && sig < kMaxSignal) g_sig_counts[sig].fetch_add(1, std::memory_order_relaxed);
    // Stored after the count, with release, so a hostsig_take_any that returns 1 also makes that
    // count visible.
    g_sig_any.store(1, std::memory_order_release);
    poke();
    errno = saved;
}

bool make_pipe() {
    if (g_pipe[0] >= 0) return true;
    // Non-blocking at both ends: a handler never hangs on a full pipe, and the read loop in
    // drain_pipe ends once the pipe is empty.
    return ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

void drain_pipe() {
    if (g_pipe[0] < 0) return;
    char buf[64];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

bool contains(const std::vector<pid_t>& v, pid_t pid) {
    for (pid_t p : v)
        if (p == pid) return true;
    return false;
}

void erase_one(std::vector<pid_t>& v, pid_t pid) {
    // Nested waits can list a pid twice; searching from the back removes the innermost entry: 7
    // out of [7, 9, 7] leaves [7, 9].
    for (size_t i = v.size(); i-- > 0;) {
        if (v[i] == pid) {
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

}  // namespace

int hostchild_install() {
    if (g_chld_installed) return 1;
    if (!make_pipe()) return 0;
    struct sigaction sa {};
    sa.sa_handler = on_sigchld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (::sigaction(SIGCHLD, &sa, nullptr) != 0) return 0;
    g_chld_installed = true;
    return 1;
}

int hostchild_reap() {
    // Drained before waitpid: a child ending later leaves a new byte that cuts the next sleep
    // short. Draining afterwards could swallow it.
    drain_pipe();
    int reaped = 0;
    // Several ends can merge into one SIGCHLD, so this goes on until waitpid has no more.
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(-1, &status, WNOHANG);
        if (r > 0) {
            g_ended.emplace_back(r, status);
            ++reaped;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;  // none ended (0), or no children at all
    }
    if (g_consumer.deliver != nullptr) {
        // Collected first: the consumer is handed each end only once it has left the table.
        std::vector<std::pair<pid_t, int>> unclaimed;
        for (size_t i = 0; i < g_ended.size();) {
            const pid_t pid = g_ended[i].first;
            if (contains(g_active, pid) || contains(g_kept, pid)) {
                ++i;
                continue;
            }
            unclaimed.push_back(g_ended[i]);
            g_ended.erase(g_ended.begin() + static_cast<std::ptrdiff_t>(i));
        }
        for (const auto& e : unclaimed) g_consumer.deliver(e.first, e.second);
    }
    return reaped;
}

int hostchild_take(pid_t pid, int* status) {
    for (size_t i = 0; i < g_ended.size(); ++i) {
        if (g_ended[i].first == pid) {
            if (status != nullptr) *status = g_ended[i].second;
            g_ended.erase(g_ended.begin() + static_cast<std::ptrdiff_t>(i));
            erase_one(g_kept, pid);
            return 1;
        }
    }
    return 0;
}

// Has to come before the reap that finds the child ended; it does not call back an end already
// delivered.
void hostchild_keep(pid_t pid) {
    if (pid > 0 && !contains(g_kept, pid)) g_kept.push_back(pid);
}

void hostchild_set_consumer(const hostchild_consumer* consumer) {
    g_consumer = consumer != nullptr ? *consumer : hostchild_consumer{nullptr, nullptr};
}

int hostchild_wait(pid_t pid, int* status, void (*step)(void* arg), void* arg) {
    if (pid <= 0) {
        errno = ECHILD;
        return -1;
    }
    hostchild_install();
    g_active.push_back(pid);
    int result = -1;
    int st = 0;
    for (;;) {
        hostchild_reap();
        if (hostchild_take(pid, &st)) {
            result = 0;
            break;
        }
        if (g_consumer.reclaim != nullptr && g_consumer.reclaim(pid, &st)) {
            erase_one(g_kept, pid);
            result = 0;
            break;
        }
        // Peek without reaping: is it still a child of ours, and has it ended meanwhile?
        siginfo_t info;
        // waitid also returns 0 while the child still runs; si_pid then stays 0, which differs
        // from pid.
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (info.si_pid == pid) continue;  // ended after the reaping: reap it now
        if (step != nullptr) {
            step(arg);
        } else {
            hostchild_sleep(10);
        }
    }
    erase_one(g_active, pid);
    if (result != 0) {
        // A leftover mark would hold back the end of a later child that gets the same pid.
        erase_one(g_kept, pid);
        errno = ECHILD;
        return -1;
    }
    if (status != nullptr) *status = st;
    return 0;
}

int hostchild_is_waited(pid_t pid) { return contains(g_active, pid) ? 1 : 0; }

void hostchild_sleep(int milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    if (g_pipe[0] < 0) {
        ::usleep(static_cast<useconds_t>(milliseconds) * 1000u);
        return;
    }
    struct pollfd p {};
    p.fd = g_pipe[0];
    p.events = POLLIN;
    // A byte written before the call ends the poll at once, so a signal arriving just before the
    // sleep is not missed.
    if (::poll(&p, 1, milliseconds) > 0) drain_pipe();
}

int hostsig_catch(int sig) {
    if (sig <= 0 || sig >= kMaxSignal || sig == SIGCHLD || sig == SIGKILL || sig == SIGSTOP) return 0;
    if (!make_pipe()) return 0;
    struct sigaction sa {};
    sa.sa_handler = on_counted_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(sig, &sa, nullptr) == 0 ? 1 : 0;
}

int hostsig_take(int sig) {
    if (sig <= 0 || sig >= kMaxSignal) return 0;
    // Read and zeroed in one step, so an arrival in between is not lost.
    return g_sig_counts[sig].exchange(0, std::memory_order_relaxed);
}

int hostsig_count() { return kMaxSignal; }

// Call it before hostsig_take: an arrival after the clearing sets the mark again, while clearing
// last could wipe the mark of a count not yet taken.
int hostsig_take_any() { return g_sig_any.exchange(0, std::memory_order_acquire); }

// Numbers differ between the two sides: 23 gives SIGCHLD, which is 17 on most Linux systems.
// hostsig_catch and hostsig_take refuse the -1.
int hostsig_of_platform(int platform_sig) {
    static const struct {
        int platform;
        int host;
    } kMap[] = {
        {2, SIGINT},   {4, SIGILL},   {8, SIGFPE},   {11, SIGSEGV}, {15, SIGTERM}, {23, SIGCHLD}, {24, SIGALRM},
        {25, SIGUSR1}, {26, SIGUSR2}, {27, SIGHUP},  {28, SIGQUIT}, {29, SIGCONT}, {30, SIGTTOU}, {31, SIGPIPE},
    };
    for (const auto& m : kMap)
        if (m.platform == platform_sig) return m.host;
    return -1;
}

namespace testhooks {
// Installed handlers and the pipe stay in place.
void hostchild_reset() {
    g_ended.clear();
    g_active.clear();
    g_kept.clear();
    g_consumer = hostchild_consumer{nullptr, nullptr};
    for (auto& c : g_sig_counts) c.store(0, std::memory_order_relaxed);
    g_sig_any.store(0, std::memory_order_relaxed);
}
}  // namespace testhooks
