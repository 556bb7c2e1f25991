/*
 * Checks, compares, parses, formats and converts SQL timestamp records and wraps them as custom
 * variant values. Text and TDateTime values are turned into records whose fraction is in
 * microseconds, while records with an offset are reduced to UTC before they are compared. The
 * variant types keep each record in a heap object reached through VPointer, and that object's
 * constructor runs the record checks, so a variant cannot be created around an invalid record. The
 * two variant type objects are shared function statics, built at load in a fixed order, and their
 * type codes tag and recognise the variants.
 */
#include "core/LxTimeStamp.h"

#include <cmath>
#include <memory>

namespace {

[[noreturn]] void InvalidValues() { throw EConvertError("Invalid SQL date/time values"); }

int32_t SignOf(int64_t d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// The first non-zero difference from Year down to Fractions decides. Widening to 64 bits matters
// for Fractions: 0 minus 1 in uint32_t would wrap to a large positive number and reverse the
// order.
int32_t CompareFields(const TSQLTimeStamp& a, const TSQLTimeStamp& b) {
  const int64_t diffs[7] = {
      int64_t{a.Year} - b.Year,     int64_t{a.Month} - b.Month,   int64_t{a.Day} - b.Day,
      int64_t{a.Hour} - b.Hour,     int64_t{a.Minute} - b.Minute, int64_t{a.Second} - b.Second,
      int64_t{a.Fractions} - b.Fractions,
  };
  for (int64_t d : diffs)
    if (d != 0) return SignOf(d);
  return 0;
}

TSQLTimeStamp TimeStampPart(const TSQLTimeStampOffset& tso) {
  return TSQLTimeStamp{tso.Year, tso.Month, tso.Day, tso.Hour, tso.Minute, tso.Second, tso.Fractions};
}

// An all-zero date passes so that a record can hold a time alone. The month is tested before
// DaysInAMonth is called, so that function is not asked about a month above 12.
void CheckDatePart(uint16_t year, uint16_t month, uint16_t day) {
  if (year == 0 && month == 0 && day == 0) return;
  if (year == 0 || month == 0 || day == 0 || month > 12 || day > DaysInAMonth(year, month)) InvalidValues();
}

void CheckTimePart(uint16_t hour, uint16_t minute, uint16_t second, uint32_t fractions) {
  if (hour > 23 || minute > 59 || second > 59 || fractions > 999999) InvalidValues();
}

// The static is built on the first call, so code that asks for the type during start-up gets a
// constructed object even before the load-time registration below has run.
const TSQLTimeStampVariantType& TimeStampType() {
  static const TSQLTimeStampVariantType type;
  return type;
}

const TSQLTimeStampOffsetVariantType& TimeStampOffsetType() {
  static const TSQLTimeStampOffsetVariantType type;
  return type;
}

// Both types are registered when the library loads, the plain one first.
[[maybe_unused]] const bool kVariantTypesRegistered = (TimeStampType(), TimeStampOffsetType(), true);

}  // namespace

bool IsSQLTimeStampNull(const TSQLTimeStamp& ts) {
  return ts.Year == 0 && ts.Month == 0 && ts.Day == 0 && ts.Hour == 0 && ts.Minute == 0 && ts.Second == 0 &&
         ts.Fractions == 0;
}

int32_t CompareSQLTimeStamps(const TSQLTimeStamp& a, const TSQLTimeStamp& b) { return CompareFields(a, b); }

// Compares instants, not written fields: 12:00 at +02:00 and 10:00 at +00:00 on the same day are
// equal. The conversion can raise, so a comparison can too.
int32_t CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b) {
  TSQLTimeStamp ua, ub;
  SQLTimeStampOffsetToUTC(a, ua);
  SQLTimeStampOffsetToUTC(b, ub);
  return CompareFields(ua, ub);
}

// Minutes extend the hour away from zero: hour -5 with minute 30 gives -300 - 30 = -330. With hour
// 0 the minute field carries its own sign.
int32_t SQLTimeStampOffsetMinutes(const TSQLTimeStampOffset& tso) {
  int32_t hour = tso.TimeZoneHour, minute = tso.TimeZoneMinute;
  if (hour > 0) return hour * 60 + minute;
  if (hour < 0) return hour * 60 - minute;
  return minute;
}

