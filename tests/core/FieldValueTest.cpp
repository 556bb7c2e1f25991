// Field values in record buffers: the exchange forms of GetField and
// PutField, dates and times with microseconds, and values as variants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "RecordSetTestData.h"
#include "core/LxFunctions.h"
#include "core/LxTimeStamp.h"
#include "core/MemData.h"
#include "platform/FmtBcd.h"

namespace {

// One record of a record set with the given fields, with complex values
// created.
class TOneRecord {
 public:
  // The order of these calls matters: Open comes before the buffer is allocated from the opened
  // store, InitRecord leaves the fields null, and only then are the complex values created inside
  // the record. The second argument of FData is an empty row list, so the tests work on this one
  // buffer and not on stored rows.
  explicit TOneRecord(std::vector<TColumn> columns) : FData(std::move(columns), {}) {
    FData.Open();
    FData.AllocRecBuf(FRec);
    FData.InitRecord(FRec);
    FData.CreateComplexFields(FRec, true);
  }
  // Runs before the members are destroyed, so FData is still there to release what it allocated.
  // The complex values go first because they are reached through the record buffer that is freed
  // after them.
  ~TOneRecord() {
    FData.FreeComplexFields(FRec, true);
    FData.FreeRecBuf(FRec);
  }
  TTableData& Data() { return FData; }
  void* Rec() { return FRec; }
  // The index is the position of the column in the list given to the constructor; the default
  // suits the many tests with a single field.
  TFieldDesc* Field(int32_t i = 0) { return FData.GetFields().GetItems(i); }
  Variant Get(int32_t i = 0) {
    Variant v;
    FData.GetFieldAsVariant(Field(i), FRec, v);
    return v;
  }
  void Put(const Variant& v, int32_t i = 0, bool noRound = false) { FData.PutFieldAsVariant(Field(i), FRec, v, noRound); }

