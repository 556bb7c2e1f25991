// Boolean converters: a 16-bit Boolean (any non-zero value true) to numbers,
// decimals, text, memos, bytes and variants.
#include "datatypemap/LxDataTypeMap.h"
#include "platform/FmtBcd.h"

using namespace DataTypeMapDetail;

namespace {

// Target is fixed at compile time, so each instantiation keeps a single branch. Branches that
// store a value directly fall through to the final csSuccess, while the others return the status
// of the helper they call.
template <uint16_t Target>
TConvertStatus BooleanTo(TConvertInfo& info) {
  using C = TDataConverters;
  // All 16 bits are tested, so 0x0100 is true although its low byte is zero.
  const bool value = Load<int16_t>(info.Source) != 0;
  // Numeric targets get 1 for any true value, so a source of -1 is stored as 1.
  const int b = value ? 1 : 0;
  // dtBCD takes an integer scaled by 10000, so true is stored there as 10000.
  if constexpr (Target == dtInt8) Store<int8_t>(info.Dest, static_cast<int8_t>(b));
  else if constexpr (Target == dtUInt8) Store<uint8_t>(info.Dest, static_cast<uint8_t>(b));
  else if constexpr (Target == dtInt16) Store<int16_t>(info.Dest, static_cast<int16_t>(b));
  else if constexpr (Target == dtUInt16) Store<uint16_t>(info.Dest, static_cast<uint16_t>(b));
  else if constexpr (Target == dtInt32) Store<int32_t>(info.Dest, b);
  else if constexpr (Target == dtUInt32) Store<uint32_t>(info.Dest, static_cast<uint32_t>(b));
  else if constexpr (Target == dtInt64) Store<int64_t>(info.Dest, b);
  else if constexpr (Target == dtUInt64) Store<uint64_t>(info.Dest, static_cast<uint64_t>(b));
  else if constexpr (Target == dtSingle) Store<float>(info.Dest, static_cast<float>(b));
  else if constexpr (Target == dtFloat) Store<double>(info.Dest, b);
  else if constexpr (Target == dtExtended) StoreExtended(info.Dest, b);
  else if constexpr (Target == dtBCD) Store<int64_t>(info.Dest, b * 10000);
  else if constexpr (Target == dtVariant) VariantObjectAt(info.Dest)->SetValue(Variant(value));
  else if constexpr (Target == dtFMTBCD) {
    TBcd bcd;
    if (!TryStrToBcd(value ? "1" : "0", bcd, DefaultFormatSettings())) return csInvalidNumericValue;
    return C::FitFMTBCDToFMTBCD(bcd, info.Dest, info.DestLen, info.DestScale, info.IgnoreConvertErrors);
  } else if constexpr (Target == dtBytes || Target == dtVarBytes || Target == dtExtBytes ||
                       Target == dtExtVarBytes || Target == dtBlob) {
    // The bytes come from the normalized value, not from the source: 0xFFFF goes out as a two-byte
    // 1.
    const int16_t word = static_cast<int16_t>(b);
    return C::WriteValueBytes(info, &word, sizeof word, Target);
  } else {
    const char* text = value ? "True" : "False";
    // The length leaves out the terminator and must match the literals, the UTF-16 ones below
    // included.
    const int32_t len = value ? 4 : 5;
    if constexpr (Target == dtMemo) {
      return C::WriteMemoText(info, text, len, TMemoKind::Ansi);
    } else if constexpr (Target == dtWideMemo) {
      const char16_t* wide = value ? u"True" : u"False";
      return C::WriteMemoText(info, wide, len, TMemoKind::Unicode);
    } else {
      // A target with no branch of its own stops the build here instead of being written as text.
      static_assert(Target == dtString || Target == dtWideString || Target == dtExtString ||
                    Target == dtExtWideString);
      TConvertStatus status = C::WriteTextValue(info, text, len, Target);
      // Text that does not fit is reported as csValueTooLong, because the source is a value and
      // not a string.
      return status == csStringTooLong ? csValueTooLong : status;
    }
  }
  return csSuccess;
}

}  // namespace

// Src only forms the method name; BooleanTo depends on the target alone.
#define BOOLEAN_CONVERTER(Src, Tgt) \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { return BooleanTo<dt##Tgt>(info); }

LX_BOOLEAN_CONVERTERS(BOOLEAN_CONVERTER)

#undef BOOLEAN_CONVERTER
