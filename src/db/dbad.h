// The statement pattern's shared parts: reporting a failed statement, the duplicate-key test, the
// list readers of one-column and two-column queries, the copier of text and byte values, and the
// statement trace.
//
// Every statement failure of the database layer is reported once, by dbad_sqlerr with the name of
// the database operation that failed; the operation then returns its failure value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "db/sql/sqlc.h"
#include "platform/vrk_assert.h"
#include "runtime/mtx.h"

// Pushes the message of the last failure in the client's status area (source "db_admin.ec"),
// naming the operation `fn`; a lost connection while the database is open also calls the
// language's fatal handler (eiserr:Eiserr_handler_fatal).
void dbad_sqlerr(const char* fn);

// 1 when the last failure is a duplicate key, else 0.
int dbad_is_dup_key();

// After a change statement that targets one row: 1 when it changed exactly one. Otherwise message
// `msg` is pushed (severity 2, with `arg` when given) and 0 returned: a write that finds no row (or
// more than the one it names) is a failure, never a success.
int dbad_changed_one(int msg, const char* arg);

// Runs a one-column query of ids: a 0-terminated array in mtx (a NULL id as -1). After a failure
// (reported) a fresh empty array, or null when even that cannot be allocated.
int32_t* dbad_fetch_entids(const char* text, const sqlc::Desc* in, MTXID mtx);
// A two-column query of id pairs: 1 and two 0-terminated arrays of equal length in mtx, or 0
// (reported) with both set to null.
int dbad_fetch_entid_prs(const char* text, const sqlc::Desc* in, int32_t** first, int32_t** second, MTXID mtx);
// A one-column query of texts (each at most 1,024 characters, NULL as ""): a null-terminated array
// of pointers into one character block, both in mtx. After a failure a fresh empty array, or null.
char** dbad_fetch_strarr(const char* text, const sqlc::Desc* in, MTXID mtx);

// A terminated copy of a fetched text or byte value in a buffer of ((n + 1) / 128 + 1) * 128 bytes
// (the given buffer reallocated, or a new one in mtx); the locator's data is released and its size
// set to -1. NULL gives the empty text and leaves the locator's data alone. Null when memory fails.
char* dbs_blob_to_string(sqlc::Locator* loc, char* buffer, MTXID mtx);
// The same in 1,024-byte units; memory failure prints "Cannot allocate more memory!\n" (type 3).
char* dbi_alloc_blob(sqlc::Locator* loc, char* buffer, MTXID mtx);

// Copies a text (null as "") into a fixed field of `size` bytes, terminated; callers refuse texts
// too long for the field before they get here.
void dbad_copy_text(char* dst, size_t size, const char* src);
// A decimal number (blanks and a sign allowed in front) at p, p moved past it; false when there are
// no digits or it does not fit 32 bits. The perm-cache texts are read with it.
bool dbad_read_number(const char*& p, int32_t* out);

// Reallocates a cache's record array to capacity + 1 records, the new ones zeroed; false (array and
// capacity unchanged) when memory fails.
template <class Rec>
bool dbad_regrow(MTXID mtx, Rec*& recs, int& capacity, int new_capacity) {
    const size_t bytes = static_cast<size_t>(new_capacity + 1) * sizeof(Rec);
    void* p = mtx_realloc(mtx, recs, bytes);
    if (!p) return false;
    recs = static_cast<Rec*>(p);
    if (new_capacity > capacity)
        std::memset(static_cast<void*>(recs + capacity + 1), 0,
                    static_cast<size_t>(new_capacity - capacity) * sizeof(Rec));
    capacity = new_capacity;
    return true;
}

// Executes a statement of the statement pattern, prepared under its fixed name on first use: a
// singleton select with an output table, else a change. Returns the client's code (the failure is
// in its status area for the caller to report). A name the client no longer knows (its names were
// reset) is prepared again.
int dbad_execute_prepared(bool* prepared, const char* stmt, const char* text, const sqlc::Desc* in, sqlc::Desc* out);

// A cursor of the statement pattern: the statement is prepared and the cursor declared on first use,
// and again when the client no longer knows the names (they were reset).
struct dbad_cursor {
    const char* stmt;
    const char* cursor;
    const char* text;
    bool ready;
    bool insert = false;  // an insert cursor, taking rows through sqlc::put
};
// Opens the cursor with its input values and returns the client's code; after a failure `*step`
// (when given) is the failing step: "prepare", "declare" or "open".
int dbad_open_cursor(dbad_cursor* c, const sqlc::Desc* in, const char** step = nullptr);

// The pointer; a null one prints "Illegal nil pointer: file %s, line %d\n" and ends the process.
#define dbad_nonnil(p) VRK_NONNIL(p)

// The statement trace (set when the database is opened with VRK_ENG_DEBUG set): "%s %s\n" with
// the operation and the statement on the standard output, flushed.
int dbad_trace_on();
void dbad_set_trace(int on);
void dbad_trace(const char* fn, const char* statement);

namespace testhooks {
// The capacity the last entids read grew to (256 when it did not grow).
int dbad_last_capacity();
}
