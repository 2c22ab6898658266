#include "builtins/platns.h"

#include "platform/netapi.h"
#include "platform/pref.h"
#include "platform/prod.h"

namespace {
const char kOptions[] = "Options";
}  // namespace

const char* Get_option(const char* key) { return pref_Get(kOptions, key); }

void Opt_set_tty_mode(int32_t flag) { prod_SetModeTty(flag); }

int32_t Opt_in_tty_mode() { return prod_GetModeTty(); }

const char* Dflt_get_value(const char* key, ccall_text_arg found) {
    if (pref_IsThere(kOptions, key)) {
        ccall_text_arg_set(found, "T");
        return pref_Get(kOptions, key);
    }
    ccall_text_arg_set(found, "F");
    return "";
}

int32_t Dflt_set_value(const char* key, const char* value) { return pref_Set(kOptions, key, value, 1); }

int32_t Dflt_save(const char* file) { return pref_Write(file); }

int32_t Dflt_load(const char*) { return 0; }

int32_t Net_Ccall_GetPort(const char* service, const char* protocol) {
    return static_cast<int32_t>(static_cast<uint32_t>(Net_GetPort(service, protocol)) & 0xFFFFu);
}
