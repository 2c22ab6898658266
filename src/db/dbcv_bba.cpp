/*
 * Reads the children bound under one parent of a project in a single joined query, with the
 * attributes the caller names turned into texts, and puts the parent's unfilled sites before the
 * filled ones. dbcv_bsites_bindings_attrs does the work and, only on success, leaves three array
 * pointers in one process-wide state, from which the getters hand them out until the next
 * successful call. The arrays live in the memory context of that call, so they are valid no longer
 * than it is. dbcv_set_local_dbid must run first when the two local-database fields are wanted, as
 * they are compared with the keys it stores.
 */
#include "db/dbcv_bba.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/dbad.h"
#include "db/dbcv.h"
#include "db/dbcvacc.h"
#include "db/dbcvrow.h"
#include "db/dbhooks.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "dbcv_bba";
constexpr int kStart = 256;
constexpr int kKeyColumns = 10;  // compver.acc_key_0 .. acc_key_9

// A new code needs a row in kFields and a case in the fetch loop's switch; without the case the
// value stays null and the whole read fails.
enum Code {
    STATUS = 1,
    CREATE_TIME = 2,
    MODIFY_TIME = 3,
    OWNER = 4,
    IS_ASM = 5,
    SUBSYSTEM = 6,
    CVTYPE = 7,
    NAME = 8,
    VERSION = 9,
    RELEASE = 10,
    IS_PRODUCT = 11,
    CREATED_LOCAL = 13,
    MODIFIABLE_LOCAL = 14,
};

// Names are matched exactly, case included.
const struct {
    const char* name;
    Code code;
} kFields[] = {
    {"status", STATUS},
    {"create_time", CREATE_TIME},
    {"modify_time", MODIFY_TIME},
    {"owner", OWNER},
    {"is_asm", IS_ASM},
    {"subsystem", SUBSYSTEM},
    {"cvtype", CVTYPE},
    {"name", NAME},
    {"version", VERSION},
    {"release", RELEASE},
    {"is_product", IS_PRODUCT},
    {"created_in_is_local_dbid", CREATED_LOCAL},
    {"modifiable_in_is_local_dbid", MODIFIABLE_LOCAL},
};

// One instance serves the process, so two reads in a row share it and the second replaces the
// first one's result pointers.
struct State {
    int32_t local_created = 0;
    int32_t local_modifiable = 0;
    // The joined statement and the key columns it was built with (-1: none).
    bool built = false;
    int k1 = -1, k2 = -1;
    std::string text;
    // Its three parameters are the parent, the project and the parent again.
    dbad_cursor empty{
        "empty_bs_qid", "empty_bs_c",
        "select unique bsite.id from bsite where bsite.is_bsite_of = ? and bsite.id not in ( select "
        "has_bound_bs from bind where has_asm = ? and has_parent = ? )",
        false};
    // These three are borrowed: the memory belongs to the context given to the read, and nothing
    // here frees a published result.
    int32_t* cvs = nullptr;
    int32_t* bsites = nullptr;
    char** attrs = nullptr;
};

State& S() {
    static State s;
    return s;
}

// The key column of an attribute, -1 when it has none.
int key_column(const char* attr) {
    // The index becomes part of a column name, so one outside 0 to 9 is treated as no column.
    const int k = dbu_acckey_index(attr);
    return k >= 0 && k < kKeyColumns ? k : -1;
}

// Builds (or, when the key columns moved since, rebuilds) the joined statement; false on a failure.
bool prepare_joined() {
    State& s = S();
    const int k1 = key_column("created_in");
    const int k2 = key_column("modifiable_in");
    // The statement depends on nothing but the two column numbers, so it is reused while both are
    // unchanged.
    if (s.built && k1 == s.k1 && k2 == s.k2) return true;
    std::string text =
        "select id, status, compver.create_time, modify_time, owner, is_asm, subsystem, cvtype, name, "
        "version, has_bound_bs, release, is_product";
    // The key columns follow the 13 fixed ones, created_in first; with k1 = 2 and k2 = 5 the list
    // ends in acc_key_2, acc_key_5. The output bindings of the read must keep this order.
    if (k1 != -1) text += ", acc_key_" + std::to_string(k1);
    if (k2 != -1) text += ", acc_key_" + std::to_string(k2);
    text += " from compver, bind where compver.id = has_child and has_asm = ? and has_parent = ?";
    // Cleared before the attempt, so that after a failed prepare or declare the next call builds
    // again instead of relying on a cursor that may not exist.
    s.built = false;
    if (sqlc::prepare("bind_attr_qid", text) < 0 || sqlc::declare("bs_child_attrs_c", "bind_attr_qid") < 0)
        return false;
    s.text = text;
    s.k1 = k1;
    s.k2 = k2;
    s.built = true;
    return true;
}

