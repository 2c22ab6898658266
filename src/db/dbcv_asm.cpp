/*
 * Answers questions about a project's bind rows by running SQL on each call, with no result cached
 * here. Single ids go through single() with statements prepared once, counts through count(), and
 * lists through cursor_list() or dbad_fetch_entids() into the caller's memory context. The two
 * array readers instead build their result in a context this module owns, which the next call of
 * the same reader destroys. Failed reads are reported through dbad_sqlerr and kept apart from a
 * missing row by -1 in the single-value readers. The two time setters must run inside a
 * transaction.
 */
#include "db/dbcv_asm.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "db/dbad.h"
#include "db/dbbs.h"
#include "db/dbcv.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "platform/vrk_assert.h"

namespace {

constexpr const char* kSource = "dbcv_asm";
// Starting capacity of the growing arrays, in elements; each growth adds half, so 256 becomes 384
// and then 576.
constexpr int kStart = 256;
// Counts the reopenings after the first attempt, so a cursor is opened at most 6 times.
constexpr int kRetries = 5;
constexpr int32_t kNotPositioned = -243;  // with ISAM -111: the row cannot be positioned

// One flag for each singleton statement, handed by address to dbad_execute_prepared so that later
// calls can reuse the statement.
bool g_binding, g_root, g_by_name;
dbad_cursor g_children{"children_qid", "children_c",
                       "select unique has_child from bind where has_asm = ? and has_parent = ?", false};
dbad_cursor g_parents{"parents_qid", "parents_c",
                      "select unique has_parent from bind where has_asm = ? and has_child = ?", false};
dbad_cursor g_bound{"bound_bs_qid", "bound_bs_c",
                    "select unique has_bound_bs from bind where has_asm = ? and has_child = ?", false};
dbad_cursor g_count{
    "bsite_cnt_qid", "bsite_cnt_c",
    "select is_bsite_of, count(*) from bsite, bind \t\twhere is_bsite_of = bind.has_child and "
    "bind.has_asm = ? and \t\tbind.has_parent = ? group by is_bsite_of",
    false};
// There is no "unique" here, so a child bound at two sites of the parent gives two rows.
dbad_cursor g_times{
    "bindtime_qid", "bindtime_c",
    "select compver.name, bind.has_child, bind.create_time \t\tfrom compver, bind where has_asm = ? "
    "and \t\thas_parent = ? and has_child = compver.id",
    false};
MTXID g_count_mtx = MTXID_BAD;  // the last result of dbcv_children_bs_count_ary
MTXID g_times_mtx = MTXID_BAD;  // the last result of dbcv_children_bindtime_ary

const char* const kBindingText = "select has_child from bind where has_asm = ? and has_bound_bs = ?";

// An empty list is a real allocation holding just the terminator, so null from the list readers
// means that memory failed, not that nothing was found.
int32_t* empty_list(MTXID mtx) {
    auto* a = static_cast<int32_t*>(mtx_alloc(mtx, sizeof(int32_t)));
    if (a) a[0] = 0;
    return a;
}

// A fresh context for a module result, the previous result freed.
MTXID renew(MTXID* mtx) {
    // Destroying the context frees the earlier array and its texts in one go, so pointers from the
    // previous call die here, even if the new call then fails.
    if (*mtx != MTXID_BAD) mtx_destroy(*mtx);
    *mtx = mtx_open(__FILE__, __LINE__);
    return *mtx;
}

// One id by a prepared singleton select with two ids in: the id, 0 for no row or NULL, -1 for a
// failure (reported under fn).
int32_t single(bool* prepared, const char* stmt, const char* text, int32_t a, int32_t b, const char* fn,
               const char* name = nullptr) {
    int32_t v = 0;
    int16_t ind = 0;
    sqlc::Desc in, out;
    // Parameters are bound in the order of the question marks: a, b, then the optional name, so a
    // statement that takes a name must have it last.
    in.in_long(a).in_long(b);
    if (name) in.in_str(name);
    out.long_(&v, &ind);
    const int rc = dbad_execute_prepared(prepared, stmt, text, &in, &out);
    if (rc < 0) {
        dbad_sqlerr(fn);
        return -1;
    }
    // Failures have returned by now; what is left is a row, no row, or a row whose negative
    // indicator marks a NULL and leaves v meaningless.
    return rc == sqlc::SQL_NOTFOUND || ind < 0 ? 0 : v;
}

// A count; -1 when it could not be read (reported): a failed count is no "none".
int32_t count(const char* text, const sqlc::Desc& in, const char* fn) {
    int32_t v = 0;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&v, &ind);
    const int rc = sqlc::select_static(text, &in, out);
    if (rc < 0) {
        dbad_sqlerr(fn);
        return -1;
    }
    return rc == sqlc::SQL_NOTFOUND || ind < 0 ? 0 : v;
}

