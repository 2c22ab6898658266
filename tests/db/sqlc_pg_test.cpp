// The server backend: its codes, the choice of backend by the server's entry, and what only a
// server has: connections by network, roles and their passwords, sessions that die, deadlocks.
// The suites on a server run when the test run names one (VRK_TEST_DB_BACKENDS, see db_fixture.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/sql/sqlc.h"
#include "db/sql/sqlc_backend.h"
#include "host/hostreg.h"
#include "support/db_fixture.h"
#include "support/slow_test.h"
#include "support/test_files.h"

namespace sqlc_pg_test {

TEST(SqlcPgCodes, SqlstatesAndRefusedConnections) {
    struct Case {
        const char* state;
        int32_t sqlcode, isam;
    } cases[] = {
        {"23505", sqlc::SQL_DUPKEY, sqlc::ISAM_DUPKEY},       {"23502", sqlc::SQL_CONSTRAINT, 0},
        {"55P03", sqlc::SQL_LOCK_WAIT, sqlc::ISAM_LOCKED},    {"40P01", sqlc::SQL_DEADLOCK, sqlc::ISAM_DEADLOCK},
        {"40001", sqlc::SQL_DEADLOCK, sqlc::ISAM_DEADLOCK},   {"53100", sqlc::SQL_DISK_FULL, sqlc::ISAM_FULL},
        {"53300", sqlc::SQL_NO_SERVER, sqlc::ISAM_TOO_MANY},  {"57P03", sqlc::SQL_NOT_ONLINE, 0},
        {"57P01", sqlc::SQL_CONN_LOST, 0},                    {"08006", sqlc::SQL_CONN_LOST, 0},
        {"3D000", sqlc::SQL_DB_MISSING, 0},                   {"42P04", sqlc::SQL_DB_EXISTS, 0},
        {"55006", sqlc::SQL_DB_LOCKED, 0},                    {"42601", sqlc::SQL_SYNTAX, 0},
        {"22001", sqlc::SQL_BAD_DESC, 0},                     {"42703", sqlc::SQL_ERROR, 0},
        {"", sqlc::SQL_ERROR, 0},
    };
    for (const Case& c : cases) {
        sqlc::StatusArea st;
        EXPECT_EQ(c.sqlcode, sqlc::pg_map_sqlstate(c.state, "why", st)) << c.state;
        EXPECT_EQ(c.isam, st.isam) << c.state;
        EXPECT_EQ("why", st.message) << c.state;
    }
    // A refused connection carries only words.
    struct Words {
        const char* message;
        int32_t sqlcode, isam;
    } words[] = {
        {"connection to server on socket \"/x/.s.PGSQL.5\" failed: FATAL:  database \"r1\" does not exist\n",
         sqlc::SQL_DB_MISSING, 0},
        {"connection to server at \"h\" failed: FATAL:  sorry, too many clients already", sqlc::SQL_NO_SERVER,
         sqlc::ISAM_TOO_MANY},
        {"FATAL:  too many connections for role \"u\"", sqlc::SQL_NO_SERVER, sqlc::ISAM_TOO_MANY},
        {"FATAL:  the database system is starting up", sqlc::SQL_NOT_ONLINE, 0},
        {"connection to server at \"127.0.0.1\", port 9 failed: Connection refused", sqlc::SQL_NO_SERVER, 0},
        {"FATAL:  role \"database\" does not exist", sqlc::SQL_NO_SERVER, 0},
    };
    for (const Words& w : words) {
        sqlc::StatusArea st;
        EXPECT_EQ(w.sqlcode, sqlc::pg_map_connect_failure(w.message, st)) << w.message;
        EXPECT_EQ(w.isam, st.isam) << w.message;
        ASSERT_FALSE(st.message.empty());
        EXPECT_NE('\n', st.message.back()) << w.message;
    }
}

// A registry of the test's own, holding server entries.
class ServerEntries : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("vrkreg");
        setenv("VRK_HOST_REGISTRY", (dir_ + "/hklm.reg").c_str(), 1);
        testhooks::hostreg_reset();
        testhooks::sqlc_reset();
        sqlc::putenv("ORVANDELDIR=" + dir_);
    }
    void TearDown() override {
        testhooks::sqlc_reset();
        unsetenv("VRK_HOST_REGISTRY");
        testhooks::hostreg_reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void entry(const std::string& server, const std::string& protocol, const std::string& host,
               const std::string& service) {
        HKEY key = nullptr;
        std::string path = "SOFTWARE\\ORVANDEL\\SQLHOSTS\\" + server;
        ASSERT_EQ(0, hostreg_create_key(HKEY_LOCAL_MACHINE, path.c_str(), "", KEY_ALL_ACCESS, &key, nullptr));
        for (auto [name, value] : {std::pair{"PROTOCOL", protocol}, {"HOST", host}, {"SERVICE", service}})
            ASSERT_EQ(0, hostreg_set_value(key, name, REG_SZ, value.c_str(), static_cast<uint32_t>(value.size() + 1)));
        hostreg_close_key(key);
    }
    std::string dir_;
};

