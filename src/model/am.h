// The attribute manager: named, typed attributes of object versions.
//
// Most attributes are rows of attrib owned by one object version (ENTID: ENTID_BAD a failure of
// the database, ENTID_NULL none); twelve are built in, computed from and written to the object
// version's own columns. An attribute's type is an object version of cvtype "attype"; types form a
// chain through their super types down to one of the eight built-in types, whose row says what the
// type is (base type, protected, dependency, method, edit type). Inherited lookups walk the object
// version's type chain (cvm_super_type), so an attribute of a type is inherited by its instances.
//
// Method attributes hold Tavrin source and run as the module "attr:<id>" with a function named like
// the attribute. Every operation on attributes is guarded by the state access check and the
// security rules (acs.h), and can be overridden per attribute type by a method of the type named
// after the operation.
#pragma once

#include <cstdint>

#include "db/dbat.h"
#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "tav/interp.h"

// Object versions below this id form the root model: their built-in attributes cannot be set.
inline constexpr int32_t AM_ROOT_MODEL_LIMIT = 500;

// A built-in attribute type.
struct am_attype {
    const char* name;
    int basetype;
    int is_dependency;
    int is_protected;
    int is_method;
    int edit_type;  // 0: none
    int32_t cv;     // TV/attype/<name>/1, found on first need
};
inline constexpr int AM_ATTYPE_COUNT = 8;

// A built-in attribute, sorted by name; index = position.
enum : int {
    AM_BI_CREATE_TIME,
    AM_BI_CVTYPE,
    AM_BI_IS_ASM,
    AM_BI_IS_MODEL,
    AM_BI_IS_PRODUCT,
    AM_BI_MODIFY_TIME,
    AM_BI_NAME,
    AM_BI_OWNER,
    AM_BI_RELEASE,
    AM_BI_STATUS,
    AM_BI_SUBSYSTEM,
    AM_BI_VERSION,
    AM_BUILTIN_COUNT
};
struct am_builtin {
    int index;
    const char* name;
    int read_only;
    int attype;     // index of its type in the built-in type table
    int optional;   // 0: present on every object version, never deleted
};

// ---------------------------------------------------------------------------------------------
// Lookup, built-in attributes and types

// The attribute of that name, own or (inherit set) along the type chain; answers are cached (512
// entries, round robin), absent ones too. am_attr_id is the same.
ENTID am_attr_lookup(int32_t cv, const char* name, int inherit);
ENTID am_attr_id(int32_t cv, const char* name, int inherit);
// A method attribute, own or inherited: its ENTID when its type derives from a method type,
// ENTID_NULL when absent or not a method, ENTID_BAD on a failure. am_attr_find is the same.
ENTID am_attr_lookup_inherited(int32_t cv, const char* name);
ENTID am_attr_find(int32_t cv, const char* name);
void am_uncache();

// Completes the built-in tables with their type object versions; 1, or 0 (13701, 13702).
int am_init_builtin_attypes();
// The built-in attribute of that name (case-sensitive), or null.
const am_builtin* am_builtin_attr_find(int32_t cv, const char* name);
// The built-in type of an attribute type object version: its own row, or the row its super types
// reach (13700 when the chain ends without one); null on a failure.
const am_attype* am_attype_record(int32_t type);
// The built-in type row whose object version this is, or null.
const am_attype* am_attype_by_cv(int32_t cv);
// The object version of a built-in type row (0 when the tables cannot be completed).
int32_t am_attype_cv(const am_attype* row);
const am_attype* am_builtin_attype(const am_builtin* row);

// The value of a built-in attribute as a generic-marked cell (texts copied into mtx); is_product
// unset and a missing release read as void. 1, or 0 on a failure.
int am_builtin_value(int32_t cv, const am_builtin* row, MTXID mtx, dval* result);
// Sets a built-in attribute with its checks, in a transaction of its own; 1, or 0 refused or failed.
int am_set_builtin_value(int32_t cv, const am_builtin* row, const dval* value);
int am_builtin_present(int32_t cv, const am_builtin* row);
// Clears is_product or release; 0 for any other.
int am_builtin_clear(int32_t cv, const am_builtin* row);
// The names of every built-in attribute, null-terminated (made once).
const char* const* am_builtin_names();

