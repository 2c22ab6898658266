#include "rfc/crfc.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/hostsock.h"
#include "host/hostnet.h"
#include "rfc/rfc.h"
#include "rfc/rfcsock.h"
#include "rfc/rfcwait.h"
#include "runtime/estack.h"
#include "runtime/value/bnry.h"
#include "runtime/value/dary.h"
#include "runtime/value/dstr.h"

namespace {

const char kSrc[] = "src/rfc/crfc.cpp";

bool g_initialised = false;
bool g_oom_installed = false;
MTXID g_call = MTXID_BAD;  // the context of the last call's results
int64_t g_oom_started = 0;

void real_sleep(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }
int64_t real_now() { return host_clock_seconds(); }
void (*g_sleep)(int) = real_sleep;
int64_t (*g_now)() = real_now;

// A client process serves nothing: a request that reaches it anyway (a datagram, or a peer using
// the connection this process opened) is answered empty and the process goes on.
int refuse_request(MTXID, char*, int, char** reply, int* reply_length) {
    *reply = nullptr;
    *reply_length = 0;
    estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, "this process serves no remote calls", nullptr);
    return 0;
}

int idle_hook() { return 1; }

// The argument as a value cell in the call context; false after a failure (pushed).
bool arg_cell(MTXID mtx, const crfc_arg& a, dval* cell) {
    switch (a.type) {
    case BT_INTEGER:
    case BT_BOOLEAN:
    case BT_TIME:
        return dval_set(cell, a.type, INIT, MTXID_BAD, a.word) != 0;
    case BT_FLOAT: {
        dval_set(cell, BT_FLOAT, INIT, MTXID_BAD, 0);
        dval_set_fval(cell, static_cast<float>(a.real));
        return true;
    }
    case BT_STRING: {
        dstr* s = dstr_create(mtx, a.text != nullptr ? a.text : "", 0);
        return s != nullptr && dval_set(cell, BT_STRING, INIT | ABSP, mtx, reinterpret_cast<intptr_t>(s)) != 0;
    }
    case BT_ARRAY: {
        if (a.list == nullptr) return dval_make_string_array(mtx, a.strings, cell) != 0;
        std::vector<const char*> items;
        items.reserve(a.list->size() + 1);
        for (const std::string& s : *a.list) items.push_back(s.c_str());
        items.push_back(nullptr);
        return dval_make_string_array(mtx, items.data(), cell) != 0;
    }
    default:
        // The templates make no other codes; a hand-made crfc_arg is refused, not trusted.
        estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, "unsupported argument type", nullptr);
        return false;
    }
}

// Stores the reply's value in the caller's result; false when its type is not the one asked for
// (nothing pushed) or a conversion failed.
bool unpack(MTXID mtx, const dval* cell, const crfc_result& r) {
    if (dval_get_basetype(cell) != r.type) return false;
    switch (r.type) {
    case BT_BOOLEAN:
        *static_cast<bool*>(r.out) = dval_get_ival(cell) != 0;
        return true;
    case BT_FLOAT:
        *static_cast<double*>(r.out) = dval_get_fval(cell);
        return true;
    case BT_STRING: {
        const char* text = dval_has_init(cell) ? dval_get_str(cell) : nullptr;
        *static_cast<const char**>(r.out) = text != nullptr ? text : "";
        return true;
    }
    case BT_BINARY: {
        auto* out = static_cast<crfc_binary*>(r.out);
        const bnry* b = dval_has_init(cell) ? static_cast<const bnry*>(dval_get_ptr(cell)) : nullptr;
        out->data = b != nullptr ? bnry_data(b) : nullptr;
        out->length = b != nullptr ? bnry_length(b) : 0;
        return true;
    }
    case BT_ARRAY: {
        // The elements must be of the type asked for: the element type comes from the peer.
        if (dary_elem_type(cell) != r.element) return false;
        int count = 0;
        if (r.element == BT_STRING) {
            char** items = dval_get_string_array(mtx, cell, &count);
            if (items == nullptr) return false;
            *static_cast<crfc_string_array*>(r.out) = crfc_string_array{items, count};
        } else if (r.element == BT_FLOAT) {
            float* items = dval_get_float_array(mtx, cell, &count);
            if (items == nullptr) return false;
            *static_cast<crfc_float_array*>(r.out) = crfc_float_array{items, count};
        } else {
            int32_t* items = dval_get_integral_array(mtx, cell, &count);
            if (items == nullptr) return false;
            *static_cast<crfc_words*>(r.out) = crfc_words{items, count};
        }
        return true;
    }
    default:  // integer-like: the value word
        if (r.type < BT_INTEGER || r.type > BT_TIME) return false;
        *static_cast<int32_t*>(r.out) = dval_get_ival(cell);
        return true;
    }
}

