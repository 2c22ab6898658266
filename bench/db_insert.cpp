// Inserting object-version rows: the SQL client layer beside the database's own C API, on each
// backend: the SQLite C API for the embedded backend, libpq for PostgreSQL.
//
// The rows: 100,000 compver-shaped rows (14 values, the row's name unique) in one transaction into
// an empty compver table with the repository's indexes. The layer runs the vendor's insert text as
// a prepared statement with a descriptor table per row; the raw side prepares the same insert in
// the same kind of database (the same schema and indexes, made through the layer; on SQLite opened
// with the statements the layer runs on each connection: WAL journal, synchronous NORMAL, the
// layer's page cache size) and runs it with the fewest calls the C API allows,
// one statement per row as the layer does (on PostgreSQL with RETURNING the new id, as the layer
// asks for it).
//
// The object versions: dbcv_create and three attributes (dbat_create, string values, attributes
// without acceleration keys) per object version on a full repository schema, against the raw C API
// inserting the same rows (one compver row, three attrib rows); once in one transaction and once in
// one transaction per object version.
//
// Each comparison runs its two sides by turns: every iteration runs both, each on a fresh database,
// the raw side first in odd iterations and the layer first in even ones, so that a change in the
// machine's load between iterations reaches both alike. The medians of both sides and their ratio
// are printed, a line per backend.
//
// The layer runs on SQLite, and on PostgreSQL too when VRK_TEST_DB_BACKENDS names "postgresql":
// the server and account come from the VRK_TEST_SQLC_<NAME> variables, as for the database tests
// (./build.sh with-pg build/release/bin/bench_db_insert starts a throwaway server for it).
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "db/dbad.h"
#include "db/dbat.h"
#include "db/dbatrow.h"
#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbidx.h"
#include "db/dbs.h"
#include "db/dbtbl.h"
#include "db/dbu.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"
#include "db/sql/sqlc_backend.h"

extern char** environ;

namespace {

constexpr int kRows = 100000;
constexpr int kVersions[2] = {20000, 5000};  // in one transaction; one transaction each
const char* const kAttrNames[3] = {"colour", "size", "comment"};

const char* const kInsert =
    "insert into compver (subsystem, cvtype, name, version, owner, status, create_time, modify_time, is_asm, "
    "is_model, is_product, has_cvtype, has_model, release) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* const kAttrInsert =
    "insert into attrib (name, modify_time, textval, strval, intval, floatval, is_attr_of, has_attype) values "
    "(?, ?, ?, ?, ?, ?, ?, ?)";

struct Row {
    std::string subsystem, name;
    int32_t time;
};

const std::vector<Row>& rows() {
    static std::vector<Row> r = [] {
        std::vector<Row> v;
        v.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "part_%06d.c", i);
            v.push_back({"sub" + std::to_string(i % 50), name, 900000000 + i});
        }
        return v;
    }();
    return r;
}

std::string attr_value(int i, int k) { return std::string(kAttrNames[k]) + " value " + std::to_string(i); }

std::string g_dir;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_db_insert: %s\n", why.c_str());
    std::exit(1);
}

using clock_type = std::chrono::steady_clock;
double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// ---------------------------------------------------------------------------------------------
// The raw side: one compver insert (the 14 values of kInsert; NULL where the row has none) and
// one attrib insert (prepared when first used: the rows' database has no attrib table).

struct CompverValues {
    const Row* row;
    bool nulls;  // is_product and release NULL (as dbcv_create writes them), else 0
};

class RawDb {
public:
    virtual ~RawDb() = default;
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual int64_t insert_compver(const CompverValues& v) = 0;
    virtual void insert_attrib(const char* name, int32_t time, const std::string& value, int64_t cv) = 0;
};

