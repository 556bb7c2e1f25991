// Dates, times and timestamps. The binary runs with TZ=Europe/Berlin; the
// expected texts with a local zone are those a server with that TimeZone
// prints.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "pgvalues/PgObjects.h"

namespace {

// The expected text shared by the range checks below; ErrorOf returns a std::string, so the
// comparison is by content and not by pointer.
const char* const RangeMessage = "Value is either too large or too small for PgTimeStamp";

// Lets unique_ptr give up its object through Release instead of delete, also when an ASSERT leaves
// the test early or an exception passes through.
template <class T>
struct TReleaser {
  void operator()(T* p) const { p->Release(); }
};
template <class T>
using TRef = std::unique_ptr<T, TReleaser<T>>;
template <class T>
TRef<T> Make() {
  return TRef<T>(new T());
}

// Day number relative to 2000-01-01, which is day 0. BC years are negative, so 44 BC is written
// -44. Invalid parts raise EConvertError, which the tests catch with ErrorOf.
int32_t Days(int32_t y, int32_t m, int32_t d) { return TCustomPgTimeStamp::DateToJulian(y, m, d); }
// Microseconds since midnight for the given clock parts, with the range checks of
// TimeToMicroseconds.
int64_t Micro(int32_t h, int32_t n, int32_t s, int32_t us = 0) {
  return TCustomPgTimeStamp::TimeToMicroseconds(h, n, s, us);
}

// Turns the outcome into a string that EXPECT_EQ can compare. A call that raises nothing yields
// "no EConvertError", which matches no expected message, so a missing error fails the test. Other
// exceptions are not caught here.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "no EConvertError";
}

// ---- calendar ---------------------------------------------------------------

TEST(PgCalendar, DayNumbersAndTheirLimits) {
  EXPECT_EQ(Days(2000, 1, 1), 0);
  // The 2000 years from 1 BC to the end of 1999 have 2000 * 365 = 730000 days plus 485 leap days,
  // hence -730485.
  EXPECT_EQ(Days(-1, 1, 1), -730485);  // 1 BC
  EXPECT_EQ(Days(0, 1, 1), -730485);   // year 0 is taken as 1 BC
  // The earliest accepted date is Julian day 0, so its day number is the negated epoch; the day
  // before it must be refused.
  EXPECT_EQ(Days(-4714, 11, 24), -PgEpochJulianDay);
  EXPECT_EQ(ErrorOf([] { Days(-4714, 11, 23); }), RangeMessage);
  EXPECT_EQ(ErrorOf([] { Days(-4715, 12, 31); }), RangeMessage);
  // Counted from Julian day 0 this is day 2147483493, only 154 below the largest int32_t, so the
  // next year could not be held in 32 bits.
  EXPECT_EQ(Days(5874897, 12, 31), 2145031948);
  EXPECT_EQ(ErrorOf([] { Days(5874898, 1, 1); }), RangeMessage);
  EXPECT_EQ(Days(2000, 2, 29) - Days(2000, 2, 28), 1);
  // 1900 is divisible by 100 but not by 400 and so has no 29 February, while 2000 above has one.
  EXPECT_EQ(ErrorOf([] { Days(1900, 2, 29); }), "Day is out of range");
  EXPECT_EQ(ErrorOf([] { Days(2024, 13, 1); }), "Month is out of range");
  EXPECT_EQ(ErrorOf([] { Days(2024, 0, 1); }), "Month is out of range");
  EXPECT_EQ(ErrorOf([] { Days(2024, 4, 31); }), "Day is out of range");
  // 45 BC is astronomical year -44, a leap year; 44 BC is not.
  EXPECT_EQ(Days(-45, 3, 1) - Days(-45, 2, 29), 1);
  EXPECT_EQ(ErrorOf([] { Days(-44, 2, 29); }), "Day is out of range");
}

TEST(PgCalendar, JulianToDateInvertsDateToJulian) {
  // Against the platform's proleptic Gregorian day numbers for years 1..9999.
  const int32_t epoch = DayNumber(2000, 1, 1);
  // The platform counts its days from year 1, so subtracting its number for 2000-01-01 brings both
  // counts to the same origin. The step of 97 days samples about 37,650 dates spread over the
  // months.
  for (int32_t dn = 1; dn <= DayNumber(9999, 12, 31); dn += 97) {
    int32_t y, m, d;
    DayNumberToDate(dn, y, m, d);
    ASSERT_EQ(Days(y, m, d), dn - epoch) << y << "-" << m << "-" << d;
  }
  // Over the whole range, every 9973rd day and the ends.
  for (int64_t days = -PgEpochJulianDay; days <= 2145031948; days += 9973) {
    int32_t y, m, d;
    TCustomPgTimeStamp::JulianToDate(static_cast<int32_t>(days), y, m, d);
    // Days also takes year 0 as 1 BC, so the round trip alone would not notice a returned year 0.
    // This check keeps 1 BC at -1.
    ASSERT_NE(y, 0);
    ASSERT_EQ(Days(y, m, d), days);
  }
  int32_t y, m, d;
  TCustomPgTimeStamp::JulianToDate(-730485, y, m, d);
  EXPECT_EQ(y, -1);
  TCustomPgTimeStamp::JulianToDate(2145031948, y, m, d);
  // Packs the date into one number, year * 10000 + month * 100 + day. The LL factor is needed
  // because the result does not fit in 32 bits.
  EXPECT_EQ(y * 10000LL + m * 100 + d, 58748971231LL);
  // Below Julian day 0 (a local time west of the first UTC instant).
  TCustomPgTimeStamp::JulianToDate(-PgEpochJulianDay - 1, y, m, d);
  // 23 November 4714 BC must still decode, although DateToJulian refuses the same date. A local
  // clock time can lie before the first UTC instant that is allowed.
  EXPECT_EQ(y, -4714);
  EXPECT_EQ(m * 100 + d, 1123);
  TCustomPgTimeStamp::JulianToDate(-PgEpochJulianDay - 146097 * 3 - 366, y, m, d);
  // The difference is the length of 2 BC, astronomical year -1, which is a common year.
  EXPECT_EQ(Days(-1, 1, 1) - Days(-2, 1, 1), 365);
}

