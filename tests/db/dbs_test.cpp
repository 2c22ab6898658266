// The database session: preparing the process (ownership, dbmode.inf), opening and closing,
// nested transactions and the long-transaction warning, the permanent-cache state, names and the
// key=value files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/dbad.h"
#include "db/dbcv.h"
#include "db/dbhooks.h"
#include "db/dbidx.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"
#include "db/sql/sqlc_backend.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/strtok.h"
#include "runtime/estack.h"
#include "support/db_fixture.h"
#include "support/estack_drain.h"
#include "support/test_files.h"
#include "support/time_bound.h"

namespace dbs_test {

using testhooks::SqlcOp;

using testsupport::drain;
using testsupport::Pushed;

// Compares whole log entries, so callers must spell them exactly, with the trailing blank in
// "begin ", "commit " and "rollback ".
int count_of(const std::vector<std::string>& log, const std::string& entry) {
    int n = 0;
    for (const std::string& e : log) n += e == entry;
    return n;
}

// The name of the effective user, or "root" when the password database has no entry for it.
std::string me() {
    const struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

// Answers the administrator hook with the current user, so the test's own directories already have
// the right owner. The record is a NUL, the name, a NUL, "pw" and a NUL; for a three-letter name
// that is 1 + 3 + 4 = 8 bytes. A buffer that is too small is left untouched and the needed size
// returned; 0 means it was filled.
int admin(char* buffer, int size) {
    // The lengths are passed explicitly because a string built from a plain literal would stop at
    // the first NUL.
    const std::string r = std::string("\0", 1) + me() + std::string("\0pw\0", 4);
    if (static_cast<int>(r.size()) > size) return static_cast<int>(r.size());
    std::memcpy(buffer, r.data(), r.size());
    return 0;
}

std::vector<std::string> g_calls;
// Flattens a hook call into one comparable line: module, colon, function, then the arguments, with
// text in quotes and numbers bare, as in "engine_startup:Eng_init_process_update 'Initializing
// database...' 40".
int record_call(const char* module, const char* function, const dbhook_arg* args, int nargs) {
    std::string line = std::string(module) + ":" + function;
    for (int i = 0; i < nargs; ++i) line += args[i].is_text ? std::string(" '") + args[i].text + "'" : " " + std::to_string(args[i].ival);
    g_calls.push_back(line);
    return 1;
}

std::vector<std::string> g_logged;
// Keeps the stream number in front of the text, so a test checks both at once: "2:Waited " is a
// message on stream 2.
void record_log(int stream, const char* text) { g_logged.push_back(std::to_string(stream) + ":" + text); }

// Returns a temporary file positioned at its start. The caller closes it, and closing also deletes
// it.
FILE* file_with(const std::string& text) {
    FILE* f = std::tmpfile();
    std::fputs(text.c_str(), f);
    std::rewind(f);
    return f;
}

TEST(Dbs, FileValueTable) {
    // Long enough that a reader with a small fixed line buffer would cut it, which the last but
    // one case would show.
    const std::string long_value(700, 'x');
    struct Case {
        std::string text;
        const char* key;
        const char* value;  // null: none
    };
    const Case cases[] = {
        {"DBPATH=/data/db2\n", "DBPATH", "/data/db2"},
        {"  DBPATH=/data/db2  \r\n", "DBPATH", "/data/db2"},            // trimmed at both ends
        {"ORACLE_SID=x\nDBPATH=/a\nDBPATH=/b\n", "DBPATH", "/a"},       // the first line counts
        {"DBPATHX=/c\n", "DBPATH", "/c"},                               // compared over the key's length
        {"DBPATH /d\n", "DBPATH", nullptr},                             // no "=" gives no value
        {"OTHER=1\n", "DBPATH", nullptr},
        {"", "DBPATH", nullptr},
        {"DBPATH=" + long_value, "DBPATH", long_value.c_str()},         // a long line is not cut
        {"DBPATH=a=b\n", "DBPATH", "a=b"},
    };
    for (const Case& c : cases) {
        FILE* f = file_with(c.text);
        // Moves the position off the start, so a reader that did not rewind would miss the first
        // character of the key. On the empty file this just hits the end.
        std::fgetc(f);  // the reader rewinds first
        const char* v = dbs_file_value(f, c.key);
        if (c.value == nullptr) {
            EXPECT_EQ(nullptr, v) << c.text;
        } else {
            ASSERT_NE(nullptr, v) << c.text;
            EXPECT_STREQ(c.value, v) << c.text;
        }
        std::fclose(f);
    }
}

TEST(Dbs, CloseWithoutSessionClosesNothing) {
    EXPECT_EQ(0, dbs_is_open());
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, dbs_close());
    EXPECT_EQ(1, dbs_close());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// ---------------------------------------------------------------------------------------------
// Preparing the process

class DbsInit : public ::testing::Test {
protected:
    // Builds a directory with a db folder below it. Mode 0755 keeps group and others from writing,
    // so preparing the process finds nothing to correct unless a test loosens it.
    void SetUp() override {
        root_ = make_temp_dir("vrkdbs");
        std::filesystem::create_directories(root_ + "/db");
        chmod(root_.c_str(), 0755);
        reset();
    }
    void TearDown() override {
        // FILELIMIT is in the list because dbs_init itself puts it into the environment.
        for (const char* v : {"VRKDB_VERBOSE", "VRKDB_NO_CASEMODE", "FILELIMIT"}) Env_Unset(v);
        reset();
        // With an error code the removal does not throw, so a failed cleanup cannot abort the test
        // program.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Puts the process back to its state before dbs_init, so that a test can prepare it again for
    // each table row. The two hooks have to be installed after dbhooks_reset, which would
    // otherwise drop them.
    void reset() {
        testhooks::dbs_reset();
        testhooks::dbhooks_reset();
        testhooks::estack_reset();
        testhooks::env_reset();
        testhooks::strtok_reset();
        testhooks::path_reset();
        dbhook_set_admin(admin);
        dbhook_set_call(record_call);
        g_calls.clear();
    }
    std::string root_;
};

TEST_F(DbsInit, ModeFileTable) {
    struct Case {
        const char* file;  // null: no dbmode.inf
        bool verbose, no_case;
        // 2 when the file asks for lower case, whatever the case of the word itself; 1 for a
        // missing file, another value, or when VRKDB_NO_CASEMODE is set.
        int mode;
        // The limit is kept to eight characters, so 123456789012 becomes 12345678. Without a
        // FILELIMIT line the variable is still set, to an empty string.
        const char* limit;
        std::string out;
        // A missing mode file is reported only in verbose mode; the second case has no file either
        // and must stay silent.
        bool pushed;  // 14520
    };
    const Case cases[] = {
        {nullptr, true, false, 1, "", "Case mode is PRESERVED, and File limit is No Limit.\n", true},
        {nullptr, false, false, 1, "", "", false},
        {"CASE=lower\n", false, false, 2, "", "", false},
        {"  CASE=Lower  \nFILELIMIT=123456789012\n", true, false, 2, "12345678",
         "Case mode is 'LOWER', and File limit is '12345678'\n", false},
        {"CASE=LOWER\n", false, true, 1, "", "", false},
        {"CASE=UPPER\nFILELIMIT=8.3\n", true, false, 1, "8.3", "Case mode is 'OTHER', and File limit is '8.3'\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(none)");
        reset();
        // The file of the case before would otherwise still be there for a case that wants none.
        std::filesystem::remove(root_ + "/db/dbmode.inf");
        if (c.file) std::ofstream(root_ + "/db/dbmode.inf") << c.file;
        if (c.verbose) Env_Set("VRKDB_VERBOSE", "1");
        else Env_Unset("VRKDB_VERBOSE");
        if (c.no_case) Env_Set("VRKDB_NO_CASEMODE", "1");
        else Env_Unset("VRKDB_NO_CASEMODE");
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, dbs_init((root_ + "/db").c_str()));
        EXPECT_EQ(c.out, testing::internal::GetCapturedStdout());
        // The string and the path code keep their own case mode, and dbs_init has to set both
        // alike.
        EXPECT_EQ(c.mode, String_GetCaseConvertMode());
        EXPECT_EQ(c.mode, Path_GetCaseMode());
        EXPECT_STREQ(c.limit, getenv("FILELIMIT"));
        EXPECT_EQ(c.verbose ? 1 : 0, dbs_verbose());
        const std::vector<Pushed> pushed = drain();
        if (c.pushed) {
            ASSERT_EQ(1u, pushed.size());
            EXPECT_EQ(14520, pushed[0].msg);
            EXPECT_NE(std::string::npos, pushed[0].args[0].find("dbmode.inf"));
        } else {
            EXPECT_TRUE(pushed.empty());
        }
        EXPECT_TRUE(g_calls.empty());  // the directory is the administrator's already
    }
}

TEST_F(DbsInit, OwnershipIsFixedWithProgressReports) {
    // The permissions are loosened on the root, while dbs_init is given the db folder below it:
    // the check covers the parent directory too.
    chmod(root_.c_str(), 0777);  // writable by others: not secure
    EXPECT_EQ(1, dbs_init((root_ + "/db").c_str()));
    const std::vector<std::string> want = {
        "engine_startup:Eng_init_process_update 'Fixing database file permissions ...' 37",
        "engine_startup:Eng_init_process_update 'Initializing database...' 40"};
    EXPECT_EQ(want, g_calls);
    struct stat st;
    ASSERT_EQ(0, stat(root_.c_str(), &st));
    // The write bits of group and others are gone after the call, which shows that the first
    // progress message was followed by a real change.
    EXPECT_EQ(0u, st.st_mode & (S_IWGRP | S_IWOTH));
}

TEST(DbsNames, ValidNameTable) {
    struct Case {
        const char* name;
        const char* allowed;
        int max;
        int ok;
        std::vector<Pushed> pushed;
    };
    // An empty name gives 14512, one over the maximum 14511 with the name and the limit, a bad
    // character 14507 with that character. The limit is inclusive: ten letters pass at 10, eleven
    // do not. In "a.b c" both the dot and the blank are wrong, and just the first is reported.
    const Case cases[] = {
        {"", "-_", 10, 0, {{14512, {""}}}},
        {"abcdefghijk", "", 10, 0, {{14511, {"abcdefghijk", "10"}}}},
        {"abcdefghij", "", 10, 1, {}},
        {"my name", "-_", 32, 0, {{14507, {" "}}}},
        {"a-b_c9Z", "-_", 32, 1, {}},
        {"a.b c", "-_", 32, 0, {{14507, {"."}}}},
    };
    testhooks::estack_reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, dbs_valid_name_loud(c.name, c.allowed, c.max));
        EXPECT_EQ(c.pushed, drain());
        // The quiet form must reach the same verdict and leave the error stack empty.
        EXPECT_EQ(c.ok, dbs_valid_name_quiet(c.name, c.allowed, c.max));
        EXPECT_TRUE(drain().empty());
    }
    EXPECT_STREQ("orvandel", dbs_platform());
}

