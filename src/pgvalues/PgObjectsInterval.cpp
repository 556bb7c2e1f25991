// Interval values: the server's postgres-style text out and in.
#include <charconv>
#include <cmath>
#include <cstring>

#include "pgvalues/PgObjects.h"

namespace {

const char* const InvalidInterval = "Invalid interval string";

[[noreturn]] void RaiseInvalid() { throw EConvertError(InvalidInterval); }

// On overflow the builtin still stores the wrapped sum in acc, but the throw abandons the
// accumulator with it.
void AddChecked(int64_t& acc, int64_t value) {
  if (__builtin_add_overflow(acc, value, &acc)) RaiseInvalid();
}
int64_t MulChecked(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) RaiseInvalid();
  return r;
}
int64_t RoundToInt64(double v) {
  // In the default rounding mode halves go to the even neighbour, so 2.5 becomes 2.
  double r = std::nearbyint(v);
  // The bounds are -2^63 and 2^63. The upper one is excluded because it does not fit int64_t, and
  // the negated test also refuses NaN, whose comparisons are false.
  if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)) RaiseInvalid();
  return static_cast<int64_t>(r);
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of the digits after a point, as the server reads them.
double FractionValue(std::string_view digits) {
  if (digits.empty()) return 0;
  // One decimal conversion turns "25" into 0.25, so a long run of digits cannot overflow an
  // integer. A value too small for a double leaves v at 0.
  std::string s = "0.";
  s.append(digits);
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

enum TIntervalUnit {
  iuMicrosecond,
  iuMillisecond,
  iuSecond,
  iuMinute,
  iuHour,
  iuDay,
  iuWeek,
  iuMonth,
  iuYear,
  iuDecade,
  iuCentury,
  iuMillennium,
  iuAgo,
  iuNone,
};

struct TUnitName {
  const char* Name;
  TIntervalUnit Unit;
};

// Unit words, compared lower-cased and cut to ten characters as the server
// does.
const TUnitName UnitNames[] = {
    {"ago", iuAgo},           {"c", iuCentury},          {"cent", iuCentury},
    {"centuries", iuCentury}, {"century", iuCentury},    {"d", iuDay},
    {"day", iuDay},           {"days", iuDay},           {"dec", iuDecade},
    {"decade", iuDecade},     {"decades", iuDecade},     {"decs", iuDecade},
    {"h", iuHour},            {"hour", iuHour},          {"hours", iuHour},
    {"hr", iuHour},           {"hrs", iuHour},           {"m", iuMinute},
    {"microsecon", iuMicrosecond}, {"mil", iuMillennium}, {"millennia", iuMillennium},
    {"millennium", iuMillennium}, {"millisecon", iuMillisecond}, {"mils", iuMillennium},
    {"min", iuMinute},        {"mins", iuMinute},        {"minute", iuMinute},
    {"minutes", iuMinute},    {"mon", iuMonth},          {"mons", iuMonth},
    {"month", iuMonth},       {"months", iuMonth},       {"ms", iuMillisecond},
    {"msec", iuMillisecond},  {"msecond", iuMillisecond}, {"mseconds", iuMillisecond},
    {"msecs", iuMillisecond}, {"s", iuSecond},           {"sec", iuSecond},
    {"second", iuSecond},     {"seconds", iuSecond},     {"secs", iuSecond},
    {"us", iuMicrosecond},    {"usec", iuMicrosecond},   {"usecond", iuMicrosecond},
    {"useconds", iuMicrosecond}, {"usecs", iuMicrosecond}, {"w", iuWeek},
    {"week", iuWeek},         {"weeks", iuWeek},         {"y", iuYear},
    {"year", iuYear},         {"years", iuYear},         {"yr", iuYear},
    {"yrs", iuYear},
};

TIntervalUnit UnitOf(std::string_view word) {
  char key[11];
  // The cut turns "microseconds" into "microsecon", the spelling in the table. Note that "m" means
  // minutes; months need at least "mon".
  size_t n = word.size() < 10 ? word.size() : 10;
  for (size_t i = 0; i < n; ++i) key[i] = LowerAscii(word[i]);
  std::string_view k(key, n);
  for (const TUnitName& u : UnitNames)
    if (k == u.Name) return u.Unit;
  return iuNone;
}

// Sums months, days and microseconds separately. Whole units stay in their own field and only
// fractions spill into smaller ones. The sums are 64 bits wide, so they may pass the int32_t range
// until StoreInterval checks them.
struct TIntervalAcc {
  int64_t Months = 0;
  int64_t Days = 0;
  int64_t Micro = 0;

  void FractMicroseconds(double frac, int64_t scale) {
    if (frac == 0) return;
    AddChecked(Micro, RoundToInt64(frac * static_cast<double>(scale)));
  }
  // scale is the days in one unit. The cast truncates toward zero, so the rest keeps the sign:
  // half a week is 3.5 days, giving 3 days and 12 hours, and minus half gives -3 days and -12
  // hours.
  void FractDays(double frac, int32_t scale) {
    if (frac == 0) return;
    double extra = frac * scale;
    int64_t whole = static_cast<int64_t>(extra);
    AddChecked(Days, whole);
    FractMicroseconds(extra - static_cast<double>(whole), PgUSecsPerDay);
  }
  // scale is the years in one unit. The result is rounded to whole months and nothing passes to
  // the days: 0.3 year is 3.6 months and adds 4.
  void FractYears(double frac, int64_t scale) {
    if (frac == 0) return;
    AddChecked(Months, RoundToInt64(frac * static_cast<double>(scale) * 12));
  }
  // value and frac must already carry the same sign, which the parsers see to. A unit given twice
  // simply adds up.
  void Apply(TIntervalUnit unit, int64_t value, double frac) {
    switch (unit) {
      case iuMicrosecond:
        AddChecked(Micro, value);
        FractMicroseconds(frac, 1);
        break;
      case iuMillisecond:
        AddChecked(Micro, MulChecked(value, 1000));
        FractMicroseconds(frac, 1000);
        break;
      case iuSecond:
        AddChecked(Micro, MulChecked(value, PgUSecsPerSecond));
        FractMicroseconds(frac, PgUSecsPerSecond);
        break;
      case iuMinute:
        AddChecked(Micro, MulChecked(value, PgUSecsPerMinute));
        FractMicroseconds(frac, PgUSecsPerMinute);
        break;
      case iuHour:
        AddChecked(Micro, MulChecked(value, PgUSecsPerHour));
        FractMicroseconds(frac, PgUSecsPerHour);
        break;
      case iuDay:
        AddChecked(Days, value);
        FractMicroseconds(frac, PgUSecsPerDay);
        break;
      case iuWeek:
        AddChecked(Days, MulChecked(value, 7));
        FractDays(frac, 7);
        break;
      case iuMonth:
        AddChecked(Months, value);
        // A fraction of a month counts 30 days to the month, so "1.5 mons" is 1 month and 15 days.
        FractDays(frac, 30);
        break;
      case iuYear:
        AddChecked(Months, MulChecked(value, 12));
        FractYears(frac, 1);
        break;
      case iuDecade:
        AddChecked(Months, MulChecked(value, 120));
        FractYears(frac, 10);
        break;
      case iuCentury:
        AddChecked(Months, MulChecked(value, 1200));
        FractYears(frac, 100);
        break;
      case iuMillennium:
        AddChecked(Months, MulChecked(value, 12000));
        FractYears(frac, 1000);
        break;
      // iuAgo and iuNone are not quantities and end up here.
      default:
        RaiseInvalid();
    }
  }
};

// An unsigned integer run; false without a digit.
bool ReadDigits(std::string_view text, size_t& i, int64_t& value, std::string_view* digits = nullptr) {
  size_t start = i;
  int64_t v = 0;
  while (i < text.size() && IsDigit(text[i])) {
    // Overflow throws instead of returning false, so false means only that no digit stood at i.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, text[i] - '0', &v)) RaiseInvalid();
    ++i;
  }
  if (digits) *digits = text.substr(start, i - start);
  value = v;
  return i > start;
}

// A run of digits of any length, not evaluated.
std::string_view DigitRun(std::string_view text, size_t& i) {
  size_t start = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  return text.substr(start, i - start);
}

// A clock time after its first number, i at the first ':': hours:minutes,
// hours:minutes:seconds[.fraction] or minutes:seconds.fraction; negated
// as a whole for a leading "-".
int64_t ReadClock(std::string_view text, size_t& i, int64_t first, bool negative) {
  int64_t second = 0, third = 0;
  std::string_view frac;
  ++i;  // ':'
  if (!ReadDigits(text, i, second)) RaiseInvalid();
  bool hasThird = false;
  bool hasFrac = false;
  if (i < text.size() && text[i] == ':') {
    ++i;
    if (!ReadDigits(text, i, third)) RaiseInvalid();
    hasThird = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    frac = DigitRun(text, i);
    hasFrac = true;
  }
  // The time must end at a blank or at the end of the text, so "4:05x" is refused.
  if (i < text.size() && !IsBlank(text[i])) RaiseInvalid();
  // Two numbers are hours and minutes unless a fraction follows: "12:34" is 12 hours 34 minutes,
  // "12:34.5" is 12 minutes 34.5 seconds.
  int64_t hours = first, minutes = second, seconds = 0;
  if (hasThird) {
    seconds = third;
  } else if (hasFrac) {
    hours = 0;
    minutes = first;
    seconds = second;
  }
  // Hours have no limit of their own and 60 seconds are admitted. This test must precede the
  // products below: those of minutes and seconds are computed in 64 bits, and only the one of
  // hours in 128.
  if (minutes > 59 || seconds > 60) RaiseInvalid();
  // The magnitude in 128 bits, so that the most negative time fits once the
  // sign is applied.
  __int128 micro = static_cast<__int128>(hours) * PgUSecsPerHour + minutes * PgUSecsPerMinute +
                   seconds * PgUSecsPerSecond;
  // Rounding may yield a full 1000000, as for ".9999999"; adding it to the total carries it into
  // the seconds.
  if (hasFrac) micro += RoundToInt64(FractionValue(frac) * 1e6);
  if (negative) micro = -micro;
  if (micro < INT64_MIN || micro > INT64_MAX) RaiseInvalid();
  return static_cast<int64_t>(micro);
}

// Months, days and microseconds into the value's fields.
void StoreInterval(const TIntervalAcc& acc, int32_t& months, int32_t& days, int64_t& microseconds) {
  // The outputs are written only after both checks, so a throw leaves them untouched. Micro needs
  // no check, being as wide as its target.
  if (acc.Months < INT32_MIN || acc.Months > INT32_MAX || acc.Days < INT32_MIN || acc.Days > INT32_MAX)
    RaiseInvalid();
  months = static_cast<int32_t>(acc.Months);
  days = static_cast<int32_t>(acc.Days);
  microseconds = acc.Micro;
}

// The iso_8601 form: "P", then [-]n with a designator Y, M (months), W or D,
// then after "T" H, M (minutes) and S, each number with an optional fraction;
// "PT0S" is zero.
void ParseIsoInterval(std::string_view text, size_t i, TIntervalAcc& acc) {
  const size_t n = text.size();
  ++i;  // 'P'
  bool timePart = false, any = false;
  while (i < n && !IsBlank(text[i])) {
    if (text[i] == 'T') {
      if (timePart) RaiseInvalid();
      timePart = true;
      ++i;
      continue;
    }
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    int64_t whole = 0;
    const bool hasWhole = ReadDigits(text, i, whole);
    std::string_view fracDigits;
    if (i < n && (text[i] == '.' || text[i] == ',')) {
      ++i;
      fracDigits = DigitRun(text, i);
    }
    // A fraction alone is enough, as in "PT.5S". A number at the very end lacks its designator and
    // is refused, which also keeps text[i] below within the text.
    if ((!hasWhole && fracDigits.empty()) || i >= n) RaiseInvalid();
    double frac = FractionValue(fracDigits);
    if (negative) {
      // ReadDigits never yields a negative number, so the negation cannot overflow.
      whole = -whole;
      frac = -frac;
    }
    TIntervalUnit unit = iuNone;
    // The half decides what "M" means: "P1MT1M" is one month and one minute. A designator in the
    // wrong half, or in lower case, leaves iuNone and is refused.
    switch (text[i]) {
      case 'Y': unit = timePart ? iuNone : iuYear; break;
      case 'M': unit = timePart ? iuMinute : iuMonth; break;
      case 'W': unit = timePart ? iuNone : iuWeek; break;
      case 'D': unit = timePart ? iuNone : iuDay; break;
      case 'H': unit = timePart ? iuHour : iuNone; break;
      case 'S': unit = timePart ? iuSecond : iuNone; break;
      default: break;
    }
    if (unit == iuNone) RaiseInvalid();
    ++i;
    acc.Apply(unit, whole, frac);
    any = true;
  }
  while (i < n && IsBlank(text[i])) ++i;
  // "P" and "PT" without any number are refused, and so is text after the trailing blanks.
  if (!any || i < n) RaiseInvalid();
}

// The sql_standard form: [-]years-months, [-]days and [-]h:mm:ss[.f], as the
// server prints them: "0", "1-2", "-1-2", "3 4:05:06", "-3 4:05:06",
// "4:05:06", or with a sign on every field when their signs differ
// ("+1-2 -3 +4:05:06"). A leading "-" before fields without signs of their
// own applies to all of them.
void ParseSqlStandardInterval(std::string_view text, size_t i, TIntervalAcc& acc) {
  const size_t n = text.size();
  bool first = true, leadingMinus = false, any = false;
  // A bare whole number cannot be classed when it is read, so it waits in pendingDays until the
  // loop has seen the rest.
  bool dayPending = false;
  int64_t pendingDays = 0;
  while (true) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i >= n) break;
    bool negative = false, signed_ = false;
    if (text[i] == '+' || text[i] == '-') {
      negative = text[i++] == '-';
      signed_ = true;
    }
    // In "-3 4:05:06" the minus of the first field is remembered and makes the time negative too;
    // a field with its own sign keeps that sign.
    if (first) leadingMinus = negative;
    else if (!signed_) negative = leadingMinus;
    first = false;
    int64_t whole = 0;
    std::string_view fracDigits;
    if (!ReadDigits(text, i, whole)) RaiseInvalid();
    if (i < n && text[i] == '-') {
      // years-months
      ++i;
      int64_t months = 0;
      // The months are a remainder of years, hence at most 11.
      if (!ReadDigits(text, i, months) || months > 11) RaiseInvalid();
      // Both parts take the sign: "-1-2" adds -12 and then -2, which makes -14 months.
      AddChecked(acc.Months, MulChecked(negative ? -whole : whole, 12));
      AddChecked(acc.Months, negative ? -months : months);
    } else if (i < n && text[i] == ':') {
      AddChecked(acc.Micro, ReadClock(text, i, whole, negative));
    } else {
      if (i < n && text[i] == '.') {
        ++i;
        fracDigits = DigitRun(text, i);
      }
      // Only one number can be waiting; a second one without a colon or a dash is refused.
      if (dayPending) RaiseInvalid();
      // A number before the time is the days; a number alone, seconds.
      double frac = FractionValue(fracDigits);
      if (negative) {
        whole = -whole;
        frac = -frac;
      }
      // Digits after a point settle the matter: such a number is seconds and is applied at once.
      if (!fracDigits.empty()) {
        acc.Apply(iuSecond, whole, frac);
      } else {
        pendingDays = whole;
        dayPending = true;
      }
    }
    if (i < n && !IsBlank(text[i])) RaiseInvalid();
    any = true;
  }
  if (!any) RaiseInvalid();
  if (dayPending) {
    // Days only when a time follows them: a lone number is seconds.
    bool timeFollows = text.find(':') != std::string_view::npos;
    // "3 4:05:06" gives 3 days, while a lone "5" gives 5 seconds.
    acc.Apply(timeFollows ? iuDay : iuSecond, pendingDays, 0);
  }
}

}  // namespace

