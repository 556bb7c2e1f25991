// Time-zone rules and offsets. The binary runs once per zone (TZ is set by
// the test registration); the zone-independent cases run in every one.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/LxFunctions.h"
#include "platform/TimeZone.h"

namespace {

// Builds a TDateTime, which counts days, from a date and a time of day with zero milliseconds. An
// hour is 1/24 and a second 1/86400, the unit that the tests below add and subtract.
TDateTime DT(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
  return ComposeDateTime(EncodeDate(static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d)),
                         EncodeTime(static_cast<uint16_t>(h), static_cast<uint16_t>(n), static_cast<uint16_t>(s), 0));
}

// The null check is needed because building a std::string from a null pointer is undefined. An
// unset TZ therefore reads like an empty one; neither has a row in kZones, so the tests that need
// a zone skip.
std::string ZoneEnv() {
  const char* tz = std::getenv("TZ");
  return tz ? tz : "";
}

// ---- what each registered zone must read as ----------------------------------

struct TRule {
  // Week 1 to 4 counts from the start of the month and 5 means the last one; DayOfWeek 0 is
  // Sunday. {3, 2, 0, 2, 0} is the second Sunday of March at 02:00.
  uint16_t Month, Week, DayOfWeek;
  // Signed and not limited to 0..23, because a change may fall on a neighbouring day: -1 on a
  // Sunday is Saturday 23:00, and 24 on a Saturday is the midnight that ends it.
  int16_t Hour;
  uint16_t Minute;
};

// Ties one exact TZ text to the record it must produce. Several spellings may share a Group, as
// the named and the written-out Sydney rules do, and then use the same rows of kOffsetCases.
struct TZoneFacts {
  const char* Tz;
  const char* Group;  // names the zone in the transition table
  // Minutes to add to local standard time to get UTC, so the sign is opposite to the offsets in
  // seconds. DaylightBias is added on top in daylight time: New York has 300, which is -18000
  // seconds, and 300 - 60 = 240, which is -14400.
  int32_t Bias;
  int32_t DaylightBias;
  TRule DaylightRule;  // Month 0: no daylight time
  TRule StandardRule;
};

// Change times are read on the clock in force just before the change. Sydney leaves daylight time
// at 03:00 AEDT, which is 02:00 AEST, hence Hour 3 in its standard rule.
const TZoneFacts kZones[] = {
    {"UTC", "utc", 0, 0, {}, {}},
    {"America/New_York", "new_york", 300, -60, {3, 2, 0, 2, 0}, {11, 1, 0, 2, 0}},
    {":America/New_York", "new_york", 300, -60, {3, 2, 0, 2, 0}, {11, 1, 0, 2, 0}},
    {"Australia/Sydney", "sydney", -600, -60, {10, 1, 0, 2, 0}, {4, 1, 0, 3, 0}},
    {"AEST-10AEDT,M10.1.0,M4.1.0/3", "sydney", -600, -60, {10, 1, 0, 2, 0}, {4, 1, 0, 3, 0}},
    {"Asia/Kolkata", "kolkata", -330, 0, {}, {}},
    {"America/Nuuk", "nuuk", 120, -60, {3, 5, 0, -1, 0}, {10, 5, 0, 0, 0}},
    {"America/Santiago", "santiago", 240, -60, {9, 1, 6, 24, 0}, {4, 1, 6, 24, 0}},
    {"Nowhere/Atlantis", "utc", 0, 0, {}, {}},  // an unknown zone reads as UTC, as in the C library
};

// Compares the whole TZ text, so a leading colon needs a row of its own. The result points into
// the static table, or is null when no row matches.
const TZoneFacts* CurrentZone() {
  std::string tz = ZoneEnv();
  for (const auto& z : kZones)
    if (tz == z.Tz) return &z;
  return nullptr;
}

// This has to be a macro: GTEST_SKIP returns only from the function it stands in, so a helper
// could not end the test. It also declares z in the test body, non-null for all that follows.
#define REQUIRE_ZONE(z)                                                   \
  const TZoneFacts* z = CurrentZone();                                    \
  if (!z) GTEST_SKIP() << "no expectations for TZ=" << ZoneEnv();

