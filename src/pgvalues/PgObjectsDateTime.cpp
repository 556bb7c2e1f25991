// Dates, times and timestamps in the server's integer form: calendar
// arithmetic, shifts between zones, date-time and SQL timestamp
// conversions, the picture and ISO texts, and the text parser.
#include <cmath>
#include <cstring>

#include "platform/TimeZone.h"
#include "pgvalues/PgObjects.h"

namespace {

// Carried by each EConvertError here that means a value lies outside the supported span, whether
// from a date, a shift, a TDateTime or the 64-bit form, and also by attempts to decode an infinite
// value into calendar fields.
const char* const RangeMessage = "Value is either too large or too small for PgTimeStamp";

// Days from 1970-01-01 to 2000-01-01.
constexpr int64_t UnixEpochDays = 10957;
// Julian day 2451545 is astronomical year -4713, November 24 at Julian day 0.
constexpr int32_t MinYear = -4713;
// Exclusive bound: DateToJulian refuses y >= EndYear, so 5874897 is the last year accepted. Both
// year limits use astronomical numbering, where year 0 is 1 BC and -4713 is therefore 4714 BC.
constexpr int32_t EndYear = 5874898;
// The TDateTime limits of timestamp values.
constexpr double MinPgDateTime = -693593.99999999;
// A TDateTime holds the time of day as the magnitude of its fraction, even before day 0, so both
// limits stand for the last moment of their day. Infinite timestamps are reported as these two
// values as well.
constexpr double MaxPgDateTime = 2958465.99999999;

// C++ division rounds toward zero, which would put moments before an epoch on the wrong day.
// Rounding down keeps the remainder in 0..b-1 for positive b: FloorDiv(-1, 86400) is -1 and
// FloorMod(-1, 86400) is 86399.
inline int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
inline int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

bool IsLeap(int32_t astronomicalYear) {
  return (astronomicalYear % 4 == 0 && astronomicalYear % 100 != 0) || astronomicalYear % 400 == 0;
}

// The month indexes the table directly, so it must already be in 1..12; DateToJulian checks it
// before calling. The year is astronomical, which lets the leap rule work unchanged for BC years.
int32_t DaysOfMonth(int32_t astronomicalYear, int32_t month) {
  static const int32_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(astronomicalYear)) return 29;
  return days[month - 1];
}

// Seconds since 1970-01-01 00:00 of a (Days, Time) pair read as UTC.
int64_t UnixSeconds(int32_t days, int64_t time) {
  // Days is widened before the multiplication, which would overflow 32 bits. Day 0 with time 0
  // gives 10957 * 86400 = 946684800. Parts of a second are dropped toward the earlier second.
  return (static_cast<int64_t>(days) + UnixEpochDays) * 86400 + FloorDiv(time, PgUSecsPerSecond);
}

// When the system has no answer for an instant the offset falls back to 0, so such times are
// handled as UTC instead of raising an error.
int32_t SystemOffset(int64_t unixSeconds) {
  int32_t offset = 0;
  if (!TryGetSystemUtcOffset(unixSeconds, offset)) return 0;
  return offset;
}

