// Binding sites of projects: creating and changing sites, binding and rebinding children,
// replacing a member with everything beneath it, and removing bindings nothing reaches any more.
#include "model/bsm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbat.h"
#include "db/dbbs.h"
#include "db/dbbs_bind.h"
#include "db/dbcv.h"
#include "db/dbcv_asm.h"
#include "db/dbcvq.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/cvm.h"
#include "model/mcall.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"

namespace {

constexpr const char* kSource = "bsm";
constexpr int32_t kAccessRead = 0x01, kAccessWrite = 0x02, kAccessBind = 0x04;

#define BSM_PUSH(...) mcall_push(kSource, __LINE__, __VA_ARGS__)

// The trigger cache: the binding-site type asked last and its binding methods.
struct TriggerCache {
    int32_t type = 0;
    ENTID bind = ENTID_BAD;
    ENTID pre_rebind = ENTID_BAD;
    ENTID rebind = ENTID_BAD;
    ENTID post_rebind = ENTID_BAD;
};
TriggerCache g_triggers;

// Set while the orphan clean-up runs: the unbinds it makes skip their own clean-up.
bool g_cleaning = false;

// The native monitors of rebind jobs, registered once per installed scheduler.
int g_sched_generation = -1;
int32_t g_monitor_continue = 0;
int32_t g_monitor_finish = 0;

struct Mtx : mtx_scoped {
    Mtx() : mtx_scoped(kSource, __LINE__) {}
};

using Tran = mgrs_tran;

// The audit of an operation, when its own check left one due.
int audit(const char* op, int32_t cv, acs_due* due) { return acs_audit(op, cv, nullptr, nullptr, 1, due); }

// Whether the object version belongs to the built-in model (subsystem "TV"); -1 on a failure.
int builtin_model(int32_t cv) {
    const cv_info* r = dbcv_lookup(cv, 1);
    if (!r) return -1;
    return std::strcmp(r->subsystem, "TV") == 0;
}

// Refreshes the trigger cache for the site's type; the type, or 0 / -1 (failure reported).
int32_t site_type(int32_t site) {
    const int32_t type = site > 0 ? dbbs_type(site) : 0;
    if (type <= 0) {
        if (type == 0) BSM_PUSH(7801, {"the binding site has no type"});
        return type == 0 ? -1 : type;
    }
    if (g_triggers.type != type) {
        TriggerCache c;
        c.type = type;
        c.bind = mcall_find(type, "bind");
        c.pre_rebind = mcall_find(type, "pre_rebind");
        c.rebind = mcall_find(type, "rebind");
        c.post_rebind = mcall_find(type, "post_rebind");
        if (c.bind == ENTID_BAD || c.pre_rebind == ENTID_BAD || c.rebind == ENTID_BAD || c.post_rebind == ENTID_BAD)
            return -1;
        g_triggers = c;
    }
    return type;
}

std::string change_text(std::initializer_list<int32_t> ids) {
    std::string t;
    for (int32_t id : ids) {
        if (!t.empty()) t += ':';
        t += std::to_string(id);
    }
    return t;
}

int bindings_event(int32_t project, const std::string& text) {
    mgrs_queue_event(MGRS_EV_BINDINGS, BT_CV, project, BT_VOID, 0, text.c_str());
    return 1;
}

// Event 38 for every project in which the owner is used: "<owner>+<site>" or "<owner>-<site>".
int project_site_events(int32_t owner, int32_t site, char sign) {
    Mtx m;
    if (m.id == MTXID_BAD) return 0;
    const int32_t* projects = dbcv_used_in_asms(owner, m.id);
    if (!projects) return 0;
    const std::string text = std::to_string(owner) + sign + std::to_string(site);
    for (const int32_t* p = projects; *p; ++p) mgrs_queue_event(MGRS_EV_PROJECT_SITE, BT_CV, *p, BT_VOID, 0, text.c_str());
    return 1;
}

// The checks of binding and rebinding: a project outside the built-in model, a site owned by the
// project or one of its members (when a child is given), write access and "cv_modify" on it.
int bind_checks(int32_t site, int32_t project, int32_t child) {
    if (project <= 0 || !cvm_is_asm(project)) {
        BSM_PUSH(7804);
        return 0;
    }
    const int in_model = builtin_model(project);
    if (in_model != 0) {
        if (in_model > 0) BSM_PUSH(7807);
        return 0;
    }
    if (child != 0) {
        const int32_t owner = dbbs_owner(site);
        if (owner <= 0) {
            if (owner == 0) BSM_PUSH(7801, {"the binding site does not exist"});
            return 0;
        }
        const int member = owner == project ? 1 : dbcv_is_member(project, owner);
        if (member < 0) return 0;  // the failed read is the reason
        if (!member) {
            // A silent refusal would leave the caller without a reason.
            BSM_PUSH(7801, {"the owner of the binding site is not a member of the project"});
            return 0;
        }
    }
    return Acs_chk_access(project, kAccessWrite) && Acs_chk_secur("cv_modify", project, nullptr, nullptr);
}

int orphan_cleanup(int32_t site, int32_t project, const bsm_binding* given);

// The unbind of the built-in bind.
int unbind(int32_t site, int32_t project) {
    const int32_t owner = dbbs_owner(site);
    if (owner < 0) return 0;
    bool several = false;
    if (!g_cleaning) {
        const int32_t child = dbbs_binding(site, project);
        if (child < 0) {
            // A site that holds more than one binding (a repository made before the unique index of
            // project and site) cannot be read, and would stay so: the unbind removes every binding
            // there, then whatever no longer hangs from the project.
            const int32_t rows = dbbs_bind_rows(site, project);
            if (rows < 2) return 0;
            estack_pop();  // the failed read, which this answers
            several = true;
        }
        if (child == 0) return 1;
        if (!several && !cvm_is_asm(child)) {
            Mtx m;
            if (m.id == MTXID_BAD) return 0;
            const int32_t* sites = dbcv_bound_bsites(project, child, m.id);
            const int32_t* below = dbcv_children(project, child, m.id);
            if (!sites || !below) return 0;
            // Bound only here and holding children: what hangs beneath goes first.
            if (sites[0] && !sites[1] && below[0] && !bsm_update_bindings(site, project, nullptr)) return 0;
        }
    }
    Tran t;
    if (!t.level) return 0;
    if (!dbbs_unbind(site, project)) return t.fail();
    bindings_event(project, change_text({site, 0, 0, owner}));
    if (several && !orphan_cleanup(0, project, nullptr)) return t.fail();
    return t.commit();
}

// The binding step: the type's "bind" method or the built-in bind.
int bind_step(int32_t site, int32_t project, int32_t child) {
    if (site_type(site) < 0) return 0;
    if (g_triggers.bind != ENTID_NULL)
        return mcall_bool_method(g_triggers.bind, "bind", {mcall_bsite(site), mcall_cv(project), mcall_cv(child)});
    return bsm_unbind_orphans(site, project, child);
}

// ---- the orphan clean-up ------------------------------------------------------------------------

int orphan_cleanup(int32_t site, int32_t project, const bsm_binding* given) {
    std::vector<bsm_binding> list;
    if (given) {
        for (const bsm_binding* b = given; b->parent != 0; ++b) list.push_back(*b);
    } else {
        const dbbs_entry* all = dbbs_bindings(project, 0);
        if (!all) return 0;
        for (const dbbs_entry* e = all; e->parent != 0; ++e)
            list.push_back(bsm_binding{e->parent, e->child, e->site, e->create_time});
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const bsm_binding& a, const bsm_binding& b) { return a.parent < b.parent; });
    const size_t n = list.size();
    std::vector<char> reached(n, 0), cut(n, 0);
    if (site != 0)
        for (size_t i = 0; i < n; ++i)
            if (list[i].site == site) cut[i] = 1;

