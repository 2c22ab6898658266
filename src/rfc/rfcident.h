// Caller identity: the session's user and role, the privileges the current call acts with, this
// process's own RFC address, the master's address and the address of the caller being served.
//
// Values live for the process. Names are 1 to 99 characters and addresses at most 511. A longer
// address is refused and leaves the value as it was; a longer name is refused with 6510 and
// clears the user (or the role and the privileges), so the session no longer acts for the
// identity set before. An empty name is refused and changes nothing. Getters return the layer's own texts, valid
// until the value is next set.
#pragma once

#include <cstddef>

#include "runtime/mtx.h"

const char* rfc_get_user();
// Copies the user name: the number of bytes copied with the NUL, 0 when refused.
int rfc_set_user(const char* user);

const char* rfc_get_role();
// Copies the role and sets the privileges from it through the role lookup (privileges 0 when the
// lookup fails or none is installed). 1, or 0 when the name is refused.
int rfc_set_role(const char* role);

int rfc_get_privileges();
void rfc_set_privileges(int privileges);

const char* rfc_get_own_address();
// 1, or 0 when the address is longer than 511 characters.
int rfc_set_own_address(const char* address);
// Counts the changes of the own address: what was learnt of it holds while the count stands.
unsigned rfc_own_address_serial();

const char* rfc_master_addr();
int rfc_set_master_addr(const char* address);  // 1, or 0 when too long

const char* rfc_caller_addr();
int rfc_set_caller_addr(const char* address);  // 1, or 0 when too long
// Sets the caller's address to a text of `length` bytes that stays as it is until the address is
// next set (a served request's sender), without copying it. 1, or 0 when too long.
int rfc_lend_caller_addr(const char* address, size_t length);

// Maps a role to its privileges by the Tavrin function security_manager:get_privileges_by_role;
// the language engine installs it. 1 and the mask, or 0 when the call failed. The context is a
// temporary one that the caller destroys after the call.
using rfc_role_lookup_fn = int (*)(MTXID mtx, const char* role, int* privileges);
void rfc_set_role_lookup(rfc_role_lookup_fn fn);

// What serving a request changes and restores: the caller's address and the privileges. A lent
// address (that of the request being served) is kept as it is; one set by copy is copied.
struct rfc_identity_saved {
    int privileges;
    bool lent;
    const char* caller;  // the lent address
    size_t length;
    char copy[512];
};
void rfc_identity_save(rfc_identity_saved* saved);
void rfc_identity_restore(const rfc_identity_saved* saved);

namespace testhooks {
void rfcident_reset();
}  // namespace testhooks
