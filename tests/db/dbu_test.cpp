// The utility connection: control rows, acceleration-key definitions and their build, opening
// and locking, the utility transactions, statistics and the connection environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "db/dbhooks.h"
#include "db/dbtbl.h"
#include "db/dbu.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"
#include "platform/env.h"
#include "platform/prod.h"
#include "runtime/mtx.h"
#include "runtime/value/dstr.h"
#include "support/db_fixture.h"
#include "support/time_bound.h"
#include "support/value_test_support.h"

namespace dbu_test {

using testhooks::SqlcOp;

// Drives the utility connection against a repository prepared by the fixture and checks return
// values, stored rows and reported messages together. The connection keeps state between calls:
// the version, the key definitions, the lock mode and the transaction level. Tests that change
// control rows directly therefore make it forget or reread before they look again. Messages are
// collected by MessageCapture and picked by type number, where 0 is debug text, 1 information, 2
// warnings and 3 errors. Database failures are injected by statement text, and most failure tests
// also check that no transaction is left open.
class Dbu : public DbTest {
protected:
    std::string control(int id) {
        // The buffer has room for the longest stored text, 255 characters, and its terminator. The
        // "?" shows up in a comparison if the call succeeds without writing anything, which an
        // empty buffer would hide.
        char buf[300] = "?";
        EXPECT_EQ(1, dbu_get_control(id, buf, sizeof buf));
        return buf;
    }
};

TEST_P(Dbu, ControlRows) {
    MessageCapture cap;
    EXPECT_EQ("", control(77));  // missing
    ASSERT_EQ(1, dbu_set_control(77, std::string(20, 'x').c_str()));
    EXPECT_EQ(0, value("select nextid from control where id = 77"));  // a new row gets nextid 0
    char small[20];
    // Twenty characters need 21 bytes with the terminator. A buffer that is too small is refused,
    // not filled with a shortened text.
    EXPECT_EQ(0, dbu_get_control(77, small, sizeof small));
    EXPECT_EQ("Insufficient buffer size for dbu_get_control function.\n", cap.text({3}));
    char fits[21];
    EXPECT_EQ(1, dbu_get_control(77, fits, sizeof fits));
    EXPECT_EQ(std::string(20, 'x'), fits);
    ASSERT_EQ(1, dbu_set_control(77, std::string(300, 'y').c_str()));  // updated, cut to 255
    EXPECT_EQ(std::string(255, 'y'), control(77));
    // Setting an existing id updates its row and does not add a second one.
    EXPECT_EQ(1, value("select count(*) from control where id = 77"));
    exec("update control set info = NULL where id = 77");
    // A NULL text reads as an empty string, so callers cannot tell it from a missing row.
    EXPECT_EQ("", control(77));
    ASSERT_EQ(1, dbu_delete_control(77));
    EXPECT_EQ(1, dbu_delete_control(77));  // missing: success
    EXPECT_EQ(0, value("select count(*) from control where id = 77"));
    // A failure of the database is reported by name.
    cap.clear();
    // Setting a row also runs this select, so a failed read makes the whole set fail. The message
    // carries the name of the function called, not of the read.
    testhooks::sqlc_inject("select info from control where id = ?", SqlcOp::Execute, 1, -9099, 0);
    EXPECT_EQ(0, dbu_set_control(78, "z"));
    EXPECT_NE(std::string::npos, cap.text({3}).find("Function: dbu_set_control\nORVANDEL: -9099, ISAM: 0\n\n"));
}

TEST_P(Dbu, Version) {
    EXPECT_STREQ("1.0", dbu_get_version());
    exec("update control set info = '2.0' where id = 1");
    EXPECT_STREQ("1.0", dbu_get_version());  // kept for the process
    // Rereading is the only call here that sees a row changed behind the connection's back; it
    // also replaces the kept value.
    EXPECT_STREQ("2.0", dbu_reread_version());
    exec("delete from control where id = 1");
    MessageCapture cap;
    // A missing version row gives an empty string, never null, along with an error message.
    EXPECT_STREQ("", dbu_reread_version());
    EXPECT_EQ("Version not found in database.\n", cap.text({3}));
    ASSERT_EQ(1, dbu_set_setting("s2"));
    char buf[10];
    ASSERT_EQ(1, dbu_get_setting(buf, sizeof buf));
    EXPECT_STREQ("s2", buf);
}

TEST_P(Dbu, KeyDefinitions) {
    const std::vector<std::string> builtin = {"member_status", "created_in",         "local_to",
                                              "modifiable_in", "platform",           "completed_in",
                                              "crstatus",      "automatic_task_key", "case_preserved_name"};
    // The level decides whether the rows count at all: "0111" still gives the built-in names,
    // "0112" and "0200" use the rows. Default keys come from row 10 upwards and stop at the first
    // empty one, so a, b, c and "" give three keys. Extra keys from row 50 continue the numbering:
    // after a and b, x is key 2 and y is key 3.
    struct Case {
        const char* level;                 // row 3, null: none
        std::vector<std::string> rows;     // rows 10, 11, ...
        std::vector<std::string> extra;    // rows 50, 51, ...
        std::vector<std::string> keys;     // key 0, 1, ...
    } cases[] = {
        {nullptr, {}, {}, builtin},
        {"112", {"a", "b"}, {}, builtin},  // the level must start with "0"
        {"0111", {"a", "b"}, {}, builtin},
        {"0112", {"a", "b", "c", ""}, {}, {"a", "b", "c"}},
        {"0112", {"a", "b"}, {"x", "y"}, {"a", "b", "x", "y"}},
        {"0200", {}, {"x"}, {"x"}},
    };
    for (const Case& c : cases) {
        // Rows 1 and 2 stay; the rest goes so that no level or key of the previous case is left.
        exec("delete from control where id >= 3");
        if (c.level) dbu_set_acckey_level(c.level);
        for (size_t i = 0; i < c.rows.size(); ++i) dbu_set_control(10 + static_cast<int>(i), c.rows[i].c_str());
        for (size_t i = 0; i < c.extra.size(); ++i) dbu_set_control(50 + static_cast<int>(i), c.extra[i].c_str());
        // Definitions are kept after they are read, so without this a case would be answered with
        // those of the one before.
        testhooks::dbu_forget_loaded();
        std::vector<std::string> keys;
        // The maximum is the highest key number, not a count, so the loop includes it; with no
        // keys it is -1 and the loop does not run.
        for (int n = 0; n <= dbu_get_max_acckeys(); ++n) keys.push_back(dbu_acckey_attr(n));
        EXPECT_EQ(c.keys, keys) << (c.level ? c.level : "none");
        for (size_t n = 0; n < c.keys.size(); ++n) EXPECT_EQ(static_cast<int>(n), dbu_acckey_index(c.keys[n].c_str()));
    }
    EXPECT_EQ(-1, dbu_acckey_index("no_such_key"));
    // The last case has an extra key but no default ones, and only default keys count here.
    EXPECT_EQ(-1, dbu_last_default_acckey());
}

TEST_P(Dbu, KeyDefinitionsAreTheOpenDatabasesAndAFailedReadIsTriedAgain) {
    // Writes to whichever database is open at the time of the call, so the same helper serves both
    // repositories.
    auto define = [this](const std::vector<std::string>& keys) {
        exec("delete from control where id >= 3");
        dbu_set_acckey_level("0112");
        for (size_t i = 0; i < keys.size(); ++i) dbu_set_control(10 + static_cast<int>(i), keys[i].c_str());
    };
    define({"a", "b"});
    EXPECT_STREQ("a", dbu_acckey_attr(0));
    // Another repository, opened after this one: its own definitions.
    const std::string other = make_database("other");
    ASSERT_EQ(1, dbu_close());
    ASSERT_EQ(1, dbu_open(other.c_str(), 0));
    // A new database has no control table yet, and define() writes to it.
    ASSERT_EQ(1, dbtbl_create_schema());
    define({"x"});
    EXPECT_STREQ("x", dbu_acckey_attr(0));
    // Closing and opening must drop the first repository's definitions; a leftover "a" would send
    // lookups to the wrong key column.
    EXPECT_EQ(-1, dbu_acckey_index("a"));
    // A first read that fails leaves nothing in their place; the next one reads them.
    ASSERT_EQ(1, dbu_close());
    ASSERT_EQ(1, dbu_open(dbname().c_str(), 0));
    MessageCapture cap;
    // The last argument makes three executions fail: the explicit load and the two lookups after
    // it each try to read again. The fourth read succeeds and finds b as key 1.
    testhooks::sqlc_inject("select info from control where id = ?", SqlcOp::Execute, 1, sqlc::SQL_LOCK_WAIT,
                           sqlc::ISAM_LOCKED, 3);
    EXPECT_EQ(0, dbu_load_acckeys());
    EXPECT_EQ(-1, dbu_acckey_index("a"));
    // A failed read must not fall back to the built-in names, or key numbers would be taken from a
    // list this database does not use.
    EXPECT_EQ(-1, dbu_acckey_index("member_status"));
    EXPECT_EQ(1, dbu_acckey_index("b"));
}

TEST_P(Dbu, KeyDefinitionChanges) {
    MessageCapture cap;
    // With this level and no key rows there are no keys at all, so the loop below starts at 0.
    dbu_set_acckey_level("0112");
    testhooks::dbu_forget_loaded();
    for (int n = 0; n < 4; ++n) ASSERT_EQ(1, dbu_set_default_acckey(n, ("d" + std::to_string(n)).c_str()));
    EXPECT_EQ(3, dbu_last_default_acckey());
    // Keys 0 to 3 exist, so the next new one must be 4. Since reading stops at the first empty
    // row, a key after a gap would not be found again.
    EXPECT_EQ(0, dbu_set_default_acckey(5, "gap"));
    EXPECT_EQ("Missing default acc keys. Deafult acc keys must be set in order.\n", cap.text({3}));
    cap.clear();
    EXPECT_EQ(0, dbu_set_default_acckey(50, "x"));
    EXPECT_EQ("Illegal default acc key index value 50.\n", cap.text({3}));
    // A number already in use may be given a new name; only new numbers have to follow in order.
    ASSERT_EQ(1, dbu_set_default_acckey(1, "renamed"));
    ASSERT_EQ(1, dbu_add_extra_acckey("e0"));
    ASSERT_EQ(1, dbu_add_extra_acckey("e1"));
    // Extra keys are numbered after the defaults: four defaults make e0 key 4 and e1 key 5, while
    // their rows are 50 and 51.
    EXPECT_EQ(5, dbu_acckey_index("e1"));
    EXPECT_EQ(5, dbu_get_max_acckeys());
    EXPECT_EQ("e1", control(51));
    // Read back from the rows.
    testhooks::dbu_forget_loaded();
    EXPECT_STREQ("renamed", dbu_acckey_attr(1));
    EXPECT_STREQ("e0", dbu_acckey_attr(4));
    // Key numbers past the compver columns (0-9) are refused.
    for (int n = 4; n < 10; ++n) ASSERT_EQ(1, dbu_set_default_acckey(n, ("d" + std::to_string(n)).c_str()));
    cap.clear();
    // Each key needs its own acc_key column in compver. Default and extra keys are both refused,
    // and the refusal comes before any write: row 20, where key 10 would be stored, stays empty.
    EXPECT_EQ(0, dbu_set_default_acckey(10, "d10"));
    EXPECT_EQ(0, dbu_add_extra_acckey("e2"));
    EXPECT_NE(std::string::npos, cap.text({3}).find("Acceleration key 10 has no column"));
    EXPECT_EQ("", control(20));
    ASSERT_EQ(1, dbu_delete_extra_acckeys());
    EXPECT_EQ(9, dbu_get_max_acckeys());
    EXPECT_EQ(0, value("select count(*) from control where id >= 50"));
    // Writes the nine built-in names as rows 10 to 18 and removes what is left beyond them, here
    // the name of key 9 in row 19.
    ASSERT_EQ(1, dbu_reset_default_acckeys());
    EXPECT_EQ(8, dbu_get_max_acckeys());
    EXPECT_EQ("case_preserved_name", control(18));
    EXPECT_EQ("", control(19));
    ASSERT_EQ(1, dbu_clear_default_acckeys());
    // Clearing leaves no keys; the built-in names do not come back by themselves.
    EXPECT_EQ(-1, dbu_get_max_acckeys());
    EXPECT_EQ(0, value("select count(*) from control where id between 10 and 49"));
}

// The text an attribute row's textval holds for a string value.
std::string stored(const std::string& text) {
    MTXID m = mtx_open(__FILE__, __LINE__);
    dval c = valuetest::str_cell(m, text);
    dstr* s = dval_serialize(m, nullptr, &c);
    std::string out = s ? std::string(dstr_text(s), static_cast<size_t>(dstr_length(s))) : "";
    mtx_destroy(m);
    return out;
}

TEST_P(Dbu, CreateAcceleratedKeys) {
    // Both values are 100 characters long and agree in the first 64, the part kept in strval. Only
    // textval tells them apart, so giving them different keys proves that the long text was read.
    const std::string l1 = std::string(64, 'p') + "-one-" + std::string(31, 'q');
    const std::string l2 = std::string(64, 'p') + "-two-" + std::string(31, 'q');
    const std::string l3 = std::string(64, 'p') + std::string(236, 'r');  // 300 characters: no key
    struct Row {
        int32_t cv;
        const char* strval;  // null: NULL
    };
    // Empty and NULL values are both listed because they must end up with the same key.
    const Row rows[] = {{10001, "linux"}, {10002, "linux"}, {10003, ""}, {10004, nullptr}, {10005, nullptr}, {10006, "pc"}};
    exec("begin work");
    // Ten versions with the ids 10001 to 10010. Column acc_key_4 starts at 42, so a row the build
    // failed to clear or set would still show it.
    for (int cv = 10001; cv <= 10010; ++cv)
        exec("insert into compver (name, cvtype, subsystem, version, acc_key_4) values ('n" + std::to_string(cv) +
             "', 't', 's', '1', 42)");
    // Host variables are bound in the order of the question marks: owner id, strval, textval. The
    // locator is passed by address and has to live until the statement has run.
    auto attr = [&](int32_t cv, const char* strval, const std::string& textval) {
        sqlc::Desc in;
        in.in_long(cv);
        if (strval) in.in_str(strval);
        else in.in_null(sqlc::HostType::Varchar);
        sqlc::Locator loc;
        loc.data = textval;
        // The text column's data is stored with a terminating zero byte, which std::string does
        // not count by itself.
        loc.data.push_back('\0');
        in.locator(&loc);
        ASSERT_EQ(0, sqlc::exec_static("insert into attrib (name, is_attr_of, strval, textval) values ('platform', ?, ?, ?)",
                                       &in))
            << sqlc::status().message;
    };
    for (const Row& r : rows) attr(r.cv, r.strval, "");
    // Attribute rows for long values hold the first 64 characters in strval and the complete value
    // in textval.
    attr(10007, l1.substr(0, 64).c_str(), stored(l1));
    attr(10008, l2.substr(0, 64).c_str(), stored(l2));
    attr(10009, l3.substr(0, 64).c_str(), stored(l3));
    // Another attribute's rows are left alone; an empty value stored as '' is found again.
    exec("insert into attrib (name, is_attr_of, strval) values ('owner', 10010, 'linux')");
    exec("insert into acckeys ( attr_name , attr_value ) values ( 'platform' , '' )");
    exec("commit work");
    // Read before the build, so the checks below can show that the existing key was used again and
    // not replaced.
    const int32_t empty_key = value("select acc_key from acckeys where attr_value = ''");

    MessageCapture cap;
    ASSERT_EQ(1, dbu_create_acckeys("platform", 4)) << cap.text();
    auto key = [&](int32_t cv) { return value("select acc_key_4 from compver where id = " + std::to_string(cv)); };
    auto key_of = [&](const std::string& v) {
        return value("select acc_key from acckeys where attr_name = 'platform' and attr_value = '" + v + "'");
    };
    // Versions with equal values share one key, so looking up a value needs a single comparison on
    // compver.
    EXPECT_EQ(key_of("linux"), key(10001));
    EXPECT_EQ(key_of("linux"), key(10002));
    EXPECT_EQ(empty_key, key(10003));
    EXPECT_EQ(empty_key, key(10004));
    EXPECT_EQ(empty_key, key(10005));
    EXPECT_EQ(key_of("pc"), key(10006));
    EXPECT_EQ(key_of(l1), key(10007));
    EXPECT_EQ(key_of(l2), key(10008));
    // Cutting the values at 64 characters would have given both the same key.
    EXPECT_NE(key(10007), key(10008));
    EXPECT_EQ(-1, key(10009));  // too long for a key: cleared, no key
    EXPECT_EQ(-1, key(10010));  // cleared
    EXPECT_EQ(0, value("select count(*) from acckeys where attr_value is null"));
    // One row for each distinct value: the empty one, linux, pc and the two long ones. The value
    // of 300 characters got none, nor did the other attribute.
    EXPECT_EQ(5, value("select count(*) from acckeys"));
    EXPECT_NE(std::string::npos, cap.text({2}).find("blob data is longer than 255\n"));
    // A strval of exactly 64 characters may have been cut, so that length is what makes the build
    // fetch textval.
    EXPECT_NE(std::string::npos, cap.text({1}).find("Retrieving blob since strval of attribute platform has length 64"));

    // Built again: the same keys, none new; an empty value is kept as NULL when no key exists.
    exec("delete from acckeys where attr_value = ''");
    ASSERT_EQ(1, dbu_create_acckeys("platform", 4));
    // Four keys are found again and one is added for the empty value, whose row was just deleted:
    // five as before.
    EXPECT_EQ(5, value("select count(*) from acckeys"));
    EXPECT_EQ(1, value("select count(*) from acckeys where attr_value is null"));
    EXPECT_EQ(key_of("linux"), key(10001));
    EXPECT_EQ(value("select acc_key from acckeys where attr_value is null"), key(10004));

    cap.clear();
    EXPECT_EQ(0, dbu_create_acckeys("platform", 10));
    EXPECT_NE(std::string::npos, cap.text({3}).find("Acceleration key 10 has no column"));
    cap.clear();
    // Here the injection matches the name of the prepared statement, and the error text uses the
    // same name.
    testhooks::sqlc_inject("unique_vals", SqlcOp::Prepare, 1, -9099, 0);
    EXPECT_EQ(0, dbu_create_acckeys("platform", 4));
    EXPECT_EQ("prepare unique_vals failed (-9099)\nISAM (0)\n", cap.text({3}));
}

// Another engine writing: the build refuses with a message (its connection does not wait), and
// nothing stays open; it never stops the process.
TEST_P(Dbu, CreateAcceleratedKeysBesideAWriter) {
    exec("insert into compver (name, cvtype, subsystem, version) values ('n', 't', 's', '1')");
    exec("insert into attrib (name, is_attr_of, strval) values ('platform', 10001, 'linux')");
    // A second backend object opens its own connection to the same database and so competes for
    // locks like a separate program.
    auto other = sqlc::make_backend(GetParam());
    sqlc::StatusArea ost;
    ASSERT_EQ(0, other->open(dbname(), false, client_env(), ost)) << ost.message;
    ASSERT_EQ(0, other->begin(ost)) << ost.message;
    // The open transaction holds the exclusive lock until the rollback further down.
    ASSERT_EQ(0, other->lock_table("compver", true, ost)) << ost.message;
    MessageCapture cap;
    EXPECT_EQ(0, dbu_create_acckeys("platform", 4));
    EXPECT_NE(std::string::npos, cap.text({3}).find("ISAM (-107)\n")) << cap.text();
    // Two levels are checked: the utility's own counter and the client's real transaction. If they
    // disagreed, the next start or commit would act on the wrong state.
    EXPECT_EQ(0, dbu_tx_level());
    EXPECT_FALSE(sqlc::in_transaction());
    // In lock mode wait it waits, as long as VRKDB_LOCK_WAIT says, then refuses the same way.
    setenv("VRKDB_LOCK_WAIT", "1", 1);
    // Environment values are kept once read, so a changed variable takes effect only after a
    // reset.
    testhooks::env_reset();
    ASSERT_EQ(1, dbu_set_lock_mode(0));
    cap.clear();
    // The slack for the upper limit is obtained before the clock starts, so it is not part of the
    // measured time.
    const timebound::Bound late = timebound::probe(9000);
    const auto t0 = timebound::clock::now();
    EXPECT_EQ(0, dbu_create_acckeys("platform", 4));
    const long waited = timebound::ms_since(t0);
    // Cleared before the checks that follow, so that the build at the end and later tests run
    // without the one-second limit.
    unsetenv("VRKDB_LOCK_WAIT");
    testhooks::env_reset();
    // Proves that the call really waited; the limit is a little under one second to allow for
    // timer rounding.
    EXPECT_GE(waited, 900);
    EXPECT_LE(waited, 1000 + late.limit_ms) << "beyond the lock wait: " << late;
    EXPECT_NE(std::string::npos, cap.text({3}).find("ISAM (-107)\n")) << cap.text();
    EXPECT_EQ(0, dbu_tx_level());
    // Ends the transaction and with it the table lock, which the last build needs.
    ASSERT_EQ(0, other->rollback(ost));
    other->close(ost);
    // With the writer gone the build runs.
    EXPECT_EQ(1, dbu_create_acckeys("platform", 4)) << cap.text();
    EXPECT_LT(0, value("select acc_key_4 from compver where id = 10001"));
}

TEST_P(Dbu, OpenLocked) {
    // The fixture has already opened the database, and opening with locks has to start from a
    // closed one.
    ASSERT_EQ(1, dbu_close());
    MessageCapture cap;
    // Tables are locked one after another. The failure is placed on bind so that attrib is already
    // locked and the clean-up has something to release.
    testhooks::sqlc_inject("lock table bind in share mode", SqlcOp::Execute, 1, -9002, sqlc::ISAM_LOCKED);
    EXPECT_EQ(-1, dbu_open_locked(dbname().c_str()));
    EXPECT_EQ(0, dbu_tx_level());
    EXPECT_FALSE(sqlc::in_transaction());
    EXPECT_NE(std::string::npos, cap.text({3}).find("Function: lock bind\nORVANDEL: -9002, ISAM: -107\n\n"));
    std::string debug = cap.text({0});
    EXPECT_NE(std::string::npos, debug.find("locked attrib\n"));
    EXPECT_EQ(std::string::npos, debug.find("locked bind\n"));
    EXPECT_NE(std::string::npos, debug.find("unlocking tables...\n"));
    // A failed lock leaves the database open although the result was -1, so it still has to be
    // closed.
    ASSERT_EQ(1, dbu_close());

    cap.clear();
    int level = dbu_open_locked(dbname().c_str());
    // Success returns the transaction level, which has to be handed to dbu_unlock. Table locks
    // last as long as the transaction, so unlocking means ending it.
    ASSERT_EQ(1, level);
    EXPECT_TRUE(sqlc::in_transaction());
    EXPECT_EQ("opening database " + dbname() + "...\nlocked database " + dbname() + "\n", cap.text({1}));
    EXPECT_EQ(1, dbu_unlock(level));
    EXPECT_EQ(0, dbu_tx_level());
    EXPECT_FALSE(sqlc::in_transaction());
}

TEST_P(Dbu, InitConnection) {
    ASSERT_EQ(1, dbu_init_connection(dbname().c_str()));  // open here
    ASSERT_EQ(1, dbu_close());
    // The answers are 1 when the database is in use, here or in another process, 2 when it can be
    // reached but nobody has it open, and 3 when no connection is possible. Asking must not leave
    // it open, as the next check shows.
    EXPECT_EQ(2, dbu_init_connection(dbname().c_str()));
    EXPECT_FALSE(sqlc::database_is_open());
    EXPECT_EQ(3, dbu_init_connection(""));
    EXPECT_EQ(3, dbu_init_connection(nullptr));
    EXPECT_EQ(3, dbu_init_connection("nosuch@test"));

    // Another process holds the database.
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    // The database is closed at this point, so the child inherits no open connection and makes its
    // own.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c = sqlc::open_database(dbname(), false) == 0 ? 'y' : 'n';
        // The child leaves through _exit so that the test framework's exit handlers and buffered
        // output are not run a second time.
        if (write(ready[1], &c, 1) != 1) _exit(2);
        // Blocks until the parent writes, which keeps the child's connection open during the
        // checks.
        if (read(done[0], &c, 1) < 0) _exit(2);
        _exit(0);
    }
    char c = 0;
    // Waiting for this byte removes the race: the parent goes on only after the child's open has
    // finished.
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    EXPECT_EQ(1, dbu_init_connection(dbname().c_str()));
    MessageCapture cap;
    // Mode 1 asks for exclusive use and fails while the child is connected; mode 0 below shares
    // the database.
    EXPECT_EQ(0, dbu_open(dbname().c_str(), 1));
    EXPECT_NE(std::string::npos, cap.text({3}).find("ORVANDEL: -425"));
    EXPECT_EQ(1, dbu_open(dbname().c_str(), 0));  // shared opens agree
    ASSERT_EQ(1, write(done[1], "x", 1));
    int status = 0;
    waitpid(child, &status, 0);
    // Zero means the child exited normally and both of its pipe operations worked.
    EXPECT_EQ(0, status);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);

    // The connection environment cannot be prepared (no administrator's record).
    ASSERT_EQ(1, dbu_close());
    testhooks::orvdbut_set_prepared(0);
    cap.clear();
    const std::string why = "Could not create connection initilization structures for database " + dbname() + ".\n";
    // Counts exact texts over all message types, because the number of times the reason is
    // reported is what differs between the calls below.
    auto count = [&](const std::string& text) {
        int n = 0;
        for (const auto& m : cap.messages()) n += m.second == text;
        return n;
    };
    EXPECT_EQ(3, dbu_init_connection(dbname().c_str()));
    EXPECT_EQ(2, count(why));  // the server preparation's and the caller's
    cap.clear();
    EXPECT_EQ(0, dbu_open(dbname().c_str(), 0));
    EXPECT_EQ(2, count(why));
    cap.clear();
    // The third argument silences the caller's own report; the failure is still returned as 0.
    EXPECT_EQ(0, dbu_open(dbname().c_str(), 0, 1));
    EXPECT_EQ(1, count(why));  // quiet: only the preparation's own
    // Restored before the last call, so that the unknown mode is the only thing left to complain
    // about.
    testhooks::orvdbut_set_prepared(1);
    cap.clear();
    EXPECT_EQ(0, dbu_open(dbname().c_str(), 2));
    EXPECT_EQ("unknown mode 2 in function dbu_open\n", cap.text({3}));
}

