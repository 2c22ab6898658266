// The SQL client layer: the one way the repository reaches its database.
//
// The database layer is written against an embedded-SQL client: statements and cursors with fixed
// names, "?" placeholders, descriptor tables of host variables (type, length, data, indicator) and
// one status area per process. This layer gives that shape over a backend (SQLite, embedded, is
// the default); nothing above it knows which backend runs.
//
// Statement texts are the vendor dialect the callers were written in. Each text is translated once
// (and cached) into the backend's dialect: "unique" after select becomes DISTINCT, MATCHES the
// backend's pattern match (a bound pattern is converted at bind time), FIRST/SKIP a limit, "for
// read only" and a trailing ";" go, double-quoted literals become single-quoted ones. Session and
// administration statements (isolation, lock mode, explain, lock table, update statistics, rename
// table, alter serial, alter user, create table, catalogue counts) are recognised by their leading
// words and run by the backend's own forms.
//
// Every call refreshes the status area and returns its SQL code: 0 success, 100 no (more) rows,
// below 0 a failure with the storage-engine code and the backend's message beside it.
//
// Names: prepared statements and cursors live in process-wide maps. Backend handles die with the
// connection, so the layer keeps each name's text and prepares it again, lazily, after the
// database was closed and opened again; callers prepare once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sqlc {

// ---------------------------------------------------------------------------------------------
// Codes

inline constexpr int32_t SQL_NOTFOUND = 100;  // no (more) rows

// Codes with the meaning the callers test for.
inline constexpr int32_t SQL_DUPKEY = -239;        // duplicate key on insert or update (ISAM -100)
inline constexpr int32_t SQL_NO_DATABASE = -349;   // no database open (a lost connection to callers)
inline constexpr int32_t SQL_CONN_LOST = -408;     // connection to the server lost
inline constexpr int32_t SQL_NOT_IN_TX = -255;     // commit without a transaction
inline constexpr int32_t SQL_IN_TX = -535;         // begin inside a transaction
inline constexpr int32_t SQL_CURSOR_CLOSED = -400; // fetch or put on a cursor that is not open
inline constexpr int32_t SQL_DB_LOCKED = -425;     // database held exclusively by another process
inline constexpr int32_t SQL_NO_SERVER = -908;     // cannot reach the server (ISAM -129: too many users)
inline constexpr int32_t SQL_NOT_ONLINE = -529;    // the server is starting or stopping

// Storage-engine codes.
inline constexpr int32_t ISAM_DUPKEY = -100;
inline constexpr int32_t ISAM_LOCKED = -107;     // lock wait expired, or a "not wait" conflict
inline constexpr int32_t ISAM_NOT_POSITIONED = -111;
inline constexpr int32_t ISAM_TOO_MANY = -129;
inline constexpr int32_t ISAM_FULL = -131;
inline constexpr int32_t ISAM_DEADLOCK = -143;   // deadlock or serialisation failure

// The layer's own SQL codes, for conditions without a vendor code of their meaning.
inline constexpr int32_t SQL_MULTI_ROW = -9001;     // a singleton select found more than one row
inline constexpr int32_t SQL_LOCK_WAIT = -9002;     // with ISAM -107
inline constexpr int32_t SQL_DEADLOCK = -9003;      // with ISAM -143
inline constexpr int32_t SQL_DISK_FULL = -9004;     // with ISAM -131
inline constexpr int32_t SQL_DB_MISSING = -9005;    // no such database, or it cannot be opened
inline constexpr int32_t SQL_RANGE = -9006;         // a fetched number does not fit its host variable
inline constexpr int32_t SQL_UNKNOWN_NAME = -9007;  // no statement or cursor of that name
inline constexpr int32_t SQL_UNSUPPORTED = -9008;   // a statement this backend cannot run
inline constexpr int32_t SQL_BAD_IDENT = -9009;     // an identifier that is not [A-Za-z_][A-Za-z0-9_]*
inline constexpr int32_t SQL_BAD_DESC = -9010;      // host variables that do not fit the statement
inline constexpr int32_t SQL_CONSTRAINT = -9011;    // a constraint other than a unique key
inline constexpr int32_t SQL_DB_EXISTS = -9012;     // creating a database that exists
inline constexpr int32_t SQL_SYNTAX = -9013;        // a text the translator cannot read
inline constexpr int32_t SQL_ERROR = -9099;         // any other failure; the backend's message kept

// The status of the last call. `serial` is the new serial id after an INSERT into a table with a
// serial column (0 otherwise); `rows` the rows an INSERT, UPDATE or DELETE changed.
struct StatusArea {
    int32_t sqlcode = 0;
    int32_t isam = 0;
    int32_t serial = 0;
    int32_t rows = 0;
    std::string message;
};
const StatusArea& status();