TEST(PgCalendar, ClockParts) {
  // Ten hours are 36000 seconds, or 36000000000 microseconds, and the half second adds 500000.
  EXPECT_EQ(Micro(10, 0, 0, 500000), 36000500000LL);
  // 24:00:00 is accepted as the end of the day and equals one full day. One second more is
  // refused, and the message blames the hour.
  EXPECT_EQ(Micro(24, 0, 0), PgUSecsPerDay);
  EXPECT_EQ(ErrorOf([] { Micro(24, 0, 1); }), "Hour is out of range");
  EXPECT_EQ(ErrorOf([] { Micro(-1, 0, 0); }), "Hour is out of range");
  EXPECT_EQ(ErrorOf([] { Micro(1, 60, 0); }), "Minute is out of range");
  EXPECT_EQ(ErrorOf([] { Micro(1, 0, 60); }), "Second is out of range");
  EXPECT_EQ(ErrorOf([] { Micro(1, 0, 0, 1000000); }), "Microsecond is out of range");
  int32_t h, n, s, us;
  TCustomPgTimeStamp::MicrosecondsToTime(86399999999LL, h, n, s, us);
  // Packs hour, minute and second as decimal digits, so that one comparison covers the three
  // parts.
  EXPECT_EQ(h * 10000 + n * 100 + s, 235959);
  EXPECT_EQ(us, 999999);
  EXPECT_EQ(TCustomPgTimeStamp::DayOfWeek(0), 6);  // 2000-01-01, a Saturday
  // Weekdays run from 0 for Sunday to 6 for Saturday. For days before 2000 a plain remainder would
  // be negative, while day -1 must give Friday, 5.
  EXPECT_EQ(TCustomPgTimeStamp::DayOfWeek(-1), 5);
  EXPECT_EQ(TCustomPgTimeStamp::DayOfWeek(Days(2024, 1, 7)), 0);
}

// ---- shifts ---------------------------------------------------------------------

TEST(PgTimeStampShift, NormalisesIntoOneDay) {
  struct TCase {
    int32_t Days;
    int64_t Time;
    int64_t Delta;
    int32_t WantDays;
    int64_t WantTime;
  };
  // The time must end in the range from 0 up to, but not including, one full day, with the rest
  // moved into the day number. Going back three days and 5 microseconds from day 0 therefore gives
  // day -4 and a time 5 microseconds before midnight, not day -3 with a negative time. The last
  // case uses a delta near 4.6e18 to show that large shifts do not overflow.
  const TCase cases[] = {
      {0, 0, -1, -1, 86399999999LL},
      {0, 86399999999LL, 1, 1, 0},
      {0, 0, 3 * PgUSecsPerDay + 5, 3, 5},
      {0, 0, -3 * PgUSecsPerDay - 5, -4, PgUSecsPerDay - 5},
      {5, PgUSecsPerDay, 0, 6, 0},  // 24:00 is the next midnight
      {0, 0, INT64_MAX / 2, 53375995, (INT64_MAX / 2) % PgUSecsPerDay},
  };
  for (const TCase& c : cases) {
    // The shift changes its day and time arguments in place, so it works on copies of the constant
    // case.
    int32_t d = c.Days;
    int64_t t = c.Time;
    TCustomPgTimeStamp::IncTimeStampMicroseconds(d, t, c.Delta);
    EXPECT_EQ(d, c.WantDays) << c.Delta;
    EXPECT_EQ(t, c.WantTime) << c.Delta;
  }
  // Infinite values are not moved.
  int32_t d = PgDatePlusInfinity;
  int64_t t = PgTimePlusInfinity;
  TCustomPgTimeStamp::IncTimeStampMicroseconds(d, t, -1);
  EXPECT_EQ(t, PgTimePlusInfinity);
  // This is the last finite day number. One more day would land on the value reserved for
  // infinity, so the shift must raise an error instead of making an infinite date.
  d = PgDatePlusInfinity - 1;
  t = 0;
  EXPECT_THROW(TCustomPgTimeStamp::IncTimeStampSeconds(d, t, 86400), EConvertError);
}

TEST(PgTimeStampShift, LocalZoneByTheInstant) {
  struct TCase {
    int32_t Y, M, D, H, N;
    int32_t LocalOffsetAtUtc;
    int32_t LocalOffsetAtLocal;
  };
  // Each row asks two questions about the same clock reading: the Berlin offset if it is taken as
  // UTC, and the offset if it is taken as Berlin time. Both 2024 changes happen at 01:00 UTC. On
  // 31 March, 02:30 UTC is after the change and gives 7200, while 02:30 local falls in the skipped
  // hour and gives 3600. On 27 October the two results are reversed. The offset 3208 is 53 minutes
  // 28 seconds.
  const TCase cases[] = {
      {2024, 1, 15, 12, 0, 3600, 3600},
      {2024, 7, 1, 12, 0, 7200, 7200},
      // The skipped hour takes the offset before the change; so does the
      // repeated one.
      {2024, 3, 31, 2, 30, 7200, 3600},
      {2024, 10, 27, 2, 30, 3600, 7200},
      // Local mean time before 1893.
      {1800, 1, 1, 0, 0, 3208, 3208},
  };
  for (const TCase& c : cases) {
    int32_t d = Days(c.Y, c.M, c.D);
    int64_t t = Micro(c.H, c.N, 0);
    EXPECT_EQ(TCustomPgTimeStamp::LocalOffsetAtUtc(d, t), c.LocalOffsetAtUtc) << c.Y << "-" << c.M;
    EXPECT_EQ(TCustomPgTimeStamp::LocalOffsetAtLocal(d, t), c.LocalOffsetAtLocal) << c.Y << "-" << c.M;
  }
  // Berlin is two hours ahead of UTC in July, so noon UTC becomes 14:00, and the way back must
  // restore noon.
  int32_t d = Days(2024, 7, 1);
  int64_t t = Micro(12, 0, 0);
  TCustomPgTimeStamp::TimeStampUTCToLocal(d, t);
  EXPECT_EQ(t, Micro(14, 0, 0));
  TCustomPgTimeStamp::TimeStampLocalToUTC(d, t);
  EXPECT_EQ(t, Micro(12, 0, 0));
  // The zone is both input and output. 01:00 on 1 July at +05:30 (19800 seconds) is 19:30 UTC on
  // 30 June and 21:30 in Berlin, so the day moves back by one and the zone is replaced by Berlin's
  // 7200.
  int32_t zone = 19800;
  t = Micro(1, 0, 0);
  TCustomPgTimeStamp::TimeStampZoneToLocal(d, t, zone);
  EXPECT_EQ(d, Days(2024, 6, 30));
  EXPECT_EQ(t, Micro(21, 30, 0));
  EXPECT_EQ(zone, 7200);
}

// ---- the server's 64-bit form -----------------------------------------------------

