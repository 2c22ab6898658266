/*
 * Builds select statements over compver from whichever filters are present, runs them, and hands
 * back null-ended string arrays. The plain name lists share one path: renew the operation's
 * context, append a "?" per filter while Filters gathers the values in the same order, then let
 * read_list fetch the strings. The highest-number lookup takes that path too, in a context it
 * destroys itself. The browse query instead drives a prepared statement and cursor of its own,
 * kept between calls while the text stays the same.
 */
#include "db/dbcv_names.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/dbad.h"
#include "db/dbcv.h"
#include "db/sql/sqlc.h"
#include "platform/strtok.h"
#include "platform/vrk_assert.h"

namespace {

constexpr const char* kSource = "dbcv_names";
constexpr int kStart = 256;
constexpr size_t kRemembered = 1024;  // longest browse text remembered, terminator included

MTXID g_mtx = MTXID_BAD;  // the module's own: the shared empty list
// Lies in g_mtx and is handed to callers that get no list, so they must not write to it, and it
// has to be cleared whenever g_mtx is destroyed.
char** g_empty = nullptr;
MTXID g_projnames = MTXID_BAD, g_subsystems = MTXID_BAD, g_versions = MTXID_BAD, g_browse = MTXID_BAD;

std::string g_last_text;  // for the tests
std::string g_pts_text;  // the text prepared as "pts_qid"
bool g_pts_prepared = false;

bool given(const char* s) {
    return s && *s;
}

char** shared_empty() {
    if (!g_empty) {
        if (g_mtx == MTXID_BAD) g_mtx = mtx_open(__FILE__, __LINE__);
        g_empty = static_cast<char**>(VRK_NONNIL_AT(kSource, mtx_alloc(g_mtx, sizeof(char*))));
        g_empty[0] = nullptr;
    }
    return g_empty;
}

// A fresh context for an operation's result; MTXID_BAD when none can be made.
MTXID renew(MTXID* mtx) {
    // The old context goes before the new statement is built, so a filter argument must not point
    // into the same operation's previous result.
    if (*mtx != MTXID_BAD) mtx_destroy(*mtx);
    *mtx = mtx_open(__FILE__, __LINE__);
    return *mtx;
}

// A name filter in the engine's case mode; the values outlive the statement that reads them.
struct Filters {
    // Kept in the order in which the question marks were appended to the text, because bind hands
    // them over by position.
    std::vector<std::string> values;
    void name(const char* s) {
        std::string t = s;
        String_ConvertCase(t.data());
        values.push_back(t.c_str());
    }
    void text(const char* s) { values.emplace_back(s); }
    void bind(sqlc::Desc& in) const {
        for (const std::string& v : values) in.in_str(v);
    }
};

char** read_list(const std::string& text, const Filters& f, MTXID mtx) {
    g_last_text = text;
    sqlc::Desc in;
    f.bind(in);
    char** list = dbad_fetch_strarr(text.c_str(), &in, mtx);
    // A null from the fetch becomes the shared empty list, so callers can loop over the result
    // without a check.
    return list ? list : shared_empty();
}

std::string subsystems_query(const char* cvtype, const char* name, Filters* f) {
    std::string text = "select unique subsystem from compver ";
    if (given(cvtype)) {
        text += " where cvtype = ?";
        f->text(cvtype);
    }
    if (given(name)) {
        // The name opens the where clause itself when there is no cvtype: both filters give "
        // where cvtype = ? and name = ?", the name alone " where name = ?".
        text += given(cvtype) ? " and name = ?" : " where name = ?";
        f->name(name);
    }
    return text;
}

// A decimal number running to the end of the text and fitting 32 bits.
bool whole_number(const char* p, int32_t* out) {
    // Also turns away the empty text, whose first character is the terminator, and a leading sign
    // or blank.
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        // Summed in 64 bits and checked after each digit, so v cannot overflow however long the
        // text is: "2147483647" passes, "2147483648" is refused at its last digit.
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX) return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

char** dbcv_get_uniq_projnames(const char* owner, const char* status) {
    const MTXID mtx = renew(&g_projnames);
    if (mtx == MTXID_BAD) return shared_empty();
    std::string text = "select unique name from compver where cvtype = 'project'";
    Filters f;
    if (given(owner)) {
        text += " and owner = ?";
        f.text(owner);
    }
    if (given(status)) {
        text += " and status = ?";
        f.text(status);
    }
    return read_list(text, f, mtx);
}

char** dbcv_get_uniq_subsystems(const char* cvtype, const char* name) {
    const MTXID mtx = renew(&g_subsystems);
    if (mtx == MTXID_BAD) return shared_empty();
    Filters f;
    const std::string text = subsystems_query(cvtype, name, &f);
    return read_list(text, f, mtx);
}

char** dbcv_get_uniq_versions(const char* subsystem, const char* cvtype, const char* name, const char* owner,
                              const char* status) {
    const MTXID mtx = renew(&g_versions);
    if (mtx == MTXID_BAD) return shared_empty();
    std::string text = "select unique version from compver";
    Filters f;
    bool first = true;
    // The first filter present opens the clause and later ones join it, so any subset works: only
    // a name and a status give " where name = ? and status = ?".
    auto add = [&](const char* value, const char* column, bool is_name) {
        if (!given(value)) return;
        text += std::string(first ? " where " : " and ") + column + " = ?";
        first = false;
        if (is_name)
            f.name(value);
        else
            f.text(value);
    };
    add(subsystem, "subsystem", false);
    add(cvtype, "cvtype", false);
    add(name, "name", true);
    add(owner, "owner", false);
    add(status, "status", false);
    return read_list(text, f, mtx);
}

int32_t dbcv_get_max_instance(const char* cvtype, const char* name, const char* prefix) {
    const size_t n = prefix ? std::strlen(prefix) : 0;
    // A context for this call alone, so the list last returned by dbcv_get_uniq_subsystems stays
    // valid although the same statement is run.
    const MTXID mtx = mtx_open(__FILE__, __LINE__);
    if (mtx == MTXID_BAD) return -1;
    Filters f;
    const std::string text = subsystems_query(cvtype, name, &f);
    int32_t max = 0;
    if (char** list = read_list(text, f, mtx)) {
        for (char** s = list; *s; ++s) {
            const char* p = *s;
            // The prefix is optional in each row: with prefix "rel", "rel12" counts as 12, a plain
            // "7" as 7, and "rel" alone leaves an empty text that is not counted.
            if (n && std::strncmp(p, prefix, n) == 0) p += n;
            int32_t v = 0;
            if (whole_number(p, &v) && v > max) max = v;
        }
    }
    mtx_destroy(mtx);
    return max;
}

char** dbcv_pts_browse_query(const char* subquery, const char* cvtype, const char* atname) {
    VRK_ASSERT_TEXT_AT(kSource, subquery || cvtype || atname, "subquery || cvtype || atname");
    const MTXID mtx = renew(&g_browse);
    if (mtx == MTXID_BAD) return shared_empty();
    std::string text = std::string(
                           "select c.id, c.name, a.textval from                     compver c, attrib a    "
                           "                     where c.id in (") +
                       (subquery ? subquery : "") +
                       ") and                 a.is_attr_of = c.id and                 a.name = ?";
    dbad_trace("dbcv_pts_browse_query", text.c_str());
    auto fail = [] {
        dbad_sqlerr("dbcv_pts_browse_query");
        sqlc::close("pts_c");
        return shared_empty();
    };
    auto prepare = [&] {
        if (sqlc::prepare("pts_qid", text) < 0 || sqlc::declare("pts_c", "pts_qid") < 0) return false;
        g_pts_prepared = true;
        // A text too long for the remembered buffer is prepared again at each call.
        if (text.size() < kRemembered)
            g_pts_text = text;
        else
            g_pts_text.clear();
        return true;
    };
    if (!g_pts_prepared || text != g_pts_text) {
        if (g_pts_prepared) {
            // Cleared before the free, so that after a failed free the next call prepares afresh
            // instead of relying on the remembered text.
            g_pts_prepared = false;
            if (sqlc::free("pts_qid") < 0 && sqlc::status().sqlcode != sqlc::SQL_UNKNOWN_NAME) {
                dbad_sqlerr("dbcv_free_pts_qid");
                return shared_empty();
            }
        }
        if (!prepare()) return fail();
    }
    sqlc::Desc in;
    // A null atname is bound as NULL; a comparison with NULL is true for no row, so the result is
    // then an empty list.
    if (atname)
        in.in_str(atname);
    else
        in.in_null(sqlc::HostType::Varchar);
    int rc = sqlc::open("pts_c", &in);
    // The client no longer knows the statement although the flag says it is prepared; it is
    // prepared again and the open retried once.
    if (rc == sqlc::SQL_UNKNOWN_NAME) {
        if (!prepare()) return fail();
        rc = sqlc::open("pts_c", &in);
    }
    if (rc < 0) return fail();
    int32_t id = 0;
    char name[DBCV_NAME_SIZE];
    int16_t ind[2] = {};
    sqlc::Locator textval;
    sqlc::Desc out;
    out.long_(&id, &ind[0]).varchar(name, sizeof name, &ind[1]).locator(&textval);
    const size_t skip = cvtype ? std::strlen(cvtype) : 0;
    int cap = kStart, k = 0;
    auto** arr = static_cast<char**>(mtx_alloc(mtx, (kStart + 1) * sizeof(char*)));
    if (!arr) return fail();
    char* buffer = nullptr;  // the converted text, reused row after row
    auto copy = [mtx](const char* s) { return static_cast<char*>(mtx_copy(mtx, s, std::strlen(s) + 1)); };
    while ((rc = sqlc::fetch("pts_c", out)) == 0) {
        // Each row takes three slots, and the array has one more than cap for the ending null.
        // With cap 256, 85 rows bring k to 255, which leaves 1, so the next row first grows cap to
        // 384.
        if (cap - k < 3) {
            const int ncap = cap + cap / 2;
            void* p = mtx_realloc(mtx, arr, static_cast<size_t>(ncap + 1) * sizeof(char*));
            if (!p) return fail();
            arr = static_cast<char**>(p);
            cap = ncap;
        }
        // Twelve bytes hold the longest number, "-2147483648", with its terminator.
        char number[12];
        std::snprintf(number, sizeof number, "%d", ind[0] < 0 ? -1 : id);
        const char* nm = ind[1] < 0 ? "" : name;
        // A name no longer than the type's length leaves nothing.
        nm = std::strlen(nm) > skip ? nm + skip : "";
        char* converted = dbs_blob_to_string(&textval, buffer, mtx);
        if (!converted) return fail();
        buffer = converted;
        arr[k] = copy(number);
        arr[k + 1] = copy(nm);
        arr[k + 2] = copy(converted);
        if (!arr[k] || !arr[k + 1] || !arr[k + 2]) return fail();
        k += 3;
    }
    if (rc < 0) return fail();
    arr[k] = nullptr;
    sqlc::close("pts_c");
    // Only trims the array to the slots in use; when that gives null, arr is returned at its
    // larger size.
    if (void* p = mtx_realloc(mtx, arr, static_cast<size_t>(k + 1) * sizeof(char*)))
        arr = static_cast<char**>(p);
    return arr;
}

namespace testhooks {
void dbcv_names_reset() {
    for (MTXID* m : {&g_mtx, &g_projnames, &g_subsystems, &g_versions, &g_browse}) {
        // A context that has already been destroyed elsewhere is skipped, and its handle is
        // forgotten all the same.
        if (*m != MTXID_BAD && mtx_is_live(*m)) mtx_destroy(*m);
        *m = MTXID_BAD;
    }
    g_empty = nullptr;
    g_pts_text.clear();
    g_pts_prepared = false;
    g_last_text.clear();
}
const char* dbcv_names_last_text() { return g_last_text.c_str(); }
}  // namespace testhooks
