// Remote commands on UNIX hosts.
//
// Both login protocols are spoken here directly: the remote-execution service takes
// "<stderr port>\0<user>\0<password>\0<command>\0" and the remote-shell service
// "<stderr port>\0<local user>\0<remote user>\0<command>\0" from a privileged local port; each
// answers one zero byte on success. No separate error stream is asked for.
#include "platform/netapi.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <strings.h>
#include <unistd.h>

#include "host/hostnet.h"
#include "host/hostpath.h"
#include "host/hostsys.h"
#include "platform/crypt.h"
#include "platform/env.h"

namespace {

// The newline does double duty: it ends the command line sent to the shell, and it is the newline
// echo prints, so it is matched as part of the answer.
constexpr char kDelimiter[] = "!Net@API#delim$\n";
constexpr char kEcho[] = "/bin/echo";
constexpr char kStatusDir[] = "/tmp/.Net.";
constexpr int kDefaultTimeoutMs = 60000;
// Banners and prompts before the delimiter are discarded, but not without end.
constexpr std::size_t kMaxDiscard = 65536;
// A quoted environment value that reaches this length is not passed.
constexpr std::size_t kMaxQuotedValue = 1022;
constexpr std::size_t kMaxShells = 10;
constexpr std::size_t kMaxPasswords = 10;
constexpr std::size_t kMaxNetrcWord = 1024;

struct ShellRow {
    const char* system;  // null ends the table
    const char* release;
    const char* shell;
};
// The first row that fits is taken. The last row has no system to compare, yet its shell is used:
// it is the default for hosts that no earlier row fits.
const ShellRow kShellTable[] = {
    {"HP-UX", "B.10.00", "/usr/old/bin/sh"},
    {nullptr, nullptr, "/bin/sh"},
};

struct ShellEntry {
    std::string host;
    std::string shell;
};

int g_timeout_ms = kDefaultTimeoutMs;
// Keyed by host name alone; user and port play no part in a lookup. Pointers handed out by
// Net_GetShell point into these entries, so they must be copied before the list changes.
std::vector<ShellEntry> g_shells;
// Encoded texts from strdup, owned by this list and released by Net_ClearPasswords.
std::vector<char*> g_passwords;
Net_ScrambleFn g_encoder = nullptr;
Net_ScrambleFn g_decoder = nullptr;

// Compares the text, not the address, because Net_Execute and Net_Job carry the marker on as a
// copy.
bool is_no_password(const char* password) {
    return password == nullptr || strcmp(password, NET_NO_PASSWORD) == 0;
}

std::string with_zero(const std::string& text) {
    std::string out = text;
    out.push_back('\0');
    return out;
}

bool send_text(int sock, const std::string& bytes) { return host_send_all(sock, bytes.data(), bytes.size()) == 1; }

// Closing may change errno, and the caller should see why the step before it failed.
void close_keep_errno(int sock) {
    const int saved = errno;
    host_close_socket(sock);
    errno = saved;
}

// Connects and logs in; the socket, on which the command now runs, or -1.
int login(const std::string& host, unsigned short port, bool remote_shell, const std::string& user,
          const std::string& password, const std::string& command) {
    const int sock = host_tcp_connect(host.c_str(), port, remote_shell, g_timeout_ms);
    if (sock < 0) return -1;
    // The first zero byte is an empty port field, which asks for no error stream. It needs the
    // counted constructor, since a plain "\0" literal would give an empty string.
    std::string request(1, '\0');
    request += with_zero(user);
    // The remote-shell service expects a local and a remote user at this point, and both get the
    // same name; the remote-execution service expects the password instead.
    request += with_zero(remote_shell ? user : password);
    request += with_zero(command);
    char answer = 1;
    // A refusal is a byte other than zero. The text that may follow it is not read.
    if (!send_text(sock, request) || host_recv(sock, &answer, 1, g_timeout_ms) != 1 || answer != '\0') {
        close_keep_errno(sock);
        return -1;
    }
    return sock;
}

// Has the shell echo the delimiter line and discards everything up to and including it.
bool synchronise(int sock) {
    const std::string line = std::string(kEcho) + " " + kDelimiter;
    if (!send_text(sock, with_zero(line))) return false;
    const std::size_t length = strlen(kDelimiter);
    std::size_t matched = 0;
    for (std::size_t seen = 0; matched < length; ++seen) {
        char c;
        // One byte at a time, so that nothing behind the delimiter is taken from the stream: what
        // follows belongs to the caller. The delimiter has to be complete within the first
        // kMaxDiscard bytes.
        if (seen >= kMaxDiscard || host_recv(sock, &c, 1, g_timeout_ms) != 1) return false;
        if (c == kDelimiter[matched]) {
            ++matched;
        } else {
            // The byte may itself start the delimiter ("!!Net@...").
            matched = c == kDelimiter[0] ? 1 : 0;
        }
    }
    return true;
}

// This machine's name as the status files carry it: the canonical name, else the plain host name.
// Only name characters are accepted, as the name becomes part of a shell command.
std::string status_host() {
    std::string name;
    const char* canonical = Net_GetCanonicalHost(nullptr);
    if (canonical != nullptr) {
        name = canonical;
    } else if (!host_local_name(name)) {
        return std::string();
    }
    if (name.empty() || name.size() > NET_MAX_NAME) return std::string();
    // Net_Execute and Net_GetExitStatus each work out this name anew, and both must get the same
    // result to mean the same status file.
    for (char c : name) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return std::string();
    }
    return name;
}

