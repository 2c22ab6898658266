// Workers of the platform wrapper namespaces that do more than call one platform function: the
// "Options" section of the preferences, the service port, the administrator and change-user
// records, the startup-service test and the per-database server entries. Every other row of
// Path, RPath, Env, FileSys, pref, prod and Net binds its platform function directly.
#pragma once

#include <cstdint>

#include "tav/ccall.h"

// options
const char* Get_option(const char* key);                   // the key's value in "Options", or null
void Opt_set_tty_mode(int32_t flag);
int32_t Opt_in_tty_mode();
// The key's value in "Options" with "T" written into `found`, else "" with "F".
const char* Dflt_get_value(const char* key, ccall_text_arg found);
int32_t Dflt_set_value(const char* key, const char* value);  // set with the flag 1
int32_t Dflt_save(const char* file);
int32_t Dflt_load(const char* file);  // 0: nothing is loaded

// Net
int32_t Net_Ccall_GetPort(const char* service, const char* protocol);  // low 16 bits

// prod: the administrator and change-user records
const char* prod_Ccall_GetAdminUserName();  // else "vrk_root"
// "domain\user" or the user alone, kept once it was had; "" while it cannot be had.
const char* prod_Ccall_GetQualifiedAdminUserName();
const char* prod_Ccall_GetChangeUserName();  // else ""
int32_t prod_Ccall_SaveChangeUserInfo(const char* first, const char* second);
void prod_Ccall_ClearChangeUserInfo();

// res: 1 when the router knows a startup service for the host, else 0.
int32_t res_Ccall_CheckEss(const char* host);

// dbutils: the server entries of databases
const char* getServer(const char* path);  // "" when it has none
int32_t setServer(const char* path, const char* server);
int32_t removeServer(const char* path);
// The default server address of this computer, "" when it cannot be had (kept until the next call).
const char* getDefaultServer();

namespace testhooks {
// Forgets the kept administrator name and default server address.
void platns_reset();
}  // namespace testhooks
