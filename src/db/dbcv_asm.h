// Project structure reads: the questions the object model and the builtins ask of a project's bind
// rows (has_asm the project, has_parent, has_child, has_bound_bs the parent's site, and the times).
// The project's root is bound with the project itself as its parent.
//
// Id lists are 0-terminated arrays in the caller's memory context (a NULL id as -1 where noted);
// after a failure, reported through dbad_sqlerr with the reading function's name, the empty list.
// A missing row is no error: the single-value readers answer 0, and -1 when the read failed (a
// failure is never taken for "none").
#pragma once

#include <cstdint>

#include "runtime/mtx.h"

// The child bound at a site of the project; 0 for none, -1 on a failure. Bindings are not cached:
// every call reads.
int32_t dbcv_fetch_bindings(int32_t project, int32_t site);
int32_t dbcv_binding(int32_t project, int32_t site);
// Kept for the writers' shape: bindings are not cached, so these do nothing.
void dbcv_binding_cache_put(int32_t project, int32_t site, int32_t child);
void dbcv_binding_cache_drop(int32_t project);

// The child bound under the project itself; 0 for none, -1 on a failure.
int32_t dbcv_asm_root(int32_t project);
// The child of that name bound under parent; 0 for none, -1 on a failure.
int32_t dbcv_child_by_name(int32_t project, int32_t parent, const char* name);
// 1 when cv is bound anywhere in the project, 0 when not, -1 when that could not be read (reported).
int dbcv_is_member(int32_t project, int32_t cv);

// Distinct children of a parent, parents of a child, and the sites a child is bound at.
int32_t* dbcv_children(int32_t project, int32_t parent, MTXID mtx);
int32_t* dbcv_parents(int32_t project, int32_t cv, MTXID mtx);
int32_t* dbcv_bound_bsites(int32_t project, int32_t child, MTXID mtx);
// The project's sub-projects and members, the projects using cv, the subtypes of a type and the
// sites of cv with a tag.
int32_t* dbcv_sub_asms(int32_t project, MTXID mtx);
int32_t* dbcv_asm_members(int32_t project, MTXID mtx);
int32_t* dbcv_used_in_asms(int32_t cv, MTXID mtx);
int32_t* dbcv_subtypes(int32_t type, MTXID mtx);
int32_t* dbcv_bsite_by_tag(int32_t cv, const char* tag, MTXID mtx);

// The number of sites of cv; -1 when it could not be read (reported).
int32_t dbcv_bsite_cnt(int32_t cv);
// The sites of cv in the database's order and in list order.
int32_t* dbcv_bsites(int32_t cv, MTXID mtx);
int32_t* dbcv_ordered_bsites(int32_t cv, MTXID mtx);

// (child, number of its sites) for each child of parent that has sites, ended by a 0 word; valid
// until the next call.
int32_t* dbcv_children_bs_count_ary(int32_t project, int32_t parent);
// (name, id as "%d", create time as "%d") for each binding under parent, ended by null; valid until
// the next call.
char** dbcv_children_bindtime_ary(int32_t project, int32_t parent);

// Set the sync or work-area time of every bind row of the project (in a transaction). 1 or 0.
int dbcv_set_sync_time(int32_t project, int32_t time);
int dbcv_set_wa_time(int32_t project, int32_t time);

namespace testhooks {
// Forgets the module's results and statement flags.
void dbcv_asm_reset();
}  // namespace testhooks
