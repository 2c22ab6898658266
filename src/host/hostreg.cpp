// The machine registry, kept in one file (see hostreg.h).
//
// File format, one record a line:
//   "vrk-registry 1"
//   "K <key path> <class>"            a key; the path is empty ("%") for the root
//   "V <name> <type> <hex data>"      a value of the key above it ("-" for no data)
// Texts are escaped: bytes outside "!".."~" and "%" itself become "%XX"; "%" alone is the empty text.

#include "host/hostreg.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/hostsys.h"

// Serves a registry tree out of one text file, with no copy of it kept in memory between calls. A
// handle carries just a path and the rights asked for, so an operation first resolves the handle,
// then builds a RegSession, which takes the lock and parses the whole file into a map. Lookups and
// edits work on that map, and a change lasts only if save() rewrites the file before the session
// ends and drops the lock. Since the path is looked up again each time, a handle to a key deleted
// meanwhile finds nothing, and finds the new key if one is made again at that path.
struct hostreg_key {
    std::string path;  // full key path below the root, in its stored spelling
    uint32_t access;
};

namespace {

// Values sit in their key's vector in the order they were made; the file keeps that order and
// hostreg_enum_value() counts by it.
struct RegValue {
    std::string name;
    uint32_t type = REG_NONE;
    std::string data;
};

struct RegKey {
    std::string path;  // stored spelling
    std::string cls;
    std::vector<RegValue> values;
};

// Keyed by the upper-case path, so lookups ignore case.
using RegStore = std::map<std::string, RegKey>;

// The set of handles given out and not yet closed. A caller's pointer is looked up here before it
// is dereferenced, so a stale or made-up handle gives an error code and not a read of freed
// memory.
std::set<hostreg_key*>& live_keys() {
    static std::set<hostreg_key*> keys;
    return keys;
}

// Folds ASCII letters only, whatever the locale, and never changes the length. hostreg_enum_key()
// relies on that: it cuts the stored spelling at an offset measured on the upper-case path.
std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool same_text(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// The installation home of a program started without VRK_HOME, by the rule of VRK_HOME's own
// default: the folder above the program's folder, and the one above that when it is named "bin"
// (so <home>/bin/prog and <home>/bin/<sub>/prog both give <home>); "." when the program's path
// cannot be had.
std::string default_home() {
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink() does not end the text with a null, so the length it returned is used.
    std::string p(buf, static_cast<size_t>(n));
    auto up_one = [&p] {
        const size_t slash = p.find_last_of('/');
        p.resize(slash == std::string::npos ? 0 : slash);
    };
    up_one();  // the program's folder
    up_one();  // the folder above it
    // Without a slash, find_last_of() gives npos and adding 1 wraps to 0, so the whole string is
    // compared.
    if (upper(p.substr(p.find_last_of('/') + 1)) == "BIN") up_one();
    // A program directly in /bin leaves nothing after two steps up, which stands for the root
    // folder.
    return p.empty() ? "/" : p;
}

// The environment is read at each call and nothing is cached, so a change of either variable takes
// effect with the next operation. A variable set to the empty text counts as unset.
std::string registry_file() {
    const char* named = getenv("VRK_HOST_REGISTRY");
    if (named && *named) return named;
    const char* home = getenv("VRK_HOME");
    if (home && *home) return std::string(home) + "/etc/registry.hklm";
    return default_home() + "/etc/registry.hklm";
}

// Blanks and line ends must not survive here, because the reader cuts records at newlines and
// words at blanks: "My Key" becomes "My%20Key", and "50%" becomes "50%25". The empty text still
// needs a word of its own, or the record would be one word short and be refused.
std::string escape(const std::string& s) {
    if (s.empty()) return "%";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x21 || c > 0x7e || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Both cases are accepted because escape() writes upper-case digits and to_hex() lower-case ones.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes escape(). False when a "%" is not followed by two hex digits, except for the lone "%"
// that means empty; `out` may then hold part of the text.
bool unescape(const std::string& s, std::string& out) {
    out.clear();
    if (s == "%") return true;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Two more characters must exist: for "%4", i is 0 and the size 2, so it is refused; "%41"
        // has size 3 and passes.
        if (i + 2 >= s.size()) return false;
        int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Empty data is written as "-", which no hex text can equal, so that a value record always has
// four words.
std::string to_hex(const std::string& data) {
    if (data.empty()) return "-";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool from_hex(const std::string& s, std::string& out) {
    out.clear();
    if (s == "-") return true;
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hexval(s[i]), lo = hexval(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// A value type as written: decimal digits only, within 32 bits (no sign, nothing wrapped around).
bool parse_type(const std::string& s, uint32_t& type) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit sum cannot overflow however long the text is.
        // For "4294967296" the last step gives 429496729 * 10 + 6, one above the limit, and is
        // refused.
        if (v > UINT32_MAX) return false;
    }
    type = static_cast<uint32_t>(v);
    return true;
}

// Runs of blanks count as one separator and never give an empty word, so a line of blanks gives an
// empty list.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// Reads the whole file into the store: HOSTREG_OK (a missing file is an empty registry).
int32_t read_store(const std::string& file, RegStore& store) {
    // A failure further down can leave the store partly filled; callers must look at the result
    // before they use it.
    store.clear();
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? HOSTREG_OK : HOSTREG_BADDB;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return HOSTREG_BADDB;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // A file of zero bytes is taken as an empty registry, but once there is any record the header
    // has to come first.
    if (text.empty()) return HOSTREG_OK;
    RegKey* cur = nullptr;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The last line may lack its newline; pos then lands past the end and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> w = split_words(line);
        if (first) {
            if (w.size() != 2 || w[0] != "vrk-registry" || w[1] != "1") return HOSTREG_BADDB;
            first = false;
            continue;
        }
        if (w.empty()) return HOSTREG_BADDB;  // a line of blanks
        if (w[0] == "K" && w.size() == 3) {
            RegKey k;
            if (!unescape(w[1], k.path) || !unescape(w[2], k.cls)) return HOSTREG_BADDB;
            // The pointer stays good while more keys are added, because std::map does not move its
            // elements. A second record for the same path, in any case, replaces the first
            // together with its values.
            cur = &(store[upper(k.path)] = k);
        } else if (w[0] == "V" && w.size() == 4 && cur) {
            RegValue v;
            if (!unescape(w[1], v.name) || !parse_type(w[2], v.type) || !from_hex(w[3], v.data)) return HOSTREG_BADDB;
            cur->values.push_back(v);
        } else {
            return HOSTREG_BADDB;
        }
    }
    return HOSTREG_OK;
}

// write() may take only part of the text, so the rest is sent again from where it stopped; an
// interrupted call is repeated.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Rewrites the file atomically: a temporary file beside it, fsync, rename, fsync of the directory.
int32_t write_store(const std::string& file, const RegStore& store) {
    std::string text = "vrk-registry 1\n";
    for (const auto& [up, k] : store) {
        (void)up;
        text += "K " + escape(k.path) + " " + escape(k.cls) + "\n";
        for (const RegValue& v : k.values)
            text += "V " + escape(v.name) + " " + std::to_string(v.type) + " " + to_hex(v.data) + "\n";
    }
    // The temporary file must be in the same folder as the registry: rename() replaces a file
    // atomically only within one file system.
    std::string tmpl = file + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return HOSTREG_IO_FAILED;
    struct stat st;
    // mkostemp() makes the file readable by its owner alone, and the rename would pass that on to
    // the registry. The old file's mode is therefore copied; a first file gets 0666 less the
    // umask, for example 0644 with umask 022.
    mode_t mode = 0666;
    if (stat(file.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // The umask can be read only by setting it, so it is put back at once.
        mode_t mask = umask(0);
        umask(mask);
        mode &= ~mask;
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, text) && fsync(fd) == 0;
    // close() stands first so that it runs even after an earlier failure, and its own error counts
    // too.
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(name.data(), file.c_str()) != 0) {
        unlink(name.data());
        return HOSTREG_IO_FAILED;
    }
    // "reg" gives ".", "/reg" gives an empty text and then "/", and "/a/reg" gives "/a".
    std::string dir = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/'));
    if (dir.empty()) dir = "/";
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // Makes the rename itself durable. Its result is not checked: the new file is already in
        // place by then.
        fsync(dfd);
        close(dfd);
    }
    return HOSTREG_OK;
}

// Holds the lock file for the life of one operation: shared for readers, exclusive for writers.
// Only a writer makes the lock file: a reader of a registry that was never written (no lock file,
// no registry) creates nothing, and a file is replaced whole by a writer, so a reader without the
// lock still sees one version or the other.
class RegLock {
public:
    RegLock(const std::string& file, bool exclusive) {
        // The lock is on a separate file because each save puts a new file under the registry's
        // name; a lock on the registry itself would stay with the replaced one.
        if (exclusive) fd_ = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0 && !exclusive) fd_ = open((file + ".lock").c_str(), O_RDWR | O_CLOEXEC);
        // A shared lock needs no write permission, so a user who may only read the lock file can
        // still take it.
        if (fd_ < 0 && !exclusive) fd_ = open((file + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) {
            // A signal can interrupt the wait for another process, so the call is repeated.
            while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~RegLock() {
        // Closing the descriptor releases the lock.
        if (fd_ >= 0) close(fd_);
    }
    RegLock(const RegLock&) = delete;
    RegLock& operator=(const RegLock&) = delete;

private:
    int fd_ = -1;
};

bool is_root(HKEY k) { return k == HKEY_LOCAL_MACHINE; }

// These constants are not addresses and must never be dereferenced or deleted; parent_of() and
// hostreg_close_key() test for them before they touch the handle.
bool is_predefined(HKEY k) {
    uintptr_t v = reinterpret_cast<uintptr_t>(k);
    return v >= 0x80000000u && v <= 0x80000006u;
}

// The path and access of a parent handle: HOSTREG_OK, or HOSTREG_INVALID_HANDLE.
int32_t parent_of(HKEY parent, std::string& path, uint32_t& access) {
    if (is_root(parent)) {
        // The root is the empty path, with every right granted, since no handle object exists to
        // hold either.
        path.clear();
        access = KEY_ALL_ACCESS;
        return HOSTREG_OK;
    }
    // Only HKEY_LOCAL_MACHINE has a tree here, so the other predefined roots are refused. The live
    // set is searched before the handle is followed below.
    if (!parent || is_predefined(parent) || !live_keys().count(parent)) return HOSTREG_INVALID_HANDLE;
    path = parent->path;
    access = parent->access;
    return HOSTREG_OK;
}

// The path of an open key that must have been opened with `need`: HOSTREG_OK,
// HOSTREG_INVALID_HANDLE or HOSTREG_ACCESS_DENIED.
int32_t key_with_access(HKEY key, uint32_t need, std::string& path) {
    uint32_t access = 0;
    int32_t rc = parent_of(key, path, access);
    if (rc != HOSTREG_OK) return rc;
    // Every bit of `need` must be present. A key opened with KEY_READ (0x20019) passes for
    // KEY_QUERY_VALUE (0x1) but not for KEY_SET_VALUE (0x2).
    return (access & need) == need ? HOSTREG_OK : HOSTREG_ACCESS_DENIED;
}

// One operation on the registry file: the lock is held and the store read for its lifetime;
// `rc` tells whether the read succeeded.
struct RegSession {
    explicit RegSession(bool exclusive) : file(registry_file()), lock(file, exclusive), rc(read_store(file, store)) {}
    int32_t save() { return write_store(file, store); }

    // Members are initialized in the order declared here, not in the order of the initializer
    // list. The lock needs the file name, and `rc` must come last because its initializer fills
    // `store` under the lock.
    std::string file;
    RegLock lock;
    RegStore store;
    int32_t rc;
};

// Splits a key path at "\" into its components (empty ones dropped).
std::vector<std::string> components(const char* subkey) {
    std::vector<std::string> out;
    if (!subkey) return out;
    std::string cur;
    for (const char* p = subkey;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// Below the root there is no leading separator, so a top-level key is stored as "A" and not as
// "\A".
std::string join_key(const std::string& base, const std::string& name) {
    return base.empty() ? name : base + "\\" + name;
}

// The stored key for a full path (the root always exists).
RegKey* find_key(RegStore& store, const std::string& path, bool create_root) {
    std::string up = upper(path);
    auto it = store.find(up);
    if (it != store.end()) return &it->second;
    if (path.empty() && create_root) {
        RegKey& k = store[""];
        return &k;
    }
    return nullptr;
}

// A null name means the default value, stored under the empty name. The pointer goes stale when
// the key's vector grows or shrinks.
RegValue* find_value(RegKey& key, const char* name) {
    std::string n = name ? name : "";
    for (RegValue& v : key.values)
        if (same_text(v.name, n)) return &v;
    return nullptr;
}

testhooks::hostreg_open_fn g_open_hook = nullptr;

// Registers the handle as live; the caller owns it until hostreg_close_key(). The hook runs first,
// also for keys just created.
HKEY new_handle(const std::string& path, uint32_t access) {
    if (g_open_hook) g_open_hook(path.c_str(), access);
    auto* k = new hostreg_key{path, access};
    live_keys().insert(k);
    return k;
}

}  // namespace

int32_t hostreg_connect(const char* machine, HKEY root, HKEY* out) {
    if (!out) return HOSTREG_INVALID_PARAMETER;
    *out = nullptr;
    if (machine && *machine) {
        std::string name = machine;
        if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') name = name.substr(2);
        std::string self;
        // A computer name that cannot be had counts as a mismatch, so a named machine is then
        // refused.
        if (host_get_computer_name(self) != 0 || !same_text(name, self)) return HOSTREG_BAD_NETPATH;
    }
    if (!is_root(root)) return HOSTREG_INVALID_HANDLE;
    *out = root;
    return HOSTREG_OK;
}

int32_t hostreg_open_key(HKEY parent, const char* subkey, uint32_t access, HKEY* out) {
    if (!out) return HOSTREG_INVALID_PARAMETER;
    *out = nullptr;
    std::string base;
    uint32_t pacc = 0;
    int32_t rc = parent_of(parent, base, pacc);
    if (rc != HOSTREG_OK) return rc;
    std::string path = base;
    for (const std::string& c : components(subkey)) path = join_key(path, c);
    RegSession reg(false);
    if (reg.rc != HOSTREG_OK) return reg.rc;
    RegKey* k = find_key(reg.store, path, true);
    if (!k) return HOSTREG_NOT_FOUND;
    *out = new_handle(path.empty() ? path : k->path, access);
    return HOSTREG_OK;
}

int32_t hostreg_create_key(HKEY parent, const char* subkey, const char* key_class, uint32_t access,
                           HKEY* out, uint32_t* disposition) {
    if (!out) return HOSTREG_INVALID_PARAMETER;
    *out = nullptr;
    std::string base;
    uint32_t pacc = 0;
    int32_t rc = parent_of(parent, base, pacc);
    if (rc != HOSTREG_OK) return rc;
    std::vector<std::string> parts = components(subkey);
    // The exclusive lock is held from the read to the save, so two processes creating keys at once
    // cannot lose each other's work.
    RegSession reg(true);
    if (reg.rc != HOSTREG_OK) return reg.rc;
    // The parent handle may outlive its key; a key deleted meanwhile is not brought back by
    // creating something below it.
    if (!base.empty() && !find_key(reg.store, base, false)) return HOSTREG_NOT_FOUND;
    std::string path = base.empty() ? std::string() : find_key(reg.store, base, false)->path;
    bool created = false;
    // Walks down one level at a time, taking the stored spelling of levels that exist and adding
    // the rest. With "Soft" stored, "SOFT\App" creates "Soft\App". No components at all opens the
    // parent again.
    for (const std::string& c : parts) {
        std::string next = join_key(path, c);
        RegKey* k = find_key(reg.store, next, false);
        if (k) {
            path = k->path;
            continue;
        }
        RegKey nk;
        nk.path = next;
        nk.cls = key_class ? key_class : "";
        reg.store[upper(next)] = nk;
        path = next;
        created = true;
    }
    // The file is rewritten only when something was added, and no handle is given out if that
    // fails.
    if (created && (rc = reg.save()) != HOSTREG_OK) return rc;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *out = new_handle(path, access);
    return HOSTREG_OK;
}

int32_t hostreg_query_value(HKEY key, const char* name, uint32_t* type, void* data, uint32_t* size) {
    std::string path;
    int32_t rc = key_with_access(key, KEY_QUERY_VALUE, path);
    if (rc != HOSTREG_OK) return rc;
    // Without a size the buffer's capacity is unknown. Both may be null, which just tests for the
    // value or fetches its type.
    if (data && !size) return HOSTREG_INVALID_PARAMETER;
    RegSession reg(false);
    if (reg.rc != HOSTREG_OK) return reg.rc;
    RegKey* k = find_key(reg.store, path, true);
    if (!k) return HOSTREG_NOT_FOUND;
    RegValue* v = find_value(*k, name);
    if (!v) return HOSTREG_NOT_FOUND;
    if (type) *type = v->type;
    uint32_t need = static_cast<uint32_t>(v->data.size());
    if (data) {
        // Nothing is copied in part: the buffer stays untouched and the caller learns the size to
        // retry with. The type has already been reported by then.
        if (*size < need) {
            *size = need;
            return HOSTREG_MORE_DATA;
        }
        if (need) memcpy(data, v->data.data(), need);
    }
    if (size) *size = need;
    return HOSTREG_OK;
}

int32_t hostreg_set_value(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size) {
    std::string path;
    int32_t rc = key_with_access(key, KEY_SET_VALUE, path);
    if (rc != HOSTREG_OK) return rc;
    if (!data && size) return HOSTREG_INVALID_PARAMETER;
    RegSession reg(true);
    if (reg.rc != HOSTREG_OK) return reg.rc;
    // A value set on the root needs a record to hold it, so one is made here and written with the
    // save.
    RegKey* k = find_key(reg.store, path, true);
    if (!k) return HOSTREG_NOT_FOUND;
    RegValue* v = find_value(*k, name);
    if (!v) {
        k->values.push_back(RegValue{name ? name : "", type, {}});
        // Taken after the push, which may have moved the vector's elements. An existing value is
        // overwritten in place and keeps its index and spelling.
        v = &k->values.back();
    }
    v->type = type;
    v->data.assign(static_cast<const char*>(data), size);
    if (size == 0) v->data.clear();
    return reg.save();
}

int32_t hostreg_delete_value(HKEY key, const char* name) {
    std::string path;
    int32_t rc = key_with_access(key, KEY_SET_VALUE, path);
    if (rc != HOSTREG_OK) return rc;
    RegSession reg(true);
    if (reg.rc != HOSTREG_OK) return reg.rc;
    RegKey* k = find_key(reg.store, path, false);
    if (!k) return HOSTREG_NOT_FOUND;
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
        if (same_text(it->name, name ? name : "")) {
            k->values.erase(it);
            // Leaves at once, since the erase has invalidated the iterator.
            return reg.save();
        }
    }
    return HOSTREG_NOT_FOUND;
}

int32_t hostreg_delete_key(HKEY parent, const char* subkey) {
    std::string base;
    uint32_t access = 0;
    int32_t rc = parent_of(parent, base, access);
    if (rc != HOSTREG_OK) return rc;
    std::vector<std::string> parts = components(subkey);
    // An empty path would name the parent itself, so neither the root nor the key behind the
    // handle can be deleted this way.
    if (parts.empty()) return HOSTREG_INVALID_PARAMETER;
    std::string path = base;
    for (const std::string& c : parts) path = join_key(path, c);
    RegSession reg(true);
    if (reg.rc != HOSTREG_OK) return reg.rc;
    std::string up = upper(path);
    auto it = reg.store.find(up);
    if (it == reg.store.end()) return HOSTREG_NOT_FOUND;
    std::string prefix = up + "\\";
    // The search starts at the path with its separator, not at the next record, because siblings
    // can sort in between: "A B" lies between "A" and "A\X". The first record from there on starts
    // with the prefix exactly when a subkey exists.
    auto child = reg.store.lower_bound(prefix);
    if (child != reg.store.end() && child->first.compare(0, prefix.size(), prefix) == 0)
        return HOSTREG_ACCESS_DENIED;
    reg.store.erase(it);
    return reg.save();
}

// The handle is only checked for validity. Each save has already synced the file, so this syncs it
// once more, and a registry never written counts as success.
int32_t hostreg_flush_key(HKEY key) {
    std::string path;
    uint32_t access = 0;
    int32_t rc = parent_of(key, path, access);
    if (rc != HOSTREG_OK) return rc;
    std::string file = registry_file();
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? HOSTREG_OK : HOSTREG_IO_FAILED;
    int r = fsync(fd);
    close(fd);
    return r == 0 ? HOSTREG_OK : HOSTREG_IO_FAILED;
}

int32_t hostreg_close_key(HKEY key) {
    if (is_predefined(key)) return HOSTREG_OK;
    auto& live = live_keys();
    // The set is searched by pointer value, without following it, so an unknown handle is merely
    // reported.
    auto it = live.find(key);
    if (it == live.end()) return HOSTREG_INVALID_HANDLE;
    live.erase(it);
    delete key;
    return HOSTREG_OK;
}

// The file is read afresh on each call, so an index holds only while no key is added or removed:
// after deleting number 0, the former number 1 is number 0.
int32_t hostreg_enum_key(HKEY key, uint32_t index, std::string& name) {
    std::string path;
    int32_t rc = key_with_access(key, KEY_ENUMERATE_SUB_KEYS, path);
    if (rc != HOSTREG_OK) return rc;
    RegSession reg(false);
    if (reg.rc != HOSTREG_OK) return reg.rc;
    // The store is ordered by upper-case path: a key's children follow it, its own subtrees among them.
    const std::string prefix = path.empty() ? std::string() : upper(path) + "\\";
    uint32_t seen = 0;
    for (auto it = reg.store.lower_bound(prefix); it != reg.store.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        // Skips the root's own record, whose path is as short as the empty prefix, and everything
        // deeper than one level. Below "A", "A\B" counts and "A\B\C" does not.
        if (it->first.size() == prefix.size() || it->first.find('\\', prefix.size()) != std::string::npos) continue;
        if (seen++ == index) {
            name = it->second.path.substr(prefix.size());
            return HOSTREG_OK;
        }
    }
    return HOSTREG_NO_MORE_ITEMS;
}

int32_t hostreg_enum_value(HKEY key, uint32_t index, std::string& name) {
    std::string path;
    int32_t rc = key_with_access(key, KEY_QUERY_VALUE, path);
    if (rc != HOSTREG_OK) return rc;
    RegSession reg(false);
    if (reg.rc != HOSTREG_OK) return reg.rc;
    RegKey* k = find_key(reg.store, path, true);
    // Unlike hostreg_enum_key(), which only scans for children, this needs the key's own record,
    // so a deleted key gives HOSTREG_NOT_FOUND.
    if (!k) return HOSTREG_NOT_FOUND;
    if (index >= k->values.size()) return HOSTREG_NO_MORE_ITEMS;
    name = k->values[index].name;
    return HOSTREG_OK;
}

std::string hostreg_file() { return registry_file(); }

namespace testhooks {
// Frees every handle still open, so handles held by the caller must not be used afterwards, and
// removes the hook.
void hostreg_reset() {
    for (hostreg_key* k : live_keys()) delete k;
    live_keys().clear();
    g_open_hook = nullptr;
}
void hostreg_set_open_hook(hostreg_open_fn fn) { g_open_hook = fn; }
// Predefined roots are not counted, but a handle made by opening a root with an empty path is.
int hostreg_open_count() { return static_cast<int>(live_keys().size()); }
}  // namespace testhooks
