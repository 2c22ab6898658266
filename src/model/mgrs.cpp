#include "model/mgrs.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbcv.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/bsm.h"
#include "model/cvm.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"

namespace {

constexpr const char* kSource = "mgrs";

// The model's "no_or_event_attrs" list, once read.
bool g_list_read = false;
std::string g_list;
// Set while the list is being read: reading may run Tavrin code that queues events of its own.
bool g_reading = false;

// Events queued while units are open, held until the outermost unit ends (see mgrs_unit).
struct HeldEvent {
    mseam_event_args args;
    std::string name;
    bool has_name;
};
std::vector<HeldEvent> g_held;
int g_units = 0;

void hold_event(const mseam_event_args& ev) {
    g_held.push_back(HeldEvent{ev, ev.name ? ev.name : "", ev.name != nullptr});
}

// The held events, queued with repevent in their order.
void pass_held() {
    std::vector<HeldEvent> out;
    out.swap(g_held);
    for (HeldEvent& e : out) {
        e.args.name = e.has_name ? e.name.c_str() : nullptr;
        mseam_event("Queue_event", &e.args);
    }
}

// The transaction level inside which an operation waited (0: none): requests are held while a
// level this deep is open.
int g_hold_level = 0;


// Reads the list from the object version's model. False (the list stays unread) when it cannot be
// read yet.
bool read_list(int32_t cv) {
    const int32_t model = cvm_model(cv);
    // Without a model there is nothing to read the list from; an object version of the built-in model
    // must not settle the list for the process.
    if (model <= 0) return false;
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return false;
    dval v{};
    g_reading = true;
    const int ok = mseam_attr_value(model, "no_or_event_attrs", mtx, 1, 0, &v);
    g_reading = false;
    bool done = false;
    if (ok) {
        const int held = dval_raw_basetype(&v);
        if (held == BT_VOID || !dval_has_init(&v)) {
            g_list.clear();
            done = true;
        } else if (held == BT_STRING) {
            g_list = mseam_text(&v);
            done = true;
        }
    }
    mtx_destroy(mtx);
    if (done) g_list_read = true;
    return done;
}

// The model's own caches (types found by name, triggers and attribute lookups, the access check's
// last object) hold ids of the database open now: a database opened later starts without them.
void flush_model_caches() {
    cvm_uncache();
    am_uncache();  // and the binding-site triggers
    acs_uncache();
}

int empty_model_caches_on_open() {
    flush_model_caches();
    return 1;
}

// What the model keeps may be untrue once the database layer invalidates its caches: a cancelled
// transaction's work, another engine's changes.
struct Registrar {
    Registrar() {
        dbs_register_cache(
            dbs_cache_ops{"mgrs", empty_model_caches_on_open, nullptr, nullptr, flush_model_caches});
    }
} g_registrar;

// Once the level an operation waited in has closed, its hold on requests ends (the gate also checks,
// for a level closed by other means).
void end_hold() {
    if (g_hold_level != 0 && dbt_tx_level() < g_hold_level) g_hold_level = 0;
}

void drop_events() {
    g_held.clear();
    mgrs_uncache();
    mseam_event("Delete_events", nullptr);
}

}  // namespace

int mgrs_commit(int level) {
    if (dbt_commit(level)) {
        end_hold();
        if (!dbt_intransac()) mseam_event("Dequeue_events", nullptr);
        return 1;
    }
    if (level >= 1 && !dbt_intransac()) {
        // The server refused the outermost commit: the database layer has rolled it back and closed
        // the level already, so there is nothing left to cancel. Its message, on top of the stack,
        // names the cause; 15400 (a nested level was cancelled) would name a wrong one.
        end_hold();
        drop_events();
        return 0;
    }
    // A nested level was cancelled. When that was because the database had rolled the whole
    // transaction back by itself (a full disk, a lost connection), that is what happened.
    const char* gone = dbt_gone_reason();
    const std::string what = gone ? std::string("The database rolled the transaction back: ") + gone : std::string();
    mgrs_cancel(level);
    if (gone) estack_push(2, kSource, __LINE__, 0, 14513, what.c_str(), nullptr);
    else estack_push(2, kSource, __LINE__, 0, 15400, nullptr);
    return 0;
}

