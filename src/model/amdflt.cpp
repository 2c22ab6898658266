// The default behaviour of attribute operations: where values meet the attribute rows.
//
// A value is stored as its serialised text, and besides it in the column its base type chooses
// (integer, boolean and time: intval; float: floatval; string: strval). Every default that changes
// something runs in a nested transaction, empties the lookup cache after its commit and sends its
// event.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "db/dbatrow.h"
#include "db/dbs.h"
#include "model/am.h"
#include "model/amint.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "runtime/value/dstr.h"
#include "tav/amac.h"
#include "tav/interp.h"

namespace {

// Value reads, creates, stores and deletes look for a built-in name before a stored row. A read
// turns the row's text back into a dval, or runs the method when evaluation is asked for. A write
// checks the value against the base type in the type row, serialises it and hands text and typed
// column to the dbat layer in one call. The changing operations share a frame: dbt_start gives a
// level, and each path after it must end in finish or cancel.
constexpr const char* kSource = "am";

// The built-in type row of an attribute type; null after a report.
const am_attype* type_row(int32_t type) { return am_attype_record(type); }

// The built-in type row of an attribute of cv (a built-in name's own), found with inheritance;
// null after a report (13604 when the attribute does not exist).
const am_attype* attr_row(int32_t cv, const char* name) {
    // The built-in test comes first, so a stored row of the same name is not consulted. A failed
    // lookup (ENTID_BAD) returns without a message from here; only absence is reported.
    if (const am_builtin* b = am_builtin_attr_find(cv, name)) return am_builtin_attype(b);
    const ENTID id = am_attr_lookup(cv, name, 1);
    if (id == ENTID_BAD) return nullptr;
    if (id == ENTID_NULL) {
        am_push_missing(__LINE__, 13604, cv, name);
        return nullptr;
    }
    return type_row(dbat_cached_type(id.id, id.table));
}

// Whether a value fits a base type: a generic type takes every value.
bool fits(const dval* value, int basetype) {
    // Nothing is converted: an integer does not fit a boolean type. The generic case is decided
    // before the value is looked at, so a generic type also takes a void, which the other base
    // types refuse.
    return basetype == BT_GENERIC || (dval_has_init(value) && dval_raw_basetype(value) == basetype);
}

// The serialised text of a value, in a string of the caller's (a type_spec method run while a
// value is stored may store a value itself).
bool serialise(const dval* value, std::string* out) {
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return false;
    dstr* s = dval_serialize(mtx, nullptr, value);
    // The dstr lives in the context opened above, so its text must be copied out before
    // mtx_destroy.
    if (s) out->assign(dstr_text(s), static_cast<size_t>(dstr_length(s)));
    mtx_destroy(mtx);
    return s != nullptr;
}

// The row kind of a base type.
int kind_of(int basetype) {
    // Must agree with the column am_dflt_attr_create fills and the dbat_put_val call
    // am_store_value picks: BT_TIME, for instance, is an integer in all three.
    switch (basetype) {
    case BT_INTEGER:
    case BT_BOOLEAN:
    case BT_TIME: return DBAT_KIND_INTEGER;
    case BT_FLOAT: return DBAT_KIND_FLOAT;
    case BT_STRING: return DBAT_KIND_STRING;
    default: return DBAT_KIND_GENERIC;
    }
}

void event(int kind, int32_t cv, const char* name) { mgrs_queue_event(kind, BT_CV, cv, BT_VOID, 0, name); }

// Ends a default's transaction: commit, the lookup cache emptied, the event sent. 1 or 0.
int finish(int level, int kind, int32_t cv, const char* name) {
    // A failed commit returns before the cache and the event are touched, so no event tells of a
    // change that did not happen. A negative kind means no event; am_dflt_attr_set_value passes -1
    // for built-ins.
    if (!mgrs_commit(level)) return 0;
    am_uncache();
    if (kind >= 0) event(kind, cv, name);
    return 1;
}

// Returns 0 so that a failing path can undo and report failure in one statement.
int cancel(int level) {
    mgrs_cancel(level);
    return 0;
}

// The object version's own attribute: ENTID_NULL after 13506 (or the number given) when absent.
ENTID own_attr(int32_t cv, const char* name, int msg = 13506) {
    // Looked up without inheritance, so a change cannot land in the row of a supertype. ENTID_BAD
    // comes back without a message from here, and callers must test for both bad and null.
    const ENTID id = am_attr_lookup(cv, name, 0);
    if (id == ENTID_NULL) am_push_missing(__LINE__, msg, cv, name);
    return id;
}

}  // namespace

