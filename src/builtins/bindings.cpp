/*
 * Declares the builtins that Tavrin code can call and hands them to the call dispatcher. Each
 * namespace has an array of declaration rows, and `entries_of` turns it into a lookup table closed
 * by a null entry. `kNamespaces` pairs rows with tables under the namespace's name, while
 * `kMasterList` strings the bare tables together in the same order. Rows and tables are constant
 * data, so the two accessors work at any time. The dispatcher, the object model's scheduler link
 * and the trace stream are connected only when `builtins_init` runs.
 */
#include "builtins/bindings.h"

#include "builtins/arfc.h"
#include "builtins/clib.h"
#include "builtins/dbi.h"
#include "builtins/emi.h"
#include "builtins/platns.h"
#include "builtins/tavio.h"
#include "builtins/tavlib.h"
#include "builtins/tavlib_proc.h"
#include "builtins/tavlib_sched.h"
#include "builtins/tavlib_sign.h"
#include "builtins/unix.h"
#include "model/mseam.h"
#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/netapi.h"
#include "platform/path.h"
#include "platform/pathfs.h"
#include "platform/pref.h"
#include "platform/prod.h"
#include "platform/rpath.h"
#include "platform/winsvc.h"
#include "model/acs.h"
#include "model/acsrule.h"
#include "tav/trace.h"

