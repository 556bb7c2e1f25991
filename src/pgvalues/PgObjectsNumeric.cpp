// NUMERIC values in base-10000 digits: text, floats, BCD and integers.
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/FmtBcd.h"
#include "pgvalues/PgObjects.h"

namespace {

const char* const InvalidValue = "Invalid numeric value";
const char* const CannotConvert = "Cannot convert type";
const char* const OutOfRange = "Numeric value out of range";

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Falls back to a point when the settings hold no separator, so the text does not get a zero
// character in the middle.
char DecimalSeparator() {
  char sep = DefaultFormatSettings().DecimalSeparator;
  return sep == '\0' ? '.' : sep;
}

}  // namespace

// Rejects header fields that cannot form a value. The special signs, NaN and the two infinities,
// must come without digits.
void TPgNumeric::CheckHeader(int32_t nDigits, int32_t dScale, int32_t sign) {
  bool special = sign == NumericNaN || sign == NumericPInf || sign == NumericNInf;
  if (nDigits < 0 || nDigits > MaxDigits || dScale < 0 ||
      (sign != NumericPos && sign != NumericNeg && !special) || (special && nDigits != 0))
    throw EConvertError(InvalidValue);
}

// A base-10000 digit holds four decimal digits, so 9999 is the largest valid value.
void TPgNumeric::CheckDigit(uint16_t value) {
  if (value > 9999) throw EConvertError(InvalidValue);
}

// Allocates a value with nDigits zero digits, to be filled in later through SetDigit. The header
// is checked before the allocation, and the caller owns the result.
TPgNumeric* TPgNumeric::CreateFromHeader(int32_t nDigits, int32_t weight, int32_t dScale, int32_t sign) {
  CheckHeader(nDigits, dScale, sign);
  bool special = sign == NumericNaN || sign == NumericPInf || sign == NumericNInf;
  auto* result = new TPgNumeric();
  result->FIsNull = false;
  result->FDigits.assign(static_cast<size_t>(nDigits), 0);
  result->FWeight = special ? 0 : weight;
  result->FDScale = special ? 0 : dScale;
  result->FSign = sign;
  return result;
}

// Copies the parts as given, without testing them, so the caller must have checked the header and
// digits first. Special values get weight and scale 0, as in CreateFromHeader.
void TPgNumeric::SetParts(int32_t nDigits, int32_t weight, int32_t dScale, int32_t sign, const uint16_t* digits) {
  bool special = sign == NumericNaN || sign == NumericPInf || sign == NumericNInf;
  FIsNull = false;
  FDigits.assign(digits, digits + nDigits);
  FWeight = special ? 0 : weight;
  FDScale = special ? 0 : dScale;
  FSign = sign;
}

void TPgNumeric::SetDScale(int32_t value) {
  if (value < 0 || value > MaxScale) throw EConvertError(InvalidValue);
  FDScale = value;
}

uint16_t TPgNumeric::GetDigit(int32_t index) const {
  if (index < 0 || index >= GetNDigits()) throw EConvertError(InvalidValue);
  return FDigits[static_cast<size_t>(index)];
}

void TPgNumeric::SetDigit(int32_t index, uint16_t value) {
  if (index < 0 || index >= GetNDigits() || value > 9999) throw EConvertError(InvalidValue);
  FDigits[static_cast<size_t>(index)] = value;
}

// Leaves FIsNull alone, so setters that call this set the null flag themselves.
void TPgNumeric::Clear() {
  FDigits.clear();
  FWeight = 0;
  FSign = 0;
  FDScale = 0;
}

// Growing adds zero digits at the least significant end and shrinking cuts digits there. The
// weight stays, so the remaining digits keep their place value.
void TPgNumeric::SetDigitCount(int32_t value) {
  if (value == GetNDigits()) return;
  if (value < 0 || value > MaxDigits) throw EConvertError(InvalidValue);
  FDigits.resize(static_cast<size_t>(value), 0);
}

