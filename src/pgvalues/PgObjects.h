// PostgreSQL value objects: dates, times and timestamps in the server's own
// integer form, intervals, numerics in base-10000 digits, the built-in
// geometric types, the scanners that read date and time texts in the
// server's date styles, and the time-zone table that names resolve through.
//
// Every value object is a reference-counted shared object (core/MemData.h)
// created null; each setter clears the null flag before it converts. Text
// forms are those the server prints (DateStyle ISO, IntervalStyle postgres,
// extra_float_digits 1), so that a value read from the server prints back
// byte for byte. Parse errors raise EConvertError.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/LxTimeStamp.h"
#include "core/MemData.h"
#include "pgvalues/PgCursor.h"
#include "pgvalues/PgDataTypes.h"
#include "platform/Bcd.h"
#include "platform/DateUtils.h"
#include "platform/SlabAlloc.h"
#include "platform/FormatSettings.h"
#include "platform/SysUtils.h"
#include "platform/TimeZone.h"

// The PostgreSQL client's classes that value objects refer to (not owned);
// what a value asks of them goes through the functions declared below with
// the large objects, which the client implements.
class TPgSQLConnection;
class TPgSQLProtocol;
class TPgBufferProvider;    // the reader of a DataRow's values
struct TPgConvertSettings;  // the session's settings for value texts

// ---------------------------------------------------------------------------
// Date styles and orders: the codes the connection derives from the server's
// DateStyle setting. pgDateStyleNone means no server style is known: texts
// are read by the process's format settings (locale mode).

enum : uint8_t {
  pgDateStyleNone = 0,
  pgDateStyleISO = 1,
  pgDateStyleSQL = 2,
  pgDateStylePostgres = 3,
  pgDateStyleGerman = 4,
  pgDateStyleRedwood = 5,
};

enum : uint8_t {
  pgDateOrderMDY = 0,
  pgDateOrderDMY = 1,
  pgDateOrderYMD = 2,
  pgDateOrderShowTime = 3,  // read as day, month, year
  pgDateOrderHideTime = 4,  // read as day, month, year
};

// Day 0 of the day numbers, 2000-01-01, as a Julian day.
constexpr int32_t PgEpochJulianDay = 2451545;
// Days from 1899-12-30 (TDateTime 0) to 2000-01-01.
constexpr int32_t PgEpochDateTimeOffset = 36526;
constexpr int64_t PgUSecsPerDay = 86400000000LL;
constexpr int64_t PgUSecsPerHour = 3600000000LL;
constexpr int64_t PgUSecsPerMinute = 60000000LL;
constexpr int64_t PgUSecsPerSecond = 1000000LL;

// Infinity markers. A timestamp is infinite when Time holds a time marker
// or Days a day marker (dates keep their infinity in Days, as the server's
// date form does); infinite values set both.
constexpr int64_t PgTimePlusInfinity = INT64_MAX;
constexpr int64_t PgTimeMinusInfinity = INT64_MIN;
constexpr int32_t PgDatePlusInfinity = INT32_MAX;
constexpr int32_t PgDateMinusInfinity = INT32_MIN;

// ZoneOffset of a text that named no zone.
constexpr int32_t PgNoZoneOffset = 2147483647;

// The limits of a finite timestamp in the server's form (microseconds since
// 2000-01-01): 4714-11-24 BC 00:00 up to, not including, 294277-01-01.
constexpr int64_t PgMinTimeStamp = -211813488000000000LL;
constexpr int64_t PgEndTimeStamp = 9223371331200000000LL;

// The SQL time record: a time of day with microseconds in Fractions.
struct TSQLTimeRec {
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint32_t Fractions;  // microseconds
};

// ---------------------------------------------------------------------------
// Time-zone table

struct TPgTimeZoneRec {
  const char* Name;
  int32_t Offset;  // seconds east of UTC
  int32_t IsDST;   // 1 for a daylight-saving offset
};

namespace PgObjects {

// The table in its fixed order (abbreviations and names without a region,
// then the region/city names).
int32_t TimeZoneCount();
const TPgTimeZoneRec& TimeZoneAt(int32_t index);
// The entry of a zone name, compared without regard to ASCII case; nullptr when
// the table has no such name. Read-only after the first call; safe from any
// thread.
const TPgTimeZoneRec* FindTimeZone(std::string_view name);

// ---------------------------------------------------------------------------
// Scanners of date and time texts. Pos is 1-based; a scanner that fails
// leaves Pos where it was (ScanWord and ScanChar keep their blank skip).
// None of them raises, except MonthFromName and a middle date part that is
// not an integer (EConvertError).

void SkipBlanks(std::string_view text, int32_t& pos);
// Blanks, then decimal digits; fails without a digit or when the value does
// not fit in 32 bits.
bool ScanNumber(std::string_view text, int32_t& pos, int32_t& value, int32_t& digitCount);
bool ScanDigits(std::string_view text, int32_t& pos, std::string& digits, int32_t& digitCount);
// Blanks, then Word without regard to ASCII case.
bool ScanWord(std::string_view text, int32_t& pos, std::string_view word);
bool ScanChar(std::string_view text, int32_t& pos, char ch);
// Moves Pos onto the next Ch (no blank skip), or past the end.
bool SkipToChar(std::string_view text, int32_t& pos, char ch);
// The order of the first of the letters D, E, M, Y in a date format.
uint8_t DateOrderFromFormat(std::string_view format);
char DateSeparatorOfStyle(uint8_t dateStyle);
// 1..12 for JAN..DEC in any case; EConvertError "Month is out of range".
int32_t MonthFromName(std::string_view name);
// Cut to six digits or padded on the right to six.
int32_t FractionToMicroseconds(std::string_view digits);

// The date part in the order of the style (or of the format settings in
// locale mode, DateStyle 0).
bool ParseDatePart(std::string_view text, int32_t& pos, int32_t& year, int32_t& month, int32_t& day,
                   uint8_t dateStyle, uint8_t dateOrder);
// The clock time with its fraction, then a numeric zone offset or a zone name
// from the table (ZoneOffset PgNoZoneOffset when none); in locale mode a
// 12-hour marker of the format settings too. With ZoneWord given, any word
// in the zone's place other than BC and AD is taken as a zone name, known
// to the table or not, and returned there for the caller to resolve.
bool ParseTimePart(std::string_view text, int32_t& pos, int32_t& hour, int32_t& minute, int32_t& second,
                   int32_t& fraction, int32_t& zoneOffset, bool serverMode, std::string_view* zoneWord = nullptr);
// Blanks, then a numeric zone: a sign and hh, hh:mm, hh:mm:ss, hhmm or
// hhmmss, at most 15:59:59; seconds east of UTC.
bool ScanZoneOffset(std::string_view text, int32_t& pos, int32_t& seconds);
// A word that can name a zone: it starts with a letter and is neither BC nor
// AD (any case).
bool IsZoneWord(std::string_view word);

// The date-time picture of TimeStampToText: letters without regard to case
// (Y year, M month or minute after H, D day, H hour, N minute, S second,
// Z milliseconds or, four or more, microseconds, AM/PM A/P AMPM, C, T,
// quoted text, / and :).
void ExpandDateTimePattern(std::string& result, std::string_view pattern, int32_t days, int64_t time,
                           const TFormatSettings& settings, bool& dateDecoded, bool& yearNegative);

// PostgreSQL's float8 text (shortest exact digits, exponent form below 1e-4
// and from 1e15, "NaN", "Infinity", "-Infinity").
std::string PgFloatToText(double value);
// The float8 input syntax: blanks around, a decimal number with an optional
// exponent, or NaN, Infinity, inf with an optional sign (any case). Reads at
// pos and moves pos past the number and the blanks after it; false (pos
// unchanged) for no number or a value out of the double range.
bool ScanPgFloat(std::string_view text, size_t& pos, double& value);

}  // namespace PgObjects

