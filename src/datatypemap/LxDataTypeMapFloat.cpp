// Floating-point and decimal converters: dtSingle, dtFloat (with
// dtCurrency), dtExtended, dtBCD and dtFMTBCD to the integers, the other
// numbers, Booleans, text, memos, bytes and variants.
//
// Float to integer truncates toward zero; a dropped fraction (4) is
// reported before the target's range (10), and a value beyond the 64-bit
// range becomes 0. Floats become dtBCD through a rounding at the eighth
// decimal and dtFMTBCD through their general-format text.
#include <cmath>

#include "core/LxFunctions.h"
#include "datatypemap/LxDataTypeMap.h"
#include "platform/FmtBcd.h"

using namespace DataTypeMapDetail;

namespace {

using C = TDataConverters;

// The 64-bit limits the extended value is tested against before it is cast, because casting a
// floating-point value outside the target type's range is undefined.
constexpr long double Int64Low = -9223372036854775808.0L;
constexpr long double Int64High = 9223372036854775807.0L;
constexpr long double UInt64High = 18446744073709551615.0L;
// Slightly below the largest finite float (about 3.4028E38), so a value between the two already
// counts as out of range for dtSingle.
constexpr long double SingleLimit = 3.4E38L;
// INT64_MAX / 10000 without its fraction. A whole part up to this limit can be multiplied by 10000
// and still fit the scaled int64 of a dtBCD.
constexpr long double BcdFloatLimit = 922337203685477.0L;

constexpr bool IsByteTarget(uint16_t t) {
  return t == dtBytes || t == dtVarBytes || t == dtExtBytes || t == dtExtVarBytes || t == dtBlob;
}
constexpr bool IsTextTarget(uint16_t t) {
  return t == dtString || t == dtWideString || t == dtExtString || t == dtExtWideString || t == dtMemo ||
         t == dtWideMemo;
}

// Steps 4 to 6 of the integer targets: I is stored in D's range (clamped
// with IgnoreConvertErrors) after a first status of the source.
template <class D, class I>
TConvertStatus StoreIntegerPart(TConvertStatus first, I value, TConvertInfo& info) {
  // Without IgnoreConvertErrors a source problem ends the conversion here, before the range is
  // looked at, and Dest stays untouched.
  if (first != csSuccess && !info.IgnoreConvertErrors) return first;
  TConvertStatus second;
  if constexpr (std::is_same_v<D, int64_t> || std::is_same_v<D, uint64_t>) {
    Store<D>(info.Dest, static_cast<D>(value));
    second = csSuccess;
  } else {
    second = StoreInRange<D>(info.Dest, value, info.IgnoreConvertErrors);
  }
  // The first status wins even when the range failed as well: 300.5 into dtInt8 with
  // IgnoreConvertErrors stores the clamped value but reports csFractionTruncated.
  return first != csSuccess ? first : second;
}

// An extended value into an integer target.
template <class D>
TConvertStatus FloatToInteger(long double v, TConvertInfo& info) {
  TConvertStatus first = csSuccess;
  if constexpr (std::is_same_v<D, uint64_t>) {
    // dtUInt64 needs its own branch because its upper half does not fit the int64_t used for the
    // other integers.
    uint64_t i = 0;
    // This tests the value before truncation, so -0.5 is out of range here. The signed path below,
    // which also serves the small unsigned types, truncates -0.5 to 0 and reports a dropped
    // fraction.
    if (!(v >= 0 && v <= UInt64High)) {  // NaN and the infinities too
      first = csValueOutOfRange;
    } else {
      long double whole = std::trunc(v);
      if (whole != v) first = csFractionTruncated;
      i = static_cast<uint64_t>(whole);
    }
    return StoreIntegerPart<D>(first, i, info);
  } else {
    int64_t i = 0;
    // Written as a negated range test because NaN fails every comparison; two tests for "too
    // small" and "too large" would let it through to the cast.
    if (!(v >= Int64Low && v <= Int64High)) {
      first = csValueOutOfRange;
    } else {
      // Truncation goes toward zero: -2.7 gives -2, and the difference from v sets
      // csFractionTruncated.
      long double whole = std::trunc(v);
      if (whole != v) first = csFractionTruncated;
      i = static_cast<int64_t>(whole);
    }
    return StoreIntegerPart<D>(first, i, info);
  }
}

}  // namespace

