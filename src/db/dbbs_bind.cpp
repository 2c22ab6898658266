/*
 * Reads and writes the rows of the bind table, in which a child is bound at a site under a parent
 * inside one project. Single-row operations run prepared statements through dbad_execute_prepared,
 * while the set readers fetch through named cursors into arrays that grow by half and end with an
 * entry whose parent is 0. Writers that change which child sits at a site bring the dbcv binding
 * cache in line, but only after their statement has succeeded. The sub-tree walk collects into one
 * shared Walk record: it descends from a parent through its children, then appends the starting
 * node's own bindings. Cursors and the walk record are shared by the module, so a read must finish
 * with its cursor before the same read starts again.
 */
#include "db/dbbs_bind.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/dbad.h"
#include "db/dbcv_asm.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "dbbs_bind";
constexpr int kStart = 256;
constexpr int kModuleStart = 100;

// One flag per prepared statement, passed by address to dbad_execute_prepared. dbbs_bind_reset
// clears them by name, so a statement added here needs its flag added there too.
bool g_bind, g_unbind, g_child, g_parent, g_is_bound, g_get_bind, g_set_bind, g_get_sync, g_set_sync,
    g_get_wa, g_set_wa;

// The order of the select list is a contract with the reader: its out descriptor binds the
// variables by position, so a column moved here must move there as well.
dbad_cursor g_bindings{
    "bindings_qid", "bindings_c",
    "select has_bound_bs, has_parent, has_child, create_time \t\t\t\tfrom bind where has_asm = ?", false};
dbad_cursor g_cv_bindings{
    "bindings_cv_qid", "bindings_cv_c",
    "select has_bound_bs, has_child, create_time \t\t\t\tfrom bind where has_asm = ? and "
    "has_parent = ?",
    false};
// The placeholders are filled by position in dbbs_put_bindings, which supplies the two trailing
// times as 0.
dbad_cursor g_put{
    "put_bindings_qid", "put_bindings_c",
    "insert into \t\t\tbind (has_asm, has_bound_bs, has_parent, has_child, create_time, sync_time, "
    "wa_time) \t\t\tvalues (?, ?, ?, ?, ?, ?, ?)",
    false, true};
dbad_cursor g_par{
    "cv_parent_qid", "cv_parent_c",
    "select has_bound_bs, has_parent, create_time from bind where has_asm = ? and has_child = ?", false};
dbad_cursor g_chd{
    "cv_children_qid", "cv_children_c",
    "select has_bound_bs, has_child, create_time from bind where has_asm = ? and has_parent = ?", false};

// dbbs_bindings' array, kept across calls.
MTXID g_mtx = MTXID_BAD;
// The capacity counts entries and includes the end entry, so at most g_all_cap - 1 bindings fit
// before the array grows.
dbbs_entry* g_all = nullptr;
int g_all_cap = 0;

// The collected array of the sub-tree walk and the child seen at each of its sites.
struct Walk {
    // The context the array was allocated in. It belongs to the caller, so the module forgets the
    // array but does not free it.
    MTXID mtx = MTXID_BAD;
    dbbs_entry* arr = nullptr;
    int count = 0;
    // The block holds one entry more than cap says, and count leaves out the end entry.
    int cap = 0;
    // Keyed by site alone, not by parent and site. dbbs_fetch_bindings_chd looks here to tell a
    // repeated row from a conflicting one.
    std::unordered_map<int32_t, int32_t> sites;
};
Walk g_walk;

void assert_tx() {
    VRK_ASSERT_TEXT_AT(kSource, dbt_intransac(), "dbt_intransac()");
}
void assert_mtx(MTXID mtx) {
    VRK_ASSERT_TEXT_AT(kSource, mtx != MTXID_BAD, "mtxid != MTXID_BAD");
}

// A change addressed by (project, site) with leading values. A change of the one binding there must
// find it (14803 otherwise).
int change(bool* prepared, const char* stmt, const char* text, sqlc::Desc& in, const char* fn, bool one = false) {
    // A negative result is the only failure seen here: a statement that matched no row still gives
    // 1 unless `one` is set, so a caller that cares must set it or look at the row count itself.
    if (dbad_execute_prepared(prepared, stmt, text, &in, nullptr) < 0) {
        dbad_sqlerr(fn);
        return 0;
    }
    return one ? dbad_changed_one(14803, nullptr) : 1;
}

