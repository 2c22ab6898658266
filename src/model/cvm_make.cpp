// Creating, deriving and deleting object versions.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "db/dbbs.h"
#include "db/dbbs_bind.h"
#include "db/dbcv.h"
#include "db/dbcv_asm.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/bsm.h"
#include "model/cvm.h"
#include "model/mcall.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "rfc/rfcident.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "cvm_make";
constexpr int32_t kAccessWrite = 0x02, kAccessDerive = 0x08;
// Both built-in paths store this status with the new row. A "dflt_status" of the type replaces it
// later: in cvm_create_builtin right after the row is made, for a derive in carry_over.
constexpr const char* kInitialStatus = "225";

// A macro rather than a function, so that __LINE__ gives the line of the failing call and not one
// shared line.
#define MAKE_PUSH(...) mcall_push(kSource, __LINE__, __VA_ARGS__)

// The attributes that are columns of the object-version row: never deleted one by one.
const char* const kRowColumns[] = {"create_time", "cvtype",   "is_asm", "is_model", "is_product", "modify_time",
                                   "name",        "owner",    "status", "subsystem", "version",   "release",
                                   nullptr};

using Tran = mgrs_tran;

// A memory context for one block. Texts and lists made in it must be copied out if they are to
// outlive the block, and the id has to be compared with MTXID_BAD before use.
struct Mtx : mtx_scoped {
    Mtx() : mtx_scoped(kSource, __LINE__) {}
};

// The four name parts as security-check arguments.
struct Parts {
    // Runs parallel to values, index by index. Both arrays have a fifth, null entry that ends
    // them, so they can be passed on without a count.
    const char* names[5] = {"subsystem", "cvtype", "name", "version", nullptr};
    const char* values[5] = {};
    Parts(const char* s, const char* c, const char* n, const char* v) {
        // A null part becomes an empty text, so later code can build strings from the values
        // without testing them. The pointers are kept, not the texts: the caller's strings must
        // live as long as the Parts object.
        values[0] = s ? s : "";
        values[1] = c ? c : "";
        values[2] = n ? n : "";
        values[3] = v ? v : "";
    }
};

bool long_names_allowed() {
    const char* v = std::getenv("VRK_LONGCVS");
    // Being set is enough: an empty value counts too. The switch skips the name check in
    // cvm_create and cvm_derive, but the built-in functions check the parts regardless, so long
    // names get through just where a type's own "create" or "derive" method does the work.
    return v != nullptr;
}

// 1 when no object version has the four parts; 0 with 7205 when one has, -1 on a failure.
int not_existing(const Parts& p) {
    const int32_t id = cvm_identify(p.values[0], p.values[1], p.values[2], p.values[3]);
    if (id < 0) return -1;
    if (id > 0) {
        MAKE_PUSH(7205, {p.values[0], p.values[1], p.values[2], p.values[3]});
        return 0;
    }
    return 1;
}

// The type of a cvtype in a model's "cvtypes": above 0, 0 with 7208, -1 on a failure.
int32_t model_type(int32_t model, const char* cvtype) {
    const int32_t type = cvm_find_type(model, CVM_LIST_CVTYPES, cvtype);
    // Only "no such type" is reported here; a negative answer is passed up as it came, so callers
    // must test for both 0 and below.
    if (type == 0) MAKE_PUSH(7208);
    return type;
}

const char* owner_name() {
    const char* user = rfc_get_user();
    if (!user || !*user) {
        // Creating needs an owner: without a user the operation is refused.
        MAKE_PUSH(7103, {"a new object version needs an owner, and the call has no user name"});
        return nullptr;
    }
    return user;
}

// A compver answer of an operation method: its id, or 0 with 7207 naming the method.
int32_t compver_method(ENTID attr, const char* name, std::initializer_list<mcall_arg> args) {
    // The method's answer lives in this context, but what is returned is a plain number, so it
    // stays valid after the context ends. A context that can't be made gives -1, in contrast to
    // the 0 of a failed method.
    Mtx m;
    if (m.id == MTXID_BAD) return -1;
    dval r{};
    if (!mcall_run(attr, name, args, m.id, &r)) return 0;
    // The base type is tested before the number is read: a method that answers nothing, or a text
    // or flag, must not have its value taken for an object version id.
    if (!dval_has_init(&r) || dval_raw_basetype(&r) != BT_CV) {
        MAKE_PUSH(7207, {name});
        return 0;
    }
    return dval_get_ival(&r);
}

