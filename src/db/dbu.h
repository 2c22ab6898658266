// The utility connection ("dbu_util"): the toolkit of database administration. It opens a
// database by name, shared or exclusive, keeps a nested transaction of its own, runs statement
// texts, reads single numbers, explains SQL failures in plain words, reads and writes the control
// table (version, settings, acceleration-key definitions), prepares the client's connection
// environment, refreshes the statistics, tells a repository from another database and builds the
// acceleration keys of an attribute.
//
// Messages go through message_print: type 0 debug (only with VRK_DEBUG), 1 information, 2 warning,
// 3 error. SQL failures are printed by dbu_report_error, not pushed on the error stack.
//
// The utility connection and the session (dbs) share the client's one connection: administration
// code uses one or the other at a time.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Connection

// Puts the connection environment into the client: ORVANDELSERVER, WIN32HOST, WIN32PROTOCOL,
// WIN32SERVICE, WIN32USER, WIN32PASS (kept in memory only, never printed), ASKPASSATCONNECT and
// ORVANDELDIR (the directory "orvandel" under VRK_HOME, which must exist). 1 or 0.
int dbu_set_environment(const char* server, const char* host, const char* user, const char* password);
// 3 on failure (no name, no connection environment), 2 when the database could be opened
// exclusively (closed again at once), 1 when another process holds it or it is open here.
int dbu_init_connection(const char* name);
// Mode 0 shared, 1 exclusive; quiet: no messages. 1 or 0.
int dbu_open(const char* name, int mode, int quiet);
int dbu_open(const char* name, int mode);
int dbu_close();
int dbu_is_open();
// Opens shared, waits for locks and locks the six main tables in share mode inside a utility
// transaction: that transaction's level, or -1. dbu_unlock(level) ends it.
int dbu_open_locked(const char* name);
int dbu_unlock(int level);
// Whether the open database is a repository (it has the five main tables).
int dbu_is_cm();
// Lock mode 0 and 1 wait, 2 not wait; isolation 0 dirty read .. 3 repeatable read. 1 or 0.
int dbu_set_lock_mode(int mode);
int dbu_lock_mode();
int dbu_set_iso_level(int level);
int dbu_iso_level();
int dbu_verbose();
void dbu_set_verbose(int flag);

// ---------------------------------------------------------------------------------------------
// Statements and transactions

// Runs a text: 1, or 0 after dbu_report_error.
int dbu_exec(const char* text);
// Runs a text: 1, or 0 with the codes (either pointer may be null) and no message.
int dbu_exec_status(const char* text, int32_t* sqlcode, int32_t* isam);
// The long value of the first row of a query; -1 for NULL, no row or failure (reported).
int32_t dbu_fetch_long_val(const char* text);
// Nested transaction: the new level, or 0 when refused (an inner level was cancelled) or failed.
int dbu_start();
int dbu_commit(int level);
int dbu_cancel(int level);
int dbu_in_transaction();
int dbu_tx_level();
// Prints the last failure: its explanation, the function, the SQL and storage-engine codes.
void dbu_report_error(const char* fn);
// Refreshes the optimiser's statistics: the full script, or only the low form. 1 or 0.
int dbu_update_statistics(int full);

// ---------------------------------------------------------------------------------------------
// Control table

// A missing row or NULL gives the empty text and 1; a value that does not fit the buffer 0.
int dbu_get_control(int32_t id, char* buffer, int size);
// The text is cut to 255 characters; a new row gets nextid 0. 1 or 0.
int dbu_set_control(int32_t id, const char* text);
// A missing row is success. 1 or 0.
int dbu_delete_control(int32_t id);
// The database version (row 1), read once and kept for the process; "" when not found.
const char* dbu_get_version();
const char* dbu_reread_version();
int dbu_set_version(const char* text);
// Row 2 (a database setting) and row 3 (the acceleration keys' schema level).
int dbu_get_setting(char* buffer, int size);
int dbu_set_setting(const char* text);
int dbu_get_acckey_level(char* buffer, int size);
int dbu_set_acckey_level(const char* text);

// ---------------------------------------------------------------------------------------------
// Acceleration keys
//
// Default keys are numbered 0 to d, extra keys d + 1 on. Key n is the column acc_key_<n> of
// compver, which has ten of them: a key numbered 10 or more has no column and cannot be defined.

// Reads the definitions of the database open now: once per connection, and again after a read that
// failed. 1, or 0 after a failure (reported), when no key is known until they are read.
int dbu_load_acckeys();
// 1 when the definitions of the database open now have been read.
int dbu_acckeys_known();
// The highest key number, d + e.
int dbu_get_max_acckeys();
// The attribute of key n (0 <= n <= dbu_get_max_acckeys(), asserted).
const char* dbu_acckey_attr(int n);
// The key of an attribute, or -1.
int dbu_acckey_index(const char* name);
// d: the number of the last default key (-1 when none).
int dbu_last_default_acckey();
int dbu_set_default_acckey(int n, const char* name);
int dbu_add_extra_acckey(const char* name);
int dbu_delete_extra_acckeys();
int dbu_clear_default_acckeys();
int dbu_reset_default_acckeys();
// Fills acckeys and the column acc_key_<n> from the attribute's values. 1 or 0.
int dbu_create_acckeys(const char* attr, int n);

namespace testhooks {
// Forgets the utility state (open flag, levels, version, key tables) without touching the client.
void dbu_reset();
// Forgets the loaded key definitions and the version, so that the next use reads them again.
void dbu_forget_loaded();
}