void TPgInterval::SetMonths(int32_t value) {
  FIsNull = false;
  FMonths = value;
}

void TPgInterval::SetDays(int32_t value) {
  FIsNull = false;
  FDays = value;
}

void TPgInterval::SetSeconds(double value) {
  FIsNull = false;
  // Replaces the whole time part, not just the seconds within a minute: 90.5 stores 90500000
  // microseconds. The range test comes before the cast because converting a double that does not
  // fit is undefined.
  double us = std::nearbyint(value * 1e6);
  if (!(us >= -9.2233720368547758e18 && us < 9.2233720368547758e18))
    throw EConvertError("Interval value is out of range");
  FMicroseconds = static_cast<int64_t>(us);
}

void TPgInterval::SetMicroseconds(int64_t value) {
  FIsNull = false;
  FMicroseconds = value;
}

std::string TPgInterval::GetAsString() const {
  if (GetIsNull()) return std::string();
  std::string result;
  IntervalToText(FMonths, FDays, result, FMicroseconds);
  return result;
}

void TPgInterval::SetAsString(const std::string& value) {
  FIsNull = false;
  // The parts are parsed into locals first, so a throw leaves the old months, days and time in
  // place.
  int32_t months, days;
  int64_t micro;
  ParseIntervalText(value, months, days, micro);
  FMonths = months;
  FDays = days;
  FMicroseconds = micro;
}

