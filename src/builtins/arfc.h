// Remote-call builtins (namespace rfc) and the trampolines that turn the remote-call layer's
// callbacks into calls of Tavrin functions named "module:function".
//
// Three kinds of callback names: the listen name (one pair for the process, given to every
// connection accepted or handed over by the daemon), the idle name (one pair), and a block per
// connection made by `Arfc_rfc_connect` ("module\0function\0" on the heap), which the connection
// keeps as its callback argument until it reports "lost" (freed then, whatever the Tavrin call
// did) or is freed by the builtins. A name is "module:function", or empty for no callback; each
// part is 1 to 131 characters; anything else is refused.
#pragma once

#include <cstdint>

struct dval;

inline constexpr int ARFC_NAME_MAX = 131;

// "module:function" into the two buffers (ARFC_NAME_MAX + 1 bytes each): 1, or 0 for a text
// without ":", an empty part or a part longer than ARFC_NAME_MAX. An empty text gives two empty
// parts and succeeds.
int arfc_split_name(const char* name, char* module, char* function);
// The block of a connection's callback name: 1 and the block (null for an empty name), or 0 when
// the name does not parse.
int arfc_make_callback_name(const char* name, char** block);
void arfc_free_callback_name(char* block);  // accepts null

// The trampolines, in the layer's callback shape (argument, first text, second text).
int arfc_listen_callback(void* arg, const char* address, const char* event);
int arfc_connection_callback(void* block, const char* address, const char* event);
int arfc_timestamp_callback(void* arg, const char* interval, const char* idle);

int32_t Arfc_event_loop(int32_t timeout);
int32_t Arfc_call_by_name(const char* address, const char* module, const char* function, dval* first,
                          dval* second);
const char* Arfc_call_by_name2(const char* address, const char* module, const char* function, dval* args,
                               int32_t flag);
const char* Arfc_call_by_name2_with_priv(const char* address, const char* module, const char* function, dval* args,
                                         int32_t flag, int32_t privileges);
const char* Arfc_caller_addr();
void Arfc_set_caller(const char* address);
const char* Arfc_master_addr();
void Arfc_set_master(const char* address);
const char* Arfc_self_addr();
void Arfc_set_perm_role(const char* role);
void Arfc_set_perm_user(const char* user);
const char* Arfc_host_name();
const char* Arfc_host_addr();
const char* Arfc_host_unalias(const char* host);
// The integer is accepted and not used: the listen socket is the one initialisation opened.
int32_t Arfc_listen(int32_t port_or_socket, const char* name);
int32_t Arfc_rfc_connect(const char* address, const char* name);
// Has the engine-startup daemon start an engine and connects to it: 0 connected, 1 the start failed
// (also for a callback name that does not parse), -1 the daemon could not be reached.
int32_t Arfc_rfc_connect_esd_engine(const char* first, const char* daemon_address, const char* user,
                                    const char* password, const char* database, const char* log_name,
                                    const char* name);
int32_t Arfc_rfc_terminate_esd(const char* daemon_address);
int32_t Arfc_rfc_send_ESD_engine_failed_msg(int32_t sock, const char* text);
int32_t Arfc_rfc_init(int32_t port, int32_t nonblocking, int32_t connections);
int32_t Arfc_rfc_init1(const char* address, int32_t nonblocking, int32_t connections);
int32_t Arfc_rfc_connected(const char* address);
int32_t Arfc_rfc_free_conn(const char* address);
void Arfc_rfc_free_all_conns();
void Arfc_set_timestamp(const char* module, const char* function, int32_t seconds);
void Arfc_unset_timestamp();
int32_t Arfc_set_timeout(int32_t seconds);
int32_t Arfc_get_timeout();
const char* Arfc_hostaddr_from_name(const char* host);
int32_t Arfc_get_addr_port(const char* address);
int32_t Arfc_addrs_equal(const char* a, const char* b);
int32_t Arfc_vrkrc_write_password(const char* host, const char* password);
int32_t Arfc_get_active_privilege();
int32_t Arfc_set_Rfc_dump(int32_t flag);

namespace testhooks {
// Forgets the listen and idle names.
void arfc_reset();
// Callback blocks made and not yet freed.
int arfc_live_blocks();
}  // namespace testhooks
