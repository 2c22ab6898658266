/*
 * Connects database paths and names to the server that holds them, prepares the client's
 * connection to that server, and loads unload files into new databases. A database directory's
 * server file yields a word of the form "<db>@<server>"; the part after the @ leads through the
 * registry to a host, and server, host and administrator account then go to dbu_set_environment.
 * That preparation must come before a dbu_open, and it is remembered in g_prepared. Loading
 * combines the preparation, a per-name lock file, external programs and the utility connection.
 * Failures are printed by message_print and answered by 0 or a null pointer.
 */
#include "db/orvdbut.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

#include "db/dbhooks.h"
#include "db/dbidx.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "host/hostlock.h"
#include "host/hostnet.h"
#include "host/hostsys.h"
#include "platform/conint.h"
#include "platform/crypt.h"
#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/msgprint.h"
#include "platform/path.h"
#include "platform/pathfs.h"
#include "platform/process.h"
#include "platform/prod.h"
#include "platform/winsvc.h"

namespace {

constexpr const char* kProduct = "Kso Dunmarre Vantrel";
// Below this key each server has a subkey of its own name: orvdbut_server_host reads HOST from it,
// orvdbut_set_sqlhosts creates and fills it.
constexpr const char* kSqlhosts = "SOFTWARE\\ORVANDEL\\SQLHOSTS";
constexpr int kWord = 512;     // a server file's word, a database name
constexpr int kRecord = 512;   // the administrator's record
constexpr int kLine = 4096;    // a command line

// The server the client's connection environment is prepared for (lower case; empty: none). The
// environment is one per process, so a database on another server prepares it again.
std::string g_prepared;
bool g_prepared_any = false;  // tests: the environment they put stands for every server

// Wipes a buffer that held a password, in a way the compiler keeps.
void wipe(char* p, size_t n) {
    // A plain memset of a buffer that is not read again may be dropped by the compiler as a dead
    // store; writes through a volatile pointer may not.
    volatile char* v = p;
    while (n--) *v++ = 0;
}

// Copies all or nothing: a text that does not fit with its terminator gives false and leaves the
// buffer as it was. With size 10, nine characters fit and ten do not.
bool copy_out(const std::string& s, char* buffer, int size) {
    if (!buffer || size <= 0 || s.size() >= static_cast<size_t>(size)) return false;
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return true;
}

std::string quoted(const char* s) { return std::string("\"") + (s ? s : "") + "\""; }

// The next blank-separated word of the stream, at most max characters: 1 and the word, 0 at the
// end, -1 for a longer word (never cut).
int read_word(FILE* f, std::string& word, size_t max) {
    word.clear();
    int c;
    // Leading blanks, line ends included, are skipped, so a file that starts with empty lines
    // still gives its first word.
    while ((c = std::fgetc(f)) != EOF && std::isspace(c)) {}
    if (c == EOF) return 0;
    while (c != EOF && !std::isspace(c)) {
        // The length is tested before the character is added, so a word of exactly max characters
        // passes. With max 3, "abc" gives 1 and "abcd" gives -1.
        if (word.size() == max) return -1;
        word.push_back(static_cast<char>(c));
        c = std::fgetc(f);
    }
    return 1;
}

// False leaves out unchanged. An existing but empty value is a success with an empty text, so
// callers that need content test for that themselves.
bool reg_value(const std::string& key, const char* name, std::string& out) {
    char buf[kWord + 1];
    if (!Registry_GetValue(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), name, buf, sizeof buf)) return false;
    out = buf;
    return true;
}

bool reg_set(const std::string& key, const char* name, const char* text) {
    if (Registry_SetValue(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, text)) return true;
    message_print(3, "Could not set the value %s in registry key %s.\n", name, key.c_str());
    return false;
}

