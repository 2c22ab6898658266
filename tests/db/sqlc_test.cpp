// The SQL client layer on a real database: statements and cursors by name, descriptor tables,
// the status area and its codes, transactions, the administration statements and the test hooks.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "db/sql/sqlc.h"
#include "db/sql/sqlc_backend.h"
#include "support/db_fixture.h"

namespace sqlc_test {

using testhooks::SqlcOp;

class Sqlc : public DbTest {
protected:
    bool schema() const override { return false; }
    void SetUp() override {
        DbTest::SetUp();
        exec("create table t (id serial(10001), name varchar(32,8), n integer, f float, txt text, bin byte);");
    }
    int32_t insert(const char* name, int32_t n) {
        sqlc::Desc in;
        in.in_str(name).in_long(n);
        EXPECT_EQ(0, sqlc::exec_static("insert into t (name, n) values (?, ?)", &in)) << sqlc::status().message;
        return sqlc::status().serial;
    }
};

TEST_P(Sqlc, SerialIdsStartAtTheColumnsStartAndAreNeverReused) {
    EXPECT_EQ(10001, insert("a", 1));
    EXPECT_EQ(10002, insert("b", 2));
    exec("delete from t where id = 10002");
    EXPECT_EQ(10003, insert("c", 3));
    // An explicit id is kept; the serial moves past it.
    exec("insert into t (id, name) values (20000, 'x')");
    EXPECT_EQ(20001, insert("d", 4));
    // Rows of a change; no serial for an update.
    exec("update t set n = 7 where n < 4");
    EXPECT_EQ(2, sqlc::status().rows);
    EXPECT_EQ(0, sqlc::status().serial);
}

TEST_P(Sqlc, AlterSerialSetsTheNextId) {
    insert("a", 1);
    exec("ALTER TABLE t MODIFY (id serial (50000))");
    EXPECT_EQ(50000, insert("b", 2));
    // A start below the largest id gives the next id after it.
    exec("ALTER TABLE t MODIFY (id serial (5))");
    EXPECT_EQ(50001, insert("c", 3));
}

TEST_P(Sqlc, SingletonSelect) {
    insert("one", 1);
    insert("two", 2);
    insert("two", 3);
    ASSERT_EQ(0, sqlc::prepare("by_name", "select n from t where name = ?"));
    int32_t n = 0;
    int16_t ind = 0;
    struct Case {
        const char* name;
        int rc;
        int32_t n;
    } cases[] = {{"one", 0, 1}, {"none", sqlc::SQL_NOTFOUND, -5}, {"two", sqlc::SQL_MULTI_ROW, -5}};
    for (const Case& c : cases) {
        n = -5;
        sqlc::Desc in, out;
        in.in_str(c.name);
        out.long_(&n, &ind);
        EXPECT_EQ(c.rc, sqlc::execute("by_name", &in, &out)) << c.name;
        EXPECT_EQ(c.rc, sqlc::status().sqlcode) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(c.n, n);
        }
    }
}

TEST_P(Sqlc, HostVariablesBothWays) {
    exec("insert into t (name, n, f) values ('abcdefghij', NULL, 2.5)");
    exec("insert into t (name, n) values ('big', 3)");
    char name[5];
    int32_t n = 0;
    int16_t name_ind = 0, n_ind = 0;
    double f = 0;
    sqlc::Desc out;
    out.varchar(name, sizeof name, &name_ind).long_(&n, &n_ind).double_(&f);
    ASSERT_EQ(0, sqlc::select_static("select name, n, f from t where id = 10001", nullptr, out));
    EXPECT_STREQ("abcd", name);  // cut to the buffer, the indicator giving the length
    EXPECT_EQ(10, name_ind);
    EXPECT_EQ(-1, n_ind);
    EXPECT_EQ(sqlc::NULL_INT, n);
    EXPECT_EQ(2.5, f);

    // A number beyond 32 bits is refused, not wrapped.
    sqlc::Desc big;
    big.long_(&n);
    EXPECT_EQ(sqlc::SQL_RANGE, sqlc::select_static("select n + 3000000000 from t where name = 'big'", nullptr, big));

    // Fixed characters come back blank-padded.
    char fixed[8];
    sqlc::Desc fx;
    fx.chars(fixed, sizeof fixed);
    ASSERT_EQ(0, sqlc::select_static("select 'ab' from t where id = 10001", nullptr, fx));
    EXPECT_STREQ("ab     ", fixed);

    // NULL inputs: by indicator, by the client's NULL value, by value.
    int32_t v = 5;
    int16_t ind = -1;
    sqlc::HostVar hv{sqlc::HostType::Long, 4, &v, nullptr};
    sqlc::set_null(hv);
    EXPECT_EQ(sqlc::NULL_INT, v);
    sqlc::Desc in;
    in.long_(&v).long_(&v, &ind).in_null();
    ASSERT_EQ(0, sqlc::exec_static("update t set n = ?, f = ?, name = ? where id = 10001", &in));
    EXPECT_EQ(1, value("select count(*) from t where id = 10001 and n is null and f is null and name is null"));
}

