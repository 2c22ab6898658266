// Access control on the fixture repository: state access, transitions and static states, the
// fixture's security rules with their denials and audits, audit and eval methods.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/acsrule.h"
#include "model/am.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "rfc/rfcident.h"
#include "runtime/estack.h"
#include "support/model_fixture.h"

namespace acs_test {

constexpr int32_t P = 130, M1 = 131, M2 = 132, D = 133, Q = 134;

class Access : public ModelTest {
protected:
    // Two projects: P (integrate) binds D, which binds M1 (released) and M2 (working); Q
    // (integrate) binds M1 only.
    std::string extra_unload() const override {
        return "@compver|id|status|create_time|modify_time|owner|is_asm|is_model|subsystem|cvtype|name|version|"
               "is_product|release|has_cvtype|has_model|has_super_type\n"
               "130|77|1|1|alice|1|0|fx|project|app|1|\\N|\\N|110|100|\\N\n"
               "131|93|1|1|alice|0|0|fx|file|m1|1|\\N|\\N|111|100|\\N\n"
               "132|111|1|1|alice|0|0|fx|file|m2|1|\\N|\\N|111|100|\\N\n"
               "133|93|1|1|alice|0|0|fx|dir|d|1|\\N|\\N|112|100|\\N\n"
               "134|77|1|1|alice|1|0|fx|project|lib|1|\\N|\\N|110|100|\\N\n"
               "@bsite|id|tag|info|ui_info|is_bsite_of|has_bstype|has_next_bs\n"
               "230|root||\\N|130|120|-1\n"
               "231|a||\\N|133|120|232\n"
               "232|b||\\N|133|120|-1\n"
               "234|root||\\N|134|120|-1\n"
               "@bind|has_asm|has_bound_bs|has_child|has_parent|create_time|sync_time|wa_time\n"
               "130|230|133|130|1|0|0\n"
               "130|231|131|133|1|0|0\n"
               "130|232|132|133|1|0|0\n"
               "134|234|131|134|1|0|0\n";
    }
    std::string out_;
    void capture() { testing::internal::CaptureStdout(); }
    std::string captured() { return testing::internal::GetCapturedStdout(); }
};

TEST_P(Access, StateAccessTable) {
    const int32_t fresh = new_cv("file", "a.c", fx::T_FILE, fx::S_NEW, "alice");
    const int32_t integ = new_cv("file", "i.c", fx::T_FILE, fx::S_INTEGRATE, "alice");
    const int32_t nostat = new_cv("file", "z.c", fx::T_FILE, fx::S_NEW, "alice");
    ASSERT_EQ(1, dbt_start());
    ASSERT_EQ(1, dbcv_set_status(nostat, nullptr));
    ASSERT_EQ(1, dbt_commit(1));
    mgrs_uncache();
    struct Case {
        const char* user;
        int privileges;  // -2: as the role gives them
        int32_t cv;
        int32_t bits;
        int allowed;
        std::vector<std::string> kinds;  // the kinds named by 7115, in order
    };
    const Case cases[] = {
        {"alice", -2, integ, ACS_READ, 1, {}},
        {"alice", -2, integ, ACS_READ | ACS_WRITE, 0, {"write"}},
        {"alice", -2, integ, ACS_WRITE | ACS_STATIC | ACS_PRIVATE, 0, {"write", "static", "private"}},
        {"alice", -2, integ, 0x100, 0, {"0x100"}},
        {"bob", -2, integ, ACS_WRITE, 0, {"write"}},
        {"vrk_root", -2, integ, ACS_WRITE, 1, {}},
        // -1 stands for the role's mask, never for every bit.
        {"alice", -1, integ, ACS_WRITE, 0, {"write"}},
        {"vrk_root", -1, integ, ACS_WRITE, 1, {}},
        // A private state lets its owner do anything, only its owner.
        {"alice", -2, fresh, ACS_WRITE | ACS_BIND, 1, {}},
        {"bob", -2, fresh, ACS_WRITE | ACS_READ, 0, {"write"}},
        // No status text: denied without a message; object version 0: allowed.
        {"alice", -2, nostat, ACS_READ, 0, {}},
        {"alice", -2, 0, ACS_WRITE | ACS_STATIC, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.cv) + " " + std::to_string(c.bits));
        as_user(c.user);
        if (c.privileges != -2) rfc_set_privileges(c.privileges);
        EXPECT_EQ(c.allowed, Acs_chk_access(c.cv, c.bits));
        std::vector<std::string> kinds;
        for (const estack_entry* e = estack_top(); e; e = e->older) {
            EXPECT_EQ(7115, e->msg_id);
            EXPECT_STREQ(cvm_fullname(c.cv), e->args->next->text);
            kinds.insert(kinds.begin(), e->args->text);
        }
        EXPECT_EQ(c.kinds, kinds);
        estack_clear(0);
    }
    // The message names the object version by its object name; a failing name method gives way
    // to "requested object version".
    as_user("bob");
    EXPECT_EQ(0, Acs_chk_access(integ, ACS_WRITE));
    EXPECT_EQ("Don't have 'write' access to object version: fx/file/i.c/1.", stack_text(7115));
    estack_clear(0);
    add_method(fx::T_FILE, "objectname", ".func objectname(cv : compver) : integer\n    fret #4\n.endfunc\n");
    EXPECT_EQ(0, Acs_chk_access(integ, ACS_WRITE));
    EXPECT_EQ("Don't have 'write' access to object version: requested object version.", stack_text(7115));
    EXPECT_EQ(std::vector<int>{7115}, stack_ids());
    estack_clear(0);
    // A negative id, as Tavrin code may pass one, is refused.
    EXPECT_EQ(0, Acs_chk_access(-1, ACS_READ));
    EXPECT_EQ(0, acs_set_state(-5, "working"));
    EXPECT_EQ((std::vector<int>{7103, 7103}), stack_ids());
    EXPECT_EQ(-1, acs_cv_state(-1));
    estack_clear(0);
    // Switched off: everything is allowed.
    Acs_enable(0);
    EXPECT_EQ(1, Acs_chk_access(nostat, ACS_WRITE));
}

