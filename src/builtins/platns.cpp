/*
 * Turns platform and administration calls into results a script can take, mostly by replacing a
 * null or a failure with a fixed text or number. The option and default workers share one
 * preferences section, so a value set by one is looked up by the others under the same key. The
 * qualified administrator name and the default server address are fetched in two steps, first the
 * size and then the text, and kept in file-level buffers. The name is reused once found, while the
 * address is fetched anew on each call.
 */
#include "builtins/platns.h"

#include <string>
#include <vector>

#include "platform/netapi.h"
#include "platform/pref.h"
#include "platform/prod.h"
#include "rfc/dbutils.h"
#include "rfc/prodadm.h"
#include "rfc/res.h"

namespace {
const char kOptions[] = "Options";
// The qualified administrator name once it was had, and the last default server address.
std::string g_qualified_admin;
std::vector<char> g_default_server;
}  // namespace

const char* Get_option(const char* key) { return pref_Get(kOptions, key); }

void Opt_set_tty_mode(int32_t flag) { prod_SetModeTty(flag); }

int32_t Opt_in_tty_mode() { return prod_GetModeTty(); }

const char* Dflt_get_value(const char* key, ccall_text_arg found) {
    // Presence is tested apart from the value, so a key that holds an empty text still reports
    // "T".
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
    // Keeps the result within 0 to 65535: 80 stays 80, and -1 would come out as 65535.
    return static_cast<int32_t>(static_cast<uint32_t>(Net_GetPort(service, protocol)) & 0xFFFFu);
}

const char* prod_Ccall_GetAdminUserName() {
    const char* name = prodadm_GetAdminUserName();
    return name != nullptr ? name : "vrk_root";
}

const char* prod_Ccall_GetQualifiedAdminUserName() {
    if (!g_qualified_admin.empty()) return g_qualified_admin.c_str();
    const int need = prodadm_GetQualifiedAdminUserName(nullptr, 0);
    // Failures are not remembered, so the next call asks again.
    if (need <= 0) return "";
    std::vector<char> buffer(static_cast<size_t>(need));
    if (prodadm_GetQualifiedAdminUserName(buffer.data(), need) != 0) return "";
    g_qualified_admin = buffer.data();
    return g_qualified_admin.c_str();
}

const char* prod_Ccall_GetChangeUserName() {
    const char* name = prodadm_GetChangeUserName();
    return name != nullptr ? name : "";
}

int32_t prod_Ccall_SaveChangeUserInfo(const char* first, const char* second) {
    return prodadm_SaveChangeUserInfo(first, second);
}

void prod_Ccall_ClearChangeUserInfo() { prodadm_ClearChangeUserInfo(); }

// Only the answer 1 counts as yes; any other value, negative ones included, becomes 0.
int32_t res_Ccall_CheckEss(const char* host) { return res_CheckEss(host) == 1 ? 1 : 0; }

const char* getServer(const char* path) {
    const char* server = dbutils_GetServer(path);
    return server != nullptr ? server : "";
}

int32_t setServer(const char* path, const char* server) { return dbutils_SetServer(path, server); }

int32_t removeServer(const char* path) { return dbutils_RemoveServer(path); }

const char* getDefaultServer() {
    g_default_server.clear();
    const int need = dbutils_GetDefaultServer(nullptr, 0);
    if (need < 1) return "";
    // The buffer was cleared above, so resize sets every byte to zero. With the one extra byte,
    // the text stays terminated even if only the reported number of bytes is written.
    g_default_server.resize(static_cast<size_t>(need) + 1);
    if (dbutils_GetDefaultServer(g_default_server.data(), g_default_server.size()) != 0) return "";
    return g_default_server.data();
}

namespace testhooks {
void platns_reset() {
    g_qualified_admin.clear();
    g_default_server.clear();
}
}  // namespace testhooks