// The program of a product directory, which must exist: 1 and its path.
bool product_program(const char* dir, const char* program, std::string& out) {
    // A null directory skips the path call and ends in the same message as a failed one.
    const char* p = dir ? Path_AddName(dir, program) : nullptr;
    if (!p) {
        message_print(3, "Path_AddName(%s, %s) failed.\n", dir ? dir : "", program);
        return false;
    }
    out = p;
    if (!Path_IsThere(out.c_str())) {
        message_print(3, "The file %s does not exist.\n", out.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Joins the last name of the path and the server: "/data/sales" with "srv1" gives "sales@srv1". A
// null server is taken as empty and gives "sales@", which orvdbut_init_db_server later treats as a
// name without a server. Returns the caller's buffer, or null when the path has no last name or
// the result does not fit.
char* Orvdbut_create_database_name(const char* path, const char* server, char* buffer, int size) {
    message_print(0, "Computing database name for %s, server=%s\n", path ? path : "", server ? server : "");
    const char* last = path ? Path_GetNameLast(path) : nullptr;
    if (!last || !*last) {
        message_print(3, "Orvdbut_create_database_name: Bad database path: %s\n", path ? path : "");
        return nullptr;
    }
    const std::string name = std::string(last) + "@" + (server ? server : "");
    if (!copy_out(name, buffer, size)) {
        message_print(3, "Orvdbut_create_database_name: Bufsize too small for database name (%d)\n", size);
        return nullptr;
    }
    return buffer;
}

// Takes the first word of the file db/orvandeldb under the database directory, which is the full
// name in the form "<db>@<server>". The form is not checked here: callers that need the server
// look for the @ themselves. An empty file or a word longer than size - 1 is a failure, never a
// shortened name.
char* orvdbut_read_server_file(const char* path, char* buffer, int size) {
    const char* dbdir = Path_AddName(path ? path : "", "db");
    const char* file = dbdir ? Path_AddName(dbdir, "orvandeldb") : nullptr;
    if (!file) {
        message_print(3, "PathAddName(%s, %s) returned NULL.\n", dbdir ? dbdir : (path ? path : ""),
                      dbdir ? "orvandeldb" : "db");
        return nullptr;
    }
    const std::string name = file;
    FILE* f = FileSys_fopen(name.c_str(), "r");
    if (!f) {
        message_print(3, "Cannot open file %s.\n", name.c_str());
        return nullptr;
    }
    std::string word;
    // A size of 0 or less becomes a maximum of 0, so the subtraction cannot wrap to a huge size_t
    // and any word found is refused as too long.
    const int rc = read_word(f, word, size > 0 ? static_cast<size_t>(size - 1) : 0);
    std::fclose(f);
    if (rc != 1 || !copy_out(word, buffer, size)) {
        message_print(3, "Cannot read from file %s\n", name.c_str());
        return nullptr;
    }
    return buffer;
}

char* orvdbut_db_server(const char* path, char* buffer, int size) {
    char word[kWord + 1];
    if (!orvdbut_read_server_file(path, word, sizeof word)) {
        message_print(3, "Cannot get database name for %s\n", path ? path : "");
        return nullptr;
    }
    const char* at = std::strchr(word, '@');
    // A word without an @, or with nothing behind it, gives null without a message, unlike an
    // unreadable server file.
    if (!at || !at[1] || !copy_out(at + 1, buffer, size)) return nullptr;
    return buffer;
}

// Finds the server for a name that carries none. This machine's own ORVANDELSERVER value comes
// first; without it, or when it is empty, the main server name kept in the registry is used. The
// host is then looked up for whichever was chosen, and a failure there fails the whole call even
// though server is already filled.
char* Orvdbut_dflt_server(char* server, int server_size, char* host, int host_size) {
    std::string computer;
    if (host_get_computer_name(computer) != 0) {
        // errno is saved first, since the printing that follows may change it.
        const int err = errno;
        message_print(3, "GetComputerName() in Orvdbut_dflt_server()\n");
        message_print(3, "error no: %d\n", err);
        return nullptr;
    }
    const std::string key = std::string("SOFTWARE\\ORVANDEL\\Varlin\\") + prod_ServerName(computer.c_str()) +
                            "\\Environment";
    std::string value;
    if (reg_value(key, "ORVANDELSERVER", value) && !value.empty()) {
        message_print(0, "Local machine is ORVANDEL Varlin server.\n");
        if (!copy_out(value, server, server_size)) return nullptr;
    } else {
        if (!server || server_size <= 0 || !prod_GetRegMachineName(server, server_size)) {
            message_print(3, "Cannot get default server from the registry.\n");
            return nullptr;
        }
        message_print(0, "Using main server, %s, as default for server.\n", server);
    }
    if (!orvdbut_server_host(server, host, host_size)) {
        message_print(3, "Could not determine the hostname for server %s.\n", quoted(server).c_str());
        return nullptr;
    }
    return server;
}

// Gives the HOST value from the server's registry key. A missing key is not a failure of the call:
// the messages are printed, the main server computer's name is used as the host and the answer is
// still 1 if that name can be read. A key that exists but has no readable HOST, or one that does
// not fit, gives 0.
int orvdbut_server_host(const char* server, char* host, int size) {
    const std::string key = std::string(kSqlhosts) + "\\" + (server ? server : "");
    if (!Registry_KeyExists(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ)) {
        message_print(3, "The key %s in HKEY_LOCAL_MACHINE does not exist.  Cannot determine the hostname.\n",
                      key.c_str());
        message_print(3, "The installation for server %s is not complete.  Check to see if %s is a valid %s server for "
                      "your system.\n",
                      quoted(server).c_str(), quoted(server).c_str(), kProduct);
        if (!host || size <= 0 || !prod_GetRegMachineName(host, size)) {
            message_print(3, "Cannot get name of main database server computer.\n");
            return 0;
        }
        return 1;
    }
    std::string value;
    if (!reg_value(key, "HOST", value) || !copy_out(value, host, size)) {
        message_print(3, "Could not read the value HOST from key %s\n", key.c_str());
        message_print(3, "Could not determine the hostname for the server named %s.\n", server ? server : "");
        return 0;
    }
    return 1;
}

// Brings the server's registry key into the state the client needs, touching as little as
// possible: a new key gets all four values, an existing one gets those it lacks, and HOST is also
// corrected when it names another machine. A PROTOCOL or SERVICE already set to something else is
// kept.
int orvdbut_set_sqlhosts(const char* server, const char* host) {
    const std::string server_key = std::string(kSqlhosts) + "\\" + (server ? server : "");
    // Parents come before children, and the server's key must stay last: the disposition left
    // after the loop is read as that of the server's key.
    const std::string keys[] = {"SOFTWARE\\ORVANDEL", kSqlhosts, server_key};
    uint32_t disposition = 0;
    for (const std::string& k : keys) {
        if (!Registry_CreateKeyDefault(nullptr, HKEY_LOCAL_MACHINE, k.c_str(), KEY_ALL_ACCESS, &disposition)) {
            message_print(3, "Could not open or create the registry key %s in HKEY_LOCAL_MACHINE.\n", k.c_str());
            return 0;
        }
    }
    const bool created = disposition == REG_CREATED_NEW_KEY;
    const char* h = host ? host : "";
    struct Entry {
        const char* name;
        const char* value;
    };
    const Entry entries[] = {{"HOST", h}, {"PROTOCOL", "vlsoctcp"}, {"SERVICE", "turbo"}, {"OPTIONS", ""}};
    for (const Entry& e : entries) {
        // The query asks just whether the value exists; what it holds matters for HOST alone, in
        // the test below.
        bool write = created || !Registry_QueryValue(nullptr, HKEY_LOCAL_MACHINE, server_key.c_str(), e.name);
        if (!write && std::strcmp(e.name, "HOST") == 0) {
            std::string old;
            // Host names are compared without regard to case: a stored "Alpha" is kept for
            // "alpha", while "beta" is overwritten.
            write = !reg_value(server_key, "HOST", old) || strcasecmp(old.c_str(), h) != 0;
        }
        if (write && !reg_set(server_key, e.name, e.value)) return 0;
    }
    HKEY key = nullptr;
    // Registry_OpenKey answers 0 for success, unlike the other Registry_ calls used here, whose
    // nonzero answer means success.
    bool flushed = Registry_OpenKey(nullptr, HKEY_LOCAL_MACHINE, server_key.c_str(), KEY_ALL_ACCESS, &key) == 0;
    if (flushed) {
        flushed = hostreg_flush_key(key) == 0;
        hostreg_close_key(key);
    }
    // The values are already written at this point, so a failed flush is reported but the answer
    // stays 1.
    if (!flushed) message_print(3, "Could not flush the registry.  You might have to run this command again.\n");
    return 1;
}

// Prepares the process for one server: fetches the administrator's account, finds the host,
// updates the registry keys and puts the environment. The work is skipped when that server is the
// prepared one. With "srv1" prepared, "SRV1" or an empty name returns 1 at once, while "srv2" goes
// through all steps and replaces it. An empty name with nothing prepared is refused.
int orvdbut_init_connection(const char* server) {
    std::string srv = server ? server : "";
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& c : srv) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (g_prepared_any || (!g_prepared.empty() && (srv.empty() || srv == g_prepared))) return 1;
    if (srv.empty()) {
        message_print(3, "A database server was not specified to set up connection information.  Cannot continue.\n");
        return 0;
    }

    char record[kRecord];
    // Cleared before the fetch, so that a failed fetch leaves no stray stack bytes in the record.
    // From here on each way out wipes it, since it may hold the password.
    std::memset(record, 0, sizeof record);
    const char* domain = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
    // Any answer but 0 is a failure: above 0 is the size the record would need.
    const bool fetched = dbhook_fetch_admin(record, kRecord) == 0;
    // The early failures from here down to the password leave g_prepared alone, because the
    // environment has not been touched yet and still belongs to the server before.
    if (!fetched || !dbhook_admin_field(record, kRecord, 1, &user) || !*user) {
        message_print(3, "Could not determine user name of product administrator.\n");
        wipe(record, sizeof record);
        return 0;
    }
    if (!dbhook_admin_field(record, kRecord, 0, &domain)) {
        message_print(3, "Could not determine domain name of product administrator.\n");
        wipe(record, sizeof record);
        return 0;
    }
    if (!dbhook_admin_field(record, kRecord, 2, &password)) {
        message_print(3, "Could not retrieve password of product administrator.\n");
        wipe(record, sizeof record);
        return 0;
    }
    const std::string account = *domain ? std::string(domain) + "\\" + user : std::string(user);
    message_print(0, "%s Admin User: %s\n", kProduct, account.c_str());

    int rc = 0;
    char host[kWord + 1];
    if (!orvdbut_server_host(srv.c_str(), host, sizeof host)) {
        message_print(3, "Could not determine the hostname for server %s.\n", quoted(srv.c_str()).c_str());
    } else if (!orvdbut_set_sqlhosts(srv.c_str(), host)) {
        message_print(3, "Could not update the sqlhost registry keys.\n");
    } else {
        // The password goes from the record straight into this call, so the wipe of the record has
        // to wait until it has returned.
        rc = dbu_set_environment(srv.c_str(), host, account.c_str(), password);
    }
    wipe(record, sizeof record);
    // Only an environment that was really put counts as prepared: a failed one must be tried again
    // by the next open rather than pass as done (and no longer stands for the server before).
    g_prepared = rc ? srv : std::string();
    return rc;
}

// Prepares the connection for a database given by its directory; the server comes from the server
// file. A word without a server is refused here, with no fallback to the default server as in
// orvdbut_init_db_server.
int orvdbut_init_database(const char* path) {
    const char* p = path ? path : "";
    char word[kWord + 1];
    if (!orvdbut_read_server_file(p, word, sizeof word)) {
        message_print(3, "Could not determine ORVANDEL name of database %s.\n", p);
        return 0;
    }
    const char* at = std::strchr(word, '@');
    if (!at || !at[1]) {
        message_print(3, "Could not determine server name for database %s.\n", p);
        return 0;
    }
    if (!orvdbut_init_connection(at + 1)) {
        message_print(3, "Could not create connection initilization structures for database %s.\n", p);
        return 0;
    }
    return 1;
}

// Prepares the connection for a database given by its name. "sales@srv1" uses srv1; "sales",
// "sales@" and null fall back to Orvdbut_dflt_server.
int orvdbut_init_db_server(const char* name) {
    const char* n = name ? name : "";
    std::string server;
    if (const char* at = std::strchr(n, '@'); at && at[1]) {
        server = at + 1;
    } else {
        char srv[kWord + 1], host[kWord + 1];
        if (!Orvdbut_dflt_server(srv, sizeof srv, host, sizeof host)) {
            message_print(3, "Could not determine default database server for database %s.\n", n);
            return 0;
        }
        server = srv;
    }
    message_print(0, "Server name in orvdbut_init_db_server is %s.\n", server.c_str());
    if (!orvdbut_init_connection(server.c_str())) {
        message_print(3, "Could not create connection initilization structures for database %s.\n", n);
        return 0;
    }
    return 1;
}

namespace {

// The name a database is loaded under until it is complete: "<db>.load@<server>".
std::string loading_name(const std::string& name) {
    // "sales@srv1" becomes "sales.load@srv1", and "sales" without a server becomes "sales.load".
    // The server part must survive, so that the loading database is made on the same server and
    // can be renamed there.
    const size_t at = name.find('@');
    return name.substr(0, at) + ".load" + (at == std::string::npos ? std::string() : name.substr(at));
}

// Removes what a load made under the loading name (closing it first when it is open here).
void discard(const std::string& temp) {
    // The close comes first, as the database to be dropped may be the one this process has open. A
    // database that is already missing counts as removed, and any other failure is just a warning:
    // the load has failed anyway.
    if (dbu_is_open()) dbu_close();
    if (sqlc::drop_database(temp) < 0 && sqlc::status().sqlcode != sqlc::SQL_DB_MISSING)
        message_print(2, "Could not remove the incomplete database %s: %s\n", temp.c_str(),
                      sqlc::status().message.c_str());
}

// Whether a database of the name is there already (open here or anywhere else): 1 or 0; -1 when
// the server cannot tell (it cannot be reached, the account is refused), with that cause printed,
// the first thing the load says is wrong.
int database_exists(const char* name) {
    // Opened shared and quiet: a missing database is the normal answer before a load and should
    // print nothing.
    if (dbu_open(name, 0, 1)) {
        dbu_close();
        return 1;
    }
    const sqlc::StatusArea& st = sqlc::status();
    // Locked means that someone holds it, so it exists even though it could not be opened here.
    if (st.sqlcode == sqlc::SQL_DB_LOCKED) return 1;
    if (st.sqlcode == sqlc::SQL_DB_MISSING) return 0;
    message_print(3, "Cannot reach the database server of %s: %s\n", name,
                  st.message.empty() ? "no reason given" : st.message.c_str());
    return -1;
}

// The load lock this process holds: its name, descriptor and takes.
struct LoadLock {
    // Meaningful while takes is above 0. One lock at a time is held by the process, so a second
    // name is refused until the first is released.
    std::string name;
    int fd = -1;
    int takes = 0;
};
LoadLock g_load_lock;

// Holds the load lock of a name for a scope.
struct LoadLockScope {
    // The pointer is kept, not a copy of the text, so the name must outlive the scope.
    const char* name;
    int held;
    explicit LoadLockScope(const char* n) : name(n), held(orvdbut_load_lock(n)) {}
    ~LoadLockScope() {
        // Released only if it was obtained: after a refusal (0 or -1) an unlock could give back a
        // take that belongs to an outer caller of the same name.
        if (held > 0) orvdbut_load_unlock(name);
    }
};

}  // namespace

// Answers 1 when the lock is held, 0 when another process holds it and -1 for any other failure.
// The lock is a file "<name>.load.lck" in the directory "orvandel" under the product home. The
// process may take the same name repeatedly, which raises a counter; each successful take needs
// its own orvdbut_load_unlock.
int orvdbut_load_lock(const char* name) {
    const std::string n = name ? name : "";
    if (g_load_lock.takes > 0) {
        if (g_load_lock.name == n) {
            ++g_load_lock.takes;
            return 1;
        }
        message_print(3, "Cannot load %s while loading %s.\n", n.c_str(), g_load_lock.name.c_str());
        return -1;
    }
    const char* home = prod_GetHome();
    const char* dir = home ? Path_AddName(home, "orvandel") : nullptr;
    if (!dir) {
        message_print(3, "Could not determine value of VRK_HOME.\n");
        return -1;
    }
    const std::string folder = dir;
    const char* file = Path_AddName(folder.c_str(), (n + ".load.lck").c_str());
    if (n.empty() || !file) {
        message_print(3, "Path_AddName(%s, %s) returned NULL\n", folder.c_str(), (n + ".load.lck").c_str());
        return -1;
    }
    const std::string path = file;
    const int fd = host_filelock_acquire(path.c_str(), true);
    if (fd < 0) {
        // errno tells a lock that is held elsewhere from a file that could not be made or locked,
        // so it must be read before any other call can change it.
        if (errno == EWOULDBLOCK) {
            message_print(3, "Database %s is being loaded by another process.\n", n.c_str());
            return 0;
        }
        message_print(3, "Cannot make the lock file %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    g_load_lock = LoadLock{n, fd, 1};
    return 1;
}

void orvdbut_load_unlock(const char* name) {
    // A name that is not the one held, or an unlock without a take, changes nothing.
    if (g_load_lock.takes == 0 || g_load_lock.name != (name ? name : "")) return;
    // After two takes the first unlock just brings the counter to 1; the second one releases the
    // file.
    if (--g_load_lock.takes > 0) return;
    host_filelock_release(g_load_lock.fd);
    g_load_lock = LoadLock{};
}

// Creates a database from an unload. Programs and command lines are settled first, then the
// connection, the lock and the check that the name is free; after that the stages run, the result
// is opened, its version and indices are checked, and it is closed and renamed. From the run of
// the stages on, each failure calls discard, so the loading name is cleaned up while the lock is
// still held. Returns 1 or 0.
int Orvdbut_load(const char* path, const char* server, const char* input, int compressed) {
    char name[kWord];
    if (!Orvdbut_create_database_name(path, server, name, sizeof name)) {
        message_print(3, "Orvdbut_load: Cannot get ORVANDEL database name for %s\n", path ? path : "");
        return 0;
    }
    // The database is made under a name of its own and takes its real name only when every stage
    // has succeeded and every row and index is in place: a load that fails or is killed never
    // leaves a database of the real name behind, and the next load removes what it left.
    const std::string temp = loading_name(name);
    std::string loader, unzip;
    // The programs are looked for before anything on the server is touched, so an incomplete
    // installation fails without leaving traces.
    if (!product_program(prod_GetDbutildir(), "vrkdb_load_orv.exe", loader)) return 0;
    const char* in = input ? input : "stdin";
    const bool from_stdin = std::strcmp(in, "stdin") == 0;
    if (compressed && !product_program(prod_GetUtildir(), "vrk_unzip.exe", unzip)) return 0;
    // The stages, each run on its own, so that every stage's status counts (a command interpreter
    // answers only the last one's).
    char unzip_stage[kLine], loader_stage[kLine], shown[kLine];
    if (compressed && !process_create_command(unzip_stage, sizeof unzip_stage, nullptr, unzip.c_str(), nullptr)) {
        message_print(3, "process_create_command for %s failed.\n", unzip.c_str());
        return 0;
    }
    if (!process_create_command(loader_stage, sizeof loader_stage, nullptr, loader.c_str(), temp.c_str(), nullptr)) {
        message_print(3, "process_create_command failed.\n");
        return 0;
    }
    // This text is for the debug message alone; the stages below are what is run. For a compressed
    // input it reads like unzip < input | loader <db>.load@<server>.
    std::string line;
    if (compressed) {
        if (!process_create_command(shown, sizeof shown, nullptr, unzip.c_str(), "<", in, "|", nullptr)) {
            message_print(3, "process_create_command for %s failed.\n", unzip.c_str());
            return 0;
        }
        line = std::string(shown) + " " + loader_stage;
    } else {
        line = loader_stage;
        if (!from_stdin) {
            if (!process_create_command(shown, sizeof shown, nullptr, loader.c_str(), temp.c_str(), "<", in, nullptr)) {
                message_print(3, "process_create_command failed.\n");
                return 0;
            }
            line = shown;
        }
    }
    message_print(1, "Loading database.\n");
    message_print(0, "About to execute command: %s\n", line.c_str());
    // Last chance to stop without consequences: no connection, lock or database has been made by
    // this call yet.
    if (interrupt_pending()) {
        message_print(3, "Database load canceled.\n");
        return 0;
    }
    // The server's connection first: the checks below and the load's own opens need it.
    if (!orvdbut_init_db_server(name)) return 0;
    // One load of a name at a time: the other is refused before it touches anything.
    const LoadLockScope lock(name);
    // The reason was already printed by orvdbut_load_lock. Once held, the lock is released by the
    // scope at every return below.
    if (lock.held <= 0) return 0;
    const int exists = database_exists(name);
    if (exists != 0) {
        // A negative answer has already printed its cause, so just the case of an existing
        // database needs a message here.
        if (exists > 0) message_print(3, "Database %s exists.\n", name);
        return 0;
    }
    // What an earlier load left (it failed, or it was killed) goes first; one still at work keeps it.
    if (sqlc::drop_database(temp) == 0) {
        message_print(1, "Removed the incomplete database %s of an earlier load.\n", temp.c_str());
    } else if (sqlc::status().sqlcode == sqlc::SQL_DB_LOCKED) {
        message_print(3, "Database %s is being loaded by another process.\n", name);
        return 0;
    } else if (sqlc::status().sqlcode != sqlc::SQL_DB_MISSING) {
        message_print(3, "Could not remove the incomplete database %s: %s\n", temp.c_str(),
                      sqlc::status().message.c_str());
        return 0;
    }
    // The list ends with a null pointer: two stages for a compressed input, otherwise the loader
    // alone.
    const char* stages[] = {compressed ? unzip_stage : loader_stage, compressed ? loader_stage : nullptr, nullptr};
    // Starting at -1 makes a stage whose status is never filled in count as failed.
    int status[2] = {-1, -1};
    if (!process_run_stages(stages, from_stdin && !compressed ? nullptr : in, status)) {
        message_print(3, "Cannot load database.\n");
        discard(temp);
        return 0;
    }
    bool loaded = true;
    // All stages are looked at, without stopping at the first bad one, so that a failed unzip and
    // the loader failure it causes are both reported.
    for (int k = 0; k < (compressed ? 2 : 1); ++k) {
        if (status[k] == 0) continue;
        loaded = false;
        const char* what = compressed && k == 0 ? "vrk_unzip.exe" : "vrkdb_load_orv.exe";
        // A status above 128 is read as 128 plus the signal number: 137 is reported as signal 9,
        // while 2 is reported as a plain status.
        if (status[k] > 128) message_print(3, "%s was ended by signal %d.\n", what, status[k] - 128);
        else message_print(3, "%s ended with status %d.\n", what, status[k]);
    }
    if (!loaded) {
        message_print(3, "Cannot load database.\n");
        discard(temp);
        return 0;
    }
    message_print(0, "About to open database %s.\n", temp.c_str());
    // Exclusive, so that nobody else works in the database while its version is checked and its
    // indices are built.
    if (!dbu_open(temp.c_str(), 1)) {
        message_print(3, "Cannot open database %s\n", temp.c_str());
        discard(temp);
        return 0;
    }
    // An unload without the version row (an empty file, headers only, a file cut before it) makes
    // no repository that can be opened.
    if (!*dbu_reread_version()) {
        message_print(3, "Failed to identify a version number for database %s\n", name);
        discard(temp);
        return 0;
    }
    message_print(0, "About to create indices.\n");
    int missing = 0, corrupt = 0;
    // A successful index run is not enough: the check must also find none missing and none
    // corrupt. Either count above 0 discards the load.
    if (!indexm_create_index("") || !indexm_check_all(&missing, &corrupt) || missing || corrupt) {
        message_print(3, "Cannot create indices for database.\n");
        discard(temp);
        return 0;
    }
    message_print(1, "Successfully created indices.\n");
    message_print(0, "About to close database.\n");
    // The database must be closed before it is renamed, since this process holds it exclusively.
    if (!dbu_close()) {
        message_print(3, "Cannot close database.\n");
        discard(temp);
        return 0;
    }
    if (sqlc::rename_database(temp, name) < 0) {
        // The name was free when the load began, but the load lock does not stop other ways of
        // creating a database, so the name can be taken in the meantime. The existing database is
        // kept and the loaded one is discarded.
        if (sqlc::status().sqlcode == sqlc::SQL_DB_EXISTS) message_print(3, "Database %s exists.\n", name);
        else message_print(3, "Cannot give the database %s its name %s: %s\n", temp.c_str(), name,
                           sqlc::status().message.c_str());
        discard(temp);
        return 0;
    }
    return 1;
}

// Announces a coming lock by running the product's own "message" command. The database is named by
// the last part of its path, and a null command leaves its place in the sentence empty. Returns 0
// if the program is missing or ends with a nonzero status.
int orvdbut_lock_message(const char* path, const char* command) {
    const char* last = path ? Path_GetNameLast(path) : nullptr;
    if (!last || !*last) {
        message_print(3, "Path_GetNameLast(%s) failed.\n", path ? path : "");
        return 0;
    }
    const std::string text = "\"The " + std::string(last) + " database is being locked for the " +
                             (command ? command : "") + " command.\"";
    std::string program;
    if (!product_program(prod_GetBindir(), "vrk.exe", program)) return 0;
    char line[kLine];
    if (!process_create_command(line, sizeof line, nullptr, program.c_str(), "message", "-d", "?", text.c_str(),
                                nullptr)) {
        message_print(3, "process_create_command failed.\n");
        return 0;
    }
    // The program runs with these words as its arguments and its output discarded ("1> nul"); no
    // command interpreter is involved, so the text reaches it as one argument whatever it holds.
    message_print(1, "Sending the locking database message.\n");
    message_print(0, "About to execute command: %s 1> nul\n", line);
    if (process_run_args(line, Path_GetNull(), nullptr) != 0) {
        message_print(3, "Cannot send database lock message.\n");
        return 0;
    }
    return 1;
}

// Answers 1 when the server runs on this machine. Addresses are compared instead of names, so
// "alpha" and "alpha.example" match if both resolve to the same IPv4 address. An unknown name or
// address is a failure, not a mismatch, though both answer 0.
int orvdbut_check_host(const char* database, const char* server) {
    std::string own;
    if (!host_local_name(own)) {
        message_print(3, "Could not get the hostname for the database %s.\n", database ? database : "");
        return 0;
    }
    char host[kWord + 1];
    if (!orvdbut_server_host(server, host, sizeof host)) {
        message_print(3, "Could not get the hostname for server %s.\n", quoted(server).c_str());
        return 0;
    }
    std::string server_ip, own_ip;
    // The server's host is resolved first, then this machine's name, each into its own string.
    for (auto [name, ip] : {std::pair<const char*, std::string*>{host, &server_ip}, {own.c_str(), &own_ip}}) {
        const int rc = host_ipv4_address(name, *ip);
        if (rc == 0) {
            message_print(3, "Could not get the host information for %s.\n", name);
            return 0;
        }
        if (rc < 0) {
            message_print(3, "Could not determine the IP address for %s.\n", name);
            return 0;
        }
    }
    message_print(0, "server_host = %s\n", host);
    message_print(0, "server_host IP address = %s\n", server_ip.c_str());
    message_print(0, "vrk_host = %s\n", own.c_str());
    message_print(0, "vrk_host IP address = %s\n", own_ip.c_str());
    if (server_ip == own_ip) return 1;
    message_print(3, "Must be run on host '%s'.\n\n", host);
    return 0;
}

// Finds name = value in the file and copies the value, a single word. For "ORACLE_SID", the text
// "ORACLE_SID = prod" gives "prod", while "MY_ORACLE_SID=x" and "ORACLE_SID_OLD=x" do not match.
// The first match decides: if its value does not fit the buffer the answer is 0 and the search
// does not go on.
int orvdbut_file_value(FILE* file, const char* name, char* value, int size) {
    if (!file || !name || !*name) return 0;
    // Starting from the beginning on each call lets one open file be searched for several names in
    // any order.
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    const size_t n = std::strlen(name);
    auto space = [&](size_t i) { return i < text.size() && std::isspace(static_cast<unsigned char>(text[i])); };
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the beginning of a word counts.
        if (space(i) || (i > 0 && !space(i - 1))) continue;
        if (text.compare(i, n, name) != 0) continue;
        size_t p = i + n;
        while (space(p)) ++p;
        // Rejects a longer word that merely begins with the name, and a name with no equals sign
        // behind it.
        if (p >= text.size() || text[p] != '=') continue;
        ++p;
        while (space(p)) ++p;
        size_t end = p;
        while (end < text.size() && !space(end)) ++end;
        return copy_out(text.substr(p, end - p), value, size) ? 1 : 0;
    }
    return 0;
}

// Puts ORACLE_HOME and ORACLE_SID from the database's DBINFO file into the environment. Both are
// required. They are handled in that order, so when ORACLE_SID is missing ORACLE_HOME has already
// been set and stays set.
int orvdbut_read_dbinfo(const char* path) {
    const char* f = Path_AddName(path ? path : "", "DBINFO");
    const std::string file = f ? f : "";
    FILE* in = f ? FileSys_fopen(file.c_str(), "r") : nullptr;
    if (!in) {
        message_print(3, "Cannot open file %s. to read\n", file.c_str());
        return 0;
    }
    int rc = 1;
    for (const char* name : {"ORACLE_HOME", "ORACLE_SID"}) {
        char value[kWord + 1];
        if (!orvdbut_file_value(in, name, value, sizeof value)) {
            message_print(3, "%s does not exist in %s\n", name, file.c_str());
            rc = 0;
            break;
        }
        if (!Env_Set(name, value)) {
            message_print(3, "failed to set environment variable %s.\n", name);
            rc = 0;
            break;
        }
        message_print(0, "set %s to %s\n", name, value);
    }
    std::fclose(in);
    return rc;
}

// Sets the password of the database user named like the last part of the path to the encrypted
// form of that name, as made by dbu_encrypt_password. The connection has to be prepared before
// dbu_open, and the opened database is closed again whether or not the change worked.
int orvdbut_reset_password(const char* path) {
    const char* p = path ? path : "";
    if (!orvdbut_init_database(p)) {
        message_print(3, "Cannot reset database %s since informationneeded to connect to the database server cannot be "
                      "set.\n",
                      p);
        return 0;
    }
    const char* last = Path_GetNameLast(p);
    if (!last || !*last) {
        message_print(3, "Path_GetNameLast failed on %s\n", p);
        return 0;
    }
    const std::string user = last;
    char name[kWord + 1];
    message_print(1, "connect to Oracle database as user vrk_root\n");
    if (!orvdbut_read_server_file(p, name, sizeof name) || !dbu_open(name, 0)) {
        message_print(3, "Could not connect to Oracle database.\n");
        return 0;
    }
    message_print(1, "reset the password of user %s\n", user.c_str());
    int rc = 0;
    // Room for 64 characters and the terminator. As the encrypted text is twice as long as its
    // source, user names of up to 32 characters fit.
    char password[65];
    if (!dbu_encrypt_password(password, sizeof password, user.c_str())) {
        message_print(3, "Failed to encrypt password.\n");
    } else {
        const std::string text = "alter user " + user + " identified by " + password;
        wipe(password, sizeof password);
        // The statement holds the password: it is run without the utility's failure print.
        if (dbu_exec_status(text.c_str(), nullptr, nullptr)) rc = 1;
        else message_print(3, "Failed to alter password of user %s\n", user.c_str());
    }
    message_print(1, "Closing database.\n");
    // A failed close answers 0 even if the password was changed before it.
    if (!dbu_close()) {
        message_print(3, "Cannot close database.\n");
        return 0;
    }
    return rc;
}

// Encrypts a text into out, with a terminator. The work is done in a buffer of the same size as
// out, because crypt_encrypt works in place; out is written after success alone and keeps its
// content on failure. A null text is treated as empty.
int dbu_encrypt_password(char* out, int size, const char* text) {
    if (!out || size <= 0) return 0;
    std::vector<char> work(static_cast<size_t>(size), '\0');
    CryptConf* conf = crypt_get_conf(1);
    if (!conf) {
        message_print(3, "Failed on crypt_get_conf()\n");
        return 0;
    }
    const size_t n = text ? std::strlen(text) : 0;
    // Goes in as the length of the plain text and comes back as that of the encrypted text.
    size_t length = n;
    // The scrambled text is twice as long and needs its terminator.
    int ok = n < work.size() ? 1 : 0;
    if (ok) {
        std::memcpy(work.data(), text, n);
        ok = crypt_encrypt(conf, work.data(), &length, work.size() - 1);
    } else {
        // A text that does not even fit unencrypted never reaches crypt_encrypt, so its error is
        // imitated here and both cases share one message. For 70 characters and size 65 it says 65
        // -> 141: twice 70 plus the terminator.
        length = 2 * n;
        errno = ERANGE;
    }
    // Saved before crypt_free_conf, which may change errno; the choice of message below depends on
    // it.
    const int err = errno;
    crypt_free_conf(conf);
    if (!ok) {
        if (err == ERANGE) message_print(3, "Encrypt: Buffer to small %d -> %d!\n", size, static_cast<int>(length + 1));
        else message_print(3, "Failed on crypt_encrypt()\n");
        wipe(work.data(), work.size());
        return 0;
    }
    // The limit of size - 1 given to crypt_encrypt leaves the last byte of out for the terminator.
    std::memcpy(out, work.data(), length);
    out[length] = '\0';
    wipe(work.data(), work.size());
    return 1;
}

namespace testhooks {
void orvdbut_reset() {
    g_prepared.clear();
    g_prepared_any = false;
}
// Nonzero makes orvdbut_init_connection succeed at once for any server, without registry or
// administrator record; 0 makes the next call prepare again.
void orvdbut_set_prepared(int prepared) {
    g_prepared.clear();
    g_prepared_any = prepared != 0;
}
}  // namespace testhooks
