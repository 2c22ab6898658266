// The embedded backend: one SQLite file per database at ORVANDELDIR\<server>\<db>.sqlite, in WAL
// mode (readers never wait for the writer) with synchronous NORMAL.
//
// Access between engines: a companion lock file "<file>.lck" is held shared by every engine that
// has the database open and exclusively by one that opened it exclusive; a conflicting open is
// refused with -425 at once. Writers: a transaction takes SQLite's write lock at begin (BEGIN
// IMMEDIATE), so two writers queue instead of deadlocking on a read-to-write upgrade. "Lock mode
// wait" is a busy handler that sleeps and retries (for ever, or for the seconds given); "not wait"
// gives up at once.
//
// LIKE is the server backend's (and the vendor's): case-sensitive, with a backslash as its escape.
//
// Serial columns are INTEGER PRIMARY KEY AUTOINCREMENT with sqlite_sequence seeded below the
// column's start, so ids start there and are never reused after deletes. SQLite rolls its counters
// back with a transaction: after the rollback of one that took serial ids, every transaction of
// this connection first moves the counters of those tables past the ids taken, until one commits,
// so that this engine never gives out an id twice, however many cancels follow. (Another engine may
// take one in between: it was never visible to anyone, and the rollback left nothing of it in this
// engine's caches.)
//
// Changes by other connections are told by the file's data version (PRAGMA data_version).

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>

#include <strings.h>

#include <sys/stat.h>

#include "db/sql/sqlc_backend.h"
#include "host/hostlock.h"
#include "host/hostpath.h"

namespace sqlc {

// The page cache holds up to 8 MiB of the file (SQLite's default is 2 MiB). It is the engine's own
// memory, one per engine: at 100,000 object versions the engine holds about 21 MB in all. A find by
// name or an attribute read there takes one to three reads of the file's pages, which the system's
// page cache serves (each a few microseconds); the cost of each stays within 1.5 times its cost at
// 1,000 object versions. (Reading the file through a memory mapping instead, which engines would
// share, was measured and not taken: the first touch of a mapped page cost 40 to 80 microseconds
// on the virtual machine it was measured on, against 4 to 7 for a read of the page, and SQLite
// drops its mapping whenever another engine commits, so that every engine touches its pages anew.)
const char* const kSqliteConnectionPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-8192";

namespace {

class SqliteDialect final : public Dialect {
public:
    const char* name() const override { return "sqlite"; }
    std::string placeholder(int) const override { return "?"; }
    std::string match_operator() const override { return "GLOB"; }

    // GLOB has the vendor's "*", "?" and "[...]" ("[^...]" negated) but no escape: an escaped
    // character becomes a class of its own.
    std::string match_pattern(std::string_view v) const override {
        std::string r;
        r.reserve(v.size() + 4);
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) {
                char c = v[++i];
                if (c == '*' || c == '?' || c == '[' || c == ']') {
                    r += '[';
                    r += c;
                    r += ']';
                } else {
                    r += c;
                }
            } else {
                r += v[i];
            }
        }
        return r;
    }

    std::string limit_clause(int64_t first, int64_t skip) const override {
        std::string r = " LIMIT " + std::to_string(first < 0 ? -1 : first);
        if (skip >= 0) r += " OFFSET " + std::to_string(skip);
        return r;
    }

    std::vector<std::string> create_table(const TableSpec& spec) const override {
        std::string sql = "CREATE TABLE " + spec.name + " (";
        std::vector<std::string> seeds;
        for (size_t i = 0; i < spec.columns.size(); ++i) {
            const ColumnSpec& c = spec.columns[i];
            if (i) sql += ", ";
            sql += c.name + " ";
            switch (c.type) {
            case ColType::Serial:
                sql += "INTEGER PRIMARY KEY AUTOINCREMENT";
                if (c.start > 1)
                    seeds.push_back("INSERT INTO sqlite_sequence (name, seq) VALUES (" + single_quoted(spec.name) + ", " +
                                    std::to_string(c.start - 1) + ")");
                break;
            case ColType::Integer:
            case ColType::SmallInt: sql += "INTEGER"; break;
            case ColType::Float:
            case ColType::SmallFloat: sql += "REAL"; break;
            case ColType::Char: sql += "CHAR(" + std::to_string(c.width) + ")"; break;
            case ColType::Varchar: sql += "VARCHAR(" + std::to_string(c.width) + ")"; break;
            case ColType::Text: sql += "TEXT"; break;
            case ColType::Byte: sql += "BLOB"; break;
            }
        }
        sql += ")";
        std::vector<std::string> out{sql};
        out.insert(out.end(), seeds.begin(), seeds.end());
        return out;
    }

