/*
 * Keeps rows of the attrib table in memory and reads them from the database on demand. dbat_lookup
 * and dbat_cache_find search the ring of records first; the readers by id, by owner and name, by
 * cursor and by name list convert a row's textval into one shared buffer and pass it to store,
 * which keeps one record per attribute. Texts too long for a record share a single holder, so just
 * the latest one is at hand. The holder and the marks of fully read owners hold for one cache
 * generation. The session initialises, flushes and resizes the cache through registered callbacks.
 */
#include "db/dbat.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/dbad.h"
#include "db/dbcache.h"
#include "db/dbcv.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "dbat";
constexpr int kStartCapacity = 1024;
constexpr int kSpare = 512;  // ordinary records made room for when the perm-cache mode ends
// The longest text a record holds itself, leaving one byte for the terminator; kLongMax is the
// same bound for the holder.
constexpr int kInlineMax = DBAT_VALUE_SIZE - 1;
constexpr int kLongMax = DBAT_LONG_SIZE - 1;
constexpr int32_t kLockedSql = -604;
constexpr int32_t kLockedIsam = -164;
constexpr int kLockRetries = 20;

// The one entity row: every name is stored in attrib.
struct Entity {
    // "*" matches any name and ends each search of the table, so a row placed after it would never
    // be reached.
    const char* pattern;
    const char* table;
    int32_t selector;
    const char* sequence;  // carried, never used
};
const Entity kEntities[] = {{"*", "attrib", 0, "ATTRIB_SEQ"}};

struct Cache {
    MTXID mtx = MTXID_BAD;
    dbcache_ring<at_info> ring{kStartCapacity};
    // The text of one attribute whose value does not fit its record. holder_id 0 means the holder
    // is empty; use holds() rather than the id alone, since the table and the generation must
    // match too.
    char holder[DBAT_LONG_SIZE] = "";
    int32_t holder_id = 0;
    int32_t holder_table = 0;
    uint32_t holder_gen = 0;
    // One buffer for all readers: the next convert overwrites or moves it, so a text in it must be
    // copied into a record before another row is converted.
    char* fetch_buf = nullptr;  // the converted textval of the readers
    bool atinfo_prepared = false;
    bool atinfo2_prepared = false;
    bool all_prepared = false;
    // Owners whose every attribute is a permanent record, by the generation in which that was so.
    std::unordered_map<int32_t, uint32_t> complete;
};

// A function-local static is built at the first call, so the cache can be used even by code that
// runs during static initialization, whatever the order of the source files.
Cache& C() {
    static Cache c;
    return c;
}

dbcache_ring<at_info>& R() { return C().ring; }

// Makes the record array on first use; true at once when it is already there.
bool allocate() { return R().recs || R().allocate(dbat_mtx()); }

void empty_holder() {
    Cache& c = C();
    c.holder[0] = '\0';
    c.holder_id = c.holder_table = 0;
}

// A holder filled in an earlier generation no longer counts, although its text is still in memory.
// The test for id 0 keeps an empty holder from matching a request for id 0.
bool holds(int32_t id, int32_t table) {
    const Cache& c = C();
    return c.holder_id != 0 && c.holder_id == id && c.holder_table == table &&
           c.holder_gen == dbcache_generation();
}

// The record of (id, table), current or not; -1 when none.
int find(int32_t id, int32_t table) {
    return R().find([id, table](const at_info& r) { return r.id == id && r.table == table; });
}

// The current record of an owner's attribute by name.
at_info* scan_by_name(int32_t owner, const char* name) {
    // Unlike find, this search passes over records that are not current, so a caller sees them as
    // absent and can read the row again.
    if (!name) return nullptr;
    const int i = R().find([owner, name](const at_info& r) {
        return r.owner == owner && std::strcmp(r.name, name) == 0 && dbcache_ring<at_info>::current(r);
    });
    return i >= 0 ? &R().recs[i] : nullptr;
}

