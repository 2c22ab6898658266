// Creating, deriving and deleting object versions, status changes and relations, on the fixture
// repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbatrow.h"
#include "db/dbbs_bind.h"
#include "db/dbcv.h"
#include "db/dbcv_asm.h"
#include "db/dbcvrow.h"
#include "db/dbre.h"
#include "db/dbs.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/bsm.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "rfc/rfcident.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "support/model_fixture.h"

namespace cvm_make_test {

using S = std::string;
S id(int32_t v) { return std::to_string(v); }

// Text of a method that answers false, used wherever a test needs a trigger that refuses. The %s
// is a plain marker that listing() replaces; the text never goes through a printf.
const char kFalse[] = R"(.file "f.tv"
.func %s(c : compver) : boolean
    fret    #0:boolean
.endfunc
)";

// Several tests create fx/file/a.c version 1, and cvm_create refuses a name that exists, so each
// test depends on starting from a repository without the objects of the others.
class Making : public ModelTest {
protected:
    // Both markers are cut out by their exact lengths: 2 characters for %s, 11 for "c : compver".
    // With "pre_set_status" and "c : compver, s : string" the second line becomes ".func
    // pre_set_status(c : compver, s : string) : boolean". The parameters must match what the
    // trigger is called with.
    S listing(const char* name, const char* params = "c : compver") {
        S text = kFalse;
        text.replace(text.find("%s"), 2, name);
        text.replace(text.find("c : compver"), 11, params);
        return text;
    }
    // Goes through cvm_create, so the type's default status and its post_create apply here as
    // well. The check is an EXPECT because GoogleTest's ASSERT macros need a void function; after
    // a failure the test runs on with the bad id.
    int32_t file(const char* name, const char* version = "1") {
        const int32_t cv = cvm_create("fx", "file", name, version, fx::MODEL);
        EXPECT_GT(cv, 0) << stack_dump();
        return cv;
    }
    int32_t project(const char* name) {
        const int32_t cv = cvm_create("fx", "project", name, "1", fx::MODEL);
        EXPECT_GT(cv, 0) << stack_dump();
        return cv;
    }
    bool has(const std::vector<int32_t>& list, int32_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }
    // The list ends at the first 0. A null list gives an empty vector, so a failed query looks the
    // same as no successors.
    std::vector<int32_t> successors(int32_t cv) {
        std::vector<int32_t> out;
        for (int32_t* p = cvm_successors(mtx_, cv); p && *p; ++p) out.push_back(*p);
        return out;
    }
    S status(int32_t cv) { return acs_cv_status_name(cv); }
    // Drops the cached row first, so that the answer comes from the database and not from a copy
    // read before the change under test. A missing row gives -1.
    int32_t modify_time(int32_t cv) {
        dbcv_uncache(cv);
        const cv_info* r = dbcv_lookup(cv, 1);
        return r ? r->modify_time : -1;
    }
    // Writes the time directly in a transaction of its own. A failing ASSERT leaves only this
    // helper, and the calling test carries on.
    void set_modify_time(int32_t cv, int32_t t) {
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbcv_set_modify_time(cv, t));
        ASSERT_EQ(1, dbt_commit(1));
    }
};

TEST_P(Making, CreateGivesANewObjectVersion) {
    const int32_t cv = file("a.c");
    const cv_info* r = dbcv_lookup(cv, 1);
    ASSERT_NE(nullptr, r);
    // The row keeps the status as a number in text form; status() is the helper that gives the
    // readable name.
    EXPECT_STREQ("225", r->status);
    EXPECT_STREQ("alice", r->owner);
    EXPECT_EQ(fx::T_FILE, r->type);
    EXPECT_EQ(fx::MODEL, r->model);
    // The whole list is compared, so a second event for the same creation would fail here too.
    EXPECT_EQ((std::vector<S>{"Q|5|" + id(cv) + "|", "Dequeue_events"}), events());
    const int32_t p = project("app");
    EXPECT_EQ(1, cvm_is_asm(p)) << "a project's flag comes from its type";
    // An existing object version: 7205 reads name,version:cvtype:subsystem.
    EXPECT_EQ(0, cvm_create("fx", "file", "a.c", "1", fx::MODEL));
    EXPECT_EQ("Object version already exists: a.c,1:file:fx", stack_text(7205));
    estack_clear(0);
    // A cvtype the model does not know.
    EXPECT_EQ(0, cvm_create("fx", "nosuch", "x", "1", fx::MODEL));
    EXPECT_EQ(7208, estack_top_id(0));
    estack_clear(0);
    // Without a user there is no owner: refused, not an abort.
    testhooks::rfcident_reset();
    ASSERT_STREQ("", rfc_get_user());
    EXPECT_EQ(0, cvm_create_builtin("fx", "file", "o.c", "1", fx::MODEL));
    EXPECT_EQ(7103, estack_top_id(0));
    // The refusal must come before a row is kept: the name still identifies nothing.
    EXPECT_EQ(0, cvm_identify("fx", "file", "o.c", "1"));
}

