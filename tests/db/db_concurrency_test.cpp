// Eight engine processes on one repository, on every backend: each creates 500 object versions
// with two attributes, in nested transactions of ten versions, and relates them to its own
// earlier ones and to the newest of another engine, while two more processes read. Afterwards no
// version is lost or doubled, serial ids are unique, and every engine's committed work is there.
//
// Each batch ends by counting itself in two shared control rows, so that writers wait for each
// other; now and then an engine takes the two in the other order, and a server may end one of two
// such writers with a deadlock. That failure (ISAM -143) or an expired lock wait (-107) cancels the
// batch, which is done again, as an engine's operation is retried after "Database is busy"; any
// other failure fails the test, and a deadline stops everything that hangs.
//
// The writers are the statements of the object-version, attribute and relation operations, run
// through the client layer in the utility connection's transactions; when those operations exist
// in the database layer, this test should call them instead.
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

#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "support/db_fixture.h"

namespace db_concurrency_test {

constexpr int kEngines = 8;
constexpr int kReaders = 2;
constexpr int kVersions = 500;
constexpr int kBatch = 10;
constexpr int kTries = 50;
constexpr int kDeadlineSeconds = 240;

const char* const kInsertVersion =
    "insert into compver (subsystem, cvtype, name, version, owner, status, create_time, modify_time, is_asm, "
    "is_model, is_product, has_cvtype, has_model, release) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* const kInsertAttribute =
    "insert into attrib (name, modify_time, textval, strval, \t\t\tintval, floatval, is_attr_of, has_attype)"
    "             values (?, ?, ?, ?, ?, ?, ?, ?)";
const char* const kInsertRelation = "insert into relate (from_cv, to_cv, name, create_time) \t\t\tvalues (?, ?, ?, ?)";
const char* const kCount = "update control set nextid = nextid + 1 where id = ?";
const char* const kNewest = "select max(id) from compver where owner = ?";

// A statement failure inside a batch: whether the batch may be done again.
struct Failed {
    int32_t sqlcode, isam;
    bool retry() const { return isam == sqlc::ISAM_DEADLOCK || isam == sqlc::ISAM_LOCKED; }
};

[[noreturn]] void quit(int code, const char* what) {
    if (code) std::fprintf(stderr, "[%d] %s: %d/%d %s\n", getpid(), what, sqlc::status().sqlcode,
                           sqlc::status().isam, sqlc::status().message.c_str());
    std::fflush(stderr);
    _exit(code);
}

void run(const char* name, sqlc::Desc& in) {
    if (sqlc::execute(name, &in, nullptr) != 0) throw Failed{sqlc::status().sqlcode, sqlc::status().isam};
}

// One engine: 500 versions in batches of ten, each version in a nested transaction of its own.
void writer(const std::string& db, int k) {
    if (!dbu_open(db.c_str(), 0, 1) || !dbu_set_lock_mode(0)) quit(10, "open");
    const char* texts[][2] = {{"ins_cv", kInsertVersion}, {"ins_at", kInsertAttribute}, {"ins_re", kInsertRelation},
                              {"count", kCount}, {"newest", kNewest}};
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
            int outer = dbu_start();
            if (!outer) quit(13, "begin");
            int inner = 0;
            try {
                for (int j = 0; j < kBatch; ++j) {
                    int i = b * kBatch + j;
                    inner = dbu_start();
                    if (!inner) quit(14, "nested begin");
                    int32_t now = static_cast<int32_t>(sqlc::now());
                    std::string name = owner + "_" + std::to_string(i);
                    sqlc::Desc cv;
                    cv.in_str("sub").in_str("csrc").in_str(name).in_str("1").in_str(owner).in_str("16");
                    cv.in_long(now).in_long(now).in_long(0).in_long(0).in_long(0).in_long(10001).in_long(0).in_long(0);
                    run("ins_cv", cv);
                    int32_t id = sqlc::status().serial;
                    if (id <= 0) quit(15, "no serial id");
                    for (int a = 0; a < 2; ++a) {
                        sqlc::Desc at;
                        at.in_str(a ? "seq" : "owner").in_long(now).in_null(sqlc::HostType::Locator);
                        at.in_str(owner).in_long(i).in_double(0.5).in_long(id).in_long(0);
                        run("ins_at", at);
                    }
                    int32_t other = 0;
                    int16_t ind = 0;
                    sqlc::Desc q, out;
                    q.in_str(peer);
                    out.long_(&other, &ind);
                    int rc = sqlc::execute("newest", &q, &out);
                    if (rc < 0) throw Failed{sqlc::status().sqlcode, sqlc::status().isam};
                    for (auto [to, rel] : {std::pair{prev, "next"}, {ind < 0 ? 0 : other, "peer"}}) {
                        if (to <= 0) continue;
                        sqlc::Desc re;
                        re.in_long(id).in_long(to).in_str(rel).in_long(now);
                        run("ins_re", re);
                    }
                    prev = id;
                    if (!dbu_commit(inner)) quit(16, "nested commit");
                    inner = 0;
                }
                bool reversed = k % 2 == 1 && b % 10 == 9;
                for (int32_t row : {reversed ? 901 : 900, reversed ? 900 : 901}) {
                    sqlc::Desc in;
                    in.in_long(row);
                    run("count", in);
                }
                if (dbu_commit(outer)) break;
                // A commit the server refused: the batch is gone; do it again when it may be.
                if (!Failed{sqlc::status().sqlcode, sqlc::status().isam}.retry()) quit(17, "commit");
                ++retries;
            } catch (const Failed& f) {
                if (inner) dbu_cancel(inner);
                dbu_cancel(outer);
                if (!f.retry()) quit(18, "statement");
                ++retries;
                usleep(1000 * (1 + attempt % 10));
            }
        }
    }
    if (retries) std::fprintf(stderr, "[%d] engine %d did %d batch(es) again\n", getpid(), k, retries);
    dbu_close();
    quit(0, "");
}

