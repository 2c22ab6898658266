// Process runner: Windows command lines with quoting, running a program and taking its output,
// running and waiting, and pipelines through pipes into a file.
//
// Results report through errno: 0 for success, 1 when a program could not be run, 2 when a
// directory and a program cannot be joined, 3 when a command line does not fit its buffer.
// Children get only their standard streams.
#pragma once

#include <cstddef>

// Builds "<program> <arg> ..." in the buffer, each element quoted when it holds a blank or a tab
// (double quotes get a backslash, backslashes before a quote or the closing quote are doubled, an
// empty element is ""). The program is joined to the directory when one is given. The arguments
// end with a null. The buffer, or null with errno 3 (does not fit) or 2 (cannot join).
char* process_create_command(char* buffer, size_t size, const char* directory, const char* program, ...);
// The same with the arguments in a null-ended array.
char* process_create_command_v(char* buffer, size_t size, const char* directory, const char* program,
                               const char* const* args);

// Runs a command line and gives the text of its standard output; the text stays valid until the
// next call. Null with errno 1 when the program could not be run.
char* process_start(const char* command_line);
// Runs the program of an argument vector (program first, null-ended) and waits: its exit status,
// or -1 with errno 1.
int process_wait(const char* const* argv);
// Runs a command line and waits: its exit status, or -1 with errno 1.
int process_wait_any(const char* command_line);
// Runs a command line with its standard output and standard error into files (Windows paths,
// created new; null inherits the engine's stream) and waits: the exit status (0 success), or -1
// with errno 1 when the program could not be run. A child ended by a signal gives 128 + signal.
int process_run_args(const char* command_line, const char* stdout_file, const char* stderr_file);
// Runs the commands as one pipeline: the first reads the standard input, each writes into the
// next, the last into the output file (created new). `handles` gets each stage's process id
// (wait for them with hostproc_wait) and ends with -1. 1 when every stage started, else 0 after an
// "ERROR: ..." line on the standard error stream (a stage that cannot be found prints nothing);
// the stages already started are then stopped and reaped, and `handles` holds only -1.
int process_run_pipeline(const char* const* commands, const char* output_file, int* handles);
// Runs the commands as one pipeline and waits for every stage: the first reads the input file (a
// Windows path; null: the engine's standard input), each writes into the next, the last into the
// engine's standard output. Each stage's exit status goes into `statuses` (as process_run_args
// gives it). 1 when every stage ran, else 0 with errno 1 (the input cannot be opened, or a stage
// cannot be started: the stages already started are stopped and reaped).
int process_run_stages(const char* const* commands, const char* input_file, int* statuses);
