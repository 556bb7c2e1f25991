// Runs under several time zones (see CMakeLists.txt): expected values that
// involve the local offset are computed from it.
#include <gtest/gtest.h>

#include "ConvertTestUtil.h"
#include <cmath>

#include "core/LxFunctions.h"

namespace {

using namespace convtest;
using C = TDataConverters;

// One day in milliseconds. The datetime doubles below count milliseconds and the date integers
// count days on the same scale, so 738886 * 86400000 = 63839750400000 is 2024-01-01 at midnight.
constexpr double MS = 86400000.0;

// Copies ts over the leading bytes of the wider record, so both types must share their layout from
// the start. The offset fields behind it begin as zero and are then filled from minutes, which may
// be negative.
TSQLTimeStampOffset WithOffset(TSQLTimeStamp ts, int32_t minutes) {
  TSQLTimeStampOffset tso{};
  std::memcpy(&tso, &ts, sizeof ts);
  SetSQLTimeStampOffsetMinutes(tso, minutes);
  return tso;
}

// ts shifted by minutes, through whole microseconds.
TSQLTimeStamp Shifted(TSQLTimeStamp ts, int32_t minutes) {
  // A TDateTime counts days of 1440 minutes, so the shift can cross midnight or a year end without
  // any carry logic here.
  TDateTime dt = SQLTimeStampToDateTime(ts) + minutes / 1440.0;
  TSQLTimeStamp r = DateTimeToSQLTimeStamp(dt);
  // Whole minutes leave the part below a second alone. Doubles near day 45292 lie about 0.6
  // microseconds apart, so the sum could otherwise disturb the last digit.
  r.Fractions = ts.Fractions;
  return r;
}

// Without ignore, an invalid or lossy value gives only its status. With ignore the same status
// comes with a replacement or the surviving part, so a written value does not mean success.
TEST(DateTimeConverters, AmongTheDateAndTimeTypes) {
  const TSQLTimeStamp newYear{2024, 1, 1, 0, 0, 0, 0};
  const TSQLTimeStamp tenOClock{2024, 1, 1, 10, 0, 0, 0};
  const TSQLTimeStamp epochTen{1899, 12, 30, 10, 0, 0, 0};
  const TSQLTimeStamp badMonth{2024, 13, 1, 0, 0, 0, 0};
  // Day 693594 is 1899-12-30, the day joined to a pure time and the replacement for an invalid
  // date: 693594 * 86400000 = 59926521600000, and 45296789 ms more is 12:34:56.789. A time may
  // exceed a day: 90000000 ms, 25 hours, ends on 1899-12-31 at 01:00. Timestamp fractions are
  // microseconds, so 1500 round to 2 ms and 1000000, a full second, is refused.
  const TFixedCase cases[] = {
      {"date to datetime", &C::DateToDateTime, B<int32_t>(738886), false, 0, B<double>(63839750400000.0)},
      {"date 0 to datetime", &C::DateToDateTime, B<int32_t>(0), false, csInvalidDateTimeValue, std::nullopt},
      {"date 0 to datetime ignored", &C::DateToDateTime, B<int32_t>(0), true, csInvalidDateTimeValue,
       B<double>(59926521600000.0)},
      {"date to timestamp", &C::DateToSQLTimeStamp, B<int32_t>(738886), false, 0, B(newYear)},
      {"time to timestamp", &C::TimeToSQLTimeStamp, B<int32_t>(45296789), false, 0,
       B(TSQLTimeStamp{1899, 12, 30, 12, 34, 56, 789000})},
      {"time to datetime", &C::TimeToDateTime, B<int32_t>(45296789), false, 0, B<double>(59926566896789.0)},
      {"negative time", &C::TimeToDateTime, B<int32_t>(-1), true, csInvalidDateTimeValue,
       B<double>(59926521600000.0)},
      {"time beyond a day", &C::TimeToSQLTimeStamp, B<int32_t>(90000000), false, 0,
       B(TSQLTimeStamp{1899, 12, 31, 1, 0, 0, 0})},
      {"datetime to date drops a time", &C::DateTimeToDate, B<double>(63839793600000.0), false, csDataTruncated,
       std::nullopt},
      {"datetime to date ignored", &C::DateTimeToDate, B<double>(63839793600000.0), true, csDataTruncated,
       B<int32_t>(738886)},
      {"datetime to time drops a date", &C::DateTimeToTime, B<double>(63839793600000.0), true, csDataTruncated,
       B<int32_t>(43200000)},
      {"datetime to time, a pure time", &C::DateTimeToTime, B<double>(59926564800000.0), false, 0,
       B<int32_t>(43200000)},
      {"datetime 0 to date", &C::DateTimeToDate, B<double>(0.0), false, 0, B<int32_t>(0)},
      {"datetime 0 to time", &C::DateTimeToTime, B<double>(3600000.0), false, 0, B<int32_t>(3600000)},
      // -1 ms: day 0 and -1 ms; only the millisecond part is replaced.
      {"negative datetime", &C::DateTimeToDate, B<double>(-1.0), true, csInvalidDateTimeValue, B<int32_t>(0)},
      {"negative day", &C::DateTimeToDate, B<double>(-MS), true, csInvalidDateTimeValue, B<int32_t>(693594)},
      {"NaN datetime", &C::DateTimeToTime, B<double>(std::nan("")), false, csInvalidDateTimeValue, std::nullopt},
      // Day 0 has no calendar date: the day is replaced, the time kept.
      {"datetime without a calendar day", &C::DateTimeToSQLTimeStamp, B<double>(5.0), true, csInvalidDateTimeValue,
       B(TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 5000})},
      {"datetime to timestamp", &C::DateTimeToSQLTimeStamp, B<double>(63839793600000.0), false, 0,
       B(TSQLTimeStamp{2024, 1, 1, 12, 0, 0, 0})},
      {"timestamp to time", &C::SQLTimeStampToTime, B(epochTen), false, 0, B<int32_t>(36000000)},
      {"timestamp to time drops a date", &C::SQLTimeStampToTime, B(tenOClock), false, csDataTruncated,
       std::nullopt},
      {"timestamp to date", &C::SQLTimeStampToDate, B(newYear), false, 0, B<int32_t>(738886)},
      {"timestamp with month 13", &C::SQLTimeStampToDate, B(badMonth), false, csInvalidSQLTimeStampValue,
       std::nullopt},
      {"timestamp with month 13 ignored", &C::SQLTimeStampToDate, B(badMonth), true, csInvalidSQLTimeStampValue,
       B<int32_t>(693594)},
      {"timestamp to datetime", &C::SQLTimeStampToDateTime, B(TSQLTimeStamp{2024, 1, 1, 0, 0, 0, 1500}), false, 0,
       B<double>(63839750400002.0)},
      {"zero date with a time", &C::SQLTimeStampToTime, B(TSQLTimeStamp{0, 0, 0, 10, 0, 0, 0}), false, 0,
       B<int32_t>(36000000)},
      {"fraction of a second or more", &C::SQLTimeStampToDateTime, B(TSQLTimeStamp{2024, 1, 1, 0, 0, 0, 1000000}),
       false, csInvalidSQLTimeStampValue, std::nullopt},
      {"all zero timestamp", &C::SQLTimeStampToDateTime, B(TSQLTimeStamp{0, 0, 0, 0, 0, 0, 0}), false, 0,
       B<double>(59926521600000.0)},
  };
  for (const auto& c : cases) CheckFixed(c);
}

