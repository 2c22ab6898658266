/*
 * Reads, writes and caches the rows of table bsite, in which the sites of one owner form a linked
 * list: has_next_bs holds the id of the next site, or a negative number at the end of the list.
 * Several readers try a fixed ring of cached records first and then ask the database; the readers
 * of full rows fill the ring on the way. Writers assert an open transaction, and field updates
 * reach the cached record only after the row has changed. Linking and unlinking rewrite the
 * neighbour's has_next_bs, and a list found broken is joined into one before the change goes on.
 */
#include "db/dbbs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/dbad.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "platform/strtok.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "dbbs";
constexpr int kUiStart = 48;
// Entries a result array starts with; the allocations add one more for the terminating entry.
constexpr int kStart = 256;
constexpr size_t kPatternMax = 221;

// A ring of records: next is the slot the following new site takes, so the oldest addition is
// overwritten first, however often it was read. A pointer into a record is good only until that
// slot is taken again.
struct Cache {
    bs_info recs[DBBS_CACHE_SIZE];
    int next = 0;
};

Cache& C() {
    static Cache c{};
    return c;
}

// Holds the ui_info texts of the cached records and the converted reader buffers, so destroying it
// leaves all of those pointers dangling.
MTXID g_mtx = MTXID_BAD;
MTXID g_by_type_mtx = MTXID_BAD;  // the result of dbbs_bsites_by_cvtype

// Converted ui_info texts of the readers (in dbbs_mtx), valid until the same reader runs again.
char* g_fetch_ui = nullptr;
char* g_read_ui = nullptr;
char g_tag[DBBS_TAG_SIZE];
char g_descriptor[DBBS_INFO_SIZE];

// Statement flags: prepared (and the cursor declared) on first use.
bool g_owner, g_next, g_last, g_tag_q, g_descr, g_ui, g_create, g_qcreate, g_delete, g_set_tag, g_set_ui,
    g_set_descr;

// The column order must match the order in which dbbs_fetch_bsinfo binds its outputs, since values
// are bound by position. The same holds for the three texts below and their readers.
const char* const kBsinfoText =
    "select tag, info, ui_info, is_bsite_of, has_bstype,\t\t has_next_bs from bsite where id = ?";
const char* const kCvbsText =
    "select id, tag, info, ui_info, has_bstype, \t\t\t\thas_next_bs from bsite where is_bsite_of = ?";
const char* const kBsiteText = "select id, info, has_bstype \t\t\t\tfrom bsite where is_bsite_of = ?";
const char* const kQueryText =
    "select id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where info matches ?";
// The cursor names are repeated as literals in the fetch and close calls, so a name changed here
// must change there too. The last member says whether the cursor is ready for use.
dbad_cursor g_bsinfo{"bsinfo_qid", "bsinfo_c", kBsinfoText, false};
dbad_cursor g_cvbs{"cvbs_qid", "cvbs_c", kCvbsText, false};
dbad_cursor g_bsite{"bsite_qid", "bsite_c", kBsiteText, false};
dbad_cursor g_query{"bs_qid", "bs_c", kQueryText, false};

// The list surgery's static statements.
const char* const kNextOf = "select has_next_bs from bsite where id = ?";
// The inputs are bound by position, so the new successor comes before the id of the row.
const char* const kSetNext = "update bsite set has_next_bs = ? where id = ?";
// The site being linked is left out, because it may already carry an end marker of its own and
// would be found as a second end.
const char* const kLastOther = "select id from bsite where is_bsite_of = ? and has_next_bs < 0 and id != ?";
const char* const kPointingAt = "select id from bsite where is_bsite_of = ? and has_next_bs = ? and id != ?";
const char* const kPrev = "select id from bsite where has_next_bs = ?";
const char* const kAnyEnd = "select id from bsite where has_next_bs < 0";
// The owner's row, locked until the transaction ends: two engines never change one owner's list
// at once (on a server, read committed would let both append after the same last site).
const char* const kLockOwner = "select id from compver where id = ? for update";
dbad_cursor g_chain{"bschain_qid", "bschain_c", "select id, has_next_bs from bsite where is_bsite_of = ?", false};

// A text longer than its column is refused, never cut: 14511 names it and the limit.
bool fits(const char* text, int max) {
    // Lengths are bytes without the terminator, and null fits. The limit in the message is max +
    // 1, so a pattern of 230 bytes is refused with the limit 222.
    if (!text || std::strlen(text) <= static_cast<size_t>(max)) return true;
    const std::string limit = std::to_string(max + 1);
    estack_push(2, kSource, __LINE__, 0, 14511, text, limit.c_str(), nullptr);
    return false;
}

void assert_tx() {
    VRK_ASSERT_TEXT_AT(kSource, dbt_intransac(), "dbt_intransac()");
}
void assert_mtx(MTXID mtx) {
    VRK_ASSERT_TEXT_AT(kSource, mtx != MTXID_BAD, "mtxid != MTXID_BAD");
}

// The caller gets a list holding just the terminating 0, in its own mtx, so it can walk or free
// the result as it would a full one.
int32_t* empty_list(MTXID mtx) {
    auto* a = static_cast<int32_t*>(VRK_NONNIL_AT(kSource, mtx_alloc(mtx, sizeof(int32_t))));
    a[0] = 0;
    return a;
}

// Grows an array of `elem`-byte entries to capacity + capacity / 2 (+ extra) entries.
template <class T>
bool grow(MTXID mtx, T** arr, int* cap, int extra) {
    // From 256 the capacity goes to 384, then 576. The extra entries are allocated but not counted
    // in *cap, which keeps room for the terminator when the array is full.
    const int ncap = *cap + *cap / 2;
    void* p = mtx_realloc(mtx, *arr, static_cast<size_t>(ncap + extra) * sizeof(T));
    // On failure *arr and *cap are unchanged, so the caller still holds the old array and can free
    // it.
    if (!p) return false;
    *arr = static_cast<T*>(p);
    *cap = ncap;
    return true;
}