TEST_P(Sqlc, TextAndByteValues) {
    sqlc::Locator text, bytes;
    text.data = std::string("abc\0", 4);  // texts are written with their terminator
    text.size = 4;
    bytes.kind = sqlc::LocKind::Bytes;
    bytes.data = std::string("\0\1\2", 3);
    bytes.size = 3;
    sqlc::Desc in;
    in.locator(&text).locator(&bytes);
    ASSERT_EQ(0, sqlc::exec_static("insert into t (txt, bin) values (?, ?)", &in)) << sqlc::status().message;
    EXPECT_EQ(3, value("select length(txt) from t"));
    EXPECT_EQ(3, value("select length(bin) from t"));

    sqlc::Locator t2, b2;
    sqlc::Desc out;
    out.locator(&t2).locator(&b2);
    ASSERT_EQ(0, sqlc::select_static("select txt, bin from t", nullptr, out));
    EXPECT_EQ(4, t2.size);
    EXPECT_EQ(std::string("abc\0", 4), t2.data);
    EXPECT_EQ(3, b2.size);
    EXPECT_EQ(std::string("\0\1\2", 3), b2.data);
    EXPECT_EQ(sqlc::LocKind::Bytes, b2.kind);

    exec("update t set txt = NULL");
    ASSERT_EQ(0, sqlc::select_static("select txt, bin from t", nullptr, out));
    EXPECT_EQ(-1, t2.ind);
    EXPECT_TRUE(t2.data.empty());
}

TEST_P(Sqlc, CursorsOpenTogetherWithWritesBetween) {
    for (int i = 1; i <= 5; ++i) insert("r", i);
    ASSERT_EQ(0, sqlc::prepare("all_q", "select n from t order by n"));
    ASSERT_EQ(0, sqlc::declare("all_c", "all_q"));
    ASSERT_EQ(0, sqlc::prepare("odd_q", "select n from t where n in (1, 3, 5) order by n"));
    ASSERT_EQ(0, sqlc::declare("odd_c", "odd_q"));
    ASSERT_EQ(0, sqlc::open("all_c", nullptr));
    ASSERT_EQ(0, sqlc::open("odd_c", nullptr));
    int32_t a = 0, b = 0;
    sqlc::Desc oa, ob;
    oa.long_(&a);
    ob.long_(&b);
    std::string seen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, sqlc::fetch("all_c", oa));
        ASSERT_EQ(0, sqlc::fetch("odd_c", ob));
        seen += std::to_string(a) + ":" + std::to_string(b) + " ";
        sqlc::Desc in;
        in.in_long(a);
        ASSERT_EQ(0, sqlc::exec_static("update t set name = 'seen' where n = ?", &in));
    }
    EXPECT_EQ("1:1 2:3 3:5 ", seen);
    EXPECT_EQ(sqlc::SQL_NOTFOUND, sqlc::fetch("odd_c", ob));
    EXPECT_EQ(sqlc::SQL_NOTFOUND, sqlc::fetch("odd_c", ob));
    EXPECT_EQ(0, sqlc::close("odd_c"));
    EXPECT_EQ(sqlc::SQL_CURSOR_CLOSED, sqlc::fetch("odd_c", ob));
    // Reopened, a cursor starts again; an open cursor's statement can be executed meanwhile.
    ASSERT_EQ(0, sqlc::open("all_c", nullptr));
    ASSERT_EQ(0, sqlc::fetch("all_c", oa));
    EXPECT_EQ(1, a);
    sqlc::Desc single;
    int32_t first = 0;
    single.long_(&first);
    EXPECT_EQ(sqlc::SQL_MULTI_ROW, sqlc::execute("all_q", nullptr, &single));
    ASSERT_EQ(0, sqlc::fetch("all_c", oa));
    EXPECT_EQ(2, a);
    EXPECT_EQ(0, sqlc::close("all_c"));
    EXPECT_EQ(3, value("select count(*) from t where name = 'seen'"));
}

