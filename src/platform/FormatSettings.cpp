/*
 * Turns dates, times, floats, currency amounts, integers and Booleans into text and back under a
 * set of format settings. Dates are written by a picture formatter that walks a format string over
 * split date parts, and read by a scanner that moves one position through the text. Floats are
 * laid out from the digits of to_chars and read by from_chars after their syntax has been checked
 * and normalised, a step that currency reading shares. The Try functions report bad text by
 * returning false, and their raising counterparts wrap them with an EConvertError.
 */
#include "platform/FormatSettings.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

TFormatSettings MakeInvariant() {
  static const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const kLongMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};
  // Sunday comes first, so a DayOfWeek result minus 1 is the index.
  static const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kLongDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  TFormatSettings fs;
  fs.CurrencyString = "$";
  fs.CurrencyFormat = 0;
  fs.NegCurrFormat = 1;
  fs.ThousandSeparator = ',';
  fs.DecimalSeparator = '.';
  fs.CurrencyDecimals = 2;
  fs.DateSeparator = '-';
  fs.TimeSeparator = ':';
  fs.ListSeparator = ',';
  // Also sets the order in which TDateTimeScanner reads the numbers of a date.
  fs.ShortDateFormat = "yyyy-mm-dd";
  fs.LongDateFormat = "dddd, mmmm d, yyyy";
  fs.TimeAMString = "AM";
  fs.TimePMString = "PM";
  fs.ShortTimeFormat = "hh:nn";
  // The mm here prints minutes, because it follows an hour; see AppendLevel.
  fs.LongTimeFormat = "hh:mm:ss";
  for (int i = 0; i < 12; ++i) {
    fs.ShortMonthNames[i] = kShortMonths[i];
    fs.LongMonthNames[i] = kLongMonths[i];
  }
  for (int i = 0; i < 7; ++i) {
    fs.ShortDayNames[i] = kShortDays[i];
    fs.LongDayNames[i] = kLongDays[i];
  }
  // Used by TDateTimeScanner::Date to place years of one or two digits.
  fs.TwoDigitYearCenturyWindow = 50;
  return fs;
}

