// The conversion helpers every converter family shares: the write
// primitives of text and bytes, blob access, date and time parsing with an
// explicit format, number and timestamp text, decimal fitting, GUID text and
// the size converters.
#include <algorithm>
#include <charconv>
#include <climits>

#include "core/LxFunctions.h"
#include "core/MemUtils.h"
#include "datatypemap/LxDataTypeMap.h"
#include "platform/FmtBcd.h"
#include "platform/Unicode.h"

using namespace DataTypeMapDetail;

// ---------------------------------------------------------------------------
// Internals

namespace DataTypeMapDetail {

// Callers go on as if this does not come back: BlobAt would use a null handle, and the default
// cases of the writers have no return value. AssertFailed therefore has to leave by an exception
// or end the program.
void InternalError(const char* message, int line) { AssertFailed(message, "LxDataTypeMap", line); }

// The slot holds a handle, not the blob itself. A null slot and a slot with a null handle are both
// treated as a programming error, not as an empty blob.
TBlob* BlobAt(const void* slot) {
  void* handle = slot ? ReadSlotPointer(slot) : nullptr;
  if (!handle) InternalError("Blob is not assigned", __LINE__);
  return static_cast<TBlob*>(TSharedObject::FromHandle(handle));
}

TVariantObject* VariantObjectAt(const void* slot) {
  void* handle = slot ? ReadSlotPointer(slot) : nullptr;
  if (!handle) InternalError("Variant object is not assigned", __LINE__);
  return static_cast<TVariantObject*>(TSharedObject::FromHandle(handle));
}

// The precondition of the digit loops in this unit. Precision is bounded before any digit is read,
// and places may not exceed it, so Precision - places is never negative. A precision of 0 with no
// places passes.
bool IsValidBcd(const TBcd& bcd) {
  if (bcd.Precision > MaxFMTBcdFractionSize || BcdPlaces(bcd) > bcd.Precision) return false;
  for (int32_t i = 0; i < bcd.Precision; ++i)
    if (BcdDigit(bcd, i) > 9) return false;
  return true;
}

TBcd ZeroBcd() {
  TBcd bcd{};
  // Zero in the form of eight digits, two of them decimals, with a positive sign.
  bcd.Precision = 8;
  bcd.SignSpecialPlaces = 2;
  return bcd;
}

// Strips control characters as well as blanks, since everything up to code 32 counts. The cast
// matters: bytes of UTF-8 text from 0x80 up would be negative as signed char and would be stripped
// too. A text of blanks gives an empty one.
std::string Trim(const std::string& s) {
  size_t first = 0, last = s.size();
  while (first < last && static_cast<uint8_t>(s[first]) <= 32) ++first;
  while (last > first && static_cast<uint8_t>(s[last - 1]) <= 32) --last;
  return s.substr(first, last - first);
}

void SQLTimeStampToDayUSec(const TSQLTimeStamp& ts, int64_t& day, int64_t& usec) {
  // A record with no date at all holds just a time; it is placed on day DateDelta, the day of
  // date-time value 0.
  bool zeroDate = ts.Year == 0 && ts.Month == 0 && ts.Day == 0;
  day = zeroDate ? DateDelta : DayNumber(ts.Year, ts.Month, ts.Day);
  // Widened before the first multiplication, because a day has 86400000000 microseconds, far more
  // than 32 bits hold.
  usec = ((static_cast<int64_t>(ts.Hour) * 60 + ts.Minute) * 60 + ts.Second) * 1000000 + ts.Fractions;
}

// Accepts any usec, negative or longer than a day, which lets callers add a time shift without
// normalizing it first.
bool DayUSecToSQLTimeStamp(int64_t day, int64_t usec, TSQLTimeStamp& ts) {
  day += usec / USecsPerDay;
  usec %= USecsPerDay;
  // The remainder of a negative number is negative in C++. Day 100 with -60000000 gives remainder
  // -60000000, which becomes 86340000000 on day 99, that is 23:59:00.
  if (usec < 0) {
    usec += USecsPerDay;
    day -= 1;
  }
  // Tested before ts is written, so on false the record keeps its old contents and the caller has
  // to supply a substitute. It also ensures that the cast of day to 32 bits loses nothing.
  if (day < 1 || day > DayNumber(9999, 12, 31)) return false;
  int32_t year, month, dayOfMonth;
  DayNumberToDate(static_cast<int32_t>(day), year, month, dayOfMonth);
  ts.Year = static_cast<uint16_t>(year);
  ts.Month = static_cast<uint16_t>(month);
  ts.Day = static_cast<uint16_t>(dayOfMonth);
  int64_t seconds = usec / 1000000;
  ts.Fractions = static_cast<uint32_t>(usec % 1000000);
  ts.Hour = static_cast<uint16_t>(seconds / 3600);
  ts.Minute = static_cast<uint16_t>(seconds / 60 % 60);
  ts.Second = static_cast<uint16_t>(seconds % 60);
  return true;
}

TConvertStatus CheckBcdScale(int64_t& value, int32_t destLen, int32_t destScale, bool ignoreConvertErrors) {
  // Nothing is checked when the target gives neither length nor scale, or a scale outside 0 to 3:
  // the value has four decimals, so a scale of 4 or more cannot lose any. destLen just switches
  // the check on; it is not enforced as a precision.
  if (!((destLen > 0 || destScale > 0) && destScale >= 0 && destScale <= 3)) return csSuccess;
  // Indexed by scale: how many ten-thousandths make one unit of the last decimal allowed.
  static constexpr int64_t Divisors[4] = {10000, 1000, 100, 10};
  int64_t divisor = Divisors[destScale];
  if (value % divisor == 0) return csSuccess;
  // With scale 2 the divisor is 100, so 12345 (1.2345) becomes 12300 (1.23). Negative values are
  // cut toward zero too. The failure is reported whether or not the value was cut.
  if (ignoreConvertErrors) value -= value % divisor;
  return csInvalidValueScale;
}

TConvertStatus WriteNumberText(TConvertInfo& info, const std::string& text, uint16_t targetType) {
  TConvertStatus first = csSuccess;
  bool memo = targetType == dtMemo || targetType == dtWideMemo;
  // Judged before the write, because the writers overwrite DestLen. For memos a length of 0 or
  // less means no limit. With "123.45" and DestLen 4 the separator at index 3 shows that the
  // integer digits fit, so just the fraction is lost; with DestLen 2 the number itself is too
  // long.
  if (static_cast<int64_t>(text.size()) > info.DestLen && (!memo || info.DestLen > 0)) {
    char separator = DefaultFormatSettings().DecimalSeparator;
    size_t at = separator != '\0' ? text.find(separator) : std::string::npos;
    // Only decimals are lost when everything before the separator fits.
    first = at != std::string::npos && static_cast<int64_t>(at) <= info.DestLen ? csFractionTruncated
                                                                                 : csValueTooLong;
  }
  TConvertStatus second;
  int32_t len = static_cast<int32_t>(text.size());
  if (targetType == dtMemo) {
    second = TDataConverters::WriteMemoText(info, text.data(), len, TMemoKind::Ansi);
  } else if (targetType == dtWideMemo) {
    std::u16string wide(text.begin(), text.end());  // number text is ASCII
    second = TDataConverters::WriteMemoText(info, wide.data(), len, TMemoKind::Unicode);
  } else {
    second = TDataConverters::WriteTextValue(info, text.data(), len, targetType);
  }
  // The number-specific status replaces the general csStringTooLong; whether a shortened text was
  // written is still decided by the writer through IgnoreConvertErrors.
  return first != csSuccess ? first : second;
}

bool IsValidOffsetMinute(int16_t hour, int16_t minute) {
  // With a non-zero hour the sign belongs to the hour, so the minute must be 0 to 59. An hour of 0
  // cannot carry a sign, so the minute may: minus half an hour is hour 0, minute -30. The hour's
  // own range is not tested here.
  return hour == 0 ? (minute >= -59 && minute <= 59) : (minute >= 0 && minute <= 59);
}

}  // namespace DataTypeMapDetail

