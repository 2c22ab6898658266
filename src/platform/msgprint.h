// Message printer: the common way to put a line of text in front of the operator.
//
// Types: 0 debug (standard error, only when VRK_DEBUG was non-empty at the first message),
// 1 plain on standard output, 2 "WARNING:  ", 3 "ERROR:  ", 4 "FATAL ERROR:  " and 5 plain on
// standard error; 6-11 are the wide-text twins of 0-5. The caller's format carries any newline.
#pragma once

#include <cstddef>
#include <cstdarg>

// Receives every finished text with its type; for types 6-11 `text` points to a wide text
// (const wchar_t*). The text is finished: it is never used as a format.
using message_output_fn = void (*)(const void* text, int type);

void message_print(int type, const char* format, ...) __attribute__((format(printf, 2, 3)));
void message_print_w(int type, const wchar_t* format, ...);
void message_output(const void* text, int type);
void message_set_output(message_output_fn fn);
void message_print_file(int type, const char* path);
void message_print_file_w(int type, const char* path);

namespace testhooks {
// Replaces the heap allocation of the growing message buffer (sizes in bytes); null restores
// malloc. Lets tests reach the out-of-memory path.
using msgprint_alloc_fn = void* (*)(std::size_t size);
void msgprint_set_alloc(msgprint_alloc_fn fn);
// Restores the default output function and allocation and forgets the debug flag, so the next
// message reads VRK_DEBUG again.
void msgprint_reset();
}  // namespace testhooks
