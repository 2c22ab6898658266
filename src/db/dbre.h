// Relationships between object versions: named, directed links (name, from_cv, to_cv,
// create_time), one relate row each. The relationship "successor" is the version history: from_cv
// the older version, to_cv the newer.
//
// Ids 0 and -1 and the empty name are never valid: operations given them answer 0 (or an empty
// list) without a statement. Writers need an open transaction ("dbt_intransac()"). Failed
// statements are reported once through dbad_sqlerr with the operation's name.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"

inline constexpr int DBRE_NAME_MAX = 32;  // characters of relate.name

// Creates the relationship unless it exists: 1 when it exists afterwards, else 0. A duplicate key
// from a concurrent writer is taken as its creation.
int dbre_relate_create(int32_t from, const char* name, int32_t to);
bool dbre_relate_create_ok(int32_t from, const char* name, int32_t to);
int dbre_relate_ensure(int32_t from, const char* name, int32_t to);
int dbre_relate_exists(int32_t from, const char* name, int32_t to);
// 1 and the time, or 0 when there is no such relationship.
int dbre_relation_create_time(int32_t from, const char* name, int32_t to, int32_t* time);
int dbre_set_relation_create_time(int32_t from, const char* name, int32_t to, int32_t time);
int dbre_unrelate(int32_t from, const char* name, int32_t to);
// Deletes every relationship of cv, then marks cv modified: that mark's result.
int dbre_unrelate_all(int32_t cv);

// The ids related to cv by name: to_cv of its rows when forward, from_cv of the rows to it when not.
int32_t* dbre_related(int32_t cv, const char* name, int forward, MTXID mtx);
// The direct predecessors and successors.
int32_t* dbre_related_from(int32_t cv, MTXID mtx);
int32_t* dbre_related_to(int32_t cv, MTXID mtx);

// The "successor" shorthands.
int dbre_relate_successor(int32_t older, int32_t newer);
bool dbre_create_successor(int32_t older, int32_t newer);
int dbre_unrelate_named(int32_t older, int32_t newer);

// cv, then every version reachable through successor rows (forward) or back through them,
// breadth first, each once, then 0.
int32_t* dbre_all_successors(int32_t cv, MTXID mtx);
int32_t* dbre_all_predecessors(int32_t cv, MTXID mtx);
// The walk of both, with the forward or backward list statement.
int32_t* dbre_all_tree(int32_t cv, MTXID mtx, const char* list_text);
// Whether id is among the first count + 1 entries of a walk's list, using the walk's range of ids.
int dbre_seen(const int32_t* list, int32_t id, int count);
// 1 when b is reachable from a through successor rows.
int dbre_is_predecessor_of(int32_t a, int32_t b, MTXID mtx);

// The distinct relationship names cv takes part in, ended by null.
char** dbre_relationships(int32_t cv, MTXID mtx);
// Rows matching each part given (from, to nonzero; name non-empty): from and to as decimal text and
// the name, three strings per row, ended by null. Without a context (MTXID_BAD) the result lives
// in the module's own, made anew at each such call.
char** dbre_query_relationships(int32_t from, int32_t to, const char* name, MTXID mtx);
int dbre_free_relate_qid();
MTXID dbre_mtx();

namespace testhooks {
// Forgets the module's contexts, texts and statement flags.
void dbre_reset();
// The text prepared for the last query ("" when none).
const char* dbre_query_text();
}  // namespace testhooks