TEST_P(Making, DefaultStatusOfTheType) {
    // The default status has to be a string naming a status. An integer value makes the creation
    // fail with 7206 instead of falling back to another status.
    add_attr(fx::T_FILE, "dflt_status", fx::AT_INTEGER, stored_integer(3));
    EXPECT_EQ(0, cvm_create("fx", "file", "b.c", "1", fx::MODEL));
    EXPECT_EQ(7206, estack_top_id(0)) << stack_dump();
    EXPECT_EQ(0, cvm_identify("fx", "file", "b.c", "1")) << "no row is left";
    estack_clear(0);
    ASSERT_EQ(1, dbt_start());
    // The attribute is looked up for its id and its table, since dbat_delete needs both. The
    // integer attribute has to go before one of the same name is added as a string.
    const ENTID e = dbat_lookup(fx::T_FILE, "dflt_status");
    ASSERT_EQ(1, dbat_delete(e.id, e.table));
    ASSERT_EQ(1, dbt_commit(1));
    add_attr(fx::T_FILE, "dflt_status", fx::AT_STRING, stored_string("working"));
    // With a usable default the new version starts as "working" directly, without a cvm_set_status
    // call.
    const int32_t cv = file("c.c");
    EXPECT_EQ("working", status(cv));
}

TEST_P(Making, PostCreateFalseRemovesTheObjectEvenWhenDeletingIsDenied) {
    // This rule denies cv_delete to everyone, so an undo that went through the checked delete
    // would leave p.c behind.
    set_admin_text("security_root", "30: any/* : cv_delete : : no : never ;\n");
    add_method(fx::T_FILE, "post_create", listing("post_create"));
    EXPECT_EQ(0, cvm_create("fx", "file", "p.c", "1", fx::MODEL));
    EXPECT_EQ(0, cvm_identify("fx", "file", "p.c", "1")) << stack_dump();
}