bool result_type_ok(const crfc_result& r) {
    if (r.type == BT_VOID) return true;
    if (r.out == nullptr) return false;
    if (r.type >= BT_INTEGER && r.type <= BT_STRING) return true;
    if (r.type == BT_BINARY) return true;
    return r.type == BT_ARRAY && r.element >= BT_INTEGER && r.element <= BT_STRING;
}

}  // namespace

int crfc_init() {
    if (g_initialised) return 1;
    mtx_set_oom_handler(crfc_out_of_memory);
    g_oom_installed = true;
    if (*rfc_get_own_address() == '\0') {
        if (rfc_init_port(0, 0, 20) != 1) return 0;
        // An engine that calls out before its own initialisation (its database layer fetching the
        // administrator's account) keeps the request server and the poll hook it installed.
        if (rfc_get_request_handler() == nullptr) rfc_set_request_handler(refuse_request);
        if (rfc_get_poll_hook() == nullptr) rfc_set_poll_hook(idle_hook);
    }
    g_initialised = true;
    return 1;
}

int crfc_call_args(const char* address, const crfc_result& result, const char* module, const char* function,
                   const crfc_arg* args, int count, int mode) {
    if (g_call != MTXID_BAD) mtx_destroy(g_call);
    g_call = mtx_open(kSrc, __LINE__);
    if (g_call == MTXID_BAD) return 0;
    if (!result_type_ok(result)) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, "unsupported result type", nullptr);
        return 0;
    }
    if (!crfc_init()) return 0;
    const MTXID mtx = g_call;
    const bool none = result.type == BT_VOID;
    const char* header = rfc_make_call_header(none ? 1 : 0, result.type, module, function);
    dstr* body = dstr_create(mtx, header, 0);
    if (body == nullptr) return 0;
    for (int i = 0; i < count; ++i) {
        dval cell{};
        if (!arg_cell(mtx, args[i], &cell)) return 0;
        body = dval_serialize_deep(mtx, body, &cell);
        if (body == nullptr) return 0;
    }
    char* reply = nullptr;
    int reply_length = 0;
    if (!rfc_call(mtx, address, mode, dstr_text(body), dstr_length(body), &reply, &reply_length)) return 0;
    if (none) return 1;
    if (reply == nullptr || reply_length <= 0 || reply[0] == '\0') {
        // The peer answered without a value: its function failed or does not exist there.
        const std::string what = std::string("no value from ") + (module ? module : "") + ":" + (function ? function : "");
        estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, what.c_str(), nullptr);
        return 0;
    }
    dval cell{};
    if (dval_deserialize_deep(mtx, reply, static_cast<size_t>(reply_length), &cell) == nullptr) return 0;
    return unpack(mtx, &cell, result) ? 1 : 0;
}

const char* crfc_host_address() {
    static std::string text;
    text.clear();
    std::string name;
    std::string official;
    std::vector<std::string> found;
    int error = 0;
    if (host_local_name(name) && name.size() < 200 && host_ip4_canonical_name(name.c_str(), official, &error) &&
        host_ip4_addresses(official.c_str(), found, &error) && !found.empty())
        text = found.front();
    return text.c_str();
}

int crfc_connect(const char* address, rfc_conn_fn fn, void* arg) {
    // A connection announces the own address: the layer must have one first.
    if (!crfc_init()) return 0;
    return Rfc_connect(address, fn, arg);
}
int crfc_connected(const char* address) { return rfc_connected(address); }
int crfc_free_conn(const char* address) { return free_conn(address); }
int crfc_free_all_conns() {
    rfc_shutdown();
    return 1;
}
int crfc_get_dump() { return rfc_get_dump(); }
void crfc_set_dump(int flag) { rfc_set_dump(flag); }
const char* crfc_own_address() { return rfc_get_own_address(); }
int crfc_poll(int seconds) { return rfc_wait(RFC_WAIT_ANY_ADDRESS, 0, seconds); }

int crfc_out_of_memory() {
    return mtx_oom_retry(mtx_oom_first_try(), g_now(), &g_oom_started, "Out of Memory, retrying...\n", "Retrying...\n",
                         [] { g_sleep(10); });
}

namespace testhooks {
void crfc_reset() {
    g_initialised = false;
    if (g_oom_installed) mtx_set_oom_handler(nullptr);
    g_oom_installed = false;
    if (g_call != MTXID_BAD) mtx_destroy(g_call);
    g_call = MTXID_BAD;
    g_oom_started = 0;
    g_sleep = real_sleep;
    g_now = real_now;
}
void crfc_set_oom_clock(void (*sleep_seconds)(int), int64_t (*now)()) {
    g_sleep = sleep_seconds != nullptr ? sleep_seconds : real_sleep;
    g_now = now != nullptr ? now : real_now;
}
}  // namespace testhooks
