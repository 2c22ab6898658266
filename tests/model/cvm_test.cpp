// Object versions on the fixture repository: the type chain, full names, types of a model, the
// object name, the touch and the database layer's seams the object model fills.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbhooks.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "model/acs.h"
#include "model/bsm.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "runtime/value/dary.h"
#include "support/model_fixture.h"

namespace cvm_test {

class Objects : public ModelTest {
protected:
    std::string name_of(int32_t cv, bool display = false) {
        dval v{};
        if (!(display ? cvm_displayname(cv, mtx_, &v) : cvm_objectname(cv, mtx_, &v))) return "(failed)";
        const char* t = mseam_text(&v);
        return t ? t : "(no text)";
    }
};

TEST_P(Objects, TypeChain) {
    const int32_t file = new_cv("file", "a.c", fx::T_FILE);
    const int32_t self = new_cv("cvtype", "self", fx::B_CVTYPE, fx::S_RELEASED, "vrk_root");
    ASSERT_EQ(1, dbt_start());
    ASSERT_EQ(1, dbcv_set_supertype(self, self));
    ASSERT_EQ(1, dbt_commit(1));
    const int32_t untyped = new_cv("file", "u.c", 0);
    struct Case {
        int32_t cv;
        int32_t next;
    };
    const Case cases[] = {
        {0, 0},          {fx::B_CVTYPE, 0}, {fx::B_ATTYPE, 0},          {fx::B_BSTYPE, 0},
        {file, fx::T_FILE}, {fx::T_FILE, 0}, {fx::AT_CHECKED, fx::AT_STRING}, {fx::AT_STRING, 0},
        {fx::ADMIN, fx::T_ADMIN}, {self, 0}, {untyped, -1},       {99999, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.next, cvm_super_type(c.cv)) << c.cv;
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
    EXPECT_EQ(fx::B_ATTYPE, cvm_base_type(CVM_BASE_ATTYPE));
    EXPECT_EQ(fx::B_BSTYPE, cvm_base_type(CVM_BASE_BSTYPE));
    EXPECT_EQ(fx::B_CVTYPE, cvm_base_type(CVM_BASE_CVTYPE));
    EXPECT_EQ(CVM_BASE_CVTYPE, cvm_base_type_index(fx::B_CVTYPE));
    EXPECT_EQ(-1, cvm_base_type_index(fx::T_FILE));
    // The plain questions.
    EXPECT_EQ(fx::T_FILE, cvm_type(file));
    EXPECT_STREQ("file", cvm_type_name(file));
    EXPECT_EQ(fx::MODEL, cvm_model(file));
    EXPECT_EQ(fx::AT_STRING, cvm_super_type_of(fx::AT_CHECKED));
    EXPECT_EQ(1, cvm_is_asm(fx::MODEL));
    EXPECT_EQ(1, cvm_is_model(fx::MODEL));
    EXPECT_EQ(0, cvm_is_asm(file));
    EXPECT_EQ(0, cvm_is_asm(0));
    EXPECT_EQ(0, cvm_type(99999));
    EXPECT_EQ(0, cvm_exists(99999));
    // A failure of the database is told from absence.
    mgrs_uncache();
    testhooks::sqlc_inject("*", testhooks::SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    testhooks::sqlc_inject("*", testhooks::SqlcOp::Open, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(-1, cvm_type(file));
    EXPECT_FALSE(estack_is_empty(0));
    testhooks::sqlc_clear_faults();
    estack_clear(0);
    // Without the base types of the built-in model: 7201.
    exec("delete from compver where id = 3");
    testhooks::cvm_reset();
    mgrs_uncache();
    EXPECT_EQ(-1, cvm_super_type(file));
    EXPECT_EQ(std::vector<int>{7201}, stack_ids());
}

TEST_P(Objects, FullNames) {
    const int32_t a = new_cv("file", "a.c", fx::T_FILE);
    const int32_t slashed = new_cv("file", "b.c", fx::T_FILE, fx::S_NEW, "alice", "1/2");
    EXPECT_STREQ("fx/file/a.c/1", cvm_fullname(a));
    EXPECT_EQ(nullptr, cvm_fullname(0));
    struct Case {
        const char* text;
        int32_t cv;
    };
    const Case cases[] = {
        {"fx/file/a.c/1", a}, {"fx/file/b.c/1/2", slashed}, {"fx/file/a.c", 0},   {"fx/file/a.c/2", 0},
        {"", 0},              {"////", 0},                  {"TV/cvtype/cvtype/1", fx::B_CVTYPE},
    };
    for (const Case& c : cases) EXPECT_EQ(c.cv, cvm_identify_fullname(c.text)) << c.text;
    EXPECT_EQ(a, cvm_identify("fx", "file", "a.c", "1"));
    EXPECT_EQ(1, cvm_exists(a));
}

TEST_P(Objects, TypesOfAModel) {
    // A lookup that is not kept readies the statement on this connection: its first run after an
    // earlier test's database counts twice (the vanished statement is prepared again).
    EXPECT_EQ(0, cvm_find_type(fx::MODEL, CVM_LIST_CVTYPES, "nosuch"));
    const int before = sql_runs("child_by_name_qid");
    EXPECT_EQ(fx::T_FILE, cvm_find_type(fx::MODEL, CVM_LIST_CVTYPES, "file"));
    EXPECT_EQ(fx::AT_CHECKED, cvm_find_type(fx::MODEL, CVM_LIST_ATTYPES, "checked"));
    EXPECT_EQ(fx::BS_MEMBER, cvm_find_type(fx::MODEL, CVM_LIST_BSTYPES, "member"));
    const int asked = sql_runs("child_by_name_qid") - before;
    EXPECT_EQ(6, asked);
    // Found types are kept per model: asked again without a statement; other models ask.
    EXPECT_EQ(fx::T_FILE, cvm_find_type(fx::MODEL, CVM_LIST_CVTYPES, "file"));
    EXPECT_EQ(before + asked, sql_runs("child_by_name_qid"));
    EXPECT_EQ(0, cvm_find_type(fx::ROOT, CVM_LIST_CVTYPES, "file"));
    EXPECT_EQ(0, cvm_find_type(fx::MODEL, CVM_LIST_CVTYPES, "nosuch"));
    EXPECT_EQ(0, cvm_find_type(0, CVM_LIST_CVTYPES, "file"));
    mgrs_uncache();
    EXPECT_EQ(fx::T_FILE, cvm_find_type(fx::MODEL, CVM_LIST_CVTYPES, "file"));
    EXPECT_GT(sql_runs("child_by_name_qid"), before + asked);
    // A database opened again starts without the types found before.
    EXPECT_EQ(fx::T_FILE, cvm_find_type(fx::MODEL, CVM_LIST_CVTYPES, "file"));
    ASSERT_EQ(1, dbs_close());
    ASSERT_EQ(1, dbs_open(repo_.c_str()));
    const int reopened = sql_runs("child_by_name_qid");
    EXPECT_EQ(fx::T_FILE, cvm_find_type(fx::MODEL, CVM_LIST_CVTYPES, "file"));
    EXPECT_GT(sql_runs("child_by_name_qid"), reopened);
    // Re-typing an object version to a type of its model.
    const int32_t cv = new_cv("file", "t.c", fx::T_FILE);
    EXPECT_EQ(1, cvm_set_type(cv, "dir"));
    EXPECT_EQ(fx::T_DIR, cvm_type(cv));
    EXPECT_EQ(0, cvm_set_type(cv, "nosuch"));
    EXPECT_EQ(std::vector<int>{7208}, stack_ids());
    EXPECT_EQ(fx::T_DIR, cvm_type(cv));
}

TEST_P(Objects, TypeLookupsFollowTheModelsTypeList) {
    EXPECT_EQ(fx::T_FILE, cvm_find_type(fx::MODEL, CVM_LIST_CVTYPES, "file"));
    // The administrator binds a new version of the type in the model's type list.
    as_user("vrk_root");
    const int32_t file2 = new_cv("cvtype", "file", fx::B_CVTYPE, fx::S_RELEASED, "vrk_root", "2");
    const int32_t site = value("select has_bound_bs from bind where has_asm = " + std::to_string(fx::MODEL) +
                               " and has_child = " + std::to_string(fx::T_FILE));
    ASSERT_LT(0, site);
    ASSERT_EQ(1, bsm_update_project(site, fx::MODEL, file2)) << stack_dump();
    EXPECT_EQ(file2, cvm_find_type(fx::MODEL, CVM_LIST_CVTYPES, "file"));
    // New object versions of the model take the new type.
    as_user("alice");
    const int32_t cv = cvm_create("fx", "file", "n.c", "1", fx::MODEL);
    ASSERT_LT(0, cv) << stack_dump();
    EXPECT_EQ(file2, cvm_type(cv));
}

TEST_P(Objects, ObjectAndDisplayNames) {
    const int32_t cv = new_cv("file", "n.c", fx::T_FILE);
    const int32_t untyped = new_cv("file", "u.c", 0);
    EXPECT_EQ("fx/file/n.c/1", name_of(cv));
    EXPECT_EQ("fx/file/n.c/1", name_of(cv, true));
    add_method(fx::T_FILE, "objectname", R"(.file "objectname.tv"
.func objectname(cv : compver) : string
    fret    "a file"
.endfunc
)");
    add_method(fx::T_FILE, "displayname", R"(.file "displayname.tv"
.func displayname(cv : compver) : integer
    fret    #3
.endfunc
)");
    EXPECT_EQ("a file", name_of(cv));
    EXPECT_EQ("(failed)", name_of(cv, true));
    EXPECT_EQ(std::vector<int>{7207}, stack_ids());
    EXPECT_EQ("Object version method 'displayname' returned value of the wrong type.", stack_text(7207));
    estack_clear(0);
    EXPECT_EQ("(failed)", name_of(untyped));
    EXPECT_EQ(std::vector<int>{7208}, stack_ids());
}

// A type's name method may build on the default: dflt_objectname and dflt_displayname answer the
// full name, never the type's own method again, and denials name the object by what it answers.
TEST_P(Objects, DefaultNamesAnswerTheDefaults) {
    const int32_t cv = new_cv("file", "n.c", fx::T_FILE, fx::S_RELEASED);
    for (const std::string m : {"objectname", "displayname"})
        add_method(fx::T_FILE, m.c_str(),
                   ".file \"" + m + ".tv\"\n.func " + m + "(c : compver) : string\n    cv.dflt_" + m +
                       " %c\n    concat  \" (a file)\"\n    fret    $0\n.endfunc\n");
    EXPECT_EQ("fx/file/n.c/1 (a file)", name_of(cv)) << stack_dump();
    EXPECT_EQ("fx/file/n.c/1 (a file)", name_of(cv, true)) << stack_dump();
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
    EXPECT_EQ(0, Acs_chk_access(cv, ACS_WRITE));
    EXPECT_EQ("Don't have 'write' access to object version: fx/file/n.c/1 (a file).", stack_text(7115));
}

TEST_P(Objects, TouchAndTheDatabaseSeams) {
    const int32_t cv = new_cv("file", "t.c", fx::T_FILE);
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    EXPECT_EQ(1, cvm_touch(cv));
    EXPECT_GE(dbcv_modify_time(cv), now);
    EXPECT_EQ(std::vector<std::string>{"Dequeue_events"}, events());
    EXPECT_EQ(0, cvm_touch(0));
    // Inside a transaction it is a nested level: the outcome follows the outer one.
    const int32_t other = new_cv("file", "o.c", fx::T_FILE);
    ASSERT_EQ(1, dbt_start());
    EXPECT_EQ(1, cvm_touch(other));
    EXPECT_EQ(1, dbt_intransac());
    EXPECT_EQ(1, mgrs_cancel(1));
    mgrs_uncache();
    EXPECT_EQ(946684800, dbcv_modify_time(other));
    // The database layer reaches the touch and the status names through its seams.
    EXPECT_EQ(1, dbhook_touch(other));
    EXPECT_GE(dbcv_modify_time(other), now);
    EXPECT_STREQ("integrate", dbhook_status_name(fx::S_INTEGRATE));
    EXPECT_STREQ("0x0003", dbhook_status_name(3));
}

TEST_P(Objects, FullNamesOfAnyLength) {
    // Past the old fixed buffer: the parts are cut out whole, and a name too long for its column
    // identifies nothing.
    const std::string name(300, 'n');
    EXPECT_EQ(0, cvm_identify_fullname(("fx/file/" + name + "/1").c_str()));
    estack_clear(0);
    const std::string version = "1/" + std::string(20, 'v');
    const int32_t cv = new_cv("file", "long.c", fx::T_FILE, fx::S_NEW, "alice", version.c_str());
    EXPECT_EQ(cv, cvm_identify_fullname(("fx/file/long.c/" + version).c_str()));
    EXPECT_EQ(0, cvm_identify_fullname("fx/file"));
}

TEST_P(Objects, SuperTypesRefuseCycles) {
    auto supers = [] {
        return std::vector<int32_t>{dbcv_supertype(fx::T_FILE), dbcv_supertype(fx::T_DIR)};
    };
    ASSERT_EQ(1, cvm_set_super_type(fx::T_DIR, "file")) << stack_dump();
    EXPECT_EQ(fx::T_FILE, dbcv_supertype(fx::T_DIR));
    events();
    const std::vector<int32_t> before = supers();
    // file -> dir would close dir -> file; file -> file names itself. Both leave everything as it was.
    for (const char* name : {"dir", "file"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0, cvm_set_super_type(fx::T_FILE, name));
        mgrs_uncache();
        EXPECT_EQ(before, supers());
        EXPECT_EQ(std::vector<std::string>{"Delete_events"}, events());
    }
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
    // Only types have super types, and only types of the same list.
    const int32_t plain = new_cv("file", "p.c", fx::T_FILE);
    EXPECT_EQ(0, cvm_set_super_type(plain, "dir"));
    EXPECT_EQ(std::vector<int>{7203}, stack_ids());
    estack_clear(0);
    EXPECT_EQ(0, cvm_set_super_type(fx::T_DIR, "checked"));
    EXPECT_EQ(std::vector<int>{7200}, stack_ids());
    estack_clear(0);
    EXPECT_EQ(1, cvm_set_super_type(fx::T_DIR, ""));
    EXPECT_EQ(0, dbcv_supertype(fx::T_DIR));
}

TEST_P(Objects, ProjectFlagFollowsTheSuperTypeDownTheSubtypes) {
    // project (a project type) <- file <- dir <- admin
    ASSERT_EQ(1, cvm_set_super_type(fx::T_FILE, "project")) << stack_dump();
    ASSERT_EQ(1, cvm_set_super_type(fx::T_DIR, "file")) << stack_dump();
    ASSERT_EQ(1, cvm_set_super_type(fx::T_ADMIN, "dir")) << stack_dump();
    for (int32_t t : {fx::T_FILE, fx::T_DIR, fx::T_ADMIN}) EXPECT_EQ(1, cvm_is_asm(t)) << t;
    events();
    // Cleared at the top, the flag goes down two levels of subtypes, one event each.
    ASSERT_EQ(1, cvm_set_super_type(fx::T_FILE, nullptr)) << stack_dump();
    for (int32_t t : {fx::T_FILE, fx::T_DIR, fx::T_ADMIN}) EXPECT_EQ(0, cvm_is_asm(t)) << t;
    EXPECT_EQ(1, cvm_is_asm(fx::T_PROJECT));
    EXPECT_EQ((std::vector<std::string>{"Q|3|111|is_asm", "Q|3|112|is_asm", "Q|3|113|is_asm", "Dequeue_events"}),
              events());
    // Already equal: nothing happens.
    EXPECT_EQ(1, cvm_set_is_asm(fx::T_DIR, fx::T_FILE));
    EXPECT_EQ(std::vector<std::string>{"Dequeue_events"}, events());
}

TEST_P(Objects, ObjectNameOfTheWrongType) {
    const int32_t cv = new_cv("file", "w.c", fx::T_FILE);
    add_method(fx::T_FILE, "objectname", R"(.file "objectname.tv"
.func objectname(cv : compver) : integer
    fret    #12
.endfunc
)");
    EXPECT_EQ("(failed)", name_of(cv));
    EXPECT_EQ(std::vector<int>{7207}, stack_ids());
    EXPECT_EQ("Object version method 'objectname' returned value of the wrong type.", stack_text(7207));
}

TEST_P(Objects, SmallReadsAndWrites) {
    const int32_t cv = new_cv("file", "s.c", fx::T_FILE);
    // ui_info: empty until set; set with its event.
    dval v{};
    ASSERT_EQ(1, cvm_ui_info(mtx_, cv, &v));
    EXPECT_FALSE(dval_has_init(&v));
    dval seven{};
    dval_set(&seven, BT_INTEGER, INIT, MTXID_BAD, 7);
    ASSERT_EQ(1, cvm_set_ui_info(cv, &seven));
    ASSERT_EQ(1, cvm_ui_info(mtx_, cv, &v));
    EXPECT_EQ(BT_INTEGER, dval_raw_basetype(&v));
    EXPECT_EQ(7, dval_get_ival(&v));
    EXPECT_EQ((std::vector<std::string>{"Q|10|" + std::to_string(cv) + "|", "Dequeue_events"}), events());
    // Times of a project.
    EXPECT_EQ(1, cvm_set_sync_time(fx::MODEL, 1234));
    EXPECT_EQ(1, cvm_set_wa_time(fx::MODEL, 5678));
    EXPECT_EQ(1234, value("select max(sync_time) from bind where has_asm = 100"));
    EXPECT_EQ(5678, value("select min(wa_time) from bind where has_asm = 100"));
    // Name parts, in order, the first bad one reported.
    EXPECT_EQ(1, cvm_check_parts("fx", "file", "ok.c", "1"));
    EXPECT_EQ(0, cvm_check_parts("fx", "bad*type", "bad*name", "1"));
    EXPECT_EQ(1u, stack_ids().size());
    estack_clear(0);
    // Pruning keeps order.
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    char* names[] = {a, b, c, d, nullptr};
    const char* const prune[] = {"b", "d", "x", nullptr};
    EXPECT_EQ(1, cvm_prune_list(names, prune));
    EXPECT_STREQ("a", names[0]);
    EXPECT_STREQ("c", names[1]);
    EXPECT_EQ(nullptr, names[2]);
    // The types of a model; a file is no project, a project no model.
    int32_t* types = cvm_model_types(mtx_, fx::MODEL, CVM_LIST_CVTYPES);
    std::vector<int32_t> got;
    for (int32_t* t = types; t && *t; ++t) got.push_back(*t);
    EXPECT_EQ((std::vector<int32_t>{fx::T_PROJECT, fx::T_FILE, fx::T_DIR, fx::T_ADMIN}), got);
    EXPECT_EQ(0, *cvm_model_types(mtx_, cv, CVM_LIST_CVTYPES));
    EXPECT_EQ(std::vector<int>{7209}, stack_ids());
    estack_clear(0);
    EXPECT_EQ(0, *cvm_model_types(mtx_, 0, CVM_LIST_CVTYPES));
}

TEST_P(Objects, CachedAttributeValues) {
    const int32_t cv = new_cv("file", "c.c", fx::T_FILE);
    add_attr(cv, "color", fx::AT_STRING, stored_string("red"));
    add_method(cv, "m", R"(.file "m.tv"
.func m(cv : compver, n : string) : string
    fret    "ran"
.endfunc
)");
    mseam_set_attr_value(nullptr);
    mseam_set_method(nullptr);
    const char* const names[] = {"color", "m", "!m", "nosuch", "name", nullptr};
    dval out{};
    ASSERT_EQ(1, cvm_cache_attrvals(mtx_, cv, 1, names, &out)) << stack_dump();
    ASSERT_EQ(5, dary_count(&out));
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) {
        const dval* e = dary_elem(&out, i, 0);
        const char* t = mseam_text(e);
        got.push_back(t ? t : dval_has_init(e) ? "?" : "void");
    }
    // The method runs with the flag, and gives its source without it.
    EXPECT_EQ("red", got[0]);
    EXPECT_EQ("ran", got[1]);
    EXPECT_EQ(0u, got[2].find(".file"));
    EXPECT_EQ("void", got[3]);
    EXPECT_EQ("c.c", got[4]);
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

TEST_P(Objects, MethodsOfTheOperationShape) {
    const int32_t cv = new_cv("file", "t.c", fx::T_FILE);
    int found = -2;
    EXPECT_EQ(1, cvm_call_method(cv, "pre_nothing", {cvm_arg_cv(cv)}, &found));
    EXPECT_EQ(0, found);
    add_method(fx::T_FILE, "pre_check", R"(.file "pre_check.tv"
.func pre_check(cv : compver, s : string, f : boolean) : boolean
    push    %s
    equal   "yes"
    fret    $0
.endfunc
)");
    EXPECT_EQ(1, cvm_call_method(cv, "pre_check", {cvm_arg_cv(cv), cvm_arg_text("yes"), cvm_arg_flag(1)}, &found));
    EXPECT_EQ(1, found);
    EXPECT_EQ(0, cvm_call_method(cv, "pre_check", {cvm_arg_cv(cv), cvm_arg_text("no"), cvm_arg_flag(1)}, &found));
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

INSTANTIATE_MODEL_TESTS(Objects);

}  // namespace cvm_test