// ---------------------------------------------------------------------------
// Size converters

int32_t TSizeConverters::CopySize(int32_t size) { return size; }
int32_t TSizeConverters::DoubleSize(int32_t size) {
  // Doubled in 64 bits and clamped, so a huge size saturates instead of turning negative.
  int64_t doubled = static_cast<int64_t>(size) * 2;
  return static_cast<int32_t>(std::clamp<int64_t>(doubled, INT32_MIN, INT32_MAX));
}
// Rounds down on both sides of zero: 3 gives 1, -3 gives -2. A size of -1 stays -1 and does not
// become 0. The widening lets INT32_MIN be negated.
int32_t TSizeConverters::HalfSize(int32_t size) { return size >= 0 ? size / 2 : -((-static_cast<int64_t>(size) + 1) / 2); }
int32_t TSizeConverters::ZeroSize(int32_t) { return 0; }
// 32 hexadecimal digits, four hyphens and two braces, without a terminator.
int32_t TSizeConverters::GuidSize(int32_t) { return 38; }

// ---------------------------------------------------------------------------
// Write primitives

namespace {

// Lengths are computed in 64 bits and reported through 32-bit parameters, so they saturate here
// instead of wrapping.
int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Steps shared by the primitives: the part still to write, the room left,
// and the count to write (negative: nothing). False when the primitive must
// return at once with status.
bool PlanWrite(int32_t sourceOffset, int32_t& sourceLen, int32_t destOffset, int32_t& destLen, int64_t roomLimit,
               bool ignoreConvertErrors, TConvertStatus overflow, TConvertStatus& status, int64_t& count) {
  // Negative offsets are refused before the length parameters are changed.
  if (sourceOffset < 0 || destOffset < 0) {
    status = csInvalidDataMapping;
    return false;
  }
  // Negative when the offset lies beyond the source, and so is room when destOffset lies beyond
  // the target. count can therefore be negative, and callers must test it before copying.
  int64_t rest = static_cast<int64_t>(sourceLen) - sourceOffset;
  int64_t room = std::min<int64_t>(static_cast<int64_t>(destLen) - destOffset, roomLimit);
  // Both lengths are reported back even when the write is refused, so the caller can see what was
  // needed and what was there. Source length 10 from offset 2 into length 5 at offset 1 gives
  // sourceLen 8, destLen 4, and a count of 4 if errors are ignored.
  sourceLen = Clamp32(rest);
  destLen = Clamp32(room);
  if (rest > room) {
    status = overflow;
    if (!ignoreConvertErrors) return false;
    // With errors ignored the value is cut to the room, and status still carries the overflow.
    count = room;
  } else {
    status = csSuccess;
    count = rest;
  }
  return true;
}

// Length words count at most this many units.
constexpr int64_t MaxLengthWord = 65535;

// Counts the bytes up to the terminator; a null pointer counts as an empty text.
int32_t MeasureA(const void* source) { return source ? Clamp32(std::strlen(static_cast<const char*>(source))) : 0; }
// The result is in UTF-16 units, not bytes. The text must end with a zero unit.
int32_t MeasureW(const void* source) {
  if (!source) return 0;
  // The text may be unaligned: measure it unit by unit through memcpy.
  const auto* p = static_cast<const uint8_t*>(source);
  int64_t n = 0;
  while (Load<char16_t>(p + 2 * n) != 0 && n < INT32_MAX) ++n;
  return static_cast<int32_t>(n);
}

// Called once a write is certain, so a missing heap does not matter to a write that is refused or
// has nothing to do.
TStringHeap* CheckHeap(TStringHeap* heap) {
  if (!heap) InternalError("StringHeap is not assigned", __LINE__);
  return heap;
}

// A new heap buffer of size bytes for the slot: the first prefix bytes of
// the old buffer (from oldStart) copied to the same place, zeros where the
// old buffer has none. The old buffer is released by Replace.
uint8_t* NewHeapBuffer(TStringHeap* heap, void* destSlot, int64_t size, int32_t oldStart, int64_t prefix) {
  auto* buf = static_cast<uint8_t*>(heap->NewBuf(static_cast<int32_t>(size)));
  // Zeroing the whole buffer also provides the terminator behind the data, which WriteHeap does
  // not write separately.
  std::memset(buf, 0, static_cast<size_t>(size));
  int32_t oldCapacity;
  const uint8_t* old = HeapBufAt(destSlot, oldCapacity);
  // Limits the copy to what the old buffer really holds behind its head. With a capacity of 10, a
  // start of 2 and a prefix of 12, eight bytes are copied and the other four stay zero.
  int64_t available = std::clamp<int64_t>(static_cast<int64_t>(oldCapacity) - oldStart, 0, prefix);
  if (old && available > 0) std::memcpy(buf + oldStart, old + oldStart, static_cast<size_t>(available));
  return buf;
}

// Stores the new buffer in the slot and releases the old one. The source
// may lie in the old buffer, so this runs after everything is copied.
void ReplaceHeapBuffer(TStringHeap* heap, void* destSlot, uint8_t* buf) {
  void* old = ReadSlotPointer(destSlot);
  // The slot is switched before the old buffer is released, so it does not point to freed memory
  // at any moment.
  WriteSlotPointer(destSlot, buf);
  heap->DisposeBuf(old);
}

// The four heap-held primitives: a buffer of head + (destOffset + count) *
// unit + tail bytes.
TConvertStatus WriteHeap(TStringHeap* heap, const void* source, int32_t sourceOffset, int32_t& sourceLen,
                         void* destSlot, int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors,
                         int32_t unit, int32_t head, int32_t tail, bool lengthWord, TConvertStatus overflow) {
  // Builds a complete new buffer instead of growing the old one: the first destOffset units are
  // carried over, then count units of the source follow. What the old value had beyond that point
  // is gone.
  TConvertStatus status;
  int64_t count;
  // The length word counts the whole content, carried-over part included, so an offset of 65000
  // leaves room for 535 more units.
  int64_t limit = lengthWord ? MaxLengthWord - destOffset : INT64_MAX;
  if (!PlanWrite(sourceOffset, sourceLen, destOffset, destLen, limit, ignoreConvertErrors, overflow, status, count))
    return status;
  // Nothing to write: no buffer is made and the slot keeps its value. A count of 0 does go on, so
  // an empty text still gets a terminated buffer.
  if (count < 0) {
    destLen = Clamp32(static_cast<int64_t>(destOffset) + count);
    return status;
  }
  int64_t size = head + (static_cast<int64_t>(destOffset) + count) * unit + tail;
  // The heap takes 32-bit sizes. A larger buffer is refused even when errors are ignored, although
  // the length parameters have already been updated.
  if (size > INT32_MAX) return overflow;
  CheckHeap(heap);
  // The prefix is passed in bytes, without the head: the length word is not copied but written
  // anew below.
  uint8_t* buf = NewHeapBuffer(heap, destSlot, size, head, static_cast<int64_t>(destOffset) * unit);
  if (lengthWord) WriteSlotWord(buf, static_cast<uint16_t>(destOffset + count));
  if (count > 0)
    std::memcpy(buf + head + static_cast<int64_t>(destOffset) * unit,
                static_cast<const uint8_t*>(source) + static_cast<int64_t>(sourceOffset) * unit,
                static_cast<size_t>(count * unit));
  ReplaceHeapBuffer(heap, destSlot, buf);
  // On return destLen is the length of the whole value in units, from its start and not from
  // destOffset.
  destLen = Clamp32(destOffset + count);
  return status;
}

// The record primitives: count units at dest + head + destOffset * unit,
// then tail zero bytes.
TConvertStatus WriteRecord(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                           int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors, int32_t unit,
                           bool lengthWord, int32_t tail, TConvertStatus overflow) {
  TConvertStatus status;
  int64_t count;
  int64_t limit = lengthWord ? MaxLengthWord - destOffset : INT64_MAX;
  if (!PlanWrite(sourceOffset, sourceLen, destOffset, destLen, limit, ignoreConvertErrors, overflow, status, count))
    return status;
  // A negative count leaves the record untouched. Otherwise the units before destOffset stay as
  // they are, so a long value can be written piece by piece.
  if (count >= 0) {
    auto* d = static_cast<uint8_t*>(dest);
    int32_t head = lengthWord ? SizeOfLengthWord : 0;
    if (lengthWord) WriteSlotWord(d, static_cast<uint16_t>(destOffset + count));
    uint8_t* at = d + head + static_cast<int64_t>(destOffset) * unit;
    // memmove rather than memcpy, so the source may overlap the record it is written into.
    if (count > 0)
      std::memmove(at, static_cast<const uint8_t*>(source) + static_cast<int64_t>(sourceOffset) * unit,
                   static_cast<size_t>(count * unit));
    // The terminator lies outside destLen: "abc" into a length of 3 writes four bytes. The record
    // has to provide that extra space.
    if (tail > 0) std::memset(at + count * unit, 0, static_cast<size_t>(tail));
  }
  destLen = Clamp32(static_cast<int64_t>(destOffset) + count);
  return status;
}

}  // namespace