// The attribute's type object version: -1 on a failure, 0 when absent.
int32_t am_attr_type(int32_t cv, const char* name, int inherit);
// 1 when the name is valid (13510 otherwise) and the attribute exists.
int am_attr_exists(int32_t cv, const char* name, int inherit);
// The object version owning the attribute (itself for a built-in); -1 on a failure, 0 (13506) when
// absent.
int32_t am_attr_owner(int32_t cv, const char* name);
// The names of the built-in attributes present and the attributes (own, and with inherit those
// along the type chain) of the type given (0: all), null-terminated, in mtx.
char** am_attr_list(int32_t cv, MTXID mtx, int32_t type, int inherit);
// Whether the attribute's type is protected (also when its type cannot be found).
int am_attr_is_protected(int32_t cv, const char* name);
// The "is_protected" flag of an attribute type; the "is_dependency" flag of an attribute's type.
int am_is_protected(int32_t type);
int am_is_dependency(int32_t cv, const char* name);

// ---------------------------------------------------------------------------------------------
// Method attributes (the module of attribute n is "attr:n"; its function is named like the
// attribute; its compiled image is kept in the attribute's binary value)

// The module of the attribute: a fresh loaded one or the stored image unless force is set, else
// compiled from the source and its image stored. -1 on a failure (0 is a module).
int32_t am_attype_load(ENTID attr, MTXID mtx, int force);
int am_compile_method_attr(ENTID attr, const char* name, tavargs* args, MTXID mtx, dval* result);
int am_attr_method(ENTID attr, const char* name, tavargs* args, MTXID mtx, dval* result);
// The method's boolean answer; 0 also when it failed or answered another type (13505).
int am_attr_method_bool(ENTID attr, const char* name, tavargs* args, MTXID mtx);
int am_attr_compile(int32_t cv, const char* name, int force);
int am_attr_eval(int32_t cv, const char* name, MTXID mtx, const dval* args, dval* result);

// ---------------------------------------------------------------------------------------------
// Attribute operations: the access check of the state and the security rules (argument
// "attribute"), then a method of the attribute's type named after the operation or the default
// below. Values read come marked generic; a missing attribute reads as void (1).

// The state access check of an attribute: unprotected attributes pass (the access messages are
// withdrawn); "status" passes in a static state, in a private one for its owner, else always.
int am_check_status_attr(int32_t cv, const char* name, int32_t bits);
int am_attr_get_value(int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* result);
int am_attr_string(int32_t cv, const char* name, MTXID mtx, const dval* value, dval* result);
int am_attr_string_to_at(int32_t cv, const char* name, MTXID mtx, const dval* text, dval* result);
int am_attr_create(int32_t cv, const char* name, MTXID mtx, int32_t type, const dval* value);
int am_attr_create_plain(int32_t cv, const char* name, MTXID mtx, int32_t type);
int am_attr_create_value(int32_t cv, const char* name, MTXID mtx, int32_t type, const dval* value);
int am_attr_set_value(int32_t cv, const char* name, MTXID mtx, const dval* value);
int am_attr_delete(int32_t cv, const char* name, MTXID mtx);
int am_attr_set_name(int32_t cv, const char* name, const char* new_name, MTXID mtx);
int am_attr_set_modify_time(int32_t cv, const char* name, int32_t time, MTXID mtx);
int am_attr_modify_time(int32_t cv, const char* name, MTXID mtx, dval* result);
int am_attr_file(int32_t cv, const char* name, MTXID mtx, dval* result);
int am_attr_file_name(int32_t cv, const char* name, MTXID mtx, dval* result);
int am_attr_delete_file(int32_t cv, const char* name, const char* file);
int am_attr_edit(int32_t cv, const char* name, int edit, MTXID mtx);
int am_attr_edit_type(int32_t cv, const char* name);
int am_attr_change_status(int32_t cv, MTXID mtx, const char* old_status, const char* new_status);
// Copies the named values (void ones skipped), creating or setting them on the target, which is
// touched once at the end.
int am_attr_copy(int32_t source, const char* const* names, MTXID mtx, int32_t target);
// Touches the object version unless the name is listed in "noupdate_attrs" of its model or type
// (read only while the object-version cache holds permanent entries).
int am_attr_touch(int32_t cv, const char* name);

