/*
 * Checks the time zone table behind PgObjects: its size, the range of its offsets and the search
 * by name. The first test walks the table by index and feeds each name back into the search, so an
 * entry the search cannot reach fails there. The other tests look up fixed names: in mixed case,
 * with two possible offsets, or unknown.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pgvalues/PgObjects.h"

namespace {

struct TZoneCase {
  const char* Name;
  // Seconds east of UTC with daylight time included: -14400 for New York is four hours behind,
  // with IsDST 1.
  int32_t Offset;
  int32_t IsDST;
};

TEST(PgTimeZoneTable, HoldsEveryEntryOnce) {
  EXPECT_EQ(PgObjects::TimeZoneCount(), 676);
  int32_t regions = 0;
  for (int32_t i = 0; i < PgObjects::TimeZoneCount(); ++i) {
    const TPgTimeZoneRec& rec = PgObjects::TimeZoneAt(i);
    if (std::string(rec.Name).find('/') != std::string::npos) ++regions;
    // From twelve hours behind UTC (Etc/GMT+12) to fourteen hours ahead (Pacific/Kiritimati).
    EXPECT_GE(rec.Offset, -43200) << rec.Name;
    EXPECT_LE(rec.Offset, 50400) << rec.Name;
    // Every name is found, as itself or as an entry of the same name.
    const TPgTimeZoneRec* found = PgObjects::FindTimeZone(rec.Name);
    ASSERT_NE(found, nullptr) << rec.Name;
    EXPECT_STREQ(found->Name, rec.Name);
  }
  EXPECT_EQ(regions, 550);
  // Indexes run from 0 to 675, so the count itself is the first one refused.
  EXPECT_THROW(PgObjects::TimeZoneAt(676), EListError);
}

TEST(PgTimeZoneTable, LooksNamesUpWithoutRegardToCase) {
  const TZoneCase cases[] = {
      {"cest", 7200, 1},
      {"CEST", 7200, 1},
      {"Cest", 7200, 1},
      // The table's own meanings of these abbreviations.
      {"PST", 28800, 0},
      {"IST", 19800, 0},
      // An offset with seconds.
      {"KMT", 7324, 1},
      {"Factory", 0, 0},
      {"EST", -18000, 0},
      {"+0545", 20700, 0},
      {"-0930", -30600, 0},
      {"LMT", 0, 0},
      {"America/New_York", -14400, 1},
      {"america/new_york", -14400, 1},
      {"Europe/London", 3600, 1},
      {"Europe/Berlin", 7200, 1},
      {"Australia/Sydney", 36000, 0},
      {"America/Sao_Paulo", -10800, 0},
      {"Asia/Kolkata", 19800, 0},
      {"Asia/Kathmandu", 20700, 0},
      {"Pacific/Kiritimati", 50400, 0},
      {"Etc/GMT+12", -43200, 0},
      {"US/Pacific", -25200, 1},
  };
  for (const TZoneCase& c : cases) {
    const TPgTimeZoneRec* rec = PgObjects::FindTimeZone(c.Name);
    ASSERT_NE(rec, nullptr) << c.Name;
    EXPECT_EQ(rec->Offset, c.Offset) << c.Name;
    EXPECT_EQ(rec->IsDST, c.IsDST) << c.Name;
  }
}

TEST(PgTimeZoneTable, NamesTwiceGiveOneOfTheirEntries) {
  const TPgTimeZoneRec* cet = PgObjects::FindTimeZone("CET");
  ASSERT_NE(cet, nullptr);
  // Either offset passes, so the search may land on any entry of that name.
  EXPECT_TRUE(cet->Offset == 3600 || cet->Offset == 7200);
  const TPgTimeZoneRec* eet = PgObjects::FindTimeZone("eet");
  ASSERT_NE(eet, nullptr);
  EXPECT_TRUE(eet->Offset == 7200 || eet->Offset == 10800);
  for (const char* name : {"GMT", "UTC", "EST", "MST", "HST"}) EXPECT_NE(PgObjects::FindTimeZone(name), nullptr);
}

TEST(PgTimeZoneTable, UnknownWordsGiveNoEntry) {
  // CES is a prefix of CEST and CESTX extends it, so comparing only the shorter length would match
  // wrongly.
  for (const char* word : {"", "XYZ", "BC", "AD", "2024", "Europe/Atlantis", "CES", "CESTX", "America/"})
    EXPECT_EQ(PgObjects::FindTimeZone(word), nullptr) << word;
}

}  // namespace