TEST(PgTimeStampMicroseconds, RoundTripsAndRange) {
  // Zero, negative values, a whole day, both ends of the finite range and the two infinities must
  // come back unchanged. The upper end is exclusive, so the last finite value is PgEndTimeStamp -
  // 1.
  for (int64_t v : {INT64_C(0), INT64_C(-1), INT64_C(-1000000), INT64_C(86400000000), PgMinTimeStamp,
                    PgEndTimeStamp - 1, PgTimePlusInfinity, PgTimeMinusInfinity}) {
    int32_t d;
    int64_t t;
    TCustomPgTimeStamp::FromMicroseconds(v, d, t);
    EXPECT_EQ(TCustomPgTimeStamp::ToMicroseconds(d, t), v);
  }
  int32_t d;
  int64_t t;
  TCustomPgTimeStamp::FromMicroseconds(-1, d, t);
  // The split rounds towards the past: -1 is the last microsecond of the day before the epoch, not
  // day 0 with a negative time.
  EXPECT_EQ(d, -1);
  EXPECT_EQ(t, 86399999999LL);
  // A date the 64-bit form cannot hold, instead of a wrapped value.
  EXPECT_EQ(ErrorOf([] { TCustomPgTimeStamp::ToMicroseconds(Days(300000, 1, 1), 0); }), RangeMessage);
  // This product would fit in 64 bits, so the error comes from the lower date limit and not from
  // an overflow.
  EXPECT_EQ(ErrorOf([] { TCustomPgTimeStamp::ToMicroseconds(-PgEpochJulianDay - 1, 0); }), RangeMessage);
  // A date's infinity is the timestamp's infinity.
  EXPECT_EQ(TCustomPgTimeStamp::ToMicroseconds(PgDatePlusInfinity, 0), PgTimePlusInfinity);
}

// ---- text out ---------------------------------------------------------------------

TEST(PgTimeStampText, PicturePatterns) {
  struct TCase {
    int32_t Days;
    int64_t Time;
    bool WithTimeZone;
    int32_t Zone;
    const char* Pattern;
    const char* Text;
  };
  const int32_t idesBC = Days(-44, 3, 15);
  // Letters after the hours decide what mm means: in "hh:mm:ss" it gives minutes, elsewhere the
  // month. Doubled quotes do not escape a quote, so 'o''clock prints oclock, and an unclosed quote
  // runs to the end. The zone suffix is added only with WithTimeZone, after the pattern's text and
  // before BC, which is why "t" ignores its -12615. That offset is 3 hours, 30 minutes and 15
  // seconds west. Infinite values ignore the pattern and the zone.
  const TCase cases[] = {
      {0, 0, false, 0, "YYYY-MM-DD HH:NN:SS.ZZZZZZ", "2000-01-01 00:00:00.000000"},
      {0, 0, false, 0, "ddd", "Sat"},
      {0, 0, false, 0, "dddd d mmmm yy", "Saturday 1 January 00"},
      {idesBC, 0, false, 0, "YYYY-MM-DD", "0044-03-15 BC"},
      {idesBC, 0, true, 3600, "YYYY-MM-DD", "0044-03-15+01 BC"},
      {0, Micro(13, 5, 9, 123456), true, 0, "hh:nn:ss.zzz", "13:05:09.123+00"},
      {0, Micro(13, 5, 9, 123456), false, 0, "hh:mm:ss z zz", "13:05:09 123 123"},
      {0, Micro(13, 5, 9), false, 0, "h:nn am/pm", "1:05 pm"},
      {0, Micro(0, 5, 9), false, 0, "hh:nn AM/PM", "12:05 AM"},
      {0, Micro(13, 5, 9), false, 0, "h a/p", "1 p"},
      {0, Micro(13, 5, 9), false, 0, "h ampm", "1 PM"},
      {0, Micro(13, 5, 9), false, 0, "\"at\" h 'o''clock", "at 13 oclock"},
      {0, 0, false, 0, "c", "2000-01-01 00:00:00"},
      {0, 0, false, 0, "", "2000-01-01 00:00:00"},
      {0, 0, false, -12615, "t", "00:00"},
      {Days(12345, 6, 7), 0, false, 0, "yyyy/mm/dd", "12345-06-07"},
      {0, 0, true, 19800, "hh", "00+05:30"},
      {0, 0, true, -12615, "hh", "00-03:30:15"},
      {PgDatePlusInfinity, PgTimePlusInfinity, true, 0, "yyyy", "infinity"},
      {PgDateMinusInfinity, PgTimeMinusInfinity, false, 0, "yyyy", "-infinity"},
  };
  for (const TCase& c : cases) {
    std::string text;
    TCustomPgTimeStamp::TimeStampToText(c.Days, c.WithTimeZone, c.Time, c.Zone, c.Pattern, text);
    EXPECT_EQ(text, c.Text) << c.Pattern;
  }
}

TEST(PgTimeStampText, ServerISOTexts) {
  struct TCase {
    int32_t Y, M, D, H, N, S, Us;
    bool WithTimeZone;
    int32_t Zone;
    const char* Text;
  };
  // Zone minutes and seconds are printed only as far as they are needed: 3600 gives +01, while
  // -17762 is 4 * 3600 + 56 * 60 + 2 seconds west and gives -04:56:02. Trailing zeros of the
  // fraction are dropped, so 500000 prints as .5 and 100 as .0001. Years are padded to four digits
  // but may be longer.
  const TCase cases[] = {
      {2024, 1, 2, 4, 4, 5, 123456, true, 3600, "2024-01-02 04:04:05.123456+01"},
      {2024, 7, 2, 5, 4, 5, 500000, true, 7200, "2024-07-02 05:04:05.5+02"},
      {1800, 1, 1, 0, 53, 28, 0, true, 3208, "1800-01-01 00:53:28+00:53:28"},
      {-44, 3, 15, 10, 53, 28, 0, true, 3208, "0044-03-15 10:53:28+00:53:28 BC"},
      {-44, 3, 15, 5, 3, 58, 0, true, -17762, "0044-03-15 05:03:58-04:56:02 BC"},
      {294277, 1, 1, 0, 59, 59, 999999, true, 3600, "294277-01-01 00:59:59.999999+01"},
      {2024, 1, 1, 21, 34, 5, 100000, true, 0, "2024-01-01 21:34:05.1+00"},
      {2024, 1, 2, 3, 4, 5, 100, false, 0, "2024-01-02 03:04:05.0001"},
      {10000, 1, 1, 0, 0, 0, 0, false, 0, "10000-01-01 00:00:00"},
      {-4714, 11, 24, 0, 0, 0, 0, false, 0, "4714-11-24 00:00:00 BC"},
      {-1, 12, 31, 0, 0, 0, 0, false, 0, "0001-12-31 00:00:00 BC"},
  };
  for (const TCase& c : cases) {
    int32_t d;
    int64_t t;
    // Fills the day number and the time from the parts; the clock is taken as it stands, and the
    // zone only appears in the printed suffix.
    TCustomPgTimeStamp::EncodeTimeStamp(d, t, c.Y, c.M, c.D, c.H, c.N, c.S, c.Us);
    std::string text;
    TCustomPgTimeStamp::TimeStampToISOText(d, t, c.WithTimeZone, c.Zone, text);
    EXPECT_EQ(text, c.Text);
  }
  std::string text;
  TCustomPgTimeStamp::DateToISOText(Days(-44, 3, 15), text);
  EXPECT_EQ(text, "0044-03-15 BC");
  TCustomPgTimeStamp::DateToISOText(Days(5874897, 12, 31), text);
  EXPECT_EQ(text, "5874897-12-31");
  TCustomPgTimeStamp::DateToISOText(PgDateMinusInfinity, text);
  EXPECT_EQ(text, "-infinity");
  // A time of exactly one day prints as 24:00:00 and is not wrapped to 00:00:00. The offset -57540
  // is 15 hours 59 minutes west.
  TCustomPgTimeStamp::TimeToISOText(PgUSecsPerDay, true, -57540, text);
  EXPECT_EQ(text, "24:00:00-15:59");
  TCustomPgTimeStamp::TimeToISOText(Micro(23, 59, 59, 999999), false, 0, text);
  EXPECT_EQ(text, "23:59:59.999999");
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds.
  TCustomPgTimeStamp::TimeToISOText(Micro(10, 20, 30, 500000), true, 3723, text);
  EXPECT_EQ(text, "10:20:30.5+01:02:03");
}

