// The demo's three clients (the remote-call client, the repository session and the daemon's client)
// give up alike: with an empty address, at an address where nothing listens, and at a peer that
// accepts the connection and never answers, each says why on its error stream and ends with status
// 2; at the silent peer after the 20 seconds a call (or a daemon's answer) may take (the session's
// limit follows the engine's lock wait, set here to make it 20). Without their arguments at all the
// engine refuses the call before the client runs: "missing function arguments" and status 1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_harness.h"
#include "support/tool_run.h"

namespace democlients_test {

// A listening socket on loopback: its port. With `answer` false it is a peer that accepts every
// connection and never answers (nor closes); closed at once it is a port where nothing listens.
class Peer {
public:
    Peer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        close();
        if (taker_.joinable()) taker_.join();
        for (int fd : held_) ::close(fd);
    }
    void accept_silently() {
        taker_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                held_.push_back(c);
            }
        });
    }
    void close() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR), ::close(fd_);
        fd_ = -1;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_) + ":127.0.0.1"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread taker_;
    std::vector<int> held_;
};

struct Client {
    const char* name;
    const char* library;
    const char* module;
    std::vector<std::string> after;  // the words after the address
    const char* no_address;
    const char* cannot_connect;
    std::string silent;  // what it says at the silent peer, after its address
};

TEST(DemoClients, GiveUpWithAMessageAndStatusTwo) {
    ToolBox box;
    const std::string demo = std::string(VRK_SOURCE_DIR) + "/tools/demo/";
    const std::string home = box.path();
    ASSERT_FALSE(enginetest::make_library(home, "rfcdemo.a", {demo + "client.tv"}).empty());
    ASSERT_FALSE(enginetest::make_library(home, "repo.a", {demo + "session.tv"}).empty());
    ASSERT_FALSE(enginetest::make_library(home, "esddemo.a", {demo + "esd_client.tv"}).empty());
    setenv("VRK_IP_ALT", "127.0.0.1", 1);
    setenv("VRK_HOME", home.c_str(), 1);
    setenv("VRK_ENGLOG", (home + "/engines.log").c_str(), 1);
    setenv("VRKDB_LOCK_WAIT", "10", 1);

    Peer silent;
    silent.accept_silently();
    Peer nobody;
    nobody.close();
    const std::vector<Client> clients = {
        {"client", "rfcdemo.a", "client", {}, "client: no server address given", "client: cannot connect to ",
         " to add(2, 3) within 20 seconds"},
        {"session", "repo.a", "session", {}, "session: no engine address given", "session: cannot connect to ",
         " to about within 20 seconds"},
        {"esd_client", "esddemo.a", "esd_client", {"demo", "esddemo.a"}, "client: no daemon address given",
         "client: cannot reach the daemon at ", " within 20 seconds"},
    };
    struct Run {
        const Client* client;
        std::string address;
        std::string says;
        std::string err;
        std::unique_ptr<enginetest::Engine> engine;
        int status = -1;
        double secs = 0;
        int expected = 2;
    };
    std::vector<Run> runs;
    const auto started = std::chrono::steady_clock::now();
    for (const Client& c : clients) {
        const std::string silent_says = c.name == std::string("esd_client")
                                            ? "client: no answer from the daemon at " + silent.address() + c.silent
                                            : std::string(c.module) + ": no answer from " + silent.address() + c.silent;
        for (const auto& [address, says] : std::vector<std::pair<std::string, std::string>>{
                 {"", c.no_address},
                 {nobody.address(), c.cannot_connect + nobody.address()},
                 {silent.address(), silent_says}}) {
            std::vector<std::string> args{address};
            args.insert(args.end(), c.after.begin(), c.after.end());
            const std::string err = box.path(std::string(c.name) + std::to_string(runs.size()) + ".err");
            runs.push_back({&c, address, says, err,
                            std::make_unique<enginetest::Engine>(box.path(c.library), c.module, "main", args, err),
                            -1, 0, 2});
        }
        const std::string err = box.path(std::string(c.name) + std::to_string(runs.size()) + ".err");
        runs.push_back({&c, "(none)", "missing function arguments", err,
                        std::make_unique<enginetest::Engine>(box.path(c.library), c.module, "main",
                                                             std::vector<std::string>{}, err),
                        -1, 0, 1});
    }
    // Each one's status and when it ended (at most two minutes).
    for (double secs = 0; secs < 120;) {
        bool running = false;
        for (Run& r : runs) {
            if (r.status != -1) continue;
            r.status = r.engine->wait(0);
            r.secs = secs;
            running = running || r.status == -1;
        }
        if (!running) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    for (Run& r : runs) {
        SCOPED_TRACE(std::string(r.client->name) + " at \"" + r.address + "\"");
        const int status = r.status;
        const double secs = r.secs;
        const std::string err = enginetest::read_text(r.err);
        EXPECT_EQ(r.expected, status) << err << r.engine->output();
        EXPECT_NE(std::string::npos, err.find(r.says)) << err << r.engine->output();
        if (r.address == silent.address()) {
            // The wait is the time-out's: not given up before it, nor long after.
            EXPECT_GE(secs, 19.0);
            EXPECT_LT(secs, 90.0);
        }
    }
    unsetenv("VRK_IP_ALT");
    unsetenv("VRK_HOME");
    unsetenv("VRK_ENGLOG");
    unsetenv("VRKDB_LOCK_WAIT");
}

}  // namespace democlients_test
