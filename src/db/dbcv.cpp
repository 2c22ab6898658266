/*
 * Answers questions about rows of the compver table by id, from a cache of whole rows held in a
 * dbcache_ring. A lookup scans the ring for a record of the current generation and, when asked to
 * load, falls back to a select whose result goes through the one storing routine, which the import
 * of the perm-cache uses as well. Some single-column getters ask the cache but never fill it, and
 * the search by name goes straight to the database. Pointers handed out point into the ring or
 * into static buffers, so a later call may overwrite what they show. The session empties and
 * resizes the ring through the operations registered during static initialization.
 */
#include "db/dbcv.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/dbad.h"
#include "db/dbcache.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "platform/strtok.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "dbcv";
constexpr int kStartCapacity = 512;
// Example: with 512 records of which 300 are permanent, 212 are left, which is not more than 256,
// so a resize asks for 300 + 256 = 556.
constexpr int kSpare = 256;   // ordinary records kept free beside the permanent ones
// Counts repetitions, not executions: a statement runs once and then at most five times more.
constexpr int kRetries = 5;
constexpr int32_t kNotPositioned = -243;  // with ISAM -111: the row cannot be positioned

// A function-local static is built on first use, so it exists whichever static initializer or
// caller reaches it first.
dbcache_ring<cv_info>& C() {
    static dbcache_ring<cv_info> c(kStartCapacity);
    return c;
}

// One flag per prepared statement, handed by address to dbad_execute_prepared. Each flag must stay
// paired with its own statement name and text.
bool g_fetch_prepared = false;
bool g_identify_prepared = false;

// The order of the columns is a contract with dbcv_fetch_cvinfo, which binds its variables and
// indicators by position. Add or move a column in both places.
const char* const kFetchText =
    "select status, create_time, modify_time, owner, is_asm, \t\t\tis_model, subsystem, cvtype, name, version, release, "
    "is_product, \t\t\thas_cvtype, has_model, has_super_type from compver where id = ?";
const char* const kIdentifyText =
    "select id from compver where subsystem = ? and cvtype = ? \t\t and name = ? and version = ?";

bool allocate() {
    dbcache_ring<cv_info>& c = C();
    if (c.recs) return true;
    // The context is opened once and kept when the records are released, so a later allocation
    // reuses it.
    if (c.mtx == MTXID_BAD) c.mtx = mtx_open(__FILE__, __LINE__);
    return c.allocate(c.mtx);
}

// Sets the row's columns only. The bookkeeping members in_use, permanent and gen are left to
// dbcache_ring::stored, so a record filled here is not findable as current until that has run.
void fill(cv_info* r, int32_t id, const char* status, int32_t create_time, int32_t modify_time, const char* owner,
          int32_t is_asm, int32_t is_model, const char* subsystem, const char* cvtype, const char* name,
          const char* version, int32_t release, int32_t is_product, int32_t type, int32_t model, int32_t super_type) {
    r->id = id;
    dbad_copy_text(r->status, sizeof r->status, status);
    r->create_time = create_time;
    r->modify_time = modify_time;
    dbad_copy_text(r->owner, sizeof r->owner, owner);
    r->is_asm = is_asm;
    r->is_model = is_model;
    dbad_copy_text(r->subsystem, sizeof r->subsystem, subsystem);
    dbad_copy_text(r->cvtype, sizeof r->cvtype, cvtype);
    dbad_copy_text(r->name, sizeof r->name, name);
    dbad_copy_text(r->version, sizeof r->version, version);
    r->release = release;
    r->is_product = is_product;
    r->type = type;
    r->model = model;
    r->super_type = super_type;
}

// Finds records of earlier generations too. Whoever answers from the result must check current()
// first; storing needs the old record as well, to replace it.
int find(int32_t cvid) {
    return C().find([cvid](const cv_info& r) { return r.id == cvid; });
}