// A cursor list of ids over (project, id); a NULL id as -1. The opening is repeated at once while
// the row cannot be positioned when `exceeded` is given.
int32_t* cursor_list(dbad_cursor* c, int32_t project, int32_t id, MTXID mtx, const char* fn,
                     const char* exceeded = nullptr) {
    const char* cursor = c->cursor;
    // An id list has no owner but the caller's context, so a valid one is a precondition.
    VRK_ASSERT_TEXT_AT(kSource, mtx != MTXID_BAD, "mtxid != MTXID_BAD");
    sqlc::Desc in;
    in.in_long(project).in_long(id);
    int rc = dbad_open_cursor(c, &in);
    // Both codes must match for a retry: -243 alone has several causes, and only the ISAM code
    // tells that the row could not be positioned. Without `exceeded` the loop never runs and the
    // first result stands.
    for (int n = 0; exceeded && rc == kNotPositioned && sqlc::status().isam == sqlc::ISAM_NOT_POSITIONED;
         ++n) {
        // Reached with n = 5 after five reopenings have failed as well; rc is still negative, so
        // the error is also reported below and the empty list returned.
        if (n == kRetries) {
            std::fputs(exceeded, stderr);
            std::fflush(stderr);
            break;
        }
        rc = dbad_open_cursor(c, &in);
    }
    if (rc < 0) {
        dbad_sqlerr(fn);
        return empty_list(mtx);
    }
    int32_t v = 0;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&v, &ind);
    int cap = kStart, n = 0;
    // The extra element is reserved for the terminator, so the fetch loop may fill all cap
    // entries.
    auto* arr = static_cast<int32_t*>(mtx_alloc(mtx, (kStart + 1) * sizeof(int32_t)));
    if (!arr) {
        sqlc::close(cursor);
        return nullptr;
    }
    while ((rc = sqlc::fetch(cursor, out)) == 0) {
        // Growth happens just before a write that would not fit: with 256 ids stored, the 257th
        // makes cap 384 and the block 385 words.
        if (n == cap) {
            const int ncap = cap + cap / 2;
            void* p = mtx_realloc(mtx, arr, static_cast<size_t>(ncap + 1) * sizeof(int32_t));
            if (!p) {
                // The old block still belongs to the caller's context after a failed growth and
                // nobody else holds its address, so it is freed here.
                mtx_free(mtx, arr);
                sqlc::close(cursor);
                return nullptr;
            }
            arr = static_cast<int32_t*>(p);
            cap = ncap;
        }
        // A NULL id cannot be stored as 0, because 0 ends the list and would hide the ids after
        // it.
        arr[n++] = ind < 0 ? -1 : v;
    }
    // The loop ends on any nonzero code; only a negative one is a failure. The ids read so far are
    // then discarded, so a caller never gets a partial list.
    if (rc < 0) {
        dbad_sqlerr(fn);
        sqlc::close(cursor);
        mtx_free(mtx, arr);
        return empty_list(mtx);
    }
    arr[n] = 0;
    // Trims the block to the ids and their terminator; if that fails the larger block is kept,
    // which is just as valid.
    if (void* p = mtx_realloc(mtx, arr, static_cast<size_t>(n + 1) * sizeof(int32_t)))
        arr = static_cast<int32_t*>(p);
    sqlc::close(cursor);
    return arr;
}

