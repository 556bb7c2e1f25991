/*
 * Reads and writes packed decimals as digit strings and plugs them into the variant system as a
 * custom type. Readers go through ReadDigits, which checks the record and reduces it to a
 * canonical sign, integer part and fraction; text, number and comparison functions then work on
 * those strings. In the other direction, TryStrToBcd parses the text and StoreDigits packs it, and
 * the double and integer conversions produce text first to share that path. A BCD variant owns a
 * heap TBcd, which the type's Clear, Copy and cast methods create and free.
 */
#include "platform/FmtBcd.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The digits of a record as text and the number of integer digits among them.
struct TBcdDigits {
  // ReadDigits leaves this false for a zero, whatever the record's sign bit says.
  bool Negative = false;
  std::string Integer;   // without leading zeros; empty for 0
  std::string Fraction;  // without trailing zeros
  bool IsZero() const { return Integer.empty() && Fraction.empty(); }
};

TBcdDigits ReadDigits(const TBcd& bcd) {
  int32_t precision = bcd.Precision;
  int32_t places = BcdPlaces(bcd);
  // Checked before the loop, because these two numbers decide which nibbles are read and where the
  // fraction starts.
  if (precision > MaxFMTBcdFractionSize || places > precision) throw EBcdException("Invalid BCD value");
  TBcdDigits d;
  for (int32_t i = 0; i < precision; ++i) {
    uint8_t digit = BcdDigit(bcd, i);
    if (digit > 9) throw EBcdException("Invalid BCD value");
    char c = static_cast<char>('0' + digit);
    // The first precision - places digits are the integer part. Digits 01250 with 2 places give
    // Integer "12" and, after trimming, Fraction "5".
    if (i < precision - places) {
      if (!(d.Integer.empty() && c == '0')) d.Integer.push_back(c);
    } else {
      d.Fraction.push_back(c);
    }
  }
  while (!d.Fraction.empty() && d.Fraction.back() == '0') d.Fraction.pop_back();
  // Dropping the sign of zero lets BcdCompare treat -0 and 0 as equal.
  d.Negative = BcdIsNegative(bcd) && !d.IsZero();
  return d;
}

// Plain text with a point, for the float readers.
std::string PlainText(const TBcdDigits& d) {
  // The point is fixed here because from_chars accepts no other separator, whatever the format
  // settings say.
  std::string s = d.Negative ? "-" : "";
  s += d.Integer.empty() ? "0" : d.Integer;
  if (!d.Fraction.empty()) {
    s.push_back('.');
    s += d.Fraction;
  }
  return s;
}

// Packs digits already checked by the caller: '0' to '9', at most 64 of them, with places from 0
// to 63. The lower six bits of the last byte written hold the places and the top bit holds the
// sign.
void StoreDigits(TBcd& bcd, bool negative, const std::string& digits, int32_t places) {
  std::memset(&bcd, 0, sizeof bcd);
  bcd.Precision = static_cast<uint8_t>(digits.size());
  for (size_t i = 0; i < digits.size(); ++i) SetBcdDigit(bcd, static_cast<int32_t>(i), static_cast<uint8_t>(digits[i] - '0'));
  bool zero = digits.find_first_not_of('0') == std::string::npos;
  // -12.5 has digits "125" and 1 place, so this byte becomes 0x81. A zero gets no sign bit.
  bcd.SignSpecialPlaces = static_cast<uint8_t>((negative && !zero ? 0x80 : 0) | (places & 0x3F));
}

// ---- The BCD variant type ---------------------------------------------------------

class TFMTBcdVariantType : public TCustomVariantType {
 public:
  LX_CLASS(TFMTBcdVariantType, TCustomVariantType)

  static const TBcd& Value(const TVarData& v) {
    // Valid just for a variant of this type, whose VPointer holds a TBcd; the reference lives as
    // long as that variant's value.
    return *static_cast<const TBcd*>(v.VPointer);
  }

  // Frees the owned record, then blanks the data so that no stale pointer remains.
  void Clear(TVarData& v) const override {
    delete static_cast<TBcd*>(v.VPointer);
    v = TVarData{};
  }

  void Copy(TVarData& dest, const TVarData& source, bool indirect) const override {
    // An indirect copy of a by-reference variant is handed on, as it has no TBcd of its own to
    // duplicate.
    if (indirect && (source.VType & varByRef)) {
      VarDataCopyNoInd(dest, source);
      return;
    }
    // dest is overwritten, not freed. Blanking it first and setting the type last means a failed
    // allocation leaves it empty instead of typed with a bad pointer. The record is duplicated
    // because Clear deletes it once per variant.
    dest = TVarData{};
    dest.VPointer = new TBcd(Value(source));
    dest.VType = VarType();
  }

  // Converts through the source's text in invariant settings, so the result does not change with
  // the user's decimal separator. Null and text that is no decimal both raise a cast error.
  void Cast(TVarData& dest, const TVarData& source) const override {
    Variant from;
    VarDataCopy(from.Data(), source);
    if (VarIsNull(from)) RaiseCastError();
    TBcd bcd;
    if (!TryStrToBcd(from.AsString(), bcd, InvariantFormatSettings())) RaiseCastError();
    dest = TVarData{};
    dest.VPointer = new TBcd(bcd);
    dest.VType = VarType();
  }

