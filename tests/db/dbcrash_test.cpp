// A writer killed at random moments: a child process runs nested transactions of object-version
// and attribute writes in a loop and is killed with SIGKILL; after each kill the repository opens,
// SQLite's integrity check passes, every committed transaction is wholly present and every
// uncommitted one wholly absent. 100 kills in four runs of 25 on repositories of their own, so that
// the runs can go side by side (a forked writer of a sanitizer build is slow to start, and on a
// database server every kill costs two connections).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/dbat.h"
#include "db/dbatrow.h"
#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "runtime/estack.h"
#include "support/db_fixture.h"
#include "support/slow_test.h"

namespace dbcrash_test {

constexpr int kKills = 25;  // per run
// Kill moments: most within 80 ms of the writer's opening (its first transactions: the first is
// slow, the writer's pages being copied as it touches them; later ones take a few milliseconds);
// every tenth within 20 ms after the writer has committed three transactions.
constexpr int kShortUs = 80000;
constexpr int kAfterUs = 20000;
constexpr int kAfterCommits = 3;

std::string note_of(int seq) { return "note " + std::to_string(seq) + " " + std::string(80, 'n'); }
bool cancelled(int seq) { return seq % 5 == 0; }  // these transactions are rolled back by the writer

void quiet_log(int, const char*) {}

// One transaction of the writer: two object versions (the second in a nested transaction) with
// three attributes, one of them with an acceleration key; committed or cancelled at the end.
void transaction(int seq, bool commit) {
    const std::string s = std::to_string(seq);
    const int outer = dbt_start();
    if (outer != 1) _exit(5);
    const int32_t a =
        dbcv_create("crash", "file", ("s" + s + ".a").c_str(), "1", "w", "1", seq, 0, 0, -1, 3, 0, nullptr);
    const std::string v = "v" + s, note = note_of(seq);
    if (a <= 0 || dbat_create(a, "platform", 3, DBAT_KIND_STRING, v.c_str(), v.c_str(), 0, 0).id <= 0 ||
        dbat_create(a, "note", 3, DBAT_KIND_STRING, note.c_str(), note.c_str(), 0, 0).id <= 0)
        _exit(6);
    const int inner = dbt_start();
    const int32_t b =
        dbcv_create("crash", "file", ("s" + s + ".b").c_str(), "1", "w", "1", seq, 0, 0, -1, 3, 0, nullptr);
    if (inner != 2 || b <= 0 || !dbcv_set_status(b, ("st" + s).c_str()) ||
        dbat_create(b, "count", 3, DBAT_KIND_INTEGER, s.c_str(), nullptr, seq, 0).id <= 0 || !dbt_commit(inner))
        _exit(7);
    if (!commit) {
        dbt_cancel(outer);
        return;
    }
    if (!dbt_commit(outer)) _exit(8);
}

// The writer: once the repository is open it says it is ready, then runs transactions seq,
// seq + 1, ... until it is killed, every fifth cancelled. After each commit the number goes down
// the pipe.
[[noreturn]] void writer(const std::string& repo, int fd, int seq) {
    dbhook_set_log(quiet_log);
    if (!dbs_open(repo.c_str())) _exit(3);
    int32_t ready = 0;
    if (write(fd, &ready, sizeof ready) != sizeof ready) _exit(4);
    for (;; ++seq) {
        transaction(seq, !cancelled(seq));
        if (cancelled(seq)) continue;
        const int32_t done = seq;
        if (write(fd, &done, sizeof done) != sizeof done) _exit(9);
    }
}

struct Version {
    int32_t id = 0;
    std::string status;
    int32_t key = -1;
};

class Crash : public DbTest {
protected:
    void run(uint32_t seed);
    std::string repo() {
        const std::string d = dir() + "/repo";
        std::filesystem::create_directories(d + "/db");
        std::ofstream(d + "/db/orvandeldb") << dbname() << "\n";
        return d;
    }
    // Rows of a query of up to four columns, as texts ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& text, int columns) {
        std::vector<std::vector<std::string>> out;
        EXPECT_EQ(0, sqlc::prepare("crash_q", text)) << sqlc::status().message;
        EXPECT_EQ(0, sqlc::declare("crash_c", "crash_q"));
        EXPECT_EQ(0, sqlc::open("crash_c", nullptr)) << sqlc::status().message;
        char buf[4][300];
        int16_t ind[4] = {};
        sqlc::Desc o;
        for (int k = 0; k < columns; ++k) o.varchar(buf[k], sizeof buf[k], &ind[k]);
        int rc;
        while ((rc = sqlc::fetch("crash_c", o)) == 0) {
            std::vector<std::string> r;
            for (int k = 0; k < columns; ++k) r.push_back(ind[k] < 0 ? "NULL" : buf[k]);
            out.push_back(r);
        }
        EXPECT_EQ(sqlc::SQL_NOTFOUND, rc) << sqlc::status().message;
        sqlc::close("crash_c");
        sqlc::free("crash_q");
        return out;
    }
    void integrity() {
        if (GetParam() != "sqlite") return;
        const std::string file = dir() + "/test/" + dbname().substr(0, dbname().find('@')) + ".sqlite";
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr)) << file;
        std::string result;
        sqlite3_exec(
            db, "PRAGMA integrity_check",
            [](void* r, int, char** v, char**) {
                *static_cast<std::string*>(r) += v[0] ? v[0] : "";
                return 0;
            },
            &result, nullptr);
        sqlite3_close(db);
        EXPECT_EQ("ok", result);
    }
};

