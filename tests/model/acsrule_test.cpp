// Security rules without a repository: the scanner, reading rule tables (from admin attributes
// that a stand-in attribute reader serves) and their evaluation for checks without an object
// version, whose argument values come from the check itself.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/acs.h"
#include "model/acsrule.h"
#include "model/am.h"
#include "model/mseam.h"
#include "rfc/rfcident.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"

namespace acsrule_test {

// Admin attributes served by the reader: a text is a string value, "\x01<n>" an integer.
std::map<std::string, std::string> g_attrs;

int reader(int32_t, const char* name, MTXID mtx, int, int, dval* result) {
    dval_set(result, BT_GENERIC, 0, MTXID_BAD, 0);
    auto it = g_attrs.find(name);
    if (it == g_attrs.end()) return 1;
    if (!it->second.empty() && it->second[0] == '\x01') {
        dval_set(result, BT_INTEGER, INIT, MTXID_BAD, std::stoi(it->second.substr(1)));
    } else {
        dstr* s = dstr_create(mtx, it->second.c_str(), it->second.size());
        dval_set(result, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(s));
    }
    dval_set_generic(result, 1);
    return 1;
}

std::vector<int> stack_ids() {
    std::vector<int> ids;
    for (const estack_entry* e = estack_top(); e; e = e->older) ids.push_back(e->msg_id);
    return ids;
}

std::string first_text(int id) {
    for (const estack_entry* e = estack_top(); e; e = e->older)
        if (e->msg_id == id && e->args && e->args->text) return e->args->text;
    return "";
}

class Rules : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::estack_reset();
        testhooks::acs_reset();
        testhooks::mseam_reset();
        testhooks::rfcident_reset();
        mseam_set_attr_value(reader);
        g_attrs.clear();
        rfc_set_user("carol");
        rfc_set_privileges(0x1);
        const char* names[] = {"new", "released"};
        const int32_t values[] = {225, 0x5D};
        ASSERT_EQ(1, Acs_init_access(names, values, 2, nullptr, nullptr, nullptr, 0));
    }
    void TearDown() override {
        testhooks::acs_reset();
        testhooks::mseam_reset();
        testhooks::rfcident_reset();
        testhooks::estack_reset();
    }
    // Builds the tables from the attributes and enables checking.
    void build(const std::map<std::string, std::string>& attrs) {
        g_attrs = attrs;
        if (!g_attrs.count("role_definitions")) g_attrs["role_definitions"] = "dev = PRIVILEGE_TRADITIONAL_DEVELOPER\n";
        ASSERT_EQ(1, Acs_init_secur(1000));
        Acs_enable(1);
    }
    // The decision of security_root for an operation with arguments given as name=value pairs.
    acs_decision decide(const char* op, std::vector<std::pair<std::string, std::string>> args = {},
                        int32_t privileges = 0x1) {
        std::vector<const char*> n, v;
        for (auto& [a, b] : args) {
            n.push_back(a.c_str());
            v.push_back(b.c_str());
        }
        n.push_back(nullptr);
        v.push_back(nullptr);
        rfc_set_privileges(privileges);
        // The check fills the argument table; the decision is read again through the evaluator.
        Acs_chk_secur(op, 0, n.data(), v.data());
        acs_rules_begin_check();
        acs_decision d;
        EXPECT_EQ(1, acs_eval_rtable("security_root", op, 0, n.data(), v.data(), "carol", privileges, &d));
        return d;
    }
};

