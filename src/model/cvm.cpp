// Object versions: names, types, the type chain and the touch.
#include "model/cvm.h"

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "db/dbcv.h"
#include "db/dbcv_asm.h"
#include "db/dbcvq.h"
#include "db/dbcvrow.h"
#include "db/dbre.h"
#include "db/dbs.h"
#include "platform/vrk_assert.h"
#include "runtime/value/dary.h"
#include "model/am.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "tav/interp.h"

namespace {

constexpr const char* kSource = "cvm";

void push(int severity, int msg, std::initializer_list<const char*> texts = {}) {
    estack_push_list(severity, kSource, __LINE__, 0, msg, texts);
}

// The order is a contract: a position here is the index into g_base, the answer of
// cvm_base_type_index and the index into kLists of cvm_set_super_type. Position 0, "attype", must
// therefore keep pairing with CVM_LIST_ATTYPES.
const char* const kBaseNames[MAX_TYPE_CVTYPES] = {"attype", "bstype", "cvtype"};
int32_t g_base[MAX_TYPE_CVTYPES] = {};
// Set only once all three ids are known, so a lookup that failed half way is tried again from the
// start by the next caller.
bool g_base_complete = false;

// Type lookups: "type/list" -> the type found in a model. They hold while the model's bindings and
// the names of its object versions stay as they were: a change of either (dbs_structure_epoch)
// empties the table.
struct TypeEntry {
    // The model is part of the value, not of the key: there is one entry per "type/list", and a
    // find in another model replaces it. Readers must compare this field before they use the type.
    int32_t model;
    int32_t type;
};
std::unordered_map<std::string, TypeEntry> g_types;
uint32_t g_types_epoch = 0;

// The manager's own context, made on first use and kept.
MTXID g_mtx = MTXID_BAD;
// A failed open leaves MTXID_BAD in place, so the next call tries again; callers have to test the
// answer. What is made directly in this context stays until testhooks::cvm_reset.
MTXID manager_mtx() {
    if (g_mtx == MTXID_BAD) g_mtx = mtx_open(kSource, __LINE__);
    return g_mtx;
}

// Super-type chains are followed this deep at most; a longer one is taken for corrupt data.
constexpr int kMaxChain = 64;

// The record of an object version: 1 found, 0 none, -1 a failure of the database (reported).
int record(int32_t cv, const cv_info** out) {
    *out = nullptr;
    // Id 0 means "no object" and is an ordinary miss. A negative id is taken as the failure of an
    // earlier lookup and passed on as -1, so calls can be chained, as in
    // cvm_find_type(cvm_model(cv), ...).
    if (cv <= 0) return cv == 0 ? 0 : -1;
    const estack_entry* top = estack_top();
    *out = dbcv_lookup(cv, 1);
    if (*out) return 1;
    // A null from dbcv_lookup may be a miss or a failure; only a changed top of the error stack
    // tells them apart. Nothing that pushes an error may come between the two readings of the top.
    return estack_top() != top ? -1 : 0;
}

// Fills g_base with the ids of the three built-in types on first use. A negative id fails without
// a further message here; a missing type is reported as 7201, since super types cannot be worked
// out without it.
bool base_types() {
    if (g_base_complete) return true;
    for (int i = 0; i < MAX_TYPE_CVTYPES; ++i) {
        const int32_t id = dbcv_identify("TV", "cvtype", kBaseNames[i], "1");
        if (id < 0) return false;
        if (id == 0) {
            push(1, 7201);
            return false;
        }
        g_base[i] = id;
    }
    g_base_complete = true;
    return true;
}

// The result of a method as a string (7207 otherwise); the method runs with the object version
// as its one argument.
int name_method(int32_t cv, const char* method, MTXID mtx, dval* result) {
    const int32_t type = cvm_type(cv);
    if (type < 0) return 0;
    if (type == 0) {
        push(2, 7208);
        return 0;
    }
    // The method is looked for on the type and its super types, not on the object version itself.
    // Three answers follow: a failed lookup gives 0, no method falls back to the full name, and a
    // found one is run.
    const ENTID attr = am_attr_lookup_inherited(type, method);
    if (attr == ENTID_BAD) return 0;
    if (attr == ENTID_NULL) {
        const char* full = cvm_fullname(cv);
        dstr* s = dstr_create(mtx, full ? full : "", full ? std::strlen(full) : 0);
        if (!s) return 0;
        dval_set(result, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(s));
        // Without a full name the result is already set to an empty string, yet the call still
        // counts as failed; callers must go by the return value, not by the result.
        return full != nullptr;
    }
    tavargs* args = interp_args_create(mtx);
    if (!args) return 0;
    // The && chain stops at the first failure, and the argument list is freed on the next line
    // whichever step failed.
    int ok = interp_add_integral_arg(args, cv, BT_CV) && mseam_method(attr, method, args, mtx, result);
    interp_args_free(args);
    if (ok && (dval_raw_basetype(result) != BT_STRING || !dval_has_init(result))) {
        push(2, 7207, {method});
        ok = 0;
    }
    return ok;
}

// An object version id that no object version can have (a negative one from Tavrin code): 7103.
int invalid_object(int32_t cv) {
    const std::string t = "invalid object version " + std::to_string(cv);
    push(2, 7103, {t.c_str()});
    return 0;
}

// A boolean method: 1 when it ran and answered true; 13505 when it answered something else.
int bool_method(ENTID attr, const char* name, tavargs* args, MTXID mtx) {
    // An answer of false and a failed run both give 0. Only the error stack tells them apart, as a
    // plain false pushes nothing here.
    dval r{};
    if (!mseam_method(attr, name, args, mtx, &r)) return 0;
    if (dval_raw_basetype(&r) != BT_BOOLEAN || !dval_has_init(&r)) {
        push(2, 13505, {name});
        return 0;
    }
    return dval_get_ival(&r) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names and identity

const char* cvm_fullname(int32_t cv) { return cv > 0 ? dbcv_path_name(cv) : nullptr; }

int cvm_objectname(int32_t cv, MTXID mtx, dval* result) { return name_method(cv, "objectname", mtx, result); }

int cvm_displayname(int32_t cv, MTXID mtx, dval* result) { return name_method(cv, "displayname", mtx, result); }

int32_t cvm_identify(const char* subsystem, const char* cvtype, const char* name, const char* version) {
    return dbcv_identify(subsystem, cvtype, name, version);
}

// Splits at the first three slashes, so any further slash stays in the version. "TV/cvtype/dir/1"
// has its cuts at 2, 9 and 13, which gives "TV", "cvtype" (6 characters from 3), "dir" (3 from 10)
// and "1". Fewer than three slashes give 0 without a message; empty parts are passed on to the
// lookup as they are.
int32_t cvm_identify_fullname(const char* fullname) {
    if (!fullname) return 0;
    const std::string text = fullname;
    size_t cut[3];
    size_t at = 0;
    for (size_t& c : cut) {
        c = text.find('/', at);
        if (c == std::string::npos) return 0;
        at = c + 1;
    }
    const std::string subsystem = text.substr(0, cut[0]);
    const std::string cvtype = text.substr(cut[0] + 1, cut[1] - cut[0] - 1);
    const std::string name = text.substr(cut[1] + 1, cut[2] - cut[1] - 1);
    const std::string version = text.substr(cut[2] + 1);
    return dbcv_identify(subsystem.c_str(), cvtype.c_str(), name.c_str(), version.c_str());
}

int cvm_exists(int32_t cv) { return cv > 0 ? dbcv_exists(cv) : 0; }

// Like cvm_model and cvm_super_type_of: the field when the record exists, 0 when there is none, -1
// on a failure.
int32_t cvm_type(int32_t cv) {
    const cv_info* r;
    const int found = record(cv, &r);
    return found > 0 ? r->type : found;
}

const char* cvm_type_name(int32_t cv) {
    const int32_t type = cvm_type(cv);
    return type > 0 ? dbcv_name(type) : nullptr;
}

int32_t cvm_model(int32_t cv) {
    const cv_info* r;
    const int found = record(cv, &r);
    return found > 0 ? r->model : found;
}

int32_t cvm_super_type_of(int32_t cv) {
    const cv_info* r;
    const int found = record(cv, &r);
    return found > 0 ? r->super_type : found;
}

// The next step up for inheritance, which differs from the stored field that cvm_super_type_of
// gives. If 50 is an instance of type 20, the answer for 50 is 20; for 20, whose own type is a
// base type, it is the stored super type, with 0 at the end of the chain.
int32_t cvm_super_type(int32_t cv) {
    if (cv == 0) return 0;
    // Asked before cvm_base_type_index because that gives -1 both for "not a base type" and for a
    // failed load; here the second must end in -1.
    if (!base_types()) return -1;
    if (cvm_base_type_index(cv) >= 0) return 0;
    const cv_info* r;
    // A missing record is a failure here, not a 0: a 0 would read as the regular end of a chain.
    if (record(cv, &r) <= 0 || r->type <= 0) return -1;
    const int32_t answer = cvm_base_type_index(r->type) >= 0 ? r->super_type : r->type;
    // An object version that is its own type or super type ends the chain, otherwise a caller
    // walking upwards would never stop.
    return answer == cv ? 0 : answer;
}

int cvm_is_asm(int32_t cv) { return cv > 0 ? dbcv_is_asm(cv) : 0; }

int cvm_is_model(int32_t cv) { return cv > 0 ? dbcv_is_model(cv) : 0; }

int32_t cvm_base_type(int which) {
    if (which < 0 || which >= MAX_TYPE_CVTYPES || !base_types()) return -1;
    return g_base[which];
}

int cvm_base_type_index(int32_t cv) {
    if (cv <= 0 || !base_types()) return -1;
    for (int i = 0; i < MAX_TYPE_CVTYPES; ++i)
        if (g_base[i] == cv) return i;
    return -1;
}

// Walks two levels by name: from the model's root to the child called list, and from there to the
// child called type_name. A missing level gives 0 without a message, so callers such as
// cvm_set_type report it themselves.
int32_t cvm_find_type(int32_t model, const char* list, const char* type_name) {
    if (model == 0 || !list || !type_name) return 0;
    const std::string key = std::string(type_name) + "/" + list;
    // The check comes before the table is read; done later, a type that has since been renamed or
    // unbound could still be returned.
    if (g_types_epoch != dbs_structure_epoch()) {
        g_types.clear();
        g_types_epoch = dbs_structure_epoch();
    }
    if (auto it = g_types.find(key); it != g_types.end() && it->second.model == model) return it->second.type;
    const int32_t root = dbcv_asm_root(model);
    if (root <= 0) return root;  // a failure stays one
    const int32_t holder = dbcv_child_by_name(model, root, list);
    if (holder <= 0) return holder;
    const int32_t type = dbcv_child_by_name(model, holder, type_name);
    // Only found types are kept: a failure is not remembered.
    if (type > 0) g_types[key] = TypeEntry{model, type};
    return type;
}

// Decides whether an attribute of a built-in object version may change. A new name part must be
// well formed first; then the "change_builtin" method has the last word. Without such a method the
// change is allowed.
int cvm_check_builtin_change(int32_t cv, const char* attribute, const dval* value) {
    static const char* const kParts[] = {"subsystem", "cvtype", "name", "version"};
    for (const char* part : kParts) {
        if (std::strcmp(part, attribute) != 0) continue;
        const char* text = mseam_text(value) ? mseam_text(value) : "";
        if (!dbcv_valid_partname_quiet(part, text)) {
            push(2, 7210, {text});
            return 0;
        }
    }
    const ENTID attr = am_attr_find(cv, "change_builtin");
    if (attr == ENTID_BAD) return 0;
    if (attr == ENTID_NULL) return 1;
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    int ok = 0;
    tavargs* args = interp_args_create(mtx);
    if (args) {
        // The generic mark goes on a local copy, so the caller's value keeps its own flags.
        dval v = *value;
        dval_set_generic(&v, 1);
        ok = interp_add_integral_arg(args, cv, BT_CV) && interp_add_string_arg(args, attribute) &&
             interp_add_arg(args, &v) && bool_method(attr, "change_builtin", args, mtx);
        // The list was made in mtx, so it is freed before that context is destroyed.
        interp_args_free(args);
    }
    mtx_destroy(mtx);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Small changes

int cvm_set_type(int32_t cv, const char* type_name) {
    // The name is resolved in the object version's own model, before the transaction starts; a
    // failed lookup thus has nothing to cancel.
    if (cv <= 0 || !type_name) return 0;
    const int32_t type = cvm_find_type(cvm_model(cv), CVM_LIST_CVTYPES, type_name);
    if (type < 0) return 0;
    if (type == 0) {
        push(2, 7208);
        return 0;
    }
    const int level = dbt_start();
    if (!level) return 0;
    if (!dbcv_set_type(cv, type)) {
        mgrs_cancel(level);
        return 0;
    }
    return mgrs_commit(level);
}

int cvm_set_super_type(int32_t type, const char* super_type_name) {
    if (type <= 0) return 0;
    // Opened before the checks, so every exit from here on must go through fail() or the commit,
    // or the level would stay open.
    const int level = dbt_start();
    if (!level) return 0;
    auto fail = [level]() {
        mgrs_cancel(level);
        return 0;
    };
    const int32_t its_type = cvm_type(type);
    if (its_type < 0) return fail();
    // The base type of this type picks the list in which the super type is searched, so a
    // binding-site type can only get another binding-site type above it. A negative kind means its
    // type is not one of the three: 7203.
    const int kind = cvm_base_type_index(its_type);
    if (kind < 0) {
        push(2, 7203);
        return fail();
    }
    static const char* const kLists[MAX_TYPE_CVTYPES] = {CVM_LIST_ATTYPES, CVM_LIST_BSTYPES, CVM_LIST_CVTYPES};
    // Stays 0 for a null or empty name, which removes the super type; the cycle test is then not
    // needed.
    int32_t super = 0;
    if (super_type_name && *super_type_name) {
        super = cvm_find_type(cvm_model(type), kLists[kind], super_type_name);
        if (super < 0) return fail();
        if (super == 0) {
            push(2, 7200);
            return fail();
        }
        // A type whose chain already holds this one (itself included) would close a cycle: refused
        // without a message, as the chain test has always been.
        int32_t t = super;
        // With stored super types 10 -> 20 -> 30, making 10 the super type of 30 visits 10, 20 and
        // then 30, the type itself, and is refused. A chain still going at the 65th type (depth
        // 64) is reported as 13700, which also ends a cycle that does not contain this type.
        for (int depth = 0; t > 0; ++depth) {
            if (t == type) return fail();
            if (depth >= kMaxChain) {
                push(1, 13700);
                return fail();
            }
            t = dbcv_supertype(t);
        }
        // The loop also ends on a negative id, a failed read; without this test it would pass for
        // a clean end of the chain.
        if (t < 0) return fail();
    }
    // The is_asm flag has to follow the new super type, and is cleared when there is none.
    // cvm_set_is_asm opens a nested transaction; if it fails, fail() cancels this level with the
    // super type stored in it.
    if (!dbcv_set_supertype(type, super) || !cvm_set_is_asm(type, super)) return fail();
    return mgrs_commit(level);
}

namespace {

// Gives type the flag of reference, then repeats this for its subtypes with type as their
// reference, so a change spreads down the tree. The depth limit ends the recursion if the subtypes
// form a cycle.
int set_is_asm(int32_t type, int32_t reference, int depth) {
    if (depth > kMaxChain) {
        push(1, 13700);
        return 0;
    }
    const int32_t wanted = reference > 0 ? dbcv_is_asm(reference) : 0;
    const int32_t have = dbcv_is_asm(type);
    if (wanted < 0 || have < 0) return 0;
    // Both are reduced to true or false before comparing. A type that already agrees ends its
    // branch: its subtypes are not visited, on the rule that they agree with it.
    if ((have != 0) == (wanted != 0)) return 1;
    if (!dbcv_set_is_asm(type, wanted ? 1 : 0)) return 0;
    mgrs_queue_event(MGRS_EV_ATTR_SET, BT_CV, type, BT_VOID, 0, "is_asm");
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    int ok = 1;
    // The list ends with 0 and lives in a context of this recursion level, which is destroyed only
    // after the loop. A null list is a failure, not "no subtypes".
    const int32_t* subs = dbcv_subtypes(type, mtx);
    if (!subs) ok = 0;
    // The flag of type is already stored at this point, so each subtype reads the new value when
    // it takes type as its reference. The first failure stops the loop and makes cvm_set_is_asm
    // cancel the whole change.
    for (const int32_t* s = subs; ok && s && *s; ++s) ok = set_is_asm(*s, type, depth + 1);
    mtx_destroy(mtx);
    return ok;
}

}  // namespace

// A reference of 0 or below clears the flag instead of copying one.
int cvm_set_is_asm(int32_t type, int32_t reference) {
    if (type <= 0) return 0;
    const int level = dbt_start();
    if (!level) return 0;
    if (!set_is_asm(type, reference, 0)) {
        mgrs_cancel(level);
        return 0;
    }
    return mgrs_commit(level);
}

int cvm_touch(int32_t cv) {
    if (cv <= 0) return 0;
    const int level = dbt_start();
    if (!level) return 0;
    if (!dbcv_set_modify_time(cv, static_cast<int32_t>(std::time(nullptr)))) {
        mgrs_cancel(level);
        return 0;
    }
    return mgrs_commit(level);
}

namespace {

// Stores a time of a project in a transaction of its own.
int set_time(int32_t project, int32_t time, int (*writer)(int32_t, int32_t)) {
    if (project <= 0) return 0;
    const int level = dbt_start();
    if (!level) return 0;
    if (!writer(project, time)) {
        mgrs_cancel(level);
        return 0;
    }
    return mgrs_commit(level);
}

}  // namespace

int cvm_set_sync_time(int32_t project, int32_t time) { return set_time(project, time, dbcv_set_sync_time); }

int cvm_set_wa_time(int32_t project, int32_t time) { return set_time(project, time, dbcv_set_wa_time); }

int cvm_ui_info(MTXID mtx, int32_t cv, dval* result) {
    VRK_ASSERT_TEXT_AT(kSource, mtx != MTXID_BAD, "mtx_valid(mtx)");
    // Made void before any test, so the result is defined on every exit. Having no stored text is
    // a success with a void value, while object 0 gives 0.
    dval_set(result, BT_VOID, 0, MTXID_BAD, 0);
    // Ids come from Tavrin code: a negative one is refused, never a stop of the engine.
    if (cv < 0) return invalid_object(cv);
    if (cv == 0) return 0;
    const char* text = dbcv_ui_info(cv);
    if (!text || !*text) return 1;
    return dval_deserialize(mtx, text, result) ? 1 : 0;
}

int cvm_set_ui_info(int32_t cv, const dval* value) {
    if (cv < 0) return invalid_object(cv);
    if (cv == 0 || !value) return 0;
    // The text is the caller's own: a method run meanwhile may store a value itself.
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    dstr* text = dval_serialize(mtx, nullptr, value);
    // Copied out because the serialized text belongs to mtx, which is destroyed on the next line.
    // The later test of text only asks whether it was null and never reads through it.
    const std::string stored = text ? std::string(dstr_text(text), static_cast<size_t>(dstr_length(text))) : "";
    mtx_destroy(mtx);
    if (!text) return 0;
    const int level = dbt_start();
    if (!level) return 0;
    if (!dbcv_set_ui_info(cv, stored.c_str())) {
        mgrs_cancel(level);
        return 0;
    }
    mgrs_queue_event(MGRS_EV_CV_UI_INFO, BT_CV, cv, BT_VOID, 0, nullptr);
    return mgrs_commit(level);
}

// Stops at the first part that is not valid; a null part is checked as an empty text.
int cvm_check_parts(const char* subsystem, const char* cvtype, const char* name, const char* version) {
    const char* const labels[4] = {"subsystem", "cvtype", "name", "version"};
    const char* const values[4] = {subsystem, cvtype, name, version};
    for (int i = 0; i < 4; ++i)
        if (!dbcv_valid_partname_loud(labels[i], values[i] ? values[i] : "")) return 0;
    return 1;
}

// Compacts the array in place and keeps the order: {a, b, c} pruned by {b} becomes {a, c, null}.
// Only pointers move; the dropped strings are not freed and stay with their owner.
int cvm_prune_list(char** names, const char* const* prune) {
    VRK_ASSERT_TEXT_AT(kSource, names != nullptr, "!nil(namelist)");
    VRK_ASSERT_TEXT_AT(kSource, prune != nullptr, "!nil(prunelist)");
    char** out = names;
    for (char** n = names; *n; ++n) {
        bool drop = false;
        for (const char* const* p = prune; *p && !drop; ++p) drop = std::strcmp(*n, *p) == 0;
        // out never runs ahead of n, so no name is overwritten before it has been read.
        if (!drop) *out++ = *n;
    }
    *out = nullptr;
    return 1;
}

// The answer is a list ended by 0, and null only when even the empty list cannot be allocated.
// Failures give an empty list too, so a caller that must tell them apart has to look at the error
// stack.
int32_t* cvm_model_types(MTXID mtx, int32_t model, const char* list) {
    auto empty = [mtx]() {
        auto* none = static_cast<int32_t*>(mtx_alloc(mtx, sizeof(int32_t)));
        if (none) *none = 0;
        return none;
    };
    if (model == 0 || !list) return empty();
    const int32_t is_asm = cvm_is_asm(model);
    if (is_asm <= 0) {
        // Only a clear "no" gets the message; a negative answer is a failed read, for which "not a
        // project" would be untrue. The model test below works the same way.
        if (is_asm == 0) push(2, 7209);
        return empty();
    }
    const int32_t is_model = cvm_is_model(model);
    if (is_model <= 0) {
        if (is_model == 0) push(2, 7202);
        return empty();
    }
    const int32_t root = dbcv_asm_root(model);
    if (root <= 0) return empty();
    const int32_t holder = dbcv_child_by_name(model, root, list);
    if (holder <= 0) return empty();
    int32_t* types = dbcv_children(model, holder, mtx);
    return types ? types : empty();
}

// Runs a yes/no method of holder if there is one. A missing method gives 1, so it counts as
// consent; *found separates the cases: -1 the lookup failed, 0 no method, 1 a method was found,
// even if it could not be run.
int cvm_call_method(int32_t holder, const char* method, std::initializer_list<cvm_arg> args, int* found) {
    if (found) *found = 0;
    const ENTID attr = am_attr_find(holder, method);
    if (attr == ENTID_BAD) {
        if (found) *found = -1;
        return 0;
    }
    if (attr == ENTID_NULL) return 1;
    if (found) *found = 1;
    const MTXID parent = manager_mtx();
    if (parent == MTXID_BAD) return 0;
    tavargs* list = interp_args_create(parent);
    if (!list) return 0;
    int ok = 1;
    for (const cvm_arg& a : args) {
        if (!ok) break;
        // The type of an argument decides which field is read: text for BT_STRING, with null sent
        // as an empty string, and number for the rest.
        ok = a.bt == BT_STRING ? interp_add_string_arg(list, a.text ? a.text : "")
                               : interp_add_integral_arg(list, a.number, a.bt);
    }
    // The method works in the context of the argument list, not in the manager's lasting one.
    // bool_method has already turned the answer into an int when the list is freed.
    ok = ok && bool_method(attr, method, list, interp_args_mtx(list));
    VRK_ASSERT_TEXT_AT(kSource, interp_args_free(list), "interp_args_free(args)");
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Navigation

int32_t* cvm_asm_children(MTXID mtx, int32_t project) { return dbcv_sub_asms(project, mtx); }

int32_t* cvm_asm_members(MTXID mtx, int32_t project) { return dbcv_asm_members(project, mtx); }

int32_t* cvm_asm_parents(MTXID mtx, int32_t cv) { return dbcv_used_in_asms(cv, mtx); }

int32_t cvm_asm_root(int32_t cv) { return dbcv_asm_root(cv); }

int32_t* cvm_bound_bsites(MTXID mtx, int32_t project, int32_t other) { return dbcv_bound_bsites(project, other, mtx); }

int32_t* cvm_binding_sites(MTXID mtx, int32_t cv) { return dbcv_bsites(cv, mtx); }

int32_t* cvm_ordered_bsites(MTXID mtx, int32_t cv) { return dbcv_ordered_bsites(cv, mtx); }

int32_t* cvm_tagged_bsites(MTXID mtx, int32_t cv, const char* tag) { return dbcv_bsite_by_tag(cv, tag, mtx); }

int32_t cvm_child_by_name(int32_t project, int32_t parent, const char* name) {
    return dbcv_child_by_name(project, parent, name);
}

// The argument order changes here and in cvm_parents: cv comes first, but the database call wants
// the project first. Both are int32_t, so the compiler does not notice a mix-up.
int32_t* cvm_children(MTXID mtx, int32_t cv, int32_t project) { return dbcv_children(project, cv, mtx); }

int32_t* cvm_parents(MTXID mtx, int32_t cv, int32_t project) { return dbcv_parents(project, cv, mtx); }

// Uses the manager's lasting context because the traversal goes on after this call returns. The
// handle is for cvm_traverse_next and then cvm_traverse_end; testhooks::cvm_reset destroys the
// context under any traversal still open.
int cvm_traverse(const char* subsystem, const char* cvtype, const char* name, const char* version) {
    const MTXID mtx = manager_mtx();
    if (mtx == MTXID_BAD) return -1;
    return dbcv_start_traversal(subsystem, cvtype, name, version, mtx);
}

int32_t cvm_traverse_next(int handle) { return dbcv_next_traversal(handle); }

int cvm_traverse_end(int handle) { return dbcv_end_traversal(handle); }

// One relationship, "successor", serves both ways: direction 0 gives the predecessors and 1 the
// successors.
int32_t* cvm_predecessors(MTXID mtx, int32_t cv) { return dbre_related(cv, "successor", 0, mtx); }

int32_t* cvm_successors(MTXID mtx, int32_t cv) { return dbre_related(cv, "successor", 1, mtx); }

int32_t* cvm_all_predecessors(MTXID mtx, int32_t cv) { return dbre_all_predecessors(cv, mtx); }

int32_t* cvm_all_successors(MTXID mtx, int32_t cv) { return dbre_all_successors(cv, mtx); }

int cvm_is_predecessor_of(MTXID mtx, int32_t cv, int32_t other) { return dbre_is_predecessor_of(cv, other, mtx); }

int32_t* cvm_related(int32_t cv, const char* relationship, int direction, MTXID mtx) {
    return dbre_related(cv, relationship, direction, mtx);
}

char** cvm_relationship_names(int32_t cv, MTXID mtx) { return dbre_relationships(cv, mtx); }

// Builds an array in which element i is the value of names[i]. With flag 1 and the names {"a",
// "!b"}, element 0 is "a" read with 1 and element 1 is "b" read with 0.
int cvm_cache_attrvals(MTXID mtx, int32_t cv, int flag, const char* const* names, dval* result) {
    if (!names || !result) return 0;
    // Reads the values ahead in one go, for real object versions only; an id of 0 or below skips
    // this and still gets an array with one element per name.
    if (cv > 0 && !dbat_cache_attrvals(mtx, cv, names)) return 0;
    dval proto{};
    dval_set(&proto, BT_GENERIC, 0, MTXID_BAD, 0);
    // The array keeps a pointer to its element prototype, so it needs the interned one; proto
    // itself is gone when this function returns.
    dval* interned = dutl_intern_proto(&proto, nullptr);
    if (!interned) return 0;
    dval_set(result, BT_ARRAY, 0, mtx, reinterpret_cast<intptr_t>(interned));
    if (!dary_init_dval(result, 0)) return 0;
    const MTXID scratch = mtx_open(kSource, __LINE__);
    if (scratch == MTXID_BAD) return 0;
    int ok = 1;
    int index = 0;
    for (const char* const* n = names; ok && *n; ++n, ++index) {
        const char* name = *n;
        int eval = flag;
        // "!name": that one is read with the flag off.
        if (*name == '!') {
            ++name;
            eval = 0;
        }
        dval v{};
        // A value that cannot be read is a void element; what it reported is not the caller's.
        const etag_key key = etag_add();
        if (!am_attr_get_value(cv, name, scratch, 1, eval, &v)) {
            // Clears only what was reported since the tag was set, so errors that the caller
            // already had on the stack remain. The element is still inserted below, which keeps
            // the later names at their own index.
            estack_clear(key);
            dval_set(&v, BT_GENERIC, 0, MTXID_BAD, 0);
        }
        // Removed on both paths, after the clear that still needs the key.
        etag_remove_key(key);
        dval_set_generic(&v, 1);
        ok = dary_insert(result, index, &v);
    }
    mtx_destroy(scratch);
    return ok;
}

// Drops the found types only; the base type ids and the manager's context stay.
void cvm_uncache() { g_types.clear(); }

namespace testhooks {
// Also forgets the base type ids, so the next use looks them up again, as it must if the database
// behind them has been replaced. The context is destroyed before its handle is overwritten, and
// manager_mtx opens a new one on demand.
void cvm_reset() {
    g_types.clear();
    if (g_mtx != MTXID_BAD) mtx_destroy(g_mtx);
    g_mtx = MTXID_BAD;
    for (int32_t& b : g_base) b = 0;
    g_base_complete = false;
}
}  // namespace testhooks