// Values without an offset are taken to be at the local one, and removing an offset moves the
// clock to local time. With a local offset of +60, 12:00 at +02:00 becomes 11:00, the shift local
// - 120 = -60 of the expected value.
TEST(DateTimeConverters, OffsetsAttachedAndRemovedWithTheLocalOffset) {
  // The offset in force now, although the sample dates lie in January 2024. In a zone with summer
  // time the expected values therefore depend on the day of the run.
  const int32_t local = GetCurrentUtcOffsetMinutes();
  const TSQLTimeStamp noon{2024, 1, 1, 12, 0, 0, 250};
  const TSQLTimeStamp ten{2024, 1, 1, 10, 0, 0, 0};
  TSQLTimeStampOffset plusTwo = WithOffset(noon, 120);
  TSQLTimeStampOffset badMinute = plusTwo;
  // Only the minute is damaged and the hour still holds 2. Under ignore the bad minute counts as
  // 0, so the result is that of +02:00.
  badMinute.TimeZoneMinute = 75;
  TSQLTimeStampOffset atLocal = WithOffset(ten, local);
  // The hour part of -30 minutes is 0 and cannot carry a sign. Losing the sign of the minute would
  // turn -00:30 into +00:30 and move the result by an hour.
  TSQLTimeStampOffset minusHalf = WithOffset(noon, -30);
  const TFixedCase cases[] = {
      {"date attaches", &C::DateToSQLTimeStampOffset, B<int32_t>(738886), false, 0,
       B(WithOffset(TSQLTimeStamp{2024, 1, 1, 0, 0, 0, 0}, local))},
      {"timestamp attaches", &C::SQLTimeStampToSQLTimeStampOffset, B(noon), false, 0, B(WithOffset(noon, local))},
      {"offset removed", &C::SQLTimeStampOffsetToSQLTimeStamp, B(plusTwo), false, 0,
       B(Shifted(noon, local - 120))},
      {"minus half an hour keeps its sign", &C::SQLTimeStampOffsetToSQLTimeStamp, B(minusHalf), false, 0,
       B(Shifted(noon, local + 30))},
      {"minute 75", &C::SQLTimeStampOffsetToSQLTimeStamp, B(badMinute), false, csInvalidSQLTimeStampValue,
       std::nullopt},
      {"minute 75 read as 0", &C::SQLTimeStampOffsetToSQLTimeStamp, B(badMinute), true, csInvalidSQLTimeStampValue,
       B(Shifted(noon, local - 120))},
      {"to time at the local offset", &C::SQLTimeStampOffsetToTime, B(atLocal), true, csDataTruncated,
       B<int32_t>(36000000)},
      {"to date at the local offset", &C::SQLTimeStampOffsetToDate, B(WithOffset(TSQLTimeStamp{2024, 1, 1, 0, 0, 0, 0}, local)),
       false, 0, B<int32_t>(738886)},
      {"invalid date gives a status", &C::SQLTimeStampOffsetToDate,
       B(WithOffset(TSQLTimeStamp{2024, 2, 30, 0, 0, 0, 0}, 0)), false, csInvalidSQLTimeStampValue, std::nullopt},
  };
  for (const auto& c : cases) CheckFixed(c);
}

