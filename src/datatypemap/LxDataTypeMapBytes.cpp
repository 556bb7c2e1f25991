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

constexpr double DateTimeZero = static_cast<double>(DateDelta) * MSecsPerDay;  // 1899-12-30 00:00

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
  if constexpr (Target == dtInt8 || Target == dtUInt8) return CopyFixed(src, info.Dest, 1, ignore);
  else if constexpr (Target == dtInt16 || Target == dtUInt16) return CopyFixed(src, info.Dest, 2, ignore);
  else if constexpr (Target == dtInt32 || Target == dtUInt32 || Target == dtSingle)
    return CopyFixed(src, info.Dest, 4, ignore);
  else if constexpr (Target == dtInt64 || Target == dtUInt64 || Target == dtFloat || Target == dtBCD)
    return CopyFixed(src, info.Dest, 8, ignore);
  else if constexpr (Target == dtExtended) return CopyFixed(src, info.Dest, ExtendedSize, ignore);
  else if constexpr (Target == dtFMTBCD) return CopyFixed(src, info.Dest, sizeof(TBcd), ignore);
  else if constexpr (Target == dtBoolean) {
    int16_t word = 0;
    TConvertStatus status = CopyFixed(src, &word, 2, ignore);
    if (status != csSuccess && !ignore) return status;
    Store<int16_t>(info.Dest, word != 0 ? -1 : 0);
    return status;
  } else if constexpr (Target == dtDate || Target == dtTime) {
    TConvertStatus status = CopyFixed(src, info.Dest, 4, ignore);
    if (status != csSuccess && !ignore) return status;
    if (Load<int32_t>(info.Dest) < 0) {
      status = csInvalidDateTimeValue;
      if (ignore) Store<int32_t>(info.Dest, Target == dtDate ? DateDelta : 0);
    }
    return status;
  } else if constexpr (Target == dtDateTime) {
    TConvertStatus status = CopyFixed(src, info.Dest, 8, ignore);
    if (status != csSuccess && !ignore) return status;
    if (status == csSuccess) {
      // A count of milliseconds that is negative, or none at all.
      double ms = Load<double>(info.Dest);
      if (!(ms > -9.2E18 && ms < 9.2E18) || static_cast<int64_t>(ms) < 0) status = csInvalidDateTimeValue;
    }
    if (status != csSuccess && ignore) Store<double>(info.Dest, DateTimeZero);
    return status;
  } else if constexpr (Target == dtSQLTimeStamp || Target == dtSQLTimeStampOffset) {
    TSQLTimeStampOffset record{};
    constexpr int32_t n = Target == dtSQLTimeStamp ? sizeof(TSQLTimeStamp) : sizeof(TSQLTimeStampOffset);
    TConvertStatus first = CopyFixed(src, &record, n, ignore);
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

BYTES_CONVERTER(Bytes, Int8) BYTES_CONVERTER(Bytes, UInt8) BYTES_CONVERTER(Bytes, Int16) BYTES_CONVERTER(Bytes,
UInt16) BYTES_CONVERTER(Bytes, Int32) BYTES_CONVERTER(Bytes, UInt32) BYTES_CONVERTER(Bytes, Int64)
BYTES_CONVERTER(Bytes, UInt64) BYTES_CONVERTER(Bytes, Single) BYTES_CONVERTER(Bytes, Float) BYTES_CONVERTER(Bytes,
Extended) BYTES_CONVERTER(Bytes, BCD) BYTES_CONVERTER(Bytes, FMTBCD) BYTES_CONVERTER(Bytes, Boolean)
BYTES_CONVERTER(Bytes, Date) BYTES_CONVERTER(Bytes, Time) BYTES_CONVERTER(Bytes, DateTime) BYTES_CONVERTER(Bytes,
SQLTimeStamp) BYTES_CONVERTER(Bytes, SQLTimeStampOffset) BYTES_CONVERTER(Bytes, String) BYTES_CONVERTER(Bytes,
ExtString) BYTES_CONVERTER(Bytes, WideString) BYTES_CONVERTER(Bytes, ExtWideString) BYTES_CONVERTER(Bytes, Bytes)
BYTES_CONVERTER(Bytes, VarBytes) BYTES_CONVERTER(Bytes, ExtBytes) BYTES_CONVERTER(Bytes, ExtVarBytes)
BYTES_CONVERTER(Bytes, Variant) BYTES_CONVERTER(Bytes, Blob) BYTES_CONVERTER(Bytes, Guid)
BYTES_CONVERTER(VarBytes, Int8) BYTES_CONVERTER(VarBytes, UInt8) BYTES_CONVERTER(VarBytes, Int16)
BYTES_CONVERTER(VarBytes, UInt16) BYTES_CONVERTER(VarBytes, Int32) BYTES_CONVERTER(VarBytes, UInt32)
BYTES_CONVERTER(VarBytes, Int64) BYTES_CONVERTER(VarBytes, UInt64) BYTES_CONVERTER(VarBytes, Single)
BYTES_CONVERTER(VarBytes, Float) BYTES_CONVERTER(VarBytes, Extended) BYTES_CONVERTER(VarBytes, BCD)
BYTES_CONVERTER(VarBytes, FMTBCD) BYTES_CONVERTER(VarBytes, Boolean) BYTES_CONVERTER(VarBytes, Date)
BYTES_CONVERTER(VarBytes, Time) BYTES_CONVERTER(VarBytes, DateTime) BYTES_CONVERTER(VarBytes, SQLTimeStamp)
BYTES_CONVERTER(VarBytes, SQLTimeStampOffset) BYTES_CONVERTER(VarBytes, String) BYTES_CONVERTER(VarBytes, ExtString)
BYTES_CONVERTER(VarBytes, WideString) BYTES_CONVERTER(VarBytes, ExtWideString) BYTES_CONVERTER(VarBytes, Bytes)
BYTES_CONVERTER(VarBytes, VarBytes) BYTES_CONVERTER(VarBytes, ExtBytes) BYTES_CONVERTER(VarBytes, ExtVarBytes)
BYTES_CONVERTER(VarBytes, Variant) BYTES_CONVERTER(VarBytes, Blob) BYTES_CONVERTER(VarBytes, Guid)
BYTES_CONVERTER(ExtBytes, Int8) BYTES_CONVERTER(ExtBytes, UInt8) BYTES_CONVERTER(ExtBytes, Int16)
BYTES_CONVERTER(ExtBytes, UInt16) BYTES_CONVERTER(ExtBytes, Int32) BYTES_CONVERTER(ExtBytes, UInt32)
BYTES_CONVERTER(ExtBytes, Int64) BYTES_CONVERTER(ExtBytes, UInt64) BYTES_CONVERTER(ExtBytes, Single)
BYTES_CONVERTER(ExtBytes, Float) BYTES_CONVERTER(ExtBytes, Extended) BYTES_CONVERTER(ExtBytes, BCD)
BYTES_CONVERTER(ExtBytes, FMTBCD) BYTES_CONVERTER(ExtBytes, Boolean) BYTES_CONVERTER(ExtBytes, Date)
BYTES_CONVERTER(ExtBytes, Time) BYTES_CONVERTER(ExtBytes, DateTime) BYTES_CONVERTER(ExtBytes, SQLTimeStamp)
BYTES_CONVERTER(ExtBytes, SQLTimeStampOffset) BYTES_CONVERTER(ExtBytes, String) BYTES_CONVERTER(ExtBytes, ExtString)
BYTES_CONVERTER(ExtBytes, WideString) BYTES_CONVERTER(ExtBytes, ExtWideString) BYTES_CONVERTER(ExtBytes, Bytes)
BYTES_CONVERTER(ExtBytes, VarBytes) BYTES_CONVERTER(ExtBytes, ExtBytes) BYTES_CONVERTER(ExtBytes, ExtVarBytes)
BYTES_CONVERTER(ExtBytes, Variant) BYTES_CONVERTER(ExtBytes, Blob) BYTES_CONVERTER(ExtBytes, Guid)
BYTES_CONVERTER(ExtVarBytes, Int8) BYTES_CONVERTER(ExtVarBytes, UInt8) BYTES_CONVERTER(ExtVarBytes, Int16)
BYTES_CONVERTER(ExtVarBytes, UInt16) BYTES_CONVERTER(ExtVarBytes, Int32) BYTES_CONVERTER(ExtVarBytes, UInt32)
BYTES_CONVERTER(ExtVarBytes, Int64) BYTES_CONVERTER(ExtVarBytes, UInt64) BYTES_CONVERTER(ExtVarBytes, Single)
BYTES_CONVERTER(ExtVarBytes, Float) BYTES_CONVERTER(ExtVarBytes, Extended) BYTES_CONVERTER(ExtVarBytes, BCD)
BYTES_CONVERTER(ExtVarBytes, FMTBCD) BYTES_CONVERTER(ExtVarBytes, Boolean) BYTES_CONVERTER(ExtVarBytes, Date)
BYTES_CONVERTER(ExtVarBytes, Time) BYTES_CONVERTER(ExtVarBytes, DateTime) BYTES_CONVERTER(ExtVarBytes, SQLTimeStamp)
BYTES_CONVERTER(ExtVarBytes, SQLTimeStampOffset) BYTES_CONVERTER(ExtVarBytes, String) BYTES_CONVERTER(ExtVarBytes,
ExtString) BYTES_CONVERTER(ExtVarBytes, WideString) BYTES_CONVERTER(ExtVarBytes, ExtWideString)
BYTES_CONVERTER(ExtVarBytes, Bytes) BYTES_CONVERTER(ExtVarBytes, VarBytes) BYTES_CONVERTER(ExtVarBytes, ExtBytes)
BYTES_CONVERTER(ExtVarBytes, ExtVarBytes) BYTES_CONVERTER(ExtVarBytes, Variant) BYTES_CONVERTER(ExtVarBytes, Blob)
BYTES_CONVERTER(ExtVarBytes, Guid)

#undef BYTES_CONVERTER
