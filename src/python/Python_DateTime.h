// The datetime and array classes of the standard library, reached through
// their Python-level classes, and the conversion of a UTC date-time into
// local time by the yearly change-over rules of the process's time zone.
#pragma once

#include "python/Python_Types.h"

#include <cstdint>
#include <string>

// The classes of the datetime module (new references; all NULL when the
// import failed, with the Python error left set).
class TPythonDateTime_CAPI : public TObject {
 public:
  LX_CLASS(TPythonDateTime_CAPI, TObject)
  TPythonDateTime_CAPI();
  ~TPythonDateTime_CAPI() override;
  TPythonDateTime_CAPI(const TPythonDateTime_CAPI&) = delete;
  TPythonDateTime_CAPI& operator=(const TPythonDateTime_CAPI&) = delete;
  bool Loaded() const { return Date && DateTime && Time && TimeDelta && TzInfo && TimeZone; }

  PyObject* Date = nullptr;
  PyObject* DateTime = nullptr;
  PyObject* Time = nullptr;
  PyObject* TimeDelta = nullptr;
  PyObject* TzInfo = nullptr;
  PyObject* TimeZone = nullptr;
};

// The array.array class.
class TPythonArray_CAPI : public TObject {
 public:
  LX_CLASS(TPythonArray_CAPI, TObject)
  TPythonArray_CAPI();
  ~TPythonArray_CAPI() override;
  TPythonArray_CAPI(const TPythonArray_CAPI&) = delete;
  TPythonArray_CAPI& operator=(const TPythonArray_CAPI&) = delete;

  PyObject* Array = nullptr;
};

// The change-overs of one year, as local seconds since 1970-01-01 00:00.
struct TYearlyChanges {
  bool HasDaylightStart = false;
  bool HasStandardStart = false;
  int64_t DaylightStart = 0;
  int64_t StandardStart = 0;
  int64_t StandardOffset = 0;  // seconds, local minus UTC
  int64_t DaylightOffset = 0;
  std::string StandardName;
  std::string DaylightName;
};

// The rules of the process's time zone for a year (1602..30827; other years
// give a record of zeros).
TYearlyChanges GetYearlyChanges(int32_t year);
// 0 standard time, 1 daylight time, 2 a repeated local time (kept in
// standard time), 3 a skipped local time; localSeconds in the standard
// clock.
int32_t DaylightState(const TYearlyChanges& changes, int64_t localSeconds);
// UTC seconds since 1970 to local seconds since 1970.
int64_t UTCToLocal(int64_t utcSeconds);

// Civil dates of seconds since 1970-01-01 and back.
struct TCivilTime {
  int64_t Year;
  int32_t Month, Day, Hour, Minute, Second;
};
TCivilTime CivilFromSeconds(int64_t seconds);
int64_t DaysFromCivil(int64_t year, int32_t month, int32_t day);
