/*
 * Exercises SQL timestamp records, with and without a zone offset, through comparison, UTC
 * conversion, formatting, parsing, range checks, TDateTime conversion and custom variants. Most
 * tests walk a table of cases with non-fatal expectations, so one failing row does not hide the
 * rest. Small builders assemble records without validating them, which lets impossible dates reach
 * the functions under test. Record equality goes through CompareSQLTimeStamps, so a fault there
 * would distort the results of most other tests. Formatting and fraction parsing are given
 * invariant settings explicitly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/LxTimeStamp.h"

namespace {

const TFormatSettings& Inv() { return InvariantFormatSettings(); }

// Fields go in unchecked and omitted time parts are zero. The last argument counts microseconds,
// so 250000 is a quarter of a second.
TSQLTimeStamp TS(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
                 uint32_t f = 0) {
  return TSQLTimeStamp{y, mo, d, h, mi, s, f};
}

// The date and time stay local: the zone is attached beside them and nothing is shifted. Both zone
// parts are signed, because an offset such as -00:30 has no hour to carry the sign.
TSQLTimeStampOffset TSO(const TSQLTimeStamp& ts, int16_t zoneHour, int16_t zoneMinute) {
  return TSQLTimeStampOffset{ts.Year, ts.Month,  ts.Day,   ts.Hour, ts.Minute,
                             ts.Second, ts.Fractions, zoneHour, zoneMinute};
}

::testing::AssertionResult SameRecord(const TSQLTimeStamp& a, const TSQLTimeStamp& b) {
  if (CompareSQLTimeStamps(a, b) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << SQLTimeStampToStr("yyyy-mm-dd hh:nn:ss.zzzzzz", a, Inv()) << " vs "
                                       << SQLTimeStampToStr("yyyy-mm-dd hh:nn:ss.zzzzzz", b, Inv());
}

TEST(LxTimeStamp, RecordLayout) {
  // The six fields before Fractions take two bytes each, which puts it at 12; its four bytes then
  // put the zone hour at 16 and the zone minute at 18. Code that shares these records as raw
  // memory depends on these positions.
  EXPECT_EQ(offsetof(TSQLTimeStamp, Fractions), 12u);
  EXPECT_EQ(offsetof(TSQLTimeStampOffset, TimeZoneHour), 16u);
  EXPECT_EQ(offsetof(TSQLTimeStampOffset, TimeZoneMinute), 18u);
  EXPECT_TRUE(IsSQLTimeStampNull(NullSQLTimeStamp));
  // A single microsecond makes a record non-null, so the null test has to look at Fractions as
  // well as the date and time.
  EXPECT_FALSE(IsSQLTimeStampNull(TS(0, 0, 0, 0, 0, 0, 1)));
}

// The expected value is exactly -1, 0 or 1; another number of the right sign would fail.
struct CompareCase {
  const char* name;
  TSQLTimeStamp a, b;
  int32_t expected;
};

TEST(LxTimeStamp, CompareAnswersTheSignIn64Bits) {
  // The large fractions catch narrow subtraction: 0 - 4000000000 wraps in 32 bits to 294967296,
  // which is positive and would turn the answer round. Likewise year 65535 read as a signed 16-bit
  // number would be -1 and sort before year 1.
  const CompareCase cases[] = {
      {"fractions decide", TS(2024, 1, 1, 10, 0, 0, 5), TS(2024, 1, 1, 10, 0, 0, 7), -1},
      {"equal", TS(2024, 1, 1, 10), TS(2024, 1, 1, 10), 0},
      {"year before month", TS(2025, 1, 1), TS(2024, 12, 31), 1},
      {"fraction differences beyond 32 bits", TS(2024, 1, 1, 0, 0, 0, 0), TS(2024, 1, 1, 0, 0, 0, 4000000000u), -1},
      {"and the other way", TS(2024, 1, 1, 0, 0, 0, 4000000000u), TS(2024, 1, 1, 0, 0, 0, 1), 1},
      {"unsigned years", TS(65535, 1, 1), TS(1, 1, 1), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareSQLTimeStamps(c.a, c.b), c.expected) << c.name;
}

struct UtcCase {
  const char* name;
  TSQLTimeStampOffset source;
  TSQLTimeStamp utc;
};

TEST(LxTimeStamp, OffsetToUtc) {
  // UTC is the local time minus the offset. The minute follows the sign of the hour, so -5 and 30
  // mean -330 minutes, and 23:00 becomes 04:30 the next day. With hour 0 the minute's own sign
  // counts: 0 and -30 move 12:00 to 12:30.
  const UtcCase cases[] = {
      {"back over a leap day", TSO(TS(2024, 3, 1, 1, 30), 2, 0), TS(2024, 2, 29, 23, 30)},
      {"forward over a new year", TSO(TS(2024, 12, 31, 23, 0), -5, 30), TS(2025, 1, 1, 4, 30)},
      {"zero offset leaves the record", TSO(TS(2024, 5, 6, 7, 8, 9, 10), 0, 0), TS(2024, 5, 6, 7, 8, 9, 10)},
      {"a negative half hour is negative", TSO(TS(2024, 1, 1, 12, 0), 0, -30), TS(2024, 1, 1, 12, 30)},
      {"a positive half hour", TSO(TS(2024, 1, 1, 0, 10), 0, 30), TS(2023, 12, 31, 23, 40)},
      {"seconds and fractions stay", TSO(TS(2024, 1, 1, 0, 0, 59, 999999), 14, 0), TS(2023, 12, 31, 10, 0, 59, 999999)},
      {"minus fourteen", TSO(TS(2024, 12, 31, 23, 59), -14, 0), TS(2025, 1, 1, 13, 59)},
  };
  for (const auto& c : cases) {
    TSQLTimeStamp out;
    SQLTimeStampOffsetToUTC(c.source, out);
    EXPECT_TRUE(SameRecord(out, c.utc)) << c.name;
  }
  TSQLTimeStamp out;
  // The local date has to exist in the calendar before it can be shifted.
  EXPECT_THROW(SQLTimeStampOffsetToUTC(TSO(TS(2023, 2, 29, 1), 1, 0), out), EConvertError);
  // 00:30 on the first day of year 1, moved back an hour, would fall before the earliest date, so
  // it raises instead of wrapping.
  EXPECT_THROW(SQLTimeStampOffsetToUTC(TSO(TS(1, 1, 1, 0, 30), 1, 0), out), EConvertError);
  // Offsets of more than a day are carried whole (records that never passed the check).
  SQLTimeStampOffsetToUTC(TSO(TS(2024, 1, 10, 0, 0), 50, 0), out);
  // Fifty hours back from 10 January 00:00 is two days to 8 January, then two more hours to 22:00
  // on the 7th.
  EXPECT_TRUE(SameRecord(out, TS(2024, 1, 7, 22, 0)));
}

TEST(LxTimeStamp, CompareOffsetsInUtc) {
  // Order is decided by the instant, not the local fields: 12:00 at +02:00 is 10:00 UTC and equals
  // 10:00 at +00:00, while at +01:00 it is 11:00 UTC and therefore later.
  EXPECT_EQ(CompareSQLTimeStampOffsets(TSO(TS(2024, 1, 1, 12), 2, 0), TSO(TS(2024, 1, 1, 10), 0, 0)), 0);
  EXPECT_EQ(CompareSQLTimeStampOffsets(TSO(TS(2024, 1, 1, 12), 1, 0), TSO(TS(2024, 1, 1, 10), 0, 0)), 1);
  EXPECT_EQ(CompareSQLTimeStampOffsets(TSO(TS(2024, 1, 1, 0, 0, 0, 0), 0, 0),
                                       TSO(TS(2024, 1, 1, 0, 0, 0, 4000000000u), 0, 0)),
            -1);
  // The local times match, but -00:30 gives 12:30 UTC and +00:30 gives 11:30 UTC, so the first is
  // later.
  EXPECT_EQ(CompareSQLTimeStampOffsets(TSO(TS(2024, 1, 1, 12), 0, -30), TSO(TS(2024, 1, 1, 12), 0, 30)), 1);
}

// Minutes holds the signed total. It splits into a signed hour and a minute that is negative only
// when the hour is 0: -330 is -5 and 30, but -30 is 0 and -30.
struct OffsetCase {
  int32_t minutes;
  int16_t hour, minute;
  const char* text;
};

TEST(LxTimeStamp, OneOffsetConventionForAttachReadAndPrint) {
  const OffsetCase cases[] = {
      {-330, -5, 30, "-05:30"}, {330, 5, 30, "+05:30"}, {60, 1, 0, "+01:00"}, {0, 0, 0, "+00:00"},
      {-30, 0, -30, "-00:30"},  {30, 0, 30, "+00:30"},  {-59, 0, -59, "-00:59"}, {-60, -1, 0, "-01:00"},
      {840, 14, 0, "+14:00"},   {-840, -14, 0, "-14:00"},
  };
  for (const auto& c : cases) {
    // Each row sets the offset, reads it back as a total, prints it and checks it on the same
    // record, so the four functions cannot drift apart in how they treat the sign.
    TSQLTimeStampOffset tso = TSO(TS(2024, 1, 1), 0, 0);
    SetSQLTimeStampOffsetMinutes(tso, c.minutes);
    EXPECT_EQ(tso.TimeZoneHour, c.hour) << c.text;
    EXPECT_EQ(tso.TimeZoneMinute, c.minute) << c.text;
    EXPECT_EQ(SQLTimeStampOffsetMinutes(tso), c.minutes) << c.text;
    EXPECT_EQ(SQLTimeStampOffsetZoneToStr(tso), c.text);
    EXPECT_NO_THROW(CheckSQLTimeStampOffset(tso)) << c.text;
  }
}

struct FormatCase {
  const char* name;
  const char* format;
  TSQLTimeStamp ts;
  const char* expected;
};

TEST(LxTimeStamp, FormatterTable) {
  const TSQLTimeStamp v = TS(2024, 2, 9, 7, 5, 3, 42000);  // 42 ms
  // Runs of z cut and never round: 987654 with one z gives 9, not 10. The empty format and c add
  // the time only if some part of it is nonzero, and a lone microsecond is enough although it is
  // not printed. The slash is replaced by the date separator of the settings.
  const FormatCase cases[] = {
      {"milliseconds of microseconds", "yyyy-mm-dd hh:nn:ss.zzz", v, "2024-02-09 07:05:03.042"},
      {"zzz cuts the microseconds", "zzz", TS(2024, 1, 1, 0, 0, 0, 123456), "123"},
      {"six z", "zzzzzz", TS(2024, 1, 1, 0, 0, 0, 42), "000042"},
      {"seven z adds a zero", "zzzzzzz", TS(2024, 1, 1, 0, 0, 0, 123456), "1234560"},
      {"longer runs count as seven", "zzzzzzzzz", TS(2024, 1, 1, 0, 0, 0, 1), "0000010"},
      {"one z", "z", TS(2024, 1, 1, 0, 0, 0, 987654), "9"},
      {"midnight in 12-hour form", "h:mm AM/PM", TS(2024, 1, 1, 0, 7), "12:07 AM"},
      {"afternoon", "h:mm AM/PM", TS(2024, 1, 1, 13, 5), "1:05 PM"},
      {"lower-case am/pm as written", "hh:nn am/pm", TS(2024, 1, 1, 9, 5), "09:05 am"},
      {"a/p", "h a/p", TS(2024, 1, 1, 23), "11 p"},
      {"ampm from the settings", "hh ampm", TS(2024, 1, 1, 12), "12 PM"},
      {"mm after hh is minutes", "hh:mm", TS(2024, 1, 1, 7, 45), "07:45"},
      {"year of five digits is not cut", "yyyy", TS(12345, 1, 1), "12345"},
      {"two-digit year", "yy", TS(2007, 1, 1), "07"},
      {"names", "ddd dddd mmm mmmm aaa", v, "Fri Friday Feb February Fri"},
      {"empty is c without time", "", TS(2024, 2, 9), "2024-02-09"},
      {"c with only fractions", "", TS(2024, 2, 9, 0, 0, 0, 1), "2024-02-09 00:00:00"},
      {"c with time", "c", v, "2024-02-09 07:05:03"},
      {"short and long time", "t tt", v, "07:05 07:05:03"},
      {"quoted", "yyyy'T'hh\"h\"", v, "2024T07h"},
      {"separators", "yyyy/mm/dd hh:nn", v, "2024-02-09 07:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(SQLTimeStampToStr(c.format, c.ts, Inv()), c.expected) << c.name;
  // c reached again from inside the short date format writes nothing there.
  TFormatSettings fs = Inv();
  // Format c expands to this short date format, so an inner c that expanded again would never end.
  fs.ShortDateFormat = "yyyy[c]";
  EXPECT_EQ(SQLTimeStampToStr("c", TS(2024, 1, 1), fs), "2024[]");
  // The weekday of a date the calendar lacks raises.
  EXPECT_THROW(SQLTimeStampToStr("dddd", TS(2023, 2, 29), Inv()), EConvertError);
  // Numeric fields are printed as stored, without asking whether the date exists.
  EXPECT_EQ(SQLTimeStampToStr("yyyy-mm-dd", TS(2023, 2, 29), Inv()), "2023-02-29");
}

// Digits is how many fraction digits are kept, not the unit of the result: .123456 with 3 digits
// becomes 123000 microseconds. Failing rows expect the null record.
struct ParseCase {
  const char* name;
  const char* text;
  int32_t digits;
  bool ok;
  TSQLTimeStamp expected;
};

TEST(LxTimeStamp, ParseTable) {
  const ParseCase cases[] = {
      {"date and time", "2024-02-09 07:05:03", 6, true, TS(2024, 2, 9, 7, 5, 3)},
      {"microseconds", "2024-02-09 07:05:03.123456", 6, true, TS(2024, 2, 9, 7, 5, 3, 123456)},
      {"a fraction is decimal", "2024-02-09 07:05:03.25", 6, true, TS(2024, 2, 9, 7, 5, 3, 250000)},
      {"digits beyond the count are cut", "2024-02-09 07:05:03.123456", 3, true, TS(2024, 2, 9, 7, 5, 3, 123000)},
      {"no rounding up", "2024-02-09 23:59:59.9999999", 6, true, TS(2024, 2, 9, 23, 59, 59, 999999)},
      {"zero digits", "10:11:12.9", 0, true, TS(1899, 12, 30, 10, 11, 12, 0)},
      {"far dates keep exact fractions", "9999-12-31 23:59:59.999999", 6, true, TS(9999, 12, 31, 23, 59, 59, 999999)},
      {"time only", "10:11:12", 6, true, TS(1899, 12, 30, 10, 11, 12)},
      {"date only", "2024-02-29", 6, true, TS(2024, 2, 29)},
      {"an offset in the text is ignored", "2024-01-01 12:00:00+02", 6, true, TS(2024, 1, 1, 12)},
      {"not a date", "yesterday", 6, false, NullSQLTimeStamp},
      {"invalid day", "2023-02-29 10:00", 6, false, NullSQLTimeStamp},
  };
  for (const auto& c : cases) {
    // Starting from a record with every field nonzero shows that success overwrites them all and
    // that unreadable text clears them.
    TSQLTimeStamp ts = TS(1, 2, 3, 4, 5, 6, 7);
    bool ok = TryStrToSQLTimeStamp(c.text, ts, c.digits);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_TRUE(SameRecord(ts, c.expected)) << c.name;
  }
  TSQLTimeStamp untouched = TS(1, 2, 3, 4, 5, 6, 7);
  EXPECT_FALSE(TryStrToSQLTimeStamp("", untouched, 6));
  EXPECT_TRUE(SameRecord(untouched, TS(1, 2, 3, 4, 5, 6, 7))) << "an empty text leaves the record";
  // With explicit settings.
  TFormatSettings fs = Inv();
  // The dot now separates date parts and the comma starts the fraction, so ",5" has to be read as
  // 500000 microseconds.
  fs.ShortDateFormat = "dd.mm.yyyy";
  fs.DateSeparator = '.';
  fs.DecimalSeparator = ',';
  TSQLTimeStamp ts;
  ASSERT_TRUE(TryStrToSQLTimeStampFS("09.02.2024 07:05:03,5", ts, fs, 6));
  EXPECT_TRUE(SameRecord(ts, TS(2024, 2, 9, 7, 5, 3, 500000)));
  // Unlike the call without settings, this one clears the record on empty text; ts still held the
  // value parsed just above.
  EXPECT_FALSE(TryStrToSQLTimeStampFS("", ts, fs, 6));
  EXPECT_TRUE(IsSQLTimeStampNull(ts));
}

// Here the result is in units of the requested digits, not microseconds: .25 with 3 digits gives
// 250.
struct FractionCase {
  const char* text;
  int32_t digits;
  int32_t expected;
};

TEST(LxTimeStamp, ParseFractions) {
  // The digit count is capped at nine, which keeps the largest result, 999999999, within 32 bits;
  // asking for 12 digits of .5 gives 500000000. Text without a readable fraction gives 0 and does
  // not raise.
  const FractionCase cases[] = {
      {"10:11:05.25", 3, 250},
      {"10:11:00.5", 3, 500},
      {"10:11:05", 3, 0},
      {"10:11:05.1234", 3, 123},  // cut, not kept whole
      {"10:11:05.1234", 6, 123400},
      {"2024-01-02 09:08:07.5", 6, 500000},
      {"2024-01-02 1:08:07.5 PM", 3, 500},
      {"2024-01-02 12:08:07.5 AM", 3, 500},
      {"10:11:05.99999999999999999", 9, 999999999},
      {"10:11:05.5", 12, 500000000},
      {"10:11:05.5", 0, 0},
      {"2024-01-01 12:00:00+02", 3, 0},  // what follows the seconds is no fraction
      {"garbage", 3, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSQLTimeStampFractions(c.text, Inv(), c.digits), c.expected) << c.text;
}

TEST(LxTimeStamp, Checks) {
  // A date of all zeros is accepted, with or without a time.
  const TSQLTimeStamp good[] = {NullSQLTimeStamp, TS(0, 0, 0, 23, 59, 59), TS(2024, 2, 29, 23, 59, 59, 999999),
                                TS(2024, 1, 1), TS(0, 0, 0, 0, 0, 0, 5)};
  for (const auto& ts : good) EXPECT_NO_THROW(CheckSQLTimeStamp(ts));
  // A date that is only partly zero is refused, as is each field one past its limit; the last
  // allowed fraction is 999999.
  const TSQLTimeStamp bad[] = {TS(2024, 13, 1), TS(2023, 2, 29), TS(0, 1, 1), TS(2024, 0, 1), TS(2024, 1, 1, 24),
                               TS(2024, 1, 1, 0, 60), TS(2024, 1, 1, 0, 0, 60), TS(2024, 1, 1, 0, 0, 0, 1000000)};
  for (const auto& ts : bad) {
    // EXPECT_THROW would not look at the message, so the exception is caught by hand. The failure
    // is reported only when the check returns normally, and the loop then goes on.
    try {
      CheckSQLTimeStamp(ts);
      ADD_FAILURE() << SQLTimeStampToStr("yyyy-mm-dd hh:nn:ss", ts, Inv());
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.GetMessage(), "Invalid SQL date/time values");
    }
  }
  // This test is looser than CheckSQLTimeStamp: it accepts five million microseconds, while the
  // check already refuses one million.
  EXPECT_TRUE(IsValidSQLTimeStamp(TS(2024, 2, 29, 23, 59, 59, 5000000)));
  EXPECT_FALSE(IsValidSQLTimeStamp(TS(2023, 2, 29)));
  EXPECT_FALSE(IsValidSQLTimeStamp(TS(2024, 1, 1, 0, 0, 60)));
}

TEST(LxTimeStamp, OffsetChecksEveryField) {
  const TSQLTimeStamp day = TS(2024, 1, 1, 10);
  // Offsets run from -14:00 to +14:00 inclusive, and even the null record may carry one.
  const TSQLTimeStampOffset good[] = {
      TSO(NullSQLTimeStamp, 0, 0), TSO(day, -14, 0), TSO(day, 14, 0), TSO(day, 5, 30), TSO(day, -5, 30),
      TSO(day, 0, -30),            TSO(day, 0, 59),  TSO(NullSQLTimeStamp, 1, 0),
  };
  for (const auto& tso : good) EXPECT_NO_THROW(CheckSQLTimeStampOffset(tso));
  // The limit applies to the whole offset: hour 14 is allowed, but 14:30 is not.
  const TSQLTimeStampOffset bad[] = {
      TSO(day, 15, 0),
      TSO(day, 14, 30),
      TSO(day, -15, 0),
      TSO(day, 0, 60),
      TSO(day, 0, -60),
      TSO(day, 5, -30),  // minutes against the hour's direction
      // A negative minute must not hide the other fields.
      TSO(TS(2024, 13, 1), 0, -30),
      TSO(TS(2024, 1, 1, 99), 0, -5000),
      TSO(TS(0, 0, 0, 0, 61), 0, -1),
      TSO(TS(2024, 1, 1, 0, 0, 0, 1000000), 0, 0),
  };
  for (const auto& tso : bad) EXPECT_THROW(CheckSQLTimeStampOffset(tso), EConvertError);
}

TEST(LxTimeStamp, DateTimeConversions) {
  // Day 0 of a TDateTime is 30 December 1899.
  EXPECT_TRUE(SameRecord(DateTimeToSQLTimeStamp(0), TS(1899, 12, 30)));
  TDateTime noonish = EncodeDate(2024, 2, 9) + (12 * 3600 + 1 + 0.25) / 86400.0;
  EXPECT_TRUE(SameRecord(DateTimeToSQLTimeStamp(noonish), TS(2024, 2, 9, 12, 0, 1, 250000)));
  // Rounded to the microsecond, carrying across midnight.
  TDateTime almost = 86399.9999996 / 86400.0;
  EXPECT_TRUE(SameRecord(DateTimeToSQLTimeStamp(almost), TS(1899, 12, 31)));
  TDateTime below = 86399.9999994 / 86400.0;
  EXPECT_TRUE(SameRecord(DateTimeToSQLTimeStamp(below), TS(1899, 12, 30, 23, 59, 59, 999999)));
  // Before the epoch the time counts forward; the carry goes to the next day.
  EXPECT_TRUE(SameRecord(DateTimeToSQLTimeStamp(-1.25), TS(1899, 12, 29, 6)));
  // The day part is -1, the 29th, and the time is about 86 nanoseconds short of midnight, so
  // rounding carries it into the 30th.
  EXPECT_TRUE(SameRecord(DateTimeToSQLTimeStamp(-1.999999999999), TS(1899, 12, 30)));
  // Values with no calendar date give the null record instead of raising.
  EXPECT_TRUE(IsSQLTimeStampNull(DateTimeToSQLTimeStamp(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(IsSQLTimeStampNull(DateTimeToSQLTimeStamp(1e10)));

  // Null becomes 0, which is also midnight on 30 December 1899, so null does not survive a round
  // trip.
  EXPECT_EQ(SQLTimeStampToDateTime(NullSQLTimeStamp), 0);
  EXPECT_EQ(SQLTimeStampToDateTime(TS(1899, 12, 29, 6)), -1.25);
  EXPECT_EQ(SQLTimeStampToDateTime(TS(2024, 2, 9, 12)), EncodeDate(2024, 2, 9) + 0.5);
  // Microseconds survive the round trip for dates of this era.
  for (uint32_t f : {0u, 1u, 499999u, 500000u, 999999u}) {
    // Near day 45000 a double has steps of about 0.63 microseconds, so the error is at most about
    // 0.31 and rounding to the nearest microsecond recovers the value.
    TSQLTimeStamp ts = TS(2024, 2, 9, 23, 59, 59, f);
    EXPECT_TRUE(SameRecord(DateTimeToSQLTimeStamp(SQLTimeStampToDateTime(ts)), ts)) << f;
  }
  // Fractions are whole microseconds, not their low 16 bits.
  EXPECT_NEAR(SQLTimeStampToDateTime(TS(1899, 12, 30, 0, 0, 0, 70000)) * 86400.0, 0.07, 1e-9);
  EXPECT_THROW(SQLTimeStampToDateTime(TS(2024, 1, 1, 0, 0, 0, 1000000)), EConvertError);
  // A time without a date passes CheckSQLTimeStamp but has no day number, so it cannot be
  // converted.
  EXPECT_THROW(SQLTimeStampToDateTime(TS(0, 0, 0, 10)), EConvertError);
  EXPECT_THROW(SQLTimeStampToDateTime(TS(2023, 2, 29)), EConvertError);
}

TEST(LxTimeStamp, VariantTypes) {
  EXPECT_GE(VarSQLTimeStamp(), CFirstUserType);
  EXPECT_NE(VarSQLTimeStampOffset(), VarSQLTimeStamp());
  EXPECT_NE(FindCustomVariantType(VarSQLTimeStamp()), nullptr);
  Variant a = VarSQLTimeStampCreate(TS(2024, 1, 1, 10, 0, 0, 5));
  EXPECT_EQ(VarType(a), VarSQLTimeStamp());
  Variant b = a;
  ASSERT_NE(a.Data().VPointer, b.Data().VPointer) << "a copy has its own data object";
  // If b shared the object of a, clearing a could take the record of b with it.
  VarClear(a);
  EXPECT_TRUE(VarIsEmpty(a));
  EXPECT_TRUE(SameRecord(VarToSQLTimeStamp(b), TS(2024, 1, 1, 10, 0, 0, 5)));
  Variant c = VarSQLTimeStampCreate(TS(2024, 1, 1, 10, 0, 0, 5));
  // The variants hold different objects, so equality has to come from the records and not the
  // pointers.
  EXPECT_EQ(VarCompareValue(b, c), vrEqual);
  Variant later = VarSQLTimeStampCreate(TS(2024, 1, 1, 10, 0, 0, 7));
  EXPECT_EQ(VarCompareValue(b, later), vrLessThan);
  EXPECT_TRUE(later > b);
  // The static_cast is unchecked and relies on the registered type deriving from
  // TPublishableVariantType; the dynamic_cast then confirms the class of the data object.
  auto* type = static_cast<const TPublishableVariantType*>(FindCustomVariantType(VarSQLTimeStamp()));
  auto* data = dynamic_cast<TSQLTimeStampData*>(type->GetInstance(b.Data()));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->GetTimeStamp().Fractions, 5u);
  // An invalid record never becomes a variant; the target keeps its value.
  Variant keep(int32_t{3});
  EXPECT_THROW(VarSQLTimeStampCreate(keep, TS(2024, 13, 1)), EConvertError);
  EXPECT_EQ(keep.AsInteger(), 3);
  VarSQLTimeStampCreate(keep, TS(2024, 12, 1));
  EXPECT_EQ(VarType(keep), VarSQLTimeStamp());
  // No casts: text and numbers do not come out of a timestamp variant.
  EXPECT_THROW(VarToStr(b), EVariantTypeCastError);
  EXPECT_THROW(b.AsDouble(), EVariantTypeCastError);
  EXPECT_THROW(VarCompareValue(b, Variant("2024-01-01")), EVariantTypeCastError);
  // Reading variants as timestamps.
  EXPECT_TRUE(IsSQLTimeStampNull(VarToSQLTimeStamp(Variant())));
  EXPECT_TRUE(IsSQLTimeStampNull(VarToSQLTimeStamp(VarNull())));
  // A Variant built from the day number is read as a date and time, with the half day giving
  // 12:00. An integer is refused further down.
  EXPECT_TRUE(SameRecord(VarToSQLTimeStamp(Variant(EncodeDate(2024, 1, 2) + 0.5)), TS(2024, 1, 2, 12)));
  EXPECT_TRUE(SameRecord(VarToSQLTimeStamp(VarFromDateTime(EncodeDate(2024, 1, 2))), TS(2024, 1, 2)));
  try {
    VarToSQLTimeStamp(Variant("2024-01-02"));
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.GetMessage(), "Invalid variant type cast");
  }
  EXPECT_THROW(VarToSQLTimeStamp(Variant(int32_t{1})), EVariantError);
}

TEST(LxTimeStamp, OffsetVariantType) {
  // Offset variants hold a data object made by their producer.
  auto make = [](const TSQLTimeStampOffset& tso) {
    // The variant takes over the new object. The pointer is filled before the type is set, so if
    // the constructor raises on a bad offset, v is still empty when it is destroyed.
    Variant v;
    v.Data().VPointer = new TSQLTimeStampOffsetData(tso);
    v.Data().VType = VarSQLTimeStampOffset();
    return v;
  };
  Variant a = make(TSO(TS(2024, 1, 1, 12), 2, 0));
  Variant b = make(TSO(TS(2024, 1, 1, 10), 0, 0));
  Variant copy = a;
  EXPECT_NE(copy.Data().VPointer, a.Data().VPointer);
  EXPECT_EQ(VarCompareValue(a, b), vrEqual) << "the same instant";
  Variant c = make(TSO(TS(2024, 1, 1, 12), 0, -30));
  EXPECT_EQ(VarCompareValue(c, a), vrGreaterThan);
  // The offset is not dropped silently: a variant that carries one cannot be read as a plain
  // timestamp.
  EXPECT_THROW(VarToSQLTimeStamp(a), EVariantError);
  EXPECT_THROW({ TSQLTimeStampOffsetData bad(TSO(TS(2024, 1, 1), 15, 0)); }, EConvertError);
  auto* type = static_cast<const TPublishableVariantType*>(FindCustomVariantType(VarSQLTimeStampOffset()));
  auto* data = dynamic_cast<TSQLTimeStampOffsetData*>(type->GetInstance(c.Data()));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->GetTimeStamp().TimeZoneMinute, -30);
  // A by-reference offset variant copies as a value.
  Variant ref = VarFromByRef(VarSQLTimeStampOffset(), &a.Data());
  Variant value;
  // The reference points into a, which must stay alive until this copy is made. The copy then has
  // the plain type, without the by-reference mark.
  VarCopyNoInd(value, ref);
  EXPECT_EQ(VarType(value), VarSQLTimeStampOffset());
  EXPECT_EQ(VarCompareValue(value, b), vrEqual);
}

}  // namespace
