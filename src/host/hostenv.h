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

// How many times the engine has changed the process environment (host_setenv, host_unsetenv).
unsigned long host_env_changes();

// What a reader needs to know whether a variable has been added to the process environment since a
// moment: the engine's count of changes and the shape of the environment's array (where it is, its
// first and last entries and their number). A variable added by anyone, through setenv or putenv,
// changes one of them, as does a removal, so a name found absent at that moment is still absent while
// the mark holds. (A value replaced in place does not move the mark: it tells nothing of a name that
// was absent.) Taking a mark walks the array; checking it reads three of its entries.
struct host_env_mark {
    unsigned long changes = 0;
    char** array = nullptr;
    std::size_t count = 0;
    const char* first = nullptr;
    const char* last = nullptr;
};
void host_env_mark_take(host_env_mark& mark);
bool host_env_mark_holds(const host_env_mark& mark);

// The index-th entry of the process environment as NAME=value in the engine's view (translated
// path values). 1 and the text in `out`, or 0 past the last entry.
int host_env_entry(std::size_t index, std::string& out);