// A permanent record that differs from what was loaded changes the state of the whole perm-cache,
// so each change of a cached record ends here. A null record is accepted, which lets callers pass
// the result of a search directly.
void stale_if_permanent(const at_info* r) {
    if (r && r->permanent) dbs_set_perm_cache_state(2);
}

// Repeats a statement at once while it finds its row locked (-604 with ISAM -164), at most 20 more
// times; then names the function on the standard error stream.
template <class Run>
int lock_retry(Run run, const char* exceeded) {
    int rc = run();
    // With 20 retries the statement runs at most 21 times: once before the loop, then for n = 0 to
    // 19; at n = 20 the message is printed. The locked code is still returned, so the caller sees
    // a negative result and reports it as a statement failure. Any other code ends the loop at
    // once.
    for (int n = 0; rc == kLockedSql && sqlc::status().isam == kLockedIsam; ++n) {
        if (n == kLockRetries) {
            std::fputs(exceeded, stderr);
            std::fflush(stderr);
            break;
        }
        rc = run();
    }
    return rc;
}

// The textval of a fetched row as a terminated text in the module's buffer; null when memory fails.
const char* convert(sqlc::Locator* loc) {
    Cache& c = C();
    char* p = dbs_blob_to_string(loc, c.fetch_buf, dbat_mtx());
    if (p) c.fetch_buf = p;
    return p;
}

void trace_row(int32_t id, const char* name) {
    if (!dbad_trace_on()) return;
    std::printf("atid=%d atname=%s\n", id, name);
    std::fflush(stdout);
}

void push_invalid_textval(int32_t id) {
    const std::string t = std::to_string(id);
    estack_push(1, kSource, __LINE__, 0, 14702, t.c_str(), nullptr);
}

// The row of an owner's attribute by name; *failed tells a failure (reported) from no row.
at_info* fetch_by_name(int32_t owner, const char* name, bool* failed) {
    Cache& c = C();
    *failed = false;
    // A null name is searched as the empty text.
    const char* n = name ? name : "";
    // The row itself does not tell its table, so the selector comes from the name; it becomes part
    // of the record's key.
    const int32_t table = dbat_table_by_name(n);
    if (dbad_trace_on()) {
        const std::string t = std::string("select id, modify_time, textval, has_attype from ") +
                              dbat_table_for_name(n) + " where is_attr_of = " + std::to_string(owner) +
                              " and name = " + n;
        dbad_trace("dbat_fetch_atinfo2", t.c_str());
    }
    static const char* const kText =
        "select id, modify_time, textval, has_attype \t\t\t\tfrom attrib where is_attr_of = ? and name = ?";
    int32_t id = 0, modify_time = 0, type = 0;
    // One indicator per output column, negative for NULL. Index 2 stays unused because the locator
    // carries its own indicator.
    int16_t ind[4] = {};
    sqlc::Locator loc;
    sqlc::Desc in, out;
    in.in_long(owner).in_str(n);
    out.long_(&id, &ind[0]).long_(&modify_time, &ind[1]).locator(&loc).long_(&type, &ind[3]);
    bool first = true;
    const int rc = lock_retry(
        [&] {
            const int r = dbad_execute_prepared(&c.atinfo2_prepared, "atinfo2_qid0", kText, &in, &out);
            // The deadlock line is printed for the first attempt only; `first` is cleared after
            // it, so retries do not repeat the line.
            if (first && r < 0 && sqlc::status().isam == sqlc::ISAM_DEADLOCK) {
                std::fprintf(stderr, "DEADLOCK %s: cvid=%d atname=%s\n", "dbat_fetch_atinfo2", owner, n);
                std::fflush(stderr);
            }
            first = false;
            return r;
        },
        "dbat_fetch_atinfo2 exceeded retry count\n");
    if (rc < 0) {
        dbad_sqlerr("dbat_fetch_atinfo2");
        *failed = true;
        return nullptr;
    }
    // No row leaves *failed false, which is how dbat_lookup tells an absent attribute (ENTID_NULL)
    // from a failed read (ENTID_BAD).
    if (rc == sqlc::SQL_NOTFOUND) return nullptr;
    trace_row(id, n);
    if (loc.ind < 0) {
        // The row is there but holds no value: an error, not an absent attribute.
        push_invalid_textval(id);
        *failed = true;
        return nullptr;
    }
    // convert turns NULL into the empty text, so the indicator has to be tested before this call
    // or a missing value would pass for an empty one.
    const char* value = convert(&loc);
    if (!value) {
        *failed = true;
        return nullptr;
    }
    return dbat_cache_add(id, table, n, ind[1] < 0 ? 0 : modify_time, value, owner, ind[3] < 0 ? 0 : type);
}

