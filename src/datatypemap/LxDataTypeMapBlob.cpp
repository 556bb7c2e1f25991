// Blob and memo converters: dtBlob (raw bytes), dtMemo (8-bit text) and
// dtWideMemo (UTF-16 text) to numbers, Booleans, dates and times, text,
// bytes and, for dtBlob, variants. A blob becomes a fixed-size type as that
// type's internal form (an empty blob is zero); a memo becomes a number or
// date by the text rules; text and bytes are copied out from SourceOffset.
#include <algorithm>

#include "datatypemap/LxDataTypeMap.h"
#include "platform/Unicode.h"

using namespace DataTypeMapDetail;

namespace {

using C = TDataConverters;

// Rule A, steps 1 to 4: n bytes of a fixed-size value from the blob; an
// empty blob gives zeros, any other size status 6 (with ignoreConvertErrors
// the bytes there are read to the start).
TConvertStatus ReadFixed(TBlob* blob, void* dest, int32_t n, bool ignoreConvertErrors) {
  int64_t size = blob->GetSize();
  if (size == 0) {
    std::memset(dest, 0, static_cast<size_t>(n));
    return csSuccess;
  }
  if (size == n) {
    blob->Read(0, n, dest);
    return csSuccess;
  }
  if (ignoreConvertErrors) blob->Read(0, std::min<int64_t>(size, n), dest);
  return csInvalidBlobValue;
}

template <uint16_t Target>
TConvertStatus BlobToFixed(TConvertInfo& info) {
  TBlob* blob = BlobAt(info.Source);
  return FixedValueFromBytes<Target>(
      info, [&](void* dest, int32_t n) { return ReadFixed(blob, dest, n, info.IgnoreConvertErrors); });
}

// Rule B: the whole text of a memo from SourceOffset, by the text rules.
template <bool Wide>
TConvertStatus MemoToValue(TConvertInfo& info, uint16_t target) {
  std::string text;
  if constexpr (Wide)
    C::WideBlobToAStr(info.Source, info.SourceOffset, info.SourceLen, 0, -1, text, true);
  else
    C::BlobToAStr(info.Source, info.SourceOffset, info.SourceLen, 0, -1, text);
  return C::TextToValue(text, target, info, true);
}

// Rule D: the blob's raw bytes from SourceOffset.
template <uint16_t Target>
TConvertStatus BlobToByteTarget(TConvertInfo& info) {
  TBlob* blob = BlobAt(info.Source);
  if (info.SourceOffset < 0 || info.DestOffset < 0) return csInvalidDataMapping;
  int64_t rest = std::max<int64_t>(blob->GetSize() - info.SourceOffset, 0);
  int64_t room = static_cast<int64_t>(info.DestLen) - info.DestOffset;
  // A negative room means no limit; a length word counts at most 65535.
  uint64_t limit = room < 0 ? UINT64_MAX : static_cast<uint64_t>(room);
  constexpr bool lengthWord = Target == dtVarBytes || Target == dtExtVarBytes;
  if (lengthWord) limit = std::min<uint64_t>(limit, static_cast<uint64_t>(std::max(65535 - info.DestOffset, 0)));
  info.SourceLen = static_cast<int32_t>(std::min<int64_t>(rest, INT32_MAX));
  TConvertStatus status = csSuccess;
  int64_t count = info.SourceLen;
  if (static_cast<uint64_t>(count) > limit) {
    status = csBinaryTooLong;
    info.DestLen = static_cast<int32_t>(std::clamp<int64_t>(room, INT32_MIN, INT32_MAX));
    if (!info.IgnoreConvertErrors) return status;
    count = static_cast<int64_t>(limit);
  }
  auto* dest = static_cast<uint8_t*>(info.Dest);
  if constexpr (Target == dtBytes || Target == dtVarBytes) {
    if (lengthWord) {
      WriteSlotWord(dest, static_cast<uint16_t>(info.DestOffset + count));
      dest += SizeOfLengthWord;
    }
    if (count > 0) blob->Read(info.SourceOffset, count, dest + info.DestOffset);
  } else {
    static_assert(Target == dtExtBytes || Target == dtExtVarBytes);
    TStringHeap* heap = info.StringHeap;
    if (!heap) InternalError("StringHeap is not assigned", __LINE__);
    const int32_t head = lengthWord ? SizeOfLengthWord : 0;
    int64_t size = head + info.DestOffset + count;
    if (size > INT32_MAX) return csBinaryTooLong;
    auto* buf = static_cast<uint8_t*>(heap->NewBuf(static_cast<int32_t>(size)));
    if (buf) {
      std::memset(buf, 0, static_cast<size_t>(size));
      int32_t oldCapacity;
      const uint8_t* old = HeapBufAt(info.Dest, oldCapacity);
      int64_t prefix = std::clamp<int64_t>(static_cast<int64_t>(oldCapacity) - head, 0, info.DestOffset);
      if (old && prefix > 0) std::memcpy(buf + head, old + head, static_cast<size_t>(prefix));
      if (lengthWord) WriteSlotWord(buf, static_cast<uint16_t>(info.DestOffset + count));
      if (count > 0) blob->Read(info.SourceOffset, count, buf + head + info.DestOffset);
    }
    void* old = ReadSlotPointer(info.Dest);
    WriteSlotPointer(info.Dest, buf);
    heap->DisposeBuf(old);
  }
  info.DestLen = static_cast<int32_t>(info.DestOffset + count);
  return status;
}

template <uint16_t Source, uint16_t Target>
TConvertStatus BlobTo(TConvertInfo& info) {
  if constexpr (Target == dtBytes || Target == dtVarBytes || Target == dtExtBytes || Target == dtExtVarBytes) {
    return BlobToByteTarget<Target>(info);
  } else if constexpr (Target == dtVariant) {
    static_assert(Source == dtBlob);
    TBlob* blob = BlobAt(info.Source);
    int64_t offset = std::max(info.SourceOffset, 0);
    int32_t count = static_cast<int32_t>(std::clamp<int64_t>(blob->GetSize() - offset, 0, INT32_MAX));
    Variant array = VarArrayCreate({0, count - 1}, varByte);
    if (count > 0) {
      void* data = VarArrayLock(array);
      blob->Read(offset, count, data);
      VarArrayUnlock(array);
    }
    VariantObjectAt(info.Dest)->GetValue() = std::move(array);
    info.SourceLen = count;
    return csSuccess;
  } else if constexpr (Target == dtString || Target == dtExtString || Target == dtWideString ||
                       Target == dtExtWideString) {
    // Rule C: read up to the room, then the write primitive.
    constexpr bool wideTarget = Target == dtWideString || Target == dtExtWideString;
    TConvertStatus read;
    std::string text;
    std::u16string wide;
    if constexpr (Source == dtWideMemo) {
      if constexpr (wideTarget)
        read = C::BlobToWStr(info.Source, info.SourceOffset, info.SourceLen, info.DestOffset, info.DestLen, wide,
                             true);
      else
        read = C::WideBlobToAStr(info.Source, info.SourceOffset, info.SourceLen, info.DestOffset, info.DestLen,
                                 text, true);
    } else if constexpr (Source == dtBlob && wideTarget) {
      // Any blob's bytes read as UTF-16; only the write's status counts.
      C::BlobToWStr(info.Source, info.SourceOffset, info.SourceLen, info.DestOffset, info.DestLen, wide, false);
      read = csSuccess;
    } else if constexpr (wideTarget) {
      read = C::AnsiBlobToWStr(info.Source, info.SourceOffset, info.SourceLen, info.DestOffset, info.DestLen, wide);
    } else {
      read = C::BlobToAStr(info.Source, info.SourceOffset, info.SourceLen, info.DestOffset, info.DestLen, text);
    }
    // The reader cut the text to the room, so the primitive (which sees the
    // whole length) never reads beyond it.
    TConvertStatus written;
    const bool ignore = info.IgnoreConvertErrors;
    if constexpr (Target == dtString)
      written = C::WriteAStr(text.data(), 0, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, ignore);
    else if constexpr (Target == dtExtString)
      written = C::WriteExtAStr(info.StringHeap, text.data(), 0, info.SourceLen, info.Dest, info.DestOffset,
                                info.DestLen, ignore);
    else if constexpr (Target == dtWideString)
      written = C::WriteWStr(wide.data(), 0, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, ignore);
    else
      written = C::WriteExtWStr(info.StringHeap, wide.data(), 0, info.SourceLen, info.Dest, info.DestOffset,
                                info.DestLen, ignore);
    return read != csSuccess ? read : written;
  } else if constexpr (Source == dtBlob) {
    return BlobToFixed<Target>(info);
  } else {
    return MemoToValue<Source == dtWideMemo>(info, Target);
  }
}

}  // namespace

#define BLOB_CONVERTER(Src, Tgt) \
  TConvertStatus TDataConverters::Src##To##Tgt(TConvertInfo& info) { return BlobTo<dt##Src, dt##Tgt>(info); }

LX_BLOB_CONVERTERS(BLOB_CONVERTER)

#undef BLOB_CONVERTER