template <class T>
T* shrink(MTXID mtx, T* arr, int n) {
    // A failed reallocation is harmless here: the old, larger array is still valid and is returned
    // instead.
    void* p = mtx_realloc(mtx, arr, static_cast<size_t>(n) * sizeof(T));
    return p ? static_cast<T*>(p) : arr;
}

// One integer column of one row by a prepared statement: 1 with the value, 0 for no row or NULL,
// below 0 the client's failure (unreported).
int read_long(bool* prepared, const char* stmt, const char* text, int32_t id, int32_t* v) {
    int16_t ind = 0;
    sqlc::Desc in, out;
    in.in_long(id);
    out.long_(v, &ind);
    const int rc = dbad_execute_prepared(prepared, stmt, text, &in, &out);
    if (rc < 0) return rc;
    // No row and NULL both give 0, so a caller that must tell them apart has to read the indicator
    // itself, as dbbs_insert does.
    return rc == sqlc::SQL_NOTFOUND || ind < 0 ? 0 : 1;
}

// The same by a static select with the given inputs.
int select_long(const char* text, const sqlc::Desc& in, int32_t* v) {
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(v, &ind);
    const int rc = sqlc::select_static(text, &in, out);
    // A select that meets several rows must come back through here unchanged, because
    // select_in_list and dbbs_remove compare the result with SQL_MULTI_ROW.
    if (rc < 0) return rc;
    return rc == sqlc::SQL_NOTFOUND || ind < 0 ? 0 : 1;
}

int set_next(int32_t id, int32_t next) {
    sqlc::Desc in;
    in.in_long(next).in_long(id);
    return sqlc::exec_static(kSetNext, &in);
}

// Locks the owner's list for the list surgery (where the database's write lock does not already
// serialise every writer). Below 0 the client's failure.
bool rows_locked() { return sqlc::locks_rows(); }

// An owner without a compver row locks nothing and is no failure; only a client failure is passed
// on.
int lock_owner(int32_t owner) {
    if (!rows_locked()) return 0;
    sqlc::Desc in;
    in.in_long(owner);
    int32_t v = 0;
    const int rc = select_long(kLockOwner, in, &v);
    return rc < 0 ? rc : 0;
}

// Makes the owner's sites (but `skip`) one list again when they are not: a list whose end more than
// one site claims, or sites that no list from a head reaches. The pieces are joined in a fixed order,
// each after the one before: the pieces from the sites that no site points at, by their first site's
// id (so the oldest list stays in front), then what a cycle left over, by id. Below 0 the client's
// failure (unreported); else the number of pieces joined.
int relink(int32_t owner, int32_t skip) {
    sqlc::Desc in, out;
    in.in_long(owner);
    int32_t id = 0, next = 0;
    int16_t ind[2] = {};
    out.long_(&id, &ind[0]).long_(&next, &ind[1]);
    if (int rc = dbad_open_cursor(&g_chain, &in); rc < 0) return rc;
    std::vector<std::pair<int32_t, int32_t>> sites;  // id, next
    int rc;
    while ((rc = sqlc::fetch("bschain_c", out)) == 0)
        if (ind[0] >= 0 && id != skip) sites.emplace_back(id, ind[1] < 0 ? -1 : next);
    // The cursor is closed before the result is tested, so it is closed on a fetch failure as well
    // as at the normal end, and before the updates below.
    sqlc::close("bschain_c");
    if (rc != sqlc::SQL_NOTFOUND) return rc;
    // Sorting by id makes both loops over the pieces run in id order, whatever order the rows were
    // fetched in.
    std::sort(sites.begin(), sites.end());
    std::unordered_map<int32_t, size_t> at;
    for (size_t i = 0; i < sites.size(); ++i) at.emplace(sites[i].first, i);
    std::vector<char> pointed(sites.size(), 0), seen(sites.size(), 0);
    for (const auto& [site, succ] : sites) {
        auto it = at.find(succ);
        // A site pointing at itself does not count as pointed at; otherwise it would look like
        // part of a longer cycle and lose its place among the heads.
        if (succ > 0 && succ != site && it != at.end()) pointed[it->second] = 1;
    }
    // The pieces, as the first and last index of each.
    std::vector<std::pair<size_t, size_t>> pieces;
    // Follows successors from one site until the list ends, leaves the owner's sites or meets a
    // site already seen. With 2->9, 5->9 and 9->-1, the walk from 2 takes 2 and 9, and the walk
    // from 5 stops at 5, so no site lands in two pieces.
    auto walk = [&](size_t i) {
        const size_t first = i;
        for (;;) {
            seen[i] = 1;
            auto it = at.find(sites[i].second);
            if (sites[i].second <= 0 || it == at.end() || seen[it->second]) break;
            i = it->second;
        }
        pieces.emplace_back(first, i);
    };
    for (size_t i = 0; i < sites.size(); ++i)
        if (!pointed[i]) walk(i);
    // Whatever is still unseen lies on a cycle. For 4->6 and 6->4 the walk starts at 4 and ends at
    // 6, whose successor is then replaced by an end marker.
    for (size_t i = 0; i < sites.size(); ++i)
        if (!seen[i]) walk(i);
    for (size_t k = 0; k < pieces.size(); ++k) {
        const size_t last = pieces[k].second;
        // The last site of a piece must point at the first site of the next piece; -1 stands for
        // the end of the whole list after the last piece.
        const int32_t want = k + 1 < pieces.size() ? sites[pieces[k + 1].first].first : -1;
        const int32_t has = sites[last].second;
        // Rows that already say the right thing are not written, and an existing negative end
        // marker is kept whatever its value.
        if (want > 0 ? has == want : has < 0) continue;
        if ((rc = set_next(sites[last].first, want > 0 ? want : dbbs_end_marker())) < 0) return rc;
    }
    if (pieces.size() > 1) {
        const std::string line = "The binding sites of object version " + std::to_string(owner) + " were " +
                                 std::to_string(pieces.size()) + " lists; they are joined into one.\n";
        dbhook_log(2, line.c_str());
    }
    // Cached records may still hold the successors from before the joining, so all of them are
    // dropped.
    dbbs_uncache(0);
    return static_cast<int>(pieces.size());
}