 private:
  TTableData FData;
  // Allocated through FData and owned by this object. Variants and blobs written to a field are
  // reached through it, so a test must not use a blob pointer beyond the life of its TOneRecord.
  void* FRec = nullptr;
};

// Builds the result from the length GetField reports and not from a terminator, so a wrong length
// shows in the text. The '#' fill makes bytes that were counted but never written visible. The
// buffer has 64 bytes, so this is for short fields only; any negative destSize is passed on as -1.
std::string GetText(TOneRecord& r, int32_t i, int32_t& len, int32_t destSize = -1) {
  std::vector<char> buf(64, '#');
  bool blank;
  r.Data().GetField(r.Field(i), r.Rec(), buf.data(), len, false, blank, destSize < 0 ? -1 : destSize);
  return std::string(buf.data(), static_cast<size_t>(std::max(len, 0)));
}

// ---- GetField and PutField ---------------------------------------------------------

TEST(FieldAccess, GetFieldWithoutADestinationOnlyTestsForNull) {
  TOneRecord r({{"S", dtString, 10}});
  // Both outputs start with the opposite of what is expected, 99 and false, so the checks pass
  // only if the call sets them even though there is nowhere to copy to.
  int32_t len = 99;
  bool blank = false;
  r.Data().GetField(r.Field(), r.Rec(), nullptr, len, false, blank);
  EXPECT_TRUE(blank);
  EXPECT_EQ(len, 0);
}

TEST(FieldAccess, TextLongerThanTheFieldIsRefusedNotCut) {
  TOneRecord r({{"S", dtString, 10}, {"X", dtExtString, 10}, {"W", dtWideString, 3}});
  // A value that fits goes in first, so that the failed write below can be seen to leave "abc" in
  // place. Field 1 stays null for the same purpose.
  r.Data().PutField(r.Field(0), r.Rec(), "abc", 3);
  for (int32_t i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_THROW(r.Data().PutField(r.Field(i), r.Rec(), "123456789012345", 15), EConvertError);
  }
  int32_t len;
  EXPECT_EQ(GetText(r, 0, len), "abc") << "the record is unchanged";
  EXPECT_TRUE(r.Data().GetNull(r.Field(1), r.Rec()));
  // The length of wide text counts characters, not bytes: four characters are one too many for a
  // field of three, though a count of four bytes would be only two characters.
  EXPECT_THROW(r.Data().PutField(r.Field(2), r.Rec(), u"abcd", 4), EConvertError);
  // Exactly ten characters fit a field of length ten, so the limit is inclusive and the terminator
  // takes nothing from it. Eleven characters, written as a variant below, are refused and leave
  // these ten.
  r.Data().PutField(r.Field(0), r.Rec(), "1234567890", 10);
  EXPECT_EQ(GetText(r, 0, len), "1234567890");
  EXPECT_THROW(r.Put(Variant("12345678901")), EConvertError);
  EXPECT_EQ(r.Get().AsString(), "1234567890");
}

TEST(FieldAccess, TrimmingOfTrailingBlanks) {
  // The fifth value of the second column marks it as fixed-length text, which has a trimming
  // switch of its own. The loop runs with only the switch for variable text on, so "ab  " in field
  // 1 keeps its two blanks there.
  TOneRecord r({{"V", dtString, 10}, {"F", dtString, 10, 0, true}, {"E", dtExtString, 10}});
  r.Data().SetTrimVarChar(true);
  struct Case {
    int32_t field;
    const char* stored;
    const char* read;
  } cases[] = {{0, "ab  ", "ab"}, {0, "    ", ""}, {1, "ab  ", "ab  "}, {2, "xy \0", "xy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // The length is given as 4 instead of being taken from the text, so that the zero byte written
    // out in "xy \0" is stored as the fourth character. Reading it back must drop the zero as well
    // as the blank before it to give "xy".
    r.Data().PutField(r.Field(c.field), r.Rec(), c.stored, 4);
    int32_t len;
    EXPECT_EQ(GetText(r, c.field, len), c.read);
    EXPECT_EQ(len, static_cast<int32_t>(std::strlen(c.read)));
  }
  // The value is written again after the switch is turned on, and then read through both GetField
  // and the variant form, which must agree on the trimmed text.
  r.Data().SetTrimFixedChar(true);
  r.Data().PutField(r.Field(1), r.Rec(), "ab  ", 4);
  int32_t len;
  EXPECT_EQ(GetText(r, 1, len), "ab");
  EXPECT_EQ(r.Get(1).AsString(), "ab");
}

TEST(FieldAccess, FixedBytesAreZeroFilled) {
  TOneRecord r({{"B", dtBytes, 8}});
  r.Data().PutField(r.Field(), r.Rec(), "\x01\x02\x03", 3);
  uint8_t out[8];
  // With 0xAA in the destination, the five zeros after the data can only come from GetField. The
  // reported length stays 3, the number of bytes written, although all 8 bytes of the field are
  // delivered.
  std::memset(out, 0xAA, sizeof out);
  int32_t len;
  bool blank;
  r.Data().GetField(r.Field(), r.Rec(), out, len, false, blank);
  EXPECT_EQ(len, 3);
  const uint8_t expected[8] = {1, 2, 3, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);
}

TEST(FieldAccess, ExchangeFormsOfNumbers) {
  TOneRecord r({{"S", dtSingle}, {"U", dtUInt32}, {"F", dtFloat, 0, 2}});
  // A dtSingle field is written from and read into an 8-byte double. 1.5 has an exact 32-bit form,
  // so it returns unchanged, while 1e300 below has none and must be refused instead of becoming an
  // infinity.
  double d = 1.5;
  r.Data().PutField(r.Field(0), r.Rec(), &d, 8);
  double out = 0;
  int32_t len;
  bool blank;
  r.Data().GetField(r.Field(0), r.Rec(), &out, len, false, blank);
  EXPECT_EQ(out, 1.5);
  d = 1e300;
  EXPECT_THROW(r.Data().PutField(r.Field(0), r.Rec(), &d, 8), EConvertError) << "beyond a 32-bit float";
  // The value is above 2147483647, the largest signed 32-bit number. Had it been treated as signed
  // on the way, the 64-bit result would be -294967296.
  uint32_t u = 4000000000u;
  r.Data().PutField(r.Field(1), r.Rec(), &u, 4);
  int64_t wide = 0;
  r.Data().GetField(r.Field(1), r.Rec(), &wide, len, false, blank);
  EXPECT_EQ(wide, 4000000000LL);

  // The inputs with three decimals are exact in binary, so they are true halves at scale 2. 1.125
  // gives 1.13, where rounding half to even would give 1.12, and -2.375 gives -2.38, so halves
  // move away from zero. With noRound the third decimal survives in spite of the scale.
  struct Case {
    double in;
    bool noRound;
    double stored;
  } cases[] = {{1.125, false, 1.13}, {-2.375, false, -2.38}, {3.0, false, 3.0}, {1.125, true, 1.125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    r.Data().PutField(r.Field(2), r.Rec(), &c.in, 8, false, c.noRound);
    r.Data().GetField(r.Field(2), r.Rec(), &out, len, false, blank);
    EXPECT_EQ(out, c.stored);
  }
}

TEST(FieldAccess, LineFeedsExpandWithoutCutting) {
  class TLineFeeds : public TTableData {
   public:
    using TTableData::TTableData;
    // This answer is the one difference from the plain TTableData used by TOneRecord, which is why
    // the record is set up by hand here. The expansion of line feeds is checked with the flag on.
    bool GetConnectionFlag() override { return true; }
  };
  TLineFeeds data({{"S", dtString, 3}, {"W", dtExtWideString, 10}}, {});
  data.Open();
  void* rec;
  data.AllocRecBuf(rec);
  data.InitRecord(rec);
  // Three characters fill the field completely. They are stored as given and only become four when
  // read, so the length limit of the field applies to the unexpanded text.
  data.PutField(data.GetFields().GetItems(0), rec, "a\nb", 3);
  char out[16];
  int32_t len;
  bool blank;
  // The destination size is passed explicitly because the expanded text is longer than the field.
  // It counts bytes, as the wide read further down shows by passing sizeof wide, 64, for 32
  // characters.
  data.GetField(data.GetFields().GetItems(0), rec, out, len, false, blank, sizeof out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(len)), "a\r\nb");
  EXPECT_EQ(len, 4);
  EXPECT_EQ(out[4], 0);
  // The size counts the expanded text and its terminator: 'a', '\r', '\n' and 'b' make four, plus
  // one. A caller can therefore size a buffer from it, which Length + 1 = 4 does not allow here.
  EXPECT_EQ(data.GetFieldValueSize(data.GetFields().GetItems(0), rec), 5);
  // A buffer sized by the field (Length + 1) cannot take the expansion.
  EXPECT_THROW(data.GetField(data.GetFields().GetItems(0), rec, out, len, false, blank), Exception);
  data.PutField(data.GetFields().GetItems(0), rec, "a\r\n", 3);
  data.GetField(data.GetFields().GetItems(0), rec, out, len, false, blank, sizeof out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(len)), "a\r\n") << "a pair stays as it is";

  // Two single line feeds each gain a carriage return and the pair after them is kept, so five
  // stored characters read as 2 + 2 + 2 + 1 = 7. An expansion that looked only at '\n' would
  // double the '\r' of the pair.
  data.PutField(data.GetFields().GetItems(1), rec, u"\n\n\r\nx", 5);
  char16_t wide[32];
  data.GetField(data.GetFields().GetItems(1), rec, wide, len, false, blank, sizeof wide);
  EXPECT_EQ(std::u16string(wide, static_cast<size_t>(len)), u"\r\n\r\n\r\nx");
  data.FreeComplexFields(rec, true);
  data.FreeRecBuf(rec);
}

TEST(FieldAccess, ANullBlobWithDataReadsAsNotNull) {
  TOneRecord r({{"M", dtMemo}});
  EXPECT_TRUE(r.Data().GetNull(r.Field(), r.Rec()));
  // The text goes in through the blob itself and not through PutField. GetNull must then look at
  // the blob's content, and the check of the indicator byte has to come after that call, as the
  // message there tells.
  r.Data().GetBlob(r.Field(), r.Rec())->WriteAnsiText("text");
  EXPECT_FALSE(r.Data().GetNull(r.Field(), r.Rec()));
  // The null indicators follow the field data, so the byte at GetDataSize belongs to the first
  // field; 0 means not null.
  EXPECT_EQ(static_cast<uint8_t*>(r.Rec())[r.Data().GetDataSize()], 0) << "the indicator was cleared";
  EXPECT_EQ(r.Data().GetBlobSize(r.Field(), r.Rec()), 4);
  // With the third argument true, the same four characters count two bytes each.
  EXPECT_EQ(r.Data().GetBlobSize(r.Field(), r.Rec(), true), 8);
  // Setting null has to empty the blob too. Data left in it would make the field read as not null
  // again, as the start of this test shows.
  r.Data().SetNull(r.Field(), r.Rec(), true);
  EXPECT_EQ(r.Data().GetBlob(r.Field(), r.Rec())->GetSize(), 0) << "null clears the blob";
  EXPECT_EQ(r.Data().GetBlobSize(r.Field(), r.Rec()), 0);
  TOneRecord notBlob({{"A", dtInt32}});
  EXPECT_THROW(notBlob.Data().GetBlob(notBlob.Field(), notBlob.Rec()), Exception);
}

TEST(FieldAccess, DatesAsDayNumbers) {
  TOneRecord r({{"D", dtDate}});
  // Day 1 is the first of January of year 1, and 693594 is 1899-12-30, the zero of TDateTime, so
  // the list covers both ends of the range and the point where the stored sign changes. The order
  // matters, since the check after the loop looks at the last day written.
  for (int32_t day : {693594, 693595, 1, 3652059}) {
    SCOPED_TRACE(day);
    r.Data().PutField(r.Field(), r.Rec(), &day, 4);
    int32_t out = 0, len;
    bool blank;
    r.Data().GetField(r.Field(), r.Rec(), &out, len, false, blank);
    EXPECT_EQ(out, day);
  }
  double stored;
  // The record itself holds a TDateTime and not the day number: 3652059 - 693594 = 2958465. The
  // bytes are copied out because a field's offset need not be aligned for a double.
  std::memcpy(&stored, static_cast<uint8_t*>(r.Rec()) + r.Field()->GetDataOffset(), 8);
  EXPECT_EQ(stored, 2958465.0);
  // Day numbers start at 1, so zero is the nearest value below the range.
  int32_t bad = 0;
  EXPECT_THROW(r.Data().PutField(r.Field(), r.Rec(), &bad, 4), EConvertError);
}

TEST(FieldAccess, VariableBytesCarryTheirLength) {
  TOneRecord r({{"V", dtVarBytes, 4}, {"X", dtExtVarBytes, 6}});
  // The first two bytes are the length, low byte first, and the data follows. PutField takes the
  // count from there, which is why the length argument is 0. On reading, len is 3, the data alone,
  // while the destination again receives the prefix and the data, 5 bytes together.
  const uint8_t in[] = {3, 0, 'a', 'b', 'c'};
  for (int32_t i : {0, 1}) {
    r.Data().PutField(r.Field(i), r.Rec(), in, 0);
    uint8_t out[8] = {};
    int32_t len;
    bool blank;
    r.Data().GetField(r.Field(i), r.Rec(), out, len, false, blank);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(std::memcmp(out, in, 5), 0);
  }
  // The prefix announces five bytes for a field that holds four, so the refusal must rest on the
  // prefix, the passed length being 0 here too.
  const uint8_t tooLong[] = {5, 0, 1, 2, 3, 4, 5};
  EXPECT_THROW(r.Data().PutField(r.Field(0), r.Rec(), tooLong, 0), EConvertError);
}

// ---- dates and times with microseconds -----------------------------------------------

TEST(DateTimeMicroseconds, KindsOfTheInternalForms) {
  // 2024-02-29 13:14:15.123456
  const int64_t us = (static_cast<int64_t>(DayNumber(2024, 2, 29)) * 86400 + 13 * 3600 + 14 * 60 + 15) * 1000000 + 123456;
  // The microseconds count from day zero of the day numbering, not from 1899, so
  // MicrosecondsToDateTime has to shift them by 693594 days. Each kind below needs a variable of
  // its own width: int64_t for the microsecond kinds, double for dtkDateTime, int32_t for dtkTime
  // and dtkDate.
  const TDateTime dt = MicrosecondsToDateTime(us);
  int64_t back;
  TData::DateTimeToInternal(&dt, &back, dtkDateTimeUSec);
  EXPECT_EQ(back, us);
  TData::DateTimeToInternal(&dt, &back, dtkTimeUSec);
  EXPECT_EQ(back, (13 * 3600 + 14 * 60 + 15) * 1000000LL + 123456);
  double ms;
  TData::DateTimeToInternal(&dt, &ms, dtkDateTime);
  EXPECT_EQ(ms, static_cast<double>((us + 500) / 1000));
  int32_t msOfDay, day;
  TData::DateTimeToInternal(&dt, &msOfDay, dtkTime);
  EXPECT_EQ(msOfDay, (13 * 3600 + 14 * 60 + 15) * 1000 + 123);
  TData::DateTimeToInternal(&dt, &day, dtkDate);
  EXPECT_EQ(day, DayNumber(2024, 2, 29));
  // Half a millisecond rounds away from zero.
  const TDateTime half = MicrosecondsToDateTime(86400000000LL * 693594 + 1500);
  // The value is 1.5 milliseconds after midnight on the zero day of TDateTime. So close to zero
  // the double is precise enough for the half to be recognised, and the result is 2.
  TData::DateTimeToInternal(&half, &msOfDay, dtkTime);
  EXPECT_EQ(msOfDay, 2);
  // And back.
  TDateTime out;
  TData::InternalToDateTime(&us, &out, dtkDateTimeUSec);
  EXPECT_EQ(out, dt);
  const int64_t timeUs = 45296123456;  // 12:34:56.123456
  // The result is compared after converting it back and not as a double, because most fractions of
  // a day have no exact binary form. Whole microseconds must survive the trip.
  TData::InternalToDateTime(&timeUs, &out, dtkTimeUSec);
  TData::DateTimeToInternal(&out, &back, dtkTimeUSec);
  EXPECT_EQ(back, timeUs);
  const int32_t negative = -1;
  EXPECT_THROW(TData::InternalToDateTime(&negative, &out, dtkTime), EConvertError);
  // Before 1899 the time of day counts forward from the date's midnight.
  const TDateTime early = -1.25;
  // The whole part -1 is 1899-12-29 and the fraction .25 means a quarter of a day after its
  // midnight, 06:00. Treating -1.25 as a point on a continuous line would give 18:00.
  TData::DateTimeToInternal(&early, &back, dtkTimeUSec);
  EXPECT_EQ(back, 6 * 3600 * 1000000LL);
}

TEST(DateTimeMicroseconds, TheRecordStoreKeepsThem) {
  TOneRecord r({{"T", dtTime}, {"D", dtDateTime}});
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937_64 random(42);
  // Every day whose TDateTime lies within +-65536: 1720-07-26 .. 2079-06-04.
  const int64_t first = static_cast<int64_t>(DayNumber(1720, 7, 26)) * 86400000000LL;
  // Below 65536 days the step of a double is at most 2^-37 day, about 0.63 microseconds. The
  // rounding error is then at most 0.32 microseconds, less than half of one, so each microsecond
  // in this range can be recovered exactly. The two assertions that follow tie the calendar dates
  // to that limit.
  const int64_t last = static_cast<int64_t>(DayNumber(2079, 6, 4)) * 86400000000LL + 86399999999LL;
  ASSERT_EQ(DayNumber(1720, 7, 26), 693594 - 65535);
  ASSERT_EQ(DayNumber(2079, 6, 4), 693594 + 65535);
  for (int i = 0; i < 20000; ++i) {
    int64_t us = std::uniform_int_distribution<int64_t>(first, last)(random);
    // The first two rounds force the ends of the range, which random picks would hardly ever hit.
    if (i == 0) us = first;
    if (i == 1) us = last;
    const int64_t timeUs = us % 86400000000LL;
    r.Put(VarFromDateTime(MicrosecondsToDateTime(us)), 1);
    r.Put(VarFromDateTime(static_cast<double>(timeUs) / 86400000000.0), 0);
    int64_t back;
    ASSERT_TRUE(DateTimeToMicroseconds(r.Get(1).AsDateTime(), back));
    ASSERT_EQ(back, us) << "date-time";
    ASSERT_TRUE(DateTimeToMicroseconds(r.Get(0).AsDateTime(), back));
    // A time field reads back with the zero date of TDateTime, which is day 693594 in this count,
    // so those days are taken off before comparing with the time of day.
    ASSERT_EQ(back - 693594LL * 86400000000LL, timeUs) << "time";
    // A byte copy of the record keeps them as well.
    void* copy;
    r.Data().AllocRecBuf(copy);
    // Copying the bytes is enough since both values lie in the record itself; for the same reason
    // the copy is freed without FreeComplexFields. With heap or blob fields, the two buffers would
    // share their values.
    std::memcpy(copy, r.Rec(), static_cast<size_t>(r.Data().GetRecordSize()));
    Variant v;
    r.Data().GetFieldAsVariant(r.Field(1), copy, v);
    r.Data().FreeRecBuf(copy);
    ASSERT_TRUE(DateTimeToMicroseconds(v.AsDateTime(), back));
    ASSERT_EQ(back, us);
  }
  // Far from 1899 a double holds no finer than its own grid.
  const int64_t far = static_cast<int64_t>(DayNumber(9999, 12, 31)) * 86400000000LL + 86399999000LL;
  // At about 2958465 days the step of a double is 2^-31 day, roughly 40 microseconds, so the value
  // may move by half a step. That is where the bound of 20 comes from.
  r.Put(VarFromDateTime(MicrosecondsToDateTime(far)), 1);
  int64_t back;
  ASSERT_TRUE(DateTimeToMicroseconds(r.Get(1).AsDateTime(), back));
  EXPECT_LE(std::llabs(back - far), 20);
}

TEST(DateTimeMicroseconds, SQLTimeStampsCarryThemAsTheyAre) {
  TOneRecord r({{"S", dtSQLTimeStamp}, {"D", dtDateTime}});
  // The fraction 999999 would carry into the next second if it were cut down to milliseconds and
  // rounded. The year 2031 lies within 65536 days of 1899, so the detour through the date-time
  // field keeps the microsecond as well.
  const TSQLTimeStamp ts{2031, 7, 8, 9, 10, 11, 999999};
  r.Put(VarSQLTimeStampCreate(ts), 0);
  const TSQLTimeStamp back = VarToSQLTimeStamp(r.Get(0));
  EXPECT_EQ(CompareSQLTimeStamps(back, ts), 0);
  r.Put(VarSQLTimeStampCreate(ts), 1);
  const TSQLTimeStamp viaDateTime = DateTimeToSQLTimeStamp(r.Get(1).AsDateTime());
  EXPECT_EQ(CompareSQLTimeStamps(viaDateTime, ts), 0);
}

// ---- values as variants ------------------------------------------------------------

struct TVariantCase {
  const char* Name;
  TColumn Column;
  Variant In;
  Variant Out;              // what reads back (Empty: the same as In)
  // Null means the write must succeed.
  const char* Error = nullptr;  // a substring of the failure's message
};

// Wraps a list of bytes as a byte array variant, the form that the bytes and blob fields take and
// return.
Variant Bytes(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> v(bytes);
  return BytesToVarArray(v.data(), v.size());
}

std::vector<TVariantCase> VariantCases() {
  // Some inputs sit where a shortcut would fail. 65536 has zeros in its low 16 bits and 0.5 has no
  // whole part, yet both must be true as Booleans. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so 9007199254740992 is the nearest result. Ten bytes are too many for dtBytes of
  // size 8 but not for dtExtVarBytes of the same size.
  return {
      {"text to string", {"F", dtString, 10}, Variant("hello"), Variant()},
      {"number to string", {"F", dtString, 10}, Variant(42), Variant("42")},
      {"text to heap string", {"F", dtExtString, 10}, Variant("heap"), Variant()},
      {"text to wide string", {"F", dtWideString, 10}, Variant(u"wide"), Variant()},
      {"too long for the string", {"F", dtString, 3}, Variant("four"), Variant(), "too long"},
      {"too long for the wide string", {"F", dtExtWideString, 3}, Variant(u"four"), Variant(), "too long"},
      {"int16 text in range", {"F", dtInt16}, Variant("-32768"), Variant(int16_t{-32768})},
      {"int16 text out of range", {"F", dtInt16}, Variant("70000"), Variant(), "out of range"},
      {"int16 number out of range", {"F", dtInt16}, Variant(70000), Variant(), "out of range"},
      {"uint16 from a negative number", {"F", dtUInt16}, Variant(-1), Variant(), "out of range"},
      {"int32 from text", {"F", dtInt32}, Variant("123"), Variant(int32_t{123})},
      {"int32 from a float rounds", {"F", dtInt32}, Variant(2.5), Variant(int32_t{2})},
      {"int32 from a large float", {"F", dtInt32}, Variant(3e9), Variant(), "out of range"},
      {"int32 from bad text", {"F", dtInt32}, Variant("12x"), Variant(), "invalid integer"},
      {"int32 refuses a Boolean", {"F", dtInt32}, Variant(true), Variant(), "Cannot convert type"},
      {"uint32 from a 64-bit number", {"F", dtUInt32}, Variant(4294967295LL), Variant(uint32_t{4294967295u})},
      {"uint32 beyond its range", {"F", dtUInt32}, Variant(4294967296LL), Variant(), "out of range"},
      {"int64 from text beyond 32 bits", {"F", dtInt64}, Variant("9223372036854775807"),
       Variant(9223372036854775807LL)},
      {"int64 from text beyond 64 bits", {"F", dtInt64}, Variant("9223372036854775808"), Variant(), "out of range"},
      {"uint64 from its largest text", {"F", dtUInt64}, Variant("18446744073709551615"),
       Variant(18446744073709551615ULL)},
      {"uint64 from a negative", {"F", dtUInt64}, Variant(-5), Variant(), "out of range"},
      {"int8 in range", {"F", dtInt8}, Variant(-128), Variant(int8_t{-128})},
      {"int8 out of range", {"F", dtInt8}, Variant(200), Variant(), "out of range"},
      {"uint8 in range", {"F", dtUInt8}, Variant(200), Variant(uint8_t{200})},
      {"Boolean from 2", {"F", dtBoolean}, Variant(2), Variant(true)},
      {"Boolean from 65536", {"F", dtBoolean}, Variant(65536), Variant(true)},
      {"Boolean from 0.5", {"F", dtBoolean}, Variant(0.5), Variant(true)},
      {"Boolean from zero", {"F", dtBoolean}, Variant(0), Variant(false)},
      {"Boolean from the text false", {"F", dtBoolean}, Variant("false"), Variant(false)},
      {"float rounded to its scale", {"F", dtFloat, 0, 2}, Variant(1.125), Variant(1.13)},
      {"float text rounded to its scale", {"F", dtFloat, 0, 2}, Variant("2.675"), Variant(2.68)},
      {"an integer is not rounded", {"F", dtFloat, 0, 2}, Variant(9007199254740993LL), Variant(9007199254740992.0)},
      {"single", {"F", dtSingle}, Variant(0.25), Variant(0.25f)},
      {"single out of range", {"F", dtSingle}, Variant(1e300), Variant(), "out of range"},
      {"extended", {"F", dtExtended}, Variant(1.5), Variant(1.5)},
      {"currency field", {"F", dtCurrency}, Variant(12.34), Variant(12.34)},
      {"bcd", {"F", dtBCD}, Variant(1.5), VarFromCurrency(15000)},
      {"fmt bcd from text", {"F", dtFMTBCD}, Variant("-12.345"), VarFMTBcdCreate(StrToBcd("-12.345"))},
      {"date keeps only its day", {"F", dtDate}, VarFromDateTime(45000.75), VarFromDateTime(45000.0)},
      {"time keeps only its time", {"F", dtTime}, VarFromDateTime(45000.75), VarFromDateTime(0.75)},
      {"date-time from text", {"F", dtDateTime}, Variant("2024-01-02 03:04:05"),
       VarFromDateTime(EncodeDate(2024, 1, 2) + EncodeTime(3, 4, 5, 0))},
      {"guid", {"F", dtGuid, 38}, Variant("{01234567-89AB-CDEF-0123-456789ABCDEF}"), Variant()},
      {"bytes", {"F", dtBytes, 8}, Bytes({1, 2, 3}), Variant()},
      {"bytes too long", {"F", dtBytes, 8}, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Variant(), "Invalid data size"},
      {"bytes from text", {"F", dtVarBytes, 8}, Variant("abc"), Variant(), "Invalid VType"},
      {"heap bytes take any length", {"F", dtExtVarBytes, 8}, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Variant()},
      {"memo", {"F", dtMemo}, Variant("memo text"), Variant()},
      {"wide memo", {"F", dtWideMemo}, Variant(u"wide memo"), Variant()},
      {"blob from bytes", {"F", dtBlob}, Bytes({0, 255, 7}), Variant()},
      {"variant", {"F", dtVariant}, Variant(3.5), Variant()},
      {"object types refuse", {"F", dtObject}, Variant(1), Variant(), "Cannot convert type"},
  };
}

bool SameVariant(const Variant& a, const Variant& b) {
  // Arrays are compared by their bytes, so their bounds don't matter; an array never equals a
  // plain value.
  if (VarIsArray(a) || VarIsArray(b)) return VarIsArray(a) && VarIsArray(b) && VarArrayToBytes(a) == VarArrayToBytes(b);
  return VarType(a) == VarType(b) && a == b;
}

TEST(FieldVariants, WriteThenRead) {
  for (const TVariantCase& c : VariantCases()) {
    SCOPED_TRACE(c.Name);
    // A new record for each case starts with a null field. That is what lets the failure branch
    // prove, by finding null, that a refused value left nothing behind.
    TOneRecord r({c.Column});
    if (c.Error) {
      try {
        r.Put(c.In);
        ADD_FAILURE() << "accepted";
      } catch (const Exception& e) {
        EXPECT_NE(e.GetMessage().find(c.Error), std::string::npos) << e.GetMessage();
      }
      EXPECT_TRUE(r.Data().GetNull(r.Field(), r.Rec())) << "the record is unchanged";
      continue;
    }
    r.Put(c.In);
    // Empty stands for "the same as In", so a case cannot use Out to expect an Empty variant.
    const Variant& expected = VarIsEmpty(c.Out) ? c.In : c.Out;
    const Variant got = r.Get();
    EXPECT_TRUE(SameVariant(got, expected)) << VarTypeAsText(VarType(got)) << " " << VarToStr(got) << ", expected "
                                            << VarTypeAsText(VarType(expected)) << " " << VarToStr(expected);
  }
}

TEST(FieldVariants, NullAndEmptyMakeTheFieldNull) {
  TOneRecord r({{"A", dtInt32}});
  r.Put(Variant(5));
  r.Put(VarNull());
  EXPECT_TRUE(VarIsNull(r.Get()));
  // The 5 is written again so that Empty has a value to remove; otherwise the null left by the
  // step before would satisfy the check.
  r.Put(Variant(5));
  r.Put(Variant());
  EXPECT_TRUE(VarIsNull(r.Get()));
}

TEST(FieldVariants, TypesWithoutAVariantFormRaiseWithTheirCode) {
  TOneRecord r({{"X", dtExtBytes}});
  // A null field would read as a Null variant without any conversion, so the indicator is cleared
  // by hand to reach the refusal of the type.
  static_cast<uint8_t*>(r.Rec())[r.Data().GetDataSize()] = 0;  // not null
  try {
    Variant v;
    r.Data().GetFieldAsVariant(r.Field(), r.Rec(), v);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.GetMessage(), "Cannot convert type 29");
  }
}