// Changes ASCII letters alone, so bytes of multi-byte characters pass through and the locale plays
// no part.
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWithNoCase(const std::string& s, size_t pos, const char* what) {
  size_t n = std::strlen(what);
  // Text that ends before the word does is no match, which also keeps the loop inside the string.
  if (pos + n > s.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (UpperAscii(s[pos + i]) != UpperAscii(what[i])) return false;
  return true;
}

// Splits a date-time into its day number (0001-01-01 = 1) and the count of
// units since that day's midnight, rounding to the unit; a rounding that
// reaches midnight moves to the next calendar day. Dates before the epoch
// count their time forward from midnight.
bool SplitDateTime(TDateTime value, int64_t unitsPerDay, int64_t& dayNumber, int64_t& units) {
  // One day of slack is allowed at both ends, so callers must still check the day number. On
  // false, neither output is set.
  if (!std::isfinite(value) || value < MinDateTime - 1 || value > MaxDateTime + 1) return false;
  double whole = std::trunc(value);
  units = std::llround(std::fabs(value - whole) * static_cast<double>(unitsPerDay));
  dayNumber = static_cast<int64_t>(whole) + DateDelta;
  if (units >= unitsPerDay) {
    units -= unitsPerDay;
    dayNumber += 1;
  }
  return true;
}

// Splits a value for the formatter. One that cannot be split returns parts as constructed; one
// whose day falls outside the calendar gets a time but no date.
TDateTimeParts DateTimeToParts(TDateTime value) {
  TDateTimeParts p;
  int64_t day, ms;
  if (!SplitDateTime(value, MSecsPerDay, day, ms)) return p;
  if (day >= 1 && day <= DayNumber(9999, 12, 31)) {
    int32_t y, m, d;
    DayNumberToDate(static_cast<int32_t>(day), y, m, d);
    p.Year = static_cast<uint16_t>(y);
    p.Month = static_cast<uint16_t>(m);
    p.Day = static_cast<uint16_t>(d);
  }
  p.Hour = static_cast<uint16_t>(ms / 3600000);
  p.Minute = static_cast<uint16_t>(ms / 60000 % 60);
  p.Second = static_cast<uint16_t>(ms / 1000 % 60);
  // Milliseconds here, whereas the scanner stores microseconds in the same field. The formatter
  // must therefore be told which one it has through TFractionStyle.
  p.Fraction = static_cast<uint32_t>(ms % 1000);
  return p;
}

// ---- Picture formatter -------------------------------------------------------

class TPictureFormatter {
 public:
  // Writes one value through a format picture to the end of out. Parts, settings and out are held
  // by reference and must outlive the formatter.
  TPictureFormatter(const TDateTimeParts& parts, const TFormatSettings& settings, TFractionStyle style,
                    std::string& out)
      : FParts(parts), FSettings(settings), FStyle(style), FOut(out) {}

  // Formats one picture one level deeper; the third level writes nothing.
  void Append(const std::string& format) {
    // The pictures in the settings can themselves contain c, t or ddddd, so without this limit a
    // picture that names itself would recurse without end.
    if (FLevel >= 2) return;
    ++FLevel;
    AppendLevel(format);
    --FLevel;
  }

 private:
  const TDateTimeParts& FParts;
  const TFormatSettings& FSettings;
  TFractionStyle FStyle;
  std::string& FOut;
  int FLevel = 0;
  int FDayOfWeek = 0;  // 1 = Sunday; 0 until computed

  // Computed on first need, so pictures without a day name also work for parts that hold no valid
  // date; with one, EncodeDate raises EConvertError.
  int WeekDay() {
    if (FDayOfWeek == 0) FDayOfWeek = DayOfWeek(EncodeDate(FParts.Year, FParts.Month, FParts.Day));
    return FDayOfWeek;
  }

  // Pads with zeros to at least the given width and does not cut a longer number.
  void AppendNumber(uint64_t value, int digits) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    int len = static_cast<int>(r.ptr - buf);
    for (int i = len; i < digits; ++i) FOut.push_back('0');
    FOut.append(buf, r.ptr);
  }

  void AppendFraction(int count) {
    // 7 milliseconds print as "7" for z or zz and as "007" for zzz.
    if (FStyle == TFractionStyle::Milliseconds) {
      AppendNumber(FParts.Fraction, count <= 2 ? 1 : 3);
      return;
    }
    if (count > 7) count = 7;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, FParts.Fraction);
    std::string digits(buf, r.ptr);
    // The fraction is a count of microseconds, so it needs its leading zeros back before it can be
    // cut: 45000 becomes "045000", and three digits of that are "045". Digits beyond count are
    // dropped, not rounded.
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    // Microseconds give six digits, so a seventh is filled with a zero.
    if (digits.size() < static_cast<size_t>(count)) digits.append(count - digits.size(), '0');
    FOut.append(digits, 0, count);
  }

  static bool IsAmPmAt(const std::string& f, size_t pos) {
    return StartsWithNoCase(f, pos, "AM/PM") || StartsWithNoCase(f, pos, "A/P") || StartsWithNoCase(f, pos, "AMPM");
  }

  // From pos, the first A outside quotes decides whether the hour before it
  // is a 12-hour one; an H ends the search first.
  static bool HourIsTwelveHour(const std::string& f, size_t pos) {
    // In "h:nn am/pm" the search from behind the h meets the am/pm marker, so the hour is a
    // 12-hour one before the marker has been written.
    bool quoted = false;
    for (size_t i = pos; i < f.size(); ++i) {
      char c = f[i];
      if ((c == 'A' || c == 'a') && !quoted) return IsAmPmAt(f, i);
      if (c == 'H' || c == 'h') return false;
      if (c == '\'' || c == '"') quoted = !quoted;
    }
    return false;
  }

  // Reads the picture from left to right: a letter and its repeats form one token whose length
  // picks the form, and other characters are copied or replaced by a separator.
  void AppendLevel(const std::string& f) {
    // Once set, this holds for the later hours of the same picture.
    bool twelveHour = false;
    char lastToken = ' ';
    size_t i = 0;
    const size_t n = f.size();
    while (i < n) {
      const char starter = f[i++];
      char token = UpperAscii(starter);
      if (token >= 'A' && token <= 'Z') {
        // M means minutes when the last letter token was an hour. Separators do not touch
        // lastToken, so "hh:mm" works, while a second mm after it is a month again.
        if (token == 'M' && lastToken == 'H') token = 'N';
        lastToken = token;
      }
      auto run = [&]() {
        int count = 1;
        // Repeats must match in case, so "Mm" is two tokens of length 1.
        while (i < n && f[i] == starter) {
          ++i;
          ++count;
        }
        return count;
      };
      switch (token) {
        case 'Y': {
          int count = run();
          // 2005 prints as "05" for y and yy, and as "2005" for three or more.
          if (count <= 2)
            AppendNumber(FParts.Year % 100, 2);
          else
            AppendNumber(FParts.Year, 4);
          break;
        }
        case 'M': {
          int count = run();
          // One or two letters give the number, with the count as its least width; three give the
          // short name and more give the long one. A month outside 1 to 12 prints no name.
          if (count <= 2)
            AppendNumber(FParts.Month, count);
          else if (FParts.Month >= 1 && FParts.Month <= 12)
            FOut += count == 3 ? FSettings.ShortMonthNames[FParts.Month - 1] : FSettings.LongMonthNames[FParts.Month - 1];
          break;
        }
        case 'D': {
          int count = run();
          // One or two letters give the day of the month, three and four its weekday name, five
          // the short date picture and six or more the long one.
          if (count <= 2)
            AppendNumber(FParts.Day, count);
          else if (count == 3)
            FOut += FSettings.ShortDayNames[WeekDay() - 1];
          else if (count == 4)
            FOut += FSettings.LongDayNames[WeekDay() - 1];
          else if (count == 5)
            Append(FSettings.ShortDateFormat);
          else
            Append(FSettings.LongDateFormat);
          break;
        }
        case 'H': {
          int count = run();
          if (HourIsTwelveHour(f, i)) twelveHour = true;
          uint16_t hour = FParts.Hour;
          // 0 becomes 12, 13 becomes 1, and 12 stays as it is.
          if (twelveHour) {
            if (hour == 0)
              hour = 12;
            else if (hour > 12)
              hour = static_cast<uint16_t>(hour - 12);
          }
          AppendNumber(hour, count > 2 ? 2 : count);
          break;
        }
        case 'N': {
          int count = run();
          AppendNumber(FParts.Minute, count > 2 ? 2 : count);
          break;
        }
        case 'S': {
          int count = run();
          AppendNumber(FParts.Second, count > 2 ? 2 : count);
          break;
        }
        case 'Z':
          AppendFraction(run());
          break;
        case 'T': {
          int count = run();
          // One t stands for the short time picture, more for the long one.
          Append(count == 1 ? FSettings.ShortTimeFormat : FSettings.LongTimeFormat);
          break;
        }
        case 'C':
          run();
          Append(FSettings.ShortDateFormat);
          // A value at exactly midnight prints as a date alone.
          if (FParts.Hour != 0 || FParts.Minute != 0 || FParts.Second != 0 || FParts.Fraction != 0) {
            FOut.push_back(' ');
            Append(FSettings.LongTimeFormat);
          }
          break;
        case 'A': {
          // The starter has been consumed already, so the marker begins one position back.
          size_t start = i - 1;
          bool pm = FParts.Hour >= 12;
          if (StartsWithNoCase(f, start, "AM/PM")) {
            // Copies the two letters out of the picture itself, so "am/pm" prints lower case and
            // "AM/PM" upper case.
            FOut.append(f, pm ? start + 3 : start, 2);
            i = start + 5;
            twelveHour = true;
          } else if (StartsWithNoCase(f, start, "A/P")) {
            FOut.push_back(f[pm ? start + 2 : start]);
            i = start + 3;
            twelveHour = true;
          } else if (StartsWithNoCase(f, start, "AMPM")) {
            // This form takes its text from the settings and not from the picture.
            FOut += pm ? FSettings.TimePMString : FSettings.TimeAMString;
            i = start + 4;
            twelveHour = true;
          } else if (StartsWithNoCase(f, start, "AAAA")) {
            FOut += FSettings.LongDayNames[WeekDay() - 1];
            i = start + 4;
          } else if (StartsWithNoCase(f, start, "AAA")) {
            FOut += FSettings.ShortDayNames[WeekDay() - 1];
            i = start + 3;
          } else {
            // An A that starts no marker is plain text.
            FOut.push_back(starter);
          }
          break;
        }
        case '/':
          // A separator of '\0' prints nothing.
          if (FSettings.DateSeparator != '\0') FOut.push_back(FSettings.DateSeparator);
          break;
        case ':':
          if (FSettings.TimeSeparator != '\0') FOut.push_back(FSettings.TimeSeparator);
          break;
        case '\'':
        case '"': {
          // Quoted text is copied as it is up to the same kind of quote, so the other kind can
          // appear inside. An unclosed quote runs to the end of the picture.
          size_t close = f.find(starter, i);
          if (close == std::string::npos) close = n;
          FOut.append(f, i, close - i);
          i = close < n ? close + 1 : n;
          break;
        }
        default:
          FOut.push_back(starter);
          break;
      }
    }
  }
};

