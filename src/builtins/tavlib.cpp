#include "builtins/tavlib.h"

#include <string>

#include "platform/path.h"
#include "tav/obj/omgr.h"
#include "tav/xcon.h"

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
