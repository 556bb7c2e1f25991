// SQL timestamp records (a date and time with a fraction of the second,
// without floating-point rounding), their text, checks and conversions, and
// the two custom variant types that carry them in variants.
//
// Fractions counts microseconds everywhere: records made from a TDateTime,
// parsed from text or handed to the formatter all use that unit.
//
// Offsets: TimeZoneHour carries the sign of an offset of an hour or more and
// TimeZoneMinute (0 to 59) is counted in its direction; an offset under one
// hour has TimeZoneHour 0 and the signed minutes in TimeZoneMinute, so
// -00:30 is hour 0, minute -30. SQLTimeStampOffsetMinutes,
// SetSQLTimeStampOffsetMinutes and SQLTimeStampOffsetZoneToStr read, attach
// and print offsets by that one convention.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Classes.h"
#include "platform/DateUtils.h"
#include "platform/FormatSettings.h"
#include "platform/Variant.h"

struct TSQLTimeStamp {
  uint16_t Year;
  uint16_t Month;
  uint16_t Day;
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint32_t Fractions;  // microseconds
};
static_assert(sizeof(TSQLTimeStamp) == 16, "the SQL timestamp record is 16 bytes");

struct TSQLTimeStampOffset {
  uint16_t Year;
  uint16_t Month;
  uint16_t Day;
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint32_t Fractions;  // microseconds
  int16_t TimeZoneHour;
  int16_t TimeZoneMinute;
};
static_assert(sizeof(TSQLTimeStampOffset) == 20, "the SQL timestamp-with-offset record is 20 bytes");

// The null timestamp: all seven fields 0.
constexpr TSQLTimeStamp NullSQLTimeStamp{0, 0, 0, 0, 0, 0, 0};

bool IsSQLTimeStampNull(const TSQLTimeStamp& ts);
// -1, 0 or 1 by the fields from Year to Fractions.
int32_t CompareSQLTimeStamps(const TSQLTimeStamp& a, const TSQLTimeStamp& b);
// -1, 0 or 1 by the UTC instants.
int32_t CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b);
// The UTC time of tso. Raises EConvertError for a date the calendar does not
// have, or when the shift leaves the years 1 to 9999.
void SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& tso, TSQLTimeStamp& ts);

// The offset from UTC in minutes (local time = UTC + offset).
int32_t SQLTimeStampOffsetMinutes(const TSQLTimeStampOffset& tso);
// Stores an offset in minutes into TimeZoneHour and TimeZoneMinute.
void SetSQLTimeStampOffsetMinutes(TSQLTimeStampOffset& tso, int32_t minutes);
// "+05:30", "-00:30", "+00:00".
std::string SQLTimeStampOffsetZoneToStr(const TSQLTimeStampOffset& tso);

// Formats with the date-time picture letters; an empty format means "C".
// A run of n z writes the first n digits of the six-digit microseconds.
std::string SQLTimeStampToStr(const std::string& format, const TSQLTimeStamp& ts, const TFormatSettings& settings);

// Parses a date, a time, or both (the date-time parser of the settings).
// Digits (clamped to 0..6) is the number of fraction digits kept: further
// digits are cut, and Fractions holds microseconds. An empty text returns
// false and leaves ts as it was; any other failure sets the null timestamp.
// Never raises.
[[nodiscard]] bool TryStrToSQLTimeStamp(const std::string& text, TSQLTimeStamp& ts, int32_t digits = 6);
[[nodiscard]] bool TryStrToSQLTimeStampFS(const std::string& text, TSQLTimeStamp& ts, const TFormatSettings& settings,
                                          int32_t digits = 6);
// The digits after the seconds of a text (which must follow the seconds'
// decimal separator), cut or padded on the right to Digits digits (clamped
// to 0..9); 0 when the text has none or does not parse.
int32_t ParseSQLTimeStampFractions(const std::string& text, const TFormatSettings& settings, int32_t digits);