// Stores a row: permanent while `permanent` is set (or in place of its record, keeping its kind).
at_info* store(int32_t id, int32_t table, const char* name, int32_t modify_time, const char* value, int32_t owner,
               int32_t type, int permanent) {
    dbcache_ring<at_info>& ring = R();
    VRK_ASSERT_TEXT_AT(kSource, allocate(), "atinfos");
    // One record per attribute: a row read again replaces its record, so no stale twin stays behind.
    bool fresh = false;
    // find also returns a record that is no longer current, so a row read again takes over its old
    // place; -1 leaves the choice of a place to the ring.
    const int i = ring.slot(find(id, table), permanent, &fresh, kSource, 14703, "atinfos");
    at_info* r = &ring.recs[i];
    // The holder never outlives the record of its attribute.
    if (fresh && r->in_use && holds(r->id, r->table)) empty_holder();
    // From here the old id and table are lost, so the check for a displaced holder has to come
    // before.
    r->id = id;
    r->table = table;
    r->owner = owner;
    r->type = type;
    r->modify_time = modify_time;
    dbad_copy_text(r->name, sizeof r->name, name);
    ring.stored(*r, fresh, permanent);
    // Comes last because dbat_cache_set_text reads the id, table and generation of the record to
    // label the holder.
    dbat_cache_set_text(r, value);
    return r;
}

// A row of "id, name, modify_time, textval, has_attype", as the cursors that store records read it.
struct AttrRow {
    int32_t id = 0, modify_time = 0, type = 0;
    char name[DBAT_NAME_SIZE] = "";
    int16_t ind[5] = {};
    sqlc::Locator loc;
    sqlc::Desc out;
    // Binds the columns to this object's own members, so one AttrRow serves all rows of a cursor
    // and each fetch overwrites the row before. The bound addresses are also why it cannot be
    // copied: a copy's descriptor would still write into the source object.
    AttrRow() {
        out.long_(&id, &ind[0]).varchar(name, sizeof name, &ind[1]).long_(&modify_time, &ind[2]).locator(&loc).long_(
            &type, &ind[4]);
    }
    AttrRow(const AttrRow&) = delete;
    AttrRow& operator=(const AttrRow&) = delete;
    // The next row of the cursor: 1, 0 after the last, or the failing fetch's code.
    int next(const char* cursor) {
        const int rc = sqlc::fetch(cursor, out);
        if (rc == sqlc::SQL_NOTFOUND) return 0;
        if (rc < 0) return rc;
        // A NULL name must be cleared here, since the buffer may still hold the name of the row
        // before. time() and attype() likewise give 0 for NULL.
        if (ind[1] < 0) name[0] = '\0';
        return 1;
    }
    int32_t time() const { return ind[2] < 0 ? 0 : modify_time; }
    int32_t attype() const { return ind[4] < 0 ? 0 : type; }
};

// A mark from an earlier generation does not count, so a new generation voids all marks without
// the map being cleared.
bool attrs_complete(int32_t owner) {
    const auto it = C().complete.find(owner);
    return it != C().complete.end() && it->second == dbcache_generation();
}

