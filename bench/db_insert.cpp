// Inserting object-version rows: the SQL client layer, on each backend, beside the raw SQLite C API.
//
// Each run inserts 100,000 compver-shaped rows (14 values, the row's name unique) in one
// transaction into an empty compver table with the repository's indexes. The layer runs the
// vendor's insert text as a prepared statement with a descriptor table per row; the raw run binds
// and steps a prepared statement of the same table in the same kind of database (same schema,
// indexes, WAL journal, synchronous NORMAL), with the fewest calls the C API allows.
//
// A second pair creates object versions the way the engine does: dbcv_create and three attributes
// (dbat_create, string values, attributes without acceleration keys) per object version on a full
// repository schema, against the raw C API inserting the same rows (one compver row, three attrib
// rows) into the same schema; once in one transaction and once in one transaction per object
// version. After the usual benchmark output the medians and the ratios to raw SQLite are printed,
// a line per backend.
//
// The layer runs on SQLite, and on PostgreSQL too when VRK_TEST_DB_BACKENDS names "postgresql":
// the server and account come from the VRK_TEST_SQLC_<NAME> variables, as for the database tests
// (./build.sh with-pg build/release/bin/bench_db_insert starts a throwaway server for it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

extern char** environ;

namespace {

constexpr int kRows = 100000;

const char* const kInsert =
    "insert into compver (subsystem, cvtype, name, version, owner, status, create_time, modify_time, is_asm, "
    "is_model, is_product, has_cvtype, has_model, release) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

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

std::string g_dir;
std::vector<double> g_raw_ms;
std::vector<double> g_raw_cv_ms[2];  // in one transaction; one transaction each

// The engine's figures on one backend.
struct BackendRuns {
    std::string name;
    std::vector<double> rows_ms, cv_ms[2];
};
std::vector<BackendRuns> g_backends;

// An empty compver table with its indexes, made through the layer in database `db`; the file.
std::string fresh_table(const std::string& db) {
    sqlc::drop_database(db);
    if (sqlc::create_database(db) != 0 || !dbu_open(db.c_str(), 0)) {
        std::fprintf(stderr, "cannot make %s: %s\n", db.c_str(), sqlc::status().message.c_str());
        std::exit(1);
    }
    if (!dbtbl_create(DBTBL_COMPVER) || !indexm_create_table("compver", 1) || !indexm_create_table("compver", 0)) {
        std::fprintf(stderr, "cannot make the compver table: %s\n", sqlc::status().message.c_str());
        std::exit(1);
    }
    return g_dir + "/bench/" + db.substr(0, db.find('@')) + ".sqlite";
}

void layer(benchmark::State& state, BackendRuns* runs) {
    if (sqlc::set_backend(runs->name) != 0) std::exit(1);
    for (auto _ : state) {
        state.PauseTiming();
        fresh_table("layer@bench");
        if (sqlc::prepare("bench_insert", kInsert) != 0) std::exit(1);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        sqlc::begin_work();
        for (const Row& r : rows()) {
            sqlc::Desc in;
            in.in_str(r.subsystem).in_str("csrc").in_str(r.name).in_str("1").in_str("builder").in_str("16");
            in.in_long(r.time).in_long(r.time).in_long(0).in_long(0).in_long(0).in_long(10001).in_long(0).in_long(0);
            if (sqlc::execute("bench_insert", &in, nullptr) != 0) {
                std::fprintf(stderr, "insert: %s\n", sqlc::status().message.c_str());
                std::exit(1);
            }
        }
        if (sqlc::commit_work() != 0) std::exit(1);
        auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        runs->rows_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        dbu_close();
        sqlc::drop_database("layer@bench");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

void BM_RawSqlite(benchmark::State& state) {
    if (sqlc::set_backend("sqlite") != 0) std::exit(1);
    for (auto _ : state) {
        state.PauseTiming();
        std::string file = fresh_table("raw@bench");
        dbu_close();
        sqlite3* db = nullptr;
        check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
        check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), db);
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), db);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        for (const Row& r : rows()) {
            sqlite3_bind_text(s, 1, r.subsystem.data(), static_cast<int>(r.subsystem.size()), SQLITE_STATIC);
            sqlite3_bind_text(s, 2, "csrc", 4, SQLITE_STATIC);
            sqlite3_bind_text(s, 3, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
            sqlite3_bind_text(s, 4, "1", 1, SQLITE_STATIC);
            sqlite3_bind_text(s, 5, "builder", 7, SQLITE_STATIC);
            sqlite3_bind_text(s, 6, "16", 2, SQLITE_STATIC);
            sqlite3_bind_int(s, 7, r.time);
            sqlite3_bind_int(s, 8, r.time);
            for (int k = 9; k <= 14; ++k) sqlite3_bind_int(s, k, k == 12 ? 10001 : 0);
            check(sqlite3_step(s), db);
            benchmark::DoNotOptimize(sqlite3_last_insert_rowid(db));
            sqlite3_reset(s);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        g_raw_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        sqlite3_finalize(s);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_RawSqlite)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Object versions with three attributes

constexpr int kVersions[2] = {20000, 5000};  // in one transaction; one transaction each
const char* const kAttrNames[3] = {"colour", "size", "comment"};

std::string attr_value(int i, int k) { return std::string(kAttrNames[k]) + " value " + std::to_string(i); }

// An empty repository schema in database `db`, closed again; its file.
std::string fresh_repository(const std::string& db) {
    sqlc::drop_database(db);
    if (sqlc::create_database(db) != 0 || !dbu_open(db.c_str(), 0) || !dbtbl_create_schema() ||
        !dbu_set_version("1.0")) {
        std::fprintf(stderr, "cannot make %s: %s\n", db.c_str(), sqlc::status().message.c_str());
        std::exit(1);
    }
    return g_dir + "/bench/" + db.substr(0, db.find('@')) + ".sqlite";
}

void cv_engine(benchmark::State& state, BackendRuns* runs) {
    if (sqlc::set_backend(runs->name) != 0) std::exit(1);
    const int each = static_cast<int>(state.range(0));
    const int n = kVersions[each];
    for (auto _ : state) {
        state.PauseTiming();
        fresh_repository("cv@bench");
        dbs_flush_caches();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (!each) dbt_start();
        for (int i = 0; i < n; ++i) {
            if (each) dbt_start();
            const Row& r = rows()[static_cast<size_t>(i)];
            const int32_t cv = dbcv_create(r.subsystem.c_str(), "csrc", r.name.c_str(), "1", "builder", "16", r.time,
                                           0, 0, -1, 10001, 0, nullptr);
            if (cv <= 0) std::exit(1);
            for (int k = 0; k < 3; ++k) {
                const std::string v = attr_value(i, k);
                if (dbat_create(cv, kAttrNames[k], 10002, DBAT_KIND_STRING, v.c_str(), v.c_str(), 0, 0).id <= 0)
                    std::exit(1);
            }
            if (each && !dbt_commit(1)) std::exit(1);
        }
        if (!each && !dbt_commit(1)) std::exit(1);
        auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        runs->cv_ms[each].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        dbu_close();
        sqlc::drop_database("cv@bench");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_CvRawSqlite(benchmark::State& state) {
    if (sqlc::set_backend("sqlite") != 0) std::exit(1);
    const int each = static_cast<int>(state.range(0));
    const int n = kVersions[each];
    for (auto _ : state) {
        state.PauseTiming();
        std::string file = fresh_repository("cvraw@bench");
        dbu_close();
        sqlite3* db = nullptr;
        check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
        check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), db);
        sqlite3_stmt* cvs = nullptr;
        sqlite3_stmt* ats = nullptr;
        check(sqlite3_prepare_v3(db, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &cvs, nullptr), db);
        check(sqlite3_prepare_v3(db,
                                 "insert into attrib (name, modify_time, textval, strval, intval, floatval, "
                                 "is_attr_of, has_attype) values (?, ?, ?, ?, ?, ?, ?, ?)",
                                 -1, SQLITE_PREPARE_PERSISTENT, &ats, nullptr),
              db);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (!each) check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        for (int i = 0; i < n; ++i) {
            if (each) check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
            const Row& r = rows()[static_cast<size_t>(i)];
            sqlite3_bind_text(cvs, 1, r.subsystem.data(), static_cast<int>(r.subsystem.size()), SQLITE_STATIC);
            sqlite3_bind_text(cvs, 2, "csrc", 4, SQLITE_STATIC);
            sqlite3_bind_text(cvs, 3, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
            sqlite3_bind_text(cvs, 4, "1", 1, SQLITE_STATIC);
            sqlite3_bind_text(cvs, 5, "builder", 7, SQLITE_STATIC);
            sqlite3_bind_text(cvs, 6, "16", 2, SQLITE_STATIC);
            sqlite3_bind_int(cvs, 7, r.time);
            sqlite3_bind_int(cvs, 8, r.time);
            sqlite3_bind_int(cvs, 9, 0);
            sqlite3_bind_int(cvs, 10, 0);
            sqlite3_bind_null(cvs, 11);
            sqlite3_bind_int(cvs, 12, 10001);
            sqlite3_bind_int(cvs, 13, 0);
            sqlite3_bind_null(cvs, 14);
            check(sqlite3_step(cvs), db);
            sqlite3_reset(cvs);
            const sqlite3_int64 cv = sqlite3_last_insert_rowid(db);
            for (int k = 0; k < 3; ++k) {
                const std::string v = attr_value(i, k);
                sqlite3_bind_text(ats, 1, kAttrNames[k], -1, SQLITE_STATIC);
                sqlite3_bind_int(ats, 2, r.time);
                sqlite3_bind_text(ats, 3, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
                sqlite3_bind_text(ats, 4, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
                sqlite3_bind_null(ats, 5);
                sqlite3_bind_null(ats, 6);
                sqlite3_bind_int64(ats, 7, cv);
                sqlite3_bind_int(ats, 8, 10002);
                check(sqlite3_step(ats), db);
                sqlite3_reset(ats);
            }
            if (each) check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        }
        if (!each) check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        auto t1 = std::chrono::steady_clock::now();
        state.PauseTiming();
        g_raw_cv_ms[each].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        sqlite3_finalize(cvs);
        sqlite3_finalize(ats);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_CvRawSqlite)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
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
    g_backends.push_back({"sqlite", {}, {}});
    const char* wanted = getenv("VRK_TEST_DB_BACKENDS");
    if (wanted && strstr(wanted, "postgresql")) g_backends.push_back({"postgresql", {}, {}});
    for (BackendRuns& b : g_backends) {
        const int iterations = b.name == "sqlite" ? 5 : 3;
        benchmark::RegisterBenchmark(("BM_Layer/" + b.name).c_str(), layer, &b)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_CvEngine/" + b.name).c_str(), cv_engine, &b)
            ->Arg(0)
            ->Arg(1)
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (sqlc::database_is_open()) sqlc::close_database();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    const double raw = median(g_raw_ms);
    std::printf("\n%d rows in one transaction, median: raw SQLite %.1f ms\n", kRows, raw);
    for (const BackendRuns& b : g_backends) {
        const double m = median(b.rows_ms);
        if (m > 0 && raw > 0)
            std::printf("  layer on %-10s %9.1f ms, ratio to raw SQLite %.3f\n", b.name.c_str(), m, m / raw);
    }
    const char* const modes[2] = {"in one transaction", "one transaction each"};
    for (int each = 0; each < 2; ++each) {
        const double sql = median(g_raw_cv_ms[each]);
        std::printf("%d object versions with 3 attributes %s, median: raw SQLite %.1f ms\n", kVersions[each],
                    modes[each], sql);
        for (const BackendRuns& b : g_backends) {
            const double engine = median(b.cv_ms[each]);
            if (engine > 0 && sql > 0)
                std::printf("  engine on %-10s %9.1f ms, ratio to raw SQLite %.3f\n", b.name.c_str(), engine,
                            engine / sql);
        }
    }
    return 0;
}
