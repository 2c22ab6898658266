// Test helper of the call tests: wires the remote-call layer and the builtin tables into the
// executor as the engine program does, and reads error-stack entries.
#pragma once

#include <string>
#include <vector>

#include "builtins/bindings.h"
#include "builtins/tavlib.h"
#include "builtins/unix.h"
#include "db/dbs.h"
#include "rfc/rfc.h"
#include "runtime/estack.h"
#include "tav/call.h"
#include "tav/interp.h"
#include "tav/tavintr.h"

inline exec_call_services calls_rfc_services() {
    exec_call_services s{};
    s.rfc_call = rfc_call;
    s.rfc_make_call_header = rfc_make_call_header;
    s.rfc_parse_call_header = rfc_parse_call_header;
    s.rfc_addrs_equal = rfc_addrs_equal;
    s.rfc_timeout_set = rfc_timeout_set;
    s.rfc_set_last_activity = rfc_set_last_activity;
    s.rfc_reply_room = rfc_reply_room;
    s.have_module = Tavlib_have_module;
    s.have_function = Tavlib_have_function;
    s.set_verbose = Tavlib_set_verbose;
    return s;
}

// The executor with the remote-call layer, the request server and the builtins.
inline void calls_install() {
    const exec_call_services s = calls_rfc_services();
    exec_set_call_services(&s);
    rfc_set_request_handler(exec_rfc_serve);
    builtins_init();
    interp_install();
}

// Message ids on the error stack, newest first (the stack is left as it was).
inline std::vector<int> calls_stack_ids() {
    std::vector<int> ids;
    for (const estack_entry* e = estack_top(); e != nullptr; e = e->older) ids.push_back(e->msg_id);
    return ids;
}

inline bool calls_stack_has(int id) {
    for (int v : calls_stack_ids())
        if (v == id) return true;
    return false;
}