    std::vector<std::string> set_serial(std::string_view table, std::string_view column,
                                        int32_t start) const override {
        std::string t(table), q = single_quoted(table);
        std::string next = "max(" + std::to_string(static_cast<int64_t>(start) - 1) + ", (SELECT coalesce(max(" +
                           std::string(column) + "), 0) FROM " + t + "))";
        return {"UPDATE sqlite_sequence SET seq = " + next + " WHERE name = " + q,
                "INSERT INTO sqlite_sequence (name, seq) SELECT " + q + ", " + next +
                    " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = " + q + ")"};
    }

    std::string rename_table(std::string_view from, std::string_view to) const override {
        return "ALTER TABLE " + std::string(from) + " RENAME TO " + std::string(to);
    }

    // Indexes the connection sees: the database's own and those on its temporary tables.
    std::string count_index(std::string_view index) const override {
        return "SELECT count(*) FROM (SELECT name FROM sqlite_master WHERE type = 'index' UNION ALL "
               "SELECT name FROM sqlite_temp_master WHERE type = 'index') WHERE name = " +
               single_quoted(index);
    }

    std::string count_tables(const std::vector<std::string>& tables) const override {
        std::string r = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (";
        for (size_t i = 0; i < tables.size(); ++i) {
            if (i > 0) r += ", ";
            r += single_quoted(tables[i]);
        }
        return r + ")";
    }

    std::string analyze(std::string_view table) const override {
        return table.empty() ? "ANALYZE" : "ANALYZE " + std::string(table);
    }

    bool has_rowid() const override { return true; }
};

const SqliteDialect& sqlite_dialect() {
    static const SqliteDialect d;
    return d;
}

// LIKE as the database server answers it (SQLite's own ignores the case of ASCII letters and has
// no escape unless one is named): bytes compared as they are, "%" any run, "_" one byte, and the
// escape character (a backslash unless ESCAPE names another; ESCAPE '' names none) makes the next
// character plain. A pattern that ends in its escape character is refused.
bool like_match(std::string_view p, std::string_view s, int esc) {
    size_t pi = 0, si = 0, star_p = std::string_view::npos, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size()) {
            const unsigned char c = static_cast<unsigned char>(p[pi]);
            if (static_cast<int>(c) == esc) {
                if (p[pi + 1] == s[si]) {
                    pi += 2;
                    ++si;
                    continue;
                }
            } else if (c == '%') {
                star_p = ++pi;
                star_s = si;
                continue;
            } else if (c == '_' || p[pi] == s[si]) {
                ++pi;
                ++si;
                continue;
            }
        }
        if (star_p == std::string_view::npos) return false;
        pi = star_p;
        si = ++star_s;
    }
    while (pi < p.size() && p[pi] == '%' && static_cast<int>('%') != esc) ++pi;
    return pi == p.size();
}

void like_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    for (int i = 0; i < argc; ++i)
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return;  // NULL
    auto text = [](sqlite3_value* v) {
        const unsigned char* t = sqlite3_value_text(v);
        return std::string_view(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_value_bytes(v)));
    };
    const std::string_view pattern = text(argv[0]), value = text(argv[1]);
    int esc = '\\';
    if (argc == 3) {
        const std::string_view e = text(argv[2]);
        if (e.size() > 1) {
            sqlite3_result_error(ctx, "the ESCAPE text must be empty or one character", -1);
            return;
        }
        esc = e.empty() ? -1 : static_cast<unsigned char>(e[0]);
    }
    for (size_t i = 0; esc >= 0 && i < pattern.size(); ++i) {
        if (static_cast<unsigned char>(pattern[i]) != esc) continue;
        if (++i == pattern.size()) {
            sqlite3_result_error(ctx, "a LIKE pattern must not end with its escape character", -1);
            return;
        }
    }
    sqlite3_result_int(ctx, like_match(pattern, value, esc) ? 1 : 0);
}

class SqliteBackend;