TEST(DateTimeConverters, Text) {
  struct Case {
    const char* Name;
    TDataConverter Conv;
    Bytes Source;
    // DestLen is the room in characters without the terminator. SourceScale is the number of
    // fraction digits a timestamp shows: 123456 microseconds at scale 3 print as .123.
    int32_t DestLen, SourceScale;
    const char* Format;
    bool Ignore;
    TConvertStatus Status;
    const char* Text;  // nullptr: not written
  };
  // The default format drops the time of a datetime at midnight but keeps 00:00:00 for a
  // timestamp. A time format wider than the room is shortened first, so hh:nn:ss.zzz in 8
  // characters prints 12:34:56 without an error, while a date of 10 characters in 5 gives
  // csValueTooLong.
  const Case cases[] = {
      {"date", &C::DateToString, B<int32_t>(738886), 20, 0, "", false, 0, "2024-01-01"},
      {"date with a format", &C::DateToString, B<int32_t>(738886), 20, 0, "dd.mm.yyyy", false, 0, "01.01.2024"},
      {"date too long", &C::DateToString, B<int32_t>(738886), 5, 0, "", false, csValueTooLong, nullptr},
      {"date 0 writes the empty text", &C::DateToString, B<int32_t>(0), 20, 0, "", true, csInvalidDateTimeValue, ""},
      {"time", &C::TimeToString, B<int32_t>(45296789), 20, 0, "", false, 0, "12:34:56"},
      {"time format fitted", &C::TimeToString, B<int32_t>(45296789), 8, 0, "hh:nn:ss.zzz", false, 0, "12:34:56"},
      {"time format kept", &C::TimeToString, B<int32_t>(45296789), 12, 0, "hh:nn:ss.zzz", false, 0, "12:34:56.789"},
      {"datetime", &C::DateTimeToString, B<double>(63839793600000.0), 30, 0, "", false, 0, "2024-01-01 12:00:00"},
      {"datetime at midnight", &C::DateTimeToString, B<double>(63839750400000.0), 30, 0, "", false, 0,
       "2024-01-01"},
      {"timestamp scale 3", &C::SQLTimeStampToString, B(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 123456}), 40, 3, "",
       false, 0, "2024-01-02 03:04:05.123"},
      {"timestamp scale 6", &C::SQLTimeStampToString, B(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 5}), 40, 6, "", false,
       0, "2024-01-02 03:04:05.000005"},
      {"timestamp scale 0", &C::SQLTimeStampToString, B(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 5}), 40, 0, "", false,
       0, "2024-01-02 03:04:05"},
      {"timestamp at midnight", &C::SQLTimeStampToString, B(TSQLTimeStamp{2024, 1, 2, 0, 0, 0, 0}), 40, 0, "",
       false, 0, "2024-01-02 00:00:00"},
      {"offset -05:30", &C::SQLTimeStampOffsetToString, B(WithOffset(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 0}, -330)),
       40, 0, "", false, 0, "2024-01-02 03:04:05 -05:30"},
      {"offset -00:30", &C::SQLTimeStampOffsetToString, B(WithOffset(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 0}, -30)),
       40, 0, "", false, 0, "2024-01-02 03:04:05 -00:30"},
      {"offset +14:00", &C::SQLTimeStampOffsetToString, B(WithOffset(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 0}, 840)),
       40, 0, "", false, 0, "2024-01-02 03:04:05 +14:00"},
      {"invalid record with a weekday picture", &C::SQLTimeStampToString, B(TSQLTimeStamp{2024, 13, 1, 0, 0, 0, 0}),
       40, 0, "dddd", true, csInvalidSQLTimeStampValue, ""},
      {"offset +00:00", &C::SQLTimeStampOffsetToString, B(WithOffset(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 0}, 0)), 40,
       0, "", false, 0, "2024-01-02 03:04:05 +00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun run(c.Source, c.Ignore, c.DestLen);
    run.Info.SourceScale = c.SourceScale;
    run.Info.Format = c.Format;
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, c.Status);
    // One character more than the text is compared, so the terminating zero is part of the check.
    if (c.Text)
      EXPECT_EQ(run.Text(std::strlen(c.Text) + 1), std::string(c.Text, std::strlen(c.Text) + 1));
    else
      EXPECT_TRUE(run.Untouched());
  }
  TRun wide(B<int32_t>(738886), false, 20);
  wide.Go(&C::DateToWideString);
  EXPECT_EQ(wide.Status, 0);
  EXPECT_EQ(WideOf(wide.Dest.data(), 11), std::u16string(u"2024-01-01\0", 11));
  // SourceLen comes back as the length of the date's text, not as the 4 bytes of the day number.
  EXPECT_EQ(wide.Info.SourceLen, 10);
}