// The value objects print the local zone in force at the value (TZ is
// Europe/Berlin), as a server with that TimeZone does.
TEST(PgTimeStampText, ValuesWithTimeZoneReadAndPrintAsTheServer) {
  struct TCase {
    const char* Text;
    const char* Printed;
  };
  // The text's offset fixes the instant, and the output shows that instant in Berlin time. For
  // example, 03:04:05 EST is 08:04:05 UTC and prints as 09:04:05+01. 24:00:00+01 prints as
  // midnight of the next day. The last microsecond of the UTC range may print with the following
  // year.
  const TCase cases[] = {
      {"2024-01-02 03:04:05.123456+00", "2024-01-02 04:04:05.123456+01"},
      {"2024-07-02 03:04:05.5+00", "2024-07-02 05:04:05.5+02"},
      {"1800-01-01 00:00:00+00", "1800-01-01 00:53:28+00:53:28"},
      {"0044-03-15 10:00:00+00 BC", "0044-03-15 10:53:28+00:53:28 BC"},
      {"4714-11-24 00:00:00+00 BC", "4714-11-24 00:53:28+00:53:28 BC"},
      {"294276-12-31 23:59:59.999999+00", "294277-01-01 00:59:59.999999+01"},
      {"2000-01-01 00:00:00+00", "2000-01-01 01:00:00+01"},
      {"infinity", "infinity"},
      {"-infinity", "-infinity"},
      // The zone in force at the UTC instant, also where the text's clock
      // time and the local one fall on either side of a change.
      {"2024-03-31 01:30:00+00", "2024-03-31 03:30:00+02"},
      {"2024-10-27 00:30:00+00", "2024-10-27 02:30:00+02"},
      {"2024-10-27 01:30:00+00", "2024-10-27 02:30:00+01"},
      {"2024-01-02 03:04:05 EST", "2024-01-02 09:04:05+01"},
      {"2024-01-02 24:00:00+01", "2024-01-03 00:00:00+01"},
  };
  for (const TCase& c : cases) {
    auto ts = Make<TPgTimeStamp>();
    // The flag is set before the text is read, since the expected results hold for a value that is
    // already with time zone at that point.
    ts->SetWithTimeZone(true);
    ts->SetAsString(c.Text);
    EXPECT_EQ(ts->GetAsString(), c.Printed) << c.Text;
    // The printed text reads back to the same value.
    auto again = Make<TPgTimeStamp>();
    again->SetWithTimeZone(true);
    again->SetAsString(ts->GetAsString());
    // The printed offset has to carry enough to find the instant again: 02:30:00+02 and
    // 02:30:00+01 on 27 October 2024 show the same clock time but lie one hour apart.
    EXPECT_EQ(again->Compare(ts.get()), 0) << c.Text;
  }
}

TEST(PgTimeStampText, ValuesWithoutTimeZoneRoundTrip) {
  // 02:30 on 31 March 2024 does not exist in Berlin. It must survive unchanged, because a value
  // without time zone is not converted through the local zone.
  for (const char* text : {"2024-01-02 03:04:05.123456", "0044-03-15 10:00:00 BC", "2024-01-02 03:04:05.0001",
                           "10000-01-01 00:00:00", "4714-11-24 00:00:00 BC", "2024-03-31 02:30:00", "infinity"}) {
    auto ts = Make<TPgTimeStamp>();
    ts->SetAsString(text);
    EXPECT_EQ(ts->GetAsString(), text);
  }
  auto date = Make<TPgDate>();
  // One object reads these texts in turn, so each must replace the previous value completely,
  // including the change from one infinity to the other.
  for (const char* text : {"2024-01-02", "0044-03-15 BC", "5874897-12-31", "4714-11-24 BC", "0001-01-01",
                           "0001-12-31 BC", "infinity", "-infinity"}) {
    date->SetAsString(text);
    EXPECT_EQ(date->GetAsString(), text);
  }
  auto time = Make<TPgTime>();
  // 24:00:00 stays distinct from 00:00:00 in the round trip.
  for (const char* text : {"00:00:00", "23:59:59.999999", "24:00:00", "10:20:30.5"}) {
    time->SetAsString(text);
    EXPECT_EQ(time->GetAsString(), text);
  }
  auto timetz = Make<TPgTime>();
  timetz->SetWithTimeZone(true);
  // The text's own offset, not the local one.
  for (const char* text : {"00:00:00+00", "23:59:59.999999-05:30", "24:00:00+14", "10:20:30.5+01:02:03",
                           "10:20:30-15:59"}) {
    timetz->SetAsString(text);
    EXPECT_EQ(timetz->GetAsString(), text);
  }
}

// ---- text in ------------------------------------------------------------------------

struct TParseCase {
  const char* Text;
  // Style 0 selects locale mode; another value names the server date style in which the text is
  // written.
  uint8_t Style;
  uint8_t Order;
  // The expected parts, with BC years negative. Parts that the case's text does not have are 0 and
  // are not compared.
  int32_t Y, M, D, H, N, S, Us;
  // The expected offset in seconds east of UTC, or PgNoZoneOffset if the text names no zone.
  int32_t Zone;
};

// Parses one text and compares only the halves asked for: the date parts if hasDate is set, the
// time and zone if hasTime is set. The sessionZone gives meaning to abbreviations such as LMT that
// depend on the server's zone.
void CheckParse(const TParseCase& c, bool hasDate, bool hasTime, const TZoneHistory* sessionZone = nullptr) {
  // The outputs start at -7, which no case expects, so a parser that leaves a requested output
  // unwritten is noticed.
  int32_t days = -7;
  int64_t time = -7;
  int32_t zone = -7;
  TCustomPgTimeStamp::ParseTimeStampText(c.Text, days, time, zone, hasDate, hasTime, c.Style != 0, c.Style,
                                         c.Order, sessionZone);
  if (hasDate) {
    int32_t y, m, d;
    TCustomPgTimeStamp::JulianToDate(days, y, m, d);
    EXPECT_EQ(y, c.Y) << c.Text;
    EXPECT_EQ(m, c.M) << c.Text;
    EXPECT_EQ(d, c.D) << c.Text;
  }
  if (hasTime) {
    EXPECT_EQ(time, Micro(c.H, c.N, c.S, c.Us)) << c.Text;
    EXPECT_EQ(zone, c.Zone) << c.Text;
  }
}

