// Integer converters: the eight integer types to every other type they are
// registered for, with range checks; and the two pass-through converters.
#include <charconv>

#include "datatypemap/LxDataTypeMap.h"
#include "platform/FmtBcd.h"

using namespace DataTypeMapDetail;

namespace {

// dtBCD keeps the value times 10000, so integers up to this magnitude fit.
constexpr int64_t BcdIntegerLimit = 922337203685477;
// The product is 9223372036854770000, just under the int64_t maximum of 9223372036854775807, so
// the multiplication cannot overflow.
constexpr int64_t BcdIntegerClamp = BcdIntegerLimit * 10000;

template <class S>
TConvertStatus IntegerToBCD(S v, TConvertInfo& info) {
  // The std::cmp functions compare by mathematical value. With a plain < an unsigned 64-bit 5
  // would be compared with -BcdIntegerLimit turned into a huge unsigned number and count as too
  // small.
  if (std::cmp_greater(v, BcdIntegerLimit) || std::cmp_less(v, -BcdIntegerLimit)) {
    // The clamped value is stored only when errors are ignored, but the status is out of range
    // either way. Without the flag Dest keeps its old content.
    if (info.IgnoreConvertErrors) Store<int64_t>(info.Dest, std::cmp_less(v, 0) ? -BcdIntegerClamp : BcdIntegerClamp);
    return csValueOutOfRange;
  }
  // The range check above must come first: it makes both the cast from uint64_t and the
  // multiplication fit. 12 is stored as 120000.
  Store<int64_t>(info.Dest, static_cast<int64_t>(v) * 10000);
  return csSuccess;
}

// The C type of an integer data type.
template <uint16_t Code>
struct IntegerTypeOf;
// The primary template has no definition, so asking for the C type of a code without a
// specialization here fails to compile.
template <> struct IntegerTypeOf<dtInt8> { using Type = int8_t; };
template <> struct IntegerTypeOf<dtUInt8> { using Type = uint8_t; };
template <> struct IntegerTypeOf<dtInt16> { using Type = int16_t; };
template <> struct IntegerTypeOf<dtUInt16> { using Type = uint16_t; };
template <> struct IntegerTypeOf<dtInt32> { using Type = int32_t; };
template <> struct IntegerTypeOf<dtUInt32> { using Type = uint32_t; };
template <> struct IntegerTypeOf<dtInt64> { using Type = int64_t; };
template <> struct IntegerTypeOf<dtUInt64> { using Type = uint64_t; };
template <uint16_t Code>
using IntegerType = typename IntegerTypeOf<Code>::Type;

// Each pair of S and Target becomes a function of its own, in which if constexpr keeps a single
// branch; a target outside the chain stops at the static_assert.
template <class S, uint16_t Target>
TConvertStatus IntegerTo(TConvertInfo& info) {
  using C = TDataConverters;
  const S v = Load<S>(info.Source);
  if constexpr (Target == dtInt8) return StoreInRange<int8_t>(info.Dest, v, info.IgnoreConvertErrors);
  else if constexpr (Target == dtUInt8) return StoreInRange<uint8_t>(info.Dest, v, info.IgnoreConvertErrors);
  else if constexpr (Target == dtInt16) return StoreInRange<int16_t>(info.Dest, v, info.IgnoreConvertErrors);
  else if constexpr (Target == dtUInt16) return StoreInRange<uint16_t>(info.Dest, v, info.IgnoreConvertErrors);
  else if constexpr (Target == dtInt32) return StoreInRange<int32_t>(info.Dest, v, info.IgnoreConvertErrors);
  else if constexpr (Target == dtUInt32) return StoreInRange<uint32_t>(info.Dest, v, info.IgnoreConvertErrors);
  else if constexpr (Target == dtInt64) return StoreInRange<int64_t>(info.Dest, v, info.IgnoreConvertErrors);
  else if constexpr (Target == dtUInt64) return StoreInRange<uint64_t>(info.Dest, v, info.IgnoreConvertErrors);
  else if constexpr (Target == dtSingle) {
    // A float holds 24 significant bits, so a large integer is rounded and still reported as
    // success: 16777217 becomes 16777216.
    Store<float>(info.Dest, static_cast<float>(v));
    return csSuccess;
  } else if constexpr (Target == dtFloat) {
    // Exact up to 2^53 in magnitude; beyond that a 64-bit integer may be rounded.
    Store<double>(info.Dest, static_cast<double>(v));
    return csSuccess;
  } else if constexpr (Target == dtExtended) {
    StoreExtended(info.Dest, static_cast<long double>(v));
    return csSuccess;
  } else if constexpr (Target == dtBCD) {
    return IntegerToBCD(v, info);
  } else if constexpr (Target == dtBoolean) {
    // True is stored as -1, all 16 bits set, not as 1.
    Store<int16_t>(info.Dest, v != 0 ? -1 : 0);
    return csSuccess;
  } else if constexpr (Target == dtVariant) {
    VariantObjectAt(info.Dest)->SetValue(Variant(v));
    return csSuccess;
  } else if constexpr (Target == dtBytes || Target == dtVarBytes || Target == dtExtBytes ||
                       Target == dtExtVarBytes || Target == dtBlob) {
    // Passes the raw source bytes rather than v, so the length is that of the source type, 2 for
    // dtInt16.
    return C::WriteValueBytes(info, info.Source, static_cast<int32_t>(sizeof(S)), Target);
  } else {
    // The targets that take the decimal text.
    char text[24];
    // The longest results, such as -9223372036854775808, take 20 characters, so 24 suffice.
    // std::to_chars writes no terminating zero, hence the separate length.
    int32_t len = static_cast<int32_t>(std::to_chars(text, text + sizeof text, v).ptr - text);
    if constexpr (Target == dtFMTBCD) {
      TBcd bcd;
      if (!TryStrToBcd(std::string(text, static_cast<size_t>(len)), bcd, DefaultFormatSettings()))
        return csInvalidNumericValue;
      return C::FitFMTBCDToFMTBCD(bcd, info.Dest, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
    } else if constexpr (Target == dtMemo) {
      return C::WriteMemoText(info, text, len, TMemoKind::Ansi);
    } else if constexpr (Target == dtWideMemo) {
      char16_t wide[24];
      // The text holds only ASCII digits and a minus sign, so widening one char at a time gives
      // valid UTF-16.
      std::copy(text, text + len, wide);
      return C::WriteMemoText(info, wide, len, TMemoKind::Unicode);
    } else {
      static_assert(Target == dtString || Target == dtWideString || Target == dtExtString ||
                    Target == dtExtWideString);
      TConvertStatus status = C::WriteTextValue(info, text, len, Target);
      // A number whose text does not fit is reported as a value error rather than a string error.
      return status == csStringTooLong ? csValueTooLong : status;
    }
  }
}

}  // namespace

// Serves dtFloat and dtCurrency in both directions, since both hold a double.
TConvertStatus TDataConverters::CopyDoubleValue(TConvertInfo& info) {
  std::memcpy(info.Dest, info.Source, sizeof(double));
  return csSuccess;
}

// Copies the pointer held in the slot, not the content it refers to, so both slots then name the
// same object.
TConvertStatus TDataConverters::CopyBlobReference(TConvertInfo& info) {
  WriteSlotPointer(info.Dest, ReadSlotPointer(info.Source));
  return csSuccess;
}

// INTEGER_CONVERTER(Int8, BCD) defines Int8ToBCD as IntegerTo<int8_t, dtBCD>.
#define INTEGER_CONVERTER(Src, Tgt)                                  \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { \
    return IntegerTo<IntegerType<dt##Src>, dt##Tgt>(info);          \
  }

LX_INTEGER_CONVERTERS(INTEGER_CONVERTER)

#undef INTEGER_CONVERTER
