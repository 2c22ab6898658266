// The password helper (see crypter.h).
#include "rfc/crypter.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/hostchild.h"
#include "host/hostfd.h"
#include "host/hostpath.h"
#include "host/hostproc.h"
#include "host/hostsock.h"
#include "platform/path.h"
#include "platform/prod.h"
#include "rfc/rfcesd.h"

namespace {

// Every byte of a key file is XORed with this.
constexpr unsigned char kKeyFileMask = 0xA7;
constexpr int kKeyHeader = 10;  // "%05u%05u"
// Longest password the credentials helper may return. crypter_read_rcfile adds a terminator, so
// its caller's buffer needs at least 40 bytes.
constexpr int kRcPasswordMax = 39;
// The nonce opens the receiver's key message and comes back as the first four bytes of the
// decrypted password message.
constexpr int kNonceSize = 4;

int g_debug = 0;
// The debug level as text, because crypter_launch hands it to each helper as an argument.
// crypter_set_debug keeps it in step with g_debug.
char g_debug_text[16] = "0";
// Limit in milliseconds for each single pipe transfer, a header or a body, and again for the wait
// in crypter_reap. A whole exchange can therefore take several times as long.
int g_deadline_ms = 30 * 1000;

// An empty public key means that no pair is loaded. The private key may be empty even when a pair
// is loaded.
crypter_secret g_public;
crypter_secret g_private;

// A write to the helper failed because it is gone (set by crypter_write).
bool g_broken_pipe = false;

// The signing helpers: 0 computes, 1 verifies. `in` writes to the helper, `out` reads from it.
struct mac_helper {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};
// Helpers stay alive between calls, indexed by the role. Replies are matched to requests by order
// alone, so one call must finish before the next uses the same helper.
mac_helper g_mac[2];

long pid_now() { return static_cast<long>(getpid()); }

// A failure line: always printed.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
}

// A step line: printed with the debug level on.
void step(const char* format, ...) __attribute__((format(printf, 1, 2)));
void step(const char* format, ...) {
    if (g_debug == 0) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
}

// Reads exactly n characters and needs no terminator. Signs and blanks fail too, which lets the
// callers compute with the digits directly.
bool all_digits(const char* p, int n) {
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
    }
    return true;
}

int text_length(const char* text) { return text == nullptr ? 0 : static_cast<int>(std::strlen(text)); }

// One helper run of the password and credentials exchanges: pipes closed and the helper reaped at
// the end of the scope.
struct helper_run {
    // Named from the helper's side: this process writes to in.wr and reads from out.rd.
    crypter_pipes in;
    crypter_pipes out;
    pid_t pid = -1;

    helper_run() = default;
    // A copy would close the same descriptors and reap the same process a second time.
    helper_run(const helper_run&) = delete;
    helper_run& operator=(const helper_run&) = delete;
    ~helper_run() { finish(); }

    // Makes the pipes asked for and starts the class with the command.
    bool start(const char* class_name, const char* command, bool with_in, bool with_out) {
        // If the second pipe cannot be made, the first is still closed by the destructor through
        // finish().
        if ((with_in && !crypter_pipe(&in)) || (with_out && !crypter_pipe(&out))) return false;
        pid = crypter_launch(class_name, {command}, with_in ? &in : nullptr, with_out ? &out : nullptr);
        return pid >= 0;
    }
    // Closes what is left of the pipes and waits for the helper: its exit status, or -1.
    int finish() {
        // Closing the input first lets the helper see its end and exit, otherwise the reap below
        // would last until the deadline kills it. A second call finds pid at -1 and returns -1, so
        // an explicit finish() followed by the destructor does no harm.
        crypter_close(&in);
        crypter_close(&out);
        int status = -1;
        if (pid >= 0) status = crypter_reap(pid);
        pid = -1;
        return status;
    }
};

void mac_discard(mac_helper& h) {
    host_fd_close(h.in);
    host_fd_close(h.out);
    h.in = -1;
    h.out = -1;
    // The wait after the kill collects the child, so that no zombie is left. Resetting the fields
    // to -1 makes the next mac_call start a new helper.
    if (h.pid > 0) {
        host_kill(h.pid);
        hostproc_wait(h.pid);
    }
    h.pid = -1;
}

std::string home_path(const char* rest) {
    const char* home = prod_GetHome();
    return std::string(home != nullptr ? home : "") + rest;
}

bool file_exists(const std::string& path) {
    struct stat st{};
    return host_stat(path.c_str(), &st) == 0;
}

