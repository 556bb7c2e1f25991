/*
 * Tests converters from a 16-bit boolean to numbers, bytes, text, memos, FMTBCD and variants.
 * Table rows run through a sentinel-filled buffer, while memo and variant targets are objects
 * reached through a slot that the test fills and later frees. Any non-zero source word counts as
 * true, and the results are normalized whatever the pattern was.
 */
#include <gtest/gtest.h>

#include "ConvertTestUtil.h"
#include "platform/FmtBcd.h"

namespace {

using namespace convtest;
using C = TDataConverters;

TEST(BooleanConverters, NumbersFromAnyNonZeroPattern) {
  // The value 256 has a zero low byte, so it would come out false if only one byte were read. True
  // becomes 1 even from -1, and 10000 in the bcd form, which is scaled by 10000. As bytes it is
  // the word 1, so a cut to one byte keeps the 1; the varbytes form puts the length word 2 in
  // front.
  const TFixedCase cases[] = {
      {"1 to int32", &C::BooleanToInt32, B<int16_t>(1), false, 0, B<int32_t>(1)},
      {"-1 to int32", &C::BooleanToInt32, B<int16_t>(-1), false, 0, B<int32_t>(1)},
      {"256 to int32", &C::BooleanToInt32, B<int16_t>(256), false, 0, B<int32_t>(1)},
      {"false to uint64", &C::BooleanToUInt64, B<int16_t>(0), false, 0, B<uint64_t>(0)},
      {"true to int8", &C::BooleanToInt8, B<int16_t>(-1), false, 0, B<int8_t>(1)},
      {"true to bcd", &C::BooleanToBCD, B<int16_t>(-1), false, 0, B<int64_t>(10000)},
      {"false to float", &C::BooleanToFloat, B<int16_t>(0), false, 0, B<double>(0.0)},
      {"true to single", &C::BooleanToSingle, B<int16_t>(7), false, 0, B<float>(1.0f)},
      {"true to extended", &C::BooleanToExtended, B<int16_t>(1), false, 0, Ext(1.0L)},
      {"true to bytes", &C::BooleanToBytes, B<int16_t>(-1), false, 0, Hex({1, 0}), 2},
      {"true to bytes too small", &C::BooleanToBytes, B<int16_t>(-1), false, csBinaryTooLong, std::nullopt, 1},
      {"true to bytes cut", &C::BooleanToBytes, B<int16_t>(-1), true, csBinaryTooLong, Hex({1, Sentinel}), 1},
      {"false to varbytes", &C::BooleanToVarBytes, B<int16_t>(0), false, 0, Hex({2, 0, 0, 0}), 2},
  };
  for (const auto& c : cases) CheckFixed(c);
}

TEST(BooleanConverters, Text) {
  struct Case {
    const char* Name;
    TDataConverter Conv;
    int16_t Value;
    int32_t DestLen;
    bool Ignore;
    TConvertStatus Status;
    const char* Text;
  };
  const Case cases[] = {
      {"true", &C::BooleanToString, 256, 10, false, 0, "True"},
      {"false", &C::BooleanToString, 0, 10, false, 0, "False"},
      {"false too long", &C::BooleanToString, 0, 3, false, csValueTooLong, nullptr},
      {"false cut", &C::BooleanToString, 0, 3, true, csValueTooLong, "Fal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun run(B(c.Value), c.Ignore, c.DestLen);
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, c.Status);
    // The compared text includes its terminating zero, so "Fal" checks four bytes for a DestLen of
    // 3.
    if (c.Text)
      EXPECT_EQ(run.Text(std::strlen(c.Text) + 1), std::string(c.Text, std::strlen(c.Text) + 1));
    else
      EXPECT_TRUE(run.Untouched());
  }
  TRun wide(B<int16_t>(-1), false, 10);
  wide.Go(&C::BooleanToWideString);
  EXPECT_EQ(WideOf(wide.Dest.data(), 5), std::u16string(u"True\0", 5));
}

TEST(BooleanConverters, MemoCutReportsTheStringStatus) {
  TBlob* blob = new TBlob();
  TSlot slot;
  slot.P = blob;
  TRun run(B<int16_t>(-1), false, 2);
  run.Info.Dest = slot.Address();
  run.Go(&C::BooleanToMemo);
  // A memo reports csStringTooLong where BooleanToString reports csValueTooLong. Without the
  // ignore flag the blob stays empty; with it the first two characters are stored.
  EXPECT_EQ(run.Status, csStringTooLong);
  EXPECT_EQ(blob->GetSize(), 0);
  run.Info.IgnoreConvertErrors = true;
  run.Info.DestLen = 2;
  run.Go(&C::BooleanToMemo);
  EXPECT_EQ(run.Status, csStringTooLong);
  EXPECT_EQ(blob->ReadAnsiText(), "Tr");
  blob->Free();

  TBlob* wide = new TBlob(true);
  slot.P = wide;
  // A DestLen of 0 sets no limit for a memo: all of "False" arrives.
  TRun w(B<int16_t>(0), false, 0);
  w.Info.Dest = slot.Address();
  w.Go(&C::BooleanToWideMemo);
  EXPECT_EQ(wide->ReadWideText(), u"False");
  wide->Free();
}

TEST(BooleanConverters, FMTBCDAndVariant) {
  TRun run(B<int16_t>(-1), false, 1, 0);
  run.Go(&C::BooleanToFMTBCD);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(BcdToStr(run.As<TBcd>(), InvariantFormatSettings()), "1");
  // Only a zero length with a positive scale can fail.
  TRun zero(B<int16_t>(-1), true, 0, 2);
  // Errors are ignored here, so a zero is written although the status still reports the failure.
  zero.Go(&C::BooleanToFMTBCD);
  EXPECT_EQ(zero.Status, csValueOutOfRange);
  EXPECT_EQ(BcdToStr(zero.As<TBcd>(), InvariantFormatSettings()), "0");

  TVariantObject* obj = new TVariantObject();
  TSlot slot;
  slot.P = obj;
  TRun v(B<int16_t>(5), false);
  v.Info.Dest = slot.Address();
  v.Go(&C::BooleanToVariant);
  EXPECT_EQ(VarType(obj->GetValue()), varBoolean);
  // The source word 5 must arrive as a real boolean, not as a number.
  EXPECT_TRUE(obj->GetValue().AsBoolean());
  obj->Free();
}

}  // namespace
