// Attribute records and rows: the cache with its permanent region and long-value holder, lookups,
// the bulk load, the perm-cache text, and the attribute rows with their typed copies, acceleration
// keys, binary values and listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "db/dbat.h"
#include "db/dbatrow.h"
#include "db/dbcv.h"
#include "db/dbcvacc.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "platform/strtok.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "support/db_fixture.h"
#include "support/estack_drain.h"

namespace dbat_test {

using testhooks::SqlcOp;

using Pushed = testsupport::PushedAt;

// Tests count on each call emptying the stack: NullTextvalIsInvalid drains twice and expects one
// entry both times, not one and then two.
std::vector<Pushed> drain() { return testsupport::drain_with_severity(); }

// Reduces the entries to their message numbers, for tests where severity and arguments do not
// matter.
std::vector<int> ids_of(const std::vector<Pushed>& v) {
    std::vector<int> out;
    for (const Pushed& p : v) out.push_back(p.msg);
    return out;
}

// A null array and an empty list both come out as an empty vector, so a test that must tell them
// apart has to look at the pointer itself, as ListingNames does.
std::vector<std::string> names_of(char** names) {
    std::vector<std::string> v;
    for (; names && *names; ++names) v.push_back(*names);
    return v;
}

// The caches, modes and error stack outlive a test, so they are put back here. Tests that loop
// over cases also call it at the start of a pass, so a record left by one pass cannot answer a
// lookup in the next.
void reset() {
    testhooks::dbat_reset();
    testhooks::dbatrow_reset();
    testhooks::dbcv_reset();
    testhooks::dbcvrow_reset();
    testhooks::dbcvacc_reset();
    testhooks::dbs_reset();
    testhooks::estack_reset();
    testhooks::strtok_reset();
}

// ---------------------------------------------------------------------------------------------
// The cache alone

class AtCache : public ::testing::Test {
protected:
    // Clearing on both sides keeps a test independent of what ran before it and leaves nothing
    // behind for the next suite, even when an assertion ends the test early.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};

TEST_F(AtCache, ValuesInlineInTheHolderOrNowhere) {
    // The lengths sit on either side of two limits: 63 characters still fit in the record, 64 need
    // the holder, 1024 is the longest text the holder takes, and 1025 is kept in neither place.
    const std::string v63(63, 'a'), v64(64, 'b'), v1024(1024, 'c'), v1025(1025, 'd');
    // The arguments are id, table, name, modify time, value, owner and type; PermCacheText reads
    // the same order back from the fields of a record.
    at_info* a = dbat_cache_add(1, 0, "a", 10, v63.c_str(), 7, 9);
    EXPECT_EQ(v63, a->value);
    at_info* b = dbat_cache_add(2, 0, "b", 10, v64.c_str(), 7, 9);
    // A value too long for the record leaves an empty string there, so an empty value alone does
    // not say whether the attribute is empty or its text is elsewhere.
    EXPECT_STREQ("", b->value);
    EXPECT_EQ(v64, dbat_long_value(2, 0));
    // A second long value takes the holder.
    dbat_cache_add(3, 0, "c", 10, v1024.c_str(), 7, 9);
    EXPECT_EQ(nullptr, dbat_long_value(2, 0));
    EXPECT_EQ(v1024, dbat_long_value(3, 0));
    at_info* d = dbat_cache_add(4, 0, "d", 10, v1025.c_str(), 7, 9);
    EXPECT_STREQ("", d->value);
    // A value too long for the holder leaves the holder alone: the text of attribute 3 survives
    // the adding of attribute 4.
    EXPECT_EQ(v1024, dbat_long_value(3, 0));
    EXPECT_EQ(nullptr, dbat_long_value(4, 0));
    // A short value for the holder's attribute gives the holder up.
    dbat_cache_set_val(3, 0, "short", 11);
    EXPECT_EQ(nullptr, dbat_long_value(3, 0));
    EXPECT_STREQ("short", dbat_cache_find(3, 0, 0)->value);
    EXPECT_EQ(11, dbat_cache_find(3, 0, 0)->modify_time);
    // An id of 0 in table 0 marks the holder as belonging to no attribute.
    EXPECT_EQ((ENTID{0, 0}), testhooks::dbat_holder());
}

TEST_F(AtCache, OneRecordPerAttributeAndUncache) {
    dbat_cache_add(1, 0, "a", 10, "x", 7, 9);
    dbat_cache_add(1, 0, "a", 12, "y", 7, 9);  // read again: replaced in place
    // The index stands at 1 after two adds, so the second add reused the slot and did not leave a
    // stale twin behind.
    EXPECT_EQ(1, testhooks::dbat_next_index());
    EXPECT_STREQ("y", dbat_cache_find(1, 0, 0)->value);
    // Dropping by id must also take the record out of the lookup by owner and name, or the second
    // check would still find it.
    dbat_uncache(1, 0);
    EXPECT_EQ(nullptr, dbat_cache_find(1, 0, 0));
    EXPECT_EQ(nullptr, dbat_cache_find_by_name(7, "a", 0));
    // Evicting the holder's record empties the holder.
    const std::string v100(100, 'l');
    dbat_cache_add(5, 0, "long", 10, v100.c_str(), 7, 9);
    // Each pass uses a new id, so these are 1024 separate records under another owner, enough to
    // push record 5 out.
    for (int k = 0; k < 1024; ++k) dbat_cache_add(100 + k, 0, "r", 10, "v", 8, 9);
    EXPECT_EQ(nullptr, dbat_cache_find(5, 0, 0));
    EXPECT_EQ(nullptr, dbat_long_value(5, 0));
}

TEST_F(AtCache, PermanentRegionGrowsByHalfWithOneWarningWhenVerbose) {
    for (const int verbose : {0, 1}) {
        SCOPED_TRACE(verbose);
        reset();
        testhooks::dbs_set_verbose(verbose);
        dbs_set_perm_cache_mode(1);
        // The first 1023 permanent records fit in the starting capacity of 1024. The next one
        // makes the array grow by half, 1024 + 512 = 1536.
        for (int k = 0; k < 1023; ++k) ASSERT_EQ(1, dbat_cache_add(1 + k, 0, "p", 1, "v", 7, 9)->permanent);
        EXPECT_EQ(1024, testhooks::dbat_capacity());
        EXPECT_TRUE(drain().empty());
        dbat_cache_add(5000, 0, "p", 1, "v", 7, 9);
        EXPECT_EQ(1536, testhooks::dbat_capacity());
        // These bring the total to 1023 + 1 + 100 = 1124, well below 1536, so no second growth
        // happens and the verbose pass expects a single warning.
        for (int k = 0; k < 100; ++k) dbat_cache_add(6000 + k, 0, "p", 1, "v", 7, 9);
        const std::vector<Pushed> p = drain();
        if (verbose)
            EXPECT_EQ((std::vector<Pushed>{{14703, 2, {}}}), p);
        else
            EXPECT_TRUE(p.empty());
        dbs_set_perm_cache_mode(0);
        // Leaving the mode resizes again: 1124 permanent records plus 512 slots for ordinary ones
        // gives 1636.
        EXPECT_EQ(1124 + 512, testhooks::dbat_capacity());  // room made for ordinary records
        EXPECT_EQ(1124, testhooks::dbat_perm_count());
        // Finding the early records again shows that they and their index entries came through
        // both changes of size.
        for (int k = 0; k < 1023; ++k) ASSERT_NE(nullptr, dbat_cache_find(1 + k, 0, 0));
        // Flushing keeps every permanent record.
        dbat_cache_add(9000, 0, "o", 1, "v", 7, 9);
        // An id of 0 means flush everything ordinary, whereas a real id drops that one record,
        // even a permanent one, as PermCacheText shows.
        dbat_uncache(0, 0);
        EXPECT_EQ(nullptr, dbat_cache_find(9000, 0, 0));
        EXPECT_NE(nullptr, dbat_cache_find(5000, 0, 0));
        EXPECT_NE(nullptr, dbat_cache_find_by_name(7, "p", 0));
    }
}

// Exports the permanent records as text, reads a text back into an empty cache, then checks that
// malformed texts are refused. A record takes three strings: the numbers as id;table;modify
// time;owner;type, then the name, then the value. A null pointer ends the list.
TEST_F(AtCache, PermCacheText) {
    const std::string v64(64, 'x');
    dbs_set_perm_cache_mode(1);
    dbat_cache_add(12, 0, "colour", 1000, "red", 7, 9);
    dbat_cache_add(13, 0, "notes", 1001, v64.c_str(), 7, 9);
    dbat_cache_add(14, 0, "gone", 1002, "x", 7, 9);
    dbs_set_perm_cache_mode(0);
    dbat_cache_add(15, 0, "ordinary", 1003, "o", 7, 9);
    dbat_uncache(14, 0);  // a dropped record is not exported
    const MTXID mtx = mtx_open(__FILE__, __LINE__);
    char** text = dbat_get_perm_cache(mtx);
    ASSERT_NE(nullptr, text);
    std::vector<std::string> got;
    for (char** p = text; *p; ++p) got.push_back(*p);
    // Record 13 is exported with an empty value, because its 64 characters are not held inline.
    // Record 15 is missing because it was added after the mode went off and so is not permanent.
    EXPECT_EQ((std::vector<std::string>{"12;0;1000;7;9", "colour", "red", "13;0;1001;7;9", "notes", ""}), got);

    // The cache is emptied so that the record found below can come only from the imported text.
    reset();
    char* in[] = {const_cast<char*>("12;0;1000;7;9"), const_cast<char*>("colour"), const_cast<char*>("red"), nullptr};
    ASSERT_EQ(1, dbat_set_perm_cache(in));
    // The imported record is permanent, yet the mode is 0 once the call returns, so records added
    // afterwards are ordinary ones.
    EXPECT_EQ(0, dbs_perm_cache_mode());
    const at_info* r = dbat_cache_find(12, 0, 0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, r->permanent);
    EXPECT_EQ(1000, r->modify_time);
    EXPECT_EQ(7, r->owner);
    EXPECT_EQ(9, r->type);
    EXPECT_STREQ("colour", r->name);
    EXPECT_STREQ("red", r->value);
    EXPECT_EQ(1, testhooks::dbat_perm_count());

    // Each case departs from the valid triple above in one respect, and the label names it in a
    // failure message.
    struct Bad {
        const char* what;
        std::vector<const char*> strings;
    };
    // One character more than the 32 that AttributeNames shows to be the longest valid name.
    const std::string long_name(33, 'n');
    const std::vector<Bad> bad = {
        {"four numbers", {"12;0;1000;7", "a", "b"}},
        {"not a number", {"12;0;x;7;9", "a", "b"}},
        {"trailing text", {"12;0;1000;7;9x", "a", "b"}},
        {"too big", {"12;0;99999999999;7;9", "a", "b"}},
        {"cut short", {"12;0;1000;7;9", "a"}},
        {"long name", {"12;0;1000;7;9", long_name.c_str(), "b"}},
        {"other table", {"12;1;1000;7;9", "a", "b"}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        reset();
        std::vector<char*> s;
        for (const char* t : b.strings) s.push_back(const_cast<char*>(t));
        s.push_back(nullptr);
        EXPECT_EQ(0, dbat_set_perm_cache(s.data()));
        // A refused text must leave no record behind, so the return value is not the only thing
        // checked.
        EXPECT_EQ(nullptr, dbat_cache_find(12, 0, 0));
    }
    mtx_destroy(mtx);
}

TEST_F(AtCache, EntityTableAndBuiltinNames) {
    EXPECT_STREQ("attrib", dbat_table_name(0));
    // The table number makes no difference to the name: 0 and 5 both give attrib. In the other
    // direction, any name such as colour maps to table 0.
    EXPECT_STREQ("attrib", dbat_table_name(5));
    EXPECT_EQ(0, dbat_table_by_name("colour"));
    EXPECT_STREQ("attrib", dbat_table_for_name("*"));
    for (const char* n : {"create_time", "cvtype", "is_asm", "is_model", "is_product", "member_status",
                          "modify_time", "name", "owner", "release", "status", "subsystem"})
        EXPECT_EQ(1, dbat_is_builtin_name(n)) << n;
    // The match is exact: a capital letter, a trailing blank or an empty string is enough to make
    // a name not built in.
    for (const char* n : {"Name", "colour", "", "status "}) EXPECT_EQ(0, dbat_is_builtin_name(n)) << n;
}

// ---------------------------------------------------------------------------------------------
// On a database

class AtRows : public DbTest {
protected:
    // The database has to be up before rows are written, so the base class goes first. The clock
    // is pinned at 5000, which is the modify time TypedCopiesByKind expects on new attributes. The
    // test body then runs inside the transaction started here.
    void SetUp() override {
        DbTest::SetUp();
        reset();
        mtx_ = mtx_open(__FILE__, __LINE__);
        exec("insert into control (id, info) values (5, '1')");
        sqlc::set_clock([] { return int64_t{5000}; });
        ASSERT_EQ(1, dbt_start());
        // The two owners differ only in their name, a.c against b.c, so tests can put the same
        // attribute name on both and check that one owner's attributes do not show up under the
        // other.
        cv_ = dbcv_create("fx", "file", "a.c", "1", "alice", "1", 100, 0, 0, -1, 3, 0, nullptr);
        other_ = dbcv_create("fx", "file", "b.c", "1", "alice", "1", 100, 0, 0, -1, 3, 0, nullptr);
        ASSERT_LT(0, cv_);
    }
    // A test may have ended the transaction itself, as the one that commits does, so it is
    // cancelled only if still open, and before the base class takes the database down.
    void TearDown() override {
        if (dbt_intransac()) dbt_cancel(1);
        mtx_destroy(mtx_);
        DbTest::TearDown();
        reset();
    }
    // Creates a string attribute of type 3. An owner of 0 stands for cv_, and the value is passed
    // twice because the text and its string copy are separate arguments.
    ENTID attr(const char* name, const char* value, int32_t owner = 0) {
        return dbat_create(owner ? owner : cv_, name, 3, DBAT_KIND_STRING, value, value, 0, 0);
    }
    // Reads one column straight from the row, past the cache, as text. A null column gives "NULL"
    // and a missing row gives "none", so neither can be mistaken for an empty string.
    std::string column(const std::string& col, ENTID e) {
        char buf[2048] = "";
        int16_t ind = 0;
        sqlc::Desc out;
        out.varchar(buf, sizeof buf, &ind);
        const std::string q = "select " + col + " from attrib where id = " + std::to_string(e.id);
        const int rc = sqlc::select_static(q, nullptr, out);
        EXPECT_LE(0, rc) << q << ": " << sqlc::status().message;
        return rc == 0 ? (ind < 0 ? "NULL" : buf) : "none";
    }
    int32_t cv_ = 0, other_ = 0;
    MTXID mtx_ = MTXID_BAD;
};

TEST_P(AtRows, TypedCopiesByKind) {
    const ENTID i = dbat_create(cv_, "count", 3, DBAT_KIND_INTEGER, "42", nullptr, 42, 0);
    const ENTID f = dbat_create(cv_, "ratio", 3, DBAT_KIND_FLOAT, "0.5", nullptr, 0, 0.5);
    const ENTID g = dbat_create(cv_, "blob", 3, DBAT_KIND_GENERIC, "{1,2}", nullptr, 0, 0);
    const ENTID s = attr("colour", "red");
    for (const ENTID& e : {i, f, g, s}) ASSERT_LT(0, e.id);
    EXPECT_EQ(0, i.table);
    struct Case {
        ENTID e;
        const char *strval, *intval, *floatval, *textval;
    };
    // The text is stored for every kind, while the typed column follows the kind: integer fills
    // intval, float fills floatval, string fills strval and generic fills none of the three.
    const Case cases[] = {
        {i, "NULL", "42", "NULL", "42"},
        {f, "NULL", "NULL", "0.5", "0.5"},
        {g, "NULL", "NULL", "NULL", "{1,2}"},
        {s, "red", "NULL", "NULL", "red"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textval);
        EXPECT_EQ(c.strval, column("strval", c.e));
        EXPECT_EQ(c.intval, column("intval", c.e));
        EXPECT_EQ(c.floatval, column("floatval", c.e));
        EXPECT_STREQ(c.textval, dbat_textval(c.e.id, c.e.table));
        EXPECT_EQ(5000, dbat_mod_time(c.e.id, 0));
        EXPECT_EQ(cv_, dbat_owner(c.e.id, 0));
    }
    EXPECT_EQ("red", column("textval", s));
    // Later writes touch textval, modify_time and their own column only.
    ASSERT_EQ(1, dbat_put_val_str(i.id, 0, "seven", 6000, "seven"));
    EXPECT_EQ("seven", column("strval", i));
    EXPECT_EQ("42", column("intval", i));
    EXPECT_STREQ("seven", dbat_textval(i.id, 0));
    ASSERT_EQ(1, dbat_put_val_int(s.id, 0, "9", 6001, 9));
    EXPECT_EQ("red", column("strval", s));
    EXPECT_EQ("9", column("intval", s));
    ASSERT_EQ(1, dbat_put_val_float(g.id, 0, "1.25", 6002, 1.25));
    EXPECT_EQ("1.25", column("floatval", g));
    // A generic write has no typed column of its own, so floatval keeps 0.5 although the text is
    // now "{}".
    ASSERT_EQ(1, dbat_put_val_gen(f.id, 0, "{}", 6003));
    EXPECT_EQ("0.5", column("floatval", f));
    EXPECT_STREQ("{}", dbat_textval(f.id, 0));
    EXPECT_EQ(6003, dbat_mod_time(f.id, 0));
    EXPECT_TRUE(drain().empty());
}

TEST_P(AtRows, LongStringsTheirCopiesAndAccelerationKey) {
    std::string v300;
    // The letters cycle through the alphabet, so the text differs along its length and a prefix
    // taken from the wrong place would not compare equal.
    for (int k = 0; k < 300; ++k) v300 += static_cast<char>('a' + k % 26);
    const ENTID e = dbat_create(cv_, "platform", 3, DBAT_KIND_STRING, v300.c_str(), v300.c_str(), 0, 0);
    ASSERT_LT(0, e.id);
    EXPECT_EQ(v300.substr(0, 64), column("strval", e));
    // The string column keeps 64 characters, but the key is made from the first 255, so the two
    // prefixes must not be confused. For the name platform the key lands in acc_key_4 of the
    // owning compver row.
    const int32_t key = dbcv_get_acc_key("platform", v300.substr(0, 255).c_str());
    EXPECT_LT(0, key);
    EXPECT_EQ(key, value("select acc_key_4 from compver where id = " + std::to_string(cv_)));
    // With the cache flushed, the full 300 characters have to come back from the row.
    dbat_uncache(0, 0);
    EXPECT_EQ(v300, dbat_textval(e.id, 0));
    // Other kinds hand the empty text; a string write hands its own prefix; deletion clears it.
    const ENTID n = dbat_create(other_, "platform", 3, DBAT_KIND_INTEGER, "1", nullptr, 1, 0);
    EXPECT_EQ(dbcv_get_acc_key("platform", ""), value("select acc_key_4 from compver where id = " + std::to_string(other_)));
    ASSERT_EQ(1, dbat_put_val_str(n.id, 0, "linux", 7000, "linux"));
    EXPECT_EQ(dbcv_get_acc_key("platform", "linux"),
              value("select acc_key_4 from compver where id = " + std::to_string(other_)));
    ASSERT_EQ(1, dbat_delete(n.id, 0));
    // -1 in the column means the owner has no key for this name, which differs from the key of an
    // empty text checked above.
    EXPECT_EQ(-1, value("select acc_key_4 from compver where id = " + std::to_string(other_)));
    EXPECT_EQ(0, value("select count(*) from attrib where id = " + std::to_string(n.id)));
    EXPECT_EQ(nullptr, dbat_cache_find(n.id, 0, 0));
    EXPECT_EQ(0, dbat_delete(n.id, 0));  // gone
    // A failing key update fails the write.
    testhooks::sqlc_inject("update_acc_key", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    // The attribute counts as not created when its owner's key cannot be updated, so the caller
    // gets the null id and a single report.
    EXPECT_EQ(ENTID_NULL, dbat_create(other_, "platform", 3, DBAT_KIND_STRING, "x", "x", 0, 0));
    EXPECT_EQ(1u, drain().size());
}

TEST_P(AtRows, ValueTextsFromHolderRecordOrDatabase) {
    const std::string v64(64, 'h'), v1025(1025, 'z');
    // One value for each way a text is found: inline, empty, in the holder, and too long for
    // either.
    const ENTID shortv = attr("s", "red"), empty = attr("e", ""), longv = attr("l", v64.c_str()),
                huge = attr("h", v1025.c_str());
    dbat_uncache(0, 0);
    // Only the 64-character value qualifies for the holder, so fetching the 1025-character one
    // after it does not push it out.
    for (const ENTID& e : {shortv, empty, longv, huge}) ASSERT_NE(nullptr, dbat_fetch_atinfo(e.id, 0));
    testhooks::sqlc_record(true);
    // Counts the executions of the text query, which shows whether an answer came from memory or
    // from the database.
    auto reads = [] { return testhooks::sqlc_counts("dbat_textval_qid0").execute; };
    EXPECT_STREQ("red", dbat_textval(shortv.id, 0));
    EXPECT_EQ(v64, dbat_textval(longv.id, 0));
    EXPECT_EQ(0, reads());
    // The empty value and the one longer than the holder are read every time.
    EXPECT_STREQ("", dbat_textval(empty.id, 0));
    EXPECT_STREQ("", dbat_textval(empty.id, 0));
    EXPECT_EQ(v1025, dbat_textval(huge.id, 0));
    // Two reads for the empty value and one for the huge one. An empty inline value is also what a
    // long text leaves in its record, so it cannot be taken as the answer.
    EXPECT_EQ(3, reads());
    // An attribute that does not exist.
    EXPECT_EQ(nullptr, dbat_textval(huge.id + 100, 0));
    EXPECT_EQ((std::vector<Pushed>{{14701, 1, {std::to_string(huge.id + 100)}}}), drain());
    // Locked rows are read again at once, twenty more times at most.
    testhooks::sqlc_inject("dbat_textval_qid0", SqlcOp::Execute, 1, -604, -164, 20);
    // The first try plus twenty more makes 21 executions. Twenty failures still leave the last one
    // to succeed, while 21 use them all up. The empty string is the real value here and null is
    // the failure.
    EXPECT_STREQ("", dbat_textval(empty.id, 0));
    testhooks::sqlc_inject("dbat_textval_qid0", SqlcOp::Execute, 1, -604, -164, 21);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, dbat_textval(empty.id, 0));
    EXPECT_EQ("dbat_textval exceeded retry count\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(1u, drain().size());
}

TEST_P(AtRows, NullTextvalIsInvalid) {
    // The row is inserted directly with no textval, a state that the create calls in these tests
    // do not produce.
    exec("insert into attrib (id, name, modify_time, is_attr_of, has_attype) values (777, 'bad', 1, " +
         std::to_string(cv_) + ", 3)");
    EXPECT_EQ(nullptr, dbat_fetch_atinfo(777, 0));
    EXPECT_EQ((std::vector<Pushed>{{14702, 1, {"777"}}}), drain());
    EXPECT_EQ(nullptr, dbat_fetch_atinfo2(cv_, "bad"));
    EXPECT_EQ((std::vector<Pushed>{{14702, 1, {"777"}}}), drain());
    EXPECT_EQ(ENTID_BAD, dbat_lookup(cv_, "bad"));  // there, but unreadable: not absent
    // Discards what the lookup reported, so that the check below sees only what fetching id 778
    // adds.
    drain();
    EXPECT_EQ(nullptr, dbat_fetch_atinfo(778, 0));  // no row: nothing reported
    EXPECT_TRUE(drain().empty());
}

// Once an owner and its attributes are permanent, a lookup by name needs no database, even to say
// that a name is absent. The rest of the test covers the cases that still ask, and how failure is
// told from absence.
TEST_P(AtRows, LookupAnswersFromThePermanentCacheWithoutAStatement) {
    const ENTID colour = attr("colour", "red");
    ASSERT_LT(0, colour.id);
    ASSERT_EQ(1, dbt_commit(1));
    // The owner becomes a permanent object version with its attributes.
    dbs_set_perm_cache_mode(1);
    // The order matters: fetching the owner with the mode on makes it permanent, and listing its
    // attributes then caches each of them as permanent too.
    ASSERT_NE(nullptr, dbcv_fetch_cvinfo(cv_));
    EXPECT_EQ((std::vector<std::string>{"colour"}), names_of(dbat_get_attrs(cv_, 0, mtx_)));
    ASSERT_NE(nullptr, dbat_cache_find(colour.id, 0, 0));
    EXPECT_EQ(1, dbat_cache_find(colour.id, 0, 0)->permanent);
    dbs_set_perm_cache_mode(0);
    testhooks::sqlc_record(true);
    EXPECT_EQ(colour, dbat_lookup(cv_, "colour"));
    // A miss counts as absence here because the owner's attributes were all cached by the listing,
    // so no statement is run.
    EXPECT_EQ(ENTID_NULL, dbat_lookup(cv_, "size"));
    EXPECT_EQ(0, testhooks::sqlc_counts("atinfo2_qid0").execute);
    // With the mode on the database is asked.
    dbs_set_perm_cache_mode(1);
    // While the mode is on, a miss in the cache is not taken as proof of absence, so the same
    // question now costs one statement.
    EXPECT_EQ(ENTID_NULL, dbat_lookup(cv_, "size"));
    EXPECT_EQ(1, testhooks::sqlc_counts("atinfo2_qid0").execute);
    dbs_set_perm_cache_mode(0);
    // An ordinary owner is asked for; a failure is ENTID_BAD, absence ENTID_NULL.
    EXPECT_EQ(ENTID_NULL, dbat_lookup(other_, "colour"));
    // One from the lookup with the mode on and one from this lookup on an owner that is not
    // permanent.
    EXPECT_EQ(2, testhooks::sqlc_counts("atinfo2_qid0").execute);
    testhooks::sqlc_inject("atinfo2_qid0", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(ENTID_BAD, dbat_lookup(other_, "colour"));
    // The second argument of the entry names the operation that failed; other tests read it the
    // same way.
    EXPECT_EQ((std::vector<std::string>{"dbat_fetch_atinfo2"}), std::vector<std::string>{drain().at(0).args.at(1)});
    // A deadlock is named; locked rows are retried.
    testhooks::sqlc_inject("atinfo2_qid0", SqlcOp::Execute, 1, sqlc::SQL_DEADLOCK, sqlc::ISAM_DEADLOCK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ENTID_BAD, dbat_lookup(other_, "colour"));
    EXPECT_EQ("DEADLOCK dbat_fetch_atinfo2: cvid=" + std::to_string(other_) + " atname=colour\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::vector<int>{14505}, ids_of(drain()));
    testhooks::sqlc_inject("atinfo2_qid0", SqlcOp::Execute, 1, -604, -164, 20);
    // Twenty locked tries are absorbed, so the answer is plain absence and not ENTID_BAD.
    EXPECT_EQ(ENTID_NULL, dbat_lookup(other_, "colour"));
}

// An attribute created on a permanent owner has to join the permanent cache, or a lookup answered
// from that cache would call it absent. The caller's mode must be the same afterwards, whichever
// it was.
TEST_P(AtRows, CreatingOnAPermanentOwnerKeepsTheCallersMode) {
    ASSERT_EQ(1, dbs_set_perm_cache_state(1));
    // An ordinary owner: the new attribute is not cached.
    const ENTID plain = attr("colour", "red", other_);
    EXPECT_EQ(nullptr, dbat_cache_find(plain.id, 0, 0));
    dbs_set_perm_cache_mode(1);
    ASSERT_NE(nullptr, dbcv_fetch_cvinfo(cv_));
    dbs_set_perm_cache_mode(0);
    ASSERT_EQ(1, dbcv_is_perm_cached(cv_));
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(1, dbs_set_perm_cache_state(1));
        dbs_set_perm_cache_mode(mode);
        const std::string name = "a" + std::to_string(mode);
        const ENTID e = attr(name.c_str(), "v");
        const at_info* r = dbat_cache_find(e.id, 0, 0);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(1, r->permanent);
        EXPECT_EQ(mode, dbs_perm_cache_mode());
        // The state was set to 1 at the top of the pass, so the 2 comes from the create itself.
        EXPECT_EQ(2, dbs_perm_cache_state());  // a stored export lacks it
        EXPECT_EQ(e, dbat_lookup(cv_, name.c_str()));
        dbs_set_perm_cache_mode(0);
    }
    // These are a0 and a1; the attribute on the ordinary owner is not among them.
    EXPECT_EQ(2, testhooks::dbat_perm_count());
    // Changing and deleting a permanent attribute make the stored export stale too.
    const ENTID a0 = dbat_lookup(cv_, "a0");
    struct Case {
        const char* what;
        std::function<int()> write;
    };
    // All the writes act on a0 by id, so the rename does not disturb the later cases. The delete
    // has to stay last, since the others need the row.
    const std::vector<Case> cases = {
        {"value", [&] { return dbat_put_val_gen(a0.id, 0, "w", 1); }},
        {"name", [&] { return dbat_set_name(a0.id, 0, "b0"); }},
        {"time", [&] { return dbat_set_modtime(a0.id, 0, 2); }},
        {"delete", [&] { return dbat_delete(a0.id, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set back before each write, so every write has to mark the export stale by itself.
        ASSERT_EQ(1, dbs_set_perm_cache_state(1));
        ASSERT_EQ(1, c.write());
        EXPECT_EQ(2, dbs_perm_cache_state());
    }
    EXPECT_EQ(nullptr, dbat_cache_find(a0.id, 0, 0));
    char** exported = dbat_get_perm_cache(mtx_);
    ASSERT_NE(nullptr, exported);
    // A record is three strings, so index 1 is the first name and a null at index 3 means a1 is
    // the only record left.
    EXPECT_EQ("a1", std::string(exported[1]));
    EXPECT_EQ(nullptr, exported[3]);
}

// A name is unique within one owner: the second colour on cv_ is refused with 14506, while the
// same name on other_ is accepted.
TEST_P(AtRows, DuplicateNameOnOneOwner) {
    ASSERT_LT(0, attr("colour", "red").id);
    EXPECT_EQ(ENTID_NULL, attr("colour", "blue"));
    EXPECT_EQ(std::vector<int>{14506}, ids_of(drain()));
    EXPECT_LT(0, attr("colour", "blue", other_).id);
}

TEST_P(AtRows, RenameAndTimeKeepTheRecord) {
    const ENTID e = attr("colour", "red");
    // Puts the record in the cache, so the checks below see the rename change the cached copy as
    // well as the row.
    ASSERT_NE(nullptr, dbat_fetch_atinfo(e.id, 0));
    ASSERT_EQ(1, dbat_set_name(e.id, 0, "color"));
    EXPECT_STREQ("color", dbat_cache_find(e.id, 0, 0)->name);
    EXPECT_EQ(e, dbat_lookup(cv_, "color"));
    EXPECT_EQ("color", column("name", e));
    ASSERT_EQ(1, dbat_set_modtime(e.id, 0, 77));
    EXPECT_EQ(77, dbat_mod_time(e.id, 0));
    // Without the record, the time and the owner must be read from the row, each by its own
    // statement.
    dbat_uncache(e.id, 0);
    testhooks::sqlc_record(true);
    EXPECT_EQ(77, dbat_mod_time(e.id, 0));
    EXPECT_EQ(cv_, dbat_owner(e.id, 0));
    EXPECT_EQ(0, dbat_owner(e.id + 50, 0));
    EXPECT_EQ(1, testhooks::sqlc_counts("dbat_mtime_qid0").execute);
    // Two owner reads: one for the attribute and one for the id that does not exist, which yields
    // 0.
    EXPECT_EQ(2, testhooks::sqlc_counts("dbat_owner_qid0").execute);
    EXPECT_EQ(3, dbat_cached_type(e.id, 0));
    testhooks::sqlc_inject("dbat_set_name_qid0", SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbat_set_name(e.id, 0, "x"));
    EXPECT_EQ("dbat_set_name", drain().at(0).args.at(1));
}

TEST_P(AtRows, WritesOfAMissingAttributeFail) {
    // A record whose row is gone (another engine deleted it, say) and an id that never was.
    const ENTID gone = attr("colour", "red");
    // Makes sure a record is cached before its row is deleted, so the first pass of the loop
    // starts from a record with no row behind it.
    ASSERT_NE(nullptr, dbat_cache_find(gone.id, 0, 1));
    exec("delete from attrib where id = " + std::to_string(gone.id));
    // A well-formed image, a length word of 1 followed by one byte, so the binary write can fail
    // only because the row is missing.
    const char bytes[] = {0, 0, 0, 1, 'x'};
    for (const int32_t id : {gone.id, gone.id + 1000}) {
        SCOPED_TRACE(id);
        const std::vector<std::pair<const char*, std::function<int()>>> writes = {
            {"generic", [&] { return dbat_put_val_gen(id, 0, "v", 1); }},
            {"integer", [&] { return dbat_put_val_int(id, 0, "1", 1, 1); }},
            {"float", [&] { return dbat_put_val_float(id, 0, "1.5", 1, 1.5); }},
            {"string", [&] { return dbat_put_val_str(id, 0, "v", 1, "v"); }},
            {"name", [&] { return dbat_set_name(id, 0, "hue"); }},
            {"time", [&] { return dbat_set_modtime(id, 0, 2); }},
            {"binary", [&] { return dbat_set_binval(id, 0, bytes); }},
        };
        for (const auto& [what, write] : writes) {
            SCOPED_TRACE(what);
            EXPECT_EQ(0, write());
            EXPECT_EQ(std::vector<int>{14701}, ids_of(drain()));
        }
    }
    // The stale record's delete finds no row to delete.
    ASSERT_NE(nullptr, dbat_cache_add(gone.id, 0, "colour", 1, "red", cv_, 3));
    EXPECT_EQ(0, dbat_delete(gone.id, 0));
    EXPECT_EQ(std::vector<int>{14701}, ids_of(drain()));
}

TEST_P(AtRows, BinaryValues) {
    const ENTID e = attr("method", "return 1;");
    EXPECT_EQ(0, dbat_has_binval(e.id, 0));
    EXPECT_EQ(nullptr, dbat_binval(e.id, 0));
    // The image opens with its length as four bytes, high byte first: 0x0a announces the 10 bytes
    // appended next. Those include a zero and 0xff to show that nothing stops at a terminator,
    // which is also why the string lengths are given explicitly. The literal is split after \xff
    // because the digits would otherwise be read as part of the escape.
    std::string image("\0\0\0\x0a", 4);
    image += std::string("0123\0\x01\xff" "789", 10);
    // No size is passed: it follows from the length word, 10 + 4 = 14.
    ASSERT_EQ(1, dbat_set_binval(e.id, 0, image.data()));
    EXPECT_EQ(1, dbat_has_binval(e.id, 0));
    int32_t size = 0;
    const char* got = dbat_binval(e.id, 0, &size);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(14, size);
    EXPECT_EQ(image, std::string(got, 14));
    // A stored size that is not the length word + 4.
    sqlc::Locator bad;
    // Writes 15 bytes under a length word that still says 10, past the setter, so the reader finds
    // 15 where it expects 14.
    bad.kind = sqlc::LocKind::Bytes;
    bad.data = image + "!";
    bad.size = 15;
    sqlc::Desc in;
    in.locator(&bad).in_long(e.id);
    ASSERT_EQ(0, sqlc::exec_static("update attrib set binval = ? where id = ?", &in));
    EXPECT_EQ(nullptr, dbat_binval(e.id, 0));
    EXPECT_EQ((std::vector<Pushed>{{14700, 1, {}}}), drain());
    // No image clears it: the length word alone, 0, in four bytes, read back as an image of
    // nothing (the method's reader then compiles the source again).
    ASSERT_EQ(1, dbat_set_binval(e.id, 0, nullptr));
    EXPECT_EQ(4, value("select length(binval) from attrib where id = " + std::to_string(e.id)));
    EXPECT_EQ(1, dbat_has_binval(e.id, 0));
    got = dbat_binval(e.id, 0, &size);
    ASSERT_NE(nullptr, got);
    // The size still obeys the length word + 4 rule, here 0 + 4. A cleared value therefore counts
    // as present, unlike one that was never set.
    EXPECT_EQ(4, size);
    EXPECT_EQ(std::string(4, '\0'), std::string(got, 4));
    EXPECT_TRUE(drain().empty());
}

TEST_P(AtRows, ListingNames) {
    EXPECT_EQ(std::vector<std::string>{}, names_of(dbat_get_attrs(cv_, 0, mtx_)));
    // An owner without attributes yields an array whose first entry is null, not a null pointer,
    // so callers can walk it without a check.
    char** none = dbat_get_attrs(cv_, 0, mtx_);
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(nullptr, none[0]);
    attr("colour", "red");
    dbat_create(cv_, "count", 4, DBAT_KIND_INTEGER, "1", nullptr, 1, 0);
    attr("size", "big");
    std::vector<std::string> all = names_of(dbat_get_attrs(cv_, 0, mtx_));
    // Sorted first, because the test does not depend on the order of the listing.
    std::sort(all.begin(), all.end());
    EXPECT_EQ((std::vector<std::string>{"colour", "count", "size"}), all);
    // The second argument filters by type: 4 picks out count alone, while 0 lists every type.
    EXPECT_EQ((std::vector<std::string>{"count"}), names_of(dbat_get_attrs(cv_, 4, mtx_)));
    // Many long names grow the buffer.
    for (int k = 0; k < 40; ++k) attr(("attribute_with_a_long_name_" + std::to_string(k)).c_str(), "v", other_);
    EXPECT_EQ(40u, names_of(dbat_get_attrs(other_, 0, mtx_)).size());
    // With the perm-cache mode on the rows are cached as they are listed.
    dbat_uncache(0, 0);
    dbs_set_perm_cache_mode(1);
    EXPECT_EQ(3u, names_of(dbat_get_attrs(cv_, 0, mtx_)).size());
    dbs_set_perm_cache_mode(0);
    EXPECT_NE(nullptr, dbat_cache_find_by_name(cv_, "size", 0));
    EXPECT_STREQ("big", dbat_cache_find_by_name(cv_, "size", 0)->value);
    // A failed fetch: the empty list, reported once; the listing works again after it.
    testhooks::sqlc_inject("atnames_c", SqlcOp::Fetch, 2, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(std::vector<std::string>{}, names_of(dbat_get_attrs(cv_, 0, mtx_)));
    const std::vector<Pushed> p = drain();
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ("dbat_get_attrs_nocache", p[0].args.at(1));
    EXPECT_EQ(3u, names_of(dbat_get_attrs(cv_, 0, mtx_)).size());
}

TEST_P(AtRows, BulkLoadBindsItsNames) {
    attr("colour", "red");
    attr("size", "big");
    attr("it's", "quoted");
    attr("weight", "1kg", other_);
    dbat_uncache(0, 0);
    testhooks::sqlc_record(true);
    const char* builtin[] = {"name", "!status", "owner", nullptr};
    // Built-in names are left out, also behind a leading "!". Nothing remains to load here, so the
    // call succeeds without running any statement.
    EXPECT_EQ(1, dbat_cache_attrvals(mtx_, cv_, builtin));
    EXPECT_TRUE(testhooks::sqlc_log().empty());
    // A mix of what a caller may pass: a plain name, one marked with "!", a built-in, one that
    // does not exist, and one that belongs to the other owner.
    const char* names[] = {"colour", "!size", "status", "nothing", "weight", nullptr};
    EXPECT_EQ(1, dbat_cache_attrvals(mtx_, cv_, names));
    EXPECT_NE(nullptr, dbat_cache_find_by_name(cv_, "colour", 0));
    EXPECT_NE(nullptr, dbat_cache_find_by_name(cv_, "size", 0));
    EXPECT_EQ(nullptr, dbat_cache_find_by_name(other_, "weight", 0));
    // The whole list is covered by a single statement, not one for each name.
    EXPECT_EQ(1, testhooks::sqlc_counts("atids_c0").execute);
    // A quote is part of a name, never of the statement.
    dbat_uncache(0, 0);
    // If names were pasted into the statement text, the first would also match colour. Bound as
    // values, it matches nothing, and the second finds the attribute with the quote in its name.
    const char* tricky[] = {"x' or name = 'colour", "it's", nullptr};
    EXPECT_EQ(1, dbat_cache_attrvals(mtx_, cv_, tricky));
    EXPECT_EQ(nullptr, dbat_cache_find_by_name(cv_, "colour", 0));
    ASSERT_NE(nullptr, dbat_cache_find_by_name(cv_, "it's", 0));
    EXPECT_STREQ("quoted", dbat_cache_find_by_name(cv_, "it's", 0)->value);
    // A long list of names.
    std::vector<std::string> many;
    // Each name is 33 to 35 characters long. The one that exists is added last, so the load has to
    // take in the list to its end to find it.
    for (int k = 0; k < 500; ++k) many.push_back("name_number_" + std::to_string(k) + std::string(20, 'x'));
    many.push_back("colour");
    std::vector<const char*> ptrs;
    for (const std::string& s : many) ptrs.push_back(s.c_str());
    ptrs.push_back(nullptr);
    EXPECT_EQ(1, dbat_cache_attrvals(mtx_, cv_, ptrs.data()));
    EXPECT_NE(nullptr, dbat_cache_find_by_name(cv_, "colour", 0));
    // Failures are reported with the operation's name.
    testhooks::sqlc_inject("atids_c0", SqlcOp::Fetch, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, dbat_cache_attrvals(mtx_, cv_, names));
    EXPECT_EQ("dbat_cache_attrvals", drain().at(0).args.at(1));
    // The open gets the same allowance as the other statements: 21 locked tries in a row exhaust
    // it.
    testhooks::sqlc_inject("atids_c0", SqlcOp::Open, 1, -604, -164, 21);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, dbat_cache_attrvals(mtx_, cv_, names));
    EXPECT_EQ("dbat_cache_attrvals() exceeded 5 retry count\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(1u, drain().size());
    // The same call succeeds once the injected failures are used up, so the failed loads left
    // nothing behind that blocks a later one.
    EXPECT_EQ(1, dbat_cache_attrvals(mtx_, cv_, names));
}

TEST_P(AtRows, AttributeNames) {
    struct Case {
        std::string name;
        int valid;
        std::vector<int> pushed;
    };
    // Each way of being invalid has its own message: 14511 for more than 32 characters, 14512 for
    // an empty name and 14507 for a character that is not allowed, such as a blank or a quote. A
    // valid name reports nothing.
    const std::vector<Case> cases = {
        {"colour", 1, {}},
        {"a!&=^~@#_.+-:z", 1, {}},
        {std::string(32, 'n'), 1, {}},
        {std::string(33, 'n'), 0, {14511}},
        {"", 0, {14512}},
        {"a b", 0, {14507}},
        {"it's", 0, {14507}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid, dbat_valid_name(c.name.c_str()));
        EXPECT_EQ(c.pushed, ids_of(drain()));
    }
}

// Tests written with TEST_P run only for a suite that has been instantiated, so without this line
// none of the AtRows tests would execute.
INSTANTIATE_DB_TESTS(AtRows);

}  // namespace dbat_test