// The drain of a helper that broke its pipe: what it still wrote goes to the standard error
// stream, each piece prefixed with the process id.
void drain_helper(int fd) {
    char chunk[1024];
    int total = 0;
    // The limit is tested before each read, so the total can pass 64 KiB by less than one chunk.
    while (total < 64 * 1024) {
        const ssize_t got = host_fd_read_some(fd, chunk, sizeof chunk, 200);
        if (got <= 0) break;
        // The chunk has no terminator, so the precision bounds what is printed.
        std::fprintf(stderr, "[%ld] %.*s", pid_now(), static_cast<int>(got), chunk);
        total += static_cast<int>(got);
    }
    std::fflush(stderr);
}

// One signing call: writes the texts (and the number) to the helper of `which`, starting it when
// none runs or the running one is gone, and reads the reply into buffer. The reply's length, or -1.
int mac_call(int which, const char* first, const char* second, const unsigned long* number, char* buffer, int size) {
    if (first == nullptr || second == nullptr || buffer == nullptr || size < 1) return -1;
    // Both lengths are checked before the helper is touched, so a text that is too large leaves a
    // running helper in step for the next call.
    const int first_len = text_length(first);
    const int second_len = text_length(second);
    if (first_len > CRYPTER_MAX_MESSAGE || second_len > CRYPTER_MAX_MESSAGE) {
        say("attempt to write message too large to crypter (length=%d)\n",
            first_len > CRYPTER_MAX_MESSAGE ? first_len : second_len);
        return -1;
    }
    mac_helper& h = g_mac[which];
    bool written = false;
    // The first write doubles as the test whether the helper still lives. Only this message can be
    // repeated to a new helper; a failure in a later write ends the call.
    if (h.in >= 0) {
        written = crypter_write(h.in, first, first_len) != 0;
        // The helper has died since the last call: a new one takes over.
        if (!written) mac_discard(h);
    }
    if (!written) {
        crypter_pipes in, out;
        if (!crypter_pipe(&in)) return -1;
        if (!crypter_pipe(&out)) {
            crypter_close(&in);
            return -1;
        }
        const pid_t pid = crypter_launch(CRYPTER_CLASS_MAC, {which == 0 ? "-m" : "-r"}, &in, &out);
        if (pid < 0) {
            crypter_close(&in);
            crypter_close(&out);
            return -1;
        }
        h.pid = pid;
        // The two remaining pipe ends now belong to g_mac and stay open after this call.
        // mac_discard closes them.
        h.in = in.wr;
        h.out = out.rd;
        if (!crypter_write(h.in, first, first_len)) {
            say("attempt to write encrypter failed\n");
            mac_discard(h);
            return -1;
        }
    }
    bool ok = crypter_write(h.in, second, second_len) != 0;
    if (ok && number != nullptr) {
        char text[32];
        // The number travels as a message of its own in decimal text: 42 goes out as the header
        // 00002 followed by 42.
        const int n = std::snprintf(text, sizeof text, "%lu", *number);
        ok = crypter_write(h.in, text, n) != 0;
    }
    if (!ok) {
        say("attempt to write message failed\n");
        // The helper may hold half a request. Keeping it would make the next call's texts count as
        // the rest of this one.
        mac_discard(h);
        return -1;
    }
    // One byte is kept for the terminator. A longer reply is refused by crypter_read with its body
    // still in the pipe, which is why the helper is discarded on failure.
    int length = size - 1;
    if (!crypter_read(h.out, buffer, &length)) {
        say("attempt to read encrypted message failed\n");
        mac_discard(h);
        return -1;
    }
    buffer[length] = '\0';
    return length;
}

}  // namespace

// ---- secrets

void crypter_wipe(void* data, size_t n) {
    if (data == nullptr || n == 0) return;
    // Volatile writes may not be optimised away, even when the memory is released right afterwards
    // and never read again.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (n-- > 0) *p++ = 0;
}

crypter_secret& crypter_secret::operator=(crypter_secret&& o) noexcept {
    if (this != &o) {
        // The old bytes are wiped before their storage is replaced. The source's storage is then
        // taken over as it is, so the move leaves no second copy of the secret.
        clear();
        bytes_ = std::move(o.bytes_);
    }
    return *this;
}

void crypter_secret::assign(const void* data, size_t n) {
    // The old contents are wiped first, so data must not point into this same secret.
    clear();
    bytes_.resize(n);
    if (n > 0) std::memcpy(bytes_.data(), data, n);
}