// What a server with TimeZone America/New_York prints in each date style.
TEST(PgTimeStampParse, ServerTextsOfEveryDateStyle) {
  const int32_t none = PgNoZoneOffset;
  // Style and order together decide how the fields are read. With MDY, 01/02/2024 is 2 January,
  // and with DMY the same day is written 02/01/2024. The Postgres style puts the year after the
  // time. EST is 5 hours west, -18000 seconds, and LMT resolves to New York's -17762 only because
  // the loop below passes that zone.
  const TParseCase cases[] = {
      {"2024-01-02 03:04:05.123456", pgDateStyleISO, pgDateOrderYMD, 2024, 1, 2, 3, 4, 5, 123456, none},
      {"2024-01-01 22:04:05.123456-05", pgDateStyleISO, pgDateOrderYMD, 2024, 1, 1, 22, 4, 5, 123456, -18000},
      {"0044-03-15 05:03:58-04:56:02 BC", pgDateStyleISO, pgDateOrderYMD, -44, 3, 15, 5, 3, 58, 0, -17762},
      {"01/02/2024 03:04:05.123456", pgDateStyleSQL, pgDateOrderMDY, 2024, 1, 2, 3, 4, 5, 123456, none},
      {"01/01/2024 22:04:05.123456 EST", pgDateStyleSQL, pgDateOrderMDY, 2024, 1, 1, 22, 4, 5, 123456, -18000},
      {"03/15/0044 05:03:58 LMT BC", pgDateStyleSQL, pgDateOrderMDY, -44, 3, 15, 5, 3, 58, 0, -17762},
      {"02/01/2024 03:04:05.123456", pgDateStyleSQL, pgDateOrderDMY, 2024, 1, 2, 3, 4, 5, 123456, none},
      {"15/03/0044 10:00:00 BC", pgDateStyleSQL, pgDateOrderDMY, -44, 3, 15, 10, 0, 0, 0, none},
      {"Tue Jan 02 03:04:05.123456 2024", pgDateStylePostgres, pgDateOrderMDY, 2024, 1, 2, 3, 4, 5, 123456, none},
      {"Mon Jan 01 22:04:05.123456 2024 EST", pgDateStylePostgres, pgDateOrderMDY, 2024, 1, 1, 22, 4, 5, 123456,
       -18000},
      {"Fri Mar 15 05:03:58 0044 LMT BC", pgDateStylePostgres, pgDateOrderMDY, -44, 3, 15, 5, 3, 58, 0, -17762},
      {"Tue 02 Jan 03:04:05.123456 2024", pgDateStylePostgres, pgDateOrderDMY, 2024, 1, 2, 3, 4, 5, 123456, none},
      {"Fri 15 Mar 10:00:00 0044 BC", pgDateStylePostgres, pgDateOrderDMY, -44, 3, 15, 10, 0, 0, 0, none},
      {"Tue Jan 02 03:04:05.123456 2024 UTC", pgDateStylePostgres, pgDateOrderMDY, 2024, 1, 2, 3, 4, 5, 123456, 0},
      {"02.01.2024 03:04:05.123456", pgDateStyleGerman, pgDateOrderDMY, 2024, 1, 2, 3, 4, 5, 123456, none},
      {"01.01.2024 22:04:05.123456 EST", pgDateStyleGerman, pgDateOrderDMY, 2024, 1, 1, 22, 4, 5, 123456, -18000},
      {"15.03.0044 10:00:00 BC", pgDateStyleGerman, pgDateOrderDMY, -44, 3, 15, 10, 0, 0, 0, none},
      // Locale mode with the invariant settings.
      {"2024-01-02 03:04:05.123456+05:30", pgDateStyleNone, pgDateOrderYMD, 2024, 1, 2, 3, 4, 5, 123456, 19800},
      {"0045-02-29 12:00 BC", pgDateStyleNone, pgDateOrderYMD, -45, 2, 29, 12, 0, 0, 0, none},
      {"2024-01-02 03:04:05 AD", pgDateStyleNone, pgDateOrderYMD, 2024, 1, 2, 3, 4, 5, 0, none},
      // The ISO 8601 form with "T", as Python's isoformat writes it.
      {"2024-01-02T03:04:05.25+01:00", pgDateStyleNone, pgDateOrderYMD, 2024, 1, 2, 3, 4, 5, 250000, 3600},
      {"2024-01-02T03:04:05", pgDateStyleISO, pgDateOrderYMD, 2024, 1, 2, 3, 4, 5, 0, none},
  };
  // The server's zone names its own abbreviations (LMT is New York's local
  // mean time there).
  std::shared_ptr<const TZoneHistory> newYork = TZoneHistory::Load("America/New_York");
  // Stops here if the zone cannot be loaded. A null pointer would mean that no session zone is
  // given, and the LMT rows would then fail with a misleading message.
  ASSERT_TRUE(newYork);
  for (const TParseCase& c : cases) CheckParse(c, true, true, newYork.get());

  // Date-only texts: the clock columns and the zone are placeholders, because CheckParse is called
  // without hasTime. The Postgres style writes such dates with dashes in the session's field
  // order, so 01-02-2024 with MDY is 2 January.
  const TParseCase dates[] = {
      {"2024-01-02", pgDateStyleISO, pgDateOrderYMD, 2024, 1, 2, 0, 0, 0, 0, none},
      {"0044-03-15 BC", pgDateStyleISO, pgDateOrderYMD, -44, 3, 15, 0, 0, 0, 0, none},
      {"01/02/2024", pgDateStyleSQL, pgDateOrderMDY, 2024, 1, 2, 0, 0, 0, 0, none},
      {"03/15/0044 BC", pgDateStyleSQL, pgDateOrderMDY, -44, 3, 15, 0, 0, 0, 0, none},
      {"02/01/2024", pgDateStyleSQL, pgDateOrderDMY, 2024, 1, 2, 0, 0, 0, 0, none},
      {"01-02-2024", pgDateStylePostgres, pgDateOrderMDY, 2024, 1, 2, 0, 0, 0, 0, none},
      {"15-03-0044 BC", pgDateStylePostgres, pgDateOrderDMY, -44, 3, 15, 0, 0, 0, 0, none},
      {"02.01.2024", pgDateStyleGerman, pgDateOrderDMY, 2024, 1, 2, 0, 0, 0, 0, none},
      {"5874897-12-31", pgDateStyleISO, pgDateOrderYMD, 5874897, 12, 31, 0, 0, 0, 0, none},
      {"4714-11-24 BC", pgDateStyleNone, pgDateOrderYMD, -4714, 11, 24, 0, 0, 0, 0, none},
  };
  for (const TParseCase& c : dates) CheckParse(c, true, false);

  // Time-only texts: the date columns are placeholders. The clock is written the same way in these
  // styles, and 24:00:00 is again accepted as the end of the day.
  const TParseCase times[] = {
      {"03:04:05.5", pgDateStyleISO, pgDateOrderYMD, 0, 0, 0, 3, 4, 5, 500000, none},
      {"24:00:00-15:59", pgDateStyleISO, pgDateOrderYMD, 0, 0, 0, 24, 0, 0, 0, -57540},
      {"03:04:05+05:30", pgDateStyleGerman, pgDateOrderDMY, 0, 0, 0, 3, 4, 5, 0, 19800},
      {"03:04:05-05:30", pgDateStyleSQL, pgDateOrderMDY, 0, 0, 0, 3, 4, 5, 0, -19800},
      {"10:20:30.5+01:02:03", pgDateStyleNone, pgDateOrderYMD, 0, 0, 0, 10, 20, 30, 500000, 3723},
  };
  for (const TParseCase& c : times) CheckParse(c, false, true);
}

