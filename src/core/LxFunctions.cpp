/*
 * Gathers helpers for date-times, decimals, text, class tests and UTF-8 conversion. Time zone work
 * turns a yearly rule into milliseconds on a straight line, compares the given time there and
 * turns the result into an offset in seconds or back into a TDateTime. The overloads without a
 * zone argument share one zone record, read on the first call of TimeZoneInfo, which
 * InitLxFunctions triggers early. The decimal helpers limit the digit count in one place before
 * they index digits. Impossible input mostly yields a marker such as NaN, false, 0 or an unchanged
 * text, but some functions raise.
 */
#include "core/LxFunctions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/CLRClasses.h"
#include "platform/Unicode.h"

namespace {

constexpr int64_t kMSecsPerDay = MSecsPerDay;
// Stands for "no such change-over". NaN compares unequal even to itself, so callers have to test
// for it with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- date-times as a straight count ---------------------------------------
// A TDateTime before the epoch counts its time of day forward from the
// date's midnight, so it is not a straight number line. These helpers turn it
// into milliseconds since 1899-12-30 00:00 on a straight line and back.

int64_t DateTimeToLinearMs(TDateTime value) {
  // -1.25 means day -1 at 06:00: whole is -1, the time of day 0.25, so the linear value is -0.75
  // days or -64800000 ms.
  double whole = std::trunc(value);
  double linear = whole + std::fabs(value - whole);
  return std::llround(linear * static_cast<double>(kMSecsPerDay));
}

TDateTime LinearMsToDateTime(int64_t ms) {
  // Rounds the day down, where plain division would round towards zero, so that rest is never
  // negative. For -64800000 ms days is -1 and rest 21600000, a fraction of 0.25.
  int64_t days = ms >= 0 ? ms / kMSecsPerDay : -((-ms + kMSecsPerDay - 1) / kMSecsPerDay);
  int64_t rest = ms - days * kMSecsPerDay;
  double fraction = static_cast<double>(rest) / static_cast<double>(kMSecsPerDay);
  double d = static_cast<double>(days);
  // Before the epoch the time of day is subtracted to restore the TDateTime form: day -1 with 0.25
  // gives -1.25, not -0.75.
  return days >= 0 ? d + fraction : d - fraction;
}

// Milliseconds since the epoch of the local change-over of a rule in a year;
// false when the rule or the year is out of range.
bool TransitionMs(int32_t year, int32_t month, int32_t dayOfWeek, int32_t weekIndex, int32_t hour, int32_t minute,
                  int32_t second, int32_t millisecond, int64_t& ms) {
  // weekIndex 1 to 4 counts from the start of the month and 5 means the last such weekday. The
  // time parts are not checked here.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || dayOfWeek < 0 || dayOfWeek > 6 || weekIndex < 1 ||
      weekIndex > 5)
    return false;
  int32_t day;
  // Second Sunday of March 2024: the 1st was a Friday, so distance is 0 - 5 = -5, corrected to 2,
  // and the day is 1 + 2 + 7 = the 10th.
  if (weekIndex < 5) {
    int32_t first = DayNumber(year, month, 1);
    int32_t distance = dayOfWeek - first % 7;  // day number 1 was a Monday: % 7 counts 0 = Sunday
    if (distance < 0) distance += 7;
    day = first + distance + 7 * (weekIndex - 1);
  } else {
    // Counts back from the month's end, as a fifth such weekday may not exist. Last Sunday of
    // October 2024: the 31st was a Thursday, back is 4, giving the 27th.
    int32_t last = DayNumber(year, month, DaysInAMonth(year, month));
    int32_t back = last % 7 - dayOfWeek;
    if (back < 0) back += 7;
    day = last - back;
  }
  // DateDelta moves the day number to the 1899-12-30 epoch. The casts come before the products
  // because a day count in milliseconds does not fit 32 bits.
  ms = (static_cast<int64_t>(day) - DateDelta) * kMSecsPerDay + static_cast<int64_t>(hour) * 3600000 +
       static_cast<int64_t>(minute) * 60000 + static_cast<int64_t>(second) * 1000 + millisecond;
  return true;
}

// The rule's Day field carries the week index (1 to 5), not a day of the month.
bool RuleTransitionMs(const TSystemTime& rule, int32_t year, int64_t& ms) {
  return TransitionMs(year, rule.Month, rule.DayOfWeek, rule.Day, rule.Hour, rule.Minute, rule.Second,
                      rule.Milliseconds, ms);
}

// A Month of 0 marks a zone without change-overs; both rules must be present.
bool HasDaylightRule(const TTimeZoneInformation& tz) { return tz.DaylightDate.Month != 0 && tz.StandardDate.Month != 0; }