// The failure of a call in the layer's codes, the SQLite message kept.
int map_error(sqlite3* db, int rc, StatusArea& st, bool waited, bool wait_mode) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    switch (rc) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
        return fail(st, SQL_DUPKEY, ISAM_DUPKEY, msg);
    case SQLITE_BUSY_SNAPSHOT:
        return fail(st, SQL_DEADLOCK, ISAM_DEADLOCK, msg);
    default:
        break;
    }
    switch (rc & 0xff) {
    case SQLITE_CONSTRAINT: return fail(st, SQL_CONSTRAINT, 0, msg);
    case SQLITE_BUSY:
        // Waiting for locks, SQLite gives up without asking the handler only where waiting could
        // never succeed: a deadlock.
        if (wait_mode && !waited) return fail(st, SQL_DEADLOCK, ISAM_DEADLOCK, msg);
        return fail(st, SQL_LOCK_WAIT, ISAM_LOCKED, msg);
    case SQLITE_LOCKED: return fail(st, SQL_LOCK_WAIT, ISAM_LOCKED, msg);
    case SQLITE_FULL: return fail(st, SQL_DISK_FULL, ISAM_FULL, msg);
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB: return fail(st, SQL_DB_MISSING, 0, msg);
    case SQLITE_RANGE:
    case SQLITE_MISMATCH: return fail(st, SQL_BAD_DESC, 0, msg);
    default: return fail(st, SQL_ERROR, 0, msg);
    }
}

class SqliteStmt final : public BackendStmt {
public:
    SqliteStmt(SqliteBackend* be, sqlite3_stmt* s, bool ddl) : be_(be), s_(s), ddl_(ddl) {}
    ~SqliteStmt() override { sqlite3_finalize(s_); }

    int column_count() const override { return sqlite3_column_count(s_); }
    void reset() override {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    bool bind_null(int i, StatusArea& st) override { return check(sqlite3_bind_null(s_, i + 1), st); }
    bool bind_int(int i, int64_t v, StatusArea& st) override { return check(sqlite3_bind_int64(s_, i + 1, v), st); }
    bool bind_double(int i, double v, StatusArea& st) override {
        return check(sqlite3_bind_double(s_, i + 1, v), st);
    }
    bool bind_text(int i, std::string_view v, StatusArea& st) override {
        return check(sqlite3_bind_text64(s_, i + 1, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), st);
    }
    bool bind_blob(int i, std::string_view v, StatusArea& st) override {
        // A zero-length value must stay a value, not NULL: give SQLite a non-null address.
        return check(sqlite3_bind_blob64(s_, i + 1, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT), st);
    }
    Step step(StatusArea& st) override;
    ValueType column_type(int i) override {
        switch (sqlite3_column_type(s_, i)) {
        case SQLITE_INTEGER: return ValueType::Integer;
        case SQLITE_FLOAT: return ValueType::Real;
        case SQLITE_TEXT: return ValueType::Text;
        case SQLITE_BLOB: return ValueType::Blob;
        default: return ValueType::Null;
        }
    }
    int64_t column_int(int i) override { return sqlite3_column_int64(s_, i); }
    double column_double(int i) override { return sqlite3_column_double(s_, i); }
    std::string_view column_text(int i) override {
        const unsigned char* p = sqlite3_column_text(s_, i);
        return p ? std::string_view(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_, i)) : std::string_view();
    }
    std::string_view column_blob(int i) override {
        const void* p = sqlite3_column_blob(s_, i);
        return p ? std::string_view(static_cast<const char*>(p), sqlite3_column_bytes(s_, i)) : std::string_view();
    }

private:
    bool check(int rc, StatusArea& st);
    SqliteBackend* be_;
    sqlite3_stmt* s_;
    bool ddl_;
};

class SqliteBackend final : public Backend {
public:
    ~SqliteBackend() override {
        StatusArea st;
        close(st);
    }
    const Dialect& dialect() const override { return sqlite_dialect(); }