  void CastTo(TVarData& dest, const TVarData& source, TVarType varType) const override {
    const TBcd& bcd = Value(source);
    Variant result;
    switch (varType) {
      case varString:
        result = Variant(BcdToStr(bcd, InvariantFormatSettings()));
        break;
      case varOleStr:
      case varUString:
        result = VarAsType(Variant(BcdToStr(bcd, InvariantFormatSettings())), varType);
        break;
      // The floating types start from the nearest double.
      case varSingle:
      case varDouble:
      case varDate:
        result = VarAsType(Variant(BcdToDouble(bcd)), varType);
        break;
      // Integers, Currency and Boolean start from the decimal text, because a double would already
      // have lost digits of a long number.
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
      case varLongWord:
      case varInt64:
      case varUInt64:
      case varCurrency:
      case varBoolean:
        result = VarAsType(Variant(BcdToStr(bcd, InvariantFormatSettings())), varType);
        break;
      default:
        RaiseCastError();
    }
    // Hands the value over bit by bit, then blanks result so that its destructor does not free
    // what dest now holds.
    dest = result.Data();
    result.Data() = TVarData{};
  }

  void Compare(const TVarData& left, const TVarData& right, TVarCompareResult& relationship) const override {
    int32_t c = BcdCompare(Value(left), Value(right));
    relationship = c < 0 ? crLessThan : c > 0 ? crGreaterThan : crEqual;
  }

  std::string TypeName() const override { return "FMTBcdVariantType"; }
};

// A local static is built on first call, so the type exists even when another unit's static
// initialiser asks for it early.
TFMTBcdVariantType& BcdVariantType() {
  static TFMTBcdVariantType type;
  return type;
}

// Registered when the library loads.
[[maybe_unused]] const bool kBcdVariantTypeRegistered = (BcdVariantType(), true);

}  // namespace

bool TryStrToBcd(const std::string& text, TBcd& value, const TFormatSettings& settings) {
  // A separator of '\0' means unset and falls back to a point, as in BcdToStr.
  char sep = settings.DecimalSeparator != '\0' ? settings.DecimalSeparator : '.';
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  size_t i = b;
  bool negative = false;
  if (i < e && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  // The digits are gathered without the separator; point is how many of them stand before it, -1
  // while none has been seen.
  int64_t point = -1;
  for (; i < e && IsDigit(text[i]); ++i) digits.push_back(text[i]);
  if (i < e && text[i] == sep) {
    point = static_cast<int64_t>(digits.size());
    for (++i; i < e && IsDigit(text[i]); ++i) digits.push_back(text[i]);
  }
  if (digits.empty()) return false;
  if (point < 0) point = static_cast<int64_t>(digits.size());
  if (i < e && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < e && (text[i] == '+' || text[i] == '-')) negExp = text[i++] == '-';
    if (i == e || !IsDigit(text[i])) return false;
    int64_t exp = 0;
    for (; i < e && IsDigit(text[i]); ++i)
      if (exp < 100000) exp = exp * 10 + (text[i] - '0');
    // The exponent just moves the point: "1.25e1" has digits 125 and point 1, which becomes 2, so
    // 12.5.
    point += negExp ? -exp : exp;
  }
  if (i != e) return false;
  // Zero is settled before the size checks, so "0e500" is accepted, and "-0" loses its sign.
  if (digits.find_first_not_of('0') == std::string::npos) {
    StoreDigits(value, false, "0", 0);
    return true;
  }
  // Integer digits are those before point; drop leading zeros among them,
  // then shift a point outside the digits inside with zeros.
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0' && static_cast<int64_t>(lead) < point) ++lead;
  // "007.5" has digits 0075 and point 3; two zeros go, leaving 75 and point 1. Zeros after the
  // point stay, since they carry the scale.
  digits.erase(0, lead);
  point -= static_cast<int64_t>(lead);
  // Bounds the padding below, so a huge exponent cannot build a huge string.
  if (point > MaxFMTBcdFractionSize || point < -MaxFMTBcdFractionSize) return false;
  // "12e3" has point 5 and two digits, so it is padded to 12000.
  if (point > static_cast<int64_t>(digits.size())) digits.append(static_cast<size_t>(point) - digits.size(), '0');
  // "5e-3" has point -2; two zeros in front give 005 with 3 places.
  if (point < 0) {
    digits.insert(0, static_cast<size_t>(-point), '0');
    point = 0;
  }
  int64_t places = static_cast<int64_t>(digits.size()) - point;
  // Trailing zeros go just until the number fits, so "1.50" keeps its 2 places.
  while (places > 0 && digits.back() == '0' &&
         (digits.size() > static_cast<size_t>(MaxFMTBcdFractionSize) || places > 63)) {
    digits.pop_back();
    --places;
  }
  // What still does not fit is refused, not rounded, and value stays untouched.
  if (digits.size() > static_cast<size_t>(MaxFMTBcdFractionSize) || places > 63) return false;
  StoreDigits(value, negative, digits, static_cast<int32_t>(places));
  return true;
}

