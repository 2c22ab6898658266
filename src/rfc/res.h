// Engine startup service client. On some hosts an engine startup service (ESS) validates database
// directories and starts engines; on others the remote shell of the platform library does. This
// module decides which way a host is served, finds a host's service through the router's registry
// (a process registered as "vrk_ess" whose "ComputerName" or "host" equals the host, ignoring case,
// with its port in "essport" and the name to connect to in "host") and speaks the service's
// dialogue over TCP, one connection per operation:
//
//   header    "VRK_ESS HEADER", a zero byte, the bytes 1 and 0 (17 bytes)
//   login     user and password, each ended by a zero byte; status
//   validate  "ValidateDBDir:" and the directory ended by a zero byte; status
//   setenv    "SetEnv:" and NAME=VALUE ended by a zero byte; status (not examined)
//   start     "StartEngine:" and the command ended by a zero byte; status, then after 0 the
//             engine's output until the service closes
//
// A status is a 32-bit integer in the byte order of the service's host: least significant byte
// first (the x86 hosts it runs on). Every read has a deadline, so a silent service costs a wait.
//
// Results: 0 success; 3 host not usable, no service record or unknown way; 4 user not usable; 5
// communication failure; 7 login refused (by the service, or the login check of the remote
// shell); 8 directory not valid; 9 second directory missing (remote shell); 10 start refused; any
// other status of the service is passed on. Only the messages named below are printed.
#pragma once

#include <cstddef>

// Ways of serving a host; 0 given by a caller means "decide" (res_CheckEss).
inline constexpr int RES_WAY_DECIDE = 0;
inline constexpr int RES_WAY_ESS = 1;
inline constexpr int RES_WAY_SHELL = 2;
// Longest host name kept from a service record, with its terminator.
inline constexpr size_t RES_HOST_MAX = 65;

// 1 when the router has a startup-service record for the host, else 2.
int res_CheckEss(const char* host);
// 1 when found, else 0. Copies the record's host name into the buffer (when given; 0 when it does
// not fit) and the port (when asked).
int res_GetEssInfo(const char* host, char* host_buffer, size_t size, unsigned short* port);
// Connects, sends header and login and reads the status: 0 with the socket in *sock (when given,
// else closed), or the result code.
int res_EssConnect(unsigned short port, const char* host, const char* user, const char* password, int* sock);
// Validates a database directory ("/db" appended unless its last component is "db"); the remote
// shell checks the second directory too. When the service refuses the login and the user's stored
// remote-execution login for the host is accepted instead, its password is copied into `password`
// (in/out, `password_size` bytes; left alone when it does not fit).
int res_ValidateDbDir(int way, const char* host, const char* user, char* password, size_t password_size,
                      const char* directory, const char* second_directory);
// Starts an engine with the command and the environment (null-ended NAME=VALUE list; VRK_HOME is
// never passed) and copies its output to the standard output. Password as for res_ValidateDbDir;
// through the remote shell it is also the credential text that single sign-on must accept before
// the stored change-user account is tried.
int res_StartEngine(int way, const char* host, const char* user, char* password, size_t password_size,
                    const char* command, const char* const* environment);

namespace testhooks {
// Deadlines in milliseconds for a connect, for each status and for each piece of output (below 0:
// the defaults, 10 s, 30 s and 60 s), and the port of the remote shell (0: the service's own).
void res_set_limits(int connect_ms, int status_ms, int output_ms);
void res_set_shell_port(unsigned short port);
}  // namespace testhooks