TEST(DbsNames, StripDbSuffixTable) {
    // The suffix goes with either kind of separator, but only as a whole last component, so
    // "/repo/xdb" stays. "/db" stays too, since nothing would be left of it.
    const std::pair<std::string, std::string> cases[] = {
        {"/repo/db", "/repo"},   {"/repo", "/repo"},   {"/db", "/db"},        {"x/db", "x"},
        {"C:\\r\\db", "C:\\r"}, {"/repo/dbx", "/repo/dbx"}, {"/repo/xdb", "/repo/xdb"},
    };
    for (const auto& [in, out] : cases) {
        std::string p = in;
        EXPECT_EQ(1, dbs_strip_db_suffix(p.data()));
        // The path is shortened in place by an earlier terminator while the string object keeps
        // its old length, so the comparison has to go through c_str().
        EXPECT_EQ(out, p.c_str()) << in;
    }
}

// ---------------------------------------------------------------------------------------------
// Sessions on a database

int g_inits = 0, g_flushes = 0, g_resizes = 0;
int fake_init() { return ++g_inits, 1; }
void fake_flush() { ++g_flushes; }
int fake_resize() { return ++g_resizes, 1; }

class DbsSession : public DbTest {
protected:
    // The log hook goes in after the base fixture is up, and the list is emptied so that lines
    // from an earlier test are not counted.
    void SetUp() override {
        DbTest::SetUp();
        testhooks::estack_reset();
        dbhook_set_log(record_log);
        g_logged.clear();
    }
    void TearDown() override {
        // Both variables steer later sessions, so they are removed before the base fixture closes
        // down.
        Env_Unset("VRK_LONG_TRANSACTION_WARNING");
        Env_Unset("VRKDB_LOCK_WAIT");
        testhooks::env_reset();
        DbTest::TearDown();
        testhooks::estack_reset();
    }
    // The suite's database as a database directory; its path.
    std::string repo(const std::string& content = "") {
        // Writes the small tree dbs_open expects: a db folder with an orvandeldb file that names
        // the suite's database. Calling it again rewrites that file, which restores it after a
        // test has damaged or removed it.
        const std::string d = dir() + "/repo";
        std::filesystem::create_directories(d + "/db");
        std::ofstream(d + "/db/orvandeldb") << (content.empty() ? dbname() + "\n" : content);
        return d;
    }
    void open() {
        // The base fixture may have the database open already; it is closed first so that the
        // session is opened by dbs_open itself. The log is emptied afterwards, so tests see just
        // what follows the opening message.
        if (dbu_is_open()) dbu_close();
        ASSERT_EQ(1, dbs_open(repo().c_str())) << sqlc::status().message;
        g_logged.clear();
    }
    // Adds a row to the control table inside whatever transaction is current. The tests use ids
    // from 101 up, clear of the rows 1 and 5 that the session code reads.
    void insert(int id) {
        sqlc::Desc in;
        in.in_long(id).in_str("x");
        EXPECT_EQ(0, sqlc::exec_static("insert into control ( id , info ) values ( ? , ? )", &in));
    }
    int rows(int id) { return value("select count(*) from control where id = " + std::to_string(id)); }
};