// Executes a prepared singleton select, repeating it at once while the row cannot be positioned
// (SQL -243 with ISAM -111), at most five more times.
int execute_retry(bool* prepared, const char* stmt, const char* text, const sqlc::Desc& in, sqlc::Desc& out,
                  const char* deadlock_fn, int32_t cvid, const char* exceeded) {
    // `deadlock_fn` may be null, which turns off the deadlock report; `cvid` serves that report
    // alone.
    int rc = dbad_execute_prepared(prepared, stmt, text, &in, &out);
    // A deadlock is only reported. It is not repeated, because the loop below asks for a different
    // ISAM code, and the negative result goes back to the caller.
    if (deadlock_fn && rc < 0 && sqlc::status().isam == sqlc::ISAM_DEADLOCK) {
        std::fprintf(stderr, "DEADLOCK %s: cvid=%d\n", deadlock_fn, cvid);
        std::fflush(stderr);
    }
    // The repetitions run for n = 0 to 4. If the row still cannot be positioned at n = 5, the
    // message is written and the last error code is returned, so callers handle it like any other
    // SQL error.
    for (int n = 0; rc == kNotPositioned && sqlc::status().isam == sqlc::ISAM_NOT_POSITIONED; ++n) {
        if (n == kRetries) {
            std::fputs(exceeded, stderr);
            std::fflush(stderr);
            break;
        }
        rc = dbad_execute_prepared(prepared, stmt, text, &in, &out);
    }
    return rc;
}

// One column of one row by a static select, with the cache asked first.
int32_t column(int32_t cvid, const char* fn, const char* text, int32_t cv_info::*field, int32_t none,
               const char* exceeded = nullptr) {
    // `none` is the answer for the ids 0 and -1, for a missing row and for a null column. A failed
    // select is reported and gives 0, whatever `none` is.
    if (cvid == 0 || cvid == -1) return none;
    // Asks without loading: a miss reads just the one column below and leaves the cache as it was.
    if (const cv_info* r = dbcv_lookup(cvid, 0)) return r->*field;
    if (dbad_trace_on()) {
        std::string t = text;
        // Puts the id in place of the last question mark, for the trace only. `text` must contain
        // one, otherwise replace throws for a position past the end.
        t.replace(t.rfind('?'), 1, std::to_string(cvid));
        dbad_trace(fn, t.c_str());
    }
    int32_t v = 0;
    int16_t ind = 0;
    sqlc::Desc in, out;
    in.in_long(cvid);
    out.long_(&v, &ind);
    int rc = sqlc::select_static(text, &in, out);
    // Repeats only for a caller that passes the `exceeded` message; without it the first result is
    // final.
    for (int n = 0; exceeded && rc == kNotPositioned && sqlc::status().isam == sqlc::ISAM_NOT_POSITIONED; ++n) {
        if (n == kRetries) {
            std::fputs(exceeded, stderr);
            std::fflush(stderr);
            break;
        }
        rc = sqlc::select_static(text, &in, out);
    }
    if (rc < 0) {
        dbad_sqlerr(fn);
        return 0;
    }
    return rc == sqlc::SQL_NOTFOUND || ind < 0 ? none : v;
}

// Ordinary records do not matter here: only the permanent ones are exported, so only a change to
// one of them touches the state of the perm-cache.
void stale_if_permanent(const cv_info* r) {
    if (r && r->permanent) dbs_set_perm_cache_state(2);
}

// Gives the flush the signature without arguments that the registration takes.
void flush_ordinary() { dbcv_uncache(0); }

// The session empties and resizes this cache with the others.
const struct Registrar {
    // Hands over function addresses only; no record is allocated until the cache is initialized,
    // resized or first stored into.
    Registrar() { dbs_register_cache(dbs_cache_ops{"dbcv", dbcv_cache_init, flush_ordinary, dbcv_cache_resize}); }
} g_registrar;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The cache

int dbcv_cache_init() {
    // Newly allocated records are already zeroed, so only an existing array has to be cleared.
    // Clearing frees the permanent records as well, unlike a flush.
    if (!C().recs) return allocate() ? 1 : 0;
    C().clear();
    return 1;
}

