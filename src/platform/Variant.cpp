/*
 * Implements a value whose type is known at run time: a record of a type code and a payload, with
 * conversion, copying, comparison, arithmetic and array access on it. Operations that need the
 * value itself first follow references with Deref and then switch on the type code they find. The
 * To helpers convert, and the As methods and VarDataCastTo are built on them. CopyInto and
 * ClearData settle the ownership of strings, arrays and custom payloads. Custom type codes are
 * looked up in a process-wide registry, which a TCustomVariantType enters on construction and
 * leaves on destruction.
 */
#include "platform/Variant.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/FormatSettings.h"
#include "platform/ScopeGuard.h"
#include "platform/Unicode.h"

namespace {

using Int128 = __int128;

// ---- Custom type registry ------------------------------------------------------

constexpr size_t kCustomSlots = CMaxVarType - CFirstUserType + 1;

// Next is handed out under Lock and is never lowered, so the code of a destroyed type is not given
// to a later one and leftover values cannot be mistaken for the newcomer's. The slots are atomic
// so that a lookup can read them without taking Lock.
struct TCustomRegistry {
  std::mutex Lock;
  TVarType Next = CFirstUserType;
  std::atomic<TCustomVariantType*> Types[kCustomSlots] = {};
};

// A function-local static is built on first use, so a custom type that is itself a static object
// can register during program start, whatever the order of initialisation. Because that type's
// constructor calls this function, the registry is complete before the type is and is destroyed
// after it, when the type's destructor has finished with it.
TCustomRegistry& Registry() {
  static TCustomRegistry registry;
  return registry;
}

// This is a range test and does not tell whether a type is registered under the code;
// FindCustomVariantType answers that.
bool IsCustomCode(TVarType t) { return t >= CFirstUserType && t <= CMaxVarType; }

// Decimal digits (at least one) after leading blanks and a sign, as an
// integer text is read.
bool IsIntegerText(const std::string& s) {
  size_t b = 0;
  const size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  if (b < e && (s[b] == '-' || s[b] == '+')) ++b;
  // The digits must run to the end of the text: "-12" and " 7" pass, while "12 ", "1.5", "+" and
  // an empty text do not.
  if (b == e) return false;
  for (size_t k = b; k < e; ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  return true;
}

// ---- Errors ----------------------------------------------------------------------

[[noreturn]] void CastError(TVarType from, TVarType to) {
  throw EVariantTypeCastError(
      Format("Could not convert variant of type (%s) into type (%s)", VarTypeAsText(from), VarTypeAsText(to)));
}

[[noreturn]] void OverflowError(TVarType from, TVarType to) {
  throw EVariantOverflowError(
      Format("Overflow while converting variant of type (%s) into type (%s)", VarTypeAsText(from), VarTypeAsText(to)));
}

// Being noreturn, these helpers let a function that returns a value end a branch in one of them
// without a return statement.
[[noreturn]] void InvalidOp() { throw EVariantInvalidOpError("Invalid variant operation"); }
[[noreturn]] void BadVarType() { throw EVariantBadVarTypeError("Invalid variant type"); }
[[noreturn]] void NotAnArray() { throw EVariantNotAnArrayError("Variant is not an array"); }
[[noreturn]] void BadIndex() { throw EVariantBadIndexError("Variant or safe array index out of bounds"); }
[[noreturn]] void ArrayLocked() { throw EVariantArrayLockedError("Variant or safe array is locked"); }
[[noreturn]] void ArrayCreateError() { throw EVariantArrayCreateError("Error creating variant or safe array"); }

// ---- Following references -------------------------------------------------------

// The value a variant stands for: by-reference variants are followed into a
// non-owning view (never cleared) in tmp.
const TVarData& Deref(const TVarData& v, TVarData& tmp) {
  // The result may be the caller's own record, a variant further along the chain, or tmp filled
  // with a view. The caller must therefore keep both v and tmp alive for as long as it uses the
  // result.
  const TVarData* cur = &v;
  // The limit ends a walk through references that lead back to themselves; after 32 steps the
  // record reached is returned as it is.
  for (int depth = 0; depth < 32; ++depth) {
    if (!(cur->VType & varByRef)) return *cur;
    TVarType base = cur->VType & static_cast<TVarType>(~varByRef);
    const void* p = cur->VPointer;
    // A null reference is handed back unread and still marked varByRef.
    if (p == nullptr) return *cur;
    if (base == varVariant) {
      cur = &static_cast<const Variant*>(p)->Data();
      continue;
    }
    if (IsCustomCode(base)) {  // a reference to a record holding the value
      cur = static_cast<const TVarData*>(p);
      continue;
    }
    tmp = TVarData{};
    tmp.VType = base;
    // The reference points at the variable that holds the descriptor pointer, not at the
    // descriptor, so an array that its owner has replaced is seen here.
    if (base & varArray) {
      tmp.VArray = *static_cast<TVarArray* const*>(p);
      return tmp;
    }
    switch (base) {
      case varSmallint: tmp.VSmallInt = *static_cast<const int16_t*>(p); break;
      case varInteger: tmp.VInteger = *static_cast<const int32_t*>(p); break;
      case varSingle: tmp.VSingle = *static_cast<const float*>(p); break;
      case varDouble: tmp.VDouble = *static_cast<const double*>(p); break;
      case varCurrency: tmp.VCurrency = *static_cast<const int64_t*>(p); break;
      case varDate: tmp.VDate = *static_cast<const double*>(p); break;
      case varOleStr:
      // Strings are borrowed: the view points at the referenced string itself and not at a copy,
      // so clearing tmp would delete a string that belongs to someone else.
      case varUString: tmp.VOleStr = const_cast<std::u16string*>(static_cast<const std::u16string*>(p)); break;
      case varString: tmp.VString = const_cast<std::string*>(static_cast<const std::string*>(p)); break;
      case varError: tmp.VError = *static_cast<const int32_t*>(p); break;
      case varBoolean: tmp.VBoolean = *static_cast<const int16_t*>(p); break;
      case varShortInt: tmp.VShortInt = *static_cast<const int8_t*>(p); break;
      case varByte: tmp.VByte = *static_cast<const uint8_t*>(p); break;
      case varWord: tmp.VWord = *static_cast<const uint16_t*>(p); break;
      case varLongWord: tmp.VLongWord = *static_cast<const uint32_t*>(p); break;
      case varInt64: tmp.VInt64 = *static_cast<const int64_t*>(p); break;
      case varUInt64: tmp.VUInt64 = *static_cast<const uint64_t*>(p); break;
      case varDispatch:
      case varUnknown: tmp.VPointer = *static_cast<void* const*>(p); break;
      default: return *cur;  // a reference we cannot read stays as it is
    }
    return tmp;
  }
  return *cur;
}

bool IsString16(TVarType t) { return t == varOleStr || t == varUString; }
bool IsString(TVarType t) { return IsString16(t) || t == varString; }

// Booleans are left out although they are stored as small integers, because the conversions treat
// their -1 and 0 separately.
bool IsIntegerKind(TVarType t) {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
      return true;
    default:
      return false;
  }
}

// An integer kind's value; only for IsIntegerKind types.
Int128 IntegerValue(const TVarData& d) {
  // Int128 covers the ranges of varInt64 and varUInt64 together, so signed and unsigned values can
  // be compared and added without wrapping.
  switch (d.VType) {
    case varSmallint: return d.VSmallInt;
    case varInteger: return d.VInteger;
    case varShortInt: return d.VShortInt;
    case varByte: return d.VByte;
    case varWord: return d.VWord;
    case varLongWord: return d.VLongWord;
    case varInt64: return d.VInt64;
    case varUInt64: return d.VUInt64;
    default: return 0;
  }
}

long double RoundHalfEven(long double x) {
  // Working from the floor keeps the fraction between 0 and 1 for negative values too. 2.5 has the
  // floor 2, which is even and stays; 3.5 has the floor 3, which is odd and gives 4; -2.5 has the
  // floor -3, which is odd and gives -2.
  long double f = std::floor(x);
  long double diff = x - f;
  if (diff > 0.5L) return f + 1;
  if (diff < 0.5L) return f;
  return std::fmod(f, 2.0L) == 0 ? f : f + 1;
}

// Currency is an integer scaled by 10000. The division truncates toward zero, so a step away from
// zero has to carry the sign of c: 25000 (2.5) gives the quotient 2, which is even and stays,
// while -15000 (-1.5) gives -1, which is odd and becomes -2.
Int128 RoundCurrencyHalfEven(int64_t c) {
  Int128 q = c / 10000, r = c % 10000;
  Int128 ar = r < 0 ? -r : r;
  int sign = c < 0 ? -1 : 1;
  if (ar > 5000 || (ar == 5000 && (q & 1) != 0)) q += sign;
  return q;
}

// Reads a custom value through its type's CastTo into a fresh record.
TVarData CustomCastTo(const TVarData& d, TVarType target) {
  // A code in the custom range with no registered type ends in a cast error. The returned record
  // may own a payload, so the callers put it into a TVarDataHolder at once.
  TCustomVariantType* type = FindCustomVariantType(d.VType);
  if (type == nullptr) CastError(d.VType, target);
  TVarData out{};
  type->CastTo(out, d, target);
  return out;
}

// Holds a converted record and clears it on the way out.
struct TVarDataHolder {
  TVarData D;
  explicit TVarDataHolder(const TVarData& d) : D(d) {}
  ~TVarDataHolder() {
    // Clearing can raise, for example for a locked array, and an exception that leaves a
    // destructor would end the program, so it is dropped here.
    try {
      VarDataClear(D);
    } catch (...) {
    }
  }
};

// The whole-number value of any variant, rounded half to even, before the
// range check of the target.
Int128 ToInteger(const TVarData& v, TVarType target, bool unsignedTarget) {
  TVarData tmp;
  const TVarData& d = Deref(v, tmp);
  auto fromFloat = [&](long double x) -> Int128 {
    // Infinity and NaN have no integer value and are refused before any rounding or casting.
    if (!std::isfinite(x)) OverflowError(d.VType, target);
    long double r = RoundHalfEven(x);
    // The accepted span runs from -2^63 up to but not including 2^64, the signed and unsigned
    // 64-bit ranges taken together. A cast of anything outside it would be undefined. The narrower
    // check against the real target follows in ToIntegral.
    if (!(r >= -9223372036854775808.0L && r < 18446744073709551616.0L)) OverflowError(d.VType, target);
    return r < 0 ? static_cast<Int128>(static_cast<int64_t>(r)) : static_cast<Int128>(static_cast<uint64_t>(r));
  };
  switch (d.VType) {
    case varEmpty: return 0;
    // True counts as -1, so a signed target receives -1, while an unsigned one refuses it as an
    // overflow in ToIntegral.
    case varBoolean: return d.VBoolean != 0 ? -1 : 0;
    case varSingle: return fromFloat(d.VSingle);
    case varDouble: return fromFloat(d.VDouble);
    case varDate: return fromFloat(d.VDate);
    case varCurrency: return RoundCurrencyHalfEven(d.VCurrency);
    case varString:
    case varOleStr:
    case varUString: {
      std::string s = IsString16(d.VType) ? Utf16ToUtf8(*d.VOleStr) : *d.VString;
      // The unsigned reading covers the values from 9223372036854775808 to 18446744073709551615,
      // which the signed reading below cannot hold. For a signed target such text goes on to the
      // integer test and overflows.
      if (unsignedTarget) {
        uint64_t u;
        if (TryStrToUInt64(s, u)) return u;
      }
      int64_t i;
      if (TryStrToInt64(s, i)) return i;
      // An integer written out that fits no 64-bit integer overflows: read
      // as a float it would come back rounded to another integer.
      if (IsIntegerText(s)) OverflowError(d.VType, target);
      // Text with a fraction or an exponent is read as a float and rounded like one, so "2.5"
      // gives 2. Text that is no number at all is a cast error and not an overflow.
      double x;
      if (TryStrToFloat(s, x, InvariantFormatSettings())) return fromFloat(x);
      CastError(d.VType, target);
    }
    default:
      if (IsIntegerKind(d.VType)) return IntegerValue(d);
      if (IsCustomCode(d.VType)) {
        // The custom type converts itself to the 64-bit integer of the target's signedness and the
        // recursive call reads the outcome. The holder clears the intermediate record even when
        // that call raises.
        TVarDataHolder cast(CustomCastTo(d, unsignedTarget ? varUInt64 : varInt64));
        return ToInteger(cast.D, target, unsignedTarget);
      }
      CastError(d.VType, target);
  }
}

template <class T>
T ToIntegral(const TVarData& v, TVarType target) {
  // The range check sees the number after rounding: for a Byte, 255.4 becomes 255 and fits, but
  // 255.5 becomes 256 and overflows. Comparing in Int128 keeps the limits of every integer type T
  // exact, the unsigned 64-bit one included.
  Int128 x = ToInteger(v, target, !std::numeric_limits<T>::is_signed);
  if (x < static_cast<Int128>(std::numeric_limits<T>::min()) || x > static_cast<Int128>(std::numeric_limits<T>::max())) {
    // The value is followed once more so that the message names the type of the value and not that
    // of a reference to it.
    TVarData tmp;
    OverflowError(Deref(v, tmp).VType, target);
  }
  return static_cast<T>(x);
}

// viaText: a custom value is read through its text first, which keeps the
// digits a double would lose.
long double ToExtended(const TVarData& v, TVarType target, bool viaText = false) {
  TVarData tmp;
  const TVarData& d = Deref(v, tmp);
  switch (d.VType) {
    case varEmpty: return 0;
    case varBoolean: return d.VBoolean != 0 ? -1 : 0;
    case varSingle: return d.VSingle;
    case varDouble: return d.VDouble;
    case varDate: return d.VDate;
    // The division by 10000 removes the currency scale, so a stored 12500 reads as 1.25.
    case varCurrency: return static_cast<long double>(d.VCurrency) / 10000.0L;
    case varString:
    case varOleStr:
    case varUString: {
      std::string s = IsString16(d.VType) ? Utf16ToUtf8(*d.VOleStr) : *d.VString;
      long double x;
      if (TryStrToFloat(s, x, InvariantFormatSettings())) return x;
      CastError(d.VType, target);
    }
    default:
      if (IsIntegerKind(d.VType)) return static_cast<long double>(IntegerValue(d));
      if (IsCustomCode(d.VType)) {
        if (!viaText) {
          TVarDataHolder cast(CustomCastTo(d, varDouble));
          return ToExtended(cast.D, target);
        }
        // The text route is tried first. If it raises an EVariantError, because the type gives no
        // text or the text is not a number, the error is swallowed and the value is read as a
        // double below. Other exceptions pass through.
        try {
          TVarDataHolder cast(CustomCastTo(d, varString));
          return ToExtended(cast.D, target);
        } catch (const EVariantError&) {
        }
        TVarDataHolder cast(CustomCastTo(d, varDouble));
        return ToExtended(cast.D, target);
      }
      // Null has no case in these converters and ends here as a cast error, unlike Empty, which
      // counts as zero.
      CastError(d.VType, target);
  }
}

double ToDouble(const TVarData& v, TVarType target) {
  TVarData tmp;
  const TVarData& d = Deref(v, tmp);
  switch (d.VType) {
    case varDouble: return d.VDouble;
    case varDate: return d.VDate;
    case varString:
    case varOleStr:
    case varUString: {
      std::string s = IsString16(d.VType) ? Utf16ToUtf8(*d.VOleStr) : *d.VString;
      // Text is parsed straight into a double. Going through long double and narrowing afterwards
      // would round twice and could miss the nearest double.
      double x;
      if (TryStrToFloat(s, x, InvariantFormatSettings())) return x;
      CastError(d.VType, target);
    }
    default: {
      long double x = ToExtended(d, target);
      // Infinity and NaN pass through unchanged; a finite value too large for a double is an
      // overflow.
      if (std::isfinite(x) && std::fabs(x) > static_cast<long double>(DBL_MAX)) OverflowError(d.VType, target);
      return static_cast<double>(x);
    }
  }
}

float ToSingle(const TVarData& v) {
  double x = ToDouble(v, varSingle);
  // The same rule holds for the narrower type: 1e39 is finite but above FLT_MAX, so it raises and
  // does not turn silently into infinity.
  if (std::isfinite(x) && std::fabs(x) > static_cast<double>(FLT_MAX)) {
    TVarData tmp;
    OverflowError(Deref(v, tmp).VType, varSingle);
  }
  return static_cast<float>(x);
}

int64_t ToCurrency(const TVarData& v) {
  TVarData tmp;
  const TVarData& d = Deref(v, tmp);
  const Int128 maxScaled = std::numeric_limits<int64_t>::max();
  const Int128 minScaled = std::numeric_limits<int64_t>::min();
  auto fromInteger = [&](Int128 i) -> int64_t {
    // An integer kind stays below 2^64 in size, so the product is far inside Int128 and can be
    // tested after the multiplication. The largest whole amount that fits is 922337203685477.
    Int128 s = i * 10000;
    if (s < minScaled || s > maxScaled) OverflowError(d.VType, varCurrency);
    return static_cast<int64_t>(s);
  };
  auto fromFloat = [&](long double x) -> int64_t {
    if (!std::isfinite(x)) OverflowError(d.VType, varCurrency);
    long double r = RoundHalfEven(x * 10000.0L);
    // The upper bound is exclusive because 2^63 itself does not fit int64_t. The test is written
    // with a negation around the accepted range, so whatever is not inside it is refused.
    if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L)) OverflowError(d.VType, varCurrency);
    return static_cast<int64_t>(r);
  };
  switch (d.VType) {
    case varEmpty: return 0;
    case varCurrency: return d.VCurrency;
    case varBoolean: return d.VBoolean != 0 ? -10000 : 0;
    case varSingle: return fromFloat(d.VSingle);
    case varDouble: return fromFloat(d.VDouble);
    case varDate: return fromFloat(d.VDate);
    case varString:
    case varOleStr:
    case varUString: {
      std::string s = IsString16(d.VType) ? Utf16ToUtf8(*d.VOleStr) : *d.VString;
      int64_t c;
      if (TryStrToCurr(s, c, InvariantFormatSettings())) return c;
      double x;
      // Text that reads as a number but not as currency is reported as an overflow, and text that
      // is no number as a cast error.
      if (TryStrToFloat(s, x, InvariantFormatSettings())) OverflowError(d.VType, varCurrency);
      CastError(d.VType, varCurrency);
    }
    default:
      if (IsIntegerKind(d.VType)) return fromInteger(IntegerValue(d));
      if (IsCustomCode(d.VType)) {
        TVarDataHolder cast(CustomCastTo(d, varCurrency));
        return ToCurrency(cast.D);
      }
      CastError(d.VType, varCurrency);
  }
}

