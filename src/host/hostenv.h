// The engine's process-environment boundary.
//
// The engine reads and writes environment variables as a Windows program would:
//   - names are found without regard to case; set and unset reuse an existing spelling, so "Path"
//     and "PATH" never exist side by side;
//   - a variable with an empty value reads as unset;
//   - the path-valued variables PATH, TEMP, TMP, USERPROFILE, VRK_HOME and VRK_PREF_FILE read in
//     Windows form (PATH separated by ";") and are stored in POSIX form (PATH separated by ":", its
//     elements on unmapped drives dropped), so child processes see POSIX values; HOME is kept as is;
//   - an unset USERPROFILE reads as the Windows form of HOME.
// Only setenv and unsetenv change the environment, so no caller's buffer ever becomes part of it.
#pragma once

#include <cstddef>
#include <string>

// 1 when the name (any case) is one of the translated path-valued variables, else 0.
int host_env_is_path_var(const char* name);

// The spelling under which the process environment holds the name: the exact one first, else the
// first entry that matches without regard to case. 1 and the spelling in `out`, or 0 when absent.
int host_env_spelling(const char* name, std::string& out);

// Reads a variable in the engine's view: 1 and the value in `out`, or 0 when it is unset or empty
// (out is cleared). A path value that cannot be shown in Windows form reads as unset.
int host_getenv(const char* name, std::string& out);

// Sets a variable (the value given in the engine's view): 0, or -1 with errno (EINVAL for a null or
// empty name or a name holding "=", ENOMEM, or the translation's error for a path value).
int host_setenv(const char* name, const char* value);

// Removes a variable under whatever spelling holds it: 1 when it was there, 0 when it was not,
// -1 with errno EINVAL for a bad name.
int host_unsetenv(const char* name);

// How many times the engine has changed the process environment (host_setenv, host_unsetenv):
// what a reader caches about the environment holds while the count stays the same.
unsigned long host_env_changes();

// The count above combined with a fingerprint of the process environment's entries, which changes
// as well when code outside the engine sets or removes a variable: a reader that caches the absence
// of a variable compares it.
unsigned long host_env_stamp();

// The index-th entry of the process environment as NAME=value in the engine's view (translated
// path values). 1 and the text in `out`, or 0 past the last entry.
int host_env_entry(std::size_t index, std::string& out);