// One id by a static select whose rows name the site of the owner's list to link to; when the
// list is broken (more than one row) it is made one first (relink) and the select asked again.
int select_in_list(const char* text, const sqlc::Desc& in, int32_t owner, int32_t id, int32_t* v) {
    int rc = select_long(text, in, v);
    if (rc != sqlc::SQL_MULTI_ROW) return rc;
    // The site being linked is skipped, so the joined list consists of the other sites only and
    // the repeated select can find one place to link to.
    if ((rc = relink(owner, id)) < 0) return rc;
    return select_long(text, in, v);
}

int find(int32_t id) {
    dbs_use_caches();
    const Cache& c = C();
    for (int i = 0; i < DBBS_CACHE_SIZE; ++i)
        if (c.recs[i].in_use && c.recs[i].id == id) return i;
    return -1;
}

// A fetched text or byte value as a terminated text in one of the module's reader buffers.
char* convert(sqlc::Locator* loc, char** buffer) {
    // The old buffer is handed in for reuse and may be replaced by another one. It is kept when
    // the conversion fails, so the module never loses its pointer.
    char* p = dbs_blob_to_string(loc, *buffer, dbbs_mtx());
    if (p) *buffer = p;
    return p;
}

// The session empties this cache with the others; it has no permanent records to make room for.
int cache_init() {
    dbbs_uncache(0);
    return 1;
}
void cache_flush() {
    dbbs_uncache(0);
}

// A write of the row of one binding site changed it; else 14802 with the id.
int one_row(int32_t id) {
    const std::string t = std::to_string(id);
    return dbad_changed_one(14802, t.c_str());
}

// Constructing this static object registers the cache while the program starts, so no other code
// has to call anything for it. Both flush entries empty the whole ring.
const struct Registrar {
    Registrar() { dbs_register_cache(dbs_cache_ops{"dbbs", cache_init, cache_flush, nullptr, cache_flush}); }
} g_registrar;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The cache

MTXID dbbs_mtx() {
    // Opened on first use and again after dbbs_reset, so callers must fetch the id through this
    // function and not keep it.
    if (g_mtx == MTXID_BAD) g_mtx = mtx_open(__FILE__, __LINE__);
    return g_mtx;
}

int32_t dbbs_end_marker() {
    const int r = dbs_random();
    // The end tests ask for a value below 0, so 0 would not count as an end and becomes -1; 17
    // becomes -17. This relies on dbs_random giving no negative number.
    return r == 0 ? -1 : -r;
}

bs_info* dbbs_cache_add(int32_t id, const char* tag, const char* info, const char* ui_info, int32_t owner,
                        int32_t type, int32_t next) {
    Cache& c = C();
    // A site read again takes its own record, so no stale twin stays findable behind it.
    const int found = find(id);
    const int slot = found >= 0 ? found : c.next;
    bs_info* r = &c.recs[slot];
    // The record is not findable while it is being filled. If the ui_info cannot be stored it
    // stays unused and the ring does not advance, so a half-written site is never returned.
    r->in_use = 0;
    dbad_copy_text(r->tag, sizeof r->tag, tag);
    dbad_copy_text(r->info, sizeof r->info, info);
    if (!dbbs_cache_set_ui_info(r, ui_info ? ui_info : "")) return nullptr;
    r->owner = owner;
    r->type = type;
    r->next = next;
    r->id = id;
    r->in_use = 1;
    // Only a new site moves the ring on; one refreshed in its own slot does not push another
    // record out.
    if (found < 0) c.next = (c.next + 1) % DBBS_CACHE_SIZE;
    return r;
}

bs_info* dbbs_cache_find(int32_t id, int load) {
    // With load set, a miss reads the row and caches it, which may overwrite the oldest record and
    // any text a caller still holds from it. Null then means no such row or a failed read.
    if (int i = find(id); i >= 0) return &C().recs[i];
    return load ? dbbs_fetch_bsinfo(id) : nullptr;
}

int dbbs_cache_set_ui_info(bs_info* rec, const char* text) {
    VRK_NONNIL_AT(kSource, rec);
    const char* t = text ? text : "";
    const size_t n = std::strlen(t);
    if (!rec->ui_info) {
        rec->ui_info = static_cast<char*>(mtx_alloc(dbbs_mtx(), kUiStart));
        if (!rec->ui_info) return 0;
        rec->ui_info_size = kUiStart;
    }
    // The size includes the terminator: 47 characters fit the first 48 bytes, while 48 need a
    // buffer of 49. When growing fails, the old text and size stay as they were.
    if (n >= static_cast<size_t>(rec->ui_info_size)) {
        void* p = mtx_realloc(dbbs_mtx(), rec->ui_info, n + 1);
        if (!p) return 0;
        rec->ui_info = static_cast<char*>(p);
        rec->ui_info_size = static_cast<int32_t>(n + 1);
    }
    std::memcpy(rec->ui_info, t, n + 1);
    return 1;
}

// Keeps cached records in step after a row was updated; field 0 is the tag, 1 the info and 2 the
// ui_info. A site that is not cached is left alone, not loaded.
void dbbs_cache_set_field(int field, int32_t id, const char* text) {
    const char* t = text ? text : "";
    Cache& c = C();
    for (bs_info& r : c.recs) {
        if (!r.in_use || r.id != id) continue;
        switch (field) {
            case 0:
                // A text that would not fit the record drops it rather than being cut, so the next
                // reader goes back to the database.
                if (std::strlen(t) >= sizeof r.tag)
                    r.in_use = 0;
                else
                    dbad_copy_text(r.tag, sizeof r.tag, t);
                break;
            case 1:
                if (std::strlen(t) >= sizeof r.info)
                    r.in_use = 0;
                else
                    dbad_copy_text(r.info, sizeof r.info, t);
                break;
            case 2:
                if (!dbbs_cache_set_ui_info(&r, t)) r.in_use = 0;
                break;
            default:
                break;
        }
    }
}

