/*
 * Builds a small object-model repository from constant tables, opens it, and sets up the executor,
 * its library modules and the access control around it for each model test. The tables become
 * unload-file text, which a loader turns into a database; that database and the assembled modules
 * are kept on disk under names hashed from their inputs, so later processes reuse them. SetUp runs
 * in a fixed order: reset process-wide state, load and open the repository, add the library,
 * install the seams, then start access control, which needs all of these. The helpers after it
 * change rows in their own transactions and drop the caches that would hide the change.
 */
#include "support/model_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "db/dbatrow.h"
#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "model/acs.h"
#include "model/acsrule.h"
#include "model/am.h"
#include "model/bsm.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "platform/env.h"
#include "rfc/rfcident.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "support/build_paths.h"
#include "support/calls_support.h"
#include "support/exec_test_util.h"
#include "tav/amac.h"
#include "tav/methods.h"
#include "tav/obj/omgr.h"
#include "tav/xcon.h"

// The last line has no '=' and so lists no privileges, which gives the parser a role with a bare
// name.
const char kRoleDefinitions[] =
    "developer = PRIVILEGE_TRADITIONAL_DEVELOPER PRIVILEGE_CREATE_OBJECTS\n"
    "build_mgr = PRIVILEGE_TRADITIONAL_BUILD_MGR\n"
    "vrk_admin\n";
// Rule 20 does not decide by itself: for new_status=released it refers to release_rules, the name
// of attribute row 302 in kAttrs. Renaming that row means changing this text too.
const char kSecurityRoot[] =
    "10: dev/PRIVILEGE_TRADITIONAL_DEVELOPER : cv_delete : cvtype=project : no : ifno : 'projects are kept' ;\n"
    "20: any/* : cv_set_status : new_status=released : use release_rules : never ;\n";
const char kReleaseRules[] =
    "5: mgr/PRIVILEGE_TRADITIONAL_BUILD_MGR : cv_set_status : : yes : always ;\n"
    "9: any/* : cv_set_status : : no : ifno : 'only build managers release' ;\n";

namespace {

// Falls through to the true return unless the new value equals "bad": "bad" jumps to the label no
// and answers 0, while "good" reaches the first fret and answers 1.
const char kCheckedPreSet[] = R"(.file "attr_pre_set_value.tv"
.func attr_pre_set_value(cv : compver, n : string, v : string) : boolean
    push    %v
    equal   "bad"
    jump.true no
    fret    #1:boolean
no: fret    #0:boolean
.endfunc
)";

// A constant instead of the clock, because the time is written into the rows and the rows are
// hashed by repository_key. A changing time would give a new key on each run and the kept
// repository would not be found again.
constexpr int kFixtureTime = 946684800;

// Uses a context of its own for the text form and copies the bytes out by length before destroying
// it, so the result outlives the context. A failed serialization gives "".
std::string serialized(const dval& cell) {
    const MTXID mtx = mtx_open(__FILE__, __LINE__);
    dstr* s = dval_serialize(mtx, nullptr, &cell);
    std::string out = s ? std::string(dstr_text(s), static_cast<size_t>(dstr_length(s))) : std::string();
    mtx_destroy(mtx);
    return out;
}

// cvtype is the name written to the row and type the id of the object version that defines it, so
// the two must agree. A super_type of 0 means none and is written as \N.
struct Cv {
    int32_t id;
    int is_asm;
    int is_model;
    const char* cvtype;
    const char* name;
    int32_t type;
    int32_t super_type;
};