// A time of the binding at (project, site): 1 with the value, 0 for no row, 2 for NULL, -1 for a
// failure (reported).
int get_time(bool* prepared, const char* stmt, const char* text, int32_t site, int32_t project,
             const char* fn, int32_t* v) {
    int16_t ind = 0;
    sqlc::Desc in, out;
    in.in_long(project).in_long(site);
    out.long_(v, &ind);
    const int rc = dbad_execute_prepared(prepared, stmt, text, &in, &out);
    if (rc < 0) {
        dbad_sqlerr(fn);
        return -1;
    }
    // This test has to come before the indicator: with no row fetched, ind still has its initial 0
    // and would pass for a real time of 0.
    if (rc == sqlc::SQL_NOTFOUND) return 0;
    return ind < 0 ? 2 : 1;
}

// Serves statements whose placeholders run time, project, site. The parameters come in another
// order, site first, and these are plain integers, so the compiler will not catch a swap.
int set_time(bool* prepared, const char* stmt, const char* text, int32_t site, int32_t project, int32_t time,
             const char* fn) {
    sqlc::Desc in;
    in.in_long(time).in_long(project).in_long(site);
    return change(prepared, stmt, text, in, fn, true);
}

// NULL becomes -1 and not 0, because 0 is taken as an end mark: a parent of 0 ends an entry array
// and a child of 0 ends a list of children.
int32_t id_or(int16_t ind, int32_t v) {
    return ind < 0 ? -1 : v;
}

// The collected array, allocated in mtx when absent or made in another context.
bool walk_ready(MTXID mtx) {
    Walk& w = g_walk;
    // An array already begun in the same context is continued, which lets the child and parent
    // steps add to one collection. A caller wanting a fresh one sets g_walk.arr to null first, as
    // dbbs_fetch_cv_bindings does.
    if (w.arr && w.mtx == mtx) return true;
    w.arr = static_cast<dbbs_entry*>(mtx_alloc(mtx, (kStart + 1) * sizeof(dbbs_entry)));
    if (!w.arr) return false;
    w.mtx = mtx;
    w.count = 0;
    w.cap = kStart;
    // The sites seen belong to the old array. If they stayed, rows of the new walk would be
    // skipped as repeats or refused as conflicts.
    w.sites.clear();
    w.arr[0] = dbbs_entry{};
    return true;
}