    // Depth first from the project, each parent's records found by a sorted search.
    std::vector<int32_t> stack{project};
    while (!stack.empty()) {
        const int32_t parent = stack.back();
        stack.pop_back();
        auto lo = std::lower_bound(list.begin(), list.end(), parent,
                                   [](const bsm_binding& b, int32_t p) { return b.parent < p; });
        for (auto it = lo; it != list.end() && it->parent == parent; ++it) {
            const size_t i = static_cast<size_t>(it - list.begin());
            if (reached[i] || cut[i]) continue;
            reached[i] = 1;
            if (it->child) stack.push_back(it->child);
        }
    }

    const bool saved = g_cleaning;
    g_cleaning = true;
    int ok = 1;
    bool first = true;
    for (size_t i = 0; i < n && ok; ++i) {
        // The cut record is the caller's to unbind.
        if (reached[i] || cut[i] || list[i].child == 0) continue;
        if (!bind_step(list[i].site, project, 0)) {
            if (first && site != 0) {
                ok = 0;
                break;
            }
            Tran t;
            ok = t.level && dbbs_unbind(list[i].site, project) && t.commit();
        }
        first = false;
    }
    g_cleaning = saved;
    return ok;
}

// ---- rebind jobs ----------------------------------------------------------------------------

struct RebindData {
    int32_t site, project, child, job;
    acs_due due;  // what the check of the bind left due, audited at the end
};

const mseam_scheduler_ops* scheduler() {
    const mseam_scheduler_ops* ops = mseam_scheduler();
    if (!ops) {
        BSM_PUSH(7801, {"no scheduler for rebind jobs"});
        return nullptr;
    }
    return ops;
}

void monitor_continue(int32_t job, dval* result, const unsigned char* data, int length);
void monitor_finish(int32_t job, dval* result, const unsigned char* data, int length);

bool monitors() {
    const mseam_scheduler_ops* ops = scheduler();
    if (!ops) return false;
    if (g_sched_generation != mseam_scheduler_generation()) {
        g_monitor_continue = ops->register_monitor(monitor_continue);
        g_monitor_finish = ops->register_monitor(monitor_finish);
        g_sched_generation = mseam_scheduler_generation();
    }
    return g_monitor_continue > 0 && g_monitor_finish > 0;
}

