#include "builtins/tavlib.h"

#include <cstdio>
#include <string>

#include "platform/path.h"
#include "tav/obj/oimg.h"
#include "tav/obj/omgr.h"
#include "tav/obj/orec.h"
#include "tav/xcon.h"

namespace {
int32_t g_verbose = 0;

void say(const char* text) {
    if (!g_verbose) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}
}  // namespace

int32_t Tavlib_add_tvlib(const char* path) {
    if (path == nullptr) return 0;
    oset* set = exec_objset_or_null();
    if (set == nullptr) return 0;
    // Path_MakeAbsolute answers in a static buffer that the library code may use again: copy first.
    std::string full;
    if (Path_IsAbsolute(path)) {
        full = path;
    } else {
        const char* abs = Path_MakeAbsolute(path);
        if (abs == nullptr) return 0;
        full = abs;
    }
    return omgr_add_library(set, full.c_str());
}

int32_t Tavlib_add_slib(const char* path) { return Tavlib_add_tvlib(path); }

void Tavlib_set_verbose(int32_t flag) { g_verbose = flag != 0 ? 1 : 0; }

int32_t Tavlib_get_verbose() { return g_verbose; }

int32_t Tavlib_have_module(const char* module) {
    oset* set = exec_objset_or_null();
    if (set == nullptr || module == nullptr) return 0;
    return omgr_have_module(set, module) ? 1 : 0;
}

int32_t Tavlib_have_function(const char* module, const char* function) {
    oset* set = exec_objset_or_null();
    const int32_t m = set != nullptr && module != nullptr ? omgr_find_module(set, module) : OBJID_BAD;
    if (m == OBJID_BAD) {
        say("getobjid returned OBJID_BAD\n");
        return 0;
    }
    if (function == nullptr) return 0;
    oimg_set_debug(g_verbose);
    int32_t found = 0;
    oseg* fsyms = omgr_lock_segment(set, m, OSID_FSYM);
    if (fsyms == nullptr) {
        say("lockseg returned nil fsymseg\n");
    } else {
        oseg* names = omgr_lock_segment(set, m, OSID_NAMES);
        if (names == nullptr) {
            say("lockseg returned nil strsseg\n");
        } else {
            found = fsym_find(fsyms, names, function, 0) != nullptr ? 1 : 0;
            omgr_unlock_segment(set, m, OSID_NAMES);
        }
        omgr_unlock_segment(set, m, OSID_FSYM);
    }
    oimg_set_debug(0);
    return found;
}

namespace testhooks {
void tavlib_reset() { g_verbose = 0; }
}  // namespace testhooks