void dbbs_uncache(int32_t id) {
    Cache& c = C();
    // Only the in_use mark is cleared. The ui_info buffers stay with their slots and are reused by
    // the next site stored there.
    for (bs_info& r : c.recs)
        if (id == 0 || r.id == id) r.in_use = 0;
}

// ---------------------------------------------------------------------------------------------
// Reading sites

bs_info* dbbs_fetch_bsinfo(int32_t id) {
    char tag[DBBS_TAG_SIZE], info[DBBS_INFO_SIZE];
    int32_t owner = 0, type = 0, next = 0;
    int16_t ind[6] = {};
    sqlc::Locator ui;
    sqlc::Desc in, out;
    in.in_long(id);
    // The indicator at index 2 is not bound, because the locator carries its own; the others keep
    // the column's position.
    out.varchar(tag, sizeof tag, &ind[0])
        .varchar(info, sizeof info, &ind[1])
        .locator(&ui)
        .long_(&owner, &ind[3])
        .long_(&type, &ind[4])
        .long_(&next, &ind[5]);
    if (dbad_open_cursor(&g_bsinfo, &in) < 0) {
        dbbs_close_bsinfo("dbbs_fetch_bsinfo");
        return nullptr;
    }
    const int rc = sqlc::fetch("bsinfo_c", out);
    if (rc != 0) {
        // A missing row closes the cursor quietly; only a client failure is reported.
        dbbs_close_bsinfo(rc < 0 ? "dbbs_fetch_bsinfo" : nullptr);
        return nullptr;
    }
    sqlc::close("bsinfo_c");
    if (ind[0] < 0) tag[0] = '\0';
    if (ind[1] < 0) info[0] = '\0';
    const char* text = convert(&ui, &g_fetch_ui);
    if (!text) return nullptr;
    if (ind[3] < 0) owner = 0;
    if (ind[4] < 0) type = 0;
    // A NULL successor is cached as an end of list with a fresh marker; the row itself is not
    // changed.
    if (ind[5] < 0) next = dbbs_end_marker();
    return dbbs_cache_add(id, tag, info, text, owner, type, next);
}

void dbbs_close_bsinfo(const char* name) {
    // The report comes before the close, while the failed call is still the last one made.
    if (name) dbad_sqlerr(name);
    sqlc::close("bsinfo_c");
}

// Returns the owner's site ids in mtx, ended by 0, and caches each site that was not cached yet.
// Every failure gives an empty list, so a caller cannot tell it from an owner without sites. With
// ordered set, the ids follow the list instead of the fetch order.
int32_t* dbbs_fetch_cv_bsites(int32_t owner, MTXID mtx, int ordered) {
    assert_mtx(mtx);
    int32_t id = 0, type = 0, next = 0;
    char tag[DBBS_TAG_SIZE], info[DBBS_INFO_SIZE];
    int16_t ind[6] = {};
    sqlc::Locator ui;
    sqlc::Desc in, out;
    in.in_long(owner);
    out.long_(&id, &ind[0])
        .varchar(tag, sizeof tag, &ind[1])
        .varchar(info, sizeof info, &ind[2])
        .locator(&ui)
        .long_(&type, &ind[4])
        .long_(&next, &ind[5]);
    if (dbad_open_cursor(&g_cvbs, &in) < 0) {
        dbad_sqlerr("dbbs_fetch_cv_bsites");
        return empty_list(mtx);
    }
    int cap = kStart;
    auto* ids = static_cast<int32_t*>(mtx_alloc(mtx, (kStart + 1) * sizeof(int32_t)));
    auto* nexts = static_cast<int32_t*>(mtx_alloc(mtx, (kStart + 1) * sizeof(int32_t)));
    // The single way out once the cursor is open: it closes the cursor and frees both arrays.
    // Running out of memory is not reported as a client failure.
    auto fail = [&](bool report) {
        if (report) dbad_sqlerr("dbbs_fetch_cv_bsites");
        sqlc::close("cvbs_c");
        if (ids) mtx_free(mtx, ids);
        if (nexts) mtx_free(mtx, nexts);
        return empty_list(mtx);
    };
    if (!ids || !nexts) return fail(false);
    int n = 0;
    int rc;
    while ((rc = sqlc::fetch("cvbs_c", out)) == 0) {
        if (n == cap) {
            // Both arrays share one count, so the second grows from a copy of the old capacity;
            // otherwise it would be enlarged one step too far.
            int cap2 = cap;
            if (!grow(mtx, &ids, &cap, 1) || !grow(mtx, &nexts, &cap2, 1)) return fail(false);
        }
        ids[n] = ind[0] < 0 ? -1 : id;
        nexts[n] = ind[5] < 0 ? dbbs_end_marker() : next;
        if (ind[1] < 0) tag[0] = '\0';
        if (ind[2] < 0) info[0] = '\0';
        const char* text = convert(&ui, &g_fetch_ui);
        if (!text) return fail(false);
        if (ind[4] < 0) type = 0;
        // A site already cached keeps its record, so texts handed out from it stay as they are.
        if (!dbbs_cache_find(ids[n], 0)) dbbs_cache_add(ids[n], tag, info, text, owner, type, nexts[n]);
        ++n;
    }
    if (rc < 0) return fail(true);
    ids[n] = nexts[n] = 0;
    ids = shrink(mtx, ids, n + 1);
    nexts = shrink(mtx, nexts, n + 1);
    if (ordered) dbbs_order_sites(n, ids, nexts, ids);
    mtx_free(mtx, nexts);
    sqlc::close("cvbs_c");
    return ids;
}

