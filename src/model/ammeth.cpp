// Method attributes: loaded from their stored compiled image, compiled from their source when they
// have none, and run as the module "attr:<attribute id>" (the attribute's own id: two methods of one
// object version must not share a module).
#include <cstring>
#include <string>

#include "db/dbatrow.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/amint.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "tav/amac.h"

namespace {

// Running a method first needs a module number, sought in order of cost: the module already
// loaded, the image stored in the row, and last a compilation of the source, whose image is then
// stored in the row. Module numbers from 0 up are valid and negative ones are not, so tests must
// not treat 0 as failure. The argument list is built by am_run or am_attr_eval, passes through
// am_attr_method to the interpreter, and is freed by whoever built it. The helpers at the end
// serve the attribute manager's other sources too.
constexpr const char* kSource = "am";

// A stored image shorter than this is none (the length word and at least one byte).
constexpr int32_t kMinImage = 5;

// The module of the attribute when it is loaded and not older than the attribute; else -1 (a stale
// one is unloaded on the way).
int32_t fresh_module(ENTID attr, const char* name) {
    return amac_reload_attr(attr.id, name, dbat_mod_time(attr.id, attr.table));
}

// Loads the stored image: the module, -1 on a failure (reported), -2 when there is none. A damaged
// length word is the database layer's report.
int32_t load_stored(ENTID attr, const char* name, MTXID mtx) {
    // dbat_binval returns null both for a missing image and for a failure. A changed top of the
    // error stack tells them apart: -1 stops the caller, -2 lets it compile.
    const estack_entry* top = estack_top();
    int32_t size = 0;
    const char* bytes = dbat_binval(attr.id, attr.table, &size);
    if (!bytes || size < kMinImage) return estack_top() != top ? -1 : -2;
    const int32_t module = amac_load_attr(mtx, reinterpret_cast<const unsigned char*>(bytes), attr.id, name);
    // Adds a message only when the loader left none, so one failure is not reported twice.
    if (module < 0 && estack_top() == top) estack_push(2, kSource, __LINE__, 0, 13703, name, nullptr);
    return module;
}

const char* attr_name(ENTID attr) {
    const at_info* r = dbat_cache_find(attr.id, attr.table, 1);
    return r ? r->name : "";
}

}  // namespace

// Modules are keyed by the id alone; the table does not matter.
void am_forget_module(ENTID attr) { amac_unload_attr(attr.id); }

int32_t am_attype_load(ENTID attr, MTXID mtx, int force) {
    if (attr.id <= 0) return -1;
    const std::string name = attr_name(attr);
    // With force, or with no stored image, even a loaded module is passed over and the source
    // compiled again.
    if (!force && dbat_has_binval(attr.id, attr.table)) {
        const int32_t fresh = fresh_module(attr, name.c_str());
        if (fresh >= 0) return fresh;
        const int32_t loaded = load_stored(attr, name.c_str(), mtx);
        // 0 is a module like any other: only -1 tells a failure.
        if (loaded != -2) return loaded;
    }
    const int level = dbt_start();
    if (!level) return -1;
    const char* text = dbat_textval(attr.id, attr.table);
    dval source{};
    // The source must be an initialised string; anything else is 13704 and ends the transaction
    // before the compiler is called.
    if (!text || !dval_deserialize(mtx, text, &source) || dval_raw_basetype(&source) != BT_STRING ||
        !dval_has_init(&source)) {
        estack_push(2, kSource, __LINE__, 0, 13704, nullptr);
        mgrs_cancel(level);
        return -1;
    }
    const int32_t module = amac_compile_attr(mtx, mseam_text(&source), attr.id, name.c_str());
    // Module and image go together: when the image cannot be stored, the load fails although the
    // compilation succeeded.
    if (module < 0 || !dbat_set_binval(attr.id, attr.table, reinterpret_cast<const char*>(amac_open_memfile(module)))) {
        mgrs_cancel(level);
        return -1;
    }
    if (!mgrs_commit(level)) return -1;
    return module;
}

int am_compile_method_attr(ENTID attr, const char* name, tavargs* args, MTXID mtx, dval* result) {
    if (!name || attr.id <= 0) return 0;
    int32_t module = fresh_module(attr, name);
    if (module < 0) {
        module = load_stored(attr, name, mtx);
        if (module == -1) return 0;
        if (module == -2) {
            // Forced, since the loaded module and the stored image have both just been tried
            // without success.
            module = am_attype_load(attr, mtx, 1);
            if (module < 0) {
                estack_push(2, kSource, __LINE__, 0, 13703, name, nullptr);
                return 0;
            }
        }
    }
    dval scratch{};
    // A caller that wants no result still needs a cell for the method to answer into.
    return amac_call_attr(mtx, module, name, args, result ? result : &scratch) ? 1 : 0;
}

int am_attr_method(ENTID attr, const char* name, tavargs* args, MTXID mtx, dval* result) {
    return am_compile_method_attr(attr, name, args, mtx, result);
}

