// Access control: whether the caller of the request being served may do what it asks.
//
// - State access (Acs_chk_access): the low eight bits of an object version's state (its status
//   column read as a number) are the access kinds the state allows.
// - Operation security (Acs_chk_secur): the security rules kept as text on the admin object version
//   (their language and evaluation: acsrule.h) decide each named operation.
// - Status transitions (Acs_chk_tran) with the rules of static states.
// - Audit (acs_audit) of operations the rules mark.
//
// The caller's identity (user, role, privileges) is the RFC layer's (rfcident.h); every check uses
// the effective privileges (acs_privileges). Until Acs_enable(1) the checks allow everything and do
// nothing else. Once enabled, checking fails closed: without rule tables in force (none built yet,
// or Acs_init_access dropped them) every operation the rules govern is refused, except to the
// administrator; a build that fails leaves the tables in force as they were.
//
// Start-up order: Acs_init_access (which clears every table built before), Acs_init_secur,
// Acs_enable(1).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/mtx.h"

// Access kinds of a state.
enum : int32_t {
    ACS_READ = 0x01,
    ACS_WRITE = 0x02,
    ACS_BIND = 0x04,
    ACS_DERIVE = 0x08,
    ACS_STATIC = 0x10,
    ACS_PRIVATE = 0x20,
    ACS_EVAL = 0x40,
    ACS_DEFAULT = 0x80,
};
// The state from which every transition is legal.
inline constexpr int32_t ACS_STATE_ANY_MOVE = 0xE1;

// Privileges.
inline constexpr int32_t PRIVILEGE_TRADITIONAL_VRK_ADMIN = 0x2000;
inline constexpr int32_t PRIVILEGE_ANY = 0x7FFF3FFF;
inline constexpr int32_t PRIVILEGE_BAD = static_cast<int32_t>(0x80000000u);
// The bit that lets a caller set read-only built-in attributes (only a raw privileges number in a
// call header can hold it).
inline constexpr int32_t PRIVILEGE_SET_READ_ONLY = 0x4000;
// The mask of a privilege name of the fixed table, PRIVILEGE_ANY for "*", else PRIVILEGE_BAD.
int32_t acs_privilege_mask(const char* name);

// Operations of the security checks, in table order.
enum : int {
    ACS_OP_ATTR_CREATE,
    ACS_OP_ATTR_DELETE,
    ACS_OP_ATTR_MODIFY,
    ACS_OP_ATTR_SET_VALUE,
    ACS_OP_ATTR_VALUE,
    ACS_OP_BSITE_BIND,
    ACS_OP_BSITE_CREATE,
    ACS_OP_BSITE_DELETE,
    ACS_OP_BSITE_MODIFY,
    ACS_OP_CV_BUILD,
    ACS_OP_CV_CREATE,
    ACS_OP_CV_DELETE,
    ACS_OP_CV_MODIFY,
    ACS_OP_CV_RECONFIGURE,
    ACS_OP_CV_SET_STATUS,
    ACS_OP_CV_RELATE,
    ACS_OP_CV_UNRELATE,
    ACS_OP_SET_ROLE,
    ACS_OP_COUNT
};
// The index of an operation name, -1 for none.
int acs_oper_index(const char* name);
const char* acs_oper_name(int index);

// Arguments of the security checks (rows of the argument table, codes are row + 1).
enum : int {
    ACS_ARG_CV_FULLNAME,
    ACS_ARG_SUBSYSTEM,
    ACS_ARG_CVTYPE,
    ACS_ARG_NAME,
    ACS_ARG_VERSION,
    ACS_ARG_STATUS,
    ACS_ARG_NEW_STATUS,
    ACS_ARG_OWNER,
    ACS_ARG_ATTRIBUTE,
    ACS_ARG_ROLE,
    ACS_ARG_RELATIONSHIP,
    ACS_ARG_TO_CVTYPE,
    ACS_ARG_TO_STATUS,
    ACS_ARG_TO_CV_FULLNAME,
    ACS_ARG_COUNT
};
// The row of an argument name, -1 for none.
int acs_arg_index(const char* name);
const char* acs_arg_name(int row);
// The value a rule test compares for a row during the current check: the column of the checked
// object version (subsystem, cvtype, name, version, status name, owner) or, when there is none or it
// cannot be read, the check's argument of that name; null when there is none.
const char* acs_arg_value(int row);