// ---------------------------------------------------------------------------
// Value objects

class TPgSharedObject : public TSharedObject {
 public:
  LX_CLASS(TPgSharedObject, TSharedObject)
  LX_SLAB_ALLOCATED
  TPgSharedObject() = default;

  virtual bool GetIsNull() const { return FIsNull; }
  // The value's text; the empty text for a null value.
  virtual std::string GetAsString() const = 0;
  // The base clears the null flag; every subclass parses.
  virtual void SetAsString(const std::string& value);
  // The base copies the null flag; subclasses copy their parts from a
  // source of their own family and ignore any other.
  virtual void Assign(const TPgSharedObject* source);

  bool IsNull() const { return GetIsNull(); }
  void SetNull() { FIsNull = true; }

 protected:
  bool FIsNull = true;
};

// ---- dates, times, timestamps ----------------------------------------------

class TCustomPgTimeStamp : public TPgSharedObject {
 public:
  LX_CLASS(TCustomPgTimeStamp, TPgSharedObject)

  int32_t GetDays() const { return FDays; }
  void SetDays(int32_t value);
  int64_t GetTime() const { return FTime; }
  void SetTime(int64_t value);
  bool GetWithTimeZone() const { return FWithTimeZone; }
  void SetWithTimeZone(bool value) { FWithTimeZone = value; }

  bool IsPlusInfinity() const { return IsPlusInfinity(FDays, FTime); }
  bool IsMinusInfinity() const { return IsMinusInfinity(FDays, FTime); }
  bool IsInfinite() const { return IsPlusInfinity() || IsMinusInfinity(); }
  // Makes the value +infinity or -infinity (both markers).
  void SetInfinity(bool positive);
  static bool IsPlusInfinity(int32_t days, int64_t time) {
    return time == PgTimePlusInfinity || days == PgDatePlusInfinity;
  }
  static bool IsMinusInfinity(int32_t days, int64_t time) {
    return time == PgTimeMinusInfinity || days == PgDateMinusInfinity;
  }

  virtual TDateTime GetAsDateTime() const = 0;
  virtual void SetAsDateTime(TDateTime value);
  virtual TSQLTimeStamp GetAsSQLTimeStamp() const = 0;
  virtual void SetAsSQLTimeStamp(const TSQLTimeStamp& value);
  // Seconds east of UTC of the zone the value is printed with; 0 without
  // time zone.
  virtual int32_t GetZoneOffset() const;
  // Copies the null flag, Days, Time and WithTimeZone from any date, time or
  // timestamp.
  void Assign(const TPgSharedObject* source) override;
  // -1, 0 or 1.
  virtual int32_t Compare(const TCustomPgTimeStamp* other) const = 0;

  // The parts; EConvertError for an infinite value.
  void DecodeDate(int32_t& year, int32_t& month, int32_t& day) const;
  void DecodeTime(int32_t& hour, int32_t& minute, int32_t& second, int32_t& microsecond) const;
  void DecodeDateTime(int32_t& year, int32_t& month, int32_t& day, int32_t& hour, int32_t& minute,
                      int32_t& second, int32_t& microsecond) const;

  // ---- calendar (years signed: -1 is 1 BC; a year 0 given is taken as 1 BC)
  static void JulianToDate(int32_t days, int32_t& year, int32_t& month, int32_t& day);
  // EConvertError for a date outside 4714-11-24 BC .. 5874897-12-31 or a
  // month or day out of range.
  static int32_t DateToJulian(int32_t year, int32_t month, int32_t day);
  static void MicrosecondsToTime(int64_t time, int32_t& hour, int32_t& minute, int32_t& second,
                                 int32_t& microsecond);
  // Hour 0..23 (or exactly 24:00:00), minute and second 0..59, microsecond
  // 0..999999, else EConvertError.
  static int64_t TimeToMicroseconds(int32_t hour, int32_t minute, int32_t second, int32_t microsecond);
  static void EncodeTimeStamp(int32_t& days, int64_t& time, int32_t year, int32_t month, int32_t day,
                              int32_t hour, int32_t minute, int32_t second, int32_t microsecond);
  static void DecodeTimeStamp(int32_t days, int64_t time, int32_t& year, int32_t& month, int32_t& day,
                              int32_t& hour, int32_t& minute, int32_t& second, int32_t& microsecond);
  // Day of the week, 0 = Sunday.
  static int32_t DayOfWeek(int32_t days);