void set_job_result(int32_t job, int value) {
    dval r{};
    dval_set(&r, BT_BOOLEAN, INIT, MTXID_BAD, value ? 1 : 0);
    if (const mseam_scheduler_ops* ops = scheduler()) ops->set_result(job, &r);
}

bool true_result(const dval* r) {
    return r && dval_has_init(r) && dval_raw_basetype(r) == BT_BOOLEAN && dval_get_ival(r) != 0;
}

// The integer a rebind trigger answers: 1 and *job, or 0 (7800 naming the method).
int job_method(ENTID attr, const char* name, const RebindData& d, int32_t* job) {
    Mtx m;
    if (m.id == MTXID_BAD) return 0;
    dval r{};
    if (!mcall_run(attr, name, {mcall_bsite(d.site), mcall_cv(d.project), mcall_cv(d.child)}, m.id, &r)) return 0;
    if (!dval_has_init(&r) || dval_raw_basetype(&r) != BT_INTEGER) {
        BSM_PUSH(7800, {name});
        return 0;
    }
    *job = dval_get_ival(&r);
    return 1;
}

// The last step of a rebind: touch, audit, the job's result.
void rebind_finish(const RebindData& d, int ok) {
    acs_due due = d.due;
    if (ok) ok = cvm_touch(d.project) && audit("bsite_bind", d.project, &due);
    set_job_result(d.job, ok);
}

// After pre_rebind's job (or at once): the rebind itself, then post_rebind.
void rebind_continue(const RebindData& d, int go_on) {
    if (!go_on || site_type(d.site) < 0) return rebind_finish(d, 0);
    int ok;
    if (g_triggers.rebind != ENTID_NULL)
        ok = mcall_bool_method(g_triggers.rebind, "rebind",
                               {mcall_bsite(d.site), mcall_cv(d.project), mcall_cv(d.child)});
    else
        ok = bsm_update_project(d.site, d.project, d.child);
    if (!ok) return rebind_finish(d, 0);
    if (site_type(d.site) < 0) return rebind_finish(d, 0);
    if (g_triggers.post_rebind == ENTID_NULL) return rebind_finish(d, 1);
    int32_t wait = 0;
    if (!job_method(g_triggers.post_rebind, "post_rebind", d, &wait) || wait == 0) return rebind_finish(d, 0);
    const mseam_scheduler_ops* ops = scheduler();
    if (!ops || !monitors() || !ops->set_monitor(wait, g_monitor_finish, &d, sizeof d)) rebind_finish(d, 0);
}

bool monitor_data(const unsigned char* data, int length, RebindData* d) {
    if (length != static_cast<int>(sizeof *d)) return false;
    std::memcpy(d, data, sizeof *d);
    return true;
}

void monitor_continue(int32_t, dval* result, const unsigned char* data, int length) {
    RebindData d;
    if (monitor_data(data, length, &d)) rebind_continue(d, true_result(result));
}

void monitor_finish(int32_t, dval* result, const unsigned char* data, int length) {
    RebindData d;
    if (monitor_data(data, length, &d)) rebind_finish(d, true_result(result));
}

// Splits a descriptor at its first three "/" into four parts.
std::vector<std::string> descriptor_parts(const char* text) {
    std::vector<std::string> parts;
    std::string t = text ? text : "";
    for (int i = 0; i < 3; ++i) {
        const size_t cut = t.find('/');
        if (cut == std::string::npos) {
            parts.push_back(t);
            t.clear();
            while (parts.size() < 4) parts.push_back("");
            return parts;
        }
        parts.push_back(t.substr(0, cut));
        t = t.substr(cut + 1);
    }
    parts.push_back(t);
    return parts;
}

// A descriptor as the database keeps it: three fields (fields after the third are the database's to
// drop). One of fewer fields ("x/y", "x", "") gets the missing ones empty: its parts stay the same.
std::string stored_descriptor(const char* text) {
    std::string d = text ? text : "";
    const size_t slashes = static_cast<size_t>(std::count(d.begin(), d.end(), '/'));
    if (slashes < 2) d.append(2 - slashes, '/');
    return d;
}

// Whether two descriptors name the same parts (a text and its three-field form do).
bool same_descriptor(const char* a, const char* b) { return descriptor_parts(a) == descriptor_parts(b); }

// A result of a site method that must be an array of the element type (7800 otherwise).
int site_array_method(MTXID mtx, int32_t site, const char* method, int elem_bt, dval* result, bool* done) {
    *done = false;
    const int32_t type = site_type(site);
    if (type < 0) return 0;
    const ENTID attr = mcall_find(type, method);
    if (attr == ENTID_BAD) return 0;
    if (attr == ENTID_NULL) return 1;
    *done = true;
    if (!mcall_run(attr, method, {mcall_bsite(site)}, mtx, result)) return 0;
    if (!dval_has_init(result) || dval_raw_basetype(result) != BT_ARRAY || dary_elem_type(result) != elem_bt) {
        BSM_PUSH(7800, {method});
        return 0;
    }
    return 1;
}

