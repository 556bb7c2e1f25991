/*
 * Gives raw memory and text helpers for narrow and 16-bit characters, plus date encoding and
 * access to variant arrays. Trimming and hexadecimal conversion are each written once as a
 * template, and the A and W functions pass straight through to it, so both widths keep the same
 * rules. Dates are checked and turned into day numbers first, then the time is joined on as a
 * fraction of a day whose sign follows the date. Apart from the flag IsWin9x nothing here keeps
 * state, so the helpers can be called in any order.
 */
#include "core/MemUtils.h"

#include <algorithm>
#include <cstring>

#include "core/CLRClasses.h"
#include "platform/Collation.h"
#include "platform/Variant.h"

bool IsWin9x = false;

void InitMemUtils() { IsWin9x = false; }

const char HexDigits[17] = "0123456789ABCDEF";

// Indexed by character minus '0': 'A' is 65 - 48 = 17 and 'a' is 97 - 48 = 49. A character that is
// no digit gives 0, just as '0' does, so this table can't detect bad input; HexToBin uses HexValue
// for that reason.
const uint8_t HexDigitValues[55] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,           // '0'..'9'
    0,  0,  0,  0,  0,  0,  0,                       // ':'..'@'
    10, 11, 12, 13, 14, 15,                          // 'A'..'F'
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 'G'..'S'
    0,  0,  0,  0,  0,  0,  0,                       // 'T'..'Z'
    0,  0,  0,  0,  0,  0,                           // '['..'`'
    10, 11, 12, 13, 14, 15,                          // 'a'..'f'
};

