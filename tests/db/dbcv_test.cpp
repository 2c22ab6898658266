// Object-version records and their cache: the ring and the permanent region, the perm-cache text,
// lookups by id and by four-part name, and the column readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbcv.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "platform/strtok.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "support/db_fixture.h"
#include "support/estack_drain.h"

namespace dbcv_test {

using testhooks::SqlcOp;

using testsupport::drain;
using testsupport::Pushed;

// Stores a record whose fields are fixed except for the id and the name. Whether it becomes
// permanent is not an argument: it follows from the perm-cache mode in force at the time of the
// call.
cv_info* add(int32_t id, const char* name = "n") {
    return dbcv_cache_add(id, "1", 100, 200, "owner", 0, 0, "sub", "file", name, "1", 0, -1, 3, 0, 0);
}

// The perm-cache mode is kept in dbs, not in dbcv, so both have to be reset or one test's mode
// would decide how the next one's records are stored.
void reset() {
    testhooks::dbcv_reset();
    testhooks::dbs_reset();
    testhooks::estack_reset();
    testhooks::strtok_reset();
}

// These tests fill the cache through dbcv_cache_add and the import, so they need no database.
class DbcvCache : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};

TEST_F(DbcvCache, RingOverwritesTheOldestOrdinaryRecord) {
    // The permanent records have to come first here: the three of them take the places 0 to 2, and
    // the ring of ordinary records begins behind them.
    dbs_set_perm_cache_mode(1);
    for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(1, add(id)->permanent);
    dbs_set_perm_cache_mode(0);
    EXPECT_EQ(512, testhooks::dbcv_capacity());
    EXPECT_EQ(3, testhooks::dbcv_perm_count());
    // capacity - P + 1 ordinary records: the last one takes the place of the first.
    const int n = 512 - 3 + 1;
    for (int k = 0; k < n; ++k) EXPECT_EQ(0, add(1000 + k)->permanent);
    // Id 1000 went to place 3 and is replaced by id 1509, the last one added. Id 1001 in place 4
    // survives and would be the next to go.
    EXPECT_EQ(nullptr, dbcv_lookup(1000, 0));
    EXPECT_NE(nullptr, dbcv_lookup(1001, 0));
    EXPECT_NE(nullptr, dbcv_lookup(1000 + n - 1, 0));
    for (int32_t id = 1; id <= 3; ++id) EXPECT_NE(nullptr, dbcv_lookup(id, 0)) << id;
    EXPECT_EQ(4, testhooks::dbcv_next_index());  // wrapped to just past the permanent region

    // Flushing drops the ordinary records only; dropping an id drops a permanent one too.
    dbcv_uncache(0);
    // Id 0 stands for the whole ordinary part, while another id names a single record of either
    // kind.
    EXPECT_EQ(nullptr, dbcv_lookup(1001, 0));
    EXPECT_NE(nullptr, dbcv_lookup(2, 0));
    EXPECT_EQ(1, dbcv_is_perm_cached(2));
    dbcv_uncache(2);
    EXPECT_EQ(nullptr, dbcv_lookup(2, 0));
    EXPECT_EQ(0, dbcv_is_perm_cached(2));
    // Ids 1 and 3 are still permanent, so dropping id 2 leaves entries behind.
    EXPECT_EQ(1, dbcv_has_perm_entries());
    // A new start forgets every record.
    EXPECT_EQ(1, dbcv_cache_init());
    EXPECT_EQ(nullptr, dbcv_lookup(1, 0));
    EXPECT_EQ(0, dbcv_has_perm_entries());
}

TEST_F(DbcvCache, ARowStoredAgainReplacesItsRecord) {
    cv_info* a = add(5, "first");
    cv_info* b = add(5, "second");
    // The second store finds the id and writes into the same record, so pointers handed out
    // earlier now show the new values. The next index stays at 1, which proves that no second
    // place was used.
    EXPECT_EQ(a, b);
    EXPECT_STREQ("second", dbcv_lookup(5, 0)->name);
    EXPECT_EQ(1, testhooks::dbcv_next_index());
    dbcv_uncache(5);
    EXPECT_EQ(nullptr, dbcv_lookup(5, 0));
    // Texts longer than their fields never overflow a record.
    const std::string long_name(400, 'x');
    // dbcv_cache_add cuts a name of 400 characters to the 155 that fit. dbcv_cache_update treats a
    // text that is too long differently and drops the record.
    EXPECT_EQ(155u, std::string(add(6, long_name.c_str())->name).size());
}

