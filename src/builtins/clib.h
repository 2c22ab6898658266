// System builtins (namespace clib): the process environment, user information, temporary names,
// sleeping, running a command line through the command interpreter, and ending the process.
#pragma once

#include <cstdint>

// Ends the process at once with the status: the standard streams are flushed, nothing else is
// closed (not the database, not the connections).
[[noreturn]] void Clib_exit(int32_t status);
const char* Clib_getcwd();
const char* Clib_getenv(const char* name);
int32_t Clib_inenv(const char* name);
void Clib_putenv(const char* text);
const char* Clib_getlogin();
const char* Clib_getosuser();
// "name:password:uid:gid:comment:home:shell\n", "" for a user id the system does not know.
const char* Clib_getpw(int32_t uid);
// A name made from the template's trailing "X" characters that names nothing yet; "" on failure.
const char* Clib_mktemp(const char* path_template);
void Clib_sleep(int32_t seconds);
// Runs the command line with the command interpreter ("cmd /c"): its exit status, -1 when it
// could not run.
int32_t Clib_system(const char* command);
