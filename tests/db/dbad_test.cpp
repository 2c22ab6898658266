// The statement pattern's shared parts: the failure report and its messages, the duplicate-key
// test, the list readers and the copier of text and byte values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbad.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "support/db_fixture.h"
#include "support/estack_drain.h"

namespace dbad_test {

using testhooks::SqlcOp;

using Pushed = testsupport::PushedAt;

// Also empties the stack, which the loops below rely on: each case compares a whole list, so a
// message left by an earlier case would make the next one fail.
std::vector<Pushed> drain() { return testsupport::drain_with_severity(); }

// Leaves the codes in the client's status area as a failed call would.
void fail_with(int32_t s, int32_t i) {
    // The fault is armed for the first execute of "probe", so the call after it fails with exactly
    // these two codes and needs neither a real statement nor a database. Its result is ignored
    // because only the status it leaves matters.
    testhooks::sqlc_inject("probe", SqlcOp::Execute, 1, s, i);
    sqlc::execute("probe", nullptr, nullptr);
}

int g_fatal_calls = 0;
// Stands in for the engine's outgoing calls. Only the fatal handler called without arguments is
// counted; every call, counted or not, is answered with 1.
int count_calls(const char* module, const char* function, const dbhook_arg*, int nargs) {
    if (std::string(module) == "eiserr" && std::string(function) == "Eiserr_handler_fatal" && nargs == 0)
        ++g_fatal_calls;
    return 1;
}

// Needs no database, since the failures are injected. Faults, error stack, hooks and the open flag
// are process-wide, so they are reset on both sides of a test and cannot leak into the next.
class DbadReport : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::sqlc_reset();
        testhooks::estack_reset();
        testhooks::dbhooks_reset();
        testhooks::dbs_reset();
        // Must come after the hooks are reset, or the reset would take the counter out again.
        dbhook_set_call(count_calls);
        g_fatal_calls = 0;
    }
    void TearDown() override {
        testhooks::sqlc_reset();
        testhooks::estack_reset();
        testhooks::dbhooks_reset();
        testhooks::dbs_reset();
    }
};

// Each row gives the two status codes, whether a repository counts as open, the messages expected
// in order (number, severity, texts) and the number of fatal calls.
TEST_F(DbadReport, MessagesByCode) {
    const std::string msg = "injected failure";  // the backend's words go into 14517's first text
    struct Case {
        int32_t s, i;
        int open;
        std::vector<Pushed> pushed;
        int fatal;
    };
    // The second code can override the first: -239 with -100 is a duplicate key (14506), but -239
    // with -129 gives 14519. The failures that add 14510 reach the fatal handler only while a
    // repository is open: -457 with open 1 expects one call, -459 with open 0 expects none.
    const Case cases[] = {
        {-100, -129, 1, {{14519, 2, {}}}, 0},
        {-239, -129, 0, {{14519, 2, {}}}, 0},
        {-239, -100, 0, {{14506, 2, {}}}, 0},
        {-408, 0, 1, {{14517, 2, {msg, "op", "-408", "0"}}, {14510, 2, {}}}, 1},
        {-349, 0, 0, {{14517, 2, {msg, "op", "-349", "0"}}, {14510, 2, {}}}, 0},
        {-912, -1, 1, {{14517, 2, {msg, "op", "-912", "-1"}}, {14510, 2, {}}}, 1},
        {-457, 0, 1, {{14517, 2, {msg, "op", "-457", "0"}}, {14510, 2, {}}}, 1},
        {-459, 0, 0, {{14517, 2, {msg, "op", "-459", "0"}}, {14510, 2, {}}}, 0},
        {-529, 0, 1, {{14516, 2, {"-529"}}}, 0},
        {-908, 0, 1, {{14517, 1, {msg, "op", "-908", "0"}}}, 0},
        {-9003, -143, 1, {{14505, 2, {"op"}}}, 0},
        {-9004, -131, 1, {{14514, 2, {}}}, 0},
        {-9002, -107, 1, {{14515, 2, {}}}, 0},
        {-1, -100, 1, {{14506, 2, {}}}, 0},
        {-9099, 0, 1, {{14517, 2, {msg, "op", "-9099", "0"}}}, 0},
        {-243, -111, 1, {{14517, 2, {msg, "op", "-243", "-111"}}}, 0},
    };
    for (const Case& c : cases) {
        testhooks::dbs_set_open(c.open);
        g_fatal_calls = 0;
        fail_with(c.s, c.i);
        dbad_sqlerr("op");
        EXPECT_EQ(c.pushed, drain()) << c.s << "/" << c.i;
        EXPECT_EQ(c.fatal, g_fatal_calls) << c.s << "/" << c.i;
    }
}