// Reads every attribute of an owner into permanent records, each stored anew in its place; false
// after a failure (reported under "dbat_lookup").
bool load_all(int32_t owner) {
    static dbad_cursor cursor{"atall_qid0", "atall_c0",
                              "select id, name, modify_time, textval, has_attype from attrib where is_attr_of = ?",
                              false};
    if (dbad_trace_on()) {
        const std::string t =
            "select id, name, modify_time, textval, has_attype from attrib where is_attr_of = " + std::to_string(owner);
        dbad_trace("dbat_lookup", t.c_str());
    }
    sqlc::Desc in;
    in.in_long(owner);
    if (dbad_open_cursor(&cursor, &in) < 0) {
        dbad_sqlerr("dbat_lookup");
        return false;
    }
    AttrRow row;
    for (int rc; (rc = row.next(cursor.cursor)) != 0;) {
        const char* value = nullptr;
        // Three cases leave value null and end the read: a failed fetch, a NULL textval and a
        // conversion without memory. The failure is reported before the cursor is closed, because
        // dbad_sqlerr reads the client's last status.
        if (rc < 0) dbad_sqlerr("dbat_lookup");
        else if (row.loc.ind < 0) push_invalid_textval(row.id);
        else value = convert(&row.loc);
        if (!value) {
            sqlc::close(cursor.cursor);
            return false;
        }
        store(row.id, dbat_table_by_name(row.name), row.name, row.time(), value, owner, row.attype(), 1);
    }
    sqlc::close(cursor.cursor);
    // Marked only after the last row. A read that breaks off leaves the rows stored so far in the
    // cache, but the owner stays unmarked and the next lookup that needs the full set reads it
    // again.
    C().complete[owner] = dbcache_generation();
    return true;
}

// Id 0 asks dbat_uncache for a flush instead of the removal of one attribute.
void flush_ordinary() { dbat_uncache(0, 0); }

// The session empties and resizes this cache with the others.
const struct Registrar {
    // Runs during static initialization, so the cache is registered without any call from
    // elsewhere.
    Registrar() { dbs_register_cache(dbs_cache_ops{"dbat", dbat_cache_init, flush_ordinary, dbat_cache_resize}); }
} g_registrar;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The entity table

const char* dbat_table_name(int32_t table) {
    // The search stops at the "*" row before comparing its selector, so an unknown selector falls
    // back to the first row: with the present table, 5 gives "attrib" just as 0 does.
    for (const Entity& e : kEntities) {
        if (std::strcmp(e.pattern, "*") == 0) break;
        if (e.selector == table) return e.table;
    }
    return kEntities[0].table;
}

int32_t dbat_table_by_name(const char* name) {
    for (const Entity& e : kEntities) {
        if (std::strcmp(e.pattern, "*") == 0) return e.selector;
        if (name && std::strcmp(e.pattern, name) == 0) return e.selector;
    }
    return 0;
}

const char* dbat_table_for_name(const char* name) {
    for (const Entity& e : kEntities) {
        if (std::strcmp(e.pattern, "*") == 0) return e.table;
        if (name && std::strcmp(e.pattern, name) == 0) return e.table;
    }
    return kEntities[0].table;
}

// ---------------------------------------------------------------------------------------------
// The cache

MTXID dbat_mtx() {
    // The memory context of the records and the fetch buffer, opened at the first request.
    Cache& c = C();
    if (c.mtx == MTXID_BAD) c.mtx = mtx_open(__FILE__, __LINE__);
    return c.mtx;
}

int dbat_cache_init() {
    // The first call only allocates. Later calls empty the existing array, and with it the holder
    // and the completeness marks: a mark that outlived its records would make dbat_lookup answer
    // "no such attribute" for rows that exist.
    if (!R().recs) return allocate() ? 1 : 0;
    R().clear();
    empty_holder();
    C().complete.clear();
    return 1;
}

