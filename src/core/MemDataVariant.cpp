// TData: field values as variants.
//
// Writes convert at the width of the target and refuse what it cannot hold:
// a number or a number text outside the field's range is a conversion error
// (EConvertError), never a narrowed value; text longer than the field
// raises instead of being cut; a Boolean is true for any non-zero number.
#include <cfloat>
#include <cmath>
#include <memory>

#include "core/CLRClasses.h"
#include "core/LxFunctions.h"
#include "core/LxTimeStamp.h"
#include "core/MemData.h"
#include "core/MemUtils.h"
#include "platform/FmtBcd.h"
#include "platform/FormatSettings.h"
#include "platform/ScopeGuard.h"
#include "platform/Unicode.h"

namespace {

// GetDataAsVariant answers this for a dtGuid slot of length zero, so such a value reads as a
// well-formed GUID text instead of an empty string.
const char* const ZeroGuidText = "{00000000-0000-0000-0000-000000000000}";

// Raised where a kind of variant has no conversion to the field. Being noreturn, it lets callers
// end an if-chain with it and leave the result unassigned on that path.
[[noreturn]] void RefuseWrite() { throw EConvertError("Cannot convert type"); }

// The variant a by-reference variant (varByRef | varVariant) refers to.
const Variant& Target(const Variant& v) {
  // Follows at most 32 links, so a variant that refers to itself cannot loop forever. A null
  // pointer ends the walk at the reference itself. The result refers to storage that the caller's
  // variant owns or points to and must not outlive it.
  const Variant* cur = &v;
  for (int depth = 0; depth < 32 && cur->VType() == (varByRef | varVariant) && cur->Data().VPointer; ++depth)
    cur = static_cast<const Variant*>(cur->Data().VPointer);
  return *cur;
}

// The bytes of a one-dimensional byte array; false for any other variant.
bool ByteArrayOf(const Variant& v, const uint8_t*& data, int64_t& count) {
  // Copies nothing: data points into the array's own storage and is usable only while the variant
  // stays unchanged. On false, data and count are left unset.
  const Variant& t = Target(v);
  // Dropping varByRef lets an array held by reference pass the same test as one held by value.
  const TVarType type = t.VType() & ~varByRef;
  if (!(type & varArray) || (type & varTypeMask) != varByte) return false;
  const TVarArray* array = GetVarArrayDataPtr(t);
  // One dimension is required because count comes from Bounds[0] alone.
  if (!array || array->DimCount != 1) return false;
  data = static_cast<const uint8_t*>(array->Data);
  count = array->Bounds[0].ElementCount;
  return true;
}

// The unique_ptr holds the record until release() passes the pointer to the variant. If the
// constructor raises on a bad tso, no variant has been touched yet.
Variant SQLTimeStampOffsetVariant(const TSQLTimeStampOffset& tso) {
  std::unique_ptr<TSQLTimeStampOffsetData> data(new TSQLTimeStampOffsetData(tso));  // checks tso
  Variant v;
  v.Data().VPointer = data.release();
  v.Data().VType = VarSQLTimeStampOffset();
  return v;
}

// The type codes of the two timestamp kinds come from function calls, so they are compared here
// and not used as case labels.
bool IsSQLTimeStampVariant(const Variant& v) { return Target(v).VType() == VarSQLTimeStamp(); }
bool IsSQLTimeStampOffsetVariant(const Variant& v) { return Target(v).VType() == VarSQLTimeStampOffset(); }

// Call only after IsSQLTimeStampOffsetVariant answered true: the cast does not check the variant's
// type.
const TSQLTimeStampOffset& OffsetRecordOf(const Variant& v) {
  return static_cast<const TSQLTimeStampOffsetData*>(Target(v).Data().VPointer)->GetTimeStamp();
}

// Keeps the clock fields and drops the offset without shifting the time: 10:00 at +02:00 becomes
// 10:00, not 08:00.
TSQLTimeStamp TimeStampPartOf(const TSQLTimeStampOffset& tso) {
  return TSQLTimeStamp{tso.Year, tso.Month, tso.Day, tso.Hour, tso.Minute, tso.Second, tso.Fractions};
}

std::string TrimmedText(const char* text, int32_t len) {
  std::string s;
  TrimRightToStrA(text, len, s);
  return s;
}

std::u16string TrimmedWideText(const char16_t* text, int32_t len) {
  std::u16string s;
  TrimRightToStrW(text, len, s);
  return s;
}

// ---- integers of a given width ----

struct TIntRange {
  // 128 bits, because no 64-bit type holds both INT64_MIN and UINT64_MAX. Every range check can
  // then compare plain signed numbers.
  __int128 Min;
  __int128 Max;
  const char* Name;
};

const TIntRange RangeInt8{INT8_MIN, INT8_MAX, "Int8"};
const TIntRange RangeUInt8{0, UINT8_MAX, "UInt8"};
const TIntRange RangeInt16{INT16_MIN, INT16_MAX, "Int16"};
const TIntRange RangeUInt16{0, UINT16_MAX, "UInt16"};
const TIntRange RangeInt32{INT32_MIN, INT32_MAX, "Int32"};
const TIntRange RangeUInt32{0, UINT32_MAX, "UInt32"};
const TIntRange RangeInt64{INT64_MIN, INT64_MAX, "Int64"};
const TIntRange RangeUInt64{0, static_cast<__int128>(UINT64_MAX), "UInt64"};
// Spans both 64-bit types. The Boolean write uses it, where only zero or non-zero matters and no
// integer should be refused for its size.
const TIntRange RangeAny{INT64_MIN, static_cast<__int128>(UINT64_MAX), "Integer"};

// The second branch is right only for INT64_MAX + 1 to UINT64_MAX. The caller passes values read
// from a signed or unsigned 64-bit integer, so nothing else reaches it.
std::string Int128ToStr(__int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return IntToStr(static_cast<int64_t>(v));
  return UIntToStr(static_cast<uint64_t>(v));
}

[[noreturn]] void OutOfRange(const std::string& valueText, const TIntRange& range) {
  throw EConvertError(Format("%s is out of range for a field of type %s", valueText, std::string(range.Name)));
}

// The integer a text names, read at the full 64-bit width.
__int128 ParseIntegerText(const std::string& text) {
  // Signed comes first so that negative text is accepted. The unsigned attempt serves the upper
  // half: "9223372036854775808" is one above INT64_MAX, fails the first parse and passes the
  // second.
  int64_t s;
  if (TryStrToInt64(text, s)) return s;
  uint64_t u;
  if (TryStrToUInt64(text, u)) return u;
  throw EConvertError(Format("\"%s\" is an invalid integer", text));
}

// The integer value of a variant for a field of the range. Text is parsed;
// numbers (with anyVariant: any variant the platform converts to an
// integer) are taken at full width, floats rounded by the platform.
__int128 IntegerForField(const Variant& value, const TIntRange& range, bool anyVariant) {
  __int128 result;
  // Text is tested before the numeric check, so number text is accepted whatever anyVariant says.
  // For a dtUInt8 field, "300" parses to 300, exceeds 255 and raises with the text quoted.
  if (VarIsStr(value)) {
    const std::string text = VarToStr(value);
    result = ParseIntegerText(text);
    if (result < range.Min || result > range.Max) OutOfRange("\"" + text + "\"", range);
    return result;
  }
  if (!anyVariant && !VarIsNumeric(value)) RefuseWrite();
  const Variant& t = Target(value);
  try {
    // An unsigned 64-bit variant is read with AsUInt64, since values above INT64_MAX do not fit
    // the signed read.
    result = t.VType() == varUInt64 ? static_cast<__int128>(t.AsUInt64()) : static_cast<__int128>(t.AsInt64());
  } catch (const EVariantOverflowError&) {
    // A value too big even for 64 bits, such as the float 1e30, overflows in the platform's
    // conversion. It is reported with the same range error as a value that is merely too big for
    // the field.
    OutOfRange(VarToStr(value), range);
  }
  if (result < range.Min || result > range.Max) OutOfRange(Int128ToStr(result), range);
  return result;
}

// ---- floats ----

// The float of a variant for a float field: integers unrounded, floats and
// number text rounded to the scale unless noRound.
double FloatForField(const Variant& value, int32_t scale, bool noRound) {
  // Integers return before the rounding step, so scale has no effect on them. Above 2^53 the
  // double may hold only the nearest representable value.
  if (VarIsOrdinal(value)) {
    const Variant& t = Target(value);
    return t.VType() == varUInt64 ? static_cast<double>(t.AsUInt64()) : static_cast<double>(t.AsInt64());
  }
  double d;
  if (VarIsFloat(value))
    d = Target(value).AsDouble();
  else if (VarIsStr(value))
    d = StrToFloat(VarToStr(value), DefaultFormatSettings());
  else
    RefuseWrite();
  return noRound ? d : RoundToScale(d, scale);
}

float SingleForField(const Variant& value, int32_t scale, bool noRound) {
  // Unrounded text is parsed straight to float. Going through double would round twice and could
  // end on a neighbouring float.
  if (noRound && VarIsStr(value)) {
    const std::string text = VarToStr(value);
    float f;
    if (!TryStrToFloat(text, f, DefaultFormatSettings()))
      throw EConvertError(Format("\"%s\" is an invalid floating point value", text));
    return f;
  }
  if (noRound && Target(value).VType() == varSingle) return Target(value).AsSingle();
  const double d = FloatForField(value, scale, noRound);
  // Compared as a double before the cast, because casting a finite double beyond the float range
  // is undefined. 1e39 raises, FLT_MAX being about 3.4e38, while infinities and NaN skip the test
  // and are stored as such.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
    throw EConvertError(Format("%s is out of range for a field of type Single", FloatToStr(d)));
  return static_cast<float>(d);
}

long double ExtendedForField(const Variant& value, int32_t scale, bool noRound) {
  // Integers are converted directly and not through FloatForField, whose double is exact only up
  // to 2^53.
  if (VarIsOrdinal(value)) {
    const Variant& t = Target(value);
    return t.VType() == varUInt64 ? static_cast<long double>(t.AsUInt64()) : static_cast<long double>(t.AsInt64());
  }
  if (noRound) {
    if (VarIsStr(value)) return StrToExtended(VarToStr(value), DefaultFormatSettings());
    if (VarIsFloat(value)) return Target(value).AsExtended();
    RefuseWrite();
  }
  // With rounding the value passes through a double, so the result has no more than double
  // precision. Only the noRound path keeps the extra digits.
  return FloatForField(value, scale, false);
}

// ---- dates ----

TDateTime DateTimeForField(const Variant& value) {
  // The two timestamp kinds are tested first because they need their own conversion to a day
  // number. What is neither a timestamp nor text goes to the platform's AsDateTime.
  if (IsSQLTimeStampVariant(value)) return SQLTimeStampToDateTime(VarToSQLTimeStamp(Target(value)));
  if (IsSQLTimeStampOffsetVariant(value)) return SQLTimeStampToDateTime(TimeStampPartOf(OffsetRecordOf(value)));
  if (VarIsStr(value)) {
    const std::string text = VarToStr(value);
    double d;
    // Text that is a plain number is taken as a day count before it is tried as a date: "1.5"
    // gives 1.5, noon of the day after day zero.
    if (TryStrToFloat(text, d, DefaultFormatSettings())) return d;
    return StrToDateTime(text, DefaultFormatSettings());
  }
  return Target(value).AsDateTime();
}

TSQLTimeStamp SQLTimeStampForField(const Variant& value) {
  TSQLTimeStamp ts;
  if (IsSQLTimeStampOffsetVariant(value)) {
    ts = TimeStampPartOf(OffsetRecordOf(value));
  } else if (VarIsStr(value)) {
    const std::string text = VarToStr(value);
    // Unlike DateTimeForField, number text is not taken as a day count here; the text must parse
    // as a timestamp.
    if (!TryStrToSQLTimeStamp(text, ts)) throw EConvertError(Format("\"%s\" is not a valid timestamp", text));
  } else if (VarIsNumeric(value) && !VarIsOrdinal(value)) {
    // Only non-integer numbers are read as day counts here. Integers fall through to
    // VarToSQLTimeStamp with the remaining kinds.
    ts = DateTimeToSQLTimeStamp(Target(value).AsDouble());
  } else {
    ts = VarToSQLTimeStamp(Target(value));
  }
  // A single check after the branches covers every source, including fields copied from an offset
  // record, so callers receive a checked record or an exception.
  CheckSQLTimeStamp(ts);
  return ts;
}

TSQLTimeStampOffset SQLTimeStampOffsetForField(const Variant& value) {
  if (IsSQLTimeStampOffsetVariant(value)) {
    TSQLTimeStampOffset tso = OffsetRecordOf(value);
    CheckSQLTimeStampOffset(tso);
    return tso;
  }
  // A value without an offset is local time: it gets the local offset in
  // force at its own instant.
  const TSQLTimeStamp ts = SQLTimeStampForField(value);
  TSQLTimeStampOffset tso{ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, ts.Fractions, 0, 0};
  // A null timestamp names no instant to look an offset up for, so its offset stays zero.
  if (!IsSQLTimeStampNull(ts)) {
    const int32_t seconds = GetUtcOffsetAtLocalTime(true, SQLTimeStampToDateTime(ts));
    // The offset is kept in whole minutes: 19800 seconds become 330, that is 5 hours 30 minutes.
    SetSQLTimeStampOffsetMinutes(tso, seconds / 60);
  }
  CheckSQLTimeStampOffset(tso);
  return tso;
}

// The slot may hold no blob, so callers test the result: GetDataAsVariant answers Null for it,
// PutDataAsVariant asserts.
TBlob* SlotBlob(const void* valuePtr) {
  return static_cast<TBlob*>(TSharedObject::FromHandle(ReadSlotPointer(valuePtr)));
}

}  // namespace

