// Attribute operations: each guarded by the state access check and the security rules, and
// overridable per attribute type by a method of the type named after the operation (the defaults
// are in amdflt.cpp).
#include <cctype>
#include <cstring>
#include <string>

#include "db/dbatrow.h"
#include "db/dbcv.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/amint.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "rfc/rfcident.h"
#include "runtime/estack.h"

namespace {

// Runs each operation on an attribute of an object version in one pattern: resolve the name, check
// access and security, look for a method of the attribute's type, run it or the default, then
// audit. Writes wrap the method and the audit in a transaction, so a failure in either rolls the
// change back. Built-in names have no row and are tested for before a lookup result is read as
// missing. The audit needs the acs_due filled by the check, so the check comes first and the same
// due travels to the end. A file-wide copying flag moves the modify-time touch from the single
// writes to the end of a copy.
constexpr const char* kSource = "am";

// Set while am_attr_copy runs: creating and setting attributes then leave the target's modify time
// to the copy's one touch at its end.
bool g_copying = false;

// The security argument of every check: "attribute" = the name.
struct SecArgs {
    // Names and values are parallel arrays, each ended by a null pointer. The value is the
    // caller's pointer, not a copy, so a SecArgs must not outlive the name it was built from.
    const char* names[2] = {"attribute", nullptr};
    const char* values[2] = {nullptr, nullptr};
    explicit SecArgs(const char* name) { values[0] = name; }
};

// The check of an operation; the audit it leaves due goes into *due, for audit() at its end.
int secur(const char* op, int32_t cv, const char* name, acs_due* due) {
    const SecArgs a(name);
    return Acs_chk_secur(op, cv, a.names, a.values, due);
}

// Takes the same op, cv and name as the secur() call that filled the due. An answer of acs_audit
// other than 1 counts as failure, and the writing operations then cancel their transaction.
int audit(const char* op, int32_t cv, const char* name, acs_due* due) {
    const SecArgs a(name);
    return acs_audit(op, cv, a.names, a.values, 1, due) == 1;
}

// The attribute for an operation: its ENTID with its type in *type; ENTID_NULL after 13506 (or the
// number given) when absent. A built-in name answers ENTID_NULL with its type and no message.
ENTID find(int32_t cv, const char* name, int inherit, int32_t* type, int missing = 13506) {
    *type = 0;
    // The built-in test comes before the row lookup, so a built-in name wins over a row of the
    // same name. ENTID_NULL therefore has two meanings: with a positive type the name is built in,
    // with type 0 it is absent.
    if (const am_builtin* b = am_builtin_attr_find(cv, name)) {
        *type = am_attype_cv(am_builtin_attype(b));
        return *type > 0 ? ENTID_NULL : ENTID_BAD;
    }
    const ENTID id = am_attr_lookup(cv, name, inherit);
    if (id == ENTID_BAD) return id;
    if (id == ENTID_NULL) {
        // Callers pass 0 for `missing` when absence is no error for them or when they report it
        // with a number of their own.
        if (missing) am_push_missing(__LINE__, missing, cv, name);
        return id;
    }
    *type = dbat_cached_type(id.id, id.table);
    // A type of 0 is reported here as 13700; a negative one returns ENTID_BAD without a further
    // message. After a returned row ENTID the type is positive, which the method lookups rely on.
    if (*type <= 0) {
        if (*type == 0) am_push(1, __LINE__, 13700);
        return ENTID_BAD;
    }
    return id;
}

// For the operations that change an own attribute: 1 when the attribute belongs to cv; 0 after
// 13502 for an inherited one, after 13506 for none, or after a failure.
int owned(int32_t cv, const char* name) {
    // Answers from the owner, not from a row, so it can tell "inherited" from "absent". Callers
    // use it after an own-only lookup came back empty, to get the fitting message on the stack.
    const int32_t owner = am_attr_owner(cv, name);
    if (owner <= 0) return 0;
    if (owner != cv) {
        am_push(2, __LINE__, 13502, {name});
        return 0;
    }
    return 1;
}

// Returns 0 so that a failing operation can roll back and answer in one statement: `return
// cancel(level)`. It fits only after dbt_start() gave a nonzero level.
int cancel(int level) {
    mgrs_cancel(level);
    return 0;
}

bool is_generic_result(const dval* r) { return dval_is_generic(r) || dval_raw_basetype(r) == BT_GENERIC; }

// The initialised test comes first: a method that left its result unset fails here as a wrong type
// does.
bool is_type(const dval* r, int bt) { return dval_has_init(r) && dval_raw_basetype(r) == bt; }

// Whether `word` stands in `list` as a whole word (white space around it or the text's ends).
bool has_word(const char* list, const char* word) {
    const size_t n = std::strlen(word);
    if (n == 0) return false;
    // A hit inside a longer word does not end the search. For "resize size" and "size", the first
    // hit at offset 2 follows 'e' and is passed over; the search resumes one character on and
    // finds offset 7, after a space and at the text's end, so the answer is true.
    for (const char* p = std::strstr(list, word); p; p = std::strstr(p + 1, word)) {
        // The cast keeps characters above 127 from reaching isspace as negative numbers, for which
        // its behaviour is undefined.
        const bool starts = p == list || std::isspace(static_cast<unsigned char>(p[-1]));
        const bool ends = p[n] == '\0' || std::isspace(static_cast<unsigned char>(p[n]));
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

// Answers 1 when the operation may go on. A refusal by the access check is not final: it is waived
// for unprotected attributes, and for "status" under the conditions below. The key marks the error
// stack beforehand, so that a waived refusal leaves no message while a real one keeps its own.
// Each way out removes the key.
int am_check_status_attr(int32_t cv, const char* name, int32_t bits) {
    if (!name) name = "";
    const etag_key key = etag_add();
    auto allow = [key]() {
        estack_clear(key);
        etag_remove_key(key);
        return 1;
    };
    if (Acs_chk_access(cv, bits)) {
        etag_remove_key(key);
        return 1;
    }
    if (!am_attr_is_protected(cv, name)) return allow();
    // Of the protected attributes only "status" can still pass; for the others the refusal and its
    // messages stand.
    if (std::strcmp(name, "status") != 0) {
        etag_remove_key(key);
        return 0;
    }
    const int32_t state = acs_cv_state(cv);
    // -1 has to be ruled out before the bit test, because it has every bit set and would otherwise
    // look like a state with ACS_STATIC.
    if (state != -1 && (state & ACS_STATIC)) return allow();
    // Where this check succeeds, only the user whose name equals the owner's may pass, and an
    // unknown owner or user is refused. Where it fails, the attribute is allowed through the last
    // return.
    if (Acs_chk_access(cv, ACS_PRIVATE)) {
        const char* owner = dbcv_owner(cv);
        const char* user = rfc_get_user();
        if (owner && user && std::strcmp(owner, user) == 0) return allow();
        etag_remove_key(key);
        return 0;
    }
    return allow();
}

// The result is made void first, so early failures leave a defined value. cv 0 and a missing
// attribute both succeed with void; callers that need to know whether the attribute exists must
// ask separately.
int am_attr_get_value(int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* result) {
    am_set_void(result);
    if (cv == 0) return 1;
    if (!name) name = "";
    if (const am_builtin* b = am_builtin_attr_find(cv, name)) return am_builtin_value(cv, b, mtx, result);
    // Evaluation needs ACS_EVAL on top of read access, so a caller with read access alone can
    // still ask with eval 0.
    if (!am_check_status_attr(cv, name, eval ? ACS_READ | ACS_EVAL : ACS_READ)) return 0;
    acs_due due;
    if (!secur("attr_value", cv, name, &due)) return 0;
    int32_t type;
    const ENTID id = find(cv, name, inherit, &type, 0);
    if (id == ENTID_BAD) return 0;
    // A missing attribute reads as void: the read succeeded, and is audited as one.
    if (id == ENTID_NULL) return audit("attr_value", cv, name, &due) ? 1 : 0;
    const ENTID m = am_type_method(type, "attr_value");
    if (m == ENTID_BAD) return 0;
    const int ok = m != ENTID_NULL ? am_run(m, "attr_value", {am_arg::cv(cv), am_arg::str(name)}, mtx, result)
                                   : am_dflt_attr_value(cv, name, mtx, inherit, eval, result);
    if (!ok) return 0;
    // Type methods are free code, so their result is checked before it is passed on: one that is
    // not generic fails with 13505 naming the operation.
    if (!is_generic_result(result)) {
        am_push(2, __LINE__, 13505, {"attr_value"});
        return 0;
    }
    return audit("attr_value", cv, name, &due) ? 1 : 0;
}

// Converts the given value to text or, when `value` is null, the attribute's current one. Unlike
// the plain read, a missing attribute fails here: the read gives void, but the lookup after it
// reports 13506.
int am_attr_string(int32_t cv, const char* name, MTXID mtx, const dval* value, dval* result) {
    if (cv == 0) return am_set_text(result, mtx, "");
    if (!name) name = "";
    if (am_builtin_attr_find(cv, name)) return am_convert_value(cv, name, mtx, value, result);
    acs_due due;
    if (!am_check_status_attr(cv, name, ACS_READ) || !secur("attr_value", cv, name, &due)) return 0;
    dval read{};
    if (!value) {
        // Reads with inheritance and without evaluation. `read` lives to the end of the function,
        // so `value` may point at it through the conversion.
        if (!am_attr_get_value(cv, name, mtx, 1, 0, &read)) return 0;
        value = &read;
    }
    int32_t type;
    const ENTID id = find(cv, name, 1, &type);
    if (id == ENTID_BAD || id == ENTID_NULL) return 0;
    const ENTID m = am_type_method(type, "attr_string");
    if (m == ENTID_BAD) return 0;
    const int ok = m != ENTID_NULL
                       ? am_run(m, "attr_string", {am_arg::cv(cv), am_arg::str(name), am_arg::value(value)}, mtx, result)
                       : am_convert_value(cv, name, mtx, value, result);
    if (!ok) return 0;
    if (!is_type(result, BT_STRING)) {
        am_push(2, __LINE__, 13505, {"attr_string"});
        return 0;
    }
    return audit("attr_value", cv, name, &due) ? 1 : 0;
}

// The reverse of am_attr_string: text becomes a value of the attribute's type. Nothing is stored;
// the caller gets the value in `result`, and a method's answer must be generic as in a read.
int am_attr_string_to_at(int32_t cv, const char* name, MTXID mtx, const dval* text, dval* result) {
    am_set_void(result);
    if (cv == 0) return 1;
    if (!name) name = "";
    if (am_builtin_attr_find(cv, name)) return am_string_to_value(cv, name, mtx, text, result);
    int32_t type;
    const ENTID id = find(cv, name, 1, &type);
    if (id == ENTID_BAD || id == ENTID_NULL) return 0;
    const ENTID m = am_type_method(type, "attr_string_to_at");
    if (m == ENTID_BAD) return 0;
    const int ok =
        m != ENTID_NULL
            ? am_run(m, "attr_string_to_at", {am_arg::cv(cv), am_arg::str(name), am_arg::value(text)}, mtx, result)
            : am_string_to_value(cv, name, mtx, text, result);
    if (!ok) return 0;
    if (!is_generic_result(result)) {
        am_push(2, __LINE__, 13505, {"attr_string_to_at"});
        return 0;
    }
    return 1;
}

// The transaction opens before the checks, so from there on each failure has to leave through
// cancel(level). A null `value` creates the attribute without setting it.
int am_attr_create(int32_t cv, const char* name, MTXID mtx, int32_t type, const dval* value) {
    if (cv <= 0 || type <= 0 || !name) return 0;
    if (!dbat_valid_name(name)) {
        am_push(2, __LINE__, 13510, {name});
        return 0;
    }
    const int level = dbt_start();
    if (!level) return 0;
    // Looks at own attributes only: an inherited attribute of the same name is no obstacle, and
    // the new one is made on cv itself. An own one fails with 13501.
    const ENTID present = am_attr_lookup(cv, name, 0);
    if (present == ENTID_BAD) return cancel(level);
    if (present != ENTID_NULL) {
        am_push(2, __LINE__, 13501);
        return cancel(level);
    }
    // A built-in name is no row: creating it sets it (the default sets the built-in value, of its
    // own type only).
    const bool builtin = am_builtin_attr_find(cv, name) != nullptr;
    // A state without write access still takes attributes of unprotected types.
    const etag_key key = etag_add();
    // Protection is asked of the type, not of the name as in am_check_status_attr, because the
    // attribute does not exist yet. Dropping the refusal's messages keeps a successful create from
    // leaving an error behind.
    if (!Acs_chk_access(cv, ACS_WRITE)) {
        if (am_is_protected(type)) {
            etag_remove_key(key);
            return cancel(level);
        }
        estack_clear(key);
    }
    etag_remove_key(key);
    // Creating with a value counts as two operations, each with its own rule and its own audit.
    // `set` is filled and audited only when there is a value.
    acs_due created, set;
    if (!secur("attr_create", cv, name, &created) || (value && !secur("attr_set_value", cv, name, &set)))
        return cancel(level);
    // A type overrides the two forms separately: one that has only "attr_create" gets the default
    // when a value is given.
    const char* method = value ? "attr_create_setval" : "attr_create";
    const ENTID m = am_type_method(type, method);
    if (m == ENTID_BAD) return cancel(level);
    int ok;
    if (m != ENTID_NULL) {
        ok = value ? am_run(m, method, {am_arg::cv(cv), am_arg::str(name), am_arg::cv(type), am_arg::value(value)}, mtx,
                            nullptr)
                   : am_run(m, method, {am_arg::cv(cv), am_arg::str(name), am_arg::cv(type)}, mtx, nullptr);
    } else {
        ok = am_dflt_attr_create(cv, name, mtx, type, value);
    }
    if (!ok) return cancel(level);
    // Left out during a copy, which touches once at its end, and for built-in names. A touch that
    // fails undoes the creation too.
    if (!g_copying && !builtin && !am_attr_touch(cv, name)) return cancel(level);
    if (!audit("attr_create", cv, name, &created) || (value && !audit("attr_set_value", cv, name, &set)))
        return cancel(level);
    return mgrs_commit(level) ? 1 : 0;
}

int am_attr_create_plain(int32_t cv, const char* name, MTXID mtx, int32_t type) {
    return am_attr_create(cv, name, mtx, type, nullptr);
}

int am_attr_create_value(int32_t cv, const char* name, MTXID mtx, int32_t type, const dval* value) {
    return am_attr_create(cv, name, mtx, type, value);
}

// Sets an existing own attribute or a built-in one; it does not create. The order is checks,
// pre-method, transaction with the write, commit, post-method, so only the write itself can be
// rolled back here.
int am_attr_set_value(int32_t cv, const char* name, MTXID mtx, const dval* value) {
    if (cv <= 0 || !name || !value) return 0;
    const bool builtin = am_builtin_attr_find(cv, name) != nullptr;
    // Built-in values of object versions numbered below AM_ROOT_MODEL_LIMIT are fixed and answer
    // 13511, before any access check.
    if (builtin && cv < AM_ROOT_MODEL_LIMIT) {
        am_push(2, __LINE__, 13511);
        return 0;
    }
    acs_due due;
    if (!am_check_status_attr(cv, name, ACS_WRITE) || !secur("attr_set_value", cv, name, &due)) return 0;
    int32_t type;
    // The lookup ignores inheritance, so an attribute that cv merely inherits ends in 13507
    // instead of changing the ancestor's value.
    const ENTID id = find(cv, name, 0, &type, 0);
    if (id == ENTID_BAD) return 0;
    if (id == ENTID_NULL && !builtin) {
        am_push(2, __LINE__, 13507);
        return 0;
    }
    // Used by all three method calls below. A named initializer_list keeps its backing array alive
    // as long as itself, so the arguments remain valid after this statement.
    const std::initializer_list<am_arg> args = {am_arg::cv(cv), am_arg::str(name), am_arg::value(value)};
    // The type may refuse the value before anything is written.
    const ENTID pre = am_type_method(type, "attr_pre_set_value");
    if (pre == ENTID_BAD) return 0;
    if (pre != ENTID_NULL && !am_run(pre, "attr_pre_set_value", args, mtx, nullptr)) return 0;
    const int level = dbt_start();
    if (!level) return 0;
    const ENTID m = am_type_method(type, "attr_set_value");
    if (m == ENTID_BAD) return cancel(level);
    const int ok =
        m != ENTID_NULL ? am_run(m, "attr_set_value", args, mtx, nullptr) : am_dflt_attr_set_value(cv, name, mtx, value, type);
    if (!ok) return cancel(level);
    if (!g_copying && !builtin && !am_attr_touch(cv, name)) return cancel(level);
    if (!audit("attr_set_value", cv, name, &due)) return cancel(level);
    if (!mgrs_commit(level)) return 0;
    // Runs after the commit, when the value is already stored. Even a failed lookup of the method
    // is passed over, since the set has succeeded.
    const ENTID post = am_type_method(type, "attr_post_set_value");
    if (post != ENTID_BAD && post != ENTID_NULL) {
        // Its answer changes nothing, nor does anything it reports.
        const etag_key key = etag_add();
        dval ignored{};
        am_run(post, "attr_post_set_value", args, mtx, &ignored);
        estack_clear(key);
        etag_remove_key(key);
    }
    return 1;
}

int am_attr_delete(int32_t cv, const char* name, MTXID mtx) {
    if (cv <= 0 || !name) return 0;
    (void)mtx;
    // Built-in attributes marked optional can be deleted; the others answer 13500.
    if (const am_builtin* b = am_builtin_attr_find(cv, name); b && !b->optional) {
        am_push(2, __LINE__, 13500);
        return 0;
    }
    acs_due due;
    if (!am_check_status_attr(cv, name, ACS_WRITE) || !secur("attr_delete", cv, name, &due)) return 0;
    int32_t type;
    const ENTID id = find(cv, name, 0, &type, 0);
    if (id == ENTID_BAD) return 0;
    // The lookup was told to stay silent so that owned() can choose the message: 13502 for an
    // inherited attribute, 13506 for an absent one.
    if (id == ENTID_NULL && !am_builtin_attr_find(cv, name) && !owned(cv, name)) return 0;
    const ENTID m = am_type_method(type, "attr_delete");
    if (m == ENTID_BAD) return 0;
    const int level = dbt_start();
    if (!level) return 0;
    const int ok = m != ENTID_NULL ? am_run(m, "attr_delete", {am_arg::cv(cv), am_arg::str(name)}, mtx, nullptr)
                                   : am_delete_attr_record(cv, name);
    // The order matters: the audit is written only after the deletion and the touch have
    // succeeded, and a failure at any step cancels all of it.
    if (!ok || !am_attr_touch(cv, name) || !audit("attr_delete", cv, name, &due)) return cancel(level);
    return mgrs_commit(level) ? 1 : 0;
}

int am_attr_set_name(int32_t cv, const char* name, const char* new_name, MTXID mtx) {
    if (cv <= 0 || !name || !new_name) return 0;
    if (!dbat_valid_name(new_name)) {
        am_push(2, __LINE__, 13510, {new_name});
        return 0;
    }
    if (am_builtin_attr_find(cv, name)) {
        am_push(2, __LINE__, 13500);
        return 0;
    }
    acs_due due;
    if (!am_check_status_attr(cv, name, ACS_WRITE) || !secur("attr_modify", cv, name, &due)) return 0;
    int32_t type;
    const ENTID id = find(cv, name, 0, &type, 0);
    if (id == ENTID_BAD) return 0;
    if (id == ENTID_NULL) {
        // Called only for the message it leaves; the rename fails whatever it answers.
        owned(cv, name);
        return 0;
    }
    const ENTID m = am_type_method(type, "attr_set_name");
    if (m == ENTID_BAD) return 0;
    const int level = dbt_start();
    if (!level) return 0;
    const int ok = m != ENTID_NULL
                       ? am_run(m, "attr_set_name", {am_arg::cv(cv), am_arg::str(name), am_arg::str(new_name)}, mtx, nullptr)
                       : am_set_name(cv, name, new_name);
    // Touches the object version directly, so the "noupdate_attrs" lists that am_attr_touch
    // consults do not hold it back. The audit carries the old name, the one the check was made
    // with.
    if (!ok || !cvm_touch(cv) || !audit("attr_modify", cv, name, &due)) return cancel(level);
    return mgrs_commit(level) ? 1 : 0;
}

int am_attr_set_modify_time(int32_t cv, const char* name, int32_t time, MTXID mtx) {
    if (cv <= 0 || !name) return 0;
    acs_due due;
    if (!am_check_status_attr(cv, name, ACS_WRITE) || !secur("attr_modify", cv, name, &due)) return 0;
    if (am_builtin_attr_find(cv, name)) {
        // A built-in name only touches the object version, with the checks above, the audit and the
        // event of any other attribute's modify time.
        const int level = dbt_start();
        if (!level) return 0;
        if (!cvm_touch(cv) || !audit("attr_modify", cv, name, &due)) return cancel(level);
        // Queued by hand because this branch runs neither the type's method nor am_set_modtime,
        // and only once the touch and the audit have succeeded.
        mgrs_queue_event(MGRS_EV_ATTR_MTIME, BT_CV, cv, BT_VOID, 0, name);
        return mgrs_commit(level) ? 1 : 0;
    }
    int32_t type;
    const ENTID id = find(cv, name, 0, &type, 0);
    if (id == ENTID_BAD) return 0;
    if (id == ENTID_NULL) {
        owned(cv, name);
        return 0;
    }
    const ENTID m = am_type_method(type, "attr_set_modify_time");
    if (m == ENTID_BAD) return 0;
    const int level = dbt_start();
    if (!level) return 0;
    const int ok =
        m != ENTID_NULL
            ? am_run(m, "attr_set_modify_time", {am_arg::cv(cv), am_arg::str(name), am_arg::time(time)}, mtx, nullptr)
            : am_set_modtime(cv, name, time);
    if (!ok || !cvm_touch(cv) || !audit("attr_modify", cv, name, &due)) return cancel(level);
    return mgrs_commit(level) ? 1 : 0;
}

int am_attr_modify_time(int32_t cv, const char* name, MTXID mtx, dval* result) {
    am_set_void(result);
    if (cv == 0) return 1;
    if (!name) name = "";
    if (am_builtin_attr_find(cv, name)) {
        // A built-in attribute has no row with a time of its own, so the modify time of the whole
        // object version stands in for it.
        const int32_t t = dbcv_modify_time(cv);
        dval_set(result, BT_TIME, INIT, MTXID_BAD, t);
        return 1;
    }
    int32_t type;
    const ENTID id = find(cv, name, 1, &type);
    if (id == ENTID_BAD || id == ENTID_NULL) return 0;
    const ENTID m = am_type_method(type, "attr_modify_time");
    if (m == ENTID_BAD) return 0;
    const int ok = m != ENTID_NULL ? am_run(m, "attr_modify_time", {am_arg::cv(cv), am_arg::str(name)}, mtx, result)
                                   : am_attr_mod_time(cv, name, mtx, result);
    if (!ok) return 0;
    if (!is_type(result, BT_TIME)) {
        am_push(2, __LINE__, 13505, {"attr_modify_time"});
        return 0;
    }
    return 1;
}

namespace {

// attr_file and attr_file_name: a string made by the type's method, else the empty string.
int file_op(int32_t cv, const char* name, MTXID mtx, dval* result, const char* method) {
    // The empty string is set before anything else and remains the answer for built-in names and
    // for types without the method. For the latter the access is still checked and audited as a
    // read.
    if (!am_set_text(result, mtx, "")) return 0;
    if (cv <= 0) return 0;
    if (!name) name = "";
    if (am_builtin_attr_find(cv, name)) return 1;
    acs_due due;
    if (!am_check_status_attr(cv, name, ACS_READ) || !secur("attr_value", cv, name, &due)) return 0;
    int32_t type;
    const ENTID id = find(cv, name, 1, &type);
    if (id == ENTID_BAD || id == ENTID_NULL) return 0;
    const ENTID m = am_type_method(type, method);
    if (m == ENTID_BAD) return 0;
    if (m != ENTID_NULL) {
        if (!am_run(m, method, {am_arg::cv(cv), am_arg::str(name)}, mtx, result)) return 0;
        if (!is_type(result, BT_STRING)) {
            am_push(2, __LINE__, 13505, {method});
            return 0;
        }
    }
    return audit("attr_value", cv, name, &due) ? 1 : 0;
}

}  // namespace

int am_attr_file(int32_t cv, const char* name, MTXID mtx, dval* result) {
    return file_op(cv, name, mtx, result, "attr_file");
}

int am_attr_file_name(int32_t cv, const char* name, MTXID mtx, dval* result) {
    return file_op(cv, name, mtx, result, "attr_file_name");
}

int am_attr_delete_file(int32_t cv, const char* name, const char* file) {
    if (cv <= 0) return 0;
    if (!name) name = "";
    if (am_builtin_attr_find(cv, name)) return 1;
    if (!am_check_status_attr(cv, name, ACS_READ)) return 0;
    int32_t type;
    const ENTID id = find(cv, name, 1, &type);
    if (id == ENTID_BAD || id == ENTID_NULL) return 0;
    const ENTID m = am_type_method(type, "attr_delete_file");
    if (m == ENTID_BAD) return 0;
    if (m == ENTID_NULL) return am_dflt_attr_delete_file(cv, name, file);
    // The caller passes no memory context, so one is opened just for the method call. It has to be
    // destroyed whether the method succeeds or not, hence the answer is kept in `ok` first.
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    const int ok = am_run(m, "attr_delete_file", {am_arg::cv(cv), am_arg::str(name), am_arg::str(file)}, mtx, nullptr);
    mtx_destroy(mtx);
    return ok;
}

int am_attr_edit(int32_t cv, const char* name, int edit, MTXID mtx) {
    if (cv <= 0 || !name) return 0;
    acs_due due;
    if (edit) {
        if (!am_check_status_attr(cv, name, ACS_WRITE) || !secur("attr_set_value", cv, name, &due)) return 0;
    } else if (!am_check_status_attr(cv, name, ACS_READ) || !secur("attr_value", cv, name, &due)) {
        return 0;
    }
    int answer;
    if (am_builtin_attr_find(cv, name)) {
        answer = am_dflt_attr_edit(cv, name, edit, mtx);
    } else {
        int32_t type;
        const ENTID id = find(cv, name, 1, &type);
        if (id == ENTID_BAD || id == ENTID_NULL) return 0;
        const ENTID m = am_type_method(type, "attr_edit");
        if (m == ENTID_BAD) return 0;
        answer = m != ENTID_NULL
                     ? am_run(m, "attr_edit", {am_arg::cv(cv), am_arg::str(name), am_arg::flag(edit)}, mtx, nullptr)
                     : am_dflt_attr_edit(cv, name, edit, mtx);
    }
    // The audit is that of the check made: a look without the edit flag was checked as a read.
    return audit(edit ? "attr_set_value" : "attr_value", cv, name, &due) ? answer : 0;
}

// The edit type describes editing by the defaults, so it is 0 as soon as the type has its own
// "attr_edit" method. A negative type is a failure and gives 0 without a message from here; type 0
// means no such attribute and gives 13705.
int am_attr_edit_type(int32_t cv, const char* name) {
    if (!name) name = "";
    if (const am_builtin* b = am_builtin_attr_find(cv, name)) return am_builtin_attype(b)->edit_type;
    const int32_t type = am_attr_type(cv, name, 1);
    if (type < 0) return 0;
    if (type == 0) {
        am_push_missing(__LINE__, 13705, cv, name);
        return 0;
    }
    const ENTID m = am_type_method(type, "attr_edit");
    // ENTID_BAD also differs from ENTID_NULL, so a failed method lookup ends here with 0 as well.
    if (m != ENTID_NULL) return 0;
    const am_attype* row = am_attype_record(type);
    return row ? row->edit_type : 0;
}

// Asks each attribute whose type has the method about the change. With three such attributes of
// which the second refuses, 13509 is pushed for the second, the third is still asked and the
// answer is 0.
int am_attr_change_status(int32_t cv, MTXID mtx, const char* old_status, const char* new_status) {
    if (cv <= 0) return 0;
    // Holds the name list and whatever the methods allocate. The loop leaves by break, never by
    // return, so that the context is destroyed at the end.
    const MTXID sub = mtx_open(kSource, __LINE__);
    if (sub == MTXID_BAD) return 0;
    (void)mtx;
    char** names = am_attr_list(cv, sub, 0, 0);
    // A null list is a failure; a list without names leaves the answer at 1.
    int all = names != nullptr;
    for (char** n = names; n && *n; ++n) {
        if (am_builtin_attr_find(cv, *n)) continue;
        int32_t type;
        const ENTID id = find(cv, *n, 1, &type);
        // Failure and absence are folded into ENTID_BAD, which stops the loop, whereas a type
        // without the method is simply passed over.
        const ENTID m = id == ENTID_BAD || id == ENTID_NULL ? ENTID_BAD : am_type_method(type, "attr_change_status");
        if (m == ENTID_BAD) {
            all = 0;
            break;
        }
        if (m == ENTID_NULL) continue;
        // A refusal is reported and the others are still asked.
        if (!am_run(m, "attr_change_status",
                    {am_arg::cv(cv), am_arg::str(*n), am_arg::str(old_status), am_arg::str(new_status)}, sub,
                    nullptr)) {
            am_push(2, __LINE__, 13509, {*n});
            all = 0;
        }
    }
    mtx_destroy(sub);
    return all;
}

// Copies the attributes of a null-terminated list, reading through `get` and writing through
// `put`. It stops at the first failure and does not undo the names already put.
int am_copy_named(int32_t source, const char* const* names, int32_t target,
                  int (*get)(int32_t, const char*, MTXID, dval*),
                  int (*put)(int32_t, const char*, MTXID, int32_t, const dval*)) {
    if (source <= 0 || target <= 0 || !names) return 0;
    const MTXID sub = mtx_open(kSource, __LINE__);
    if (sub == MTXID_BAD) return 0;
    int ok = 1;
    for (const char* const* n = names; ok && *n; ++n) {
        dval v{};
        if (!get(source, *n, sub, &v)) {
            ok = 0;
            break;
        }
        // A void value is not written: the target keeps what it has under that name.
        if (am_is_void(&v)) continue;
        const int32_t type = am_attr_type(source, *n, 1);
        if (type <= 0) {
            ok = 0;
            break;
        }
        ok = put(target, *n, sub, type, &v);
    }
    // Also runs after a failed loop, because earlier names may already have changed the target. A
    // failed touch makes the whole copy fail.
    if (!cvm_touch(target)) ok = 0;
    mtx_destroy(sub);
    return ok;
}

int am_attr_copy(int32_t source, const char* const* names, MTXID mtx, int32_t target) {
    (void)mtx;
    // Must be set before the first write and reset after the last; if it stayed set, later creates
    // and sets would no longer touch their object versions.
    g_copying = true;
    const int ok = am_copy_named(
        source, names, target,
        [](int32_t cv, const char* name, MTXID sub, dval* v) { return am_attr_get_value(cv, name, sub, 1, 0, v); },
        [](int32_t cv, const char* name, MTXID sub, int32_t type, const dval* v) {
            // Tests for an own attribute only. One the target merely inherits is therefore created
            // on it with the source's type, where a set would fail with 13507.
            return am_attr_exists(cv, name, 0) ? am_attr_set_value(cv, name, sub, v)
                                               : am_attr_create_value(cv, name, sub, type, v);
        });
    g_copying = false;
    return ok;
}

// Touches cv unless its model or its type lists the attribute in "noupdate_attrs". Such a listing
// is a success without a touch, so callers cannot tell it from a touch made.
int am_attr_touch(int32_t cv, const char* name) {
    if (!dbcv_has_perm_entries()) return cvm_touch(cv);
    if (!name) name = "";
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    // -1 means undecided: 1 is a listed name, 0 a failed read. If neither holder decides, the
    // version is touched. An empty name matches no list and so leads to the touch.
    int answer = -1;
    for (const int32_t holder : {cvm_model(cv), cvm_type(cv)}) {
        if (holder <= 0) continue;
        dval v{};
        if (!am_attr_get_value(holder, "noupdate_attrs", mtx, 1, 0, &v)) {
            answer = 0;
            break;
        }
        if (am_is_void(&v)) continue;
        const char* list = mseam_text(&v);
        if (!list) {
            answer = 0;
            break;
        }
        if (has_word(list, name)) {
            answer = 1;
            break;
        }
    }
    mtx_destroy(mtx);
    return answer >= 0 ? answer : cvm_touch(cv);
}
