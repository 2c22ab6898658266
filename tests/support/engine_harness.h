// Engines as child processes: a library assembled from listings, and `vrk_eng` runs of it whose
// standard output is collected by a thread (so a talkative engine never blocks on a full pipe) and
// whose standard error goes to a file. An engine that says "... listening at ADDRESS" on a line is
// a server whose address the test can use.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"

extern char** environ;

namespace enginetest {

// Assembles the listings (paths) into dir/name and returns the library's path, "" on failure.
inline std::string make_library(const std::string& dir, const std::string& name,
                                const std::vector<std::string>& listings) {
    std::string objects;
    for (const std::string& l : listings) {
        std::string base = l.substr(l.find_last_of('/') + 1);
        base = base.substr(0, base.find('.'));
        const std::string obj = dir + "/" + base + ".to";
        const std::string cmd = std::string(VRK_BIN_DIR) + "/tavasm -o " + obj + " " + l + " 2>" + dir + "/asm.err";
        if (std::system(cmd.c_str()) != 0) return "";
        objects += " " + obj;
    }
    const std::string lib = dir + "/" + name;
    if (std::system((std::string(VRK_BIN_DIR) + "/tavar -o " + lib + objects).c_str()) != 0) return "";
    return lib;
}

// Writes a listing text to dir/name and returns its path.
inline std::string write_listing(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

class Engine {
public:
    // vrk_eng SWITCHES... -l LIBRARY MODULE FUNCTION ARGS..., run in the library's directory.
    Engine(const std::string& library, const std::string& module, const std::string& function,
           const std::vector<std::string>& args, const std::string& err_path,
           const std::vector<std::string>& switches = {}) {
        const std::string dir = library.substr(0, library.find_last_of('/'));
        const std::string lib = library.substr(library.find_last_of('/') + 1);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        const std::string prog = std::string(VRK_BIN_DIR) + "/vrk_eng";
        std::vector<std::string> words{prog};
        words.insert(words.end(), switches.begin(), switches.end());
        words.insert(words.end(), {"-l", lib, module, function});
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        const int fd = p[0];
        reader_ = std::thread([this, fd] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard<std::mutex> lock(mu_);
                if (n <= 0) {
                    done_ = true;
                    cv_.notify_all();
                    break;
                }
                out_.append(buf, static_cast<size_t>(n));
                cv_.notify_all();
            }
            ::close(fd);
        });
    }
    ~Engine() {
        kill();
        if (reader_.joinable()) reader_.join();
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The text after "listening at " on a line of the output, waiting at most ms; "" when none.
    std::string address(int ms = 20000) {
        std::unique_lock<std::mutex> lock(mu_);
        const std::string mark = "listening at ";
        std::string found;
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            const size_t at = out_.find(mark);
            if (at != std::string::npos) {
                const size_t end = out_.find('\n', at);
                if (end != std::string::npos) {
                    found = out_.substr(at + mark.size(), end - at - mark.size());
                    return true;
                }
            }
            return done_;
        });
        return found;
    }
    // Waits for the process to end (at most ms): its exit status, 128 + signal, or -1 at the time.
    int wait(int ms = 30000) {
        if (pid_ <= 0) return status_;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int raw = 0;
            const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return status_;
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Everything the engine printed so far (after it ended, all of it).
    std::string output() {
        if (pid_ <= 0 && reader_.joinable()) reader_.join();
        std::lock_guard<std::mutex> lock(mu_);
        return out_;
    }
    pid_t pid() const { return pid_; }
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
    bool done_ = false;
};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace enginetest