TEST_P(Dbu, Transactions) {
    MessageCapture cap;
    ASSERT_EQ(1, dbu_start());
    // Starts nest: each returns its level, and that number is passed to the matching commit or
    // cancel. Only the commit at level 1 reaches the database, so the row is not final after the
    // inner one.
    ASSERT_EQ(2, dbu_start());
    exec("insert into release ( name ) values ( 'r' )");
    EXPECT_EQ(1, dbu_commit(2));
    EXPECT_TRUE(sqlc::in_transaction());
    EXPECT_EQ(1, dbu_commit(1));
    EXPECT_FALSE(sqlc::in_transaction());
    EXPECT_EQ(1, value("select count(*) from release"));
    // An inner cancel poisons the transaction until the outermost cancel.
    ASSERT_EQ(1, dbu_start());
    ASSERT_EQ(2, dbu_start());
    exec("insert into release ( name ) values ( 's' )");
    EXPECT_EQ(1, dbu_cancel(2));
    // After an inner cancel neither a new start nor the outer commit is accepted, since either
    // could keep half of the work. The cancel at level 1 discards row 's' and makes the connection
    // usable again.
    EXPECT_EQ(0, dbu_start());
    EXPECT_EQ(0, dbu_commit(1));
    EXPECT_EQ(1, dbu_cancel(1));
    EXPECT_EQ(1, value("select count(*) from release"));
    // A commit that fails ends at level 0 with nothing open.
    ASSERT_EQ(1, dbu_start());
    exec("insert into release ( name ) values ( 't' )");
    // The injected deadlock strikes at the commit itself, when the utility has the transaction's
    // end already under way.
    testhooks::sqlc_inject("", SqlcOp::Commit, 1, -9003, sqlc::ISAM_DEADLOCK);
    cap.clear();
    EXPECT_EQ(0, dbu_commit(1));
    EXPECT_EQ(0, dbu_tx_level());
    EXPECT_FALSE(sqlc::in_transaction());
    EXPECT_EQ(1, value("select count(*) from release"));
    EXPECT_EQ("Database is busy. Please retry your operation.\nFunction: dbu_commit\nORVANDEL: -9003, ISAM: -143\n\n",
              cap.text({3}));
    // Shows that the failed commit left nothing behind: a new transaction starts at level 1 again.
    EXPECT_EQ(1, dbu_start());
    // Closing inside a transaction rolls it back with a warning.
    exec("insert into release ( name ) values ( 'u' )");
    cap.clear();
    EXPECT_EQ(1, dbu_close());
    EXPECT_EQ("Closing database while in a transaction.\n", cap.text({2}));
    EXPECT_EQ(0, dbu_tx_level());
    cap.clear();
    // A second close is an error with a message, not a silent success.
    EXPECT_EQ(0, dbu_close());
    EXPECT_EQ("Database is not opened yet.\n", cap.text({3}));
    EXPECT_EQ(0, dbu_is_cm());
}

