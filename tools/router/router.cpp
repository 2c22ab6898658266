// The router: a registry of the running processes of an installation and a mailbox of named texts,
// served as remote functions of module "router" on this program's own remote-call layer.
//
//     router [--port N] [--help-url URL]
//
// It listens on the port (0 or none: any free one), writes its address into "etc/_router.adr" under
// VRK_HOME, prints "router listening at ADDRESS" and serves until it is ended (SIGTERM or SIGINT
// remove the address file again).
//
// Functions (argument and result types as the router client sends and expects them):
//   register_new(string[] attrs) -> boolean          the caller's registration (replaced)
//   add_new_attrs_new(string[] attrs) -> boolean     adds or replaces attributes of the caller's
//   delete_attrs(string[] names) -> boolean          removes attributes of the caller's
//   locate_new(string[] attrs) -> string[]           addresses of the processes that match
//   query_all_new(string[] attrs) -> string[]        their attribute lists, "== next ==" between
//   attributes_new(string name) -> string[]          one process's list, by its process name or
//                                                    address
//   post_message(string name, string value, integer flag) -> boolean
//   get_message(string name, integer flag) -> string (no value when there is none)
//   del_message(string name, integer flag) -> boolean
//   get_help_url() -> string
// Attribute lists hold names and values alternately. A process matches when it has every pair of
// the query (an empty query matches every process). The router adds "address" with the caller's
// RFC address to each registration; a registration ends with the caller's connection. Mailbox
// texts live as long as the router; the flag words are not used.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/hostpath.h"
#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/path.h"
#include "rfc/rfc.h"
#include "rfc/rfcsock.h"
#include "rfc/rfcwait.h"
#include "runtime/estack.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"

