// A session on the fixture repository as Tavrin code runs it through compver and bindsite methods:
// create, bind, set an attribute, derive with the successor, relate, status changes by two roles, a
// denied delete with its audit line and the administrator's delete. Each step is a function of one
// assembled module; the rows, the recorded events and the error stack are checked after each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbcv.h"
#include "db/dbre.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/bsm.h"
#include "model/cvm.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "support/model_fixture.h"

namespace scenario_test {

using S = std::string;
// Turns a version or site number into decimal text, so that expected event lines can be put
// together from numbers known only at run time.
S id(int32_t v) { return std::to_string(v); }

// The globals carry the numbers made by one function into the next: create fills @proj, @dir and
// @file, structure adds the two sites, evolve adds @file2, and the later functions work on these.
// They therefore have to run in that order within one session. Operands are pushed before the
// instruction that takes them. Each cv or bsite instruction is followed by jump.false to "no", so
// the first refusal ends the function with answer 0 and the steps after it don't run.
const char kSession[] = R"(.file "session.tv"
.global proj : compver
.global file : compver
.global file2 : compver
.global dir : compver
.global root : bindsite
.global ds : bindsite
; 1. A project, a directory and a file.
.func create(m : compver) : boolean
    push    "fx"
    push    "project"
    push    "app"
    push    "1"
    push    %m
    cv.create @proj
    jump.false no
    push    "fx"
    push    "dir"
    push    "src"
    push    "1"
    push    %m
    cv.create @dir
    jump.false no
    push    "fx"
    push    "file"
    push    "a.c"
    push    "1"
    push    %m
    cv.create @file
    jump.false no
    fret    #1:boolean
no: fret    #0:boolean
.endfunc
; 2. The project's root site and a site of the directory; both bound; an attribute of a checked type.
.func structure(t : compver, at : compver) : boolean
    push    "root"
    push    @proj
    push    %t
    push    ""
    ipush   #0:bindsite
    bsite.create @root
    jump.false no
    push    "src"
    push    @dir
    push    %t
    push    "fx/file/*"
    ipush   #0:bindsite
    bsite.create @ds
    jump.false no
    push    @proj
    push    @dir
    bsite.bind @root
    jump.false no
    push    @proj
    push    @file
    bsite.bind @ds
    jump.false no
    push    "note"
    push    %at
    push    "hello"
    cv.attr_create_setval @file
    jump.false no
    fret    #1:boolean
no: fret    #0:boolean
.endfunc
; 3. The second version with the successor relation, a relation, and the first status change.
.func evolve(m : compver) : boolean
    push    @file
    push    %m
    push    "fx"
    push    "file"
    push    "a.c"
    push    "2"
    ipush   #1:boolean
    cv.derive @file2
    jump.false no
    push    "uses"
    push    @file2
    cv.relate @file
    jump.false no
    push    "status"
    push    "working"
    cv.attr_set_value @file
    jump.false no
    fret    #1:boolean
no: fret    #0:boolean
.endfunc
.func set_status(s : string) : boolean
    push    "status"
    push    %s
    cv.attr_set_value @file
    jump.false no
    fret    #1:boolean
no: fret    #0:boolean
.endfunc
.func delete_project() : boolean
    cv.delete @proj
    jump.false no
    fret    #1:boolean
no: fret    #0:boolean
.endfunc
; 4. The administrator unbinds the file and deletes both versions.
.func remove() : boolean
    push    @proj
    ipush   #0:compver
    bsite.bind @ds
    jump.false no
    cv.delete @file2
    jump.false no
    cv.delete @file
    jump.false no
    fret    #1:boolean
no: fret    #0:boolean
.endfunc
)";

class Scenario : public ModelTest {
protected:
    // Keeps two outcomes apart. `ran` says whether the interpreter completed the call and is
    // expected to be 1 every time; `answer` is the boolean the script returned. A denied delete
    // therefore gives false without failing the test here, while a call that breaks off is
    // reported with the function's name and the error stack.
    bool run(const char* function, std::initializer_list<interp_arg> args = {}) {
        int32_t answer = 0;
        const int ran = interp_call_by_name(mtx_, BT_BOOLEAN, 0, &answer, "session", function, args);
        EXPECT_EQ(1, ran) << function << "\n" << stack_dump();
        return ran && answer;
    }
    // Matches a whole line exactly but ignores its place and how often it occurs, for steps that
    // record other events around the expected one.
    bool has(const std::vector<S>& list, const S& line) { return std::find(list.begin(), list.end(), line) != list.end(); }
};

