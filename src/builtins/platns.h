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
