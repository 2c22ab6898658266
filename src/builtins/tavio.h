// Input and output builtins (namespace tavio): file streams, whole-file reads and writes, line
// input from standard input that keeps the engine serving remote calls while it waits, the
// personal log with timestamped log lines, and three small byte algorithms.
//
// Streams reach Tavrin code as small integer handles, never as addresses: 1, 2 and 3 are the
// standard input, output and error streams, opened streams get the next free number from 4 up, and
// 0 is no stream. A handle that names no open stream fails cleanly (errno EBADF) with the
// builtin's failure result.
//
// Text and binary results stay the worker's until its next call (the dispatcher copies them).
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/value/dval.h"

struct bnry;

inline constexpr int32_t TAVIO_STDIN = 1;
inline constexpr int32_t TAVIO_STDOUT = 2;
inline constexpr int32_t TAVIO_STDERR = 3;

// Longest line of Tavio_fgets (without its terminator); of the line input from a pipe or file,
// with its line break; and of a line typed at the console, without it.
inline constexpr int TAVIO_FGETS_MAX = 1998;
inline constexpr int TAVIO_LINE_MAX = 1023;
inline constexpr int TAVIO_KEYS_MAX = 1022;
// Files of this size or more are not read into memory.
inline constexpr int64_t TAVIO_READ_FILE_LIMIT = 999999999;

// ---- stream handles (for the other builtins that take or give streams) -------------------------
// The stream of a handle, or null with errno EBADF.
FILE* tavio_stream(int32_t handle);
// Registers an open stream and gives its handle; 0 when the table cannot grow (the stream is then
// the caller's to close).
int32_t tavio_stream_add(FILE* stream);

// ---- the builtins ---------------------------------------------------------------------------------
void Tavio_print(const char* text);
int32_t Tavio_fopen(const char* name, const char* mode);
const char* Tavio_fread(int32_t stream, int32_t n);
const bnry* Tavio_fread_bin(int32_t stream, int32_t n);
int32_t Tavio_set_NTFS_modtime(const char* path, int32_t flags, int32_t time);
void Tavio_echo_off(int32_t flag);
const char* Tavio_fgets(int32_t stream);
const char* Tavio_fgetsnb(int32_t stream);
const char* Tavio_fgetpassword(int32_t stream);
void Tavio_interrupt_fgetsnb();
int32_t Tavio_fwrite(int32_t stream, const char* text);
int32_t Tavio_fputs(int32_t stream, const char* text);
int32_t Tavio_fwrite_bin(int32_t stream, bnry* data);
int32_t Tavio_fclose(int32_t stream);
int32_t Tavio_flush(int32_t stream);
int32_t Tavio_stdin();
int32_t Tavio_stdout();
int32_t Tavio_stderr();
const char* Tavio_read_file(const char* name);
const bnry* Tavio_read_file_bin(const char* name);
int32_t Tavio_write_file(const char* name, const char* text);
int32_t Tavio_write_file_bin(const char* name, bnry* data);
void Tavio_dump_data(dval* value, int32_t stream);
int32_t Tavio_data_size(dval* value);
void Tavio_log_message(int32_t stream, const char* text);
int32_t Tavio_checksum(const char* name);
int32_t Tavio_set_stdout_bin();
int32_t Tavio_scan_bnry(bnry* data, bnry* set, int32_t count);
int32_t Tavio_fileName_hash(const char* text);
// Closes the current personal log and sets the new file name; empty or null switches it off. The
// file is opened in append mode on first use.
void Tavio_set_personal_logfile(const char* name);

// ---- services of the namespace ---------------------------------------------------------------------
// The stream that output meant for `stream` goes to: the personal log when one is set and the
// stream is the standard output or standard error (opened on first use), else the stream itself,
// also when the log cannot be opened.
FILE* tavio_log_stream(FILE* stream);
// "%m/%d/%Y %H:%M:%S " in local time, or "%m/%d/%Y %H:%M:%S GMT " in universal time; static buffer.
const char* tavio_timestamp(int local);
// The platform's expanded form of a file name (environment references, normalised); static buffer,
// empty when it cannot be expanded.
const char* tavio_mapfilename(const char* name);
// The whole file as text, under the read limit: 1 and the bytes (NUL-terminated in the buffer the
// call returns through `text`, valid until the next whole-file read), or 0 (missing, unreadable,
// too big: the last prints its message on the standard error stream).
int tavio_read_whole(const char* name, const char** text, int64_t* length);
// The same for an open descriptor positioned at its start (the capture files of child processes);
// `name` is what the too-big message names.
int tavio_read_whole_fd(int fd, const char* name, const char** text, int64_t* length);

namespace testhooks {
// Closes every opened stream, switches the personal log off and clears the line-input state.
void tavio_reset();
// Handles in use beside the standard streams.
int tavio_open_streams();
}  // namespace testhooks
