#include "db/dbcvrow.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "db/dbad.h"
#include "db/dbcv.h"
#include "db/dbs.h"
#include "db/sql/sqlc.h"
#include "platform/strtok.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"

namespace {

constexpr const char* kSource = "dbcvrow";
constexpr int kReleaseEntries = 30;
const char* const kPunctuation = " $!&=^~@#_.+-()|{}<>;,`%";

#define ASSERT_IN_TX() VRK_ASSERT_TEXT_AT(kSource, dbt_intransac(), "dbt_intransac()")

const char* const kCreateText =
    "insert into compver (subsystem, cvtype, name, version, owner, status, create_time, modify_time, is_asm, "
    "is_model, is_product, has_cvtype, has_model, release) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* const kCreateTrace =
    "insert into compver (subsystem, cvtype, name, version, owner, status, create_time, modify_time, is_asm, "
    "is_model, is_product, has_cvtype, has_model, release) values (:subs, :cvtype, :name, :ver, :owner, :status, "
    ":cre_time, :cre_time, :is_asm, :is_model, :is_product, :type_cvid, :model_asmid, :release_id)";

struct State {
    bool create_prepared = false;
    bool relid_prepared = false;
    bool relqe_prepared = false;
    bool release_prepared = false;
    bool releases_ready = false;
    dbcv_release_entry releases[kReleaseEntries];
    int release_cursor = 0;
    MTXID mtx = MTXID_BAD;
    char* ui_info = nullptr;
};

State& S() {
    static State s;
    return s;
}

const dbcv_release_entry kNoRelease{0, ""};

// The release names are forgotten with the other caches (a cancelled insertion, another engine's).
void forget_releases() {
    S().releases_ready = false;
    S().release_cursor = 0;
}

const struct Registrar {
    Registrar() { dbs_register_cache(dbs_cache_ops{"dbcvrow", nullptr, nullptr, nullptr, forget_releases}); }
} g_registrar;

// The statement with the values in place of its placeholders, for the trace.
void trace_filled(const char* fn, const char* text, std::initializer_list<std::string> values) {
    if (!dbad_trace_on()) return;
    std::string out;
    auto v = values.begin();
    for (const char* p = text; *p; ++p) {
        if (*p == '?' && v != values.end()) out += *v++;
        else out += *p;
    }
    dbad_trace(fn, out.c_str());
}

std::string text_or_null(const char* s) { return s ? s : "NULL"; }

// A copy of a name part in the engine's case mode.
std::string converted(const char* s) {
    std::string t = s ? s : "";
    String_ConvertCase(t.data());
    return t;
}

void in_text(sqlc::Desc& in, const char* s) {
    if (s) in.in_str(s);
    else in.in_null(sqlc::HostType::Varchar);
}

void in_number(sqlc::Desc& in, int32_t v, bool null) {
    if (null) in.in_null(sqlc::HostType::Long);
    else in.in_long(v);
}

// A write of the row of one object version changed it; else 14500 naming the id and the writer.
int one_row(const char* fn, int32_t cvid) {
    const std::string t = "object version " + std::to_string(cvid) + " does not exist (" + fn + ")";
    return dbad_changed_one(14500, t.c_str());
}

// Runs a column writer's static statement: touch, update, then the cache's field.
int write_column(const char* fn, const char* text, int32_t cvid, int field, const sqlc::Desc& in,
                 const std::string& shown, const void* cached) {
    ASSERT_IN_TX();
    dbcv_cache_touch(cvid);
    trace_filled(fn, text, {shown, std::to_string(cvid)});
    if (sqlc::exec_static(text, &in) < 0) {
        dbad_sqlerr(fn);
        return 0;
    }
    if (!one_row(fn, cvid)) return 0;
    dbcv_cache_update(field, cvid, cached);
    // A project's structure is read by the names of its members.
    if (field == DBCV_F_NAME || field == DBCV_F_SUBSYSTEM || field == DBCV_F_CVTYPE || field == DBCV_F_VERSION)
        dbs_note_structure_change();
    return 1;
}

int write_text(const char* fn, const char* text, int32_t cvid, int field, const char* value) {
    sqlc::Desc in;
    in_text(in, value);
    in.in_long(cvid);
    // A NULL text column reads back as the empty text.
    return write_column(fn, text, cvid, field, in, text_or_null(value), value ? value : "");
}

int write_number(const char* fn, const char* text, int32_t cvid, int field, int32_t value, bool null) {
    sqlc::Desc in;
    in_number(in, value, null);
    in.in_long(cvid);
    return write_column(fn, text, cvid, field, in, null ? "NULL" : std::to_string(value), &value);
}

// A count of a delete check: above 0 refuses with the message; -1 on a failure.
int32_t count(const char* text, const sqlc::Desc& in) {
    int32_t n = 0;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&n, &ind);
    const int rc = sqlc::select_static(text, &in, out);
    if (rc < 0) return -1;
    return rc == sqlc::SQL_NOTFOUND || ind < 0 ? 0 : n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rows

int32_t dbcv_create(const char* subsystem, const char* cvtype, const char* name, const char* version,
                    const char* owner, const char* status, int32_t create_time, int32_t is_asm, int32_t is_model,
                    int32_t is_product, int32_t type, int32_t model, const char* release_name) {
    ASSERT_IN_TX();
    const int32_t release = dbcv_get_release_id_local(release_name, 1);
    if (release == -1) return 0;
    const std::string n = converted(name);
    const std::string v = converted(version);
    dbad_trace("dbcv_create", kCreateTrace);
    sqlc::Desc in;
    in_text(in, subsystem);
    in_text(in, cvtype);
    in.in_str(n).in_str(v);
    in_text(in, owner);
    in_text(in, status);
    in.in_long(create_time).in_long(create_time).in_long(is_asm).in_long(is_model);
    in_number(in, is_product, is_product == -1);
    in.in_long(type).in_long(model);
    in_number(in, release, release == 0);
    if (dbad_execute_prepared(&S().create_prepared, "dbcv_create_qid", kCreateText, &in, nullptr) < 0) {
        dbad_sqlerr("dbcv_create");
        return 0;
    }
    return sqlc::status().serial;
}

int dbcv_delete_chk(int32_t cvid) {
    struct Check {
        const char* text;
        int msg;
    };
    // In this order; the object-type check (after the two first) needs the row's own type and name.
    static const Check before[] = {
        {"select count ( * ) from attrib where has_attype = ?", 14603},
        {"select count ( * ) from bsite where has_bstype = ?", 14604},
    };
    static const Check after[] = {
        {"select count ( * ) from compver where has_super_type = ?", 14608},
        {"select count ( * ) from compver where has_model = ?", 14606},
        {"select count ( * ) from bind where has_asm = ?", 14601},
        {"select count ( * ) from bind where has_child = ?", 14602},
        {"select count ( * ) from relate where from_cv = ? and name = 'successor'", 14607},
    };
    auto run = [cvid](const Check& c) {
        sqlc::Desc in;
        in.in_long(cvid);
        const int32_t n = count(c.text, in);
        if (n < 0) {
            dbad_sqlerr("dbcv_delete_chk");
            return false;
        }
        if (n > 0) {
            estack_push(2, kSource, __LINE__, 0, c.msg, nullptr);
            return false;
        }
        return true;
    };
    for (const Check& c : before)
        if (!run(c)) return 0;
    {
        char cvtype[DBCV_CVTYPE_SIZE] = "", name[DBCV_NAME_SIZE] = "";
        int16_t ti = 0, ni = 0;
        sqlc::Desc in, out;
        in.in_long(cvid);
        out.varchar(cvtype, sizeof cvtype, &ti).varchar(name, sizeof name, &ni);
        const int rc = sqlc::select_static("select cvtype , name from compver where id = ?", &in, out);
        if (rc < 0) {
            dbad_sqlerr("dbcv_delete_chk");
            return 0;
        }
        if (rc == 0 && ti >= 0 && std::strcmp(cvtype, "cvtype") == 0) {
            sqlc::Desc by_name;
            by_name.in_str(ni < 0 ? "" : name);
            const int32_t n = count("select count ( * ) from compver where cvtype = ?", by_name);
            if (n < 0) {
                dbad_sqlerr("dbcv_delete_chk");
                return 0;
            }
            if (n > 0) {
                estack_push(2, kSource, __LINE__, 0, 14605, nullptr);
                return 0;
            }
        }
    }
    for (const Check& c : after)
        if (!run(c)) return 0;
    return 1;
}

int dbcv_delete(int32_t cvid) {
    ASSERT_IN_TX();
    dbcv_cache_touch(cvid);
    trace_filled("dbcv_delete", "delete from compver where id = ?", {std::to_string(cvid)});
    sqlc::Desc in;
    in.in_long(cvid);
    if (sqlc::exec_static("delete from compver where id = ?", &in) < 0) {
        dbad_sqlerr("dbcv_delete");
        return 0;
    }
    const int one = one_row("dbcv_delete", cvid);
    dbcv_uncache(cvid);
    dbs_note_structure_change();
    return one;
}

// ---------------------------------------------------------------------------------------------
// Column writers

int dbcv_set_status(int32_t cvid, const char* status) {
    return write_text("dbcv_set_status", "update compver set status = ? where id = ?", cvid, DBCV_F_STATUS, status);
}
int dbcv_set_create_time(int32_t cvid, int32_t time) {
    return write_number("dbcv_set_create_time", "update compver set create_time = ? where id = ?", cvid,
                        DBCV_F_CREATE_TIME, time, false);
}
int dbcv_set_modify_time(int32_t cvid, int32_t time) {
    return write_number("dbcv_set_modify_time", "update compver set modify_time = ? where id = ?", cvid,
                        DBCV_F_MODIFY_TIME, time, false);
}
int dbcv_set_owner(int32_t cvid, const char* owner) {
    return write_text("dbcv_set_owner", "update compver set owner = ? where id = ?", cvid, DBCV_F_OWNER, owner);
}
int dbcv_set_is_asm(int32_t cvid, int32_t is_asm) {
    return write_number("dbcv_set_is_asm", "update compver set is_asm = ? where id = ?", cvid, DBCV_F_IS_ASM, is_asm,
                        false);
}
int dbcv_set_subsystem(int32_t cvid, const char* subsystem) {
    return write_text("dbcv_set_subsystem", "update compver set subsystem = ? where id = ?", cvid, DBCV_F_SUBSYSTEM,
                      subsystem);
}
int dbcv_set_cvtype(int32_t cvid, const char* cvtype) {
    return write_text("dbcv_set_cvtype", "update compver set cvtype = ? where id = ?", cvid, DBCV_F_CVTYPE, cvtype);
}
int dbcv_set_name(int32_t cvid, const char* name) {
    return write_text("dbcv_set_name", "update compver set name = ? where id = ?", cvid, DBCV_F_NAME, name);
}
int dbcv_set_version(int32_t cvid, const char* version) {
    return write_text("dbcv_set_version", "update compver set version = ? where id = ?", cvid, DBCV_F_VERSION,
                      version);
}
int dbcv_set_is_product(int32_t cvid, int32_t is_product) {
    return write_number("dbcv_set_is_product", "update compver set is_product = ? where id = ?", cvid,
                        DBCV_F_IS_PRODUCT, is_product, is_product == -1);
}
int dbcv_set_type(int32_t cvid, int32_t type) {
    return write_number("dbcv_set_type", "update compver set has_cvtype = ? where id = ?", cvid, DBCV_F_TYPE, type,
                        false);
}
int dbcv_set_supertype(int32_t cvid, int32_t super_type) {
    return write_number("dbcv_set_supertype", "update compver set has_super_type = ? where id = ?", cvid,
                        DBCV_F_SUPER_TYPE, super_type, super_type == 0);
}
int dbcv_set_release(int32_t cvid, const char* release_name) {
    const int32_t release = dbcv_get_release_id_local(release_name, 1);
    if (release == -1) return 0;
    return write_number("dbcv_set_release", "update compver set release = ? where id = ?", cvid, DBCV_F_RELEASE,
                        release, false);
}

// ---------------------------------------------------------------------------------------------
// User-interface info

int dbcv_set_ui_info(int32_t cvid, const char* text) {
    ASSERT_IN_TX();
    if (dbad_trace_on()) {
        const std::string t = "update compver set ui_info = :uiloc where id = " + std::to_string(cvid);
        dbad_trace("dbcv_set_ui_info", t.c_str());
    }
    sqlc::Locator loc;
    if (text) {
        // The text and its terminating zero, as the column has always held it.
        loc.data.assign(text, std::strlen(text) + 1);
        loc.size = static_cast<int32_t>(loc.data.size());
    } else {
        loc.ind = -1;
    }
    sqlc::Desc in;
    in.locator(&loc).in_long(cvid);
    if (sqlc::exec_static("update compver set ui_info = ? where id = ?", &in) < 0) {
        dbad_sqlerr("dbcv_set_ui_info");
        return 0;
    }
    return one_row("dbcv_set_ui_info", cvid);
}

const char* dbcv_ui_info(int32_t cvid) {
    State& s = S();
    trace_filled("dbcv_ui_info", "select ui_info from compver where id = ?", {std::to_string(cvid)});
    sqlc::Locator loc;
    sqlc::Desc in, out;
    in.in_long(cvid);
    out.locator(&loc);
    const int rc = sqlc::select_static("select ui_info from compver where id = ?", &in, out);
    if (rc < 0) {
        dbad_sqlerr("dbcv_ui_info");
        return nullptr;
    }
    if (rc == sqlc::SQL_NOTFOUND || loc.ind < 0) return nullptr;
    if (s.mtx == MTXID_BAD) s.mtx = mtx_open(__FILE__, __LINE__);
    if (s.mtx == MTXID_BAD) return nullptr;
    char* p = dbs_blob_to_string(&loc, s.ui_info, s.mtx);
    if (!p) return nullptr;
    s.ui_info = p;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Releases

int32_t dbcv_get_release_id_local(const char* name, int insert) {
    State& s = S();
    if (!name) return 0;
    const bool empty = *name == '\0';
    static const char* const kById = "select id from release where name = ?";
    static const char* const kEmpty = "select id from release where name = ''";
    trace_filled("dbcv_get_release_id_local", empty ? kEmpty : kById, {name});
    int32_t id = 0;
    int16_t ind = 0;
    sqlc::Desc in, out;
    if (!empty) in.in_str(name);
    out.long_(&id, &ind);
    const int rc = empty ? dbad_execute_prepared(&s.relqe_prepared, "cv_relid_qe", kEmpty, nullptr, &out)
                         : dbad_execute_prepared(&s.relid_prepared, "cv_relid_qid", kById, &in, &out);
    if (rc < 0) {
        dbad_sqlerr("dbcv_get_release_id_local");
        return -1;
    }
    if (rc == 0 && ind >= 0) return id;
    if (!insert) return -1;
    ASSERT_IN_TX();
    // Releases no object version uses go before a new one comes.
    static const char* const kPurge =
        "delete from release where id not in ( select unique ( release ) from compver where release is not null )";
    dbad_trace("dbcv_get_release_id_local", kPurge);
    if (sqlc::exec_static(kPurge, nullptr) < 0) {
        dbad_sqlerr("dbcv_get_release_id_local");
        return -1;
    }
    sqlc::Desc ins;
    if (!empty) ins.in_str(name);
    const char* text = empty ? "insert into release ( name ) values ( '' )" : "insert into release ( name ) values ( ? )";
    trace_filled("dbcv_get_release_id_local", text, {name});
    if (sqlc::exec_static(text, empty ? nullptr : &ins) < 0) {
        dbad_sqlerr("dbcv_get_release_id_local");
        return -1;
    }
    return sqlc::status().serial;
}

int32_t dbcv_get_release_id(const char* name) { return dbcv_get_release_id_local(name, 0); }

const dbcv_release_entry* get_latest_release_entry(int32_t release_id) {
    State& s = S();
    if (release_id == 0) return &kNoRelease;
    dbs_use_caches();
    if (!s.releases_ready) {
        for (dbcv_release_entry& e : s.releases) e.id = -1;
        s.releases_ready = true;
    }
    // No release has a negative id; -1 marks a free entry.
    if (release_id < 0) return nullptr;
    for (const dbcv_release_entry& e : s.releases)
        if (e.id == release_id) return &e;
    dbcv_release_entry& e = s.releases[s.release_cursor];
    e.id = -1;
    static const char* const kText = "select name from release where id = ?";
    trace_filled("get_latest_release_entry", kText, {std::to_string(release_id)});
    char name[DBCV_RELEASE_MAX + 1];
    int16_t ind = 0;
    sqlc::Desc in, out;
    in.in_long(release_id);
    out.varchar(name, sizeof name, &ind);
    const int rc = dbad_execute_prepared(&s.release_prepared, "cv_release_qid", kText, &in, &out);
    if (rc < 0) {
        dbad_sqlerr("get_latest_release_entry");
        return nullptr;
    }
    if (rc == sqlc::SQL_NOTFOUND || ind < 0) return nullptr;
    e.id = release_id;
    std::memcpy(e.name, name, std::strlen(name) + 1);
    s.release_cursor = (s.release_cursor + 1) % kReleaseEntries;
    return &e;
}

const char* dbcv_release_name(int32_t cvid) {
    const cv_info* r = dbcv_lookup(cvid, 1);
    if (!r || r->release == 0) return nullptr;
    const dbcv_release_entry* e = get_latest_release_entry(r->release);
    return e ? e->name : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Name parts

int dbcv_valid_partname(const char* part, const char* value, int quiet) {
    static const struct {
        const char* part;
        int max;
    } kParts[] = {{"subsystem", DBCV_SUBSYSTEM_MAX},
                  {"cvtype", DBCV_CVTYPE_MAX},
                  {"name", DBCV_NAME_MAX},
                  {"version", DBCV_VERSION_MAX}};
    const char* p = part ? part : "";
    for (const auto& k : kParts)
        if (std::strcmp(p, k.part) == 0) return dbs_valid_name(value, kPunctuation, k.max, quiet);
    // No column takes it: no value is valid for it.
    if (!quiet) {
        const std::string m = std::string("no object version name part '") + p + "'";
        estack_push(2, kSource, __LINE__, 0, 14500, m.c_str(), nullptr);
    }
    return 0;
}

int dbcv_valid_partname_loud(const char* part, const char* value) { return dbcv_valid_partname(part, value, 0); }
int dbcv_valid_partname_quiet(const char* part, const char* value) { return dbcv_valid_partname(part, value, 1); }

namespace testhooks {
void dbcvrow_reset() {
    State& s = S();
    s.create_prepared = s.relid_prepared = s.relqe_prepared = s.release_prepared = false;
    s.releases_ready = false;
    s.release_cursor = 0;
    if (s.ui_info) mtx_free(s.mtx, s.ui_info);
    s.ui_info = nullptr;
}
int dbcvrow_release_cursor() { return S().release_cursor; }
}  // namespace testhooks
