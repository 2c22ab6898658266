/*
 * Builds, drops, counts and repairs the schema's indexes from one static table, in which an
 * index's position is its id. The single-index operations turn a table entry into SQL for the
 * utility connection, and the group operations select ids with a test and run a single-index
 * operation on each. Repair is a drop followed by a create. dbidx_create_added stands apart: it
 * works through sqlc and handles just the later ids. The list functions return static arrays, so a
 * caller must use or copy a list before asking for the next of its kind.
 */
#include "db/dbidx.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "db/dbu.h"
#include "db/sql/sqlc.h"
#include "platform/msgprint.h"
#include "platform/vrk_assert.h"

namespace {

constexpr const char* kSource = "indexm";

// Entry 0 is empty, ids 1-43 are in use, an empty entry ends the table. Ids 1-40 are the indexes
// every repository has had; those from DBIDX_FIRST_ADDED on were added later (see
// dbidx_create_added).
const dbidx_desc kIndexes[MAX_NUM_INDEXES + 1] = {
    {"", "", "", 0, 0},
    {"attrib_id", "attrib", "id", 1, 1},
    {"attrib_is_attr_of", "attrib", "is_attr_of, name", 1, 2},
    {"attrib_strval", "attrib", "name, strval", 0, 3},
    {"attrib_intval", "attrib", "intval", 0, 4},
    {"attrib_has_attype", "attrib", "has_attype", 0, 5},
    {"bind_bsasm", "bind", "has_bound_bs, has_asm", 0, 6},
    {"bind_childasm", "bind", "has_child, has_asm", 0, 7},
    {"bind_asmpar", "bind", "has_asm, has_parent", 0, 8},
    {"bsite_id", "bsite", "id", 1, 9},
    {"bsite_is_bsite_of", "bsite", "is_bsite_of", 0, 10},
    {"bsite_has_next_bs", "bsite", "has_next_bs", 0, 11},
    {"bsite_has_bstype", "bsite", "has_bstype", 0, 12},
    {"cv_id", "compver", "id", 1, 13},
    {"cv_name", "compver", "name, cvtype, subsystem, version", 1, 14},
    {"cv_cvtype", "compver", "cvtype", 0, 15},
    {"cv_super_type", "compver", "has_super_type", 0, 16},
    {"cv_has_model", "compver", "has_model", 0, 17},
    {"cv_owner", "compver", "owner, status, cvtype", 0, 18},
    {"cv_status", "compver", "status", 0, 19},
    {"cv_release", "compver", "release, is_product", 0, 20},
    {"cv_id_is_asm", "compver", "id, is_asm", 0, 21},
    {"cv_id_has_cvtype", "compver", "id, has_cvtype", 0, 22},
    {"cv_acc_key_0", "compver", "acc_key_0", 0, 23},
    {"cv_acc_key_1", "compver", "acc_key_1", 0, 24},
    {"cv_acc_key_2", "compver", "acc_key_2", 0, 25},
    {"cv_acc_key_3", "compver", "acc_key_3", 0, 26},
    {"cv_acc_key_4", "compver", "acc_key_4", 0, 27},
    {"cv_acc_key_5", "compver", "acc_key_5", 0, 28},
    {"cv_acc_key_6", "compver", "acc_key_6", 0, 29},
    {"cv_acc_key_7", "compver", "acc_key_7", 0, 30},
    {"cv_acc_key_8", "compver", "acc_key_8", 0, 31},
    {"cv_acc_key_9", "compver", "acc_key_9", 0, 32},
    {"control_id", "control", "id", 1, 33},
    {"relate_from_to_name", "relate", "from_cv, to_cv, name", 1, 34},
    {"relate_from_name", "relate", "from_cv, name, create_time", 0, 35},
    {"relate_to_name", "relate", "to_cv, name, create_time", 0, 36},
    {"release_from_id", "release", "id", 1, 37},
    {"release_from_name", "release", "name", 1, 38},
    {"acckeys_from_id", "acckeys", "acc_key", 1, 39},
    {"acckeys_name_value", "acckeys", "attr_name, attr_value", 1, 40},
    // A binding site found by its tag among its owner's (a directory of many entries), and the last
    // site of an owner's list (where a new site is appended): without these two, both read every
    // site of the owner.
    {"bsite_owner_tag", "bsite", "is_bsite_of, tag", 0, 41},
    {"bsite_owner_next", "bsite", "is_bsite_of, has_next_bs", 0, 42},
    // A binding site of a project holds one binding: no failure of a reader can make a second one.
    {"bind_asm_bs", "bind", "has_asm, has_bound_bs", 1, 43},
    {nullptr, nullptr, nullptr, 0, 0},
};

// The last id in use, 43; every loop over the table runs from 1 to this, leaving out the empty
// head and the null end entry.
constexpr int kLast = MAX_NUM_INDEXES - 1;

// These are the positions of attrib_id, bsite_id and cv_id in the table, so they must follow if
// entries are ever renumbered. Other unique indexes on an id, such as control_id, are not primary
// here.
bool is_primary(int id) { return id == 1 || id == 9 || id == 13; }

// The format must contain exactly one %s, which takes the name.
void progress(const char* format, const char* name) {
    if (!dbu_verbose()) return;
    std::printf(format, name);
    std::fflush(stdout);
}

// A table is known only through its indexes: one without an entry in kIndexes is reported as
// unsupported.
bool known_table(const char* table) {
    for (int id = 1; id <= kLast; ++id)
        if (std::strcmp(kIndexes[id].table, table) == 0) return true;
    return false;
}

// Answers 0 so that callers can return the refusal directly.
int unsupported(const char* what, const char* name) {
    std::fprintf(stderr, "\nERROR: '%s' is not a supported %s name\n\n", name, what);
    std::fflush(stderr);
    return 0;
}

// The ids that pass a test; `all` of them succeeded.
template <class Test, class Op>
int each(Test test, Op op) {
    // A failure is remembered but does not end the loop. A group without members answers 1:
    // indexm_create_table("relate", 1) creates nothing and succeeds, because relate has no primary
    // index.
    int ok = 1;
    for (int id = 1; id <= kLast; ++id)
        if (test(id) && !op(id)) ok = 0;
    return ok;
}

// Tests the lower bound only; the upper one is asserted in dbidx_identify, which callers use next.
bool valid_id(int id) {
    if (id >= 1) return true;
    message_print(3, "Illegal index id %d.\n", id);
    return false;
}

}  // namespace

