/*
 * Routes calls among the object model's managers, and to the repevent module and the
 * administration record, through replaceable functions. A setter stores a pointer in a global; the
 * matching call goes there, or to a default while it is null, so setting null restores the
 * default. The scheduler has no default: its users get null until a table is installed, and a
 * counter tells them of each installation. mseam_install connects the model to the database and
 * request layers and puts the full status change in place.
 */
#include "model/mseam.h"

#include <string>

#include "db/dbhooks.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mmeth.h"
#include "rfc/rfc.h"
#include "rfc/rfcio.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "tav/xcon.h"

namespace {

constexpr const char* kSource = "mseam";

mseam_attr_value_fn g_attr_value = nullptr;
mseam_method_fn g_method = nullptr;
mseam_admin_name_fn g_admin_name = nullptr;
mseam_set_status_fn g_set_status = nullptr;
mseam_event_fn g_event = nullptr;
const mseam_scheduler_ops* g_sched = nullptr;
int g_sched_generation = 0;

// The administrator's name from the database layer's administration record, once it could be read.
std::string g_admin;
bool g_admin_known = false;

// The name is copied because buffer ends with this function. A failed fetch, a missing field or an
// empty name gives null and is not remembered, so the next call tries again.
const char* record_admin_name() {
    if (g_admin_known) return g_admin.c_str();
    char buffer[1025];
    if (dbhook_fetch_admin(buffer, sizeof buffer) != 0) return nullptr;
    const char* user = nullptr;
    if (!dbhook_admin_field(buffer, sizeof buffer, 1, &user) || *user == '\0') return nullptr;
    g_admin = user;
    g_admin_known = true;
    return g_admin.c_str();
}

int db_touch(int32_t cv) { return cvm_touch(cv); }
const char* db_status_name(int32_t state) { return Acs_int_to_status(state); }

}  // namespace

void mseam_set_attr_value(mseam_attr_value_fn fn) { g_attr_value = fn; }

int mseam_attr_value(int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* result) {
    return g_attr_value ? g_attr_value(cv, name, mtx, inherit, eval, result)
                        : am_attr_get_value(cv, name, mtx, inherit, eval, result);
}

void mseam_set_method(mseam_method_fn fn) { g_method = fn; }

int mseam_method(ENTID attr, const char* name, tavargs* args, MTXID mtx, dval* result) {
    return g_method ? g_method(attr, name, args, mtx, result) : am_attr_method(attr, name, args, mtx, result);
}

void mseam_set_admin_name(mseam_admin_name_fn fn) { g_admin_name = fn; }

const char* mseam_admin_name() { return g_admin_name ? g_admin_name() : record_admin_name(); }

void mseam_set_set_status(mseam_set_status_fn fn) { g_set_status = fn; }

int mseam_set_status(int32_t cv, const char* status) {
    return g_set_status ? g_set_status(cv, status) : acs_set_state(cv, status);
}

void mseam_set_event_sink(mseam_event_fn fn) { g_event = fn; }

int mseam_event(const char* function, const mseam_event_args* event) {
    return g_event ? g_event(function, event) : mseam_event_tavrin(function, event);
}

int mseam_event_tavrin(const char* function, const mseam_event_args* event) {
    oset* set = exec_objset_or_null();
    if (!set) return 0;
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    // Whatever the call leaves on the error stack is the module's business, not the caller's.
    const etag_key key = etag_add();
    int ok = 1;
    tavargs* args = nullptr;
    if (event) {
        args = interp_args_create(mtx);
        // From here a step runs only if those before it worked, so a null args never reaches an
        // add call and one failure also skips the event call.
        ok = args != nullptr;
        ok = ok && interp_add_integral_arg(args, event->kind, BT_INTEGER);
        ok = ok && interp_add_generic_integral_arg(args, event->object, event->object_bt);
        if (ok) {
            // The value comes before the name. With kind 2, value_bt BT_VOID and name "x" the
            // function gets 2, the object, "x" and true; with neither, a void keeps the third
            // place, so there are four arguments in each case.
            if (event->value_bt != BT_VOID) {
                ok = interp_add_generic_integral_arg(args, event->value, event->value_bt);
            } else if (event->name) {
                ok = interp_add_string_arg(args, event->name);
            } else {
                ok = interp_add_integral_arg(args, 0, BT_VOID);
            }
        }
        ok = ok && interp_add_integral_arg(args, 1, BT_BOOLEAN);
    }
    // For a null event args is still null here. The function's own result is not asked for, so 1
    // says only that the call was made.
    if (ok) ok = interp_call(mtx, set, -1, "repevent", function, args, INTERP_CONVERT, nullptr);
    // args was created in mtx, so it is freed before mtx is destroyed.
    if (args) interp_args_free(args);
    mtx_destroy(mtx);
    if (!ok) estack_clear(key);
    etag_remove_key(key);
    return ok;
}

// Keeps the pointer, not a copy, so the table must stay alive while installed. The counter rises
// even for null or the same table: a user that saw 1 and now reads 2 must register its monitors
// again.
void mseam_set_scheduler(const mseam_scheduler_ops* ops) {
    g_sched = ops;
    ++g_sched_generation;
}

const mseam_scheduler_ops* mseam_scheduler() { return g_sched; }

int mseam_scheduler_generation() { return g_sched_generation; }

const char* mseam_text(const dval* cell) {
    if (!cell || !dval_has_init(cell) || dval_raw_basetype(cell) != BT_STRING) return nullptr;
    // The generic mark is cleared on a copy, so the caller's cell keeps its own.
    dval plain = *cell;
    dval_set_generic(&plain, 0);
    return dval_get_str(&plain);
}

void mseam_install() {
    dbhook_set_touch(db_touch);
    dbhook_set_status_name(db_status_name);
    // Setting the built-in "status" attribute runs the whole status change.
    mseam_set_set_status(cvm_set_status);
    // Requests that arrive while an operation waits inside its transaction wait for it to end.
    rfc_set_request_gate(mgrs_requests_held);
    // A request served sees what other engines committed before it began; one whose call failed
    // leaves no transaction behind; while a request waits inside a transaction, no other is served.
    rfc_session_hooks session;
    session.begins = dbs_request_begins;
    session.failed = mgrs_request_failed;
    session.in_transaction = dbt_intransac;
    rfc_set_session_hooks(session);
    mmeth_install();
}

namespace testhooks {
// Status changes go to acs_set_state after this, until mseam_install puts cvm_set_status back.
void mseam_reset() {
    g_attr_value = nullptr;
    g_method = nullptr;
    g_admin_name = nullptr;
    g_set_status = nullptr;
    g_event = nullptr;
    g_admin.clear();
    g_admin_known = false;
}
}  // namespace testhooks
