// Integer converters: the eight integer types to every other type they are
// registered for, with range checks; and the two pass-through converters.
#include <charconv>

#include "datatypemap/LxDataTypeMap.h"
#include "platform/FmtBcd.h"

using namespace DataTypeMapDetail;

namespace {

// dtBCD keeps the value times 10000, so integers up to this magnitude fit.
constexpr int64_t BcdIntegerLimit = 922337203685477;
constexpr int64_t BcdIntegerClamp = BcdIntegerLimit * 10000;

template <class S>
TConvertStatus IntegerToBCD(S v, TConvertInfo& info) {
  if (std::cmp_greater(v, BcdIntegerLimit) || std::cmp_less(v, -BcdIntegerLimit)) {
    if (info.IgnoreConvertErrors) Store<int64_t>(info.Dest, std::cmp_less(v, 0) ? -BcdIntegerClamp : BcdIntegerClamp);
    return csValueOutOfRange;
  }
  Store<int64_t>(info.Dest, static_cast<int64_t>(v) * 10000);
  return csSuccess;
}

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
    Store<float>(info.Dest, static_cast<float>(v));
    return csSuccess;
  } else if constexpr (Target == dtFloat) {
    Store<double>(info.Dest, static_cast<double>(v));
    return csSuccess;
  } else if constexpr (Target == dtExtended) {
    StoreExtended(info.Dest, static_cast<long double>(v));
    return csSuccess;
  } else if constexpr (Target == dtBCD) {
    return IntegerToBCD(v, info);
  } else if constexpr (Target == dtBoolean) {
    Store<int16_t>(info.Dest, v != 0 ? -1 : 0);
    return csSuccess;
  } else if constexpr (Target == dtVariant) {
    VariantObjectAt(info.Dest)->SetValue(Variant(v));
    return csSuccess;
  } else if constexpr (Target == dtBytes || Target == dtVarBytes || Target == dtExtBytes ||
                       Target == dtExtVarBytes || Target == dtBlob) {
    return C::WriteValueBytes(info, info.Source, static_cast<int32_t>(sizeof(S)), Target);
  } else {
    // The targets that take the decimal text.
    char text[24];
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
      std::copy(text, text + len, wide);
      return C::WriteMemoText(info, wide, len, TMemoKind::Unicode);
    } else {
      static_assert(Target == dtString || Target == dtWideString || Target == dtExtString ||
                    Target == dtExtWideString);
      TConvertStatus status = C::WriteTextValue(info, text, len, Target);
      return status == csStringTooLong ? csValueTooLong : status;
    }
  }
}

}  // namespace

TConvertStatus TDataConverters::CopyDoubleValue(TConvertInfo& info) {
  std::memcpy(info.Dest, info.Source, sizeof(double));
  return csSuccess;
}

TConvertStatus TDataConverters::CopyBlobReference(TConvertInfo& info) {
  WriteSlotPointer(info.Dest, ReadSlotPointer(info.Source));
  return csSuccess;
}

#define INTEGER_CONVERTER(Src, T, Tgt) \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { return IntegerTo<T, dt##Tgt>(info); }