// An attribute-name list of a type (names separated by newlines): absent or void gives none; a
// value that is no string raises 7211.
int name_list(int32_t type, const char* attribute, std::vector<std::string>* out) {
    // Emptied first, because the early successful returns below stand for "no names" and must not
    // leave entries from an earlier call.
    out->clear();
    if (type <= 0) return 1;
    Mtx m;
    if (m.id == MTXID_BAD) return 0;
    dval v{};
    if (!mcall_attr(type, attribute, m.id, &v)) return 0;
    if (mcall_is_void(&v)) return 1;
    const char* text = mseam_text(&v);
    if (!text) {
        const char* name = dbcv_name(type);
        MAKE_PUSH(7211, {name ? name : "", attribute});
        return 0;
    }
    std::string t = text;
    size_t at = 0;
    // The test is <= so that a last name without a newline and the empty piece after a final
    // newline both end the loop properly. For "a\r\nb\n" (5 characters) the pieces are "a\r", cut
    // to "a", then "b", then an empty one at 5 that is dropped; at becomes 6 and the loop stops.
    while (at <= t.size()) {
        size_t end = t.find('\n', at);
        if (end == std::string::npos) end = t.size();
        std::string name = t.substr(at, end - at);
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) out->push_back(name);
        at = end + 1;
    }
    return 1;
}

// The type's "dflt_status" stored as the object's status: 1 when absent or stored.
int default_status(int32_t type, int32_t cv) {
    Mtx m;
    if (m.id == MTXID_BAD) return 0;
    dval v{};
    if (!mcall_attr(type, "dflt_status", m.id, &v)) return 0;
    if (mcall_is_void(&v)) return 1;
    if (!mseam_text(&v)) {
        MAKE_PUSH(7206);
        return 0;
    }
    // The generic mark is cleared on a copy of the value struct, so the value read from the type
    // is left as it is. The copy may share data with v, so it is used while the context m is still
    // open.
    dval plain = v;
    dval_set_generic(&plain, 0);
    return am_attr_set_value(cv, "status", m.id, &plain);
}

bool listed(const std::vector<std::string>& list, const char* name) {
    for (const std::string& n : list)
        if (n == name) return true;
    return false;
}

// The own attribute names of cv less the built-in ones and the lists given, in mtx order.
int attribute_names(int32_t cv, MTXID mtx, std::initializer_list<const std::vector<std::string>*> prune,
                    std::vector<std::string>* out) {
    out->clear();
    // A null list means failure, while an object version without attributes gives a list that ends
    // at once. The names are copied into strings, so the result doesn't depend on the context mtx.
    char** names = am_attr_list(cv, mtx, 0, 0);
    if (!names) return 0;
    const char* const* builtin = am_builtin_names();
    for (char** n = names; *n; ++n) {
        bool drop = false;
        for (const char* const* b = builtin; *b && !drop; ++b) drop = std::strcmp(*b, *n) == 0;
        for (const std::vector<std::string>* list : prune) drop = drop || listed(*list, *n);
        if (!drop) out->push_back(*n);
    }
    return 1;
}

// The pointers lead into the strings of names, so names must stay alive and unchanged while the
// list is used. The closing null is the end mark the attribute calls need, as no count is passed.
std::vector<const char*> c_list(const std::vector<std::string>& names) {
    std::vector<const char*> out;
    for (const std::string& n : names) out.push_back(n.c_str());
    out.push_back(nullptr);
    return out;
}