// The returned pointer leads into the ring: it holds until a later store reuses or moves the
// record, so callers should not keep it across other calls of the cache.
cv_info* dbcv_cache_add(int32_t id, const char* status, int32_t create_time, int32_t modify_time, const char* owner,
                        int32_t is_asm, int32_t is_model, const char* subsystem, const char* cvtype, const char* name,
                        const char* version, int32_t release, int32_t is_product, int32_t type, int32_t model,
                        int32_t super_type) {
    dbcache_ring<cv_info>& c = C();
    // Must come before slot(), which hands out indexes without checking that the array exists.
    VRK_ASSERT_TEXT_AT(kSource, allocate(), "cvinfos");
    const int mode = dbs_perm_cache_mode();
    // One record per id: a row read again replaces its record, so no stale twin stays behind it.
    bool fresh = false;
    // Example: id 7 sits in ordinary record 5, the permanent mode is on and perm_end is 2. Record
    // 5 is freed, the row goes to record 2 over whatever ordinary row was there, perm_end becomes
    // 3 and the ring starts again at 3. With the mode off, the row would simply be refreshed in
    // record 5.
    const int i = c.slot(find(id), mode, &fresh, kSource, 14610, "cvinfos");
    cv_info* r = &c.recs[i];
    fill(r, id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, version, release,
         is_product, type, model, super_type);
    c.stored(*r, fresh, mode);
    return r;
}

// With `load` 0 this never reads compver for the row, and null means only that the cache has no
// current record. With `load` set, null means that the id is 0 or -1, the row does not exist or
// the read failed.
cv_info* dbcv_lookup(int32_t cvid, int load) {
    if (cvid == 0 || cvid == -1) return nullptr;
    // A record of an earlier generation counts as a miss; loading then stores the row in its
    // place.
    if (int i = find(cvid); i >= 0 && C().current(C().recs[i])) return &C().recs[i];
    return load ? dbcv_fetch_cvinfo(cvid) : nullptr;
}

// Reads the row even when the cache holds a current record, and stores it. The permanent mode in
// force at that moment decides the kind of a new record.
cv_info* dbcv_fetch_cvinfo(int32_t cvid) {
    if (cvid == 0 || cvid == -1) return nullptr;
    if (dbad_trace_on()) {
        char t[512];
        std::snprintf(t, sizeof t,
                      "select status, create_time, modify_time, owner, is_asm, \t\tis_model, subsystem, cvtype, name, "
                      "version, release, is_product, \t\thas_cvtype, has_model, has_super_type from compver where id "
                      "= %d",
                      cvid);
        dbad_trace("dbcv_fetch_cvinfo", t);
    }
    char status[DBCV_STATUS_SIZE], owner[DBCV_OWNER_SIZE], subsystem[DBCV_SUBSYSTEM_SIZE], cvtype[DBCV_CVTYPE_SIZE],
        name[DBCV_NAME_SIZE], version[DBCV_VERSION_SIZE];
    int32_t create_time = 0, modify_time = 0, is_asm = 0, is_model = 0, release = 0, is_product = 0, type = 0, model = 0,
            super_type = 0;
    int16_t ind[15] = {};
    sqlc::Desc in, out;
    in.in_long(cvid);
    // Same order as the columns of kFetchText; the indexes of `ind` used below follow from it.
    out.varchar(status, sizeof status, &ind[0])
        .long_(&create_time, &ind[1])
        .long_(&modify_time, &ind[2])
        .varchar(owner, sizeof owner, &ind[3])
        .long_(&is_asm, &ind[4])
        .long_(&is_model, &ind[5])
        .varchar(subsystem, sizeof subsystem, &ind[6])
        .varchar(cvtype, sizeof cvtype, &ind[7])
        .varchar(name, sizeof name, &ind[8])
        .varchar(version, sizeof version, &ind[9])
        .long_(&release, &ind[10])
        .long_(&is_product, &ind[11])
        .long_(&type, &ind[12])
        .long_(&model, &ind[13])
        .long_(&super_type, &ind[14]);
    const int rc = execute_retry(&g_fetch_prepared, "cvinfo_qid", kFetchText, in, out, "dbcv_fetch_cvinfo", cvid,
                                 "Dbcv_fetch_cvinfo() exceeded 5 retry count\n");
    // A failed read is reported while a missing row is not. The export depends on this: it
    // compares the top of the error stack before and after the call to tell a row that is gone,
    // whose record it drops, from a failure, which ends the export.
    if (rc < 0) {
        dbad_sqlerr("dbcv_fetch_cvinfo");
        return nullptr;
    }
    if (rc == sqlc::SQL_NOTFOUND) return nullptr;
    // A negative indicator means the column was null. The value is then set here, so that the
    // record never depends on what the select left in the variable.
    char* texts[] = {status, owner, subsystem, cvtype, name, version};
    const int text_ind[] = {0, 3, 6, 7, 8, 9};
    for (int k = 0; k < 6; ++k)
        if (ind[text_ind[k]] < 0) texts[k][0] = '\0';
    int32_t* numbers[] = {&create_time, &modify_time, &is_asm, &is_model, &type, &model};
    const int number_ind[] = {1, 2, 4, 5, 12, 13};
    for (int k = 0; k < 6; ++k)
        if (ind[number_ind[k]] < 0) *numbers[k] = 0;
    if (ind[10] < 0) release = 0;
    // Null stays distinct from 0 here, and -1 is also what dbcv_is_product answers for a null
    // column when it reads the row itself.
    if (ind[11] < 0) is_product = -1;
    if (ind[14] < 0) super_type = 0;
    return dbcv_cache_add(cvid, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name,
                          version, release, is_product, type, model, super_type);
}

