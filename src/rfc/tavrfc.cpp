/*
 * Client side of the router: finds the router's address in a file below VRK_HOME, connects to it
 * and sends it calls about process records. Requests flatten a record into alternating names and
 * values (tavrfc_attr_list); list answers are either passed on as they come or cut by fill into
 * null-terminated tables. The address and the tables live in module state, so returned pointers
 * last only until that state is filled again. Most calls do not connect by themselves: tavrfc_init
 * and tavrfc_register do that.
 */
#include "rfc/tavrfc.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "rfc/crfc.h"
#include "rfc/rfcbase.h"

namespace {

constexpr int kAddressMax = 256;
constexpr char kModule[] = "router";

// Empty means no address is known, and tavrfc_router_address then reads the file again.
char g_address[kAddressMax + 1];
bool g_started = false;     // registered once: tavrfc_init has nothing more to do
bool g_registered = false;  // registered with a process name

// The tables handed out: their texts, the pairs pointing into them, the list of tables.
struct tables {
    std::vector<std::string> texts;
    std::vector<std::vector<tavrfc_attr>> pairs;
    std::vector<const tavrfc_attr*> list;
};
tables g_attributes;  // tavrfc_attributes
tables g_query;       // tavrfc_query_all

// Replaces the contents of t, which ends the life of pointers handed out from it before. The texts
// a, 1, separator, b become two tables: (a, 1) and (b, ""), each closed by a pair of nulls.
void fill(tables& t, const char* const* list) {
    t = tables{};
    // The texts are copied first, so that the pairs may point into a vector that no longer grows.
    for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i) t.texts.emplace_back(list[i]);
    std::vector<tavrfc_attr> run;
    auto close_run = [&] {
        // Separators at the start, at the end or next to each other make no empty table.
        if (run.empty()) return;
        run.push_back(tavrfc_attr{nullptr, nullptr});
        t.pairs.push_back(std::move(run));
        run.clear();
    };
    for (size_t i = 0; i < t.texts.size(); ++i) {
        if (t.texts[i] == TAVRFC_NEXT) {
            close_run();
            continue;
        }
        // A name that comes last or right before a separator has no value and gets "", so a
        // separator is never swallowed as a value.
        const bool has_value = i + 1 < t.texts.size() && t.texts[i + 1] != TAVRFC_NEXT;
        run.push_back(tavrfc_attr{t.texts[i].c_str(), has_value ? t.texts[i + 1].c_str() : ""});
        if (has_value) ++i;
    }
    close_run();
    // Taken only once all runs are stored, so the list holds final addresses.
    for (const auto& p : t.pairs) t.list.push_back(p.data());
    // The list therefore has at least one entry, which lets tavrfc_attributes call front() without
    // a check.
    t.list.push_back(nullptr);
}

// Connects to the router unless a connection exists: 1 or 0.
int connect_router(const char* address) {
    if (crfc_connected(address)) return 1;
    return crfc_connect(address) == 1 ? 1 : 0;
}

// A call with a boolean answer: 1 or 0; a failed call counts as 0.
template <class... A>
int call_bool(const char* function, const A&... args) {
    const char* address = tavrfc_router_address();
    if (address == nullptr) return 0;
    bool answer = false;
    return crfc_call(address, &answer, kModule, function, args...) && answer ? 1 : 0;
}

}  // namespace

// Forgets the old address first, so a failed read leaves "" and not the former router. The result
// is never null, unlike that of tavrfc_router_address.
const char* tavrfc_read_router_address() {
    g_address[0] = '\0';
    const char* home = Env_Get("VRK_HOME");
    if (home == nullptr || *home == '\0') {
        std::fputs("Unknown VRK_HOME environment variable.\n", stdout);
        std::fflush(stdout);
        return g_address;
    }
    const char* etc = Path_AddName(home, "etc");
    // Copied before the next Path_AddName call, so that nothing here depends on how long its
    // result lasts.
    const std::string dir = etc != nullptr ? etc : "";
    const char* file = dir.empty() ? nullptr : Path_AddName(dir.c_str(), "_router.adr");
    const std::string path = file != nullptr ? file : "";
    FILE* f = path.empty() ? nullptr : FileSys_fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::printf("Cannot open router address file: %s\n", path.c_str());
        std::fflush(stdout);
        return g_address;
    }
    // Reads at most 256 bytes, which leaves room for the terminator; anything beyond is ignored.
    const size_t n = std::fread(g_address, 1, kAddressMax, f);
    std::fclose(f);
    g_address[n] = '\0';
    // The address ends at the first blank, tab or line end (a carriage return too: a file written
    // with Windows line ends names the same address).
    g_address[std::strcspn(g_address, " \t\n\r")] = '\0';
    return g_address;
}

// While no address is known, each call tries the file again and so may print its message again.
// Callers test for null instead of an empty text.
const char* tavrfc_router_address() {
    if (g_address[0] == '\0') tavrfc_read_router_address();
    return g_address[0] != '\0' ? g_address : nullptr;
}

