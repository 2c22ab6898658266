// The repository schema's indexes: their table, and the operations that create, drop, check and
// repair them, one at a time, by table or all ("indexm"). They run over the utility connection
// (dbu.h); progress lines are printed only while dbu_verbose() is set.
#pragma once

#include <cstdint>

// Ids 1 to MAX_NUM_INDEXES - 1 are in use. The forty first are the original schema's; the indexes
// from DBIDX_FIRST_ADDED on were added later, and are made on a repository that lacks them when it
// is opened (dbidx_create_added).
inline constexpr int MAX_NUM_INDEXES = 44;
inline constexpr int DBIDX_FIRST_ADDED = 41;

struct dbidx_desc {
    const char* name;
    const char* table;
    const char* columns;
    int unique;
    int id;
};

// "create [unique] index <name> on <table> (<columns>)": 1 or 0 (ids outside the table are refused).
int dbidx_create(int id);
int dbidx_drop(int id);
// The index's entries in the catalogue into *count: 1 when it exists once or not at all (a warning),
// 0 when it is there more than once (corrupt) or the count failed.
int dbidx_check(int id, int32_t* count);

// The index of a name: its id, 0 for the empty name, -1 for an unknown one; the name of an id.
int dbidx_id_from_name(const char* name);
const char* dbidx_name(int id);
const dbidx_desc* dbidx_identify(int id);
// 0-terminated id lists and null-terminated name lists (kept by the module, overwritten by the next
// call of the same kind): the indexes of a table, or of all tables.
const int* dbidx_ids_of_table(const char* table);
const int* dbidx_all_ids();
const char* const* dbidx_names_of_table(const char* table);
const char* const* dbidx_all_names();

// Group operations: each runs on every index of its group even after a failure and answers 1
// only when all succeeded. An empty name or table means all. `primary` chooses the primary-id
// indexes (attrib_id, bsite_id, cv_id) or all the others.
int indexm_create_index(const char* name);
int indexm_create_table(const char* table, int primary);
int indexm_create_all(int primary);
int indexm_drop_index(const char* name);
int indexm_drop_table(const char* table);
int indexm_drop_all();
// Checks add the indexes found missing and those found corrupt to the counters.
int indexm_check_index(const char* name, int* missing, int* corrupt);
int indexm_check_table(const char* table, int* missing, int* corrupt);
int indexm_check_all(int* missing, int* corrupt);
// Drop (whatever its result), then create.
int indexm_repair_index(const char* name);
int indexm_repair_table(const char* table);
int indexm_repair_all();

// Makes each index from DBIDX_FIRST_ADDED on that the open repository lacks (one made before the
// index was added), on the session's connection, outside any transaction. A repository works
// without them, only slower: an index that cannot be made (the database refuses, another engine
// made it meanwhile) is named on the standard error stream and the others are still tried.
// Answers the number of indexes made.
int dbidx_create_added();

