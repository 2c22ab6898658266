// Attribute operations and their default behaviour on the fixture repository, with the real
// attribute reader and method runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "db/dbat.h"
#include "db/dbatrow.h"
#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "support/model_fixture.h"
#include "tav/xcon.h"

namespace amops_test {

// Exercises creating, reading, setting, converting, renaming, copying, editing and deleting
// attributes on a fixture repository, with the real attribute reader and method runner in place. A
// test makes object versions, calls an operation and then compares the stored row, the value read
// back, the messages and the events. Messages and events gather across steps, so they are cleared
// or fetched before the next expectation. Counts of transactions and of touches are compared as
// differences, which keeps setup work out of them. Types that carry methods of their own show
// where a default gives way to the type.
class AttrOps : public ModelTest {
protected:
    void SetUp() override {
        // The base setup comes first so that nothing it installs in the seams outlasts the two
        // resets below.
        ModelTest::SetUp();
        // A failed ASSERT in the base setup returns from that function alone, so it has to be
        // asked about here.
        if (HasFatalFailure()) return;
        // The real managers behind the seams.
        mseam_set_attr_value(nullptr);
        mseam_set_method(nullptr);
    }
    dval str(const char* text) {
        // The cell refers to a dstr that belongs to mtx_, so it is valid for as long as that
        // context is.
        dval v{};
        dstr* s = dstr_create(mtx_, text, std::strlen(text));
        dval_set(&v, BT_STRING, INIT | ABSP, mtx_, reinterpret_cast<intptr_t>(s));
        return v;
    }
    static dval num(int bt, int32_t n) {
        // The number is held in the cell, so no context is needed.
        dval v{};
        dval_set(&v, bt, INIT, MTXID_BAD, n);
        return v;
    }
    static dval real(float f) {
        dval v{};
        // dval_set takes an integer, so it fixes the type first and the float itself is written in
        // a second step.
        dval_set(&v, BT_FLOAT, INIT, MTXID_BAD, 0);
        dval_set_fval(&v, f);
        return v;
    }
    // The value of an attribute as text: "void", "(failed)", the text of a string, or
    // "<base type>:<number>".
    std::string get(int32_t cv, const char* name, int inherit = 1, int eval = 0) {
        // By default the lookup goes up the type chain (inherit 1) and the value is not evaluated
        // (eval 0).
        dval v{};
        if (!am_attr_get_value(cv, name, mtx_, inherit, eval, &v)) return "(failed)";
        return render(v);
    }
    static std::string render(const dval& v) {
        // Asked first, because a cell without a value has neither a text nor a number to show.
        if (!dval_has_init(&v) || dval_raw_basetype(&v) == BT_VOID) return "void";
        if (const char* t = mseam_text(&v)) return t;
        return std::to_string(dval_raw_basetype(&v)) + ":" + std::to_string(dval_get_ival(&v));
    }
    std::string as_text(int32_t cv, const char* name, const dval* value) {
        dval r{};
        // A null value asks for the text of the stored one. A failure gives "(failed)", which
        // differs from the "void" of an empty result.
        if (!am_attr_string(cv, name, mtx_, value, &r)) return "(failed)";
        return render(r);
    }
    int32_t row_int(const char* column, ENTID id) {
        // A NULL column comes back as -1, so this cannot tell NULL from a stored -1.
        return value(std::string("select ") + column + " from attrib where id = " + std::to_string(id.id));
    }
    // Transactions begun at the server (nested levels begin none).
    static int dbt_starts() {
        int n = 0;
        // The comparison adds 1 for a log entry that starts with "begin" and 0 otherwise.
        for (const std::string& e : testhooks::sqlc_log()) n += e.rfind("begin", 0) == 0;
        return n;
    }
    // The statement is found by its text, so this string has to follow if the statement is
    // reworded.
    int touches() const { return sql_runs("update compver set modify_time = ? where id = ?"); }
};

TEST_P(AttrOps, CreateWithoutValueStoresTheZeroOfItsType) {
    const int32_t cv = new_cv("file", "z.c", fx::T_FILE);
    struct Case {
        const char* name;
        int32_t type;
        const char* text;   // textval
        int32_t intval;     // -1: NULL
        bool has_float;     // floatval is 0 (not NULL)
        bool has_string;    // strval is "" (not NULL)
    };
    // Boolean, integer and time keep their zero in intval. A float keeps it in floatval, string
    // and text keep an empty strval, and the other columns stay NULL. The data type has no zero,
    // so none of the three is filled.
    const Case cases[] = {
        {"b", fx::AT_BOOLEAN, nullptr, 0, false, false}, {"i", fx::AT_INTEGER, nullptr, 0, false, false},
        {"t", fx::AT_TIME, nullptr, 0, false, false},    {"f", fx::AT_FLOAT, nullptr, -1, true, false},
        {"s", fx::AT_STRING, nullptr, -1, false, true},  {"x", fx::AT_TEXT, nullptr, -1, false, true},
        {"g", fx::AT_DATA, nullptr, -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(1, am_attr_create_plain(cv, c.name, mtx_, c.type)) << stack_dump();
        const ENTID id = am_attr_lookup(cv, c.name, 0);
        ASSERT_GT(id.id, 0);
        EXPECT_EQ(c.intval, row_int("intval", id));
        // Counting matches tells 0 from NULL: in SQL floatval = 0 is not true for NULL, so a
        // column that was left out gives a count of 0. The strval check below works the same way.
        EXPECT_EQ(c.has_float ? 1 : 0,
                  value("select count(*) from attrib where floatval = 0 and id = " + std::to_string(id.id)));
        EXPECT_EQ(c.has_string ? 1 : 0,
                  value("select count(*) from attrib where strval = '' and id = " + std::to_string(id.id)));
        // The text is the serialised zero, and it reads back as that zero, marked generic.
        dval back{};
        ASSERT_EQ(1, am_attr_get_value(cv, c.name, mtx_, 0, 0, &back));
        EXPECT_TRUE(dval_is_generic(&back));
        // Text reads back as a string, and data as void because it has no value to give back.
        const int bt = c.type == fx::AT_BOOLEAN ? BT_BOOLEAN
                       : c.type == fx::AT_INTEGER ? BT_INTEGER
                       : c.type == fx::AT_TIME    ? BT_TIME
                       : c.type == fx::AT_FLOAT   ? BT_FLOAT
                       : c.type == fx::AT_DATA    ? BT_VOID
                                                  : BT_STRING;
        EXPECT_EQ(bt, dval_raw_basetype(&back));
        if (bt == BT_STRING) {
            EXPECT_STREQ("", mseam_text(&back));
        } else if (bt != BT_VOID) {
            // Covers the float as well: 0.0 gives 0 whether its bits or its value are read.
            EXPECT_EQ(0, dval_get_ival(&back));
        }
    }
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
    // Created with a value, the value's column holds it.
    const dval seven = num(BT_INTEGER, 7);
    ASSERT_EQ(1, am_attr_create_value(cv, "seven", mtx_, fx::AT_INTEGER, &seven));
    EXPECT_EQ(7, row_int("intval", am_attr_lookup(cv, "seven", 0)));
    EXPECT_EQ("1:7", get(cv, "seven"));
    // A value of another type is refused, and so is a second attribute of a name.
    const dval word = str("seven");
    // The value is a string and the type is integer, hence 13602. The two refusals after it
    // concern the name: one is taken, the other has characters that are not allowed.
    EXPECT_EQ(0, am_attr_create_value(cv, "eight", mtx_, fx::AT_INTEGER, &word));
    EXPECT_EQ(13602, estack_top_id(0));
    estack_clear(0);
    EXPECT_EQ(0, am_attr_create_plain(cv, "seven", mtx_, fx::AT_INTEGER));
    EXPECT_EQ(std::vector<int>{13501}, stack_ids());
    estack_clear(0);
    EXPECT_EQ(0, am_attr_create_plain(cv, "bad name!?", mtx_, fx::AT_INTEGER));
    EXPECT_EQ(13510, estack_top_id(0));
    // None of the refusals above may leave a transaction open.
    EXPECT_EQ(0, dbt_intransac());
}

TEST_P(AttrOps, ConversionsToAndFromText) {
    const int32_t cv = new_cv("file", "c.c", fx::T_FILE);
    for (const auto& [name, type] : std::vector<std::pair<const char*, int32_t>>{
             {"b", fx::AT_BOOLEAN}, {"i", fx::AT_INTEGER}, {"f", fx::AT_FLOAT}, {"s", fx::AT_STRING},
             {"t", fx::AT_TIME}, {"g", fx::AT_DATA}})
        ASSERT_EQ(1, am_attr_create_plain(cv, name, mtx_, type)) << name;
    // Named variables, because the table below keeps pointers to them.
    const dval yes = num(BT_BOOLEAN, 1), no = num(BT_BOOLEAN, 0), minus = num(BT_INTEGER, -42),
               when = num(BT_TIME, 1000000000), tenth = real(0.1f), text = str("hello");
    struct ToText {
        const char* name;
        const dval* value;
        const char* want;
    };
    // The float nearest to 0.1 is 0.100000001490116119..., and the text gives its first 16 digits,
    // 0.1000000014901161. Booleans are written in capitals and a time as its plain number.
    const ToText to_text[] = {
        {"b", &yes, "TRUE"},          {"b", &no, "FALSE"},       {"i", &minus, "-42"},
        {"t", &when, "1000000000"},   {"f", &tenth, "0.1000000014901161"}, {"s", &text, "hello"},
    };
    for (const ToText& c : to_text) EXPECT_EQ(c.want, as_text(cv, c.name, c.value)) << c.name;
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
    // The stored value when none is given; a value of another type; a generic attribute.
    EXPECT_EQ("0", as_text(cv, "i", nullptr));
    // A string given for an integer attribute is a type mismatch, 13602. The data attribute
    // further down has no text form whatever the value, 13605.
    EXPECT_EQ("(failed)", as_text(cv, "i", &text));
    EXPECT_EQ(std::vector<int>{13602}, stack_ids());
    estack_clear(0);
    EXPECT_EQ("(failed)", as_text(cv, "g", &text));
    EXPECT_EQ(std::vector<int>{13605}, stack_ids());
    estack_clear(0);
    // A built-in attribute converts its own value.
    EXPECT_EQ("c.c", as_text(cv, "name", nullptr));

    struct FromText {
        const char* name;
        const char* text;
        int bt;
        int32_t want;  // the number (boolean 0/1)
    };
    // Reading is lenient. "True" and "t" count as true, while "yes" and the empty text are false
    // and no error. Numbers skip leading blanks and stop at the first character that does not fit:
    // " -12abc" gives -12, "99 days" gives 99, and "0x10" gives 0 because decimal reading ends at
    // the x.
    const FromText from_text[] = {
        {"b", "yes", BT_BOOLEAN, 0}, {"b", "True", BT_BOOLEAN, 1}, {"b", "t", BT_BOOLEAN, 1},
        {"b", "", BT_BOOLEAN, 0},    {"i", " -12abc", BT_INTEGER, -12}, {"i", "0x10", BT_INTEGER, 0},
        {"t", "99 days", BT_TIME, 99},
    };
    for (const FromText& c : from_text) {
        SCOPED_TRACE(std::string(c.name) + " <- " + c.text);
        const dval in = str(c.text);
        dval out{};
        ASSERT_EQ(1, am_attr_string_to_at(cv, c.name, mtx_, &in, &out)) << stack_dump();
        EXPECT_TRUE(dval_is_generic(&out));
        EXPECT_EQ(c.bt, dval_raw_basetype(&out));
        EXPECT_EQ(c.want, dval_get_ival(&out));
    }
    const dval half = str("2.5e0x");
    dval out{};
    // The float reading takes "2.5e0" with its exponent and leaves the x. The string attribute
    // below keeps the same text unchanged.
    ASSERT_EQ(1, am_attr_string_to_at(cv, "f", mtx_, &half, &out));
    EXPECT_FLOAT_EQ(2.5f, dval_get_fval(&out));
    ASSERT_EQ(1, am_attr_string_to_at(cv, "s", mtx_, &half, &out));
    EXPECT_STREQ("2.5e0x", mseam_text(&out));
    EXPECT_EQ(0, am_attr_string_to_at(cv, "g", mtx_, &half, &out));
    // The input has to be a string, so the integer cell is refused even though the attribute
    // itself is an integer.
    EXPECT_EQ(0, am_attr_string_to_at(cv, "i", mtx_, &minus, &out));
    EXPECT_EQ(0, am_attr_string_to_at(cv, "nosuch", mtx_, &half, &out));
    // The newest message comes first: the calls failed with 13605 (data), 13602 (no string given)
    // and 13506 (no such attribute), in that order.
    EXPECT_EQ((std::vector<int>{13506, 13602, 13605}), stack_ids());
}

TEST_P(AttrOps, MissingAttributes) {
    const int32_t cv = new_cv("file", "m.c", fx::T_FILE);
    dval v{};
    // Reading what does not exist succeeds and yields void, for a missing attribute and for object
    // version 0 alike. Setting is stricter and fails in both cases.
    EXPECT_EQ(1, am_attr_get_value(cv, "nosuch", mtx_, 1, 0, &v));
    EXPECT_EQ("void", render(v));
    EXPECT_EQ(1, am_attr_get_value(0, "nosuch", mtx_, 1, 0, &v));
    const dval one = num(BT_INTEGER, 1);
    EXPECT_EQ(0, am_attr_set_value(cv, "nosuch", mtx_, &one));
    EXPECT_EQ(std::vector<int>{13507}, stack_ids());
    estack_clear(0);
    // Object version 0 is refused without a message, unlike the missing attribute above.
    EXPECT_EQ(0, am_attr_set_value(0, "nosuch", mtx_, &one));
    EXPECT_TRUE(estack_is_empty(0));
    // Built-in attributes of the root model cannot be set.
    const dval me = str("bob");
    EXPECT_EQ(0, am_attr_set_value(fx::MODEL, "owner", mtx_, &me));
    EXPECT_EQ(std::vector<int>{13511}, stack_ids());
}

TEST_P(AttrOps, SetStoresTypedValuesWithTheirEvent) {
    const int32_t cv = new_cv("file", "s.c", fx::T_FILE);
    ASSERT_EQ(1, am_attr_create_plain(cv, "n", mtx_, fx::AT_INTEGER));
    ASSERT_EQ(1, am_attr_create_plain(cv, "s", mtx_, fx::AT_STRING));
    // Fetching the events also empties the list, so those of the two creations do not show up in
    // the comparison below.
    events();
    // Puts the modify time far back so that a touch is sure to raise it. The row changes behind
    // the managers, so their caches must be emptied next or the old time could still be answered.
    exec("update compver set modify_time = 5 where id = " + std::to_string(cv));
    mgrs_uncache();
    const dval five = num(BT_INTEGER, 5), word = str("word");
    ASSERT_EQ(1, am_attr_set_value(cv, "n", mtx_, &five)) << stack_dump();
    ASSERT_EQ(1, am_attr_set_value(cv, "s", mtx_, &word)) << stack_dump();
    EXPECT_EQ("1:5", get(cv, "n"));
    EXPECT_EQ("word", get(cv, "s"));
    EXPECT_EQ(5, row_int("intval", am_attr_lookup(cv, "n", 0)));
    EXPECT_EQ(1, value("select count(*) from attrib where strval = 'word' and id = " +
                       std::to_string(am_attr_lookup(cv, "s", 0).id)));
    EXPECT_GT(dbcv_modify_time(cv), 5);  // touched
    const std::string c = std::to_string(cv);
    // Each set sends its own event and then dequeues, so two sets give two pairs.
    EXPECT_EQ((std::vector<std::string>{"Q|3|" + c + "|n", "Dequeue_events", "Q|3|" + c + "|s", "Dequeue_events"}),
              events());
    // The wrong type is refused; the built-in "status" goes through the status change.
    EXPECT_EQ(0, am_attr_set_value(cv, "n", mtx_, &word));
    EXPECT_EQ(13602, estack_top_id(0));
    estack_clear(0);
    const dval working = str("working");
    EXPECT_EQ(1, am_attr_set_value(cv, "status", mtx_, &working)) << stack_dump();
    // The text "working" has become a real state change. The refused change to "released" below
    // leaves that state as it was.
    EXPECT_EQ(fx::S_WORKING, acs_cv_state(cv));
    const dval released = str("released");
    EXPECT_EQ(0, am_attr_set_value(cv, "status", mtx_, &released));
    EXPECT_EQ(fx::S_WORKING, acs_cv_state(cv));
    estack_clear(0);
    // is_asm and is_model are never set here.
    const dval yes = num(BT_BOOLEAN, 1);
    EXPECT_EQ(0, am_attr_set_value(cv, "is_asm", mtx_, &yes));
    EXPECT_EQ(13707, estack_top_id(0));
}

TEST_P(AttrOps, UnprotectedTypeOnAReadOnlyState) {
    // Released: no write access for alice.
    const int32_t cv = new_cv("file", "r.c", fx::T_FILE, fx::S_RELEASED);
    // The type is unprotected, so the lack of write access does not prevent the creation. The
    // access check may have failed on the way, but no message of it may remain.
    EXPECT_EQ(1, am_attr_create_plain(cv, "note", mtx_, fx::AT_CHECKED)) << stack_dump();
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
    EXPECT_EQ(1, am_attr_exists(cv, "note", 0));
    // Its value may change too: the access messages are withdrawn.
    const dval text = str("fine");
    EXPECT_EQ(1, am_attr_set_value(cv, "note", mtx_, &text)) << stack_dump();
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
    // A protected type is refused with the access message.
    EXPECT_EQ(0, am_attr_create_plain(cv, "count", mtx_, fx::AT_INTEGER));
    EXPECT_EQ(std::vector<int>{7115}, stack_ids());
    // The refusal leaves no row and, as the next line checks, no open transaction.
    EXPECT_EQ(0, am_attr_exists(cv, "count", 0));
    EXPECT_EQ(0, dbt_intransac());
}

TEST_P(AttrOps, StatusAttributeAccess) {
    // "status" of a static state may change without write access; of a private one, only its
    // owner's; other names follow the state (the owner of a private state may do anything).
    struct Case {
        int32_t state;
        const char* owner;
        int status;
        int other;
    };
    // Row by row, in a static state "status" may change though bob owns the object version and the
    // other name may not. In a private one ownership decides, so alice may do both on hers and
    // neither on bob's. The last state is neither kind and gives the same answers as the static
    // one.
    const Case cases[] = {
        {fx::S_RELEASED, "bob", 1, 0},  // static
        {fx::S_NEW, "alice", 1, 1},     // private, owned
        {fx::S_NEW, "bob", 0, 0},       // private, someone else's
        {0x01, "bob", 1, 0},            // neither
    };
    int n = 0;
    for (const Case& c : cases) {
        // Set before n is counted up, so a failure shows the row's index, which is also the number
        // in the object's name.
        SCOPED_TRACE(n);
        const int32_t cv = new_cv("file", ("st" + std::to_string(n++)).c_str(), fx::T_FILE, c.state, c.owner);
        EXPECT_EQ(c.status, am_check_status_attr(cv, "status", ACS_WRITE));
        // A message is expected exactly when the answer is a refusal.
        EXPECT_EQ(c.status == 1, stack_ids().empty()) << stack_dump();
        estack_clear(0);
        EXPECT_EQ(c.other, am_check_status_attr(cv, "owner", ACS_WRITE));
        EXPECT_EQ(c.other == 1, stack_ids().empty()) << stack_dump();
        estack_clear(0);
    }
}

TEST_P(AttrOps, PreSetRefusalOpensNoTransaction) {
    const int32_t cv = new_cv("file", "p.c", fx::T_FILE);
    const dval good = str("good"), bad = str("bad");
    // Creates the attribute with a value the type's method accepts, so that the refused set has
    // something to leave in place.
    ASSERT_EQ(1, am_attr_create_value(cv, "note", mtx_, fx::AT_CHECKED, &good)) << stack_dump();
    // The first set compiles the type's method (and stores its image in a transaction of its own).
    const int first = dbt_starts();
    EXPECT_EQ(1, am_attr_set_value(cv, "note", mtx_, &good)) << stack_dump();
    EXPECT_GT(dbt_starts(), first);
    // Taken only after the first set, whose compilation begins a transaction as well. With the
    // method ready, the refused set must add none.
    const int before = dbt_starts();
    EXPECT_EQ(0, am_attr_set_value(cv, "note", mtx_, &bad));
    EXPECT_EQ(before, dbt_starts());
    EXPECT_EQ("good", get(cv, "note"));
    // The method's refusal is an answer and not an error, so it adds no message.
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

TEST_P(AttrOps, DeleteAndRenameRules) {
    // The type is in the working state and owns "shared", which cv sees by inheritance; "mine" is
    // cv's own.
    const int32_t type = new_cv("cvtype", "owned", fx::B_CVTYPE, fx::S_WORKING);
    const int32_t cv = new_cv("thing", "d", type);
    add_attr(type, "shared", fx::AT_STRING, stored_string("from the type"));
    ASSERT_EQ(1, am_attr_create_plain(cv, "mine", mtx_, fx::AT_STRING));
    mgrs_uncache();
    events();
    EXPECT_EQ(0, am_attr_delete(cv, "owner", mtx_));
    EXPECT_EQ(std::vector<int>{13500}, stack_ids());
    estack_clear(0);
    // "shared" is found for cv but belongs to its type, and changing it there would affect other
    // object versions. It gets 13502, apart from the 13500 of a built-in and the 13506 of a
    // missing name.
    EXPECT_EQ(0, am_attr_delete(cv, "shared", mtx_));
    EXPECT_EQ(std::vector<int>{13502}, stack_ids());
    estack_clear(0);
    EXPECT_EQ(0, am_attr_set_name(cv, "shared", "other", mtx_));
    EXPECT_EQ(std::vector<int>{13502}, stack_ids());
    estack_clear(0);
    EXPECT_EQ(0, am_attr_set_name(cv, "name", "other", mtx_));
    EXPECT_EQ(std::vector<int>{13500}, stack_ids());
    estack_clear(0);
    EXPECT_EQ(0, am_attr_set_name(cv, "mine", "no way!?", mtx_));
    EXPECT_EQ(13510, estack_top_id(0));
    estack_clear(0);
    EXPECT_EQ(0, am_attr_delete(cv, "nosuch", mtx_));
    EXPECT_EQ(std::vector<int>{13506}, stack_ids());
    estack_clear(0);
    // The refusals above must not have announced a change that did not happen.
    EXPECT_TRUE(events().empty());
    // Rename: one event whose name holds both names.
    ASSERT_EQ(1, am_attr_set_name(cv, "mine", "yours", mtx_)) << stack_dump();
    const std::string c = std::to_string(cv);
    EXPECT_EQ((std::vector<std::string>{"Q|2|" + c + "|mine\nyours", "Dequeue_events"}), events());
    EXPECT_EQ(0, am_attr_exists(cv, "mine", 0));
    EXPECT_EQ(1, am_attr_exists(cv, "yours", 0));
    // Gives the attribute a time of its own, which reads back as exactly 12345.
    ASSERT_EQ(1, am_attr_set_modify_time(cv, "yours", 12345, mtx_));
    dval t{};
    ASSERT_EQ(1, am_attr_modify_time(cv, "yours", mtx_, &t));
    EXPECT_EQ(BT_TIME, dval_raw_basetype(&t));
    EXPECT_EQ(12345, dval_get_ival(&t));
    // The number after Q tells the operation: 30 for the modify time here, 2 for the rename above
    // and 1 for the deletion below.
    EXPECT_EQ((std::vector<std::string>{"Q|30|" + c + "|yours", "Dequeue_events"}), events());
    ASSERT_EQ(1, am_attr_delete(cv, "yours", mtx_));
    EXPECT_EQ((std::vector<std::string>{"Q|1|" + c + "|yours", "Dequeue_events"}), events());
    EXPECT_EQ(0, am_attr_exists(cv, "yours", 0));
}

TEST_P(AttrOps, SuperTypeAttributeSetsTheSuperType) {
    const int32_t sub = new_cv("attype", "narrow", fx::B_ATTYPE, fx::S_WORKING);
    // The type lists of the model name the super types: "string" is one of the model's attypes.
    const dval string_type = str("string");
    // Creating, setting and deleting this attribute moves the super type along with it, from
    // string to text and then to 0, none. The attribute and the link must not disagree.
    ASSERT_EQ(1, am_attr_create_value(sub, "super_type", mtx_, fx::AT_STRING, &string_type)) << stack_dump();
    EXPECT_EQ(fx::AT_STRING, cvm_super_type_of(sub));
    const dval text_type = str("text");
    ASSERT_EQ(1, am_attr_set_value(sub, "super_type", mtx_, &text_type)) << stack_dump();
    EXPECT_EQ(fx::AT_TEXT, cvm_super_type_of(sub));
    ASSERT_EQ(1, am_attr_delete(sub, "super_type", mtx_)) << stack_dump();
    EXPECT_EQ(0, cvm_super_type_of(sub));
    // An unknown super type leaves nothing behind.
    const dval nosuch = str("nosuch");
    EXPECT_EQ(0, am_attr_create_value(sub, "super_type", mtx_, fx::AT_STRING, &nosuch));
    // Messages are listed newest first, so back() is the oldest one, the cause of the failure.
    EXPECT_EQ(7200, stack_ids().back());
    // The creation failed while linking the type, so the attribute must be gone too and the super
    // type still 0.
    EXPECT_EQ(0, am_attr_exists(sub, "super_type", 0));
    EXPECT_EQ(0, cvm_super_type_of(sub));
}

TEST_P(AttrOps, EditHandsTheValueToTheEditor) {
    const int32_t cv = new_cv("file", "e.c", fx::T_FILE);
    ASSERT_EQ(1, am_attr_create_plain(cv, "g", mtx_, fx::AT_DATA));
    // The data type has no editable form, so the call is refused before the editor is reached; the
    // count of editor calls further down confirms it.
    EXPECT_EQ(0, am_attr_edit(cv, "g", 1, mtx_));
    EXPECT_EQ(std::vector<int>{13600}, stack_ids());
    EXPECT_EQ("Unable to edit attribute 'g'.", stack_text(13600));
    estack_clear(0);
    const dval text = str("edit me");
    ASSERT_EQ(1, am_attr_create_value(cv, "s", mtx_, fx::AT_TEXT, &text));
    // A text attribute is edited as type 3 and the built-in name as type 1. 0 means there is
    // nothing to edit and comes with message 13705.
    EXPECT_EQ(3, am_attr_edit_type(cv, "s"));
    EXPECT_EQ(1, am_attr_edit_type(cv, "name"));
    EXPECT_EQ(0, am_attr_edit_type(cv, "nosuch"));
    EXPECT_EQ(std::vector<int>{13705}, stack_ids());
    estack_clear(0);
    EXPECT_EQ(1, am_attr_edit(cv, "s", 1, mtx_)) << stack_dump();
    int32_t calls = 0;
    // The editor belongs to the fixture and records its calls, which are read back by calling its
    // functions. One call shows that the refused edit of "g" did not get there.
    ASSERT_EQ(1, interp_call_by_name(mtx_, BT_INTEGER, 0, &calls, "eisattr", "Edit_calls"));
    EXPECT_EQ(1, calls);
    char* last = nullptr;
    ASSERT_EQ(1, interp_call_by_name(mtx_, BT_STRING, 0, &last, "eisattr", "Edit_last"));
    EXPECT_STREQ("s", last);
    // Without write access the value can still be looked at, not edited.
    const int32_t ro = new_cv("file", "ro.c", fx::T_FILE, fx::S_RELEASED);
    // The row is written directly through dbat_create in a transaction of its own, because
    // creating a protected attribute through am_ is refused on a released object version.
    ASSERT_EQ(1, dbt_start());
    ASSERT_GT(dbat_create(ro, "s", fx::AT_TEXT, DBAT_KIND_STRING, stored_string("x").c_str(), "x", 0, 0).id, 0);
    ASSERT_EQ(1, dbt_commit(1));
    EXPECT_EQ(0, am_attr_edit(ro, "s", 1, mtx_));
    EXPECT_EQ(std::vector<int>{7115}, stack_ids());
    estack_clear(0);
    // With the flag 0 the same attribute is opened for viewing, for which the missing write access
    // does not matter.
    EXPECT_EQ(1, am_attr_edit(ro, "s", 0, mtx_)) << stack_dump();
}

TEST_P(AttrOps, EditArgumentsReachTheEditor) {
    const int32_t cv = new_cv("file", "a.c", fx::T_FILE);
    const dval text = str("v1");
    ASSERT_EQ(1, am_attr_create_value(cv, "s", mtx_, fx::AT_STRING, &text));
    // Both values of the flag are sent, so an editor that got a fixed one would fail in one of the
    // rounds.
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        EXPECT_EQ(1, am_dflt_attr_edit(cv, "s", flag, mtx_)) << stack_dump();
        // The fixture's editor keeps the five arguments of its last call.
        int32_t got_cv = 0, type = 0, got_flag = -1;
        char* name = nullptr;
        ASSERT_EQ(1, interp_call_by_name(mtx_, BT_CV, 0, &got_cv, "eisattr", "Edit_cv"));
        ASSERT_EQ(1, interp_call_by_name(mtx_, BT_STRING, 0, &name, "eisattr", "Edit_last"));
        ASSERT_EQ(1, interp_call_by_name(mtx_, BT_INTEGER, 0, &type, "eisattr", "Edit_type"));
        ASSERT_EQ(1, interp_call_by_name(mtx_, BT_BOOLEAN, 0, &got_flag, "eisattr", "Edit_flag"));
        EXPECT_EQ(cv, got_cv);
        EXPECT_STREQ("s", name);
        // The same number am_attr_edit_type gives for a string attribute such as the built-in
        // name.
        EXPECT_EQ(1, type);  // string
        EXPECT_EQ(flag, got_flag);
        dval v{};
        // The value is generic, so it is fetched into a cell by interp_call, which wants an
        // argument list even for no arguments. The list is created here and freed right after the
        // call.
        tavargs* none = interp_args_create(mtx_);
        ASSERT_EQ(1, interp_call(mtx_, exec_get_objset(), -1, "eisattr", "Edit_value", none, INTERP_CONVERT, &v));
        interp_args_free(none);
        EXPECT_EQ("v1", render(v));
    }
}

TEST_P(AttrOps, CopyOfVoidValuesTouchesOnce) {
    const int32_t from = new_cv("file", "from.c", fx::T_FILE);
    const int32_t to = new_cv("file", "to.c", fx::T_FILE);
    ASSERT_EQ(1, am_attr_create_plain(from, "g", mtx_, fx::AT_DATA));
    // The list of names ends with a null pointer. "nosuch" is missing from the source and "g" has
    // no value there.
    const char* const names[] = {"g", "nosuch", nullptr};
    const int before = touches();
    // A missing attribute and a void one are both skipped without an error, and the target gains
    // nothing. It is touched all the same, exactly once.
    EXPECT_EQ(1, am_attr_copy(from, names, mtx_, to)) << stack_dump();
    EXPECT_EQ(before + 1, touches());
    EXPECT_EQ(0, am_attr_exists(to, "g", 0));
    // Values are created or set on the target, and it is still touched once.
    const dval five = num(BT_INTEGER, 5), six = num(BT_INTEGER, 6), word = str("w");
    ASSERT_EQ(1, am_attr_create_value(from, "n", mtx_, fx::AT_INTEGER, &five));
    ASSERT_EQ(1, am_attr_create_value(from, "s", mtx_, fx::AT_STRING, &word));
    // "n" is already on the target with 6 and "s" is not, so the copy has to set the one and
    // create the other. Afterwards "n" is 5.
    ASSERT_EQ(1, am_attr_create_value(to, "n", mtx_, fx::AT_INTEGER, &six));
    const char* const both[] = {"n", "s", "g", nullptr};
    const int again = touches();
    EXPECT_EQ(1, am_attr_copy(from, both, mtx_, to)) << stack_dump();
    EXPECT_EQ(again + 1, touches());
    EXPECT_EQ("1:5", get(to, "n"));
    EXPECT_EQ("w", get(to, "s"));
    // The copy without checks does the same.
    const int32_t third = new_cv("file", "third.c", fx::T_FILE);
    EXPECT_EQ(1, am_copy_defaults(from, both, mtx_, third)) << stack_dump();
    EXPECT_EQ("1:5", get(third, "n"));
    EXPECT_EQ("w", get(third, "s"));
}

TEST_P(AttrOps, NoUpdateAttrsLeaveTheModifyTime) {
    const int32_t cv = new_cv("file", "nu.c", fx::T_FILE);
    ASSERT_EQ(1, am_attr_create_plain(cv, "quiet", mtx_, fx::AT_INTEGER));
    ASSERT_EQ(1, am_attr_create_plain(cv, "quietly", mtx_, fx::AT_INTEGER));
    // The names are separated by blanks or tabs and compared whole. "quietly" begins with the
    // listed "quiet" but is not exempt, as the last check shows.
    add_attr(fx::MODEL, "noupdate_attrs", fx::AT_STRING, stored_string("loud quiet\tother"));
    // The list counts only while the object-version cache holds permanent entries.
    dbs_set_perm_cache_mode(1);
    // One lookup in permanent mode leaves such an entry behind, so the mode can be switched back
    // at once.
    ASSERT_NE(nullptr, dbcv_lookup(fx::ADMIN, 1));
    dbs_set_perm_cache_mode(0);
    ASSERT_EQ(1, dbcv_has_perm_entries());
    exec("update compver set modify_time = 5 where id = " + std::to_string(cv));
    // Drops this one object version, so the time 5 is read from the database while the permanent
    // entry stays.
    dbcv_uncache(cv);
    const dval one = num(BT_INTEGER, 1);
    ASSERT_EQ(1, am_attr_set_value(cv, "quiet", mtx_, &one)) << stack_dump();
    // The value was stored, yet the modify time is still 5; the unlisted "quietly" raises it.
    EXPECT_EQ(5, dbcv_modify_time(cv));
    ASSERT_EQ(1, am_attr_set_value(cv, "quietly", mtx_, &one)) << stack_dump();
    EXPECT_GT(dbcv_modify_time(cv), 5);
}

TEST_P(AttrOps, TypeMethodsReplaceTheDefaults) {
    const int32_t type = new_cv("attype", "loud", fx::B_ATTYPE, fx::S_WORKING, "vrk_root");
    ASSERT_EQ(1, dbt_start());
    ASSERT_EQ(1, dbcv_set_supertype(type, fx::AT_STRING));
    ASSERT_EQ(1, dbt_commit(1));
    // Answers a fixed text, so a read that returns it has gone through the type's method and not
    // to the stored row, which holds an empty string.
    add_method(type, "attr_value", R"(.file "attr_value.tv"
.func attr_value(cv : compver, n : string) : generic
.local x : generic
    push    "from the type"
    passign %x
    fret    %x
.endfunc
)");
    // Returns an integer where a text is needed. The caller must report 13505 with the method's
    // name and must not convert the 3.
    add_method(type, "attr_string", R"(.file "attr_string.tv"
.func attr_string(cv : compver, n : string, v : generic) : integer
    fret    #3
.endfunc
)");
    // Refuses one new status, "released", and permits the others.
    add_method(type, "attr_change_status", R"(.file "attr_change_status.tv"
.func attr_change_status(cv : compver, n : string, o : string, s : string) : boolean
    push    %s
    equal   "released"
    jump.true no
    fret    #1:boolean
no: fret    #0:boolean
.endfunc
)");
    const int32_t cv = new_cv("file", "tm.c", fx::T_FILE);
    ASSERT_EQ(1, am_attr_create_plain(cv, "a", mtx_, type)) << stack_dump();
    ASSERT_EQ(1, am_attr_create_plain(cv, "b", mtx_, type)) << stack_dump();
    EXPECT_EQ("from the type", get(cv, "a"));
    EXPECT_EQ("(failed)", as_text(cv, "a", nullptr));
    EXPECT_EQ(13505, estack_top_id(0));
    EXPECT_EQ("Attribute method 'attr_string' returned value of the wrong type.", stack_text(13505));
    estack_clear(0);
    EXPECT_EQ(1, am_attr_change_status(cv, mtx_, "new", "working"));
    EXPECT_EQ(0, am_attr_change_status(cv, mtx_, "new", "released"));
    // Two attributes have this type, so the method refuses once for "a" and once for "b". The
    // second message shows that the first refusal does not end the round.
    EXPECT_EQ((std::vector<int>{13509, 13509}), stack_ids());
}

// Setting the modify time through a built-in name goes through the checks of any other attribute's
// modify time: a released object version is not made to look changed; a permitted one is touched,
// audited and tells event 30.
TEST_P(AttrOps, BuiltinModifyTimeGoesThroughTheChecks) {
    // The rule that asks for the audit is added behind the fixture's own rules, so access is still
    // decided as usual.
    set_admin_text("security_root",
                   (std::string(kSecurityRoot) + "1: any/* : attr_modify : attribute=modify_time : yes : always ;\n")
                       .c_str());
    const int32_t released = new_cv("file", "r.c", fx::T_FILE, fx::S_RELEASED, "vrk_root");
    const int32_t mine = new_cv("file", "m.c", fx::T_FILE, fx::S_WORKING);
    events();
    const int32_t before = dbcv_modify_time(released);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, am_attr_set_modify_time(released, "modify_time", 5, mtx_));
    // The refused change writes no audit, and as checked below it changes no time and sends no
    // event.
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(7115, estack_top_id(0)) << stack_dump();
    estack_clear(0);
    // Without this the time could come from the cache and hide a change made in the database.
    dbcv_uncache(released);
    EXPECT_EQ(before, dbcv_modify_time(released));
    EXPECT_EQ((std::vector<std::string>{}), events());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(1, am_attr_set_modify_time(mine, "modify_time", 5, mtx_)) << stack_dump();
    EXPECT_EQ("AUDIT:  attr_modify succeeded by alice as developer.\n", ::testing::internal::GetCapturedStdout());
    dbcv_uncache(mine);
    // The object version is touched, so its time has moved. That it becomes the 5 passed in is not
    // asserted.
    EXPECT_NE(before, dbcv_modify_time(mine));
    const std::vector<std::string> got = events();
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "Q|30|" + std::to_string(mine) + "|modify_time"))
        << ::testing::PrintToString(got);
}

