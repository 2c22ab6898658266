// Members of a parent in a project with their bind data and chosen fields, for project browsers:
// one joined query over compver and bind gives every child bound under the parent with its site and
// the fields asked for as strings; the parent's sites that hold no child are put in front of the
// sites.
//
// Field names and the strings they give:
//   "status"       the status name of the state number (the object model's name for it)
//   "create_time", "modify_time"   "%d"
//   "owner", "subsystem", "cvtype", "name", "version"   the text
//   "is_asm"       "1" when is_asm is 1, else "0"
//   "release"      the release name, "<void>" when there is none
//   "is_product"   "0" when NULL or 0, else "1"
//   "created_in_is_local_dbid", "modifiable_in_is_local_dbid"
//                  "-1" when the row's key of that attribute is NULL (or the attribute has no key
//                  column), "1" when it is the key of the local database id, else "0"
#pragma once

#include <cstdint>

#include "runtime/mtx.h"

// Longest list of field names a query takes.
inline constexpr int DBCV_BBA_FIELDS_MAX = 32;

// Takes the keys of ("created_in", dbid) and ("modifiable_in", dbid) as the local ones (0 until
// set); the modifiable_in key.
int32_t dbcv_set_local_dbid(const char* dbid);
// Runs the query for parent (0: the project itself) with the null-ended field names; the results
// live in mtx. 0 for an unknown field name (no message, the previous results stay), a list longer
// than DBCV_BBA_FIELDS_MAX (reported), or a failure (reported); else 1.
int dbcv_bsites_bindings_attrs(int32_t project, int32_t parent, const char* const* field_names, MTXID mtx);
// The results of the last successful query: the children (0-terminated), the sites (the empty ones,
// then each child's, -1 for NULL; 0-terminated), and the fields (one string per name per child,
// null-ended). Null before the first.
int32_t* dbcv_bba_getcvs();
int32_t* dbcv_bba_getbsites();
char** dbcv_bba_getattrs();

namespace testhooks {
// Forgets the results, the local keys and the statements.
void dbcv_bba_reset();
// The text the joined statement was last built with.
const char* dbcv_bba_text();
}  // namespace testhooks