TEST_P(Sqlc, InsertCursor) {
    ASSERT_EQ(0, sqlc::prepare("ins", "insert into t (name, n) values (?, ?)"));
    ASSERT_EQ(0, sqlc::declare("ins_c", "ins", true));
    ASSERT_EQ(0, sqlc::open("ins_c", nullptr));
    for (int i = 0; i < 3; ++i) {
        sqlc::Desc in;
        in.in_str("p").in_long(i);
        ASSERT_EQ(0, sqlc::put("ins_c", in));
        EXPECT_EQ(10001 + i, sqlc::status().serial);
    }
    EXPECT_EQ(0, sqlc::close("ins_c"));
    EXPECT_EQ(3, value("select count(*) from t where name = 'p'"));
    ASSERT_EQ(0, sqlc::prepare("sel", "select n from t"));
    EXPECT_EQ(sqlc::SQL_BAD_DESC, sqlc::declare("sel_c", "sel", true));
}

TEST_P(Sqlc, MatchesWithAPatternParameter) {
    insert("a*b", 1);
    insert("axb", 2);
    insert("ab", 3);
    ASSERT_EQ(0, sqlc::prepare("m", "select count(*) from t where name matches ?"));
    struct Case {
        const char* pattern;
        int32_t count;
    } cases[] = {{"a?b", 2}, {"a\\*b", 1}, {"a*", 3}, {"[x]*", 0}, {"A*", 0}};
    for (const Case& c : cases) {
        int32_t n = -1;
        sqlc::Desc in, out;
        in.in_str(c.pattern);
        out.long_(&n);
        ASSERT_EQ(0, sqlc::execute("m", &in, &out));
        EXPECT_EQ(c.count, n) << c.pattern;
    }
}

// LIKE answers alike on every backend, as the database server does: case counts, "%" and "_" are
// the wildcards, and a backslash makes the next character plain unless an ESCAPE clause names
// another character.
TEST_P(Sqlc, LikeIsCaseSensitiveWithABackslashEscape) {
    for (const char* name : {"a.c", "b.c", "A_c", "abc", "a%c", "ab\\c"}) insert(name, 0);
    struct Case {
        const char* where;
        int32_t count;
    } cases[] = {
        {"name like 'A%'", 1},           {"name like 'a%'", 4},         {"name not like 'a%'", 2},
        {"name like '_.c'", 2},          {"name like 'a\\_c'", 0},       {"name like 'A\\_c'", 1},
        {"name like 'a\\%c'", 1},        {"name like '%\\\\%'", 1},      {"name like 'A!_c' escape '!'", 1},
        {"name like 'a_c' escape '!'", 3},
    };
    for (const Case& c : cases) EXPECT_EQ(c.count, value(std::string("select count(*) from t where ") + c.where)) << c.where;
    // A bound pattern, as Tavrin code passes one.
    ASSERT_EQ(0, sqlc::prepare("l", "select count(*) from t where name like ?"));
    for (const Case& c : {Case{"A%", 1}, Case{"%C", 0}, Case{"a\\_c", 0}, Case{"A\\_c", 1}}) {
        int32_t n = -1;
        sqlc::Desc in, out;
        in.in_str(c.where);
        out.long_(&n);
        ASSERT_EQ(0, sqlc::execute("l", &in, &out)) << sqlc::status().message;
        EXPECT_EQ(c.count, n) << c.where;
    }
}

TEST_P(Sqlc, NamesAndDescriptorsAreChecked) {
    sqlc::Desc none;
    int32_t n;
    none.long_(&n);
    EXPECT_EQ(sqlc::SQL_UNKNOWN_NAME, sqlc::execute("nothing", nullptr, nullptr));
    EXPECT_EQ(sqlc::SQL_UNKNOWN_NAME, sqlc::open("nothing_c", nullptr));
    EXPECT_EQ(sqlc::SQL_UNKNOWN_NAME, sqlc::declare("c", "nothing"));
    ASSERT_EQ(0, sqlc::prepare("p", "select n from t where id = ?"));
    EXPECT_EQ(sqlc::SQL_BAD_DESC, sqlc::execute("p", nullptr, &none));
    sqlc::Desc two;
    int32_t m;
    two.long_(&n).long_(&m);
    sqlc::Desc in;
    in.in_long(1);
    insert("x", 1);
    exec("update t set id = 1");
    EXPECT_EQ(sqlc::SQL_BAD_DESC, sqlc::execute("p", &in, &two));
    // One statement per text.
    EXPECT_EQ(sqlc::SQL_SYNTAX, sqlc::exec_immediate("delete from t; delete from t"));
    EXPECT_EQ(1, value("select count(*) from t"));
    EXPECT_GT(sqlc::SQL_NOTFOUND, sqlc::prepare("bad", "select nosuchcolumn from t"));
    EXPECT_FALSE(sqlc::status().message.empty());
}

