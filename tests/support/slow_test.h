// A test that can take minutes on a loaded machine says where it stands: each step it begins is a
// line with the time since the test began, and when it comes near the time-out ctest gives it
// (VRK_TEST_TIMEOUT, set beside the test's TIMEOUT property by CMakeLists.txt; ctest's 300 seconds
// without it) it prints the step it is in and the processes it has started that still run, so that
// a run ctest kills shows why. The lines go to the standard output.
//
// The late report comes from a one-shot SIGALRM, not from a thread: the slow tests fork engines that
// go on without exec, which a second thread of the parent can leave stuck in the child. Its handler
// uses only system calls (no allocation, no stdio). A system call of the test that the signal
// interrupts then fails with EINTR; so near the time-out the test may fail instead of being killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace slow_test_detail {

inline char g_name[128];
inline char g_step[256];
inline int g_timeout = 300;
inline timespec g_began{};

// Appends text or a number to a fixed buffer (async-signal-safe).
struct Line {
    char text[1024];
    size_t n = 0;
    void add(const char* s, size_t len) {
        for (size_t i = 0; i < len && n < sizeof text; ++i) text[n++] = s[i];
    }
    void add(const char* s) { add(s, std::strlen(s)); }
    void add(long v) {
        char digits[24];
        size_t k = 0;
        const bool minus = v < 0;
        unsigned long u = minus ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            digits[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (minus) add("-", 1);
        while (k > 0) add(&digits[--k], 1);
    }
    void put() {
        for (size_t done = 0; done < n;) {
            const ssize_t w = ::write(1, text + done, n - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        n = 0;
    }
};

// Reads a whole small file into buf (NUL-ended); its length, or -1.
inline ssize_t read_small(const char* path, char* buf, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t n = 0;
    for (ssize_t r; n + 1 < size && (r = ::read(fd, buf + n, size - 1 - n)) > 0;) n += static_cast<size_t>(r);
    ::close(fd);
    buf[n] = '\0';
    return static_cast<ssize_t>(n);
}

inline void late(int) {
    const int saved = errno;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    Line line;
    line.add("[");
    line.add(g_name);
    line.add(" ");
    line.add(static_cast<long>(now.tv_sec - g_began.tv_sec));
    line.add(" s] still running near its time-out of ");
    line.add(static_cast<long>(g_timeout));
    line.add(" s; in the step: ");
    line.add(g_step);
    line.add("\n");
    line.put();
    // The processes whose parent is this one.
    const long me = static_cast<long>(::getpid());
    bool any = false;
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char entries[4096];
    for (long got; dir >= 0 && (got = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < got;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short reclen;
            std::memcpy(&reclen, entries + at + 16, sizeof reclen);
            const char* name = entries + at + 19;
            at += reclen;
            if (name[0] < '1' || name[0] > '9') continue;
            Line path;
            path.add("/proc/");
            path.add(name);
            const size_t base = path.n;
            path.add("/stat");
            path.text[path.n < sizeof path.text ? path.n : sizeof path.text - 1] = '\0';
            char stat[512];
            if (read_small(path.text, stat, sizeof stat) <= 0) continue;
            // pid (comm) state ppid ...: the ppid after the last ")".
            const char* close = std::strrchr(stat, ')');
            if (close == nullptr || close[1] == '\0' || close[2] == '\0') continue;
            const char* p = close + 4;  // ") S " then the ppid
            long ppid = 0;
            while (*p >= '0' && *p <= '9') ppid = ppid * 10 + (*p++ - '0');
            if (ppid != me) continue;
            any = true;
            path.n = base;
            path.add("/cmdline");
            path.text[path.n < sizeof path.text ? path.n : sizeof path.text - 1] = '\0';
            char cmd[512];
            const ssize_t len = read_small(path.text, cmd, sizeof cmd);
            for (ssize_t i = 0; i < len; ++i)
                if (cmd[i] == '\0') cmd[i] = ' ';
            line.add("  child ");
            line.add(name);
            line.add(": ");
            line.add(cmd, len > 0 ? static_cast<size_t>(len) : 0);
            line.add("\n");
            line.put();
        }
    }
    if (dir >= 0) ::close(dir);
    if (!any) {
        line.add("  no child processes\n");
        line.put();
    }
    errno = saved;
}

}  // namespace slow_test_detail

class SlowTestWatch {
public:
    explicit SlowTestWatch(const std::string& name) {
        using namespace slow_test_detail;
        std::snprintf(g_name, sizeof g_name, "%s", name.c_str());
        std::snprintf(g_step, sizeof g_step, "(none yet)");
        const char* limit = std::getenv("VRK_TEST_TIMEOUT");
        g_timeout = limit != nullptr && std::atoi(limit) > 0 ? std::atoi(limit) : 300;
        ::clock_gettime(CLOCK_MONOTONIC, &g_began);
        // Some time to print in before ctest's kill, in proportion on short limits.
        const int warn = g_timeout > 120 ? g_timeout - 30 : g_timeout * 3 / 4;
        struct sigaction sa {};
        sa.sa_handler = late;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGALRM, &sa, &before_);
        itimerval t{};
        t.it_value.tv_sec = warn;
        ::setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~SlowTestWatch() {
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &before_, nullptr);
    }
    SlowTestWatch(const SlowTestWatch&) = delete;
    SlowTestWatch& operator=(const SlowTestWatch&) = delete;

    // The test begins a step.
    void step(const std::string& what) {
        using namespace slow_test_detail;
        std::snprintf(g_step, sizeof g_step, "%s", what.c_str());
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const double secs = static_cast<double>(now.tv_sec - g_began.tv_sec) +
                            static_cast<double>(now.tv_nsec - g_began.tv_nsec) / 1e9;
        std::printf("[%s %.1f s] %s\n", g_name, secs, what.c_str());
        std::fflush(stdout);
    }

private:
    struct sigaction before_ {};
};