class RawSqlite : public RawDb {
public:
    explicit RawSqlite(const std::string& file) {
        check(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
        // Opened as the layer opens a repository file: the same statements on the connection.
        check(sqlite3_exec(db_, sqlc::kSqliteConnectionPragmas, nullptr, nullptr, nullptr));
        check(sqlite3_prepare_v3(db_, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &cv_, nullptr));
    }
    ~RawSqlite() override {
        sqlite3_finalize(cv_);
        sqlite3_finalize(at_);
        sqlite3_close(db_);
    }
    void begin() override { check(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)); }
    void commit() override { check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr)); }
    int64_t insert_compver(const CompverValues& v) override {
        const Row& r = *v.row;
        sqlite3_bind_text(cv_, 1, r.subsystem.data(), static_cast<int>(r.subsystem.size()), SQLITE_STATIC);
        sqlite3_bind_text(cv_, 2, "csrc", 4, SQLITE_STATIC);
        sqlite3_bind_text(cv_, 3, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
        sqlite3_bind_text(cv_, 4, "1", 1, SQLITE_STATIC);
        sqlite3_bind_text(cv_, 5, "builder", 7, SQLITE_STATIC);
        sqlite3_bind_text(cv_, 6, "16", 2, SQLITE_STATIC);
        sqlite3_bind_int(cv_, 7, r.time);
        sqlite3_bind_int(cv_, 8, r.time);
        sqlite3_bind_int(cv_, 9, 0);
        sqlite3_bind_int(cv_, 10, 0);
        if (v.nulls) sqlite3_bind_null(cv_, 11);
        else sqlite3_bind_int(cv_, 11, 0);
        sqlite3_bind_int(cv_, 12, 10001);
        sqlite3_bind_int(cv_, 13, 0);
        if (v.nulls) sqlite3_bind_null(cv_, 14);
        else sqlite3_bind_int(cv_, 14, 0);
        check(sqlite3_step(cv_));
        sqlite3_reset(cv_);
        return sqlite3_last_insert_rowid(db_);
    }
    void insert_attrib(const char* name, int32_t time, const std::string& value, int64_t cv) override {
        if (!at_) check(sqlite3_prepare_v3(db_, kAttrInsert, -1, SQLITE_PREPARE_PERSISTENT, &at_, nullptr));
        sqlite3_bind_text(at_, 1, name, -1, SQLITE_STATIC);
        sqlite3_bind_int(at_, 2, time);
        sqlite3_bind_text(at_, 3, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        sqlite3_bind_text(at_, 4, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        sqlite3_bind_null(at_, 5);
        sqlite3_bind_null(at_, 6);
        sqlite3_bind_int64(at_, 7, cv);
        sqlite3_bind_int(at_, 8, 10002);
        check(sqlite3_step(at_));
        sqlite3_reset(at_);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE) fail(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* cv_ = nullptr;
    sqlite3_stmt* at_ = nullptr;
};

// "?" markers as "$1", "$2", ...
std::string numbered(const char* text) {
    std::string out;
    int n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '?') out += "$" + std::to_string(++n);
        else out += *p;
    }
    return out;
}

class RawLibpq : public RawDb {
public:
    // The database `db` of the server the layer reaches, with the layer's account.
    explicit RawLibpq(const std::string& db) {
        const std::string host = sqlc::env_value("WIN32HOST"), port = sqlc::env_value("WIN32SERVICE");
        const std::string user = sqlc::env_value("WIN32USER"), password = sqlc::env_value("WIN32PASS");
        const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
        const char* values[] = {host.c_str(), port.c_str(), db.c_str(), user.c_str(), password.c_str(), "SQL_ASCII",
                                nullptr};
        conn_ = PQconnectdbParams(keys, values, 0);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
            fail(std::string("libpq: ") + (conn_ ? PQerrorMessage(conn_) : "no connection"));
        expect(PQprepare(conn_, "cv", (numbered(kInsert) + " returning id").c_str(), 14, nullptr), PGRES_COMMAND_OK);
    }
    ~RawLibpq() override { PQfinish(conn_); }
    void begin() override { expect(PQexec(conn_, "begin"), PGRES_COMMAND_OK); }
    void commit() override { expect(PQexec(conn_, "commit"), PGRES_COMMAND_OK); }
    int64_t insert_compver(const CompverValues& v) override {
        const Row& r = *v.row;
        const std::string time = std::to_string(r.time);
        const char* zero = "0";
        const char* p[14] = {r.subsystem.c_str(), "csrc", r.name.c_str(), "1",       "builder", "16",
                             time.c_str(),        time.c_str(), zero,    zero,        v.nulls ? nullptr : zero,
                             "10001",             zero,         v.nulls ? nullptr : zero};
        return returned_id(PQexecPrepared(conn_, "cv", 14, p, nullptr, nullptr, 0));
    }
    void insert_attrib(const char* name, int32_t time, const std::string& value, int64_t cv) override {
        if (!attrib_prepared_) {
            expect(PQprepare(conn_, "at", (numbered(kAttrInsert) + " returning id").c_str(), 8, nullptr),
                   PGRES_COMMAND_OK);
            attrib_prepared_ = true;
        }
        const std::string t = std::to_string(time), c = std::to_string(cv);
        const char* p[8] = {name, t.c_str(), value.c_str(), value.c_str(), nullptr, nullptr, c.c_str(), "10002"};
        returned_id(PQexecPrepared(conn_, "at", 8, p, nullptr, nullptr, 0));
    }

private:
    void expect(PGresult* r, ExecStatusType want) {
        if (PQresultStatus(r) != want) fail(std::string("libpq: ") + PQresultErrorMessage(r));
        PQclear(r);
    }
    int64_t returned_id(PGresult* r) {
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1)
            fail(std::string("libpq: ") + PQresultErrorMessage(r));
        const int64_t id = std::atoll(PQgetvalue(r, 0, 0));
        PQclear(r);
        return id;
    }
    PGconn* conn_ = nullptr;
    bool attrib_prepared_ = false;
};

