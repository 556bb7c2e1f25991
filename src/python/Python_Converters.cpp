/*
 * Converts between text and the two time types of the Python layer: dtPyTime, held as a
 * TSQLTimeRec, and dtPyTimeStampTime, held as a full TSQLTimeStamp of which only the time is
 * written as text. Text input goes through ParseTimeText; output is formatted with the settings
 * from SettingsOf, gets its fraction digits from FractionText and leaves through WriteText or
 * WriteWideText. Failures come back as a TConvertStatus. AddConverters makes the pairs known to a
 * converter manager.
 */
#include "python/Python_Converters.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/LxTimeStamp.h"
#include "pgvalues/PgObjects.h"
#include "platform/DateUtils.h"
#include "platform/FormatSettings.h"
#include "platform/Unicode.h"
#include "python/Python_Module.h"

namespace {

// The settings a conversion reads its text with: its own, else the layer's.
const TFormatSettings& SettingsOf(const TConvertInfo& info) {
  return info.FormatSettings != nullptr ? *info.FormatSettings : PythonFormatSettings();
}

// The 8-bit text of a dtString source: SourceLen bytes (a negative length:
// the text up to its zero byte).
std::string StringSource(const TConvertInfo& info) {
  const auto* text = static_cast<const char*>(info.Source);
  if (text == nullptr) return std::string();
  if (info.SourceLen < 0) return std::string(text);
  return std::string(text, static_cast<size_t>(info.SourceLen));
}

// The UTF-16 text of a dtWideString source, as UTF-8.
std::string WideStringSource(const TConvertInfo& info) {
  const auto* text = static_cast<const char16_t*>(info.Source);
  if (text == nullptr) return std::string();
  size_t length = 0;
  if (info.SourceLen < 0)
    while (text[length] != 0) ++length;
  else
    length = static_cast<size_t>(info.SourceLen);
  return Utf16ToUtf8(std::u16string_view(text, length));
}

// A time of day, or a date and a time, as the SQL timestamp record: a text
// without a blank is the time of today.
bool ParseTimeText(const std::string& source, const TFormatSettings& settings, TSQLTimeStamp& ts) {
  // Trimmed first, because a leading or trailing blank would make a bare time look like a date and
  // a time. The parse format below expects both parts, hence the added date.
  std::string text = DataTypeMapDetail::Trim(source);
  if (text.find(' ') == std::string::npos)
    text = FormatDateTime(settings.ShortDateFormat, Now(), settings) + " " + text;
  ts = TSQLTimeStamp{};
  return TDataConverters::TryStrToSQLTimeStampFmt(text, settings.ShortDateFormat + " " + settings.LongTimeFormat,
                                                  ts);
}

// The fraction digits of a text: the microseconds left-padded with "0" to
// six digits, then cut to scale digits.
std::string FractionText(uint32_t microseconds, int32_t scale) {
  // With 4500 microseconds and scale 3 the digits become "004500" and the result ".004". Without
  // the padding it would read ".450". Digits are cut, not rounded.
  std::string digits = std::to_string(microseconds);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return "." + digits.substr(0, static_cast<size_t>(std::min(scale, 6)));
}

// The time part of a timestamp's text: what follows its first blank.
std::string TimeStampTimeText(const TConvertInfo& info) {
  TSQLTimeStamp ts;
  std::memcpy(&ts, info.Source, sizeof ts);
  const TFormatSettings& settings = SettingsOf(info);
  std::string text = SQLTimeStampToStr(TDataConverters::FitDateTimeFormat(info.Format, info.DestLen), ts, settings);
  // A time of midnight is written too, so that there is a time after the
  // date.
  if (ts.Hour == 0 && ts.Minute == 0 && ts.Second == 0 && ts.Fractions == 0)
    text += " " + FormatDateTimeParts(settings.LongTimeFormat, TDateTimeParts{}, settings, TFractionStyle::Microseconds);
  // Added before the split below, so the fraction stays with the time.
  if (info.SourceScale > 0) text += FractionText(ts.Fractions, info.SourceScale);
  // "2024-05-06 10:20:30" gives "10:20:30"; a text without a blank is kept whole.
  const size_t blank = text.find(' ');
  return DataTypeMapDetail::Trim(blank == std::string::npos ? text : text.substr(blank + 1));
}

// The library's status for a text that does not fit is reported as csValueTooLong; other statuses
// pass unchanged.
TConvertStatus TextWritten(TConvertStatus status) { return status == csStringTooLong ? csValueTooLong : status; }

TConvertStatus WriteText(TConvertInfo& info, const std::string& text) {
  int32_t length = static_cast<int32_t>(text.size());
  return TextWritten(TDataConverters::WriteAStr(text.data(), 0, length, info.Dest, info.DestOffset, info.DestLen,
                                                info.IgnoreConvertErrors));
}

TConvertStatus WriteWideText(TConvertInfo& info, const std::string& text) {
  const std::u16string wide = Utf8ToUtf16(text);
  int32_t length = static_cast<int32_t>(wide.size());
  return TextWritten(TDataConverters::WriteWStr(wide.data(), 0, length, info.Dest, info.DestOffset, info.DestLen,
                                                info.IgnoreConvertErrors));
}

TConvertStatus TextToTimeStampTime(TConvertInfo& info, const std::string& text) {
  TSQLTimeStamp ts;
  if (!ParseTimeText(text, SettingsOf(info), ts)) {
    // Ignoring errors gives the target a zero record, but the status still reports the failure.
    // Otherwise the target is left untouched.
    if (info.IgnoreConvertErrors) {
      const TSQLTimeStamp zero{};
      std::memcpy(info.Dest, &zero, sizeof zero);
    }
    return csInvalidDateTimeValue;
  }
  std::memcpy(info.Dest, &ts, sizeof ts);
  return csSuccess;
}

}  // namespace

