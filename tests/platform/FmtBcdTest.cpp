/*
 * Checks the packed decimal record TBcd and the variant type built on it. Most values enter as
 * text through StrToBcd and leave through BcdToStr, so parsing and printing carry the other tests.
 * Around them stand the byte layout, the refusal of malformed records, the conversions to and from
 * floats and integers, and the comparison. The last test wraps records in variants and checks
 * copies, casts and comparisons with other kinds of value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/FmtBcd.h"

namespace {

// Fixed settings keep the separators independent of the machine's locale.
const TFormatSettings& Inv() { return InvariantFormatSettings(); }

struct BcdTextCase {
  std::string text;
  bool ok;
  std::string canonical;  // BcdToStr of the result
  // Digits stored, including trailing fraction zeros from the text: 1.50 has precision 3 and 2
  // places, though it prints as 1.5. Leading zeros are dropped, but the precision still covers the
  // places, so 0.001 has 3 and 3.
  int precision;
  int places;
};

TEST(FmtBcd, TextRoundTrips) {
  const std::string nines64(64, '9');
  // A record holds up to 64 digits, of which up to 63 are places. Surplus zeros at the end of a
  // fraction are cut, so 1 followed by 70 zero places keeps 63 of them. A nonzero digit past the
  // limit makes the text fail instead of being rounded away.
  const BcdTextCase cases[] = {
      {"0", true, "0", 1, 0},
      {"123.45", true, "123.45", 5, 2},
      {"-123.45", true, "-123.45", 5, 2},
      {"0.5", true, "0.5", 1, 1},
      {"1.50", true, "1.5", 3, 2},
      {"-0", true, "0", 1, 0},
      {"-0.00", true, "0", 1, 0},
      {"007", true, "7", 1, 0},
      {"0.001", true, "0.001", 3, 3},
      {"+1", true, "1", 1, 0},
      {" 1.5 ", true, "1.5", 2, 1},
      {".5", true, "0.5", 1, 1},
      {"5.", true, "5", 1, 0},
      {"1E20", true, "100000000000000000000", 21, 0},
      {"1.5E-5", true, "0.000015", 6, 6},
      {"12.5e1", true, "125", 3, 0},
      {"-922337203685477.5808", true, "-922337203685477.5808", 19, 4},
      {nines64, true, nines64, 64, 0},
      {"0." + std::string(62, '0') + "1", true, "0." + std::string(62, '0') + "1", 63, 63},
      {"1." + std::string(70, '0'), true, "1", 64, 63},
      {nines64 + "9", false, "", 0, 0},
      {"0." + std::string(63, '0') + "1", false, "", 0, 0},
      {"1" + std::string(40, '0') + "." + std::string(30, '1'), false, "", 0, 0},
      {"", false, "", 0, 0},
      {" ", false, "", 0, 0},
      {".", false, "", 0, 0},
      {"abc", false, "", 0, 0},
      {"1.2.3", false, "", 0, 0},
      {"1,5", false, "", 0, 0},
      {"1,000", false, "", 0, 0},
      {"--1", false, "", 0, 0},
      {"1e", false, "", 0, 0},
      {"1e+", false, "", 0, 0},
      {"1 5", false, "", 0, 0},
      {"NAN", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TBcd bcd;
    // The record starts as garbage, so a field the parser leaves unset shows up in the checks
    // below.
    std::memset(&bcd, 0xEE, sizeof bcd);
    bool ok = TryStrToBcd(c.text, bcd, Inv());
    ASSERT_EQ(ok, c.ok);
    if (!ok) continue;
    EXPECT_EQ(BcdToStr(bcd, Inv()), c.canonical);
    EXPECT_EQ(bcd.Precision, c.precision);
    EXPECT_EQ(BcdPlaces(bcd), c.places);
    // Zero carries no sign, even when read from -0.00, so the first character of the canonical
    // text is enough to tell.
    EXPECT_EQ(BcdIsNegative(bcd), c.canonical[0] == '-');
    // The canonical text reads back to an equal decimal.
    EXPECT_EQ(BcdCompare(StrToBcd(c.canonical, Inv()), bcd), 0);
  }
}

TEST(FmtBcd, LayoutAndSeparators) {
  TBcd bcd = StrToBcd("-12.345", Inv());
  EXPECT_EQ(bcd.Precision, 5);
  // Bit 0x80 is the sign and the low bits count the places, here 3.
  EXPECT_EQ(bcd.SignSpecialPlaces, 0x80 | 3);
  // Two digits share a byte, the first in the high half. 12345 therefore becomes 12, 34, 50 in
  // hex, with the unused low half zero.
  EXPECT_EQ(bcd.Fraction[0], 0x12);
  EXPECT_EQ(bcd.Fraction[1], 0x34);
  EXPECT_EQ(bcd.Fraction[2], 0x50);
  for (int i = 3; i < 32; ++i) EXPECT_EQ(bcd.Fraction[i], 0);
  TFormatSettings comma = Inv();
  comma.DecimalSeparator = ',';
  EXPECT_EQ(BcdToStr(StrToBcd("1,5", comma), comma), "1,5");
  EXPECT_EQ(BcdToStr(bcd, comma), "-12,345");
  try {
    StrToBcd("x", Inv());
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.GetMessage(), "\"x\" is an invalid BCD value");
  }
}

TEST(FmtBcd, RecordsThatAreNoDecimalAreRefused) {
  TBcd bcd = StrToBcd("12", Inv());
  TBcd tooLong = bcd;
  tooLong.Precision = 65;
  EXPECT_THROW(BcdToStr(tooLong, Inv()), EBcdException);
  TBcd badPlaces = bcd;
  // Three places in a record of two digits: the places may not exceed the precision.
  badPlaces.SignSpecialPlaces = 3;
  EXPECT_THROW(BcdToDouble(badPlaces), EBcdException);
  TBcd badDigit = bcd;
  // The high half is 10, which is no decimal digit.
  badDigit.Fraction[0] = 0xA2;
  EXPECT_THROW(BcdToInt64(badDigit), EBcdException);
  EXPECT_THROW(VarFMTBcdCreate(badDigit), EBcdException);
  // Precision 0 is zero.
  TBcd zero{};
  EXPECT_EQ(BcdToStr(zero, Inv()), "0");
  EXPECT_EQ(BcdCompare(zero, StrToBcd("-0.0", Inv())), 0);
}

TEST(FmtBcd, FloatsAndIntegers) {
  // Doubles are converted through 15 significant digits, which gives 0.1 and not the longer
  // decimal expansion of its binary value.
  EXPECT_EQ(BcdToStr(DoubleToBcd(0.1), Inv()), "0.1");
  EXPECT_EQ(BcdToStr(DoubleToBcd(1.0 / 3), Inv()), "0.333333333333333");
  EXPECT_EQ(BcdToStr(DoubleToBcd(-1.5e-5), Inv()), "-0.000015");
  EXPECT_EQ(BcdToStr(DoubleToBcd(1e20), Inv()), "100000000000000000000");
  EXPECT_EQ(BcdToStr(DoubleToBcd(-0.0), Inv()), "0");
  TBcd unused;
  EXPECT_FALSE(TryDoubleToBcd(std::numeric_limits<double>::quiet_NaN(), unused));
  EXPECT_FALSE(TryDoubleToBcd(std::numeric_limits<double>::infinity(), unused));
  EXPECT_FALSE(TryDoubleToBcd(1e300, unused)) << "more than 64 digits";
  EXPECT_THROW(DoubleToBcd(std::numeric_limits<double>::infinity()), EConvertError);
  EXPECT_EQ(BcdToDouble(StrToBcd("0.1", Inv())), 0.1);
  EXPECT_EQ(BcdToDouble(StrToBcd("-123.456", Inv())), -123.456);
  // Sixty-four nines are 1 short of 1e64, far less than the gap between doubles of that size, so
  // the nearest double is 1e64.
  EXPECT_EQ(BcdToDouble(StrToBcd(std::string(64, '9'), Inv())), 1e64);
  EXPECT_EQ(BcdToExtended(StrToBcd("0.1", Inv())), 0.1L);
  EXPECT_EQ(BcdToExtended(StrToBcd("1234567890.123456789", Inv())), 1234567890.123456789L);
  // INT64_MIN is in the list because its magnitude does not fit an int64_t, so simply negating it
  // would overflow.
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{42}, INT64_MAX, INT64_MIN}) {
    TBcd b = IntegerToBcd(v);
    EXPECT_EQ(BcdToInt64(b), v);
    EXPECT_EQ(BcdToStr(b, Inv()), IntToStr(v));
  }
  struct {
    const char* text;
    bool truncate;
    int64_t value;
  } rounding[] = {
      {"2.5", false, 3},  {"2.5", true, 2},     {"-2.5", false, -3}, {"-2.4", false, -2},
      {"0.49", false, 0}, {"-0.5", false, -1},  {"9223372036854775807.4", false, INT64_MAX},
      {"-9223372036854775808.4", false, INT64_MIN},
  };
  // Without truncation a half goes away from zero, so 2.5 gives 3 and -2.5 gives -3. The range
  // counts after rounding: INT64_MAX with .4 added still fits.
  for (const auto& r : rounding) EXPECT_EQ(BcdToInt64(StrToBcd(r.text, Inv()), r.truncate), r.value) << r.text;
  // The half rounds up to 9223372036854775808, one more than INT64_MAX.
  EXPECT_THROW(BcdToInt64(StrToBcd("9223372036854775807.5", Inv())), EBcdOverflowException);
  EXPECT_THROW(BcdToInt64(StrToBcd("-9223372036854775809", Inv())), EBcdOverflowException);
  EXPECT_THROW(BcdToInt64(StrToBcd("1e30", Inv())), EBcdOverflowException);
}

TEST(FmtBcd, Comparison) {
  struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.50", "1.5", 0},   {"-0", "0", 0},       {"-1", "1", -1},    {"0.45", "0.5", -1},
      {"10", "9.99", 1},    {"-10", "-9", -1},    {"-0.1", "-0.01", -1}, {"0.001", "0", 1},
      {"123", "123.0001", -1},
  };
  for (const auto& c : cases) {
    // Digits have to be lined up at the decimal point first: 0.45 is less than 0.5, although 45 is
    // more than 5. The swapped call must give the opposite sign.
    EXPECT_EQ(BcdCompare(StrToBcd(c.a, Inv()), StrToBcd(c.b, Inv())), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(BcdCompare(StrToBcd(c.b, Inv()), StrToBcd(c.a, Inv())), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(FmtBcd, BcdVariant) {
  Variant v = VarFMTBcdCreate(StrToBcd("1.50", Inv()));
  EXPECT_EQ(VarType(v), VarFMTBcd());
  EXPECT_GE(VarFMTBcd(), CFirstUserType);
  EXPECT_TRUE(VarIsFMTBcd(v));
  EXPECT_EQ(VarTypeAsText(VarFMTBcd()), "FMTBcdVariantType");
  Variant copy = v;
  // A copied variant has a record of its own, so the pointers differ while the values compare
  // equal.
  EXPECT_NE(copy.Data().VPointer, v.Data().VPointer);
  EXPECT_EQ(VarCompareValue(copy, v), vrEqual);
  EXPECT_EQ(VarToStr(v), "1.5");
  EXPECT_EQ(v.AsWideString(), u"1.5");
  EXPECT_EQ(v.AsDouble(), 1.5);
  // The half rounds away from zero to 2. Currency counts ten-thousandths, hence 15000 below.
  EXPECT_EQ(v.AsInteger(), 2);
  EXPECT_EQ(v.AsCurrency(), 15000);
  EXPECT_TRUE(v.AsBoolean());
  Variant big = VarFMTBcdCreate(StrToBcd("1234567890.123456789", Inv()));
  EXPECT_EQ(big.AsExtended(), 1234567890.123456789L) << "read through its text";
  // This is the largest unsigned 64-bit value, so it fits AsUInt64 and overflows AsInt64.
  Variant huge = VarFMTBcdCreate(StrToBcd("18446744073709551615", Inv()));
  EXPECT_EQ(huge.AsUInt64(), UINT64_MAX);
  EXPECT_THROW(huge.AsInt64(), EVariantOverflowError);
  // Casts into the type from numbers and texts, and comparisons across kinds.
  EXPECT_EQ(BcdToStr(VarToBcd(Variant("-2.25")), Inv()), "-2.25");
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(0.1)), Inv()), "0.1");
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(int64_t{-7})), Inv()), "-7");
  EXPECT_EQ(BcdToStr(VarToBcd(VarFromCurrency(12500)), Inv()), "1.25");
  EXPECT_THROW(VarToBcd(Variant("x")), EVariantTypeCastError);
  EXPECT_THROW(VarToBcd(VarNull()), EVariantTypeCastError);
  EXPECT_EQ(VarCompareValue(v, Variant(1.5)), vrEqual);
  // The comparison is numeric with the decimal on either side: the text 2 is read as a number and
  // set against 1.5.
  EXPECT_EQ(VarCompareValue(Variant("2"), v), vrGreaterThan);
  Variant other = VarFMTBcdCreate(StrToBcd("-1", Inv()));
  EXPECT_TRUE(other < v);
  Variant asText = VarAsType(v, varString);
  EXPECT_EQ(asText.VType(), varString);
  EXPECT_THROW(VarAsType(v, varError), EVariantTypeCastError);
}

}  // namespace