// ---- Date-time scanner (the run-time library's parse rules) ------------------

class TDateTimeScanner {
 public:
  // Reads text by moving Pos forward; both arguments are kept by reference and must outlive the
  // scanner. A failed read may already have moved Pos, so a second attempt at the same text needs
  // a new scanner.
  TDateTimeScanner(const std::string& s, const TFormatSettings& fs) : S(s), FS(fs) {}

  const std::string& S;
  const TFormatSettings& FS;
  size_t Pos = 0;

  bool AtEnd() const { return Pos >= S.size(); }

  void Blanks() {
    while (Pos < S.size() && S[Pos] == ' ') ++Pos;
  }

  // Up to four digits (reading stops once the value reaches 1000).
  bool Number(uint32_t& value, int& length) {
    Blanks();
    size_t i = Pos;
    uint32_t v = 0;
    // Stopping at 1000 splits run-together digits: "20240115" yields 2024 first. It also keeps v
    // below 10000. Leading zeros add to the length but not to the value.
    while (i < S.size() && IsDigit(S[i]) && v < 1000) {
      v = v * 10 + static_cast<uint32_t>(S[i] - '0');
      ++i;
    }
    if (i == Pos) return false;
    length = static_cast<int>(i - Pos);
    Pos = i;
    value = v;
    return true;
  }

  bool Char(char c) {
    Blanks();
    // A separator of '\0' is unset and does not match.
    if (c != '\0' && Pos < S.size() && S[Pos] == c) {
      ++Pos;
      return true;
    }
    return false;
  }

  bool Symbol(const std::string& symbol) {
    Blanks();
    // An empty symbol would match at any position, so it is refused.
    if (symbol.empty() || !StartsWithNoCase(S, Pos, symbol.c_str())) return false;
    Pos += symbol.size();
    return true;
  }

  enum TDateOrder { doMDY, doDMY, doYMD };
  // The first year, month or day letter of the short date picture decides: "yyyy-mm-dd" reads as
  // year, month, day. A picture without one of them reads month first.
  static TDateOrder DateOrder(const std::string& format) {
    for (char c : format) {
      switch (UpperAscii(c)) {
        case 'E':
        case 'Y':
          return doYMD;
        case 'M':
          return doMDY;
        case 'D':
          return doDMY;
        default:
          break;
      }
    }
    return doMDY;
  }

