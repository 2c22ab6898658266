// A stand-in for the engine-startup daemon, on loopback, for tests and demos.
//
//     esdstub [--port N] [--port-file FILE] [--mode MODE] [--text TEXT] [--password PW]
//             [--record FILE] [--engine PROGRAM]
//
// It listens on 127.0.0.1 (port 0: any free one; the port is written to FILE, else to the standard
// output) and serves one start at a time, speaking the daemon's side of an engine start:
//   1. a connection sends "!STDOUT!" (empty); the stand-in answers "!STDOUT!" with a new id;
//   2. a second connection sends "!ENGINE!" with that id; the stand-in answers the sync line "\n";
//   3. on the first connection come four "!ENGINE!" values (first text, log name, database, user),
//      the password exchange (the receiving side of the engine's own password helper code), and
//      "!ENGINE!" name=value pairs up to an empty one;
//   4. the engine is started: PROGRAM (default: vrk_eng beside this program) with "-esd N" (N the
//      first connection, inherited) followed by the words of the first text, the pairs in its
//      environment, its standard output and error on the second connection. The stand-in closes its
//      own copies of both connections.
// A connection that sends "!ENDNOW!" "!ENDNOW!" ends the stand-in.
//
// With --engine native the started engine is this program's own: it takes the connection over with
// the engine's remote-call layer, prints "engine ADDRESS started" and "ready" on its output, answers
// every request with "re:" and the body, and ends when its connection is lost.
//
// --password PW refuses other passwords ("!FAILED!" "bad password"). --record FILE appends what
// each start received, one "name=value" line each (first, log, database, user, password, env).
// --mode makes it fail: fail3 answers the first message with "!FAILED!" TEXT, fail9 answers the
// start information with "!FAILED!" TEXT, close-early closes the second connection instead of the
// sync line, silent never answers the first message.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rfc/crypter.h"
#include "rfc/rfc.h"
#include "rfc/rfcesd.h"
#include "rfc/rfcident.h"
#include "rfc/rfcsock.h"
#include "rfc/rfcwait.h"
#include "runtime/mtx.h"

