/*
 * Reads, writes, deletes and lists rows of attrib with prepared statements and keeps the record
 * cache in step with them. The writers need an open transaction; those that change a cached column
 * touch the cache before their statement and store the new data in it only once one row is known
 * to have changed. The readers of the text, time and owner ask the cache first and go to the
 * database on a miss. One shared State keeps the prepared flags and the two buffers behind
 * returned long texts and binary values. A listing works through a statement and cursor named by
 * the perm-cache mode, so that mode must stay the same until the listing ends.
 */
#include "db/dbatrow.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbad.h"
#include "db/dbcv.h"
#include "db/dbcvacc.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "dbatrow";
// lock_retry repeats a statement only when this code and the one below occur together; either one
// alone is an ordinary failure.
constexpr int32_t kLockedSql = -604;
constexpr int32_t kLockedIsam = -164;
constexpr int kLockRetries = 20;
// Must stay at 4 or more: the name buffer grows by a quarter of its size, and a quarter of less
// than 4 is 0, which would loop for ever.
constexpr size_t kNamesStart = 256;

#define ASSERT_IN_TX() VRK_ASSERT_TEXT_AT(kSource, dbt_intransac(), "dbt_intransac()")
#define ASSERT_TABLE(t) VRK_ASSERT_TEXT_AT(kSource, (t) == 0, "FALSE")

// One flag per prepared statement, passed by address to dbad_execute_prepared. Two statements must
// not share a flag, or the second would be taken as prepared when it is not.
struct State {
    bool create = false, pvalgen = false, pvalint = false, pvalfloat = false, pvalstr = false, set_name = false,
         set_mtime = false, set_binval = false, binval = false, has_binval = false, textval = false, mtime = false,
         owner = false, del = false;
    // The last results of dbat_binval and dbat_textval, in dbat_mtx. They are handed back for
    // reuse at the next such read, so a pointer returned from one of them holds only until then.
    // Being separate, a binary read does not disturb a text.
    char* binval_buf = nullptr;
    char* textval_buf = nullptr;
};

State& S() {
    static State s;
    return s;
}

// The text and its terminating zero, as textval has always held it.
void text_locator(sqlc::Locator& loc, const char* text) {
    // A null text is written as an empty one, so textval never becomes NULL through this path.
    const char* t = text ? text : "";
    loc.kind = sqlc::LocKind::Text;
    // "abc" makes 4 bytes and an empty text 1, so readers find a terminated string in the column.
    loc.data.assign(t, std::strlen(t) + 1);
    loc.size = static_cast<int32_t>(loc.data.size());
}

// The limit counts bytes, and a text of exactly n bytes is kept whole. A null gives an empty
// string.
std::string prefix(const char* s, size_t n) {
    const std::string t = s ? s : "";
    return t.size() > n ? t.substr(0, n) : t;
}

template <class Run>
int lock_retry(Run run, const char* fn) {
    // Runs again at once, without a pause, and returns the last code, so a caller still sees and
    // reports the lock error after giving up. The statement must be harmless to repeat; here these
    // are single-row reads.
    int rc = run();
    // The check for the limit comes before the next run: n from 0 to 19 gives 20 repeats, and at n
    // = 20 the loop stops, after 21 runs in all.
    for (int n = 0; rc == kLockedSql && sqlc::status().isam == kLockedIsam; ++n) {
        if (n == kLockRetries) {
            std::fprintf(stderr, "%s exceeded retry count\n", fn);
            std::fflush(stderr);
            break;
        }
        rc = run();
    }
    return rc;
}