// Another engine holds a write: "lock mode wait" waits at most VRKDB_LOCK_WAIT seconds, then the
// statement fails with the lock error (14515), and the wait is logged with the time waited. A
// watchdog ends the other transaction a second after the bound, so that a wait without end fails
// here.
TEST_P(DbsSession, LockWaitsAreBoundedAndLogged) {
    // Has to be set before open(), which runs "set lock mode to wait". Further down the bound is
    // changed in a running session, and there the test issues that statement itself.
    Env_Set("VRKDB_LOCK_WAIT", "1");
    open();
    // A second connection of the same kind to the same database plays the other engine. Its errors
    // go to a status area of its own and do not mix with the session's.
    auto other = sqlc::make_backend(GetParam());
    sqlc::StatusArea ost;
    ASSERT_EQ(0, other->open(dbname(), false, client_env(), ost)) << ost.message;
    // Leaves the lock in place on return; it lasts until someone rolls the other connection back.
    auto hold = [&] {
        ASSERT_EQ(0, other->begin(ost)) << ost.message;
        ASSERT_EQ(0, other->lock_table("control", true, ost)) << ost.message;
    };
    // The first failure of a write in a transaction of ours (begin, then an insert).
    auto write = [] {
        // The wait may strike here or at the insert, depending on the backend, so a start that
        // fails counts as a failed write just as a failed insert does.
        const int level = dbt_start();
        if (level == 0) return false;
        sqlc::Desc in;
        in.in_long(300).in_str("x");
        bool ok = sqlc::exec_static("insert into control ( id , info ) values ( ? , ? )", &in) == 0;
        // Turns the SQL status into an entry on the error stack, where the test later looks for
        // 14515. It must come before the cancel, which talks to the database again.
        if (!ok) dbad_sqlerr("insert");
        ok = ok && dbt_commit(level);
        // A failed outermost commit has already ended the transaction, so the cancel is made only
        // when one is still open.
        if (!ok && dbt_intransac()) dbt_cancel(level);
        return ok;
    };
    auto seconds_since = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    hold();
    const timebound::Bound late = timebound::probe(4000);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        // One second of lock wait, the tolerated delay and one second more. The predicate ends the
        // wait as soon as the write has returned and also covers spurious wakeups. Either way the
        // rollback follows, so the lock is gone once this thread has ended.
        cv.wait_for(lock, std::chrono::milliseconds(1000 + late.limit_ms + 1000), [&] { return done; });
        sqlc::StatusArea ignore;
        other->rollback(ignore);
    });
    auto t0 = std::chrono::steady_clock::now();
    const bool wrote = write();
    const double waited = seconds_since(t0);
    {
        // done is set under the mutex, so the change cannot fall between the watchdog's test of it
        // and its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    // Joined before the checks: rows(300) needs the other connection's lock released, and the
    // connection is used again below.
    watchdog.join();
    EXPECT_FALSE(wrote);
    // A little under the full second, to leave room for timer granularity.
    EXPECT_GE(waited, 0.9);
    EXPECT_LE(waited * 1000, 1000 + late.limit_ms) << "beyond the lock wait: " << late;
    std::vector<int> ids;
    for (const Pushed& p : drain()) ids.push_back(p.msg);
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 14515));
    ASSERT_EQ(1u, g_logged.size());
    // The text is compared up to "1.", so the fraction of a second may vary.
    EXPECT_EQ(0u, g_logged[0].find("2:Gave up waiting for a database lock after 1.")) << g_logged[0];
    EXPECT_EQ(0, rows(300));
    // A wait that ends within the bound is logged too (on the embedded backend, where the wait is
    // the whole-database write lock at the transaction's start).
    if (GetParam() != "sqlite") return;
    Env_Set("VRKDB_LOCK_WAIT", "10");
    // Makes the new bound of ten seconds take effect in the session that is already open.
    exec("set lock mode to wait");
    g_logged.clear();
    hold();
    std::thread release([&] {
        // Longer than the first bound of one second and well within the new one: the write can
        // succeed only if the change was taken up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sqlc::StatusArea ignore;
        other->rollback(ignore);
    });
    const timebound::Bound prompt = timebound::probe(500);
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(write());
    release.join();
    EXPECT_GE(seconds_since(t0), 1.4);
    ASSERT_EQ(1u, g_logged.size());
    // The time logged is the wait's: from the release's 1.5 seconds to as late as the load allows.
    const std::string said = g_logged[0];
    ASSERT_EQ(0u, said.find("2:Waited ")) << said;
    // "2:Waited " is nine characters long, so the number starts at offset 9; strtod stops at the
    // blank after it.
    const double logged = std::strtod(said.c_str() + 9, nullptr);
    EXPECT_GE(logged, 1.4) << said;
    EXPECT_LE(logged * 1000, 1500 + prompt.limit_ms) << said << "\n" << prompt;
    EXPECT_NE(std::string::npos, said.find(" seconds for a database lock.")) << said;
    // The same id as in the write that gave up. One row shows that the first attempt left nothing
    // and the second stored its row once.
    EXPECT_EQ(1, rows(300));
}

