// Date and time parser: ISO form, table-driven free forms, relative offsets.
#include "runtime/dtparse.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/env.h"
#include "platform/filesys.h"
#include "platform/vrk_assert.h"

// Turns a text into seconds since 1970 by trying ever looser readings of it. dtparse first takes
// the decimal and hexadecimal shortcuts, then the ISO form, which is worked out in UTC by plain
// arithmetic, and then rows of token ids run against today's local date; the row that matches goes
// through mktime and is corrected for an entered zone and a relative offset. Failure is -1 with a
// nonzero errno, and since -1 is also a real time, callers must read errno straight after the
// call. The trace flag and the replaceable clock are shared by the whole module. The test driver
// at the end feeds the parser from a range, a file or one argument.
static const char kSrc[] = "src/util/dtparse";

namespace {

bool g_trace = false;
time_t (*g_clock)() = nullptr;

time_t now_seconds() { return g_clock ? g_clock() : time(nullptr); }

// Digit runs saturate here; every range check rejects the saturated value.
constexpr int64_t kSaturate = INT32_MAX;

// Results are held to the signed 32-bit range even where time_t is wider.
bool in_time_payload(int64_t t) { return t >= INT32_MIN && t <= INT32_MAX; }

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Rounds towards minus infinity, where C++ division truncates towards zero: floor_div(-1, 12) is
// -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month0 must be 0 to 11, as it indexes the table unchecked.
int days_in_month(int64_t year, int month0) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return kDays[month0] + (month0 == 1 && is_leap(year) ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Free-form recognisers

enum RecId {
    // The order must match kDispatch, which is indexed by these values. R_NONE is 0, the value
    // that fills the unused tail of a sequence row, and its recogniser fails.
    R_NONE, R_DATE, R_DATEY, R_YEAR, R_MONTH, R_MNAME, R_DAY, R_TIME, R_RELTIME, R_HOUR,
    R_MINUTE, R_SECOND, R_TIMEZONE, R_AMPM, R_SEP, R_PREVSEP, R_COLON, R_PLUSMINUS, R_DAYS,
    R_HOURS, R_MINUTES, R_SECONDS, R_DAYOW, R_PUNCT, R_END, R_COUNT
};

// Everything one attempt may change; a recogniser works on a copy and commits it on success, so
// a failed one (or a failed sub-sequence) leaves no trace, relative fields included.
struct Attempt {
    // Starts as today at midnight, so whatever the text leaves out keeps that value.
    struct tm tm;
    const char* pos;
    int zone;  // seconds west, -1 for none entered
    int relative;
    int64_t rdays, rhours, rminutes, rseconds;
    // The separator taken by rec_sep, which rec_prevsep then demands again; 0 while there is none.
    char sep;
    // One sign covers every part of an offset: "-1:30" is minus 90 seconds.
    int sign;
};

struct Name {
    const char* text;
    int value;
};

// Full names stand before the short ones because the first prefix wins: with "jan" in front,
// "january" would leave "uary" unread.
const Name kMonths[] = {
    {"january", 0}, {"february", 1}, {"march", 2},     {"april", 3},   {"may", 4},
    {"june", 5},    {"july", 6},     {"august", 7},    {"september", 8}, {"october", 9},
    {"november", 10}, {"december", 11}, {"jan", 0},    {"feb", 1},     {"mar", 2},
    {"apr", 3},     {"may", 4},      {"jun", 5},       {"jul", 6},     {"aug", 7},
    {"sep", 8},     {"oct", 9},      {"nov", 10},      {"dec", 11},    {nullptr, 0}};

const Name kDays[] = {{"sunday", 0}, {"monday", 1}, {"tuesday", 2}, {"wednesday", 3},
                      {"thursday", 4}, {"friday", 5}, {"saturday", 6}, {"sun", 0},
                      {"mon", 1},    {"tue", 2},    {"wed", 3},     {"thu", 4},
                      {"fri", 5},    {"sat", 6},    {nullptr, 0}};

// Seconds west of UTC, the same direction as Attempt::zone: "est" is 5 * 3600 = 18000.
const Name kZones[] = {{"gmt", 0},     {"utc", 0},     {"ast", 14400}, {"adt", 10800},
                       {"est", 18000}, {"edt", 14400}, {"cst", 21600}, {"cdt", 18000},
                       {"mst", 25200}, {"mdt", 21600}, {"pst", 28800}, {"pdt", 25200},
                       {"yst", 32400}, {"ydt", 28800}, {"hst", 36000}, {"hdt", 32400},
                       {nullptr, 0}};

// First table name that prefixes the text wins.
const Name* match_name(const Name* table, const char* p) {
    for (const Name* n = table; n->text; ++n) {
        size_t len = strlen(n->text);
        // The comparison stops at the end of the text, so a short remainder is not overrun. The
        // tables are lower case; dtparse folds the text before it gets here.
        if (strncmp(p, n->text, len) == 0) return n;
    }
    return nullptr;
}

bool read_digits(const char*& p, int64_t& value) {
    if (!is_digit(*p)) return false;
    int64_t v = 0;
    while (is_digit(*p)) {
        v = v * 10 + (*p - '0');
        // Capping at each step keeps the next v * 10 + 9 well inside 64 bits, while the loop still
        // consumes the whole run of digits.
        if (v > kSaturate) v = kSaturate;
        ++p;
    }
    value = v;
    return true;
}

// Digits with a value in lo..hi, stored into field less bias; the field is left alone otherwise.
bool read_field(Attempt& a, int64_t lo, int64_t hi, int& field, int bias = 0) {
    int64_t v;
    // The position has already moved when the range check fails; this is harmless only because
    // run_rec hands out a copy and drops it on failure.
    if (!read_digits(a.pos, v) || v < lo || v > hi) return false;
    field = static_cast<int>(v) - bias;
    return true;
}

bool read_relative(Attempt& a, int64_t& slot) {
    int64_t v;
    if (!read_digits(a.pos, v)) return false;
    // There is no range check here: even saturated parts add up within 64 bits in dtparse, which
    // then checks the final time.
    slot = v * a.sign;
    a.relative = 1;
    return true;
}

// Declared ahead because the calls are circular: run_rec calls a compound recogniser, which goes
// through run_compound and run_sequence back to run_rec.
bool run_rec(int id, Attempt& a);

// Works directly on the caller's attempt and leaves it half changed on failure, so callers pass
// one they can throw away. A negative id ends the row.
bool run_sequence(const int* seq, Attempt& a) {
    for (; *seq >= 0; ++seq)
        if (!run_rec(*seq, a)) return false;
    return true;
}

struct SubSeqs {
    const char* name;
    int count;
    const int (*seqs)[10];
};

// Longest form first. Once a row matches, its alternatives are not tried again, so with the bare
// hour in front "10:30" would stop after 10 and the enclosing row would fail on ":30".
const int kTimeSeqs[][10] = {
    {R_HOUR, R_COLON, R_MINUTE, R_COLON, R_SECOND, R_AMPM, R_PUNCT, R_TIMEZONE, -1},
    {R_HOUR, R_COLON, R_MINUTE, R_AMPM, R_PUNCT, R_TIMEZONE, -1},
    {R_HOUR, R_AMPM, R_PUNCT, R_TIMEZONE, -1}};
// The order settles ambiguous numbers: "3/4/2020" is March 4, while "15/1/2" fails as a month and
// is taken by the second row as January 2, 2015.
const int kDateySeqs[][10] = {{R_MONTH, R_SEP, R_DAY, R_PREVSEP, R_YEAR, -1},
                              {R_YEAR, R_SEP, R_MONTH, R_PREVSEP, R_DAY, -1},
                              {R_DAY, R_SEP, R_MNAME, R_PREVSEP, R_YEAR, -1},
                              {R_DAY, R_PUNCT, R_MNAME, R_PUNCT, R_YEAR, -1},
                              {R_MNAME, R_DAY, R_PUNCT, R_YEAR, -1}};
// None of these rows sets a year, so the current one stays unless the enclosing row reads it
// later.
const int kDateSeqs[][10] = {{R_MONTH, R_SEP, R_DAY, -1},
                             {R_DAY, R_SEP, R_MNAME, -1},
                             {R_MNAME, R_SEP, R_DAY, -1},
                             {R_DAY, R_PUNCT, R_MNAME, -1},
                             {R_MNAME, R_PUNCT, R_DAY, -1}};
// The rightmost number is always seconds: "+5" is 5 seconds, "+1:30" is 90 seconds, and a fourth
// number from the right is days.
const int kReltimeSeqs[][10] = {
    {R_PLUSMINUS, R_DAYS, R_COLON, R_HOURS, R_COLON, R_MINUTES, R_COLON, R_SECONDS, -1},
    {R_PLUSMINUS, R_HOURS, R_COLON, R_MINUTES, R_COLON, R_SECONDS, -1},
    {R_PLUSMINUS, R_MINUTES, R_COLON, R_SECONDS, -1},
    {R_PLUSMINUS, R_SECONDS, -1}};

bool run_compound(const char* name, const int (*seqs)[10], int count, Attempt& a) {
    for (int i = 0; i < count; ++i) {
        if (g_trace) printf("  %s format: %d\n", name, i);
        // Each alternative starts from the same state, so fields set by a row that failed halfway
        // do not leak into the next one.
        Attempt trial = a;
        if (run_sequence(seqs[i], trial)) {
            if (g_trace) printf("  matched: %s\n", name);
            a = trial;
            return true;
        }
    }
    if (g_trace) printf("  missed: %s\n", name);
    return false;
}

bool rec_none(Attempt&) { return false; }
bool rec_date(Attempt& a) { return run_compound("date", kDateSeqs, 5, a); }
bool rec_datey(Attempt& a) { return run_compound("datey", kDateySeqs, 5, a); }
bool rec_time(Attempt& a) { return run_compound("time", kTimeSeqs, 3, a); }
bool rec_reltime(Attempt& a) { return run_compound("reltime", kReltimeSeqs, 4, a); }

bool rec_year(Attempt& a) {
    int64_t v;
    if (!read_digits(a.pos, v)) return false;
    // Two-digit years split at 68: "68" is 2068 and "69" is 1969. Values from 100 to 1899 are
    // refused. There is no upper limit here, but the saturated value less 1900 still fits an int,
    // and dtparse refuses the resulting time.
    if (v <= 68) v += 2000;
    else if (v <= 99) v += 1900;
    else if (v < 1900) return false;
    a.tm.tm_year = static_cast<int>(v - 1900);
    return true;
}
bool rec_month(Attempt& a) { return read_field(a, 1, 12, a.tm.tm_mon, 1); }
bool rec_mname(Attempt& a) {
    const Name* n = match_name(kMonths, a.pos);
    if (!n) return false;
    a.tm.tm_mon = n->value;
    a.pos += strlen(n->text);
    return true;
}
// Accepts 31 for every month; a day the month lacks is caught in dtp_mktime, when mktime moves it
// into the next month.
bool rec_day(Attempt& a) { return read_field(a, 1, 31, a.tm.tm_mday); }
bool rec_hour(Attempt& a) { return read_field(a, 0, 23, a.tm.tm_hour); }
bool rec_minute(Attempt& a) { return read_field(a, 0, 59, a.tm.tm_min); }
bool rec_second(Attempt& a) { return read_field(a, 0, 59, a.tm.tm_sec); }
bool rec_timezone(Attempt& a) {
    // The zone is optional and counts once. A second name is left unread, so the R_END of the row
    // then fails: "10:00 gmt may 3 est" is refused.
    if (a.zone != -1) return true;
    const Name* n = match_name(kZones, a.pos);
    if (n) {
        a.zone = n->value;
        a.pos += strlen(n->text);
    }
    return true;
}
bool rec_ampm(Attempt& a) {
    char c = a.pos[0];
    if (c != 'a' && c != 'p') return true;
    char after = a.pos[1];
    // A letter other than "m" means another word, such as "pst" or "apr", which is left for the
    // recognisers that follow.
    if (after != 'm' && is_alpha(after)) return true;
    // An hour such as 13 cannot carry a marker. Below, "12am" becomes 0, "12pm" stays 12 and "3p"
    // becomes 15.
    if (a.tm.tm_hour > 12) return false;
    if (c == 'a' && a.tm.tm_hour == 12) a.tm.tm_hour = 0;
    if (c == 'p' && a.tm.tm_hour < 12) a.tm.tm_hour += 12;
    a.pos += (after == 'm') ? 2 : 1;
    return true;
}
bool rec_sep(Attempt& a) {
    if (*a.pos != '/' && *a.pos != '-') return false;
    a.sep = *a.pos++;
    return true;
}
bool rec_prevsep(Attempt& a) {
    // Both separators of a date must agree: "3/4/2020" passes, "3/4-2020" does not.
    if (a.sep == 0 || *a.pos != a.sep) return false;
    ++a.pos;
    return true;
}
bool rec_colon(Attempt& a) {
    if (*a.pos != ':') return false;
    ++a.pos;
    return true;
}
bool rec_plusminus(Attempt& a) {
    if (*a.pos == '+') a.sign = 1;
    else if (*a.pos == '-') a.sign = -1;
    else return false;
    ++a.pos;
    return true;
}
bool rec_days(Attempt& a) { return read_relative(a, a.rdays); }
bool rec_hours(Attempt& a) { return read_relative(a, a.rhours); }
bool rec_minutes(Attempt& a) { return read_relative(a, a.rminutes); }
bool rec_seconds(Attempt& a) { return read_relative(a, a.rseconds); }
bool rec_dayow(Attempt& a) {
    // The weekday is only stepped over; the date comes from the other fields.
    const Name* n = match_name(kDays, a.pos);
    if (!n) return false;
    a.pos += strlen(n->text);
    return true;
}
bool rec_punct(Attempt& a) {
    // Takes at most one mark and succeeds without one, so rows can list it wherever a mark may
    // stand.
    if (*a.pos == ',' || *a.pos == '.') ++a.pos;
    return true;
}
// Without this closing step a row would match on the mere beginning of a text.
bool rec_end(Attempt& a) { return *a.pos == '\0'; }

struct DispatchEntry {
    int parser;
    bool (*fn)(Attempt&);
    const char* name;
    // Silences run_rec's trace lines for recognisers that run through run_compound, which prints
    // its own.
    bool compound;
};

// One entry per RecId in the same order; run_rec asserts that index and id agree. A new id needs
// its entry at the same place.
const DispatchEntry kDispatch[R_COUNT] = {
    {R_NONE, rec_none, "none", false},
    {R_DATE, rec_date, "date", true},
    {R_DATEY, rec_datey, "datey", true},
    {R_YEAR, rec_year, "year", false},
    {R_MONTH, rec_month, "month", false},
    {R_MNAME, rec_mname, "mname", false},
    {R_DAY, rec_day, "day", false},
    {R_TIME, rec_time, "time", true},
    {R_RELTIME, rec_reltime, "reltime", true},
    {R_HOUR, rec_hour, "hour", false},
    {R_MINUTE, rec_minute, "minute", false},
    {R_SECOND, rec_second, "second", false},
    {R_TIMEZONE, rec_timezone, "timezone", false},
    {R_AMPM, rec_ampm, "ampm", false},
    {R_SEP, rec_sep, "sep", false},
    {R_PREVSEP, rec_prevsep, "prevsep", false},
    {R_COLON, rec_colon, "colon", false},
    {R_PLUSMINUS, rec_plusminus, "plusminus", false},
    {R_DAYS, rec_days, "days", false},
    {R_HOURS, rec_hours, "hours", false},
    {R_MINUTES, rec_minutes, "minutes", false},
    {R_SECONDS, rec_seconds, "seconds", false},
    {R_DAYOW, rec_dayow, "dayow", false},
    {R_PUNCT, rec_punct, "punct", false},
    {R_END, rec_end, "end", false},
};

bool run_rec(int parser, Attempt& a) {
    VRK_ASSERT_TEXT_AT(kSrc, parser >= 0 && parser < R_COUNT && kDispatch[parser].parser == parser,
                       "dispatch[parser].parser == parser");
    const DispatchEntry& d = kDispatch[parser];
    // The recogniser works on a copy, committed with the blanks after the token already skipped.
    // Each recogniser can therefore expect to start on a non-blank, given that dtparse skips the
    // leading ones.
    Attempt trial = a;
    if (!d.fn(trial)) {
        if (g_trace && !d.compound) printf("    missed: %s\n", d.name);
        return false;
    }
    while (is_blank(*trial.pos)) ++trial.pos;
    if (g_trace && !d.compound) printf("    matched: %s\n", d.name);
    a = trial;
    return true;
}

// The first row that reaches R_END wins, so order decides between readings: "may 3 10" is May 3,
// 2010 through the date-with-year row, not May 3 at 10 o'clock. The first row reads the output of
// asctime, "wed jun 30 21:49:08 1993", on which loop_test depends.
const int kTopSeqs[][10] = {
    {R_DAYOW, R_PUNCT, R_DATE, R_TIME, R_PUNCT, R_YEAR, R_TIMEZONE, R_END, -1},
    {R_DAYOW, R_PUNCT, R_DATEY, R_TIME, R_END, -1},
    {R_DAYOW, R_PUNCT, R_DATEY, R_END, -1},
    {R_DAYOW, R_PUNCT, R_DATE, R_TIME, R_END, -1},
    {R_DAYOW, R_PUNCT, R_DATE, R_END, -1},
    {R_DATEY, R_TIME, R_END, -1},
    {R_DATEY, R_END, -1},
    {R_DATE, R_TIME, R_PUNCT, R_YEAR, R_TIMEZONE, R_END, -1},
    {R_DATE, R_TIME, R_END, -1},
    {R_DATE, R_END, -1},
    {R_TIME, R_PUNCT, R_DAYOW, R_PUNCT, R_DATEY, R_TIMEZONE, R_END, -1},
    {R_TIME, R_PUNCT, R_DAYOW, R_PUNCT, R_DATE, R_TIMEZONE, R_END, -1},
    {R_TIME, R_DATEY, R_TIMEZONE, R_END, -1},
    {R_TIME, R_DATE, R_TIMEZONE, R_END, -1},
    {R_TIME, R_END, -1},
    {R_RELTIME, R_END, -1},
};
constexpr int kTopCount = sizeof(kTopSeqs) / sizeof(kTopSeqs[0]);

// ---------------------------------------------------------------------------------------------

bool read_two(const char*& p, int& v) {
    // The first test fails on the terminator, so the second character is not read past the end; on
    // failure p and v keep their values.
    if (!is_digit(p[0]) || !is_digit(p[1])) return false;
    v = (p[0] - '0') * 10 + (p[1] - '0');
    p += 2;
    return true;
}

void skip_spaces(const char*& p) {
    while (is_blank(*p)) ++p;
}

time_t fail(int err) {
    errno = err;
    return -1;
}

// Parses the shortcuts "i<decimal>" and "x<hex>"; false when the text is not one.
bool parse_shortcut(const char* text, time_t& result) {
    // Only lower case counts, as the text is not folded yet, and no sign is accepted. "i16" and
    // "x10" both give 16; a lone letter or any other character passes the text on to the other
    // forms.
    if ((text[0] != 'i' && text[0] != 'x') || text[1] == '\0') return false;
    int base = text[0] == 'i' ? 10 : 16;
    int64_t v = 0;
    for (const char* p = text + 1; *p; ++p) {
        int d;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * base + d;
        if (v > kSaturate) v = kSaturate + 1;  // saturate just past the payload: reported below
    }
    if (v > kSaturate) {
        result = fail(34);
    } else {
        // Callers tell success by errno, so a value left from earlier must not remain.
        errno = 0;
        result = static_cast<time_t>(v);
    }
    return true;
}

bool iso_fields_valid(const struct tm& tm) {
    int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
    // The month is checked before days_in_month uses it as an index. The day check matters because
    // dtp_mkgmtime would silently turn 2021-02-29 into March 1.
    return tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_mday >= 1 &&
           tm.tm_mday <= days_in_month(year, tm.tm_mon) && tm.tm_hour >= 0 && tm.tm_hour < 24 &&
           tm.tm_min >= 0 && tm.tm_min < 60 && tm.tm_sec >= 0 && tm.tm_sec < 60;
}

}  // namespace

// Checks the shape only: month 13 still returns 1, and dtparse checks the ranges afterwards. On 0
// neither output is touched.
int dtp_parse_iso(const char* text, struct tm* tm, int* zone) {
    VRK_NONNIL_AT(kSrc, text);
    VRK_NONNIL_AT(kSrc, tm);
    if (g_trace) printf("checking %s for ISO format\n", text);
    const char* p = text;
    skip_spaces(p);
    // Stops at the first character that is not a digit, the terminator included, so short texts
    // are not overrun.
    for (int i = 0; i < 4; ++i)
        if (!is_digit(p[i])) return 0;
    int year = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
    p += 4;
    int mon, day, hour, min, sec;
    if (*p++ != '-' || !read_two(p, mon) || *p++ != '-' || !read_two(p, day)) return 0;
    skip_spaces(p);
    if (*p++ != 'T') return 0;
    skip_spaces(p);
    if (!read_two(p, hour) || *p++ != ':' || !read_two(p, min) || *p++ != ':' || !read_two(p, sec))
        return 0;
    skip_spaces(p);
    bool has_zone = false;
    int zone_value = 0;
    if (*p == 'Z') {
        has_zone = true;
        ++p;
    } else if (*p == '+' || *p == '-') {
        // The zone is counted in seconds west, so "+" turns negative: "+02:00" gives -7200, and
        // adding that to 12:00 yields 10:00 UTC.
        int west = (*p == '-') ? 1 : -1;
        ++p;
        int zh, zm;
        if (!read_two(p, zh)) return 0;
        if (*p == ':') ++p;
        if (!read_two(p, zm)) return 0;
        has_zone = true;
        zone_value = west * (zh * 60 + zm) * 60;
    }
    skip_spaces(p);
    if (*p != '\0') return 0;

    *tm = {};
    tm->tm_year = year - 1900;
    tm->tm_mon = mon - 1;
    tm->tm_mday = day;
    tm->tm_hour = hour;
    tm->tm_min = min;
    tm->tm_sec = sec;
    // Without a zone in the text the caller's value stays; dtparse presets 0, which makes it UTC.
    if (has_zone && zone) *zone = zone_value;
    if (g_trace)
        printf("matched for ISO %.4d-%.2d-%.2dT%.2d:%.2d:%.2d tzcorr=%d\n", year, mon, day, hour,
               min, sec, zone ? *zone : zone_value);
    return 1;
}

// Converts local time and refuses fields that mktime had to adjust; *tm is updated only on
// success. Errno is not cleared here, so a caller that must tell a real -1 from a failure sets it
// to 0 first.
time_t dtp_mktime(struct tm* tm) {
    VRK_NONNIL_AT(kSrc, tm);
    struct tm in = *tm;
    // Lets mktime work out whether daylight saving time applies.
    in.tm_isdst = -1;
    if (g_trace)
        printf("Before mktime, %.4d/%.2d/%.2d %.2d:%.2d:%.2d dst=%d\n", in.tm_year + 1900,
               in.tm_mon + 1, in.tm_mday, in.tm_hour, in.tm_min, in.tm_sec, in.tm_isdst);
    struct tm out = in;
    time_t t = mktime(&out);
    if (t == static_cast<time_t>(-1)) {
        // -1 is also 23:59:59 UTC on the last day of 1969: tell it from a failure.
        struct tm check;
        if (!localtime_r(&t, &check)) return fail(34);
        // Putting the local form of -1 in place lets the comparison below decide: it equals the
        // input only if that moment was really asked for.
        out = check;
    }
    if (g_trace)
        printf("After mktime, %.4d/%.2d/%.2d %.2d:%.2d:%.2d dst=%d\n", out.tm_year + 1900,
               out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec, out.tm_isdst);
    // mktime normalises instead of failing, turning February 30 into a day in March; any changed
    // field therefore means the input named no real local time.
    if (out.tm_sec != in.tm_sec || out.tm_min != in.tm_min || out.tm_hour != in.tm_hour ||
        out.tm_mday != in.tm_mday || out.tm_mon != in.tm_mon || out.tm_year != in.tm_year)
        return fail(34);
    *tm = out;
    return t;
}

// Pure arithmetic, independent of the local zone. A month outside 0 to 11 is carried into the
// year; the other fields are added as they are, unchecked.
time_t dtp_mkgmtime(const struct tm* tm) {
    VRK_NONNIL_AT(kSrc, tm);
    // Days before each month in a year of 365 days.
    static const int kCumDays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int64_t year = static_cast<int64_t>(tm->tm_year) + 1900 + floor_div(tm->tm_mon, 12);
    int mon = static_cast<int>(tm->tm_mon - floor_div(tm->tm_mon, 12) * 12);

    // Years before 1970 count their leap days with floor division: the same formula with truncating
    // division would put most dates before 1969 one day off.
    int64_t n = year - 1970;
    int64_t ysecs = n * 365 * 86400;
    if (g_trace) printf("year2seconds(%d) = %ld before leap adjustment\n", static_cast<int>(year),
                        static_cast<long>(ysecs));
    // A leap day counts from the following year on: for 2001, n is 31 and the terms give 8 - 1 + 1
    // = 8, the leap days of 1972 to 2000. For 1968, n is -2 and the sum is -1.
    ysecs += (floor_div(n + 1, 4) - floor_div(n + 69, 100) + floor_div(n + 369, 400)) * 86400;
    if (g_trace) printf("year2seconds(%d) = %ld\n", static_cast<int>(year), static_cast<long>(ysecs));

    // The current year's own leap day counts only from March on.
    int64_t mdays = kCumDays[mon] + (mon > 1 && is_leap(year) ? 1 : 0);
    int64_t msecs = mdays * 86400;
    if (g_trace) printf("month2seconds(%d,%d) = %ld\n", mon, static_cast<int>(year),
                        static_cast<long>(msecs));

    int64_t t = ysecs + msecs + (static_cast<int64_t>(tm->tm_mday) - 1) * 86400 +
                static_cast<int64_t>(tm->tm_hour) * 3600 + static_cast<int64_t>(tm->tm_min) * 60 +
                tm->tm_sec;
    if (g_trace)
        printf("mkgmtime for %.4d-%.2d-%.2dT%.2d:%.2d:%.2d returns %ld\n", static_cast<int>(year),
               mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, static_cast<long>(t));
    return static_cast<time_t>(t);
}

time_t dtparse(const char* text) {
    if (!text) return fail(22);
    time_t shortcut;
    // Comes before the length check, so an overlong number is reported as out of range (34) and
    // not as an input error (22).
    if (parse_shortcut(text, shortcut)) return shortcut;
    // Bounds the scan; at most 99 characters pass, which with the terminator just fill the copy.
    size_t len = strnlen(text, 100);
    if (len >= 100) return fail(22);

    char copy[100];
    memcpy(copy, text, len + 1);

    // ISO form first, before case folding ("T" and "Z" are upper case there). Without a zone the
    // time is UTC.
    struct tm iso;
    int zone = 0;
    if (dtp_parse_iso(copy, &iso, &zone)) {
        if (!iso_fields_valid(iso)) return fail(34);
        int64_t t = static_cast<int64_t>(dtp_mkgmtime(&iso)) + zone;
        if (!in_time_payload(t)) return fail(34);
        errno = 0;
        return static_cast<time_t>(t);
    }

    time_t now = now_seconds();
    struct tm today;
    if (!localtime_r(&now, &today)) return fail(22);
    // A text without a time means midnight, and a relative offset counts from today's midnight,
    // not from the current moment.
    today.tm_hour = today.tm_min = today.tm_sec = 0;

    // The name tables and the am/pm test know lower case only.
    for (char* c = copy; *c; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    const char* start = copy;
    skip_spaces(start);

    Attempt won{};
    bool matched = false;
    for (int i = 0; i < kTopCount && !matched; ++i) {
        if (g_trace) printf("format: %d\n", i);
        Attempt a{};
        a.tm = today;
        a.pos = start;
        // 0 would mean GMT, so "none entered" needs its own value.
        a.zone = -1;
        a.sign = 1;
        if (run_sequence(kTopSeqs[i], a)) {
            won = a;
            matched = true;
        }
    }
    if (!matched) return fail(22);

    struct tm fields = won.tm;
    // Lets the next test tell a genuine -1 from a failure of dtp_mktime.
    errno = 0;
    time_t converted = dtp_mktime(&fields);
    if (converted == -1 && errno != 0) return fail(22);
    int64_t t = converted;

    if (won.zone != -1) {
        // timezone holds the seconds west of UTC in standard time; daylight saving time is taken
        // as one hour less.
        long local = timezone - (fields.tm_isdst > 0 ? 3600 : 0);
        if (g_trace) {
            printf("Local tz info: timezone=%ld, altzone=%ld, daylight=%d\n",
                   static_cast<long>(timezone), static_cast<long>(timezone - 3600), daylight);
            printf("Local timezone = %ld\n", local);
            printf("Entered timezone = %d\n", won.zone);
        }
        // mktime read the fields as local time, so the local offset is swapped for the entered
        // one: for "12:00 gmt" at local 18000, mktime gives 17:00 UTC and subtracting 18000
        // restores 12:00.
        t += won.zone - local;
    }
    // A day is a flat 24 hours here. For "+1:2:3:4" the sum is 4 + 60 * (3 + 60 * 26) = 93784
    // seconds.
    if (won.relative)
        t += won.rseconds + 60 * (won.rminutes + 60 * (won.rhours + 24 * won.rdays));
    // Checked last, because the zone and the offset can still push the time out of range.
    if (!in_time_payload(t)) return fail(34);
    errno = 0;
    return static_cast<time_t>(t);
}

// ---------------------------------------------------------------------------------------------
// Test driver

namespace {

// Owns the text that dtp_selftest returns for "-t"; the pointer holds until the next such call or
// a reset.
std::string g_result;

// The buffer needs the 26 bytes asctime_r writes. The text ends in a newline, so callers print it
// without adding one.
const char* local_text(time_t t, char* buf) {
    struct tm tm;
    if (!localtime_r(&t, &tm) || !asctime_r(&tm, buf)) return nullptr;
    return buf;
}

const char* error_text(int err) {
    if (err == 22) return "*** input error";
    if (err == 34) return "*** date out of range";
    return "*** unknown error";
}

const char* usage(const char* name) {
    printf("Usage: %s [-l start end incr]|[file]\n", name);
    fflush(stdout);
    return "Failed looptest";
}

bool read_long(const char* s, int64_t& v) {
    if (!s || !*s) return false;
    char* end;
    // strtoll reports overflow through errno, which must be clean beforehand; the test of end
    // refuses trailing characters.
    errno = 0;
    long long x = strtoll(s, &end, 10);
    if (*end != '\0' || errno != 0) return false;
    v = x;
    return true;
}

// Turns each time from start up to, but not including, end into local text, parses it back and
// expects the same number. A negative step means the same walk with each time printed.
const char* loop_test(int argc, const char* const* argv) {
    int64_t start, end, step;
    // INT64_MIN is refused because the negation below would overflow.
    if (argc != 5 || !read_long(argv[2], start) || !read_long(argv[3], end) ||
        !read_long(argv[4], step) || step == 0 || step == INT64_MIN)
        return usage(argv[0]);
    bool show = step < 0;
    if (show) step = -step;
    char buf[64];
    for (int64_t t = start; t < end && t >= 0 && t <= INT32_MAX; t += step) {
        const char* text = local_text(static_cast<time_t>(t), buf);
        if (!text) return "Failed looptest";
        if (show) printf("%.8lx  %s", static_cast<unsigned long>(t), text);
        time_t back = dtparse(text);
        if (back != t) {
            printf("Time conversion failed, %ld != %ld != %s", static_cast<long>(t),
                   static_cast<long>(back), text);
            fflush(stdout);
            return "Failed looptest";
        }
        // Stops before adding the step could overflow.
        if (step > INT64_MAX - t) break;
    }
    fflush(stdout);
    return "Passed looptest";
}

const char* file_test(const char* name) {
    FILE* f = FileSys_fopen(name, "r");
    if (!f) return "Cannot open file";
    char line[1000];
    char buf[64];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        bool too_long = false;
        if (n > 0 && line[n - 1] == '\n') {
            // Removes the newline so that the text compares and prints as one case.
            line[--n] = '\0';
        } else if (n == sizeof line - 1) {
            // A longer line is one (unreadable) case, never several: drop the rest of it.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') too_long = true;
        }
        if (line[0] == 'q') break;
        if (line[0] == '#') continue;
        if (strcmp(line, "debug") == 0) {
            g_trace = !g_trace;
            continue;
        }
        printf("%31s:\t", line);
        time_t t = too_long ? fail(22) : dtparse(line);
        // Saved at once, since the calls that follow may change errno.
        int err = errno;
        const char* text = err == 0 ? local_text(t, buf) : nullptr;
        if (text) printf("%s", text);
        else printf("%s\n", error_text(err == 0 ? -1 : err));
    }
    fclose(f);
    fflush(stdout);
    return "";
}

}  // namespace

const char* dtp_selftest(int argc, const char* const* argv) {
    VRK_NONNIL_AT(kSrc, argv);
    if (Env_Get("VRK_DTP_DEBUG")) g_trace = true;
    const char* name = argc > 0 && argv[0] ? argv[0] : "";
    // "-d" toggles the trace and leaves the rest of the arguments to be handled as usual.
    std::string self = name;
    while (argc > 1 && argv[1] && strcmp(argv[1], "-d") == 0) {
        // Each "-d" moves argv on, so argv[0] no longer names the program; the name was copied
        // beforehand for the usage line.
        g_trace = !g_trace;
        --argc;
        ++argv;
    }
    if (argc <= 1 || !argv[1] || strcmp(argv[1], "-") == 0)
        return "No interactive test support in this build";
    if (strcmp(argv[1], "-l") == 0) {
        const char* args[5] = {self.c_str(), nullptr, nullptr, nullptr, nullptr};
        // Extra arguments are not copied, but the true argc is passed on, so loop_test still
        // answers a wrong count with its usage line.
        for (int i = 1; i < argc && i < 5; ++i) args[i] = argv[i];
        return loop_test(argc, args);
    }
    if (strcmp(argv[1], "-t") == 0 && argc == 3) {
        time_t t = dtparse(argv[2] ? argv[2] : "");
        int err = errno;
        char buf[64];
        const char* text = err == 0 ? local_text(t, buf) : nullptr;
        // Copied into the module string because buf ends with this block.
        g_result = text ? text : error_text(err == 0 ? -1 : err);
        return g_result.c_str();
    }
    return file_test(argv[1]);
}

namespace testhooks {

// A null pointer brings back the system clock.
void dtparse_set_clock(time_t (*now)()) { g_clock = now; }

void dtparse_reset() {
    g_trace = false;
    g_clock = nullptr;
    g_result.clear();
}

}  // namespace testhooks