const Cv kCvs[] = {
    {fx::MODEL, 1, 1, "model", "base", fx::T_PROJECT, 0},
    {fx::ROOT, 0, 0, "dir", "root", fx::T_DIR, 0},
    {fx::CVTYPES, 0, 0, "dir", "cvtypes", fx::T_DIR, 0},
    {fx::ATTYPES, 0, 0, "dir", "attypes", fx::T_DIR, 0},
    {fx::BSTYPES, 0, 0, "dir", "bstypes", fx::T_DIR, 0},
    {fx::T_PROJECT, 1, 0, "cvtype", "project", fx::B_CVTYPE, 0},
    {fx::T_FILE, 0, 0, "cvtype", "file", fx::B_CVTYPE, 0},
    {fx::T_DIR, 0, 0, "cvtype", "dir", fx::B_CVTYPE, 0},
    {fx::T_ADMIN, 0, 0, "cvtype", "admin", fx::B_CVTYPE, 0},
    {fx::AT_CHECKED, 0, 0, "attype", "checked", fx::B_ATTYPE, fx::AT_STRING},
    {fx::ADMIN, 0, 0, "admin", "admin", fx::T_ADMIN, 0},
    {fx::BS_MEMBER, 0, 0, "bstype", "member", fx::B_BSTYPE, 0},
};

// Sites: id, owner, tag; each owner's sites in list order. Bind rows: site, child, parent.
struct Site {
    int32_t id;
    int32_t owner;
    const char* tag;
    int32_t child;
};
// Sites of one owner must stay next to each other: fixture_unload finds the next site by looking
// at the following row alone, so a row placed elsewhere would be cut off from its owner's list.
const Site kSites[] = {
    {200, fx::MODEL, "root", fx::ROOT},
    {201, fx::ROOT, "cvtypes", fx::CVTYPES},
    {202, fx::ROOT, "attypes", fx::ATTYPES},
    {203, fx::ROOT, "bstypes", fx::BSTYPES},
    {204, fx::CVTYPES, "t", fx::T_PROJECT},
    {205, fx::CVTYPES, "t", fx::T_FILE},
    {206, fx::CVTYPES, "t", fx::T_DIR},
    {207, fx::CVTYPES, "t", fx::T_ADMIN},
    {208, fx::ATTYPES, "t", fx::AT_BOOLEAN},
    {209, fx::ATTYPES, "t", fx::AT_INTEGER},
    {210, fx::ATTYPES, "t", fx::AT_FLOAT},
    {211, fx::ATTYPES, "t", fx::AT_STRING},
    {212, fx::ATTYPES, "t", fx::AT_TEXT},
    {213, fx::ATTYPES, "t", fx::AT_TIME},
    {214, fx::ATTYPES, "t", fx::AT_METHOD},
    {215, fx::ATTYPES, "t", fx::AT_DATA},
    {216, fx::ATTYPES, "t", fx::AT_CHECKED},
    {217, fx::BSTYPES, "t", fx::BS_MEMBER},
};

// text also selects the columns: a string fills textval and strval, while null stores a serialized
// false in textval and 0 in intval.
struct Attr {
    int32_t id;
    int32_t owner;
    const char* name;
    int32_t type;
    const char* text;  // a string value, or null for the boolean false
};
const Attr kAttrs[] = {
    {300, fx::ADMIN, "role_definitions", fx::AT_STRING, kRoleDefinitions},
    {301, fx::ADMIN, "security_root", fx::AT_STRING, kSecurityRoot},
    {302, fx::ADMIN, "release_rules", fx::AT_STRING, kReleaseRules},
    {303, fx::AT_CHECKED, "is_protected", fx::AT_BOOLEAN, nullptr},
    {304, fx::AT_CHECKED, "attr_pre_set_value", fx::AT_METHOD, kCheckedPreSet},
};

// Leaves *privileges untouched when the library call fails. The security_manager module must
// already be in the executor's module set, so a role can be set only after SetUp has added the
// library.
int role_lookup(MTXID mtx, const char* role, int* privileges) {
    int32_t mask = 0;
    if (!interp_call_by_name(mtx, BT_INTEGER, 0, &mask, "security_manager", "get_privileges_by_role",
                             {interp_arg::string(role)}))
        return 0;
    *privileges = mask;
    return 1;
}

const char* admin_name() { return "vrk_root"; }

