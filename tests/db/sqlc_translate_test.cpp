// The vendor-dialect translator: texts of the database layer and of Tavrin queries, as the
// embedded backend gets them, and the session/administration statements read from their words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sql/sqlc_backend.h"

namespace sqlc_translate_test {

using sqlc::Command;
using sqlc::Translation;

// Runs vendor SQL through sqlc::translate for a SQLite and a PostgreSQL dialect and compares the
// result field by field. A text comes back as rewritten SQL, as a parsed Command or as an error
// with a code, and the tests take these three outcomes in turn. A create-table command carries a
// TableSpec, which goes on into the dialect's create_table to check the final DDL. No statement is
// run here; only texts and fields are compared. Both accessors build their backend on first use
// and return the same Dialect object from then on.
const sqlc::Dialect& sqlite() {
    static auto be = sqlc::make_sqlite_backend();
    return be->dialect();
}

const sqlc::Dialect& postgresql() {
    // The backend is a function static, so it lives until the program ends and the returned
    // reference can be used in every test.
    static auto be = sqlc::make_postgres_backend();
    return be->dialect();
}

// Each vendor text as the embedded backend and as the server backend run it.
TEST(SqlcTranslate, SqlTextsForEachBackend) {
    // PostgreSQL's counterpart of an integer rowid, built from ctid, whose text is "(block,item)".
    // Read as a point, block 3 and item 7 give 3 * 1024 + 7 = 3079.
    const std::string rowid = "((ctid::text::point)[0]::bigint * 1024 + (ctid::text::point)[1]::bigint)";
    struct Case {
        std::string vendor;
        std::string sqlite;
        std::string pg;
        // Number of ? markers outside string literals: 'what? ''no'' ?' adds none, so that query
        // has one parameter. PostgreSQL numbers them $1, $2 and so on from left to right.
        int params;
        // Zero-based positions of the parameters that stand as a MATCHES pattern. In "cvtype = ?
        // and name matches ? and version matches ?" they are 1 and 2. A literal pattern is
        // converted inside the SQL text and is not listed.
        std::vector<int> patterns;
    };
    // FIRST and SKIP move to the end as LIMIT and OFFSET. An ascending sort key gets NULLS FIRST
    // on PostgreSQL and a descending one NULLS LAST, because its defaults are the reverse of
    // SQLite's; a key that already names its null order is left alone, and subqueries follow the
    // same rule. UNIQUE becomes DISTINCT in a select but stays in "create unique index". Double
    // quotes delimit strings, so "jo's" turns into 'jo''s'. A removed comment still separates
    // words: a{x}from becomes "a from".
    const Case cases[] = {
        {"select unique(strval) from attrib where name = ? for read only",
         "select DISTINCT(strval) from attrib where name = ?", "select DISTINCT(strval) from attrib where name = $1", 1,
         {}},
        // A row lock: the server's own clause, at the very end; SQLite's write lock holds already.
        {"select id from compver where id = ? for update", "select id from compver where id = ?",
         "select id from compver where id = $1 FOR UPDATE", 1, {}},
        {"select first 1 id from compver where id = ? for update", "select id from compver where id = ? LIMIT 1",
         "select id from compver where id = $1 LIMIT 1 FOR UPDATE", 1, {}},
        {"select unique count ( * ) from bind where has_parent = ? and has_asm = ?",
         "select DISTINCT count ( * ) from bind where has_parent = ? and has_asm = ?",
         "select DISTINCT count ( * ) from bind where has_parent = $1 and has_asm = $2", 2, {}},
        {"delete from release where id not in ( select unique ( release ) from compver where release is not null )",
         "delete from release where id not in ( select DISTINCT ( release ) from compver where release is not null )",
         "delete from release where id not in ( select DISTINCT ( release ) from compver where release is not null )",
         0, {}},
        {"create unique index cv_name on compver (name, cvtype, subsystem, version)",
         "create unique index cv_name on compver (name, cvtype, subsystem, version)",
         "create unique index cv_name on compver (name, cvtype, subsystem, version) NULLS NOT DISTINCT", 0, {}},
        {"create  index cv_cvtype on compver (cvtype)", "create  index cv_cvtype on compver (cvtype)",
         "create  index cv_cvtype on compver (cvtype)", 0, {}},
        {"select id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where info matches ?",
         "select id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where info GLOB ?",
         "select id, tag, info, ui_info, is_bsite_of, has_bstype, has_next_bs from bsite where info ~ $1", 1, {0}},
        {"select id from compver where cvtype = ? and name matches ? and version matches ?",
         "select id from compver where cvtype = ? and name GLOB ? and version GLOB ?",
         "select id from compver where cvtype = $1 and name ~ $2 and version ~ $3", 3, {1, 2}},
        {"select id from compver where name matches 'a\\*b?[^x]*'", "select id from compver where name GLOB 'a[*]b?[^x]*'",
         "select id from compver where name ~ '^a\\*b.[^x].*$'", 0, {}},
        {"update attrib set (textval, modify_time) = \t\t\t(?, ?) where id = ?",
         "update attrib set (textval, modify_time) = \t\t\t(?, ?) where id = ?",
         "update attrib set (textval, modify_time) = \t\t\t($1, $2) where id = $3", 3, {}},
        {"select first 10 id from compver", "select id from compver LIMIT 10", "select id from compver LIMIT 10", 0, {}},
        {"select skip 5 first 10 unique name from compver order by name",
         "select DISTINCT name from compver order by name LIMIT 10 OFFSET 5",
         "select DISTINCT name from compver order by name NULLS FIRST LIMIT 10 OFFSET 5", 0, {}},
        {"select id, b from ids order by b desc, (id + 1), name nulls last",
         "select id, b from ids order by b desc, (id + 1), name nulls last",
         "select id, b from ids order by b desc NULLS LAST, (id + 1) NULLS FIRST, name nulls last", 0, {}},
        {"select a from t where a in (select b from u order by b) order by a",
         "select a from t where a in (select b from u order by b) order by a",
         "select a from t where a in (select b from u order by b NULLS FIRST) order by a NULLS FIRST", 0, {}},
        {"select name from compver where owner = \"jo's\"", "select name from compver where owner = 'jo''s'",
         "select name from compver where owner = 'jo''s'", 0, {}},
        {"select 'what? ''no'' ?' from compver where id = ?", "select 'what? ''no'' ?' from compver where id = ?",
         "select 'what? ''no'' ?' from compver where id = $1", 1, {}},
        {"select a {the first} from t -- trailing note", "select a from t", "select a from t", 0, {}},
        {"select a{x}from t", "select a from t", "select a from t", 0, {}},
        {"  delete from control where id = ? ;  ", "delete from control where id = ?",
         "delete from control where id = $1", 1, {}},
        {"select count(*) from sysindices where idxname='cv_name'",
         "SELECT count(*) FROM (SELECT name FROM sqlite_master WHERE type = 'index' UNION ALL SELECT name FROM "
         "sqlite_temp_master WHERE type = 'index') WHERE name = 'cv_name'",
         "SELECT count(*) FROM pg_class WHERE relkind IN ('i', 'I') AND relname = 'cv_name' AND (relnamespace = "
         "current_schema()::regnamespace OR relnamespace = pg_my_temp_schema())",
         0, {}},
        {"select count ( * ) from systables where tabname in ( \"attrib\" , \"bind\" , \"bsite\" , \"compver\" , "
         "\"relate\" )",
         "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('attrib', 'bind', 'bsite', 'compver', "
         "'relate')",
         "SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() AND tablename IN ('attrib', 'bind', "
         "'bsite', 'compver', 'relate')",
         0, {}},
        {"select max(rowid) from compver", "select max(rowid) from compver", "select max(" + rowid + ") from compver",
         0, {}},
        {"select t.rowid from compver t", "select t.rowid from compver t", "select t.rowid from compver t", 0, {}},
    };
    for (const Case& c : cases) {
        // Both dialects share the expected parameter count and pattern positions; only the SQL
        // text differs.
        for (const sqlc::Dialect* d : {&sqlite(), &postgresql()}) {
            Translation tr = sqlc::translate(c.vendor, *d);
            // Stops the whole test at the first text that is not plain SQL, printing the
            // translator's message; the checks below let the loop go on.
            ASSERT_EQ(Translation::Kind::Sql, tr.kind) << c.vendor << ": " << tr.message;
            // The expected text is chosen by address, which works because sqlite() returns the
            // same object on each call.
            EXPECT_EQ(d == &sqlite() ? c.sqlite : c.pg, tr.sql) << c.vendor;
            EXPECT_EQ(c.params, tr.params) << c.vendor;
            EXPECT_EQ(c.patterns, tr.pattern_params) << c.vendor;
        }
    }
}

// An insert reports its target table next to the SQL, so the name can be had without parsing the
// text again. A select leaves is_insert false and sets is_select.
TEST(SqlcTranslate, InsertKnowsItsTable) {
    Translation tr = sqlc::translate(
        "insert into compver (subsystem, cvtype, name, version, owner, status, create_time, modify_time, is_asm, "
        "is_model, is_product, has_cvtype, has_model, release) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        sqlite());
    EXPECT_TRUE(tr.is_insert);
    EXPECT_EQ("compver", tr.insert_table);
    EXPECT_EQ(14, tr.params);
    EXPECT_FALSE(sqlc::translate("select id from compver", sqlite()).is_insert);
    EXPECT_TRUE(sqlc::translate("select id from compver", sqlite()).is_select);
}

// Keywords match in either case, and leading blanks and a closing semicolon are accepted. The rows
// also fix the default of each field a command does not use: 0, false, -1 or an empty string.
TEST(SqlcTranslate, CommandsByLeadingWords) {
    using K = Command::Kind;
    struct Case {
        const char* text;
        K kind;
        // Isolation strength, from 0 for dirty read up to 3 for repeatable read.
        int level;
        // Meaning depends on the kind: waiting for locks, explain switched on, or an exclusive
        // rather than a shared table lock.
        bool flag;
        // Lock wait limit. It is -1 when the text gives no number, so "wait" and "not wait" both
        // have -1 and differ only in flag.
        int seconds;
        const char* table;
        // The new name in a rename, or the user name in ALTER USER.
        const char* target;
    };
    const Case cases[] = {
        {"set isolation to dirty read", K::SetIsolation, 0, false, -1, "", ""},
        {"set isolation to committed read", K::SetIsolation, 1, false, -1, "", ""},
        {"SET ISOLATION TO CURSOR STABILITY", K::SetIsolation, 2, false, -1, "", ""},
        {"set isolation to repeatable read", K::SetIsolation, 3, false, -1, "", ""},
        {"set lock mode to wait", K::SetLockMode, 0, true, -1, "", ""},
        {"set lock mode to wait 5", K::SetLockMode, 0, true, 5, "", ""},
        {"set lock mode to not wait", K::SetLockMode, 0, false, -1, "", ""},
        {"set explain on", K::SetExplain, 0, true, -1, "", ""},
        {" lock table bind in share mode", K::LockTable, 0, false, -1, "bind", ""},
        {"lock table relate in exclusive mode", K::LockTable, 0, true, -1, "relate", ""},
        {"UPDATE STATISTICS;", K::UpdateStatistics, 0, false, -1, "", ""},
        {"UPDATE STATISTICS MEDIUM for table attrib distributions only;", K::UpdateStatistics, 0, false, -1, "attrib",
         ""},
        {"UPDATE STATISTICS HIGH for table compver( has_super_type ) ;", K::UpdateStatistics, 0, false, -1, "compver",
         ""},
        {"rename table compver to compver_old", K::RenameTable, 0, false, -1, "compver", "compver_old"},
        {"alter user vrk_root identified by 'x y'", K::AlterUser, 0, false, -1, "", "vrk_root"},
        {"begin work", K::Begin, 0, false, -1, "", ""},
        {"commit work;", K::Commit, 0, false, -1, "", ""},
        {"rollback", K::Rollback, 0, false, -1, "", ""},
    };
    for (const Case& c : cases) {
        Translation tr = sqlc::translate(c.text, sqlite());
        ASSERT_EQ(Translation::Kind::Command, tr.kind) << c.text << ": " << tr.message;
        EXPECT_EQ(c.kind, tr.cmd.kind) << c.text;
        EXPECT_EQ(c.level, tr.cmd.level) << c.text;
        EXPECT_EQ(c.flag, tr.cmd.flag) << c.text;
        EXPECT_EQ(c.seconds, tr.cmd.seconds) << c.text;
        EXPECT_EQ(c.table, tr.cmd.table) << c.text;
        EXPECT_EQ(c.target, tr.cmd.target) << c.text;
    }
    // Checked apart from the table because it fills column and start, which Case does not have.
    // The start value is kept as written, 20001, and not as the last used id.
    Translation serial = sqlc::translate("ALTER TABLE compver MODIFY (id serial (20001))", sqlite());
    ASSERT_EQ(K::AlterSerial, serial.cmd.kind);
    EXPECT_EQ("compver", serial.cmd.table);
    EXPECT_EQ("id", serial.cmd.column);
    EXPECT_EQ(20001, serial.cmd.start);
    // The quotes are stripped and the blank inside them survives.
    EXPECT_EQ("x y", sqlc::translate("alter user vrk_root identified by 'x y'", sqlite()).cmd.text);
}

// An unclosed string or comment is a syntax error, and so is anything after the semicolon of a
// command, so one text cannot carry a second statement. A $ in a name has its own code. In LOCK
// TABLE a double-quoted word is a string and not a name, while the sysindices query needs a quoted
// index name and refuses a bare word. MODIFY to varchar is reported as unsupported, unlike the
// serial form accepted above.
TEST(SqlcTranslate, RefusedTexts) {
    struct Case {
        const char* text;
        int32_t code;
    };
    const Case cases[] = {
        {"select 'open from t", sqlc::SQL_SYNTAX},
        {"select a { open from t", sqlc::SQL_SYNTAX},
        {"rename table compver to x$y", sqlc::SQL_BAD_IDENT},
        {"rename table a to b; drop table c", sqlc::SQL_SYNTAX},
        {"set lock mode to wait; delete from compver", sqlc::SQL_SYNTAX},
        {"lock table \"bind\" in share mode", sqlc::SQL_SYNTAX},
        {"create table t$1 (a integer)", sqlc::SQL_BAD_IDENT},
        {"create table t (a blob)", sqlc::SQL_SYNTAX},
        {"alter table compver modify (name varchar(10))", sqlc::SQL_UNSUPPORTED},
        {"set isolation to nonsense", sqlc::SQL_SYNTAX},
        {"select count(*) from sysindices where idxname = cv_name", sqlc::SQL_SYNTAX},
    };
    for (const Case& c : cases) {
        Translation tr = sqlc::translate(c.text, sqlite());
        EXPECT_EQ(Translation::Kind::Error, tr.kind) << c.text;
        EXPECT_EQ(c.code, tr.error) << c.text;
    }
}

// The table statements of the schema as the vendor wrote them, and as the embedded backend runs them.
TEST(SqlcTranslate, CreateTableFromTheVendorText) {
    Translation tr = sqlc::translate(
        "create table control (id serial(10001), nextid integer, info varchar(255,81)) lock mode row;", sqlite());
    ASSERT_EQ(Translation::Kind::Command, tr.kind) << tr.message;
    ASSERT_EQ(Command::Kind::CreateTable, tr.cmd.kind);
    // Refers into tr, so tr has to outlive t.
    const sqlc::TableSpec& t = tr.cmd.spec;
    EXPECT_EQ("control", t.name);
    // Must be an ASSERT: the lines below index up to columns[2].
    ASSERT_EQ(3u, t.columns.size());
    EXPECT_EQ(sqlc::ColType::Serial, t.columns[0].type);
    EXPECT_EQ(10001, t.columns[0].start);
    EXPECT_EQ(sqlc::ColType::Varchar, t.columns[2].type);
    EXPECT_EQ(255, t.columns[2].width);
    EXPECT_EQ(81, t.columns[2].reserve);
    // The width 255 reaches the DDL; the reserve 81 and the lock mode do not. sqlite_sequence
    // stores the last id used, so 10000 makes 10001 the first one handed out. The insert comes
    // second because SQLite creates that table along with the first AUTOINCREMENT table.
    EXPECT_EQ((std::vector<std::string>{
                  "CREATE TABLE control (id INTEGER PRIMARY KEY AUTOINCREMENT, nextid INTEGER, info VARCHAR(255))",
                  "INSERT INTO sqlite_sequence (name, seq) VALUES ('control', 10000)"}),
              sqlite().create_table(t));

    Translation attrib = sqlc::translate(
        "create table attrib (id serial(10001), name varchar(32,18), modify_time integer, textval text, binval byte, "
        "strval varchar(64,64), intval integer, floatval float, is_attr_of integer, has_attype integer) extent size "
        "4096 next size 16384 lock mode row;",
        sqlite());
    ASSERT_EQ(Command::Kind::CreateTable, attrib.cmd.kind) << attrib.message;
    // Only the first statement is compared, as the second one seeds the sequence. The extent sizes
    // are dropped, byte becomes BLOB and float becomes REAL.
    EXPECT_EQ("CREATE TABLE attrib (id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR(32), modify_time INTEGER, "
              "textval TEXT, binval BLOB, strval VARCHAR(64), intval INTEGER, floatval REAL, is_attr_of INTEGER, "
              "has_attype INTEGER)",
              sqlite().create_table(attrib.cmd.spec)[0]);
}

// The ^ and $ are needed because MATCHES covers the whole value while ~ finds a match anywhere in
// it. A backslash makes the next character literal, so \* stays escaped but \b becomes a plain b;
// a backslash at the very end stands for itself. Characters special only to regular expressions,
// such as . + ( and |, get escaped. A "[" that is never closed is literal, and a "]" right after
// the opening bracket belongs to the set.
TEST(SqlcTranslate, MatchPatternsForRegularExpressions) {
    const struct {
        const char* vendor;
        const char* regex;
    } cases[] = {
        {"a*", "^a.*$"},          {"a?c", "^a.c$"},         {"[a-c]x", "^[a-c]x$"},   {"[^a]x", "^[^a]x$"},
        {"a\\*", "^a\\*$"},       {"a\\?", "^a\\?$"},       {"\\[x\\]", "^\\[x\\]$"}, {"a\\b", "^ab$"},
        {"end\\", "^end\\\\$"},    {"a.b+c", "^a\\.b\\+c$"}, {"[]x]", "^[\\]x]$"},     {"[a", "^\\[a$"},
        {"(x|y){2}$", "^\\(x\\|y\\)\\{2\\}\\$$"}, {"", "^$"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.regex, postgresql().match_pattern(c.vendor)) << c.vendor;
}

TEST(SqlcTranslate, TableStatementsForPostgresql) {
    Translation tr = sqlc::translate(
        "create table control (id serial(10001), nextid integer, info varchar(255,81)) lock mode row;", postgresql());
    ASSERT_EQ(Command::Kind::CreateTable, tr.cmd.kind) << tr.message;
    // One statement is enough here, since an identity column takes its first value, 10001,
    // directly. BY DEFAULT still lets an insert supply its own id.
    EXPECT_EQ((std::vector<std::string>{"CREATE TABLE control (id integer GENERATED BY DEFAULT AS IDENTITY (START WITH "
                                        "10001) PRIMARY KEY, nextid integer, info varchar(255))"}),
              postgresql().create_table(tr.cmd.spec));
    Translation attrib = sqlc::translate(
        "create table attrib (id serial(10001), textval text, binval byte, floatval float, c char(3))", postgresql());
    EXPECT_EQ("CREATE TABLE attrib (id integer GENERATED BY DEFAULT AS IDENTITY (START WITH 10001) PRIMARY KEY, "
              "textval text, binval bytea, floatval double precision, c char(3))",
              postgresql().create_table(attrib.cmd.spec)[0]);
    // Sets the last used value, so start 20001 becomes 20000. In an empty table the next id is
    // then 20001; with a highest id of 25000 it is 25001. The outer greatest keeps the value at 1
    // or more, as the sequence minimum requires, and the third argument is false when the inner
    // value is below 1, so that 1 itself is handed out next.
    EXPECT_EQ((std::vector<std::string>{"SELECT setval(pg_get_serial_sequence('compver', 'id'), greatest(greatest(20000, "
                                        "coalesce(max(id), 0)), 1), greatest(20000, coalesce(max(id), 0)) >= 1) FROM "
                                        "compver"}),
              postgresql().set_serial("compver", "id", 20001));
    EXPECT_EQ("ANALYZE compver", postgresql().analyze("compver"));
    EXPECT_EQ("ALTER TABLE a RENAME TO b", postgresql().rename_table("a", "b"));
    // There is no rowid column in PostgreSQL, hence the ctid expression in the first test.
    EXPECT_FALSE(postgresql().has_rowid());
}

// GLOB shares *, ? and bracket sets with MATCHES and also covers the whole value, so no anchors
// are added. It has no escape character, so an escaped special becomes a set of one: \* turns into
// [*] and \] into []].
TEST(SqlcTranslate, MatchPatternsForGlob) {
    const struct {
        const char* vendor;
        const char* glob;
    } cases[] = {
        {"a*", "a*"}, {"a?c", "a?c"}, {"[a-c]x", "[a-c]x"}, {"[^a]x", "[^a]x"},
        {"a\\*", "a[*]"}, {"a\\?", "a[?]"}, {"\\[x\\]", "[[]x[]]"}, {"a\\b", "ab"}, {"end\\", "end\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.glob, sqlite().match_pattern(c.vendor)) << c.vendor;
}

}  // namespace sqlc_translate_test