// Turns v into the int64 of a dtBCD, the number times 10000. The checks run in the order range,
// dropped decimals, scale; the first that fails gives the status, and without IgnoreConvertErrors
// nothing is stored.
TConvertStatus DataTypeMapDetail::ExtendedToBCDValue(long double v, TConvertInfo& info, bool currency) {
  TConvertStatus first = csSuccess;
  if (!(v >= -BcdFloatLimit && v <= BcdFloatLimit)) {
    first = csValueOutOfRange;
    if (!info.IgnoreConvertErrors) return first;
    // NaN has no nearest limit and becomes 0; other values move to the limit on their own side.
    // The rest of the method then works on a value known to fit.
    v = std::isnan(v) ? 0 : v < 0 ? -BcdFloatLimit : BcdFloatLimit;
  }
  long double whole = std::trunc(v);
  // The fraction as eight decimals. The rounding absorbs binary noise such as 0.12339999999999,
  // which becomes 12340000 and so has nothing beyond the fourth decimal.
  int64_t f = static_cast<int64_t>(std::nearbyint((v - whole) * 1E8L));
  if (first == csSuccess) {
    // The last four of the eight decimals do not fit a dtBCD. A plain float reports any remainder,
    // while currency tolerates one up to 900: 1.23450009 gives f = 23450009 and a remainder of 9,
    // which is success for currency and csFractionTruncated otherwise.
    bool dropped = currency ? std::llabs(f) % 10000 > 900 : f % 10000 != 0;
    if (dropped) {
      first = csFractionTruncated;
      if (!info.IgnoreConvertErrors) return first;
    }
  }
  // whole and f carry the same sign, so they simply add up: -1.5 gives -10000 - 5000 = -15000.
  // Decimals past the fourth are cut: 1.23456 gives 12345. An f rounded up to 100000000 adds 10000
  // and thereby carries into the whole part.
  int64_t s = static_cast<int64_t>(whole) * 10000 + f / 10000;
  // May cut s in place to the target's scale, so the store has to follow it.
  TConvertStatus second = CheckBcdScale(s, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
  if (second == csSuccess || info.IgnoreConvertErrors) Store<int64_t>(info.Dest, s);
  return first != csSuccess ? first : second;
}

// The text must use the decimal separator of DefaultFormatSettings, since it is parsed with those
// settings. Text that is no decimal becomes zero with IgnoreConvertErrors, and that zero is still
// fitted to the target's precision and scale.
TConvertStatus DataTypeMapDetail::NumberTextToFMTBCD(const std::string& text, TConvertInfo& info) {
  TConvertStatus first = csSuccess;
  TBcd bcd;
  if (!TryStrToBcd(text, bcd, DefaultFormatSettings())) {
    first = csValueOutOfRange;
    if (!info.IgnoreConvertErrors) return first;
    bcd = ZeroBcd();
  }
  TConvertStatus second = C::FitFMTBCDToFMTBCD(bcd, info.Dest, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
  // A failed parse outranks whatever the fitting of the substitute reports.
  return first != csSuccess ? first : second;
}

namespace {

// Extended values have a stored form of their own, ExtendedSize bytes wide, so they go through
// LoadExtended instead of a plain copy of a long double.
template <class F>
F LoadFloat(const void* p) {
  if constexpr (std::is_same_v<F, long double>)
    return LoadExtended(p);
  else
    return Load<F>(p);
}

// ---- The three float families

// The C type of a floating-point data type.
template <uint16_t Code>
struct FloatTypeOf;
// The primary template has no definition, so a float converter for any other source type code
// fails to compile.
template <> struct FloatTypeOf<dtSingle> { using Type = float; };
template <> struct FloatTypeOf<dtFloat> { using Type = double; };
template <> struct FloatTypeOf<dtExtended> { using Type = long double; };
template <uint16_t Code>
using FloatType = typename FloatTypeOf<Code>::Type;

template <class F, uint16_t Target>
TConvertStatus FloatTo(TConvertInfo& info) {
  // value keeps the source's own type for the text and double targets; v is the same number
  // widened without loss, so that the integer, single and dtBCD targets can share one path.
  const F value = LoadFloat<F>(info.Source);
  const long double v = value;
  if constexpr (Target == dtInt8) return FloatToInteger<int8_t>(v, info);
  else if constexpr (Target == dtUInt8) return FloatToInteger<uint8_t>(v, info);
  else if constexpr (Target == dtInt16) return FloatToInteger<int16_t>(v, info);
  else if constexpr (Target == dtUInt16) return FloatToInteger<uint16_t>(v, info);
  else if constexpr (Target == dtInt32) return FloatToInteger<int32_t>(v, info);
  else if constexpr (Target == dtUInt32) return FloatToInteger<uint32_t>(v, info);
  else if constexpr (Target == dtInt64) return FloatToInteger<int64_t>(v, info);
  else if constexpr (Target == dtUInt64) return FloatToInteger<uint64_t>(v, info);
  else if constexpr (Target == dtSingle) {
    long double x = v;
    TConvertStatus status = csSuccess;
    // NaN fails both comparisons and is stored as NaN, unlike in the integer targets. Infinities
    // are out of range and clamp to the limit of their sign.
    if (x < -SingleLimit || x > SingleLimit) {
      status = csValueOutOfRange;
      if (!info.IgnoreConvertErrors) return status;
      x = x < 0 ? -SingleLimit : SingleLimit;
    }
    Store<float>(info.Dest, static_cast<float>(x));
    return status;
  } else if constexpr (Target == dtFloat) {
    Store<double>(info.Dest, static_cast<double>(value));
    return csSuccess;
  } else if constexpr (Target == dtExtended) {
    StoreExtended(info.Dest, v);
    return csSuccess;
  } else if constexpr (Target == dtBCD) {
    return ExtendedToBCDValue(v, info, false);
  } else if constexpr (Target == dtFMTBCD) {
    // Going through the text keeps the decimal digits a reader would see: 0.1 arrives as 0.1 and
    // not as the long expansion of its binary value.
    return NumberTextToFMTBCD(FloatToStr(value, DefaultFormatSettings()), info);
  } else if constexpr (Target == dtBoolean) {
    // True is stored as -1. The whole value decides, not its integer part, so 0.5 is true here,
    // while the dtBCD and dtFMTBCD sources look at the integer digits.
    Store<int16_t>(info.Dest, v == 0 ? 0 : -1);
    return csSuccess;
  } else if constexpr (Target == dtVariant) {
    VariantObjectAt(info.Dest)->SetValue(Variant(static_cast<double>(value)));
    return csSuccess;
  } else if constexpr (IsByteTarget(Target)) {
    // The width must be that of the stored record; sizeof(long double) may include padding or
    // differ from ExtendedSize.
    constexpr int32_t width = std::is_same_v<F, long double> ? ExtendedSize : static_cast<int32_t>(sizeof(F));
    return C::WriteValueBytes(info, info.Source, width, Target);
  } else {
    static_assert(IsTextTarget(Target));
    return WriteNumberText(info, FloatToStr(value, DefaultFormatSettings()), Target);
  }
}

// ---- dtBCD: S holds the number times 10000

template <uint16_t Target>
TConvertStatus BCDTo(TConvertInfo& info) {
  int64_t s = Load<int64_t>(info.Source);
  // For 1.2345 the source is 12345: the whole part is 1 and the remainder 2345 marks a dropped
  // fraction. Both operators truncate toward zero, so -15000 gives -1.
  TConvertStatus fraction = s % 10000 != 0 ? csFractionTruncated : csSuccess;
  int64_t whole = s / 10000;
  if constexpr (Target == dtInt8) return StoreIntegerPart<int8_t>(fraction, whole, info);
  else if constexpr (Target == dtUInt8) return StoreIntegerPart<uint8_t>(fraction, whole, info);
  else if constexpr (Target == dtInt16) return StoreIntegerPart<int16_t>(fraction, whole, info);
  else if constexpr (Target == dtUInt16) return StoreIntegerPart<uint16_t>(fraction, whole, info);
  else if constexpr (Target == dtInt32) return StoreIntegerPart<int32_t>(fraction, whole, info);
  else if constexpr (Target == dtUInt32) return StoreIntegerPart<uint32_t>(fraction, whole, info);
  else if constexpr (Target == dtInt64) return StoreIntegerPart<int64_t>(fraction, whole, info);
  else if constexpr (Target == dtUInt64) {
    // The sign is tested on s, not on whole: -0.5 has a whole part of 0 but is still out of range.
    // The zero is typed uint64_t because StoreIntegerPart casts 64-bit values unchecked.
    if (s < 0) return StoreIntegerPart<uint64_t>(csValueOutOfRange, uint64_t{0}, info);
    return StoreIntegerPart<uint64_t>(fraction, static_cast<uint64_t>(whole), info);
  } else if constexpr (Target == dtSingle) {
    Store<float>(info.Dest, static_cast<float>(static_cast<long double>(s) / 10000));
    return csSuccess;
  } else if constexpr (Target == dtFloat) {
    Store<double>(info.Dest, static_cast<double>(static_cast<long double>(s) / 10000));
    return csSuccess;
  } else if constexpr (Target == dtExtended) {
    StoreExtended(info.Dest, static_cast<long double>(s) / 10000);
    return csSuccess;
  } else if constexpr (Target == dtBCD) {
    // CheckBcdScale cuts s in place, so with IgnoreConvertErrors the shortened number is stored
    // and the status still tells of the loss.
    TConvertStatus status = CheckBcdScale(s, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
    if (status == csSuccess || info.IgnoreConvertErrors) Store<int64_t>(info.Dest, s);
    return status;
  } else if constexpr (Target == dtFMTBCD) {
    // Exactly S / 10000 with four places.
    uint64_t magnitude = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
    // The sign is written separately because the whole part may be 0: -5 becomes "-0" before the
    // separator and "0005" after it.
    std::string text = s < 0 ? "-" : "";
    text += std::to_string(magnitude / 10000);
    // This has to be the separator TryStrToBcd expects below, so both take it from the same
    // settings.
    text += DefaultFormatSettings().DecimalSeparator;
    std::string places = std::to_string(magnitude % 10000);
    // Restores the leading zeros that to_string leaves out; without them 1.0005 would turn into
    // 1.5.
    text.append(4 - places.size(), '0');
    text += places;
    TBcd bcd;
    if (!TryStrToBcd(text, bcd, DefaultFormatSettings())) return csInvalidNumericValue;
    return C::FitFMTBCDToFMTBCD(bcd, info.Dest, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
  } else if constexpr (Target == dtBoolean) {
    if (fraction != csSuccess && !info.IgnoreConvertErrors) return fraction;
    // The whole part alone decides: with IgnoreConvertErrors 0.5 stores false and 1.5 stores true,
    // both reporting csFractionTruncated.
    Store<int16_t>(info.Dest, whole != 0 ? -1 : 0);
    return fraction;
  } else if constexpr (Target == dtVariant) {
    VariantObjectAt(info.Dest)->SetValue(Variant(static_cast<double>(static_cast<long double>(s) / 10000)));
    return csSuccess;
  } else if constexpr (IsByteTarget(Target)) {
    // Copies the scaled integer as it is stored, so the bytes of 1.5 are those of 15000.
    return C::WriteValueBytes(info, info.Source, sizeof(int64_t), Target);
  } else {
    static_assert(IsTextTarget(Target));
    return WriteNumberText(info, C::CurrencyToStr(s), Target);
  }
}

// ---- dtFMTBCD

// The integer part of a decimal: its sign and magnitude; false when the
// magnitude exceeds 64 bits.
bool BcdIntegerPart(const TBcd& bcd, bool& negative, uint64_t& magnitude) {
  // Digits are numbered from the most significant one, so the integer part is the first Precision
  // - places of them. The record must have passed IsValidBcd, or this count could be negative.
  int32_t integerDigits = bcd.Precision - BcdPlaces(bcd);
  magnitude = 0;
  for (int32_t i = 0; i < integerDigits; ++i) {
    uint64_t digit = BcdDigit(bcd, i);
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With
    // 1844674407370955161 collected, a next digit of 5 just fits 64 bits and a 6 does not.
    if (magnitude > (UINT64_MAX - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // An integer part of 0 has no sign, so -0.5 goes into dtUInt64 as 0 with a dropped fraction
  // rather than as out of range.
  negative = BcdIsNegative(bcd) && magnitude != 0;
  return true;
}

// The integer part as D's source value; beyond the 64-bit range (for
// dtUInt64 also below 0) the value cannot be held: status 10 and 0.
template <class D>
TConvertStatus FMTBCDToInteger(const TBcd& bcd, TConvertInfo& info) {
  TConvertStatus first = IsBcdInteger(bcd) ? csSuccess : csFractionTruncated;
  bool negative;
  uint64_t magnitude;
  bool fits = BcdIntegerPart(bcd, negative, magnitude);
  if constexpr (std::is_same_v<D, uint64_t>) {
    // fits has to be tested first, because negative is not assigned when the magnitude overflows.
    // The range status replaces first here, so a huge number with decimals reports the range and
    // not the fraction.
    if (!fits || negative) return StoreIntegerPart<D>(csValueOutOfRange, uint64_t{0}, info);
    return StoreIntegerPart<D>(first, magnitude, info);
  } else {
    // The negative side reaches one further: 2^63 is allowed with a sign, 2^63 - 1 without.
    constexpr uint64_t Limit = uint64_t{1} << 63;
    if (!fits || magnitude > (negative ? Limit : Limit - 1))
      return StoreIntegerPart<D>(csValueOutOfRange, int64_t{0}, info);
    // The negation is done in unsigned arithmetic, where a magnitude of 2^63 turns into INT64_MIN;
    // negating it as int64_t would overflow.
    int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return StoreIntegerPart<D>(first, value, info);
  }
}

template <uint16_t Target>
TConvertStatus FMTBCDTo(TConvertInfo& info) {
  const TBcd bcd = Load<TBcd>(info.Source);
  if constexpr (IsByteTarget(Target)) {
    // Bytes are copied before the validity test, so a record that is no decimal still reaches a
    // byte target unchanged.
    return C::WriteValueBytes(info, info.Source, sizeof(TBcd), Target);
  } else {
    // Every other target reads the number: a record that is no decimal has
    // no value.
    if (!IsValidBcd(bcd)) return csInvalidNumericValue;
    if constexpr (Target == dtInt8) return FMTBCDToInteger<int8_t>(bcd, info);
    else if constexpr (Target == dtUInt8) return FMTBCDToInteger<uint8_t>(bcd, info);
    else if constexpr (Target == dtInt16) return FMTBCDToInteger<int16_t>(bcd, info);
    else if constexpr (Target == dtUInt16) return FMTBCDToInteger<uint16_t>(bcd, info);
    else if constexpr (Target == dtInt32) return FMTBCDToInteger<int32_t>(bcd, info);
    else if constexpr (Target == dtUInt32) return FMTBCDToInteger<uint32_t>(bcd, info);
    else if constexpr (Target == dtInt64) return FMTBCDToInteger<int64_t>(bcd, info);
    else if constexpr (Target == dtUInt64) return FMTBCDToInteger<uint64_t>(bcd, info);
    else if constexpr (Target == dtSingle) {
      Store<float>(info.Dest, static_cast<float>(BcdToExtended(bcd)));
      return csSuccess;
    } else if constexpr (Target == dtFloat) {
      Store<double>(info.Dest, static_cast<double>(BcdToExtended(bcd)));
      return csSuccess;
    } else if constexpr (Target == dtExtended) {
      StoreExtended(info.Dest, BcdToExtended(bcd));
      return csSuccess;
    } else if constexpr (Target == dtBCD) {
      return C::FitFMTBCDToBCD(bcd, info.Dest, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
    } else if constexpr (Target == dtFMTBCD) {
      return C::FitFMTBCDToFMTBCD(bcd, info.Dest, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
    } else if constexpr (Target == dtBoolean) {
      // Any non-zero integer digit is true, however large the number.
      TConvertStatus fraction = IsBcdInteger(bcd) ? csSuccess : csFractionTruncated;
      if (fraction != csSuccess && !info.IgnoreConvertErrors) return fraction;
      bool nonZero = false;
      for (int32_t i = 0; i < bcd.Precision - BcdPlaces(bcd); ++i) nonZero = nonZero || BcdDigit(bcd, i) != 0;
      Store<int16_t>(info.Dest, nonZero ? -1 : 0);
      return fraction;
    } else if constexpr (Target == dtVariant) {
      VariantObjectAt(info.Dest)->SetValue(Variant(BcdToDouble(bcd)));
      return csSuccess;
    } else {
      static_assert(IsTextTarget(Target));
      return WriteNumberText(info, BcdToStr(bcd, DefaultFormatSettings()), Target);
    }
  }
}

}  // namespace

// The source is read as a double, as for dtFloat. The flag gives currency its tolerance for small
// remainders past the fourth decimal.
TConvertStatus TDataConverters::CurrencyToBCD(TConvertInfo& info) {
  return ExtendedToBCDValue(Load<double>(info.Source), info, true);
}

// The lists expanded below name each pair of types, and the names are pasted into both the method
// name and the dt codes. A new pair therefore needs its list entry and a branch in the matching
// template.
#define FLOAT_CONVERTER(Src, Tgt)                                    \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { \
    return FloatTo<FloatType<dt##Src>, dt##Tgt>(info);              \
  }
// Src serves the method name alone, because BCDTo has a fixed source; the same holds for
// FMTBCD_CONVERTER.
#define BCD_CONVERTER(Src, Tgt) \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { return BCDTo<dt##Tgt>(info); }
#define FMTBCD_CONVERTER(Src, Tgt) \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { return FMTBCDTo<dt##Tgt>(info); }

LX_BCD_CONVERTERS(BCD_CONVERTER)
LX_FLOAT_CONVERTERS(FLOAT_CONVERTER)
LX_FMTBCD_CONVERTERS(FMTBCD_CONVERTER)

#undef FLOAT_CONVERTER
#undef BCD_CONVERTER
#undef FMTBCD_CONVERTER