  // Reads two or three numbers in the order of the settings. The fields of p are written once the
  // date has proved valid.
  bool Date(TDateTimeParts& p) {
    TDateOrder order = DateOrder(FS.ShortDateFormat);
    uint32_t n1, n2, n3 = 0;
    int l1, l2, l3 = 0;
    if (!(Number(n1, l1) && Char(FS.DateSeparator) && Number(n2, l2))) return false;
    uint32_t y, m, d;
    if (Char(FS.DateSeparator)) {
      if (!Number(n3, l3)) return false;
      // Digits of the year as typed, so that "0024" is taken as the year 24 and "24" is placed in
      // a century.
      int yearLength;
      switch (order) {
        case doMDY:
          y = n3, yearLength = l3, m = n1, d = n2;
          break;
        case doDMY:
          y = n3, yearLength = l3, m = n2, d = n1;
          break;
        default:
          y = n1, yearLength = l1, m = n2, d = n3;
          break;
      }
      if (yearLength <= 2) {
        // Places a short year in the hundred years from this one on. With the current year 2030
        // and a window of 50 it is 1980: 80 stays 1980, while 79 becomes 1979, lies before it and
        // moves to 2079. A window of 0 means the current century.
        int32_t currentYear = CurrentYear() - FS.TwoDigitYearCenturyWindow;
        y += static_cast<uint32_t>(currentYear / 100 * 100);
        if (FS.TwoDigitYearCenturyWindow > 0 && static_cast<int32_t>(y) < currentYear) y += 100;
      }
    } else {
      // Without a third number the current year is used, and the month comes first unless the
      // order is day first.
      y = static_cast<uint32_t>(CurrentYear());
      if (order == doDMY)
        d = n1, m = n2;
      else
        m = n1, d = n2;
    }
    // One separator after the date is accepted. Blanks are then skipped so that AtEnd holds for
    // text with trailing blanks.
    Char(FS.DateSeparator);
    Blanks();
    TDateTime unused;
    // The year is tested before its cast to 16 bits, which could otherwise wrap it into a valid
    // one; month and day are below 10000 and fit.
    if (y > 0xFFFF || !TryEncodeDate(static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d), unused))
      return false;
    p.Year = static_cast<uint16_t>(y);
    p.Month = static_cast<uint16_t>(m);
    p.Day = static_cast<uint16_t>(d);
    return true;
  }

  // Reads an hour with optional minutes, seconds and fraction. The AM or PM marker may stand
  // before or after the numbers, in the settings' wording or in English.
  bool Time(TDateTimeParts& p) {
    int baseHour = -1;
    if (Symbol(FS.TimeAMString) || Symbol("AM"))
      baseHour = 0;
    else if (Symbol(FS.TimePMString) || Symbol("PM"))
      baseHour = 12;
    if (baseHour >= 0) Blanks();
    uint32_t hour, minute = 0, second = 0, micro = 0;
    int len;
    if (!Number(hour, len)) return false;
    if (Char(FS.TimeSeparator)) {
      if (!Number(minute, len)) return false;
      if (Char(FS.TimeSeparator)) {
        if (!Number(second, len)) return false;
        // A fraction can follow seconds but not minutes, and a decimal separator must have a digit
        // after it.
        if (Char(FS.DecimalSeparator) && !Fraction(micro)) return false;
      }
    }
    // A marker behind the time is looked for if none stood in front.
    if (baseHour < 0) {
      if (Symbol(FS.TimeAMString) || Symbol("AM"))
        baseHour = 0;
      else if (Symbol(FS.TimePMString) || Symbol("PM"))
        baseHour = 12;
    }
    if (baseHour >= 0) {
      // A 12-hour time runs from 1 to 12: 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15. "13
      // PM" fails.
      if (hour == 0 || hour > 12) return false;
      if (hour == 12) hour = 0;
      hour += static_cast<uint32_t>(baseHour);
    }
    Blanks();
    if (hour > 23 || minute > 59 || second > 59) return false;
    p.Hour = static_cast<uint16_t>(hour);
    p.Minute = static_cast<uint16_t>(minute);
    p.Second = static_cast<uint16_t>(second);
    // Microseconds, the unit that PartsToDateTime expects.
    p.Fraction = micro;
    return true;
  }

 private:
  // The digits after the decimal separator as a fraction of the second, to
  // the microsecond.
  bool Fraction(uint32_t& micro) {
    Blanks();
    size_t i = Pos;
    uint32_t v = 0;
    int kept = 0;
    while (i < S.size() && IsDigit(S[i])) {
      // Digits after the sixth are consumed but dropped, so a long fraction neither overflows nor
      // stops the scan.
      if (kept < 6) {
        v = v * 10 + static_cast<uint32_t>(S[i] - '0');
        ++kept;
      }
      ++i;
    }
    if (i == Pos) return false;
    // Scales short fractions up: ".5" is read as 5 and becomes 500000.
    for (; kept < 6; ++kept) v *= 10;
    micro = v;
    Pos = i;
    return true;
  }

  static int32_t CurrentYear() {
    uint16_t y, m, d;
    DecodeDate(Now(), y, m, d);
    return y;
  }
};

// The date whose TDateTime is 0, so a time read alone turns into a bare fraction of a day.
void SetEpochDate(TDateTimeParts& p) {
  p.Year = 1899;
  p.Month = 12;
  p.Day = 30;
}