bool ToBoolean(const TVarData& v) {
  TVarData tmp;
  const TVarData& d = Deref(v, tmp);
  switch (d.VType) {
    case varEmpty: return false;
    case varBoolean: return d.VBoolean != 0;
    // Any nonzero value is True, including negative ones and fractions such as 0.1, which is not
    // rounded to 0 first. NaN is unequal to zero and so counts as True.
    case varSingle: return d.VSingle != 0;
    case varDouble: return d.VDouble != 0;
    case varDate: return d.VDate != 0;
    case varCurrency: return d.VCurrency != 0;
    case varString:
    case varOleStr:
    case varUString: {
      std::string s = IsString16(d.VType) ? Utf16ToUtf8(*d.VOleStr) : *d.VString;
      bool b;
      if (TryStrToBool(s, b, InvariantFormatSettings())) return b;
      CastError(d.VType, varBoolean);
    }
    default:
      if (IsIntegerKind(d.VType)) return IntegerValue(d) != 0;
      if (IsCustomCode(d.VType)) {
        TVarDataHolder cast(CustomCastTo(d, varBoolean));
        return ToBoolean(cast.D);
      }
      CastError(d.VType, varBoolean);
  }
}

TDateTime ToDate(const TVarData& v) {
  TVarData tmp;
  const TVarData& d = Deref(v, tmp);
  switch (d.VType) {
    case varDate: return d.VDate;
    case varString:
    case varOleStr:
    case varUString: {
      std::string s = IsString16(d.VType) ? Utf16ToUtf8(*d.VOleStr) : *d.VString;
      TDateTime x;
      if (TryStrToDateTime(s, x, InvariantFormatSettings())) return x;
      CastError(d.VType, varDate);
    }
    default:
      if (IsCustomCode(d.VType)) {
        TVarDataHolder cast(CustomCastTo(d, varDate));
        return ToDate(cast.D);
      }
      return ToDouble(d, varDate);
  }
}

