// Scanners of date and time texts, and the float8 text of the geometric
// values.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pgvalues/PgObjects.h"

namespace {

// Positions in these scanners are 1-based, so a text of 5 characters has positions 1 to 5 and
// position 6 means "at the end". The lower bound is tested before the cast, since a negative
// position would turn into a huge size_t.
inline bool InText(std::string_view text, int32_t pos) {
  return pos >= 1 && static_cast<size_t>(pos) <= text.size();
}
// Does no bounds check of its own; the caller has to establish InText(text, pos) first.
inline char CharAt(std::string_view text, int32_t pos) { return text[static_cast<size_t>(pos - 1)]; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

// The unsigned cast matters where char is signed: bytes of 128 and above, as in UTF-8 month names,
// would otherwise compare as negative and be trimmed like blanks.
std::string_view TrimControl(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

int32_t CurrentYear() {
  uint16_t y, m, d;
  DecodeDate(Now(), y, m, d);
  return y;
}

// A 12-hour marker: 0 for the morning texts, 12 for the afternoon ones, -1
// for none.
int32_t ScanMarker(std::string_view text, int32_t& pos, const TFormatSettings& fs) {
  // The configured texts are tried before the fixed English ones, and an empty setting matches
  // nothing because ScanWord refuses an empty word. Even with a result of -1, pos may have moved
  // past blanks.
  if (PgObjects::ScanWord(text, pos, fs.TimeAMString) || PgObjects::ScanWord(text, pos, "AM")) return 0;
  if (PgObjects::ScanWord(text, pos, fs.TimePMString) || PgObjects::ScanWord(text, pos, "PM")) return 12;
  return -1;
}

// hours [sep minutes [sep seconds [dec fraction]]]. A fraction is read only
// after the seconds.
bool ScanClock(std::string_view text, int32_t& pos, char timeSep, char decSep, bool altPoint, int32_t& hour,
               int32_t& minute, int32_t& second, int32_t& fraction, int32_t& hourDigits, bool& hasMinutes) {
  int32_t digits;
  if (!PgObjects::ScanNumber(text, pos, hour, hourDigits)) return false;
  minute = second = fraction = 0;
  hasMinutes = false;
  // A time separator of '\0' turns minutes off. Once a separator has been read, digits must
  // follow, so "12:" fails instead of reading as 12 hours. On failure pos and the outputs may be
  // half changed, which is why the callers pass copies.
  if (timeSep != '\0' && PgObjects::ScanChar(text, pos, timeSep)) {
    if (!PgObjects::ScanNumber(text, pos, minute, digits)) return false;
    hasMinutes = true;
    if (PgObjects::ScanChar(text, pos, timeSep)) {
      if (!PgObjects::ScanNumber(text, pos, second, digits)) return false;
      // With altPoint a '.' is accepted besides the local decimal separator, so "10:20:30.5" still
      // reads where that separator is ','.
      bool point = (decSep != '\0' && PgObjects::ScanChar(text, pos, decSep)) ||
                   (altPoint && PgObjects::ScanChar(text, pos, '.'));
      if (point) {
        std::string frac;
        if (!PgObjects::ScanDigits(text, pos, frac, digits)) return false;
        fraction = PgObjects::FractionToMicroseconds(frac);
      }
    }
  }
  return true;
}

// The largest offset the server accepts: 15:59:59 either way.
constexpr int32_t MaxZoneOffset = 15 * 3600 + 59 * 60 + 59;

// A numeric zone after its sign: "05", "05:30", "05:30:15", "0530",
// "053015".
bool ScanZoneClock(std::string_view text, int32_t& pos, int32_t& seconds) {
  int32_t h, m, s, f, hourDigits;
  bool hasMinutes;
  if (!ScanClock(text, pos, ':', '.', false, h, m, s, f, hourDigits, hasMinutes)) return false;
  if (!hasMinutes) {
    // Without separators the whole zone sits in h, and the digit count, not the value, tells how
    // to cut it. "0530" arrives as 530 with 4 digits: m = 30, h = 5. "053015" arrives as 53015
    // with 6 digits: s = 15, m = 530 % 100 = 30, h = 5.
    if (hourDigits == 3 || hourDigits == 4) {
      m = h % 100;
      h /= 100;
    } else if (hourDigits == 5 || hourDigits == 6) {
      s = h % 100;
      m = h / 100 % 100;
      h /= 10000;
    } else if (hourDigits > 6) {
      return false;
    }
  }
  if (m > 59 || s > 59) return false;
  // Computed in 64 bits because h can be as large as INT32_MAX when minutes follow it, and h *
  // 3600 would overflow before the limit is tested.
  int64_t total = static_cast<int64_t>(h) * 3600 + m * 60 + s;
  if (total > MaxZoneOffset) return false;
  seconds = static_cast<int32_t>(total);
  return true;
}


// ---- shortest float digits -------------------------------------------------

// The digits (without trailing zeros) and the decimal exponent of the first
// digit of the scientific text of |value| with precision digits after the
// point (-1: the shortest exact text).
void ScientificDigits(double value, int32_t precision, std::string& digits, int32_t& exponent) {
  char buf[64];
  // The absolute value keeps a sign out of the digits. 64 bytes are ample for 17 digits, a point
  // and a three-digit exponent.
  auto res = precision < 0 ? std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific)
                           : std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific,
                                           precision);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  digits.clear();
  for (size_t k = 0; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exponent = 0;
  // from_chars rejects a leading '+', so that is stepped over, while '-' is left for it to read.
  // 1500 gives "1.5e+03", hence digits "15" and exponent 3.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
}

// True when digits·10^(exponent - len + 1) lies exactly halfway between
// |value| and one of its neighbours. Both sides are brought to the form
// odd·2^x, which is unique.
bool IsMidpoint(double value, const std::string& digits, int32_t exponent) {
  // Powers of five up to 5^27, the largest one that fits in 64 bits.
  static const uint64_t pow5[28] = {1ULL,
                                    5ULL,
                                    25ULL,
                                    125ULL,
                                    625ULL,
                                    3125ULL,
                                    15625ULL,
                                    78125ULL,
                                    390625ULL,
                                    1953125ULL,
                                    9765625ULL,
                                    48828125ULL,
                                    244140625ULL,
                                    1220703125ULL,
                                    6103515625ULL,
                                    30517578125ULL,
                                    152587890625ULL,
                                    762939453125ULL,
                                    3814697265625ULL,
                                    19073486328125ULL,
                                    95367431640625ULL,
                                    476837158203125ULL,
                                    2384185791015625ULL,
                                    11920928955078125ULL,
                                    59604644775390625ULL,
                                    298023223876953125ULL,
                                    1490116119384765625ULL,
                                    7450580596923828125ULL};
  uint64_t d = 0;
  for (char c : digits) d = d * 10 + static_cast<uint64_t>(c - '0');
  // Turns the digits into an integer times 10^k: "15" with exponent 3 has k = 3 - 2 + 1 = 2, so
  // 15·10^2 = 1500.
  int32_t k = exponent - static_cast<int32_t>(digits.size()) + 1;
  unsigned __int128 num;
  // 10^k is 5^k·2^k. The power of five goes into num and the power of two is counted here, so the
  // comparison below uses integers alone.
  int32_t twos = k;
  if (k >= 0) {
    // A midpoint has at most 55 significant bits.
    if (k > 23) return false;
    num = static_cast<unsigned __int128>(d) * pow5[k];
  } else {
    // For a negative k the value is a binary fraction only if 5^-k divides d. Leaving the table at
    // 27 loses nothing, because d has at most 17 digits and is smaller than 5^25 already.
    if (-k > 27 || d % pow5[-k] != 0) return false;
    num = d / pow5[-k];
  }
  // Zero has no odd factor, so the loop below would not end.
  if (num == 0) return false;
  while ((num & 1) == 0) {
    num >>= 1;
    ++twos;
  }
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint64_t frac = bits & ((1ULL << 52) - 1);
  int32_t biased = static_cast<int32_t>((bits >> 52) & 0x7FF);
  // Normal numbers get their implicit leading bit back. Subnormals have none and share the fixed
  // exponent -1074.
  uint64_t m = biased == 0 ? frac : (frac | (1ULL << 52));
  int32_t e = biased == 0 ? -1074 : biased - 1075;
  struct TMid {
    unsigned __int128 N;
    int32_t F;
  };
  // |value| is m·2^e, and half a step up is (2m + 1)·2^(e-1), which is already in the odd form.
  // Example: 1e23 is 5^23·2^23, and the double just below it has e = 24 and 2m + 1 = 5^23, so "1"
  // with exponent 23 is its upper midpoint.
  TMid upper{static_cast<unsigned __int128>(2 * m + 1), e - 1};
  // At a power of two the gap below is half as wide as the gap above, so the lower midpoint lies a
  // quarter step down. The smallest normal number (biased == 1) is excluded because the subnormals
  // beneath it have the same spacing.
  TMid lower = (frac == 0 && biased > 1) ? TMid{static_cast<unsigned __int128>(4 * m - 1), e - 2}
                                         : TMid{static_cast<unsigned __int128>(2 * m - 1), e - 1};
  return (num == upper.N && twos == upper.F) || (num == lower.N && twos == lower.F);
}

// The shortest digits that read back to the same double and lie strictly
// inside its rounding interval, as the server's output does: a text exactly
// halfway to a neighbour gives way to the nearest longer one.
void ShortestDigits(double value, std::string& digits, int32_t& exponent) {
  ScientificDigits(value, -1, digits, exponent);
  if (!IsMidpoint(value, digits, exponent)) return;
  // precision counts digits after the point, so starting at digits.size() asks for one digit more
  // than the rejected text. 16 means 17 digits in all, enough to identify any double. For the
  // double just below 1e23 the loop ends with sixteen nines, 9.999999999999999e22.
  for (int32_t precision = static_cast<int32_t>(digits.size()); precision <= 16; ++precision) {
    std::string d;
    int32_t e;
    ScientificDigits(value, precision, d, e);
    std::string text = d.substr(0, 1) + "." + d.substr(1) + "e" + std::to_string(e);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    // Both tests are needed: a rounded text may read back as another double, and one that reads
    // back may still be a midpoint that was rounded to the even side.
    if (back == std::fabs(value) && !IsMidpoint(value, d, e)) {
      digits = d;
      exponent = e;
      return;
    }
  }
}

}  // namespace

namespace PgObjects {

// Steps over spaces alone; tabs and line breaks stop it.
void SkipBlanks(std::string_view text, int32_t& pos) {
  while (InText(text, pos) && CharAt(text, pos) == ' ') ++pos;
}

// Works on a copy of the position, so on failure pos, value and digitCount stay as they were. No
// sign is accepted. Leading zeros count as digits, which lets callers tell "0530" from "530" and a
// year "05" from "0005".
bool ScanNumber(std::string_view text, int32_t& pos, int32_t& value, int32_t& digitCount) {
  int32_t p = pos;
  SkipBlanks(text, p);
  int64_t v = 0;
  int32_t n = 0;
  while (InText(text, p) && IsDigit(CharAt(text, p))) {
    v = v * 10 + (CharAt(text, p) - '0');
    // Tested after each digit, so the 64-bit accumulator cannot overflow however long the digit
    // run is.
    if (v > INT32_MAX) return false;
    ++n;
    ++p;
  }
  if (n == 0) return false;
  value = static_cast<int32_t>(v);
  digitCount = n;
  pos = p;
  return true;
}

// Returns the digits as text because leading zeros carry weight in a fraction: ".05" must not
// become ".5". There is also no limit on their number.
bool ScanDigits(std::string_view text, int32_t& pos, std::string& digits, int32_t& digitCount) {
  int32_t p = pos;
  SkipBlanks(text, p);
  int32_t start = p;
  while (InText(text, p) && IsDigit(CharAt(text, p))) ++p;
  if (p == start) return false;
  digits.assign(text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(p - start)));
  digitCount = p - start;
  pos = p;
  return true;
}

// Compares without regard to ASCII case and asks for no word boundary after the match. Unlike
// ScanNumber it moves pos past blanks even when it returns false.
bool ScanWord(std::string_view text, int32_t& pos, std::string_view word) {
  if (word.empty()) return false;
  SkipBlanks(text, pos);
  if (pos < 1 || static_cast<size_t>(pos - 1) + word.size() > text.size()) return false;
  if (!EqualsNoCase(text.substr(static_cast<size_t>(pos - 1), word.size()), word)) return false;
  pos += static_cast<int32_t>(word.size());
  return true;
}

// As with ScanWord, leading blanks are consumed even when the character does not follow.
bool ScanChar(std::string_view text, int32_t& pos, char ch) {
  SkipBlanks(text, pos);
  if (InText(text, pos) && CharAt(text, pos) == ch) {
    ++pos;
    return true;
  }
  return false;
}

// On success pos stands on the character itself, not behind it; on failure it ends up past the end
// of the text.
bool SkipToChar(std::string_view text, int32_t& pos, char ch) {
  if (pos < 1) pos = 1;
  while (InText(text, pos)) {
    if (CharAt(text, pos) == ch) return true;
    ++pos;
  }
  return false;
}

// The first of the letters D, E, Y and M in the format decides: "dd/mm/yyyy" gives DMY,
// "yyyy-mm-dd" gives YMD. A format with none of them counts as MDY.
uint8_t DateOrderFromFormat(std::string_view format) {
  for (char c : format) {
    switch (UpperAscii(c)) {
      case 'D':
        return pgDateOrderDMY;
      case 'E':
      case 'Y':
        return pgDateOrderYMD;
      case 'M':
        return pgDateOrderMDY;
      default:
        break;
    }
  }
  return pgDateOrderMDY;
}

char DateSeparatorOfStyle(uint8_t dateStyle) {
  switch (dateStyle) {
    case pgDateStyleSQL:
      return '/';
    case pgDateStyleGerman:
      return '.';
    default:
      return '-';
  }
}

// Matches the three-letter English abbreviations in any case; other names, full ones such as
// "March" included, raise EConvertError.
int32_t MonthFromName(std::string_view name) {
  static const char* const names[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  for (int32_t i = 0; i < 12; ++i)
    if (EqualsNoCase(name, names[i])) return i + 1;
  throw EConvertError("Month is out of range");
}

// Pads on the right with zeros and cuts after six digits without rounding: "5" gives 500000 and
// "1234567" gives 123456.
int32_t FractionToMicroseconds(std::string_view digits) {
  int32_t v = 0;
  for (size_t i = 0; i < 6; ++i) {
    int32_t d = 0;
    if (i < digits.size() && IsDigit(digits[i])) d = digits[i] - '0';
    v = v * 10 + d;
  }
  return v;
}

// Reads three parts around two equal separators and assigns them by the date order. The outputs
// and pos are written at the very end, so a false result leaves them alone, but a bad month name
// leaves by an exception from MonthFromName.
bool ParseDatePart(std::string_view text, int32_t& pos, int32_t& year, int32_t& month, int32_t& day,
                   uint8_t dateStyle, uint8_t dateOrder) {
  const TFormatSettings& fs = DefaultFormatSettings();
  int32_t p = pos;
  int32_t n1, d1, n3, d3;
  if (!ScanNumber(text, p, n1, d1)) return false;
  SkipBlanks(text, p);
  char sep;
  uint8_t order;
  if (dateStyle != pgDateStyleNone) {
    sep = DateSeparatorOfStyle(dateStyle);
    order = dateOrder;
  } else if (d1 == 4 && InText(text, p) && CharAt(text, p) == '-') {
    // Four digits followed by '-' are read as year-month-day whatever the local date format says,
    // so "2024-01-15" works under any settings.
    sep = '-';
    order = pgDateOrderYMD;
  } else {
    sep = fs.DateSeparator;
    order = DateOrderFromFormat(fs.ShortDateFormat);
  }
  if (sep == '\0' || !ScanChar(text, p, sep)) return false;
  int32_t middleStart = p;
  // The middle part is taken as raw text up to the next separator, since it may be a month name
  // rather than a number.
  if (!SkipToChar(text, p, sep)) return false;
  std::string middle(TrimControl(text.substr(static_cast<size_t>(middleStart - 1),
                                             static_cast<size_t>(p - middleStart))));
  if (!ScanChar(text, p, sep)) return false;
  if (!ScanNumber(text, p, n3, d3)) return false;

  // More than two characters mean a month name, otherwise a number: "Jan" and "01" both give 1.
  // The MDY order does not use this and expects a number in the middle.
  auto middleMonth = [&middle]() { return middle.size() > 2 ? MonthFromName(middle) : StrToInt(middle); };
  int32_t y, m, d, yearDigits;
  switch (order) {
    case pgDateOrderMDY:
      m = n1;
      d = StrToInt(middle);
      y = n3;
      yearDigits = d3;
      break;
    case pgDateOrderDMY:
    case pgDateOrderShowTime:
    case pgDateOrderHideTime:
      d = n1;
      m = middleMonth();
      y = n3;
      yearDigits = d3;
      break;
    case pgDateOrderYMD:
      y = n1;
      yearDigits = d1;
      m = middleMonth();
      d = n3;
      break;
    default:
      y = m = d = 0;
      yearDigits = 0;
      break;
  }
  if (yearDigits <= 2) {
    if (dateStyle != pgDateStyleNone) {
      // Picks the century that brings the year nearer to 2020, with a tie going to 1900: 69 is 49
      // years off as 2069 and 51 as 1969, so it becomes 2069; 70 is 50 off either way and becomes
      // 1970.
      y += (std::abs(y + 2000 - 2020) < std::abs(y + 1900 - 2020)) ? 2000 : 1900;
    } else {
      int32_t current = CurrentYear();
      int32_t window = fs.TwoDigitYearCenturyWindow;
      // Sliding window for local formats. With the current year 2024 and a window of 50, the base
      // is 1974 / 100 * 100 = 1900; 80 becomes 1980 and stays, while 30 becomes 1930, lies before
      // 1974 and moves to 2030. A window of 0 means the current century.
      y += (current - window) / 100 * 100;
      if (window > 0 && y < current - window) y += 100;
    }
  }
  // One date separator after the last number is consumed too, as in "15.01.2024." with '.' as
  // separator, so that a following time starts cleanly.
  if (fs.DateSeparator != '\0' && InText(text, p) && CharAt(text, p) == fs.DateSeparator) ++p;
  year = y;
  month = m;
  day = d;
  pos = p;
  return true;
}

// The sign is mandatory and applies to the whole offset: "-05:30" gives -19800 seconds. Without a
// valid zone pos and seconds keep their values.
bool ScanZoneOffset(std::string_view text, int32_t& pos, int32_t& seconds) {
  int32_t p = pos;
  SkipBlanks(text, p);
  if (!InText(text, p) || (CharAt(text, p) != '+' && CharAt(text, p) != '-')) return false;
  bool negative = CharAt(text, p) == '-';
  ++p;
  int32_t s;
  if (!ScanZoneClock(text, p, s)) return false;
  seconds = negative ? -s : s;
  pos = p;
  return true;
}

bool IsZoneWord(std::string_view word) {
  // Clearing bit 0x20 folds lower case to upper, so w has to be given in capitals. The era marks
  // BC and AD follow a time just as a zone does and must not be taken for one.
  auto is = [word](std::string_view w) {
    if (word.size() != w.size()) return false;
    for (size_t i = 0; i < w.size(); ++i)
      if ((word[i] & ~0x20) != w[i]) return false;
    return true;
  };
  return !word.empty() && ((word[0] >= 'A' && word[0] <= 'Z') || (word[0] >= 'a' && word[0] <= 'z')) &&
         !is("BC") && !is("AD");
}

bool ParseTimePart(std::string_view text, int32_t& pos, int32_t& hour, int32_t& minute, int32_t& second,
                   int32_t& fraction, int32_t& zoneOffset, bool serverMode, std::string_view* zoneWord) {
  const TFormatSettings& fs = DefaultFormatSettings();
  int32_t p = pos;
  int32_t zone = PgNoZoneOffset;
  int32_t marker = -1;
  char decSep = '.';
  char timeSep = ':';
  if (!serverMode) {
    decSep = fs.DecimalSeparator;
    timeSep = fs.TimeSeparator;
    // The 12-hour marker may stand before the clock, right after it or after the zone; each later
    // place is tried only while none has been found. Server texts have no marker and use fixed
    // separators.
    marker = ScanMarker(text, p, fs);
    if (marker >= 0) SkipBlanks(text, p);
  }
  int32_t h, n, s, f, hourDigits;
  bool hasMinutes;
  if (!ScanClock(text, p, timeSep, decSep, !serverMode && decSep != '.', h, n, s, f, hourDigits, hasMinutes))
    return false;
  // Has to come before the zone is read, or the "PM" of "10:00 PM" would be looked up as a zone
  // word.
  if (!serverMode && marker < 0) marker = ScanMarker(text, p, fs);

  SkipBlanks(text, p);
  if (InText(text, p) && (CharAt(text, p) == '+' || CharAt(text, p) == '-')) {
    bool negative = CharAt(text, p) == '-';
    ++p;
    int32_t seconds;
    if (!ScanZoneClock(text, p, seconds)) return false;
    zone = negative ? -seconds : seconds;
  } else if (InText(text, p)) {
    int32_t end = p;
    while (InText(text, end) && CharAt(text, end) != ' ') ++end;
    std::string_view word = text.substr(static_cast<size_t>(p - 1), static_cast<size_t>(end - p));
    const TPgTimeZoneRec* rec = FindTimeZone(word);
    if (rec) zone = rec->Offset;
    // When the caller passes zoneWord, a word that looks like a zone is consumed and handed out
    // even if FindTimeZone does not know it. Otherwise an unknown word stays unread at pos. The
    // view points into text and is valid no longer than that text.
    if (zoneWord && IsZoneWord(word)) {
      *zoneWord = word;
      p = end;
    } else if (rec) {
      p = end;
    }
  }
  if (!serverMode && marker < 0) marker = ScanMarker(text, p, fs);

  if (marker >= 0) {
    // With a marker the hour must be 1 to 12, and 12 counts as 0: 12 AM gives 0, 12 PM gives 12, 1
    // PM gives 13.
    if (h < 1 || h > 12) return false;
    if (h == 12) h = 0;
    h += marker;
  }
  hour = h;
  minute = n;
  second = s;
  fraction = f;
  zoneOffset = zone;
  pos = p;
  return true;
}

std::string PgFloatToText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  std::string result;
  if (std::signbit(value)) result += '-';
  // Zero is handled after the sign, so minus zero prints as "-0".
  if (value == 0) return result + "0";
  std::string digits;
  int32_t exponent;
  ShortestDigits(value, digits, exponent);
  // Exponents from -4 to 14 print in plain notation, others in scientific: 0.0001 stays as it is,
  // 0.00001 becomes "1e-05" and 1e15 becomes "1e+15".
  if (exponent >= -4 && exponent < 15) {
    int32_t nd = static_cast<int32_t>(digits.size());
    if (exponent < 0) {
      result += "0.";
      // "15" with exponent -4 gets three zeros after the point: 0.00015.
      result.append(static_cast<size_t>(-exponent - 1), '0');
      result += digits;
    } else if (exponent + 1 >= nd) {
      result += digits;
      // "15" with exponent 3 is filled up with 3 + 1 - 2 = 2 zeros to 1500.
      result.append(static_cast<size_t>(exponent + 1 - nd), '0');
    } else {
      // "125" with exponent 1 is cut after two digits: 12.5.
      result.append(digits, 0, static_cast<size_t>(exponent + 1));
      result += '.';
      result.append(digits, static_cast<size_t>(exponent + 1), std::string::npos);
    }
    return result;
  }
  result += digits[0];
  if (digits.size() > 1) {
    result += '.';
    result.append(digits, 1, std::string::npos);
  }
  result += 'e';
  result += exponent < 0 ? '-' : '+';
  int32_t ae = std::abs(exponent);
  // The exponent is written with at least two digits.
  if (ae < 10) result += '0';
  result += std::to_string(ae);
  return result;
}

// Here pos is a 0-based index, unlike in the other scanners, and must not exceed text.size(),
// since wordAt subtracts it from the size. White space on both sides is consumed; on failure pos
// and value are unchanged.
bool ScanPgFloat(std::string_view text, size_t& pos, double& value) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t p = pos;
  while (p < text.size() && isSpace(text[p])) ++p;
  bool negative = false;
  size_t q = p;
  if (q < text.size() && (text[q] == '+' || text[q] == '-')) {
    negative = text[q] == '-';
    ++q;
  }
  auto wordAt = [&](std::string_view w) {
    return text.size() - q >= w.size() && EqualsNoCase(text.substr(q, w.size()), w);
  };
  double v;
  if (wordAt("nan")) {
    // Only unsigned, as the server reads it.
    if (q != p) return false;
    v = std::nan("");
    q += 3;
  } else if (wordAt("infinity")) {
    // The long word is tested before "inf", which would also match it and leave "inity" unread.
    v = HUGE_VAL;
    q += 8;
  } else if (wordAt("inf")) {
    v = HUGE_VAL;
    q += 3;
  } else {
    // Digits with at most one point and an optional exponent; from_chars
    // would also read "inf" and hex forms, so the syntax is checked first.
    size_t r = q;
    // Counts the digits on both sides of the point together, so "5." and ".5" pass and a lone "."
    // fails.
    size_t mantissa = 0;
    while (r < text.size() && IsDigit(text[r])) ++r, ++mantissa;
    if (r < text.size() && text[r] == '.') {
      ++r;
      while (r < text.size() && IsDigit(text[r])) ++r, ++mantissa;
    }
    if (mantissa == 0) return false;
    if (r < text.size() && (text[r] == 'e' || text[r] == 'E')) {
      size_t t = r + 1;
      if (t < text.size() && (text[t] == '+' || text[t] == '-')) ++t;
      // The exponent belongs to the number only if it has a digit; in "2e+" the number ends before
      // the 'e' and the rest stays in the text.
      if (t < text.size() && IsDigit(text[t])) {
        while (t < text.size() && IsDigit(text[t])) ++t;
        r = t;
      }
    }
    // from_chars takes no leading "+" and reads "e+5".
    auto res = std::from_chars(text.data() + q, text.data() + r, v, std::chars_format::general);
    // A value outside the range of a double, such as "1e400", is refused here.
    if (res.ec != std::errc() || res.ptr != text.data() + r) return false;
    q = r;
  }
  if (negative) v = -v;
  while (q < text.size() && isSpace(text[q])) ++q;
  value = v;
  pos = q;
  return true;
}

}  // namespace PgObjects
