// The NT helper library: file, directory-tree and registry-key security, user and domain queries.
//
// The engine reaches these operations by name through its library loader (platform/winsvc.h);
// hostsec_find() is the library's export table. Here security is POSIX ownership and modes:
//   - an object is secure when it belongs to the effective user or to the administrators' account
//     (uid 0) and neither group nor others have any right (mode & 077 == 0);
//   - making an object secure leaves only the owner's rights (0700 for a directory, 0600 plus the
//     owner's execute bit for a file); making it unsecure adds read for group and others, and
//     search for a directory or an executable file;
//   - tree walks use lstat and never follow a symbolic link; links are passed over;
//   - accounts are password-database users; "Administrators" (any domain) is uid 0, and a domain
//     part is not checked, since this computer belongs to no domain: the domain-controller queries
//     answer no, and the computer's domain is the system's domain name when one is set;
//   - registry keys (kind 2) are secured by the registry file's own owner and mode, so the key
//     calls succeed for any key handle.
// Paths are Windows paths. Every operation answers non-zero for success and 0 for failure, with
// errno set by the failing system call.
#pragma once

#include <sys/types.h>

// Object kinds of the second argument.
constexpr int HOSTSEC_KIND_FILE = 0;
constexpr int HOSTSEC_KIND_DIR = 1;
constexpr int HOSTSEC_KIND_REGKEY = 2;  // the object is the address of an open key handle

using Sc_IsObjSecure_fn = int (*)(const char* name, int kind, int flag, int isdir);
using Sc_MakeObjSecure_fn = int (*)(const void* object, int kind, int flag, int isdir);
using Sc_MakeDirTreeSecure_fn = int (*)(const char* dir, int flag);
using Sc_MakeObjUnsecure_fn = int (*)(const char* name, int kind);
using Sc_SetObjOwner_fn = int (*)(const void* object, int kind, const char* domain, const char* user);
using Sc_SetDirTreeOwner_fn = int (*)(const char* dir, const char* domain, const char* user);
using Sc_AddAccess_fn = int (*)(const void* object, int kind, const char* domain, const char* user,
                                int access, int iskey);
using Sc_AddAccessDir_fn = int (*)(const char* dir, const char* domain, const char* user, int access);
using OS_CheckUser_fn = int (*)(const char* domain, const char* user);
using OS_IsPrimaryDomainController_fn = int (*)(const char* computer);
using OS_IsBackupDomainController_fn = int (*)(const char* computer);
using OS_IsSystemAccount_fn = int (*)(const char* domain, const char* user);
using OS_GetPrimaryDCName_fn = int (*)(const char* domain, char* buffer, int size);
using OS_GetDCName_fn = int (*)(const char* domain, char* buffer, int size);
using OS_GetComputerDomain_fn = int (*)(char* buffer, int size);

// Any exported entry, as the loader hands it out; cast to the operation's own type to call it.
using hostsec_entry = void (*)();

// The library's export table: the entry of the named operation, or null when the library does not
// have it. The library exports the Sc_ operations, OS_CheckUser, OS_IsPrimaryDomainController,
// OS_GetPrimaryDCName and OS_GetComputerDomain.
hostsec_entry hostsec_find(const char* name);

// The user id of an account (domain may be null or empty): 1 and the id, or 0 with errno ENOENT
// when there is no such user. Shared with the database file-ownership checks.
int hostsec_account_uid(const char* domain, const char* user, uid_t* uid);

// The exported operations themselves.
int hostsec_IsObjSecure(const char* name, int kind, int flag, int isdir);
int hostsec_MakeObjSecure(const void* object, int kind, int flag, int isdir);
int hostsec_MakeDirTreeSecure(const char* dir, int flag);
int hostsec_MakeObjUnsecure(const char* name, int kind);
int hostsec_SetObjOwner(const void* object, int kind, const char* domain, const char* user);
int hostsec_SetDirTreeOwner(const char* dir, const char* domain, const char* user);
// What extra access these grant is not known; they succeed and say so on the debug stream
// (standard error while VRK_DEBUG is non-empty).
int hostsec_AddAccess(const void* object, int kind, const char* domain, const char* user, int access,
                      int iskey);
int hostsec_AddAccessDir(const char* dir, const char* domain, const char* user, int access);
int hostsec_CheckUser(const char* domain, const char* user);
int hostsec_IsPrimaryDomainController(const char* computer);
int hostsec_GetPrimaryDCName(const char* domain, char* buffer, int size);
int hostsec_GetComputerDomain(char* buffer, int size);
