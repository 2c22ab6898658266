// A new repository from the base unload file: the loader and the unpacker, the engine's load, and
// the engine opening the result and reading the built-in model by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "db/dbcv.h"
#include "db/dbidx.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "host/hostreg.h"
#include "runtime/estack.h"
#include "support/build_paths.h"
#include "support/db_fixture.h"
#include "support/slow_test.h"
#include "support/test_files.h"

namespace dbload_test {

struct Builtin {
    int32_t id;
    const char* cvtype;
    const char* name;
    int32_t type;
};

const Builtin kBuiltins[] = {
    {1, "cvtype", "cvtype", 1},  {2, "cvtype", "attype", 1},     {3, "cvtype", "bstype", 1},
    {4, "attype", "boolean", 2}, {5, "attype", "integer", 2},    {6, "attype", "float", 2},
    {7, "attype", "string", 2},  {8, "attype", "text", 2},       {9, "attype", "time", 2},
    {10, "attype", "tav_method", 2}, {11, "attype", "tav_data", 2},
};

class DbLoad : public DbTest {};

// The engine's whole way, from the plain file and from its gzip form.
TEST_P(DbLoad, EngineOpensTheBaseRepository) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "gzip" : "plain");
        const std::string db = make_base_repository("base", compressed);
        EXPECT_FALSE(sqlc::database_is_open());
        ASSERT_EQ(1, dbs_init((db + "/db").c_str()));
        ASSERT_EQ(1, dbs_open(db.c_str())) << sqlc::status().message;
        EXPECT_STREQ("5.0.1", dbu_get_version());
        for (const Builtin& b : kBuiltins) {
            SCOPED_TRACE(b.name);
            EXPECT_EQ(b.id, dbcv_identify("TV", b.cvtype, b.name, "1"));
            EXPECT_EQ(b.type, dbcv_type(b.id));
            EXPECT_EQ(std::string("TV/") + b.cvtype + "/" + b.name + "/1", dbcv_path_name(b.id));
            EXPECT_EQ(0, dbcv_supertype(b.id));
            EXPECT_EQ(-1, dbcv_is_product(b.id));
            EXPECT_STREQ("vrk_root", dbcv_owner(b.id));
            EXPECT_EQ(0, dbcv_is_asm(b.id));
        }
        EXPECT_EQ(0, dbcv_identify("TV", "attype", "date", "1"));
        EXPECT_EQ(11, value("select count(*) from compver"));
        EXPECT_EQ(0, value("select count(*) from bsite") + value("select count(*) from bind"));
        EXPECT_EQ(2, dbs_perm_cache_state());
        // Every index is there once, and new rows get serial ids from 10001 on.
        int32_t count = -1;
        for (int id = 1; id <= 40; ++id) {
            EXPECT_EQ(1, dbidx_check(id, &count)) << dbidx_name(id);
            EXPECT_EQ(1, count) << dbidx_name(id);
        }
        ASSERT_EQ(1, dbt_start());
        sqlc::Desc in;
        in.in_str("93");
        ASSERT_EQ(0, sqlc::exec_static("insert into compver ( status ) values ( ? )", &in));
        EXPECT_EQ(10001, sqlc::status().serial);
        ASSERT_EQ(1, dbt_cancel(1));
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, dbs_close());
        EXPECT_EQ("Closed db " + db + ".\n", testing::internal::GetCapturedStdout());
        testhooks::dbs_reset();
    }
}

// Runs the loader on a text; its exit status and standard error stream.
struct LoadRun {
    int status;
    std::string err;
};

class DbLoader : public DbTest {
protected:
    LoadRun load(const std::string& name, const std::string& text) {
        home();
        if (dbu_is_open()) dbu_close();
        const std::string in = dir() + "/in.unl", err = dir() + "/err.txt";
        std::ofstream(in, std::ios::binary) << text;
        const std::string cmd = "'" + std::string(VRK_BIN_DIR) + "/vrkdb_load_orv' '" + name + "' < '" + in + "' > /dev/null 2> '" +
                                err + "'";
        const int raw = std::system(cmd.c_str());
        std::ifstream e(err);
        std::stringstream ss;
        ss << e.rdbuf();
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ss.str()};
    }
    std::string unique(const std::string& stem) {
        static int n = 0;
        return stem + std::to_string(getpid()) + "_l" + std::to_string(++n) + "@test";
    }
};

