// The database session of the process: open state, transaction level, and the key=value files of
// a database directory ("DBINFO").
#pragma once

#include <cstdio>

// Value of the first line of the file that begins with `key` (compared over the key's length),
// the line trimmed of white space at both ends: the text after its first "=". Null when no line
// begins with the key or that line holds no "=". A module buffer, overwritten by the next call.
const char* dbs_file_value(FILE* file, const char* key);

// Closes the database session; 1 (closing when no session is open does nothing).
int dbs_close();
// 1 while a session is open.
int dbs_is_open();

// Calls the language's handler of a fatal database failure (eiserr:Eiserr_handler_fatal, no
// arguments, result unused).
void dbad_call_fatal_handler();

namespace testhooks {
void dbs_reset();
// Marks the session open or closed without a database (for the layer's own tests).
void dbs_set_open(int open);
}
