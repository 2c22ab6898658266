/*
 * Turns conditions on compver into 0-terminated id lists and fills the object version cache with
 * rows it reads on the way. The text builders end in dbcv_fetch_cvinfo_query, which puts a fixed
 * column list in front of their text, keeps one prepared statement and cursor between calls, and
 * answers a deadlock by reading at a lower isolation level for a while. Sub-projects use a cursor
 * of their own and add nothing to the cache. A traversal runs its query once at the start and then
 * steps through the stored list. Statements, contexts and traversal slots sit in one State object.
 */
#include "db/dbcvq.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbad.h"
#include "db/dbcv.h"
#include "db/dbs.h"
#include "platform/strtok.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "dbcvq";
constexpr const char* kFn = "dbcv_fetch_cvinfo_query";
constexpr int kStartIds = 256;
constexpr size_t kRememberMax = 1024;  // a text this long or longer is prepared anew each time
constexpr int kRetries = 5;
constexpr int32_t kNotPositioned = -243;
constexpr int kSlots = 20;

// Ends in "from ", so callers supply only the tables and the condition. The column order must
// agree with the output binds and the indicator numbers in dbcv_fetch_cvinfo_query; a column
// inserted here shifts both.
const char* const kSelect =
    "select unique compver.id, compver.status, compver.create_time, compver.modify_time, compver.owner, "
    "compver.is_asm, compver.is_model, compver.subsystem, compver.cvtype, compver.name, compver.version, "
    "compver.release, compver.is_product, compver.has_cvtype, compver.has_model, compver.has_super_type from ";

// One stored id list being stepped through: ids is 0-terminated and lies in the context the caller
// gave, and pos is the index of the next id to hand out.
struct Traversal {
    bool active = false;
    MTXID mtx = MTXID_BAD;
    int pos = 0;
    int32_t* ids = nullptr;
};

struct State {
    bool query_prepared = false;  // "cvinfoq_qid" with its cursor "cvinfoq_c"
    std::string remembered;
    dbad_cursor subprojs{"cv_subprojs", "cv_subprojs_c",
                         "select unique compver.id from compver,bind where bind.has_child = compver.id and "
                         "compver.is_asm = 1 and bind.has_asm = ?",
                         false};
    // One context per operation, so a result of dbcv_query_cvs survives calls of
    // dbcv_query_subprojs and dbcv_cache_cvs.
    MTXID query_cvs_mtx = MTXID_BAD;
    MTXID subprojs_mtx = MTXID_BAD;
    MTXID cache_cvs_mtx = MTXID_BAD;
    Traversal slots[kSlots];
};

State& S() {
    static State s;
    return s;
}

// The answer when not even a context or a one-slot list can be had, so the caller still gets a
// list and not null. It is shared and must be neither written nor freed.
int32_t g_static_empty[1] = {0};

int32_t* empty_list(MTXID mtx) {
    auto* a = static_cast<int32_t*>(mtx_alloc(mtx, sizeof(int32_t)));
    if (a) a[0] = 0;
    return a;
}

// A growing id list in a context: room for 256 ids and the 0 at first, then half as much again
// whenever it is full.
struct IdList {
    MTXID mtx;
    int32_t* ids = nullptr;
    int count = 0;
    int capacity = kStartIds;

    // After a failed allocation ids is null, which the user of the list must check before the
    // first push. The first 0 is also left to the user, as push only writes one behind each new
    // id.
    explicit IdList(MTXID m) : mtx(m) {
        ids = static_cast<int32_t*>(mtx_alloc(mtx, static_cast<size_t>(capacity + 1) * sizeof(int32_t)));
    }
    bool push(int32_t id) {
        // The capacity does not count the slot for the 0: 256 ids fill 257 slots, the next push
        // grows the capacity to 384, and a later one to 576.
        if (count == capacity) {
            const int cap = capacity + capacity / 2;
            void* p = mtx_realloc(mtx, ids, static_cast<size_t>(cap + 1) * sizeof(int32_t));
            if (!p) return false;
            ids = static_cast<int32_t*>(p);
            capacity = cap;
        }
        ids[count++] = id;
        ids[count] = 0;
        return true;
    }
    // Gives the list up for the empty one.
    int32_t* fail() {
        // Ids gathered so far are dropped, so a failed query looks like one without rows. Null
        // comes back only when the one-slot list cannot be allocated either.
        if (ids) mtx_free(mtx, ids);
        ids = nullptr;
        return empty_list(mtx);
    }
};