// Day in a rule record holds the week number, not a day of the month, so it is compared with Week.
// Month 0 means that there is no rule, and the remaining fields are then not looked at.
void ExpectRule(const TSystemTime& actual, const TRule& expected, const char* which) {
  EXPECT_EQ(actual.Month, expected.Month) << which;
  if (expected.Month == 0) return;
  EXPECT_EQ(actual.Day, expected.Week) << which;
  EXPECT_EQ(actual.DayOfWeek, expected.DayOfWeek) << which;
  EXPECT_EQ(actual.Hour, expected.Hour) << which;
  EXPECT_EQ(actual.Minute, expected.Minute) << which;
}

TEST(ZoneInfo, ReadsTheZoneOfTheProcess) {
  REQUIRE_ZONE(z);
  TTimeZoneInformation info;
  TTimeZoneId id = GetTimeZoneInformation(info);
  EXPECT_EQ(info.Bias, z->Bias);
  EXPECT_EQ(info.StandardBias, 0);
  ExpectRule(info.DaylightDate, z->DaylightRule, "daylight rule");
  ExpectRule(info.StandardDate, z->StandardRule, "standard rule");
  // Without daylight rules the id must be tziUnknown, and DaylightBias is not compared. With them
  // the expected id depends on the moment the test runs, so it is taken from IsDaylightTimeNow.
  if (z->DaylightRule.Month == 0) {
    EXPECT_EQ(id, tziUnknown);
  } else {
    EXPECT_EQ(info.DaylightBias, z->DaylightBias);
    EXPECT_EQ(id, IsDaylightTimeNow() ? tziDaylight : tziStandard);
  }
  // The record read once at start-up is the same.
  EXPECT_EQ(TimeZoneInfo().Bias, info.Bias);
  EXPECT_EQ(TimeZoneInfo().DaylightDate.Month, info.DaylightDate.Month);
}

// ---- offsets around the change-overs of 2026 ----------------------------------

struct TOffsetCase {
  // Compared by text with TZoneFacts::Group; rows of other groups are passed over.
  const char* Group;
  const char* What;
  TDateTime Value;
  bool IsUtc;      // Value is a UTC date-time, else a local one
  int32_t Offset;  // expected seconds, local minus UTC
};

