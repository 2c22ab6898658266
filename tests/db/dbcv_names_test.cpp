// Name lists: the statements built from the filters, the highest numbered instance and the browse
// query with one attribute's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbcv.h"
#include "db/dbcv_names.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "platform/strtok.h"
#include "runtime/estack.h"
#include "support/db_fixture.h"

namespace dbcv_names_test {

using testhooks::SqlcOp;

// Copies a null-terminated array of strings into a sorted vector, so that comparisons do not
// depend on the order in which the database returns the rows. A null list gives an empty vector,
// so a test that must tell null from empty has to look at the pointer itself.
std::vector<std::string> sorted(char** list) {
    std::vector<std::string> v;
    for (char** p = list; p && *p; ++p) v.push_back(*p);
    std::sort(v.begin(), v.end());
    return v;
}

// The tests share state held inside the modules, so this runs both before and after a test.
// ListsFollowTheFilters, for one, ends with the case mode at 2 and does not put it back itself.
void reset() {
    testhooks::dbcv_names_reset();
    testhooks::dbcvrow_reset();
    testhooks::dbcv_reset();
    testhooks::estack_reset();
    testhooks::strtok_reset();
}

class Names : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        reset();
    }
    void TearDown() override {
        DbTest::TearDown();
        reset();
    }
    // A row made the engine's way (in a transaction of its own); its id.
    int32_t cv(const char* subsystem, const char* cvtype, const char* name, const char* version,
               const char* owner = "alice", const char* status = "1") {
        // The row is committed before the id is returned, so a query made later does not depend on
        // an open transaction. The checks here are EXPECT and not ASSERT because an ASSERT can
        // only be used in a function returning void.
        EXPECT_EQ(1, dbt_start());
        const int32_t id =
            dbcv_create(subsystem, cvtype, name, version, owner, status, 1, 0, 0, -1, 0, 0, nullptr);
        EXPECT_EQ(1, dbt_commit(1));
        EXPECT_GT(id, 0) << subsystem << "/" << cvtype << "/" << name << "/" << version;
        return id;
    }
};

TEST_P(Names, ListsFollowTheFilters) {
    cv("fx", "project", "alpha", "1");
    cv("fx", "project", "beta", "1", "bob", "7");
    cv("gx", "project", "alpha", "2", "bob");
    cv("fx", "file", "main.c", "1");
    cv("hx", "file", "main.c", "3", "alice", "7");
    using V = std::vector<std::string>;
    // A null and an empty filter mean the same: both drop their condition from the text. "alpha"
    // exists in fx and in gx but is listed once, because the statement selects unique names.
    EXPECT_EQ((V{"alpha", "beta"}), sorted(dbcv_get_uniq_projnames(nullptr, "")));
    EXPECT_STREQ("select unique name from compver where cvtype = 'project'",
                 testhooks::dbcv_names_last_text());
    // Bob owns beta and the alpha of gx. Adding status "7" leaves beta alone, since that alpha was
    // made with the default status "1".
    EXPECT_EQ((V{"alpha", "beta"}), sorted(dbcv_get_uniq_projnames("bob", nullptr)));
    EXPECT_EQ((V{"beta"}), sorted(dbcv_get_uniq_projnames("bob", "7")));
    EXPECT_STREQ("select unique name from compver where cvtype = 'project' and owner = ? and status = ?",
                 testhooks::dbcv_names_last_text());

    // The two blanks after "compver" in the expected text are part of the statement and are
    // compared literally.
    EXPECT_EQ((V{"fx", "hx"}), sorted(dbcv_get_uniq_subsystems("file", "main.c")));
    EXPECT_STREQ("select unique subsystem from compver  where cvtype = ? and name = ?",
                 testhooks::dbcv_names_last_text());
    EXPECT_EQ((V{"fx", "gx"}), sorted(dbcv_get_uniq_subsystems(nullptr, "alpha")));
    EXPECT_STREQ("select unique subsystem from compver  where name = ?", testhooks::dbcv_names_last_text());

    // The expected statement also serves as the trace label of its case, so a failure shows which
    // combination of filters was used.
    struct Case {
        const char *subsystem, *cvtype, *name, *owner, *status;
        std::string text;
        V want;
    };
    const std::string head = "select unique version from compver";
    // The conditions keep the fixed order subsystem, cvtype, name, owner, status, with the missing
    // ones skipped. For status "7" the rows are beta version 1 and the hx main.c version 3, which
    // gives {"1", "3"}.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "7", head + " where status = ?", {"1", "3"}},
        {nullptr, nullptr, nullptr, nullptr, nullptr, head, {"1", "2", "3"}},
        {"fx",
         "file",
         "main.c",
         "alice",
         "1",
         head + " where subsystem = ? and cvtype = ? and name = ? and owner = ? and status = ?",
         {"1"}},
        {"", "project", "", "bob", "", head + " where cvtype = ? and owner = ?", {"1", "2"}},
        {nullptr, nullptr, "alpha", nullptr, nullptr, head + " where name = ?", {"1", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.want, sorted(dbcv_get_uniq_versions(c.subsystem, c.cvtype, c.name, c.owner, c.status)));
        EXPECT_EQ(c.text, testhooks::dbcv_names_last_text());
    }
    // Name filters are taken in the engine's case mode: "MAIN.C" finds "main.c" under lower case.
    EXPECT_EQ(V{}, sorted(dbcv_get_uniq_versions(nullptr, nullptr, "MAIN.C", nullptr, nullptr)));
    String_SetCaseConvertMode(2);
    EXPECT_EQ((V{"1", "3"}), sorted(dbcv_get_uniq_versions(nullptr, nullptr, "MAIN.C", nullptr, nullptr)));
    EXPECT_EQ((V{"fx", "hx"}), sorted(dbcv_get_uniq_subsystems("file", "MAIN.C")));
}

