// Name lists for user interfaces: the values that exist for a name part (project names,
// subsystems, versions), the highest numbered instance of an object, and a browse list of object
// versions with one attribute's text.
//
// Filters are texts; null or "" means absent. Name filters are taken in the engine's case mode.
// Each operation keeps its result in a memory context of its own, made anew at its next call, so a
// result is valid until the next call of the same operation; when no context can be made the
// answer is one shared empty list.
#pragma once

#include <cstdint>

// Distinct names of the projects, with an owner and a status when given.
char** dbcv_get_uniq_projnames(const char* owner, const char* status);
// Distinct subsystems of the object versions with that cvtype and name.
char** dbcv_get_uniq_subsystems(const char* cvtype, const char* name);
// Distinct versions matching each filter given.
char** dbcv_get_uniq_versions(const char* subsystem, const char* cvtype, const char* name, const char* owner,
                              const char* status);
// The highest number among the subsystems of the object (after the prefix, when a subsystem starts
// with it), counting only texts that are digits to their end and fit 32 bits: 0 when there is none,
// -1 when no memory context can be made.
int32_t dbcv_get_max_instance(const char* cvtype, const char* name, const char* prefix);
// For each object version of the subquery's ids that has the attribute: its id as "%d", its name
// without the first strlen(cvtype) characters ("" when it is not longer), and the attribute's text.
char** dbcv_pts_browse_query(const char* subquery, const char* cvtype, const char* atname);

namespace testhooks {
// Forgets the module's contexts and the remembered browse statement.
void dbcv_names_reset();
// The text of the last name-list statement built.
const char* dbcv_names_last_text();
}  // namespace testhooks