// Width is a minimum, so longer numbers are written whole, and the sign is not counted in it: -5
// at width 2 becomes "-05". Digits are collected in reverse and then written from the end of the
// buffer.
void AppendPadded(std::string& out, int64_t value, int32_t width) {
  char buf[24];
  int32_t n = 0;
  // Adding 1 before the negation keeps INT64_MIN from overflowing, since its magnitude fits only
  // in the unsigned type.
  uint64_t v = value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) out += '-';
  for (int32_t i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// Expects 0..999999. Six digits are built and trailing zeros cut, so 500000 gives ".5" and 1200
// gives ".0012"; zero writes nothing, not even the point. Because zero returns early, at least one
// digit is left after the cut.
void AppendFraction(std::string& out, int32_t microsecond) {
  if (microsecond == 0) return;
  char buf[7];
  int32_t v = microsecond;
  for (int32_t i = 5; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int32_t len = 6;
  while (len > 0 && buf[len - 1] == '0') --len;
  out += '.';
  out.append(buf, static_cast<size_t>(len));
}

inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the text is folded to upper case, so word has to be passed in capitals. The position may
// not exceed the text's length, or the unsigned subtraction wraps round.
bool StartsNoCase(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (UpperAscii(s[at + i]) != word[i]) return false;
  return true;
}

// ---- the picture expander ---------------------------------------------------

struct TPictureState {
  // One state is passed by reference through all nested pictures, so date and time are each
  // decoded at most once, and only when a field needs them. DateDecoded also decides later whether
  // an era is due, and MarkerWritten lets an hour know that an AM/PM marker came before it.
  int32_t Days;
  int64_t Time;
  const TFormatSettings& Settings;
  bool DateDecoded = false;
  bool TimeDecoded = false;
  bool MarkerWritten = false;
  int32_t Year = 0, Month = 0, Day = 0;
  int32_t Hour = 0, Minute = 0, Second = 0, Microsecond = 0;

  void NeedDate() {
    if (DateDecoded) return;
    TCustomPgTimeStamp::JulianToDate(Days, Year, Month, Day);
    DateDecoded = true;
  }
  void NeedTime() {
    if (TimeDecoded) return;
    TCustomPgTimeStamp::MicrosecondsToTime(Time, Hour, Minute, Second, Microsecond);
    TimeDecoded = true;
  }
};

// True when an AM/PM, A/P or AMPM marker follows before the next H.
bool MarkerFollows(std::string_view pattern, size_t from) {
  size_t j = from;
  while (j < pattern.size()) {
    char c = pattern[j];
    if (c == '"' || c == '\'') {
      // Quoted text is literal, so letters inside it count neither as a marker nor as the next
      // hour. Without a closing quote all the rest is literal and no marker can follow.
      size_t close = pattern.find(c, j + 1);
      if (close == std::string_view::npos) return false;
      j = close + 1;
      continue;
    }
    char u = UpperAscii(c);
    // The search ends at the next hour field, so a marker switches only the nearest H before it to
    // the 12-hour clock; an earlier H in the same picture stays on 24 hours.
    if (u == 'H') return false;
    if (u == 'A' && (StartsNoCase(pattern, j, "AM/PM") || StartsNoCase(pattern, j, "A/P") ||
                     StartsNoCase(pattern, j, "AMPM")))
      return true;
    ++j;
  }
  return false;
}

// Walks the picture run by run and appends to out. Composite fields (C, T, ddddd, dddddd) expand a
// picture from the settings one level deeper. From depth 2 they write nothing, which ends the
// recursion even when a setting's picture refers to itself.
void Expand(std::string& out, std::string_view pattern, TPictureState& st, int32_t depth) {
  const TFormatSettings& fs = st.Settings;
  // Holds the last letter field handled in this picture, so that M can tell minutes from months.
  // It is local to each call, so a nested picture starts with no hour before it.
  char last = '\0';
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '"' || c == '\'') {
      size_t close = pattern.find(c, i + 1);
      if (close == std::string_view::npos) {
        out.append(pattern.substr(i + 1));
        return;
      }
      out.append(pattern.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    char u = UpperAscii(c);
    // Separators and other non-letters leave last as it is, and quoted text does too. That is why
    // the mm in "hh:mm" still counts as following an hour. A separator set to the null character
    // is left out of the text.
    if (u < 'A' || u > 'Z') {
      if (c == '/') {
        if (fs.DateSeparator != '\0') out += fs.DateSeparator;
      } else if (c == ':') {
        if (fs.TimeSeparator != '\0') out += fs.TimeSeparator;
      } else {
        out += c;
      }
      ++i;
      continue;
    }
    // A run is made of the same character in the same case, so "Mm" is read as two fields of one
    // letter each.
    size_t count = 1;
    while (i + count < pattern.size() && pattern[i + count] == c) ++count;
    switch (u) {
      case 'A': {
        st.NeedTime();
        bool morning = st.Hour < 12;
        if (StartsNoCase(pattern, i, "AM/PM")) {
          // The marker is copied from the picture itself, which keeps its letter case: "am/pm" at
          // 15:00 writes "pm", taken three characters further on. AMPM uses the texts from the
          // settings instead.
          out.append(pattern.substr(morning ? i : i + 3, 2));
          st.MarkerWritten = true;
          i += 5;
        } else if (StartsNoCase(pattern, i, "A/P")) {
          out += pattern[morning ? i : i + 2];
          st.MarkerWritten = true;
          i += 3;
        } else if (StartsNoCase(pattern, i, "AMPM")) {
          out += morning ? fs.TimeAMString : fs.TimePMString;
          st.MarkerWritten = true;
          i += 4;
        } else if (StartsNoCase(pattern, i, "AAAA")) {
          // AAAA is tried before AAA because the shorter word would match its first three letters.
          // The day name needs only the day number, so the date is not decoded for it.
          out += fs.LongDayNames[TCustomPgTimeStamp::DayOfWeek(st.Days)];
          i += 4;
        } else if (StartsNoCase(pattern, i, "AAA")) {
          out += fs.ShortDayNames[TCustomPgTimeStamp::DayOfWeek(st.Days)];
          i += 3;
        } else {
          out += c;
          ++i;
        }
        // This case steps over the marker's own length rather than the letter run, so it moves i
        // itself and skips the common step below the switch.
        last = u;
        continue;
      }
      case 'C':
        if (depth < 2) {
          Expand(out, fs.ShortDateFormat, st, depth + 1);
          out += ' ';
          Expand(out, fs.LongTimeFormat, st, depth + 1);
        }
        break;
      case 'D':
        if (count <= 2) {
          st.NeedDate();
          AppendPadded(out, st.Day, static_cast<int32_t>(count));
        } else if (count == 3) {
          out += fs.ShortDayNames[TCustomPgTimeStamp::DayOfWeek(st.Days)];
        } else if (count == 4) {
          out += fs.LongDayNames[TCustomPgTimeStamp::DayOfWeek(st.Days)];
        } else if (depth < 2) {
          Expand(out, count == 5 ? fs.ShortDateFormat : fs.LongDateFormat, st, depth + 1);
        }
        break;
      case 'H': {
        st.NeedTime();
        int32_t h = st.Hour;
        // A marker on either side of the hour selects the 12-hour clock, on which 0 and 12 both
        // show as 12 and 13 shows as 1.
        if (st.MarkerWritten || MarkerFollows(pattern, i + count)) {
          h %= 12;
          if (h == 0) h = 12;
        }
        AppendPadded(out, h, count >= 2 ? 2 : 1);
        break;
      }
      case 'M':
        // M means minutes only when the previous letter field was an hour: "hh:mm" shows minutes,
        // while in "yyyy-mm" the same letters show the month. N stands for minutes anywhere.
        if (last == 'H') {
          st.NeedTime();
          AppendPadded(out, st.Minute, count >= 2 ? 2 : 1);
        } else {
          st.NeedDate();
          if (count <= 2)
            AppendPadded(out, st.Month, static_cast<int32_t>(count));
          else
            out += (count == 3 ? fs.ShortMonthNames : fs.LongMonthNames)[st.Month - 1];
        }
        break;
      case 'N':
        st.NeedTime();
        AppendPadded(out, st.Minute, count >= 2 ? 2 : 1);
        break;
      case 'S':
        st.NeedTime();
        AppendPadded(out, st.Second, count >= 2 ? 2 : 1);
        break;
      case 'T':
        if (depth < 2) Expand(out, count == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, st, depth + 1);
        break;
      case 'Y': {
        st.NeedDate();
        // The year is written without its sign; callers of ExpandDateTimePattern learn of a BC
        // year through yearNegative and add the era themselves. One or two letters give the last
        // two digits, more give at least four.
        int32_t y = st.Year < 0 ? -st.Year : st.Year;
        if (count <= 2)
          AppendPadded(out, y % 100, 2);
        else
          AppendPadded(out, y, 4);
        break;
      }
      case 'Z':
        st.NeedTime();
        // Up to three letters show milliseconds, cut and not rounded, padded to the number of
        // letters: 5 ms is "5" for z and "005" for zzz. Four or more show all six microsecond
        // digits.
        if (count <= 3)
          AppendPadded(out, st.Microsecond / 1000, static_cast<int32_t>(count));
        else
          AppendPadded(out, st.Microsecond, 6);
        break;
      default:
        out.append(pattern.substr(i, count));
        break;
    }
    last = u;
    i += count;
  }
}

// Equal without regard to ASCII case.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The offset of the zone abbreviation a server text carried, at the
// wall-clock time it came with. The server prints abbreviations of its
// session zone, so that zone's own history tells which offset its clocks
// showed under that name then (the two readings of a repeated hour
// included); the fixed table serves only where that zone is unknown here or
// has no such name, and never for LMT, the local mean time of whatever zone
// printed it. A name that neither resolves is refused, not guessed.
int32_t ResolveZoneWord(std::string_view text, std::string_view word, int32_t tableOffset, int32_t days,
                        int64_t time, const TZoneHistory* sessionZone) {
  if (sessionZone) {
    // The wall-clock time is counted in seconds as though it were UTC, the form TypesAtLocal is
    // given here. The first type with a matching name wins over the table's offset.
    for (const TZoneLocalType& type : sessionZone->TypesAtLocal(UnixSeconds(days, time)))
      if (SameWord(type.Abbreviation, word)) return type.Offset;
  }
  if (tableOffset != PgNoZoneOffset && !SameWord(word, "LMT")) return tableOffset;
  throw EConvertError(Format("Unknown time zone abbreviation \"%s\" in \"%s\"", std::string(word).c_str(),
                             std::string(text).c_str()));
}

// The text a parse error names.
[[noreturn]] void RaiseInvalidText(bool hasDate, bool hasTime) {
  if (!hasTime) throw EConvertError("Invalid DATE string");
  if (!hasDate) throw EConvertError("Invalid TIME string");
  throw EConvertError("Invalid TIMESTAMP string");
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The ISO 8601 "T" between a date and its time: skipped when a digit
// follows it.
void SkipTimeDesignator(std::string_view text, int32_t& pos) {
  // Text positions in the parser count from 1, hence the subtraction. Requiring a digit after the
  // T leaves words that begin with T for the later steps to read.
  size_t i = static_cast<size_t>(pos - 1);
  if (i + 1 < text.size() && (text[i] == 'T' || text[i] == 't') && text[i + 1] >= '0' && text[i + 1] <= '9') ++pos;
}

// Blanks before the word are skipped, but pos moves only on success, so a caller can try another
// reading from the same place. The word is a view into text and lives no longer than it.
bool ScanLetters(std::string_view text, int32_t& pos, std::string_view& word) {
  int32_t p = pos;
  PgObjects::SkipBlanks(text, p);
  int32_t start = p;
  while (p >= 1 && static_cast<size_t>(p) <= text.size() && IsLetter(text[static_cast<size_t>(p - 1)])) ++p;
  if (p == start) return false;
  word = text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(p - start));
  pos = p;
  return true;
}

// The Postgres style: "Tue Jan 02 03:04:05.5 2024 EST" (MDY) or "Tue 02 Jan
// 03:04:05.5 2024 EST" (DMY); the zone word is optional. With ZoneWord
// given, a numeric zone ("+0330") is read too.
bool ParsePostgresStyle(std::string_view text, int32_t& pos, uint8_t dateOrder, int32_t& year, int32_t& month,
                        int32_t& day, int32_t& hour, int32_t& minute, int32_t& second, int32_t& fraction,
                        int32_t& zoneOffset, std::string_view* zoneWord) {
  // Reading goes on in a local position and local fields. The caller's values are written only
  // once weekday, date, time and year have all been read, so a false return leaves its defaults
  // and pos untouched.
  int32_t p = pos;
  std::string_view weekday, monthName;
  int32_t d, digits, y;
  if (!ScanLetters(text, p, weekday)) return false;
  // The ShowTime and HideTime orders are read day first as well, as in "Tue 02 Jan"; any other
  // order expects the month name before the day.
  bool dayFirst = dateOrder == pgDateOrderDMY || dateOrder == pgDateOrderShowTime || dateOrder == pgDateOrderHideTime;
  if (dayFirst) {
    if (!PgObjects::ScanNumber(text, p, d, digits) || !ScanLetters(text, p, monthName)) return false;
  } else {
    if (!ScanLetters(text, p, monthName) || !PgObjects::ScanNumber(text, p, d, digits)) return false;
  }
  int32_t m = PgObjects::MonthFromName(monthName);
  int32_t h, n, s, f, zone;
  if (!PgObjects::ParseTimePart(text, p, h, n, s, f, zone, true)) return false;
  if (!PgObjects::ScanNumber(text, p, y, digits)) return false;
  // In this style the year stands between the time and the zone, so a zone the time part did not
  // find is looked for again here. A numeric one is tried only for callers that pass zoneWord.
  if (zone == PgNoZoneOffset && !(zoneWord && PgObjects::ScanZoneOffset(text, p, zone))) {
    PgObjects::SkipBlanks(text, p);
    int32_t end = p;
    while (static_cast<size_t>(end) <= text.size() && text[static_cast<size_t>(end - 1)] != ' ') ++end;
    if (end > p) {
      std::string_view word = text.substr(static_cast<size_t>(p - 1), static_cast<size_t>(end - p));
      const TPgTimeZoneRec* rec = PgObjects::FindTimeZone(word);
      if (rec) zone = rec->Offset;
      // With zoneWord given, the name is handed back together with any table offset, and the
      // caller settles the offset later, when day and time are known. A word that is neither a
      // zone word nor in the table is left unread for the caller to judge.
      if (zoneWord && PgObjects::IsZoneWord(word)) {
        *zoneWord = word;
        p = end;
      } else if (rec) {
        p = end;
      }
    }
  }
  year = y;
  month = m;
  day = d;
  hour = h;
  minute = n;
  second = s;
  fraction = f;
  zoneOffset = zone;
  pos = p;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TPgSharedObject

void TPgSharedObject::SetAsString(const std::string&) { FIsNull = false; }

// A null source changes nothing. Only the null flag is copied here; the derived classes add their
// own values after calling this.
void TPgSharedObject::Assign(const TPgSharedObject* source) {
  if (source) FIsNull = source->FIsNull;
}

namespace PgObjects {

// Appends to result without clearing it. dateDecoded becomes true only if a field needed year,
// month or day; day names do not count. A picture showing just the time thus reports no negative
// year, and no era is added to it.
void ExpandDateTimePattern(std::string& result, std::string_view pattern, int32_t days, int64_t time,
                           const TFormatSettings& settings, bool& dateDecoded, bool& yearNegative) {
  TPictureState st{days, time, settings};
  Expand(result, pattern, st, 0);
  dateDecoded = st.DateDecoded;
  yearNegative = st.DateDecoded && st.Year < 0;
}

}  // namespace PgObjects

// ---------------------------------------------------------------------------
// TCustomPgTimeStamp: fields

void TCustomPgTimeStamp::SetDays(int32_t value) {
  FIsNull = false;
  FDays = value;
}

void TCustomPgTimeStamp::SetTime(int64_t value) {
  FIsNull = false;
  FTime = value;
}

// Both halves get their infinity value because the readers differ: the date text looks only at the
// days, the time text only at the time.
void TCustomPgTimeStamp::SetInfinity(bool positive) {
  FIsNull = false;
  FDays = positive ? PgDatePlusInfinity : PgDateMinusInfinity;
  FTime = positive ? PgTimePlusInfinity : PgTimeMinusInfinity;
}

// The base setters store no value and just clear the null flag; the timestamp, date and time
// classes each have versions that do the conversion.
void TCustomPgTimeStamp::SetAsDateTime(TDateTime) { FIsNull = false; }
void TCustomPgTimeStamp::SetAsSQLTimeStamp(const TSQLTimeStamp&) { FIsNull = false; }

// The offset is worked out from the stored wall-clock time, so it cannot tell the two readings of
// a repeated hour apart. TPgTimeStamp keeps an offset of its own for that.
int32_t TCustomPgTimeStamp::GetZoneOffset() const {
  if (!FWithTimeZone || IsInfinite()) return 0;
  return LocalOffsetAtLocal(FDays, FTime);
}

void TCustomPgTimeStamp::Assign(const TPgSharedObject* source) {
  TPgSharedObject::Assign(source);
  // A source of another kind, or null, fails the cast and leaves the value fields alone. The zone
  // flag is copied too, so the target takes over whether the source carried a zone.
  if (auto* ts = dynamic_cast<const TCustomPgTimeStamp*>(source)) {
    FDays = ts->FDays;
    FTime = ts->FTime;
    FWithTimeZone = ts->FWithTimeZone;
  }
}

void TCustomPgTimeStamp::DecodeDate(int32_t& year, int32_t& month, int32_t& day) const {
  if (IsInfinite()) throw EConvertError(RangeMessage);
  JulianToDate(FDays, year, month, day);
}

void TCustomPgTimeStamp::DecodeTime(int32_t& hour, int32_t& minute, int32_t& second, int32_t& microsecond) const {
  if (IsInfinite()) throw EConvertError(RangeMessage);
  MicrosecondsToTime(FTime, hour, minute, second, microsecond);
}

void TCustomPgTimeStamp::DecodeDateTime(int32_t& year, int32_t& month, int32_t& day, int32_t& hour, int32_t& minute,
                                        int32_t& second, int32_t& microsecond) const {
  DecodeDate(year, month, day);
  DecodeTime(hour, minute, second, microsecond);
}

// ---------------------------------------------------------------------------
// Calendar

void TCustomPgTimeStamp::JulianToDate(int32_t days, int32_t& year, int32_t& month, int32_t& day) {
  // Widened first, since adding the epoch to a large day number could overflow 32 bits. The steps
  // below use only integer arithmetic and undo DateToJulian.
  int64_t julianDay = static_cast<int64_t>(days) + PgEpochJulianDay;
  // Days before Julian day 0 (local times shifted below the first date)
  // move forward by whole 400-year cycles, which repeat the calendar.
  int64_t shiftYears = 0;
  if (julianDay < 0) {
    // Rounded up so that the day is never left negative: Julian day -1 needs one cycle and becomes
    // 146096, and 400 years are taken off the result at the end.
    int64_t cycles = (-julianDay + 146096) / 146097;
    julianDay += cycles * 146097;
    shiftYears = cycles * 400;
  }
  uint32_t julian = static_cast<uint32_t>(julianDay);
  julian += 32044;
  uint32_t quad = julian / 146097;
  uint32_t extra = (julian - quad * 146097) * 4 + 3;
  // Puts back the leap days that the century rule leaves out, so that every four years afterwards
  // have 1461 days. For 2000-01-01, Julian day 2451545, the sum is 2483700, which is exactly 1700
  // groups of four years with remainder 0.
  julian += 60 + quad * 3 + extra / 146097;
  quad = julian / 1461;
  julian -= quad * 1461;
  int64_t y = julian * 4 / 1461;
  // Renumbers the day in a year that starts in March, so the leap day comes last and month lengths
  // follow one formula. In the example y is 0 and julian becomes 306 + 123 = 429; the lines below
  // then give year 2000, month 1, day 1.
  julian = ((y != 0) ? ((julian + 305) % 365) : ((julian + 306) % 366)) + 123;
  y += static_cast<int64_t>(quad) * 4;
  y = y - 4800 - shiftYears;
  quad = julian * 2141 / 65536;
  day = static_cast<int32_t>(julian - 7834 * quad / 256);
  month = static_cast<int32_t>((quad + 10) % 12 + 1);
  // The calendar here has no year 0: astronomical 0 is returned as -1, meaning 1 BC, and -1 as -2.
  if (y < 1) y -= 1;
  year = static_cast<int32_t>(y);
}

int32_t TCustomPgTimeStamp::DateToJulian(int32_t year, int32_t month, int32_t day) {
  // Turns a BC year into astronomical numbering, so -1 (1 BC) becomes 0 and -44 becomes -43. The
  // range test, the leap rule and the formula below all work on that form.
  int64_t y = year < 0 ? static_cast<int64_t>(year) + 1 : year;
  // The first date accepted is November 24 of 4714 BC. The month test has to come before the day
  // test, because DaysOfMonth uses the month as an index.
  if (y < MinYear || (y == MinYear && (month < 11 || (month == 11 && day < 24))) || y >= EndYear)
    throw EConvertError(RangeMessage);
  if (month < 1 || month > 12) throw EConvertError("Month is out of range");
  if (day < 1 || day > DaysOfMonth(static_cast<int32_t>(y), month)) throw EConvertError("Day is out of range");
  int64_t m = month;
  // January and February count as the last months of the year before, which puts the leap day at
  // the year's end. For 2000-01-01, m is 14 and y is 6799, and the formula gives 2451544 + 1 =
  // 2451545, day 0 after the epoch is subtracted.
  if (m > 2) {
    m += 1;
    y += 4800;
  } else {
    m += 13;
    y += 4799;
  }
  int64_t century = y / 100;
  int64_t julian = y * 365 - 32167 + y / 4 - century + century / 4 + 7834 * m / 256 + day;
  return static_cast<int32_t>(julian - PgEpochJulianDay);
}

// Whole days are not taken out, so 86400000000 decodes to 24:00:00, the counterpart of what
// TimeToMicroseconds accepts. Negative times would give negative parts and must be normalized
// beforehand.
void TCustomPgTimeStamp::MicrosecondsToTime(int64_t time, int32_t& hour, int32_t& minute, int32_t& second,
                                            int32_t& microsecond) {
  hour = static_cast<int32_t>(time / PgUSecsPerHour);
  minute = static_cast<int32_t>(time % PgUSecsPerHour / PgUSecsPerMinute);
  second = static_cast<int32_t>(time % PgUSecsPerMinute / PgUSecsPerSecond);
  microsecond = static_cast<int32_t>(time % PgUSecsPerSecond);
}

int64_t TCustomPgTimeStamp::TimeToMicroseconds(int32_t hour, int32_t minute, int32_t second, int32_t microsecond) {
  // 24:00:00 is the end of the day, a value the server's time type holds.
  bool endOfDay = hour == 24 && minute == 0 && second == 0 && microsecond == 0;
  if ((hour < 0 || hour > 23) && !endOfDay) throw EConvertError("Hour is out of range");
  if (minute < 0 || minute > 59) throw EConvertError("Minute is out of range");
  if (second < 0 || second > 59) throw EConvertError("Second is out of range");
  if (microsecond < 0 || microsecond > 999999) throw EConvertError("Microsecond is out of range");
  return (static_cast<int64_t>(hour) * 3600 + minute * 60 + second) * PgUSecsPerSecond + microsecond;
}

void TCustomPgTimeStamp::EncodeTimeStamp(int32_t& days, int64_t& time, int32_t year, int32_t month, int32_t day,
                                         int32_t hour, int32_t minute, int32_t second, int32_t microsecond) {
  // Both conversions can throw, and days is written last, so invalid input leaves both outputs as
  // they were.
  int32_t d = DateToJulian(year, month, day);
  time = TimeToMicroseconds(hour, minute, second, microsecond);
  days = d;
}

void TCustomPgTimeStamp::DecodeTimeStamp(int32_t days, int64_t time, int32_t& year, int32_t& month, int32_t& day,
                                         int32_t& hour, int32_t& minute, int32_t& second, int32_t& microsecond) {
  JulianToDate(days, year, month, day);
  MicrosecondsToTime(time, hour, minute, second, microsecond);
}

// Returns 0 for Sunday to 6 for Saturday, the index into the day name tables. Day 1 gives 7 mod 7
// = 0, and day -1 gives 5, a Friday; the floor form keeps days before 2000 in range.
int32_t TCustomPgTimeStamp::DayOfWeek(int32_t days) {
  // Day 0, 2000-01-01, was a Saturday.
  return static_cast<int32_t>(FloorMod(static_cast<int64_t>(days) + 6, 7));
}

// ---------------------------------------------------------------------------
// Shifts and zones

void TCustomPgTimeStamp::IncTimeStampMicroseconds(int32_t& days, int64_t& time, int64_t delta) {
  if (IsPlusInfinity(days, time) || IsMinusInfinity(days, time)) return;
  // Time and delta are split into days and remainders separately, so their sum cannot overflow.
  // Going back 1 microsecond from midnight gives -1 day and 86399999999. A delta of 0 still
  // normalizes the pair, turning 24:00:00 into the next day's 00:00:00.
  int64_t q = FloorDiv(time, PgUSecsPerDay) + FloorDiv(delta, PgUSecsPerDay);
  int64_t r = FloorMod(time, PgUSecsPerDay) + FloorMod(delta, PgUSecsPerDay);
  // Both remainders are below one day, so a single carry is enough.
  if (r >= PgUSecsPerDay) {
    r -= PgUSecsPerDay;
    ++q;
  }
  int64_t d = static_cast<int64_t>(days) + q;
  // The two infinity day numbers are reserved, so a finite value may not land on them or beyond.
  // The outputs are assigned only after this check, so a throw leaves them unchanged.
  if (d <= PgDateMinusInfinity || d >= PgDatePlusInfinity) throw EConvertError(RangeMessage);
  days = static_cast<int32_t>(d);
  time = r;
}

// Moves by whole days first and then by a remainder that is not negative: -18000 seconds becomes
// one day back and 68400 seconds forward, five hours back in all.
void TCustomPgTimeStamp::IncTimeStampSeconds(int32_t& days, int64_t& time, int64_t seconds) {
  IncTimeStampMicroseconds(days, time, FloorDiv(seconds, 86400) * PgUSecsPerDay);
  IncTimeStampMicroseconds(days, time, FloorMod(seconds, 86400) * PgUSecsPerSecond);
}

void TCustomPgTimeStamp::DecTimeStampSeconds(int32_t& days, int64_t& time, int64_t seconds) {
  // INT64_MIN has no positive counterpart, so it is refused before the sign is turned.
  if (seconds == INT64_MIN) throw EConvertError(RangeMessage);
  IncTimeStampSeconds(days, time, -seconds);
}

// Offsets are seconds to add to UTC to get local time, so zones east of Greenwich are positive.
// Infinity has no place in the zone's history and takes the current offset.
int32_t TCustomPgTimeStamp::LocalOffsetAtUtc(int32_t days, int64_t time) {
  if (IsPlusInfinity(days, time) || IsMinusInfinity(days, time)) return LocalOffsetNow();
  return SystemOffset(UnixSeconds(days, time));
}

int32_t TCustomPgTimeStamp::LocalOffsetAtLocal(int32_t days, int64_t time) {
  if (IsPlusInfinity(days, time) || IsMinusInfinity(days, time)) return LocalOffsetNow();
  int64_t local = UnixSeconds(days, time);
  // The probes lie a day to either side, wide enough to bracket a change whatever the offset. With
  // -18000 before and -14400 after, 02:30 in the skipped hour fits neither and takes -18000, while
  // 03:30 fits only the later offset and takes -14400.
  int32_t before = SystemOffset(local - 86400);
  int32_t after = SystemOffset(local + 86400);
  // Equal probes do not prove that nothing changed between them, so the offset is still asked for
  // at the instant itself.
  if (before == after) return SystemOffset(local - before);
  // A change near this clock time: an offset is valid when the UTC instant
  // it gives has that offset. Both valid: the repeated hour; neither: the
  // skipped one. Both take the offset in force before the change.
  bool beforeValid = SystemOffset(local - before) == before;
  bool afterValid = SystemOffset(local - after) == after;
  if (!beforeValid && afterValid) return after;
  return before;
}

int32_t TCustomPgTimeStamp::LocalOffsetNow() { return GetSystemUtcOffsetNow(); }

// Tells whether a clock showing this time could have had the given offset. In a repeated hour both
// offsets pass, in a skipped one neither does. Infinity has no instant to test and gives false.
bool TCustomPgTimeStamp::IsLocalOffsetAt(int32_t days, int64_t time, int32_t offset) {
  if (IsPlusInfinity(days, time) || IsMinusInfinity(days, time)) return false;
  return SystemOffset(UnixSeconds(days, time) - offset) == offset;
}

void TCustomPgTimeStamp::TimeStampUTCToLocal(int32_t& days, int64_t& time) {
  if (IsPlusInfinity(days, time) || IsMinusInfinity(days, time)) return;
  IncTimeStampSeconds(days, time, LocalOffsetAtUtc(days, time));
}

void TCustomPgTimeStamp::TimeStampLocalToUTC(int32_t& days, int64_t& time) {
  // A time in the repeated hour is converted with the offset from before the change, so callers
  // that know the actual offset should use TimeStampZoneToUTC instead.
  if (IsPlusInfinity(days, time) || IsMinusInfinity(days, time)) return;
  DecTimeStampSeconds(days, time, LocalOffsetAtLocal(days, time));
}

void TCustomPgTimeStamp::TimeStampZoneToUTC(int32_t& days, int64_t& time, int32_t zoneOffset) {
  DecTimeStampSeconds(days, time, zoneOffset);
}

void TCustomPgTimeStamp::TimeStampZoneToLocal(int32_t& days, int64_t& time, int32_t& zoneOffset) {
  if (IsPlusInfinity(days, time) || IsMinusInfinity(days, time)) return;
  // zoneOffset goes in as the offset of the given time and comes out as the local one. 12:00 at
  // 3600 becomes 11:00 UTC, and on a system at -18000 it ends as 06:00 with zoneOffset -18000.
  TimeStampZoneToUTC(days, time, zoneOffset);
  zoneOffset = LocalOffsetAtUtc(days, time);
  IncTimeStampSeconds(days, time, zoneOffset);
}

// ---------------------------------------------------------------------------
// The server's 64-bit form

int64_t TCustomPgTimeStamp::ToMicroseconds(int32_t days, int64_t time) {
  if (IsPlusInfinity(days, time)) return PgTimePlusInfinity;
  if (IsMinusInfinity(days, time)) return PgTimeMinusInfinity;
  // Days times microseconds per day can exceed 64 bits for large day numbers, so the product is
  // made in 128 bits and narrowed only after the range check. The upper bound is exclusive.
  __int128 v = static_cast<__int128>(days) * PgUSecsPerDay + time;
  if (v < PgMinTimeStamp || v >= PgEndTimeStamp) throw EConvertError(RangeMessage);
  return static_cast<int64_t>(v);
}

void TCustomPgTimeStamp::FromMicroseconds(int64_t value, int32_t& days, int64_t& time) {
  if (value == PgTimePlusInfinity) {
    days = PgDatePlusInfinity;
    time = PgTimePlusInfinity;
  } else if (value == PgTimeMinusInfinity) {
    days = PgDateMinusInfinity;
    time = PgTimeMinusInfinity;
  } else {
    // Rounding down keeps the time of day in 0..86399999999 for moments before 2000: -1 becomes
    // day -1 with time 86399999999.
    days = static_cast<int32_t>(FloorDiv(value, PgUSecsPerDay));
    time = FloorMod(value, PgUSecsPerDay);
  }
}

// The value is stored as it comes, with no shift to local time; SetAsUTCMicroseconds is the setter
// that shifts.
void TCustomPgTimeStamp::SetMicroseconds(int64_t value) {
  FIsNull = false;
  FromMicroseconds(value, FDays, FTime);
}

// ---------------------------------------------------------------------------
// Text out

void TCustomPgTimeStamp::AppendZoneSuffix(std::string& result, int32_t zoneOffset, char timeSeparator) {
  int64_t a = zoneOffset < 0 ? -static_cast<int64_t>(zoneOffset) : zoneOffset;
  result += zoneOffset < 0 ? '-' : '+';
  AppendPadded(result, a / 3600, 2);
  int64_t minutes = a / 60 % 60;
  int64_t seconds = a % 60;
  // Minutes are written as soon as seconds are needed, so the fields keep their places: 19800
  // gives "+05:30", -18000 gives "-05" and -17762 gives "-04:56:02". A null separator joins the
  // digits, as in "+0530".
  if (minutes != 0 || seconds != 0) {
    if (timeSeparator != '\0') result += timeSeparator;
    AppendPadded(result, minutes, 2);
    if (seconds != 0) {
      if (timeSeparator != '\0') result += timeSeparator;
      AppendPadded(result, seconds, 2);
    }
  }
}

void TCustomPgTimeStamp::TimeStampToText(int32_t days, bool withTimeZone, int64_t time, int32_t zoneOffset,
                                         std::string_view format, std::string& result) {
  result.clear();
  if (IsPlusInfinity(days, time)) {
    result = "infinity";
    return;
  }
  if (IsMinusInfinity(days, time)) {
    result = "-infinity";
    return;
  }
  const TFormatSettings& fs = DefaultFormatSettings();
  result.reserve(128);
  bool dateDecoded, yearNegative;
  // An empty format means C, the short date followed by the long time from the settings.
  PgObjects::ExpandDateTimePattern(result, format.empty() ? std::string_view("C") : format, days, time, fs,
                                   dateDecoded, yearNegative);
  if (withTimeZone) AppendZoneSuffix(result, zoneOffset, fs.TimeSeparator);
  // The era goes after the zone suffix and appears only when the picture itself needed the date.
  if (yearNegative) result += " BC";
}

void TCustomPgTimeStamp::TimeStampToISOText(int32_t days, int64_t time, bool withTimeZone, int32_t zoneOffset,
                                            std::string& result) {
  result.clear();
  if (IsPlusInfinity(days, time)) {
    result = "infinity";
    return;
  }
  if (IsMinusInfinity(days, time)) {
    result = "-infinity";
    return;
  }
  int32_t y, m, d, h, n, s, us;
  DecodeTimeStamp(days, time, y, m, d, h, n, s, us);
  // The year is printed as a magnitude of at least four digits and its era is added last, behind
  // the zone, so 44 BC reads "0044-03-15 00:00:00 BC".
  AppendPadded(result, y < 0 ? -static_cast<int64_t>(y) : y, 4);
  result += '-';
  AppendPadded(result, m, 2);
  result += '-';
  AppendPadded(result, d, 2);
  result += ' ';
  AppendPadded(result, h, 2);
  result += ':';
  AppendPadded(result, n, 2);
  result += ':';
  AppendPadded(result, s, 2);
  AppendFraction(result, us);
  if (withTimeZone) AppendZoneSuffix(result, zoneOffset);
  if (y < 0) result += " BC";
}

void TCustomPgTimeStamp::DateToISOText(int32_t days, std::string& result) {
  result.clear();
  // Only the day number decides here, because a date is passed without its time half.
  if (days == PgDatePlusInfinity) {
    result = "infinity";
    return;
  }
  if (days == PgDateMinusInfinity) {
    result = "-infinity";
    return;
  }
  int32_t y, m, d;
  JulianToDate(days, y, m, d);
  AppendPadded(result, y < 0 ? -static_cast<int64_t>(y) : y, 4);
  result += '-';
  AppendPadded(result, m, 2);
  result += '-';
  AppendPadded(result, d, 2);
  if (y < 0) result += " BC";
}

void TCustomPgTimeStamp::TimeToISOText(int64_t time, bool withTimeZone, int32_t zoneOffset, std::string& result) {
  result.clear();
  // A time copied from an infinite timestamp.
  if (time == PgTimePlusInfinity || time == PgTimeMinusInfinity) {
    result = time > 0 ? "infinity" : "-infinity";
    return;
  }
  int32_t h, n, s, us;
  MicrosecondsToTime(time, h, n, s, us);
  AppendPadded(result, h, 2);
  result += ':';
  AppendPadded(result, n, 2);
  result += ':';
  AppendPadded(result, s, 2);
  AppendFraction(result, us);
  if (withTimeZone) AppendZoneSuffix(result, zoneOffset);
}

// ---------------------------------------------------------------------------
// Text in

void TCustomPgTimeStamp::ParseDateTimeFmt(std::string_view text, uint8_t dateStyle, uint8_t dateOrder,
                                          int32_t& year, int32_t& month, int32_t& day, int32_t& hour,
                                          int32_t& minute, int32_t& second, int32_t& fraction, int32_t& pos,
                                          int32_t& zoneOffset, bool& dateFound, bool& timeFound,
                                          std::string_view* zoneWord) {
  // The default month and day of 1 let a text without a date pass the range checks below. The
  // found flags, not these values, tell the caller which parts were present.
  year = 0;
  month = day = 1;
  hour = minute = second = fraction = 0;
  zoneOffset = PgNoZoneOffset;
  pos = 1;
  dateFound = timeFound = false;
  int32_t first = 1;
  PgObjects::SkipBlanks(text, first);
  // In the Postgres style only a text starting with a letter has the weekday form; one starting
  // with a digit goes through the ordinary date and time readers even when that style is set.
  if (dateStyle == pgDateStylePostgres && static_cast<size_t>(first) <= text.size() &&
      IsLetter(text[static_cast<size_t>(first - 1)])) {
    // This form holds date and time together, so one result sets both flags. On failure pos is
    // still 1 and nothing counts as read.
    dateFound = timeFound = ParsePostgresStyle(text, pos, dateOrder, year, month, day, hour, minute, second,
                                               fraction, zoneOffset, zoneWord);
  } else {
    // If no date is found the position returns to the start, so that a text holding just a time
    // can be read from its first character.
    dateFound = PgObjects::ParseDatePart(text, pos, year, month, day, dateStyle, dateOrder);
    if (dateFound)
      SkipTimeDesignator(text, pos);
    else
      pos = 1;
    if (static_cast<size_t>(pos) <= text.size())
      timeFound = PgObjects::ParseTimePart(text, pos, hour, minute, second, fraction, zoneOffset, true, zoneWord);
  }
  if (month < 1 || month > 12) throw EConvertError("Month is out of range");
  // The day is checked against its month once the era is known.
  if (day < 1 || day > 31) throw EConvertError("Day is out of range");
  // These limits are looser than the final ones: 24 must pass for 24:00:00, and minute or second
  // 60 gets through here but is refused by TimeToMicroseconds when ParseTimeStampText converts the
  // fields.
  if (hour < 0 || hour > 24) throw EConvertError("Hour is out of range");
  if (minute < 0 || minute > 60) throw EConvertError("Minute is out of range");
  if (second < 0 || second > 60) throw EConvertError("Second is out of range");
  if (fraction < 0) throw EConvertError("MilliSecond is out of range");
}

void TCustomPgTimeStamp::ParseTimeStampText(std::string_view text, int32_t& days, int64_t& time,
                                            int32_t& zoneOffset, bool hasDate, bool hasTime, bool dateStyleGiven,
                                            uint8_t dateStyle, uint8_t dateOrder,
                                            const TZoneHistory* sessionZone) {
  const size_t len = text.size();
  // Infinity is recognized only for types with a date. The sign is read through a separate
  // position, so when the word does not follow, the normal parse below still begins at the first
  // character.
  if (hasDate) {
    int32_t p = 1;
    PgObjects::SkipBlanks(text, p);
    bool negative = false;
    if (static_cast<size_t>(p) <= len && (text[static_cast<size_t>(p - 1)] == '+' ||
                                          text[static_cast<size_t>(p - 1)] == '-')) {
      negative = text[static_cast<size_t>(p - 1)] == '-';
      ++p;
    }
    if (PgObjects::ScanWord(text, p, "INFINITY")) {
      PgObjects::SkipBlanks(text, p);
      if (static_cast<size_t>(p) <= len) RaiseInvalidText(hasDate, hasTime);
      days = negative ? PgDateMinusInfinity : PgDatePlusInfinity;
      time = negative ? PgTimeMinusInfinity : PgTimePlusInfinity;
      zoneOffset = PgNoZoneOffset;
      return;
    }
  }

  int32_t pos = 1;
  int32_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, fraction = 0;
  int32_t zone = PgNoZoneOffset;
  bool dateFound = false, timeFound = false;
  std::string_view zoneWord;
  // With a style given, both parts are read whatever the type and the unwanted flag is cleared
  // afterwards, so a DATE drops a time that follows it. Without a style the time of a DATE is not
  // read, and remains as leftover text that raises an error.
  if (dateStyleGiven) {
    ParseDateTimeFmt(text, dateStyle, dateOrder, year, month, day, hour, minute, second, fraction, pos, zone,
                     dateFound, timeFound, &zoneWord);
    dateFound = dateFound && hasDate;
    timeFound = timeFound && hasTime;
  } else {
    if (hasDate) {
      dateFound = PgObjects::ParseDatePart(text, pos, year, month, day, dateStyle, dateOrder);
      if (dateFound)
        SkipTimeDesignator(text, pos);
      else
        pos = 1;
    }
    if (hasTime && static_cast<size_t>(pos) <= len)
      timeFound = PgObjects::ParseTimePart(text, pos, hour, minute, second, fraction, zone, false);
  }
  // One part is enough: a timestamp text with only a date means midnight, and one with only a time
  // falls on day 0, 2000-01-01.
  if (!dateFound && !timeFound) RaiseInvalidText(hasDate, hasTime);
  if (static_cast<size_t>(pos) <= len) {
    if (dateFound) {
      // The era is accepted only after a date. BC makes the year negative, the form DateToJulian
      // expects, and AD is read and ignored.
      if (PgObjects::ScanWord(text, pos, "BC"))
        year = -year;
      else
        PgObjects::ScanWord(text, pos, "AD");
    }
    PgObjects::SkipBlanks(text, pos);
    // Anything still unread makes the whole text invalid, so no trailing characters are silently
    // dropped.
    if (static_cast<size_t>(pos) <= len) RaiseInvalidText(hasDate, hasTime);
  }
  int32_t d = dateFound ? DateToJulian(year, month, day) : 0;
  int64_t t = timeFound ? TimeToMicroseconds(hour, minute, second, fraction) : 0;
  // The zone name is resolved last because its offset may depend on the day and time just
  // computed. The outputs are assigned after this line, so an unknown name leaves the caller's
  // variables unchanged.
  if (timeFound && !zoneWord.empty()) zone = ResolveZoneWord(text, zoneWord, zone, d, t, sessionZone);
  days = d;
  time = t;
  zoneOffset = timeFound ? zone : PgNoZoneOffset;
}

// ---------------------------------------------------------------------------
// TPgTimeStamp

std::string TPgTimeStamp::GetAsString() const {
  if (GetIsNull()) return std::string();
  std::string result;
  TimeStampToISOText(FDays, FTime, FWithTimeZone, GetZoneOffset(), result);
  return result;
}

void TPgTimeStamp::SetAsString(const std::string& value) {
  FIsNull = false;
  int32_t d;
  int64_t t;
  int32_t zone;
  // The text is parsed into locals, so a text that fails leaves the stored day, time and offset as
  // they were.
  ParseTimeStamp(value, d, t, zone, pgDateStyleNone, pgDateOrderYMD);
  FDays = d;
  FTime = t;
  FZoneOffset = zone;
}

int32_t TPgTimeStamp::GetZoneOffset() const {
  if (!FWithTimeZone || IsInfinite()) return 0;
  // The stored offset comes first because it records which reading of a repeated hour was meant;
  // the lookup is only for values set without one.
  if (FZoneOffset != PgNoZoneOffset) return FZoneOffset;
  return LocalOffsetAtLocal(FDays, FTime);
}

int64_t TPgTimeStamp::GetAsUTCMicroseconds() const {
  // Without a zone the stored clock time is sent as it is. With one, the fields hold local time
  // and the offset is taken off first, on copies.
  if (!FWithTimeZone || IsInfinite()) return ToMicroseconds(FDays, FTime);
  int32_t d = FDays;
  int64_t t = FTime;
  DecTimeStampSeconds(d, t, GetZoneOffset());
  return ToMicroseconds(d, t);
}

void TPgTimeStamp::SetAsUTCMicroseconds(int64_t value) {
  FIsNull = false;
  int32_t d;
  int64_t t;
  FromMicroseconds(value, d, t);
  if (FWithTimeZone && !IsPlusInfinity(d, t) && !IsMinusInfinity(d, t)) {
    // The offset is looked up at the UTC instant, where it is unambiguous, and kept with the
    // value. GetAsUTCMicroseconds then returns the same instant even inside a repeated hour.
    int32_t zone = LocalOffsetAtUtc(d, t);
    IncTimeStampSeconds(d, t, zone);
    FZoneOffset = zone;
  }
  FDays = d;
  FTime = t;
}

TDateTime TPgTimeStamp::GetAsDateTime() const { return TimeStampToDateTime(FDays, FTime); }

void TPgTimeStamp::SetAsDateTime(TDateTime value) {
  FIsNull = false;
  int32_t d;
  int64_t t;
  DateTimeToTimeStamp(d, t, value);
  FDays = d;
  FTime = t;
  // A TDateTime carries no zone, so the offset of the previous value is dropped and GetZoneOffset
  // looks one up for the new clock time.
  FZoneOffset = PgNoZoneOffset;
}

TSQLTimeStamp TPgTimeStamp::GetAsSQLTimeStamp() const {
  TSQLTimeStamp rec;
  TimeStampToSQLTimeStamp(FDays, rec, FTime);
  return rec;
}

void TPgTimeStamp::SetAsSQLTimeStamp(const TSQLTimeStamp& value) {
  FIsNull = false;
  int32_t d;
  int64_t t;
  SQLTimeStampToTimeStamp(value, d, t);
  FDays = d;
  FTime = t;
  FZoneOffset = PgNoZoneOffset;
}

void TPgTimeStamp::Assign(const TPgSharedObject* source) {
  TCustomPgTimeStamp::Assign(source);
  // Between timestamps the offset is copied along. Another date-time kind has just replaced the
  // clock time, so the old offset no longer belongs to it and is cleared. A source of some other
  // type leaves it alone.
  if (auto* ts = dynamic_cast<const TPgTimeStamp*>(source))
    FZoneOffset = ts->FZoneOffset;
  else if (dynamic_cast<const TCustomPgTimeStamp*>(source))
    FZoneOffset = PgNoZoneOffset;
}

// Infinities are ordered first, each equal to itself and beyond all finite values. Finite values
// compare by stored day and then time; the zone offset plays no part. other must not be null.
int32_t TPgTimeStamp::Compare(const TCustomPgTimeStamp* other) const {
  int32_t od = other->GetDays();
  int64_t ot = other->GetTime();
  if (IsPlusInfinity()) return IsPlusInfinity(od, ot) ? 0 : 1;
  if (IsMinusInfinity()) return IsMinusInfinity(od, ot) ? 0 : -1;
  if (IsPlusInfinity(od, ot)) return -1;
  if (IsMinusInfinity(od, ot)) return 1;
  if (FDays != od) return FDays < od ? -1 : 1;
  if (FTime != ot) return FTime < ot ? -1 : 1;
  return 0;
}

TDateTime TPgTimeStamp::TimeStampToDateTime(int32_t days, int64_t time) {
  if (IsPlusInfinity(days, time)) return MaxPgDateTime;
  if (IsMinusInfinity(days, time)) return MinPgDateTime;
  double d = static_cast<double>(static_cast<int64_t>(days) + PgEpochDateTimeOffset);
  double t = static_cast<double>(time) / static_cast<double>(PgUSecsPerDay);
  // Before day 0 of TDateTime the fraction still counts forward within its day, so it is
  // subtracted: day -1 at 06:00 is -1.25, not -0.75.
  double v = d >= 0 ? d + t : d - t;
  if (v < MinPgDateTime) return MinPgDateTime;
  if (v > MaxPgDateTime) return MaxPgDateTime;
  return v;
}

void TPgTimeStamp::DateTimeToTimeStamp(int32_t& days, int64_t& time, TDateTime value) {
  // Whole days toward zero; the time of day is the magnitude of the
  // fraction, rounded to the millisecond (a carry moves to the next day).
  if (!std::isfinite(value) || std::fabs(value) > 2.0e9) throw EConvertError(RangeMessage);
  double whole = std::trunc(value);
  // For -1.25 this gives whole -1 and 21600000 ms, 06:00. For 0.999999999 it rounds up to a full
  // day, and the carry below makes it day 1 at 00:00.
  int64_t ms = std::llround(std::fabs(value - whole) * MSecsPerDay);
  int64_t d = static_cast<int64_t>(whole);
  if (ms >= MSecsPerDay) {
    ms -= MSecsPerDay;
    d += 1;
  }
  days = static_cast<int32_t>(d - PgEpochDateTimeOffset);
  time = ms * 1000;
}

void TPgTimeStamp::SQLTimeStampToTimeStamp(const TSQLTimeStamp& value, int32_t& days, int64_t& time) {
  // Fractions is unsigned and counts microseconds here, so it is checked before being narrowed to
  // a signed type.
  if (value.Fractions > 999999) throw EConvertError("Microsecond is out of range");
  EncodeTimeStamp(days, time, value.Year, value.Month, value.Day, value.Hour, value.Minute, value.Second,
                  static_cast<int32_t>(value.Fractions));
}

void TPgTimeStamp::TimeStampToSQLTimeStamp(int32_t days, TSQLTimeStamp& value, int64_t time) {
  // The target holds years 1 to 9999, so BC dates and minus infinity become the lowest value, and
  // later years and infinity the highest.
  constexpr TSQLTimeStamp lowest{1, 1, 1, 0, 0, 0, 0};
  constexpr TSQLTimeStamp highest{9999, 12, 31, 23, 59, 59, 999999};
  if (IsMinusInfinity(days, time)) {
    value = lowest;
    return;
  }
  if (IsPlusInfinity(days, time)) {
    value = highest;
    return;
  }
  int32_t y, m, d, h, n, s, us;
  DecodeTimeStamp(days, time, y, m, d, h, n, s, us);
  if (y < 0) {
    value = lowest;
  } else if (y > 9999) {
    value = highest;
  } else {
    value = TSQLTimeStamp{static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d),
                          static_cast<uint16_t>(h), static_cast<uint16_t>(n), static_cast<uint16_t>(s),
                          static_cast<uint32_t>(us)};
  }
}

void TPgTimeStamp::TimeToSQLTime(TSQLTimeRec& value, int64_t time) {
  // The target has no hour 24, so 24:00:00 and anything longer becomes the last microsecond of the
  // day. Negative times become 00:00:00.
  if (time >= PgUSecsPerDay) {
    value = TSQLTimeRec{23, 59, 59, 999999};
    return;
  }
  int32_t h, n, s, us;
  MicrosecondsToTime(time < 0 ? 0 : time, h, n, s, us);
  value = TSQLTimeRec{static_cast<uint16_t>(h), static_cast<uint16_t>(n), static_cast<uint16_t>(s),
                      static_cast<uint32_t>(us)};
}

void TPgTimeStamp::ParseTimeStamp(std::string_view text, int32_t& days, int64_t& time, int32_t& zoneOffset,
                                  uint8_t dateStyle, uint8_t dateOrder, const TZoneHistory* sessionZone) {
  int32_t d;
  int64_t t;
  int32_t zone;
  ParseTimeStampText(text, d, t, zone, true, true, dateStyle != pgDateStyleNone, dateStyle, dateOrder,
                     sessionZone);
  if (IsPlusInfinity(d, t) || IsMinusInfinity(d, t)) {
    days = d;
    time = t;
    zoneOffset = PgNoZoneOffset;
    return;
  }
  // 24:00:00 is the next midnight.
  IncTimeStampMicroseconds(d, t, 0);
  // Without a zone the text is already local time and only its offset is looked up. With one, the
  // clock time is moved to the system's zone and zone becomes the local offset, so the results are
  // in local time either way.
  if (zone == PgNoZoneOffset) {
    zone = LocalOffsetAtLocal(d, t);
  } else {
    TimeStampZoneToLocal(d, t, zone);
  }
  days = d;
  time = t;
  zoneOffset = zone;
}

// ---------------------------------------------------------------------------
// TPgDate

std::string TPgDate::GetAsString() const {
  if (GetIsNull()) return std::string();
  std::string result;
  DateToISOText(FDays, result);
  return result;
}

void TPgDate::SetAsString(const std::string& value) {
  FIsNull = false;
  int32_t d;
  ParseDate(value, d, pgDateStyleNone, pgDateOrderYMD);
  FDays = d;
  // A date keeps its time half at zero, so a time left from an earlier value cannot show through.
  FTime = 0;
}

TDateTime TPgDate::GetAsDateTime() const { return DateToDateTime(FDays); }

void TPgDate::SetAsDateTime(TDateTime value) {
  FIsNull = false;
  int32_t d;
  DateTimeToDate(d, value);
  FDays = d;
  FTime = 0;
}

TSQLTimeStamp TPgDate::GetAsSQLTimeStamp() const {
  // Dates outside years 1 to 9999 are held to the nearest limit as for timestamps, but with a time
  // of zero.
  if (FDays == PgDatePlusInfinity) return TSQLTimeStamp{9999, 12, 31, 0, 0, 0, 0};
  if (FDays == PgDateMinusInfinity) return TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0};
  int32_t y, m, d;
  JulianToDate(FDays, y, m, d);
  if (y < 0) return TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0};
  if (y > 9999) return TSQLTimeStamp{9999, 12, 31, 0, 0, 0, 0};
  return TSQLTimeStamp{static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d), 0, 0, 0, 0};
}