// The owner of a site that operations on sites change: checks write access and the rule, whose
// audit goes into *due.
int32_t site_owner_checked(int32_t site, const char* rule, acs_due* due) {
    const int32_t owner = site > 0 ? dbbs_owner(site) : 0;
    if (owner <= 0) {
        if (owner == 0) BSM_PUSH(7801, {"the binding site does not exist"});
        return 0;
    }
    if (!Acs_chk_access(owner, kAccessWrite) || !Acs_chk_secur(rule, owner, nullptr, nullptr, due)) return 0;
    return owner;
}

int32_t create_site(const char* tag, int32_t owner, int32_t type, const char* descriptor, int32_t next, bool quick) {
    if (owner <= 0 || type <= 0) {
        BSM_PUSH(7801, {"a binding site needs an owner and a type"});
        return 0;
    }
    Tran t;
    if (!t.level) return -1;
    acs_due due;
    if (!Acs_chk_access(owner, kAccessWrite) || !Acs_chk_secur("bsite_create", owner, nullptr, nullptr, &due))
        return t.fail();
    // A project owns one site: a count that cannot be read refuses, as a site found does.
    const estack_entry* top = estack_top();
    const cv_info* record = dbcv_lookup(owner, 1);
    if (!record) {
        if (estack_top() != top) return t.fail() - 1;  // the failed read is the reason
        BSM_PUSH(7801, {"the owner of the binding site does not exist"});
        return t.fail();
    }
    if (record->is_asm) {
        const int32_t sites = dbcv_bsite_cnt(owner);
        if (sites < 0) return t.fail() - 1;
        if (sites > 0) {
            BSM_PUSH(7805);
            return t.fail();
        }
    }
    if (next > 0) {
        const int32_t next_owner = dbbs_owner(next);
        if (next_owner < 0) return t.fail() - 1;
        if (next_owner != owner) {
            BSM_PUSH(7802);
            return t.fail();
        }
    }
    const char* d = descriptor ? descriptor : "";
    int32_t id;
    if (quick) {
        id = dbbs_qcreate(owner, type, tag ? tag : "", next > 0 ? next : 0, d, 1);
        if (id <= 0) return t.fail() - 1;
        // The type decides about the descriptor only when it has a method for it.
        const ENTID setter = mcall_find(type, "set_descriptor");
        if (setter == ENTID_BAD) return t.fail();
        if (setter != ENTID_NULL && !bsm_set_descriptor(id, d)) return t.fail();
    } else {
        id = dbbs_create(owner, type, tag ? tag : "", next > 0 ? next : 0);
        if (id <= 0) return t.fail() - 1;
        if (*d && !bsm_set_descriptor(id, d)) return t.fail();
        if (!cvm_touch(owner)) return t.fail();
    }
    project_site_events(owner, id, '+');
    mgrs_queue_event(MGRS_EV_BSITE_CREATED, BT_CV, owner, BT_BSITE, id, nullptr);
    if (!audit("bsite_create", owner, &due)) return t.fail();
    return t.commit() ? id : 0;
}

