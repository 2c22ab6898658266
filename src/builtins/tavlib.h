// Language-library builtins (namespace tavlib).
#pragma once

#include <cstdint>

// Adds the object library at the path (made absolute against the working directory) to the
// executor's module set; 1, or 0 when it cannot be added (the reason on the error stack).
int32_t Tavlib_add_tvlib(const char* path);
// The same: libraries are object libraries of compiled Tavrin code; builtins come only from the
// builtin tables.
int32_t Tavlib_add_slib(const char* path);

// Sets the library's verbose mode: `Tavlib_have_function` and the object-image reader then tell
// why a lookup failed.
void Tavlib_set_verbose(int32_t flag);
int32_t Tavlib_get_verbose();
// 1 when a module of that name is loaded in the executor's module set, else 0.
int32_t Tavlib_have_module(const char* module);
// 1 when the module is loaded and has a function of that name, else 0.
int32_t Tavlib_have_function(const char* module, const char* function);

namespace testhooks {
void tavlib_reset();
}
