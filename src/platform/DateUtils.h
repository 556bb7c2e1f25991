// TDateTime: days since 1899-12-30 as a double. For values before the epoch
// the time of day counts forward from the date's midnight, so -1.25 is
// 1899-12-29 06:00.
#pragma once

#include <cstdint>

#include "platform/SysUtils.h"

using TDateTime = double;

constexpr int32_t DateDelta = 693594;  // days from 0001-01-01 (day 1) to 1899-12-30
constexpr int32_t HoursPerDay = 24;
constexpr int32_t MinsPerDay = 24 * 60;
constexpr int32_t SecsPerDay = 24 * 60 * 60;
constexpr int32_t MSecsPerDay = SecsPerDay * 1000;
constexpr int64_t USecsPerDay = static_cast<int64_t>(MSecsPerDay) * 1000;
constexpr double MinDateTime = -693593.0;           // 0001-01-01
constexpr double MaxDateTime = 2958465.99999999;   // 9999-12-31 23:59:59.999

// The run-time library's time stamp: Date counts days with 0001-01-01 as 1,
// Time milliseconds since midnight.
struct TTimeStamp {
  int32_t Time;
  int32_t Date;
};

bool IsLeapYear(int32_t year);
// Days of the month (1..12) in the year; 0 for a month out of range.
uint16_t DaysInAMonth(int32_t year, int32_t month);

[[nodiscard]] bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& date);
[[nodiscard]] bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& time);
// Raise EConvertError on an invalid argument.
TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day);
TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec);
// Date plus time with the sign convention for dates before the epoch.
TDateTime ComposeDateTime(TDateTime date, TDateTime time);

void DecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day);
// Returns false when the value lies outside 0001-01-01 .. 9999-12-31.
[[nodiscard]] bool TryDecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeTime(TDateTime value, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec);
// 1 = Sunday .. 7 = Saturday.
uint16_t DayOfWeek(TDateTime value);

// Rounds to the millisecond.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(const TTimeStamp& ts);

// Day number (0001-01-01 = 1) of a proleptic Gregorian date; no range check.
int32_t DayNumber(int32_t year, int32_t month, int32_t day);
// Inverse of DayNumber for day numbers >= 1.
void DayNumberToDate(int32_t dayNumber, int32_t& year, int32_t& month, int32_t& day);

// The current local and UTC date-time.
TDateTime Now();
TDateTime NowUTC();
