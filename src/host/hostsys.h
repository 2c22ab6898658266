// The engine's system identity and user database.
//
// The engine runs with a Windows identity so that its Windows code paths stay consistent with its
// Windows path syntax: the system name is "WindowsNT" (VRK_HOST_SYSNAME overrides it), the version
// is the kernel's "major.minor", the platform id of the version query is 2, the computer name is
// the host name up to its first ".", upper case, at most 15 characters, and every path text taken
// from the system (home directories, the executable, the temporary directory) is in Windows form.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

// ---------------------------------------------------------------------------------------------
// System name record

struct host_utsname {
    std::string sysname;   // "WindowsNT", or VRK_HOST_SYSNAME when that is set and non-empty
    std::string nodename;  // the host name
    std::string release;   // the kernel release as the kernel reports it ("6.1.0-18-amd64")
    std::string version;   // "major.minor" of the kernel release ("6.1")
    std::string machine;   // the hardware name ("x86_64")
};

// Fills the record: 0, or -1 with errno.
int host_uname(host_utsname& out);

// The version query: platform id 2 (the NT family), the kernel's major, minor and patch numbers.
struct host_version_info {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t platform_id;
};
int host_get_version_info(host_version_info& out);

// The computer name: the host name up to its first ".", upper case, at most 15 characters.
// 0, or -1 with errno.
int host_get_computer_name(std::string& out);

// The running program's path in Windows form (from /proc/self/exe): 0, or -1 with errno.
int host_module_file_name(std::string& out);

// The temporary directory in Windows form with a trailing "\": the first of TMP, TEMP, TMPDIR that
// is set, else a per-user "C:\tmp\vrk-<uid>\" created with mode 0700. 0, or -1 with errno.
int host_get_temp_path(std::string& out);

// The Windows error code that stands for a system errno, for messages that print the system's error
// code: ENOENT 2, ENOTDIR 3, EMFILE and ENFILE 4, EACCES, EPERM and EISDIR 5, EBADF 6, ENOMEM 8,
// EXDEV 17, EROFS 19, EINVAL 87, EPIPE 109, ENOSPC and EDQUOT 112, ENOTEMPTY 145, EEXIST 183,
// ENOEXEC 193, ENAMETOOLONG 206; others 31 (a device not functioning).
uint32_t host_win32_error(int err);

// ---------------------------------------------------------------------------------------------
// User database

// The parts of a password record the engine uses.
struct host_passwd {
    std::string name;  // login name
    std::string dir;   // home directory, POSIX form
    uid_t uid = 0;
};

// Looks a user up by name (non-null) or by user id (name null): 1 and the record, 0 when there is
// no such user. The default reads the system's password database; tests replace it.
using host_passwd_lookup_fn = int (*)(const char* name, uid_t uid, host_passwd& out);

int host_passwd_by_name(const char* name, host_passwd& out);
int host_passwd_by_uid(uid_t uid, host_passwd& out);

// The current user's login name: 1 and the name, or 0 (out empty) when the record is missing.
int host_user_name(std::string& out);

// The home directory of a user in Windows form; a null or empty name means the current user, for
// whom $HOME stands in when the password record is missing. 0, or -1 with errno ENOENT (no such
// user or no directory) or the translation's error.
int host_home_dir(const char* user, std::string& out);

// The name of a group: 1 and the name, or 0 (out empty) when the group database has none.
int host_group_name(gid_t gid, std::string& out);

// The whole password record of a user id, as the system's database has it (home directory in POSIX
// form): 1, or 0 when there is no such user.
struct host_pwent {
    std::string name;
    std::string passwd;  // the password field ("x" for a shadowed one)
    uid_t uid = 0;
    gid_t gid = 0;
    std::string gecos;   // comment
    std::string dir;
    std::string shell;
};
int host_pwent_by_uid(uid_t uid, host_pwent& out);

// The remote-user check of the rhosts files (ruserok): 0 when the remote user on the host may act as
// the local user, else -1.
int host_ruserok(const char* host, int superuser, const char* remote_user, const char* local_user);

// The machine's host identifier (the system's 32-bit host id).
uint32_t host_host_id();

namespace testhooks {
// Replaces the password-database lookup; null restores the system's.
void hostsys_set_passwd_lookup(host_passwd_lookup_fn fn);
// Replaces the system name record host_uname() reports; null restores the real one.
void hostsys_set_uname(const host_utsname* record);
// Makes the per-user temporary directory below another POSIX directory than "/tmp" (null: "/tmp").
void hostsys_set_temp_base(const char* posix_dir);
// Restores every replaced seam.
void hostsys_reset();
}  // namespace testhooks