std::string ToString(const TVarData& v, TVarType target) {
  TVarData tmp;
  const TVarData& d = Deref(v, tmp);
  // The invariant settings keep the text independent of the user's locale. The converters that
  // parse text use the same settings, so both directions agree on separators.
  const TFormatSettings& fs = InvariantFormatSettings();
  switch (d.VType) {
    case varEmpty: return std::string();
    case varBoolean: return d.VBoolean != 0 ? "True" : "False";
    case varSingle: return FloatToStr(d.VSingle, fs);
    case varDouble: return FloatToStr(d.VDouble, fs);
    case varDate: return DateTimeToStr(d.VDate, fs);
    case varCurrency: return CurrToStr(d.VCurrency, fs);
    case varString: return *d.VString;
    case varOleStr:
    case varUString: return Utf16ToUtf8(*d.VOleStr);
    // This kind needs its own case: the general integer branch below casts to int64_t, which would
    // turn values from 2^63 upwards negative.
    case varUInt64: return UIntToStr(d.VUInt64);
    default:
      if (IsIntegerKind(d.VType)) return IntToStr(static_cast<int64_t>(IntegerValue(d)));
      if (IsCustomCode(d.VType)) {
        TVarDataHolder cast(CustomCastTo(d, varString));
        return ToString(cast.D, target);
      }
      CastError(d.VType, target);
  }
}

std::u16string ToWideString(const TVarData& v, TVarType target) {
  TVarData tmp;
  const TVarData& d = Deref(v, tmp);
  // 16-bit text is returned as it stands. A detour through UTF-8 would cost two conversions and
  // would replace any unpaired surrogate with U+FFFD.
  if (IsString16(d.VType)) return *d.VOleStr;
  return Utf8ToUtf16(ToString(d, target));
}

// ---- Safe arrays ------------------------------------------------------------------

int32_t ElementSize(TVarType t) {
  // Zero means that the type cannot be an array element, which AllocArray reports as a bad type;
  // varUString is such a type although varOleStr is allowed. A string takes one owning pointer per
  // slot, a variant a whole record.
  switch (t) {
    case varShortInt:
    case varByte: return 1;
    case varSmallint:
    case varWord:
    case varBoolean: return 2;
    case varInteger:
    case varLongWord:
    case varSingle:
    case varError: return 4;
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
    case varUInt64: return 8;
    case varOleStr:
    case varString: return static_cast<int32_t>(sizeof(void*));
    case varVariant: return static_cast<int32_t>(sizeof(TVarData));
    default: return 0;
  }
}

int64_t ElementTotal(const TVarArray* a) {
  // The product starts at 1 and becomes 0 as soon as one dimension is empty.
  int64_t total = 1;
  for (uint16_t i = 0; i < a->DimCount; ++i) total *= a->Bounds[i].ElementCount;
  return total;
}

TVarArray* NewDescriptor(uint16_t dims) {
  // The block has room for as many bounds as there are dimensions, counted from the offset of
  // Bounds. calloc leaves Data null and LockCount 0, which FreeArray and the lock checks rely on.
  size_t size = offsetof(TVarArray, Bounds) + static_cast<size_t>(dims) * sizeof(TVarArrayBound);
  auto* a = static_cast<TVarArray*>(std::calloc(1, size));
  if (a == nullptr) ArrayCreateError();
  a->DimCount = dims;
  return a;
}

// Releases what the slots own, not the block that holds them. Slots that were not filled are still
// zero from calloc, so deleting them or clearing them does nothing. The other element types own
// nothing and need no pass.
void FreeElements(TVarArray* a, TVarType elementType) {
  int64_t total = ElementTotal(a);
  if (a->Data == nullptr) return;
  if (elementType == varOleStr) {
    auto** p = static_cast<std::u16string**>(a->Data);
    for (int64_t i = 0; i < total; ++i) delete p[i];
  } else if (elementType == varString) {
    auto** p = static_cast<std::string**>(a->Data);
    for (int64_t i = 0; i < total; ++i) delete p[i];
  } else if (elementType == varVariant) {
    auto* p = static_cast<TVarData*>(a->Data);
    for (int64_t i = 0; i < total; ++i) {
      // An element that raises, such as a nested array that is locked, must not stop the loop; it
      // is reset and the remaining elements are still cleared.
      try {
        VarDataClear(p[i]);
      } catch (...) {
        p[i] = TVarData{};
      }
    }
  }
}

// The order matters: the elements are released through Data, and Data is reached through the
// descriptor. The lock count is not looked at here, so a caller that must respect locks tests it
// beforehand.
void FreeArray(TVarArray* a, TVarType elementType) {
  if (a == nullptr) return;
  FreeElements(a, elementType);
  std::free(a->Data);
  std::free(a);
}

TVarArray* AllocArray(const int32_t* bounds, size_t boundCount, TVarType elementType) {
  // Bounds come as pairs of low and high, so their count must be even and not zero; 64 dimensions
  // are the limit.
  if (boundCount == 0 || boundCount % 2 != 0 || boundCount / 2 > 64) ArrayCreateError();
  int32_t elementSize = ElementSize(elementType);
  if (elementSize == 0) BadVarType();
  uint16_t dims = static_cast<uint16_t>(boundCount / 2);
  int64_t total = 1;
  for (uint16_t i = 0; i < dims; ++i) {
    // The count is worked out in 64 bits because the distance between two int32_t bounds can
    // exceed int32_t. A high bound one below the low one, as in {0, -1}, gives an empty dimension;
    // anything lower makes the count negative and is refused.
    int64_t count = static_cast<int64_t>(bounds[2 * i + 1]) - bounds[2 * i] + 1;
    if (count < 0 || count > std::numeric_limits<int32_t>::max()) ArrayCreateError();
    total *= count;
    if (total > (static_cast<int64_t>(1) << 40) / elementSize) ArrayCreateError();
  }
  TVarArray* a = NewDescriptor(dims);
  a->Flags = ARR_HAVEVARTYPE | (elementType == varOleStr ? ARR_OLESTR : 0) |
             (elementType == varVariant ? ARR_VARIANT : 0) | (elementType == varString ? ARR_STRING : 0);
  a->ElementSize = elementSize;
  for (uint16_t i = 0; i < dims; ++i) {
    a->Bounds[i].LowBound = bounds[2 * i];
    a->Bounds[i].ElementCount = static_cast<int32_t>(static_cast<int64_t>(bounds[2 * i + 1]) - bounds[2 * i] + 1);
  }
  // An array without elements keeps Data null, so code that touches the elements has to go by the
  // element count first.
  if (total > 0) {
    a->Data = std::calloc(static_cast<size_t>(total), static_cast<size_t>(elementSize));
    if (a->Data == nullptr) {
      // At this point the descriptor belongs to nobody else and would leak when the error is
      // raised.
      std::free(a);
      ArrayCreateError();
    }
  }
  return a;
}

TVarArray* CopyArray(const TVarArray* src, TVarType elementType) {
  std::vector<int32_t> bounds;
  for (uint16_t i = 0; i < src->DimCount; ++i) {
    bounds.push_back(src->Bounds[i].LowBound);
    // Turns the element count back into a high bound: low 1 with 4 elements gives 4, and an empty
    // dimension gives low - 1, which AllocArray accepts again.
    bounds.push_back(src->Bounds[i].LowBound + src->Bounds[i].ElementCount - 1);
  }
  // The copy gets a descriptor of its own that starts unlocked, whatever the lock count of the
  // source.
  TVarArray* a = AllocArray(bounds.data(), bounds.size(), elementType);
  int64_t total = ElementTotal(src);
  // Copying strings or variants can throw halfway. The guard then frees the partly filled copy,
  // whose untouched slots are still zero; Dismiss at the end leaves the finished copy to the
  // caller.
  auto freeArray = OnScopeExit([a, elementType] { FreeArray(a, elementType); });
  if (elementType == varOleStr) {
    auto* from = static_cast<std::u16string* const*>(src->Data);
    auto** to = static_cast<std::u16string**>(a->Data);
    for (int64_t i = 0; i < total; ++i)
      if (from[i] != nullptr) to[i] = new std::u16string(*from[i]);
  } else if (elementType == varString) {
    auto* from = static_cast<std::string* const*>(src->Data);
    auto** to = static_cast<std::string**>(a->Data);
    for (int64_t i = 0; i < total; ++i)
      if (from[i] != nullptr) to[i] = new std::string(*from[i]);
  } else if (elementType == varVariant) {
    auto* from = static_cast<const TVarData*>(src->Data);
    auto* to = static_cast<TVarData*>(a->Data);
    for (int64_t i = 0; i < total; ++i) VarDataCopy(to[i], from[i]);
  } else if (total > 0) {
    // Scalar elements own nothing and are copied as one block. For an empty array both Data
    // pointers are null and the call is skipped.
    std::memcpy(a->Data, src->Data, static_cast<size_t>(total) * static_cast<size_t>(a->ElementSize));
  }
  freeArray.Dismiss();
  return a;
}