// Neither a length word nor a terminator is written, and the bytes of the record behind the value
// keep their contents.
TConvertStatus TDataConverters::WriteBytes(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                           int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors) {
  return WriteRecord(source, sourceOffset, sourceLen, dest, destOffset, destLen, ignoreConvertErrors, 1, false, 0,
                     csBinaryTooLong);
}

TConvertStatus TDataConverters::WriteVarBytes(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                              void* dest, int32_t destOffset, int32_t& destLen,
                                              bool ignoreConvertErrors) {
  return WriteRecord(source, sourceOffset, sourceLen, dest, destOffset, destLen, ignoreConvertErrors, 1, true, 0,
                     csBinaryTooLong);
}

// One zero byte follows the data in the buffer; destLen does not count it.
TConvertStatus TDataConverters::WriteExtBytes(TStringHeap* heap, const void* source, int32_t sourceOffset,
                                              int32_t& sourceLen, void* destSlot, int32_t destOffset,
                                              int32_t& destLen, bool ignoreConvertErrors) {
  return WriteHeap(heap, source, sourceOffset, sourceLen, destSlot, destOffset, destLen, ignoreConvertErrors, 1, 0,
                   1, false, csBinaryTooLong);
}

// The length word takes the head of the buffer and marks the end, so there is no trailing zero
// byte.
TConvertStatus TDataConverters::WriteExtVarBytes(TStringHeap* heap, const void* source, int32_t sourceOffset,
                                                 int32_t& sourceLen, void* destSlot, int32_t destOffset,
                                                 int32_t& destLen, bool ignoreConvertErrors) {
  return WriteHeap(heap, source, sourceOffset, sourceLen, destSlot, destOffset, destLen, ignoreConvertErrors, 1,
                   SizeOfLengthWord, 0, true, csBinaryTooLong);
}

TConvertStatus TDataConverters::WriteAStr(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                          int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors) {
  // A negative length asks for the terminator to be found. This has to come before the offset is
  // subtracted, or the negative length would be taken for an offset beyond the text.
  if (sourceLen < 0) sourceLen = MeasureA(source);
  return WriteRecord(source, sourceOffset, sourceLen, dest, destOffset, destLen, ignoreConvertErrors, 1, false, 1,
                     csStringTooLong);
}

TConvertStatus TDataConverters::WriteExtAStr(TStringHeap* heap, const void* source, int32_t sourceOffset,
                                             int32_t& sourceLen, void* destSlot, int32_t destOffset,
                                             int32_t& destLen, bool ignoreConvertErrors) {
  if (sourceLen < 0) sourceLen = MeasureA(source);
  return WriteHeap(heap, source, sourceOffset, sourceLen, destSlot, destOffset, destLen, ignoreConvertErrors, 1, 0,
                   1, false, csStringTooLong);
}

// Lengths and offsets count UTF-16 units; the unit size of 2 turns them into bytes, and the
// terminator is a whole zero unit.
TConvertStatus TDataConverters::WriteWStr(const void* source, int32_t sourceOffset, int32_t& sourceLen, void* dest,
                                          int32_t destOffset, int32_t& destLen, bool ignoreConvertErrors) {
  if (sourceLen < 0) sourceLen = MeasureW(source);
  return WriteRecord(source, sourceOffset, sourceLen, dest, destOffset, destLen, ignoreConvertErrors, 2, false, 2,
                     csStringTooLong);
}

TConvertStatus TDataConverters::WriteExtWStr(TStringHeap* heap, const void* source, int32_t sourceOffset,
                                             int32_t& sourceLen, void* destSlot, int32_t destOffset,
                                             int32_t& destLen, bool ignoreConvertErrors) {
  if (sourceLen < 0) sourceLen = MeasureW(source);
  return WriteHeap(heap, source, sourceOffset, sourceLen, destSlot, destOffset, destLen, ignoreConvertErrors, 2, 0,
                   2, false, csStringTooLong);
}