    int open(std::string_view name, bool exclusive, const Env& env, StatusArea& st) override {
        StatusArea ignore;
        close(ignore);
        std::string path;
        if (!locate(name, env, path, st)) return st.sqlcode;
        std::string posix;
        struct stat sb;
        if (host_resolve(path.c_str(), HOST_PATH_LOOKUP, posix) != 0 || ::stat(posix.c_str(), &sb) != 0 ||
            !S_ISREG(sb.st_mode))
            return fail(st, SQL_DB_MISSING, 0, "database " + std::string(name) + " does not exist");
        lock_fd_ = host_filelock_acquire((path + ".lck").c_str(), exclusive);
        if (lock_fd_ < 0) {
            if (errno == EWOULDBLOCK)
                return fail(st, SQL_DB_LOCKED, 0, "database " + std::string(name) + " is in use by another process");
            return fail(st, SQL_DB_MISSING, 0, "cannot lock database " + std::string(name) + ": " + strerror(errno));
        }
        int rc = sqlite3_open_v2(posix.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_extended_result_codes(db_, 1);
            sqlite3_busy_handler(db_, &SqliteBackend::on_busy, this);
            for (int args : {2, 3})
                sqlite3_create_function_v2(db_, "like", args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                           like_function, nullptr, nullptr, nullptr);
            // Reading the schema here makes a file that is no database fail now, not at first use.
            // Another engine's write or checkpoint may hold the file for a moment: the open waits
            // for it whatever the lock mode (which starts as "not wait").
            wait_ = true;
            wait_seconds_ = 10;
            rc = sqlite3_exec(db_, (std::string(kSqliteConnectionPragmas) + "; PRAGMA schema_version").c_str(),
                              nullptr, nullptr, nullptr);
            waited_for(rc);
            wait_ = false;
            wait_seconds_ = -1;
        }
        if (rc != SQLITE_OK) {
            map_error(db_, rc, st, true, false);
            if (st.sqlcode == SQL_ERROR || st.sqlcode == SQL_DB_MISSING) st.sqlcode = SQL_DB_MISSING;
            StatusArea ignore2;
            close(ignore2);
            return st.sqlcode;
        }
        serial_tables_.clear();
        taken_.clear();
        // Ids that this process's rolled-back work took in this database, before an earlier close,
        // are still to be passed.
        path_ = posix;
        rolled_back_.clear();
        auto held = passed_at_close().find(path_);
        if (held != passed_at_close().end()) {
            rolled_back_ = std::move(held->second);
            passed_at_close().erase(held);
        }
        // Changes of others are counted from now on.
        known_version_ = -1;
        StatusArea ignore3;
        changed_elsewhere(ignore3, true);
        return 0;
    }

    int close(StatusArea& st) override {
        int rc = SQLITE_OK;
        sqlite3_finalize(data_version_);
        data_version_ = nullptr;
        if (db_) {
            // A transaction still open goes with the connection: what it took joins what is still
            // to be passed, which the next open of the database in this process takes over.
            if (in_transaction()) fold_taken();
            if (!rolled_back_.empty()) {
                auto& keep = passed_at_close()[path_];
                for (const auto& [table, high] : rolled_back_)
                    if (high > keep[table]) keep[table] = high;
            }
            rolled_back_.clear();
            taken_.clear();
            rc = sqlite3_close_v2(db_);
            db_ = nullptr;
        }
        host_filelock_release(lock_fd_);
        lock_fd_ = -1;
        if (explain_) {
            std::fclose(explain_);
            explain_ = nullptr;
        }
        if (rc != SQLITE_OK) return map_error(nullptr, rc, st, false, false);
        return 0;
    }

    bool is_open() const override { return db_ != nullptr; }

    int create_database(std::string_view name, const Env& env, StatusArea& st) override {
        std::string path;
        if (!locate(name, env, path, st)) return st.sqlcode;
        std::string dir = path.substr(0, path.rfind('\\'));
        struct stat sb;
        if (host_stat(dir.c_str(), &sb) != 0 && host_mkdir(dir.c_str(), 0700) != 0)
            return fail(st, SQL_DB_MISSING, 0, "cannot make the directory of database " + std::string(name) + ": " +
                                                   strerror(errno));
        std::string posix;
        if (host_resolve(path.c_str(), HOST_PATH_CREATE, posix) != 0)
            return fail(st, SQL_DB_MISSING, 0, "bad database path for " + std::string(name));
        if (::stat(posix.c_str(), &sb) == 0)
            return fail(st, SQL_DB_EXISTS, 0, "database " + std::string(name) + " exists");
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(posix.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) map_error(db, rc, st, false, false);
        sqlite3_close_v2(db);
        if (rc != SQLITE_OK) {
            ::unlink(posix.c_str());
            return st.sqlcode;
        }
        return 0;
    }

