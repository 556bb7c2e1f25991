#include <gtest/gtest.h>

#include "ConvertTestUtil.h"
#include "platform/FmtBcd.h"

namespace {

using namespace convtest;
using C = TDataConverters;

// A run whose source is a variant object holding v.
struct TVariantRun : TRun {
  TVariantObject* Object;
  TSlot Slot;
  TVariantRun(const Variant& v, bool ignore, int32_t destLen = 0, int32_t destScale = 0)
      : TRun(Bytes{}, ignore, destLen, destScale), Object(new TVariantObject()) {
    Object->SetValue(v);
    Slot.P = Object;
    Info.Source = Slot.Address();
  }
  ~TVariantRun() { Object->Free(); }
};

struct TCase {
  const char* Name;
  TDataConverter Conv;
  Variant V;
  bool Ignore;
  TConvertStatus Status;
  std::optional<Bytes> Dest;
  int32_t DestLen = 0;
};

TEST(VariantConverters, Numbers) {
  const TCase cases[] = {
      {"200 to int8", &C::VariantToInt8, Variant(int32_t(200)), false, csValueOutOfRange, std::nullopt},
      {"200 to int8 clamped", &C::VariantToInt8, Variant(int32_t(200)), true, csValueOutOfRange, B<int8_t>(127)},
      {"text 12", &C::VariantToInt8, Variant(std::string("12")), false, 0, B<int8_t>(12)},
      {"text abc", &C::VariantToInt8, Variant(std::string("abc")), false, csInvalidIntegerValue, std::nullopt},
      {"text abc ignored", &C::VariantToInt8, Variant(std::string("abc")), true, csInvalidIntegerValue,
       B<int8_t>(0)},
      {"-1 to uint32", &C::VariantToUInt32, Variant(int32_t(-1)), true, csValueOutOfRange, B<uint32_t>(0)},
      {"5000000000 to uint32", &C::VariantToUInt32, Variant(int64_t(5000000000)), true, csValueOutOfRange,
       B<uint32_t>(4294967295u)},
      {"null to int32", &C::VariantToInt32, VarNull(), false, csInvalidIntegerValue, std::nullopt},
      {"int64", &C::VariantToInt64, Variant(int64_t(INT64_MIN)), false, 0, B<int64_t>(INT64_MIN)},
      {"uint64", &C::VariantToUInt64, Variant(uint64_t(UINT64_MAX)), false, 0, B<uint64_t>(UINT64_MAX)},
      {"double to single", &C::VariantToSingle, Variant(0.5), false, 0, B<float>(0.5f)},
      {"text to float", &C::VariantToFloat, Variant(std::string("abc")), true, csInvalidNumericValue,
       B<double>(0.0)},
      {"extended", &C::VariantToExtended, Variant(int32_t(3)), false, 0, Ext(3.0L)},
      {"bcd", &C::VariantToBCD, Variant(1.25), false, 0, B<int64_t>(12500)},
      {"bcd fraction", &C::VariantToBCD, Variant(1.23456), false, csFractionTruncated, std::nullopt},
      {"bcd bad ignored", &C::VariantToBCD, Variant(std::string("x")), true, csInvalidNumericValue, B<int64_t>(0)},
      {"boolean", &C::VariantToBoolean, Variant(std::string("true")), false, 0, B<int16_t>(-1)},
      {"boolean bad", &C::VariantToBoolean, Variant(std::string("maybe")), false, csInvalidBooleanValue,
       std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVariantRun run(c.V, c.Ignore, c.DestLen);
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, c.Status);
    if (c.Dest)
      EXPECT_EQ(run.Prefix(c.Dest->size()), *c.Dest);
    else
      EXPECT_TRUE(run.Untouched());
  }
}

TEST(VariantConverters, DecimalsKeepTheirDigits) {
  struct Case {
    const char* Name;
    Variant V;
    const char* Text;
  };
  const Case cases[] = {
      {"int64", Variant(int64_t(9223372036854775807)), "9223372036854775807"},
      {"decimal", VarFMTBcdCreate(StrToBcd("12345678901234567890.12", InvariantFormatSettings())),
       "12345678901234567890.12"},
      {"currency", VarFromCurrency(12345), "1.2345"},
      {"double", Variant(0.1), "0.1"},
      {"text", Variant(std::string("2.5")), "2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVariantRun run(c.V, false, 0, 0);
    run.Go(&C::VariantToFMTBCD);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(BcdToStr(run.As<TBcd>(), InvariantFormatSettings()), c.Text);
  }
  TVariantRun bad(Variant(std::string("x")), false);
  bad.Go(&C::VariantToFMTBCD);
  EXPECT_EQ(bad.Status, csInvalidNumericValue);
  EXPECT_TRUE(bad.Untouched());
}

TEST(VariantConverters, DatesAndTimes) {
  const TCase cases[] = {
      {"date with a time", &C::VariantToDate, VarFromDateTime(45292.5), false, csDataTruncated, std::nullopt},
      {"date with a time ignored", &C::VariantToDate, VarFromDateTime(45292.5), true, csDataTruncated,
       B<int32_t>(738886)},
      {"date", &C::VariantToDate, VarFromDateTime(45292.0), false, 0, B<int32_t>(738886)},
      {"time 0.5", &C::VariantToTime, Variant(0.5), false, 0, B<int32_t>(43200000)},
      {"time with a date", &C::VariantToTime, VarFromDateTime(45292.5), false, csDataTruncated, std::nullopt},
      {"datetime", &C::VariantToDateTime, VarFromDateTime(45292.5), false, 0, B<double>(63839793600000.0)},
      {"datetime bad", &C::VariantToDateTime, Variant(std::string("x")), true, csInvalidDateTimeValue,
       B<double>(59926521600000.0)},
      {"datetime out of range", &C::VariantToDateTime, Variant(1E300), false, csInvalidDateTimeValue,
       std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVariantRun run(c.V, c.Ignore);
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, c.Status);
    if (c.Dest)
      EXPECT_EQ(run.Prefix(c.Dest->size()), *c.Dest);
    else
      EXPECT_TRUE(run.Untouched());
  }
}

TEST(VariantConverters, Text) {
  TVariantRun null(VarNull(), false, 10);
  null.Go(&C::VariantToString);
  EXPECT_EQ(null.Status, 0);
  EXPECT_EQ(null.Dest[0], 0);
  EXPECT_EQ(null.Info.DestLen, 0);

  TVariantRun number(Variant(int32_t(-15)), false, 10);
  number.Info.SourceOffset = 1;
  number.Go(&C::VariantToString);
  EXPECT_EQ(number.Text(3), std::string("15\0", 3));

  TVariantRun wide(Variant(std::u16string(u"äb")), false, 10);
  wide.Go(&C::VariantToWideString);
  EXPECT_EQ(WideOf(wide.Dest.data(), 3), std::u16string(u"äb\0", 3));

  TVariantRun tooLong(Variant(std::string("abcdef")), false, 3);
  tooLong.Go(&C::VariantToString);
  EXPECT_EQ(tooLong.Status, csStringTooLong);

  // A kind without text: the empty text, and the status reported.
  TVariantRun array(VarArrayOf({Variant(1)}), true, 10);
  array.Go(&C::VariantToString);
  EXPECT_EQ(array.Status, csInvalidDataMapping);
  EXPECT_EQ(array.Dest[0], 0);
}

TEST(VariantConverters, Bytes) {
  const TCase cases[] = {
      {"int32", &C::VariantToBytes, Variant(int32_t(1)), false, 0, Hex({1, 0, 0, 0}), 8},
      {"null", &C::VariantToBytes, VarNull(), false, 0, std::nullopt, 8},
      {"error kind even ignored", &C::VariantToBytes, VarFromError(1), true, csInvalidDataMapping, std::nullopt, 8},
      {"6-byte array into 4", &C::VariantToBytes, BytesToVarArray("abcdef", 6), false, csBinaryTooLong,
       std::nullopt, 4},
      {"6-byte array into 4 cut", &C::VariantToBytes, BytesToVarArray("abcdef", 6), true, csBinaryTooLong,
       Hex({'a', 'b', 'c', 'd', Sentinel}), 4},
      {"varbytes", &C::VariantToVarBytes, Variant(int16_t(-2)), false, 0, Hex({2, 0, 0xFE, 0xFF}), 8},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVariantRun run(c.V, c.Ignore, c.DestLen);
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, c.Status);
    if (c.Dest)
      EXPECT_EQ(run.Prefix(c.Dest->size()), *c.Dest);
    else
      EXPECT_TRUE(run.Untouched());
  }
  TVariantRun null(VarNull(), false, 8);
  null.Info.DestOffset = 3;
  null.Go(&C::VariantToBytes);
  EXPECT_EQ(null.Info.DestLen, 3);

  TBlob* blob = new TBlob();
  TSlot slot;
  slot.P = blob;
  TVariantRun toBlob(Variant(std::string("xy")), false, 0);
  toBlob.Info.Dest = slot.Address();
  toBlob.Go(&C::VariantToBlob);
  EXPECT_EQ(blob->GetAsBytes(), Hex({'x', 'y', 0}));
  blob->Free();
}

TEST(GuidConverters, TextAndBytes) {
  std::string text = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  Bytes source(text.begin(), text.end());
  source.push_back(0);
  const Bytes guid = Hex({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});

  TRun str(source, false, 38);
  str.Info.SourceLen = -1;
  str.Go(&C::GuidToString);
  EXPECT_EQ(str.Status, 0);
  EXPECT_EQ(str.Text(39), std::string(text.c_str(), 39));

  TRun wide(source, false, 38);
  wide.Info.SourceLen = 38;
  wide.Go(&C::GuidToWideString);
  EXPECT_EQ(wide.Status, 0);
  EXPECT_EQ(WideOf(wide.Dest.data(), 38), std::u16string(text.begin(), text.end()));
  TRun narrow(source, false, 36);
  narrow.Info.SourceLen = 38;
  narrow.Go(&C::GuidToWideString);
  EXPECT_EQ(narrow.Status, csStringTooLong);
  narrow.Info.IgnoreConvertErrors = true;
  narrow.Info.SourceLen = 38;
  narrow.Info.DestLen = 36;
  narrow.Go(&C::GuidToWideString);
  EXPECT_EQ(WideOf(narrow.Dest.data(), 36), std::u16string(text.begin(), text.begin() + 36));

  TRun bytes(source, false, 16);
  bytes.Info.SourceLen = 38;
  bytes.Go(&C::GuidToBytes);
  EXPECT_EQ(bytes.Prefix(16), guid);
  EXPECT_EQ(bytes.Info.SourceLen, 16);
  TRun small(source, false, 8);
  small.Info.SourceLen = 38;
  small.Go(&C::GuidToBytes);
  EXPECT_EQ(small.Status, csBinaryTooLong);
  EXPECT_TRUE(small.Untouched());

  TRun var(source, false, 16);
  var.Info.SourceLen = 38;
  var.Go(&C::GuidToVarBytes);
  EXPECT_EQ(var.Prefix(18), Concat(Hex({16, 0}), guid));

  TStringHeap heap;
  TSlot slot;
  TRun ext(source, false, 16);
  ext.Info.SourceLen = 38;
  ext.Info.Dest = slot.Address();
  ext.Info.StringHeap = &heap;
  ext.Go(&C::GuidToExtVarBytes);
  EXPECT_EQ(ReadSlotWord(slot.P), 16);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(slot.P) + 2, static_cast<uint8_t*>(slot.P) + 18), guid);
  heap.DisposeBuf(slot.P);
}

}  // namespace
