// Helpers shared by the attribute manager's source files (not for other modules).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "db/dbat.h"
#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "tav/interp.h"

// Pushes a message of the attribute manager with up to two texts.
void am_push(int severity, int line, int msg, std::initializer_list<const char*> texts = {});
// "Attribute '%1' does not exist for %2." under the number given (13506, 13604, 13705).
void am_push_missing(int line, int msg, int32_t cv, const char* name);

// cell := a string owned by mtx; 1, or 0 when memory fails.
int am_set_text(dval* cell, MTXID mtx, const char* text);
// cell := void (nil), marked generic.
void am_set_void(dval* cell);
// Whether the cell holds no value (nil, or a void held value).
bool am_is_void(const dval* cell);

// An argument of a method call: an object version (compver), a string, a boolean, a time or a
// value passed as it is.
struct am_arg {
    enum Kind { CV, TEXT, BOOL, TIME, VALUE } kind;
    int32_t number;
    const char* text;
    const dval* cell;
    static am_arg cv(int32_t id) { return {CV, id, nullptr, nullptr}; }
    static am_arg str(const char* s) { return {TEXT, 0, s, nullptr}; }
    static am_arg flag(int on) { return {BOOL, on ? 1 : 0, nullptr, nullptr}; }
    static am_arg time(int32_t t) { return {TIME, t, nullptr, nullptr}; }
    static am_arg value(const dval* c) { return {VALUE, 0, nullptr, c}; }
};
// Runs a method attribute with the arguments: a value method into *result, or (result null) a
// boolean method whose answer is returned. 1/0 as am_attr_method and am_attr_method_bool.
int am_run(ENTID method, const char* name, std::initializer_list<am_arg> args, MTXID mtx, dval* result);

// The type method `method` for an attribute of type `type`: ENTID_BAD a failure, ENTID_NULL none.
ENTID am_type_method(int32_t type, const char* method);

// The loop both copies share: each named attribute's value read from source by get and, when not
// void, written to target by put with its type; stops at the first failure; target touched at the end.
int am_copy_named(int32_t source, const char* const* names, int32_t target,
                  int (*get)(int32_t source, const char* name, MTXID sub, dval* value),
                  int (*put)(int32_t target, const char* name, MTXID sub, int32_t type, const dval* value));

// Unloads the module of a method attribute whose source changes or whose row goes away.
void am_forget_module(ENTID attr);
