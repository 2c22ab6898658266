// The NT helper library over POSIX owners, modes and the password database (see hostsec.h).

#include "host/hostsec.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <strings.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/hostpath.h"
#include "host/hostsys.h"

namespace {

// Carries out the security operations with POSIX owners and mode bits. A path is first resolved to
// its POSIX form, then a single object is changed with chmod or lchown, while a tree goes through
// walk_tree with a callback doing the same work on its entries. Ownership changes turn the account
// into a uid before any path is touched. A tree operation that fails part way does not undo the
// entries it has already changed. hostsec_find hands the operations out by name with their types
// erased.
void debug_note(const char* what, const char* object) {
    const char* dbg = getenv("VRK_DEBUG");
    if (!dbg || !*dbg) return;
    fprintf(stderr, "%s(%s): access grant accepted, nothing changed\n", what, object ? object : "(key)");
    fflush(stderr);
}

// Takes the full st_mode, since S_ISDIR needs the type bits. The result is built from the owner's
// bits alone, so set-id and sticky bits go too: a file with 0755 becomes 0700, and one with 0444
// becomes 0600, gaining owner write.
mode_t secure_mode(mode_t mode) {
    mode_t owner = mode & 0700;
    return S_ISDIR(mode) ? 0700 : (owner | 0600);
}

// The 07777 mask drops the type bits but keeps set-id and sticky bits. One execute bit anywhere is
// enough to give it to group and others: a file with 0600 becomes 0644, one with 0700 becomes
// 0755.
mode_t unsecure_mode(mode_t mode) {
    mode_t m = (mode & 07777) | 0044;
    if (S_ISDIR(mode) || (mode & 0111)) m |= 0011;
    return m;
}

// Walks a tree below a POSIX path without following links: `fn` sees every entry (the root first,
// a directory before its contents) and decides what to do with it; links are never entered. The
// first failure ends the walk.
bool walk_tree(const std::string& path, const std::function<bool(const std::string&, const struct stat&)>& fn) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    // The callback runs before the directory is opened. When a tree is being secured, this gives
    // the owner read and search on a directory that lacked them, so the open below can succeed.
    if (!fn(path, st)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    // O_NOFOLLOW makes the open fail if a link has taken the directory's place since the lstat.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        // fdopendir owns the descriptor only once it succeeds, so it is closed by hand here and by
        // closedir later.
        close(fd);
        return false;
    }
    bool ok = true;
    while (ok) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because the callback or a deeper walk may have left a value
        // in it.
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e) {
            ok = errno == 0;
            break;
        }
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string child = path == "/" ? "/" + std::string(e->d_name) : path + "/" + e->d_name;
        // Each level keeps its directory open during the recursion, so a deep tree uses one
        // descriptor per level.
        ok = walk_tree(child, fn);
    }
    // closedir may overwrite errno, and the caller needs the value from the step that failed.
    int saved = errno;
    closedir(d);
    errno = saved;
    return ok;
}

// The POSIX path of an object; `change` for one whose owner or mode is about to change.
bool resolve_path(const char* path, std::string& posix, bool change = false) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    return host_resolve(path, change ? HOST_PATH_CHANGE : HOST_PATH_LOOKUP, posix) == 0;
}

}  // namespace

int hostsec_account_uid(const char* domain, const char* user, uid_t* uid) {
    (void)domain;
    if (!user || !*user || !uid) {
        errno = ENOENT;
        return 0;
    }
    // "domain\user" in one text.
    const char* bs = strrchr(user, '\\');
    // The prefix is cut before the comparison below, so "CORP\Administrators" also gives uid 0,
    // without a password lookup.
    if (bs) user = bs + 1;
    if (strcasecmp(user, "Administrators") == 0) {
        *uid = 0;
        return 1;
    }
    host_passwd pw;
    if (!host_passwd_by_name(user, pw)) {
        errno = ENOENT;
        return 0;
    }
    *uid = pw.uid;
    return 1;
}