TEST_P(Access, TransitionsAndStaticStates) {
    const int32_t fresh = new_cv("file", "t.c", fx::T_FILE, fx::S_NEW);
    const int32_t work = new_cv("file", "w.c", fx::T_FILE, fx::S_WORKING);
    const int32_t loose_model = new_cv("model", "wip", fx::T_PROJECT, fx::S_WORKING);
    const int32_t in_wip = new_cv("file", "x.c", fx::T_FILE, fx::S_INTEGRATE, "alice", "1", loose_model);
    struct Case {
        const char* user;
        int32_t cv;
        const char* status;
        int legal;
        int message;
    };
    const Case cases[] = {
        {"alice", fresh, "released", 1, 0},  // from 225 every move is legal
        {"alice", work, "integrate", 1, 0},
        {"alice", work, "released", 0, 7105},
        {"alice", work, "bogus", 0, 7104},
        {"bob", P, "released", 0, 7119},       // M2 is working
        {"vrk_root", P, "released", 0, 7119},  // the members count for the administrator too
        {"bob", Q, "released", 1, 0},          // M1 is released; Q itself is not static yet
        {"alice", in_wip, "released", 0, 7120},
        {"vrk_root", in_wip, "released", 1, 0},
        {"alice", in_wip, "working", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.cv) + " " + c.status);
        as_user(c.user);
        EXPECT_EQ(c.legal, Acs_chk_tran(c.cv, c.status));
        EXPECT_EQ(c.message ? std::vector<int>{c.message} : std::vector<int>{}, stack_ids());
        estack_clear(0);
    }
    as_user("alice");
    EXPECT_EQ(0, Acs_chk_tran(work, "released"));
    EXPECT_EQ("Invalid state transition:  'working' -> 'released'.", stack_text(7105));
    estack_clear(0);

    // Storing a status: checked, in a transaction of its own, the state cache emptied.
    EXPECT_EQ(fx::S_WORKING, acs_cv_state(work));
    EXPECT_EQ(1, acs_set_state(work, "integrate"));
    EXPECT_EQ(fx::S_INTEGRATE, acs_cv_state(work));
    EXPECT_STREQ("77", dbcv_status(work));
    EXPECT_STREQ("integrate", acs_cv_status_name(work));
    EXPECT_EQ(0, acs_set_state(work, "new"));
    EXPECT_EQ(std::vector<int>{7105}, stack_ids());
    estack_clear(0);
    EXPECT_STREQ("77", dbcv_status(work));
    EXPECT_EQ(0, dbt_intransac());
    EXPECT_EQ((std::vector<std::string>{"Dequeue_events", "Delete_events"}), events());

    // The states reachable in one move, in table order.
    MTXID m = mtx_;
    char** next = acs_legal_states(work, m);
    ASSERT_NE(nullptr, next);
    EXPECT_STREQ("working", next[0]);
    EXPECT_STREQ("released", next[1]);
    EXPECT_EQ(nullptr, next[2]);
    next = acs_legal_states(fresh, m);
    ASSERT_NE(nullptr, next);
    EXPECT_STREQ("working", next[0]);
    EXPECT_EQ(nullptr, next[1]);
    EXPECT_EQ(nullptr, acs_legal_states(0, m));
}