TVarType ArrayElementType(const TVarData& d) { return d.VType & varTypeMask; }

const TVarData& ArrayData(const TVarData& v, TVarData& tmp) {
  const TVarData& d = Deref(v, tmp);
  // Rejects a null descriptor as well as other types, so callers can use VArray of the result
  // without testing it.
  if (!(d.VType & varArray) || d.VArray == nullptr) NotAnArray();
  return d;
}

// The flat element index of a set of indices; the first dimension varies
// fastest.
int64_t ElementIndex(const TVarArray* a, std::initializer_list<int32_t> indices) {
  // The number of indices must match the number of dimensions exactly; there is no partial
  // indexing.
  if (indices.size() != a->DimCount) BadIndex();
  int64_t index = 0, stride = 1;
  size_t dim = 0;
  for (int32_t i : indices) {
    const TVarArrayBound& b = a->Bounds[dim++];
    int64_t offset = static_cast<int64_t>(i) - b.LowBound;
    if (offset < 0 || offset >= b.ElementCount) BadIndex();
    // With bounds 0..2 and 1..4 the dimensions hold 3 and 4 elements. The indices {1, 3} give 1 *
    // 1 for the first and (3 - 1) * 3 for the second, so the flat index is 7.
    index += offset * stride;
    stride *= b.ElementCount;
  }
  return index;
}

// Reads an element into a fresh record (an owning copy).
void ReadElement(const TVarArray* a, TVarType elementType, int64_t index, TVarData& out) {
  // The index must already be checked, as ElementIndex does; nothing here tests it again.
  const char* p = static_cast<const char*>(a->Data) + index * a->ElementSize;
  out = TVarData{};
  switch (elementType) {
    case varVariant:
      VarDataCopy(out, *reinterpret_cast<const TVarData*>(p));
      return;
    case varOleStr: {
      const std::u16string* s = *reinterpret_cast<std::u16string* const*>(p);
      // A slot that was never written holds a null pointer and reads as an empty string. The type
      // code is set after the allocation, so a failing allocation leaves out as an empty record.
      out.VOleStr = new std::u16string(s ? *s : std::u16string());
      out.VType = varOleStr;
      return;
    }
    case varString: {
      const std::string* s = *reinterpret_cast<std::string* const*>(p);
      out.VString = new std::string(s ? *s : std::string());
      out.VType = varString;
      return;
    }
    default:
      // The payload fields share their storage, so copying ElementSize bytes to the place of
      // VInt64 fills whichever field belongs to the element type.
      std::memcpy(&out.VInt64, p, static_cast<size_t>(a->ElementSize));
      out.VType = elementType;
      return;
  }
}

// ---- Copy and clear ------------------------------------------------------------------

void CopyInto(TVarData& out, const TVarData& src, bool indirect) {
  // out is overwritten without being cleared, so it must not own anything on entry. With indirect
  // false a reference is copied as a reference to the same target; with indirect true it is
  // followed, and out receives a value of its own.
  TVarType t = src.VType;
  if (t & varByRef) {
    if (!indirect || src.VPointer == nullptr) {
      out = src;
      return;
    }
    TVarType base = t & static_cast<TVarType>(~varByRef);
    if (base == varVariant) {
      // A referenced variant may itself hold a reference, so the call repeats with indirect still
      // true until a value is reached.
      CopyInto(out, static_cast<const Variant*>(src.VPointer)->Data(), true);
      return;
    }
    if (IsCustomCode(base)) {
      CopyInto(out, *static_cast<const TVarData*>(src.VPointer), true);
      return;
    }
    TVarData tmp;
    // Deref puts a borrowed view into tmp, and the CopyInto call below turns that view into an
    // owned copy. Getting src itself back means that the reference could not be read, and it is
    // then kept as a reference.
    const TVarData& d = Deref(src, tmp);
    if (&d == &src) {
      out = src;
      return;
    }
    CopyInto(out, d, false);
    return;
  }
  if (t & varArray) {
    // out stays Empty until the payload exists, here and in the string branches below. An
    // exception during the copy then does not leave a type code whose payload is missing.
    out = TVarData{};
    if (src.VArray != nullptr) out.VArray = CopyArray(src.VArray, t & varTypeMask);
    out.VType = t;
    return;
  }
  if (IsString16(t)) {
    out = TVarData{};
    out.VOleStr = new std::u16string(*src.VOleStr);
    out.VType = t;
    return;
  }
  if (t == varString) {
    out = TVarData{};
    out.VString = new std::string(*src.VString);
    out.VType = t;
    return;
  }
  if (IsCustomCode(t)) {
    TCustomVariantType* type = FindCustomVariantType(t);
    // Without its type object a custom payload cannot be duplicated. Copying the record bit by bit
    // could leave two owners of one payload, so this raises.
    if (type == nullptr) BadVarType();
    out = TVarData{};
    // The custom type fills the whole record, its type code included, since nothing is set after
    // this call.
    type->Copy(out, src, indirect);
    return;
  }
  // What is left, such as numbers, dates, booleans, Null and Empty, has its full value in the
  // record itself.
  out = src;
}

void ClearData(TVarData& v, bool force) {
  TVarType t = v.VType;
  // A reference does not own its target, so just the record is reset and the target stays as it
  // is.
  if (!(t & varByRef)) {
    if (t & varArray) {
      if (v.VArray != nullptr) {
        // The test comes before anything is freed, so a refused clear leaves the variant intact.
        // With force the array is freed even though it is locked, which the destructor and the
        // rollback of a failed copy need.
        if (v.VArray->LockCount > 0 && !force) ArrayLocked();
        FreeArray(v.VArray, t & varTypeMask);
      }
    } else if (IsString16(t)) {
      delete v.VOleStr;
    } else if (t == varString) {
      delete v.VString;
    } else if (IsCustomCode(t)) {
      if (TCustomVariantType* type = FindCustomVariantType(t)) {
        type->Clear(v);
      }
    }
  }
  // Going back to Empty removes the dangling pointer and makes a second clear do nothing.
  v = TVarData{};
}

// ---- Comparison -----------------------------------------------------------------------

enum class TClass { Null, Empty, Integer, Float, Currency, Date, Boolean, Text, Custom, Other };

TClass Classify(const TVarData& d) {
  switch (d.VType) {
    case varNull: return TClass::Null;
    case varEmpty: return TClass::Empty;
    case varSingle:
    case varDouble: return TClass::Float;
    case varCurrency: return TClass::Currency;
    case varDate: return TClass::Date;
    case varBoolean: return TClass::Boolean;
    case varString:
    case varOleStr:
    case varUString: return TClass::Text;
    default:
      if (IsIntegerKind(d.VType)) return TClass::Integer;
      // Other gathers what has no ordering and no arithmetic here, such as arrays, error codes,
      // unread references and custom codes without a registered type. VarCompareValue answers
      // vrNotEqual for it and MakeOperand raises.
      if (IsCustomCode(d.VType) && FindCustomVariantType(d.VType) != nullptr) return TClass::Custom;
      return TClass::Other;
  }
}

TVariantRelationship Sign(int c) { return c < 0 ? vrLessThan : c > 0 ? vrGreaterThan : vrEqual; }

TVariantRelationship CompareLongDouble(long double a, long double b) {
  // NaN is neither below, above nor equal to anything, so vrNotEqual makes ==, <, <= and >= all
  // false for it.
  if (std::isnan(a) || std::isnan(b)) return vrNotEqual;
  return a < b ? vrLessThan : a > b ? vrGreaterThan : vrEqual;
}

TVariantRelationship FromCompareResult(TVarCompareResult r) {
  return r == crLessThan ? vrLessThan : r == crGreaterThan ? vrGreaterThan : vrEqual;
}

// A text read as a number for a comparison or arithmetic: an integer when it
// is one, otherwise a Double.
TVarData TextAsNumber(const TVarData& d) {
  std::string s = IsString16(d.VType) ? Utf16ToUtf8(*d.VOleStr) : *d.VString;
  TVarData out{};
  int64_t i;
  // "10" stays exact as varInt64, while "1.5" and integers too long for int64_t become varDouble.
  // The result holds a plain number and needs no clearing.
  if (TryStrToInt64(s, i)) {
    out.VType = varInt64;
    out.VInt64 = i;
    return out;
  }
  double x;
  if (!TryStrToFloat(s, x, InvariantFormatSettings())) CastError(d.VType, varDouble);
  out.VType = varDouble;
  out.VDouble = x;
  return out;
}

TVariantRelationship CompareNumbers(const TVarData& a, const TVarData& b) {
  TClass ca = Classify(a), cb = Classify(b);
  if (ca == TClass::Integer && cb == TClass::Integer) {
    Int128 x = IntegerValue(a), y = IntegerValue(b);
    return x < y ? vrLessThan : x > y ? vrGreaterThan : vrEqual;
  }
  // Both sides are brought to the currency scale in Int128, so the comparison is exact: currency
  // 1.5 is 15000 and stands against 10000 for the integer 1. Even the largest 64-bit integer times
  // 10000 fits.
  if ((ca == TClass::Currency || ca == TClass::Integer) && (cb == TClass::Currency || cb == TClass::Integer)) {
    Int128 x = ca == TClass::Currency ? Int128(a.VCurrency) : IntegerValue(a) * 10000;
    Int128 y = cb == TClass::Currency ? Int128(b.VCurrency) : IntegerValue(b) * 10000;
    return x < y ? vrLessThan : x > y ? vrGreaterThan : vrEqual;
  }
  // As soon as a float or a date takes part, both sides are compared as long double.
  return CompareLongDouble(ToExtended(a, varDouble), ToExtended(b, varDouble));
}