void TPgDate::SetAsSQLTimeStamp(const TSQLTimeStamp& value) {
  FIsNull = false;
  int32_t d;
  SQLTimeStampToDate(value, d);
  FDays = d;
  FTime = 0;
}

// Only the day counts, even when the other value carries a time, so a date equals any timestamp on
// the same stored day.
int32_t TPgDate::Compare(const TCustomPgTimeStamp* other) const {
  int32_t od = other->GetDays();
  if (FDays != od) return FDays < od ? -1 : 1;
  return 0;
}

TDateTime TPgDate::DateToDateTime(int32_t days) {
  double v = static_cast<double>(static_cast<int64_t>(days) + PgEpochDateTimeOffset);
  if (v < MinPgDateTime) return MinPgDateTime;
  if (v > MaxPgDateTime) return MaxPgDateTime;
  return v;
}

void TPgDate::DateTimeToDate(int32_t& days, TDateTime value) {
  if (!std::isfinite(value) || std::fabs(value) > 2.0e9) throw EConvertError(RangeMessage);
  // The fraction is cut toward zero, which yields the right day on both sides of TDateTime day 0:
  // -1.75 is 18:00 on day -1 and gives day -1.
  days = static_cast<int32_t>(static_cast<int64_t>(std::trunc(value)) - PgEpochDateTimeOffset);
}

