// The executor loop of compiled Tavrin code: fetch, dispatch on the instruction family, abort
// report; the stack pop that frees owned payloads; the pointer hooks the value code calls when
// array, table or record storage moves or goes away; the saved-pointer registry of RPUSH.
#pragma once

#include <cstdint>

#include "runtime/xstk.h"
#include "tav/xcon.h"

// Runs the function of the context from its pc until its FRET (the pc then points at the FRET):
// 1; or 0 after a failure, already reported with exec_abort.
int exec_run(xcon* x);
// Writes the abort report for the instruction at the pc; 1.
int exec_abort(xcon* x);
// Removes n cells from the top, freeing the payloads the cells own; 1.
int exec_pop(xstk* stk, int n);
// The context whose loop is executing; null outside any loop.
xcon* exec_running_xcon();

// Families served by other parts of the engine: calls and returns (FCALL, PFCALL, RFCALL, PRFCALL,
// CCALL, PCCALL) and the type-method families (STRING, PSTRING, BINARY, PBINARY, CV, GENERIC,
// BSITE, ARRAY, PARRAY, TABLE, PTABLE). A handler takes the context whose pc points at the
// instruction, advances the pc itself and returns 1, or 0 with a message on the error stack.
// Until one is installed, such an instruction fails the run. Null restores that.
using exec_family_fn = int (*)(xcon* x);
void exec_set_family_handler(int family, exec_family_fn fn);

// Nesting limit of Tavrin calls (loops running inside loops). Kept although a call's depth is
// otherwise unbounded: every Tavrin call nests a native exec_run, and a script recursing without
// end must fail its call, not overflow the native stack and end the engine.
inline constexpr int EXEC_MAX_DEPTH = 5000;
// Current nesting of exec_run.
int exec_run_depth();

// Entries of the saved-pointer registry (for inspection).
int exec_saved_pointer_count();

// 1 when the saved-pointer registry holds an entry for a cell of the stack.
int exec_stack_has_saved(const xstk* stk);

// Installs the executor's pointer hooks into the value code (done with the first context).
void exec_install_pointer_hooks();

// Instructions the executor may still run before it fails the running call ("step budget
// exhausted"); -1: no budget. Set by tests and fuzzing to stop endless loops in arbitrary code.
extern int64_t exec_step_budget;
// Jumps taken, calls, returns and methods the executor may still make before it fails the running
// call ("step budget exhausted"); -1: none. Unlike the step budget it leaves the loop on its fast
// path (straight-line code is bounded by its segment), so that fuzzing runs the decoded forms too.
extern int64_t exec_branch_budget;

namespace testhooks {
void exec_reset();
void exec_set_depth_limit(int limit);
// Starts a budget of `steps` instructions (-1 removes it); every instruction then takes the slow
// fetch, which counts it.
void exec_set_step_budget(int64_t steps);
// Starts a budget of `branches` (-1 removes it).
void exec_set_branch_budget(int64_t branches);
}