// ---------------------------------------------------------------------------------------------
// Host variables and descriptor tables

enum class HostType : int16_t {
    Char = 100,     // fixed characters, blank-padded to len - 1 and terminated
    Int = 102,      // int32_t
    Long = 103,     // int32_t (ids, times, counts)
    Double = 105,   // double
    CStr = 109,     // terminated text in a buffer of len bytes
    Locator = 113,  // text or byte column (Locator)
    Varchar = 114,  // terminated text in a buffer of len bytes (column width + 1)
};

// The NULL of a number without an indicator, as the client's set-null gives it.
inline constexpr int32_t NULL_INT = INT32_MIN;

enum class LocKind : uint8_t { Text, Bytes };

// A text or byte value held in memory. Input: `size` bytes of `data` (size < 0: all of it), NULL
// when ind < 0; a text's terminating zero, when it carries one, is not stored. Output: the value
// with size set (a text gets its terminating zero back and counts it), ind -1 and no data for NULL.
struct Locator {
    int32_t size = -1;
    int16_t ind = 0;
    LocKind kind = LocKind::Text;
    std::string data;
};

// One descriptor entry. Strings are cut to len - 1 characters both ways (the width of the
// caller's fixed buffer). An indicator below 0 means NULL.
struct HostVar {
    HostType type = HostType::Long;
    int32_t len = 0;
    void* data = nullptr;
    int16_t* ind = nullptr;
    bool by_value = false;  // an input held in `value` (data unused)
    bool null = false;      // a NULL input given by value
    union {
        int32_t i;
        double d;
    } value{};
};

// Sets a host variable to NULL: its indicator to -1 when it has one, else the type's NULL value
// (NULL_INT for numbers, the empty text for characters).
void set_null(HostVar& v);

// A descriptor table: host variables in statement order. Entries hold addresses; the variables must
// live through the call that uses the table.
class Desc {
public:
    Desc() = default;
    Desc(const Desc&) = delete;
    Desc& operator=(const Desc&) = delete;

    // Inputs by value.
    Desc& in_long(int32_t v);
    Desc& in_int(int32_t v);
    Desc& in_double(double v);
    Desc& in_str(std::string_view s);  // exactly these characters (a NUL among them ends the text)
    Desc& in_null(HostType t = HostType::Long);
    // By address: inputs read at the call, outputs written by it.
    Desc& long_(int32_t* v, int16_t* ind = nullptr);
    Desc& int_(int32_t* v, int16_t* ind = nullptr);
    Desc& double_(double* v, int16_t* ind = nullptr);
    Desc& varchar(char* buf, int32_t width, int16_t* ind = nullptr);
    Desc& cstr(char* buf, int32_t width, int16_t* ind = nullptr);
    Desc& chars(char* buf, int32_t width, int16_t* ind = nullptr);
    Desc& locator(Locator* loc);
    Desc& add(const HostVar& v);