int am_dflt_attr_value(int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* result) {
    // Set before anything can fail, so that a failed lookup does not leave an old value in the
    // cell.
    am_set_void(result);
    if (!name) name = "";
    if (const am_builtin* b = am_builtin_attr_find(cv, name)) return am_builtin_value(cv, b, mtx, result);
    const ENTID id = am_attr_lookup(cv, name, inherit);
    if (id == ENTID_BAD) return 0;
    if (id == ENTID_NULL) {
        am_push_missing(__LINE__, 13604, cv, name);
        return 0;
    }
    if (eval) {
        const am_attype* row = type_row(dbat_cached_type(id.id, id.table));
        if (!row) return 0;
        // An attribute that is no method falls through to its stored text even with eval set; with
        // eval 0 a method yields its source. The method receives the object version asked for, not
        // the one it was inherited from, and its own name.
        if (row->is_method) {
            if (!am_run(id, name, {am_arg::cv(cv), am_arg::str(name)}, mtx, result)) return 0;
            dval_set_generic(result, 1);
            return 1;
        }
    }
    const char* text = dbat_textval(id.id, id.table);
    if (!text || !dval_deserialize(mtx, text, result)) return 0;
    // Every attribute value travels marked generic.
    dval_set_generic(result, 1);
    return 1;
}

int am_convert_value(int32_t cv, const char* name, MTXID mtx, const dval* value, dval* result) {
    if (!name) name = "";
    const int32_t type = am_attr_type(cv, name, 1);
    // A negative type is a failure that gets no message here; 0 means the attribute does not
    // exist, which is reported.
    if (type <= 0) {
        if (type == 0) am_push_missing(__LINE__, 13604, cv, name);
        return 0;
    }
    const am_attype* row = type_row(type);
    if (!row) return 0;
    dval read{};
    if (!value) {
        // Without a value the attribute's present one is converted, read with inheritance and
        // without evaluation, so a method gives its source text.
        if (!am_dflt_attr_value(cv, name, mtx, 1, 0, &read)) return 0;
        value = &read;
    }
    // A built-in that is not set (no release, no product flag) reads as void: its text is empty.
    if (am_is_void(value) && am_builtin_attr_find(cv, name)) return am_set_text(result, mtx, "");
    // Must follow the void test above, since a void fits no typed base type and an unset built-in
    // would end in 13602.
    if (!fits(value, row->basetype)) {
        am_push(2, __LINE__, 13602);
        return 0;
    }
    char buf[64];
    std::string text;
    // The forms match what am_string_to_value reads: integer 42 gives "42", a time its plain
    // decimal number, and a boolean "TRUE" for anything but 0.
    switch (row->basetype) {
    case BT_INTEGER:
    case BT_TIME:
        std::snprintf(buf, sizeof buf, "%d", dval_get_ival(value));
        text = buf;
        break;
    case BT_BOOLEAN: text = dval_get_ival(value) ? "TRUE" : "FALSE"; break;
    case BT_FLOAT: text = dval_float_text(dval_get_fval(value)); break;
    case BT_STRING: text = mseam_text(value) ? mseam_text(value) : ""; break;
    case BT_GENERIC: am_push(2, __LINE__, 13605); return 0;
    default: am_push(2, __LINE__, 13603); return 0;
    }
    return am_set_text(result, mtx, text.c_str());
}

int am_string_to_value(int32_t cv, const char* name, MTXID mtx, const dval* text, dval* result) {
    if (!name) name = "";
    // A cell without text gives null here and is refused; an empty string is text and goes on to
    // the conversion.
    const char* s = mseam_text(text);
    if (!s) {
        am_push(2, __LINE__, 13602);
        return 0;
    }
    const am_attype* row = attr_row(cv, name);
    if (!row) return 0;
    const size_t len = std::strlen(s);
    switch (row->basetype) {
    case BT_INTEGER:
    case BT_TIME: dval_set(result, row->basetype, INIT, MTXID_BAD, dval_text_to_int(s, len, 10)); break;
    // Only the first letter counts: "TRUE", "true" and "t" give true, while "FALSE", "1" and the
    // empty string give false.
    case BT_BOOLEAN: dval_set(result, BT_BOOLEAN, INIT, MTXID_BAD, s[0] == 'T' || s[0] == 't'); break;
    case BT_FLOAT: {
        // dval_set takes an integer payload, so the cell is first typed as a float and the real
        // number put in afterwards.
        dval_set(result, BT_FLOAT, INIT, MTXID_BAD, 0);
        dval_set_fval(result, dval_text_to_float(s, len));
        break;
    }
    case BT_STRING:
        // The new string is owned by mtx, so the result is usable only as long as that context
        // lives.
        if (!am_set_text(result, mtx, s)) return 0;
        break;
    case BT_GENERIC: am_push(2, __LINE__, 13605); return 0;
    default: am_push(2, __LINE__, 13603); return 0;
    }
    dval_set_generic(result, 1);
    return 1;
}