// Destroys an operation's previous result context and makes a new one.
MTXID renew(MTXID& mtx) {
    if (mtx != MTXID_BAD) mtx_destroy(mtx);
    mtx = mtx_open(__FILE__, __LINE__);
    return mtx;
}

bool prepare_query(const std::string& text) {
    State& s = S();
    if (s.query_prepared) {
        // Dropped before the free, so a failed free does not leave the state claiming a usable
        // statement.
        s.query_prepared = false;
        s.remembered.clear();
        // A name the client forgot needs no freeing.
        if (sqlc::free("cvinfoq_qid") < 0 && sqlc::status().sqlcode != sqlc::SQL_UNKNOWN_NAME) {
            dbad_sqlerr("free_cvinfoq_qid");
            return false;
        }
    }
    if (sqlc::prepare("cvinfoq_qid", text) < 0) {
        dbad_sqlerr(kFn);
        return false;
    }
    // Set before the cursor is declared: if the declare fails, the next prepare_query still frees
    // the statement.
    s.query_prepared = true;
    if (sqlc::declare("cvinfoq_c", "cvinfoq_qid") < 0) {
        dbad_sqlerr(kFn);
        return false;
    }
    if (text.size() < kRememberMax) s.remembered = text;
    return true;
}

void print_level() {
    std::fprintf(stderr, "ISOLATION LEVEL=%d\n", dbs_iso_level());
    std::fflush(stderr);
}

// Back to committed read after the level was lowered; false (reported) when that fails.
bool restore_level() {
    const bool ok = dbs_set_iso_level(1) != 0;
    if (ok) print_level();
    return ok;
}

bool has_wildcard(const char* s) { return std::strpbrk(s, "*?") != nullptr; }

