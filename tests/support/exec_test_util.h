// Helpers of the executor tests: the error stack as (id, first text) pairs, and listings built
// from small instruction tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/estack.h"
#include "tav/exec.h"
#include "tav/interp.h"
#include "tav/methods.h"
#include "tav/trace.h"
#include "tav/xcon.h"

// Fresh executor state for a test, also when several run in one process.
inline void exec_test_fresh_state() {
    testhooks::exec_reset();
    testhooks::xcon_reset();
    testhooks::trace_reset();
    // The executor's family handlers went with its reset: the next interp_install() and
    // exec_install_method_handlers() put them back.
    testhooks::interp_reset();
    testhooks::methods_reset();
    estack_clear(0);
}

// Entries from the top down: message id and first argument text ("" when none).
inline std::vector<std::pair<int, std::string>> exec_test_errors() {
    std::vector<std::pair<int, std::string>> out;
    for (const estack_entry* e = estack_top(); e != nullptr; e = e->older)
        out.emplace_back(e->msg_id, e->args != nullptr && e->args->text != nullptr ? e->args->text : "");
    return out;
}

// True when some entry has the id and, when given, the first text.
inline bool exec_test_has_error(int id, const std::string& text = std::string()) {
    for (const auto& [eid, etext] : exec_test_errors())
        if (eid == id && (text.empty() || etext == text)) return true;
    return false;
}
