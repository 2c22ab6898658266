// Language-library builtins (namespace tavlib).
#pragma once

#include <cstdint>

// Adds the object library at the path (made absolute against the working directory) to the
// executor's module set; 1, or 0 when it cannot be added (the reason on the error stack).
int32_t Tavlib_add_tvlib(const char* path);
// The same: libraries are object libraries of compiled Tavrin code; builtins come only from the
// builtin tables.
int32_t Tavlib_add_slib(const char* path);