TEST_P(Sqlc, StatementsPreparedAgainAfterReopen) {
    testhooks::sqlc_record(true);
    insert("a", 1);
    ASSERT_EQ(0, sqlc::prepare("count_q", "select count(*) from t"));
    ASSERT_EQ(0, sqlc::declare("count_c", "count_q"));
    ASSERT_EQ(0, sqlc::close_database());
    int32_t n = 0;
    sqlc::Desc out;
    out.long_(&n);
    EXPECT_EQ(sqlc::SQL_NO_DATABASE, sqlc::execute("count_q", nullptr, &out));
    ASSERT_EQ(0, sqlc::open_database(dbname(), false));
    ASSERT_EQ(0, sqlc::execute("count_q", nullptr, &out));
    EXPECT_EQ(1, n);
    ASSERT_EQ(0, sqlc::open("count_c", nullptr));
    ASSERT_EQ(0, sqlc::fetch("count_c", out));
    EXPECT_EQ(2, testhooks::sqlc_counts("count_q").prepare);
    EXPECT_EQ(2, testhooks::sqlc_counts("count_q").execute);
    EXPECT_EQ(1, testhooks::sqlc_counts("count_c").execute);
    EXPECT_EQ(1, testhooks::sqlc_counts("count_c").fetch);
}

TEST_P(Sqlc, Transactions) {
    EXPECT_EQ(0, sqlc::rollback_work());  // nothing open: nothing to do
    EXPECT_EQ(sqlc::SQL_NOT_IN_TX, sqlc::commit_work());
    ASSERT_EQ(0, sqlc::begin_work());
    EXPECT_EQ(sqlc::SQL_IN_TX, sqlc::begin_work());
    insert("a", 1);
    EXPECT_EQ(0, sqlc::rollback_work());
    EXPECT_FALSE(sqlc::in_transaction());
    EXPECT_EQ(0, value("select count(*) from t"));
    ASSERT_EQ(0, sqlc::begin_work());
    insert("a", 1);
    EXPECT_EQ(0, sqlc::commit_work());
    EXPECT_EQ(1, value("select count(*) from t"));
    // A commit that fails leaves no transaction open and nothing of it stored.
    ASSERT_EQ(0, sqlc::begin_work());
    insert("b", 2);
    testhooks::sqlc_inject("", SqlcOp::Commit, 1, sqlc::SQL_DISK_FULL, sqlc::ISAM_FULL);
    EXPECT_EQ(sqlc::SQL_DISK_FULL, sqlc::commit_work());
    EXPECT_EQ(sqlc::ISAM_FULL, sqlc::status().isam);
    EXPECT_FALSE(sqlc::in_transaction());
    EXPECT_EQ(1, value("select count(*) from t"));
}

TEST_P(Sqlc, FaultInjection) {
    testhooks::sqlc_record(true);
    insert("a", 1);
    insert("b", 2);
    ASSERT_EQ(0, sqlc::prepare("q", "select n from t order by n"));
    ASSERT_EQ(0, sqlc::declare("q_c", "q"));
    // The second fetch fails, once; the cursor stays where it was.
    testhooks::sqlc_inject("q_c", SqlcOp::Fetch, 2, -243, sqlc::ISAM_NOT_POSITIONED);
    int32_t n = 0;
    sqlc::Desc out;
    out.long_(&n);
    ASSERT_EQ(0, sqlc::open("q_c", nullptr));
    EXPECT_EQ(0, sqlc::fetch("q_c", out));
    EXPECT_EQ(-243, sqlc::fetch("q_c", out));
    EXPECT_EQ(sqlc::ISAM_NOT_POSITIONED, sqlc::status().isam);
    EXPECT_EQ(0, sqlc::fetch("q_c", out));
    EXPECT_EQ(2, n);
    // A static statement by its text; several calls in a row; the transaction calls by kind.
    testhooks::sqlc_inject("lock table t in share mode", SqlcOp::Execute, 1, -9002, sqlc::ISAM_LOCKED, 2);
    EXPECT_EQ(-9002, sqlc::exec_static(" lock table t in share mode", nullptr));
    EXPECT_EQ(-9002, sqlc::exec_static(" lock table t in share mode", nullptr));
    EXPECT_EQ(0, sqlc::exec_static(" lock table t in share mode", nullptr));
    testhooks::sqlc_inject("*", SqlcOp::Begin, 1, -9003, sqlc::ISAM_DEADLOCK);
    EXPECT_EQ(-9003, sqlc::begin_work());
    EXPECT_FALSE(sqlc::in_transaction());
    testhooks::sqlc_inject(dbname(), SqlcOp::Connect, 1, sqlc::SQL_DB_LOCKED, 0);
    EXPECT_EQ(sqlc::SQL_DB_LOCKED, sqlc::open_database(dbname(), false));
    const std::vector<std::string>& log = testhooks::sqlc_log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ("connect " + dbname(), log.back());
}