TEST_F(Rules, ScannerTokens) {
    struct Case {
        const char* text;
        std::vector<std::pair<int, std::string>> tokens;
    };
    const Case cases[] = {
        {"10: a/b , cv_delete=;", {{1, "10"}, {5, ""}, {1, "a/b"}, {7, ""}, {1, "cv_delete"}, {3, ""}, {6, ""}, {0, ""}}},
        {"'it''s' \"a\\\"b\" 'open", {{2, "'it'"}, {2, "'s'"}, {2, "\"a\\\"b\""}, {2, "'open"}, {0, ""}}},
        {"# comment\nword #not", {{1, "word"}, {1, "#not"}, {0, ""}}},
        {"  # indented\n", {{1, "#"}, {1, "indented"}, {0, ""}}},
        {"a[b", {{1, "a"}, {0, ""}, {1, "b"}, {0, ""}}},
        {"'\\'x rest", {{0, ""}, {1, "rest"}, {0, ""}}},
        {"'\\'", {{2, "'\\'"}, {0, ""}}},
        {"\t\f\n", {{0, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        acs_scanner sc(c.text);
        for (const auto& [code, text] : c.tokens) {
            EXPECT_EQ(code, sc.next());
            EXPECT_EQ(text, sc.text());
        }
    }
    // The builtin form: one source at a time.
    ASSERT_EQ(1, Acs_token_init("x : y"));
    EXPECT_EQ(0, Acs_token_init("z"));
    EXPECT_EQ(1, Acs_token_get());
    EXPECT_STREQ("x", Acs_token_text());
    EXPECT_EQ(5, Acs_token_get());
    Acs_token_cleanup();
    EXPECT_EQ(0, Acs_token_get());
    EXPECT_EQ(1, Acs_token_init("z"));
    Acs_token_cleanup();
}

TEST_F(Rules, PrecedenceTable) {
    struct Case {
        const char* rules;
        int result;
        int audit;
    };
    const Case cases[] = {
        // A no at 5 beats a yes at 7, in either order.
        {"7: a/* : * : : yes ; 5: a/* : * : : no ;", ACS_RES_NO, ACS_AUD_NEVER},
        {"5: a/* : * : : no ; 7: a/* : * : : yes ;", ACS_RES_NO, ACS_AUD_NEVER},
        // At equal numbers no beats yes.
        {"5: a/* : * : : no ; 5: a/* : * : : yes ;", ACS_RES_NO, ACS_AUD_NEVER},
        {"5: a/* : * : : yes ; 5: a/* : * : : no ;", ACS_RES_NO, ACS_AUD_NEVER},
        // An unnumbered rule has number 0 and wins.
        {"1: a/* : * : : no ; a/* : * : : yes ;", ACS_RES_YES, ACS_AUD_NEVER},
        // Numbers above 32767 never apply, also huge ones.
        {"40000: a/* : * : : no ;", ACS_RES_YES, ACS_AUD_NEVER},
        {"99999999999999999999: a/* : * : : no ;", ACS_RES_YES, ACS_AUD_NEVER},
        // maybe with always audits without changing the result.
        {"3: a/* : * : : maybe : always ;", ACS_RES_YES, ACS_AUD_ALWAYS},
        // ifyes and ifno at one number become always; never is replaced at its own number.
        {"4: a/* : * : : maybe : ifyes ; 4: a/* : * : : maybe : ifno ;", ACS_RES_YES, ACS_AUD_ALWAYS},
        {"4: a/* : * : : maybe : never ; 4: a/* : * : : maybe : ifno ;", ACS_RES_YES, ACS_AUD_IFNO},
        {"4: a/* : * : : maybe : ifno ; 4: a/* : * : : maybe : never ;", ACS_RES_YES, ACS_AUD_IFNO},
        {"2: a/* : * : : maybe : never ; 4: a/* : * : : maybe : always ;", ACS_RES_YES, ACS_AUD_NEVER},
        // Agents: a privilege the caller lacks, an unknown one, "*".
        {"1: a/PRIVILEGE_TRADITIONAL_TESTER : * : : no ;", ACS_RES_YES, ACS_AUD_NEVER},
        {"1: a/PRIVILEGE_NONE : * : : no ;", ACS_RES_YES, ACS_AUD_NEVER},
        {"1: a/PRIVILEGE_NONE, b/PRIVILEGE_TRADITIONAL_DEVELOPER : * : : no ;", ACS_RES_NO, ACS_AUD_NEVER},
        // Operations: another operation does not apply.
        {"1: a/* : cv_create, cv_modify : : no ;", ACS_RES_YES, ACS_AUD_NEVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        testhooks::estack_reset();
        build({{"security_root", c.rules}});
        const acs_decision d = decide("cv_delete");
        EXPECT_EQ(c.result, d.result);
        EXPECT_EQ(c.audit, d.audit);
    }
    // The unknown privilege is reported with the table's name, and its rule stays.
    testhooks::estack_reset();
    build({{"security_root", "1: a/PRIVILEGE_NONE : * : : no ;"}});
    EXPECT_EQ(std::vector<int>{7124}, stack_ids());
    EXPECT_EQ("1", testhooks::acs_rule_numbers("security_root", "cv_delete"));
    ASSERT_NE(nullptr, estack_top()->args->next);
    EXPECT_STREQ("security_root", estack_top()->args->next->text);
    // A caller whose privileges number has every bit still does not match an unknown privilege.
    EXPECT_EQ(ACS_RES_YES, decide("cv_delete", {}, static_cast<int32_t>(0xFFFFFFFE)).result);
}

TEST_F(Rules, DenialMessagesAndAuditFlags) {
    build({{"security_root", "5: a/* : cv_delete : : no : never : 'kept \\'as is\\'' ; 6: a/* : cv_modify : : no ; "
                             "7: a/* : cv_create : : yes : always ; 8: a/* : cv_relate : : yes : ifno ;"}});
    const char* names[] = {"subsystem", nullptr};
    const char* values[] = {"fx", nullptr};
    EXPECT_EQ(0, Acs_chk_secur("cv_delete", 0, names, values));
    ASSERT_EQ(std::vector<int>{7117}, stack_ids());
    EXPECT_EQ("cv_delete", first_text(7117));
    EXPECT_STREQ("kept \\'as is\\'", estack_top()->args->next->text);
    estack_clear(0);
    // Without a message of its own the denial says "Security violation.".
    EXPECT_EQ(0, Acs_chk_secur("cv_modify", 0, nullptr, nullptr));
    EXPECT_STREQ("Security violation.", estack_top()->args->next->text);
    estack_clear(0);
    // always: an audit is due after the operation; ifno on an allowed operation: none.
    acs_due due;
    EXPECT_EQ(1, Acs_chk_secur("cv_create", 0, names, values, &due));
    EXPECT_EQ(ACS_OP_CV_CREATE, due.op);
    EXPECT_EQ(1, Acs_chk_secur("cv_relate", 0, names, values, &due));
    EXPECT_EQ(-1, due.op);
    // An argument that the rules do not know is refused.
    const char* bad[] = {"colour", nullptr};
    EXPECT_EQ(0, Acs_chk_secur("cv_create", 0, bad, values));
    EXPECT_EQ(std::vector<int>{7102}, stack_ids());
    estack_clear(0);
    // An operation outside the table is refused, not a stop of the engine.
    EXPECT_EQ(0, Acs_chk_secur("cv_explode", 0, nullptr, nullptr));
    EXPECT_EQ(0, acs_audit("cv_explode", 0, nullptr, nullptr, 1, &due));
    EXPECT_EQ((std::vector<int>{7103, 7103}), stack_ids());
    estack_clear(0);
    // Checks switched off: allowed with nothing due, and what was due before writes nothing.
    EXPECT_EQ(1, Acs_chk_secur("cv_create", 0, names, values, &due));
    EXPECT_EQ(ACS_OP_CV_CREATE, due.op);
    Acs_enable(0);
    acs_due off;
    EXPECT_EQ(1, Acs_chk_secur("cv_delete", 0, names, values, &off));
    EXPECT_EQ(-1, off.op);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(1, acs_audit("cv_create", 0, names, values, 1, &due));
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(estack_is_empty(0));
}

TEST_F(Rules, UseArithmeticCyclesAndReuse) {
    // use at 10 over a table decided at 5 competes as 15: it beats a yes at 16, loses to a yes at 14.
    build({{"security_root", "10: a/* : * : : use t ; 16: a/* : * : : yes ;"}, {"t", "5: a/* : * : : no : always ;"}});
    acs_decision d = decide("cv_delete");
    EXPECT_EQ(ACS_RES_NO, d.result);
    EXPECT_EQ(15, d.result_no);
    EXPECT_EQ(ACS_AUD_ALWAYS, d.audit);
    EXPECT_EQ(15, d.audit_no);
    build({{"security_root", "10: a/* : * : : use t ; 14: a/* : * : : yes ;"}, {"t", "5: a/* : * : : no ;"}});
    d = decide("cv_delete");
    EXPECT_EQ(ACS_RES_YES, d.result);
    EXPECT_EQ(14, d.result_no);
    build({{"security_root", "10: a/* : * : : use t ; 15: a/* : * : : yes ;"}, {"t", "5: a/* : * : : no ;"}});
    EXPECT_EQ(ACS_RES_NO, decide("cv_delete").result);

    // A table used twice contributes its first decision both times.
    build({{"security_root", "1: a/* : * : : use u ; 2: a/* : * : : use t ;"},
           {"u", "1: a/* : * : : use t ;"},
           {"t", "3: a/* : * : : no : never : 'from t' ;"}});
    d = decide("cv_delete");
    EXPECT_EQ(ACS_RES_NO, d.result);
    EXPECT_EQ(5, d.result_no);
    EXPECT_EQ("from t", d.message);

    // Using itself, directly or through another table: 7101 and a denial.
    for (const auto& attrs : std::vector<std::map<std::string, std::string>>{
             {{"security_root", "1: a/* : * : : use security_root ;"}},
             {{"security_root", "1: a/* : * : : use x ;"}, {"x", "1: a/* : * : : use y ;"}, {"y", "2: a/* : * : : use x ;"}}}) {
        testhooks::estack_reset();
        build(attrs);
        EXPECT_EQ(0, Acs_chk_secur("cv_delete", 0, nullptr, nullptr));
        EXPECT_EQ(std::vector<int>{7101}, stack_ids());
    }
    // A used table without its attribute contributes nothing.
    testhooks::estack_reset();
    build({{"security_root", "1: a/* : * : : use gone ; 2: a/* : * : : no ;"}});
    EXPECT_EQ(std::vector<int>{7116}, stack_ids());
    EXPECT_EQ("gone", first_text(7116));
    EXPECT_EQ(ACS_RES_NO, decide("cv_delete").result);
}

TEST_F(Rules, TestsCompareWholeTexts) {
    build({{"security_root",
            "1: a/* : cv_create : cv_fullname=a/*/c : no : maybe : 'full' ;"
            "2: a/* : cv_modify : to_cv_fullname=\"x/y/n/v/w\" : no ;"
            "3: a/* : cv_relate : relationship=*, role=Dev : no ;"}});
    using Args = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* op;
        Args args;
        int result;
    };
    const Case cases[] = {
        {"cv_create", {{"subsystem", "a"}, {"cvtype", "q"}, {"name", "c"}}, ACS_RES_NO},
        {"cv_create", {{"subsystem", "a"}, {"name", "cc"}}, ACS_RES_YES},
        {"cv_create", {{"subsystem", "A"}, {"name", "c"}}, ACS_RES_YES},
        {"cv_create", {{"subsystem", "a"}}, ACS_RES_YES},  // a missing value does not match
        // The fourth part keeps its further slashes.
        {"cv_modify", {{"subsystem", "x"}, {"cvtype", "y"}, {"name", "n"}, {"version", "v/w"}}, ACS_RES_NO},
        {"cv_modify", {{"subsystem", "x"}, {"cvtype", "y"}, {"name", "n"}, {"version", "v"}}, ACS_RES_YES},
        // "*" matches anything, even a missing value; no wildcard inside a pattern.
        {"cv_relate", {{"role", "Dev"}}, ACS_RES_NO},
        {"cv_relate", {{"role", "dev"}}, ACS_RES_YES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(c.result, decide(c.op, c.args).result);
    }
}

TEST_F(Rules, SyntaxRecovery) {
    // Each bad rule is dropped with its message beneath the entry already on the stack; the rule
    // after it is kept; 7114 names the table once.
    estack_push(2, "test", 1, 0, 7103, "already there", nullptr);
    build({{"security_root",
            "1: nobody : * : : no ;"           // 7125: an agent without "/"
            "2: a/* : cv_explode : : no ;"     // 7110
            "3: a/* : * : colour=red : no ;"   // 7108
            "4: a/* : * : : perhaps ;"         // 7111
            "5: a/* : * : : no : sometimes ;"  // 7109
            "6: a/* = * : : no ;"              // 7112
            "7: a/* : * : : no ;"}});
    // Newest first: the caller's entry, then the messages in the order found, 7114 last.
    EXPECT_EQ((std::vector<int>{7103, 7125, 7110, 7108, 7111, 7109, 7112, 7114}), stack_ids());
    EXPECT_EQ("security_root", first_text(7114));
    EXPECT_EQ("nobody", first_text(7125));
    EXPECT_EQ("cv_explode", first_text(7110));
    EXPECT_EQ("sometimes", first_text(7109));
    EXPECT_EQ("7", testhooks::acs_rule_numbers("security_root", "cv_delete"));
    EXPECT_EQ(1, testhooks::acs_rule_count());

    // A text that starts with ";" has no rules and no message; so has one without rules at all.
    for (const char* text : {"; 1: a/* : * : : no ;", "", "# only a comment\n"}) {
        testhooks::estack_reset();
        build({{"security_root", text}});
        EXPECT_EQ(0, testhooks::acs_rule_count());
        EXPECT_TRUE(stack_ids().empty());
    }
    // A table attribute that is no string: 7100, no rules.
    testhooks::estack_reset();
    build({{"security_root", "1: a/* : * : : use t ;"}, {"t", "\x01" "5"}});
    EXPECT_EQ(std::vector<int>{7100}, stack_ids());
    EXPECT_EQ(1, testhooks::acs_rule_count());
}

TEST_F(Rules, RoleDefinitions) {
    build({{"role_definitions", "# roles\n  dev = PRIVILEGE_TRADITIONAL_DEVELOPER; PRIVILEGE_CREATE_OBJECTS\n\n"
                                "vrk_admin = PRIVILEGE_TRADITIONAL_WRITER\nwriter=PRIVILEGE_WRITE PRIVILEGE_TRADITIONAL_WRITER\n"
                                "nobody\nall = *"},
           {"security_root", ""}});
    EXPECT_EQ(0x80001, Acs_get_privileges_by_role("dev"));
    EXPECT_EQ(0x2008, Acs_get_privileges_by_role("vrk_admin"));
    EXPECT_EQ(0x8, Acs_get_privileges_by_role("writer"));
    EXPECT_EQ(0, Acs_get_privileges_by_role("nobody"));
    EXPECT_EQ(PRIVILEGE_ANY, Acs_get_privileges_by_role("all"));
    EXPECT_EQ(0, Acs_get_privileges_by_role("stranger"));
    EXPECT_EQ(std::vector<int>{7122}, stack_ids());
    EXPECT_EQ("PRIVILEGE_WRITE", first_text(7122));

    // A line without a word fails the definitions: the role table read before stays as it was.
    const char* failing = "vrk_admin = PRIVILEGE_TRADITIONAL_TESTER\ndev = PRIVILEGE_TRADITIONAL_DEVELOPER\n = ;\nlate\n";
    testhooks::estack_reset();
    build({{"role_definitions", failing}, {"security_root", ""}});
    EXPECT_EQ((std::vector<int>{7123, 7121}), stack_ids());
    EXPECT_EQ(0x80001, Acs_get_privileges_by_role("dev"));
    EXPECT_EQ(0x2008, Acs_get_privileges_by_role("vrk_admin"));
    EXPECT_EQ(0x8, Acs_get_privileges_by_role("writer"));
    // The first definitions read give the roles read before the failing line, and the
    // administrator's role keeps its bit even when its line took it away.
    testhooks::acs_reset();
    testhooks::estack_reset();
    build({{"role_definitions", failing}, {"security_root", ""}});
    EXPECT_EQ((std::vector<int>{7123, 7121}), stack_ids());
    EXPECT_EQ(0x1, Acs_get_privileges_by_role("dev"));
    EXPECT_EQ(0x2010, Acs_get_privileges_by_role("vrk_admin"));
    EXPECT_EQ(0, Acs_get_privileges_by_role("late"));

    // Without the attribute (the first read): 7116 and 7123; vrk_admin alone.
    testhooks::acs_reset();
    testhooks::estack_reset();
    g_attrs = {{"security_root", ""}};
    ASSERT_EQ(1, Acs_init_secur(1000));
    EXPECT_EQ((std::vector<int>{7123, 7116}), stack_ids());
    EXPECT_EQ(0x2000, Acs_get_privileges_by_role("vrk_admin"));

    // A privileges number of -1 stands for the role's mask.
    rfc_set_role("dev");
    rfc_set_privileges(-1);
    EXPECT_EQ(0, acs_privileges());
    g_attrs = {{"role_definitions", "dev = PRIVILEGE_TRADITIONAL_TESTER\n"}};
    ASSERT_EQ(1, Acs_init_secur(1000));
    EXPECT_EQ(0x10, acs_privileges());
}

TEST_F(Rules, SetRoleAndTheAdministrator) {
    build({{"security_root", "1: a/* : set_role : role=boss : no ; 2: a/* : * : : no ;"}});
    // Another user goes through the rules, also with the administrator's bit.
    rfc_set_privileges(0x2000);
    EXPECT_EQ(0, Acs_chk_role("boss"));
    EXPECT_EQ(0, Acs_chk_secur("cv_create", 0, nullptr, nullptr));
    estack_clear(0);
    // The administrator may always take a role, and with 0x2000 do anything.
    rfc_set_user("vrk_root");
    rfc_set_privileges(0);
    EXPECT_EQ(1, Acs_chk_role("boss"));
    EXPECT_EQ(0, Acs_chk_secur("cv_create", 0, nullptr, nullptr));
    rfc_set_privileges(0x2000);
    EXPECT_EQ(1, Acs_chk_secur("cv_create", 0, nullptr, nullptr));
    // A served request acts with the privileges its header carried, and the engine's come back.
    rfc_set_user("carol");
    rfc_set_privileges(0x1);
    rfc_identity_saved saved;
    rfc_identity_save(&saved);
    rfc_set_privileges(0x2000);
    EXPECT_EQ(0, Acs_chk_secur("cv_create", 0, nullptr, nullptr));
    rfc_identity_restore(&saved);
    EXPECT_EQ(0x1, rfc_get_privileges());
}

// Checking fails closed: without tables in force the operations the rules govern are refused, and
// a build that cannot read a table leaves the tables in force as they were.
TEST_F(Rules, WithoutTablesTheRulesRefuse) {
    auto refused = [](const char* op) {
        const int allowed = Acs_chk_secur(op, 0, nullptr, nullptr);
        const bool said = estack_top() && estack_top()->msg_id == 7117;
        estack_clear(0);
        return allowed == 0 && said;
    };
    // Enabled before any rules were read: refused with a reason, except to the administrator.
    Acs_enable(1);
    EXPECT_TRUE(refused("cv_delete"));
    EXPECT_TRUE(refused("attr_value"));
    rfc_set_user("vrk_root");
    rfc_set_privileges(0x2000);
    EXPECT_EQ(1, Acs_chk_secur("cv_delete", 0, nullptr, nullptr));
    rfc_set_user("carol");
    rfc_set_privileges(0x1);

    build({{"security_root", "1: a/* : cv_delete : : no ;"}});
    EXPECT_TRUE(refused("cv_delete"));
    EXPECT_EQ(1, Acs_chk_secur("cv_create", 0, nullptr, nullptr));
    // A rebuild that cannot read security_root, or a table it uses, keeps these tables (7103 says so).
    static std::string failing_table;
    const auto failing_reader = [](int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* r) {
        if (failing_table == name) {
            dval_set(r, BT_GENERIC, 0, MTXID_BAD, 0);
            return 0;
        }
        return reader(cv, name, mtx, inherit, eval, r);
    };
    mseam_set_attr_value(failing_reader);
    for (const char* table : {"security_root", "t"}) {
        SCOPED_TRACE(table);
        failing_table = table;
        g_attrs["security_root"] = "1: a/* : * : : use t ;";
        g_attrs["t"] = "1: a/* : * : : yes ;";
        EXPECT_EQ(0, Acs_init_secur(1000));
        EXPECT_EQ(std::vector<int>{7103}, stack_ids());
        estack_clear(0);
        EXPECT_EQ(1, acs_rules_ready());
        EXPECT_TRUE(refused("cv_delete"));
        EXPECT_EQ(1, Acs_chk_secur("cv_create", 0, nullptr, nullptr));
    }
    // Acs_init_access drops the tables: refused until a build succeeds, a failing one included.
    ASSERT_EQ(1, Acs_init_access(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0));
    EXPECT_TRUE(refused("cv_create"));
    failing_table = "security_root";
    EXPECT_EQ(0, Acs_init_secur(1000));
    estack_clear(0);
    EXPECT_EQ(0, acs_rules_ready());
    EXPECT_TRUE(refused("cv_create"));
    // No security_root at all is a build that succeeds: everything is allowed.
    mseam_set_attr_value(reader);
    g_attrs = {};
    EXPECT_EQ(1, Acs_init_secur(1000));
    EXPECT_EQ(1, Acs_chk_secur("cv_delete", 0, nullptr, nullptr));
    // The reads the build makes itself are not checked, whatever the tables say of reading; any
    // other check made meanwhile is decided by the tables in force.
    g_attrs = {{"security_root", "1: a/* : attr_value : : no ;"}};
    EXPECT_EQ(1, Acs_init_secur(1000));
    static int own = -1, other = -1;
    mseam_set_attr_value([](int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* r) {
        own = Acs_chk_secur("attr_value", 1000, nullptr, nullptr);
        other = Acs_chk_secur("attr_value", 5, nullptr, nullptr);
        return reader(cv, name, mtx, inherit, eval, r);
    });
    EXPECT_EQ(1, Acs_init_secur(1000));
    EXPECT_EQ(1, own);
    EXPECT_EQ(0, other);
}

TEST_F(Rules, ValuesShorterThanNames) {
    const char* names[] = {"subsystem", "name", "version", nullptr};
    const char* two[] = {"a", "c", nullptr};
    EXPECT_EQ((std::vector<std::string>{"a", "c", ""}),
              [&] {
                  std::vector<std::string> out;
                  for (const char* v : acs_arg_values(names, two)) out.push_back(v);
                  return out;
              }());
    EXPECT_EQ(3u, acs_arg_values(names, nullptr).size());
    EXPECT_STREQ("", acs_arg_values(names, nullptr)[0]);
    // A check whose values end early reads the missing ones as empty texts.
    build({{"security_root", "1: a/* : cv_create : name=c, version='' : no ;"}});
    EXPECT_EQ(0, Acs_chk_secur("cv_create", 0, names, two));
}

TEST_F(Rules, StatusNames) {
    EXPECT_STREQ("new", Acs_int_to_status(225));
    EXPECT_STREQ("0x0003", Acs_int_to_status(3));
    EXPECT_STREQ("", Acs_int_to_status(0));
    EXPECT_EQ(0x5D, Acs_status_to_int("released"));
    EXPECT_EQ(-1, Acs_status_to_int("Released"));
}

}  // namespace acsrule_test
