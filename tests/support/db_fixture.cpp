/*
 * Gives each database test a fresh client state, a temporary folder and a newly made repository,
 * and takes them all back afterwards. The names in made_ and env_set_ record what teardown must
 * drop or unset, so whatever creates a database or sets a process variable has to add to them.
 * Tests that need the separate loader program go through home(), which builds a product folder,
 * environment and server entry under the same temporary folder. Other helpers run work in a forked
 * process, prepare server roles, read single values and capture messages.
 */
#include "support/db_fixture.h"
#include "support/test_files.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/dbtbl.h"
#include "db/dbu.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"
#include "host/hostpath.h"
#include "host/hostreg.h"
#include "platform/env.h"
#include "platform/prod.h"
#include "support/build_paths.h"

extern char** environ;

// SQLite is always in the list; others are added only if the variable names them and this build
// knows them. An unknown name is dropped silently, so a misspelt backend simply does not run.
std::vector<std::string> db_test_backends() {
    std::vector<std::string> out{"sqlite"};
    const char* wanted = std::getenv("VRK_TEST_DB_BACKENDS");
    if (!wanted) return out;
    std::vector<std::string> known = sqlc::backend_names();
    std::stringstream ss(wanted);
    std::string name;
    while (std::getline(ss, name, ',')) {
        if (name.empty() || name == "sqlite") continue;
        for (const std::string& k : known)
            if (k == name) out.push_back(name);
    }
    return out;
}

// The backend is the part of the test parameter before the first underscore; without one, find
// gives npos and the whole parameter is used.
std::string DbTest::backend() const {
    const std::string& p = GetParam();
    return p.substr(0, p.find('_'));
}

void DbTest::SetUp() {
    // State left by an earlier test in this process is cleared before the backend is chosen and
    // anything is opened.
    testhooks::sqlc_reset();
    testhooks::dbhooks_reset();
    testhooks::dbu_reset();
    testhooks::dbs_reset();
    // The environment given to the client below stands: the server connection counts as prepared.
    testhooks::orvdbut_set_prepared(1);
    ASSERT_EQ(0, sqlc::set_backend(backend())) << sqlc::status().message;

    dir_ = make_temp_dir("vrkdb");
    const std::string prefix = "VRK_TEST_SQLC_";
    // Settings for the client arrive with a prefix that is cut off here:
    // "VRK_TEST_SQLC_WIN32HOST=db" is handed on as "WIN32HOST=db".
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) sqlc::putenv(*e + prefix.size());
    sqlc::putenv("ORVANDELDIR=" + dir_);
    sqlc::putenv("ORVANDELSERVER=test");

    dbname_ = make_database("repo");
    ASSERT_EQ(1, dbu_open(dbname_.c_str(), 0)) << sqlc::status().message;
    // A suite whose schema() answers false gets an open but empty database, with no version set.
    if (schema()) {
        ASSERT_EQ(1, dbtbl_create_schema()) << sqlc::status().message;
        ASSERT_EQ(1, dbu_set_version("1.0"));
    }
}

void DbTest::TearDown() {
    // Connections are closed before the databases are dropped, and the drops come before the
    // resets because they still need the backend and client settings made in SetUp.
    if (dbs_is_open()) dbs_close();
    if (dbu_is_open()) dbu_close();
    if (sqlc::database_is_open()) sqlc::close_database();
    for (const std::string& name : made_) sqlc::drop_database(name);
    testhooks::sqlc_reset();
    testhooks::dbhooks_reset();
    testhooks::dbu_reset();
    testhooks::dbs_reset();
    testhooks::orvdbut_reset();
    message_set_output(nullptr);
    for (const std::string& name : env_set_) unsetenv(name.c_str());
    // Only home() sets process variables. Once they are gone, the same three resets it made are
    // repeated so that later tests do not see its settings.
    if (!env_set_.empty()) {
        testhooks::env_reset();
        testhooks::prod_reset();
        testhooks::hostreg_reset();
    }
    // With an error code, a folder that cannot be removed does not throw out of teardown.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string DbTest::make_database(const std::string& stem) {
    static int counter = 0;
    // The process id separates test programs running side by side, the counter separates databases
    // within one: "repo4711_1@test".
    std::string name = stem + std::to_string(getpid()) + "_" + std::to_string(++counter) + "@test";
    EXPECT_EQ(0, sqlc::create_database(name)) << sqlc::status().message;
    made_.push_back(name);
    return name;
}