bool walk_append(const dbbs_entry& e) {
    Walk& w = g_walk;
    // Grows early enough that the new entry and the end entry after it both fit. With a cap of 256
    // the array grows when count reaches 254, to a cap of 384 and a block of 385 entries.
    if (w.count >= w.cap - 2) {
        const int ncap = w.cap + w.cap / 2;
        void* p = mtx_realloc(w.mtx, w.arr, static_cast<size_t>(ncap + 1) * sizeof(dbbs_entry));
        if (!p) return false;
        w.arr = static_cast<dbbs_entry*>(p);
        w.cap = ncap;
    }
    w.arr[w.count++] = e;
    // The end entry is rewritten after each append, so the array is properly ended at any moment,
    // also when a later step adds nothing.
    w.arr[w.count] = dbbs_entry{};
    // emplace leaves an existing key alone, so the first child recorded for a site stays the one
    // that later rows are compared with.
    w.sites.emplace(e.site, e.child);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Single bindings

int dbbs_bind(int32_t site, int32_t project, int32_t parent, int32_t child) {
    assert_tx();
    sqlc::Desc in;
    in.in_long(project)
        .in_long(site)
        .in_long(parent)
        .in_long(child)
        .in_long(static_cast<int32_t>(sqlc::now()))
        .in_long(0)
        .in_long(0);
    if (!change(&g_bind, "dbbs_bind_qid",
                "insert into bind(has_asm, has_bound_bs, has_parent, has_child,  \t\t\tcreate_time, "
                "sync_time, wa_time) "
                "values (?, ?, ?, ?, ?, ?, ?)",
                in, "dbbs_bind"))
        return 0;
    // Reached only after the insert succeeded, so a refused binding does not get into the cache.
    dbcv_binding_cache_put(project, site, child);
    return 1;
}

int dbbs_unbind(int32_t site, int32_t project) {
    assert_tx();
    sqlc::Desc in;
    in.in_long(project).in_long(site);
    // Called without `one`, since a delete that removes several rows is accepted here. The row
    // count is then checked separately for the case of none.
    if (!change(&g_unbind, "dbbs_unbind_qid", "delete from bind where has_asm = ? and has_bound_bs = ?", in,
                "dbbs_unbind"))
        return 0;
    // Every binding at the site goes: more than one only in a repository made before the unique
    // index of (project, site), which this repairs.
    if (sqlc::status().rows < 1) {
        estack_push(2, kSource, __LINE__, 0, 14803, nullptr);
        return 0;
    }
    // A child of 0 stands for an unbound site, the same value dbbs_binding gives for none.
    dbcv_binding_cache_put(project, site, 0);
    return 1;
}

int dbbs_update_binding_child(int32_t project, int32_t site, int32_t child) {
    assert_tx();
    sqlc::Desc in;
    // The values follow the placeholders: child, create time and sync time, then project and site
    // for the where clause. The work-area time is not in the statement and keeps its value.
    in.in_long(child).in_long(static_cast<int32_t>(sqlc::now())).in_long(0).in_long(project).in_long(site);
    if (!change(&g_child, "bs_u_b_child_qid",
                "update bind set (has_child, create_time, sync_time) = \t\t\t(?, ?, ?) where has_asm = ? and "
                "has_bound_bs = ?",
                in, "dbbs_update_binding_child", true))
        return 0;
    dbcv_binding_cache_put(project, site, child);
    return 1;
}

int dbbs_update_binding_parent(int32_t project, int32_t site, int32_t parent, int32_t new_site,
                               int32_t create_time) {
    assert_tx();
    sqlc::Desc in;
    // The new site goes among the leading values and the old one last, where it picks the row.
    // Child, sync time and work-area time stay as they were.
    in.in_long(parent).in_long(new_site).in_long(create_time).in_long(project).in_long(site);
    if (!change(
            &g_parent, "bs_u_b_parent_qid",
            "update bind set (has_parent, has_bound_bs, create_time) \t\t\t= (?, ?, ?) where has_asm = ? and "
            "has_bound_bs = ?",
            in, "dbbs_update_binding_parent", true))
        return 0;
    // The row leaves one site and appears at another, so a single put could not describe the
    // change. The cache is dropped for the project instead.
    dbcv_binding_cache_drop(project);
    return 1;
}

int32_t dbbs_binding(int32_t site, int32_t project) {
    // The argument order turns round here: site first in this module, project first in dbcv.
    return dbcv_binding(project, site);
}

namespace {
// The bind rows at (project, site); -1 on a failure, reported with the caller's name.
int32_t bind_rows(int32_t site, int32_t project, const char* fn) {
    int32_t n = 0;
    int16_t ind = 0;
    sqlc::Desc in, out;
    in.in_long(project).in_long(site);
    out.long_(&n, &ind);
    const int rc = dbad_execute_prepared(
        &g_is_bound, "dbbs_is_bound_qid",
        "select count(*) from bind \t\t\twhere has_asm = ? and has_bound_bs = ?", &in, &out);
    if (rc < 0) {
        dbad_sqlerr(fn);
        return -1;
    }
    // A missing row or a NULL count reads as 0, which keeps -1 for failures alone.
    return rc == 0 && ind >= 0 ? n : 0;
}
}  // namespace

// The comparison with 0 also folds the -1 of a failure into "not bound". A caller that must tell
// the two apart needs dbbs_bind_rows.
int dbbs_is_bound(int32_t site, int32_t project) { return bind_rows(site, project, "dbbs_is_bound") > 0 ? 1 : 0; }

int32_t dbbs_bind_rows(int32_t site, int32_t project) { return bind_rows(site, project, "dbbs_bind_rows"); }

int32_t* dbbs_bound_in(int32_t site, MTXID mtx) {
    sqlc::Desc in;
    in.in_long(site);
    return dbad_fetch_entids("select has_asm from bind where has_bound_bs = ?", &in, mtx);
}

// ---------------------------------------------------------------------------------------------
// Times

int32_t dbbs_get_bind_time(int32_t site, int32_t project) {
    int32_t v = 0;
    const int r = get_time(&g_get_bind, "bs_g_bind_time_qid",
                           "select create_time from bind \t\t\twhere has_asm = ? and has_bound_bs = ?", site,
                           project, "dbbs_get_bind_time", &v);
    // No row, NULL and failure all end as 0, and only the failure has been reported. The sync and
    // work-area readers below differ: they give -1 and push a message for no row and for NULL.
    return r == 1 ? v : 0;
}

int dbbs_set_bind_time(int32_t site, int32_t project, int32_t time) {
    return set_time(&g_set_bind, "bs_s_bind_time_qid",
                    "update bind set create_time = ? \t\t\twhere has_asm = ? and has_bound_bs = ?", site,
                    project, time, "dbbs_set_bind_time");
}

int32_t dbbs_get_sync_time(int32_t site, int32_t project) {
    int32_t v = 0;
    const int r = get_time(&g_get_sync, "bs_g_sync_time_qid",
                           "select sync_time from bind \t\t\twhere has_asm = ? and has_bound_bs = ?", site,
                           project, "dbbs_get_sync_time", &v);
    // Only results 0 and 2 push a message. A result of -1 was already reported inside get_time,
    // and a second message would double it.
    if (r == 0) estack_push(2, kSource, __LINE__, 0, 14803, nullptr);
    if (r == 2) estack_push(2, kSource, __LINE__, 0, 14805, nullptr);
    return r == 1 ? v : -1;
}

int dbbs_set_sync_time(int32_t site, int32_t project, int32_t time) {
    return set_time(&g_set_sync, "bs_s_sync_time_qid",
                    "update bind set sync_time = ? \t\t\twhere has_asm = ? and has_bound_bs = ?", site,
                    project, time, "dbbs_set_sync_time");
}

int32_t dbbs_get_wa_time(int32_t site, int32_t project) {
    int32_t v = 0;
    const int r = get_time(&g_get_wa, "bs_g_wa_time_qid",
                           "select wa_time from bind where has_asm = ? and has_bound_bs = ?", site, project,
                           "dbbs_get_wa_time", &v);
    if (r == 0) estack_push(2, kSource, __LINE__, 0, 14803, nullptr);
    if (r == 2) estack_push(2, kSource, __LINE__, 0, 14804, nullptr);
    return r == 1 ? v : -1;
}

int dbbs_set_wa_time(int32_t site, int32_t project, int32_t time) {
    return set_time(&g_set_wa, "bs_s_wa_time_qid",
                    "update bind set wa_time = ? \t\t\twhere has_asm = ? and has_bound_bs = ?", site, project,
                    time, "dbbs_set_wa_time");
}

// ---------------------------------------------------------------------------------------------
// Sets of bindings

dbbs_entry* dbbs_bindings(int32_t project, int sorted) {
    if (g_mtx == MTXID_BAD) g_mtx = mtx_open(__FILE__, __LINE__);
    if (g_mtx == MTXID_BAD) return nullptr;
    // The array is allocated once and reused, so its capacity carries over from the largest
    // project read so far.
    if (!g_all) {
        g_all = static_cast<dbbs_entry*>(mtx_alloc(g_mtx, kModuleStart * sizeof(dbbs_entry)));
        if (!g_all) return nullptr;
        g_all_cap = kModuleStart;
    }
    sqlc::Desc in;
    in.in_long(project);
    if (dbad_open_cursor(&g_bindings, &in) < 0) {
        dbad_sqlerr("dbbs_bindings");
        return nullptr;
    }
    int32_t site = 0, parent = 0, child = 0, time = 0;
    int16_t ind[4] = {};
    sqlc::Desc out;
    out.long_(&site, &ind[0]).long_(&parent, &ind[1]).long_(&child, &ind[2]).long_(&time, &ind[3]);
    int n = 0;
    int rc;
    while ((rc = sqlc::fetch("bindings_c", out)) == 0) {
        // Keeps one slot free for the end entry. Starting from 100, the array grows when n is 99,
        // to 150, and next when n is 149, to 223.
        if (n >= g_all_cap - 1) {
            const int ncap = g_all_cap + g_all_cap / 2;
            void* p = mtx_realloc(g_mtx, g_all, static_cast<size_t>(ncap) * sizeof(dbbs_entry));
            if (!p) {
                sqlc::close("bindings_c");
                return nullptr;
            }
            g_all = static_cast<dbbs_entry*>(p);
            g_all_cap = ncap;
        }
        // The entry's fields run parent, child, site while the columns arrive as site, parent,
        // child, hence the indicator order 1, 2, 0. A NULL time becomes 0.
        g_all[n++] = dbbs_entry{id_or(ind[1], parent), id_or(ind[2], child), id_or(ind[0], site),
                                ind[3] < 0 ? 0 : time};
    }
    if (rc < 0) {
        dbbs_close_bindings("dbbs_bindings");
        return nullptr;
    }
    sqlc::close("bindings_c");
    g_all[n] = dbbs_entry{};
    // The range stops before the end entry. Were it included, its parent of 0 would sort ahead of
    // positive parents and the array would look empty. Entries with a NULL parent, held as -1,
    // come first.
    if (sorted)
        std::sort(g_all, g_all + n,
                  [](const dbbs_entry& a, const dbbs_entry& b) { return a.parent < b.parent; });
    return g_all;
}

// The result is a block of the caller's own in mtx, unlike the module array of dbbs_bindings, so a
// later call leaves it intact. After a failure the block is freed here and nothing is left to the
// caller.
dbbs_entry* dbbs_cv_bindings(MTXID mtx, int32_t project, int32_t parent) {
    assert_mtx(mtx);
    int cap = kStart;
    auto* arr = static_cast<dbbs_entry*>(mtx_alloc(mtx, static_cast<size_t>(cap) * sizeof(dbbs_entry)));
    if (!arr) return nullptr;
    sqlc::Desc in;
    in.in_long(project).in_long(parent);
    if (dbad_open_cursor(&g_cv_bindings, &in) < 0) {
        dbad_sqlerr("dbbs_cv_bindings");
        mtx_free(mtx, arr);
        return nullptr;
    }
    int32_t site = 0, child = 0, time = 0;
    int16_t ind[3] = {};
    sqlc::Desc out;
    out.long_(&site, &ind[0]).long_(&child, &ind[1]).long_(&time, &ind[2]);
    int n = 0;
    int rc;
    while ((rc = sqlc::fetch("bindings_cv_c", out)) == 0) {
        if (n >= cap - 1) {
            const int ncap = cap + cap / 2;
            void* p = mtx_realloc(mtx, arr, static_cast<size_t>(ncap) * sizeof(dbbs_entry));
            if (!p) {
                sqlc::close("bindings_cv_c");
                mtx_free(mtx, arr);
                return nullptr;
            }
            arr = static_cast<dbbs_entry*>(p);
            cap = ncap;
        }
        // The parent is not selected, because the where clause fixes it; the argument is copied
        // into each entry.
        arr[n++] = dbbs_entry{parent, id_or(ind[1], child), id_or(ind[0], site), ind[2] < 0 ? 0 : time};
    }
    if (rc < 0) {
        dbbs_close_cv_bindings("dbbs_cv_bindings");
        mtx_free(mtx, arr);
        return nullptr;
    }
    sqlc::close("bindings_cv_c");
    arr[n] = dbbs_entry{};
    return arr;
}

void dbbs_close_bindings(const char* name) {
    // The report is made before the close, while the failed fetch is still the last statement run.
    if (name) dbad_sqlerr(name);
    sqlc::close("bindings_c");
}

void dbbs_close_cv_bindings(const char* name) {
    if (name) dbad_sqlerr(name);
    sqlc::close("bindings_cv_c");
}

int dbbs_cmp_id(const void* a, const void* b) {
    const int32_t x = *static_cast<const int32_t*>(a);
    const int32_t y = *static_cast<const int32_t*>(b);
    // Compares instead of subtracting, since x - y can overflow for ids far apart, such as
    // -2147483648 and 1. Reading a whole entry through an int32_t pointer works because parent is
    // the first field of dbbs_entry and must remain so.
    return x < y ? -1 : x > y ? 1 : 0;
}

int dbbs_put_bindings(int32_t project, const dbbs_entry* entries) {
    assert_tx();
    if (dbad_open_cursor(&g_put, nullptr) < 0) {
        dbad_sqlerr("dbbs_put_bindings");
        return 0;
    }
    // A null array and one holding just the end entry both write nothing and count as success.
    for (const dbbs_entry* e = entries; e && e->parent != 0; ++e) {
        sqlc::Desc in;
        in.in_long(project)
            .in_long(e->site)
            .in_long(e->parent)
            .in_long(e->child)
            .in_long(e->create_time)
            .in_long(0)
            .in_long(0);
        if (sqlc::put("put_bindings_c", in) < 0) {
            dbad_sqlerr("dbbs_put_bindings");
            // Rows put before the failure are not taken back here; undoing them is up to the
            // caller's transaction.
            sqlc::close("put_bindings_c");
            return 0;
        }
    }
    // The close counts towards the result, unlike in the two set readers above: when it fails, the
    // whole operation returns 0 even though each put succeeded.
    if (sqlc::close("put_bindings_c") < 0) {
        dbad_sqlerr("dbbs_put_bindings");
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The sub-tree walk

dbbs_entry* dbbs_fetch_cv_bindings(MTXID mtx, int32_t project, int32_t cv) {
    assert_mtx(mtx);
    const int32_t root = dbcv_asm_root(project);
    if (root < 0) return nullptr;
    // In this case the result is the module array of dbbs_bindings, not a block in mtx. It is
    // overwritten by the next dbbs_bindings call and must not be freed through mtx.
    if (cv == root) return dbbs_bindings(project, 0);
    // Without this, a second walk in the same context would append to the first one's entries and
    // skip the sites it had seen. The earlier array is not freed and stays in its context.
    g_walk.arr = nullptr;  // a new collection in mtx
    if (!walk_ready(mtx)) return nullptr;
    // The order decides the layout: bindings below cv first, cv's own last. A failure below means
    // the parent step is not run, and the partly filled array is not returned.
    if (!dbbs_fetch_bindings_chd_r(mtx, project, cv) || !dbbs_fetch_bindings_par(mtx, project, cv))
        return nullptr;
    return g_walk.arr;
}

int dbbs_fetch_bindings_par(MTXID mtx, int32_t project, int32_t child) {
    assert_mtx(mtx);
    // Called by itself, this starts an array if there is none in mtx; otherwise it adds to what an
    // earlier step collected there.
    if (!walk_ready(mtx)) return 0;
    sqlc::Desc in;
    in.in_long(project).in_long(child);
    if (dbad_open_cursor(&g_par, &in) < 0) {
        dbad_sqlerr("dbbs_fetch_bindings_par");
        return 0;
    }
    int32_t site = 0, parent = 0, time = 0;
    int16_t ind[3] = {};
    sqlc::Desc out;
    out.long_(&site, &ind[0]).long_(&parent, &ind[1]).long_(&time, &ind[2]);
    int rc;
    while ((rc = sqlc::fetch("cv_parent_c", out)) == 0) {
        // The site is not looked up before the append: the conflict test belongs to the child step
        // alone.
        if (!walk_append(
                dbbs_entry{id_or(ind[1], parent), child, id_or(ind[0], site), ind[2] < 0 ? 0 : time})) {
            sqlc::close("cv_parent_c");
            return 0;
        }
    }
    if (rc < 0) {
        dbad_sqlerr("dbbs_fetch_bindings_par");
        sqlc::close("cv_parent_c");
        return 0;
    }
    sqlc::close("cv_parent_c");
    return 1;
}

int32_t* dbbs_fetch_bindings_chd(MTXID mtx, int32_t project, int32_t parent) {
    assert_mtx(mtx);
    if (!walk_ready(mtx)) return nullptr;
    int cap = kStart, n = 0;
    // Rows go to two places: full entries to the shared walk array, child ids to this list, which
    // tells the recursive walk where to go next. The caller frees the list.
    auto* kids = static_cast<int32_t*>(mtx_alloc(mtx, (kStart + 1) * sizeof(int32_t)));
    if (!kids) return nullptr;
    sqlc::Desc in;
    in.in_long(project).in_long(parent);
    if (dbad_open_cursor(&g_chd, &in) < 0) {
        dbad_sqlerr("dbbs_fetch_bindings_chd");
        mtx_free(mtx, kids);
        return nullptr;
    }
    // Captures by reference, so it frees the list at its current address even after a reallocation
    // has moved it.
    auto fail = [&] {
        sqlc::close("cv_children_c");
        mtx_free(mtx, kids);
        return nullptr;
    };
    int32_t site = 0, child = 0, time = 0;
    int16_t ind[3] = {};
    sqlc::Desc out;
    out.long_(&site, &ind[0]).long_(&child, &ind[1]).long_(&time, &ind[2]);
    int rc;
    while ((rc = sqlc::fetch("cv_children_c", out)) == 0) {
        const dbbs_entry e{parent, id_or(ind[1], child), id_or(ind[0], site), ind[2] < 0 ? 0 : time};
        // One site holds one child: a row seen before is skipped, which also ends a cycle.
        if (auto it = g_walk.sites.find(e.site); it != g_walk.sites.end()) {
            // The child of a skipped row is not put in the list either, so the walk does not go
            // down to it again. With bindings 1 to 2 and 2 to 1, the second visit to 1 finds its
            // site known and returns an empty list.
            if (it->second == e.child) continue;
            // Example: site 7 was recorded with child 10 and a row now gives site 7 with child 20.
            // The two cannot both hold, so the read is given up.
            estack_push(2, kSource, __LINE__, 0, 14800, nullptr);
            return fail();
        }
        if (n >= cap - 1) {
            const int ncap = cap + cap / 2;
            void* p = mtx_realloc(mtx, kids, static_cast<size_t>(ncap + 1) * sizeof(int32_t));
            if (!p) return fail();
            kids = static_cast<int32_t*>(p);
            cap = ncap;
        }
        if (!walk_append(e)) return fail();
        kids[n++] = e.child;
    }
    if (rc < 0) {
        dbad_sqlerr("dbbs_fetch_bindings_chd");
        return fail();
    }
    kids[n] = 0;
    // A failing close is reported but does not void the list, since the rows have been read
    // completely by then.
    if (sqlc::close("cv_children_c") < 0) dbad_sqlerr("dbbs_fetch_bindings_chd");
    return kids;
}

int dbbs_fetch_bindings_chd_r(MTXID mtx, int32_t project, int32_t parent) {
    // Depth first without recursion: a deep project cannot exhaust the stack. Each level keeps its
    // children and the position reached among them.
    struct Level {
        int32_t* kids;
        // Index of the child to visit next; the 0 that ends kids marks the level as finished.
        int next;
    };
    std::vector<Level> stack;
    // Each call reads its rows to the end and closes the cursor before returning. That is why one
    // named cursor can serve every level, and why children are kept in lists rather than fetched
    // on the way.
    int32_t* top = dbbs_fetch_bindings_chd(mtx, project, parent);
    if (!top) return 0;
    stack.push_back(Level{top, 0});
    int ok = 1;
    while (!stack.empty()) {
        Level& l = stack.back();
        const int32_t child = l.kids[l.next];
        if (child == 0) {
            mtx_free(mtx, l.kids);
            stack.pop_back();
            continue;
        }
        // Advanced before going down, so the walk resumes at the next sibling on its return. It
        // also has to precede the push_back below, which may move the levels and leave l dangling.
        ++l.next;
        // The call appends all new rows of this child together, so siblings stand side by side.
        // For 1 with children 2 and 3, and 2 with child 4, the array gets 1-2, 1-3, then 2-4.
        int32_t* kids = dbbs_fetch_bindings_chd(mtx, project, child);
        if (!kids) {
            // One site holding two children (or a failed read) below: the walk has no sound answer.
            ok = 0;
            // Only the lists still on the stack need freeing: finished levels freed theirs when
            // popped, and the failed call leaves none behind.
            for (Level& x : stack) mtx_free(mtx, x.kids);
            break;
        }
        stack.push_back(Level{kids, 0});
    }
    return ok;
}

namespace testhooks {
void dbbs_bind_reset() {
    // Destroying the context takes the dbbs_bindings array with it. The liveness test covers a
    // context that was already destroyed elsewhere.
    if (g_mtx != MTXID_BAD && mtx_is_live(g_mtx)) mtx_destroy(g_mtx);
    g_mtx = MTXID_BAD;
    g_all = nullptr;
    g_all_cap = 0;
    // Only forgets the walk's array: its memory belongs to the context the caller passed in.
    g_walk = Walk{};
    g_bind = g_unbind = g_child = g_parent = g_is_bound = g_get_bind = g_set_bind = g_get_sync = g_set_sync =
        g_get_wa = g_set_wa = false;
    // The cursors carry their own ready flag, apart from the statement flags above, so both sets
    // must be cleared for a full reset.
    for (dbad_cursor* c : {&g_bindings, &g_cv_bindings, &g_put, &g_chd, &g_par}) c->ready = false;
}
}  // namespace testhooks