// Code point order, whatever the width of either text.
int CompareText(const TVarData& a, const TVarData& b) {
  // The byte order of UTF-8 is the code point order, which the order of UTF-16 units is not:
  // U+FFFD would sort after a surrogate pair there, although the pair stands for a higher code
  // point.
  std::string x = IsString16(a.VType) ? Utf16ToUtf8(*a.VOleStr) : *a.VString;
  std::string y = IsString16(b.VType) ? Utf16ToUtf8(*b.VOleStr) : *b.VString;
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- Arithmetic --------------------------------------------------------------------------

enum TArithOp { opAdd, opSubtract, opMultiply, opDivide };

// Tells whether a result may shrink to varInteger. The 64-bit kinds are not listed, so a result
// that involves one keeps 64 bits however small it is. varLongWord is listed; a result beyond
// int32_t is widened by IntegerResult.
bool IsNarrowInteger(TVarType t) {
  switch (t) {
    case varEmpty:
    case varBoolean:
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
      return true;
    default:
      return false;
  }
}

// Operand of arithmetic: integers carry Int128, the rest long double or the
// scaled currency.
struct TOperand {
  TClass Class;
  // The original type code is kept beside Class because the test for a narrow result needs the
  // width, which Class does not show.
  TVarType Type;
  Int128 I = 0;
  long double F = 0;
  int64_t C = 0;
};

TOperand MakeOperand(const TVarData& d) {
  TOperand o{Classify(d), d.VType};
  switch (o.Class) {
    case TClass::Empty:
      // Empty counts as the integer 0, the initial value of I, and its type code makes it a narrow
      // operand.
      o.Class = TClass::Integer;
      break;
    case TClass::Boolean:
      o.Class = TClass::Integer;
      o.I = d.VBoolean != 0 ? -1 : 0;
      break;
    case TClass::Integer:
      o.I = IntegerValue(d);
      break;
    case TClass::Float:
      o.F = d.VType == varSingle ? d.VSingle : d.VDouble;
      break;
    case TClass::Date:
      o.F = d.VDate;
      break;
    case TClass::Currency:
      o.C = d.VCurrency;
      break;
    case TClass::Text: {
      // The text is first turned into an Int64 or Double record, which then goes through this
      // function a second time as a number.
      TVarData n = TextAsNumber(d);
      o = MakeOperand(n);
      o.Type = varInt64;  // a number from text is never narrow
      if (n.VType == varDouble) o.Type = varDouble;
      break;
    }
    default:
      // Arithmetic and the unary minus answer Null before they come here. Custom values, arrays
      // and error codes end here as an invalid operation.
      InvalidOp();
  }
  return o;
}

Variant IntegerResult(Int128 r, bool narrow) {
  // The narrowest fitting type is taken in the order Int32, Int64, UInt64, the first just for
  // narrow operands. Adding 1 to the Integer 2147483647 thus gives the Int64 2147483648 and no
  // overflow, while a value that fits none of the three raises.
  if (narrow && r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max())
    return Variant(static_cast<int32_t>(r));
  if (r >= std::numeric_limits<int64_t>::min() && r <= std::numeric_limits<int64_t>::max())
    return Variant(static_cast<int64_t>(r));
  if (r >= 0 && r <= static_cast<Int128>(std::numeric_limits<uint64_t>::max())) return Variant(static_cast<uint64_t>(r));
  throw EVariantOverflowError("Variant overflow");
}

Variant CurrencyResult(Int128 scaled) {
  if (scaled < std::numeric_limits<int64_t>::min() || scaled > std::numeric_limits<int64_t>::max())
    throw EVariantOverflowError("Variant overflow");
  return VarFromCurrency(static_cast<int64_t>(scaled));
}

Variant Arithmetic(TArithOp op, const Variant& av, const Variant& bv) {
  TVarData ta, tb;
  const TVarData& a = Deref(av.Data(), ta);
  const TVarData& b = Deref(bv.Data(), tb);
  // Null on either side gives Null before the operands are examined, so even an operand that would
  // otherwise raise has no effect.
  if (a.VType == varNull || b.VType == varNull) return VarNull();
  TClass ca = Classify(a), cb = Classify(b);
  // Two texts, or a text and Empty, are joined. A text beside a number falls through and is read
  // as a number: "10" + "5" gives "105", but "10" + 5 gives the Int64 15.
  if (op == opAdd && (ca == TClass::Text || ca == TClass::Empty) && (cb == TClass::Text || cb == TClass::Empty) &&
      (ca == TClass::Text || cb == TClass::Text)) {
    // One 16-bit operand is enough to make the result varOleStr; two 8-bit texts stay varString.
    bool wide = IsString16(a.VType) || IsString16(b.VType);
    if (wide) return Variant(ToWideString(a, varOleStr) + ToWideString(b, varOleStr));
    return Variant(ToString(a, varString) + ToString(b, varString));
  }
  TOperand x = MakeOperand(a), y = MakeOperand(b);
  if (op != opDivide && x.Class == TClass::Integer && y.Class == TClass::Integer) {
    bool narrow = IsNarrowInteger(x.Type) && IsNarrowInteger(y.Type);
    Int128 r;
    // A sum or difference of two 64-bit integers fits Int128 easily, but the product of two large
    // varUInt64 values can reach almost 2^128, beyond its signed range.
    bool overflow = false;
    switch (op) {
      case opAdd: overflow = __builtin_add_overflow(x.I, y.I, &r); break;
      case opSubtract: overflow = __builtin_sub_overflow(x.I, y.I, &r); break;
      default: overflow = __builtin_mul_overflow(x.I, y.I, &r); break;
    }
    if (overflow) throw EVariantOverflowError("Variant overflow");
    return IntegerResult(r, narrow);
  }
  bool xc = x.Class == TClass::Currency, yc = y.Class == TClass::Currency;
  bool xi = x.Class == TClass::Integer, yi = y.Class == TClass::Integer;
  // Currency combined with currency or an integer stays in exact scaled integers. A division, or a
  // float or date on either side, drops to double further down.
  if (op != opDivide && (xc || yc) && (xc || xi) && (yc || yi)) {
    Int128 sx = xc ? Int128(x.C) : x.I * 10000, sy = yc ? Int128(y.C) : y.I * 10000;
    switch (op) {
      case opAdd: return CurrencyResult(sx + sy);
      case opSubtract: return CurrencyResult(sx - sy);
      default: {
        // When one factor is an integer, the product carries the scale once and is already a
        // currency: 1.5 * 2 is 15000 * 2 = 30000, which stands for 3.
        if (!xc || !yc) return CurrencyResult(xc ? Int128(x.C) * y.I : x.I * Int128(y.C));
        Int128 p;
        if (__builtin_mul_overflow(sx, sy, &p)) throw EVariantOverflowError("Variant overflow");
        // Both factors carry the scale, so one scale is divided out again: 1.5 * 2.5 is 15000 *
        // 25000 = 375000000, and dividing by 10000 leaves 37500, which is 3.75.
        Int128 q = p / 10000, rem = p % 10000;
        Int128 arem = rem < 0 ? -rem : rem;
        // The digits lost in that division are rounded half to even, with the step pointing away
        // from zero for negative products too.
        if (arem > 5000 || (arem == 5000 && (q & 1) != 0)) q += p < 0 ? -1 : 1;
        return CurrencyResult(q);
      }
    }
  }
  auto value = [](const TOperand& o) -> long double {
    switch (o.Class) {
      case TClass::Integer: return static_cast<long double>(o.I);
      case TClass::Currency: return static_cast<long double>(o.C) / 10000.0L;
      default: return o.F;
    }
  };
  // Divisions arrive here for all numeric operands, so 7 / 2 gives the Double 3.5 and the quotient
  // of two currencies is a Double.
  double fx = static_cast<double>(value(x)), fy = static_cast<double>(value(y));
  bool xd = x.Class == TClass::Date, yd = y.Class == TClass::Date;
  switch (op) {
    case opAdd:
      // A date plus a number is a date moved by that many days. The sum of two dates is not a date
      // and is returned as a Double.
      if (xd != yd) return VarFromDateTime(fx + fy);
      return Variant(fx + fy);
    case opSubtract:
      // A date minus a number is an earlier or later date, while a date minus a date is the
      // distance in days as a Double.
      if (xd && !yd) return VarFromDateTime(fx - fy);
      return Variant(fx - fy);
    case opMultiply: return Variant(fx * fy);
    default: return Variant(fx / fy);
  }
}

}  // namespace

// ---- Variant ----------------------------------------------------------------------------

Variant::Variant(const Variant& other) : FData{} { CopyInto(FData, other.FData, false); }

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) VarDataCopy(FData, other.FData);
  return *this;
}

// Takes over the payload and leaves other Empty, because two records that own one string would
// delete it twice. Clearing the old value raises when it is a locked array; that happens before
// other is touched, so both variants then keep their values.
Variant& Variant::operator=(Variant&& other) {
  if (this != &other) {
    ClearData(FData, false);
    FData = other.FData;
    other.FData = TVarData{};
  }
  return *this;
}

Variant::~Variant() {
  try {
    // A destructor cannot refuse, so a locked array is freed as well. A pointer obtained from
    // VarArrayLock must not be used after this.
    ClearData(FData, true);
  } catch (...) {
  }
}

