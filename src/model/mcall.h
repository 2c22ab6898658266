// Calls of the trigger methods that types give the managers ("pre_create", "bind", ...): the method
// attribute is found along the object's type chain and run through the method seam with its
// arguments; the answer is checked for the type the caller needs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "db/dbat.h"
#include "runtime/mtx.h"
#include "runtime/value/dval.h"

// One argument of a trigger: an id of a base type (object version, binding site, integer, boolean),
// a text, or a cell passed as it is.
struct mcall_arg {
    int kind;  // 0 id, 1 text, 2 cell
    int bt;
    int32_t id;
    const char* text;
    const dval* cell;
};
inline mcall_arg mcall_cv(int32_t id) { return {0, BT_CV, id, nullptr, nullptr}; }
inline mcall_arg mcall_bsite(int32_t id) { return {0, BT_BSITE, id, nullptr, nullptr}; }
inline mcall_arg mcall_bool(int32_t flag) { return {0, BT_BOOLEAN, flag ? 1 : 0, nullptr, nullptr}; }
inline mcall_arg mcall_text(const char* text) { return {1, BT_STRING, 0, text ? text : "", nullptr}; }

// The method attribute of that name along the object's type chain: ENTID_NULL none, ENTID_BAD a
// failure.
ENTID mcall_find(int32_t cv, const char* name);

// Runs the method with the arguments; its answer in *result (owned by mtx). 1 when it ran.
int mcall_run(ENTID attr, const char* name, std::initializer_list<mcall_arg> args, MTXID mtx, dval* result);
// A method that must answer a boolean: 1 true, 0 false or a failure (13505 when it answered
// another type).
int mcall_bool_method(ENTID attr, const char* name, std::initializer_list<mcall_arg> args);
// A trigger found by name on cv: 1 when absent or answering true.
int mcall_trigger(int32_t cv, const char* name, std::initializer_list<mcall_arg> args);

// Reads an attribute of cv, own or inherited, not evaluated, into *result (owned by mtx); a missing
// one reads as void. 1, or 0 on a failure.
int mcall_attr(int32_t cv, const char* name, MTXID mtx, dval* result);
// Whether a read value holds nothing (void or no value).
bool mcall_is_void(const dval* v);

// Pushes a message of the model (severity 2) with up to four texts.
void mcall_push(const char* source, int line, int msg, std::initializer_list<const char*> texts = {});

// A decimal id text.
inline std::string mcall_id_text(int32_t id) { return std::to_string(id); }