// Turns one slot, or a detached copy of one, into a variant. len counts char16_t units for wide
// text and bytes for narrow text and byte types; numeric and date types ignore it. For the dtExt
// types valuePtr addresses a pointer to the data, not the data. Null flags are not looked at here:
// the callers deal with them first.
void TData::GetDataAsVariant(const void* valuePtr, int32_t len, uint16_t dataType, uint16_t, bool, bool fixed,
                             Variant& value, bool useOldValue) {
  const auto* p = static_cast<const uint8_t*>(valuePtr);
  const bool trim = fixed ? FTrimFixedChar : FTrimVarChar;
  // A negative length would turn into a huge count in the size_t casts below.
  if (len < 0) len = 0;
  switch (dataType) {
    case dtString:
    case dtExtString: {
      const char* text = dataType == dtExtString ? static_cast<const char*>(ReadSlotPointer(p))
                                                 : reinterpret_cast<const char*>(p);
      // A missing heap buffer reads as empty text, not as Null.
      if (!text) len = 0;
      value = trim ? Variant(TrimmedText(text ? text : "", len)) : Variant(std::string(text ? text : "", static_cast<size_t>(len)));
      return;
    }
    case dtWideString:
    case dtExtWideString: {
      const char16_t* text = dataType == dtExtWideString ? static_cast<const char16_t*>(ReadSlotPointer(p))
                                                         : reinterpret_cast<const char16_t*>(p);
      if (!text) len = 0;
      value = trim ? Variant(TrimmedWideText(text ? text : u"", len))
                   : Variant(std::u16string(text ? text : u"", static_cast<size_t>(len)));
      return;
    }
    case dtInt8:
      value = Variant(ReadSlotValue<int8_t>(p));
      return;
    case dtUInt8:
      value = Variant(ReadSlotValue<uint8_t>(p));
      return;
    case dtInt16:
      value = Variant(ReadSlotValue<int16_t>(p));
      return;
    case dtUInt16:
      value = Variant(ReadSlotValue<uint16_t>(p));
      return;
    case dtInt32:
      value = Variant(ReadSlotValue<int32_t>(p));
      return;
    case dtUInt32:
      value = Variant(ReadSlotValue<uint32_t>(p));
      return;
    case dtInt64:
      // The casts here and for dtUInt64 select the long long overloads, since int64_t is plain
      // long on some platforms.
      value = Variant(static_cast<long long>(ReadSlotValue<int64_t>(p)));
      return;
    case dtUInt64:
      value = Variant(static_cast<unsigned long long>(ReadSlotValue<uint64_t>(p)));
      return;
    case dtBoolean:
      // A Boolean takes a 16-bit word. Any non-zero word reads as true, although PutDataAsVariant
      // stores only 1 or 0.
      value = Variant(ReadSlotValue<int16_t>(p) != 0);
      return;
    case dtSingle:
      value = Variant(ReadSlotValue<float>(p));
      return;
    case dtFloat:
    case dtCurrency:
      value = Variant(ReadSlotValue<double>(p));
      return;
    case dtExtended: {
      // The slot holds 10 bytes while a long double may be larger in memory. Zeroing x first gives
      // the remaining bytes a defined value. The variant receives a double, so extra precision is
      // lost on reading.
      long double x = 0;
      std::memcpy(&x, p, 10);
      value = Variant(static_cast<double>(x));
      return;
    }
    case dtBCD:
      value = VarFromCurrency(ReadSlotValue<int64_t>(p));
      return;
    case dtFMTBCD:
      value = VarFMTBcdCreate(ReadSlotValue<TBcd>(p));
      return;
    case dtDate: {
      // The day comes from a whole-microsecond count, less DateDelta to get back to the day zero
      // of date variants. A value without such a count just has its fraction cut.
      const double dt = ReadSlotValue<double>(p);
      int64_t us;
      value = VarFromDateTime(DateTimeToMicroseconds(dt, us) ? static_cast<double>(us / USecsPerDay - DateDelta)
                                                            : std::trunc(dt));
      return;
    }
    case dtTime: {
      // The remainder of the day as a fraction: 43,200,000,000 microseconds give 0.5, noon. The
      // fallback uses fabs because the time part of a negative date value still counts forward:
      // -1.25 gives 0.25, 06:00.
      const double dt = ReadSlotValue<double>(p);
      int64_t us;
      value = VarFromDateTime(DateTimeToMicroseconds(dt, us) ? static_cast<double>(us % USecsPerDay) /
                                                                   static_cast<double>(USecsPerDay)
                                                             : std::fabs(dt - std::trunc(dt)));
      return;
    }
    case dtDateTime:
      value = VarFromDateTime(RoundDateTimeToMicroseconds(ReadSlotValue<double>(p)));
      return;
    case dtSQLTimeStamp:
      VarSQLTimeStampCreate(value, ReadSlotValue<TSQLTimeStamp>(p));
      return;
    case dtSQLTimeStampOffset:
      value = SQLTimeStampOffsetVariant(ReadSlotValue<TSQLTimeStampOffset>(p));
      return;
    case dtMemo:
    case dtWideMemo:
    case dtBlob: {
      TBlob* blob = SlotBlob(p);
      if (!blob) {
        value = VarNull();
        return;
      }
      // The old value is read by switching the blob itself to its rollback data for the length of
      // this call. A blob already showing that data is left alone, so the guard undoes only a
      // switch made here.
      const bool switched = useOldValue && blob->HasRollback() && blob->GetData() != blob->GetRollbackData();
      if (switched) blob->UseRollbackData(true);
      // Restores the current data even when reading the blob raises. Otherwise every later reader
      // of the blob would see the old value.
      auto showCurrent = OnScopeExit([blob, switched] {
        if (switched) blob->UseRollbackData(false);
      });
      // Tested after the switch, so an old value that was null is reported as Null even if the
      // current one is not.
      if (blob->GetIsNull())
        value = VarNull();
      else if (dataType == dtMemo)
        value = Variant(blob->ReadAnsiText());
      else if (dataType == dtWideMemo)
        value = Variant(blob->ReadWideText());
      else {
        std::vector<uint8_t> bytes = blob->GetAsBytes();
        value = BytesToVarArray(bytes.data(), bytes.size());
      }
      return;
    }
    case dtVariant: {
      auto* obj = static_cast<TVariantObject*>(TSharedObject::FromHandle(ReadSlotPointer(p)));
      // A slot without an object gives an empty variant, whereas a missing blob gives Null.
      value = obj ? obj->GetValue() : Variant();
      return;
    }
    case dtBytes:
    case dtVarBytes:
      value = BytesToVarArray(p, static_cast<size_t>(len));
      return;
    case dtExtVarBytes: {
      const void* bytes = ReadSlotPointer(p);
      // Without a buffer the result is an empty byte array, whatever len says.
      value = BytesToVarArray(bytes, bytes ? static_cast<size_t>(len) : 0);
      return;
    }
    case dtGuid:
      value = len == 0 ? Variant(ZeroGuidText) : Variant(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len)));
      return;
    default:
      // Codes with no case above, such as dtFixedChar, dtExtBytes, dtObject, dtArray and dtCursor,
      // end here.
      throw EConvertError("Cannot convert type " + std::to_string(dataType));
  }
}