// Inverse of SQLTimeStampOffsetMinutes. No range is checked here; the 14:00 limit is enforced by
// CheckSQLTimeStampOffset.
void SetSQLTimeStampOffsetMinutes(TSQLTimeStampOffset& tso, int32_t minutes) {
  // Under one hour the hour field would be 0 and lose the sign, so the minutes keep it.
  if (minutes > -60 && minutes < 60) {
    tso.TimeZoneHour = 0;
    tso.TimeZoneMinute = static_cast<int16_t>(minutes);
    return;
  }
  // -330 gives hour -5 by truncating division and minute 30 from the magnitude, so the minute is
  // not negative beside a non-zero hour.
  int32_t magnitude = minutes < 0 ? -minutes : minutes;
  tso.TimeZoneHour = static_cast<int16_t>(minutes / 60);
  tso.TimeZoneMinute = static_cast<int16_t>(magnitude % 60);
}

// The sign comes from the total in minutes, because the hour field of an offset such as -00:30 is
// 0 and cannot show it.
std::string SQLTimeStampOffsetZoneToStr(const TSQLTimeStampOffset& tso) {
  int32_t minutes = SQLTimeStampOffsetMinutes(tso);
  int32_t magnitude = minutes < 0 ? -minutes : minutes;
  return Format("%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// The result is built in a local and stored last, so ts is unchanged if the conversion raises.
// With a zero offset the fields are copied without a date check, which lets a time-only record
// through.
void SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& tso, TSQLTimeStamp& ts) {
  TSQLTimeStamp out = TimeStampPart(tso);
  int32_t offset = SQLTimeStampOffsetMinutes(tso);
  if (offset != 0) {
    TDateTime date = EncodeDate(tso.Year, tso.Month, tso.Day);  // raises for a date the calendar lacks
    int64_t dayNumber = static_cast<int64_t>(date) + DateDelta;
    // UTC is local time minus the offset, so the result can be negative or exceed a day. Seconds
    // and Fractions are unaffected, as offsets are whole minutes.
    int64_t minutes = int64_t{tso.Hour} * 60 + tso.Minute - offset;
    // Rounds the day count down, not toward zero, so the remaining minutes fall in 0 to 1439. For
    // 00:30 at +02:00, minutes is -90, days is -(1529 / 1440) = -1, and -90 + 1440 = 1350 gives
    // 22:30 on the previous day.
    int64_t days = minutes >= 0 ? minutes / 1440 : -((-minutes + 1439) / 1440);
    minutes -= days * 1440;
    dayNumber += days;
    if (dayNumber < 1 || dayNumber > DayNumber(9999, 12, 31)) InvalidValues();
    int32_t y, m, d;
    DayNumberToDate(static_cast<int32_t>(dayNumber), y, m, d);
    out.Year = static_cast<uint16_t>(y);
    out.Month = static_cast<uint16_t>(m);
    out.Day = static_cast<uint16_t>(d);
    out.Hour = static_cast<uint16_t>(minutes / 60);
    out.Minute = static_cast<uint16_t>(minutes % 60);
  }
  ts = out;
}

std::string SQLTimeStampToStr(const std::string& format, const TSQLTimeStamp& ts, const TFormatSettings& settings) {
  TDateTimeParts parts;
  parts.Year = ts.Year;
  parts.Month = ts.Month;
  parts.Day = ts.Day;
  parts.Hour = ts.Hour;
  parts.Minute = ts.Minute;
  parts.Second = ts.Second;
  parts.Fraction = ts.Fractions;
  return FormatDateTimeParts(format, parts, settings, TFractionStyle::Microseconds);
}

// Returns before the parser for an empty text, so the caller's ts keeps its value.
bool TryStrToSQLTimeStamp(const std::string& text, TSQLTimeStamp& ts, int32_t digits) {
  if (text.empty()) return false;
  return TryStrToSQLTimeStampFS(text, ts, DefaultFormatSettings(), digits);
}

bool TryStrToSQLTimeStampFS(const std::string& text, TSQLTimeStamp& ts, const TFormatSettings& settings,
                            int32_t digits) {
  // An exception while parsing is turned into the same result as a failed parse: false and the
  // null timestamp.
  try {
    TDateTimeParts parts;
    if (!TryStrToDateTimeParts(text, parts, settings)) {
      ts = NullSQLTimeStamp;
      return false;
    }
    if (digits < 0) digits = 0;
    if (digits > 6) digits = 6;
    // The unit is the weight of the last kept digit. With digits 3 it becomes 1000, and 123456 -
    // 456 leaves 123000; the cut does not round.
    uint32_t unit = 1;
    for (int32_t i = digits; i < 6; ++i) unit *= 10;
    TSQLTimeStamp out{parts.Year, parts.Month, parts.Day, parts.Hour, parts.Minute, parts.Second,
                      parts.Fraction - parts.Fraction % unit};
    if (!IsValidSQLTimeStamp(out)) {
      ts = NullSQLTimeStamp;
      return false;
    }
    ts = out;
    return true;
  } catch (const std::exception&) {
    ts = NullSQLTimeStamp;
    return false;
  }
}

// The parser supplies the field values, then the text is searched for hour, minute and second in
// turn to find where the fraction begins. For "14:07:09.25" with digits 3 the result is 250, so
// its unit depends on digits and is microseconds only for 6.
int32_t ParseSQLTimeStampFractions(const std::string& text, const TFormatSettings& settings, int32_t digits) {
  TDateTimeParts parts;
  if (!TryStrToDateTimeParts(text, parts, settings)) return 0;
  const std::string sep(1, settings.TimeSeparator);
  // The hour, as written in 24-hour or 12-hour form.
  std::string hourText = IntToStr(parts.Hour);
  // The number is searched without a leading zero, which still matches padded text: "7:" is found
  // inside "07:".
  size_t p = text.find(hourText + sep);
  // A 12-hour text shows 14 as 2 and midnight as 12, so those forms are tried when the 24-hour
  // form is absent.
  if (p == std::string::npos && (parts.Hour > 12 || parts.Hour == 0)) {
    hourText = IntToStr(parts.Hour == 0 ? 12 : parts.Hour - 12);
    p = text.find(hourText + sep);
  }
  if (p == std::string::npos) return 0;
  std::string rest = text.substr(p + hourText.size());
  std::string minuteText = IntToStr(parts.Minute);
  p = rest.find(minuteText + sep);
  if (p == std::string::npos) return 0;
  // The remainder starts at the separator after the minute, which is what the seconds pattern
  // begins with.
  rest = rest.substr(p + minuteText.size());
  std::string pattern = sep + IntToStr(parts.Second);
  p = rest.find(pattern);
  if (p == std::string::npos && parts.Second < 10) {
    pattern = sep + "0" + IntToStr(parts.Second);
    p = rest.find(pattern);
  } else if (p == 0 && parts.Second == 0 && rest.compare(0, pattern.size() + 1, pattern + "0") == 0) {
    // For ":00" the pattern ":0" matches only the first zero. Taking in the second one makes the
    // position after the pattern fall on the decimal separator.
    pattern += "0";
  }
  if (p == std::string::npos) return 0;
  size_t after = p + pattern.size();
  if (after >= rest.size() || rest[after] != settings.DecimalSeparator) return 0;
  size_t first = after + 1, last = first;
  while (last < rest.size() && rest[last] >= '0' && rest[last] <= '9') ++last;
  if (last == first) return 0;
  if (digits < 0) digits = 0;
  // Nine digits give at most 999999999, which fits in int32_t.
  if (digits > 9) digits = 9;
  std::string fraction = rest.substr(first, last - first);
  // resize both cuts extra digits and pads missing ones with zeros. With digits 0 the string is
  // empty, and std::stol would throw on that.
  fraction.resize(static_cast<size_t>(digits), '0');
  return fraction.empty() ? 0 : static_cast<int32_t>(std::stol(fraction));
}

bool IsValidSQLTimeStamp(const TSQLTimeStamp& ts) {
  return ts.Month <= 12 && ts.Day <= DaysInAMonth(ts.Year, ts.Month) && ts.Hour <= 23 && ts.Minute <= 59 &&
         ts.Second <= 59;
}

void CheckSQLTimeStamp(const TSQLTimeStamp& ts) {
  if (IsSQLTimeStampNull(ts)) return;
  CheckDatePart(ts.Year, ts.Month, ts.Day);
  CheckTimePart(ts.Hour, ts.Minute, ts.Second, ts.Fractions);
}

void CheckSQLTimeStampOffset(const TSQLTimeStampOffset& tso) {
  // A zero timestamp with a non-zero offset is not null, so it goes on to the offset checks.
  if (IsSQLTimeStampNull(TimeStampPart(tso)) && tso.TimeZoneHour == 0 && tso.TimeZoneMinute == 0) return;
  CheckDatePart(tso.Year, tso.Month, tso.Day);
  CheckTimePart(tso.Hour, tso.Minute, tso.Second, tso.Fractions);
  int32_t hour = tso.TimeZoneHour, minute = tso.TimeZoneMinute;
  int32_t absHour = hour < 0 ? -hour : hour;
  if (absHour > 14 || minute > 59 || minute < -59) InvalidValues();
  if (hour != 0 && minute < 0) InvalidValues();  // counted in the hour's direction, never negative then
  // 14:00 is the limit itself, so +14:00 passes and +14:01 does not.
  if (absHour == 14 && minute != 0) InvalidValues();
}

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value) {
  // Non-finite and out-of-range values are turned away first, since converting them to an integer
  // below would be undefined.
  if (!std::isfinite(value) || value < MinDateTime || value >= MaxDateTime + 1) return NullSQLTimeStamp;
  double whole = std::trunc(value);
  // A TDateTime before day zero has a negative whole part but its time still counts forward, hence
  // fabs: -1.25 is day -1 at 06:00, not 18:00 of the day before.
  int64_t micro = std::llround(std::fabs(value - whole) * static_cast<double>(USecsPerDay));
  int64_t dayNumber = static_cast<int64_t>(whole) + DateDelta;
  if (micro >= USecsPerDay) {  // 23:59:59.9999995 and later round to the next midnight
    micro -= USecsPerDay;
    dayNumber += 1;
  }
  // Checked again because rounding up at the very end of 9999-12-31 reaches a day outside the
  // range.
  if (dayNumber < 1 || dayNumber > DayNumber(9999, 12, 31)) return NullSQLTimeStamp;
  int32_t y, m, d;
  DayNumberToDate(static_cast<int32_t>(dayNumber), y, m, d);
  int64_t seconds = micro / 1000000;
  return TSQLTimeStamp{static_cast<uint16_t>(y),
                       static_cast<uint16_t>(m),
                       static_cast<uint16_t>(d),
                       static_cast<uint16_t>(seconds / 3600),
                       static_cast<uint16_t>(seconds / 60 % 60),
                       static_cast<uint16_t>(seconds % 60),
                       static_cast<uint32_t>(micro % 1000000)};
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts) {
  if (IsSQLTimeStampNull(ts)) return 0;
  TDateTime date = EncodeDate(ts.Year, ts.Month, ts.Day);
  if (ts.Hour > 23 || ts.Minute > 59 || ts.Second > 59 || ts.Fractions > 999999)
    throw EConvertError("Invalid argument to time encode");
  int64_t micro = (int64_t{ts.Hour} * 3600 + ts.Minute * 60 + ts.Second) * 1000000 + ts.Fractions;
  TDateTime time = static_cast<double>(micro) / static_cast<double>(USecsPerDay);
  // Mirrors the sign rule of DateTimeToSQLTimeStamp: day -1 at 06:00 becomes -1 - 0.25 = -1.25.
  return date >= 0 ? date + time : date - time;
}