int am_dflt_attr_create(int32_t cv, const char* name, MTXID mtx, int32_t type, const dval* value) {
    if (!name) name = "";
    const int level = dbt_start();
    if (!level) return 0;
    const am_attype* row = type_row(type);
    if (!row) return cancel(level);
    dval v{};
    if (value) {
        // Worked on as a copy, because the cell is marked generic below and the caller's value is
        // const.
        v = *value;
    } else {
        // Without a value the attribute starts at 0, false, 0.0 or an empty string by its base
        // type. Other base types start void, which fits then accepts only for a generic type.
        switch (row->basetype) {
        case BT_INTEGER:
        case BT_BOOLEAN:
        case BT_TIME: dval_set(&v, row->basetype, INIT, MTXID_BAD, 0); break;
        case BT_FLOAT:
            dval_set(&v, BT_FLOAT, INIT, MTXID_BAD, 0);
            dval_set_fval(&v, 0.0f);
            break;
        case BT_STRING:
            if (!am_set_text(&v, mtx, "")) return cancel(level);
            break;
        default: am_set_void(&v); break;
        }
    }
    dval_set_generic(&v, 1);
    // A value of another type than the attribute's would leave the typed column disagreeing with
    // the text: refused as a store of it is.
    if (!fits(&v, row->basetype)) {
        am_push(2, __LINE__, 13602);
        return cancel(level);
    }
    // A built-in gets no row: creating it means setting its value, and only with exactly the type
    // the built-in has. The created event is sent all the same.
    if (const am_builtin* b = am_builtin_attr_find(cv, name)) {
        if (am_attype_cv(am_builtin_attype(b)) != type) {
            am_push(2, __LINE__, 13602);
            return cancel(level);
        }
        if (!am_set_builtin_value(cv, b, &v)) return cancel(level);
        return finish(level, MGRS_EV_ATTR_CREATED, cv, name);
    }
    std::string text;
    if (!serialise(&v, &text)) return cancel(level);
    // Just one typed column carries the value and the others get neutral fillers: an integer 42 is
    // stored with intval 42, an empty strval and floatval 0.0, beside its serialised text.
    const char* str = row->basetype == BT_STRING ? mseam_text(&v) : nullptr;
    const int32_t integer = row->basetype == BT_INTEGER || row->basetype == BT_BOOLEAN || row->basetype == BT_TIME
                                ? dval_get_ival(&v)
                                : 0;
    const double floating = row->basetype == BT_FLOAT ? static_cast<double>(dval_get_fval(&v)) : 0.0;
    const ENTID id = dbat_create(cv, name, type, kind_of(row->basetype), text.c_str(), str ? str : "", integer, floating);
    if (id == ENTID_NULL || id == ENTID_BAD) return cancel(level);
    // A row id may be reused after a deletion: no module of an older attribute may answer for it.
    am_forget_module(id);
    // The supertype is also kept by the cvm layer. Setting it inside the same transaction means a
    // refusal there takes the new row back too.
    if (std::strcmp(name, "super_type") == 0 && !cvm_set_super_type(cv, mseam_text(&v))) return cancel(level);
    return finish(level, MGRS_EV_ATTR_CREATED, cv, name);
}

int am_dflt_attr_create_plain(int32_t cv, const char* name, MTXID mtx, int32_t type) {
    return am_dflt_attr_create(cv, name, mtx, type, nullptr);
}

int am_dflt_attr_create_value(int32_t cv, const char* name, MTXID mtx, int32_t type, const dval* value) {
    return am_dflt_attr_create(cv, name, mtx, type, value);
}