// An audit is written for the check that asked for it, and by nobody else: alice's read of a
// missing attribute is audited as hers; the administrator's read after it writes nothing of hers;
// an operation nested in another of the same kind (a type method setting a second attribute)
// writes its own audit, and the outer one still writes its own.
TEST_P(AttrOps, AuditsBelongToTheirChecks) {
    // Replaces the rules altogether by a single one that audits both operations.
    set_admin_text("security_root", "1: any/* : attr_value, attr_set_value : : yes : always ;");
    const int32_t cv = new_cv("file", "a.c", fx::T_FILE, fx::S_WORKING);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ("void", get(cv, "missing"));
    as_user("vrk_root");
    EXPECT_EQ("void", get(cv, "missing"));
    // One line for two reads: the capture spans both, and the administrator's read adds nothing
    // under either name.
    EXPECT_EQ("AUDIT:  attr_value succeeded by alice as developer.\n", ::testing::internal::GetCapturedStdout());
    as_user("alice");
    const int32_t nested = new_cv("attype", "nested", fx::B_ATTYPE, fx::S_RELEASED, "vrk_root");
    // The super type is written by plain SQL, so the caches have to be emptied before the type is
    // used.
    exec("update compver set has_super_type = " + std::to_string(fx::AT_STRING) + " where id = " +
         std::to_string(nested));
    mgrs_uncache();
    // Sets "x" by the default and returns false if that fails. Otherwise it sets "other" to the
    // same value through the full operation and returns that result. As "other" is a plain string
    // without this method, the nesting ends there.
    add_method(nested, "attr_set_value", R"(.file "asv.tv"
.func attr_set_value(c : compver, n : string, v : generic) : boolean
    push    %n
    push    %v
    cv.dflt_attr_set_value %c
    jump.false no
    push    "other"
    push    %v
    cv.attr_set_value %c
    fret    $0
no: fret    #0:boolean
.endfunc
)");
    const dval one = str("one");
    ASSERT_EQ(1, am_attr_create_value(cv, "x", mtx_, nested, &one)) << stack_dump();
    // Both attributes exist before the capture starts, so the output below holds nothing of their
    // creation.
    ASSERT_EQ(1, am_attr_create_value(cv, "other", mtx_, fx::AT_STRING, &one)) << stack_dump();
    const dval two = str("two");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(1, am_attr_set_value(cv, "x", mtx_, &two)) << stack_dump();
    // One line belongs to the outer set of "x" and one to the nested set of "other". A nested
    // check that used up the outer one's audit would leave a single line.
    EXPECT_EQ("AUDIT:  attr_set_value succeeded by alice as developer.\n"
              "AUDIT:  attr_set_value succeeded by alice as developer.\n",
              ::testing::internal::GetCapturedStdout());
    EXPECT_EQ("two", get(cv, "other"));
}