  // ---- shifts of a (Days, Time) pair; infinite values stay as they are ----
  // Adds Delta and normalises Time into 0..86399999999; EConvertError when
  // the day count leaves the 32-bit range.
  static void IncTimeStampMicroseconds(int32_t& days, int64_t& time, int64_t delta);
  static void IncTimeStampSeconds(int32_t& days, int64_t& time, int64_t seconds);
  static void DecTimeStampSeconds(int32_t& days, int64_t& time, int64_t seconds);
  static void TimeStampUTCToLocal(int32_t& days, int64_t& time);
  static void TimeStampLocalToUTC(int32_t& days, int64_t& time);
  static void TimeStampZoneToUTC(int32_t& days, int64_t& time, int32_t zoneOffset);
  // To UTC by ZoneOffset, then to local time; ZoneOffset receives the local
  // offset used.
  static void TimeStampZoneToLocal(int32_t& days, int64_t& time, int32_t& zoneOffset);

  // ---- the local zone (the C library's zone data, daylight time included)
  // The offset in force at a UTC instant, and at a local wall-clock time (a
  // skipped or repeated clock time takes the offset in force before the
  // change); seconds east of UTC.
  static int32_t LocalOffsetAtUtc(int32_t days, int64_t time);
  static int32_t LocalOffsetAtLocal(int32_t days, int64_t time);
  static int32_t LocalOffsetNow();
  // True when the local zone has Offset at this wall-clock time.
  static bool IsLocalOffsetAt(int32_t days, int64_t time, int32_t offset);

  // ---- the server's 64-bit form: microseconds since 2000-01-01 ------------
  // Infinity as the largest and smallest Int64. EConvertError for a value
  // outside the timestamp range.
  static int64_t ToMicroseconds(int32_t days, int64_t time);
  static void FromMicroseconds(int64_t value, int32_t& days, int64_t& time);
  int64_t GetMicroseconds() const { return ToMicroseconds(FDays, FTime); }
  void SetMicroseconds(int64_t value);

  // ---- text ----
  // The picture text (an empty Format means "C") with the zone suffix when
  // WithTimeZone and " BC" for a negative year; "infinity" or "-infinity".
  static void TimeStampToText(int32_t days, bool withTimeZone, int64_t time, int32_t zoneOffset,
                              std::string_view format, std::string& result);
  // The server's ISO texts: "2024-01-02 03:04:05.5+01", "0044-03-15 BC",
  // "24:00:00", fractions without trailing zeros, zone seconds when not 0.
  static void TimeStampToISOText(int32_t days, int64_t time, bool withTimeZone, int32_t zoneOffset,
                                 std::string& result);
  static void DateToISOText(int32_t days, std::string& result);
  static void TimeToISOText(int64_t time, bool withTimeZone, int32_t zoneOffset, std::string& result);
  // "+01", "+05:30", "-03:30:15".
  static void AppendZoneSuffix(std::string& result, int32_t zoneOffset, char timeSeparator = ':');

  // Reads a date, a time or both. With DateStyleGiven the text is read as
  // the server prints it in that style (ISO, SQL, Postgres, German) and
  // order; otherwise by the format settings. Infinity is read when a date is
  // wanted. A zone abbreviation in a server text is resolved by the
  // server's session zone (SessionZone, when known here) at the text's
  // wall-clock time, else by the table; one that neither knows, and LMT
  // without a session zone that has it, raise "Unknown time zone
  // abbreviation". Errors: "Invalid DATE string", "Invalid TIME string",
  // "Invalid TIMESTAMP string" and the range errors.
  static void ParseTimeStampText(std::string_view text, int32_t& days, int64_t& time, int32_t& zoneOffset,
                                 bool hasDate, bool hasTime, bool dateStyleGiven, uint8_t dateStyle,
                                 uint8_t dateOrder, const TZoneHistory* sessionZone = nullptr);
  // The server-mode scan of a whole text; see ParseTimeStampText. With
  // ZoneWord given, a zone abbreviation is consumed whether the table knows
  // it or not and returned there (ZoneOffset then holds the table's offset,
  // or PgNoZoneOffset).
  static void ParseDateTimeFmt(std::string_view text, uint8_t dateStyle, uint8_t dateOrder, int32_t& year,
                               int32_t& month, int32_t& day, int32_t& hour, int32_t& minute, int32_t& second,
                               int32_t& fraction, int32_t& pos, int32_t& zoneOffset, bool& dateFound,
                               bool& timeFound, std::string_view* zoneWord = nullptr);

 protected:
  TCustomPgTimeStamp() = default;

  int32_t FDays = 0;
  int64_t FTime = 0;
  bool FWithTimeZone = false;
};

// A timestamp with or without time zone. A value with time zone holds the
// wall-clock time of its ZoneOffset: the local offset of that time as read
// (the hour that the clocks repeat when they go back has two), or 0 for a
// value kept in UTC. PgNoZoneOffset (a value set from a date-time or an SQL
// timestamp record) means local time at the offset the local rules give.
class TPgTimeStamp : public TCustomPgTimeStamp {
 public:
  LX_CLASS(TPgTimeStamp, TCustomPgTimeStamp)
  TPgTimeStamp() = default;