int hostsec_IsObjSecure(const char* name, int kind, int flag, int isdir) {
    (void)kind;
    (void)flag;
    (void)isdir;
    std::string posix;
    struct stat st;
    // stat follows a link, so the target's owner and mode are judged. A mode of 0640 leaves 040
    // under the 077 mask and is not secure; 0700 leaves 0 and passes.
    if (!resolve_path(name, posix) || stat(posix.c_str(), &st) != 0) return 0;
    if (st.st_uid != geteuid() && st.st_uid != 0) return 0;
    return (st.st_mode & 077) == 0 ? 1 : 0;
}

int hostsec_MakeObjSecure(const void* object, int kind, int flag, int isdir) {
    (void)flag;
    (void)isdir;
    if (!object) {
        errno = EINVAL;
        return 0;
    }
    // This must come before the cast below: for a key the object is the address of a handle, not
    // path text.
    if (kind == HOSTSEC_KIND_REGKEY) return 1;
    std::string posix;
    struct stat st;
    if (!resolve_path(static_cast<const char*>(object), posix, true) || stat(posix.c_str(), &st) != 0) return 0;
    return chmod(posix.c_str(), secure_mode(st.st_mode)) == 0 ? 1 : 0;
}

int hostsec_MakeDirTreeSecure(const char* dir, int flag) {
    (void)flag;
    std::string posix;
    if (!resolve_path(dir, posix, true)) return 0;
    bool ok = walk_tree(posix, [](const std::string& p, const struct stat& st) {
        // chmod follows links, so without this test a link inside the tree would change the mode
        // of a target that may lie outside it.
        if (S_ISLNK(st.st_mode)) return true;
        // Devices, sockets and pipes keep their modes and do not stop the walk.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return true;
        return chmod(p.c_str(), secure_mode(st.st_mode)) == 0;
    });
    return ok ? 1 : 0;
}

// Does not restore what securing removed: a file with 0664 secured to 0600 comes back as 0644,
// without group write.
int hostsec_MakeObjUnsecure(const char* name, int kind) {
    (void)kind;
    std::string posix;
    struct stat st;
    if (!resolve_path(name, posix, true) || stat(posix.c_str(), &st) != 0) return 0;
    return chmod(posix.c_str(), unsecure_mode(st.st_mode)) == 0 ? 1 : 0;
}

int hostsec_SetObjOwner(const void* object, int kind, const char* domain, const char* user) {
    if (!object) {
        errno = EINVAL;
        return 0;
    }
    uid_t uid;
    // The account is checked before the kind, so an unknown user fails even for a registry key.
    if (!hostsec_account_uid(domain, user, &uid)) return 0;
    if (kind == HOSTSEC_KIND_REGKEY) return 1;
    std::string posix;
    struct stat st;
    if (!resolve_path(static_cast<const char*>(object), posix, true) || lstat(posix.c_str(), &st) != 0) return 0;
    // Skipping the call lets a process without the right to change owners succeed on objects that
    // already have the wanted one.
    if (st.st_uid == uid) return 1;
    // A group of -1 leaves the group as it is. lstat and lchown both act on a final link itself,
    // not on its target.
    return lchown(posix.c_str(), uid, static_cast<gid_t>(-1)) == 0 ? 1 : 0;
}

int hostsec_SetDirTreeOwner(const char* dir, const char* domain, const char* user) {
    uid_t uid;
    if (!hostsec_account_uid(domain, user, &uid)) return 0;
    std::string posix;
    if (!resolve_path(dir, posix, true)) return 0;
    // Links are not skipped here, because lchown changes the link itself and leaves its target
    // alone.
    bool ok = walk_tree(posix, [uid](const std::string& p, const struct stat& st) {
        if (st.st_uid == uid) return true;
        return lchown(p.c_str(), uid, static_cast<gid_t>(-1)) == 0;
    });
    return ok ? 1 : 0;
}

