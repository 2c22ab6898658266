// The router as a child process of a test (tools/router, on loopback under the test's VRK_HOME,
// which must be set, with VRK_IP_ALT=127.0.0.1, before it starts), and client processes forked from
// the test that register with it and stay until they are killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "rfc/crfc.h"
#include "rfc/rfc.h"
#include "rfc/tavrfc.h"
#include "runtime/estack.h"
#include "support/build_paths.h"

extern char** environ;

namespace routertest {

class Router {
public:
    // router ARGS..., its standard error to err_path; waits at most 20 s for its address.
    explicit Router(const std::string& err_path, const std::vector<std::string>& args = {}) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string prog = std::string(VRK_BIN_DIR) + "/router";
        std::vector<std::string> words{prog};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        // The first line: "router listening at ADDRESS".
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd pfd{p[0], POLLIN, 0};
            if (::poll(&pfd, 1, 200) <= 0) continue;
            char buf[600];
            const ssize_t n = ::read(p[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        ::close(p[0]);
        const std::string mark = "listening at ";
        const size_t at = out.find(mark);
        const size_t end = out.find('\n');
        if (at != std::string::npos && end != std::string::npos)
            address_ = out.substr(at + mark.size(), end - at - mark.size());
    }
    ~Router() { stop(); }
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }
    // Ends it with a signal and waits: its exit status, 128 + signal, or -1.
    int stop(int sig = SIGKILL) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// A process forked from the test that starts the router client, registers the record and turns
// its event loop while the router connection lasts. Make it while the test's own layer has no
// sockets (the child starts from a reset layer).
class Client {
public:
    explicit Client(const tavrfc_record& record) {
        int p[2];
        if (::pipe(p) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            testhooks::rfc_reset();
            testhooks::crfc_reset();
            testhooks::tavrfc_reset();
            const char ok = tavrfc_init(&record) == 1 ? '1' : '0';
            if (::write(p[1], &ok, 1) != 1) ::_exit(3);
            ::close(p[1]);
            tavrfc_wait_router(0);
            ::_exit(0);
        }
        ::close(p[1]);
        char ok = '0';
        if (::read(p[0], &ok, 1) != 1) ok = '0';
        ::close(p[0]);
        registered_ = ok == '1';
    }
    ~Client() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool registered() const { return registered_; }

private:
    pid_t pid_ = -1;
    bool registered_ = false;
};

}  // namespace routertest
