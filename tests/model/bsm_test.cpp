// Binding sites of projects on the fixture repository: sites, binding, the orphan clean-up,
// replacing a member, rebind jobs, candidates and labels; member information and keywords.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbbs.h"
#include "db/dbbs_bind.h"
#include "db/dbcv.h"
#include "db/dbcv_asm.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "model/am.h"
#include "model/bsm.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "runtime/value/dary.h"
#include "support/model_fixture.h"
#include "support/rfc_harness.h"

namespace bsm_test {

using S = std::string;
S id(int32_t v) { return std::to_string(v); }

class Sites : public ModelTest {
protected:
    int32_t project(const char* name) {
        const int32_t p = new_cv("project", name, fx::T_PROJECT);
        EXPECT_EQ(1, dbt_start());
        EXPECT_EQ(1, dbcv_set_is_asm(p, 1));
        EXPECT_EQ(1, dbt_commit(1));
        return p;
    }
    int32_t site(int32_t owner, const char* tag, const char* descriptor = "", int32_t next = 0) {
        const int32_t s = bsm_create(tag, owner, fx::BS_MEMBER, descriptor, next);
        EXPECT_GT(s, 0) << stack_dump();
        return s;
    }
    void bind(int32_t s, int32_t p, int32_t child) { ASSERT_EQ(1, bsm_bind(s, p, child)) << stack_dump(); }
    // The project app, whose root site binds the directory src; src's site s and the file a.c,
    // not bound.
    struct Tree {
        int32_t p, root, d, s, f;
    };
    Tree tree() {
        Tree t{};
        t.p = project("app");
        t.root = site(t.p, "root");
        t.d = new_cv("dir", "src", fx::T_DIR);
        t.s = site(t.d, "s");
        t.f = new_cv("file", "a.c", fx::T_FILE);
        bind(t.root, t.p, t.d);
        return t;
    }
    std::vector<S> strings(const dval& array) {
        std::vector<S> out;
        dval a = array;
        for (int i = 0; i < dary_count(&a); ++i) out.push_back(mseam_text(dary_elem(&a, i, 0)));
        return out;
    }
    // A project whose root site binds the directory src/1, whose one site (of a new binding-site type
    // whose "rebind" method answers `answer` and does nothing) binds the file f.c; and src/2 without
    // sites: replacing src/1 by src/2 unbinds f.c through a rebind job.
    struct Replacement {
        int32_t p, root, d1, s1, d2, f;
    };
    Replacement replacement(bool answer) {
        Replacement r{};
        const int32_t type = new_cv("bstype", "rebinding", fx::B_BSTYPE, fx::S_RELEASED, "vrk_root");
        add_method(type, "rebind",
                   std::string(".file \"rebind.tv\"\n.func rebind(s : bindsite, p : compver, m : compver) : boolean\n"
                               "    fret    #") +
                       (answer ? "1" : "0") + ":boolean\n.endfunc\n");
        r.p = project("app");
        r.root = site(r.p, "root");
        r.d1 = new_cv("dir", "src", fx::T_DIR);
        r.s1 = bsm_create("x", r.d1, type, "", 0);
        EXPECT_GT(r.s1, 0) << stack_dump();
        r.d2 = new_cv("dir", "src", fx::T_DIR, fx::S_NEW, "alice", "2");
        r.f = new_cv("file", "f.c", fx::T_FILE);
        bind(r.root, r.p, r.d1);
        bind(r.s1, r.p, r.f);
        return r;
    }
    std::vector<int32_t> ids(const dval& array) {
        std::vector<int32_t> out;
        dval a = array;
        for (int i = 0; i < dary_count(&a); ++i) out.push_back(dval_get_ival(dary_elem(&a, i, 0)));
        return out;
    }
};

TEST_P(Sites, CreateOrderAndRefusals) {
    const int32_t p = project("app");
    const int32_t root = site(p, "root");
    EXPECT_EQ((std::vector<S>{"Q|12|" + id(p) + "|" + id(root), "Dequeue_events"}), events());
    // A project owns one site; a second is refused and the first stays.
    EXPECT_EQ(0, bsm_create("again", p, fx::BS_MEMBER, "", 0));
    EXPECT_EQ(7805, estack_top_id(0));
    EXPECT_EQ(1, dbcv_bsite_cnt(p));
    EXPECT_EQ(root, bsm_last(p));
    estack_clear(0);
    // Sites keep the order asked for; a next site of another owner is refused.
    const int32_t d = new_cv("dir", "src", fx::T_DIR);
    const int32_t a = site(d, "a", "fx/file/*");
    const int32_t b = site(d, "b", "", a);
    EXPECT_EQ(a, bsm_next(b));
    EXPECT_EQ(0, bsm_next(a));
    EXPECT_EQ(b, bsm_prev(a));
    EXPECT_STREQ("fx/file/*", bsm_descriptor_of(a));
    EXPECT_EQ(0, bsm_create("c", d, fx::BS_MEMBER, "", root));
    EXPECT_EQ(7802, estack_top_id(0));
    estack_clear(0);
    events();
    // Tag, order and descriptor changes each tell their event.
    EXPECT_EQ(1, bsm_set_tag(a, "first"));
    EXPECT_STREQ("first", bsm_tag(a));
    EXPECT_EQ(1, bsm_move(a, b));
    EXPECT_EQ(b, bsm_next(a));
    EXPECT_EQ(1, bsm_set_descriptor(b, "fx/dir/*"));
    EXPECT_EQ((std::vector<S>{"Q|15|" + id(d) + "|" + id(a), "Dequeue_events", "Q|16|" + id(d) + "|" + id(a),
                              "Dequeue_events", "Q|14|" + id(d) + "|" + id(b), "Dequeue_events"}),
              events());
}

// A count that cannot be read refuses with the failed read as its reason: the one site of a
// project is not given a second because its count failed, nor is a member refused as a stranger.
TEST_P(Sites, AFailedCountRefuses) {
    const auto [p, root, d, s, f] = tree();
    estack_clear(0);
    testhooks::sqlc_inject("select count ( * ) from bsite where is_bsite_of = ?", testhooks::SqlcOp::Execute, 1,
                           sqlc::SQL_ERROR, 0);
    EXPECT_GT(0, bsm_create("again", p, fx::BS_MEMBER, "", 0));
    EXPECT_EQ(1, dbcv_bsite_cnt(p));
    EXPECT_EQ((std::vector<int>{14517}), stack_ids()) << stack_dump();
    estack_clear(0);
    testhooks::sqlc_inject("select count ( * ) from bind where has_asm = ? and has_child = ?",
                           testhooks::SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(0, bsm_bind(s, p, f));
    EXPECT_EQ(0, bsm_bound_child(s, p));
    EXPECT_EQ((std::vector<int>{14517}), stack_ids()) << stack_dump();
    estack_clear(0);
    bind(s, p, f);
}

// A repository made before the unique index of (project, site) may hold a site with two bindings.
// Reading it fails (more than one row), and so did every unbind, so that nothing in the engine could
// repair it. An unbind (also the one a delete of the site makes) removes every binding at the site,
// and the bindings that hung beneath them go as orphans; the index is made at the next open.
TEST_P(Sites, AnUnbindRepairsASiteOfTwoBindings) {
    exec("drop index bind_asm_bs");
    for (const bool by_delete : {false, true}) {
        SCOPED_TRACE(by_delete ? "delete" : "unbind");
        const char* v = by_delete ? "2" : "1";
        const int32_t p = project(by_delete ? "app2" : "app");
        const int32_t root = site(p, "root");
        const int32_t d = new_cv("dir", "src", fx::T_DIR, fx::S_NEW, "alice", v);
        const int32_t s = site(d, "s");
        const int32_t e = new_cv("dir", "e", fx::T_DIR, fx::S_NEW, "alice", v);
        const int32_t es = site(e, "es");
        const int32_t f = new_cv("file", "f.c", fx::T_FILE, fx::S_NEW, "alice", v);
        const int32_t g = new_cv("file", "g.c", fx::T_FILE, fx::S_NEW, "alice", v);
        bind(root, p, d);
        bind(s, p, e);
        bind(es, p, f);
        exec("insert into bind (has_asm, has_bound_bs, has_parent, has_child, create_time, sync_time, wa_time) "
             "values (" + id(p) + ", " + id(s) + ", " + id(d) + ", " + id(g) + ", 0, 0, 0)");
        EXPECT_EQ(-1, bsm_bound_child(s, p));
        EXPECT_EQ(std::vector<int>{14517}, stack_ids());
        estack_clear(0);
        EXPECT_EQ(1, by_delete ? bsm_delete(s) : bsm_bind(s, p, 0)) << stack_dump();
        EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
        EXPECT_EQ(0, value("select count(*) from bind where has_bound_bs = " + id(s)));
        EXPECT_EQ(0, bsm_bound_child(es, p)) << "what hung beneath goes too";
        EXPECT_EQ(d, bsm_bound_child(root, p));
        if (!by_delete) bind(s, p, g);
    }
}

TEST_P(Sites, BindRefusalsAndTheBoundChild) {
    const int32_t p = project("app");
    const int32_t root = site(p, "root");
    const int32_t d = new_cv("dir", "src", fx::T_DIR);
    const int32_t s = site(d, "s");
    const int32_t f = new_cv("file", "a.c", fx::T_FILE);
    events();
    bind(root, p, d);
    bind(s, p, f);
    EXPECT_EQ((std::vector<S>{"Q|11|" + id(p) + "|" + id(root) + ":" + id(d) + ":0:" + id(p), "Dequeue_events",
                              "Q|11|" + id(p) + "|" + id(s) + ":" + id(f) + ":0:" + id(d), "Dequeue_events"}),
              events());
    // Binding the child that is bound already writes nothing and tells nothing.
    EXPECT_EQ(1, bsm_bind(s, p, f));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(f, bsm_bound_child(s, p));
    EXPECT_EQ(1, bsm_is_bound(s, p));

    struct Case {
        int32_t site, project, child;
        int msg;
    };
    const int32_t other = project("other");
    const int32_t inner = project("inner");
    const int32_t other_root = site(other, "root");
    const Case cases[] = {
        {s, f, f, 7804},                  // not a project
        {s, other, f, 7801},              // the site's owner is no member of the project
        {other_root, other, inner, 7803}, // a project into a root site
    };
    for (const Case& c : cases) {
        estack_clear(0);
        EXPECT_EQ(0, bsm_bind(c.site, c.project, c.child));
        EXPECT_EQ(c.msg, estack_top_id(0)) << stack_dump();
    }
}

TEST_P(Sites, DeletingABoundSiteRemovesItsOrphans) {
    const int32_t p = project("app");
    const int32_t root = site(p, "root");
    const int32_t d = new_cv("dir", "src", fx::T_DIR);
    const int32_t s = site(d, "s");
    const int32_t sub = new_cv("dir", "sub", fx::T_DIR);
    const int32_t inner = site(sub, "inner");
    const int32_t f = new_cv("file", "a.c", fx::T_FILE);
    bind(root, p, d);
    bind(s, p, sub);
    bind(inner, p, f);
    events();
    ASSERT_EQ(1, bsm_delete(s)) << stack_dump();
    EXPECT_EQ(0, bsm_is_bound(s, p));
    EXPECT_EQ(0, bsm_is_bound(inner, p)) << "the orphan below the unbound child";
    EXPECT_EQ(d, bsm_bound_child(root, p));
    const std::vector<S> got = events();
    const std::vector<S> want = {"Q|11|" + id(p) + "|" + id(inner) + ":0:0:" + id(sub),
                                 "Q|11|" + id(p) + "|" + id(s) + ":0:0:" + id(d),
                                 "Q|38|" + id(p) + "|" + id(d) + "-" + id(s),
                                 "Q|13|" + id(d) + "|" + id(s), "Dequeue_events"};
    EXPECT_EQ(want, got);
    EXPECT_EQ(0, dbbs_owner(s));
    // The built-in model's sites are never deleted, and its projects never bind.
    ASSERT_EQ(1, dbt_start());
    const int32_t tv = dbcv_create("TV", "cvtype", "tvproject", "1", "vrk_root", "225", 0, 1, 0, -1, fx::B_CVTYPE, 0,
                                   nullptr);
    const int32_t tv_site = dbbs_create(tv, fx::BS_MEMBER, "t", 0);
    ASSERT_EQ(1, dbt_commit(1));
    as_user("vrk_root");
    EXPECT_EQ(0, bsm_delete(tv_site));
    EXPECT_EQ(7807, estack_top_id(0));
    EXPECT_EQ(0, bsm_bind(tv_site, tv, f));
    EXPECT_EQ(7807, estack_top_id(0));
}

TEST_P(Sites, AFailingDeleteLeavesTheSiteBound) {
    const auto [p, root, d, s, f] = tree();
    bind(s, p, f);
    // The audit of the delete, its last step, refuses: the unbinds made before go back with it.
    set_admin_text("security_root", (S(kSecurityRoot) + "40: any/* : bsite_delete : : yes : always ;\n").c_str());
    add_method(fx::ADMIN, "audit", R"(.file "audit.tv"
.func audit(op : string, c : compver, n : array of string, v : array of string, ok : boolean) : boolean
    fret    #0:boolean
.endfunc
)");
    events();
    EXPECT_EQ(0, bsm_delete(s));
    EXPECT_EQ(f, bsm_bound_child(s, p));
    EXPECT_EQ(d, bsm_owner(s));
    // The unbind's event was queued and is dropped with the cancel.
    const std::vector<S> got = events();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ("Delete_events", got.back());
    EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), "Dequeue_events"));
}