TEST(FieldVariants, ADamagedLengthIsNeverReadPastTheSlot) {
  TOneRecord r({{"S", dtString, 4}, {"X", dtExtString, 4}});
  r.Put(Variant("abcd"), 0);
  r.Put(Variant("abcd"), 1);
  for (int32_t i : {0, 1}) {
    SCOPED_TRACE(i);
    // The slot of both kinds begins with a length word. 60000 is far beyond the four characters of
    // the field, and each way of reading below must check it before using it to copy.
    WriteSlotWord(static_cast<uint8_t*>(r.Rec()) + r.Field(i)->GetOffset(), 60000);
    EXPECT_THROW(r.Get(i), EAssertionFailed);
    Variant raw;
    EXPECT_THROW(r.Data().GetFieldAsVariantRaw(r.Field(i), r.Rec(), raw), EAssertionFailed);
    char out[8];
    int32_t len;
    bool blank;
    EXPECT_THROW(r.Data().GetField(r.Field(i), r.Rec(), out, len, false, blank, sizeof out), EAssertionFailed);
    // The true length goes back before the next field is damaged and before the destructor frees
    // the values of the record.
    WriteSlotWord(static_cast<uint8_t*>(r.Rec()) + r.Field(i)->GetOffset(), 4);
  }
}