// A time getter's cell.
int time_cell(int32_t time, dval* result) {
    dval_set(result, BT_TIME, INIT, MTXID_BAD, time);
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Binding

int bsm_bind(int32_t site, int32_t project, int32_t child) {
    if (site <= 0) {
        BSM_PUSH(7801, {"no binding site given"});
        return 0;
    }
    if (!bind_checks(site, project, child)) return 0;
    acs_due due;
    if (child != 0) {
        const int32_t owner = dbbs_owner(site);
        if (owner <= 0 || !Acs_chk_access(owner, kAccessRead) || !Acs_chk_access(child, kAccessBind) ||
            !Acs_chk_secur("bsite_bind", project, nullptr, nullptr, &due))
            return 0;
        const int32_t bound = dbbs_binding(site, project);
        if (bound < 0) return 0;
        // Already bound: nothing to write, nothing to tell.
        if (bound == child) return 1;
    }
    Tran t;
    if (!t.level) return 0;
    if (!bind_step(site, project, child)) return t.fail();
    if (!cvm_touch(project) || !audit("bsite_bind", project, &due)) return t.fail();
    return t.commit();
}

int bsm_unbind_orphans(int32_t site, int32_t project, int32_t child) {
    if (child == 0) return unbind(site, project);
    const int32_t owner = dbbs_owner(site);
    if (owner <= 0) return 0;
    if (owner == project && cvm_is_asm(child)) {
        BSM_PUSH(7803);
        return 0;
    }
    const int32_t bound = dbbs_binding(site, project);
    if (bound < 0) return 0;
    if (bound != 0) return bsm_update_project(site, project, child);
    Tran t;
    if (!t.level) return 0;
    if (!dbbs_bind(site, project, owner, child)) return t.fail();
    bindings_event(project, change_text({site, child, 0, owner}));
    return t.commit();
}

int bsm_update_bindings(int32_t site, int32_t project, const bsm_binding* bindings) {
    return orphan_cleanup(site, project, bindings);
}

int bsm_update_project(int32_t site, int32_t project, int32_t child) {
    if (site <= 0 || project <= 0) {
        BSM_PUSH(7801, {"no binding site or project given"});
        return 0;
    }
    if (child == 0) return unbind(site, project);
    const int32_t old = dbbs_binding(site, project);
    if (old < 0) return 0;
    if (old == child) return 1;
    if (old == 0) return bsm_unbind_orphans(site, project, child);
    const int32_t owner = dbbs_owner(site);
    if (owner <= 0) return 0;
    if (owner == project && cvm_is_asm(child)) {
        BSM_PUSH(7803);
        return 0;
    }

    Mtx m;
    if (m.id == MTXID_BAD) return 0;
    Tran t;
    if (!t.level) return 0;

    // Pair the sites of the old child with those of the new one, one to one: of the same type and
    // descriptor, the one with the same tag first; each site of the new child is taken once, so
    // that sites which share a descriptor (or have none) each keep their member.
    const bs_summary* old_sites = dbbs_bsites(m.id, old);
    const bs_summary* new_sites = dbbs_bsites(m.id, child);
    if (!old_sites || !new_sites) return t.fail();
    struct SiteOf {
        int32_t id, type;
        std::string info, tag;
    };
    auto sites_of = [](const bs_summary* list) {
        std::vector<SiteOf> out;
        for (const bs_summary* b = list; b->id; ++b) {
            const char* tag = dbbs_tag(b->id);
            out.push_back(SiteOf{b->id, b->type, b->info, tag ? tag : ""});
        }
        return out;
    };
    const std::vector<SiteOf> olds = sites_of(old_sites), news = sites_of(new_sites);
    std::vector<int32_t> partners(olds.size(), 0);
    std::vector<char> taken_new(news.size(), 0);
    for (const bool by_tag : {true, false}) {
        for (size_t i = 0; i < olds.size(); ++i) {
            if (partners[i]) continue;
            for (size_t j = 0; j < news.size(); ++j) {
                if (taken_new[j] || news[j].type != olds[i].type ||
                    !same_descriptor(news[j].info.c_str(), olds[i].info.c_str()) || (by_tag && news[j].tag != olds[i].tag))
                    continue;
                partners[i] = news[j].id;
                taken_new[j] = 1;
                break;
            }
        }
    }
    std::vector<std::pair<int32_t, int32_t>> pairs;  // old site -> partner (0 none)
    std::vector<int32_t> partnered;
    for (size_t i = 0; i < olds.size(); ++i) {
        pairs.emplace_back(olds[i].id, partners[i]);
        if (partners[i]) partnered.push_back(partners[i]);
    }
    auto partner_of = [&](int32_t s) {
        for (const auto& p : pairs)
            if (p.first == s) return p.second;
        return int32_t{0};
    };

    const dbbs_entry* below = dbbs_fetch_cv_bindings(m.id, project, old);
    if (!below) return t.fail();
    std::vector<dbbs_entry> direct;
    for (const dbbs_entry* e = below; e->parent != 0; ++e)
        if (e->parent == old) direct.push_back(*e);

    std::string text = change_text({site, child, old, owner});
    auto group = [&text](int32_t a, int32_t b, int32_t c) { text += ":" + change_text({a, b, c}); };

    // Children whose site has no free partner are unbound through rebind jobs; the clean-up of
    // each unbind waits for the end of this replacement.
    std::vector<int32_t> jobs;
    std::vector<char> handled(direct.size(), 0);
    {
        // Set until every job has ended: a scheduler may run the unbinds while we wait.
        struct Cleaning {
            bool saved = g_cleaning;
            Cleaning() { g_cleaning = true; }
            ~Cleaning() { g_cleaning = saved; }
        } cleaning;
        bool started = true;
        for (size_t i = 0; i < direct.size() && started; ++i) {
            const int32_t partner = partner_of(direct[i].site);
            const int32_t at_partner = partner ? dbbs_binding(partner, project) : 0;
            if (at_partner < 0) {
                started = false;
                break;
            }
            if (partner != 0 && at_partner == 0) continue;
            const int32_t job = bsm_rebind(direct[i].site, project, 0);
            if (job == 0) {
                started = false;
                break;
            }
            jobs.push_back(job);
            handled[i] = 1;
            group(direct[i].site, partner, at_partner);
        }
        if (!started) return t.fail();
        if (!jobs.empty()) {
            // The wait turns the event loop while this transaction is open: requests that arrive
            // meanwhile are held until it has ended, so that none is served inside it.
            const mseam_scheduler_ops* ops = scheduler();
            if (!ops) return t.fail();
            mgrs_hold_requests();
            std::vector<int32_t> list = jobs;
            list.push_back(0);
            std::vector<dval> results(jobs.size());
            if (!ops->wait_all(list.data(), results.data())) return t.fail();
            for (const dval& r : results)
                if (!true_result(&r)) return t.fail();
        }
    }

    // Move the remaining children under the new child at their partners.
    for (size_t i = 0; i < direct.size(); ++i) {
        if (handled[i]) continue;
        const int32_t partner = partner_of(direct[i].site);
        if (!partner) continue;
        if (!dbbs_update_binding_parent(project, direct[i].site, child, partner, direct[i].create_time))
            return t.fail();
        handled[i] = 1;
        group(direct[i].site, partner, direct[i].child);
    }
    // Sites of the old child that held nothing, and sites of the new child without a partner.
    for (const auto& p : pairs) {
        bool used = false;
        for (const dbbs_entry& e : direct) used = used || e.site == p.first;
        if (used) continue;
        const int32_t at = p.second ? dbbs_binding(p.second, project) : 0;
        group(p.first, p.second, at > 0 ? at : 0);
    }
    for (const SiteOf& n : news) {
        if (std::find(partnered.begin(), partnered.end(), n.id) != partnered.end()) continue;
        const int32_t at = dbbs_binding(n.id, project);
        group(0, n.id, at > 0 ? at : 0);
    }
    // Every member bound beneath the old child has been moved or unbound by now; one that is still
    // there (an unbind that answered true and left it) would stay outside the project's tree.
    const dbbs_entry* left = dbbs_fetch_cv_bindings(m.id, project, old);
    if (!left) return t.fail();
    for (const dbbs_entry* e = left; e->parent != 0; ++e) {
        if (e->parent != old || e->child <= 0) continue;
        // Full names live in one buffer of the database layer: each is copied at once.
        const char* n = cvm_fullname(e->child);
        const std::string member = n ? n : std::to_string(e->child);
        n = cvm_fullname(old);
        const std::string was = n ? n : std::to_string(old);
        const std::string why = "replacing " + was + " would leave " + member +
                                " bound beneath it: it was neither moved nor unbound";
        BSM_PUSH(7801, {why.c_str()});
        return t.fail();
    }
    bindings_event(project, text);

    // The new child takes the old one's place wherever the project binds it.
    const dbbs_entry* all = dbbs_bindings(project, 0);
    if (!all) return t.fail();
    std::vector<dbbs_entry> places;
    for (const dbbs_entry* e = all; e->parent != 0; ++e)
        if (e->child == old) places.push_back(*e);
    for (const dbbs_entry& e : places) {
        if (!dbbs_update_binding_child(project, e.site, child)) return t.fail();
        if (e.site != site) bindings_event(project, change_text({e.site, child, old, e.parent}));
    }
    if (!t.commit()) return 0;
    if (!jobs.empty() && !orphan_cleanup(0, project, nullptr)) BSM_PUSH(7806);
    return 1;
}

int32_t bsm_rebind(int32_t site, int32_t project, int32_t child) {
    if (site <= 0) {
        BSM_PUSH(7801, {"no binding site given"});
        return 0;
    }
    if (!bind_checks(site, project, child)) return 0;
    const mseam_scheduler_ops* ops = scheduler();
    if (!ops || !monitors()) return 0;
    RebindData d{site, project, child, 0, acs_due{}};
    if (child != 0) {
        const int32_t owner = dbbs_owner(site);
        if (owner <= 0 || !Acs_chk_access(child, kAccessBind) ||
            !Acs_chk_secur("bsite_bind", owner, nullptr, nullptr, &d.due))
            return 0;
        const int32_t bound = dbbs_binding(site, project);
        if (bound < 0) return 0;
        if (bound == child) {
            d.job = ops->create_pseudo_job();
            if (d.job) set_job_result(d.job, 1);
            return d.job;
        }
    }
    if (site_type(site) < 0) return 0;
    if (g_triggers.pre_rebind == ENTID_NULL) {
        d.job = ops->create_pseudo_job();
        if (d.job) rebind_continue(d, 1);
        return d.job;
    }
    int32_t wait = 0;
    if (!job_method(g_triggers.pre_rebind, "pre_rebind", d, &wait)) return 0;
    d.job = ops->create_pseudo_job();
    if (!d.job) return 0;
    if (wait == 0 || !ops->set_monitor(wait, g_monitor_continue, &d, sizeof d)) rebind_finish(d, 0);
    return d.job;
}

int bsm_rebind_value(int32_t site, int32_t project, int32_t child) {
    const int32_t job = bsm_rebind(site, project, child);
    if (job == 0) return 0;
    const mseam_scheduler_ops* ops = scheduler();
    dval r{};
    // Inside a caller's transaction, nothing is served inside it while the job is waited for.
    mgrs_hold_requests();
    if (!ops || !ops->wait_job(job, &r)) return 0;
    return true_result(&r) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Candidates and labels

int bsm_candidates(MTXID mtx, int32_t site, dval* result) {
    bool done = false;
    if (site != 0) {
        if (!site_array_method(mtx, site, "candidates", BT_CV, result, &done)) return 0;
        if (done) return 1;
    }
    return bsm_candidate_query(mtx, site, result);
}

int bsm_candidate_query(MTXID mtx, int32_t site, dval* result) {
    static const int32_t kNone[] = {0};
    if (site == 0) return dval_make_array(mtx, kNone, BT_CV, result);
    const char* d = dbbs_descriptor(site);
    std::vector<std::string> parts = descriptor_parts(d);
    for (std::string& p : parts)
        if (p.empty()) p = "*";
    Mtx m;
    if (m.id == MTXID_BAD) return 0;
    const int32_t* ids = dbcv_query_where(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), parts[3].c_str(), m.id);
    if (!ids) return 0;
    return dval_make_array(mtx, ids, BT_CV, result);
}

int bsm_labels(MTXID mtx, int32_t site, dval* result) {
    if (site == 0) return dval_make_string_array(mtx, nullptr, result);
    bool done = false;
    if (!site_array_method(mtx, site, "labels", BT_STRING, result, &done)) return 0;
    if (done) return 1;
    const std::vector<std::string> parts = descriptor_parts(dbbs_descriptor(site));
    const char* texts[5] = {parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), parts[3].c_str(), nullptr};
    return dval_make_string_array(mtx, texts, result);
}