TEST_P(DbsSession, NestedCommitTalksToTheServerOnce) {
    open();
    testhooks::sqlc_record(true);
    // Clears what opening the session logged, so the counts cover the transaction alone.
    testhooks::sqlc_clear_log();
    EXPECT_EQ(1, dbt_start());
    EXPECT_EQ(2, dbt_start());
    insert(101);
    // Committing level 2 just steps back to level 1. The transaction stays open, and the server
    // hears one begin and one commit for the pair.
    EXPECT_EQ(1, dbt_commit(2));
    EXPECT_EQ(1, dbt_intransac());
    EXPECT_EQ(1, dbt_commit(1));
    EXPECT_EQ(0, dbt_intransac());
    EXPECT_EQ(1, count_of(testhooks::sqlc_log(), "begin "));
    EXPECT_EQ(1, count_of(testhooks::sqlc_log(), "commit "));
    EXPECT_EQ(1, rows(101));
}

// A cancelled inner level spoils the work of the levels around it, so a partial result cannot be
// committed. Until the outermost level is cancelled, starting returns 0 and committing is refused
// without changing the level.
TEST_P(DbsSession, InnerCancelPoisonsUntilTheOutermostCancel) {
    open();
    testhooks::sqlc_record(true);
    testhooks::sqlc_clear_log();
    ASSERT_EQ(1, dbt_start());
    ASSERT_EQ(2, dbt_start());
    insert(102);
    EXPECT_EQ(1, dbt_cancel(2));
    EXPECT_EQ(1, testhooks::dbt_level());
    EXPECT_EQ(1, testhooks::dbt_cancelled());
    EXPECT_EQ(0, dbt_start());
    EXPECT_EQ(0, dbt_commit(1));
    EXPECT_EQ(1, testhooks::dbt_level());
    EXPECT_EQ(1, dbt_cancel(1));
    EXPECT_EQ(0, testhooks::dbt_level());
    EXPECT_EQ(0, testhooks::dbt_cancelled());
    EXPECT_EQ(0, count_of(testhooks::sqlc_log(), "commit "));
    // Two cancels, one rollback at the server.
    EXPECT_EQ(1, count_of(testhooks::sqlc_log(), "rollback "));
    EXPECT_EQ(0, rows(102));
    // With the outermost cancel done the flag is gone, and the next start opens a real transaction
    // again.
    testhooks::sqlc_clear_log();
    EXPECT_EQ(1, dbt_start());
    EXPECT_EQ(1, count_of(testhooks::sqlc_log(), "begin "));
    EXPECT_EQ(1, dbt_commit(1));
    EXPECT_EQ(1, dbt_cancel(0));  // level 0: nothing to do
}

