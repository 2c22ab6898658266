// Callbacks on signals and on the ends of child processes.
//
// Tavrin code names a function (module and function name) to be called when a child process it
// started ends, or when a signal arrives; the event loop's poll hook, callback_run_pending, calls it
// later through the remote-call layer at the engine's own address, with two integers: (process id,
// wait status) or (signal, signal), under the privileges of the caller that registered it.
//
// The handlers only count (host/hostchild.h); the reaping and every change of the lists run on the
// main thread: at the poll hook and at each step of a wait. Every wait for a child of the engine goes
// through the one reaper, so waits nested inside a wait (a request served meanwhile that waits for
// another child) each get their own child's status.
//
// The remote-call layer sits beside this one: the program installs its services here.
#pragma once

inline constexpr int CALLBACK_CHILD = 0;
inline constexpr int CALLBACK_SIGNAL = 1;
// Ends of unregistered children kept for a later registration or wait.
inline constexpr int CALLBACK_ENDED_MAX = 128;

struct callback_record {
    int kind;          // CALLBACK_CHILD or CALLBACK_SIGNAL
    int id;            // process id or signal number
    char* module;      // private copies
    char* function;
    int pending;       // events received and not yet delivered
    int status;        // raw wait status of the child's end; 0 for a signal
    int privileges;    // of the registering caller
    callback_record* next;
};

// What this module needs of the remote-call layer. Null fields: privileges 0 and left alone, the
// own address "self", no polling while waiting.
struct callback_services {
    int (*get_privileges)();
    void (*set_privileges)(int privileges);
    const char* (*get_own_address)();
    int (*poll_while_waiting)();
    int (*wait)(const char* address, int id, int timeout);  // one polling pass with (null, 0, -1)
};
void callback_set_services(const callback_services* services);

// 1, or 0 after 15300 (severity 2) when memory cannot be had. An existing record of (kind, id)
// takes the new names and keeps its pending events, status and privileges; otherwise a new record
// with the current privileges goes to the head of the list.
int callback_register(int kind, int id, const char* module, const char* function);
// 1 when a record of (kind, id) was removed, 0 when there was none.
int callback_unregister(int kind, int id);
// Registers (a non-empty module) or removes (an empty one) the signal's callback and catches the
// signal; 1. The signal must not be SIGCHLD (assertion).
int callback_register_signal(int sig, const char* module, const char* function);
// Registers or removes the child's callback; a child that already ended is pending at once. Then
// the ended children are forgotten and the child-end handling installed. 1, or 0.
int callback_register_process(int pid, const char* module, const char* function);
// Installs the child-end handling (the process-starting builtins call it before they start a
// child); 1, or 0 when the handler cannot be installed.
int callback_install_sigchld();
// Ended-children entries of this pid are forgotten.
void callback_forget_child(int pid);
// Forgets every ended child (except those an active wait is for).
void callback_clear_ended();
// Waits for the child's end and gives its raw wait status; with the poll-while-waiting flag set,
// requests are served meanwhile. -1 when the pid is no child of this process.
int callback_wait_child(int pid);
// The poll hook: delivers every pending event; 1.
int callback_run_pending();

namespace testhooks {
void callback_reset();
// The record of (kind, id), or null.
const callback_record* callback_find(int kind, int id);
// Entries of the ended-children stack (forgotten ones included), and the status of the first live
// entry of a pid (-1 when there is none).
int callback_ended_count();
int callback_ended_status(int pid);
}  // namespace testhooks