// 0 drops all ordinary records and keeps the permanent ones; another id drops its record even when
// permanent, leaving a hole in the permanent region that the export skips.
void dbcv_uncache(int32_t cvid) {
    if (cvid != 0) {
        C().drop([cvid](const cv_info& r) { return r.id == cvid; });
        return;
    }
    C().flush_ordinary();
}

int dbcv_cache_resize() {
    // A first allocation needs no resize: all 512 records are free, more than the 256 wanted.
    if (!C().recs) return allocate() ? 1 : 0;
    return C().resize(kSpare) ? 1 : 0;
}

// Counts records outside the permanent region whether in use or not. Before the first allocation
// it gives the starting capacity.
int dbcv_cache_room() { return C().capacity - C().perm_end; }

// Tests the extent of the region, which does not shrink when a record in it is dropped.
int dbcv_has_perm_entries() { return C().perm_end > 0 ? 1 : 0; }

// Does not look at the generation: a permanent record from before a cancelled transaction still
// counts, since it keeps its place and is read again when needed.
int dbcv_is_perm_cached(int32_t cvid) {
    const int i = find(cvid);
    return i >= 0 && C().recs[i].permanent ? 1 : 0;
}

void dbcv_cache_touch(int32_t cvid) {
    if (const int i = find(cvid); i >= 0) stale_if_permanent(&C().recs[i]);
}

// Changes the cached copy only; no SQL is run. `value` points to a string for the text fields and
// to an int32_t for the others. The generation is left alone, so updating a record that is not
// current does not make it answer again.
void dbcv_cache_update(int field, int32_t cvid, const void* value) {
    const int i = find(cvid);
    cv_info* r = i >= 0 ? &C().recs[i] : nullptr;
    if (!r || !value || field < 0 || field > DBCV_F_RELEASE) return;
    const auto* text = static_cast<const char*>(value);
    // The number is read only for numeric fields, as a short string may be smaller than an
    // int32_t. The range test relies on the text fields from DBCV_F_SUBSYSTEM to DBCV_F_VERSION
    // having consecutive numbers.
    const int32_t number = field == DBCV_F_STATUS || field == DBCV_F_OWNER || (field >= DBCV_F_SUBSYSTEM &&
                                                                               field <= DBCV_F_VERSION)
                               ? 0
                               : *static_cast<const int32_t*>(value);
    auto set_text = [&](char* dst, size_t size) {
        // A text that does not fit with its terminator frees the record instead of being cut, so
        // the cache never answers a shortened value; the next loading lookup reads the row.
        if (std::strlen(text) >= size) {
            r->in_use = 0;
            return;
        }
        std::memcpy(dst, text, std::strlen(text) + 1);
    };
    switch (field) {
    case DBCV_F_STATUS: set_text(r->status, sizeof r->status); break;
    case DBCV_F_CREATE_TIME: r->create_time = number; break;
    case DBCV_F_MODIFY_TIME: r->modify_time = number; break;
    case DBCV_F_OWNER: set_text(r->owner, sizeof r->owner); break;
    case DBCV_F_IS_ASM: r->is_asm = number; break;
    case DBCV_F_SUBSYSTEM: set_text(r->subsystem, sizeof r->subsystem); break;
    case DBCV_F_CVTYPE: set_text(r->cvtype, sizeof r->cvtype); break;
    case DBCV_F_NAME: set_text(r->name, sizeof r->name); break;
    case DBCV_F_VERSION: set_text(r->version, sizeof r->version); break;
    case DBCV_F_IS_PRODUCT: r->is_product = number; break;
    case DBCV_F_TYPE: r->type = number; break;
    case DBCV_F_SUPER_TYPE: r->super_type = number; break;
    case DBCV_F_RELEASE: r->release = number; break;
    default: break;
    }
    // Freeing a record leaves its permanent flag set, so this also works for a permanent record
    // that an overlong text has just freed.
    stale_if_permanent(r);
}