// Process 1234 with start time 1700000000 gives "/tmp/.Net.<local>.1234.1700000000". As the
// process id is part of it, the exit status has to be fetched by the process that started the job.
std::string status_file(const std::string& local, long start) {
    // The file name keeps the 32-bit forms of the process id and the time.
    char tail[48];
    snprintf(tail, sizeof tail, ".%d.%d", static_cast<int>(getpid()),
             static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(start))));
    return std::string(kStatusDir) + local + tail;
}

// The name goes to the shell unquoted, on both sides of the export line, so anything but letters,
// digits and underscores would be read as shell syntax.
bool is_name(const std::string& name) {
    if (name.empty() || isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

bool is_excluded(const std::string& name, const char* const* exclusions) {
    if (exclusions == nullptr) return false;
    for (const char* const* e = exclusions; *e != nullptr; ++e) {
        if (name == *e) return true;
    }
    return false;
}

// Sends one NAME=value text as an exported shell variable whose value the remote shell takes
// literally. False only when the send fails.
bool send_export(int sock, const char* text, const char* const* exclusions) {
    const char* eq = strchr(text, '=');
    if (eq == nullptr) return send_text(sock, with_zero("\n"));
    const std::string name(text, eq);
    // A skipped variable counts as success, so that the caller's loop goes on with the next one.
    if (is_excluded(name, exclusions) || !is_name(name)) return true;
    std::string quoted = "\"";
    for (const char* p = eq + 1; *p != '\0'; ++p) {
        // These four characters keep a meaning inside double quotes. A=x$y is sent as
        // A="x\$y";export A.
        if (*p == '"' || *p == '\\' || *p == '$' || *p == '`') quoted += '\\';
        quoted += *p;
    }
    quoted += '"';
    if (quoted.size() >= kMaxQuotedValue) return true;
    return send_text(sock, with_zero(name + "=" + quoted + ";export " + name + "\n"));
}

// A word for the remote shell, in single quotes.
std::string shell_quote(const char* word) {
    std::string out = "'";
    for (const char* p = word; *p != '\0'; ++p) {
        if (*p == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added and the quoting reopened: a'b becomes 'a'\''b'.
            out += "'\\''";
        } else {
            out += *p;
        }
    }
    out += '\'';
    return out;
}

// Reads until the end of the stream or until `limit` bytes arrived: the count, or -1.
long read_all(int sock, char* buffer, std::size_t limit, int timeout_ms) {
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = host_recv(sock, buffer + got, limit - got, timeout_ms);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long>(got);
}

bool fits_name(const char* text) { return strlen(text) <= NET_MAX_NAME; }

// The password is wiped with explicit_bzero because a plain memset right before free may be
// optimised away. The socket is not closed here; callers do that first.
void free_job(Net_Job* job) {
    explicit_bzero(job->password, sizeof job->password);
    free(job);
}

}  // namespace

// The two login services have fixed ports, and just "turbo" is looked up on this machine. 0 stands
// for no port, with errno set to ENOENT.
int Net_GetPort(const char* service, const char* protocol) {
    if (service != nullptr && protocol != nullptr && strcmp(protocol, "tcp") == 0) {
        if (strcmp(service, "exec") == 0) return 512;
        if (strcmp(service, "shell") == 0) return 514;
        if (strcmp(service, "turbo") == 0) return host_service_port("turbo", "tcp");
    }
    errno = ENOENT;
    return 0;
}

// A null `shell` means an interactive shell: Net_GetShell picks it and synchronise clears its
// greeting. A given text runs as it is and its output starts at the first byte. A null password,
// or the no-password marker, selects the remote-shell service.
int Net_Open(const char* host, const char* user, const char* password, unsigned short port, const char* shell) {
    // The stored-passwords marker is recognised by its address and refused, because a login needs
    // one definite password; Net_FindPassword is what tries the stored ones.
    if (host == nullptr || user == nullptr || password == NET_STORED_PASSWORDS) {
        errno = EINVAL;
        return -1;
    }
    // Copies first: the arguments may be buffers that the lookups below overwrite.
    const std::string host_s = host;
    const std::string user_s = user;
    const bool remote_shell = is_no_password(password);
    const std::string password_s = remote_shell ? std::string() : std::string(password);
    std::string shell_s;
    const bool synchronised = shell == nullptr;
    if (shell == nullptr) {
        // This leads back into Net_Open through Net_RunCommand, but with a command in place of
        // null, so the recursion ends there.
        const char* found = Net_GetShell(host_s.c_str(), user_s.c_str(), password, port);
        // An unsuccessful probe is not fatal: the login below is still tried with the usual shell.
        shell_s = found != nullptr ? found : "/bin/sh";
    } else {
        shell_s = shell;
    }
    if (port == NET_DEFAULT_PORT) {
        port = static_cast<unsigned short>(Net_GetPort(remote_shell ? "shell" : "exec", "tcp"));
    }
    if (port == 0) {
        errno = EINVAL;
        return -1;
    }
    const int sock = login(host_s, port, remote_shell, user_s, password_s, shell_s);
    if (sock < 0) return -1;
    if (synchronised && !synchronise(sock)) {
        close_keep_errno(sock);
        return -1;
    }
    return sock;
}

int Net_Close(int sock) { return host_close_socket(sock); }

int Net_OpenCommand(const char* host, const char* user, const char* password, unsigned short port,
                    const char* command) {
    // Net_Open would take null as a request for an interactive shell.
    if (command == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return Net_Open(host, user, password, port, command);
}

// Returns 1 when the output was read and the connection closed properly; the command's own exit
// status is not examined. Output beyond size - 1 bytes is dropped.
int Net_RunCommand(const char* host, const char* user, const char* password, unsigned short port,
                   const char* command, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        errno = EINVAL;
        return 0;
    }
    const int sock = Net_OpenCommand(host, user, password, port, command);
    if (sock < 0) return 0;
    // Reading goes to a local copy, so the caller's buffer keeps its content when the connection
    // or the read fails.
    std::string out(size - 1, '\0');
    const long got = read_all(sock, out.data(), size - 1, g_timeout_ms);
    if (got < 0) {
        close_keep_errno(sock);
        return 0;
    }
    out.resize(static_cast<std::size_t>(got));
    // One final newline is removed, so "HP-UX\n" arrives as "HP-UX" and Net_GetShell can compare
    // it directly.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    memcpy(buffer, out.c_str(), out.size() + 1);
    return host_close_socket(sock) == 0 ? 1 : 0;
}

int Net_GetRemoteSystem(const char* host, const char* user, const char* password, unsigned short port,
                        char* buffer, std::size_t size) {
    return Net_RunCommand(host, user, password, port, "/bin/uname -s", buffer, size);
}

int Net_GetRemoteRelease(const char* host, const char* user, const char* password, unsigned short port,
                         char* buffer, std::size_t size) {
    return Net_RunCommand(host, user, password, port, "/bin/uname -r", buffer, size);
}

// A host not yet known costs two logins, one for the system name and one for the release. Failures
// are not remembered, so the next call probes again.
const char* Net_GetShell(const char* host, const char* user, const char* password, unsigned short port) {
    if (host == nullptr || !fits_name(host)) return nullptr;
    const std::string host_s = host;
    for (const ShellEntry& e : g_shells) {
        if (e.host == host_s) return e.shell.c_str();
    }
    char system[512];
    char release[512];
    if (!Net_GetRemoteSystem(host_s.c_str(), user, password, port, system, sizeof system) ||
        !Net_GetRemoteRelease(host_s.c_str(), user, password, port, release, sizeof release)) {
        return nullptr;
    }
    const ShellRow* row = kShellTable;
    for (; row->system != nullptr; ++row) {
        // Releases are compared as text, byte by byte: "B.11.00" reaches "B.10.00", "A.09.05" does
        // not and falls through to the default row.
        if (strcmp(system, row->system) == 0 && strcmp(release, row->release) >= 0) break;
    }
    ShellEntry entry{host_s, row->shell};
    if (g_shells.size() < kMaxShells) {
        g_shells.push_back(std::move(entry));
        return g_shells.back().shell.c_str();
    }
    // With the table full, the last entry is replaced and the first nine stay.
    g_shells[kMaxShells - 1] = std::move(entry);
    return g_shells[kMaxShells - 1].shell.c_str();
}

// The empty command avoids the shell probe and the delimiter exchange, so the service's accepting
// answer alone decides.
int Net_TestLogin(const char* host, const char* user, const char* password, unsigned short port) {
    if (password == nullptr || password == NET_STORED_PASSWORDS) return 0;
    const int sock = Net_Open(host, user, password, port, "");
    if (sock < 0) return 0;
    host_close_socket(sock);
    return 1;
}

// The result lies in a static buffer that the next call overwrites. The argument may be that very
// buffer, because its text is copied before the buffer is written.
const char* Net_GetCanonicalHost(const char* host) {
    static char buffer[NET_MAX_NAME + 1];
    std::string name;
    if (host == nullptr || strcmp(host, "localhost") == 0) {
        if (!host_local_name(name) || name.size() > NET_MAX_NAME) return nullptr;
    } else {
        name = host;
    }
    std::string canonical;
    if (!host_canonical_name(name.c_str(), canonical) && !host_address_name(name.c_str(), canonical)) {
        return nullptr;
    }
    if (canonical.size() > NET_MAX_NAME) {
        errno = E2BIG;
        return nullptr;
    }
    memcpy(buffer, canonical.c_str(), canonical.size() + 1);
    return buffer;
}

// An empty or null `user` means the current one: the login name, else the name from
// host_user_name. The text can still be empty when neither is known, which is why callers test its
// first character.
const char* Net_GetUserName(const char* user) {
    static char buffer[NET_MAX_NAME + 1];
    std::string name;
    if (user != nullptr && *user != '\0') {
        name = user;
    } else if (!host_login_name(name)) {
        host_user_name(name);
    }
    if (name.size() > NET_MAX_NAME) {
        errno = E2BIG;
        return nullptr;
    }
    memcpy(buffer, name.c_str(), name.size() + 1);
    return buffer;
}

// Tries the given password first, then the stored ones in the order they were added. The result
// may be the caller's own pointer, the no-password marker or the decoder's buffer, so it has to be
// copied before the next decode.
const char* Net_FindPassword(const char* host, const char* user, const char* password, unsigned short port) {
    const char* canonical = Net_GetCanonicalHost(host);
    if (canonical == nullptr || *canonical == '\0') return nullptr;
    const std::string host_s = canonical;
    const char* name = Net_GetUserName(user);
    if (name == nullptr || *name == '\0') return nullptr;
    const std::string user_s = name;
    // Returned without a trial login; a refusal shows up when the connection is opened.
    if (password == nullptr) return NET_NO_PASSWORD;
    if (password != NET_STORED_PASSWORDS && Net_TestLogin(host_s.c_str(), user_s.c_str(), password, port)) {
        return password;
    }
    for (const char* encoded : g_passwords) {
        const char* plain = Net_Decode(encoded);
        if (plain != nullptr && Net_TestLogin(host_s.c_str(), user_s.c_str(), plain, port)) return plain;
    }
    return nullptr;
}

int Net_CheckHost(const char* host) { return Net_GetCanonicalHost(host) != nullptr ? 1 : 0; }

// Settles just whether a host name and a user name can be determined; the remote host is not asked
// whether the user exists.
int Net_CheckUser(const char* host, const char* user) {
    if (Net_GetCanonicalHost(host) == nullptr) return 0;
    const char* name = Net_GetUserName(user);
    return name != nullptr && *name != '\0' ? 1 : 0;
}

int Net_CheckLogin(const char* host, const char* user, const char* password, unsigned short port) {
    return Net_FindPassword(host, user, password, port) != nullptr ? 1 : 0;
}

// Logs in, exports the variables, sends the command and then a line that writes its exit status to
// a file on the remote host. It returns without waiting: Net_Read fetches the output from the
// socket, Net_GetExitStatus collects the status and releases the job.
int Net_Execute(Net_Job** job, const char* host, const char* user, const char* password, unsigned short port,
                const char* command, const char* const* environment, const char* const* exclusions) {
    if (job == nullptr || command == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const char* canonical = Net_GetCanonicalHost(host);
    if (canonical == nullptr) return 0;
    // Copied at once, as Net_FindPassword below resolves host and user again and reuses the static
    // buffers.
    const std::string host_s = canonical;
    const char* name = Net_GetUserName(user);
    if (name == nullptr || *name == '\0') return 0;
    const std::string user_s = name;
    const char* found = Net_FindPassword(host_s.c_str(), user_s.c_str(), password, port);
    if (found == nullptr) return 0;
    const std::string password_s = found;
    if (password_s.size() > NET_MAX_NAME) {
        errno = E2BIG;
        return 0;
    }
    // Worked out before the login, so that a machine without a usable name fails before anything
    // runs remotely.
    const std::string local = status_host();
    if (local.empty()) return 0;

    const long start = static_cast<long>(time(nullptr));
    const int sock = Net_Open(host_s.c_str(), user_s.c_str(), password_s.c_str(), port, nullptr);
    if (sock < 0) return 0;
    bool ok = true;
    if (environment == NET_PROCESS_ENVIRONMENT) {
        for (const char* e = Env_GetFirst(); ok && e != nullptr; e = Env_GetNext()) {
            ok = send_export(sock, e, exclusions);
        }
    } else if (environment != nullptr) {
        for (const char* const* e = environment; ok && *e != nullptr; ++e) ok = send_export(sock, *e, exclusions);
    }
    ok = ok && send_text(sock, with_zero(command));
    // The leading newline ends the command, and $? must be read straight after it: another command
    // in between would replace the status.
    ok = ok && send_text(sock, with_zero("\n" + std::string(kEcho) + " $? > " + status_file(local, start)));
    ok = ok && send_text(sock, with_zero("\nexit\n"));
    if (!ok) {
        close_keep_errno(sock);
        return 0;
    }
    auto* made = static_cast<Net_Job*>(calloc(1, sizeof(Net_Job)));
    if (made == nullptr) {
        host_close_socket(sock);
        errno = ENOMEM;
        return 0;
    }
    // Host and user are bounded by the functions that delivered them and the password by the check
    // above, so none is longer than NET_MAX_NAME.
    memcpy(made->host, host_s.c_str(), host_s.size() + 1);
    memcpy(made->user, user_s.c_str(), user_s.size() + 1);
    memcpy(made->password, password_s.c_str(), password_s.size() + 1);
    made->port = port;
    made->start = start;
    made->sock = sock;
    *job = made;
    return 1;
}

// Returns the number of bytes, 0 at the end of the output or -1. The size must leave room for one
// byte and the zero, or an empty result could not be told from the end.
int Net_Read(Net_Job* job, char* buffer, std::size_t size) {
    if (job == nullptr || buffer == nullptr || size < 2) {
        errno = EINVAL;
        return -1;
    }
    // The count is returned as an int, so one read is held to what an int can carry.
    const std::size_t room = size - 1 > 0x7FFFFFFF ? 0x7FFFFFFF : size - 1;
    const ssize_t got = host_recv(job->sock, buffer, room, -1);
    if (got < 0) return -1;
    buffer[got] = '\0';
    return static_cast<int>(got);
}

// Collects the status over a second login with the data kept in the job. On success the job is
// closed, freed and set to null; on failure it stays with the caller, who still has to close and
// free it.
int Net_GetExitStatus(Net_Job** job) {
    if (job == nullptr || *job == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Net_Job* j = *job;
    // The command's end closes its connection; the status file exists from then on.
    char drain[255];
    // Output not yet fetched with Net_Read is thrown away here.
    while (host_recv(j->sock, drain, sizeof drain, -1) > 0) {
    }
    const std::string local = status_host();
    if (local.empty()) return -1;
    const std::string file = status_file(local, j->start);
    const std::string script = "/bin/cat " + file + "\n/bin/rm -rf " + file + "\nexit\n";
    const int sock = Net_Open(j->host, j->user, j->password, j->port, nullptr);
    if (sock < 0) return -1;
    char answer[256];
    long got = -1;
    if (send_text(sock, script)) got = read_all(sock, answer, sizeof answer - 1, g_timeout_ms);
    host_close_socket(sock);
    if (got < 0) return -1;
    answer[got] = '\0';
    // Anything but a number (no status file, say) is a failure, not a status.
    char* end = nullptr;
    // Cleared first, because strtol reports an overflow only through errno.
    errno = 0;
    const long status = strtol(answer, &end, 10);
    // Negative numbers are refused, which keeps -1 free as the failure result. "0\n" passes as 0;
    // an error text from cat has no leading number and fails.
    if (end == answer || errno != 0 || status < 0 || status > 0x7FFFFFFF) {
        errno = ENOENT;
        return -1;
    }
    while (*end != '\0' && isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0') {
        errno = ENOENT;
        return -1;
    }
    host_close_socket(j->sock);
    free_job(j);
    *job = nullptr;
    return static_cast<int>(status);
}

int Net_IsRemoteDir(const char* host, const char* user, const char* password, unsigned short port,
                    const char* directory) {
    if (directory == nullptr) return 0;
    // The test command exits with 0 for a directory, so the job's exit status is the answer. A
    // failed login or a missing status gives 0 as well.
    const std::string command = "[ -d " + shell_quote(directory) + " ]";
    Net_Job* job = nullptr;
    if (!Net_Execute(&job, host, user, password, port, command.c_str(), nullptr, nullptr)) return 0;
    const int status = Net_GetExitStatus(&job);
    // A job still set here means that no status was obtained, and releasing it is up to this
    // function.
    if (job != nullptr) {
        host_close_socket(job->sock);
        free_job(job);
    }
    return status == 0 ? 1 : 0;
}

int Net_AddEncodedPassword(const char* encoded) {
    if (encoded == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (strlen(encoded) > NET_MAX_ENCODED) {
        errno = E2BIG;
        return 0;
    }
    if (g_passwords.size() >= kMaxPasswords) return 0;
    // A copy is needed because Net_AddPassword passes Net_Encode's static buffer, which the next
    // encoding overwrites.
    char* copy = strdup(encoded);
    if (copy == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    g_passwords.push_back(copy);
    return 1;
}

int Net_AddPassword(const char* plain) {
    const char* encoded = Net_Encode(plain);
    return encoded == nullptr ? 0 : Net_AddEncodedPassword(encoded);
}

// The text remains owned by the list and is valid until Net_ClearPasswords.
const char* Net_GetEncodedPassword(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= g_passwords.size()) return nullptr;
    return g_passwords[static_cast<std::size_t>(index)];
}

int Net_ClearPasswords() {
    for (char* p : g_passwords) free(p);
    g_passwords.clear();
    return 1;
}

// A replaced encoder gets the argument unchecked, null included, and its result is returned as it
// is.
const char* Net_Encode(const char* plain) {
    static char buffer[NET_MAX_ENCODED + 1];
    if (g_encoder != nullptr) return g_encoder(plain);
    if (plain == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const std::size_t n = strlen(plain);
    if (n > NET_MAX_PLAIN) {
        errno = E2BIG;
        return nullptr;
    }
    char letters[2 * (NET_MAX_PLAIN + 1) + 1] = {};
    // The terminating zero byte is scrambled too; an empty text stays empty.
    if (n > 0) crypt_letters_from_bytes(reinterpret_cast<const unsigned char*>(plain), n + 1, letters);
    // The whole zero-filled array is copied, so no letters of an earlier, longer text remain
    // behind the new one.
    memcpy(buffer, letters, sizeof letters);
    return buffer;
}

// Turns pairs of letters back into bytes until a zero byte or the end; an unpaired last letter is
// ignored. A replaced decoder bypasses the checks and the buffer below.
const char* Net_Decode(const char* encoded) {
    static char buffer[NET_MAX_ENCODED / 2 + 2];
    if (g_decoder != nullptr) return g_decoder(encoded);
    if (encoded == nullptr || *encoded == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    const std::size_t m = strlen(encoded);
    if (m > NET_MAX_ENCODED) {
        errno = E2BIG;
        return nullptr;
    }
    char plain[sizeof buffer] = {};
    for (std::size_t i = 0; 2 * i + 1 < m; ++i) {
        // The two letters are added, not or-ed as the crypter's pairs are: the same for the
        // letters Net_Encode writes, different for any others (a first letter past 'P').
        const unsigned k = static_cast<unsigned>(i % 8);
        const unsigned f = static_cast<unsigned char>(encoded[2 * i]);
        const unsigned s = static_cast<unsigned char>(encoded[2 * i + 1]);
        // The first letter carries the low four bits, the second the high four, counted from 'A';
        // 17 * k undoes a shift that repeats every eight bytes. "BE" at position 0 gives 1104 + 66
        // - 81 = 1089, whose low byte is 0x41, 'A'. Unsigned wrap-around does not disturb that
        // byte.
        const auto b = static_cast<unsigned char>((16u * s - 17u * k + f - 'Q') & 0xFFu);
        if (b == 0) break;
        plain[i] = static_cast<char>(b);
    }
    memcpy(buffer, plain, sizeof plain);
    return buffer;
}

int Net_DecodeInto(const char* encoded, char* buffer, std::size_t size) {
    if (encoded == nullptr || buffer == nullptr || size == 0) {
        errno = EINVAL;
        return 0;
    }
    // Net_Encode turns an empty text into an empty one, so it is accepted here, although
    // Net_Decode refuses it.
    if (*encoded == '\0') {
        buffer[0] = '\0';
        return 1;
    }
    const char* plain = Net_Decode(encoded);
    if (plain == nullptr) return 0;
    const std::size_t n = strlen(plain);
    if (n + 1 > size) {
        errno = E2BIG;
        return 0;
    }
    // memmove, because `buffer` may overlap the memory that Net_Decode returned.
    memmove(buffer, plain, n + 1);
    return 1;
}

// Null selects the built-in form again. Encoder and decoder are set separately and have to match,
// as stored passwords are decoded at the time they are tried.
void Net_SetEncoder(Net_ScrambleFn fn) { g_encoder = fn; }
void Net_SetDecoder(Net_ScrambleFn fn) { g_decoder = fn; }

// Reads the file word by word, `want` telling what the next word means. The targets are written
// only when a value is found, so callers set them beforehand. The results lie in static buffers
// that a later call may overwrite.
void Net_ReadNetrc(const char* host, const char** login, const char** password) {
    static char login_buffer[NET_MAX_NETRC_WORD + 1];
    static char password_buffer[NET_MAX_NETRC_WORD + 1];
    if (host == nullptr) return;
    std::string name;
    host_passwd account;
    if (!host_user_name(name) || !host_passwd_by_name(name.c_str(), account) || account.dir.empty()) return;
    std::string dir;
    if (host_to_windows(account.dir.c_str(), dir) != 0) return;
    if (dir.back() != '\\' && dir.back() != '/') dir += '/';
    FILE* f = host_fopen((dir + ".netrc").c_str(), "r");
    if (f == nullptr) return;

    enum { kNone, kMachine, kLogin, kPassword } want = kNone;
    bool applies = false;
    bool machine_matched = false;
    std::string word;
    bool overlong = false;
    auto take = [&](const std::string& w, bool too_long) {
        switch (want) {
        case kMachine:
            // Every machine entry decides anew whether the words after it count, so with several
            // entries for one host the last value wins.
            applies = !too_long && strcasecmp(w.c_str(), host) == 0;
            if (applies) machine_matched = true;
            want = kNone;
            return;
        case kLogin:
        case kPassword:
            // A word too long for its buffer is not taken at all rather than cut.
            if (applies && !too_long && w.size() <= NET_MAX_NETRC_WORD) {
                char* buffer = want == kLogin ? login_buffer : password_buffer;
                const char** target = want == kLogin ? login : password;
                memcpy(buffer, w.c_str(), w.size() + 1);
                if (target != nullptr) *target = buffer;
            }
            want = kNone;
            return;
        case kNone:
            break;
        }
        if (strcasecmp(w.c_str(), "machine") == 0) {
            want = kMachine;
        } else if (strcasecmp(w.c_str(), "default") == 0) {
            // The default entry counts unless a matching machine came before it.
            applies = !machine_matched;
        } else if (strcasecmp(w.c_str(), "login") == 0) {
            want = kLogin;
        } else if (strcasecmp(w.c_str(), "password") == 0) {
            want = kPassword;
        }
    };
    for (int c = getc(f);; c = getc(f)) {
        if (c == EOF || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // Runs of blanks produce no words. The end of the file closes a word like a blank
            // does, so a last line without a newline is still taken.
            if (!word.empty() || overlong) take(word, overlong);
            word.clear();
            overlong = false;
            if (c == EOF) break;
        } else if (word.size() < kMaxNetrcWord) {
            word += static_cast<char>(c);
        } else {
            overlong = true;
        }
    }
    fclose(f);
    explicit_bzero(word.data(), word.size());
}

namespace testhooks {
void netapi_reset() {
    g_shells.clear();
    Net_ClearPasswords();
    g_encoder = nullptr;
    g_decoder = nullptr;
    g_timeout_ms = kDefaultTimeoutMs;
}

void netapi_set_timeout_ms(int ms) { g_timeout_ms = ms; }
}  // namespace testhooks