  int32_t GetZoneOffsetField() const { return FZoneOffset; }
  void SetZoneOffset(int32_t value) { FZoneOffset = value; }
  // With time zone: the recorded offset, else the local offset in force at
  // this wall-clock time.
  int32_t GetZoneOffset() const override;
  // The UTC instant of a value with time zone (by GetZoneOffset), or the
  // held time of one without, in the server's 64-bit form.
  int64_t GetAsUTCMicroseconds() const;
  // Stores a UTC instant as local time with its local offset (with time
  // zone), or as it is (without).
  void SetAsUTCMicroseconds(int64_t value);

  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  TDateTime GetAsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  // Years before 1 give 0001-01-01 00:00:00, years after 9999 (and
  // +infinity) 9999-12-31 23:59:59.999999; Fractions in microseconds.
  TSQLTimeStamp GetAsSQLTimeStamp() const override;
  void SetAsSQLTimeStamp(const TSQLTimeStamp& value) override;
  void Assign(const TPgSharedObject* source) override;
  int32_t Compare(const TCustomPgTimeStamp* other) const override;

  // +infinity gives 2958465.99999999, -infinity -693593.99999999; other
  // values are clamped to those limits.
  static TDateTime TimeStampToDateTime(int32_t days, int64_t time);
  // Millisecond resolution; EConvertError for a value that is not finite or
  // lies outside the day range.
  static void DateTimeToTimeStamp(int32_t& days, int64_t& time, TDateTime value);
  static void SQLTimeStampToTimeStamp(const TSQLTimeStamp& value, int32_t& days, int64_t& time);
  // Clamped as GetAsSQLTimeStamp.
  static void TimeStampToSQLTimeStamp(int32_t days, TSQLTimeStamp& value, int64_t time);
  static void TimeToSQLTime(TSQLTimeRec& value, int64_t time);
  // Both parts. A text with a zone is moved to local time; ZoneOffset
  // receives the local offset of the result (for a text without a zone, the
  // offset in force at the value). SessionZone: see ParseTimeStampText.
  static void ParseTimeStamp(std::string_view text, int32_t& days, int64_t& time, int32_t& zoneOffset,
                             uint8_t dateStyle, uint8_t dateOrder, const TZoneHistory* sessionZone = nullptr);

 private:
  int32_t FZoneOffset = PgNoZoneOffset;
};

// A date; only Days is meaningful. Infinity lives in Days.
class TPgDate : public TCustomPgTimeStamp {
 public:
  LX_CLASS(TPgDate, TCustomPgTimeStamp)
  TPgDate() = default;

  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  TDateTime GetAsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  TSQLTimeStamp GetAsSQLTimeStamp() const override;
  void SetAsSQLTimeStamp(const TSQLTimeStamp& value) override;
  int32_t Compare(const TCustomPgTimeStamp* other) const override;

  static TDateTime DateToDateTime(int32_t days);
  static void DateTimeToDate(int32_t& days, TDateTime value);
  static void SQLTimeStampToDate(const TSQLTimeStamp& value, int32_t& days);
  static void DateToText(int32_t days, std::string_view format, std::string& result);
  static void ParseDate(std::string_view text, int32_t& days, uint8_t dateStyle, uint8_t dateOrder);
};

// A time of day (0 to 24:00:00) with or without time zone; only Time is
// meaningful.
class TPgTime : public TCustomPgTimeStamp {
 public:
  LX_CLASS(TPgTime, TCustomPgTimeStamp)
  TPgTime() = default;

  int32_t GetZoneOffsetField() const { return FZoneOffset; }
  void SetZoneOffset(int32_t value) { FZoneOffset = value; }

  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  TDateTime GetAsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  // 24:00:00 gives 23:59:59.999999.
  TSQLTimeStamp GetAsSQLTimeStamp() const override;
  void SetAsSQLTimeStamp(const TSQLTimeStamp& value) override;
  // With time zone: the recorded offset, or the local offset now when none
  // was recorded.
  int32_t GetZoneOffset() const override;
  void Assign(const TPgSharedObject* source) override;
  int32_t Compare(const TCustomPgTimeStamp* other) const override;

  static TDateTime TimeToDateTime(int64_t time);
  static void DateTimeToTime(int64_t& time, TDateTime value);
  static void SQLTimeStampToTime(const TSQLTimeStamp& value, int64_t& time);
  static void TimeToText(bool withTimeZone, int64_t time, int32_t zoneOffset, std::string_view format,
                         std::string& result);
  // Without a zone in the text ZoneOffset receives the local offset now in
  // locale mode (DateStyle 0) and PgNoZoneOffset otherwise.
  static void ParseTime(std::string_view text, int64_t& time, int32_t& zoneOffset, uint8_t dateStyle,
                        uint8_t dateOrder);

 private:
  int32_t FZoneOffset = PgNoZoneOffset;
};

// ---- intervals ------------------------------------------------------------

// An interval in the server's three parts, never normalised into each
// other. The time part is kept exactly in microseconds.
class TPgInterval : public TPgSharedObject {
 public:
  LX_CLASS(TPgInterval, TPgSharedObject)
  TPgInterval() = default;

  int32_t GetMonths() const { return FMonths; }
  void SetMonths(int32_t value);
  int32_t GetDays() const { return FDays; }
  void SetDays(int32_t value);
  // The time part in seconds. SetSeconds rounds to the microsecond and raises
  // EConvertError for a value that is not finite or out of range.
  double GetSeconds() const { return static_cast<double>(FMicroseconds) / 1e6; }
  void SetSeconds(double value);
  int64_t GetMicroseconds() const { return FMicroseconds; }
  void SetMicroseconds(int64_t value);

  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
  void Assign(const TPgSharedObject* source) override;
  // By Months, then Days, then the time part: -1, 0 or 1.
  int32_t Compare(const TPgInterval* other) const;

  // The server's text in IntervalStyle postgres: "1 year 2 mons 3 days
  // 04:05:06.5", "-1 days +01:00:00", "00:00:00".
  static void IntervalToText(int32_t months, int32_t days, std::string& result, int64_t microseconds);
  // Reads the postgres and postgres_verbose forms: numbers with units (years,
  // mons, weeks, days, hours, minutes, seconds, milliseconds, microseconds
  // and their abbreviations, fractions carried down as the server does),
  // clock times [-]h:mm[:ss[.f]], a bare number of seconds, "@" and "ago".
  // EConvertError "Invalid interval string".
  static void ParseIntervalText(std::string_view text, int32_t& months, int32_t& days, int64_t& microseconds);
  // The server's text of a value in any IntervalStyle: the forms above, and
  // sql_standard ("1-2", "-1 2:03:04", "+1-2 -3 +4:05:06") and iso_8601
  // ("P1Y2M3DT4H5M6.5S"). EConvertError "Invalid interval string".
  static void ParseServerText(std::string_view text, int32_t& months, int32_t& days, int64_t& microseconds);

