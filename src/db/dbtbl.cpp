/*
 * Builds SQL text from a fixed table of descriptors and runs it over the utility connection. Ids
 * index the descriptor array, and the id overloads turn an id into a name and pass it to the name
 * overloads or to the statement builder. Schema changes go through dbu_exec or dbu_exec_status,
 * single numbers come from dbu_fetch_long_val, and dbtbl_copy wraps its inserts in utility
 * transactions. The connection must therefore be open before anything here that reaches the server
 * is called. Results are 1 or 0 for operations and -1 for a number that could not be had.
 */
#include "db/dbtbl.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "db/dbidx.h"
#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "platform/msgprint.h"
#include "platform/vrk_assert.h"

namespace {

constexpr const char* kSource = "dbtbl";

// Ids in order; each table's columns in order, ended by an empty entry.
const dbtbl_desc kTables[DBTBL_COUNT] = {
    {"attrib",
     DBTBL_ATTRIB,
     {{"id", "serial(10001)"},
      {"name", "varchar(32,18)"},
      {"modify_time", "integer"},
      {"textval", "text"},
      {"binval", "byte"},
      {"strval", "varchar(64,64)"},
      {"intval", "integer"},
      {"floatval", "float"},
      {"is_attr_of", "integer"},
      {"has_attype", "integer"},
      {nullptr, nullptr}},
     "id",
     "extent size 4096 next size 16384 lock mode row"},
    {"bind",
     DBTBL_BIND,
     {{"has_asm", "integer"},
      {"has_bound_bs", "integer"},
      {"has_child", "integer"},
      {"has_parent", "integer"},
      {"create_time", "integer"},
      {"sync_time", "integer"},
      {"wa_time", "integer"},
      {nullptr, nullptr}},
     nullptr,
     "extent size 1024 next size 8192 lock mode row"},
    {"bsite",
     DBTBL_BSITE,
     {{"id", "serial(10001)"},
      {"tag", "varchar(32,8)"},
      {"info", "varchar(255,32)"},
      {"ui_info", "text"},
      {"is_bsite_of", "integer"},
      {"has_bstype", "integer"},
      {"has_next_bs", "integer"},
      {nullptr, nullptr}},
     "id",
     "extent size 256 next size 2048 lock mode row"},
    {"compver",
     DBTBL_COMPVER,
     {{"id", "serial(10001)"},
      {"status", "varchar(16,6)"},
      {"create_time", "integer"},
      {"modify_time", "integer"},
      {"owner", "varchar(32,12)"},
      {"is_asm", "integer"},
      {"is_model", "integer"},
      {"subsystem", "varchar(48,12)"},
      {"cvtype", "varchar(16,12)"},
      {"name", "varchar(155,18)"},
      {"version", "varchar(32,12)"},
      {"is_product", "integer"},
      {"ui_info", "text"},
      {"release", "integer"},
      {"has_cvtype", "integer"},
      {"has_model", "integer"},
      {"has_super_type", "integer"},
      {"acc_key_0", "integer"},
      {"acc_key_1", "integer"},
      {"acc_key_2", "integer"},
      {"acc_key_3", "integer"},
      {"acc_key_4", "integer"},
      {"acc_key_5", "integer"},
      {"acc_key_6", "integer"},
      {"acc_key_7", "integer"},
      {"acc_key_8", "integer"},
      {"acc_key_9", "integer"},
      {nullptr, nullptr}},
     "id",
     "extent size 512 next size 1024 lock mode row"},
    {"control",
     DBTBL_CONTROL,
     {{"id", "serial(10001)"}, {"nextid", "integer"}, {"info", "varchar(255,81)"}, {nullptr, nullptr}},
     "id",
     "lock mode row"},
    {"relate",
     DBTBL_RELATE,
     {{"name", "varchar(32,32)"},
      {"from_cv", "integer"},
      {"to_cv", "integer"},
      {"create_time", "integer"},
      {nullptr, nullptr}},
     nullptr,
     "extent size 256 next size 2048 lock mode row"},
    {"release",
     DBTBL_RELEASE,
     {{"id", "serial(10001)"}, {"name", "varchar(250,250)"}, {nullptr, nullptr}},
     "id",
     "extent size 512 next size 1024 lock mode row"},
    {"acckeys",
     DBTBL_ACCKEYS,
     {{"acc_key", "serial(10001)"},
      {"attr_name", "varchar(32,18)"},
      {"attr_value", "varchar(255,64)"},
      {nullptr, nullptr}},
     "acc_key",
     "extent size 512 next size 1024 lock mode row"},
};

// Parallel to kTables: entry i must be the name in kTables[i], so a table added or moved there has
// to be added or moved here too.
const char* const kNames[DBTBL_COUNT + 1] = {"attrib",  "bind",    "bsite",   "compver", "control",
                                             "relate",  "release", "acckeys", nullptr};

// The format may hold one or two %s. With one, the second argument goes unused, which printf
// allows. The flush makes the line appear before a statement that may run for long.
void progress(const char* format, const char* a, const char* b = nullptr) {
    if (!dbu_verbose()) return;
    std::printf(format, a, b);
    std::fflush(stdout);
}

// Names pasted into generated statements must be plain identifiers.
bool plain(const char* name) {
    if (name && sqlc::is_identifier(name)) return true;
    std::fprintf(stderr, "\nERROR: '%s' is not a valid table name\n\n", name ? name : "");
    std::fflush(stderr);
    return false;
}

}  // namespace

