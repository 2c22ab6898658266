// A test that can take minutes on a loaded machine says where it stands: each step it begins is a
// line with the time since the test began, and when it comes near the time-out ctest gives it
// (VRK_TEST_TIMEOUT, set beside the test's TIMEOUT property by CMakeLists.txt; ctest's 300 seconds
// without it) it prints the step it is in and the processes it has started that still run, so that
// a run ctest kills shows why. The lines go to the standard output, flushed.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

class SlowTestWatch {
public:
    explicit SlowTestWatch(std::string name) : name_(std::move(name)), began_(clock::now()) {
        const char* limit = std::getenv("VRK_TEST_TIMEOUT");
        const int timeout = limit != nullptr && std::atoi(limit) > 0 ? std::atoi(limit) : 300;
        // Some time to print in before ctest's kill, in proportion on short limits.
        const int warn = timeout > 120 ? timeout - 30 : timeout * 3 / 4;
        watcher_ = std::thread([this, warn, timeout] {
            std::unique_lock<std::mutex> lock(mu_);
            if (cv_.wait_for(lock, std::chrono::seconds(warn), [this] { return done_; })) return;
            std::printf("[%s %.1f s] still running, %d s before its time-out of %d s; in the step: %s\n",
                        name_.c_str(), seconds(), timeout - warn, timeout, step_.c_str());
            std::printf("%s", children().c_str());
            std::fflush(stdout);
        });
    }
    ~SlowTestWatch() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
    }
    SlowTestWatch(const SlowTestWatch&) = delete;
    SlowTestWatch& operator=(const SlowTestWatch&) = delete;

    // The test begins a step.
    void step(const std::string& what) {
        std::lock_guard<std::mutex> lock(mu_);
        step_ = what;
        std::printf("[%s %.1f s] %s\n", name_.c_str(), seconds(), what.c_str());
        std::fflush(stdout);
    }

private:
    using clock = std::chrono::steady_clock;
    double seconds() const { return std::chrono::duration<double>(clock::now() - began_).count(); }

    // The processes whose parent is this one: "  child PID: COMMAND LINE" lines.
    static std::string children() {
        std::string out;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return out;
        const std::string me = std::to_string(::getpid());
        while (const dirent* e = ::readdir(proc)) {
            const std::string pid = e->d_name;
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string line;
            std::getline(stat, line);
            // pid (comm) state ppid ...: the fields after the last ")".
            std::istringstream rest(line.substr(line.rfind(')') + 1));
            std::string state, ppid;
            rest >> state >> ppid;
            if (ppid != me) continue;
            std::ifstream cmd("/proc/" + pid + "/cmdline", std::ios::binary);
            std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
            for (char& c : args)
                if (c == '\0') c = ' ';
            out += "  child " + pid + " (" + state + "): " + args + "\n";
        }
        ::closedir(proc);
        return out.empty() ? "  no child processes\n" : out;
    }

    std::string name_;
    clock::time_point began_;
    std::string step_ = "(none yet)";
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};