// Needs a valid date, since EncodeDate raises otherwise, and a Fraction in microseconds.
TDateTime PartsToDateTime(const TDateTimeParts& p) {
  TDateTime date = EncodeDate(p.Year, p.Month, p.Day);
  // The cast makes the sum 64 bits wide; a day has 86400000000 microseconds, which does not fit in
  // 32.
  int64_t micro = (static_cast<int64_t>(p.Hour) * 3600 + p.Minute * 60 + p.Second) * 1000000 + p.Fraction;
  TDateTime time = static_cast<double>(micro) / static_cast<double>(USecsPerDay);
  return ComposeDateTime(date, time);
}

// ---- Float text ----------------------------------------------------------------

char DecimalChar(const TFormatSettings& fs) { return fs.DecimalSeparator != '\0' ? fs.DecimalSeparator : '.'; }

// Lays out significant digits (no trailing zeros) whose first digit has the
// decimal exponent exp, in the general format.
std::string GeneralLayout(bool negative, const std::string& digits, int exp, const TFormatSettings& fs) {
  std::string out;
  if (negative) out.push_back('-');
  char sep = DecimalChar(fs);
  // Fixed notation covers exponents from -4 to 14, so 0.0001 stays fixed, while 0.00001 prints as
  // "1E-5" and ten to the fifteenth as "1E15".
  if (exp >= 15 || exp < -4) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back(sep);
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('E');
    // A positive exponent gets no plus sign.
    if (exp < 0) out.push_back('-');
    out += std::to_string(exp < 0 ? -exp : exp);
  } else if (exp >= 0) {
    // Digits 12345 with exponent 3 have four integer digits and print as 1234.5; digits 12 with
    // the same exponent are filled up to 1200.
    size_t intDigits = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out.push_back(sep);
      out.append(digits, intDigits, std::string::npos);
    }
  } else {
    out.push_back('0');
    out.push_back(sep);
    // Digit 5 with exponent -3 needs two zeros after the separator, giving 0.005.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// Parses "d.ddde±x" as written by to_chars in scientific form.
void SplitScientific(const char* first, const char* last, std::string& digits, int& exp) {
  // "1.50000000000000e+02" gives digits "15" and exponent 2. The point is skipped because the
  // exponent already places it, and trailing zeros go because GeneralLayout relies on their
  // absence.
  digits.clear();
  const char* p = first;
  for (; p < last && *p != 'e'; ++p)
    if (IsDigit(*p)) digits.push_back(*p);
  exp = 0;
  if (p < last) {
    ++p;
    bool neg = false;
    if (p < last && (*p == '+' || *p == '-')) neg = *p++ == '-';
    for (; p < last; ++p) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

template <class T>
std::string FloatToStrImpl(T value, const TFormatSettings& fs, bool shortest) {
  // The special values are settled first, as they have no digits to lay out.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Negative zero compares equal to 0 as well, so it prints without a sign.
  if (value == 0) return "0";
  bool negative = std::signbit(value);
  T magnitude = negative ? -value : value;
  char buf[128];
  // Shortest form writes as few digits as read back to the same value. Otherwise 14 digits after
  // the point make 15 significant ones, which hides binary noise: 0.1 + 0.2 prints as 0.3.
  std::to_chars_result r = shortest ? std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific)
                                    : std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 14);
  std::string digits;
  int exp;
  SplitScientific(buf, r.ptr, digits, exp);
  return GeneralLayout(negative, digits, exp, fs);
}

// Checks the float syntax and writes a normalised copy ("-123.45e-6") for
// from_chars; special words are reported through special (1 NaN, 2 +Inf,
// 3 -Inf).
bool NormaliseFloatText(const std::string& text, char sep, std::string& out, int& special, int64_t& effectiveExp) {
  special = 0;
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  // Past this test the trimmed text has at least one character, so reading s[0] below is valid.
  if (b == e) return false;
  std::string_view s(text.data() + b, e - b);
  auto eq = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (size_t i = 0; i < w.size(); ++i)
      if (UpperAscii(s[i]) != w[i]) return false;
    return true;
  };
  if (eq("NAN")) return special = 1, true;
  if (eq("INF") || eq("+INF")) return special = 2, true;
  if (eq("-INF")) return special = 3, true;
  out.clear();
  size_t i = 0;
  // A leading plus is dropped, because from_chars does not accept one there.
  if (s[i] == '+' || s[i] == '-') {
    if (s[i] == '-') out.push_back('-');
    ++i;
  }
  int64_t intDigits = 0;
  bool anyDigit = false, leading = true;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    out.push_back(s[i]);
    anyDigit = true;
    // Leading zeros are copied but not counted, so intDigits reflects the size of the number.
    if (leading && s[i] == '0') continue;
    leading = false;
    ++intDigits;
  }
  if (!anyDigit) out.push_back('0');  // ".5" reads as "0.5"
  if (i < s.size() && s[i] == sep) {
    bool fraction = false;
    for (++i; i < s.size() && IsDigit(s[i]); ++i) {
      // The point is written when the first fraction digit arrives, so "5." is normalised to "5",
      // and a separator other than a point is replaced.
      if (!fraction) out.push_back('.');
      out.push_back(s[i]);
      anyDigit = fraction = true;
    }
  }
  // Refuses a sign or separator standing alone.
  if (!anyDigit) return false;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    out.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out.push_back(s[i++]);
    bool expDigit = false;
    // At this place out ends in the exponent's sign if there was one, otherwise in 'e'.
    bool negExp = !out.empty() && out.back() == '-';
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      out.push_back(s[i]);
      expDigit = true;
      // Growth stops above a million so that a very long exponent cannot overflow; from_chars
      // still gets the full text.
      if (exp < 1000000) exp = exp * 10 + (s[i] - '0');
    }
    if (!expDigit) return false;
    if (negExp) exp = -exp;
  }
  if (i != s.size()) return false;
  // A rough size of the number, used to tell overflow from underflow: "1e400" gives 401 and
  // "1e-400" gives -399.
  effectiveExp = intDigits + exp;
  return true;
}

