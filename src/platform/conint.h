// Console interrupts: handlers that announce a console event (Ctrl-C, Ctrl-Break, closing of the
// console, logoff, shutdown) and raise the process's interrupt flag, which long-running work polls
// to stop early.
//
// Here the console events arrive as signals: SIGINT is event 0, SIGQUIT 1, SIGHUP 2 and SIGTERM 6.
// The signal handler only writes the event into a pipe; a thread of the module hands it to the
// installed handlers, the last installed first, until one takes it (returns 1). When none takes
// it, the signal's default action is restored and the signal raised again.
#pragma once

// Console event numbers.
inline constexpr int CTRL_C_EVENT = 0;
inline constexpr int CTRL_BREAK_EVENT = 1;
inline constexpr int CTRL_CLOSE_EVENT = 2;
inline constexpr int CTRL_LOGOFF_EVENT = 5;
inline constexpr int CTRL_SHUTDOWN_EVENT = 6;

// A console handler: 1 when it handled the event, 0 to pass it on.
using interrupt_handler_fn = int (*)(int event);

// Announces every event ("Caught <name>" between two runs of 15 asterisks, type 1 message), sets
// the flag and returns 1.
int interrupt_handler(int event);
// Announces events 0, 1 and 6 (14 asterisks), sets the flag and returns 1; returns 0 for others.
int interrupt_handler_quiet(int event);

// Adds / removes a handler: 1, or 0 (for removal: a handler that was not installed).
int interrupt_install(interrupt_handler_fn handler);
int interrupt_remove(interrupt_handler_fn handler);
// Makes the process ignore Ctrl-C (SIGINT); inherited by child processes. 1, or 0.
int interrupt_ignore_ctrl_c();

void interrupt_set();
void interrupt_clear();
int interrupt_pending();

namespace testhooks {
// Clears the flag and the installed handlers and stops ignoring Ctrl-C; the signals stay routed to
// the module's thread.
void conint_reset();
}  // namespace testhooks
