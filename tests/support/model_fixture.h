// The object model's test repository and library, for every test of the object model.
//
// ModelTest (a DbTest, so it runs on every backend through INSTANTIATE_DB_TESTS) gives each test:
//
// Repository: the loader makes it from the base unload file (ids 1-11: the built-in model) plus the
// fixture model below (fixture_unload()) and any rows a suite adds (extra_unload(), same format);
// on SQLite it is made once per build and rows and copied for each test (load_repository). It is
// then opened with dbs_init/dbs_open. Rows made by the tests get ids of 10001 and up.
//
//   100 fx/model/base/1     the model: a project (is_asm, is_model), type 110, model 100
//       root site 200 (bstype 120) binds 101 fx/dir/root/1, whose sites 201-203 bind the type lists
//       102 fx/dir/cvtypes/1, 103 fx/dir/attypes/1, 104 fx/dir/bstypes/1 (every bind row in
//       project 100). The lists bind (one site each, 204-217):
//         cvtypes: 110 fx/cvtype/project/1 (is_asm), 111 fx/cvtype/file/1, 112 fx/cvtype/dir/1,
//                  113 fx/cvtype/admin/1                                  (type 1, model 100)
//         attypes: the built-in types 4-11, and 114 fx/attype/checked/1   (type 2, super type 7
//                  string; attributes is_protected = false and the method attr_pre_set_value,
//                  which answers false for the value "bad")
//         bstypes: 120 fx/bstype/member/1                                  (type 3)
//   115 fx/admin/admin/1    the admin object version (type 113) with the string attributes
//       role_definitions, security_root and release_rules (kRoleDefinitions, kSecurityRoot,
//       kReleaseRules below). Every fixture row has status 93 ("released") and owner vrk_root.
//
// Access control: status table new 225, working 0x6F, integrate 0x4D, released 0x5D; transitions
// new->working, working->integrate, integrate->working, integrate->released (Acs_init_access);
// Acs_init_secur(115) and Acs_enable(1) have run, the error stack is empty. Users (as_user): alice
// (role developer: 0x80001), bob (build_mgr: 0x20), vrk_root (vrk_admin: 0x2000; the administrator
// name); privileges come from the role through the library's security_manager. SetUp acts as alice.
//
// Library (tests/support/model/*.tas, assembled with tavasm into the executor's module set, with
// the builtins installed): repevent (records every call; events() takes the log back),
// security_manager (the roles above), eisattr (answers true, counts its calls), eisacs (no include
// directories), scheduler (synchronous: a job's monitor runs once it has both result and monitor).
//
// Seams: the attribute reader and method runner are the fixture's (fixture_attr_value,
// fixture_method: a plain read of the stored value, and methods compiled through the compiler
// stand-in tools/tavstub installed as <home>/bin/vrk_tav, from assembler listings as the source
// text); the administrator name is "vrk_root". A suite may install its own in SetUp after
// ModelTest::SetUp. INSTANTIATE_MODEL_TESTS runs a suite on every backend and once more on SQLite
// with the real attribute reader and method runner (the parameter "sqlite_realreader": the
// attribute operations with their access checks and audits, stored images of methods), so that
// every read the managers make goes through the checks as it does in the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/dbat.h"
#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "support/db_fixture.h"
#include "tav/interp.h"

namespace fx {
inline constexpr int32_t MODEL = 100, ROOT = 101, CVTYPES = 102, ATTYPES = 103, BSTYPES = 104;
inline constexpr int32_t T_PROJECT = 110, T_FILE = 111, T_DIR = 112, T_ADMIN = 113, AT_CHECKED = 114;
inline constexpr int32_t ADMIN = 115, BS_MEMBER = 120;
// Built-in object versions of the base repository.
inline constexpr int32_t B_CVTYPE = 1, B_ATTYPE = 2, B_BSTYPE = 3;
inline constexpr int32_t AT_BOOLEAN = 4, AT_INTEGER = 5, AT_FLOAT = 6, AT_STRING = 7, AT_TEXT = 8, AT_TIME = 9,
                         AT_METHOD = 10, AT_DATA = 11;
// State values of the fixture's status table.
inline constexpr int32_t S_NEW = 225, S_WORKING = 0x6F, S_INTEGRATE = 0x4D, S_RELEASED = 0x5D;
}  // namespace fx

extern const char kRoleDefinitions[];
extern const char kSecurityRoot[];
extern const char kReleaseRules[];

// The fixture model as unload-file rows (without the base repository's).
std::string fixture_unload();
// An unload-file value: the text with the loader's escapes.
std::string unl_escape(const std::string& text);
// The stored text of a value (what textval holds).
std::string stored_string(const char* text);
std::string stored_boolean(bool value);
std::string stored_integer(int32_t value);

// The fixture's attribute reader and method runner (see above).
int fixture_attr_value(int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* result);
int fixture_method(ENTID attr, const char* name, tavargs* args, MTXID mtx, dval* result);

class ModelTest : public DbTest {
protected:
    // Whether the run uses the real attribute reader and method runner (see above).
    bool real_reader() const;
    void SetUp() override;
    void TearDown() override;
    // The suite's own database stays empty: the tests work on the loaded repository.
    bool schema() const override { return false; }
    // Unload-file rows a suite adds to the fixture repository.
    virtual std::string extra_unload() const { return ""; }
    // The repository loaded from the base unload file and these rows. On SQLite the first test of
    // the build that needs one runs the loader and keeps the database file under the build
    // directory; later ones copy it.
    std::string load_repository(const std::string& rows);

    // Acts as one of the fixture's users (alice, bob, vrk_root): user, role, privileges.
    void as_user(const std::string& user);
    // The repevent log since the last call, each line rendered "Q|kind|object|value",
    // "R|kind|object|value" (ids as numbers, texts as they are, void as ""), "Dequeue_events" or
    // "Delete_events".
    std::vector<std::string> events();
    // A new object version (its own transaction): in model 100, owner alice unless given.
    int32_t new_cv(const char* cvtype, const char* name, int32_t type, int32_t status = fx::S_NEW,
                   const char* owner = "alice", const char* version = "1", int32_t model = fx::MODEL);
    // Replaces (or adds) a string attribute of the admin object version and builds the security
    // tables again.
    void set_admin_text(const char* name, const char* text);
    // A new attribute row with a stored value text (its own transaction); its ENTID.
    ENTID add_attr(int32_t owner, const char* name, int32_t type, const std::string& stored);
    // A method attribute (type tav_method) whose source is an assembler listing.
    ENTID add_method(int32_t owner, const char* name, const std::string& listing);
    // The message ids on the error stack, newest first.
    std::vector<int> stack_ids() const;
    // The formatted text of the entry with that id nearest the top ("" when none).
    std::string stack_text(int id) const;
    // Every entry of the error stack formatted, newest first, one a line.
    std::string stack_dump() const;
    // Assembles a listing as the module of that name and adds it to the executor's module set.
    void load_listing(const char* module, const std::string& listing);
    // Number of statements run with that name (the client's counters are on).
    int sql_runs(const char* name) const;

    std::string repo_;     // the repository's directory
    MTXID mtx_ = MTXID_BAD;
};

#define INSTANTIATE_MODEL_TESTS(suite)                                                                    \
    INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::ValuesIn(model_test_params()),                   \
                             [](const ::testing::TestParamInfo<std::string>& info) { return info.param; })

// The parameters of INSTANTIATE_MODEL_TESTS: db_test_backends() and "sqlite_realreader".
std::vector<std::string> model_test_params();