// One field of a repevent line, in the value text form, rendered for reading.
const char* render(MTXID mtx, const char* p, std::string* out) {
    dval v{};
    const char* q = dval_deserialize(mtx, p, &v);
    if (!q) return nullptr;
    // The base type decides the form: void or uninitialized becomes "", a string its plain text,
    // and everything else goes through the integer accessor. The returned position is just behind
    // the value, which lets events() step from field to field.
    const int bt = dval_raw_basetype(&v);
    if (!dval_has_init(&v) || bt == BT_VOID) {
        out->clear();
    } else if (bt == BT_STRING) {
        *out = mseam_text(&v);
    } else {
        *out = std::to_string(dval_get_ival(&v));
    }
    return q;
}

// The object file of a library module, assembled once per listing and assembler: later tests of
// the run (each a process of its own) find it under the build directory. Written under a name of
// its own and linked into place, so that tests running at once never read half a file. "" on a
// failure.
std::string assembled(const char* module) {
    namespace fs = std::filesystem;
    const std::string src = std::string(VRK_SOURCE_DIR) + "/tests/support/model/" + module + ".tas";
    const std::string tavasm = std::string(VRK_BIN_DIR) + "/tavasm";
    std::ifstream in(src, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    // Time and size of the assembler join the listing in the key, so a rebuilt tavasm gives a new
    // file name and old objects are no longer picked up. With the error_code overloads a missing
    // tavasm does not throw here; the command below then fails and the result is "".
    key += std::to_string(fs::last_write_time(tavasm, ec).time_since_epoch().count());
    key += std::to_string(fs::file_size(tavasm, ec));
    const std::string dir = std::string(VRK_BIN_DIR) + "/../model_fixture";
    fs::create_directories(dir, ec);
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(key));
    const std::string obj = dir + "/" + module + "-" + hash + ".to";
    if (fs::exists(obj, ec)) return obj;
    const std::string tmp = obj + "." + std::to_string(getpid());
    const std::string cmd = tavasm + " --module " + module + " -o " + tmp + " " + src;
    if (std::system(cmd.c_str()) != 0) return "";
    // A file once in place is never replaced: a test that added it reads it later.
    const bool placed = ::link(tmp.c_str(), obj.c_str()) == 0 || errno == EEXIST;
    // Drops just the private name: after a successful link the data stays reachable as obj. If
    // another process linked first (EEXIST), its file came from the same key and is used instead.
    fs::remove(tmp, ec);
    return placed ? obj : "";
}

// The key of a repository loaded from the base unload file and these rows by this loader.
std::string repository_key(const std::string& rows) {
    namespace fs = std::filesystem;
    const std::string base = std::string(VRK_SOURCE_DIR) + "/tools/vrkdb_load_orv/base.unl";
    const std::string loader = std::string(VRK_BIN_DIR) + "/vrkdb_load_orv";
    std::ifstream in(base, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The separator keeps the boundary between the two texts in the key: without it, base "ab"
    // with rows "c" would hash like base "a" with rows "bc".
    key += '\0';
    key += rows;
    std::error_code ec;
    key += std::to_string(fs::last_write_time(loader, ec).time_since_epoch().count());
    key += std::to_string(fs::file_size(loader, ec));
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(key));
    return hash;
}

}  // namespace