TEST_P(Sqlc, AdministrationStatements) {
    insert("a", 1);
    exec("set lock mode to wait");
    exec("set lock mode to not wait");
    exec("set isolation to dirty read");
    exec("UPDATE STATISTICS;");
    exec("UPDATE STATISTICS HIGH for table t( n ) ;");
    exec("create index t_n on t (n)");
    EXPECT_EQ(1, value("select count(*) from sysindices where idxname='t_n'"));
    exec("rename table t to t2");
    EXPECT_EQ(1, value("select count(*) from t2"));
    EXPECT_EQ(0, value("select count(*) from systables where tabname in ('t')"));
    EXPECT_EQ(1, value("select count(*) from systables where tabname = \"t2\""));
    // The embedded database has no users; a server has them (sqlc_pg_test.cpp).
    if (sqlc::backend_name() == "sqlite") {
        EXPECT_EQ(sqlc::SQL_UNSUPPORTED, sqlc::exec_immediate("alter user vrk_root identified by secret"));
    }
    ASSERT_EQ(0, sqlc::begin_work());
    exec(" lock table t2 in share mode");
    EXPECT_EQ(0, sqlc::commit_work());
    EXPECT_EQ(2, value("select first 1 count(*) + 1 from t2"));
}

TEST_P(Sqlc, ExplainWritesThePlans) {
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir());
    exec("set explain on");
    ASSERT_EQ(0, sqlc::prepare("plan", "select n from t where id = ?"));
    exec("set explain off");
    std::filesystem::current_path(cwd);
    std::ifstream in(dir() + "/sqexplain.out");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("select n from t where id = ")) << text;
    EXPECT_NE(std::string::npos, text.find("QUERY PLAN")) << text;
}

TEST_P(Sqlc, DatabasesByName) {
    ASSERT_EQ(0, sqlc::close_database());
    EXPECT_EQ(sqlc::SQL_NO_DATABASE, sqlc::exec_immediate("select 1"));
    EXPECT_EQ(sqlc::SQL_NO_DATABASE, sqlc::prepare("p", "select 1"));
    EXPECT_EQ(sqlc::SQL_DB_MISSING, sqlc::open_database("nosuch@test", false));
    EXPECT_EQ(sqlc::SQL_DB_MISSING, sqlc::open_database("../x@test", false));
    EXPECT_EQ(sqlc::SQL_DB_EXISTS, sqlc::create_database(dbname()));
    // Without a server in the name, the one of ORVANDELSERVER.
    std::string bare = dbname().substr(0, dbname().find('@'));
    ASSERT_EQ(0, sqlc::open_database(bare, false)) << sqlc::status().message;
    EXPECT_EQ(0, value("select count(*) from t"));
    // A second holder in this process counts as another process: shared opens agree, exclusive not.
    ASSERT_EQ(0, sqlc::close_database());
    ASSERT_EQ(0, sqlc::open_database(dbname(), true));
    auto other = sqlc::make_backend(GetParam());
    sqlc::Env env = client_env();
    sqlc::StatusArea st;
    EXPECT_EQ(sqlc::SQL_DB_LOCKED, other->open(dbname(), false, env, st));
    ASSERT_EQ(0, sqlc::close_database());
    ASSERT_EQ(0, sqlc::open_database(dbname(), false));
    EXPECT_EQ(0, other->open(dbname(), false, env, st)) << st.message;
    EXPECT_EQ(sqlc::SQL_DB_LOCKED, sqlc::open_database(dbname(), true));
    other->close(st);
}

