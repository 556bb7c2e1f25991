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

constexpr double DateTimeZero = static_cast<double>(DateDelta) * MSecsPerDay;  // 1899-12-30 00:00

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
  const bool ignore = info.IgnoreConvertErrors;
  if constexpr (Target == dtInt8 || Target == dtUInt8) return ReadFixed(blob, info.Dest, 1, ignore);
  else if constexpr (Target == dtInt16 || Target == dtUInt16) return ReadFixed(blob, info.Dest, 2, ignore);
  else if constexpr (Target == dtInt32 || Target == dtUInt32 || Target == dtSingle)
    return ReadFixed(blob, info.Dest, 4, ignore);
  else if constexpr (Target == dtInt64 || Target == dtUInt64 || Target == dtFloat || Target == dtBCD)
    return ReadFixed(blob, info.Dest, 8, ignore);
  else if constexpr (Target == dtExtended) return ReadFixed(blob, info.Dest, ExtendedSize, ignore);
  else if constexpr (Target == dtFMTBCD) return ReadFixed(blob, info.Dest, sizeof(TBcd), ignore);
  else if constexpr (Target == dtBoolean) {
    int16_t word = 0;
    TConvertStatus status = ReadFixed(blob, &word, 2, ignore);
    if (status != csSuccess && !ignore) return status;
    Store<int16_t>(info.Dest, word != 0 ? -1 : 0);
    return status;
  } else if constexpr (Target == dtDate || Target == dtTime) {
    TConvertStatus status = ReadFixed(blob, info.Dest, 4, ignore);
    if (status != csSuccess && !ignore) return status;
    if (Load<int32_t>(info.Dest) < 0) {
      status = csInvalidDateTimeValue;
      if (ignore) Store<int32_t>(info.Dest, Target == dtDate ? DateDelta : 0);
    }
    return status;
  } else if constexpr (Target == dtDateTime) {
    TConvertStatus status = ReadFixed(blob, info.Dest, 8, ignore);
    if (status == csSuccess) {
      double ms = Load<double>(info.Dest);
      if (!(ms > -9.2E18 && ms < 9.2E18) || static_cast<int64_t>(ms) < 0) status = csInvalidDateTimeValue;
    }
    if (status != csSuccess && ignore) Store<double>(info.Dest, DateTimeZero);
    return status;
  } else {
    static_assert(Target == dtSQLTimeStamp || Target == dtSQLTimeStampOffset);
    constexpr int32_t n = Target == dtSQLTimeStamp ? sizeof(TSQLTimeStamp) : sizeof(TSQLTimeStampOffset);
    TSQLTimeStampOffset record{};
    TConvertStatus first = ReadFixed(blob, &record, n, ignore);
    if (first != csSuccess && !ignore) return first;
    TSQLTimeStamp ts;
    std::memcpy(&ts, &record, sizeof ts);
    TConvertStatus second = C::ValidateSQLTimeStamp(ts);
    std::memcpy(&record, &ts, sizeof ts);
    if constexpr (Target == dtSQLTimeStampOffset) {
      if (second == csSuccess && !IsValidOffsetMinute(record.TimeZoneHour, record.TimeZoneMinute)) {
        record.TimeZoneMinute = 0;
        second = csInvalidSQLTimeStampValue;
      }
    }
    if (second == csSuccess || ignore) std::memcpy(info.Dest, &record, static_cast<size_t>(n));
    return first != csSuccess ? first : second;
  }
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

BLOB_CONVERTER(Blob, Int8) BLOB_CONVERTER(Blob, UInt8) BLOB_CONVERTER(Blob, Int16) BLOB_CONVERTER(Blob, UInt16)
BLOB_CONVERTER(Blob, Int32) BLOB_CONVERTER(Blob, UInt32) BLOB_CONVERTER(Blob, Int64) BLOB_CONVERTER(Blob, UInt64)
BLOB_CONVERTER(Blob, Single) BLOB_CONVERTER(Blob, Float) BLOB_CONVERTER(Blob, Extended) BLOB_CONVERTER(Blob, BCD)
BLOB_CONVERTER(Blob, FMTBCD) BLOB_CONVERTER(Blob, Boolean) BLOB_CONVERTER(Blob, Date) BLOB_CONVERTER(Blob, Time)
BLOB_CONVERTER(Blob, DateTime) BLOB_CONVERTER(Blob, SQLTimeStamp) BLOB_CONVERTER(Blob, SQLTimeStampOffset)
BLOB_CONVERTER(Blob, WideString) BLOB_CONVERTER(Blob, ExtWideString) BLOB_CONVERTER(Blob, Bytes) BLOB_CONVERTER(Blob,
VarBytes) BLOB_CONVERTER(Blob, ExtBytes) BLOB_CONVERTER(Blob, ExtVarBytes) BLOB_CONVERTER(Blob, Variant)
BLOB_CONVERTER(Memo, Int8) BLOB_CONVERTER(Memo, UInt8) BLOB_CONVERTER(Memo, Int16) BLOB_CONVERTER(Memo, UInt16)
BLOB_CONVERTER(Memo, Int32) BLOB_CONVERTER(Memo, UInt32) BLOB_CONVERTER(Memo, Int64) BLOB_CONVERTER(Memo, UInt64)
BLOB_CONVERTER(Memo, Single) BLOB_CONVERTER(Memo, Float) BLOB_CONVERTER(Memo, Extended) BLOB_CONVERTER(Memo, BCD)
BLOB_CONVERTER(Memo, FMTBCD) BLOB_CONVERTER(Memo, Boolean) BLOB_CONVERTER(Memo, Date) BLOB_CONVERTER(Memo, Time)
BLOB_CONVERTER(Memo, DateTime) BLOB_CONVERTER(Memo, SQLTimeStamp) BLOB_CONVERTER(Memo, SQLTimeStampOffset)
BLOB_CONVERTER(Memo, String) BLOB_CONVERTER(Memo, ExtString) BLOB_CONVERTER(Memo, WideString) BLOB_CONVERTER(Memo,
ExtWideString)
BLOB_CONVERTER(WideMemo, Int8) BLOB_CONVERTER(WideMemo, UInt8) BLOB_CONVERTER(WideMemo, Int16)
BLOB_CONVERTER(WideMemo, UInt16) BLOB_CONVERTER(WideMemo, Int32) BLOB_CONVERTER(WideMemo, UInt32)
BLOB_CONVERTER(WideMemo, Int64) BLOB_CONVERTER(WideMemo, UInt64) BLOB_CONVERTER(WideMemo, Single)
BLOB_CONVERTER(WideMemo, Float) BLOB_CONVERTER(WideMemo, Extended) BLOB_CONVERTER(WideMemo, BCD)
BLOB_CONVERTER(WideMemo, FMTBCD) BLOB_CONVERTER(WideMemo, Boolean) BLOB_CONVERTER(WideMemo, Date)
BLOB_CONVERTER(WideMemo, Time) BLOB_CONVERTER(WideMemo, DateTime) BLOB_CONVERTER(WideMemo, SQLTimeStamp)
BLOB_CONVERTER(WideMemo, SQLTimeStampOffset) BLOB_CONVERTER(WideMemo, String) BLOB_CONVERTER(WideMemo, ExtString)
BLOB_CONVERTER(WideMemo, WideString) BLOB_CONVERTER(WideMemo, ExtWideString)

#undef BLOB_CONVERTER