// A create or derive that its post-trigger refuses leaves nothing of itself, whatever the user may
// not do: the undo is one rollback, which no rule can refuse half of and which runs no method. So
// the rules that forbid deleting attributes or sites (ordinary in a repository) keep nothing back,
// and no type method runs during the undo with or without the checks (here the attr_delete of an
// attribute type that would delete a project that rule 10 keeps from alice).
TEST_P(Making, ARefusedCreateOrDeriveLeavesNothing) {
    const int32_t keep = new_cv("project", "keep", fx::T_PROJECT, fx::S_WORKING, "vrk_root");
    const int32_t evil = new_cv("attype", "evil", fx::B_ATTYPE, fx::S_RELEASED, "vrk_root");
    // The super type is written with plain SQL, behind the back of the caches, so mgrs_uncache
    // must follow before the type is used. As a subtype of the string type it can hold the stored
    // string added to s.c below.
    exec("update compver set has_super_type = " + id(fx::AT_STRING) + " where id = " + id(evil));
    mgrs_uncache();
    // If this method ever ran during the undo, it would delete fx/project/keep/1, and the
    // cvm_exists(keep) check at the end of each round would show it.
    add_method(evil, "attr_delete", R"(.file "d.tv"
.func attr_delete(c : compver, n : string) : boolean
.local p : compver
    push    "fx/project/keep/1"
    cv.identify_fullname %p
    pop
    cv.delete %p
    fret    $0
.endfunc
)");
    // Created before post_create is added to the file type; afterwards file() itself would be
    // refused.
    const int32_t src = file("s.c");
    add_attr(src, "x", evil, stored_string("v"));
    add_attr(src, "colour", fx::AT_STRING, stored_string("red"));
    // Together with the two attributes, this site gives the derive something to copy, so the
    // counts below have rows to find if the undo misses any.
    ASSERT_GT(bsm_create("one", src, fx::BS_MEMBER, "fx/file/*", 0), 0) << stack_dump();
    add_method(src, "post_derive", listing("post_derive"));
    add_method(fx::T_FILE, "post_create", listing("post_create"));
    struct Case {
        const char* rule;  // "" for the fixture's rules
        bool derive;
    };
    // Each rule is appended to kSecurityRoot afresh, so the rules do not pile up from case to
    // case. The last case creates instead of deriving and so meets post_create, not post_derive.
    const Case cases[] = {
        {"", true},
        {"30: any/* : attr_delete : : no : never ;\n", true},
        {"30: any/* : bsite_delete : : no : never ;\n", true},
        {"30: any/* : cv_delete : : no : never ;\n", false},
    };
    int version = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.derive ? "derive " : "create ") + c.rule);
        if (*c.rule) set_admin_text("security_root", (std::string(kSecurityRoot) + c.rule).c_str());
        // Every round uses its own version: s.c 2, 3 and 4, then n.c 5. A leftover of one round
        // therefore cannot make the next fail as an existing object version.
        const S v = id(++version);
        // The highest id before the attempt. Whatever the attempt made belongs to a higher id, so
        // the queries below find orphaned attributes, sites and relations even when their object
        // version is gone.
        const int32_t high = value("select max(id) from compver");
        // Empties the event list, so that the comparison below sees only this attempt.
        events();
        EXPECT_EQ(0, c.derive ? cvm_derive(src, fx::MODEL, "fx", "file", "s.c", v.c_str(), 0)
                              : cvm_create("fx", "file", "n.c", v.c_str(), fx::MODEL));
        EXPECT_EQ(7214, estack_top_id(0)) << stack_dump();
        // For the first case this reads "Object version error: post_derive refused the new object
        // version fx/file/s.c/2".
        EXPECT_EQ("Object version error: " + S(c.derive ? "post_derive" : "post_create") +
                      " refused the new object version fx/file/" + (c.derive ? "s.c/" : "n.c/") + v,
                  stack_text(7214));
        estack_clear(0);
        EXPECT_EQ(0, cvm_identify("fx", "file", c.derive ? "s.c" : "n.c", v.c_str()));
        EXPECT_EQ(high, value("select max(id) from compver"));
        for (const char* left : {"select count(*) from attrib where is_attr_of > ", "select count(*) from bsite where "
                                 "is_bsite_of > ", "select count(*) from relate where to_cv > "})
            EXPECT_EQ(0, value(left + id(high))) << left;
        // Nothing of it reached repevent.
        EXPECT_EQ((std::vector<S>{"Dequeue_events"}), events());
        EXPECT_EQ(1, cvm_exists(keep));
    }
    // Checking stays on for every caller.
    EXPECT_EQ(1, acs_enabled());
}

// Inside a transaction of the caller's, the refused derive goes alone: the work the transaction did
// before stays, with its events, and it commits.
TEST_P(Making, ARefusedDeriveInsideATransactionKeepsTheTransactionsWork) {
    const int32_t src = file("s.c");
    add_attr(src, "colour", fx::AT_STRING, stored_string("red"));
    add_method(src, "post_derive", listing("post_derive"));
    // Discards the events of the setup; the final comparison covers the transaction alone.
    events();
    ASSERT_EQ(1, dbt_start());
    // Work done before and after the refusal, both inside the outer transaction, shows that it is
    // neither cancelled nor left unusable.
    const int32_t before = file("before.c");
    EXPECT_EQ(0, cvm_derive(src, fx::MODEL, "fx", "file", "s.c", "2", 0));
    EXPECT_EQ(7214, estack_top_id(0)) << stack_dump();
    estack_clear(0);
    const int32_t after = file("after.c");
    ASSERT_EQ(1, mgrs_commit(1)) << stack_dump();
    EXPECT_EQ(1, cvm_exists(before));
    EXPECT_EQ(1, cvm_exists(after));
    EXPECT_EQ(0, cvm_identify("fx", "file", "s.c", "2"));
    // If before is 600, the refused version took 601 and after is at least 602. Reusing 601 would
    // make after equal to before + 1.
    EXPECT_GT(after, before + 1) << "the id the refused version took is not handed out again";
    // One Dequeue_events closes the list although several operations ran: it belongs to the outer
    // commit, and the refused derive adds nothing.
    EXPECT_EQ((std::vector<S>{"Q|5|" + id(before) + "|", "Q|5|" + id(after) + "|", "Dequeue_events"}), events());
}

