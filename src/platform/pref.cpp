// Preference front end and the product's default preferences.
#include "platform/pref.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "host/hostsys.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/prod.h"

namespace {

// Longest host name the defaults take.
constexpr size_t kHostNameMax = 64;
// Keys from this length on are not looked up with the terminal-mode prefix.
constexpr size_t kCliKeyLimit = 252;

// Null until create_with_defaults succeeds; from then on every operation here works on this one
// store.
PrefStore* g_store = nullptr;
// Empty means that no file was chosen yet; pref_Init and pref_Write then pick the default through
// pref_SetFileName.
char g_filename[PREF_FILENAME_MAX + 1] = "";
// Holds the result of engine_home, so a later successful call overwrites the text an earlier one
// returned.
char g_engine_home[VRK_MAXPATHLEN + 1];

// A name of exactly 64 characters is accepted. On failure out stays unchanged.
int host_name(std::string& out) {
    host_utsname u;
    if (host_uname(u) < 0) return 0;
    if (u.nodename.size() > kHostNameMax) {
        errno = E2BIG;
        return 0;
    }
    out = u.nodename;
    return 1;
}

// Drops a drive and turns the slashes: "C:\vrk\x" becomes "/vrk/x". The length is measured after
// the drive is gone, so those two characters do not count towards the limit.
const char* engine_home(const char* home) {
    if (home == nullptr) return nullptr;
    const char* h = home;
    if (std::isalpha(static_cast<unsigned char>(h[0])) && h[1] == ':') h += 2;
    size_t n = std::strlen(h);
    if (n > VRK_MAXPATHLEN) {
        errno = E2BIG;
        return nullptr;
    }
    // Built apart from the result buffer, so home may itself point to text returned by an earlier
    // call.
    char local[VRK_MAXPATHLEN + 1];
    for (size_t i = 0; i <= n; ++i) local[i] = h[i] == '\\' ? '/' : h[i];
    std::memcpy(g_engine_home, local, n + 1);
    return g_engine_home;
}

// Creates the store with the defaults; host is this machine's name.
int create_with_defaults(const std::string& host) {
    // The texts are copied into strings that live until the end of this function, because the
    // table below only holds pointers to them.
    std::string user = Env_GetUserName();
    const char* h = Path_GetHome(nullptr);
    std::string home = h != nullptr ? h : "";
    const char* eh = engine_home(prod_GetHome());
    std::string vrk_home = eh != nullptr ? eh : "";
    const char* eh_value = eh != nullptr ? vrk_home.c_str() : nullptr;  // null: section only

    // Read in threes as section, key and value; the null in a section's place ends the table, so
    // an entry must be added as a whole triple before it.
    const char* const defaults[] = {
        "Options", "database", "/database",
        "Options", "focus_asm", "TV/model/TV/1",
        "Options", "initial_role", "",
        "Options", "verbosity", "0",
        "Options", "ui_database_dir", "",
        "Options", "kq_only_mode", "FALSE",
        "Options", "engine_host", host.c_str(),
        "Options", "Proj.width", "610",
        "Options", "Proj.height", "400",
        "Options", "Message.width", "500",
        "Options", "Message.height", "300",
        "Options", "Hist.width", "600",
        "Options", "Hist.height", "400",
        "Options", "Object.shadowThickness", "1",
        "Startup information", "EngineType", "NT",
        "UNIX information", "User", user.c_str(),
        "Options", "remote_client", "TRUE",
        "Options", "DefaultFontHeight", "14",
        "Startup information", "Command", "${VRK_HOME}/bin/util/vrk_seng %s %s %s %s",
        "Options", "option_separators", "- /",
        "Options", "make_format", "nmake",
        "UNIX information", "Home", home.c_str(),
        "Engine environment variables", "VRK_HOME", eh_value,
        nullptr,
    };
    // g_store is assigned only after success, so a failed creation leaves it null and the next
    // call tries again.
    PrefStore* store = nullptr;
    if (!pref_create_from(&store, defaults)) return 0;
    g_store = store;
    return 1;
}

// Gives every operation a store without requiring pref_Init. The result is null when the host name
// cannot be had or the creation fails, and callers have to expect that.
PrefStore* store_or_create() {
    if (g_store != nullptr) return g_store;
    std::string host;
    if (!host_name(host)) return nullptr;
    create_with_defaults(host);
    return g_store;
}

}  // namespace

int pref_SetFileName(const char* path) {
    std::string name;
    if (path != nullptr) {
        const char* abs = Path_MakeAbsolute(path);
        if (abs == nullptr) return 0;
        name = abs;
    } else {
        // Only the Windows NT family has user profiles; elsewhere the Windows directory is not known
        // to this program, so both fall back to the root of drive C:.
        const char* dir = nullptr;
        if (Env_GetOsSpecific() == 102) dir = Env_Get("USERPROFILE");
        std::string d = dir != nullptr ? dir : "C:\\";
        const char* joined = Path_AddName(d.c_str(), "vrk");
        if (joined == nullptr) return 0;
        name = std::string(joined) + ".ini";
    }
    // Checked before anything is stored, so a name that is too long leaves the earlier file name
    // in force. Exactly PREF_FILENAME_MAX characters still fit.
    if (name.size() > PREF_FILENAME_MAX) {
        errno = E2BIG;
        return 0;
    }
    std::memcpy(g_filename, name.c_str(), name.size() + 1);
    // The name is already recorded here, so it remains in use even when setting the variable fails
    // and the result says so.
    return Env_Set("VRK_PREF_FILE", g_filename);
}

