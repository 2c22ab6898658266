// Object-version records and their cache.
//
// Every object version is one row of compver. The rows read are kept in one process-wide cache of
// cv_info records keyed by id: a permanent region at the front (records stored while the
// permanent-cache mode is on; they survive flushes) and a ring of ordinary records behind it that
// is overwritten oldest first. Lookups scan the whole cache. The permanent records can be exported
// as text and imported again in a later run (the perm-cache).
//
// Results: a CVID above 0 found, 0 none, -1 a failure of the database (reported on the error stack
// through dbad_sqlerr with the reader's name). A missing row is no error.
#pragma once

#include <cstdint>

#include "runtime/mtx.h"

// Field widths, terminator included.
inline constexpr int DBCV_STATUS_SIZE = 33;
inline constexpr int DBCV_OWNER_SIZE = 33;
inline constexpr int DBCV_SUBSYSTEM_SIZE = 49;
inline constexpr int DBCV_CVTYPE_SIZE = 17;
inline constexpr int DBCV_NAME_SIZE = 156;
inline constexpr int DBCV_VERSION_SIZE = 33;

// One cached compver row.
struct cv_info {
    int32_t in_use;     // 1 while the record holds a row
    int32_t permanent;  // the perm-cache mode when it was stored: nonzero = permanent
    int32_t id;
    char status[DBCV_STATUS_SIZE];
    int32_t create_time;
    int32_t modify_time;
    char owner[DBCV_OWNER_SIZE];
    int32_t is_asm;
    int32_t is_model;
    char subsystem[DBCV_SUBSYSTEM_SIZE];
    char cvtype[DBCV_CVTYPE_SIZE];
    char name[DBCV_NAME_SIZE];
    char version[DBCV_VERSION_SIZE];
    int32_t release;     // 0 = none
    int32_t is_product;  // -1 = NULL
    int32_t type;        // has_cvtype
    int32_t model;       // has_model
    int32_t super_type;  // has_super_type, 0 = none
    uint32_t gen;        // the cache generation it was stored in (dbcache.h)
};

// Fields of dbcv_cache_update.
enum dbcv_field {
    DBCV_F_STATUS = 0,
    DBCV_F_CREATE_TIME = 1,
    DBCV_F_MODIFY_TIME = 2,
    DBCV_F_OWNER = 3,
    DBCV_F_IS_ASM = 4,
    DBCV_F_SUBSYSTEM = 5,
    DBCV_F_CVTYPE = 6,
    DBCV_F_NAME = 7,
    DBCV_F_VERSION = 8,
    DBCV_F_IS_PRODUCT = 9,
    DBCV_F_TYPE = 10,
    DBCV_F_SUPER_TYPE = 11,
    DBCV_F_RELEASE = 12,
};

// ---------------------------------------------------------------------------------------------
// The cache

// Makes the cache ready and empty (the first call allocates 512 records); 1 or 0.
int dbcv_cache_init();
// Stores a row and returns its record. An id cached already is replaced in place; otherwise the
// record is permanent while the perm-cache mode is on (the permanent region grows by half when it
// fills the cache) and an ordinary ring record when it is off.
cv_info* dbcv_cache_add(int32_t id, const char* status, int32_t create_time, int32_t modify_time, const char* owner,
                        int32_t is_asm, int32_t is_model, const char* subsystem, const char* cvtype, const char* name,
                        const char* version, int32_t release, int32_t is_product, int32_t type, int32_t model,
                        int32_t super_type);
// The cached record of an id; when there is none (or none current, dbcache.h), null, or with load
// set the row read from the database (null when it does not exist or the read failed).
cv_info* dbcv_lookup(int32_t cvid, int load);
// Reads the row ("cvinfo_qid") and stores it; null when there is none or the read failed.
cv_info* dbcv_fetch_cvinfo(int32_t cvid);
// cvid nonzero: drops every record of that id, permanent or not. 0: drops every ordinary record.
void dbcv_uncache(int32_t cvid);
// Makes sure more than 256 ordinary records fit beside the permanent ones; 1 or 0.
int dbcv_cache_resize();
// The records a query result may fill: the capacity less the permanent records.
int dbcv_cache_room();
int dbcv_has_perm_entries();
// 1 when the id has a permanent record (current or not).
int dbcv_is_perm_cached(int32_t cvid);
// Before a row changes: a permanent record of it makes the database's perm-cache state stale (2).
void dbcv_cache_touch(int32_t cvid);
// After a column changed: the cached record (if any) takes the new value (`value` points at the
// text, or at the int32_t of a number field), and a permanent one makes the perm-cache state stale.
// A text that does not fit its field drops the record, so the next read loads the row.
void dbcv_cache_update(int field, int32_t cvid, const void* value);

// ---------------------------------------------------------------------------------------------
// Names and fields

// The id of subsystem/cvtype/name/version (name and version in the engine's case mode): above 0,
// 0 when there is none (or a name or version too long: 14611, 14612), -1 on a database failure.
int32_t dbcv_identify(const char* subsystem, const char* cvtype, const char* name, const char* version);
int dbcv_exists(int32_t cvid);
// "subsystem/cvtype/name/version" and "name,version:cvtype:subsystem", each in a module buffer;
// null when the row does not exist.
const char* dbcv_path_name(int32_t cvid);
const char* dbcv_display_name(int32_t cvid);
// Fields through the cache (loading the row): null or 0 when the row does not exist.
const char* dbcv_status(int32_t cvid);
const char* dbcv_owner(int32_t cvid);
const char* dbcv_subsystem(int32_t cvid);
const char* dbcv_cvtype(int32_t cvid);
const char* dbcv_name(int32_t cvid);
const char* dbcv_version(int32_t cvid);
int32_t dbcv_is_asm(int32_t cvid);
int32_t dbcv_is_model(int32_t cvid);
// Fields from the cache when cached, else one column read (not cached): 0 for no row, NULL or a
// failure (dbcv_is_product: -1 for no row or NULL).
int32_t dbcv_create_time(int32_t cvid);
int32_t dbcv_modify_time(int32_t cvid);
int32_t dbcv_is_product(int32_t cvid);
int32_t dbcv_model(int32_t cvid);
int32_t dbcv_type(int32_t cvid);
int32_t dbcv_supertype(int32_t cvid);

// ---------------------------------------------------------------------------------------------
// The perm-cache

// The permanent records as groups of seven texts (numbers "id;create;modify;is_asm;is_model;
// is_product;type;model;super_type;release", status, owner, subsystem, cvtype, name, version), ended
// by null, all in mtx; null when memory fails or a record that is not current could not be read
// again (reported). Records that are not current are read again first; one whose row is gone is
// dropped.
char** dbcv_get_perm_cache(MTXID mtx);
// Stores such groups as permanent records (the perm-cache mode is on while it runs). 1, or 0 for a
// malformed numbers text, a group cut short or a text longer than its field (the records stored
// before stay, and the mode stays on).
int dbcv_set_perm_cache(char** strings);
// Prints the cache on the standard error stream.
void dbcv_dump_cache();

namespace testhooks {
// The capacity, the number of permanent records (the region's length) and the ring position.
int dbcv_capacity();
int dbcv_perm_count();
int dbcv_next_index();
// Frees the records: the next use starts with an empty cache of 512.
void dbcv_reset();
}  // namespace testhooks