// Local times that do not map to one instant have a fixed answer, the offset in force before the
// change. In New York 2026-03-08 02:30 does not exist and gives -18000, while 2026-11-01 01:30
// occurs twice and gives the earlier, daylight offset -14400.
const TOffsetCase kOffsetCases[] = {
    {"utc", "midsummer", DT(2026, 7, 1, 12), true, 0},
    {"utc", "local midwinter", DT(2026, 1, 1, 0), false, 0},
    // New York: daylight time from 2026-03-08 02:00 EST (07:00 UTC) to
    // 2026-11-01 02:00 EDT (06:00 UTC).
    {"new_york", "winter", DT(2026, 1, 15, 12), true, -18000},
    {"new_york", "second before spring change", DT(2026, 3, 8, 6, 59, 59), true, -18000},
    {"new_york", "spring change", DT(2026, 3, 8, 7), true, -14400},
    {"new_york", "second before autumn change", DT(2026, 11, 1, 5, 59, 59), true, -14400},
    {"new_york", "autumn change", DT(2026, 11, 1, 6), true, -18000},
    {"new_york", "local before the gap", DT(2026, 3, 8, 1, 59, 59), false, -18000},
    {"new_york", "local in the gap", DT(2026, 3, 8, 2, 30), false, -18000},
    {"new_york", "local after the gap", DT(2026, 3, 8, 3), false, -14400},
    {"new_york", "local before the repeat", DT(2026, 11, 1, 0, 59, 59), false, -14400},
    {"new_york", "local repeated hour", DT(2026, 11, 1, 1, 30), false, -14400},
    {"new_york", "local after the repeat", DT(2026, 11, 1, 2), false, -18000},
    // Sydney: daylight time until 2026-04-05 03:00 AEDT (04-04 16:00 UTC) and
    // again from 2026-10-04 02:00 AEST (10-03 16:00 UTC).
    {"sydney", "January is summer", DT(2026, 1, 15, 12), true, 39600},
    {"sydney", "July is winter", DT(2026, 7, 15, 12), true, 36000},
    {"sydney", "second before autumn change", DT(2026, 4, 4, 15, 59, 59), true, 39600},
    {"sydney", "autumn change", DT(2026, 4, 4, 16), true, 36000},
    {"sydney", "second before spring change", DT(2026, 10, 3, 15, 59, 59), true, 36000},
    {"sydney", "spring change", DT(2026, 10, 3, 16), true, 39600},
    {"sydney", "new year's eve UTC is new year's day local", DT(2025, 12, 31, 14), true, 39600},
    {"sydney", "local repeated hour", DT(2026, 4, 5, 2, 30), false, 39600},
    {"sydney", "local after the repeat", DT(2026, 4, 5, 3), false, 36000},
    {"sydney", "local in the gap", DT(2026, 10, 4, 2, 30), false, 36000},
    {"sydney", "local after the gap", DT(2026, 10, 4, 3), false, 39600},
    {"sydney", "local new year", DT(2026, 1, 1, 0, 30), false, 39600},
    // Kolkata: +05:30 all year.
    {"kolkata", "winter", DT(2026, 1, 15, 12), true, 19800},
    {"kolkata", "summer", DT(2026, 7, 15, 12), true, 19800},
    {"kolkata", "local", DT(2026, 3, 8, 2, 30), false, 19800},
    // Nuuk: -02, daylight time from the last Sunday of March at -1:00
    // (Saturday 23:00 local, 2026-03-29 01:00 UTC) to the last Sunday of
    // October at 0:00 daylight clock (2026-10-25 01:00 UTC).
    {"nuuk", "second before spring change", DT(2026, 3, 29, 0, 59, 59), true, -7200},
    {"nuuk", "spring change", DT(2026, 3, 29, 1), true, -3600},
    {"nuuk", "second before autumn change", DT(2026, 10, 25, 0, 59, 59), true, -3600},
    {"nuuk", "autumn change", DT(2026, 10, 25, 1), true, -7200},
    {"nuuk", "local Saturday before the gap", DT(2026, 3, 28, 22, 59, 59), false, -7200},
    {"nuuk", "local after the gap", DT(2026, 3, 29, 0), false, -3600},
    // Santiago: -04, daylight time (-03) from the first Saturday of September
    // at 24:00 until the first Saturday of April at 24:00 daylight clock.
    {"santiago", "January is summer", DT(2026, 1, 15, 12), true, -10800},
    {"santiago", "July is winter", DT(2026, 7, 15, 12), true, -14400},
    {"santiago", "second before autumn change", DT(2026, 4, 5, 2, 59, 59), true, -10800},
    {"santiago", "autumn change", DT(2026, 4, 5, 3), true, -14400},
    {"santiago", "second before spring change", DT(2026, 9, 6, 3, 59, 59), true, -14400},
    {"santiago", "spring change", DT(2026, 9, 6, 4), true, -10800},
};

TEST(ZoneInfo, OffsetsAroundTheChangeOvers) {
  REQUIRE_ZONE(z);
  int checked = 0;
  for (const auto& c : kOffsetCases) {
    if (std::string(c.Group) != z->Group) continue;
    ++checked;
    if (c.IsUtc) {
      EXPECT_EQ(GetUtcOffsetAtUtcTime(true, c.Value), c.Offset) << c.What;
      EXPECT_EQ(GetSystemUtcOffsetAtUtc(c.Value), c.Offset) << c.What << " (C library)";
      // With the flag false, standard time holds on every date: New York expects -300 * 60 =
      // -18000 even on rows where daylight time is in force.
      EXPECT_EQ(GetUtcOffsetAtUtcTime(false, c.Value), -z->Bias * 60) << c.What << " without daylight";
      TDateTime local = UtcToLocalDateTime(true, c.Value);
      // Offset is in seconds and a TDateTime in days, hence the division. The tolerance of 1e-9
      // day is about 0.09 milliseconds and absorbs rounding in the double.
      EXPECT_NEAR(local, c.Value + c.Offset / 86400.0, 1e-9) << c.What;
    } else {
      EXPECT_EQ(GetUtcOffsetAtLocalTime(true, c.Value), c.Offset) << c.What;
      EXPECT_EQ(GetSystemUtcOffsetAtLocal(c.Value), c.Offset) << c.What << " (C library)";
      EXPECT_EQ(GetUtcOffsetAtLocalTime(false, c.Value), -z->Bias * 60) << c.What << " without daylight";
    }
  }
  // If no row had the zone's Group, the loop would check nothing and the test would pass, so at
  // least one match is required.
  EXPECT_GT(checked, 0);
}

