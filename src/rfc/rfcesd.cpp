// The engine-startup daemon: messages and the start of an engine (see rfcesd.h).
#include "rfc/rfcesd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "host/hostfd.h"
#include "host/hostpath.h"
#include "host/hostsock.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/pref.h"
#include "rfc/crypter.h"
#include "rfc/rfcbase.h"
#include "rfc/rfcident.h"
#include "rfc/rfcio.h"
#include "rfc/rfcsock.h"
#include "runtime/estack.h"

namespace {

// Speaks the daemon's tagged messages over a socket and uses them to bring up an engine. A start
// opens one connection to the daemon, gets an id on it, and presents that id on a second
// connection, whose data a detached thread copies into the log file. The first connection then
// carries the start values, the password and the environment, and returns the engine's address; it
// ends up registered as the connection to that engine. The order of the handshake's sends and
// reads is the protocol, so steps can't be swapped. The deadlines are shared by all message reads.
const char kSrc[] = "src/rfc/rfcesd.cpp";
// Bounds one whole esd_send_all call, so a message sent as header and payload can take up to twice
// this.
constexpr int kSendDeadlineMs = 30 * 1000;
// One byte goes to the closing NUL, so the longest payload accepted is 1,023 bytes.
constexpr int kReplySize = 1024;       // payload buffer of the daemon's replies
constexpr int kSyncChunk = 1024;
constexpr int kCopyChunk = 2048;
const char kReplyContext[] = "Engine startup failed but unable to read message";

esd_deadlines g_deadlines;
// Atomic because detached copier threads count themselves out while other threads read it.
std::atomic<int> g_copiers{0};

int pid() { return static_cast<int>(getpid()); }

// One message with the given deadline (see esd_recv).
int recv_message(int sock, char* header, char* payload, int size, int* length, const char* context, int ms) {
    char raw[ESD_HEADER_SIZE + 1];
    // Cleared so that the number printed on failure can't be left over from an earlier call.
    errno = 0;
    const ssize_t got = host_fd_read_exact(sock, raw, ESD_HEADER_SIZE, ms);
    if (got != ESD_HEADER_SIZE) {
        std::fprintf(stderr, "[%d] vrk_esd %s, get message length bytes failed (%d), rc = %d\n", pid(), context,
                     got < 0 ? errno : 0, static_cast<int>(got));
        return 0;
    }
    raw[ESD_HEADER_SIZE] = '\0';
    // The digits after the tag are read as decimal: "00000042" gives 42. Eight digits reach at
    // most 99,999,999, which an int holds.
    int n = 0;
    for (int i = ESD_TAG_SIZE; i < ESD_HEADER_SIZE; ++i) {
        if (raw[i] < '0' || raw[i] > '9') {
            std::fprintf(stderr, "[%d] vrk_esd %s, message length '%.8s' is not a number\n", pid(), context,
                         raw + ESD_TAG_SIZE);
            return 0;
        }
        n = n * 10 + (raw[i] - '0');
    }
    // A length equal to the size is refused too, since the payload needs room for its NUL. The
    // body stays unread on the socket, so after this failure the next read would not start at a
    // header.
    if (payload == nullptr || n >= size) {
        std::fprintf(stderr, "[%d] vrk_esd %s, message length %d too long\n", pid(), context, n);
        return 0;
    }
    if (header != nullptr) {
        std::memcpy(header, raw, ESD_TAG_SIZE);
        header[ESD_TAG_SIZE] = '\0';
    }
    if (n > 0) {
        errno = 0;
        // The body gets the full time limit again, so a message may take up to twice `ms` in all.
        const ssize_t body = host_fd_read_exact(sock, payload, static_cast<size_t>(n), ms);
        if (body != n) {
            std::fprintf(stderr, "[%d] vrk_esd %s (%d), rc = %d\n", pid(), context, body < 0 ? errno : 0,
                         static_cast<int>(body));
            return 0;
        }
    }
    // The NUL lets callers use the payload as a string; `*length` doesn't count it, and is set
    // only on success.
    payload[n] = '\0';
    *length = n;
    return 1;
}

// What a start's log copier owns: the second daemon connection and the log file.
struct copier_block {
    int sock;
    int fd;
    std::string first;  // output that arrived with the sync line
};

// Runs until the read reports the end or an error, then closes both descriptors and frees the
// block, which nobody else may touch once the thread has started. The count drops last, so a count
// of zero means those resources are already given back.
void rfc_esd_log_thread(copier_block* block) {
    // These bytes arrived before anything the loop will read, so they go first to keep the log in
    // order.
    if (!block->first.empty()) rfc_esd_log_write(block->fd, block->first.data(), static_cast<int>(block->first.size()));
    char chunk[kCopyChunk];
    for (;;) {
        const ssize_t got = host_fd_read_some(block->sock, chunk, sizeof chunk, -1);
        if (got <= 0) break;
        rfc_esd_log_write(block->fd, chunk, static_cast<int>(got));
    }
    host_sock_close(block->sock);
    host_fd_close(block->fd);
    delete block;
    --g_copiers;
}

// Takes the line from the caller, so the stack entry points at the check that failed and not at
// this helper.
void push_start_failure(int line, const char* text) {
    estack_push(2, kSrc, line, 0, RFC_E_ESD_START, text, nullptr);
}

}  // namespace