TEST_P(Making, DeriveCopiesSitesAttributesAndTheSuccessor) {
    const int32_t src = file("a.c");
    add_attr(src, "colour", fx::AT_STRING, stored_string("red"));
    add_attr(src, "size", fx::AT_STRING, stored_string("big"));
    add_attr(src, "kept", fx::AT_STRING, stored_string("yes"));
    // Both lists sit on the type, not on the source version. "colour" is left out of the copy,
    // "size" is copied without its value, and "kept" is in neither list and is copied whole. The
    // entry "other" matches no attribute and does no harm.
    add_attr(fx::T_FILE, "no_copy_on_derive", fx::AT_STRING, stored_string("colour"));
    add_attr(fx::T_FILE, "clear_on_derive", fx::AT_STRING, stored_string("other\nsize"));
    const int32_t s1 = bsm_create("one", src, fx::BS_MEMBER, "fx/file/*", 0);
    const int32_t s2 = bsm_create("two", src, fx::BS_MEMBER, "", 0);
    ASSERT_GT(s2, 0) << stack_dump();
    events();
    // The last argument asks for the successor relation from the source to the new version; the
    // derive of version 3 below passes 0.
    const int32_t n = cvm_derive(src, fx::MODEL, "fx", "file", "a.c", "2", 1);
    ASSERT_GT(n, 0) << stack_dump();
    EXPECT_TRUE(has(successors(src), n));
    EXPECT_EQ(0, am_attr_exists(n, "colour", 0));
    EXPECT_EQ(1, am_attr_exists(n, "kept", 0));
    EXPECT_EQ(1, am_attr_exists(n, "size", 0));
    dval v{};
    ASSERT_EQ(1, am_attr_get_value(n, "size", mtx_, 0, 0, &v)) << stack_dump();
    const char* cleared = mseam_text(&v);
    EXPECT_TRUE(cleared == nullptr || *cleared == '\0') << "cleared: an empty attribute of the same type";
    EXPECT_EQ(fx::AT_STRING, am_attr_type(n, "size", 0));
    // The sites in the same order, with their tags and descriptors.
    const int32_t* sites = cvm_ordered_bsites(mtx_, n);
    // The list ends with 0, so both entries are checked before their tags are read.
    ASSERT_NE(nullptr, sites);
    ASSERT_NE(0, sites[0]);
    ASSERT_NE(0, sites[1]);
    EXPECT_STREQ("one", bsm_tag(sites[0]));
    EXPECT_STREQ("fx/file/*", bsm_descriptor_of(sites[0]));
    EXPECT_STREQ("two", bsm_tag(sites[1]));
    (void)s1;
    const std::vector<S> got = events();
    // Searched for instead of compared as a whole, because only these two events matter here. Q|36
    // is also what cvm_add_predecessor queues for a successor relation.
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "Q|8|" + id(src) + "|" + id(n)));
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "Q|36|" + id(src) + "|" + id(n)));
    // Without the flag no relation is made.
    const int32_t m = cvm_derive(src, fx::MODEL, "fx", "file", "a.c", "3", 0);
    ASSERT_GT(m, 0) << stack_dump();
    EXPECT_FALSE(has(successors(src), m));
    // The built-in derive with a type the model lacks tells why.
    estack_clear(0);
    EXPECT_EQ(0, cvm_derive_builtin(src, fx::MODEL, "fx", "nosuch", "a.c", "4", 0));
    EXPECT_EQ(7208, estack_top_id(0));
    estack_clear(0);
    add_attr(fx::T_FILE, "dflt_status", fx::AT_BOOLEAN, stored_boolean(true));
    EXPECT_EQ(0, cvm_derive(src, fx::MODEL, "fx", "file", "a.c", "5", 0));
    EXPECT_EQ(7206, estack_top_id(0));
    EXPECT_EQ(0, cvm_identify("fx", "file", "a.c", "5")) << "the refused version is removed again";
}