void crypter_secret::resize(size_t n) {
    if (n <= bytes_.capacity()) {
        // Shrinking a vector leaves the cut bytes in its storage, so they are wiped while they can
        // still be reached.
        if (n < bytes_.size()) crypter_wipe(bytes_.data() + n, bytes_.size() - n);
        bytes_.resize(n);
        return;
    }
    // Growth is done by hand because a vector that reallocates itself frees the old block with the
    // secret still in it. Here the old block is wiped by clear() before it is let go.
    std::vector<unsigned char> bigger(n);
    if (!bytes_.empty()) std::memcpy(bigger.data(), bytes_.data(), bytes_.size());
    clear();
    bytes_ = std::move(bigger);
}

void crypter_secret::clear() {
    // The wipe has to come first: after bytes_.clear() the size is 0 and nothing would be
    // overwritten.
    crypter_wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
}

// ---- debug level

void crypter_set_debug(int level) {
    // Signing helpers that already run keep the level they were started with, since it is passed
    // only at launch.
    g_debug = level;
    std::snprintf(g_debug_text, sizeof g_debug_text, "%d", level);
}

int crypter_get_debug() { return g_debug; }

void crypter_set_deadline(int ms) { g_deadline_ms = ms; }

// ---- pipes and messages

int crypter_pipe(crypter_pipes* pair) {
    int fds[2];
    if (host_pipe(fds) != 0) {
        say("unable to create pipe (%u)\n", static_cast<unsigned>(errno));
        return 0;
    }
    pair->rd = fds[0];
    pair->wr = fds[1];
    return 1;
}

void crypter_close(crypter_pipes* pair) {
    host_fd_close(pair->rd);
    host_fd_close(pair->wr);
    // With -1 in place, closing the pair again cannot hit an unrelated descriptor that has since
    // been given the same number. helper_run relies on this after crypter_launch has closed one
    // end.
    pair->rd = -1;
    pair->wr = -1;
}

int crypter_write(int fd, const void* bytes, int length) {
    // The length must fit the five digits of the header, or the reader would lose its place in the
    // stream.
    if (length < 0 || length > CRYPTER_MAX_MESSAGE) {
        say("attempt to write message too large to crypter (length=%d)\n", length);
        return 0;
    }
    char header[8];
    // A message is its length in five digits and then the raw bytes, so "secret" goes out as
    // 00006secret. Neither part carries a terminator.
    std::snprintf(header, sizeof header, "%05d", length);
    size_t wrote = 0;
    if (host_fd_write_all(fd, header, 5, g_deadline_ms, &wrote) != 5) {
        // errno is read before the printing below can change it. The flag is written only on
        // failure, so a later successful write does not clear it.
        g_broken_pipe = errno == EPIPE;
        step("attempt to write message size to crypter failed (%u)\n", static_cast<unsigned>(errno));
        step("wrote %d bytes\n", static_cast<int>(wrote));
        std::fflush(stderr);
        return 0;
    }
    if (length > 0 && host_fd_write_all(fd, bytes, static_cast<size_t>(length), g_deadline_ms, &wrote) != length) {
        g_broken_pipe = errno == EPIPE;
        step("attempt to write message to crypter failed (%u)\n", static_cast<unsigned>(errno));
        step("wrote %d bytes\n", static_cast<int>(wrote));
        std::fflush(stderr);
        return 0;
    }
    return 1;
}

int crypter_read(int fd, void* buffer, int* length) {
    char header[5];
    // On entry *length is the room in the buffer, on return the size of the message. No terminator
    // is added; callers that want text leave a byte for it.
    const ssize_t got = host_fd_read_exact(fd, header, sizeof header, g_deadline_ms);
    if (got != 5) {
        // A short read is an end of input and not an error, so errno would be stale and 0 is
        // printed.
        step("attempt to read message size from pipe failed (%u)\n", static_cast<unsigned>(got < 0 ? errno : 0));
        step("read %d bytes\n", static_cast<int>(got));
        return 0;
    }
    if (!all_digits(header, 5)) {
        say("message size from crypter is not a number\n");
        return 0;
    }
    // The header has no terminator, so the digits are weighted one by one: 00123 gives 123.
    const int n = (header[0] - '0') * 10000 + (header[1] - '0') * 1000 + (header[2] - '0') * 100 +
                  (header[3] - '0') * 10 + (header[4] - '0');
    // The body of a refused message stays unread, so the stream cannot be used for further
    // messages.
    if (n > *length) {
        say("message is too long (length=%d,max=%d)\n", n, *length);
        return 0;
    }
    *length = n;
    if (n == 0) return 1;
    const ssize_t body = host_fd_read_exact(fd, buffer, static_cast<size_t>(n), g_deadline_ms);
    if (body != n) {
        step("attempt to read message from pipe failed (%u)\n", static_cast<unsigned>(body < 0 ? errno : 0));
        step("read %d bytes\n", static_cast<int>(body));
        return 0;
    }
    return 1;
}