// ---------------------------------------------------------------------------------------------
// Databases

// A new database `db` made through the layer on the current backend, with an empty compver table
// and its indexes (`full`: the whole repository schema and its version), closed again.
void fresh_database(const std::string& db, bool full) {
    sqlc::drop_database(db);
    if (sqlc::create_database(db) != 0 || !dbu_open(db.c_str(), 0))
        fail("cannot make " + db + ": " + sqlc::status().message);
    const bool made = full ? dbtbl_create_schema() && dbu_set_version("1.0")
                           : dbtbl_create(DBTBL_COMPVER) && indexm_create_table("compver", 1) &&
                                 indexm_create_table("compver", 0);
    if (!made) fail("cannot make the tables of " + db + ": " + sqlc::status().message);
    dbu_close();
}

// The raw side's connection to the database `db` made by fresh_database.
std::unique_ptr<RawDb> open_raw(const std::string& backend, const std::string& db) {
    const std::string name = db.substr(0, db.find('@'));
    if (backend == "sqlite") return std::make_unique<RawSqlite>(g_dir + "/bench/" + name + ".sqlite");
    return std::make_unique<RawLibpq>(name);
}

void open_layer(const std::string& db) {
    if (!dbu_open(db.c_str(), 0)) fail("cannot open " + db + ": " + sqlc::status().message);
}

void close_and_drop(const std::string& db) {
    if (dbu_is_open()) dbu_close();
    sqlc::drop_database(db);
}

// ---------------------------------------------------------------------------------------------
// The work of each side

double layer_rows(const std::string& db) {
    fresh_database(db, false);
    open_layer(db);
    if (sqlc::prepare("bench_insert", kInsert) != 0) fail("prepare: " + sqlc::status().message);
    const auto t0 = clock_type::now();
    sqlc::begin_work();
    for (const Row& r : rows()) {
        sqlc::Desc in;
        in.in_str(r.subsystem).in_str("csrc").in_str(r.name).in_str("1").in_str("builder").in_str("16");
        in.in_long(r.time).in_long(r.time).in_long(0).in_long(0).in_long(0).in_long(10001).in_long(0).in_long(0);
        if (sqlc::execute("bench_insert", &in, nullptr) != 0) fail("insert: " + sqlc::status().message);
    }
    if (sqlc::commit_work() != 0) fail("commit: " + sqlc::status().message);
    const double ms = ms_since(t0);
    sqlc::free("bench_insert");
    close_and_drop(db);
    return ms;
}

double raw_rows(const std::string& backend, const std::string& db) {
    fresh_database(db, false);
    double ms = 0;
    {
        std::unique_ptr<RawDb> raw = open_raw(backend, db);
        const auto t0 = clock_type::now();
        raw->begin();
        for (const Row& r : rows()) raw->insert_compver({&r, false});
        raw->commit();
        ms = ms_since(t0);
    }
    close_and_drop(db);
    return ms;
}

