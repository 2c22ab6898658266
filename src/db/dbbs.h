// Binding sites: the named slots an object version offers for binding children, one bsite row
// each.
//
// The sites of one owner form an ordered list kept in the rows themselves: each row's has_next_bs
// names the next site of its owner, and the last row holds a negative end marker (a fresh
// pseudo-random negative number each time a site becomes the last; every test for the end is a
// test for a negative value, and a NULL reads as the end). The rows read are kept in a small ring
// cache of bs_info records.
//
// Writers need an open transaction ("dbt_intransac()"); operations that take a memory context
// assert a valid one. A failed statement is reported once through dbad_sqlerr with the operation's
// name; the operation then returns its failure value (0, null or the empty list).
#pragma once

#include <cstdint>

#include "runtime/mtx.h"

inline constexpr int DBBS_TAG_SIZE = 33;    // terminator included
inline constexpr int DBBS_INFO_SIZE = 257;  // terminator included
inline constexpr int DBBS_TAG_MAX = 32;     // characters the tag column holds
inline constexpr int DBBS_INFO_MAX = 255;   // characters the info column holds
inline constexpr int DBBS_CACHE_SIZE = 256;

// One cached bsite row.
struct bs_info {
    int32_t in_use;  // 1 while the record holds a row
    int32_t id;
    char tag[DBBS_TAG_SIZE];
    char info[DBBS_INFO_SIZE];  // the descriptor
    char* ui_info;              // in a buffer of the record's own (in dbbs_mtx)
    int32_t ui_info_size;
    int32_t owner;  // is_bsite_of
    int32_t type;   // has_bstype
    int32_t next;   // has_next_bs; negative: the end of the list
};

// A site as dbbs_bsites lists it.
struct bs_summary {
    int32_t id;  // 0 ends an array
    int32_t type;
    char info[DBBS_INFO_SIZE];
};

// ---------------------------------------------------------------------------------------------
// The cache

MTXID dbbs_mtx();
// A fresh end marker: -32767 to -1.
int32_t dbbs_end_marker();
// Stores a row in the record under the ring cursor (or in the record holding the id already) and
// returns it; null when the ui_info buffer cannot be had (the record is then free).
bs_info* dbbs_cache_add(int32_t id, const char* tag, const char* info, const char* ui_info, int32_t owner,
                        int32_t type, int32_t next);
// The cached record of a site; when there is none, null, or with load set the row read (null when
// it does not exist or the read failed).
bs_info* dbbs_cache_find(int32_t id, int load);
// Copies a text into the record's ui_info buffer (48 bytes at first, length + 1 when it does not
// fit); 0 when memory fails.
int dbbs_cache_set_ui_info(bs_info* rec, const char* text);
// A cached site takes a written value: field 0 the tag, 1 the info, 2 the ui_info. A text that does
// not fit its field drops the record.
void dbbs_cache_set_field(int field, int32_t id, const char* text);
// Drops the records of a site; id 0 drops every record.
void dbbs_uncache(int32_t id);

// ---------------------------------------------------------------------------------------------
// Reading sites

// Reads a row into the cache ("bsinfo_qid"); null when there is none or the read failed.
bs_info* dbbs_fetch_bsinfo(int32_t id);
// Reports the failure under the name (when one is given) and closes the reading cursor.
void dbbs_close_bsinfo(const char* name);
// The ids of an owner's sites, 0-terminated in mtx: in list order when ordered is set, else in
// the database's order. The empty list after a failure.
int32_t* dbbs_fetch_cv_bsites(int32_t owner, MTXID mtx, int ordered);
// Puts n ids with their next pointers into list order in out (which may be ids itself): from the
// first site no other one points at, along the pointers. Sites that do not form one list (two
// heads, a cycle) still come out once each: each chain in turn, a cycle from its first entry.
void dbbs_order_sites(int n, const int32_t* ids, const int32_t* nexts, int32_t* out);
// id, type and info of an owner's sites, in mtx, ended by id 0; null after a failure.
bs_summary* dbbs_bsites(MTXID mtx, int32_t owner);
int32_t dbbs_owner(int32_t id);
int32_t dbbs_type(int32_t id);
// The next site, or the negative end marker; 0 for no row.
int32_t dbbs_next(int32_t id);
// The site pointing at this one; id 0: the one site of the whole table that ends a list (more than
// one is an error: reported, 0).
int32_t dbbs_prev(int32_t id);
// The owner's last site, 0 for none.
int32_t dbbs_last(int32_t owner);
// Texts in module buffers valid until the operation runs again; "" for none.
const char* dbbs_tag(int32_t id);
const char* dbbs_descriptor(int32_t id);
const char* dbbs_ui_info(int32_t id);

// ---------------------------------------------------------------------------------------------
// Writing sites (in a transaction)

// A new site of owner, linked before the site `before` (0: appended). The new id or 0. A tag of
// more than 32 characters is refused (message 14511, nothing written).
int32_t dbbs_create(int32_t owner, int32_t type, const char* tag, int32_t before);
// A new site with its descriptor: with link 0 and next a site id its next pointer is written as
// given (a list copied in its order), else it is linked before next. The new id or 0.
int32_t dbbs_qcreate(int32_t owner, int32_t type, const char* tag, int32_t next, const char* info, int link);
// Unlinks and deletes a site (its bind rows stay) and empties the cache. 1 or 0.
int dbbs_delete(int32_t id);
// Links a site into its owner's list before `before` (0, negative or the site itself: at the end);
// 14802 when the site to append does not exist. 1 or 0.
int dbbs_insert(int32_t id, int32_t before, int32_t owner);
// Takes a site out of its list: it then ends a list of its own. 1 or 0.
int dbbs_remove(int32_t id);
// Moves a site before another one of its owner (0: to the end) and empties the cache. 1 or 0.
int dbbs_reorder(int32_t id, int32_t before);
int dbbs_set_tag(int32_t id, const char* tag);
int dbbs_set_ui_info(int32_t id, const char* text);
// Writes the descriptor "first/second/third": the third field is converted by the engine's case
// mode and fields after it are dropped; the caller's text is rewritten so. 0, nothing written,
// when the second "/" is missing or the result is longer than the column (14511).
int dbbs_set_descriptor(int32_t id, char* descriptor);

// ---------------------------------------------------------------------------------------------
// Pattern query

// Sites whose descriptor matches a pattern of at most 221 characters, 0-terminated in mtx. A row
// with a NULL info, owner, type or next ends the query with message 14801: the ids read so far,
// that row's included.
int32_t* dbbs_query_bsites(MTXID mtx, const char* pattern);
// The pattern part1/part2/part3, an empty part written "*".
int32_t* dbbs_identify_patn(const char* part1, const char* part2, const char* part3, MTXID mtx);
// Sites whose descriptor names the object-version type: "*/cvtype/*"; the list is valid until the
// next call.
int32_t* dbbs_bsites_by_cvtype(const char* cvtype);

namespace testhooks {
// The ring cursor.
int dbbs_cache_next();
// Forgets the cache, the module contexts and the statement flags.
void dbbs_reset();
}  // namespace testhooks