// Orders ids by following nexts and puts each entry out once, even when the list is broken. For
// ids 8, 3, 5 with nexts -4, 5, 8 the only head is 3, and the result is 3, 5, 8. Separate lists
// follow one another in fetch order, not by id as relink joins them.
void dbbs_order_sites(int n, const int32_t* ids, const int32_t* nexts, int32_t* out) {
    if (n <= 0) return;
    // Successor index of each entry (-1 none) and whether one points at it. A site pointing at
    // itself has no successor.
    std::unordered_map<int32_t, int> index;
    index.reserve(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) index.emplace(ids[i], i);
    std::vector<int> succ(static_cast<size_t>(n), -1);
    std::vector<char> has_pred(static_cast<size_t>(n), 0), done(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        auto it = index.find(nexts[i]);
        if (nexts[i] > 0 && it != index.end() && it->second != i) {
            succ[static_cast<size_t>(i)] = it->second;
            has_pred[static_cast<size_t>(it->second)] = 1;
        }
    }
    const std::vector<int32_t> copy(ids, ids + n);  // out may be ids
    int k = 0;
    // Heads first, in fetch order; then whatever a cycle left over.
    for (int pass = 0; pass < 2 && k < n; ++pass) {
        for (int h = 0; h < n && k < n; ++h) {
            if (done[static_cast<size_t>(h)] || (pass == 0 && has_pred[static_cast<size_t>(h)])) continue;
            // Stopping at an entry already placed ends a cycle, and also a second list that runs
            // into an earlier one.
            for (int i = h; i >= 0 && !done[static_cast<size_t>(i)] && k < n;
                 i = succ[static_cast<size_t>(i)]) {
                done[static_cast<size_t>(i)] = 1;
                out[k++] = copy[static_cast<size_t>(i)];
            }
        }
    }
}

// Returns id, type and info of each site in fetch order, ended by a zeroed entry, and caches
// nothing. Unlike dbbs_fetch_cv_bsites, it returns null on a client failure, so that differs from
// an owner without sites.
bs_summary* dbbs_bsites(MTXID mtx, int32_t owner) {
    assert_mtx(mtx);
    int32_t id = 0, type = 0;
    char info[DBBS_INFO_SIZE];
    int16_t ind[3] = {};
    sqlc::Desc in, out;
    in.in_long(owner);
    out.long_(&id, &ind[0]).varchar(info, sizeof info, &ind[1]).long_(&type, &ind[2]);
    if (dbad_open_cursor(&g_bsite, &in) < 0) {
        dbad_sqlerr("dbbs_bsites");
        return nullptr;
    }
    int cap = kStart;
    auto* arr =
        static_cast<bs_summary*>(VRK_NONNIL_AT(kSource, mtx_alloc(mtx, (kStart + 1) * sizeof(bs_summary))));
    int n = 0;
    int rc;
    while ((rc = sqlc::fetch("bsite_c", out)) == 0) {
        if (n == cap) VRK_NONNIL_AT(kSource, grow(mtx, &arr, &cap, 1) ? arr : nullptr);
        arr[n].id = ind[0] < 0 ? -1 : id;
        arr[n].type = ind[2] < 0 ? 0 : type;
        dbad_copy_text(arr[n].info, sizeof arr[n].info, ind[1] < 0 ? "" : info);
        ++n;
    }
    if (rc < 0) {
        dbad_sqlerr("dbbs_bsites");
        sqlc::close("bsite_c");
        mtx_free(mtx, arr);
        return nullptr;
    }
    arr = shrink(mtx, arr, n + 1);
    std::memset(&arr[n], 0, sizeof arr[n]);
    sqlc::close("bsite_c");
    return arr;
}

// The result 0 covers a missing site, a NULL owner and a failed read alike; the last has also been
// reported.
int32_t dbbs_owner(int32_t id) {
    if (const bs_info* r = dbbs_cache_find(id, 0)) return r->owner;
    int32_t v = 0;
    const int rc =
        read_long(&g_owner, "dbbs_owner_qid", "select is_bsite_of from bsite where id = ?", id, &v);
    if (rc < 0) dbad_sqlerr("dbbs_owner");
    return rc == 1 ? v : 0;
}

int32_t dbbs_type(int32_t id) {
    const bs_info* r = dbbs_cache_find(id, 1);
    return r ? r->type : 0;
}

// Above 0 is the next site, below 0 means this site ends its list, and 0 means there is no row, no
// value or a failed read.
int32_t dbbs_next(int32_t id) {
    if (const bs_info* r = dbbs_cache_find(id, 0)) return r->next;
    int32_t v = 0;
    const int rc = read_long(&g_next, "dbbs_next_qid", kNextOf, id, &v);
    if (rc < 0) dbad_sqlerr("dbbs_next");
    return rc == 1 ? v : 0;
}

int32_t dbbs_prev(int32_t id) {
    sqlc::Desc in;
    if (id != 0) in.in_long(id);
    int32_t v = 0;
    // The cache cannot be searched by successor, so this reads the database each time. Id 0 asks
    // for a site that ends a list, and neither select looks at the owner.
    const int rc = select_long(id != 0 ? kPrev : kAnyEnd, in, &v);
    if (rc < 0) dbad_sqlerr("dbbs_prev");
    return rc == 1 ? v : 0;
}

int32_t dbbs_last(int32_t owner) {
    int32_t v = 0;
    const int rc = read_long(&g_last, "dbbs_last_qid",
                             "select id from bsite where is_bsite_of = ? and has_next_bs < 0", owner, &v);
    if (rc < 0) dbad_sqlerr("dbbs_last");
    return rc == 1 ? v : 0;
}

