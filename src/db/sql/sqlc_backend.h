// The seam between the SQL client layer and a database backend.
//
// A backend brings three things: a Dialect (how the vendor statements the callers use are written
// for it: DDL from a table's description, catalogue counts, statistics, serial reset, pattern
// match, placeholders, limits), a Backend (the connection: open, close, transactions, session
// settings, statements) and its statements (bind, step, read columns). The layer above does the
// names, descriptor tables, status area, translation cache and test hooks once for all backends.
//
// Every failing backend call fills the status area it is given: the SQL code and storage-engine
// code of the layer's table (sqlc.h) and the backend's own message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/sql/sqlc.h"

namespace sqlc {

// ---------------------------------------------------------------------------------------------
// Statement descriptions the translator hands to a dialect

enum class ColType { Serial, Integer, SmallInt, Float, SmallFloat, Char, Varchar, Text, Byte };

struct ColumnSpec {
    std::string name;
    ColType type = ColType::Integer;
    int width = 0;         // char(n), varchar(n, r): n
    int reserve = 0;       // varchar(n, r): r
    int32_t start = 1;     // serial(start)
};

struct TableSpec {
    std::string name;
    std::vector<ColumnSpec> columns;
};

// A session or administration statement, read from its leading words.
struct Command {
    enum class Kind {
        None,
        SetIsolation,      // level 0 dirty read, 1 committed read, 2 cursor stability, 3 repeatable read
        SetLockMode,       // wait (seconds < 0: unbounded) or not wait
        SetExplain,        // flag
        LockTable,         // table, flag = exclusive
        UnlockTable,       // table
        UpdateStatistics,  // table (empty: all)
        RenameTable,       // table -> target
        AlterSerial,       // table, column, start
        AlterUser,         // target = user, text = password
        CreateTable,       // spec
        Begin,
        Commit,
        Rollback,
    };
    Kind kind = Kind::None;
    int level = 0;
    bool flag = false;
    int seconds = -1;
    int32_t start = 0;
    std::string table, column, target, text;
    TableSpec spec;
};

// A vendor text translated for one backend. A Sql translation is prepared by the backend; a Command
// runs through the backend's session calls and the dialect's statements.
struct Translation {
    enum class Kind { Sql, Command, Error } kind = Kind::Sql;
    std::string sql;                  // Sql: the backend text
    int params = 0;                   // placeholders, in order
    std::vector<int> pattern_params;  // 0-based placeholders that carry a match pattern
    bool is_select = false;
    bool is_insert = false;
    std::string insert_table;         // INSERT target (the serial id comes from it)
    Command cmd;                      // Command
    int32_t error = 0;                // Error: SQL code and message
    std::string message;
};

// ---------------------------------------------------------------------------------------------
// Dialect

class Dialect {
public:
    virtual ~Dialect() = default;
    virtual const char* name() const = 0;

    // Placeholder n (1-based) as the backend writes it.
    virtual std::string placeholder(int n) const = 0;
    // The operator that replaces MATCHES, and a vendor pattern ("*", "?", "[...]", "\x") in the
    // backend's own form, for a literal or a bound value.
    virtual std::string match_operator() const = 0;
    virtual std::string match_pattern(std::string_view vendor) const = 0;
    // The clause that replaces "FIRST n" / "SKIP m" (first < 0: none given), appended to the text.
    virtual std::string limit_clause(int64_t first, int64_t skip) const = 0;

    // Statements, in order, that create the table (a serial column starts at its start).
    virtual std::vector<std::string> create_table(const TableSpec& spec) const = 0;
    // Statements that make the next serial id of the table max(start, largest id + 1).
    virtual std::vector<std::string> set_serial(std::string_view table, std::string_view column,
                                                int32_t start) const = 0;
    virtual std::string rename_table(std::string_view from, std::string_view to) const = 0;
    // One-row, one-column counts of the catalogue: indexes of a name, tables among the names.
    virtual std::string count_index(std::string_view index) const = 0;
    virtual std::string count_tables(const std::vector<std::string>& tables) const = 0;
    // Refreshes the optimiser's statistics of a table (empty: all tables).
    virtual std::string analyze(std::string_view table) const = 0;
    // Whether tables have an integer row number usable in "rowid between a and b".
    virtual bool has_rowid() const = 0;
    // What the word "rowid" becomes (empty: it stays), and what follows the column list of a
    // unique index (the vendor counts NULLs as equal there).
    virtual std::string rowid_expr() const { return {}; }
    virtual std::string unique_index_suffix() const { return {}; }
    // Whether an ascending order puts NULL after the values (the vendor puts it before them).
    virtual bool orders_nulls_last() const { return false; }
    // What a select ending in "for update" ends in: a lock on the rows it reads until the
    // transaction ends (empty where a transaction holds the whole database's write lock anyway).
    virtual std::string for_update_clause() const { return {}; }
};

// ---------------------------------------------------------------------------------------------
// Statements and connections

enum class Step { Row, Done, Error };
enum class ValueType { Null, Integer, Real, Text, Blob };

class BackendStmt {
public:
    virtual ~BackendStmt() = default;
    virtual int column_count() const = 0;

    // Forgets the bound values and the position, ready for the next execution.
    virtual void reset() = 0;
    // Bind parameter i (0-based); false with the status filled when the backend refuses.
    virtual bool bind_null(int i, StatusArea& st) = 0;
    virtual bool bind_int(int i, int64_t v, StatusArea& st) = 0;
    virtual bool bind_double(int i, double v, StatusArea& st) = 0;
    virtual bool bind_text(int i, std::string_view v, StatusArea& st) = 0;
    virtual bool bind_blob(int i, std::string_view v, StatusArea& st) = 0;