TEST(PgTimeStampParse, Infinity) {
  int32_t d, z;
  int64_t t;
  // Letter case, surrounding blanks and a leading plus sign must not matter.
  for (const char* text : {"infinity", "INFINITY", " +Infinity ", "-infinity", "-INFINITY"}) {
    TCustomPgTimeStamp::ParseTimeStampText(text, d, t, z, true, true, false, 0, 2);
    // The expected sign is taken from the text itself, where a minus can only be the sign of
    // infinity.
    bool negative = std::string(text).find('-') != std::string::npos;
    EXPECT_EQ(t, negative ? PgTimeMinusInfinity : PgTimePlusInfinity) << text;
    EXPECT_EQ(z, PgNoZoneOffset);
  }
  // A date holds infinity in its day number, as the server's date does.
  TCustomPgTimeStamp::ParseTimeStampText("-infinity", d, t, z, true, false, true, pgDateStyleISO, 2);
  EXPECT_EQ(d, PgDateMinusInfinity);
  // A time of day has no infinite value, so the word is refused when only a time is asked for.
  EXPECT_EQ(ErrorOf([&] { TCustomPgTimeStamp::ParseTimeStampText("infinity", d, t, z, false, true, false, 0, 2); }),
            "Invalid TIME string");
  // Text left over after the word makes the whole string invalid, instead of being dropped.
  EXPECT_EQ(ErrorOf([&] { TCustomPgTimeStamp::ParseTimeStampText("infinity x", d, t, z, true, true, false, 0, 2); }),
            "Invalid TIMESTAMP string");
}

TEST(PgTimeStampParse, BadTextsRaiseTheirMessages) {
  struct TCase {
    const char* Text;
    bool HasDate, HasTime;
    uint8_t Style;
    const char* Message;
  };
  // The message shows which check stopped the text. Text that does not have the expected form
  // gives the general message for its type, while well-formed text with an impossible part names
  // that part. An unknown zone abbreviation is quoted only for server texts; the same xyz in style
  // 0 gives the general message. 44 BC is not a leap year, so its 29 February fails as a day.
  const TCase cases[] = {
      {"", true, true, 0, "Invalid TIMESTAMP string"},
      {"", true, true, pgDateStyleISO, "Invalid TIMESTAMP string"},
      {"   ", true, false, pgDateStyleISO, "Invalid DATE string"},
      {"garbage", true, true, pgDateStyleISO, "Invalid TIMESTAMP string"},
      {"garbage", false, true, 0, "Invalid TIME string"},
      {"2024-01-02 03:04:05 xyz", true, true, pgDateStyleISO,
       "Unknown time zone abbreviation \"xyz\" in \"2024-01-02 03:04:05 xyz\""},
      {"Tue Jan 02 03:04:05 2024 AEDT", true, true, pgDateStylePostgres,
       "Unknown time zone abbreviation \"AEDT\" in \"Tue Jan 02 03:04:05 2024 AEDT\""},
      // Local mean time differs from zone to zone; without the server's zone
      // it is not read as any fixed offset.
      {"0044-03-15 05:03:58 LMT BC", true, true, pgDateStyleISO,
       "Unknown time zone abbreviation \"LMT\" in \"0044-03-15 05:03:58 LMT BC\""},
      {"2024-01-02 03:04:05 xyz", true, true, 0, "Invalid TIMESTAMP string"},
      {"2024-01-02 BCE", true, false, 0, "Invalid DATE string"},
      {"2024-01-02T", true, true, 0, "Invalid TIMESTAMP string"},
      {"2024-01-02Tx", true, true, pgDateStyleISO, "Invalid TIMESTAMP string"},
      {"2024-13-01", true, false, pgDateStyleISO, "Month is out of range"},
      {"2024-02-30", true, false, pgDateStyleISO, "Day is out of range"},
      {"2024-02-30", true, false, 0, "Day is out of range"},
      {"0044-02-29 BC", true, false, pgDateStyleISO, "Day is out of range"},
      {"2024-02-29 25:00:00", true, true, pgDateStyleISO, "Hour is out of range"},
      {"2024-02-29 24:00:01", true, true, pgDateStyleISO, "Hour is out of range"},
      {"2024-02-29 12:60:00", true, true, 0, "Minute is out of range"},
      {"4714-11-23 BC", true, false, pgDateStyleISO, RangeMessage},
      {"5874898-01-01", true, false, pgDateStyleISO, RangeMessage},
      {"05-March-2024", true, false, pgDateStyleRedwood, "Month is out of range"},
      {"Tue Foo 02 03:04:05 2024", true, true, pgDateStylePostgres, "Month is out of range"},
      {"Tue Jan 02 03:04:05", true, true, pgDateStylePostgres, "Invalid TIMESTAMP string"},
  };
  for (const TCase& c : cases) {
    int32_t d, z;
    int64_t t;
    // A bad text that is accepted makes ErrorOf return "no EConvertError", which differs from each
    // expected message and fails the row.
    EXPECT_EQ(ErrorOf([&] {
                TCustomPgTimeStamp::ParseTimeStampText(c.Text, d, t, z, c.HasDate, c.HasTime, c.Style != 0, c.Style,
                                                       c.Style == pgDateStylePostgres ? pgDateOrderMDY
                                                                                      : pgDateOrderYMD);
              }),
              c.Message)
        << c.Text;
  }
}

// ---- value objects -------------------------------------------------------------------

