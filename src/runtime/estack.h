// The error stack and error tags.
//
// Every error is reported by pushing an entry (severity, reporting source file and line, a code,
// a catalogue message number and the texts to substitute) on one process-wide stack. Nothing is
// printed where the failure happens: the caller decides whether to add its own entry, to drop the
// entries or to print them through the severity handlers (runtime/emi.h).
//
// Error tags mark the stack: a unit of work takes a key (etag_add) before it starts, and every
// keyed operation then treats the entries at and below the key's tag entry as out of reach, so the
// unit prints and pops only what it pushed itself. Key 0 marks nothing (the whole stack is in reach);
// an unknown key counts as a mark taken on an empty stack.
//
// Entries live in the plain heap, not in memory contexts, so the stack survives any context.
//
// Text lists are C variadic lists ended by a null pointer (pass nullptr, never 0); a null text in the
// middle of the list ends it there.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>

#include "runtime/emi.h"

struct estack_entry {
    int severity;        // 0..4: the handler stack that prints it
    char* file;          // private copy of the reporting source file, or null
    int line;
    int code;            // handed to the handler
    int msg_id;          // catalogue number
    emi_arg* args;       // texts in the order given; null when none
    estack_entry* older; // the entry pushed before this one
    estack_entry* newer; // the entry directly above; null for the top
};

// An error-tag key: 1, 2, 3, ... as made; 0 marks nothing.
using etag_key = int;

// Pushes a new top entry with the texts that follow (ended by nullptr).
void estack_push(int severity, const char* file, int line, int code, int msg_id, ...)
    __attribute__((sentinel));
void estack_vpush(int severity, const char* file, int line, int code, int msg_id, va_list texts);
// The same for a list of texts (up to six; a null text ends the list), for callers that pass them on.
void estack_push_list(int severity, const char* file, int line, int code, int msg_id,
                      std::initializer_list<const char*> texts);

// Places the entry directly above the key's tag entry; at the bottom when the key has no tag entry
// (key 0, an unknown key, or a mark taken on an empty stack); as the only entry on an empty stack.
void estack_push_under(etag_key key, int severity, const char* file, int line, int code, int msg_id,
                       ...) __attribute__((sentinel));
void estack_vpush_under(etag_key key, int severity, const char* file, int line, int code,
                        int msg_id, va_list texts);

// Removes the top entry and returns its message id; 0 when the stack is empty or the top is the
// key's tag. Every key tagged with the popped entry is forgotten. Without a key: the newest entry
// (callers withdrawing the messages they have just pushed).
int estack_pop(etag_key key = 0);
// Pops until estack_pop returns 0.
void estack_clear(etag_key key);
// The top entry (used as a tag value), or null.
const estack_entry* estack_top();
// Message id of the top entry; 0 when out of reach or empty.
int estack_top_id(etag_key key);
// Severity of the top entry; 5 when out of reach or empty.
int estack_top_severity(etag_key key);
// 1 when the stack is empty or the top is the key's tag, else 0.
int estack_is_empty(etag_key key);

// Prints and pops the entries above the key's mark, newest first, each through the current handler
// of its severity. 0 when nothing was printed, -1 when any entry failed to print, else the last
// handler's result.
int estack_print(etag_key key);

// Formatted text of the top entry, without popping, in a module buffer overwritten by the next call:
// the whole text when it has at most 512 characters, else its first 507 characters and " ...".
// An empty text when nothing is in reach or the message cannot be formatted.
const char* estack_top_message(etag_key key);

// Formats catalogue message msg_id with the texts (ended by nullptr), FILELINE prefix included.
// When *slot is null it receives the malloc'd text (the caller frees it). Otherwise *slot is a buffer
// of size + 1 bytes (note: one more than size): the text is copied whole when shorter than size,
// else its first size characters followed by a NUL at [size]. Returns slot; null (after reporting
// "Couldn't find message #<n> in DB") when the catalogue has no such message.
char** estack_format_message(char** slot, size_t size, int msg_id, ...) __attribute__((sentinel));
// The same text as a string; nullopt when the catalogue has no such message (reported as above).
// A null text ends the list.
std::optional<std::string> estack_format_message(int msg_id, std::initializer_list<const char*> texts);

// Makes a new key tagged with the current top; 0 when out of memory ("Ran out of memory" is printed).
etag_key etag_add();
// 1 when key is not 0 and its tag is the current top (an unknown key: exactly when the stack is empty).
int etag_is_current(etag_key key);
// The key's tag entry; null for key 0, an unknown key, or a mark taken on an empty stack.
const estack_entry* etag_lookup(etag_key key);
// Forgets the key.
void etag_remove_key(etag_key key);
// Forgets every key tagged with this entry.
void etag_remove_tag(const estack_entry* entry);

namespace testhooks {

// Frees every entry and key and restores the key counter.
void estack_reset();

}  // namespace testhooks