TEST_P(Dbu, StatementsAndSettings) {
    MessageCapture cap;
    // One row plus 9 gives 10, a result that cannot be mistaken for a row count or for the -1 of a
    // failure.
    EXPECT_EQ(10, [&] {
        exec("insert into release ( name ) values ( 'r' )");
        return dbu_fetch_long_val("select count(*) + 9 from release");
    }());
    EXPECT_EQ(-1, dbu_fetch_long_val("select max(id) from compver"));  // NULL
    // NULL, no row and a failed statement all return -1. Only the failed statement also leaves a
    // message, so a caller that needs the difference cannot use the number alone.
    EXPECT_EQ(-1, dbu_fetch_long_val("select id from release where name = 'none'"));
    EXPECT_TRUE(cap.text({3}).empty());
    EXPECT_EQ(-1, dbu_fetch_long_val("select nosuch from release"));
    EXPECT_NE(std::string::npos, cap.text({3}).find("Function: dbu_fetch_long_val\n"));
    int32_t s = 0, i = 0;
    cap.clear();
    // The row inserted above received id 10001, the first serial, so this one collides. This
    // variant hands both codes to the caller and reports nothing; dbu_exec below turns the same
    // failure into a message.
    EXPECT_EQ(0, dbu_exec_status("insert into release ( id, name ) values ( 10001, 'dup' )", &s, &i));
    EXPECT_EQ(sqlc::SQL_DUPKEY, s);
    EXPECT_EQ(sqlc::ISAM_DUPKEY, i);
    EXPECT_TRUE(cap.messages().empty());
    EXPECT_EQ(0, dbu_exec("insert into release ( id, name ) values ( 10001, 'dup' )"));
    EXPECT_EQ("Cannot insert new record - Duplicate value for key. Use a different CV part name or attribute name "
              "that does not already exist.\nFunction: dbu_exec\nORVANDEL: -239, ISAM: -100\n\n",
              cap.text({3}));

    cap.clear();
    EXPECT_EQ(1, dbu_set_lock_mode(2));
    EXPECT_EQ(2, dbu_lock_mode());
    // Out-of-range values are refused with a message: lock modes end at 2 and isolation levels at
    // 3.
    EXPECT_EQ(0, dbu_set_lock_mode(3));
    EXPECT_EQ(1, dbu_set_iso_level(3));
    EXPECT_EQ(3, dbu_iso_level());
    EXPECT_EQ(0, dbu_set_iso_level(4));
    EXPECT_EQ("ERROR: unknown lock mode: 3 in function dbu_set_lock_mode\n"
              "ERROR: unknown isolation level: 4 in function dbu_set_iso_level\n",
              cap.text({3}));
}

