// Repository builtins (see dbi.h).
#include "builtins/dbi.h"

#include <cstring>
#include <string>

#include "db/dbat.h"
#include "db/dbatrow.h"
#include "db/dbbs.h"
#include "db/dbcv.h"
#include "db/dbcv_asm.h"
#include "db/dbcv_bba.h"
#include "db/dbcv_names.h"
#include "db/dbcvacc.h"
#include "db/dbcvq.h"
#include "db/dbcvrow.h"
#include "db/dbre.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "model/acs.h"
#include "model/acsrule.h"
#include "model/bsm.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "runtime/estack.h"

namespace {

// Names the source file in error stack entries and in the memory contexts opened here.
const char kSource[] = "dbi.cpp";

// A null text or list reaches no layer: the builtin's argument is refused as of the wrong type.
template <class... T>
bool given(const char* builtin, const T*... args) {
    // One null among the arguments is enough to refuse. The line pushed is the one in this helper,
    // the same for every builtin, so the builtin's name in the entry is what tells the callers
    // apart.
    if (((args != nullptr) && ...)) return true;
    estack_push(1, kSource, __LINE__, 0, 3901, builtin, nullptr);
    return false;
}

// Gives 0 so that a worker whose failure value is 0 can return the call directly; a worker with
// another failure value must ignore it and return its own.
int refuse(const std::string& reason) {
    estack_push(2, kSource, __LINE__, 0, 14500, reason.c_str(), nullptr);
    return 0;
}

// Contexts of the workers that build their results themselves.
MTXID g_perm_mtx = MTXID_BAD;
// The two contexts live differently: g_perm_mtx is opened once and then cleared for reuse, while
// this one is exchanged for a new context by each successful query.
MTXID g_bba_mtx = MTXID_BAD;

// Counts the entries before the null terminator, which is not included. The list itself must not
// be null, so callers check that first.
int count_of(char* const* list) {
    int n = 0;
    while (list[n] != nullptr) ++n;
    return n;
}

// The integer counterpart of count_of, with 0 as the terminator: {5, 7, 0} gives 2. A 0 can
// therefore never be a value inside such a list.
int int_count_of(const int32_t* list) {
    int n = 0;
    while (list[n] != 0) ++n;
    return n;
}

}  // namespace

// ---- session and transactions

int32_t Dbi_init(const char* path) { return given("Dbi_init", path) ? dbs_init(path) : 0; }

int32_t Dbi_open(const char* path) {
    if (!given("Dbi_open", path)) return 0;
    // The reason names the database that is open, not the one asked for.
    if (dbs_is_open()) return refuse(std::string("Dbi_open: a database is open already (") + dbs_db_path() + ")");
    return dbs_open(path);
}

int32_t Dbi_close() { return dbs_close(); }

int32_t Dbi_start_tx() { return dbt_start(); }

// Only the innermost open level may be committed.
int32_t Dbi_commit_tx(int32_t level) {
    // The test against 1 matters when the current level is 0: a request for level 0 would
    // otherwise equal it and pass. With level 2 innermost, only 2 is accepted; 1 has to wait until
    // 2 has ended.
    if (level < 1 || level != dbt_tx_level())
        return refuse("Dbi_commit_tx: transaction level " + std::to_string(level) +
                      " is not the innermost open one (" + std::to_string(dbt_tx_level()) + ")");
    return mgrs_commit(level);
}

// Any open level may be cancelled (with the levels inside it); level 0 cancels nothing.
int32_t Dbi_cancel_tx(int32_t level) {
    // Unlike a commit, this accepts the whole range from 0 to the current level: with level 2
    // innermost, 0, 1 and 2 pass, and 3 or -1 is refused.
    if (level < 0 || level > dbt_tx_level())
        return refuse("Dbi_cancel_tx: transaction level " + std::to_string(level) + " is not open (" +
                      std::to_string(dbt_tx_level()) + ")");
    return mgrs_cancel(level);
}

const char* Dbi_platform() { return dbs_platform(); }

const char* Dbi_version() { return dbu_get_version(); }

void Dbi_uncache() { mgrs_uncache(); }

// ---- queries

const int32_t* Dbi_query_cvs(const char* query) { return given("Dbi_query_cvs", query) ? dbcv_query_cvs(query) : nullptr; }

const int32_t* Dbi_query_subprojs(int32_t project) { return dbcv_query_subprojs(project); }