// Renaming: the new name is there whole with every row, or nothing changes.
TEST_P(Sqlc, RenamingADatabase) {
    insert("kept", 7);
    ASSERT_EQ(0, sqlc::close_database());
    const std::string taken = make_database("taken");
    const std::string base = dbname().substr(0, dbname().find('@'));
    const std::string moved = base + ".moved@test";
    // Open elsewhere: refused while so.
    auto other = sqlc::make_backend(GetParam());
    sqlc::StatusArea st;
    ASSERT_EQ(0, other->open(dbname(), false, client_env(), st)) << st.message;
    EXPECT_EQ(sqlc::SQL_DB_LOCKED, sqlc::rename_database(dbname(), moved));
    other->close(st);
    EXPECT_EQ(sqlc::SQL_DB_EXISTS, sqlc::rename_database(dbname(), taken));
    EXPECT_EQ(sqlc::SQL_DB_MISSING, sqlc::rename_database("nosuch@test", moved));
    EXPECT_EQ(sqlc::SQL_UNSUPPORTED, sqlc::rename_database(dbname(), base + ".moved@elsewhere"));
    ASSERT_EQ(0, sqlc::open_database(dbname(), false)) << sqlc::status().message;
    EXPECT_EQ(1, value("select count(*) from t where name = 'kept'"));
    ASSERT_EQ(0, sqlc::close_database());
    ASSERT_EQ(0, sqlc::rename_database(dbname(), moved)) << sqlc::status().message;
    EXPECT_EQ(sqlc::SQL_DB_MISSING, sqlc::open_database(dbname(), false));
    ASSERT_EQ(0, sqlc::open_database(moved, false)) << sqlc::status().message;
    EXPECT_EQ(1, value("select count(*) from t where name = 'kept'"));
    // A write lands in the database of the new name.
    insert("after", 8);
    EXPECT_EQ(2, value("select count(*) from t"));
    ASSERT_EQ(0, sqlc::close_database());
    ASSERT_EQ(0, sqlc::rename_database(moved, dbname())) << sqlc::status().message;
    ASSERT_EQ(0, sqlc::open_database(dbname(), false));
    EXPECT_EQ(2, value("select count(*) from t"));
}

TEST_P(Sqlc, LockWaitAndNotWait) {
    // Another connection writes: it holds the table (the embedded backend's writer holds the
    // database from its begin).
    auto other = sqlc::make_backend(GetParam());
    sqlc::StatusArea ost;
    ASSERT_EQ(0, other->open(dbname(), false, client_env(), ost)) << ost.message;
    ASSERT_EQ(0, other->begin(ost)) << ost.message;
    ASSERT_EQ(0, other->lock_table("t", true, ost)) << ost.message;
    // A write in a transaction of ours: the first failure of begin and insert, and its ISAM code.
    int32_t isam = 0;
    auto write = [&isam] {
        int rc = sqlc::begin_work();
        if (rc == 0) {
            sqlc::Desc in;
            in.in_str("a").in_long(1);
            rc = sqlc::exec_static("insert into t (name, n) values (?, ?)", &in);
        }
        isam = sqlc::status().isam;
        sqlc::rollback_work();
        return rc;
    };
    exec("set lock mode to not wait");
    EXPECT_EQ(sqlc::SQL_LOCK_WAIT, write());
    EXPECT_EQ(sqlc::ISAM_LOCKED, isam);
    sqlc::Desc in;
    in.in_str("a").in_long(1);
    EXPECT_EQ(sqlc::SQL_LOCK_WAIT, sqlc::exec_static("insert into t (name, n) values (?, ?)", &in));
    // Readers never wait for the writer.
    EXPECT_EQ(0, value("select count(*) from t"));
    exec("set lock mode to wait 1");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sqlc::SQL_LOCK_WAIT, write());
    EXPECT_LE(900, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_FALSE(sqlc::in_transaction());
    ASSERT_EQ(0, other->commit(ost)) << ost.message;
    other->close(ost);
    exec("set lock mode to wait");
    EXPECT_EQ(0, sqlc::begin_work());
    EXPECT_EQ(0, sqlc::commit_work());
}

// Opening waits for a moment another engine holds the file (a write, a checkpoint), whatever the
// lock mode: the file of the embedded backend only.
TEST_P(Sqlc, OpenWaitsWhileTheFileIsHeld) {
    if (GetParam() != "sqlite") return;
    ASSERT_EQ(0, sqlc::close_database());
    const std::string file = dir() + "/test/" + dbname().substr(0, dbname().find('@')) + ".sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; DELETE FROM t", nullptr,
                                      nullptr, nullptr));
    std::thread release([db] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    });
    EXPECT_EQ(0, sqlc::open_database(dbname(), false)) << sqlc::status().message;
    release.join();
    EXPECT_EQ(0, value("select count(*) from t"));
}

