// dbprobe: the engine's database layer on a repository, from the command line (demo and checks).
//
//   dbprobe [--load UNLOAD_FILE [--server NAME]] DBDIR [SUBSYSTEM/CVTYPE/NAME/VERSION ...]
//
// With --load it first makes the repository as the engine does: DBDIR/db/orvandeldb names the
// database "<last component of DBDIR>@<server>" (server "local" by default, given the host
// "localhost" in the registry when it has no entry yet), and Orvdbut_load runs the loader on the
// unload file (through the unpacker when the file name ends in ".gz") and creates the indexes.
// Then it prepares the process (dbs_init), opens the database (dbs_open), prints the id and type of
// each named object version, and closes it. Exit status 0 when every step worked and every name
// was found, 1 otherwise.
//
// The administrator's record comes from the router in the engine; here it is the account the loader
// connects with: the user VRK_SQLC_WIN32USER and the password VRK_SQLC_WIN32PASS when they are set,
// else this user with no password (enough for the embedded database; a database server's own
// password sources, such as PostgreSQL's PGPASSFILE, then apply).
//
// A --load that fails removes what it made of DBDIR (its db/orvandeldb and the folders it created),
// and a DBDIR that already names another database is not loaded into. Loads of one name run one at a
// time: a second is refused at once ("Database NAME is being loaded by another process.") and
// touches nothing. One that names the database
// being loaded is (a load that was killed leaves it): the engine's load then refuses a database of
// that name that exists, and removes what a killed load left of it.
//
// What it can tell before the engine's layer starts is said first, in one line, with status 1: the
// account that is no user of this computer (the repository's files are made its), the repository
// folder or its orvandeldb that is not there, the unload file that cannot be read, and the folder
// or file a load cannot make (with the system's reason). A load whose repository then cannot be
// opened takes the database away again: a load ends with status 0 or leaves nothing made (names
// not found afterwards give status 1 and leave the repository).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/dbcv.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"
#include "host/hostpath.h"
#include "host/hostsec.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "platform/pathfs.h"
#include "platform/winsvc.h"
#include "runtime/estack.h"