TEST_P(DbLoader, EscapesAndNulls) {
    const std::string name = unique("esc");
    const std::string text =
        "# a comment\r\n"
        "@attrib|id|name|textval|binval|strval|intval|floatval|is_attr_of\n"
        "7|a\\|b|line\\none\\ttab\\\\|\\x00\\xff\\x41|\\\\N|-5|2.5|\\N\n"
        "8|empty||\\N||0|-0.25|1\n"
        "9|min||\\N||-2147483648|0|1\n";
    const LoadRun r = load(name, text);
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(0, sqlc::open_database(name, false)) << sqlc::status().message;
    char nm[33], sv[65];
    sqlc::Locator tv, bv;
    bv.kind = sqlc::LocKind::Bytes;
    int32_t iv = 0, of = 0;
    double fv = 0;
    int16_t ind_of = 0, ind_bv = 0;
    sqlc::Desc in, out;
    in.in_long(7);
    out.varchar(nm, sizeof nm).locator(&tv).locator(&bv).varchar(sv, sizeof sv).long_(&iv).double_(&fv).long_(&of, &ind_of);
    ASSERT_EQ(0, sqlc::select_static("select name, textval, binval, strval, intval, floatval, is_attr_of from attrib where id = ?",
                                     &in, out));
    EXPECT_STREQ("a|b", nm);
    EXPECT_EQ(std::string("line\none\ttab\\", 13), tv.data.substr(0, 13));
    EXPECT_EQ(std::string("\0\xff" "A", 3), bv.data.substr(0, 3));
    EXPECT_STREQ("\\N", sv);  // an escaped backslash before N is text, not NULL
    EXPECT_EQ(-5, iv);
    EXPECT_DOUBLE_EQ(2.5, fv);
    EXPECT_LT(ind_of, 0);
    (void)ind_bv;
    sqlc::Desc in8, out8;
    in8.in_long(8);
    char sv8[65] = "x";
    int16_t ind_sv = 0;
    sqlc::Locator bv8;
    out8.varchar(sv8, sizeof sv8, &ind_sv).locator(&bv8);
    ASSERT_EQ(0, sqlc::select_static("select strval, binval from attrib where id = ?", &in8, out8));
    EXPECT_GE(ind_sv, 0);  // the empty text is not NULL
    EXPECT_STREQ("", sv8);
    EXPECT_LT(bv8.ind, 0);
    // The smallest 32-bit number is the NULL of a number: it loads as NULL.
    EXPECT_EQ(1, value("select count(*) from attrib where id = 9 and intval is null"));
    sqlc::close_database();
    sqlc::drop_database(name);
}

TEST_P(DbLoader, RefusalsLeaveNoDatabase) {
    struct Case {
        std::string text;
        std::string why;
    };
    const Case cases[] = {
        {"1|2\n", "line 1: a row before the first table header"},
        {"@nosuch|a|b\n", "line 1: no table named \"nosuch\""},
        {"@compver|id\n", "line 1: a table header names at least two columns"},
        {"@compver|id|colour\n", "line 1: table compver has no column \"colour\""},
        {"@compver|id|id\n", "line 1: column \"id\" named twice"},
        {"@compver|id|name\n1\n", "line 2: 1 values for 2 columns of compver"},
        {"@compver|id|name\nx|a\n", "line 2: id: \"x\" is not a 32-bit integer"},
        {"@compver|id|name\n4294967296|a\n", "line 2: id: \"4294967296\" is not a 32-bit integer"},
        {"@compver|id|name\n|a\n", "line 2: id: \"\" is not a 32-bit integer"},
        {"@compver|id|status\n1|12345678901234567\n", "line 2: status: longer than its 16 characters"},
        {"@compver|id|name\n1|a\\qb\n", "line 2: unknown escape \\q"},
        {"@compver|id|name\n1|a\\\n", "line 2: a backslash ends the line"},
        {"@compver|id|name\n1|a\\x4\n", "line 2: \\x needs two hexadecimal digits"},
        {"@compver|id|name\n1|a\\N\n", "line 2: \\N must be a whole field"},
        {"@compver|id|name\n1|a\n1|b\n", "line 3: insert into compver"},
        {"@attrib|id|floatval\n1|1e999\n", "line 2: floatval: \"1e999\" is not a number"},
    };
    SlowTestWatch watch("RefusalsLeaveNoDatabase/" + backend());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        watch.step("a load refused for " + c.why);
        const std::string name = unique("bad");
        const LoadRun r = load(name, c.text);
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find("vrkdb_load_orv: " + c.why)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("database " + name + " not made")) << r.err;
        // Nothing is left behind: the name can be made again.
        EXPECT_EQ(0, sqlc::create_database(name)) << sqlc::status().message;
        sqlc::drop_database(name);
    }
    // A database that exists is never overwritten.
    const std::string name = unique("twice");
    ASSERT_EQ(0, load(name, "@control|id|info\n1|x\n").status);
    const LoadRun again = load(name, "@control|id|info\n1|y\n");
    EXPECT_EQ(1, again.status);
    EXPECT_NE(std::string::npos, again.err.find("cannot create database " + name)) << again.err;
    ASSERT_EQ(0, sqlc::open_database(name, false));
    EXPECT_EQ(1, value("select count(*) from control where info = 'x'"));
    sqlc::close_database();
    sqlc::drop_database(name);
    const std::string usage = "'" + std::string(VRK_BIN_DIR) + "/vrkdb_load_orv' < /dev/null 2> /dev/null";
    const int raw = std::system(usage.c_str());
    EXPECT_EQ(2, WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
}

