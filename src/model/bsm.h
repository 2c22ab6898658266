// The binding-site manager: the structure of projects.
//
// A binding site belongs to an object version (its owner) and has a type (a binding-site type
// object version), a tag and a descriptor; the sites of one owner are ordered. A project binds one
// child at each site it reaches; its bindings form a tree from the project's own root site. The
// operations follow the shape of the object-version manager (cvm.h) with the trigger methods of the
// site's type; rebinding runs as a job of the language's scheduler so that triggers may wait.
//
// Results: BSID above 0 found or made, 0 none, -1 a failure (reason on the error stack); 1/0 for
// the other operations. Sites of the built-in model (subsystem "TV") are never bound, unbound or
// deleted.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"

inline constexpr int32_t BSID_NULL = 0;
inline constexpr int32_t BSID_BAD = -1;

// Binding and rebinding.
int bsm_bind(int32_t site, int32_t project, int32_t child);
int32_t bsm_rebind(int32_t site, int32_t project, int32_t child);
int bsm_rebind_value(int32_t site, int32_t project, int32_t child);
int bsm_unbind_orphans(int32_t site, int32_t project, int32_t child);
int bsm_update_project(int32_t site, int32_t project, int32_t child);
// A binding entry: parent, child, site, one more word (the bind time); lists end with parent 0.
struct bsm_binding {
    int32_t parent;
    int32_t child;
    int32_t site;
    int32_t time;
};
int bsm_update_bindings(int32_t site, int32_t project, const bsm_binding* bindings);

// Candidates and labels of a site, as arrays in *result owned by mtx.
int bsm_candidates(MTXID mtx, int32_t site, dval* result);
int bsm_candidate_query(MTXID mtx, int32_t site, dval* result);
int bsm_labels(MTXID mtx, int32_t site, dval* result);

// Sites.
int32_t bsm_create(const char* tag, int32_t owner, int32_t type, const char* descriptor, int32_t next);
int32_t bsm_qcreate(const char* tag, int32_t owner, int32_t type, const char* descriptor, int32_t next);
int bsm_delete(int32_t site);
int bsm_move(int32_t site, int32_t next);
int bsm_set_tag(int32_t site, const char* tag);
int bsm_set_ui_info(int32_t site, const dval* value);
int bsm_set_descriptor(int32_t site, const char* descriptor);
// What a descriptor change does when the site's type has no "set_descriptor" method (the method
// dflt_set_descriptor of a bindsite value): the same checks, store, touch, audit and event, without
// asking the type.
int bsm_dflt_set_descriptor(int32_t site, const char* descriptor);

// Direct reads.
const char* bsm_tag(int32_t site);
int32_t bsm_type_cv(int32_t site);
const char* bsm_descriptor_of(int32_t site);
int32_t bsm_owner(int32_t site);
int32_t bsm_next(int32_t site);
int32_t bsm_prev(int32_t site);
int32_t bsm_last(int32_t cv);
int bsm_is_bound(int32_t site, int32_t project);
int32_t bsm_bound_child(int32_t site, int32_t project);
int bsm_ui_info(MTXID mtx, int32_t site, dval* result);

// Time stamps of a binding (getters fill a time value and give 1).
int bsm_get_bind_time(int32_t site, int32_t project, dval* result);
int bsm_set_bind_time(int32_t site, int32_t project, int32_t time);
int bsm_get_sync_time(int32_t site, int32_t project, dval* result);
int bsm_set_sync_time(int32_t site, int32_t project, int32_t time);
int bsm_get_wa_time(int32_t site, int32_t project, dval* result);
int bsm_set_wa_time(int32_t site, int32_t project, int32_t time);

// Member information and keyword templates.
//
// Keywords are named texts that templates name as "%name" or "%{name}"; "%%" stands for "%". An
// unknown name, a lone "%" and a name of MAX_KEYWORD_LEN characters or more expand to nothing.
inline constexpr int MAX_KEYWORD_LEN = 128;
// Adds or overwrites a keyword; 1.
int bsm_kw_set(const char* name, const char* value);
// The expanded template (a buffer of the manager, overwritten by the next expansion).
const char* bsm_kw_expand(const char* text);
// The member information of a project: rows of 8 texts (9 with the binding-site column: _bs) for
// the project itself (attribute "source") and every member, walked from the top and descending
// into "dir" members: id, attribute, path (below base), cache path, subsystem, cvtype, name,
// version [, site]. Cache paths come from the templates (pairs of key "<cvtype>:<attribute>" and
// template text, ended by a null key) expanded below cache_base. A member without a value of an
// attribute gets no row for it, except when the attribute list is exactly "source". The array
// (null-terminated) lives until the next call; null on a failure.
char** bsm_get_project_member_info(int32_t project, const char* base, const char* const* attributes,
                                   const char* cache_base, const char* const* templates);
char** bsm_get_project_member_info_bs(int32_t project, const char* base, const char* const* attributes,
                                      const char* cache_base, const char* const* templates);
// The cache-file paths of the last member-information call.
char** bsm_get_project_cachefile_info();

// Empties the trigger cache (the type asked last and the handles of its rebind methods).
void bsm_uncache();

namespace testhooks {
// Empties the trigger cache, the keyword table and the member information; forgets the registered
// rebind monitors.
void bsm_reset();
void bsm_kw_reset();
}  // namespace testhooks