// ---- Data objects ------------------------------------------------------------------

TSQLTimeStampData::TSQLTimeStampData(const TSQLTimeStamp& ts) : FTimeStamp(ts) { CheckSQLTimeStamp(ts); }

// Copies of the object come through here as well, so they are checked again. If the check raises,
// no object comes into being.
TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(const TSQLTimeStampOffset& tso) : FTimeStamp(tso) {
  CheckSQLTimeStampOffset(tso);
}

// ---- Variant types -----------------------------------------------------------------

void TSQLTimeStampVariantType::Clear(TVarData& v) const {
  // The variant owns this object. Resetting the whole record afterwards leaves no pointer to the
  // freed memory.
  delete static_cast<TSQLTimeStampData*>(v.VPointer);
  v = TVarData{};
}

// The clone is made before dest is written, so a failure leaves dest as it was. What dest held is
// overwritten without being freed, so it must own nothing at the call.
void TSQLTimeStampVariantType::Copy(TVarData& dest, const TVarData& source, bool indirect) const {
  if (indirect && (source.VType & varByRef)) {
    VarDataCopyNoInd(dest, source);
    return;
  }
  auto* data = new TSQLTimeStampData(*static_cast<const TSQLTimeStampData*>(source.VPointer));
  dest = TVarData{};
  dest.VPointer = data;
  dest.VType = VarType();
}

