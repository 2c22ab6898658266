/*
 * Holds the process's one database session and lays nested transaction levels over a SQL
 * connection that has a single real transaction. Opening finds the database name in a file under
 * the directory, connects and configures the connection, and marks the session open as its last
 * step. Level 1 issues BEGIN WORK and COMMIT WORK, while deeper levels move a counter and may
 * carry a savepoint. A cancel at a deeper level blocks further starts and commits until level 1 is
 * cancelled or an enclosing mark is undone. Caches register callbacks here, which run when another
 * engine's commits or undone work could have made their contents stale.
 */
#include "db/dbs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>
#include <unistd.h>

#include "db/dbad.h"
#include "db/dbcache.h"
#include "db/dbfperm.h"
#include "db/dbhooks.h"
#include "db/dbidx.h"
#include "db/dbu.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"
#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "platform/strtok.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "dbs";
constexpr size_t kNameMax = 79;  // characters of orvandeldb read
constexpr const char* kProduct = "Kso Dunmarre Vantrel";

struct Session {
    std::string path;  // database directory, without "/db"
    std::string name;  // from orvandeldb
    int db_is_open = 0;
    // 0 means no transaction, 1 the outermost level, and higher values nested ones. dbt_start
    // returns this number, and the caller hands it back to commit or cancel.
    int tx_level = 0;
    // Set by a cancel and kept while outer levels are still open. Meanwhile dbt_start and
    // dbt_commit answer 0, so half-cancelled work cannot be committed.
    int cancelled = 0;
    // Nonzero while the outermost commit is running. The level is already 0 by then, so dbs_close
    // needs this flag to notice the unfinished transaction.
    int committing = 0;
    int verbose = 0;
    int iso_level = 1;
    int perm_mode = 0;
    int long_tx = -1;  // seconds; -1 not read yet, 0 off
    int64_t tx_start = 0;
    std::vector<int> marks;  // the levels taken by dbt_mark, innermost last
    uint32_t outermost = 0;  // outermost transactions begun (it wraps): tells one transaction from the next
};


// Built on the first call, so code running during static initialisation also finds it constructed.
Session& S() {
    static Session s;
    return s;
}

// The savepoint of a marked level.
std::string mark_name(int level) { return "vrk_mark_" + std::to_string(level); }

// Forgets the marks of the levels above `level` (ended by a commit or a cancel).
void drop_marks_above(int level) {
    // Marks are pushed with rising levels, so trimming from the back is enough. With marks 2 and 4
    // and level 2, 4 goes and 2 stays.
    std::vector<int>& m = S().marks;
    while (!m.empty() && m.back() > level) m.pop_back();
}

// A function-local static for the same reason as the session: a registration made during static
// initialisation finds the list ready.
std::vector<dbs_cache_ops>& caches() {
    static std::vector<dbs_cache_ops> c;
    return c;
}

// Backs the pointer returned by dbs_file_value. The next key found overwrites it, so a caller must
// use or copy one value before asking for another.
std::string g_value;
uint32_t g_random = 1;
uint32_t g_structure_epoch = 1;

char g_dbname[kNameMax + 1];

void push(int severity, int msg, const char* a = nullptr, const char* b = nullptr) {
    estack_push(severity, kSource, __LINE__, 0, msg, a, b, nullptr);
}

// One whole line without its line feed; false at the end of the file. Lines are never cut.
bool read_line(FILE* f, std::string* line) {
    line->clear();
    int c;
    bool any = false;
    // The character stays an int until it has been compared with EOF, which keeps a 0xFF byte
    // distinct from the end of the file.
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line->push_back(static_cast<char>(c));
    }
    // A last line without a line feed still counts. The text "a\nb" gives "a", then "b", then
    // false.
    return any;
}

bool env_set(const char* name) {
    const char* v = Env_Get(name);
    // Presence alone decides; the value is not looked at.
    return v != nullptr;
}

// The session's half of dbs_close and of an open that fails after connecting.
void forget_session() {
    Session& s = S();
    s.db_is_open = 0;
    s.tx_level = 0;
    s.cancelled = 0;
    s.committing = 0;
    s.marks.clear();
}