TEST(FieldVariants, AnEmptyGuidReadsAsZeros) {
  TOneRecord r({{"G", dtGuid, 38}});
  r.Put(Variant(""));
  EXPECT_EQ(r.Get().AsString(), "{00000000-0000-0000-0000-000000000000}");
}

TEST(FieldVariants, ByteArraysCountFromTheirLowBound) {
  TOneRecord r({{"B", dtVarBytes, 8}, {"X", dtExtVarBytes, 8}});
  // The bounds are 1 to 4, and the element at i holds 10 * i. Code that counted from 0 would miss
  // an element or shift the rest.
  Variant oneBased = VarArrayCreate({1, 4}, varByte);
  for (int32_t i = 1; i <= 4; ++i) VarArrayPut(oneBased, Variant(static_cast<uint8_t>(i * 10)), {i});
  r.Put(oneBased, 0);
  r.Put(oneBased, 1);
  const std::vector<uint8_t> expected{10, 20, 30, 40};
  EXPECT_EQ(VarArrayToBytes(r.Get(0)), expected);
  EXPECT_EQ(VarArrayToBytes(r.Get(1)), expected);
  // A reference to the array is followed.
  Variant ref = VarFromByRef(varVariant, &oneBased);
  // Field 0 still holds the expected four bytes from the direct write, so it is overwritten first;
  // otherwise a reference that was ignored would go unnoticed.
  r.Put(Bytes({1}), 0);
  r.Put(ref, 0);
  EXPECT_EQ(VarArrayToBytes(r.Get(0)), expected);
}

