// The object-version manager: what makes an object version more than a row.
//
// An object version is named by subsystem/cvtype/name/version; it has a type (an object version of
// cvtype "cvtype"), may have a model (the project that holds the types) and, when it is a type
// itself, a super type. The three built-in base types TV/cvtype/{attype,bstype,cvtype}/1 type the
// attribute types, binding-site types and object types; a model lists its own types under its root
// in "attypes", "bstypes" and "cvtypes".
//
// Every mutating operation runs in one shape: argument guard, access check and security rules,
// the "pre_" trigger of the object's type, a transaction, the type's own method in place of the
// built-in work (or the built-in work), touch and audit, events, commit or cancel, the "post_"
// trigger after the commit. Methods get object versions as compver values, binding sites as
// bindsite values, texts as strings and flags as booleans.
//
// Results: CVID above 0 found or made, 0 none, -1 a failure (reason on the error stack); 1/0 for
// the other operations.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/mtx.h"
#include "runtime/value/dval.h"

inline constexpr int32_t CVID_NULL = 0;
inline constexpr int32_t CVID_BAD = -1;
// Object versions below this id belong to the root model and cannot be deleted.
inline constexpr int32_t CVM_ROOT_DELETE_LIMIT = 600;

// The built-in base types, in table order, and the type lists of a model they pair with.
enum : int { CVM_BASE_ATTYPE, CVM_BASE_BSTYPE, CVM_BASE_CVTYPE, MAX_TYPE_CVTYPES };
inline constexpr const char* CVM_LIST_ATTYPES = "attypes";
inline constexpr const char* CVM_LIST_BSTYPES = "bstypes";
inline constexpr const char* CVM_LIST_CVTYPES = "cvtypes";

// ---------------------------------------------------------------------------------------------
// Names, types and identity

// "subsystem/cvtype/name/version" (a buffer of the database layer, copy it at once); null when the
// object version does not exist.
const char* cvm_fullname(int32_t cv);
// The result of the type's "objectname" ("displayname") method, else the full name, as a string in
// *result owned by mtx. 1, or 0 (7207, 7208).
int cvm_objectname(int32_t cv, MTXID mtx, dval* result);
int cvm_displayname(int32_t cv, MTXID mtx, dval* result);
// The default of both: the full name.
inline const char* cvm_objectname_default(int32_t cv) { return cvm_fullname(cv); }
inline const char* cvm_displayname_default(int32_t cv) { return cvm_fullname(cv); }
int32_t cvm_identify(const char* subsystem, const char* cvtype, const char* name, const char* version);
// The object version of a full name; 0 when the text has fewer than three "/" (the version is the
// text after the third "/").
int32_t cvm_identify_fullname(const char* fullname);
int cvm_exists(int32_t cv);
int32_t cvm_type(int32_t cv);
const char* cvm_type_name(int32_t cv);
int32_t cvm_model(int32_t cv);
int32_t cvm_super_type_of(int32_t cv);
// The next step up the type chain: an ordinary object version's type, a type's stored super type,
// 0 for a base type, object version 0 and the end of the chain.
int32_t cvm_super_type(int32_t cv);
int cvm_is_asm(int32_t cv);
int cvm_is_model(int32_t cv);
// The id of a base type (CVM_BASE_*): above 0, or -1 on a failure (7201 when it is missing).
int32_t cvm_base_type(int which);
// The index of a base type (CVM_BASE_*), -1 for any other object version or a failure.
int cvm_base_type_index(int32_t cv);
int32_t cvm_find_type(int32_t model, const char* list, const char* type_name);
int32_t* cvm_model_types(MTXID mtx, int32_t model, const char* list);
int cvm_check_parts(const char* subsystem, const char* cvtype, const char* name, const char* version);
int cvm_prune_list(char** names, const char* const* prune);
// The check made before a built-in attribute of the object version changes: a name part is
// validated (7210), then the type's "change_builtin" method answers; 1 when the change may go on.
int cvm_check_builtin_change(int32_t cv, const char* attribute, const dval* value);

// ---------------------------------------------------------------------------------------------
// Methods of the operation shape

// An argument of a trigger or operation method: an object version (BT_CV), a binding site
// (BT_BSITE), a text (BT_STRING), a flag (BT_BOOLEAN) or a number (BT_INTEGER, BT_TIME).
struct cvm_arg {
    int bt;
    int32_t number;
    const char* text;
};
inline cvm_arg cvm_arg_cv(int32_t cv) { return {BT_CV, cv, nullptr}; }
inline cvm_arg cvm_arg_bsite(int32_t site) { return {BT_BSITE, site, nullptr}; }
inline cvm_arg cvm_arg_text(const char* text) { return {BT_STRING, 0, text}; }
inline cvm_arg cvm_arg_flag(int on) { return {BT_BOOLEAN, on ? 1 : 0, nullptr}; }
inline cvm_arg cvm_arg_int(int32_t n) { return {BT_INTEGER, n, nullptr}; }