at_info* dbat_cache_add(int32_t id, int32_t table, const char* name, int32_t modify_time, const char* value,
                        int32_t owner, int32_t type) {
    // The current perm-cache mode decides whether the record is permanent; load_all passes 1 to
    // store instead, as it runs while the mode is off.
    return store(id, table, name, modify_time, value, owner, type, dbs_perm_cache_mode());
}

at_info* dbat_cache_find(int32_t id, int32_t table, int load) {
    // A record that is no longer current counts as a miss. With `load` the row is read again and
    // replaces it, without `load` the answer is null.
    if (int i = find(id, table); i >= 0 && R().current(R().recs[i])) return &R().recs[i];
    return load ? dbat_fetch_atinfo(id, table) : nullptr;
}

at_info* dbat_cache_find_by_name(int32_t owner, const char* name, int load) {
    // With `load` set the database is asked even when a current record exists, so the result is
    // freshly read; without it only the cache is searched.
    if (!load) return scan_by_name(owner, name);
    return dbat_fetch_atinfo2(owner, name);
}

// Gives ENTID_NULL when the attribute does not exist and ENTID_BAD when reading failed. A current
// record answers first; otherwise the owner decides between reading all its attributes once and
// reading this single row.
ENTID dbat_lookup(int32_t owner, const char* name) {
    if (const at_info* r = scan_by_name(owner, name)) return ENTID{r->id, r->table};
    // The permanent cache answers for a permanent object version, once it holds every attribute of
    // it as read in this generation (they are read all at once when it does not).
    if (dbcv_is_perm_cached(owner) && dbs_perm_cache_mode() == 0) {
        // Once the owner is complete, a name not found in the cache is known to be absent, and no
        // statement is run for it.
        if (!attrs_complete(owner) && !load_all(owner)) return ENTID_BAD;
        const at_info* r = scan_by_name(owner, name);
        return r ? ENTID{r->id, r->table} : ENTID_NULL;
    }
    bool failed = false;
    const at_info* r = fetch_by_name(owner, name, &failed);
    if (failed) return ENTID_BAD;
    return r ? ENTID{r->id, r->table} : ENTID_NULL;
}

at_info* dbat_fetch_atinfo(int32_t id, int32_t table) {
    // The statement below names attrib itself, so selector 0 is the only one it can serve.
    VRK_ASSERT_TEXT_AT(kSource, table == 0, "FALSE");
    Cache& c = C();
    if (dbad_trace_on()) {
        char t[160];
        std::snprintf(t, sizeof t, "select name, modify_time, textval, is_attr_of, has_attype from %s where id = %d",
                      dbat_table_name(table), id);
        dbad_trace("dbat_fetch_atinfo", t);
    }
    static const char* const kText =
        "select name, modify_time, textval, is_attr_of, has_attype \t\t\t\tfrom attrib where id = ?";
    char name[DBAT_NAME_SIZE] = "";
    int32_t modify_time = 0, owner = 0, type = 0;
    int16_t ind[5] = {};
    sqlc::Locator loc;
    sqlc::Desc in, out;
    in.in_long(id);
    out.varchar(name, sizeof name, &ind[0])
        .long_(&modify_time, &ind[1])
        .locator(&loc)
        .long_(&owner, &ind[3])
        .long_(&type, &ind[4]);
    const int rc = dbad_execute_prepared(&c.atinfo_prepared, "atinfo_qid0", kText, &in, &out);
    if (rc < 0) {
        dbad_sqlerr("dbat_fetch_atinfo");
        return nullptr;
    }
    if (rc == sqlc::SQL_NOTFOUND) return nullptr;
    if (loc.ind < 0) {
        push_invalid_textval(id);
        return nullptr;
    }
    if (ind[0] < 0) name[0] = '\0';
    const char* value = convert(&loc);
    if (!value) return nullptr;
    trace_row(id, name);
    return dbat_cache_add(id, table, name, ind[1] < 0 ? 0 : modify_time, value, ind[3] < 0 ? 0 : owner,
                          ind[4] < 0 ? 0 : type);
}

