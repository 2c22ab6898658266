// Path file-system operations: existence, type, times, owner, access and the hidden mark; creating
// a directory with its parents; deleting files and trees; the current directories of all drives
// on a stack or under a handle; unique and temporary names.
//
// Paths are taken in any form of platform/path.h and normalised first unless said otherwise; path
// results are buffers of the operation (overwritten by its next call) and follow the case mode.
//
// Symbolic links: Path_GetTypeL reports a link as 3, and deleting never follows one: a link is
// removed itself, its target stays. Roots ("C:\", "\", "\\srv\share") and the null device are never
// deleted (0 with errno 22). Times are 32-bit seconds since 1970 and end in January 2038.
#pragma once

#include "platform/filesys.h"

// The status of the normalised path (stat, then lstat), in a record of the module; null for the
// empty path or when there is none.
const f64_stat_t* path_stat(const char* path);

int Path_IsThere(const char* path);  // leading spaces skipped
int Path_GetType(const char* path);  // 1 file, 2 directory, else 0 with errno 2
int Path_GetTypeL(const char* path); // the same without following a link: 3 for a link
int Path_IsFile(const char* path);
int Path_IsDir(const char* path);
int Path_IsLink(const char* path);
int Path_IsReadable(const char* path);
int Path_IsWritable(const char* path);
int Path_IsExecutable(const char* path);
int Path_GetTimeAccess(const char* path);  // -1 without status
int Path_GetTimeModify(const char* path);
int Path_GetTimeCreate(const char* path);
const char* Path_GetOwner(const char* path);  // "" without status or user
int Path_IsHidden(const char* path);
char* Path_GetAlternate(const char* path);
char* Path_GetTemp();

int Path_SetTime(const char* path, int access_time, int modify_time);
int Path_SetTimeAccess(const char* path, int time);
int Path_SetTimeModify(const char* path, int time);
int Path_MakeHidden(const char* path);
int Path_MakeUnhidden(const char* path);
int Path_MakeWritable(const char* path);
// Creates the directory and every missing parent with exactly `mode` (the creation mask is cleared
// meanwhile): 1, also when everything exists; 0 with the failing mkdir's errno.
int Path_Create(const char* path, int mode);
// Deletes a file, or a directory with everything in it; force first makes read-only entries
// writable (a directory before its contents, since its entries cannot go while it is read-only).
// 1, or 0 with the first failure's errno.
int Path_Delete(const char* path, int force);
int Path_Destroy(const char* path);
// A name that does not exist yet from the template's "*" characters; null with errno 17 when every
// candidate exists, the empty text when a missing directory of the template cannot be created.
char* Path_MakeUnique(const char* path_template);
char* Path_GetTempUniquePrefix(const char* prefix);
char* Path_GetTempUnique();
char* Path_GetTempUniqueLongPrefix(const char* prefix);
char* Path_GetTempUniqueLong();

// Current directories of all drives: one "X:\dir\n" line per accessible drive, then the current
// directory.
char* Path_GetCurrentAll();
int Path_SetCurrentAll(const char* state);
int Path_PushCurrent();
int Path_PopCurrent();
int Path_Pop();
// Handles are small integers from 1; -1 is the failure.
int Path_SaveCurrent();
int Path_RestoreCurrent(int handle);
int Path_Free(int handle);

namespace testhooks {
// Empties the stack and the storage, and sets the unique-name counter back to 0.
void pathfs_reset();
}  // namespace testhooks