namespace {

struct options {
    int port = 0;
    std::string port_file;
    std::string mode = "ok";
    std::string text = "the daemon refused the start";
    std::string password;
    bool check_password = false;
    std::string record;
    std::string engine;
};

options g_opt;
int g_next_id = 0;

void note(const char* format, const std::string& what) {
    std::fprintf(stderr, "esdstub: ");
    std::fprintf(stderr, format, what.c_str());
    std::fprintf(stderr, "\n");
}

void reap() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Accepts one connection within ms milliseconds: the socket or -1.
int accept_within(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads one message: 1 with the tag and payload, or 0.
int get(int sock, std::string* tag, std::string* payload) {
    char header[32];
    std::vector<char> buf(64 * 1024);
    int length = 0;
    if (!esd_recv(sock, header, buf.data(), static_cast<int>(buf.size()), &length, "esdstub")) return 0;
    *tag = header;
    payload->assign(buf.data(), static_cast<size_t>(length));
    return 1;
}

// Holds a connection until the peer closes it (at most 60 seconds).
void hold(int sock) {
    pollfd p{sock, POLLIN, 0};
    char c;
    while (::poll(&p, 1, 60 * 1000) > 0 && ::recv(sock, &c, 1, 0) > 0) {
    }
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

int echo(MTXID mtx, char* body, int length, char** reply, int* reply_length) {
    const std::string text = "re:" + std::string(body, static_cast<size_t>(length));
    *reply = static_cast<char*>(mtx_alloc(mtx, text.size() + 1));
    std::memcpy(*reply, text.c_str(), text.size() + 1);
    *reply_length = static_cast<int>(text.size());
    return 1;
}

int on_event(void*, const char*, const char* event) {
    if (std::strcmp(event, "lost") == 0) ::_exit(0);
    return 1;
}

// The native engine: the daemon's connection taken over by the remote-call layer.
[[noreturn]] void native_engine(int c1) {
    rfc_set_daemon_sock(c1);
    rfc_set_request_handler(echo);
    if (rfc_init(nullptr, 0, 0, 16) != 1 || rfc_listen(on_event, nullptr) != 1 || rfc_conn_live() != 1) {
        std::printf("engine start failed\n");
        std::fflush(stdout);
        ::_exit(1);
    }
    std::printf("engine %s started\nready\n", rfc_get_own_address());
    std::fflush(stdout);
    while (rfc_wait(nullptr, 0, 0)) {
    }
    ::_exit(0);
}

void start_engine(int c1, int c2, const std::string& first, const std::vector<std::string>& env) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(c2, 1);
        ::dup2(c2, 2);
        // The first connection is the only other descriptor the engine keeps.
        ::fcntl(c1, F_SETFD, 0);
        for (const std::string& pair : env) {
            const size_t eq = pair.find('=');
            if (eq != std::string::npos) ::setenv(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), 1);
        }
        if (g_opt.engine == "native") native_engine(c1);
        std::vector<std::string> words{g_opt.engine, "-esd", std::to_string(c1)};
        for (const std::string& w : words_of(first)) words.push_back(w);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(g_opt.engine.c_str(), argv.data());
        std::fprintf(stderr, "esdstub: cannot run %s: %s\n", g_opt.engine.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    if (pid < 0) {
        esd_send_str(c1, ESD_TAG_FAILED, "fork failed");
    }
}

void serve_start(int listener, int c1) {
    if (g_opt.mode == "fail3") {
        esd_send_str(c1, ESD_TAG_FAILED, g_opt.text.c_str());
        return;
    }
    if (g_opt.mode == "silent") {
        hold(c1);
        return;
    }
    const std::string id = std::to_string(++g_next_id);
    if (!esd_send_str(c1, ESD_TAG_STDOUT, id.c_str())) return;

    const int c2 = accept_within(listener, 10 * 1000);
    if (c2 < 0) {
        note("%s", "no output connection came");
        return;
    }
    std::string tag, payload;
    if (!get(c2, &tag, &payload) || tag != ESD_TAG_ENGINE || payload != id) {
        note("bad output connection (%s)", tag);
        ::close(c2);
        return;
    }
    if (g_opt.mode == "close-early") {
        ::close(c2);
        hold(c1);
        return;
    }
    if (::send(c2, "\n", 1, MSG_NOSIGNAL) != 1) {
        ::close(c2);
        return;
    }

    static const char* const kNames[] = {"first", "log", "database", "user"};
    std::vector<std::pair<std::string, std::string>> got;
    for (const char* name : kNames) {
        if (!get(c1, &tag, &payload) || tag != ESD_TAG_ENGINE) {
            ::close(c2);
            return;
        }
        got.emplace_back(name, payload);
    }
    char password[256];
    if (!crypter_receive_password(c1, password, sizeof password)) {
        esd_send_str(c1, ESD_TAG_FAILED, "password exchange failed");
        ::close(c2);
        return;
    }
    got.emplace_back("password", password);
    const bool password_ok = !g_opt.check_password || g_opt.password == password;
    crypter_wipe(password, sizeof password);
    std::vector<std::string> env;
    for (;;) {
        if (!get(c1, &tag, &payload) || tag != ESD_TAG_ENGINE) {
            ::close(c2);
            return;
        }
        if (payload.empty()) break;
        env.push_back(payload);
        got.emplace_back("env", payload);
    }
    if (!g_opt.record.empty()) {
        std::ofstream out(g_opt.record, std::ios::app);
        for (const auto& [name, value] : got) out << name << "=" << value << "\n";
    }
    if (!password_ok) {
        esd_send_str(c1, ESD_TAG_FAILED, "bad password");
    } else if (g_opt.mode == "fail9") {
        esd_send_str(c1, ESD_TAG_FAILED, g_opt.text.c_str());
    } else {
        start_engine(c1, c2, got[0].second, env);
    }
    ::close(c2);
}

std::string beside_me(const char* name) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
    g_opt.engine = beside_me("vrk_eng");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--port") g_opt.port = std::atoi(v);
        else if (a == "--port-file") g_opt.port_file = v;
        else if (a == "--mode") g_opt.mode = v;
        else if (a == "--text") g_opt.text = v;
        else if (a == "--record") g_opt.record = v;
        else if (a == "--engine") g_opt.engine = v;
        else if (a == "--password") {
            g_opt.password = v;
            g_opt.check_password = true;
        } else {
            std::fprintf(stderr, "esdstub: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_opt.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("esdstub: listen");
        return 1;
    }
    const std::string port = std::to_string(ntohs(a.sin_port));
    if (g_opt.port_file.empty()) {
        std::printf("%s\n", port.c_str());
        std::fflush(stdout);
    } else {
        // Written whole under another name first, so a reader never sees half of it.
        const std::string temp = g_opt.port_file + ".tmp";
        std::ofstream(temp) << port << "\n";
        std::rename(temp.c_str(), g_opt.port_file.c_str());
    }

    for (;;) {
        reap();
        const int c = accept_within(listener, 1000);
        if (c < 0) continue;
        std::string tag, payload;
        if (get(c, &tag, &payload)) {
            if (tag == ESD_TAG_ENDNOW && payload == ESD_TAG_ENDNOW) {
                ::close(c);
                break;
            }
            if (tag == ESD_TAG_STDOUT) serve_start(listener, c);
        }
        ::close(c);
    }
    ::close(listener);
    reap();
    return 0;
}
