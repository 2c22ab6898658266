// Helpers of the tests of the password helper and the engine-startup daemon: the helper stand-in
// installed in a test home, a user home of the test's own, socket pairs, and the daemon stand-in as
// a child process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/hostsys.h"
#include "platform/path.h"
#include "platform/pref.h"
#include "rfc/crypter.h"
#include "rfc/rfcesd.h"
#include "support/build_paths.h"
#include "test_files.h"

namespace esdtest {

// Installs the helper stand-in under the home where the engine looks for the Java runtime (a
// program named "javaw.exe" finds "javaw" by the host layer's rule).
inline void install_helper(const std::string& home) {
    std::filesystem::create_directories(home + "/jre/bin");
    for (const char* name : {"javaw", "java"}) {
        std::error_code ec;
        std::filesystem::create_symlink(std::string(VRK_BIN_DIR) + "/vrkjava", home + "/jre/bin/" + name, ec);
    }
}

// One run of the helper as the exchanges make it (started with its pipes, its input ended, waited
// for): the like task of a time bound on a step that runs the helper (timebound::measure).
inline void helper_round() {
    crypter_pipes in, out;
    if (crypter_pipe(&in) && crypter_pipe(&out)) {
        const pid_t pid = crypter_launch(CRYPTER_CLASS_ACNP, {"encrypt"}, &in, &out);
        crypter_close(&in);
        crypter_close(&out);
        if (pid >= 0) crypter_reap(pid);
    }
    crypter_close(&in);
    crypter_close(&out);
}

// The password record of the current user is missing, so HOME names the user's home directory.
inline int no_passwd(const char*, uid_t, host_passwd&) { return 0; }

// A user home directory of the test's own (HOME), with the credentials file inside.
class UserHome {
public:
    UserHome() {
        std::string tmpl = testing::TempDir() + "user_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        const char* old = std::getenv("HOME");
        had_home_ = old != nullptr;
        if (had_home_) old_home_ = old;
        setenv("HOME", dir_.c_str(), 1);
        unsetenv("VRK_RC_FILE");
        testhooks::hostsys_set_passwd_lookup(no_passwd);
    }
    ~UserHome() {
        testhooks::hostsys_set_passwd_lookup(nullptr);
        if (had_home_) setenv("HOME", old_home_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    UserHome(const UserHome&) = delete;
    UserHome& operator=(const UserHome&) = delete;
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string old_home_;
    bool had_home_ = false;
};

// A connected pair of non-blocking stream sockets, closed at the end of the scope.
struct SockPair {
    int a = -1;
    int b = -1;
    SockPair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        a = sv[0];
        b = sv[1];
    }
    ~SockPair() {
        close_a();
        close_b();
    }
    void close_a() {
        if (a >= 0) ::close(a);
        a = -1;
    }
    void close_b() {
        if (b >= 0) ::close(b);
        b = -1;
    }
};

// The daemon stand-in as a child process on a free loopback port.
class Daemon {
public:
    // Extra words go to the stand-in after its port file.
    Daemon(const std::string& dir, const std::vector<std::string>& args) {
        port_file_ = dir + "/esd.port";
        std::filesystem::remove(port_file_);
        std::vector<std::string> words{std::string(VRK_BIN_DIR) + "/esdstub", "--port-file", port_file_};
        words.insert(words.end(), args.begin(), args.end());
        const std::string err = dir + "/esd.err";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) ::dup2(fd, 2);
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 500 && port_.empty(); ++i) {
            port_ = read_file(port_file_);
            while (!port_.empty() && port_.back() == '\n') port_.pop_back();
            if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(port_.empty()) << "the daemon stand-in did not start";
    }
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // The daemon's address as a client names it.
    std::string address() const { return "127.0.0.1:" + port_ + ":127.0.0.1"; }
    pid_t pid() const { return pid_; }
    // Waits up to ms for the process to end by itself: its exit status, or -1.
    int wait_end(int ms) {
        for (int waited = 0; waited < ms; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    std::string port_file_;
    std::string port_;
};

}  // namespace esdtest