int32_t Dbi_cache_cvs(int32_t* ids) { return given("Dbi_cache_cvs", ids) ? dbcv_cache_cvs(ids) : 0; }

char* const* Dbi_query_relationships(int32_t from, int32_t to, const char* name) {
    return given("Dbi_query_relationships", name) ? dbre_query_relationships(from, to, name, MTXID_BAD) : nullptr;
}

char* const* Dbi_pts_browse_query(const char* subquery, const char* cvtype, const char* attribute) {
    if (!given("Dbi_pts_browse_query", subquery, cvtype, attribute)) return nullptr;
    return dbcv_pts_browse_query(subquery, cvtype, attribute);
}

const int32_t* Dbi_bsites_by_cvtype(const char* cvtype) {
    return given("Dbi_bsites_by_cvtype", cvtype) ? dbbs_bsites_by_cvtype(cvtype) : nullptr;
}

char* const* Dbi_children_bindtime_ary(int32_t project, int32_t parent) {
    return dbcv_children_bindtime_ary(project, parent);
}

const int32_t* Dbi_children_bs_count_ary(int32_t project, int32_t parent) {
    return dbcv_children_bs_count_ary(project, parent);
}

char* const* Dbi_get_uniq_projnames(const char* owner, const char* status) {
    return given("Dbi_get_uniq_projnames", owner, status) ? dbcv_get_uniq_projnames(owner, status) : nullptr;
}

char* const* Dbi_get_uniq_versions(const char* subsystem, const char* cvtype, const char* name, const char* owner,
                                   const char* status) {
    if (!given("Dbi_get_uniq_versions", subsystem, cvtype, name, owner, status)) return nullptr;
    return dbcv_get_uniq_versions(subsystem, cvtype, name, owner, status);
}

int32_t Dbi_get_max_instance(const char* cvtype, const char* name, const char* prefix) {
    // The refusal value follows the builtin: -1 here, in Dbi_child_by_name and in Dbi_get_acc_key,
    // but 0 in Dbi_get_release_id. Callers compare against it, so it must not be unified.
    if (!given("Dbi_get_max_instance", cvtype, name, prefix)) return -1;
    return dbcv_get_max_instance(cvtype, name, prefix);
}

int32_t Dbi_child_by_name(int32_t project, int32_t parent, const char* name) {
    return given("Dbi_child_by_name", name) ? cvm_child_by_name(project, parent, name) : -1;
}

int32_t Dbi_get_release_id(const char* name) {
    return given("Dbi_get_release_id", name) ? dbcv_get_release_id(name) : 0;
}

// The cache base path is the first entry of its list; the templates reach the worker as the flat
// key/template pairs they are, a key without a template ending them.
namespace {
// Shared body of the two member-info builtins. The caller passes its own name so that a refusal is
// reported under the builtin the script called, and with_site picks the variant with the
// binding-site column.
char* const* member_info(const char* builtin, int32_t project, const char* base, char** attributes, char** cache,
                         char** templates, bool with_site) {
    if (!given(builtin, base, attributes, cache, templates)) return nullptr;
    // Safe to index only because given has refused a null list; an empty list has its terminator
    // at position 0 and yields the empty base path.
    const char* cache_base = cache[0] != nullptr ? cache[0] : "";
    return with_site ? bsm_get_project_member_info_bs(project, base, attributes, cache_base, templates)
                     : bsm_get_project_member_info(project, base, attributes, cache_base, templates);
}
}  // namespace

char* const* Dbi_get_project_member_info(int32_t project, const char* base, char** attributes, char** cache,
                                         char** templates) {
    return member_info("Dbi_get_project_member_info", project, base, attributes, cache, templates, false);
}

char* const* Dbi_get_project_member_info_bs(int32_t project, const char* base, char** attributes, char** cache,
                                            char** templates) {
    return member_info("Dbi_get_project_member_info_bs", project, base, attributes, cache, templates, true);
}

char* const* Dbi_get_project_cachefile_info(int32_t) { return bsm_get_project_cachefile_info(); }