// The id must not be negative, since it is used as a subscript without a test for that. Id 0
// passes both assertions and gives the empty entry. The second assertion catches a table entry
// that was inserted or moved without renumbering.
const dbidx_desc* dbidx_identify(int id) {
    VRK_ASSERT_TEXT_AT(kSource, id < MAX_NUM_INDEXES, "index_id < MAX_NUM_INDEXES");
    VRK_ASSERT_TEXT_AT(kSource, kIndexes[id].id == id, "indexes[index_id].index_id == index_id");
    return &kIndexes[id];
}

int dbidx_create(int id) {
    // Entry 0 is the table's empty head: no index.
    if (!valid_id(id)) return 0;
    const dbidx_desc* x = dbidx_identify(id);
    progress("Creating index %s ...\n", x->name);
    // Id 1 gives "create unique index attrib_id on attrib (id)". A non-unique index leaves two
    // spaces after "create", which SQL ignores.
    std::string text = std::string("create ") + (x->unique ? "unique" : "") + " index " + x->name + " on " + x->table +
                       " (" + x->columns + ")";
    if (!dbu_exec(text.c_str())) {
        message_print(3, "Failed to create index - %s: %s\n", x->name, text.c_str());
        return 0;
    }
    return 1;
}

// Adds no message of its own when the statement fails, unlike dbidx_create, so repair can ignore
// the failed drop of a missing index.
int dbidx_drop(int id) {
    if (!valid_id(id)) return 0;
    const dbidx_desc* x = dbidx_identify(id);
    progress("Dropping index %s ...\n", x->name);
    return dbu_exec((std::string("drop index ") + x->name).c_str());
}

