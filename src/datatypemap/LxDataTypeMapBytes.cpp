// Bytes converters: dtBytes, dtVarBytes, dtExtBytes and dtExtVarBytes to
// every other type they are registered for. Bytes become a fixed-size type
// as that type's internal form, copied as they lie (only the date and time
// targets check what they get); they become text as the text's own code
// units, and another byte form, a blob or a variant whole.
#include <algorithm>

#include "core/MemUtils.h"
#include "datatypemap/LxDataTypeMap.h"

using namespace DataTypeMapDetail;

namespace {

using C = TDataConverters;

// Where a source keeps its bytes and how many there are. Heap-held bytes
// are never read beyond their buffer; a length word counts up to 65535.
struct TByteSource {
  const uint8_t* B;
  int32_t L;
};

template <uint16_t Source>
TByteSource ReadByteSource(const TConvertInfo& info) {
  if constexpr (Source == dtBytes) {
    return {static_cast<const uint8_t*>(info.Source), info.SourceLen};
  } else if constexpr (Source == dtVarBytes) {
    const auto* p = static_cast<const uint8_t*>(info.Source);
    return {p + SizeOfLengthWord, ReadSlotWord(p)};
  } else if constexpr (Source == dtExtBytes) {
    int32_t capacity;
    const uint8_t* buf = HeapBufAt(info.Source, capacity);
    return {buf, std::min(info.SourceLen, capacity)};
  } else {
    static_assert(Source == dtExtVarBytes);
    int32_t capacity;
    const uint8_t* buf = HeapBufAt(info.Source, capacity);
    if (!buf || capacity < SizeOfLengthWord) return {nullptr, 0};
    return {buf + SizeOfLengthWord, std::min<int32_t>(ReadSlotWord(buf), capacity - SizeOfLengthWord)};
  }
}

constexpr bool IsFixedLengthSource(uint16_t source) { return source == dtBytes || source == dtExtBytes; }

// Steps 1 and 2 of the fixed-size targets: exactly n bytes, else status 5
// and, with ignoreConvertErrors, the bytes there are copied to the start.
TConvertStatus CopyFixed(const TByteSource& src, void* dest, int32_t n, bool ignoreConvertErrors) {
  if (src.L == n) {
    std::memcpy(dest, src.B, static_cast<size_t>(n));
    return csSuccess;
  }
  if (ignoreConvertErrors && src.L > 0) std::memcpy(dest, src.B, static_cast<size_t>(std::min(src.L, n)));
  return csInvalidBinaryValue;
}

template <uint16_t Source>
TConvertStatus BytesToText(const TByteSource& src, TConvertInfo& info, uint16_t target) {
  int32_t len = std::max(src.L, 0);
  if (target == dtString || target == dtExtString) {
    if (IsFixedLengthSource(Source))
      while (len > 0 && src.B[len - 1] == 0) --len;
    info.SourceLen = len;
    if (target == dtString)
      return C::WriteAStr(src.B, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                          info.IgnoreConvertErrors);
    return C::WriteExtAStr(info.StringHeap, src.B, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                           info.DestLen, info.IgnoreConvertErrors);
  }
  // UTF-16 units, low byte first; an odd last byte is a unit with a zero
  // high byte (a fixed-length source drops a zero one, and zero units at
  // its end).
  int32_t units = len / 2;
  bool oddUnit = len % 2 == 1 && (!IsFixedLengthSource(Source) || src.B[len - 1] != 0);
  if (IsFixedLengthSource(Source) && !oddUnit)
    while (units > 0 && src.B[2 * units - 2] == 0 && src.B[2 * units - 1] == 0) --units;
  const void* text = src.B;
  std::u16string widened;
  if (oddUnit) {
    widened.resize(static_cast<size_t>(units) + 1);
    std::memcpy(widened.data(), src.B, static_cast<size_t>(units) * 2);
    widened[static_cast<size_t>(units)] = src.B[len - 1];
    text = widened.data();
    ++units;
  }
  info.SourceLen = units;
  if (target == dtWideString)
    return C::WriteWStr(text, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                        info.IgnoreConvertErrors);
  return C::WriteExtWStr(info.StringHeap, text, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                         info.DestLen, info.IgnoreConvertErrors);
}

template <uint16_t Source, uint16_t Target>
TConvertStatus BytesTo(TConvertInfo& info) {
  const TByteSource src = ReadByteSource<Source>(info);
  const bool ignore = info.IgnoreConvertErrors;
  if constexpr (IsFixedSizeTarget(Target)) {
    return FixedValueFromBytes<Target>(info, [&](void* dest, int32_t n) { return CopyFixed(src, dest, n, ignore); });
  } else if constexpr (Target == dtString || Target == dtExtString || Target == dtWideString ||
                       Target == dtExtWideString) {
    return BytesToText<Source>(src, info, Target);
  } else if constexpr (Target == dtBytes) {
    info.SourceLen = std::max(src.L, 0);
    return C::WriteBytes(src.B, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, ignore);
  } else if constexpr (Target == dtVarBytes) {
    info.SourceLen = std::max(src.L, 0);
    return C::WriteVarBytes(src.B, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                            ignore);
  } else if constexpr (Target == dtExtBytes) {
    info.SourceLen = std::max(src.L, 0);
    return C::WriteExtBytes(info.StringHeap, src.B, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                            info.DestLen, ignore);
  } else if constexpr (Target == dtExtVarBytes) {
    info.SourceLen = std::max(src.L, 0);
    return C::WriteExtVarBytes(info.StringHeap, src.B, info.SourceOffset, info.SourceLen, info.Dest,
                               info.DestOffset, info.DestLen, ignore);
  } else if constexpr (Target == dtBlob) {
    info.SourceLen = std::max(src.L, 0);
    return C::WriteBlob(src.B, info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, ignore);
  } else if constexpr (Target == dtVariant) {
    int32_t offset = std::clamp(info.SourceOffset, 0, std::max(src.L, 0));
    int32_t n = std::max(src.L, 0) - offset;
    VariantObjectAt(info.Dest)->SetValue(BytesToVarArray(n > 0 ? src.B + offset : nullptr, static_cast<size_t>(n)));
    info.SourceLen = n;
    return csSuccess;
  } else {
    static_assert(Target == dtGuid);
    std::string text = "{00000000-0000-0000-0000-000000000000}";
    TConvertStatus status = csSuccess;
    if (src.L == 16) {
      char hex[32];
      BinToHexA(src.B, hex, 16);
      text.replace(1, 8, hex, 8);
      text.replace(10, 4, hex + 8, 4);
      text.replace(15, 4, hex + 12, 4);
      text.replace(20, 4, hex + 16, 4);
      text.replace(25, 12, hex + 20, 12);
    } else {
      // Not a GUID: the zero GUID stands in with ignoreConvertErrors, and
      // the status is reported in either case.
      status = csInvalidGuidValue;
      if (!ignore) return status;
    }
    TConvertStatus written = C::TextToGuid(text, info.SourceLen, info.Dest, info.DestLen, ignore);
    return status != csSuccess ? status : written;
  }
}

}  // namespace

#define BYTES_CONVERTER(Src, Tgt) \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { return BytesTo<dt##Src, dt##Tgt>(info); }

LX_BYTES_CONVERTERS(BYTES_CONVERTER)

#undef BYTES_CONVERTER