    size_t size() const { return n_; }
    HostVar& operator[](size_t i) { return at(i); }
    const HostVar& operator[](size_t i) const { return const_cast<Desc*>(this)->at(i); }
    void clear() { n_ = 0; }

private:
    static constexpr size_t kInline = 20;
    HostVar& at(size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
    HostVar inline_[kInline];
    std::vector<HostVar> more_;
    size_t n_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Statements and cursors

// Prepares a text under a name; preparing again under the same name replaces the statement (a
// cursor open on the old one is closed).
int prepare(std::string_view stmt, std::string_view text);
// Declares a cursor on a prepared statement; an insert cursor takes rows through put().
int declare(std::string_view cursor, std::string_view stmt, bool insert_cursor = false);
// Opens a cursor with its input values, before its first row; opening an open cursor reopens it.
int open(std::string_view cursor, const Desc* in);
// The next row into the output table; 100 after the last row.
int fetch(std::string_view cursor, Desc& out);
// Closes a cursor (an insert cursor has written every row already); a closed cursor stays closed.
int close(std::string_view cursor);
// One row through an insert cursor.
int put(std::string_view cursor, const Desc& in);
// Releases a statement and the cursors declared on it.
int free(std::string_view stmt);
// Executes a prepared statement once. With an output table it is a singleton select: 100 when no
// row, SQL_MULTI_ROW when more than one.
int execute(std::string_view stmt, const Desc* in, Desc* out);
// The same for a fixed text that the caller does not prepare (the layer keeps it prepared).
int select_static(std::string_view text, const Desc* in, Desc& out);
int exec_static(std::string_view text, const Desc* in);
// Executes a text once.
int exec_immediate(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Database and transactions

// Opens a database by name ("db@server", or "db" on the server of ORVANDELSERVER), shared or
// exclusive; a database open before is closed first. SQL_DB_LOCKED when another holder's access
// conflicts.
int open_database(std::string_view name, bool exclusive);
int close_database();
bool database_is_open();
// Makes a new, empty database (for the loader and the tests; not open afterwards) and removes one.
int create_database(std::string_view name);
int drop_database(std::string_view name);
// Gives a database a new name on the same server, at once: the new name is there whole or not at
// all. SQL_DB_EXISTS when the new name is taken (nothing is replaced), SQL_DB_LOCKED while either
// name is open anywhere, SQL_DB_MISSING when there is no database of the old name.
int rename_database(std::string_view from, std::string_view to);

// One transaction: a writer's lock is taken at begin, so two writers never deadlock on an upgrade.
// A commit that fails rolls back: no transaction is left open. Rolling back with none open succeeds.
int begin_work();
int commit_work();
int rollback_work();
bool in_transaction();
// Whether a statement of the open transaction has changed rows (false outside one).
bool tx_wrote();
// When the database has rolled back by itself the transaction that the caller still holds: the
// failure that ended it, in the database's words; else an empty text.
const std::string& tx_gone_reason();
// The work undone. The handler is called at once whenever a transaction begun here that changed
// rows ends without a commit, whoever ended it: rollback_work, a commit that failed (and so rolled
// back), or the database itself, which rolls a transaction back after some failures (SQLite after a
// full disk, an I/O error or a lack of memory; the server when the connection is lost), seen when a
// statement fails. After such an end by the database, statements are refused (SQL_NOT_IN_TX) and a
// commit fails until the caller rolls back or begins anew, so that none of them runs outside the
// transaction the caller believes open. (Whoever adds a partial rollback that undoes changed rows
// calls the handler the same way.)
void set_undone_handler(std::function<void()> fn);
// Savepoints inside the open transaction, named by an identifier: the work done after one can be
// rolled back alone (the savepoint stays and the transaction goes on; the ids that work took are not
// handed out again, and the undone handler is called when the transaction has changed rows), or
// released, its work kept as part of the work around it. SQL_NOT_IN_TX outside a transaction,
// SQL_BAD_IDENT for a name that is no identifier.
int savepoint(std::string_view name);
int rollback_to_savepoint(std::string_view name);
int release_savepoint(std::string_view name);
// A number of its own for each database this process opens; 0 while none is open.
int64_t connection_id();

// ---------------------------------------------------------------------------------------------
// Changes by other connections
//
// A caller that keeps copies of rows asks changed_elsewhere() whether they may have gone out of date:
// whether another connection may have committed a change to the open database since this connection
// last asked (true at the first question after the open); what this connection commits does not
// count. Asked `exact`, the answer holds as of now; otherwise as far as the connection has been told
// already, which costs no statement.
//
// The embedded backend tells from the database file itself (its data version, which every commit of
// another connection moves), exactly and for the price of a kept statement. Inside a transaction it
// asks once, at the first question: the transaction holds the write lock from its begin_work, so no
// other connection commits until it ends, and later questions answer false at once.
//
// The server backend listens on a channel of notices that set_change_channel names, and every commit
// of a transaction that changed rows sends a notice on it in the round trip of its COMMIT (the server
// delivers it only when the transaction commits, to every listening connection that is not inside a
// transaction, before that connection's next statement). Outside a transaction an exact question is
// an empty round trip; the other kind counts the notices that have arrived. A question right
// after begin_work (no statement between) takes those that came before it (no statement of its
// own). Later ones, while other connections may commit meanwhile, ask a second connection of this one that only
// listens (made at the first such question, which answers true, since what was committed before it
// listened is not known): an empty round trip on it when exact, else the notices it has. Without a
// channel (none named, or listening on it failed) the server backend answers true.
int set_change_channel(std::string_view name);
bool has_change_channel();
bool changed_elsewhere(bool exact = true);

// An entry of the client's own environment, "NAME=value" (connection settings: ORVANDELSERVER,
// ORVANDELDIR, WIN32HOST, WIN32USER, WIN32PASS, ...). Values are kept in memory only and never
// printed; an entry without "=" is refused (SQL_BAD_DESC).
int putenv(std::string_view name_eq_value);
// The entry's value, or empty when not set.
std::string env_value(std::string_view name);

// Whether a text is an identifier of [A-Za-z_][A-Za-z0-9_]* (a name that may be pasted into a
// statement text).
bool is_identifier(std::string_view s);

// Kept for the callers' shape: the runtime-service slots of the vendor client are not needed.
int register_service(int slot, void* address, int is_data);

// Lock waits. "set lock mode to wait" without a number of seconds waits at most the seconds that
// the environment variable VRKDB_LOCK_WAIT gives (a whole number above 0; 30 when it is not set or
// is no such number), read when the statement runs; a statement whose lock does not come in time
// fails with SQL_LOCK_WAIT and ISAM -107, as an expired wait on the vendor's server does. "wait N"
// waits N seconds, "not wait" not at all.
inline constexpr int kDefaultLockWait = 30;
int lock_wait_limit();
// Where the layer's notices go, one line each without its line end: a lock that was waited for a
// second or more ("Waited 1.5 seconds for a database lock."), and a wait given up ("Gave up
// waiting for a database lock after 30.0 seconds."). An empty function: the standard error stream.
void set_notice(std::function<void(const std::string&)> fn);

// The time in seconds since 1970 the layer's callers measure with (tests replace it).
int64_t now();
void set_clock(std::function<int64_t()> clock);  // empty: the system clock

// ---------------------------------------------------------------------------------------------
// Backends
//
// "sqlite" (embedded, the default) keeps a database in one file, ORVANDELDIR\<server>\<db>.sqlite.
// "postgresql" keeps it on a PostgreSQL server (15 or later), as the database <db> there.
//
// Which one serves a database follows its server's entry in the machine's list of database servers,
// as the vendor's client did: the registry key HKEY_LOCAL_MACHINE "SOFTWARE\ORVANDEL\SQLHOSTS\<server>"
// (the server is the part of the name after "@", else ORVANDELSERVER). Its value PROTOCOL names the
// backend, without regard to case: "postgresql" the server backend; anything else (the
// installation's "vlsoctcp", an empty value, no entry) the embedded default. The choice is made again
// by every open_database, create_database and drop_database.
//
// The server backend connects to the host of WIN32HOST, else the entry's HOST (a name, an address,
// or the directory of a Unix socket when it begins with "/"); on the port of WIN32SERVICE when that
// is a number, else the entry's SERVICE when that is one, else PostgreSQL's default (5432); as
// WIN32USER with the password WIN32PASS, which goes into the connection parameters and nowhere else.
//
// set_backend() fixes one backend for every database instead (tests, benchmarks, tools);
// set_backend("") returns to the choice by server entry.

class Backend;
class Dialect;
using BackendFactory = std::function<std::unique_ptr<Backend>()>;

// Registers a backend under a name (a name registered before is replaced). "sqlite" and
// "postgresql" are built in.
void register_backend(std::string_view name, BackendFactory factory);
// The backends known and the one that serves the next open.
std::vector<std::string> backend_names();
// Fixes the backend ("": chosen by server entry again); SQL_UNSUPPORTED for an unknown name. A
// change closes an open database.
int set_backend(std::string_view name);
// The backend of the open database, else of the last choice.
std::string backend_name();
// The running backend's dialect.
const Dialect& dialect();
// Whether tables of the running backend have integer row numbers ("rowid").
bool has_rowid();
// Whether "select ... for update" locks the rows it reads (where a transaction does not hold the
// whole database's write lock anyway).
bool locks_rows();

}  // namespace sqlc

// ---------------------------------------------------------------------------------------------
// Test hooks

namespace testhooks {

enum class SqlcOp { Prepare, Declare, Open, Fetch, Close, Put, Free, Execute, Begin, Commit, Rollback, Connect };

// Makes the nth next call of `op` on `name` (a statement or cursor name, the text of a static
// statement with outer blanks trimmed, the database name for Connect, anything for the transaction
// calls; "*" matches any name) fail with the codes, without reaching the backend, `times` calls in
// a row. A failing commit rolls back as a real one does; with `rolls_back` any failing call does, as
// the database does after a full disk or a lost connection.
void sqlc_inject(std::string_view name, SqlcOp op, int nth, int32_t sqlcode, int32_t isam, int times = 1,
                 bool rolls_back = false);
void sqlc_clear_faults();

// Call log and per-name counters, recorded while enabled.
struct SqlcCounts {
    int prepare = 0;  // prepared by the backend (first time or again after a reopen)
    int execute = 0;  // execute, open, put and static runs
    int fetch = 0;
};
void sqlc_record(bool on);
SqlcCounts sqlc_counts(std::string_view name);
const std::vector<std::string>& sqlc_log();  // "op name" entries in call order
void sqlc_clear_log();

// Closes the database, forgets every name, translation, environment entry, fault and clock, and
// returns to the default backend, chosen by server entry.
void sqlc_reset();
// For a process forked while a database was open: the connection and every handle on it are left
// as they are, never used nor closed (they are its parent's), and the client starts afresh as
// sqlc_reset leaves it, the environment kept.
void sqlc_abandon();

}  // namespace testhooks
