/*
 * Verifies or establishes who owns a database directory tree. Both entry points first fetch the
 * administrator's record into a local buffer and take the user and domain out of it. The check
 * then turns them into a uid and walks the tree, while the setter passes them on to change the
 * owner and afterwards secures the tree. A step that fails ends the operation with 0.
 */
#include "db/dbfperm.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

#include "db/dbhooks.h"
#include "host/hostpath.h"
#include "host/hostsec.h"
#include "platform/filesys.h"
#include "platform/winsvc.h"

namespace {

constexpr int kRecordSize = 1024;

// Answers 0 so that a caller can print its message and fail in one return statement.
int say(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    return 0;
}

// Every entry below (and at) path belongs to one of the two owners and is not writable by group
// or others; links are neither followed nor judged.
bool tree_secure(const std::string& path, uid_t admin, int depth) {
    struct stat st;
    if (host_lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    if (st.st_uid != admin && st.st_uid != 0) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    // The root has depth 0, so a directory at depth 64 is still read and one at 65 is refused.
    if (depth > 64) return false;  // deeper than any database tree: refuse rather than recurse on
    DIR* d = host_opendir(path.c_str());
    if (!d) return false;
    bool ok = true;
    while (ok) {
        // readdir answers null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e) {
            ok = errno == 0;
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        ok = tree_secure(path + "\\" + name, admin, depth + 1);
    }
    closedir(d);
    return ok;
}

}  // namespace

int dbfperm_check_owner(const char* path) {
    // user and domain will point into this buffer, so it must outlive their use.
    char record[kRecordSize];
    const char* user = nullptr;
    const char* domain = nullptr;
    // A positive answer is the size needed, so a record longer than 1024 bytes fails here as well.
    if (dbhook_fetch_admin(record, kRecordSize) != 0) return say("Cannot get admin user data!!\n");
    if (!dbhook_admin_field(record, kRecordSize, 1, &user)) return say("Cannot get admin user name!!\n");
    if (!dbhook_admin_field(record, kRecordSize, 0, &domain)) return say("Cannot get admin user domain name!!\n");
    uid_t admin;
    if (!hostsec_account_uid(domain, user, &admin)) return say("Cannot get SID for admin user!!\n");
    struct stat st;
    if (!path || host_stat(path, &st) != 0) {
        std::fprintf(stderr, "GetFileSecurity failed for file [%s] with error #%x.\n", path ? path : "",
                     static_cast<unsigned>(errno));
        std::fflush(stderr);
        return 0;
    }
    int answer = (st.st_uid == admin || st.st_uid == 0) && tree_secure(path, admin, 0) ? 1 : 0;
    std::fflush(stderr);
    return answer;
}

int dbfperm_set_vrk_owner(const char* path) {
    char record[kRecordSize];
    const char* user = nullptr;
    const char* domain = nullptr;
    if (dbhook_fetch_admin(record, kRecordSize) != 0 || !dbhook_admin_field(record, kRecordSize, 1, &user))
        return say("Cannot get vrk user name!!\n");
    if (!dbhook_admin_field(record, kRecordSize, 0, &domain)) return say("Cannot get vrk user domain name!!\n");
    if (!path || !Sc_SetDirTreeOwner(path, domain, user)) {
        std::fprintf(stderr, "Cannot make vrk user as the owner of %s!!\n", path ? path : "");
        std::fflush(stderr);
        return 0;
    }
    // Reached only after the owner change succeeded; its answer is passed on as it is.
    int answer = FileSys_MakeDirTreeSecure(path, 1);
    std::fflush(stderr);
    return answer;
}