int dbidx_check(int id, int32_t* count) {
    if (!valid_id(id)) return 0;
    const dbidx_desc* x = dbidx_identify(id);
    progress("Checking index %s ...\n", x->name);
    int32_t n = dbu_fetch_long_val((std::string("select count(*) from sysindices where idxname='") + x->name + "'").c_str());
    // Stored before it is judged, so that check_counted can sort the result even when the answer
    // is 0. A negative value means that the count failed.
    if (count) *count = n;
    if (n < 0) return 0;
    if (n == 0) {
        message_print(2, "Index %s does NOT exist!\n", x->name);
        return 1;
    }
    if (n == 1) return 1;
    message_print(3, "Index %s corrupted!\n", x->name);
    return 0;
}

// The comparison is exact, including case. Empty and unknown names get different answers because
// the group operations read an empty name as "all" and refuse an unknown one.
int dbidx_id_from_name(const char* name) {
    if (!name || !*name) return 0;
    for (int id = 1; id <= kLast; ++id)
        if (std::strcmp(kIndexes[id].name, name) == 0) return id;
    return -1;
}

const char* dbidx_name(int id) { return id >= 1 ? dbidx_identify(id)->name : ""; }

const int* dbidx_ids_of_table(const char* table) {
    // Large enough for all 43 ids and the terminating 0. A null table gives an empty list.
    static int ids[MAX_NUM_INDEXES];
    int n = 0;
    for (int id = 1; id <= kLast; ++id)
        if (table && std::strcmp(kIndexes[id].table, table) == 0) ids[n++] = id;
    ids[n] = 0;
    return ids;
}

const int* dbidx_all_ids() {
    static int ids[MAX_NUM_INDEXES];
    // Id 1 goes to slot 0, so id 43 fills slot 42 and the terminator takes slot 43.
    for (int id = 1; id <= kLast; ++id) ids[id - 1] = id;
    ids[kLast] = 0;
    return ids;
}

const char* const* dbidx_names_of_table(const char* table) {
    // The array is overwritten by the next call, but the names it points to are literals of the
    // table and stay valid.
    static const char* names[MAX_NUM_INDEXES];
    int n = 0;
    for (int id = 1; id <= kLast; ++id)
        if (table && std::strcmp(kIndexes[id].table, table) == 0) names[n++] = kIndexes[id].name;
    names[n] = nullptr;
    return names;
}

const char* const* dbidx_all_names() {
    static const char* names[MAX_NUM_INDEXES];
    for (int id = 1; id <= kLast; ++id) names[id - 1] = kIndexes[id].name;
    names[kLast] = nullptr;
    return names;
}

// ---------------------------------------------------------------------------------------------
// Groups

int indexm_create_index(const char* name) {
    // An empty name creates primary and other indexes in one pass in id order, whereas
    // indexm_create_all makes only the half that its argument chooses.
    if (!name || !*name) return each([](int) { return true; }, dbidx_create);
    int id = dbidx_id_from_name(name);
    if (id < 0) return unsupported("index", name);
    return dbidx_create(id);
}

int indexm_create_table(const char* table, int primary) {
    if (!table || !*table) return indexm_create_all(primary);
    if (!known_table(table)) return unsupported("table", table);
    // Comparing with primary != 0 lets any nonzero argument stand for true; is_primary(id) ==
    // primary would match only 1.
    return each([&](int id) { return std::strcmp(kIndexes[id].table, table) == 0 && is_primary(id) == (primary != 0); },
                dbidx_create);
}

int indexm_create_all(int primary) {
    return each([&](int id) { return is_primary(id) == (primary != 0); }, dbidx_create);
}

int indexm_drop_index(const char* name) {
    if (!name || !*name) return indexm_drop_all();
    int id = dbidx_id_from_name(name);
    if (id < 0) return unsupported("index", name);
    return dbidx_drop(id);
}

int indexm_drop_table(const char* table) {
    if (!table || !*table) return indexm_drop_all();
    if (!known_table(table)) return unsupported("table", table);
    return each([&](int id) { return std::strcmp(kIndexes[id].table, table) == 0; }, dbidx_drop);
}

int indexm_drop_all() { return each([](int) { return true; }, dbidx_drop); }

