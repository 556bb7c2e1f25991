/*
 * Takes class objects from Python's datetime and array modules, and converts UTC seconds to local
 * seconds without touching Python. UTCToLocal drives the conversion: GetYearlyChanges turns the
 * system's time zone rules into that year's two change-over instants and offsets, and
 * DaylightState then tells which offset applies. The zone is asked for again on each conversion,
 * so nothing is cached between calls. The calendar helpers count from 1970-01-01 and round down,
 * which keeps earlier instants right.
 */
#include "python/Python_DateTime.h"

#include "platform/TimeZone.h"

namespace {

PyObject* ImportAttribute(PyObject* module, const char* name) { return PyObject_GetAttrString(module, name); }

// Division rounding down, where C++ rounds toward zero: second -1 must fall on day -1, not on day
// 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// ISO weekday (1 Monday .. 7 Sunday) of a day count since 1970-01-01
// (a Thursday).
int32_t IsoWeekday(int64_t days) { return static_cast<int32_t>((days % 7 + 7 + 3) % 7) + 1; }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table unchecked; TransitionDate rejects other months first.
int32_t MonthDays(int64_t y, int32_t m) {
  static const int32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// The local instant of a yearly rule; false when the rule is empty.
bool TransitionDate(int32_t year, const TSystemTime& s, int64_t& result) {
  if (s.Month == 0 && s.DayOfWeek == 0 && s.Day == 0) return false;
  if (s.Month < 1 || s.Month > 12) return false;
  const int32_t wanted = s.DayOfWeek == 0 ? 7 : s.DayOfWeek;  // Windows 0 Sunday -> ISO 7
  int64_t day = DaysFromCivil(year, s.Month, 1);
  const int32_t first = IsoWeekday(day);
  day += wanted >= first ? wanted - first : wanted - first + 7;
  // Day counts occurrences of the weekday, and 5 stands for the last one. For the fifth Sunday of
  // February 2023 this reaches day 33, and the loop below steps back to the 26th.
  day += (static_cast<int64_t>(s.Day) - 1) * 7;
  const int64_t monthEnd = DaysFromCivil(year, s.Month, MonthDays(year, s.Month));
  while (day > monthEnd) day -= 7;
  result = day * 86400 + static_cast<int64_t>(s.Hour) * 3600 + s.Minute * 60 + s.Second;
  return true;
}

}  // namespace

TPythonDateTime_CAPI::TPythonDateTime_CAPI() {
  TPyRef module(PyImport_ImportModule("datetime"));
  if (!module) return;
  Date = ImportAttribute(module.Get(), "date");
  DateTime = ImportAttribute(module.Get(), "datetime");
  Time = ImportAttribute(module.Get(), "time");
  TimeDelta = ImportAttribute(module.Get(), "timedelta");
  TzInfo = ImportAttribute(module.Get(), "tzinfo");
  TimeZone = ImportAttribute(module.Get(), "timezone");
}

TPythonDateTime_CAPI::~TPythonDateTime_CAPI() {
  // Once the interpreter is finalized its objects must not be touched, so the references are then
  // dropped unreleased.
  if (!Py_IsInitialized()) return;
  for (PyObject* o : {Date, DateTime, Time, TimeDelta, TzInfo, TimeZone}) Py_XDECREF(o);
}

TPythonArray_CAPI::TPythonArray_CAPI() {
  TPyRef module(PyImport_ImportModule("array"));
  if (!module) return;
  Array = ImportAttribute(module.Get(), "array");
}

TPythonArray_CAPI::~TPythonArray_CAPI() {
  if (Py_IsInitialized()) Py_XDECREF(Array);
}

int64_t DaysFromCivil(int64_t y, int32_t m, int32_t d) {
  // Years are counted from March, which puts the leap day last, so month lengths follow one
  // formula: April (1) gives (153 + 2) / 5 = 31 days before it.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

TCivilTime CivilFromSeconds(int64_t seconds) {
  const int64_t days = FloorDiv(seconds, 86400);
  const int64_t rest = seconds - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing: day 1460 of an era is 29 February of year 3, and a
  // bare division by 365 would give year 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int32_t d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  const int32_t m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  TCivilTime t{};
  t.Year = yoe + era * 400 + (m <= 2);
  t.Month = m;
  t.Day = d;
  t.Hour = static_cast<int32_t>(rest / 3600);
  t.Minute = static_cast<int32_t>(rest / 60 % 60);
  t.Second = static_cast<int32_t>(rest % 60);
  return t;
}

TYearlyChanges GetYearlyChanges(int32_t year) {
  TYearlyChanges c;
  if (year <= 1601 || year > 30827) return c;
  TTimeZoneInformation info;
  const TTimeZoneId id = GetTimeZoneInformation(info);
  if (id != tziUnknown) {
    c.HasStandardStart = TransitionDate(year, info.StandardDate, c.StandardStart);
    c.HasDaylightStart = TransitionDate(year, info.DaylightDate, c.DaylightStart);
  }
  // Bias is in minutes to add to local time to get UTC, hence the sign change: a Bias of -60 gives
  // +3600 seconds.
  c.StandardOffset = -static_cast<int64_t>(info.Bias + info.StandardBias) * 60;
  c.DaylightOffset = -static_cast<int64_t>(info.Bias + info.DaylightBias) * 60;
  c.StandardName = info.StandardName;
  c.DaylightName = info.DaylightName;
  return c;
}

int32_t DaylightState(const TYearlyChanges& c, int64_t t) {
  if (!c.HasDaylightStart && !c.HasStandardStart) return 0;
  const int64_t d = c.DaylightOffset - c.StandardOffset;
  if (d > 0) {
    // With a one-hour shift at 02:00, standard clock readings from 02:00 up to 03:00 are skipped;
    // UTCToLocal moves them on by the shift.
    if (c.DaylightStart <= t && t < c.DaylightStart + d) return 3;
    if (c.StandardStart - d <= t && t < c.StandardStart) return 2;
  } else if (d < 0) {
    if (c.DaylightStart + d <= t && t < c.DaylightStart) return 3;
    if (c.StandardStart <= t && t < c.StandardStart - d) return 2;
  }
  if (c.DaylightStart < c.StandardStart) return t >= c.DaylightStart && t < c.StandardStart ? 1 : 0;
  // Daylight time runs over the new year, as in the southern hemisphere, so it covers both ends of
  // the year.
  if (c.DaylightStart > c.StandardStart) return t >= c.DaylightStart || t < c.StandardStart ? 1 : 0;
  return 0;
}

int64_t UTCToLocal(int64_t utcSeconds) {
  const TCivilTime utc = CivilFromSeconds(utcSeconds);
  TYearlyChanges c = GetYearlyChanges(static_cast<int32_t>(utc.Year));
  int64_t local = utcSeconds + c.StandardOffset;
  // The rules are those of the local year, which can differ from the UTC one: 23:30 on 31 December
  // is already next year at +1 hour.
  c = GetYearlyChanges(static_cast<int32_t>(CivilFromSeconds(local).Year));
  const int32_t state = DaylightState(c, local);
  if (state == 1 || state == 3) local += c.DaylightOffset - c.StandardOffset;
  return local;
}
