// Type methods of Tavrin values: the method numbering and signature table shared with the compiler,
// the common dispatch steps, the method-call trace lines, and the dispatchers of the string,
// byte-string, generic, array and table method families.
//
// A method call is one instruction: its family names the receiver's type, its count byte the method
// number, its operand the receiver; the arguments lie on the value stack, the first deepest. A
// dispatcher pops the arguments and then pushes the result (P forms push nothing).
#pragma once

#include <cstdint>

#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "tav/xcon.h"

// ---- the method table ---------------------------------------------------------------------------
// Type rules of parameters and results.
inline constexpr int MTR_BASE = 0;         // the base type given beside it
inline constexpr int MTR_SELF = 1;         // the receiver's own type
inline constexpr int MTR_ARRAY_OF = 2;     // an array of the base type given
inline constexpr int MTR_ELEM = 3;         // the element type of the receiver array
inline constexpr int MTR_KEY = 4;          // the key type of the receiver table
inline constexpr int MTR_VALUE = 5;        // the value type of the receiver table
inline constexpr int MTR_KEY_ARRAY = 6;    // an array of the receiver table's key type
inline constexpr int MTR_VALUE_ARRAY = 7;  // an array of its value type

inline constexpr int METHOD_MAX_PARAMS = 9;

struct method_param {
    const char* name;  // "a", "b", ...; null for an empty slot
    int32_t rule;
    int32_t basetype;
};

struct method_record {
    const char* name;
    int32_t basetype;  // receiver base type
    int32_t number;
    int32_t family;    // the family that calls it (the form that pushes the result)
    int32_t modifies;  // 1 when the method changes its receiver
    method_param params[METHOD_MAX_PARAMS];
    int32_t result_rule;
    int32_t result_basetype;  // rule 0 with BT_VOID: no result
};

inline constexpr int METHOD_TABLE_SIZE = 271;
// METHOD_TABLE_SIZE records followed by one whose name is null.
extern const method_record method_table[METHOD_TABLE_SIZE + 1];

struct method_type_name {
    const char* name;
    int32_t basetype;
};
// The types whose method calls can be traced, ended by a null name.
extern const method_type_name method_type_names[];

// Looks up (receiver base type, method number) in method_table. Found: type name (from
// method_type_names; "" when the type is not listed), method name and parameter count. Not found:
// both names "" and *nparams left as it was. Always 1.
int exec_method_info(int basetype, int number, const char** type_name, const char** method_name, int* nparams);

// The method number of a method name for a receiver base type; -1 when the table has none.
int exec_method_number(int basetype, const char* name);

// ---- trace lines ----------------------------------------------------------------------------------
// "calling <receiver>:<method>(<nargs top cells>)\n"; raises the trace depth.
void exec_trace_method_enter(xcon* x, const dval* receiver, const char* method, int nargs);
// "return from <receiver>:<method>(<nargs top cells>)", then ": <result>" when a result is given,
// then the end of the line; lowers the trace depth. Written while the arguments are still on the
// stack, so that they are printed from live cells.
void exec_trace_method_exit(xcon* x, const dval* receiver, const char* method, int nargs, const dval* result);

// ---- dispatch steps shared by the dispatchers ---------------------------------------------------
struct method_call {
    xcon* x;
    int family;
    int number;
    int basetype;         // the dispatcher's receiver base type
    opdesc recv;          // the receiver operand
    MTXID mtx;            // the context's memory context
    int traced;
    const char* method;   // name for the trace lines ("" when the table has none)
    int nparams;
};

// Reads family and number, fetches the receiver (may_be_nil: a receiver without a value is
// accepted), checks its base type (assertion `assert_text`), decides tracing (trace: the type is
// traceable) and writes the entry line, and gets the memory context (4310). 1, or 0 on failure.
int method_begin(method_call* mc, xcon* x, int basetype, const char* assert_text, int may_be_nil, int trace);
// Argument k (1 = first) of n as it lies on the stack: the cell at depth n - k + 1.
dval* method_arg(xcon* x, int k, int n);
// The same followed through pointer cells; none (message on the error stack) for a dangling one.
dval* method_arg_cell(xcon* x, int k, int n);
// A string argument followed through pointers; 4300 when it has no value. 1 or 0.
int method_text_arg(xcon* x, int k, int n, const dstr** text);
// Trace exit line, pop `npop` argument cells, push `result` unless it is null, advance the pc. 1 or 0.
int method_finish(method_call* mc, int npop, const dval* result);
// Finishes a call that made `result`: the form that keeps results pushes it; the P form drops it
// and frees what it owns. Otherwise as method_finish.
int method_finish_made(method_call* mc, int npop, dval* result);
// Integer argument k of n: the payload word of its cell as it lies on the stack.
int32_t method_int_arg(xcon* x, int k, int n);
// 4301 "unknown method <number> for type <type>"; 0.
int method_unknown(int number, int basetype);
// 4300 "Attempt to access uninitialized data" (severity 2); 0.
int method_uninitialized(int line);
// 4310 (severity 2); 0.
int method_no_memory(int line);
// Whether the family is the form that discards the result.
bool method_is_p_form(int family);

// ---- dispatchers ------------------------------------------------------------------------------
// Each takes the context whose pc points at the method-call instruction: 1 when the instruction
// completed and the pc advanced by one instruction, 0 with a message on the error stack.
int exec_op_string(xcon* x);          // STRING, PSTRING
int exec_op_binary_methods(xcon* x);  // BINARY, PBINARY
int exec_op_generic(xcon* x);         // GENERIC (base_type)
int exec_op_array(xcon* x);           // ARRAY, PARRAY
int exec_op_table(xcon* x);           // TABLE, PTABLE
// Method families without a dispatcher (object types whose methods are not served here): an
// orderly "unknown method" error.
int exec_op_unknown_method(xcon* x);

// Installs the dispatchers above into the executor loop (and the method-name lookup of the call
// trace). Calling it again does nothing.
void exec_install_method_handlers();

namespace testhooks {
void methods_reset();
}
