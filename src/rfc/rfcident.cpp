// Caller identity (see rfcident.h).
#include "rfc/rfcident.h"

#include <cstring>
#include <string>

#include "rfc/rfcbase.h"
#include "runtime/estack.h"

namespace {

std::string g_user;
std::string g_role;
int g_privileges = 0;
std::string g_own_address;
unsigned g_own_serial = 0;
std::string g_master_address;
// The caller's address: set and given back around every request served. It is the slot's text
// when set by copy, or the served request's sender, lent (rfc_lend_caller_addr).
char g_caller_address[RFC_MAX_ADDRESS + 1] = "";
const char* g_caller = g_caller_address;
size_t g_caller_length = 0;
rfc_role_lookup_fn g_role_lookup = nullptr;

bool valid_name(const char* name) {
    if (name == nullptr) return false;
    const size_t n = std::strlen(name);
    return n >= 1 && n <= RFC_MAX_NAME;
}

// A name longer than the session keeps: refused with an error, and the identity it would have
// replaced is dropped, so that nothing goes on acting for whoever was set before.
bool too_long(const char* name, const char* what) {
    if (name == nullptr || std::strlen(name) <= RFC_MAX_NAME) return false;
    const std::string text = std::string(what) + " of 100 characters or more refused";
    estack_push(2, "src/rfc/rfcident.cpp", __LINE__, 0, RFC_E_REMOTE, text.c_str(), nullptr);
    return true;
}

int set_address(std::string& slot, const char* address) {
    const char* a = address != nullptr ? address : "";
    const size_t n = std::strlen(a);
    if (n > RFC_MAX_ADDRESS) return 0;
    // assign copes with a text that is the slot's own, and keeps the slot's room.
    slot.assign(a, n);
    return 1;
}

}  // namespace

const char* rfc_get_user() { return g_user.c_str(); }

int rfc_set_user(const char* user) {
    if (too_long(user, "user name")) {
        g_user.clear();
        return 0;
    }
    if (!valid_name(user)) return 0;
    g_user = user;
    return static_cast<int>(g_user.size() + 1);
}

const char* rfc_get_role() { return g_role.c_str(); }

int rfc_set_role(const char* role) {
    if (too_long(role, "role name")) {
        g_role.clear();
        g_privileges = 0;
        return 0;
    }
    if (!valid_name(role)) return 0;
    g_role = role;
    int privileges = 0;
    const MTXID m = g_role_lookup != nullptr ? mtx_open("src/rfc/rfcident.cpp", __LINE__) : MTXID_BAD;
    if (m != MTXID_BAD) {
        if (!g_role_lookup(m, g_role.c_str(), &privileges)) privileges = 0;
        mtx_destroy(m);
    }
    g_privileges = privileges;
    return 1;
}

int rfc_get_privileges() { return g_privileges; }
void rfc_set_privileges(int privileges) { g_privileges = privileges; }

const char* rfc_get_own_address() { return g_own_address.c_str(); }
int rfc_set_own_address(const char* address) {
    ++g_own_serial;
    return set_address(g_own_address, address);
}
unsigned rfc_own_address_serial() { return g_own_serial; }

const char* rfc_master_addr() { return g_master_address.c_str(); }
int rfc_set_master_addr(const char* address) { return set_address(g_master_address, address); }

const char* rfc_caller_addr() { return g_caller; }
int rfc_set_caller_addr(const char* address) {
    const char* a = address != nullptr ? address : "";
    const size_t n = std::strlen(a);
    if (n > RFC_MAX_ADDRESS) return 0;
    std::memmove(g_caller_address, a, n + 1);  // the text may be the slot's own
    g_caller = g_caller_address;
    g_caller_length = n;
    return 1;
}

int rfc_lend_caller_addr(const char* address, size_t length) {
    if (length > RFC_MAX_ADDRESS) return 0;
    g_caller = address;
    g_caller_length = length;
    return 1;
}

void rfc_set_role_lookup(rfc_role_lookup_fn fn) { g_role_lookup = fn; }

void rfc_identity_save(rfc_identity_saved* saved) {
    saved->privileges = g_privileges;
    saved->lent = g_caller != g_caller_address;
    saved->caller = g_caller;
    saved->length = g_caller_length;
    if (saved->lent) return;
    if (g_caller_length == 0) {
        saved->copy[0] = '\0';
    } else {
        std::memcpy(saved->copy, g_caller_address, g_caller_length + 1);
    }
}

void rfc_identity_restore(const rfc_identity_saved* saved) {
    g_privileges = saved->privileges;
    g_caller_length = saved->length;
    if (saved->lent) {
        g_caller = saved->caller;
        return;
    }
    g_caller = g_caller_address;
    if (saved->length == 0) {
        g_caller_address[0] = '\0';
    } else {
        std::memcpy(g_caller_address, saved->copy, saved->length + 1);
    }
}

namespace testhooks {
void rfcident_reset() {
    g_user.clear();
    g_role.clear();
    g_privileges = 0;
    g_own_address.clear();
    ++g_own_serial;
    g_master_address.clear();
    g_caller_address[0] = '\0';
    g_caller = g_caller_address;
    g_caller_length = 0;
    g_role_lookup = nullptr;
}
}  // namespace testhooks