    int drop_database(std::string_view name, const Env& env, StatusArea& st) override {
        std::string path;
        if (!locate(name, env, path, st)) return st.sqlcode;
        // A database that is not there is missing, not in use (and gets no lock file made for it).
        struct stat sb;
        if (host_stat(path.c_str(), &sb) != 0)
            return fail(st, SQL_DB_MISSING, 0, "database " + std::string(name) + " does not exist");
        int fd = host_filelock_acquire((path + ".lck").c_str(), true);
        if (fd < 0) {
            if (errno == EWOULDBLOCK)
                return fail(st, SQL_DB_LOCKED, 0, "database " + std::string(name) + " is in use by another process");
            return fail(st, SQL_DB_MISSING, 0, "cannot lock database " + std::string(name) + ": " + strerror(errno));
        }
        if (host_unlink(path.c_str()) != 0) {
            host_filelock_release(fd);
            return fail(st, SQL_DB_MISSING, 0, "database " + std::string(name) + " does not exist");
        }
        host_unlink((path + "-wal").c_str());
        host_unlink((path + "-shm").c_str());
        host_unlink((path + ".lck").c_str());
        host_filelock_release(fd);
        return 0;
    }

    // Both names are held exclusively meanwhile, so that no engine has either open. The file takes
    // its write-ahead log in first (the new name is one file), then moves only while the new name
    // is free.
    int rename_database(std::string_view from, std::string_view to, const Env& env, StatusArea& st) override {
        std::string src, dst;
        if (!locate(from, env, src, st) || !locate(to, env, dst, st)) return st.sqlcode;
        std::string posix;
        struct stat sb;
        if (host_resolve(src.c_str(), HOST_PATH_LOOKUP, posix) != 0 || ::stat(posix.c_str(), &sb) != 0)
            return fail(st, SQL_DB_MISSING, 0, "database " + std::string(from) + " does not exist");
        auto refused = [&st](std::string_view name) {
            if (errno == EWOULDBLOCK)
                return fail(st, SQL_DB_LOCKED, 0, "database " + std::string(name) + " is in use by another process");
            return fail(st, SQL_ERROR, 0, "cannot lock database " + std::string(name) + ": " + strerror(errno));
        };
        const int from_lock = host_filelock_acquire((src + ".lck").c_str(), true);
        if (from_lock < 0) return refused(from);
        const int to_lock = host_filelock_acquire((dst + ".lck").c_str(), true);
        if (to_lock < 0) {
            const int rc = refused(to);
            host_filelock_release(from_lock);
            return rc;
        }
        auto done = [&](int rc) {
            host_filelock_release(to_lock);
            host_filelock_release(from_lock);
            return rc;
        };
        if (::stat(posix.c_str(), &sb) != 0)
            return done(fail(st, SQL_DB_MISSING, 0, "database " + std::string(from) + " does not exist"));
        if (host_stat(dst.c_str(), &sb) == 0)
            return done(fail(st, SQL_DB_EXISTS, 0, "database " + std::string(to) + " exists"));
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(posix.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) map_error(db, rc, st, false, false);
        sqlite3_close_v2(db);
        if (rc != SQLITE_OK) return done(st.sqlcode);
        if (host_rename_noreplace(src.c_str(), dst.c_str()) != 0) {
            if (errno == EEXIST) return done(fail(st, SQL_DB_EXISTS, 0, "database " + std::string(to) + " exists"));
            return done(fail(st, SQL_ERROR, 0, "cannot rename database " + std::string(from) + ": " + strerror(errno)));
        }
        host_unlink((src + "-wal").c_str());
        host_unlink((src + "-shm").c_str());
        host_unlink((src + ".lck").c_str());
        return done(0);
    }

    std::unique_ptr<BackendStmt> prepare(const Translation& tr, StatusArea& st) override {
        if (!db_) {
            fail(st, SQL_NO_DATABASE, 0, "no database is open");
            return nullptr;
        }
        sqlite3_stmt* s = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(db_, tr.sql.data(), static_cast<int>(tr.sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &s, &tail);
        waited_for(rc);
        if (rc != SQLITE_OK) {
            map_error(db_, rc, st, true, wait_);
            return nullptr;
        }
        // One statement per text: anything after the first is refused, not silently dropped.
        for (const char* p = tail; p && p < tr.sql.data() + tr.sql.size(); ++p) {
            if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') {
                sqlite3_finalize(s);
                fail(st, SQL_SYNTAX, 0, "more than one statement in: " + tr.sql);
                return nullptr;
            }
        }
        if (!s) {
            fail(st, SQL_SYNTAX, 0, "empty statement");
            return nullptr;
        }
        if (explain_) explain(tr.sql);
        bool ddl = !sqlite3_stmt_readonly(s) && !tr.is_insert && !tr.is_select;
        return std::make_unique<SqliteStmt>(this, s, ddl);
    }