TEST(DateTimeConverters, MemoAndHeapText) {
  TBlob* blob = new TBlob();
  // Longer than the ten characters written next, so a leftover tail would show in the comparison.
  blob->WriteAnsiText("old text that is long");
  TSlot slot;
  slot.P = blob;
  TRun run(B<int32_t>(738886), false, 0);
  // A memo is reached through a slot that holds the blob's pointer, so Dest gets the address of
  // the slot. The length 0 passed above sets no limit.
  run.Info.Dest = slot.Address();
  run.Go(&C::DateToMemo);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(blob->ReadAnsiText(), "2024-01-01");
  run.Info.DestLen = 5;
  run.Go(&C::DateToMemo);
  EXPECT_EQ(run.Status, csStringTooLong);
  blob->Free();

  // An empty wide blob may still change its kind, and DateToMemo makes it an 8-bit one. Once it
  // holds data the kind is fixed and the opposite conversion throws.
  TBlob* empty = new TBlob(true);
  slot.P = empty;
  TRun e(B<int32_t>(738886), false, 0);
  e.Info.Dest = slot.Address();
  e.Go(&C::DateToMemo);
  EXPECT_FALSE(empty->GetIsUnicode());
  EXPECT_THROW(e.Go(&C::DateToWideMemo), EAssertionFailed);  // now an 8-bit memo with data
  empty->Free();
}