// The text lies in the cached record or in one shared buffer that the next uncached read
// overwrites, so a caller that keeps it must copy it. A miss does not load the site.
const char* dbbs_tag(int32_t id) {
    if (const bs_info* r = dbbs_cache_find(id, 0)) return r->tag;
    int16_t ind = 0;
    sqlc::Desc in, out;
    in.in_long(id);
    out.varchar(g_tag, sizeof g_tag, &ind);
    const int rc =
        dbad_execute_prepared(&g_tag_q, "dbbs_tag_qid", "select tag from bsite where id = ?", &in, &out);
    if (rc < 0) dbad_sqlerr("dbbs_tag");
    if (rc != 0 || ind < 0) g_tag[0] = '\0';
    return g_tag;
}

const char* dbbs_descriptor(int32_t id) {
    // The select below still answers when the site could not be loaded into the cache, for
    // instance because its ui_info could not be converted.
    if (const bs_info* r = dbbs_cache_find(id, 1)) return r->info;
    int16_t ind = 0;
    sqlc::Desc in, out;
    in.in_long(id);
    out.varchar(g_descriptor, sizeof g_descriptor, &ind);
    const int rc = dbad_execute_prepared(&g_descr, "bs_descriptor_qid", "select info from bsite where id = ?",
                                         &in, &out);
    if (rc < 0) dbad_sqlerr("dbbs_descriptor");
    if (rc != 0 || ind < 0) g_descriptor[0] = '\0';
    return g_descriptor;
}

const char* dbbs_ui_info(int32_t id) {
    if (const bs_info* r = dbbs_cache_find(id, 0)) return r->ui_info;
    sqlc::Locator ui;
    sqlc::Desc in, out;
    in.in_long(id);
    out.locator(&ui);
    const int rc =
        dbad_execute_prepared(&g_ui, "dbbs_ui_info_qid", "select ui_info from bsite where id = ?", &in, &out);
    if (rc < 0) dbad_sqlerr("dbbs_ui_info");
    if (rc != 0 || ui.ind < 0) return "";
    // This reader has a buffer of its own, so later row fetches, which convert into the other one,
    // do not overwrite the text returned here.
    const char* text = convert(&ui, &g_read_ui);
    return text ? text : "";
}

// ---------------------------------------------------------------------------------------------
// Writing sites

int32_t dbbs_create(int32_t owner, int32_t type, const char* tag, int32_t before) {
    assert_tx();
    if (!fits(tag, DBBS_TAG_MAX)) return 0;
    sqlc::Desc in;
    // The new row starts as an end of list, so appending it leaves its marker untouched and only
    // the former last site has to change.
    in.in_long(owner).in_long(type).in_str(tag ? tag : "").in_long(dbbs_end_marker());
    if (dbad_execute_prepared(
            &g_create, "dbbs_create_qid",
            "insert into bsite (is_bsite_of, has_bstype, tag, has_next_bs) \t\t\tvalues (?, ?, ?, ?)", &in,
            nullptr) < 0) {
        dbad_sqlerr("dbbs_create");
        return 0;
    }
    // The serial belongs to the insert just made, so it is read before dbbs_insert runs further
    // statements.
    const int32_t id = sqlc::status().serial;
    return dbbs_insert(id, before, owner) ? id : 0;
}

int32_t dbbs_qcreate(int32_t owner, int32_t type, const char* tag, int32_t next, const char* info, int link) {
    assert_tx();
    if (!fits(tag, DBBS_TAG_MAX) || !fits(info, DBBS_INFO_MAX)) return 0;
    // With link 0 and a real successor, the row is stored exactly as given and no neighbour is
    // touched, so the caller must supply a consistent chain. Otherwise the site is linked before
    // next, or at the end when next is 0 or negative.
    const bool as_given = link == 0 && next > 0;
    sqlc::Desc in;
    in.in_long(owner).in_long(type).in_str(tag ? tag : "").in_long(as_given ? next : dbbs_end_marker());
    if (info)
        in.in_str(info);
    else
        in.in_null(sqlc::HostType::Varchar);
    if (dbad_execute_prepared(
            &g_qcreate, "dbbs_qcreate_qid",
            "insert into bsite (is_bsite_of, has_bstype, tag, has_next_bs, info) \t\t\tvalues (?, ?, ?, "
            "?, ?)",
            &in, nullptr) < 0) {
        dbad_sqlerr("dbbs_qcreate");
        return 0;
    }
    const int32_t id = sqlc::status().serial;
    if (as_given) return id;
    return dbbs_insert(id, next, owner) ? id : 0;
}

int dbbs_delete(int32_t id) {
    assert_tx();
    // Unlinking comes first, because the predecessor's new successor is read from this row and
    // would be lost with it.
    if (!dbbs_remove(id)) return 0;
    sqlc::Desc in;
    in.in_long(id);
    if (dbad_execute_prepared(&g_delete, "dbbs_delete_qid", "delete from bsite where id = ?", &in, nullptr) <
        0) {
        dbad_sqlerr("dbbs_delete");
        return 0;
    }
    // The predecessor's successor has changed too, so the whole cache goes, not only this site.
    // This runs no statement, so one_row still judges the delete.
    dbbs_uncache(0);
    return one_row(id);
}