// Either code alone is enough, -239 as the first or -100 as the second, except that -129 as the
// second code rules a duplicate out even beside -239.
TEST_F(DbadReport, DuplicateKeys) {
    const struct {
        int32_t s, i;
        int dup;
    } cases[] = {{-239, 0, 1}, {-1, -100, 1}, {-239, -100, 1}, {-239, -129, 0}, {-9003, -143, 0}, {-9004, -131, 0},
                 {-9099, 0, 0}};
    for (const auto& c : cases) {
        fail_with(c.s, c.i);
        EXPECT_EQ(c.dup, dbad_is_dup_key()) << c.s << "/" << c.i;
    }
}

TEST_F(DbadReport, Trace) {
    testing::internal::CaptureStdout();
    // Tracing is still off here, so this text must be missing from the captured output.
    dbad_trace("dbcv_lookup", "select 1");
    dbad_set_trace(1);
    dbad_trace("dbcv_lookup", "select name from compver where id = 10001");
    dbad_set_trace(0);
    EXPECT_EQ("dbcv_lookup select name from compver where id = 10001\n", testing::internal::GetCapturedStdout());
}

// Runs on each backend with a small table of its own. The lists the readers return are allocated
// in mtx_, so no test frees them; they last until TearDown destroys it.
class DbadRead : public DbTest {
protected:
    bool schema() const override { return false; }
    void SetUp() override {
        DbTest::SetUp();
        testhooks::estack_reset();
        exec("create table ids (id integer, b integer, s varchar(255,0))");
        mtx_ = mtx_open(__FILE__, __LINE__);
    }
    void TearDown() override {
        mtx_destroy(mtx_);
        testhooks::estack_reset();
        DbTest::TearDown();
    }
    // Row i holds id i, b = -i and the text "v" followed by i, so ordering by b descending gives
    // the ids ascending. One transaction spares a commit for each insert.
    void rows(int n) {
        exec("begin work");
        for (int i = 1; i <= n; ++i)
            exec("insert into ids (id, b, s) values (" + std::to_string(i) + ", " + std::to_string(-i) + ", 'v" +
                 std::to_string(i) + "')");
        exec("commit work");
    }
    // Copies up to the closing 0; a null pointer gives an empty vector. It suits only columns
    // without a 0, which would end the copy early.
    static std::vector<int32_t> list(const int32_t* a) {
        std::vector<int32_t> v;
        while (a && *a) v.push_back(*a++);
        return v;
    }
    MTXID mtx_ = MTXID_BAD;
};

TEST_P(DbadRead, EntidsGrowAndEnd) {
    // No rows still gives a list, holding just the closing 0, and not a null pointer.
    const int32_t* none = dbad_fetch_entids("select id from ids", nullptr, mtx_);
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(0, none[0]);
    rows(257);
    const int32_t* all = dbad_fetch_entids("select id from ids order by id", nullptr, mtx_);
    std::vector<int32_t> v = list(all);
    ASSERT_EQ(257u, v.size());
    EXPECT_EQ(1, v.front());
    EXPECT_EQ(257, v.back());
    // 257 ids and the closing 0 need 258 entries, which 256 could not hold.
    EXPECT_EQ(384, testhooks::dbad_last_capacity());
    // Input values and a NULL id.
    exec("insert into ids (id, b) values (NULL, 99)");
    sqlc::Desc in;
    in.in_long(90);
    // The other rows have b from -1 to -257, so only the new row passes b > 90. Its NULL id comes
    // back as -1, not as 0, which would end the list.
    EXPECT_EQ((std::vector<int32_t>{-1}), list(dbad_fetch_entids("select id from ids where b > ?", &in, mtx_)));
    EXPECT_TRUE(drain().empty());
}