TEST(DateTimeConverters, BytesAndVariants) {
  TSQLTimeStampOffset tso = WithOffset(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 6}, 60);
  Bytes day = B<int32_t>(738886);
  // Byte targets copy the raw record and do not validate it, so day -5 passes. A var-bytes target
  // begins with a 16-bit length, low byte first, here 20 for the offset record.
  const TFixedCase cases[] = {
      {"date into 3 bytes", &C::DateToBytes, B<int32_t>(738886), false, csBinaryTooLong, std::nullopt, 3},
      {"date into 3 bytes cut", &C::DateToBytes, B<int32_t>(738886), true, csBinaryTooLong,
       Concat(Bytes(day.begin(), day.begin() + 3), Hex({Sentinel})), 3},
      {"offset into varbytes", &C::SQLTimeStampOffsetToVarBytes, B(tso), false, 0, Concat(Hex({20, 0}), B(tso)), 20},
      {"invalid values are copied as they are", &C::DateToBytes, B<int32_t>(-5), false, 0, B<int32_t>(-5), 4},
  };
  for (const auto& c : cases) CheckFixed(c);

  struct VCase {
    const char* Name;
    TDataConverter Conv;
    Bytes Source;
    bool Ignore;
    TConvertStatus Status;
    double Value;  // NaN: not written
  };
  // A variant date counts from day 693594: 738886 - 693594 = 45292, and noon adds 43200000 /
  // 86400000 = 0.5. Under ignore an invalid value becomes 0.0, which is that base day.
  const VCase vcases[] = {
      {"date", &C::DateToVariant, B<int32_t>(738886), false, 0, 45292.0},
      {"time", &C::TimeToVariant, B<int32_t>(43200000), false, 0, 0.5},
      {"datetime", &C::DateTimeToVariant, B<double>(63839793600000.0), false, 0, 45292.5},
      {"date 0", &C::DateToVariant, B<int32_t>(0), false, csInvalidDateTimeValue, std::nan("")},
      {"date 0 ignored", &C::DateToVariant, B<int32_t>(0), true, csInvalidDateTimeValue, 0.0},
      {"negative time", &C::TimeToVariant, B<int32_t>(-1), false, csInvalidDateTimeValue, std::nan("")},
      {"datetime day 0", &C::DateTimeToVariant, B<double>(0.0), true, csInvalidDateTimeValue, 0.0},
  };
  for (const VCase& c : vcases) {
    SCOPED_TRACE(c.Name);
    TVariantObject* obj = new TVariantObject();
    TSlot slot;
    slot.P = obj;
    TRun run(c.Source, c.Ignore);
    run.Info.Dest = slot.Address();
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, c.Status);
    // NaN does not even equal itself, so this marker can only be found with isnan.
    if (std::isnan(c.Value)) {
      EXPECT_TRUE(VarIsEmpty(obj->GetValue()));
    } else {
      EXPECT_EQ(VarType(obj->GetValue()), varDate);
      EXPECT_DOUBLE_EQ(obj->GetValue().AsDateTime(), c.Value);
    }
    obj->Free();
  }
}

}  // namespace
