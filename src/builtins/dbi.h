// Repository builtins (namespaces dbi and acs): Tavrin code's way to the database layer and the
// object model.
//
// Each dbi worker bears its builtin's name and forwards to one operation of the layer below; what
// the layer gives back (0, -1, a null text or list with the reason on the error stack) is the
// worker's result. Before forwarding, a worker refuses what would reach an assertion of the layer:
// a null text or list (3901 with the builtin's name), opening a database while one is open,
// committing or cancelling a transaction level that is not open, setting the database-wide
// permanent-cache state outside a transaction, and an acceleration key number out of range (14500
// with the reason). Lists and texts handed back live until the next call of the same worker (the
// dispatcher copies them at once).
//
// The permanent-cache export is the attribute cache's strings, the separator entry
// DBI_PERM_CACHE_SEPARATOR, the object-version cache's strings and the terminator; the import
// splits an array at its first separator.
//
// The acs builtins call the access-control functions of the object model; the ccg_ adapters below
// give those that take lists or must not see a null text the signature the dispatcher calls with.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"

inline constexpr const char DBI_PERM_CACHE_SEPARATOR[] = "=== END OF AT CACHE ===";

// Session and transactions.
int32_t Dbi_init(const char* path);
int32_t Dbi_open(const char* path);
int32_t Dbi_close();
int32_t Dbi_start_tx();
int32_t Dbi_commit_tx(int32_t level);
int32_t Dbi_cancel_tx(int32_t level);
const char* Dbi_platform();
const char* Dbi_version();
void Dbi_uncache();

// Queries.
const int32_t* Dbi_query_cvs(const char* query);
const int32_t* Dbi_query_subprojs(int32_t project);
int32_t Dbi_cache_cvs(int32_t* ids);
char* const* Dbi_query_relationships(int32_t from, int32_t to, const char* name);
char* const* Dbi_pts_browse_query(const char* subquery, const char* cvtype, const char* attribute);
const int32_t* Dbi_bsites_by_cvtype(const char* cvtype);
char* const* Dbi_children_bindtime_ary(int32_t project, int32_t parent);
const int32_t* Dbi_children_bs_count_ary(int32_t project, int32_t parent);
char* const* Dbi_get_uniq_projnames(const char* owner, const char* status);
char* const* Dbi_get_uniq_versions(const char* subsystem, const char* cvtype, const char* name, const char* owner,
                                   const char* status);
int32_t Dbi_get_max_instance(const char* cvtype, const char* name, const char* prefix);
int32_t Dbi_child_by_name(int32_t project, int32_t parent, const char* name);
int32_t Dbi_get_release_id(const char* name);

// Member information of a project, as rows of 8 texts (9 with the binding-site column: _bs). The
// second list's first entry is the base path of the cache files (the rest of it is unused, an
// empty list means none); the template list is flat pairs of key "<cvtype>:<attribute>" and
// template text. The cache-file paths of the last such call come from
// Dbi_get_project_cachefile_info, whose argument is unused.
char* const* Dbi_get_project_member_info(int32_t project, const char* base, char** attributes, char** cache,
                                         char** templates);
char* const* Dbi_get_project_member_info_bs(int32_t project, const char* base, char** attributes, char** cache,
                                            char** templates);
char* const* Dbi_get_project_cachefile_info(int32_t unused);

// The members of a parent with their sites and chosen fields. The query keeps its results in a
// memory context of its own, replaced by each successful query (a failed one leaves the previous
// results); the getters read the results of the latest. The query gives 1, 0 on a failure, -1 when
// its memory context cannot be made.
int32_t Dbi_bsites_bindings_attrs_query(int32_t project, int32_t parent, char** attributes);
const int32_t* Dbi_bsites_bindings_attrs_getcvs();
const int32_t* Dbi_bsites_bindings_attrs_getbsites();
char* const* Dbi_bsites_bindings_attrs_getattrs();

// The permanent cache.
void Dbi_set_perm_cache_mode(int32_t mode);
char* const* Dbi_get_perm_cache();
int32_t Dbi_set_perm_cache(char** strings);
int32_t Dbi_db_perm_cache_state();
int32_t Dbi_set_db_perm_cache_state(int32_t state);

// Names and acceleration keys.
int32_t Dbi_valid_cv_partname(const char* part, const char* value);
int32_t Dbi_valid_cv_partname_quiet(const char* part, const char* value);
int32_t Dbi_valid_attr_name(const char* name);
int32_t Dbi_get_acc_key(const char* attribute, const char* value);
int32_t Dbi_get_max_acckeys();
const char* Dbi_get_acc_key_name(int32_t n);
int32_t Dbi_set_local_dbid(const char* dbid);

// acs adapters.
int32_t ccg_Acs_chk_secur(const char* op, int32_t cv, char** names, char** values);
int32_t ccg_Acs_init_access(char** names, int32_t* values, int32_t count, char** tnames, int32_t* from,
                            int32_t* to, int32_t tcount);
int32_t ccg_Acs_token_init(const char* text);
int32_t ccg_Acs_chk_role(const char* role);
int32_t ccg_Acs_chk_tran(int32_t cv, const char* status);
int32_t ccg_Acs_status_to_int(const char* name);
int32_t ccg_Acs_get_privileges_by_role(const char* role);

namespace testhooks {
// The context holding the results of the last browse query (MTXID_BAD before the first).
MTXID dbi_bba_mtx();
}  // namespace testhooks