Variant::Variant(bool value) noexcept : FData{} {
  FData.VType = varBoolean;
  FData.VBoolean = value ? -1 : 0;
}
Variant::Variant(int8_t value) noexcept : FData{} {
  FData.VType = varShortInt;
  FData.VShortInt = value;
}
Variant::Variant(uint8_t value) noexcept : FData{} {
  FData.VType = varByte;
  FData.VByte = value;
}
Variant::Variant(int16_t value) noexcept : FData{} {
  FData.VType = varSmallint;
  FData.VSmallInt = value;
}
Variant::Variant(uint16_t value) noexcept : FData{} {
  FData.VType = varWord;
  FData.VWord = value;
}
Variant::Variant(int32_t value) noexcept : FData{} {
  FData.VType = varInteger;
  FData.VInteger = value;
}
Variant::Variant(uint32_t value) noexcept : FData{} {
  FData.VType = varLongWord;
  FData.VLongWord = value;
}
// long and long long are distinct types even where both have 64 bits, so each has its own
// overload; a call with a type that had none would be ambiguous among the others.
Variant::Variant(long value) noexcept : FData{} {
  FData.VType = varInt64;
  FData.VInt64 = value;
}
Variant::Variant(unsigned long value) noexcept : FData{} {
  FData.VType = varUInt64;
  FData.VUInt64 = value;
}
Variant::Variant(long long value) noexcept : FData{} {
  FData.VType = varInt64;
  FData.VInt64 = value;
}
Variant::Variant(unsigned long long value) noexcept : FData{} {
  FData.VType = varUInt64;
  FData.VUInt64 = value;
}
Variant::Variant(float value) noexcept : FData{} {
  FData.VType = varSingle;
  FData.VSingle = value;
}
Variant::Variant(double value) noexcept : FData{} {
  FData.VType = varDouble;
  FData.VDouble = value;
}
// A null pointer is taken as an empty text, since a std::string must not be built from null. The
// char16_t constructor does the same.
Variant::Variant(const char* value) : Variant(std::string(value ? value : "")) {}
Variant::Variant(std::string value) : FData{} {
  FData.VString = new std::string(std::move(value));
  FData.VType = varString;
}
Variant::Variant(std::string_view value) : Variant(std::string(value)) {}
Variant::Variant(const char16_t* value) : Variant(std::u16string(value ? value : u"")) {}
Variant::Variant(std::u16string value) : FData{} {
  FData.VOleStr = new std::u16string(std::move(value));
  FData.VType = varOleStr;
}

void Variant::Clear() { VarDataClear(FData); }

// These readers leave the stored value as it is and raise when it cannot be converted or does not
// fit. AsInteger, for example, accepts the text "12" but raises for Null.
bool Variant::AsBoolean() const { return ToBoolean(FData); }
int8_t Variant::AsShortInt() const { return ToIntegral<int8_t>(FData, varShortInt); }
uint8_t Variant::AsByte() const { return ToIntegral<uint8_t>(FData, varByte); }
int16_t Variant::AsSmallInt() const { return ToIntegral<int16_t>(FData, varSmallint); }
uint16_t Variant::AsWord() const { return ToIntegral<uint16_t>(FData, varWord); }
int32_t Variant::AsInteger() const { return ToIntegral<int32_t>(FData, varInteger); }
uint32_t Variant::AsLongWord() const { return ToIntegral<uint32_t>(FData, varLongWord); }
int64_t Variant::AsInt64() const { return ToIntegral<int64_t>(FData, varInt64); }
uint64_t Variant::AsUInt64() const { return ToIntegral<uint64_t>(FData, varUInt64); }
float Variant::AsSingle() const { return ToSingle(FData); }
double Variant::AsDouble() const { return ToDouble(FData, varDouble); }
// Asks for the route through text, so a custom type that can write more digits than a double holds
// does not lose them.
long double Variant::AsExtended() const { return ToExtended(FData, varDouble, true); }
int64_t Variant::AsCurrency() const { return ToCurrency(FData); }
TDateTime Variant::AsDateTime() const { return ToDate(FData); }
std::string Variant::AsString() const { return ToString(FData, varString); }
std::u16string Variant::AsWideString() const { return ToWideString(FData, varOleStr); }

Variant VarNull() {
  Variant v;
  v.Data().VType = varNull;
  return v;
}

Variant Unassigned() { return Variant(); }

// scaledValue is the amount times 10000: 1.25 is passed as 12500.
Variant VarFromCurrency(int64_t scaledValue) {
  Variant v;
  v.Data().VType = varCurrency;
  v.Data().VCurrency = scaledValue;
  return v;
}

Variant VarFromDateTime(TDateTime value) {
  Variant v;
  v.Data().VType = varDate;
  v.Data().VDate = value;
  return v;
}

Variant VarFromError(int32_t code) {
  Variant v;
  v.Data().VType = varError;
  v.Data().VError = code;
  return v;
}

Variant VarFromUString(std::u16string value) {
  // The constructor labels the text varOleStr. Changing the label is enough, because both codes
  // keep their text in VOleStr and are copied and cleared alike.
  Variant v(std::move(value));
  v.Data().VType = varUString;
  return v;
}

// The variant borrows value, which must match baseType and must outlive the variant and every copy
// that is still a reference. For text it points at the string object itself, for an array at the
// variable that holds the descriptor pointer.
Variant VarFromByRef(TVarType baseType, void* value) {
  Variant v;
  v.Data().VPointer = value;
  v.Data().VType = static_cast<TVarType>(baseType | varByRef);
  return v;
}

// ---- Kind tests --------------------------------------------------------------------------

TVarType VarType(const Variant& v) { return v.VType(); }
// This test and the next three look at the variant's own code, so a reference to an Empty or Null
// variant answers false. VarIsArray, VarIsStr and the number tests follow references first.
bool VarIsEmpty(const Variant& v) { return v.VType() == varEmpty; }
bool VarIsNull(const Variant& v) { return v.VType() == varNull; }
bool VarIsClear(const Variant& v) { return v.VType() == varEmpty; }
bool VarIsEmptyOrNull(const Variant& v) { return v.VType() == varEmpty || v.VType() == varNull; }
bool VarIsArray(const Variant& v) {
  TVarData tmp;
  return (Deref(v.Data(), tmp).VType & varArray) != 0;
}
bool VarIsByRef(const Variant& v) { return (v.VType() & varByRef) != 0; }
bool VarIsStr(const Variant& v) {
  TVarData tmp;
  return IsString(Deref(v.Data(), tmp).VType);
}
bool VarIsOrdinal(const Variant& v) {
  TVarData tmp;
  return IsIntegerKind(Deref(v.Data(), tmp).VType);
}
bool VarIsFloat(const Variant& v) {
  TVarData tmp;
  TVarType t = Deref(v.Data(), tmp).VType;
  // Currency counts as a float here although it is stored as an integer. Dates and booleans count
  // neither as ordinal nor as float, so VarIsNumeric is false for them.
  return t == varSingle || t == varDouble || t == varCurrency;
}
bool VarIsNumeric(const Variant& v) { return VarIsOrdinal(v) || VarIsFloat(v); }
bool VarIsCustom(const Variant& v) {
  TVarData tmp;
  return FindCustomVariantType(Deref(v.Data(), tmp).VType) != nullptr;
}
bool VarIsType(const Variant& v, TVarType varType) { return v.VType() == varType; }

std::string VarTypeAsText(TVarType varType) {
  static const char* const kNames[] = {"Empty",    "Null",    "Smallint", "Integer", "Single",   "Double",
                                       "Currency", "Date",    "OleStr",   "Dispatch", "Error",   "Boolean",
                                       "Variant",  "Unknown", "Decimal",  "$000F",    "ShortInt", "Byte",
                                       "Word",     "LongWord", "Int64",   "UInt64"};
  // The flags are masked off to find the base name and come back as prefixes, the reference
  // outermost: a reference to an array of Integer reads "ByRef Array Integer".
  TVarType base = varType & varTypeMask;
  std::string name;
  if (base < sizeof(kNames) / sizeof(kNames[0]))
    name = kNames[base];
  else if (base == varString)
    name = "String";
  else if (base == varAny)
    name = "Any";
  else if (base == varUString)
    name = "UnicodeString";
  else if (TCustomVariantType* type = FindCustomVariantType(base))
    name = type->TypeName();
  else
    name = Format("$%.4X", static_cast<unsigned>(base));
  if (varType & varArray) name = "Array " + name;
  if (varType & varByRef) name = "ByRef " + name;
  return name;
}

// ---- Conversions --------------------------------------------------------------------------

std::string VarToStr(const Variant& v) {
  TVarData tmp;
  // Null gives an empty text here, whereas AsString raises a cast error for it. The test follows
  // references, so a reference to Null is empty too.
  if (Deref(v.Data(), tmp).VType == varNull) return std::string();
  return v.AsString();
}

std::u16string VarToWideStr(const Variant& v) {
  TVarData tmp;
  if (Deref(v.Data(), tmp).VType == varNull) return std::u16string();
  return v.AsWideString();
}

TDateTime VarToDateTime(const Variant& v) { return v.AsDateTime(); }