// The year of a date-time; 0 when it is not a valid one.
int32_t YearOf(TDateTime value) {
  uint16_t y, m, d;
  // The 0 for an invalid date fails the year check in TransitionMs, so such a date ends up with
  // the standard offset.
  return TryDecodeDate(value, y, m, d) ? y : 0;
}

// Whether t lies in daylight time, with start and end on the same clock as t.
bool InDaylight(int64_t t, int64_t start, int64_t end) {
  // The start belongs to daylight time and the end does not.
  if (start <= end) return start <= t && t < end;
  return t >= start || t < end;  // daylight time spans the new year
}

// The local change-overs of t's year in milliseconds; false without a rule.
bool YearTransitions(const TTimeZoneInformation& tz, bool useDaylight, TDateTime t, int64_t& daylightStart,
                     int64_t& standardStart) {
  // Both outputs may be used only after a true result; on false one or both can be unset.
  if (!useDaylight || !HasDaylightRule(tz)) return false;
  int32_t year = YearOf(t);
  return RuleTransitionMs(tz.DaylightDate, year, daylightStart) &&
         RuleTransitionMs(tz.StandardDate, year, standardStart);
}

TTimeZoneInformation ReadZoneOnce() {
  TTimeZoneInformation tz;
  GetTimeZoneInformation(tz);
  return tz;
}

// Limits the stored precision so that a larger value cannot lead the digit loops beyond
// MaxFMTBcdFractionSize.
int64_t DigitCount(const TBcd& bcd) { return std::min<int32_t>(bcd.Precision, MaxFMTBcdFractionSize); }

}  // namespace

// ---- unit start-up ----------------------------------------------------------

void InitLxFunctions() { TimeZoneInfo(); }

void DoneLxFunctions() {}

// ---- time zone and date-time ------------------------------------------------

const TTimeZoneInformation& TimeZoneInfo() {
  // The zone stays as first read: a later change of the system's settings is not seen through this
  // record.
  static const TTimeZoneInformation info = ReadZoneOnce();  // thread-safe, made once
  return info;
}

TDateTime GetDaylightTransitionDate(int32_t year, int32_t month, int32_t dayOfWeek, int32_t weekIndex,
                                    int32_t hour, int32_t minute, int32_t second, int32_t millisecond) {
  int64_t ms;
  if (!TransitionMs(year, month, dayOfWeek, weekIndex, hour, minute, second, millisecond, ms)) return kNaN;
  return LinearMsToDateTime(ms);
}

void GetDaylightTransitions(const TTimeZoneInformation& tz, int32_t year, TDateTime& daylightStart,
                            TDateTime& standardStart, bool useDaylight) {
  // Local variables keep the results paired: the caller gets two dates or two NaNs, never one of
  // each.
  int64_t start, end;
  if (useDaylight && HasDaylightRule(tz) && RuleTransitionMs(tz.DaylightDate, year, start) &&
      RuleTransitionMs(tz.StandardDate, year, end)) {
    daylightStart = LinearMsToDateTime(start);
    standardStart = LinearMsToDateTime(end);
  } else {
    daylightStart = kNaN;
    standardStart = kNaN;
  }
}

void GetDaylightTransitions(int32_t year, TDateTime& daylightStart, TDateTime& standardStart, bool useDaylight) {
  GetDaylightTransitions(TimeZoneInfo(), year, daylightStart, standardStart, useDaylight);
}

int32_t GetUtcOffsetAtUtcTime(const TTimeZoneInformation& tz, bool useDaylight, TDateTime utc) {
  // Bias values are minutes to add to local time to reach UTC, hence the negated offset. The
  // result is in seconds.
  int32_t standardBias = tz.Bias + tz.StandardBias;
  int32_t offset = -standardBias;
  int64_t start, end;
  if (std::isfinite(utc) && YearTransitions(tz, useDaylight, utc, start, end)) {
    // The daylight start is on the standard clock, the standard start on the
    // daylight clock; both to UTC.
    start += static_cast<int64_t>(standardBias) * 60000;
    end += static_cast<int64_t>(tz.Bias + tz.DaylightBias) * 60000;
    // With Bias -60, StandardBias 0 and DaylightBias -60, a start at 02:00 and an end at 03:00
    // local both become 01:00 UTC. Between them the offset is 7200, otherwise 3600.
    if (InDaylight(DateTimeToLinearMs(utc), start, end)) offset = -(tz.Bias + tz.DaylightBias);
  }
  return offset * 60;
}