// ---------------------------------------------------------------------------------------------
// Sites

int32_t bsm_create(const char* tag, int32_t owner, int32_t type, const char* descriptor, int32_t next) {
    return create_site(tag, owner, type, descriptor, next, false);
}

int32_t bsm_qcreate(const char* tag, int32_t owner, int32_t type, const char* descriptor, int32_t next) {
    return create_site(tag, owner, type, descriptor, next, true);
}

int bsm_delete(int32_t site) {
    const int32_t owner = site > 0 ? dbbs_owner(site) : 0;
    if (owner <= 0) {
        if (owner == 0) BSM_PUSH(7801, {"the binding site does not exist"});
        return 0;
    }
    const int in_model = builtin_model(owner);
    if (in_model != 0) {
        if (in_model > 0) BSM_PUSH(7807);
        return 0;
    }
    acs_due due;
    if (!Acs_chk_access(owner, kAccessWrite) || !Acs_chk_secur("bsite_delete", owner, nullptr, nullptr, &due))
        return 0;
    Mtx m;
    if (m.id == MTXID_BAD) return 0;
    // Unbinding inside the delete's transaction: a later failure leaves the site bound as it was.
    Tran t;
    if (!t.level) return 0;
    const int32_t* projects = dbbs_bound_in(site, m.id);
    if (!projects) return t.fail();
    std::vector<int32_t> list;
    for (const int32_t* p = projects; *p; ++p) list.push_back(*p);
    for (int32_t p : list)
        if (!bsm_bind(site, p, 0)) return t.fail();
    if (!dbbs_delete(site) || !cvm_touch(owner) || !audit("bsite_delete", owner, &due)) return t.fail();
    project_site_events(owner, site, '-');
    mgrs_queue_event(MGRS_EV_BSITE_DELETED, BT_CV, owner, BT_BSITE, site, nullptr);
    return t.commit();
}