    int exec_all(const std::vector<std::string>& sql, StatusArea& st) override {
        if (!db_) return fail(st, SQL_NO_DATABASE, 0, "no database is open");
        serial_tables_.clear();
        bool outer = !in_transaction();
        const char* open = outer ? "BEGIN IMMEDIATE" : "SAVEPOINT sqlc_all";
        int rc = run(open);
        if (rc != SQLITE_OK) return map_error(db_, rc, st, waited(), wait_);
        for (const std::string& s : sql) {
            rc = run(s.c_str());
            if (rc != SQLITE_OK) {
                map_error(db_, rc, st, waited(), wait_);
                run(outer ? "ROLLBACK" : "ROLLBACK TO sqlc_all; RELEASE sqlc_all");
                return st.sqlcode;
            }
        }
        rc = run(outer ? "COMMIT" : "RELEASE sqlc_all");
        if (rc != SQLITE_OK) {
            map_error(db_, rc, st, waited(), wait_);
            if (outer) run("ROLLBACK");
            return st.sqlcode;
        }
        return 0;
    }

    int32_t last_serial(const Translation& tr) override {
        if (!tr.is_insert || !has_serial(tr.insert_table)) return 0;
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
        if (in_transaction()) {
            sqlite3_int64& high = taken_[tr.insert_table];
            if (id > high) high = id;
        }
        return static_cast<int32_t>(id);
    }
    int32_t changes() override { return db_ ? sqlite3_changes(db_) : 0; }

    int begin(StatusArea& st) override {
        int rc = run("BEGIN IMMEDIATE");
        if (rc != SQLITE_OK) return map_error(db_, rc, st, waited(), wait_);
        // Ids that rolled-back transactions took are passed before anything is inserted. The raise
        // is part of this transaction: it is kept until a commit carries it, so that a cancel of
        // this one too (which undoes the raise) never lets them out again.
        if (!rolled_back_.empty() && !raise_serials(rolled_back_)) {
            map_error(db_, sqlite3_errcode(db_), st, waited(), wait_);
            run("ROLLBACK");
            return st.sqlcode;
        }
        taken_.clear();
        asked_in_tx_ = false;
        return 0;
    }
    int commit(StatusArea& st) override {
        int rc = run("COMMIT");
        if (rc == SQLITE_OK) {
            rolled_back_.clear();
            return 0;
        }
        map_error(db_, rc, st, waited(), wait_);
        StatusArea ignore;
        rollback(ignore);
        return st.sqlcode;
    }
    int rollback(StatusArea& st) override {
        // The counters of the ids taken are moved by the next transaction (begin).
        fold_taken();
        if (!in_transaction()) return 0;  // SQLite ended it itself (a full disk, a failed write)
        int rc = run("ROLLBACK");
        return rc == SQLITE_OK ? 0 : map_error(db_, rc, st, waited(), wait_);
    }
    bool in_transaction() const override { return db_ && !sqlite3_get_autocommit(db_); }

    int savepoint(Savepoint op, const std::string& name, StatusArea& st) override {
        const std::string sql = (op == Savepoint::Take         ? "SAVEPOINT "
                                 : op == Savepoint::RollbackTo ? "ROLLBACK TO "
                                                               : "RELEASE ") +
                                name;
        int rc = run(sql.c_str());
        if (rc != SQLITE_OK) return map_error(db_, rc, st, waited(), wait_);
        // The counters go back with the rows; the ids the undone work took are passed again at once,
        // so that they are never handed out a second time.
        if (op == Savepoint::RollbackTo && !taken_.empty() && !raise_serials(taken_))
            return map_error(db_, sqlite3_errcode(db_), st, waited(), wait_);
        return 0;
    }

    // A transaction holds the write lock from its begin: nobody commits until it ends, so one
    // question inside it (the first) is enough.
    bool changed_elsewhere(StatusArea& st, bool) override {
        if (!db_) return true;
        const bool in_tx = in_transaction();
        if (in_tx && asked_in_tx_) return false;
        asked_in_tx_ = in_tx;
        int64_t version = -1;
        if (step_kept(&data_version_, "PRAGMA data_version", &version) != SQLITE_OK) {
            map_error(db_, sqlite3_errcode(db_), st, false, false);
            return true;
        }
        const bool changed = version != known_version_;
        known_version_ = version;
        return changed;
    }