// The sites of the source copied to the target in their order: created from the last to the first,
// each in front of the one made before.
int copy_sites(int32_t source, int32_t target) {
    Mtx m;
    if (m.id == MTXID_BAD) return 0;
    const int32_t* sites = dbcv_ordered_bsites(source, m.id);
    if (!sites) return 0;
    // The ids are collected before the first site is made, which allows the walk from the back and
    // keeps the loop independent of the list in the context.
    std::vector<int32_t> list;
    for (const int32_t* s = sites; *s; ++s) list.push_back(*s);
    int32_t next = 0;
    // With source sites 11, 12, 13 the copy of 13 is made first with next 0, then that of 12 in
    // front of it, then that of 11 in front of that. The target ends up in the order of 11, 12,
    // 13.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const std::string tag = bsm_tag(*it) ? bsm_tag(*it) : "";
        const std::string descriptor = bsm_descriptor_of(*it) ? bsm_descriptor_of(*it) : "";
        const int32_t type = bsm_type_cv(*it);
        if (type <= 0) return 0;
        const int32_t made = bsm_qcreate(tag.c_str(), target, type, descriptor.c_str(), next);
        if (made <= 0) return 0;
        next = made;
    }
    return cvm_touch(target);
}

// A derived project's bindings: those of the source, its root record moved to the new root site.
int copy_bindings(int32_t source, int32_t target) {
    Mtx m;
    if (m.id == MTXID_BAD) return 0;
    const dbbs_entry* all = dbbs_bindings(source, 0);
    if (!all) return 0;
    // The records are collected in a list of our own because the root record is changed below and
    // the whole set is then written in one call. A record with parent 0 ends the source list.
    std::vector<dbbs_entry> list;
    for (const dbbs_entry* e = all; e->parent != 0; ++e) list.push_back(*e);
    if (list.empty()) return 1;
    // The target's sites must exist by now, so this has to run after copy_sites. The first site in
    // order is taken as the root site on both sides; if either side has no site, the records are
    // copied unchanged.
    const int32_t* from_sites = dbcv_ordered_bsites(source, m.id);
    const int32_t* to_sites = dbcv_ordered_bsites(target, m.id);
    if (!from_sites || !to_sites) return 0;
    if (from_sites[0] && to_sites[0])
        for (dbbs_entry& e : list)
            if (e.site == from_sites[0] && e.parent == source) {
                // Example: source 700 with first site 31 and target 900 with first site 45. The
                // record with site 31 and parent 700 becomes site 45 and parent 900; a record with
                // another parent or site keeps its values, so the same members are bound in both
                // projects.
                e.parent = target;
                e.site = to_sites[0];
            }
    // The end mark again, a record whose parent is 0; without it the write would run past the
    // list.
    list.push_back(dbbs_entry{0, 0, 0, 0});
    return dbbs_put_bindings(target, list.data());
}

// Undoes a create or derive that its post-trigger refused: the unit rolled back whole, so that
// nothing of the new object version stays and nothing can refuse half of the undo (no check and no
// method runs). 0, the call's answer; the refusal is on the error stack.
int32_t refused(mgrs_unit& unit, const estack_entry* top, const char* trigger, int32_t cv) {
    // A plain false says nothing itself.
    if (estack_top() == top) {
        // The name is read and put into the message before the undo, since after the rollback
        // there is no object version left to name. When the trigger has pushed a reason of its
        // own, the stack top differs from top and that reason is kept alone.
        const char* full = cvm_fullname(cv);
        const std::string why = std::string(trigger) + " refused the new object version " + (full ? full : "");
        MAKE_PUSH(7214, {why.c_str()});
    }
    unit.undo();
    return 0;
}