// Takes one of three ways: other backends run the loader each time, the first SQLite caller runs
// it and keeps a copy of the file, and later callers rebuild the directory layout around a copy of
// the kept file.
std::string ModelTest::load_repository(const std::string& rows) {
    namespace fs = std::filesystem;
    // Only an embedded database is one file that a copy reproduces.
    if (backend() != "sqlite") return make_base_repository("model", false, rows);
    std::error_code ec;
    const std::string cache = std::string(VRK_BIN_DIR) + "/../model_fixture";
    fs::create_directories(cache, ec);
    const std::string kept = cache + "/repository-" + repository_key(rows) + ".sqlite";
    if (!fs::exists(kept, ec)) {
        const std::string repo = make_base_repository("model", false, rows);
        // Returns before anything is kept, since a database from a failed load would otherwise be
        // handed to every later test with the same rows.
        if (HasFailure()) return repo;
        const std::string file = dir() + "/test/" + fs::path(repo).filename().string() + ".sqlite";
        const std::string tmp = kept + "." + std::to_string(getpid());
        // Placed under a name of its own and linked into place: tests running at once never read
        // half a file, and a file once in place is never replaced.
        if (fs::copy_file(file, tmp, fs::copy_options::overwrite_existing, ec)) {
            if (::link(tmp.c_str(), kept.c_str()) != 0 && errno != EEXIST) ADD_FAILURE() << "cannot keep " << kept;
        }
        fs::remove(tmp, ec);
        // The caller that made the kept file goes on with its own repository, so its writes do not
        // reach the copy.
        return repo;
    }
    // What make_base_repository leaves, from the kept copy: the database file, the repository's
    // directory naming it, the installation home; the suite's own database closed.
    static int counter = 0;
    home();
    if (dbu_is_open()) dbu_close();
    // Process id and counter together keep names apart between processes and between calls in one
    // process: the second call in process 1234 gives "model1234_c2".
    const std::string name = "model" + std::to_string(getpid()) + "_c" + std::to_string(++counter);
    const std::string repo = dir() + "/" + name;
    fs::create_directories(repo + "/db");
    std::ofstream(repo + "/db/orvandeldb") << name << "@test\n";
    // Each test gets a database file of its own, so what it changes never shows in the kept one.
    EXPECT_TRUE(fs::copy_file(kept, dir() + "/test/" + name + ".sqlite", ec)) << ec.message();
    return repo;
}