// A failed query leaves the previous results where the getters find them, so their context stays
// until a query succeeds.
int32_t Dbi_bsites_bindings_attrs_query(int32_t project, int32_t parent, char** attributes) {
    if (!given("Dbi_bsites_bindings_attrs_query", attributes)) return 0;
    // The query fills a fresh context instead of the current one, so a failure can be thrown away
    // without touching the results the getters still serve.
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return -1;
    // On failure just the new context is destroyed; g_bba_mtx keeps pointing at the previous
    // results.
    if (!dbcv_bsites_bindings_attrs(project, parent, attributes, mtx)) {
        mtx_destroy(mtx);
        return 0;
    }
    // The old context goes only after the new query has succeeded. Lists obtained earlier from the
    // getters end with it, so they must be copied or dropped before the next query. The first
    // success finds MTXID_BAD and has nothing to destroy.
    if (g_bba_mtx != MTXID_BAD) mtx_destroy(g_bba_mtx);
    g_bba_mtx = mtx;
    return 1;
}

const int32_t* Dbi_bsites_bindings_attrs_getcvs() { return dbcv_bba_getcvs(); }

const int32_t* Dbi_bsites_bindings_attrs_getbsites() { return dbcv_bba_getbsites(); }

char* const* Dbi_bsites_bindings_attrs_getattrs() { return dbcv_bba_getattrs(); }

// ---- the permanent cache

void Dbi_set_perm_cache_mode(int32_t mode) { dbs_set_perm_cache_mode(mode); }

char* const* Dbi_get_perm_cache() {
    // The first call opens the context; later calls clear it, which ends the list handed out by
    // the call before. The context is kept even when a later step fails, and the next call reuses
    // it.
    if (g_perm_mtx == MTXID_BAD) {
        g_perm_mtx = mtx_open(kSource, __LINE__);
        if (g_perm_mtx == MTXID_BAD) return nullptr;
    } else {
        mtx_clear(g_perm_mtx);
    }
    char** at = dbat_get_perm_cache(g_perm_mtx);
    char** cv = dbcv_get_perm_cache(g_perm_mtx);
    // Both exports must succeed; half a cache is never handed out, since Dbi_set_perm_cache
    // expects both parts around the separator.
    if (at == nullptr || cv == nullptr) return nullptr;
    const int na = count_of(at), nc = count_of(cv);
    // The two extra slots are for the separator and the terminator. With 3 attribute strings and 2
    // object-version strings there are 7 slots: 0 to 2, the separator at 3, then 4 and 5, and null
    // at 6. The cast makes the sum and the product size_t arithmetic.
    auto* out = static_cast<char**>(mtx_alloc(g_perm_mtx, (static_cast<size_t>(na) + nc + 2) * sizeof(char*)));
    if (out == nullptr) return nullptr;
    // Copies the pointers, not the texts, so the result depends on the strings in g_perm_mtx and
    // has to live in the same context.
    std::memcpy(out, at, na * sizeof(char*));
    // sizeof includes the closing NUL, so the copy is a complete C string.
    out[na] = static_cast<char*>(mtx_copy(g_perm_mtx, DBI_PERM_CACHE_SEPARATOR, sizeof DBI_PERM_CACHE_SEPARATOR));
    if (out[na] == nullptr) return nullptr;
    std::memcpy(out + na + 1, cv, nc * sizeof(char*));
    out[na + 1 + nc] = nullptr;
    return out;
}

int32_t Dbi_set_perm_cache(char** strings) {
    if (!given("Dbi_set_perm_cache", strings)) return 0;
    // Finds the first separator, or the terminator when there is none. For {"a", separator, "b",
    // null} sep is 1: the attribute cache gets {"a"} and the object-version cache gets {"b"}.
    int sep = 0;
    while (strings[sep] != nullptr && std::strcmp(strings[sep], DBI_PERM_CACHE_SEPARATOR) != 0) ++sep;
    // Must be read before the slot is overwritten below, because afterwards the separator can no
    // longer be told from the end of the list.
    const bool found = strings[sep] != nullptr;
    char* const kept = strings[sep];
    // Ends the list at the separator for the length of one call, so the attribute cache sees its
    // own part without a copy being made. This is why the parameter is a writable array.
    strings[sep] = nullptr;
    const int loaded = dbat_set_perm_cache(strings);
    // Put back before the result is looked at, so the caller's array is unchanged on failure too.
    strings[sep] = kept;
    // A list without a separator gives 0 although its strings have already been handed to the
    // attribute cache. A failed attribute import also stops here, before the object-version cache
    // is touched.
    if (!loaded || !found) return 0;
    // When the separator is the last entry this points at the terminator, so an empty list is
    // passed on.
    return dbcv_set_perm_cache(strings + sep + 1);
}

int32_t Dbi_db_perm_cache_state() { return dbs_perm_cache_state(); }