at_info* dbat_fetch_atinfo2(int32_t owner, const char* name) {
    bool failed = false;
    // The failure flag is dropped here: null means either no row or a failure already dealt with
    // below. dbat_lookup calls fetch_by_name directly because it needs the difference.
    return fetch_by_name(owner, name, &failed);
}

int32_t dbat_cached_type(int32_t id, int32_t table) {
    // May read the row from the database. 0 stands for a NULL has_attype as well as for an
    // attribute that could not be found or read.
    const at_info* r = dbat_cache_find(id, table, 1);
    return r ? r->type : 0;
}

// Updates of a record keep it as current as it was.
at_info* record_of(int32_t id, int32_t table) {
    const int i = find(id, table);
    return i >= 0 ? &R().recs[i] : nullptr;
}

void dbat_cache_set_val(int32_t id, int32_t table, const char* value, int32_t modify_time) {
    // Nothing happens when the attribute is not cached: the setters change existing records and
    // never create one.
    at_info* r = record_of(id, table);
    if (!r) return;
    r->modify_time = modify_time;
    dbat_cache_set_text(r, value);
    stale_if_permanent(r);
}

void dbat_cache_set_name(int32_t id, int32_t table, const char* name) {
    at_info* r = record_of(id, table);
    if (!r) return;
    dbad_copy_text(r->name, sizeof r->name, name);
    stale_if_permanent(r);
}

void dbat_cache_set_mtime(int32_t id, int32_t table, int32_t modify_time) {
    at_info* r = record_of(id, table);
    if (!r) return;
    r->modify_time = modify_time;
    stale_if_permanent(r);
}

// Alters no field of the record; it only passes on that a permanent record's attribute has
// changed.
void dbat_cache_touch(int32_t id, int32_t table) { stale_if_permanent(record_of(id, table)); }

void dbat_cache_set_text(at_info* record, const char* value) {
    Cache& c = C();
    dbad_nonnil(record);
    // Releases the holder if it has this attribute's former text, so a short new value cannot
    // leave the long old one readable through dbat_long_value.
    if (holds(record->id, record->table)) empty_holder();
    record->value[0] = '\0';
    const char* v = value ? value : "";
    const size_t n = std::strlen(v);
    // A text goes to exactly one place. Up to kInlineMax characters it is in the record; up to
    // kLongMax it is in the holder, replacing another attribute's text there, and the record's
    // value stays empty; a longer one is kept in neither.
    if (n <= static_cast<size_t>(kInlineMax)) {
        std::memcpy(record->value, v, n + 1);
    } else if (n <= static_cast<size_t>(kLongMax)) {
        std::memcpy(c.holder, v, n + 1);
        c.holder_id = record->id;
        c.holder_table = record->table;
        c.holder_gen = record->gen;
    }
}

// Null tells the caller that the holder has no text for this attribute in this generation. The
// pointer leads into the shared holder, so the next long value stored overwrites what it shows.
const char* dbat_long_value(int32_t id, int32_t table) { return holds(id, table) ? C().holder : nullptr; }

void dbat_uncache(int32_t id, int32_t table) {
    if (id != 0) {
        R().drop([id, table](const at_info& r) { return r.id == id && r.table == table; });
        if (holds(id, table)) empty_holder();
        return;
    }
    // The flush empties the holder whichever record its text belongs to.
    empty_holder();
    R().flush_ordinary();
}

int dbat_cache_resize() {
    if (!R().recs) return allocate() ? 1 : 0;
    // Keeps the records and asks the ring for 512 spare places.
    return R().resize(kSpare) ? 1 : 0;
}