namespace {

// ---- the declarations, one row per builtin: namespace, name, result code, worker, argument codes

constexpr auto kTavio = std::to_array<builtin_decl>({
    builtin_row<"tavio", "Tavio_print", CCT_NONE, Tavio_print, CCT_STRING>(),
    builtin_row<"tavio", "Tavio_fopen", CCT_INT, Tavio_fopen, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavio", "Tavio_fread", CCT_STRING, Tavio_fread, CCT_INT, CCT_INT>(),
    builtin_row<"tavio", "Tavio_fread_bin", CCT_BINARY, Tavio_fread_bin, CCT_INT, CCT_INT>(),
    builtin_row<"tavio", "Tavio_set_NTFS_modtime", CCT_INT, Tavio_set_NTFS_modtime, CCT_STRING, CCT_INT, CCT_INT>(),
    builtin_row<"tavio", "Tavio_echo_off", CCT_NONE, Tavio_echo_off, CCT_INT>(),
    builtin_row<"tavio", "Tavio_fgets", CCT_STRING, Tavio_fgets, CCT_INT>(),
    builtin_row<"tavio", "Tavio_fgetsnb", CCT_STRING, Tavio_fgetsnb, CCT_INT>(),
    builtin_row<"tavio", "Tavio_fgetpassword", CCT_STRING, Tavio_fgetpassword, CCT_INT>(),
    builtin_row<"tavio", "Tavio_interrupt_fgetsnb", CCT_NONE, Tavio_interrupt_fgetsnb>(),
    builtin_row<"tavio", "Tavio_fwrite", CCT_INT, Tavio_fwrite, CCT_INT, CCT_STRING>(),
    builtin_row<"tavio", "Tavio_fputs", CCT_INT, Tavio_fputs, CCT_INT, CCT_STRING>(),
    builtin_row<"tavio", "Tavio_fwrite_bin", CCT_INT, Tavio_fwrite_bin, CCT_INT, CCT_BINARY>(),
    builtin_row<"tavio", "Tavio_fclose", CCT_INT, Tavio_fclose, CCT_INT>(),
    builtin_row<"tavio", "Tavio_flush", CCT_INT, Tavio_flush, CCT_INT>(),
    builtin_row<"tavio", "Tavio_stdin", CCT_INT, Tavio_stdin>(),
    builtin_row<"tavio", "Tavio_stdout", CCT_INT, Tavio_stdout>(),
    builtin_row<"tavio", "Tavio_stderr", CCT_INT, Tavio_stderr>(),
    builtin_row<"tavio", "Tavio_read_file", CCT_STRING, Tavio_read_file, CCT_STRING>(),
    builtin_row<"tavio", "Tavio_read_file_bin", CCT_BINARY, Tavio_read_file_bin, CCT_STRING>(),
    builtin_row<"tavio", "Tavio_write_file", CCT_INT, Tavio_write_file, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavio", "Tavio_write_file_bin", CCT_INT, Tavio_write_file_bin, CCT_STRING, CCT_BINARY>(),
    builtin_row<"tavio", "Tavio_dump_data", CCT_NONE, Tavio_dump_data, CCT_VALUE, CCT_INT>(),
    builtin_row<"tavio", "Tavio_data_size", CCT_INT, Tavio_data_size, CCT_VALUE>(),
    builtin_row<"tavio", "Tavio_log_message", CCT_NONE, Tavio_log_message, CCT_INT, CCT_STRING>(),
    builtin_row<"tavio", "Tavio_checksum", CCT_INT, Tavio_checksum, CCT_STRING>(),
    builtin_row<"tavio", "Tavio_set_stdout_bin", CCT_INT, Tavio_set_stdout_bin>(),
    builtin_row<"tavio", "Tavio_scan_bnry", CCT_INT, Tavio_scan_bnry, CCT_BINARY, CCT_BINARY, CCT_INT>(),
    builtin_row<"tavio", "Tavio_fileName_hash", CCT_INT, Tavio_fileName_hash, CCT_STRING>(),
    builtin_row<"tavio", "Tavio_set_personal_logfile", CCT_NONE, Tavio_set_personal_logfile, CCT_STRING>(),
});

// The process half first, then the language library.
constexpr auto kTavlib = std::to_array<builtin_decl>({
    builtin_row<"tavlib", "Tavlib_exec_cmd", CCT_STRING, Tavlib_exec_cmd, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_exec_cmd_input", CCT_STRING, Tavlib_exec_cmd_input, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_exec_pipe", CCT_INT, Tavlib_exec_pipe, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_open_pipe", CCT_INT, Tavlib_open_pipe, CCT_STRING, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_open_pipev", CCT_INT, Tavlib_open_pipev, CCT_STRING, CCT_STRING_ARRAY, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_pipe_get_pid", CCT_INT, Tavlib_pipe_get_pid, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_put_pipe", CCT_NONE, Tavlib_put_pipe, CCT_STRING, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_get_pipe", CCT_STRING, Tavlib_get_pipe, CCT_INT, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_pipe_out_stream", CCT_INT, Tavlib_pipe_out_stream, CCT_INT, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_pipe_eof", CCT_INT, Tavlib_pipe_eof, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_close_pipe", CCT_NONE, Tavlib_close_pipe, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_exec_system", CCT_INT, Tavlib_exec_system, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_exec_system_hide", CCT_INT, Tavlib_exec_system_hide, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_exec_system2", CCT_INT, Tavlib_exec_system2, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_exec_sync", CCT_STRING, Tavlib_exec_sync, CCT_STRING, CCT_STRING_ARRAY>(),
    builtin_row<"tavlib", "Tavlib_exec_async", CCT_INT, Tavlib_exec_async, CCT_STRING, CCT_STRING_ARRAY, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_exec_async_daemon", CCT_INT, Tavlib_exec_async_daemon, CCT_STRING, CCT_STRING_ARRAY, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_exec_async_append", CCT_INT, Tavlib_exec_async_append, CCT_STRING, CCT_STRING_ARRAY, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_exec_async_hide", CCT_INT, Tavlib_exec_async_hide, CCT_STRING, CCT_STRING_ARRAY, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_exec_async_ex", CCT_INT, Tavlib_exec_async_ex, CCT_STRING, CCT_STRING_ARRAY, CCT_STRING, CCT_STRING, CCT_STRING_ARRAY>(),
    builtin_row<"tavlib", "Tavlib_exec_async_str", CCT_INT, Tavlib_exec_async_str, CCT_STRING, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_exec_serial", CCT_INT, Tavlib_exec_serial, CCT_STRING, CCT_STRING_ARRAY, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_exec_serial_append", CCT_INT, Tavlib_exec_serial_append, CCT_STRING, CCT_STRING_ARRAY, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_signal_notify", CCT_NONE, Tavlib_signal_notify, CCT_INT, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_process_notify", CCT_NONE, Tavlib_process_notify, CCT_INT, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_set_verbose", CCT_NONE, Tavlib_set_verbose, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_add_slib", CCT_INT, Tavlib_add_slib, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_add_tvlib", CCT_INT, Tavlib_add_tvlib, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_trace_abort", CCT_NONE, Tavlib_trace_abort>(),
    builtin_row<"tavlib", "Tavlib_scan_dir", CCT_STRING_ARRAY, Tavlib_scan_dir, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_scan_dir_ext", CCT_STRING_ARRAY, Tavlib_scan_dir_ext, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_lscan_dir_ext", CCT_STRING_ARRAY, Tavlib_lscan_dir_ext, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_get_errno", CCT_INT, Tavlib_get_errno>(),
    builtin_row<"tavlib", "Tavlib_get_errtxt", CCT_STRING, Tavlib_get_errtxt, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_get_time", CCT_INT, Tavlib_get_time>(),
    builtin_row<"tavlib", "Tavlib_get_time_ms", CCT_INT, Tavlib_get_time_ms>(),
    builtin_row<"tavlib", "Tavlib_dtptest", CCT_STRING, Tavlib_dtptest, CCT_STRING_ARRAY>(),
    builtin_row<"tavlib", "Tavlib_time2string", CCT_STRING, Tavlib_time2string, CCT_INT, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_string2time", CCT_INT, Tavlib_string2time, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_file_mtime", CCT_INT, Tavlib_file_mtime, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_file_atime", CCT_INT, Tavlib_file_atime, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_file_size", CCT_INT, Tavlib_file_size, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_file_size_str", CCT_STRING, Tavlib_file_size_str, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_file_mode", CCT_INT, Tavlib_file_mode, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_file_owner", CCT_STRING, Tavlib_file_owner, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_file_group", CCT_STRING, Tavlib_file_group, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_file_info", CCT_STRING, Tavlib_file_info, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_start_dump", CCT_NONE, Tavlib_start_dump>(),
    builtin_row<"tavlib", "Tavlib_stop_dump", CCT_NONE, Tavlib_stop_dump>(),
    builtin_row<"tavlib", "Tavlib_dump_is_set", CCT_INT, Tavlib_dump_is_set>(),
    builtin_row<"tavlib", "Tavlib_start_trace", CCT_NONE, Tavlib_start_trace>(),
    builtin_row<"tavlib", "Tavlib_stop_trace", CCT_NONE, Tavlib_stop_trace>(),
    builtin_row<"tavlib", "Tavlib_trace_is_set", CCT_INT, Tavlib_trace_is_set>(),
    builtin_row<"tavlib", "Tavlib_start_ftrace", CCT_INT, Tavlib_start_ftrace, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_stop_ftrace", CCT_INT, Tavlib_stop_ftrace, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_ftrace_is_set", CCT_INT, Tavlib_ftrace_is_set, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_traced_funcs", CCT_STRING_ARRAY, Tavlib_traced_funcs>(),
    builtin_row<"tavlib", "Tavlib_set_trace_length", CCT_NONE, Tavlib_set_trace_length, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_get_trace_length", CCT_INT, Tavlib_get_trace_length>(),
    builtin_row<"tavlib", "Tavlib_start_profile", CCT_NONE, Tavlib_start_profile, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_stop_profile", CCT_NONE, Tavlib_stop_profile>(),
    builtin_row<"tavlib", "Tavlib_clear_profile", CCT_NONE, Tavlib_clear_profile>(),
    builtin_row<"tavlib", "Tavlib_dump_profile", CCT_NONE, Tavlib_dump_profile, CCT_INT, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_mtx_dump", CCT_INT, Tavlib_mtx_dump, CCT_INT, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_comp_rules", CCT_INT, Tavlib_comp_rules, CCT_STRING_ARRAY>(),
    builtin_row<"tavlib", "Tavlib_del_rules", CCT_NONE, Tavlib_del_rules, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_start_scan", CCT_INT, Tavlib_start_scan, CCT_INT, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_end_scan", CCT_NONE, Tavlib_end_scan, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_next_token", CCT_STRING, Tavlib_next_token, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_token_text", CCT_STRING, Tavlib_token_text, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_keyword_replace", CCT_STRING, Tavlib_keyword_replace, CCT_STRING, CCT_VALUE>(),
    builtin_row<"tavlib", "Tavlib_get_libraries", CCT_STRING_ARRAY, Tavlib_get_libraries>(),
    builtin_row<"tavlib", "Tavlib_get_modules", CCT_STRING_ARRAY, Tavlib_get_modules>(),
    builtin_row<"tavlib", "Tavlib_have_library", CCT_INT, Tavlib_have_library, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_have_module", CCT_INT, Tavlib_have_module, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_have_function", CCT_INT, Tavlib_have_function, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_function_form", CCT_STRING, Tavlib_function_form, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_mapfilename", CCT_STRING, Tavlib_mapfilename, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_rpath", CCT_STRING, Tavlib_rpath, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_host_id", CCT_STRING, Tavlib_host_id>(),
    builtin_row<"tavlib", "Tavlib_NFS_sync", CCT_NONE, Tavlib_NFS_sync, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_is_local_file", CCT_INT, Tavlib_is_local_file, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_create_signed_message", CCT_STRING, Tavlib_create_signed_message, CCT_STRING, CCT_STRING>(),
    builtin_row<"tavlib", "Tavlib_read_signed_message", CCT_STRING, Tavlib_read_signed_message, CCT_STRING, CCT_STRING, CCT_INT>(),
    builtin_row<"tavlib", "Tavlib_C_job_monitor", CCT_NONE, Tavlib_C_job_monitor, CCT_INT, CCT_VALUE, CCT_VALUE>(),
});

// After the worker, a row gives one code per argument in call order, so `Clib_getpw` takes an
// integer and gives a string, and a row that stops at the worker, such as `Clib_getcwd`, takes
// nothing. `CCT_NONE` as the result code marks a builtin that gives no value, as with `Clib_exit`,
// `Clib_putenv` and `Clib_sleep`. The array's length is deduced, so a new row needs no count
// changed: the table and the row count follow from it.
constexpr auto kClib = std::to_array<builtin_decl>({
    builtin_row<"clib", "Clib_exit", CCT_NONE, Clib_exit, CCT_INT>(),
    builtin_row<"clib", "Clib_getcwd", CCT_STRING, Clib_getcwd>(),
    builtin_row<"clib", "Clib_getenv", CCT_STRING, Clib_getenv, CCT_STRING>(),
    builtin_row<"clib", "Clib_inenv", CCT_INT, Clib_inenv, CCT_STRING>(),
    builtin_row<"clib", "Clib_putenv", CCT_NONE, Clib_putenv, CCT_STRING>(),
    builtin_row<"clib", "Clib_getlogin", CCT_STRING, Clib_getlogin>(),
    builtin_row<"clib", "Clib_getosuser", CCT_STRING, Clib_getosuser>(),
    builtin_row<"clib", "Clib_getpw", CCT_STRING, Clib_getpw, CCT_INT>(),
    builtin_row<"clib", "Clib_mktemp", CCT_STRING, Clib_mktemp, CCT_STRING>(),
    builtin_row<"clib", "Clib_sleep", CCT_NONE, Clib_sleep, CCT_INT>(),
    builtin_row<"clib", "Clib_system", CCT_INT, Clib_system, CCT_STRING>(),
});

// Every row here starts with an integer argument. `Emi_append` has the same codes as `Emi_push`
// with one more integer in front, nine against eight. With so many neighbouring integers and
// strings, two arguments of the same kind can change places without the row looking any different,
// so check the order against the worker's own parameters when editing either row.
constexpr auto kEmi = std::to_array<builtin_decl>({
    builtin_row<"emi", "Emi_push", CCT_NONE, Emi_push, CCT_INT, CCT_STRING, CCT_INT, CCT_INT, CCT_INT, CCT_STRING, CCT_STRING, CCT_STRING>(),
    builtin_row<"emi", "Emi_append", CCT_NONE, Emi_append, CCT_INT, CCT_INT, CCT_STRING, CCT_INT, CCT_INT, CCT_INT, CCT_STRING, CCT_STRING, CCT_STRING>(),
    builtin_row<"emi", "Emi_gettop", CCT_STRING, Emi_gettop, CCT_INT>(),
    builtin_row<"emi", "Emi_pop", CCT_INT, Emi_pop, CCT_INT>(),
    builtin_row<"emi", "Emi_top", CCT_INT, Emi_top, CCT_INT>(),
    builtin_row<"emi", "Emi_topsev", CCT_INT, Emi_topsev, CCT_INT>(),
    builtin_row<"emi", "Emi_empty", CCT_INT, Emi_empty, CCT_INT>(),
    builtin_row<"emi", "Emi_clear", CCT_NONE, Emi_clear, CCT_INT>(),
    builtin_row<"emi", "Emi_get", CCT_STRING, Emi_get, CCT_INT, CCT_STRING, CCT_STRING, CCT_STRING>(),
    builtin_row<"emi", "Emi_flush", CCT_INT, Emi_flush, CCT_INT>(),
});

// The codes can be read off the prototypes in arfc.h: `const char*` is `CCT_STRING`, `int32_t` is
// `CCT_INT`, `dval*` is `CCT_VALUE` and a `void` result is `CCT_NONE`. `Arfc_call_by_name`
// therefore has three strings and two values, while `Arfc_call_by_name2` has three strings, one
// value and an integer. The `arfc_` helpers and trampolines in that header have no rows, since the
// remote-call layer or the builtins use them and Tavrin code does not name them. Change a
// prototype and its row together.
constexpr auto kRfc = std::to_array<builtin_decl>({
    builtin_row<"rfc", "Arfc_event_loop", CCT_INT, Arfc_event_loop, CCT_INT>(),
    builtin_row<"rfc", "Arfc_call_by_name", CCT_INT, Arfc_call_by_name, CCT_STRING, CCT_STRING, CCT_STRING, CCT_VALUE, CCT_VALUE>(),
    builtin_row<"rfc", "Arfc_call_by_name2", CCT_STRING, Arfc_call_by_name2, CCT_STRING, CCT_STRING, CCT_STRING, CCT_VALUE, CCT_INT>(),
    builtin_row<"rfc", "Arfc_call_by_name2_with_priv", CCT_STRING, Arfc_call_by_name2_with_priv, CCT_STRING, CCT_STRING, CCT_STRING, CCT_VALUE, CCT_INT, CCT_INT>(),
    builtin_row<"rfc", "Arfc_caller_addr", CCT_STRING, Arfc_caller_addr>(),
    builtin_row<"rfc", "Arfc_set_caller", CCT_NONE, Arfc_set_caller, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_master_addr", CCT_STRING, Arfc_master_addr>(),
    builtin_row<"rfc", "Arfc_set_master", CCT_NONE, Arfc_set_master, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_self_addr", CCT_STRING, Arfc_self_addr>(),
    builtin_row<"rfc", "Arfc_set_perm_role", CCT_NONE, Arfc_set_perm_role, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_set_perm_user", CCT_NONE, Arfc_set_perm_user, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_host_name", CCT_STRING, Arfc_host_name>(),
    builtin_row<"rfc", "Arfc_host_addr", CCT_STRING, Arfc_host_addr>(),
    builtin_row<"rfc", "Arfc_host_unalias", CCT_STRING, Arfc_host_unalias, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_listen", CCT_INT, Arfc_listen, CCT_INT, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_rfc_connect", CCT_INT, Arfc_rfc_connect, CCT_STRING, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_rfc_connect_esd_engine", CCT_INT, Arfc_rfc_connect_esd_engine, CCT_STRING, CCT_STRING,
                CCT_STRING, CCT_STRING, CCT_STRING, CCT_STRING, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_rfc_terminate_esd", CCT_INT, Arfc_rfc_terminate_esd, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_rfc_send_ESD_engine_failed_msg", CCT_INT, Arfc_rfc_send_ESD_engine_failed_msg, CCT_INT, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_rfc_init", CCT_INT, Arfc_rfc_init, CCT_INT, CCT_INT, CCT_INT>(),
    builtin_row<"rfc", "Arfc_rfc_init1", CCT_INT, Arfc_rfc_init1, CCT_STRING, CCT_INT, CCT_INT>(),
    builtin_row<"rfc", "Arfc_rfc_connected", CCT_INT, Arfc_rfc_connected, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_rfc_free_conn", CCT_INT, Arfc_rfc_free_conn, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_rfc_free_all_conns", CCT_NONE, Arfc_rfc_free_all_conns>(),
    builtin_row<"rfc", "Arfc_set_timestamp", CCT_NONE, Arfc_set_timestamp, CCT_STRING, CCT_STRING, CCT_INT>(),
    builtin_row<"rfc", "Arfc_unset_timestamp", CCT_NONE, Arfc_unset_timestamp>(),
    builtin_row<"rfc", "Arfc_set_timeout", CCT_INT, Arfc_set_timeout, CCT_INT>(),
    builtin_row<"rfc", "Arfc_get_timeout", CCT_INT, Arfc_get_timeout>(),
    builtin_row<"rfc", "Arfc_hostaddr_from_name", CCT_STRING, Arfc_hostaddr_from_name, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_get_addr_port", CCT_INT, Arfc_get_addr_port, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_addrs_equal", CCT_INT, Arfc_addrs_equal, CCT_STRING, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_vrkrc_write_password", CCT_INT, Arfc_vrkrc_write_password, CCT_STRING, CCT_STRING>(),
    builtin_row<"rfc", "Arfc_get_active_privilege", CCT_INT, Arfc_get_active_privilege>(),
    builtin_row<"rfc", "Arfc_set_Rfc_dump", CCT_INT, Arfc_set_Rfc_dump, CCT_INT>(),
});

// Each builtin here gives a value, an integer or a string, so no row uses `CCT_NONE`. The argument
// lists are fixed: `Unix_open` has a string and two integers, although the POSIX call it resembles
// may leave out its third argument. `Unix_read` and `Unix_write` carry their data as `CCT_STRING`,
// and this namespace has no `CCT_BINARY` counterpart of them, unlike `Tavio_fread` with
// `Tavio_fread_bin`.
constexpr auto kUnix = std::to_array<builtin_decl>({
    builtin_row<"unix", "Unix_utime", CCT_INT, Unix_utime, CCT_STRING, CCT_INT, CCT_INT>(),
    builtin_row<"unix", "Unix_chdir", CCT_INT, Unix_chdir, CCT_STRING>(),
    builtin_row<"unix", "Unix_chmod", CCT_INT, Unix_chmod, CCT_STRING, CCT_INT>(),
    builtin_row<"unix", "Unix_chgrp", CCT_INT, Unix_chgrp, CCT_STRING, CCT_INT>(),
    builtin_row<"unix", "Unix_getpid", CCT_INT, Unix_getpid>(),
    builtin_row<"unix", "Unix_getuid", CCT_INT, Unix_getuid>(),
    builtin_row<"unix", "Unix_geteuid", CCT_INT, Unix_geteuid>(),
    builtin_row<"unix", "Unix_groupid", CCT_INT, Unix_groupid, CCT_STRING>(),
    builtin_row<"unix", "Unix_ingroup", CCT_INT, Unix_ingroup, CCT_STRING>(),
    builtin_row<"unix", "Unix_whoami", CCT_STRING, Unix_whoami>(),
    builtin_row<"unix", "Unix_kill", CCT_INT, Unix_kill, CCT_INT, CCT_INT>(),
    builtin_row<"unix", "Unix_mkdir", CCT_INT, Unix_mkdir, CCT_STRING, CCT_INT>(),
    builtin_row<"unix", "Unix_close", CCT_INT, Unix_close, CCT_INT>(),
    builtin_row<"unix", "Unix_open", CCT_INT, Unix_open, CCT_STRING, CCT_INT, CCT_INT>(),
    builtin_row<"unix", "Unix_read", CCT_STRING, Unix_read, CCT_INT, CCT_INT>(),
    builtin_row<"unix", "Unix_write", CCT_INT, Unix_write, CCT_INT, CCT_STRING>(),
    builtin_row<"unix", "Unix_rename", CCT_INT, Unix_rename, CCT_STRING, CCT_STRING>(),
    builtin_row<"unix", "Unix_rmdir", CCT_INT, Unix_rmdir, CCT_STRING>(),
    builtin_row<"unix", "Unix_symlink", CCT_INT, Unix_symlink, CCT_STRING, CCT_STRING>(),
    builtin_row<"unix", "Unix_link", CCT_INT, Unix_link, CCT_STRING, CCT_STRING>(),
    builtin_row<"unix", "Unix_unlink", CCT_INT, Unix_unlink, CCT_STRING>(),
    builtin_row<"unix", "Unix_access", CCT_INT, Unix_access, CCT_STRING, CCT_INT>(),
    builtin_row<"unix", "Unix_readlink", CCT_STRING, Unix_readlink, CCT_STRING>(),
    builtin_row<"unix", "Unix_get_fd_max", CCT_INT, Unix_get_fd_max>(),
    builtin_row<"unix", "Unix_set_fd_limit", CCT_INT, Unix_set_fd_limit, CCT_INT>(),
    builtin_row<"unix", "Unix_ruserok", CCT_INT, Unix_ruserok, CCT_STRING, CCT_INT, CCT_STRING, CCT_STRING>(),
    builtin_row<"unix", "Unix_lstat", CCT_INT, Unix_lstat, CCT_STRING>(),
    builtin_row<"unix", "Unix_switch_files", CCT_INT, Unix_switch_files, CCT_STRING, CCT_STRING, CCT_STRING, CCT_INT>(),
});

// The prefix of a name does not give its namespace: rows starting with `Get_`, `Opt_` and `Dflt_`
// are all filed under "options". The text in the row's first position is what places them here,
// and it has to agree with the name passed to `ns_of` for this array.
constexpr auto kOptions = std::to_array<builtin_decl>({
    builtin_row<"options", "Get_option", CCT_STRING, Get_option, CCT_STRING>(),
    builtin_row<"options", "Opt_set_tty_mode", CCT_NONE, Opt_set_tty_mode, CCT_INT>(),
    builtin_row<"options", "Opt_in_tty_mode", CCT_INT, Opt_in_tty_mode>(),
    builtin_row<"options", "Dflt_get_value", CCT_STRING, Dflt_get_value, CCT_STRING, CCT_STRING>(),
    builtin_row<"options", "Dflt_set_value", CCT_INT, Dflt_set_value, CCT_STRING, CCT_STRING>(),
    builtin_row<"options", "Dflt_save", CCT_INT, Dflt_save, CCT_STRING>(),
    builtin_row<"options", "Dflt_load", CCT_INT, Dflt_load, CCT_STRING>(),
});

// The Tavrin name and the worker are separate parts of a row and need not match. `Fs_IsNTFS` is
// served by `winutil_is_ntfs`, so a search for a C++ function called `Fs_IsNTFS` will not lead to
// the code that runs. Renaming a worker leaves Tavrin callers alone, whereas changing the quoted
// name changes what they have to call.
constexpr auto kFileSys = std::to_array<builtin_decl>({
    builtin_row<"FileSys", "Fs_MakeDirSecure", CCT_INT, Fs_MakeDirSecure, CCT_STRING, CCT_INT>(),
    builtin_row<"FileSys", "Fs_MakeFileSecure", CCT_INT, Fs_MakeFileSecure, CCT_STRING, CCT_INT>(),
    builtin_row<"FileSys", "Fs_MakeUnsecure", CCT_INT, Fs_MakeUnsecure, CCT_STRING>(),
    builtin_row<"FileSys", "Fs_IsDirSecure", CCT_INT, Fs_IsDirSecure, CCT_STRING, CCT_INT>(),
    builtin_row<"FileSys", "Fs_IsFileSecure", CCT_INT, Fs_IsFileSecure, CCT_STRING, CCT_INT>(),
    builtin_row<"FileSys", "Fs_mksecuredir", CCT_INT, Fs_mksecuredir, CCT_STRING, CCT_INT>(),
    builtin_row<"FileSys", "Fs_IsNTFS", CCT_INT, winutil_is_ntfs, CCT_STRING>(),
});

// The Tavrin names carry `_Ccall_` and the workers do not, so `Path_Ccall_Create` runs
// `Path_Create`; drop that part when looking for the code. `Path_SaveCurrent` gives an integer,
// and `Path_RestoreCurrent` and `Path_Free` each take one, while `Path_PushCurrent`,
// `Path_PopCurrent` and `Path_Pop` take no argument, so whatever they work on is kept outside the
// call. Yes-or-no answers such as `Path_IsDir` travel as `CCT_INT`, since these rows have no code
// for a boolean.
constexpr auto kPath = std::to_array<builtin_decl>({
    builtin_row<"Path", "Path_Ccall_Create", CCT_INT, Path_Create, CCT_STRING, CCT_INT>(),
    builtin_row<"Path", "Path_Ccall_Delete", CCT_INT, Path_Delete, CCT_STRING, CCT_INT>(),
    builtin_row<"Path", "Path_Ccall_Destroy", CCT_INT, Path_Destroy, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsIdentical", CCT_INT, Path_IsIdentical, CCT_STRING, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsEquivalent", CCT_INT, Path_IsEquivalent, CCT_STRING, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsThere", CCT_INT, Path_IsThere, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetType", CCT_INT, Path_GetType, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetTypeL", CCT_INT, Path_GetTypeL, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsAbsolute", CCT_INT, Path_IsAbsolute, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsUNC", CCT_INT, Path_IsUNC, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsRoot", CCT_INT, Path_IsRoot, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsFile", CCT_INT, Path_IsFile, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsDir", CCT_INT, Path_IsDir, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsLink", CCT_INT, Path_IsLink, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsSubpath", CCT_INT, Path_IsSubpath, CCT_STRING, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsReadable", CCT_INT, Path_IsReadable, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsWritable", CCT_INT, Path_IsWritable, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsExecutable", CCT_INT, Path_IsExecutable, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetSeparator", CCT_STRING, Path_GetSeparator>(),
    builtin_row<"Path", "Path_Ccall_GetTimeAccess", CCT_INT, Path_GetTimeAccess, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetTimeModify", CCT_INT, Path_GetTimeModify, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetTimeCreate", CCT_INT, Path_GetTimeCreate, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetOwner", CCT_STRING, Path_GetOwner, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetCurrent", CCT_STRING, Path_GetCurrent>(),
    builtin_row<"Path", "Path_Ccall_IsSeparated", CCT_INT, Path_IsSeparated, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_IsHidden", CCT_INT, Path_IsHidden, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_Normalize", CCT_STRING, Path_Normalize, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_MakeLcd", CCT_STRING, Path_MakeLcd, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_MakeAbsolute", CCT_STRING, Path_MakeAbsolute, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_MakeHidden", CCT_INT, Path_MakeHidden, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_RemoveNameLast", CCT_STRING, Path_RemoveNameLast, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_RemoveNameFirst", CCT_STRING, Path_RemoveNameFirst, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_AddName", CCT_STRING, Path_AddName, CCT_STRING, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetNameLast", CCT_STRING, Path_GetNameLast, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetNameFirst", CCT_STRING, Path_GetNameFirst, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetSubpath", CCT_STRING, Path_GetSubpath, CCT_STRING, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_SetTime", CCT_INT, Path_SetTime, CCT_STRING, CCT_INT, CCT_INT>(),
    builtin_row<"Path", "Path_Ccall_SetTimeAccess", CCT_INT, Path_SetTimeAccess, CCT_STRING, CCT_INT>(),
    builtin_row<"Path", "Path_Ccall_SetTimeModify", CCT_INT, Path_SetTimeModify, CCT_STRING, CCT_INT>(),
    builtin_row<"Path", "Path_Ccall_GetHome", CCT_STRING, Path_GetHome, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetTemp", CCT_STRING, Path_GetTemp>(),
    builtin_row<"Path", "Path_Ccall_MakeUnique", CCT_STRING, Path_MakeUnique, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetTempUnique", CCT_STRING, Path_GetTempUnique>(),
    builtin_row<"Path", "Path_Ccall_GetTempUniquePrefix", CCT_STRING, Path_GetTempUniquePrefix, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_Expand", CCT_STRING, Path_Expand, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_PushCurrent", CCT_INT, Path_PushCurrent>(),
    builtin_row<"Path", "Path_Ccall_PopCurrent", CCT_INT, Path_PopCurrent>(),
    builtin_row<"Path", "Path_Ccall_Pop", CCT_INT, Path_Pop>(),
    builtin_row<"Path", "Path_Ccall_SaveCurrent", CCT_INT, Path_SaveCurrent>(),
    builtin_row<"Path", "Path_Ccall_RestoreCurrent", CCT_INT, Path_RestoreCurrent, CCT_INT>(),
    builtin_row<"Path", "Path_Ccall_Free", CCT_INT, Path_Free, CCT_INT>(),
    builtin_row<"Path", "Path_Ccall_GetAlternate", CCT_STRING, Path_GetAlternate, CCT_STRING>(),
    builtin_row<"Path", "Path_Ccall_GetNull", CCT_STRING, Path_GetNull>(),
    builtin_row<"Path", "Path_Ccall_GetCaseMode", CCT_INT, Path_GetCaseMode>(),
    builtin_row<"Path", "Path_Ccall_SetCaseMode", CCT_INT, Path_SetCaseMode, CCT_INT>(),
});

// Each of these has a namesake in `kPath` with the same result code, but takes an integer ahead of
// the path arguments. `Path_IsUNC` has one string where `RPath_IsUNC` has an integer and a string,
// and `Path_AddName` has two strings where `RPath_AddName` has an integer and two strings. A row
// copied over from `kPath` needs that leading `CCT_INT` added, as well as its worker changed.
constexpr auto kRPath = std::to_array<builtin_decl>({
    builtin_row<"RPath", "RPath_Ccall_IsUNC", CCT_INT, RPath_IsUNC, CCT_INT, CCT_STRING>(),
    builtin_row<"RPath", "RPath_Ccall_IsRoot", CCT_INT, RPath_IsRoot, CCT_INT, CCT_STRING>(),
    builtin_row<"RPath", "RPath_Ccall_IsAbsolute", CCT_INT, RPath_IsAbsolute, CCT_INT, CCT_STRING>(),
    builtin_row<"RPath", "RPath_Ccall_IsSeparated", CCT_INT, RPath_IsSeparated, CCT_INT, CCT_STRING>(),
    builtin_row<"RPath", "RPath_Ccall_IsEquivalent", CCT_INT, RPath_IsEquivalent, CCT_INT, CCT_STRING, CCT_STRING>(),
    builtin_row<"RPath", "RPath_Ccall_IsSubpath", CCT_INT, RPath_IsSubpath, CCT_INT, CCT_STRING, CCT_STRING>(),
    builtin_row<"RPath", "RPath_Ccall_GetNameLast", CCT_STRING, RPath_GetNameLast, CCT_INT, CCT_STRING>(),
    builtin_row<"RPath", "RPath_Ccall_AddName", CCT_STRING, RPath_AddName, CCT_INT, CCT_STRING, CCT_STRING>(),
    builtin_row<"RPath", "RPath_Ccall_RemoveNameFirst", CCT_STRING, RPath_RemoveNameFirst, CCT_INT, CCT_STRING>(),
    builtin_row<"RPath", "RPath_Ccall_RemoveNameLast", CCT_STRING, RPath_RemoveNameLast, CCT_INT, CCT_STRING>(),
    builtin_row<"RPath", "RPath_Ccall_GetSubpath", CCT_STRING, RPath_GetSubpath, CCT_INT, CCT_STRING, CCT_STRING>(),
});

// `Env_GetFirst` and `Env_GetNext` form a walk, and so do `Env_GetPathFirst` and
// `Env_GetPathNext`. The second call of each pair takes no argument, so the position is kept on
// the worker's side and the first call has to come before it. A caller has no means of telling
// `Env_GetPathNext` which of two walks to continue. `Env_SetTraditional` takes a single string
// where `Env_Set` takes two.
constexpr auto kEnv = std::to_array<builtin_decl>({
    builtin_row<"Env", "Env_Ccall_Unset", CCT_INT, Env_Unset, CCT_STRING>(),
    builtin_row<"Env", "Env_Ccall_Set", CCT_INT, Env_Set, CCT_STRING, CCT_STRING>(),
    builtin_row<"Env", "Env_Ccall_SetTraditional", CCT_INT, Env_SetTraditional, CCT_STRING>(),
    builtin_row<"Env", "Env_Ccall_Get", CCT_STRING, Env_Get, CCT_STRING>(),
    builtin_row<"Env", "Env_Ccall_GetFirst", CCT_STRING, Env_GetFirst>(),
    builtin_row<"Env", "Env_Ccall_GetNext", CCT_STRING, Env_GetNext>(),
    builtin_row<"Env", "Env_Ccall_PrependPath", CCT_STRING, Env_PrependPath, CCT_STRING, CCT_STRING>(),
    builtin_row<"Env", "Env_Ccall_PostpendPath", CCT_STRING, Env_PostpendPath, CCT_STRING, CCT_STRING>(),
    builtin_row<"Env", "Env_Ccall_GetPathFirst", CCT_STRING, Env_GetPathFirst, CCT_STRING>(),
    builtin_row<"Env", "Env_Ccall_GetPathNext", CCT_STRING, Env_GetPathNext>(),
    builtin_row<"Env", "Env_Ccall_GetOs", CCT_INT, Env_GetOs>(),
    builtin_row<"Env", "Env_Ccall_GetOsSpecific", CCT_INT, Env_GetOsSpecific>(),
    builtin_row<"Env", "Env_Ccall_GetOsVersionMajor", CCT_INT, Env_GetOsVersionMajor>(),
    builtin_row<"Env", "Env_Ccall_GetOsVersionMinor", CCT_INT, Env_GetOsVersionMinor>(),
    builtin_row<"Env", "Env_Ccall_Expand", CCT_STRING, Env_Expand, CCT_STRING>(),
});

// The last worker keeps `_Ccall_` in its C++ name, unlike the two above it, so the rule for
// finding a worker by dropping that part does not hold for `Net_Ccall_GetPort`. The two password
// rows mirror each other: one takes a string and gives an integer, the other takes an integer and
// gives a string.
constexpr auto kNet = std::to_array<builtin_decl>({
    builtin_row<"Net", "Net_Ccall_AddEncodedPassword", CCT_INT, Net_AddEncodedPassword, CCT_STRING>(),
    builtin_row<"Net", "Net_Ccall_GetEncodedPassword", CCT_STRING, Net_GetEncodedPassword, CCT_INT>(),
    builtin_row<"Net", "Net_Ccall_GetPort", CCT_INT, Net_Ccall_GetPort, CCT_STRING, CCT_STRING>(),
});

// The three setters share one shape of four arguments, and the third follows the type being
// stored: a string for `pref_Set`, an integer for `pref_SetInteger` and also for
// `pref_SetBoolean`. All three end in a further integer. The three `GetOffset` rows take a string
// and an integer where `pref_Get` takes two strings, so the two ways of reading an entry cannot be
// swapped by changing the name alone.
constexpr auto kPref = std::to_array<builtin_decl>({
    builtin_row<"pref", "pref_Ccall_Write", CCT_INT, pref_Write, CCT_STRING>(),
    builtin_row<"pref", "pref_Ccall_IsThere", CCT_INT, pref_IsThere, CCT_STRING, CCT_STRING>(),
    builtin_row<"pref", "pref_Ccall_GetType", CCT_INT, pref_GetType, CCT_STRING, CCT_STRING>(),
    builtin_row<"pref", "pref_Ccall_Get", CCT_STRING, pref_Get, CCT_STRING, CCT_STRING>(),
    builtin_row<"pref", "pref_Ccall_GetOffset", CCT_STRING, pref_GetOffset, CCT_STRING, CCT_INT>(),
    builtin_row<"pref", "pref_Ccall_GetOffsetName", CCT_STRING, pref_GetOffsetName, CCT_STRING, CCT_INT>(),
    builtin_row<"pref", "pref_Ccall_GetOffsetValue", CCT_STRING, pref_GetOffsetValue, CCT_STRING, CCT_INT>(),
    builtin_row<"pref", "pref_Ccall_GetInteger", CCT_INT, pref_GetInteger, CCT_STRING, CCT_STRING>(),
    builtin_row<"pref", "pref_Ccall_GetBoolean", CCT_INT, pref_GetBoolean, CCT_STRING, CCT_STRING>(),
    builtin_row<"pref", "pref_Ccall_Set", CCT_INT, pref_Set, CCT_STRING, CCT_STRING, CCT_STRING, CCT_INT>(),
    builtin_row<"pref", "pref_Ccall_SetInteger", CCT_INT, pref_SetInteger, CCT_STRING, CCT_STRING, CCT_INT, CCT_INT>(),
    builtin_row<"pref", "pref_Ccall_SetBoolean", CCT_INT, pref_SetBoolean, CCT_STRING, CCT_STRING, CCT_INT, CCT_INT>(),
});

// Two naming styles meet here. The rows down to `prod_Ccall_GetRestrictedInfoForPrint` run workers
// without `_Ccall_`, while the five about the administrator and the change user run workers whose
// C++ name equals the Tavrin name. `prod_GetVersion` and `prod_GetBuildnum` need an integer
// argument although they give text; the other getters of text here take none.
constexpr auto kProd = std::to_array<builtin_decl>({
    builtin_row<"prod", "prod_Ccall_GetHome", CCT_STRING, prod_GetHome>(),
    builtin_row<"prod", "prod_Ccall_GetModeTty", CCT_INT, prod_GetModeTty>(),
    builtin_row<"prod", "prod_Ccall_SetModeTty", CCT_NONE, prod_SetModeTty, CCT_INT>(),
    builtin_row<"prod", "prod_Ccall_GetVersion", CCT_STRING, prod_GetVersion, CCT_INT>(),
    builtin_row<"prod", "prod_Ccall_GetProductName", CCT_STRING, prod_GetProductName>(),
    builtin_row<"prod", "prod_Ccall_GetBuildnum", CCT_STRING, prod_GetBuildnum, CCT_INT>(),
    builtin_row<"prod", "prod_Ccall_GetReleaseInfoForPrint", CCT_STRING, prod_GetReleaseInfoForPrint>(),
    builtin_row<"prod", "prod_Ccall_GetCopyrightInfoForPrint", CCT_STRING, prod_GetCopyrightInfoForPrint>(),
    builtin_row<"prod", "prod_Ccall_GetRestrictedInfoForPrint", CCT_STRING, prod_GetRestrictedInfoForPrint>(),
    builtin_row<"prod", "prod_Ccall_GetAdminUserName", CCT_STRING, prod_Ccall_GetAdminUserName>(),
    builtin_row<"prod", "prod_Ccall_GetQualifiedAdminUserName", CCT_STRING, prod_Ccall_GetQualifiedAdminUserName>(),
    builtin_row<"prod", "prod_Ccall_GetChangeUserName", CCT_STRING, prod_Ccall_GetChangeUserName>(),
    builtin_row<"prod", "prod_Ccall_SaveChangeUserInfo", CCT_INT, prod_Ccall_SaveChangeUserInfo, CCT_STRING, CCT_STRING>(),
    builtin_row<"prod", "prod_Ccall_ClearChangeUserInfo", CCT_NONE, prod_Ccall_ClearChangeUserInfo>(),
});

// A namespace with a single builtin still gets its own array, because `entries_of` and `ns_of`
// both take a `std::array` and deduce its length. With one row, N is 1 and the finished table has
// two entries, the second being the terminator.
constexpr auto kRes = std::to_array<builtin_decl>({
    builtin_row<"res", "res_Ccall_CheckEss", CCT_INT, res_Ccall_CheckEss, CCT_STRING>(),
});

// These names carry no namespace prefix on either side, and the workers are called by the same
// bare names in C++. Nothing in a name such as `getServer` points to "dbutils", so the row's first
// text is the place to look it up.
constexpr auto kDbutils = std::to_array<builtin_decl>({
    builtin_row<"dbutils", "getServer", CCT_STRING, getServer, CCT_STRING>(),
    builtin_row<"dbutils", "setServer", CCT_INT, setServer, CCT_STRING, CCT_STRING>(),
    builtin_row<"dbutils", "removeServer", CCT_INT, removeServer, CCT_STRING>(),
    builtin_row<"dbutils", "getDefaultServer", CCT_STRING, getDefaultServer>(),
});

// The member-information rows follow once the binding-site manager gives member information.
constexpr auto kDbi = std::to_array<builtin_decl>({
    builtin_row<"dbi", "Dbi_init", CCT_INT, Dbi_init, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_open", CCT_INT, Dbi_open, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_close", CCT_INT, Dbi_close>(),
    builtin_row<"dbi", "Dbi_cancel_tx", CCT_INT, Dbi_cancel_tx, CCT_INT>(),
    builtin_row<"dbi", "Dbi_commit_tx", CCT_INT, Dbi_commit_tx, CCT_INT>(),
    builtin_row<"dbi", "Dbi_start_tx", CCT_INT, Dbi_start_tx>(),
    builtin_row<"dbi", "Dbi_query_cvs", CCT_INT_ARRAY, Dbi_query_cvs, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_query_subprojs", CCT_INT_ARRAY, Dbi_query_subprojs, CCT_INT>(),
    builtin_row<"dbi", "Dbi_cache_cvs", CCT_INT, Dbi_cache_cvs, CCT_INT_ARRAY>(),
    builtin_row<"dbi", "Dbi_query_relationships", CCT_STRING_ARRAY, Dbi_query_relationships, CCT_INT, CCT_INT, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_platform", CCT_STRING, Dbi_platform>(),
    builtin_row<"dbi", "Dbi_uncache", CCT_NONE, Dbi_uncache>(),
    builtin_row<"dbi", "Dbi_version", CCT_STRING, Dbi_version>(),
    builtin_row<"dbi", "Dbi_set_perm_cache_mode", CCT_NONE, Dbi_set_perm_cache_mode, CCT_INT>(),
    builtin_row<"dbi", "Dbi_get_perm_cache", CCT_STRING_ARRAY, Dbi_get_perm_cache>(),
    builtin_row<"dbi", "Dbi_set_perm_cache", CCT_INT, Dbi_set_perm_cache, CCT_STRING_ARRAY>(),
    builtin_row<"dbi", "Dbi_db_perm_cache_state", CCT_INT, Dbi_db_perm_cache_state>(),
    builtin_row<"dbi", "Dbi_set_db_perm_cache_state", CCT_INT, Dbi_set_db_perm_cache_state, CCT_INT>(),
    builtin_row<"dbi", "Dbi_pts_browse_query", CCT_STRING_ARRAY, Dbi_pts_browse_query, CCT_STRING, CCT_STRING, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_valid_cv_partname", CCT_INT, Dbi_valid_cv_partname, CCT_STRING, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_valid_cv_partname_quiet", CCT_INT, Dbi_valid_cv_partname_quiet, CCT_STRING, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_valid_attr_name", CCT_INT, Dbi_valid_attr_name, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_bsites_by_cvtype", CCT_INT_ARRAY, Dbi_bsites_by_cvtype, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_children_bindtime_ary", CCT_STRING_ARRAY, Dbi_children_bindtime_ary, CCT_INT, CCT_INT>(),
    builtin_row<"dbi", "Dbi_children_bs_count_ary", CCT_INT_ARRAY, Dbi_children_bs_count_ary, CCT_INT, CCT_INT>(),
    builtin_row<"dbi", "Dbi_get_project_member_info", CCT_STRING_ARRAY, Dbi_get_project_member_info, CCT_INT, CCT_STRING, CCT_STRING_ARRAY, CCT_STRING_ARRAY, CCT_STRING_ARRAY>(),
    builtin_row<"dbi", "Dbi_get_project_member_info_bs", CCT_STRING_ARRAY, Dbi_get_project_member_info_bs, CCT_INT, CCT_STRING, CCT_STRING_ARRAY, CCT_STRING_ARRAY, CCT_STRING_ARRAY>(),
    builtin_row<"dbi", "Dbi_get_project_cachefile_info", CCT_STRING_ARRAY, Dbi_get_project_cachefile_info, CCT_INT>(),
    builtin_row<"dbi", "Dbi_get_uniq_projnames", CCT_STRING_ARRAY, Dbi_get_uniq_projnames, CCT_STRING, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_get_uniq_versions", CCT_STRING_ARRAY, Dbi_get_uniq_versions, CCT_STRING, CCT_STRING, CCT_STRING, CCT_STRING, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_get_max_instance", CCT_INT, Dbi_get_max_instance, CCT_STRING, CCT_STRING, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_child_by_name", CCT_INT, Dbi_child_by_name, CCT_INT, CCT_INT, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_bsites_bindings_attrs_query", CCT_INT, Dbi_bsites_bindings_attrs_query, CCT_INT, CCT_INT, CCT_STRING_ARRAY>(),
    builtin_row<"dbi", "Dbi_bsites_bindings_attrs_getcvs", CCT_INT_ARRAY, Dbi_bsites_bindings_attrs_getcvs>(),
    builtin_row<"dbi", "Dbi_bsites_bindings_attrs_getbsites", CCT_INT_ARRAY, Dbi_bsites_bindings_attrs_getbsites>(),
    builtin_row<"dbi", "Dbi_bsites_bindings_attrs_getattrs", CCT_STRING_ARRAY, Dbi_bsites_bindings_attrs_getattrs>(),
    builtin_row<"dbi", "Dbi_get_release_id", CCT_INT, Dbi_get_release_id, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_get_acc_key", CCT_INT, Dbi_get_acc_key, CCT_STRING, CCT_STRING>(),
    builtin_row<"dbi", "Dbi_get_max_acckeys", CCT_INT, Dbi_get_max_acckeys>(),
    builtin_row<"dbi", "Dbi_get_acc_key_name", CCT_STRING, Dbi_get_acc_key_name, CCT_INT>(),
    builtin_row<"dbi", "Dbi_set_local_dbid", CCT_INT, Dbi_set_local_dbid, CCT_STRING>(),
});

// The workers split by argument kind: a row that takes a string or an array runs a `ccg_`
// function, and a row that takes just integers or nothing runs the `Acs_` function of the same
// name. Thus `Acs_chk_access` is bound directly, but `Acs_chk_role` goes to `ccg_Acs_chk_role`.
// `Acs_token_get` and `Acs_token_text` take no argument, so the text given to `Acs_token_init` has
// to be held between calls. `Acs_init_access` is the longest row with seven arguments, five of
// them arrays.
constexpr auto kAcs = std::to_array<builtin_decl>({
    builtin_row<"acs", "Acs_chk_access", CCT_INT, Acs_chk_access, CCT_INT, CCT_INT>(),
    builtin_row<"acs", "Acs_chk_role", CCT_INT, ccg_Acs_chk_role, CCT_STRING>(),
    builtin_row<"acs", "Acs_chk_secur", CCT_INT, ccg_Acs_chk_secur, CCT_STRING, CCT_INT, CCT_STRING_ARRAY, CCT_STRING_ARRAY>(),
    builtin_row<"acs", "Acs_chk_tran", CCT_INT, ccg_Acs_chk_tran, CCT_INT, CCT_STRING>(),
    builtin_row<"acs", "Acs_enable", CCT_NONE, Acs_enable, CCT_INT>(),
    builtin_row<"acs", "Acs_init_access", CCT_INT, ccg_Acs_init_access, CCT_STRING_ARRAY, CCT_INT_ARRAY, CCT_INT, CCT_STRING_ARRAY, CCT_INT_ARRAY, CCT_INT_ARRAY, CCT_INT>(),
    builtin_row<"acs", "Acs_init_secur", CCT_INT, Acs_init_secur, CCT_INT>(),
    builtin_row<"acs", "Acs_int_to_status", CCT_STRING, Acs_int_to_status, CCT_INT>(),
    builtin_row<"acs", "Acs_status_to_int", CCT_INT, ccg_Acs_status_to_int, CCT_STRING>(),
    builtin_row<"acs", "Acs_token_cleanup", CCT_NONE, Acs_token_cleanup>(),
    builtin_row<"acs", "Acs_token_get", CCT_INT, Acs_token_get>(),
    builtin_row<"acs", "Acs_token_init", CCT_INT, ccg_Acs_token_init, CCT_STRING>(),
    builtin_row<"acs", "Acs_token_text", CCT_STRING, Acs_token_text>(),
    builtin_row<"acs", "Acs_get_privileges_by_role", CCT_INT, ccg_Acs_get_privileges_by_role, CCT_STRING>(),
});

// ---- the dispatcher's tables, made from the declarations

template <size_t N>
constexpr std::array<builtin_entry, N + 1> entries_of(const std::array<builtin_decl, N>& rows) {
    // The array is one longer than the rows to leave room for the terminator: the 10 rows of
    // `kEmi` become 11 entries. The empty braces give every element a value from the start, so no
    // entry is left undefined in a table that is built as a constant.
    std::array<builtin_entry, N + 1> out{};
    // Copies the key and the binding and nothing else of the row, keeping the order, so entry i of
    // a table belongs to row i of its declarations. Code that needs more of a declaration has to
    // go to the rows, which `kNamespaces` offers next to the table.
    for (size_t i = 0; i < N; ++i) out[i] = builtin_entry{rows[i].key, rows[i].binding};
    // This null pair marks the end for a reader that gets a bare pointer from `kMasterList`, which
    // carries no lengths. Without it such a reader would run past the array. It also means that a
    // real row must not have a null key, as it would look like the end.
    out[N] = builtin_entry{nullptr, nullptr};
    return out;
}

// These tables are constants at namespace scope, so they last as long as the program. That matters
// because `kNamespaces` and `kMasterList` store plain pointers into them, and the dispatcher is
// given the list of those pointers. The 30 rows of `kTavio` make 31 entries here.
constexpr auto kTavioTable = entries_of(kTavio);
// Row order carries over, so the process builtins stand ahead of the language library in the table
// just as they do in `kTavlib`.
constexpr auto kTavlibTable = entries_of(kTavlib);
// The 11 rows give 12 entries. `kRPathTable` has the same length and therefore the very same C++
// type, so the compiler cannot tell the two apart where one is used for the other.
constexpr auto kClibTable = entries_of(kClib);
constexpr auto kEmiTable = entries_of(kEmi);
// The 34 rows give 35 entries. The row for `Arfc_rfc_connect_esd_engine` takes two source lines
// but is one element.
constexpr auto kRfcTable = entries_of(kRfc);
constexpr auto kUnixTable = entries_of(kUnix);
// Seven rows and the terminator, the same size as `kFileSysTable` after it, so a mix-up of these
// two compiles without complaint.
constexpr auto kOptionsTable = entries_of(kOptions);
constexpr auto kFileSysTable = entries_of(kFileSys);
constexpr auto kPathTable = entries_of(kPath);
constexpr auto kRPathTable = entries_of(kRPath);
constexpr auto kEnvTable = entries_of(kEnv);
// Three rows, so four entries with the terminator at index 3.
constexpr auto kNetTable = entries_of(kNet);
constexpr auto kPrefTable = entries_of(kPref);
// `kProd` and `kAcs` both have 14 rows, which makes this table and `kAcsTable` another pair of one
// type.
constexpr auto kProdTable = entries_of(kProd);
// Index 0 holds `res_Ccall_CheckEss` and index 1 the terminator.
constexpr auto kResTable = entries_of(kRes);
constexpr auto kDbutilsTable = entries_of(kDbutils);
constexpr auto kDbiTable = entries_of(kDbi);
// A new namespace needs its row array, a table line like this one, an `ns_of` entry in
// `kNamespaces`, an entry in `kMasterList` before the null, and a matching value of
// `BUILTIN_NAMESPACES`. The two lists are written by hand, and nothing here derives one from the
// other.
constexpr auto kAcsTable = entries_of(kAcs);

// Joins a namespace's name, rows and table into one descriptor. N is deduced from the rows alone,
// and the table must then have N + 1 entries: `kEmi` with 10 rows asks for 11, so passing it
// `kClibTable` with 12 does not compile. Two namespaces of equal length escape this check, for
// instance `kOptions` and `kFileSys` with seven rows each. Both arrays come in by reference and
// the result points into them, so they must be objects that outlive the descriptor, never
// temporaries.
template <size_t N>
constexpr builtin_namespace ns_of(const char* ns, const std::array<builtin_decl, N>& rows,
                                  const std::array<builtin_entry, N + 1>& table) {
    // The count is that of the rows and leaves out the terminator, so "res" reports 1 although its
    // table holds two entries. A loop over the rows must use this count, because the row array has
    // no closing null. The table can be walked by the count or up to its null entry.
    return builtin_namespace{ns, rows.data(), static_cast<int>(N), table.data()};
}

// Search order.
const builtin_namespace kNamespaces[BUILTIN_NAMESPACES] = {
    ns_of("tavio", kTavio, kTavioTable),       ns_of("tavlib", kTavlib, kTavlibTable),
    ns_of("clib", kClib, kClibTable),          ns_of("emi", kEmi, kEmiTable),
    ns_of("rfc", kRfc, kRfcTable),             ns_of("unix", kUnix, kUnixTable),
    ns_of("options", kOptions, kOptionsTable), ns_of("FileSys", kFileSys, kFileSysTable),
    ns_of("Path", kPath, kPathTable),          ns_of("RPath", kRPath, kRPathTable),
    ns_of("Env", kEnv, kEnvTable),             ns_of("Net", kNet, kNetTable),
    ns_of("pref", kPref, kPrefTable),          ns_of("prod", kProd, kProdTable),
    ns_of("res", kRes, kResTable),             ns_of("dbutils", kDbutils, kDbutilsTable),
    ns_of("dbi", kDbi, kDbiTable),             ns_of("acs", kAcs, kAcsTable),
};

// The tables without names or counts, for a reader that goes on until it meets a null. It has to
// list them in the same order as `kNamespaces`, so that index i means the same namespace in both;
// 4, for example, is "rfc" in each. The extra element holds the closing null. A table too many is
// refused by the compiler, but one too few is not: the unfilled places become null and simply end
// the list earlier, leaving the forgotten namespace out.
const builtin_entry* const kMasterList[BUILTIN_NAMESPACES + 1] = {
    kTavioTable.data(),   kTavlibTable.data(),  kClibTable.data(),  kEmiTable.data(),     kRfcTable.data(),
    kUnixTable.data(),    kOptionsTable.data(), kFileSysTable.data(), kPathTable.data(),  kRPathTable.data(),
    kEnvTable.data(),     kNetTable.data(),     kPrefTable.data(),  kProdTable.data(),    kResTable.data(),
    kDbutilsTable.data(), kDbiTable.data(),     kAcsTable.data(),   nullptr,
};

}  // namespace