// Answers 0 so that a failing step of dbs_open can return it directly. It serves the failures from
// the connection attempt onwards; earlier ones return 0 themselves.
int open_failed() {
    // Nothing may stay connected after a failed open: the next open would find it in its way.
    forget_session();
    sqlc::close_database();
    return 0;
}

// dbmode.inf: case mode and file limit.
void read_mode_file(const std::string& dbdir) {
    Session& s = S();
    const char* joined = Path_AddName(Path_AddName(dbdir.c_str(), "db"), "dbmode.inf");
    const std::string file = joined ? joined : dbdir + "\\db\\dbmode.inf";
    FILE* f = FileSys_fopen(file.c_str(), "r");
    // Mode 1 is the default, kept when the file is missing, has no CASE entry or holds another
    // value than LOWER. VRKDB_NO_CASEMODE also keeps it, whatever the file says.
    int mode = 1;
    std::string limit;
    if (!f) {
        if (s.verbose) {
            push(2, 14520, file.c_str());
            std::printf("Case mode is PRESERVED, and File limit is No Limit.\n");
            std::fflush(stdout);
        }
    } else {
        const bool no_case = env_set("VRKDB_NO_CASEMODE");
        // The value is compared before FILELIMIT is looked up, because both lookups return the
        // same buffer.
        if (const char* v = dbs_file_value(f, "CASE"); v && !no_case && strcasecmp(v, "LOWER") == 0) mode = 2;
        // At most eight characters are kept: "1234567890" becomes "12345678".
        if (const char* v = dbs_file_value(f, "FILELIMIT")) limit = std::string(v).substr(0, 8);
        std::fclose(f);
        if (s.verbose) {
            std::printf("Case mode is '%s', and File limit is '%s'\n", mode == 2 ? "LOWER" : "OTHER", limit.c_str());
            std::fflush(stdout);
        }
    }
    // Applied on every path, also without a file, so settings from an earlier database do not
    // linger. An absent limit is stored as empty text.
    String_SetCaseConvertMode(mode);
    Path_SetCaseMode(mode);
    Env_Set("FILELIMIT", limit.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session

int dbs_init(const char* dir) {
    // Prepares the process before dbs_open. The last component of the given path is dropped, and
    // what remains is taken as the database directory for the ownership check and the mode file.
    Session& s = S();
    const char* parent = Path_RemoveNameLast(dir ? dir : "");
    const std::string dbdir = parent ? parent : "";
    if (!dbfperm_check_owner(dbdir.c_str())) {
        dbhook_call("engine_startup", "Eng_init_process_update",
                    {dbhook_arg::string("Fixing database file permissions ..."), dbhook_arg::integer(37)});
        // Ownership that cannot be corrected ends the process here, so the caller gets no failure
        // result to handle.
        if (!dbfperm_set_vrk_owner(dbdir.c_str())) {
            std::printf("Cannot fix database file permissions.\n");
            std::fflush(stdout);
            std::exit(-1);
        }
        dbhook_call("engine_startup", "Eng_init_process_update",
                    {dbhook_arg::string("Initializing database..."), dbhook_arg::integer(40)});
    }
    // Seeding from the process id gives engines with different ids different random sequences.
    dbs_seed_random(static_cast<unsigned>(std::abs(static_cast<int>(getpid()))));
    // Must come before the mode file is read, since that step consults the flag to decide whether
    // to print.
    if (env_set("VRKDB_VERBOSE")) s.verbose = 1;
    read_mode_file(dbdir);
    return 1;
}

// Answers 1 once the session is usable, else 0 with the session still marked closed. The previous
// database must have been closed first.
int dbs_open(const char* path) {
    Session& s = S();
    VRK_ASSERT_TEXT_AT(kSource, !s.db_is_open, "!db_is_open");
    // A database opened before leaves nothing findable behind: every cache starts empty.
    for (const dbs_cache_ops& c : caches()) {
        // Old entries are dropped before init sets the cache up again. An init that answers 0
        // stops the open before any connection is attempted.
        if (c.flush) c.flush();
        if (c.init && !c.init()) return 0;
    }
    std::string p = path ? path : "";
    // The suffix is cut in place, so the work is done on a writable, null-terminated copy instead
    // of the caller's string.
    std::vector<char> buf(p.begin(), p.end());
    buf.push_back('\0');
    dbs_strip_db_suffix(buf.data());
    s.path = buf.data();
    const char* name = dbs_read_dbname(s.path.c_str());
    if (!name) return 0;
    // Copied because the returned pointer refers to a static buffer that the next dbs_read_dbname
    // overwrites.
    s.name = name;
    sqlc::register_service(0, nullptr, 1);
    if (!orvdbut_init_database(s.path.c_str())) {
        push(2, 14521);
        return 0;
    }
    dbs_watch_changes();
    // The client's notices (lock waits) go to the engine's log.
    sqlc::set_notice([](const std::string& text) { dbhook_log(2, (text + "\n").c_str()); });
    if (sqlc::open_database(s.name, false) < 0) {
        dbad_sqlerr("dbs_open");
        return open_failed();
    }
    dbs_invalidate_caches();
    // Makes a statement that meets a locked row wait for the lock instead of failing at once.
    if (sqlc::exec_static("set lock mode to wait", nullptr) < 0) {
        dbad_sqlerr("dbs_open");
        return open_failed();
    }
    if (!dbs_set_iso_level(1)) return open_failed();
    const char* version = dbu_reread_version();
    // A database that yields no version text is refused, and the connection just made is closed
    // again.
    if (!version || !*version) return open_failed();
    // A repository made before the schema's later indexes gets them now, once.
    dbidx_create_added();
    std::string line = std::string("Opened ") + kProduct + " Release " + version + " db " + s.path + " dbname " +
                       s.name + ".\n";
    dbhook_log(1, line.c_str());
    if (env_set("VRKDB_EXPLAIN")) {
        std::printf("SET EXPLAIN ON\n");
        std::fflush(stdout);
        if (sqlc::exec_static("set explain on", nullptr) < 0) {
            dbad_sqlerr("dbs_open");
            return open_failed();
        }
    }
    if (env_set("VRK_ENG_DEBUG")) dbad_set_trace(1);
    // Set last, so dbs_is_open answers 0 during all the steps above and after any of them fails.
    s.db_is_open = 1;
    return 1;
}

// Closing a closed session succeeds. Work still open is rolled back, not committed, and reported
// with a message that tells an interrupted commit from an open level.
int dbs_close() {
    Session& s = S();
    if (!s.db_is_open) return 1;
    if (s.committing) {
        push(2, 14508);
        sqlc::rollback_work();
    } else if (s.tx_level > 0) {
        push(2, 14509);
        sqlc::rollback_work();
    }
    // Done before disconnecting, so the session counts as closed even if that fails; a second
    // dbs_close then answers 1 at once.
    forget_session();
    if (sqlc::close_database() < 0) {
        dbad_sqlerr("dbs_close");
        return 0;
    }
    std::printf("Closed db %s.\n", s.path.c_str());
    std::fflush(stdout);
    return 1;
}

int dbs_is_open() { return S().db_is_open; }

// Returns the first line of the name file without trailing white space, in a static buffer. A
// missing, empty or blank file gives null, each with its own message.
const char* dbs_read_dbname(const char* path) {
    const char* joined = Path_AddName(Path_AddName(path ? path : "", "db"), "orvandeldb");
    const std::string file = joined ? joined : std::string(path ? path : "") + "\\db\\orvandeldb";
    FILE* f = FileSys_fopen(file.c_str(), "r");
    if (!f) {
        push(2, 14503, file.c_str());
        return nullptr;
    }
    char line[kNameMax + 2];
    // Reads at most 79 characters, line feed included, so a longer first line is cut there.
    if (!std::fgets(line, static_cast<int>(kNameMax + 1), f)) {
        std::fclose(f);
        push(2, 14504, file.c_str());
        return nullptr;
    }
    std::fclose(f);
    size_t n = std::strlen(line);
    // Carriage returns are trimmed too, so a file with Windows line ends gives the same name.
    // Leading blanks stay.
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\n' || line[n - 1] == '\r' ||
                     line[n - 1] == '\f' || line[n - 1] == '\v'))
        --n;
    line[n] = '\0';
    if (n == 0) {
        push(2, 14502, file.c_str());
        return nullptr;
    }
    // At most 79 characters and the terminator are copied, which exactly fits the 80 bytes of the
    // buffer.
    std::memcpy(g_dbname, line, n + 1);
    return g_dbname;
}