void TSQLTimeStampVariantType::Compare(const TVarData& left, const TVarData& right,
                                       TVarCompareResult& relationship) const {
  int32_t c = CompareSQLTimeStamps(static_cast<const TSQLTimeStampData*>(left.VPointer)->GetTimeStamp(),
                                   static_cast<const TSQLTimeStampData*>(right.VPointer)->GetTimeStamp());
  relationship = c < 0 ? crLessThan : c > 0 ? crGreaterThan : crEqual;
}

// The object still belongs to the variant; callers must not delete it or use it after the variant
// is cleared.
TObject* TSQLTimeStampVariantType::GetInstance(const TVarData& v) const {
  return static_cast<TSQLTimeStampData*>(v.VPointer);
}

void TSQLTimeStampOffsetVariantType::Clear(TVarData& v) const {
  delete static_cast<TSQLTimeStampOffsetData*>(v.VPointer);
  v = TVarData{};
}

void TSQLTimeStampOffsetVariantType::Copy(TVarData& dest, const TVarData& source, bool indirect) const {
  if (indirect && (source.VType & varByRef)) {
    VarDataCopyNoInd(dest, source);
    return;
  }
  auto* data = new TSQLTimeStampOffsetData(*static_cast<const TSQLTimeStampOffsetData*>(source.VPointer));
  dest = TVarData{};
  dest.VPointer = data;
  dest.VType = VarType();
}