namespace {

// Sorts one index by its count: 0 adds to missing, 1 to neither, and any other value to corrupt,
// including the negative one of a failed count. Either counter may be null. The counters are added
// to, never cleared, so the caller sets them to zero first.
int check_counted(int id, int* missing, int* corrupt) {
    int32_t n = 0;
    int ok = dbidx_check(id, &n);
    if (n == 0) {
        if (missing) ++*missing;
    } else if (n != 1) {
        if (corrupt) ++*corrupt;
    }
    // A missing index still answers 1 here, so callers must look at the counters to learn of it.
    return ok;
}

}  // namespace

int indexm_check_index(const char* name, int* missing, int* corrupt) {
    if (!name || !*name) return indexm_check_all(missing, corrupt);
    int id = dbidx_id_from_name(name);
    if (id < 0) return unsupported("index", name);
    return check_counted(id, missing, corrupt);
}

int indexm_check_table(const char* table, int* missing, int* corrupt) {
    if (!table || !*table) return indexm_check_all(missing, corrupt);
    if (!known_table(table)) return unsupported("table", table);
    return each([&](int id) { return std::strcmp(kIndexes[id].table, table) == 0; },
                [&](int id) { return check_counted(id, missing, corrupt); });
}

int indexm_check_all(int* missing, int* corrupt) {
    return each([](int) { return true; }, [&](int id) { return check_counted(id, missing, corrupt); });
}

int indexm_repair_index(const char* name) {
    if (!name || !*name) return indexm_repair_all();
    int id = dbidx_id_from_name(name);
    if (id < 0) return unsupported("index", name);
    progress("\nRepairing index %s ...\n", name);
    // The result is ignored because the index may be missing, which is one of the reasons to
    // repair it.
    dbidx_drop(id);
    return dbidx_create(id);
}

int indexm_repair_table(const char* table) {
    if (!table || !*table) return indexm_repair_all();
    if (!known_table(table)) return unsupported("table", table);
    progress("\nRepairing indexes for the %s table ...\n", table);
    indexm_drop_table(table);
    int ok = indexm_create_table(table, 1);
    // The call stands before ok so that the remaining indexes are still made when a primary one
    // failed; the other way round, && would skip them.
    return indexm_create_table(table, 0) && ok;
}

int indexm_repair_all() {
    if (dbu_verbose()) {
        std::printf("\nRepairing all indexes ...\n");
        std::fflush(stdout);
    }
    // Everything is dropped before anything is made, so a failure below leaves the repository
    // without the indexes concerned.
    indexm_drop_all();
    int ok = indexm_create_all(1);
    return indexm_create_all(0) && ok;
}

// ---------------------------------------------------------------------------------------------
// Indexes added to the schema

namespace {

// How many times the catalogue holds the index: -1 when it cannot be asked.
int32_t catalogued(const char* name) {
    // Starts at -1 so that a count that was never delivered cannot be taken for "not there".
    int32_t n = -1;
    int16_t ind = 0;
    sqlc::Desc out;
    out.long_(&n, &ind);
    const std::string text = std::string("select count(*) from sysindices where idxname = '") + name + "'";
    if (sqlc::select_static(text, nullptr, out) != 0 || ind < 0) return -1;
    return n;
}

}  // namespace

int dbidx_create_added() {
    int made = 0;
    for (int id = DBIDX_FIRST_ADDED; id <= kLast; ++id) {
        const dbidx_desc& x = kIndexes[id];
        // Only a certain 0 leads to a create. An index already there and a catalogue that cannot
        // be asked (-1) are both passed over.
        if (catalogued(x.name) != 0) continue;
        const std::string text = std::string("create ") + (x.unique ? "unique" : "") + " index " + x.name + " on " +
                                 x.table + " (" + x.columns + ")";
        if (sqlc::exec_immediate(text) == 0) {
            ++made;
            continue;
        }
        // Copied now, because the catalogue query below runs another statement and replaces the
        // status.
        const std::string why = sqlc::status().message;
        // Another engine opening the repository at the same time may have made it first.
        if (catalogued(x.name) > 0) continue;
        std::fprintf(stderr, "Could not create index %s on %s (%s): %s\n", x.name, x.table, x.columns, why.c_str());
        std::fflush(stderr);
    }
    return made;
}