// Runs the boolean method attribute `method` of `holder` (its own or one along its type chain,
// am_attr_find) with the arguments, in a list made in the manager's context. The answer: 1 when
// there is no such method (*found 0) or it answered true; 0 when it answered false, returned
// another type (13505) or failed (*found 1), or when the lookup failed (*found -1).
int cvm_call_method(int32_t holder, const char* method, std::initializer_list<cvm_arg> args, int* found = nullptr);

// ---------------------------------------------------------------------------------------------
// Small changes

int cvm_set_type(int32_t cv, const char* type_name);
int cvm_set_super_type(int32_t type, const char* super_type_name);
int cvm_set_is_asm(int32_t type, int32_t reference);
// modify_time := now, in a transaction of its own; 1 or 0.
int cvm_touch(int32_t cv);
int cvm_set_sync_time(int32_t project, int32_t time);
int cvm_set_wa_time(int32_t project, int32_t time);
int cvm_ui_info(MTXID mtx, int32_t cv, dval* result);
int cvm_set_ui_info(int32_t cv, const dval* value);

// ---------------------------------------------------------------------------------------------
// Creating, deriving and deleting

int32_t cvm_create(const char* subsystem, const char* cvtype, const char* name, const char* version, int32_t model);
int32_t cvm_create_builtin(const char* subsystem, const char* cvtype, const char* name, const char* version,
                           int32_t model);
int32_t cvm_derive(int32_t source, int32_t model, const char* subsystem, const char* cvtype, const char* name,
                   const char* version, int successor);
int32_t cvm_derive_builtin(int32_t source, int32_t model, const char* subsystem, const char* cvtype, const char* name,
                           const char* version, int successor);
int cvm_delete(int32_t cv);
int cvm_delete_builtin(int32_t cv);
int cvm_copy_parts(int32_t source, int32_t target, int parts);

// ---------------------------------------------------------------------------------------------
// Status and relations

int cvm_set_status(int32_t cv, const char* status);
int cvm_set_status_builtin(int32_t cv, const char* status);
int cvm_relate(int32_t from, const char* relationship, int32_t to);
int cvm_unrelate(int32_t from, const char* relationship, int32_t to);
int cvm_relate_nomodtime(int32_t from, const char* relationship, int32_t to);
int cvm_unrelate_nomodtime(int32_t from, const char* relationship, int32_t to);
int cvm_store_relation(int32_t from, const char* relationship, int32_t to);
int cvm_store_unrelate(int32_t from, const char* relationship, int32_t to);
int cvm_relation_create_time(int32_t from, const char* relationship, int32_t to, dval* result);
int cvm_set_relation_create_time(int32_t from, const char* relationship, int32_t to, int32_t time);
int cvm_add_predecessor(int32_t cv, int32_t predecessor);
int cvm_delete_predecessor(int32_t cv, int32_t predecessor);
int cvm_add_successor_unchecked(int32_t cv, int32_t source);
int cvm_query_relationships(int32_t cv);

// ---------------------------------------------------------------------------------------------
// Navigation (thin calls of the database layer; lists are 0-terminated and made in mtx)

int32_t* cvm_asm_children(MTXID mtx, int32_t project);
int32_t* cvm_asm_members(MTXID mtx, int32_t project);
int32_t* cvm_asm_parents(MTXID mtx, int32_t cv);
int32_t cvm_asm_root(int32_t cv);
int32_t* cvm_bound_bsites(MTXID mtx, int32_t project, int32_t other);
int32_t* cvm_binding_sites(MTXID mtx, int32_t cv);
int32_t* cvm_ordered_bsites(MTXID mtx, int32_t cv);
int32_t* cvm_tagged_bsites(MTXID mtx, int32_t cv, const char* tag);
int32_t cvm_child_by_name(int32_t project, int32_t parent, const char* name);
int32_t* cvm_children(MTXID mtx, int32_t cv, int32_t project);
int32_t* cvm_parents(MTXID mtx, int32_t cv, int32_t project);
int cvm_traverse(const char* subsystem, const char* cvtype, const char* name, const char* version);
int32_t cvm_traverse_next(int handle);
int cvm_traverse_end(int handle);
int32_t* cvm_predecessors(MTXID mtx, int32_t cv);
int32_t* cvm_successors(MTXID mtx, int32_t cv);
int32_t* cvm_all_predecessors(MTXID mtx, int32_t cv);
int32_t* cvm_all_successors(MTXID mtx, int32_t cv);
int cvm_is_predecessor_of(MTXID mtx, int32_t cv, int32_t other);
int32_t* cvm_related(int32_t cv, const char* relationship, int direction, MTXID mtx);
char** cvm_relationship_names(int32_t cv, MTXID mtx);
int cvm_cache_attrvals(MTXID mtx, int32_t cv, int flag, const char* const* names, dval* result);

// Empties the type-lookup cache.
void cvm_uncache();

namespace testhooks {
// Forgets the base types, the type cache and the manager's context.
void cvm_reset();
}  // namespace testhooks
