// Attribute records and their cache.
//
// Every attribute of an object version is one row of attrib. The rows read are kept in one
// process-wide cache of at_info records: a permanent region at the front (records stored while the
// perm-cache mode is on; they survive flushes and can be exported as text and imported in a later
// run) and a ring of ordinary records behind it. A value of up to 63 characters is kept in its
// record; one of 64 to 1,024 characters in the single long-value holder while it belongs to that
// attribute; a longer one is read from the database each time. Lookups scan the whole cache.
//
// An attribute's id is an ENTID: the row id and a table selector, which is always 0 (the one entity
// row maps every name to attrib). Operations given another selector stop the engine.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"

struct ENTID {
    int32_t id;
    int32_t table;
    bool operator==(const ENTID& o) const { return id == o.id && table == o.table; }
    bool operator!=(const ENTID& o) const { return !(*this == o); }
};
inline constexpr ENTID ENTID_BAD{-1, -1};  // a failure of the database
inline constexpr ENTID ENTID_NULL{0, 0};   // no such attribute

inline constexpr int DBAT_NAME_SIZE = 33;    // 32 characters and the terminator
inline constexpr int DBAT_VALUE_SIZE = 64;   // inline values: 63 characters
inline constexpr int DBAT_LONG_SIZE = 1025;  // the long-value holder: 1,024 characters

// One cached attrib row.
struct at_info {
    int32_t in_use;     // 1 while the record holds a row
    int32_t permanent;  // the perm-cache mode when it was stored: nonzero = permanent
    int32_t id;
    int32_t table;
    char name[DBAT_NAME_SIZE];
    char value[DBAT_VALUE_SIZE];  // empty when the value is longer than 63 characters
    int32_t modify_time;
    int32_t owner;  // is_attr_of
    int32_t type;   // has_attype
    uint32_t gen;   // the cache generation it was stored in (dbcache.h)
};

// ---------------------------------------------------------------------------------------------
// The entity table

const char* dbat_table_name(int32_t table);
int32_t dbat_table_by_name(const char* name);
const char* dbat_table_for_name(const char* name);

// ---------------------------------------------------------------------------------------------
// The cache

MTXID dbat_mtx();
// Makes the cache ready and empty (the first call allocates 1,024 records); 1 or 0.
int dbat_cache_init();
// Stores a row in the record under the next-record cursor, or in place of the record of an id cached
// already. While the perm-cache mode is on the record is permanent and the permanent region grows
// (by half when it fills the cache, with warning 14703 when verbose).
at_info* dbat_cache_add(int32_t id, int32_t table, const char* name, int32_t modify_time, const char* value,
                        int32_t owner, int32_t type);
// The cached record of (id, table); when none, null, or with load set the row read from the database.
at_info* dbat_cache_find(int32_t id, int32_t table, int load);
// The cached record of an owner's attribute by name (load 0), or the row read from the database
// (load nonzero, no scan).
at_info* dbat_cache_find_by_name(int32_t owner, const char* name, int load);
// The owner's attribute of that name: ENTID_NULL when it has none, ENTID_BAD on a failure of the
// database. For an owner cached as a permanent object version, while the perm-cache mode is off, the
// permanent records answer without a statement once they hold every attribute of the owner read in
// this cache generation (dbcache.h); until then one statement reads them all.
ENTID dbat_lookup(int32_t owner, const char* name);
// Every attribute of the owner is a current permanent record now (a listing of all of them while the
// perm-cache mode is on has stored them).
void dbat_attrs_complete(int32_t owner);
// Reads a row by id, or by owner and name, and stores it; null when there is none (a NULL textval:
// message 14702) or on a failure (reported).
at_info* dbat_fetch_atinfo(int32_t id, int32_t table);
at_info* dbat_fetch_atinfo2(int32_t owner, const char* name);
int32_t dbat_cached_type(int32_t id, int32_t table);
// Updates of a cached record (nothing when not cached); a permanent record makes the database's
// perm-cache state stale (2), which needs a transaction.
void dbat_cache_set_val(int32_t id, int32_t table, const char* value, int32_t modify_time);
void dbat_cache_set_name(int32_t id, int32_t table, const char* name);
void dbat_cache_set_mtime(int32_t id, int32_t table, int32_t modify_time);
void dbat_cache_touch(int32_t id, int32_t table);
void dbat_cache_set_text(at_info* record, const char* value);
// The long value held for (id, table), or null.
const char* dbat_long_value(int32_t id, int32_t table);
// id nonzero: drops every record of (id, table). 0: drops every ordinary record. Both empty the
// long-value holder (the first only when it holds that attribute).
void dbat_uncache(int32_t id, int32_t table);
// Makes room for 512 ordinary records beside the permanent ones; 1 or 0.
int dbat_cache_resize();
// Prints the cache on the standard error stream.
void dbat_dump_cache();

// ---------------------------------------------------------------------------------------------
// Bulk load and names

// Caches those of the named attributes of an owner that are stored rows (built-in names and a
// leading "!" skipped), with one statement; 1 or 0 (reported).
int dbat_cache_attrvals(MTXID mtx, int32_t owner, const char* const* names);
// 1 for the names that are columns of compver or computed, never rows of attrib.
int dbat_is_builtin_name(const char* name);
int dbat_free_atids_qid();

// ---------------------------------------------------------------------------------------------
// The perm-cache

// The permanent records as groups of three texts ("id;table;modify_time;owner;type", the name, the
// inline value), ended by null, all in mtx; null when memory fails or a record that is not current
// could not be read again (reported). Records that are not current are read again first; one whose
// row is gone is dropped.
char** dbat_get_perm_cache(MTXID mtx);
// Stores such groups as permanent records. 1, or 0 for a malformed numbers text, a group cut short
// or a name longer than 32 characters (the records stored before stay, and the mode stays on).
int dbat_set_perm_cache(char** strings);

namespace testhooks {
int dbat_capacity();
int dbat_perm_count();
int dbat_next_index();
// The attribute whose long value the holder keeps ({0, 0} when none).
ENTID dbat_holder();
// Frees the records and forgets the prepared statements: the next use starts with an empty cache.
void dbat_reset();
}  // namespace testhooks