TEST_P(Sqlc, DuplicateKeyAndFullDisk) {
    exec("create unique index t_name on t (name)");
    insert("a", 1);
    sqlc::Desc in;
    in.in_str("a").in_long(2);
    EXPECT_EQ(sqlc::SQL_DUPKEY, sqlc::exec_static("insert into t (name, n) values (?, ?)", &in));
    EXPECT_EQ(sqlc::ISAM_DUPKEY, sqlc::status().isam);
    // Inside a transaction the failed statement alone is undone; the transaction goes on.
    ASSERT_EQ(0, sqlc::begin_work());
    sqlc::Desc b;
    b.in_str("b").in_long(3);
    EXPECT_EQ(0, sqlc::exec_static("insert into t (name, n) values (?, ?)", &b));
    EXPECT_EQ(sqlc::SQL_DUPKEY, sqlc::exec_static("insert into t (name, n) values (?, ?)", &in));
    EXPECT_EQ(sqlc::SQL_DUPKEY, sqlc::exec_static("insert into t (name, n) values (?, ?)", &b));
    sqlc::Desc c;
    c.in_str("c").in_long(4);
    EXPECT_EQ(0, sqlc::exec_static("insert into t (name, n) values (?, ?)", &c));
    EXPECT_EQ(0, sqlc::commit_work()) << sqlc::status().message;
    EXPECT_EQ(3, value("select count(*) from t"));
    // A database at its size limit is full (a limit only the embedded backend can be given).
    if (sqlc::backend_name() != "sqlite") return;
    exec("PRAGMA max_page_count = 20");
    sqlc::Locator big;
    big.kind = sqlc::LocKind::Bytes;
    big.data.assign(200000, 'x');
    sqlc::Desc bin;
    bin.locator(&big);
    EXPECT_EQ(sqlc::SQL_DISK_FULL, sqlc::exec_static("insert into t (bin) values (?)", &bin));
    EXPECT_EQ(sqlc::ISAM_FULL, sqlc::status().isam);
}

// The embedded backend's file, filled with ROWS rows of 600 bytes each (through SQLite itself, the
// layer's connection closed meanwhile, so that the rows end in the file, not its WAL); the layer's
// connection is open again afterwards.
void fill_embedded_file(const std::string& dir, const std::string& dbname, int rows) {
    const std::string file = dir + "/test/" + dbname.substr(0, dbname.find('@')) + ".sqlite";
    ASSERT_EQ(0, sqlc::close_database());
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    const std::string fill = "DELETE FROM t; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                             std::to_string(rows) + ") INSERT INTO t (name, n, txt) SELECT 'r' || i, i, " +
                             "printf('%.600c', 'x') FROM k";
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    sqlite3_close(db);  // the last connection: the WAL goes into the file
    ASSERT_EQ(0, sqlc::open_database(dbname, false)) << sqlc::status().message;
}

// The read calls this process has made so far.
long read_calls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long n = -1;
    while (io >> key >> n)
        if (key == "syscr:") return n;
    return -1;
}

