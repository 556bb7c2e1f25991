// Time-zone information from the C library's zone data: the zone's rule in
// the shape of the system time-zone record (a standard offset, a daylight
// offset and the two yearly change-over rules), and the offset actually in
// force at a given instant.
//
// Nothing here keeps state of its own: every call reads the zone afresh, so
// the functions are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateUtils.h"

// A yearly change-over rule: Month (1..12; 0 = no rule), DayOfWeek
// (0 = Sunday), Day = week index 1..5 (5 = the last such weekday of the
// month), and the local time of day of the change. Hour may lie outside
// 0..23 (-167..167) for zones that change at, say, 25:00 or -1:00; Minute
// and Second are then still 0..59 and add to Hour. Year is always 0 (every
// year).
struct TSystemTime {
  uint16_t Year;
  uint16_t Month;
  uint16_t DayOfWeek;
  uint16_t Day;
  int16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint16_t Milliseconds;
};

// All biases in minutes, UTC = local + Bias (+ DaylightBias in daylight
// time). DaylightDate.Month = 0: the zone has no daylight time.
// StandardDate is the change from daylight to standard time, in the daylight
// clock; DaylightDate the change from standard to daylight time, in the
// standard clock.
struct TTimeZoneInformation {
  int32_t Bias = 0;
  std::string StandardName;
  TSystemTime StandardDate{};
  int32_t StandardBias = 0;
  std::string DaylightName;
  TSystemTime DaylightDate{};
  int32_t DaylightBias = 0;
};

enum TTimeZoneId { tziUnknown = 0, tziStandard = 1, tziDaylight = 2 };

// Reads the zone of this process afresh: the POSIX rule of the TZ variable,
// or the rule at the end of the zone file that TZ names (under TZDIR or
// /usr/share/zoneinfo; /etc/localtime when TZ is unset), in the order the C
// library itself uses. A zone without a usable rule gets its standard
// offset only. Answers tziUnknown for a zone without daylight time, else
// whether daylight time is in force now.
TTimeZoneId GetTimeZoneInformation(TTimeZoneInformation& info);

// Parses a POSIX TZ rule such as "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30" or
// "IST-5:30". The rule's offsets have the POSIX sign (positive west of
// Greenwich), which is the sign of Bias. Change-over rules in the Jn and n
// forms (day of the year) have no place in the record: such a zone gets its
// offsets but no daylight rule. A daylight name without rules takes the
// customary "M3.2.0,M11.1.0". Answers false, leaving info untouched, for
// text that is not a complete rule.
[[nodiscard]] bool ParsePosixTZRule(std::string_view rule, TTimeZoneInformation& info);

// The POSIX rule at the end of a zone file's contents (TZif version 2 or
// later). False when the data is not such a file or is cut short; true with
// an empty rule when the file has none.
[[nodiscard]] bool ExtractTZifFooter(std::string_view data, std::string& rule);

// True when the C library reports daylight time in force now.
bool IsDaylightTimeNow();

// The offset (local minus UTC, seconds) in force at the instant unixSeconds
// by the C library's full zone history; isDaylight (when given) receives the
// daylight flag. False when the C library cannot convert the instant.
[[nodiscard]] bool TryGetSystemUtcOffset(int64_t unixSeconds, int32_t& offsetSeconds, bool* isDaylight = nullptr);

// The same for a UTC date-time; raises EConvertError for a value that is
// not a valid date-time.
int32_t GetSystemUtcOffsetAtUtc(TDateTime utc);

// The offset in force at a local wall-clock date-time. A clock time that is
// skipped when the clocks go forward, or that occurs twice when they go
// back, takes the offset in force before the change. Raises EConvertError
// for a value that is not a valid date-time.
int32_t GetSystemUtcOffsetAtLocal(TDateTime local);

// The offset in force now, in seconds.
int32_t GetSystemUtcOffsetNow();

// One local time type of a zone: its offset (local minus UTC, seconds), the
// daylight flag and the abbreviation the zone's clocks show then.
struct TZoneLocalType {
  int32_t Offset = 0;
  bool IsDaylight = false;
  std::string Abbreviation;
};

// A named zone of the C library's zone database (the zone file under TZDIR
// or /usr/share/zoneinfo), with its whole history: the transitions of the
// file, then the POSIX rule at its end. Immutable once loaded; safe from any
// thread.
class TZoneHistory {
 public:
  // The zone of that name, read once per process and then shared; nullptr
  // when no readable zone file has that name (an absolute path or a name
  // that climbs out of the zone folder is refused).
  static std::shared_ptr<const TZoneHistory> Load(const std::string& name);
  // The same from a zone file's contents; nullptr when they do not read as
  // one.
  static std::shared_ptr<const TZoneHistory> FromData(std::string_view data);

  // The type in force at the instant unixSeconds.
  const TZoneLocalType& TypeAtUtc(int64_t unixSeconds) const;
  // The types under which the zone's clocks show the wall-clock time
  // wallSeconds (seconds since 1970 of the clock reading): one; two in an
  // hour that the clocks repeat, the earlier instant first; none in a
  // skipped one.
  std::vector<TZoneLocalType> TypesAtLocal(int64_t wallSeconds) const;

 private:
  TZoneHistory() = default;

  std::vector<int64_t> FTransitions;  // ascending instants
  std::vector<uint8_t> FTypeOfTransition;
  std::vector<TZoneLocalType> FTypes;  // at least one; the first before any transition
  bool FHasRule = false;
  TTimeZoneInformation FRule;
  TZoneLocalType FRuleStandard, FRuleDaylight;
};