TEST_P(DbadRead, PairsAndTexts) {
    rows(300);
    exec("insert into ids (id, b, s) values (NULL, 7, NULL)");
    int32_t* one = nullptr;
    int32_t* two = nullptr;
    // The row with the NULL id has the largest b, 7, so it comes first as the pair -1 and 7; row
    // 300 comes last with -300.
    ASSERT_EQ(1, dbad_fetch_entid_prs("select id, b from ids order by b desc", nullptr, &one, &two, mtx_));
    std::vector<int32_t> a = list(one), b = list(two);
    ASSERT_EQ(301u, a.size());
    ASSERT_EQ(301u, b.size());
    EXPECT_EQ(-1, a[0]);
    EXPECT_EQ(7, b[0]);
    EXPECT_EQ(300, a.back());
    EXPECT_EQ(-300, b.back());

    exec("insert into ids (id, s) values (1000, '" + std::string(255, 'L') + "')");
    char** s = dbad_fetch_strarr("select s from ids order by id", nullptr, mtx_);
    ASSERT_NE(nullptr, s);
    std::vector<std::string> texts;
    // The list ends at a null pointer, not at an empty text, so the NULL row's "" does not cut it
    // short.
    for (char** p = s; *p; ++p) texts.push_back(*p);
    ASSERT_EQ(302u, texts.size());
    EXPECT_EQ("", texts[0]);  // the NULL sorts first
    EXPECT_EQ("v1", texts[1]);
    EXPECT_EQ("v300", texts[300]);
    EXPECT_EQ(std::string(255, 'L'), texts[301]);
    EXPECT_TRUE(drain().empty());
}

// Uses -9099 throughout because it is reported as 14517 alone, whose second text is the name of
// the reporting function.
TEST_P(DbadRead, FailuresReportedOnceWithTheReadersName) {
    rows(3);
    struct Case {
        const char* cursor;
        SqlcOp op;
        int nth;
        std::vector<std::string> names;  // the function of each report, in order
    } cases[] = {
        {"entids_c", SqlcOp::Fetch, 2, {"dbad_fetch_entids"}},
        {"entids_c", SqlcOp::Close, 1, {"dbad_fetch_entids"}},
        {"entids_c", SqlcOp::Open, 1, {"dbad_fetch_entids"}},
        {"qid", SqlcOp::Prepare, 1, {"dbad_fetch_entids"}},
        {"qid", SqlcOp::Free, 1, {"dbad_fetch_entids"}},
    };
    for (const Case& c : cases) {
        testhooks::sqlc_inject(c.cursor, c.op, c.nth, -9099, 0);
        const int32_t* r = dbad_fetch_entids("select id from ids", nullptr, mtx_);
        ASSERT_NE(nullptr, r);
        // Whatever step fails, the result is an empty list: the id already read before the second
        // fetch fails is dropped, and so are all three when only the close or the free fails.
        EXPECT_EQ(0, r[0]) << c.cursor;
        std::vector<std::string> names;
        for (const Pushed& p : drain()) names.push_back(p.args.size() > 1 ? p.args[1] : "");
        EXPECT_EQ(c.names, names) << c.cursor;
        // A fault that did not fire must not stay armed for the next case.
        testhooks::sqlc_clear_faults();
    }
    // A clean-up step that fails after the fetch has failed is reported under its own name.
    testhooks::sqlc_inject("entids_c", SqlcOp::Fetch, 1, -9099, 0);
    testhooks::sqlc_inject("entids_c", SqlcOp::Close, 1, -9099, 0);
    dbad_fetch_entids("select id from ids", nullptr, mtx_);
    std::vector<Pushed> pushed = drain();
    ASSERT_EQ(2u, pushed.size());
    EXPECT_EQ("dbad_fetch_entids", pushed[0].args[1]);
    EXPECT_EQ("dbad_fetch_entids_sqlerr", pushed[1].args[1]);

    testhooks::sqlc_inject("strarr_c", SqlcOp::Fetch, 1, -9099, 0);
    char** s = dbad_fetch_strarr("select s from ids", nullptr, mtx_);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(nullptr, s[0]);
    EXPECT_EQ(1u, drain().size());

    int32_t* one = nullptr;
    int32_t* two = nullptr;
    testhooks::sqlc_inject("entid_prs_c", SqlcOp::Fetch, 1, -9099, 0);
    // Unlike the single list, a failed pair read returns 0 and leaves both pointers null, so
    // callers must test the result before reading.
    EXPECT_EQ(0, dbad_fetch_entid_prs("select id, b from ids", nullptr, &one, &two, mtx_));
    EXPECT_EQ(nullptr, one);
    EXPECT_EQ(nullptr, two);
    pushed = drain();
    ASSERT_EQ(1u, pushed.size());
    EXPECT_EQ("dbad_fetch_entid_prs", pushed[0].args[1]);

    // A text the database refuses: reported once, and the reader is ready for the next query.
    EXPECT_EQ(0, dbad_fetch_entids("select nosuch from ids", nullptr, mtx_)[0]);
    EXPECT_EQ(1u, drain().size());
    EXPECT_EQ(3u, list(dbad_fetch_entids("select id from ids", nullptr, mtx_)).size());
}

