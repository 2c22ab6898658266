// The repository schema: table and index descriptors, the statements built from them, copying
// in chunks, serial starts, index checks and the group operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbidx.h"
#include "db/dbtbl.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "db/sql/sqlc_backend.h"
#include "support/db_fixture.h"

namespace dbtbl_test {

// Runs the table and index functions against a real repository and compares both the statements
// they send and what is left in the database. Each test starts with the schema in place, so a test
// that creates a repository object drops it first or uses a new table name. Tests that look at
// statement text turn recording on, clear the log after their setup, run one operation and then
// read the log through ran() or ran_text(). Failures are forced by injecting an error for a given
// statement text. Expectations that depend on row numbers or on the SQLite rendering are chosen at
// run time, so the same tests hold for each backend.
class Schema : public DbTest {
protected:
    // The statements run since the last call, as the client received them.
    std::vector<std::string> ran() {
        std::vector<std::string> out;
        // Log entries carry the operation as a prefix; only executed statements are kept and the
        // eight characters of "execute " are cut off, so "execute drop table x" comes back as
        // "drop table x".
        for (const std::string& e : testhooks::sqlc_log())
            if (e.rfind("execute ", 0) == 0) out.push_back(e.substr(8));
        testhooks::sqlc_clear_log();
        return out;
    }
    // Matches a whole statement, blanks and semicolon included. It empties the log through ran(),
    // so a second call does not see the same statements; to look for two texts, call ran() once
    // and search its result.
    bool ran_text(const std::string& text) {
        std::vector<std::string> r = ran();
        return std::find(r.begin(), r.end(), text) != r.end();
    }
};

TEST_P(Schema, VendorTextsAndTheirRendering) {
    testhooks::sqlc_record(true);
    ASSERT_EQ(1, dbtbl_drop(DBTBL_CONTROL));
    // The drop was recorded too; clearing here leaves only what the create sends.
    testhooks::sqlc_clear_log();
    ASSERT_EQ(1, dbtbl_create(DBTBL_CONTROL));
    const std::string control =
        "create table control (id serial(10001), nextid integer, info varchar(255,81)) lock mode row;";
    EXPECT_TRUE(ran_text(control));
    ASSERT_EQ(1, dbidx_drop(14));
    testhooks::sqlc_clear_log();
    ASSERT_EQ(1, dbidx_create(14));
    const std::string index = "create unique index cv_name on compver (name, cvtype, subsystem, version)";
    EXPECT_TRUE(ran_text(index));

    const sqlc::Dialect& d = sqlc::dialect();
    sqlc::Translation tr = sqlc::translate(control, d);
    if (sqlc::backend_name() == "sqlite") {
        // The start value moves into a second statement: SQLite hands out one more than the stored
        // sequence, so serial(10001) needs 10000. The lock mode and the second varchar number have
        // no counterpart and disappear.
        EXPECT_EQ((std::vector<std::string>{
                      "CREATE TABLE control (id INTEGER PRIMARY KEY AUTOINCREMENT, nextid INTEGER, info VARCHAR(255))",
                      "INSERT INTO sqlite_sequence (name, seq) VALUES ('control', 10000)"}),
                  d.create_table(tr.cmd.spec));
        // Index statements need no rewriting and must come through unchanged.
        EXPECT_EQ(index, sqlc::translate(index, d).sql);
    }
    // Not unique: the vendor's blank stays.
    ASSERT_EQ(1, dbidx_drop(15));
    testhooks::sqlc_clear_log();
    ASSERT_EQ(1, dbidx_create(15));
    EXPECT_TRUE(ran_text("create  index cv_cvtype on compver (cvtype)"));
}

TEST_P(Schema, Descriptors) {
    const struct {
        const char* name;
        // An empty name finds the unused entry 0, while an unknown name gives -1. Case matters:
        // "Compver" is not "compver".
        int id;
    } cases[] = {{"compver", 4}, {"attrib", 1}, {"acckeys", 8}, {"", 0}, {"nosuch", -1}, {"Compver", -1}};
    for (const auto& c : cases) EXPECT_EQ(c.id, dbtbl_id_from_name(c.name)) << c.name;
    const char* const* names = dbtbl_names();
    std::vector<std::string> all;
    for (; *names; ++names) all.push_back(*names);
    EXPECT_EQ((std::vector<std::string>{"attrib", "bind", "bsite", "compver", "control", "relate", "release",
                                        "acckeys"}),
              all);
    EXPECT_STREQ("acc_key", dbtbl_identify_from_id(DBTBL_ACCKEYS)->serial);
    // A null serial name marks a table without a serial column.
    EXPECT_EQ(nullptr, dbtbl_identify_from_id(DBTBL_RELATE)->serial);

    EXPECT_EQ(14, dbidx_id_from_name("cv_name"));
    EXPECT_EQ(0, dbidx_id_from_name(""));
    EXPECT_EQ(-1, dbidx_id_from_name("cv_nothing"));
    EXPECT_STREQ("acckeys_name_value", dbidx_name(40));
    std::vector<int> ids;
    // The id list ends with 0, which works because entry 0 is never a real index.
    for (const int* p = dbidx_ids_of_table("relate"); *p; ++p) ids.push_back(*p);
    EXPECT_EQ((std::vector<int>{34, 35, 36}), ids);
    int n = 0;
    for (const char* const* p = dbidx_all_names(); *p; ++p) ++n;
    // MAX_NUM_INDEXES counts the empty entry 0 as well, so there is one name fewer.
    EXPECT_EQ(MAX_NUM_INDEXES - 1, n);
    // The indexes added to the schema follow the original forty.
    EXPECT_EQ(41, DBIDX_FIRST_ADDED);
    EXPECT_STREQ("bind_asm_bs", dbidx_name(43));
    EXPECT_EQ(1, dbidx_identify(43)->unique);
    EXPECT_STREQ("bsite_has_bstype", dbidx_names_of_table("bsite")[3]);
    EXPECT_STREQ("bsite_owner_tag", dbidx_names_of_table("bsite")[4]);
    EXPECT_STREQ("bsite_owner_next", dbidx_names_of_table("bsite")[5]);
    // Name lists end with a null pointer; bsite has six indexes, at positions 0 to 5.
    EXPECT_EQ(nullptr, dbidx_names_of_table("bsite")[6]);
}

TEST_P(Schema, RepositoryAndIdentifiers) {
    EXPECT_EQ(1, dbu_is_cm());
    MessageCapture cap;
    // Table names become part of the statement text, so a name with a semicolon, hyphen or blank
    // is refused before it can change the statement's meaning. The repository check further down
    // shows that nothing was dropped or renamed.
    EXPECT_EQ(0, dbtbl_rename("compver", "compver;drop"));
    EXPECT_EQ(0, dbtbl_create(DBTBL_BIND, "b-2"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, dbtbl_drop("bind where 1"));
    // A count reports failure as -1, because 0 is a valid answer for an empty table.
    EXPECT_EQ(-1, dbtbl_count("bind; delete from bind"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, dbu_is_cm());
    ASSERT_EQ(1, dbtbl_rename("relate", "relate_old"));
    // Renaming a single schema table is enough for the database to stop counting as a repository.
    EXPECT_EQ(0, dbu_is_cm());
}

// Tables with row numbers are copied a thousand rows at a time; others in one statement.
TEST_P(Schema, CopyInChunksOfAThousand) {
    // Decides every expectation below: with row numbers the copy runs in ranges, without them as
    // one insert.
    const bool rowid = sqlc::has_rowid();
    ASSERT_EQ(1, dbtbl_create(DBTBL_BIND, "bind_src"));
    ASSERT_EQ(1, dbtbl_create(DBTBL_BIND, "bind_dst"));
    exec("begin work");
    for (int i = 1; i <= 2500; ++i) exec("insert into bind_src (has_asm, has_child) values (" + std::to_string(i) + ", 1)");
    exec("commit work");
    testhooks::sqlc_record(true);
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, dbtbl_copy("bind_src", "bind_dst"));
    // One dot for each insert done. 2500 rows need three ranges, the last running to 3000 although
    // no row lies beyond 2500.
    EXPECT_EQ(rowid ? "..." : ".", testing::internal::GetCapturedStdout());
    std::vector<std::string> chunks;
    for (const std::string& s : ran())
        if (s.rfind("insert", 0) == 0) chunks.push_back(s);
    const std::vector<std::string> in_chunks = {
        "insert into bind_dst select * from bind_src where rowid between 1 and 1000",
        "insert into bind_dst select * from bind_src where rowid between 1001 and 2000",
        "insert into bind_dst select * from bind_src where rowid between 2001 and 3000"};
    const std::vector<std::string> whole = {"insert into bind_dst select * from bind_src"};
    EXPECT_EQ(rowid ? in_chunks : whole, chunks);
    EXPECT_EQ(2500, dbtbl_count("bind_dst"));
    EXPECT_EQ(0, dbu_tx_level());

    // A map of columns.
    ASSERT_EQ(1, dbtbl_create(DBTBL_BIND, "bind_map"));
    // The first name is the target column, the second its source, and a null pair ends the map.
    // Source row 7 (has_asm 7, has_child 1) arrives as has_parent 7, has_asm 1, which is what the
    // count below looks for.
    const dbtbl_colmap map[] = {{"has_parent", "has_asm"}, {"has_asm", "has_child"}, {nullptr, nullptr}};
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, dbtbl_copy("bind_src", "bind_map", map));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(2500, value("select count(*) from bind_map where has_asm = 1 and has_parent > 0"));

    // An empty table copies successfully.
    ASSERT_EQ(1, dbtbl_create(DBTBL_BIND, "bind_empty"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, dbtbl_copy("bind_empty", "bind_dst"));
    // With row numbers an empty table gives no range and so no dot; the single statement still
    // runs once and prints its dot.
    EXPECT_EQ(rowid ? "" : ".", testing::internal::GetCapturedStdout());

    // A failing chunk cancels its transaction.
    MessageCapture cap;
    // The injected text must equal the statement sent; with row numbers it hits the second of
    // three chunks.
    testhooks::sqlc_inject(rowid ? "insert into bind_dst select * from bind_src where rowid between 1001 and 2000"
                                 : "insert into bind_dst select * from bind_src",
                           testhooks::SqlcOp::Execute, 1, -9099, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, dbtbl_copy("bind_src", "bind_dst"));
    EXPECT_EQ(rowid ? "." : "", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, dbu_tx_level());
    // Each chunk is committed on its own, so the first 1000 rows stay: 2500 + 1000 = 3500. A
    // single statement that fails adds nothing.
    EXPECT_EQ(rowid ? 3500 : 2500, dbtbl_count("bind_dst"));
}

// A copy that writes serial ids moves the serial past them: the next new row gets a new id.
TEST_P(Schema, CopyKeepsSerialsUnique) {
    ASSERT_EQ(1, dbtbl_create(DBTBL_RELEASE, "release_src"));
    // An explicit id moves the source table's serial as well, so the next row gets 20001.
    exec("insert into release_src (id, name) values (20000, 'a')");
    exec("insert into release_src (name) values ('b')");
    EXPECT_EQ(20001, sqlc::status().serial);
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, dbtbl_copy("release_src", "release"));
    testing::internal::GetCapturedStdout();
    exec("insert into release (name) values ('c')");
    // The target now holds 20000 and 20001, so its next id must be 20002; a serial left at its
    // starting value could later run into the copied ids.
    EXPECT_EQ(20002, sqlc::status().serial);
    EXPECT_EQ(3, value("select count(distinct id) from release"));
}

TEST_P(Schema, VerboseProgress) {
    dbu_set_verbose(1);
    ASSERT_EQ(1, dbtbl_create(DBTBL_BIND, "bind_a"));
    ASSERT_EQ(1, dbtbl_create(DBTBL_BIND, "bind_b"));
    exec("insert into bind_a (has_asm) values (1)");
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, dbtbl_copy("bind_a", "bind_b"));
    ASSERT_EQ(1, dbtbl_drop("bind_a"));
    // The copy line ends in four dots: three belong to the text and the fourth is the progress dot
    // of the only insert.
    EXPECT_EQ("Copying table bind_a to bind_b ....\n1 row(s) copied\nDropping table bind_a ...\n",
              testing::internal::GetCapturedStdout());
    dbu_set_verbose(0);
}