// Creating a built-in attribute sets it, as the default of creation does for a built-in name; of
// another type than the built-in's it is refused.
TEST_P(AttrOps, CreatingABuiltinSetsIt) {
    const int32_t cv = new_cv("file", "b.c", fx::T_FILE, fx::S_WORKING);
    const dval bob = str("bob");
    EXPECT_EQ(1, am_attr_create_value(cv, "owner", mtx_, fx::AT_STRING, &bob)) << stack_dump();
    // The owner is then read from the database, which proves that the change was stored.
    dbcv_uncache(cv);
    EXPECT_STREQ("bob", dbcv_owner(cv));
    const dval two = num(BT_INTEGER, 2);
    // The type asked for is integer while the owner is a string. It is refused with 13602 although
    // the value itself fits the type asked for.
    EXPECT_EQ(0, am_attr_create_value(cv, "owner", mtx_, fx::AT_INTEGER, &two));
    EXPECT_EQ(13602, estack_top_id(0)) << stack_dump();
}

// A built-in that is not set (no release, no product flag) reads as the empty text.
TEST_P(AttrOps, UnsetBuiltinsAsText) {
    const int32_t cv = new_cv("file", "u.c", fx::T_FILE, fx::S_WORKING);
    for (const char* name : {"release", "is_product"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ("void", get(cv, name));
        // Read as a value these are void, but the text form of an unset built-in is the empty
        // string and not a failure.
        EXPECT_EQ("", as_text(cv, name, nullptr)) << stack_dump();
    }
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

// Supplies the parameters the tests above run with; TEST_P by itself runs nothing.
INSTANTIATE_DB_TESTS(AttrOps);

}  // namespace amops_test