// Links an existing row into the owner's list before a given site, or at the end for 0, a negative
// number or the site itself. In the list 3, 5, putting 9 before 5 sets 9->5 and then 3->9, giving
// 3, 9, 5. Appending 9 instead sets 5->9.
int dbbs_insert(int32_t id, int32_t before, int32_t owner) {
    assert_tx();
    auto fail = [] {
        dbad_sqlerr("dbbs_insert");
        return 0;
    };
    // Placing a site before itself would make it its own successor, so that means the end as well.
    if (before == id || before == 0) before = dbbs_end_marker();
    int32_t found = 0;
    int rc;
    if (lock_owner(owner) < 0) return fail();
    if (before < 0) {
        sqlc::Desc in;
        in.in_long(id);
        int32_t current = 0;
        int16_t ind = 0;
        sqlc::Desc out;
        out.long_(&current, &ind);
        // Read directly rather than through select_long, because here a missing row is an error
        // while a NULL successor is repaired.
        rc = sqlc::select_static(kNextOf, &in, out);
        if (rc < 0) return fail();
        if (rc == sqlc::SQL_NOTFOUND) {
            const std::string text = std::to_string(id);
            estack_push(2, kSource, __LINE__, 0, 14802, text.c_str(), nullptr);
            return 0;
        }
        // A site that ends a list already keeps its marker; a NULL is given a real one.
        if ((ind < 0 || current >= 0) && set_next(id, before) < 0) return fail();
        sqlc::Desc last;
        last.in_long(owner).in_long(id);
        rc = select_in_list(kLastOther, last, owner, id, &found);
    } else {
        // From here on the site itself also points at before, which is why the select below leaves
        // it out.
        if (set_next(id, before) < 0) return fail();
        sqlc::Desc at;
        at.in_long(owner).in_long(before).in_long(id);
        rc = select_in_list(kPointingAt, at, owner, id, &found);
    }
    if (rc < 0) return fail();
    // With no row found there is nothing to relink: the site is the owner's only one or becomes
    // the head of the list.
    if (rc == 1 && set_next(found, id) < 0) return fail();
    return 1;
}

// Takes a site out of its list: for 3->5->8, removing 5 sets 3->8 and gives 5 an end marker. The
// row still belongs to the owner and then counts as a second end, so the caller must delete it or
// insert it again before the list is used.
int dbbs_remove(int32_t id) {
    assert_tx();
    auto fail = [] {
        dbad_sqlerr("dbbs_remove");
        return 0;
    };
    int32_t pred = 0, succ = 0;
    sqlc::Desc in;
    in.in_long(id);
    if (rows_locked()) {
        // The owner is needed only for the lock; a site without one is unlinked without locking.
        const int32_t owner = dbbs_owner(id);
        if (owner != 0 && lock_owner(owner) < 0) return fail();
    }
    int rc = select_long(kPrev, in, &pred);
    if (rc == sqlc::SQL_MULTI_ROW) {
        // Two sites point at this one: the owner's list is broken; it is made one first.
        const int32_t owner = dbbs_owner(id);
        if (owner == 0 || (rc = relink(owner, 0)) < 0) return fail();
        rc = select_long(kPrev, in, &pred);
    }
    if (rc < 0) return fail();
    // Without a predecessor the site was the head, and its successor becomes the head with no row
    // to change.
    if (rc == 1) {
        // The successor has to be read before the site's own has_next_bs is overwritten below.
        rc = select_long(kNextOf, in, &succ);
        if (rc < 0) return fail();
        if (rc == 0) succ = dbbs_end_marker();
        if (set_next(pred, succ) < 0) return fail();
    }
    if (set_next(id, dbbs_end_marker()) < 0) return fail();
    return 1;
}

int dbbs_reorder(int32_t id, int32_t before) {
    assert_tx();
    // Read before the removal so that both steps work on the same owner; a site without an owner
    // is refused before anything is written.
    const int32_t owner = dbbs_owner(id);
    if (owner == 0) return 0;
    const int ok = dbbs_remove(id) && dbbs_insert(id, before, owner);
    // Up to three sites have new successors, and a failure may come between the two steps, so the
    // cache is emptied whatever the outcome.
    dbbs_uncache(0);
    return ok ? 1 : 0;
}

int dbbs_set_tag(int32_t id, const char* tag) {
    assert_tx();
    if (!fits(tag, DBBS_TAG_MAX)) return 0;
    sqlc::Desc in;
    in.in_str(tag ? tag : "").in_long(id);
    if (dbad_execute_prepared(&g_set_tag, "dbbs_set_tag_qid", "update bsite set tag = ? where id = ?", &in,
                              nullptr) < 0) {
        dbad_sqlerr("dbbs_set_tag");
        return 0;
    }
    // No statement may come between the update and this test, since it is given only the id and no
    // row count. The cache is changed only once the row is known to have been.
    if (!one_row(id)) return 0;
    dbbs_cache_set_field(0, id, tag);
    return 1;
}

int dbbs_set_ui_info(int32_t id, const char* text) {
    assert_tx();
    const char* t = text ? text : "";
    sqlc::Locator loc;
    loc.kind = sqlc::LocKind::Text;
    loc.data.assign(t, std::strlen(t) + 1);  // the text blob holds the terminator
    // The size counts the terminator, so "ab" is stored as 3 bytes and a null or empty text as 1.
    loc.size = static_cast<int32_t>(loc.data.size());
    sqlc::Desc in;
    in.locator(&loc).in_long(id);
    if (dbad_execute_prepared(&g_set_ui, "bs_s_ui_info_qid", "update bsite set ui_info = ? where id = ?", &in,
                              nullptr) < 0) {
        dbad_sqlerr("dbbs_set_ui_info");
        return 0;
    }
    if (!one_row(id)) return 0;
    dbbs_cache_set_field(2, id, t);
    return 1;
}