void TPgInterval::Assign(const TPgSharedObject* source) {
  if (auto* iv = dynamic_cast<const TPgInterval*>(source)) {
    TPgSharedObject::Assign(source);
    FMonths = iv->FMonths;
    FDays = iv->FDays;
    FMicroseconds = iv->FMicroseconds;
  }
}

// Compares months, then days, then microseconds, without converting one into another: 1 month
// ranks above 40 days. Null flags are not consulted, and other must not be a null pointer.
int32_t TPgInterval::Compare(const TPgInterval* other) const {
  if (FMonths != other->FMonths) return FMonths < other->FMonths ? -1 : 1;
  if (FDays != other->FDays) return FDays < other->FDays ? -1 : 1;
  if (FMicroseconds != other->FMicroseconds) return FMicroseconds < other->FMicroseconds ? -1 : 1;
  return 0;
}

void TPgInterval::IntervalToText(int32_t months, int32_t days, std::string& result, int64_t microseconds) {
  result.clear();
  bool isZero = true;
  // Remembers whether the last part written was negative. A positive part after it gets an
  // explicit plus, as in "-1 mons +3 days", and the time below follows the same rule.
  bool isBefore = false;
  auto addPart = [&](int64_t value, const char* unit) {
    if (value == 0) return;
    if (!isZero) result += ' ';
    if (isBefore && value > 0) result += '+';
    result += std::to_string(value);
    result += ' ';
    result += unit;
    // Every number but 1 takes the plural, -1 included: "-1 days".
    if (value != 1) result += 's';
    isBefore = value < 0;
    isZero = false;
  };
  // Division and remainder truncate toward zero, so both carry the sign of months: -14 becomes "-1
  // years -2 mons".
  addPart(months / 12, "year");
  addPart(months % 12, "mon");
  addPart(days, "day");
  // A zero time is left out after other parts, but an interval that is zero throughout still
  // prints "00:00:00".
  if (isZero || microseconds != 0) {
    // Magnitudes of each field; INT64_MIN has none of its own.
    uint64_t mag = microseconds < 0 ? static_cast<uint64_t>(-(microseconds + 1)) + 1 : static_cast<uint64_t>(microseconds);
    uint64_t hours = mag / static_cast<uint64_t>(PgUSecsPerHour);
    uint64_t minutes = mag % static_cast<uint64_t>(PgUSecsPerHour) / static_cast<uint64_t>(PgUSecsPerMinute);
    uint64_t seconds = mag % static_cast<uint64_t>(PgUSecsPerMinute) / static_cast<uint64_t>(PgUSecsPerSecond);
    uint32_t fraction = static_cast<uint32_t>(mag % static_cast<uint64_t>(PgUSecsPerSecond));
    if (!isZero) result += ' ';
    if (microseconds < 0)
      result += '-';
    else if (isBefore)
      result += '+';
    // Pads to at least two digits without cutting longer numbers, as hours may go past 99.
    auto two = [&result](uint64_t v) {
      if (v < 10) result += '0';
      result += std::to_string(v);
    };
    two(hours);
    result += ':';
    two(minutes);
    result += ':';
    two(seconds);
    if (fraction != 0) {
      char buf[6];
      uint32_t v = fraction;
      // Fills six digits from the right, so leading zeros are kept: 1500 microseconds become
      // "001500", and trimming the trailing zeros leaves ".0015". As fraction is not zero, at
      // least one digit remains.
      for (int i = 5; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      size_t len = 6;
      while (len > 0 && buf[len - 1] == '0') --len;
      result += '.';
      result.append(buf, len);
    }
  }
}

void TPgInterval::ParseServerText(std::string_view text, int32_t& months, int32_t& days, int64_t& microseconds) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  // iso_8601 begins with "P"; sql_standard has no unit words; the postgres
  // forms have them (but for a lone clock time, which both read alike).
  bool words = false;
  // Finding a letter or "@" from i on also proves that i lies within the text, on which the test
  // for "P" relies. Empty text has no words and is refused by the sql_standard reader.
  for (size_t k = i; k < n && !words; ++k) words = IsLetter(text[k]) || text[k] == '@';
  if (!words) {
    TIntervalAcc acc;
    ParseSqlStandardInterval(text, i, acc);
    StoreInterval(acc, months, days, microseconds);
  } else if (text[i] == 'P') {
    TIntervalAcc acc;
    ParseIsoInterval(text, i, acc);
    StoreInterval(acc, months, days, microseconds);
  } else {
    ParseIntervalText(text, months, days, microseconds);
  }
}