// ---- messages

int esd_send_all(int sock, const char* buffer, int length) {
    // Loops because a send may take only part of the buffer: with 10 bytes and a first send of 4,
    // the next starts at offset 4. The deadline is fixed at entry and isn't extended by progress;
    // it is looked at only when a send fails.
    int sent = 0;
    const int64_t deadline = rfc_now_ms() + kSendDeadlineMs;
    while (sent < length) {
        const ssize_t n = host_sock_send(sock, buffer + sent, static_cast<size_t>(length - sent));
        if (n >= 0) {
            sent += static_cast<int>(n);
            continue;
        }
        const rfc_errc cls = rfc_error_class(errno);
        if (cls == rfc_errc::interrupted) continue;
        const int64_t left = deadline - rfc_now_ms();
        if (cls != rfc_errc::would_block || left <= 0) return 0;
        host_pollfd p{sock, HOST_POLL_OUT, 0};
        // Waits at most a second at a time. The poll's result isn't needed, as the next send shows
        // whether the socket takes data again.
        host_poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
    }
    return 1;
}

// Writes the tag, cut to eight characters, then the length in eight digits, then the payload:
// "hello" has the length field 00000005. With length 0 only the header goes out, so the payload
// may then be null.
int esd_send(int sock, const char* tag, const char* payload, int length) {
    char header[32];
    std::snprintf(header, sizeof header, "%.8s%08d", tag, length);
    if (!esd_send_all(sock, header, ESD_HEADER_SIZE)) {
        std::fprintf(stderr, "[%d] failed to send header '%s', (%d)\n", pid(), header, errno);
        return 0;
    }
    if (length != 0 && !esd_send_all(sock, payload, length)) {
        std::fprintf(stderr, "[%d] Failed to send message of length %d, (%d)\n", pid(), length, errno);
        return 0;
    }
    return 1;
}

// A null text is sent as an empty message, not refused.
int esd_send_str(int sock, const char* tag, const char* text) {
    return esd_send(sock, tag, text, text != nullptr ? static_cast<int>(std::strlen(text)) : 0);
}

// `header` receives the tag and a NUL, so it needs ESD_TAG_SIZE + 1 bytes; null means the tag
// isn't wanted.
int esd_recv(int sock, char* header, char* payload, int size, int* length, const char* context) {
    return recv_message(sock, header, payload, size, length, context, g_deadlines.message_ms);
}

// For callers that don't need the tag: it is read into a local buffer and dropped.
int esd_recv_payload(int sock, char* payload, int size, int* length, const char* context) {
    char header[ESD_HEADER_SIZE + 1];
    return recv_message(sock, header, payload, size, length, context, g_deadlines.message_ms);
}

// Copies the variables that are set into the preference section that esd_send_engine_env sends. An
// unset one leaves any value already in the section as it is.
void esd_collect_debug_env() {
    static const char* const kNames[] = {"VRK_DEBUG", "VRK_TRACE", "VRK_ENG_TRACE", "RFC_DUMP", "ESD_DUMP"};
    for (const char* name : kNames) {
        const char* value = Env_Get(name);
        if (value != nullptr) pref_Set(ESD_ENV_SECTION, name, value, 0);
    }
}

int esd_send_engine_env(int sock) {
    esd_collect_debug_env();
    char** pairs = pref_GetPairs(ESD_ENV_SECTION);
    if (pairs != nullptr) {
        // The engine has a home of its own.
        for (char** p = pairs; *p != nullptr; ++p) {
            if (std::strncmp(*p, "VRK_HOME=", 9) != 0) esd_send_str(sock, ESD_TAG_ENGINE, *p);
        }
        pref_FreeEntries(pairs);
    }
    // An empty message follows the pairs, and is sent even when the section has none.
    return esd_send_str(sock, ESD_TAG_ENGINE, "");
}

