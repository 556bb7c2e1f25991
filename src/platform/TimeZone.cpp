/*
 * Finds UTC offsets and daylight rules in two ways. For the system zone it asks the C library for
 * offsets and reads the rule from a zone file or the TZ text. For named zones TZoneHistory loads a
 * zone file, searches its transitions and applies the rule in its footer after the last one. Both
 * ways share the POSIX rule parser and the TZif header reader. Signs differ between the types:
 * Bias is in minutes and positive west of Greenwich, while offsets are in seconds and positive
 * east of it.
 */
#include "platform/TimeZone.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/SysUtils.h"

namespace {

constexpr int64_t kUnixEpochDayNumber = 719163;  // DayNumber(1970, 1, 1)
// ReadWholeFile treats a larger file as unreadable.
constexpr size_t kMaxZoneFileSize = 4 * 1024 * 1024;

// ---- POSIX rule text --------------------------------------------------

class TRuleReader {
 public:
  // Keeps a view only, so the text must outlive the reader.
  explicit TRuleReader(std::string_view text) : FText(text) {}
  bool AtEnd() const { return FPos >= FText.size(); }
  char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }
  bool Accept(char c) {
    // Peek gives '\0' at the end, so AtEnd is what stops a match on a '\0' that is not there.
    if (Peek() != c || AtEnd()) return false;
    ++FPos;
    return true;
  }

  // A zone name: three or more letters, or <...> of letters, digits, + and -.
  bool ReadName(std::string& name) {
    size_t start = FPos;
    if (Accept('<')) {
      while (!AtEnd() && IsQuotedNameChar(Peek())) ++FPos;
      // For "<+03>" FPos is 4 here, which counts 3 characters between the brackets. Accept then
      // moves it to 5, so the name below has length 5 - 2 = 3.
      if (FPos - start - 1 < 3 || !Accept('>')) return false;
      name.assign(FText.substr(start + 1, FPos - start - 2));
      return true;
    }
    while (!AtEnd() && IsLetter(Peek())) ++FPos;
    if (FPos - start < 3) return false;
    name.assign(FText.substr(start, FPos - start));
    return true;
  }

  // [+-]hh[:mm[:ss]] with hh up to maxHours; the signed total in seconds.
  bool ReadTime(int32_t maxHours, int32_t& seconds) {
    bool negative = false;
    if (Accept('-'))
      negative = true;
    else
      Accept('+');
    int32_t h, m = 0, s = 0;
    if (!ReadNumber(h, maxHours)) return false;
    if (Accept(':')) {
      if (!ReadNumber(m, 59)) return false;
      if (Accept(':') && !ReadNumber(s, 59)) return false;
    }
    seconds = h * 3600 + m * 60 + s;
    // The sign covers the whole time: "-3:30" is -12600, not -3 hours plus 30 minutes.
    if (negative) seconds = -seconds;
    return true;
  }

  // One or more digits, at most maxValue.
  bool ReadNumber(int32_t& value, int32_t maxValue) {
    if (AtEnd() || !IsDigit(Peek())) return false;
    value = 0;
    while (!AtEnd() && IsDigit(Peek())) {
      value = value * 10 + (Peek() - '0');
      // Testing after each digit keeps a long run of digits from overflowing. value is already
      // overwritten when this fails.
      if (value > maxValue) return false;
      ++FPos;
    }
    return true;
  }

 private:
  static bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsQuotedNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '+' || c == '-'; }

  std::string_view FText;
  size_t FPos = 0;
};