// The engine's load from the command line (dbprobe --load), on whole, damaged and cut input and
// under kills: a load that reports success has made the whole repository; one that fails or is
// killed leaves nothing of its name behind, and the next load of the name succeeds.
class ProbeLoad : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (HasFatalFailure()) return;
        // The load runs as the repository's administrator, who owns its files and logs in to the
        // database: this user. On a server that is a role of this user's name (the README's walk
        // makes the same one, with the same password).
        const struct passwd* pw = getpwuid(geteuid());
        admin_ = pw ? pw->pw_name : "root";
        if (backend() != "sqlite") {
            // (The client takes a double-quoted text for a string: the name goes bare.)
            const std::string role = admin_ + " login createdb password 'walk'";
            ASSERT_EQ("", make_server_role(role));
        }
        home();
        // The installation's database directory is the suite's.
        std::filesystem::remove_all(home() + "/orvandel");
        std::filesystem::create_directory_symlink(dir(), home() + "/orvandel");
        if (dbu_is_open()) dbu_close();
        std::ifstream in(std::string(VRK_SOURCE_DIR) + "/tools/vrkdb_load_orv/base.unl", std::ios::binary);
        base_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // More rows, so that a load takes a while: control rows 100 and up.
        extra_ = "@control|id|nextid|info\n";
        for (int id = 100; id < 100 + kExtra; ++id) extra_ += std::to_string(id) + "|0|row " + std::to_string(id) + "\n";
    }
    void TearDown() override {
        if (dbu_is_open()) dbu_close();
        for (const std::string& n : names_) {
            sqlc::drop_database(n);
            sqlc::drop_database(loading(n));
        }
        DbTest::TearDown();
    }
    std::string admin_;
    static constexpr int kExtra = 3000;
    static constexpr int kRows = 400;  // of them, in the concurrent loads
    static constexpr int kKills = 6;

    // A new repository directory; its database's name is "<last component>@test".
    std::string repo(const std::string& stem) {
        static int n = 0;
        const std::string last = stem + std::to_string(getpid()) + "_p" + std::to_string(++n);
        names_.push_back(last + "@test");
        return dir() + "/repos/" + last;
    }
    static std::string name_of(const std::string& repo) {
        return repo.substr(repo.rfind('/') + 1) + "@test";
    }
    static std::string loading(const std::string& name) {
        return name.substr(0, name.find('@')) + ".load" + name.substr(name.find('@'));
    }
    std::string write(const std::string& file, const std::string& bytes) {
        const std::string path = dir() + "/" + file;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string gz(const std::string& text) {
        uLongf size = compressBound(static_cast<uLong>(text.size())) + 64;
        std::string out(size, '\0');
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z.avail_in = static_cast<uInt>(text.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    }
    std::vector<std::string> argv(const std::string& input, const std::string& repo) {
        return {std::string(VRK_BIN_DIR) + "/dbprobe", "--load", input, "--server", "test", repo, "TV/cvtype/cvtype/1"};
    }
    // Starts dbprobe in a process group of its own, its output into a file (probe.out unless
    // named); the process id. `more` are entries of its environment in place of the suite's.
    pid_t start(const std::vector<std::string>& args, const std::string& file = "probe.out",
                const std::vector<std::string>& more = {}) {
        const std::string out = dir() + "/" + file;
        // Its environment, made before the fork: the administrator's account in place of the suite's.
        std::vector<std::string> env = more;
        env.push_back("VRK_SQLC_WIN32USER=" + admin_);
        env.push_back("VRK_SQLC_WIN32PASS=walk");
        auto given = [&env](const char* entry) {
            const char* eq = std::strchr(entry, '=');
            const size_t n = eq ? static_cast<size_t>(eq - entry) + 1 : std::strlen(entry);
            for (const std::string& e : env)
                if (e.compare(0, n, entry, n) == 0) return true;
            return false;
        };
        for (char** e = environ; *e; ++e)
            if (!given(*e)) env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> v;
        for (const std::string& a : args) v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            execve(v[0], v.data(), envp.data());
            _exit(127);
        }
        setpgid(pid, pid);
        return pid;
    }
    int wait_for(pid_t pid) {
        int raw = 0;
        waitpid(pid, &raw, 0);
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    std::string output(const std::string& file = "probe.out") {
        std::ifstream in(dir() + "/" + file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    int probe(const std::string& input, const std::string& repo) { return wait_for(start(argv(input, repo))); }

    // Whether a database of the name is there.
    bool exists(const std::string& name) {
        if (dbu_open(name.c_str(), 0, 1)) {
            dbu_close();
            return true;
        }
        EXPECT_EQ(sqlc::SQL_DB_MISSING, sqlc::status().sqlcode) << sqlc::status().message;
        return false;
    }
    // The whole repository: the version, every row, every index once.
    void expect_whole(const std::string& name, int control_rows) {
        ASSERT_EQ(1, dbu_open(name.c_str(), 0)) << name << ": " << sqlc::status().message;
        testhooks::dbu_forget_loaded();
        EXPECT_STREQ("5.0.1", dbu_get_version());
        EXPECT_EQ(11, value("select count(*) from compver"));
        EXPECT_EQ(control_rows, value("select count(*) from control"));
        for (int id = 1; id <= 40; ++id) {
            int32_t count = -1;
            EXPECT_EQ(1, dbidx_check(id, &count)) << dbidx_name(id);
            EXPECT_EQ(1, count) << dbidx_name(id);
        }
        dbu_close();
    }

    std::string base_, extra_;
    std::vector<std::string> names_;
};

TEST_P(ProbeLoad, EveryStageCountsAndAFailedLoadLeavesNothing) {
    const std::string whole = gz(base_) + gz(extra_);  // two members
    std::string damaged = gz(extra_);
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
    const std::string cut = whole.substr(0, whole.size() - 40);
    struct Case {
        const char* what;
        std::string file, bytes, why;
        bool again;  // load the name again afterwards
    };
    const Case cases[] = {
        {"the second gzip member damaged", "a.unl.gz", gz(base_) + damaged, "vrk_unzip.exe ended with status 1.", true},
        {"gzip cut short", "b.unl.gz", cut, "vrk_unzip.exe ended with status 1.", false},
        {"not gzip", "c.unl.gz", base_, "vrk_unzip.exe ended with status 1.", false},
        {"empty", "d.unl", "", "Failed to identify a version number", true},
        {"headers only", "e.unl", "@control|id|info\n@compver|id|name\n", "Failed to identify a version number", false},
        {"a bad row", "f.unl", base_ + "@control|id\n1\n", "vrkdb_load_orv.exe ended with status 1.", false},
        {"no such file", "nosuch.unl", "", "dbprobe: cannot read the unload file", false},
    };
    SlowTestWatch watch("EveryStageCountsAndAFailedLoadLeavesNothing/" + backend());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        watch.step(std::string("a load of ") + c.what);
        const std::string input = std::string(c.what) == "no such file" ? dir() + "/" + c.file : write(c.file, c.bytes);
        const std::string r = repo("bad");
        EXPECT_EQ(1, probe(input, r));
        EXPECT_NE(std::string::npos, output().find(c.why)) << output();
        EXPECT_FALSE(exists(name_of(r)));
        EXPECT_FALSE(exists(loading(name_of(r))));
        // The name is free: a load of it works.
        if (!c.again) continue;
        EXPECT_EQ(0, probe(write("base.unl.gz", gz(base_)), r)) << output();
        expect_whole(name_of(r), 2);
    }
    // Both members of a whole file count.
    watch.step("a load of a whole file of two members, and of a name that exists");
    const std::string w = repo("members");
    EXPECT_EQ(0, probe(write("whole.unl.gz", whole), w)) << output();
    expect_whole(name_of(w), 2 + kExtra);
    // A load of a name that exists is refused, and leaves it as it was.
    const std::string r = repo("twice");
    ASSERT_EQ(0, probe(write("base.unl", base_), r)) << output();
    EXPECT_EQ(1, probe(write("whole.unl.gz", whole), r));
    EXPECT_NE(std::string::npos, output().find("Database " + name_of(r) + " exists.")) << output();
    expect_whole(name_of(r), 2);
    EXPECT_FALSE(exists(loading(name_of(r))));
}

TEST_P(ProbeLoad, KilledLoadsLeaveNothingHalfMade) {
    SlowTestWatch watch("KilledLoadsLeaveNothingHalfMade/" + backend());
    const std::string plain = write("k.unl", base_ + extra_), packed = write("k.unl.gz", gz(base_ + extra_));
    // How long a whole load takes here: the kills fall anywhere in it.
    watch.step("a whole load, timed");
    const std::string first = repo("timed");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, probe(plain, first)) << output();
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    expect_whole(name_of(first), 2 + kExtra);
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed) + ", a load takes " + std::to_string(span.count()) + " ms");
    std::mt19937 rng(seed);
    int whole_before_the_kill = 0;
    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE(k);
        const std::string r = repo("killed");
        const std::string& input = k % 2 ? packed : plain;
        watch.step("load " + std::to_string(k + 1) + " of " + std::to_string(kKills) + ", killed");
        const pid_t pid = start(argv(input, r));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (span.count() + 1)));
        kill(-pid, SIGKILL);
        wait_for(pid);
        // Killed after it had made it whole: the repository is whole. Else there is nothing of the
        // name, and loading it again works.
        if (exists(name_of(r))) {
            ++whole_before_the_kill;
        } else {
            watch.step("load " + std::to_string(k + 1) + " again");
            ASSERT_EQ(0, probe(input, r)) << output();
        }
        expect_whole(name_of(r), 2 + kExtra);
        EXPECT_FALSE(exists(loading(name_of(r))));
    }
    std::printf("%d of %d loads were whole before the kill\n", whole_before_the_kill, kKills);
}

