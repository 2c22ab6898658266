// Date parser: ISO and free forms, shortcuts, ranges, zones, the test driver.
#include "runtime/dtparse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// 2003-06-15T12:34:56Z; midnight of that day is kMidnight (in UTC).
constexpr time_t kNow = 1055680496;
// kNow lies 45296 seconds later, which is 12 × 3600 + 34 × 60 + 56.
constexpr time_t kMidnight = 1055635200;

// Stands in for the system clock, so that texts without a year or a date have one fixed result.
time_t fixed_now() { return kNow; }

// The C library takes up a changed TZ with tzset, so the two calls belong together.
void pin_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Each test starts from the fixed clock, no trace switch and UTC. Tests may therefore change TZ or
// VRK_DTP_DEBUG without putting them back, as the next SetUp does it. The clock is set after the
// reset, so the reset cannot undo it.
class DtparseTest : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::dtparse_reset();
        testhooks::dtparse_set_clock(fixed_now);
        unsetenv("VRK_DTP_DEBUG");
        pin_tz("UTC0");
    }
    void TearDown() override { testhooks::dtparse_reset(); }
};

struct Case {
    const char* text;
    int64_t result;  // expected when err is 0
    int err;
};

// A result of -1 is also a valid time, one second before 1970, so errno alone tells success from
// failure. It is primed with 12345 to show that dtparse sets it to 0 on success rather than
// leaving it. It is saved right after the call, before the checks can change it.
void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        errno = 12345;
        time_t t = dtparse(c.text);
        int err = errno;
        if (c.err == 0) {
            EXPECT_EQ(err, 0) << "text: \"" << c.text << "\"";
            EXPECT_EQ(static_cast<int64_t>(t), c.result) << "text: \"" << c.text << "\"";
        } else {
            EXPECT_EQ(t, -1) << "text: \"" << c.text << "\"";
            EXPECT_EQ(err, c.err) << "text: \"" << c.text << "\"";
        }
    }
}

TEST_F(DtparseTest, IsoForms) {
    // An offset is taken away to reach UTC: 10:20:30+01:00 is 3600 seconds earlier than 10:20:30Z,
    // and -05:30 is 5 × 3600 + 30 × 60 = 19800 later. Error 34 is for text that has the ISO form
    // but names an impossible field or a time outside the range, 22 for text that has no known
    // form.
    check_cases({
        {"2003-01-02T10:20:30Z", 1041502830, 0},
        {"2003-01-02T10:20:30+01:00", 1041502830 - 3600, 0},
        {"2003-01-02T10:20:30+0100", 1041502830 - 3600, 0},
        {"2003-01-02T10:20:30-05:30", 1041502830 + 19800, 0},
        {"  2003-01-02 T 10:20:30 Z  ", 1041502830, 0},
        {"2003-01-02T10:20:30", 1041502830, 0},
        {"1969-12-31T23:59:59Z", -1, 0},
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2000-02-29T00:00:00Z", 951782400, 0},
        {"1901-12-13T20:45:52Z", INT32_MIN, 0},
        {"2038-01-19T03:14:07Z", INT32_MAX, 0},
        {"1901-12-14T00:00:00Z", -2147472000, 0},
        // Refused: fields checked by calendar arithmetic, results outside the 32-bit payload.
        {"2002-02-31T00:00:00Z", 0, 34},
        {"2001-02-29T00:00:00Z", 0, 34},
        {"2002-13-01T00:00:00Z", 0, 34},
        {"2002-00-01T00:00:00Z", 0, 34},
        {"2002-01-00T00:00:00Z", 0, 34},
        {"2002-01-01T24:00:00Z", 0, 34},
        {"2002-01-01T00:60:00Z", 0, 34},
        {"2002-01-01T00:00:60Z", 0, 34},
        {"2038-01-19T03:14:08Z", 0, 34},
        {"1901-12-13T20:45:51Z", 0, 34},
        {"0000-01-01T00:00:00Z", 0, 34},
        // Not ISO (lower-case "t", five-digit year, junk): then not any free form either.
        {"2003-01-02t10:20:30z", 0, 22},
        {"20031-01-02T10:20:30Z", 0, 22},
        {"2003-01-02T10:20:30Zx", 0, 22},
        {"2003-01-02T10:20Z", 0, 22},
    });
}

// The first call leaves an offset of 19800 behind if the parser keeps it anywhere. dtp_parse_iso
// does not touch the zone slot when no zone is named, so each parse has to start from zero.
TEST_F(DtparseTest, IsoWithoutZoneIsUtcWhateverCameBefore) {
    errno = 0;
    EXPECT_EQ(dtparse("2003-01-02T10:20:30-05:30"), 1041502830 + 19800);
    EXPECT_EQ(dtparse("2003-01-02T10:20:30"), 1041502830);
    EXPECT_EQ(errno, 0);
}