TEST_P(DbsSession, FailedOutermostCommitLeavesNoTransaction) {
    open();
    ASSERT_EQ(1, dbt_start());
    insert(103);
    // The fault hits the commit itself, after the insert has succeeded. The row must be gone, and
    // both the SQL layer and the nesting count must say that no transaction is left.
    testhooks::sqlc_inject("*", SqlcOp::Commit, 1, sqlc::SQL_DEADLOCK, sqlc::ISAM_DEADLOCK);
    EXPECT_EQ(0, dbt_commit(1));
    EXPECT_EQ((std::vector<Pushed>{{14505, {"dbt_commit"}}}), drain());
    EXPECT_FALSE(sqlc::in_transaction());
    EXPECT_EQ(0, dbt_intransac());
    EXPECT_EQ(0, rows(103));
    // The session stays usable: the next start, insert and commit work as if nothing had happened.
    ASSERT_EQ(1, dbt_start());
    insert(104);
    EXPECT_EQ(1, dbt_commit(1));
    EXPECT_EQ(1, rows(104));
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, dbs_close());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(drain().empty());  // not "closing while committing"
}

TEST_P(DbsSession, LongTransactionWarningOnTheClock) {
    open();
    int64_t now = 1000;
    // The clock reads the local variable by reference, so adding to it makes a transaction look
    // long without waiting.
    sqlc::set_clock([&now] { return now; });
    Env_Set("VRK_LONG_TRANSACTION_WARNING", "5");
    struct Case {
        int seconds;
        bool warned;
    };
    // The line that states the limit comes once, with the first transaction, so it is expected in
    // the first pass and in none after it.
    bool announced = false;
    // The limit is exclusive: with 5 set, a transaction of 5 seconds passes and one of 6 is
    // reported.
    for (const Case c : {Case{6, true}, Case{5, false}, Case{0, false}, Case{60, true}}) {
        SCOPED_TRACE(c.seconds);
        testing::internal::CaptureStderr();
        now = 1000;
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(2, dbt_start());
        now += c.seconds;
        ASSERT_EQ(1, dbt_commit(2));
        // The time is taken over the outermost transaction: the nested commit before this adds no
        // second warning.
        ASSERT_EQ(1, dbt_commit(1));
        const std::string err = testing::internal::GetCapturedStderr();
        std::string want = announced ? "" : "Long transaction warning is set to 5 seconds\n";
        announced = true;
        if (c.warned)
            want += " ==> You have ran a long transaction (" + std::to_string(c.seconds) +
                    " sec). Please submit a CR for this instance and the operation you just did\n";
        EXPECT_EQ(want, err);
        const std::vector<Pushed> pushed = drain();
        if (c.warned) EXPECT_EQ((std::vector<Pushed>{{14525, {std::to_string(c.seconds)}}}), pushed);
        else EXPECT_TRUE(pushed.empty());
    }
}

