// The engine-startup daemon: its messages, and the start of an engine through it.
//
// A daemon message is an eight-character tag, the payload's length in eight decimal digits, then
// the payload (no terminator). Failures print one line on the standard error stream, prefixed with
// the process id, and return 0; nothing goes on the error stack. Every receive has a deadline and
// reads exact lengths; a length that is not eight digits, or that does not fit the receiver's
// buffer, is refused before any payload byte is read, which leaves the stream unusable: the caller
// closes the socket.
//
// A client has the daemon start an engine (rfc_esd_start_engine): it sends "!STDOUT!", gets the
// daemon's id for the start, opens a second connection that carries the engine's output into the
// engine log (a thread per start copies it), sends the start values, the password (encrypted, see
// crypter.h) and the forwarded debug environment, and then speaks to the started engine on the first
// connection, which the daemon handed over to it: the two exchange address messages and the
// connection is registered under the engine's address.
#pragma once

#include <string>

#include "rfc/rfcconn.h"

// Tags.
inline constexpr char ESD_TAG_WEBUIE[] = "!WEBUIE!";
inline constexpr char ESD_TAG_FAILED[] = "!FAILED!";
inline constexpr char ESD_TAG_ENDNOW[] = "!ENDNOW!";
inline constexpr char ESD_TAG_STDOUT[] = "!STDOUT!";
inline constexpr char ESD_TAG_ENGINE[] = "!ENGINE!";
inline constexpr int ESD_TAG_SIZE = 8;
inline constexpr int ESD_HEADER_SIZE = 16;

// The preference section of the environment that an engine start forwards.
inline constexpr char ESD_ENV_SECTION[] = "Engine environment variables";

// 1 when the whole message was sent, else 0 (a line on the standard error stream says why).
int esd_send(int sock, const char* tag, const char* payload, int length);
int esd_send_str(int sock, const char* tag, const char* text);
// Sends the whole buffer, waiting while the socket is full: 1, or 0 on a socket error.
int esd_send_all(int sock, const char* buffer, int length);

// Receives one message: the tag as an eight-character text in header (at least 17 bytes), the
// payload in payload (size bytes: at most size - 1 payload bytes, a NUL is put behind them) and its
// length. The context names the exchange in the failure lines. 1, or 0.
int esd_recv(int sock, char* header, char* payload, int size, int* length, const char* context);
// The same without the tag.
int esd_recv_payload(int sock, char* payload, int size, int* length, const char* context);

// Stores VRK_DEBUG, VRK_TRACE, VRK_ENG_TRACE, RFC_DUMP and ESD_DUMP, those that are set, in the
// preference section above.
void esd_collect_debug_env();
// Sends each entry of that section ("name=value", in the store's order, never "VRK_HOME=...") as a
// "!ENGINE!" message, then an empty "!ENGINE!": the result of the last send.
int esd_send_engine_env(int sock);

// Has the daemon at daemon_address start an engine and connects to it: 0 when the engine is
// connected (its connection gets fn and arg), 1 when the start failed after the daemon was reached
// (6552 with the daemon's text, 6553 for the log file, or another reason on the error stack), -1
// when the daemon could not be reached (nothing was sent).
int rfc_esd_start_engine(const char* first, const char* daemon_address, const char* user, const char* password,
                         const char* database, const char* log_name, rfc_conn_fn fn, void* arg);
// The exchange with the daemon on the connected socket: 1 and the started engine's address, or 0.
// A failure closes the second connection and stops its copier; the caller closes the socket.
int rfc_esd_handshake(const char* daemon_address, int sock, const char* first, const char* log_name,
                      const char* database, const char* user, const char* password, std::string* engine_address);
// Waits for the daemon's sync line on the second connection: 1 once a line feed arrived (the bytes
// after it, already the engine's output, in *rest when given), 0 when the daemon closed, failed or
// stayed silent past the deadline.
int rfc_esd_wait_sync(int sock, std::string* rest = nullptr);
// Tells the daemon to end: the send's result, 0 when the daemon cannot be reached.
int Rfc_terminate_esd(const char* daemon_address);

// The engine log a start copies the engine's output into: VRK_ENGLOG, or "vrk_eng.log" in the
// user's home directory when that is unset or empty. Null when the name cannot be made.
const char* rfc_esd_log_path();
// Writes engine output to the log descriptor: the bytes up to the first NUL, every line feed as
// carriage return and line feed. 1, or 0 when the write failed.
int rfc_esd_log_write(int fd, const char* chunk, int length);

// Deadlines of the exchanges with the daemon, in milliseconds: a message or the sync line (which a
// daemon sends at once, so that one that accepts and never answers is given up after 20 seconds),
// and the wait for the started engine (which runs its start-up before it answers).
struct esd_deadlines {
    int message_ms = 20 * 1000;
    int engine_ms = 180 * 1000;
};
void esd_set_deadlines(const esd_deadlines& d);
const esd_deadlines& esd_get_deadlines();

namespace testhooks {
// Copier threads that are still running.
int esd_copiers_running();
void rfcesd_reset();
}  // namespace testhooks