// Parameter b is bound only when `two` is set. A failure clears *ok and success never sets it, so
// the caller must start with true and can share one flag between several counts.
int32_t count(const char* text, int32_t a, int32_t b, bool two, bool* ok) {
    int32_t v = 0;
    int16_t ind = 0;
    sqlc::Desc in, out;
    in.in_long(a);
    if (two) in.in_long(b);
    out.long_(&v, &ind);
    const int rc = sqlc::select_static(text, &in, out);
    if (rc < 0) *ok = false;
    return rc == 0 && ind >= 0 ? v : 0;
}

// `cap` counts rows, and per_row is the number of elements a row takes; the extra element is for
// the terminator. The pointer and the capacity change only on success, so after a failure the
// caller still holds the old block and can free it.
template <class T>
bool grow(MTXID mtx, T** arr, int* cap, int per_row) {
    const int ncap = *cap + *cap / 2;
    void* p =
        mtx_realloc(mtx, *arr, (static_cast<size_t>(ncap) * static_cast<size_t>(per_row) + 1) * sizeof(T));
    if (!p) return false;
    *arr = static_cast<T*>(p);
    *cap = ncap;
    return true;
}

// Three answers are possible: -1 when the database has no such column or the row holds NULL,
// otherwise 1 or 0 for whether the key equals the local one.
const char* local_flag(int16_t ind, int32_t key, int32_t local, bool has_column) {
    if (!has_column || ind < 0) return "-1";
    return key == local ? "1" : "0";
}

}  // namespace

// Both keys are stored, but only the modifiable_in key is returned.
int32_t dbcv_set_local_dbid(const char* dbid) {
    State& s = S();
    s.local_created = dbcv_get_acc_key("created_in", dbid);
    s.local_modifiable = dbcv_get_acc_key("modifiable_in", dbid);
    return s.local_modifiable;
}

