// Object-version queries and traversals.
//
// A request (four name parts with wildcards, a condition of the caller's own, or a list of ids)
// becomes one SELECT over compver whose rows are read through one cursor: their ids come back as a
// 0-terminated list, and the rows fill the object-version cache on the way (at most as many as the
// cache has room for beside its permanent records), so the reads that follow cost no statement.
// Traversals are server-side iterators over the ids of a four-part query, handed out as slots 0-19.
//
// Lists are made in a memory context: the caller's, or for the three operations that own one, a
// context of their own that holds their last result until their next call. A failure gives the
// empty list (one 0 word) after the error was pushed.
#pragma once

#include <cstdint>

#include "db/sql/sqlc.h"
#include "runtime/mtx.h"

// The ids whose name parts match: an empty part or "*" matches anything, a part holding "*" or "?"
// is a pattern (MATCHES), any other an exact value; name and version are taken in the engine's
// case mode. Null when not even the list can be made.
int32_t* dbcv_query_where(const char* subsystem, const char* cvtype, const char* name, const char* version,
                          MTXID mtx);
// The query engine: selects the object-version columns "from " + from_text with the input values.
int32_t* dbcv_fetch_cvinfo_query(MTXID mtx, const sqlc::Desc* in, const char* from_text);
// A full SELECT of the caller's (its select list ignored: the part after its first "from ", in any
// case, is used); a text without one gives the empty list with a message.
int32_t* dbcv_query_cvs(const char* query_text);
// Loads the rows of a 0-terminated id list into the cache (as many as there is room for); 1 or 0.
int dbcv_cache_cvs(const int32_t* ids);

// The projects bound directly in a project.
struct dbcv_result {
    MTXID mtx;
    int32_t* ids;  // 0-terminated
    int count;
    int capacity;
};
int32_t* dbcv_query_subprojs(int32_t project);
// Fills a result whose context, ids (room for capacity ids and the 0) and count the caller set up;
// 1 or 0 (reported; the list is then empty).
int dbcv_subprojs(int32_t project, dbcv_result* result);

// Traversals. Start: the slot, or -1 (14609 when all 20 are active). Next: the next id, 0 at the end
// (which ends the traversal) or for a slot not active (14600). End: 1, or 0 for a slot outside
// 0-19 (14600); ending a slot that is not active frees nothing.
int dbcv_start_traversal(const char* subsystem, const char* cvtype, const char* name, const char* version, MTXID mtx);
int32_t dbcv_next_traversal(int slot);
int dbcv_end_traversal(int slot);

namespace testhooks {
// Ends every traversal, forgets the remembered query, the prepared statements and the results.
void dbcvq_reset();
// The remembered query text ("" when none).
const char* dbcvq_remembered();
int dbcvq_active_traversals();
}  // namespace testhooks