TEST_P(Making, DerivedProjectKeepsItsBindingsAtItsOwnRoot) {
    const int32_t p = project("app");
    const int32_t root = bsm_create("root", p, fx::BS_MEMBER, "", 0);
    const int32_t d = cvm_create("fx", "dir", "src", "1", fx::MODEL);
    const int32_t s = bsm_create("s", d, fx::BS_MEMBER, "", 0);
    const int32_t f = file("a.c");
    // A binding is made of a site, the project it holds in, and the child. The first site belongs
    // to the project itself, the second to the directory, yet both are bound in p.
    ASSERT_EQ(1, bsm_bind(root, p, d)) << stack_dump();
    ASSERT_EQ(1, bsm_bind(s, p, f)) << stack_dump();
    const int32_t q = cvm_derive(p, fx::MODEL, "fx", "project", "app", "2", 1);
    ASSERT_GT(q, 0) << stack_dump();
    // The project had a single site, so the last site of the copy is the counterpart of root.
    const int32_t q_root = bsm_last(q);
    ASSERT_GT(q_root, 0);
    EXPECT_NE(root, q_root);
    EXPECT_EQ(d, bsm_bound_child(q_root, q));
    // The directory is shared by both projects and its site is not copied, so the same site s is
    // bound in q as well as in p.
    EXPECT_EQ(f, bsm_bound_child(s, q));
    // The copied binding must have moved to q_root; one still keyed by the old root would belong
    // to a site q does not own.
    EXPECT_EQ(0, bsm_bound_child(root, q));
    EXPECT_EQ(d, bsm_bound_child(root, p)) << "the source keeps its own";
}

TEST_P(Making, Delete) {
    EXPECT_EQ(0, cvm_delete(599));
    EXPECT_EQ(7204, estack_top_id(0));
    estack_clear(0);
    // A project with bindings stays as it is.
    as_user("vrk_root");
    const int32_t p = project("app");
    const int32_t root = bsm_create("root", p, fx::BS_MEMBER, "", 0);
    const int32_t f = file("a.c");
    ASSERT_EQ(1, bsm_bind(root, p, f));
    events();
    EXPECT_EQ(0, cvm_delete(p));
    EXPECT_EQ(14601, estack_top_id(0)) << stack_dump();
    EXPECT_EQ(1, cvm_exists(p));
    EXPECT_EQ(f, bsm_bound_child(root, p));
    // A refused operation ends in Delete_events with no queued event, where a successful one ends
    // in Dequeue_events.
    EXPECT_EQ((std::vector<S>{"Delete_events"}), events());
    estack_clear(0);
    // A plain object version goes with its attributes, sites and relations.
    const int32_t g = file("g.c");
    add_attr(g, "colour", fx::AT_STRING, stored_string("red"));
    const int32_t gs = bsm_create("x", g, fx::BS_MEMBER, "", 0);
    // g is the destination here, so deleting it must also remove relations that start at another
    // object version.
    ASSERT_EQ(1, cvm_relate(f, "uses", g)) << stack_dump();
    events();
    ASSERT_EQ(1, cvm_delete(g)) << stack_dump();
    EXPECT_EQ(0, cvm_exists(g));
    EXPECT_EQ(0, bsm_owner(gs));
    EXPECT_EQ(0, dbre_relate_exists(f, "uses", g));
    const std::vector<S> got = events();
    // The event carries the full name beside the id, because the id no longer leads to an object
    // version once the delete is done.
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "Q|6|" + id(g) + "|fx/file/g.c/1"));
}

TEST_P(Making, StatusChanges) {
    const int32_t cv = file("a.c");
    events();
    EXPECT_EQ(1, cvm_set_status(cv, "new"));
    EXPECT_TRUE(events().empty()) << "the same status: no trigger, no audit, no event";
    ASSERT_EQ(1, cvm_set_status(cv, "working")) << stack_dump();
    EXPECT_EQ("working", status(cv));
    const std::vector<S> got = events();
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "Q|9|" + id(cv) + "|"));
    // A move the transition table lacks.
    EXPECT_EQ(0, cvm_set_status(cv, "new"));
    EXPECT_EQ(7105, estack_top_id(0)) << stack_dump();
    estack_clear(0);
    // A pre_set_status that answers false keeps the status.
    add_method(fx::T_FILE, "pre_set_status", listing("pre_set_status", "c : compver, s : string"));
    EXPECT_EQ(0, cvm_set_status(cv, "integrate"));
    EXPECT_EQ("working", status(cv));
}

