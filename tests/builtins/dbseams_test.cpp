// The database layer's calls of Tavrin functions, as the engine wires them: assembled stand-ins of
// the modules engine_startup and eiserr receive the progress reports of dbs_init and the fatal-error
// call of a lost connection.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builtins/dbseams.h"
#include "db/dbad.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "runtime/estack.h"
#include "support/exec_harness.h"
#include "tav/interp.h"
#include "tav/xcon.h"

namespace dbseams_test {

const char kEngineStartup[] = R"(.file "engine_startup.tv"
.global count : integer = 0
.global last : integer = 0
.global text : string = ""
.func Eng_init_process_update(t : string, n : integer)
    pinc/1  @count
    ipush   %n
    passign @last
    push    %t
    passign @text
    fret
.endfunc
.func get_count() : integer
    fret    @count
.endfunc
.func get_last() : integer
    fret    @last
.endfunc
.func get_text() : string
    fret    @text
.endfunc
)";

const char kEiserr[] = R"(.file "eiserr.tv"
.global fatal : integer = 0
.func Eiserr_handler_fatal()
    pinc/1  @fatal
    fret
.endfunc
.func get_fatal() : integer
    fret    @fatal
.endfunc
)";

int admin(char* buffer, int size) {
    const struct passwd* pw = getpwuid(geteuid());
    const std::string r = std::string("\0", 1) + (pw ? pw->pw_name : "root") + std::string("\0\0", 2);
    if (static_cast<int>(r.size()) > size) return static_cast<int>(r.size());
    std::memcpy(buffer, r.data(), r.size());
    return 0;
}

int32_t get_int(exec_harness& h, const char* module, const char* function) {
    int32_t v = -1;
    EXPECT_EQ(1, interp_call_by_name(h.mtx, BT_INTEGER, 0, &v, module, function));
    return v;
}

TEST(DbSeams, TavrinModulesReceiveTheLayersCalls) {
    testhooks::xcon_reset();
    testhooks::dbhooks_reset();
    testhooks::dbs_reset();
    testhooks::sqlc_reset();
    testhooks::estack_reset();
    exec_harness h{testing::TempDir()};
    ASSERT_GE(h.load("engine_startup", kEngineStartup), 0) << h.asm_errors;
    ASSERT_GE(h.load("eiserr", kEiserr), 0) << h.asm_errors;
    dbseams_install();
    dbhook_set_admin(admin);

    // An insecure database directory is fixed, with two progress reports.
    const std::string root = h.dir + "/repo";
    std::filesystem::create_directories(root + "/db");
    chmod(root.c_str(), 0777);
    EXPECT_EQ(1, dbs_init((root + "/db").c_str()));
    EXPECT_EQ(2, get_int(h, "engine_startup", "get_count"));
    EXPECT_EQ(40, get_int(h, "engine_startup", "get_last"));
    char* text = nullptr;
    EXPECT_EQ(1, interp_call_by_name(h.mtx, BT_STRING, 0, &text, "engine_startup", "get_text"));
    EXPECT_STREQ("Initializing database...", text);

    // A lost connection while a database is open calls the fatal handler; while none is open, not.
    testhooks::sqlc_inject("probe", testhooks::SqlcOp::Execute, 1, sqlc::SQL_CONN_LOST, 0, 2);
    sqlc::execute("probe", nullptr, nullptr);
    dbad_sqlerr("probe");
    EXPECT_EQ(0, get_int(h, "eiserr", "get_fatal"));
    testhooks::dbs_set_open(1);
    sqlc::execute("probe", nullptr, nullptr);
    dbad_sqlerr("probe");
    EXPECT_EQ(1, get_int(h, "eiserr", "get_fatal"));
    testhooks::dbs_set_open(0);

    // The log writer puts a time stamp in front.
    testing::internal::CaptureStdout();
    dbhook_log(1, "Opened something.\n");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Opened something.\n"));
    EXPECT_NE(0u, out.find("Opened"));

    testhooks::dbhooks_reset();
    testhooks::dbs_reset();
    testhooks::sqlc_reset();
    testhooks::estack_reset();
}

}  // namespace dbseams_test