// One long test, because each step builds on the rows, bindings and script globals left by the
// step before it. ASSERT is used where going on would be pointless, EXPECT where later checks
// still tell something.
TEST_P(Scenario, ASessionThroughTheMethods) {
    load_listing("session", kSession);
    // A fatal failure inside a helper only returns from that helper. Without this line the test
    // would go on with a module that didn't load.
    ASSERT_FALSE(HasFatalFailure());

    // 1. Alice creates; the new versions are hers, in state "new".
    ASSERT_TRUE(run("create", {interp_arg::integral(BT_CV, fx::MODEL)})) << stack_dump();
    // The numbers live in the script's globals, so the test finds the same versions again by their
    // four-part names.
    const int32_t proj = cvm_identify("fx", "project", "app", "1");
    const int32_t dir = cvm_identify("fx", "dir", "src", "1");
    const int32_t file = cvm_identify("fx", "file", "a.c", "1");
    ASSERT_GT(proj, 0);
    ASSERT_GT(file, 0);
    // The raw row is compared here. It holds the status as the text "225", while the later checks
    // ask acs_cv_status_name for a readable name.
    for (int32_t cv : {proj, dir, file}) {
        const cv_info* r = dbcv_lookup(cv, 1);
        ASSERT_NE(nullptr, r);
        EXPECT_STREQ("alice", r->owner);
        EXPECT_STREQ("225", r->status);
    }
    // The project already counts as an assembly, although no site has been created for it yet.
    EXPECT_EQ(1, cvm_is_asm(proj));
    // Compared as a complete list: each creation queues one line and is followed by its own
    // Dequeue_events, so three creations give six entries in script order. If proj were 12, the
    // first would be "Q|5|12|".
    EXPECT_EQ((std::vector<S>{"Q|5|" + id(proj) + "|", "Dequeue_events", "Q|5|" + id(dir) + "|", "Dequeue_events",
                              "Q|5|" + id(file) + "|", "Dequeue_events"}),
              events());
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();

    // 2. Sites, bindings and an attribute of the checked type.
    ASSERT_TRUE(run("structure", {interp_arg::integral(BT_CV, fx::BS_MEMBER), interp_arg::integral(BT_CV, fx::AT_CHECKED)}))
        << stack_dump();
    // The script gave the project and the directory one site each, so the last site of either is
    // the one just made.
    const int32_t root = bsm_last(proj);
    const int32_t ds = bsm_last(dir);
    // A binding is looked up by site and project together. The second site belongs to the
    // directory, but the script bound it with @proj pushed first, so proj is passed for both.
    EXPECT_EQ(dir, bsm_bound_child(root, proj));
    EXPECT_EQ(file, bsm_bound_child(ds, proj));
    EXPECT_STREQ("fx/file/*", bsm_descriptor_of(ds));
    EXPECT_EQ(fx::AT_CHECKED, am_attr_type(file, "note", 0));
    std::vector<S> ev = events();
    EXPECT_TRUE(has(ev, "Q|12|" + id(proj) + "|" + id(root)));
    // After the project come site, child, 0 and the version that owns the site. With proj 12, dir
    // 13 and root 40 the line is "Q|11|12|40:13:0:12". The line for the second site ends in the
    // directory instead, while its second field is still the project.
    EXPECT_TRUE(has(ev, "Q|11|" + id(proj) + "|" + id(root) + ":" + id(dir) + ":0:" + id(proj)));
    EXPECT_TRUE(has(ev, "Q|11|" + id(proj) + "|" + id(ds) + ":" + id(file) + ":0:" + id(dir)));
    EXPECT_TRUE(has(ev, "Q|0|" + id(file) + "|note")) << ::testing::PrintToString(ev);
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();

    // 3. A second version with its successor relation, a relation, and new -> working as alice. The
    // type clears "note" on derive: the new version gets it empty.
    add_attr(fx::T_FILE, "clear_on_derive", fx::AT_STRING, stored_string("note"));
    ASSERT_TRUE(run("evolve", {interp_arg::integral(BT_CV, fx::MODEL)})) << stack_dump();
    const int32_t file2 = cvm_identify("fx", "file", "a.c", "2");
    ASSERT_GT(file2, 0);
    // Both relations run from the first version to the second. Derive adds "successor" because the
    // script passes 1 as its last operand, and cv.relate adds "uses" from @file to the pushed
    // @file2.
    EXPECT_EQ(1, dbre_relate_exists(file, "successor", file2));
    EXPECT_EQ(1, dbre_relate_exists(file, "uses", file2));
    EXPECT_EQ(fx::AT_CHECKED, am_attr_type(file2, "note", 0)) << "cleared: made empty with its type";
    EXPECT_EQ("working", S(acs_cv_status_name(file)));
    ev = events();
    EXPECT_TRUE(has(ev, "Q|8|" + id(file) + "|" + id(file2)));
    EXPECT_TRUE(has(ev, "Q|36|" + id(file) + "|" + id(file2)));
    EXPECT_TRUE(has(ev, "Q|32|" + id(file) + "|" + id(file2) + ":uses"));
    EXPECT_TRUE(has(ev, "Q|9|" + id(file) + "|"));
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();

    // Bob moves it on and releases it (rule 20 hands the release to release_rules).
    as_user("bob");
    // The script's @file outlives the change of user, so Bob works on the very version Alice
    // created.
    EXPECT_TRUE(run("set_status", {interp_arg::string("integrate")})) << stack_dump();
    EXPECT_TRUE(run("set_status", {interp_arg::string("released")})) << stack_dump();
    EXPECT_EQ("released", S(acs_cv_status_name(file)));
    // Read and dropped, so that the exact comparison after the denied delete sees that step's
    // events alone.
    events();

    // 4. Alice may not delete the project: rule 10 says no and audits the attempt.
    as_user("alice");
    ::testing::internal::CaptureStdout();
    // False must be the script's own answer here: run also expects the call itself to complete.
    // Standard output is captured around this one call, because the audit line is printed there.
    EXPECT_FALSE(run("delete_project"));
    const S audit = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(S::npos, audit.find("AUDIT:  cv_delete attempt failed by alice as developer.")) << audit;
    EXPECT_EQ(7118, estack_top_id(0));
    EXPECT_NE(S::npos, stack_text(7118).find("projects are kept"));
    EXPECT_EQ(1, cvm_exists(proj));
    // The exact list shows that a refused delete queues no "Q|6|" line, unlike the two deletes
    // that succeed below.
    EXPECT_EQ((std::vector<S>{"Delete_events"}), events());
    // The refusal left its error on the stack. It has to go before the last check, which expects
    // an empty stack after the administrator's run.
    estack_clear(0);

    // The administrator unbinds the file and deletes both versions.
    as_user("vrk_root");
    EXPECT_TRUE(run("remove")) << stack_dump();
    EXPECT_EQ(0, cvm_exists(file));
    EXPECT_EQ(0, cvm_exists(file2));
    // Binding child 0 is how the script empties a site. The site stays, and its event has 0 where
    // the child stood.
    EXPECT_EQ(0, bsm_is_bound(ds, proj));
    // The script doesn't remove this relation itself; it goes with the deleted versions.
    EXPECT_EQ(0, dbre_relate_exists(file, "uses", file2));
    ev = events();
    EXPECT_TRUE(has(ev, "Q|11|" + id(proj) + "|" + id(ds) + ":0:0:" + id(dir)));
    // The line carries the full name as text, as the row can no longer be looked up by the time
    // the event is read.
    EXPECT_TRUE(has(ev, "Q|6|" + id(file2) + "|fx/file/a.c/2"));
    EXPECT_TRUE(has(ev, "Q|6|" + id(file) + "|fx/file/a.c/1"));
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

// A TEST_P body has no runnable case until it is instantiated with parameter values.
INSTANTIATE_MODEL_TESTS(Scenario);

}  // namespace scenario_test