 private:
  int32_t FMonths = 0;
  int32_t FDays = 0;
  int64_t FMicroseconds = 0;
};

// ---- geometric values -----------------------------------------------------

class TPgGeometric : public TPgSharedObject {
 public:
  LX_CLASS(TPgGeometric, TPgSharedObject)

 protected:
  TPgGeometric() = default;
};

class TPgPoint : public TPgGeometric {
 public:
  LX_CLASS(TPgPoint, TPgGeometric)
  TPgPoint() = default;

  double GetX() const { return FX; }
  void SetX(double value);
  double GetY() const { return FY; }
  void SetY(double value);

  // "(x,y)".
  std::string GetAsString() const override;
  // "(x,y)" or "x,y"; EConvertError "Invalid POINT string".
  void SetAsString(const std::string& value) override;
  void Assign(const TPgSharedObject* source) override;

  void AppendText(std::string& result) const;

 private:
  double FX = 0;
  double FY = 0;
};

// Points owned by the value. Null when every point is null (also when there
// are none).
class TPgPointsArray : public TPgGeometric {
 public:
  LX_CLASS(TPgPointsArray, TPgGeometric)
  ~TPgPointsArray() override;

  bool GetIsNull() const override;
  int32_t GetCount() const { return static_cast<int32_t>(FPoints.size()); }
  // Shrinking releases the dropped points; growing appends null points.
  void SetCount(int32_t value);
  // EListError for an index outside 0..Count-1.
  TPgPoint* GetPoint(int32_t index) const;
  virtual bool GetIsClosed() const { return true; }
  virtual void SetIsClosed(bool) {}

  // "((x,y),...)" closed, "[(x,y),...]" open.
  std::string GetAsString() const override;
  // The server's path syntax: "[(x,y),...]" open; "((x,y),...)",
  // "(x,y),..." or "x,y,..." closed. EConvertError "Invalid geometric
  // string".
  void SetAsString(const std::string& value) override;
  // Copies the points from any points array.
  void Assign(const TPgSharedObject* source) override;

 protected:
  TPgPointsArray() = default;
  // Reads Text into Count points (Count 0: the count of the text); false for
  // a syntax error. Open receives whether the text used "[...]".
  static bool DecodePoints(std::string_view text, int32_t fixedCount, std::vector<double>& coords, bool& open);
  void StorePoints(const std::vector<double>& coords);

  std::vector<TPgPoint*> FPoints;
};

// A line segment: two points, printed "[(x1,y1),(x2,y2)]".
class TPgLSeg : public TPgPointsArray {
 public:
  LX_CLASS(TPgLSeg, TPgPointsArray)
  TPgLSeg() { SetCount(2); }
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
};

// A box: two corners as given (no reordering), printed "(x1,y1),(x2,y2)".
class TPgBox : public TPgPointsArray {
 public:
  LX_CLASS(TPgBox, TPgPointsArray)
  TPgBox() { SetCount(2); }
  std::string GetAsString() const override;
  void SetAsString(const std::string& value) override;
};

class TPgPath : public TPgPointsArray {
 public:
  LX_CLASS(TPgPath, TPgPointsArray)
  TPgPath() = default;
  bool GetIsClosed() const override { return FIsClosed; }
  void SetIsClosed(bool value) override { FIsClosed = value; }
  // As the base, plus the open/closed flag from another path.
  void Assign(const TPgSharedObject* source) override;

 private:
  bool FIsClosed = false;
};

// Always closed.
class TPgPolygon : public TPgPointsArray {
 public:
  LX_CLASS(TPgPolygon, TPgPointsArray)
  TPgPolygon() = default;
};

class TPgCircle : public TPgGeometric {
 public:
  LX_CLASS(TPgCircle, TPgGeometric)
  TPgCircle();
  ~TPgCircle() override;

  bool GetIsNull() const override;
  TPgPoint* GetCenter() const { return FCenter; }
  double GetRadius() const { return FRadius; }
  void SetRadius(double value);

  // "<(x,y),r>".
  std::string GetAsString() const override;
  // "<(x,y),r>", "((x,y),r)", "(x,y),r" or "x,y,r"; a negative radius is
  // refused. EConvertError "Invalid geometric string".
  void SetAsString(const std::string& value) override;
  void Assign(const TPgSharedObject* source) override;

 private:
  TPgPoint* FCenter;
  double FRadius = 0;
};

// The line A·x + B·y + C = 0.
class TPgLine : public TPgGeometric {
 public:
  LX_CLASS(TPgLine, TPgGeometric)
  TPgLine() = default;

  double GetA() const { return FA; }
  void SetA(double value);
  double GetB() const { return FB; }
  void SetB(double value);
  double GetC() const { return FC; }
  void SetC(double value);

  // "{A,B,C}".
  std::string GetAsString() const override;
  // "{A,B,C}" (A and B not both zero), or two distinct points in the line
  // segment syntax. EConvertError "Invalid geometric string".
  void SetAsString(const std::string& value) override;
  void Assign(const TPgSharedObject* source) override;

 private:
  double FC = 0;
  double FB = 0;
  double FA = 0;
};

// ---- numerics ---------------------------------------------------------------

// A NUMERIC in the server's form: base-10000 digits, most significant first,
// Digits[i] times 10000^(Weight - i); a sign code; the display scale.
class TPgNumeric : public TPgSharedObject {
 public:
  LX_CLASS(TPgNumeric, TPgSharedObject)
  using TDigitArray = std::vector<uint16_t, TSlabAllocator<uint16_t>>;