// Strips zero digits at both ends without changing the value. Each leading one removed lowers the
// weight by one: digits 0, 12, 0 with weight 1 become 12 with weight 0. FDScale stays, so ToText
// can still show trailing zeros.
void TPgNumeric::Normalize() {
  size_t lead = 0;
  while (lead < FDigits.size() && FDigits[lead] == 0) ++lead;
  if (lead > 0) {
    FDigits.erase(FDigits.begin(), FDigits.begin() + static_cast<ptrdiff_t>(lead));
    FWeight -= static_cast<int32_t>(lead);
  }
  while (!FDigits.empty() && FDigits.back() == 0) FDigits.pop_back();
  // Zero has a single form: no digits, weight 0 and a positive sign. Special values also have no
  // digits, so they are excluded here to keep their sign.
  if (FDigits.empty() && (FSign == NumericPos || FSign == NumericNeg)) {
    FWeight = 0;
    FSign = NumericPos;
  }
}

// Shared by the text, float and BCD setters. The digits are plain decimal characters, and
// decimalWeight is the power of ten of the first one. The null flag is left to the caller.
void TPgNumeric::SetFromDecimalDigits(std::string_view digits, int32_t decimalWeight, int32_t dScale,
                                      bool negative) {
  size_t b = 0;
  size_t e = digits.size();
  int64_t dweight = decimalWeight;
  // Each leading zero dropped moves the first digit one power of ten down. For 0.05 the input is
  // 005 with weight 0, which becomes 5 with weight -2.
  while (b < e && digits[b] == '0') {
    ++b;
    --dweight;
  }
  while (e > b && digits[e - 1] == '0') --e;
  std::string_view sig = digits.substr(b, e - b);
  // Zero keeps the requested scale, so 0.00 still prints with two decimals.
  if (sig.empty()) {
    FDigits.clear();
    FWeight = 0;
    FSign = NumericPos;
    FDScale = dScale;
    return;
  }
  // The weight of the base-10000 digit that holds the first decimal digit,
  // and the zeros before it in that group.
  int64_t weight = dweight >= 0 ? (dweight + 4) / 4 - 1 : -((-dweight - 1) / 4 + 1);
  // Groups of four are aligned on the decimal point, not on the first digit. For 12345.67 the
  // decimal weight is 4, giving weight 1 and offset 3, so the groups are 0001, 2345 and 6700. For
  // 0.05 the weight is -1 and the offset 1, giving the single group 0500.
  int64_t offset = (weight + 1) * 4 - (dweight + 1);
  int64_t ndigits = (static_cast<int64_t>(sig.size()) + offset + 3) / 4;
  if (ndigits > MaxDigits || weight < INT32_MIN || weight > INT32_MAX) throw EConvertError(InvalidValue);
  TDigitArray result(static_cast<size_t>(ndigits), 0);
  // Positions before the first digit and after the last one count as 0, which pads the outer
  // groups to four places.
  for (int64_t pos = 0; pos < ndigits * 4; ++pos) {
    int64_t k = pos - offset;
    int32_t d = (k >= 0 && k < static_cast<int64_t>(sig.size())) ? sig[static_cast<size_t>(k)] - '0' : 0;
    uint16_t& g = result[static_cast<size_t>(pos / 4)];
    g = static_cast<uint16_t>(g * 10 + d);
  }
  FDigits = std::move(result);
  FWeight = static_cast<int32_t>(weight);
  FSign = negative ? NumericNeg : NumericPos;
  FDScale = dScale;
  Normalize();
}

// ---- text ----