const dbtbl_desc* dbtbl_identify_from_id(int id) {
    // The check guards the array index below, so the non-positive results of dbtbl_id_from_name
    // must be filtered out by the caller before they get here.
    if (id < 1 || id > DBTBL_COUNT) VRK_ASSERT_TEXT_AT(kSource, false, "FALSE");
    // Works because kTables is in id order: id 5 reads kTables[4], which is control. An entry out
    // of place would hand out another table's columns.
    return &kTables[id - 1];
}

const char* dbtbl_name(int id) { return dbtbl_identify_from_id(id)->name; }

// The match is exact and case-sensitive, so "Bind" gives -1 while "bind" gives 2.
int dbtbl_id_from_name(const char* name) {
    if (!name || !*name) return 0;
    for (const dbtbl_desc& t : kTables)
        if (std::strcmp(t.name, name) == 0) return t.id;
    return -1;
}

const char* const* dbtbl_names() { return kNames; }

// The columns come from the descriptor and the table's name from the caller, so a table of the
// same shape can be made under another name, for example as the target of a dbtbl_copy.
int dbtbl_create(int id, const char* name) {
    const dbtbl_desc* t = dbtbl_identify_from_id(id);
    progress("Creating table %s ...\n", name);
    std::string text = std::string("create table ") + (name ? name : "") + " (" + t->columns[0].name + " " +
                       t->columns[0].type;
    // Starts at the second column because the first was written above without a comma. For control
    // the finished text is "create table control (id serial(10001), nextid integer, info
    // varchar(255,81)) lock mode row;".
    for (const dbtbl_column* c = t->columns + 1; c->name; ++c) text += std::string(", ") + c->name + " " + c->type;
    text += std::string(") ") + t->storage + ";";
    return dbu_exec(text.c_str());
}

int dbtbl_create(int id) { return dbtbl_create(id, dbtbl_name(id)); }

int dbtbl_drop(const char* name) {
    progress("Dropping table %s ...\n", name);
    // The name is pasted into the text and cannot be a parameter, so anything but a plain
    // identifier stops here, before a statement is built.
    if (!plain(name)) return 0;
    return dbu_exec((std::string("drop table ") + name).c_str());
}

int dbtbl_drop(int id) { return dbtbl_drop(dbtbl_name(id)); }

// Changes the table at the server and not its descriptor: dbtbl_name and dbtbl_id_from_name go on
// using the names in kTables.
int dbtbl_rename(const char* from, const char* to) {
    progress("Renaming table %s to %s ...\n", from, to);
    return dbu_exec((std::string("rename table ") + (from ? from : "") + " to " + (to ? to : "")).c_str());
}

// The aggregate over no rows is NULL, which dbu_fetch_long_val turns into -1, the same answer as a
// failure. dbtbl_copy tells the two apart with dbtbl_count.
int32_t dbtbl_max_rowid(const char* table) {
    if (!plain(table)) return -1;
    return dbu_fetch_long_val((std::string("select max(rowid) from ") + table).c_str());
}

int32_t dbtbl_min_rowid(const char* table) {
    if (!plain(table)) return -1;
    return dbu_fetch_long_val((std::string("select min(rowid) from ") + table).c_str());
}

// An empty table counts 0, so here -1 does mean that the name was refused or the query failed.
int32_t dbtbl_count(const char* table) {
    if (!plain(table)) return -1;
    return dbu_fetch_long_val((std::string("select count(*) from ") + table).c_str());
}

