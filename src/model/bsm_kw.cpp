// Member information of projects and the keyword templates that name their cache files.
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/dbbs_bind.h"
#include "db/dbcv.h"
#include "model/bsm.h"
#include "model/mcall.h"
#include "model/mseam.h"
#include "platform/path.h"

namespace {

// Keywords by name: names are compared, never only their hashes.
std::unordered_map<std::string, std::string> g_keywords;
std::string g_expanded;

// The rows and cache paths of the last member-information call, and the pointer arrays over them.
std::vector<std::string> g_rows, g_cache;
std::vector<char*> g_row_ptrs, g_cache_ptrs;

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

const cv_info* info(int32_t cv) { return cv > 0 ? dbcv_lookup(cv, 1) : nullptr; }

void set_parts(const char* prefix, const cv_info* r) {
    const std::string p = prefix;
    bsm_kw_set((p + "name").c_str(), r->name);
    bsm_kw_set((p + "version").c_str(), r->version);
    bsm_kw_set((p + "cvtype").c_str(), r->cvtype);
    bsm_kw_set((p + "subsystem").c_str(), r->subsystem);
}

const char* template_of(const char* const* templates, const std::string& key) {
    for (const char* const* t = templates; t && t[0] && t[1]; t += 2)
        if (key == t[0]) return t[1];
    return nullptr;
}

struct Walk {
    const char* const* attributes;
    const char* cache_base;
    const char* const* templates;
    bool with_site;
    bool skip;  // members without a value of an attribute get no row for it
    MTXID mtx;

    void row(int32_t id, const char* attribute, const std::string& path, const std::string& cache, const cv_info* r,
             int32_t site) {
        g_rows.push_back(std::to_string(id));
        g_rows.push_back(attribute);
        g_rows.push_back(path);
        g_rows.push_back(cache);
        g_rows.push_back(r->subsystem);
        g_rows.push_back(r->cvtype);
        g_rows.push_back(r->name);
        g_rows.push_back(r->version);
        if (with_site) g_rows.push_back(std::to_string(site));
    }

    // 1 when the member has a value of the attribute (or skip mode is off), else 0. A value that
    // cannot be read (a member the caller may not read, a failing method) counts as none: that
    // member gets no row for it, the reason stays on the error stack, and the others are listed.
    int has_value(int32_t cv, const char* attribute) {
        if (!skip) return 1;
        dval v{};
        if (!mcall_attr(cv, attribute, mtx, &v)) return 0;
        return mcall_is_void(&v) ? 0 : 1;
    }

    // The rows of one member at its path.
    int member(int32_t cv, int32_t site, const std::string& path) {
        const cv_info* r = info(cv);
        if (!r) return 0;
        const cv_info copy = *r;
        set_parts("cv_", &copy);
        const bool plain = std::strcmp(copy.cvtype, "dir") != 0 && std::strcmp(copy.cvtype, "symlink") != 0 &&
                           std::strcmp(copy.cvtype, "project") != 0;
        for (const char* const* a = attributes; a && *a; ++a) {
            if (!has_value(cv, *a)) continue;
            std::string cache;
            if (plain) {
                const std::string id = std::to_string(cv);
                bsm_kw_set("cv_id", id.c_str());
                bsm_kw_set("cv_modulo_100", id.size() < 2 ? id.c_str() : id.c_str() + id.size() - 2);
                bsm_kw_set("attr_name", *a);
                if (const char* t = template_of(templates, std::string(copy.cvtype) + ":" + *a)) {
                    const std::string expanded = bsm_kw_expand(t);
                    const char* joined = Path_AddName(cache_base ? cache_base : "", expanded.c_str());
                    if (!joined) return 0;
                    cache = joined;
                    g_cache.push_back(cache);
                }
            }
            row(cv, *a, path, cache, &copy, site);
        }
        return 1;
    }