    // Transactions are serializable here; the level asked for is kept only.
    int set_isolation(int level, StatusArea&) override {
        isolation_ = level;
        return 0;
    }
    int set_lock_mode(bool wait, int seconds, StatusArea&) override {
        wait_ = wait;
        wait_seconds_ = seconds;
        return 0;
    }
    int set_explain(bool on, StatusArea& st) override {
        if (!on) {
            if (explain_) std::fclose(explain_);
            explain_ = nullptr;
            return 0;
        }
        if (!explain_) explain_ = host_fopen("sqexplain.out", "a");
        if (!explain_) return fail(st, SQL_ERROR, 0, std::string("cannot open sqexplain.out: ") + strerror(errno));
        return 0;
    }
    // Inside a transaction the write lock is held from its start: others may read, none may
    // write, which is what a share lock on every table gives.
    int lock_table(std::string_view, bool, StatusArea&) override { return 0; }
    int alter_user(std::string_view, std::string_view, StatusArea& st) override {
        return fail(st, SQL_UNSUPPORTED, 0, "the embedded database has no users");
    }

    // Busy-handler calls so far: a step that failed BUSY without one was never allowed to wait.
    unsigned busy_calls() const { return busy_calls_; }
    bool wait_mode() const { return wait_; }
    sqlite3* db() const { return db_; }
    void schema_changed() { serial_tables_.clear(); }

private:
    // The bound is the call's: a call that meets several locks in turn waits at most that long for
    // all of them together.
    static int on_busy(void* self, int count) {
        auto* b = static_cast<SqliteBackend*>(self);
        ++b->busy_calls_;
        if (!b->wait_) return 0;
        auto now = std::chrono::steady_clock::now();
        if (!b->waiting_) {
            b->waiting_ = true;
            b->wait_start_ = now;
        }
        if (b->wait_seconds_ >= 0 && now - b->wait_start_ >= std::chrono::seconds(b->wait_seconds_)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : count < 50 ? 5 : 20));
        return 1;
    }

public:
    // After a call to the library: a wait it made is told (sqlc_backend.h), and the next call's
    // wait starts afresh.
    void waited_for(int rc) {
        if (!waiting_) return;
        waiting_ = false;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wait_start_).count();
        const int primary = rc & 0xff;
        lock_wait_notice(secs, primary != SQLITE_BUSY && primary != SQLITE_LOCKED);
    }

