// Status changes and relations of object versions.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbcv.h"
#include "db/dbre.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/cvm.h"
#include "model/mcall.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "cvm_rel";
constexpr int32_t kAccessWrite = 0x02;

#define REL_PUSH(...) mcall_push(kSource, __LINE__, __VA_ARGS__)

using Tran = mgrs_tran;

// A relation option of the source's model ("" when absent or not a string).
std::string model_option(int32_t from, const char* option) {
    const int32_t model = cvm_model(from);
    if (model <= 0) return "";
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return "";
    std::string out;
    dval v{};
    if (mcall_attr(model, option, mtx, &v) && !mcall_is_void(&v) && dval_raw_basetype(&v) == BT_STRING) {
        // The text belongs to the value held by mtx, so it is copied into out before mtx_destroy.
        // A void value, another type or a failed read leaves out empty, which mgrs_listed treats
        // as listing nothing.
        if (const char* t = mseam_text(&v)) out = t;
    }
    mtx_destroy(mtx);
    return out;
}

// The modify-time step of a relation change: both sides are touched unless the model's options
// (consulted only while the cache holds permanent entries) exempt one.
int touch_sides(int32_t from, int32_t to, const char* relationship) {
    const bool options = dbcv_has_perm_entries();
    const bool touch_from = !options || !mgrs_listed(model_option(from, "noupdate_source_relations"), relationship);
    const bool touch_to = !options || !mgrs_listed(model_option(from, "noupdate_destination_relations"), relationship);
    // A side that does not exist is skipped and does not fail the change; only a refused cvm_touch
    // does. With "uses" listed in noupdate_source_relations, a change of "uses" touches the target
    // alone.
    if (touch_from && cvm_exists(from) && !cvm_touch(from)) return 0;
    if (touch_to && cvm_exists(to) && !cvm_touch(to)) return 0;
    return 1;
}

// The options work the other way round from those of touch_sides: once the cache holds permanent
// entries, a side gets its event only when its list names the relationship. Without such entries
// both sides get one.
void relation_events(int32_t from, int32_t to, const char* relationship, bool created) {
    const bool options = dbcv_has_perm_entries();
    const bool source = !options || mgrs_listed(model_option(from, "send_relate_event_on_source"), relationship);
    const bool target = !options || mgrs_listed(model_option(from, "send_relate_event_on_target"), relationship);
    const bool successor = std::strcmp(relationship, "successor") == 0;
    // One side's event: the other end as a value for the successor, "<id>:<relationship>" for the rest.
    const auto side = [&](int32_t self, int32_t other, int succ_made, int succ_gone, int rel_made, int rel_gone) {
        if (successor) {
            mgrs_queue_event(created ? succ_made : succ_gone, BT_CV, self, BT_CV, other, nullptr);
        } else {
            // Relating 12 to 34 under "uses" sends "34:uses" to 12 and "12:uses" to 34.
            const std::string text = std::to_string(other) + ":" + relationship;
            mgrs_queue_event(created ? rel_made : rel_gone, BT_CV, self, BT_VOID, 0, text.c_str());
        }
    };
    if (source)
        side(from, to, MGRS_EV_SUCC_CREATED_FROM, MGRS_EV_SUCC_REMOVED_FROM, MGRS_EV_REL_CREATED_FROM,
             MGRS_EV_REL_REMOVED_FROM);
    if (target)
        side(to, from, MGRS_EV_SUCC_CREATED_TO, MGRS_EV_SUCC_REMOVED_TO, MGRS_EV_REL_CREATED_TO, MGRS_EV_REL_REMOVED_TO);
}

// The arguments of the relation rules, filled from the target.
struct RelationArgs {
    std::string values[4];
    const char* names[5] = {"relationship", "to_cvtype", "to_status", "to_cv_fullname", nullptr};
    // Points into this object's own values, so a copied RelationArgs would still refer to the
    // strings of the first one. The fifth entry stays null and ends the list, as in names.
    const char* ptrs[5] = {};
    RelationArgs(const char* relationship, int32_t to) {
        values[0] = relationship;
        const char* type = cvm_type_name(to);
        values[1] = type ? type : "";
        values[2] = acs_cv_status_name(to);
        const char* full = cvm_fullname(to);
        values[3] = full ? full : "";
        for (int i = 0; i < 4; ++i) ptrs[i] = values[i].c_str();
    }
};