TEST(ZoneInfo, TransitionsOfTheYear) {
  REQUIRE_ZONE(z);
  TDateTime start, end;
  GetDaylightTransitions(2026, start, end, true);
  if (z->DaylightRule.Month == 0) {
    // NaN is the mark for no change-over in the year. It has to be tested with isnan, since NaN
    // compares unequal even to itself.
    EXPECT_TRUE(std::isnan(start));
    EXPECT_TRUE(std::isnan(end));
    return;
  }
  EXPECT_FALSE(std::isnan(start));
  EXPECT_FALSE(std::isnan(end));
  // The record's own clock times of the change-overs.
  EXPECT_EQ(GetUtcOffsetAtLocalTime(true, start - 1.0 / 86400), -z->Bias * 60);
  // The last argument switches daylight time off, so both values are overwritten with NaN although
  // this zone has change-overs. The New York check below must therefore ask again.
  GetDaylightTransitions(2026, start, end, false);
  EXPECT_TRUE(std::isnan(start));
  EXPECT_TRUE(std::isnan(end));
  if (std::string(z->Group) == "new_york") {
    GetDaylightTransitions(2026, start, end, true);
    // The two values are on different clocks: start is 02:00 EST, or 07:00 UTC, and end is 02:00
    // EDT, or 06:00 UTC.
    EXPECT_EQ(start, DT(2026, 3, 8, 2));
    EXPECT_EQ(end, DT(2026, 11, 1, 2));
  }
}

// The rules must give what the C library's full zone data gives, at every
// quarter hour of 2026, both from UTC and from the local clock.
TEST(ZoneInfo, RuleOffsetsAgreeWithTheCLibraryThrough2026) {
  const TDateTime first = DT(2026, 1, 1), last = DT(2027, 1, 1);
  int mismatches = 0;
  // A step of 1/96 day is 15 minutes, about 35040 steps for the year. The mismatch limit keeps a
  // wrong rule from flooding the log; one step can count two, so the loop stops at 10 or 11.
  for (TDateTime t = first; t < last && mismatches < 10; t += 1.0 / 96) {
    int32_t rule = GetUtcOffsetAtUtcTime(true, t);
    int32_t clib = GetSystemUtcOffsetAtUtc(t);
    if (rule != clib) {
      ++mismatches;
      ADD_FAILURE() << "UTC " << t << ": rule " << rule << ", C library " << clib;
    }
    // Here t is taken as a local clock reading, so the walk also crosses skipped and repeated
    // hours, where both sides must pick the same one of the two possible offsets.
    rule = GetUtcOffsetAtLocalTime(true, t);
    clib = GetSystemUtcOffsetAtLocal(t);
    if (rule != clib) {
      ++mismatches;
      ADD_FAILURE() << "local " << t << ": rule " << rule << ", C library " << clib;
    }
  }
}

// The offsets of the C library itself, through localtime_r.
TEST(ZoneInfo, SystemOffsetsMatchLocaltime) {
  // The step of 3 hours and 17 seconds does not divide a day: eight steps make 86536 seconds, so
  // the samples move 136 seconds later each day instead of hitting the same clock times.
  for (int64_t t = 1767225600; t < 1767225600 + 366LL * 86400; t += 3 * 3600 + 17) {  // 2026
    time_t tt = static_cast<time_t>(t);
    tm parts{};
    ASSERT_NE(localtime_r(&tt, &parts), nullptr);
    int32_t offset = 0;
    bool daylight = false;
    ASSERT_TRUE(TryGetSystemUtcOffset(t, offset, &daylight));
    // tm_gmtoff counts seconds east of UTC, the same sign as offset: New York in winter gives
    // -18000.
    EXPECT_EQ(offset, parts.tm_gmtoff);
    // tm_isdst is positive in daylight time, zero in standard time and negative when unknown; the
    // comparison counts unknown as not daylight.
    EXPECT_EQ(daylight, parts.tm_isdst > 0);
  }
  time_t now = std::time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  EXPECT_EQ(IsDaylightTimeNow(), parts.tm_isdst > 0);
  EXPECT_EQ(GetCurrentUtcOffsetMinutes(), parts.tm_gmtoff / 60);
}