void TPgDate::SQLTimeStampToDate(const TSQLTimeStamp& value, int32_t& days) {
  days = DateToJulian(value.Year, value.Month, value.Day);
}

void TPgDate::DateToText(int32_t days, std::string_view format, std::string& result) {
  TimeStampToText(days, false, 0, 0, format, result);
}

void TPgDate::ParseDate(std::string_view text, int32_t& days, uint8_t dateStyle, uint8_t dateOrder) {
  int32_t d;
  int64_t t;
  int32_t zone;
  ParseTimeStampText(text, d, t, zone, true, false, dateStyle != pgDateStyleNone, dateStyle, dateOrder);
  days = d;
}

// ---------------------------------------------------------------------------
// TPgTime

std::string TPgTime::GetAsString() const {
  if (GetIsNull()) return std::string();
  std::string result;
  TimeToISOText(FTime, FWithTimeZone, GetZoneOffset(), result);
  return result;
}

void TPgTime::SetAsString(const std::string& value) {
  FIsNull = false;
  int64_t t;
  int32_t zone;
  ParseTime(value, t, zone, pgDateStyleNone, pgDateOrderYMD);
  FDays = 0;
  FTime = t;
  FZoneOffset = zone;
}

TDateTime TPgTime::GetAsDateTime() const { return TimeToDateTime(FTime); }

