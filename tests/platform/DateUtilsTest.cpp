/*
 * Checks the conversions between calendar fields, TDateTime and TTimeStamp. A TDateTime counts
 * whole days from 1899-12-30, with the time of day as the fraction. The tests centre on values
 * before that day, where the fraction still runs forward, and on rounding to milliseconds that
 * reaches the next day.
 */
#include <gtest/gtest.h>

#include "platform/DateUtils.h"

namespace {

struct DateCase {
  uint16_t y, m, d;
  double value;
};

TEST(DateUtils, EncodeAndDecodeDates) {
  const DateCase cases[] = {
      {1899, 12, 30, 0}, {1900, 1, 1, 2}, {2000, 2, 29, 36585}, {1, 1, 1, -693593},
      {9999, 12, 31, 2958465}, {1899, 1, 1, -363}, {1970, 1, 1, 25569},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.value) << c.y << "-" << c.m << "-" << c.d;
    uint16_t y, m, d;
    DecodeDate(c.value, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  TDateTime out;
  // 1900 is divisible by 100 but not by 400, so it has no February 29.
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, out));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, out));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, out));
  EXPECT_THROW(EncodeDate(2001, 13, 1), EConvertError);
}

TEST(DateUtils, NegativeValuesCountTheTimeForward) {
  // -1.25 is 1899-12-29 06:00.
  uint16_t y, m, d, h, n, s, ms;
  DecodeDate(-1.25, y, m, d);
  DecodeTime(-1.25, h, n, s, ms);
  EXPECT_EQ(d, 29);
  EXPECT_EQ(h, 6);
  // Day -363 at noon is -363.5, not -362.5: before the epoch the time is subtracted from the day
  // number.
  EXPECT_EQ(ComposeDateTime(EncodeDate(1899, 1, 1), EncodeTime(12, 0, 0, 0)), -363.5);
  TTimeStamp ts = DateTimeToTimeStamp(-1.25);
  // DateDelta is the timestamp's day number for 1899-12-30; the time is in milliseconds, six hours
  // being 21600000.
  EXPECT_EQ(ts.Date, DateDelta - 1);
  EXPECT_EQ(ts.Time, 21600000);
  EXPECT_EQ(TimeStampToDateTime(ts), -1.25);
}

TEST(DateUtils, DayOfWeekStartsOnSunday) {
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 18)), 6);  // a Friday
  EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 30)), 7);  // a Saturday
  EXPECT_EQ(DayOfWeek(-1.25), 6);
}

TEST(DateUtils, MillisecondRoundingCarriesIntoTheDay) {
  uint16_t h, n, s, ms;
  DecodeTime(EncodeTime(23, 59, 59, 999), h, n, s, ms);
  EXPECT_EQ(h, 23);
  EXPECT_EQ(ms, 999);
  // Just before a midnight rounds to that midnight, on either side of the
  // epoch: -1.9999999999 is 1899-12-29 23:59:59.99999.
  const struct {
    double value;
    int32_t date;
  } carries[] = {{1.0 - 1e-10, DateDelta + 1}, {-1.9999999999, DateDelta}, {-0.9999999999, DateDelta + 1}};
  // -0.9999999999 belongs to day 0, late in the evening, so it carries up to day 1 although the
  // number is negative.
  for (const auto& c : carries) {
    TTimeStamp ts = DateTimeToTimeStamp(c.value);
    EXPECT_EQ(ts.Date, c.date) << c.value;
    EXPECT_EQ(ts.Time, 0) << c.value;
  }
  uint16_t y, m, d;
  DecodeDate(-1.9999999999, y, m, d);
  EXPECT_EQ(d, 30);
}

}  // namespace