// ---------------------------------------------------------------------------------------------
// Names and fields

int32_t dbcv_identify(const char* subsystem, const char* cvtype, const char* name, const char* version) {
    const char* n = name ? name : "";
    const char* v = version ? version : "";
    // These length checks also guard the copies into the fixed buffers below, so they must stay
    // ahead of them.
    if (std::strlen(n) >= DBCV_NAME_SIZE) {
        estack_push(2, kSource, __LINE__, 0, 14611, n, "155", nullptr);
        return 0;
    }
    if (std::strlen(v) >= DBCV_VERSION_SIZE) {
        estack_push(2, kSource, __LINE__, 0, 14612, v, "32", nullptr);
        return 0;
    }
    char nbuf[DBCV_NAME_SIZE], vbuf[DBCV_VERSION_SIZE];
    std::memcpy(nbuf, n, std::strlen(n) + 1);
    std::memcpy(vbuf, v, std::strlen(v) + 1);
    // The case is converted in copies, leaving the caller's strings alone. Subsystem and cvtype
    // are compared exactly as given.
    String_ConvertCase(nbuf);
    String_ConvertCase(vbuf);
    const char* s = subsystem ? subsystem : "";
    const char* t = cvtype ? cvtype : "";
    if (dbad_trace_on()) {
        const std::string text = std::string("select id from compver where subsystem = ") + s + " and cvtype = " + t +
                                 " and name = " + nbuf + " and version = " + vbuf;
        dbad_trace("dbcv_identify", text.c_str());
    }
    int32_t id = 0;
    int16_t ind = 0;
    sqlc::Desc in, out;
    in.in_str(s).in_str(t).in_str(nbuf).in_str(vbuf);
    out.long_(&id, &ind);
    // No name for a deadlock report is passed, since there is no id yet that it could show.
    const int rc = execute_retry(&g_identify_prepared, "cv_qid", kIdentifyText, in, out, nullptr, 0,
                                 "Dbcv_identify() exceeded 5 retry count\n");
    if (rc < 0) {
        dbad_sqlerr("dbcv_identify");
        return -1;
    }
    return rc == sqlc::SQL_NOTFOUND || ind < 0 ? 0 : id;
}

// Loads the whole row into the cache on a miss. A failed read also gives 0, so the answer alone
// does not prove that the row is missing.
int dbcv_exists(int32_t cvid) { return dbcv_lookup(cvid, 1) ? 1 : 0; }

const char* dbcv_path_name(int32_t cvid) {
    // Each of the four sizes includes a terminator: three of those bytes go to the slashes and the
    // fourth to the final null. The next call overwrites the buffer.
    static char buf[DBCV_SUBSYSTEM_SIZE + DBCV_CVTYPE_SIZE + DBCV_NAME_SIZE + DBCV_VERSION_SIZE];
    const cv_info* r = dbcv_lookup(cvid, 1);
    if (!r) return nullptr;
    std::snprintf(buf, sizeof buf, "%s/%s/%s/%s", r->subsystem, r->cvtype, r->name, r->version);
    return buf;
}