// One change-over date "Mm.w.d[/time]", "Jn[/time]" or "n[/time]".
// representable is false for the day-of-the-year forms.
bool ReadChangeRule(TRuleReader& r, TSystemTime& date, bool& representable) {
  date = TSystemTime{};
  representable = true;
  if (r.Accept('M')) {
    int32_t month, week, day;
    // Week 5 means the last such weekday of the month, and day 0 is Sunday. RuleWallSeconds reads
    // the fields this way, with the week stored in Day.
    if (!r.ReadNumber(month, 12) || month < 1 || !r.Accept('.') || !r.ReadNumber(week, 5) || week < 1 ||
        !r.Accept('.') || !r.ReadNumber(day, 6))
      return false;
    date.Month = static_cast<uint16_t>(month);
    date.Day = static_cast<uint16_t>(week);
    date.DayOfWeek = static_cast<uint16_t>(day);
  } else {
    int32_t dayOfYear;
    bool julian = r.Accept('J');
    // "Jn" counts from 1, plain "n" from 0. The number is checked but not kept; date holds just
    // the time of day for these forms.
    if (!r.ReadNumber(dayOfYear, 365) || (julian && dayOfYear < 1)) return false;
    representable = false;
  }
  // Without "/time" the change is at 02:00.
  int32_t time = 2 * 3600;
  if (r.Accept('/') && !r.ReadTime(167, time)) return false;
  // Hour may be negative; Minute and Second count forward from it.
  int32_t hour = time >= 0 ? time / 3600 : -((-time + 3599) / 3600);
  // The hour was rounded down, so the rest is never negative: -1:30 is -5400 seconds, giving hour
  // -2 and a rest of 1800, that is minute 30.
  int32_t rest = time - hour * 3600;
  date.Hour = static_cast<int16_t>(hour);
  date.Minute = static_cast<uint16_t>(rest / 60);
  date.Second = static_cast<uint16_t>(rest % 60);
  return true;
}

// ---- zone files ---------------------------------------------------------

