/*
 * Decides whether the current user may reach an object version or run an operation on it, and
 * moves object versions from one state to another. Acs_init_access loads the states and
 * transitions and drops roles and rules, so Acs_init_secur has to follow it to read those from the
 * admin object version. Acs_chk_access compares wanted bits with the bits of the state, while
 * Acs_chk_secur puts a named operation to the rule tables and notes an audit that the caller then
 * passes to acs_audit. One static State holds the tables, a one-entry state cache and the
 * arguments of the check in progress.
 */
#include "model/acs.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "model/acsrule.h"
#include "model/am.h"
#include "model/cvm.h"
#include "model/mgrs.h"
#include "model/mseam.h"
#include "rfc/rfcident.h"
#include "runtime/estack.h"
#include "runtime/value/dstr.h"
#include "tav/interp.h"

namespace {

constexpr const char* kSource = "acs";

void push(int severity, int msg, std::initializer_list<const char*> texts = {}) {
    estack_push_list(severity, kSource, __LINE__, 0, msg, texts);
}

struct Privilege {
    const char* name;
    int32_t bit;
};
// A role's mask is the OR of such bits: writer (0x8) with tester (0x10) gives 0x18. Names are
// compared exactly, including case.
const Privilege kPrivileges[] = {
    {"PRIVILEGE_TRADITIONAL_DEVELOPER", 0x1},
    {"PRIVILEGE_TRADITIONAL_COMPONENT_DEVELOPER", 0x2},
    {"PRIVILEGE_TRADITIONAL_TYPE_DEVELOPER", 0x4},
    {"PRIVILEGE_TRADITIONAL_WRITER", 0x8},
    {"PRIVILEGE_TRADITIONAL_TESTER", 0x10},
    {"PRIVILEGE_TRADITIONAL_BUILD_MGR", 0x20},
    {"PRIVILEGE_TRADITIONAL_QXT_MGR", 0x40},
    {"PRIVILEGE_TRADITIONAL_GROUP_MGR", 0x80},
    {"PRIVILEGE_TRADITIONAL_ASSIGNER", 0x100},
    {"PRIVILEGE_TRADITIONAL_KQ_ADMIN", 0x1000},
    {"PRIVILEGE_TRADITIONAL_VRK_ADMIN", 0x2000},
    {"PRIVILEGE_MANAGE_PROCESS_RULES", 0x10000},
    {"PRIVILEGE_MANAGE_RELEASES", 0x20000},
    {"PRIVILEGE_MANAGE_WORKFLOWS", 0x40000},
    {"PRIVILEGE_CREATE_OBJECTS", 0x80000},
    {"PRIVILEGE_MANAGE_PROJECT_PURPOSES", 0x100000},
    {"PRIVILEGE_CREATE_AND_ASSIGN_TASKS", 0x200000},
    {"PRIVILEGE_ASSIGN_FOREIGN_TASKS", 0x400000},
    {"PRIVILEGE_TRANSITION_STATE", 0x800000},
};

// The index is the bit position used by Acs_chk_access, so the order is fixed: a missing bit 0x2
// is reported as "write", 0x80 as "default".
const char* const kAccessNames[8] = {"read", "write", "bind", "derive", "static", "private", "eval", "default"};

// The position of a name is its ACS_OP_ number, which Acs_chk_secur compares with constants, so a
// new operation has to take the same place here and in the constants. A short list would leave
// null entries that acs_oper_index hands to strcmp.
const char* const kOperNames[ACS_OP_COUNT] = {
    "attr_create", "attr_delete",   "attr_modify", "attr_set_value", "attr_value",     "bsite_bind",
    "bsite_create", "bsite_delete", "bsite_modify", "cv_build",      "cv_create",      "cv_delete",
    "cv_modify",    "cv_reconfigure", "cv_set_status", "cv_relate",  "cv_unrelate",    "set_role",
};

// Ordered by the ACS_ARG_ numbers in the same way; these rows also index the arrays of
// State::Check.
const char* const kArgNames[ACS_ARG_COUNT] = {
    "cv_fullname", "subsystem", "cvtype",    "name",         "version",   "status",    "new_status",
    "owner",       "attribute", "role",      "relationship", "to_cvtype", "to_status", "to_cv_fullname",
};

// The value is the state itself, a set of access bits. When entries share a value or a name, the
// lookups take the first one.
struct StatusEntry {
    int32_t value;
    std::string name;
};
// Both ends are state values, not positions in the status list.
struct TransitionEntry {
    int32_t from;
    int32_t to;
    std::string name;
};

struct State {
    int enabled = 0;
    // The admin object version whose tables Acs_init_secur is reading (0 when no build runs): the
    // reads of its attributes that the build causes itself are not checked.
    int32_t rebuilding = 0;
    // Acs_int_to_status returns pointers into these names, so they last only until Acs_init_access
    // clears the list.
    std::vector<StatusEntry> statuses;
    std::vector<TransitionEntry> transitions;
    // Tells an empty role table from one never read: before the first build,
    // Acs_get_privileges_by_role answers 0, and a partly read table is accepted.
    bool roles_built = false;
    std::unordered_map<std::string, int32_t> roles;
    // Changes only after a successful build of the rules, so audits keep using the admin object
    // version whose rules are in force.
    int32_t admin_cv = 0;
    // The state cache has a single entry; -1 marks it empty, as acs_cv_state turns such an id away
    // before it compares.
    int32_t cached_cv = -1;
    int32_t cached_state = 0;
    // The current check: its object version, its arguments and the columns read for it.
    struct Check {
        int32_t cv = 0;
        // Borrowed from the caller of Acs_chk_secur and not copied, so these are valid only while
        // that call runs.
        const char* arg_given[ACS_ARG_COUNT] = {};
        std::optional<std::string> column[ACS_ARG_COUNT];
        // Set even when the column turned out to be missing, so one check does not ask the
        // database for it again.
        bool column_read[ACS_ARG_COUNT] = {};
    } check;
    // Number of operation checks being decided: eval and audit methods are Tavrin code that may
    // make checks of their own meanwhile.
    int checking = 0;
};

State& S() {
    static State s;
    return s;
}

// Checking is off: not enabled.
bool checks_off() { return !S().enabled; }

// A read of the admin object version that a build of the tables makes itself: the build reads
// the texts of its tables (and the role definitions) whatever the tables in force say of them.
bool build_read(int32_t cv) { return S().rebuilding != 0 && cv == S().rebuilding; }

// The name that messages give an object version: its object name, else "requested object version".
std::string object_text(int32_t cv) {
    const MTXID mtx = mtx_open(kSource, __LINE__);
    std::string out = "requested object version";
    if (mtx == MTXID_BAD) return out;
    // The name only decorates a message, so errors from looking it up are cleared with this key
    // instead of being reported beside the denial.
    const etag_key key = etag_add();
    dval v{};
    if (cvm_objectname(cv, mtx, &v) && dval_raw_basetype(&v) == BT_STRING && dval_has_init(&v)) {
        out = mseam_text(&v);
    } else {
        estack_clear(key);
    }
    etag_remove_key(key);
    mtx_destroy(mtx);
    return out;
}

// Arguments of the security checks and audits: the names up to the null entry, the values beside
// them (a missing value counts as empty).
std::vector<const char*> arg_names(const char* const* names) {
    std::vector<const char*> out;
    for (size_t i = 0; names && names[i]; ++i) out.push_back(names[i]);
    return out;
}

void begin_check(int32_t cv) {
    // A fresh record drops the arguments and cached columns of the check before, which belonged to
    // another object version or another call.
    S().check = State::Check{};
    S().check.cv = cv;
}

// Keeps an outer check's arguments and table marks aside while a check runs inside it.
class NestedCheck {
public:
    NestedCheck() {
        State& s = S();
        // The outermost check finds the counter at 0 and has nothing to keep. One started inside
        // it, for instance by an eval method, moves the outer state aside before begin_check
        // overwrites it.
        if (s.checking++ > 0) outer_.emplace(Saved{std::move(s.check), acs_rules_save_marks()});
    }
    // Being a destructor, this restores the outer check on all the ways out of Acs_chk_secur,
    // including the early refusals.
    ~NestedCheck() {
        State& s = S();
        --s.checking;
        if (outer_) {
            s.check = std::move(outer_->check);
            acs_rules_restore_marks(outer_->marks);
        }
    }
    NestedCheck(const NestedCheck&) = delete;
    NestedCheck& operator=(const NestedCheck&) = delete;

private:
    struct Saved {
        State::Check check;
        acs_rules_marks marks;
    };
    std::optional<Saved> outer_;
};

// The tables are rebuilt only when no check is being decided and no rebuild runs: either would
// pull them from under the work in progress.
int rebuild_refused() {
    if (!S().checking && !S().rebuilding) return 0;
    push(2, 7103, {"the security tables cannot be rebuilt while a check or a rebuild is in progress"});
    return 1;
}

// Reads the state text like atoi: blanks, a sign, the leading digits (32-bit wraparound).
int32_t parse_state(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    uint32_t v = 0;
    // Unsigned arithmetic gives defined wraparound: "4294967297" reads as 1. "12abc" reads as 12,
    // and a text without leading digits as 0.
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10u + static_cast<uint32_t>(*p - '0');
    return static_cast<int32_t>(neg ? 0u - v : v);
}

// Reads "role_definitions" of the admin object version into a role table. 1, or 0 on a failure
// (the table then holds the roles read before it).
int read_roles(int32_t admin, std::unordered_map<std::string, int32_t>* table) {
    std::unordered_map<std::string, int32_t>& roles = *table;
    roles.clear();
    // Entered before anything can fail, so even the early return below hands back a table that
    // knows the administrator's role.
    roles["vrk_admin"] = PRIVILEGE_TRADITIONAL_VRK_ADMIN;
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    int ok = 1;
    dval v{};
    if (!mseam_attr_value(admin, "role_definitions", mtx, 1, 0, &v)) {
        ok = 0;
    } else if (!dval_has_init(&v) || dval_raw_basetype(&v) == BT_VOID) {
        push(2, 7116, {"role_definitions"});
        ok = 0;
    } else if (dval_raw_basetype(&v) != BT_STRING) {
        push(1, 7100, {"role_definitions", "string"});
        ok = 0;
    } else {
        const std::string text = mseam_text(&v);
        size_t at = 0;
        // Running up to and including the size takes in a last line without a newline: for "a\nb"
        // the second pass ends at 3, sets at to 4 and stops the loop.
        while (ok && at <= text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(at, nl - at);
            at = nl + 1;
            size_t b = line.find_first_not_of(" \t");
            if (b == std::string::npos || line[b] == '#') continue;
            std::vector<std::string> words;
            // Blanks, tabs, "=" and ";" all separate words. "writer =
            // PRIVILEGE_TRADITIONAL_WRITER; PRIVILEGE_CREATE_OBJECTS" gives the role "writer" and
            // the mask 0x8 | 0x80000 = 0x80008.
            for (size_t p = 0; p < line.size();) {
                const size_t w = line.find_first_not_of(" \t=;", p);
                if (w == std::string::npos) break;
                size_t e = line.find_first_of(" \t=;", w);
                if (e == std::string::npos) e = line.size();
                words.push_back(line.substr(w, e - w));
                p = e;
            }
            // A line made of separators only, such as "=;", names no role. It ends the reading as
            // a failure, and the roles before it stay in the table.
            if (words.empty()) {
                push(2, 7121, {line.c_str()});
                ok = 0;
                break;
            }
            int32_t mask = 0;
            for (size_t k = 1; k < words.size(); ++k) {
                const int32_t m = acs_privilege_mask(words[k].c_str());
                // An unknown privilege is reported and left out; the role keeps its other bits and
                // the reading still counts as a success.
                if (m == PRIVILEGE_BAD) {
                    push(2, 7122, {words[k].c_str(), words[0].c_str()});
                    continue;
                }
                mask |= m;
            }
            // A role defined twice keeps only its last line, since the mask is replaced and not
            // merged. A role without privileges is entered with 0.
            roles[words[0]] = mask;
        }
    }
    // The administrator's role keeps its bit whatever the definitions say, also after a failure.
    roles["vrk_admin"] |= PRIVILEGE_TRADITIONAL_VRK_ADMIN;
    mtx_destroy(mtx);
    return ok;
}

// The audit method of the admin object version with its arguments: 1 when it answered true.
int run_audit_method(ENTID attr, const char* op, int32_t cv, const std::vector<const char*>& names,
                     const char* const* values, int succeeded) {
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    std::vector<const char*> nz = names;
    nz.push_back(nullptr);
    // Gives the value array the same length as the names, filled with empty texts, so the method
    // receives two lists that match position by position.
    std::vector<const char*> vals = acs_arg_values(nz.data(), values);
    vals.push_back(nullptr);
    int ok = 0;
    tavargs* args = interp_args_create(mtx);
    // The order of these calls is the parameter order an audit method sees: operation, object
    // version, names, values, success flag.
    if (args && interp_add_string_arg(args, op) && interp_add_integral_arg(args, cv, BT_CV) &&
        interp_add_string_array_arg(args, nz.data()) && interp_add_string_array_arg(args, vals.data()) &&
        interp_add_integral_arg(args, succeeded ? 1 : 0, BT_BOOLEAN)) {
        dval r{};
        // Only an initialised boolean that is true counts as success; a failed call, another type
        // or a false answer leaves 0.
        if (mseam_method(attr, "audit", args, mtx, &r))
            ok = dval_raw_basetype(&r) == BT_BOOLEAN && dval_has_init(&r) && dval_get_ival(&r) != 0;
    }
    if (args) interp_args_free(args);
    mtx_destroy(mtx);
    return ok;
}

int invalid_object(int32_t cv) {
    const std::string t = "invalid object version " + std::to_string(cv);
    push(2, 7103, {t.c_str()});
    return 0;
}

// An operation name from Tavrin code may be anything: refused without stopping the engine.
int unknown_operation(const char* op) {
    const std::string t = std::string("unknown operation '") + (op ? op : "") + "'";
    push(2, 7103, {t.c_str()});
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables of names

int32_t acs_privilege_mask(const char* name) {
    if (!name) return PRIVILEGE_BAD;
    // In a role definition "*" therefore adds the whole PRIVILEGE_ANY mask instead of one bit.
    if (std::strcmp(name, "*") == 0) return PRIVILEGE_ANY;
    for (const Privilege& p : kPrivileges)
        if (std::strcmp(p.name, name) == 0) return p.bit;
    return PRIVILEGE_BAD;
}

int acs_oper_index(const char* name) {
    // A null name keeps the loop from running and gives -1, like an unknown one.
    for (int i = 0; name && i < ACS_OP_COUNT; ++i)
        if (std::strcmp(kOperNames[i], name) == 0) return i;
    return -1;
}

const char* acs_oper_name(int index) { return index >= 0 && index < ACS_OP_COUNT ? kOperNames[index] : nullptr; }

int acs_arg_index(const char* name) {
    for (int i = 0; name && i < ACS_ARG_COUNT; ++i)
        if (std::strcmp(kArgNames[i], name) == 0) return i;
    return -1;
}

std::vector<const char*> acs_arg_values(const char* const* names, const char* const* values) {
    std::vector<const char*> out;
    bool more = values != nullptr;
    for (size_t i = 0; names && names[i]; ++i) {
        // Once a null value is met, nothing behind it is read, as it may be the end of a shorter
        // array. Names a, b, c with the values "1", null give "1", "", "".
        more = more && values[i] != nullptr;
        out.push_back(more ? values[i] : "");
    }
    return out;
}

const char* acs_arg_name(int row) { return row >= 0 && row < ACS_ARG_COUNT ? kArgNames[row] : nullptr; }

const char* acs_arg_value(int row) {
    State& s = S();
    if (row < 0 || row >= ACS_ARG_COUNT) return nullptr;
    State::Check& c = s.check;
    // For these six rows the object version's own column wins over what the caller gave. The given
    // argument serves when there is no object version or the column has no value.
    const bool column = row == ACS_ARG_SUBSYSTEM || row == ACS_ARG_CVTYPE || row == ACS_ARG_NAME ||
                        row == ACS_ARG_VERSION || row == ACS_ARG_STATUS || row == ACS_ARG_OWNER;
    if (column && c.cv > 0) {
        if (!c.column_read[row]) {
            // Marked before the read, so a column without a value is not read twice in a check.
            c.column_read[row] = true;
            const char* v = nullptr;
            switch (row) {
            case ACS_ARG_SUBSYSTEM: v = dbcv_subsystem(c.cv); break;
            case ACS_ARG_CVTYPE: v = dbcv_cvtype(c.cv); break;
            case ACS_ARG_NAME: v = dbcv_name(c.cv); break;
            case ACS_ARG_VERSION: v = dbcv_version(c.cv); break;
            case ACS_ARG_OWNER: v = dbcv_owner(c.cv); break;
            case ACS_ARG_STATUS: {
                const int32_t state = acs_cv_state(c.cv);
                if (state != -1) v = Acs_int_to_status(state);
                break;
            }
            default: break;
            }
            // Copied because the text may be the static buffer of Acs_int_to_status, which the
            // next unnamed state overwrites.
            if (v) c.column[row] = v;
        }
        if (c.column[row]) return c.column[row]->c_str();
    }
    return c.arg_given[row];
}

// ---------------------------------------------------------------------------------------------
// Set-up

void Acs_enable(int flag) { S().enabled = flag; }

int acs_enabled() { return S().enabled; }

int Acs_init_access(const char* const* names, const int32_t* values, int count, const char* const* tnames,
                    const int32_t* from, const int32_t* to, int tcount) {
    // Refused before anything is cleared, so a check in progress keeps its tables.
    if (rebuild_refused()) return 0;
    State& s = S();
    s.statuses.clear();
    s.transitions.clear();
    // Roles and rules go with the old states; until Acs_init_secur has read new ones, the roles of
    // the previous set-up grant nothing.
    s.roles.clear();
    s.roles_built = false;
    acs_rules_clear();
    acs_uncache();
    // Missing arrays count as empty lists, whatever count was passed; a missing single name
    // becomes an empty text.
    if (!values) count = 0;
    if (!from || !to) tcount = 0;
    for (int i = 0; i < count; ++i)
        s.statuses.push_back({values[i], names && names[i] ? names[i] : ""});
    for (int j = 0; j < tcount; ++j)
        s.transitions.push_back({from[j], to[j], tnames && tnames[j] ? tnames[j] : ""});
    return 1;
}

int Acs_init_secur(int32_t admin_cv) {
    State& s = S();
    if (admin_cv <= 0) {
        push(2, 7103, {"no admin object version"});
        return 0;
    }
    if (rebuild_refused()) return 0;
    // Everything is read aside first: a build that fails leaves the tables in force as they were
    // (and without any, the operations the rules govern stay refused), so that no failure ever
    // opens what the rules close.
    s.rebuilding = admin_cv;
    std::unordered_map<std::string, int32_t> roles;
    const int roles_read = read_roles(admin_cv, &roles);
    // Unreadable roles are reported but do not stop the build: the rules are still read, and the
    // result depends on them alone.
    if (!roles_read) push(1, 7123);
    // Definitions that could not be read keep the table read before; the first build takes what
    // was read up to the failure.
    if (roles_read || !s.roles_built) {
        s.roles = std::move(roles);
        s.roles_built = true;
    }
    const int ok = acs_rules_build(admin_cv);
    // Reset on success and failure alike. Left set, it would keep exempting reads of the admin
    // object version and refuse all later rebuilds.
    s.rebuilding = 0;
    if (ok) {
        s.admin_cv = admin_cv;
    } else {
        push(1, 7103, {acs_rules_ready() ? "the security rules could not be read again; the rules read before stay in force"
                                         : "the security rules could not be read; operations they govern are refused "
                                           "until they are"});
    }
    return ok;
}

int32_t acs_admin_cv() { return S().admin_cv; }

// ---------------------------------------------------------------------------------------------
// Identity, states and names

int32_t Acs_get_privileges_by_role(const char* role) {
    const State& s = S();
    // A null role, an unknown one and a table not yet built all give no privileges.
    if (!s.roles_built || !role) return 0;
    auto it = s.roles.find(role);
    return it == s.roles.end() ? 0 : it->second;
}

int32_t acs_privileges() {
    const int p = rfc_get_privileges();
    // Only -1 turns to the mask of the current role; any other value, 0 included, is used as it
    // is.
    return p == -1 ? Acs_get_privileges_by_role(rfc_get_role()) : p;
}

const char* Acs_int_to_status(int32_t state) {
    for (const StatusEntry& e : S().statuses)
        if (e.value == state) return e.name.c_str();
    // State 0 without an entry has an empty name; other unnamed states are shown in hex, 31 as
    // "0x001F". That text lies in one static buffer, so a caller that keeps it has to copy it.
    if (state == 0) return "";
    static char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(state));
    return buf;
}

int32_t Acs_status_to_int(const char* name) {
    for (const StatusEntry& e : S().statuses)
        if (name && e.name == name) return e.value;
    // Callers rely on -1 for an unknown or null name, so it cannot serve as the value of a state
    // that is looked up by name.
    return -1;
}

int32_t acs_cv_state(int32_t cv) {
    State& s = S();
    if (cv <= CVID_NULL) return -1;
    dbs_use_caches();
    if (s.cached_cv == cv) return s.cached_state;
    const char* text = dbcv_status(cv);
    // A NULL status column reads as an empty text: the object version has no status.
    if (!text || !*text) return -1;
    // Stored only once a status text was found, so an object version without one is asked for
    // again next time.
    s.cached_cv = cv;
    s.cached_state = parse_state(text);
    return s.cached_state;
}

const char* acs_cv_status_name(int32_t cv) { return Acs_int_to_status(acs_cv_state(cv)); }

void acs_uncache() { S().cached_cv = -1; }

// ---------------------------------------------------------------------------------------------
// Checks

int Acs_chk_access(int32_t cv, int32_t bits) {
    if (checks_off()) return 1;
    // A null id names no object version, so there is no state whose bits could be tested.
    if (cv == CVID_NULL) return 1;
    // Ids come from Tavrin code too: a negative one is refused, not a stop of the engine.
    if (cv < 0) return invalid_object(cv);
    // A decision to change is taken on the object version as it is now, whatever another engine did.
    if (bits & (ACS_WRITE | ACS_BIND | ACS_DERIVE)) dbs_check_changes();
    // The exemption holds only when nothing beyond read and eval is wanted; one further bit sends
    // the whole request through the normal check.
    if (build_read(cv) && (bits & ~(ACS_READ | ACS_EVAL)) == 0) return 1;
    const int32_t state = acs_cv_state(cv);
    if (state == -1) return 0;
    // All wanted bits must be present, not just one of them.
    if ((state & bits) == bits) return 1;
    if (acs_privileges() & PRIVILEGE_TRADITIONAL_VRK_ADMIN) return 1;
    // In a private state the owner gets whatever was asked for, even bits that the state does not
    // have.
    if (state & ACS_PRIVATE) {
        const char* owner = dbcv_owner(cv);
        if (owner && std::strcmp(owner, rfc_get_user()) == 0) return 1;
    }
    const std::string name = object_text(cv);
    // With a state of 0x3 and wanted bits 0x5 the missing part is 0x4, so the loop reports "bind"
    // and nothing else.
    const int32_t missing = bits & ~state;
    for (int k = 0; k < 8; ++k)
        if (missing & (1 << k)) push(2, 7115, {kAccessNames[k], name.c_str()});
    // Kinds without a name are still named, so that no denial goes unexplained.
    if (missing & ~0xFF) {
        char t[16];
        std::snprintf(t, sizeof t, "0x%X", static_cast<unsigned>(missing & ~0xFF));
        push(2, 7115, {t, name.c_str()});
    }
    return 0;
}

int Acs_chk_secur(const char* op, int32_t cv, const char* const* names, const char* const* values, acs_due* due) {
    State& s = S();
    // Cleared before any return, so a record reused by the caller cannot carry over an audit from
    // an earlier check.
    if (due) *due = acs_due{};
    if (checks_off()) return 1;
    const int row = acs_oper_index(op);
    if (row < 0) return unknown_operation(op);
    // The build reads its own texts through attr_value; without this exemption, reading the rules
    // would depend on the rules being read.
    if (row == ACS_OP_ATTR_VALUE && build_read(cv)) return 1;
    const char* user = rfc_get_user();
    const int32_t privileges = acs_privileges();

    const char* admin = mseam_admin_name();
    // The administrator's user name falls back to "vrk_root". The name alone opens only set_role,
    // which lets this user take a role at all; other operations also need the administrator's
    // privilege bit, or go through the rules.
    if (std::strcmp(user, admin && *admin ? admin : "vrk_root") == 0) {
        if (row == ACS_OP_SET_ROLE || (privileges & PRIVILEGE_TRADITIONAL_VRK_ADMIN)) return 1;
    }

    // Checking without tables (never built, or every build failed so far) fails closed.
    if (!acs_rules_ready()) {
        static const char kNoRules[] = "No security rules are in force: they have not been read.";
        if (cv != CVID_NULL) {
            const std::string name = object_text(cv);
            push(1, 7118, {op, name.c_str(), kNoRules});
        } else {
            push(1, 7117, {op, kNoRules});
        }
        return 0;
    }

    // Has to come before begin_check, which overwrites the shared record, and lives until the
    // function returns.
    const NestedCheck nested;
    begin_check(cv);
    const std::vector<const char*> given = arg_names(names);
    const std::vector<const char*> given_values = acs_arg_values(names, values);
    for (size_t i = 0; i < given.size(); ++i) {
        const int a = acs_arg_index(given[i]);
        // An unknown argument name refuses the operation instead of being ignored, since the rules
        // would otherwise decide without it.
        if (a < 0) {
            push(1, 7102, {given[i]});
            return 0;
        }
        // When a name is given twice, the later value stands.
        s.check.arg_given[a] = given_values[i];
    }

    acs_rules_begin_check();
    acs_decision d;
    // An evaluation that fails refuses the operation, with no audit and no denial message from
    // here.
    if (!acs_eval_rtable("security_root", op, cv, names, values, user, privileges, &d)) return 0;
    const int allowed = d.result == ACS_RES_YES;

    // These audits wait in due because the outcome is known only after the operation has run;
    // without a due record from the caller they are dropped.
    const bool audit_due = d.audit == ACS_AUD_ALWAYS || (d.audit == ACS_AUD_IFYES && allowed);
    if (audit_due && due) due->op = row;
    // Written at once, since a refused operation gives no later moment to report it.
    if (d.audit == ACS_AUD_IFNO && !allowed) {
        acs_due now{row};
        acs_audit(op, cv, names, values, 0, &now);
    }

    // A silent denial still returns 0; only the message is left out.
    if (!allowed && d.result != ACS_RES_DENY_SILENT) {
        const char* text = d.has_message ? d.message.c_str() : "Security violation.";
        if (cv != CVID_NULL) {
            const std::string name = object_text(cv);
            push(1, 7118, {op, name.c_str(), text});
        } else {
            push(1, 7117, {op, text});
        }
    }
    return allowed;
}

// Takes the mark that Acs_chk_secur left in due and clears it before writing, so one check yields
// at most one audit record even when this is called twice. A missing mark or one for another
// operation returns 1 with nothing written.
int acs_audit(const char* op, int32_t cv, const char* const* names, const char* const* values, int succeeded,
              acs_due* due) {
    State& s = S();
    const int row = acs_oper_index(op);
    if (row < 0) return unknown_operation(op);
    // Only what this operation's own check left due is written.
    if (!due || due->op != row) return 1;
    *due = acs_due{};
    if (checks_off()) return 1;
    const ENTID attr = am_attr_id(s.admin_cv, "audit", 1);
    if (attr == ENTID_BAD) return 0;
    // ENTID_NULL means that there is no audit method, and a line on standard output takes its
    // place, whereas ENTID_BAD above is a failure.
    if (attr == ENTID_NULL) {
        std::printf(succeeded ? "AUDIT:  %s succeeded by %s as %s.\n" : "AUDIT:  %s attempt failed by %s as %s.\n", op,
                    rfc_get_user(), rfc_get_role());
        // Flushed at once, as redirected output would otherwise sit in the buffer.
        std::fflush(stdout);
        return 1;
    }
    return run_audit_method(attr, op, cv, arg_names(names), values, succeeded);
}

// Check and audit in one step. The audit is written as succeeded before the caller acts on the
// answer, and a failed audit turns a permitted role into a refusal.
int Acs_chk_role(const char* role) {
    const char* names[] = {"role", nullptr};
    const char* values[] = {role ? role : "", nullptr};
    acs_due due;
    if (!Acs_chk_secur("set_role", CVID_NULL, names, values, &due)) return 0;
    return acs_audit("set_role", CVID_NULL, names, values, 1, &due);
}

int Acs_chk_tran(int32_t cv, const char* status) {
    const int32_t old_state = acs_cv_state(cv);
    if (old_state == -1) return 0;
    const int32_t new_state = Acs_status_to_int(status);
    if (new_state == -1) {
        push(2, 7104, {status ? status : ""});
        return 0;
    }
    // From ACS_STATE_ANY_MOVE any state with a known name may be reached without a listed
    // transition; the static rules below still apply.
    if (old_state != ACS_STATE_ANY_MOVE) {
        bool listed = false;
        for (const TransitionEntry& t : S().transitions)
            if (t.from == old_state && t.to == new_state) listed = true;
        if (!listed) {
            const std::string old_name = Acs_int_to_status(old_state);
            // status cannot be null here, because Acs_status_to_int has already found it in the
            // table.
            push(2, 7105, {old_name.c_str(), status});
            return 0;
        }
    }
    const MTXID mtx = mtx_open(kSource, __LINE__);
    if (mtx == MTXID_BAD) return 0;
    const int ok = acs_chk_static(mtx, cv, old_state, new_state);
    mtx_destroy(mtx);
    return ok;
}

int acs_chk_static(MTXID mtx, int32_t cv, int32_t old_state, int32_t new_state) {
    (void)old_state;
    // Only a move into a state with the static bit has further conditions.
    if (!(new_state & ACS_STATIC)) return 1;
    // The administrator's privilege waives the test of the model, but not that of the members
    // below.
    if (!(acs_privileges() & PRIVILEGE_TRADITIONAL_VRK_ADMIN)) {
        const int32_t model = cvm_model(cv);
        if (model <= 0) return 0;
        const int32_t ms = acs_cv_state(model);
        if (ms == -1) return 0;
        if (!(ms & ACS_STATIC)) {
            push(2, 7120);
            return 0;
        }
    }
    if (cvm_is_asm(cv)) {
        const int32_t* members = cvm_asm_members(mtx, cv);
        if (!members) return 0;
        // The list ends at 0. Only the members it names are tested; this code does not descend
        // into assemblies among them.
        for (const int32_t* m = members; *m; ++m) {
            // An assembly may be its own member, and it is not static yet, since its new status is
            // written only after this check.
            if (*m == cv) continue;
            const int32_t st = acs_cv_state(*m);
            if (st == -1) return 0;
            if (!(st & ACS_STATIC)) {
                push(2, 7119);
                return 0;
            }
        }
    }
    return 1;
}

int acs_set_state(int32_t cv, const char* status) {
    if (cv == CVID_NULL) return 0;
    if (cv < 0) return invalid_object(cv);
    // Check and change share one transaction level, and each failure after this point cancels it.
    const int level = dbt_start();
    if (!level) return 0;
    if (!Acs_chk_tran(cv, status)) {
        mgrs_cancel(level);
        return 0;
    }
    // The lookup cannot fail here, as Acs_chk_tran has accepted the name. The state is stored as
    // decimal text, the form that parse_state reads back.
    const std::string text = std::to_string(Acs_status_to_int(status));
    if (!dbcv_set_status(cv, text.c_str())) {
        mgrs_cancel(level);
        return 0;
    }
    // The check has just cached the old state, which would otherwise answer the next question
    // about this object version.
    acs_uncache();
    return mgrs_commit(level);
}

char** acs_legal_states(int32_t cv, MTXID mtx) {
    const int32_t state = acs_cv_state(cv);
    if (state == -1) return nullptr;
    const State& s = S();
    std::vector<const std::string*> names;
    // Follows the order of the transition list and leaves out targets that have no status entry.
    // acs_chk_static is not asked, so a state offered here can still be refused by Acs_chk_tran.
    for (const TransitionEntry& t : s.transitions) {
        if (t.from != state) continue;
        for (const StatusEntry& e : s.statuses) {
            if (e.value == t.to) {
                names.push_back(&e.name);
                break;
            }
        }
    }
    // The extra slot holds the closing null. A state with no way out thus gives an array with only
    // that null, while a null result means failure.
    auto** out = static_cast<char**>(mtx_alloc(mtx, (names.size() + 1) * sizeof(char*)));
    if (!out) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        // Names are copied into the caller's memory context, so the list outlives a later reload
        // of the status table.
        out[i] = static_cast<char*>(mtx_copy(mtx, names[i]->c_str(), names[i]->size() + 1));
        if (!out[i]) return nullptr;
    }
    out[names.size()] = nullptr;
    return out;
}

namespace testhooks {
void acs_reset() {
    // Also turns checking off and zeroes the check counter, so it must not run inside a check,
    // whose NestedCheck would then count down to -1.
    S() = State{};
    acs_rules_clear();
}
}  // namespace testhooks