const char* dbcv_display_name(int32_t cvid) {
    // A buffer of its own, so a path name and a display name can be used side by side, but not two
    // display names.
    static char buf[DBCV_SUBSYSTEM_SIZE + DBCV_CVTYPE_SIZE + DBCV_NAME_SIZE + DBCV_VERSION_SIZE];
    const cv_info* r = dbcv_lookup(cvid, 1);
    if (!r) return nullptr;
    std::snprintf(buf, sizeof buf, "%s,%s:%s:%s", r->name, r->version, r->cvtype, r->subsystem);
    return buf;
}

// This and the other text getters return a pointer into the cache record. Copy the text before
// asking about other ids, as loading another row may reuse the record.
const char* dbcv_status(int32_t cvid) {
    const cv_info* r = dbcv_lookup(cvid, 1);
    return r ? r->status : nullptr;
}
const char* dbcv_owner(int32_t cvid) {
    const cv_info* r = dbcv_lookup(cvid, 1);
    return r ? r->owner : nullptr;
}
const char* dbcv_subsystem(int32_t cvid) {
    const cv_info* r = dbcv_lookup(cvid, 1);
    return r ? r->subsystem : nullptr;
}
const char* dbcv_cvtype(int32_t cvid) {
    const cv_info* r = dbcv_lookup(cvid, 1);
    return r ? r->cvtype : nullptr;
}
const char* dbcv_name(int32_t cvid) {
    const cv_info* r = dbcv_lookup(cvid, 1);
    return r ? r->name : nullptr;
}
const char* dbcv_version(int32_t cvid) {
    const cv_info* r = dbcv_lookup(cvid, 1);
    return r ? r->version : nullptr;
}
// Goes through the full record, so a miss caches the row; 0 also stands for an unknown id or a
// failed read.
int32_t dbcv_is_asm(int32_t cvid) {
    const cv_info* r = dbcv_lookup(cvid, 1);
    return r ? r->is_asm : 0;
}
int32_t dbcv_is_model(int32_t cvid) {
    const cv_info* r = dbcv_lookup(cvid, 1);
    return r ? r->is_model : 0;
}

// This getter and the ones below read a single column on a miss, so asking several of them about
// an uncached id costs one select each.
int32_t dbcv_create_time(int32_t cvid) {
    return column(cvid, "dbcv_create_time", "select create_time from compver where id = ?", &cv_info::create_time, 0);
}
int32_t dbcv_modify_time(int32_t cvid) {
    return column(cvid, "dbcv_modify_time", "select modify_time from compver where id = ?", &cv_info::modify_time, 0,
                  "Dbcv_modify_time() exceeded 5 retry count\n");
}
int32_t dbcv_is_product(int32_t cvid) {
    return column(cvid, "dbcv_is_product", "select is_product from compver where id = ?", &cv_info::is_product, -1);
}
int32_t dbcv_model(int32_t cvid) {
    return column(cvid, "dbcv_model", "select has_model from compver where id = ?", &cv_info::model, 0);
}
int32_t dbcv_type(int32_t cvid) {
    return column(cvid, "dbcv_type", "select has_cvtype from compver where id = ?", &cv_info::type, 0);
}
int32_t dbcv_supertype(int32_t cvid) {
    return column(cvid, "dbcv_supertype", "select has_super_type from compver where id = ?", &cv_info::super_type, 0);
}

// ---------------------------------------------------------------------------------------------
// The perm-cache

char** dbcv_get_perm_cache(MTXID mtx) {
    // Each record gives seven texts: the numbers, then six strings. Reading an outdated record
    // again leaves it at its index in the permanent region, so the export can go on walking the
    // array meanwhile.
    return C().export_permanent(mtx, 7, dbcv_fetch_cvinfo, [](const cv_info& r, auto add) {
        // Ten 32-bit numbers of at most 11 characters and nine semicolons make 119, or 120 with
        // the terminator, so the buffer is large enough.
        char numbers[160];
        std::snprintf(numbers, sizeof numbers, "%ld;%ld;%ld;%ld;%ld;%ld;%ld;%ld;%ld;%ld", static_cast<long>(r.id),
                      static_cast<long>(r.create_time), static_cast<long>(r.modify_time), static_cast<long>(r.is_asm),
                      static_cast<long>(r.is_model), static_cast<long>(r.is_product), static_cast<long>(r.type),
                      static_cast<long>(r.model), static_cast<long>(r.super_type), static_cast<long>(r.release));
        return add(numbers) && add(r.status) && add(r.owner) && add(r.subsystem) && add(r.cvtype) && add(r.name) &&
               add(r.version);
    });
}

