// The builtin dispatcher: the bridge from the CCALL and PCCALL instructions to the native builtins.
//
// A call names its builtin through a LINK record whose module and function names form the key
// "namespace:Name". The dispatcher finds the key in the ordered list of builtin tables (installed by
// the builtin library with `ccall_set_tables`), caches the binding in the LINK record, converts the
// argument cells into native words by type code, calls the binding, turns its typed result back into
// a value cell and pushes it.
//
// Every binding follows one protocol: store its bare name in the result record, check the argument
// count (3900) and each argument's type code in order (3901), call its worker, store the worker's
// result with `ccall_set_result` (a void builtin stores nothing), return 1.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "tav/obj/orec.h"

struct xcon;

// Type codes of arguments and results.
enum ccall_type_code : int {
    CCT_NONE = 0,           // no result
    CCT_INT = 1,            // integer-like base types 1-10: the payload
    CCT_FLOAT = 2,          // the IEEE single-precision bits
    CCT_STRING = 3,         // const char*: argument: the cell's own text; result: copied by the dispatcher
    CCT_BINARY = 4,         // bnry*: argument: the cell's own object; result: bytes copied
    CCT_INT_ARRAY = 8,      // int32_t* ended by 0
    CCT_FLOAT_ARRAY = 9,    // argument: ccall_float_array*; result: uint32_t bit patterns ended by 0
    CCT_STRING_ARRAY = 10,  // char** ended by null
    CCT_VALUE = 11,         // dval*: the (dereferenced) cell itself; never a result
    CCT_BINARY_ARRAY = 12,  // intptr_t* of bnry pointers ended by 0
};

// A float-array argument carries its count (its elements have no end mark).
struct ccall_float_array {
    int32_t count;
    const float* values;
};

// The result record of one call. The dispatcher sets type 0 and mtx before the call; the binding
// stores name first, then type and value.
struct ccall_result {
    const char* name;  // the builtin's bare name
    int type;          // ccall_type_code
    intptr_t value;    // a 32-bit value (sign-extended) or a pointer, by type
    MTXID mtx;         // the calling context's memory context
};

// Every binding: 1 on success, 0 with the reason on the error stack.
using ccall_binding = int (*)(ccall_result* result, int argc, const int* types, const intptr_t* values);

// One row of a builtin table; a table ends with a row whose key is null.
struct builtin_entry {
    const char* key;  // "namespace:Name", case-sensitive
    ccall_binding binding;
};

// Installs the ordered list of builtin tables (ended by null) that CCALL targets are searched in.
// Until it is called no builtin is known. The list and its tables must outlive every call.
void ccall_set_tables(const builtin_entry* const* tables);
const builtin_entry* const* ccall_get_tables();
// First row whose key equals `key` byte for byte, tables in order; null when none.
const builtin_entry* ccall_find(const char* key);

// The CCALL/PCCALL call proper, for the instruction at the context's pc. `mname` and `fname` are the
// object code's names (kept by the link, not copied) while the link is not yet linked; null once
// it is. 1 after the call was made and its result pushed; 0 with the reason on the error stack.
int ccall_resolve(xcon* x, link_rec* link, const char* mname, const char* fname);
// A last argument given as a text, without a cell on the stack (the executor passes a string
// constant so), and what the builtin wrote back into it (ccall_text_arg_set).
struct ccall_given_text {
    const char* text;
    bool rewritten;
    std::string now;
};
// The same for a linked link; `given` (or none) is the last argument, the others are on the stack.
// Anything that fails leaves the arguments on the stack as they were.
int ccall_call(xcon* x, link_rec* link, ccall_given_text* given);

// Converts one argument cell into a type code and word; arrays are built in mtx. 1; or 0 when an
// array converter failed, or with type 0 and nothing reported when the cell has a kind no code
// carries (void, pointer, bad, arrays of composite elements).
int ccall_convert_args(MTXID mtx, dval* cell, int* type, intptr_t* value);
// Turns the result record into a cell for the declared result (cc mode: bits 0-6 a base type, bit 7
// "array of"). The cell is the dispatcher's static one (arrays of binaries: a new cell in the
// result's context); copy it at once. Null after an error report (3903, 3904).
dval* ccall_convert_result(ccall_result* result, int rvbt);

// A text argument (code 3) that its builtin writes back: the text as the dispatcher passed it and
// the argument's position.
struct ccall_text_arg {
    const char* text;
    int index;
};

// For bindings.
void ccall_set_result(ccall_result* result, int type, intptr_t value);
// Sets the text of a text argument's cell (the caller's variable when the argument was passed by
// reference; a copy on the stack otherwise), text and length: 1, or 0 when the call does not come
// through the dispatcher or the cell no longer holds the text given.
int ccall_text_arg_set(ccall_text_arg arg, const char* text);
int ccall_argcount_error(const char* name);  // 3900 with the name; returns 0
int ccall_argtype_error(const char* name);   // 3901 with the name; returns 0

// Set by builtins to stop the running Tavrin code once they return (3906); cleared by the dispatcher.
extern int ccall_abort_requested;

// Trace filters: builtins whose bare name begins with a never-traced prefix write no trace lines;
// result-hidden (module, function) pairs write their call and return lines but not the result.
int ccall_never_traced(const char* fname);
int ccall_result_hidden(const char* mname, const char* fname);

namespace testhooks {
void ccall_reset();
// Number of table searches made so far.
long ccall_search_count();
}  // namespace testhooks
