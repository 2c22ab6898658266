// Windows services: the NT helper library, the registry, volume queries and Windows error texts.
//
// The NT helper library "vrknt.dll" is loaded once, only on Windows NT, and reached by function
// name; each of its operations has a forwarding function of the same name here that looks its
// entry up on first use. A missing entry prints "Cannot locate function <name>()!!!" (type 3) and
// answers 0; otherwise the arguments and the answer pass through unchanged (non-zero success).
//
// Registry operations take a machine (null for this computer) and a predefined root such as
// HKEY_LOCAL_MACHINE; they answer 1 for success and 0 for failure (Registry_OpenKey answers the
// error code) and say why in a debug message. Every handle they open is closed before they return.
#pragma once

#include <cstdint>

#include "host/hostreg.h"
#include "host/hostsec.h"

// ---------------------------------------------------------------------------------------------
// The helper library

using LoadDll_proc = void (*)();

// Loads the library once: from "<directory>\vrknt.dll" when a directory is given, else by name.
// 1 when it is loaded; 0 with errno 2 when it is not, and then no later call tries again.
int LoadDll_load(const char* directory);
// The entry of a named operation; null with errno 22 for a null name or a missing entry, null with
// errno 2 when the library cannot be loaded.
LoadDll_proc LoadDll_get_function(const char* name);

int Sc_IsObjSecure(const char* name, int kind, int flag, int isdir);
int Sc_MakeObjSecure(const void* object, int kind, int flag, int isdir);
int Sc_MakeDirTreeSecure(const char* dir, int flag);
int Sc_MakeObjUnsecure(const char* name, int kind);
int Sc_SetObjOwner(const void* object, int kind, const char* domain, const char* user);
int Sc_SetDirTreeOwner(const char* dir, const char* domain, const char* user);
int Sc_AddAccess(const void* object, int kind, const char* domain, const char* user, int access, int iskey);
int Sc_AddAccessDir(const char* dir, const char* domain, const char* user, int access);
int OS_CheckUser(const char* domain, const char* user);
int OS_IsPrimaryDomainController(const char* computer);
int OS_IsBackupDomainController(const char* computer);
int OS_IsSystemAccount(const char* domain, const char* user);
int OS_GetPrimaryDCName(const char* domain, char* buffer, int size);
int OS_GetDCName(const char* domain, char* buffer, int size);
int OS_GetComputerDomain(char* buffer, int size);

// ---------------------------------------------------------------------------------------------
// Registry

// Reads a value into the buffer. A text value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) always comes
// back terminated within `size`: an empty one as "", and one that has no room for its terminator
// is refused.
int Registry_GetValue(const char* machine, HKEY root, const char* key, const char* name, void* buffer,
                      uint32_t size);
// Writes `size` bytes of `data` as a value of the given type.
int Registry_SetValue(const char* machine, HKEY root, const char* key, const char* name, uint32_t type,
                      const void* data, uint32_t size);
// Writes a text value (its terminator included).
int Registry_SetValue(const char* machine, HKEY root, const char* key, const char* name, uint32_t type,
                      const char* text);
// Creates or opens a key with the class "Application Global Data"; disposition may be null.
int Registry_CreateKey(const char* machine, HKEY root, const char* key, uint32_t access,
                       const void* security_attributes, uint32_t* disposition);
int Registry_CreateKeyDefault(const char* machine, HKEY root, const char* key, uint32_t access,
                              uint32_t* disposition);
int Registry_DeleteKey(const char* machine, HKEY root, const char* key);
int Registry_KeyExists(const char* machine, HKEY root, const char* key, uint32_t access);
// 1 when the key opens (access plus KEY_QUERY_VALUE) and the value exists.
int Registry_QueryValue(const char* machine, HKEY root, const char* key, uint32_t access, const char* name);
int Registry_QueryValue(const char* machine, HKEY root, const char* key, const char* name);
// Opens a key; the caller closes it with hostreg_close_key(). The error code, 0 for success.
int32_t Registry_OpenKey(const char* machine, HKEY root, const char* key, uint32_t access, HKEY* out);
int Registry_MakeSecure(const char* machine, HKEY root, const char* key, int flag);
int Registry_SetOwner(const char* machine, HKEY root, const char* key, const char* domain, const char* user);
int Registry_AddAccess(const char* machine, HKEY root, const char* key, const char* domain, const char* user,
                       int access);

// ---------------------------------------------------------------------------------------------
// Volumes and errors

// The root of a path, in a buffer of the module: "\\server\share\" for a UNC path, else the first
// two characters and "\". The empty text with errno 7 when the root would not fit 512 characters.
const char* winutil_root(const char* path);
// 1 when the path's volume is "NTFS" (a volume whose files can be secured).
int winutil_is_ntfs(const char* path);
// Free space of the path's volume in whole megabytes: 1 and the amount, or 0.
int winutil_disk_free(const char* path, float* megabytes);
int winutil_disk_free_old(const char* path, float* megabytes);
// 1 when the path's drive is a fixed disk, else 0.
int winutil_drive_type(const char* path);
// Prints "<label>: <text of the code>\n" (type 0) and answers 0; for a code without a text prints
// "<label>: An unknown error occured with error code: <code>\n" and answers 1.
int winerr_print(const char* label, uint32_t code);

namespace testhooks {
// Replaces the helper library's export table (null restores the built-in one); lets tests record
// the calls the forwarders make.
using winsvc_library_fn = LoadDll_proc (*)(const char* name);
void winsvc_set_library(winsvc_library_fn fn);
// Makes the next load fail as on a system without the library.
void winsvc_fail_load(bool fail);
// Makes the system library lack the extended free-space query.
void winsvc_hide_disk_free_ex(bool hide);
// Forgets the loaded library, the resolved entries and every replaced seam.
void winsvc_reset();
}  // namespace testhooks