// ---------------------------------------------------------------------------
// Blob access

TConvertStatus TDataConverters::WriteBlob(const void* source, int32_t sourceOffset, int32_t& sourceLen,
                                          void* destSlot, int32_t destOffset, int32_t& destLen,
                                          bool ignoreConvertErrors) {
  if (sourceOffset < 0 || destOffset < 0) return csInvalidDataMapping;
  int64_t rest = static_cast<int64_t>(sourceLen) - sourceOffset;
  // A destLen of 0 or less means no limit, which differs from the record primitives, where it
  // leaves no room.
  int64_t room = destLen > 0 ? static_cast<int64_t>(destLen) - destOffset : destLen;
  sourceLen = Clamp32(rest);
  TConvertStatus status = csSuccess;
  int64_t count;
  if (room > 0 && room < rest) {
    status = csBinaryTooLong;
    // The room is reported even if the write is refused, and in that case the blob has not been
    // touched yet.
    destLen = Clamp32(room);
    if (!ignoreConvertErrors) return status;
    count = room;
  } else {
    count = rest;
  }
  TBlob* blob = BlobAt(destSlot);
  blob->MarkCached();
  // A write at offset 0 replaces the whole content, so when a value comes in pieces the one at
  // offset 0 must be first. An empty source at offset 0 empties the blob.
  if (destOffset == 0) blob->Clear();
  // Inside the blob the offsets are plain bytes; there is no length word or terminator.
  if (count > 0) blob->Write(destOffset, count, static_cast<const uint8_t*>(source) + sourceOffset);
  destLen = Clamp32(count + destOffset);
  return status;
}

namespace {

// The count of units to read from the blob: all of the rest when there is
// no limit or room for it, else the room (status 2).
TConvertStatus BlobReadCount(int64_t rest, int32_t destOffset, int32_t destLen, int64_t& count) {
  int64_t room = static_cast<int64_t>(destLen) - destOffset;
  // A room of -1 stands for no limit, as it results from a length of -1 at offset 0.
  if (room == -1 || room >= rest) {
    count = rest;
    return csSuccess;
  }
  // This can be 0 or less; the readers then return an empty text along with the status.
  count = room;
  return csStringTooLong;
}

}  // namespace

TConvertStatus TDataConverters::BlobToAStr(const void* sourceSlot, int32_t& sourceOffset, int32_t& sourceLen,
                                           int32_t destOffset, int32_t destLen, std::string& result) {
  TBlob* blob = BlobAt(sourceSlot);
  // Reading UTF-16 content as 8-bit text would give garbage, so a blob of the wrong kind is an
  // internal error and not a status.
  if (blob->GetIsUnicode()) InternalError("An 8-bit blob was expected", __LINE__);
  result.clear();
  if (sourceOffset < 0) return csInvalidDataMapping;
  int64_t rest = blob->GetSize() - sourceOffset;
  sourceLen = Clamp32(rest);
  int64_t count;
  // There is no parameter for ignoring errors: a text that is too long comes back cut together
  // with csStringTooLong, and the caller decides whether to use it.
  TConvertStatus status = BlobReadCount(sourceLen, destOffset, destLen, count);
  if (count > 0) {
    result.resize(static_cast<size_t>(count));
    // The second resize trims the text to what the blob delivered, in case that is less than asked
    // for.
    result.resize(static_cast<size_t>(blob->Read(sourceOffset, count, result.data())));
  }
  // The result already starts at the offset. Resetting it keeps a following write from skipping
  // the same units a second time.
  sourceOffset = 0;
  return status;
}

TConvertStatus TDataConverters::BlobToWStr(const void* sourceSlot, int32_t& sourceOffset, int32_t& sourceLen,
                                           int32_t destOffset, int32_t destLen, std::u16string& result,
                                           bool needUnicode) {
  TBlob* blob = BlobAt(sourceSlot);
  // Without needUnicode the bytes are read as UTF-16 units whatever the blob's flag says.
  if (needUnicode && !blob->GetIsUnicode()) InternalError("A Unicode blob was expected", __LINE__);
  result.clear();
  if (sourceOffset < 0) return csInvalidDataMapping;
  // Offsets and lengths count UTF-16 units while the blob counts bytes; an odd last byte is left
  // out.
  int64_t rest = blob->GetSize() / 2 - sourceOffset;
  sourceLen = Clamp32(rest);
  int64_t count;
  TConvertStatus status = BlobReadCount(sourceLen, destOffset, destLen, count);
  if (count > 0) {
    result.resize(static_cast<size_t>(count));
    int64_t read = blob->Read(2 * static_cast<int64_t>(sourceOffset), 2 * count, result.data());
    result.resize(static_cast<size_t>(read / 2));
  }
  sourceOffset = 0;
  return status;
}

TConvertStatus TDataConverters::AnsiBlobToWStr(const void* sourceSlot, int32_t& sourceOffset, int32_t& sourceLen,
                                               int32_t destOffset, int32_t destLen, std::u16string& result) {
  // A UTF-16 character takes at most three bytes of UTF-8 text; a negative
  // length keeps its meaning.
  int32_t bytes = destLen < 0 ? destLen : destLen >= 715827882 ? INT32_MAX : destLen * 3;
  std::string text;
  // The limit is a generous one: for a destLen of 10 up to 30 bytes are read, and if they are
  // ASCII the result has 30 units. The exact cut is left to the write that follows.
  TConvertStatus status = BlobToAStr(sourceSlot, sourceOffset, sourceLen, destOffset, bytes, text);
  result = Utf8ToUtf16(text);
  // Reported in units of the converted text, since that is what the caller goes on with.
  sourceLen = Clamp32(static_cast<int64_t>(result.size()));
  sourceOffset = 0;
  return status;
}

TConvertStatus TDataConverters::WideBlobToAStr(const void* sourceSlot, int32_t& sourceOffset, int32_t& sourceLen,
                                               int32_t destOffset, int32_t destLen, std::string& result,
                                               bool needUnicode) {
  std::u16string text;
  // destLen limits the UTF-16 units read, not the bytes produced: ten units of three-byte
  // characters give 30 bytes of UTF-8.
  TConvertStatus status = BlobToWStr(sourceSlot, sourceOffset, sourceLen, destOffset, destLen, text, needUnicode);
  result = Utf16ToUtf8(text);
  // Now counts bytes of UTF-8 and no longer the units left in the blob.
  sourceLen = Clamp32(static_cast<int64_t>(result.size()));
  sourceOffset = 0;
  return status;
}

// ---------------------------------------------------------------------------
// Dates and times with an explicit format