TBcd StrToBcd(const std::string& text, const TFormatSettings& settings) {
  TBcd bcd;
  if (!TryStrToBcd(text, bcd, settings)) throw EConvertError(Format("\"%s\" is an invalid BCD value", text));
  return bcd;
}

std::string BcdToStr(const TBcd& value, const TFormatSettings& settings) {
  TBcdDigits d = ReadDigits(value);
  std::string s = d.Negative ? "-" : "";
  s += d.Integer.empty() ? "0" : d.Integer;
  if (!d.Fraction.empty()) {
    s.push_back(settings.DecimalSeparator != '\0' ? settings.DecimalSeparator : '.');
    s += d.Fraction;
  }
  return s;
}

bool TryDoubleToBcd(double value, TBcd& bcd) {
  // Stops NaN and the infinities, whose text is no decimal.
  if (!std::isfinite(value)) return false;
  // Going through the 15-digit text makes 0.1 the decimal 0.1 and not its long binary expansion.
  // Both calls use the same settings so that the separators agree. A value such as 1E70 fails for
  // needing too many digits.
  return TryStrToBcd(FloatToStr(value, InvariantFormatSettings()), bcd, InvariantFormatSettings());
}

TBcd DoubleToBcd(double value) {
  TBcd bcd;
  if (!TryDoubleToBcd(value, bcd))
    throw EConvertError(Format("\"%s\" is an invalid BCD value", FloatToStr(value, InvariantFormatSettings())));
  return bcd;
}

double BcdToDouble(const TBcd& value) {
  std::string s = PlainText(ReadDigits(value));
  double x = 0;
  // At most 64 digits stay well inside the range of a double, so the result code is not tested.
  std::from_chars(s.data(), s.data() + s.size(), x);
  return x;
}

long double BcdToExtended(const TBcd& value) {
  std::string s = PlainText(ReadDigits(value));
  long double x = 0;
  std::from_chars(s.data(), s.data() + s.size(), x);
  return x;
}

TBcd IntegerToBcd(int64_t value) {
  TBcd bcd;
  (void)TryStrToBcd(IntToStr(value), bcd, InvariantFormatSettings());  // an integer's text always reads
  return bcd;
}

int64_t BcdToInt64(const TBcd& value, bool truncate) {
  TBcdDigits d = ReadDigits(value);
  // More than 20 digits cannot fit in 64 bits; up to 20 cannot overflow the 128-bit sum.
  if (d.Integer.size() > 20) throw EBcdOverflowException("BCD overflow");
  unsigned __int128 magnitude = 0;
  for (char c : d.Integer) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  // The first fraction digit alone decides a half: 2.5 gives 3 and -2.5 gives -3. Rounding comes
  // before the range test because it can push a value over the limit.
  if (!truncate && !d.Fraction.empty() && d.Fraction[0] >= '5') ++magnitude;
  // The negative side reaches one further, to 2^63.
  const unsigned __int128 limit = d.Negative ? static_cast<unsigned __int128>(1) << 63
                                             : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (magnitude > limit) throw EBcdOverflowException("BCD overflow");
  // Negates in unsigned arithmetic, since 2^63 itself has no positive int64_t form.
  return d.Negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(magnitude)) : static_cast<int64_t>(magnitude);
}

int32_t BcdCompare(const TBcd& a, const TBcd& b) {
  TBcdDigits x = ReadDigits(a), y = ReadDigits(b);
  if (x.Negative != y.Negative) return x.Negative ? -1 : 1;
  int sign = x.Negative ? -1 : 1;
  int magnitude = 0;
  // Without leading zeros, the longer integer part is the larger one.
  if (x.Integer.size() != y.Integer.size()) {
    magnitude = x.Integer.size() < y.Integer.size() ? -1 : 1;
  } else {
    int c = x.Integer.compare(y.Integer);
    if (c == 0) c = x.Fraction.compare(y.Fraction);  // no trailing zeros, so text order is numeric
    magnitude = c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // Below zero the order flips: -2 against -10 has magnitude -1 and sign -1, giving 1.
  return sign * magnitude;
}

TVarType VarFMTBcd() { return BcdVariantType().VarType(); }

Variant VarFMTBcdCreate(const TBcd& value) {
  ReadDigits(value);  // refuses a record that is no decimal
  Variant v;
  // The variant takes ownership of this copy; its type is set after the allocation has succeeded.
  v.Data().VPointer = new TBcd(value);
  v.Data().VType = VarFMTBcd();
  return v;
}

bool VarIsFMTBcd(const Variant& v) { return v.VType() == VarFMTBcd(); }

TBcd VarToBcd(const Variant& v) {
  if (VarIsFMTBcd(v)) return *static_cast<const TBcd*>(v.Data().VPointer);
  // The converted variant is a temporary, so its record is copied out before it goes away.
  Variant cast = VarAsType(v, VarFMTBcd());
  return *static_cast<const TBcd*>(cast.Data().VPointer);
}
