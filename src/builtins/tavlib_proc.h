// Process and pipe builtins (namespace tavlib): starting other programs synchronously or
// asynchronously, with their output captured, with pipes in both directions, and with
// notification when they end or a signal arrives.
//
// Command lines are Windows command lines; programs run from an argument vector, never through a
// shell (host/hostproc.h). The waits of Tavlib_exec_system2 and the serial starts keep the event
// loop turning, so the engine answers remote calls while such a child runs; the other runs and the
// pipe reads block.
//
// Pipes live in a table of MAX_PIPES slots; a slot's index (0 to 9) is the pipe handle. A handle
// outside the table or of a free slot is refused (-1, or the empty text).
#pragma once

#include <cstdint>

inline constexpr int MAX_PIPES = 10;

// Pipe flags of Tavlib_open_pipe.
inline constexpr int32_t TAVLIB_PIPE_READ = 1;      // the caller reads the child's output
inline constexpr int32_t TAVLIB_PIPE_STDIN = 2;     // a pipe to the child's standard input
inline constexpr int32_t TAVLIB_PIPE_STDOUT = 4;    // a pipe from its standard output
inline constexpr int32_t TAVLIB_PIPE_STDERR = 8;    // a pipe from its standard error
inline constexpr int32_t TAVLIB_PIPE_SEPARATE = 16; // with 4 alone: standard error stays apart

// Start words of the asynchronous starts.
inline constexpr int32_t TAVLIB_START_INHERIT = 0x1;
inline constexpr int32_t TAVLIB_START_APPEND = 0x2;
inline constexpr int32_t TAVLIB_START_SHOW = 0x100;
inline constexpr int32_t TAVLIB_START_HIDE = 0x200;
inline constexpr int32_t TAVLIB_START_DAEMON = 0x10000;

// The start word of a null-ended list of start words ("inherit", "append", "show", "hide",
// "daemon", whole words; others are ignored); 0 for a null or empty list.
int32_t tavlib_start_word(char* const* words);
// The window show mode of a start word: 5 (shown) with "show" or without "hide", else 0 (hidden);
// plus 0x1000 with "inherit". Windows only: here every child shares the engine's console.
int tavlib_show_mode(int32_t word);

// Prints "<builtin>: Cannot execute command '<command>': <system error text>" on the standard error
// stream.
void tavlib_cannot_execute(const char* builtin, const char* command);

const char* Tavlib_exec_cmd(const char* command);
const char* Tavlib_exec_cmd_input(const char* command, const char* input);
int32_t Tavlib_exec_pipe(const char* first, const char* second);
int32_t Tavlib_open_pipe(const char* command, int32_t flags);
int32_t Tavlib_open_pipev(const char* program, char** args, int32_t flags);
int32_t Tavlib_pipe_get_pid(int32_t slot);
void Tavlib_put_pipe(const char* text, int32_t slot);
const char* Tavlib_get_pipe(int32_t slot, int32_t max);
int32_t Tavlib_pipe_out_stream(int32_t slot, const char* mode);
int32_t Tavlib_pipe_eof(int32_t slot);
void Tavlib_close_pipe(int32_t slot);
int32_t Tavlib_exec_system(const char* command);
int32_t Tavlib_exec_system_hide(const char* command);
int32_t Tavlib_exec_system2(const char* command);
const char* Tavlib_exec_sync(const char* program, char** args);
int32_t Tavlib_exec_async(const char* program, char** args, const char* out_file, const char* err_file);
int32_t Tavlib_exec_async_daemon(const char* program, char** args, const char* out_file, const char* err_file);
int32_t Tavlib_exec_async_append(const char* program, char** args, const char* out_file, const char* err_file);
int32_t Tavlib_exec_async_hide(const char* program, char** args, const char* out_file, const char* err_file);
int32_t Tavlib_exec_async_ex(const char* program, char** args, const char* out_file, const char* err_file,
                             char** words);
int32_t Tavlib_exec_async_str(const char* command, const char* out_file, const char* err_file);
int32_t Tavlib_exec_serial(const char* program, char** args, const char* out_file, const char* err_file);
int32_t Tavlib_exec_serial_append(const char* program, char** args, const char* out_file, const char* err_file);
void Tavlib_signal_notify(int32_t sig, const char* module, const char* function);
void Tavlib_process_notify(int32_t pid, const char* module, const char* function);

namespace testhooks {
// Closes every pipe slot (children are not waited for).
void tavlib_proc_reset();
// The show mode and append flag of the latest asynchronous start.
int tavlib_last_show_mode();
int tavlib_last_append();
}  // namespace testhooks