namespace {

// A copy of the unit settings for a parse with this format.
TFormatSettings FormatParseSettings(const std::string& format) {
  // Works on a copy, so the changes below do not reach the shared settings.
  TFormatSettings settings = DataTypeMapFormatSettings();
  // The format itself chooses the date separator, and the decimal separator is fixed, so parsing
  // with an explicit format does not depend on the machine's own separators.
  settings.DateSeparator = format.find('-') != std::string::npos ? '-' : '.';
  settings.DecimalSeparator = '.';
  return settings;
}

TFormatSettings DateTimeParseSettings(const std::string& format) {
  TFormatSettings settings = FormatParseSettings(format);
  // The first blank divides date from time: "yyyy-mm-dd hh:nn:ss" gives "yyyy-mm-dd" and
  // "hh:nn:ss". Without a blank the whole format counts as the date and the time format is empty.
  size_t blank = format.find(' ');
  if (blank == std::string::npos) {
    settings.ShortDateFormat = format;
    settings.LongTimeFormat.clear();
  } else {
    settings.ShortDateFormat = format.substr(0, blank);
    settings.LongTimeFormat = format.substr(blank + 1);
  }
  return settings;
}

}  // namespace

bool TDataConverters::TryStrToDateFmt(const std::string& text, const std::string& format, TDateTime& value) {
  // An empty format means the default settings, separators included, instead of the ones derived
  // from a format.
  if (format.empty()) return TryStrToDateTime(Trim(text), value, DefaultFormatSettings());
  TFormatSettings settings = FormatParseSettings(format);
  settings.ShortDateFormat = format;
  // Uses the full date-time parser, so a time in the text is accepted and stays in value;
  // TextToDate detects it there.
  return TryStrToDateTime(Trim(text), value, settings);
}

bool TDataConverters::TryStrToTimeFmt(const std::string& text, const std::string& format, TDateTime& value) {
  if (format.empty()) return TryStrToDateTime(Trim(text), value, DefaultFormatSettings());
  TFormatSettings settings = FormatParseSettings(format);
  settings.LongTimeFormat = format;
  return TryStrToDateTime(Trim(text), value, settings);
}

bool TDataConverters::TryStrToDateTimeFmt(const std::string& text, const std::string& format, TDateTime& value) {
  if (format.empty()) return TryStrToDateTime(Trim(text), value, DefaultFormatSettings());
  return TryStrToDateTime(Trim(text), value, DateTimeParseSettings(format));
}

bool TDataConverters::TryStrToSQLTimeStampFmt(const std::string& text, const std::string& format,
                                              TSQLTimeStamp& value) {
  if (format.empty()) return TryStrToSQLTimeStamp(Trim(text), value, 6);
  TFormatSettings settings = DateTimeParseSettings(format);
  std::string rest;
  int32_t fraction;
  // The fraction is taken off the text before parsing and put back as a whole number of
  // microseconds, so it does not pass through a floating-point time. "2024-03-05 10:20:30.25"
  // leaves the text up to the seconds and 250000.
  if (!SplitTimeFraction(text, settings, rest, fraction)) return false;
  bool ok = TryStrToSQLTimeStampFS(Trim(rest), value, settings, 6);
  value.Fractions = static_cast<uint32_t>(fraction);
  return ok;
}

bool TDataConverters::SplitTimeFraction(const std::string& text, const TFormatSettings& settings, std::string& rest,
                                        int32_t& fraction) {
  rest = text;
  fraction = 0;
  // Searches from the end. A blank or time separator met first means that the last part of the
  // text has no fraction, which is a success with fraction 0.
  for (size_t i = text.size(); i-- > 0;) {
    char c = text[i];
    if (c == ' ' || (settings.TimeSeparator != '\0' && c == settings.TimeSeparator)) return true;
    if (settings.DecimalSeparator == '\0' || c != settings.DecimalSeparator) continue;
    // The date may use the same character as the decimal separator: in "05.03.2024" the last dot
    // belongs to the date. A fraction is therefore accepted only after a blank, which has to
    // follow the date.
    if (text.find(' ') >= i) return true;  // no blank before the separator
    std::string digits = text.substr(i + 1);
    for (char d : digits)
      if (d < '0' || d > '9') return false;
    // Pads or cuts to six digits: "25" becomes 250000 and "1234567" becomes 123456, without
    // rounding. It also keeps stoi within range and gives it digits even when none followed the
    // separator.
    digits.resize(6, '0');  // microseconds; further digits are cut
    rest = text.substr(0, i);
    fraction = std::stoi(digits);
    return true;
  }
  return true;
}

TConvertStatus TDataConverters::TextToDate(const std::string& text, const std::string& format,
                                           bool ignoreConvertErrors, void* dest) {
  TDateTime value;
  TConvertStatus status = csSuccess;
  if (!TryStrToDateFmt(text, format, value)) {
    status = csInvalidDateTimeValue;
    if (!ignoreConvertErrors) return status;
    // Date-time value 0 stands in for the unreadable text, so 1899-12-30 is stored.
    value = 0;
  }
  TTimeStamp ts = DateTimeToTimeStamp(value);
  // A time other than midnight is lost in a date. The date is stored all the same, with or without
  // ignoreConvertErrors; the status just reports the loss.
  if (status == csSuccess && ts.Time != 0) status = csDataTruncated;
  Store<int32_t>(dest, ts.Date);
  return status;
}

TConvertStatus TDataConverters::TextToTime(const std::string& text, const std::string& format,
                                           bool ignoreConvertErrors, void* dest) {
  TDateTime value;
  TConvertStatus status = csSuccess;
  if (!TryStrToTimeFmt(text, format, value)) {
    status = csInvalidDateTimeValue;
    if (!ignoreConvertErrors) return status;
    value = 0;
  }
  // Stores the milliseconds of the day. A date in the text is dropped without a status of its own.
  Store<int32_t>(dest, DateTimeToTimeStamp(value).Time);
  return status;
}

// ---------------------------------------------------------------------------
// Formatting

std::string TDataConverters::CurrencyToStr(int64_t value) {
  // Whole amounts are written without a separator. Past this line at least one of the four
  // decimals is not zero.
  if (value % 10000 == 0) return std::to_string(value / 10000);
  char buf[32];
  // Negated as unsigned, because INT64_MIN has no positive counterpart in int64_t.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char* p = buf;
  // Written before the whole part, which may be 0 and then shows no sign: -5000 gives "-0" and,
  // after the separator, "5".
  if (value < 0) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, magnitude / 10000).ptr;
  char separator = DefaultFormatSettings().DecimalSeparator;
  if (separator != '\0') *p++ = separator;
  uint32_t fraction = static_cast<uint32_t>(magnitude % 10000);
  char digits[4] = {static_cast<char>('0' + fraction / 1000), static_cast<char>('0' + fraction / 100 % 10),
                    static_cast<char>('0' + fraction / 10 % 10), static_cast<char>('0' + fraction % 10)};
  // Drops trailing zeros: 12500 splits into 1 and "2500", of which "25" is kept. The loop stops at
  // a non-zero digit, so the separator is always followed by something.
  int n = 4;
  while (n > 0 && digits[n - 1] == '0') --n;
  std::memcpy(p, digits, static_cast<size_t>(n));
  return std::string(buf, static_cast<size_t>(p + n - buf));
}

