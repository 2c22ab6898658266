#include "support/db_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/dbtbl.h"
#include "db/dbu.h"
#include "db/orvdbut.h"
#include "db/sql/sqlc.h"

extern char** environ;

std::vector<std::string> db_test_backends() {
    std::vector<std::string> out{"sqlite"};
    const char* wanted = std::getenv("VRK_TEST_DB_BACKENDS");
    if (!wanted) return out;
    std::vector<std::string> known = sqlc::backend_names();
    std::stringstream ss(wanted);
    std::string name;
    while (std::getline(ss, name, ',')) {
        if (name.empty() || name == "sqlite") continue;
        for (const std::string& k : known)
            if (k == name) out.push_back(name);
    }
    return out;
}

void DbTest::SetUp() {
    testhooks::sqlc_reset();
    testhooks::dbhooks_reset();
    testhooks::dbu_reset();
    testhooks::dbs_reset();
    // The environment given to the client below stands: the server connection counts as prepared.
    testhooks::orvdbut_set_prepared(1);
    ASSERT_EQ(0, sqlc::set_backend(GetParam())) << sqlc::status().message;

    char tmpl[] = "/tmp/vrkdbXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    const std::string prefix = "VRK_TEST_SQLC_";
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) sqlc::putenv(*e + prefix.size());
    sqlc::putenv("ORVANDELDIR=" + dir_);
    sqlc::putenv("ORVANDELSERVER=test");

    dbname_ = make_database("repo");
    ASSERT_EQ(1, dbu_open(dbname_.c_str(), 0)) << sqlc::status().message;
    if (schema()) {
        ASSERT_EQ(1, dbtbl_create_schema()) << sqlc::status().message;
        ASSERT_EQ(1, dbu_set_version("1.0"));
    }
}

void DbTest::TearDown() {
    if (dbu_is_open()) dbu_close();
    if (sqlc::database_is_open()) sqlc::close_database();
    for (const std::string& name : made_) sqlc::drop_database(name);
    testhooks::sqlc_reset();
    testhooks::dbhooks_reset();
    testhooks::dbu_reset();
    testhooks::dbs_reset();
    testhooks::orvdbut_reset();
    message_set_output(nullptr);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string DbTest::make_database(const std::string& stem) {
    static int counter = 0;
    std::string name = stem + std::to_string(getpid()) + "_" + std::to_string(++counter) + "@test";
    EXPECT_EQ(0, sqlc::create_database(name)) << sqlc::status().message;
    made_.push_back(name);
    return name;
}

void DbTest::exec(const std::string& text) {
    EXPECT_EQ(0, sqlc::exec_immediate(text)) << text << ": " << sqlc::status().message;
}

int32_t DbTest::value(const std::string& query) {
    int32_t v = -1;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&v, &ind);
    int rc = sqlc::select_static(query, nullptr, out);
    EXPECT_LE(0, rc) << query << ": " << sqlc::status().message;
    return rc == 0 && ind >= 0 ? v : -1;
}

namespace {
std::vector<std::pair<int, std::string>> g_messages;
void record(const void* text, int type) {
    if (type < 6) g_messages.emplace_back(type, static_cast<const char*>(text));
}
}  // namespace

MessageCapture::MessageCapture() {
    g_messages.clear();
    message_set_output(record);
}

MessageCapture::~MessageCapture() { message_set_output(nullptr); }

const std::vector<std::pair<int, std::string>>& MessageCapture::messages() const { return g_messages; }

std::string MessageCapture::text(std::vector<int> types) const {
    std::string r;
    for (const auto& [type, t] : g_messages) {
        bool wanted = types.empty();
        for (int k : types) wanted = wanted || k == type;
        if (wanted) r += t;
    }
    return r;
}

void MessageCapture::clear() { g_messages.clear(); }
