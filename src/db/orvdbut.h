// Database-server utilities ("orvdb_util"): a repository database lives on a database server that
// the client reaches through a connection environment and the registry's list of servers. These
// utilities find a database's server and its host, write the registry entries that name the
// server, prepare the connection environment with the product administrator's account, load a
// database from an unload file, announce a lock to the users of a database, check that a command
// runs on the server's host, and read the settings of a database served by Oracle.
//
// Registry (HKEY_LOCAL_MACHINE): the value ORVANDELSERVER of "SOFTWARE\ORVANDEL\Varlin\<this
// computer as a server name>\Environment" names the server this computer runs; the key
// "SOFTWARE\ORVANDEL\SQLHOSTS\<server>" holds HOST, PROTOCOL "vlsoctcp", SERVICE "turbo" and
// OPTIONS "".
//
// Every failure prints its message through message_print (type 3 unless noted) and returns 0 or
// null. The administrator's password only reaches the client's environment; it is never printed.
#pragma once

#include <cstdio>

// "<last component of the database path>@<server>" into the buffer; null with a message.
char* Orvdbut_create_database_name(const char* path, const char* server, char* buffer, int size);
// The first word of D/db/orvandeldb ("name@server"), at most size - 1 characters; null with a message.
char* orvdbut_read_server_file(const char* path, char* buffer, int size);
// The server of the database: the text after the first "@" of that word; null with a message.
char* orvdbut_db_server(const char* path, char* buffer, int size);
// The default server (the one this computer runs, else the registry's main machine) and its host;
// the server buffer, or null with a message.
char* Orvdbut_dflt_server(char* server, int server_size, char* host, int host_size);
// The host of a server: SQLHOSTS\<server> HOST, else the registry's main machine name. 1 or 0.
int orvdbut_server_host(const char* server, char* host, int size);
// Writes SQLHOSTS\<server>: a new key gets all four values, an existing one its missing values and
// a HOST that differs other than in case. 1 or 0.
int orvdbut_set_sqlhosts(const char* server, const char* host);
// Prepares the client's connection environment for a server (lower-cased) with the administrator's
// account: the host, the SQLHOSTS entries, dbu_set_environment. Done once per server: a later call
// for the server the environment stands for (or with no server) answers 1 at once; another server
// prepares it again for that one. 1 or 0.
int orvdbut_init_connection(const char* server);
// The same for the server named in D/db/orvandeldb.
int orvdbut_init_database(const char* path);
// The same for a database name: its "@server" part, else the default server.
int orvdbut_init_db_server(const char* name);
// Makes the database of the path on the server from an unload file ("stdin": the standard input),
// gunzipped first when compressed: runs "vrk_unzip.exe < in | vrkdb_load_orv.exe name.load",
// "vrkdb_load_orv.exe name.load" or "vrkdb_load_orv.exe name.load < in" (each stage's status
// counts), opens the result exclusively, checks its version row, creates and checks every index,
// and only then renames "name.load" to the database's name. A database of the name that exists is
// refused; one of the loading name (a load that failed or was killed) is removed first, unless a
// load is at work on it. 1 or 0; after 0 nothing of the load is left.
int Orvdbut_load(const char* path, const char* server, const char* input, int compressed);
// Loads of one database name run one at a time on this computer: a load holds the lock file
// "<name>.load.lck" in the installation's database directory ("orvandel" under VRK_HOME) while it
// works, and a second load of the name is refused at once. 1 when this process holds the lock now
// (a holder may take it again; each take has its release), 0 with "Database %s is being loaded by
// another process." when another holds it, -1 with a message when the lock file cannot be had. A
// lock ends with the process that held it.
int orvdbut_load_lock(const char* name);
void orvdbut_load_unlock(const char* name);
// Tells the users of the database that it is being locked for a command ("vrk.exe message -d ?
// <text>", its output discarded). 1 when the notice ran.
int orvdbut_lock_message(const char* path, const char* command);
// 1 when this computer is the server's host (their IPv4 addresses are equal), else 0.
int orvdbut_check_host(const char* database, const char* server);
// Sets ORACLE_HOME and ORACLE_SID from D/DBINFO. 1 or 0.
int orvdbut_read_dbinfo(const char* path);
// The value of `name` in a file of "NAME = value" words: 1 and the value, or 0.
int orvdbut_file_value(FILE* file, const char* name, char* value, int size);
// Resets the password of the database's own user (its last path component) to that name scrambled.
int orvdbut_reset_password(const char* path);
// The text scrambled into the buffer (terminated); 1, or 0 with a message.
int dbu_encrypt_password(char* out, int size, const char* text);

namespace testhooks {
// Forgets that the connection environment was prepared.
void orvdbut_reset();
// Marks it prepared for every server (or for none): the environment the client was given stands.
void orvdbut_set_prepared(int prepared);
}  // namespace testhooks
