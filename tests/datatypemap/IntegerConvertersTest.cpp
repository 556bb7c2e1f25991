/*
 * Runs integer converters against known results for integer, floating point, boolean, BCD, text,
 * memo, byte, blob and variant targets, then two converters that pass a value through. Fixed-size
 * results are checked by tables given to CheckFixed; other tests build a TRun from source bytes,
 * an ignore flag and a destination length, call Go, and read Status, Info and the destination.
 * Where a value doesn't fit, the ignore flag decides the outcome: off leaves the destination
 * unwritten, on stores a clamped or cut value, and both report the error status. Converters for
 * heap buffers and objects work through a TSlot, whose address must be put in Info.Dest before Go.
 */
#include <gtest/gtest.h>

#include "ConvertTestUtil.h"
#include "platform/FmtBcd.h"

namespace {

using namespace convtest;
using C = TDataConverters;

TEST(IntegerConverters, IntegerTargetsWithRangeChecks) {
  // Columns are name, converter, source, ignore flag, expected status and expected result, with
  // std::nullopt where nothing may be written. A clamped value goes to the nearest limit of the
  // target: 200 gives 127 and -200 gives -128 for int8, while -1 gives 0 for uint16. The 2^63 rows
  // guard the signed/unsigned comparison, because the same bits read as int64 would be INT64_MIN
  // and look like a small number.
  const TFixedCase cases[] = {
      {"int16 200 to int8", &C::Int16ToInt8, B<int16_t>(200), false, csValueOutOfRange, std::nullopt},
      {"int16 200 to int8 clamped", &C::Int16ToInt8, B<int16_t>(200), true, csValueOutOfRange, B<int8_t>(127)},
      {"int16 -200 to int8 clamped", &C::Int16ToInt8, B<int16_t>(-200), true, csValueOutOfRange, B<int8_t>(-128)},
      {"int16 -5 to int8", &C::Int16ToInt8, B<int16_t>(-5), false, 0, B<int8_t>(-5)},
      {"int32 -1 to uint16", &C::Int32ToUInt16, B<int32_t>(-1), true, csValueOutOfRange, B<uint16_t>(0)},
      {"int32 70000 to uint16", &C::Int32ToUInt16, B<int32_t>(70000), true, csValueOutOfRange, B<uint16_t>(65535)},
      {"uint64 max to int8", &C::UInt64ToInt8, B<uint64_t>(UINT64_MAX), true, csValueOutOfRange, B<int8_t>(127)},
      {"uint64 2^63 to int64", &C::UInt64ToInt64, B<uint64_t>(9223372036854775808ull), false, csValueOutOfRange,
       std::nullopt},
      {"uint64 2^63 to int64 clamped", &C::UInt64ToInt64, B<uint64_t>(9223372036854775808ull), true,
       csValueOutOfRange, B<int64_t>(INT64_MAX)},
      {"int64 -5 to uint64", &C::Int64ToUInt64, B<int64_t>(-5), true, csValueOutOfRange, B<uint64_t>(0)},
      {"uint32 max to int64", &C::UInt32ToInt64, B<uint32_t>(4294967295u), false, 0, B<int64_t>(4294967295)},
      {"int8 -1 to uint32", &C::Int8ToUInt32, B<int8_t>(-1), false, csValueOutOfRange, std::nullopt},
      {"int8 -1 to int64 sign-extended", &C::Int8ToInt64, B<int8_t>(-1), false, 0, B<int64_t>(-1)},
      {"uint8 255 to int8", &C::UInt8ToInt8, B<uint8_t>(255), true, csValueOutOfRange, B<int8_t>(127)},
      {"uint8 255 to int16 zero-extended", &C::UInt8ToInt16, B<uint8_t>(255), false, 0, B<int16_t>(255)},
      {"uint16 40000 to int16", &C::UInt16ToInt16, B<uint16_t>(40000), true, csValueOutOfRange,
       B<int16_t>(32767)},
      {"int64 min to int32", &C::Int64ToInt32, B<int64_t>(INT64_MIN), true, csValueOutOfRange,
       B<int32_t>(INT32_MIN)},
      {"int64 to uint32 in range", &C::Int64ToUInt32, B<int64_t>(4000000000), false, 0, B<uint32_t>(4000000000u)},
      {"uint32 to int32 out of range", &C::UInt32ToInt32, B<uint32_t>(2147483648u), true, csValueOutOfRange,
       B<int32_t>(INT32_MAX)},
  };
  for (const auto& c : cases) CheckFixed(c);
}

TEST(IntegerConverters, FloatBooleanAndBCDTargets) {
  // BCD is held here as an int64 scaled by 10000, so -7 is stored as -70000. The largest whole
  // number that fits is 922337203685477, since one more would need 9223372036854780000, above
  // INT64_MAX. Clamping therefore stops at 9223372036854770000 and not at INT64_MAX. Rounding to a
  // float type is no error: 16777217 is 2^24 + 1, which a float can't hold, and becomes 16777216
  // with status 0. Booleans are 16 bits wide, with -1 for a non-zero source.
  const TFixedCase cases[] = {
      {"uint64 max to float rounds", &C::UInt64ToFloat, B<uint64_t>(UINT64_MAX), false, 0,
       B<double>(18446744073709551616.0)},
      {"int64 to single", &C::Int64ToSingle, B<int64_t>(16777217), false, 0, B<float>(16777216.0f)},
      {"int32 to extended", &C::Int32ToExtended, B<int32_t>(-7), false, 0, Ext(-7.0L)},
      {"int8 0 to boolean", &C::Int8ToBoolean, B<int8_t>(0), false, 0, B<int16_t>(0)},
      {"int8 2 to boolean", &C::Int8ToBoolean, B<int8_t>(2), false, 0, B<int16_t>(-1)},
      {"int8 -1 to boolean", &C::Int8ToBoolean, B<int8_t>(-1), false, 0, B<int16_t>(-1)},
      {"uint64 top bit to boolean", &C::UInt64ToBoolean, B<uint64_t>(1ull << 63), false, 0, B<int16_t>(-1)},
      {"int8 -7 to bcd", &C::Int8ToBCD, B<int8_t>(-7), false, 0, B<int64_t>(-70000), 0, 3},
      {"int64 limit to bcd", &C::Int64ToBCD, B<int64_t>(922337203685477), false, 0,
       B<int64_t>(9223372036854770000)},
      {"int64 beyond to bcd", &C::Int64ToBCD, B<int64_t>(922337203685478), false, csValueOutOfRange,
       std::nullopt},
      {"int64 beyond to bcd clamped", &C::Int64ToBCD, B<int64_t>(922337203685478), true, csValueOutOfRange,
       B<int64_t>(9223372036854770000)},
      {"int64 below to bcd clamped", &C::Int64ToBCD, B<int64_t>(-922337203685478), true, csValueOutOfRange,
       B<int64_t>(-9223372036854770000)},
      {"uint64 beyond to bcd", &C::UInt64ToBCD, B<uint64_t>(UINT64_MAX), true, csValueOutOfRange,
       B<int64_t>(9223372036854770000)},
  };
  for (const auto& c : cases) CheckFixed(c);
}

TEST(IntegerConverters, FMTBCDTargets) {
  struct Case {
    const char* Name;
    TDataConverter Conv;
    Bytes Source;
    int32_t DestLen, DestScale;
    bool Ignore;
    TConvertStatus Status;
    const char* Text;  // nullptr: not written
  };
  // DestLen is the number of digits allowed. With 3, the value 12345 is too large, and the ignore
  // flag turns it into the largest number of that precision, 999 or -999. A DestLen of 0 sets no
  // limit, so the 20 digits of the uint64 maximum pass unchanged.
  const Case cases[] = {
      {"too many digits", &C::Int32ToFMTBCD, B<int32_t>(12345), 3, 0, false, csValueOutOfRange, nullptr},
      {"largest of the precision", &C::Int32ToFMTBCD, B<int32_t>(12345), 3, 0, true, csValueOutOfRange, "999"},
      {"negative largest", &C::Int32ToFMTBCD, B<int32_t>(-12345), 3, 0, true, csValueOutOfRange, "-999"},
      {"unchanged", &C::Int32ToFMTBCD, B<int32_t>(12345), 0, 0, false, 0, "12345"},
      {"uint64 max", &C::UInt64ToFMTBCD, B<uint64_t>(UINT64_MAX), 0, 0, false, 0, "18446744073709551615"},
      {"int8 min", &C::Int8ToFMTBCD, B<int8_t>(-128), 10, 2, false, 0, "-128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun run(c.Source, c.Ignore, c.DestLen, c.DestScale);
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, c.Status);
    if (c.Text)
      EXPECT_EQ(BcdToStr(run.As<TBcd>(), InvariantFormatSettings()), c.Text);
    else
      EXPECT_TRUE(run.Untouched());
  }
}

TEST(IntegerConverters, TextTargets) {
  struct Case {
    const char* Name;
    TDataConverter Conv;
    Bytes Source;
    int32_t DestLen;
    bool Ignore;
    TConvertStatus Status;
    const char* Text;  // nullptr: not written
  };
  // DestLen counts characters without the closing zero: "-2147483648" has 11 and fits in 11. With
  // 5 it is refused, or cut to "-2147" when errors are ignored; the sign takes one of the five
  // places.
  const Case cases[] = {
      {"int32 min", &C::Int32ToString, B<int32_t>(INT32_MIN), 11, false, 0, "-2147483648"},
      {"int32 min too long", &C::Int32ToString, B<int32_t>(INT32_MIN), 5, false, csValueTooLong, nullptr},
      {"int32 min cut", &C::Int32ToString, B<int32_t>(INT32_MIN), 5, true, csValueTooLong, "-2147"},
      {"uint32 max", &C::UInt32ToString, B<uint32_t>(4294967295u), 20, false, 0, "4294967295"},
      {"int8 min", &C::Int8ToString, B<int8_t>(-128), 20, false, 0, "-128"},
      {"uint8", &C::UInt8ToString, B<uint8_t>(200), 20, false, 0, "200"},
      {"int64 min", &C::Int64ToString, B<int64_t>(INT64_MIN), 20, false, 0, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun run(c.Source, c.Ignore, c.DestLen);
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, c.Status);
    if (c.Text) {
      // One more than strlen is compared so that the closing zero is checked too; the two-argument
      // std::string constructor keeps that zero in the expected value.
      EXPECT_EQ(run.Text(std::strlen(c.Text) + 1), std::string(c.Text, std::strlen(c.Text) + 1));
    } else {
      EXPECT_TRUE(run.Untouched());
    }
  }
  // SourceLen is the whole text's length, also when it was cut.
  TRun run(B<int32_t>(INT32_MIN), true, 5);
  run.Go(&C::Int32ToString);
  EXPECT_EQ(run.Info.SourceLen, 11);
  EXPECT_EQ(run.Info.DestLen, 5);
}

TEST(IntegerConverters, WideAndHeapTextTargets) {
  TRun wide(B<uint64_t>(UINT64_MAX), false, 30);
  wide.Go(&C::UInt64ToWideString);
  EXPECT_EQ(wide.Status, 0);
  // The maximum has 20 digits, and the 21st unit is the closing zero.
  EXPECT_EQ(WideOf(wide.Dest.data(), 21), std::u16string(u"18446744073709551615\0", 21));

  TStringHeap heap;
  TSlot slot;
  TRun ext(B<int16_t>(-42), false, 10);
  // For heap text the destination is a pointer, so Dest is turned to the slot and the converter
  // stores the buffer's address there. StringHeap must be set as well, as the buffer comes from
  // it.
  ext.Info.Dest = slot.Address();
  ext.Info.StringHeap = &heap;
  ext.Go(&C::Int16ToExtString);
  EXPECT_EQ(ext.Status, 0);
  EXPECT_EQ(HeapText(slot.P), "-42");
  EXPECT_EQ(ext.Info.DestLen, 3);
  // DestLen was changed from 10 to 3 by the run before, which is just enough for the same three
  // characters, so it needs no reset here.
  ext.Go(&C::Int16ToExtWideString);
  EXPECT_EQ(WideOf(slot.P, 4), std::u16string(u"-42\0", 4));
  heap.DisposeBuf(slot.P);
}

TEST(IntegerConverters, MemoTargetsReportTheStringStatus) {
  TBlob* blob = new TBlob();
  TSlot slot;
  // A memo converter writes into a blob that already exists, so the slot has to hold the object
  // before the call.
  slot.P = blob;
  TRun run(B<int32_t>(12345), false, 3);
  run.Info.Dest = slot.Address();
  run.Go(&C::Int32ToMemo);
  // The string converters report csValueTooLong for the same problem; memo targets use
  // csStringTooLong.
  EXPECT_EQ(run.Status, csStringTooLong);
  EXPECT_EQ(blob->GetSize(), 0);
  run.Info.IgnoreConvertErrors = true;
  // DestLen serves as both input and output, so it is set again before the second run.
  run.Info.DestLen = 3;
  run.Go(&C::Int32ToMemo);
  EXPECT_EQ(run.Status, csStringTooLong);
  EXPECT_EQ(blob->ReadAnsiText(), "123");
  EXPECT_EQ(run.Info.DestLen, 3);

  // A wide memo takes UTF-16; an empty blob becomes a Unicode one.
  TBlob* wide = new TBlob();
  slot.P = wide;
  // With a length of 0 the memo takes the text without a limit: "-5" arrives whole and the status
  // is 0.
  TRun w(B<int8_t>(-5), false, 0);
  w.Info.Dest = slot.Address();
  w.Go(&C::Int8ToWideMemo);
  EXPECT_EQ(w.Status, 0);
  EXPECT_TRUE(wide->GetIsUnicode());
  EXPECT_EQ(wide->ReadWideText(), u"-5");
  // A non-empty 8-bit memo is the wrong kind.
  slot.P = blob;
  // Info.Dest still holds the slot's address, so changing slot.P is enough to redirect this run.
  // The blob has "123" in it from the earlier conversion, which makes it non-empty.
  EXPECT_THROW(w.Go(&C::Int8ToWideMemo), EAssertionFailed);
  blob->Free();
  wide->Free();
}

TEST(IntegerConverters, ByteTargets) {
  // The last column is DestLen. Bytes come in memory order, low byte first, so -2 as int16 gives
  // FE FF. Var bytes start with a 16-bit count that DestLen doesn't include: a length of 3 yields
  // 3, 0 and then three data bytes. The Sentinel after a cut value proves that the next byte was
  // left alone.
  const TFixedCase cases[] = {
      {"int16 to bytes", &C::Int16ToBytes, B<int16_t>(-2), false, 0, Hex({0xFE, 0xFF}), 2},
      {"int16 to bytes too small", &C::Int16ToBytes, B<int16_t>(-2), false, csBinaryTooLong, std::nullopt, 1},
      {"int16 to bytes cut", &C::Int16ToBytes, B<int16_t>(-2), true, csBinaryTooLong, Hex({0xFE, Sentinel}), 1},
      {"int32 to varbytes", &C::Int32ToVarBytes, B<int32_t>(1), false, 0, Hex({4, 0, 1, 0, 0, 0}), 8},
      {"uint64 to varbytes cut", &C::UInt64ToVarBytes, B<uint64_t>(0x0807060504030201), true, csBinaryTooLong,
       Hex({3, 0, 1, 2, 3, Sentinel}), 3},
  };
  for (const auto& c : cases) CheckFixed(c);

  TStringHeap heap;
  TSlot slot;
  TRun ext(B<int8_t>(5), false, 4);
  ext.Info.Dest = slot.Address();
  ext.Info.StringHeap = &heap;
  ext.Go(&C::Int8ToExtBytes);
  EXPECT_EQ(ext.Status, 0);
  EXPECT_EQ(static_cast<uint8_t*>(slot.P)[0], 5);
  EXPECT_EQ(ext.Info.DestLen, 1);
  // The previous run lowered DestLen to 1, so it is raised again to show below that this converter
  // leaves it as it was.
  ext.Info.DestLen = 4;
  ext.Go(&C::Int8ToExtVarBytes);
  // The buffer begins with the count word, here 1 for the single byte of an int8.
  EXPECT_EQ(ReadSlotWord(slot.P), 1);
  EXPECT_EQ(ext.Info.DestLen, 4);  // a copy was used
  heap.DisposeBuf(slot.P);

  TBlob* blob = new TBlob();
  // The old text is longer than the four new bytes, so leftovers would show if the converter
  // overwrote the start or appended instead of replacing the content.
  blob->WriteAnsiText("old content");
  TSlot b;
  b.P = blob;
  TRun run(B<int32_t>(0x04030201), false, 0);
  run.Info.Dest = b.Address();
  run.Go(&C::Int32ToBlob);
  EXPECT_EQ(blob->GetAsBytes(), Hex({1, 2, 3, 4}));
  blob->Free();
}

TEST(IntegerConverters, VariantTargetsKeepTheSourceKind) {
  struct Case {
    TDataConverter Conv;
    Bytes Source;
    TVarType Kind;
    int64_t Value;
  };
  // The variant kind must follow both width and sign of the source. The negative values also catch
  // a lost sign: an int8 of -3 read as unsigned would come back as 253.
  const Case cases[] = {
      {&C::Int8ToVariant, B<int8_t>(-3), varShortInt, -3},   {&C::UInt8ToVariant, B<uint8_t>(3), varByte, 3},
      {&C::Int16ToVariant, B<int16_t>(-3), varSmallint, -3}, {&C::UInt16ToVariant, B<uint16_t>(3), varWord, 3},
      {&C::Int32ToVariant, B<int32_t>(-3), varInteger, -3},  {&C::UInt32ToVariant, B<uint32_t>(3), varLongWord, 3},
      {&C::Int64ToVariant, B<int64_t>(-3), varInt64, -3},    {&C::UInt64ToVariant, B<uint64_t>(1), varQWord, 1},
  };
  for (const Case& c : cases) {
    TVariantObject* obj = new TVariantObject();
    TSlot slot;
    slot.P = obj;
    TRun run(c.Source, false);
    run.Info.Dest = slot.Address();
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(VarType(obj->GetValue()), c.Kind);
    EXPECT_EQ(obj->GetValue().AsInt64(), c.Value);
    obj->Free();
  }
  TRun missing(B<int8_t>(1), false);
  TSlot none;
  // A slot that was given no variant object raises an assertion; the converter doesn't create one.
  missing.Info.Dest = none.Address();
  EXPECT_THROW(missing.Go(&C::Int8ToVariant), EAssertionFailed);
}

TEST(PassThroughConverters, CopyDoubleAndBlobReference) {
  TRun run(B<double>(2.5), false);
  run.Go(&C::CopyDoubleValue);
  EXPECT_EQ(run.As<double>(), 2.5);

  TBlob* blob = new TBlob();
  TSlot source, dest;
  source.P = blob;
  TConvertInfo info;
  info.Source = source.Address();
  info.Dest = dest.Address();
  EXPECT_EQ(C::CopyBlobReference(info), 0);
  EXPECT_EQ(dest.P, blob);
  // Both slots now point to the blob but its count is still 1. The copy takes no reference of its
  // own, so a single Free is right and dest.P must not be released separately.
  EXPECT_EQ(blob->GetRefCount(), 1);
  blob->Free();
}

}  // namespace