TEST_F(DtparseTest, FreeForms) {
    const int64_t jan2 = 1041465600;  // 2003-01-02T00:00:00Z
    // Numeric dates with slashes are month first, and a missing time means midnight. Two-digit
    // years from 69 are in the 1900s and lower ones in the 2000s, so 68 becomes 2068 and is out of
    // range. A missing year or day comes from the fixed clock. Signed offsets count from midnight,
    // not from now: "+1:30" is 90 seconds after it, and only four fields start with days. Unlike
    // in the ISO form, an impossible day such as 31/feb gives 22.
    check_cases({
        {"1/2/3", jan2, 0},
        {"2003-1-2", jan2, 0},
        {"01/02/2003", jan2, 0},
        {"2/jan/2003", jan2, 0},
        {"2 January 2003", jan2, 0},
        {"2. jan. 2003", jan2, 0},
        {"Jan 2, 2003", jan2, 0},
        {"THURSDAY, 1/2/03", jan2, 0},
        {"Tue, 5 Mar 2002 10:00 pm EST", 1015383600, 0},
        {"Tue Mar  5 10:00:00 2002\n", 1015322400, 0},
        {"Tue Mar  5 10:00:00 2002 gmt", 1015322400, 0},
        {"10:00pm tue, 5 mar 2002", 1015365600, 0},
        {"10pm 3/5/2002", 1015365600, 0},
        {"mar 5 10:00:00 pst", 1046887200, 0},  // 10:00 at eight hours west, this year
        {"10:30", kMidnight + 10 * 3600 + 30 * 60, 0},
        {"  10:30:15", kMidnight + 10 * 3600 + 30 * 60 + 15, 0},
        {"12am", kMidnight, 0},
        {"12 pm", kMidnight + 12 * 3600, 0},
        {"9 a", kMidnight + 9 * 3600, 0},
        {"3/4", 1046736000, 0},     // 2003-03-04, this year
        {"4-mar", 1046736000, 0},
        {"-1:00:00:00", kMidnight - 86400, 0},
        {"-1:00:00", kMidnight - 3600, 0},  // the failed days-first attempt leaves nothing behind
        {"+1:30", kMidnight + 90, 0},
        {"-45", kMidnight - 45, 0},
        {"1/2/69", -31449600, 0},
        {"1/2/37", 2114467200, 0},
        {"1/2/00", 946771200, 0},
        // Refused.
        {"1/2-3", 0, 22},
        {"31/feb/2002", 0, 22},
        {"feb 29 2001", 0, 22},
        {"1/2/150", 0, 22},
        {"1/2/1899", 0, 22},
        {"1/2/68", 0, 34},  // 2068: beyond the 32-bit payload
        {"13pm", 0, 22},
        {"24:00", 0, 22},
        {"10:60", 0, 22},
        {"0/1/2003", 0, 22},
        {"tomorrow", 0, 22},
        {"", 0, 22},
        {"   ", 0, 22},
        {"99999999999999999999:00", 0, 22},
        {"+99999999999999999999:00:00:00", 0, 34},
    });
}

TEST_F(DtparseTest, Shortcuts) {
    check_cases({
        {"i123", 123, 0},
        {"i0", 0, 0},
        {"x1F", 31, 0},
        {"x7fffffff", INT32_MAX, 0},
        {"i2147483647", INT32_MAX, 0},
        {"i2147483648", 0, 34},
        {"x80000000", 0, 34},
        {"i99999999999999999999999999", 0, 34},
        {"i", 0, 22},
        {"x", 0, 22},
        {"i12a", 0, 22},
        {"xg", 0, 22},
        {"I123", 0, 22},
    });
}

TEST_F(DtparseTest, LengthLimit) {
    // "1/2/3" and 94 blanks make 99 characters, the longest text accepted. One more blank changes
    // nothing but the length, so the refusal of the second text is due to that alone.
    std::string t99 = "1/2/3" + std::string(94, ' ');
    std::string t100 = t99 + " ";
    check_cases({{t99.c_str(), 1041465600, 0}, {t100.c_str(), 0, 22}});
    EXPECT_EQ(dtparse(nullptr), -1);
    EXPECT_EQ(errno, 22);
}