// Gives the attributes in their order, then process, user and pid. An attribute with a null value
// is kept with "", while a null fixed field is left out with its name, so the list always holds
// whole pairs.
std::vector<std::string> tavrfc_attr_list(const tavrfc_record* record) {
    std::vector<std::string> list;
    if (record == nullptr) return list;
    for (const tavrfc_attr& a : record->attrs) {
        if (a.name == nullptr) continue;
        list.emplace_back(a.name);
        list.emplace_back(a.value != nullptr ? a.value : "");
    }
    const std::pair<const char*, const char*> fixed[] = {
        {"process", record->process}, {"user", record->user}, {"pid", record->pid}};
    for (const auto& [name, value] : fixed) {
        if (value == nullptr) continue;
        list.emplace_back(name);
        list.emplace_back(value);
    }
    return list;
}

// g_started is set only after the router accepted a record. A call that failed, or had no process
// name, can therefore be followed by another that does the full work.
int tavrfc_init(const tavrfc_record* record) {
    if (g_started) return 1;
    if (!crfc_init()) {
        std::fputs("Cannot initialize crfc lib !!\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    tavrfc_read_router_address();
    // Nothing to register: a later call with a record registers.
    if (record == nullptr || record->process == nullptr || *record->process == '\0') return 1;
    const char* address = tavrfc_router_address();
    if (address == nullptr || !connect_router(address)) return 0;
    if (!call_bool("register_new", tavrfc_attr_list(record))) return 0;
    g_registered = true;
    g_started = true;
    return 1;
}

// Does not look at g_started: each call reads the address file again, and each one with a record
// registers anew. A null record only makes sure of the connection.
int tavrfc_register(const tavrfc_record* record) {
    tavrfc_read_router_address();
    const char* address = tavrfc_router_address();
    if (address == nullptr || !crfc_init() || !connect_router(address)) return 0;
    if (record == nullptr) return 1;
    const int answer = call_bool("register_new", tavrfc_attr_list(record));
    if (answer && record->process != nullptr && *record->process != '\0') g_registered = true;
    return answer;
}

// Uses the known address without connecting and leaves g_registered as it was.
int tavrfc_reregister(const tavrfc_record* record) { return call_bool("register_new", tavrfc_attr_list(record)); }

int tavrfc_registered() { return g_registered ? 1 : 0; }

char** tavrfc_locate(const tavrfc_record* record) {
    const char* address = tavrfc_router_address();
    crfc_string_array answer;
    if (address == nullptr || !crfc_call(address, &answer, kModule, "locate_new", tavrfc_attr_list(record)))
        return nullptr;
    return answer.items;
}

const tavrfc_attr* tavrfc_attributes(const char* name) {
    const char* address = tavrfc_router_address();
    crfc_string_array answer;
    if (address == nullptr || !crfc_call(address, &answer, kModule, "attributes_new", name != nullptr ? name : ""))
        return nullptr;
    fill(g_attributes, answer.items);
    // One process's list holds no separators: it makes at most one table.
    static const tavrfc_attr empty[] = {{nullptr, nullptr}};
    // The empty table tells a successful answer without attributes from a failed call, which gives
    // null.
    return g_attributes.list.front() != nullptr ? g_attributes.list.front() : empty;
}

const tavrfc_attr* const* tavrfc_query_all(const tavrfc_record* record) {
    const char* address = tavrfc_router_address();
    crfc_string_array answer;
    if (address == nullptr || !crfc_call(address, &answer, kModule, "query_all_new", tavrfc_attr_list(record)))
        return nullptr;
    return tavrfc_split_tables(answer.items);
}

// The list must not point into an earlier result of this function or of tavrfc_query_all, because
// fill drops those texts before it copies. A null list gives a result holding just the closing
// null.
const tavrfc_attr* const* tavrfc_split_tables(const char* const* list) {
    fill(g_query, list);
    return g_query.list.data();
}

int tavrfc_add_attrs(const tavrfc_record* record) { return call_bool("add_new_attrs_new", tavrfc_attr_list(record)); }

int tavrfc_delete_attrs(const char* const* names) { return call_bool("delete_attrs", crfc_strings{names}); }

int tavrfc_router_connected() {
    const char* address = tavrfc_router_address();
    return address != nullptr && crfc_connected(address) ? 1 : 0;
}

int tavrfc_router_disconnect() {
    const char* address = tavrfc_router_address();
    return address != nullptr ? crfc_free_conn(address) : 0;
}

// Returns 1 if the router is still connected at the end, else 0. With -1 it polls once; with 0 it
// loops until the connection is gone; above 0 it also stops when the time is up.
int tavrfc_wait_router(int seconds) {
    if (seconds == -1) {
        if (tavrfc_router_connected()) crfc_poll(-1);
        return tavrfc_router_connected();
    }
    const int64_t until = rfc_now_ms() + static_cast<int64_t>(seconds) * 1000;
    while (tavrfc_router_connected()) {
        if (seconds > 0) {
            const int64_t left = until - rfc_now_ms();
            if (left <= 0) break;
            // Rounded up to whole seconds: 1500 ms left gives 2 and 1 ms gives 1. Rounding down
            // would pass 0 in the last second, the argument of the wait without a limit.
            crfc_poll(static_cast<int>((left + 999) / 1000));
        } else {
            crfc_poll(0);
        }
    }
    return tavrfc_router_connected();
}

namespace testhooks {
void tavrfc_reset() {
    g_address[0] = '\0';
    g_started = false;
    g_registered = false;
    // Tables handed out earlier become invalid here.
    g_attributes = tables{};
    g_query = tables{};
}
}  // namespace testhooks