// Two loads of one name at once, from one repository directory or from two of the same last name:
// one makes the whole repository, the other is refused at once with the reason (or, started after
// the first has finished, finds the database there), and nothing half-made is left.
TEST_P(ProbeLoad, ConcurrentLoadsOfOneName) {
    // A few hundred rows more than the base, so that the two loads overlap.
    SlowTestWatch watch("ConcurrentLoadsOfOneName/" + backend());
    const std::string input =
        write("c.unl", base_ + extra_.substr(0, extra_.find("\n" + std::to_string(100 + kRows) + "|") + 1));
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        watch.step("two loads of one name at once (" + std::to_string(k + 1) + " of 4)");
        const std::string r = repo("both");
        const std::string last = r.substr(r.rfind('/') + 1);
        // Every other try, the second load comes from another directory with the same last name.
        const std::string other = k % 2 ? dir() + "/elsewhere" + std::to_string(k) + "/" + last : r;
        const pid_t a = start(argv(input, r), "a.out");
        const pid_t b = start(argv(input, other), "b.out");
        const int sa = wait_for(a), sb = wait_for(b);
        const std::string oa = output("a.out"), ob = output("b.out");
        ASSERT_EQ(1, (sa == 0) + (sb == 0)) << oa << "\n----\n" << ob;
        const std::string& refused = sa == 0 ? ob : oa;
        const bool busy = refused.find("Database " + name_of(r) + " is being loaded by another process.") !=
                          std::string::npos;
        const bool there = refused.find("Database " + name_of(r) + " exists.") != std::string::npos;
        EXPECT_TRUE(busy || there) << refused;
        expect_whole(name_of(r), 2 + kRows);
        EXPECT_FALSE(exists(loading(name_of(r))));
        // The directory of the load that made it names it.
        EXPECT_TRUE(std::filesystem::exists((sa == 0 ? r : other) + "/db/orvandeldb"));
    }
}