std::string TDataConverters::FitDateTimeFormat(const std::string& format, int32_t destLen) {
  // Compares the length of the format itself, as an estimate of the text it will produce.
  if (destLen >= static_cast<int64_t>(format.size())) return format;
  auto endsWith = [](const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
  };
  std::string result = format;
  // A marker for the half of the day is removed whole, and the final Trim takes the blank before
  // it. The result is not measured again and may still be longer than destLen.
  if (endsWith(result, "AM/PM")) {
    result.resize(result.size() - 5);
  } else if (endsWith(result, "AMPM")) {
    result.resize(result.size() - 4);
  } else if (endsWith(result, "A/P")) {
    result.resize(result.size() - 3);
  } else {
    // Removes as many fraction digits as needed: "hh:nn:ss.zzz" becomes "hh:nn:ss.z" for a length
    // of 10. For 8 all of them go, and the point left at the end is removed too.
    while (!result.empty() && result.back() == 'z' && static_cast<int64_t>(result.size()) > destLen)
      result.pop_back();
    if (!result.empty() && result.back() == '.') result.pop_back();
  }
  return Trim(result);
}

TConvertStatus TDataConverters::SQLTimeStampToStrFmt(const TSQLTimeStamp& ts, int32_t sourceScale,
                                                     const TFormatSettings& settings, const std::string& format,
                                                     std::string& text) {
  text = SQLTimeStampToStr(format, ts, settings);
  // The default layout leaves out the time at midnight; a format of the
  // rule's own says what it shows.
  if (format.empty() && ts.Hour == 0 && ts.Minute == 0 && ts.Second == 0 && ts.Fractions == 0 &&
      !settings.LongTimeFormat.empty()) {
    // All-zero parts give midnight in the layout of the settings, so the text has a time here as
    // well.
    text += ' ';
    text += FormatDateTimeParts(settings.LongTimeFormat, TDateTimeParts{}, settings, TFractionStyle::Microseconds);
  }
  if (sourceScale > 0) {
    char digits[16];
    char* end = std::to_chars(digits, digits + sizeof digits, ts.Fractions).ptr;
    std::string fraction(digits, end);
    // Fractions counts microseconds, so leading zeros matter: 1500 becomes "001500", and a scale
    // of 3 shows ".001". Digits past the scale are cut, not rounded.
    if (fraction.size() < 6) fraction.insert(0, 6 - fraction.size(), '0');
    // The point is fixed and does not follow the decimal separator of the settings.
    text += '.';
    text += fraction.substr(0, static_cast<size_t>(std::min(sourceScale, 6)));
  }
  return csSuccess;
}

// ---------------------------------------------------------------------------
// Decimals

TConvertStatus TDataConverters::FitFMTBCDToBCD(const TBcd& bcd, void* dest, int32_t destLen, int32_t destScale,
                                               bool ignoreConvertErrors) {
  if (!IsValidBcd(bcd)) return csInvalidNumericValue;
  bool cut = LxFunctions::BcdScale(bcd) > 4;
  // Without ignoreConvertErrors a number with more than four decimals ends here, before dest is
  // written.
  if (cut && !ignoreConvertErrors) return csFractionTruncated;
  // The number times 10000: the integer digits and the first four fraction
  // digits (further ones are dropped).
  constexpr uint64_t Limit = uint64_t{1} << 63;
  int32_t places = BcdPlaces(bcd), integerDigits = bcd.Precision - places;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (int32_t i = 0; i < integerDigits + 4; ++i) {
    // A decimal the number does not have counts as 0, so the result is scaled by 10000 in any
    // case: 12.5 collects 1, 2, 5, 0, 0, 0 and gives 125000.
    int32_t digit = i < integerDigits || i - integerDigits < places ? BcdDigit(bcd, i) : 0;
    // Tested before multiplying, against 2^63, the largest magnitude a negative value can have.
    // After an overflow the magnitude stops growing but stays non-zero, so the sign taken from it
    // below is still right.
    if (magnitude > (Limit - static_cast<uint64_t>(digit)) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + static_cast<uint64_t>(digit);
  }
  bool negative = BcdIsNegative(bcd) && magnitude != 0;
  // 2^63 itself fits with a minus sign and not without one.
  if (!negative && magnitude == Limit) overflow = true;
  int64_t value;
  if (overflow)
    value = negative ? INT64_MIN : INT64_MAX;
  else
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  // Cuts value in place to the target's scale when errors are ignored, so it has to come before
  // the store.
  bool scaleFailed = CheckBcdScale(value, destLen, destScale, ignoreConvertErrors) != csSuccess;
  if (!scaleFailed || ignoreConvertErrors) Store<int64_t>(dest, value);
  // If several problems apply, the range outranks dropped decimals, and these outrank the scale.
  if (overflow) return csValueOutOfRange;
  if (cut) return csFractionTruncated;
  if (scaleFailed) return csInvalidValueScale;
  return csSuccess;
}

namespace {

// The largest number of the precision and scale, with the sign asked for.
TBcd LargestBcd(int32_t precision, int32_t scale, bool negative) {
  // No digits at all leave zero as the one possible value.
  if (precision == 0) return ZeroBcd();
  scale = std::clamp(scale, 0, MaxFMTBcdFractionSize);
  std::string text = negative ? "-" : "";
  // Precision 5 and scale 2 give "999.99"; precision 2 and scale 2 leave no integer digit, so a 0
  // is put before the separator: "0.99".
  int32_t integerDigits = precision - scale;
  text.append(integerDigits < 1 ? 1 : static_cast<size_t>(std::min(integerDigits, MaxFMTBcdFractionSize)),
              integerDigits < 1 ? '0' : '9');
  const TFormatSettings& settings = DefaultFormatSettings();
  if (scale > 0) {
    // Must be the separator of the settings used for parsing below.
    text += settings.DecimalSeparator;
    text.append(static_cast<size_t>(scale), '9');
  }
  TBcd bcd;
  if (!TryStrToBcd(text, bcd, settings)) return ZeroBcd();
  return bcd;
}

}  // namespace

TConvertStatus TDataConverters::FitFMTBCDToFMTBCD(const TBcd& source, void* dest, int32_t destLen,
                                                  int32_t destScale, bool ignoreConvertErrors) {
  // A target without length and scale takes the record byte for byte, without a validity check, so
  // even a record that is no decimal is passed on.
  if (!(destLen > 0 || destScale > 0)) {
    Store<TBcd>(dest, source);
    return csSuccess;
  }
  if (!IsValidBcd(source)) return csInvalidNumericValue;
  TBcd number = source;
  TConvertStatus status = csSuccess;
  // The scale is handled before the precision, because fewer decimals also mean fewer digits:
  // 123.456 has six digits, too many for precision 5, but fits once it is limited to two decimals.
  if (destScale >= 0 && LxFunctions::BcdScale(number) > destScale) {
    status = csInvalidValueScale;
    if (!ignoreConvertErrors) return status;
    // The integer digits are kept in full, so this step gives up decimals and nothing else.
    int32_t integerDigits = number.Precision - BcdPlaces(number);
    TBcd cut;
    (void)LxFunctions::NormalizeBcd(number, cut, integerDigits + destScale, destScale);
    number = cut;
  }
  if (destLen >= 0 && LxFunctions::BcdPrecision(number) > destLen) {
    // Replaces an earlier scale status, since the number itself did not fit.
    status = csValueOutOfRange;
    if (!ignoreConvertErrors) return status;
    // The substitute keeps the sign of the number and is the value furthest from zero that the
    // target allows.
    number = LargestBcd(destLen, destScale, BcdIsNegative(number));
  }
  Store<TBcd>(dest, number);
  return status;
}

// ---------------------------------------------------------------------------
// GUIDs and timestamps

namespace {
constexpr const char* ZeroGuidText = "{00000000-0000-0000-0000-000000000000}";
}

TConvertStatus TDataConverters::TextToGuid(const std::string& text, int32_t& sourceLen, void* dest,
                                           int32_t& destLen, bool ignoreConvertErrors) {
  std::string guid = Trim(text);
  // Braces are optional in the text, and each is added if missing. A text of one character or none
  // is left alone and fails the parse.
  if (guid.size() > 1) {
    if (guid.front() != '{') guid.insert(guid.begin(), '{');
    if (guid.back() != '}') guid.push_back('}');
  }
  TConvertStatus status = csSuccess;
  TGUID parsed;
  if (!TryStrToGuid(guid, parsed)) {
    status = csInvalidGuidValue;
    if (!ignoreConvertErrors) return status;
    guid = ZeroGuidText;
  }
  sourceLen = static_cast<int32_t>(guid.size());
  // The caller's destLen is replaced, not obeyed: dest must hold 38 characters and the terminator
  // that WriteAStr adds.
  destLen = 38;
  // What is stored is the text itself with its braces, not a new rendering of parsed, so upper and
  // lower case stay as given.
  TConvertStatus written = WriteAStr(guid.data(), 0, sourceLen, dest, 0, destLen, ignoreConvertErrors);
  return status != csSuccess ? status : written;
}

TConvertStatus TDataConverters::ValidateSQLTimeStamp(TSQLTimeStamp& ts) {
  bool valid = true;
  // A date of all zeros is valid and means a record with just a time. If any part is set, the
  // whole date must exist in the calendar, so 30 February is refused.
  if (ts.Year != 0 || ts.Month != 0 || ts.Day != 0)
    valid = ts.Year != 0 && ts.Month >= 1 && ts.Month <= 12 && ts.Day >= 1 && ts.Day <= DaysInAMonth(ts.Year, ts.Month);
  // Seconds end at 59, so a leap second is invalid. Fractions are not looked at; a caller that
  // needs them below one second has to test that itself.
  if (valid && (ts.Hour != 0 || ts.Minute != 0 || ts.Second != 0))
    valid = ts.Hour <= 23 && ts.Minute <= 59 && ts.Second <= 59;
  if (valid) return csSuccess;
  // The invalid record is replaced whatever the error setting, so a caller that ignores errors can
  // go on with ts as it is.
  ts = ::DateTimeToSQLTimeStamp(0);
  return csInvalidSQLTimeStampValue;
}

TConvertStatus TDataConverters::TextToGuidBytes(const void* source, int32_t sourceLen, bool ignoreConvertErrors,
                                                int32_t destLen, void* dest) {
  if (destLen < 16) {
    // The destination cannot hold a GUID: zeros with ignoreConvertErrors,
    // and the status in either case.
    if (ignoreConvertErrors && destLen > 0) std::memset(dest, 0, static_cast<size_t>(destLen));
    return csBinaryTooLong;
  }
  std::string text(static_cast<const char*>(source), static_cast<size_t>(std::max(sourceLen, 0)));
  // Skips the opening brace and takes the 36 characters of the GUID, which leaves the closing
  // brace out.
  if (!text.empty() && text.front() == '{') text = text.substr(1, 36);
  std::erase(text, '-');
  // Starts as zeros, so a text with fewer than 32 digits leaves the remaining bytes zero. The
  // bytes follow the order of the digits in the text.
  uint8_t bytes[16] = {};
  HexToBinA(text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), 32)), bytes, 16);
  std::memcpy(dest, bytes, sizeof bytes);
  return csSuccess;
}