TConvertStatus TPythonDataConverters::StrToPyTime(TConvertInfo& info) {
  TSQLTimeStamp ts;
  TSQLTimeRec time{};
  if (!ParseTimeText(StringSource(info), SettingsOf(info), ts)) {
    if (info.IgnoreConvertErrors) std::memcpy(info.Dest, &time, sizeof time);
    return csInvalidDateTimeValue;
  }
  // Only the time fields are copied, so the date that ParseTimeText may have added is lost here.
  // TextToTimeStampTime keeps it in its record.
  time.Hour = ts.Hour;
  time.Minute = ts.Minute;
  time.Second = ts.Second;
  time.Fractions = ts.Fractions;
  std::memcpy(info.Dest, &time, sizeof time);
  return csSuccess;
}

TConvertStatus TPythonDataConverters::StrToPyTimeStampTime(TConvertInfo& info) {
  return TextToTimeStampTime(info, StringSource(info));
}

TConvertStatus TPythonDataConverters::WStrToPyTimeStampTime(TConvertInfo& info) {
  return TextToTimeStampTime(info, WideStringSource(info));
}

TConvertStatus TPythonDataConverters::PyTimeToStr(TConvertInfo& info) {
  TSQLTimeRec time;
  std::memcpy(&time, info.Source, sizeof time);
  // An hour of 24 or a second of 60 is refused. The target gets an empty text, and the status of
  // that write is dropped in favour of the invalid-value status.
  if (time.Hour > 23 || time.Minute > 59 || time.Second > 59) {
    (void)WriteText(info, std::string());
    return csInvalidDateTimeValue;
  }
  const TFormatSettings& settings = SettingsOf(info);
  TDateTimeParts parts;
  parts.Hour = time.Hour;
  parts.Minute = time.Minute;
  parts.Second = time.Second;
  parts.Fraction = time.Fractions;
  std::string text = FormatDateTimeParts(settings.LongTimeFormat, parts, settings, TFractionStyle::Microseconds);
  // A scale of zero adds nothing, not even the point.
  if (info.SourceScale > 0) text += FractionText(time.Fractions, info.SourceScale);
  return WriteText(info, text);
}

TConvertStatus TPythonDataConverters::PyTimeStampTimeToStr(TConvertInfo& info) {
  return WriteText(info, TimeStampTimeText(info));
}

TConvertStatus TPythonDataConverters::PyTimeStampTimeToWStr(TConvertInfo& info) {
  return WriteWideText(info, TimeStampTimeText(info));
}

// Each pair is registered in both directions, with the converter from the first type to the second
// given before its reverse. Swapping the two would run a converter on a source of the wrong type.
// dtPyTime is paired with dtString only.
void TPythonConverterManager::AddConverters(TConverterManager& manager) {
  using C = TPythonDataConverters;
  manager.AddOnDemandConverter(dtPyTime, dtString, C::PyTimeToStr, C::StrToPyTime);
  manager.AddOnDemandConverter(dtString, dtPyTime, C::StrToPyTime, C::PyTimeToStr);
  manager.AddOnDemandConverter(dtPyTimeStampTime, dtString, C::PyTimeStampTimeToStr, C::StrToPyTimeStampTime);
  manager.AddOnDemandConverter(dtString, dtPyTimeStampTime, C::StrToPyTimeStampTime, C::PyTimeStampTimeToStr);
  manager.AddOnDemandConverter(dtPyTimeStampTime, dtWideString, C::PyTimeStampTimeToWStr, C::WStrToPyTimeStampTime);
  manager.AddOnDemandConverter(dtWideString, dtPyTimeStampTime, C::WStrToPyTimeStampTime, C::PyTimeStampTimeToWStr);
}
