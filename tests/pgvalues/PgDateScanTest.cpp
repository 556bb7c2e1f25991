/*
 * Checks the scanners that read dates, times, numbers and words from PostgreSQL text, mostly by
 * running tables of texts through PgObjects. Positions count from 1 and are passed by reference: a
 * date or time that parses moves the position past it, and one that returns false leaves it where
 * it was. Bad month names raise EConvertError instead. Where no server style is given, the
 * scanners follow the process-wide format settings, so a test that changes those restores them
 * through a guard.
 */
#include <gtest/gtest.h>

#include <string>

#include "pgvalues/PgObjects.h"

namespace {

// Changes the process default format settings for one test.
class TSettingsGuard {
 public:
  // Copies the settings before the test changes them. The destructor puts them back even when an
  // ASSERT leaves the test early, so later tests in the process see the old values.
  TSettingsGuard() : FSaved(DefaultFormatSettings()) {}
  ~TSettingsGuard() { DefaultFormatSettings() = FSaved; }
  // Both operators reach the live settings, not the saved copy.
  TFormatSettings& operator*() { return DefaultFormatSettings(); }
  TFormatSettings* operator->() { return &DefaultFormatSettings(); }

 private:
  TFormatSettings FSaved;
};

// Style fixes the separator and the form of the month, Order the sequence of the parts: under the
// SQL style "03/05/2024" and "05/03/2024" are both 5 March, told apart only by Order.
struct TDateCase {
  const char* Text;
  uint8_t Style;
  uint8_t Order;
  int32_t Year, Month, Day;
  int32_t Rest;  // position after the scan
};

TEST(PgDateScan, DatePartsInTheOrderOfTheStyle) {
  // Of the two-digit years, 69 becomes 2069, 49 years from 2020; 70 is 50 years from both 1970 and
  // 2070 and takes 1970. The scan stops behind the day: "10000-01-01" has 11 characters, so the
  // position is 12. "BC" stays unread and the year stays positive.
  const TDateCase cases[] = {
      {"2024-03-05", pgDateStyleISO, pgDateOrderYMD, 2024, 3, 5, 11},
      {"05.03.2024", pgDateStyleGerman, pgDateOrderDMY, 2024, 3, 5, 11},
      {"03/05/2024", pgDateStyleSQL, pgDateOrderMDY, 2024, 3, 5, 11},
      {"05/03/2024", pgDateStyleSQL, pgDateOrderDMY, 2024, 3, 5, 11},
      {"03-05-2024", pgDateStylePostgres, pgDateOrderMDY, 2024, 3, 5, 11},
      {"05-MAR-2024", pgDateStyleRedwood, pgDateOrderDMY, 2024, 3, 5, 12},
      {"05-mar-2024", pgDateStyleRedwood, pgDateOrderDMY, 2024, 3, 5, 12},
      // Server rule for two-digit years: the century nearest to 2020.
      {"01/02/69", pgDateStyleSQL, pgDateOrderMDY, 2069, 1, 2, 9},
      {"01/02/70", pgDateStyleSQL, pgDateOrderMDY, 1970, 1, 2, 9},
      {"10000-01-01 00:00", pgDateStyleISO, pgDateOrderYMD, 10000, 1, 1, 12},
      {"0044-03-15 BC", pgDateStyleISO, pgDateOrderYMD, 44, 3, 15, 11},
      // Locale mode: a four-digit year followed by "-" forces year, month, day.
      {"2024-03-05", pgDateStyleNone, pgDateOrderMDY, 2024, 3, 5, 11},
  };
  for (const TDateCase& c : cases) {
    int32_t pos = 1, y = 0, m = 0, d = 0;
    ASSERT_TRUE(PgObjects::ParseDatePart(c.Text, pos, y, m, d, c.Style, c.Order)) << c.Text;
    EXPECT_EQ(y, c.Year) << c.Text;
    EXPECT_EQ(m, c.Month) << c.Text;
    EXPECT_EQ(d, c.Day) << c.Text;
    EXPECT_EQ(pos, c.Rest) << c.Text;
  }
}

TEST(PgDateScan, LocaleModeReadsTheFormatSettings) {
  TSettingsGuard fs;
  fs->DateSeparator = '/';
  // With no style given, the order comes from this format, so "05/03/2024" is 5 March and not 3
  // May.
  fs->ShortDateFormat = "dd/mm/yyyy";
  int32_t pos = 1, y, m, d;
  ASSERT_TRUE(PgObjects::ParseDatePart("05/03/2024", pos, y, m, d, pgDateStyleNone, 0));
  // Packs the three parts into one number, 2024 * 10000 + 3 * 100 + 5, to compare them at once.
  EXPECT_EQ(y * 10000 + m * 100 + d, 20240305);
  // ISO text still reads as year, month, day.
  pos = 1;
  ASSERT_TRUE(PgObjects::ParseDatePart("2024-03-05", pos, y, m, d, pgDateStyleNone, 0));
  EXPECT_EQ(y * 10000 + m * 100 + d, 20240305);
  // A two-digit year in the window of the settings (0: this century).
  fs->TwoDigitYearCenturyWindow = 0;
  pos = 1;
  ASSERT_TRUE(PgObjects::ParseDatePart("05/03/24", pos, y, m, d, pgDateStyleNone, 0));
  uint16_t cy, cm, cd;
  DecodeDate(Now(), cy, cm, cd);
  // Integer division cuts the current year to its century, for example 2031 / 100 * 100 = 2000, so
  // the expectation does not age.
  EXPECT_EQ(y, cy / 100 * 100 + 24);
}

TEST(PgDateScan, DatePartFailures) {
  int32_t pos = 1, y, m, d;
  // Covers empty text, missing parts, a wrong separator and a year too large for 32 bits. Each of
  // them returns false rather than throwing.
  for (const char* text : {"", "2024", "2024-03", "03:04:05", "abc", "2024/03/05", "99999999999-01-01"}) {
    pos = 1;
    EXPECT_FALSE(PgObjects::ParseDatePart(text, pos, y, m, d, pgDateStyleISO, pgDateOrderYMD)) << text;
    EXPECT_EQ(pos, 1) << text;
  }
  pos = 1;
  try {
    // Here the text has the shape of a date but the month is not one of the three-letter names,
    // which raises an exception instead of returning false.
    PgObjects::ParseDatePart("05-March-2024", pos, y, m, d, pgDateStyleRedwood, pgDateOrderDMY);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Month is out of range");
  }
  pos = 1;
  EXPECT_THROW(PgObjects::ParseDatePart("2024-q3-05", pos, y, m, d, pgDateStyleISO, pgDateOrderYMD), EConvertError);
}

// Zone is in seconds, positive east of UTC: +05:30 is 5 * 3600 + 30 * 60 = 19800. Rest is the text
// left unread. ServerMode is off for the rows with AM or PM.
struct TTimeCase {
  const char* Text;
  bool ServerMode;
  int32_t Hour, Minute, Second, Fraction, Zone;
  const char* Rest;
};

TEST(PgDateScan, TimeParts) {
  // Stands for "no zone in the text", which must differ from a real offset of 0 such as the one
  // for LMT.
  const int32_t none = PgNoZoneOffset;
  const TTimeCase cases[] = {
      {"10:20:30.1234567", true, 10, 20, 30, 123456, none, ""},
      {"10:20:30.5", true, 10, 20, 30, 500000, none, ""},
      {"10:20", true, 10, 20, 0, 0, none, ""},
      {"24:00:00", true, 24, 0, 0, 0, none, ""},
      {"10:20:30+05:30", true, 10, 20, 30, 0, 19800, ""},
      {"10:20:30-08", true, 10, 20, 30, 0, -28800, ""},
      {"05:03:58-04:56:02 BC", true, 5, 3, 58, 0, -17762, "BC"},
      {"10:20:30+0530", true, 10, 20, 30, 0, 19800, ""},
      {"24:00:00-15:59", true, 24, 0, 0, 0, -57540, ""},
      {"10:20:30 CEST", true, 10, 20, 30, 0, 7200, ""},
      {"22:04:05.123456 EST", true, 22, 4, 5, 123456, -18000, ""},
      {"05:03:58 LMT BC", true, 5, 3, 58, 0, 0, " BC"},
      // A word that is not a zone stays in the text.
      {"10:20:30 XYZ", true, 10, 20, 30, 0, none, "XYZ"},
      {"12:15 AM", false, 0, 15, 0, 0, none, ""},
      {"12:15 PM", false, 12, 15, 0, 0, none, ""},
      {"1:15 PM", false, 13, 15, 0, 0, none, ""},
      {"PM 1:15", false, 13, 15, 0, 0, none, ""},
      {"1:15 +01 pm", false, 13, 15, 0, 0, 3600, ""},
  };
  for (const TTimeCase& c : cases) {
    // The start values are ones no row expects, so a part the parser forgets to set shows up:
    // "10:20" has to write 0 for the seconds and the fraction, and the no-zone value over the 0 in
    // z.
    int32_t pos = 1, h = -1, n = -1, s = -1, f = -1, z = 0;
    ASSERT_TRUE(PgObjects::ParseTimePart(c.Text, pos, h, n, s, f, z, c.ServerMode)) << c.Text;
    EXPECT_EQ(h, c.Hour) << c.Text;
    EXPECT_EQ(n, c.Minute) << c.Text;
    EXPECT_EQ(s, c.Second) << c.Text;
    EXPECT_EQ(f, c.Fraction) << c.Text;
    EXPECT_EQ(z, c.Zone) << c.Text;
    // Turns the position, counted from 1, into an offset from 0. At the end of the text this gives
    // the empty string.
    EXPECT_EQ(std::string(c.Text).substr(static_cast<size_t>(pos - 1)), c.Rest) << c.Text;
  }
}

TEST(PgDateScan, TimePartFailures) {
  struct TFail {
    const char* Text;
    bool ServerMode;
  };
  // A colon, point or sign must be followed by digits. With AM or PM the hour runs from 1 to 12,
  // so 0 and 13 fail. Offsets end below 16 hours, as -15:59 passes in the test above, and their
  // minutes below 60.
  const TFail cases[] = {
      {"10:", true},           {"10:20:", true},       {"10:20:30.", true},  {"", true},
      {"abc", true},           {"13:15 PM", false},    {"0:15 AM", false},   {"10:20:30+", true},
      {"10:20:30+16:00", true}, {"10:20:30+05:60", true}, {"10:20:30+1234567", true},
  };
  for (const TFail& c : cases) {
    int32_t pos = 1, h, n, s, f, z;
    EXPECT_FALSE(PgObjects::ParseTimePart(c.Text, pos, h, n, s, f, z, c.ServerMode)) << c.Text;
    EXPECT_EQ(pos, 1) << c.Text;
  }
}

TEST(PgDateScan, SmallScanners) {
  int32_t pos = 1, v, n;
  // Two blanks are skipped and four digits read, so the position is 7. The last argument gets the
  // number of digits, leading zeros included: 4 for the value 42.
  EXPECT_TRUE(PgObjects::ScanNumber("  0042x", pos, v, n));
  EXPECT_EQ(v, 42);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(pos, 7);
  pos = 1;
  // One more than the largest 32-bit value fails and leaves the position at 1; the next call
  // relies on that, as it does not reset it.
  EXPECT_FALSE(PgObjects::ScanNumber("2147483648", pos, v, n));
  EXPECT_TRUE(PgObjects::ScanNumber("2147483647", pos, v, n));
  EXPECT_EQ(v, 2147483647);

  pos = 1;
  EXPECT_FALSE(PgObjects::ScanWord("  ab", pos, "abc"));
  EXPECT_EQ(pos, 3);  // the blank skip stays
  EXPECT_FALSE(PgObjects::ScanWord("ab", pos, ""));
  pos = 1;
  // Case is ignored: one blank and eight letters end at position 10.
  EXPECT_TRUE(PgObjects::ScanWord(" InFinity", pos, "INFINITY"));
  EXPECT_EQ(pos, 10);

  pos = 1;
  EXPECT_TRUE(PgObjects::SkipToChar("ab-c", pos, '-'));
  EXPECT_EQ(pos, 3);
  // Starts at 3, finds no "-" and ends one past the text, at 4. Unlike the date and time parts, a
  // failed search does move the position.
  EXPECT_FALSE(PgObjects::SkipToChar("abc", pos, '-'));
  EXPECT_EQ(pos, 4);

  EXPECT_EQ(PgObjects::DateOrderFromFormat("dd/mm/yyyy"), pgDateOrderDMY);
  EXPECT_EQ(PgObjects::DateOrderFromFormat("MM/dd/yy"), pgDateOrderMDY);
  EXPECT_EQ(PgObjects::DateOrderFromFormat("yyyy-mm-dd"), pgDateOrderYMD);
  EXPECT_EQ(PgObjects::DateOrderFromFormat("ee"), pgDateOrderYMD);
  // A format without letters falls back to month, day, year.
  EXPECT_EQ(PgObjects::DateOrderFromFormat("///"), pgDateOrderMDY);
  EXPECT_EQ(PgObjects::DateSeparatorOfStyle(pgDateStyleSQL), '/');
  EXPECT_EQ(PgObjects::DateSeparatorOfStyle(pgDateStyleGerman), '.');
  EXPECT_EQ(PgObjects::DateSeparatorOfStyle(pgDateStylePostgres), '-');
  // Three-letter names match in either case; the full name is refused.
  EXPECT_EQ(PgObjects::MonthFromName("dec"), 12);
  EXPECT_THROW(PgObjects::MonthFromName("DECEMBER"), EConvertError);
  // Digits count from the left: a seventh digit is cut, not rounded, and missing ones are filled
  // with zeros, so "5" is half a second.
  EXPECT_EQ(PgObjects::FractionToMicroseconds("1234567"), 123456);
  EXPECT_EQ(PgObjects::FractionToMicroseconds("5"), 500000);
  EXPECT_EQ(PgObjects::FractionToMicroseconds("000001"), 1);
}

}  // namespace