int32_t Dbi_set_db_perm_cache_state(int32_t state) {
    // Checked here because the state belongs to the database and not to the session;
    // Dbi_set_perm_cache_mode has no such condition.
    if (!dbt_intransac()) return refuse("Dbi_set_db_perm_cache_state: no transaction is open");
    return dbs_set_perm_cache_state(state);
}

// ---- names and acceleration keys

int32_t Dbi_valid_cv_partname(const char* part, const char* value) {
    return given("Dbi_valid_cv_partname", part, value) ? dbcv_valid_partname_loud(part, value) : 0;
}

int32_t Dbi_valid_cv_partname_quiet(const char* part, const char* value) {
    return given("Dbi_valid_cv_partname_quiet", part, value) ? dbcv_valid_partname_quiet(part, value) : 0;
}

int32_t Dbi_valid_attr_name(const char* name) { return given("Dbi_valid_attr_name", name) ? dbat_valid_name(name) : 0; }

int32_t Dbi_get_acc_key(const char* attribute, const char* value) {
    return given("Dbi_get_acc_key", attribute, value) ? dbcv_get_acc_key(attribute, value) : -1;
}

int32_t Dbi_get_max_acckeys() { return dbu_get_max_acckeys(); }

const char* Dbi_get_acc_key_name(int32_t n) {
    // The upper bound is inclusive: if the maximum is 20, keys 0 to 20 are accepted, which is 21
    // of them.
    if (n < 0 || n > dbu_get_max_acckeys()) {
        // The 0 from refuse is dropped, since this worker reports failure as a null text.
        refuse("Dbi_get_acc_key_name: no acceleration key " + std::to_string(n) + " (keys 0 to " +
               std::to_string(dbu_get_max_acckeys()) + ")");
        return nullptr;
    }
    return dbu_acckey_attr(n);
}

int32_t Dbi_set_local_dbid(const char* dbid) {
    return given("Dbi_set_local_dbid", dbid) ? dbcv_set_local_dbid(dbid) : -1;
}

// ---- acs adapters

int32_t ccg_Acs_chk_secur(const char* op, int32_t cv, char** names, char** values) {
    // The name reported leaves out the ccg_ prefix, so the error shows the function as the object
    // model calls it. The other adapters do the same.
    if (!given("Acs_chk_secur", op, names, values)) return 0;
    return Acs_chk_secur(op, cv, names, values);
}

// The counts a script gives are held against the lists it gives (an integer list ends at its first
// 0; no state value is 0).
int32_t ccg_Acs_init_access(char** names, int32_t* values, int32_t count, char** tnames, int32_t* from,
                            int32_t* to, int32_t tcount) {
    // These checks come before the counting below, which would read through a null list. The ||
    // stops at the first refusal, so at most one entry is pushed.
    if (!given("Acs_init_access", names, tnames) || !given("Acs_init_access", values, from, to)) return 0;
    // A count may be smaller than the lists but not larger, because Acs_init_access is told the
    // count and not where the lists end. Three names with values {1, 2, 0} allow a count of 2; a
    // count of 3 is refused.
    if (count < 0 || count > count_of(names) || count > int_count_of(values))
        return refuse("Acs_init_access: " + std::to_string(count) + " status entries asked for, fewer given");
    // A transition needs a name, a from value and a to value, so the shortest of the three lists
    // sets the limit. A count of 0 passes.
    if (tcount < 0 || tcount > count_of(tnames) || tcount > int_count_of(from) || tcount > int_count_of(to))
        return refuse("Acs_init_access: " + std::to_string(tcount) + " transitions asked for, fewer given");
    return Acs_init_access(names, values, count, tnames, from, to, tcount);
}

int32_t ccg_Acs_token_init(const char* text) { return given("Acs_token_init", text) ? Acs_token_init(text) : 0; }

int32_t ccg_Acs_chk_role(const char* role) { return given("Acs_chk_role", role) ? Acs_chk_role(role) : 0; }

int32_t ccg_Acs_chk_tran(int32_t cv, const char* status) {
    return given("Acs_chk_tran", status) ? Acs_chk_tran(cv, status) : 0;
}

int32_t ccg_Acs_status_to_int(const char* name) {
    return given("Acs_status_to_int", name) ? Acs_status_to_int(name) : -1;
}

int32_t ccg_Acs_get_privileges_by_role(const char* role) {
    return given("Acs_get_privileges_by_role", role) ? Acs_get_privileges_by_role(role) : 0;
}

MTXID testhooks::dbi_bba_mtx() { return g_bba_mtx; }