TEST_P(Schema, SerialStarts) {
    ASSERT_EQ(1, dbtbl_set_serial(DBTBL_RELEASE, 500));
    exec("insert into release ( name ) values ( 'r1' )");
    // The value set is the next id itself, not the last one used. The acckeys insert below still
    // starts at 10001, so the change touches one table only.
    EXPECT_EQ(500, sqlc::status().serial);
    exec("insert into acckeys ( attr_name , attr_value ) values ( 'a' , 'b' )");
    EXPECT_EQ(10001, sqlc::status().serial);
    EXPECT_EQ(1, dbtbl_set_serial(DBTBL_BIND, 10));   // no serial column
    EXPECT_EQ(1, dbtbl_set_serial(DBTBL_ATTRIB, -1));  // nothing asked
    ASSERT_EQ(1, dbtbl_drop(DBTBL_RELEASE));
    MessageCapture cap;
    EXPECT_EQ(0, dbtbl_set_serial(DBTBL_RELEASE, 10));
    EXPECT_EQ("Failed to alter table compver.\n", cap.text({3}));
}

TEST_P(Schema, IndexChecks) {
    MessageCapture cap;
    // A value the check cannot produce, so that the next lines prove it was written.
    int32_t count = -5;
    EXPECT_EQ(1, dbidx_check(14, &count));
    EXPECT_EQ(1, count);
    ASSERT_EQ(1, dbidx_drop(15));
    // A missing index is a warning, not a failure: the check succeeds with count 0. Only a count
    // above one makes it return 0, as with cv_status below.
    EXPECT_EQ(1, dbidx_check(15, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ("Index cv_cvtype does NOT exist!\n", cap.text({2}));
    // The same name twice in the catalogue.
    exec("create temp table shadow (a integer)");
    exec("create index cv_status on shadow (a)");
    EXPECT_EQ(0, dbidx_check(19, &count));
    EXPECT_EQ(2, count);
    EXPECT_EQ("Index cv_status corrupted!\n", cap.text({3}));

    // The groups go on past a failure and count.
    int missing = 0, corrupt = 0;
    EXPECT_EQ(0, indexm_check_all(&missing, &corrupt));
    // The missing one is cv_cvtype, dropped above; the corrupt one is cv_status, which now exists
    // twice.
    EXPECT_EQ(1, missing);
    EXPECT_EQ(1, corrupt);
    // The group checks add to the caller's counters, so they are reset before each separate count.
    missing = corrupt = 0;
    EXPECT_EQ(1, indexm_check_table("bind", &missing, &corrupt));
    EXPECT_EQ(0, missing + corrupt);
    EXPECT_EQ(1, indexm_check_index("cv_cvtype", &missing, &corrupt));
    EXPECT_EQ(1, missing);

    cap.clear();
    testing::internal::CaptureStderr();
    // Unknown names are reported on standard error and not as a message.
    EXPECT_EQ(0, indexm_check_index("nosuch", &missing, &corrupt));
    EXPECT_EQ(0, indexm_create_table("nosuch", 0));
    EXPECT_EQ("\nERROR: 'nosuch' is not a supported index name\n\n\nERROR: 'nosuch' is not a supported table name\n\n",
              testing::internal::GetCapturedStderr());
}

TEST_P(Schema, GroupOperationsAndRepair) {
    MessageCapture cap;
    ASSERT_EQ(1, dbidx_drop(16));
    ASSERT_EQ(1, dbidx_drop(18));
    // Creating the table's other indexes fails on those that exist and makes the missing ones.
    EXPECT_EQ(0, indexm_create_table("compver", 0));
    int missing = 0, corrupt = 0;
    EXPECT_EQ(1, indexm_check_table("compver", &missing, &corrupt));
    EXPECT_EQ(0, missing);
    // Primary-id indexes only.
    ASSERT_EQ(1, indexm_drop_table("attrib"));
    EXPECT_EQ(1, indexm_create_table("attrib", 1));
    missing = 0;
    indexm_check_table("attrib", &missing, &corrupt);
    EXPECT_EQ(4, missing);
    // Unlike create, repair leaves existing indexes alone and succeeds when only some are missing.
    EXPECT_EQ(1, indexm_repair_table("attrib"));
    missing = 0;
    indexm_check_table("attrib", &missing, &corrupt);
    EXPECT_EQ(0, missing);
    ASSERT_EQ(1, dbidx_drop(40));
    EXPECT_EQ(1, indexm_repair_index("acckeys_name_value"));
    EXPECT_EQ(1, indexm_repair_all());
    missing = 0;
    EXPECT_EQ(1, indexm_check_all(&missing, &corrupt));
    // corrupt has not been reset since the start of the test, so this also shows that no earlier
    // check counted a corrupt index.
    EXPECT_EQ(0, missing + corrupt);
    // The empty head of the index table is no index.
    cap.clear();
    EXPECT_EQ(0, dbidx_create(0));
    EXPECT_EQ(0, dbidx_drop(-1));
    EXPECT_EQ("Illegal index id 0.\nIllegal index id -1.\n", cap.text({3}));
}

// Without this line the TEST_P bodies above are compiled but never run.
INSTANTIATE_DB_TESTS(Schema);

}  // namespace dbtbl_test