int32_t GetUtcOffsetAtUtcTime(bool useDaylight, TDateTime utc) {
  return GetUtcOffsetAtUtcTime(TimeZoneInfo(), useDaylight, utc);
}

int32_t GetUtcOffsetAtLocalTime(const TTimeZoneInformation& tz, bool useDaylight, TDateTime local) {
  int32_t offset = -(tz.Bias + tz.StandardBias);
  int64_t start, end;
  if (std::isfinite(local) && YearTransitions(tz, useDaylight, local, start, end)) {
    // Daylight time begins where the clock reads after the change.
    start -= static_cast<int64_t>(tz.DaylightBias - tz.StandardBias) * 60000;
    // With a one-hour change at 02:00 the start is now 03:00, so the skipped 02:30 gets the
    // standard offset. The hour that occurs twice in autumn lies before end and counts as daylight
    // time.
    if (InDaylight(DateTimeToLinearMs(local), start, end)) offset = -(tz.Bias + tz.DaylightBias);
  }
  return offset * 60;
}

int32_t GetUtcOffsetAtLocalTime(bool useDaylight, TDateTime local) {
  return GetUtcOffsetAtLocalTime(TimeZoneInfo(), useDaylight, local);
}

TDateTime AddDateTimeSpan(TDateTime value, double span) {
  // Date and time of day are added separately, because the fraction of a negative TDateTime still
  // counts forward. -1.25 plus 0.5 gives -1 and 0.75, thus -1.75.
  double whole = std::trunc(value) + std::trunc(span);
  double fraction = std::fabs(value - std::trunc(value)) + (span - std::trunc(span));
  // The fraction lies above -1 and below 2, so a single carry is enough. 1.25 minus 0.5 leaves 1
  // and -0.25, which becomes 0 and 0.75.
  if (fraction < 0) {
    whole -= 1;
    fraction += 1;
  } else if (fraction >= 1) {
    whole += 1;
    fraction -= 1;
  }
  return whole >= 0 ? whole + fraction : whole - fraction;
}

TDateTime AddDateTimeSpanClamped(TDateTime value, double span) {
  constexpr double kLowest = -693593.99999999;
  TDateTime result = AddDateTimeSpan(value, span);
  // Only the low end is limited. NaN passes through, since its comparison is false.
  return result < kLowest ? kLowest : result;
}

TDateTime UtcToLocalDateTime(bool useDaylight, TDateTime utc) {
  // The divisor is a double because integer division would turn every offset shorter than a day
  // into 0.
  return AddDateTimeSpanClamped(utc, GetUtcOffsetAtUtcTime(useDaylight, utc) / static_cast<double>(SecsPerDay));
}

int32_t GetCurrentUtcOffsetMinutes() { return GetSystemUtcOffsetNow() / 60; }

std::string TwoDigitStr(int32_t value) {
  // Pads only 0 to 9; other values keep their own length, so 123 gives "123" and -5 gives "-5".
  if (value >= 0 && value < 10) return std::string("0") + static_cast<char>('0' + value);
  return std::to_string(value);
}

// Converts no time zone: value must already be in UTC, as "GMT" is simply appended. The names come
// from fixed tables, independent of the user's locale.
std::string DateTimeToHttpDate(TDateTime value) {
  uint16_t year, month, day, hour, minute, second, ms;
  bool valid = TryDecodeDate(value, year, month, day);
  LX_ASSERT(valid, "Invalid date-time value");
  DecodeTime(value, hour, minute, second, ms);
  uint16_t dayOfWeek = DayOfWeek(value);
  LX_ASSERT(dayOfWeek >= 1 && dayOfWeek <= 7, "Day of week out of range");
  LX_ASSERT(month >= 1 && month <= 12, "Month out of range");
  return Format("%s, %s %s %s %s:%s:%s GMT", std::string(HttpDayNames[dayOfWeek]), TwoDigitStr(day),
                std::string(HttpMonthNames[month]), std::to_string(year), TwoDigitStr(hour), TwoDigitStr(minute),
                TwoDigitStr(second));
}

// ---- events, numbers, decimals ----------------------------------------------

std::unique_ptr<TEvent> CreateEventObject(bool initialState) {
  try {
    return std::make_unique<TEvent>(true, initialState);
  } catch (const std::system_error& e) {
    // Only std::system_error is translated, so that the message carries the system's text and
    // code; other exceptions pass through unchanged.
    int code = e.code().value();
    throw Exception(Format("Cannot create event:\r\n%s.\r\nError Code: %d", SysErrorMessage(code), code));
  }
}