TEST_P(Access, FixtureRulesDenyAndAudit) {
    const int32_t file = new_cv("file", "r.c", fx::T_FILE, fx::S_INTEGRATE);
    const char* status_names[] = {"new_status", nullptr};
    const char* released[] = {"released", nullptr};
    // Rule 10: a developer may not delete a project; the refusal is audited at once.
    capture();
    EXPECT_EQ(0, Acs_chk_secur("cv_delete", P, nullptr, nullptr));
    EXPECT_EQ("AUDIT:  cv_delete attempt failed by alice as developer.\n", captured());
    EXPECT_EQ("Operation 'cv_delete' on 'fx/project/app/1' not allowed:\nprojects are kept", stack_text(7118));
    EXPECT_EQ(std::vector<int>{7118}, stack_ids());
    estack_clear(0);
    EXPECT_EQ(1, Acs_chk_secur("cv_delete", file, nullptr, nullptr));
    // Rule 20 hands releases to release_rules: a build manager may, audited after the change.
    as_user("bob");
    acs_due due;
    EXPECT_EQ(1, Acs_chk_secur("cv_set_status", file, status_names, released, &due));
    EXPECT_EQ(ACS_OP_CV_SET_STATUS, due.op);
    capture();
    EXPECT_EQ(1, acs_audit("cv_set_status", file, status_names, released, 1, &due));
    EXPECT_EQ("AUDIT:  cv_set_status succeeded by bob as build_mgr.\n", captured());
    // The audit was this check's: written once.
    EXPECT_EQ(-1, due.op);
    capture();
    EXPECT_EQ(1, acs_audit("cv_set_status", file, status_names, released, 1, &due));
    EXPECT_EQ("", captured());
    // A developer may not.
    as_user("alice");
    capture();
    EXPECT_EQ(0, Acs_chk_secur("cv_set_status", file, status_names, released));
    EXPECT_EQ("AUDIT:  cv_set_status attempt failed by alice as developer.\n", captured());
    EXPECT_EQ("Operation 'cv_set_status' on 'fx/file/r.c/1' not allowed:\nonly build managers release",
              stack_text(7118));
    estack_clear(0);
    const char* working[] = {"working", nullptr};
    EXPECT_EQ(1, Acs_chk_secur("cv_set_status", file, status_names, working));
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

TEST_P(Access, TestsReadTheObjectVersionsColumns) {
    const int32_t a = new_cv("file", "a.c", fx::T_FILE, fx::S_WORKING, "carol");
    const int32_t b = new_cv("file", "b.c", fx::T_FILE, fx::S_NEW, "carol");
    set_admin_text("security_root",
                   "1: any/* : cv_modify : status=working : no ;"
                   "2: any/* : cv_relate : cv_fullname=fx/*/a.c : no ;"
                   "3: any/* : cv_build : status=111 : no ;"
                   "4: any/* : cv_reconfigure : owner=carol, version=1 : no ;");
    struct Case {
        const char* op;
        int32_t cv;
        int allowed;
    };
    const Case cases[] = {
        {"cv_modify", a, 0},      {"cv_modify", b, 1},  {"cv_relate", a, 0}, {"cv_relate", b, 1},
        {"cv_build", a, 1},       {"cv_reconfigure", a, 0}, {"cv_reconfigure", fx::MODEL, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.cv));
        EXPECT_EQ(c.allowed, Acs_chk_secur(c.op, c.cv, nullptr, nullptr));
        estack_clear(0);
    }
    // An argument given with the check does not override a column that can be read.
    const char* names[] = {"status", nullptr};
    const char* values[] = {"working", nullptr};
    EXPECT_EQ(1, Acs_chk_secur("cv_modify", b, names, values));
}

const char kAudit[] = R"(.file "audit.tv"
.func audit(op : string, cv : compver, n : array of string, v : array of string, ok : boolean) : boolean
    fret    %ok