int dbs_strip_db_suffix(char* path) {
    if (!path) return 1;
    size_t n = std::strlen(path);
    // A bare "/db" is left alone, since cutting it would leave an empty path.
    if (n < 4) return 1;
    // Points at the separator of a final "/db". For "/repo/db" the length is 8, the tail starts at
    // index 5, and the result is "/repo".
    char* tail = path + n - 3;
    if ((tail[0] == '/' || tail[0] == '\\') && tail[1] == 'd' && tail[2] == 'b') tail[0] = '\0';
    return 1;
}

const char* dbs_db_path() { return S().path.c_str(); }
const char* dbs_db_name() { return S().name.c_str(); }

// ---------------------------------------------------------------------------------------------
// Transactions

int dbt_start() {
    // Opens one more level and returns its number, or 0 when the transaction is cancelled or
    // cannot begin. Only the step from 0 to 1 reaches the database.
    Session& s = S();
    if (s.cancelled) return 0;
    if (s.tx_level == 0) {
        dbad_trace("dbt_start", "\n\n\nBEGIN WORK");
        if (s.long_tx > 0) {
            s.tx_start = sqlc::now();
        } else if (s.long_tx < 0) {
            // The warning limit is read when the first outermost transaction starts and then kept.
            // Without the variable it becomes 0, which turns the timing off; text that atoi cannot
            // read gives 0 as well.
            const char* v = Env_Get("VRK_LONG_TRANSACTION_WARNING");
            if (v) {
                s.long_tx = std::atoi(v);
                std::fprintf(stderr, "Long transaction warning is set to %d seconds\n", s.long_tx);
                std::fflush(stderr);
                s.tx_start = sqlc::now();
            } else {
                s.long_tx = 0;
            }
        }
        // A failure returns before the level is raised, so the caller has nothing to cancel.
        if (sqlc::begin_work() < 0) {
            dbad_sqlerr("dbt_start");
            return 0;
        }
        // What another engine has committed since this one last looked is not in any cache.
        if (sqlc::changed_elsewhere()) dbs_invalidate_caches();
        ++s.outermost;
    }
    return ++s.tx_level;
}