namespace {

std::string user_name() {
    const struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

// The administrator's record: no domain, this user, password "pw".
int admin_record(char* buffer, int size) {
    const std::string user = user_name();
    // Each zero byte needs the explicit length, since a plain "\0" literal would make an empty
    // string. For user "ann" the record is 1+3+1+2+1 = 8 bytes.
    const std::string record = std::string("\0", 1) + user + std::string("\0", 1) + "pw" + std::string("\0", 1);
    // A buffer that is too small is left untouched and the needed size is returned; 0 means the
    // record was written.
    if (static_cast<int>(record.size()) > size) return static_cast<int>(record.size());
    std::memcpy(buffer, record.data(), record.size());
    return 0;
}

}  // namespace

// Built on the first call and reused for the rest of the test; later calls only return the path.
const std::string& DbTest::home() {
    if (!home_.empty()) return home_;
    namespace fs = std::filesystem;
    home_ = dir_ + "/home";
    for (const char* d : {"bin/dbutil", "bin/util", "etc", "orvandel"}) fs::create_directories(home_ + "/" + d);
    fs::create_symlink(std::string(VRK_BIN_DIR) + "/vrkdb_load_orv", home_ + "/bin/dbutil/vrkdb_load_orv");
    fs::create_symlink(std::string(VRK_BIN_DIR) + "/vrk_unzip", home_ + "/bin/util/vrk_unzip");
    // Sets a real process variable, which child processes inherit, and notes its name for
    // teardown.
    auto put = [this](const std::string& name, const std::string& value) {
        setenv(name.c_str(), value.c_str(), 1);
        env_set_.push_back(name);
    };
    put("VRK_HOME", home_);
    put("VRK_HOST_REGISTRY", home_ + "/etc/registry.hklm");
    put("VRK_HOST_CMD", std::string(VRK_BIN_DIR) + "/cmd");
    // The loader, a process of its own, reaches the suite's server through these.
    put("ORVANDELDIR", dir_);
    const std::string prefix = "VRK_TEST_SQLC_";
    // The pairs are collected first because put() calls setenv, which may move environ while it is
    // being walked.
    std::vector<std::pair<std::string, std::string>> pass;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) continue;
        std::string entry = *e + prefix.size();
        size_t eq = entry.find('=');
        // Split at the first equals sign, so a value may contain more of them.
        // "VRK_TEST_SQLC_WIN32HOST=db" becomes VRK_SQLC_WIN32HOST with value "db".
        if (eq != std::string::npos) pass.emplace_back("VRK_SQLC_" + entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto& [name, value] : pass) put(name, value);
    testhooks::env_reset();
    testhooks::prod_reset();
    testhooks::hostreg_reset();
    // A server backend is chosen by the server's entry: the loader finds it there.
    if (backend() != "sqlite") {
        HKEY key = nullptr;
        EXPECT_EQ(0, hostreg_create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORVANDEL\\SQLHOSTS\\test", "", KEY_ALL_ACCESS,
                                        &key, nullptr));
        for (auto [name, value] : {std::pair<const char*, std::string>{"PROTOCOL", backend()},
                                   {"HOST", sqlc::env_value("WIN32HOST")},
                                   {"SERVICE", sqlc::env_value("WIN32SERVICE")}})
            EXPECT_EQ(0, hostreg_set_value(key, name, REG_SZ, value.c_str(), static_cast<uint32_t>(value.size() + 1)));
        hostreg_close_key(key);
    }
    dbhook_set_admin(admin_record);
    return home_;
}