// The first "from " in any case, or null.
const char* find_from(const char* text) {
    for (const char* p = text; *p; ++p) {
        int k = 0;
        while (k < 4 && p[k] && std::tolower(static_cast<unsigned char>(p[k])) == "from"[k]) ++k;
        // Four matched letters mean p[4] is at worst the terminator, so the read stays inside the
        // text. Only a blank after the word counts, not a tab or a line break.
        if (k == 4 && p[4] == ' ') return p;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queries

int32_t* dbcv_query_where(const char* subsystem, const char* cvtype, const char* name, const char* version,
                          MTXID mtx) {
    std::string parts[4] = {subsystem ? subsystem : "", cvtype ? cvtype : "", name ? name : "",
                            version ? version : ""};
    static const char* const kColumns[4] = {"subsystem", "cvtype", "name", "version"};
    std::string text = " compver where";
    sqlc::Desc in;
    for (int k = 0; k < 4; ++k) {
        std::string& v = parts[k];
        // An absent part and a lone "*" both mean no restriction, so neither a condition nor a
        // value is added and the two stay in step.
        if (v.empty() || v == "*") continue;
        // Only name and version are converted; subsystem and cvtype are compared as given.
        if (k >= 2) String_ConvertCase(v.data());
        text += std::string(" ") + kColumns[k] + (has_wildcard(v.c_str()) ? " matches ?" : " = ?");
        if (k < 3) text += " and";
        // Values are passed whole: a value longer than its column matches no row rather than a cut one.
        in.in_str(v);
    }
    // Conditions before the version leave an " and" behind. A cvtype alone gives " compver where
    // cvtype = ? and", cut to " compver where cvtype = ?"; with no condition at all the " where"
    // is cut instead, leaving " compver".
    if (text.size() >= 4 && text.compare(text.size() - 4, 4, " and") == 0) text.resize(text.size() - 4);
    if (text.size() >= 6 && text.compare(text.size() - 6, 6, " where") == 0) text.resize(text.size() - 6);
    return dbcv_fetch_cvinfo_query(mtx, &in, text.c_str());
}

int32_t* dbcv_fetch_cvinfo_query(MTXID mtx, const sqlc::Desc* in, const char* from_text) {
    State& s = S();
    // Read once before the fetches, so the limit on rows to store does not move while records are
    // being added.
    const int room = dbcv_cache_room();
    const std::string text = std::string(kSelect) + (from_text ? from_text : "");
    dbad_trace(kFn, text.c_str());
    IdList list(mtx);
    if (!list.ids) return nullptr;
    list.ids[0] = 0;

    if ((!s.query_prepared || text != s.remembered) && !prepare_query(text)) return list.fail();
    int rc = sqlc::open("cvinfoq_c", in);
    if (rc == sqlc::SQL_UNKNOWN_NAME) {
        // The client's names were reset: prepare the text again.
        s.query_prepared = false;
        if (!prepare_query(text)) return list.fail();
        rc = sqlc::open("cvinfoq_c", in);
    }
    bool lowered = false;
    // A deadlock on the open is answered once, by lowering the level and opening again. From then
    // on each way out has to restore the level, which is what lowered keeps track of.
    if (rc < 0 && sqlc::status().isam == sqlc::ISAM_DEADLOCK) {
        std::fprintf(stderr, "DEADLOCK %s: %s\n", kFn, text.c_str());
        std::fflush(stderr);
        if (!dbs_set_iso_level(0)) return list.fail();
        lowered = true;
        print_level();
        rc = sqlc::open("cvinfoq_c", in);
    }
    // Opens again at most five times while both codes still say the same. After that rc is still
    // negative, so the check below reports the failure.
    for (int n = 0; rc == kNotPositioned && sqlc::status().isam == sqlc::ISAM_NOT_POSITIONED; ++n) {
        if (n == kRetries) {
            std::fprintf(stderr, "%s exceeded 5 retry count\n", kFn);
            std::fflush(stderr);
            break;
        }
        rc = sqlc::open("cvinfoq_c", in);
    }
    // The way out once the level may have been lowered. Its argument is false where the error has
    // been reported already or where memory, not the database, ran out.
    auto failed = [&](bool report) {
        if (report) dbad_sqlerr(kFn);
        if (lowered) restore_level();
        return list.fail();
    };
    if (rc < 0) return failed(true);

    int32_t id = 0, create_time = 0, modify_time = 0, is_asm = 0, is_model = 0, release = 0, is_product = 0, type = 0,
            model = 0, super_type = 0;
    char status[DBCV_STATUS_SIZE], owner[DBCV_OWNER_SIZE], subsystem[DBCV_SUBSYSTEM_SIZE], cvtype[DBCV_CVTYPE_SIZE],
        name[DBCV_NAME_SIZE], version[DBCV_VERSION_SIZE];
    // An indicator below 0 marks a NULL column. The numbers in text_ind and number_ind further
    // down index this array in the select's column order, for instance 1 for status, 4 for owner
    // and 11 for release.
    int16_t ind[16] = {};
    sqlc::Desc out;
    out.long_(&id, &ind[0])
        .varchar(status, sizeof status, &ind[1])
        .long_(&create_time, &ind[2])
        .long_(&modify_time, &ind[3])
        .varchar(owner, sizeof owner, &ind[4])
        .long_(&is_asm, &ind[5])
        .long_(&is_model, &ind[6])
        .varchar(subsystem, sizeof subsystem, &ind[7])
        .varchar(cvtype, sizeof cvtype, &ind[8])
        .varchar(name, sizeof name, &ind[9])
        .varchar(version, sizeof version, &ind[10])
        .long_(&release, &ind[11])
        .long_(&is_product, &ind[12])
        .long_(&type, &ind[13])
        .long_(&model, &ind[14])
        .long_(&super_type, &ind[15]);
    for (int fetched = 0;; ++fetched) {
        rc = sqlc::fetch("cvinfoq_c", out);
        if (rc == sqlc::SQL_NOTFOUND) break;
        if (rc < 0) {
            // Reported before the cursor is closed, while the status is still that of the fetch.
            dbad_sqlerr(kFn);
            sqlc::close("cvinfoq_c");
            return failed(false);
        }
        // A NULL id is listed as -1 and not as 0, because a 0 would end the list early for its
        // readers.
        if (!list.push(ind[0] < 0 ? -1 : id)) {
            sqlc::close("cvinfoq_c");
            return failed(false);
        }
        // A large result never overwrites the records the same query stored first.
        if (fetched < room && ind[0] >= 0 && !dbcv_lookup(id, 0)) {
            // The buffers are shared by all rows, so NULL columns are blanked or zeroed here lest
            // a record take over what an earlier row left in them.
            char* texts[] = {status, owner, subsystem, cvtype, name, version};
            const int text_ind[] = {1, 4, 7, 8, 9, 10};
            for (int k = 0; k < 6; ++k)
                if (ind[text_ind[k]] < 0) texts[k][0] = '\0';
            int32_t* numbers[] = {&create_time, &modify_time, &is_asm, &is_model, &type, &model};
            const int number_ind[] = {2, 3, 5, 6, 13, 14};
            for (int k = 0; k < 6; ++k)
                if (ind[number_ind[k]] < 0) *numbers[k] = 0;
            if (ind[11] < 0) release = 0;
            // Unlike the other numbers, a NULL here is stored as -1, which keeps it apart from a
            // stored 0.
            if (ind[12] < 0) is_product = -1;
            if (ind[15] < 0) super_type = 0;
            dbcv_cache_add(id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name,
                           version, release, is_product, type, model, super_type);
        }
    }
    if (sqlc::close("cvinfoq_c") < 0) return failed(true);
    if (!lowered) return list.ids;

    // The level has to be back before the rows are read again, or the check would itself be a
    // dirty read.
    if (!restore_level()) return list.fail();
    // Rows read under dirty read are read again under committed read; a row that is gone by now was
    // never committed and leaves the list.
    int kept = 0;
    for (int k = 0; k < list.count; ++k) {
        const int32_t cv = list.ids[k];
        std::fprintf(stderr, "cvid=%d\n", cv);
        std::fflush(stderr);
        if (!dbcv_fetch_cvinfo(cv)) {
            // No record together with a negative code is a failure of the database and voids the
            // whole list; without one, the row is merely gone and is skipped.
            if (sqlc::status().sqlcode < 0) return list.fail();
            continue;
        }
        // Packs the list in place, which works because kept never runs ahead of k: 5, 7, 9 with 7
        // gone becomes 5, 9 and the 0.
        list.ids[kept++] = cv;
    }
    list.ids[kept] = 0;
    list.count = kept;
    return list.ids;
}

int32_t* dbcv_query_cvs(const char* query_text) {
    State& s = S();
    if (renew(s.query_cvs_mtx) == MTXID_BAD) return g_static_empty;
    const char* from = find_from(query_text ? query_text : "");
    if (!from) {
        const std::string m = std::string("dbcv_query_cvs: no \"from \" in the query \"") +
                              (query_text ? query_text : "") + "\"";
        estack_push(2, kSource, __LINE__, 0, 14500, m.c_str(), nullptr);
        int32_t* e = empty_list(s.query_cvs_mtx);
        return e ? e : g_static_empty;
    }
    sqlc::Desc in;
    // The caller's own column list is dropped: of "select id from compver where is_asm = 1" only
    // "compver where is_asm = 1" is passed on, the 5 skipping "from" and its blank.
    int32_t* ids = dbcv_fetch_cvinfo_query(s.query_cvs_mtx, &in, from + 5);
    return ids ? ids : g_static_empty;
}

int dbcv_cache_cvs(const int32_t* ids) {
    State& s = S();
    int count = 0;
    while (ids && ids[count]) ++count;
    if (count == 0) return 1;
    const int room = dbcv_cache_room();
    // Ids beyond the cache's room are not queried: with room for 100 and 250 ids, only the first
    // 100 are read. Having no room at all counts as success.
    const int n = count < room ? count : room;
    if (n <= 0) return 1;
    if (renew(s.cache_cvs_mtx) == MTXID_BAD) return 0;
    // "compver where id in ( 12, 34)": the ids written ", %d", the first comma a blank.
    std::string text = "compver where id in (";
    // The longest entry, ", -2147483648", has 13 characters, so the text is built without growing
    // again.
    text.reserve(text.size() + static_cast<size_t>(n) * 13 + 2);
    char one[16];
    for (int k = 0; k < n; ++k) {
        std::snprintf(one, sizeof one, k == 0 ? " %d" : ", %d", ids[k]);
        text += one;
    }
    text += ")";
    sqlc::Desc in;
    return dbcv_fetch_cvinfo_query(s.cache_cvs_mtx, &in, text.c_str()) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Sub-projects

int32_t* dbcv_query_subprojs(int32_t project) {
    State& s = S();
    if (renew(s.subprojs_mtx) == MTXID_BAD) return g_static_empty;
    dbcv_result r{s.subprojs_mtx, nullptr, 0, kStartIds};
    r.ids = static_cast<int32_t*>(mtx_alloc(r.mtx, static_cast<size_t>(r.capacity + 1) * sizeof(int32_t)));
    if (!r.ids) return g_static_empty;
    r.ids[0] = 0;
    // The return value can be ignored because a failure empties the list. The array is read from r
    // only afterwards, since growing it may have moved it.
    dbcv_subprojs(project, &r);
    return r.ids;
}

int dbcv_subprojs(int32_t project, dbcv_result* r) {
    State& s = S();
    // The caller must bring an array of capacity + 1 slots allocated in r->mtx, because growth
    // reallocates it in that context.
    VRK_NONNIL_AT(kSource, r);
    VRK_NONNIL_AT(kSource, r->ids);
    r->count = 0;
    r->ids[0] = 0;
    if (dbad_trace_on()) {
        // The number replaces the statement's only "?" in a copy, so the trace shows the project
        // while the text to prepare keeps its placeholder.
        std::string t = s.subprojs.text;
        t.replace(t.rfind('?'), 1, std::to_string(project));
        dbad_trace("dbcv_subprojs", t.c_str());
    }
    sqlc::Desc in;
    in.in_long(project);
    if (dbad_open_cursor(&s.subprojs, &in) < 0) {
        dbad_sqlerr("dbcv_subprojs");
        return 0;
    }
    int32_t id = 0;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&id, &ind);
    // Rows read before a failure are discarded, so the caller gets either the complete list or an
    // empty one, told apart by the return value.
    auto fail = [&](bool report) {
        if (report) dbad_sqlerr("dbcv_subprojs");
        sqlc::close(s.subprojs.cursor);
        r->count = 0;
        r->ids[0] = 0;
        return 0;
    };
    for (;;) {
        const int rc = sqlc::fetch(s.subprojs.cursor, out);
        if (rc == sqlc::SQL_NOTFOUND) break;
        // compver.id is never NULL; one that is counts as a failure of the database.
        if (rc < 0 || ind < 0) return fail(true);
        if (r->count == r->capacity) {
            const int cap = r->capacity + r->capacity / 2;
            void* p = mtx_realloc(r->mtx, r->ids, static_cast<size_t>(cap + 1) * sizeof(int32_t));
            if (!p) return fail(false);
            r->ids = static_cast<int32_t*>(p);
            r->capacity = cap;
        }
        r->ids[r->count++] = id;
        r->ids[r->count] = 0;
    }
    if (sqlc::close(s.subprojs.cursor) < 0) {
        dbad_sqlerr("dbcv_subprojs");
        r->count = 0;
        r->ids[0] = 0;
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Traversals

int dbcv_start_traversal(const char* subsystem, const char* cvtype, const char* name, const char* version, MTXID mtx) {
    VRK_NONNIL_AT(kSource, subsystem);
    VRK_NONNIL_AT(kSource, cvtype);
    VRK_NONNIL_AT(kSource, name);
    VRK_NONNIL_AT(kSource, version);
    State& s = S();
    // The slot number is the caller's handle, from 0 to 19. The lowest free slot is taken, so the
    // number of an ended traversal soon comes back for another one.
    int slot = 0;
    while (slot < kSlots && s.slots[slot].active) ++slot;
    if (slot == kSlots) {
        estack_push(2, kSource, __LINE__, 0, 14609, nullptr);
        return -1;
    }
    Traversal& t = s.slots[slot];
    t.mtx = mtx;
    t.pos = 0;
    t.ids = dbcv_query_where(subsystem, cvtype, name, version, mtx);
    if (!t.ids) return -1;
    // Set only once there is a list, so a failed start leaves the slot free. A query that failed
    // in the database usually still yields an empty list; the start then succeeds and the first
    // step returns 0.
    t.active = true;
    return slot;
}

int32_t dbcv_next_traversal(int slot) {
    State& s = S();
    if (slot < 0 || slot >= kSlots || !s.slots[slot].active) {
        estack_push(2, kSource, __LINE__, 0, 14600, nullptr);
        return 0;
    }
    Traversal& t = s.slots[slot];
    const int32_t id = t.ids[t.pos];
    // Reaching the end also ends the traversal: after this 0 the slot is free, and stepping it
    // again is an error unless a new traversal has taken it.
    if (id == 0) {
        dbcv_end_traversal(slot);
        return 0;
    }
    ++t.pos;
    return id;
}

int dbcv_end_traversal(int slot) {
    State& s = S();
    if (slot < 0 || slot >= kSlots) {
        estack_push(2, kSource, __LINE__, 0, 14600, nullptr);
        return 0;
    }
    Traversal& t = s.slots[slot];
    // A slot that is not active holds no list: ending it twice frees nothing twice.
    if (!t.active) return 1;
    t.active = false;
    // Frees the list but not the context, which belongs to the caller and must still exist at this
    // point.
    if (t.ids) mtx_free(t.mtx, t.ids);
    t.ids = nullptr;
    return 1;
}

namespace testhooks {
void dbcvq_reset() {
    State& s = S();
    // The lists' contexts may be gone already: the slots are only marked free.
    for (Traversal& t : s.slots) t = Traversal{};
    // The flags are dropped without freeing the statements, so the next use of each prepares it
    // again.
    s.query_prepared = false;
    s.remembered.clear();
    s.subprojs.ready = false;
}
const char* dbcvq_remembered() { return S().remembered.c_str(); }
int dbcvq_active_traversals() {
    int n = 0;
    for (const Traversal& t : S().slots) n += t.active ? 1 : 0;
    return n;
}
}  // namespace testhooks