// A reader: every look sees whole batches, each version with its attributes, never fewer than before.
void reader(const std::string& db, const std::string& done) {
    if (!dbu_open(db.c_str(), 0, 1) || !dbu_set_lock_mode(0)) quit(20, "open");
    int32_t last = 0;
    for (int looks = 0; looks < 100000 && !std::filesystem::exists(done); ++looks) {
        int32_t versions = -1, attributes = -1, orphans = -1;
        sqlc::Desc out;
        out.long_(&versions).long_(&attributes).long_(&orphans);
        if (sqlc::select_static("select (select count(*) from compver where owner like 'e%'), (select count(*) from "
                                "attrib where name = 'seq'), (select count(*) from attrib a where not exists (select "
                                "1 from compver c where c.id = a.is_attr_of))",
                                nullptr, out) != 0)
            quit(21, "read");
        if (versions < last || versions % kBatch != 0 || attributes != versions || orphans != 0) {
            std::fprintf(stderr, "[%d] saw %d versions (before %d), %d attributes, %d orphans\n", getpid(), versions,
                         last, attributes, orphans);
            quit(22, "inconsistent read");
        }
        last = versions;
        usleep(2000);
    }
    dbu_close();
    quit(0, "");
}

class Concurrency : public DbTest {};

TEST_P(Concurrency, EightEnginesShareOneRepository) {
    for (int id : {900, 901}) exec("insert into control (id, nextid, info) values (" + std::to_string(id) + ", 0, 'n')");
    ASSERT_EQ(1, dbu_close());
    const std::string done = dir() + "/writers_done";
    std::fflush(nullptr);
    std::vector<pid_t> writers, readers;
    for (int k = 0; k < kEngines + kReaders; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (k < kEngines) writer(dbname(), k);
            reader(dbname(), done);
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
    wait_all(writers, "writer");
    std::ofstream(done) << "done\n";
    wait_all(readers, "reader");

    ASSERT_EQ(1, dbu_open(dbname().c_str(), 0));
    const int total = kEngines * kVersions;
    EXPECT_EQ(total, value("select count(*) from compver where owner like 'e%'"));
    EXPECT_EQ(total, value("select count(distinct id) from compver where owner like 'e%'"));
    EXPECT_EQ(total, value("select count(distinct name) from compver where owner like 'e%'"));
    for (int k = 0; k < kEngines; ++k) {
        std::string owner = "'e" + std::to_string(k) + "'";
        EXPECT_EQ(kVersions, value("select count(*) from compver where owner = " + owner)) << owner;
        // Every version's attribute "seq" holds its number: 0 to 499, each once.
        EXPECT_EQ(kVersions * (kVersions - 1) / 2,
                  value("select sum(a.intval) from attrib a, compver c where a.is_attr_of = c.id and a.name = 'seq' "
                        "and c.owner = " + owner))
            << owner;
    }
    EXPECT_EQ(2 * total, value("select count(*) from attrib a, compver c where a.is_attr_of = c.id and c.owner like 'e%'"));
    EXPECT_EQ(value("select count(*) from attrib"), value("select count(distinct id) from attrib"));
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