    // Runs to the next row; Error fills the status.
    virtual Step step(StatusArea& st) = 0;
    virtual ValueType column_type(int i) = 0;
    virtual int64_t column_int(int i) = 0;
    virtual double column_double(int i) = 0;
    virtual std::string_view column_text(int i) = 0;
    virtual std::string_view column_blob(int i) = 0;
};

using Env = std::map<std::string, std::string, std::less<>>;

class Backend {
public:
    virtual ~Backend() = default;
    virtual const Dialect& dialect() const = 0;

    virtual int open(std::string_view name, bool exclusive, const Env& env, StatusArea& st) = 0;
    virtual int close(StatusArea& st) = 0;
    virtual bool is_open() const = 0;
    virtual int create_database(std::string_view name, const Env& env, StatusArea& st) = 0;
    virtual int drop_database(std::string_view name, const Env& env, StatusArea& st) = 0;
    // Gives a closed database a new name on its server (sqlc.h, rename_database).
    virtual int rename_database(std::string_view from, std::string_view to, const Env& env, StatusArea& st) = 0;

    // A Sql translation ready to bind and step; null with the status filled.
    virtual std::unique_ptr<BackendStmt> prepare(const Translation& tr, StatusArea& st) = 0;
    // Runs statements without results, all or none (a failure undoes the ones before it).
    virtual int exec_all(const std::vector<std::string>& sql, StatusArea& st) = 0;
    // After a successful step of an INSERT: the new serial id of the table (0 when it has no serial
    // column) and the rows the last change touched.
    virtual int32_t last_serial(const Translation& tr) = 0;
    virtual int32_t changes() = 0;

    virtual int begin(StatusArea& st) = 0;
    virtual int commit(StatusArea& st) = 0;  // on failure the transaction is rolled back
    virtual int rollback(StatusArea& st) = 0;
    virtual bool in_transaction() const = 0;
    // Savepoints inside the open transaction (the layer checks the name and that one is open): take
    // one, roll back to it (it stays), or release it (its work joins the work around it).
    enum class Savepoint { Take, RollbackTo, Release };
    virtual int savepoint(Savepoint op, const std::string& name, StatusArea& st) = 0;

    // Changes by other connections (sqlc.h). The layer names the channel of change notices (a
    // checked identifier; empty: none) when a database is opened, and tells of every statement that
    // changed rows inside a transaction. A backend that cannot tell answers true.
    virtual void set_change_channel(const std::string& name) { (void)name; }
    virtual void note_write() {}
    // `exact`: as of now (a round trip where the backend needs one); else as far as the backend has
    // been told already, without asking the database (sqlc.h).
    virtual bool changed_elsewhere(StatusArea& st, bool exact) {
        (void)st;
        (void)exact;
        return true;
    }

    // Session settings and statements that are not plain SQL on every backend.
    virtual int set_isolation(int level, StatusArea& st) = 0;
    virtual int set_lock_mode(bool wait, int seconds, StatusArea& st) = 0;
    virtual int set_explain(bool on, StatusArea& st) = 0;
    virtual int lock_table(std::string_view table, bool exclusive, StatusArea& st) = 0;
    virtual int alter_user(std::string_view user, std::string_view password, StatusArea& st) = 0;
};

// Fills the status with a failure.
inline int fail(StatusArea& st, int32_t sqlcode, int32_t isam, std::string message) {
    st.sqlcode = sqlcode;
    st.isam = isam;
    st.message = std::move(message);
    return sqlcode;
}

// Tells the layer's notice function that a statement waited for a lock (seconds) and got it or
// gave up: a wait given up always, one that got its lock when it took a second or more.
void lock_wait_notice(double seconds, bool granted);

// The translator: a vendor text for one dialect (sqlc_translate.cpp).
Translation translate(std::string_view vendor, const Dialect& dialect);

// A new backend object of a registered name (null when none): a second connection, for tests.
std::unique_ptr<Backend> make_backend(std::string_view name);

// The server of a database name: the part after "@", else the client's ORVANDELSERVER.
std::string server_of(std::string_view dbname, const Env& env);

// A server's entry in the machine's list of database servers (HKEY_LOCAL_MACHINE
// "SOFTWARE\ORVANDEL\SQLHOSTS\<server>"): its values PROTOCOL, HOST and SERVICE, empty when
// missing (sqlc_server.cpp).
struct ServerEntry {
    std::string protocol, host, service;
};
ServerEntry server_entry(std::string_view server);

// A text as an SQL string literal: in single quotes, its own single quotes doubled.
std::string single_quoted(std::string_view s);

// The embedded backend (sqlc_sqlite.cpp), and its mapping of an SQLite result code into the
// layer's codes (waited: the busy handler was asked; wait_mode: "lock mode wait" is set).
std::unique_ptr<Backend> make_sqlite_backend();
// The statements the embedded backend runs on each connection to a repository file as it opens it
// (journal, durability, page cache); for whoever opens such a file beside the layer.
extern const char* const kSqliteConnectionPragmas;
int sqlite_map_error(int rc, bool waited, bool wait_mode, StatusArea& st);

// The server backend (sqlc_pg.cpp), its mapping of an SQLSTATE into the layer's codes, and of the
// words of a refused connection (which carries no SQLSTATE).
std::unique_ptr<Backend> make_postgres_backend();
int pg_map_sqlstate(std::string_view sqlstate, std::string message, StatusArea& st);
int pg_map_connect_failure(std::string message, StatusArea& st);

}  // namespace sqlc