void Crash::run(uint32_t seed) {
    const std::string d = repo();
    if (dbu_is_open()) dbu_close();
    dbhook_set_log(quiet_log);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> short_delay(0, kShortUs), after_delay(0, kAfterUs);
    std::set<int> committed;  // reported by a writer, or found present after its kill
    int next = 1;
    int longest_run = 0;
    SlowTestWatch watch("KilledWriterLeavesWholeTransactions/" + backend() + ", seed " + std::to_string(seed));
    for (int kill_no = 0; kill_no < kKills; ++kill_no) {
        SCOPED_TRACE("kill " + std::to_string(kill_no));
        watch.step("writer " + std::to_string(kill_no + 1) + " of " + std::to_string(kKills) + ", killed");
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        ASSERT_FALSE(sqlc::database_is_open());
        const pid_t pid = fork();
        ASSERT_LE(0, pid);
        if (pid == 0) {
            close(fds[0]);
            writer(d, fds[1], next);
        }
        close(fds[1]);
        // A failed check below must not leave the writer running.
        struct Reaper {
            pid_t pid;
            int fd;
            ~Reaper() {
                if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
                if (fd >= 0) close(fd);
            }
        } reaper{pid, fds[0]};
        pollfd p{fds[0], POLLIN, 0};
        int32_t ready = -1;
        ASSERT_EQ(1, poll(&p, 1, 30000)) << "the writer did not start";
        ASSERT_EQ(static_cast<ssize_t>(sizeof ready), read(fds[0], &ready, sizeof ready)) << "the writer failed";
        ASSERT_EQ(0, ready);
        std::vector<int> reported;
        const bool after_commits = kill_no % 10 == 9;
        while (after_commits && static_cast<int>(reported.size()) < kAfterCommits) {
            int32_t seq = 0;
            ASSERT_EQ(1, poll(&p, 1, 30000)) << "the writer does not commit";
            ASSERT_EQ(static_cast<ssize_t>(sizeof seq), read(fds[0], &seq, sizeof seq)) << "the writer failed";
            reported.push_back(seq);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(after_commits ? after_delay(rng) : short_delay(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        reaper.pid = 0;
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended with " << WEXITSTATUS(status);
        for (int32_t seq; read(fds[0], &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq);) reported.push_back(seq);
        longest_run = std::max(longest_run, static_cast<int>(reported.size()));
        committed.insert(reported.begin(), reported.end());

        // Opened by the engine first: its connection recovers the journal of the killed writer.
        ASSERT_EQ(1, dbs_open(d.c_str()));
        integrity();
        std::map<int, Version[2]> present;
        for (const auto& r : rows("select name, id, status, acc_key_4 from compver where subsystem = 'crash'", 4)) {
            const std::string& name = r[0];
            const int seq = std::stoi(name.substr(1));
            Version& v = present[seq][name.back() == 'a' ? 0 : 1];
            v.id = std::stoi(r[1]);
            v.status = r[2];
            v.key = r[3] == "NULL" ? -1 : std::stoi(r[3]);
        }
        std::map<int32_t, std::map<std::string, std::string>> attrs;
        for (const auto& r : rows("select is_attr_of, name, textval from attrib", 3)) attrs[std::stoi(r[0])][r[1]] = r[2];
        std::map<std::string, int32_t> keys;
        for (const auto& r : rows("select attr_value, acc_key from acckeys where attr_name = 'platform'", 2))
            keys[r[0]] = std::stoi(r[1]);
        testing::internal::CaptureStdout();
        const int closed = dbs_close();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(1, closed);

        int unreported = 0;
        for (const auto& [seq, v] : present) {
            SCOPED_TRACE("transaction " + std::to_string(seq));
            EXPECT_FALSE(cancelled(seq));
            ASSERT_LT(0, v[0].id);
            ASSERT_LT(0, v[1].id);
            const std::string s = std::to_string(seq);
            EXPECT_EQ((std::map<std::string, std::string>{{"platform", "v" + s}, {"note", note_of(seq)}}), attrs[v[0].id]);
            EXPECT_EQ((std::map<std::string, std::string>{{"count", s}}), attrs[v[1].id]);
            EXPECT_EQ("st" + s, v[1].status);
            EXPECT_EQ(keys.count("v" + s) ? keys["v" + s] : -2, v[0].key);
            if (!committed.count(seq)) {
                // Committed but killed before it could say so: only the newest one.
                ++unreported;
                EXPECT_TRUE(committed.empty() || seq > *committed.rbegin());
            }
        }
        EXPECT_LE(unreported, 1);
        for (const int seq : committed) ASSERT_TRUE(present.count(seq)) << "committed transaction " << seq << " lost";
        // No attribute without its object version.
        EXPECT_EQ(2 * present.size(), attrs.size());
        for (const auto& [seq, v] : present) committed.insert(seq);
        next = (committed.empty() ? 0 : *committed.rbegin()) + 1;
        if (HasFatalFailure() || HasFailure()) break;
    }
    EXPECT_GE(longest_run, kAfterCommits);
}

TEST_P(Crash, KilledWriterLeavesWholeTransactions1) { run(20240611); }
TEST_P(Crash, KilledWriterLeavesWholeTransactions2) { run(20240612); }
TEST_P(Crash, KilledWriterLeavesWholeTransactions3) { run(20240613); }
TEST_P(Crash, KilledWriterLeavesWholeTransactions4) { run(20240614); }

INSTANTIATE_DB_TESTS(Crash);

}  // namespace dbcrash_test