// The result is built in a local record and reaches dest at the very end. A conversion that fails
// thus leaves dest unchanged, and dest may be the same record as source.
void VarDataCastTo(TVarData& dest, const TVarData& source, TVarType varType) {
  TVarData tmp;
  const TVarData& d = Deref(source, tmp);
  TVarData out{};
  // Equal types are copied without conversion. This comes before the array test, so an array can
  // be cast to its own type although other casts to or from arrays are refused.
  if (d.VType == varType) {
    CopyInto(out, d, true);
  } else if ((varType & (varArray | varByRef)) != 0 || (d.VType & varArray) != 0) {
    CastError(d.VType, varType);
  } else if (TCustomVariantType* target = FindCustomVariantType(varType)) {
    // When both sides are custom, the target's type does the conversion; the source's CastTo gets
    // its turn when the target is not a registered custom type.
    target->Cast(out, d);
  } else if (TCustomVariantType* from = FindCustomVariantType(d.VType)) {
    from->CastTo(out, d, varType);
  } else {
    switch (varType) {
      case varEmpty: break;
      case varNull: out.VType = varNull; break;
      case varSmallint: out.VSmallInt = ToIntegral<int16_t>(d, varType); break;
      case varInteger: out.VInteger = ToIntegral<int32_t>(d, varType); break;
      case varSingle: out.VSingle = ToSingle(d); break;
      case varDouble: out.VDouble = ToDouble(d, varType); break;
      case varCurrency: out.VCurrency = ToCurrency(d); break;
      case varDate: out.VDate = ToDate(d); break;
      case varBoolean: out.VBoolean = ToBoolean(d) ? -1 : 0; break;
      case varShortInt: out.VShortInt = ToIntegral<int8_t>(d, varType); break;
      case varByte: out.VByte = ToIntegral<uint8_t>(d, varType); break;
      case varWord: out.VWord = ToIntegral<uint16_t>(d, varType); break;
      case varLongWord: out.VLongWord = ToIntegral<uint32_t>(d, varType); break;
      case varInt64: out.VInt64 = ToIntegral<int64_t>(d, varType); break;
      case varUInt64: out.VUInt64 = ToIntegral<uint64_t>(d, varType); break;
      case varOleStr:
      case varUString: {
        if (d.VType == varNull) CastError(d.VType, varType);
        out.VOleStr = new std::u16string(ToWideString(d, varType));
        break;
      }
      case varString: {
        if (d.VType == varNull) CastError(d.VType, varType);
        out.VString = new std::string(ToString(d, varType));
        break;
      }
      case varVariant:
        // A cast to varVariant means any type will do: the value is copied as it is and keeps its
        // own type code, which is why the assignment after the switch leaves this case out.
        CopyInto(out, d, true);
        break;
      default:
        CastError(d.VType, varType);
    }
    if (varType != varVariant) out.VType = varType;
  }
  VarDataClear(dest);
  dest = out;
}

Variant VarAsType(const Variant& source, TVarType varType) {
  Variant result;
  VarDataCastTo(result.Data(), source.Data(), varType);
  return result;
}

void VarCast(Variant& dest, const Variant& source, TVarType varType) {
  VarDataCastTo(dest.Data(), source.Data(), varType);
}

void VarClear(Variant& v) { VarDataClear(v.Data()); }
void VarCopy(Variant& dest, const Variant& source) { VarDataCopy(dest.Data(), source.Data()); }
void VarCopyNoInd(Variant& dest, const Variant& source) { VarDataCopyNoInd(dest.Data(), source.Data()); }

void VarDataClear(TVarData& v) { ClearData(v, false); }

void VarDataCopy(TVarData& dest, const TVarData& source) {
  // Copying a record onto itself changes nothing and is skipped.
  if (&dest == &source) return;
  TVarData out{};
  // The copy is made before the old value is cleared. A failing copy then leaves dest intact, and
  // source may lie inside the value that dest is about to lose, such as an element of its own
  // array.
  CopyInto(out, source, false);
  // The copy goes when the old value cannot be cleared.
  auto dropCopy = OnScopeExit([&out] { ClearData(out, true); });
  VarDataClear(dest);
  dropCopy.Dismiss();
  dest = out;
}

void VarDataCopyNoInd(TVarData& dest, const TVarData& source) {
  if (&dest == &source) return;
  TVarData out{};
  // Differs from VarDataCopy in this flag: references are followed, so dest receives an
  // independent value that does not depend on the lifetime of the target.
  CopyInto(out, source, true);
  // The copy goes when the old value cannot be cleared.
  auto dropCopy = OnScopeExit([&out] { ClearData(out, true); });
  VarDataClear(dest);
  dropCopy.Dismiss();
  dest = out;
}

// ---- Comparison and arithmetic --------------------------------------------------------

TVariantRelationship VarCompareValue(const Variant& av, const Variant& bv) {
  TVarData ta, tb;
  const TVarData& a = Deref(av.Data(), ta);
  const TVarData& b = Deref(bv.Data(), tb);
  TClass ca = Classify(a), cb = Classify(b);
  // Null equals Null and nothing else, not even Empty, and the same goes for Empty just below: it
  // is not equal to 0 or to an empty text.
  if (ca == TClass::Null || cb == TClass::Null) return ca == cb ? vrEqual : vrNotEqual;
  if (ca == TClass::Empty || cb == TClass::Empty) return ca == cb ? vrEqual : vrNotEqual;
  if (ca == TClass::Other || cb == TClass::Other) return vrNotEqual;
  if (ca == TClass::Custom || cb == TClass::Custom) {
    TCustomVariantType* type = FindCustomVariantType(ca == TClass::Custom ? a.VType : b.VType);
    TVarCompareResult r = crEqual;
    // Equal codes go straight to the type's Compare. Otherwise the other side is first cast to the
    // custom type, and when both are custom but different, the left one's type decides.
    if (a.VType == b.VType) {
      type->Compare(a, b, r);
    } else if (ca == TClass::Custom) {
      TVarData cast{};
      type->Cast(cast, b);
      // The cast record may own a payload, and the holder clears it even when Compare raises.
      TVarDataHolder hold(cast);
      type->Compare(a, hold.D, r);
    } else {
      TVarData cast{};
      type->Cast(cast, a);
      TVarDataHolder hold(cast);
      type->Compare(hold.D, b, r);
    }
    return FromCompareResult(r);
  }
  if (ca == TClass::Boolean || cb == TClass::Boolean) {
    // If either side is a Boolean, both are compared as truth values, with False below True. The
    // integer 5 therefore equals True. Mapping to 1 and 0 matters, as the stored -1 would put True
    // below False.
    int x = ToBoolean(a) ? 1 : 0, y = ToBoolean(b) ? 1 : 0;
    return Sign(x - y);
  }
  // Two texts are compared as texts even when both look like numbers, so "10" comes before "9".
  if (ca == TClass::Text && cb == TClass::Text) return Sign(CompareText(a, b));
  // Text beside a date is parsed as a date, while beside any other number it is parsed as a number
  // in the branches below.
  if (ca == TClass::Date && cb == TClass::Text) return CompareLongDouble(a.VDate, ToDate(b));
  if (ca == TClass::Text && cb == TClass::Date) return CompareLongDouble(ToDate(a), b.VDate);
  if (ca == TClass::Text) return CompareNumbers(TextAsNumber(a), b);
  if (cb == TClass::Text) return CompareNumbers(a, TextAsNumber(b));
  return CompareNumbers(a, b);
}

bool operator==(const Variant& a, const Variant& b) { return VarCompareValue(a, b) == vrEqual; }
bool operator<(const Variant& a, const Variant& b) { return VarCompareValue(a, b) == vrLessThan; }
// vrNotEqual makes all of these operators false, for instance for NaN or for Null beside a value.
// So a <= b cannot be replaced by the negation of b < a.
bool operator<=(const Variant& a, const Variant& b) {
  TVariantRelationship r = VarCompareValue(a, b);
  return r == vrLessThan || r == vrEqual;
}
bool operator>=(const Variant& a, const Variant& b) {
  TVariantRelationship r = VarCompareValue(a, b);
  return r == vrGreaterThan || r == vrEqual;
}

Variant operator+(const Variant& a, const Variant& b) { return Arithmetic(opAdd, a, b); }
Variant operator-(const Variant& a, const Variant& b) { return Arithmetic(opSubtract, a, b); }
Variant operator*(const Variant& a, const Variant& b) { return Arithmetic(opMultiply, a, b); }
Variant operator/(const Variant& a, const Variant& b) { return Arithmetic(opDivide, a, b); }

Variant operator-(const Variant& av) {
  TVarData ta;
  const TVarData& a = Deref(av.Data(), ta);
  switch (Classify(a)) {
    case TClass::Null: return VarNull();
    case TClass::Float:
      if (a.VType == varSingle) return Variant(-a.VSingle);
      return Variant(-a.VDouble);
    case TClass::Date: return VarFromDateTime(-a.VDate);
    // The negation is done in Int128, because the lowest int64_t has no positive counterpart;
    // CurrencyResult then raises an overflow for it.
    case TClass::Currency: return CurrencyResult(-Int128(a.VCurrency));
    default: {
      // The remaining kinds share the rules of the binary operators: Empty gives 0, True gives 1
      // because it is stored as -1, and the text "5" gives the Int64 -5.
      TOperand o = MakeOperand(a);
      if (o.Class == TClass::Float) return Variant(static_cast<double>(-o.F));
      // A varUInt64 above 2^63 has no negative that fits int64_t and raises an overflow.
      return IntegerResult(-o.I, IsNarrowInteger(o.Type));
    }
  }
}

// ---- Safe arrays ---------------------------------------------------------------------------

Variant VarArrayCreate(std::initializer_list<int32_t> bounds, TVarType elementType) {
  return VarArrayCreate(std::vector<int32_t>(bounds), elementType);
}

Variant VarArrayCreate(const std::vector<int32_t>& bounds, TVarType elementType) {
  // The elements start out zeroed: numbers are 0, strings read as empty and variants are Empty.
  // The descriptor belongs to the variant from the assignment below onwards.
  TVarArray* a = AllocArray(bounds.data(), bounds.size(), elementType);
  Variant v;
  v.Data().VArray = a;
  v.Data().VType = static_cast<TVarType>(varArray | elementType);
  return v;
}