// Converts and stores one value but leaves the null and changed flags to PutFieldAsVariant.
// lengthPtr is null for a slot without a length word. lengthLimit counts characters for text,
// bytes for byte data, and is the slot size for the one-byte integers. Numbers, dates and text are
// converted and checked before the slot is written, so a refused value leaves the old one in
// place.
void TData::PutDataAsVariant(void* valuePtr, void* lengthPtr, uint16_t dataType, int32_t lengthLimit,
                             int32_t scale, bool, const Variant& value, bool noRound) {
  auto* p = static_cast<uint8_t*>(valuePtr);
  auto setLength = [&](int64_t n) {
    if (lengthPtr) WriteSlotWord(lengthPtr, static_cast<uint16_t>(n));
  };
  auto checkLength = [&](int64_t n, int64_t limit) {
    if (n > limit)
      throw EConvertError(Format("A value of length %s is too long for a field of length %s", std::to_string(n),
                                 std::to_string(limit)));
  };
  try {
    switch (dataType) {
      case dtString:
      case dtExtString:
      case dtGuid: {
        const std::string text = VarToStr(value);
        // The length word has 16 bits, so 65535 is the ceiling even for a field declared longer.
        checkLength(static_cast<int64_t>(text.size()), std::min(lengthLimit, 65535));
        const int32_t n = static_cast<int32_t>(text.size());
        if (dataType == dtExtString) {
          // The new buffer is allocated and stored before the old one is released. If the
          // allocation raises, the slot still refers to its old text.
          void* buf = FStringHeap->AllocStr(text.data(), n);
          void* old = ReadSlotPointer(p);
          WriteSlotPointer(p, buf);
          FStringHeap->DisposeBuf(old);
        } else {
          std::memcpy(p, text.data(), text.size());
          // The terminator follows the text, so an inline slot needs lengthLimit + 1 bytes to hold
          // a value of full length.
          p[n] = 0;
        }
        setLength(n);
        return;
      }
      case dtWideString:
      case dtExtWideString: {
        const std::u16string text = VarToWideStr(value);
        checkLength(static_cast<int64_t>(text.size()), std::min(lengthLimit, 65535));
        const int32_t n = static_cast<int32_t>(text.size());
        if (dataType == dtExtWideString) {
          void* buf = FStringHeap->AllocWideStr(text.data(), n);
          void* old = ReadSlotPointer(p);
          WriteSlotPointer(p, buf);
          FStringHeap->DisposeBuf(old);
        } else {
          std::memcpy(p, text.data(), 2 * text.size());
          // p counts bytes, hence 2 * n. A full-length value needs 2 * lengthLimit + 2 bytes.
          WriteSlotValue<char16_t>(p + 2 * n, 0);
        }
        setLength(n);
        return;
      }
      case dtInt8:
      case dtUInt8: {
        LX_ASSERT(lengthLimit == 1 || lengthLimit == 2, "Assertion failed");
        // int16_t holds both ranges, -128..127 and 0..255. Passing true for anyVariant makes these
        // two types accept any variant the platform can convert, unlike the wider integers.
        const auto v = static_cast<int16_t>(IntegerForField(value, dataType == dtInt8 ? RangeInt8 : RangeUInt8, true));
        p[0] = static_cast<uint8_t>(v);
        // A two-byte slot also gets the high byte, so it reads correctly as a 16-bit number: -2 is
        // stored as FE FF, 200 as C8 00.
        if (lengthLimit == 2) p[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
        return;
      }
      case dtInt16:
        WriteSlotValue<int16_t>(p, static_cast<int16_t>(IntegerForField(value, RangeInt16, false)));
        return;
      case dtUInt16:
        WriteSlotValue<uint16_t>(p, static_cast<uint16_t>(IntegerForField(value, RangeUInt16, false)));
        return;
      case dtInt32:
        WriteSlotValue<int32_t>(p, static_cast<int32_t>(IntegerForField(value, RangeInt32, false)));
        return;
      case dtUInt32:
        WriteSlotValue<uint32_t>(p, static_cast<uint32_t>(IntegerForField(value, RangeUInt32, false)));
        return;
      case dtInt64:
        WriteSlotValue<int64_t>(p, static_cast<int64_t>(IntegerForField(value, RangeInt64, false)));
        return;
      case dtUInt64:
        WriteSlotValue<uint64_t>(p, static_cast<uint64_t>(IntegerForField(value, RangeUInt64, false)));
        return;
      case dtBoolean: {
        bool b;
        // Floats are compared with zero before any integer conversion, which would round 0.2 to 0
        // and store false.
        if (VarIsFloat(value))
          b = Target(value).AsDouble() != 0;
        else if (VarIsOrdinal(value))
          b = IntegerForField(value, RangeAny, false) != 0;
        else if (Target(value).VType() == varBoolean)
          b = Target(value).AsBoolean();
        else if (VarIsStr(value))
          b = StrToBool(VarToStr(value), DefaultFormatSettings());
        else
          RefuseWrite();
        WriteSlotValue<int16_t>(p, b ? 1 : 0);
        return;
      }
      case dtFloat:
      case dtCurrency:
        WriteSlotValue<double>(p, FloatForField(value, scale, noRound));
        return;
      case dtSingle:
        WriteSlotValue<float>(p, SingleForField(value, scale, noRound));
        return;
      case dtExtended: {
        const long double x = ExtendedForField(value, scale, noRound);
        // Exactly 10 bytes, as the read takes. Copying sizeof(long double) could run over the slot
        // that follows.
        std::memcpy(p, &x, 10);
        return;
      }
      case dtDate:
      case dtTime:
      case dtDateTime:
        // All three types store the full date and time. The split happens on reading, where dtDate
        // drops the time and dtTime the day.
        WriteSlotValue<double>(p, DateTimeForField(value));
        return;
      case dtBCD: {
        int64_t scaled;
        // Overflow is caught here so that the message names the value and the type. Other variant
        // errors go on to the handler at the end of the method.
        try {
          scaled = Target(value).AsCurrency();
        } catch (const EVariantOverflowError&) {
          throw EConvertError(Format("%s is out of range for a field of type BCD", VarToStr(value)));
        }
        WriteSlotValue<int64_t>(p, scaled);
        return;
      }
      case dtFMTBCD:
        WriteSlotValue<TBcd>(p, VarToBcd(Target(value)));
        return;
      case dtSQLTimeStamp:
        WriteSlotValue<TSQLTimeStamp>(p, SQLTimeStampForField(value));
        return;
      case dtSQLTimeStampOffset:
        WriteSlotValue<TSQLTimeStampOffset>(p, SQLTimeStampOffsetForField(value));
        return;
      case dtMemo:
      case dtWideMemo:
      case dtBlob: {
        // The slot's blob is changed in place and the reference stays as it is, so a blob must
        // already be there.
        TBlob* blob = SlotBlob(p);
        LX_ASSERT(blob, "Blob of the field is missing");
        const uint8_t* bytes;
        int64_t count;
        // A byte array is stored as raw bytes for all three types, dtWideMemo included. Anything
        // else is written as text, even into dtBlob.
        if (ByteArrayOf(value, bytes, count)) {
          // Clearing first keeps the tail of a longer earlier content from remaining behind the
          // new bytes.
          blob->Clear();
          blob->Write(0, count, bytes);
        } else if (dataType == dtWideMemo) {
          blob->WriteWideText(VarToWideStr(value));
        } else {
          blob->WriteAnsiText(VarToStr(value));
        }
        return;
      }
      case dtVariant: {
        auto* obj = static_cast<TVariantObject*>(TSharedObject::FromHandle(ReadSlotPointer(p)));
        LX_ASSERT(obj, "Variant object of the field is missing");
        obj->SetValue(value);
        return;
      }
      case dtBytes:
      case dtVarBytes: {
        const uint8_t* bytes;
        int64_t count;
        // The condition also fills bytes and count, which the lines below use.
        LX_ASSERT(ByteArrayOf(value, bytes, count), "Invalid VType");
        LX_ASSERT(count <= lengthLimit, "Invalid data size");
        if (count > 0) std::memcpy(p, bytes, static_cast<size_t>(count));
        setLength(count);
        return;
      }
      case dtExtVarBytes: {
        const uint8_t* bytes;
        int64_t count;
        LX_ASSERT(ByteArrayOf(value, bytes, count), "Invalid VType");
        // The length word counts at most 65535 bytes.
        checkLength(count, 65535);
        // The buffer is filled before the slot refers to it, and the old one is released last,
        // once nothing in the slot points to it.
        void* buf = FStringHeap->NewBuf(static_cast<int32_t>(count));
        if (count > 0) std::memcpy(buf, bytes, static_cast<size_t>(count));
        void* old = ReadSlotPointer(p);
        WriteSlotPointer(p, buf);
        FStringHeap->DisposeBuf(old);
        setLength(count);
        return;
      }
      default:
        RefuseWrite();
    }
  } catch (const EVariantError& e) {
    // Variant conversions that fail are conversion errors of the field.
    throw EConvertError(e.GetMessage());
  }
}

// Reads the value in its stored form, whatever type the field is mapped to. GetFieldAsVariant is
// the counterpart that follows the mapping.
void TData::GetFieldAsVariantRaw(TFieldDesc* field, void* recBuf, Variant& value, bool useOldValue) {
  if (GetNull(field, recBuf)) {
    value = VarNull();
    return;
  }
  auto* rec = static_cast<uint8_t*>(recBuf);
  if (field->GetHasParent()) {
    void* valuePtr = nullptr;
    int32_t len = 0;
    bool isBlank = true, owned = true;
    GetChildField(field, recBuf, valuePtr, len, isBlank, owned);
    // A child field may have no value storage even though the null test passed; it then reads as
    // Null.
    if (!valuePtr) {
      value = VarNull();
      return;
    }
    // owned false means GetChildField handed over a temporary buffer that must be freed here. The
    // guard does so even when the conversion raises.
    auto release = OnScopeExit([valuePtr, owned] {
      if (!owned) Marshal::FreeHGlobal(valuePtr);
    });
    GetDataAsVariant(valuePtr, len, field->GetStoredDataType(), field->GetSubDataType(), true, field->GetFixed(),
                     value, useOldValue);
    return;
  }
  // Must come before the length word is used, since GetDataAsVariant takes len as given.
  CheckStoredValueLength(field, recBuf);
  const int32_t len = field->GetHasLength() ? ReadSlotWord(rec + field->GetOffset()) : 0;
  GetDataAsVariant(rec + field->GetDataOffset(), len, field->GetStoredDataType(), field->GetSubDataType(), false,
                   field->GetFixed(), value, useOldValue);
}

namespace {
// A converted copy holds heap-held values inline.
uint16_t InlineType(uint16_t dataType) {
  // Were the type left as it is, GetDataAsVariant would take the first characters of the copy for
  // a pointer and follow it.
  switch (dataType) {
    case dtExtString:
      return dtString;
    case dtExtWideString:
      return dtWideString;
    case dtExtVarBytes:
      return dtVarBytes;
    default:
      return dataType;
  }
}
}  // namespace

void TData::GetFieldAsVariant(TFieldDesc* field, void* recBuf, Variant& value, bool useOldValue, bool mapExtTypes) {
  int32_t len = 0;
  uint16_t dataType;
  bool hasParent, fixed, isNull, owned = true;
  CheckStoredValueLength(field, recBuf);
  // Supplies the address along with the length, type and flags that go with it, after any mapping.
  // owned turns false when the address is a converted copy that this method has to free.
  void* valuePtr = GetFieldValuePtr(recBuf, field, len, dataType, hasParent, fixed, isNull, owned);
  if (isNull || !valuePtr) {
    // The guard is set up only further down, so a copy that came with a null answer is freed here.
    if (valuePtr && !owned) Marshal::FreeHGlobal(valuePtr);
    value = VarNull();
    return;
  }
  // Only a converted copy holds heap-held values inline; the record's own
  // slot holds the heap reference.
  if (mapExtTypes && !owned) dataType = InlineType(dataType);
  auto release = OnScopeExit([valuePtr, owned] {
    if (!owned) Marshal::FreeHGlobal(valuePtr);
  });
  GetDataAsVariant(valuePtr, len, dataType, field->GetSubDataType(), hasParent, fixed, value, useOldValue);
}

// Does for a value given by address what GetFieldAsVariant does for a field of a record. There is
// no null test, so the caller handles Null before the call.
void TData::GetMappedDataAsVariant(TFieldDesc* field, void* valuePtr, int32_t len, Variant& value,
                                   bool useOldValue, bool mapExtTypes) {
  uint16_t dataType = field->GetDataType();
  bool hasParent = field->GetHasParent(), fixed = field->GetFixed(), owned = true;
  // May replace the value with a converted copy and then updates the length, type and flags, so
  // the lines below must use these and not the field's own.
  void* buf = GetMappedDataBuf(field, valuePtr, len, dataType, hasParent, fixed, owned);
  if (mapExtTypes && !owned) dataType = InlineType(dataType);
  auto release = OnScopeExit([buf, owned] {
    if (!owned) Marshal::FreeHGlobal(buf);
  });
  GetDataAsVariant(buf, len, dataType, field->GetSubDataType(), hasParent, fixed, value, useOldValue);
}

void TData::PutFieldAsVariant(TFieldDesc* field, void* recBuf, const Variant& value, bool noRound) {
  // Empty and Null are treated alike, also behind a reference. Setting a field to null counts as a
  // change too, hence the changed flag.
  if (VarIsEmptyOrNull(Target(value))) {
    SetNull(field, recBuf, true);
    SetChanged(field, recBuf, true);
    return;
  }
  if (field->GetHasParent()) {
    void* valuePtr = nullptr;
    int32_t len = 0;
    bool isBlank = true, owned = true;
    GetChildField(field, recBuf, valuePtr, len, isBlank, owned);
    // Without storage for the child nothing is written, and the null and changed flags stay as
    // they were.
    if (!valuePtr) return;
    auto release = OnScopeExit([valuePtr, owned] {
      if (!owned) Marshal::FreeHGlobal(valuePtr);
    });
    PutDataAsVariant(valuePtr, nullptr, field->GetStoredDataType(), field->GetStoredLength(), field->GetScale(), true,
                     value, noRound);
  } else {
    // The record form: the stored type, whatever the field is mapped to.
    const uint16_t type = field->GetStoredDataType();
    // Writing these three types releases the heap buffer the slot refers to, so the record buffer
    // is refreshed before its slot is touched.
    if (type == dtExtString || type == dtExtWideString || type == dtExtVarBytes) RefreshRecBuf(recBuf);
    auto* rec = static_cast<uint8_t*>(recBuf);
    const bool hasLength = field->GetHasLength();
    // A field without a length word passes its slot size as the limit, which is how the one-byte
    // integers learn whether the slot has 1 or 2 bytes.
    PutDataAsVariant(rec + field->GetDataOffset(), hasLength ? rec + field->GetOffset() : nullptr, type,
                     hasLength ? field->GetStoredLength() : field->GetSize(), field->GetScale(), false, value,
                     noRound);
  }
  // The flags change only after the write succeeded. A value that raises leaves the field's null
  // and changed state as it was.
  SetNull(field, recBuf, false);
  SetChanged(field, recBuf, true);
}