TEST_P(Sites, ReplacingAMemberMovesWhatMatchesAndDropsTheRest) {
    const int32_t p = project("app");
    const int32_t root = site(p, "root");
    const int32_t old_dir = new_cv("dir", "src", fx::T_DIR);
    const int32_t kept = site(old_dir, "kept", "fx/file/*");
    const int32_t lost = site(old_dir, "lost", "fx/dir/*");
    const int32_t new_dir = new_cv("dir", "src", fx::T_DIR, fx::S_NEW, "alice", "2");
    const int32_t partner = site(new_dir, "kept", "fx/file/*");
    const int32_t f = new_cv("dir", "lib", fx::T_DIR);
    const int32_t under_f = site(f, "x");
    const int32_t g = new_cv("dir", "gone", fx::T_DIR);
    const int32_t under_g = site(g, "y");
    const int32_t h = new_cv("file", "h.c", fx::T_FILE);
    const int32_t k = new_cv("file", "k.c", fx::T_FILE);
    bind(root, p, old_dir);
    bind(kept, p, f);
    bind(under_f, p, h);
    bind(lost, p, g);
    bind(under_g, p, k);
    events();
    ASSERT_EQ(1, bsm_update_project(root, p, new_dir)) << stack_dump();
    EXPECT_EQ(new_dir, bsm_bound_child(root, p));
    EXPECT_EQ(f, bsm_bound_child(partner, p)) << "the matching child moved to the partner";
    EXPECT_EQ(h, bsm_bound_child(under_f, p)) << "its own children stay";
    EXPECT_EQ(0, bsm_is_bound(kept, p));
    EXPECT_EQ(0, bsm_is_bound(lost, p)) << "the unmatched child is unbound";
    EXPECT_EQ(0, bsm_is_bound(under_g, p)) << "and its orphan removed";
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
    const std::vector<S> got = events();
    const S change = id(root) + ":" + id(new_dir) + ":" + id(old_dir) + ":" + id(p) + ":" + id(lost) + ":0:0:" +
                     id(kept) + ":" + id(partner) + ":" + id(f);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "Q|11|" + id(p) + "|" + change)) << ::testing::PrintToString(got);
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "Q|11|" + id(p) + "|" + id(under_g) + ":0:0:" + id(g)));
}