// data points into the variant or into what it holds, so it is usable just as long as v lives and
// is not changed. Nothing is copied.
TConvertStatus TDataConverters::VariantDataPtr(const Variant& v, const void*& data, int32_t& size) {
  const TVarData& d = v.Data();
  data = nullptr;
  size = 0;
  TVarType type = d.VType;
  // The size of an array is the element size times the element count of every dimension: 3 by 4
  // elements of 4 bytes give 48.
  if (type & varArray) {
    if (type & varByRef) return csInvalidDataMapping;
    const TVarArray* array = d.VArray;
    TVarType element = type & varTypeMask;
    // Elements that hold pointers (texts, variants) have no byte form.
    if (!array || element == varOleStr || element == varUString || element == varString || element == varVariant ||
        element == varDispatch || element == varUnknown)
      return csInvalidDataMapping;
    int64_t bytes = static_cast<int64_t>(array->ElementSize);
    for (int32_t dim = 0; dim < array->DimCount; ++dim) bytes *= array->Bounds[dim].ElementCount;
    data = array->Data;
    size = Clamp32(bytes);
    return csSuccess;
  }
  switch (type) {
    // Both succeed with a null pointer and size 0, so a caller must check size before it reads
    // data.
    case varEmpty:
    case varNull:
      return csSuccess;
    // Types of the same width share a case, because just the address is taken and the sign or
    // meaning of the bits does not matter.
    case varSmallint:
    case varWord:
      data = &d.VSmallInt;
      size = 2;
      return csSuccess;
    case varInteger:
    case varLongWord:
    case varSingle:
      data = &d.VInteger;
      size = 4;
      return csSuccess;
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
    case varUInt64:
      data = &d.VInt64;
      size = 8;
      return csSuccess;
    case varBoolean:
    case varShortInt:
    case varByte:
      data = &d.VByte;
      size = 1;
      return csSuccess;
    case varOleStr:
    case varUString:
      // The size includes the terminator: "ab" gives (2 + 1) * 2 = 6 bytes. An empty text gives a
      // null pointer and size 0 rather than a lone terminator.
      if (!d.VOleStr->empty()) {
        data = d.VOleStr->c_str();
        size = Clamp32((static_cast<int64_t>(d.VOleStr->size()) + 1) * 2);
      }
      return csSuccess;
    case varString:
      // Counted like the wide text, with its terminator, but in single bytes: "ab" gives 3.
      if (!d.VString->empty()) {
        data = d.VString->c_str();
        size = Clamp32(static_cast<int64_t>(d.VString->size()) + 1);
      }
      return csSuccess;
    // Plain values held by reference end here too, since the varByRef bit keeps their type from
    // matching a case.
    default:
      return csInvalidDataMapping;
  }
}