namespace {

const char kSrc[] = "tools/router/router.cpp";
constexpr char kNext[] = "== next ==";
constexpr int kMaxArgs = 8;

using attr_list = std::vector<std::pair<std::string, std::string>>;

struct process {
    std::string address;
    attr_list attrs;
};

std::vector<process> g_registry;  // in the order of registration
std::map<std::string, std::string> g_mailbox;
std::string g_help_url;
std::string g_address_file;
volatile std::sig_atomic_t g_stop = 0;

// ---- answers --------------------------------------------------------------------------------

struct answer {
    int type = BT_VOID;  // BT_BOOLEAN, BT_STRING, BT_ARRAY (of strings); BT_VOID: no value
    bool flag = false;
    std::string text;
    std::vector<std::string> list;
};

answer boolean(bool b) {
    answer a;
    a.type = BT_BOOLEAN;
    a.flag = b;
    return a;
}
answer text(std::string t) {
    answer a;
    a.type = BT_STRING;
    a.text = std::move(t);
    return a;
}
answer list(std::vector<std::string> l) {
    answer a;
    a.type = BT_ARRAY;
    a.list = std::move(l);
    return a;
}

// ---- arguments ------------------------------------------------------------------------------

enum arg_kind { ARG_INT, ARG_STRING, ARG_LIST };

struct arg {
    int32_t number = 0;
    std::string text;
    std::vector<std::string> list;
};

bool fail(int line, const std::string& what) {
    estack_push(2, kSrc, line, 0, RFC_E_REMOTE, what.c_str(), nullptr);
    return false;
}

bool take(MTXID mtx, const dval* given, arg_kind kind, arg* out) {
    // A value a script passes in a generic variable counts as the type it holds.
    dval copy = *given;
    dval_set_generic(&copy, 0);
    const dval* cell = &copy;
    const int bt = dval_get_basetype(cell);
    switch (kind) {
    case ARG_INT:
        if (bt != BT_INTEGER) return false;
        out->number = dval_get_ival(cell);
        return true;
    case ARG_STRING: {
        if (bt != BT_STRING) return false;
        const char* t = dval_has_init(cell) ? dval_get_str(cell) : nullptr;
        out->text = t != nullptr ? t : "";
        return true;
    }
    case ARG_LIST: {
        if (bt != BT_ARRAY || dary_elem_type(cell) != BT_STRING) return false;
        int count = 0;
        char** items = dval_get_string_array(mtx, cell, &count);
        if (items == nullptr) return false;
        out->list.assign(items, items + count);
        return true;
    }
    }
    return false;
}

// ---- the registry ---------------------------------------------------------------------------

process* find_process(const std::string& address) {
    for (process& p : g_registry)
        if (p.address == address) return &p;
    return nullptr;
}

// Pairs of an alternating list; false for an odd one.
bool pairs_of(const std::vector<std::string>& l, attr_list* out) {
    if (l.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < l.size(); i += 2) out->emplace_back(l[i], l[i + 1]);
    return true;
}

void set_attr(attr_list& attrs, const std::string& name, const std::string& value) {
    for (auto& [n, v] : attrs) {
        if (n == name) {
            v = value;
            return;
        }
    }
    attrs.emplace_back(name, value);
}

const std::string* get_attr(const attr_list& attrs, const std::string& name) {
    for (const auto& [n, v] : attrs)
        if (n == name) return &v;
    return nullptr;
}

bool matches(const process& p, const attr_list& query) {
    for (const auto& [n, v] : query) {
        const std::string* have = get_attr(p.attrs, n);
        if (have == nullptr || *have != v) return false;
    }
    return true;
}

void flatten(const process& p, std::vector<std::string>* out) {
    for (const auto& [n, v] : p.attrs) {
        out->push_back(n);
        out->push_back(v);
    }
}

bool do_register(const std::string& caller, const std::vector<std::string>& l, answer* a) {
    attr_list attrs;
    if (!pairs_of(l, &attrs)) {
        *a = boolean(false);
        return true;
    }
    set_attr(attrs, "address", caller);
    if (process* p = find_process(caller)) {
        p->attrs = std::move(attrs);
    } else {
        g_registry.push_back(process{caller, std::move(attrs)});
    }
    *a = boolean(true);
    return true;
}

bool do_add(const std::string& caller, const std::vector<std::string>& l, answer* a) {
    process* p = find_process(caller);
    attr_list attrs;
    if (p == nullptr || !pairs_of(l, &attrs)) {
        *a = boolean(false);
        return true;
    }
    for (const auto& [n, v] : attrs) set_attr(p->attrs, n, v);
    *a = boolean(true);
    return true;
}

bool do_delete(const std::string& caller, const std::vector<std::string>& names, answer* a) {
    process* p = find_process(caller);
    if (p == nullptr) {
        *a = boolean(false);
        return true;
    }
    for (const std::string& name : names) {
        for (auto it = p->attrs.begin(); it != p->attrs.end(); ++it) {
            if (it->first == name) {
                p->attrs.erase(it);
                break;
            }
        }
    }
    *a = boolean(true);
    return true;
}

bool do_locate(const std::vector<std::string>& l, bool whole, answer* a) {
    attr_list query;
    if (!pairs_of(l, &query)) return fail(__LINE__, "attribute list of odd length");
    std::vector<std::string> out;
    for (const process& p : g_registry) {
        if (!matches(p, query)) continue;
        if (!whole) {
            out.push_back(p.address);
            continue;
        }
        if (!out.empty()) out.push_back(kNext);
        flatten(p, &out);
    }
    *a = list(std::move(out));
    return true;
}

bool do_attributes(const std::string& name, answer* a) {
    for (const process& p : g_registry) {
        const std::string* proc = get_attr(p.attrs, "process");
        if ((proc != nullptr && *proc == name) || rfc_addrs_equal(p.address.c_str(), name.c_str())) {
            std::vector<std::string> out;
            flatten(p, &out);
            *a = list(std::move(out));
            return true;
        }
    }
    *a = list({});
    return true;
}

// A registration ends with its connection.
int on_connection(void*, const char* address, const char* event) {
    if (std::strcmp(event, "lost") == 0 || std::strcmp(event, "dropped") == 0) {
        for (auto it = g_registry.begin(); it != g_registry.end();) {
            it = it->address == address ? g_registry.erase(it) : it + 1;
        }
    }
    return 1;
}

// ---- the functions --------------------------------------------------------------------------

struct function {
    const char* name;
    std::vector<arg_kind> args;
    int result;
    bool (*run)(const std::string& caller, const std::vector<arg>& args, answer* a);
};

const function kFunctions[] = {
    {"register_new", {ARG_LIST}, BT_BOOLEAN,
     [](const std::string& c, const std::vector<arg>& v, answer* a) { return do_register(c, v[0].list, a); }},
    {"add_new_attrs_new", {ARG_LIST}, BT_BOOLEAN,
     [](const std::string& c, const std::vector<arg>& v, answer* a) { return do_add(c, v[0].list, a); }},
    {"delete_attrs", {ARG_LIST}, BT_BOOLEAN,
     [](const std::string& c, const std::vector<arg>& v, answer* a) { return do_delete(c, v[0].list, a); }},
    {"locate_new", {ARG_LIST}, BT_ARRAY,
     [](const std::string&, const std::vector<arg>& v, answer* a) { return do_locate(v[0].list, false, a); }},
    {"query_all_new", {ARG_LIST}, BT_ARRAY,
     [](const std::string&, const std::vector<arg>& v, answer* a) { return do_locate(v[0].list, true, a); }},
    {"attributes_new", {ARG_STRING}, BT_ARRAY,
     [](const std::string&, const std::vector<arg>& v, answer* a) { return do_attributes(v[0].text, a); }},
    {"post_message", {ARG_STRING, ARG_STRING, ARG_INT}, BT_BOOLEAN,
     [](const std::string&, const std::vector<arg>& v, answer* a) {
         if (v[0].text.empty()) {
             *a = boolean(false);
         } else {
             g_mailbox[v[0].text] = v[1].text;
             *a = boolean(true);
         }
         return true;
     }},
    {"get_message", {ARG_STRING, ARG_INT}, BT_STRING,
     [](const std::string&, const std::vector<arg>& v, answer* a) {
         auto it = g_mailbox.find(v[0].text);
         if (it != g_mailbox.end()) *a = text(it->second);  // none: no value
         return true;
     }},
    {"del_message", {ARG_STRING, ARG_INT}, BT_BOOLEAN,
     [](const std::string&, const std::vector<arg>& v, answer* a) {
         *a = boolean(g_mailbox.erase(v[0].text) > 0);
         return true;
     }},
    {"get_help_url", {}, BT_STRING,
     [](const std::string&, const std::vector<arg>&, answer* a) {
         *a = text(g_help_url);
         return true;
     }},
};

// The answer as a value cell's text form (in mtx); false after a failure (pushed).
bool reply_text(MTXID mtx, const answer& a, bool generic, char** reply, int* reply_length) {
    dval cell{};
    switch (a.type) {
    case BT_BOOLEAN:
        dval_set(&cell, BT_BOOLEAN, INIT, MTXID_BAD, a.flag ? 1 : 0);
        break;
    case BT_STRING: {
        dstr* s = dstr_create(mtx, a.text.c_str(), a.text.size());
        if (s == nullptr) return false;
        dval_set(&cell, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(s));
        break;
    }
    default: {
        std::vector<const char*> items;
        for (const std::string& s : a.list) items.push_back(s.c_str());
        items.push_back(nullptr);
        if (!dval_make_string_array(mtx, items.data(), &cell)) return false;
        break;
    }
    }
    if (generic) dval_set_generic(&cell, 1);
    dstr* t = dval_serialize_deep(mtx, nullptr, &cell);
    if (t == nullptr) return false;
    *reply = static_cast<char*>(mtx_copy(mtx, dstr_text(t), static_cast<size_t>(dstr_length(t)) + 1));
    if (*reply == nullptr) return false;
    *reply_length = dstr_length(t);
    return true;
}

int serve(MTXID mtx, char* body, int length, char** reply, int* reply_length) {
    *reply = nullptr;
    *reply_length = 0;
    int kind = 0, rvbt = 0, args_length = 0;
    char *module = nullptr, *fname = nullptr, *spare = nullptr, *user = nullptr, *args = nullptr;
    if (!rfc_parse_call_header(body, length, &kind, &rvbt, &module, &fname, &spare, &user, &args, &args_length))
        return 0;
    if (std::strcmp(module, "router") != 0) return fail(__LINE__, std::string("unknown module ") + module);
    const function* f = nullptr;
    for (const function& candidate : kFunctions)
        if (std::strcmp(candidate.name, fname) == 0) f = &candidate;
    if (f == nullptr) return fail(__LINE__, std::string("unknown function router:") + fname);

    const MTXID call = mtx_open(kSrc, __LINE__);
    if (call == MTXID_BAD) return 0;
    std::vector<dval> cells;
    const char* p = args;
    int remaining = args_length;
    bool ok = true;
    while (ok && remaining > 0 && *p != '\0') {
        if (cells.size() == kMaxArgs) {
            ok = fail(__LINE__, "too many arguments");
            break;
        }
        dval cell{};
        const char* next = dval_deserialize_deep(call, p, static_cast<size_t>(remaining), &cell);
        if (next == nullptr) {
            ok = false;
            break;
        }
        cells.push_back(cell);
        remaining -= static_cast<int>(next - p);
        p = next;
    }
    std::vector<arg> values(f->args.size());
    if (ok && cells.size() != f->args.size())
        ok = fail(__LINE__, std::string("wrong number of arguments for router:") + fname);
    for (size_t i = 0; ok && i < cells.size(); ++i) {
        if (!take(call, &cells[i], f->args[i], &values[i]))
            ok = fail(__LINE__, "argument " + std::to_string(i + 1) + " of router:" + fname + " has the wrong type");
    }
    answer a;
    const std::string caller = rfc_caller_addr();
    if (ok) ok = f->run(caller, values, &a);
    const bool want = kind == 0 && rvbt != BT_VOID;
    if (ok && want && a.type != BT_VOID) {
        if (rvbt != BT_GENERIC && rvbt != f->result) {
            ok = fail(__LINE__, std::string("router:") + fname + " answers base type " + std::to_string(f->result) +
                                    ", not " + std::to_string(rvbt));
        } else {
            ok = reply_text(mtx, a, rvbt == BT_GENERIC, reply, reply_length);
        }
    }
    mtx_destroy(call);
    return ok ? 1 : 0;
}

// ---- start-up -------------------------------------------------------------------------------

void on_signal(int) { g_stop = 1; }

// A path as the user writes it (the layers hand out their Windows form).
std::string shown(const std::string& path) {
    std::string posix;
    return host_to_posix(path.c_str(), posix) == 0 ? posix : path;
}

// A port number as given on the command line: 0 to 65535 in decimal digits; false for anything else.
bool parse_port(const char* text, int* port) {
    if (text == nullptr || *text == '\0' || std::strlen(text) > 5) return false;
    long n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
    }
    if (n > 65535) return false;
    *port = static_cast<int>(n);
    return true;
}

