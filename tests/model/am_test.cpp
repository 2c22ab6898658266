// Attribute lookup, built-in attributes and attribute types on the fixture repository.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbat.h"
#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "model/acs.h"
#include "model/am.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "rfc/rfcident.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "support/model_fixture.h"

namespace am_test {

// Drives attribute lookup, built-in attributes and attribute type resolution on a fixture
// repository, and checks both the answers and what the calls leave behind: cache slots, statement
// counts, messages and events. A test builds object versions and type chains with the helpers,
// empties the manager caches where counts matter, and then calls the am_ functions. The error
// stack lasts from one step to the next, so an expected failure is cleared before the following
// expectation. String cells are made in the fixture's context mtx_, and built-in values are
// rendered as text so that tables of cases can compare them.
class Attrs : public ModelTest {
protected:
    // A type object version (of a base type) with a super type (0: none).
    int32_t make_type(const char* cvtype, const char* name, int32_t base, int32_t super) {
        // The type is created first and linked afterwards, since set_super needs its id. It
        // belongs to vrk_root and is in the released state.
        const int32_t t = new_cv(cvtype, name, base, fx::S_RELEASED, "vrk_root");
        if (super) set_super(t, super);
        return t;
    }
    void set_super(int32_t type, int32_t super) {
        // Opens and commits a transaction of its own. A failing ASSERT returns from this function
        // alone, so make_type would still hand back the id of a type without its super type, with
        // the test marked as failed.
        ASSERT_EQ(1, dbt_start());
        ASSERT_EQ(1, dbcv_set_supertype(type, super));
        ASSERT_EQ(1, dbt_commit(1));
    }
    // A value cell: a string (in the fixture's context), an integer or a boolean.
    dval str(const char* text) {
        // The cell holds the address of the dstr as an integer, and the dstr belongs to mtx_, so
        // the cell must not be used after that context is gone. The length comes from strlen, so
        // text must not be null.
        dval v{};
        dstr* s = dstr_create(mtx_, text, std::strlen(text));
        dval_set(&v, BT_STRING, INIT | ABSP, mtx_, reinterpret_cast<intptr_t>(s));
        return v;
    }
    static dval num(int bt, int32_t n) {
        // The number sits in the cell itself, so no context is involved and MTXID_BAD stands in
        // its place.
        dval v{};
        dval_set(&v, bt, INIT, MTXID_BAD, n);
        return v;
    }
    // The text form of a built-in value: "void", a number or the text.
    std::string builtin(int32_t cv, const char* name) {
        const am_builtin* b = am_builtin_attr_find(cv, name);
        // A name that is no built-in gives "(none)" and a read that goes wrong gives "(failed)",
        // so a case can tell the two apart.
        if (!b) return "(none)";
        dval v{};
        if (!am_builtin_value(cv, b, mtx_, &v)) return "(failed)";
        EXPECT_TRUE(dval_is_generic(&v)) << name;
        if (!dval_has_init(&v) || dval_raw_basetype(&v) == BT_VOID) return "void";
        if (const char* t = mseam_text(&v)) return t;
        // The base type goes in front of the number so that equal numbers of different types
        // differ: a boolean 0 reads "2:0", a time of 5 reads "10:5".
        return std::to_string(dval_raw_basetype(&v)) + ":" + std::to_string(dval_get_ival(&v));
    }
    int set(int32_t cv, const char* name, const dval& v) {
        // The result of the find is passed on unchecked, so name must be that of a built-in
        // attribute.
        return am_set_builtin_value(cv, am_builtin_attr_find(cv, name), &v);
    }
    // Callers compare two readings of this count, so statements run during setup do not matter.
    int lookups() const { return sql_runs("atinfo2_qid0"); }
};

TEST_P(Attrs, InheritedLookupCachesTheChain) {
    // Built from the far end, because each type needs the id of its super type: x is of type t1,
    // then t1 -> t2 -> t3, and the attribute sits on t3.
    const int32_t t3 = make_type("cvtype", "t3", fx::B_CVTYPE, 0);
    const int32_t t2 = make_type("cvtype", "t2", fx::B_CVTYPE, t3);
    const int32_t t1 = make_type("cvtype", "t1", fx::B_CVTYPE, t2);
    const int32_t x = new_cv("thing", "x", t1);
    const ENTID color = add_attr(t3, "color", fx::AT_STRING, stored_string("red"));
    // Setup may have filled the caches; emptied here, the slots and the statement count below come
    // from the one lookup.
    mgrs_uncache();

    const int before = lookups();
    EXPECT_EQ(color, am_attr_lookup(x, "color", 1));
    const int first = lookups() - before;
    EXPECT_GE(first, 3);  // x, t1 and t2 asked the database (t3's row may be in the attribute cache)
    // Everything on the way is cached: the own answers of x, t1, t2 and the inherited ones.
    struct Want {
        int32_t cv;
        int inherit;
        bool found;
    };
    // The slots in the order they are filled. On the way up x, t1 and t2 each record a miss for
    // themselves (inherit 0); t3 has the attribute, and the inherited answer is then recorded for
    // t3, t2, t1 and x on the way back. That makes 3 + 4 = 7 entries.
    const Want want[] = {{x, 0, false}, {t1, 0, false}, {t2, 0, false}, {t3, 1, true},
                         {t2, 1, true}, {t1, 1, true},  {x, 1, true}};
    ASSERT_EQ(static_cast<int>(std::size(want)), testhooks::am_cache_count());
    for (int i = 0; i < testhooks::am_cache_count(); ++i) {
        int32_t cv = 0;
        int inherit = 0;
        const char* name = nullptr;
        ENTID id{};
        ASSERT_EQ(1, testhooks::am_cache_entry(i, &cv, &inherit, &name, &id));
        EXPECT_EQ(want[i].cv, cv) << i;
        EXPECT_EQ(want[i].inherit, inherit) << i;
        EXPECT_STREQ("color", name);
        // A miss is kept as ENTID_NULL, so absence is remembered as well as presence.
        EXPECT_EQ(want[i].found ? color : ENTID_NULL, id) << i;
    }
    // Asked again, along the chain or on its own, without a statement.
    EXPECT_EQ(color, am_attr_lookup(x, "color", 1));
    // The inherit flag is part of the key: the same name on t1 is a miss with 0 and found with 1,
    // as the slots above show.
    EXPECT_EQ(ENTID_NULL, am_attr_lookup(t1, "color", 0));
    EXPECT_EQ(color, am_attr_lookup(t2, "color", 1));
    EXPECT_EQ(before + first, lookups());

    // The questions about it.
    EXPECT_EQ(t3, am_attr_owner(x, "color"));
    EXPECT_EQ(fx::AT_STRING, am_attr_type(x, "color", 1));
    EXPECT_EQ(0, am_attr_type(x, "color", 0));
    EXPECT_EQ(1, am_attr_exists(x, "color", 1));
    EXPECT_EQ(0, am_attr_exists(x, "color", 0));
    EXPECT_EQ(ENTID_NULL, am_attr_lookup_inherited(x, "color"));  // a string, no method
    char** own = am_attr_list(x, mtx_, 0, 0);
    char** all = am_attr_list(x, mtx_, 0, 1);
    // Both lists end with a null pointer, which is what the two loops count up to.
    int n_own = 0, n_all = 0;
    while (own[n_own]) ++n_own;
    while (all[n_all]) ++n_all;
    // x has no attribute of its own, so its list is the built-ins alone. With inheritance "color"
    // comes behind them, at index AM_BUILTIN_COUNT.
    EXPECT_EQ(AM_BUILTIN_COUNT, n_own);
    EXPECT_EQ(AM_BUILTIN_COUNT + 1, n_all);
    EXPECT_STREQ("color", all[AM_BUILTIN_COUNT]);
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

TEST_P(Attrs, CacheReplacesRoundRobin) {
    const int32_t cv = new_cv("file", "r.c", fx::T_FILE);
    mgrs_uncache();
    // With inherit 0 a lookup adds one entry, so 512 different names fill slots 0 to 511 and the
    // next position is back at 0.
    for (int i = 0; i < 512; ++i) am_attr_lookup(cv, ("n" + std::to_string(i)).c_str(), 0);
    EXPECT_EQ(512, testhooks::am_cache_count());
    EXPECT_EQ(0, testhooks::am_cache_next());
    auto slot_name = [](int slot) {
        int32_t c = 0;
        int inherit = 0;
        const char* name = nullptr;
        ENTID id{};
        testhooks::am_cache_entry(slot, &c, &inherit, &name, &id);
        // A std::string must not be built from a null pointer, so a slot without a name gives the
        // empty text.
        return std::string(name ? name : "");
    };
    // The 513th name takes slot 0 from n0 and the next one takes slot 1 from n1, while slot 2
    // still holds n2.
    am_attr_lookup(cv, "n512", 0);
    EXPECT_EQ("n512", slot_name(0));
    EXPECT_EQ(1, testhooks::am_cache_next());
    am_attr_lookup(cv, "n513", 0);
    EXPECT_EQ("n513", slot_name(1));
    EXPECT_EQ(2, testhooks::am_cache_next());
    EXPECT_EQ("n2", slot_name(2));
    // n0 is gone and asks the database again; n2 is still answered from the cache.
    int before = lookups();
    // n2 has to be asked before n0: the miss for n0 is stored at the next position, slot 2, and
    // would push n2 out.
    am_attr_lookup(cv, "n2", 0);
    EXPECT_EQ(before, lookups());
    am_attr_lookup(cv, "n0", 0);
    EXPECT_EQ(before + 1, lookups());

    // Keys compare whole names, also beyond 32 characters.
    const std::string long_a = std::string(40, 'a') + "1", long_b = std::string(40, 'a') + "2";
    before = lookups();
    am_attr_lookup(cv, long_a.c_str(), 0);
    am_attr_lookup(cv, long_b.c_str(), 0);
    // The two names have 41 characters and differ in the last. With a shortened key the second
    // would be answered by the first one's entry, and the count would grow by 1 instead of 2.
    EXPECT_EQ(before + 2, lookups());
}

TEST_P(Attrs, MethodLookupNeedsAMethodType) {
    const int32_t method_type = make_type("attype", "script", fx::B_ATTYPE, fx::AT_METHOD);
    const int32_t cv = new_cv("file", "m.c", fx::T_FILE);
    const ENTID by_int = add_attr(cv, "count", fx::AT_INTEGER, stored_integer(3));
    const ENTID by_checked = add_attr(cv, "label", fx::AT_CHECKED, stored_string("x"));
    const ENTID by_method = add_attr(cv, "run", fx::AT_METHOD, stored_string(".func run() : integer\n fret #1\n.endfunc\n"));
    // The source is empty and the attribute is still found below: the lookup goes by the type and
    // does not look for a method body.
    const ENTID by_script = add_attr(fx::T_FILE, "pre_thing", method_type, stored_string(""));
    EXPECT_EQ(by_int, am_attr_lookup(cv, "count", 1));
    EXPECT_EQ(ENTID_NULL, am_attr_lookup_inherited(cv, "count"));
    // The type of "label" leads to string and not to the method type. That is an ordinary "no
    // method", ENTID_NULL without a message.
    EXPECT_EQ(ENTID_NULL, am_attr_find(cv, "label"));
    EXPECT_NE(ENTID_NULL, by_checked);
    EXPECT_EQ(by_method, am_attr_find(cv, "run"));
    // Inherited from the type, through a type whose super type is tav_method.
    EXPECT_EQ(by_script, am_attr_find(cv, "pre_thing"));
    EXPECT_EQ(ENTID_NULL, am_attr_find(cv, "absent"));
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

TEST_P(Attrs, TypeChainsWithoutBuiltinBase) {
    // A type that ends without a built-in type.
    const int32_t loose = make_type("attype", "loose", fx::B_ATTYPE, 0);
    const int32_t cv = new_cv("file", "t.c", fx::T_FILE);
    add_attr(cv, "odd", loose, stored_string("x"));
    EXPECT_EQ(nullptr, am_attype_record(loose));
    EXPECT_EQ(std::vector<int>{13700}, stack_ids());
    estack_clear(0);
    // The attribute exists but its type cannot be resolved, so the answer is ENTID_BAD, a failure,
    // and not the ENTID_NULL of an attribute that is no method.
    EXPECT_EQ(ENTID_BAD, am_attr_find(cv, "odd"));
    EXPECT_EQ(std::vector<int>{13700}, stack_ids());
    estack_clear(0);
    // Corrupt chains that loop end with 13700 too, for types and for inherited lookups.
    const int32_t a = make_type("attype", "a", fx::B_ATTYPE, 0);
    const int32_t b = make_type("attype", "b", fx::B_ATTYPE, a);
    // The loop can be closed only now, since a had to exist before b could name it: a -> b -> a.
    set_super(a, b);
    EXPECT_EQ(nullptr, am_attype_record(a));
    EXPECT_EQ(std::vector<int>{13700}, stack_ids());
    estack_clear(0);
    const int32_t c1 = make_type("cvtype", "c1", fx::B_CVTYPE, 0);
    const int32_t c2 = make_type("cvtype", "c2", fx::B_CVTYPE, c1);
    set_super(c1, c2);
    const int32_t looped = new_cv("thing", "looped", c1);
    // A walk that merely followed the super types would circle between c1 and c2 without end. It
    // has to give up, and the caller learns of it by ENTID_BAD.
    EXPECT_EQ(ENTID_BAD, am_attr_lookup(looped, "q", 1));
    EXPECT_EQ(std::vector<int>{13700}, stack_ids());
    estack_clear(0);
    // The chain of the fixture's own type reaches string.
    const am_attype* row = am_attype_record(fx::AT_CHECKED);
    ASSERT_NE(nullptr, row);
    // The record is that of the built-in type at the end of the chain.
    EXPECT_STREQ("string", row->name);
}

TEST_P(Attrs, LookupFailureCachesNothing) {
    const int32_t cv = new_cv("file", "f.c", fx::T_FILE);
    mgrs_uncache();
    testhooks::sqlc_inject("atinfo2_qid0", testhooks::SqlcOp::Execute, 1, sqlc::SQL_ERROR, 0);
    EXPECT_EQ(ENTID_BAD, am_attr_lookup(cv, "x", 0));
    // A failure kept as a miss would hide the attribute from later lookups. As nothing is stored,
    // the same lookup below reaches the database and records the real miss.
    EXPECT_EQ(0, testhooks::am_cache_count());
    EXPECT_FALSE(stack_ids().empty());
    estack_clear(0);
    EXPECT_EQ(ENTID_NULL, am_attr_lookup(cv, "x", 0));
    EXPECT_EQ(1, testhooks::am_cache_count());
    // A failure further up the chain: the answers before it stay, the failed ones are not kept.
    testhooks::sqlc_inject("atinfo2_qid0", testhooks::SqlcOp::Execute, 2, sqlc::SQL_ERROR, 0);
    // The injection lets the first execution pass, which is cv's own miss and is cached, and fails
    // the second, made for its type.
    EXPECT_EQ(ENTID_BAD, am_attr_lookup(cv, "y", 1));
    EXPECT_EQ(2, testhooks::am_cache_count());  // x, and y of cv itself
    estack_clear(0);
    EXPECT_EQ(ENTID_NULL, am_attr_lookup(cv, "y", 1));
}

TEST_P(Attrs, BuiltinValuesAndNames) {
    const int32_t cv = new_cv("file", "v.c", fx::T_FILE, fx::S_NEW, "alice", "2");
    struct Case {
        const char* name;
        std::string value;
    };
    // Names must match in full and in case, so "Owner", "stat" and the empty name are no
    // built-ins. release and is_product are, but hold no value here and read as void.
    const Case cases[] = {
        {"create_time", "10:946684800"}, {"cvtype", "file"},    {"is_asm", "2:0"},     {"is_model", "2:0"},
        {"is_product", "void"},          {"name", "v.c"},       {"owner", "alice"},    {"release", "void"},
        {"status", "new"},               {"subsystem", "fx"},   {"version", "2"},      {"Owner", "(none)"},
        {"modify_time", "10:946684800"}, {"stat", "(none)"},    {"", "(none)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, builtin(cv, c.name)) << c.name;
    EXPECT_EQ("2:1", builtin(fx::MODEL, "is_asm"));
    EXPECT_EQ("released", builtin(fx::MODEL, "status"));
    const char* const* names = am_builtin_names();
    std::string all;
    // A blank follows each name, hence the one at the end of the expected text.
    for (int i = 0; names[i]; ++i) all += std::string(names[i]) + " ";
    EXPECT_EQ("create_time cvtype is_asm is_model is_product modify_time name owner release status subsystem version ",
              all);
    // The indexes of the last and the first name in the list are checked, so a table shifted
    // against its constants would show.
    EXPECT_EQ(AM_BI_VERSION, am_builtin_attr_find(cv, "version")->index);
    EXPECT_EQ(AM_BI_CREATE_TIME, am_builtin_attr_find(cv, "create_time")->index);
    // Built-in attributes are present on every object version and have their types.
    EXPECT_EQ(1, am_attr_exists(cv, "owner", 0));
    EXPECT_EQ(cv, am_attr_owner(cv, "owner"));
    EXPECT_EQ(fx::AT_TIME, am_attr_type(cv, "modify_time", 0));
    // The third argument keeps the attributes of one type. Of the built-ins the three flags are
    // left, in list order, and index 3 is the terminator.
    char** flags = am_attr_list(cv, mtx_, fx::AT_BOOLEAN, 0);
    ASSERT_NE(nullptr, flags);
    EXPECT_STREQ("is_asm", flags[0]);
    EXPECT_STREQ("is_product", flags[2]);
    EXPECT_EQ(nullptr, flags[3]);
    // Object version 0 gives an empty list and not a null pointer.
    char** none = am_attr_list(0, mtx_, 0, 1);
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(nullptr, none[0]);
}

TEST_P(Attrs, SetBuiltinValueRules) {
    const int32_t cv = new_cv("file", "s.c", fx::T_FILE);
    const std::string id = std::to_string(cv);
    struct Case {
        const char* user;
        int privileges;  // -1: the role's
        const char* name;
        dval value;
        int ok;
        int message;
    };
    // The rows run in order on one object version and build on each other. cvtype is refused with
    // the role's privileges and accepted with 0x4000, while is_asm and is_model are refused even
    // with 0x4000. After the owner row the object version belongs to bob, and alice's later
    // changes still succeed.
    const Case cases[] = {
        {"alice", -1, "cvtype", str("dir"), 0, 13707},
        {"alice", 0x4000, "is_asm", num(BT_BOOLEAN, 1), 0, 13707},
        {"alice", 0x4000, "is_model", num(BT_BOOLEAN, 1), 0, 13707},
        {"alice", -1, "name", num(BT_INTEGER, 5), 0, 13704},
        {"alice", -1, "name", str("bad/name"), 0, 7210},
        {"alice", -1, "create_time", num(BT_TIME, 5), 0, 13709},
        {"vrk_root", -1, "create_time", num(BT_TIME, 5), 1, 0},
        {"alice", -1, "owner", str("bob"), 1, 0},
        {"alice", 0x4000, "cvtype", str("dir"), 1, 0},
        {"alice", -1, "is_product", num(BT_BOOLEAN, 1), 1, 0},
        {"alice", -1, "release", str("r1"), 1, 0},
        {"alice", -1, "status", str("working"), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.name);
        as_user(c.user);
        // Must follow as_user, which brings in the role's own privileges that the row's value
        // replaces.
        if (c.privileges != -1) rfc_set_privileges(c.privileges);
        EXPECT_EQ(c.ok, set(cv, c.name, c.value));
        if (c.message) {
            ASSERT_FALSE(stack_ids().empty());
            // The first id in the list is compared, so further messages may stand behind it.
            EXPECT_EQ(c.message, stack_ids()[0]);
        } else {
            EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
        }
        estack_clear(0);
        // Holds after refusals too: a transaction left open would enclose the next row's change.
        EXPECT_EQ(0, dbt_intransac());
    }
    EXPECT_EQ("10:5", builtin(cv, "create_time"));
    EXPECT_EQ("bob", builtin(cv, "owner"));
    EXPECT_EQ("dir", builtin(cv, "cvtype"));
    // The text "dir" was resolved to a type, so the reference has moved and not just the name.
    EXPECT_EQ(fx::T_DIR, cvm_type(cv));
    EXPECT_EQ("2:1", builtin(cv, "is_product"));
    EXPECT_EQ("r1", builtin(cv, "release"));
    EXPECT_EQ("working", builtin(cv, "status"));
    EXPECT_EQ("2:0", builtin(cv, "is_asm"));
    // Touched by each change except the two times; one attribute event each (the status change
    // sends its own).
    EXPECT_GT(dbcv_modify_time(cv), 946684800);
    const std::vector<std::string> got = events();
    std::vector<std::string> attr_events;
    // rfind from position 0 is a prefix test; events that begin differently are dropped here.
    for (const std::string& e : got)
        if (e.rfind("Q|3|", 0) == 0) attr_events.push_back(e);
    EXPECT_EQ((std::vector<std::string>{"Q|3|" + id + "|create_time", "Q|3|" + id + "|owner", "Q|3|" + id + "|cvtype",
                                        "Q|3|" + id + "|is_product", "Q|3|" + id + "|release"}),
              attr_events);
    // Clearing the two optional ones.
    ASSERT_EQ(1, dbt_start());
    EXPECT_EQ(1, am_builtin_clear(cv, am_builtin_attr_find(cv, "is_product")));
    EXPECT_EQ(1, am_builtin_clear(cv, am_builtin_attr_find(cv, "release")));
    // The owner is not optional and cannot be cleared. The refusal does not spoil the open
    // transaction: the commit succeeds and the two clearings before it hold.
    EXPECT_EQ(0, am_builtin_clear(cv, am_builtin_attr_find(cv, "owner")));
    ASSERT_EQ(1, dbt_commit(1));
    EXPECT_EQ("void", builtin(cv, "is_product"));
    EXPECT_EQ("void", builtin(cv, "release"));
}

TEST_P(Attrs, ChangeBuiltinMethodDecides) {
    const int32_t cv = new_cv("file", "keep.c", fx::T_FILE);
    // The method sits on the file type and applies to cv by inheritance. It answers false for
    // "name" and true for other names, so the first set below is refused and the second goes
    // through.
    add_method(fx::T_FILE, "change_builtin", R"(.file "change_builtin.tv"
.func change_builtin(cv : compver, a : string, v : generic) : boolean
    push    %a
    equal   "name"
    jump.true no
    fret    #1:boolean
no: fret    #0:boolean
.endfunc
)");
    EXPECT_EQ(0, set(cv, "name", str("renamed.c")));
    EXPECT_EQ("keep.c", builtin(cv, "name"));
    EXPECT_EQ(1, set(cv, "owner", str("bob"))) << stack_dump();
    EXPECT_EQ("bob", builtin(cv, "owner"));
}

TEST_P(Attrs, ProtectionAndDependencyOfTypes) {
    const int32_t cv = new_cv("file", "p.c", fx::T_FILE);
    // A subtype of string with settings of its own: is_protected is an integer where a boolean is
    // wanted, is_dependency a proper false.
    const int32_t odd = make_type("attype", "odd", fx::B_ATTYPE, fx::AT_STRING);
    add_attr(odd, "is_protected", fx::AT_INTEGER, stored_integer(3));
    add_attr(odd, "is_dependency", fx::AT_BOOLEAN, stored_boolean(false));
    add_attr(cv, "c", fx::AT_CHECKED, stored_string("x"));
    add_attr(cv, "s", fx::AT_STRING, stored_string("x"));
    add_attr(cv, "o", odd, stored_string("x"));
    EXPECT_EQ(0, am_attr_is_protected(cv, "c"));
    EXPECT_EQ(1, am_attr_is_protected(cv, "s"));
    // An attribute that does not exist counts as protected, as does a built-in one, and neither
    // leaves a message.
    EXPECT_EQ(1, am_attr_is_protected(cv, "missing"));
    EXPECT_EQ(1, am_attr_is_protected(cv, "owner"));
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
    // The integer is_protected cannot be used. It is reported with 13503 and the answer falls back
    // to protected, the stricter of the two.
    EXPECT_EQ(1, am_attr_is_protected(cv, "o"));
    EXPECT_EQ(std::vector<int>{13503}, stack_ids());
    estack_clear(0);
    EXPECT_EQ(1, am_is_dependency(cv, "c"));  // void: a dependency
    EXPECT_EQ(0, am_is_dependency(cv, "o"));
    EXPECT_EQ(1, am_is_dependency(cv, "s"));
    EXPECT_TRUE(estack_is_empty(0)) << stack_dump();
}

TEST_P(Attrs, NamesAndAbsentAttributes) {
    const int32_t cv = new_cv("file", "n.c", fx::T_FILE);
    EXPECT_EQ(0, am_attr_exists(cv, "no way", 0));
    ASSERT_FALSE(stack_ids().empty());
    EXPECT_EQ(13510, stack_ids()[0]);
    estack_clear(0);
    // One character too many is refused with the same message as the blank in the name above.
    EXPECT_EQ(0, am_attr_exists(cv, std::string(33, 'a').c_str(), 0));
    EXPECT_EQ(13510, stack_ids()[0]);
    estack_clear(0);
    EXPECT_EQ(0, am_attr_owner(cv, "missing"));
    // The object version is named by subsystem, type, name and version: fx, file, n.c and 1.
    EXPECT_EQ("Attribute 'missing' does not exist for fx/file/n.c/1.", stack_text(13506));
    estack_clear(0);
    // 0 stands for no object version and finds nothing, while a negative id is a failure.
    EXPECT_EQ(ENTID_NULL, am_attr_lookup(0, "owner", 1));
    EXPECT_EQ(ENTID_BAD, am_attr_lookup(-1, "owner", 1));
    // A built-in type object version missing from the repository: 13702.
    exec("delete from compver where id = 6");
    // The row was deleted by plain SQL, unnoticed by the managers; the reset makes the built-in
    // types be read again.
    testhooks::am_reset();
    EXPECT_EQ(nullptr, am_attype_by_cv(fx::AT_STRING));
    EXPECT_EQ(std::vector<int>{13702}, stack_ids());
}

// TEST_P alone describes the tests; they run for the parameters given by an instantiation.
INSTANTIATE_MODEL_TESTS(Attrs);

}  // namespace am_test