int am_dflt_attr_set_value(int32_t cv, const char* name, MTXID mtx, const dval* value, int32_t type) {
    if (!name) name = "";
    const int level = dbt_start();
    if (!level) return 0;
    // Temporary values of the store go into a context of their own, which is freed before the
    // transaction ends on either path; the caller's mtx is not used.
    const MTXID sub = mtx_open(kSource, __LINE__);
    if (sub == MTXID_BAD) return cancel(level);
    const int ok = am_store_value(cv, name, sub, value, type);
    mtx_destroy(sub);
    (void)mtx;
    if (!ok) return cancel(level);
    return finish(level, am_builtin_attr_find(cv, name) ? -1 : MGRS_EV_ATTR_SET, cv, name);
}

// Opens no transaction, empties no cache and sends no event; the caller must do that, as
// am_dflt_attr_set_value does. A late failure, such as a refused supertype, comes after the row
// was written, and only the caller's cancel undoes it.
int am_store_value(int32_t cv, const char* name, MTXID mtx, const dval* value, int32_t type) {
    if (!name) name = "";
    if (!value) {
        am_push(2, __LINE__, 13602);
        return 0;
    }
    if (const am_builtin* b = am_builtin_attr_find(cv, name)) return am_set_builtin_value(cv, b, value);
    const ENTID id = own_attr(cv, name, 13604);
    if (id == ENTID_BAD || id == ENTID_NULL) return 0;
    // A type of 0 or less means the type the row already has; am_copy_defaults relies on this by
    // passing 0.
    if (type <= 0) type = dbat_cached_type(id.id, id.table);
    const am_attype* row = type_row(type);
    if (!row) return 0;
    if (!fits(value, row->basetype)) {
        am_push(2, __LINE__, 13602);
        return 0;
    }
    // Any value passes fits for a generic type, so the type's own type_spec, inherited and
    // evaluated, is applied through amac_noop instead. It works on a copy, and the text stored
    // below comes from the original value.
    if (row->basetype == BT_GENERIC) {
        dval spec{};
        if (!am_attr_get_value(type, "type_spec", mtx, 1, 1, &spec)) return 0;
        dval v = *value;
        if (!amac_noop(&v, &spec)) return 0;
    }
    std::string text;
    if (!serialise(value, &text)) return 0;
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    int ok;
    switch (row->basetype) {
    case BT_INTEGER:
    case BT_BOOLEAN:
    case BT_TIME: ok = dbat_put_val_int(id.id, id.table, text.c_str(), now, dval_get_ival(value)); break;
    case BT_FLOAT:
        ok = dbat_put_val_float(id.id, id.table, text.c_str(), now, static_cast<double>(dval_get_fval(value)));
        break;
    case BT_STRING:
        // A method's compiled image (and its loaded module) belong to the old source.
        ok = dbat_put_val_str(id.id, id.table, text.c_str(), now, mseam_text(value)) &&
             dbat_set_binval(id.id, id.table, nullptr);
        am_forget_module(id);
        break;
    default: ok = dbat_put_val_gen(id.id, id.table, text.c_str(), now); break;
    }
    if (!ok) return 0;
    if (std::strcmp(name, "super_type") == 0 && !cvm_set_super_type(cv, mseam_text(value))) return 0;
    return 1;
}

int am_delete_attr_record(int32_t cv, const char* name) {
    if (!name) name = "";
    const int level = dbt_start();
    if (!level) return 0;
    // A built-in has no row to delete, so it is cleared instead; one that cannot be cleared is
    // reported as 13500.
    if (const am_builtin* b = am_builtin_attr_find(cv, name)) {
        if (!am_builtin_clear(cv, b)) {
            am_push(2, __LINE__, 13500);
            return cancel(level);
        }
        return finish(level, MGRS_EV_ATTR_DELETED, cv, name);
    }
    const ENTID id = own_attr(cv, name);
    if (id == ENTID_BAD || id == ENTID_NULL) return cancel(level);
    if (!dbat_delete(id.id, id.table)) return cancel(level);
    // Done after the row is gone, so a refused deletion keeps its loaded module.
    am_forget_module(id);
    // The null takes the supertype away from the object version along with the attribute that
    // named it.
    if (std::strcmp(name, "super_type") == 0 && !cvm_set_super_type(cv, nullptr)) return cancel(level);
    return finish(level, MGRS_EV_ATTR_DELETED, cv, name);
}