TEST_P(DbadRead, BlobCopies) {
    sqlc::Locator loc;
    std::string v(127, 'b');
    loc.data = v;
    loc.size = 127;
    char* out = dbs_blob_to_string(&loc, nullptr, mtx_);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(v, out);
    out[255] = 'x';  // the buffer holds 256 bytes (an overrun would be caught by the sanitizer)
    // The copy uses the locator up: its size becomes -1 and its data is emptied.
    EXPECT_EQ(-1, loc.size);
    EXPECT_TRUE(loc.data.empty());

    // NULL: the empty text, the locator's data left alone; the caller's buffer reused.
    sqlc::Locator null;
    null.ind = -1;
    null.data = "kept";
    null.size = 4;
    // From here on only the returned pointer is used, as out was handed over for reuse.
    char* again = dbs_blob_to_string(&null, out, mtx_);
    ASSERT_NE(nullptr, again);
    EXPECT_STREQ("", again);
    EXPECT_EQ("kept", null.data);

    // Fetched from the database: a text gives its characters.
    exec("create table blobs (t text)");
    sqlc::Locator w;
    // The length 6 keeps the trailing zero byte, which the one-argument constructor would drop.
    w.data = std::string("hello\0", 6);
    sqlc::Desc in;
    in.locator(&w);
    ASSERT_EQ(0, sqlc::exec_static("insert into blobs (t) values (?)", &in));
    sqlc::Locator r;
    sqlc::Desc outd;
    outd.locator(&r);
    ASSERT_EQ(0, sqlc::select_static("select t from blobs", nullptr, outd));
    char* big = dbi_alloc_blob(&r, nullptr, mtx_);
    ASSERT_NE(nullptr, big);
    EXPECT_STREQ("hello", big);
    big[1023] = 'x';  // 1,024-byte units
}

TEST_P(DbadRead, BlobAllocationFailure) {
    // A heap that can neither allocate nor grow, and whose release does nothing.
    static const testhooks::mtx_heap failing{[](size_t) -> void* { return nullptr; },
                                             [](void*, size_t) -> void* { return nullptr; }, [](void*) {}, [] {}};
    MessageCapture cap;
    sqlc::Locator loc;
    loc.data = "x";
    loc.size = 1;
    testhooks::mtx_set_heap(&failing);
    testing::internal::CaptureStderr();
    char* out = dbi_alloc_blob(&loc, nullptr, mtx_);
    testing::internal::GetCapturedStderr();
    // The normal heap must be back before TearDown destroys mtx_, which was opened on it.
    testhooks::mtx_set_heap(nullptr);
    EXPECT_EQ(nullptr, out);
    EXPECT_NE(std::string::npos, cap.text({3}).find("Cannot allocate more memory!\n"));
    testhooks::estack_reset();
}

INSTANTIATE_DB_TESTS(DbadRead);

}  // namespace dbad_test