// A port nobody listens on: the one of a socket just closed.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(ServerEntries, TheProtocolOfTheServersEntryChoosesTheBackend) {
    std::string port = std::to_string(closed_port());
    entry("pgsrv", "PostgreSQL", "127.0.0.1", port);
    entry("vnsrv", "vlsoctcp", "127.0.0.1", "turbo");
    // The server's host and port come from the entry when the environment has none.
    EXPECT_EQ(sqlc::SQL_NO_SERVER, sqlc::open_database("repo@pgsrv", false));
    EXPECT_EQ("postgresql", sqlc::backend_name());
    EXPECT_NE(std::string::npos, sqlc::status().message.find(port)) << sqlc::status().message;
    EXPECT_EQ(sqlc::SQL_NO_SERVER, sqlc::create_database("repo@pgsrv"));
    // The vendor's protocol, no entry: the embedded backend.
    EXPECT_EQ(sqlc::SQL_DB_MISSING, sqlc::open_database("repo@vnsrv", false));
    EXPECT_EQ("sqlite", sqlc::backend_name());
    EXPECT_EQ(0, sqlc::create_database("repo@nosrv"));
    EXPECT_EQ("sqlite", sqlc::backend_name());
    // Without "@", the server of ORVANDELSERVER.
    sqlc::putenv("ORVANDELSERVER=pgsrv");
    EXPECT_EQ(sqlc::SQL_NO_SERVER, sqlc::open_database("repo", false));
    EXPECT_EQ("postgresql", sqlc::backend_name());
    // A fixed backend is kept whatever the entry says, until it is let go.
    ASSERT_EQ(0, sqlc::set_backend("sqlite"));
    EXPECT_EQ(sqlc::SQL_DB_MISSING, sqlc::open_database("repo@pgsrv", false));
    EXPECT_EQ("sqlite", sqlc::backend_name());
    ASSERT_EQ(0, sqlc::set_backend(""));
    EXPECT_EQ(sqlc::SQL_NO_SERVER, sqlc::open_database("repo@pgsrv", false));
    // The environment's host and port come before the entry's.
    sqlc::putenv("WIN32HOST=127.0.0.2");
    sqlc::putenv("WIN32SERVICE=" + port);
    EXPECT_EQ(sqlc::SQL_NO_SERVER, sqlc::open_database("repo@pgsrv", false));
    EXPECT_NE(std::string::npos, sqlc::status().message.find("127.0.0.2")) << sqlc::status().message;
    EXPECT_EQ(sqlc::SQL_DB_MISSING, sqlc::open_database("a/b@pgsrv", false));
    EXPECT_EQ(sqlc::SQL_DB_MISSING, sqlc::open_database(std::string(64, 'n') + "@pgsrv", false));
}

// ---------------------------------------------------------------------------------------------
// On a server

std::vector<std::string> server_backends() {
    std::vector<std::string> out;
    for (const std::string& b : db_test_backends())
        if (b == "postgresql") out.push_back(b);
    return out;
}