// Cuts the descriptor to three fields and passes the third through String_ConvertCase. For
// "a/b/c/d" the head is the 3 characters "a/b", the third field is "c", and "/d" is dropped. Fewer
// than two slashes give 0 with no error pushed.
int dbbs_set_descriptor(int32_t id, char* descriptor) {
    VRK_ASSERT_TEXT_AT(kSource, dbt_intransac() && descriptor, "dbt_intransac() && descr");
    // first/second/third[/...]: the first two fields with their separator, then the third.
    const char* first = std::strchr(descriptor, '/');
    const char* second = first ? std::strchr(first + 1, '/') : nullptr;
    if (!second) return 0;
    const char* end = std::strchr(second + 1, '/');
    const size_t head = static_cast<size_t>(second - descriptor);
    const size_t third_len = end ? static_cast<size_t>(end - second - 1) : std::strlen(second + 1);
    std::string text(descriptor, head);
    std::string third(second + 1, third_len);
    String_ConvertCase(third.data());
    text += "/" + third;
    if (!fits(text.c_str(), DBBS_INFO_MAX)) return 0;
    // The caller's buffer must be writable, and it holds the shortened text from here on, even if
    // the update then fails.
    std::memcpy(descriptor, text.c_str(), text.size() + 1);  // never longer than the caller's text
    sqlc::Desc in;
    in.in_str(descriptor).in_long(id);
    if (dbad_execute_prepared(&g_set_descr, "bs_set_des_qid", "update bsite set info = ? where id = ?", &in,
                              nullptr) < 0) {
        dbad_sqlerr("dbbs_set_descriptor");
        return 0;
    }
    if (!one_row(id)) return 0;
    dbbs_cache_set_field(1, id, descriptor);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Pattern query

int32_t* dbbs_query_bsites(MTXID mtx, const char* pattern) {
    // Returns the ids whose info matches the pattern, in fetch order and ended by 0, and caches
    // the sites on the way. A pattern that is too long gives an empty list, and a client failure
    // gives the ids read so far.
    assert_mtx(mtx);
    const char* p = pattern ? pattern : "";
    if (!fits(p, static_cast<int>(kPatternMax))) return empty_list(mtx);
    int32_t id = 0, owner = 0, type = 0, next = 0;
    char tag[DBBS_TAG_SIZE], info[DBBS_INFO_SIZE];
    int16_t ind[7] = {};
    sqlc::Locator ui;
    sqlc::Desc in, out;
    in.in_str(p);
    out.long_(&id, &ind[0])
        .varchar(tag, sizeof tag, &ind[1])
        .varchar(info, sizeof info, &ind[2])
        .locator(&ui)
        .long_(&owner, &ind[4])
        .long_(&type, &ind[5])
        .long_(&next, &ind[6]);
    auto* ids = static_cast<int32_t*>(VRK_NONNIL_AT(kSource, mtx_alloc(mtx, (kStart + 1) * sizeof(int32_t))));
    int cap = kStart, n = 0;
    ids[0] = 0;
    if (dbad_open_cursor(&g_query, &in) < 0) {
        dbad_sqlerr("dbbs_query_bsites");
        return ids;
    }
    int rc;
    while ((rc = sqlc::fetch("bs_c", out)) == 0) {
        if (n == cap) VRK_NONNIL_AT(kSource, grow(mtx, &ids, &cap, 1) ? ids : nullptr);
        ids[n++] = ind[0] < 0 ? -1 : id;
        // The list is ended after every entry, so each early return below hands back a valid one.
        ids[n] = 0;
        // A tag may be NULL, but a missing info, owner, type or successor stops the query with
        // 14801. The list returned then ends with the id of that site.
        if (ind[2] < 0 || ind[4] < 0 || ind[5] < 0 || ind[6] < 0) {
            const std::string text = std::to_string(ids[n - 1]);
            estack_push(2, kSource, __LINE__, 0, 14801, text.c_str(), nullptr);
            sqlc::close("bs_c");
            return ids;
        }
        if (ind[1] < 0) tag[0] = '\0';
        const char* ui_text = convert(&ui, &g_fetch_ui);
        // A ui_info that cannot be converted only keeps the site out of the cache; its id stays in
        // the result.
        if (ui_text && !dbbs_cache_find(ids[n - 1], 0))
            dbbs_cache_add(ids[n - 1], tag, info, ui_text, owner, type, next);
    }
    if (rc < 0) {
        dbad_sqlerr("dbbs_query_bsites");
        sqlc::close("bs_c");
        return ids;
    }
    ids[n] = 0;
    sqlc::close("bs_c");
    return shrink(mtx, ids, n + 1);
}

int32_t* dbbs_identify_patn(const char* part1, const char* part2, const char* part3, MTXID mtx) {
    auto part = [](const char* s) { return s && *s ? s : "*"; };
    const std::string pattern = std::string(part(part1)) + "/" + part(part2) + "/" + part(part3);
    return dbbs_query_bsites(mtx, pattern.c_str());
}

int32_t* dbbs_bsites_by_cvtype(const char* cvtype) {
    // The result belongs to this module and lives until the next call, which destroys it here;
    // callers must not free it. Null means that no mtx could be opened.
    if (g_by_type_mtx != MTXID_BAD) mtx_destroy(g_by_type_mtx);
    g_by_type_mtx = mtx_open(__FILE__, __LINE__);
    if (g_by_type_mtx == MTXID_BAD) return nullptr;
    return dbbs_identify_patn("", cvtype, "", g_by_type_mtx);
}

namespace testhooks {
int dbbs_cache_next() {
    return C().next;
}
void dbbs_reset() {
    Cache& c = C();
    // The records are cleared before their mtx is destroyed, because their ui_info texts lie in
    // it.
    for (bs_info& r : c.recs) r = bs_info{};
    c.next = 0;
    // Each mtx is first tested for being live, since it may have been destroyed elsewhere while
    // its id was still kept here.
    if (g_by_type_mtx != MTXID_BAD && mtx_is_live(g_by_type_mtx)) mtx_destroy(g_by_type_mtx);
    if (g_mtx != MTXID_BAD && mtx_is_live(g_mtx)) mtx_destroy(g_mtx);
    g_mtx = g_by_type_mtx = MTXID_BAD;
    // Both buffers lay in the destroyed mtx; a pointer kept here would be handed to the next
    // conversion for reuse.
    g_fetch_ui = g_read_ui = nullptr;
    g_owner = g_next = g_last = g_tag_q = g_descr = g_ui = g_create = g_qcreate = g_delete = g_set_tag =
        g_set_ui = g_set_descr = false;
    for (dbad_cursor* c : {&g_bsinfo, &g_cvbs, &g_bsite, &g_query}) c->ready = false;
}
}  // namespace testhooks
