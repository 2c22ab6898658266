// Remote commands on UNIX hosts.
//
// A command runs in a remote shell reached through the remote-execution service ("exec", with a
// password) or the remote-shell service ("shell", trusted hosts, no password). After the login the
// shell is synchronised on a delimiter line, the environment is exported, the command is sent, and
// the command's exit status is left in "/tmp/.Net.<this host>.<pid>.<time>" on the remote host,
// read back and removed over a second connection.
//
// Beside that: the shell to start per host (a small table by system and release, cached), a table
// of scrambled passwords to try, a password scrambler and a ".netrc" reader.
//
// Results only (-1, 0 or null), no messages. Texts returned from module buffers are overwritten by
// the next call of the same operation. Nothing here is re-entrant.
#pragma once

#include <cstddef>

// The password that means "none is known: use the remote-shell service" (compared exactly).
inline constexpr char NET_NO_PASSWORD[] = "XKZ\nNA\nNOSECRET";
// Given as the password to Net_FindPassword and its callers: try the stored passwords only.
inline const char* const NET_STORED_PASSWORDS = reinterpret_cast<const char*>(1);
// Given as the environment to Net_Execute: pass the whole process environment.
inline const char* const* const NET_PROCESS_ENVIRONMENT = reinterpret_cast<const char* const*>(1);
// A port that means the service's default port.
inline constexpr unsigned short NET_DEFAULT_PORT = 0xFFFF;

// Longest host, user and password texts of a job, and longest scrambled and plain passwords.
inline constexpr std::size_t NET_MAX_NAME = 64;
inline constexpr std::size_t NET_MAX_ENCODED = 131;
inline constexpr std::size_t NET_MAX_PLAIN = 64;
// Longest login or password word of a ".netrc" file.
inline constexpr std::size_t NET_MAX_NETRC_WORD = 31;

// A remote command in progress, from Net_Execute to a successful Net_GetExitStatus.
struct Net_Job {
    char host[NET_MAX_NAME + 1];      // canonical name
    char user[NET_MAX_NAME + 1];
    char password[NET_MAX_NAME + 1];  // the password that logged in, or NET_NO_PASSWORD
    unsigned short port;
    long start;                       // seconds; part of the status file's name
    int sock;                         // the shell connection; the command's output arrives here
};

// Port of "exec" (512), "shell" (514) or "turbo" (service table, 0 when unknown) over "tcp"; 0 with
// errno 2 for another protocol or service.
int Net_GetPort(const char* service, const char* protocol);

// A socket connected to a remote shell, or -1. NET_NO_PASSWORD (or null) logs in through the
// remote-shell service, any other password through the remote-execution service. Without a shell
// the host's shell is looked up (Net_GetShell, "/bin/sh" when the host cannot be asked) and the
// connection synchronised. The login answer and the delimiter are waited for at most a minute each.
int Net_Open(const char* host, const char* user, const char* password, unsigned short port, const char* shell);
int Net_Close(int sock);
// A socket on which the command runs and its output follows, or -1.
int Net_OpenCommand(const char* host, const char* user, const char* password, unsigned short port,
                    const char* command);
// 1 and the command's output (at most size - 1 bytes, one final newline dropped), or 0.
int Net_RunCommand(const char* host, const char* user, const char* password, unsigned short port,
                   const char* command, char* buffer, std::size_t size);
int Net_GetRemoteSystem(const char* host, const char* user, const char* password, unsigned short port,
                        char* buffer, std::size_t size);
int Net_GetRemoteRelease(const char* host, const char* user, const char* password, unsigned short port,
                         char* buffer, std::size_t size);
// The shell of the host's cache entry (computed and cached on first use), or null when the host
// cannot be asked.
const char* Net_GetShell(const char* host, const char* user, const char* password, unsigned short port);
// 1 when a connection with the password opens; 0 for a null password.
int Net_TestLogin(const char* host, const char* user, const char* password, unsigned short port);

// The canonical name of a host; null or "localhost" mean this machine; null when unknown or longer
// than NET_MAX_NAME.
const char* Net_GetCanonicalHost(const char* host);
// The name when not empty, else the local login name, else the current account's name; null when
// the name is longer than NET_MAX_NAME.
const char* Net_GetUserName(const char* user);
// A password that logs in (the caller's, or a stored one unscrambled), NET_NO_PASSWORD for a null
// password, or null. NET_STORED_PASSWORDS tries the stored ones only.
const char* Net_FindPassword(const char* host, const char* user, const char* password, unsigned short port);
int Net_CheckHost(const char* host);
int Net_CheckUser(const char* host, const char* user);
int Net_CheckLogin(const char* host, const char* user, const char* password, unsigned short port);

// Starts the command in a remote shell: 1 and a new job, or 0. The environment is null, a
// null-ended list of "NAME=value" texts, or NET_PROCESS_ENVIRONMENT; names in the exclusion list
// (null-ended, or null) are not passed. Values reach the remote shell literally.
int Net_Execute(Net_Job** job, const char* host, const char* user, const char* password, unsigned short port,
                const char* command, const char* const* environment, const char* const* exclusions);
// Output of the job's command: the count (at most size - 1 bytes, terminated), 0 at the end, below
// 0 on error.
int Net_Read(Net_Job* job, char* buffer, std::size_t size);
// Waits for the command's end and gives its exit status; frees the job and clears the pointer. -1
// on failure, when the job stays open for another attempt.
int Net_GetExitStatus(Net_Job** job);
// 1 when the directory exists on the host; the name reaches the remote shell literally.
int Net_IsRemoteDir(const char* host, const char* user, const char* password, unsigned short port,
                    const char* directory);

// The table of scrambled passwords to try (up to 10, in order of addition).
int Net_AddEncodedPassword(const char* encoded);  // 1, or 0 when full, too long or out of memory
int Net_AddPassword(const char* plain);           // scrambles it and adds it
const char* Net_GetEncodedPassword(int index);    // the entry, or null
int Net_ClearPasswords();                          // 1

// Scrambling with the terminating zero byte included, in process-wide buffers: null when the text
// is too long (errno 7); Net_Decode gives null for an empty text.
const char* Net_Encode(const char* plain);
const char* Net_Decode(const char* encoded);
// 1 and the plain text in the buffer (an empty input gives an empty text), 0 when it does not fit.
int Net_DecodeInto(const char* encoded, char* buffer, std::size_t size);
// Replacements for the built-in scrambler (null restores it).
using Net_ScrambleFn = const char* (*)(const char* text);
void Net_SetEncoder(Net_ScrambleFn fn);
void Net_SetDecoder(Net_ScrambleFn fn);

// Sets *login and *password (either may be null) from the current user's ".netrc" entries for the
// host; leaves them alone when nothing applies, the file is missing or a word is too long.
void Net_ReadNetrc(const char* host, const char** login, const char** password);

namespace testhooks {
// Empties the shell cache and the password table, removes the scramblers, restores the timeout.
void netapi_reset();
// How long a protocol step (login answer, delimiter, status file) may wait for the remote side.
void netapi_set_timeout_ms(int ms);
}  // namespace testhooks