TEST_P(Making, ReleaseThroughTheRulesByTwoRoles) {
    const int32_t cv = file("a.c");
    ASSERT_EQ(1, cvm_set_status(cv, "working"));
    as_user("bob");
    ASSERT_EQ(1, cvm_set_status(cv, "integrate")) << stack_dump();
    as_user("alice");
    // Bob makes this same move below, so the refusal depends on the user and not on the
    // transition.
    EXPECT_EQ(0, cvm_set_status(cv, "released"));
    EXPECT_EQ(7118, estack_top_id(0)) << stack_dump();
    estack_clear(0);
    as_user("bob");
    // Through the built-in attribute, as Tavrin code sets it: the same status change.
    dval v{};
    // The 8 is the length of "released".
    dstr* text = dstr_create(mtx_, "released", 8);
    dval_set(&v, BT_STRING, INIT | ABSP, mtx_, reinterpret_cast<intptr_t>(text));
    ASSERT_EQ(1, am_attr_set_value(cv, "status", mtx_, &v)) << stack_dump();
    EXPECT_EQ("released", status(cv));
}

TEST_P(Making, RelationsAndTheirOptions) {
    const int32_t a = file("a.c"), b = file("b.c");
    events();
    ASSERT_EQ(1, cvm_relate(a, "uses", b)) << stack_dump();
    // Each end gets its own event, source first, with the other end and the relation's name in the
    // last field. The model has no options set at this point.
    EXPECT_EQ((std::vector<S>{"Q|32|" + id(a) + "|" + id(b) + ":uses", "Q|34|" + id(b) + "|" + id(a) + ":uses",
                              "Dequeue_events"}),
              events());
    ASSERT_EQ(1, cvm_set_relation_create_time(a, "uses", b, 12345));
    dval t{};
    ASSERT_EQ(1, cvm_relation_create_time(a, "uses", b, &t));
    EXPECT_EQ(BT_TIME, dval_raw_basetype(&t));
    EXPECT_EQ(12345, dval_get_ival(&t));
    ASSERT_EQ(1, cvm_unrelate(a, "uses", b));
    EXPECT_EQ(0, cvm_relation_create_time(a, "uses", b, &t));

    // With permanent cache entries the model's options decide: whole words only.
    dbs_set_perm_cache_mode(1);
    // The lookup made while the mode is on gives the cache its permanent entry. The mode goes off
    // again at once, and the assertion below confirms that the entry stayed.
    ASSERT_NE(nullptr, dbcv_lookup(fx::MODEL, 1));
    dbs_set_perm_cache_mode(0);
    ASSERT_EQ(1, dbcv_has_perm_entries());
    // The options are word lists parted by spaces or tabs. "successor" is found as the second word
    // here and after the tab further down, but "successors" is a different word and must not
    // match.
    add_attr(fx::MODEL, "noupdate_source_relations", fx::AT_STRING, stored_string("other successor"));
    add_attr(fx::MODEL, "noupdate_destination_relations", fx::AT_STRING, stored_string("successors"));
    add_attr(fx::MODEL, "send_relate_event_on_source", fx::AT_STRING, stored_string("successor"));
    add_attr(fx::MODEL, "send_relate_event_on_target", fx::AT_STRING, stored_string("x\tsuccessor"));
    // 1000 lies far in the past, so a touch, which writes the current time, cannot be mistaken for
    // it.
    set_modify_time(a, 1000);
    set_modify_time(b, 1000);
    events();
    // The later version comes first in the call, but the relation runs from a to b: a is the
    // source and b the target for the options above.
    ASSERT_EQ(1, cvm_add_predecessor(b, a)) << stack_dump();
    EXPECT_EQ(1000, modify_time(a)) << "the source is not touched";
    EXPECT_NE(1000, modify_time(b)) << "\"successors\" does not name \"successor\"";
    EXPECT_EQ((std::vector<S>{"Q|36|" + id(a) + "|" + id(b), "Q|4|" + id(b) + "|" + id(a), "Dequeue_events"}),
              events());
    // Relations of another name send no events when the options do not list them.
    ASSERT_EQ(1, cvm_relate(a, "uses", b));
    // The same call queued two events at the start of this test. Now the send options exist and
    // name only "successor", so "uses" is silent.
    EXPECT_EQ((std::vector<S>{"Dequeue_events"}), events());
    ASSERT_EQ(1, cvm_delete_predecessor(b, a));
    EXPECT_FALSE(has(successors(a), b));
}

// GoogleTest runs TEST_P bodies only once the suite is instantiated, so without this line none of
// the tests above would run.
INSTANTIATE_MODEL_TESTS(Making);

}  // namespace cvm_make_test