// Replacing a directory by its new version keeps every member: sites that share a descriptor (here
// none, as the demo gives them) pair one to one, the tag deciding among equals.
TEST_P(Sites, ReplacingAMemberPairsSitesOneToOne) {
    const int32_t p = project("app");
    const int32_t root = site(p, "root");
    const int32_t d1 = new_cv("dir", "src", fx::T_DIR);
    const int32_t a1 = site(d1, "a"), b1 = site(d1, "b"), c1 = site(d1, "c");
    const int32_t d2 = new_cv("dir", "src", fx::T_DIR, fx::S_NEW, "alice", "2");
    const int32_t c2 = site(d2, "c"), e2 = site(d2, "e"), a2 = site(d2, "a"), b2 = site(d2, "b");
    const int32_t fa = new_cv("file", "a.c", fx::T_FILE), fb = new_cv("file", "b.c", fx::T_FILE),
                  fc = new_cv("file", "c.c", fx::T_FILE);
    bind(root, p, d1);
    bind(a1, p, fa);
    bind(b1, p, fb);
    bind(c1, p, fc);
    ASSERT_EQ(1, bsm_update_project(root, p, d2)) << stack_dump();
    EXPECT_EQ(d2, bsm_bound_child(root, p));
    EXPECT_EQ(fa, bsm_bound_child(a2, p));
    EXPECT_EQ(fb, bsm_bound_child(b2, p));
    EXPECT_EQ(fc, bsm_bound_child(c2, p));
    EXPECT_EQ(0, bsm_is_bound(e2, p));
    for (int32_t old_site : {a1, b1, c1}) EXPECT_EQ(0, bsm_is_bound(old_site, p)) << old_site;
    // Every member the project shows is all it binds.
    std::vector<int32_t> members;
    for (const int32_t* m = cvm_asm_members(mtx_, p); m && *m; ++m) members.push_back(*m);
    std::sort(members.begin(), members.end());
    EXPECT_EQ((std::vector<int32_t>{d2, fa, fb, fc}), members);
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

// A member that is neither moved nor unbound (an unbind that answered true and did nothing) is
// reported and the replacement undone, never left behind beneath the old version.
TEST_P(Sites, AMemberLeftBehindIsReported) {
    const Replacement r = replacement(true);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(0, bsm_update_project(r.root, r.p, r.d2));
    EXPECT_NE(S::npos, stack_text(7801).find("fx/file/f.c/1")) << stack_dump();
    EXPECT_EQ(r.d1, bsm_bound_child(r.root, r.p));
    EXPECT_EQ(r.f, bsm_bound_child(r.s1, r.p));
}

// A binding-site type's set_descriptor method decides whether the descriptor may change, after the
// checks of the default path (write access and the rule "bsite_modify" on the owner); the store,
// the touch, the audit and event 14 are those of the default path.
TEST_P(Sites, DescriptorMethodsGoThroughTheChecks) {
    const int32_t guarded = new_cv("bstype", "guarded", fx::B_BSTYPE, fx::S_RELEASED, "vrk_root");
    add_method(guarded, "set_descriptor", R"(.file "sd.tv"
.func set_descriptor(s : bindsite, d : string) : boolean
    push    %d
    equal   "no/no/no"
    jump.true no
    fret    #1:boolean
no: fret    #0:boolean
.endfunc
)");
    set_admin_text("security_root", (std::string(kSecurityRoot) +
                                     "5: mgr/PRIVILEGE_TRADITIONAL_BUILD_MGR : bsite_modify : : no ;\n"
                                     "6: dev/PRIVILEGE_TRADITIONAL_DEVELOPER : bsite_modify : : yes : always ;\n")
                                        .c_str());
    const int32_t released = new_cv("dir", "r", fx::T_DIR, fx::S_RELEASED);
    const int32_t working = new_cv("dir", "w", fx::T_DIR, fx::S_WORKING);
    as_user("vrk_root");
    const int32_t r = bsm_create("t", released, guarded, "a/b/c", 0);
    const int32_t w = bsm_create("t", working, guarded, "a/b/c", 0);
    ASSERT_GT(r, 0) << stack_dump();
    ASSERT_GT(w, 0) << stack_dump();
    events();
    struct Case {
        const char* user;
        int32_t site;
        const char* descriptor;
        int result;
        int message;  // the newest message, 0 for none
        const char* audit;
    };
    // The method dflt_set_descriptor (95) of a bindsite value is the same operation without the
    // type's method: what the default does when the type has none. A Tavrin program that calls it
    // gets its answer and goes on.
    load_listing("dflt", R"(.file "dflt.tv"
.func dflt(s : bindsite, d : string) : boolean
    push    %d
    bsite.dflt_set_descriptor %s
    fret    $0
.endfunc
)");
    ASSERT_FALSE(HasFatalFailure());
    auto by_default = [&](int32_t site, const char* descriptor) {
        int32_t answer = -1;
        EXPECT_EQ(1, interp_call_by_name(mtx_, BT_BOOLEAN, 0, &answer, "dflt", "dflt",
                                         {interp_arg::integral(BT_BSITE, site), interp_arg::string(descriptor)}))
            << stack_dump();
        return answer;
    };
    const char kAudit[] = "AUDIT:  bsite_modify succeeded by alice as developer.\n";
    const Case cases[] = {
        {"bob", r, "x/y/z", 0, 7115, ""},       // bob may not write the released owner
        {"bob", w, "x/y/z", 0, 7118, ""},       // the rule refuses build managers
        {"alice", w, "no/no/no", 0, 7801, ""},  // the method refuses
        {"alice", w, "x/y/z", 1, 0, kAudit},
    };
    const Case default_cases[] = {
        {"bob", r, "x/y/z", 0, 7115, ""},
        {"bob", w, "x/y/z", 0, 7118, ""},
        {"alice", w, "no/no/no", 1, 0, kAudit},  // no method is asked
        {"alice", w, "x/y/z", 1, 0, kAudit},
    };
    for (const bool dflt : {false, true})
    for (const Case& c : dflt ? default_cases : cases) {
        SCOPED_TRACE(std::string(dflt ? "dflt_set_descriptor " : "set_descriptor ") + c.user + " " + c.descriptor);
        as_user(c.user);
        const int32_t owner = bsm_owner(c.site);
        exec("update compver set modify_time = 1000 where id = " + id(owner));
        exec("update bsite set info = 'a/b/c' where id = " + id(c.site));
        dbcv_uncache(owner);
        dbbs_uncache(0);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, dflt ? by_default(c.site, c.descriptor) : bsm_set_descriptor(c.site, c.descriptor));
        EXPECT_EQ(c.audit, ::testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.message, estack_is_empty(0) ? 0 : estack_top_id(0)) << stack_dump();
        estack_clear(0);
        dbbs_uncache(0);
        EXPECT_STREQ(c.result ? c.descriptor : "a/b/c", bsm_descriptor_of(c.site));
        dbcv_uncache(owner);
        EXPECT_EQ(c.result != 0, dbcv_modify_time(owner) != 1000) << "touched";
        const std::vector<S> got = events();
        EXPECT_EQ(c.result != 0, std::find(got.begin(), got.end(), "Q|14|" + id(owner) + "|" + id(c.site)) != got.end())
            << ::testing::PrintToString(got);
    }
}