// A load that cannot reach the server (a wrong password, a port where none listens) says so first,
// with the server's own reason, and names no database it never made.
TEST_P(ProbeLoad, AnUnreachableServerIsTheReasonGiven) {
    if (backend() == "sqlite") GTEST_SKIP() << "no server to reach";
    const std::string input = write("u.unl", base_);
    // The server "deaf": the suite's server on a port where none listens (1).
    HKEY key = nullptr;
    ASSERT_EQ(0, hostreg_create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORVANDEL\\SQLHOSTS\\deaf", "", KEY_ALL_ACCESS, &key,
                                    nullptr));
    for (auto [name, value] : {std::pair<const char*, std::string>{"PROTOCOL", backend()},
                               {"HOST", sqlc::env_value("WIN32HOST")},
                               {"SERVICE", "1"}})
        EXPECT_EQ(0, hostreg_set_value(key, name, REG_SZ, value.c_str(), static_cast<uint32_t>(value.size() + 1)));
    hostreg_close_key(key);
    struct Case {
        const char* what;
        std::string entry;
        const char* server;
    };
    const Case cases[] = {
        {"a wrong password", "VRK_SQLC_WIN32PASS=wrong", "test"},
        {"no password", "VRK_SQLC_WIN32PASS=", "test"},
        {"a port where none listens", "VRK_NOTHING=", "deaf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string r = repo("unreached");
        std::vector<std::string> args = argv(input, r);
        args[4] = c.server;
        EXPECT_EQ(1, wait_for(start(args, "probe.out", {c.entry})));
        const std::string out = output();
        const std::string name = r.substr(r.rfind('/') + 1) + "@" + c.server;
        const std::string reason = "Cannot reach the database server of " + name + ": ";
        EXPECT_NE(std::string::npos, out.find(reason)) << out;
        EXPECT_EQ(std::string::npos, out.find(".load")) << out;
        EXPECT_EQ(std::string::npos, out.find("incomplete")) << out;
        EXPECT_FALSE(std::filesystem::exists(r + "/db/orvandeldb"));
    }
}