  static constexpr int32_t NumericPos = 0x0000;
  static constexpr int32_t NumericNeg = 0x4000;
  static constexpr int32_t NumericNaN = 0xC000;
  static constexpr int32_t NumericPInf = 0xD000;
  static constexpr int32_t NumericNInf = 0xF000;
  // The most base-10000 digits a value holds.
  static constexpr int32_t MaxDigits = 250;
  // The largest display scale and exponent magnitude a text may give.
  static constexpr int32_t MaxScale = 16383;
  static constexpr int32_t MaxExponent = 1000;

  TPgNumeric() = default;
  ~TPgNumeric() override { Clear(); }

  // A non-null value with the header fields as given and NDigits zero digits
  // for the caller to fill (SetDigit). EConvertError "Invalid numeric value"
  // for a digit count outside 0..250, an unknown sign code, or digits given
  // with NaN or an infinity.
  static TPgNumeric* CreateFromHeader(int32_t nDigits, int32_t weight, int32_t dScale, int32_t sign);
  // The checks of CreateFromHeader and of SetDigit's value, for a caller that
  // fills an existing value with SetParts.
  static void CheckHeader(int32_t nDigits, int32_t dScale, int32_t sign);
  static void CheckDigit(uint16_t value);
  // Non-null, with the header fields and the NDigits digits as given (checked
  // by the caller with CheckHeader and CheckDigit).
  void SetParts(int32_t nDigits, int32_t weight, int32_t dScale, int32_t sign, const uint16_t* digits);

  int32_t GetNDigits() const { return static_cast<int32_t>(FDigits.size()); }
  int32_t GetWeight() const { return FWeight; }
  int32_t GetSign() const { return FSign; }
  int32_t GetDScale() const { return FDScale; }
  void SetDScale(int32_t value);
  const TDigitArray& GetDigits() const { return FDigits; }
  uint16_t GetDigit(int32_t index) const;
  // EConvertError "Invalid numeric value" for a digit above 9999 or an
  // index out of range.
  void SetDigit(int32_t index, uint16_t value);
  bool IsNaN() const { return FSign == NumericNaN; }
  bool IsInfinity() const { return FSign == NumericPInf || FSign == NumericNInf; }
  bool IsNegative() const { return FSign > 0; }

  // Zero, keeping the null flag.
  void Clear();
  // EConvertError "Invalid numeric value" above 250; keeps existing digits.
  void SetDigitCount(int32_t value);
  // Strips leading and trailing zero digits; no digits left gives zero.
  void Normalize();

  // The server's text: every digit, the fraction padded with zeros to the
  // display scale ("1.50"), "NaN", "Infinity", "-Infinity"; the decimal
  // separator of the format settings ("." when they have none).
  std::string GetAsString() const override;
  // EConvertError "Invalid NUMERIC string: '%s'".
  void SetAsString(const std::string& value) override;
  // The nearest double; NaN and the infinities as such.
  double GetAsFloat() const;
  // 15 significant digits, 18 for a value without a fraction.
  void SetAsFloat(double value);
  void SetAsBCD(const TBcd& value);
  // EConvertError for NaN, infinities, more than 64 digits or 63 places.
  TBcd GetAsBCD() const;
  // EConvertError "Cannot convert type" for a value with a fraction, NaN or
  // an infinity; "Numeric value out of range" beyond the integer's range.
  int64_t GetAsInt64() const;
  void SetAsInt64(int64_t value);
  int32_t GetAsInteger() const;
  void SetAsInteger(int32_t value) { SetAsInt64(value); }

  // A full copy (null flag, header and digits) from another numeric.
  void Assign(const TPgSharedObject* source) override;
  void Assign(const TPgNumeric* source) { Assign(static_cast<const TPgSharedObject*>(source)); }

 private:
  // Builds the value from decimal digits ('0'..'9'), the decimal weight of
  // the first one (its power of ten) and the display scale.
  void SetFromDecimalDigits(std::string_view digits, int32_t decimalWeight, int32_t dScale, bool negative);
  // Plain decimal text with the given separator.
  std::string ToText(char separator) const;

  int32_t FWeight = 0;
  int32_t FSign = 0;
  int32_t FDScale = 0;
  TDigitArray FDigits;
};

// ---- large objects and reference cursors ------------------------------------

// The value of a large-object column: a blob whose bytes live in a server
// large object, reached through the large-object functions. Cached (the
// default): the whole value is held in the pieces and moved in one go;
// direct: every read and write goes to the server at the position. Every
// server operation needs an open transaction on the connection.
class TPgSQLLargeObject : public TCompressedBlob {
 public:
  LX_CLASS(TPgSQLLargeObject, TCompressedBlob)
  // Read and write, the server's INV_READ | INV_WRITE, and INV_WRITE.
  static constexpr int32_t ModeReadWrite = 393216;
  static constexpr int32_t ModeWrite = 131072;

  explicit TPgSQLLargeObject(TPgSQLConnection* connection);
  // A value on a bare protocol engine (not owned), for the engine's own
  // users: the transaction state is the one the server last reported.
  explicit TPgSQLLargeObject(TPgSQLProtocol* protocol);
  ~TPgSQLLargeObject() override;

  // Exception "Connection is not defined", "Connection is not connected",
  // "Active transaction is required for operations with large objects".
  void CheckConnection() const;
  void CreateObject();
  void OpenObject();
  // Closes the descriptor; failures are swallowed.
  void CloseObject();
  void CreateIfNeeded();
  void OpenIfNeeded();
  int32_t Seek(int32_t offset, int32_t origin);
  void WriteBlob();
  // Reads the whole object into the pieces. A shared piece serves as the
  // first buffer; it joins the chain when at least half full (sharedPiece
  // becomes nil), else a copy of its bytes does.
  void ReadBlob(PPieceHeader& sharedPiece);
  void ReadBlobAll();