TEST_P(DbsSession, WarningOffWhenUnset) {
    open();
    int64_t now = 1000;
    sqlc::set_clock([&now] { return now; });
    testing::internal::CaptureStderr();
    ASSERT_EQ(1, dbt_start());
    // Twenty times the limit of the test before; without the variable it draws neither a message
    // nor an error.
    now += 100;
    ASSERT_EQ(1, dbt_commit(1));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(drain().empty());
}

TEST_P(DbsSession, OpensByTheDirectoryOrItsDbFolder) {
    if (dbu_is_open()) dbu_close();
    const std::string d = repo();
    // Both spellings must lead to the same session: the path kept, the log line and the closing
    // message name the directory without its db folder.
    for (const std::string& p : {d, d + "/db"}) {
        SCOPED_TRACE(p);
        g_logged.clear();
        ASSERT_EQ(1, dbs_open(p.c_str())) << sqlc::status().message;
        EXPECT_EQ(1, dbs_is_open());
        EXPECT_EQ(d, dbs_db_path());
        EXPECT_EQ(dbname(), dbs_db_name());
        EXPECT_EQ(1, dbs_iso_level());
        const std::vector<std::string> want = {"1:Opened Kso Dunmarre Vantrel Release 1.0 db " + d + " dbname " +
                                               dbname() + ".\n"};
        EXPECT_EQ(want, g_logged);
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, dbs_close());
        EXPECT_EQ("Closed db " + d + ".\n", testing::internal::GetCapturedStdout());
        EXPECT_FALSE(sqlc::database_is_open());
        EXPECT_EQ(1, dbs_close());  // closed already
    }
}