// ---------------------------------------------------------------------------
// Steps shared by the families

TConvertStatus TDataConverters::WriteMemoText(TConvertInfo& info, const void* text, int32_t textLen,
                                              TMemoKind kind) {
  // Lengths and offsets count characters of the given kind, not bytes. Unlike WriteTextValue, this
  // method applies info.SourceOffset to the text.
  if (info.SourceOffset < 0 || info.DestOffset < 0) return csInvalidDataMapping;
  int64_t rest = static_cast<int64_t>(textLen) - info.SourceOffset;
  info.SourceLen = Clamp32(rest);
  if (rest < 0) {
    // An offset beyond the text: nothing to write, the memo stays.
    info.DestLen = info.DestOffset;
    return csSuccess;
  }
  // As in WriteBlob, a DestLen of 0 or less sets no limit.
  int64_t room = info.DestLen > 0 ? static_cast<int64_t>(info.DestLen) - info.DestOffset : info.DestLen;
  TConvertStatus status = csSuccess;
  int64_t count;
  if (room > 0 && room < rest) {
    status = csStringTooLong;
    info.DestLen = Clamp32(room);
    if (!info.IgnoreConvertErrors) return status;
    count = room;
  } else {
    count = rest;
  }
  TBlob* blob = BlobAt(info.Dest);
  if (kind != TMemoKind::Raw) {
    bool unicode = kind == TMemoKind::Unicode;
    // An empty memo takes on the encoding of the text, while a filled one must already have it.
    // The test runs before Clear, so it holds even for a write at offset 0 that replaces
    // everything. Raw text skips it and leaves the flag alone.
    if (blob->GetSize() == 0)
      blob->SetIsUnicode(unicode);
    else if (blob->GetIsUnicode() != unicode)
      InternalError(unicode ? "A Unicode blob was expected" : "An 8-bit blob was expected", __LINE__);
  }
  // Raw text counts in two-byte units like Unicode text.
  int64_t unit = kind == TMemoKind::Ansi ? 1 : 2;
  blob->MarkCached();
  // Offset 0 starts a new content; later pieces are added behind it at their own offsets.
  if (info.DestOffset == 0) blob->Clear();
  if (count > 0)
    blob->Write(info.DestOffset * unit, count * unit,
                static_cast<const uint8_t*>(text) + static_cast<int64_t>(info.SourceOffset) * unit);
  info.DestLen = Clamp32(count + info.DestOffset);
  return status;
}

TConvertStatus TDataConverters::WriteValueBytes(TConvertInfo& info, const void* bytes, int32_t count,
                                                uint16_t targetType) {
  // Set first, so the caller learns the full size of the value even when it does not fit.
  info.SourceLen = count;
  switch (targetType) {
    case dtBytes:
    case dtVarBytes: {
      TConvertStatus status = csSuccess;
      int32_t n = count;
      // Fixed-size values go to the start of the record; DestOffset is not applied. DestLen is the
      // room for the data, with the length word of dtVarBytes coming on top of it.
      if (count > info.DestLen) {
        status = csBinaryTooLong;
        if (!info.IgnoreConvertErrors) return status;
        // A negative DestLen must not reach memcpy, where it would become a huge unsigned size.
        n = std::max(info.DestLen, 0);
      }
      auto* d = static_cast<uint8_t*>(info.Dest);
      if (targetType == dtVarBytes) {
        WriteSlotWord(d, static_cast<uint16_t>(n));
        d += SizeOfLengthWord;
      }
      std::memcpy(d, bytes, static_cast<size_t>(n));
      return status;
    }
    case dtExtBytes:
      // This case passes info.DestLen itself, so it comes back as the length written; the two
      // cases below pass a copy and leave info.DestLen unchanged.
      return WriteExtBytes(info.StringHeap, bytes, 0, info.SourceLen, info.Dest, 0, info.DestLen,
                           info.IgnoreConvertErrors);
    case dtExtVarBytes: {
      int32_t destLen = info.DestLen;
      return WriteExtVarBytes(info.StringHeap, bytes, 0, info.SourceLen, info.Dest, 0, destLen,
                              info.IgnoreConvertErrors);
    }
    case dtBlob: {
      int32_t destLen = info.DestLen;
      return WriteBlob(bytes, 0, info.SourceLen, info.Dest, 0, destLen, info.IgnoreConvertErrors);
    }
    default:
      InternalError("Not a byte data type", __LINE__);
  }
}

TConvertStatus TDataConverters::WriteTextValue(TConvertInfo& info, const char* text, int32_t len,
                                               uint16_t targetType) {
  switch (targetType) {
    case dtString:
      // The source offset passed on is 0 because the text is already the piece to write;
      // DestOffset still applies, and info.DestLen comes back as the length reached.
      info.SourceLen = len;
      return WriteAStr(text, 0, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, info.IgnoreConvertErrors);
    case dtExtString:
      info.SourceLen = len;
      return WriteExtAStr(info.StringHeap, text, 0, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                          info.IgnoreConvertErrors);
    case dtWideString:
    case dtExtWideString: {
      // Number text is ASCII: widened on the stack; other text converted.
      char16_t small[64];
      std::u16string wide;
      const char16_t* units = small;
      int32_t n = len;
      // For ASCII one byte is one unit, so a short text is widened without allocating a string.
      // len must be the real length here: a negative one is not measured as it is for the 8-bit
      // targets.
      bool ascii = len <= 64 && std::all_of(text, text + len, [](char c) { return static_cast<uint8_t>(c) < 0x80; });
      if (ascii) {
        std::copy(text, text + len, small);
      } else {
        // UTF-8 may need fewer units than bytes, so n is taken anew from the converted text.
        wide = Utf8ToUtf16(std::string_view(text, static_cast<size_t>(len)));
        units = wide.data();
        n = Clamp32(static_cast<int64_t>(wide.size()));
      }
      return WriteWideTextValue(info, units, n, targetType);
    }
    default:
      InternalError("Not a text data type", __LINE__);
  }
}

TConvertStatus TDataConverters::WriteWideTextValue(TConvertInfo& info, const char16_t* text, int32_t len,
                                                   uint16_t targetType) {
  switch (targetType) {
    case dtWideString:
      info.SourceLen = len;
      return WriteWStr(text, 0, info.SourceLen, info.Dest, info.DestOffset, info.DestLen, info.IgnoreConvertErrors);
    case dtExtWideString:
      info.SourceLen = len;
      return WriteExtWStr(info.StringHeap, text, 0, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                          info.IgnoreConvertErrors);
    case dtString:
    case dtExtString: {
      // For the 8-bit targets the text is converted to UTF-8, and DestLen then limits bytes. The
      // two methods call each other, but each passes on just the targets the other writes
      // directly, so it ends after one step.
      std::string utf8 = Utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(std::max(len, 0))));
      return WriteTextValue(info, utf8.data(), Clamp32(static_cast<int64_t>(utf8.size())), targetType);
    }
    default:
      InternalError("Not a text data type", __LINE__);
  }
}