namespace {

const char kProgram[] = "dbprobe";

// The administrator's account: VRK_SQLC_WIN32USER, else this user.
std::string admin_user() {
    const char* named = std::getenv("VRK_SQLC_WIN32USER");
    if (named && *named) return named;
    const struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

// The administrator's record: no domain, the user and the password (three texts, each ended by a NUL).
int admin_record(char* buffer, int size) {
    const char* password = std::getenv("VRK_SQLC_WIN32PASS");
    const std::string user = admin_user();
    const std::string record =
        std::string("\0", 1) + user + std::string("\0", 1) + (password ? password : "") + std::string("\0", 1);
    if (static_cast<int>(record.size()) > size) return static_cast<int>(record.size());
    std::memcpy(buffer, record.data(), record.size());
    return 0;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    estack_print(0);
    return 1;
}

// A path as the user writes it (the layers hand out their Windows form).
std::string shown(const std::string& path) {
    std::string posix;
    return host_to_posix(path.c_str(), posix) == 0 ? posix : path;
}

// The system's reason for the last failed call.
std::string reason(int err) { return std::strerror(err != 0 ? err : EIO); }

// A cause found before the engine's layer runs: one line, nothing else.
int refuse(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return 1;
}

// The file-system causes that would stop the run later with messages that do not name them; empty
// when there is none. `load` is the unload file of a load, empty when the repository is only opened.
std::string cause(const std::string& dir, const std::string& load) {
    uid_t uid = 0;
    const std::string user = admin_user();
    if (!hostsec_account_uid(nullptr, user.c_str(), &uid))
        return "the account " + user + " is no user of this computer (the repository's files are made its)";
    struct stat st;
    if (!load.empty()) {
        errno = 0;
        FILE* f = FileSys_fopen(load.c_str(), "rb");
        if (!f) {
            const int err = errno;
            return "cannot read the unload file " + load + ": " + reason(err);
        }
        std::fclose(f);
        if (host_stat(load.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return "the unload file " + load + " is a folder";
        return "";
    }
    if (host_stat(dir.c_str(), &st) != 0) {
        const int err = errno;
        return "cannot open the repository folder " + dir + ": " + reason(err);
    }
    if (!S_ISDIR(st.st_mode)) return "the repository folder " + dir + " is not a folder";
    const char* db = Path_AddName(dir.c_str(), "db");
    const char* file = db ? Path_AddName(db, "orvandeldb") : nullptr;
    if (!file) return "the repository folder's name is too long: " + dir;
    const std::string name_file = file;
    errno = 0;
    FILE* f = FileSys_fopen(name_file.c_str(), "r");
    if (!f) {
        const int err = errno;
        return "no repository in " + dir + ": cannot read " + shown(name_file) + ": " + reason(err);
    }
    std::fclose(f);
    return "";
}

bool ends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Whether an orvandeldb file's first line is the database name.
bool names(const std::string& file, const std::string& name) {
    FILE* f = FileSys_fopen(file.c_str(), "r");
    if (!f) return false;
    char line[600] = "";
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::string first = read ? line : "";
    while (!first.empty() && (first.back() == '\n' || first.back() == '\r' || first.back() == ' ')) first.pop_back();
    return first == name;
}

// What a load made of the repository's directory, so that a failed load can take it away again:
// the folders it created (innermost last) and the orvandeldb file.
struct Made {
    std::vector<std::string> folders;
    std::string file;

    // A folder goes only when it is empty again.
    void undo() const {
        if (!file.empty()) host_remove(file.c_str());
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) host_rmdir(it->c_str());
    }
};

// The repository's directory and its orvandeldb, and the server's registry entry; what was made goes
// into `made`. A failure is said on the error stream with its cause.
bool prepare_new(const std::string& dir, const std::string& server, Made& made) {
    const auto refused = [](const std::string& why) {
        refuse(why);
        return false;
    };
    const char* dbdir_text = Path_AddName(dir.c_str(), "db");
    if (!dbdir_text) return refused("the repository folder's name is too long: " + dir);
    const std::string dbdir = dbdir_text;
    const char* file_text = Path_AddName(dbdir.c_str(), "orvandeldb");
    if (!file_text) return refused("the repository folder's name is too long: " + dir);
    const std::string file = file_text;
    const char* last = Path_GetNameLast(dir.c_str());
    if (!last || !*last) return refused("no repository name in " + dir);
    const std::string name = std::string(last) + "@" + server;
    const std::string key = "SOFTWARE\\ORVANDEL\\SQLHOSTS\\" + server;
    auto entry = [&] {
        if (Registry_KeyExists(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ) ||
            orvdbut_set_sqlhosts(server.c_str(), "localhost") == 1)
            return true;
        return refused("cannot give the server " + server + " its registry entry");
    };
    if (Path_IsThere(file.c_str())) {
        // The same name again: the folder of a load that did not finish.
        if (names(file, name)) return entry();
        std::fprintf(stderr, "%s: %s already names a database; not loading into it\n", kProgram, file.c_str());
        return false;
    }
    // The folders that are missing, outermost first.
    std::vector<std::string> missing;
    for (std::string p = dbdir; !p.empty() && !Path_IsThere(p.c_str());) {
        missing.insert(missing.begin(), p);
        const char* up = Path_RemoveNameLast(p.c_str());
        if (!up || p == up) break;
        p = up;
    }
    for (const std::string& m : missing) {
        errno = 0;
        if (!Path_Create(m.c_str(), 0755)) {
            const int err = errno;
            return refused("cannot make the folder " + shown(m) + ": " + reason(err));
        }
        made.folders.push_back(m);
    }
    errno = 0;
    FILE* f = FileSys_fopen(file.c_str(), "w");
    if (!f) {
        const int err = errno;
        return refused("cannot write " + shown(file) + ": " + reason(err));
    }
    made.file = file;
    const bool written = std::fprintf(f, "%s\n", name.c_str()) > 0;
    if (std::fclose(f) != 0 || !written) {
        const int err = errno;
        return refused("cannot write " + shown(file) + ": " + reason(err));
    }
    return entry();
}

// What a load made, taken away when the new repository cannot be opened and closed.
std::function<void()> g_undo;

int undone(int status) {
    if (g_undo) {
        if (sqlc::database_is_open()) sqlc::close_database();
        g_undo();
        g_undo = nullptr;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string load, server = "local", dir;
    std::vector<std::string> names;
    bool bad = false;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--load" && a + 1 < argc) load = argv[++a];
        else if (arg == "--server" && a + 1 < argc) server = argv[++a];
        else if (!arg.empty() && arg[0] == '-') bad = true;
        else if (dir.empty()) dir = arg;
        else names.push_back(arg);
    }
    if (bad || dir.empty()) {
        std::fprintf(stderr, "usage: %s [--load UNLOAD_FILE [--server NAME]] DBDIR [SUBSYSTEM/CVTYPE/NAME/VERSION ...]\n",
                     kProgram);
        return 2;
    }
    dbhook_set_admin(admin_record);
    if (const std::string why = cause(dir, load); !why.empty()) return refuse(why);
    if (!load.empty()) {
        std::printf("%s: loading %s into %s@%s\n", kProgram, load.c_str(), Path_GetNameLast(dir.c_str()), server.c_str());
        std::fflush(stdout);
        // Another load of the name at work keeps its directory: this one touches nothing.
        const char* last = Path_GetNameLast(dir.c_str());
        const std::string name = std::string(last ? last : "") + "@" + server;
        if (orvdbut_load_lock(name.c_str()) <= 0) return fail("the load failed");
        Made made;
        if (!prepare_new(dir, server, made)) {
            made.undo();
            orvdbut_load_unlock(name.c_str());
            return 1;
        }
        const bool loaded = Orvdbut_load(dir.c_str(), server.c_str(), load.c_str(), ends_with(load, ".gz") ? 1 : 0) != 0;
        if (!loaded) made.undo();
        orvdbut_load_unlock(name.c_str());
        if (!loaded) return fail("the load failed");
        g_undo = [made, name] {
            if (sqlc::drop_database(name) < 0 && sqlc::status().sqlcode != sqlc::SQL_DB_MISSING)
                std::fprintf(stderr, "%s: could not remove the database %s: %s\n", kProgram, name.c_str(),
                             sqlc::status().message.c_str());
            made.undo();
        };
    }
    const char* dbdir = Path_AddName(dir.c_str(), "db");
    if (!dbdir || !dbs_init(dbdir)) return undone(fail("cannot prepare the process for " + dir));
    if (!dbs_open(dir.c_str())) return undone(fail("cannot open " + dir));
    int missing = 0;
    for (const std::string& n : names) {
        std::vector<std::string> part;
        size_t at = 0;
        for (int k = 0; k < 3; ++k) {
            const size_t slash = n.find('/', at);
            if (slash == std::string::npos) break;
            part.push_back(n.substr(at, slash - at));
            at = slash + 1;
        }
        part.push_back(n.substr(at));
        if (part.size() != 4) {
            std::printf("%s: not a four-part name\n", n.c_str());
            ++missing;
            continue;
        }
        const int32_t id = dbcv_identify(part[0].c_str(), part[1].c_str(), part[2].c_str(), part[3].c_str());
        if (id <= 0) {
            std::printf("%s: %s\n", n.c_str(), id < 0 ? "lookup failed" : "not found");
            estack_print(0);
            ++missing;
            continue;
        }
        const int32_t type = dbcv_type(id);
        const std::string path = dbcv_path_name(id);  // one buffer: copy before the next name
        const char* type_path = type > 0 ? dbcv_path_name(type) : nullptr;
        std::printf("%s = %d, its type %d = %s\n", path.c_str(), id, type, type_path ? type_path : "-");
    }
    std::fflush(stdout);
    if (!dbs_close()) return undone(fail("cannot close " + dir));
    return missing ? 1 : 0;
}