// relate / unrelate with the object's method or the built-in store.
int change_relation(int32_t from, const char* relationship, int32_t to, bool create, bool with_modtime) {
    if (!relationship) relationship = "";
    if (from <= 0 || to <= 0) return 0;
    const char* rule = create ? "cv_relate" : "cv_unrelate";
    Tran t;
    if (!t.level) return 0;
    // Taken before the change, so the check and the audit see the same type, status and full name
    // of the target even if a method alters it.
    const RelationArgs args(relationship, to);
    acs_due due;
    if (!Acs_chk_secur(rule, from, args.names, args.ptrs, &due)) return t.fail();
    int ok;
    // Without with_modtime the object's own method is not looked up either, so the nomodtime
    // variants go straight to the built-in store. The rule check, the audit and the events still
    // apply to them.
    const ENTID method = with_modtime ? mcall_find(from, create ? "relate" : "unrelate") : ENTID_NULL;
    if (method == ENTID_BAD) return t.fail();
    if (method != ENTID_NULL) {
        ok = mcall_bool_method(method, create ? "relate" : "unrelate",
                               {mcall_cv(from), mcall_cv(to), mcall_text(relationship)});
    } else {
        ok = create ? cvm_store_relation(from, relationship, to) : cvm_store_unrelate(from, relationship, to);
    }
    if (ok && with_modtime) ok = touch_sides(from, to, relationship);
    // The audit comes first in the condition so that it also runs for a failed change and receives
    // its result in ok. Either a failed audit or a failed change then cancels the level.
    if (!acs_audit(rule, from, args.names, args.ptrs, ok, &due) || !ok) return t.fail();
    // Queued while the level is still open, so the events share its outcome: delivered by the
    // outermost commit, dropped by a cancel.
    relation_events(from, to, relationship, create);
    return t.commit();
}