// ---------------------------------------------------------------------------------------------
// Default behaviour and value storage: values are stored as their serialised text and in the
// column of their base type; each change runs in a nested transaction, empties the lookup cache
// and sends its event (created 0, deleted 1, renamed 2 "old\nnew", set 3, modify time 30).

int am_dflt_attr_value(int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* result);
int am_convert_value(int32_t cv, const char* name, MTXID mtx, const dval* value, dval* result);
int am_string_to_value(int32_t cv, const char* name, MTXID mtx, const dval* text, dval* result);
int am_dflt_attr_create(int32_t cv, const char* name, MTXID mtx, int32_t type, const dval* value);
int am_dflt_attr_create_plain(int32_t cv, const char* name, MTXID mtx, int32_t type);
int am_dflt_attr_create_value(int32_t cv, const char* name, MTXID mtx, int32_t type, const dval* value);
int am_dflt_attr_set_value(int32_t cv, const char* name, MTXID mtx, const dval* value, int32_t type);
int am_store_value(int32_t cv, const char* name, MTXID mtx, const dval* value, int32_t type);
int am_delete_attr_record(int32_t cv, const char* name);
int am_set_name(int32_t cv, const char* name, const char* new_name);
int am_set_modtime(int32_t cv, const char* name, int32_t time);
int am_attr_mod_time(int32_t cv, const char* name, MTXID mtx, dval* result);
int am_dflt_attr_edit(int32_t cv, const char* name, int edit, MTXID mtx);
int am_dflt_attr_file(int32_t cv, const char* name, MTXID mtx, dval* result);
int am_dflt_attr_file_name(int32_t cv, const char* name, MTXID mtx, dval* result);
int am_dflt_attr_delete_file(int32_t cv, const char* name, const char* file);
int am_dflt_attr_change_status(int32_t cv, const char* name, const char* old_status, const char* new_status);
int am_copy_defaults(int32_t source, const char* const* names, MTXID mtx, int32_t target);

// Other names of the defaults, as the engine's method table knows them.
inline int am_textval(int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* result) {
    return am_dflt_attr_value(cv, name, mtx, inherit, eval, result);
}
// type 0: the attribute's own type.
inline int am_check_builtin_edit(int32_t cv, const char* name, MTXID mtx, const dval* value, int32_t type) {
    return am_dflt_attr_set_value(cv, name, mtx, value, type);
}
inline int am_check_edit(int32_t cv, const char* name, int edit, MTXID mtx) { return am_dflt_attr_edit(cv, name, edit, mtx); }
inline int am_define_attype_plain(int32_t cv, const char* name, MTXID mtx, int32_t type) {
    return am_dflt_attr_create_plain(cv, name, mtx, type);
}
inline int am_define_attype_opts(int32_t cv, const char* name, MTXID mtx, int32_t type, const dval* value) {
    return am_dflt_attr_create_value(cv, name, mtx, type, value);
}

namespace testhooks {
// Empties the lookup cache, forgets the built-in type object versions.
void am_reset();
// Entries of the lookup cache in use, and the next one to be replaced.
int am_cache_count();
int am_cache_next();
// The cache entry at a slot: 1 and its fields, or 0 when unused.
int am_cache_entry(int slot, int32_t* cv, int* inherit, const char** name, ENTID* id);
}  // namespace testhooks
