// The router client. The router is a service of the installation that keeps a registry of running
// processes (their attributes and RFC addresses) and a small mailbox of named texts; every process
// finds it through "_router.adr" in "etc" under VRK_HOME. This module reads that address, registers
// the process with its attributes and wraps the router's remote functions (module "router") as
// typed calls.
//
// An attribute list, as sent, holds names and values alternately: the caller's further pairs, then
// "process", "user" and "pid" with their values, each only when given. A query's answer is one such
// list per process, the processes separated by the entry "== next ==".
#pragma once

#include <string>
#include <vector>

// A name and its value; a table of them ends with a null name.
struct tavrfc_attr {
    const char* name;
    const char* value;
};

// What a process registers as; each part may be absent (null).
struct tavrfc_record {
    const char* process = nullptr;
    const char* user = nullptr;
    const char* pid = nullptr;
    std::vector<tavrfc_attr> attrs;
};

// The separator of the processes in a query's answer.
inline constexpr char TAVRFC_NEXT[] = "== next ==";

// The router's address: read from the file (a module buffer of at most 256 bytes; "" when it could
// not be read, after a line on the standard output).
const char* tavrfc_read_router_address();
// The address, read on first need (again while it is empty); null when there is none.
const char* tavrfc_router_address();

// Starts the client (crfc_init) and, for a record with a process name, connects and registers:
// 1 when registered or when there was nothing to register, 0 on failure. After a registration,
// later calls return 1 at once.
int tavrfc_init(const tavrfc_record* record);
// Reads the address again, connects (unless connected) and registers the record; a null record
// only connects (1). 1 or 0.
int tavrfc_register(const tavrfc_record* record);
// Registers again over the existing connection: the router's answer, 0 when the call failed.
int tavrfc_reregister(const tavrfc_record* record);
// 1 once this process registered with a process name.
int tavrfc_registered();

// The addresses the router gives for processes with the record's attributes (in the call context
// of the typed client, valid until its next call), or null.
char** tavrfc_locate(const tavrfc_record* record);
// The attribute table of a process (by its process name or address): a module table, overwritten by
// the next call; null when the call failed.
const tavrfc_attr* tavrfc_attributes(const char* name);
// The attribute tables of every process with the record's attributes: a null-ended list of tables,
// overwritten by the next call; null when the call failed.
const tavrfc_attr* const* tavrfc_query_all(const tavrfc_record* record);
// Adds attributes to this process's registration; the router's answer (0 when the call failed).
int tavrfc_add_attrs(const tavrfc_record* record);
// Removes attributes (a null-ended list of names); the router's answer.
int tavrfc_delete_attrs(const char* const* names);

// The attribute list sent for a record.
std::vector<std::string> tavrfc_attr_list(const tavrfc_record* record);
// Splits a query answer (a null-ended alternating list) into attribute tables at the separators: a
// null-ended list of tables, kept by the module until the next query. A run that ends on a name
// without a value gives it an empty value; empty runs give no table.
const tavrfc_attr* const* tavrfc_split_tables(const char* const* list);

// The connection to the router.
int tavrfc_router_connected();
int tavrfc_router_disconnect();
// Turns the event loop while the connection to the router exists: once for -1, until the seconds
// have passed for a positive value, until the connection is gone for 0. 1 while still connected.
int tavrfc_wait_router(int seconds);

namespace testhooks {
// Forgets the address, the registration and the tables.
void tavrfc_reset();
}  // namespace testhooks