.endfunc
)";

TEST_P(Access, AuditMethod) {
    add_method(fx::ADMIN, "audit", kAudit);
    set_admin_text("security_root",
                   "1: any/* : set_role : role=guest : yes : always ;"
                   "2: any/* : set_role : role=boss : no : ifno ;"
                   "3: any/* : set_role : : yes : ifyes ;");
    // The method's boolean is the audit's answer: true for a success, false for a failure.
    capture();
    EXPECT_EQ(1, Acs_chk_role("guest"));
    EXPECT_EQ(1, Acs_chk_role("member"));
    EXPECT_EQ(0, Acs_chk_role("boss"));
    EXPECT_EQ("", captured());
    EXPECT_EQ(std::vector<int>{7117}, stack_ids());
    estack_clear(0);
    // An audit method that answers false refuses the role.
    set_admin_text("security_root", "1: any/* : set_role : : yes : always ;");
    as_user("bob");
    testhooks::mseam_reset();
    mseam_set_attr_value(fixture_attr_value);
    mseam_set_admin_name([]() -> const char* { return "vrk_root"; });
    mseam_set_method([](ENTID, const char*, tavargs*, MTXID, dval* r) {
        dval_set(r, BT_BOOLEAN, INIT, MTXID_BAD, 0);
        return 1;
    });
    EXPECT_EQ(0, Acs_chk_role("guest"));
    // One that answers something else than a boolean too.
    mseam_set_method([](ENTID, const char*, tavargs*, MTXID, dval* r) {
        dval_set(r, BT_INTEGER, INIT, MTXID_BAD, 1);
        return 1;
    });
    EXPECT_EQ(0, Acs_chk_role("guest"));
    // The administrator takes any role without the rules or the audit.
    as_user("vrk_root");
    EXPECT_EQ(1, Acs_chk_role("guest"));
}

TEST_P(Access, EvalMethods) {
    struct Judge {
        const char* name;
        const char* body;  // the listing's function body
        int allowed;
        std::vector<int> messages;
    };
    const Judge judges[] = {
        {"six", ": integer\n    fret #6", 0, {}},
        {"two", ": integer\n    fret #2", 0, {7118}},
        {"one", ": integer\n    fret #1", 1, {}},
        {"seven", ": integer\n    fret #7", 0, {7118}},
        {"yes", ": boolean\n    fret #1:boolean", 1, {}},
        {"nay", ": boolean\n    fret #0:boolean", 0, {7118}},
        {"text", ": string\n    fret \"yes\"", 0, {7118}},
        {"gone", nullptr, 0, {7118, 7107}},
    };
    std::string rules;
    for (const Judge& j : judges) {
        rules += std::string("1: any/* : attr_set_value : attribute=") + j.name + " : eval judge_" + j.name + " ;\n";
        if (!j.body) continue;
        add_method(fx::ADMIN, ("judge_" + std::string(j.name)).c_str(),
                   std::string(".file \"judge.tv\"\n.func judge_") + j.name +
                       "(op : string, cv : compver, n : array of string, v : array of string) " + j.body +
                       "\n.endfunc\n");
    }
    set_admin_text("security_root", rules.c_str());
    const int32_t cv = new_cv("file", "e.c", fx::T_FILE);
    for (const Judge& j : judges) {
        SCOPED_TRACE(j.name);
        const char* names[] = {"attribute", nullptr};
        const char* values[] = {j.name, nullptr};
        EXPECT_EQ(j.allowed, Acs_chk_secur("attr_set_value", cv, names, values));
        EXPECT_EQ(j.messages, stack_ids()) << stack_dump();
        estack_clear(0);
    }
}

// An eval method is Tavrin code: what it does may include checks of its own, which must leave the
// check that called it as it was, and a rebuild of the tables, which is refused meanwhile.
int32_t g_inner_cv = 0;
int g_inner_check = -1, g_inner_rebuild = -1, g_inner_due = -1;
int inner_checks(ENTID, const char*, tavargs*, MTXID, dval* r) {
    const char* names[] = {"attribute", nullptr};
    const char* values[] = {"x", nullptr};
    acs_due due;
    g_inner_check = Acs_chk_secur("attr_value", g_inner_cv, names, values, &due);
    g_inner_due = due.op;
    g_inner_rebuild = Acs_init_secur(fx::ADMIN);
    dval_set(r, BT_INTEGER, INIT, MTXID_BAD, 1);
    return 1;
}