int crypter_read_alloc(int fd, crypter_secret* out) {
    crypter_secret bytes;
    // The sender's length is not known yet, so the read gets the largest room allowed and the
    // secret is then cut to size, which wipes the rest. *out changes only on success.
    bytes.resize(CRYPTER_BUFSIZE);
    int length = CRYPTER_BUFSIZE;
    if (!crypter_read(fd, bytes.data(), &length)) return 0;
    bytes.resize(static_cast<size_t>(length));
    *out = std::move(bytes);
    return 1;
}

// ---- helper processes

pid_t crypter_launch(const char* class_name, const std::vector<std::string>& args, crypter_pipes* in,
                     crypter_pipes* out) {
    // The helper class sees the debug level as its first argument and the command after it.
    // Arguments also appear in the step line below, so keys and passwords go through the pipes
    // instead.
    std::vector<std::string> words{home_path("\\jre\\bin\\javaw"), "-cp",
                                   home_path("\\etc") + ";" + home_path("\\lib\\vrkjava.jar"), class_name,
                                   g_debug_text};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers refer to the strings in words, which must not change until the process is
    // started. The joined line serves only for printing; the array keeps a home path with blanks
    // in one piece.
    std::vector<const char*> argv;
    std::string line;
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
        if (!line.empty()) line += ' ';
        line += w;
    }
    argv.push_back(nullptr);
    step("creating process to run command: %s\n", line.c_str());
    const pid_t pid = hostproc_spawn_argv(argv.data(), in != nullptr ? in->rd : -1, out != nullptr ? out->wr : -1, -1);
    // Saved here because the closes below may overwrite errno before it is printed.
    const int err = errno;
    // The child has its own copies now.
    if (in != nullptr) {
        // While this process held a read end of its own, a write to a dead helper would not fail
        // with EPIPE. The write end is made non-blocking because a blocking write to a full pipe
        // could outlast the deadline.
        host_fd_close(in->rd);
        in->rd = -1;
        host_fd_nonblocking(in->wr);
    }
    if (out != nullptr) {
        // With this copy left open, reading from out->rd would not see the end of input when the
        // helper exits.
        host_fd_close(out->wr);
        out->wr = -1;
        host_fd_nonblocking(out->rd);
    }
    // The caller still owns the other two ends and has to close them.
    if (pid < 0) {
        say("CreateProcess failed: GetLastError returned %u\n", static_cast<unsigned>(err));
        return -1;
    }
    return pid;
}

namespace {
// State that crypter_reap shares with reap_step through the untyped argument. The deadline is a
// point on host_clock_ms, not a duration.
struct reap_wait {
    pid_t pid;
    int64_t deadline;
    bool killed;
};
void reap_step(void* arg) {
    reap_wait* w = static_cast<reap_wait*>(arg);
    // Past the deadline the helper is killed once; the flag stops later passes from sending the
    // signal again.
    if (!w->killed && host_clock_ms() >= w->deadline) {
        host_kill(w->pid);
        w->killed = true;
    }
    hostchild_sleep(10);
}
}  // namespace

