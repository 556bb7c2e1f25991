/*
 * Exercises the Variant value type: conversion between kinds, comparison, arithmetic, copying and
 * moving, arrays, and kinds added by user code. Conversions, comparisons and arithmetic are table
 * driven: a row holds the inputs or a computed result together with what is expected, and a loop
 * after the table checks the rows and names the failing one. SameValue is the shared yardstick for
 * conversions and arithmetic, and it demands the same kind as well as the same value, so a right
 * number in the wrong kind fails. Operations that throw inside an operator or array call are
 * checked outside the tables. The custom type near the end counts its live values, so its test can
 * also prove that copies and releases balance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/FormatSettings.h"
#include "platform/Variant.h"

namespace {

// How a conversion row must end: with a value, with EVariantTypeCastError, or with
// EVariantOverflowError. The last two are kept apart because "no such conversion" and "value out
// of range" are different errors to a caller.
enum TOutcome { Ok, CastFails, Overflows };

// One row of the conversion table. Only rows with outcome Ok have their expected value read; the
// failing rows leave it as {}.
struct ConversionCase {
  std::string name;
  Variant source;
  TVarType target;
  TOutcome outcome;
  Variant expected;  // compared by kind and value
};

// Same kind and the same value (text compared byte for byte).
::testing::AssertionResult SameValue(const Variant& a, const Variant& b) {
  // Once the kinds are known to match, the checks below need to look only at the kind of a.
  if (a.VType() != b.VType())
    return ::testing::AssertionFailure() << VarTypeAsText(a.VType()) << " vs " << VarTypeAsText(b.VType());
  if (VarIsStr(a)) {
    // Both sides are read as UTF-16, so one comparison serves the narrow and the wide string
    // kinds, while the failure message prints the UTF-8 form.
    if (a.AsWideString() == b.AsWideString()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << a.AsString() << "\" vs \"" << b.AsString() << "\"";
  }
  // Empty and Null carry no value, so equal kinds are enough. This has to come before the payload
  // comparison, which would look at bytes that mean nothing for them.
  if (VarIsEmptyOrNull(a)) return ::testing::AssertionSuccess();
  // The full eight payload bytes are compared first, bit by bit, which settles the 64-bit kinds. A
  // double has no line of its own below, so 0.0 and -0.0 would count as different. Narrower kinds
  // fill only part of the payload, and the remaining bytes may differ between equal values, so
  // they get a second chance through their own member. Signed and unsigned kinds of one width can
  // share a member, because the kinds already match and equal bits then mean equal values.
  if (std::memcmp(&a.Data().VInt64, &b.Data().VInt64, 8) == 0 ||
      (a.VType() == varSingle && a.Data().VSingle == b.Data().VSingle) ||
      (a.VType() == varBoolean && a.Data().VBoolean == b.Data().VBoolean) ||
      (a.VType() == varSmallint && a.Data().VSmallInt == b.Data().VSmallInt) ||
      (a.VType() == varWord && a.Data().VWord == b.Data().VWord) ||
      ((a.VType() == varInteger || a.VType() == varLongWord) && a.Data().VInteger == b.Data().VInteger) ||
      ((a.VType() == varByte || a.VType() == varShortInt) && a.Data().VByte == b.Data().VByte))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << VarToStr(a) << " vs " << VarToStr(b);
}

// Takes the scaled integer as it is stored and does not multiply: Cur(15000) is the amount 1.5,
// and Cur(1) is 0.0001.
Variant Cur(int64_t scaled) { return VarFromCurrency(scaled); }
// Dates are counted in days with the time of day as the fraction, so adding 0.5 to a midnight
// value gives noon.
Variant Date(TDateTime d) { return VarFromDateTime(d); }

TEST(Variant, ConversionTable) {
  // The by-reference rows store the addresses of refInt, refText and refTarget, so these must be
  // declared before the table and stay alive until the loop has run.
  int32_t refInt = 42;
  std::string refText = "17";
  Variant refTarget(std::string("5"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TDateTime day = EncodeDate(2024, 1, 2);
  // Many rows sit exactly on a limit or a tie. Currency 25000 is 2.5 and goes to the even 2, but
  // -25001 is -2.5001, past the tie, and goes to -3. The text "0.00005" is exactly half a currency
  // unit and goes to the even 0, while "1.23456" is 12345.6 units and becomes 12346. The double
  // 9223372036854775808.0 is one above the largest int64 and overflows, while its negative is the
  // smallest int64 and fits.
  std::vector<ConversionCase> cases = {
      // Empty and Null
      {"empty to integer", Variant(), varInteger, Ok, Variant(int32_t{0})},
      {"empty to text", Variant(), varString, Ok, Variant("")},
      {"empty to wide text", Variant(), varOleStr, Ok, Variant(u"")},
      {"empty to boolean", Variant(), varBoolean, Ok, Variant(false)},
      {"empty to double", Variant(), varDouble, Ok, Variant(0.0)},
      {"null to integer", VarNull(), varInteger, CastFails, {}},
      {"null to text", VarNull(), varString, CastFails, {}},
      {"null to boolean", VarNull(), varBoolean, CastFails, {}},
      {"null to null", VarNull(), varNull, Ok, VarNull()},
      // Integers
      {"integer to smallint", Variant(int32_t{42}), varSmallint, Ok, Variant(int16_t{42})},
      {"integer to byte", Variant(int32_t{42}), varByte, Ok, Variant(uint8_t{42})},
      {"integer to text", Variant(int32_t{-42}), varString, Ok, Variant("-42")},
      {"integer to wide text", Variant(int32_t{42}), varOleStr, Ok, Variant(u"42")},
      {"integer to double", Variant(int32_t{42}), varDouble, Ok, Variant(42.0)},
      {"integer to currency", Variant(int32_t{42}), varCurrency, Ok, Cur(420000)},
      {"integer to boolean", Variant(int32_t{42}), varBoolean, Ok, Variant(true)},
      {"zero to boolean", Variant(int32_t{0}), varBoolean, Ok, Variant(false)},
      {"integer to date", Variant(int32_t{42}), varDate, Ok, Date(42)},
      {"300 to byte", Variant(int32_t{300}), varByte, Overflows, {}},
      {"-1 to byte", Variant(int32_t{-1}), varByte, Overflows, {}},
      {"-1 to word", Variant(int32_t{-1}), varWord, Overflows, {}},
      {"-1 to longword", Variant(int32_t{-1}), varLongWord, Overflows, {}},
      {"-1 to uint64", Variant(int32_t{-1}), varUInt64, Overflows, {}},
      {"70000 to smallint", Variant(int32_t{70000}), varSmallint, Overflows, {}},
      {"-129 to shortint", Variant(int32_t{-129}), varShortInt, Overflows, {}},
      {"-128 to shortint", Variant(int32_t{-128}), varShortInt, Ok, Variant(int8_t{-128})},
      {"int64 to integer overflows", Variant(int64_t{5000000000}), varInteger, Overflows, {}},
      {"int64 to longword overflows", Variant(int64_t{5000000000}), varLongWord, Overflows, {}},
      {"int64 to uint64", Variant(int64_t{5000000000}), varUInt64, Ok, Variant(uint64_t{5000000000})},
      {"uint64 max to int64", Variant(UINT64_MAX), varInt64, Overflows, {}},
      {"uint64 max to text", Variant(UINT64_MAX), varString, Ok, Variant("18446744073709551615")},
      {"int64 min to text", Variant(INT64_MIN), varString, Ok, Variant("-9223372036854775808")},
      {"int64 beyond currency", Variant(INT64_MAX), varCurrency, Overflows, {}},
      {"longword max to int64", Variant(UINT32_MAX), varInt64, Ok, Variant(int64_t{4294967295})},
      // Floats round half to even and never wrap
      {"2.5 to integer", Variant(2.5), varInteger, Ok, Variant(int32_t{2})},
      {"3.5 to integer", Variant(3.5), varInteger, Ok, Variant(int32_t{4})},
      {"-2.5 to integer", Variant(-2.5), varInteger, Ok, Variant(int32_t{-2})},
      {"2.6 to byte", Variant(2.6), varByte, Ok, Variant(uint8_t{3})},
      {"1e10 to integer", Variant(1e10), varInteger, Overflows, {}},
      {"1e19 to uint64", Variant(1e19), varUInt64, Ok, Variant(uint64_t{10000000000000000000ull})},
      {"2^63 to int64", Variant(9223372036854775808.0), varInt64, Overflows, {}},
      {"-2^63 to int64", Variant(-9223372036854775808.0), varInt64, Ok, Variant(INT64_MIN)},
      {"nan to integer", Variant(nan), varInteger, Overflows, {}},
      {"inf to int64", Variant(std::numeric_limits<double>::infinity()), varInt64, Overflows, {}},
      {"1e300 to single", Variant(1e300), varSingle, Overflows, {}},
      {"1.5 to single", Variant(1.5), varSingle, Ok, Variant(1.5f)},
      {"0.1 to text", Variant(0.1), varString, Ok, Variant("0.1")},
      {"1e20 to text", Variant(1e20), varString, Ok, Variant("1E20")},
      {"single to text", Variant(0.1f), varString, Ok, Variant("0.1")},
      {"1.5 to currency", Variant(1.5), varCurrency, Ok, Cur(15000)},
      {"the double nearest 1.00005 lies above it", Variant(1.00005), varCurrency, Ok, Cur(10001)},
      {"1e20 to currency", Variant(1e20), varCurrency, Overflows, {}},
      {"double to boolean", Variant(0.25), varBoolean, Ok, Variant(true)},
      {"nan to boolean", Variant(nan), varBoolean, Ok, Variant(true)},
      {"double to date", Variant(1.5), varDate, Ok, Date(1.5)},
      // Currency is the value times 10000
      {"currency to double", Cur(12500), varDouble, Ok, Variant(1.25)},
      {"currency 2.5 to integer", Cur(25000), varInteger, Ok, Variant(int32_t{2})},
      {"currency 3.5 to integer", Cur(35000), varInteger, Ok, Variant(int32_t{4})},
      {"currency -2.5001 to integer", Cur(-25001), varInteger, Ok, Variant(int32_t{-3})},
      {"currency to text", Cur(12500), varString, Ok, Variant("1.25")},
      {"currency min to text", Cur(INT64_MIN), varString, Ok, Variant("-922337203685477.5808")},
      {"currency to boolean", Cur(1), varBoolean, Ok, Variant(true)},
      // Booleans are -1 and 0
      {"true to integer", Variant(true), varInteger, Ok, Variant(int32_t{-1})},
      {"true to double", Variant(true), varDouble, Ok, Variant(-1.0)},
      {"true to byte", Variant(true), varByte, Overflows, {}},
      {"false to byte", Variant(false), varByte, Ok, Variant(uint8_t{0})},
      {"true to text", Variant(true), varString, Ok, Variant("True")},
      {"false to wide text", Variant(false), varOleStr, Ok, Variant(u"False")},
      {"true to currency", Variant(true), varCurrency, Ok, Cur(-10000)},
      // Text
      {"text to integer", Variant("42"), varInteger, Ok, Variant(int32_t{42})},
      {"text with blanks to integer", Variant(" 42 "), varInteger, Ok, Variant(int32_t{42})},
      {"hex text to integer", Variant("$1F"), varInteger, Ok, Variant(int32_t{31})},
      {"exponent text to integer", Variant("1e3"), varInteger, Ok, Variant(int32_t{1000})},
      {"fraction text to integer", Variant("2.5"), varInteger, Ok, Variant(int32_t{2})},
      {"bad text to integer", Variant("abc"), varInteger, CastFails, {}},
      {"empty text to integer", Variant(""), varInteger, CastFails, {}},
      {"large text to uint64", Variant("18446744073709551615"), varUInt64, Ok, Variant(UINT64_MAX)},
      {"too large text to int64", Variant("99999999999999999999"), varInt64, Overflows, {}},
      // An integer text just past the range is not read as the float that rounds into it.
      {"text below int64 min", Variant("-9223372036854775809"), varInt64, Overflows, {}},
      {"text above int64 max", Variant("9223372036854775808"), varInt64, Overflows, {}},
      {"text int64 min", Variant("-9223372036854775808"), varInt64, Ok, Variant(INT64_MIN)},
      {"text above uint64 max", Variant("18446744073709551616"), varUInt64, Overflows, {}},
      {"signed text below int64 min with blanks", Variant("  -9223372036854775810"), varInt64, Overflows, {}},
      {"text to byte overflows", Variant("256"), varByte, Overflows, {}},
      {"text to double", Variant("1.5"), varDouble, Ok, Variant(1.5)},
      {"comma text to double", Variant("1,5"), varDouble, CastFails, {}},
      {"text to single", Variant("0.1"), varSingle, Ok, Variant(0.1f)},
      {"true text to boolean", Variant("true"), varBoolean, Ok, Variant(true)},
      {"number text to boolean", Variant("0"), varBoolean, Ok, Variant(false)},
      {"yes text to boolean", Variant("yes"), varBoolean, CastFails, {}},
      {"text to date", Variant("2024-01-02"), varDate, Ok, Date(day)},
      {"text to date and time", Variant("2024-01-02 12:00"), varDate, Ok, Date(day + 0.5)},
      {"bad text to date", Variant("2024-13-02"), varDate, CastFails, {}},
      {"text to currency", Variant("1.23456"), varCurrency, Ok, Cur(12346)},
      {"half text to currency", Variant("0.00005"), varCurrency, Ok, Cur(0)},
      {"text beyond currency", Variant("922337203685477.5808"), varCurrency, Overflows, {}},
      {"text at currency min", Variant("-922337203685477.5808"), varCurrency, Ok, Cur(INT64_MIN)},
      {"bad text to currency", Variant("1.2.3"), varCurrency, CastFails, {}},
      {"utf-8 to utf-16", Variant("h\xc3\xa9llo \xf0\x9f\x98\x80"), varOleStr, Ok, Variant(u"h\u00e9llo \U0001F600")},
      {"utf-16 to utf-8", Variant(u"h\u00e9llo \U0001F600"), varString, Ok, Variant("h\xc3\xa9llo \xf0\x9f\x98\x80")},
      {"bad utf-8 is replaced", Variant("a\xff" "b"), varOleStr, Ok, Variant(u"a\uFFFDb")},
      {"lone surrogate is replaced", Variant(std::u16string(u"a") + char16_t(0xD800)), varString, Ok,
       Variant("a\xef\xbf\xbd")},
      {"wide text to integer", Variant(u"-7"), varInteger, Ok, Variant(int32_t{-7})},
      {"unicode string kind", VarFromUString(u"x"), varString, Ok, Variant("x")},
      {"text to unicode string kind", Variant("x"), varUString, Ok, VarFromUString(u"x")},
      // Dates
      {"date to text", Date(day + 0.5), varString, Ok, Variant("2024-01-02 12:00:00")},
      {"midnight date to text", Date(day), varString, Ok, Variant("2024-01-02")},
      {"date to double", Date(1.25), varDouble, Ok, Variant(1.25)},
      {"date to integer", Date(1.75), varInteger, Ok, Variant(int32_t{2})},
      // Kinds without conversions
      {"error to integer", VarFromError(5), varInteger, CastFails, {}},
      {"error to text", VarFromError(5), varString, CastFails, {}},
      {"array to integer", VarArrayCreate({0, 1}, varByte), varInteger, CastFails, {}},
      {"array to text", VarArrayCreate({0, 1}, varByte), varString, CastFails, {}},
      {"integer to array", Variant(int32_t{1}), static_cast<TVarType>(varArray | varByte), CastFails, {}},
      {"to dispatch", Variant(int32_t{1}), varDispatch, CastFails, {}},
      {"pointer carrier to integer", VarFromByRef(varEmpty, &refInt), varInteger, CastFails, {}},
      // By reference
      {"by-ref integer to integer", VarFromByRef(varInteger, &refInt), varInteger, Ok, Variant(int32_t{42})},
      {"by-ref integer to text", VarFromByRef(varInteger, &refInt), varString, Ok, Variant("42")},
      {"by-ref text to int64", VarFromByRef(varString, &refText), varInt64, Ok, Variant(int64_t{17})},
      {"by-ref variant to double", VarFromByRef(varVariant, &refTarget), varDouble, Ok, Variant(5.0)},
  };
  // The trace adds the row name to any failure reported in this pass, which matters because the
  // same few assertion lines serve the whole table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.outcome) {
      case Ok: {
        Variant result;
        // An unexpected exception ends the whole test here, so later rows are not run. A wrong
        // value, or a missing exception in the other branches, is recorded and the loop goes on.
        ASSERT_NO_THROW(result = VarAsType(c.source, c.target));
        EXPECT_TRUE(SameValue(result, c.expected));
        break;
      }
      case CastFails:
        // Fails when the conversion returns a value as well as when it throws an unrelated type,
        // so a silent default such as 0 for Null would be caught.
        EXPECT_THROW(VarAsType(c.source, c.target), EVariantTypeCastError);
        break;
      case Overflows:
        // Guards against wrapping: 300 cast to a byte must throw and not come back as 44, its low
        // eight bits.
        EXPECT_THROW(VarAsType(c.source, c.target), EVariantOverflowError);
        break;
    }
  }
}

TEST(Variant, AccessorsMatchTheCasts) {
  // One text feeds several accessors, so each has to parse it for its own target kind.
  Variant v("1.5");
  EXPECT_EQ(v.AsDouble(), 1.5);
  // 1.5 lies halfway between 1 and 2, and the tie goes to the even 2, as in the conversion table.
  EXPECT_EQ(v.AsInteger(), 2);
  // AsCurrency hands back the scaled integer, 1.5 times 10000, and not the amount itself.
  EXPECT_EQ(v.AsCurrency(), 15000);
  EXPECT_EQ(v.AsExtended(), 1.5L);
  // Parsing to double first and widening afterwards would not give 0.1L on platforms where long
  // double is wider than double, since 0.1 has no exact binary form.
  EXPECT_EQ(Variant("0.1").AsExtended(), 0.1L);  // read at extended precision
  EXPECT_EQ(Variant(int16_t{-3}).AsInt64(), -3);
  // 200 fits an unsigned byte but is above 127, the largest signed one, so the width is right and
  // the range is not.
  EXPECT_THROW(Variant(uint8_t{200}).AsShortInt(), EVariantOverflowError);
}

// Pins the exact wording, source kind first and target kind second. FAIL() after each call is
// reached only when nothing was thrown, so a missing exception cannot pass unnoticed.
TEST(Variant, ConversionMessages) {
  try {
    VarAsType(VarNull(), varInteger);
    FAIL();
  } catch (const EVariantTypeCastError& e) {
    EXPECT_EQ(e.GetMessage(), "Could not convert variant of type (Null) into type (Integer)");
  }
  // 300 is above 255, so the accessor fails by range. The message names Byte, the kind the
  // accessor asks for, although the call mentions no kind code.
  try {
    Variant(int32_t{300}).AsByte();
    FAIL();
  } catch (const EVariantOverflowError& e) {
    EXPECT_EQ(e.GetMessage(), "Overflow while converting variant of type (Integer) into type (Byte)");
  }
  try {
    Variant("x").AsDouble();
    // The handler below takes the base class, so it also shows that a failed cast can be caught as
    // EVariantError.
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.GetMessage(), "Could not convert variant of type (String) into type (Double)");
  }
}

TEST(Variant, TypeNamesAndKindTests) {
  EXPECT_EQ(VarTypeAsText(varInteger), "Integer");
  EXPECT_EQ(VarTypeAsText(varString), "String");
  EXPECT_EQ(VarTypeAsText(varUString), "UnicodeString");
  // The array and by-reference flags are combined with the element kind by bitwise or, and the
  // text puts the flag's name before the kind's name.
  EXPECT_EQ(VarTypeAsText(varArray | varByte), "Array Byte");
  EXPECT_EQ(VarTypeAsText(varByRef | varVariant), "ByRef Variant");
  // A code with no known name falls back to a dollar sign and four hexadecimal digits, so the
  // function still returns something printable.
  EXPECT_EQ(VarTypeAsText(0x0FF0), "$0FF0");
  std::string s = "a";
  Variant byRefText = VarFromByRef(varString, &s);
  // The string test looks past the by-reference flag: this value counts as text and as a reference
  // at the same time. Code that branches on VarIsStr must therefore not assume that the variant
  // holds the string itself.
  EXPECT_TRUE(VarIsStr(byRefText));
  EXPECT_TRUE(VarIsByRef(byRefText));
  EXPECT_TRUE(VarIsStr(Variant(u"a")));
  EXPECT_TRUE(VarIsStr(VarFromUString(u"a")));
  EXPECT_FALSE(VarIsStr(Variant(int32_t{1})));
  EXPECT_TRUE(VarIsOrdinal(Variant(uint64_t{1})));
  // The kind groups are narrower than arithmetic suggests. A boolean is not ordinal and a date is
  // not numeric, though both convert to numbers, while currency counts as a float despite being
  // stored as a scaled integer.
  EXPECT_FALSE(VarIsOrdinal(Variant(true)));
  EXPECT_TRUE(VarIsFloat(Cur(1)));
  EXPECT_TRUE(VarIsNumeric(Variant(1.0f)));
  EXPECT_FALSE(VarIsNumeric(Date(1)));
  EXPECT_TRUE(VarIsNull(VarNull()));
  EXPECT_TRUE(VarIsEmpty(Variant()));
  EXPECT_TRUE(VarIsArray(VarArrayCreate({0, 0}, varByte)));
  // Holds where size_t is 64 bits wide; the constructor is picked by the argument's type and not
  // by its small value.
  EXPECT_EQ(VarType(Variant(size_t{1})), varUInt64);
  EXPECT_EQ(VarType(Variant(1LL)), varInt64);
  // VarToStr is lenient where VarAsType is strict: Null becomes empty text here, but casting Null
  // to varString throws, as the conversion table requires.
  EXPECT_EQ(VarToStr(VarNull()), "");
  EXPECT_EQ(VarToWideStr(Variant(int32_t{5})), u"5");
}

TEST(Variant, ValueSemantics) {
  Variant a("text");
  Variant b = a;
  // This has to be a fatal check, because the next statement writes through b's pointer and would
  // change a as well if the two shared one string.
  ASSERT_NE(a.Data().VString, b.Data().VString) << "a copy owns its own string";
  *b.Data().VString = "changed";
  EXPECT_EQ(a.AsString(), "text");
  Variant c = std::move(b);
  // Reading b after the move is deliberate: a moved-from variant must be Empty, so that its
  // destructor does not release the string now owned by c.
  EXPECT_TRUE(VarIsEmpty(b));
  EXPECT_EQ(c.AsString(), "changed");
  // An assignment that cleared its target before copying would free the very string it is about to
  // read.
  c = c;  // self-assignment keeps the value
  EXPECT_EQ(c.AsString(), "changed");
  // Assigning another kind replaces both the kind and the value, so nothing of the earlier text
  // may remain visible.
  c = Variant(int32_t{3});
  EXPECT_EQ(c.VType(), varInteger);
  Variant w(u"wide");
  Variant w2;
  w2 = w;
  EXPECT_EQ(w2.AsWideString(), u"wide");
  // A by-reference copy shares the referent; the no-indirection copy does not.
  std::string target = "ref";
  // The variant stores only the address of target and does not own it, so target must outlive ref
  // and the plain copy made from it.
  Variant ref = VarFromByRef(varString, &target);
  Variant shallow = ref;
  EXPECT_EQ(shallow.Data().VPointer, &target);
  Variant deep;
  // Reads through the reference and stores an owned string, so the result has the plain kind
  // varString without the by-reference flag.
  VarCopyNoInd(deep, ref);
  EXPECT_EQ(deep.VType(), varString);
  // Changing the referent after both copies exist separates them: deep still holds the old text,
  // and shallow reads the new one.
  target = "later";
  EXPECT_EQ(deep.AsString(), "ref");
  EXPECT_EQ(shallow.AsString(), "later");
}

// One comparison row. The expected relation is that of a to b, so swapping the operands turns a
// less-than into a greater-than.
struct CompareCase {
  std::string name;
  Variant a, b;
  TVariantRelationship expected;
};

TEST(Variant, ComparisonTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TDateTime day = EncodeDate(2024, 1, 2);
  // Several rows would come out differently under a simpler method. 9007199254740993 is 2^53 + 1
  // and rounds to 2^53 as a double, so comparing as doubles would call that pair equal. U+10000
  // begins with the UTF-16 unit D800, which is below FFFF, so comparing units would reverse the
  // code point order. "10" sorts before "9" as text but is greater as a number. True equals 5
  // because the number is judged as a boolean; as numbers they would be -1 and 5.
  std::vector<CompareCase> cases = {
      {"integer and double", Variant(int32_t{1}), Variant(1.0), vrEqual},
      {"int64 max below uint64 max", Variant(INT64_MAX), Variant(UINT64_MAX), vrLessThan},
      {"exact between large integers", Variant(int64_t{9007199254740993}), Variant(int64_t{9007199254740992}),
       vrGreaterThan},
      {"negative and unsigned", Variant(int32_t{-1}), Variant(uint32_t{0}), vrLessThan},
      {"text", Variant("abc"), Variant("abd"), vrLessThan},
      {"text widths", Variant(u"abc"), Variant("abc"), vrEqual},
      {"code point order", Variant(u"\uFFFF"), Variant(u"\U00010000"), vrLessThan},
      {"number text against a number", Variant("10"), Variant(int32_t{9}), vrGreaterThan},
      {"float text against a number", Variant(int32_t{2}), Variant("2.5"), vrLessThan},
      {"null and null", VarNull(), VarNull(), vrEqual},
      {"null and zero", VarNull(), Variant(int32_t{0}), vrNotEqual},
      {"empty and empty", Variant(), Variant(), vrEqual},
      {"empty and zero", Variant(), Variant(int32_t{0}), vrNotEqual},
      {"booleans", Variant(true), Variant(false), vrGreaterThan},
      {"boolean and number", Variant(true), Variant(int32_t{5}), vrEqual},
      {"currency and double", Cur(15000), Variant(1.5), vrEqual},
      {"currency and integer", Cur(10000), Variant(int32_t{1}), vrEqual},
      {"currency and currency", Cur(-1), Cur(1), vrLessThan},
      {"nan", Variant(nan), Variant(1.0), vrNotEqual},
      {"date and text", Date(day + 0.5), Variant("2024-01-02 12:00"), vrEqual},
      {"date and number", Date(2), Variant(int32_t{1}), vrGreaterThan},
      {"arrays", VarArrayCreate({0, 0}, varByte), VarArrayCreate({0, 0}, varByte), vrNotEqual},
  };
  for (const auto& c : cases) EXPECT_EQ(VarCompareValue(c.a, c.b), c.expected) << c.name;
  // Comparing text with a number needs the text to be a number. Text that is not one raises the
  // cast error and does not merely yield vrNotEqual.
  EXPECT_THROW(VarCompareValue(Variant("x"), Variant(int32_t{1})), EVariantTypeCastError);
  EXPECT_TRUE(Variant(int32_t{1}) == Variant(1.0));
  EXPECT_TRUE(Variant(int32_t{1}) != Variant(2.0));
  EXPECT_TRUE(Variant("a") < Variant("b"));
  EXPECT_TRUE(Variant("b") > Variant("a"));
  EXPECT_TRUE(Variant(int32_t{1}) <= Variant(int32_t{1}));
  // Null against a number is vrNotEqual, which is neither less nor greater, so both < and >= are
  // false. One operator therefore cannot be written as the negation of the other.
  EXPECT_FALSE(VarNull() < Variant(int32_t{1}));
  EXPECT_FALSE(VarNull() >= Variant(int32_t{1}));
}

// The result is computed while the table is being built. An operation that throws would stop the
// test before any row is checked, which is why the throwing ones stand after the loop.
struct ArithCase {
  std::string name;
  Variant result;
  Variant expected;
};

TEST(Variant, ArithmeticTable) {
  const TDateTime day = EncodeDate(2024, 1, 2);
  // The expected kind matters as much as the number. INT32_MAX + 1 moves up to int64, and
  // INT64_MAX + 1 moves up to uint64. Text "1" plus 2 gives an int64, while two small integers
  // stay int32. Multiplying two currency values scales twice, so one factor of 10000 is taken out
  // again: 15000 * 15000 = 225000000, divided by 10000 is 22500, or 2.25. Currency with a double
  // leaves currency and gives a double, and the difference of two dates is a plain number of days.
  std::vector<ArithCase> cases = {
      {"integers", Variant(int32_t{1}) + Variant(int16_t{2}), Variant(int32_t{3})},
      {"integer widens to int64", Variant(INT32_MAX) + Variant(int32_t{1}), Variant(int64_t{2147483648})},
      {"int64 widens to uint64", Variant(INT64_MAX) + Variant(int32_t{1}), Variant(uint64_t{9223372036854775808ull})},
      {"subtract", Variant(int32_t{1}) - Variant(int32_t{3}), Variant(int32_t{-2})},
      {"multiply", Variant(int32_t{-4}) * Variant(uint8_t{3}), Variant(int32_t{-12})},
      {"divide gives double", Variant(int32_t{1}) / Variant(int32_t{2}), Variant(0.5)},
      {"double", Variant(1.5) + Variant(int32_t{1}), Variant(2.5)},
      {"text joins", Variant("a") + Variant("b"), Variant("ab")},
      {"wide text joins", Variant("a") + Variant(u"b"), Variant(u"ab")},
      {"empty joins as nothing", Variant() + Variant("b"), Variant("b")},
      {"number text adds", Variant("1") + Variant(int32_t{2}), Variant(int64_t{3})},
      {"float text adds", Variant("1.5") * Variant(int32_t{2}), Variant(3.0)},
      {"null propagates", VarNull() + Variant(int32_t{1}), VarNull()},
      {"empty is zero", Variant() + Variant(int32_t{1}), Variant(int32_t{1})},
      {"boolean is -1", Variant(true) + Variant(int32_t{1}), Variant(int32_t{0})},
      {"currency plus integer", Cur(15000) + Variant(int32_t{1}), Cur(25000)},
      {"currency times currency", Cur(15000) * Cur(15000), Cur(22500)},
      {"currency times integer", Cur(15000) * Variant(int32_t{3}), Cur(45000)},
      {"currency plus double", Cur(15000) + Variant(0.25), Variant(1.75)},
      {"date plus days", Date(day) + Variant(int32_t{1}), Date(day + 1)},
      {"date minus days", Date(day) - Variant(0.5), Date(day - 0.5)},
      {"date minus date", Date(day) - Date(day - 2), Variant(2.0)},
      {"negate", -Variant(int32_t{5}), Variant(int32_t{-5})},
      {"negate int64 min", -Variant(INT64_MIN), Variant(uint64_t{9223372036854775808ull})},
      {"negate currency", -Cur(5), Cur(-5)},
      {"negate null", -VarNull(), VarNull()},
  };
  for (const auto& c : cases) EXPECT_TRUE(SameValue(c.result, c.expected)) << c.name;
  // Division works in floating point, so a zero divisor gives infinity, or NaN for 0/0, and does
  // not throw.
  EXPECT_TRUE(std::isinf((Variant(int32_t{1}) / Variant(int32_t{0})).AsDouble()));
  EXPECT_TRUE(std::isnan((Variant(0.0) / Variant(0.0)).AsDouble()));
  // There is no integer kind above uint64 to move up to, so the sum must throw and not wrap to 0.
  // Currency likewise has no wider kind to fall back on.
  EXPECT_THROW(Variant(UINT64_MAX) + Variant(int32_t{1}), EVariantOverflowError);
  EXPECT_THROW(Cur(INT64_MAX) + Cur(1), EVariantOverflowError);
  // The two failures differ: text could have been a number, so it fails as a cast, whereas an
  // array has no addition at all and is an invalid operation.
  EXPECT_THROW(Variant("x") + Variant(int32_t{1}), EVariantTypeCastError);
  EXPECT_THROW(VarArrayCreate({0, 0}, varByte) + Variant(int32_t{1}), EVariantInvalidOpError);
}

TEST(Variant, ByteArrays) {
  // Bounds are given as pairs of lowest and highest index, both included, so {0, 9} makes ten
  // elements.
  Variant a = VarArrayCreate({0, 9}, varByte);
  EXPECT_EQ(VarType(a), varArray | varByte);
  EXPECT_EQ(VarArrayDimCount(a), 1);
  // Dimensions are numbered from 1, unlike the elements of the descriptor's Bounds, which start at
  // 0.
  EXPECT_EQ(VarArrayLowBound(a, 1), 0);
  EXPECT_EQ(VarArrayHighBound(a, 1), 9);
  // The descriptor belongs to the array inside a. The pointer is good only while a keeps that
  // array, and it is used below to watch the lock count.
  TVarArray* desc = VarArrayDescriptor(a);
  EXPECT_EQ(desc->DimCount, 1);
  EXPECT_EQ(desc->ElementSize, 1);
  EXPECT_EQ(desc->Bounds[0].ElementCount, 10);
  EXPECT_EQ(desc->Bounds[0].LowBound, 0);
  // Locking gives direct access to the element storage and raises the lock count. The write
  // through p skips the index and range checks of VarArrayPut.
  auto* p = static_cast<uint8_t*>(VarArrayLock(a));
  EXPECT_EQ(desc->LockCount, 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0) << "new arrays are zeroed";
  p[3] = 0xAB;
  // Clearing, resizing or overwriting a would free or move the storage that p points into, so all
  // three are refused while the lock is held. The failed attempts must leave the array intact,
  // since the test goes on using it.
  EXPECT_THROW(VarClear(a), EVariantArrayLockedError);
  EXPECT_THROW(VarArrayRedim(a, 3), EVariantArrayLockedError);
  EXPECT_THROW(a = Variant(int32_t{1}), EVariantArrayLockedError);
  VarArrayUnlock(a);
  // Unlocks must pair with locks: the count is back at zero, and a further unlock throws and does
  // not go negative.
  EXPECT_THROW(VarArrayUnlock(a), EVariantError);
  EXPECT_EQ(VarArrayGet(a, {3}).AsInteger(), 0xAB);
  // The value is cast to the element kind on the way in. An int32 7 becomes a byte, and 256 in the
  // next call fails with the ordinary conversion overflow.
  VarArrayPut(a, Variant(int32_t{7}), {9});
  EXPECT_THROW(VarArrayPut(a, Variant(int32_t{256}), {0}), EVariantOverflowError);
  EXPECT_THROW(VarArrayGet(a, {10}), EVariantBadIndexError);
  EXPECT_THROW(VarArrayGet(a, {-1}), EVariantBadIndexError);
  // The number of indexes must equal the number of dimensions; a surplus index is an error even
  // when its value is 0.
  EXPECT_THROW(VarArrayGet(a, {0, 0}), EVariantBadIndexError);
  EXPECT_THROW(VarArrayLowBound(a, 2), EVariantBadIndexError);
  // A copy is deep.
  Variant b = a;
  // Writing 1 to element 3 of b must not disturb the 0xAB that a holds in the same place.
  VarArrayPut(b, Variant(int32_t{1}), {3});
  EXPECT_EQ(VarArrayGet(a, {3}).AsInteger(), 0xAB);
  // Redimensioning keeps the elements that stay.
  VarArrayRedim(a, 4);
  // The second argument of VarArrayRedim is the new highest index and not a count: 4 leaves five
  // elements, 0 to 4.
  EXPECT_EQ(VarArrayHighBound(a, 1), 4);
  EXPECT_EQ(VarArrayGet(a, {3}).AsInteger(), 0xAB);
  // Growing to index 20 adds elements after index 4, and the added ones must read as zero and not
  // as leftover memory.
  VarArrayRedim(a, 20);
  EXPECT_EQ(VarArrayGet(a, {20}).AsInteger(), 0);
  // b was copied before a was resized, so it still has its ten elements.
  EXPECT_EQ(VarArrayToBytes(b).size(), 10u);
  // Bytes in and out.
  const uint8_t bytes[] = {1, 2, 3};
  Variant c = BytesToVarArray(bytes, 3);
  EXPECT_EQ(VarArrayToBytes(c), std::vector<uint8_t>({1, 2, 3}));
  // A null pointer is accepted with length 0. The result is a real array with no elements, which
  // shows as a highest index of -1.
  Variant empty = BytesToVarArray(nullptr, 0);
  EXPECT_EQ(VarArrayHighBound(empty, 1), -1);
  EXPECT_TRUE(VarArrayToBytes(empty).empty());
  // From 5 to 3 the count would be 3 - 5 + 1 = -1, which is no valid size.
  EXPECT_THROW(VarArrayCreate({5, 3}, varByte), EVariantArrayCreateError);
  // A single number is half of a bounds pair.
  EXPECT_THROW(VarArrayCreate({0}, varByte), EVariantArrayCreateError);
  EXPECT_THROW(VarArrayCreate({0, 1}, varDispatch), EVariantBadVarTypeError);
  // Bounds 0 to INT32_MAX mean 2147483648 elements, one more than an int32 can count, so creation
  // has to fail before any storage is used.
  EXPECT_THROW(VarArrayCreate({0, INT32_MAX}, varVariant), EVariantArrayCreateError);
  EXPECT_THROW(VarArrayDescriptor(Variant(int32_t{1})), EVariantNotAnArrayError);
  // Asking for the dimension count is allowed for any kind tried here and gives 0 for a non-array,
  // while asking for the descriptor throws.
  EXPECT_EQ(VarArrayDimCount(Variant(int32_t{1})), 0);
}

TEST(Variant, ArraysOfOtherElements) {
  // The elements may be of different kinds because each is a whole variant, so text and even Null
  // keep their kind inside the array.
  Variant v = VarArrayOf({Variant(int32_t{1}), Variant("two"), VarNull()});
  EXPECT_EQ(VarType(v), varArray | varVariant);
  EXPECT_EQ(VarArrayHighBound(v, 1), 2);
  EXPECT_EQ(VarArrayGet(v, {1}).AsString(), "two");
  EXPECT_TRUE(VarIsNull(VarArrayGet(v, {2})));
  // For varVariant arrays the locked storage is a run of Variant objects and can be read through a
  // typed pointer.
  auto* elements = static_cast<Variant*>(VarArrayLock(v));
  EXPECT_EQ(elements[0].AsInteger(), 1);
  VarArrayUnlock(v);
  Variant copy = v;
  // A bytewise copy would leave both arrays pointing at the same string; the original must still
  // read "two" after this.
  VarArrayPut(copy, Variant("changed"), {1});
  EXPECT_EQ(VarArrayGet(v, {1}).AsString(), "two");

  Variant s = VarArrayCreate({1, 2}, varOleStr);
  // Elements of a new string array read as empty text before anything is put into them. The lowest
  // index here is 1, so index 1 is the first element.
  EXPECT_EQ(VarArrayGet(s, {1}).AsWideString(), u"");
  // The narrow text is converted to the wide element kind when stored, just as the integer below
  // becomes the text "5".
  VarArrayPut(s, Variant("x"), {2});
  EXPECT_EQ(VarArrayGet(s, {2}).AsWideString(), u"x");
  Variant s8 = VarArrayCreate({0, 0}, varString);
  VarArrayPut(s8, Variant(int32_t{5}), {0});
  EXPECT_EQ(VarArrayGet(s8, {0}).AsString(), "5");
  // The copy stays alive while s8 is resized and until both are destroyed, so strings shared
  // between the two arrays would be released twice.
  Variant s8copy = s8;
  VarArrayRedim(s8, 1);
  EXPECT_EQ(VarArrayGet(s8, {0}).AsString(), "5");

  // Two dimensions; the first index varies fastest.
  Variant m = VarArrayCreate({0, 1, 10, 12}, varInteger);
  EXPECT_EQ(VarArrayDimCount(m), 2);
  EXPECT_EQ(VarArrayLowBound(m, 2), 10);
  EXPECT_EQ(VarArrayHighBound(m, 2), 12);
  VarArrayPut(m, Variant(int32_t{5}), {1, 11});
  EXPECT_EQ(VarArrayGet(m, {1, 11}).AsInteger(), 5);
  auto* cells = static_cast<int32_t*>(VarArrayLock(m));
  // The offset is worked out from the lower bounds: the first index gives 1 - 0 = 1, and the
  // second gives 11 - 10 = 1, multiplied by the two elements of the first dimension. That makes 1
  // + 2 * 1 = 3.
  EXPECT_EQ(cells[1 + 2 * 1], 5);
  VarArrayUnlock(m);
  // Only the last dimension is resized. Its range 10 to 12 shrinks to the single index 10, and the
  // first dimension keeps its bounds.
  VarArrayRedim(m, 10);
  EXPECT_EQ(VarArrayHighBound(m, 2), 10);
}

// A small custom type whose values are heap integers, counting its live values.
class TCountedType : public TCustomVariantType {
 public:
  LX_CLASS(TCountedType, TCustomVariantType)
  static inline int Live = 0;
  // Frees the heap integer and then resets the whole record. Without the reset the record would
  // keep its custom kind and a dangling pointer, and a later clear would delete it again.
  void Clear(TVarData& v) const override {
    delete static_cast<int*>(v.VPointer);
    --Live;
    v = TVarData{};
  }
  // Allocates a new integer for dest and does not release what dest held before, so dest must not
  // own anything on entry. The kind is set last, after the pointer is valid. The flag argument is
  // ignored, so the copy is deep in either case.
  void Copy(TVarData& dest, const TVarData& source, bool) const override {
    dest.VPointer = new int(*static_cast<const int*>(source.VPointer));
    ++Live;
    dest.VType = VarType();
  }
  // Reads both records as heap integers without checking their kinds, so both must be values of
  // this type.
  void Compare(const TVarData& l, const TVarData& r, TVarCompareResult& rel) const override {
    int a = *static_cast<const int*>(l.VPointer), b = *static_cast<const int*>(r.VPointer);
    rel = a < b ? crLessThan : a > b ? crGreaterThan : crEqual;
  }
  // Offers only int64 and string as targets and relies on RaiseCastError throwing for the rest.
  // The integer is wrapped in a temporary int64 variant, and the built-in conversion then fills
  // dest.
  void CastTo(TVarData& dest, const TVarData& source, TVarType varType) const override {
    if (varType != varInt64 && varType != varString) RaiseCastError();
    Variant i(int64_t{*static_cast<const int*>(source.VPointer)});
    VarDataCastTo(dest, i.Data(), varType);
  }
  std::string TypeName() const override { return "Counted"; }
  // Builds a value by filling the record by hand. The kind is set only after the pointer, and from
  // then on the variant's clean-up goes through Clear, which balances the increment made here.
  Variant Make(int value) const {
    Variant v;
    v.Data().VPointer = new int(value);
    ++Live;
    v.Data().VType = VarType();
    return v;
  }
};

TEST(Variant, CustomTypes) {
  {
    // The types are declared before the values in the inner block, so they are destroyed after
    // them. Values need their type to be alive, because clearing or copying them calls into it.
    TCountedType type;
    TCountedType second;
    EXPECT_GE(type.VarType(), CFirstUserType);
    EXPECT_EQ(second.VarType(), type.VarType() + 1) << "codes are handed out upward";
    EXPECT_EQ(FindCustomVariantType(type.VarType()), &type);
    EXPECT_EQ(VarTypeAsText(type.VarType()), "Counted");
    {
      // Live is followed through the block: a and its copy b make 2, c makes 3, and the array
      // stores its own copies of a and c, which makes 5.
      Variant a = type.Make(1);
      Variant b = a;
      EXPECT_EQ(TCountedType::Live, 2);
      EXPECT_NE(a.Data().VPointer, b.Data().VPointer);
      Variant c = type.Make(2);
      EXPECT_EQ(VarCompareValue(a, b), vrEqual);
      EXPECT_EQ(VarCompareValue(a, c), vrLessThan);
      EXPECT_TRUE(VarIsCustom(a));
      EXPECT_EQ(a.AsInteger(), 1) << "through CastTo(varInt64)";
      EXPECT_EQ(c.AsString(), "2");
      // Double is not one of the two targets that CastTo accepts, and the library does not try to
      // reach it through int64.
      EXPECT_THROW(a.AsDouble(), EVariantTypeCastError);
      // Casting into the custom kind fails as well, since this type defines only conversions away
      // from itself.
      EXPECT_THROW(VarAsType(Variant(int32_t{1}), type.VarType()), EVariantTypeCastError);
      // The class supplies comparison but no arithmetic, so the operator reports an invalid
      // operation even though both operands hold integers.
      EXPECT_THROW(a + c, EVariantInvalidOpError);
      Variant arr = VarArrayOf({a, c});
      EXPECT_EQ(TCountedType::Live, 5);
      Variant d = VarArrayGet(arr, {1});
      EXPECT_EQ(VarCompareValue(d, c), vrEqual);
      // A reference to a record of the type copies as a value.
      Variant ref = VarFromByRef(type.VarType(), &a.Data());
      Variant value;
      VarCopyNoInd(value, ref);
      EXPECT_EQ(value.VType(), type.VarType());
      EXPECT_EQ(VarCompareValue(value, a), vrEqual);
    }
    // With all variants of the block destroyed, zero proves that each integer allocated by Make or
    // Copy was released exactly once.
    EXPECT_EQ(TCountedType::Live, 0);
    try {
      // x is alive when the next line throws, so the count after the handler shows that unwinding
      // releases custom values too.
      Variant x = type.Make(1);
      VarAsType(Variant(int32_t{1}), type.VarType());
    } catch (const EVariantError& e) {
      EXPECT_EQ(e.GetMessage(), "Invalid variant type cast");
    }
    EXPECT_EQ(TCountedType::Live, 0);
  }
  // Looking up a code that no type has registered gives a null pointer and does not throw, so
  // callers have to test the result.
  EXPECT_EQ(FindCustomVariantType(CFirstUserType + 1000), nullptr);
}

}  // namespace