TEST(ZoneInfo, SystemOffsetsRejectInvalidDateTimes) {
  // Besides values outside the supported range, the list has NaN, for which every ordered
  // comparison is false. A range check written as "too small or too large" would let it through.
  const TDateTime bad[] = {std::nan(""), INFINITY, -INFINITY, MinDateTime - 1, MaxDateTime + 2};
  for (TDateTime t : bad) {
    EXPECT_THROW(GetSystemUtcOffsetAtUtc(t), EConvertError) << t;
    EXPECT_THROW(GetSystemUtcOffsetAtLocal(t), EConvertError) << t;
    // The rule-based offsets answer the standard offset for them.
    EXPECT_EQ(GetUtcOffsetAtUtcTime(true, t), -(TimeZoneInfo().Bias * 60)) << t;
  }
}

// Many threads asking at once see the same answers: nothing is rewritten
// behind their backs.
TEST(ZoneInfo, ConcurrentQueriesAgree) {
  const TDateTime winter = DT(2026, 1, 15, 12), summer = DT(2026, 7, 15, 12);
  // The expected values are taken on this thread before any worker starts, so the workers are
  // compared with undisturbed answers.
  const int32_t expectWinter = GetUtcOffsetAtUtcTime(true, winter);
  const int32_t expectSummer = GetUtcOffsetAtUtcTime(true, summer);
  const int32_t expectNow = GetCurrentUtcOffsetMinutes();
  // Workers only count disagreements here, and the test asserts once after all of them have been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        if (GetUtcOffsetAtUtcTime(true, winter) != expectWinter) ++wrong;
        if (GetUtcOffsetAtUtcTime(true, summer) != expectSummer) ++wrong;
        int32_t now = GetCurrentUtcOffsetMinutes();
        if (now != expectNow && now != expectNow + 60 && now != expectNow - 60) ++wrong;  // a change-over now
        // Each thread does this at k = 0, 500, 1000 and 1500, so 32 fresh reads of the zone run in
        // among the offset queries.
        if (k % 500 == 0) {
          TTimeZoneInformation info;
          GetTimeZoneInformation(info);
          if (info.Bias != TimeZoneInfo().Bias) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- rule text and zone files (independent of the process zone) -----------------

struct TParseCase {
  const char* Text;
  bool Ok;
  // Both are minutes. AAA+3BBB+1:30 has 180 for standard and 90 for daylight time, so DaylightBias
  // is 90 - 180 = -90. A daylight name without its own offset means one hour ahead, -60.
  int32_t Bias, DaylightBias;
  // Both keep Month 0 when the text has no daylight part, and also when just one of the two
  // changes is given as a day of the year.
  TRule DaylightRule, StandardRule;
  const char* StdName;
  const char* DstName;
};

// A change time left out means 02:00. A negative one is split so that the minutes stay positive:
// -1:30 is -90 minutes, or -2 * 60 + 30, hence Hour -2 and Minute 30. Hours may pass 24, as /50
// shows, but /168 is refused. Names need three characters, both changes must be present, and a
// trailing comma or space refuses the whole text.
const TParseCase kParseCases[] = {
    {"EST5EDT,M3.2.0,M11.1.0", true, 300, -60, {3, 2, 0, 2, 0}, {11, 1, 0, 2, 0}, "EST", "EDT"},
    {"IST-5:30", true, -330, 0, {}, {}, "IST", ""},
    {"<+0530>-5:30", true, -330, 0, {}, {}, "+0530", ""},
    {"UTC0", true, 0, 0, {}, {}, "UTC", ""},
    {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", true, 120, -60, {3, 5, 0, -1, 0}, {10, 5, 0, 0, 0}, "-02", "-01"},
    {"<-03>3<-02>,M3.5.0/-1:30,M10.5.0/25", true, 180, -60, {3, 5, 0, -2, 30}, {10, 5, 0, 25, 0}, "-03", "-02"},
    {"EET-2EEST,M3.4.4/50,M10.4.4/50", true, -120, -60, {3, 4, 4, 50, 0}, {10, 4, 4, 50, 0}, "EET", "EEST"},
    {"CET-1CEST,M3.5.0,M10.5.0/3", true, -60, -60, {3, 5, 0, 2, 0}, {10, 5, 0, 3, 0}, "CET", "CEST"},
    {"AAA+3BBB+1:30,M1.1.1/2:30:15,M12.5.6", true, 180, -90, {1, 1, 1, 2, 30}, {12, 5, 6, 2, 0}, "AAA", "BBB"},
    {"EST5EDT", true, 300, -60, {3, 2, 0, 2, 0}, {11, 1, 0, 2, 0}, "EST", "EDT"},  // customary rules
    // Day-of-the-year rules do not fit the record: offsets only.
    {"EST5EDT,J60,J300", true, 300, -60, {}, {}, "EST", "EDT"},
    {"EST5EDT,59/2,300", true, 300, -60, {}, {}, "EST", "EDT"},
    {"EST5EDT,M3.2.0,J300", true, 300, -60, {}, {}, "EST", "EDT"},
    {"", false, 0, 0, {}, {}, "", ""},
    {"EST", false, 0, 0, {}, {}, "", ""},
    {"E5", false, 0, 0, {}, {}, "", ""},
    {"<AB>5", false, 0, 0, {}, {}, "", ""},
    {"<EST5", false, 0, 0, {}, {}, "", ""},
    {"EST25", false, 0, 0, {}, {}, "", ""},
    {"EST5:60", false, 0, 0, {}, {}, "", ""},
    {"EST5EDT,M13.1.0,M11.1.0", false, 0, 0, {}, {}, "", ""},
    {"EST5EDT,M0.1.0,M11.1.0", false, 0, 0, {}, {}, "", ""},
    {"EST5EDT,M3.6.0,M11.1.0", false, 0, 0, {}, {}, "", ""},
    {"EST5EDT,M3.0.0,M11.1.0", false, 0, 0, {}, {}, "", ""},
    {"EST5EDT,M3.2.7,M11.1.0", false, 0, 0, {}, {}, "", ""},
    {"EST5EDT,M3.2.0", false, 0, 0, {}, {}, "", ""},
    {"EST5EDT,M3.2.0,M11.1.0,", false, 0, 0, {}, {}, "", ""},
    {"EST5EDT,M3.2.0/168,M11.1.0", false, 0, 0, {}, {}, "", ""},
    {"EST5EDT,J0,J300", false, 0, 0, {}, {}, "", ""},
    {"EST5EDT,J366,J300", false, 0, 0, {}, {}, "", ""},
    {"EST5EDT,M3.2.0,M11.1.0 ", false, 0, 0, {}, {}, "", ""},
    {"America/New_York", false, 0, 0, {}, {}, "", ""},
    {"Etc/GMT+5", false, 0, 0, {}, {}, "", ""},
};

TEST(PosixRules, ParseTable) {
  for (const auto& c : kParseCases) {
    TTimeZoneInformation info;
    // A Bias that no row expects, so a parser that writes to the record before it refuses the text
    // is noticed.
    info.Bias = 12345;
    ASSERT_EQ(ParsePosixTZRule(c.Text, info), c.Ok) << c.Text;
    if (!c.Ok) {
      EXPECT_EQ(info.Bias, 12345) << c.Text << ": left untouched";
      continue;
    }
    EXPECT_EQ(info.Bias, c.Bias) << c.Text;
    EXPECT_EQ(info.DaylightBias, c.DaylightBias) << c.Text;
    EXPECT_EQ(info.StandardName, c.StdName) << c.Text;
    EXPECT_EQ(info.DaylightName, c.DstName) << c.Text;
    ExpectRule(info.DaylightDate, c.DaylightRule, c.Text);
    ExpectRule(info.StandardDate, c.StandardRule, c.Text);
  }
}

// A missing or unreadable file gives an empty string and no error; callers take that as no zone
// data and skip.
std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(ZoneFiles, FooterOfARealFile) {
  std::string data = ReadFile("/usr/share/zoneinfo/America/New_York");
  if (data.empty()) GTEST_SKIP() << "no zone data installed";
  std::string rule;
  // The footer is the POSIX rule text between two new-lines at the end of a file of version 2 or
  // later. It covers the times after the last listed transition.
  ASSERT_TRUE(ExtractTZifFooter(data, rule));
  EXPECT_EQ(rule, "EST5EDT,M3.2.0,M11.1.0");
}

// Cut, damaged and made-up files are refused; nothing reads past the data.
TEST(ZoneFiles, DamagedFilesAreRefused) {
  std::string data = ReadFile("/usr/share/zoneinfo/America/New_York");
  if (data.empty()) GTEST_SKIP() << "no zone data installed";
  std::string rule;
  // A TZif header is 44 bytes, so 43 cuts it one byte short and 44 leaves a header without data.
  // The last length drops only the new-line that closes the rule.
  for (size_t len : {size_t{0}, size_t{3}, size_t{43}, size_t{44}, data.size() / 2, data.size() - 1}) {
    std::string cut = data.substr(0, len);
    EXPECT_FALSE(ExtractTZifFooter(cut, rule)) << "cut to " << len;
  }
  std::string v1 = data;
  // Byte 4 of the header is the version, and a NUL there means version 1.
  v1[4] = '\0';  // version 1 files have no rule
  EXPECT_FALSE(ExtractTZifFooter(v1, rule));
  std::string huge = data;
  // Bytes 32 to 43 are three big-endian 32-bit counts. Block sizes worked out from them reach far
  // past the data, and would wrap round in 32-bit arithmetic.
  for (int i = 32; i < 44; ++i) huge[i] = '\xFF';  // time, type and char counts of 4 billion
  EXPECT_FALSE(ExtractTZifFooter(huge, rule));
  std::string noMagic = data;
  noMagic[0] = 'X';
  EXPECT_FALSE(ExtractTZifFooter(noMagic, rule));
  EXPECT_FALSE(ExtractTZifFooter(std::string(200, '\0'), rule));
  // A well-formed empty file of version 2 with an empty rule.
  std::string empty = std::string("TZif2") + std::string(39, '\0');
  // One header is 5 + 39 = 44 bytes with all counts zero. As the version 1 block then has no data,
  // the version 2 header follows directly, which the doubling produces.
  empty += empty;
  EXPECT_FALSE(ExtractTZifFooter(empty, rule));  // the rule's new-lines are missing
  empty += "\n\n";
  ASSERT_TRUE(ExtractTZifFooter(empty, rule));
  EXPECT_EQ(rule, "");
}

}  // namespace

namespace {

// Seconds since 1970 of a wall-clock reading.
int64_t Wall(int y, int m, int d, int h, int n) {
  // timegm reads the fields as UTC, so the zone of the process does not shift the result. The
  // number is a clock reading in seconds, not yet an instant; a zone's offset must be subtracted
  // for that.
  tm parts{};
  parts.tm_year = y - 1900;
  parts.tm_mon = m - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = n;
  return static_cast<int64_t>(timegm(&parts));
}

// Writes each type as abbreviation, a star for daylight time and the offset in seconds, in the
// order given: "AEDT*39600 AEST36000". No types give an empty text, which is how a skipped clock
// time reads.
std::string TypesText(const std::vector<TZoneLocalType>& types) {
  std::string r;
  for (const TZoneLocalType& t : types) {
    if (!r.empty()) r += ' ';
    r += t.Abbreviation + (t.IsDaylight ? "*" : "") + std::to_string(t.Offset);
  }
  return r;
}

// The types a named zone's clocks show at a wall-clock time: from the
// file's transitions, and past them from its rule (2050).
TEST(ZoneHistory, TypesAtAWallClockTime) {
  // The LMT rows lie before a zone's first transition and expect local mean time: 36292 seconds is
  // 10:04:52 ahead of UTC. Year -43 checks that clock times far before any transition are answered
  // as well.
  struct TCase {
    const char* Zone;
    int Y, M, D, H, N;
    const char* Types;  // "" for a skipped clock time
  } cases[] = {
      {"Australia/Sydney", 2024, 1, 15, 12, 0, "AEDT*39600"},
      {"Australia/Sydney", 2024, 4, 7, 2, 30, "AEDT*39600 AEST36000"},  // repeated, the earlier first
      {"Australia/Sydney", 2024, 10, 6, 2, 30, ""},                     // skipped
      {"Australia/Sydney", 1890, 1, 1, 0, 0, "LMT36292"},
      {"Australia/Sydney", 2050, 4, 3, 2, 30, "AEDT*39600 AEST36000"},
      {"Australia/Sydney", 2050, 7, 1, 12, 0, "AEST36000"},
      {"America/New_York", 2024, 11, 3, 1, 30, "EDT*-14400 EST-18000"},
      {"America/New_York", 2024, 3, 10, 2, 30, ""},
      {"America/New_York", 1850, 6, 1, 12, 0, "LMT-17762"},
      {"America/New_York", -43, 3, 15, 12, 0, "LMT-17762"},
      {"America/New_York", 2050, 3, 13, 2, 30, ""},
      {"America/New_York", 2050, 11, 6, 1, 30, "EDT*-14400 EST-18000"},
      {"America/New_York", 2050, 12, 24, 12, 0, "EST-18000"},
      {"UTC", 2024, 6, 1, 12, 0, "UTC0"},
      {"Asia/Kolkata", 2050, 6, 1, 12, 0, "IST19800"},
  };
  for (const TCase& c : cases) {
    std::shared_ptr<const TZoneHistory> zone = TZoneHistory::Load(c.Zone);
    // A zone that fails to load is excused only when its file cannot be read either; with the file
    // present, the assertion below fails. The skip ends the whole test, not just this row.
    if (!zone && ReadFile((std::string("/usr/share/zoneinfo/") + c.Zone).c_str()).empty())
      GTEST_SKIP() << "no zone data";
    ASSERT_TRUE(zone) << c.Zone;
    int64_t wall = Wall(c.Y, c.M, c.D, c.H, c.N);
    EXPECT_EQ(TypesText(zone->TypesAtLocal(wall)), c.Types) << c.Zone << " " << c.Y << "-" << c.M << "-" << c.D;
    // Takes each answer back the other way. For Sydney on 2024-04-07 at 02:30, subtracting 39600
    // gives 15:30 UTC and subtracting 36000 gives 16:30 UTC, on either side of the change at
    // 16:00. A skipped time has no types and nothing to check.
    for (const TZoneLocalType& t : zone->TypesAtLocal(wall))
      EXPECT_EQ(zone->TypeAtUtc(wall - t.Offset).Offset, t.Offset) << c.Zone;
  }
  // Loaded once, then shared.
  EXPECT_EQ(TZoneHistory::Load("Australia/Sydney"), TZoneHistory::Load("Australia/Sydney"));
}

// The version 1 block of a file (32-bit instants) gives the same answers
// within its range.
TEST(ZoneHistory, VersionOneFiles) {
  std::string data = ReadFile("/usr/share/zoneinfo/Australia/Sydney");
  if (data.empty()) GTEST_SKIP() << "no zone data installed";
  // With the version byte cleared the same bytes are read as a version 1 file, so the first data
  // block is used instead of the 64-bit one behind it.
  data[4] = '\0';
  std::shared_ptr<const TZoneHistory> v1 = TZoneHistory::FromData(data);
  std::shared_ptr<const TZoneHistory> v2 = TZoneHistory::Load("Australia/Sydney");
  ASSERT_TRUE(v1 && v2);
  // Signed 32-bit seconds reach from 1901 to 2038, so 1950 to 2030 lies inside. The extra hour in
  // the weekly step moves the samples through all hours of the day.
  for (int64_t t = Wall(1950, 1, 1, 0, 0); t < Wall(2030, 1, 1, 0, 0); t += 86400 * 7 + 3600)
    ASSERT_EQ(v1->TypeAtUtc(t).Offset, v2->TypeAtUtc(t).Offset) << t;
}

TEST(ZoneHistory, NamesAndFilesThatAreRefused) {
  // Joined to the zone directory, "../zoneinfo/UTC" and "Australia/../UTC" would lead to an
  // existing file, so they must be refused for their form. "No/Such_Zone" is well formed and fails
  // because there is no such file.
  for (const char* name : {"", "/etc/localtime", "../zoneinfo/UTC", "Australia/../UTC", "Australia//Sydney",
                           "No/Such_Zone", "."})
    EXPECT_FALSE(TZoneHistory::Load(name)) << name;
  std::string data = ReadFile("/usr/share/zoneinfo/America/New_York");
  if (data.empty()) GTEST_SKIP() << "no zone data installed";
  // The lengths cover no data, a header one byte short, a bare header and a cut inside the
  // contents; each must give a null pointer, not a partly filled history.
  for (size_t len : {size_t{0}, size_t{43}, size_t{44}, data.size() / 3})
    EXPECT_FALSE(TZoneHistory::FromData(data.substr(0, len))) << "cut to " << len;
  std::string huge = data;
  for (int i = 32; i < 44; ++i) huge[i] = '\xFF';
  EXPECT_FALSE(TZoneHistory::FromData(huge));
  EXPECT_FALSE(TZoneHistory::FromData(std::string("TZif2") + std::string(39, '\0')));  // no types
}

}  // namespace