// Gives the first of `BUILTIN_NAMESPACES` descriptors. Unlike the list from `builtins_tables`,
// this array has no closing element, so callers must stop at that count. The data is constant and
// belongs to this file's static storage: do not free it, and there is no need to have called
// `builtins_init` first.
const builtin_namespace* builtins_namespaces() { return kNamespaces; }

// Both levels end in null: the outer list with a null pointer, each inner table with an entry of
// two nulls. A walk therefore needs no counts. It is the same list that `builtins_init` passes to
// the dispatcher, so what is seen through this call is what the dispatcher was given.
const builtin_entry* const* builtins_tables() { return kMasterList; }

namespace {
// Trace lines follow the personal log like every other output meant for the error stream.
FILE* trace_stream() { return tavio_log_stream(stderr); }
}  // namespace

// Makes the three connections between the builtins and the rest of the program, and should run
// before Tavrin code calls a builtin or the object model uses the scheduler. It builds nothing, as
// the tables already exist as constants. A second call hands over the same three pointers again.
// It returns nothing, so a caller gets no report of a failure.
void builtins_init() {
    // The object model reaches the scheduler's jobs through these trampolines.
    static const mseam_scheduler_ops sched{sched_register_monitor, sched_create_pseudo_job, sched_set_monitor,
                                           sched_set_result, sched_wait_job, sched_wait_all};
    // Passes the address of `sched`, which is static so that the pointer stays good after this
    // function returns. Its six functions are matched to the members of `mseam_scheduler_ops` by
    // position and not by name, so a member added or moved in that type needs the same change in
    // the initialiser. Two functions of equal signature in the wrong order would still compile.
    mseam_set_scheduler(&sched);
    // The list goes over without a length, so its closing null and those of the tables are what
    // bound a search. No copy is needed to keep it alive, since the list and its tables last for
    // the whole program.
    ccall_set_tables(kMasterList);
    // Hands over the function rather than a stream fetched now. `trace_stream` asks
    // `tavio_log_stream` each time it is called, so a personal log chosen after start-up can still
    // take effect, whereas a `FILE*` stored here would stay tied to the stream in use at this
    // moment. `stderr` is the stream it passes in that lookup.
    exec_set_log_stream_source(trace_stream);
}
