// Per-database server entries: a text for each repository database (typically the address of a
// server that serves it) kept in the router's mailbox under "Vantrel Server for " and the
// database path as given; the default server address of this computer; a database's "DBINFO".
//
// A database path of 512 characters or more is refused (null or 0): the entry names stay within
// what the mailbox was made for, whatever a script hands in.
#pragma once

#include <cstddef>

// Longest entry text.
inline constexpr size_t DBUTILS_VALUE_MAX = 512;

// The entry of a database (a module buffer), or null when there is none, it is empty, or the
// router cannot be asked.
const char* dbutils_GetServer(const char* path);
// Stores or removes the entry: 1 or 0.
int dbutils_SetServer(const char* path, const char* value);
int dbutils_RemoveServer(const char* path);
// "protocol://host:port" of this computer into the buffer: 0 when written, its length when it does
// not fit (length not below size), -1 on failure. The protocol is the first line of the server
// tool's output ("http" when the tool cannot be run or read); the port that of dbutils_GetHelpUrl.
int dbutils_GetDefaultServer(char* buffer, size_t size);
// The help server's port: the product's registered server port, else the number after the last ":"
// of the router's "get_help_url"; -1 when neither is had.
int dbutils_GetHelpUrl();
// The database path named in "db/DBINFO" under the directory, else "DBINFO" in it: the rest of the
// first word that begins "DBPATH=", without a final "/db" when longer than three characters (a
// module buffer); null when there is no such file or word.
const char* dbutils_ReadDbInfo(const char* directory);