int crypter_reap(pid_t pid) {
    reap_wait w{pid, host_clock_ms() + g_deadline_ms, false};
    int status = 0;
    if (hostchild_wait(pid, &status, reap_step, &w) != 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by a signal is reported above 128, so SIGKILL (9) gives 137 and cannot be taken for
    // the exit status 0 that means success.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// ---- key pair

int crypter_keys_loaded() { return g_public.empty() ? 0 : 1; }
// The reference is to the module's own key, so its contents change when keys are loaded, made or
// reset. It is empty before that.
const crypter_secret& crypter_public_key() { return g_public; }
const crypter_secret& crypter_private_key() { return g_private; }

// The helper answers with two messages, the public key first. Both must arrive before the globals
// are replaced, so a failed run keeps the earlier pair.
int crypter_make_keys() {
    step("Generating public key\n");
    helper_run run;
    if (!crypter_pipe(&run.out)) return 0;
    run.pid = crypter_launch(CRYPTER_CLASS_ACNP, {"makekey"}, nullptr, &run.out);
    if (run.pid < 0) {
        say("failed to launch key generator\n");
        return 0;
    }
    crypter_secret pub, priv;
    if (!crypter_read_alloc(run.out.rd, &pub)) {
        say("failed to read public key\n");
        return 0;
    }
    if (!crypter_read_alloc(run.out.rd, &priv)) {
        say("failed to read private key\n");
        return 0;
    }
    run.finish();
    // An empty public key would read as no pair loaded, so it is refused here. An empty private
    // key is accepted.
    if (pub.empty()) {
        say("failed to read public key\n");
        return 0;
    }
    g_public = std::move(pub);
    g_private = std::move(priv);
    return 1;
}

int crypter_load_keys() {
    // Sources are tried in order: the user's file, the default file, then a new pair. A file that
    // exists but cannot be used falls through to the next source.
    if (const char* home = Path_GetHome("")) {
        const char* user = Path_AddName(home, ".vrkpks");
        if (user != nullptr && file_exists(user)) {
            step("Reading user's key\n");
            const std::string path = user;
            if (crypter_read_key_file(path.c_str())) return crypter_keys_loaded();
        }
    }
    const std::string fallback = home_path("\\etc\\vrkpks");
    // Without a home, home_path returns the bare relative part, which must not be taken for the
    // default key file.
    if (prod_GetHome() != nullptr && file_exists(fallback)) {
        step("Reading default key\n");
        if (crypter_read_key_file(fallback.c_str())) return crypter_keys_loaded();
    }
    // A pair made here lives only in memory; crypter_save_key_file has to be called to keep it.
    crypter_make_keys();
    return crypter_keys_loaded();
}

int crypter_read_key_file(const char* path) {
    struct stat st{};
    if (path == nullptr || host_stat(path, &st) != 0) {
        say("%s: %s\n", path != nullptr ? path : "", std::strerror(errno));
        return 0;
    }
    // Ten bytes are the two lengths, so the smallest file accepted has 12 bytes, two of them key
    // data.
    if (st.st_size <= 11) {
        say("File too small\n");
        return 0;
    }
    // Two lengths of five digits cannot state more.
    if (st.st_size > kKeyHeader + 2 * CRYPTER_MAX_MESSAGE) {
        say("Invalid data\n");
        return 0;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    crypter_secret block;
    block.resize(size);
    const int fd = host_open(path, O_RDONLY);
    const ssize_t got = fd >= 0 ? host_fd_read_exact(fd, block.data(), size, -1) : -1;
    host_fd_close(fd);
    if (got != static_cast<ssize_t>(size)) {
        say("Read wrong number of values\n");
        return 0;
    }
    // XOR with the same mask undoes what crypter_save_key_file did. The digit check below then
    // also rejects files that were not written this way.
    for (size_t i = 0; i < size; ++i) block.data()[i] ^= kKeyFileMask;
    const char* text = reinterpret_cast<const char*>(block.data());
    if (!all_digits(text, kKeyHeader)) {
        say("Invalid data\n");
        return 0;
    }
    unsigned pub_len = 0, priv_len = 0;
    for (int i = 0; i < 5; ++i) pub_len = pub_len * 10 + static_cast<unsigned>(text[i] - '0');
    for (int i = 5; i < 10; ++i) priv_len = priv_len * 10 + static_cast<unsigned>(text[i] - '0');
    // The stated lengths must account for the whole file: 0016200635 means 162 public and 635
    // private bytes, so the size must be 807. The globals are set only after this, so a bad file
    // leaves a loaded pair alone.
    if (pub_len == 0 || kKeyHeader + pub_len + priv_len != size) {
        say("Invalid data\n");
        return 0;
    }
    g_public.assign(block.data() + kKeyHeader, pub_len);
    g_private.assign(block.data() + kKeyHeader + pub_len, priv_len);
    return 1;
}

int crypter_save_key_file(const char* path) {
    if (!crypter_keys_loaded() && !crypter_make_keys()) return 0;
    const size_t pub_len = g_public.size(), priv_len = g_private.size();
    crypter_secret block;
    // The extra byte is for the terminator that snprintf puts after the ten digits. The public key
    // then overwrites that terminator, and the spare byte at the end is cut off before masking.
    block.resize(kKeyHeader + pub_len + priv_len + 1);
    std::snprintf(reinterpret_cast<char*>(block.data()), kKeyHeader + 1, "%05u%05u", static_cast<unsigned>(pub_len),
                  static_cast<unsigned>(priv_len));
    std::memcpy(block.data() + kKeyHeader, g_public.data(), pub_len);
    if (priv_len > 0) std::memcpy(block.data() + kKeyHeader + pub_len, g_private.data(), priv_len);
    block.resize(kKeyHeader + pub_len + priv_len);
    for (size_t i = 0; i < block.size(); ++i) block.data()[i] ^= kKeyFileMask;
    // Only the owner may read a key file, also one that was there before.
    const int fd = path != nullptr ? host_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
    if (fd < 0) {
        say("Failed to create file: %s\n", std::strerror(errno));
        return 0;
    }
    // The mode given to the open counts only when the file is created; an existing file would keep
    // its old permissions.
    host_chmod(path, 0600);
    const ssize_t wrote = host_fd_write_all(fd, block.data(), block.size(), -1);
    host_fd_close(fd);
    return wrote == static_cast<ssize_t>(block.size()) ? 1 : 0;
}

// ---- password exchange

int crypter_nonce_cmp(const unsigned char* a, const unsigned char* b) {
    // Bytes are compared unsigned from the first on, with -1, 0 or 1 as the result.
    for (int i = 0; i < kNonceSize; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

int crypter_send_password(int sock, const char* password) {
    // Sending side of the exchange: our public key goes out, the nonce and the peer's key come
    // back, the helper encrypts the nonce with the password, and the result is sent on.
    // crypter_receive_password is the counterpart, and the order of messages on the socket must
    // match on both sides.
    if (!crypter_keys_loaded() && !crypter_load_keys()) return 0;
    const int pw_len = text_length(password);
    // Nonce and password share one message, so the password has four bytes less than the buffer.
    if (pw_len > CRYPTER_BUFSIZE - kNonceSize) {
        say("password is too long\n");
        return 0;
    }
    helper_run run;
    // The helper is started before anything is sent, so a failed launch leaves the socket
    // untouched.
    if (!run.start(CRYPTER_CLASS_ACNP, "encrypt", true, true)) return 0;

    step("attempting to send our key\n");
    if (!esd_send(sock, ESD_TAG_WEBUIE, reinterpret_cast<const char*>(g_public.data()),
                  static_cast<int>(g_public.size()))) {
        return 0;
    }
    step("attempting to read esd's key\n");
    crypter_secret peer;
    peer.resize(CRYPTER_BUFSIZE + 1);
    int peer_len = 0;
    if (!esd_recv_payload(sock, reinterpret_cast<char*>(peer.data()), CRYPTER_BUFSIZE + 1, &peer_len,
                          "unable to read key")) {
        return 0;
    }
    // Four bytes of nonce, then the key.
    if (peer_len <= kNonceSize) {
        say("[%ld] the peer's key message is too short (%d bytes)\n", pid_now(), peer_len);
        return 0;
    }
    step("attempting to send our key to decryptor\n");
    // The helper takes its input by position: public key, private key, the other side's key, then
    // the text to work on.
    if (!crypter_write(run.in.wr, g_public.data(), static_cast<int>(g_public.size()))) {
        say("attempt to write public key to decrypter failed\n");
        return 0;
    }
    if (!crypter_write(run.in.wr, g_private.data(), static_cast<int>(g_private.size()))) {
        say("attempt to write private key to decrypter failed\n");
        return 0;
    }
    step("attempting to set ESD key in decrypter\n");
    if (!crypter_write(run.in.wr, peer.data() + kNonceSize, peer_len - kNonceSize)) {
        say("attempt to write client key to decrypter failed\n");
        return 0;
    }
    step("attempting to encrypt password\n");
    crypter_secret plain;
    plain.resize(CRYPTER_BUFSIZE);
    // The receiver's nonce goes in front of the password. An encrypted message recorded from an
    // earlier exchange carries another nonce and fails the comparison there.
    std::memcpy(plain.data(), peer.data(), kNonceSize);
    if (pw_len > 0) std::memcpy(plain.data() + kNonceSize, password, static_cast<size_t>(pw_len));
    const int wrote = crypter_write(run.in.wr, plain.data(), kNonceSize + pw_len);
    // Wiped before the result is looked at, so that the failure path does not keep the password
    // either.
    plain.clear();
    if (!wrote) {
        say("attempt to write password to encrypter failed\n");
        return 0;
    }
    step("attempting to read encrypted password\n");
    crypter_secret sealed;
    if (!crypter_read_alloc(run.out.rd, &sealed)) {
        say("attempt to read encrypted password failed\n");
        return 0;
    }
    step("attempting to send the encrypted password\n");
    const int sent = esd_send(sock, ESD_TAG_WEBUIE, reinterpret_cast<const char*>(sealed.data()),
                              static_cast<int>(sealed.size()));
    run.finish();
    return sent;
}

int crypter_receive_password(int sock, char* buffer, int size) {
    if (buffer == nullptr || size < 1) return 0;
    if (!crypter_keys_loaded() && !crypter_load_keys()) return 0;
    const long me = pid_now();
    unsigned char nonce[kNonceSize];
    if (host_random_bytes(nonce, sizeof nonce) != 0) {
        say("[%ld] unable to make a nonce (%d)\n", me, errno);
        return 0;
    }
    helper_run run;
    if (!run.start(CRYPTER_CLASS_ACNP, "decrypt", true, true)) return 0;
    // An earlier failed write may have left the flag set, and helper_failed would then report a
    // broken pipe that did not happen in this exchange.
    g_broken_pipe = false;
    // A helper that went away: what it still said explains why.
    auto helper_failed = [&](const char* line) {
        if (g_broken_pipe) {
            say("[%ld] Broken pipe!\n", me);
            drain_helper(run.out.rd);
        }
        // The line is used as a format, so each text passed in must contain exactly one %ld for
        // the process id.
        say(line, me);
        return 0;
    };

    step("[%ld] attempting to read client's key\n", me);
    crypter_secret client;
    client.resize(CRYPTER_BUFSIZE + 1);
    int client_len = 0;
    if (!esd_recv_payload(sock, reinterpret_cast<char*>(client.data()), CRYPTER_BUFSIZE + 1, &client_len,
                          "unable to read key")) {
        return 0;
    }
    if (client_len < kNonceSize) {
        say("[%ld] the client's key message is too short (%d bytes)\n", me, client_len);
        return 0;
    }
    step("[%ld] attempting to send our key\n", me);
    // Built with an explicit length, since the random bytes may include zeros that would end a C
    // string early.
    std::string ours(reinterpret_cast<const char*>(nonce), kNonceSize);
    ours.append(reinterpret_cast<const char*>(g_public.data()), g_public.size());
    if (!esd_send(sock, ESD_TAG_WEBUIE, ours.data(), static_cast<int>(ours.size()))) return 0;

    step("[%ld] attempting to send our key to decryptor\n", me);
    if (!crypter_write(run.in.wr, g_public.data(), static_cast<int>(g_public.size()))) {
        return helper_failed("[%ld] attempt to write public key to decrypter failed\n");
    }
    if (!crypter_write(run.in.wr, g_private.data(), static_cast<int>(g_private.size()))) {
        return helper_failed("[%ld] attempt to write private key to decrypter failed\n");
    }
    step("[%ld] attempting to set client key in decrypter\n", me);
    // The client's message is the key alone and is passed on whole, unlike our own message, which
    // has the nonce in front.
    if (!crypter_write(run.in.wr, client.data(), client_len)) {
        return helper_failed("[%ld] attempt to write client key to decrypter failed\n");
    }
    step("[%ld] attempting to read encrypted password from client\n", me);
    crypter_secret sealed;
    sealed.resize(CRYPTER_BUFSIZE + 1);
    int sealed_len = 0;
    if (!esd_recv_payload(sock, reinterpret_cast<char*>(sealed.data()), CRYPTER_BUFSIZE + 1, &sealed_len,
                          "unable to read pw")) {
        return 0;
    }
    step("[%ld] attempting to decrypt password\n", me);
    if (!crypter_write(run.in.wr, sealed.data(), sealed_len)) {
        return helper_failed("[%ld] attempt to write encrypted password to decrypter failed\n");
    }
    step("[%ld] attempting to read decrypted password\n", me);
    crypter_secret plain;
    if (!crypter_read_alloc(run.out.rd, &plain)) {
        return helper_failed("[%ld] attempt to read decrypted password failed\n");
    }
    const int plain_len = static_cast<int>(plain.size());
    if (plain_len < kNonceSize) {
        say("[%ld] the decrypted password is too short (%d bytes)\n", me, plain_len);
        return 0;
    }
    // The terminator needs a byte too. With size 16, a decrypted message of 19 bytes fits as 15
    // characters, while one of 20 is refused.
    if (plain_len - kNonceSize >= size) {
        say("[%ld] password is too long\n", me);
        return 0;
    }
    // The nonce is checked before anything is copied, so the caller's buffer stays unchanged when
    // the exchange fails.
    if (crypter_nonce_cmp(plain.data(), nonce) != 0) {
        say("[%ld] the returned nonce did not match\n", me);
        return 0;
    }
    std::memcpy(buffer, plain.data() + kNonceSize, static_cast<size_t>(plain_len - kNonceSize));
    buffer[plain_len - kNonceSize] = '\0';
    return 1;
}

// ---- credentials file

int crypter_write_rcfile(const char* host, const char* password) {
    helper_run run;
    // No output pipe is made, as this helper answers through its exit status alone.
    if (!run.start(CRYPTER_CLASS_RCFILE, "vrkrc_write", true, false)) return 0;
    if (!crypter_write(run.in.wr, host, text_length(host))) {
        say("attempt to write host to crypter failed\n");
        return 0;
    }
    if (!crypter_write(run.in.wr, password, text_length(password))) {
        say("attempt to write password to crypter failed\n");
        return 0;
    }
    // The helper writes the file once its input ends; what it answers by its exit status counts.
    return run.finish() == 0 ? 1 : 0;
}

int crypter_read_rcfile(const char* host, char* buffer) {
    if (buffer == nullptr) return 0;
    buffer[0] = '\0';
    // The lines of a failed exchange are the verbose flag's (the debug level), as the step lines are.
    helper_run run;
    if (!run.start(CRYPTER_CLASS_RCFILE, "vrkrc_read", true, true)) return 0;
    if (!crypter_write(run.in.wr, host, text_length(host))) {
        step("attempt to write host to crypter failed\n");
        return 0;
    }
    // An empty password message keeps the same two-message form, host and then password, that the
    // write command uses.
    if (!crypter_write(run.in.wr, "", 0)) {
        step("attempt to write password to crypter failed\n");
        return 0;
    }
    step("attempting to read decrypted password\n");
    int length = kRcPasswordMax;
    if (!crypter_read(run.out.rd, buffer, &length)) {
        // A read that broke off may have left part of a password in the buffer, so all the room
        // offered to it is wiped, not just the first byte.
        crypter_wipe(buffer, kRcPasswordMax);
        buffer[0] = '\0';
        step("attempt to read decrypted password failed\n");
        return 0;
    }
    buffer[length] = '\0';
    return 1;
}

// ---- signed messages

void crypter_mac_transform(unsigned char* bytes, int length) {
    if (bytes == nullptr || length < 1) return;
    // The bytes are reversed in place before the key byte is picked, so the key comes from the
    // reversed order. "aB3" becomes "3Ba", its key is the B at index 1, and the result is "qB#".
    for (int i = 0, j = length - 1; i < j; ++i, --j) {
        const unsigned char t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
    // The index is inside the array for every length from 1 up: length 1 gives 0, length 3 gives
    // 1.
    const unsigned char k = bytes[length / 3];
    for (int i = 0; i < length; ++i) {
        const unsigned char x = static_cast<unsigned char>(bytes[i] ^ k);
        // Results below 32 are dropped and the byte stays as it was, so the XOR brings in no
        // control character or terminator. The key byte itself gives 0 and is kept for this
        // reason.
        if (x >= 32) bytes[i] = x;
    }
}

int crypter_mac_compute(const char* first, const char* second, char* buffer, int size) {
    // The size includes the terminator. The reply is transformed in place afterwards, whereas
    // crypter_mac_verify returns its reply as it came.
    const int length = mac_call(0, first, second, nullptr, buffer, size);
    if (length < 0) return 0;
    // An empty reply has no byte to take the key from.
    if (length == 0) {
        say("attempt to read encrypted message failed (empty reply)\n");
        return 0;
    }
    crypter_mac_transform(reinterpret_cast<unsigned char*>(buffer), length);
    return 1;
}

int crypter_mac_verify(const char* first, const char* second, char* buffer, int size, unsigned long number) {
    // A result of 1 says that the helper replied, even with an empty text. What it replied is in
    // the buffer for the caller to judge.
    return mac_call(1, first, second, &number, buffer, size) < 0 ? 0 : 1;
}

namespace testhooks {
pid_t crypter_mac_pid(int which) { return which == 0 || which == 1 ? g_mac[which].pid : -1; }

void crypter_reset() {
    // The helpers are killed as well, so the next signing call starts a new one with the debug
    // level set by then.
    mac_discard(g_mac[0]);
    mac_discard(g_mac[1]);
    g_public.clear();
    g_private.clear();
    crypter_set_debug(0);
    g_deadline_ms = 30 * 1000;
    g_broken_pipe = false;
}
}  // namespace testhooks
