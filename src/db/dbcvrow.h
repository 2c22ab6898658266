// Object-version rows: creating, changing one column at a time and deleting compver rows, the
// release table with its name cache, the user-interface info, and the check of a name part.
//
// Every write needs a transaction (asserted) and keeps the object-version cache in step: the
// record is touched before the statement and updated or dropped after it. A failed statement is
// reported once (dbad_sqlerr with the operation's name) and the operation returns 0 (-1 for release
// ids).
#pragma once

#include <cstdint>

// Longest name parts (characters).
inline constexpr int DBCV_SUBSYSTEM_MAX = 48;
inline constexpr int DBCV_CVTYPE_MAX = 16;
inline constexpr int DBCV_NAME_MAX = 155;
inline constexpr int DBCV_VERSION_MAX = 32;
// Longest release name (characters).
inline constexpr int DBCV_RELEASE_MAX = 250;

// A new row: name and version in the engine's case mode, modify_time = create_time; is_product -1
// and a null release name are stored as NULL (read back as -1 and release 0). A release name that no
// release has is inserted. The new id, or 0 (a four-part name that exists fails as a duplicate key).
// The cache is not filled.
int32_t dbcv_create(const char* subsystem, const char* cvtype, const char* name, const char* version,
                    const char* owner, const char* status, int32_t create_time, int32_t is_asm, int32_t is_model,
                    int32_t is_product, int32_t type, int32_t model, const char* release_name);
// 1 when nothing refers to the row; else 0 with the reason pushed (14601-14608), or 0 on a failure.
int dbcv_delete_chk(int32_t cvid);
// Deletes the row (without the check) and drops it from the cache.
int dbcv_delete(int32_t cvid);

// Column writers: 1 or 0.
int dbcv_set_status(int32_t cvid, const char* status);
int dbcv_set_create_time(int32_t cvid, int32_t time);
int dbcv_set_modify_time(int32_t cvid, int32_t time);
int dbcv_set_owner(int32_t cvid, const char* owner);
int dbcv_set_is_asm(int32_t cvid, int32_t is_asm);
int dbcv_set_subsystem(int32_t cvid, const char* subsystem);
int dbcv_set_cvtype(int32_t cvid, const char* cvtype);
int dbcv_set_name(int32_t cvid, const char* name);
int dbcv_set_version(int32_t cvid, const char* version);
int dbcv_set_is_product(int32_t cvid, int32_t is_product);  // -1 stores NULL
int dbcv_set_type(int32_t cvid, int32_t type);
int dbcv_set_supertype(int32_t cvid, int32_t super_type);   // 0 stores NULL
int dbcv_set_release(int32_t cvid, const char* release_name);  // null: release 0

// The user-interface info: set (not cached), and read into a module buffer (null for no row or
// NULL), valid until the next read.
int dbcv_set_ui_info(int32_t cvid, const char* text);
const char* dbcv_ui_info(int32_t cvid);

// The id of a release name: 0 for a null name; -1 when no release has it and insert is 0, or on a
// failure. With insert 1 a missing name is inserted (in a transaction) after every release that no
// object version uses was deleted. Ids are never used twice.
int32_t dbcv_get_release_id_local(const char* name, int insert);
int32_t dbcv_get_release_id(const char* name);

// An entry of the release-name cache: the last 30 releases read, and a fixed empty entry for 0.
struct dbcv_release_entry {
    int32_t id;
    char name[DBCV_RELEASE_MAX + 1];
};
// The entry of a release id (read from the database when not cached), or null.
const dbcv_release_entry* get_latest_release_entry(int32_t release_id);
// The release name of an object version, or null when it has none or does not exist.
const char* dbcv_release_name(int32_t cvid);

// Checks a value for one of the name parts "subsystem", "cvtype", "name" and "version": letters,
// digits and " $!&=^~@#_.+-()|{}<>;,`%", at most the part's length. 1 valid, else 0 with 14512,
// 14511 or 14507 unless quiet (an unknown part is invalid: 14500 unless quiet).
int dbcv_valid_partname(const char* part, const char* value, int quiet);
int dbcv_valid_partname_loud(const char* part, const char* value);
int dbcv_valid_partname_quiet(const char* part, const char* value);

namespace testhooks {
// Forgets the prepared statements, the release-name cache and the ui_info buffer.
void dbcvrow_reset();
// The release-name cache's next entry (0-29).
int dbcvrow_release_cursor();
}  // namespace testhooks
