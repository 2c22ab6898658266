// The database session of the process: one repository database at a time. It prepares the process
// for a database (file ownership, the mode file, case modes), opens and closes it, keeps the
// process's nested transaction with its long-transaction warning, sets the isolation level, keeps
// the permanent-cache mode and the database-wide permanent-cache state, validates names, and reads
// the key=value files of a database directory ("DBINFO").
//
// Files of a database directory D: D/db/orvandeldb (one line: the name at the database server,
// "name@server"), D/db/dbmode.inf (CASE=LOWER selects lower-case names, FILELIMIT=...), D/DBINFO.
//
// Failed statements are reported once through dbad_sqlerr with the operation's name; programming
// errors (bad transaction levels, an isolation level outside 0-3, opening an open database) are
// assertions.
#pragma once

#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------------------------
// Session

// Prepares the process for the database whose "db" directory is given: the database directory must
// belong to the administrator (it is made so, with progress reports to engine_startup, or the
// process ends with status -1), the random generator is seeded, VRKDB_VERBOSE read and dbmode.inf
// applied (case modes, FILELIMIT). 1.
int dbs_init(const char* dir);
// Opens the database of a directory ("D" or "D/db"): every cache emptied, the name read, the
// connection environment prepared, the database opened shared with lock mode wait and isolation
// committed read, its version read and the opening logged. 1 or 0 (never leaving the connection
// open after a failure).
int dbs_open(const char* path);
// Closes the database (a transaction still open is rolled back with a message); 1 or 0. Closing
// when no database is open does nothing and gives 1.
int dbs_close();
// 1 while a database is open.
int dbs_is_open();
// The name in D/db/orvandeldb (at most 79 characters, trailing white space cut), in a module
// buffer; null with message 14503, 14504 or 14502.
const char* dbs_read_dbname(const char* path);
// Cuts a trailing "/db" (or "\db") in place; paths shorter than 4 characters are left alone. 1.
int dbs_strip_db_suffix(char* path);
// The open database's directory (without "/db") and name; "" when none was opened.
const char* dbs_db_path();
const char* dbs_db_name();

// ---------------------------------------------------------------------------------------------
// Nested transactions: only the outermost level talks to the server.
//
// Cancelling an inner level poisons the whole transaction: every later start and commit answers 0
// until level 1 is cancelled, which rolls everything back.

// The new level (1 for the outermost), or 0 when refused or failed.
int dbt_start();
// 1 or 0. A failed outermost commit leaves no transaction open at the server.
int dbt_commit(int level);
int dbt_cancel(int level);
int dbt_intransac();
// A level whose work can be undone alone: started as dbt_start starts one (the new level, or 0), with
// a savepoint. dbt_undo (the level, which must be the innermost open) rolls back everything done
// since, inner levels and their cancels included (the caches learn of it as of any work undone),
// and leaves the level open and empty, for the caller to end as any other (an inner marked level's
// commit keeps its work as part of the level around it). 1, or 0 when the database refused
// (reported; the caller cancels).
int dbt_mark();
int dbt_undo(int level);
// The innermost open level (0 outside a transaction).
int dbt_tx_level();
// While the database has rolled back by itself the transaction still open here (a full disk, a
// lost connection): the failure that ended it, in the database's words; else null.
const char* dbt_gone_reason();

// Isolation 0 dirty read, 1 committed read, 2 cursor stability, 3 repeatable read: 1 or 0.
int dbs_set_iso_level(int level);
int dbs_iso_level();

// ---------------------------------------------------------------------------------------------
// Caches and the permanent cache

// A cache of the database layer or of a layer above, as the session drives it: init makes it ready
// and empty (called by dbs_open; 1 or 0), flush drops its ordinary entries (dbs_flush_caches), resize
// makes room for ordinary entries beside the permanent ones when the permanent-cache mode ends (1 or
// 0, a failure is fatal), invalidate forgets whatever may no longer be true (dbs_invalidate_caches).
// Any of them may be null. A module registers its cache once (a second registration under the same
// name replaces the first); the session calls them in registration order.
struct dbs_cache_ops {
    const char* name;  // "dbcv", "dbat", ...: the asserted text of a failed resize is name + "_cache_resize()"
    int (*init)();
    void (*flush)();
    int (*resize)();
    void (*invalidate)() = nullptr;
};
void dbs_register_cache(const dbs_cache_ops& ops);