// Month, day, hour, minute and second within their ranges (Month and Day at
// least 1 are assumed); Fractions and the year are not checked.
bool IsValidSQLTimeStamp(const TSQLTimeStamp& ts);
// Raise EConvertError "Invalid SQL date/time values" for an invalid record.
// The null record passes. A date part that is not all zero must be a
// calendar date; the time must be in range and Fractions below 1000000.
void CheckSQLTimeStamp(const TSQLTimeStamp& ts);
// As CheckSQLTimeStamp for the timestamp part, and an offset of at most
// 14:00 either way whose minutes are -59 to 59 with TimeZoneHour 0, 0 to 59
// otherwise. Only the record with all nine fields 0 is null.
void CheckSQLTimeStampOffset(const TSQLTimeStampOffset& tso);

// The record of a date-time, rounded to the microsecond (a rounding that
// reaches midnight moves to the next day). Values outside 0001-01-01 ..
// 9999-12-31 and non-finite ones give the null timestamp.
TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value);
// 0 for the null timestamp; EConvertError for a date or time the calendar
// does not have (Fractions above 999999 included).
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts);

// The heap values behind the two variant types; the constructors check the
// record first.
class TSQLTimeStampData : public TPersistent {
 public:
  LX_CLASS(TSQLTimeStampData, TPersistent)
  explicit TSQLTimeStampData(const TSQLTimeStamp& ts);
  TSQLTimeStampData(const TSQLTimeStampData& source) : TSQLTimeStampData(source.FTimeStamp) {}
  TSQLTimeStampData& operator=(const TSQLTimeStampData&) = delete;
  const TSQLTimeStamp& GetTimeStamp() const { return FTimeStamp; }

 private:
  TSQLTimeStamp FTimeStamp;
};

class TSQLTimeStampOffsetData : public TPersistent {
 public:
  LX_CLASS(TSQLTimeStampOffsetData, TPersistent)
  explicit TSQLTimeStampOffsetData(const TSQLTimeStampOffset& tso);
  TSQLTimeStampOffsetData(const TSQLTimeStampOffsetData& source) : TSQLTimeStampOffsetData(source.FTimeStamp) {}
  TSQLTimeStampOffsetData& operator=(const TSQLTimeStampOffsetData&) = delete;
  const TSQLTimeStampOffset& GetTimeStamp() const { return FTimeStamp; }

 private:
  TSQLTimeStampOffset FTimeStamp;
};

// A variant of either type owns its data object (in VPointer); copies get
// their own. Values of one type compare by their records; casts and
// operators are not supported.
class TSQLTimeStampVariantType : public TPublishableVariantType {
 public:
  LX_CLASS(TSQLTimeStampVariantType, TPublishableVariantType)
  void Clear(TVarData& v) const override;
  void Copy(TVarData& dest, const TVarData& source, bool indirect) const override;
  void Compare(const TVarData& left, const TVarData& right, TVarCompareResult& relationship) const override;
  TObject* GetInstance(const TVarData& v) const override;
};

class TSQLTimeStampOffsetVariantType : public TPublishableVariantType {
 public:
  LX_CLASS(TSQLTimeStampOffsetVariantType, TPublishableVariantType)
  void Clear(TVarData& v) const override;
  void Copy(TVarData& dest, const TVarData& source, bool indirect) const override;
  void Compare(const TVarData& left, const TVarData& right, TVarCompareResult& relationship) const override;
  TObject* GetInstance(const TVarData& v) const override;
};

// The type codes the two types got at load.
TVarType VarSQLTimeStamp();
TVarType VarSQLTimeStampOffset();
// v becomes a SQL timestamp variant holding a copy of ts (checked first).
void VarSQLTimeStampCreate(Variant& v, const TSQLTimeStamp& ts);
Variant VarSQLTimeStampCreate(const TSQLTimeStamp& ts);
// The null timestamp for Empty and Null, the record of a varDouble or
// varDate value, a copy of a SQL timestamp variant's record; any other
// variant raises EVariantError "Invalid variant type cast".
TSQLTimeStamp VarToSQLTimeStamp(const Variant& v);
