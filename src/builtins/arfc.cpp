// Remote-call builtins and their trampolines (see arfc.h).
#include "builtins/arfc.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rfc/crypter.h"
#include "rfc/rfc.h"
#include "rfc/rfcconn.h"
#include "rfc/rfcesd.h"
#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "rfc/rfcsock.h"
#include "rfc/rfcwait.h"
#include "runtime/estack.h"
#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "tav/interp.h"

namespace {

// Links interpreted code to the rfc layer in both directions: the Arfc_ functions pass calls down,
// and the arfc_ callbacks turn rfc events back into calls of a named module and function. The
// listen and idle callbacks keep their target in process-wide buffers, so there is one of each at
// a time. Each connection instead carries its own heap block with the two names, handed to rfc as
// the callback argument. That block must be released exactly once: after a "lost" event, after a
// failed connect, or when the connection is freed explicitly.
const char kSrc[] = "src/builtins/arfc.cpp";
constexpr int kMsgText = 4301;

// An empty first character in either buffer of a pair means no callback is set. The extra byte
// holds the terminator of a name of full length.
char g_listen_module[ARFC_NAME_MAX + 1];
char g_listen_function[ARFC_NAME_MAX + 1];
char g_idle_module[ARFC_NAME_MAX + 1];
char g_idle_function[ARFC_NAME_MAX + 1];
// Blocks allocated and not yet freed. It changes only in arfc_make_callback_name and
// arfc_free_callback_name, so a block released by a bare free() would leave it too high.
int g_live_blocks = 0;

// Calls module:function with two strings and no result, in a context of its own: 1, or 0.
int call_tavrin(const char* module, const char* function, const char* first, const char* second) {
    // Whatever the call allocates in this context goes when it is destroyed, so repeated events do
    // not pile up memory.
    const MTXID m = mtx_open(kSrc, __LINE__);
    if (m == MTXID_BAD) return 0;
    const int ok = interp_call_by_name(m, BT_VOID, 0, nullptr, module, function,
                                       {interp_arg::string(first), interp_arg::string(second)});
    mtx_destroy(m);
    return ok ? 1 : 0;
}

// The callback block of a registered connection, or null when it has none of ours.
char* block_of(int number) {
    const rfc_conn* c = rfc_conn_at(number);
    // The callback is compared because cb_arg is a name block only for arfc_connection_callback;
    // another callback's argument must not be read or freed as one. The result can still be null
    // for our own connections, when they were made with an empty name.
    if (c == nullptr || c->peer.empty() || c->cb != arfc_connection_callback) return nullptr;
    return static_cast<char*>(c->cb_arg);
}

// The result is the argument itself or a literal, so there is nothing to free.
const char* text_or_empty(const char* t) { return t != nullptr ? t : ""; }

}  // namespace

// Splits at the first colon: "a:b:c" gives module "a" and function "b:c". A null or empty name
// returns 1 with both outputs empty, meaning "no callback", so callers must look at the buffers as
// well as the result. On 0 both outputs are empty too. Each output needs ARFC_NAME_MAX + 1 bytes.
int arfc_split_name(const char* name, char* module, char* function) {
    module[0] = '\0';
    function[0] = '\0';
    if (name == nullptr || *name == '\0') return 1;
    const char* colon = std::strchr(name, ':');
    const size_t mlen = colon != nullptr ? static_cast<size_t>(colon - name) : std::strlen(name);
    // Refuses "run" (no colon) and ":run" (empty module).
    if (mlen == 0 || colon == nullptr) return 0;
    const size_t flen = std::strlen(colon + 1);
    // Longer names are refused, never cut: a cut name would call another function.
    if (flen == 0 || mlen > ARFC_NAME_MAX || flen > ARFC_NAME_MAX) return 0;
    std::memcpy(module, name, mlen);
    module[mlen] = '\0';
    std::memcpy(function, colon + 1, flen + 1);
    return 1;
}

// Returns 0 for a malformed name or when memory runs out. An empty name gives 1 with a null block,
// which the connection callback accepts as nothing to call. Otherwise the caller owns the block
// until a connection takes it over.
int arfc_make_callback_name(const char* name, char** block) {
    *block = nullptr;
    char module[ARFC_NAME_MAX + 1];
    char function[ARFC_NAME_MAX + 1];
    if (!arfc_split_name(name, module, function)) return 0;
    if (module[0] == '\0' || function[0] == '\0') return 1;
    const size_t mlen = std::strlen(module);
    const size_t flen = std::strlen(function);
    // Both names lie end to end, each with its terminator: "ab:run" becomes "ab", zero, "run",
    // zero, which is 2 + 3 + 2 = 7 bytes.
    char* b = static_cast<char*>(std::malloc(mlen + flen + 2));
    if (b == nullptr) return 0;
    std::memcpy(b, module, mlen + 1);
    std::memcpy(b + mlen + 1, function, flen + 1);
    ++g_live_blocks;
    *block = b;
    return 1;
}