int bsm_move(int32_t site, int32_t next) {
    Tran t;
    if (!t.level) return 0;
    acs_due due;
    const int32_t owner = site_owner_checked(site, "bsite_modify", &due);
    if (!owner) return t.fail();
    if (next > 0) {
        const int32_t next_owner = dbbs_owner(next);
        if (next_owner < 0) return t.fail();
        if (next_owner != owner) {
            BSM_PUSH(7802);
            return t.fail();
        }
    }
    if (next != site && !dbbs_reorder(site, next > 0 ? next : 0)) return t.fail();
    if (!cvm_touch(owner) || !audit("bsite_modify", owner, &due)) return t.fail();
    mgrs_queue_event(MGRS_EV_BSITE_ORDER, BT_CV, owner, BT_BSITE, site, nullptr);
    return t.commit();
}

int bsm_set_tag(int32_t site, const char* tag) {
    Tran t;
    if (!t.level) return 0;
    acs_due due;
    const int32_t owner = site_owner_checked(site, "bsite_modify", &due);
    if (!owner || !dbbs_set_tag(site, tag ? tag : "") || !cvm_touch(owner) || !audit("bsite_modify", owner, &due))
        return t.fail();
    mgrs_queue_event(MGRS_EV_BSITE_TAG, BT_CV, owner, BT_BSITE, site, nullptr);
    return t.commit();
}

int bsm_set_ui_info(int32_t site, const dval* value) {
    Tran t;
    if (!t.level) return 0;
    const int32_t owner = site > 0 ? dbbs_owner(site) : 0;
    if (owner <= 0) {
        if (owner == 0) BSM_PUSH(7801, {"the binding site does not exist"});
        return t.fail();
    }
    acs_due due;
    if (!Acs_chk_secur("bsite_modify", owner, nullptr, nullptr, &due)) return t.fail();
    Mtx m;
    if (m.id == MTXID_BAD) return t.fail();
    dstr* text = value ? dval_serialize(m.id, nullptr, value) : nullptr;
    if (value && !text) return t.fail();
    if (!dbbs_set_ui_info(site, text ? dstr_text(text) : "") || !audit("bsite_modify", owner, &due))
        return t.fail();
    mgrs_queue_event(MGRS_EV_BSITE_UI_INFO, BT_CV, owner, BT_BSITE, site, nullptr);
    return t.commit();
}