std::string TPgNumeric::ToText(char separator) const {
  for (uint16_t d : FDigits)
    if (d > 9999) throw EConvertError(InvalidValue);
  bool nonZero = false;
  for (uint16_t d : FDigits) nonZero = nonZero || d != 0;
  const int64_t n = GetNDigits();
  std::string result;
  // A zero value prints without a minus sign, even if the stored sign is negative.
  if (IsNegative() && nonZero) result += '-';
  char group[5];
  // The returned view points into the one shared buffer, so it must be used before the next call.
  auto groupText = [&group](uint16_t d) {
    for (int i = 3; i >= 0; --i) {
      group[i] = static_cast<char>('0' + d % 10);
      d /= 10;
    }
    return std::string_view(group, 4);
  };
  // Integer part, without leading zeros.
  size_t intStart = result.size();
  // The integer part runs to the weight even when fewer digits are stored. A single digit 5 with
  // weight 1 prints as 50000.
  for (int64_t idx = 0; idx <= FWeight; ++idx) {
    uint16_t d = idx < n ? FDigits[static_cast<size_t>(idx)] : 0;
    std::string_view g = groupText(d);
    if (result.size() == intStart) {
      size_t k = 0;
      while (k < 4 && g[k] == '0') ++k;
      result.append(g.substr(k));
    } else {
      result.append(g);
    }
  }
  if (result.size() == intStart) result += '0';
  // Fraction: every digit, trailing zeros dropped, then padded to the scale.
  std::string fraction;
  // With a weight below -1 the first indexes are negative and stand for zero groups after the
  // point. Digit 500 with weight -2 yields 0000 and 0500, so the text is 0.000005 before any
  // padding.
  for (int64_t idx = static_cast<int64_t>(FWeight) + 1; idx < n; ++idx)
    fraction.append(groupText(idx < 0 ? 0 : FDigits[static_cast<size_t>(idx)]));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (static_cast<int64_t>(fraction.size()) < FDScale)
    fraction.append(static_cast<size_t>(FDScale) - fraction.size(), '0');
  if (!fraction.empty()) {
    result += separator;
    result += fraction;
  }
  return result;
}

std::string TPgNumeric::GetAsString() const {
  if (GetIsNull()) return std::string();
  switch (FSign) {
    case NumericNaN:
      return "NaN";
    case NumericPInf:
      return "Infinity";
    case NumericNInf:
      return "-Infinity";
    default:
      return ToText(DecimalSeparator());
  }
}

// Accepts the three special names in exact case, or a number with optional sign, point and
// exponent, with spaces around it. The scan only gathers digits and counts; SetFromDecimalDigits
// builds the value.
void TPgNumeric::SetAsString(const std::string& value) {
  FIsNull = false;
  if (value == "NaN" || value == "Infinity" || value == "-Infinity") {
    Clear();
    FSign = value == "NaN" ? NumericNaN : (value[0] == '-' ? NumericNInf : NumericPInf);
    return;
  }
  auto fail = [&value]() { throw EConvertError(Format("Invalid NUMERIC string: '%s'", value)); };
  const char sep = DecimalSeparator();
  const size_t n = value.size();
  size_t p = 0;
  while (p < n && value[p] == ' ') ++p;
  if (p >= n) fail();
  bool negative = false;
  if (value[p] == '+') {
    ++p;
  } else if (value[p] == '-') {
    negative = true;
    ++p;
  }
  if (p >= n) fail();
  bool point = false;
  // Both the point and the configured separator are accepted, so text in the invariant form parses
  // under any settings.
  auto isPoint = [sep](char c) { return c == '.' || c == sep; };
  if (isPoint(value[p])) {
    point = true;
    ++p;
  }
  // At least one digit must follow the sign or a leading point. So .5 and 5. are accepted, while a
  // lone point fails.
  if (p >= n || !IsDigit(value[p])) fail();
  std::string digits;
  int64_t intDigits = 0;
  int64_t fracDigits = 0;
  while (p < n) {
    char c = value[p];
    if (IsDigit(c)) {
      digits += c;
      if (point)
        ++fracDigits;
      else
        ++intDigits;
    } else if (isPoint(c)) {
      if (point) fail();
      point = true;
    } else {
      break;
    }
    ++p;
  }
  int64_t exponent = 0;
  if (p < n && (value[p] == 'e' || value[p] == 'E')) {
    ++p;
    size_t start = p;
    if (p < n && (value[p] == '+' || value[p] == '-')) ++p;
    while (p < n && IsDigit(value[p])) ++p;
    if (p == start) fail();
    std::string expText = value.substr(start, p - start);
    size_t k = IsDigit(expText[0]) ? 0 : 1;
    // A lone sign fails in the integer conversion, with its own message.
    if (k == expText.size()) StrToInt(expText);
    // The loop stops as soon as the value passes MaxExponent, so a long run of exponent digits
    // cannot overflow before the range check rejects it.
    for (; k < expText.size() && exponent <= MaxExponent; ++k) exponent = exponent * 10 + (expText[k] - '0');
    if (expText[0] == '-') exponent = -exponent;
    if (exponent > MaxExponent || exponent < -MaxExponent) fail();
  }
  while (p < n && value[p] == ' ') ++p;
  if (p != n) fail();
  // The exponent shifts the point: 1.5e3 has one fraction digit, so the scale is 1 - 3, raised to
  // 0, and the first digit gets weight 0 + 3, giving 1500. With 1.5e-3 the scale becomes 4, giving
  // 0.0015.
  int64_t dscale = fracDigits - exponent;
  if (dscale < 0) dscale = 0;
  if (dscale > MaxScale) fail();
  int64_t dweight = intDigits - 1 + exponent;
  if (dweight > INT32_MAX / 2 || dweight < INT32_MIN / 2) fail();
  SetFromDecimalDigits(digits, static_cast<int32_t>(dweight), static_cast<int32_t>(dscale), negative);
}