// A connection of libpq's own to the test's database, beside the layer's.
class RawConn {
public:
    RawConn(const sqlc::Env& env, const std::string& dbname) {
        const auto get = [&env](const char* key) {
            auto it = env.find(key);
            return it == env.end() ? std::string() : it->second;
        };
        const std::string db = dbname.substr(0, dbname.find('@'));
        const std::string host = get("WIN32HOST"), port = get("WIN32SERVICE"), user = get("WIN32USER"),
                          pass = get("WIN32PASS");
        const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
        const char* values[] = {host.c_str(), port.c_str(), db.c_str(), user.c_str(), pass.c_str(), nullptr};
        c = PQconnectdbParams(keys, values, 0);
    }
    ~RawConn() { PQfinish(c); }
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;
    bool ok() const { return PQstatus(c) == CONNECTION_OK; }
    std::string why() const { return ok() ? "" : PQerrorMessage(c); }
    // The first value of the first row ("" when none); a failure is the test's.
    static std::string first(PGconn* c, const std::string& sql) {
        PGresult* r = PQexec(c, sql.c_str());
        std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK)
            << sql << ": " << PQresultErrorMessage(r);
        PQclear(r);
        return v;
    }
    std::string first(const std::string& sql) { return first(c, sql); }
    PGconn* c = nullptr;
};

class OnServer : public DbTest {
protected:
    bool schema() const override { return false; }
    void SetUp() override {
        DbTest::SetUp();
        exec("create table t (id serial(10001), name varchar(32,8), n integer, txt text)");
    }
    // Runs a text on another connection; its SQL code.
    static int run_on(sqlc::Backend& be, const std::string& text, sqlc::StatusArea& st) {
        sqlc::Translation tr = sqlc::translate(text, be.dialect());
        if (tr.kind == sqlc::Translation::Kind::Command) {
            if (tr.cmd.kind == sqlc::Command::Kind::Begin) return be.begin(st);
            if (tr.cmd.kind == sqlc::Command::Kind::Commit) return be.commit(st);
            return be.rollback(st);
        }
        auto h = be.prepare(tr, st);
        if (!h) return st.sqlcode;
        return h->step(st) == sqlc::Step::Error ? st.sqlcode : 0;
    }
    // A role of the cluster for this test, dropped at the end.
    std::string role() {
        if (role_.empty()) role_ = "vrk_role_" + std::to_string(getpid());
        return role_;
    }
    void TearDown() override {
        if (!role_.empty() && sqlc::database_is_open()) sqlc::exec_immediate("drop role if exists " + role_);
        DbTest::TearDown();
    }
    std::string role_;
};

TEST_P(OnServer, ByNetworkAsWellAsByLocalSocket) {
    ASSERT_EQ(0, sqlc::close_database());
    std::string socket_dir = sqlc::env_value("WIN32HOST");
    sqlc::putenv("WIN32HOST=127.0.0.1");
    ASSERT_EQ(0, sqlc::open_database(dbname(), false)) << sqlc::status().message;
    EXPECT_EQ(1, value("select count(*) from pg_stat_activity where pid = pg_backend_pid() and client_port > 0"));
    // A wrong password is a refused connection, and the password is in no message.
    std::string pass = sqlc::env_value("WIN32PASS");
    sqlc::putenv("WIN32PASS=not" + pass);
    EXPECT_EQ(sqlc::SQL_NO_SERVER, sqlc::open_database(dbname(), false));
    EXPECT_EQ(std::string::npos, sqlc::status().message.find(pass));
    sqlc::putenv("WIN32PASS=" + pass);
    sqlc::putenv("WIN32HOST=" + socket_dir);
    ASSERT_EQ(0, sqlc::open_database(dbname(), false)) << sqlc::status().message;
}

// The password goes to the server as a verifier; the role can then connect with it.
TEST_P(OnServer, AlterUserSetsThePassword) {
    exec("create role " + role() + " login");
    testhooks::sqlc_record(true);
    exec("alter user " + role() + " identified by 'n3w pass'");
    for (const std::string& e : testhooks::sqlc_log()) EXPECT_EQ(std::string::npos, e.find("n3w")) << e;
    testhooks::sqlc_record(false);
    EXPECT_EQ(1, value("select count(*) from pg_authid where rolname = '" + role() +
                       "' and rolpassword like 'SCRAM-SHA-256$%'"));
    exec("grant connect on database " + dbname().substr(0, dbname().find('@')) + " to " + role());
    auto other = sqlc::make_backend(GetParam());
    sqlc::Env env = client_env();
    env["WIN32USER"] = role();
    env["WIN32PASS"] = "n3w pass";
    sqlc::StatusArea st;
    EXPECT_EQ(0, other->open(dbname(), false, env, st)) << st.message;
    other->close(st);
    env["WIN32PASS"] = "old";
    EXPECT_EQ(sqlc::SQL_NO_SERVER, other->open(dbname(), false, env, st));
    // A role that may not connect at all: too many users.
    exec("alter role " + role() + " connection limit 0");
    env["WIN32PASS"] = "n3w pass";
    EXPECT_EQ(sqlc::SQL_NO_SERVER, other->open(dbname(), false, env, st));
    EXPECT_EQ(sqlc::ISAM_TOO_MANY, st.isam);
    EXPECT_EQ(sqlc::SQL_ERROR, sqlc::exec_immediate("alter user vrk_nobody_here identified by x"));
}

