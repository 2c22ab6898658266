// The engine program: a host for one Tavrin function. Prepares the runtime and the module set,
// applies the command-line switches, registers the request server with the remote-call layer,
// optionally points the Tavrin code at a database directory, runs the function named by the first
// two positional words and ends with its integer result.
#pragma once

#include <cstdio>
#include <ctime>

#include "rfc/rfc.h"
#include "tav/call.h"

// The services of the layers above and beside the language engine that start-up uses. The
// program, which links every layer, fills them in.
struct tavintr_services {
    int (*add_tvlib)(const char* path);   // "-l"
    int (*add_slib)(const char* path);    // "-ls"
    int (*set_fd_limit)(int limit);       // raises the open-file limit; 1, or 0
    int (*dbs_close)();
    const char* (*dbs_file_value)(FILE* file, const char* key);
    int (*set_request_handler)(rfc_request_handler_fn fn);
    int (*set_poll_hook)(rfc_poll_hook_fn fn);
    rfc_poll_hook_fn poll_hook;           // the callback runner; may be null
    void (*set_daemon_sock)(int sock);
    void (*install_builtins)();           // installs the builtin tables; may be null
    exec_call_services call;              // handed to the executor
};

// The whole start-up; returns the process's exit status.
int tavintr_main(int argc, char** argv, const tavintr_services* services);

// Out-of-memory handler of the memory contexts: 1 to retry, 0 to give up.
int tavintr_out_of_memory();

namespace testhooks {
// What the start-up set for the process: the handler's seams and state, and the handler itself.
void tavintr_reset();
// Seams of the out-of-memory handler: the clock, the sleep, and whether this is the first call of
// a retry sequence. Null restores the real one.
void tavintr_set_oom_seams(time_t (*clock)(), void (*sleep_seconds)(unsigned), int (*first_try)());
}  // namespace testhooks