bool write_address(const char* address) {
    const char* home = Env_Get("VRK_HOME");
    if (home == nullptr || *home == '\0') {
        std::fputs("router: VRK_HOME is not set\n", stderr);
        return false;
    }
    const char* etc = Path_AddName(home, "etc");
    const std::string dir = etc != nullptr ? etc : "";
    const char* file = dir.empty() ? nullptr : Path_AddName(dir.c_str(), "_router.adr");
    if (file == nullptr) return false;
    g_address_file = file;
    // Written aside and moved in place: a reader never sees half an address.
    const std::string temporary = g_address_file + ".new";
    errno = 0;
    FILE* f = FileSys_fopen(temporary.c_str(), "wb");
    if (f == nullptr) {
        const int err = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "router: cannot write %s: %s\n", shown(temporary).c_str(), std::strerror(err));
        return false;
    }
    const bool written = std::fprintf(f, "%s\n", address) > 0;
    if (std::fclose(f) != 0 || !written || host_rename(temporary.c_str(), g_address_file.c_str()) != 0) {
        const int err = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "router: cannot write %s: %s\n", shown(g_address_file).c_str(), std::strerror(err));
        host_unlink(temporary.c_str());
        return false;
    }
    return true;
}

int usage() {
    std::fputs("usage: router [--port N] [--help-url URL]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            // A text that is no port would otherwise start the router on a free one.
            if (!parse_port(argv[++i], &port)) {
                std::fprintf(stderr, "router: not a port number (0 to 65535): %s\n", argv[i]);
                return 2;
            }
        } else if (a == "--help-url" && i + 1 < argc) {
            g_help_url = argv[++i];
        } else {
            return usage();
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    rfc_set_request_handler(serve);
    if (rfc_init_port(port, 1, 64) != 1 || rfc_listen(on_connection, nullptr) != 1) {
        estack_print(0);
        std::fputs("router: cannot listen\n", stderr);
        return 1;
    }
    const std::string address = rfc_get_own_address();
    if (!write_address(address.c_str())) return 1;
    std::printf("router listening at %s\n", address.c_str());
    std::fflush(stdout);
    while (!g_stop) {
        // A pass at least every second, so that a signal ends the router promptly.
        if (!rfc_wait(nullptr, 0, 1)) estack_print(0);
    }
    host_unlink(g_address_file.c_str());
    rfc_shutdown();
    return 0;
}