  uint32_t GetOID() const { return FOID; }
  void SetOID(uint32_t value);
  uint32_t GetOldOID() const { return FOldOID; }
  void ResetOldOID() { FOldOID = FOID; }
  bool HasOID() const { return FOID != 0; }
  bool GetCached() const { return FCached; }
  void SetCached(bool value) { FCached = value; }
  bool GetOpened() const { return FOpened; }
  bool GetLoaded() const { return FLoaded; }
  int32_t GetPosition() const { return FPosition; }
  TPgSQLConnection* GetConnection() const { return FConnection; }
  TPgSQLProtocol* GetProtocol() const;

  void Disconnect() override { CloseObject(); }
  TBlob* NewBlob() const override;
  int64_t GetSize() const override;
  void SetSize(int64_t newSize) override;
  void CloseBlobHandle() override { CloseObject(); }
  int64_t Read(int64_t position, int64_t count, void* dest) override;
  void Write(int64_t position, int64_t count, const void* source) override;
  void Clear() override;
  void Truncate(int64_t newSize) override;
  void CancelRollback() override;
  void Rollback() override;

 private:
  TPgSQLConnection* FConnection = nullptr;  // not owned
  TPgSQLProtocol* FProtocol = nullptr;      // not owned; without a connection
  uint32_t FOID = 0;
  uint32_t FOldOID = 0;
  int32_t FDescriptor = 0;
  bool FOpened = false;
  bool FLoaded = false;
  int32_t FPosition = 0;
  bool FCached = true;
};

// The value of a refcursor column or parameter: the name of a cursor that a
// function opened on the server.
class TPgRefCursor : public TPgCursor {
 public:
  LX_CLASS(TPgRefCursor, TPgCursor)
  TPgRefCursor() = default;

  void AssignCursor(TPgSQLConnection* connection, const std::string& cursorName) {
    FConnection = connection;
    FCursorName = cursorName;
  }
  bool IsFetchable() const override { return !FCursorName.empty(); }
  TPgSQLConnection* GetConnection() const { return FConnection; }
  const std::string& GetCursorName() const { return FCursorName; }

 private:
  TPgSQLConnection* FConnection = nullptr;  // not owned
  std::string FCursorName;
};

// What a large object asks of its connection: the three calls that the
// PostgreSQL client implements (postgres/PgClassesLobSession.cpp), so that
// this header needs none of the client's.
namespace PgObjects {
// The connection's protocol engine; nullptr while it has none.
TPgSQLProtocol* ConnectionProtocol(TPgSQLConnection* connection);
bool ConnectionConnected(TPgSQLConnection* connection);
bool ConnectionInTransaction(TPgSQLConnection* connection);
}  // namespace PgObjects

class TPgObjectsUtils {
 public:
  TPgObjectsUtils() = delete;
  static bool IsLargeObjectOIDChanged(const TPgSQLLargeObject* obj);
  static void ResetLargeObjectOldOID(TPgSQLLargeObject* obj);
};

// ---------------------------------------------------------------------------
// Type descriptions: domains, composite row types and the PostGIS types,
// described from the catalog (PgObjectsTypes.cpp).

// The kind of a type object, which the type cache looks objects up by.
enum TPgTypeClass : uint8_t {
  pgtcAny = 0,
  pgtcDomain = 1,
  pgtcRow = 2,
  pgtcGisGeometry = 3,
  pgtcGisGeography = 4,
};

class TPgType : public TObjectType {
 public:
  LX_CLASS(TPgType, TObjectType)
  explicit TPgType(uint32_t typeOID = 0) : FTypeOID(typeOID) {}

  virtual TPgTypeClass GetTypeClass() const { return pgtcAny; }
  // The DATATYPE_TYPE restriction of the kind; the GIS kinds add a second
  // line that restricts the type name too.
  virtual std::string GetTypeKind() const { return std::string(); }
  // Restriction lines separated by CR LF. False (Described False) when the
  // catalog has no such type; catalog errors propagate.
  virtual bool DescribeByRestrictions(TPgSQLConnection& connection, const std::string& restrictions);
  // "schema.name" split at the first point outside double quotes, or a name
  // in the current schema; each part folds as the server folds it unless
  // quoted.
  virtual bool DescribeByName(TPgSQLConnection& connection, const std::string& name);
  virtual bool DescribeByOID(TPgSQLConnection& connection, uint32_t typeOID);

  uint32_t GetTypeOID() const { return FTypeOID; }
  uint32_t GetBaseTypeOID() const { return FBaseTypeOID; }
  uint32_t GetTableOID() const { return FTableOID; }
  bool GetDescribed() const { return FDescribed; }

  // A new object of the class (TPgType for pgtcAny).
  static TPgType* Create(TPgTypeClass typeClass, uint32_t typeOID);
  // The name as the type objects keep it: quoted only where the server
  // needs quotes.
  static std::string CanonicalName(const std::string& exactName);
  // Splits "schema.name" at the first point outside double quotes; the parts
  // are folded and unquoted as the server reads them. No point: schema "".
  static void SplitTypeName(const std::string& name, std::string& schema, std::string& typeName);

 protected:
  uint32_t FTypeOID = 0;
  uint32_t FBaseTypeOID = 0;
  uint32_t FTableOID = 0;
  bool FDescribed = false;
};

class TPgDomainType : public TPgType {
 public:
  LX_CLASS(TPgDomainType, TPgType)
  using TPgType::TPgType;
  TPgTypeClass GetTypeClass() const override { return pgtcDomain; }
  std::string GetTypeKind() const override { return "d"; }
};

class TPgGisGeometryType : public TPgType {
 public:
  LX_CLASS(TPgGisGeometryType, TPgType)
  using TPgType::TPgType;
  TPgTypeClass GetTypeClass() const override { return pgtcGisGeometry; }
  std::string GetTypeKind() const override { return "b \r\nDATATYPE_NAME=geometry"; }
};

class TPgGisGeographyType : public TPgType {
 public:
  LX_CLASS(TPgGisGeographyType, TPgType)
  using TPgType::TPgType;
  TPgTypeClass GetTypeClass() const override { return pgtcGisGeography; }
  std::string GetTypeKind() const override { return "b \r\nDATATYPE_NAME=geography"; }
};