TEST_F(DtparseTest, ZonesAndDaylightSaving) {
    // This rule puts the zone five hours west, with daylight time from the second Sunday in March
    // to the first in November. It is applied to 2002 as well, so the gap falls on 10 March of
    // that year. A zone named in the text wins over the local one: noon EST on 4 July is 17:00Z,
    // although the local clock is then on daylight time and its noon is 16:00Z.
    pin_tz("EST5EDT,M3.2.0,M11.1.0");
    check_cases({
        {"1/2/2003", 1041465600 + 5 * 3600, 0},             // local midnight, standard time
        {"7/4/2002 12:00", 1025802000 - 3600, 0},           // local noon, daylight time: 16:00Z
        {"7/4/2002 12:00 EST", 1025802000, 0},              // 12:00 at five hours west
        {"7/4/2002 12:00 pdt", 1025802000 + 2 * 3600, 0},
        {"1/2/2003 00:00 gmt", 1041465600, 0},
        {"3/10/2002 2:30", 0, 22},                          // in the spring-forward gap
        {"2002-03-10T02:30:00Z", 1015727400, 0},            // a valid instant in UTC all the same
    });
}

TEST_F(DtparseTest, ComputedHelpers) {
    struct tm tm = {};
    // Fields follow struct tm: years count from 1900 and months from 0, so 103 and 0 are January
    // 2003.
    tm.tm_year = 103;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 10;
    tm.tm_min = 20;
    tm.tm_sec = 30;
    EXPECT_EQ(dtp_mkgmtime(&tm), 1041502830);
    tm.tm_year = 68;  // 1968 is a leap year before the epoch
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // From 1 March 1968 to the epoch are 306 days of that year and 365 of 1969: 671 × 86400 =
    // 57974400. Counting the leap day on the wrong side would be off by 86400.
    EXPECT_EQ(dtp_mkgmtime(&tm), -57974400);

    struct tm local = {};
    local.tm_year = 102;
    local.tm_mon = 1;
    local.tm_mday = 31;
    errno = 0;
    // The C library's mktime would turn 31 February into 3 March; dtp_mktime refuses it instead.
    EXPECT_EQ(dtp_mktime(&local), -1);
    EXPECT_EQ(errno, 34);
    // Only the day is set again, so the failed call must have left the month at February for this
    // result to come out.
    local.tm_mday = 28;
    EXPECT_EQ(dtp_mktime(&local), 1014854400);

    struct tm iso = {};
    int zone = 777;
    EXPECT_EQ(dtp_parse_iso("2003-01-02T10:20:30", &iso, &zone), 1);
    EXPECT_EQ(zone, 777);  // no zone named: the slot is left alone
    EXPECT_EQ(dtp_parse_iso("2003-01-02T10:20:30-01:30", &iso, &zone), 1);
    // The zone is given in seconds west of UTC, so -01:30 becomes plus 90 × 60 = 5400, to be added
    // to the time read.
    EXPECT_EQ(zone, 5400);
    EXPECT_EQ(iso.tm_year, 103);
    EXPECT_EQ(iso.tm_mon, 0);
    // Text that is not ISO gives 0, which lets the free forms have their turn.
    EXPECT_EQ(dtp_parse_iso("1/2/3", &iso, &zone), 0);
}

TEST_F(DtparseTest, SelftestCommands) {
    const char* none[] = {"dtp"};
    EXPECT_STREQ(dtp_selftest(1, none), "No interactive test support in this build");
    const char* dash[] = {"dtp", "-"};
    EXPECT_STREQ(dtp_selftest(2, dash), "No interactive test support in this build");

    const char* t1[] = {"dtp", "-t", "1/2/3"};
    // With -t the driver returns the text of the result, ending in a line break, or one of two
    // messages. These correspond to the errors above: 22 gives "input error" and 34 "date out of
    // range".
    EXPECT_STREQ(dtp_selftest(3, t1), "Thu Jan  2 00:00:00 2003\n");
    const char* t2[] = {"dtp", "-t", "garbage"};
    EXPECT_STREQ(dtp_selftest(3, t2), "*** input error");
    const char* t3[] = {"dtp", "-t", "2002-02-31T00:00:00Z"};
    EXPECT_STREQ(dtp_selftest(3, t3), "*** date out of range");

    const char* missing[] = {"dtp", "/nonexistent/dtp-cases.txt"};
    EXPECT_STREQ(dtp_selftest(2, missing), "Cannot open file");
}

TEST_F(DtparseTest, SelftestLoopAcrossDaylightSavingChanges) {
    pin_tz("EST5EDT,M3.2.0,M11.1.0");
    // Every day at 17:00Z (noon or 13:00 local) through 2002, and every 7 hours through March.
    const char* daily[] = {"dtp", "-l", "1009904400", "1041440400", "86400"};
    EXPECT_STREQ(dtp_selftest(5, daily), "Passed looptest");
    // Seven hours share no divisor with 24, so within a week the steps fall on every hour of the
    // day. The span runs from 1 March to 1 April 2002 in UTC and so crosses the spring change. The
    // daily run above stays at 17:00Z, far from the hour that occurs twice in November.
    const char* march[] = {"dtp", "-l", "1014940800", "1017619200", "25200"};
    EXPECT_STREQ(dtp_selftest(5, march), "Passed looptest");

    testing::internal::CaptureStdout();
    // A negative step prints each time as it is tested and still moves upwards. The end is not
    // included: 0 to 2 shows 0 and 1, in local time five hours west.
    const char* shown[] = {"dtp", "-l", "0", "2", "-1"};
    EXPECT_STREQ(dtp_selftest(5, shown), "Passed looptest");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "00000000  Wed Dec 31 19:00:00 1969\n00000001  Wed Dec 31 19:00:01 1969\n");
}

