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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "db/dbcv.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/orvdbut.h"
#include "host/hostpath.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "platform/pathfs.h"
#include "platform/winsvc.h"
#include "runtime/estack.h"

namespace {

const char kProgram[] = "dbprobe";

// The administrator's record: no domain, the user and the password (three texts, each ended by a NUL).
int admin_record(char* buffer, int size) {
    const char* named = std::getenv("VRK_SQLC_WIN32USER");
    const char* password = std::getenv("VRK_SQLC_WIN32PASS");
    std::string user;
    if (named && *named) {
        user = named;
    } else {
        const struct passwd* pw = getpwuid(geteuid());
        user = pw ? pw->pw_name : "root";
    }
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
// into `made`.
bool prepare_new(const std::string& dir, const std::string& server, Made& made) {
    const char* dbdir_text = Path_AddName(dir.c_str(), "db");
    if (!dbdir_text) return false;
    const std::string dbdir = dbdir_text;
    const char* file_text = Path_AddName(dbdir.c_str(), "orvandeldb");
    if (!file_text) return false;
    const std::string file = file_text;
    const char* last = Path_GetNameLast(dir.c_str());
    if (!last) return false;
    const std::string name = std::string(last) + "@" + server;
    const std::string key = "SOFTWARE\\ORVANDEL\\SQLHOSTS\\" + server;
    auto entry = [&] {
        return Registry_KeyExists(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ) ||
               orvdbut_set_sqlhosts(server.c_str(), "localhost") == 1;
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
        if (!Path_Create(m.c_str(), 0755)) return false;
        made.folders.push_back(m);
    }
    FILE* f = FileSys_fopen(file.c_str(), "w");
    if (!f) return false;
    made.file = file;
    const bool written = std::fprintf(f, "%s\n", name.c_str()) > 0;
    if (std::fclose(f) != 0 || !written) return false;
    return entry();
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
            return fail("cannot prepare " + dir);
        }
        const int loaded = Orvdbut_load(dir.c_str(), server.c_str(), load.c_str(), ends_with(load, ".gz") ? 1 : 0);
        if (!loaded) made.undo();
        orvdbut_load_unlock(name.c_str());
        if (!loaded) return fail("the load failed");
    }
    const char* dbdir = Path_AddName(dir.c_str(), "db");
    if (!dbdir || !dbs_init(dbdir)) return fail("cannot prepare the process for " + dir);
    if (!dbs_open(dir.c_str())) return fail("cannot open " + dir);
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
    if (!dbs_close()) return fail("cannot close " + dir);
    return missing ? 1 : 0;
}
