// Calls the database layer makes to owners that sit above it (the language engine, the remote-call
// layer, the object model, the builtins) or beside it and are built later. Each owner registers its
// function at start-up; until then the layer gets the default stated with each seam, so the layer
// runs and is tested on its own.
#pragma once

#include <cstdint>
#include <initializer_list>

// One argument of a Tavrin call: an integer or a text.
struct dbhook_arg {
    bool is_text = false;
    int32_t ival = 0;
    const char* text = nullptr;
    static dbhook_arg integer(int32_t v) { return dbhook_arg{false, v, nullptr}; }
    static dbhook_arg string(const char* s) { return dbhook_arg{true, 0, s}; }
};

// Calls the Tavrin function module:function with the arguments, no result wanted; 1 or 0.
// Default: nothing is called, 0.
using dbhook_call_fn = int (*)(const char* module, const char* function, const dbhook_arg* args, int nargs);
void dbhook_set_call(dbhook_call_fn fn);
int dbhook_call(const char* module, const char* function, std::initializer_list<dbhook_arg> args = {});

// The administrator's account record, as the administration records give it: 0 and the record in
// the buffer (three terminated texts one after the other: domain, user name, password); above 0
// the size needed (nothing copied); -1 when it cannot be read. Default: -1.
using dbhook_admin_fn = int (*)(char* buffer, int size);
void dbhook_set_admin(dbhook_admin_fn fn);
int dbhook_fetch_admin(char* buffer, int size);
// Field n (0 domain, 1 user name, 2 password) of a record of `size` bytes: 1 and the field, or 0
// when the record holds fewer fields.
int dbhook_admin_field(const char* record, int size, int n, const char** field);

// Writes a text to a log stream with a time stamp in front (stream 1: standard output, 2: standard
// error).
// Default: the text on the standard output as it stands, flushed.
using dbhook_log_fn = void (*)(int stream, const char* text);
void dbhook_set_log(dbhook_log_fn fn);
void dbhook_log(int stream, const char* text);

// Marks an object version modified now, in a transaction of its own; 1 or 0. Default: 1.
using dbhook_touch_fn = int (*)(int32_t cv);
void dbhook_set_touch(dbhook_touch_fn fn);
int dbhook_touch(int32_t cv);

// The status name of a state value. Default: "" for 0, else the value as "0x%04X".
using dbhook_status_name_fn = const char* (*)(int32_t state);
void dbhook_set_status_name(dbhook_status_name_fn fn);
const char* dbhook_status_name(int32_t state);

namespace testhooks {
// Every seam back to its default.
void dbhooks_reset();
}