// ---- floats ----

double TPgNumeric::GetAsFloat() const {
  switch (FSign) {
    case NumericNaN:
      return std::nan("");
    case NumericPInf:
      return HUGE_VAL;
    case NumericNInf:
      return -HUGE_VAL;
    default:
      break;
  }
  if (FDigits.empty()) return 0;
  std::string text = ToText('.');
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    bool neg = text[0] == '-';
    // On a range error from_chars leaves v untouched, so the result is chosen here: infinity for a
    // value too large, zero for one too small, with the sign kept.
    double mag = FWeight >= 0 ? HUGE_VAL : 0.0;
    return neg ? -mag : mag;
  }
  return v;
}

// Converts by way of scientific notation, which gives the digits and the decimal exponent
// separately.
void TPgNumeric::SetAsFloat(double value) {
  FIsNull = false;
  if (std::isnan(value) || std::isinf(value)) {
    Clear();
    FSign = std::isnan(value) ? NumericNaN : (value > 0 ? NumericPInf : NumericNInf);
    return;
  }
  // Whole numbers get 18 significant digits, others 15. With 15 digits 0.1 stays 0.1 instead of
  // showing the rounding noise of its binary form.
  bool integral = value == std::trunc(value);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, integral ? 17 : 14);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = !sci.empty() && sci[0] == '-';
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = negative ? 1 : 0; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int32_t exp10 = 0;
  // The explicit plus sign is skipped because from_chars does not accept one.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // The scale is the number of digits left after the point. For 0.1 the digits are 1 and the
  // exponent -1, so it is 1 - 1 + 1 = 1. Large numbers come out negative and are raised to 0.
  int32_t dscale = static_cast<int32_t>(digits.size()) - 1 - exp10;
  if (dscale < 0) dscale = 0;
  SetFromDecimalDigits(digits, exp10, dscale, negative);
}

// ---- BCD ----

void TPgNumeric::SetAsBCD(const TBcd& value) {
  FIsNull = false;
  int32_t precision = value.Precision;
  int32_t places = BcdPlaces(value);
  // The precision must fit the 64 digits and cover the decimal places. This also keeps the digit
  // loop within range.
  if (precision > 64 || places > precision) throw EConvertError("Invalid BCD value");
  std::string digits;
  digits.reserve(static_cast<size_t>(precision));
  for (int32_t i = 0; i < precision; ++i) {
    uint8_t d = BcdDigit(value, i);
    if (d > 9) throw EConvertError("Invalid BCD value");
    digits += static_cast<char>('0' + d);
  }
  // The first digit's weight follows from the digits before the point: precision 5 with 2 places
  // gives 2, the hundreds. Leading zeros are stripped by the callee.
  SetFromDecimalDigits(digits, precision - places - 1, places, BcdIsNegative(value));
}