int pref_Init(const char* section, ...) {
    std::string host;
    // Needed even when the store exists already, so a failure here returns 0 before any entry or
    // file is taken in.
    if (!host_name(host)) return 0;
    if (g_store == nullptr && !create_with_defaults(host)) return 0;

    va_list ap;
    va_start(ap, section);
    // The caller has to end the list with a null pointer of type const char*, as nothing else
    // tells va_arg where to stop. A null key ends it too, while a null value is passed on.
    for (const char* s = section; s != nullptr; s = va_arg(ap, const char*)) {
        const char* key = va_arg(ap, const char*);
        const char* value = va_arg(ap, const char*);
        if (key == nullptr) break;
        // Mode 0 leaves the caller's entries unflagged, so pref_Write does not write them on their
        // own account.
        pref_set_string(g_store, s, key, value, 0);
    }
    va_end(ap);

    // A name chosen through pref_SetFileName before pref_Init is kept.
    if (g_filename[0] == '\0') pref_SetFileName(nullptr);

    if (const char* home = prod_GetHome()) {
        if (const char* sys = Path_AddName(home, "etc\\vrk")) {
            std::string system_file = std::string(sys) + ".ini";
            // Read before the user file so that the user's entries win. Its last argument is 0 and
            // the user file's is 1, since only the latter's entries are to be written back. The
            // results of both reads are ignored, so 1 is returned even without the files.
            pref_read_file(g_store, system_file.c_str(), "Options", 0);
        }
    }
    if (g_filename[0] != '\0') pref_read_file(g_store, g_filename, "Options", 1);
    return 1;
}

int pref_Write(const char* path) {
    PrefStore* store = store_or_create();
    if (store == nullptr) return 0;
    if (path == nullptr || *path == '\0') {
        // A default name is chosen only when it is needed; a write to an explicit path leaves
        // g_filename alone.
        if (g_filename[0] == '\0' && !pref_SetFileName(nullptr)) return 0;
        path = g_filename;
    }
    return pref_write_file(store, path);
}

int pref_IsThere(const char* section, const char* key) { return pref_has_entry(store_or_create(), section, key); }

const char* pref_Get(const char* section, const char* key) {
    PrefStore* store = store_or_create();
    if (store == nullptr || key == nullptr) return nullptr;
    // In terminal mode "verbosity" is first looked up as "Cli.verbosity", and the plain key serves
    // when that entry is missing. Keys of 252 characters or more go straight to the plain lookup.
    if (prod_GetModeTty() == 1 && std::strlen(key) < kCliKeyLimit) {
        std::string cli = std::string("Cli.") + key;
        if (const char* v = pref_get_string(store, section, cli.c_str())) return v;
    }
    return pref_get_string(store, section, key);
}

// Unlike pref_Get, the typed getters look up the key exactly as given, without trying "Cli." in
// terminal mode.
int pref_GetBoolean(const char* section, const char* key) {
    return pref_get_boolean_or_false(store_or_create(), section, key);
}

int pref_GetBooleanDefault(const char* section, const char* key, int def) {
    return pref_get_boolean(store_or_create(), section, key, def);
}

int pref_GetInteger(const char* section, const char* key) { return pref_get_integer(store_or_create(), section, key); }

// Sets the plain key only, so in terminal mode an existing "Cli." entry still takes precedence in
// pref_Get.
int pref_Set(const char* section, const char* key, const char* value, int mode) {
    PrefStore* store = store_or_create();
    if (store == nullptr) return 0;
    return pref_set_string(store, section, key, value, mode);
}

int pref_SetBoolean(const char* section, const char* key, int flag, int mode) {
    PrefStore* store = store_or_create();
    if (store == nullptr) return 0;
    return pref_set_boolean(store, section, key, flag, mode);
}

int pref_SetInteger(const char* section, const char* key, int number, int mode) {
    PrefStore* store = store_or_create();
    if (store == nullptr) return 0;
    return pref_set_integer(store, section, key, number, mode);
}

const char* pref_GetOffset(const char* section, int n) {
    return pref_get_nth_entry_text(store_or_create(), section, n);
}

const char* pref_GetOffsetValue(const char* section, int n) {
    return pref_get_nth_value(store_or_create(), section, n);
}

const char* pref_GetOffsetName(const char* section, int n) { return pref_get_nth_name(store_or_create(), section, n); }

int pref_GetType(const char* section, const char* key) { return pref_get_type(store_or_create(), section, key); }

int pref_GetEntries(const char* section) { return pref_count_entries(store_or_create(), section); }

char** pref_GetPairs(const char* section) { return pref_get_pairs(store_or_create(), section); }

int pref_FreeEntries(char** pairs) { return pref_free(pairs); }

int pref_FixDatabasePath() {
    const char* v = pref_Get("Options", "database");
    if (v == nullptr) return 1;
    // A copy, because "/db" is appended to it and the store's own text must not be changed in
    // place.
    std::string db = v;
    if (db.size() > VRK_MAXPATHLEN) {
        errno = E2BIG;
        return 0;
    }
    const char* last = Path_GetNameLast(db.c_str());
    // Makes repeated calls harmless: "/database" becomes "/database/db" once and is then left
    // alone. The comparison is case-sensitive, so a last component "DB" still gets "/db" appended.
    if (last != nullptr && std::strcmp(last, "db") == 0) return 1;
    db += "/db";
    return pref_Set("Options", "database", db.c_str(), 1);
}

namespace testhooks {
// Only the pointer and the name are cleared; the VRK_PREF_FILE variable keeps its value.
void pref_reset() {
    // The store's records are not freed: a test process ends soon after.
    g_store = nullptr;
    g_filename[0] = '\0';
}

const char* pref_engine_home(const char* home) { return engine_home(home); }
PrefStore* pref_store() { return store_or_create(); }
const char* pref_file_name() { return g_filename; }
}  // namespace testhooks
