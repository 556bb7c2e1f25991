/*
 * Converts between calendar dates, times of day and the TDateTime double, going through an integer
 * day number in which 0001-01-01 is 1. Encoding turns year, month and day into that number and
 * subtracts DateDelta; decoding rounds the double to a day and a millisecond count first, then
 * splits these by integer arithmetic. Both directions share one sign rule: below zero the time of
 * day is subtracted from the date, so the fraction's magnitude is still the time since midnight.
 */
#include "platform/DateUtils.h"

#include <cmath>
#include <ctime>

namespace {
// First index 1 is a leap year, second index is the month minus 1.
constexpr uint16_t kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                        {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

TDateTime TimeSpecToDateTime(const timespec& ts, bool local) {
  time_t secs = ts.tv_sec;
  tm parts{};
  if (local)
    localtime_r(&secs, &parts);
  else
    gmtime_r(&secs, &parts);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted before encoding.
  TDateTime date = EncodeDate(static_cast<uint16_t>(parts.tm_year + 1900), static_cast<uint16_t>(parts.tm_mon + 1),
                              static_cast<uint16_t>(parts.tm_mday));
  // A leap second can arrive as 60, which EncodeTime would refuse with an exception, so it is held
  // at 59. Nanoseconds are cut to whole milliseconds.
  TDateTime time = EncodeTime(static_cast<uint16_t>(parts.tm_hour), static_cast<uint16_t>(parts.tm_min),
                              static_cast<uint16_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec),
                              static_cast<uint16_t>(ts.tv_nsec / 1000000));
  return ComposeDateTime(date, time);
}
}  // namespace

// 1900 is not a leap year, 2000 is.
bool IsLeapYear(int32_t year) { return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0)); }

uint16_t DaysInAMonth(int32_t year, int32_t month) {
  if (month < 1 || month > 12) return 0;
  return kMonthDays[IsLeapYear(year) ? 1 : 0][month - 1];
}

// Adds the day, the earlier months of the year and the days of the years before it. For 1899-12-30
// that is 364 + 1898 * 365 + 474 - 18 + 4 = 693594, which is DateDelta. The month must be 1 to 12,
// since it steers the table index unchecked.
int32_t DayNumber(int32_t year, int32_t month, int32_t day) {
  const uint16_t* table = kMonthDays[IsLeapYear(year) ? 1 : 0];
  int32_t d = day;
  for (int32_t m = 1; m < month; ++m) d += table[m - 1];
  int32_t y = year - 1;
  return d + y * 365 + y / 4 - y / 100 + y / 400;
}

void DayNumberToDate(int32_t dayNumber, int32_t& year, int32_t& month, int32_t& day) {
  // Civil-from-days on the proleptic Gregorian calendar, shifted so that
  // 0001-01-01 is day 1.
  int64_t z = static_cast<int64_t>(dayNumber) - 1 + 306;  // days since 0000-03-01
  // An era is 400 years or 146097 days; the adjustment makes the division round down for negative
  // z.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. Day number 693594 gives z 693899, era 4, doe
  // 109511 and yoe 299, so y is 1899.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, which puts the leap day at the end of the counted year. With doy 304,
  // mp is 9 and the result is day 30 of month 12.
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  year = static_cast<int32_t>(y + (month <= 2 ? 1 : 0));
}

// Leaves date untouched on failure.
bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month))
    return false;
  date = static_cast<double>(DayNumber(year, month, day) - DateDelta);
  return true;
}

bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& time) {
  if (hour > 23 || min > 59 || sec > 59 || msec > 999) return false;
  // 06:00 gives 21600000 / 86400000 = 0.25.
  time = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day) {
  TDateTime result;
  if (!TryEncodeDate(year, month, day, result)) throw EConvertError("Invalid argument to date encode");
  return result;
}

TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec) {
  TDateTime result;
  if (!TryEncodeTime(hour, min, sec, msec, result)) throw EConvertError("Invalid argument to time encode");
  return result;
}

// Date -1 with time 0.25 gives -1.25. A plain sum, -0.75, would read back as 18:00 on day 0.
TDateTime ComposeDateTime(TDateTime date, TDateTime time) { return date >= 0 ? date + time : date - time; }

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  // Whole days toward zero; the time of day is the magnitude of the fraction.
  double whole = std::trunc(value);
  // A fraction such as 0.9999999999 rounds to 86400000, a full day, which the carry below handles.
  int64_t ms = std::llround(std::fabs(value - whole) * MSecsPerDay);
  int64_t days = static_cast<int64_t>(whole);
  if (ms >= MSecsPerDay) {
    // Rounding carried into the next midnight. The time of day counts
    // forward from the date's midnight for negative values too, so the
    // carry always moves to the following day.
    ms -= MSecsPerDay;
    days += 1;
  }
  return TTimeStamp{static_cast<int32_t>(ms), static_cast<int32_t>(days + DateDelta)};
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
  double days = static_cast<double>(ts.Date - DateDelta);
  double time = static_cast<double>(ts.Time) / MSecsPerDay;
  return days >= 0 ? days + time : days - time;
}

bool TryDecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day) {
  // Turns away NaN, infinities and far values before they reach the integer casts.
  if (!std::isfinite(value) || value < MinDateTime || value >= MaxDateTime + 1) {
    year = month = day = 0;
    return false;
  }
  TTimeStamp ts = DateTimeToTimeStamp(value);
  // The first test still lets through 2958466.5, whose day number 3652060 is one past 9999-12-31.
  if (ts.Date < 1 || ts.Date > DayNumber(9999, 12, 31)) {
    year = month = day = 0;
    return false;
  }
  int32_t y, m, d;
  DayNumberToDate(ts.Date, y, m, d);
  year = static_cast<uint16_t>(y);
  month = static_cast<uint16_t>(m);
  day = static_cast<uint16_t>(d);
  return true;
}

void DecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day) {
  // Outside the calendar's range the parts are zero.
  (void)TryDecodeDate(value, year, month, day);
}

void DecodeTime(TDateTime value, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec) {
  // A value that is not finite reads as midnight. Rounding is shared with TryDecodeDate, so a time
  // that rounds up to 00:00 goes with the following date.
  int32_t ms = std::isfinite(value) ? DateTimeToTimeStamp(value).Time : 0;
  hour = static_cast<uint16_t>(ms / 3600000);
  min = static_cast<uint16_t>(ms / 60000 % 60);
  sec = static_cast<uint16_t>(ms / 1000 % 60);
  msec = static_cast<uint16_t>(ms % 1000);
}

uint16_t DayOfWeek(TDateTime value) {
  // Day number 1 (0001-01-01) was a Monday.
  int32_t date = DateTimeToTimeStamp(value).Date;
  // The remainder of a negative number is negative in C++, so 7 is added before the second
  // remainder. Day number 693594 leaves 6, and the result is 7, Saturday.
  int32_t dow = (date % 7 + 7) % 7;  // 0 = Sunday
  return static_cast<uint16_t>(dow + 1);
}

TDateTime Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimeSpecToDateTime(ts, true);
}

TDateTime NowUTC() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimeSpecToDateTime(ts, false);
}