double layer_versions(const std::string& db, int each) {
    fresh_database(db, true);
    open_layer(db);
    dbs_flush_caches();
    const int n = kVersions[each];
    const auto t0 = clock_type::now();
    if (!each) dbt_start();
    for (int i = 0; i < n; ++i) {
        if (each) dbt_start();
        const Row& r = rows()[static_cast<size_t>(i)];
        const int32_t cv = dbcv_create(r.subsystem.c_str(), "csrc", r.name.c_str(), "1", "builder", "16", r.time, 0, 0,
                                       -1, 10001, 0, nullptr);
        if (cv <= 0) fail("dbcv_create: " + sqlc::status().message);
        for (int k = 0; k < 3; ++k) {
            const std::string v = attr_value(i, k);
            if (dbat_create(cv, kAttrNames[k], 10002, DBAT_KIND_STRING, v.c_str(), v.c_str(), 0, 0).id <= 0)
                fail("dbat_create: " + sqlc::status().message);
        }
        if (each && !dbt_commit(1)) fail("commit: " + sqlc::status().message);
    }
    if (!each && !dbt_commit(1)) fail("commit: " + sqlc::status().message);
    const double ms = ms_since(t0);
    close_and_drop(db);
    return ms;
}

double raw_versions(const std::string& backend, const std::string& db, int each) {
    fresh_database(db, true);
    const int n = kVersions[each];
    double ms = 0;
    {
        std::unique_ptr<RawDb> raw = open_raw(backend, db);
        const auto t0 = clock_type::now();
        if (!each) raw->begin();
        for (int i = 0; i < n; ++i) {
            if (each) raw->begin();
            const Row& r = rows()[static_cast<size_t>(i)];
            const int64_t cv = raw->insert_compver({&r, true});
            for (int k = 0; k < 3; ++k) raw->insert_attrib(kAttrNames[k], r.time, attr_value(i, k), cv);
            if (each) raw->commit();
        }
        if (!each) raw->commit();
        ms = ms_since(t0);
    }
    close_and_drop(db);
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the two sides of a comparison by turns; the medians (raw, layer).
std::pair<double, double> by_turns(int iterations, const std::function<double()>& raw,
                                   const std::function<double()>& layer) {
    std::vector<double> r, l;
    for (int i = 0; i < iterations; ++i) {
        if (i % 2 == 0) {
            r.push_back(raw());
            l.push_back(layer());
        } else {
            l.push_back(layer());
            r.push_back(raw());
        }
    }
    return {median(r), median(l)};
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/vrkbenchXXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    sqlc::putenv("ORVANDELDIR=" + g_dir);
    sqlc::putenv("ORVANDELSERVER=bench");
    const char* prefix = "VRK_TEST_SQLC_";
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, prefix, strlen(prefix)) == 0) sqlc::putenv(*e + strlen(prefix));
    // The environment above is the whole connection: no administrator's record is needed.
    testhooks::orvdbut_set_prepared(1);
    rows();
    dbad_set_trace(0);
    std::vector<std::string> backends = {"sqlite"};
    const char* wanted = getenv("VRK_TEST_DB_BACKENDS");
    if (wanted && strstr(wanted, "postgresql")) backends.push_back("postgresql");

    const char* const modes[2] = {"in one transaction", "one transaction each"};
    for (const std::string& b : backends) {
        if (sqlc::set_backend(b) != 0) fail("no backend " + b);
        const char* raw_name = b == "sqlite" ? "the SQLite C API" : "libpq";
        const int iterations = b == "sqlite" ? 5 : 3;
        const auto [raw, layer] =
            by_turns(iterations, [&] { return raw_rows(b, "raw@bench"); }, [&] { return layer_rows("layer@bench"); });
        std::printf("%d rows in one transaction on %s, median of %d: %s %.1f ms, the layer %.1f ms, ratio %.3f\n",
                    kRows, b.c_str(), iterations, raw_name, raw, layer, layer / raw);
        std::fflush(stdout);
        for (int each = 0; each < 2; ++each) {
            const auto [r, l] = by_turns(
                iterations, [&] { return raw_versions(b, "cvraw@bench", each); },
                [&] { return layer_versions("cv@bench", each); });
            std::printf("%d object versions with 3 attributes %s on %s, median of %d: %s %.1f ms, the engine "
                        "%.1f ms, ratio %.3f\n",
                        kVersions[each], modes[each], b.c_str(), iterations, raw_name, r, l, l / r);
            std::fflush(stdout);
        }
    }
    if (sqlc::database_is_open()) sqlc::close_database();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