double PowerOf10(uint32_t n) {
  static constexpr double kPowers[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                         1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
  double result = 1;
  // Takes off 18 powers at a time: 25 becomes 1e18 times 1e7.
  while (n > 18) {
    result *= kPowers[18];
    n -= 18;
    // Once infinite the result cannot change, and a huge n would otherwise keep the loop running
    // for millions of rounds.
    if (std::isinf(result)) return result;
  }
  return result * kPowers[n];
}

namespace LxFunctions {

int32_t BcdPrecision(const TBcd& bcd) {
  int64_t p = DigitCount(bcd);
  int64_t first = -1, last = -1;
  for (int64_t i = 0; i < p; ++i) {
    if (BcdDigit(bcd, static_cast<int32_t>(i)) != 0) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first < 0) return 0;
  // Zeros at the end of the integer part count, those at the end of the fraction do not. 100.50
  // has first 0, last 3 and lastInteger 2, giving 4 digits; 0.05 gives 1, and zero gives 0.
  int64_t lastInteger = p - BcdPlaces(bcd) - 1;
  return static_cast<int32_t>(std::max(last, lastInteger) - first + 1);
}

int32_t BcdScale(const TBcd& bcd) {
  int64_t p = DigitCount(bcd);
  int64_t s = BcdPlaces(bcd);
  // With more places than digits the loop below would reach negative indexes.
  if (p < s) return 0;
  // Searches back for the last nonzero decimal: 1.2500 has p 5 and s 4, stops at index 2 and
  // returns 2.
  for (int64_t i = p - 1; i >= p - s; --i)
    if (BcdDigit(bcd, static_cast<int32_t>(i)) != 0) return static_cast<int32_t>(i - (p - s) + 1);
  return 0;
}

bool NormalizeBcd(const TBcd& in, TBcd& out, int32_t precision, int32_t places) {
  // A false from here leaves out untouched, whereas the false at the end comes with a shortened
  // value stored in out. Places must fit the low six bits of SignSpecialPlaces.
  if (precision < 0 || precision > MaxFMTBcdFractionSize || places < 0 || places > 0x3F) return false;
  int32_t p = static_cast<int32_t>(DigitCount(in));
  int32_t s = BcdPlaces(in);
  if (in.Precision == precision && s == places) {
    out = in;
    return true;
  }
  // Digit j of the result is digit j + shift of in, where shift is the
  // difference of the integer digit counts; digits outside in read as 0.
  int32_t shift = (p - s) - (precision - places);
  bool exact = true;
  for (int32_t i = 0; i < p; ++i) {
    int32_t j = i - shift;
    // Digits are cut off, not rounded, at either end; losing zeros still counts as exact. 12.34 to
    // precision 3 with 1 place stores 12.3 and returns false.
    if ((j < 0 || j >= precision) && BcdDigit(in, i) != 0) exact = false;
  }
  // Built apart from out, so in and out may be the same object. Positions without a source digit
  // stay 0.
  TBcd result{};
  for (int32_t j = 0; j < precision; ++j) {
    int32_t i = j + shift;
    if (i >= 0 && i < p) SetBcdDigit(result, j, BcdDigit(in, i));
  }
  result.Precision = static_cast<uint8_t>(precision);
  // Keeps the sign in the top bit and replaces the places; bit 0x40 is not carried over.
  result.SignSpecialPlaces = static_cast<uint8_t>((in.SignSpecialPlaces & 0x80) | places);
  out = result;
  return exact;
}

}  // namespace LxFunctions

bool IsBcdInteger(const TBcd& bcd) {
  int32_t p = static_cast<int32_t>(DigitCount(bcd));
  // The lower limit of 0 covers a value with more places than digits.
  for (int32_t i = std::max(0, p - BcdPlaces(bcd)); i < p; ++i)
    if (BcdDigit(bcd, i) != 0) return false;
  return true;
}

bool TryStrToGuid(std::string_view text, TGUID& guid) {
  // A text that cannot be read in any way is simply not a GUID.
  try {
    return TryStringToGUID(text, guid);
  } catch (...) {
    return false;
  }
}

// ---- text and bytes -----------------------------------------------------------

void DequoteStr(std::string_view text, char quote, std::string& result) {
  std::string extracted;
  bool textFollows = false;
  if (!text.empty() && text.front() == quote) {
    for (size_t i = 1; i < text.size(); ++i) {
      if (text[i] != quote) {
        extracted += text[i];
      } else if (i + 1 < text.size() && text[i + 1] == quote) {
        // A doubled quote stands for one quote character and does not end the text.
        extracted += quote;
        ++i;
      } else {
        textFollows = i + 1 < text.size();
        break;
      }
    }
  }
  // Text after the closing quote returns the input unchanged, unless the input also ends with a
  // quote: 'ab'cd stays whole, while 'a' b' gives a. An unclosed 'abc gives abc, and '' gives an
  // empty result.
  bool wrapped = !text.empty() && text.front() == quote && text.back() == quote;
  if ((extracted.empty() || textFollows) && !text.empty() && !wrapped)
    result.assign(text);
  else
    result = std::move(extracted);
}

void SwapUtf16Bytes(void* buffer, size_t byteCount) { SwapUtf16BytesTo(buffer, buffer, byteCount); }

void SwapUtf16BytesTo(const void* source, void* destination, size_t byteCount) {
  if (byteCount == 0) return;
  // memmove permits the two ranges to overlap.
  if (source != destination) std::memmove(destination, source, byteCount);
  auto* p = static_cast<uint8_t*>(destination);
  // With an odd count the last byte is copied but not swapped: of 5 bytes, 0 and 1 as well as 2
  // and 3 change places.
  for (size_t i = 0; i + 1 < byteCount; i += 2) std::swap(p[i], p[i + 1]);
}

void FillStringOfChar(char c, int32_t count, std::string& text) {
  text.assign(count > 0 ? static_cast<size_t>(count) : 0, c);
}

TCharSet MakeCharSet(std::string_view chars) {
  TCharSet set;
  // char may be signed, and a byte such as 0xE9 would then become a negative index without the
  // cast. Membership is by byte, so a multi-byte UTF-8 character adds each of its bytes.
  for (char c : chars) set.set(static_cast<uint8_t>(c));
  return set;
}

void CopyBefore(std::string_view text, std::string_view delimiter, std::string& result) {
  // find would report an empty delimiter at 0 and so empty the result; here it counts as not found
  // and the whole text is kept.
  size_t pos = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
  result.assign(pos == std::string_view::npos ? text : text.substr(0, pos));
}

// ---- methods, ticks, factors ----------------------------------------------------

int32_t GetSmallFactorDivisor(int32_t n, int32_t limit) {
  int32_t result = 1;
  if (n < 1) return result;
  // Takes the largest factors first, which need not give the largest divisor: 40 with limit 8
  // yields 5, though 8 divides it too. 360 with limit 50 takes 5, 3 and 3 and yields 45.
  for (int32_t factor : {7, 5, 3, 2}) {
    while (n % factor == 0 && static_cast<int64_t>(result) * factor <= limit) {
      result *= factor;
      n /= factor;
      if (result == limit) return result;
    }
  }
  return result;
}

// ---- class membership -------------------------------------------------------------

bool IsClassByRef(const TObject* obj, const TClassInfo* cls) {
  if (!obj || !cls) return false;
  // Compares the class records by address from the object's own class up to the root, unlike
  // IsClassByNameOf, which goes by name.
  for (const TClassInfo* c = obj->ClassInfo(); c; c = c->Parent)
    if (c == cls) return true;
  return false;
}

bool IsClassByNameOf(const TObject* obj, const TClassInfo* cls) { return cls && IsClassByName(obj, cls->Name); }

bool IsClassByName(const TObject* obj, std::string_view className) {
  return obj && obj->InheritsFromName(className);
}

// ---- text encodings -----------------------------------------------------------------

Encoding* GetAnsiEncoding() { return Encoding::Default(); }

int32_t UnicodeToUtf8(char* dest, int32_t destBytes, const char16_t* source, int32_t sourceChars) {
  if (sourceChars < 0 || (sourceChars > 0 && !source)) throw Exception("Invalid source for UTF-8 conversion");
  std::string utf8 = Utf16ToUtf8(std::u16string_view(source ? source : u"", static_cast<size_t>(sourceChars)));
  // Without a destination the return value is the size needed. All sizes returned include the
  // terminating zero, so 0 occurs only when destBytes leaves no room even for that.
  if (!dest) return static_cast<int32_t>(utf8.size()) + 1;
  if (destBytes <= 0) return 0;
  size_t room = static_cast<size_t>(destBytes) - 1;
  size_t n = utf8.size();
  // "aé" takes 3 bytes; with destBytes 3 room is 2, index 2 holds a continuation byte, so n drops
  // to 1. Only "a" and the zero are written, and 2 is returned.
  if (n > room) {
    // Cut before the lead byte of the character that does not fit.
    n = room;
    while (n > 0 && (static_cast<uint8_t>(utf8[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(dest, utf8.data(), n);
  dest[n] = '\0';
  return static_cast<int32_t>(n) + 1;
}

void Utf8Encode(std::u16string_view s, std::string& result) { result = Utf16ToUtf8(s); }

void Utf8ToWideString(std::string_view s, std::u16string& result) { result = Utf8ToUtf16(s); }