private:

    // "db@server" (or "db" on ORVANDELSERVER) -> ORVANDELDIR\server\db.sqlite.
    bool locate(std::string_view name, const Env& env, std::string& path, StatusArea& st) {
        size_t at = name.find('@');
        std::string db(name.substr(0, at));
        std::string server;
        if (at != std::string_view::npos) {
            server = std::string(name.substr(at + 1));
        } else if (auto it = env.find("ORVANDELSERVER"); it != env.end()) {
            server = it->second;
        }
        auto plain = [](const std::string& s) {
            if (s.empty() || s.size() > 128 || s[0] == '.') return false;
            for (char c : s)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
            return true;
        };
        if (!plain(db) || !plain(server)) {
            fail(st, SQL_DB_MISSING, 0, "not a database name: " + std::string(name));
            return false;
        }
        auto dir = env.find("ORVANDELDIR");
        if (dir == env.end() || dir->second.empty()) {
            fail(st, SQL_DB_MISSING, 0, "ORVANDELDIR is not set");
            return false;
        }
        path = dir->second;
        if (path.back() != '\\' && path.back() != '/') path += '\\';
        path += server + "\\" + db + ".sqlite";
        return true;
    }

    int run(const char* sql) {
        before_ = busy_calls_;
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        waited_for(rc);
        return rc;
    }

    // Steps a statement the backend keeps prepared (made on first use); the first column of its one
    // row into *value when asked for.
    int step_kept(sqlite3_stmt** stmt, const char* sql, int64_t* value = nullptr) {
        if (!*stmt) {
            const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
            if (rc != SQLITE_OK) return rc;
        }
        int rc = sqlite3_step(*stmt);
        if (rc == SQLITE_ROW && value) *value = sqlite3_column_int64(*stmt, 0);
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
        sqlite3_reset(*stmt);
        return rc;
    }

    using SerialIds = std::unordered_map<std::string, sqlite3_int64>;

    // The ids the open transaction took become ids to pass.
    void fold_taken() {
        for (const auto& [table, high] : taken_) {
            sqlite3_int64& keep = rolled_back_[table];
            if (high > keep) keep = high;
        }
        taken_.clear();
    }

    // Ids still to pass when a database was closed, by database file: the process keeps them
    // whatever becomes of this backend, so that a close and an open never let them out again.
    static std::unordered_map<std::string, SerialIds>& passed_at_close() {
        static std::unordered_map<std::string, SerialIds> held;
        return held;
    }

    // Moves the serial counters of tables to at least the ids given.
    bool raise_serials(const std::unordered_map<std::string, sqlite3_int64>& ids) {
        for (const auto& [table, high] : ids) {
            const std::string q = single_quoted(table);
            const std::string sql = "UPDATE sqlite_sequence SET seq = max(seq, " + std::to_string(high) +
                                    ") WHERE name = " + q + "; INSERT INTO sqlite_sequence (name, seq) SELECT " + q +
                                    ", " + std::to_string(high) + " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence "
                                    "WHERE name = " + q + ")";
            if (run(sql.c_str()) != SQLITE_OK) return false;
        }
        return true;
    }

    bool waited() const { return busy_calls_ != before_; }

    bool has_serial(const std::string& table) {
        auto it = serial_tables_.find(table);
        if (it != serial_tables_.end()) return it->second;
        bool serial = false;
        sqlite3_stmt* s = nullptr;
        std::string q = "PRAGMA table_info(" + single_quoted(table) + ")";
        if (sqlite3_prepare_v2(db_, q.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const char* type = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
                if (sqlite3_column_int(s, 5) == 1 && type && strcasecmp(type, "INTEGER") == 0) serial = true;
            }
        }
        sqlite3_finalize(s);
        waiting_ = false;  // a wait here belongs to the statement that asked
        serial_tables_[table] = serial;
        return serial;
    }

    void explain(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::string q = "EXPLAIN QUERY PLAN " + sql;
        std::fprintf(explain_, "QUERY:\n------\n%s\n\nQUERY PLAN:\n", sql.c_str());
        if (sqlite3_prepare_v2(db_, q.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW)
                std::fprintf(explain_, "  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
        }
        sqlite3_finalize(s);
        std::fputs("\n", explain_);
        std::fflush(explain_);
    }

    sqlite3* db_ = nullptr;
    int lock_fd_ = -1;
    bool wait_ = false;
    int wait_seconds_ = -1;
    bool waiting_ = false;  // the current call has waited for a lock since wait_start_
    std::chrono::steady_clock::time_point wait_start_;
    unsigned busy_calls_ = 0;
    unsigned before_ = 0;
    int isolation_ = 1;
    FILE* explain_ = nullptr;
    std::unordered_map<std::string, bool> serial_tables_;
    std::unordered_map<std::string, sqlite3_int64> taken_;        // ids taken by the open transaction
    std::unordered_map<std::string, sqlite3_int64> rolled_back_;  // ids of rolled-back ones, to pass
    std::string path_;                                            // the open database's file
    sqlite3_stmt* data_version_ = nullptr;
    int64_t known_version_ = -1;
    bool asked_in_tx_ = false;  // the open transaction has asked already

    friend class SqliteStmt;
};

bool SqliteStmt::check(int rc, StatusArea& st) {
    if (rc == SQLITE_OK) return true;
    map_error(be_->db(), rc, st, true, false);
    return false;
}

Step SqliteStmt::step(StatusArea& st) {
    unsigned before = be_->busy_calls();
    int rc = sqlite3_step(s_);
    be_->waited_for(rc);
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) {
        if (ddl_) be_->schema_changed();
        return Step::Done;
    }
    map_error(be_->db(), rc, st, be_->busy_calls() != before, be_->wait_mode());
    sqlite3_reset(s_);
    return Step::Error;
}

}  // namespace

std::unique_ptr<Backend> make_sqlite_backend() { return std::make_unique<SqliteBackend>(); }

int sqlite_map_error(int rc, bool waited, bool wait_mode, StatusArea& st) {
    return map_error(nullptr, rc, st, waited, wait_mode);
}

}  // namespace sqlc