int dbtbl_copy(const char* from, const char* to, const dbtbl_colmap* map) {
    if (dbu_verbose()) {
        std::printf("Copying table %s to %s ...", from ? from : "", to ? to : "");
        std::fflush(stdout);
    }
    if (!plain(from) || !plain(to)) return 0;
    std::string base;
    if (map) {
        std::string targets, sources;
        // Both lists grow in step, so the n-th target column receives the n-th source column.
        for (const dbtbl_colmap* m = map; m->target; ++m) {
            if (!plain(m->target) || !plain(m->source)) return 0;
            targets += (targets.empty() ? "" : ",") + std::string(m->target);
            sources += (sources.empty() ? "" : ",") + std::string(m->source);
        }
        // Both forms of the statement end with the source table's name, so that a where clause can
        // be appended for each range of rowids.
        base = "insert into " + std::string(to) + " (" + targets + ") select " + sources + " from " + from;
    } else {
        base = "insert into " + std::string(to) + " select * from " + from;
    }

    // Runs one insert in a transaction level of its own. Inside a caller's transaction the level
    // is an inner one, and its commit then leaves the work to the outermost level.
    auto chunk = [](const std::string& text) {
        int level = dbu_start();
        if (!level) return 0;
        if (!dbu_exec(text.c_str())) {
            dbu_cancel(level);
            return 0;
        }
        if (!dbu_commit(level)) return 0;
        std::printf(".");
        std::fflush(stdout);
        return 1;
    };

    int result = 1;
    if (!sqlc::has_rowid()) {
        // Without row numbers the copy is one statement.
        result = chunk(base);
        if (!result) return 0;
    } else {
        int32_t lo = dbtbl_min_rowid(from);
        // The maximum is not asked for once the minimum has failed, so the message further down
        // can tell by lo alone which of the two is missing.
        int32_t hi = lo < 0 ? -1 : dbtbl_max_rowid(from);
        if (lo < 0 || hi < 0) {
            // An empty table has no rowids to copy: that is no failure.
            if (dbtbl_count(from) == 0) {
                if (dbu_verbose()) {
                    std::printf("\n%d row(s) copied\n", static_cast<int>(dbtbl_count(to)));
                    std::fflush(stdout);
                }
                return 1;
            }
            std::fprintf(stderr,
                         lo < 0 ? "ERROR: unable to retrieve the minimum rowid for the %s table\n\n"
                                : "ERROR: unable to retrieve the maximum rowid for the %s table\n\n",
                         from);
            std::fflush(stderr);
            return 0;
        }
        // With rowids 1 to 2500 the ranges are 1-1000, 1001-2000 and 2001-3000. The counter is 64
        // bits wide so that adding 1000 near INT32_MAX cannot wrap and restart the loop, and the
        // upper bound is clamped for the same reason. Gaps in the rowids merely make a range copy
        // fewer rows.
        for (int64_t start = lo; start <= hi; start += 1000) {
            char where[64];
            std::snprintf(where, sizeof where, " where rowid between %d and %d", static_cast<int>(start),
                          static_cast<int>(start + 999 > INT32_MAX ? INT32_MAX : start + 999));
            result = chunk(base + where);
            // Ranges committed before the failure stay in the target table, so a repeated copy
            // would insert those rows again unless the target is emptied first.
            if (!result) return 0;
        }
    }
    if (dbu_verbose()) {
        std::printf("\n%d row(s) copied\n", static_cast<int>(dbtbl_count(to)));
        std::fflush(stdout);
    }
    return result;
}

int dbtbl_copy(const char* from, const char* to) { return dbtbl_copy(from, to, nullptr); }

int dbtbl_set_serial(int id, int32_t start) {
    const dbtbl_desc* t = dbtbl_identify_from_id(id);
    // bind and relate have no serial column, so for them the call succeeds without a statement.
    if (!t->serial || start == -1) return 1;
    char text[160];
    // For control and a start of 20000 this gives "ALTER TABLE control MODIFY (id serial
    // (20000))".
    std::snprintf(text, sizeof text, "ALTER TABLE %s MODIFY (%s serial (%d))", t->name, t->serial, start);
    if (!dbu_exec_status(text, nullptr, nullptr)) {
        message_print(3, "Failed to alter table compver.\n");
        return 0;
    }
    return 1;
}

// A failed table does not stop the loop, so one run reports each failure and the result is 0 if
// there was at least one. The tables come first because an index needs its table to exist.
int dbtbl_create_schema() {
    int ok = 1;
    for (int id = 1; id <= DBTBL_COUNT; ++id)
        if (!dbtbl_create(id)) ok = 0;
    if (!indexm_create_all(1)) ok = 0;
    if (!indexm_create_all(0)) ok = 0;
    return ok;
}