TEST(PgTimeStampValue, CreatedNullAndFailedSettersKeepTheOldParts) {
  auto ts = Make<TPgTimeStamp>();
  // A new object is null and prints as an empty string until a value is set.
  EXPECT_TRUE(ts->GetIsNull());
  EXPECT_EQ(ts->GetAsString(), "");
  ts->SetAsString("2024-01-02 03:04:05");
  EXPECT_FALSE(ts->GetIsNull());
  // The hour 99 is found only after the date has been read. The earlier value must still be whole
  // afterwards, so the setter may not store parts before the complete text is accepted.
  EXPECT_THROW(ts->SetAsString("2024-01-02 99:04:05"), EConvertError);
  EXPECT_FALSE(ts->GetIsNull());
  EXPECT_EQ(ts->GetAsString(), "2024-01-02 03:04:05");
  auto date = Make<TPgDate>();
  EXPECT_THROW(date->SetAsString("infinity x"), EConvertError);
  // This object was null before the failed call. The setter clears the null state even though it
  // raises, so a value that is not null does not prove that the last text was accepted.
  EXPECT_FALSE(date->GetIsNull());
  date->SetDays(0);
  EXPECT_EQ(date->GetAsString(), "2000-01-01");
}

TEST(PgTimeStampValue, DateTimeConversions) {
  // Date-time values are held within the years 1 to 9999. Both infinities are mapped to the ends
  // of that range, and so is the finite year 10000 below, which therefore cannot be told apart
  // from infinity afterwards.
  EXPECT_DOUBLE_EQ(TPgTimeStamp::TimeStampToDateTime(PgDateMinusInfinity, PgTimeMinusInfinity), -693593.99999999);
  EXPECT_DOUBLE_EQ(TPgTimeStamp::TimeStampToDateTime(PgDatePlusInfinity, PgTimePlusInfinity), 2958465.99999999);
  EXPECT_DOUBLE_EQ(TPgTimeStamp::TimeStampToDateTime(Days(10000, 1, 1), 0), 2958465.99999999);
  // Day 36526 of the date-time count is 2000-01-01, and noon adds one half.
  EXPECT_DOUBLE_EQ(TPgTimeStamp::TimeStampToDateTime(0, Micro(12, 0, 0)), 36526.5);
  // Before 1899-12-30 the time of day counts forward from the date.
  EXPECT_DOUBLE_EQ(TPgTimeStamp::TimeStampToDateTime(Days(1899, 12, 29), Micro(6, 0, 0)), -1.25);
  int32_t d;
  int64_t t;
  // A pure time has day part 0, which is 1899-12-30, so its day number is the negated distance
  // between that date and 2000-01-01.
  TPgTimeStamp::DateTimeToTimeStamp(d, t, EncodeTime(10, 0, 0, 500));
  EXPECT_EQ(d, -PgEpochDateTimeOffset);
  EXPECT_EQ(t, 36000500000LL);
  // The whole part -1 names 1899-12-29, and the fraction counts forward from that midnight, so .25
  // is 06:00 and not 18:00 of the day before.
  TPgTimeStamp::DateTimeToTimeStamp(d, t, -1.25);
  EXPECT_EQ(d, Days(1899, 12, 29));
  EXPECT_EQ(t, Micro(6, 0, 0));
  // A rounding that reaches midnight moves to the next day.
  TPgTimeStamp::DateTimeToTimeStamp(d, t, 1.0 - 1e-10);
  // 1e-10 of a day is about 8.6 microseconds. That this reaches midnight shows that the fraction
  // is rounded more coarsely than to single microseconds. The carry must go into the day, since
  // the time may not stay at a full day.
  EXPECT_EQ(d, 1 - PgEpochDateTimeOffset);
  EXPECT_EQ(t, 0);
  // Converting NaN or 1e300 to an integer is undefined in C++, so such input has to be refused
  // before the conversion.
  EXPECT_THROW(TPgTimeStamp::DateTimeToTimeStamp(d, t, std::nan("")), EConvertError);
  EXPECT_THROW(TPgTimeStamp::DateTimeToTimeStamp(d, t, 1e300), EConvertError);
  EXPECT_DOUBLE_EQ(TPgDate::DateToDateTime(0), 36526);
  EXPECT_DOUBLE_EQ(TPgDate::DateToDateTime(PgDatePlusInfinity), 2958465.99999999);
  TPgDate::DateTimeToDate(d, -1.25);
  // The day is cut towards zero; rounding down would turn -1.25 into -2, one day too early.
  EXPECT_EQ(d, Days(1899, 12, 29));
  EXPECT_DOUBLE_EQ(TPgTime::TimeToDateTime(Micro(18, 0, 0)), 0.75);
  TPgTime::DateTimeToTime(t, -1.25);
  EXPECT_EQ(t, Micro(6, 0, 0));
}

TEST(PgTimeStampValue, SQLTimeStampRecordsCarryMicroseconds) {
  auto ts = Make<TPgTimeStamp>();
  ts->SetAsSQLTimeStamp(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 123456});
  EXPECT_EQ(ts->GetAsString(), "2024-01-02 03:04:05.123456");
  TSQLTimeStamp rec = ts->GetAsSQLTimeStamp();
  EXPECT_EQ(CompareSQLTimeStamps(rec, TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 123456}), 0);
  // A record's fraction is checked like other clock parts: 999999 is the largest microsecond, and
  // 1000000 is not carried into the seconds.
  EXPECT_EQ(ErrorOf([&] { ts->SetAsSQLTimeStamp(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 1000000}); }),
            "Microsecond is out of range");
  struct TClamp {
    const char* Text;
    TSQLTimeStamp Want;
  };
  // The record form covers the years 1 to 9999. Values outside it, the infinities included, become
  // the first or the last moment of that range instead of raising an error.
  const TClamp clamps[] = {
      {"0044-03-15 10:00:00 BC", {1, 1, 1, 0, 0, 0, 0}},
      {"10000-01-01 00:00:00", {9999, 12, 31, 23, 59, 59, 999999}},
      {"infinity", {9999, 12, 31, 23, 59, 59, 999999}},
      {"-infinity", {1, 1, 1, 0, 0, 0, 0}},
  };
  for (const TClamp& c : clamps) {
    ts->SetAsString(c.Text);
    EXPECT_EQ(CompareSQLTimeStamps(ts->GetAsSQLTimeStamp(), c.Want), 0) << c.Text;
  }
  auto date = Make<TPgDate>();
  date->SetAsString("infinity");
  // A date clamps to the last day with a zero clock, unlike the timestamp above, which clamps to
  // the last microsecond of that day.
  EXPECT_EQ(CompareSQLTimeStamps(date->GetAsSQLTimeStamp(), TSQLTimeStamp{9999, 12, 31, 0, 0, 0, 0}), 0);
  // The 13:00 in the record is dropped, because a date keeps only the day.
  date->SetAsSQLTimeStamp(TSQLTimeStamp{2024, 2, 29, 13, 0, 0, 0});
  EXPECT_EQ(date->GetAsString(), "2024-02-29");
  auto time = Make<TPgTime>();
  time->SetAsString("24:00:00");
  // 24:00:00 is given as the last microsecond before midnight, so this conversion loses one
  // microsecond and does not round trip.
  EXPECT_EQ(CompareSQLTimeStamps(time->GetAsSQLTimeStamp(), TSQLTimeStamp{0, 0, 0, 23, 59, 59, 999999}), 0);
  time->SetAsSQLTimeStamp(TSQLTimeStamp{0, 0, 0, 10, 20, 30, 5});
  EXPECT_EQ(time->GetAsString(), "10:20:30.000005");
  TSQLTimeRec rec2;
  TPgTimeStamp::TimeToSQLTime(rec2, Micro(10, 20, 30, 7));
  EXPECT_EQ(rec2.Hour * 10000 + rec2.Minute * 100 + rec2.Second, 102030);
  // Fractions counts microseconds, so 7 stays 7 and is not scaled.
  EXPECT_EQ(rec2.Fractions, 7u);
}