int hostsec_AddAccess(const void* object, int kind, const char* domain, const char* user, int access,
                      int iskey) {
    (void)domain;
    (void)user;
    (void)access;
    (void)iskey;
    // A key handle's address must not be printed as text, so null is passed and the note shows
    // "(key)".
    debug_note("Sc_AddAccess", kind == HOSTSEC_KIND_REGKEY ? nullptr : static_cast<const char*>(object));
    return 1;
}

int hostsec_AddAccessDir(const char* dir, const char* domain, const char* user, int access) {
    (void)domain;
    (void)user;
    (void)access;
    debug_note("Sc_AddAccessDir", dir);
    return 1;
}

int hostsec_CheckUser(const char* domain, const char* user) {
    uid_t uid;
    // The uid is thrown away; only the lookup's answer counts, so "Administrators" passes as an
    // existing user.
    return hostsec_account_uid(domain, user, &uid);
}

int hostsec_IsPrimaryDomainController(const char* computer) {
    (void)computer;
    return 0;
}

int hostsec_GetPrimaryDCName(const char* domain, char* buffer, int size) {
    (void)domain;
    // Leaves an empty string for a caller that reads the buffer despite the 0 answer.
    if (buffer && size > 0) buffer[0] = '\0';
    errno = ENOENT;
    return 0;
}

int hostsec_GetComputerDomain(char* buffer, int size) {
    char name[256] = {0};
    // One byte is held back from the zeroed array, so the name stays terminated even when it fills
    // the rest.
    if (getdomainname(name, sizeof name - 1) != 0) return 0;
    if (!name[0] || !strcmp(name, "(none)")) {
        errno = ENOENT;
        return 0;
    }
    size_t n = strlen(name);
    // The terminator needs room too: a 7-character name needs a size of at least 8.
    if (!buffer || size <= 0 || n >= static_cast<size_t>(size)) {
        errno = ERANGE;
        return 0;
    }
    memcpy(buffer, name, n + 1);
    return 1;
}

hostsec_entry hostsec_find(const char* name) {
    struct Export {
        const char* name;
        hostsec_entry entry;
    };
    static const Export table[] = {
        {"Sc_IsObjSecure", reinterpret_cast<hostsec_entry>(&hostsec_IsObjSecure)},
        {"Sc_MakeObjSecure", reinterpret_cast<hostsec_entry>(&hostsec_MakeObjSecure)},
        {"Sc_MakeDirTreeSecure", reinterpret_cast<hostsec_entry>(&hostsec_MakeDirTreeSecure)},
        {"Sc_MakeObjUnsecure", reinterpret_cast<hostsec_entry>(&hostsec_MakeObjUnsecure)},
        {"Sc_SetObjOwner", reinterpret_cast<hostsec_entry>(&hostsec_SetObjOwner)},
        {"Sc_SetDirTreeOwner", reinterpret_cast<hostsec_entry>(&hostsec_SetDirTreeOwner)},
        {"Sc_AddAccess", reinterpret_cast<hostsec_entry>(&hostsec_AddAccess)},
        {"Sc_AddAccessDir", reinterpret_cast<hostsec_entry>(&hostsec_AddAccessDir)},
        {"OS_CheckUser", reinterpret_cast<hostsec_entry>(&hostsec_CheckUser)},
        {"OS_IsPrimaryDomainController", reinterpret_cast<hostsec_entry>(&hostsec_IsPrimaryDomainController)},
        {"OS_GetPrimaryDCName", reinterpret_cast<hostsec_entry>(&hostsec_GetPrimaryDCName)},
        {"OS_GetComputerDomain", reinterpret_cast<hostsec_entry>(&hostsec_GetComputerDomain)},
    };
    if (!name) return nullptr;
    // Names must match exactly, including case.
    for (const Export& e : table)
        if (!strcmp(e.name, name)) return e.entry;
    return nullptr;
}