// Equality here means the same UTC instant, so two values whose stored fields differ can compare
// as crEqual.
void TSQLTimeStampOffsetVariantType::Compare(const TVarData& left, const TVarData& right,
                                             TVarCompareResult& relationship) const {
  int32_t c =
      CompareSQLTimeStampOffsets(static_cast<const TSQLTimeStampOffsetData*>(left.VPointer)->GetTimeStamp(),
                                 static_cast<const TSQLTimeStampOffsetData*>(right.VPointer)->GetTimeStamp());
  relationship = c < 0 ? crLessThan : c > 0 ? crGreaterThan : crEqual;
}

TObject* TSQLTimeStampOffsetVariantType::GetInstance(const TVarData& v) const {
  return static_cast<TSQLTimeStampOffsetData*>(v.VPointer);
}

TVarType VarSQLTimeStamp() { return TimeStampType().VarType(); }
TVarType VarSQLTimeStampOffset() { return TimeStampOffsetType().VarType(); }

void VarSQLTimeStampCreate(Variant& v, const TSQLTimeStamp& ts) {
  std::unique_ptr<TSQLTimeStampData> data(new TSQLTimeStampData(ts));  // checks ts before v is touched
  // The unique_ptr still owns the new object here, so it is freed if clearing v raises. Ownership
  // passes to v on the next line.
  VarClear(v);
  v.Data().VPointer = data.release();
  v.Data().VType = VarSQLTimeStamp();
}

Variant VarSQLTimeStampCreate(const TSQLTimeStamp& ts) {
  Variant v;
  VarSQLTimeStampCreate(v, ts);
  return v;
}

TSQLTimeStamp VarToSQLTimeStamp(const Variant& v) {
  TVarType t = v.VType();
  if (t == varEmpty || t == varNull) return NullSQLTimeStamp;
  if (t == varDouble) return DateTimeToSQLTimeStamp(v.Data().VDouble);
  if (t == varDate) return DateTimeToSQLTimeStamp(v.Data().VDate);
  // Only the plain timestamp type is unpacked. A variant of the offset type has another type code
  // and ends in the cast error, as do strings.
  if (t == VarSQLTimeStamp()) return static_cast<const TSQLTimeStampData*>(v.Data().VPointer)->GetTimeStamp();
  throw EVariantTypeCastError("Invalid variant type cast");
}
