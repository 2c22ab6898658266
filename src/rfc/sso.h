// Single sign-on check: a credential text is accepted when the product's Java helper class
// (MacUtilities, command "-c") ends with exit code 0 after reading three messages from a pipe on
// its standard input: the router's port, the text and a time value, each as five decimal length
// digits and the bytes.
//
// The helper gets 10 seconds before it is killed (its result is then "not accepted"); the wait
// ends after 20 seconds at the latest. Meanwhile the engine serves nothing. Failures print one line
// on the standard error stream and answer 0.
#pragma once

// 1 when single sign-on accepts the text, else 0. With VRK_NO_SSO set: 0 at once, nothing started.
int sso_check(const char* text);

// A pipe for the helper's standard input: fds[0] reads, fds[1] writes. 1, or 0 after
// "unable to create pipe (0x%8.8X)\n".
int sso_make_pipe(int fds[2]);
// Starts the helper on the pipe's read end, writes the three messages and waits: 1 when the helper
// accepted the text. Closes both ends.
int sso_run_java(int fds[2], const char* text);
// One message: 1, or 0 after "Failed to write message length (0x%8.8X)\n" or "Failed to write
// message (0x%8.8X)\n".
int sso_write_message(int fd, const char* text);
// The router's port: the number after the first ":" of the router address, "0" without one (a
// module buffer).
const char* sso_router_port_text();
// Keeps the descriptor from any child: 1, or 0 (the descriptor stays as it was).
int sso_no_inherit(int* fd);

namespace testhooks {
// The helper's time before it is killed and the longest wait, in milliseconds (below 0: the
// defaults, 10 and 20 seconds).
void sso_set_limits(int kill_ms, int wait_ms);
}  // namespace testhooks