TEST_F(DtparseTest, SelftestUsageErrors) {
    // A step of 0 would never reach the end, so it is refused as a usage error just like a number
    // with a trailing letter.
    const char* zero_step[] = {"dtp", "-l", "0", "100", "0"};
    const char* short_args[] = {"dtp", "-l", "0", "100"};
    const char* bad_number[] = {"dtp", "-l", "0", "1x", "5"};
    // Both lists here have five arguments; the short one has four and is therefore run on its own,
    // with its own count.
    for (auto args : {zero_step, bad_number}) {
        testing::internal::CaptureStdout();
        EXPECT_STREQ(dtp_selftest(5, args), "Failed looptest");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Usage: dtp [-l start end incr]|[file]\n");
    }
    testing::internal::CaptureStdout();
    EXPECT_STREQ(dtp_selftest(4, short_args), "Failed looptest");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Usage: dtp [-l start end incr]|[file]\n");
}

TEST_F(DtparseTest, SelftestFileOfCases) {
    std::string dir = testing::TempDir() + "dtparse_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, and dir
    // then holds the real name.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string path = dir + "/cases.txt";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("# a comment\n1/2/3\nnonsense\n2002-02-31T00:00:00Z\n", f);
    // The reader takes 999 characters of this line, all blanks, and must drop the rest. Otherwise
    // "1/2/3" would appear as a line of its own with a valid date.
    fputs((std::string(999, ' ') + "1/2/3\n").c_str(), f);  // one over-long line, not two
    // A line "q" ends the run, so the date after it must not show up in the output.
    fputs("q\n1/2/4\n", f);
    fclose(f);

    const char* args[] = {"dtp", path.c_str()};
    testing::internal::CaptureStdout();
    EXPECT_STREQ(dtp_selftest(2, args), "");
    std::string out = testing::internal::GetCapturedStdout();
    // The comment line leaves no trace here. Short texts are aligned to the right, while the one
    // of 999 blanks is printed uncut.
    EXPECT_EQ(out,
              "                          1/2/3:\tThu Jan  2 00:00:00 2003\n"
              "                       nonsense:\t*** input error\n"
              "           2002-02-31T00:00:00Z:\t*** date out of range\n" +
                  std::string(999, ' ') + ":\t*** input error\n");
    // The file goes first, because rmdir removes only an empty directory.
    remove(path.c_str());
    rmdir(dir.c_str());
}

TEST_F(DtparseTest, TraceFollowsTheEnvironmentSwitch) {
    // The switch is set after SetUp has reset the parser and before the first parse of this test.
    setenv("VRK_DTP_DEBUG", "1", 1);
    const char* args[] = {"dtp", "-t", "2003-01-02T10:20:30Z"};
    testing::internal::CaptureStdout();
    dtp_selftest(3, args);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("checking 2003-01-02T10:20:30Z for ISO format\n"), std::string::npos) << out;
    EXPECT_NE(out.find("matched for ISO 2003-01-02T10:20:30 tzcorr=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("mkgmtime for 2003-01-02T10:20:30 returns 1041502830\n"), std::string::npos);

    const char* free_form[] = {"dtp", "-t", "10:30 est"};
    testing::internal::CaptureStdout();
    dtp_selftest(3, free_form);
    out = testing::internal::GetCapturedStdout();
    // These lines follow one free-form parse: formats are tried from 0 on, and 14 is the one whose
    // time part matches. The zone est gives 5 × 3600 = 18000, while the local zone is 0 under the
    // pinned UTC. The date 2003/06/15 comes from the fixed clock, as the text holds only a time.
    for (const char* line : {"format: 0\n", "format: 14\n", "  time format: 1\n", "  matched: time\n",
                             "    matched: hour\n", "    missed: dayow\n", "Entered timezone = 18000\n",
                             "Local timezone = 0\n", "Before mktime, 2003/06/15 10:30:00 dst=-1\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;

    // "-d" toggles the trace off again.
    const char* quiet[] = {"dtp", "-d", "-t", "1/2/3"};
    testing::internal::CaptureStdout();
    // VRK_DTP_DEBUG is still set at this point, so the empty output is due to "-d" alone.
    EXPECT_STREQ(dtp_selftest(4, quiet), "Thu Jan  2 00:00:00 2003\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