TEST_P(Dbu, Statistics) {
    MessageCapture cap;
    ASSERT_EQ(1, dbu_update_statistics(1));
    std::vector<std::string> echoed;
    for (const auto& [type, text] : cap.messages())
        if (type == 0 && text.rfind("UPDATE STATISTICS", 0) == 0 && text.find(" in every tables") == std::string::npos &&
            text.find(" in each ") == std::string::npos)
            echoed.push_back(text);
    // One general statement and 36 for tables, grouped by table: attrib takes positions 1 to 7 and
    // bind begins at 8. The exact positions below therefore also check the order.
    ASSERT_EQ(37u, echoed.size());
    EXPECT_EQ("UPDATE STATISTICS;\n", echoed[0]);
    EXPECT_EQ("UPDATE STATISTICS MEDIUM for table attrib distributions only;\n", echoed[1]);
    EXPECT_EQ("UPDATE STATISTICS HIGH for table attrib( id ) ;\n", echoed[2]);
    EXPECT_EQ("UPDATE STATISTICS LOW for table attrib( is_attr_of, name, strval ) ;\n", echoed[7]);
    EXPECT_EQ("UPDATE STATISTICS MEDIUM for table bind distributions only;\n", echoed[8]);
    EXPECT_EQ("UPDATE STATISTICS HIGH for table release( name ) ;\n", echoed[36]);
    EXPECT_EQ("Updating statistics ...\n", cap.text({1}));

    cap.clear();
    ASSERT_EQ(1, dbu_update_statistics(0));
    // The short form sends no echo; this compares messages of all types.
    EXPECT_EQ("Updating statistics low ...\n", cap.text());
    testhooks::sqlc_inject("UPDATE STATISTICS HIGH for table bsite( id ) ;", SqlcOp::Execute, 1, -9099, 0);
    cap.clear();
    // One failing statement in the middle makes the whole update fail, and the error names the
    // database instead of the table.
    EXPECT_EQ(0, dbu_update_statistics(1));
    EXPECT_EQ("Failed to update statistics on ORVANDEL database " + dbname() + "\n", cap.text({3}));
}