// A null field list is allowed and gives children and sites with an empty attribute array.
// Otherwise the attributes of child i start at index i * nf, in the order the names were given.
int dbcv_bsites_bindings_attrs(int32_t project, int32_t parent, const char* const* field_names, MTXID mtx) {
    VRK_ASSERT_TEXT_AT(kSource, mtx != MTXID_BAD, "mtxid != MTXID_BAD");
    State& s = S();
    Code codes[DBCV_BBA_FIELDS_MAX];
    int nf = 0;
    for (const char* const* f = field_names; f && *f; ++f) {
        // Tested before the name is looked up, so codes[] cannot be overrun even by a repeated
        // name.
        if (nf == DBCV_BBA_FIELDS_MAX) {
            const std::string text = "dbcv_bsites_bindings_attrs: more than " +
                                     std::to_string(DBCV_BBA_FIELDS_MAX) + " field names";
            estack_push(2, kSource, __LINE__, 0, 14500, text.c_str(), nullptr);
            return 0;
        }
        bool known = false;
        for (const auto& k : kFields) {
            if (std::strcmp(k.name, *f) == 0) {
                codes[nf++] = k.code;
                known = true;
                break;
            }
        }
        // An unknown name gives 0 with nothing on the error stack; no cursor is open and no memory
        // taken yet, so plain return is enough.
        if (!known) return 0;
    }
    // Parent 0 stands for the project itself, under which its root is bound.
    const int32_t pp = parent ? parent : project;
    int32_t* cvs = nullptr;
    int32_t* sites = nullptr;
    char** attrs = nullptr;
    // The pointers are captured by reference, so this frees whatever they hold at the time of the
    // failure, including blocks moved by a growth. The state is left alone: the getters still give
    // the previous result.
    auto fail = [&] {
        dbad_sqlerr("dbcv_bsites_bindings_attrs");
        sqlc::close("bs_child_attrs_c");
        sqlc::close("empty_bs_c");
        for (void* p : {static_cast<void*>(cvs), static_cast<void*>(sites), static_cast<void*>(attrs)})
            if (p) mtx_free(mtx, p);
        return 0;
    };
    if (!prepare_joined()) return fail();
    sqlc::Desc in;
    in.in_long(project).in_long(pp);
    int rc = sqlc::open("bs_child_attrs_c", &in);
    // Clearing `built` forces a new prepare although the key columns are the same. This is tried
    // once; a second failure to open ends the read.
    if (rc == sqlc::SQL_UNKNOWN_NAME) {
        s.built = false;  // the client forgot its names
        if (!prepare_joined()) return fail();
        rc = sqlc::open("bs_child_attrs_c", &in);
    }
    if (rc < 0) return fail();

    int32_t id = 0, ctime = 0, mtime = 0, is_asm = 0, site = 0, release = 0, is_product = 0, key1 = 0,
            key2 = 0;
    char status[DBCV_STATUS_SIZE], owner[DBCV_OWNER_SIZE], subsystem[DBCV_SUBSYSTEM_SIZE],
        cvtype[DBCV_CVTYPE_SIZE], name[DBCV_NAME_SIZE], version[DBCV_VERSION_SIZE];
    // 13 indicators for the fixed columns and 2 for the keys; the second key uses slot 14 even
    // when the first has no column.
    int16_t ind[15] = {};
    sqlc::Desc out;
    out.long_(&id, &ind[0])
        .varchar(status, sizeof status, &ind[1])
        .long_(&ctime, &ind[2])
        .long_(&mtime, &ind[3])
        .varchar(owner, sizeof owner, &ind[4])
        .long_(&is_asm, &ind[5])
        .varchar(subsystem, sizeof subsystem, &ind[6])
        .varchar(cvtype, sizeof cvtype, &ind[7])
        .varchar(name, sizeof name, &ind[8])
        .varchar(version, sizeof version, &ind[9])
        .long_(&site, &ind[10])
        .long_(&release, &ind[11])
        .long_(&is_product, &ind[12]);
    const bool has1 = s.k1 != -1, has2 = s.k2 != -1;
    // Each key is bound only if the statement selects it, otherwise the bindings would not match
    // the columns.
    if (has1) out.long_(&key1, &ind[13]);
    if (has2) out.long_(&key2, &ind[14]);

    // n counts rows and k attribute texts, so k equals n * nf after each complete row.
    int cap = kStart, n = 0, k = 0;
    cvs = static_cast<int32_t*>(mtx_alloc(mtx, (kStart + 1) * sizeof(int32_t)));
    sites = static_cast<int32_t*>(mtx_alloc(mtx, (kStart + 1) * sizeof(int32_t)));
    attrs = static_cast<char**>(
        mtx_alloc(mtx, (static_cast<size_t>(kStart) * static_cast<size_t>(nf) + 1) * sizeof(char*)));
    if (!cvs || !sites || !attrs) return fail();
    auto text = [&](int16_t i, const char* v) { return ind[i] < 0 ? "" : v; };
    auto copy = [mtx](const char* v) { return static_cast<char*>(mtx_copy(mtx, v, std::strlen(v) + 1)); };
    // 12 bytes hold the longest int32_t text, 11 characters, and its terminator.
    auto number = [mtx](int32_t v) {
        auto* p = static_cast<char*>(mtx_alloc(mtx, 12));
        if (p) std::snprintf(p, 12, "%d", v);
        return p;
    };
    while ((rc = sqlc::fetch("bs_child_attrs_c", out)) == 0) {
        if (n == cap) {
            // grow() changes the capacity it is given, so the second and third arrays get copies
            // of the old value; from 256 all three reach 384 rows. With one shared variable the
            // later arrays would be larger than cap says.
            int c2 = cap, c3 = cap;
            if (!grow(mtx, &cvs, &cap, 1) || !grow(mtx, &sites, &c2, 1) || !grow(mtx, &attrs, &c3, nf))
                return fail();
        }
        // A NULL id is stored as -1, since 0 would end the list early; the site below is treated
        // alike.
        cvs[n] = ind[0] < 0 ? -1 : id;
        sites[n] = ind[10] < 0 ? -1 : site;
        ++n;
        for (int f = 0; f < nf; ++f) {
            char* v = nullptr;
            switch (codes[f]) {
                case STATUS:
                    // The column holds the status number as text, which is turned into its name;
                    // NULL is looked up as number 0.
                    v = copy(dbhook_status_name(
                        ind[1] < 0 ? 0 : static_cast<int32_t>(std::strtol(status, nullptr, 10))));
                    break;
                case CREATE_TIME:
                    v = number(ind[2] < 0 ? 0 : ctime);
                    break;
                case MODIFY_TIME:
                    v = number(ind[3] < 0 ? 0 : mtime);
                    break;
                case OWNER:
                    v = copy(text(4, owner));
                    break;
                case IS_ASM:
                    v = copy(ind[5] >= 0 && is_asm == 1 ? "1" : "0");
                    break;
                case SUBSYSTEM:
                    v = copy(text(6, subsystem));
                    break;
                case CVTYPE:
                    v = copy(text(7, cvtype));
                    break;
                case NAME:
                    v = copy(text(8, name));
                    break;
                case VERSION:
                    v = copy(text(9, version));
                    break;
                case RELEASE: {
                    // No release row has id 0: NULL, 0 and a missing row are all "no release".
                    const dbcv_release_entry* e =
                        ind[11] < 0 || release == 0 ? nullptr : get_latest_release_entry(release);
                    v = copy(e ? e->name : "<void>");
                    break;
                }
                case IS_PRODUCT:
                    // Any nonzero value counts as a product, while is_asm above must be exactly 1.
                    v = copy(ind[12] < 0 || is_product == 0 ? "0" : "1");
                    break;
                case CREATED_LOCAL:
                    // Without the column nothing writes ind[13], which stays 0 and would look like
                    // a valid key; has1 is what tells the two apart.
                    v = copy(local_flag(ind[13], key1, s.local_created, has1));
                    break;
                case MODIFIABLE_LOCAL:
                    v = copy(local_flag(ind[14], key2, s.local_modifiable, has2));
                    break;
            }
            // The texts copied so far are not freed one by one; they stay in the caller's context
            // until it goes.
            if (!v) return fail();
            attrs[k++] = v;
        }
    }
    if (rc < 0) return fail();
    cvs[n] = 0;
    sites[n] = 0;
    attrs[k] = nullptr;
    // Trimming is optional: when it fails the larger block stays in use.
    if (void* p = mtx_realloc(mtx, cvs, static_cast<size_t>(n + 1) * sizeof(int32_t)))
        cvs = static_cast<int32_t*>(p);
    sqlc::close("bs_child_attrs_c");

    // The parent's sites that hold no child, before the bound ones.
    bool ok = true;
    // The two counts decide whether the query for unfilled sites is needed: with 5 sites and 3
    // bindings it runs, with 5 and 5 it is skipped.
    const int32_t c1 = count("select unique count ( * ) from bsite where is_bsite_of = ?", pp, 0, false, &ok);
    const int32_t c2 = ok ? count("select unique count ( * ) from bind where has_parent = ? and has_asm = ?",
                                  pp, project, true, &ok)
                          : 0;
    if (!ok) return fail();
    if (c1 > c2) {
        sqlc::Desc ein;
        ein.in_long(pp).in_long(project).in_long(pp);
        if (dbad_open_cursor(&s.empty, &ein) < 0) return fail();
        int32_t e = 0;
        int16_t eind = 0;
        sqlc::Desc eout;
        eout.long_(&e, &eind);
        int ecap = kStart, en = 0;
        // fail() does not know this block, so the error paths below free it themselves first.
        auto* empty = static_cast<int32_t*>(mtx_alloc(mtx, (kStart + 1) * sizeof(int32_t)));
        if (!empty) return fail();
        while ((rc = sqlc::fetch("empty_bs_c", eout)) == 0) {
            if (en == ecap && !grow(mtx, &empty, &ecap, 1)) {
                mtx_free(mtx, empty);
                return fail();
            }
            empty[en++] = eind < 0 ? -1 : e;
        }
        if (rc < 0) {
            mtx_free(mtx, empty);
            return fail();
        }
        sqlc::close("empty_bs_c");
        // Only the site list gets the unfilled sites in front; the child list is not shifted. With
        // 2 unfilled sites and 3 children it has 5 entries, and the site of cvs[0] is at index 2.
        auto* joined =
            static_cast<int32_t*>(mtx_alloc(mtx, static_cast<size_t>(en + n + 1) * sizeof(int32_t)));
        if (!joined) {
            mtx_free(mtx, empty);
            return fail();
        }
        std::memcpy(joined, empty, static_cast<size_t>(en) * sizeof(int32_t));
        // One element more than n is copied, which brings the terminator along.
        std::memcpy(joined + en, sites, static_cast<size_t>(n + 1) * sizeof(int32_t));
        mtx_free(mtx, empty);
        mtx_free(mtx, sites);
        sites = joined;
    }
    // Published only now, when nothing can fail any more, so the three pointers always belong to
    // the same read.
    s.cvs = cvs;
    s.bsites = sites;
    s.attrs = attrs;
    return 1;
}

// Null until a read has succeeded; the same holds for the other two getters.
int32_t* dbcv_bba_getcvs() {
    return S().cvs;
}
int32_t* dbcv_bba_getbsites() {
    return S().bsites;
}
char** dbcv_bba_getattrs() {
    return S().attrs;
}

namespace testhooks {
void dbcv_bba_reset() {
    // Replacing the whole state drops the local keys, the result pointers and the built mark, so
    // the next read prepares its statement again; the arrays themselves are not freed.
    S() = State{};
}
// The pointer is valid until the statement is rebuilt or the state reset.
const char* dbcv_bba_text() {
    return S().text.c_str();
}
}  // namespace testhooks