// Descriptors of fewer than three fields are descriptors like any other: a site is made with one,
// and set to one, keeping its parts; one longer than the column is refused with a reason.
TEST_P(Sites, DescriptorsOfFewerFields) {
    const int32_t d = new_cv("dir", "d", fx::T_DIR, fx::S_WORKING);
    struct Case {
        const char* given;
        const char* stored;
        std::vector<S> labels;
    };
    const Case cases[] = {
        {"x/y", "x/y/", {"x", "y", "", ""}},
        {"x", "x//", {"x", "", "", ""}},
        {"fx/file/*", "fx/file/*", {"fx", "file", "*", ""}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const int32_t s = bsm_create(("s" + std::to_string(++n)).c_str(), d, fx::BS_MEMBER, c.given, 0);
        ASSERT_GT(s, 0) << stack_dump();
        EXPECT_STREQ(c.stored, bsm_descriptor_of(s));
        dval r{};
        ASSERT_EQ(1, bsm_labels(mtx_, s, &r));
        EXPECT_EQ(c.labels, strings(r));
        EXPECT_EQ(1, bsm_set_descriptor(s, "p/q")) << stack_dump();
        EXPECT_STREQ("p/q/", bsm_descriptor_of(s));
    }
    const int32_t s = bsm_last(d);
    EXPECT_EQ(0, bsm_set_descriptor(s, ("a/b/" + std::string(300, 'c')).c_str()));
    EXPECT_FALSE(estack_is_empty(0));
    EXPECT_STREQ("p/q/", bsm_descriptor_of(s));
}

// ---- requests that arrive while an update waits inside its transaction ------------------------

struct HeldRequestProbe {
    static inline int client = -1;       // the test's end of a connection of the layer
    static inline int served = 0;        // requests the handler served
    static inline int in_transaction = -1;  // whether a transaction was open when it ran
    static inline mseam_scheduler_ops ops{};
    static inline const mseam_scheduler_ops* inner = nullptr;

    // Creates fx/file/req.c/1, as a client's request would, and answers "done".
    static int handler(MTXID mtx, char*, int, char** reply, int* reply_length) {
        ++served;
        in_transaction = dbt_intransac();
        const int32_t made = cvm_create("fx", "file", "req.c", "1", fx::MODEL);
        static const char kDone[] = "done";
        *reply = static_cast<char*>(mtx_alloc(mtx, sizeof kDone));
        std::memcpy(*reply, kDone, sizeof kDone);
        *reply_length = made > 0 ? 4 : 0;
        return made > 0;
    }
    // The scheduler's wait: a client's request arrives meanwhile and the event loop turns.
    static int wait_all(const int32_t* jobs, dval* dests) {
        rfctest::write_all(client, rfctest::wire(7, "request", "client:1:127.0.0.1", "make"));
        rfctest::pump(3);
        return inner->wait_all(jobs, dests);
    }
};

// A request that arrives while replacing a member waits for its rebind jobs, inside the update's
// transaction, is not served inside it (where the update's cancel would take back what it did
// after its answer said done): it is served once the update has ended.
TEST_P(Sites, RequestsWaitForTheUpdatesTransaction) {
    // The rebind job answers false: the update is cancelled.
    const Replacement r = replacement(false);
    ASSERT_FALSE(HasFailure());

    ASSERT_EQ(1, rfc_conn_table_init(4));
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
    ASSERT_EQ(1, rfc_new_conn("client:1:127.0.0.1", sv[0], nullptr, nullptr));
    HeldRequestProbe::client = sv[1];
    HeldRequestProbe::served = 0;
    HeldRequestProbe::in_transaction = -1;
    rfc_set_request_handler(HeldRequestProbe::handler);
    HeldRequestProbe::inner = mseam_scheduler();
    ASSERT_NE(nullptr, HeldRequestProbe::inner);
    HeldRequestProbe::ops = *HeldRequestProbe::inner;
    HeldRequestProbe::ops.wait_all = HeldRequestProbe::wait_all;
    mseam_set_scheduler(&HeldRequestProbe::ops);

    EXPECT_EQ(0, bsm_update_project(r.root, r.p, r.d2));
    EXPECT_EQ(r.d1, bsm_bound_child(r.root, r.p));
    estack_clear(0);
    rfctest::pump(3);
    EXPECT_EQ(1, HeldRequestProbe::served);
    EXPECT_EQ(0, HeldRequestProbe::in_transaction);
    EXPECT_GT(cvm_identify("fx", "file", "req.c", "1"), 0) << "what the request did stays";
    EXPECT_EQ("done", rfctest::reply_body(rfctest::read_some(sv[1])));

    mseam_set_scheduler(HeldRequestProbe::inner);
    testhooks::rfc_reset();
    ::close(sv[1]);
}

TEST_P(Sites, RebindJobsAndTheirTriggers) {
    const int32_t p = project("app");
    const int32_t root = site(p, "root");
    const int32_t d = new_cv("dir", "src", fx::T_DIR);
    ASSERT_EQ(1, bsm_rebind_value(root, p, d)) << stack_dump();
    EXPECT_EQ(d, bsm_bound_child(root, p));
    // The same child again: a job that has ended true.
    EXPECT_EQ(1, bsm_rebind_value(root, p, d));
    // A pre_rebind that answers a string: 7800 naming it, and no job is made. The trigger cache held
    // the type without it; a new method attribute empties the cache.
    add_method(fx::BS_MEMBER, "pre_rebind", R"(.file "pre_rebind.tv"
.func pre_rebind(s : bindsite, p : compver, m : compver) : string
    fret    "later"
.endfunc
)");
    const mseam_scheduler_ops* ops = mseam_scheduler();
    ASSERT_NE(nullptr, ops);
    const int32_t before = ops->create_pseudo_job();
    EXPECT_EQ(0, bsm_rebind(root, p, 0));
    EXPECT_EQ(7800, estack_top_id(0));
    EXPECT_NE(S::npos, stack_text(7800).find("'pre_rebind'"));
    EXPECT_EQ(before + 1, ops->create_pseudo_job());
    EXPECT_EQ(d, bsm_bound_child(root, p));
}

TEST_P(Sites, CandidatesAndLabels) {
    const int32_t d = new_cv("dir", "src", fx::T_DIR);
    ASSERT_EQ(1, dbt_start());
    const int32_t s = dbbs_qcreate(d, fx::BS_MEMBER, "t", 0, "fx/cvtype", 1);
    ASSERT_EQ(1, dbt_commit(1));
    ASSERT_GT(s, 0);
    dval r{};
    ASSERT_EQ(1, bsm_labels(mtx_, s, &r));
    EXPECT_EQ((std::vector<S>{"fx", "cvtype", "", ""}), strings(r));
    // "fx/cvtype" asks for fx/cvtype/*/*: the fixture's four object types.
    ASSERT_EQ(1, bsm_candidates(mtx_, s, &r)) << stack_dump();
    std::vector<int32_t> got = ids(r);
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<int32_t>{fx::T_PROJECT, fx::T_FILE, fx::T_DIR, fx::T_ADMIN}), got);
    ASSERT_EQ(1, bsm_candidates(mtx_, 0, &r));
    EXPECT_TRUE(ids(r).empty());
    // A candidates method must answer an array of compver.
    add_method(fx::BS_MEMBER, "candidates", R"(.file "candidates.tv"
.func candidates(s : bindsite) : string
    fret    "none"
.endfunc
)");
    EXPECT_EQ(0, bsm_candidates(mtx_, s, &r));
    EXPECT_EQ(7800, estack_top_id(0));
}