// Reads one field per turn, each with its own sign, as in "1 year -2 days 04:05:06", and sums
// them; a final "ago" negates the total. SetAsString comes straight here, so the "P" form and
// years-months such as "1-2" are refused there.
void TPgInterval::ParseIntervalText(std::string_view text, int32_t& months, int32_t& days, int64_t& microseconds) {
  TIntervalAcc acc;
  bool any = false;
  bool ago = false;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  if (i < n && text[i] == '@') ++i;
  while (true) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i >= n) break;
    if (ago) RaiseInvalid();  // "ago" comes last
    char c = text[i];
    if (IsLetter(c)) {
      size_t start = i;
      while (i < n && IsLetter(text[i])) ++i;
      // A word where a number should start can only be "ago"; unit words are consumed together
      // with their number further down.
      if (UnitOf(text.substr(start, i - start)) != iuAgo) RaiseInvalid();
      ago = true;
      continue;
    }
    bool negative = false;
    if (c == '+' || c == '-') {
      negative = c == '-';
      ++i;
    }
    int64_t whole = 0;
    std::string_view wholeDigits, fracDigits;
    bool hasWhole = ReadDigits(text, i, whole, &wholeDigits);
    // The number just read is the first field of a clock time, and ReadClock applies the sign to
    // the time as a whole.
    if (i < n && text[i] == ':') {
      if (!hasWhole) RaiseInvalid();
      AddChecked(acc.Micro, ReadClock(text, i, whole, negative));
      any = true;
      continue;
    }
    if (i < n && text[i] == '.') {
      ++i;
      fracDigits = DigitRun(text, i);
    }
    if (!hasWhole && fracDigits.empty()) RaiseInvalid();
    double frac = FractionValue(fracDigits);
    int64_t value = whole;
    if (negative) {
      value = -value;
      frac = -frac;
    }
    size_t unitPos = i;
    while (unitPos < n && IsBlank(text[unitPos])) ++unitPos;
    // A number without a unit counts as seconds: "5" is 5 seconds and "5 ago" is -5 seconds.
    TIntervalUnit unit = iuSecond;
    if (unitPos < n && IsLetter(text[unitPos])) {
      size_t start = unitPos;
      while (unitPos < n && IsLetter(text[unitPos])) ++unitPos;
      TIntervalUnit u = UnitOf(text.substr(start, unitPos - start));
      if (u == iuNone) RaiseInvalid();
      if (u == iuAgo) {
        // A bare number of seconds before "ago".
        i = start;
      } else {
        unit = u;
        i = unitPos;
      }
    } else if (i < n && !IsBlank(text[i])) {
      RaiseInvalid();
    }
    // After a unit only a blank or the end may follow, so "1h30m" is refused. A letter at this
    // point is the "ago" left for the next turn.
    if (i < n && !IsBlank(text[i]) && !IsLetter(text[i])) RaiseInvalid();
    acc.Apply(unit, value, frac);
    any = true;
  }
  // Empty text, a lone "@" and a lone "ago" hold no quantity and are refused.
  if (!any) RaiseInvalid();
  if (ago) {
    // INT64_MIN has no positive counterpart, so negating it would overflow.
    if (acc.Months == INT64_MIN || acc.Days == INT64_MIN || acc.Micro == INT64_MIN) RaiseInvalid();
    acc.Months = -acc.Months;
    acc.Days = -acc.Days;
    acc.Micro = -acc.Micro;
  }
  // The narrowing has to come after the negation: "2147483648 days ago" passes int32_t while
  // positive but fits as -2147483648.
  StoreInterval(acc, months, days, microseconds);
}
