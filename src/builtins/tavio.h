// Input and output builtins (namespace tavio).
#pragma once

#include <cstdio>

// Writes the text to the standard output stream (or the personal log) and flushes.
void Tavio_print(const char* text);

// Closes the current personal log and sets the new file name; empty or null switches it off. The
// file is opened in append mode on first use.
void Tavio_set_personal_logfile(const char* name);

// The stream that output meant for `stream` goes to: the personal log when one is set and the
// stream is the standard output or standard error (opened on first use), else the stream itself,
// also when the log cannot be opened.
FILE* tavio_log_stream(FILE* stream);

namespace testhooks {
void tavio_reset();
}
