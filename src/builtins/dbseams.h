// The database layer's calls upward, filled in by the engine: Tavrin functions called by name
// (engine_startup:Eng_init_process_update while the database files are fixed, eiserr:
// Eiserr_handler_fatal after a lost connection), the time-stamped log writer, and the
// administrator's account, which the administration records fetch from the router's mailbox
// (for the database connection, the ownership of its files and the name access control knows).
#pragma once

// Registers the engine's workers in the database layer's seams.
void dbseams_install();