void arfc_free_callback_name(char* block) {
    if (block == nullptr) return;
    --g_live_blocks;
    std::free(block);
}

// With no name set the event counts as handled and 1 is returned; otherwise the result is that of
// the interpreted call.
int arfc_listen_callback(void*, const char* address, const char* event) {
    if (g_listen_module[0] == '\0' || g_listen_function[0] == '\0') return 1;
    return call_tavrin(g_listen_module, g_listen_function, address, event);
}

int arfc_connection_callback(void* arg, const char* address, const char* event) {
    char* block = static_cast<char*>(arg);
    if (block == nullptr) return 1;
    const char* module = block;
    // The function name starts just past the module's terminator, at block + 3 for "ab:run". Both
    // pointers lead into the block, so it has to outlive the call below.
    const char* function = block + std::strlen(block) + 1;
    const int ok = call_tavrin(module, function, address, event);
    // The connection is gone after "lost": its name goes with it, whatever the call did.
    if (std::strcmp(event, "lost") == 0) arfc_free_callback_name(block);
    return ok;
}

int arfc_timestamp_callback(void*, const char* interval, const char* idle) {
    if (g_idle_module[0] == '\0' || g_idle_function[0] == '\0') return 1;
    return call_tavrin(g_idle_module, g_idle_function, interval, idle);
}

int32_t Arfc_event_loop(int32_t timeout) { return rfc_wait(nullptr, 0, timeout); }

int32_t Arfc_call_by_name(const char* address, const char* module, const char* function, dval* first,
                          dval* second) {
    return interp_rfc_call_by_name(address, module, function, first, second);
}

const char* Arfc_call_by_name2(const char* address, const char* module, const char* function, dval* args,
                               int32_t flag) {
    return interp_rfc_call_by_name_args(address, module, function, args, flag);
}

const char* Arfc_call_by_name2_with_priv(const char* address, const char* module, const char* function, dval* args,
                                         int32_t flag, int32_t privileges) {
    // The given privileges hold for this one call; the previous ones are put back whether or not
    // it succeeded.
    const int saved = rfc_get_privileges();
    rfc_set_privileges(privileges);
    const char* result = interp_rfc_call_by_name_args(address, module, function, args, flag);
    rfc_set_privileges(saved);
    return result;
}

const char* Arfc_caller_addr() { return rfc_caller_addr(); }
void Arfc_set_caller(const char* address) { rfc_set_caller_addr(text_or_empty(address)); }
const char* Arfc_master_addr() { return rfc_master_addr(); }
void Arfc_set_master(const char* address) { rfc_set_master_addr(text_or_empty(address)); }
const char* Arfc_self_addr() { return rfc_get_own_address(); }
void Arfc_set_perm_role(const char* role) { rfc_set_role(text_or_empty(role)); }
void Arfc_set_perm_user(const char* user) { rfc_set_user(text_or_empty(user)); }
const char* Arfc_host_name() { return rfc_host_name(); }
const char* Arfc_host_addr() { return rfc_host_addr(); }

const char* Arfc_host_unalias(const char* host) {
    const char* name = rfc_host_unalias(host);
    return name != nullptr ? name : "";
}

int32_t Arfc_listen(int32_t, const char* name) {
    char module[ARFC_NAME_MAX + 1];
    char function[ARFC_NAME_MAX + 1];
    // Parsing into local buffers first means a malformed name leaves the earlier listen callback
    // in force. An empty name is valid: it clears the callback and still starts listening.
    if (!arfc_split_name(name, module, function)) return 0;
    std::memcpy(g_listen_module, module, sizeof module);
    std::memcpy(g_listen_function, function, sizeof function);
    return rfc_listen(arfc_listen_callback, nullptr);
}

int32_t Arfc_rfc_connect(const char* address, const char* name) {
    char* block = nullptr;
    if (!arfc_make_callback_name(name, &block)) return 0;
    // On success the block belongs to the connection; on failure it is still ours and is freed
    // here.
    if (!Rfc_connect(address, arfc_connection_callback, block)) {
        arfc_free_callback_name(block);
        return 0;
    }
    return 1;
}

