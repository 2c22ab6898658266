// Language-library builtins (namespace tavlib): time and date texts, file information, directory
// scans with regular expressions, keyword replacement in templates, relative paths, module and
// library introspection, the executor's trace and profile switches and the rule-driven scanner.
// The process and pipe builtins of the namespace are in tavlib_proc.h, the scheduler trampolines
// in tavlib_sched.h.
//
// Text and list results stay the worker's until its next call (the dispatcher copies them).
// Scanners and scans reach Tavrin code as small integer handles (0 is none); a handle that names
// nothing is refused.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"

// Longest keyword of Tavlib_keyword_replace (shorter than this); longer ones are copied through.
inline constexpr int MAX_KW = 128;

// The namespace's shared temporary context: opened on first use, emptied on every later use.
// MTXID_BAD after "tavlib_get_tmpmtxid: mtx_open() failed.\n" on the standard error stream.
MTXID tavlib_get_tmpmtxid();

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
int32_t Tavlib_have_library(const char* library);
char* const* Tavlib_get_libraries();
char* const* Tavlib_get_modules();
// "<result type>(<parameter type>,...)"; empty when the module or function is not found.
const char* Tavlib_function_form(const char* module, const char* function);

void Tavlib_trace_abort();
int32_t Tavlib_get_errno();
const char* Tavlib_get_errtxt(int32_t err);
int32_t Tavlib_get_time();
int32_t Tavlib_get_time_ms();
const char* Tavlib_dtptest(char** args);
const char* Tavlib_time2string(int32_t time, const char* format);
int32_t Tavlib_string2time(const char* text);

int32_t Tavlib_file_mtime(const char* path);
int32_t Tavlib_file_atime(const char* path);
int32_t Tavlib_file_size(const char* path);
const char* Tavlib_file_size_str(const char* path);
int32_t Tavlib_file_mode(const char* path);
const char* Tavlib_file_owner(const char* path);
const char* Tavlib_file_group(const char* path);
const char* Tavlib_file_info(const char* path);

char* const* Tavlib_scan_dir(const char* directory, const char* pattern);
char* const* Tavlib_scan_dir_ext(const char* directory, const char* pattern);
char* const* Tavlib_lscan_dir_ext(const char* directory, const char* pattern);

void Tavlib_start_dump();
void Tavlib_stop_dump();
int32_t Tavlib_dump_is_set();
void Tavlib_start_trace();
void Tavlib_stop_trace();
int32_t Tavlib_trace_is_set();
int32_t Tavlib_start_ftrace(const char* name);
int32_t Tavlib_stop_ftrace(const char* name);
int32_t Tavlib_ftrace_is_set(const char* name);
char* const* Tavlib_traced_funcs();
void Tavlib_set_trace_length(int32_t n);
int32_t Tavlib_get_trace_length();
void Tavlib_start_profile(int32_t n);
void Tavlib_stop_profile();
void Tavlib_clear_profile();
// Writes the profile to the stream of a stream handle (tavio.h); the second word is not used.
void Tavlib_dump_profile(int32_t stream, int32_t unused);
int32_t Tavlib_mtx_dump(int32_t mtx, const char* text);

int32_t Tavlib_comp_rules(char** rules);
void Tavlib_del_rules(int32_t lexer);
int32_t Tavlib_start_scan(int32_t lexer, const char* text);
void Tavlib_end_scan(int32_t scan);
const char* Tavlib_next_token(int32_t scan);
const char* Tavlib_token_text(int32_t scan);

const char* Tavlib_keyword_replace(const char* text, dval* table);
const char* Tavlib_mapfilename(const char* name);
const char* Tavlib_rpath(const char* path, const char* base);
const char* Tavlib_host_id();
void Tavlib_NFS_sync(const char* path);
// The drive type of the path's volume: 4 for a network volume (NFS, SMB/CIFS), else 3.
int32_t Tavlib_is_local_file(const char* path);

namespace testhooks {
void tavlib_reset();
}