// Levels must be committed innermost first. With levels 1 and 2 open, committing 2 only lowers the
// counter, and committing 1 sends COMMIT WORK. A cancelled transaction answers 0 and keeps its
// level, so the caller still has to cancel it.
int dbt_commit(int level) {
    Session& s = S();
    VRK_ASSERT_TEXT_AT(kSource, level >= 0 && level == s.tx_level, "txlevel >= 0 && txlevel == dbad_tx_level");
    if (s.cancelled || level == 0) return 0;
    if (--s.tx_level > 0) {
        // A marked inner level's work joins the level around it.
        if (!s.marks.empty() && s.marks.back() == level) {
            s.marks.pop_back();
            if (sqlc::release_savepoint(mark_name(level)) < 0) {
                dbad_sqlerr("dbt_commit");
                return 0;
            }
        }
        return 1;
    }
    s.marks.clear();
    s.committing = 1;
    dbad_trace("dbt_commit", "COMMIT WORK\n\n\n");
    // The result is judged after the timing check, so a refused commit that ran too long is warned
    // about as well.
    const int rc = sqlc::commit_work();
    if (s.long_tx > 0) {
        const int64_t elapsed = sqlc::now() - s.tx_start;
        // The limit itself is still allowed: with 30 seconds, 30 passes quietly and 31 warns.
        if (elapsed > s.long_tx) {
            const std::string secs = std::to_string(elapsed);
            push(2, 14525, secs.c_str());
            std::fprintf(stderr,
                         " ==> You have ran a long transaction (%d sec). Please submit a CR for this instance and the "
                         "operation you just did\n",
                         static_cast<int>(elapsed));
            std::fflush(stderr);
        }
    }
    if (rc < 0) {
        // The server has dropped the transaction: make sure nothing of it stays open, so the
        // caller's cancel and the next transaction find a clean connection. The refusal and its
        // cause reach the engine's log here, once.
        const sqlc::StatusArea st = sqlc::status();
        dbad_sqlerr("dbt_commit");
        const std::string line = "The database refused to commit the transaction (" + std::to_string(st.sqlcode) +
                                 ", ISAM " + std::to_string(st.isam) + "): " +
                                 (st.message.empty() ? std::string("no reason given") : st.message) + "\n";
        dbhook_log(2, line.c_str());
        if (sqlc::in_transaction()) sqlc::rollback_work();
        s.committing = 0;
        return 0;
    }
    s.committing = 0;
    return 1;
}

