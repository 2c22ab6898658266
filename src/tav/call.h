// Calls and returns in the executor: Tavrin function calls (FCALL, PFCALL) with the hand-over of the
// result at FRET, builtin calls (CCALL, PCCALL, handed to the builtin dispatcher), remote calls
// (RFCALL, PRFCALL) and the request server that runs a remote caller's request here.
#pragma once

#include <ctime>

#include "runtime/mtx.h"
#include "tav/xcon.h"

// Runs the function named by the call instruction at the context's pc. check_arguments: report
// argument cells that the callee modified (calls from native code). A native caller may give `out`
// for an FCALL's result: a result that owns nothing and is no pointer is stored there instead of
// pushed (*out is otherwise left as it was). 1, or 0 after a failure.
int exec_call(xcon* x, int check_arguments, dval* out = nullptr);

// A function a native caller has found once: its module's code segment and its first instruction.
// Valid while the module stays in the set (loaded code never moves).
struct exec_callee {
    oseg* code;
    inst* target;
};
// exec_call(x, 1, out) of a one-instruction program naming the function `found` stands for (in x's
// module): the call without the code segment's lookup and lock.
int exec_call_found(xcon* x, const exec_callee* found, dval* out);

// A Tavrin call in progress: the callee's context and what its return needs. exec_call is
// exec_call_begin, the callee's run, then exec_call_end; the executor loop runs the callee of a
// call made by running code in its own loop between the two.
struct exec_call_frame {
    xcon callee;
    xcon* caller;
    int argc;
    int used;            // the stack's used count at the call: the callee's frame base
    int32_t inst_ref;    // the callee's INST reference
    int nkept;
    dval* kept;          // argument copies of a checked call
    bool kept_owned;     // kept is on the heap (not the caller's room)
    const char* mname;   // names for the trace lines (when tracing)
    const char* fname;
    bool want_result;    // FCALL (not PFCALL)
    bool from_code;      // the caller is running code: the call pops its arguments and advances
    bool locked;         // the callee's code segment was locked for the call
    bool traced;
    dval* out;           // a native caller's place for a plain result (see exec_call), or null
};
// Sets up the call named by the call instruction at x's pc: the callee's context, its code and pc,
// the "calling" trace line. A checked call keeps its argument copies in `room` (INTERP_MAXARGS
// cells) when given one, else on the heap. 1, or 0 after a failure (reported).
int exec_call_begin(xcon* x, int check_arguments, exec_call_frame* f, dval* room = nullptr,
                    const exec_callee* found = nullptr);
// Completes a call whose callee ran to its FRET (ran 1) or failed (0): the result's hand-over, the
// callee's frame dropped, the argument check, the "return from" trace line, the arguments popped,
// the result pushed, the callee's code segment and memory context given up, the caller advanced.
// 1, or 0 after a failure.
int exec_call_end(exec_call_frame* f, int ran);
int exec_fcall(xcon* x);   // FCALL, PFCALL
int exec_ccall(xcon* x);   // CCALL, PCCALL
// CCALL, PCCALL whose link record, once found, is kept in *kept for the instruction's next runs.
int exec_ccall_kept(xcon* x, void** kept);
int exec_rfcall(xcon* x);  // RFCALL, PRFCALL
// The request handler: runs the request body's call and writes the reply (in the room the layer
// lends for it, or in mtx) or none. 1 when
// the call ran (or its module or function is unknown), 0 when it failed.
int exec_rfc_serve(MTXID mtx, char* body, int length, char** reply, int* reply_length);

// Installs the call families into the executor loop.
void exec_install_call_handlers();

// The remote-call layer and the language library as the executor uses them. Those layers sit
// beside and above the executor, so the program that links them installs them here.
struct exec_call_services {
    int (*rfc_call)(MTXID mtx, const char* address, int timeout, const char* body, int length, char** reply,
                    int* reply_length);
    const char* (*rfc_make_call_header)(int kind, int rvbt, const char* module, const char* function);
    int (*rfc_parse_call_header)(char* body, int length, int* kind, int* rvbt, char** module, char** function,
                                 char** spare, char** user, char** args, int* args_length);
    int (*rfc_addrs_equal)(const char* a, const char* b);
    int (*rfc_timeout_set)();
    void (*rfc_set_last_activity)(time_t t);
    // The room the layer lends for the reply of the request being served, and its size; null: a
    // reply is always a block of the reply's context.
    char* (*rfc_reply_room)(size_t* size);
    // Library lookups of the request server; null: the module set is asked directly.
    int (*have_module)(const char* module);
    int (*have_function)(const char* module, const char* function);
    void (*set_verbose)(int flag);
    // Whether a line of this kind that a peer provoked may be printed now (repeated ones are
    // limited); null: always.
    bool (*peer_line)(const char* kind);
};
// Copies the table; null fields fall back as noted (remote calls then fail).
void exec_set_call_services(const exec_call_services* services);
const exec_call_services* exec_get_call_services();

namespace testhooks {
void call_reset();
}