INTEGER_CONVERTER(Int8, int8_t, UInt8) INTEGER_CONVERTER(Int8, int8_t, Int16) INTEGER_CONVERTER(Int8, int8_t, UInt16)
INTEGER_CONVERTER(Int8, int8_t, Int32) INTEGER_CONVERTER(Int8, int8_t, UInt32) INTEGER_CONVERTER(Int8, int8_t, Int64)
INTEGER_CONVERTER(Int8, int8_t, UInt64) INTEGER_CONVERTER(Int8, int8_t, Single) INTEGER_CONVERTER(Int8, int8_t, Float)
INTEGER_CONVERTER(Int8, int8_t, Extended) INTEGER_CONVERTER(Int8, int8_t, BCD) INTEGER_CONVERTER(Int8, int8_t, FMTBCD)
INTEGER_CONVERTER(Int8, int8_t, Boolean) INTEGER_CONVERTER(Int8, int8_t, String) INTEGER_CONVERTER(Int8, int8_t,
WideString) INTEGER_CONVERTER(Int8, int8_t, ExtString) INTEGER_CONVERTER(Int8, int8_t, ExtWideString)
INTEGER_CONVERTER(Int8, int8_t, Memo) INTEGER_CONVERTER(Int8, int8_t, WideMemo) INTEGER_CONVERTER(Int8, int8_t, Bytes)
INTEGER_CONVERTER(Int8, int8_t, VarBytes) INTEGER_CONVERTER(Int8, int8_t, ExtBytes) INTEGER_CONVERTER(Int8, int8_t,
ExtVarBytes) INTEGER_CONVERTER(Int8, int8_t, Variant) INTEGER_CONVERTER(Int8, int8_t, Blob)
INTEGER_CONVERTER(UInt8, uint8_t, Int8) INTEGER_CONVERTER(UInt8, uint8_t, Int16) INTEGER_CONVERTER(UInt8, uint8_t,
UInt16) INTEGER_CONVERTER(UInt8, uint8_t, Int32) INTEGER_CONVERTER(UInt8, uint8_t, UInt32) INTEGER_CONVERTER(UInt8,
uint8_t, Int64) INTEGER_CONVERTER(UInt8, uint8_t, UInt64) INTEGER_CONVERTER(UInt8, uint8_t, Single)
INTEGER_CONVERTER(UInt8, uint8_t, Float) INTEGER_CONVERTER(UInt8, uint8_t, Extended) INTEGER_CONVERTER(UInt8, uint8_t,
BCD) INTEGER_CONVERTER(UInt8, uint8_t, FMTBCD) INTEGER_CONVERTER(UInt8, uint8_t, Boolean) INTEGER_CONVERTER(UInt8,
uint8_t, String) INTEGER_CONVERTER(UInt8, uint8_t, WideString) INTEGER_CONVERTER(UInt8, uint8_t, ExtString)
INTEGER_CONVERTER(UInt8, uint8_t, ExtWideString) INTEGER_CONVERTER(UInt8, uint8_t, Memo) INTEGER_CONVERTER(UInt8,
uint8_t, WideMemo) INTEGER_CONVERTER(UInt8, uint8_t, Bytes) INTEGER_CONVERTER(UInt8, uint8_t, VarBytes)
INTEGER_CONVERTER(UInt8, uint8_t, ExtBytes) INTEGER_CONVERTER(UInt8, uint8_t, ExtVarBytes) INTEGER_CONVERTER(UInt8,
uint8_t, Variant) INTEGER_CONVERTER(UInt8, uint8_t, Blob)
INTEGER_CONVERTER(Int16, int16_t, Int8) INTEGER_CONVERTER(Int16, int16_t, UInt8) INTEGER_CONVERTER(Int16, int16_t,
UInt16) INTEGER_CONVERTER(Int16, int16_t, Int32) INTEGER_CONVERTER(Int16, int16_t, UInt32) INTEGER_CONVERTER(Int16,
int16_t, Int64) INTEGER_CONVERTER(Int16, int16_t, UInt64) INTEGER_CONVERTER(Int16, int16_t, Single)
INTEGER_CONVERTER(Int16, int16_t, Float) INTEGER_CONVERTER(Int16, int16_t, Extended) INTEGER_CONVERTER(Int16, int16_t,
BCD) INTEGER_CONVERTER(Int16, int16_t, FMTBCD) INTEGER_CONVERTER(Int16, int16_t, Boolean) INTEGER_CONVERTER(Int16,
int16_t, String) INTEGER_CONVERTER(Int16, int16_t, WideString) INTEGER_CONVERTER(Int16, int16_t, ExtString)
INTEGER_CONVERTER(Int16, int16_t, ExtWideString) INTEGER_CONVERTER(Int16, int16_t, Memo) INTEGER_CONVERTER(Int16,
int16_t, WideMemo) INTEGER_CONVERTER(Int16, int16_t, Bytes) INTEGER_CONVERTER(Int16, int16_t, VarBytes)
INTEGER_CONVERTER(Int16, int16_t, ExtBytes) INTEGER_CONVERTER(Int16, int16_t, ExtVarBytes) INTEGER_CONVERTER(Int16,
int16_t, Variant) INTEGER_CONVERTER(Int16, int16_t, Blob)
INTEGER_CONVERTER(UInt16, uint16_t, Int8) INTEGER_CONVERTER(UInt16, uint16_t, UInt8) INTEGER_CONVERTER(UInt16,
uint16_t, Int16) INTEGER_CONVERTER(UInt16, uint16_t, Int32) INTEGER_CONVERTER(UInt16, uint16_t, UInt32)
INTEGER_CONVERTER(UInt16, uint16_t, Int64) INTEGER_CONVERTER(UInt16, uint16_t, UInt64) INTEGER_CONVERTER(UInt16,
uint16_t, Single) INTEGER_CONVERTER(UInt16, uint16_t, Float) INTEGER_CONVERTER(UInt16, uint16_t, Extended)
INTEGER_CONVERTER(UInt16, uint16_t, BCD) INTEGER_CONVERTER(UInt16, uint16_t, FMTBCD) INTEGER_CONVERTER(UInt16,
uint16_t, Boolean) INTEGER_CONVERTER(UInt16, uint16_t, String) INTEGER_CONVERTER(UInt16, uint16_t, WideString)
INTEGER_CONVERTER(UInt16, uint16_t, ExtString) INTEGER_CONVERTER(UInt16, uint16_t, ExtWideString)
INTEGER_CONVERTER(UInt16, uint16_t, Memo) INTEGER_CONVERTER(UInt16, uint16_t, WideMemo) INTEGER_CONVERTER(UInt16,
uint16_t, Bytes) INTEGER_CONVERTER(UInt16, uint16_t, VarBytes) INTEGER_CONVERTER(UInt16, uint16_t, ExtBytes)
INTEGER_CONVERTER(UInt16, uint16_t, ExtVarBytes) INTEGER_CONVERTER(UInt16, uint16_t, Variant)
INTEGER_CONVERTER(UInt16, uint16_t, Blob)
INTEGER_CONVERTER(Int32, int32_t, Int8) INTEGER_CONVERTER(Int32, int32_t, UInt8) INTEGER_CONVERTER(Int32, int32_t,
Int16) INTEGER_CONVERTER(Int32, int32_t, UInt16) INTEGER_CONVERTER(Int32, int32_t, UInt32) INTEGER_CONVERTER(Int32,
int32_t, Int64) INTEGER_CONVERTER(Int32, int32_t, UInt64) INTEGER_CONVERTER(Int32, int32_t, Single)
INTEGER_CONVERTER(Int32, int32_t, Float) INTEGER_CONVERTER(Int32, int32_t, Extended) INTEGER_CONVERTER(Int32, int32_t,
BCD) INTEGER_CONVERTER(Int32, int32_t, FMTBCD) INTEGER_CONVERTER(Int32, int32_t, Boolean) INTEGER_CONVERTER(Int32,
int32_t, String) INTEGER_CONVERTER(Int32, int32_t, WideString) INTEGER_CONVERTER(Int32, int32_t, ExtString)
INTEGER_CONVERTER(Int32, int32_t, ExtWideString) INTEGER_CONVERTER(Int32, int32_t, Memo) INTEGER_CONVERTER(Int32,
int32_t, WideMemo) INTEGER_CONVERTER(Int32, int32_t, Bytes) INTEGER_CONVERTER(Int32, int32_t, VarBytes)
INTEGER_CONVERTER(Int32, int32_t, ExtBytes) INTEGER_CONVERTER(Int32, int32_t, ExtVarBytes) INTEGER_CONVERTER(Int32,
int32_t, Variant) INTEGER_CONVERTER(Int32, int32_t, Blob)
INTEGER_CONVERTER(UInt32, uint32_t, Int8) INTEGER_CONVERTER(UInt32, uint32_t, UInt8) INTEGER_CONVERTER(UInt32,
uint32_t, Int16) INTEGER_CONVERTER(UInt32, uint32_t, UInt16) INTEGER_CONVERTER(UInt32, uint32_t, Int32)
INTEGER_CONVERTER(UInt32, uint32_t, Int64) INTEGER_CONVERTER(UInt32, uint32_t, UInt64) INTEGER_CONVERTER(UInt32,
uint32_t, Single) INTEGER_CONVERTER(UInt32, uint32_t, Float) INTEGER_CONVERTER(UInt32, uint32_t, Extended)
INTEGER_CONVERTER(UInt32, uint32_t, BCD) INTEGER_CONVERTER(UInt32, uint32_t, FMTBCD) INTEGER_CONVERTER(UInt32,
uint32_t, Boolean) INTEGER_CONVERTER(UInt32, uint32_t, String) INTEGER_CONVERTER(UInt32, uint32_t, WideString)
INTEGER_CONVERTER(UInt32, uint32_t, ExtString) INTEGER_CONVERTER(UInt32, uint32_t, ExtWideString)
INTEGER_CONVERTER(UInt32, uint32_t, Memo) INTEGER_CONVERTER(UInt32, uint32_t, WideMemo) INTEGER_CONVERTER(UInt32,
uint32_t, Bytes) INTEGER_CONVERTER(UInt32, uint32_t, VarBytes) INTEGER_CONVERTER(UInt32, uint32_t, ExtBytes)
INTEGER_CONVERTER(UInt32, uint32_t, ExtVarBytes) INTEGER_CONVERTER(UInt32, uint32_t, Variant)
INTEGER_CONVERTER(UInt32, uint32_t, Blob)
INTEGER_CONVERTER(Int64, int64_t, Int8) INTEGER_CONVERTER(Int64, int64_t, UInt8) INTEGER_CONVERTER(Int64, int64_t,
Int16) INTEGER_CONVERTER(Int64, int64_t, UInt16) INTEGER_CONVERTER(Int64, int64_t, Int32) INTEGER_CONVERTER(Int64,
int64_t, UInt32) INTEGER_CONVERTER(Int64, int64_t, UInt64) INTEGER_CONVERTER(Int64, int64_t, Single)
INTEGER_CONVERTER(Int64, int64_t, Float) INTEGER_CONVERTER(Int64, int64_t, Extended) INTEGER_CONVERTER(Int64, int64_t,
BCD) INTEGER_CONVERTER(Int64, int64_t, FMTBCD) INTEGER_CONVERTER(Int64, int64_t, Boolean) INTEGER_CONVERTER(Int64,
int64_t, String) INTEGER_CONVERTER(Int64, int64_t, WideString) INTEGER_CONVERTER(Int64, int64_t, ExtString)
INTEGER_CONVERTER(Int64, int64_t, ExtWideString) INTEGER_CONVERTER(Int64, int64_t, Memo) INTEGER_CONVERTER(Int64,
int64_t, WideMemo) INTEGER_CONVERTER(Int64, int64_t, Bytes) INTEGER_CONVERTER(Int64, int64_t, VarBytes)
INTEGER_CONVERTER(Int64, int64_t, ExtBytes) INTEGER_CONVERTER(Int64, int64_t, ExtVarBytes) INTEGER_CONVERTER(Int64,
int64_t, Variant) INTEGER_CONVERTER(Int64, int64_t, Blob)
INTEGER_CONVERTER(UInt64, uint64_t, Int8) INTEGER_CONVERTER(UInt64, uint64_t, UInt8) INTEGER_CONVERTER(UInt64,
uint64_t, Int16) INTEGER_CONVERTER(UInt64, uint64_t, UInt16) INTEGER_CONVERTER(UInt64, uint64_t, Int32)
INTEGER_CONVERTER(UInt64, uint64_t, UInt32) INTEGER_CONVERTER(UInt64, uint64_t, Int64) INTEGER_CONVERTER(UInt64,
uint64_t, Single) INTEGER_CONVERTER(UInt64, uint64_t, Float) INTEGER_CONVERTER(UInt64, uint64_t, Extended)
INTEGER_CONVERTER(UInt64, uint64_t, BCD) INTEGER_CONVERTER(UInt64, uint64_t, FMTBCD) INTEGER_CONVERTER(UInt64,
uint64_t, Boolean) INTEGER_CONVERTER(UInt64, uint64_t, String) INTEGER_CONVERTER(UInt64, uint64_t, WideString)
INTEGER_CONVERTER(UInt64, uint64_t, ExtString) INTEGER_CONVERTER(UInt64, uint64_t, ExtWideString)
INTEGER_CONVERTER(UInt64, uint64_t, Memo) INTEGER_CONVERTER(UInt64, uint64_t, WideMemo) INTEGER_CONVERTER(UInt64,
uint64_t, Bytes) INTEGER_CONVERTER(UInt64, uint64_t, VarBytes) INTEGER_CONVERTER(UInt64, uint64_t, ExtBytes)
INTEGER_CONVERTER(UInt64, uint64_t, ExtVarBytes) INTEGER_CONVERTER(UInt64, uint64_t, Variant)
INTEGER_CONVERTER(UInt64, uint64_t, Blob)

#undef INTEGER_CONVERTER