    // The members bound under a directory, then their own members for each "dir".
    int below(int32_t project, int32_t dir, const std::string& path, int depth) {
        // Bindings form a tree; the depth guard keeps a corrupt cycle from running away.
        if (depth > 256) return 0;
        const dbbs_entry* list = dbbs_cv_bindings(mtx, project, dir);
        if (!list) return 0;
        std::vector<dbbs_entry> members;
        for (const dbbs_entry* e = list; e->parent != 0; ++e)
            if (e->child > 0) members.push_back(*e);
        for (const dbbs_entry& e : members) {
            const cv_info* r = info(e.child);
            if (!r) return 0;
            const bool is_dir = std::strcmp(r->cvtype, "dir") == 0;
            const char* joined = Path_AddName(path.c_str(), r->name);
            if (!joined) return 0;
            const std::string own = joined;
            if (!member(e.child, e.site, own)) return 0;
            if (is_dir && !below(project, e.child, own, depth + 1)) return 0;
        }
        return 1;
    }
};

char** finish(std::vector<std::string>& texts, std::vector<char*>& ptrs) {
    ptrs.clear();
    for (std::string& t : texts) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
    return ptrs.data();
}

char** member_info(int32_t project, const char* base, const char* const* attributes, const char* cache_base,
                   const char* const* templates, bool with_site) {
    g_rows.clear();
    g_cache.clear();
    finish(g_cache, g_cache_ptrs);
    const cv_info* p = info(project);
    if (!p) return nullptr;
    const cv_info proj = *p;

    // The delimiter is the last character of the model's "delimiter" attribute.
    const MTXID mtx = mtx_open("bsm_kw", __LINE__);
    if (mtx == MTXID_BAD) return nullptr;
    std::string delimiter = ",";
    dval d{};
    if (proj.model > 0 && mcall_attr(proj.model, "delimiter", mtx, &d) && !mcall_is_void(&d) &&
        dval_raw_basetype(&d) == BT_STRING) {
        const char* text = mseam_text(&d);
        if (text && *text) delimiter = std::string(1, text[std::strlen(text) - 1]);
    }
    bsm_kw_set("delimiter", delimiter.c_str());
    set_parts("asm_", &proj);

    const bool only_source = attributes && attributes[0] && !attributes[1] && std::strcmp(attributes[0], "source") == 0;
    Walk w{attributes, cache_base, templates, with_site, !only_source, mtx};
    const std::string top = base ? base : "";
    w.row(project, "source", top, "", &proj, 0);
    int ok = 1;
    // The project's top directory stands at the base path; its members below it.
    const dbbs_entry* roots = dbbs_cv_bindings(mtx, project, project);
    if (!roots) ok = 0;
    std::vector<dbbs_entry> tops;
    for (const dbbs_entry* e = roots; ok && e->parent != 0; ++e)
        if (e->child > 0) tops.push_back(*e);
    if (ok && !tops.empty()) {
        const dbbs_entry root = tops.front();
        ok = w.member(root.child, root.site, top) && w.below(project, root.child, top, 0);
    }
    mtx_destroy(mtx);
    if (!ok) {
        g_rows.clear();
        g_cache.clear();
        finish(g_cache, g_cache_ptrs);
        return nullptr;
    }
    finish(g_cache, g_cache_ptrs);
    return finish(g_rows, g_row_ptrs);
}

}  // namespace

int bsm_kw_set(const char* name, const char* value) {
    g_keywords[name ? name : ""] = value ? value : "";
    return 1;
}

const char* bsm_kw_expand(const char* text) {
    g_expanded.clear();
    const char* p = text ? text : "";
    while (*p) {
        if (*p != '%') {
            g_expanded += *p++;
            continue;
        }
        ++p;
        if (*p == '%') {
            g_expanded += '%';
            ++p;
            continue;
        }
        const bool braced = *p == '{';
        if (braced) ++p;
        const char* start = p;
        while (name_char(*p)) ++p;
        const std::string name(start, static_cast<size_t>(p - start));
        if (braced && *p == '}') ++p;
        // Templates come from clients: an over-long name is an unknown one.
        if (name.empty() || name.size() >= static_cast<size_t>(MAX_KEYWORD_LEN)) continue;
        if (auto it = g_keywords.find(name); it != g_keywords.end()) g_expanded += it->second;
    }
    return g_expanded.c_str();
}

char** bsm_get_project_member_info(int32_t project, const char* base, const char* const* attributes,
                                   const char* cache_base, const char* const* templates) {
    return member_info(project, base, attributes, cache_base, templates, false);
}

char** bsm_get_project_member_info_bs(int32_t project, const char* base, const char* const* attributes,
                                      const char* cache_base, const char* const* templates) {
    return member_info(project, base, attributes, cache_base, templates, true);
}

char** bsm_get_project_cachefile_info() { return finish(g_cache, g_cache_ptrs); }

namespace testhooks {
void bsm_kw_reset() {
    g_keywords.clear();
    g_expanded.clear();
    g_rows.clear();
    g_cache.clear();
    g_row_ptrs.clear();
    g_cache_ptrs.clear();
}
}  // namespace testhooks
