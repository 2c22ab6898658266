// Preferences of the process: one store holding the product's defaults, the system preference file
// ("etc\vrk.ini" under the installation home, never written back) and the user's preference file
// (written back by pref_Write), with short operations by section and key.
//
// The store is created on first use with the built-in defaults alone, so an engine that never
// calls pref_Init can still set and read entries; pref_Init adds the caller's entries and reads the
// two files over them (the user file wins over the system file, both over the defaults).
//
// Modes are the persist modes of the store: 0 clear, 1 set, 2 set when the value changed.
#pragma once

#include <cstddef>

#include "platform/prefstore.h"

// Longest user preference file name.
inline constexpr size_t PREF_FILENAME_MAX = 512;

// Sets the user preference file (made absolute) and exports it as VRK_PREF_FILE; without a path
// the file is "vrk.ini" in the user's profile directory (USERPROFILE), else in "C:\". The result of
// setting the variable, or 0 with errno 7 when the name is too long.
int pref_SetFileName(const char* path);
// Fills the process store: the defaults (when the store does not exist yet), the (section, key,
// value) triples ended by a null section, then the system and the user preference files. 1, or 0
// when the store cannot be had.
int pref_Init(const char* section, ...);
// Writes the flagged entries to the path, or to the user preference file for a null or empty path.
int pref_Write(const char* path);

int pref_IsThere(const char* section, const char* key);
// In terminal mode (prod_GetModeTty) "Cli." followed by the key is looked up first.
const char* pref_Get(const char* section, const char* key);
int pref_GetBoolean(const char* section, const char* key);
int pref_GetBooleanDefault(const char* section, const char* key, int def);
int pref_GetInteger(const char* section, const char* key);
int pref_Set(const char* section, const char* key, const char* value, int mode);
int pref_SetBoolean(const char* section, const char* key, int flag, int mode);
int pref_SetInteger(const char* section, const char* key, int number, int mode);
const char* pref_GetOffset(const char* section, int n);
const char* pref_GetOffsetValue(const char* section, int n);
const char* pref_GetOffsetName(const char* section, int n);
int pref_GetType(const char* section, const char* key);
int pref_GetEntries(const char* section);
// A null-ended array of "name=value" texts (empty for a missing section); free with
// pref_FreeEntries. Null when it cannot be allocated.
char** pref_GetPairs(const char* section);
int pref_FreeEntries(char** pairs);
// Makes "Options"/"database" name the database's "db" directory: "/db" is appended (mode 1) unless
// the last path component already is "db". Nothing happens without a "database" entry. 1, or 0
// when the entry cannot be set.
int pref_FixDatabasePath();

namespace testhooks {
// Forgets the process store and the user preference file name.
void pref_reset();
// The process store (created with the defaults on first use; null when that fails) and the user
// preference file name ("" until one is chosen).
PrefStore* pref_store();
const char* pref_file_name();
// The value the defaults give "Engine environment variables"/"VRK_HOME" for an installation home:
// without a leading drive ("X:"), backslashes turned into slashes. Null when it does not fit.
const char* pref_engine_home(const char* home);
}  // namespace testhooks