// Cancels the given level and everything inside it. At level 3, cancelling 2 leaves level 1 open
// but blocked, and its SQL work stays pending until level 1 is cancelled and rolled back.
int dbt_cancel(int level) {
    Session& s = S();
    VRK_ASSERT_TEXT_AT(kSource, level >= 0 && level <= s.tx_level, "txlevel >= 0 && txlevel <= dbad_tx_level");
    // Level 0 is what a failed dbt_start returns, so a caller may pass it on without checking.
    if (level == 0) return 1;
    s.cancelled = 1;
    s.tx_level = level - 1;
    drop_marks_above(level - 1);
    if (level > 1) return 1;
    // Cleared before the rollback is tried, so a failing rollback does not block the next
    // dbt_start.
    s.cancelled = 0;
    const int rc = sqlc::rollback_work();
    if (rc < 0) {
        dbad_sqlerr("dbt_cancel");
        return 0;
    }
    return 1;
}

// Opens a level whose work dbt_undo can take back without losing the levels around it. It must be
// ended by commit or cancel like any other level.
int dbt_mark() {
    Session& s = S();
    const int level = dbt_start();
    if (level == 0) return 0;
    if (sqlc::savepoint(mark_name(level)) < 0) {
        dbad_sqlerr("dbt_mark");
        // Without its savepoint the level is useless, so it is cancelled. If it was nested, this
        // blocks the surrounding transaction as any inner cancel does.
        dbt_cancel(level);
        return 0;
    }
    s.marks.push_back(level);
    return level;
}

// Takes back the work done since dbt_mark but keeps the level and its mark, so the caller can try
// again and undo again. If level 3 was cancelled inside a mark at 2, undoing 2 lifts the block
// while the work of level 1 stays.
int dbt_undo(int level) {
    Session& s = S();
    VRK_ASSERT_TEXT_AT(kSource, level > 0 && level == s.tx_level && !s.marks.empty() && s.marks.back() == level,
                       "txlevel > 0 && txlevel == dbad_tx_level && marked");
    if (sqlc::rollback_to_savepoint(mark_name(level)) < 0) {
        dbad_sqlerr("dbt_undo");
        return 0;
    }
    // Whatever was cancelled inside the level is undone with the rest: nothing is left to poison.
    // (The SQL layer has told of the work undone: the caches are invalidated.)
    s.cancelled = 0;
    return 1;
}

int dbt_intransac() { return S().tx_level > 0 ? 1 : 0; }

int dbt_tx_level() { return S().tx_level; }

// Gives the SQL layer's reason for losing the transaction while levels are still counted here,
// else null.
const char* dbt_gone_reason() {
    const std::string& reason = sqlc::tx_gone_reason();
    return S().tx_level > 0 && !reason.empty() ? reason.c_str() : nullptr;
}

int dbs_set_iso_level(int level) {
    // Indexed by level, so the order matters: 0 is dirty read and 3 repeatable read.
    static const char* const texts[] = {"set isolation to dirty read", "set isolation to committed read",
                                        "set isolation to cursor stability", "set isolation to repeatable read"};
    VRK_ASSERT_TEXT_AT(kSource, level >= 0 && level <= 3, "FALSE");
    if (sqlc::exec_static(texts[level], nullptr) < 0) {
        dbad_sqlerr("dbs_set_iso_level");
        return 0;
    }
    // Recorded after the statement succeeds, so a failure leaves the old level on record.
    S().iso_level = level;
    return 1;
}

int dbs_iso_level() { return S().iso_level; }

// ---------------------------------------------------------------------------------------------
// Caches

void dbs_register_cache(const dbs_cache_ops& ops) {
    // A cache registering again under the same name replaces its earlier entry in place, so its
    // callbacks do not run twice.
    for (dbs_cache_ops& c : caches()) {
        if (std::strcmp(c.name, ops.name) == 0) {
            c = ops;
            return;
        }
    }
    caches().push_back(ops);
}

void dbs_flush_caches() {
    for (const dbs_cache_ops& c : caches())
        if (c.flush) c.flush();
}