// Unlike Arfc_rfc_connect, 0 means success here and any other value failure, hence the 1 for a bad
// name and the freeing of the block when rc is not 0.
int32_t Arfc_rfc_connect_esd_engine(const char* first, const char* daemon_address, const char* user,
                                    const char* password, const char* database, const char* log_name,
                                    const char* name) {
    char* block = nullptr;
    // A name that does not parse is a failed start, never "connected".
    if (!arfc_make_callback_name(name, &block)) return 1;
    const int rc = rfc_esd_start_engine(text_or_empty(first), text_or_empty(daemon_address), text_or_empty(user),
                                        text_or_empty(password), text_or_empty(database), text_or_empty(log_name),
                                        arfc_connection_callback, block);
    if (rc != 0) arfc_free_callback_name(block);
    return rc;
}

int32_t Arfc_rfc_terminate_esd(const char* daemon_address) { return Rfc_terminate_esd(text_or_empty(daemon_address)); }

int32_t Arfc_vrkrc_write_password(const char* host, const char* password) {
    return crypter_write_rcfile(text_or_empty(host), text_or_empty(password));
}

int32_t Arfc_rfc_send_ESD_engine_failed_msg(int32_t sock, const char* text) {
    return rfc_send_engine_failed(sock, text_or_empty(text));
}

int32_t Arfc_rfc_init(int32_t port, int32_t nonblocking, int32_t connections) {
    return rfc_init_port(port, nonblocking, connections);
}

int32_t Arfc_rfc_init1(const char* address, int32_t nonblocking, int32_t connections) {
    return rfc_init_addr(address, nonblocking, connections);
}

int32_t Arfc_rfc_connected(const char* address) { return rfc_connected(address); }

int32_t Arfc_rfc_free_conn(const char* address) {
    // Freed without a "lost" event: the connection's name block goes here.
    char* block = block_of(rfc_conn_find(address));
    const int ok = free_conn(address);
    arfc_free_callback_name(block);
    return ok;
}

void Arfc_rfc_free_all_conns() {
    // The blocks are gathered while the connection table is intact, since block_of reads it, and
    // freed only after rfc_shutdown, when no connection needs them. Connection numbers start at 1.
    std::vector<char*> blocks;
    for (int number = 1; number <= rfc_conn_allocated(); ++number) {
        if (char* b = block_of(number)) blocks.push_back(b);
    }
    rfc_shutdown();
    for (char* b : blocks) arfc_free_callback_name(b);
}

// A name that is too long pushes an error and leaves the earlier names and timer untouched. Null
// or empty names are accepted: the timer is set, but arfc_timestamp_callback then returns 1
// without calling anything.
void Arfc_set_timestamp(const char* module, const char* function, int32_t seconds) {
    const char* m = text_or_empty(module);
    const char* f = text_or_empty(function);
    if (std::strlen(m) > ARFC_NAME_MAX || std::strlen(f) > ARFC_NAME_MAX) {
        estack_push(2, kSrc, __LINE__, 0, kMsgText,
                    "Arfc_set_timestamp: a module or function name is longer than 131 characters", nullptr);
        return;
    }
    std::strcpy(g_idle_module, m);
    std::strcpy(g_idle_function, f);
    rfc_set_timestamp(arfc_timestamp_callback, nullptr, seconds);
}

void Arfc_unset_timestamp() { rfc_unset_timestamp(); }
int32_t Arfc_set_timeout(int32_t seconds) { return rfc_set_timeout(seconds); }
int32_t Arfc_get_timeout() { return rfc_get_timeout(); }
const char* Arfc_hostaddr_from_name(const char* host) { return rfc_hostaddr_from_name(host); }
int32_t Arfc_get_addr_port(const char* address) { return rfc_addr_port(address); }
int32_t Arfc_addrs_equal(const char* a, const char* b) { return rfc_addrs_equal(a, b); }
int32_t Arfc_get_active_privilege() { return rfc_get_privileges(); }

// Returns the earlier setting so that the caller can restore it.
int32_t Arfc_set_Rfc_dump(int32_t flag) {
    const int previous = rfc_get_dump();
    rfc_set_dump(flag);
    return previous;
}

namespace testhooks {
// Forgets the names only: callbacks registered with rfc stay registered and find nothing to call,
// and connection blocks and their count are unchanged.
void arfc_reset() {
    g_listen_module[0] = g_listen_function[0] = '\0';
    g_idle_module[0] = g_idle_function[0] = '\0';
}
int arfc_live_blocks() { return g_live_blocks; }
}  // namespace testhooks