int32_t* by_reader(const char* text, int32_t id, MTXID mtx) {
    sqlc::Desc in;
    in.in_long(id);
    return dbad_fetch_entids(text, &in, mtx);
}

// `trace` is a printf format that must take two %d, the time first and the project second, the
// same order as the question marks in `text`.
int set_time(const char* text, const char* trace, int32_t project, int32_t time, const char* fn) {
    VRK_ASSERT_TEXT_AT(kSource, dbt_intransac(), "dbt_intransac()");
    if (dbad_trace_on()) {
        char t[128];
        std::snprintf(t, sizeof t, trace, time, project);
        dbad_trace(fn, t);
    }
    sqlc::Desc in;
    // The order follows the SQL, not the parameter list of this function: the time belongs to the
    // set clause, the project to the where clause.
    in.in_long(time).in_long(project);
    // Only a negative code fails, so a code for "no row matched" counts as success.
    if (sqlc::exec_static(text, &in) < 0) {
        dbad_sqlerr(fn);
        return 0;
    }
    return 1;
}

}  // namespace

// The id comes straight from single(), so the statement is prepared on first use and the trace is
// written before the read, even when the read then fails.
int32_t dbcv_fetch_bindings(int32_t project, int32_t site) {
    if (dbad_trace_on()) {
        char t[160];
        std::snprintf(t, sizeof t, "%s, asmid = %d, bsid = %d", kBindingText, project, site);
        dbad_trace("dbcv_fetch_bindings", t);
    }
    return single(&g_binding, "binding_qid", kBindingText, project, site, "dbcv_fetch_bindings");
}

int32_t dbcv_binding(int32_t project, int32_t site) {
    return dbcv_fetch_bindings(project, site);
}

// Bindings are not cached here; what is cached of a project's structure elsewhere learns of the change.
void dbcv_binding_cache_put(int32_t, int32_t, int32_t) { dbs_note_structure_change(); }
void dbcv_binding_cache_drop(int32_t) { dbs_note_structure_change(); }

// The project is passed for both parameters because the root's bind row names the project as its
// own parent.
int32_t dbcv_asm_root(int32_t project) {
    if (dbad_trace_on()) {
        char t[128];
        std::snprintf(t, sizeof t, "select has_child from bind where has_asm = :asmid and has_parent = %d",
                      project);
        dbad_trace("dbcv_asm_root", t);
    }
    return single(&g_root, "asm_root_qid", "select has_child from bind where has_asm = ? and has_parent = ?",
                  project, project, "dbcv_asm_root");
}

// A null name is bound as an empty text. The name is compared as given, with no case conversion
// here.
int32_t dbcv_child_by_name(int32_t project, int32_t parent, const char* name) {
    return single(&g_by_name, "child_by_name_qid",
                  "select has_child from bind, compver where has_asm = ? and has_parent = ? \t\t and "
                  "has_child = compver.id and name = ?",
                  project, parent, "dbcv_child_by_name", name ? name : "");
}

