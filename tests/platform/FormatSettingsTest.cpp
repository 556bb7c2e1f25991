/*
 * Checks the conversion between values and text under a TFormatSettings record: dates and times,
 * floats, integers, booleans and currency. The invariant settings serve as the baseline, and tests
 * change single fields of a copy to show which field steers which rule. Most tests run a table of
 * cases through one function; the parsing tables also hold texts that must be refused. Formatting
 * and parsing share the same fields, so ShortDateFormat decides both how a date is written and in
 * which order its numbers are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/FormatSettings.h"

namespace {

const TFormatSettings& Inv() { return InvariantFormatSettings(); }

// Builds a value from calendar fields, with midnight as the default time. ComposeDateTime joins
// the parts because plain addition would be wrong for days before 1899-12-30, where the time is
// subtracted.
TDateTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0, uint16_t ms = 0) {
  return ComposeDateTime(EncodeDate(y, mo, d), EncodeTime(h, mi, s, ms));
}

TEST(FormatSettings, InvariantSettings) {
  // The tables further down depend on these values; a changed separator or picture here changes
  // their expected texts as well.
  const TFormatSettings& fs = Inv();
  EXPECT_EQ(fs.DecimalSeparator, '.');
  EXPECT_EQ(fs.ThousandSeparator, ',');
  EXPECT_EQ(fs.DateSeparator, '-');
  EXPECT_EQ(fs.TimeSeparator, ':');
  EXPECT_EQ(fs.ShortDateFormat, "yyyy-mm-dd");
  // The mm stands for minutes only because it follows hh.
  EXPECT_EQ(fs.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(fs.ShortTimeFormat, "hh:nn");
  EXPECT_EQ(fs.TimeAMString, "AM");
  EXPECT_EQ(fs.TimePMString, "PM");
  EXPECT_EQ(fs.LongMonthNames[0], "January");
  EXPECT_EQ(fs.ShortDayNames[0], "Sun");
  // A default-constructed record is empty, as the converters' own settings start.
  TFormatSettings empty;
  // A zero character means that there is no separator, and formatting then writes none.
  EXPECT_EQ(empty.DecimalSeparator, '\0');
  EXPECT_TRUE(empty.ShortDateFormat.empty());
}

struct PictureCase {
  const char* name;
  const char* format;
  TDateTime value;
  const char* expected;
};

TEST(FormatSettings, FormatDateTimePictures) {
  const TDateTime v = At(2024, 2, 9, 7, 5, 3, 42);      // a Friday
  const TDateTime pm = At(2024, 12, 31, 13, 45, 0, 0);  // a Tuesday
  // An m means minutes directly after an hour and month otherwise, so in h:m:s mm the last part is
  // the month, 02. An hour uses the 12-hour clock if an am/pm mark follows before the next h: at
  // 13:45, hh h am/pm gives 13 1 pm. Quoted text does not count as such a mark.
  const PictureCase cases[] = {
      {"date letters", "yyyy-mm-dd", v, "2024-02-09"},
      {"short forms", "y/m/d", v, "24-2-9"},
      {"long year of four digits", "yyy", v, "2024"},
      {"month names", "mmm mmmm", v, "Feb February"},
      {"day names", "ddd dddd", v, "Fri Friday"},
      {"aaa and aaaa are day names", "aaa aaaa", v, "Fri Friday"},
      {"m after h is minutes", "hh:mm", v, "07:05"},
      {"m after h:mm:ss stays minutes only right after h", "h:m:s mm", v, "7:5:3 02"},
      {"n and s", "n nn s ss", v, "5 05 3 03"},
      {"long runs count as two digits", "hhhh nnnn ssss", v, "07 05 03"},
      {"milliseconds", "z zz zzz", v, "42 42 042"},
      {"short date nested", "ddddd", v, "2024-02-09"},
      {"long date nested", "dddddd", v, "Friday, February 9, 2024"},
      {"short and long time", "t|tt", v, "07:05|07:05:03"},
      {"c with a time", "c", v, "2024-02-09 07:05:03"},
      {"c at midnight", "c", At(2024, 2, 9), "2024-02-09"},
      {"empty format is c", "", At(2024, 2, 9), "2024-02-09"},
      {"am/pm keeps its case", "h:nn am/pm", pm, "1:45 pm"},
      {"AM/PM upper", "hh:nn AM/PM", At(2024, 1, 1, 0, 5), "12:05 AM"},
      {"a/p", "h a/p", pm, "1 p"},
      {"A/P morning", "h A/P", At(2024, 1, 1, 9), "9 A"},
      {"ampm uses the settings", "h ampm", pm, "1 PM"},
      {"noon is 12 PM", "h AMPM", At(2024, 1, 1, 12), "12 PM"},
      {"hour looks ahead to am/pm", "hh:nn:ss ampm", pm, "01:45:00 PM"},
      {"an h stops the look-ahead", "hh h am/pm", pm, "13 1 pm"},
      {"quoted am/pm does not count", "hh 'am/pm'", pm, "13 am/pm"},
      {"other a is itself", "a", v, "a"},
      {"separators", "yyyy/mm/dd hh:nn", v, "2024-02-09 07:05"},
      {"quoted literals", "'y' \"m\" yyyy", v, "y m 2024"},
      {"unclosed quote takes the rest", "yyyy 'mm dd", v, "2024 mm dd"},
      {"other characters", "[yyyy]", v, "[2024]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, c.value, Inv()), c.expected) << c.name;
}

TEST(FormatSettings, FormatDateTimeNestingStopsAtTwoLevels) {
  TFormatSettings fs = Inv();
  fs.ShortDateFormat = "yyyy c";  // c inside c is a third level
  // The three blanks expected below come from the literal blank in ShortDateFormat, from the inner
  // c and from the outer c.
  fs.LongTimeFormat = "hh";
  // The inner c writes only its blank; the outer one its blank and the time.
  EXPECT_EQ(FormatDateTime("c", At(2024, 1, 1, 10), fs), "2024   10");
  fs.ShortDateFormat = "[ddddd]";  // reaches itself again
  // The ddddd inside the short date would open a third level, so it writes nothing and only the
  // brackets remain. Without the limit this picture would expand forever.
  EXPECT_EQ(FormatDateTime("ddddd", At(2024, 1, 1), fs), "[]");
  // No separator means none written.
  fs.DateSeparator = '\0';
  EXPECT_EQ(FormatDateTime("yyyy/mm", At(2024, 1, 1), fs), "202401");
}

TEST(FormatSettings, DateAndTimeTexts) {
  EXPECT_EQ(DateTimeToStr(At(2024, 2, 9, 7, 5, 3), Inv()), "2024-02-09 07:05:03");
  // At midnight the time is left out, and the text is the date alone.
  EXPECT_EQ(DateTimeToStr(At(2024, 2, 9), Inv()), "2024-02-09");
  EXPECT_EQ(DateToStr(At(2024, 2, 9, 7), Inv()), "2024-02-09");
  EXPECT_EQ(TimeToStr(At(2024, 2, 9, 7, 5, 3), Inv()), "07:05:03");
  // Dates before 1899-12-30 keep their time of day; a rounding up to midnight
  // moves to the next calendar day.
  EXPECT_EQ(DateTimeToStr(-1.25, Inv()), "1899-12-29 06:00:00");
  // The value rounds to the midnight that starts December 30, so the time is dropped too.
  EXPECT_EQ(DateTimeToStr(-1.9999999999, Inv()), "1899-12-30");
  EXPECT_EQ(DateTimeToStr(1.9999999999, Inv()), "1900-01-01");
}

struct ParseCase {
  const char* name;
  const char* text;
  bool ok;
  // Fraction counts microseconds: .25 becomes 250000, and digits past the sixth are cut, so
  // .1234567 gives 123456.
  TDateTimeParts parts;
};

TEST(FormatSettings, ParseDateTimes) {
  // A text without a date gets 1899-12-30, day zero of TDateTime, and a lone number is an hour.
  // With AM, hour 12 becomes 0; with PM it stays 12. Text left over is ignored only after both a
  // date and a time, so +02:00 is skipped without shifting the hour, while an x after a date alone
  // makes the text fail.
  const ParseCase cases[] = {
      {"date", "2024-02-29", true, {2024, 2, 29, 0, 0, 0, 0}},
      {"date and time", "2024-02-29 10:11:12", true, {2024, 2, 29, 10, 11, 12, 0}},
      {"blanks around parts", " 2024 - 02 - 29   10 : 11 ", true, {2024, 2, 29, 10, 11, 0, 0}},
      {"fraction is decimal", "2024-01-02 10:11:12.25", true, {2024, 1, 2, 10, 11, 12, 250000}},
      {"fraction to the microsecond", "10:11:12.1234567", true, {1899, 12, 30, 10, 11, 12, 123456}},
      {"time alone", "23:59:59", true, {1899, 12, 30, 23, 59, 59, 0}},
      {"hour alone is a time", "7", true, {1899, 12, 30, 7, 0, 0, 0}},
      {"pm after", "1:30 PM", true, {1899, 12, 30, 13, 30, 0, 0}},
      {"am before", "AM 12:30", true, {1899, 12, 30, 0, 30, 0, 0}},
      {"pm with the date", "2024-01-02 12:00 pm", true, {2024, 1, 2, 12, 0, 0, 0}},
      {"text after a date and time is ignored", "2024-01-01 12:00:00+02:00", true, {2024, 1, 1, 12, 0, 0, 0}},
      {"feb 29 of a common year", "2023-02-29", false, {}},
      {"hour 24", "24:00", false, {}},
      {"minute 60", "10:60", false, {}},
      {"13 pm", "13:00 PM", false, {}},
      {"other separator", "2024/01/02", false, {}},
      {"trailing text after a time alone", "10:11 x", false, {}},
      {"trailing text after a date", "2024-01-02 x", false, {}},
      {"separator without digits", "10:11:12.", false, {}},
      {"empty", "", false, {}},
      {"iso T", "2024-01-02T10:00", false, {}},
  };
  for (const auto& c : cases) {
    // The fields start at 1, so one that the parser should set to zero but leaves alone is
    // noticed.
    TDateTimeParts p{1, 1, 1, 1, 1, 1, 1};
    bool ok = TryStrToDateTimeParts(c.text, p, Inv());
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(p.Year, c.parts.Year) << c.name;
    EXPECT_EQ(p.Month, c.parts.Month) << c.name;
    EXPECT_EQ(p.Day, c.parts.Day) << c.name;
    EXPECT_EQ(p.Hour, c.parts.Hour) << c.name;
    EXPECT_EQ(p.Minute, c.parts.Minute) << c.name;
    EXPECT_EQ(p.Second, c.parts.Second) << c.name;
    EXPECT_EQ(p.Fraction, c.parts.Fraction) << c.name;
  }
}

TEST(FormatSettings, ParseFollowsTheSettingsDateOrder) {
  TFormatSettings fs = Inv();
  // The order of d, m and y in this picture gives the order of the numbers, while DateSeparator
  // gives the character expected between them.
  fs.ShortDateFormat = "dd.mm.yyyy";
  fs.DateSeparator = '.';
  TDateTime v;
  ASSERT_TRUE(TryStrToDate("09.02.2024", v, fs));
  EXPECT_EQ(v, EncodeDate(2024, 2, 9));
  fs.ShortDateFormat = "mm/dd/yyyy";
  fs.DateSeparator = '/';
  ASSERT_TRUE(TryStrToDate("02/09/2024", v, fs));
  EXPECT_EQ(v, EncodeDate(2024, 2, 9));
  // Two numbers only: the current year.
  ASSERT_TRUE(TryStrToDate("02/09", v, fs));
  uint16_t y, m, d, ny, nm, nd;
  DecodeDate(v, y, m, d);
  DecodeDate(Now(), ny, nm, nd);
  EXPECT_EQ(y, ny);
  EXPECT_EQ(m, 2);
  EXPECT_EQ(d, 9);
  // Two-digit years fall in the window of 50 years before now.
  fs.ShortDateFormat = "yyyy-mm-dd";
  fs.DateSeparator = '-';
  ASSERT_TRUE(TryStrToDate("24-01-02", v, fs));
  DecodeDate(v, y, m, d);
  EXPECT_EQ(y, 2024);
  // A comma as the decimal separator of the seconds.
  fs.DecimalSeparator = ',';
  ASSERT_TRUE(TryStrToTime("10:00:00,5", v, fs));
  // Ten hours and half a second are 36000.5 of the day's 86400 seconds.
  EXPECT_DOUBLE_EQ(v, (36000.5) / 86400.0);
}

TEST(FormatSettings, StrToDateTimeRaises) {
  EXPECT_EQ(StrToDateTime("2024-02-29 12:00", Inv()), At(2024, 2, 29, 12));
  // Noon is half a day, and with no date the day part is 0.
  EXPECT_EQ(StrToTime("12:00", Inv()), 0.5);
  EXPECT_EQ(StrToDate("1899-12-29", Inv()), -1);
  // StrToDate refuses a text with only a time, and StrToTime one with only a date.
  EXPECT_THROW(StrToDate("12:00", Inv()), EConvertError);
  EXPECT_THROW(StrToTime("2024-01-01", Inv()), EConvertError);
  try {
    StrToDateTime("x", Inv());
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.GetMessage(), "\"x\" is an invalid date and time");
  }
  // Before the epoch the time counts forward from the date's midnight.
  EXPECT_EQ(StrToDateTime("1899-12-29 06:00", Inv()), -1.25);
}

struct FloatTextCase {
  double value;
  const char* text;
};

TEST(FormatSettings, FloatToStrGeneralFormat) {
  // Values are written with 15 significant digits, so 0.1 + 0.2 gives 0.3. Plain notation covers
  // up to 15 digits before the point: 999999999999999 is written out, 1E15 is not. On the small
  // side 0.0001 is still plain and 1E-5 is not. Negative zero loses its sign.
  const FloatTextCase cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {100, "100"},
      {1e14, "100000000000000"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1E15"},
      {1e16, "1E16"},
      {1.5e20, "1.5E20"},
      {0.0001, "0.0001"},
      {1e-5, "1E-5"},
      {1.5e-5, "1.5E-5"},
      {-1.25e-10, "-1.25E-10"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.3"},
      {1.7976931348623157e308, "1.79769313486232E308"},
      {5e-324, "4.94065645841247E-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.value, Inv()), c.text) << c.text;
  TFormatSettings comma = Inv();
  comma.DecimalSeparator = ',';
  EXPECT_EQ(FloatToStr(1.5, comma), "1,5");
  // The decimal separator applies to the digits before an exponent as well.
  EXPECT_EQ(FloatToStr(1.5e-7, comma), "1,5E-7");
  // A Single is written from its own digits, not from the widened double.
  EXPECT_EQ(FloatToStr(0.1f, Inv()), "0.1");
  // Widening first would bring up noise digits: 0.1f would read 0.100000001490116.
  EXPECT_EQ(FloatToStr(3.4e38f, Inv()), "3.4E38");
  EXPECT_EQ(FloatToStr(16777216.0f, Inv()), "16777216");
  // Extended values with 15 digits.
  EXPECT_EQ(FloatToStr(1.0L / 3, Inv()), "0.333333333333333");
  // This value is beyond the range of double, so the test needs a long double with a wider
  // exponent.
  EXPECT_EQ(FloatToStr(1e4000L, Inv()), "1E4000");
}

struct FloatParseCase {
  const char* text;
  bool ok;
  double value;
};

TEST(FormatSettings, StrToFloatRules) {
  // Blanks around the number are allowed, blanks inside are not. The point may lead or trail as
  // long as there is a digit, so a lone point fails. A value too small becomes 0, while one too
  // large is refused. Thousand separators are not accepted, nor is hex.
  const FloatParseCase cases[] = {
      {"1.5", true, 1.5},
      {"  -1.5  ", true, -1.5},
      {"+2", true, 2},
      {"1.", true, 1},
      {".5", true, 0.5},
      {"1e3", true, 1000},
      {"1E-3", true, 0.001},
      {"-1.5e+2", true, -150},
      {"0.1", true, 0.1},
      {"1e-400", true, 0},
      {"NAN", true, std::numeric_limits<double>::quiet_NaN()},
      {"inf", true, std::numeric_limits<double>::infinity()},
      {"-INF", true, -std::numeric_limits<double>::infinity()},
      {"1e400", false, 0},
      {"1,5", false, 0},
      {"1,000", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {".", false, 0},
      {"e5", false, 0},
      {"1e", false, 0},
      {"1.5x", false, 0},
      {"--1", false, 0},
      {"0x10", false, 0},
      {"1 5", false, 0},
  };
  for (const auto& c : cases) {
    // No case expects -7, so a result that was never written is noticed.
    double v = -7;
    bool ok = TryStrToFloat(c.text, v, Inv());
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!ok || !c.ok) continue;
    // NaN is unequal even to itself, so it needs a check of its own.
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(v)) << c.text;
    else
      EXPECT_EQ(v, c.value) << c.text;
  }
  TFormatSettings comma = Inv();
  comma.DecimalSeparator = ',';
  double v;
  EXPECT_TRUE(TryStrToFloat("1,5", v, comma));
  EXPECT_EQ(v, 1.5);
  // The settings' separator replaces the point instead of being added to it; TryStrToBool is more
  // lenient.
  EXPECT_FALSE(TryStrToFloat("1.5", v, comma));
  long double x;
  ASSERT_TRUE(TryStrToFloat("1e4000", x, Inv()));
  EXPECT_TRUE(std::isfinite(x));
  float f;
  // The largest float is about 3.4e38, so a text that would fit a double is refused here.
  EXPECT_FALSE(TryStrToFloat("1e39", f, Inv()));
  EXPECT_THROW(StrToFloat("abc", Inv()), EConvertError);
  // Round trip of the general format.
  for (double d : {0.1, 1.0 / 3, 1e-5, 123456.789, -2.5e300}) {
    ASSERT_TRUE(TryStrToFloat(FloatToStr(d, Inv()), v, Inv()));
    // Fifteen digits do not always restore the exact double, as with 1.0 / 3, so the comparison
    // allows a small relative error.
    EXPECT_NEAR(v, d, std::fabs(d) * 1e-14);
  }
}

struct IntParseCase {
  const char* text;
  bool ok;
  int64_t value;
};

TEST(FormatSettings, StrToInt64Rules) {
  // The prefixes $, x and 0x mean hex, & octal and % binary, so &17 is 15 and %101 is 5. A sign
  // goes before the prefix. Leading blanks are skipped, trailing ones refused. Hex follows the
  // signed range too: sixteen F digits are refused instead of wrapping to -1.
  const IntParseCase cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {" \t42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"$1F", true, 31},
      {"x1f", true, 31},
      {"X1F", true, 31},
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"-$10", true, -16},
      {"&17", true, 15},
      {"%101", true, 5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"$7FFFFFFFFFFFFFFF", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"$FFFFFFFFFFFFFFFF", false, 0},
      {"42 ", false, 0},
      {"4 2", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"&8", false, 0},
      {"%2", false, 0},
      {"$G", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = -7;
    bool ok = TryStrToInt64(c.text, v);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok && c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // The limit is on the length of the text, not its value: 255 zeros are read, and one more makes
  // it fail.
  std::string longText(255, '0');
  int64_t v;
  EXPECT_TRUE(TryStrToInt64(longText, v));
  EXPECT_FALSE(TryStrToInt64(longText + "0", v));
}

TEST(FormatSettings, IntegerWidthsAndMessages) {
  int32_t i;
  EXPECT_TRUE(TryStrToInt("2147483647", i));
  EXPECT_EQ(i, INT32_MAX);
  EXPECT_TRUE(TryStrToInt("-2147483648", i));
  EXPECT_FALSE(TryStrToInt("2147483648", i));
  // This is 4294967295, above INT32_MAX, and it is not taken as the bit pattern of -1.
  EXPECT_FALSE(TryStrToInt("$FFFFFFFF", i));
  uint64_t u;
  EXPECT_TRUE(TryStrToUInt64("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_TRUE(TryStrToUInt64("$FFFFFFFFFFFFFFFF", u));
  EXPECT_FALSE(TryStrToUInt64("18446744073709551616", u));
  // A minus sign is refused even where the value would be zero.
  EXPECT_FALSE(TryStrToUInt64("-0", u));
  EXPECT_FALSE(TryStrToUInt64("-1", u));
  try {
    StrToInt("12a");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.GetMessage(), "\"12a\" is an invalid integer");
  }
  EXPECT_THROW(StrToInt64("x"), EConvertError);
  EXPECT_THROW(StrToUInt64("-1"), EConvertError);
  // The smallest value has no positive counterpart in int64_t, so printing cannot rely on negating
  // it.
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(UIntToStr(UINT64_MAX), "18446744073709551615");
}

struct BoolCase {
  const char* text;
  bool ok;
  bool value;
};

TEST(FormatSettings, BooleanText) {
  // The words match in either case, but a blank before them is refused. Other texts are read as
  // numbers, and a nonzero number is true, so -1 and 2.5 both count as true.
  const BoolCase cases[] = {
      {"True", true, true},   {"TRUE", true, true},  {"true", true, true}, {"False", true, false},
      {"false", true, false}, {"1", true, true},     {"0", true, false},   {"-1", true, true},
      {"0.0", true, false},   {"2.5", true, true},   {"yes", false, false}, {"", false, false},
      {" True", false, false},
  };
  for (const auto& c : cases) {
    // Starting from the opposite value exposes a result that was never written.
    bool v = !c.value;
    bool ok = TryStrToBool(c.text, v, Inv());
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok && c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // A point is accepted besides the settings' own separator.
  TFormatSettings comma = Inv();
  comma.DecimalSeparator = ',';
  bool v;
  EXPECT_TRUE(TryStrToBool("0,5", v, comma) && v);
  EXPECT_TRUE(TryStrToBool("0.0", v, comma) && !v);
  EXPECT_THROW(StrToBool("maybe", Inv()), EConvertError);
  // True is written as -1 by default, which TryStrToBool reads back as true; the second argument
  // asks for words instead.
  EXPECT_EQ(BoolToStr(true), "-1");
  EXPECT_EQ(BoolToStr(false, true), "False");
}

struct CurrCase {
  const char* text;
  bool ok;
  int64_t value;
};

TEST(FormatSettings, CurrencyText) {
  // Currency is an int64_t counting ten-thousandths, so 10000 is 1 and the smallest step is
  // 0.0001.
  EXPECT_EQ(CurrToStr(10000, Inv()), "1");
  EXPECT_EQ(CurrToStr(12500, Inv()), "1.25");
  EXPECT_EQ(CurrToStr(-5000, Inv()), "-0.5");
  EXPECT_EQ(CurrToStr(1, Inv()), "0.0001");
  EXPECT_EQ(CurrToStr(INT64_MIN, Inv()), "-922337203685477.5808");
  EXPECT_EQ(CurrToStr(INT64_MAX, Inv()), "922337203685477.5807");
  // A fifth decimal is rounded, with halves going to the even neighbour: 0.00005 is half a unit
  // and gives 0, 0.00015 is one and a half and gives 2. Just above a half goes up as usual. The
  // limits have 19 digits, more than a double can hold, so they come out right only if the digits
  // are kept exactly.
  const CurrCase cases[] = {
      {"1", true, 10000},
      {"1.25", true, 12500},
      {"-0.5", true, -5000},
      {"1.23456", true, 12346},
      {"0.00005", true, 0},  // half to even
      {"0.00015", true, 2},
      {"0.000151", true, 2},
      {"1e-2", true, 100},
      {"1.5E3", true, 15000000},
      {"922337203685477.5807", true, INT64_MAX},
      {"-922337203685477.5808", true, INT64_MIN},
      {"922337203685477.5808", false, 0},
      {"1e20", false, 0},
      {"abc", false, 0},
      {"NAN", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = -7;
    bool ok = TryStrToCurr(c.text, v, Inv());
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok && c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