// The values beside the names of a check's arguments (names up to their null entry): values[i],
// or "" once values has ended (a null entry or no array), so that a shorter array is never read
// past its end.
std::vector<const char*> acs_arg_values(const char* const* names, const char* const* values);

// ---------------------------------------------------------------------------------------------
// Set-up

void Acs_enable(int flag);
int acs_enabled();
// Replaces the status table (names and state values, count entries) and the transition table
// (names, from and to states, tcount entries), and clears the role and rule tables. The arrays
// must hold at least count / tcount entries. 1, or 0 (7103) while a check is being decided or the
// tables are being built (an eval, audit or attribute method asking for it).
int Acs_init_access(const char* const* names, const int32_t* values, int count, const char* const* tnames,
                    const int32_t* from, const int32_t* to, int tcount);
// Builds the role table from the admin object version's "role_definitions" and the rule tables
// from its "security_root" and the tables it uses. The build's own reads of those attributes are
// not checked; every other check made meanwhile is decided by the tables in force. 1, or 0 when a
// table could not be read: the tables in force then stay as they were (7103 says so), as does the
// role table when the definitions cannot be read (7123); or refused as Acs_init_access is. Checks
// made while a check is being decided leave that check as it was.
int Acs_init_secur(int32_t admin_cv);
// The admin object version given to the last Acs_init_secur (0 before).
int32_t acs_admin_cv();

// ---------------------------------------------------------------------------------------------
// Identity, states and names

// The privileges the caller acts with: the RFC layer's number, or when that is -1 the mask of the
// caller's role.
int32_t acs_privileges();
// The mask of a role; 0 when the role table is not built or the role is unknown.
int32_t Acs_get_privileges_by_role(const char* role);

// The status name of a state value; "" for 0; "0x%04X" for a value without a name (a module
// buffer, overwritten by the next such call).
const char* Acs_int_to_status(int32_t state);
// The state value of a status name, -1 when unknown.
int32_t Acs_status_to_int(const char* name);
// The state of an object version (its status read like atoi); -1 for object version 0 or a status
// that cannot be read. One {object version, state} pair is cached.
int32_t acs_cv_state(int32_t cv);
const char* acs_cv_status_name(int32_t cv);
void acs_uncache();

// ---------------------------------------------------------------------------------------------
// Checks

// 1 when the state of the object version holds every requested bit, or the caller is an
// administrator (0x2000), or the state is private and the caller owns the object version; else 0
// with one 7115 per missing access kind. Object version 0 is allowed.
int Acs_chk_access(int32_t cv, int32_t bits);
// The audit that a security check leaves due for the operation that made it. The operation keeps it
// from its check to its end and hands it to acs_audit: it belongs to that one check, so an audit
// never writes what another check (an inner operation's, another caller's) left due, and an
// operation that ends without its audit leaves nothing behind.
struct acs_due {
    int op = -1;  // the operation (ACS_OP_*) whose audit is due; -1 none
};

// 1 when the rules allow the operation on the object version (0 for none) with the arguments
// (names ended by a null entry, values parallel; either may be null for none). A denial pushes 7118
// or 7117 unless the deciding rule denies silently; without rule tables in force the operation is
// refused (7118/7117), except to the administrator. The audit the rules ask for after the operation
// goes into *due (none when due is null: the caller writes no audit).
int Acs_chk_secur(const char* op, int32_t cv, const char* const* names, const char* const* values,
                  acs_due* due = nullptr);
// The audit of an operation that has ended, when its own check left one due in *due (which is
// consumed); 1 when done or none was due, else the audit method's answer (0 also on a failure).
int acs_audit(const char* op, int32_t cv, const char* const* names, const char* const* values, int succeeded,
              acs_due* due);
// 1 when the caller may take the role (the rules of "set_role" and its audit).
int Acs_chk_role(const char* role);
// 1 when the object version may move to the named status.
int Acs_chk_tran(int32_t cv, const char* status);
// The rules of static states for a move from old_state to new_state; 1 legal, 0 not.
int acs_chk_static(MTXID mtx, int32_t cv, int32_t old_state, int32_t new_state);
// Checks the move and stores the new status, in a transaction of its own; 1 or 0.
int acs_set_state(int32_t cv, const char* status);
// The status names reachable from the object version's state in one transition, null-terminated,
// in mtx; null when the state cannot be read.
char** acs_legal_states(int32_t cv, MTXID mtx);

namespace testhooks {
// Forgets every table, the enable flag, the state cache and the admin object version.
void acs_reset();
}  // namespace testhooks