// A child bound at three sites counts 3 and still answers 1. Callers must compare with 1, since
// the failure value -1 is also true in a plain condition.
int dbcv_is_member(int32_t project, int32_t cv) {
    sqlc::Desc in;
    in.in_long(project).in_long(cv);
    const int32_t n = count("select count ( * ) from bind where has_asm = ? and has_child = ?", in, "dbcv_is_member");
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

// Failures appear on the error stack as dbcv_fetch_children, not under this method's own name.
int32_t* dbcv_children(int32_t project, int32_t parent, MTXID mtx) {
    return cursor_list(&g_children, project, parent, mtx, "dbcv_fetch_children");
}

// Passing the message text is what turns on the reopening in cursor_list; the lists of children
// and bound sites open their cursor once.
int32_t* dbcv_parents(int32_t project, int32_t cv, MTXID mtx) {
    return cursor_list(&g_parents, project, cv, mtx, "dbcv_fetch_parents",
                       "dbcv_fetch_parents() exceeded 5 retry count\n");
}

int32_t* dbcv_bound_bsites(int32_t project, int32_t child, MTXID mtx) {
    return cursor_list(&g_bound, project, child, mtx, "dbcv_bound_bsites");
}

int32_t* dbcv_sub_asms(int32_t project, MTXID mtx) {
    return by_reader(
        "select unique has_child from bind, compver \t\twhere has_asm = ? and has_child = compver.id and "
        "is_asm > 0",
        project, mtx);
}

// The root is among the members, since its bind row carries has_asm like the others.
int32_t* dbcv_asm_members(int32_t project, MTXID mtx) {
    return by_reader("select unique has_child from bind where has_asm = ?", project, mtx);
}

int32_t* dbcv_used_in_asms(int32_t cv, MTXID mtx) {
    return by_reader("select unique has_asm from bind where has_child = ?", cv, mtx);
}

int32_t* dbcv_subtypes(int32_t type, MTXID mtx) {
    return by_reader("select id from compver where has_super_type = ?", type, mtx);
}

int32_t* dbcv_bsite_by_tag(int32_t cv, const char* tag, MTXID mtx) {
    sqlc::Desc in;
    in.in_long(cv).in_str(tag ? tag : "");
    return dbad_fetch_entids("select id from bsite where is_bsite_of = ? and tag = ?", &in, mtx);
}

int32_t dbcv_bsite_cnt(int32_t cv) {
    sqlc::Desc in;
    in.in_long(cv);
    return count("select count ( * ) from bsite where is_bsite_of = ?", in, "dbcv_bsite_cnt");
}

// This and the ordered reader differ only in the last argument, which selects the order of the
// sites.
int32_t* dbcv_bsites(int32_t cv, MTXID mtx) {
    return dbbs_fetch_cv_bsites(cv, mtx, 0);
}
int32_t* dbcv_ordered_bsites(int32_t cv, MTXID mtx) {
    return dbbs_fetch_cv_bsites(cv, mtx, 1);
}

// The result is a flat run of pairs: child 12 with 3 sites and child 15 with 1 give 12, 3, 15, 1,
// 0. Readers must step by two and test only the child position for the end. A child without sites
// is absent, because the join finds no bsite row for it.
int32_t* dbcv_children_bs_count_ary(int32_t project, int32_t parent) {
    const MTXID mtx = renew(&g_count_mtx);
    if (mtx == MTXID_BAD) return nullptr;
    sqlc::Desc in;
    in.in_long(project).in_long(parent);
    // The array is not freed on a failure; it lives in the module context and goes when the next
    // call renews it.
    auto fail = [mtx] {
        dbad_sqlerr("dbcv_children_bs_count_ary");
        sqlc::close("bsite_cnt_c");
        return empty_list(mtx);
    };
    if (dbad_open_cursor(&g_count, &in) < 0) return fail();
    int32_t child = 0, n = 0;
    int16_t ind[2] = {};
    sqlc::Desc out;
    out.long_(&child, &ind[0]).long_(&n, &ind[1]);
    int cap = kStart, k = 0;
    auto* arr = static_cast<int32_t*>(mtx_alloc(mtx, (kStart + 1) * sizeof(int32_t)));
    if (!arr) return fail();
    int rc;
    while ((rc = sqlc::fetch("bsite_cnt_c", out)) == 0) {
        // A pair is never split by a growth: at k = 256 the test is 258 > 256, and cap becomes
        // 384. The terminator has its own element beyond cap.
        if (k + 2 > cap) {
            const int ncap = cap + cap / 2;
            void* p = mtx_realloc(mtx, arr, static_cast<size_t>(ncap + 1) * sizeof(int32_t));
            if (!p) return fail();
            arr = static_cast<int32_t*>(p);
            cap = ncap;
        }
        arr[k++] = ind[0] < 0 ? -1 : child;
        arr[k++] = ind[1] < 0 ? 0 : n;
    }
    if (rc < 0) return fail();
    arr[k] = 0;
    sqlc::close("bsite_cnt_c");
    return arr;
}

// Each binding takes three consecutive texts, so entry i starts at index 3 * i and the null that
// ends the array stands where a name would be.
char** dbcv_children_bindtime_ary(int32_t project, int32_t parent) {
    const MTXID mtx = renew(&g_times_mtx);
    if (mtx == MTXID_BAD) return nullptr;
    auto empty = [mtx]() {
        auto** a = static_cast<char**>(mtx_alloc(mtx, sizeof(char*)));
        if (a) a[0] = nullptr;
        return a;
    };
    auto fail = [&] {
        dbad_sqlerr("dbcv_children_bindtime_ary");
        sqlc::close("bindtime_c");
        return empty();
    };
    sqlc::Desc in;
    in.in_long(project).in_long(parent);
    if (dbad_open_cursor(&g_times, &in) < 0) return fail();
    char name[DBCV_NAME_SIZE];
    int32_t child = 0, time = 0;
    int16_t ind[3] = {};
    sqlc::Desc out;
    out.varchar(name, sizeof name, &ind[0]).long_(&child, &ind[1]).long_(&time, &ind[2]);
    int cap = kStart, k = 0;
    auto** arr = static_cast<char**>(mtx_alloc(mtx, (kStart + 1) * sizeof(char*)));
    if (!arr) return fail();
    auto copy = [mtx](const char* s) { return static_cast<char*>(mtx_copy(mtx, s, std::strlen(s) + 1)); };
    int rc;
    while ((rc = sqlc::fetch("bindtime_c", out)) == 0) {
        // 256 is no multiple of 3: after 85 triples k is 255 with one place left, so the array
        // grows to 384 before the next triple.
        if (cap - k < 3) {
            const int ncap = cap + cap / 2;
            void* p = mtx_realloc(mtx, arr, static_cast<size_t>(ncap + 1) * sizeof(char*));
            if (!p) return fail();
            arr = static_cast<char**>(p);
            cap = ncap;
        }
        // 16 bytes are enough, as the longest int32_t text, -2147483648, takes 11 characters and
        // the terminator.
        char id[16], t[16];
        std::snprintf(id, sizeof id, "%d", ind[1] < 0 ? -1 : child);
        std::snprintf(t, sizeof t, "%d", ind[2] < 0 ? 0 : time);
        // The texts must be copied, since the next fetch overwrites the same buffers. A NULL name
        // becomes an empty text because a null pointer would end the array.
        arr[k] = copy(ind[0] < 0 ? "" : name);
        arr[k + 1] = copy(id);
        arr[k + 2] = copy(t);
        if (!arr[k] || !arr[k + 1] || !arr[k + 2]) return fail();
        k += 3;
    }
    if (rc < 0) return fail();
    arr[k] = nullptr;
    sqlc::close("bindtime_c");
    return arr;
}

int dbcv_set_sync_time(int32_t project, int32_t time) {
    return set_time("update bind set sync_time = ? where has_asm = ?",
                    "update bind set sync_time = %d where has_asm = %d", project, time, "dbcv_set_sync_time");
}

int dbcv_set_wa_time(int32_t project, int32_t time) {
    return set_time("update bind set wa_time = ? where has_asm = ?",
                    "update bind set wa_time = %d where has_asm = %d", project, time, "dbcv_set_wa_time");
}

namespace testhooks {
void dbcv_asm_reset() {
    // A context may have been destroyed from elsewhere, so only live ones are destroyed; the id is
    // forgotten either way, or renew() would destroy a dead context.
    for (MTXID* m : {&g_count_mtx, &g_times_mtx}) {
        if (*m != MTXID_BAD && mtx_is_live(*m)) mtx_destroy(*m);
        *m = MTXID_BAD;
    }
    // With the flags and the cursors' ready marks cleared, the next call of each reader sets up
    // its statement again.
    g_binding = g_root = g_by_name = false;
    for (dbad_cursor* c : {&g_children, &g_parents, &g_bound, &g_count, &g_times}) c->ready = false;
}
}  // namespace testhooks
