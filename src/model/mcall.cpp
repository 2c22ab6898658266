// Calls of trigger methods.
#include "model/mcall.h"

#include "model/am.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "tav/interp.h"

ENTID mcall_find(int32_t cv, const char* name) { return am_attr_lookup_inherited(cv, name); }

// Arguments are added in order until one fails; the method is then not run. The list is freed on
// either path, while the answer lives on in the caller's mtx.
int mcall_run(ENTID attr, const char* name, std::initializer_list<mcall_arg> args, MTXID mtx, dval* result) {
    tavargs* list = interp_args_create(mtx);
    if (!list) return 0;
    int ok = 1;
    for (const mcall_arg& a : args) {
        if (!ok) break;
        switch (a.kind) {
        case 0: ok = interp_add_integral_arg(list, a.id, a.bt); break;
        case 1: ok = interp_add_string_arg(list, a.text); break;
        default: ok = interp_add_arg(list, a.cell); break;
        }
    }
    ok = ok && mseam_method(attr, name, list, mtx, result);
    interp_args_free(list);
    return ok;
}

int mcall_bool_method(ENTID attr, const char* name, std::initializer_list<mcall_arg> args) {
    const MTXID mtx = mtx_open("mcall", __LINE__);
    if (mtx == MTXID_BAD) return 0;
    dval r{};
    int ok = mcall_run(attr, name, args, mtx, &r);
    // The type must be boolean exactly: an integer 1 or a boolean without a value pushes 13505 and
    // counts as a failure.
    if (ok && (dval_raw_basetype(&r) != BT_BOOLEAN || !dval_has_init(&r))) {
        mcall_push("mcall", __LINE__, 13505, {name});
        ok = 0;
    }
    // The value is read before mtx, which owns it, is destroyed.
    ok = ok && dval_get_ival(&r) != 0;
    mtx_destroy(mtx);
    return ok;
}

int mcall_trigger(int32_t cv, const char* name, std::initializer_list<mcall_arg> args) {
    const ENTID attr = mcall_find(cv, name);
    // A failed lookup refuses the operation, while an absent trigger lets it go on; callers see
    // the same 0 for a failure and for an answer of false.
    if (attr == ENTID_BAD) return 0;
    if (attr == ENTID_NULL) return 1;
    return mcall_bool_method(attr, name, args);
}

int mcall_attr(int32_t cv, const char* name, MTXID mtx, dval* result) {
    return mseam_attr_value(cv, name, mtx, 1, 0, result);
}

bool mcall_is_void(const dval* v) { return !dval_has_init(v) || dval_raw_basetype(v) == BT_VOID; }

void mcall_push(const char* source, int line, int msg, std::initializer_list<const char*> texts) {
    estack_push_list(2, source, line, 0, msg, texts);
}