template <class T>
bool TryStrToFloatImpl(const std::string& text, T& value, char sep) {
  std::string norm;
  int special;
  int64_t effExp;
  // value is written on success alone, here and in the branches below.
  if (!NormaliseFloatText(text, sep, norm, special, effExp)) return false;
  switch (special) {
    case 1:
      value = std::numeric_limits<T>::quiet_NaN();
      return true;
    case 2:
      value = std::numeric_limits<T>::infinity();
      return true;
    case 3:
      value = -std::numeric_limits<T>::infinity();
      return true;
    default:
      break;
  }
  T v{};
  auto r = std::from_chars(norm.data(), norm.data() + norm.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same code. Too large fails; too small
    // becomes a zero that keeps its sign.
    if (effExp > 0) return false;  // too large for the type
    value = norm[0] == '-' ? -T(0) : T(0);
    return true;
  }
  // The whole text must have been consumed.
  if (r.ec != std::errc() || r.ptr != norm.data() + norm.size()) return false;
  value = v;
  return true;
}

// ---- Integer text ----------------------------------------------------------------

bool ParseInteger(const std::string& text, bool& negative, uint64_t& magnitude) {
  if (text.size() >= 256) return false;
  size_t i = 0, n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned base = 10;
  // $, x and 0x select hexadecimal, & octal and % binary.
  if (i < n && text[i] == '$') {
    base = 16, ++i;
  } else if (i < n && (text[i] == 'x' || text[i] == 'X')) {
    base = 16, ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16, i += 2;
  } else if (i < n && text[i] == '&') {
    base = 8, ++i;
  } else if (i < n && text[i] == '%') {
    base = 2, ++i;
  }
  // A sign or prefix without digits is no number.
  if (i == n) return false;
  uint64_t v = 0;
  for (; i < n; ++i) {
    char c = text[i];
    unsigned d;
    if (IsDigit(c))
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    // Catches digits outside the base, such as 8 in octal or A in decimal.
    if (d >= base) return false;
    // Tested before multiplying, since unsigned overflow would wrap silently. In base 10 with v
    // 1844674407370955161, a 5 still fits and gives the largest 64-bit value, while a 6 is
    // refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  magnitude = v;
  return true;
}

// Does not return, so the callers reach their return statement just when the number has been set.
[[noreturn]] void InvalidInteger(const std::string& text) {
  throw EConvertError(Format("\"%s\" is an invalid integer", text));
}

}  // namespace

// Built once on first use and constant from then on, for text that must not depend on user
// settings.
const TFormatSettings& InvariantFormatSettings() {
  static const TFormatSettings settings = MakeInvariant();
  return settings;
}

// One shared object that starts out equal to the invariant settings. Changes made through the
// reference apply to later calls that use it.
TFormatSettings& DefaultFormatSettings() {
  static TFormatSettings settings = MakeInvariant();
  return settings;
}

// ---- Date and time text --------------------------------------------------------

std::string FormatDateTimeParts(const std::string& format, const TDateTimeParts& parts,
                                const TFormatSettings& settings, TFractionStyle style) {
  std::string out;
  out.reserve(32);
  static const std::string kGeneral = "C";
  TPictureFormatter formatter(parts, settings, style, out);
  // An empty format means the general picture: short date, plus the time unless it is midnight.
  formatter.Append(format.empty() ? kGeneral : format);
  return out;
}

std::string FormatDateTime(const std::string& format, TDateTime value, const TFormatSettings& settings) {
  // DateTimeToParts delivers milliseconds, so the style must say the same.
  return FormatDateTimeParts(format, DateTimeToParts(value), settings, TFractionStyle::Milliseconds);
}

std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings) {
  return FormatDateTime("C", value, settings);
}

std::string DateToStr(TDateTime value, const TFormatSettings& settings) {
  return FormatDateTime("ddddd", value, settings);
}

std::string TimeToStr(TDateTime value, const TFormatSettings& settings) {
  return FormatDateTime("tt", value, settings);
}

bool TryStrToDateTimeParts(const std::string& text, TDateTimeParts& parts, const TFormatSettings& settings) {
  TDateTimeParts p;
  TDateTimeScanner scan(text, settings);
  // A date alone is enough; the time fields then keep the values they were constructed with.
  if (scan.Date(p) && (scan.AtEnd() || scan.Time(p))) {
    parts = p;
    return true;
  }
  // A time alone.
  TDateTimeParts t;
  // The attempt above has moved its position, so the text is scanned again from the start with a
  // fresh scanner and fresh parts.
  TDateTimeScanner timeScan(text, settings);
  if (!timeScan.Time(t) || !timeScan.AtEnd()) return false;
  // A time has no date of its own, and PartsToDateTime needs a valid one.
  SetEpochDate(t);
  parts = t;
  return true;
}