// ---- keywords and member information ------------------------------------------------------

TEST_P(Sites, KeywordExpansion) {
    bsm_kw_set("cv_name", "main");
    bsm_kw_set("x", "1");
    struct Case {
        const char* text;
        const char* want;
    };
    const S long_name(130, 'n');
    const S long_text = "a%" + long_name + "b";
    const Case cases[] = {
        {"%%x", "%x"},           {"%{cv_name}abc", "mainabc"}, {"%cv_name.c", "main.c"},
        {"a%foo.b", "a.b"},      {"end%", "end"},              {"%%%x", "%1"},
        {"%{x", "1"},            {"%-", "-"},                  {long_text.c_str(), "a"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.want, bsm_kw_expand(c.text)) << c.text;
    // Names whose hashes are equal keep their own values.
    bsm_kw_set("abcdefgh", "first");
    bsm_kw_set("cbcdafgh", "second");
    EXPECT_STREQ("first second", bsm_kw_expand("%abcdefgh %cbcdafgh"));
}

TEST_P(Sites, MemberInformation) {
    const int32_t p = project("app");
    const int32_t root = site(p, "root");
    const int32_t top = new_cv("dir", "top", fx::T_DIR);
    const int32_t s1 = site(top, "a");
    const int32_t s2 = site(top, "b");
    const int32_t f = new_cv("file", "a.c", fx::T_FILE);
    const int32_t sub = new_cv("dir", "sub", fx::T_DIR);
    const int32_t s3 = site(sub, "c");
    const int32_t g = new_cv("file", "b.c", fx::T_FILE);
    bind(root, p, top);
    bind(s1, p, f);
    bind(s2, p, sub);
    bind(s3, p, g);
    const char* attrs[] = {"source", nullptr};
    const char* templates[] = {"file:source", "%cv_modulo_100%delimiter%{cv_name}", nullptr, nullptr};
    char** rows = bsm_get_project_member_info_bs(p, "C:\\ws", attrs, "C:\\cache", templates);
    ASSERT_NE(nullptr, rows) << stack_dump();
    std::vector<S> got;
    for (char** r = rows; *r; ++r) got.push_back(*r);
    const S fm = id(f).substr(id(f).size() - 2), gm = id(g).substr(id(g).size() - 2);
    const std::vector<S> want = {
        id(p),   "source", "C:\\ws",           "",                            "fx", "project", "app", "1", "0",
        id(top), "source", "C:\\ws",           "",                            "fx", "dir",     "top", "1", id(root),
        id(f),   "source", "C:\\ws\\a.c",      "C:\\cache\\" + fm + ",a.c",  "fx", "file",    "a.c", "1", id(s1),
        id(sub), "source", "C:\\ws\\sub",      "",                            "fx", "dir",     "sub", "1", id(s2),
        id(g),   "source", "C:\\ws\\sub\\b.c", "C:\\cache\\" + gm + ",b.c",  "fx", "file",    "b.c", "1", id(s3),
    };
    EXPECT_EQ(want, got);
    std::vector<S> cache;
    for (char** c = bsm_get_project_cachefile_info(); *c; ++c) cache.push_back(*c);
    EXPECT_EQ((std::vector<S>{"C:\\cache\\" + fm + ",a.c", "C:\\cache\\" + gm + ",b.c"}), cache);
    // cv_modulo_100 of a one-digit id is the whole id; a model's delimiter gives its last character.
    const int32_t s4 = site(top, "d");
    ASSERT_EQ(1, dbt_start());
    ASSERT_EQ(1, dbbs_bind(s4, p, top, fx::AT_STRING));
    ASSERT_EQ(1, dbt_commit(1));
    add_attr(fx::MODEL, "delimiter", fx::AT_STRING, stored_string("x;"));
    const char* by_id[] = {"attype:source", "%cv_modulo_100%delimiter", nullptr, nullptr};
    rows = bsm_get_project_member_info(p, "C:\\ws", attrs, "C:\\cache", by_id);
    ASSERT_NE(nullptr, rows) << stack_dump();
    S seven;
    for (char** r = rows; *r; r += 8)
        if (S(r[0]) == "7") seven = r[3];
    EXPECT_EQ("C:\\cache\\7;", seven);
    // Skip mode: a member without the attribute gets no row for it.
    const char* two[] = {"source", "colour", nullptr};
    add_attr(f, "colour", fx::AT_STRING, stored_string("red"));
    rows = bsm_get_project_member_info(p, "C:\\ws", two, "C:\\cache", templates);
    ASSERT_NE(nullptr, rows);
    int colour_rows = 0;
    for (char** r = rows; *r; r += 8) colour_rows += S(r[1]) == "colour";
    EXPECT_EQ(1, colour_rows);
}

// A member whose value cannot be read gets no row for that attribute; the others are listed, and
// the reason stays on the error stack.
TEST_P(Sites, MemberInformationWithAnUnreadableMember) {
    const int32_t p = project("app");
    const int32_t root = site(p, "root");
    const int32_t top = new_cv("dir", "top", fx::T_DIR);
    const int32_t s1 = site(top, "a"), s2 = site(top, "b");
    const int32_t f = new_cv("file", "a.c", fx::T_FILE), g = new_cv("file", "b.c", fx::T_FILE);
    bind(root, p, top);
    bind(s1, p, f);
    bind(s2, p, g);
    add_attr(f, "colour", fx::AT_STRING, stored_string("red"));
    add_attr(g, "colour", fx::AT_STRING, stored_string("blue"));
    static int32_t unreadable = 0;
    static mseam_attr_value_fn inner = nullptr;
    unreadable = f;
    inner = real_reader() ? am_attr_get_value : fixture_attr_value;
    mseam_set_attr_value([](int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* r) {
        if (cv == unreadable && std::string(name) == "colour") {
            estack_push(2, __FILE__, __LINE__, 0, 13505, "attr_value", nullptr);
            return 0;
        }
        return inner(cv, name, mtx, inherit, eval, r);
    });
    const char* attrs[] = {"colour", nullptr};
    char** rows = bsm_get_project_member_info(p, "C:\\ws", attrs, "C:\\cache", nullptr);
    ASSERT_NE(nullptr, rows) << stack_dump();
    std::vector<S> listed;
    for (char** r = rows; *r; r += 8) listed.push_back(r[0]);
    EXPECT_EQ((std::vector<S>{id(p), id(g)}), listed);
    EXPECT_EQ(13505, estack_top_id(0));
}

INSTANTIATE_MODEL_TESTS(Sites);

}  // namespace bsm_test