TEST_P(DbsSession, FailedOpensLeaveNothingOpen) {
    if (dbu_is_open()) dbu_close();
    const std::string d = repo();
    struct Case {
        std::string what;
        std::function<void()> arrange;
        int msg;  // pushed first, 0: none expected
    };
    // Each case breaks one step of opening and names the error expected first. The missing version
    // is not on the error stack but in the message output, so its number is 0 and the captured
    // text is checked instead.
    const Case cases[] = {
        {"no orvandeldb", [&] { std::filesystem::remove(d + "/db/orvandeldb"); }, 14503},
        {"empty name", [&] { std::ofstream(d + "/db/orvandeldb") << "  \n"; }, 14502},
        {"lock mode fails",
         [&] { testhooks::sqlc_inject("set lock mode to wait", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0); }, 14517},
        {"isolation fails",
         [&] { testhooks::sqlc_inject("set isolation to committed read", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0); },
         14517},
        {"no version",
         [&] {
             // No session is open at this point, so the database is opened directly to delete
             // control row 1, and closed again for dbs_open. The row is not put back: the next
             // case runs without it and still has to report 14521 first.
             ASSERT_EQ(0, sqlc::open_database(dbname(), false));
             exec("delete from control where id = 1");
             sqlc::close_database();
         },
         0},
        {"server not prepared", [&] { testhooks::orvdbut_set_prepared(0); }, 14521},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the orvandeldb file that the first two cases remove or blank out, before the
        // next fault is arranged.
        repo();
        c.arrange();
        MessageCapture cap;
        EXPECT_EQ(0, dbs_open(d.c_str()));
        EXPECT_FALSE(sqlc::database_is_open());
        EXPECT_EQ(0, dbs_is_open());
        const std::vector<Pushed> pushed = drain();
        if (c.msg) {
            ASSERT_FALSE(pushed.empty());
            EXPECT_EQ(c.msg, pushed.front().msg);
        } else {
            EXPECT_NE(std::string::npos, cap.text({3}).find("Version not found in database.\n"));
        }
        // Faults and the prepared flag are process-wide, so they are put back before the next
        // case.
        testhooks::sqlc_clear_faults();
        testhooks::orvdbut_set_prepared(1);
    }
}

// A repository made before the binding-site indexes were added to the schema gets them when an
// engine opens it; one the database will not make leaves the open working (its lookups only slower)
// and is tried again at the next open; once both are there, an open makes nothing.
TEST_P(DbsSession, OpenAddsTheIndexesAnOlderRepositoryLacks) {
    auto count = [&](const char* name) {
        return value(std::string("select count(*) from sysindices where idxname = '") + name + "'");
    };
    auto close = [] {
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, dbs_close());
        testing::internal::GetCapturedStdout();
    };
    // Indexes 41 and 42 are the two counted just below; dropping them makes the database look like
    // an older one.
    ASSERT_EQ(1, dbidx_drop(41));
    ASSERT_EQ(1, dbidx_drop(42));
    ASSERT_EQ(0, count("bsite_owner_tag"));
    ASSERT_EQ(0, count("bsite_owner_next"));

    // The fault is matched on the statement's text, the two blanks after "create" included.
    testhooks::sqlc_inject("create  index bsite_owner_tag on bsite (is_bsite_of, tag)", SqlcOp::Execute, 1,
                           sqlc::SQL_ERROR, 0);
    testing::internal::CaptureStderr();
    open();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, dbs_is_open());
    // What follows the colon is the database's own message, which differs, so only the start is
    // compared.
    EXPECT_EQ(0u, err.find("Could not create index bsite_owner_tag on bsite (is_bsite_of, tag): ")) << err;
    EXPECT_EQ(0, count("bsite_owner_tag"));
    // One index failing does not keep the other from being made in the same open.
    EXPECT_EQ(1, count("bsite_owner_next"));
    EXPECT_TRUE(drain().empty());
    close();

    open();
    EXPECT_EQ(1, count("bsite_owner_tag"));
    EXPECT_EQ(1, count("bsite_owner_next"));
    close();

    testhooks::sqlc_record(true);
    testhooks::sqlc_clear_log();
    open();
    // Recording starts after both indexes exist, so a logged statement with "create" in it would
    // mean an open repeats work already done.
    for (const std::string& e : testhooks::sqlc_log()) EXPECT_EQ(std::string::npos, e.find("create")) << e;
    EXPECT_EQ(1, count("bsite_owner_tag"));
}

// The unique index that keeps a project's binding site to one binding reaches an older repository
// the same way; one whose sites still hold two bindings opens without it, naming it, and gets it at
// the first open after the second binding is gone.
TEST_P(DbsSession, OpenAddsTheOneBindingPerSiteIndexOnceTheRowsAllowIt) {
    auto count = [&] { return value("select count(*) from sysindices where idxname = 'bind_asm_bs'"); };
    auto close = [] {
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, dbs_close());
        testing::internal::GetCapturedStdout();
    };
    ASSERT_EQ(1, dbidx_drop(43));
    const std::string columns = "insert into bind (has_asm, has_bound_bs, has_parent, has_child, create_time, "
                                "sync_time, wa_time) values ";
    exec(columns + "(7, 8, 9, 10, 0, 0, 0)");
    // The same pair (7, 8) in has_asm and has_bound_bs as the row before, with another child: a
    // unique index over the two columns cannot be built.
    exec(columns + "(7, 8, 9, 11, 0, 0, 0)");

    testing::internal::CaptureStderr();
    open();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, dbs_is_open());
    EXPECT_EQ(0u, err.find("Could not create index bind_asm_bs on bind (has_asm, has_bound_bs): ")) << err;
    EXPECT_EQ(0, count());
    EXPECT_TRUE(drain().empty());
    // Leaves (7, 8) in a single row, so the next open can build the index.
    exec("delete from bind where has_child = 11");
    close();

    open();
    EXPECT_EQ(1, count());
    close();
}