TEST_F(DbcvCache, PermanentRegionGrowsByHalf) {
    // The verbose setting must change nothing but the message about the growth, so both passes
    // expect the same capacities.
    for (int verbose : {0, 1}) {
        SCOPED_TRACE(verbose);
        reset();
        testhooks::dbs_set_verbose(verbose);
        dbs_set_perm_cache_mode(1);
        // 511 permanent records still fit in 512 places without growth. The next one triggers it,
        // and half of 512 is added: 512 + 256 = 768.
        for (int32_t id = 1; id <= 511; ++id) add(id);
        EXPECT_EQ(512, testhooks::dbcv_capacity());
        // Draining here also makes sure that the later drain sees just what the growth pushed.
        EXPECT_TRUE(drain().empty());
        add(512);
        EXPECT_EQ(768, testhooks::dbcv_capacity());
        const std::vector<Pushed> pushed = drain();
        if (verbose) EXPECT_EQ((std::vector<Pushed>{{14610, {}}}), pushed);
        else EXPECT_TRUE(pushed.empty());
        // Ids on both sides of the growth are looked up afterwards, because the old records have
        // to survive the move to the larger cache.
        for (int32_t id = 513; id <= 600; ++id) add(id);
        for (int32_t id : {1, 256, 512, 600}) EXPECT_NE(nullptr, dbcv_lookup(id, 0)) << id;
        // Mode off: more than 256 ordinary records must fit beside the 600 permanent ones.
        dbs_set_perm_cache_mode(0);
        // 768 - 600 leaves 168 places, fewer than the 256 wanted for ordinary records, so
        // switching the mode off enlarges the cache to 600 + 256 = 856.
        EXPECT_EQ(856, testhooks::dbcv_capacity());
        // Asking again when there is already enough room succeeds and leaves the size alone.
        EXPECT_EQ(1, dbcv_cache_resize());
        EXPECT_EQ(856, testhooks::dbcv_capacity());
        // These 256 records fill the free part exactly. The first of them is still found, so the
        // ring has not wrapped.
        for (int k = 0; k < 256; ++k) add(5000 + k);
        EXPECT_NE(nullptr, dbcv_lookup(5000, 0));
        EXPECT_NE(nullptr, dbcv_lookup(600, 0));
    }
}

