// Format settings and the run-time library's text forms of numbers and dates:
// date-time pictures, the date-time parser, general float text, integer and
// Boolean text. Nothing here follows the process locale; the only settings
// are the ones passed in, and the process default settings start as the
// invariant ones.
#pragma once

#include <cstdint>
#include <string>

#include "platform/DateUtils.h"
#include "platform/SysUtils.h"

struct TFormatSettings {
  std::string CurrencyString;
  uint8_t CurrencyFormat = 0;
  uint8_t NegCurrFormat = 0;
  // A zero character means "none" for every separator.
  char ThousandSeparator = '\0';
  char DecimalSeparator = '\0';
  uint8_t CurrencyDecimals = 0;
  char DateSeparator = '\0';
  char TimeSeparator = '\0';
  char ListSeparator = '\0';
  std::string ShortDateFormat;
  std::string LongDateFormat;
  std::string TimeAMString;
  std::string TimePMString;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
  std::string ShortMonthNames[12];
  std::string LongMonthNames[12];
  std::string ShortDayNames[7];  // [0] = Sunday
  std::string LongDayNames[7];
  // Two-digit years are placed within this many years before the current
  // year and the century after; 0 puts them in the current century.
  uint16_t TwoDigitYearCenturyWindow = 0;

  // A record with every field empty; see InvariantFormatSettings for the
  // filled one.
  TFormatSettings() = default;
};

// The invariant settings: decimal ".", thousands ",", date "-", time ":",
// short date "yyyy-mm-dd", long date "dddd, mmmm d, yyyy", short time
// "hh:nn", long time "hh:mm:ss", "AM"/"PM", English month and day names,
// two-digit year window 50.
const TFormatSettings& InvariantFormatSettings();
// The process default settings, a copy of the invariant ones at load. Text
// functions without explicit settings use them.
TFormatSettings& DefaultFormatSettings();

// ---- Date and time text --------------------------------------------------

// The fields of a date-time as the picture formatter and the parser see them.
// Fraction is in milliseconds for TDateTime values, in microseconds for SQL
// timestamps (see TFractionStyle).
struct TDateTimeParts {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fraction = 0;
};

// How the z tokens of a picture write the fraction of the second.
enum class TFractionStyle {
  // Fraction holds milliseconds; z and zz write at least one digit, zzz and
  // longer three digits.
  Milliseconds,
  // Fraction holds microseconds; a run of n z (1 to 7, longer runs count as
  // 7) writes the first n digits of the six-digit microsecond text, so zzz
  // writes milliseconds and a seventh z adds "0".
  Microseconds,
};

// Formats a picture (the run-time library's date-time format letters:
// c d dd ddd dddd ddddd dddddd m mm mmm mmmm y yy yyyy h hh n nn s ss z zzz
// t tt am/pm a/p ampm aaa aaaa / : and quoted literals). An empty picture
// means "c". The weekday tokens raise EConvertError for a date that the
// calendar does not have.
std::string FormatDateTimeParts(const std::string& format, const TDateTimeParts& parts,
                                const TFormatSettings& settings, TFractionStyle style);

std::string FormatDateTime(const std::string& format, TDateTime value,
                           const TFormatSettings& settings = DefaultFormatSettings());
// Short date, and the long time when the time of day is not midnight.
std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());
std::string DateToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());
std::string TimeToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());

// Parses a date, a time or a date followed by a time with the settings'
// short date order (of the first d, m or y letter of ShortDateFormat),
// date separator, time separator, decimal separator and AM/PM strings.
// Digits after the decimal separator of the seconds are a decimal fraction,
// kept to the microsecond (further digits are cut). A text without a date
// part gives the date 1899-12-30. After a date and a time, text that follows
// is ignored, as the run-time library does.
[[nodiscard]] bool TryStrToDateTimeParts(const std::string& text, TDateTimeParts& parts,
                                         const TFormatSettings& settings = DefaultFormatSettings());
[[nodiscard]] bool TryStrToDate(const std::string& text, TDateTime& value,
                                const TFormatSettings& settings = DefaultFormatSettings());
[[nodiscard]] bool TryStrToTime(const std::string& text, TDateTime& value,
                                const TFormatSettings& settings = DefaultFormatSettings());
