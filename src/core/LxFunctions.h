// Helpers shared across the library: local-time offsets with the zone's
// daylight rules, date-time span arithmetic, event objects, powers of ten,
// BCD digit counts and re-laying, GUID parsing, dequoting, UTF-16 byte
// swapping, the class-membership test, tick intervals and the HTTP date.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Bcd.h"
#include "platform/DateUtils.h"
#include "platform/Delegate.h"
#include "platform/Guid.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "platform/TimeZone.h"

// ---- unit start-up ----------------------------------------------------------

// Reads the zone's rules once (TimeZoneInfo). Safe to call more than once and
// from any thread; the functions below also read the rules on first use.
void InitLxFunctions();
void DoneLxFunctions();

// ---- time zone and date-time ------------------------------------------------

// The zone's rules as read once at start-up; never rewritten afterwards.
const TTimeZoneInformation& TimeZoneInfo();

// The local date-time of a yearly change-over: the weekIndex-th (1..4, or 5 =
// the last) dayOfWeek (0 = Sunday) of the month, at the given local time of
// day (hour may lie outside 0..23). NaN for a year outside 1..9999 or a rule
// out of range.
TDateTime GetDaylightTransitionDate(int32_t year, int32_t month, int32_t dayOfWeek, int32_t weekIndex,
                                    int32_t hour, int32_t minute, int32_t second, int32_t millisecond);

// The local date-times at which daylight time and standard time begin in
// the year; both NaN when the zone has no daylight rule or useDaylight is
// false.
void GetDaylightTransitions(const TTimeZoneInformation& tz, int32_t year, TDateTime& daylightStart,
                            TDateTime& standardStart, bool useDaylight);
void GetDaylightTransitions(int32_t year, TDateTime& daylightStart, TDateTime& standardStart, bool useDaylight);

// Seconds of local time minus UTC at a UTC, respectively local, date-time by
// the zone's current rules. A local clock time that is skipped when the
// clocks go forward, or that occurs twice when they go back, takes the
// offset in force before the change.
int32_t GetUtcOffsetAtUtcTime(const TTimeZoneInformation& tz, bool useDaylight, TDateTime utc);
int32_t GetUtcOffsetAtUtcTime(bool useDaylight, TDateTime utc);
int32_t GetUtcOffsetAtLocalTime(const TTimeZoneInformation& tz, bool useDaylight, TDateTime local);
int32_t GetUtcOffsetAtLocalTime(bool useDaylight, TDateTime local);

// Adds a span in days; date-times before 1899-12-30 keep a positive time of
// day. The clamped form answers at least -693593.99999999.
TDateTime AddDateTimeSpan(TDateTime value, double span);
TDateTime AddDateTimeSpanClamped(TDateTime value, double span);

TDateTime UtcToLocalDateTime(bool useDaylight, TDateTime utc);

// Minutes of local time minus UTC in force at this moment.
int32_t GetCurrentUtcOffsetMinutes();

// "Sun, 06 Nov 1994 08:49:37 GMT"; the value is taken as UTC.
std::string DateTimeToHttpDate(TDateTime value);
// 0..99 as two digits ("07"); other values in plain decimal.
std::string TwoDigitStr(int32_t value);

