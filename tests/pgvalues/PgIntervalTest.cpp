/*
 * Checks interval text in both directions against texts of the server, then the setters and the
 * comparison. One table of months, days and microseconds serves twice: IntervalToText must print
 * each row, and ParseIntervalText must read the printed text back to the same three parts. Further
 * tables go through SetAsString and GetAsString for looser input and for refused texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "pgvalues/PgObjects.h"

namespace {

struct TReleaser {
  void operator()(TPgInterval* p) const { p->Release(); }
};
using TIntervalRef = std::unique_ptr<TPgInterval, TReleaser>;
TIntervalRef MakeInterval() { return TIntervalRef(new TPgInterval()); }

// Microseconds in a second. The 64-bit type matters: 90000 * S is 90000000000, which does not fit
// 32 bits.
constexpr int64_t S = 1000000;

// The three parts have separate signs and are not carried into each other. 90000 seconds therefore
// print as 25:00:00 and not as a day and an hour.
struct TTextCase {
  int32_t Months;
  int32_t Days;
  int64_t Micro;
  const char* Text;
};

// What the server prints with IntervalStyle postgres.
const TTextCase ServerTexts[] = {
    {14, 3, 14706500000LL, "1 year 2 mons 3 days 04:05:06.5"},
    {-14, 3, -14706 * S, "-1 years -2 mons +3 days -04:05:06"},
    {0, -1, 3600 * S, "-1 days +01:00:00"},
    {0, 0, 90000 * S, "25:00:00"},
    {0, 0, 0, "00:00:00"},
    {1, 0, 0, "1 mon"},
    {0, 1, 0, "1 day"},
    {0, -1, 0, "-1 days"},
    {14, 0, 0, "1 year 2 mons"},
    {0, 0, -500000, "-00:00:00.5"},
    {12, 0, -1 * S, "1 year -00:00:01"},
    {-12, 1, 0, "-1 years +1 day"},
    {-12, 3, 1 * S, "-1 years +3 days 00:00:01"},
    {12, -1, 1 * S, "1 year -1 days +00:00:01"},
    {0, 14, 11110 * S, "14 days 03:05:10"},
    {0, 0, 7, "00:00:00.000007"},
    {0, 0, INT64_MAX, "2562047788:00:54.775807"},
    {0, 0, INT64_MIN, "-2562047788:00:54.775808"},
    {INT32_MAX, 0, 0, "178956970 years 7 mons"},
    {INT32_MIN, 0, 0, "-178956970 years -8 mons"},
    {0, INT32_MAX, 0, "2147483647 days"},
    {1, 0, -1 * S, "1 mon -00:00:01"},
    {-1, 0, 0, "-1 mons"},
    {0, 0, 14700 * S, "04:05:00"},
};

// Months split into years and months with the same sign: -14 gives -1 years -2 mons. A positive
// part gets a plus only if the part printed before it was negative, so in "-1 years +3 days
// 00:00:01" the time has none. The unit is singular only for exactly 1.
TEST(PgIntervalText, PrintsAsTheServer) {
  for (const TTextCase& c : ServerTexts) {
    std::string text;
    TPgInterval::IntervalToText(c.Months, c.Days, text, c.Micro);
    EXPECT_EQ(text, c.Text);
  }
}

// The lowest values are the hard ones. The size of INT64_MIN is one more than INT64_MAX, so it
// cannot be read as a positive number and negated afterwards; the same holds for -178956970 years
// -8 mons in 32 bits.
TEST(PgIntervalText, ServerTextsReadBack) {
  for (const TTextCase& c : ServerTexts) {
    int32_t months, days;
    int64_t micro;
    TPgInterval::ParseIntervalText(c.Text, months, days, micro);
    EXPECT_EQ(months, c.Months) << c.Text;
    EXPECT_EQ(days, c.Days) << c.Text;
    EXPECT_EQ(micro, c.Micro) << c.Text;
  }
}

// Inputs with the text the server prints for them.
TEST(PgIntervalText, ReadsInputAsTheServer) {
  struct TCase {
    const char* Input;
    const char* Printed;
  };
  // A fraction moves down to smaller parts: 1.5 mons is 1 month and 15 days, at 30 days a month,
  // and 1.5 weeks is 10.5 days, so 10 days 12:00:00. Of 0.1 years, which is 1.2 months, only the
  // whole month stays. A number without a unit counts as seconds, "1:2.5" is minutes and seconds,
  // and "ago" turns the sign of every part.
  const TCase cases[] = {
      {"-14 mons 3 days -04:05:06", "-1 years -2 mons +3 days -04:05:06"},
      {"25 hours", "25:00:00"},
      {"0", "00:00:00"},
      {"-0.5 sec", "-00:00:00.5"},
      {"2 weeks 3 hours 5 min 10 secs", "14 days 03:05:10"},
      {"500 milliseconds", "00:00:00.5"},
      {"7 microseconds", "00:00:00.000007"},
      {"2562047788 hours 54.775807 sec", "2562047788:00:54.775807"},
      {"-2562047788 hours -54.775808 sec", "-2562047788:00:54.775808"},
      {"178956970 years 7 mons", "178956970 years 7 mons"},
      {"0.0000005 sec", "00:00:00"},
      {"1.0000005 sec", "00:00:01"},
      {"04:05", "04:05:00"},
      {"04:05:06.25", "04:05:06.25"},
      {"90", "00:01:30"},
      {"1.5 years", "1 year 6 mons"},
      {"1.5 mons", "1 mon 15 days"},
      {"1.5 days", "1 day 12:00:00"},
      {"500 ms", "00:00:00.5"},
      {"5 m", "00:05:00"},
      {"1 day ago", "-1 days"},
      {"@ 1 year 2 mons ago", "-1 years -2 mons"},
      {"1.5 weeks", "10 days 12:00:00"},
      {"-1.5 hours", "-01:30:00"},
      {"1 day 2", "1 day 00:00:02"},
      {"3 decades", "30 years"},
      {"2 centuries", "200 years"},
      {"1 millennium", "1000 years"},
      {"1day", "1 day"},
      {"10:20:30.123456789", "10:20:30.123457"},
      {"1:2.5", "00:01:02.5"},
      {"-1 years -2 mons +3 days -04:05:06 ago", "1 year 2 mons -3 days +04:05:06"},
      {"1.999999999 sec", "00:00:02"},
      {"0.1 years", "1 mon"},
      {"+5 min", "00:05:00"},
      {"  1 hour  ", "01:00:00"},
      {"1 year 2 mons", "1 year 2 mons"},
      {"2147483647 days", "2147483647 days"},
  };
  for (const TCase& c : cases) {
    auto iv = MakeInterval();
    iv->SetAsString(c.Input);
    EXPECT_EQ(iv->GetAsString(), c.Printed) << c.Input;
  }
}

TEST(PgIntervalText, BadTextsRaise) {
  // Minutes and seconds after a colon must stay below 60. Numbers that overflow a part are
  // refused, not cut: 2147483648 days is one more than 32 bits hold.
  for (const char* text : {"", "   ", "1:2:3:4", "1-2", "abc", "1 parsec", "++1", "1 day x", "1 dayx",
                           "2147483648 days", "99999999999999999999 days", "-2147483649 mons",
                           "9223372036854775807 hours", "1:60", "1:00:61", "ago", "1 day ago 2", ":30", ".",
                           "1 . 5", "1 day 5x"}) {
    auto iv = MakeInterval();
    try {
      iv->SetAsString(text);
      FAIL() << "no exception for '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), "Invalid interval string") << text;
    }
    // The parts stay untouched; the null flag is cleared.
    EXPECT_FALSE(iv->GetIsNull());
    EXPECT_EQ(iv->GetMonths(), 0);
  }
}

TEST(PgIntervalValue, PartsSettersAndCompare) {
  auto iv = MakeInterval();
  EXPECT_TRUE(iv->GetIsNull());
  EXPECT_EQ(iv->GetAsString(), "");
  iv->SetSeconds(14706.5);
  EXPECT_FALSE(iv->GetIsNull());
  EXPECT_EQ(iv->GetMicroseconds(), 14706500000LL);
  // 0.1 has no exact binary form, yet the stored count must be exactly 100000.
  iv->SetSeconds(0.1);
  EXPECT_EQ(iv->GetMicroseconds(), 100000);
  EXPECT_DOUBLE_EQ(iv->GetSeconds(), 0.1);
  // Neither NaN nor 1e300 has a 64-bit microsecond count, so both must raise before any conversion
  // to an integer.
  EXPECT_THROW(iv->SetSeconds(std::nan("")), EConvertError);
  EXPECT_THROW(iv->SetSeconds(1e300), EConvertError);
  // An interval of zero length is a value and differs from null, which prints as an empty text.
  iv->SetAsString("00:00:00");
  EXPECT_FALSE(iv->GetIsNull());
  EXPECT_EQ(iv->GetDays(), 0);

  auto a = MakeInterval();
  auto b = MakeInterval();
  a->SetMonths(1);
  b->SetDays(40);
  EXPECT_EQ(a->Compare(b.get()), 1);  // months first, never normalised
  b->SetMonths(1);
  // With equal months the days decide, 0 against 40.
  EXPECT_EQ(a->Compare(b.get()), -1);
  a->SetDays(40);
  a->SetMicroseconds(1);
  // Months and days are now equal, so the single microsecond decides.
  EXPECT_EQ(a->Compare(b.get()), 1);
  b->Assign(a.get());
  EXPECT_EQ(a->Compare(b.get()), 0);
  EXPECT_EQ(b->GetAsString(), "1 mon 40 days 00:00:00.000001");
}

}  // namespace