void esd_set_deadlines(const esd_deadlines& d) { g_deadlines = d; }
const esd_deadlines& esd_get_deadlines() { return g_deadlines; }

// ---- engine start

const char* rfc_esd_log_path() {
    // The returned pointer refers to this string, so a later call can change or invalidate it; a
    // caller that keeps the path must copy it.
    static std::string path;
    const char* named = Env_Get("VRK_ENGLOG");
    if (named != nullptr && *named != '\0') {
        path = named;
        return path.c_str();
    }
    // Reached when VRK_ENGLOG is unset or empty. The result is null when there is no home or the
    // name can't be joined to it.
    const char* home = Path_GetHome("");
    const char* joined = home != nullptr ? Path_AddName(home, "vrk_eng.log") : nullptr;
    if (joined == nullptr) return nullptr;
    path = joined;
    return path.c_str();
}

// Turns each line feed into CR LF, so the four bytes "a\nb\n" are written as six. Copying ends at
// `length` or at the first NUL; with nothing to write it succeeds without touching the file.
int rfc_esd_log_write(int fd, const char* chunk, int length) {
    std::string out;
    out.reserve(static_cast<size_t>(length) + 16);
    for (int i = 0; i < length && chunk[i] != '\0'; ++i) {
        if (chunk[i] == '\n') out += '\r';
        out += chunk[i];
    }
    if (out.empty()) return 1;
    return host_fd_write_all(fd, out.data(), out.size(), -1) == static_cast<ssize_t>(out.size()) ? 1 : 0;
}

int rfc_esd_wait_sync(int sock, std::string* rest) {
    // One deadline covers the whole wait, however many pieces the line comes in.
    const int64_t deadline = rfc_now_ms() + g_deadlines.message_ms;
    char chunk[kSyncChunk];
    for (;;) {
        const int64_t left = deadline - rfc_now_ms();
        errno = 0;
        const ssize_t got = left > 0 ? host_fd_read_some(sock, chunk, sizeof chunk, static_cast<int>(left)) : -1;
        if (got <= 0) {
            // Three cases share this path: an end of stream, a failed read, and a deadline that
            // passed before the read was tried, where errno holds nothing useful.
            const int err = got == 0 ? ECONNRESET : (left > 0 ? errno : ETIMEDOUT);
            std::fprintf(stderr, "Failed to read ESD sync message: %s\n",
                         got == 0 ? "the daemon closed the connection" : std::strerror(err));
            return 0;
        }
        // Text up to the line feed is dropped, and what follows in the same chunk is handed back:
        // from "ok\nabc" `rest` gets "abc". Without that, the log would lose the start of the
        // output.
        const void* lf = std::memchr(chunk, '\n', static_cast<size_t>(got));
        if (lf != nullptr) {
            const char* after = static_cast<const char*>(lf) + 1;
            if (rest != nullptr) rest->assign(after, static_cast<size_t>(chunk + got - after));
            return 1;
        }
    }
}

