// Eight engine processes on one repository, on every backend: each creates 250 object versions
// with two attributes through the engine's own operations (dbcv_create, dbat_create,
// dbre_relate_create), in nested transactions of ten versions, and relates each to its own earlier
// one and to the newest of another engine, while two more processes read. Afterwards no version is
// lost or doubled, serial ids are unique, and every engine's committed work is there.
//
// One attribute is "platform", an acceleration key whose few values all engines share: the first
// writers of a value race to insert its acckeys row, and the losers must find the winner's. Each
// batch ends by counting itself in two shared control rows, so that writers wait for each other;
// now and then an engine takes the two in the other order, and a server may end one of two such
// writers with a deadlock. That failure ("Database is busy", 14505) or an expired lock wait (14515)
// cancels the batch, which is done again, as an engine's operation is retried after "Database is
// busy"; so is a transaction that could not start within the engine's bounded lock wait. Any other
// failure fails the test, and a deadline stops everything that hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "db/dbad.h"
#include "db/dbat.h"
#include "db/dbatrow.h"
#include "db/dbcvrow.h"
#include "db/dbhooks.h"
#include "db/dbre.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "runtime/estack.h"
#include "support/db_fixture.h"
#include "support/slow_test.h"

namespace db_concurrency_test {

constexpr int kEngines = 8;
constexpr int kReaders = 2;
constexpr int kVersions = 250;  // 25 batches: the odd engines take the rows in the other order twice
constexpr int kBatch = 10;
constexpr int kPlatforms = 7;  // values of the shared acceleration key
constexpr int kTries = 50;
constexpr int kDeadlineSeconds = 240;

const char* const kCount = "update control set nextid = nextid + 1 where id = ?";
const char* const kNewest = "select max(id) from compver where owner = ?";

std::string platform_of(int i) { return "p" + std::to_string(i % kPlatforms); }

// A failed operation inside a batch.
struct Failed {};

[[noreturn]] void quit(int code, const char* what) {
    if (code) {
        std::fprintf(stderr, "[%d] %s: %d/%d %s\n", getpid(), what, sqlc::status().sqlcode, sqlc::status().isam,
                     sqlc::status().message.c_str());
        for (const estack_entry* e = estack_top(); e; e = e->older) std::fprintf(stderr, "  message %d\n", e->msg_id);
    }
    std::fflush(stderr);
    _exit(code);
}

// Whether the failure the error stack reports is one the engine retries after: the database busy
// with a deadlock or a lock it could not get. The stack is emptied.
bool busy() {
    bool retry = false;
    for (const estack_entry* e = estack_top(); e; e = e->older) retry |= e->msg_id == 14505 || e->msg_id == 14515;
    if (retry) estack_clear(0);
    return retry;
}

void check(bool ok) {
    if (!ok) throw Failed{};
}

// A statement of the test's own (the shared counters, the peer's newest version), reported as the
// engine reports its own statements.
void run(const char* name, sqlc::Desc& in, sqlc::Desc* out = nullptr) {
    if (sqlc::execute(name, &in, out) < 0) {
        dbad_sqlerr(name);
        throw Failed{};
    }
}

void quiet_log(int, const char*) {}

// The repository folder of database `db` (its db/orvandeldb names the database).
std::string repository(const std::string& dir, const std::string& db) {
    const std::string d = dir + "/repo";
    std::filesystem::create_directories(d + "/db");
    std::ofstream(d + "/db/orvandeldb") << db << "\n";
    return d;
}

// One engine: kVersions versions in batches of ten, each version in a nested transaction of its own.
void writer(const std::string& repo, const std::string& dir, int k) {
    dbhook_set_log(quiet_log);
    if (!dbs_open(repo.c_str())) quit(10, "open");
    const char* texts[][2] = {{"count", kCount}, {"newest", kNewest}};
    for (auto& t : texts)
        if (sqlc::prepare(t[0], t[1]) != 0) quit(11, t[0]);
    std::string owner = "e" + std::to_string(k), peer = "e" + std::to_string((k + 1) % kEngines);
    int32_t prev = 0;
    int retries = 0;
    for (int b = 0; b < kVersions / kBatch; ++b) {
        int32_t prev_at_start = prev;
        for (int attempt = 0;; ++attempt) {
            if (attempt == kTries) quit(12, "too many retries");
            prev = prev_at_start;
            const int outer = dbt_start();
            if (outer != 1) {
                // The others held the database's write lock longer than an engine waits for it
                // (VRKDB_LOCK_WAIT): the operation is refused, and done again.
                if (!busy()) quit(13, "begin");
                ++retries;
                usleep(1000 * (1 + attempt % 10));
                continue;
            }
            int inner = 0;
            try {
                for (int j = 0; j < kBatch; ++j) {
                    const int i = b * kBatch + j;
                    inner = dbt_start();
                    if (inner != 2) quit(14, "nested begin");
                    const int32_t now = static_cast<int32_t>(sqlc::now());
                    const std::string name = owner + "_" + std::to_string(i), platform = platform_of(i);
                    const int32_t id = dbcv_create("sub", "csrc", name.c_str(), "1", owner.c_str(), "16", now, 0, 0,
                                                   -1, 10001, 0, nullptr);
                    check(id > 0);
                    check(dbat_create(id, "platform", 10002, DBAT_KIND_STRING, platform.c_str(), platform.c_str(), 0,
                                      0)
                              .id > 0);
                    const std::string seq = std::to_string(i);
                    check(dbat_create(id, "seq", 10002, DBAT_KIND_INTEGER, seq.c_str(), nullptr, i, 0).id > 0);
                    int32_t other = 0;
                    int16_t ind = 0;
                    sqlc::Desc q, out;
                    q.in_str(peer);
                    out.long_(&other, &ind);
                    run("newest", q, &out);
                    if (prev > 0) check(dbre_relate_create(id, "next", prev) == 1);
                    if (ind >= 0 && other > 0) check(dbre_relate_create(id, "peer", other) == 1);
                    prev = id;
                    if (!dbt_commit(inner)) quit(16, "nested commit");
                    inner = 0;
                }
                // The reversed order holds its first row a moment, so that others come to wait on it.
                const bool reversed = k % 2 == 1 && b % 10 == 9;
                for (int32_t row : {reversed ? 901 : 900, reversed ? 900 : 901}) {
                    sqlc::Desc in;
                    in.in_long(row);
                    run("count", in);
                    if (reversed && row == 901) usleep(20000);
                }
                if (dbt_commit(outer)) break;
                // A commit the server refused: the batch is gone; do it again when it may be.
                if (!busy()) quit(17, "commit");
                ++retries;
            } catch (const Failed&) {
                if (!busy()) quit(18, "operation");
                if (inner) dbt_cancel(inner);
                dbt_cancel(outer);
                ++retries;
                usleep(1000 * (1 + attempt % 10));
            }
        }
    }
    std::ofstream(dir + "/retries." + std::to_string(k)) << retries << "\n";
    if (!dbs_close()) quit(19, "close");
    quit(0, "");
}

// A reader: every look sees whole batches, each version with its attributes, never fewer than
// before; the engine finds the newest version's attribute.
void reader(const std::string& repo, const std::string& done) {
    dbhook_set_log(quiet_log);
    if (!dbs_open(repo.c_str())) quit(20, "open");
    int32_t last = 0;
    for (int looks = 0; looks < 100000 && !std::filesystem::exists(done); ++looks) {
        int32_t versions = -1, attributes = -1, orphans = -1, newest = 0;
        int16_t ind = 0;
        sqlc::Desc out;
        out.long_(&versions).long_(&attributes).long_(&orphans).long_(&newest, &ind);
        if (sqlc::select_static("select (select count(*) from compver where owner like 'e%'), (select count(*) from "
                                "attrib where name = 'seq'), (select count(*) from attrib a where not exists (select "
                                "1 from compver c where c.id = a.is_attr_of)), (select max(id) from compver where "
                                "owner like 'e%')",
                                nullptr, out) != 0)
            quit(21, "read");
        if (versions < last || versions % kBatch != 0 || attributes != versions || orphans != 0) {
            std::fprintf(stderr, "[%d] saw %d versions (before %d), %d attributes, %d orphans\n", getpid(), versions,
                         last, attributes, orphans);
            quit(22, "inconsistent read");
        }
        if (ind >= 0 && newest > 0 && dbat_lookup(newest, "seq").id <= 0) quit(23, "no attribute");
        last = versions;
        usleep(2000);
    }
    if (!dbs_close()) quit(24, "close");
    quit(0, "");
}

class Concurrency : public DbTest {};

TEST_P(Concurrency, EightEnginesShareOneRepository) {
    SlowTestWatch watch("EightEnginesShareOneRepository/" + backend());
    watch.step("the repository made");
    for (int id : {900, 901}) exec("insert into control (id, nextid, info) values (" + std::to_string(id) + ", 0, 'n')");
    ASSERT_EQ(1, dbu_close());
    const std::string repo = repository(dir(), dbname());
    const std::string done = dir() + "/writers_done";
    std::fflush(nullptr);
    std::vector<pid_t> writers, readers;
    for (int k = 0; k < kEngines + kReaders; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (k < kEngines) writer(repo, dir(), k);
            reader(repo, done);
        }
        (k < kEngines ? writers : readers).push_back(pid);
    }
    // Waits for a group of children until the deadline; a child that hangs is killed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
    auto wait_all = [&deadline](std::vector<pid_t>& pids, const char* who) {
        for (pid_t& pid : pids) {
            int status = 0;
            pid_t got = 0;
            while ((got = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
                usleep(20000);
            if (got == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << who << " " << pid << " hung";
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << who << " " << pid << " ended with " << status;
            }
            pid = 0;
        }
    };
    watch.step("waiting for " + std::to_string(kEngines) + " writers (" + std::to_string(kReaders) + " readers beside them)");
    wait_all(writers, "writer");
    std::ofstream(done) << "done\n";
    watch.step("waiting for the readers");
    wait_all(readers, "reader");
    watch.step("checking the repository");

    // Batches done again after a deadlock or an expired wait (the embedded backend has none: its
    // writers take turns).
    int retries = 0;
    for (int k = 0; k < kEngines; ++k) {
        int n = 0;
        std::ifstream(dir() + "/retries." + std::to_string(k)) >> n;
        retries += n;
    }
    std::printf("batches done again: %d\n", retries);
    RecordProperty("retries", retries);

    ASSERT_EQ(1, dbu_open(dbname().c_str(), 0));
    const int total = kEngines * kVersions;
    EXPECT_EQ(total, value("select count(*) from compver where owner like 'e%'"));
    EXPECT_EQ(total, value("select count(distinct id) from compver where owner like 'e%'"));
    EXPECT_EQ(total, value("select count(distinct name) from compver where owner like 'e%'"));
    for (int k = 0; k < kEngines; ++k) {
        std::string owner = "'e" + std::to_string(k) + "'";
        EXPECT_EQ(kVersions, value("select count(*) from compver where owner = " + owner)) << owner;
        // Every version's attribute "seq" holds its number: 0 to kVersions - 1, each once.
        EXPECT_EQ(kVersions * (kVersions - 1) / 2,
                  value("select sum(a.intval) from attrib a, compver c where a.is_attr_of = c.id and a.name = 'seq' "
                        "and c.owner = " + owner))
            << owner;
    }
    EXPECT_EQ(2 * total, value("select count(*) from attrib a, compver c where a.is_attr_of = c.id and c.owner like 'e%'"));
    EXPECT_EQ(value("select count(*) from attrib"), value("select count(distinct id) from attrib"));
    // One acckeys row per platform value, and every version's key column names the row of its value.
    EXPECT_EQ(kPlatforms, value("select count(*) from acckeys where attr_name = 'platform'"));
    EXPECT_EQ(total, value("select count(*) from compver c, attrib a, acckeys k where a.is_attr_of = c.id and "
                           "a.name = 'platform' and k.attr_name = 'platform' and k.attr_value = a.strval and "
                           "k.acc_key = c.acc_key_4 and c.owner like 'e%'"));
    EXPECT_EQ(kEngines * (kVersions - 1),
              value("select count(*) from relate r, compver a, compver b where r.name = 'next' and r.from_cv = a.id and "
                    "r.to_cv = b.id and a.owner = b.owner and b.id < a.id"));
    EXPECT_EQ(0, value("select count(*) from relate r where not exists (select 1 from compver c where c.id = r.to_cv)"));
    // Each committed batch counted itself once in both rows: no update was lost.
    EXPECT_EQ(total / kBatch, value("select nextid from control where id = 900"));
    EXPECT_EQ(total / kBatch, value("select nextid from control where id = 901"));
}

INSTANTIATE_DB_TESTS(Concurrency);

}  // namespace db_concurrency_test