int mgrs_cancel(int level) {
    const int rc = dbt_cancel(level);
    end_hold();
    if (!dbt_intransac()) {
        if (level > 0) mgrs_uncache();
        g_held.clear();
        mseam_event("Delete_events", nullptr);
    }
    return rc;
}

mgrs_unit::mgrs_unit() : level(dbt_mark()), open(level != 0), held(g_held.size()) {
    if (!open) return;
    ++g_units;
    // A post-trigger may wait (turning the event loop): a request served meanwhile would run inside
    // this transaction and be undone with it. Requests wait until the unit has ended.
    mgrs_hold_requests();
}

mgrs_unit::~mgrs_unit() {
    if (!open) return;
    open = false;
    --g_units;
    if (g_held.size() > held) g_held.resize(held);
    mgrs_cancel(level);
}

int mgrs_unit::commit() {
    if (!open) return 0;
    open = false;
    --g_units;
    // The outermost unit hands its events on before the commit that delivers them.
    if (g_units == 0) pass_held();
    return mgrs_commit(level);
}

int mgrs_unit::undo() {
    if (!open) return 0;
    open = false;
    --g_units;
    if (g_held.size() > held) g_held.resize(held);
    if (!dbt_undo(level)) {
        mgrs_cancel(level);
        return 0;
    }
    if (g_units == 0) pass_held();
    return mgrs_commit(level);
}

int mgrs_event_wanted(int kind, int object_bt, int32_t object, int value_bt, int32_t value, const char* name) {
    (void)object_bt;
    (void)value_bt;
    (void)value;
    if (kind != MGRS_EV_ATTR_CREATED && kind != MGRS_EV_ATTR_DELETED && kind != MGRS_EV_ATTR_SET &&
        kind != MGRS_EV_ATTR_MTIME)
        return 1;
    if (g_reading) return 1;
    if (!g_list_read) {
        if (!dbcv_has_perm_entries()) return 1;
        if (!read_list(object)) return 1;
    }
    return name && mgrs_listed(g_list, name) ? 0 : 1;
}

int mgrs_queue_event(int kind, int object_bt, int32_t object, int value_bt, int32_t value, const char* name) {
    if (!mgrs_event_wanted(kind, object_bt, object, value_bt, value, name)) return 0;
    const mseam_event_args ev{kind, object_bt, object, value_bt, value, name};
    if (g_units > 0 && dbt_intransac()) hold_event(ev);
    else mseam_event(dbt_intransac() ? "Queue_event" : "Report_event", &ev);
    return 1;
}

void mgrs_hold_requests() {
    const int level = dbt_tx_level();
    if (level <= 0) return;
    if (g_hold_level == 0 || level < g_hold_level) g_hold_level = level;
}

int mgrs_requests_held() {
    end_hold();
    return g_hold_level != 0;
}

void mgrs_request_failed(uint64_t mark) {
    const int level = dbt_tx_level();
    if (level == 0) return;
    // The levels open when the request began stay (a transaction its client keeps open across its
    // calls), unless that transaction has ended meanwhile: then all that is open is the request's.
    const int keep = dbs_request_kept_level(mark);
    if (level <= keep) return;
    char line[200];
    if (keep == 0) {
        std::snprintf(line, sizeof line, "A request that failed left its transaction open (%d level%s): cancelled\n",
                      level, level == 1 ? "" : "s");
    } else {
        std::snprintf(line, sizeof line,
                      "A request that failed left %d level%s open inside the transaction its client keeps: "
                      "cancelled (the transaction can only be cancelled now)\n",
                      level - keep, level - keep == 1 ? "" : "s");
    }
    dbhook_log(2, line);
    mgrs_cancel(keep + 1);
}

void mgrs_uncache() {
    dbs_flush_caches();
    flush_model_caches();
}

namespace testhooks {
void mgrs_reset() {
    g_list_read = false;
    g_list.clear();
    g_reading = false;
    g_hold_level = 0;
    g_held.clear();
    g_units = 0;
}
}  // namespace testhooks

bool mgrs_listed(const std::string& list, const char* name) {
    const size_t n = std::strlen(name);
    if (n == 0) return false;
    for (size_t at = list.find(name); at != std::string::npos; at = list.find(name, at + 1)) {
        const bool start = at == 0 || std::isspace(static_cast<unsigned char>(list[at - 1]));
        const bool end = at + n == list.size() || std::isspace(static_cast<unsigned char>(list[at + n]));
        if (start && end) return true;
    }
    return false;
}