bool TryStrToDate(const std::string& text, TDateTime& value, const TFormatSettings& settings) {
  TDateTimeParts p;
  TDateTimeScanner scan(text, settings);
  if (!scan.Date(p) || !scan.AtEnd()) return false;
  // Date has already checked these parts with TryEncodeDate, so this call does not raise.
  value = EncodeDate(p.Year, p.Month, p.Day);
  return true;
}

bool TryStrToTime(const std::string& text, TDateTime& value, const TFormatSettings& settings) {
  TDateTimeParts p;
  TDateTimeScanner scan(text, settings);
  if (!scan.Time(p) || !scan.AtEnd()) return false;
  // On this date "06:00" becomes 0.25, a plain fraction of a day.
  SetEpochDate(p);
  value = PartsToDateTime(p);
  return true;
}

bool TryStrToDateTime(const std::string& text, TDateTime& value, const TFormatSettings& settings) {
  TDateTimeParts p;
  if (!TryStrToDateTimeParts(text, p, settings)) return false;
  value = PartsToDateTime(p);
  return true;
}

TDateTime StrToDate(const std::string& text, const TFormatSettings& settings) {
  TDateTime v;
  if (!TryStrToDate(text, v, settings)) throw EConvertError(Format("\"%s\" is an invalid date", text));
  return v;
}

TDateTime StrToTime(const std::string& text, const TFormatSettings& settings) {
  TDateTime v;
  if (!TryStrToTime(text, v, settings)) throw EConvertError(Format("\"%s\" is an invalid time", text));
  return v;
}

TDateTime StrToDateTime(const std::string& text, const TFormatSettings& settings) {
  TDateTime v;
  if (!TryStrToDateTime(text, v, settings)) throw EConvertError(Format("\"%s\" is an invalid date and time", text));
  return v;
}

// ---- Float text -------------------------------------------------------------------

std::string FloatToStr(double value, const TFormatSettings& settings) { return FloatToStrImpl(value, settings, false); }
// The shortest form suits float: 0.1f prints as 0.1, where 15 digits would show 0.100000001490116.
std::string FloatToStr(float value, const TFormatSettings& settings) { return FloatToStrImpl(value, settings, true); }
std::string FloatToStr(long double value, const TFormatSettings& settings) {
  return FloatToStrImpl(value, settings, false);
}

bool TryStrToFloat(const std::string& text, double& value, const TFormatSettings& settings) {
  return TryStrToFloatImpl(text, value, DecimalChar(settings));
}
bool TryStrToFloat(const std::string& text, float& value, const TFormatSettings& settings) {
  return TryStrToFloatImpl(text, value, DecimalChar(settings));
}
bool TryStrToFloat(const std::string& text, long double& value, const TFormatSettings& settings) {
  return TryStrToFloatImpl(text, value, DecimalChar(settings));
}

double StrToFloat(const std::string& text, const TFormatSettings& settings) {
  double v;
  if (!TryStrToFloat(text, v, settings))
    throw EConvertError(Format("\"%s\" is an invalid floating point value", text));
  return v;
}

long double StrToExtended(const std::string& text, const TFormatSettings& settings) {
  long double v;
  if (!TryStrToFloat(text, v, settings))
    throw EConvertError(Format("\"%s\" is an invalid floating point value", text));
  return v;
}

// ---- Currency text ------------------------------------------------------------------

std::string CurrToStr(int64_t value, const TFormatSettings& settings) {
  // The amount is a count of ten-thousandths. Whole amounts end here, without a separator.
  if (value % 10000 == 0) return IntToStr(value / 10000);
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string out = value < 0 ? "-" : "";
  out += UIntToStr(magnitude / 10000);
  out.push_back(DecimalChar(settings));
  // 15000 leaves 5000 here and prints as 1.5; -12345 prints as -1.2345.
  uint32_t frac = static_cast<uint32_t>(magnitude % 10000);
  char digits[4] = {static_cast<char>('0' + frac / 1000), static_cast<char>('0' + frac / 100 % 10),
                    static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10)};
  // The fraction is not zero at this point, so trimming the zeros stops at a digit before len
  // reaches 0.
  int len = 4;
  while (digits[len - 1] == '0') --len;
  out.append(digits, static_cast<size_t>(len));
  return out;
}

