// A new repository from the base unload file: the loader and the unpacker, the engine's load, and
// the engine opening the result and reading the built-in model by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "db/dbcv.h"
#include "db/dbidx.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "runtime/estack.h"
#include "support/build_paths.h"
#include "support/db_fixture.h"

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
        "8|empty||\\N||0|-0.25|1\n";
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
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

INSTANTIATE_DB_TESTS(DbLoad);
INSTANTIATE_DB_TESTS(DbLoader);

// The unpacker on damaged input.
TEST(VrkUnzip, RefusesDamagedInput) {
    char tmpl[] = "/tmp/vrkunzipXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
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
