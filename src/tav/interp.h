// Calls from native code into Tavrin: argument lists, calls by module and function name with
// argument conversion, module initialisation ("__INIT__"), the process-wide link cache, remote
// calls by name and the call counter the event loop watches.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "tav/obj/omgr.h"

inline constexpr int INTERP_MAXARGS = 20;
inline constexpr const char* INIT_FUNC_NAME = "__INIT__";

// Argument conversion of `interp_call`: none, or each argument converted to its parameter's type
// (the count checked too).
inline constexpr int INTERP_NO_CONVERT = 0;
inline constexpr int INTERP_CONVERT = 1;

// An argument list: its own context (a child of the creator's) and up to 20 cells.
struct tavargs {
    MTXID mtx;
    int numargs;
    dval cells[INTERP_MAXARGS];
};

// None after 3005 when no context or memory can be had.
tavargs* interp_args_create(MTXID parent);
int interp_args_free(tavargs* args);  // 1
MTXID interp_args_mtx(const tavargs* args);
// Every adding operation returns 1, or 0: a 21st argument (3004) or a failed array build.
int interp_add_arg(tavargs* args, const dval* cell);  // the cell's words; the payload stays the caller's
int interp_add_array_elements(tavargs* args, const dval* array);
int interp_add_integral_arg(tavargs* args, int32_t value, int bt);
int interp_add_generic_integral_arg(tavargs* args, int32_t value, int bt);
int interp_add_float_arg(tavargs* args, float value);
int interp_add_string_arg(tavargs* args, const char* text);
int interp_add_array_arg(tavargs* args, const int32_t* words, int bt);        // ended by 0
int interp_add_float_array_arg(tavargs* args, const uint32_t* bits);         // ended by a zero word
int interp_add_string_array_arg(tavargs* args, const char* const* texts);    // ended by null

// Calls module:function (module by index, or by name with index -1) with the list. The result
// (when a cell is given) is owned by `mtx`. 1, or 0 with the reason on the error stack.
int interp_call(MTXID mtx, oset* set, int32_t module, const char* mname, const char* fname, tavargs* args,
                int convert, dval* result);

// One argument group of `interp_call_by_name`.
struct interp_arg {
    int bt;                      // 1-10 integral, 11 float, 12 string, 13 array, 15 a value cell
    int elem_bt = 0;             // with 13: 1-10, 11 or 12
    int32_t ival = 0;
    double fval = 0;
    const char* text = nullptr;
    const void* array = nullptr; // with 13: int32_t[] ended by 0, uint32_t float bits ended by 0, or char*[] ended by null
    const dval* cell = nullptr;  // with 15

    static interp_arg integral(int bt, int32_t v) { return interp_arg{bt, 0, v}; }
    static interp_arg real(double v) { return interp_arg{BT_FLOAT, 0, 0, v}; }
    static interp_arg string(const char* s) { return interp_arg{BT_STRING, 0, 0, 0, s}; }
    static interp_arg array_of(int elem_bt, const void* a) { return interp_arg{BT_ARRAY, elem_bt, 0, 0, nullptr, a}; }
    static interp_arg value(const dval* c) { return interp_arg{BT_GENERIC, 0, 0, 0, nullptr, nullptr, c}; }
};

// Calls module:function of the executor's module set and converts its result into *out: 1-10
// int32_t, 11 float, 12 char* (copied into mtx), 13 by the element type int32_t* (ended by 0),
// float* or char** (ended by null), made in mtx. No result with rvbt 17 (out unused). A result of
// another base type than requested (15 when generic) fails with nothing on the error stack.
int interp_call_by_name(MTXID mtx, int rvbt, int elem_bt, void* out, const char* module, const char* function,
                        std::initializer_list<interp_arg> args = {});

// Runs the module's "__INIT__" once (the flag is set before it runs: never retried).
int interp_run_init(oset* set, int32_t module, const char* name);
unsigned interp_call_count();
void interp_forget_module_links(const char* module);
// 1 when a call by name has resolved this function already and its module has not been removed
// since: it exists, and a call need not look it up again.
int interp_function_linked(const char* module, const char* function);
// The request server's calls by name. A function a call by name has resolved (interp_function_linked)
// whose module is in the executor's set, kept as found: null when it is not so. What is kept holds
// until a module is added to or removed from a set or links are forgotten; the next lookup then
// finds the name again. interp_call_served is interp_call of it by name.
struct interp_fn;
const interp_fn* interp_served_function(const char* module, const char* function);
int interp_call_served(MTXID mtx, const interp_fn* fn, tavargs* args, int convert, dval* result);

// Remote calls by name. Two cells, no result wanted, sent without waiting: rfc_call's result.
int interp_rfc_call_by_name(const char* address, const char* module, const char* function, const dval* first,
                            const dval* second);
// A generic array of arguments; with time-out 0 and an empty or "self" address the call runs here.
// The reply text (module buffer, overwritten by the next call), empty without a reply; null when
// no context could be had or the argument is not a generic array.
const char* interp_rfc_call_by_name_args(const char* address, const char* module, const char* function,
                                         const dval* args, int timeout);
// Runs the call here; the plain text form of the result (module buffer), or null on failure.
const char* interp_call_local_text(const char* module, const char* function, const dval* args);

// Installs the executor's call families and the module initialisation hook (done by the first
// `interp_call`; the program calls it at start-up).
void interp_install();

namespace testhooks {
void interp_reset();
// Entries of the link cache.
int interp_link_cache_size();
// Frames of finished calls kept for the next calls.
int interp_spare_frame_count();
}  // namespace testhooks