// Coherence. Every cache answers only what is still true of the database:
//  - each outermost transaction start asks the SQL layer whether another engine has committed changes
//    since this engine last looked (sqlc::changed_elsewhere; on the server backend a notice that
//    every committing writer sends), and invalidates the caches when it has;
//  - any end of a transaction that changed rows without a commit invalidates them too, so that
//    nothing of the work undone stays: a cancel of the outermost level, a failed commit, a close,
//    and a rollback the database made by itself (a full disk, a lost connection). The SQL layer
//    tells of each such end as it sees it (sqlc::set_undone_handler, named by the opens).
// Invalidating starts a new generation of the record caches (dbcache.h: nothing stored before answers
// until read again, the permanent records in their places) and calls every registered invalidate.
void dbs_invalidate_caches();
// The same question, exact, for decisions that must be taken on the rows as they are now (access
// to write, bind or derive), inside a transaction too: invalidates the caches when another engine
// has committed changes.
void dbs_check_changes();

// Requests. The engine's request server tells the session of each request it begins to serve
// (dbs_request_begins, reached through a hook of the remote-call layer that the object model's
// seams install). The first use of a cache in that request then asks the cheap change question
// (the one that costs no round trip to a server) once, so that the request sees what other engines
// committed before it began; a request that uses no cache asks nothing. Every cache calls
// dbs_use_caches before it answers. Its answer marks the transaction open as the request begins:
// dbs_request_kept_level of the mark is that level while the same transaction stays open (a
// transaction its client keeps across its calls), 0 once it has ended.
uint64_t dbs_request_begins();
int dbs_request_kept_level(uint64_t mark);
void dbs_request_question();
extern bool g_dbs_request_unasked;
inline void dbs_use_caches() {
    if (g_dbs_request_unasked) dbs_request_question();
}
// Names the SQL layer's channel of change notices once (the opens call it).
void dbs_watch_changes();
// A number that every invalidation moves, and every change this engine makes to bindings or to the
// name of an object version: caches of a project's structure (the types of a model) compare it.
uint32_t dbs_structure_epoch_now();
inline uint32_t dbs_structure_epoch() {
    dbs_use_caches();
    return dbs_structure_epoch_now();
}
void dbs_note_structure_change();

// Empties the ordinary entries of every cache.
void dbs_flush_caches();
// Mode nonzero: every cache flushed, then entries stored are permanent until the mode is 0 again;
// mode 0: every cache makes room for ordinary entries first.
void dbs_set_perm_cache_mode(int mode);
int dbs_perm_cache_mode();
// The database-wide permanent-cache state kept in control row 5: 1, 2 or 3 (a missing row is
// inserted as "2"; a failure gives 2). Setting it needs a transaction; 1 or 0.
int dbs_perm_cache_state();
int dbs_set_perm_cache_state(int state);

// ---------------------------------------------------------------------------------------------
// Names, files and flags

// 1 when the name is 1 to max characters of letters, digits and the allowed punctuation; else 0
// with message 14512 (empty), 14511 (too long) or 14507 (the first illegal character) unless quiet.
int dbs_valid_name(const char* name, const char* allowed, int max, int quiet);
int dbs_valid_name_loud(const char* name, const char* allowed, int max);
int dbs_valid_name_quiet(const char* name, const char* allowed, int max);

// Value of the first line of the file that begins with `key` (compared over the key's length),
// the line trimmed of white space at both ends: the text after its first "=". Null when no line
// begins with the key or that line holds no "=". A module buffer, overwritten by the next call.
const char* dbs_file_value(FILE* file, const char* key);

// The layer's pseudo-random numbers, 0 to 32767 (the end markers of binding-site lists come from
// them). dbs_init seeds the generator with the process id.
void dbs_seed_random(unsigned seed);
int dbs_random();

// "orvandel".
const char* dbs_platform();
// The verbose flag (VRKDB_VERBOSE, read by dbs_init).
int dbs_verbose();

// Calls the language's handler of a fatal database failure (eiserr:Eiserr_handler_fatal, no
// arguments, result unused).
void dbad_call_fatal_handler();

namespace testhooks {
// Forgets the session (open flag, levels, marks, path and name, modes, flags, the long-transaction
// threshold) without touching the client; the registered caches stay.
void dbs_reset();
// Marks the session open or closed without a database (for the layer's own tests).
void dbs_set_open(int open);
// Sets the verbose flag as VRKDB_VERBOSE does.
void dbs_set_verbose(int verbose);
// The transaction level and the cancelled mark.
int dbt_level();
int dbt_cancelled();
}  // namespace testhooks