TEST(FieldVariants, ByteArraysIntoBlobsAndMemosAreStoredAsTheBytes) {
  TOneRecord r({{"B", dtBlob}, {"M", dtMemo}, {"W", dtWideMemo}});
  const std::vector<uint8_t> raw{0x00, 0xFF, 0xC3, 0x28, 0x41};  // not UTF-8, with a zero byte
  // The memo fields must not convert the array as text. Five bytes are not even a whole number of
  // UTF-16 units, and the wide memo still has to keep them.
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    r.Put(BytesToVarArray(raw.data(), raw.size()), i);
    EXPECT_EQ(r.Data().GetBlob(r.Field(i), r.Rec())->GetAsBytes(), raw);
  }
}

TEST(FieldVariants, TimeStampsWithAnOffsetKeepIt) {
  TOneRecord r({{"T", dtSQLTimeStampOffset}, {"P", dtSQLTimeStamp}});
  TSQLTimeStampOffset tso{2024, 3, 4, 5, 6, 7, 890123, 5, 30};
  Variant in;
  {
    // The variant type's own copy makes the variant.
    TSQLTimeStampOffsetData data(tso);
    // The holder only points at data, and both end with this block, while in is used long after
    // it. VarDataCopy gives in a copy of its own, and the plain TVarData frees nothing when it
    // goes.
    TVarData holder{};
    holder.VType = VarSQLTimeStampOffset();
    holder.VPointer = &data;
    VarDataCopy(in.Data(), holder);
  }
  r.Put(in, 0);
  const Variant out = r.Get(0);
  ASSERT_EQ(VarType(out), VarSQLTimeStampOffset());
  // The reference points into the variant out, which therefore has to stay alive and unchanged
  // while back is used.
  const TSQLTimeStampOffset& back = static_cast<const TSQLTimeStampOffsetData*>(out.Data().VPointer)->GetTimeStamp();
  EXPECT_EQ(std::memcmp(&back, &tso, sizeof tso), 0);
  // Into a field without an offset: the local time as written.
  r.Put(in, 1);
  const TSQLTimeStamp plain = VarToSQLTimeStamp(r.Get(1));
  // The written time is 05:06 at +5:30. Converting it to UTC would give 23:36 of the day before,
  // so hour 5 shows that only the offset was dropped.
  EXPECT_EQ(plain.Hour, 5);
  EXPECT_EQ(plain.Fractions, 890123u);
  // A value without an offset gets the local offset of its instant, never
  // what the slot held before.
  r.Put(VarSQLTimeStampCreate(TSQLTimeStamp{2024, 1, 15, 12, 0, 0, 0}), 0);
  const Variant local = r.Get(0);
  const TSQLTimeStampOffset& l = static_cast<const TSQLTimeStampOffsetData*>(local.Data().VPointer)->GetTimeStamp();
  EXPECT_EQ(l.Day, 15);
  // The expected offset comes from the machine's own zone for that noon, so the check holds
  // wherever it runs. The slot held +5:30 until now, which would remain if only the time were
  // overwritten.
  EXPECT_EQ(SQLTimeStampOffsetMinutes(l) * 60,
            GetUtcOffsetAtLocalTime(true, EncodeDate(2024, 1, 15) + 0.5));
}

TEST(FieldVariants, OldValuesOfAnEditedMemo) {
  TOneRecord r({{"M", dtMemo}});
  r.Put(Variant("before"));
  TBlob* blob = r.Data().GetBlob(r.Field(), r.Rec());
  // This call stands between the two writes: the value present here, "before", is what the reads
  // of old values below return.
  blob->CancelRollback();
  r.Put(Variant("after"));
  Variant old;
  r.Data().GetFieldAsVariant(r.Field(), r.Rec(), old, true);
  EXPECT_EQ(old.AsString(), "before");
  EXPECT_EQ(r.Get().AsString(), "after");
  // The last argument selects the old value, so the sizes differ by one: six characters for
  // "before" and five for "after".
  EXPECT_EQ(r.Data().GetBlobSize(r.Field(), r.Rec(), false, true), 6);
  EXPECT_EQ(r.Data().GetBlobSize(r.Field(), r.Rec()), 5);
}

}  // namespace
