// Ends of child processes and counted signals: the engine's one reaper.
//
// Every wait for a child of the engine goes through here, so that no wait takes a status another
// one is waiting for. The SIGCHLD handler only counts and writes a byte to a self-pipe; ended
// children are reaped (waitpid on any child, without blocking) on the main thread, by
// hostchild_reap(), which every wait calls at each step. A reaped status stays in a table under its
// process id until it is taken.
//
// Ends that nobody waits for can be handed to a consumer (the language engine's callbacks keep
// them for later registrations): an end goes to the consumer unless an active wait is for its pid
// or the child is kept (hostchild_keep) for a waiter that comes later. A wait for a pid whose end
// the consumer already holds asks the consumer to give it back.
//
// Other signals can be caught the same way: their handler only counts them.
//
// Everything but the handlers runs on the main thread.
#pragma once

#include <sys/types.h>

// Installs the SIGCHLD handler (and the self-pipe) once; 1, or 0 when it cannot be done.
int hostchild_install();

// Reaps every ended child into the table, then hands the unclaimed ends to the consumer. The
// number of children reaped.
int hostchild_reap();

// Takes the status of an ended child out of the table: 1 and the raw wait status, or 0.
int hostchild_take(pid_t pid, int* status);

// The child's end stays for a direct waiter; it is never handed to the consumer.
void hostchild_keep(pid_t pid);

// The consumer of unclaimed ends: `deliver` receives each one (pid and raw wait status);
// `reclaim` gives back the status of a pid it still holds (1, removing it there) or 0.
struct hostchild_consumer {
    void (*deliver)(pid_t pid, int status);
    int (*reclaim)(pid_t pid, int* status);
};
// Sets the consumer (null: none; ends then stay in the table).
void hostchild_set_consumer(const hostchild_consumer* consumer);

// Waits for one child. The pid stays on the stack of active waits meanwhile, so that waits served
// inside the step (nested waits) never take or hand on this child's end. Each step reaps, takes the
// status when it is there, else asks the consumer for it, else calls `step` (null: sleep until a
// child ends, at most 10 ms). 0 and the raw wait status, or -1 with errno ECHILD when the pid is no
// child of this process (never started, or already waited for).
int hostchild_wait(pid_t pid, int* status, void (*step)(void* arg), void* arg);

// 1 when an active wait is for this pid.
int hostchild_is_waited(pid_t pid);

// Sleeps until a signal handled here arrives or the milliseconds pass.
void hostchild_sleep(int milliseconds);

// Installs the counting handler for a signal (not SIGCHLD, SIGKILL or SIGSTOP): 1, or 0.
int hostsig_catch(int sig);
// The number of arrivals of the signal since the last call; 0 for a number out of range.
int hostsig_take(int sig);
// Highest signal number + 1.
int hostsig_count();
// 1 when a counted signal (other than the child-end signal) arrived since the last call: the
// counts are worth taking. Clears the mark.
int hostsig_take_any();

// The host's number of a signal as the engine's platform numbers it (2 interrupt, 4 illegal
// instruction, 8 floating-point error, 11 segment violation, 15 termination, 23 child end,
// 24 alarm, 25 and 26 the two user signals, 27 hang-up, 28 quit, 29 continue, 30 background
// output, 31 broken pipe); -1 for any other number.
int hostsig_of_platform(int platform_sig);

namespace testhooks {
// Forgets the table, the active waits, the kept children and the consumer.
void hostchild_reset();
}  // namespace testhooks
