/*
 * Checks the numeric value object, which keeps a decimal number as groups of four digits with a
 * weight, a sign and a display scale. Values enter as text, as a header with digits, or as a
 * double, an integer or a BCD, and each test compares the printed text and often the stored groups
 * too. The helper Numeric does the usual first step, parsing a text into a new object. ErrorOf
 * turns a conversion error into its message, so that failures can be compared like values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/FmtBcd.h"
#include "pgvalues/PgObjects.h"

namespace {

struct TReleaser {
  void operator()(TPgNumeric* p) const { p->Release(); }
};
using TNumericRef = std::unique_ptr<TPgNumeric, TReleaser>;
TNumericRef MakeNumeric() { return TNumericRef(new TPgNumeric()); }
// The digits as a plain vector, to compare with a table's.
std::vector<uint16_t> DigitsOf(const TPgNumeric& n) { return {n.GetDigits().begin(), n.GetDigits().end()}; }
// If the text is refused, the exception leaves through this function and the local pointer still
// releases the object.
TNumericRef Numeric(const std::string& text) {
  TNumericRef n = MakeNumeric();
  n->SetAsString(text);
  return n;
}

// Restores the shared settings after the locale test; the other tests expect a point in the
// printed numbers.
class TSettingsGuard {
 public:
  TSettingsGuard() : FSaved(DefaultFormatSettings()) {}
  ~TSettingsGuard() { DefaultFormatSettings() = FSaved; }

 private:
  TFormatSettings FSaved;
};

// Answers the message of the conversion error, or a fixed text that matches no expected message,
// so one comparison covers both a wrong error and a missing one. Other exception types pass
// through and fail the test.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "no EConvertError";
}

// Inputs with the text the server prints for them.
TEST(PgNumericText, ReadsAndPrintsAsTheServer) {
  struct TCase {
    const char* Input;
    const char* Printed;
  };
  // The printed scale is the number of written decimals less the exponent, but not below zero.
  // "-12.50e1" has 2 - 1 = 1 decimal and prints -125.0, "1.5e-3" has 1 + 3 = 4 and prints 0.0015,
  // and "1e3" has none. Zero loses its minus but keeps its decimals.
  const TCase cases[] = {
      {"  -12.50e1 ", "-125.0"},
      {"10", "10"},
      {"100", "100"},
      {"10000", "10000"},
      {"20.5", "20.5"},
      {"0.5", "0.5"},
      {".5", "0.5"},
      {"0.0005", "0.0005"},
      {"1.50", "1.50"},
      {"0.00", "0.00"},
      {"-0.00", "0.00"},
      {"00012.3400", "12.3400"},
      {"1e3", "1000"},
      {"1.5e-3", "0.0015"},
      {"5.", "5"},
      {"+7", "7"},
      {"1e-20", "0.00000000000000000001"},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890.123456789"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"-Infinity", "-Infinity"},
      {"-0.0001e4", "-1"},
      {"9999.9999", "9999.9999"},
      {"100000000", "100000000"},
      {"0.000100", "0.000100"},
  };
  for (const TCase& c : cases) {
    TNumericRef n = Numeric(c.Input);
    EXPECT_FALSE(n->GetIsNull());
    EXPECT_EQ(n->GetAsString(), c.Printed) << c.Input;
    EXPECT_EQ(Numeric(n->GetAsString())->GetAsString(), c.Printed) << c.Input;
  }
  // 1000 is the largest exponent accepted in either direction; 1001 is among the bad texts below.
  std::string big = "1" + std::string(1000, '0');
  EXPECT_EQ(Numeric("1e1000")->GetAsString(), big);
  EXPECT_EQ(Numeric("1e-1000")->GetAsString(), "0." + std::string(999, '0') + "1");
}

// Each group counts 10000 to the power of the weight less its index. 1234.5 is {1234, 5000} with
// weight 0, that is 1234 + 5000/10000. Zero groups at either end are dropped and only the weight
// tells of them: 10000 is {1} with weight 1.
TEST(PgNumericText, DigitsInTheServersForm) {
  struct TCase {
    const char* Input;
    std::vector<uint16_t> Digits;
    int32_t Weight;
    int32_t Sign;
    // Decimals to print, kept apart from the groups: -0.000 has no groups at all but still a scale
    // of 3.
    int32_t DScale;
  };
  const TCase cases[] = {
      {"1234.5", {1234, 5000}, 0, 0, 1},
      {"0.0005", {5}, -1, 0, 4},
      {"10000", {1}, 1, 0, 0},
      {"-125.0", {125}, 0, 0x4000, 1},
      {"0", {}, 0, 0, 0},
      {"-0.000", {}, 0, 0, 3},
      {"12345678.9", {1234, 5678, 9000}, 1, 0, 1},
      {"NaN", {}, 0, 0xC000, 0},
      {"Infinity", {}, 0, 0xD000, 0},
      {"-Infinity", {}, 0, 0xF000, 0},
  };
  for (const TCase& c : cases) {
    TNumericRef n = Numeric(c.Input);
    EXPECT_EQ(DigitsOf(*n), c.Digits) << c.Input;
    EXPECT_EQ(n->GetWeight(), c.Weight) << c.Input;
    EXPECT_EQ(n->GetSign(), c.Sign) << c.Input;
    EXPECT_EQ(n->GetDScale(), c.DScale) << c.Input;
  }
}

TEST(PgNumericText, BadTextsQuoteTheInput) {
  // The special names are matched exactly, so "nan", "inf" and "+Infinity" fail here although the
  // geometric types read such short forms. "1,5" fails only while the separator is a point.
  for (const char* text : {"1.2.3", "", "   ", "+", "-", ".", "1e", "12abc", "+Infinity", "nan", "inf", "1 2",
                           "1e1001", "1e-1001", "1e99999999999999", "--1", "1,5", "e5", "1e5.5"}) {
    EXPECT_EQ(ErrorOf([&] { Numeric(text); }), Format("Invalid NUMERIC string: '%s'", std::string(text)))
        << text;
  }
  // A lone exponent sign fails in the integer conversion.
  EXPECT_EQ(ErrorOf([] { Numeric("1e+"); }), "\"+\" is an invalid integer");
  // More than 1000 significant decimal digits.
  EXPECT_EQ(ErrorOf([] { Numeric(std::string(1001, '7')); }), "Invalid numeric value");
  // Zeros around the digits do not count.
  EXPECT_EQ(Numeric(std::string(2000, '0') + "1." + std::string(10, '0'))->GetAsString(), "1.0000000000");
}

TEST(PgNumericText, LocaleDecimalSeparator) {
  TSettingsGuard guard;
  DefaultFormatSettings().DecimalSeparator = ',';
  // With a comma set, input may use either the comma or the point, but output uses the comma.
  EXPECT_EQ(Numeric("1,5")->GetAsString(), "1,5");
  EXPECT_EQ(Numeric("1.5")->GetAsString(), "1,5");
  // The conversion to a double must not depend on the separator in the printed text.
  EXPECT_DOUBLE_EQ(Numeric("1,5")->GetAsFloat(), 1.5);
}

TEST(PgNumericValue, HeaderDigitsAsReceived) {
  // The arguments are the number of groups, the weight, the display scale and the sign. The groups
  // are filled in afterwards with SetDigit, as a reader of the binary form would do.
  TNumericRef n(TPgNumeric::CreateFromHeader(1, -1, 4, 0));
  EXPECT_FALSE(n->GetIsNull());
  n->SetDigit(0, 5);
  EXPECT_EQ(n->GetAsString(), "0.0005");
  // Two groups are announced and only the first is set. The other counts as zero, so the value is
  // still a whole number and converts to an integer.
  TNumericRef raw(TPgNumeric::CreateFromHeader(2, 0, 0, 0));
  raw->SetDigit(0, 1);
  EXPECT_EQ(raw->GetAsString(), "1");
  EXPECT_EQ(raw->GetAsInt64(), 1);
  TNumericRef scaled(TPgNumeric::CreateFromHeader(1, 0, 3, 0x4000));
  scaled->SetDigit(0, 42);
  EXPECT_EQ(scaled->GetAsString(), "-42.000");
  // A group holds 0 to 9999, and the index must be below the announced count.
  EXPECT_THROW(raw->SetDigit(0, 10000), EConvertError);
  EXPECT_THROW(raw->SetDigit(2, 1), EConvertError);
  // 250 groups are the limit, which is 250 * 4 = 1000 decimal digits. The next lines refuse a
  // negative count, an unknown sign, NaN with groups, and a negative scale.
  EXPECT_THROW(TPgNumeric::CreateFromHeader(251, 0, 0, 0), EConvertError);
  EXPECT_THROW(TPgNumeric::CreateFromHeader(-1, 0, 0, 0), EConvertError);
  EXPECT_THROW(TPgNumeric::CreateFromHeader(0, 0, 0, 0x1234), EConvertError);
  EXPECT_THROW(TPgNumeric::CreateFromHeader(1, 0, 0, 0xC000), EConvertError);
  EXPECT_THROW(TPgNumeric::CreateFromHeader(1, 0, -1, 0), EConvertError);
  TNumericRef nan(TPgNumeric::CreateFromHeader(0, 0, 0, 0xC000));
  EXPECT_EQ(nan->GetAsString(), "NaN");
  // A weight far from the digits prints every position.
  TNumericRef far(TPgNumeric::CreateFromHeader(1, 3, 0, 0));
  // One group at weight 3 is 7 * 10000^3, so twelve zeros follow the 7.
  far->SetDigit(0, 7);
  EXPECT_EQ(far->GetAsString(), "7000000000000");
}

TEST(PgNumericValue, Floats) {
  struct TCase {
    double Value;
    const char* Text;
    int32_t DScale;
  };
  // The result can be shorter than the exact double: 0.1 + 0.2 becomes 0.3 with scale 1, while
  // PgFloatToText keeps all 17 digits of the same value. Negative zero becomes plain zero.
  const TCase cases[] = {
      {0.001, "0.001", 3},
      {1e20, "100000000000000000000", 0},
      {0.1, "0.1", 1},
      {0.1 + 0.2, "0.3", 1},
      {123456.789, "123456.789", 3},
      {-2.5, "-2.5", 1},
      {0, "0", 0},
      {-0.0, "0", 0},
      {1152921504606846976.0, "1152921504606846980", 0},
  };
  for (const TCase& c : cases) {
    TNumericRef n = MakeNumeric();
    n->SetAsFloat(c.Value);
    EXPECT_EQ(n->GetAsString(), c.Text) << c.Text;
    EXPECT_EQ(n->GetDScale(), c.DScale) << c.Text;
  }
  TNumericRef n = MakeNumeric();
  n->SetAsFloat(1e20);
  // 1e20 is 10000^5, so a single group with weight 5 is enough.
  EXPECT_EQ(DigitsOf(*n), std::vector<uint16_t>{1});
  EXPECT_EQ(n->GetWeight(), 5);
  n->SetAsFloat(std::nan(""));
  EXPECT_EQ(n->GetAsString(), "NaN");
  EXPECT_TRUE(std::isnan(n->GetAsFloat()));
  n->SetAsFloat(-HUGE_VAL);
  EXPECT_EQ(n->GetAsString(), "-Infinity");
  EXPECT_EQ(n->GetAsFloat(), -HUGE_VAL);

  // The nearest double of the exact value.
  for (const char* text : {"0.1", "123456789.123456789", "1e-300", "-2.5", "0.30000000000000004",
                           "9007199254740993", "1.7976931348623157e308"}) {
    // strtod on the same text gives the reference. 9007199254740993 lies halfway between two
    // doubles, so a sum of rounded steps could easily miss it.
    EXPECT_EQ(Numeric(text)->GetAsFloat(), std::strtod(text, nullptr)) << text;
  }
  // A value outside the range of a double gives infinity or zero and raises nothing. The
  // comparison with 0.0 accepts a zero of either sign.
  EXPECT_EQ(Numeric("1e1000")->GetAsFloat(), HUGE_VAL);
  EXPECT_EQ(Numeric("-1e-1000")->GetAsFloat(), 0.0);
  EXPECT_EQ(Numeric("0")->GetAsFloat(), 0.0);
}

TEST(PgNumericValue, Integers) {
  struct TCase {
    int64_t Value;
    std::vector<uint16_t> Digits;
    int32_t Weight;
    int32_t Sign;
    const char* Text;
  };
  // INT64_MIN cannot be negated in 64 signed bits, so its row checks that the groups come out
  // right regardless. In 123450000 the last group, 0000, is dropped and the weight stays 2. The
  // group 368 stands for 0368, as the INT64_MAX text shows.
  const TCase cases[] = {
      {-9999, {9999}, 0, 0x4000, "-9999"},
      {10000, {1}, 1, 0, "10000"},
      {0, {}, 0, 0, "0"},
      {INT64_MAX, {922, 3372, 368, 5477, 5807}, 4, 0, "9223372036854775807"},
      {INT64_MIN, {922, 3372, 368, 5477, 5808}, 4, 0x4000, "-9223372036854775808"},
      {123450000, {1, 2345}, 2, 0, "123450000"},
  };
  for (const TCase& c : cases) {
    TNumericRef n = MakeNumeric();
    n->SetAsInt64(c.Value);
    EXPECT_EQ(DigitsOf(*n), c.Digits) << c.Text;
    EXPECT_EQ(n->GetWeight(), c.Weight) << c.Text;
    EXPECT_EQ(n->GetSign(), c.Sign) << c.Text;
    EXPECT_EQ(n->GetAsString(), c.Text);
    EXPECT_EQ(n->GetAsInt64(), c.Value) << c.Text;
    EXPECT_EQ(Numeric(c.Text)->GetAsInt64(), c.Value) << c.Text;
  }
  // Decimals that are all zero do not prevent the conversion. A real fraction is refused, not
  // rounded.
  EXPECT_EQ(Numeric("12.000")->GetAsInt64(), 12);
  EXPECT_EQ(ErrorOf([] { Numeric("0.5")->GetAsInt64(); }), "Cannot convert type");
  EXPECT_EQ(ErrorOf([] { Numeric("12.5")->GetAsInteger(); }), "Cannot convert type");
  EXPECT_EQ(ErrorOf([] { Numeric("NaN")->GetAsInt64(); }), "Cannot convert type");
  EXPECT_EQ(ErrorOf([] { Numeric("Infinity")->GetAsInteger(); }), "Cannot convert type");
  // Beyond the integer's range, instead of the low digits.
  EXPECT_EQ(ErrorOf([] { Numeric("12345678901234567890")->GetAsInt64(); }), "Numeric value out of range");
  EXPECT_EQ(ErrorOf([] { Numeric("9223372036854775808")->GetAsInt64(); }), "Numeric value out of range");
  EXPECT_EQ(ErrorOf([] { Numeric("1e1000")->GetAsInt64(); }), "Numeric value out of range");
  // One above the 32-bit maximum must raise; the minimum just below still converts.
  EXPECT_EQ(ErrorOf([] { Numeric("2147483648")->GetAsInteger(); }), "Numeric value out of range");
  EXPECT_EQ(Numeric("-2147483648")->GetAsInteger(), INT32_MIN);
  TNumericRef n = MakeNumeric();
  n->SetAsInteger(-5);
  EXPECT_EQ(n->GetAsString(), "-5");
}

TEST(PgNumericValue, BCD) {
  for (const char* text : {"0", "1.50", "-123.456", "12345678901234567890.1234567890", "0.000001"}) {
    // The invariant settings fix the point as separator, whatever the process settings are.
    TBcd bcd = StrToBcd(text, InvariantFormatSettings());
    TNumericRef n = MakeNumeric();
    n->SetAsBCD(bcd);
    EXPECT_EQ(n->GetAsString(), Numeric(text)->GetAsString()) << text;
    // The scale comes from the BCD's own places, so 1.50 keeps its last zero.
    EXPECT_EQ(n->GetDScale(), BcdPlaces(bcd)) << text;
    EXPECT_EQ(BcdCompare(n->GetAsBCD(), bcd), 0) << text;
  }
  // NaN has no BCD form, and 1e100 needs 101 digits, more than the 64 a BCD holds.
  EXPECT_THROW(Numeric("NaN")->GetAsBCD(), EConvertError);
  EXPECT_THROW(Numeric("1e100")->GetAsBCD(), EConvertError);
  // The other fields are zero, so the precision of 65 alone must cause the error.
  TBcd bad{};
  bad.Precision = 65;
  EXPECT_THROW(MakeNumeric()->SetAsBCD(bad), EConvertError);
}

TEST(PgNumericValue, AssignCopiesTheDigits) {
  TNumericRef a = Numeric("1234.5678");
  TNumericRef b = MakeNumeric();
  EXPECT_TRUE(b->GetIsNull());
  EXPECT_EQ(b->GetAsString(), "");
  // Through the shared base, as record copies do.
  static_cast<TPgSharedObject*>(b.get())->Assign(a.get());
  // Replaces the first group of the source, 1234, to show that the copy has groups of its own.
  a->SetDigit(0, 9999);
  EXPECT_EQ(a->GetAsString(), "9999.5678");
  EXPECT_EQ(b->GetAsString(), "1234.5678");
  EXPECT_FALSE(b->GetIsNull());
  TNumericRef c = MakeNumeric();
  // Assigning a null value carries the null over and does not leave the old number in place.
  b->Assign(c.get());
  EXPECT_TRUE(b->GetIsNull());
  b->SetDigitCount(3);
  EXPECT_EQ(b->GetNDigits(), 3);
  // A refused count leaves the former one, 3, as the next line checks.
  EXPECT_THROW(b->SetDigitCount(251), EConvertError);
  EXPECT_EQ(b->GetNDigits(), 3);
  b->Clear();
  EXPECT_EQ(b->GetNDigits(), 0);
}

}  // namespace
