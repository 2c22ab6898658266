// The repository schema's tables: their descriptors and the operations that create, drop, rename,
// copy and re-serial them (the indexes are in dbidx.h). They run over the utility connection
// (dbu.h); progress lines are printed only while dbu_verbose() is set.
//
// The statements are the vendor's; the SQL client layer writes them in the backend's dialect.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Tables

inline constexpr int DBTBL_ATTRIB = 1;
inline constexpr int DBTBL_BIND = 2;
inline constexpr int DBTBL_BSITE = 3;
inline constexpr int DBTBL_COMPVER = 4;
inline constexpr int DBTBL_CONTROL = 5;
inline constexpr int DBTBL_RELATE = 6;
inline constexpr int DBTBL_RELEASE = 7;
inline constexpr int DBTBL_ACCKEYS = 8;
inline constexpr int DBTBL_COUNT = 8;

struct dbtbl_column {
    const char* name;  // null ends the list
    const char* type;
};

struct dbtbl_desc {
    const char* name;
    int id;
    dbtbl_column columns[32];
    const char* serial;   // the serial column, or null
    const char* storage;  // the storage clause
};

// The descriptor of a table id (1-8; another id is an assertion failure) and its name.
const dbtbl_desc* dbtbl_identify_from_id(int id);
const char* dbtbl_name(int id);
// The id of a table name: 0 for the empty name, -1 for a name that is no table.
int dbtbl_id_from_name(const char* name);
// The eight names in id order, ended by null.
const char* const* dbtbl_names();

// "create table <name> (<column> <type>, ...) <storage>;" through dbu_exec: 1 or 0.
int dbtbl_create(int id, const char* name);
int dbtbl_create(int id);
int dbtbl_drop(const char* name);
int dbtbl_drop(int id);
int dbtbl_rename(const char* from, const char* to);

// One column of a copy: the target column filled from the source column.
struct dbtbl_colmap {
    const char* target;  // null ends the map
    const char* source;
};
// Copies every row of one table into another, a thousand rows per utility transaction; a map
// chooses the columns (null: all). 1 or 0. An empty source is copied successfully.
int dbtbl_copy(const char* from, const char* to, const dbtbl_colmap* map);
int dbtbl_copy(const char* from, const char* to);

// max(rowid), min(rowid), count(*) of a table; -1 on failure (or, for the rowids, no rows).
int32_t dbtbl_max_rowid(const char* table);
int32_t dbtbl_min_rowid(const char* table);
int32_t dbtbl_count(const char* table);

// Makes the next serial id of the table start (a table without a serial column, or start -1,
// changes nothing). 1 or 0.
int dbtbl_set_serial(int id, int32_t start);

// Creates every table with its serial start and every index: a new repository's schema. 1 or 0.
int dbtbl_create_schema();
