/*
 * Stores and follows the named, directed relationships between object versions, which are rows of
 * the table relate. Single relationships are tested, made, dated and removed through prepared
 * statements, each with its own flag; the functions that change rows expect the caller to have a
 * transaction open. Version history is the relationship "successor" from older to newer, and the
 * walks follow it breadth first in either direction. Lists are allocated in the caller's memory
 * context. The walk's id range and the state of the last query are globals, so walks must not
 * overlap and neither must queries.
 */
#include "db/dbre.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "db/dbad.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "platform/vrk_assert.h"

namespace {

constexpr const char* kSource = "dbre";
constexpr int kAttempts = 100;
constexpr int kRetries = 5;
constexpr int32_t kNotPositioned = -243;  // with ISAM -111: the row cannot be positioned
// Starting capacity, in elements, of a walk's id list and of a query's pointer array; both grow by
// half when they run short.
constexpr int kListStart = 1024;

// Both texts take the known id first and the name second, so the same inputs serve either
// direction.
const char* const kForward = "select unique to_cv from relate where from_cv = ? and name = ?";
const char* const kBackward = "select unique from_cv from relate where to_cv = ? and name = ?";
const char* const kSuccessor = "successor";

// One flag per prepared statement, handed by address to dbad_execute_prepared along with the
// statement's name and text.
bool g_cr_t, g_exists, g_insert, g_unrelate, g_unrelate_all;
// The cursor name is repeated as a literal in dbre_relationships for fetch and close, and must
// match there.
dbad_cursor g_relnames{"relnames_qid", "relnames_c",
                       "select unique name from relate where from_cv = ? or to_cv = ?", false};

// The text of the prepared query statement ("relate_qid"), empty when there is none.
std::string g_query_text;
bool g_query_prepared = false;

MTXID g_mtx = MTXID_BAD;        // dbre_mtx
MTXID g_query_mtx = MTXID_BAD;  // results of queries made without a context

// The range of ids a walk has collected.
int32_t g_largest = 0;
int32_t g_smallest = 2147483647;

// 0 cannot be an id because it terminates the id lists.
bool valid_id(int32_t id) {
    return id != 0 && id != -1;
}
// The limit excludes the terminator, in step with the DBRE_NAME_MAX + 1 buffers that names are
// fetched into.
bool valid_name(const char* name) {
    return name && *name && std::strlen(name) <= DBRE_NAME_MAX;
}
bool valid(int32_t from, const char* name, int32_t to) {
    return valid_id(from) && valid_id(to) && valid_name(name);
}

void assert_tx() {
    VRK_ASSERT_TEXT_AT(kSource, dbt_intransac(), "dbt_intransac()");
}

// (from, to, name) as the inputs of a statement.
void key(sqlc::Desc& in, int32_t from, const char* name, int32_t to) {
    // The inputs are bound by position: each statement using this must ask for from_cv, to_cv and
    // name in that order, although the C++ arguments have the name in the middle.
    in.in_long(from).in_long(to).in_str(name);
}

// Executes a prepared statement, repeating it at once while the row cannot be positioned, at most
// five more times.
int execute_retry(bool* prepared, const char* stmt, const char* text, const sqlc::Desc& in, sqlc::Desc* out,
                  const char* exceeded) {
    int rc = dbad_execute_prepared(prepared, stmt, text, &in, out);
    // Both codes must match; any other error goes straight back to the caller.
    for (int n = 0; rc == kNotPositioned && sqlc::status().isam == sqlc::ISAM_NOT_POSITIONED; ++n) {
        // One execution and five repeats, six in all. After the last one rc still holds the error,
        // so the caller reports it as well.
        if (n == kRetries) {
            std::fputs(exceeded, stderr);
            std::fflush(stderr);
            break;
        }
        rc = dbad_execute_prepared(prepared, stmt, text, &in, out);
    }
    return rc;
}

// 1 with the time, 0 for no row, -1 for a failure (reported).
int create_time(int32_t from, const char* name, int32_t to, int32_t* time) {
    int32_t t = 0;
    int16_t ind = 0;
    sqlc::Desc in, out;
    key(in, from, name, to);
    out.long_(&t, &ind);
    const int rc =
        dbad_execute_prepared(&g_cr_t, "dbre_relate_cr_t",
                              "select create_time from relate \t\t\twhere from_cv = ? and to_cv = ? and "
                              "name = ?",
                              &in, &out);
    if (rc < 0) {
        dbad_sqlerr("dbre_relation_create_time");
        return -1;
    }
    // Tested after the negative codes: no row is an answer here and not an error. *time stays
    // untouched.
    if (rc == sqlc::SQL_NOTFOUND) return 0;
    // A row whose time is null counts as existing, with time 0.
    if (time) *time = ind < 0 ? 0 : t;
    return 1;
}

// Gives callers a list they can read to its end even when there is nothing to list; null only when
// memory fails.
int32_t* empty_list(MTXID mtx) {
    auto* a = static_cast<int32_t*>(mtx_alloc(mtx, sizeof(int32_t)));
    if (a) a[0] = 0;
    return a;
}

char** empty_strings(MTXID mtx) {
    auto** a = static_cast<char**>(mtx_alloc(mtx, sizeof(char*)));
    if (a) a[0] = nullptr;
    return a;
}

// The name is fixed, so a walk follows nothing but successor relationships, whichever text it is
// given.
int32_t* fetch_related(int32_t cv, const char* text, MTXID mtx) {
    sqlc::Desc in;
    in.in_long(cv).in_str(kSuccessor);
    return dbad_fetch_entids(text, &in, mtx);
}

// The breadth-first walk of dbre_all_tree and dbre_is_predecessor_of: the list, or null when memory
// failed. With target set, *found tells whether it was met (the walk then stops at once).
int32_t* walk(int32_t cv, MTXID mtx, const char* text, int32_t target, bool* found) {
    // The range starts with cv itself, so a cycle back to it does not list it again.
    g_largest = g_smallest = cv;
    int cap = kListStart;
    auto* list = static_cast<int32_t*>(mtx_alloc(mtx, static_cast<size_t>(cap) * sizeof(int32_t)));
    if (!list) return nullptr;
    list[0] = cv;
    list[1] = 0;
    // The index of the last id, not the number of ids: the list holds count + 1 ids and then the
    // 0.
    int count = 0;
    // The list is its own queue. Ids appended below raise count, so the loop goes on to expand
    // them and ends when no id brings a new one.
    for (int i = 0; i <= count; ++i) {
        int32_t* ids = fetch_related(list[i], text, mtx);
        if (!ids) {
            mtx_free(mtx, list);
            return nullptr;
        }
        for (const int32_t* p = ids; *p; ++p) {
            // Tested before dbre_seen, so a target equal to the starting id is found when a cycle
            // leads back to it.
            if (target && *p == target) {
                mtx_free(mtx, ids);
                *found = true;
                return list;
            }
            if (dbre_seen(list, *p, count)) continue;
            // Room is needed for the new id and the 0 after it. With 1024 elements, count 1021
            // still fits, using slots 1022 and 1023; count 1022 makes the list grow to 1536.
            if (count >= cap - 2) {
                const int ncap = cap + cap / 2;
                void* q = mtx_realloc(mtx, list, static_cast<size_t>(ncap) * sizeof(int32_t));
                if (!q) {
                    mtx_free(mtx, ids);
                    mtx_free(mtx, list);
                    return nullptr;
                }
                list = static_cast<int32_t*>(q);
                cap = ncap;
            }
            list[++count] = *p;
            list[count + 1] = 0;
        }
        mtx_free(mtx, ids);
    }
    // Gives back the unused tail. If that fails, the larger block is still valid and is returned.
    if (void* q = mtx_realloc(mtx, list, static_cast<size_t>(count + 2) * sizeof(int32_t)))
        list = static_cast<int32_t*>(q);
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Single relationships

int dbre_relate_create(int32_t from, const char* name, int32_t to) {
    // Taken once, so every attempt inserts the same time.
    const int32_t now = static_cast<int32_t>(sqlc::now());
    assert_tx();
    if (!valid(from, name, to)) return 0;
    // Success is only ever reported by the lookup. Normally the first round finds nothing and
    // inserts, and the second finds the row and answers 1. If the row is deleted again between
    // insert and lookup, another round inserts it anew.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int exists = create_time(from, name, to, nullptr);
        if (exists == 1) return 1;
        // A failed check is no licence to insert: the row may well be there.
        if (exists < 0) return 0;
        if (dbad_trace_on()) {
            char t[160];
            std::snprintf(t, sizeof t,
                          "insert into relate (from_cv, to_cv, name, create_time) values (%d, %d, %s, %d)",
                          from, to, name, now);
            dbad_trace("dbre_relate_create", t);
        }
        sqlc::Desc in;
        key(in, from, name, to);
        in.in_long(now);
        // A duplicate key means that another writer was faster, which is as good as an insert of
        // our own, so the loop goes on to look for the row.
        if (dbad_execute_prepared(
                &g_insert, "dbre_relate_i_qid",
                "insert into relate (from_cv, to_cv, name, create_time) \t\t\tvalues (?, ?, ?, ?)", &in,
                nullptr) < 0 &&
            !dbad_is_dup_key()) {
            dbad_sqlerr("dbre_relate_create");
            return 0;
        }
        // Made here or by a concurrent writer: the next attempt finds it.
    }
    // The row was not seen in any of the hundred rounds; this is answered without a message.
    return 0;
}

bool dbre_relate_create_ok(int32_t from, const char* name, int32_t to) {
    return dbre_relate_create(from, name, to) != 0;
}

// A relationship that is already there is answered without the transaction that dbre_relate_create
// asserts. A failed test also answers 0, in which case the create looks again for itself.
int dbre_relate_ensure(int32_t from, const char* name, int32_t to) {
    if (dbre_relate_exists(from, name, to)) return 1;
    return dbre_relate_create(from, name, to);
}

int dbre_relate_exists(int32_t from, const char* name, int32_t to) {
    if (!valid(from, name, to)) return 0;
    int32_t n = 0;
    int16_t ind = 0;
    sqlc::Desc in, out;
    key(in, from, name, to);
    out.long_(&n, &ind);
    const int rc =
        execute_retry(&g_exists, "dbre_relate_s_qid",
                      "select count(*) from relate \t\t\twhere from_cv = ? and to_cv = ? and name = ?", in,
                      &out, "dbre_relate_exists() exceeded 5 retry count\n");
    if (rc < 0) {
        dbad_sqlerr("dbre_relate_exists");
        return 0;
    }
    // 0 stands for "not there" as well as for a failure; only the message printed above
    // distinguishes them.
    return rc == 0 && ind >= 0 && n > 0 ? 1 : 0;
}

int dbre_relation_create_time(int32_t from, const char* name, int32_t to, int32_t* time) {
    if (!valid(from, name, to)) return 0;
    return create_time(from, name, to, time) == 1 ? 1 : 0;
}

int dbre_set_relation_create_time(int32_t from, const char* name, int32_t to, int32_t time) {
    assert_tx();
    if (!valid(from, name, to)) return 0;
    sqlc::Desc in;
    // Bound before the key because the time is the first placeholder in the update.
    in.in_long(time);
    key(in, from, name, to);
    if (sqlc::exec_static("update relate set create_time = ? where from_cv = ? and to_cv = ? and name = ?",
                          &in) < 0) {
        dbad_sqlerr("dbre_set_relation_create_time");
        return 0;
    }
    const std::string t = "no relationship '" + std::string(name) + "' from " + std::to_string(from) + " to " +
                          std::to_string(to);
    return dbad_changed_one(14500, t.c_str());
}

int dbre_unrelate(int32_t from, const char* name, int32_t to) {
    assert_tx();
    if (!valid(from, name, to)) return 0;
    sqlc::Desc in;
    key(in, from, name, to);
    const int rc = execute_retry(&g_unrelate, "dbre_unrelate_qid",
                                 "delete from relate \t\t\twhere from_cv = ? and to_cv = ? and name = ?", in,
                                 nullptr, "dbre_unrelate() exceeded 5 retry count\n");
    if (rc < 0) {
        dbad_sqlerr("dbre_unrelate");
        return 0;
    }
    // Says that the delete did not fail, not that a row was there to remove.
    return 1;
}

int dbre_unrelate_all(int32_t cv) {
    assert_tx();
    if (!valid_id(cv)) return 0;
    sqlc::Desc in;
    // Bound twice, once for each end, so relationships of every name go, whether they lead to cv
    // or away from it.
    in.in_long(cv).in_long(cv);
    if (dbad_execute_prepared(&g_unrelate_all, "re_unrelate_a_qid",
                              "delete from relate where from_cv = ? or to_cv = ?", &in, nullptr) < 0) {
        dbad_sqlerr("dbre_unrelate_all");
        return 0;
    }
    // The rows are deleted by now, so a 0 from the hook reports failure with the deletion still
    // pending in the caller's transaction.
    return dbhook_touch(cv);
}

// ---------------------------------------------------------------------------------------------
// Lists and walks

int32_t* dbre_related(int32_t cv, const char* name, int forward, MTXID mtx) {
    VRK_ASSERT_TEXT_AT(kSource, mtx != MTXID_BAD, "mtxid != MTXID_BAD");
    if (!valid_id(cv) || !valid_name(name)) return empty_list(mtx);
    sqlc::Desc in;
    in.in_long(cv).in_str(name);
    return dbad_fetch_entids(forward ? kForward : kBackward, &in, mtx);
}

// "From" means the older side: with a successor relationship from 3 to 5, this gives 3 for cv 5,
// and dbre_related_to gives 5 for cv 3.
int32_t* dbre_related_from(int32_t cv, MTXID mtx) {
    return dbre_related(cv, kSuccessor, 0, mtx);
}
int32_t* dbre_related_to(int32_t cv, MTXID mtx) {
    return dbre_related(cv, kSuccessor, 1, mtx);
}

int dbre_relate_successor(int32_t older, int32_t newer) {
    return dbre_relate_ensure(older, kSuccessor, newer);
}
bool dbre_create_successor(int32_t older, int32_t newer) {
    return dbre_relate_create_ok(older, kSuccessor, newer);
}
int dbre_unrelate_named(int32_t older, int32_t newer) {
    return dbre_unrelate(older, kSuccessor, newer);
}

int32_t* dbre_all_successors(int32_t cv, MTXID mtx) {
    return dbre_all_tree(cv, mtx, kForward);
}
int32_t* dbre_all_predecessors(int32_t cv, MTXID mtx) {
    return dbre_all_tree(cv, mtx, kBackward);
}

// The result begins with cv itself. With successors 1 to 2, 1 to 3, 2 to 4 and 3 to 4, the walk
// from 1 lists each of the four once, 4 being seen already when 3 is expanded. For a valid cv an
// empty list therefore means that the walk failed.
int32_t* dbre_all_tree(int32_t cv, MTXID mtx, const char* list_text) {
    VRK_ASSERT_TEXT_AT(kSource, mtx != MTXID_BAD, "mtxid != MTXID_BAD");
    if (!valid_id(cv)) return empty_list(mtx);
    int32_t* list = walk(cv, mtx, list_text, 0, nullptr);
    return list ? list : empty_list(mtx);
}

// Not a pure test: an id outside the range widens it and is new without a search, so a caller that
// gets 0 must add the id to the list. Starting from 10, id 12 is new and raises the upper end, a
// second 12 equals that end and is seen, and 11 lies between and needs the search.
int dbre_seen(const int32_t* list, int32_t id, int count) {
    if (id > g_largest) {
        g_largest = id;
        return 0;
    }
    if (id < g_smallest) {
        g_smallest = id;
        return 0;
    }
    if (id == g_largest || id == g_smallest) return 1;
    for (int i = 0; i <= count; ++i)
        if (list[i] == id) return 1;
    return 0;
}

int dbre_is_predecessor_of(int32_t a, int32_t b, MTXID mtx) {
    VRK_ASSERT_TEXT_AT(kSource, mtx != MTXID_BAD, "mtxid != MTXID_BAD");
    // b must not be 0, which the walk would take for "no target".
    if (a == 0 || b == 0 || !valid_id(a)) return 0;
    bool found = false;
    int32_t* list = walk(a, mtx, kForward, b, &found);
    if (list) mtx_free(mtx, list);
    return found ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Names and queries

char** dbre_relationships(int32_t cv, MTXID mtx) {
    VRK_ASSERT_TEXT_AT(kSource, mtx != MTXID_BAD, "mtxid != MTXID_BAD");
    if (!valid_id(cv)) return empty_strings(mtx);
    sqlc::Desc in;
    in.in_long(cv).in_long(cv);
    if (dbad_open_cursor(&g_relnames, &in) < 0) {
        dbad_sqlerr("dbre_relationships");
        return empty_strings(mtx);
    }
    char name[DBRE_NAME_MAX + 1];
    int16_t ind = 0;
    sqlc::Desc out;
    out.varchar(name, sizeof name, &ind);
    // The names one after another in one block; offsets until the block stops moving.
    size_t cap = 256, used = 0;
    auto* block = static_cast<char*>(mtx_alloc(mtx, cap));
    int count = 0;
    // Reports before closing, while the SQL status still belongs to the failed fetch, then frees
    // the block and gives the empty list.
    auto cleanup = [&](bool report) {
        if (report) dbad_sqlerr("dbre_relationships");
        if (sqlc::close("relnames_c") < 0) dbad_sqlerr("dbre_relnames_sqlerr");
        if (block) mtx_free(mtx, block);
        return empty_strings(mtx);
    };
    if (!block) return cleanup(false);
    int rc;
    while ((rc = sqlc::fetch("relnames_c", out)) == 0) {
        const char* v = ind < 0 ? "" : name;
        const size_t need = std::strlen(v) + 1;
        if (used + need > cap) {
            // Grows by halves until the name fits, for example from 256 to 384 to 576.
            size_t ncap = cap;
            while (used + need > ncap) ncap += ncap / 2;
            void* p = mtx_realloc(mtx, block, ncap);
            if (!p) return cleanup(false);
            block = static_cast<char*>(p);
            cap = ncap;
        }
        std::memcpy(block + used, v, need);
        used += need;
        ++count;
    }
    if (rc < 0) return cleanup(true);
    auto** arr = static_cast<char**>(mtx_alloc(mtx, static_cast<size_t>(count + 1) * sizeof(char*)));
    if (!arr) return cleanup(false);
    // Now that the block no longer moves, its offsets become pointers: "a\0bc\0" gives block + 0
    // and block + 2. The strings share one block, so they cannot be freed one by one.
    size_t off = 0;
    for (int k = 0; k < count; ++k) {
        arr[k] = block + off;
        off += std::strlen(block + off) + 1;
    }
    arr[count] = nullptr;
    if (sqlc::close("relnames_c") < 0) dbad_sqlerr("dbre_relnames_sqlerr");
    return arr;
}

char** dbre_query_relationships(int32_t from, int32_t to, const char* name, MTXID mtx) {
    const bool has_name = name && *name;
    std::string text = "select from_cv, to_cv, name from relate where";
    if (from) text += " from_cv = ? and";
    if (to) text += " to_cv = ? and";
    if (has_name) text += " name = ?";
    // Removes what is left dangling. With only from given, the text ends in " and", which is cut;
    // with no criterion it ends in " where", which is cut; with a name neither matches.
    for (const char* tail : {" and", " where"}) {
        const size_t n = std::strlen(tail);
        if (text.size() >= n && text.compare(text.size() - n, n, tail) == 0) text.resize(text.size() - n);
    }
    // The results of a query made without a context last until the next such query, which destroys
    // them here.
    if (mtx == MTXID_BAD) {
        if (g_query_mtx != MTXID_BAD) mtx_destroy(g_query_mtx);
        g_query_mtx = mtx_open(__FILE__, __LINE__);
        if (g_query_mtx == MTXID_BAD) return nullptr;
        mtx = g_query_mtx;
    }
    auto fail = [mtx] {
        dbad_sqlerr("dbre_query_relationships");
        sqlc::close("relate_c");
        return empty_strings(mtx);
    };
    // The text depends only on which criteria are given, not on their values, so queries of the
    // same shape reuse the prepared statement.
    if (!g_query_prepared || text != g_query_text) {
        if (g_query_prepared && !dbre_free_relate_qid()) return empty_strings(mtx);
        if (sqlc::prepare("relate_qid", text) < 0 || sqlc::declare("relate_c", "relate_qid") < 0)
            return fail();
        g_query_text = text;
        g_query_prepared = true;
    }
    sqlc::Desc in;
    // The same order and the same conditions as when the text was built, or the values would meet
    // the wrong placeholders.
    if (from) in.in_long(from);
    if (to) in.in_long(to);
    if (has_name) in.in_str(name);
    int rc = sqlc::open("relate_c", &in);
    if (rc == sqlc::SQL_UNKNOWN_NAME) {
        // The client forgot its names: prepare the same text again.
        if (sqlc::prepare("relate_qid", text) < 0 || sqlc::declare("relate_c", "relate_qid") < 0)
            return fail();
        rc = sqlc::open("relate_c", &in);
    }
    if (rc < 0) return fail();
    int32_t f = 0, t = 0;
    char rname[DBRE_NAME_MAX + 1];
    int16_t ind[3] = {};
    sqlc::Desc out;
    out.long_(&f, &ind[0]).long_(&t, &ind[1]).varchar(rname, sizeof rname, &ind[2]);
    int cap = kListStart, n = 0;
    auto** arr = static_cast<char**>(mtx_alloc(mtx, static_cast<size_t>(cap) * sizeof(char*)));
    if (!arr) return fail();
    auto number = [mtx](int32_t v) {
        auto* s = static_cast<char*>(mtx_alloc(mtx, 16));
        if (s) std::snprintf(s, 16, "%d", v);
        return s;
    };
    while ((rc = sqlc::fetch("relate_c", out)) == 0) {
        // Each row takes three slots, and one more must remain for the final null. 340 rows fill
        // 1020 of 1024 slots, so the next one makes the array grow first.
        if (n >= cap - 4) {
            const int ncap = cap + cap / 2;
            void* p = mtx_realloc(mtx, arr, static_cast<size_t>(ncap) * sizeof(char*));
            if (!p) return fail();
            arr = static_cast<char**>(p);
            cap = ncap;
        }
        const char* nm = ind[2] < 0 ? "" : rname;
        // The row from 5 to 7 named "successor" becomes the three strings "5", "7" and
        // "successor"; a null id becomes "-1".
        arr[n] = number(ind[0] < 0 ? -1 : f);
        arr[n + 1] = number(ind[1] < 0 ? -1 : t);
        arr[n + 2] = static_cast<char*>(mtx_copy(mtx, nm, std::strlen(nm) + 1));
        if (!arr[n] || !arr[n + 1] || !arr[n + 2]) return fail();
        n += 3;
    }
    if (rc < 0) return fail();
    arr[n] = nullptr;
    sqlc::close("relate_c");
    if (void* p = mtx_realloc(mtx, arr, static_cast<size_t>(n + 1) * sizeof(char*)))
        arr = static_cast<char**>(p);
    return arr;
}

int dbre_free_relate_qid() {
    // Cleared before the free, so that the next query prepares afresh even if freeing fails.
    g_query_prepared = false;
    g_query_text.clear();
    // A name the client no longer knows leaves nothing to free and counts as success.
    if (sqlc::free("relate_qid") < 0 && sqlc::status().sqlcode != sqlc::SQL_UNKNOWN_NAME) {
        dbad_sqlerr("dbre_free_relate_qid");
        return 0;
    }
    return 1;
}

MTXID dbre_mtx() {
    // Opened on first use. If opening fails, the value stays MTXID_BAD and the next call tries
    // again.
    if (g_mtx == MTXID_BAD) g_mtx = mtx_open(__FILE__, __LINE__);
    return g_mtx;
}

namespace testhooks {
void dbre_reset() {
    for (MTXID* m : {&g_mtx, &g_query_mtx}) {
        // The context may have been destroyed elsewhere in the meantime, so it is destroyed only
        // while live.
        if (*m != MTXID_BAD && mtx_is_live(*m)) mtx_destroy(*m);
        *m = MTXID_BAD;
    }
    g_query_text.clear();
    g_query_prepared = false;
    g_cr_t = g_exists = g_insert = g_unrelate = g_unrelate_all = g_relnames.ready = false;
    g_largest = 0;
    g_smallest = 2147483647;
}
const char* dbre_query_text() { return g_query_text.c_str(); }
}  // namespace testhooks
