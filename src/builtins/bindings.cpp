#include "builtins/bindings.h"

#include "builtins/arfc.h"
#include "builtins/clib.h"
#include "builtins/emi.h"
#include "builtins/tavio.h"
#include "builtins/tavlib.h"
#include "builtins/tavlib_proc.h"
#include "builtins/tavlib_sched.h"
#include "builtins/tavlib_sign.h"
#include "builtins/unix.h"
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

constexpr std::array<builtin_decl, 0> kOptions{};
constexpr std::array<builtin_decl, 0> kFileSys{};
constexpr std::array<builtin_decl, 0> kPath{};
constexpr std::array<builtin_decl, 0> kRPath{};
constexpr std::array<builtin_decl, 0> kEnv{};
constexpr std::array<builtin_decl, 0> kNet{};
constexpr std::array<builtin_decl, 0> kPref{};
constexpr std::array<builtin_decl, 0> kProd{};
constexpr std::array<builtin_decl, 0> kRes{};
constexpr std::array<builtin_decl, 0> kDbutils{};
constexpr std::array<builtin_decl, 0> kDbi{};
constexpr std::array<builtin_decl, 0> kAcs{};

// ---- the dispatcher's tables, made from the declarations

template <size_t N>
constexpr std::array<builtin_entry, N + 1> entries_of(const std::array<builtin_decl, N>& rows) {
    std::array<builtin_entry, N + 1> out{};
    for (size_t i = 0; i < N; ++i) out[i] = builtin_entry{rows[i].key, rows[i].binding};
    out[N] = builtin_entry{nullptr, nullptr};
    return out;
}

constexpr auto kTavioTable = entries_of(kTavio);
constexpr auto kTavlibTable = entries_of(kTavlib);
constexpr auto kClibTable = entries_of(kClib);
constexpr auto kEmiTable = entries_of(kEmi);
constexpr auto kRfcTable = entries_of(kRfc);
constexpr auto kUnixTable = entries_of(kUnix);
constexpr auto kOptionsTable = entries_of(kOptions);
constexpr auto kFileSysTable = entries_of(kFileSys);
constexpr auto kPathTable = entries_of(kPath);
constexpr auto kRPathTable = entries_of(kRPath);
constexpr auto kEnvTable = entries_of(kEnv);
constexpr auto kNetTable = entries_of(kNet);
constexpr auto kPrefTable = entries_of(kPref);
constexpr auto kProdTable = entries_of(kProd);
constexpr auto kResTable = entries_of(kRes);
constexpr auto kDbutilsTable = entries_of(kDbutils);
constexpr auto kDbiTable = entries_of(kDbi);
constexpr auto kAcsTable = entries_of(kAcs);

template <size_t N>
constexpr builtin_namespace ns_of(const char* ns, const std::array<builtin_decl, N>& rows,
                                  const std::array<builtin_entry, N + 1>& table) {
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

const builtin_entry* const kMasterList[BUILTIN_NAMESPACES + 1] = {
    kTavioTable.data(),   kTavlibTable.data(),  kClibTable.data(),  kEmiTable.data(),     kRfcTable.data(),
    kUnixTable.data(),    kOptionsTable.data(), kFileSysTable.data(), kPathTable.data(),  kRPathTable.data(),
    kEnvTable.data(),     kNetTable.data(),     kPrefTable.data(),  kProdTable.data(),    kResTable.data(),
    kDbutilsTable.data(), kDbiTable.data(),     kAcsTable.data(),   nullptr,
};

}  // namespace

const builtin_namespace* builtins_namespaces() { return kNamespaces; }

const builtin_entry* const* builtins_tables() { return kMasterList; }

namespace {
// Trace lines follow the personal log like every other output meant for the error stream.
FILE* trace_stream() { return tavio_log_stream(stderr); }
}  // namespace

void builtins_init() {
    ccall_set_tables(kMasterList);
    exec_set_log_stream_source(trace_stream);
}
