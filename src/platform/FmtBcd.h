// Text and number conversions of TBcd, and the BCD custom variant type.
//
// A TBcd made here holds its digits from Fraction's first nibble on:
// Precision digits, the last BcdPlaces of them after the decimal point, the
// integer digits without leading zeros (none when the integer part is 0, so
// 0.5 is precision 1 with 1 place), zero as one digit 0 with no sign.
// Functions that read a TBcd accept any record whose precision is 0 to 64,
// whose places do not exceed the precision and whose digits are 0 to 9, and
// raise EBcdException ("Invalid BCD value") for any other.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Bcd.h"
#include "platform/FormatSettings.h"
#include "platform/SysUtils.h"
#include "platform/Variant.h"

// A record that is no decimal, and the base of BCD failures.
LX_DECLARE_EXCEPTION(EBcdException, EConvertError)
// A value too large for the requested form ("BCD overflow").
LX_DECLARE_EXCEPTION(EBcdOverflowException, EBcdException)

// Blanks around, an optional sign, digits with at most one settings decimal
// separator, an optional exponent (E or e, optional sign, digits). Fails for
// anything else and for a number that needs more than 64 digits or 63 places
// (trailing fraction zeros are dropped first to make it fit).
[[nodiscard]] bool TryStrToBcd(const std::string& text, TBcd& value,
                               const TFormatSettings& settings = DefaultFormatSettings());
// Raises EConvertError "\"%s\" is an invalid BCD value".
TBcd StrToBcd(const std::string& text, const TFormatSettings& settings = DefaultFormatSettings());
// Plain decimal text: "-" when negative, the integer digits ("0" when none),
// then the settings' decimal separator and the fraction digits without
// trailing zeros; no exponent.
std::string BcdToStr(const TBcd& value, const TFormatSettings& settings = DefaultFormatSettings());

// The digits of the general float text (15 significant digits). NaN and the
// infinities fail (TryDoubleToBcd) or raise EConvertError (DoubleToBcd).
[[nodiscard]] bool TryDoubleToBcd(double value, TBcd& bcd);
TBcd DoubleToBcd(double value);
// The nearest double and extended value of the decimal.
double BcdToDouble(const TBcd& value);
long double BcdToExtended(const TBcd& value);

TBcd IntegerToBcd(int64_t value);
// The integer part, rounded half away from zero unless truncate is set;
// EBcdOverflowException beyond the 64-bit range.
int64_t BcdToInt64(const TBcd& value, bool truncate = false);

// -1, 0 or 1 by numeric value (1.50 equals 1.5, -0 equals 0).
int32_t BcdCompare(const TBcd& a, const TBcd& b);

// The BCD custom variant type: a variant that holds its own TBcd. It casts
// from any variant that has a number text and to text, floats, integers,
// Currency and Boolean.
TVarType VarFMTBcd();
Variant VarFMTBcdCreate(const TBcd& value);
bool VarIsFMTBcd(const Variant& v);
// The decimal of a BCD variant, or of any variant with a number text.
TBcd VarToBcd(const Variant& v);