// Goes further than a flush: the generation and the structure epoch also move on, so holders that
// compare those numbers notice the change without being registered.
void dbs_invalidate_caches() {
    dbcache_new_generation();
    ++g_structure_epoch;
    for (const dbs_cache_ops& c : caches())
        if (c.invalidate) c.invalidate();
}

void dbs_check_changes() {
    if (!sqlc::database_is_open()) return;
    if (!sqlc::has_change_channel()) dbs_watch_changes();
    g_dbs_request_unasked = false;  // the request's question is answered with it
    if (sqlc::changed_elsewhere(true)) dbs_invalidate_caches();
}

// Set when a request begins and cleared by whichever function first asks about other engines'
// changes, so the question need not be asked twice for one request.
bool g_dbs_request_unasked = false;

uint64_t dbs_request_begins() {
    g_dbs_request_unasked = true;
    const Session& s = S();
    // Packs the transaction's number into the high half and its level into the low half:
    // transaction 5 at level 2 gives 0x0000000500000002.
    return static_cast<uint64_t>(s.outermost) << 32 | static_cast<uint32_t>(s.tx_level);
}

int dbs_request_kept_level(uint64_t mark) {
    const Session& s = S();
    // The recorded level counts only if no further outermost transaction has begun since. A mark
    // from transaction 5 gives 0 once transaction 6 has started.
    return static_cast<uint32_t>(mark >> 32) == s.outermost ? static_cast<int>(mark & 0xFFFFFFFFu) : 0;
}

void dbs_request_question() {
    g_dbs_request_unasked = false;
    if (!sqlc::database_is_open()) return;
    if (sqlc::changed_elsewhere(false)) dbs_invalidate_caches();
}

void dbs_watch_changes() {
    // The server backend's notices of committed changes, on one channel for every engine.
    if (!sqlc::has_change_channel()) sqlc::set_change_channel("repository_changes");
    // Work undone, by a cancel or by the database, leaves nothing of itself in a cache: the SQL
    // layer tells of every end of a transaction that changed rows without a commit.
    sqlc::set_undone_handler(dbs_invalidate_caches);
}

uint32_t dbs_structure_epoch_now() { return g_structure_epoch; }

// Moves the epoch alone; the registered caches keep their entries.
void dbs_note_structure_change() { ++g_structure_epoch; }

// A nonzero mode empties the caches. Mode 0 calls the resize callback of those that have one and
// passes over the rest.
void dbs_set_perm_cache_mode(int mode) {
    if (mode != 0) {
        dbs_flush_caches();
    } else {
        for (const dbs_cache_ops& c : caches()) {
            if (!c.resize) continue;
            const std::string text = std::string(c.name) + "_cache_resize()";
            VRK_ASSERT_TEXT_AT(kSource, c.resize(), text.c_str());
        }
    }
    // Stored last, so a callback that asks for the mode during the switch still sees the old one.
    S().perm_mode = mode;
}

int dbs_perm_cache_mode() { return S().perm_mode; }

// Reads the state from row 5 of the control table. A failed query, a null or any text not starting
// with 1 or 3 counts as 2.
int dbs_perm_cache_state() {
    char info[256];
    int16_t ind = 0;
    sqlc::Desc in, out;
    in.in_long(5);
    out.varchar(info, sizeof info, &ind);
    const int rc = sqlc::select_static("select info from control where id = ?", &in, out);
    if (rc < 0) {
        dbad_sqlerr("dbs_perm_cache_state");
        return 2;
    }
    if (rc != sqlc::SQL_NOTFOUND && ind >= 0) return info[0] == '1' ? 1 : info[0] == '3' ? 3 : 2;
    // A missing row is created with state 2. If that insert fails it is reported, but the answer
    // is still 2.
    if (rc == sqlc::SQL_NOTFOUND) {
        sqlc::Desc ins;
        ins.in_long(5).in_str("2");
        if (sqlc::exec_static("insert into control ( id , info ) values ( ? , ? )", &ins) < 0)
            dbad_sqlerr("dbs_perm_cache_state");
    }
    return 2;
}