uint32_t ReadBigEndian32(std::string_view data, size_t pos) {
  // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended where char is
  // signed. The caller must make sure that four bytes exist at pos.
  return (static_cast<uint32_t>(static_cast<uint8_t>(data[pos])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(data[pos + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(data[pos + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(data[pos + 3]));
}

constexpr size_t kTZifHeaderSize = 44;

// The file's counts are 32-bit; holding them in 64 bits lets them be multiplied by record sizes
// and added up without wrapping.
struct TTZifCounts {
  uint64_t IsUt, IsStd, Leap, Time, Type, Char;
};

bool ReadTZifHeader(std::string_view data, uint64_t pos, TTZifCounts& counts) {
  // pos is compared with the size first, because the unsigned subtraction would wrap for a pos
  // past the end.
  if (pos > data.size() || data.size() - pos < kTZifHeaderSize || data.substr(pos, 4) != "TZif") return false;
  // The counts follow the 4-byte magic, the version byte and 15 reserved bytes.
  size_t p = static_cast<size_t>(pos) + 20;
  counts.IsUt = ReadBigEndian32(data, p);
  counts.IsStd = ReadBigEndian32(data, p + 4);
  counts.Leap = ReadBigEndian32(data, p + 8);
  counts.Time = ReadBigEndian32(data, p + 12);
  counts.Type = ReadBigEndian32(data, p + 16);
  counts.Char = ReadBigEndian32(data, p + 20);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  data.clear();
  char buf[16384];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // Tested before appending, so data never grows past the limit. On failure it may still hold
    // the part read so far.
    if (data.size() + n > kMaxZoneFileSize) {
      ok = false;
      break;
    }
    data.append(buf, n);
  }
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok;
}

// The rule of the zone file at path; false when there is none to be had.
bool ReadZoneFileRule(const std::string& path, TTimeZoneInformation& info) {
  std::string data, rule;
  // An empty footer counts as no rule, which lets the caller try its next source.
  return ReadWholeFile(path, data) && ExtractTZifFooter(data, rule) && !rule.empty() &&
         ParsePosixTZRule(rule, info);
}

// ---- the C library --------------------------------------------------------

bool LocalParts(int64_t unixSeconds, tm& parts) {
  time_t t = static_cast<time_t>(unixSeconds);
  return localtime_r(&t, &parts) != nullptr;
}

int32_t OffsetAt(int64_t unixSeconds) {
  int32_t offset = 0;  // UTC when the C library cannot place the instant
  (void)TryGetSystemUtcOffset(unixSeconds, offset);
  return offset;
}

// A zone whose rule cannot be read: its standard offset from the C library,
// looked up now and half a year either side, and no daylight rule.
void FillFromCLibrary(TTimeZoneInformation& info) {
  info = TTimeZoneInformation{};
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t halfYear = 182LL * 86400;
  // If daylight time is in force now, a moment half a year away is likely to show standard time.
  // The first one not marked as daylight decides.
  for (int64_t t : {now, now + halfYear, now - halfYear}) {
    tm parts{};
    if (LocalParts(t, parts) && parts.tm_isdst <= 0) {
      // tm_gmtoff is positive east, Bias positive west: 3600 becomes -60.
      info.Bias = static_cast<int32_t>(-parts.tm_gmtoff / 60);
      if (parts.tm_zone) info.StandardName = parts.tm_zone;
      return;
    }
  }
  tm parts{};
  // No moment showed standard time, so the present offset has to serve as the bias.
  if (LocalParts(now, parts)) info.Bias = static_cast<int32_t>(-parts.tm_gmtoff / 60);
}

// Seconds since 1970 of a date-time read as a UTC (or wall-clock) value.
int64_t DateTimeToUnixSeconds(TDateTime value) {
  // The finite test comes first because NaN would pass the range comparisons. The upper bound is
  // one day past MaxDateTime, exclusive, to admit times within the last day.
  if (!std::isfinite(value) || value < MinDateTime || value >= MaxDateTime + 1)
    throw EConvertError("Invalid date-time value");
  TTimeStamp ts = DateTimeToTimeStamp(value);
  // Date is a day number and Time the milliseconds of that day: day 719164 at 3600000 ms gives
  // 86400 + 3600 = 90000.
  return (static_cast<int64_t>(ts.Date) - kUnixEpochDayNumber) * 86400 + ts.Time / 1000;
}


// ---- named zones -------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day comes last and does not shift the other months.
  // For 1970-01-01 the year becomes 1969, with era 4, year 369 of the era and day 306 of the year.
  // That makes 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The reverse of DaysFromCivil, yielding the year alone.
int64_t CivilYearOfDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, or the last days of a long span would run into
  // the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  // Months 10 and 11 counted from March are January and February, which belong to the next
  // calendar year.
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

// Rounds down where plain division rounds toward zero: -1 / 86400 gives -1, so the second before
// 1970 falls on the day before it. b must not be zero.
int64_t FloorDiv64(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The wall-clock seconds of a yearly change-over rule in that year.
int64_t RuleWallSeconds(int64_t year, const TSystemTime& rule) {
  // The rule needs a real month; TypeAtUtc tests for month 0 before it calls this.
  int64_t first = DaysFromCivil(year, rule.Month, 1);
  // The added 7 corrects the negative remainder of days before 1970; Thursday is 4 with Sunday as
  // 0.
  int64_t weekdayOfFirst = ((first % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  // Second Sunday of March 2024: the 1st is a Friday (5), so 1 + (0 - 5 + 7) % 7 + 7 = 10.
  int64_t day = 1 + (static_cast<int64_t>(rule.DayOfWeek) - weekdayOfFirst + 7) % 7 + (rule.Day - 1) * 7;
  // Week 5 can overshoot the month. The last Sunday of October 2024 first comes out as 34 and is
  // stepped back to 27.
  int64_t last = DaysInAMonth(static_cast<int32_t>(year), rule.Month);
  while (day > last) day -= 7;
  // Hour may be negative or above 23, which moves the result to a neighbouring day.
  return (first + day - 1) * 86400 + rule.Hour * 3600 + rule.Minute * 60 + rule.Second;
}

uint64_t ReadBigEndian64(std::string_view data, size_t pos) {
  return (static_cast<uint64_t>(ReadBigEndian32(data, pos)) << 32) | ReadBigEndian32(data, pos + 4);
}

// Names as the server reports them ("Australia/Sydney", "UTC"): relative,
// and never climbing out of the zone folder.
bool IsPlainZoneName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.size() > 255) return false;
  size_t start = 0;
  // "<=" gives a trailing slash one more, empty part, which is then refused.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  // A NUL would cut the path short once it is passed on as a C string.
  return name.find('\0') == std::string::npos;
}

}  // namespace

bool ParsePosixTZRule(std::string_view rule, TTimeZoneInformation& info) {
  // Parsed into a local value, so info stays untouched when the text is refused.
  TTimeZoneInformation result;
  TRuleReader r(rule);
  int32_t stdOffset;
  if (!r.ReadName(result.StandardName) || !r.ReadTime(24, stdOffset)) return false;
  // POSIX offsets are positive west of Greenwich, as Bias is: "EST5" gives 18000 / 60 = 300.
  result.Bias = stdOffset / 60;
  if (r.AtEnd()) {
    info = std::move(result);
    return true;
  }
  if (!r.ReadName(result.DaylightName)) return false;
  // Daylight time is one hour ahead unless the text gives its own offset: for "EST5EDT" 18000 -
  // 3600 = 14400.
  int32_t dstOffset = stdOffset - 3600;
  if (!r.AtEnd() && r.Peek() != ',' && !r.ReadTime(24, dstOffset)) return false;
  TSystemTime start{}, end{};
  bool startOk = true, endOk = true;
  if (r.AtEnd()) {
    // No change-over rules given: the customary ones.
    start.Month = 3, start.Day = 2, start.DayOfWeek = 0, start.Hour = 2;
    end.Month = 11, end.Day = 1, end.DayOfWeek = 0, end.Hour = 2;
  } else if (!r.Accept(',') || !ReadChangeRule(r, start, startOk) || !r.Accept(',') ||
             !ReadChangeRule(r, end, endOk) || !r.AtEnd()) {
    return false;
  }
  // Relative to Bias: (14400 - 18000) / 60 = -60.
  result.DaylightBias = (dstOffset - stdOffset) / 60;
  // The two dates are only stored as a pair. A day-of-the-year form on either side is accepted as
  // valid text but leaves both out.
  if (startOk && endOk) {
    result.DaylightDate = start;
    result.StandardDate = end;
  }
  info = std::move(result);
  return true;
}

bool ExtractTZifFooter(std::string_view data, std::string& rule) {
  TTZifCounts v1;
  // Version 1 files have neither the second block nor a footer.
  if (!ReadTZifHeader(data, 0, v1) || data[4] < '2') return false;
  // Skips the first block, which has 4-byte times: 5 is a time plus its type index, 6 a type
  // record, 8 a leap-second record.
  uint64_t pos = kTZifHeaderSize + v1.Time * 5 + v1.Type * 6 + v1.Char + v1.Leap * 8 + v1.IsStd + v1.IsUt;
  TTZifCounts v2;
  if (!ReadTZifHeader(data, pos, v2)) return false;
  // The second block has 8-byte times, which makes those records 9 and 12 bytes. The footer is the
  // line enclosed by newlines right after it.
  pos += kTZifHeaderSize + v2.Time * 9 + v2.Type * 6 + v2.Char + v2.Leap * 12 + v2.IsStd + v2.IsUt;
  if (pos >= data.size() || data[pos] != '\n') return false;
  size_t begin = static_cast<size_t>(pos) + 1;
  size_t close = data.find('\n', begin);
  if (close == std::string_view::npos) return false;
  rule.assign(data.substr(begin, close - begin));
  return true;
}

// Tries the sources in order: the system's zone file when TZ is unset, otherwise what TZ names,
// and the C library when neither gives a rule.
TTimeZoneId GetTimeZoneInformation(TTimeZoneInformation& info) {
  bool found = false;
  const char* tz = std::getenv("TZ");
  if (!tz) {
    found = ReadZoneFileRule("/etc/localtime", info);
  } else {
    std::string_view name(tz);
    // TZ set but empty means UTC, unlike TZ not set at all.
    if (name.empty()) name = "UTC";
    if (name.front() == ':') name.remove_prefix(1);
    if (!name.empty()) {
      // Like the C library: a zone file of that name first, then the text
      // itself as a rule.
      std::string path;
      if (name.front() == '/') {
        path.assign(name);
      } else {
        const char* dir = std::getenv("TZDIR");
        path = (dir && *dir) ? dir : "/usr/share/zoneinfo";
        path += '/';
        path += name;
      }
      found = ReadZoneFileRule(path, info) || ParsePosixTZRule(name, info);
    }
  }
  if (!found) FillFromCLibrary(info);
  if (info.DaylightDate.Month == 0) return tziUnknown;
  // Whether daylight time is in force comes from the C library, not from the rule just read.
  return IsDaylightTimeNow() ? tziDaylight : tziStandard;
}

bool IsDaylightTimeNow() {
  tm parts{};
  // tm_isdst is negative when unknown, which counts as not daylight.
  return LocalParts(static_cast<int64_t>(std::time(nullptr)), parts) && parts.tm_isdst > 0;
}

bool TryGetSystemUtcOffset(int64_t unixSeconds, int32_t& offsetSeconds, bool* isDaylight) {
  tm parts{};
  // The outputs are left alone on failure; OffsetAt relies on this to keep its 0.
  if (!LocalParts(unixSeconds, parts)) return false;
  offsetSeconds = static_cast<int32_t>(parts.tm_gmtoff);
  if (isDaylight) *isDaylight = parts.tm_isdst > 0;
  return true;
}

int32_t GetSystemUtcOffsetAtUtc(TDateTime utc) { return OffsetAt(DateTimeToUnixSeconds(utc)); }

int32_t GetSystemUtcOffsetAtLocal(TDateTime local) {
  int64_t wall = DateTimeToUnixSeconds(local);
  // The offsets a day before and a day after bracket any change near this
  // clock time; an offset fits when the instant it gives maps back to it.
  int32_t before = OffsetAt(wall - 86400);
  int32_t after = OffsetAt(wall + 86400);
  // Equal offsets on both sides normally mean no change nearby. The look at the instant itself
  // still finds a shorter change between the two days.
  if (before == after) {
    int32_t offset = OffsetAt(wall - before);
    return OffsetAt(wall - offset) == offset ? offset : before;
  }
  // New York, 2024-03-10 02:30: before is -18000 and gives 07:30 UTC, where -14400 applies; after
  // is -14400 and gives 06:30 UTC, where -18000 applies. Neither fits, so before is returned, and
  // the instant reads 03:30 on the clock.
  if (OffsetAt(wall - before) == before) return before;  // also the earlier of two fits
  if (OffsetAt(wall - after) == after) return after;
  return before;  // a skipped clock time
}

int32_t GetSystemUtcOffsetNow() { return OffsetAt(static_cast<int64_t>(std::time(nullptr))); }

// ---------------------------------------------------------------------------
// TZoneHistory

std::shared_ptr<const TZoneHistory> TZoneHistory::FromData(std::string_view data) {
  TTZifCounts c;
  if (!ReadTZifHeader(data, 0, c)) return nullptr;
  uint64_t pos = kTZifHeaderSize;
  uint64_t timeSize = 4, leapSize = 8;
  // From version 2 on, the first block is passed over in favour of the second with its 64-bit
  // times.
  if (data[4] >= '2') {
    pos += c.Time * 5 + c.Type * 6 + c.Char + c.Leap * 8 + c.IsStd + c.IsUt;
    if (!ReadTZifHeader(data, pos, c)) return nullptr;
    pos += kTZifHeaderSize;
    timeSize = 8;
    leapSize = 12;
  }
  uint64_t block = c.Time * (timeSize + 1) + c.Type * 6 + c.Char + c.Leap * leapSize + c.IsStd + c.IsUt;
  // This one test covers the whole block, so the loops below read without further checks of the
  // data's length. At least one type is required because TypeAtUtc falls back on FTypes.front().
  if (c.Type == 0 || c.Char == 0 || pos > data.size() || data.size() - pos < block) return nullptr;
  std::shared_ptr<TZoneHistory> zone(new TZoneHistory());
  size_t p = static_cast<size_t>(pos);
  zone->FTransitions.reserve(static_cast<size_t>(c.Time));
  for (uint64_t i = 0; i < c.Time; ++i, p += static_cast<size_t>(timeSize)) {
    // The 32-bit form goes through int32_t so that times before 1970 stay negative.
    int64_t t = timeSize == 8 ? static_cast<int64_t>(ReadBigEndian64(data, p))
                              : static_cast<int64_t>(static_cast<int32_t>(ReadBigEndian32(data, p)));
    // The binary search in TypeAtUtc needs strictly rising times.
    if (!zone->FTransitions.empty() && t <= zone->FTransitions.back()) return nullptr;
    zone->FTransitions.push_back(t);
  }
  for (uint64_t i = 0; i < c.Time; ++i, ++p) {
    uint8_t index = static_cast<uint8_t>(data[p]);
    // Checked once here, so TypeAtUtc can index FTypes directly.
    if (index >= c.Type) return nullptr;
    zone->FTypeOfTransition.push_back(index);
  }
  // p has reached the type records; the abbreviations follow them.
  std::string_view chars = data.substr(p + static_cast<size_t>(c.Type) * 6, static_cast<size_t>(c.Char));
  for (uint64_t i = 0; i < c.Type; ++i, p += 6) {
    TZoneLocalType type;
    type.Offset = static_cast<int32_t>(ReadBigEndian32(data, p));
    type.IsDaylight = data[p + 4] != 0;
    size_t name = static_cast<uint8_t>(data[p + 5]);
    if (name >= chars.size() || type.Offset < -26 * 3600 || type.Offset > 26 * 3600) return nullptr;
    size_t end = chars.find('\0', name);
    // The index may point anywhere in the text: in "LMT\0EST\0" index 4 gives "EST". Without a
    // closing NUL the name runs to the end.
    type.Abbreviation.assign(chars.substr(name, end == std::string_view::npos ? end : end - name));
    zone->FTypes.push_back(std::move(type));
  }
  std::string rule;
  // A missing or unreadable rule does not reject the zone; its last type then simply goes on.
  if (ExtractTZifFooter(data, rule) && !rule.empty() && ParsePosixTZRule(rule, zone->FRule)) {
    zone->FHasRule = true;
    // From minutes west to seconds east: Bias 300 gives -18000, and with DaylightBias -60 the
    // daylight offset is -14400.
    zone->FRuleStandard.Offset = -zone->FRule.Bias * 60;
    zone->FRuleStandard.Abbreviation = zone->FRule.StandardName;
    zone->FRuleDaylight.Offset = -(zone->FRule.Bias + zone->FRule.DaylightBias) * 60;
    zone->FRuleDaylight.IsDaylight = true;
    zone->FRuleDaylight.Abbreviation = zone->FRule.DaylightName;
  }
  return zone;
}

std::shared_ptr<const TZoneHistory> TZoneHistory::Load(const std::string& name) {
  if (!IsPlainZoneName(name)) return nullptr;
  // Guards the zones read so far (a failed read is remembered as nullptr).
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const TZoneHistory>> loaded;
  constexpr size_t kMaxRemembered = 256;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = loaded.find(name);
    // A remembered failure also ends here, as nullptr, without touching the file again.
    if (it != loaded.end()) return it->second;
  }
  const char* dir = std::getenv("TZDIR");
  std::string path = (dir && *dir) ? dir : "/usr/share/zoneinfo";
  path += '/';
  path += name;
  std::string data;
  // Read without holding the lock, so a slow file does not hold up other zones. Two threads may
  // read the same zone; emplace keeps the first entry.
  std::shared_ptr<const TZoneHistory> zone = ReadWholeFile(path, data) ? FromData(data) : nullptr;
  std::lock_guard<std::mutex> guard(lock);
  // Nothing is ever dropped: once 256 names are held, further ones are read anew on each call.
  if (loaded.size() < kMaxRemembered) loaded.emplace(name, zone);
  return zone;
}

const TZoneLocalType& TZoneHistory::TypeAtUtc(int64_t unixSeconds) const {
  if (!FTransitions.empty() && unixSeconds < FTransitions.front()) return FTypes.front();
  if (!FTransitions.empty() && unixSeconds < FTransitions.back()) {
    // Finds the first transition after the instant; the one before it is in force. An instant
    // equal to a transition already has the new type. The test against front() above keeps the
    // index from going below zero.
    auto it = std::upper_bound(FTransitions.begin(), FTransitions.end(), unixSeconds);
    return FTypes[FTypeOfTransition[static_cast<size_t>(it - FTransitions.begin()) - 1]];
  }
  if (!FHasRule) return FTransitions.empty() ? FTypes.front() : FTypes[FTypeOfTransition.back()];
  // After the last transition: the rule.
  if (FRule.DaylightDate.Month == 0 || FRule.StandardDate.Month == 0) return FRuleStandard;
  const int64_t stdOffset = FRuleStandard.Offset, dstOffset = FRuleDaylight.Offset;
  // The rule's dates are yearly, so the year is that of the zone's standard clock, not of UTC.
  int64_t year = CivilYearOfDays(FloorDiv64(unixSeconds + stdOffset, 86400));
  // Each change is given in the clock time in force just before it. New York in 2024: daylight
  // starts at 02:00 standard, 07:00 UTC, and ends at 02:00 daylight, 06:00 UTC.
  int64_t start = RuleWallSeconds(year, FRule.DaylightDate) - stdOffset;
  int64_t end = RuleWallSeconds(year, FRule.StandardDate) - dstOffset;
  // South of the equator daylight time spans the new year, so start lies after end and the test is
  // turned round: daylight unless between end and start.
  bool daylight = start < end ? (unixSeconds >= start && unixSeconds < end)
                              : !(unixSeconds >= end && unixSeconds < start);
  return daylight ? FRuleDaylight : FRuleStandard;
}

std::vector<TZoneLocalType> TZoneHistory::TypesAtLocal(int64_t wallSeconds) const {
  // An offset fits when the instant it gives shows it; every offset the
  // zone ever had is a candidate.
  std::vector<int32_t> offsets;
  for (const TZoneLocalType& t : FTypes) offsets.push_back(t.Offset);
  if (FHasRule) {
    offsets.push_back(FRuleStandard.Offset);
    offsets.push_back(FRuleDaylight.Offset);
  }
  // The largest offset gives the earliest instant, so the results come in order of time. Sorting
  // also puts equal offsets side by side, as unique needs.
  std::sort(offsets.begin(), offsets.end(), std::greater<int32_t>());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  std::vector<TZoneLocalType> result;
  for (int32_t offset : offsets) {
    const TZoneLocalType& type = TypeAtUtc(wallSeconds - offset);
    // A skipped clock time fits no offset and a repeated one fits two. In New York, 01:30 on
    // 2024-11-03 is 05:30 UTC in daylight time and 06:30 UTC in standard time, returned in that
    // order.
    if (type.Offset == offset) result.push_back(type);
  }
  return result;
}
