/*
 * Checks how single, double, extended, currency and decimal values turn into integers, floats,
 * decimals, booleans, text, memos, bytes and variants. Tables hold the raw source bytes, the
 * ignore flag and the expected status and result; plain targets go through CheckFixed, the others
 * through a TRun whose Info is filled before Go. As a rule a refused value leaves the destination
 * alone, while ignore stores a cut, clamped or zero value and keeps the status. Where a value has
 * several faults, the expected status also fixes the order in which a converter tests for them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ConvertTestUtil.h"
#include "platform/FmtBcd.h"

namespace {

using namespace convtest;
using C = TDataConverters;

// Parsing from text keeps long decimals exact, such as 18446744073709551615, which a double could
// not hold. The invariant settings make the decimal point independent of the machine's locale.
TBcd Bcd(const std::string& text) { return StrToBcd(text, InvariantFormatSettings()); }
std::string BcdText(const TBcd& bcd) { return BcdToStr(bcd, InvariantFormatSettings()); }
const double Inf = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Fractions are cut toward zero, and a lost fraction is reported ahead of the range: 300.7 gives
// csFractionTruncated although the stored 127 comes from clamping.
TEST(FloatConverters, IntegerTargetsTruncateAndReportTheFractionFirst) {
  // Out-of-range values end in two ways. 1E10 still fits int64 and is clamped to 127, but 1E30, an
  // infinity and NaN become 0. The same goes for 2^63 as an int64, one above the maximum, while
  // -2^63 is valid. For uint64, -0.5 is a range error; for uint32 it is only a lost fraction.
  // INT64_MAX needs 63 bits, more than the 53 of a double, hence the extended source.
  const TFixedCase cases[] = {
      {"100.0", &C::SingleToInt8, B<float>(100.0f), false, 0, B<int8_t>(100)},
      {"100.5", &C::SingleToInt8, B<float>(100.5f), false, csFractionTruncated, std::nullopt},
      {"100.5 ignored", &C::SingleToInt8, B<float>(100.5f), true, csFractionTruncated, B<int8_t>(100)},
      {"-100.9 toward zero", &C::SingleToInt8, B<float>(-100.9f), true, csFractionTruncated, B<int8_t>(-100)},
      {"300.7 fraction outranks range", &C::FloatToInt8, B<double>(300.7), true, csFractionTruncated,
       B<int8_t>(127)},
      {"300.0", &C::FloatToInt8, B<double>(300.0), true, csValueOutOfRange, B<int8_t>(127)},
      {"1E10 clamps", &C::FloatToInt8, B<double>(1E10), true, csValueOutOfRange, B<int8_t>(127)},
      {"1E30 becomes 0", &C::FloatToInt8, B<double>(1E30), true, csValueOutOfRange, B<int8_t>(0)},
      {"-inf becomes 0", &C::FloatToInt8, B<double>(-Inf), true, csValueOutOfRange, B<int8_t>(0)},
      {"NaN becomes 0", &C::FloatToInt32, B<double>(NaN), true, csValueOutOfRange, B<int32_t>(0)},
      {"NaN without ignore", &C::FloatToInt32, B<double>(NaN), false, csValueOutOfRange, std::nullopt},
      {"2^63 to int64", &C::FloatToInt64, B<double>(9223372036854775808.0), true, csValueOutOfRange,
       B<int64_t>(0)},
      {"-2^63 to int64", &C::FloatToInt64, B<double>(-9223372036854775808.0), false, 0, B<int64_t>(INT64_MIN)},
      {"extended int64 max", &C::ExtendedToInt64, Ext(9223372036854775807.0L), false, 0, B<int64_t>(INT64_MAX)},
      {"1E19 to uint64", &C::FloatToUInt64, B<double>(1E19), false, 0, B<uint64_t>(10000000000000000000ull)},
      {"2E19 to uint64", &C::FloatToUInt64, B<double>(2E19), true, csValueOutOfRange, B<uint64_t>(0)},
      {"-0.5 to uint64", &C::FloatToUInt64, B<double>(-0.5), true, csValueOutOfRange, B<uint64_t>(0)},
      {"40000 to uint16", &C::SingleToUInt16, B<float>(40000.0f), false, 0, B<uint16_t>(40000)},
      {"-1 to uint16", &C::SingleToUInt16, B<float>(-1.0f), true, csValueOutOfRange, B<uint16_t>(0)},
      {"-0.5 to uint32", &C::FloatToUInt32, B<double>(-0.5), true, csFractionTruncated, B<uint32_t>(0)},
      {"extended to uint8", &C::ExtendedToUInt8, Ext(255.0L), false, 0, B<uint8_t>(255)},
  };
  for (const auto& c : cases) CheckFixed(c);
}

TEST(FloatConverters, DecimalSourcesToIntegers) {
  // The int64 form has four implied decimals: 12345 is 1.2345 and 3000000 is 300. INT64_MAX is
  // thus 922337203685477.5807, which fits int64 but has a fraction to report. Record decimals are
  // clamped too, 40000 to 32767 for int16, but 1E30 lies beyond a 64-bit integer and becomes 0.
  const TFixedCase cases[] = {
      {"bcd 1.2345", &C::BCDToInt32, B<int64_t>(12345), false, csFractionTruncated, std::nullopt},
      {"bcd 1.2345 ignored", &C::BCDToInt32, B<int64_t>(12345), true, csFractionTruncated, B<int32_t>(1)},
      {"bcd -2.5", &C::BCDToInt32, B<int64_t>(-25000), true, csFractionTruncated, B<int32_t>(-2)},
      {"bcd -1 to uint64", &C::BCDToUInt64, B<int64_t>(-10000), true, csValueOutOfRange, B<uint64_t>(0)},
      {"bcd 300 to int8", &C::BCDToInt8, B<int64_t>(3000000), true, csValueOutOfRange, B<int8_t>(127)},
      {"bcd max to int64", &C::BCDToInt64, B<int64_t>(INT64_MAX), true, csFractionTruncated,
       B<int64_t>(922337203685477)},
      {"fmtbcd 40000 to int16", &C::FMTBCDToInt16, B(Bcd("40000")), true, csValueOutOfRange, B<int16_t>(32767)},
      {"fmtbcd 1.5 to int16", &C::FMTBCDToInt16, B(Bcd("1.5")), false, csFractionTruncated, std::nullopt},
      {"fmtbcd -7.5 to int16", &C::FMTBCDToInt16, B(Bcd("-7.5")), true, csFractionTruncated, B<int16_t>(-7)},
      {"fmtbcd 1E30 cannot be held", &C::FMTBCDToInt16, B(Bcd("1E30")), true, csValueOutOfRange, B<int16_t>(0)},
      {"fmtbcd 1E30 without ignore", &C::FMTBCDToInt64, B(Bcd("1E30")), false, csValueOutOfRange, std::nullopt},
      {"fmtbcd int64 min", &C::FMTBCDToInt64, B(Bcd("-9223372036854775808")), false, 0, B<int64_t>(INT64_MIN)},
      {"fmtbcd uint64 max", &C::FMTBCDToUInt64, B(Bcd("18446744073709551615")), false, 0, B<uint64_t>(UINT64_MAX)},
      {"fmtbcd negative to uint64", &C::FMTBCDToUInt64, B(Bcd("-1")), true, csValueOutOfRange, B<uint64_t>(0)},
  };
  for (const auto& c : cases) CheckFixed(c);
}

TEST(FloatConverters, FloatTargets) {
  // The limit for singles is the round 3.4E38, a little below the largest finite float, so 3.5E38
  // is clamped to the float nearest to 3.4E38 and not to the maximum of the type.
  const float nearest34 = static_cast<float>(3.4E38L);
  // Widening must not tidy a value: 0.1f stays about 0.1000000015 as a double, which the cast in
  // the expected value reproduces.
  const TFixedCase cases[] = {
      {"3.5E38 to single", &C::FloatToSingle, B<double>(3.5E38), false, csValueOutOfRange, std::nullopt},
      {"3.5E38 to single clamped", &C::FloatToSingle, B<double>(3.5E38), true, csValueOutOfRange, B(nearest34)},
      {"-3.5E38 from extended", &C::ExtendedToSingle, Ext(-3.5E38L), true, csValueOutOfRange, B(-nearest34)},
      {"1.5 extended to float", &C::ExtendedToFloat, Ext(1.5L), false, 0, B<double>(1.5)},
      {"single widened", &C::SingleToFloat, B<float>(0.1f), false, 0, B<double>(static_cast<double>(0.1f))},
      {"bcd to float", &C::BCDToFloat, B<int64_t>(12345), false, 0, B<double>(1.2345)},
      {"fmtbcd to float", &C::FMTBCDToFloat, B(Bcd("-2.25")), false, 0, B<double>(-2.25)},
      {"fmtbcd to extended", &C::FMTBCDToExtended, B(Bcd("0.5")), false, 0, Ext(0.5L)},
      {"bcd to single", &C::BCDToSingle, B<int64_t>(5000), false, 0, B<float>(0.5f)},
  };
  for (const auto& c : cases) CheckFixed(c);
}

// One case breaks the rule for refused values: a record decimal of 1E19 stores INT64_MAX even
// without ignore. After csValueOutOfRange the old destination cannot be relied on.
TEST(FloatConverters, BCDTargets) {
  // The last two numbers of a row are the target's length and scale. The limit for floats is the
  // whole number 922337203685477, so 922337203685477.5 is already beyond it and is clamped to
  // 9223372036854770000. Rounding at the eighth decimal comes first: 0.99999999999 becomes 1,
  // stored as 10000, with no loss reported. Scale 2 cuts 1.2345 to 12300. Currency sources
  // tolerate more noise: 1.000001 passes there but not as a float, while 1.00001 is reported even
  // for currency.
  const TFixedCase cases[] = {
      {"limit", &C::FloatToBCD, B<double>(922337203685477.0), false, 0, B<int64_t>(9223372036854770000)},
      {"beyond", &C::FloatToBCD, B<double>(922337203685477.5), false, csValueOutOfRange, std::nullopt},
      {"beyond clamped", &C::FloatToBCD, B<double>(922337203685477.5), true, csValueOutOfRange,
       B<int64_t>(9223372036854770000)},
      {"0.99999999999 rounds at the eighth", &C::FloatToBCD, B<double>(0.99999999999), false, 0, B<int64_t>(10000)},
      {"0.1", &C::FloatToBCD, B<double>(0.1), false, 0, B<int64_t>(1000)},
      {"1.23456", &C::FloatToBCD, B<double>(1.23456), false, csFractionTruncated, std::nullopt},
      {"1.23456 cut", &C::FloatToBCD, B<double>(1.23456), true, csFractionTruncated, B<int64_t>(12345)},
      {"-1.23456 cut", &C::FloatToBCD, B<double>(-1.23456), true, csFractionTruncated, B<int64_t>(-12345)},
      {"scale 2", &C::FloatToBCD, B<double>(1.2345), false, csInvalidValueScale, std::nullopt, 10, 2},
      {"scale 2 cut", &C::FloatToBCD, B<double>(1.2345), true, csInvalidValueScale, B<int64_t>(12300), 10, 2},
      {"negative scale 2 cut", &C::FloatToBCD, B<double>(-1.2345), true, csInvalidValueScale, B<int64_t>(-12300),
       10, 2},
      {"no scale check", &C::FloatToBCD, B<double>(1.2345), false, 0, B<int64_t>(12345), 0, 0},
      {"currency 1.00001", &C::CurrencyToBCD, B<double>(1.00001), false, csFractionTruncated, std::nullopt},
      {"float 1.000001", &C::FloatToBCD, B<double>(1.000001), false, csFractionTruncated, std::nullopt},
      {"currency 1.000001 is noise", &C::CurrencyToBCD, B<double>(1.000001), false, 0, B<int64_t>(10000)},
      {"currency 1.23450009", &C::CurrencyToBCD, B<double>(1.23450009), false, 0, B<int64_t>(12345)},
      {"currency 1.23451", &C::CurrencyToBCD, B<double>(1.23451), false, csFractionTruncated, std::nullopt},
      {"single 0.5", &C::SingleToBCD, B<float>(0.5f), false, 0, B<int64_t>(5000)},
      {"extended", &C::ExtendedToBCD, Ext(-2.75L), false, 0, B<int64_t>(-27500)},
      {"NaN", &C::FloatToBCD, B<double>(NaN), true, csValueOutOfRange, B<int64_t>(0)},
      {"bcd to bcd scale", &C::BCDToBCD, B<int64_t>(12345), true, csInvalidValueScale, B<int64_t>(12000), 5, 1},
      {"bcd to bcd unchanged", &C::BCDToBCD, B<int64_t>(12345), false, 0, B<int64_t>(12345), 0, 0},
      {"bcd to bcd scale 5 not checked", &C::BCDToBCD, B<int64_t>(12345), false, 0, B<int64_t>(12345), 5, 5},
      {"fmtbcd to bcd", &C::FMTBCDToBCD, B(Bcd("1.25")), false, 0, B<int64_t>(12500)},
      {"fmtbcd too large stored", &C::FMTBCDToBCD, B(Bcd("1E19")), false, csValueOutOfRange, B<int64_t>(INT64_MAX)},
  };
  for (const auto& c : cases) CheckFixed(c);
}

TEST(FloatConverters, FMTBCDTargets) {
  struct Case {
    const char* Name;
    TDataConverter Conv;
    Bytes Source;
    // DestLen is the total number of digits and DestScale the digits after the point. Both 0 means
    // no limit, but 0 with scale 2 leaves room for no digit and ends in 0.
    int32_t DestLen, DestScale;
    bool Ignore;
    TConvertStatus Status;
    const char* Text;  // nullptr: not written
  };
  // The scale is tested before the digits. 123.45 into 3,1 fails on the scale; under ignore it is
  // cut to 123.4, which still needs four digits, so the status becomes csValueOutOfRange and the
  // largest value, 99.9, is stored. Cutting does not round: 12.345 gives 12.34. A single of 0.1
  // gives 0.1 and not its long binary expansion.
  const Case cases[] = {
      {"1.5 into scale 0", &C::FloatToFMTBCD, B<double>(1.5), 2, 0, false, csInvalidValueScale, nullptr},
      {"1.5 cut to scale 0", &C::FloatToFMTBCD, B<double>(1.5), 2, 0, true, csInvalidValueScale, "1"},
      {"123.45 into 3,1", &C::FloatToFMTBCD, B<double>(123.45), 3, 1, false, csInvalidValueScale, nullptr},
      {"123.45 into 3,1 ignored", &C::FloatToFMTBCD, B<double>(123.45), 3, 1, true, csValueOutOfRange, "99.9"},
      {"0.1 single", &C::SingleToFMTBCD, B<float>(0.1f), 0, 0, false, 0, "0.1"},
      {"extended", &C::ExtendedToFMTBCD, Ext(2.5L), 0, 0, false, 0, "2.5"},
      {"infinity does not parse", &C::FloatToFMTBCD, B<double>(Inf), 0, 0, false, csValueOutOfRange, nullptr},
      {"infinity ignored", &C::FloatToFMTBCD, B<double>(Inf), 0, 0, true, csValueOutOfRange, "0"},
      {"1E20", &C::FloatToFMTBCD, B<double>(1E20), 0, 0, false, 0, "100000000000000000000"},
      {"bcd 1.2345", &C::BCDToFMTBCD, B<int64_t>(12345), 0, 0, false, 0, "1.2345"},
      {"bcd into 10,2", &C::BCDToFMTBCD, B<int64_t>(12345), 10, 2, false, csInvalidValueScale, nullptr},
      {"bcd into 10,2 cut", &C::BCDToFMTBCD, B<int64_t>(12345), 10, 2, true, csInvalidValueScale, "1.23"},
      {"bcd into 0,2 ignored", &C::BCDToFMTBCD, B<int64_t>(12345), 0, 2, true, csValueOutOfRange, "0"},
      {"bcd int64 min", &C::BCDToFMTBCD, B<int64_t>(INT64_MIN), 0, 0, false, 0, "-922337203685477.5808"},
      {"fmtbcd fitted", &C::FMTBCDToFMTBCD, B(Bcd("12.345")), 5, 2, true, csInvalidValueScale, "12.34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun run(c.Source, c.Ignore, c.DestLen, c.DestScale);
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, c.Status);
    // The numbers are compared as text, since equal decimals may differ in the precision and
    // places of their records.
    if (c.Text)
      EXPECT_EQ(BcdText(run.As<TBcd>()), c.Text);
    else
      EXPECT_TRUE(run.Untouched());
  }
  // The BCD form of a dtBCD source keeps four places.
  TRun run(B<int64_t>(10000), false, 0, 0);
  run.Go(&C::BCDToFMTBCD);
  // The value is 1, whose digits need no decimals, so the places are read from the record itself.
  EXPECT_EQ(BcdPlaces(run.As<TBcd>()), 4);
}

TEST(FloatConverters, BooleanTargets) {
  // True is stored as -1. Floats are only compared with zero: 0.001 is true, -0.0 is false, and
  // NaN is true because it does not equal zero. Decimals are cut to their whole part first, so 0.5
  // reports its fraction and turns false under ignore, while 1.5 keeps 1 and turns true. 1E30
  // raises no range error, unlike in the integer conversions.
  const TFixedCase cases[] = {
      {"-0.0", &C::SingleToBoolean, B<float>(-0.0f), false, 0, B<int16_t>(0)},
      {"0.001", &C::SingleToBoolean, B<float>(0.001f), false, 0, B<int16_t>(-1)},
      {"NaN is true", &C::FloatToBoolean, B<double>(NaN), false, 0, B<int16_t>(-1)},
      {"bcd 0.5", &C::BCDToBoolean, B<int64_t>(5000), false, csFractionTruncated, std::nullopt},
      {"bcd 0.5 ignored", &C::BCDToBoolean, B<int64_t>(5000), true, csFractionTruncated, B<int16_t>(0)},
      {"bcd 2", &C::BCDToBoolean, B<int64_t>(20000), false, 0, B<int16_t>(-1)},
      {"fmtbcd 0", &C::FMTBCDToBoolean, B(Bcd("0")), false, 0, B<int16_t>(0)},
      {"fmtbcd 1E30 is true", &C::FMTBCDToBoolean, B(Bcd("1E30")), false, 0, B<int16_t>(-1)},
      {"fmtbcd 1.5", &C::FMTBCDToBoolean, B(Bcd("1.5")), true, csFractionTruncated, B<int16_t>(-1)},
  };
  for (const auto& c : cases) CheckFixed(c);
}

TEST(FloatConverters, TextTargets) {
  struct Case {
    const char* Name;
    TDataConverter Conv;
    Bytes Source;
    // The offset uses up part of the length: 1.5 needs three characters and the length is 3, but
    // an offset of 1 leaves room for two.
    int32_t DestLen, DestOffset;
    bool Ignore;
    TConvertStatus Status;
    const char* Text;  // nullptr: not written
  };
  // The status tells what is lost. In four characters 1234.5 loses only its fraction, while
  // 12345.5 loses a digit of the whole part and gives csValueTooLong. Under ignore both store
  // 1234, so only the status tells them apart. Doubles print with 15 digits, so 0.1 + 0.2 reads
  // 0.3, and 1E15, which needs 16, switches to the exponent form.
  const Case cases[] = {
      {"1234.5 into 4", &C::FloatToString, B<double>(1234.5), 4, 0, false, csFractionTruncated, nullptr},
      {"1234.5 into 4 cut", &C::FloatToString, B<double>(1234.5), 4, 0, true, csFractionTruncated, "1234"},
      {"12345.5 into 4 cut", &C::FloatToString, B<double>(12345.5), 4, 0, true, csValueTooLong, "1234"},
      {"fits the length not the room", &C::FloatToString, B<double>(1.5), 3, 1, false, csStringTooLong, nullptr},
      {"general format", &C::FloatToString, B<double>(1E15), 20, 0, false, 0, "1E15"},
      {"15 digits", &C::FloatToString, B<double>(0.1 + 0.2), 20, 0, false, 0, "0.3"},
      {"single digits", &C::SingleToString, B<float>(0.1f), 20, 0, false, 0, "0.1"},
      {"bcd 1.25", &C::BCDToString, B<int64_t>(12500), 20, 0, false, 0, "1.25"},
      {"bcd 1", &C::BCDToString, B<int64_t>(10000), 20, 0, false, 0, "1"},
      {"fmtbcd", &C::FMTBCDToString, B(Bcd("-12.50")), 20, 0, false, 0, "-12.5"},
      {"fmtbcd big", &C::FMTBCDToString, B(Bcd("1E20")), 30, 0, false, 0, "100000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRun run(c.Source, c.Ignore, c.DestLen);
    run.Info.DestOffset = c.DestOffset;
    run.Go(c.Conv);
    EXPECT_EQ(run.Status, c.Status);
    if (c.Text)
      EXPECT_EQ(run.Text(std::strlen(c.Text) + 1), std::string(c.Text, std::strlen(c.Text) + 1));
    else
      EXPECT_TRUE(run.Untouched());
  }
}

TEST(FloatConverters, MemoAndWideTargets) {
  TBlob* blob = new TBlob();
  TSlot slot;
  slot.P = blob;
  // The length 0 sets no limit for a memo, so the first write succeeds.
  TRun run(B<double>(12.5), false, 0);
  run.Info.Dest = slot.Address();
  run.Go(&C::FloatToMemo);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(blob->ReadAnsiText(), "12.5");
  // The whole part 12 needs two characters, so one is too few even without the fraction. The
  // refused write must leave the earlier text in the blob.
  run.Info.DestLen = 1;
  run.Go(&C::FloatToMemo);
  EXPECT_EQ(run.Status, csValueTooLong);
  EXPECT_EQ(blob->ReadAnsiText(), "12.5");
  run.Info.DestLen = 1;
  run.Info.IgnoreConvertErrors = true;
  run.Go(&C::FloatToMemo);
  EXPECT_EQ(blob->ReadAnsiText(), "1");
  blob->Free();

  // -5000 stands for -0.5. Its whole part is 0, so the minus sign cannot come from printing that
  // part.
  TRun wide(B<int64_t>(-5000), false, 10);
  wide.Go(&C::BCDToWideString);
  EXPECT_EQ(WideOf(wide.Dest.data(), 5), std::u16string(u"-0.5\0", 5));
}

TEST(FloatConverters, BytesAndVariant) {
  // Byte targets get the source's memory with the low byte first, so 1.0 ends in F0 3F. An
  // extended counts 10 bytes, and var-bytes put that count in a 16-bit word in front. A record
  // decimal takes 34 bytes, so 33 are one too few.
  const TFixedCase cases[] = {
      {"float 1.0", &C::FloatToBytes, B<double>(1.0), false, 0, Hex({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), 8},
      {"float into 4", &C::FloatToBytes, B<double>(1.0), false, csBinaryTooLong, std::nullopt, 4},
      {"extended is 10 bytes", &C::ExtendedToVarBytes, Ext(1.0L), false, 0,
       Concat(Hex({10, 0}), Ext(1.0L)), 10},
      {"bcd bytes", &C::BCDToBytes, B<int64_t>(1), false, 0, Hex({1, 0, 0, 0, 0, 0, 0, 0}), 8},
      {"fmtbcd is 34 bytes", &C::FMTBCDToBytes, B(Bcd("1")), false, csBinaryTooLong, std::nullopt, 33},
  };
  for (const auto& c : cases) CheckFixed(c);

  struct VCase {
    TDataConverter Conv;
    Bytes Source;
    double Value;
  };
  const VCase vcases[] = {{&C::FloatToVariant, B<double>(2.5), 2.5},
                          {&C::ExtendedToVariant, Ext(0.1L), 0.1},
                          {&C::BCDToVariant, B<int64_t>(12500), 1.25},
                          {&C::FMTBCDToVariant, B(Bcd("-3.5")), -3.5},
                          {&C::SingleToVariant, B<float>(0.5f), 0.5}};
  for (const VCase& c : vcases) {
    TVariantObject* obj = new TVariantObject();
    TSlot slot;
    slot.P = obj;
    TRun run(c.Source, false);
    run.Info.Dest = slot.Address();
    run.Go(c.Conv);
    EXPECT_EQ(VarType(obj->GetValue()), varDouble);
    // Exact comparison works here: 2.5, 1.25, -3.5 and 0.5 have exact binary forms, and 0.1L
    // rounds to the same double as the literal 0.1.
    EXPECT_EQ(obj->GetValue().AsDouble(), c.Value);
    obj->Free();
  }
}

TEST(FloatConverters, InvalidDecimalRecordHasNoValue) {
  // This pattern forms no valid decimal. Ignore is set, yet nothing may be stored, unlike for a
  // number that is merely out of range. The length of 20 gives the text conversion room, so its
  // status cannot come from a lack of space.
  Bytes bad(34, 0xFF);
  for (TDataConverter conv : {&C::FMTBCDToInt32, &C::FMTBCDToString, &C::FMTBCDToFloat, &C::FMTBCDToBoolean}) {
    TRun run(bad, true, 20);
    run.Go(conv);
    EXPECT_EQ(run.Status, csInvalidNumericValue);
    EXPECT_TRUE(run.Untouched());
  }
}

}  // namespace