// Test processes running at once make the same role (the administrator of the load tests and of
// the repository engine's): none of them is refused.
TEST_P(OnServer, ARoleMadeByManyAtOnce) {
    const std::string spec = role() + " login createdb password 'walk'";
    std::vector<pid_t> kids;
    std::fflush(nullptr);
    for (int k = 0; k < 6; ++k) {
        const pid_t pid = fork();
        ASSERT_LE(0, pid);
        if (pid == 0) {
            testhooks::sqlc_abandon();
            std::string why = sqlc::open_database(dbname(), false) == 0 ? "" : sqlc::status().message;
            for (int i = 0; i < 40 && why.empty(); ++i) why = make_server_role(spec);
            const int bad = !why.empty();
            if (bad) std::fprintf(stderr, "%s\n", why.c_str());
            std::fflush(nullptr);
            _exit(bad);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << pid << ": " << status;
    }
    EXPECT_EQ(1, value("select count(*) from pg_roles where rolname = '" + role() + "' and rolcreatedb"));
}

// A session the server ends: the connection is lost for good, and the next open starts afresh.
TEST_P(OnServer, ALostConnection) {
    int32_t pid = value("select pg_backend_pid()");
    auto other = sqlc::make_backend(GetParam());
    sqlc::StatusArea st;
    ASSERT_EQ(0, other->open(dbname(), false, client_env(), st)) << st.message;
    ASSERT_EQ(0, run_on(*other, "select pg_terminate_backend(" + std::to_string(pid) + ")", st)) << st.message;
    other->close(st);
    for (int i = 0; i < 100 && sqlc::exec_immediate("select 1") == 0; ++i) usleep(20000);
    EXPECT_EQ(sqlc::SQL_CONN_LOST, sqlc::status().sqlcode) << sqlc::status().message;
    EXPECT_EQ(sqlc::SQL_CONN_LOST, sqlc::begin_work());
    EXPECT_EQ(sqlc::SQL_CONN_LOST, sqlc::prepare("p", "select n from t"));
    EXPECT_FALSE(sqlc::in_transaction());
    ASSERT_EQ(0, sqlc::close_database());
    ASSERT_EQ(0, sqlc::open_database(dbname(), false)) << sqlc::status().message;
    EXPECT_EQ(0, value("select count(*) from t"));
}

// Two writers that wait for each other: the server ends one of them with a deadlock, mapped to
// ISAM -143, and the other goes on; nobody hangs.
TEST_P(OnServer, ADeadlockEndsOneWriter) {
    exec("insert into t (name, n) values ('a', 1)");
    exec("insert into t (name, n) values ('b', 2)");
    auto other = sqlc::make_backend(GetParam());
    sqlc::StatusArea ost;
    ASSERT_EQ(0, other->open(dbname(), false, client_env(), ost)) << ost.message;
    // Both wait for locks (a connection starts in "not wait").
    ASSERT_EQ(0, other->set_lock_mode(true, 30, ost)) << ost.message;
    exec("set lock mode to wait");
    ASSERT_EQ(0, run_on(*other, "begin work", ost));
    ASSERT_EQ(0, run_on(*other, "update t set n = 20 where name = 'b'", ost)) << ost.message;
    ASSERT_EQ(0, sqlc::begin_work());
    exec("update t set n = 10 where name = 'a'");
    int other_rc = 0;
    std::thread t([&] {
        usleep(100000);  // after ours waits for it
        other_rc = run_on(*other, "update t set n = 21 where name = 'a'", ost);
        if (other_rc == 0) other_rc = run_on(*other, "commit work", ost);
        else run_on(*other, "rollback work", ost);
    });
    int ours = sqlc::exec_immediate("update t set n = 11 where name = 'b'");
    int32_t isam = sqlc::status().isam;
    if (ours == 0) ours = sqlc::commit_work();
    else sqlc::rollback_work();
    t.join();
    other->close(ost);
    // One of the two lost, with the deadlock's codes; the other's work is there.
    ASSERT_TRUE((ours == sqlc::SQL_DEADLOCK) != (other_rc == sqlc::SQL_DEADLOCK)) << ours << " " << other_rc;
    if (ours == sqlc::SQL_DEADLOCK) {
        EXPECT_EQ(sqlc::ISAM_DEADLOCK, isam);
        EXPECT_EQ(0, other_rc);
        EXPECT_EQ(41, value("select sum(n) from t"));
    } else {
        EXPECT_EQ(sqlc::ISAM_DEADLOCK, ost.isam);
        EXPECT_EQ(21, value("select sum(n) from t"));
    }
}

// A commit in lock mode "not wait" while another engine commits: the server lets one commit that
// sends notices at a time, and this one is not refused for waiting that instant. The other engine's
// commit is made long (a million notices, a fraction of a second) so that this one meets its lock.
TEST_P(OnServer, ACommitThatDoesNotWaitForLocksWaitsForAnotherEnginesCommit) {
    RawConn watcher(client_env(), dbname()), holder(client_env(), dbname());
    ASSERT_TRUE(watcher.ok() && holder.ok()) << watcher.why() << holder.why();
    const auto first = [](PGconn* c, const std::string& sql) { return RawConn::first(c, sql); };
    const std::string holder_pid = first(holder.c, "select pg_backend_pid()");
    const std::string holds = "select count(*) from pg_locks where locktype = 'object' and classid = "
                              "'pg_database'::regclass and objid = 0 and granted and pid = " + holder_pid;
    exec("set lock mode to not wait");
    bool met = false;
    for (int attempt = 0; attempt < 20 && !met; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_EQ(0, sqlc::begin_work());
        exec("insert into t (name, n) values ('mine', " + std::to_string(attempt) + ")");
        first(holder.c, "begin");
        first(holder.c, "select count(pg_notify('vrk_test_channel', g::text)) from generate_series(1, 1000000) g");
        ASSERT_EQ(1, PQsendQuery(holder.c, "commit"));
        // This engine commits as soon as the other's commit holds the lock of notices.
        for (int i = 0; i < 2000 && !met; ++i) {
            met = first(watcher.c, holds) == "1";
            PQconsumeInput(holder.c);
            if (!met && PQisBusy(holder.c) == 0) break;  // it was over before it was seen
        }
        const int rc = sqlc::commit_work();
        EXPECT_EQ(0, rc) << sqlc::status().message;
        while (PGresult* r = PQgetResult(holder.c)) PQclear(r);
        if (rc != 0) break;
    }
    EXPECT_TRUE(met) << "the other engine's commit was never met";
    EXPECT_LE(1, value("select count(*) from t where name = 'mine'"));
}

// The server's own vacuum takes a table's lock as it goes and gives it up to a session that has
// waited for it a moment (the server's deadlock_timeout). A statement that does not wait for locks is
// refused for another user's lock, not for the vacuum's: that one it waits out, on the connection of
// a role without the right to read what other sessions do.
TEST_P(OnServer, AStatementThatDoesNotWaitForLocksWaitsOutTheServersVacuum) {
    SlowTestWatch watch("AStatementThatDoesNotWaitForLocksWaitsOutTheServersVacuum");
    RawConn admin(client_env(), dbname());
    ASSERT_TRUE(admin.ok()) << admin.why();
    // The server looks for work every second while this runs (by default every minute).
    admin.first("create role " + role() + " login password 'pw'");
    admin.first("alter system set autovacuum_naptime = 1");
    admin.first("select pg_reload_conf()");
    struct Reset {
        RawConn& a;
        std::string role;
        ~Reset() {
            a.first("drop owned by " + role);
            a.first("alter system reset autovacuum_naptime");
            a.first("select pg_reload_conf()");
        }
    } reset{admin, role()};
    // A table of a plain role whose vacuum is due at once and crawls (a pause after every page).
    watch.step("a table of dead rows");
    admin.first("grant create on schema public to " + role());
    admin.first("create table crawl (id integer, pad text) with (autovacuum_vacuum_threshold = 0, "
                "autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_cost_delay = 100, "
                "autovacuum_vacuum_cost_limit = 1, autovacuum_analyze_threshold = 2000000000)");
    admin.first("alter table crawl owner to " + role());
    admin.first("insert into crawl select g, repeat('x', 200) from generate_series(1, 20000) g");
    admin.first("delete from crawl where id % 2 = 0");
    auto other = sqlc::make_backend(GetParam());
    sqlc::Env env = client_env();
    env["WIN32USER"] = role();
    env["WIN32PASS"] = "pw";
    sqlc::StatusArea st;
    ASSERT_EQ(0, other->open(dbname(), false, env, st)) << st.message;  // in "not wait"
    const std::string vacuuming =
        "select count(*) from pg_locks l join pg_stat_activity a using (pid) where a.backend_type = "
        "'autovacuum worker' and l.granted and l.relation = 'crawl'::regclass";
    const auto vacuum_at_work = [&] {
        for (int i = 0; i < 1200; ++i) {
            if (admin.first(vacuuming) != "0") return true;
            usleep(50000);
        }
        return false;
    };
    watch.step("waiting for the server's vacuum of it");
    ASSERT_TRUE(vacuum_at_work()) << "the server's vacuum of the table never started";
    watch.step("an index made beside it");
    EXPECT_EQ(0, run_on(*other, "create index crawl_id on crawl (id)", st)) << st.message;
    // Inside a transaction too, which goes on.
    ASSERT_EQ(0, run_on(*other, "begin work", st)) << st.message;
    EXPECT_EQ(0, run_on(*other, "insert into crawl (id, pad) values (-1, 'kept')", st)) << st.message;
    ASSERT_TRUE(vacuum_at_work()) << "the server's vacuum of the table never started again";
    EXPECT_EQ(0, run_on(*other, "create index crawl_pad on crawl (pad)", st)) << st.message;
    EXPECT_EQ(0, run_on(*other, "commit work", st)) << st.message;
    EXPECT_EQ("1", admin.first("select count(*) from crawl where id = -1"));
    EXPECT_EQ("2", admin.first("select count(*) from pg_indexes where tablename = 'crawl'"));
    // Another user's lock still refuses it.
    watch.step("an index made beside another user's lock");
    admin.first("begin");
    admin.first("lock table crawl in share update exclusive mode");
    EXPECT_EQ(sqlc::SQL_LOCK_WAIT, run_on(*other, "create index crawl_both on crawl (id, pad)", st));
    admin.first("rollback");
    other->close(st);
}

// What the server cannot keep is refused, not cut; what the layer takes off comes back.
TEST_P(OnServer, TextsWithoutNulBytes) {
    sqlc::Locator inner;
    inner.data = std::string("a\0b", 3);
    inner.size = 3;
    sqlc::Desc in;
    in.locator(&inner);
    EXPECT_EQ(sqlc::SQL_BAD_DESC, sqlc::exec_static("insert into t (txt) values (?)", &in));
    sqlc::Locator ended;
    ended.data = std::string("ab\0", 3);
    ended.size = 3;
    sqlc::Desc in2;
    in2.locator(&ended);
    ASSERT_EQ(0, sqlc::exec_static("insert into t (txt) values (?)", &in2)) << sqlc::status().message;
    sqlc::Locator back;
    sqlc::Desc out;
    out.locator(&back);
    ASSERT_EQ(0, sqlc::select_static("select txt from t", nullptr, out));
    EXPECT_EQ(std::string("ab\0", 3), back.data);
    // Bytes above 127 are kept as they are, and compare as bytes.
    exec("insert into t (name) values ('\xe9t\xe9')");
    EXPECT_EQ(1, value("select count(*) from t where name > 'z' and name matches '?t?'"));
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OnServer);
INSTANTIATE_TEST_SUITE_P(Backends, OnServer, ::testing::ValuesIn(server_backends()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace sqlc_pg_test