int am_attr_method_bool(ENTID attr, const char* name, tavargs* args, MTXID mtx) {
    dval r{};
    if (!am_attr_method(attr, name, args, mtx, &r)) return 0;
    // No conversion to boolean takes place: a method answering integer 1 gets 13505. A return of 0
    // can therefore mean false or failure, and only the error stack tells which.
    if (!dval_has_init(&r) || dval_raw_basetype(&r) != BT_BOOLEAN) {
        estack_push(2, kSource, __LINE__, 0, 13505, name, nullptr);
        return 0;
    }
    return dval_get_ival(&r) ? 1 : 0;
}

int am_attr_compile(int32_t cv, const char* name, int force) {
    if (!name) name = "";
    const ENTID attr = am_attr_lookup(cv, name, 0);
    if (attr == ENTID_BAD) return 0;
    if (attr == ENTID_NULL) {
        am_push_missing(__LINE__, 13506, cv, name);
        return 0;
    }
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    const int32_t module = am_attype_load(attr, mtx, force);
    mtx_destroy(mtx);
    return module != -1 ? 1 : 0;
}

int am_attr_eval(int32_t cv, const char* name, MTXID mtx, const dval* args, dval* result) {
    // Object version 0 is no error: the answer is void and the call succeeds.
    if (cv == 0) {
        am_set_void(result);
        return 1;
    }
    if (!name) name = "";
    if (am_builtin_attr_find(cv, name)) {
        am_push(2, __LINE__, 13500);
        return 0;
    }
    if (!am_check_status_attr(cv, name, ACS_EVAL)) return 0;
    const ENTID attr = am_attr_lookup(cv, name, 1);
    if (attr == ENTID_BAD) return 0;
    if (attr == ENTID_NULL) {
        am_push_missing(__LINE__, 13506, cv, name);
        return 0;
    }
    const am_attype* row = am_attype_record(dbat_cached_type(attr.id, attr.table));
    if (!row) return 0;
    if (!row->is_method) {
        am_push(2, __LINE__, 13508);
        return 0;
    }
    tavargs* list = interp_args_create(mtx);
    if (!list) return 0;
    int ok = 1;
    // Only an array supplies arguments, one for each element; any other value is ignored and the
    // method runs without arguments.
    if (args && dval_has_init(args) && dval_raw_basetype(args) == BT_ARRAY) ok = interp_add_array_elements(list, args);
    ok = ok && am_attr_method(attr, name, list, mtx, result);
    interp_args_free(list);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Shared helpers

void am_push(int severity, int line, int msg, std::initializer_list<const char*> texts) {
    estack_push_list(severity, kSource, line, 0, msg, texts);
}

void am_push_missing(int line, int msg, int32_t cv, const char* name) {
    // The name may be null, which would break the string constructor, so it becomes an empty text.
    const char* full = cvm_fullname(cv);
    const std::string f = full ? full : "";
    am_push(2, line, msg, {name ? name : "", f.c_str()});
}

int am_set_text(dval* cell, MTXID mtx, const char* text) {
    // On failure the cell is left untouched. On success it points at a string owned by mtx and
    // must not outlive it.
    dstr* s = dstr_create(mtx, text ? text : "", text ? std::strlen(text) : 0);
    if (!s) return 0;
    dval_set(cell, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(s));
    return 1;
}

// The missing INIT flag is what makes the cell void to am_is_void and unfit for typed attributes.
void am_set_void(dval* cell) { dval_set(cell, BT_GENERIC, 0, MTXID_BAD, 0); }

bool am_is_void(const dval* cell) { return !cell || !dval_has_init(cell) || dval_raw_basetype(cell) == BT_VOID; }

int am_run(ENTID method, const char* name, std::initializer_list<am_arg> args, MTXID mtx, dval* result) {
    tavargs* list = interp_args_create(mtx);
    if (!list) return 0;
    int ok = 1;
    for (const am_arg& a : args) {
        // Stops at the first argument that could not be added; the method is then not run, but the
        // list is still freed below.
        if (!ok) break;
        switch (a.kind) {
        case am_arg::CV: ok = interp_add_integral_arg(list, a.number, BT_CV); break;
        case am_arg::TEXT: ok = interp_add_string_arg(list, a.text ? a.text : ""); break;
        case am_arg::BOOL: ok = interp_add_integral_arg(list, a.number, BT_BOOLEAN); break;
        case am_arg::TIME: ok = interp_add_integral_arg(list, a.number, BT_TIME); break;
        case am_arg::VALUE: {
            // A null cell is passed as a void argument, which keeps the later arguments in their
            // positions.
            dval v{};
            if (a.cell) v = *a.cell;
            else am_set_void(&v);
            ok = interp_add_arg(list, &v);
            break;
        }
        }
    }
    if (ok) ok = result ? am_attr_method(method, name, list, mtx, result) : am_attr_method_bool(method, name, list, mtx);
    interp_args_free(list);
    return ok;
}

ENTID am_type_method(int32_t type, const char* method) {
    if (type <= 0) {
        // Type 0 is reported with severity 1, while a negative type gets no message here; both
        // return ENTID_BAD, not the ENTID_NULL that means no such method.
        if (type == 0) am_push(1, __LINE__, 13700);
        return ENTID_BAD;
    }
    return am_attr_lookup_inherited(type, method);
}