// Loads the base data, with extra appended if given, into a new database and returns its folder.
// The repository open until then is closed, so the caller opens the one it wants next.
std::string DbTest::make_base_repository(const std::string& stem, bool compressed, const std::string& extra) {
    static int counter = 0;
    home();
    // The "_b" keeps these names apart from those of make_database, whose counter also starts at
    // 1.
    const std::string last = stem + std::to_string(getpid()) + "_b" + std::to_string(++counter);
    const std::string db = dir_ + "/" + last;
    std::filesystem::create_directories(db + "/db");
    std::ofstream(db + "/db/orvandeldb") << last << "@test\n";
    std::string input = std::string(VRK_SOURCE_DIR) + "/tools/vrkdb_load_orv/base.unl";
    if (!extra.empty()) {
        std::ifstream in(input, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The extended input is a copy in the temporary folder; the file in the source tree is not
        // changed.
        input = dir_ + "/" + last + ".unl";
        std::ofstream(input, std::ios::binary) << text << "\n" << extra;
    }
    if (compressed) {
        std::ifstream in(input, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        input = dir_ + "/base.unl.gz";
        gzFile gz = gzopen(input.c_str(), "wb");
        EXPECT_NE(nullptr, gz);
        if (gz) {
            EXPECT_EQ(static_cast<int>(text.size()), gzwrite(gz, text.data(), static_cast<unsigned>(text.size())));
            gzclose(gz);
        }
    }
    if (dbu_is_open()) dbu_close();
    // Noted before the load, so that a load failing halfway still has its database dropped.
    made_.push_back(last + "@test");
    EXPECT_EQ(1, Orvdbut_load(db.c_str(), "test", input.c_str(), compressed ? 1 : 0));
    return db;
}

// Runs work in a forked child and returns its exit status, or -1 if the fork fails, the child is
// killed by a signal or a minute passes. Only the low eight bits survive: 256 would read as 0.
int DbTest::in_other_engine(const std::function<int()>& work) {
    // Output still buffered at the fork would otherwise be written by both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        testhooks::sqlc_abandon();
        testhooks::dbs_reset();
        testhooks::dbu_reset();
        const int rc = work();
        std::fflush(nullptr);
        // Skips the exit handlers and static destructors copied from the test program, which is
        // why the streams are flushed by hand just before.
        _exit(rc);
    }
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
        if (waited >= 60000) {
            kill(pid, SIGKILL);
            // Collects the killed child so that it does not stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Creates the role or, if that fails because it exists, alters it to the same spec. Returns an
// empty string on success, otherwise the reason.
std::string DbTest::make_server_role(const std::string& spec) {
    // A session-wide advisory lock of the cluster orders them (a number of this fixture's own); the
    // client does not wait for locks, so it is tried until it is had.
    const auto lock = [](const char* fn) {
        int32_t n = 0;
        int16_t ind = 0;
        sqlc::Desc out;
        out.long_(&n, &ind);
        const int rc = sqlc::select_static(
            std::string("select count(*) from (select 1 where ") + fn + "(730251)) s", nullptr, out);
        // 1 means the function answered true, 0 that it answered false, -1 that the query itself
        // failed.
        return rc != 0 ? -1 : n;
    };
    int had = 0;
    // Tries every 5 ms for about a minute; a failed query gives -1 and ends the loop at once.
    for (int waited = 0; (had = lock("pg_try_advisory_lock")) == 0 && waited < 60000; waited += 5) usleep(5000);
    if (had != 1) return "lock: " + (had < 0 ? sqlc::status().message : std::string("still held after a minute"));
    std::string why;
    if (sqlc::exec_immediate("create role " + spec) != 0 && sqlc::exec_immediate("alter role " + spec) != 0)
        why = sqlc::status().message;
    // Released whether or not the role was made; the error text was copied before, as this query
    // sets a status of its own.
    lock("pg_advisory_unlock");
    return why;
}

sqlc::Env DbTest::client_env() const {
    sqlc::Env env;
    for (const char* name : {"ORVANDELDIR", "ORVANDELSERVER", "WIN32HOST", "WIN32SERVICE", "WIN32USER", "WIN32PASS"})
        env[name] = sqlc::env_value(name);
    return env;
}

void DbTest::exec(const std::string& text) {
    EXPECT_EQ(0, sqlc::exec_immediate(text)) << text << ": " << sqlc::status().message;
}

// Reads one integer. No row or a null gives -1 without failing the test, a negative return code
// also fails it, and a stored -1 cannot be told apart from these.
int32_t DbTest::value(const std::string& query) {
    int32_t v = -1;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&v, &ind);
    int rc = sqlc::select_static(query, nullptr, out);
    EXPECT_LE(0, rc) << query << ": " << sqlc::status().message;
    return rc == 0 && ind >= 0 ? v : -1;
}

namespace {
// Global because the output hook is a plain function with no context argument; two captures alive
// at once would share this list.
std::vector<std::pair<int, std::string>> g_messages;
void record(const void* text, int type) {
    if (type < 6) g_messages.emplace_back(type, static_cast<const char*>(text));
}
}  // namespace

MessageCapture::MessageCapture() {
    g_messages.clear();
    message_set_output(record);
}

MessageCapture::~MessageCapture() { message_set_output(nullptr); }

const std::vector<std::pair<int, std::string>>& MessageCapture::messages() const { return g_messages; }

std::string MessageCapture::text(std::vector<int> types) const {
    std::string r;
    for (const auto& [type, t] : g_messages) {
        // An empty list of types selects all messages; the texts are joined in order of arrival
        // with nothing between them.
        bool wanted = types.empty();
        for (int k : types) wanted = wanted || k == type;
        if (wanted) r += t;
    }
    return r;
}

void MessageCapture::clear() { g_messages.clear(); }