// An attribute of a composite type with its PostgreSQL type.
class TPgAttribute : public TAttribute {
 public:
  LX_CLASS(TPgAttribute, TAttribute)
  TPgAttribute() = default;
  uint32_t GetTypeOID() const { return FTypeOID; }
  void SetTypeOID(uint32_t value) { FTypeOID = value; }

 private:
  uint32_t FTypeOID = 0;
};

// A composite type: its attributes laid out one after another, without
// alignment, in a row value buffer followed by one null byte each.
class TPgRowType : public TPgType {
 public:
  LX_CLASS(TPgRowType, TPgType)
  using TPgType::TPgType;
  TPgTypeClass GetTypeClass() const override { return pgtcRow; }
  std::string GetTypeKind() const override { return "c"; }
  bool DescribeByRestrictions(TPgSQLConnection& connection, const std::string& restrictions) override;
  // Reads the attributes of the type's relation anew.
  void DescribeAttributes(TPgSQLConnection& connection);
  // Appends an attribute typed by the connection's type cache.
  TPgAttribute* AddAttribute(TPgSQLConnection& connection, const std::string& name, uint32_t typeOID,
                             int32_t typeModifier);
  TPgAttribute* GetPgAttribute(int32_t index) const { return static_cast<TPgAttribute*>(GetAttributes(index)); }
  int32_t GetBufferSize() const { return FBufferSize; }

 private:
  int32_t FBufferSize = 0;
};

// ---------------------------------------------------------------------------
// Composite rows (PgObjectsRow.cpp)

extern const char* const SPgRowTypeNotSet;      // "Row type not set"
extern const char* const SPgInvalidRowString;   // "Invalid ROW string"
extern const char* const SPgRowMismatch;        // "Composite value does not match its type %s: %s"

// A value of a composite type: one buffer laid out by its row type, every
// attribute at its offset, then one null byte per attribute (0xFF null).
// Attributes are reached by name, with paths into nested rows ("addr.city");
// the whole row reads and prints the server's row literal.
class TPgRow : public TDBObject {
 public:
  LX_CLASS(TPgRow, TDBObject)
  explicit TPgRow(TPgRowType* rowType = nullptr);
  ~TPgRow() override;

  TPgRowType* GetRowType() const { return static_cast<TPgRowType*>(FObjectType); }
  // A different type frees the buffer first.
  void SetRowType(TPgRowType* value);
  // "Row type not set" when there is none.
  void CheckRowType() const;
  // The buffer, made (with its attribute objects) on first use.
  uint8_t* GetBuffer();

  // True without a type or buffer, or when every attribute is null.
  bool GetIsNull() const override;
  void GetAttributeValue(const std::string& name, void*& valuePtr, int32_t& len, bool& isBlank,
                         bool& nativeBuffer) override;
  // Strings: the characters and their length in bytes (cut to the
  // attribute's length); other types: the attribute's size in bytes.
  void SetAttributeValue(const std::string& name, const void* valuePtr, uint16_t len) override;
  bool GetAttrIsNull(const std::string& name) override;
  void SetAttrIsNull(const std::string& name, bool value);

  // Objects by reference give a by-reference variant of the value object;
  // else value objects give their text.
  void GetAttrAsVariant(const std::string& name, bool objectsByRef, Variant& value);
  void SetAttrAsVariant(const std::string& name, const Variant& value);
  // The same for the attribute at a 0-based index of the row type, for
  // writers that walk the attributes in order.
  void GetAttrAsVariantAt(int32_t index, bool objectsByRef, Variant& value);

  // The row literal as the server prints it: "(" items ")", an item quoted
  // where the server quotes it, with quotes and backslashes doubled.
  std::string GetAsString();
  // Reads a row literal in the server's syntax; items beyond the attributes,
  // a missing "(" or ")", or text after ")" raise "Invalid ROW string".
  // Missing items leave their attributes null, unless exact is set, which
  // demands one item per attribute (a value of the server).
  void SetAsString(const std::string& text, bool exact = false);
  // Reads the server's binary form of a composite value; a count of
  // attributes or an attribute type that differs from the row type's raises.
  void SetAsBinary(const uint8_t* data, int32_t size, const TPgConvertSettings& settings);
  // The text form of a value of the server (exact, see SetAsString) with the
  // session's settings for the attributes.
  void SetAsServerText(const std::string& text, const TPgConvertSettings& settings);

  // Both rows must share one row type object.
  void Assign(TPgRow* source);

 private:
  struct THolder {
    TPgAttribute* Attribute = nullptr;
    TPgRow* Row = nullptr;  // the row whose buffer holds the attribute
  };
  // forWrite: the nested rows on the path become non-null.
  THolder FindAttrBuffer(const std::string& name, bool forWrite);
  THolder AttributeByName(const std::string& name, bool forWrite = false);
  void AllocBuffer();
  void CreateAttrObjects();
  void FreeAttrObjects();
  void FreeBuffer();
  uint8_t* Slot(const TPgAttribute* a) { return FBuffer.get() + a->GetOffset(); }
  uint8_t& NullByte(const TPgAttribute* a) {
    return FBuffer[static_cast<size_t>(GetRowType()->GetSize() + a->GetAttributeNo() - 1)];
  }
  TSharedObject* AttrObject(const TPgAttribute* a);
  std::string AttrText(TPgAttribute* a, const TPgConvertSettings& s);
  void AttrAsVariant(TPgAttribute* a, bool objectsByRef, Variant& value);
  void SetAttrText(TPgAttribute* a, const std::string& text, const TPgConvertSettings& s);
  void ReadAttr(TPgAttribute* a, TPgBufferProvider& provider, int32_t size, bool isText,
                const TPgConvertSettings& s);
  void StoreExtString(TPgAttribute* a, const std::string& text);
  void ParseText(const std::string& text, bool exact, const TPgConvertSettings* settings);

  std::unique_ptr<uint8_t[]> FBuffer;
};