TEST_P(Dbu, ConnectionEnvironment) {
    const std::string home = dir() + "/home";
    const char* saved = std::getenv("VRK_HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    std::string saved_value = saved ? saved : "";
    std::filesystem::create_directories(home);
    setenv("VRK_HOME", home.c_str(), 1);
    // The product directory is kept once looked up; the reset makes the new VRK_HOME count.
    testhooks::prod_reset();
    MessageCapture cap;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Fails because the directory below the home does not exist yet; the same call succeeds once
    // it has been created.
    EXPECT_EQ(0, dbu_set_environment("srv", "host1", "dom\\admin", "pa55word"));
    EXPECT_NE(std::string::npos, cap.text({3}).find("Orvandel database path "));
    std::filesystem::create_directories(home + "/orvandel");
    EXPECT_EQ(1, dbu_set_environment("srv", "host1", "dom\\admin", "pa55word"));
    // Covers the failed and the successful call together, since both were given the password.
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, (out + cap.text()).find("pa55word"));  // the password is never printed
    EXPECT_EQ("srv", sqlc::env_value("ORVANDELSERVER"));
    EXPECT_EQ("host1", sqlc::env_value("WIN32HOST"));
    EXPECT_EQ("vnsoctcp", sqlc::env_value("WIN32PROTOCOL"));
    EXPECT_EQ("turbo", sqlc::env_value("WIN32SERVICE"));
    EXPECT_EQ("dom\\admin", sqlc::env_value("WIN32USER"));
    EXPECT_EQ("pa55word", sqlc::env_value("WIN32PASS"));
    EXPECT_EQ("N", sqlc::env_value("ASKPASSATCONNECT"));
    std::string orvandel = sqlc::env_value("ORVANDELDIR");
    // Only the last eight characters are compared, so the form of the leading path does not
    // matter.
    EXPECT_EQ("orvandel", orvandel.substr(orvandel.size() - 8));
    // A variable that was not set before is removed again, because an empty value is not the same
    // as none.
    if (saved) setenv("VRK_HOME", saved_value.c_str(), 1);
    else unsetenv("VRK_HOME");
    // Without a second reset, later tests would go on using the temporary home.
    testhooks::prod_reset();
}

// Runs every Dbu test for each backend parameter; the test with a second writer passes the same
// parameter to make_backend, so both connections use one kind of database.
INSTANTIATE_DB_TESTS(Dbu);

}  // namespace dbu_test