// Keeps a value on one line and in one column of the unload file. For example "#a|b" becomes
// "\x23a\|b": the bar is escaped in the loop, the leading '#' afterwards.
std::string unl_escape(const std::string& text) {
    std::string out;
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative, pass the test
    // for less than 0x20 and be escaped as control characters.
    for (unsigned char c : text) {
        switch (c) {
        case '|': out += "\\|"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    // Looks at the first output character alone; a '#' further on stays as it is. An escaped first
    // character begins with a backslash, so it cannot be mistaken for one.
    if (!out.empty() && out[0] == '#') out = "\\x23" + out.substr(1);
    return out;
}

// Length comes from strlen, so the value ends at the first NUL. The string lives in mtx, which
// therefore has to stay open until serialized() has made its copy.
std::string stored_string(const char* text) {
    const MTXID mtx = mtx_open(__FILE__, __LINE__);
    dval c{};
    dstr* s = dstr_create(mtx, text, std::strlen(text));
    dval_set(&c, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(s));
    std::string out = serialized(c);
    mtx_destroy(mtx);
    return out;
}

std::string stored_boolean(bool value) {
    dval c{};
    dval_set(&c, BT_BOOLEAN, INIT, MTXID_BAD, value ? 1 : 0);
    return serialized(c);
}

std::string stored_integer(int32_t value) {
    dval c{};
    dval_set(&c, BT_INTEGER, INIT, MTXID_BAD, value);
    return serialized(c);
}

// Each section begins with an '@' line naming table and columns, and the rows below must give
// their values in that order. \N stands for a null column. The status 93 written here is
// fx::S_RELEASED (0x5D).
std::string fixture_unload() {
    std::ostringstream o;
    const std::string t = std::to_string(kFixtureTime);
    o << "@compver|id|status|create_time|modify_time|owner|is_asm|is_model|subsystem|cvtype|name|version|"
         "is_product|release|has_cvtype|has_model|has_super_type\n";
    for (const Cv& c : kCvs) {
        o << c.id << "|93|" << t << "|" << t << "|vrk_root|" << c.is_asm << "|" << c.is_model << "|fx|" << c.cvtype
          << "|" << c.name << "|1|\\N|\\N|" << c.type << "|" << fx::MODEL << "|"
          << (c.super_type ? std::to_string(c.super_type) : "\\N") << "\n";
    }
    o << "@bsite|id|tag|info|ui_info|is_bsite_of|has_bstype|has_next_bs\n";
    for (size_t i = 0; i < std::size(kSites); ++i) {
        const Site& s = kSites[i];
        // The last site of an owner gets -1 as its next site. Site 201 points to 202 and 202 to
        // 203, but 203 gets -1 because row 204 belongs to CVTYPES.
        const bool last = i + 1 == std::size(kSites) || kSites[i + 1].owner != s.owner;
        o << s.id << "|" << s.tag << "||\\N|" << s.owner << "|" << fx::BS_MEMBER << "|"
          << (last ? -1 : kSites[i + 1].id) << "\n";
    }
    o << "@bind|has_asm|has_bound_bs|has_child|has_parent|create_time|sync_time|wa_time\n";
    for (const Site& s : kSites) o << fx::MODEL << "|" << s.id << "|" << s.child << "|" << s.owner << "|" << t << "|0|0\n";
    o << "@attrib|id|name|modify_time|textval|strval|intval|is_attr_of|has_attype\n";
    for (const Attr& a : kAttrs) {
        const std::string stored = a.text ? stored_string(a.text) : stored_boolean(false);
        // strval holds the first 64 bytes of the plain text, while textval holds the whole
        // serialized value. Cutting before escaping keeps an escape sequence from being split.
        const std::string strval = a.text ? std::string(a.text).substr(0, 64) : std::string();
        o << a.id << "|" << a.name << "|" << t << "|" << unl_escape(stored) << "|"
          << (a.text ? unl_escape(strval) : "\\N") << "|" << (a.text ? "\\N" : "0") << "|" << a.owner << "|"
          << a.type << "\n";
    }
    return o.str();
}

// Returns 1 with an empty generic result when there is nothing to read (cv 0 or no such attribute)
// and 0 when the read itself failed, so callers must test the result for a value as well. Built-in
// attributes are tried first and hide a stored row of the same name.
int fixture_attr_value(int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* result) {
    dval_set(result, BT_GENERIC, 0, MTXID_BAD, 0);
    if (cv == 0) return 1;
    if (const am_builtin* b = am_builtin_attr_find(cv, name)) return am_builtin_value(cv, b, mtx, result);
    const ENTID id = am_attr_lookup(cv, name, inherit);
    if (id == ENTID_BAD) return 0;
    if (id == ENTID_NULL) return 1;
    if (eval) {
        const am_attype* row = am_attype_record(dbat_cached_type(id.id, id.table));
        if (!row) return 0;
        // A method attribute is run only when eval is set; otherwise the code below returns its
        // stored source text like any other value. The method gets the object version and the
        // attribute name as its arguments.
        if (row->is_method) {
            tavargs* args = interp_args_create(mtx);
            const int ok = args && interp_add_integral_arg(args, cv, BT_CV) && interp_add_string_arg(args, name) &&
                           fixture_method(id, name, args, mtx, result);
            // Freed whether or not the call succeeded; a null args has already made ok 0 through
            // the && chain.
            if (args) interp_args_free(args);
            if (ok) dval_set_generic(result, 1);
            return ok;
        }
    }
    const char* text = dbat_textval(id.id, id.table);
    if (!text || !dval_deserialize(mtx, text, result)) return 0;
    dval_set_generic(result, 1);
    return 1;
}

// Tries the already compiled module for this attribute first and compiles the stored source only
// when that gives a negative number. The stored value must be a string: a missing, unreadable or
// differently typed one pushes 13704, a failed compile pushes 13703 with the name.
int fixture_method(ENTID attr, const char* name, tavargs* args, MTXID mtx, dval* result) {
    int32_t module = amac_reload_attr(attr.id, name, dbat_mod_time(attr.id, attr.table));
    if (module < 0) {
        const char* text = dbat_textval(attr.id, attr.table);
        dval src{};
        if (!text || !dval_deserialize(mtx, text, &src) || dval_raw_basetype(&src) != BT_STRING) {
            estack_push(2, __FILE__, __LINE__, 0, 13704, nullptr);
            return 0;
        }
        module = amac_compile_attr(mtx, mseam_text(&src), attr.id, name);
        if (module < 0) {
            estack_push(2, __FILE__, __LINE__, 0, 13703, name, nullptr);
            return 0;
        }
    }
    // Callers that do not want the answer may pass null; the method's result then goes into this
    // local cell.
    dval scratch{};
    return amac_call_attr(mtx, module, name, args, result ? result : &scratch);
}

std::vector<std::string> model_test_params() {
    std::vector<std::string> out = db_test_backends();
    out.push_back("sqlite_realreader");
    return out;
}

bool ModelTest::real_reader() const { return GetParam() == "sqlite_realreader"; }

void ModelTest::SetUp() {
    DbTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before going on without a database.
    if (HasFatalFailure()) return;
    // The managers keep state per process, so tables and caches from an earlier test are cleared
    // before the new repository is opened; its ids are the same, and old entries would seem to
    // match.
    exec_test_fresh_state();
    testhooks::methods_reset();
    testhooks::interp_reset();
    testhooks::estack_reset();
    testhooks::rfcident_reset();
    testhooks::mseam_reset();
    testhooks::mgrs_reset();
    testhooks::acs_reset();
    testhooks::am_reset();
    testhooks::cvm_reset();
    testhooks::bsm_reset();
    testhooks::dbcv_reset();
    testhooks::dbat_reset();
    testhooks::amac_reset();
    mtx_ = mtx_open(__FILE__, __LINE__);

    repo_ = load_repository(fixture_unload() + extra_unload());
    ASSERT_FALSE(HasFailure());

    // The compiler stand-in and a temporary directory for its files.
    namespace fs = std::filesystem;
    fs::create_directories(home() + "/bin");
    fs::create_directories(home() + "/tmp");
    fs::copy_file(std::string(VRK_BIN_DIR) + "/tavstub", home() + "/bin/vrk_tav", fs::copy_options::overwrite_existing);
    ::chmod((home() + "/bin/vrk_tav").c_str(), 0755);
    ASSERT_EQ(1, Env_Set("VRK_HOME", home().c_str()));
    ASSERT_EQ(1, Env_Set("TMP", (home() + "/tmp").c_str()));

    ASSERT_EQ(1, dbs_init((repo_ + "/db").c_str()));
    ASSERT_EQ(1, dbs_open(repo_.c_str())) << sqlc::status().message;

    // The library.
    calls_install();
    exec_install_method_handlers();
    // The module set is created in mtx_, so that context must stay open for as long as the
    // executor may use the set.
    oset* set = omgr_create(mtx_);
    ASSERT_NE(nullptr, set);
    exec_set_objset(set);
    for (const char* module : {"repevent", "security_manager", "eisattr", "eisacs", "scheduler"}) {
        const std::string obj = assembled(module);
        ASSERT_FALSE(obj.empty()) << module;
        ASSERT_EQ(1, omgr_add_library(set, obj.c_str())) << module;
    }

    // The defaults go in first and the fixture's functions replace single entries afterwards. With
    // the real reader, the attribute and method entries stay as installed, but the administrator
    // name and role lookup are still the fixture's.
    mseam_install();
    if (!real_reader()) {
        mseam_set_attr_value(fixture_attr_value);
        mseam_set_method(fixture_method);
    }
    mseam_set_admin_name(admin_name);
    rfc_set_role_lookup(role_lookup);

    // Parallel arrays: entry i of tnames, from and to describes one transition, so index 2 is
    // "rework" from integrate back to working. The counts of 4 passed below must follow any change
    // in length.
    const char* names[] = {"new", "working", "integrate", "released"};
    const int32_t values[] = {fx::S_NEW, fx::S_WORKING, fx::S_INTEGRATE, fx::S_RELEASED};
    const char* tnames[] = {"start", "submit", "rework", "release"};
    const int32_t from[] = {fx::S_NEW, fx::S_WORKING, fx::S_INTEGRATE, fx::S_INTEGRATE};
    const int32_t to[] = {fx::S_WORKING, fx::S_INTEGRATE, fx::S_WORKING, fx::S_RELEASED};
    ASSERT_EQ(1, Acs_init_access(names, values, 4, tnames, from, to, 4));
    ASSERT_EQ(1, Acs_init_secur(fx::ADMIN)) << estack_top_message(0);
    ASSERT_TRUE(estack_is_empty(0)) << estack_top_message(0);
    Acs_enable(1);
    as_user("alice");
    // Called to empty the log: events recorded during setup are thrown away, so a test's first
    // events() shows its own.
    events();
    mgrs_uncache();
    // Switched on last so that the statements of the setup do not count in sql_runs().
    testhooks::sqlc_record(true);
}

void ModelTest::TearDown() {
    testhooks::sqlc_record(false);
    Acs_enable(0);
    testhooks::mseam_reset();
    testhooks::mgrs_reset();
    testhooks::acs_reset();
    testhooks::am_reset();
    testhooks::cvm_reset();
    testhooks::rfcident_reset();
    estack_clear(0);
    DbTest::TearDown();
    // The context goes after the resets and the base TearDown. The test for MTXID_BAD covers a
    // SetUp that returned before opening it.
    if (mtx_ != MTXID_BAD) mtx_destroy(mtx_);
    mtx_ = MTXID_BAD;
}

void ModelTest::as_user(const std::string& user) {
    // Any name other than alice and bob gets the role vrk_admin, so a misspelled user acts as an
    // administrator instead of failing here.
    const char* role = user == "alice" ? "developer" : user == "bob" ? "build_mgr" : "vrk_admin";
    ASSERT_GT(rfc_set_user(user.c_str()), 0);
    ASSERT_EQ(1, rfc_set_role(role));
}

// Taking the log empties it, so each call returns the lines recorded since the one before. The
// lines live in m and are copied into out before m is destroyed.
std::vector<std::string> ModelTest::events() {
    std::vector<std::string> out;
    char** lines = nullptr;
    const MTXID m = mtx_open(__FILE__, __LINE__);
    EXPECT_EQ(1, interp_call_by_name(m, BT_ARRAY, BT_STRING, &lines, "repevent", "Take_log"))
        << stack_dump();
    for (char** l = lines; l && *l; ++l) {
        const std::string line = *l;
        const size_t bar = line.find('|');
        if (bar == std::string::npos) {
            out.push_back(line);
            continue;
        }
        std::string r = line.substr(0, bar);
        const char* p = line.c_str() + bar + 1;
        // Splits by deserializing each field instead of searching for bars, so a '|' inside a
        // string value does not end it. If one of the three fields cannot be read, p becomes null
        // and the raw line is returned.
        for (int k = 0; k < 3 && p; ++k) {
            std::string field;
            p = render(m, p, &field);
            r += "|" + field;
            if (p && *p == '|') ++p;
        }
        out.push_back(p ? r : line);
    }
    mtx_destroy(m);
    return out;
}

int32_t ModelTest::new_cv(const char* cvtype, const char* name, int32_t type, int32_t status, const char* owner,
                          const char* version, int32_t model) {
    // Level 1 means this call opened the outermost transaction; a test that already holds one open
    // fails here. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    const int level = dbt_start();
    EXPECT_EQ(1, level);
    const std::string st = std::to_string(status);
    const int32_t id = dbcv_create("fx", cvtype, name, version, owner, st.c_str(), kFixtureTime, 0, 0, -1, type,
                                   model, nullptr);
    EXPECT_GT(id, 0) << estack_top_message(0);
    EXPECT_EQ(1, dbt_commit(level));
    return id;
}

ENTID ModelTest::add_attr(int32_t owner, const char* name, int32_t type, const std::string& stored) {
    const int level = dbt_start();
    EXPECT_EQ(1, level);
    const ENTID id = dbat_create(owner, name, type, DBAT_KIND_GENERIC, stored.c_str(), nullptr, 0, 0);
    EXPECT_NE(ENTID_NULL, id) << estack_top_message(0);
    EXPECT_EQ(1, dbt_commit(level));
    // Cached lookups may still say that the owner has no such attribute, so they are dropped once
    // the row is committed.
    am_uncache();
    return id;
}

void ModelTest::set_admin_text(const char* name, const char* text) {
    const ENTID id = dbat_lookup(fx::ADMIN, name);
    ASSERT_NE(ENTID_BAD, id);
    if (id == ENTID_NULL) {
        add_attr(fx::ADMIN, name, fx::AT_STRING, stored_string(text));
    } else {
        ASSERT_EQ(1, dbt_start());
        const std::string stored = stored_string(text);
        // Writes both forms of the value, serialized and plain, so that they agree. The time is
        // one second later than that of the fixture rows, which makes the row's modification time
        // differ from the loaded one.
        ASSERT_EQ(1, dbat_put_val_str(id.id, id.table, stored.c_str(), kFixtureTime + 1, text));
        ASSERT_EQ(1, dbt_commit(1));
    }
    // The cached texts must go before the tables are built again, or Acs_init_secur could work
    // from the old rules.
    mgrs_uncache();
    ASSERT_EQ(1, Acs_init_secur(fx::ADMIN)) << stack_dump();
}

ENTID ModelTest::add_method(int32_t owner, const char* name, const std::string& listing) {
    // Nothing is assembled here, so an error in the listing shows up when the method is first run.
    return add_attr(owner, name, fx::AT_METHOD, stored_string(listing.c_str()));
}

void ModelTest::load_listing(const char* module, const std::string& listing) {
    const std::string src = home() + "/tmp/" + module + ".tas";
    const std::string obj = home() + "/tmp/" + module + ".to";
    {
        // The inner block closes the stream, so the whole listing is written out before tavasm
        // opens the file.
        std::ofstream out(src, std::ios::binary);
        out << listing;
    }
    const std::string cmd = std::string(VRK_BIN_DIR) + "/tavasm --module " + module + " -o " + obj + " " + src;
    ASSERT_EQ(0, std::system(cmd.c_str())) << listing;
    ASSERT_EQ(1, omgr_add_library(exec_objset_or_null(), obj.c_str())) << module;
}

std::vector<int> ModelTest::stack_ids() const {
    std::vector<int> ids;
    for (const estack_entry* e = estack_top(); e; e = e->older) ids.push_back(e->msg_id);
    return ids;
}

// Searches from the newest entry, so an id that occurs twice gives the later message. The argument
// list is filled up with nulls because the formatter is always given four; arguments beyond the
// fourth are left out.
std::string ModelTest::stack_text(int id) const {
    for (const estack_entry* e = estack_top(); e; e = e->older) {
        if (e->msg_id != id) continue;
        std::vector<const char*> t;
        for (const emi_arg* a = e->args; a; a = a->next) t.push_back(a->text);
        while (t.size() < 4) t.push_back(nullptr);
        const auto text = estack_format_message(id, {t[0], t[1], t[2], t[3]});
        return text ? *text : std::string();
    }
    return "";
}

std::string ModelTest::stack_dump() const {
    std::string out;
    for (const estack_entry* e = estack_top(); e; e = e->older) {
        std::vector<const char*> t;
        for (const emi_arg* a = e->args; a; a = a->next) t.push_back(a->text);
        while (t.size() < 4) t.push_back(nullptr);
        // An id without a message text still gives a line, with nothing after the colon, so the
        // dump shows every entry.
        const auto text = estack_format_message(e->msg_id, {t[0], t[1], t[2], t[3]});
        out += std::to_string(e->msg_id) + ": " + (text ? *text : std::string()) + "\n";
    }
    return out;
}

// Reads the execute counter, so statements that were merely prepared do not add to the number.
int ModelTest::sql_runs(const char* name) const { return testhooks::sqlc_counts(name).execute; }