// Index 1 = Sunday, respectively January.
inline constexpr const char* HttpDayNames[8] = {"", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char* HttpMonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- events, numbers, decimals ----------------------------------------------

// A manual-reset event. Raises Exception "Cannot create event:\r\n%s.\r\nError
// Code: %d" when the system cannot provide one.
std::unique_ptr<TEvent> CreateEventObject(bool initialState);

// 10^n as a double.
double PowerOf10(uint32_t n);

// BCD digit counts and re-laying. Precision above 64 reads as 64.
namespace LxFunctions {
// Digits from the first non-zero one through the later of the last non-zero
// digit and the last integer digit; 0 for zero. 1200 -> 4, 1200.50 -> 5.
int32_t BcdPrecision(const TBcd& bcd);
// Fraction digits through the last non-zero one; 0 when there is none.
int32_t BcdScale(const TBcd& bcd);
// Re-lays in into out with the given precision and places, without
// rounding. Answers false when digits were cut (out still receives the cut
// value) or when precision and places cannot be held (precision outside
// 0..64, places outside 0..63; out is then untouched).
[[nodiscard]] bool NormalizeBcd(const TBcd& in, TBcd& out, int32_t precision, int32_t places);
}  // namespace LxFunctions

// True when every fraction digit is zero.
bool IsBcdInteger(const TBcd& bcd);

// The braced GUID form; false on any other text.
[[nodiscard]] bool TryStrToGuid(std::string_view text, TGUID& guid);

// ---- text and bytes -----------------------------------------------------------

class Encoding;
// The encoding object of the system's ANSI code page (UTF-8 here), shared.
Encoding* GetAnsiEncoding();
// Converts sourceChars UTF-16 units at source into UTF-8 at dest, writing
// whole characters only and never more than destBytes - 1 bytes, then a zero
// byte. Returns the bytes written plus 1 (0 when destBytes is 0). With a nullptr
// dest it returns the bytes the whole text needs plus 1. Unpaired
// surrogates become U+FFFD.
int32_t UnicodeToUtf8(char* dest, int32_t destBytes, const char16_t* source, int32_t sourceChars);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
void Utf8Encode(std::u16string_view s, std::string& result);
// UTF-8 to UTF-16 (ill-formed sequences become U+FFFD).
void Utf8ToWideString(std::string_view s, std::u16string& result);

// Takes the quoted text out of its quotes (a doubled quote inside reads as
// one): "'it''s'" -> "it's", "''" -> "". Text that is not wholly quoted stays
// as it is: "abc", "'a'b".
void DequoteStr(std::string_view text, char quote, std::string& result);

// Swaps the two bytes of each 16-bit unit; a final odd byte is left alone.
void SwapUtf16Bytes(void* buffer, size_t byteCount);
// The same from source into destination (which may be the source).
void SwapUtf16BytesTo(const void* source, void* destination, size_t byteCount);

// count copies of c (none for count <= 0).
void FillStringOfChar(char c, int32_t count, std::string& text);

using TCharSet = std::bitset<256>;
inline bool InCharSet(char c, const TCharSet& set) { return set.test(static_cast<uint8_t>(c)); }
// The set of the bytes of chars.
TCharSet MakeCharSet(std::string_view chars);

inline void* PtrOffset(void* p, ptrdiff_t offset) { return static_cast<char*>(p) + offset; }
inline const void* PtrOffset(const void* p, ptrdiff_t offset) { return static_cast<const char*>(p) + offset; }

// The text before the first occurrence of delimiter; all of it when the
// delimiter does not occur (or is empty).
void CopyBefore(std::string_view text, std::string_view delimiter, std::string& result);

// ---- methods, ticks, factors ----------------------------------------------------

// A method reference without arguments: data and code pointers.
using TMethod = TDelegate<void>;
// Both the code and the data are the same (for any delegate).
template <class R, class... Args>
bool SameMethod(const TDelegate<R, Args...>& a, const TDelegate<R, Args...>& b) {
  return a == b;
}

// finish - start of a 32-bit tick counter, right across a wrap.
inline uint32_t GetTickInterval(uint32_t start, uint32_t finish) { return finish - start; }
inline uint64_t GetTickInterval64(uint64_t start, uint64_t finish) { return finish - start; }

// The product of n's prime factors 7, 5, 3 and 2 (largest first, each as
// often as it divides) that stays at most limit, taking factors while they
// fit; 1 when none fits or n < 1. (360, 100) -> 90.
int32_t GetSmallFactorDivisor(int32_t n, int32_t limit);

// ---- class membership -------------------------------------------------------------

// The class or one of its ancestors is cls (by identity). False for nullptr.
bool IsClassByRef(const TObject* obj, const TClassInfo* cls);
// The class or one of its ancestors is named like cls. False for nullptr.
bool IsClassByNameOf(const TObject* obj, const TClassInfo* cls);
// The class or one of its ancestors has exactly this name. False for nullptr.
bool IsClassByName(const TObject* obj, std::string_view className);
// The membership test to use: by name, so that a class compiled into more
// than one loaded module is still recognised.
inline bool IsClass(const TObject* obj, const TClassInfo* cls) { return IsClassByNameOf(obj, cls); }
template <class TClass>
bool IsClass(const TObject* obj) {
  return IsClass(obj, TClass::StaticClassInfo());
}
