// The engine program: a host for one Tavrin function. It wires the layers together (they sit
// beside and above the language engine, which reaches them only through what is installed here)
// and runs the start-up.
#include "builtins/bindings.h"
#include "builtins/dbseams.h"
#include "builtins/tavlib.h"
#include "builtins/unix.h"
#include "db/dbs.h"
#include "model/mseam.h"
#include "platform/crypt.h"
#include "rfc/crypter.h"
#include "rfc/rfc.h"
#include "rfc/rfcwait.h"
#include "tav/callback.h"
#include "tav/interp.h"
#include "tav/tavintr.h"

namespace {

int add_tvlib(const char* path) { return Tavlib_add_tvlib(path); }
int add_slib(const char* path) { return Tavlib_add_slib(path); }
int set_fd_limit(int limit) { return Unix_set_fd_limit(limit); }

// The session's privileges follow from its role through the security manager's Tavrin function.
int role_privileges(MTXID mtx, const char* role, int* privileges) {
    int32_t mask = 0;
    if (!interp_call_by_name(mtx, BT_INTEGER, 0, &mask, "security_manager", "get_privileges_by_role",
                             {interp_arg::string(role)})) {
        return 0;
    }
    *privileges = mask;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Child-process and signal callbacks are delivered as calls to the engine's own address under
    // the registering caller's privileges; the wait loop counts the calls it serves.
    static const callback_services callbacks{rfc_get_privileges, rfc_set_privileges, rfc_get_own_address,
                                             rfc_poll_while_waiting, rfc_wait};
    callback_set_services(&callbacks);
    rfc_set_call_counter(interp_call_count);
    rfc_set_role_lookup(role_privileges);
    dbseams_install();
    mseam_install();
    // A password kept in the user's rc file is read back through the password helper.
    crypt_set_rc_reader(crypter_read_rcfile);

    tavintr_services s{};
    s.add_tvlib = add_tvlib;
    s.add_slib = add_slib;
    s.set_fd_limit = set_fd_limit;
    s.dbs_close = dbs_close;
    s.dbs_file_value = dbs_file_value;
    s.set_request_handler = rfc_set_request_handler;
    s.set_poll_hook = rfc_set_poll_hook;
    s.poll_hook = callback_run_pending;
    s.set_daemon_sock = rfc_set_daemon_sock;
    s.install_builtins = builtins_init;
    s.call.rfc_call = rfc_call;
    s.call.rfc_make_call_header = rfc_make_call_header;
    s.call.rfc_parse_call_header = rfc_parse_call_header;
    s.call.rfc_addrs_equal = rfc_addrs_equal;
    s.call.rfc_timeout_set = rfc_timeout_set;
    s.call.rfc_set_last_activity = rfc_set_last_activity;
    s.call.rfc_reply_room = rfc_reply_room;
    s.call.have_module = Tavlib_have_module;
    s.call.peer_line = rfc_peer_line;
    s.call.have_function = Tavlib_have_function;
    s.call.set_verbose = Tavlib_set_verbose;
    return tavintr_main(argc, argv, &s);
}
