// Windows services (see winsvc.h).

#include "platform/winsvc.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "host/hostsys.h"
#include "host/hostvol.h"
#include "platform/msgprint.h"

namespace {

// Each value indexes both kOpNames and WinsvcState::entry. A new operation goes before kOpCount,
// which sizes both arrays, and its name goes at the same position in kOpNames.
enum Op {
    kIsObjSecure,
    kMakeObjSecure,
    kMakeDirTreeSecure,
    kMakeObjUnsecure,
    kSetObjOwner,
    kSetDirTreeOwner,
    kAddAccess,
    kAddAccessDir,
    kCheckUser,
    kIsPrimaryDomainController,
    kIsBackupDomainController,
    kIsSystemAccount,
    kGetPrimaryDCName,
    kGetDCName,
    kGetComputerDomain,
    kOpCount
};

// These strings are the lookup keys handed to the library, in the order of Op. A name out of place
// would make resolve() fetch another operation's entry and call it through the wrong signature.
const char* const kOpNames[kOpCount] = {
    "Sc_IsObjSecure",     "Sc_MakeObjSecure",   "Sc_MakeDirTreeSecure",         "Sc_MakeObjUnsecure",
    "Sc_SetObjOwner",     "Sc_SetDirTreeOwner", "Sc_AddAccess",                 "Sc_AddAccessDir",
    "OS_CheckUser",       "OS_IsPrimaryDomainController", "OS_IsBackupDomainController",
    "OS_IsSystemAccount", "OS_GetPrimaryDCName", "OS_GetDCName",                "OS_GetComputerDomain",
};

// The state leaves none at the first load attempt. Keeping failed apart from none is what stops
// later calls from trying again.
enum class LoadState { none, loaded, failed };

// One process-wide record for the load result, the resolved entries and the test settings. A null
// entry means not resolved yet, and a null library selects the built-in lookup.
struct WinsvcState {
    LoadState load = LoadState::none;
    LoadDll_proc entry[kOpCount] = {};
    testhooks::winsvc_library_fn library = nullptr;
    bool fail_load = false;
    bool hide_ex = false;
};

// The record is built on first use, so code running during static initialisation elsewhere can
// already call in.
WinsvcState& state() {
    static WinsvcState s;
    return s;
}

LoadDll_proc builtin_library(const char* name) { return reinterpret_cast<LoadDll_proc>(hostsec_find(name)); }

// Gives the typed entry of an operation. The first successful lookup is cached in the shared
// state; a failed one leaves the slot null, so the next call looks again and prints the message
// again. Fn must be the signature that belongs to op, because the cast hides a mismatch from the
// compiler.
template <class Fn>
Fn resolve(Op op) {
    WinsvcState& s = state();
    // LoadDll_get_function loads the library when needed, so the forwarders require no earlier
    // LoadDll_load call.
    if (!s.entry[op]) s.entry[op] = LoadDll_get_function(kOpNames[op]);
    if (!s.entry[op]) {
        message_print(3, "Cannot locate function %s()!!!\n", kOpNames[op]);
        return nullptr;
    }
    // Entries are stored under one generic function pointer type and must be cast back to their
    // real type before the call.
    return reinterpret_cast<Fn>(s.entry[op]);
}

// Stands in for a null text in messages, since a null argument for %s is undefined in printf-style
// formatting.
const char* show(const char* s) { return s ? s : "(null)"; }

// These are the types whose data Registry_GetValue must hand back terminated; other types are
// returned as raw bytes.
bool is_text_type(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Connects to the machine's root; prints the failure.
bool connect_root(const char* machine, HKEY root, HKEY* out) {
    int32_t rc = hostreg_connect(machine, root, out);
    if (rc != HOSTREG_OK) {
        message_print(0, "RegConnectRegistry failed, machine name:%s, error:%d", show(machine), static_cast<int>(rc));
        return false;
    }
    return true;
}

// Opens a key below the connected root; the error code (0 for success).
int32_t open_key(HKEY root, const char* key, uint32_t access, HKEY* out) {
    return hostreg_open_key(root, key, access, out);
}

// Closes a key and the root it was opened under.
void close_both(HKEY key, HKEY root) {
    // Null handles are skipped, so callers can pass null for whatever they did not open or want to
    // keep. The key goes before the root it was opened under.
    if (key) hostreg_close_key(key);
    if (root) hostreg_close_key(root);
}

// Connects to the machine's root and opens a key below it. A failure is printed (the open's as
// "<what> failed, Key:%s, error:%d"), leaves nothing open and gives false.
bool connect_and_open(const char* what, const char* machine, HKEY root, const char* key, uint32_t access,
                      HKEY* r, HKEY* k) {
    if (!connect_root(machine, root, r)) return false;
    int32_t rc = open_key(*r, key, access, k);
    if (rc != HOSTREG_OK) {
        message_print(0, "%s failed, Key:%s, error:%d", what, show(key), static_cast<int>(rc));
        // The caller returns at once on false and closes nothing, so the connected root has to be
        // released here.
        close_both(nullptr, *r);
        return false;
    }
    return true;
}

// The common frame of the three securing operations: open with `access`, run `call`, report.
template <class Call>
int secure_key(const char* what, const char* machine, HKEY root, const char* key, uint32_t access, Call call) {
    // The operation receives the address of the key handle, not the handle itself. Both handles
    // are closed whether it succeeds or not, and any nonzero answer becomes 1.
    HKEY r = nullptr, k = nullptr;
    if (!connect_and_open(what, machine, root, key, access, &r, &k)) return 0;
    int ok = call(&k);
    if (!ok) message_print(0, "%s failed, Key:%s", what, show(key));
    close_both(k, r);
    return ok ? 1 : 0;
}

// Gives a fixed text for a Windows error code, or null when the code is not listed; winerr_print
// turns that null into its "unknown error" message.
const char* error_text(uint32_t code) {
    switch (code) {
    case 0: return "The operation completed successfully.";
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 4: return "The system cannot open the file.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 8: return "Not enough memory resources are available to process this command.";
    case 15: return "The system cannot find the drive specified.";
    case 17: return "The system cannot move the file to a different disk drive.";
    case 19: return "The media is write protected.";
    case 31: return "A device attached to the system is not functioning.";
    case 53: return "The network path was not found.";
    case 87: return "The parameter is incorrect.";
    case 109: return "The pipe has been ended.";
    case 112: return "There is not enough space on the disk.";
    case 145: return "The directory is not empty.";
    case 183: return "Cannot create a file when that file already exists.";
    // This text is printed as an argument of %s, so the %1 appears literally and is not taken as a
    // format.
    case 193: return "%1 is not a valid Win32 application.";
    case 206: return "The filename or extension is too long.";
    case 234: return "More data is available.";
    case 1009: return "The configuration registry database is corrupt.";
    case 1016: return "An I/O operation initiated by the registry failed unrecoverably.";
    default: return nullptr;
    }
}

// The drive part of a path: its first two characters and "\".
std::string drive_root(const char* path) {
    // A null path is treated as empty and gives just "\", while "C:\data" gives "C:\". Taking
    // substr from position 0 is valid even for an empty string.
    std::string p = path ? path : "";
    return p.substr(0, 2) + "\\";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The helper library

int LoadDll_load(const char* directory) {
    (void)directory;  // the library is part of this program: any directory finds it
    // The outcome is decided once and kept. Every later call answers from the stored state, and a
    // failed state sets errno again each time.
    WinsvcState& s = state();
    if (s.load == LoadState::loaded) return 1;
    if (s.load == LoadState::none) {
        host_version_info v{};
        // Platform id 2 is Windows NT. A nonzero answer from the version query also counts as NT,
        // so only a zero answer with another id rules the library out.
        bool nt = host_get_version_info(v) != 0 || v.platform_id == 2;
        s.load = nt && !s.fail_load ? LoadState::loaded : LoadState::failed;
    }
    if (s.load == LoadState::loaded) return 1;
    errno = 2;
    return 0;
}

// The name is checked before anything is loaded, so a null name never triggers the load. An
// installed test library replaces the built-in lookup but still depends on a successful load.
LoadDll_proc LoadDll_get_function(const char* name) {
    if (!name) {
        errno = 22;
        return nullptr;
    }
    if (!LoadDll_load(nullptr)) return nullptr;
    WinsvcState& s = state();
    LoadDll_proc p = s.library ? s.library(name) : builtin_library(name);
    if (!p) errno = 22;
    return p;
}

// The forwarders below share this pattern: resolve the entry, then call it with unchanged
// arguments. Their 0 can come from the operation itself or from a missing entry; only the latter
// prints the "Cannot locate function" message.
int Sc_IsObjSecure(const char* name, int kind, int flag, int isdir) {
    auto fn = resolve<Sc_IsObjSecure_fn>(kIsObjSecure);
    return fn ? fn(name, kind, flag, isdir) : 0;
}

// The object is untyped because its meaning depends on kind: Registry_MakeSecure passes the
// address of an HKEY with HOSTSEC_KIND_REGKEY.
int Sc_MakeObjSecure(const void* object, int kind, int flag, int isdir) {
    auto fn = resolve<Sc_MakeObjSecure_fn>(kMakeObjSecure);
    return fn ? fn(object, kind, flag, isdir) : 0;
}

int Sc_MakeDirTreeSecure(const char* dir, int flag) {
    auto fn = resolve<Sc_MakeDirTreeSecure_fn>(kMakeDirTreeSecure);
    return fn ? fn(dir, flag) : 0;
}

int Sc_MakeObjUnsecure(const char* name, int kind) {
    auto fn = resolve<Sc_MakeObjUnsecure_fn>(kMakeObjUnsecure);
    return fn ? fn(name, kind) : 0;
}

int Sc_SetObjOwner(const void* object, int kind, const char* domain, const char* user) {
    auto fn = resolve<Sc_SetObjOwner_fn>(kSetObjOwner);
    return fn ? fn(object, kind, domain, user) : 0;
}

int Sc_SetDirTreeOwner(const char* dir, const char* domain, const char* user) {
    auto fn = resolve<Sc_SetDirTreeOwner_fn>(kSetDirTreeOwner);
    return fn ? fn(dir, domain, user) : 0;
}

// The registry caller sets iskey to 1 and passes the address of its open key handle as object.
int Sc_AddAccess(const void* object, int kind, const char* domain, const char* user, int access, int iskey) {
    auto fn = resolve<Sc_AddAccess_fn>(kAddAccess);
    return fn ? fn(object, kind, domain, user, access, iskey) : 0;
}

int Sc_AddAccessDir(const char* dir, const char* domain, const char* user, int access) {
    auto fn = resolve<Sc_AddAccessDir_fn>(kAddAccessDir);
    return fn ? fn(dir, domain, user, access) : 0;
}

int OS_CheckUser(const char* domain, const char* user) {
    auto fn = resolve<OS_CheckUser_fn>(kCheckUser);
    return fn ? fn(domain, user) : 0;
}

int OS_IsPrimaryDomainController(const char* computer) {
    auto fn = resolve<OS_IsPrimaryDomainController_fn>(kIsPrimaryDomainController);
    return fn ? fn(computer) : 0;
}

int OS_IsBackupDomainController(const char* computer) {
    auto fn = resolve<OS_IsBackupDomainController_fn>(kIsBackupDomainController);
    return fn ? fn(computer) : 0;
}

int OS_IsSystemAccount(const char* domain, const char* user) {
    auto fn = resolve<OS_IsSystemAccount_fn>(kIsSystemAccount);
    return fn ? fn(domain, user) : 0;
}

// When the entry is missing, the buffer is left untouched, so its content may be used only after a
// nonzero answer. The same holds for the two name queries below.
int OS_GetPrimaryDCName(const char* domain, char* buffer, int size) {
    auto fn = resolve<OS_GetPrimaryDCName_fn>(kGetPrimaryDCName);
    return fn ? fn(domain, buffer, size) : 0;
}

int OS_GetDCName(const char* domain, char* buffer, int size) {
    auto fn = resolve<OS_GetDCName_fn>(kGetDCName);
    return fn ? fn(domain, buffer, size) : 0;
}

int OS_GetComputerDomain(char* buffer, int size) {
    auto fn = resolve<OS_GetComputerDomain_fn>(kGetComputerDomain);
    return fn ? fn(buffer, size) : 0;
}

// ---------------------------------------------------------------------------------------------
// Registry

int Registry_GetValue(const char* machine, HKEY root, const char* key, const char* name, void* buffer,
                      uint32_t size) {
    HKEY r = nullptr, k = nullptr;
    if (!connect_and_open("RegOpenKeyEx", machine, root, key, KEY_READ, &r, &k)) return 0;
    // The variable got goes in as the buffer's capacity and comes back as the stored length, which
    // the terminator check below relies on.
    uint32_t type = REG_NONE, got = size;
    int32_t rc = hostreg_query_value(k, name, &type, buffer, &got);
    if (rc == HOSTREG_OK && is_text_type(type)) {
        char* text = static_cast<char*>(buffer);
        // An empty text has no last byte to inspect, so it is handled before text[got - 1]. With a
        // size of 0 not even "" fits, and the read is refused.
        if (got == 0) {
            // Setting rc sends the refusal down the same path as a failed query: it is printed
            // below and answered with 0. For example, three bytes "abc" in a buffer of 4 get a
            // terminator at index 3, but in a buffer of 3 they are refused.
            if (size == 0) rc = HOSTREG_MORE_DATA;
            else text[0] = '\0';
        } else if (text[got - 1] != '\0') {
            // A text stored without its terminator: terminate it within the buffer, or refuse it.
            if (got < size) text[got] = '\0';
            else rc = HOSTREG_MORE_DATA;
        }
    }
    if (rc != HOSTREG_OK)
        message_print(0, "RegQueryValueEx failed, Key:%s Value:%s, error:%d", show(key), show(name), static_cast<int>(rc));
    close_both(k, r);
    return rc == HOSTREG_OK ? 1 : 0;
}

// The data is written as given: size counts bytes, and no terminator is added for text types. The
// text overload below takes care of that.
int Registry_SetValue(const char* machine, HKEY root, const char* key, const char* name, uint32_t type,
                      const void* data, uint32_t size) {
    HKEY r = nullptr, k = nullptr;
    if (!connect_and_open("RegOpenKeyEx", machine, root, key, KEY_SET_VALUE, &r, &k)) return 0;
    int32_t rc = hostreg_set_value(k, name, type, data, size);
    if (rc != HOSTREG_OK)
        message_print(0, "RegSsetValueEx failed, Key:%s Value:%s, error:%d", show(key), show(name), static_cast<int>(rc));
    close_both(k, r);
    return rc == HOSTREG_OK ? 1 : 0;
}

int Registry_SetValue(const char* machine, HKEY root, const char* key, const char* name, uint32_t type,
                      const char* text) {
    // A null text is stored as the empty string, which is one byte. "abc" is stored as four bytes,
    // so a reader finds the terminator in the data.
    const char* t = text ? text : "";
    return Registry_SetValue(machine, root, key, name, type, t, static_cast<uint32_t>(strlen(t) + 1));
}

// Connects to the root itself instead of using connect_and_open, because the key may not exist
// yet. The new key's handle is closed again; a caller who wants to work in the key opens it
// separately.
int Registry_CreateKey(const char* machine, HKEY root, const char* key, uint32_t access,
                       const void* security_attributes, uint32_t* disposition) {
    (void)security_attributes;  // the registry file's owner and mode are its whole security
    HKEY r = nullptr, k = nullptr;
    if (!connect_root(machine, root, &r)) return 0;
    int32_t rc = hostreg_create_key(r, key, "Application Global Data", access, &k, disposition);
    if (rc != HOSTREG_OK)
        message_print(0, "RegCreateKeyEx failed, SubKey:%s, error:%d", show(key), static_cast<int>(rc));
    close_both(k, r);
    return rc == HOSTREG_OK ? 1 : 0;
}

int Registry_CreateKeyDefault(const char* machine, HKEY root, const char* key, uint32_t access,
                              uint32_t* disposition) {
    return Registry_CreateKey(machine, root, key, access, nullptr, disposition);
}

// Deletion works from the root by key path, so the key itself is not opened here and only the root
// needs closing.
int Registry_DeleteKey(const char* machine, HKEY root, const char* key) {
    HKEY r = nullptr;
    if (!connect_root(machine, root, &r)) return 0;
    int32_t rc = hostreg_delete_key(r, key);
    if (rc != HOSTREG_OK)
        message_print(0, "RegDeleteKey failed, SubKey:%s, error:%d", show(key), static_cast<int>(rc));
    close_both(nullptr, r);
    return rc == HOSTREG_OK ? 1 : 0;
}

// Tests existence by opening the key with the requested access. Any failure to connect or open
// gives 0, including a refusal of that access, and prints a message.
int Registry_KeyExists(const char* machine, HKEY root, const char* key, uint32_t access) {
    HKEY r = nullptr, k = nullptr;
    if (!connect_and_open("RegOpenKeyEx", machine, root, key, access, &r, &k)) return 0;
    close_both(k, r);
    return 1;
}

int Registry_QueryValue(const char* machine, HKEY root, const char* key, uint32_t access, const char* name) {
    HKEY r = nullptr, k = nullptr;
    // KEY_QUERY_VALUE is added to the caller's access because the query below needs it.
    if (!connect_and_open("RegOpenKeyEx", machine, root, key, access | KEY_QUERY_VALUE, &r, &k)) return 0;
    // With null type, buffer and size, the query tests for the value without fetching its data.
    int32_t rc = hostreg_query_value(k, name, nullptr, nullptr, nullptr);
    if (rc != HOSTREG_OK)
        message_print(0, "RegQueryValueEx failed, Key:%s Value:%s, error:%d", show(key), show(name), static_cast<int>(rc));
    close_both(k, r);
    return rc == HOSTREG_OK ? 1 : 0;
}

int Registry_QueryValue(const char* machine, HKEY root, const char* key, const char* name) {
    return Registry_QueryValue(machine, root, key, KEY_QUERY_VALUE, name);
}

// Unlike the other operations, this one hands an open key to the caller and returns the error code
// itself, so it does not go through connect_root, which reports only true or false.
int32_t Registry_OpenKey(const char* machine, HKEY root, const char* key, uint32_t access, HKEY* out) {
    // Cleared first, so that a failed connection leaves null and not an old handle in the caller's
    // variable.
    if (out) *out = nullptr;
    HKEY r = nullptr;
    int32_t rc = hostreg_connect(machine, root, &r);
    if (rc != HOSTREG_OK) {
        message_print(0, "RegConnectRegistry failed, machine name:%s, error:%d", show(machine), static_cast<int>(rc));
        return rc;
    }
    rc = open_key(r, key, access, out);
    if (rc != HOSTREG_OK)
        message_print(0, "RegOpenKeyEx failed, Key:%s, error:%d", show(key), static_cast<int>(rc));
    // Only the root is closed. The key stays open for the caller, who must close it.
    close_both(nullptr, r);
    return rc;
}

int Registry_MakeSecure(const char* machine, HKEY root, const char* key, int flag) {
    // WRITE_DAC is the right needed to change a key's access list, and READ_CONTROL allows reading
    // its security descriptor.
    return secure_key("Registry_MakeSecure", machine, root, key, WRITE_DAC | READ_CONTROL,
                      [flag](HKEY* k) { return Sc_MakeObjSecure(k, HOSTSEC_KIND_REGKEY, flag, 0); });
}

int Registry_SetOwner(const char* machine, HKEY root, const char* key, const char* domain, const char* user) {
    // Changing the owner needs WRITE_OWNER in place of the WRITE_DAC used by the two access list
    // operations.
    return secure_key("Registry_SetOwner", machine, root, key, WRITE_OWNER | READ_CONTROL,
                      [domain, user](HKEY* k) { return Sc_SetObjOwner(k, HOSTSEC_KIND_REGKEY, domain, user); });
}

int Registry_AddAccess(const char* machine, HKEY root, const char* key, const char* domain, const char* user,
                       int access) {
    return secure_key("Registry_AddAccess", machine, root, key, WRITE_DAC | READ_CONTROL,
                      [domain, user, access](HKEY* k) {
                          return Sc_AddAccess(k, HOSTSEC_KIND_REGKEY, domain, user, access, 1);
                      });
}

// ---------------------------------------------------------------------------------------------
// Volumes and errors

const char* winutil_root(const char* path) {
    // The result lives in one static buffer that the next call overwrites, so callers copy it if
    // they need it longer. It holds 512 characters plus the terminator.
    static char buffer[513];
    std::string p = path ? path : "";
    std::string root;
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    // Two leading separators of either kind mark a UNC path. "//srv/vol/a" becomes "\\srv\vol\": i
    // stops at the separator after srv, j at the one after vol, and the rest is dropped.
    if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
        size_t i = 2;
        while (i < p.size() && !sep(p[i])) ++i;
        root = "\\\\" + p.substr(2, i - 2) + "\\";
        if (i < p.size()) {
            size_t j = i + 1;
            while (j < p.size() && !sep(p[j])) ++j;
            // An empty share name adds nothing, so "\\srv\" stays "\\srv\" without a second
            // trailing backslash.
            if (j > i + 1) root += p.substr(i + 1, j - i - 1) + "\\";
        }
    } else {
        // Only the first two characters count here: "C:\dir" gives "C:\", and an empty or null
        // path gives "\".
        root = p.substr(0, 2) + "\\";
    }
    // Only a UNC path can get this long, since the other branch yields at most three characters.
    if (root.size() > 512) {
        errno = 7;
        buffer[0] = '\0';
        return buffer;
    }
    memcpy(buffer, root.c_str(), root.size() + 1);
    return buffer;
}

int winutil_is_ntfs(const char* path) {
    std::string root = winutil_root(path);
    std::string name;
    // A root always ends in a backslash, so an empty one means it was too long; errno is then the
    // 7 set by winutil_root. The host call is skipped in that case.
    if (root.empty() || host_volume_fs_name(root.c_str(), name) != 0) {
        winerr_print("GetVolumeInformation()", host_win32_error(errno));
        return 0;
    }
    return name == "NTFS" ? 1 : 0;
}

// Passes the whole path to the extended query, and falls back to the cluster-based one when tests
// hide that query.
int winutil_disk_free(const char* path, float* megabytes) {
    if (state().hide_ex) {
        message_print(0, "GetDiskFreeSpaceEx() not found.\n");
        return winutil_disk_free_old(path, megabytes);
    }
    message_print(0, "Calling GetDiskFreeSpaceEx().\n");
    uint64_t free_bytes = 0;
    if (host_disk_free_bytes(path, &free_bytes, nullptr) != 0) {
        winerr_print("GetDiskFreeSpaceEx()", host_win32_error(errno));
        return 0;
    }
    // The integer division comes before the conversion to float, so the amount is cut to whole
    // megabytes: 1,572,864 bytes give 1.0, not 1.5.
    if (megabytes) *megabytes = static_cast<float>(free_bytes / 1048576u);
    return 1;
}

int winutil_disk_free_old(const char* path, float* megabytes) {
    message_print(0, "Calling GetDiskFreeSpace().\n");
    std::string root = drive_root(path);
    uint32_t spc = 0, bps = 0, free_clusters = 0, total = 0;
    if (host_disk_free_clusters(root.c_str(), &spc, &bps, &free_clusters, &total) != 0) {
        winerr_print("GetDiskFreeSpace()", host_win32_error(errno));
        return 0;
    }
    // Widening the first factor makes the whole product 64-bit. With 8 sectors per cluster, 512
    // bytes per sector and 2,000,000 free clusters it is 8,192,000,000 bytes, which would wrap in
    // 32 bits; the result is 7812 megabytes.
    uint64_t bytes = static_cast<uint64_t>(spc) * bps * free_clusters;
    if (megabytes) *megabytes = static_cast<float>(bytes / 1048576u);
    return 1;
}

int winutil_drive_type(const char* path) {
    return host_drive_type(drive_root(path).c_str()) == HOST_DRIVE_FIXED ? 1 : 0;
}

// The answer tells whether the code was unknown, not whether printing worked: 0 means a text was
// found. Callers in this module ignore it and return their own failure.
int winerr_print(const char* label, uint32_t code) {
    const char* text = error_text(code);
    if (!text) {
        message_print(0, "%s: An unknown error occured with error code: %d\n", show(label), static_cast<int>(code));
        return 1;
    }
    message_print(0, "%s: %s\n", show(label), text);
    return 0;
}

namespace testhooks {
// Entries already resolved keep their old target, so install the library before the first
// forwarded call or after winsvc_reset().
void winsvc_set_library(winsvc_library_fn fn) { state().library = fn; }
// Matters only while no load has been attempted; a stored result is not revised.
void winsvc_fail_load(bool fail) { state().fail_load = fail; }
void winsvc_hide_disk_free_ex(bool hide) { state().hide_ex = hide; }
// Assigning a fresh record also clears the replaced library and both flags, so tests reset first
// and then set their hooks.
void winsvc_reset() { state() = WinsvcState{}; }
}  // namespace testhooks