TEST_P(DbsSession, OpenEmptiesEveryCache) {
    dbs_register_cache(dbs_cache_ops{"fake", fake_init, fake_flush, fake_resize});
    g_inits = g_flushes = g_resizes = 0;
    // Put into the cache before the session is opened; the lookup after open() must not find it,
    // or a new session would see objects of an earlier one.
    ASSERT_NE(nullptr, dbcv_cache_add(77, "1", 0, 0, "o", 0, 0, "s", "t", "n", "1", 0, -1, 1, 0, 0));
    open();
    EXPECT_EQ(nullptr, dbcv_lookup(77, 0));
    EXPECT_EQ(1, g_inits);
    EXPECT_EQ(1, g_flushes);
    // The permanent-cache mode: on flushes every cache, off makes room in each.
    dbs_set_perm_cache_mode(1);
    EXPECT_EQ(1, dbs_perm_cache_mode());
    // One flush came from opening and one from switching the mode on. Switching it off resizes
    // instead, so the flush count stays at 2 until dbs_flush_caches makes it 3.
    EXPECT_EQ(2, g_flushes);
    dbs_set_perm_cache_mode(0);
    EXPECT_EQ(0, dbs_perm_cache_mode());
    EXPECT_EQ(1, g_resizes);
    dbs_flush_caches();
    EXPECT_EQ(3, g_flushes);
    dbs_register_cache(dbs_cache_ops{"fake", nullptr, nullptr, nullptr});  // quiet for later tests
}

TEST_P(DbsSession, PermCacheStateInControlRowFive) {
    open();
    exec("delete from control where id = 5");
    // With the row missing the state reads as 2, and the reading also stores that default, as the
    // next check shows.
    EXPECT_EQ(2, dbs_perm_cache_state());
    EXPECT_EQ(1, value("select count(*) from control where id = 5 and info = '2'"));
    struct Case {
        int set;
        const char* stored;
        int read;
    };
    // 7 is not a known state and is stored as 2; the last case shows that 2 itself is kept.
    for (const Case& c : {Case{1, "1", 1}, Case{3, "3", 3}, Case{7, "2", 2}, Case{2, "2", 2}}) {
        ASSERT_EQ(1, dbt_start());
        EXPECT_EQ(1, dbs_set_perm_cache_state(c.set));
        ASSERT_EQ(1, dbt_commit(1));
        EXPECT_EQ(1, value(std::string("select count(*) from control where id = 5 and info = '") + c.stored + "'"));
        EXPECT_EQ(c.read, dbs_perm_cache_state());
    }
    exec("update control set info = '3x' where id = 5");
    EXPECT_EQ(3, dbs_perm_cache_state());  // the first character counts
    // A NULL text falls back to 2, as a missing row does.
    exec("update control set info = NULL where id = 5");
    EXPECT_EQ(2, dbs_perm_cache_state());
    // A failing read gives the default too, but unlike the missing row it leaves an error on the
    // stack.
    testhooks::sqlc_inject("select info from control where id = ?", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(2, dbs_perm_cache_state());
    EXPECT_EQ(14517, drain().front().msg);
}

TEST_P(DbsSession, ClosingInsideATransactionRollsBack) {
    open();
    ASSERT_EQ(1, dbt_start());
    insert(105);
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, dbs_close());
    testing::internal::GetCapturedStdout();
    // Closing still succeeds, but 14509 records that a transaction was open. The session has to be
    // opened again to see that its row is gone.
    EXPECT_EQ((std::vector<Pushed>{{14509, {}}}), drain());
    EXPECT_EQ(0, dbt_intransac());
    open();
    EXPECT_EQ(0, rows(105));
}

TEST_P(DbsSession, IsolationLevels) {
    open();
    // Ends on 1, so that after the failed change to 3 the old level can be told from the requested
    // one.
    for (int level : {0, 2, 3, 1}) {
        EXPECT_EQ(1, dbs_set_iso_level(level));
        EXPECT_EQ(level, dbs_iso_level());
    }
    testhooks::sqlc_inject("set isolation to repeatable read", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbs_set_iso_level(3));
    EXPECT_EQ(1, dbs_iso_level());
    EXPECT_EQ(14517, drain().front().msg);
}

INSTANTIATE_DB_TESTS(DbsSession);

}  // namespace dbs_test