INSTANTIATE_DB_TESTS(DbLoad);
INSTANTIATE_DB_TESTS(DbLoader);
INSTANTIATE_DB_TESTS(ProbeLoad);

// The unpacker on damaged input.
TEST(VrkUnzip, RefusesDamagedInput) {
    const std::string dir = make_temp_dir("vrkunzip");
    const std::string gz = dir + "/a.gz";
    const std::string cmd = "printf 'hello\\nworld\\n' | gzip -c > '" + gz + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    std::ifstream f(gz, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    struct Case {
        std::string input;
        int status;
        std::string out;
    };
    std::string flipped = whole;
    flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x55);
    const Case cases[] = {
        {whole, 0, "hello\nworld\n"},
        {whole + whole, 0, "hello\nworld\nhello\nworld\n"},  // members one after the other
        {whole.substr(0, whole.size() - 6), 1, ""},           // cut short
        {flipped, 1, ""},
        {"not gzip at all", 1, ""},
        {"", 1, ""},
    };
    for (const Case& c : cases) {
        std::ofstream(dir + "/in", std::ios::binary) << c.input;
        const std::string run = "'" + std::string(VRK_BIN_DIR) + "/vrk_unzip' < '" + dir + "/in' > '" + dir + "/out' 2>/dev/null";
        const int raw = std::system(run.c_str());
        EXPECT_EQ(c.status, WIFEXITED(raw) ? WEXITSTATUS(raw) : -1) << c.input.size();
        if (c.status == 0) {
            std::ifstream o(dir + "/out", std::ios::binary);
            EXPECT_EQ(c.out, std::string((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>()));
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace dbload_test
