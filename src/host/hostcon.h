// The console as the engine's line input sees it: whether standard input is a console, key-by-key
// reading without echo, and waiting for standard input to become readable.
//
// Everything runs on the main thread: readiness is a poll of descriptor 0 with a time-out, so the
// caller can serve other work between waits and never needs a reader thread.
#pragma once

#include <cstddef>

// 1 when standard input is a console (a terminal), else 0.
int hostcon_stdin_is_console();

// Switches the console to key-by-key input without echo (line editing off; Ctrl-C still
// interrupts) until hostcon_keys_end(). 1, or 0 when standard input is no console or cannot be
// switched (then nothing is to be restored). Nested begins are counted.
int hostcon_keys_begin();
// Restores the console settings the matching begin found.
void hostcon_keys_end();

// Waits at most `milliseconds` for standard input to become readable (also at its end or on an
// error, which the next read reports): 1 ready, 0 not yet, -1 with errno when the wait failed.
int hostcon_stdin_wait(int milliseconds);

// Reads what is there, at most `size` bytes: the count, 0 at the end of input, -1 with errno.
// Blocks only when nothing is ready.
long hostcon_stdin_read(char* buffer, std::size_t size);