TEST_F(DbcvCache, PermCacheTextRoundTrip) {
    dbs_set_perm_cache_mode(1);
    // The two exported records differ in most of their numbers, so a swapped pair of fields would
    // show in the text or after the import.
    dbcv_cache_add(7, "225", 100, 200, "alice", 1, 0, "fx", "project", "app", "1", 2, -1, 3, 0, 0);
    dbcv_cache_add(8, "93", 5, 6, "bob", 0, 1, "fx", "model", "base", "2", 0, 1, 4, 8, 9);
    dbcv_cache_add(9, "1", 0, 0, "carol", 0, 0, "fx", "file", "gone", "1", 0, 0, 1, 0, 0);
    dbs_set_perm_cache_mode(0);
    add(10);  // ordinary: not exported
    dbcv_uncache(9);  // a hole in the permanent region: not exported
    // The exported text belongs to mtx and is read again after reset(), so mtx may be destroyed
    // only at the end of the test.
    MTXID mtx = mtx_open(__FILE__, __LINE__);
    char** text = dbcv_get_perm_cache(mtx);
    ASSERT_NE(nullptr, text);
    std::vector<std::string> got;
    for (char** p = text; *p; ++p) got.push_back(*p);
    // A record is written as seven strings. The first joins ten numbers by semicolons: id,
    // creation time, modification time, is_asm, is_model, is_product, type, model, super type and
    // release. Then follow status, owner, subsystem, cvtype, name and version. The release stands
    // last here although dbcv_cache_add takes it before is_product.
    const std::vector<std::string> want = {"7;100;200;1;0;-1;3;0;0;2", "225", "alice", "fx", "project", "app", "1",
                                           "8;5;6;0;1;1;4;8;9;0",      "93",  "bob",   "fx", "model",   "base", "2"};
    EXPECT_EQ(want, got);

    reset();
    EXPECT_EQ(1, dbcv_set_perm_cache(text));
    // A successful import leaves the mode off, yet its records are permanent, as the lookups below
    // show.
    EXPECT_EQ(0, dbs_perm_cache_mode());
    const cv_info* r = dbcv_lookup(7, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_TRUE(r->permanent);
    EXPECT_EQ(2, r->release);
    EXPECT_EQ(-1, r->is_product);
    EXPECT_STREQ("app", r->name);
    r = dbcv_lookup(8, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(9, r->super_type);
    EXPECT_EQ(8, r->model);
    EXPECT_EQ(2, testhooks::dbcv_perm_count());
    mtx_destroy(mtx);
}

TEST_F(DbcvCache, MalformedImportsStopWithTheModeOn) {
    const std::string long_name(156, 'n');
    struct Case {
        const char* what;
        std::vector<const char*> strings;  // a null is added at the end
        // A bad group does not undo the groups before it, so the number depends on where the fault
        // lies.
        int stored;                        // records stored before the stop
    };
    // A group needs ten numbers and six texts. The first case has nine numbers; the cut-short case
    // has one complete group and three of the seven strings of the next, so one record is stored.
    // The last two exceed the limits by one character: 156 against 155 for the name and 33 against
    // 32 for the version.
    const Case cases[] = {
        {"eight semicolons", {"1;2;3;4;5;6;7;8;9", "1", "o", "s", "t", "n", "1"}, 0},
        {"no number", {"1;2;;4;5;6;7;8;9;10", "1", "o", "s", "t", "n", "1"}, 0},
        {"too big", {"1;2;3;4;5;6;7;8;9;99999999999", "1", "o", "s", "t", "n", "1"}, 0},
        {"group cut short", {"1;2;3;4;5;6;7;8;9;10", "1", "o", "s", "t", "n", "1", "2;2;3;4;5;6;7;8;9;10", "1", "o"}, 1},
        {"name too long", {"1;2;3;4;5;6;7;8;9;10", "1", "o", "s", "t", long_name.c_str(), "1"}, 0},
        {"version too long", {"1;2;3;4;5;6;7;8;9;10", "1", "o", "s", "t", "n", "123456789012345678901234567890123"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        std::vector<char*> v;
        // The import takes char**, so the const is cast away. The strings include literals, and
        // writing to one would be undefined behaviour.
        for (const char* s : c.strings) v.push_back(const_cast<char*>(s));
        v.push_back(nullptr);
        EXPECT_EQ(0, dbcv_set_perm_cache(v.data()));
        // After a failed import the mode stays on, unlike after a successful one, so records added
        // next would become permanent. The reset at the head of the loop clears this for the
        // following case.
        EXPECT_EQ(1, dbs_perm_cache_mode());
        EXPECT_EQ(c.stored, testhooks::dbcv_perm_count());
    }
    // Blanks and signs before the numbers are read.
    reset();
    // The first string reads as id 12, creation time -5 and modification time 6.
    char* ok[] = {const_cast<char*>(" 12; -5;+6;0;0;-1;1;0;0;0"), const_cast<char*>("1"), const_cast<char*>("o"),
                  const_cast<char*>("s"), const_cast<char*>("t"), const_cast<char*>("n"), const_cast<char*>("1"), nullptr};
    EXPECT_EQ(1, dbcv_set_perm_cache(ok));
    ASSERT_NE(nullptr, dbcv_lookup(12, 0));
    EXPECT_EQ(-5, dbcv_lookup(12, 0)->create_time);
    char* none[] = {nullptr};
    EXPECT_EQ(1, dbcv_set_perm_cache(none));  // an empty export imports nothing
    // The record of the import before is gone without a reset in between, so an import replaces
    // the permanent region and does not add to it.
    EXPECT_EQ(0, testhooks::dbcv_perm_count());
}

TEST_F(DbcvCache, UpdatesTheCachedFields) {
    add(20);
    // Number fields are passed as a pointer to an int32_t and text fields as the characters
    // themselves. The field code alone tells them apart, so a wrong pairing would not be caught by
    // the compiler.
    const int32_t n42 = 42;
    dbcv_cache_update(DBCV_F_STATUS, 20, "225");
    dbcv_cache_update(DBCV_F_CREATE_TIME, 20, &n42);
    dbcv_cache_update(DBCV_F_MODIFY_TIME, 20, &n42);
    dbcv_cache_update(DBCV_F_OWNER, 20, "bob");
    dbcv_cache_update(DBCV_F_IS_ASM, 20, &n42);
    dbcv_cache_update(DBCV_F_SUBSYSTEM, 20, "S");
    dbcv_cache_update(DBCV_F_CVTYPE, 20, "T");
    dbcv_cache_update(DBCV_F_NAME, 20, "N");
    dbcv_cache_update(DBCV_F_VERSION, 20, "V");
    dbcv_cache_update(DBCV_F_IS_PRODUCT, 20, &n42);
    dbcv_cache_update(DBCV_F_TYPE, 20, &n42);
    dbcv_cache_update(DBCV_F_SUPER_TYPE, 20, &n42);
    dbcv_cache_update(DBCV_F_RELEASE, 20, &n42);
    dbcv_cache_update(13, 20, &n42);  // no such field: nothing
    const cv_info* r = dbcv_lookup(20, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("225", r->status);
    EXPECT_STREQ("bob", r->owner);
    EXPECT_EQ("S/T/N/V", std::string(r->subsystem) + "/" + r->cvtype + "/" + r->name + "/" + r->version);
    for (int32_t v : {r->create_time, r->modify_time, r->is_asm, r->is_product, r->type, r->super_type, r->release})
        EXPECT_EQ(42, v);
    // No call above touched the model, so it keeps the 0 that add() gave it.
    EXPECT_EQ(0, r->model);
    // A text that does not fit its field drops the record rather than cut it.
    dbcv_cache_update(DBCV_F_CVTYPE, 20, "a-cvtype-of-17-ch");
    EXPECT_EQ(nullptr, dbcv_lookup(20, 0));
    // Updating an id without a record must neither fail nor create one.
    dbcv_cache_update(DBCV_F_NAME, 21, "x");  // not cached: nothing
}

TEST_F(DbcvCache, DumpListsRecordsInUse) {
    add(30, "a");
    dbcv_cache_add(31, "93", 1, 2, "o", 1, 0, "s", "t", "b", "2", 4, -1, 5, 6, 7);
    // The dump goes to the standard error stream, which is captured around this one call.
    testing::internal::CaptureStderr();
    dbcv_dump_cache();
    const std::string out = testing::internal::GetCapturedStderr();
    // Position 0 is required, so nothing may be printed before the heading, and the record stored
    // first has to be listed first.
    EXPECT_EQ(0u, out.find("\n\n****************\nCV Cache:\n****************\n\nID:           30\n"));
    EXPECT_NE(std::string::npos, out.find("Is_asm?:      TRUE\n"));
    EXPECT_NE(std::string::npos, out.find("Is_product?: TRUE\n"));  // -1 counts as set
    EXPECT_NE(std::string::npos, out.find("Super Type :  7\n"));
    EXPECT_NE(std::string::npos, out.find(std::string(67, '-') + "\n"));
    EXPECT_NE(std::string::npos, out.find("\n\nTotal CV Count: 2\n"));
}

// ---------------------------------------------------------------------------------------------
// On a database

class DbcvRows : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        reset();
    }
    void TearDown() override {
        DbTest::TearDown();
        reset();
    }
    // Inserts by SQL, behind the back of the cache, so a record appears there only once some call
    // has loaded it. The extra text supplies has_cvtype, has_model and release. The columns
    // is_product and has_super_type are not named and so stay NULL.
    void row(int id, const std::string& name, const std::string& version, const std::string& extra = "0, 2, 0") {
        exec("insert into compver (id, status, create_time, modify_time, owner, is_asm, is_model, subsystem, cvtype, name, "
             "version, has_cvtype, has_model, release) values (" +
             std::to_string(id) + ", '225', 100, 200, 'alice', 1, 0, 'fx', 'file', '" + name + "', '" + version + "', " +
             extra + ")");
    }
};

TEST_P(DbcvRows, NullColumnsReadAsTheirDefaults) {
    // The type is 3, while the model and the release are NULL like the columns that row() leaves
    // out.
    row(7, "a.c", "1", "3, NULL, NULL");
    // A NULL is_product reads as -1, where the other numbers read as 0. That keeps "not set" apart
    // from a stored 0.
    EXPECT_EQ(-1, dbcv_is_product(7));  // column read, not cached
    EXPECT_EQ(0, dbcv_supertype(7));
    EXPECT_EQ(0, dbcv_model(7));
    EXPECT_EQ(3, dbcv_type(7));
    EXPECT_EQ(100, dbcv_create_time(7));
    EXPECT_EQ(200, dbcv_modify_time(7));
    // The readers above took single columns and left no record behind. dbcv_fetch_cvinfo below is
    // what stores one.
    EXPECT_EQ(nullptr, dbcv_lookup(7, 0));
    const cv_info* r = dbcv_fetch_cvinfo(7);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, r->release);
    EXPECT_EQ(-1, r->is_product);
    EXPECT_EQ(0, r->super_type);
    EXPECT_EQ(3, r->type);
    EXPECT_EQ(0, r->permanent);
    EXPECT_STREQ("alice", dbcv_owner(7));
    EXPECT_STREQ("225", dbcv_status(7));
    // The path name runs subsystem/cvtype/name/version, while the display name starts with name
    // and version and ends with the subsystem.
    EXPECT_STREQ("fx/file/a.c/1", dbcv_path_name(7));
    EXPECT_STREQ("a.c,1:file:fx", dbcv_display_name(7));
    EXPECT_EQ(1, dbcv_is_asm(7));
    EXPECT_EQ(0, dbcv_is_model(7));
    // Missing rows: nothing, and nothing pushed.
    EXPECT_EQ(nullptr, dbcv_fetch_cvinfo(8));
    EXPECT_EQ(nullptr, dbcv_path_name(8));
    // A missing row gives the same -1 and 0 as a NULL column, so these values alone do not tell
    // whether the row exists; dbcv_exists does.
    EXPECT_EQ(-1, dbcv_is_product(8));
    EXPECT_EQ(0, dbcv_type(8));
    EXPECT_EQ(0, dbcv_exists(8));
    EXPECT_EQ(0, dbcv_exists(0));
    EXPECT_TRUE(drain().empty());
}

TEST_P(DbcvRows, DeletedRowIsGoneAfterUncache) {
    row(7, "a.c", "1");
    ASSERT_NE(nullptr, dbcv_fetch_cvinfo(7));
    ASSERT_NE(nullptr, dbcv_fetch_cvinfo(7));
    exec("delete from compver where id = 7");
    // The existence check is answered from the cache, so a row deleted by plain SQL seems to exist
    // until its record is dropped.
    EXPECT_EQ(1, dbcv_exists(7));  // still cached
    dbcv_uncache(7);
    EXPECT_EQ(0, dbcv_exists(7));
}

TEST_P(DbcvRows, IdentifyByFourParts) {
    // These are the longest name and version that fit, and one character more of each.
    const std::string n155(155, 'n'), n156(156, 'n'), v32(32, 'v'), v33(33, 'v');
    row(7, n155, "1");
    row(8, "x", v32);
    row(9, "lower", "v1");
    struct Case {
        std::string name, version;
        int32_t id;
        // An over-long part gives id 0 like a part that matches nothing. The difference is the
        // pushed message, which carries the value and its limit.
        std::vector<Pushed> pushed;
    };
    const Case cases[] = {
        {n155, "1", 7, {}},
        {n156, "1", 0, {{14611, {n156, "155"}}}},
        {"x", v32, 8, {}},
        {"x", v33, 0, {{14612, {v33, "32"}}}},
        {"nothing", "1", 0, {}},
        {"LOWER", "V1", 0, {}},  // case preserved
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 10) + "/" + c.version.substr(0, 10));
        EXPECT_EQ(c.id, dbcv_identify("fx", "file", c.name.c_str(), c.version.c_str()));
        EXPECT_EQ(c.pushed, drain());
    }
    String_SetCaseConvertMode(2);  // lower-case names: name and version are converted, not the rest
    EXPECT_EQ(9, dbcv_identify("fx", "file", "LOWER", "V1"));
    // "FX" stays as it is in mode 2 and so does not find the subsystem "fx", although name and
    // version would match.
    EXPECT_EQ(0, dbcv_identify("FX", "file", "lower", "v1"));
    EXPECT_EQ(nullptr, dbcv_lookup(9, 0));  // the cache is neither read nor filled
    // A failure of the database is -1, told apart from "none".
    testhooks::sqlc_inject("cv_qid", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(-1, dbcv_identify("fx", "file", "lower", "v1"));
    const std::vector<Pushed> pushed = drain();
    // This stops the test if nothing was pushed, because the next lines index the first entry.
    ASSERT_EQ(1u, pushed.size());
    EXPECT_EQ(14517, pushed[0].msg);
    EXPECT_EQ("dbcv_identify", pushed[0].args[1]);
}

TEST_P(DbcvRows, UnpositionedRowsAreRetriedFiveTimes) {
    row(7, "a.c", "1");
    testhooks::sqlc_record(true);
    struct Case {
        int failures;
        bool found;
        std::string err;
    };
    const Case cases[] = {
        {5, true, ""},
        {6, false, "Dbcv_fetch_cvinfo() exceeded 5 retry count\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        // A cached record would answer the fetch without a statement, and the injected failures
        // would then never be met.
        dbcv_uncache(7);
        testhooks::sqlc_clear_log();
        // The counter runs on across the cases, so the difference is what gets checked.
        const int before = testhooks::sqlc_counts("cvinfo_qid").execute;
        testhooks::sqlc_inject("cvinfo_qid", SqlcOp::Execute, 1, -243, sqlc::ISAM_NOT_POSITIONED, c.failures);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.found, dbcv_fetch_cvinfo(7) != nullptr);
        EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
        // One try and five retries make six executions in both cases. With five failures the sixth
        // one succeeds; with six failures the last retry fails as well and the fetch gives up.
        EXPECT_EQ(6, testhooks::sqlc_counts("cvinfo_qid").execute - before);
        const std::vector<Pushed> pushed = drain();
        EXPECT_EQ(c.found ? 0u : 1u, pushed.size());
        // Faults left over from this case must not hit the next one.
        testhooks::sqlc_clear_faults();
    }
    // A deadlock is named on the standard error stream and reported.
    testhooks::sqlc_inject("cvinfo_qid", SqlcOp::Execute, 1, sqlc::SQL_DEADLOCK, sqlc::ISAM_DEADLOCK);
    testing::internal::CaptureStderr();
    // The last case failed, so row 7 is not cached and this call does reach the database.
    EXPECT_EQ(nullptr, dbcv_fetch_cvinfo(7));
    EXPECT_EQ("DEADLOCK dbcv_fetch_cvinfo: cvid=7\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ((std::vector<Pushed>{{14505, {"dbcv_fetch_cvinfo"}}}), drain());
    // The modification time's reader and the identification retry the same way.
    testhooks::sqlc_inject("select modify_time from compver where id = ?", SqlcOp::Execute, 1, -243,
                           sqlc::ISAM_NOT_POSITIONED, 6);
    testing::internal::CaptureStderr();
    // Giving up yields 0, the same as a time of 0; the error stream and the pushed entry tell them
    // apart.
    EXPECT_EQ(0, dbcv_modify_time(7));
    EXPECT_EQ("Dbcv_modify_time() exceeded 5 retry count\n", testing::internal::GetCapturedStderr());
    drain();
    // Two failures stay within the five retries, so the right id comes back.
    testhooks::sqlc_inject("cv_qid", SqlcOp::Execute, 1, -243, sqlc::ISAM_NOT_POSITIONED, 2);
    EXPECT_EQ(7, dbcv_identify("fx", "file", "a.c", "1"));
}

TEST_P(DbcvRows, ChangedPermanentRecordsMakeTheStoredCacheStale) {
    row(7, "a.c", "1");
    row(8, "b.c", "1");
    // This row gives the stored state its starting value of 1. The checks below wait for it to
    // change to 2.
    exec("insert into control (id, info) values (5, '1')");
    // Row 7 is fetched with the mode on and becomes permanent; row 8 is fetched with it off and
    // stays ordinary. The contrast is what the touches below rely on.
    dbs_set_perm_cache_mode(1);
    ASSERT_NE(nullptr, dbcv_fetch_cvinfo(7));
    dbs_set_perm_cache_mode(0);
    ASSERT_NE(nullptr, dbcv_fetch_cvinfo(8));
    EXPECT_EQ(1, dbcv_is_perm_cached(7));
    EXPECT_EQ(0, dbcv_is_perm_cached(8));
    // Touching or updating a permanent record changes the stored state, so the calls are made
    // inside a transaction that is committed at the end.
    ASSERT_EQ(1, dbt_start());
    dbcv_cache_touch(8);  // ordinary: the state stays
    EXPECT_EQ(1, dbs_perm_cache_state());
    dbcv_cache_touch(7);
    EXPECT_EQ(2, dbs_perm_cache_state());
    // The state is put back to 1, so the next check shows that dbcv_cache_update changes it on its
    // own and not thanks to the touch before.
    ASSERT_EQ(1, dbs_set_perm_cache_state(1));
    const char* name = "c.c";
    dbcv_cache_update(DBCV_F_NAME, 7, name);
    EXPECT_EQ(2, dbs_perm_cache_state());
    EXPECT_STREQ("c.c", dbcv_name(7));
    ASSERT_EQ(1, dbt_commit(1));
}

INSTANTIATE_DB_TESTS(DbcvRows);

}  // namespace dbcv_test
