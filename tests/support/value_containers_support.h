// Helpers of the array, table and record tests: values built from their text form, nil containers
// over interned prototypes, and a recorder of the executor's pointer hooks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/value/dstr.h"
#include "runtime/value/dval.h"
#include "runtime/value/exec_hooks.h"
#include "value_test_support.h"

namespace valuetest {

// The value written as `text`, read in mtx (the reading must succeed and use the whole text).
inline dval parse(MTXID mtx, const std::string& text, bool deep = false) {
    dval d{};
    EXPECT_EQ(read_exact(mtx, text, &d, deep), (long)text.size()) << text;
    return d;
}

inline std::string show(MTXID mtx, const dval* d, bool deep = false) {
    dstr* s = deep ? dval_serialize_deep(mtx, nullptr, d) : dval_serialize(mtx, nullptr, d);
    EXPECT_NE(s, nullptr);
    return s ? std::string(dstr_text(s), (size_t)dstr_length(s)) : std::string("<none>");
}

// A nil array of the prototype's type, owned by mtx.
inline dval nil_array(MTXID mtx, const dval& proto) {
    dval* p = dutl_intern_proto(&proto, nullptr);
    EXPECT_NE(p, nullptr);
    return cell(BT_ARRAY, ABSP, mtx, (intptr_t)p);
}

inline dval nil_table(MTXID mtx, const dval& key_proto, const dval& value_proto) {
    dval* p = dutl_intern_proto(&key_proto, &value_proto);
    EXPECT_NE(p, nullptr);
    return cell(BT_TABLE, ABSP, mtx, (intptr_t)p);
}

// Records every report of the executor's pointer hooks while installed.
struct HookRecorder {
    struct Move {
        dval* lo;
        dval* hi;
        dval* to;
    };
    std::vector<Move> moves;
    std::vector<std::pair<dval*, dval*>> gone;
    bool watching = true;  // what the executor answers when asked whether removals concern it

    static HookRecorder*& current() {
        static HookRecorder* r = nullptr;
        return r;
    }
    HookRecorder() {
        current() = this;
        exec_pointer_hooks h{[]() { return 1; },
                             [](dval* lo, dval* hi, dval* to) {
                                 current()->moves.push_back({lo, hi, to});
                                 return 1;
                             },
                             [](dval* lo, dval* hi) {
                                 current()->gone.emplace_back(lo, hi);
                                 return 1;
                             },
                             []() { return current()->watching ? 1 : 0; }};
        exec_hooks_install(&h);
    }
    ~HookRecorder() {
        exec_hooks_install(nullptr);
        current() = nullptr;
    }
    void clear() {
        moves.clear();
        gone.clear();
    }
};

}  // namespace valuetest