// The embedded backend's page cache holds up to 8 MiB of the repository file, four times SQLite's
// default: the pages of a repository of 5 MB, read again, are found in memory (no read of the
// file); a repository of 20 MB read whole leaves SQLite holding no more than the 8 MiB (the rest
// stays in the system's page cache, which the engines on one machine share).
TEST_P(Sqlc, PageCacheKeepsEightMegabytesOfTheFile) {
    if (backend() != "sqlite") GTEST_SKIP() << "the server keeps the pages of its databases";
    const std::string whole = "select count(*) from t where length(txt) = 600";
    struct Case {
        int rows;
        bool read_again;  // the second reading reads the file again
    } cases[] = {{8000, false}, {30000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        fill_embedded_file(dir(), dbname(), c.rows);
        const sqlite3_int64 memory_before = sqlite3_memory_used();
        EXPECT_EQ(c.rows, value(whole));
        const long calls_before = read_calls();
        ASSERT_LE(0, calls_before);
        EXPECT_EQ(c.rows, value(whole));
        const long calls = read_calls() - calls_before;
        if (c.read_again) {
            EXPECT_LT(c.rows / 10, calls);
        } else {
            EXPECT_GT(10, calls);
        }
        const sqlite3_int64 held = sqlite3_memory_used() - memory_before;
        EXPECT_GT((8 + 2) << 20, held) << "SQLite holds " << held << " bytes more after reading the file";
    }
}

TEST_P(Sqlc, EnvironmentEntries) {
    EXPECT_EQ(sqlc::SQL_BAD_DESC, sqlc::putenv("NOEQUALS"));
    EXPECT_EQ(sqlc::SQL_BAD_DESC, sqlc::putenv("=x"));
    EXPECT_EQ(0, sqlc::putenv("WIN32PASS=se=cret"));
    EXPECT_EQ("se=cret", sqlc::env_value("WIN32PASS"));
    EXPECT_EQ("", sqlc::env_value("NOTSET"));
}

TEST_P(Sqlc, ClockAndBackends) {
    sqlc::set_clock([] { return int64_t{1234}; });
    EXPECT_EQ(1234, sqlc::now());
    sqlc::set_clock(nullptr);
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(sqlc::now()), 2.0);
    EXPECT_EQ(sqlc::SQL_UNSUPPORTED, sqlc::set_backend("nosuch"));
    EXPECT_TRUE(sqlc::database_is_open());  // an unknown backend changes nothing
    sqlc::register_backend("stand_in", [backend = GetParam()] { return sqlc::make_backend(backend); });
    std::vector<std::string> names = sqlc::backend_names();
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "stand_in"));
    // Statements prepared before a change of backend are prepared again on the new one.
    ASSERT_EQ(0, sqlc::prepare("kept", "select count(*) from t"));
    ASSERT_EQ(0, sqlc::set_backend("stand_in"));
    EXPECT_FALSE(sqlc::database_is_open());
    ASSERT_EQ(0, sqlc::open_database(dbname(), false));
    int32_t n = -1;
    sqlc::Desc out;
    out.long_(&n);
    EXPECT_EQ(0, sqlc::execute("kept", nullptr, &out));
    EXPECT_EQ(0, n);
}

INSTANTIATE_DB_TESTS(Sqlc);

// The embedded backend's result codes in the layer's codes.
TEST(SqlcSqlite, ErrorMapping) {
    struct Case {
        int rc;
        bool waited, wait_mode;
        int32_t sqlcode, isam;
    } cases[] = {
        {SQLITE_CONSTRAINT_UNIQUE, false, false, sqlc::SQL_DUPKEY, sqlc::ISAM_DUPKEY},
        {SQLITE_CONSTRAINT_PRIMARYKEY, false, false, sqlc::SQL_DUPKEY, sqlc::ISAM_DUPKEY},
        {SQLITE_CONSTRAINT_NOTNULL, false, false, sqlc::SQL_CONSTRAINT, 0},
        {SQLITE_BUSY, true, true, sqlc::SQL_LOCK_WAIT, sqlc::ISAM_LOCKED},
        {SQLITE_BUSY, true, false, sqlc::SQL_LOCK_WAIT, sqlc::ISAM_LOCKED},
        {SQLITE_BUSY, false, true, sqlc::SQL_DEADLOCK, sqlc::ISAM_DEADLOCK},
        {SQLITE_BUSY_SNAPSHOT, true, true, sqlc::SQL_DEADLOCK, sqlc::ISAM_DEADLOCK},
        {SQLITE_LOCKED, false, false, sqlc::SQL_LOCK_WAIT, sqlc::ISAM_LOCKED},
        {SQLITE_FULL, false, false, sqlc::SQL_DISK_FULL, sqlc::ISAM_FULL},
        {SQLITE_CANTOPEN, false, false, sqlc::SQL_DB_MISSING, 0},
        {SQLITE_NOTADB, false, false, sqlc::SQL_DB_MISSING, 0},
        {SQLITE_MISMATCH, false, false, sqlc::SQL_BAD_DESC, 0},
        {SQLITE_IOERR, false, false, sqlc::SQL_ERROR, 0},
        {SQLITE_ERROR, false, false, sqlc::SQL_ERROR, 0},
    };
    for (const Case& c : cases) {
        sqlc::StatusArea st;
        EXPECT_EQ(c.sqlcode, sqlc::sqlite_map_error(c.rc, c.waited, c.wait_mode, st)) << c.rc;
        EXPECT_EQ(c.sqlcode, st.sqlcode) << c.rc;
        EXPECT_EQ(c.isam, st.isam) << c.rc;
        EXPECT_FALSE(st.message.empty()) << c.rc;
    }
}

}  // namespace sqlc_test