void TPgTime::SetAsDateTime(TDateTime value) {
  FIsNull = false;
  int64_t t;
  DateTimeToTime(t, value);
  FDays = 0;
  FTime = t;
}

TSQLTimeStamp TPgTime::GetAsSQLTimeStamp() const {
  TSQLTimeRec rec;
  // The conversion clamps, so 24:00:00 is returned as 23:59:59.999999. The date fields stay zero,
  // since a time has no date.
  TPgTimeStamp::TimeToSQLTime(rec, FTime);
  return TSQLTimeStamp{0, 0, 0, rec.Hour, rec.Minute, rec.Second, rec.Fractions};
}

void TPgTime::SetAsSQLTimeStamp(const TSQLTimeStamp& value) {
  FIsNull = false;
  int64_t t;
  SQLTimeStampToTime(value, t);
  FDays = 0;
  FTime = t;
}

int32_t TPgTime::GetZoneOffset() const {
  if (!FWithTimeZone) return 0;
  // A time has no date from which to look up its zone's history, so the current offset stands in
  // when none is stored.
  return FZoneOffset != PgNoZoneOffset ? FZoneOffset : LocalOffsetNow();
}

void TPgTime::Assign(const TPgSharedObject* source) {
  TCustomPgTimeStamp::Assign(source);
  if (auto* t = dynamic_cast<const TPgTime*>(source)) FZoneOffset = t->FZoneOffset;
}