namespace {

const char* const SDateEncodeError = "Invalid argument to date encode";

void CheckLength(int32_t len, const char* what) {
  if (len < 0) throw ArgumentException(Format("%s must not be negative (%d)", what, len));
}

// Scans backwards and stops at the first character that is neither zero nor blank, so blanks
// inside the text stay: "a b  " with len 5 gives 3. A len of 0 reads nothing.
template <class Char>
int32_t TrimmedLength(const Char* buf, int32_t len) {
  while (len > 0 && (buf[len - 1] == 0 || buf[len - 1] == ' ')) --len;
  return len;
}

template <class Char>
int32_t TrimRightBuf(Char* buf, int32_t len, int32_t capacity) {
  if (len < 0 || len > capacity)
    throw ArgumentException(Format("Invalid length %d for a buffer of %d characters", len, capacity));
  int32_t kept = TrimmedLength(buf, len);
  // When nothing was trimmed from a full buffer, kept equals capacity and the zero would land one
  // past the end, so it is left out.
  if (kept < capacity) buf[kept] = 0;
  return kept;
}

// The value of a hexadecimal digit, or -1.
inline int HexValue(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

template <class Char>
int32_t HexToBin(const Char* text, int32_t textLen, uint8_t* buffer, int32_t bufSize) {
  CheckLength(textLen, "Text length");
  CheckLength(bufSize, "Buffer size");
  // The division drops an odd last digit: 5 characters and a buffer of 10 bytes give 2 pairs.
  int32_t pairs = std::min(bufSize, textLen / 2);
  int32_t i = 0;
  for (; i < pairs; ++i) {
    // A negative char becomes a very large unsigned number here, falls outside the three ranges of
    // HexValue and ends the conversion like any other non-digit.
    int hi = HexValue(static_cast<uint32_t>(text[2 * i]));
    int lo = HexValue(static_cast<uint32_t>(text[2 * i + 1]));
    // Leaving before the store keeps i equal to the number of whole bytes written; "4FG0" writes
    // one byte and returns 1.
    if (hi < 0 || lo < 0) break;
    buffer[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return i;
}

template <class Char>
void BinToHex(const uint8_t* buffer, Char* text, int32_t bufSize) {
  for (int32_t i = 0; i < bufSize; ++i) {
    text[2 * i] = static_cast<Char>(HexDigits[buffer[i] >> 4]);
    text[2 * i + 1] = static_cast<Char>(HexDigits[buffer[i] & 0x0F]);
  }
}

// The row is chosen by leap year, and entry m - 1 holds the days before month m. The thirteenth
// entry lets December's length come from the same subtraction: 365 - 334 = 31.
constexpr uint16_t DaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

}  // namespace

void CopyBuffer(const void* source, void* dest, int32_t count) {
  // memmove is needed because the ranges may overlap. The test also stops a negative count from
  // turning into a huge size_t.
  if (count > 0) std::memmove(dest, source, static_cast<size_t>(count));
}

int32_t StrLenW(const char16_t* p) {
  const char16_t* q = p;
  while (*q) ++q;
  return static_cast<int32_t>(q - p);
}

int32_t TrimRightBufA(char* buf, int32_t len, int32_t capacity) { return TrimRightBuf(buf, len, capacity); }

int32_t TrimRightBufW(char16_t* buf, int32_t len, int32_t capacity) {
  return TrimRightBuf(buf, len, capacity);
}

void TrimRightToStrA(const char* buf, int32_t len, std::string& result) {
  // This must come before CheckLength, which would reject -1; other negative lengths still throw.
  if (len == -1) len = static_cast<int32_t>(std::strlen(buf));
  CheckLength(len, "Length");
  result.assign(buf, static_cast<size_t>(TrimmedLength(buf, len)));
}

void TrimRightToStrW(const char16_t* buf, int32_t len, std::u16string& result) {
  if (len == -1) len = StrLenW(buf);
  CheckLength(len, "Length");
  result.assign(buf, static_cast<size_t>(TrimmedLength(buf, len)));
}

int32_t CompareStrLenW(const char16_t* s1, const char16_t* s2, int32_t len) {
  // Keeps -1 from reaching LocaleCompareW, where CompareStrW uses it for zero-terminated text.
  CheckLength(len, "Length");
  return LocaleCompareW(s1, len, s2, len, false);
}

int32_t CompareTextLenW(const char16_t* s1, const char16_t* s2, int32_t len) {
  CheckLength(len, "Length");
  return LocaleCompareW(s1, len, s2, len, true);
}

int32_t CompareStrW(const char16_t* s1, const char16_t* s2) { return LocaleCompareW(s1, -1, s2, -1, false); }

int32_t CompareTextW(const char16_t* s1, const char16_t* s2) { return LocaleCompareW(s1, -1, s2, -1, true); }

void BinToHexA(const uint8_t* buffer, char* text, int32_t bufSize) { BinToHex(buffer, text, bufSize); }

void BinToHexW(const uint8_t* buffer, char16_t* text, int32_t bufSize) { BinToHex(buffer, text, bufSize); }

int32_t HexToBinA(const char* text, int32_t textLen, uint8_t* buffer, int32_t bufSize) {
  return HexToBin(text, textLen, buffer, bufSize);
}

int32_t HexToBinW(const char16_t* text, int32_t textLen, uint8_t* buffer, int32_t bufSize) {
  return HexToBin(text, textLen, buffer, bufSize);
}

namespace MemUtils {

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
  if (ts.Time < 0 || ts.Date <= 0)
    throw EConvertError(Format("'%d.%d' is not a valid timestamp", ts.Date, ts.Time));
  int32_t d = ts.Date - DateDelta;
  double t = static_cast<double>(ts.Time) / MSecsPerDay;
  // The fraction counts away from zero, so it is subtracted before day 0: d = -2 at 06:00 gives
  // -2.25, not -1.75.
  return d >= 0 ? d + t : d - t;
}

bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const auto& before = DaysBeforeMonth[leap ? 1 : 0];
  // The month's length is the difference of neighbouring entries: February is 59 - 31 = 28, or 60
  // - 31 = 29 in a leap year.
  if (day > before[month] - before[month - 1]) return false;
  int32_t y = year - 1;
  // Counts days with 1 January of year 1 as day 1, then shifts to the TDateTime origin. For 1
  // March 2000, y is 1999 and the sum is 1 + 60 + 729635 + 499 - 19 + 4 = 730180 before DateDelta
  // is taken off.
  date = static_cast<TDateTime>(day + before[month - 1] + 365 * y + y / 4 - y / 100 + y / 400 - DateDelta);
  return true;
}

bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& time) {
  if (hour > 23 || min > 59 || sec > 59 || msec > 999) return false;
  // The largest sum is 86399999, which fits an int and keeps the result below 1; 18:00 gives
  // 64800000 / 86400000 = 0.75.
  time = static_cast<double>(hour * 3600000 + min * 60000 + sec * 1000 + msec) / MSecsPerDay;
  return true;
}

bool TryEncodeDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t min,
                       uint16_t sec, uint16_t msec, TDateTime& value) {
  if (!TryEncodeDate(year, month, day, value)) return false;
  TDateTime time;
  if (!TryEncodeTime(hour, min, sec, msec, time)) return false;
  // Uses the same sign rule as TimeStampToDateTime.
  value = value >= 0 ? value + time : value - time;
  return true;
}

TDateTime EncodeDateTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t min,
                         uint16_t sec, uint16_t msec) {
  TDateTime value;
  if (!TryEncodeDateTime(year, month, day, hour, min, sec, msec, value)) throw EConvertError(SDateEncodeError);
  return value;
}

}  // namespace MemUtils

TVarArray* GetVarArrayDataPtr(const Variant& v) {
  const TVarData* d = &v.Data();
  // A chain of references to variants ends somewhere; a cycle or a broken
  // reference is an invalid argument like any other non-array.
  for (int depth = 0; depth < 64 && d->VType == (varByRef | varVariant); ++depth) {
    // A null reference ends the walk with the type still lacking varArray, so it reaches the throw
    // below.
    if (!d->VPointer) break;
    d = &static_cast<const Variant*>(d->VPointer)->Data();
  }
  if (d->VType & varArray) {
    if (d->VType & varByRef) {
      // By reference, VPointer is the address of the variable holding the array pointer, hence one
      // more dereference than for VArray.
      if (d->VPointer) return *static_cast<TVarArray* const*>(d->VPointer);
    } else if (d->VArray) {
      return d->VArray;
    }
  }
  throw EVariantError("Invalid argument");
}
