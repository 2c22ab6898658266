// Attribute lookup, built-in attributes and attribute types.
#include "model/am.h"

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "db/dbatrow.h"
#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/bsm.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "rfc/rfcident.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"

namespace {

constexpr const char* kSource = "am";

// Type chains are followed this deep at most; a longer one is taken for corrupt data.
constexpr int kMaxChain = 64;

// Reports under this module's name with 0 as the fourth argument; the texts are the strings that
// go with the message number.
void push(int severity, int msg, std::initializer_list<const char*> texts = {}) {
    estack_push_list(severity, kSource, __LINE__, 0, msg, texts);
}

// Rows must stay in the order of the T_ enum below, because g_builtins and am_builtin_attype use
// those values as indexes. The last number, the object version id, is 0 until
// am_init_builtin_attypes fills it in place, so pointers to rows stay valid. Only tav_method is a
// method type, and tav_data alone has no edit type.
am_attype g_types[AM_ATTYPE_COUNT] = {
    {"boolean", BT_BOOLEAN, 1, 1, 0, 5, 0}, {"integer", BT_INTEGER, 1, 1, 0, 2, 0},
    {"float", BT_FLOAT, 1, 1, 0, 4, 0},     {"string", BT_STRING, 1, 1, 0, 1, 0},
    {"text", BT_STRING, 1, 1, 0, 3, 0},     {"time", BT_TIME, 1, 1, 0, 6, 0},
    {"tav_method", BT_STRING, 1, 1, 1, 3, 0}, {"tav_data", BT_GENERIC, 1, 1, 0, 0, 0},
};
enum { T_BOOLEAN, T_INTEGER, T_FLOAT, T_STRING, T_TEXT, T_TIME, T_METHOD, T_DATA };

// Sorted by name, with index equal to position: am_builtin_attr_find starts at fixed positions, so
// inserting or moving a row means changing its switch too. The numbers after the name are
// read_only, the type's row in g_types, and optional, which is 0 throughout.
const am_builtin g_builtins[AM_BUILTIN_COUNT] = {
    {AM_BI_CREATE_TIME, "create_time", 0, T_TIME, 0}, {AM_BI_CVTYPE, "cvtype", 1, T_STRING, 0},
    {AM_BI_IS_ASM, "is_asm", 1, T_BOOLEAN, 0},        {AM_BI_IS_MODEL, "is_model", 1, T_BOOLEAN, 0},
    {AM_BI_IS_PRODUCT, "is_product", 0, T_BOOLEAN, 0}, {AM_BI_MODIFY_TIME, "modify_time", 0, T_TIME, 0},
    {AM_BI_NAME, "name", 0, T_STRING, 0},             {AM_BI_OWNER, "owner", 0, T_STRING, 0},
    {AM_BI_RELEASE, "release", 0, T_STRING, 0},       {AM_BI_STATUS, "status", 0, T_STRING, 0},
    {AM_BI_SUBSYSTEM, "subsystem", 0, T_STRING, 0},   {AM_BI_VERSION, "version", 0, T_STRING, 0},
};

// Set only after a whole run of am_init_builtin_attypes; while it is false, ensure_types tries the
// run again on the next need.
bool g_types_complete = false;

// The lookup cache: filled in order, then replaced round robin.
constexpr int kCacheSize = 512;
// The key is cv, inherit and name together, so the own and the inherited answer for one name take
// separate entries. An id of ENTID_NULL records that the attribute is absent.
struct CacheEntry {
    ENTID id;
    int32_t cv;
    int inherit;
    std::string name;
};
CacheEntry g_cache[kCacheSize];
// Entries in use; slots from here on may hold old data and are not read.
int g_cache_count = 0;
// The slot to be replaced next, used only once the cache is full.
int g_cache_next = 0;

// The pointer leads into g_cache and holds only until the next cache_put, so lookup takes the id
// from it at once.
const CacheEntry* cache_find(int32_t cv, const char* name, int inherit) {
    dbs_use_caches();
    for (int i = 0; i < g_cache_count; ++i) {
        const CacheEntry& e = g_cache[i];
        if (e.cv == cv && e.inherit == inherit && e.name == name) return &e;
    }
    return nullptr;
}

void cache_put(int32_t cv, const char* name, int inherit, ENTID id) {
    // An existing key is overwritten in place, which keeps keys unique; lookup may reach a key
    // again that it has already stored.
    for (int i = 0; i < g_cache_count; ++i) {
        CacheEntry& e = g_cache[i];
        if (e.cv == cv && e.inherit == inherit && e.name == name) {
            e.id = id;
            return;
        }
    }
    CacheEntry* e;
    if (g_cache_count < kCacheSize) {
        e = &g_cache[g_cache_count++];
    } else {
        e = &g_cache[g_cache_next];
        // With 512 entries in use, the next new key replaces slot 0, the one after it slot 1, and
        // after slot 511 the turn comes back to 0.
        g_cache_next = (g_cache_next + 1) % kCacheSize;
    }
    e->id = id;
    e->cv = cv;
    e->inherit = inherit;
    e->name = name;
}

// The next step up the type chain: above 0 a type, 0 the end, -1 a failure (reported) or no type.
// *failed tells a failure of the database from a chain that merely ends.
int32_t super_of(int32_t cv, bool* failed) {
    // cvm_super_type gives -1 both for a failure and for no type, so the top of the error stack is
    // noted before the call: only a -1 that also left a new entry counts as a failure.
    const estack_entry* top = estack_top();
    const int32_t st = cvm_super_type(cv);
    *failed = st == -1 && estack_top() != top;
    return st;
}

// Looks at the object version itself, then recurses up the type chain, caching the answer at each
// level it passes. If 700 has type 600 and only 600 owns "x", an inherited lookup on 700 stores
// (700, own) as absent, then (600, inherited) and (700, inherited) with the id. ENTID_BAD is
// returned before it can be stored, so a failed lookup is tried again next time.
ENTID lookup(int32_t cv, const char* name, int inherit, int depth) {
    if (const CacheEntry* e = cache_find(cv, name, inherit)) return e->id;
    ENTID id = dbat_lookup(cv, name);
    if (id == ENTID_BAD) return id;
    if (id == ENTID_NULL && inherit) {
        // The own row is now known to be missing, whatever the chain brings, so that answer is
        // kept for later lookups without inheritance.
        cache_put(cv, name, 0, ENTID_NULL);
        // Depth starts at 0, so 65 levels are searched; the error comes only when the one at depth
        // 64 lacks the attribute too.
        if (depth >= kMaxChain) {
            push(1, 13700);
            return ENTID_BAD;
        }
        bool failed = false;
        const int32_t st = super_of(cv, &failed);
        if (failed) return ENTID_BAD;
        // With no further type the id stays ENTID_NULL, and the absence is cached below as the
        // inherited answer.
        if (st > 0) {
            id = lookup(st, name, inherit, depth + 1);
            if (id == ENTID_BAD) return id;
        }
    }
    cache_put(cv, name, inherit, id);
    return id;
}

// Code that reads the cv field of g_types calls this first, since the ids are 0 before the tables
// are completed.
bool ensure_types() { return g_types_complete || am_init_builtin_attypes(); }

// The string is created in mtx and the cell only points to it. A null from dstr_create ends up as
// a null pointer in the cell, which am_builtin_value tests for.
void set_string(dval* cell, MTXID mtx, const char* text) {
    dstr* s = dstr_create(mtx, text, std::strlen(text));
    dval_set(cell, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(s));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lookup

ENTID am_attr_lookup(int32_t cv, const char* name, int inherit) {
    // Ids that are themselves results can be passed straight in: 0 (no object version) answers
    // "none" and a negative id answers "failure", without touching the database.
    if (cv <= 0) return cv == 0 ? ENTID_NULL : ENTID_BAD;
    // inherit is brought to 0 or 1 because it is compared as part of the cache key; 1 and 2 would
    // otherwise make two entries for one question.
    return lookup(cv, name ? name : "", inherit ? 1 : 0, 0);
}

ENTID am_attr_id(int32_t cv, const char* name, int inherit) { return am_attr_lookup(cv, name, inherit); }

ENTID am_attr_lookup_inherited(int32_t cv, const char* name) {
    const ENTID id = am_attr_lookup(cv, name, 1);
    if (id == ENTID_BAD || id == ENTID_NULL) return id;
    // The attribute exists at this point, so a type id of 0 or below is an error here and not an
    // absence.
    const int32_t type = dbat_cached_type(id.id, id.table);
    if (type <= 0) {
        push(1, 13700);
        return ENTID_BAD;
    }
    const am_attype* row = am_attype_record(type);
    if (!row) return ENTID_BAD;
    return row->is_method ? id : ENTID_NULL;
}

ENTID am_attr_find(int32_t cv, const char* name) { return am_attr_lookup_inherited(cv, name); }

// Must run after a change to stored attributes or type chains, since absences are cached too and a
// newly created attribute would otherwise stay hidden.
void am_uncache() {
    // The binding-site manager keeps handles of method attributes too.
    bsm_uncache();
    // Resetting the count is enough to empty the cache, as searches stop there; the old names stay
    // in their slots until overwritten.
    g_cache_count = 0;
    g_cache_next = 0;
}

// ---------------------------------------------------------------------------------------------
// Built-in tables

int am_init_builtin_attypes() {
    // Cleared first, so a run that stops halfway leaves the tables marked incomplete even though
    // some rows already have their ids.
    g_types_complete = false;
    for (am_attype& t : g_types) {
        const int32_t id = dbcv_identify("TV", "attype", t.name, "1");
        // A negative id is a failed query and adds no message here; 0 means the type object
        // version does not exist, which is reported as 13702.
        if (id < 0) return 0;
        if (id == 0) {
            push(1, 13702);
            return 0;
        }
        t.cv = id;
    }
    for (const am_builtin& b : g_builtins) {
        if (b.attype < 0 || b.attype >= AM_ATTYPE_COUNT || g_types[b.attype].cv <= 0) {
            push(1, 13701);
            return 0;
        }
    }
    g_types_complete = true;
    return 1;
}

// The first letter picks the position of the first row with that letter, and the scan stops where
// the letter changes. "subsystem" starts at 9, passes "status" and matches at 10; "size" tries 9
// and 10, then stops at "version". Built-in names depend on the name alone, so cv plays no part.
const am_builtin* am_builtin_attr_find(int32_t cv, const char* name) {
    (void)cv;
    if (!name || !*name) return nullptr;
    int start;
    switch (name[0]) {
    case 'c': start = 0; break;
    case 'i': start = 2; break;
    case 'm': start = 5; break;
    case 'n': start = 6; break;
    case 'o': start = 7; break;
    case 'r': start = 8; break;
    case 's': start = 9; break;
    case 'v': start = 11; break;
    default: return nullptr;
    }
    for (int i = start; i < AM_BUILTIN_COUNT && g_builtins[i].name[0] == name[0]; ++i)
        if (std::strcmp(g_builtins[i].name, name) == 0) return &g_builtins[i];
    return nullptr;
}

// Matches only the eight built-in types themselves; a type derived from one gives null here and
// needs am_attype_record.
const am_attype* am_attype_by_cv(int32_t cv) {
    if (cv <= 0 || !ensure_types()) return nullptr;
    for (const am_attype& t : g_types)
        if (t.cv == cv) return &t;
    return nullptr;
}

const am_attype* am_attype_record(int32_t type) {
    if (type <= 0) {
        // Only a missing type (0) is reported; a negative id stands for an earlier failure and
        // passes through without a second message.
        if (type == 0) push(1, 13700);
        return nullptr;
    }
    // Tested before the walk because am_attype_by_cv also gives null when the tables cannot be
    // completed, which would otherwise look like a chain without a built-in type and end in 13700.
    if (!ensure_types()) return nullptr;
    int32_t t = type;
    for (int depth = 0; depth <= kMaxChain; ++depth) {
        if (const am_attype* row = am_attype_by_cv(t)) return row;
        const int32_t st = cvm_super_type(t);
        if (st == -1) return nullptr;
        if (st == 0) break;
        t = st;
    }
    push(1, 13700);
    return nullptr;
}

// ensure_types must run before row->cv is read: the row points into g_types, and the call may be
// what fills the id.
int32_t am_attype_cv(const am_attype* row) { return row && ensure_types() ? row->cv : 0; }

const am_attype* am_builtin_attype(const am_builtin* row) { return row ? &g_types[row->attype] : nullptr; }

const char* const* am_builtin_names() {
    // One element more than there are names; it stays null and ends the list. A non-null first
    // element shows that the list has been filled.
    static const char* names[AM_BUILTIN_COUNT + 1] = {};
    if (!names[0])
        for (int i = 0; i < AM_BUILTIN_COUNT; ++i) names[i] = g_builtins[i].name;
    return names;
}

// ---------------------------------------------------------------------------------------------
// Built-in values

int am_builtin_value(int32_t cv, const am_builtin* row, MTXID mtx, dval* result) {
    const char* text = nullptr;
    // Tells the text cases from the scalar ones, whose text is also null; only for the former does
    // a null text mean failure.
    bool is_text = false;
    switch (row->index) {
    case AM_BI_CREATE_TIME: dval_set(result, BT_TIME, INIT, MTXID_BAD, dbcv_create_time(cv)); break;
    case AM_BI_MODIFY_TIME: dval_set(result, BT_TIME, INIT, MTXID_BAD, dbcv_modify_time(cv)); break;
    case AM_BI_IS_ASM: dval_set(result, BT_BOOLEAN, INIT, MTXID_BAD, dbcv_is_asm(cv) ? 1 : 0); break;
    case AM_BI_IS_MODEL: dval_set(result, BT_BOOLEAN, INIT, MTXID_BAD, dbcv_is_model(cv) ? 1 : 0); break;
    case AM_BI_IS_PRODUCT: {
        const int32_t p = dbcv_is_product(cv);
        // -1 is the stored mark for "unset", distinct from 0, so the flag has three states: void,
        // false and true.
        if (p == -1) {
            dval_set(result, BT_VOID, 0, MTXID_BAD, 0);
        } else {
            dval_set(result, BT_BOOLEAN, INIT, MTXID_BAD, p ? 1 : 0);
        }
        break;
    }
    case AM_BI_RELEASE:
        text = dbcv_release_name(cv);
        // A missing release is an ordinary state and reads as void, unlike the other texts, where
        // null makes the call fail.
        if (!text) {
            dval_set(result, BT_VOID, 0, MTXID_BAD, 0);
            break;
        }
        is_text = true;
        break;
    case AM_BI_STATUS:
        // The state is checked first so that a failure there returns 0 before a status name is
        // asked for.
        if (acs_cv_state(cv) == -1) return 0;
        text = acs_cv_status_name(cv);
        is_text = true;
        break;
    case AM_BI_CVTYPE: text = dbcv_cvtype(cv); is_text = true; break;
    case AM_BI_NAME: text = dbcv_name(cv); is_text = true; break;
    case AM_BI_OWNER: text = dbcv_owner(cv); is_text = true; break;
    case AM_BI_SUBSYSTEM: text = dbcv_subsystem(cv); is_text = true; break;
    case AM_BI_VERSION: text = dbcv_version(cv); is_text = true; break;
    default: return 0;
    }
    if (is_text) {
        if (!text) return 0;
        set_string(result, mtx, text);
        if (!dval_get_ptr(result)) return 0;
    }
    // Reached by void results too, so callers get the generic mark whatever the value's type.
    dval_set_generic(result, 1);
    return 1;
}

// Runs the checks, writes the column, touches the object version, queues the event and commits.
// Once the level is open, each way out must go through fail or mgrs_commit, or the transaction
// would stay open.
int am_set_builtin_value(int32_t cv, const am_builtin* row, const dval* value) {
    const int level = dbt_start();
    if (!level) return 0;
    auto fail = [level]() {
        mgrs_cancel(level);
        return 0;
    };
    if (row->read_only) {
        // The project and model flags are never written here, whatever the caller's privileges.
        if (!(acs_privileges() & PRIVILEGE_SET_READ_ONLY) || row->index != AM_BI_CVTYPE) {
            push(2, 13707, {row->name});
            return fail();
        }
    }
    const am_attype* type = am_builtin_attype(row);
    const int held = dval_raw_basetype(value);
    // The base type must match exactly, with no conversion: an integer offered for "owner" is
    // refused with 13704, as is a cell without a value.
    if (!dval_has_init(value) || held != type->basetype) {
        push(2, 13704);
        return fail();
    }
    if (!cvm_check_builtin_change(cv, row->name, value)) return fail();
    // Both forms are taken before the switch, and each case uses the one that fits its type, which
    // the check above has settled.
    const char* text = mseam_text(value);
    const int32_t number = dval_get_ival(value);
    int ok = 1;
    switch (row->index) {
    case AM_BI_CREATE_TIME:
        // Besides the general checks, the creation time needs the role vrk_admin; the modify time
        // has no such condition.
        if (std::strcmp(rfc_get_role(), "vrk_admin") != 0) {
            push(2, 13709);
            return fail();
        }
        ok = dbcv_set_create_time(cv, number);
        break;
    // The type link is set first, and the cvtype column is written only if that worked; a failure
    // of either cancels both.
    case AM_BI_CVTYPE: ok = cvm_set_type(cv, text) && dbcv_set_cvtype(cv, text); break;
    case AM_BI_STATUS:
        // The status change does the whole work: its touch, event and audit included.
        if (!mseam_set_status(cv, text)) return fail();
        // Returns here to skip the touch and the event below, which would otherwise happen twice.
        return mgrs_commit(level);
    case AM_BI_IS_PRODUCT: ok = dbcv_set_is_product(cv, number ? 1 : 0); break;
    case AM_BI_MODIFY_TIME: ok = dbcv_set_modify_time(cv, number); break;
    case AM_BI_NAME: ok = dbcv_set_name(cv, text); break;
    case AM_BI_OWNER: ok = dbcv_set_owner(cv, text); break;
    case AM_BI_RELEASE: ok = dbcv_set_release(cv, text); break;
    case AM_BI_SUBSYSTEM: ok = dbcv_set_subsystem(cv, text); break;
    case AM_BI_VERSION: ok = dbcv_set_version(cv, text); break;
    default: ok = 0; break;
    }
    if (!ok) return fail();
    // The two times are left out, so a time set explicitly is not followed by a touch.
    if (row->index != AM_BI_CREATE_TIME && row->index != AM_BI_MODIFY_TIME && !cvm_touch(cv)) return fail();
    mgrs_queue_event(MGRS_EV_ATTR_SET, BT_CV, cv, BT_VOID, 0, row->name);
    return mgrs_commit(level);
}

int am_builtin_present(int32_t cv, const am_builtin* row) {
    (void)cv;
    // Every built-in attribute is present on every object version unless it is optional.
    return row->optional ? 0 : 1;
}

// Writes the values that am_builtin_value reads as void: -1 for is_product and null for release.
// Unlike am_set_builtin_value it opens no transaction and neither touches nor sends an event.
int am_builtin_clear(int32_t cv, const am_builtin* row) {
    switch (row->index) {
    case AM_BI_IS_PRODUCT: return dbcv_set_is_product(cv, -1);
    case AM_BI_RELEASE: return dbcv_set_release(cv, nullptr);
    default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Questions about attributes and their types

int32_t am_attr_type(int32_t cv, const char* name, int inherit) {
    // Built-in names are tried first, so a stored attribute of the same name would never be
    // reached.
    if (const am_builtin* b = am_builtin_attr_find(cv, name)) {
        const int32_t t = am_attype_cv(am_builtin_attype(b));
        return t > 0 ? t : -1;
    }
    const ENTID id = am_attr_lookup(cv, name, inherit);
    if (id == ENTID_BAD) return -1;
    if (id == ENTID_NULL) return 0;
    return dbat_cached_type(id.id, id.table);
}

int am_attr_exists(int32_t cv, const char* name, int inherit) {
    if (!name) name = "";
    // The name is checked before the built-in table is consulted, so an invalid name gives 13510
    // and no lookup.
    if (!dbat_valid_name(name)) {
        push(2, 13510, {name});
        return 0;
    }
    if (const am_builtin* b = am_builtin_attr_find(cv, name)) return am_builtin_present(cv, b);
    const ENTID id = am_attr_lookup(cv, name, inherit);
    // A failed lookup answers 0 just like an absent attribute.
    return id != ENTID_BAD && id != ENTID_NULL ? 1 : 0;
}

int32_t am_attr_owner(int32_t cv, const char* name) {
    if (!name) name = "";
    if (am_builtin_attr_find(cv, name)) return cv;
    const ENTID id = am_attr_lookup(cv, name, 1);
    if (id == ENTID_BAD) return -1;
    if (id == ENTID_NULL) {
        const char* full = cvm_fullname(cv);
        const std::string f = full ? full : "";
        push(2, 13506, {name, f.c_str()});
        return 0;
    }
    return dbat_owner(id.id, id.table);
}

// Collects the built-in names first, then the object version's own, then those of its types from
// the nearest up. A name met again is dropped, so an attribute overridden along the chain is
// listed once. With cv 0 or below the list holds only its terminator.
char** am_attr_list(int32_t cv, MTXID mtx, int32_t type, int inherit) {
    std::vector<std::string> names;
    auto add = [&names](const char* n) {
        for (const std::string& have : names)
            if (have == n) return;
        names.emplace_back(n);
    };
    if (cv > 0) {
        for (const am_builtin& b : g_builtins) {
            if (!am_builtin_present(cv, &b)) continue;
            // Compares with the exact type, so a filter on a type derived from "string" does not
            // bring in the built-in string attributes.
            if (type != 0 && am_attype_cv(am_builtin_attype(&b)) != type) continue;
            add(b.name);
        }
        int32_t owner = cv;
        for (int depth = 0; owner > 0 && depth <= kMaxChain; ++depth) {
            char** own = dbat_get_attrs(owner, type, mtx);
            if (!own) return nullptr;
            for (char** p = own; *p; ++p) add(*p);
            if (!inherit) break;
            owner = cvm_super_type(owner);
        }
    }
    auto** out = static_cast<char**>(mtx_alloc(mtx, (names.size() + 1) * sizeof(char*)));
    if (!out) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        out[i] = static_cast<char*>(mtx_copy(mtx, names[i].c_str(), names[i].size() + 1));
        if (!out[i]) return nullptr;
    }
    out[names.size()] = nullptr;
    return out;
}

namespace {

// The boolean attribute `flag` of an attribute type, read with methods run: a void value gives 1,
// a value of another type `msg` and 1.
int type_flag(int32_t type, const char* flag, int msg) {
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 1;
    dval v{};
    int answer = 1;
    if (mseam_attr_value(type, flag, mtx, 1, 1, &v)) {
        const int held = dval_raw_basetype(&v);
        if (!dval_has_init(&v) || held == BT_VOID) {
            answer = 1;
        } else if (held != BT_BOOLEAN) {
            push(2, msg);
        } else {
            answer = dval_get_ival(&v) ? 1 : 0;
        }
    }
    // The cell may point into this context, so the answer is taken out before it is destroyed.
    mtx_destroy(mtx);
    return answer;
}

}  // namespace

// The built-in types answer from their row, which is 1 for all eight; a derived type is asked for
// its own "is_protected" attribute and can therefore answer 0.
int am_is_protected(int32_t type) {
    if (const am_attype* row = am_attype_by_cv(type)) return row->is_protected;
    return type_flag(type, "is_protected", 13503);
}

int am_attr_is_protected(int32_t cv, const char* name) {
    const int32_t type = am_attr_type(cv, name, 1);
    // Covers both an absent attribute (0) and a failure (-1): in doubt the attribute counts as
    // protected.
    if (type <= 0) return 1;
    return am_is_protected(type);
}

// Takes an attribute, not a type as am_is_protected does, and likewise answers 1 when the type
// cannot be found.
int am_is_dependency(int32_t cv, const char* name) {
    const int32_t type = am_attr_type(cv, name, 1);
    if (type <= 0) return 1;
    if (const am_attype* row = am_attype_by_cv(type)) return row->is_dependency;
    return type_flag(type, "is_dependency", 13504);
}

namespace testhooks {
void am_reset() {
    am_uncache();
    // Also empties the slots themselves, which am_uncache leaves filled.
    for (CacheEntry& e : g_cache) e = CacheEntry{};
    for (am_attype& t : g_types) t.cv = 0;
    g_types_complete = false;
}
int am_cache_count() { return g_cache_count; }
int am_cache_next() { return g_cache_next; }
// The name handed out points into the cache entry, so it must be used before that slot is refilled
// or reset.
int am_cache_entry(int slot, int32_t* cv, int* inherit, const char** name, ENTID* id) {
    if (slot < 0 || slot >= g_cache_count) return 0;
    const CacheEntry& e = g_cache[slot];
    *cv = e.cv;
    *inherit = e.inherit;
    *name = e.name.c_str();
    *id = e.id;
    return 1;
}
}  // namespace testhooks
