/*
 * Runs the utility connection: opening and closing a database, nested transactions, statements,
 * the control table and the acceleration keys. One State object holds the open flag, the
 * transaction level, the version and the key definitions, while the connection itself belongs to
 * sqlc and is shared with the session. A failed client call leaves its codes in sqlc::status(),
 * which the reporting helpers read, so they must run before the next client call. Key definitions
 * are loaded from the control table on first use, and dbu_create_acckeys fills the matching
 * compver column from attrib and acckeys.
 */
#include "db/dbu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbad.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"
#include "platform/msgprint.h"
#include "platform/path.h"
#include "platform/pathfs.h"
#include "platform/prod.h"
#include "platform/vrk_assert.h"
#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "runtime/value/dstr.h"

namespace {

constexpr const char* kSource = "dbu_util";
// Default key k is kept in control row 10 + k, so forty of them fill rows 10 to 49 and end just
// before row 50, where the extra keys begin.
constexpr int kMaxDefaultKeys = 40;
constexpr int kMaxExtraKeys = 50;
// Bounds the usable key numbers below what the control rows could hold, since a key's number
// selects its column in compver.
constexpr int kKeyColumns = 10;  // compver.acc_key_0 .. acc_key_9
// The width of control.info and of acckeys.attr_value in the schema. Longer control texts are cut
// to it; longer attribute values get no key.
constexpr size_t kInfoMax = 255;

// The position is the key number and so the compver column: platform is key 4 and lives in
// acc_key_4. Reordering the names would make stored columns answer for other attributes. The nine
// names take keys 0 to 8, which leaves one column for an extra key.
const char* const kBuiltinKeys[] = {"member_status", "created_in",         "local_to",
                                    "modifiable_in", "platform",           "completed_in",
                                    "crstatus",      "automatic_task_key", "case_preserved_name"};

struct State {
    int open = 0;
    std::string dbname;
    // Number of open nested levels, 0 outside a transaction. The server sees a begin when it
    // leaves 0 and a commit or rollback when level 1 ends.
    int level = 0;
    // Set while an inner level has been cancelled and level 1 has not: starts and commits are
    // refused until level 1 is cancelled.
    int cancelled = 0;
    // Set around the commit call, when level is already 0, so that dbu_close can still recognise
    // the unfinished transaction.
    int committing = 0;
    int lock_mode = 0;
    int iso_level = 1;
    int verbose = 0;
    std::string version;
    int64_t keys_connection = 0;  // the connection the acceleration-key definitions were read on
    std::vector<std::string> defaults;
    // Numbered after the defaults: extras[j] is key defaults.size() + j, so an extra's number
    // depends on how many defaults there are.
    std::vector<std::string> extras;
};

// A function-local static is built on first use, so the state exists however early another module
// calls in.
State& S() {
    static State s;
    return s;
}

const char* const kGetControl = "select info from control where id = ?";

// The control row's info: 1 and the text (empty for a missing row or NULL), or 0 (failure in
// the client's status).
int read_control(int32_t id, std::string& out, bool& found) {
    char info[kInfoMax + 1];
    int16_t ind = 0;
    sqlc::Desc in, out_desc;
    in.in_long(id);
    out_desc.varchar(info, sizeof info, &ind);
    int rc = sqlc::select_static(kGetControl, &in, out_desc);
    if (rc < 0) return 0;
    // A missing row and a NULL info both give empty text. The found flag keeps them apart for
    // dbu_set_control, which has to choose between update and insert.
    found = rc != sqlc::SQL_NOTFOUND;
    out = found && ind >= 0 ? info : "";
    return 1;
}

// Gives 0 so that a caller can write "return step_failed(...)". It reads the client's status, so
// it has to come before any cleanup call such as a close.
int step_failed(const char* step) {
    message_print(3, "%s failed (%d)\n", step, sqlc::status().sqlcode);
    message_print(3, "ISAM (%d)\n", sqlc::status().isam);
    return 0;
}

bool key_has_column(int n) { return n >= 0 && n < kKeyColumns; }

int refuse_key(int n) {
    message_print(3, "Acceleration key %d has no column in compver (keys 0 to %d only).\n", n, kKeyColumns - 1);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

int dbu_set_environment(const char* server, const char* host, const char* user, const char* password) {
    // A null value is put as an empty variable instead of being skipped, so a setting left over
    // from an earlier connection does not remain in force.
    auto put = [](const char* name, const char* value) {
        return sqlc::putenv(std::string(name) + "=" + (value ? value : "")) == 0;
    };
    // Stops at the first variable that cannot be put; the ones before it stay set.
    if (!put("ORVANDELSERVER", server) || !put("WIN32HOST", host) || !put("WIN32PROTOCOL", "vnsoctcp") ||
        !put("WIN32SERVICE", "turbo") || !put("WIN32USER", user) || !put("WIN32PASS", password) ||
        !put("ASKPASSATCONNECT", "N"))
        return 0;
    const char* home = prod_GetHome();
    if (!home || !*home) {
        message_print(3, "Could not determine value of VRK_HOME.\n");
        return 0;
    }
    const char* dir = Path_AddName(home, "orvandel");
    if (!dir) {
        message_print(3, "Path_AddName(%s, %s) returned NULL\n", home, "orvandel");
        return 0;
    }
    std::string path = dir;
    if (path.empty() || path.size() > kInfoMax) {
        message_print(3, "Not enough memory to store \"%s\".  %d is needed, only %d is available.\n", path.c_str(),
                      static_cast<int>(path.size()), static_cast<int>(kInfoMax));
        return 0;
    }
    if (!Path_IsThere(path.c_str())) {
        message_print(3, "Orvandel database path %s does not exist\n", path.c_str());
        return 0;
    }
    // Put last, once the directory is known to exist, so a missing installation is reported here
    // and not as a failed connection later.
    return put("ORVANDELDIR", path.c_str()) ? 1 : 0;
}

// Tells whether a database is free by trying to open it for exclusive use: 2 when that works, 1
// when it is in use, 3 when the name is empty or the attempt fails for another reason.
int dbu_init_connection(const char* name) {
    if (!name || !*name) return 3;
    if (!orvdbut_init_db_server(name)) {
        message_print(3, "Could not create connection initilization structures for database %s.\n", name);
        return 3;
    }
    // Open here, by the utility connection or the session: in use.
    if (S().open || sqlc::database_is_open()) return 1;
    // The earlier test has ruled out a database open in this process, so the close below ends just
    // this probe and not a connection someone is using. It has to be closed at once, or the probe
    // itself would lock others out.
    int rc = sqlc::open_database(name, true);
    if (rc == 0) {
        sqlc::close_database();
        return 2;
    }
    return rc == sqlc::SQL_DB_LOCKED ? 1 : 3;
}

// Mode 1 sets the same flag as the probe in dbu_init_connection, mode 0 leaves it off. With quiet
// set, failures give 0 without a message, for callers that expect them.
int dbu_open(const char* name, int mode, int quiet) {
    State& s = S();
    if (!orvdbut_init_db_server(name ? name : "")) {
        if (!quiet)
            message_print(3, "Could not create connection initilization structures for database %s.\n", name ? name : "");
        return 0;
    }
    if (mode != 0 && mode != 1) {
        if (!quiet) message_print(3, "unknown mode %d in function %s\n", mode, "dbu_open");
        return 0;
    }
    // Comes before the open so that the notice channel has its name by the time there is a
    // connection.
    dbs_watch_changes();
    if (sqlc::open_database(name ? name : "", mode == 1) < 0) {
        if (!quiet) dbu_report_error("dbu_open");
        return 0;
    }
    s.open = 1;
    s.dbname = name;
    // Nothing cached of a database opened before answers for this one.
    dbs_invalidate_caches();
    return 1;
}

int dbu_open(const char* name, int mode) { return dbu_open(name, mode, 0); }

int dbu_close() {
    State& s = S();
    if (!s.open) {
        message_print(3, "Database is not opened yet.\n");
        return 0;
    }
    // Tested before the level because dbu_commit lowers the level to 0 before it calls the client:
    // a close arriving during that call would otherwise see no transaction and skip the rollback.
    if (s.committing) {
        message_print(2, "Closing database while committing work.\n");
        sqlc::rollback_work();
    } else if (s.level > 0) {
        message_print(2, "Closing database while in a transaction.\n");
        sqlc::rollback_work();
    }
    // Cleared before the close is tried, so a failed close leaves no stale level behind. The open
    // flag then stays 1 and the close can be tried again.
    s.level = s.cancelled = s.committing = 0;
    if (sqlc::close_database() < 0) {
        dbu_report_error("dbu_close");
        return 0;
    }
    s.open = 0;
    return 1;
}

int dbu_is_open() { return S().open; }

// Opens the database and holds share locks on its tables, which keep other writers out. The result
// is the transaction level that holds the locks, to be given to dbu_unlock, or -1.
int dbu_open_locked(const char* name) {
    message_print(1, "opening database %s...\n", name ? name : "");
    if (!dbu_open(name, 0)) {
        message_print(3, "Failed to select database %s, aborting\n", name ? name : "");
        return -1;
    }
    if (!dbu_set_lock_mode(0)) {
        message_print(3, "Failed to set lock mode to wait.\n");
        return -1;
    }
    // A database without a version is turned away before a transaction is begun or a lock taken.
    if (!*dbu_get_version()) {
        message_print(3, "Failed to identify a version number for database %s\n", name);
        return -1;
    }
    // Table locks last until the transaction ends, so they must be taken inside one.
    int level = dbu_start();
    if (!level) {
        dbu_report_error("begin work");
        return -1;
    }
    message_print(0, "locking tables...\n");
    static const char* const tables[] = {"attrib", "bind", "bsite", "compver", "control", "relate"};
    for (const char* t : tables) {
        std::string text = std::string(" lock table ") + t + " in share mode";
        // The variant without a report is used so that the message can name the table that could
        // not be locked.
        if (!dbu_exec_status(text.c_str(), nullptr, nullptr)) {
            dbu_report_error((std::string("lock ") + t).c_str());
            // Rolls back, which also lets go of the tables locked in earlier turns of the loop.
            dbu_unlock(level);
            return -1;
        }
        message_print(0, "locked %s\n", t);
    }
    message_print(1, "locked database %s\n", name);
    return level;
}

// Releases the locks by rolling the transaction back. Anything written under that level is undone
// with it, so work that must be kept has to be committed with dbu_commit instead.
int dbu_unlock(int level) {
    message_print(0, "unlocking tables...\n");
    if (!dbu_cancel(level)) return 0;
    message_print(1, "unlocked database.\n");
    return 1;
}

// Recognises a repository by five of its tables being listed in systables. The answer 0 also
// covers a failed query and a database that is not open, each with a message.
int dbu_is_cm() {
    if (!S().open) {
        message_print(3, "Database is not opened yet.\n");
        return 0;
    }
    int32_t count = 0;
    sqlc::Desc out;
    out.long_(&count);
    if (sqlc::select_static("select count ( * ) from systables where tabname in ( \"attrib\" , \"bind\" , \"bsite\" , "
                            "\"compver\" , \"relate\" )",
                            nullptr, out) < 0) {
        dbu_report_error("dbu_is_cm");
        return 0;
    }
    // Each name is counted once, so 5 means that all of them exist; a partly created schema gives
    // a smaller count and the answer 0.
    return count == 5 ? 1 : 0;
}

int dbu_set_lock_mode(int mode) {
    const char* text;
    // Modes 0 and 1 send the same statement, but dbu_lock_mode gives back the number that was
    // asked for.
    if (mode == 0 || mode == 1) {
        text = "set lock mode to wait";
    } else if (mode == 2) {
        text = "set lock mode to not wait";
    } else {
        message_print(3, "ERROR: unknown lock mode: %d in function %s\n", mode, "dbu_set_lock_mode");
        return 0;
    }
    if (sqlc::exec_static(text, nullptr) < 0) {
        dbu_report_error("dbu_set_lock_mode");
        return 0;
    }
    // Recorded after the server accepted it, so a refused change leaves the former mode as the
    // answer of dbu_lock_mode.
    S().lock_mode = mode;
    return 1;
}

int dbu_lock_mode() { return S().lock_mode; }

int dbu_set_iso_level(int level) {
    // The isolation level is the index into this list, so the order of the texts is fixed by the
    // numbers.
    static const char* const texts[] = {"set isolation to dirty read", "set isolation to committed read",
                                        "set isolation to cursor stability", "set isolation to repeatable read"};
    if (level < 0 || level > 3) {
        message_print(3, "ERROR: unknown isolation level: %d in function %s\n", level, "dbu_set_iso_level");
        return 0;
    }
    if (sqlc::exec_static(texts[level], nullptr) < 0) {
        dbu_report_error("dbu_set_iso_level");
        return 0;
    }
    S().iso_level = level;
    return 1;
}

int dbu_iso_level() { return S().iso_level; }
int dbu_verbose() { return S().verbose; }
void dbu_set_verbose(int flag) { S().verbose = flag; }

// ---------------------------------------------------------------------------------------------
// Statements and transactions

int dbu_exec(const char* text) {
    // Null text is run as an empty statement. Failures are reported here; callers that want to
    // handle or word the failure themselves use dbu_exec_status.
    if (sqlc::exec_immediate(text ? text : "") < 0) {
        dbu_report_error("dbu_exec");
        return 0;
    }
    return 1;
}

int dbu_exec_status(const char* text, int32_t* sqlcode, int32_t* isam) {
    int rc = sqlc::exec_immediate(text ? text : "");
    // The codes are handed out on success too, and either pointer may be null.
    if (sqlcode) *sqlcode = sqlc::status().sqlcode;
    if (isam) *isam = sqlc::status().isam;
    return rc < 0 ? 0 : 1;
}

// Reads the first column of the first row as a number. No row, a NULL and a failure all give -1,
// so a query whose true result may be -1 cannot be told from those. The statement and cursor names
// are fixed, hence each path past a successful prepare frees them.
int32_t dbu_fetch_long_val(const char* text) {
    const char* fn = "dbu_fetch_long_val";
    if (sqlc::prepare("long_val_query", text ? text : "") < 0) {
        dbu_report_error(fn);
        return -1;
    }
    if (sqlc::declare("long_val_cursor", "long_val_query") < 0 || sqlc::open("long_val_cursor", nullptr) < 0) {
        dbu_report_error(fn);
        sqlc::free("long_val_query");
        return -1;
    }
    int32_t value = 0;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&value, &ind);
    int rc = sqlc::fetch("long_val_cursor", out);
    if (rc < 0) {
        // Reported before the cleanup, while the status is still that of the fetch.
        dbu_report_error(fn);
        sqlc::close("long_val_cursor");
        sqlc::free("long_val_query");
        return -1;
    }
    if (sqlc::close("long_val_cursor") < 0 || sqlc::free("long_val_query") < 0) {
        dbu_report_error(fn);
        return -1;
    }
    // The indicator is negative for NULL, as from max() over an empty table, where value would
    // still hold its initial 0.
    return rc == sqlc::SQL_NOTFOUND || ind < 0 ? -1 : value;
}

// Each successful start must be matched by one commit or cancel of the level it returned.
int dbu_start() {
    State& s = S();
    if (s.cancelled) return 0;
    if (s.level == 0) {
        message_print(0, "Starting transaction (begin work;).\n");
        // If the begin fails the level is still 0, so nothing needs to be cancelled.
        if (sqlc::begin_work() < 0) {
            dbu_report_error("dbu_start");
            return 0;
        }
    }
    return ++s.level;
}

int dbu_commit(int level) {
    State& s = S();
    // Levels must be committed innermost first: with level 3 open, committing level 2 is an
    // assertion failure, whereas dbu_cancel accepts it.
    VRK_ASSERT_TEXT_AT(kSource, level > 0 && level == s.level, "txlevel > 0 && txlevel == dbu_tx_level");
    // The level is left as it is, so the caller still has to cancel it after this refusal.
    if (s.cancelled) return 0;
    --s.level;
    // An inner commit just lowers the count; its work becomes permanent or is lost together with
    // level 1.
    if (level > 1) return 1;
    s.committing = 1;
    message_print(0, "Committing transaction. (commit work;)\n");
    int rc = sqlc::commit_work();
    // A failed commit has rolled back (the SQL layer has the caches invalidated when it undid rows):
    // nothing is left open, and the level stays 0.
    s.committing = 0;
    if (rc < 0) {
        dbu_report_error("dbu_commit");
        return 0;
    }
    return 1;
}

// Cancelling a level also ends the levels inside it. With level 3 open, dbu_cancel(2) leaves level
// 1 and the cancelled mark; dbu_start and dbu_commit(1) then give 0 until dbu_cancel(1) rolls
// back.
int dbu_cancel(int level) {
    State& s = S();
    VRK_ASSERT_TEXT_AT(kSource, level > 0 && level <= s.level, "txlevel > 0 && txlevel <= dbu_tx_level");
    s.cancelled = 1;
    s.level = level - 1;
    if (level > 1) return 1;
    // Reset before the rollback is sent, so that even when it fails the next dbu_start begins a
    // new transaction.
    s.cancelled = 0;
    message_print(0, "Canceling transaction. (rollback work;)\n");
    // The caches share the connection: the SQL layer has them invalidated when rows are undone.
    const int rc = sqlc::rollback_work();
    if (rc < 0) {
        dbu_report_error("dbu_cancel");
        return 0;
    }
    return 1;
}

int dbu_in_transaction() { return S().level > 0 ? 1 : 0; }
int dbu_tx_level() { return S().level; }

// Describes the last client call from its status: a fixed text for four known ISAM codes,
// otherwise the client's own message. Call it directly after the failure, since another client
// call would replace the status.
void dbu_report_error(const char* fn) {
    const sqlc::StatusArea& st = sqlc::status();
    char s[16], i[16];
    std::snprintf(s, sizeof s, "%d", st.sqlcode);
    std::snprintf(i, sizeof i, "%d", st.isam);
    std::string why;
    switch (st.isam) {
    case sqlc::ISAM_DEADLOCK: why = "Database is busy. Please retry your operation."; break;
    case sqlc::ISAM_FULL:
        why = "Dbspace is full. Please expand the dbspace on the database server, then retry your operation.";
        break;
    case sqlc::ISAM_TOO_MANY:
        why = "Number of users exceed the maximum users allowed for the database server. Please retry your "
              "operation later.";
        break;
    case sqlc::ISAM_DUPKEY:
        why = "Cannot insert new record - Duplicate value for key. Use a different CV part name or attribute name "
              "that does not already exist.";
        break;
    default:
        // The backend's own words, where the vendor's client found none.
        why = st.message;
        break;
    }
    // The format below ends the text with a line break of its own.
    if (!why.empty() && why.back() == '\n') why.pop_back();
    message_print(3, "%s\nFunction: %s\nORVANDEL: %s, ISAM: %s\n\n", why.c_str(), fn ? fn : "", s, i);
}

// With full 0 a single statement covers the whole database. Otherwise a script is built from the
// column lists below; it stops at the first failure, and the statistics already updated stay.
int dbu_update_statistics(int full) {
    State& s = S();
    if (!full) {
        message_print(1, "Updating statistics low ...\n");
        if (!dbu_exec_status("UPDATE STATISTICS;", nullptr, nullptr)) {
            message_print(3, "Failed to update statistics low on ORVANDEL database %s\n", s.dbname.c_str());
            return 0;
        }
        return 1;
    }
    message_print(1, "Updating statistics ...\n");
    message_print(0, "UPDATE STATISTICS MEDIUM in every tables.\n");
    message_print(0, "UPDATE STATISTICS HIGH for the first column in each index of tables.\n");
    message_print(0, "UPDATE STATISTICS LOW for all columns in each multi-columns index of tables.\n");
    struct TableStats {
        const char* table;
        std::vector<const char*> high, low;
    };
    // The high columns each get a statement of their own, the low columns share one. These lists
    // follow the tables' indexes, so a changed index calls for a change here.
    static const TableStats stats[] = {
        {"attrib", {"id", "name", "intval", "is_attr_of", "has_attype"}, {"is_attr_of", "name", "strval"}},
        {"bind", {"has_asm", "has_bound_bs", "has_child"}, {"has_asm", "has_bound_bs", "has_child", "has_parent"}},
        {"bsite", {"id", "is_bsite_of", "has_bstype", "has_next_bs"}, {}},
        {"compver",
         {"id", "status", "owner", "name", "cvtype", "has_model", "has_super_type", "release"},
         {"is_asm", "subsystem", "cvtype", "name", "version", "is_product", "has_cvtype"}},
        {"control", {"id"}, {}},
        {"relate", {"from_cv", "to_cv"}, {"name", "from_cv", "to_cv", "create_time"}},
        {"release", {"id", "name"}, {}},
    };
    // For relate the script gains four statements: one MEDIUM, one HIGH each for from_cv and
    // to_cv, and one LOW over its four low columns. control has no low columns and gets two.
    std::vector<std::string> script{"UPDATE STATISTICS;"};
    for (const TableStats& t : stats) {
        std::string table = t.table;
        script.push_back("UPDATE STATISTICS MEDIUM for table " + table + " distributions only;");
        for (const char* c : t.high) script.push_back("UPDATE STATISTICS HIGH for table " + table + "( " + c + " ) ;");
        if (!t.low.empty()) {
            std::string cols;
            for (const char* c : t.low) cols += (cols.empty() ? "" : ", ") + std::string(c);
            script.push_back("UPDATE STATISTICS LOW for table " + table + "( " + cols + " ) ;");
        }
    }
    for (const std::string& stmt : script) {
        message_print(0, "%s\n", stmt.c_str());
        if (!dbu_exec_status(stmt.c_str(), nullptr, nullptr)) {
            message_print(3, "Failed to update statistics on ORVANDEL database %s\n", s.dbname.c_str());
            return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Control table

int dbu_get_control(int32_t id, char* buffer, int size) {
    // A missing row is no failure: the buffer receives the empty text and the result is 1.
    std::string info;
    bool found = false;
    if (!read_control(id, info, found)) {
        dbu_report_error("dbu_get_control");
        return 0;
    }
    // The size must leave room for the end mark: a text of 10 characters needs a buffer of at
    // least 11. On failure the buffer is left untouched.
    if (static_cast<int64_t>(info.size()) >= size) {
        message_print(3, "Insufficient buffer size for dbu_get_control function.\n");
        return 0;
    }
    std::memcpy(buffer, info.c_str(), info.size() + 1);
    return 1;
}

int dbu_set_control(int32_t id, const char* text) {
    std::string info;
    bool found = false;
    // The row is read first because its presence decides between update and insert; an update of a
    // missing row would change nothing and still succeed.
    if (!read_control(id, info, found)) {
        dbu_report_error("dbu_set_control");
        return 0;
    }
    std::string value = text ? text : "";
    if (value.size() > kInfoMax) value.resize(kInfoMax);
    sqlc::Desc in;
    int rc;
    if (found) {
        // Parameters are bound in the order of the question marks, which is text then id for the
        // update and id then text for the insert.
        in.in_str(value).in_long(id);
        rc = sqlc::exec_static("update control set info = ? where id = ?", &in);
    } else {
        in.in_long(id).in_str(value);
        rc = sqlc::exec_static("insert into control ( id , nextid , info ) values ( ? , 0 , ? )", &in);
    }
    if (rc < 0) {
        dbu_report_error("dbu_set_control");
        return 0;
    }
    return 1;
}

int dbu_delete_control(int32_t id) {
    std::string info;
    bool found = false;
    if (!read_control(id, info, found)) {
        dbu_report_error("dbu_delete_control");
        return 0;
    }
    // Deleting what is not there succeeds, which lets dbu_clear_default_acckeys walk its whole
    // range of rows without knowing which are filled.
    if (!found) return 1;
    sqlc::Desc in;
    in.in_long(id);
    if (sqlc::exec_static("delete from control where id = ?", &in) < 0) {
        dbu_report_error("dbu_delete_control");
        return 0;
    }
    return 1;
}

// Control row 1 holds the version. A non-empty text is kept until dbu_reread_version or
// dbu_set_version replaces it; an empty one is looked up again on the next call. The pointer is
// into the state and holds only until that text changes.
const char* dbu_get_version() {
    State& s = S();
    if (s.version.empty()) {
        char buf[kInfoMax + 1] = "";
        if (dbu_get_control(1, buf, sizeof buf)) s.version = buf;
        if (s.version.empty()) message_print(3, "Version not found in database.\n");
    }
    return s.version.c_str();
}

const char* dbu_reread_version() {
    S().version.clear();
    return dbu_get_version();
}

int dbu_set_version(const char* text) {
    if (!dbu_set_control(1, text)) return 0;
    std::string v = text ? text : "";
    // Cut as dbu_set_control cuts it, so the kept version equals the stored one.
    if (v.size() > kInfoMax) v.resize(kInfoMax);
    S().version = v;
    return 1;
}

// Fixed rows of the control table: 1 is the version, 2 the setting, 3 the acceleration-key level
// that dbu_load_acckeys tests.
int dbu_get_setting(char* buffer, int size) { return dbu_get_control(2, buffer, size); }
int dbu_set_setting(const char* text) { return dbu_set_control(2, text); }
int dbu_get_acckey_level(char* buffer, int size) { return dbu_get_control(3, buffer, size); }
int dbu_set_acckey_level(const char* text) { return dbu_set_control(3, text); }

// ---------------------------------------------------------------------------------------------
// Acceleration-key definitions

int dbu_load_acckeys() {
    State& s = S();
    // The definitions are those of the database open now: read once per connection, and again
    // after a read that failed.
    const int64_t connection = sqlc::connection_id();
    // 0 means that nothing has been read, so a connection numbered 0 would never count as loaded.
    if (s.keys_connection != 0 && s.keys_connection == connection) return 1;
    s.keys_connection = 0;
    s.defaults.clear();
    s.extras.clear();
    char level[kInfoMax + 1] = "";
    bool read = dbu_get_control(3, level, sizeof level) == 1;
    // Key names are taken from the control rows when the level begins with 0 and is at least 112
    // as a decimal number: "0112" qualifies, "0111" and "112" do not. In the other cases the
    // built-in names apply.
    if (read && level[0] == '0' && std::atoi(level) >= 112) {
        auto load = [&read](int32_t first, int max, std::vector<std::string>& into) {
            for (int k = 0; k < max && read; ++k) {
                char name[kInfoMax + 1] = "";
                read = dbu_get_control(first + k, name, sizeof name) == 1;
                // The first empty or missing row ends the list, so definitions must be stored
                // without gaps: with rows 10 and 11 filled and row 12 empty, row 13 is not looked
                // at.
                if (!read || !name[0]) break;
                into.push_back(name);
            }
        };
        load(10, kMaxDefaultKeys, s.defaults);
        load(50, kMaxExtraKeys, s.extras);
    } else if (read) {
        s.defaults.assign(std::begin(kBuiltinKeys), std::end(kBuiltinKeys));
    }
    if (!read) {
        // No guess stands in for them: every key is unknown until they are read.
        s.defaults.clear();
        s.extras.clear();
        return 0;
    }
    // Set last, after both lists are complete, so a failure on the way leaves them marked as
    // unread and the next call tries again.
    s.keys_connection = connection;
    return 1;
}

int dbu_acckeys_known() {
    // Asks without loading, so callers can tell "no such key" from "definitions not read" after a
    // lookup has failed.
    const State& s = S();
    return s.keys_connection != 0 && s.keys_connection == sqlc::connection_id() ? 1 : 0;
}

int dbu_last_default_acckey() {
    dbu_load_acckeys();
    // -1 when no default is known, which makes the sums in the functions below come out right for
    // an empty list.
    return static_cast<int>(S().defaults.size()) - 1;
}

// The highest valid key number, not a count: nine defaults and one extra give 8 + 1 = 9, and no
// keys at all give -1.
int dbu_get_max_acckeys() {
    dbu_load_acckeys();
    return dbu_last_default_acckey() + static_cast<int>(S().extras.size());
}

const char* dbu_acckey_attr(int n) {
    dbu_load_acckeys();
    // If the definitions could not be read the highest number is -1, so whatever n is given fails
    // here. Callers check dbu_acckeys_known first when that can happen.
    VRK_ASSERT_TEXT_AT(kSource, n >= 0 && n <= dbu_get_max_acckeys(), "key <= dbu_get_max_acckeys()");
    int d = dbu_last_default_acckey();
    // With nine defaults d is 8, so key 8 is the last default and key 9 is extras[0]. The pointer
    // lasts until the lists change.
    return n <= d ? S().defaults[static_cast<size_t>(n)].c_str() : S().extras[static_cast<size_t>(n - d - 1)].c_str();
}

// The inverse of dbu_acckey_attr. Defaults are searched first, so a name found in both lists
// answers with its default number; -1 stands for an unknown name or unread definitions.
int dbu_acckey_index(const char* name) {
    if (!name) return -1;
    dbu_load_acckeys();
    const State& s = S();
    for (size_t i = 0; i < s.defaults.size(); ++i)
        if (s.defaults[i] == name) return static_cast<int>(i);
    int d = static_cast<int>(s.defaults.size()) - 1;
    for (size_t j = 0; j < s.extras.size(); ++j)
        if (s.extras[j] == name) return d + 1 + static_cast<int>(j);
    return -1;
}

int dbu_set_default_acckey(int n, const char* name) {
    dbu_load_acckeys();
    State& s = S();
    if (n < 0 || n > 49) {
        message_print(3, "Illegal default acc key index value %d.\n", n);
        return 0;
    }
    // n may equal the number of defaults, which appends one, but may not go past it, since a gap
    // would end the list at the next load.
    if (n > static_cast<int>(s.defaults.size())) {
        message_print(3, "Missing default acc keys. Deafult acc keys must be set in order.\n");
        return 0;
    }
    // The limit that counts in practice: keys from 10 up have no column and are refused whatever
    // the control rows could hold.
    if (!key_has_column(n)) return refuse_key(n);
    // The row is written before the list, so a failed write leaves the list in agreement with the
    // database.
    if (!dbu_set_control(10 + n, name)) return 0;
    std::string v = name ? name : "";
    if (v.size() > kInfoMax) v.resize(kInfoMax);
    if (n == static_cast<int>(s.defaults.size())) s.defaults.push_back(v);
    else s.defaults[static_cast<size_t>(n)] = v;
    return 1;
}

int dbu_add_extra_acckey(const char* name) {
    dbu_load_acckeys();
    State& s = S();
    int e = static_cast<int>(s.extras.size());
    if (e >= kMaxExtraKeys) {
        message_print(3, "Illegal extra acc key index value %d.\n", e);
        return 0;
    }
    // With the nine built-in defaults the first extra becomes key 9, stored in row 50 and column
    // acc_key_9. A second would be key 10 and is refused below.
    int n = dbu_last_default_acckey() + 1 + e;
    if (!key_has_column(n)) return refuse_key(n);
    if (!dbu_set_control(50 + e, name)) return 0;
    std::string v = name ? name : "";
    if (v.size() > kInfoMax) v.resize(kInfoMax);
    s.extras.push_back(v);
    return 1;
}

int dbu_delete_extra_acckeys() {
    dbu_load_acckeys();
    State& s = S();
    while (!s.extras.empty()) {
        // Deletes from the last row backwards, so if one deletion fails the rows left are still
        // without gaps and match the list.
        if (!dbu_delete_control(50 + static_cast<int32_t>(s.extras.size()) - 1)) return 0;
        s.extras.pop_back();
    }
    return 1;
}

int dbu_clear_default_acckeys() {
    dbu_load_acckeys();
    S().defaults.clear();
    // Goes through all forty rows, not just the known ones, so that leftovers beyond a gap cannot
    // come back when new defaults close it.
    for (int32_t id = 10; id < 10 + kMaxDefaultKeys; ++id)
        if (!dbu_delete_control(id)) return 0;
    return 1;
}

int dbu_reset_default_acckeys() {
    if (!dbu_clear_default_acckeys()) return 0;
    // Written in ascending order because dbu_set_default_acckey accepts no number beyond the end
    // of the list, which is empty at this point.
    for (int k = 0; k < static_cast<int>(std::size(kBuiltinKeys)); ++k)
        if (!dbu_set_default_acckey(k, kBuiltinKeys[k])) return 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Building the acceleration keys of an attribute

namespace {

// The key of (attribute, value), made when missing; a null value is the empty value, kept as NULL.
// 0 (message printed) on failure.
int32_t key_of(const char* attr, const char* value, int n) {
    // Needs the two lookup cursors that dbu_create_acckeys declares. The number n serves the
    // message alone.
    bool empty = !value || !*value;
    // An empty value needs a cursor of its own because in SQL a comparison with NULL is never
    // true, so "attr_value = ?" could not find its row.
    const char* cursor = empty ? "get_n_acc_key_c" : "get_acc_key_c";
    sqlc::Desc in;
    in.in_str(attr);
    if (!empty) in.in_str(value);
    if (sqlc::open(cursor, &in) < 0) return step_failed(empty ? "open get_n_acc_key_c" : "open get_acc_key_c");
    int32_t key = 0;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&key, &ind);
    int rc = sqlc::fetch(cursor, out);
    if (rc < 0) {
        step_failed(empty ? "fetch get_n_acc_key_c" : "fetch get_acc_key_c");
        sqlc::close(cursor);
        return 0;
    }
    if (sqlc::close(cursor) < 0) return step_failed(empty ? "close get_n_acc_key_c" : "close get_acc_key_c");
    // Both the fetch's code and the indicator must be good before key is believed; otherwise the
    // pair counts as new and is inserted.
    if (rc == 0 && ind >= 0 && key > 0) return key;
    message_print(1, "Creating a new acceleration key for '%s' (ind = %d) ...\n", empty ? "" : value, n);
    sqlc::Desc ins;
    ins.in_str(attr);
    if (empty) ins.in_null(sqlc::HostType::Varchar);
    else ins.in_str(value);
    if (sqlc::exec_static("insert into acckeys ( attr_name , attr_value ) values ( ? , ? )", &ins) < 0)
        return step_failed("insert acckeys");
    // The new row's acc_key is a serial column, so its value is taken from the client's status,
    // before another statement can replace it.
    return sqlc::status().serial;
}

// The column is not a parameter: it was written into set_acc_key when dbu_create_acckeys prepared
// it, so this updates the column of the key being built.
int set_key(int32_t cv, int32_t key) {
    sqlc::Desc in;
    in.in_long(key).in_long(cv);
    if (sqlc::execute("set_acc_key", &in, nullptr) < 0) return step_failed("update compver");
    return 1;
}

// The full text of a value whose strval is its first 64 characters, read from the version's
// textval as a stored value: 1 and the text, 0 when it is no usable text (message printed), -1 on
// a failure of the database.
int full_value(const char* attr, const char* cut, int32_t cv, MTXID mtx, std::string& text) {
    sqlc::Locator loc;
    sqlc::Desc in, out;
    in.in_str(attr).in_str(cut).in_long(cv);
    out.locator(&loc);
    int rc = sqlc::execute("get_textval_w_attr", &in, &out);
    if (rc < 0) {
        step_failed("execute get_textval_w_attr");
        return -1;
    }
    if (rc == sqlc::SQL_NOTFOUND) return 0;
    // The blob is taken from mtx, so nothing is freed here; the caller clears mtx after each
    // distinct value.
    char* blob = dbi_alloc_blob(&loc, nullptr, mtx);
    if (!blob) return -1;
    dval cell{};
    if (!dval_deserialize(mtx, blob, &cell)) {
        message_print(3, "dutl_asc2dval failed\n");
        return 0;
    }
    if (dval_raw_basetype(&cell) != BT_STRING || !dval_has_absp(&cell)) {
        message_print(3, "dstr_getstr failed\n");
        return 0;
    }
    text = dval_get_str(&cell);
    message_print(1, "(%s)\n", text.c_str());
    // A longer text would not fit acckeys.attr_value. It is refused and not cut, since two texts
    // with the same beginning would otherwise end up sharing a key.
    if (text.size() > kInfoMax) {
        message_print(2, "blob data is longer than %d\n", static_cast<int>(kInfoMax));
        return 0;
    }
    return 1;
}

}  // namespace

// Builds key n in three steps: prepare the statements, set the column to NULL in all versions,
// then go through the attribute's distinct values and write each value's key to the versions that
// have it. A failure in the last step can leave the column partly filled; running it again starts
// by clearing it.
int dbu_create_acckeys(const char* attr, int n) {
    if (!attr || !*attr) return 0;
    if (!key_has_column(n)) return refuse_key(n);
    // Cursors are declared on the statements they read; the key lookups are cursors of their own.
    static const struct {
        const char* stmt;
        const char* cursor;
        const char* text;
    } prepared[] = {
        {"unique_vals", "unique_vals_c", "select unique(strval) from attrib where name = ? for read only"},
        {"get_cvs_w_attr", "get_cvs_w_attr_c",
         "select is_attr_of from attrib where name = ? and strval = ? for read only"},
        {"get_textval_w_attr", nullptr,
         "select textval from attrib where name = ? and strval = ?  and is_attr_of = ? for read only"},
        {"get_cvs_n_attr", "get_cvs_n_attr_c",
         "select is_attr_of from attrib where name = ? and (strval = '' or strval is null) for read only"},
        {"query_acckey", "get_acc_key_c", "select acc_key from acckeys where attr_name = ? and attr_value = ?"},
        // An empty value is kept as NULL; one stored as '' before is found too.
        {"query_n_acckey", "get_n_acc_key_c",
         "select acc_key from acckeys where attr_name = ? and (attr_value is null or attr_value = '')"},
    };
    // A null cursor marks a statement that is run directly, as full_value does with
    // get_textval_w_attr.
    for (const auto& p : prepared) {
        if (sqlc::prepare(p.stmt, p.text) < 0) return step_failed((std::string("prepare ") + p.stmt).c_str());
        if (p.cursor && sqlc::declare(p.cursor, p.stmt) < 0)
            return step_failed((std::string("declare ") + p.cursor).c_str());
    }
    char column[16];
    // A column name cannot be a parameter and goes into the text. The check of n above keeps it to
    // acc_key_0 to acc_key_9, which are existing columns.
    std::snprintf(column, sizeof column, "acc_key_%d", n);
    std::string set = std::string("update compver set ") + column + " = ? where id = ?";
    if (sqlc::prepare("set_acc_key", set.c_str()) < 0) return step_failed("prepare set_acc_key");

    message_print(1, "Creating acceleration keys for attribute %s ", attr);

    // Clear the column, a thousand ids per transaction.
    std::string clear = std::string("update compver set ") + column + " = ? where " + column +
                        " is not null and id >= ? and id < ?";
    if (sqlc::prepare("clear_acc_key", clear.c_str()) < 0) return step_failed("prepare clear acc_key");
    int32_t max_id = dbu_fetch_long_val("select max ( id ) from compver");
    // The ranges are half-open: with a highest id of 2500 they are 0-999, 1000-1999 and 2000-2999.
    // An empty table gives -1 and no turn at all.
    for (int64_t start = 0; start <= max_id; start += 1000) {
        int level = dbu_start();
        // Another engine's write may refuse the transaction (reported by dbu_start): the build
        // refuses too. Only a caller's own open transaction is a programming error.
        if (level == 0) return step_failed("begin work");
        // Inside a caller's transaction the commits below would be inner ones and the clearing
        // would pile up in one large transaction, which the chunks are there to avoid.
        VRK_ASSERT_TEXT_AT(kSource, level == 1, "tx_level == 1");
        sqlc::Desc in;
        in.in_null(sqlc::HostType::Long).in_long(static_cast<int32_t>(start)).in_long(static_cast<int32_t>(start + 1000));
        if (sqlc::execute("clear_acc_key", &in, nullptr) < 0) {
            step_failed("clear acc_key");
            dbu_cancel(level);
            return 0;
        }
        if (!dbu_commit(level)) return 0;
    }

    MTXID mtx = mtx_open(__FILE__, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    int ok = 1;
    // Opens a cursor over version ids and hands each to the callback; a callback that gives 0 or
    // false ends the walk. The cursor is closed on each way out after a successful open, because
    // the next value opens it again.
    auto versions = [&](const char* cursor, const sqlc::Desc& in, auto&& each) {
        if (sqlc::open(cursor, &in) < 0) return step_failed((std::string("open ") + cursor).c_str());
        int32_t cv = 0;
        int16_t ind = 0;
        sqlc::Desc out;
        out.long_(&cv, &ind);
        for (;;) {
            int rc = sqlc::fetch(cursor, out);
            if (rc == sqlc::SQL_NOTFOUND) break;
            if (rc < 0) {
                step_failed((std::string("fetch ") + cursor).c_str());
                sqlc::close(cursor);
                return 0;
            }
            // An attribute row without a version has nothing to update.
            if (ind < 0) continue;
            if (!each(cv)) {
                sqlc::close(cursor);
                return 0;
            }
        }
        return sqlc::close(cursor) < 0 ? step_failed((std::string("close ") + cursor).c_str()) : 1;
    };

    sqlc::Desc vin;
    vin.in_str(attr);
    if (sqlc::open("unique_vals_c", &vin) < 0) {
        mtx_destroy(mtx);
        return step_failed("open unique_vals_c");
    }
    // Room for the 64 characters of attrib.strval and the end mark.
    char value[65];
    int16_t vind = 0;
    sqlc::Desc vout;
    vout.varchar(value, sizeof value, &vind);
    for (;;) {
        int rc = sqlc::fetch("unique_vals_c", vout);
        if (rc == sqlc::SQL_NOTFOUND) break;
        if (rc < 0) {
            ok = step_failed("fetch unique_vals_c");
            break;
        }
        // NULL and '' are handled alike. If both occur the branch below runs twice, and the second
        // run finds the key made by the first and writes the same numbers again.
        if (vind < 0) value[0] = '\0';
        message_print(1, "\n(%s)", value);
        sqlc::Desc in;
        in.in_str(attr);
        if (!value[0]) {
            int32_t key = key_of(attr, nullptr, n);
            // The cursor's only parameter is the attribute's name, so the value is not bound here.
            // A key of 0 has been reported by key_of and skips the walk.
            if (!key || !versions("get_cvs_n_attr_c", in, [&](int32_t cv) { return set_key(cv, key); })) ok = 0;
        } else if (std::strlen(value) == 64) {
            // Each version's full value decides its key: versions that share the cut form may differ.
            message_print(1, "\nRetrieving blob since strval of attribute %s has length %d\n", attr, 64);
            in.in_str(value);
            ok = versions("get_cvs_w_attr_c", in, [&](int32_t cv) {
                std::string full;
                int got = full_value(attr, value, cv, mtx, full);
                if (got < 0) return false;
                // A version whose text is unusable is passed over and the build goes on; its
                // column stays NULL from the clearing. Database failures end the build instead.
                if (got == 0) return true;
                int32_t key = key_of(attr, full.c_str(), n);
                return key && set_key(cv, key);
            });
            // Frees the blobs read for this value, so memory grows with the versions of one value
            // and not with the whole attribute.
            mtx_clear(mtx);
        } else {
            // Fewer than 64 characters means that strval holds the whole value, so one key serves
            // all its versions and is looked up once.
            in.in_str(value);
            int32_t key = key_of(attr, value, n);
            if (!key || !versions("get_cvs_w_attr_c", in, [&](int32_t cv) { return set_key(cv, key); })) ok = 0;
        }
        if (!ok) break;
    }
    // Reached after success and failure alike, since the loop leaves by break; returning from
    // inside it would leave the cursor open and mtx undestroyed.
    sqlc::close("unique_vals_c");
    mtx_destroy(mtx);
    if (ok) message_print(1, "\n");
    return ok;
}

namespace testhooks {
// Puts back the initial values without calling the client, so a connection that is open stays open
// there.
void dbu_reset() { S() = State{}; }
// Drops what was read from the control table and keeps the open flag and transaction level, so the
// next lookup reads the rows again on the same connection.
void dbu_forget_loaded() {
    S().keys_connection = 0;
    S().defaults.clear();
    S().extras.clear();
    S().version.clear();
}
}  // namespace testhooks