bool TryStrToCurr(const std::string& text, int64_t& value, const TFormatSettings& settings) {
  std::string norm;
  int special;
  int64_t effExp;
  // NaN and the infinities parse as floats but are no amounts.
  if (!NormaliseFloatText(text, DecimalChar(settings), norm, special, effExp) || special != 0) return false;
  // Collect the significant digits and the position of the decimal point.
  bool negative = false;
  size_t i = 0;
  if (norm[0] == '-') negative = true, ++i;
  std::string digits;
  // Digits are collected without the point, as exact decimals; reading through a double could
  // change the last places. -1 means no point was seen.
  int64_t pointPos = -1;
  for (; i < norm.size() && norm[i] != 'e'; ++i) {
    if (norm[i] == '.')
      pointPos = static_cast<int64_t>(digits.size());
    else
      digits.push_back(norm[i]);
  }
  if (pointPos < 0) pointPos = static_cast<int64_t>(digits.size());
  int64_t exp = 0;
  if (i < norm.size()) {
    ++i;
    bool negExp = false;
    // The normalised text has a digit after the 'e', so there is something to read at this index.
    if (norm[i] == '+' || norm[i] == '-') negExp = norm[i++] == '-';
    for (; i < norm.size(); ++i)
      if (exp < 1000000) exp = exp * 10 + (norm[i] - '0');
    if (negExp) exp = -exp;
  }
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  // "0.05" has digits 005 and point 1; with both zeros gone it is 5 and point -1, so the position
  // may be negative.
  pointPos -= static_cast<int64_t>(lead);
  if (digits.empty()) {
    value = 0;
    return true;
  }
  // k digits form the integer part of the value times 10000.
  int64_t k = pointPos + exp + 4;
  // With no leading zeros left, more than 20 digits exceed 64 bits; the limit also keeps the
  // 128-bit sum from overflowing.
  if (k > 20) return false;
  unsigned __int128 acc = 0;
  for (int64_t d = 0; d < k; ++d)
    acc = acc * 10 + (d < static_cast<int64_t>(digits.size()) ? static_cast<unsigned>(digits[d] - '0') : 0u);
  // Digits beyond the fourth decimal place decide the rounding. With k 0 the first digit still
  // counts; with k below 0 the amount is too small and becomes 0.
  if (k >= 0 && k < static_cast<int64_t>(digits.size())) {
    char first = digits[static_cast<size_t>(k)];
    bool restNonZero = false;
    for (size_t d = static_cast<size_t>(k) + 1; d < digits.size(); ++d)
      if (digits[d] != '0') restNonZero = true;
    // An exact half goes to the even neighbour: 1.00005 stays at 10000, while 1.00015 moves from
    // 10001 to 10002. Any nonzero digit after the 5 rounds up.
    if (first > '5' || (first == '5' && (restNonZero || (acc & 1) != 0))) ++acc;
  }
  // Checked after rounding, which can carry past the limit. The negative side allows one more,
  // 2^63.
  const unsigned __int128 limit = negative ? static_cast<unsigned __int128>(1) << 63
                                           : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (acc > limit) return false;
  value = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(acc)) : static_cast<int64_t>(acc);
  return true;
}

// ---- Integer and Boolean text -----------------------------------------------------------

std::string IntToStr(int64_t value) {
  // 24 characters hold a sign and the 19 digits of the largest magnitude.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string UIntToStr(uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

bool TryStrToInt64(const std::string& text, int64_t& value) {
  bool negative;
  uint64_t magnitude;
  if (!ParseInteger(text, negative, magnitude)) return false;
  if (negative) {
    // 2^63 is allowed here and is the smallest int64_t; the subtraction below is unsigned, so it
    // wraps to exactly that value.
    if (magnitude > static_cast<uint64_t>(1) << 63) return false;
    value = static_cast<int64_t>(0 - magnitude);
  } else {
    // Hexadecimal text follows the same limit: $FFFFFFFFFFFFFFFF is refused, not read as -1.
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    value = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool TryStrToInt(const std::string& text, int32_t& value) {
  int64_t v;
  // Reads at 64 bits and then tests the range, so $FFFFFFFF fails here as 4294967295.
  if (!TryStrToInt64(text, v) || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool TryStrToUInt64(const std::string& text, uint64_t& value) {
  bool negative;
  uint64_t magnitude;
  // A minus sign is refused even in front of 0.
  if (!ParseInteger(text, negative, magnitude) || negative) return false;
  value = magnitude;
  return true;
}

int32_t StrToInt(const std::string& text) {
  int32_t v;
  if (!TryStrToInt(text, v)) InvalidInteger(text);
  return v;
}

int64_t StrToInt64(const std::string& text) {
  int64_t v;
  if (!TryStrToInt64(text, v)) InvalidInteger(text);
  return v;
}

uint64_t StrToUInt64(const std::string& text) {
  uint64_t v;
  if (!TryStrToUInt64(text, v)) InvalidInteger(text);
  return v;
}

bool TryStrToBool(const std::string& text, bool& value, const TFormatSettings& settings) {
  double number;
  // Numbers are tried before the words, with the settings' separator first and then a point, so
  // "0.5" is read under settings that use a comma too. Whatever differs from zero is true.
  if (TryStrToFloatImpl(text, number, DecimalChar(settings)) || TryStrToFloatImpl(text, number, '.')) {
    value = number != 0;
    return true;
  }
  // StartsWithNoCase accepts a longer text, so the length is compared too. Blanks around a word
  // make it fail, while around a number they are allowed.
  auto same = [&](const char* word) { return text.size() == std::strlen(word) && StartsWithNoCase(text, 0, word); };
  if (same("True")) return value = true, true;
  if (same("False")) return value = false, true;
  return false;
}

bool StrToBool(const std::string& text, const TFormatSettings& settings) {
  bool v;
  if (!TryStrToBool(text, v, settings)) throw EConvertError(Format("\"%s\" is an invalid boolean value", text));
  return v;
}

std::string BoolToStr(bool value, bool useBoolStrs) {
  if (useBoolStrs) return value ? "True" : "False";
  // -1 stands for true and reads back as true in TryStrToBool, since it is not zero.
  return value ? "-1" : "0";
}