int32_t TPgTime::Compare(const TCustomPgTimeStamp* other) const {
  int64_t ot = other->GetTime();
  if (FTime != ot) return FTime < ot ? -1 : 1;
  return 0;
}

TDateTime TPgTime::TimeToDateTime(int64_t time) {
  return static_cast<double>(time) / static_cast<double>(PgUSecsPerDay);
}

void TPgTime::DateTimeToTime(int64_t& time, TDateTime value) {
  if (!std::isfinite(value)) throw EConvertError(RangeMessage);
  // Whole days are dropped and the sign ignored, so both 1.25 and -1.25 mean 06:00. Rounding to
  // the microsecond can reach a full day, which stays 24:00:00 since there is no day to carry
  // into.
  double frac = std::fabs(value - std::trunc(value));
  time = std::llround(frac * static_cast<double>(PgUSecsPerDay));
}

void TPgTime::SQLTimeStampToTime(const TSQLTimeStamp& value, int64_t& time) {
  if (value.Fractions > 999999) throw EConvertError("Microsecond is out of range");
  time = TimeToMicroseconds(value.Hour, value.Minute, value.Second, static_cast<int32_t>(value.Fractions));
}

void TPgTime::TimeToText(bool withTimeZone, int64_t time, int32_t zoneOffset, std::string_view format,
                         std::string& result) {
  // Day 0 stands in for the missing date, so date fields in the picture would show 2000-01-01.
  TimeStampToText(0, withTimeZone, time, zoneOffset, format, result);
}

void TPgTime::ParseTime(std::string_view text, int64_t& time, int32_t& zoneOffset, uint8_t dateStyle,
                        uint8_t dateOrder) {
  int32_t d;
  int64_t t;
  int32_t zone;
  ParseTimeStampText(text, d, t, zone, false, true, dateStyle != pgDateStyleNone, dateStyle, dateOrder);
  // The current offset is filled in only when no date style was given. With a style,
  // PgNoZoneOffset is passed on, so the caller can tell that the text had no zone.
  if (zone == PgNoZoneOffset && dateStyle == pgDateStyleNone) zone = LocalOffsetNow();
  time = t;
  zoneOffset = zone;
}