TEST_P(Names, HighestInstance) {
    // The number is looked for in the subsystem of the rows with this type and name. The mix holds
    // plain numbers, prefixed ones, a bare prefix, a negative number, digits followed by a letter
    // and a number too large for 32 bits.
    for (const char* s : {"1", "2", "x3", "10a", "12", "99999999999", "x", "-5"}) cv(s, "file", "inst", "1");
    // 99999999999 is above 2147483647 and is passed over rather than wrapped or clamped, so 12 is
    // the highest.
    EXPECT_EQ(12, dbcv_get_max_instance("file", "inst", ""));
    // With the prefix "x" the row "x3" counts as 3, but plain numbers still take part, so the
    // answer stays 12.
    EXPECT_EQ(12, dbcv_get_max_instance("file", "inst", "x"));
    EXPECT_EQ(12, dbcv_get_max_instance("file", "inst", nullptr));
    cv("x40", "file", "inst", "1");
    // "x40" counts as 40 when the prefix is "x". Without a prefix it is no number, and the next
    // call still answers 12.
    EXPECT_EQ(40, dbcv_get_max_instance("file", "inst", "x"));
    EXPECT_EQ(12, dbcv_get_max_instance("file", "inst", ""));
    cv("2147483647", "file", "inst", "1");
    // The largest 32-bit value is itself accepted, so the limit is inclusive.
    EXPECT_EQ(2147483647, dbcv_get_max_instance("file", "inst", ""));
    // No matching row gives 0, not an error value.
    EXPECT_EQ(0, dbcv_get_max_instance("file", "nothing", ""));
}

TEST_P(Names, BrowseQuery) {
    const int32_t one = cv("fx", "file", "filemain.c", "1");
    const int32_t two = cv("fx", "file", "fi", "1");  // shorter than the type's length
    const int32_t three = cv("fx", "task", "taskone", "1");
    // The text is pasted into the statement as it stands, so callers bring their own quotes and
    // can pass NULL unquoted.
    auto attr = [this](const char* name, const char* text, int32_t cv) {
        exec(std::string("insert into attrib (name, textval, is_attr_of) values ('") + name + "', " + text +
             ", " + std::to_string(cv) + ")");
    };
    attr("descr", "'the main file'", one);
    attr("descr", "'short'", two);
    attr("other", "'x'", one);
    attr("descr", "NULL", three);
    testhooks::sqlc_record(true);
    // The result is one flat, null-terminated list with three strings for a row: the id, the name
    // without as many leading characters as the type is long, and the attribute's text.
    // "filemain.c" with type "file" loses four characters and becomes "main.c".
    char** rows = dbcv_pts_browse_query("select id from compver where cvtype = 'file'", "file", "descr");
    std::vector<std::string> flat;
    for (char** p = rows; *p; ++p) flat.push_back(*p);
    ASSERT_EQ(6u, flat.size());
    // The two rows may come in either order. If the row of two is first, at is 3: the group of one
    // is read from 3 to 5 and the other from 3 - 3 = 0 to 2.
    const size_t at = flat[0] == std::to_string(one) ? 0 : 3;
    EXPECT_EQ((std::vector<std::string>{std::to_string(one), "main.c", "the main file"}),
              (std::vector<std::string>(flat.begin() + at, flat.begin() + at + 3)));
    EXPECT_EQ((std::vector<std::string>{std::to_string(two), "", "short"}),
              (std::vector<std::string>(flat.begin() + (3 - at), flat.begin() + (6 - at))));
    // The same text again: prepared once; another subquery: prepared anew.
    EXPECT_EQ(3u,
              sorted(dbcv_pts_browse_query("select id from compver where cvtype = 'file'", "file", "other"))
                  .size());
    // The attribute name changed from "descr" to "other" without a new prepare, so it is not part
    // of the statement's text.
    EXPECT_EQ(1, testhooks::sqlc_counts("pts_qid").prepare);
    char** task = dbcv_pts_browse_query("select id from compver where cvtype = 'task'", "task", "descr");
    // "taskone" without the four letters of "task" is "one", and the NULL text reads as an empty
    // string, which sorts first.
    EXPECT_EQ((std::vector<std::string>{"", std::to_string(three), "one"}), sorted(task));
    EXPECT_EQ(2, testhooks::sqlc_counts("pts_qid").prepare);
    // A failure: reported, the shared empty list.
    testhooks::sqlc_inject("pts_c", SqlcOp::Fetch, 1, sqlc::SQL_ERROR, 0);
    char** failed = dbcv_pts_browse_query("select id from compver where cvtype = 'task'", "task", "descr");
    // This must stop the test on null, because the next line reads the first element.
    ASSERT_NE(nullptr, failed);
    EXPECT_EQ(nullptr, failed[0]);
    EXPECT_EQ(14517, estack_top()->msg_id);
}

INSTANTIATE_DB_TESTS(Names);

}  // namespace dbcv_names_test
