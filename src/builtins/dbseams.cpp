#include "builtins/dbseams.h"

#include "builtins/tavio.h"
#include "db/dbhooks.h"
#include "model/mseam.h"
#include "rfc/prodadm.h"
#include "runtime/mtx.h"
#include "tav/interp.h"

namespace {

// The calls the layer makes: no arguments, or a text and an integer. Anything else is not called.
int db_call(const char* module, const char* function, const dbhook_arg* args, int nargs) {
    MTXID mtx = mtx_open(__FILE__, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    int rc = 0;
    switch (nargs) {
    case 0: rc = interp_call_by_name(mtx, BT_VOID, 0, nullptr, module, function); break;
    case 2:
        if (args[0].is_text && !args[1].is_text) {
            rc = interp_call_by_name(mtx, BT_VOID, 0, nullptr, module, function,
                                     {interp_arg::string(args[0].text), interp_arg::integral(BT_INTEGER, args[1].ival)});
        }
        break;
    default: break;
    }
    mtx_destroy(mtx);
    return rc;
}

// The layer names the standard output 1 and the standard error stream 2.
void db_log(int stream, const char* text) { Tavio_log_message(stream == 2 ? TAVIO_STDERR : TAVIO_STDOUT, text); }

}  // namespace

void dbseams_install() {
    dbhook_set_call(db_call);
    dbhook_set_log(db_log);
    dbhook_set_admin(prodadm_FetchAdminUserInfo);
    // Access control asks the administration records for the administrator's name (cached there).
    mseam_set_admin_name(prodadm_GetAdminUserName);
}
