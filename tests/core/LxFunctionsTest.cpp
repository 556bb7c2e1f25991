/*
 * Drives free helper functions for dates, numbers, BCD, text, GUIDs, events and class membership,
 * mostly through local tables of cases. A loop passes each row to the function under test and
 * compares the result with the expected column. DT, Zone, Bcd and BcdText turn short literals into
 * the library's types, or back into text, so that the rows stay readable. No test leaves state
 * behind for another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cmath>
#include <string>
#include <vector>

#include "core/CLRClasses.h"
#include "core/LxFunctions.h"

namespace {

// Takes plain int so that rows can use bare literals; the narrowing to uint16_t happens here. Date
// and time go through ComposeDateTime instead of being added, because before 1899-12-30 the day
// number is negative while the time still counts forward: 1899-12-29 18:00 is -1.75, and adding -1
// and 0.75 would give -0.25.
TDateTime DT(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  return ComposeDateTime(EncodeDate(static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d)),
                         EncodeTime(static_cast<uint16_t>(h), static_cast<uint16_t>(n), static_cast<uint16_t>(s),
                                    static_cast<uint16_t>(ms)));
}

// ---- change-over dates ----------------------------------------------------------

struct TTransitionCase {
  const char* What;
  // DayOfWeek counts from 0 for Sunday. Week 1 to 4 picks that occurrence in the month and 5 picks
  // the last one. Hour is a signed distance from midnight and may leave the day.
  int32_t Year, Month, DayOfWeek, Week, Hour;
  TDateTime Expected;  // NaN: no such date
};

// The date is found first and the hour added afterwards, so an hour outside 0 to 23 moves the
// result to another day: the fourth Thursday of March 2026 is the 26th, and 50 hours from its
// midnight is the 28th at 02:00. A month, week, weekday or year out of range yields NaN, not a
// nearby date.
TEST(Transitions, DateOfARule) {
  const double nan = std::nan("");
  const TTransitionCase cases[] = {
      {"second Sunday of March 2026", 2026, 3, 0, 2, 2, DT(2026, 3, 8, 2)},
      {"first Sunday of November 2026 (the 1st)", 2026, 11, 0, 1, 2, DT(2026, 11, 1, 2)},
      {"first Sunday of April 2026", 2026, 4, 0, 1, 3, DT(2026, 4, 5, 3)},
      {"last Sunday of March 2026", 2026, 3, 0, 5, 1, DT(2026, 3, 29, 1)},
      {"last Sunday of October 2026", 2026, 10, 0, 5, 0, DT(2026, 10, 25)},
      {"last Thursday of a leap February", 2024, 2, 4, 5, 0, DT(2024, 2, 29)},
      {"last Saturday of a month ending on Saturday", 2026, 10, 6, 5, 12, DT(2026, 10, 31, 12)},
      {"fourth Thursday", 2026, 3, 4, 4, 0, DT(2026, 3, 26)},
      {"first Saturday at 24:00 is Sunday midnight", 2026, 9, 6, 1, 24, DT(2026, 9, 6)},
      {"last Sunday at -1:00 is Saturday 23:00", 2026, 3, 0, 5, -1, DT(2026, 3, 28, 23)},
      {"Thursday at 50:00", 2026, 3, 4, 4, 50, DT(2026, 3, 28, 2)},
      {"before 1899-12-30 the time still counts forward", 1899, 3, 0, 2, 6, DT(1899, 3, 12, 6)},
      {"month 0", 2026, 0, 0, 1, 2, nan},
      {"month 13", 2026, 13, 0, 1, 2, nan},
      {"week 0", 2026, 3, 0, 0, 2, nan},
      {"week 6", 2026, 3, 0, 6, 2, nan},
      {"weekday 7", 2026, 3, 7, 1, 2, nan},
      {"year 0", 0, 3, 0, 1, 2, nan},
      {"year 10000", 10000, 3, 0, 1, 2, nan},
  };
  for (const auto& c : cases) {
    TDateTime d = GetDaylightTransitionDate(c.Year, c.Month, c.DayOfWeek, c.Week, c.Hour, 0, 0, 0);
    // NaN is unequal to everything, itself included, so the rows without a date need their own
    // check. For the others the tolerance of 1e-9 day is less than a tenth of a millisecond.
    if (std::isnan(c.Expected))
      EXPECT_TRUE(std::isnan(d)) << c.What;
    else
      EXPECT_NEAR(d, c.Expected, 1e-9) << c.What;
  }
}

// A rule that does not parse is recorded as a non-fatal failure and tz is returned all the same:
// the ASSERT macros cannot be used in a function that returns a value.
TTimeZoneInformation Zone(const char* rule) {
  TTimeZoneInformation tz;
  EXPECT_TRUE(ParsePosixTZRule(rule, tz)) << rule;
  return tz;
}

// The rule arithmetic on explicit zones, whatever the process zone is.
struct TZoneOffsetCase {
  // A POSIX rule, whose sign runs against Offset below: EST5 lies five hours west and gives
  // -18000, AEST-10 lies ten hours east and gives 36000.
  const char* Rule;
  const char* What;
  TDateTime Value;
  // Chooses the clock on which Value is read, and with it the function under test.
  bool IsUtc;
  // Seconds to add to UTC to get local time.
  int32_t Offset;
};

TEST(Transitions, OffsetsOfExplicitZones) {
  // A change without a written time happens at 02:00 on the clock then in force. In spring that is
  // 02:00 EST or 07:00 UTC, in autumn 02:00 EDT or 06:00 UTC; the UTC rows sit right on these
  // instants and just before them.
  const char* ny = "EST5EDT,M3.2.0,M11.1.0";
  // Daylight time here runs over the new year, so within one calendar year its end comes before
  // its start. The change at 03:00 daylight time, UTC+11, on 2026-04-05 is 16:00 UTC on the day
  // before.
  const char* syd = "AEST-10AEDT,M10.1.0,M4.1.0/3";
  const char* ist = "IST-5:30";
  const TZoneOffsetCase cases[] = {
      {ny, "before spring change", DT(2026, 3, 8, 6, 59, 59, 999), true, -18000},
      {ny, "spring change", DT(2026, 3, 8, 7), true, -14400},
      {ny, "before autumn change", DT(2026, 11, 1, 5, 59, 59, 999), true, -14400},
      {ny, "autumn change", DT(2026, 11, 1, 6), true, -18000},
      {ny, "gap takes the earlier offset", DT(2026, 3, 8, 2, 0), false, -18000},
      {ny, "end of the gap", DT(2026, 3, 8, 3, 0), false, -14400},
      {ny, "repeated hour takes the earlier offset", DT(2026, 11, 1, 1, 59, 59), false, -14400},
      {ny, "after the repeated hour", DT(2026, 11, 1, 2, 0), false, -18000},
      // Before 1899-12-30 a date-time's time of day counts forward from its
      // midnight: the change-overs must still fall on the right instants.
      {ny, "1850 midsummer", DT(1850, 7, 1), true, -14400},
      {ny, "1850 before spring change", DT(1850, 3, 10, 6, 59, 59), true, -18000},
      {ny, "1850 spring change", DT(1850, 3, 10, 7), true, -14400},
      {ny, "1850 before autumn change", DT(1850, 11, 3, 5, 59, 59), true, -14400},
      {ny, "1850 autumn change", DT(1850, 11, 3, 6), true, -18000},
      {ny, "1850 local in the gap", DT(1850, 3, 10, 2, 30), false, -18000},
      {ny, "1850 local after the gap", DT(1850, 3, 10, 3), false, -14400},
      {ny, "1850 local repeated hour", DT(1850, 11, 3, 1, 30), false, -14400},
      {ny, "1850 local after the repeat", DT(1850, 11, 3, 2), false, -18000},
      {syd, "January", DT(2026, 1, 10), true, 39600},
      {syd, "last daylight second", DT(2026, 4, 4, 15, 59, 59), true, 39600},
      {syd, "standard again", DT(2026, 4, 4, 16), true, 36000},
      {syd, "December UTC", DT(2026, 12, 31, 23), true, 39600},
      {syd, "local Christmas", DT(2026, 12, 25, 12), false, 39600},
      {syd, "local midwinter", DT(2026, 6, 21, 12), false, 36000},
      {syd, "1850 local new year", DT(1850, 1, 1, 0, 30), false, 39600},
      {syd, "1850 before autumn change", DT(1850, 4, 6, 15, 59, 59), true, 39600},
      {syd, "1850 autumn change", DT(1850, 4, 6, 16), true, 36000},
      {ist, "no daylight time", DT(2026, 6, 1), true, 19800},
      {ist, "no daylight time, local", DT(2026, 1, 1), false, 19800},
  };
  for (const auto& c : cases) {
    TTimeZoneInformation tz = Zone(c.Rule);
    int32_t offset = c.IsUtc ? GetUtcOffsetAtUtcTime(tz, true, c.Value) : GetUtcOffsetAtLocalTime(tz, true, c.Value);
    EXPECT_EQ(offset, c.Offset) << c.Rule << ": " << c.What;
    // The same value with the daylight flag off must give the standard offset all year. Bias is in
    // minutes and is added to local time to get UTC, hence the sign change: a Bias of 300 gives
    // -18000.
    int32_t plain = c.IsUtc ? GetUtcOffsetAtUtcTime(tz, false, c.Value) : GetUtcOffsetAtLocalTime(tz, false, c.Value);
    EXPECT_EQ(plain, -tz.Bias * 60) << c.Rule << ": " << c.What << " without daylight";
  }
  TDateTime start, end;
  // A zone without daylight time has no change-overs, and both results are then NaN.
  GetDaylightTransitions(Zone(ist), 2026, start, end, true);
  EXPECT_TRUE(std::isnan(start));
  EXPECT_TRUE(std::isnan(end));
  GetDaylightTransitions(Zone(syd), 2026, start, end, true);
  // Both change-overs are local clock times, the start read on standard time and the end on
  // daylight time. The comparison is exact, so the result must be the very double that DT builds.
  EXPECT_EQ(start, DT(2026, 10, 4, 2));
  EXPECT_EQ(end, DT(2026, 4, 5, 3));
}

// ---- date-time spans and HTTP dates ---------------------------------------------

struct TSpanCase {
  TDateTime Value;
  // A plain signed number of days: -1.5 is 36 hours back, whatever the sign of Value.
  double Span;
  TDateTime Expected;
  const char* What;
};

// Below zero the whole part of a date-time counts days back while its fraction still counts time
// forward. So -1.25 is 06:00 on 1899-12-29, and twelve hours later is -1.75; ordinary addition
// would give -0.75, which is 18:00 on the following day.
TEST(DateTimeSpan, AddsAcrossTheEpoch) {
  const TSpanCase cases[] = {
      {-1.25, 0.5, -1.75, "day before the epoch, 06:00 + 12 h = 18:00"},
      {1.25, 0.5, 1.75, "plain addition"},
      {0.75, 0.5, 1.25, "carry into the next day"},
      {0.25, -0.5, -1.75, "borrow across the epoch"},
      {1.25, -1.5, -1.75, "36 h back from 12-31 06:00"},
      {0.75, -2.25, -2.5, "54 h back from 12-30 18:00"},
      {-1.75, 1.0, 0.75, "a day forward onto the epoch day"},
      {-1.25, -1.0, -2.25, "a day back keeps the time of day"},
      {-2.5, 0.25, -2.75, "earlier day, later time"},
      {46000.5, -46000.5, 0.0, "back to the epoch"},
  };
  for (const auto& c : cases) EXPECT_NEAR(AddDateTimeSpan(c.Value, c.Span), c.Expected, 1e-12) << c.What;
  // -693593.5 is noon on the lowest day, and a full day back stops at -693593.99999999 instead of
  // reaching day -693594. Six hours forward stays within the day and gives -693593.75. Doubles of
  // this size lie about 1e-10 apart, so the tolerance of 1e-12 in effect demands the exact value.
  EXPECT_NEAR(AddDateTimeSpanClamped(-693593.5, -1.0), -693593.99999999, 1e-12);
  EXPECT_NEAR(AddDateTimeSpanClamped(-693593.5, 0.25), -693593.75, 1e-12);
  EXPECT_NEAR(AddDateTimeSpanClamped(10.5, 1.0), 11.5, 1e-12);
}

// Day and time parts are padded to two digits, but the year is written as it is, 999 in one row.
// The last row adds 0.6 ms to 23:59:59.999; rounding to the millisecond has to happen before the
// value is split, so that the carry reaches the date and the weekday as well.
TEST(HttpDate, Text) {
  const struct {
    TDateTime Value;
    const char* Expected;
  } cases[] = {
      {DT(1994, 11, 6, 8, 49, 37), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {DT(2000, 2, 29), "Tue, 29 Feb 2000 00:00:00 GMT"},
      {DT(2026, 12, 31, 23, 59, 59), "Thu, 31 Dec 2026 23:59:59 GMT"},
      {DT(2026, 1, 3, 9, 5, 7), "Sat, 03 Jan 2026 09:05:07 GMT"},
      {DT(1899, 12, 29, 18), "Fri, 29 Dec 1899 18:00:00 GMT"},
      {DT(999, 6, 1, 12), "Sat, 01 Jun 999 12:00:00 GMT"},
      {DT(2026, 3, 2, 23, 59, 59, 999) + 0.6 / 86400000, "Tue, 03 Mar 2026 00:00:00 GMT"},  // rounds as a whole
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeToHttpDate(c.Value), c.Expected);
  // A value that is no date raises instead of producing text.
  EXPECT_THROW(DateTimeToHttpDate(std::nan("")), EAssertionFailed);
  EXPECT_THROW(DateTimeToHttpDate(MaxDateTime + 5), EAssertionFailed);
  EXPECT_EQ(TwoDigitStr(0), "00");
  EXPECT_EQ(TwoDigitStr(9), "09");
  EXPECT_EQ(TwoDigitStr(10), "10");
  EXPECT_EQ(TwoDigitStr(99), "99");
}

// ---- numbers ---------------------------------------------------------------------

TEST(Numbers, PowerOf10) {
  const struct {
    uint32_t N;
    double Expected;
  } cases[] = {{0, 1}, {1, 10}, {15, 1e15}, {18, 1e18}, {19, 1e19}, {20, 1e20}, {36, 1e36}, {37, 1e37}, {300, 1e300}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(PowerOf10(c.N), c.Expected) << c.N;
  // EXPECT_DOUBLE_EQ above tolerates a few units in the last place; this value must match to the
  // bit.
  EXPECT_EQ(PowerOf10(20), 1e20);
  // Too large an exponent gives infinity. UINT32_MAX also shows that the exponent is not taken as
  // signed, since -1 would give 0.1.
  EXPECT_TRUE(std::isinf(PowerOf10(400)));
  EXPECT_TRUE(std::isinf(PowerOf10(UINT32_MAX)));
}

// The expected values follow from multiplying in the prime factors up to 7, the largest first,
// while the product stays within the limit. For 30 and limit 12 that takes 5, skips 3 because 15
// is too large, then takes 2 and gives 10. Zero needs its own way out because every factor divides
// it without end.
TEST(Numbers, SmallFactorDivisor) {
  const struct {
    int32_t N, Limit, Expected;
    const char* What;
  } cases[] = {
      {360, 100, 90, "5 x 3 x 3 x 2"},
      {49, 7, 7, "reaching the limit ends the search"},
      {11, 100, 1, "no small factor"},
      {30, 12, 10, "a factor that does not fit leaves room for a smaller one"},
      {1000, 1000, 1000, "the whole number"},
      {1024, 100, 64, "powers of two"},
      {7 * 7 * 7, 48, 7, "7 x 7 exceeds the limit"},
      {100, 1, 1, "limit 1"},
      {100, 0, 1, "limit 0"},
      {0, 100, 1, "n = 0 does not loop"},
      {-60, 100, 1, "negative n"},
      {INT_MAX - 1, INT_MAX, 126, "2 x 3 x 3 x 7 of 2 x 3 x 3 x 7 x 11 x 31 x 151 x 331"},
      {1 << 30, INT_MAX, 1 << 30, "large powers without overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetSmallFactorDivisor(c.N, c.Limit), c.Expected) << c.What;
}

TEST(Ticks, Intervals) {
  // The counter wraps at 2^32, and unsigned subtraction gives the elapsed ticks across the wrap: 6
  // up to the wrap and 5 after it make 11. The earlier reading comes first.
  EXPECT_EQ(GetTickInterval(4294967290u, 5u), 11u);
  EXPECT_EQ(GetTickInterval(5u, 4294967290u), 4294967285u);
  EXPECT_EQ(GetTickInterval(100u, 100u), 0u);
  EXPECT_EQ(GetTickInterval64(1000, 4000000000000ull), 3999999999000ull);
}

// ---- BCD ---------------------------------------------------------------------------

// A BCD from decimal text such as "-12.340": precision = all digits written.
TBcd Bcd(const std::string& text) {
  TBcd b{};
  size_t i = 0;
  if (text[0] == '-') {
    b.SignSpecialPlaces = 0x80;
    i = 1;
  }
  int32_t digits = 0, places = 0;
  bool fraction = false;
  for (; i < text.size(); ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    SetBcdDigit(b, digits++, static_cast<uint8_t>(text[i] - '0'));
    if (fraction) ++places;
  }
  b.Precision = static_cast<uint8_t>(digits);
  // The sign is the top bit and the number of places sits below it, so the two are joined by OR:
  // "-12.340" ends up as 0x83.
  b.SignSpecialPlaces = static_cast<uint8_t>(b.SignSpecialPlaces | places);
  return b;
}

// Writes the digits as stored, zeros included, so a test sees the shape as well as the value. The
// point goes before digit number intDigits: without integer digits the text begins with it, as in
// ".50", and without places it never appears.
std::string BcdText(const TBcd& b) {
  std::string s = BcdIsNegative(b) ? "-" : "";
  int32_t intDigits = b.Precision - BcdPlaces(b);
  for (int32_t i = 0; i < b.Precision; ++i) {
    if (i == intDigits) s += '.';
    s += static_cast<char>('0' + BcdDigit(b, i));
  }
  return s;
}

// Leading zeros and trailing zeros of the fraction do not count, while zeros that end the integer
// part do: 1200.50 has precision 5 and scale 1, 0.05 has precision 1 and scale 2. Zero has
// precision 0, and a fraction made of zeros still leaves an integer.
TEST(BcdDigits, PrecisionScaleAndInteger) {
  const struct {
    const char* Text;
    int32_t Precision, Scale;
    bool Integer;
  } cases[] = {
      {"1200", 4, 0, true},        {"1200.50", 5, 1, false},  {"0.05", 1, 2, false},
      {"0.0500", 1, 2, false},     {"123.40", 4, 1, false},   {"123.00", 3, 0, true},
      {"0000", 0, 0, true},        {"0.000", 0, 0, true},     {"00120", 3, 0, true},
      {"-7.5", 2, 1, false},       {"0001.0001", 5, 4, false}, {"9", 1, 0, true},
  };
  for (const auto& c : cases) {
    TBcd b = Bcd(c.Text);
    EXPECT_EQ(LxFunctions::BcdPrecision(b), c.Precision) << c.Text;
    EXPECT_EQ(LxFunctions::BcdScale(b), c.Scale) << c.Text;
    EXPECT_EQ(IsBcdInteger(b), c.Integer) << c.Text;
  }
  TBcd full{};  // 64 nines with 63 places
  full.Precision = 64;
  full.SignSpecialPlaces = 63;
  for (int i = 0; i < 64; ++i) SetBcdDigit(full, i, 9);
  EXPECT_EQ(LxFunctions::BcdPrecision(full), 64);
  EXPECT_EQ(LxFunctions::BcdScale(full), 63);
  full.Precision = 200;  // a damaged record reads no further than its 64 digits
  EXPECT_EQ(LxFunctions::BcdPrecision(full), 64);
  EXPECT_FALSE(IsBcdInteger(full));
}

// Digits keep their distance from the decimal point while the shape around them changes. Precision
// minus Places is the room for integer digits, so 12.34 in the shape 3,2 keeps one of them and
// becomes 2.34. The function returns false as soon as a non-zero digit is lost; dropped zeros do
// not matter.
TEST(BcdDigits, NormalizeRelaysWithoutRounding) {
  const struct {
    const char* In;
    int32_t Precision, Places;
    const char* Out;
    bool Exact;
  } cases[] = {
      {"12.345", 4, 2, "12.34", false},        // cut, not rounded
      {"12.340", 4, 2, "12.34", true},
      {"12.34", 6, 3, "012.340", true},        // more integer and fraction digits
      {"12.34", 3, 1, "12.3", false},
      {"12.34", 3, 2, "2.34", false},          // a leading digit lost
      {"012.34", 4, 2, "12.34", true},         // a leading zero dropped
      {"-5.5", 4, 1, "-005.5", true},          // sign kept
      {"1.5", 2, 2, ".50", false},             // the integer digit lost
      {"123", 3, 0, "123", true},              // same shape
      {"0.001", 2, 2, ".00", false},
      {"99", 64, 10, "", true},
  };
  for (const auto& c : cases) {
    TBcd out;
    // Fills out with sevens, so that a digit NormalizeBcd fails to write shows up in the zero
    // check at the end of the loop.
    std::memset(&out, 0x77, sizeof out);
    bool exact = LxFunctions::NormalizeBcd(Bcd(c.In), out, c.Precision, c.Places);
    EXPECT_EQ(exact, c.Exact) << c.In << " -> " << c.Precision << "," << c.Places;
    EXPECT_EQ(out.Precision, c.Precision) << c.In;
    EXPECT_EQ(BcdPlaces(out), c.Places) << c.In;
    // An empty Out means the text is not compared, as for the 64-digit shape; its precision,
    // places and flag are still checked.
    if (*c.Out) {
      EXPECT_EQ(BcdText(out), c.Out) << c.In;
    }
    for (int32_t i = c.Precision; i < 64; ++i) EXPECT_EQ(BcdDigit(out, i), 0) << c.In << " nibble " << i;
  }
  // Shapes that cannot be held leave out untouched.
  for (auto [precision, places] : {std::pair{65, 0}, std::pair{-1, 0}, std::pair{10, -1}, std::pair{64, 64}}) {
    // Starts from a known value, so that a write before the refusal would show. The shape 64,64 is
    // refused although 2,2 is accepted above: 63 places is the most seen in a valid record.
    TBcd out = Bcd("4.2");
    EXPECT_FALSE(LxFunctions::NormalizeBcd(Bcd("1.5"), out, precision, places)) << precision << "," << places;
    EXPECT_EQ(BcdText(out), "4.2");
  }
}

// ---- text and bytes -----------------------------------------------------------------

TEST(Text, DequoteStr) {
  const struct {
    const char* In;
    char Quote;
    const char* Out;
  } cases[] = {
      {"'it''s'", '\'', "it's"}, {"abc", '\'', "abc"},     {"''", '\'', ""},       {"'a'b", '\'', "'a'b"},
      {"\"x\"", '"', "x"},       {"'x'", '"', "'x'"},      {"", '\'', ""},         {"''''", '\'', "'"},
      {"'a''b''c'", '\'', "a'b'c"}, {"'abc", '\'', "abc"}, {"'a'b'", '\'', "a"},   {"a'b'", '\'', "a'b'"},
  };
  for (const auto& c : cases) {
    // The old content must be replaced, also where the result is empty.
    std::string result = "junk";
    DequoteStr(c.In, c.Quote, result);
    EXPECT_EQ(result, c.Out) << c.In;
  }
  std::string same = "'q'";
  DequoteStr(same, '\'', same);  // the result may be the text itself
  EXPECT_EQ(same, "q");
}

TEST(Text, SwapUtf16Bytes) {
  // Odd counts leave the last byte where it is, in the copying form as well as in place. Both
  // buffers have one byte more than count, which catches a write past the end.
  for (size_t count = 0; count <= 11; ++count) {
    std::vector<uint8_t> buf(count + 1), expected(count + 1);
    for (size_t i = 0; i <= count; ++i) buf[i] = static_cast<uint8_t>(i + 1);
    expected = buf;
    for (size_t i = 0; i + 1 < count; i += 2) std::swap(expected[i], expected[i + 1]);
    // 0xEE cannot come from the source, whose bytes run from 1 to 12.
    std::vector<uint8_t> copy(count + 1, 0xEE);
    SwapUtf16BytesTo(buf.data(), copy.data(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(copy[i], expected[i]) << count << "@" << i;
    EXPECT_EQ(copy[count], 0xEE) << "wrote past " << count;
    SwapUtf16Bytes(buf.data(), count);
    EXPECT_EQ(buf, expected) << count;
  }
}

TEST(Text, SmallHelpers) {
  std::string s = "old";
  FillStringOfChar('x', 3, s);
  EXPECT_EQ(s, "xxx");
  FillStringOfChar('x', 0, s);
  EXPECT_EQ(s, "");
  FillStringOfChar('x', -4, s);
  EXPECT_EQ(s, "");

  // The length is given because the set contains a zero character, at which a plain literal would
  // end. \xFF and \x80 cover characters that are negative where char is signed.
  TCharSet set = MakeCharSet(std::string("az\xFF\0", 4));
  EXPECT_TRUE(InCharSet('a', set));
  EXPECT_TRUE(InCharSet('z', set));
  EXPECT_TRUE(InCharSet('\xFF', set));
  EXPECT_TRUE(InCharSet('\0', set));
  EXPECT_FALSE(InCharSet('b', set));
  EXPECT_FALSE(InCharSet('\x80', set));

  // Without the delimiter, or with an empty one, the whole text is returned; otherwise the first
  // occurrence counts.
  const struct {
    const char *Text, *Delimiter, *Out;
  } before[] = {{"key=value", "=", "key"}, {"novalue", "=", "novalue"}, {"a::b::c", "::", "a"},
                {"=x", "=", ""},           {"abc", "", "abc"},         {"", "=", ""}};
  for (const auto& c : before) {
    CopyBefore(c.Text, c.Delimiter, s);
    EXPECT_EQ(s, c.Out) << c.Text;
  }

  char buf[8];
  EXPECT_EQ(PtrOffset(static_cast<void*>(buf), 5), buf + 5);
  EXPECT_EQ(PtrOffset(static_cast<const void*>(buf + 5), -5), buf);
}

// The braces are required, and bad text gives false instead of an exception. D4 holds the last
// eight bytes in the order they are written.
TEST(Guids, TryStrToGuidNeverRaises) {
  TGUID g{};
  EXPECT_TRUE(TryStrToGuid("{00000000-0000-0000-C000-000000000046}", g));
  EXPECT_EQ(g.D4[0], 0xC0);
  EXPECT_EQ(g.D4[7], 0x46);
  EXPECT_FALSE(TryStrToGuid("00000000-0000-0000-C000-000000000046", g));
  EXPECT_FALSE(TryStrToGuid("", g));
}

// ---- methods, events, classes -----------------------------------------------------------

TEST(Methods, SameMethod) {
  int a = 0, b = 0;
  TMethod::TCode code = [](void*) {};
  TMethod::TCode other = [](void* data) { ++*static_cast<int*>(data); };
  TMethod m1{&a, code}, m2{&a, code}, m3{&b, code}, m4{&a, other};
  EXPECT_TRUE(SameMethod(m1, m2));
  EXPECT_FALSE(SameMethod(m1, m3));
  EXPECT_FALSE(SameMethod(m1, m4));
  EXPECT_TRUE(SameMethod(TMethod{}, TMethod{}));
}

// The argument is the initial state. A successful wait does not consume the signal; it lasts until
// ResetEvent.
TEST(Events, CreateEventObject) {
  auto set = CreateEventObject(true);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->WaitFor(0), wrSignaled);
  EXPECT_EQ(set->WaitFor(0), wrSignaled);  // manual reset: stays set
  set->ResetEvent();
  EXPECT_EQ(set->WaitFor(0), wrTimeout);
  auto unset = CreateEventObject(false);
  EXPECT_EQ(unset->WaitFor(1), wrTimeout);
  unset->SetEvent();
  EXPECT_EQ(unset->WaitFor(0), wrSignaled);
}

// With TDog and TCat this forms a small tree that offers an ancestor, a sibling and a root to test
// against.
class TAnimal : public TObject {
 public:
  LX_CLASS(TAnimal, TObject)
};
class TDog : public TAnimal {
 public:
  LX_CLASS(TDog, TAnimal)
};
class TCat : public TAnimal {
 public:
  LX_CLASS(TCat, TAnimal)
};

// IsClassByNameOf and IsClass compare names up the ancestor chain, so they accept a class record
// of the same name from elsewhere. IsClassByRef compares the records themselves and refuses it. A
// null object or class is answered with false by all three.
TEST(Classes, MembershipByNameAndByIdentity) {
  TDog dog;
  TCat cat;
  // A class of the same name compiled into another module: another identity.
  static const TClassInfo otherAnimal{"TAnimal", TObject::StaticClassInfo()};
  const struct {
    const TObject* Obj;
    const TClassInfo* Cls;
    bool ByName, ByRef;
    const char* What;
  } cases[] = {
      {&dog, TDog::StaticClassInfo(), true, true, "own class"},
      {&dog, TAnimal::StaticClassInfo(), true, true, "ancestor"},
      {&dog, TObject::StaticClassInfo(), true, true, "root"},
      {&dog, TCat::StaticClassInfo(), false, false, "sibling"},
      {&cat, TDog::StaticClassInfo(), false, false, "other sibling"},
      {&dog, &otherAnimal, true, false, "same name, other module"},
      {nullptr, TObject::StaticClassInfo(), false, false, "nil object"},
      {&dog, nullptr, false, false, "nil class"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsClassByNameOf(c.Obj, c.Cls), c.ByName) << c.What;
    EXPECT_EQ(IsClass(c.Obj, c.Cls), c.ByName) << c.What;
    EXPECT_EQ(IsClassByRef(c.Obj, c.Cls), c.ByRef) << c.What;
  }
  EXPECT_TRUE(IsClass<TAnimal>(&dog));
  EXPECT_FALSE(IsClass<TCat>(&dog));
  EXPECT_FALSE(IsClassByName(nullptr, "TObject"));
  EXPECT_FALSE(IsClassByName(nullptr, ""));
  EXPECT_TRUE(IsClassByName(&dog, "TAnimal"));
  EXPECT_FALSE(IsClassByName(&dog, "tanimal"));  // case-sensitive
  EXPECT_FALSE(IsClassByName(&dog, "TAnima"));
}

}  // namespace

namespace {

// The result counts the closing zero, and that byte is reserved before characters are placed: the
// full text needs 10 + 1 = 11. With 10 bytes the first three characters take 6, the four-byte one
// no longer fits beside the zero, and the result is 7.
TEST(LxFunctionsText, UnicodeToUtf8WritesWholeCharactersAndTheZero) {
  const std::u16string text = u"a\u00e9\u20ac\U0001F600";  // 1 + 2 + 3 + 4 bytes
  // Larger than the largest destBytes, so the byte just behind the destination can be checked.
  char buf[20];
  struct Case {
    int32_t destBytes;
    int32_t result;
    const char* expected;
  };
  const Case cases[] = {
      {16, 11, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {11, 11, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {10, 7, "a\xC3\xA9\xE2\x82\xAC"},  // the emoji does not fit whole
      {3, 2, "a"},
      {1, 1, ""},
  };
  for (const auto& c : cases) {
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(UnicodeToUtf8(buf, c.destBytes, text.data(), static_cast<int32_t>(text.size())), c.result)
        << c.destBytes;
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(buf[c.destBytes], 'x') << "wrote past the destination";
  }
  EXPECT_EQ(UnicodeToUtf8(buf, 0, text.data(), 2), 0);
  // A null destination measures instead of writing and returns the size needed, zero included.
  // With a real buffer of size 0 the result is 0.
  EXPECT_EQ(UnicodeToUtf8(nullptr, 0, text.data(), static_cast<int32_t>(text.size())), 11);
}

TEST(LxFunctionsText, Utf8RoundTripAndAnsiEncoding) {
  std::string utf8;
  Utf8Encode(u"K\u00f6ln \u20ac", utf8);
  EXPECT_EQ(utf8, "K\xC3\xB6ln \xE2\x82\xAC");
  std::u16string wide;
  Utf8ToWideString(utf8, wide);
  EXPECT_EQ(wide, u"K\u00f6ln \u20ac");
  // A byte that cannot occur in UTF-8 becomes the replacement character U+FFFD instead of raising.
  Utf8ToWideString("a\xFF", wide);
  EXPECT_EQ(wide, u"a\uFFFD");
  ASSERT_NE(GetAnsiEncoding(), nullptr);
  EXPECT_EQ(GetAnsiEncoding(), Encoding::GetEncoding(0));
}

}  // namespace