// Carrying attributes over after a derive: the type's default status, the attributes of the source
// (less the type's no_copy_on_derive list), those of its clear_on_derive list made empty.
int carry_over(int32_t source, int32_t target) {
    // The lists and the default status come from the type of the source, whereas
    // cvm_derive_builtin reads its lists from the type found in the model. Each return of 0 from
    // here makes cvm_derive undo the whole derive.
    const int32_t type = cvm_type(source);
    if (type <= 0) {
        if (type == 0) MAKE_PUSH(7208);
        return 0;
    }
    if (!default_status(type, target)) return 0;
    std::vector<std::string> no_copy, clear;
    if (!name_list(type, "no_copy_on_derive", &no_copy) || !name_list(type, "clear_on_derive", &clear)) return 0;
    Mtx m;
    if (m.id == MTXID_BAD) return 0;
    std::vector<std::string> names;
    // Only the no_copy names are left out at this point; the names to be cleared stay in, as the
    // loop below needs to know which of them the source has. Example: the source has a, b and c,
    // no_copy holds b and clear holds c. The names are a and c, then c is made empty and a is
    // copied. A name in both lists is not carried over.
    if (!attribute_names(source, m.id, {&no_copy}, &names)) return 0;
    for (const std::string& n : clear) {
        if (!listed(names, n.c_str())) continue;
        // The empty attribute gets the type that the source's attribute has, so it can be filled
        // later as the same kind of value.
        const int32_t attype = am_attr_type(source, n.c_str(), 0);
        if (attype <= 0) {
            const char* full = cvm_fullname(source);
            MAKE_PUSH(7212, {n.c_str(), full ? full : ""});
            return 0;
        }
        if (!am_attr_create_plain(target, n.c_str(), m.id, attype)) {
            const char* full = cvm_fullname(target);
            MAKE_PUSH(7213, {n.c_str(), full ? full : ""});
            return 0;
        }
    }
    std::vector<std::string> rest;
    for (const std::string& n : names)
        if (!listed(clear, n.c_str())) rest.push_back(n);
    if (!rest.empty() && !am_attr_copy(source, c_list(rest).data(), m.id, target)) return 0;
    // Comes last so that the trigger finds the new object version with its status and attributes
    // in place. It is run on the source and gets the new one as its argument.
    return mcall_trigger(source, "post_derive", {mcall_cv(target)});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Create

int32_t cvm_create(const char* subsystem, const char* cvtype, const char* name, const char* version, int32_t model) {
    const Parts p(subsystem, cvtype, name, version);
    if (!long_names_allowed() && !cvm_check_parts(p.values[0], p.values[1], p.values[2], p.values[3])) return 0;
    if (model <= 0) {
        MAKE_PUSH(7202);
        return 0;
    }
    // Filled by the security check and handed to the audit call after the work, so the same object
    // has to serve both.
    acs_due due;
    if (!Acs_chk_secur("cv_create", CVID_NULL, p.names, p.values, &due)) return 0;
    const int fresh = not_existing(p);
    if (fresh <= 0) return fresh;
    const int32_t type = model_type(model, p.values[1]);
    if (type <= 0) return type;
    // Runs before the unit is opened: a refusal here has no new object version to undo.
    if (!mcall_trigger(type, "pre_create",
                       {mcall_text(p.values[0]), mcall_text(p.values[1]), mcall_text(p.values[2]),
                        mcall_text(p.values[3]), mcall_cv(model)}))
        return 0;

    // The create and its post_create are one unit: a refusal undoes both (see refused).
    mgrs_unit unit;
    if (!unit.level) return -1;
    int32_t id;
    {
        Tran t;
        if (!t.level) return -1;
        // The trigger above can run code that changes the model's types, so the type is looked up
        // afresh inside the transaction, and its "create" method is the one that counts.
        const int32_t again = model_type(model, p.values[1]);
        // Adding the lookup's answer to that of t.fail() keeps the two outcomes apart: with 0 from
        // t.fail(), a missing type gives 0 and a failed lookup -1. The id below is treated in the
        // same way.
        if (again <= 0) return t.fail() + again;
        const ENTID method = mcall_find(again, "create");
        if (method == ENTID_BAD) return t.fail();
        id = method != ENTID_NULL ? compver_method(method, "create",
                                                   {mcall_text(p.values[0]), mcall_text(p.values[1]),
                                                    mcall_text(p.values[2]), mcall_text(p.values[3]), mcall_cv(model)})
                                  : cvm_create_builtin(p.values[0], p.values[1], p.values[2], p.values[3], model);
        if (id <= 0) return t.fail() + id;
        // The audit belongs to the same transaction as the create, so a failure to audit cancels
        // the new object version too.
        if (!acs_audit("cv_create", CVID_NULL, p.names, p.values, 1, &due)) return t.fail();
        if (!t.commit()) return 0;
    }
    const estack_entry* top = estack_top();
    // The type is read from the new object version, since a "create" method may have given it
    // another type than the one looked up. Without a type there is no trigger to run and the
    // create stands.
    const int32_t new_type = cvm_type(id);
    if (new_type > 0 && !mcall_trigger(new_type, "post_create", {mcall_cv(id)}))
        return refused(unit, top, "post_create", id);
    // The inner commit above does not settle the matter: the id is given out only once the
    // enclosing unit is committed as well.
    return unit.commit() ? id : 0;
}

int32_t cvm_create_builtin(const char* subsystem, const char* cvtype, const char* name, const char* version,
                           int32_t model) {
    const Parts p(subsystem, cvtype, name, version);
    // Checked again although cvm_create may have done so, because a type's method can call this
    // function directly and cvm_create can skip its check.
    if (!cvm_check_parts(p.values[0], p.values[1], p.values[2], p.values[3])) return 0;
    if (model <= 0) {
        MAKE_PUSH(7202);
        return 0;
    }
    const char* owner = owner_name();
    if (!owner) return 0;
    Tran t;
    if (!t.level) return 0;
    const int32_t type = model_type(model, p.values[1]);
    if (type <= 0) return t.fail();
    // For a new object version both flags come from its type; a derive takes them from the
    // source's row instead.
    const int is_asm = cvm_is_asm(type), is_model = cvm_is_model(type);
    const int32_t id = dbcv_create(p.values[0], p.values[1], p.values[2], p.values[3], owner, kInitialStatus,
                                   static_cast<int32_t>(std::time(nullptr)), is_asm, is_model, -1, type, model, nullptr);
    if (id <= 0) return t.fail();
    // Has to follow dbcv_create, as it stores an attribute of the row just made. If the default
    // can't be stored, the row is cancelled with the transaction.
    if (!default_status(type, id)) return t.fail();
    mgrs_queue_event(MGRS_EV_CV_CREATED, BT_CV, id, BT_VOID, 0, nullptr);
    return t.commit() ? id : 0;
}

// ---------------------------------------------------------------------------------------------
// Derive

int32_t cvm_derive(int32_t source, int32_t model, const char* subsystem, const char* cvtype, const char* name,
                   const char* version, int successor) {
    if (source <= 0) {
        MAKE_PUSH(7208);
        return 0;
    }
    const Parts p(subsystem, cvtype, name, version);
    if (!long_names_allowed() && !cvm_check_parts(p.values[0], p.values[1], p.values[2], p.values[3])) return 0;
    const int fresh = not_existing(p);
    if (fresh <= 0) return fresh;
    acs_due due;
    // Two separate permissions are needed: derive access to the source and the "cv_create" rule
    // for the new name. The name has already been tested for existence, so a taken name is
    // reported before a lack of access.
    if (!Acs_chk_access(source, kAccessDerive) || !Acs_chk_secur("cv_create", CVID_NULL, p.names, p.values, &due))
        return 0;
    if (!mcall_trigger(source, "pre_derive",
                       {mcall_cv(source), mcall_cv(model), mcall_text(p.values[0]), mcall_text(p.values[1]),
                        mcall_text(p.values[2]), mcall_text(p.values[3]), mcall_bool(successor)}))
        return 0;
    // The derive and its post_derive are one unit: a refusal undoes both (see refused).
    mgrs_unit unit;
    if (!unit.level) return -1;
    int32_t id;
    {
        Tran t;
        if (!t.level) return -1;
        // The method is looked up from the source, where cvm_create looks it up from the model's
        // type. The model is not tested here; cvm_derive_builtin treats one of 0 or below as
        // having no type.
        const ENTID method = mcall_find(source, "derive");
        if (method == ENTID_BAD) return t.fail();
        id = method != ENTID_NULL
                 ? compver_method(method, "derive",
                                  {mcall_cv(source), mcall_cv(model), mcall_text(p.values[0]), mcall_text(p.values[1]),
                                   mcall_text(p.values[2]), mcall_text(p.values[3]), mcall_bool(successor)})
                 : cvm_derive_builtin(source, model, p.values[0], p.values[1], p.values[2], p.values[3], successor);
        if (id <= 0) return t.fail() + id;
        if (!acs_audit("cv_create", CVID_NULL, p.names, p.values, 1, &due)) return t.fail();
        if (!t.commit()) return 0;
    }
    const estack_entry* top = estack_top();
    // Carrying over runs after the inner transaction but inside the unit, for objects made by a
    // type's own "derive" method as well. A failure in an attribute step is undone just like a
    // refusal by the trigger.
    if (!carry_over(source, id)) return refused(unit, top, "post_derive", id);
    return unit.commit() ? id : 0;
}

int32_t cvm_derive_builtin(int32_t source, int32_t model, const char* subsystem, const char* cvtype, const char* name,
                           const char* version, int successor) {
    const Parts p(subsystem, cvtype, name, version);
    if (!cvm_check_parts(p.values[0], p.values[1], p.values[2], p.values[3])) return 0;
    const char* owner = owner_name();
    if (!owner) return 0;
    const cv_info* r = source > 0 ? dbcv_lookup(source, 1) : nullptr;
    if (!r) {
        if (source <= 0) MAKE_PUSH(7208);
        return 0;
    }
    // The row and the release name are copied before further database calls, so that the code
    // below does not rely on pointers into that layer.
    const cv_info from = *r;
    const char* release = dbcv_release_name(source);
    const std::string release_name = release ? release : "";
    Tran t;
    if (!t.level) return 0;
    // A missing type is reported: a silent 0 would leave the caller without a reason.
    const int32_t type = model > 0 ? cvm_find_type(model, CVM_LIST_CVTYPES, p.values[1]) : 0;
    if (type <= 0) {
        if (type == 0) MAKE_PUSH(7208);
        return t.fail();
    }
    // The assembly, model and product flags and the release follow the source; the owner, status,
    // time, type and model are those of the new object version. An empty release is passed as
    // null, as for a create.
    const int32_t id = dbcv_create(p.values[0], p.values[1], p.values[2], p.values[3], owner, kInitialStatus,
                                   static_cast<int32_t>(std::time(nullptr)), from.is_asm, from.is_model,
                                   from.is_product, type, model, release_name.empty() ? nullptr : release_name.c_str());
    if (id <= 0) return t.fail();
    // The sites come before the bindings, because copy_bindings needs the new root site to point
    // the root record to.
    if (!copy_sites(source, id)) return t.fail();
    std::vector<std::string> no_copy, clear;
    if (!name_list(type, "no_copy_on_derive", &no_copy) || !name_list(type, "clear_on_derive", &clear))
        return t.fail();
    const std::vector<std::string> source_name{"source"};
    Mtx m;
    if (m.id == MTXID_BAD) return t.fail();
    std::vector<std::string> names;
    // Stricter than the list in carry_over: names to be cleared and "source" are left out too, so
    // no defaults are copied for them.
    if (!attribute_names(source, m.id, {&no_copy, &clear, &source_name}, &names)) return t.fail();
    if (!names.empty() && !am_copy_defaults(source, c_list(names).data(), m.id, id)) return t.fail();
    if (successor && !cvm_add_successor_unchecked(id, source)) return t.fail();
    if (from.is_asm > 0 && !copy_bindings(source, id)) return t.fail();
    mgrs_queue_event(MGRS_EV_CV_DERIVED, BT_CV, source, BT_CV, id, nullptr);
    return t.commit() ? id : 0;
}

// ---------------------------------------------------------------------------------------------
// Delete

int cvm_delete(int32_t cv) {
    // Also refuses 0 and negative ids. 599 is refused with 7204, 600 is the first id to go on to
    // the access check.
    if (cv < CVM_ROOT_DELETE_LIMIT) {
        MAKE_PUSH(7204);
        return 0;
    }
    Tran t;
    if (!t.level) return 0;
    acs_due due;
    if (!Acs_chk_access(cv, kAccessWrite) || !Acs_chk_secur("cv_delete", cv, nullptr, nullptr, &due)) return t.fail();
    // A "delete" method found here replaces the built-in work entirely, so the attributes and
    // sites are then its own concern. The audit follows in both cases and can still cancel the
    // delete.
    const ENTID method = mcall_find(cv, "delete");
    if (method == ENTID_BAD) return t.fail();
    const int ok = method != ENTID_NULL ? mcall_bool_method(method, "delete", {mcall_cv(cv)}) : cvm_delete_builtin(cv);
    if (!ok || !acs_audit("cv_delete", cv, nullptr, nullptr, 1, &due)) return t.fail();
    return t.commit();
}

int cvm_delete_builtin(int32_t cv) {
    if (cv <= 0) return 0;
    Tran t;
    if (!t.level) return 0;
    // Asked before anything is removed, so a refused delete costs no work. Later failures rely on
    // the transaction to bring back what was already deleted.
    if (!dbcv_delete_chk(cv)) return t.fail();
    Mtx m;
    if (m.id == MTXID_BAD) return t.fail();
    const std::vector<std::string> none;
    std::vector<std::string> names;
    if (!attribute_names(cv, m.id, {&none}, &names)) return t.fail();
    for (const std::string& n : names)
        if (!am_attr_delete(cv, n.c_str(), m.id)) return t.fail();
    const int32_t* sites = dbcv_bsites(cv, m.id);
    if (!sites) return t.fail();
    // The ids are copied first so that deleting sites does not disturb the list being walked.
    std::vector<int32_t> site_list;
    for (const int32_t* s = sites; *s; ++s) site_list.push_back(*s);
    for (int32_t s : site_list)
        if (!bsm_delete(s)) return t.fail();
    if (!cvm_query_relationships(cv)) return t.fail();
    // What the attribute operations left (the row's own columns pruned again).
    char** rest = am_attr_list(cv, m.id, 0, 0);
    if (!rest) return t.fail();
    std::vector<std::string> left;
    for (char** n = rest; *n; ++n) {
        // Row columns go away with the row itself, and built-in attributes are not records to be
        // deleted, so both are passed over. Whatever else is still listed is removed as a bare
        // record.
        bool column = false;
        for (const char* const* c = kRowColumns; *c && !column; ++c) column = std::strcmp(*c, *n) == 0;
        if (!column && !am_builtin_attr_find(cv, *n)) left.push_back(*n);
    }
    for (const std::string& n : left)
        if (!am_delete_attr_record(cv, n.c_str())) return t.fail();
    // Read and copied while the row still exists: after dbcv_delete there is no name to be had,
    // and the event has to carry it.
    const char* full = cvm_fullname(cv);
    const std::string full_name = full ? full : "";
    if (!dbcv_delete(cv)) return t.fail();
    mgrs_queue_event(MGRS_EV_CV_DELETED, BT_CV, cv, BT_VOID, 0, full_name.c_str());
    return t.commit();
}

// ---------------------------------------------------------------------------------------------
// Copying parts

int cvm_copy_parts(int32_t source, int32_t target, int parts) {
    // parts is a set of bits: 1 copies the attributes, 4 the binding sites, so 5 copies both.
    // Other bits are ignored, and with neither bit set the call succeeds without copying. Write
    // access is asked for the target alone.
    if (source <= 0 || target <= 0) return 0;
    if (!Acs_chk_access(target, kAccessWrite)) return 0;
    Tran t;
    if (!t.level) return 0;
    Mtx m;
    if (m.id == MTXID_BAD) return t.fail();
    if (parts & 1) {
        const std::vector<std::string> none;
        std::vector<std::string> names;
        if (!attribute_names(source, m.id, {&none}, &names)) return t.fail();
        if (!names.empty() && !am_attr_copy(source, c_list(names).data(), m.id, target)) return t.fail();
    }
    if (parts & 4) {
        const int32_t* sites = dbcv_ordered_bsites(source, m.id);
        if (!sites) return t.fail();
        std::vector<int32_t> list;
        for (const int32_t* s = sites; *s; ++s) list.push_back(*s);
        // Walks the sites from first to last and passes 0 as the last argument each time, unlike
        // copy_sites, which starts at the end and names the site to stand in front of. One failed
        // site cancels the attributes copied above as well.
        for (int32_t s : list) {
            const std::string tag = bsm_tag(s) ? bsm_tag(s) : "";
            const std::string descriptor = bsm_descriptor_of(s) ? bsm_descriptor_of(s) : "";
            if (bsm_create(tag.c_str(), target, bsm_type_cv(s), descriptor.c_str(), 0) <= 0) return t.fail();
        }
    }
    return t.commit();
}