int dbcv_set_perm_cache(char** strings) {
    // The counts 7 and 10 must match the export. The import starts by clearing the cache and runs
    // in permanent mode, so each group becomes a permanent record and a repeated id replaces the
    // earlier one.
    return dbcache_import(strings, 7, 10, false, dbcv_cache_init, [](const int32_t* v, char** texts) {
        const size_t widths[] = {DBCV_STATUS_SIZE, DBCV_OWNER_SIZE, DBCV_SUBSYSTEM_SIZE,
                                 DBCV_CVTYPE_SIZE, DBCV_NAME_SIZE,  DBCV_VERSION_SIZE};
        for (size_t k = 0; k < 6; ++k)
            if (std::strlen(texts[1 + k]) >= widths[k]) return false;  // never cut a name
        // The numbers arrive in the order of the export, where release comes last; hence v[9]
        // stands before v[5] in this call.
        dbcv_cache_add(v[0], texts[1], v[1], v[2], texts[2], v[3], v[4], texts[3], texts[4], texts[5], texts[6], v[9],
                       v[5], v[6], v[7], v[8]);
        return true;
    });
}

void dbcv_dump_cache() {
    const dbcache_ring<cv_info>& c = C();
    dbcache_dump_heading("CV Cache:");
    int count = 0;
    auto yes = [](int32_t v) { return v ? "TRUE" : "FALSE"; };
    for (int i = 0; c.recs && i < c.capacity && c.recs[i].in_use; ++i, ++count) {
        // Records of earlier generations are printed too, as nothing here checks whether they are
        // current.
        const cv_info& r = c.recs[i];
        std::fprintf(stderr, "ID:           %d\n", r.id);
        std::fprintf(stderr, "Subsystem:    %s\n", r.subsystem);
        std::fprintf(stderr, "Cvtype:       %s\n", r.cvtype);
        std::fprintf(stderr, "Name:         %s\n", r.name);
        std::fprintf(stderr, "Version:      %s\n", r.version);
        std::fprintf(stderr, "Release:      %d\n", r.release);
        std::fprintf(stderr, "Owner:        %s\n", r.owner);
        std::fprintf(stderr, "Status:       %s\n", r.status);
        std::fprintf(stderr, "Created:      %d\n", r.create_time);
        std::fprintf(stderr, "Modified:     %d\n", r.modify_time);
        std::fprintf(stderr, "Is_asm?:      %s\n", yes(r.is_asm));
        std::fprintf(stderr, "Is_model?:    %s\n", yes(r.is_model));
        std::fprintf(stderr, "Is_product?: %s\n", yes(r.is_product));
        std::fprintf(stderr, "Model CV:     %d\n", r.model);
        std::fprintf(stderr, "Type CV:      %d\n", r.type);
        std::fprintf(stderr, "Super Type :  %d\n", r.super_type);
        std::fprintf(stderr, "Permanent?:   %s\n", yes(r.permanent));
        std::fprintf(stderr, "%s\n", std::string(67, '-').c_str());
    }
    std::fprintf(stderr, "\n\nTotal CV Count: %d\n", count);
    std::fflush(stderr);
}

namespace testhooks {
int dbcv_capacity() { return C().capacity; }
int dbcv_perm_count() { return C().perm_end; }
int dbcv_next_index() { return C().next; }
void dbcv_reset() {
    C().release();
    // Clearing the flags along with the records lets the next test start with neither statement
    // marked as prepared.
    g_fetch_prepared = g_identify_prepared = false;
}
}  // namespace testhooks