TEST(PgTimeStampValue, CompareWithInfinities) {
  auto a = Make<TPgTimeStamp>();
  auto b = Make<TPgTimeStamp>();
  a->SetAsString("2024-01-02 03:04:05");
  b->SetAsString("infinity");
  // The results are exactly -1, 0 and 1, and an infinity orders beyond each finite value it is
  // compared with here.
  EXPECT_EQ(a->Compare(b.get()), -1);
  EXPECT_EQ(b->Compare(a.get()), 1);
  b->SetAsString("-infinity");
  EXPECT_EQ(a->Compare(b.get()), 1);
  EXPECT_EQ(b->Compare(b.get()), 0);
  // Both values share the same day, so the single microsecond in the time decides.
  b->SetAsString("2024-01-02 03:04:05.000001");
  EXPECT_EQ(a->Compare(b.get()), -1);
  // The day decides before the time: this clock reading is the later one, but 1999 is earlier than
  // 2024.
  b->SetAsString("1999-01-02 03:04:05.000001");
  EXPECT_EQ(a->Compare(b.get()), 1);
  auto d1 = Make<TPgDate>();
  auto d2 = Make<TPgDate>();
  d1->SetAsString("2024-01-02");
  d2->SetAsString("infinity");
  EXPECT_EQ(d1->Compare(d2.get()), -1);
  auto t1 = Make<TPgTime>();
  auto t2 = Make<TPgTime>();
  t1->SetAsString("10:00");
  // 24:00 sorts after the other times of day, and both texts may leave out the seconds.
  t2->SetAsString("24:00");
  EXPECT_EQ(t1->Compare(t2.get()), -1);
}

TEST(PgTimeStampValue, ZoneSuffixAndAssign) {
  auto ts = Make<TPgTimeStamp>();
  ts->SetAsString("2024-01-02 03:04:05");
  EXPECT_EQ(ts->GetZoneOffset(), 0);
  // Turning the flag on keeps the clock reading and takes it as Berlin time. The offset changes
  // from 0 to January's 3600, while the printed 03:04:05 stays.
  ts->SetWithTimeZone(true);
  EXPECT_EQ(ts->GetZoneOffset(), 3600);
  EXPECT_EQ(ts->GetAsString(), "2024-01-02 03:04:05+01");
  // A value kept in UTC prints its own offset 0, whatever the local zone,
  // and keeps its instant; set from a date-time or an SQL timestamp record
  // it is local time again.
  auto utc = Make<TPgTimeStamp>();
  utc->SetWithTimeZone(true);
  utc->SetDays(ts->GetDays());
  utc->SetTime(ts->GetTime());
  // An offset set explicitly replaces the one derived from the local zone. The same stored parts
  // now mean 03:04:05 UTC, where ts means 02:04:05 UTC.
  utc->SetZoneOffset(0);
  EXPECT_EQ(utc->GetZoneOffset(), 0);
  EXPECT_EQ(utc->GetAsString(), "2024-01-02 03:04:05+00");
  EXPECT_EQ(utc->GetAsUTCMicroseconds(), TCustomPgTimeStamp::ToMicroseconds(ts->GetDays(), ts->GetTime()));
  // Neither a date-time nor an SQL record carries an offset. The clock reading survives the trip
  // but is local again, so the instant moves by one hour and the suffix changes from +00 to +01.
  utc->SetAsDateTime(utc->GetAsDateTime());
  EXPECT_EQ(utc->GetAsString(), "2024-01-02 03:04:05+01");
  utc->SetZoneOffset(0);
  utc->SetAsSQLTimeStamp(utc->GetAsSQLTimeStamp());
  EXPECT_EQ(utc->GetAsString(), "2024-01-02 03:04:05+01");
  std::string text;
  TCustomPgTimeStamp::TimeStampToText(0, true, 0, 0, "hh", text);
  EXPECT_EQ(text, "00+00");

  auto copy = Make<TPgTimeStamp>();
  // Assign copies the time zone flag along with the value; the copy was created without it.
  copy->Assign(ts.get());
  EXPECT_TRUE(copy->GetWithTimeZone());
  EXPECT_EQ(copy->GetAsString(), ts->GetAsString());
  auto date = Make<TPgDate>();
  date->Assign(ts.get());
  // From a timestamp, a date takes over only the day number.
  EXPECT_EQ(date->GetDays(), ts->GetDays());
  // An infinite date makes an infinite timestamp.
  date->SetAsString("infinity");
  copy->Assign(date.get());
  EXPECT_TRUE(copy->IsPlusInfinity());
  EXPECT_EQ(copy->GetAsString(), "infinity");
  int32_t y, m, d, h, n, s, us;
  // An infinite value has no calendar parts, so decoding it raises an error instead of returning
  // the day number reserved for infinity as a date.
  EXPECT_THROW(copy->DecodeDate(y, m, d), EConvertError);
  // A null source makes a null copy.
  auto empty = Make<TPgTimeStamp>();
  copy->Assign(empty.get());
  EXPECT_TRUE(copy->GetIsNull());

  auto t = Make<TPgTime>();
  t->SetWithTimeZone(true);
  t->SetAsString("10:00:00-03:30");
  auto t2 = Make<TPgTime>();
  // The target was created without time zone, so the printed -03:30 shows that Assign brings over
  // both the flag and the text's own offset.
  t2->Assign(t.get());
  EXPECT_EQ(t2->GetAsString(), "10:00:00-03:30");
  // Time-only text without a zone in locale mode records the local offset
  // now.
  t->SetAsString("10:00:00");
  // The offset now replaces the -03:30 left by the earlier text. Without a date there is no other
  // instant from which the local offset could be derived.
  EXPECT_EQ(t->GetZoneOffsetField(), TCustomPgTimeStamp::LocalOffsetNow());

  ts->SetAsString("0044-03-15 10:20:30.5 BC");
  // ts still has its time zone flag, and this text names no zone. The clock is therefore read as
  // local time and must come back unshifted, with 44 BC returned as -44.
  ts->DecodeDateTime(y, m, d, h, n, s, us);
  EXPECT_EQ(y, -44);
  EXPECT_EQ(h * 10000 + n * 100 + s, 102030);
  EXPECT_EQ(us, 500000);
}

}  // namespace