// `sock` stays the caller's on every path, to close or to keep. The second connection is closed
// here until the copier starts. `engine_address` is written only on success.
int rfc_esd_handshake(const char* daemon_address, int sock, const char* first, const char* log_name,
                      const char* database, const char* user, const char* password, std::string* engine_address) {
    rfc_trace_plain("Beginning handshake with ESD.\n");
    if (!esd_send_str(sock, ESD_TAG_STDOUT, "")) return 0;

    char tag[ESD_HEADER_SIZE + 1];
    char reply[kReplySize];
    int length = 0;
    if (!esd_recv(sock, tag, reply, sizeof reply, &length, kReplyContext)) return 0;
    if (std::strcmp(tag, ESD_TAG_FAILED) == 0) {
        push_start_failure(__LINE__, reply);
        return 0;
    }
    if (std::strcmp(tag, ESD_TAG_STDOUT) != 0) {
        std::fprintf(stderr, "[%d] vrk_esd unexpected reply '%s' to the start\n", pid(), tag);
        return 0;
    }
    // Copied out because `reply` is used again for the later answer.
    const std::string id = reply;
    rfc_trace_plain("Receive esd id number [%s].\n", id.c_str());

    // The second connection carries the engine's output once the daemon has started it.
    const int out_sock = rfc_connect(daemon_address);
    if (out_sock < 0) return 0;
    std::string early_output;
    if (!esd_send_str(out_sock, ESD_TAG_ENGINE, id.c_str()) || !rfc_esd_wait_sync(out_sock, &early_output)) {
        host_sock_close(out_sock);
        return 0;
    }
    const char* path = rfc_esd_log_path();
    const int log_fd = path != nullptr ? host_open(path, O_WRONLY | O_APPEND | O_CREAT, 0600) : -1;
    if (log_fd < 0) {
        const std::string err = std::to_string(errno);
        estack_push(2, kSrc, __LINE__, 0, RFC_E_OPEN, path != nullptr ? path : "vrk_eng.log", err.c_str(), nullptr);
        host_sock_close(out_sock);
        return 0;
    }
    auto* block = new copier_block{out_sock, log_fd, std::move(early_output)};
    try {
        // Counted before the thread exists, so its own decrement can't come first; the handler
        // takes it back if the thread can't be created.
        ++g_copiers;
        std::thread(rfc_esd_log_thread, block).detach();
    } catch (...) {
        --g_copiers;
        host_sock_close(out_sock);
        host_fd_close(log_fd);
        delete block;
        return 0;
    }
    // From here the copier owns the connection and the file; a failed start ends it by shutting the
    // connection down.
    auto fail = [out_sock]() {
        // Shuts down without closing: the descriptor is the copier's to close, and closing it here
        // too could hit a number already reused.
        host_fd_shutdown(out_sock);
        return 0;
    };

    // These go by position under one tag, so a null value is sent as an empty message to keep the
    // later ones in place.
    for (const char* value : {first, log_name, database, user}) {
        if (!esd_send_str(sock, ESD_TAG_ENGINE, value != nullptr ? value : "")) return fail();
    }
    if (!crypter_send_password(sock, password != nullptr ? password : "")) return fail();
    if (!esd_send_engine_env(sock)) return fail();
    rfc_trace_plain("Sent engine start information, waiting for engine address\n");

    // Waits by the engine's own deadline, not the one for ordinary messages.
    if (!recv_message(sock, tag, reply, sizeof reply, &length, kReplyContext, g_deadlines.engine_ms)) return fail();
    // A failure may be told by the tag or by the failure word inside the text, so both are
    // checked.
    if (std::strcmp(tag, ESD_TAG_FAILED) == 0 || std::strstr(reply, ESD_TAG_FAILED) != nullptr) {
        push_start_failure(__LINE__, reply);
        return fail();
    }
    std::string address;
    if (!read_addr(sock, &address)) return fail();
    *engine_address = address;
    return 1;
}

// Returns -1 when the daemon can't be reached, 1 when a later step fails and 0 once the engine is
// connected. The connection table must have a free record before the call.
int rfc_esd_start_engine(const char* first, const char* daemon_address, const char* user, const char* password,
                         const char* database, const char* log_name, rfc_conn_fn fn, void* arg) {
    auto text = [](const char* t) { return t != nullptr ? t : ""; };
    rfc_trace(" Attempting to start engine through esd at %s for user %s on database %s, with log %s\n",
              text(daemon_address), text(user), text(database), text(log_name));
    const int sock = rfc_connect(daemon_address);
    if (sock < 0) return -1;
    rfc_trace_plain("using ESD, doing handshake then standard rfc connect\n");
    std::string engine;
    if (!rfc_esd_handshake(daemon_address, sock, first, log_name, database, user, password, &engine)) {
        rfc_trace_plain("call handshake bad\n");
        rfc_trace_plain("engine startup through ESD failed during handshake.\n");
        host_sock_close(sock);
        return 1;
    }
    // Until this succeeds the socket is closed here by hand; afterwards it belongs to the record,
    // so the next failure goes through free_conn, which closes it.
    if (!rfc_new_conn(engine.c_str(), sock, fn, arg)) {
        host_sock_close(sock);
        return 1;
    }
    if (!rfc_write_address(sock)) {
        free_conn(engine.c_str());
        return 1;
    }
    return 0;
}

// Returns 1 when the whole message was handed to the socket, 0 when connecting or sending failed.
// No answer is awaited, so 1 doesn't mean the daemon has ended.
int Rfc_terminate_esd(const char* daemon_address) {
    rfc_trace(" Rfc_terminate_esd received esd address %s\n", daemon_address != nullptr ? daemon_address : "");
    const int sock = rfc_connect(daemon_address);
    if (sock < 0) return 0;
    rfc_trace(" sending terminate message to ESD.\n");
    const int sent = esd_send_str(sock, ESD_TAG_ENDNOW, ESD_TAG_ENDNOW);
    // Nothing more is said on it; the daemon reads the message before it sees the close.
    host_sock_close(sock);
    return sent;
}

namespace testhooks {
int esd_copiers_running() { return g_copiers.load(); }
// Restores only the deadlines; the copier count stays, since running threads will still take
// themselves off it.
void rfcesd_reset() { g_deadlines = esd_deadlines{}; }
}  // namespace testhooks
