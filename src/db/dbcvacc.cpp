#include "db/dbcvacc.h"

#include <cstdio>
#include <string>

#include "db/dbad.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "platform/vrk_assert.h"
#include "runtime/estack.h"

namespace {

constexpr const char* kSource = "dbcvacc";
constexpr int kColumns = 10;    // compver.acc_key_0 .. acc_key_9
constexpr int kAttempts = 100;  // lookups and insertions racing other writers

dbad_cursor g_nekey{"acc_nekey_qid", "acc_nekey_qid_c",
                    "select acc_key from acckeys where attr_name = ? and attr_value = ?", false};
// Empty values are inserted as NULL; rows stored as '' by older writers are found as well.
dbad_cursor g_ekey{"acc_ekey_qid", "acc_ekey_qid_c",
                   "select acc_key from acckeys where attr_name = ? and (attr_value is null or attr_value = '')",
                   false};

const char* const kInsert = "insert into acckeys ( attr_name , attr_value ) values ( ? , ? )";

std::string step_name(const char* step, const char* name) { return std::string(step) + " " + name; }

int fail(const std::string& fn) {
    dbad_sqlerr(fn.c_str());
    return -1;
}

// Runs a statement built for column n ("remove_acc_key" or "update_acc_key") once and frees it.
int run_column_statement(const char* stmt, const std::string& text, const char* prepare_fn, const sqlc::Desc& in) {
    dbad_trace("dbcv_update_acc_keys", text.c_str());
    if (sqlc::prepare(stmt, text) < 0) {
        dbad_sqlerr(prepare_fn);
        return 0;
    }
    if (sqlc::execute(stmt, &in, nullptr) < 0) {
        dbad_sqlerr("dbcv_update_acc_keys");
        sqlc::free(stmt);
        return 0;
    }
    if (sqlc::free(stmt) < 0) {
        dbad_sqlerr("dbcv_update_acc_keys");
        return 0;
    }
    return 1;
}

}  // namespace

int32_t dbcv_get_acc_key(const char* attr_name, const char* attr_value) {
    const char* name = attr_name ? attr_name : "";
    const char* value = attr_value ? attr_value : "";
    const bool empty = *value == '\0';
    dbad_cursor& c = empty ? g_ekey : g_nekey;
    sqlc::Desc in;
    in.in_str(name);
    if (!empty) in.in_str(value);
    const char* step = nullptr;
    if (dbad_open_cursor(&c, &in, &step) < 0)
        return fail(step_name(step, std::string(step) == "prepare" ? c.stmt : c.cursor));
    int32_t key = 0;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&key, &ind);
    const int rc = sqlc::fetch(c.cursor, out);
    if (rc < 0) {
        fail(step_name("fetch", c.cursor));
        sqlc::close(c.cursor);
        return -1;
    }
    if (sqlc::close(c.cursor) < 0) return fail(step_name("close", c.cursor));
    return rc == sqlc::SQL_NOTFOUND || ind < 0 ? 0 : key;
}

int dbcv_update_acc_keys(int32_t cvid, const char* attr_name, const char* attr_value) {
    VRK_ASSERT_TEXT_AT(kSource, dbt_intransac(), "dbt_intransac()");
    const int n = dbu_acckey_index(attr_name);
    // Without the definitions no key column can be known to be right: the write fails.
    if (n < 0 && !dbu_acckeys_known()) return 0;
    // Keys beyond the ten columns have none: nothing to keep up to date.
    if (n < 0 || n >= kColumns) return 1;
    char column[16];
    std::snprintf(column, sizeof column, "acc_key_%d", n);
    if (!attr_value) {
        sqlc::Desc in;
        in.in_long(cvid);
        return run_column_statement("remove_acc_key",
                                    std::string("update compver set ") + column + " = NULL where id = ?",
                                    "prepare remove_acc_key_template", in);
    }
    int32_t key = 0;
    for (int attempt = 0; attempt < kAttempts && key == 0; ++attempt) {
        key = dbcv_get_acc_key(attr_name, attr_value);
        if (key < 0) return 0;
        if (key > 0) break;
        dbad_trace("dbcv_update_acc_keys", "insert into acckeys (attr_name, attr_value) values (:atname, :atval)");
        sqlc::Desc ins;
        ins.in_str(attr_name);
        if (*attr_value) ins.in_str(attr_value);
        else ins.in_null(sqlc::HostType::Varchar);
        if (sqlc::exec_static(kInsert, &ins) >= 0) {
            key = sqlc::status().serial;
            break;
        }
        // Another writer inserted the pair meanwhile: its number is read in the next attempt.
        if (!dbad_is_dup_key()) {
            dbad_sqlerr("dbcv_update_acc_keys");
            return 0;
        }
    }
    if (key <= 0) {
        // Never store a number that names no pair: the write fails and says so.
        estack_push(2, kSource, __LINE__, 0, 14505, "dbcv_update_acc_keys", nullptr);
        return 0;
    }
    sqlc::Desc in;
    in.in_long(key).in_long(cvid);
    return run_column_statement("update_acc_key", std::string("update compver set ") + column + " = ? where id = ?",
                                "prepare update_acc_key", in);
}

namespace testhooks {
void dbcvacc_reset() { g_nekey.ready = g_ekey.ready = false; }
}  // namespace testhooks