namespace {

// The descriptor change, with the type's "set_descriptor" method asked or not.
int set_descriptor(int32_t site, const char* descriptor, bool ask_type) {
    Tran t;
    if (!t.level) return 0;
    acs_due due;
    const int32_t owner = site_owner_checked(site, "bsite_modify", &due);
    if (!owner) return t.fail();
    const char* given = descriptor ? descriptor : "";
    // The type's "set_descriptor" method decides whether the descriptor may be set; the checks
    // above, the store, the touch, the audit and the event are the same with it or without.
    const int32_t type = site_type(site);
    if (type < 0) return t.fail();
    const ENTID setter = ask_type ? mcall_find(type, "set_descriptor") : ENTID_NULL;
    if (setter == ENTID_BAD) return t.fail();
    const estack_entry* top = estack_top();
    if (setter != ENTID_NULL && !mcall_bool_method(setter, "set_descriptor", {mcall_bsite(site), mcall_text(given)})) {
        // A plain false says nothing itself.
        if (estack_top() == top) {
            const std::string why = std::string("the binding site's type refused the descriptor '") + given + "'";
            BSM_PUSH(7801, {why.c_str()});
        }
        return t.fail();
    }
    const std::string text = stored_descriptor(given);
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    if (!dbbs_set_descriptor(site, buffer.data()) || !cvm_touch(owner) || !audit("bsite_modify", owner, &due))
        return t.fail();
    mgrs_queue_event(MGRS_EV_BSITE_DESCRIPTOR, BT_CV, owner, BT_BSITE, site, nullptr);
    return t.commit();
}

}  // namespace

int bsm_set_descriptor(int32_t site, const char* descriptor) { return set_descriptor(site, descriptor, true); }

int bsm_dflt_set_descriptor(int32_t site, const char* descriptor) { return set_descriptor(site, descriptor, false); }

// ---------------------------------------------------------------------------------------------
// Direct reads

const char* bsm_tag(int32_t site) { return site > 0 ? dbbs_tag(site) : nullptr; }
int32_t bsm_type_cv(int32_t site) { return site > 0 ? dbbs_type(site) : 0; }
const char* bsm_descriptor_of(int32_t site) { return site > 0 ? dbbs_descriptor(site) : nullptr; }
int32_t bsm_owner(int32_t site) { return site > 0 ? dbbs_owner(site) : 0; }

int32_t bsm_next(int32_t site) {
    if (site <= 0) return 0;
    const int32_t next = dbbs_next(site);
    // A negative value is the end marker of the list.
    return next < 0 ? 0 : next;
}

int32_t bsm_prev(int32_t site) { return site > 0 ? dbbs_prev(site) : 0; }
int32_t bsm_last(int32_t cv) { return cv > 0 ? dbbs_last(cv) : 0; }
int bsm_is_bound(int32_t site, int32_t project) { return site > 0 && project > 0 ? dbbs_is_bound(site, project) : 0; }

int32_t bsm_bound_child(int32_t site, int32_t project) {
    return site > 0 && project > 0 ? dbbs_binding(site, project) : 0;
}

int bsm_ui_info(MTXID mtx, int32_t site, dval* result) {
    const char* text = site > 0 ? dbbs_ui_info(site) : nullptr;
    if (!text || !*text) {
        dval_set(result, BT_VOID, 0, MTXID_BAD, 0);
        return 1;
    }
    return dval_deserialize(mtx, text, result) != nullptr;
}

int bsm_get_bind_time(int32_t site, int32_t project, dval* result) {
    return time_cell(dbbs_get_bind_time(site, project), result);
}

int bsm_set_bind_time(int32_t site, int32_t project, int32_t time) { return dbbs_set_bind_time(site, project, time); }

int bsm_get_sync_time(int32_t site, int32_t project, dval* result) {
    const int32_t t = dbbs_get_sync_time(site, project);
    return t < 0 ? 0 : time_cell(t, result);
}

int bsm_set_sync_time(int32_t site, int32_t project, int32_t time) { return dbbs_set_sync_time(site, project, time); }

int bsm_get_wa_time(int32_t site, int32_t project, dval* result) {
    const int32_t t = dbbs_get_wa_time(site, project);
    return t < 0 ? 0 : time_cell(t, result);
}

int bsm_set_wa_time(int32_t site, int32_t project, int32_t time) {
    Tran t;
    if (!t.level || !dbbs_set_wa_time(site, project, time)) return t.fail();
    return t.commit();
}

void bsm_uncache() { g_triggers = TriggerCache{}; }

namespace testhooks {
void bsm_reset() {
    g_triggers = TriggerCache{};
    g_cleaning = false;
    g_sched_generation = -1;
    g_monitor_continue = g_monitor_finish = 0;
    bsm_kw_reset();
}
}  // namespace testhooks
