// Windows command lines and child processes.
//
// The engine builds Windows command lines: the program, then its arguments, each quoted by the C
// runtime's rules. Here a line is split back into words by the same rules and run with posix_spawn,
// never through a shell. Only the program is translated (Windows path to POSIX path, with the
// case-insensitive and ".exe" fallbacks; a bare name is searched in PATH); the other words pass
// unchanged, and the stand-in programs translate their own path arguments. A line whose program is
// "cmd" (any case, with or without ".exe") runs the engine's own command interpreter, "cmd" from
// VRK_HOST_CMD, else beside the running program, else in "../bin" from it; what follows "/c" is
// handed to it as one text, as the interpreter expects.
//
// Children get only their three standard streams (every other descriptor is closed in the child)
// and the default action of every signal.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// Splits a Windows command line into words: blanks and tabs separate words outside double quotes;
// 2n backslashes before a double quote give n backslashes and the quote opens or closes a quoted
// part; 2n+1 backslashes before a double quote give n backslashes and a literal quote; inside a
// quoted part "" gives a literal quote; other backslashes are literal.
std::vector<std::string> hostproc_split(const char* line);

// Quotes one word so that hostproc_split() gives it back unchanged: a word with a blank or a tab,
// and the empty word, is wrapped in double quotes; a double quote gets a backslash, the backslashes
// in front of it are doubled, and so are the backslashes before the closing quote.
std::string hostproc_quote(const char* word);

// The POSIX path of a program named in Windows form: a name with a drive or a separator is
// translated; a bare name is searched in each PATH directory; a name ending in ".exe" is also
// tried without it. 0, or -1 with errno ENOENT (or EACCES when it is not executable).
int hostproc_find_program(const char* program, std::string& posix);

// The engine's command interpreter: 0 and its POSIX path, or -1 with errno ENOENT.
int hostproc_cmd_path(std::string& posix);

// Starts a command line with the given standard streams (-1 inherits the engine's own). The child's
// process id, or -1 with errno (ENOENT when the program cannot be found, EINVAL for an empty line).
pid_t hostproc_spawn(const char* cmdline, int in_fd, int out_fd, int err_fd);

// The same for an argument vector (program first, null-ended).
pid_t hostproc_spawn_argv(const char* const* argv, int in_fd, int out_fd, int err_fd);

// Waits for a child through the engine's one reaper (host/hostchild.h): its exit code, 128 + the
// signal number when a signal ended it, or -1 with errno.
int hostproc_wait(pid_t pid);

// A new temporary file with no name (it goes when its last descriptor is closed), open for reading
// and writing, close-on-exec, in the engine's temporary directory: the descriptor, or -1 with errno.
int hostproc_temp_fd();

// Runs a command line with its standard output into `out`, waits, and gives the exit status:
// 0 and the status in `status`, or -1 with errno when it could not run.
int hostproc_capture(const char* cmdline, std::string& out, int* status);