TEST_P(Access, ChecksMadeByAnEvalMethod) {
    add_method(fx::ADMIN, "judge", ".file \"judge.tv\"\n.func judge() : integer\n    fret #1\n.endfunc\n");
    set_admin_text("security_root",
                   "1: any/* : cv_relate : relationship=uses : eval judge : maybe ;"
                   "2: any/* : cv_relate : to_cvtype=dir, cvtype=file : maybe : always ;"
                   "3: any/* : attr_value : : yes : ifyes ;");
    const int32_t cv = new_cv("file", "n.c", fx::T_FILE);
    g_inner_cv = new_cv("dir", "n", fx::T_DIR);
    mseam_set_method(inner_checks);
    const char* names[] = {"relationship", "to_cvtype", nullptr};
    const char* values[] = {"uses", "dir", nullptr};
    acs_due due;
    EXPECT_EQ(1, Acs_chk_secur("cv_relate", cv, names, values, &due)) << stack_dump();
    EXPECT_EQ(1, g_inner_check);
    EXPECT_EQ(0, g_inner_rebuild);
    EXPECT_EQ(std::vector<int>{7103}, stack_ids());
    // Rule 2 saw the outer check's arguments and object version after the inner check.
    EXPECT_EQ(ACS_OP_CV_RELATE, due.op);
    EXPECT_EQ(ACS_OP_ATTR_VALUE, g_inner_due);
    // The tables are still in force, and can be rebuilt once no check runs.
    EXPECT_EQ(1, acs_rules_ready());
    EXPECT_EQ(1, Acs_init_secur(fx::ADMIN));
}

// A rebuild that cannot read one of its tables keeps the rules in force: rule 10 still keeps alice
// from deleting a project. The fixture's reader is made to fail for release_rules; the real one
// meets a failing attr_value method of the attribute's type.
TEST_P(Access, AFailedRebuildKeepsTheRules) {
    const int32_t p = new_cv("project", "keep", fx::T_PROJECT, fx::S_WORKING);
    if (real_reader()) {
        const int32_t broken = new_cv("attype", "broken", fx::B_ATTYPE, fx::S_RELEASED, "vrk_root");
        exec("update compver set has_super_type = " + std::to_string(fx::AT_STRING) + " where id = " +
             std::to_string(broken));
        exec("update attrib set has_attype = " + std::to_string(broken) + " where name = 'release_rules'");
        add_method(broken, "attr_value", ".file \"v.tv\"\n.func attr_value(c : compver, n : string) : integer\n"
                                         "    fret    #5\n.endfunc\n");
        mgrs_uncache();
    } else {
        mseam_set_attr_value([](int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* r) {
            if (std::string(name) == "release_rules") {
                estack_push(2, __FILE__, __LINE__, 0, 13505, "attr_value", nullptr);
                return 0;
            }
            return fixture_attr_value(cv, name, mtx, inherit, eval, r);
        });
    }
    EXPECT_EQ(0, Acs_init_secur(fx::ADMIN));
    EXPECT_EQ(7103, estack_top_id(0)) << stack_dump();
    estack_clear(0);
    EXPECT_EQ(0, cvm_delete(p));
    EXPECT_EQ("Operation 'cv_delete' on 'fx/project/keep/1' not allowed:\nprojects are kept", stack_text(7118));
    EXPECT_EQ(1, cvm_exists(p));
    estack_clear(0);
    // Without tables (Acs_init_access dropped them) the operations the rules govern are refused until
    // a build succeeds; the administrator still may.
    const char* names[] = {"new", "working"};
    const int32_t values[] = {fx::S_NEW, fx::S_WORKING};
    ASSERT_EQ(1, Acs_init_access(names, values, 2, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(0, Acs_init_secur(fx::ADMIN));
    estack_clear(0);
    const int32_t f = new_cv("file", "f.c", fx::T_FILE, fx::S_WORKING);
    EXPECT_EQ(0, cvm_delete(f));
    EXPECT_EQ("Operation 'cv_delete' on 'fx/file/f.c/1' not allowed:\nNo security rules are in force: they have "
              "not been read.",
              stack_text(7118));
    EXPECT_EQ(1, cvm_exists(f));
    estack_clear(0);
    as_user("vrk_root");
    EXPECT_EQ(1, cvm_delete(f)) << stack_dump();
}

INSTANTIATE_MODEL_TESTS(Access);

}  // namespace acs_test