void dbat_dump_cache() {
    const dbcache_ring<at_info>& c = R();
    dbcache_dump_heading("Attribute Cache:");
    int count = 0;
    // Stops at the first unused record, so the used ones are expected without gaps from index 0. A
    // value kept in the holder is printed as empty here.
    for (int i = 0; c.recs && i < c.capacity && c.recs[i].in_use; ++i, ++count) {
        const at_info& r = c.recs[i];
        std::fprintf(stderr, "ID:          %d\n", r.id);
        std::fprintf(stderr, "Table Name:  %s\n", dbat_table_name(r.table));
        std::fprintf(stderr, "Name:        %s\n", r.name);
        std::fprintf(stderr, "Value:       %s\n", r.value);
        std::fprintf(stderr, "Modified:    %d\n", r.modify_time);
        std::fprintf(stderr, "Owner CV:    %d\n", r.owner);
        std::fprintf(stderr, "Type CV:     %d\n", r.type);
        std::fprintf(stderr, "Permanent?:  %s\n", r.permanent ? "TRUE" : "FALSE");
        std::fprintf(stderr, "%s\n", std::string(67, '-').c_str());
    }
    std::fprintf(stderr, "\n\nTotal attributes count = %d\n", count);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------
// Bulk load and names

int dbat_cache_attrvals(MTXID mtx, int32_t owner, const char* const* names) {
    (void)mtx;  // the statement is built in a string of its own
    // Names are bound, never pasted: a quote in one is a character of the name, and a long list
    // needs no buffer of a guessed size.
    std::string text = "select id, name, modify_time, textval, has_attype from attrib where is_attr_of = " +
                       std::to_string(owner) + " and (";
    std::string shown = text;
    std::vector<const char*> bound;
    for (size_t k = 0; names && names[k]; ++k) {
        const char* n = names[k];
        // A leading "!" is not part of the name. It is skipped before the built-in test, so
        // "!owner" is left out just like "owner". For owner 42 and the names "owner", "!color",
        // "size" the condition becomes is_attr_of = 42 and (name = ? or name = ?), with "color"
        // and "size" bound.
        if (*n == '!') ++n;
        if (dbat_is_builtin_name(n)) continue;
        if (!bound.empty()) {
            text += " or ";
            shown += " or ";
        }
        text += "name = ?";
        shown += std::string("name = '") + n + "'";
        bound.push_back(n);
    }
    // Without this return an empty list, or one of built-in names only, would give the invalid
    // condition "and ()".
    if (bound.empty()) return 1;
    text += ")";
    shown += ")";
    if (dbad_trace_on()) {
        std::printf("%s %s\n", "dbat_cache_attrvals", shown.c_str());
        std::fflush(stdout);
    }
    sqlc::Desc in;
    // Bound in the order the placeholders were written, one value per "name = ?".
    for (const char* n : bound) in.in_str(n);
    // The stage tells what must be undone: 0 nothing, 1 the prepared statement, 2 the open cursor
    // as well. The error is reported first, since closing and freeing also go through the client
    // whose last status dbad_sqlerr reads.
    auto fail = [](int stage) {
        dbad_sqlerr("dbat_cache_attrvals");
        if (stage >= 2) sqlc::close("atids_c0");
        if (stage >= 1) sqlc::free("atids_qid0");
        return 0;
    };
    if (sqlc::prepare("atids_qid0", text) < 0) return fail(0);
    if (sqlc::declare("atids_c0", "atids_qid0") < 0) return fail(1);
    const int rc = lock_retry([&] { return sqlc::open("atids_c0", &in); },
                              "dbat_cache_attrvals() exceeded 5 retry count\n");
    if (rc < 0) return fail(1);
    AttrRow row;
    for (int f; (f = row.next("atids_c0")) != 0;) {
        if (f < 0) return fail(2);
        const int32_t table = dbat_table_by_name(row.name);
        // A current record is kept as it is; only missing or outdated ones are stored from this
        // read.
        if (dbat_cache_find(row.id, table, 0)) continue;
        const char* value = convert(&row.loc);
        // Cleans up without `fail`, because no statement has failed here and dbad_sqlerr would
        // report one.
        if (!value) {
            sqlc::close("atids_c0");
            sqlc::free("atids_qid0");
            return 0;
        }
        dbat_cache_add(row.id, table, row.name, row.time(), value, owner, row.attype());
    }
    if (sqlc::close("atids_c0") < 0) return fail(1);
    if (sqlc::free("atids_qid0") < 0) {
        dbad_sqlerr("dbat_cache_attrvals");
        return 0;
    }
    return 1;
}

int dbat_is_builtin_name(const char* name) {
    static const char* const kBuiltin[] = {"create_time", "cvtype", "is_asm", "is_model", "is_product",
                                           "member_status", "modify_time", "name", "owner", "release",
                                           "status", "subsystem"};
    if (!name) return 0;
    for (const char* b : kBuiltin)
        if (std::strcmp(b, name) == 0) return 1;
    return 0;
}

int dbat_free_atids_qid() {
    if (sqlc::free("atids_qid") < 0) {
        dbad_sqlerr("dbat_free_atids_qid");
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The perm-cache

void dbat_attrs_complete(int32_t owner) { C().complete[owner] = dbcache_generation(); }

char** dbat_get_perm_cache(MTXID mtx) {
    return R().export_permanent(mtx, 3, [](int32_t id) { return dbat_fetch_atinfo(id, 0); },
                                [](const at_info& r, auto add) {
                                    char numbers[64];
                                    // Five 32-bit numbers need at most 5 * 11 characters, 4
                                    // semicolons and the terminator, 60 bytes of the 64. Id 7,
                                    // table 0, time 100, owner 42 and type 0 give "7;0;100;42;0";
                                    // dbat_set_perm_cache takes the numbers in this same order.
                                    std::snprintf(numbers, sizeof numbers, "%ld;%ld;%ld;%ld;%ld",
                                                  static_cast<long>(r.id), static_cast<long>(r.table),
                                                  static_cast<long>(r.modify_time), static_cast<long>(r.owner),
                                                  static_cast<long>(r.type));
                                    // Three strings per record, matching the 3 given to the export
                                    // and to the import; the first add that fails ends the chain.
                                    return add(numbers) && add(r.name) && add(r.value);
                                });
}

int dbat_set_perm_cache(char** strings) {
    return dbcache_import(strings, 3, 5, true, dbat_cache_init, [](const int32_t* v, char** texts) {
        // A name of DBAT_NAME_SIZE characters is refused too, as the field needs one byte for the
        // terminator.
        if (std::strlen(texts[1]) >= static_cast<size_t>(DBAT_NAME_SIZE)) return false;  // never cut a name
        if (v[1] != 0) return false;  // no table but attrib
        dbat_cache_add(v[0], v[1], texts[1], v[2], texts[2], v[3], v[4]);
        return true;
    });
}

namespace testhooks {
int dbat_capacity() { return R().capacity; }
int dbat_perm_count() { return R().perm_end; }
int dbat_next_index() { return R().next; }
ENTID dbat_holder() { return ENTID{C().holder_id, C().holder_table}; }
void dbat_reset() {
    Cache& c = C();
    R().release();
    // A buffer exists only after convert has opened the context, so c.mtx is valid here. Clearing
    // the pointer makes the next convert start with a new buffer.
    if (c.fetch_buf) mtx_free(c.mtx, c.fetch_buf);
    c.fetch_buf = nullptr;
    // With the flags cleared, both single-row statements are prepared again at their next use.
    c.atinfo_prepared = c.atinfo2_prepared = false;
    c.complete.clear();
    empty_holder();
}
}  // namespace testhooks