int dbs_set_perm_cache_state(int state) {
    VRK_ASSERT_TEXT_AT(kSource, dbt_intransac(), "dbt_intransac()");
    // Any state other than 1 and 3 is stored as "2", matching how dbs_perm_cache_state reads it
    // back.
    const char* text = state == 1 ? "1" : state == 3 ? "3" : "2";
    sqlc::Desc in;
    in.in_str(text).in_long(5);
    if (sqlc::exec_static("update control set info = ? where id = ?", &in) < 0) {
        dbad_sqlerr("dbs_set_perm_cache_state");
        return 0;
    }
    // An update that matches no row is not an SQL error, so the row count decides whether an
    // insert is needed.
    if (sqlc::status().rows > 0) return 1;
    // No row yet: the state is stored all the same.
    sqlc::Desc ins;
    ins.in_long(5).in_str(text);
    if (sqlc::exec_static("insert into control ( id , info ) values ( ? , ? )", &ins) < 0) {
        dbad_sqlerr("dbs_set_perm_cache_state");
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Names, files and flags

int dbs_valid_name(const char* name, const char* allowed, int max, int quiet) {
    const char* n = name ? name : "";
    if (*n == '\0') {
        if (!quiet) push(2, 14512, n);
        return 0;
    }
    // The length is counted in bytes and may equal the maximum. A negative maximum acts as 0 and
    // refuses every non-empty name.
    if (std::strlen(n) > static_cast<size_t>(max < 0 ? 0 : max)) {
        if (!quiet) {
            const std::string m = std::to_string(max);
            push(2, 14511, n, m.c_str());
        }
        return 0;
    }
    for (const char* p = n; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Explicit ASCII ranges keep the result independent of the locale. Bytes above 127 pass
        // only if the allowed list contains them.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        (allowed && std::strchr(allowed, c) != nullptr);
        if (!ok) {
            if (!quiet) {
                // The message gets the offending character as a string of its own; checking stops
                // at the first one.
                const char bad[2] = {static_cast<char>(c), '\0'};
                push(2, 14507, bad);
            }
            return 0;
        }
    }
    return 1;
}

int dbs_valid_name_loud(const char* name, const char* allowed, int max) { return dbs_valid_name(name, allowed, max, 0); }
int dbs_valid_name_quiet(const char* name, const char* allowed, int max) { return dbs_valid_name(name, allowed, max, 1); }

const char* dbs_file_value(FILE* file, const char* key) {
    if (file == nullptr || key == nullptr) return nullptr;
    // Each lookup starts from the top, so keys can be asked for in any order on one open file.
    std::rewind(file);
    const size_t keylen = std::strlen(key);
    std::string line;
    while (read_line(file, &line)) {
        String_Trim(line.data());
        // Trimming shortens the text inside the buffer without the string knowing, so its length
        // is set again from the terminator.
        line.resize(std::char_traits<char>::length(line.c_str()));
        if (line.compare(0, keylen, key) != 0) continue;
        const size_t eq = line.find('=');
        // The first line that starts with the key settles the search, even when it has no equals
        // sign.
        if (eq == std::string::npos) return nullptr;
        g_value = line.substr(eq + 1);
        return g_value.c_str();
    }
    return nullptr;
}

void dbs_seed_random(unsigned seed) { g_random = seed; }

// The runtime library's classic generator: the same range on every platform.
int dbs_random() {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. Results run from 0 to
    // 32767; seed 1 gives 16838 first.
    g_random = g_random * 1103515245u + 12345u;
    return static_cast<int>((g_random / 65536u) % 32768u);
}

const char* dbs_platform() { return "orvandel"; }

int dbs_verbose() { return S().verbose; }

void dbad_call_fatal_handler() { dbhook_call("eiserr", "Eiserr_handler_fatal"); }

namespace testhooks {
void dbs_reset() {
    // Also returns the long-transaction limit to unread, so the next outermost start reads the
    // environment again. Registered caches and any live connection are left as they are.
    S() = Session{};
    g_value.clear();
    g_dbname[0] = '\0';
}
// Changes the flag alone; nothing is connected or disconnected.
void dbs_set_open(int open) { S().db_is_open = open ? 1 : 0; }
void dbs_set_verbose(int verbose) { S().verbose = verbose ? 1 : 0; }
int dbt_level() { return S().tx_level; }
int dbt_cancelled() { return S().cancelled; }
}  // namespace testhooks
