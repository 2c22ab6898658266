// The repository builtins on the object model's fixture repository: the permanent-cache export and
// import, the browse query's own results, the refusals that keep script input away from the
// layers' assertions, and a few rows called through their bindings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "builtins/dbi.h"
#include "db/dbat.h"
#include "db/dbcv.h"
#include "db/dbcvrow.h"
#include "db/dbs.h"
#include "db/dbu.h"
#include "model/acs.h"
#include "model/bsm.h"
#include "runtime/estack.h"
#include "support/model_fixture.h"
#include "tav/ccall.h"

namespace dbi_test {

std::vector<std::string> texts(char* const* list) {
    std::vector<std::string> out;
    for (char* const* p = list; p && *p; ++p) out.emplace_back(*p);
    return out;
}

std::vector<int32_t> ints(const int32_t* list) {
    std::vector<int32_t> out;
    for (const int32_t* p = list; p && *p; ++p) out.push_back(*p);
    return out;
}

// A null-ended array of copies that a worker may rewrite while it runs.
struct text_array {
    explicit text_array(const std::vector<std::string>& v) : store(v) {
        for (std::string& s : store) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    char** get() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

class Dbi : public ModelTest {
protected:
    // Calls a builtin's binding the way the dispatcher does; the binding's answer in *ok.
    ccall_result call(const char* key, std::vector<int> codes, std::vector<intptr_t> words, int* ok = nullptr) {
        ccall_result r{nullptr, CCT_NONE, 0, MTXID_BAD};
        const builtin_entry* row = ccall_find(key);
        EXPECT_NE(nullptr, row) << key;
        if (row == nullptr) return r;
        const int done = row->binding(&r, static_cast<int>(codes.size()), codes.data(), words.data());
        if (ok) *ok = done;
        return r;
    }
    // Fills the permanent regions of both caches with the model's rows and the admin's attributes.
    void fill_perm_caches() {
        dbs_set_perm_cache_mode(1);
        int32_t ids[] = {fx::MODEL, fx::ROOT, fx::T_FILE, fx::ADMIN, 0};
        ASSERT_EQ(1, Dbi_cache_cvs(ids)) << stack_dump();
        for (const char* name : {"role_definitions", "security_root", "release_rules"})
            ASSERT_NE(nullptr, dbat_cache_find_by_name(fx::ADMIN, name, 1)) << name;
        dbs_set_perm_cache_mode(0);
        ASSERT_EQ(4, testhooks::dbcv_perm_count());
        ASSERT_EQ(3, testhooks::dbat_perm_count());
    }
    // A project "app" whose top directory holds a file and a directory with a file; the sites of
    // the top, a.c and sub.c in *sites.
    int32_t small_project(int32_t sites[3]) {
        const int32_t p = new_cv("project", "app", fx::T_PROJECT);
        EXPECT_EQ(1, dbt_start());
        EXPECT_EQ(1, dbcv_set_is_asm(p, 1));
        EXPECT_EQ(1, dbt_commit(1));
        const int32_t top = new_cv("dir", "top", fx::T_DIR);
        const int32_t f = new_cv("file", "a.c", fx::T_FILE);
        const int32_t sub = new_cv("dir", "sub", fx::T_DIR);
        const int32_t g = new_cv("file", "b.c", fx::T_FILE);
        const struct {
            int32_t owner;
            const char* tag;
            int32_t child;
        } links[] = {{p, "root", top}, {top, "a", f}, {top, "b", sub}, {sub, "c", g}};
        int32_t made[4] = {};
        for (int i = 0; i < 4; ++i) {
            made[i] = bsm_create(links[i].tag, links[i].owner, fx::BS_MEMBER, "", 0);
            EXPECT_GT(made[i], 0) << stack_dump();
            EXPECT_EQ(1, bsm_bind(made[i], p, links[i].child)) << stack_dump();
        }
        sites[0] = made[0];
        sites[1] = made[1];
        sites[2] = made[3];
        return p;
    }
    // Empties both caches the way an opening does.
    void reopen() {
        ASSERT_EQ(1, dbs_close());
        ASSERT_EQ(1, dbs_open(repo_.c_str()));
        ASSERT_EQ(0, testhooks::dbcv_perm_count());
        ASSERT_EQ(0, testhooks::dbat_perm_count());
    }
};

TEST_P(Dbi, EmptyCachesExportOnlyTheSeparator) {
    dbs_set_perm_cache_mode(1);
    dbs_set_perm_cache_mode(0);
    const std::vector<std::string> want = {DBI_PERM_CACHE_SEPARATOR};
    EXPECT_EQ(want, texts(Dbi_get_perm_cache()));
    // Through the binding: a string list result.
    int ok = 0;
    const ccall_result r = call("dbi:Dbi_get_perm_cache", {}, {}, &ok);
    ASSERT_EQ(1, ok);
    EXPECT_EQ(CCT_STRING_ARRAY, r.type);
    EXPECT_EQ(want, texts(reinterpret_cast<char* const*>(r.value)));
}

TEST_P(Dbi, ExportThenImportLoadsBothCaches) {
    fill_perm_caches();
    const std::vector<std::string> exported = texts(Dbi_get_perm_cache());
    // Three texts per attribute, the separator, seven per object version.
    ASSERT_EQ(3u * 3 + 1 + 4u * 7, exported.size());
    EXPECT_EQ(DBI_PERM_CACHE_SEPARATOR, exported[9]);
    // A second export empties the first's context and gives the same.
    EXPECT_EQ(exported, texts(Dbi_get_perm_cache()));

    reopen();
    text_array in(exported);
    EXPECT_EQ(1, Dbi_set_perm_cache(in.get())) << stack_dump();
    EXPECT_EQ(4, testhooks::dbcv_perm_count());
    EXPECT_EQ(3, testhooks::dbat_perm_count());
    // The array is as it was given (the separator was put back).
    EXPECT_EQ(exported, texts(in.get()));
    EXPECT_EQ(exported, texts(Dbi_get_perm_cache()));
}

TEST_P(Dbi, ImportWithoutSeparatorLoadsTheAttributesOnly) {
    fill_perm_caches();
    std::vector<std::string> exported = texts(Dbi_get_perm_cache());
    const std::vector<std::string> at(exported.begin(), exported.begin() + 9);
    reopen();
    text_array only_at(at);
    EXPECT_EQ(0, Dbi_set_perm_cache(only_at.get()));
    EXPECT_EQ(3, testhooks::dbat_perm_count());
    EXPECT_EQ(0, testhooks::dbcv_perm_count());

    // A broken attribute part stops before the object versions are loaded.
    reopen();
    exported[0] = "not numbers";
    text_array broken(exported);
    EXPECT_EQ(0, Dbi_set_perm_cache(broken.get()));
    EXPECT_EQ(0, testhooks::dbcv_perm_count());
    estack_clear(0);

    // The first exact separator splits: a text that only begins like it does not.
    reopen();
    std::vector<std::string> two = {std::string(DBI_PERM_CACHE_SEPARATOR) + " ", DBI_PERM_CACHE_SEPARATOR};
    text_array odd(two);
    EXPECT_EQ(0, Dbi_set_perm_cache(odd.get()));  // the group of three is cut short
    estack_clear(0);
}

TEST_P(Dbi, SecondBrowseQueryReplacesTheFirstsResults) {
    char name[] = "name", cvtype[] = "cvtype";
    char* first[] = {name, nullptr};
    ASSERT_EQ(1, Dbi_bsites_bindings_attrs_query(fx::MODEL, fx::ROOT, first)) << stack_dump();
    const MTXID first_mtx = testhooks::dbi_bba_mtx();
    EXPECT_EQ((std::vector<int32_t>{fx::CVTYPES, fx::ATTYPES, fx::BSTYPES}), ints(Dbi_bsites_bindings_attrs_getcvs()));
    EXPECT_EQ((std::vector<std::string>{"cvtypes", "attypes", "bstypes"}), texts(Dbi_bsites_bindings_attrs_getattrs()));

    char* second[] = {cvtype, name, nullptr};
    ASSERT_EQ(1, Dbi_bsites_bindings_attrs_query(fx::MODEL, 0, second)) << stack_dump();
    EXPECT_FALSE(testhooks::mtx_is_live(first_mtx));
    const MTXID second_mtx = testhooks::dbi_bba_mtx();
    EXPECT_TRUE(testhooks::mtx_is_live(second_mtx));
    EXPECT_EQ(std::vector<int32_t>{fx::ROOT}, ints(Dbi_bsites_bindings_attrs_getcvs()));
    EXPECT_EQ((std::vector<std::string>{"dir", "root"}), texts(Dbi_bsites_bindings_attrs_getattrs()));
    EXPECT_EQ(std::vector<int32_t>{200}, ints(Dbi_bsites_bindings_attrs_getbsites()));

    // A query that fails leaves the latest results where they were.
    char bogus[] = "no such field";
    char* third[] = {bogus, nullptr};
    EXPECT_EQ(0, Dbi_bsites_bindings_attrs_query(fx::MODEL, fx::ROOT, third));
    EXPECT_EQ(second_mtx, testhooks::dbi_bba_mtx());
    EXPECT_EQ(std::vector<int32_t>{fx::ROOT}, ints(Dbi_bsites_bindings_attrs_getcvs()));
}

// Member information through the bindings: rows of 8 (9 with the site), the cache paths from the
// templates below the first entry of the cache list, and the cache paths of the last call.
TEST_P(Dbi, MemberInformationThroughTheBindings) {
    int32_t sites[3];
    const int32_t p = small_project(sites);
    text_array attrs({"source"}), cache({"C:\\cache", "ignored"});
    text_array templates({"file:source", "%cv_name.%cv_version"});
    const std::vector<int> codes = {CCT_INT, CCT_STRING, CCT_STRING_ARRAY, CCT_STRING_ARRAY, CCT_STRING_ARRAY};
    const auto words = [&](text_array& c) {
        return std::vector<intptr_t>{p, reinterpret_cast<intptr_t>("C:\\ws"),
                                     reinterpret_cast<intptr_t>(attrs.get()), reinterpret_cast<intptr_t>(c.get()),
                                     reinterpret_cast<intptr_t>(templates.get())};
    };
    int ok = 0;
    ccall_result r = call("dbi:Dbi_get_project_member_info", codes, words(cache), &ok);
    ASSERT_EQ(1, ok);
    EXPECT_EQ(CCT_STRING_ARRAY, r.type);
    std::vector<std::string> rows = texts(reinterpret_cast<char* const*>(r.value));
    ASSERT_EQ(5u * 8, rows.size()) << stack_dump();
    // Path, cache path and name of each row: the project, top, a.c, sub, b.c.
    const std::vector<std::vector<std::string>> want = {
        {"C:\\ws", "", "app"},
        {"C:\\ws", "", "top"},
        {"C:\\ws\\a.c", "C:\\cache\\a.c.1", "a.c"},
        {"C:\\ws\\sub", "", "sub"},
        {"C:\\ws\\sub\\b.c", "C:\\cache\\b.c.1", "b.c"},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("source", rows[i * 8 + 1]);
        EXPECT_EQ(want[i], (std::vector<std::string>{rows[i * 8 + 2], rows[i * 8 + 3], rows[i * 8 + 6]}));
    }
    EXPECT_EQ(std::to_string(p), rows[0]);

    // The cache paths of that call; the argument is not used.
    r = call("dbi:Dbi_get_project_cachefile_info", {CCT_INT}, {12345}, &ok);
    ASSERT_EQ(1, ok);
    EXPECT_EQ((std::vector<std::string>{"C:\\cache\\a.c.1", "C:\\cache\\b.c.1"}),
              texts(reinterpret_cast<char* const*>(r.value)));

    // The variant's ninth column is the site the member is bound at (0 for the project itself).
    r = call("dbi:Dbi_get_project_member_info_bs", codes, words(cache), &ok);
    ASSERT_EQ(1, ok);
    rows = texts(reinterpret_cast<char* const*>(r.value));
    ASSERT_EQ(5u * 9, rows.size());
    EXPECT_EQ((std::vector<std::string>{"0", std::to_string(sites[0]), std::to_string(sites[1])}),
              (std::vector<std::string>{rows[8], rows[17], rows[26]}));
    EXPECT_EQ(std::to_string(sites[2]), rows[44]);

    // An empty cache list: the expanded templates stand alone.
    text_array none(std::vector<std::string>{});
    r = call("dbi:Dbi_get_project_member_info", codes, words(none), &ok);
    ASSERT_EQ(1, ok);
    EXPECT_EQ((std::vector<std::string>{"a.c.1", "b.c.1"}), texts(Dbi_get_project_cachefile_info(0)));

    // A project that does not exist: no list, and no cache paths left from before.
    EXPECT_EQ(nullptr, Dbi_get_project_member_info(987654, "C:\\ws", attrs.get(), cache.get(), templates.get()));
    EXPECT_TRUE(texts(Dbi_get_project_cachefile_info(0)).empty());
    estack_clear(0);
}

TEST_P(Dbi, RefusalsKeepScriptInputFromTheLayers) {
    // An empty list that no worker runs far enough to read.
    static char* empty[] = {nullptr};
    struct Case {
        const char* what;
        std::function<intptr_t()> run;
        intptr_t failed;
        int msg;
    };
    const std::vector<Case> cases = {
        {"null path", [] { return static_cast<intptr_t>(Dbi_open(nullptr)); }, 0, 3901},
        {"null query", [] { return reinterpret_cast<intptr_t>(Dbi_query_cvs(nullptr)); }, 0, 3901},
        {"null name", [] { return static_cast<intptr_t>(Dbi_child_by_name(fx::MODEL, 0, nullptr)); }, -1, 3901},
        {"null filter", [] { return reinterpret_cast<intptr_t>(Dbi_get_uniq_projnames("alice", nullptr)); }, 0, 3901},
        {"null list", [] { return static_cast<intptr_t>(Dbi_set_perm_cache(nullptr)); }, 0, 3901},
        {"null browse", [] { return reinterpret_cast<intptr_t>(Dbi_pts_browse_query(nullptr, nullptr, nullptr)); },
         0, 3901},
        {"null base",
         [] { return reinterpret_cast<intptr_t>(Dbi_get_project_member_info(fx::MODEL, nullptr, empty, empty, empty)); },
         0, 3901},
        {"null attributes",
         [] {
             return reinterpret_cast<intptr_t>(Dbi_get_project_member_info_bs(fx::MODEL, "C:\\ws", nullptr, empty, empty));
         },
         0, 3901},
        {"null cache list",
         [] { return reinterpret_cast<intptr_t>(Dbi_get_project_member_info(fx::MODEL, "C:\\ws", empty, nullptr, empty)); },
         0, 3901},
        {"null templates",
         [] {
             return reinterpret_cast<intptr_t>(Dbi_get_project_member_info_bs(fx::MODEL, "C:\\ws", empty, empty, nullptr));
         },
         0, 3901},
        {"null status", [] { return static_cast<intptr_t>(ccg_Acs_chk_tran(fx::MODEL, nullptr)); }, 0, 3901},
        {"null scanner text", [] { return static_cast<intptr_t>(ccg_Acs_token_init(nullptr)); }, 0, 3901},
        {"open on open", [this] { return static_cast<intptr_t>(Dbi_open(repo_.c_str())); }, 0, 14500},
        {"commit unopened", [] { return static_cast<intptr_t>(Dbi_commit_tx(1)); }, 0, 14500},
        {"commit level 0", [] { return static_cast<intptr_t>(Dbi_commit_tx(0)); }, 0, 14500},
        {"cancel unopened", [] { return static_cast<intptr_t>(Dbi_cancel_tx(2)); }, 0, 14500},
        {"cancel negative", [] { return static_cast<intptr_t>(Dbi_cancel_tx(-1)); }, 0, 14500},
        {"state outside a transaction", [] { return static_cast<intptr_t>(Dbi_set_db_perm_cache_state(1)); }, 0,
         14500},
        {"key out of range",
         [] { return reinterpret_cast<intptr_t>(Dbi_get_acc_key_name(dbu_get_max_acckeys() + 1)); }, 0, 14500},
        {"negative key", [] { return reinterpret_cast<intptr_t>(Dbi_get_acc_key_name(-1)); }, 0, 14500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        estack_clear(0);
        EXPECT_EQ(c.failed, c.run());
        EXPECT_EQ(c.msg, estack_top_id(0));
    }
    estack_clear(0);
    EXPECT_EQ(1, dbs_is_open());
    EXPECT_EQ(0, dbt_tx_level());
}

TEST_P(Dbi, TransactionsNestAndOnlyTheInnermostCommits) {
    ASSERT_EQ(1, Dbi_start_tx());
    ASSERT_EQ(2, Dbi_start_tx());
    // The outer level while the inner is open: refused, nothing changes.
    EXPECT_EQ(0, Dbi_commit_tx(1));
    EXPECT_EQ(14500, estack_top_id(0));
    estack_clear(0);
    EXPECT_EQ(2, dbt_tx_level());
    EXPECT_NE(0, Dbi_commit_tx(2));
    EXPECT_EQ(1, Dbi_set_db_perm_cache_state(3)) << stack_dump();
    EXPECT_NE(0, Dbi_commit_tx(1));
    EXPECT_EQ(3, Dbi_db_perm_cache_state());
    // Cancelling an outer level takes the inner one with it.
    ASSERT_EQ(1, Dbi_start_tx());
    ASSERT_EQ(2, Dbi_start_tx());
    EXPECT_EQ(1, Dbi_set_db_perm_cache_state(1));
    EXPECT_EQ(1, Dbi_cancel_tx(1));
    EXPECT_EQ(0, dbt_tx_level());
    EXPECT_EQ(3, Dbi_db_perm_cache_state());
    EXPECT_EQ(1, Dbi_cancel_tx(0));
}

TEST_P(Dbi, RowsForwardThroughTheirBindings) {
    int ok = 0;
    ccall_result r = call("dbi:Dbi_platform", {}, {}, &ok);
    ASSERT_EQ(1, ok);
    EXPECT_STREQ("Dbi_platform", r.name);
    EXPECT_STREQ("orvandel", reinterpret_cast<const char*>(r.value));

    r = call("dbi:Dbi_version", {}, {});
    EXPECT_STREQ(dbu_get_version(), reinterpret_cast<const char*>(r.value));

    const char* query = "select id from compver where cvtype = 'dir' order by id";
    r = call("dbi:Dbi_query_cvs", {CCT_STRING}, {reinterpret_cast<intptr_t>(query)}, &ok);
    ASSERT_EQ(1, ok);
    EXPECT_EQ(CCT_INT_ARRAY, r.type);
    EXPECT_EQ((std::vector<int32_t>{fx::ROOT, fx::CVTYPES, fx::ATTYPES, fx::BSTYPES}),
              ints(reinterpret_cast<const int32_t*>(r.value)));

    r = call("dbi:Dbi_child_by_name", {CCT_INT, CCT_INT, CCT_STRING},
             {fx::MODEL, fx::ROOT, reinterpret_cast<intptr_t>("attypes")});
    EXPECT_EQ(fx::ATTYPES, r.value);

    r = call("dbi:Dbi_valid_attr_name", {CCT_STRING}, {reinterpret_cast<intptr_t>("good_name")});
    EXPECT_EQ(1, r.value);
    r = call("dbi:Dbi_valid_cv_partname_quiet", {CCT_STRING, CCT_STRING},
             {reinterpret_cast<intptr_t>("name"), reinterpret_cast<intptr_t>("")});
    EXPECT_EQ(0, r.value);
    EXPECT_TRUE(estack_is_empty(0));

    // A wrong argument type never reaches the worker.
    r = call("dbi:Dbi_open", {CCT_INT}, {5}, &ok);
    EXPECT_EQ(0, ok);
    EXPECT_EQ(3901, estack_top_id(0));
    estack_clear(0);

    // acs: the status table through the rows.
    r = call("acs:Acs_status_to_int", {CCT_STRING}, {reinterpret_cast<intptr_t>("working")});
    EXPECT_EQ(fx::S_WORKING, r.value);
    r = call("acs:Acs_int_to_status", {CCT_INT}, {fx::S_RELEASED});
    EXPECT_STREQ("released", reinterpret_cast<const char*>(r.value));
    r = call("acs:Acs_get_privileges_by_role", {CCT_STRING}, {reinterpret_cast<intptr_t>("build_mgr")});
    EXPECT_EQ(0x20, r.value);
    r = call("acs:Acs_chk_tran", {CCT_INT, CCT_STRING}, {fx::MODEL, reinterpret_cast<intptr_t>("working")});
    EXPECT_EQ(0, r.value);  // released -> working is no transition
}

TEST_P(Dbi, InitAccessHoldsTheCountsAgainstTheLists) {
    text_array names({"new", "done"}), tnames({"finish"});
    int32_t values[] = {0x10, 0x20, 0};
    int32_t from[] = {0x10, 0}, to[] = {0x20, 0};
    estack_clear(0);
    EXPECT_EQ(0, ccg_Acs_init_access(names.get(), values, 3, tnames.get(), from, to, 1));
    EXPECT_EQ(14500, estack_top_id(0));
    EXPECT_EQ(0, ccg_Acs_init_access(names.get(), values, 2, tnames.get(), from, to, 2));
    EXPECT_EQ(0, ccg_Acs_init_access(names.get(), values, -1, tnames.get(), from, to, 0));
    // The tables stay as they were.
    EXPECT_EQ(fx::S_WORKING, Acs_status_to_int("working"));
    estack_clear(0);
    EXPECT_EQ(1, ccg_Acs_init_access(names.get(), values, 2, tnames.get(), from, to, 1));
    EXPECT_EQ(0x20, Acs_status_to_int("done"));
    EXPECT_EQ(-1, Acs_status_to_int("working"));
}

INSTANTIATE_DB_TESTS(Dbi);

}  // namespace dbi_test
