// Error-message interface: the message catalogue, the "%n" formatter and the severity handlers.
//
// Error-stack entries carry only a message number and argument texts. This module turns them into
// text: the catalogue maps numbers to templates, the formatter substitutes the arguments for "%1",
// "%2", ... and, while the environment variable FILELINE is set, puts "<file>(<line>): " in front,
// and one stack of handlers per severity decides where the finished text goes (by default: the
// text and a newline on the standard error stream). Failures of this machinery itself are written
// straight to the standard error stream as "Internal error: " lines.
//
// Texts returned as char* by emi_msg_text, emi_format are malloc'd: the caller frees them with free().
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// One catalogue record. The catalogue `emi_db` is terminated by a record of number 0 and an empty
// text; it is searched in stored order, so number 0 is never found.
//
// Stored texts keep a line break as the TWO characters backslash and 'n' (in C++ source: "\\n");
// emi_msg_text turns each such pair into one line break. A real line-break character in a stored
// text ends the text. "%1", "%2", ... mark the argument places; a literal percent sign is written
// as backslash + '%' ("\\%" in C++ source).
struct emi_db_rec {
    uint32_t number;
    const char* text;
};

extern const emi_db_rec emi_db[];

// Severities index the handler stacks.
inline constexpr int EMI_SEVFIRST = 0;
inline constexpr int EMI_SEVLAST = 4;
inline constexpr int EMI_NSEV = EMI_SEVLAST - EMI_SEVFIRST + 1;

// Handler: prints a finished text for a severity; returns -1 when it could not print.
using EMI_FUNCP = int (*)(int severity, int code, const char* text);
// Initialiser (-1 means failure) and finaliser of a handler.
using EMI_INITP = int (*)();
using EMI_FINIP = int (*)();

// One record of a severity's handler stack.
struct emi_handler {
    EMI_FUNCP handler;
    EMI_INITP init;      // or null
    EMI_FINIP fini;      // or null
    int initialised;
    emi_handler* next;   // the record below; null for the bottom (default) record
};

// Argument list of a report: texts copied in the given order.
struct emi_arg {
    char* text;
    emi_arg* next;
};

// Size of the FILELINE current-file buffer (a text of at most EMI_CUR_FILE_SIZE - 1 characters).
inline constexpr size_t EMI_CUR_FILE_SIZE = 256;
// Smallest buffer emi_fileline_prefix may be given.
inline constexpr size_t EMI_PREFIX_SIZE = 296;

// Catalogue text of message n with each backslash-n pair turned into a line break (malloc'd), or
// null when n is absent or its text is empty.
char* emi_msg_text(uint32_t n);

// Copies the texts (ended by a null; a null text ends the list) into a list; null when the first
// text is null. When the first node cannot be allocated, "Ran out of memory" is reported through
// emi_internal and the list stays empty; a later failure ends the list there.
emi_arg* emi_arglist(const char* first, ...);
// The same, reading every text (the first included) from ap.
emi_arg* emi_varglist(va_list ap);
// Frees every node and text. Returns 1.
int emi_arglist_free(emi_arg* list);
// Number of texts in the list.
int emi_arglist_count(const emi_arg* list);

// Upper bound of the length emi_format produces for the template without the FILELINE prefix:
// each placeholder counts the length of its argument, or 13 when it names none.
size_t emi_format_length(const char* tmpl, int nargs, const emi_arg* args);

// Writes the FILELINE prefix ("<file>(<line>): " while FILELINE is set, else "") into buf
// (at least EMI_PREFIX_SIZE bytes) and returns its length.
int emi_fileline_prefix(char* buf);

// The template with the arguments substituted and the FILELINE prefix in front (malloc'd); null
// when out of memory. Placeholders: "%" followed by a decimal number (read like strtol: leading
// white space and a sign accepted); number 0 or no digits gives "<BAD ARG>", a negative number
// "<NEG ARG>", a number beyond the arguments "<ARG TOOBIG>". A backslash makes the next character
// literal; a lone backslash at the end is dropped.
char* emi_format(const char* tmpl, const emi_arg* args);

// Writes [FILELINE prefix] "Internal error: " text through emi_print_fatal. Never touches the error
// stack or the handler stacks.
void emi_internal(const char* text);

// Writes the text through the default handler of severity 1 (text, newline, flush).
void emi_print_fatal(const char* text);

// FILELINE position: the current-file buffer (EMI_CUR_FILE_SIZE bytes) and the current line. The
// error-stack printer sets them from the entry it prints.
char* emi_cur_file();
void emi_clear_file();
// Copies file into the current-file buffer, at most EMI_CUR_FILE_SIZE - 1 characters.
void emi_set_file(const char* file);
int emi_cur_line();
int* emi_cur_line_ref();

// Pushes a new (not initialised) record on the severity's stack. The two words are unused and kept
// for callers. 0, or -1 when out of memory or the severity is out of range.
int emi_push_handler(int severity, intptr_t unused1, intptr_t unused2, EMI_FUNCP handler,
                     EMI_INITP init, EMI_FINIP fini);
// Pops the top record unless it is the bottom one: calls its finaliser and returns its result
// (0 without a finaliser, or for the bottom record, which is never popped).
int emi_pop_handler(int severity);
// Stores the top handler of the severity in *slot and initialises it; 0, or -1 when the
// initialisation failed (reported "can't initialize handler, sev = %d").
int emi_get_handler(EMI_FUNCP* slot, int severity);
// Initialises the top handler of the severity (once for all stacks whose top has the same handler);
// 0, or -1 when its initialiser failed.
int emi_init_handler(int severity);

namespace testhooks {

// Restores the five default handler stacks, the FILELINE position and the escape state.
void emi_reset();

// Output seam under the default handlers: every text they would write to the standard error stream
// (text plus newline) is handed to sink instead. Null restores the standard error stream.
using emi_sink = void (*)(const char* text);
void emi_set_default_sink(emi_sink sink);

}  // namespace testhooks