TBcd TPgNumeric::GetAsBCD() const {
  if (IsNaN() || IsInfinity()) throw EConvertError(CannotConvert);
  TBcd bcd;
  // The text always has a point here, so it is parsed with invariant settings rather than the
  // user's.
  if (!TryStrToBcd(ToText('.'), bcd, InvariantFormatSettings())) throw EConvertError(OutOfRange);
  return bcd;
}

// ---- integers ----

int64_t TPgNumeric::GetAsInt64() const {
  if (IsNaN() || IsInfinity()) throw EConvertError(CannotConvert);
  const int64_t n = GetNDigits();
  if (n == 0) return 0;
  // With a negative weight the start is held at 0, because then every stored digit belongs to the
  // fraction.
  for (int64_t idx = (FWeight + 1 > 0 ? FWeight + 1 : 0); idx < n; ++idx)
    if (FDigits[static_cast<size_t>(idx)] != 0) throw EConvertError(CannotConvert);
  uint64_t acc = 0;
  for (int64_t idx = 0; idx <= FWeight; ++idx) {
    uint16_t d = idx < n ? FDigits[static_cast<size_t>(idx)] : 0;
    if (__builtin_mul_overflow(acc, static_cast<uint64_t>(10000), &acc) ||
        __builtin_add_overflow(acc, static_cast<uint64_t>(d), &acc))
      throw EConvertError(OutOfRange);
  }
  // The magnitude is gathered unsigned, since the lowest int64 value is one larger in size than
  // the highest. That one case is returned directly, as its magnitude cannot be negated as an
  // int64.
  constexpr uint64_t limit = static_cast<uint64_t>(INT64_MAX);
  if (IsNegative()) {
    if (acc > limit + 1) throw EConvertError(OutOfRange);
    return acc == limit + 1 ? INT64_MIN : -static_cast<int64_t>(acc);
  }
  if (acc > limit) throw EConvertError(OutOfRange);
  return static_cast<int64_t>(acc);
}

void TPgNumeric::SetAsInt64(int64_t value) {
  FIsNull = false;
  bool negative = value < 0;
  // Adding 1 before the negation and again after it avoids the overflow that negating INT64_MIN
  // would cause.
  uint64_t mag = negative ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  TDigitArray digits;
  do {
    digits.push_back(static_cast<uint16_t>(mag % 10000));
    mag /= 10000;
  } while (mag != 0);
  // The remainders come out lowest first and are stored in reverse. 123450000 gives 0, 2345, 1,
  // stored as 1, 2345, 0 with weight 2; Normalize then drops the last zero and keeps the weight.
  FDigits.assign(digits.rbegin(), digits.rend());
  FWeight = static_cast<int32_t>(FDigits.size()) - 1;
  FSign = negative ? NumericNeg : NumericPos;
  FDScale = 0;
  Normalize();
}

// Takes the exact conversion of GetAsInt64, with its errors, and narrows the range afterwards.
int32_t TPgNumeric::GetAsInteger() const {
  int64_t v = GetAsInt64();
  if (v < INT32_MIN || v > INT32_MAX) throw EConvertError(OutOfRange);
  return static_cast<int32_t>(v);
}

// A null source or one of another type is ignored without an error, and this value stays as it
// was.
void TPgNumeric::Assign(const TPgSharedObject* source) {
  auto* src = dynamic_cast<const TPgNumeric*>(source);
  if (!src || src == this) return;
  TPgSharedObject::Assign(source);
  FDigits = src->FDigits;
  FWeight = src->FWeight;
  FSign = src->FSign;
  FDScale = src->FDScale;
}