int am_set_name(int32_t cv, const char* name, const char* new_name) {
    if (!name) name = "";
    if (!new_name) new_name = "";
    const int level = dbt_start();
    if (!level) return 0;
    const ENTID id = own_attr(cv, name);
    if (id == ENTID_BAD || id == ENTID_NULL || !dbat_set_name(id.id, id.table, new_name)) return cancel(level);
    // The event has room for one text, so both names travel in it, old one first: renaming "a" to
    // "b" sends "a", a newline and "b".
    const std::string both = std::string(name) + "\n" + new_name;
    return finish(level, MGRS_EV_ATTR_RENAMED, cv, both.c_str());
}

int am_set_modtime(int32_t cv, const char* name, int32_t time) {
    if (!name) name = "";
    const int level = dbt_start();
    if (!level) return 0;
    const ENTID id = own_attr(cv, name);
    // Loaded modules are checked against this time by fresh_module, so moving it forward can make
    // a loaded method stale.
    if (id == ENTID_BAD || id == ENTID_NULL || !dbat_set_modtime(id.id, id.table, time)) return cancel(level);
    return finish(level, MGRS_EV_ATTR_MTIME, cv, name);
}

int am_attr_mod_time(int32_t cv, const char* name, MTXID mtx, dval* result) {
    (void)mtx;
    if (!name) name = "";
    const ENTID id = am_attr_lookup(cv, name, 1);
    if (id == ENTID_BAD) return 0;
    if (id == ENTID_NULL) {
        am_push_missing(__LINE__, 13506, cv, name);
        return 0;
    }
    const int32_t t = dbat_mod_time(id.id, id.table);
    // A time of 0 counts as a failure and leaves the result cell as it was.
    if (t == 0) return 0;
    dval_set(result, BT_TIME, INIT, MTXID_BAD, t);
    return 1;
}

int am_dflt_attr_edit(int32_t cv, const char* name, int edit, MTXID mtx) {
    if (!name) name = "";
    dval value{};
    // Read without inheritance or evaluation: only the object version's own value can be edited,
    // and a method is edited as its source.
    if (!am_attr_get_value(cv, name, mtx, 0, 0, &value)) return 0;
    if (am_is_void(&value)) {
        am_push(2, __LINE__, 13600, {name});
        return 0;
    }
    const int et = am_attr_edit_type(cv, name);
    if (et == 0) {
        am_push(2, __LINE__, 13601, {name});
        return 0;
    }
    dval_set_generic(&value, 1);
    int32_t answer = 0;
    // Two things must succeed: the call itself, and the boolean it leaves in answer. A false
    // answer returns 0 just as a failed call does.
    if (!interp_call_by_name(mtx, BT_BOOLEAN, 0, &answer, "eisattr", "Eattr_start_edit",
                             {interp_arg::integral(BT_CV, cv), interp_arg::string(name),
                              interp_arg::integral(BT_INTEGER, et), interp_arg::integral(BT_BOOLEAN, edit ? 1 : 0),
                              interp_arg::value(&value)}))
        return 0;
    return answer ? 1 : 0;
}

// This and the next three are neutral defaults: the two queries succeed with an empty string, and
// the two actions do nothing and return 1.
int am_dflt_attr_file(int32_t, const char*, MTXID mtx, dval* result) { return am_set_text(result, mtx, ""); }

int am_dflt_attr_file_name(int32_t, const char*, MTXID mtx, dval* result) { return am_set_text(result, mtx, ""); }

int am_dflt_attr_delete_file(int32_t, const char*, const char*) { return 1; }

int am_dflt_attr_change_status(int32_t, const char*, const char*, const char*) { return 1; }

int am_copy_defaults(int32_t source, const char* const* names, MTXID mtx, int32_t target) {
    (void)mtx;
    // Values are read with inheritance but unevaluated, so methods are copied as source and not as
    // their results.
    return am_copy_named(
        source, names, target,
        [](int32_t cv, const char* name, MTXID sub, dval* v) { return am_dflt_attr_value(cv, name, sub, 1, 0, v); },
        [](int32_t cv, const char* name, MTXID sub, int32_t type, const dval* v) {
            const ENTID own = am_attr_lookup(cv, name, 0);
            if (own == ENTID_BAD) return 0;
            // An attribute the target already owns keeps its type, because 0 makes the store check
            // the value against the target row. One that is merely inherited is created on the
            // target with the source's type.
            if (own != ENTID_NULL || am_builtin_attr_find(cv, name)) return am_dflt_attr_set_value(cv, name, sub, v, 0);
            return am_dflt_attr_create_value(cv, name, sub, type, v);
        });
}
