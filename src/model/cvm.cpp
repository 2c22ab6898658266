// Object versions: names, types, the type chain and the touch.
#include "model/cvm.h"

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "db/dbcv.h"
#include "db/dbcv_asm.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "model/am.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "tav/interp.h"

namespace {

constexpr const char* kSource = "cvm";

void push(int severity, int msg, std::initializer_list<const char*> texts = {}) {
    const char* t[2] = {nullptr, nullptr};
    size_t i = 0;
    for (const char* s : texts)
        if (i < 2) t[i++] = s;
    estack_push(severity, kSource, __LINE__, 0, msg, t[0], t[1], nullptr);
}

const char* const kBaseNames[MAX_TYPE_CVTYPES] = {"attype", "bstype", "cvtype"};
int32_t g_base[MAX_TYPE_CVTYPES] = {};
bool g_base_complete = false;

// Type lookups: "type/list" -> the type found in a model.
struct TypeEntry {
    int32_t model;
    int32_t type;
};
std::unordered_map<std::string, TypeEntry> g_types;

// The record of an object version: 1 found, 0 none, -1 a failure of the database (reported).
int record(int32_t cv, const cv_info** out) {
    *out = nullptr;
    if (cv <= 0) return cv == 0 ? 0 : -1;
    const estack_entry* top = estack_top();
    *out = dbcv_lookup(cv, 1);
    if (*out) return 1;
    return estack_top() != top ? -1 : 0;
}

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
    const ENTID attr = am_attr_lookup_inherited(type, method);
    if (attr == ENTID_BAD) return 0;
    if (attr == ENTID_NULL) {
        const char* full = cvm_fullname(cv);
        dstr* s = dstr_create(mtx, full ? full : "", full ? std::strlen(full) : 0);
        if (!s) return 0;
        dval_set(result, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(s));
        return full != nullptr;
    }
    tavargs* args = interp_args_create(mtx);
    if (!args) return 0;
    int ok = interp_add_integral_arg(args, cv, BT_CV) && mseam_method(attr, method, args, mtx, result);
    interp_args_free(args);
    if (ok && (dval_raw_basetype(result) != BT_STRING || !dval_has_init(result))) {
        push(2, 7207, {method});
        ok = 0;
    }
    return ok;
}

// A boolean method: 1 when it ran and answered true; 13505 when it answered something else.
int bool_method(ENTID attr, const char* name, tavargs* args, MTXID mtx) {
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

int32_t cvm_super_type(int32_t cv) {
    if (cv == 0) return 0;
    if (!base_types()) return -1;
    if (cvm_base_type_index(cv) >= 0) return 0;
    const cv_info* r;
    if (record(cv, &r) <= 0 || r->type <= 0) return -1;
    const int32_t answer = cvm_base_type_index(r->type) >= 0 ? r->super_type : r->type;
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

int32_t cvm_find_type(int32_t model, const char* list, const char* type_name) {
    if (model == 0 || !list || !type_name) return 0;
    const std::string key = std::string(type_name) + "/" + list;
    if (auto it = g_types.find(key); it != g_types.end() && it->second.model == model) return it->second.type;
    const int32_t root = dbcv_asm_root(model);
    if (root <= 0) return 0;
    const int32_t holder = dbcv_child_by_name(model, root, list);
    if (holder <= 0) return holder;
    const int32_t type = dbcv_child_by_name(model, holder, type_name);
    // Only found types are kept: a failure is not remembered.
    if (type > 0) g_types[key] = TypeEntry{model, type};
    return type;
}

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
        dval v = *value;
        dval_set_generic(&v, 1);
        ok = interp_add_integral_arg(args, cv, BT_CV) && interp_add_string_arg(args, attribute) &&
             interp_add_arg(args, &v) && bool_method(attr, "change_builtin", args, mtx);
        interp_args_free(args);
    }
    mtx_destroy(mtx);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Small changes

int cvm_set_type(int32_t cv, const char* type_name) {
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

// ---------------------------------------------------------------------------------------------
// Navigation

int32_t* cvm_asm_members(MTXID mtx, int32_t project) { return dbcv_asm_members(project, mtx); }

int32_t cvm_asm_root(int32_t cv) { return dbcv_asm_root(cv); }

int32_t cvm_child_by_name(int32_t project, int32_t parent, const char* name) {
    return dbcv_child_by_name(project, parent, name);
}

void cvm_uncache() { g_types.clear(); }

namespace testhooks {
void cvm_reset() {
    g_types.clear();
    for (int32_t& b : g_base) b = 0;
    g_base_complete = false;
}
}  // namespace testhooks