Variant VarArrayOf(const std::vector<Variant>& values) {
  if (values.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) ArrayCreateError();
  // For an empty list the bounds are {0, -1}, which makes a one-dimensional array with no elements
  // and a null Data; the loop then does not run.
  Variant v = VarArrayCreate({0, static_cast<int32_t>(values.size()) - 1}, varVariant);
  auto* p = static_cast<TVarData*>(v.Data().VArray->Data);
  for (size_t i = 0; i < values.size(); ++i) VarDataCopy(p[i], values[i].Data());
  return v;
}

Variant BytesToVarArray(const void* data, size_t count) {
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) ArrayCreateError();
  Variant v = VarArrayCreate({0, static_cast<int32_t>(count) - 1}, varByte);
  // With a count of 0 the array has no data block, and memcpy must not be given its null pointer.
  if (count > 0) std::memcpy(v.Data().VArray->Data, data, count);
  return v;
}

std::vector<uint8_t> VarArrayToBytes(const Variant& v) {
  TVarData tmp;
  const TVarData& d = ArrayData(v.Data(), tmp);
  // Just a one-dimensional Byte array is accepted; other element types are not converted.
  if (ArrayElementType(d) != varByte || d.VArray->DimCount != 1) CastError(d.VType, varArray | varByte);
  const auto* p = static_cast<const uint8_t*>(d.VArray->Data);
  return std::vector<uint8_t>(p, p + d.VArray->Bounds[0].ElementCount);
}

int32_t VarArrayDimCount(const Variant& v) {
  TVarData tmp;
  const TVarData& d = Deref(v.Data(), tmp);
  // A value that is not an array has 0 dimensions here, where the bound functions below raise.
  if (!(d.VType & varArray) || d.VArray == nullptr) return 0;
  return d.VArray->DimCount;
}

int32_t VarArrayLowBound(const Variant& v, int32_t dim) {
  TVarData tmp;
  const TVarArray* a = ArrayData(v.Data(), tmp).VArray;
  // Dimensions are counted from 1 for the caller and from 0 in Bounds.
  if (dim < 1 || dim > a->DimCount) BadIndex();
  return a->Bounds[dim - 1].LowBound;
}

int32_t VarArrayHighBound(const Variant& v, int32_t dim) {
  TVarData tmp;
  const TVarArray* a = ArrayData(v.Data(), tmp).VArray;
  if (dim < 1 || dim > a->DimCount) BadIndex();
  // An empty dimension answers low - 1, so a loop from the low to the high bound does not run.
  return a->Bounds[dim - 1].LowBound + a->Bounds[dim - 1].ElementCount - 1;
}

void* VarArrayLock(Variant& v) {
  TVarData tmp;
  TVarArray* a = ArrayData(v.Data(), tmp).VArray;
  // Locks are counted, so each call needs its own VarArrayUnlock. While the count is above 0,
  // VarArrayRedim and VarClear raise, which keeps the returned pointer valid against them. For an
  // empty array that pointer is null.
  ++a->LockCount;
  return a->Data;
}

void VarArrayUnlock(Variant& v) {
  TVarData tmp;
  TVarArray* a = ArrayData(v.Data(), tmp).VArray;
  // An unlock without a matching lock raises, so the count does not drop below 0 and cancel a
  // later lock.
  if (a->LockCount <= 0) throw EVariantError("Variant or safe array is not locked");
  --a->LockCount;
}

void VarArrayRedim(Variant& v, int32_t highBound) {
  TVarData tmp;
  const TVarData& d = ArrayData(v.Data(), tmp);
  TVarArray* a = d.VArray;
  // Redimensioning frees the old block, which would leave the pointer given out by VarArrayLock
  // dangling.
  if (a->LockCount > 0) ArrayLocked();
  TVarType elementType = ArrayElementType(d);
  std::vector<int32_t> bounds;
  for (uint16_t i = 0; i < a->DimCount; ++i) {
    bounds.push_back(a->Bounds[i].LowBound);
    bounds.push_back(a->Bounds[i].LowBound + a->Bounds[i].ElementCount - 1);
  }
  // The high bound of the last dimension is the one thing that changes. With the others fixed, the
  // flat index of an element that is kept stays the same.
  bounds.back() = highBound;
  // If the new bounds are refused or memory runs out, this raises while the old array is still
  // whole.
  TVarArray* fresh = AllocArray(bounds.data(), bounds.size(), elementType);
  // Elements are moved slab by slab of the last dimension, which varies
  // slowest, so a common prefix of whole slabs is kept.
  int64_t slab = ElementTotal(a) / (a->Bounds[a->DimCount - 1].ElementCount == 0
                                        ? 1
                                        : a->Bounds[a->DimCount - 1].ElementCount);
  // For bounds 0..1 and 0..2 a slab has 2 elements and there are 3 slabs. A new high bound of 1
  // keeps 2 slabs, which are 4 of the 6 elements; when growing, the old slab count is the limit
  // and the new slots stay zero.
  int64_t keepSlabs = std::min(a->Bounds[a->DimCount - 1].ElementCount, fresh->Bounds[a->DimCount - 1].ElementCount);
  int64_t keep = a->Bounds[a->DimCount - 1].ElementCount == 0 ? 0 : slab * keepSlabs;
  if (keep > 0) std::memcpy(fresh->Data, a->Data, static_cast<size_t>(keep) * static_cast<size_t>(a->ElementSize));
  // The moved elements now belong to fresh; clear the rest of the old block.
  if (a->Data != nullptr && keep > 0) std::memset(a->Data, 0, static_cast<size_t>(keep) * static_cast<size_t>(a->ElementSize));
  // The elements that were moved have been zeroed in the old block, so this frees just those cut
  // off. Without the zeroing, the strings now in fresh would be deleted here.
  FreeArray(a, elementType);
  // Write back where the descriptor is held (the variant or its reference).
  if (v.Data().VType & varByRef)
    *static_cast<TVarArray**>(v.Data().VPointer) = fresh;
  else
    v.Data().VArray = fresh;
}

Variant VarArrayGet(const Variant& v, std::initializer_list<int32_t> indices) {
  TVarData tmp;
  const TVarData& d = ArrayData(v.Data(), tmp);
  int64_t index = ElementIndex(d.VArray, indices);
  Variant result;
  // The caller receives an owning copy, so changing the result does not change the array.
  ReadElement(d.VArray, ArrayElementType(d), index, result.Data());
  return result;
}

void VarArrayPut(Variant& v, const Variant& value, std::initializer_list<int32_t> indices) {
  TVarData tmp;
  const TVarData& d = ArrayData(v.Data(), tmp);
  TVarArray* a = d.VArray;
  TVarType elementType = ArrayElementType(d);
  int64_t index = ElementIndex(a, indices);
  char* p = static_cast<char*>(a->Data) + index * a->ElementSize;
  if (elementType == varVariant) {
    // A variant array stores the value with its own type. A reference is stored as a reference, so
    // its target has to outlive the element.
    VarDataCopy(*reinterpret_cast<TVarData*>(p), value.Data());
    return;
  }
  if (elementType == varOleStr) {
    // The new text is made before the old one is deleted, so a conversion that raises leaves the
    // slot as it was.
    auto* s = new std::u16string(value.AsWideString());
    auto** slot = reinterpret_cast<std::u16string**>(p);
    delete *slot;
    *slot = s;
    return;
  }
  if (elementType == varString) {
    auto* s = new std::string(value.AsString());
    auto** slot = reinterpret_cast<std::string**>(p);
    delete *slot;
    *slot = s;
    return;
  }
  // The value is converted to the element type first, and an overflow or cast error raises before
  // the slot is written. The bytes are then taken from the shared payload storage, as ReadElement
  // does in the other direction.
  Variant cast = VarAsType(value, elementType);
  std::memcpy(p, &cast.Data().VInt64, static_cast<size_t>(a->ElementSize));
}

// The descriptor stays the property of the variant. Clearing, assigning or redimensioning the
// variant frees it, so the pointer must not be kept beyond that.
TVarArray* VarArrayDescriptor(const Variant& v) {
  TVarData tmp;
  return ArrayData(v.Data(), tmp).VArray;
}

// ---- Custom variant types ----------------------------------------------------------

TCustomVariantType::TCustomVariantType() {
  TCustomRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  // Because codes are not reused, this limit counts every custom type constructed in the process,
  // including those since destroyed. Raising before the increment leaves the registry unchanged.
  if (r.Next > CMaxVarType) throw EVariantError("Too many custom variant types have been registered");
  FVarType = r.Next++;
  // The release store pairs with the acquire load in FindCustomVariantType, so a thread that finds
  // the pointer also sees what was written before it was stored.
  r.Types[FVarType - CFirstUserType].store(this, std::memory_order_release);
}

TCustomVariantType::~TCustomVariantType() {
  TCustomRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  // From here on, lookups of this code find nothing: copying a value of this type raises, and
  // comparing one answers vrNotEqual.
  r.Types[FVarType - CFirstUserType].store(nullptr, std::memory_order_release);
}

// These three are defaults for a type that supports no casts or no comparison: they raise. A type
// overrides the operations it can perform.
void TCustomVariantType::Cast(TVarData&, const TVarData&) const { RaiseCastError(); }
void TCustomVariantType::CastTo(TVarData&, const TVarData&, TVarType) const { RaiseCastError(); }
void TCustomVariantType::Compare(const TVarData&, const TVarData&, TVarCompareResult&) const { RaiseInvalidOp(); }
void TCustomVariantType::RaiseCastError() const { throw EVariantTypeCastError("Invalid variant type cast"); }
void TCustomVariantType::RaiseInvalidOp() const { InvalidOp(); }

TCustomVariantType* FindCustomVariantType(TVarType varType) {
  // The range test comes first because the code is used as an index into the slots. A null result
  // means either that the code is outside the range or that no type is registered under it.
  if (!IsCustomCode(varType)) return nullptr;
  return Registry().Types[varType - CFirstUserType].load(std::memory_order_acquire);
}
