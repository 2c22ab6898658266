// Call trace and line profiler of the Tavrin executor.
//
// The call trace writes one line when a traced Tavrin function, builtin, remote function or type
// method is called and one when it returns. It is switched by Tavrin code (through builtins), by
// VRK_TRACE at start-up and by SIGUSR1, whose handler only records the request: the executor
// applies it at its next instruction fetch.
//
// The line profiler counts hits per source line: before every instruction, or sampled every n
// instructions, or sampled by a clock thread that only counts ticks.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "tav/obj/inst.h"

struct xcon;

// ---- set-up ---------------------------------------------------------------------------------
// Once per process, from the first execution context.
void exec_trace_setup();
// The start-up trace request (switch "t"): trace every call. Takes effect at set-up.
void exec_set_startup_trace(int on);
// The stream trace lines go to: the language's log stream when the layer above provides one, else
// the standard error stream.
using exec_log_stream_fn = FILE* (*)();
void exec_set_log_stream_source(exec_log_stream_fn fn);
FILE* exec_trace_stream();
// "%m/%d/%Y %H:%M:%S" in local time when the trace stream is the standard error stream, else
// "%m/%d/%Y %H:%M:%S GMT" in GMT; into buf (at least 32 bytes); returns buf.
char* exec_trace_timestamp(char* buf, size_t size);

// Whether a method name belongs to a receiver type's method table ("compver", "bindsite",
// "array", "table"); filled by the type-method layer. Without it no method name is known.
using exec_method_known_fn = int (*)(const char* type_name, const char* method);
void exec_set_method_lookup(exec_method_known_fn fn);

// ---- call trace switches --------------------------------------------------------------------
// Every call traced (exec_start_trace), and the number of names traced one by one: while both are
// 0 no call is traced, which the executor's calls look at without a function call.
extern int exec_trace_all;
extern int exec_trace_name_count;
inline bool exec_calls_untraced() { return exec_trace_all == 0 && exec_trace_name_count == 0; }
int exec_start_trace();
int exec_stop_trace();
int exec_trace_is_set();
int exec_start_ftrace(const char* name);
int exec_stop_ftrace(const char* name);
int exec_ftrace_is_set(const char* name);
char** exec_traced_funcs(MTXID mtx);
int exec_any_ftrace();
int exec_get_trace_length();
int exec_set_trace_length(int n);
int exec_start_dump();
int exec_stop_dump();
int exec_dump_is_set();

// ---- trace lines ------------------------------------------------------------------------------
// Whether a call of module:function is traced.
int exec_call_traced(const char* module, const char* function);
// "calling m:f(args)" with the argc top cells of the context's stack (the first deepest).
void exec_trace_call_enter(xcon* x, const char* module, const char* function, int argc);
// "return from m:f(args)" and, with a result, ": result".
void exec_trace_call_exit(xcon* x, const char* module, const char* function, int argc, const dval* result);
// Builtins: module text "C"; the return line lists no arguments. `exec_trace_ccall_exit` ends the
// line itself when `with_result` is 0; otherwise `exec_trace_ccall_result` ends it, with ": " and
// the top cell when its own `with_result` is set.
void exec_trace_ccall_enter(xcon* x, const char* module, const char* name, int argc);
void exec_trace_ccall_exit(xcon* x, const char* module, const char* name, int with_result);
void exec_trace_ccall_result(xcon* x, const char* module, int with_result);
// Remote calls.
void exec_trace_rcall_enter(xcon* x, const char* module, const char* function, int argc);
void exec_trace_rcall_exit(xcon* x, const char* function, const dval* result);
// The value printer of trace and abort output.
void exec_print_value(FILE* out, xcon* x, const dval* cell);

// ---- SIGUSR1 ----------------------------------------------------------------------------------
// Deliveries so far; only the handler writes it (the loop counts those it has applied).
extern volatile std::sig_atomic_t exec_trace_toggles_pending;
// Set while the loop has work besides running instructions: pending toggles or profiling. The loop
// reads only this one word per instruction. (Hidden: the loop reads it straight from its address
// rather than through the table of addresses an exported variable is reached by.)
extern volatile std::sig_atomic_t exec_attention __attribute__((visibility("hidden")));
// Applies pending toggles (each flips the all-calls trace).
void exec_trace_apply_toggles();

// ---- profiler ---------------------------------------------------------------------------------
inline constexpr int PROF_EVERY = 0;
inline constexpr int PROF_COUNT = 1;
inline constexpr int PROF_TIME = 2;

int exec_start_profile(int n);
int exec_stop_profile();
int exec_clear_profile();
int exec_dump_profile(FILE* stream);
int exec_profile_hit(xcon* x);
int exec_profile_hit_at(xcon* x, const inst* pc);

// State read by the executor loop.
extern int exec_profile_on;
extern int exec_profile_mode;
extern std::atomic<int> exec_profile_ticks;
extern int32_t exec_profile_last_line;
extern int32_t exec_profile_last_index;
// Count mode: one tick every n instructions.
void exec_profile_count_instruction();

namespace testhooks {
void trace_reset();
}
