// The methods of compver and bindsite values, reached by assembled Tavrin code on the fixture
// repository: every method number of both families is called once with a value receiver and once
// with a nil one; a few shapes are checked in detail.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "db/dbcv.h"
#include "db/dbs.h"
#include "model/bsm.h"
#include "model/cvm.h"
#include "runtime/estack.h"
#include "support/model_fixture.h"
#include "tav/methods.h"

namespace mmeth_test {

using S = std::string;

// Arguments pushed for a parameter of each kind.
S push_arg(const method_param& p, const char* site) {
    if (p.rule == MTR_ARRAY_OF) return p.basetype == BT_STRING ? "    push    %sa\n" : "    push    %ga\n";
    switch (p.basetype) {
    case BT_STRING: return "    push    \"x\"\n";
    case BT_CV: return "    push    %p\n";
    case BT_BSITE: return S("    push    %") + site + "\n";
    case BT_INTEGER: return "    ipush   #0\n";
    case BT_BOOLEAN: return "    ipush   #0:boolean\n";
    case BT_TIME: return "    ipush   #0:time\n";
    default: return "    push    \"g\"\n";
    }
}

// One function per method and receiver kind: m_<family>_<n>(c, b, p) calls the method on c (or b),
// n_<family>_<n>() on a nil receiver.
S listing(std::vector<std::pair<int, int>>* calls) {
    S out = ".file \"mtab.tv\"\n";
    for (int i = 0; method_table[i].name; ++i) {
        const method_record& m = method_table[i];
        const bool cv = m.basetype == BT_CV && m.family == OPC_CV;
        const bool bs = m.basetype == BT_BSITE && m.family == OPC_BSITE;
        if (!cv && !bs) continue;
        const S fam = cv ? "cv" : "bsite";
        S args, nil_args;
        for (const method_param& p : m.params)
            if (p.name) {
                args += push_arg(p, "b");
                nil_args += push_arg(p, "bb");
            }
        const S n = std::to_string(m.number);
        const S call = "    " + fam + "." + n + " " + (cv ? "%c" : "%b") + "\n    pop/1\n    fret    #1:boolean\n.endfunc\n";
        out += ".func m_" + fam + "_" + n +
               "(c : compver, b : bindsite, p : compver, sa : array of string, ga : array of generic) : boolean\n" +
               args + call;
        out += ".func n_" + fam + "_" + n +
               "(bb : bindsite, p : compver, sa : array of string, ga : array of generic) : boolean\n" +
               ".local c : compver\n.local b : bindsite\n" + nil_args + call;
        calls->push_back({cv ? BT_CV : BT_BSITE, m.number});
    }
    return out;
}

class ValueMethods : public ModelTest {};

TEST_P(ValueMethods, EveryNumberOfBothFamiliesIsReached) {
    std::vector<std::pair<int, int>> calls;
    load_listing("mtab", listing(&calls));
    ASSERT_FALSE(HasFatalFailure());
    const std::set<int> cv_nil = {35, 175, 51, 65, 133, 88, 90};
    const std::set<int> cv_none = {113, 121, 150, 151};
    const std::set<int> bs_none = {93};
    // Deleting methods last, so that the others find their receivers.
    std::stable_partition(calls.begin(), calls.end(), [](const std::pair<int, int>& c) { return c.second != 52 && c.second != 89; });
    ASSERT_GE(calls.size(), 93u + 30u);

    const int32_t p = cvm_create("fx", "project", "app", "1", fx::MODEL);
    const int32_t f = cvm_create("fx", "file", "a.c", "1", fx::MODEL);
    ASSERT_GT(f, 0) << stack_dump();
    const int32_t site = bsm_create("root", p, fx::BS_MEMBER, "", 0);
    ASSERT_GT(site, 0) << stack_dump();
    ASSERT_EQ(1, bsm_bind(site, p, f));
    estack_clear(0);
    dval sa{}, ga{};
    ASSERT_EQ(1, dval_make_string_array(mtx_, nullptr, &sa));
    ASSERT_EQ(1, dval_make_generic_array(mtx_, nullptr, 0, &ga));
    for (const auto& [bt, number] : calls) {
        const S fam = bt == BT_CV ? "cv" : "bsite";
        const bool none = bt == BT_CV ? cv_none.count(number) > 0 : bs_none.count(number) > 0;
        int32_t answer = 0;
        interp_call_by_name(mtx_, BT_BOOLEAN, 0, &answer, "mtab", ("m_" + fam + "_" + std::to_string(number)).c_str(),
                            {interp_arg::integral(BT_CV, f), interp_arg::integral(BT_BSITE, site),
                             interp_arg::integral(BT_CV, p), interp_arg::value(&sa), interp_arg::value(&ga)});
        const bool unknown = stack_dump().find("unknown method") != S::npos;
        EXPECT_EQ(none, unknown) << fam << " " << number << "\n" << stack_dump();
        estack_clear(0);
        // A nil receiver: accepted by the few that make their receiver, else 4300.
        const bool nil_ok = bt == BT_CV ? cv_nil.count(number) > 0 : number == 51;
        answer = 0;
        interp_call_by_name(mtx_, BT_BOOLEAN, 0, &answer, "mtab", ("n_" + fam + "_" + std::to_string(number)).c_str(),
                            {interp_arg::integral(BT_BSITE, site), interp_arg::integral(BT_CV, p),
                             interp_arg::value(&sa), interp_arg::value(&ga)});
        const std::vector<int> nil_ids = stack_ids();
        const bool uninitialized = std::find(nil_ids.begin(), nil_ids.end(), 4300) != nil_ids.end();
        if (!none && !nil_ok) {
            EXPECT_TRUE(uninitialized) << fam << " " << number << " nil\n" << stack_dump();
        }
        if (nil_ok) {
            EXPECT_FALSE(uninitialized) << fam << " " << number << " nil\n" << stack_dump();
        }
        estack_clear(0);
    }
}

// A compver made from -1 by Tavrin code is no object version: its methods are refused with 7103,
// never a stop of the engine.
TEST_P(ValueMethods, NegativeIdsAreRefusedNotAsserted) {
    load_listing("neg", R"(.file "neg.tv"
.func get() : boolean
.local c : compver
    ipush   #-1
    cast    -> compver
    passign %c
    cv.ui_info %c
    pop
    fret    #1:boolean
.endfunc
.func set() : boolean
.local c : compver
    ipush   #-1
    cast    -> compver
    passign %c
    push    "g"
    cv.set_ui_info %c
    fret    $0
.endfunc
)");
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* function;
        int ran;  // ui_info's cell shape fails the instruction; set_ui_info answers false
    };
    for (const Case& c : {Case{"get", 0}, Case{"set", 1}}) {
        SCOPED_TRACE(c.function);
        int32_t answer = 1;
        EXPECT_EQ(c.ran, interp_call_by_name(mtx_, BT_BOOLEAN, 0, &answer, "neg", c.function));
        if (c.ran) {
            EXPECT_EQ(0, answer);
        }
        const std::vector<int> ids = stack_ids();
        EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 7103)) << stack_dump();
        estack_clear(0);
    }
}

INSTANTIATE_MODEL_TESTS(ValueMethods);

}  // namespace mmeth_test