[[nodiscard]] bool TryStrToDateTime(const std::string& text, TDateTime& value,
                                    const TFormatSettings& settings = DefaultFormatSettings());
// As the Try forms, raising EConvertError ("\"%s\" is an invalid date",
// "... time", "... date and time").
TDateTime StrToDate(const std::string& text, const TFormatSettings& settings = DefaultFormatSettings());
TDateTime StrToTime(const std::string& text, const TFormatSettings& settings = DefaultFormatSettings());
TDateTime StrToDateTime(const std::string& text, const TFormatSettings& settings = DefaultFormatSettings());

// ---- Float text ------------------------------------------------------------

// The general number format with 15 significant digits (a Single with its
// shortest exact digits): plain digits when the decimal exponent is -4 to 14
// (0.0001 up to 999999999999999), otherwise d.dddE[-]x (1E15, 1.5E-5); no
// trailing zeros; "0" for either zero; "NAN", "INF" and "-INF" for the
// special values.
std::string FloatToStr(double value, const TFormatSettings& settings = DefaultFormatSettings());
std::string FloatToStr(float value, const TFormatSettings& settings = DefaultFormatSettings());
std::string FloatToStr(long double value, const TFormatSettings& settings = DefaultFormatSettings());

// Leading and trailing blanks, a sign, digits with at most one settings
// decimal separator, an optional exponent (E or e, optional sign, digits);
// "NAN", "INF", "+INF" and "-INF" in any letter case. Thousand separators and
// any other character fail; a value beyond the type's range fails, one too
// small for it reads as zero.
[[nodiscard]] bool TryStrToFloat(const std::string& text, double& value,
                                 const TFormatSettings& settings = DefaultFormatSettings());
[[nodiscard]] bool TryStrToFloat(const std::string& text, float& value,
                                 const TFormatSettings& settings = DefaultFormatSettings());
[[nodiscard]] bool TryStrToFloat(const std::string& text, long double& value,
                                 const TFormatSettings& settings = DefaultFormatSettings());
// Raises EConvertError "\"%s\" is an invalid floating point value".
double StrToFloat(const std::string& text, const TFormatSettings& settings = DefaultFormatSettings());
long double StrToExtended(const std::string& text, const TFormatSettings& settings = DefaultFormatSettings());

// ---- Currency text (a 64-bit integer holding the value times 10000) --------

// Plain decimal text without trailing fraction zeros: 12500 gives "1.25".
std::string CurrToStr(int64_t value, const TFormatSettings& settings = DefaultFormatSettings());
// Exact decimal reading (blanks around, sign, settings decimal separator,
// optional exponent); more than four decimals round half to even; a value
// beyond the range fails.
[[nodiscard]] bool TryStrToCurr(const std::string& text, int64_t& value,
                                const TFormatSettings& settings = DefaultFormatSettings());

// ---- Integer and Boolean text ------------------------------------------------

std::string IntToStr(int64_t value);
std::string UIntToStr(uint64_t value);

// Optional leading blanks and tabs, an optional sign, then decimal digits or
// a base prefix and digits of that base ("$", "x", "X", "0x", "0X" for 16,
// "&" for 8, "%" for 2). Nothing may follow; a value outside the type's
// range fails; so does a text of 256 characters or more. A minus sign fails
// the unsigned reading.
[[nodiscard]] bool TryStrToInt(const std::string& text, int32_t& value);
[[nodiscard]] bool TryStrToInt64(const std::string& text, int64_t& value);
[[nodiscard]] bool TryStrToUInt64(const std::string& text, uint64_t& value);
// Raise EConvertError "\"%s\" is an invalid integer".
int32_t StrToInt(const std::string& text);
int64_t StrToInt64(const std::string& text);
uint64_t StrToUInt64(const std::string& text);

// A number (read with a point or the settings' decimal separator) is true
// when it is not zero; otherwise "True" and "False" in any letter case.
[[nodiscard]] bool TryStrToBool(const std::string& text, bool& value,
                                const TFormatSettings& settings = DefaultFormatSettings());
// Raises EConvertError "\"%s\" is an invalid boolean value".
bool StrToBool(const std::string& text, const TFormatSettings& settings = DefaultFormatSettings());
// "True"/"False" with useBoolStrs, else "-1"/"0".
std::string BoolToStr(bool value, bool useBoolStrs = false);
