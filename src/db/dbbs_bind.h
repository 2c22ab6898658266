// Bind rows: inside one project a child object version bound at a binding site of its parent.
// A binding is addressed by (project, site); the rows of a project form a tree below its root.
//
// Writers need an open transaction ("dbt_intransac()"); the time setters do not. Failed statements
// are reported once through dbad_sqlerr with the operation's name.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"

// One binding as the set readers give it; arrays end with an entry whose parent is 0.
struct dbbs_entry {
    int32_t parent;
    int32_t child;
    int32_t site;
    int32_t create_time;
};

// ---------------------------------------------------------------------------------------------
// Single bindings

// Binds child under parent at the site, made now with sync and work-area times 0. 1 or 0.
int dbbs_bind(int32_t site, int32_t project, int32_t parent, int32_t child);
// Removes every binding at the site (one; more only in a repository made before the unique index of
// project and site); none there is refused with 14803. 1 or 0.
int dbbs_unbind(int32_t site, int32_t project);
// Another child at the site: made now, sync time 0. 1 or 0.
int dbbs_update_binding_child(int32_t project, int32_t site, int32_t child);
// The binding moves to another parent and site with the given create time. 1 or 0.
int dbbs_update_binding_parent(int32_t project, int32_t site, int32_t parent, int32_t new_site,
                               int32_t create_time);
// The child bound at the site; 0 for none.
int32_t dbbs_binding(int32_t site, int32_t project);
// 1 when the site is bound in the project (0 also on a failure).
int dbbs_is_bound(int32_t site, int32_t project);
// The number of bind rows at the site in the project: 1 or 0, more only in a repository made before
// the unique index of (project, site) (then reading the binding fails, and an unbind removes them
// all); -1 on a failure.
int32_t dbbs_bind_rows(int32_t site, int32_t project);
// The projects in which the site is bound, 0-terminated in mtx.
int32_t* dbbs_bound_in(int32_t site, MTXID mtx);

// ---------------------------------------------------------------------------------------------
// Times

// 0 for no row, NULL or a failure.
int32_t dbbs_get_bind_time(int32_t site, int32_t project);
int dbbs_set_bind_time(int32_t site, int32_t project, int32_t time);
// -1 with message 14803 for no row, 14805 (sync) or 14804 (work area) for NULL, -1 on a failure.
int32_t dbbs_get_sync_time(int32_t site, int32_t project);
int dbbs_set_sync_time(int32_t site, int32_t project, int32_t time);
int32_t dbbs_get_wa_time(int32_t site, int32_t project);
int dbbs_set_wa_time(int32_t site, int32_t project, int32_t time);

// ---------------------------------------------------------------------------------------------
// Sets of bindings

// Every binding of a project, sorted by parent when asked (equal parents in no defined order). The
// array belongs to the module and is overwritten by the next call; null after a failure.
dbbs_entry* dbbs_bindings(int32_t project, int sorted);
// The bindings directly under one parent, in mtx; null after a failure.
dbbs_entry* dbbs_cv_bindings(MTXID mtx, int32_t project, int32_t parent);
// Report the failure under the name (when one is given) and close the reader's cursor.
void dbbs_close_bindings(const char* name);
void dbbs_close_cv_bindings(const char* name);
// Orders entries by their first word (the parent).
int dbbs_cmp_id(const void* a, const void* b);
// Writes a set of bindings (up to the end entry) to a project with sync and work-area times 0. 1 or 0.
int dbbs_put_bindings(int32_t project, const dbbs_entry* entries);

// The sub-tree below cv: the project's root gives every binding of the project; otherwise the
// bindings below cv, depth first, then cv's own. 14800 and null when one site holds two children.
// The array lives in mtx until the next walk.
dbbs_entry* dbbs_fetch_cv_bindings(MTXID mtx, int32_t project, int32_t cv);
// The steps of that walk: cv's own bindings appended (1 or 0), the children of parent appended and
// returned (0-terminated in mtx, or null), and the same recursively (1 or 0).
int dbbs_fetch_bindings_par(MTXID mtx, int32_t project, int32_t child);
int32_t* dbbs_fetch_bindings_chd(MTXID mtx, int32_t project, int32_t parent);
int dbbs_fetch_bindings_chd_r(MTXID mtx, int32_t project, int32_t parent);

namespace testhooks {
// Forgets the module's arrays and statement flags.
void dbbs_bind_reset();
}  // namespace testhooks