// The relation is stored from predecessor to cv, the reverse of the parameter order, while the
// access check, the rule and the audit all concern cv. With checked false the two checks are
// skipped but the audit still runs.
int successor_change(int32_t cv, int32_t predecessor, bool create, bool checked) {
    if (cv <= 0 || predecessor <= 0) return 0;
    acs_due due;
    if (checked && (!Acs_chk_access(cv, kAccessWrite) || !Acs_chk_secur("cv_modify", cv, nullptr, nullptr, &due)))
        return 0;
    Tran t;
    if (!t.level) return 0;
    const int stored = create ? dbre_relate_successor(predecessor, cv) : dbre_unrelate_named(predecessor, cv);
    // The conditions stop at the first failure, so the audit is reached only after a successful
    // store and touch, which is why its result is a fixed 1.
    if (!stored || !touch_sides(predecessor, cv, "successor") ||
        !acs_audit("cv_modify", cv, nullptr, nullptr, 1, &due))
        return t.fail();
    relation_events(predecessor, cv, "successor", create);
    return t.commit();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status

int cvm_set_status(int32_t cv, const char* status) {
    if (cv <= 0 || !status) return 0;
    const char* names[] = {"new_status", nullptr};
    const char* values[] = {status, nullptr};
    acs_due due;
    if (!Acs_chk_secur("cv_set_status", cv, names, values, &due)) return 0;
    const int32_t current = acs_cv_state(cv);
    const int32_t wanted = Acs_status_to_int(status);
    // Setting the status it already has succeeds at once, with no transition check, trigger, touch
    // or event. Negative codes are excluded, so two states without a valid number do not pass as
    // equal.
    if (current >= 0 && current == wanted) return 1;
    if (!Acs_chk_tran(cv, status)) return 0;
    // Runs before the transaction is opened, so a refusal has nothing to cancel.
    if (!mcall_trigger(cv, "pre_set_status", {mcall_cv(cv), mcall_text(status)})) return 0;
    {
        // The block closes the transaction before post_set_status is looked up, so that trigger
        // runs after this level has been committed.
        Tran t;
        if (!t.level) return 0;
        const ENTID method = mcall_find(cv, "set_status");
        if (method == ENTID_BAD) return t.fail();
        const int ok = method != ENTID_NULL
                           ? mcall_bool_method(method, "set_status", {mcall_cv(cv), mcall_text(status)})
                           : cvm_set_status_builtin(cv, status);
        if (!ok || !cvm_touch(cv) || !acs_audit("cv_set_status", cv, names, values, 1, &due)) return t.fail();
        if (!t.commit()) return 0;
    }
    // The answer of post_set_status does not change the result.
    const ENTID post = mcall_find(cv, "post_set_status");
    if (post != ENTID_BAD && post != ENTID_NULL) {
        const MTXID mtx = mtx_open(kSource, __LINE__);
        if (mtx != MTXID_BAD) {
            dval r{};
            // Called through mcall_run and not mcall_bool_method, since an answer that is false or
            // not a boolean is acceptable here.
            mcall_run(post, "post_set_status", {mcall_cv(cv)}, mtx, &r);
            mtx_destroy(mtx);
        }
    }
    return 1;
}

int cvm_set_status_builtin(int32_t cv, const char* status) {
    if (cv <= 0 || !status) return 0;
    Tran t;
    if (!t.level) return 0;
    // Read before anything changes, because am_attr_change_status needs both the old and the new
    // status name.
    const std::string old = acs_cv_status_name(cv);
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return t.fail();
    const int changed = am_attr_change_status(cv, mtx, old.c_str(), status);
    mtx_destroy(mtx);
    // The state is set only after the attributes have changed; if either step fails, the level is
    // cancelled and no event is queued.
    if (!changed || !acs_set_state(cv, status)) return t.fail();
    mgrs_queue_event(MGRS_EV_STATUS, BT_CV, cv, BT_VOID, 0, nullptr);
    return t.commit();
}

// ---------------------------------------------------------------------------------------------
// Relations

int cvm_relate(int32_t from, const char* relationship, int32_t to) {
    return change_relation(from, relationship, to, true, true);
}

int cvm_unrelate(int32_t from, const char* relationship, int32_t to) {
    return change_relation(from, relationship, to, false, true);
}

int cvm_relate_nomodtime(int32_t from, const char* relationship, int32_t to) {
    return change_relation(from, relationship, to, true, false);
}

int cvm_unrelate_nomodtime(int32_t from, const char* relationship, int32_t to) {
    return change_relation(from, relationship, to, false, false);
}

// Only the store, in a level of its own: rule check, audit, touch and events are left to
// change_relation.
int cvm_store_relation(int32_t from, const char* relationship, int32_t to) {
    Tran t;
    if (!t.level || !dbre_relate_ensure(from, relationship ? relationship : "", to)) return t.fail();
    return t.commit();
}

int cvm_store_unrelate(int32_t from, const char* relationship, int32_t to) {
    Tran t;
    if (!t.level || !dbre_unrelate(from, relationship ? relationship : "", to)) return t.fail();
    return t.commit();
}

int cvm_relation_create_time(int32_t from, const char* relationship, int32_t to, dval* result) {
    int32_t time = 0;
    if (!dbre_relation_create_time(from, relationship ? relationship : "", to, &time)) return 0;
    dval_set(result, BT_TIME, INIT, MTXID_BAD, time);
    return 1;
}

// Checked under the same rule as creating the relation, but neither side is touched and no event
// is queued.
int cvm_set_relation_create_time(int32_t from, const char* relationship, int32_t to, int32_t time) {
    if (from <= 0 || to <= 0) return 0;
    const RelationArgs args(relationship ? relationship : "", to);
    if (!Acs_chk_secur("cv_relate", from, args.names, args.ptrs)) return 0;
    Tran t;
    if (!t.level || !dbre_set_relation_create_time(from, relationship ? relationship : "", to, time)) return t.fail();
    return t.commit();
}

int cvm_add_predecessor(int32_t cv, int32_t predecessor) { return successor_change(cv, predecessor, true, true); }

int cvm_delete_predecessor(int32_t cv, int32_t predecessor) { return successor_change(cv, predecessor, false, true); }

int cvm_add_successor_unchecked(int32_t cv, int32_t source) { return successor_change(cv, source, true, false); }

// Removes the relations found with cv as target, then those found with cv as source. One
// transaction spans both passes, so a single refused removal restores them all.
int cvm_query_relationships(int32_t cv) {
    if (cv <= 0) return 0;
    Tran t;
    if (!t.level) return 0;
    // Rows are copied first: each unrelate runs statements of its own.
    for (int side = 0; side < 2; ++side) {
        const MTXID mtx = mtx_open(kSource, __LINE__);
        if (mtx == MTXID_BAD) return t.fail();
        // The second query runs after the first pass has removed its rows, so a relation of cv to
        // itself is not met twice.
        char** rows = side == 0 ? dbre_query_relationships(0, cv, "", mtx) : dbre_query_relationships(cv, 0, "", mtx);
        std::vector<std::string> copy;
        for (char** r = rows; r && *r; ++r) copy.push_back(*r);
        mtx_destroy(mtx);
        // Null means the query failed, whereas a list without rows is a success with nothing to
        // remove. The check waits until mtx is destroyed.
        if (!rows) return t.fail();
        // Each row is three consecutive strings: source id, target id, relationship. Six strings
        // give i = 0 and 3; an incomplete group at the end is not read.
        for (size_t i = 0; i + 2 < copy.size(); i += 3) {
            const int32_t from = std::atoi(copy[i].c_str());
            const int32_t to = std::atoi(copy[i + 1].c_str());
            if (!cvm_unrelate(from, copy[i + 2].c_str(), to)) return t.fail();
        }
    }
    return t.commit();
}
