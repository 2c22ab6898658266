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
// The administrator's record comes from the router in the engine; here it is this user, with no
// domain and no password (enough for the embedded database). Environment entries
// VRK_SQLC_<NAME>=value are given to the client as NAME=value after the connection environment is
// prepared (a server backend's host, port and account, as the loader takes them).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "db/dbcv.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "platform/pathfs.h"
#include "platform/winsvc.h"
#include "runtime/estack.h"

extern char** environ;

namespace {

const char kProgram[] = "dbprobe";

int admin_record(char* buffer, int size) {
    const struct passwd* pw = getpwuid(geteuid());
    const std::string user = pw ? pw->pw_name : "root";
    const std::string record = std::string("\0", 1) + user + std::string("\0\0", 2);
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

// The server's registry entry (the host "localhost" when it has none) and its connection.
bool prepare_server(const std::string& server) {
    const std::string key = "SOFTWARE\\ORVANDEL\\SQLHOSTS\\" + server;
    if (!Registry_KeyExists(nullptr, HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ) &&
        orvdbut_set_sqlhosts(server.c_str(), "localhost") != 1)
        return false;
    return orvdbut_init_connection(server.c_str()) == 1;
}

// The repository's directory and its orvandeldb, and the server's registry entry.
bool prepare_new(const std::string& dir, const std::string& server) {
    const char* dbdir = Path_AddName(dir.c_str(), "db");
    if (!dbdir || !Path_Create(dbdir, 0755)) return false;
    const char* file = Path_AddName(dbdir, "orvandeldb");
    const char* last = Path_GetNameLast(dir.c_str());
    FILE* f = file ? FileSys_fopen(file, "w") : nullptr;
    if (!f || !last) return false;
    std::fprintf(f, "%s@%s\n", last, server.c_str());
    std::fclose(f);
    return prepare_server(server);
}

// The VRK_SQLC_ entries, on top of the environment prepared for the repository's server (the
// server given for a load, else the one its orvandeldb names). Nothing to do without them.
bool given_environment(const std::string& dir, const std::string& server, bool loading) {
    const char prefix[] = "VRK_SQLC_";
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, prefix, sizeof prefix - 1) == 0) entries.emplace_back(*e + sizeof prefix - 1);
    if (entries.empty()) return true;
    if (loading ? !prepare_server(server) : !orvdbut_init_database(dir.c_str())) return false;
    for (const std::string& entry : entries)
        if (sqlc::putenv(entry) != 0) return false;
    return true;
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
    if (!given_environment(dir, server, !load.empty())) return fail("cannot prepare the connection for " + dir);
    if (!load.empty()) {
        std::printf("%s: loading %s into %s@%s\n", kProgram, load.c_str(), Path_GetNameLast(dir.c_str()), server.c_str());
        std::fflush(stdout);
        if (!prepare_new(dir, server)) return fail("cannot prepare " + dir);
        if (!Orvdbut_load(dir.c_str(), server.c_str(), load.c_str(), ends_with(load, ".gz") ? 1 : 0))
            return fail("the load failed");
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