// Lets the compiler check the arguments against the format: the format is parameter 2 and its
// values start at 3.
void trace(const char* fn, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace(const char* fn, const char* format, ...) {
    // Skips the formatting when tracing is off, though the caller's arguments are evaluated all
    // the same. A text longer than 511 characters is cut.
    if (!dbad_trace_on()) return;
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    dbad_trace(fn, buf);
}

// A write of the row of one attribute changed it; else 14701 with the id.
int one_row(int32_t id) {
    // Kept in a local because the call below uses its characters.
    const std::string t = std::to_string(id);
    return dbad_changed_one(14701, t.c_str());
}

// One value write: touch, the statement, then the cache.
int put_val(const char* fn, bool* prepared, const char* stmt, const char* text_sql, int32_t id, int32_t table,
            const char* text, int32_t modify_time, sqlc::Desc& typed) {
    // Does the part shared by the four value writers. It returns 1 only when one row changed, and
    // leaves storing the new value in the cache to its caller.
    ASSERT_IN_TX();
    ASSERT_TABLE(table);
    // Comes before the write so that the stale mark for a permanent record belongs to the same
    // transaction as the row it concerns.
    dbat_cache_touch(id, table);
    sqlc::Locator loc;
    text_locator(loc, text);
    sqlc::Desc in;
    in.locator(&loc).in_long(modify_time);
    // Values must follow the order of the question marks: text, time, the typed column if there is
    // one, then the id for the where clause. An integer write binds four, a plain one three.
    for (size_t k = 0; k < typed.size(); ++k) in.add(typed[k]);
    in.in_long(id);
    if (dbad_execute_prepared(prepared, stmt, text_sql, &in, nullptr) < 0) {
        dbad_sqlerr(fn);
        return 0;
    }
    return one_row(id);
}

// A singleton read of one column by id.
int read_one(bool* prepared, const char* stmt, const char* text, int32_t id, sqlc::Desc& out) {
    // Returns the raw code (negative, SQL_NOTFOUND or 0) and reports nothing, so that lock_retry
    // can look at a failure before it becomes a message.
    sqlc::Desc in;
    in.in_long(id);
    return dbad_execute_prepared(prepared, stmt, text, &in, &out);
}

uint32_t length_word(const char* bytes) {
    // Reads the high byte first: 00 00 01 02 is 258. The unsigned view matters, since a byte of
    // 0x80 or more in a signed char would spread its sign over the higher bits. Four bytes must be
    // readable.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

char** empty_names(MTXID mtx) {
    // The answer of a failed listing: an array with just the ending null, so callers can walk it
    // without a test. It is null itself only when even this small allocation fails.
    auto** a = static_cast<char**>(mtx_alloc(mtx, sizeof(char*)));
    if (a) a[0] = nullptr;
    return a;
}

// The current listing's statement and cursor (by the perm-cache mode).
const char* list_stmt() { return dbs_perm_cache_mode() ? "qid_perm" : "qid"; }
const char* list_cursor() { return dbs_perm_cache_mode() ? "atnames_c_perm" : "atnames_c"; }

char** get_attrs(int32_t owner, int32_t type, MTXID mtx, bool cache) {
    const char* fn = cache ? "dbat_get_attrs_cache" : "dbat_get_attrs_nocache";
    // Chosen once here, but dbat_get_attrs_sqlerr works the names out again from the mode. A
    // change of mode in between would make it close and free the wrong pair.
    const char* stmt = list_stmt();
    const char* cursor = list_cursor();
    size_t cap = kNamesStart, used = 0;
    auto* names = static_cast<char*>(mtx_alloc(mtx, cap));
    if (!names) return empty_names(mtx);
    // Offsets rather than pointers, because growing the block may move it; the pointers are made
    // once the last name is in.
    std::vector<size_t> offsets;
    // The stages are 0 for a failed fetch, 1 for declare, open or close, 2 for prepare and 3 for
    // memory. The helper must run first, while the status still describes the failure.
    auto fail = [&](int stage) {
        dbat_get_attrs_sqlerr(fn, stage);
        mtx_free(mtx, names);
        return empty_names(mtx);
    };
    // One statement per entity row; every row of the table is attrib's.
    for (const char* table : {dbat_table_name(0)}) {
        // Type 0 means no filter on the type. The shorter format then leaves the last argument
        // unused, which snprintf allows.
        char text[256];
        if (cache)
            std::snprintf(text, sizeof text,
                          type ? "select id, name, modify_time, textval, has_attype from %s where is_attr_of = %d "
                                 "and has_attype = %d"
                               : "select id, name, modify_time, textval, has_attype from %s where is_attr_of = %d",
                          table, owner, type);
        else
            std::snprintf(text, sizeof text,
                          type ? "select name from %s where is_attr_of = %d and has_attype = %d"
                               : "select name from %s where is_attr_of = %d",
                          table, owner, type);
        dbad_trace(fn, text);
        if (sqlc::prepare(stmt, text) < 0) return fail(2);
        if (sqlc::declare(cursor, stmt) < 0 || sqlc::open(cursor, nullptr) < 0) return fail(1);
        int32_t id = 0, modify_time = 0, attype = 0;
        char name[DBAT_NAME_SIZE];
        // Slot 3 stays unused: the fourth column is the locator, which carries its own indicator.
        // The name uses slot 1 in both forms of the listing.
        int16_t ind[5] = {};
        sqlc::Locator loc;
        sqlc::Desc out;
        if (cache)
            out.long_(&id, &ind[0]).varchar(name, sizeof name, &ind[1]).long_(&modify_time, &ind[2]).locator(&loc).long_(
                &attype, &ind[4]);
        else
            out.varchar(name, sizeof name, &ind[1]);
        for (int row = 0;; ++row) {
            const int rc = sqlc::fetch(cursor, out);
            if (rc == sqlc::SQL_NOTFOUND) break;
            if (rc < 0) return fail(0);
            // A NULL name is listed as an empty one; without this the length below would be taken
            // from whatever the buffer holds.
            if (ind[1] < 0) name[0] = '\0';
            const size_t need = std::strlen(name) + 1;
            if (used + need > cap) {
                // Grows by quarters until the name fits: with 250 bytes used and 10 needed, 260
                // exceeds 256 and the block becomes 320.
                size_t ncap = cap;
                while (used + need > ncap) ncap += ncap / 4;
                // Goes to a separate pointer so that on failure names still refers to the old
                // block, which fail frees.
                void* p = mtx_realloc(mtx, names, ncap);
                if (!p) return fail(3);
                names = static_cast<char*>(p);
                cap = ncap;
            }
            std::memcpy(names + used, name, need);
            offsets.push_back(used);
            used += need;
            if (dbad_trace_on()) {
                std::printf(cache ? "atid=%d atname=%s i=%d num_atnames=%d\n" : "cvid=%d atname=%s i=%d num_atnames=%d\n",
                            cache ? id : owner, name, row, static_cast<int>(offsets.size()));
                std::fflush(stdout);
            }
            if (cache) {
                // From here the row is stored as well as listed, so later reads by id need no
                // statement of their own.
                const int32_t selector = dbat_table_by_name(name);
                // Load is 0 because the row is already at hand from the cursor; a miss must not
                // start another read of it.
                const at_info* have = dbat_cache_find(id, selector, 0);
                // While the perm-cache mode is on every row becomes a permanent record, one that was
                // cached as an ordinary record too.
                if (!have || (dbs_perm_cache_mode() && !have->permanent)) {
                    // The text is fetched only for rows that will be stored, which spares the
                    // others the cost.
                    char* value = dbs_blob_to_string(&loc, nullptr, mtx);
                    if (!value) return fail(3);
                    // A NULL time or type is stored as 0, the columns being plain numbers in the
                    // record.
                    dbat_cache_add(id, selector, name, ind[2] < 0 ? 0 : modify_time, value, owner,
                                   ind[4] < 0 ? 0 : attype);
                    mtx_free(mtx, value);
                }
            }
        }
        if (sqlc::close(cursor) < 0) return fail(1);
        // Reported here and not through fail, since the cursor is closed already and the helper
        // would try to free the same statement again.
        if (sqlc::free(stmt) < 0) {
            dbad_sqlerr(fn);
            mtx_free(mtx, names);
            return empty_names(mtx);
        }
    }
    // Every attribute of the owner is a permanent record now.
    if (cache && type == 0 && dbs_perm_cache_mode()) dbat_attrs_complete(owner);
    // One slot more than the names, for the ending null. The pointers lead into the names block,
    // so both allocations must live equally long in mtx.
    auto** out = static_cast<char**>(mtx_alloc(mtx, (offsets.size() + 1) * sizeof(char*)));
    if (!out) {
        mtx_free(mtx, names);
        return empty_names(mtx);
    }
    for (size_t k = 0; k < offsets.size(); ++k) out[k] = names + offsets[k];
    out[offsets.size()] = nullptr;
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creating and writing

ENTID dbat_create(int32_t owner, const char* name, int32_t type, int kind, const char* text, const char* string,
                  int32_t integer, double floating) {
    // Inserts the row, updates the owner's access keys and then, for a permanently cached owner,
    // adds the record. A failure in the first two steps gives ENTID_NULL.
    ASSERT_IN_TX();
    VRK_ASSERT_TEXT_AT(kSource, kind >= DBAT_KIND_FLOAT && kind <= DBAT_KIND_STRING, "FALSE");
    const char* n = name ? name : "";
    const int32_t modify_time = static_cast<int32_t>(sqlc::now());
    trace("dbat_create",
          "insert into %s (name=%s, modify_time, textval, strval, intval, floatval, is_attr_of=%d, has_attype)",
          dbat_table_for_name(n), n, owner);
    // Only the strval column is shortened; textval gets the whole text.
    const std::string strval = prefix(string, DBAT_STRVAL_MAX);
    sqlc::Locator loc;
    text_locator(loc, text);
    sqlc::Desc in;
    in.in_str(n).in_long(modify_time).locator(&loc);
    // At most one of the three typed columns receives a value. The others are bound as NULLs of
    // their own type, so the statement keeps its eight values whatever the kind.
    if (kind == DBAT_KIND_STRING) in.in_str(strval);
    else in.in_null(sqlc::HostType::Varchar);
    if (kind == DBAT_KIND_INTEGER) in.in_long(integer);
    else in.in_null(sqlc::HostType::Long);
    if (kind == DBAT_KIND_FLOAT) in.in_double(floating);
    else in.in_null(sqlc::HostType::Double);
    in.in_long(owner).in_long(type);
    static const char* const kText =
        "insert into attrib (name, modify_time, textval, strval, \t\t\tintval, floatval, is_attr_of, has_attype)     "
        "        values (?, ?, ?, ?, ?, ?, ?, ?)";
    if (dbad_execute_prepared(&S().create, "dbat_create_qid0", kText, &in, nullptr) < 0) {
        dbad_sqlerr("dbat_create");
        return ENTID_NULL;
    }
    // The new id is the serial of the last statement, so it must be taken before another call can
    // replace the status.
    const ENTID e{sqlc::status().serial, dbat_table_by_name(n)};
    // Kinds other than string pass an empty key, not null; null is what dbat_delete passes when
    // the attribute goes away.
    const std::string key = kind == DBAT_KIND_STRING ? prefix(string, DBAT_ACCKEY_MAX) : std::string();
    if (!dbcv_update_acc_keys(owner, n, key.c_str())) return ENTID_NULL;
    if (dbcv_is_perm_cached(owner)) {
        // The permanent cache holds every attribute of a permanent object version: the new one
        // joins it, the caller's mode is kept, and a stored export is out of date now.
        const int mode = dbs_perm_cache_mode();
        // dbat_cache_add takes a record's permanence from the mode. With the mode off the new
        // record would be ordinary and vanish at the next flush, while lookups trust the permanent
        // ones to be complete.
        if (!mode) dbs_set_perm_cache_mode(1);
        dbat_cache_add(e.id, e.table, n, modify_time, text, owner, type);
        if (!mode) dbs_set_perm_cache_mode(0);
        dbs_set_perm_cache_state(2);
    }
    if (dbad_trace_on()) {
        std::printf("atid=%d atname=%s\n", e.id, n);
        std::fflush(stdout);
    }
    return e;
}

int dbat_put_val_gen(int32_t id, int32_t table, const char* text, int32_t modify_time) {
    trace("dbat_put_val_gen", "update %s set (textval, modify_time) = (?, %d) where id = %d", dbat_table_name(table),
          modify_time, id);
    // Left empty: this form writes the text and time and does not touch intval, floatval or
    // strval.
    sqlc::Desc typed;
    if (!put_val("dbat_put_val_gen", &S().pvalgen, "at_pvalgen_qid0",
                 "update attrib set (textval, modify_time) = \t\t\t(?, ?) where id = ?", id, table, text, modify_time,
                 typed))
        return 0;
    // Reached only after one row changed, so a failed write leaves the cached value as it was.
    dbat_cache_set_val(id, table, text, modify_time);
    return 1;
}

int dbat_put_val_int(int32_t id, int32_t table, const char* text, int32_t modify_time, int32_t integer) {
    trace("dbat_put_val_int", "update %s set (textval, modify_time, intval) = (?, %d, %d) where id = %d",
          dbat_table_name(table), modify_time, integer, id);
    sqlc::Desc typed;
    // Becomes the third value, between the time and the id, matching the place of intval in the
    // statement.
    typed.in_long(integer);
    if (!put_val("dbat_put_val_int", &S().pvalint, "at_pvalint_qid0",
                 "update attrib set (textval, modify_time, intval) = \t\t\t(?, ?, ?) where id = ?", id, table, text,
                 modify_time, typed))
        return 0;
    dbat_cache_set_val(id, table, text, modify_time);
    return 1;
}

int dbat_put_val_float(int32_t id, int32_t table, const char* text, int32_t modify_time, double floating) {
    trace("dbat_put_val_float", "update %s set (textval, modify_time, floatval) = (?, %d, %f) where id = %d",
          dbat_table_name(table), modify_time, floating, id);
    sqlc::Desc typed;
    // Bound as a double, so floatval does not depend on the six decimals that the trace line
    // prints.
    typed.in_double(floating);
    if (!put_val("dbat_put_val_float", &S().pvalfloat, "at_pvalfloat_qid0",
                 "update attrib set (textval, modify_time, floatval) = \t\t\t(?, ?, ?) where id = ?", id, table, text,
                 modify_time, typed))
        return 0;
    dbat_cache_set_val(id, table, text, modify_time);
    return 1;
}

int dbat_put_val_str(int32_t id, int32_t table, const char* text, int32_t modify_time, const char* string) {
    const std::string strval = prefix(string, DBAT_STRVAL_MAX);
    trace("dbat_put_val_str", "update %s set (textval, modify_time, strval) = (?, %d, %s) where id = %d",
          dbat_table_name(table), modify_time, strval.c_str(), id);
    sqlc::Desc typed;
    typed.in_str(strval);
    if (!put_val("dbat_put_val_str", &S().pvalstr, "at_pvalstr_qid0",
                 "update attrib set (textval, modify_time, strval) = \t\t\t(?, ?, ?) where id = ?", id, table, text,
                 modify_time, typed))
        return 0;
    // The access keys need the owner and name, which the caller does not give. Load is 1, so an
    // uncached attribute is read now.
    const at_info* r = dbat_cache_find(id, table, 1);
    if (!r) return 0;
    // Copied because r points into the cache, whose records the key update may replace or move.
    const int32_t owner = r->owner;
    const std::string name = r->name;
    if (!dbcv_update_acc_keys(owner, name.c_str(), prefix(string, DBAT_ACCKEY_MAX).c_str())) return 0;
    dbat_cache_set_val(id, table, text, modify_time);
    return 1;
}

int dbat_set_name(int32_t id, int32_t table, const char* name) {
    ASSERT_IN_TX();
    ASSERT_TABLE(table);
    // As in put_val, the stale mark goes ahead of the statement and inside its transaction.
    dbat_cache_touch(id, table);
    trace("dbat_set_name", "update %s set name = %s where id = %d", dbat_table_name(table), name ? name : "", id);
    sqlc::Desc in;
    // A null name is written as an empty string, not as NULL.
    in.in_str(name ? name : "").in_long(id);
    if (dbad_execute_prepared(&S().set_name, "dbat_set_name_qid0", "update attrib set name = ? where id = ?", &in,
                              nullptr) < 0) {
        dbad_sqlerr("dbat_set_name");
        return 0;
    }
    if (!one_row(id)) return 0;
    dbat_cache_set_name(id, table, name);
    return 1;
}

int dbat_set_modtime(int32_t id, int32_t table, int32_t modify_time) {
    ASSERT_IN_TX();
    ASSERT_TABLE(table);
    dbat_cache_touch(id, table);
    trace("dbat_set_modtime", "update %s set modify_time = %d where id = %d", dbat_table_name(table), modify_time, id);
    sqlc::Desc in;
    in.in_long(modify_time).in_long(id);
    if (dbad_execute_prepared(&S().set_mtime, "at_s_mtime_qid0", "update attrib set modify_time = ? where id = ?", &in,
                              nullptr) < 0) {
        dbad_sqlerr("dbat_set_modtime");
        return 0;
    }
    // No row with this id means 14701 and a return of 0, with the cached time unchanged.
    if (!one_row(id)) return 0;
    dbat_cache_set_mtime(id, table, modify_time);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The binary value

int dbat_set_binval(int32_t id, int32_t table, const char* bytes) {
    // The bytes must start with a length word that counts what follows it, since the copy trusts
    // it: a word of 10 stores 14 bytes. No cache call is needed, as records hold no binary value.
    ASSERT_IN_TX();
    ASSERT_TABLE(table);
    trace("dbat_set_binval", "update %s set binval = ? where id = %d", dbat_table_name(table), id);
    sqlc::Locator loc;
    loc.kind = sqlc::LocKind::Bytes;
    // No image is the length word alone: 0, in four bytes.
    if (bytes) loc.data.assign(bytes, static_cast<size_t>(length_word(bytes)) + 4);
    else loc.data.assign(4, '\0');
    loc.size = static_cast<int32_t>(loc.data.size());
    sqlc::Desc in;
    in.locator(&loc).in_long(id);
    if (dbad_execute_prepared(&S().set_binval, "at_sbinval_qid0", "update attrib set binval = ? where id = ?", &in,
                              nullptr) < 0) {
        dbad_sqlerr("dbat_set_binval");
        return 0;
    }
    return one_row(id);
}

const char* dbat_binval(int32_t id, int32_t table, int32_t* size) {
    ASSERT_TABLE(table);
    // Cleared first, so each return of null leaves a size of 0.
    if (size) *size = 0;
    trace("dbat_binval", "select binval from %s where id = %d", dbat_table_name(table), id);
    sqlc::Locator loc;
    loc.kind = sqlc::LocKind::Bytes;
    sqlc::Desc out;
    out.locator(&loc);
    const int rc = lock_retry(
        [&] { return read_one(&S().binval, "dbat_binval_qid0", "select binval from attrib where id = ?", id, out); },
        "dbat_binval");
    if (rc < 0) {
        dbad_sqlerr("dbat_binval");
        return nullptr;
    }
    // No row, a NULL and an empty value all give null without a message.
    if (rc == sqlc::SQL_NOTFOUND || loc.ind < 0 || loc.size <= 0) return nullptr;
    const int32_t n = loc.size;
    // The word must equal the stored size less its own four bytes: 14 bytes need a word of 10. The
    // sum is made in 64 bits, because a word near the 32-bit limit would wrap round to a small
    // number.
    if (n < 4 || loc.data.size() < 4 || static_cast<int64_t>(length_word(loc.data.data())) + 4 != n) {
        estack_push(1, kSource, __LINE__, 0, 14700, nullptr);
        return nullptr;
    }
    char* p = dbs_blob_to_string(&loc, S().binval_buf, dbat_mtx());
    if (!p) return nullptr;
    S().binval_buf = p;
    // The size includes the length word, as does the returned image, so the result has the form
    // dbat_set_binval takes.
    if (size) *size = n;
    return p;
}

int dbat_has_binval(int32_t id, int32_t table) {
    ASSERT_TABLE(table);
    trace("dbat_has_binval", "select length(binval) from %s where id = %d", dbat_table_name(table), id);
    int32_t length = 0;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&length, &ind);
    const int rc =
        read_one(&S().has_binval, "at_hbinval_qid0", "select length(binval) from attrib where id = ?", id, out);
    if (rc < 0) {
        dbad_sqlerr("dbat_has_binval");
        return 0;
    }
    // A failed read also answers 0, but only after it has been reported.
    return rc == 0 && ind >= 0 && length > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Readers

const char* dbat_textval(int32_t id, int32_t table) {
    ASSERT_TABLE(table);
    // Asked before the record, because a record with a long value shows an empty text and cannot
    // answer.
    if (const char* v = dbat_long_value(id, table)) return v;
    // Load is 1, so a miss stores the row. The holder is not asked again afterwards, so the first
    // read of a text over 63 characters still goes on to the statement below.
    const at_info* r = dbat_cache_find(id, table, 1);
    if (!r) {
        const std::string t = std::to_string(id);
        estack_push(1, kSource, __LINE__, 0, 14701, t.c_str(), nullptr);
        return nullptr;
    }
    // Points into the cache record itself, so it holds only while that record is neither changed
    // nor reused. A caller that keeps the text must copy it.
    if (r->value[0]) return r->value;
    // A value longer than the holder keeps, or an empty one, is read each time.
    trace("dbat_textval", "select textval from %s where id = %d", dbat_table_name(table), id);
    sqlc::Locator loc;
    sqlc::Desc out;
    out.locator(&loc);
    const int rc = lock_retry(
        [&] { return read_one(&S().textval, "dbat_textval_qid0", "select textval from attrib where id = ?", id, out); },
        "dbat_textval");
    if (rc < 0) {
        dbad_sqlerr("dbat_textval");
        return nullptr;
    }
    // The row can be gone although its record was found; that and a NULL give null with no
    // message.
    if (rc == sqlc::SQL_NOTFOUND || loc.ind < 0) return nullptr;
    char* p = dbs_blob_to_string(&loc, S().textval_buf, dbat_mtx());
    if (!p) return nullptr;
    S().textval_buf = p;
    if (dbad_trace_on()) {
        std::printf("got text_blob\n");
        std::fflush(stdout);
    }
    return p;
}

int32_t dbat_mod_time(int32_t id, int32_t table) {
    ASSERT_TABLE(table);
    // Load is 0: a miss reads this one column and leaves the cache as it is.
    if (const at_info* r = dbat_cache_find(id, table, 0)) return r->modify_time;
    trace("dbat_mod_time", "select modify_time from %s where id = %d", dbat_table_name(table), id);
    int32_t v = 0;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&v, &ind);
    const int rc = read_one(&S().mtime, "dbat_mtime_qid0", "select modify_time from attrib where id = ?", id, out);
    if (rc < 0) {
        dbad_sqlerr("dbat_mod_time");
        return 0;
    }
    // A result of 0 may mean no row, a NULL or a reported failure as well as a stored 0.
    return rc == 0 && ind >= 0 ? v : 0;
}

int32_t dbat_owner(int32_t id, int32_t table) {
    ASSERT_TABLE(table);
    if (const at_info* r = dbat_cache_find(id, table, 0)) return r->owner;
    trace("dbat_owner", "select is_attr_of from %s where id = %d", dbat_table_name(table), id);
    int32_t v = 0;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&v, &ind);
    const int rc = read_one(&S().owner, "dbat_owner_qid0", "select is_attr_of from attrib where id = ?", id, out);
    if (rc < 0) {
        dbad_sqlerr("dbat_owner");
        return 0;
    }
    // Owner 0 stands for no row or a NULL, like the return after a failure.
    const int32_t owner = rc == 0 && ind >= 0 ? v : 0;
    if (dbad_trace_on()) {
        std::printf("atid=%d cvid=%d\n", id, owner);
        std::fflush(stdout);
    }
    return owner;
}

int dbat_delete(int32_t id, int32_t table) {
    ASSERT_IN_TX();
    ASSERT_TABLE(table);
    // The row must be read while it still exists: its owner and name are needed for the access
    // keys.
    const at_info* r = dbat_cache_find(id, table, 1);
    if (!r) return 0;
    // Copies, since r may not survive the key update and the record is dropped at the end.
    const int32_t owner = r->owner;
    const std::string name = r->name;
    if (!dbcv_update_acc_keys(owner, name.c_str(), nullptr)) return 0;
    // A stored export that holds the attribute is out of date once it is gone.
    dbat_cache_touch(id, table);
    trace("dbat_delete", "delete from %s where id = %d", dbat_table_name(table), id);
    sqlc::Desc in;
    in.in_long(id);
    if (dbad_execute_prepared(&S().del, "at_delete_qid0", "delete from attrib where id = ?", &in, nullptr) < 0) {
        dbad_sqlerr("dbat_delete");
        return 0;
    }
    // Gone already (its record was out of date): what the caller wanted deleted was not there.
    const int one = one_row(id);
    // Done even when no row was deleted, so an outdated record goes too. The row check comes first
    // because it concerns the delete just run.
    dbat_uncache(id, table);
    return one;
}

// ---------------------------------------------------------------------------------------------
// Listing and names

char** dbat_get_attrs(int32_t owner, int32_t type, MTXID mtx) {
    // With the mode on, a listing also has to fill the permanent region, hence the caching form.
    // Called directly with the mode off, that form stores missing rows as ordinary records.
    return dbs_perm_cache_mode() ? dbat_get_attrs_cache(owner, type, mtx) : dbat_get_attrs_nocache(owner, type, mtx);
}

char** dbat_get_attrs_cache(int32_t owner, int32_t type, MTXID mtx) { return get_attrs(owner, type, mtx, true); }

char** dbat_get_attrs_nocache(int32_t owner, int32_t type, MTXID mtx) { return get_attrs(owner, type, mtx, false); }

void dbat_get_attrs_sqlerr(const char* name, int stage) {
    // Reported before the cleanup, whose own statements would replace the status. Stage 3 is a
    // memory failure, with no SQL error to report.
    if (stage < 3) dbad_sqlerr(name);
    // These are the stages where the cursor is open. A failed close is reported after a fetch
    // error but passed over after a memory failure.
    if (stage == 0 || stage == 3) {
        if (sqlc::close(list_cursor()) < 0 && stage == 0) dbad_sqlerr("dbat_get_attrs_sqlerr");
    }
    // Stage 2 is left out because the prepare failed, so there is no statement to free.
    if (stage <= 1 || stage == 3) {
        if (sqlc::free(list_stmt()) < 0 && stage != 3) dbad_sqlerr("dbat_get_attrs_sqlerr");
    }
}

// The 32 matches DBAT_NAME_SIZE, which leaves one byte for the terminator.
int dbat_valid_name(const char* name) { return dbs_valid_name(name, "!&=^~@#_.+-:", 32, 0); }

namespace testhooks {
void dbatrow_reset() {
    State& s = S();
    // Both buffers must be freed before the state is cleared, which forgets their pointers.
    // Clearing the flags makes the next use prepare its statement anew.
    if (s.binval_buf) mtx_free(dbat_mtx(), s.binval_buf);
    if (s.textval_buf) mtx_free(dbat_mtx(), s.textval_buf);
    s = State{};
}
}  // namespace testhooks
