// Date and time parser.
//
// Turns a date/time text typed by a person or written by another tool into seconds since
// 1 January 1970 UTC. Accepted are ISO 8601 date-times ("2003-01-02T10:20:30Z"), free-form dates
// and times in many orders ("Tue, 5 Mar 2002 10:00 pm EST", "1/2/03", "10:30"), relative offsets
// from midnight of today ("-1:00:00:00"), and the shortcuts "i<decimal>" and "x<hex>".
//
// The free forms are table driven: small recognisers (a number in a range, a month name, a
// separator) are combined by sequences, and the first sequence that consumes the whole text wins.
//
// Results fit the 32-bit time payload of a value cell: anything outside it is refused with errno 34.
// Note that -1 is both a valid instant (1969-12-31T23:59:59Z) and the error value; errno tells.
#pragma once

#include <ctime>

// Seconds since 1970 UTC, or -1 with errno 22 (text not recognised) or 34 (date out of range);
// errno is 0 after a success.
time_t dtparse(const char* text);

// 1 when the text is an ISO date-time; the fields go to *tm and, when the text names a zone, its
// offset in seconds west of UTC goes to *zone (left alone otherwise). 0 when it is not one.
int dtp_parse_iso(const char* text, struct tm* tm, int* zone);

// Local-time conversion that refuses fields the conversion would normalise (31 February, a time in
// the gap of a daylight-saving change): -1 with errno 34.
time_t dtp_mktime(struct tm* tm);

// UTC seconds of the fields by calendar arithmetic (no time zone involved).
time_t dtp_mkgmtime(const struct tm* tm);

// Test driver behind the library builtin that tests date parsing; argv[0] is the caller's name.
//   (no further argument) or "-"      no interactive mode here
//   -l start end step                  round trip every step seconds through the local-time text
//   -t text                            the local-time text of the parsed result
//   -d ...                             toggles the trace, then handles the remaining arguments
//   file                               parses each line of the file, printing the results
// Returns the result text (a literal or a module buffer overwritten by the next call).
const char* dtp_selftest(int argc, const char* const* argv);

namespace testhooks {

// Replaces the clock that gives "today" (null restores time()).
void dtparse_set_clock(time_t (*now)());

// Trace off, real clock.
void dtparse_reset();

}  // namespace testhooks
