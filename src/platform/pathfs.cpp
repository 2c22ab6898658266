// Path file-system operations (see pathfs.h).

#include "platform/pathfs.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include "host/hostpath.h"
#include "host/hostsys.h"
#include "platform/linklist.h"
#include "platform/path.h"

namespace {

// Answers questions about paths, changes what they name and remembers current directories for
// later. Most queries go through normalized and path_stat, while deleting and the hidden mark
// resolve the path to its POSIX form and call the system directly. Path_GetCurrentAll turns the
// directories of all drives into one text, which the stack and the handle storage keep and
// Path_SetCurrentAll replays. The two lists, the handle numbers and the unique-name counter share
// one PathfsState, and several results live in static buffers that the next call of the same
// operation overwrites.
constexpr size_t kPathBuf = VRK_MAXPATHLEN + 1;
// Only the presence of this attribute counts as the mark; Path_IsHidden never reads its value.
// Linux lets ordinary processes set attributes in the "user." namespace.
const char kHiddenAttr[] = "user.vrk.hidden";

// Both lists stay null until list_of creates them. The stack holds bare state texts and the
// storage holds SavedState records, so their nodes need different offsets in apply_current.
struct PathfsState {
    Linklist_t* stack = nullptr;
    Linklist_t* storage = nullptr;
    uint32_t counter = 0;
    int next_handle = 1;
};

// A function-local static is built on first use, so this also works when called during the
// start-up of other static objects.
PathfsState& state() {
    static PathfsState s;
    return s;
}

// Copies a result into an operation's buffer (the result was built apart, so arguments may alias
// the buffer) and applies the case mode.
char* finish(char* buffer, const std::string& text, bool case_mode = true) {
    // A text of exactly VRK_MAXPATHLEN characters still fits, because kPathBuf counts the
    // terminator. On a longer text the buffer keeps its earlier content.
    if (text.size() >= kPathBuf) {
        errno = 7;
        return nullptr;
    }
    memcpy(buffer, text.c_str(), text.size() + 1);
    if (case_mode) Path_ApplyCaseMode(buffer);
    return buffer;
}

// The normalised form as a string; false for null, empty or too long input.
bool normalized(const char* path, std::string& out) {
    // Only this case sets errno here; when Path_Normalize itself fails, errno is left as that call
    // leaves it.
    if (!path || !*path) {
        errno = 2;
        return false;
    }
    const char* n = Path_Normalize(path);
    if (!n) return false;
    out = n;
    return true;
}

// Tells the types apart by the top four mode bits without following a link. Other kinds, such as a
// FIFO (0x1000), give false and leave *type alone.
bool lstat_type(const char* path, int* type) {
    std::string n;
    f64_stat_t st;
    if (!normalized(path, n) || f64_lstat(n.c_str(), &st) != 0) return false;
    switch (st.mode & 0xF000) {
    case 0x4000: *type = 2; return true;
    case 0x8000: *type = 1; return true;
    case 0xA000: *type = 3; return true;
    default: return false;
    }
}

// Turns the 0-for-success convention of host_access into 1 for yes; a path that cannot be
// normalised counts as no.
int access_test(const char* path, int mode) {
    std::string n;
    if (!normalized(path, n)) return 0;
    return host_access(n.c_str(), mode) == 0 ? 1 : 0;
}

// The hidden mark lives in an extended attribute of the file.
bool posix_of(const char* path, host_path_use use, std::string& posix) {
    // Hands the path to host_resolve as given, without normalized. Callers choose HOST_PATH_LOOKUP
    // for reading and HOST_PATH_CHANGE before altering the file.
    if (!path || !*path) {
        errno = 2;
        return false;
    }
    return host_resolve(path, use, posix) == 0;
}

bool is_null_device(const std::string& posix) { return posix == "/dev/null"; }

// Deletes below a directory in POSIX terms, so that names the Windows form cannot express (a "\"
// inside a name, a device name such as "nul") are handled as what they are. Read-only entries
// (no owner-write bit) are refused with EACCES unless force makes them writable; links are removed
// themselves.
bool delete_posix(const std::string& p, bool force) {
    // The recursion is depth first and stops at the first failure, so entries removed before it
    // stay removed. lstat keeps a link to a directory out of the directory branch, which is why a
    // link's target is never entered.
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) {
            if (!force) {
                errno = EACCES;
                return false;
            }
            // Adds owner write and keeps the other permission bits: 0444 becomes 0644.
            chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR);
        }
        return unlink(p.c_str()) == 0;
    }
    // A directory's contents can only go while it is writable and searchable: force sees to that.
    if (force && (st.st_mode & S_IRWXU) != S_IRWXU) {
        if (chmod(p.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return false;
        // Keeps the copy in step with the chmod; otherwise the S_IWUSR test before rmdir would
        // refuse a directory that force has just opened up.
        st.st_mode |= S_IRWXU;
    }
    // O_NOFOLLOW makes the open fail if a link has taken the directory's place since the lstat.
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    // fdopendir takes over the descriptor only when it succeeds, so on failure it must be closed
    // here. Afterwards closedir closes both.
    if (!d) {
        close(fd);
        return false;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be 0 before the loop.
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    // Taken before closedir, which may change errno.
    int read_err = errno;
    closedir(d);
    if (read_err) {
        errno = read_err;
        return false;
    }
    // The names were collected and the directory closed first, so nothing is removed while it is
    // being read and no descriptor stays open per level of recursion.
    for (const std::string& n : names)
        if (!delete_posix(p + "/" + n, force)) return false;
    // rmdir checks the permissions of the parent, not of the directory itself, so without this
    // test an empty read-only directory would be removed even without force.
    if (!(st.st_mode & S_IWUSR)) {
        errno = EACCES;
        return false;
    }
    return rmdir(p.c_str()) == 0;
}

// Describes the layout of a storage record: the handle, then the terminated text from
// offsetof(SavedState, text) on. Records are built as byte vectors of the needed length, never as
// objects of this type.
struct SavedState {
    int handle;
    char text[1];  // the directory state text follows
};

// Match function for Linklist_FindFrom, with 0 meaning equal. The handle is copied out with
// memcpy, so the node's data need not be aligned for an int.
int same_handle(const void* data, const void* key) {
    int h;
    memcpy(&h, data, sizeof h);
    return h == *static_cast<const int*>(key) ? 0 : 1;
}

// The list pointer comes in by reference, so a list created here is stored in PathfsState and
// found again by the next call.
Linklist_t* list_of(Linklist_t*& list, const char* name) {
    if (!list && !Linklist_Create(&list, name)) return nullptr;
    return list;
}

// Applies the text of the current node of a list.
int apply_current(Linklist_t* list, size_t offset) {
    void* data = nullptr;
    if (!Linklist_GetData(list, &data) || !data) {
        errno = 2;
        return 0;
    }
    // The offset skips what precedes the text: 0 for a stack node, offsetof(SavedState, text) for
    // a storage record.
    std::string text = static_cast<const char*>(data) + offset;
    return Path_SetCurrentAll(text.c_str());
}

uint32_t pid_digits() { return static_cast<uint32_t>(getpid()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queries

const f64_stat_t* path_stat(const char* path) {
    static f64_stat_t record;
    std::string n;
    if (!normalized(path, n)) return nullptr;
    f64_stat_t st;
    // stat follows links; the lstat after it lets a link whose target is missing still have a
    // status. Path_IsThere therefore gives 1 for such a link, while Path_GetType gives 0.
    if (f64_stat(n.c_str(), &st) != 0 && f64_lstat(n.c_str(), &st) != 0) return nullptr;
    // The shared record changes only on success, but a later successful call for another path
    // replaces what an earlier pointer shows.
    record = st;
    return &record;
}

int Path_IsThere(const char* path) {
    if (!path) return 0;
    while (*path == ' ') ++path;
    return path_stat(path) ? 1 : 0;
}

// Anything other than a regular file or a directory, including a link without a target, ends in 0
// with errno 2, just like a missing path.
int Path_GetType(const char* path) {
    const f64_stat_t* st = path_stat(path);
    if (st) {
        if ((st->mode & 0xF000) == 0x4000) return 2;
        if ((st->mode & 0xF000) == 0x8000) return 1;
    }
    errno = 2;
    return 0;
}

int Path_GetTypeL(const char* path) {
    int type = 0;
    if (lstat_type(path, &type)) return type;
    errno = 2;
    return 0;
}

int Path_IsFile(const char* path) { return Path_GetType(path) == 1 ? 1 : 0; }
int Path_IsDir(const char* path) { return Path_GetType(path) == 2 ? 1 : 0; }
// Has to use Path_GetTypeL, since Path_GetType follows the link and reports the target's type.
int Path_IsLink(const char* path) { return Path_GetTypeL(path) == 3 ? 1 : 0; }
int Path_IsReadable(const char* path) { return access_test(path, R_OK); }
int Path_IsWritable(const char* path) { return access_test(path, W_OK); }
int Path_IsExecutable(const char* path) { return access_test(path, X_OK); }

int Path_GetTimeAccess(const char* path) {
    const f64_stat_t* st = path_stat(path);
    return st ? st->atime : -1;
}

int Path_GetTimeModify(const char* path) {
    const f64_stat_t* st = path_stat(path);
    return st ? st->mtime : -1;
}

int Path_GetTimeCreate(const char* path) {
    const f64_stat_t* st = path_stat(path);
    return st ? st->ctime : -1;
}

const char* Path_GetOwner(const char* path) {
    static char owner[kPathBuf];
    std::string name;
    const f64_stat_t* st = path_stat(path);
    host_passwd pw;
    // The name stays empty without a status, without a matching user or when it would not fit the
    // buffer, and all three give "".
    if (st && host_passwd_by_uid(static_cast<uid_t>(static_cast<uint32_t>(st->uid)), pw) && pw.name.size() < kPathBuf)
        name = pw.name;
    memcpy(owner, name.c_str(), name.size() + 1);
    return owner;
}

int Path_IsHidden(const char* path) {
    std::string posix;
    struct stat st;
    if (!posix_of(path, HOST_PATH_LOOKUP, posix) || stat(posix.c_str(), &st) != 0) return 0;
    // With size 0 getxattr returns the length of the value without copying it, so any result from
    // 0 up means that the mark is there. Both this call and stat follow links, so the mark belongs
    // to the target.
    return getxattr(posix.c_str(), kHiddenAttr, nullptr, 0) >= 0 ? 1 : 0;
}

char* Path_GetAlternate(const char* path) {
    static char buffer[kPathBuf];
    std::string n;
    // The short form of an existing path is the path itself.
    if (!normalized(path, n) || !Path_IsThere(n.c_str())) return nullptr;
    return finish(buffer, n, false);
}

char* Path_GetTemp() {
    static char buffer[kPathBuf];
    std::string temp;
    // A temporary path that is unavailable or too long is replaced by the current directory.
    // Neither result goes through the case mode.
    if (host_get_temp_path(temp) == 0 && temp.size() < kPathBuf) return finish(buffer, temp, false);
    return finish(buffer, Path_GetCurrent(), false);
}

// ---------------------------------------------------------------------------------------------
// Changes

int Path_SetTime(const char* path, int access_time, int modify_time) {
    std::string n;
    if (!normalized(path, n)) return 0;
    struct utimbuf t;
    t.actime = static_cast<time_t>(access_time);
    t.modtime = static_cast<time_t>(modify_time);
    return host_utime(n.c_str(), &t) == 0 ? 1 : 0;
}

// The system call sets both times together, so the one to keep is read first and written back, in
// whole seconds.
int Path_SetTimeAccess(const char* path, int time) { return Path_SetTime(path, time, Path_GetTimeModify(path)); }

int Path_SetTimeModify(const char* path, int time) { return Path_SetTime(path, Path_GetTimeAccess(path), time); }

int Path_MakeHidden(const char* path) {
    std::string posix;
    struct stat st;
    if (!posix_of(path, HOST_PATH_CHANGE, posix) || stat(posix.c_str(), &st) != 0) return 0;
    // Flags of 0 create or replace the attribute, so hiding a hidden file succeeds too.
    return setxattr(posix.c_str(), kHiddenAttr, "1", 1, 0) == 0 ? 1 : 0;
}

int Path_MakeUnhidden(const char* path) {
    std::string posix;
    struct stat st;
    if (!posix_of(path, HOST_PATH_CHANGE, posix) || stat(posix.c_str(), &st) != 0) return 0;
    // ENODATA means there was no mark to remove, which is the wanted state and counts as success.
    if (removexattr(posix.c_str(), kHiddenAttr) == 0 || errno == ENODATA) return 1;
    return 0;
}

int Path_MakeWritable(const char* path) {
    const f64_stat_t* st = path_stat(path);
    std::string n;
    if (!st || !normalized(path, n)) return 0;
    // 0x80 is the owner-write bit (0200): the mask drops the file type bits, and 0444 becomes
    // 0644.
    return host_chmod(n.c_str(), static_cast<mode_t>((st->mode & 07777) | 0x80)) == 0 ? 1 : 0;
}

int Path_Create(const char* path, int mode) {
    if (!path) {
        errno = 2;
        return 0;
    }
    const char* absolute = Path_MakeAbsolute(path);
    if (!absolute) return 0;
    std::string p = absolute;
    // The closing backslash lets the loop below treat the last component like its parents.
    if (p.empty() || p.back() != '\\') p += '\\';
    size_t start = 0;
    // For "\\srv\share\dir\" the search starts after the server name, so first is the backslash
    // after "share" and the first directory created is "\\srv\share\dir". The share itself is
    // never created.
    if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
        size_t server_end = p.find('\\', 2);
        if (server_end == std::string::npos) return 1;
        start = server_end + 1;
    }
    size_t first = p.find('\\', start);
    if (first == std::string::npos) return 1;
    // With the mask cleared, mkdir gives exactly the asked mode. The mask belongs to the whole
    // process, so each way out from here has to restore it.
    mode_t old_mask = umask(0);
    // Each further backslash ends one prefix, parents first: "C:\a\b\" gives "C:\a" and then
    // "C:\a\b".
    for (size_t i = p.find('\\', first + 1); i != std::string::npos; i = p.find('\\', i + 1)) {
        std::string part = p.substr(0, i);
        if (Path_IsThere(part.c_str())) continue;
        if (host_mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0) {
            int saved = errno;
            umask(old_mask);
            errno = saved;
            return 0;
        }
    }
    umask(old_mask);
    return 1;
}

int Path_Delete(const char* path, int force) {
    std::string n;
    if (!normalized(path, n)) {
        errno = 2;
        return 0;
    }
    const char* absolute = Path_MakeAbsolute(n.c_str());
    if (!absolute) return 0;
    std::string abs = absolute;
    // A root would take a whole drive with it (C: is the host's root).
    if (Path_IsRoot(abs.c_str())) {
        errno = 22;
        return 0;
    }
    // Found without regard to case, but never as "name" for a missing "name.exe": that is another file.
    std::string posix;
    // The resolved name is checked again, since a path that is no root by its text can still lead
    // to "/" or the null device.
    if (host_resolve(n.c_str(), HOST_PATH_CHANGE, posix) != 0) return 0;
    if (is_null_device(posix) || posix == "/") {
        errno = 22;
        return 0;
    }
    struct stat st;
    if (lstat(posix.c_str(), &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) {
        std::string cwd = Path_GetCurrent();
        // When the current directory lies in the tree to be deleted, the process first moves to
        // the parent, so that it is not left in a removed directory. If that move fails, nothing
        // is deleted.
        if (!cwd.empty() && Path_IsSubpath(abs.c_str(), cwd.c_str())) {
            std::string parent = Path_RemoveNameLast(abs.c_str());
            if (parent.empty() || host_chdir(parent.c_str()) != 0) return 0;
        }
    }
    return delete_posix(posix, force != 0) ? 1 : 0;
}

int Path_Destroy(const char* path) { return Path_Delete(path, 1); }

char* Path_MakeUnique(const char* path_template) {
    static char buffer[kPathBuf];
    if (!path_template) {
        errno = 2;
        return nullptr;
    }
    const char* absolute = Path_MakeAbsolute(path_template);
    if (!absolute) return nullptr;
    std::string r = absolute;
    std::vector<size_t> stars;
    for (size_t i = 0; i < r.size(); ++i) {
        if (r[i] == '*') {
            stars.push_back(i);
            // Each "*" becomes 'A' at once, so the name is complete even before the process id and
            // the counter fill the positions.
            r[i] = 'A';
        }
    }
    // From six stars on, the last four carry the low 16 bits of the process id as letters 'A' to
    // 'P', which keeps processes apart. For 0x1234 they read "BCDE", as the lowest digit goes into
    // the last star. Popping them leaves the other stars to the counter.
    if (stars.size() > 5) {
        uint32_t pid = pid_digits();
        for (int k = 0; k < 4; ++k) {
            r[stars.back()] = static_cast<char>('A' + (pid & 0xF));
            pid >>= 4;
            stars.pop_back();
        }
    }
    PathfsState& s = state();
    uint32_t c = s.counter;
    // Writes the counter in base 26, lowest digit first: 27 gives "BB", followed by 'A' in further
    // positions.
    for (size_t pos : stars) {
        r[pos] = static_cast<char>('A' + c % 26);
        c /= 26;
    }
    s.counter += 1;  // unsigned: wraps at 2^32
    std::string dir = Path_RemoveNameLast(r.c_str());
    if (!Path_IsDir(dir.c_str())) {
        // The mask can only be read by setting it, so it is put back at once. Path_Create ignores
        // the mask, hence it is applied here: 022 gives mode 0755.
        mode_t mask = umask(0);
        umask(mask);
        if (!Path_Create(dir.c_str(), static_cast<int>(0777 & ~mask))) return finish(buffer, "", false);
        // The directory has just been created, so the name is returned without looking for it. No
        // file is created, here or below; the caller has to do that.
        return finish(buffer, r);
    }
    for (;;) {
        if (!Path_IsThere(r.c_str())) return finish(buffer, r);
        // Odometer: the first position counts fastest.
        size_t k = 0;
        for (; k < stars.size(); ++k) {
            char& ch = r[stars[k]];
            if (ch < 'Z') {
                ++ch;
                break;
            }
            ch = 'A';
        }
        // Every position has carried over from 'Z', or the template had no "*" and its one name
        // exists.
        if (k == stars.size()) break;
        s.counter += 1;
    }
    errno = 17;
    return nullptr;
}

namespace {
// Takes at most two characters of the prefix: "abc" gives "ab", "a" gives "a_", and a null or
// empty prefix leaves "T_". The result is at most 14 characters long, so it fits the buffer.
char* temp_unique(const char* prefix, const char* stars) {
    std::string name = "T_";
    if (prefix && prefix[0]) {
        name[0] = prefix[0];
        if (prefix[1]) name[1] = prefix[1];
    }
    name += stars;
    char cased[kPathBuf];
    memcpy(cased, name.c_str(), name.size() + 1);
    Path_ApplyCaseMode(cased);
    std::string temp = Path_GetTemp();
    const char* joined = Path_AddName(temp.c_str(), cased);
    if (!joined) return nullptr;
    std::string full = joined;
    return Path_MakeUnique(full.c_str());
}
}  // namespace

// Of the six stars four go to the process id, which leaves 26 * 26 = 676 names for the counter;
// the eight of the long form leave 26^4 = 456976.
char* Path_GetTempUniquePrefix(const char* prefix) { return temp_unique(prefix, "******.TMP"); }
char* Path_GetTempUnique() { return Path_GetTempUniquePrefix(nullptr); }
char* Path_GetTempUniqueLongPrefix(const char* prefix) { return temp_unique(prefix, "********.TMP"); }
char* Path_GetTempUniqueLong() { return Path_GetTempUniqueLongPrefix(nullptr); }

// ---------------------------------------------------------------------------------------------
// Current directories

char* Path_GetCurrentAll() {
    // Room for 26 lines of up to VRK_MAXPATHLEN characters plus a newline, then the current
    // directory with its terminator.
    static char buffer[26 * kPathBuf + kPathBuf];
    std::string text;
    for (int drive = 1; drive <= 26; ++drive) {
        char letter = static_cast<char>(drive + 64);
        char probe[5] = {letter, ':', '\\', '.', '\0'};
        if (host_access(probe, F_OK) != 0) continue;
        std::string cwd;
        if (host_drive_cwd(letter, cwd) != 0 || cwd.size() > VRK_MAXPATHLEN) continue;
        text += cwd + "\n";
    }
    std::vector<char> cased(text.begin(), text.end());
    cased.push_back('\0');
    Path_ApplyCaseMode(cased.data());
    text = cased.data();
    // The current directory comes last on purpose: Path_SetCurrentAll changes directory line by
    // line, so the last line decides where the process ends up.
    text += Path_GetCurrent();
    memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

int Path_SetCurrentAll(const char* state_text) {
    std::string text = state_text ? state_text : "";
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        // A directory that no longer exists is passed over and the remaining lines are still
        // applied; the result is 1 regardless.
        if (!line.empty()) host_chdir(line.c_str());
        pos = nl + 1;
    }
    return 1;
}

int Path_PushCurrent() {
    Linklist_t* list = list_of(state().stack, "Path API stack");
    if (!list) return 0;
    std::string text = Path_GetCurrentAll();
    // The size includes the terminator, because apply_current reads the node as a C string.
    return Linklist_AppendCopy(list, text.c_str(), text.size() + 1);
}

int Path_PopCurrent() {
    Linklist_t* list = state().stack;
    if (!list || Linklist_Count(list) <= 0 || !Linklist_Last(list)) {
        errno = 2;
        return 0;
    }
    // The result is not looked at: the entry is removed and 1 returned even if the text could not
    // be applied.
    apply_current(list, 0);
    Linklist_Last(list);
    Linklist_Remove(list);
    return 1;
}

// Drops the newest entry without changing any directory.
int Path_Pop() {
    Linklist_t* list = state().stack;
    if (!list || Linklist_Count(list) <= 0 || !Linklist_Last(list)) {
        errno = 2;
        return 0;
    }
    return Linklist_Remove(list);
}

int Path_SaveCurrent() {
    PathfsState& s = state();
    Linklist_t* list = list_of(s.storage, "Path API storage");
    if (!list) return -1;
    std::string text = Path_GetCurrentAll();
    int handle = s.next_handle;
    // The handle comes first and the text follows with its terminator: with a 4-byte int, a text
    // of 3 characters makes a record of 4 + 3 + 1 = 8 bytes.
    std::vector<char> record(offsetof(SavedState, text) + text.size() + 1);
    memcpy(record.data(), &handle, sizeof handle);
    memcpy(record.data() + offsetof(SavedState, text), text.c_str(), text.size() + 1);
    if (!Linklist_AppendCopy(list, record.data(), record.size())) return -1;
    // Advanced only after the record is stored, so a failed save uses up no handle. After
    // INT32_MAX it starts again at 1, which keeps 0 and the failure value -1 out of use.
    s.next_handle = s.next_handle == INT32_MAX ? 1 : s.next_handle + 1;
    return handle;
}

// The record stays in the storage, so one handle can be restored repeatedly until Path_Free
// removes it.
int Path_RestoreCurrent(int handle) {
    Linklist_t* list = state().storage;
    if (!list || !Linklist_FindFrom(list, same_handle, &handle)) {
        errno = 2;
        return 0;
    }
    return apply_current(list, offsetof(SavedState, text));
}

int Path_Free(int handle) {
    Linklist_t* list = state().storage;
    if (!list || !Linklist_FindFrom(list, same_handle, &handle)) {
        errno = 2;
        return 0;
    }
    return Linklist_Remove(list);
}

namespace testhooks {
void pathfs_reset() {
    PathfsState& s = state();
    // The lists go first, since the assignment below overwrites the only pointers to them. It also
    // sets the next handle back to 1.
    if (s.stack) Linklist_Destroy(&s.stack);
    if (s.storage) Linklist_Destroy(&s.storage);
    s = PathfsState{};
}
}  // namespace testhooks
