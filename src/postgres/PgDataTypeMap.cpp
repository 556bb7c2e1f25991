// The PostgreSQL database types, the OID table, the PostgreSQL converter
// manager and its converters.
#include "postgres/PgDataTypeMap.h"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "pgvalues/PgGis.h"
#include "pgvalues/PgObjects.h"
#include "platform/Unicode.h"

using namespace DataTypeMapDetail;

namespace {

using C = TDataConverters;
using P = TPgDataConverters;

// Ends in AssertFailed with this unit's name and the caller's line. Because it is [[noreturn]],
// ObjectAt can use its pointer after each check without another branch.
[[noreturn]] void PgInternalError(const char* message, int line) { AssertFailed(message, "PgDataTypeMap", line); }

// ---------------------------------------------------------------------------
// Value objects in their slots

template <class T>
T* ObjectAt(const void* slot) {
  // A null slot and a slot that holds a null handle take the same path, so both end in the
  // internal error on the next line.
  void* handle = slot ? ReadSlotPointer(slot) : nullptr;
  if (!handle) PgInternalError("Value object is not assigned", __LINE__);
  // The class is checked at run time on the object itself. A slot bound to the wrong value type,
  // such as a date where a numeric is expected, gives nullptr here instead of being read as the
  // wrong class.
  auto* obj = dynamic_cast<T*>(TSharedObject::FromHandle(handle));
  if (!obj) PgInternalError("Value object of another class", __LINE__);
  return obj;
}

// ---------------------------------------------------------------------------
// Sources read as UTF-8 text. Heap-held sources are never read beyond
// their buffer; a negative length means zero-terminated.

int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Counts the units in front of the first zero unit and stops at available, so a buffer without a
// terminator is not overrun. available counts units, not bytes: "ab", a zero and "c" with
// available 4 give 2.
template <class Unit>
int64_t Measure(const uint8_t* p, int64_t available) {
  int64_t n = 0;
  while (n < available && Load<Unit>(p + n * static_cast<int64_t>(sizeof(Unit))) != 0) ++n;
  return n;
}

// The units of a text source and their count.
template <uint16_t Source>
std::string SourceText(const TConvertInfo& info) {
  // Picks the unit once for the whole function; every count below is in these units and becomes
  // bytes only in the memcpy.
  constexpr bool wide = Source == dtWideString || Source == dtExtWideString;
  using Unit = std::conditional_t<wide, char16_t, char>;
  const uint8_t* p;
  int64_t available;
  // For these two kinds Source points at the characters themselves and no capacity is known. The
  // limit is therefore only nominal, and a negative SourceLen relies on a zero terminator being
  // there.
  if constexpr (Source == dtString || Source == dtWideString) {
    p = static_cast<const uint8_t*>(info.Source);
    available = INT32_MAX;
  } else {
    int32_t capacity;
    p = HeapBufAt(info.Source, capacity);
    // HeapBufAt reports the capacity in bytes. The division rounds down, so a 7-byte buffer holds
    // 3 wide units and the odd byte is never read.
    available = capacity / static_cast<int32_t>(sizeof(Unit));
  }
  if (!p) return std::string();
  int64_t count = info.SourceLen;
  // A length that is negative or larger than the buffer is replaced by a search for the
  // terminator, not cut to the capacity: length 50 on a 10-unit buffer holding "abc" and a zero
  // gives 3. A length within range is taken as it is, so zero units inside the text are kept.
  if (count < 0 || count > available) count = Measure<Unit>(p, available);
  if constexpr (wide) {
    std::u16string units(static_cast<size_t>(count), u'\0');
    // Copied bytewise, so the source address needs no char16_t alignment. The factor 2 is the size
    // of one unit.
    if (count > 0) std::memcpy(units.data(), p, static_cast<size_t>(count) * 2);
    return Utf16ToUtf8(units);
  } else {
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(count));
  }
}

// The bytes of a byte source taken as text.
template <uint16_t Source>
std::string SourceBytesText(const TConvertInfo& info) {
  // These defaults stand for "no bytes": a branch that finds no usable buffer leaves them alone
  // and the common check at the end returns an empty text.
  const uint8_t* b = nullptr;
  int64_t len = 0;
  // Plain bytes carry no length of their own, so SourceLen alone decides. Unlike in SourceText, a
  // negative length means empty here, since bytes have no terminator to look for.
  if constexpr (Source == dtBytes) {
    b = static_cast<const uint8_t*>(info.Source);
    len = info.SourceLen;
  } else if constexpr (Source == dtVarBytes) {
    b = static_cast<const uint8_t*>(info.Source);
    if (b) {
      // The length comes from the word in front of the data and SourceLen is not consulted. The
      // pointer must step over that word only after it has been read.
      len = ReadSlotWord(b);
      b += SizeOfLengthWord;
    }
  } else if constexpr (Source == dtExtBytes) {
    int32_t capacity;
    b = HeapBufAt(info.Source, capacity);
    // A SourceLen beyond the heap buffer is cut to its capacity; a negative one passes through the
    // minimum and ends as empty text below.
    len = std::min(info.SourceLen, capacity);
  } else {
    static_assert(Source == dtExtVarBytes);
    int32_t capacity;
    b = HeapBufAt(info.Source, capacity);
    // A buffer too small to hold even the length word is treated as empty instead of reading the
    // word past its end.
    if (b && capacity >= SizeOfLengthWord) {
      // The stored length is limited to what the buffer has left after the word itself, so a word
      // that claims more than was allocated cannot lead the copy past the end.
      len = std::min<int32_t>(ReadSlotWord(b), capacity - SizeOfLengthWord);
      b += SizeOfLengthWord;
    }
  }
  if (!b || len <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(len));
}

// The text of any source kind the converters take.
template <uint16_t Source>
std::string ReadSource(TConvertInfo& info) {
  // The branch is chosen at compile time, so each converter contains just the reader for its own
  // source kind. A kind that none of the branches knows stops the build at the static_assert in
  // the last one.
  if constexpr (Source == dtString || Source == dtExtString || Source == dtWideString ||
                Source == dtExtWideString) {
    return SourceText<Source>(info);
  } else if constexpr (Source == dtBytes || Source == dtVarBytes || Source == dtExtBytes ||
                       Source == dtExtVarBytes) {
    return SourceBytesText<Source>(info);
  } else if constexpr (Source == dtVariant) {
    return VarToStr(VariantObjectAt(info.Source)->GetValue());
  } else if constexpr (Source == dtWideMemo) {
    std::string text;
    C::WideBlobToAStr(info.Source, info.SourceOffset, info.SourceLen, 0, -1, text, true);
    return text;
  } else {
    static_assert(Source == dtMemo || Source == dtBlob);
    std::string text;
    C::BlobToAStr(info.Source, info.SourceOffset, info.SourceLen, 0, -1, text);
    return text;
  }
}

// ---------------------------------------------------------------------------
// Value text into a target

template <uint16_t Target>
TConvertStatus WriteText(TConvertInfo& info, const std::string& text) {
  // Clamped because the writers take 32-bit lengths: a plain cast of a size above INT32_MAX could
  // wrap to a negative number.
  const int32_t len = Clamp32(static_cast<int64_t>(text.size()));
  const bool ignore = info.IgnoreConvertErrors;
  if constexpr (Target == dtString || Target == dtExtString || Target == dtWideString ||
                Target == dtExtWideString) {
    return C::WriteTextValue(info, text.data(), len, Target);
  } else if constexpr (Target == dtBytes || Target == dtVarBytes || Target == dtExtBytes ||
                       Target == dtExtVarBytes) {
    // The source was a value object, so the incoming SourceLen did not describe this text. It is
    // overwritten in the caller's info, while SourceOffset is passed on as it came.
    info.SourceLen = len;
    if constexpr (Target == dtBytes)
      return C::WriteBytes(text.data(), info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset, info.DestLen,
                           ignore);
    else if constexpr (Target == dtVarBytes)
      return C::WriteVarBytes(text.data(), info.SourceOffset, info.SourceLen, info.Dest, info.DestOffset,
                              info.DestLen, ignore);
    else if constexpr (Target == dtExtBytes)
      return C::WriteExtBytes(info.StringHeap, text.data(), info.SourceOffset, info.SourceLen, info.Dest,
                              info.DestOffset, info.DestLen, ignore);
    else
      return C::WriteExtVarBytes(info.StringHeap, text.data(), info.SourceOffset, info.SourceLen, info.Dest,
                                 info.DestOffset, info.DestLen, ignore);
  } else if constexpr (Target == dtVariant) {
    // A variant takes the whole text, so there is no truncation to report and the status is
    // csSuccess.
    VariantObjectAt(info.Dest)->SetValue(Variant(text));
    return csSuccess;
  } else if constexpr (Target == dtWideMemo) {
    // The length passed on must count UTF-16 units, not UTF-8 bytes: "é" is 2 bytes in text but 1
    // unit in wide. This is why len is not used here.
    std::u16string wide = Utf8ToUtf16(text);
    return C::WriteMemoText(info, wide.data(), Clamp32(static_cast<int64_t>(wide.size())), TMemoKind::Unicode);
  } else {
    static_assert(Target == dtMemo || Target == dtBlob);
    return C::WriteMemoText(info, text.data(), len, TMemoKind::Ansi);
  }
}

// ---------------------------------------------------------------------------
// The two directions

template <class T, uint16_t Target>
TConvertStatus ObjectTo(TConvertInfo& info) {
  // The object is checked first, then printed, then written. The status is that of WriteText, so a
  // text too long for its target is reported from there.
  return WriteText<Target>(info, ObjectAt<T>(info.Source)->GetAsString());
}

// Parses the text into a fresh object of the destination's kind and copies
// it over only when it parsed, so that bad text leaves the destination as
// it was.
template <class T>
TConvertStatus ParseInto(T* dest, const std::string& text, TConvertStatus failure) {
  T parsed;
  // One class serves the kinds with and without time zone: StringToPgTimeStamp and
  // StringToPgTimeStampTZ both come here with TPgTimeStamp. The flag has to be taken from the
  // destination before parsing, or the text would be read under the fresh object's default instead
  // of the column's kind.
  if constexpr (std::is_base_of_v<TCustomPgTimeStamp, T>) parsed.SetWithTimeZone(dest->GetWithTimeZone());
  // Only exceptions derived from Exception count as bad text and become the failure status; others
  // pass through to the caller.
  try {
    parsed.SetAsString(text);
  } catch (const Exception&) {
    return failure;
  }
  dest->Assign(&parsed);
  return csSuccess;
}

// This specialisation must stay ahead of the PG_PUT lines. They instantiate ParseInto through
// ToObject, and C++ does not allow a specialisation to be declared after its first implicit
// instantiation.
template <>
TConvertStatus ParseInto<TPgGisGeometry>(TPgGisGeometry* dest, const std::string& text, TConvertStatus failure) {
  // A geometry takes the kind of its new text, which a copy between kinds
  // does not do: the text is checked on a scratch value, then set.
  try {
    TPgGisGeometry scratch;
    scratch.SetAsString(text);
  } catch (const Exception&) {
    return failure;
  }
  // The second parse of a text that the scratch value has already accepted, so text that fails to
  // parse returns before dest is touched.
  dest->SetAsString(text);
  return csSuccess;
}

// Failure is a template argument, which gives every converter the plain TDataConverter signature
// while each value type still reports its own status.
template <uint16_t Source, class T, TConvertStatus Failure>
TConvertStatus ToObject(TConvertInfo& info) {
  // The destination is resolved before the source is read, so a wrong slot shows up as an internal
  // error whatever the text contains.
  T* dest = ObjectAt<T>(info.Dest);
  return ParseInto<T>(dest, ReadSource<Source>(info), Failure);
}

// The longest texts of the date and time values: years up to 5874897 and
// 294276, " BC", six fraction digits and a zone of up to "+15:59:59"
// (a time of day may hold any offset: a generous bound).
constexpr int32_t DateTextLength = 16;       // "5874897-12-31", "4714-11-24 BC"
// 8 characters for the time, 1 for the point and 6 for the fraction: exactly 15.
constexpr int32_t TimeTextLength = 15;       // "23:59:59.999999"
// The sample has 15 characters of time and 13 of offset, 28 in all. Its offset is 2147483647
// seconds, the largest a signed 32-bit count can hold.
constexpr int32_t TimeTZTextLength = 32;     // "23:59:59.999999+596523:14:07"
// The sample takes 28 characters. A four-digit year with " BC" takes 10 + 1 + 15 + 3 = 29, which
// also fits.
constexpr int32_t TimeStampTextLength = 32;  // "294276-12-31 23:59:59.999999"
// The 29 characters of the longest text without a zone plus 9 for "+15:59:59" make 38, so 48
// leaves room to spare.
constexpr int32_t TimeStampTZTextLength = 48;

}  // namespace

// ---------------------------------------------------------------------------
// OID table

uint16_t TypeOidToDBType(uint32_t oid) {
  // Built-in types have fixed OIDs, so constants are enough here. Types created by an extension,
  // such as the PostGIS geometry, get their OID when they are created in a database and fall to
  // the default, as does json (114), while jsonb has a code.
  switch (oid) {
    case 16: return pgBoolean;
    case 17: return pgBytea;
    case 19: return pgCharacterVarying;  // name
    case 20: return pgBigInt;
    case 21: return pgSmallint;
    case 23: return pgInteger;
    case 25: return pgText;
    case 26: return pgInteger;  // oid
    case 600: return pgPoint;
    case 601: return pgLSeg;
    case 602: return pgPath;
    case 603: return pgBox;
    case 604: return pgPolygon;
    case 628: return pgLine;
    case 650: return pgCidr;
    case 700: return pgReal;
    case 701: return pgDoublePrecision;
    case 718: return pgCircle;
    case 790: return pgMoney;
    case 1042: return pgCharacter;
    case 1043: return pgCharacterVarying;
    case 1082: return pgDate;
    case 1083: return pgTime;
    case 1114: return pgTimeStamp;
    case 1184: return pgTimeStampWithTimeZone;
    case 1186: return pgInterval;
    case 1266: return pgTimeWithTimeZone;
    case 1560: return pgBit;
    case 1562: return pgBitVarying;
    case 1700: return pgNumeric;
    case 2950: return pgUUID;
    case 3802: return pgJsonb;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Converters

#define PG_GET(Name, T, Target) \
  TConvertStatus TPgDataConverters::Name(TConvertInfo& info) { return ObjectTo<T, Target>(info); }
// The arguments follow the direction of the conversion: source kind, then the class that receives
// it, then the status for text that does not parse. PG_GET takes the class first and the target
// kind last.
#define PG_PUT(Name, Source, T, Failure) \
  TConvertStatus TPgDataConverters::Name(TConvertInfo& info) { return ToObject<Source, T, Failure>(info); }

// Each line defines one member declared in the header. A new converter needs its declaration
// there, a line here and an AddPair in RegisterOnDemandConverters.
PG_GET(PgGeometryToString, TPgGisGeometry, dtString)
PG_GET(PgGeometryToExtString, TPgGisGeometry, dtExtString)
PG_GET(PgGeometryToWideString, TPgGisGeometry, dtWideString)
PG_GET(PgGeometryToExtWideString, TPgGisGeometry, dtExtWideString)
PG_GET(PgGeometryToBytes, TPgGisGeometry, dtBytes)
PG_GET(PgGeometryToExtBytes, TPgGisGeometry, dtExtBytes)
PG_GET(PgGeometryToVarBytes, TPgGisGeometry, dtVarBytes)
PG_GET(PgGeometryToExtVarBytes, TPgGisGeometry, dtExtVarBytes)
PG_GET(PgGeometryToVariant, TPgGisGeometry, dtVariant)
PG_GET(PgGeometryToMemo, TPgGisGeometry, dtMemo)
PG_GET(PgGeometryToBlob, TPgGisGeometry, dtBlob)
PG_GET(PgGeometryToWideMemo, TPgGisGeometry, dtWideMemo)
PG_PUT(StringToPgGeometry, dtString, TPgGisGeometry, csInvalidDataMapping)
PG_PUT(ExtStringToPgGeometry, dtExtString, TPgGisGeometry, csInvalidDataMapping)
PG_PUT(WideStringToPgGeometry, dtWideString, TPgGisGeometry, csInvalidDataMapping)
PG_PUT(ExtWideStringToPgGeometry, dtExtWideString, TPgGisGeometry, csInvalidDataMapping)
PG_PUT(BytesToPgGeometry, dtBytes, TPgGisGeometry, csInvalidDataMapping)
PG_PUT(ExtBytesToPgGeometry, dtExtBytes, TPgGisGeometry, csInvalidDataMapping)
PG_PUT(VarBytesToPgGeometry, dtVarBytes, TPgGisGeometry, csInvalidDataMapping)
PG_PUT(ExtVarBytesToPgGeometry, dtExtVarBytes, TPgGisGeometry, csInvalidDataMapping)
PG_PUT(VariantToPgGeometry, dtVariant, TPgGisGeometry, csInvalidDataMapping)
PG_PUT(MemoToPgGeometry, dtMemo, TPgGisGeometry, csInvalidDataMapping)
PG_PUT(BlobToPgGeometry, dtBlob, TPgGisGeometry, csInvalidDataMapping)
PG_PUT(WideMemoToPgGeometry, dtWideMemo, TPgGisGeometry, csInvalidDataMapping)

PG_GET(PgNumericToString, TPgNumeric, dtString)
PG_GET(PgNumericToWideString, TPgNumeric, dtWideString)
PG_PUT(StringToPgNumeric, dtString, TPgNumeric, csInvalidNumericValue)
PG_PUT(WideStringToPgNumeric, dtWideString, TPgNumeric, csInvalidNumericValue)

PG_GET(PgDateToString, TPgDate, dtString)
PG_GET(PgDateToWideString, TPgDate, dtWideString)
PG_PUT(StringToPgDate, dtString, TPgDate, csInvalidDateTimeValue)
PG_PUT(WideStringToPgDate, dtWideString, TPgDate, csInvalidDateTimeValue)
PG_GET(PgTimeToString, TPgTime, dtString)
PG_GET(PgTimeToWideString, TPgTime, dtWideString)
PG_PUT(StringToPgTime, dtString, TPgTime, csInvalidDateTimeValue)
PG_PUT(WideStringToPgTime, dtWideString, TPgTime, csInvalidDateTimeValue)
PG_GET(PgTimeTZToString, TPgTime, dtString)
PG_GET(PgTimeTZToWideString, TPgTime, dtWideString)
PG_PUT(StringToPgTimeTZ, dtString, TPgTime, csInvalidDateTimeValue)
PG_PUT(WideStringToPgTimeTZ, dtWideString, TPgTime, csInvalidDateTimeValue)
PG_GET(PgTimeStampToString, TPgTimeStamp, dtString)
PG_GET(PgTimeStampToWideString, TPgTimeStamp, dtWideString)
PG_PUT(StringToPgTimeStamp, dtString, TPgTimeStamp, csInvalidDateTimeValue)
PG_PUT(WideStringToPgTimeStamp, dtWideString, TPgTimeStamp, csInvalidDateTimeValue)
PG_GET(PgTimeStampTZToString, TPgTimeStamp, dtString)
PG_GET(PgTimeStampTZToWideString, TPgTimeStamp, dtWideString)
PG_PUT(StringToPgTimeStampTZ, dtString, TPgTimeStamp, csInvalidDateTimeValue)
PG_PUT(WideStringToPgTimeStampTZ, dtWideString, TPgTimeStamp, csInvalidDateTimeValue)

#undef PG_GET
#undef PG_PUT

int32_t TPgDataConverters::PgDateTextSize(int32_t size) { return std::max(size, DateTextLength); }
// A minimum, not a fixed size: 0 becomes 15, while a requested 40 stays 40.
int32_t TPgDataConverters::PgTimeTextSize(int32_t size) { return std::max(size, TimeTextLength); }
int32_t TPgDataConverters::PgTimeTZTextSize(int32_t size) { return std::max(size, TimeTZTextLength); }
int32_t TPgDataConverters::PgTimeStampTextSize(int32_t size) { return std::max(size, TimeStampTextLength); }
int32_t TPgDataConverters::PgTimeStampTZTextSize(int32_t size) { return std::max(size, TimeStampTZTextLength); }

// ---------------------------------------------------------------------------
// Manager

TPgConverterManager::TPgConverterManager() {
  // The base part is complete before this body runs, so both steps add to tables that already
  // exist. They run once per manager, and PgConverterManager keeps a single one.
  RegisterFetchConverters();
  RegisterOnDemandConverters();
}

void TPgConverterManager::RegisterFetchConverters() {
  // Columns of a type fetched as a field type, kept as a storage type.
  auto same = [this](uint16_t dbType, uint16_t fieldType) { AddFetchConverter(dbType, fieldType); };
  // Mind the order: the field type the application sees comes before the storage type the record
  // keeps. The two sit side by side as uint16_t, so swapping them would still compile.
  auto stored = [this](uint16_t dbType, uint16_t fieldType, uint16_t storageType) {
    AddStoredFetchConverter(dbType, fieldType, storageType);
  };
  auto ranged = [this](uint16_t dbType, int32_t lengthMin, int32_t lengthMax, int32_t scaleMin, int32_t scaleMax,
                       uint16_t fieldType, uint16_t storageType) {
    AddRangedFetchConverter(dbType, lengthMin, lengthMax, scaleMin, scaleMax, fieldType, storageType);
  };

  // character
  same(pgCharacter, dtString);
  stored(pgCharacter, dtFixedChar, dtString);
  same(pgCharacter, dtWideString);
  stored(pgCharacter, dtFixedWideChar, dtWideString);
  // character varying: without a length modifier it is kept as a memo
  ranged(pgCharacterVarying, 0, 0, -1, -1, dtString, dtMemo);
  // The wide counterpart of the rule above: the storage follows the width of the field, so wide
  // strings go to a wide memo and narrow ones to a plain memo.
  ranged(pgCharacterVarying, 0, 0, -1, -1, dtWideString, dtWideMemo);
  same(pgCharacterVarying, dtString);
  same(pgCharacterVarying, dtWideString);
  // text and bytea
  for (uint16_t dbType : {pgText, pgBytea}) {
    same(dbType, dtMemo);
    same(dbType, dtWideMemo);
    // Neither text nor bytea can declare a maximum length in PostgreSQL, so a string field over
    // them is still stored as a memo.
    stored(dbType, dtString, dtMemo);
    stored(dbType, dtWideString, dtWideMemo);
  }
  // real
  same(pgReal, dtSingle);
  // numeric: text forms kept as the numeric object, whole numbers by precision
  stored(pgNumeric, dtString, dtPgNumeric);
  // Because the stored value is a dtPgNumeric object, reading such a field as text depends on the
  // dtPgNumeric pairs in RegisterOnDemandConverters.
  stored(pgNumeric, dtWideString, dtPgNumeric);
  // The storage type in the three loops below follows the column's precision, not the field type:
  // a numeric(9,0) shown as dtInt8 is still kept as dtInt32.
  const uint16_t integers[] = {dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64};
  // Four digits reach at most 9999, within the Int16 limit of 32767; five digits could exceed it.
  for (uint16_t fieldType : integers) ranged(pgNumeric, 1, 4, 0, 0, fieldType, dtInt16);
  // Nine digits reach at most 999999999, below the Int32 limit of 2147483647.
  for (uint16_t fieldType : integers) ranged(pgNumeric, 5, 9, 0, 0, fieldType, dtInt32);
  // From ten digits on a value such as 9999999999 no longer fits Int32.
  for (uint16_t fieldType : integers) ranged(pgNumeric, 10, -1, 0, 0, fieldType, dtInt64);
  same(pgNumeric, dtFloat);
  same(pgNumeric, dtBCD);
  same(pgNumeric, dtFMTBCD);
  // date
  same(pgDate, dtDate);
  // The column has no time of day, so the date alone is stored even when the field shows a date
  // and time.
  stored(pgDate, dtDateTime, dtDate);
  stored(pgDate, dtSQLTimeStamp, dtDate);
  same(pgDate, dtPgDate);
  // time
  same(pgTime, dtTime);
  stored(pgTime, dtDateTime, dtTime);
  same(pgTime, dtSQLTimeStamp);
  same(pgTime, dtPgTime);
  // The object is stored in the kind of the column, without a zone, although the field asks for
  // the kind with one. The rule for dtPgTime under time with time zone mirrors this.
  stored(pgTime, dtPgTimeTZ, dtPgTime);
  // time with time zone
  same(pgTimeWithTimeZone, dtTime);
  stored(pgTimeWithTimeZone, dtDateTime, dtTime);
  same(pgTimeWithTimeZone, dtSQLTimeStamp);
  same(pgTimeWithTimeZone, dtPgTimeTZ);
  stored(pgTimeWithTimeZone, dtPgTime, dtPgTimeTZ);
  // timestamp
  stored(pgTimeStamp, dtTime, dtDateTime);
  // A field that shows just the date or just the time still stores the full date and time, so the
  // other half of the column's value is kept in the record.
  stored(pgTimeStamp, dtDate, dtDateTime);
  same(pgTimeStamp, dtDateTime);
  same(pgTimeStamp, dtSQLTimeStamp);
  same(pgTimeStamp, dtPgTimeStamp);
  stored(pgTimeStamp, dtPgTimeStampTZ, dtPgTimeStamp);
  // timestamp with time zone
  stored(pgTimeStampWithTimeZone, dtTime, dtDateTime);
  stored(pgTimeStampWithTimeZone, dtDate, dtDateTime);
  same(pgTimeStampWithTimeZone, dtDateTime);
  same(pgTimeStampWithTimeZone, dtSQLTimeStamp);
  same(pgTimeStampWithTimeZone, dtPgTimeStampTZ);
  stored(pgTimeStampWithTimeZone, dtPgTimeStamp, dtPgTimeStampTZ);
}

void TPgConverterManager::AddPair(uint16_t sourceType, uint16_t targetType, TDataConverter getDataConverter,
                                  TDataConverter putDataConverter, TSizeConverter getSizeConverter) {
  // The size function belongs to the pair: it is the first of the two size arguments in the
  // forward entry and the second in the reverse one, and the other stays nullptr. For dtPgDate and
  // dtString both entries thus carry PgDateTextSize.
  AddOnDemandConverter(sourceType, targetType, getDataConverter, putDataConverter, getSizeConverter, nullptr);
  AddOnDemandConverter(targetType, sourceType, putDataConverter, getDataConverter, nullptr, getSizeConverter);
}

void TPgConverterManager::RegisterOnDemandConverters() {
  TSizeConverter copy = &TSizeConverters::CopySize;
  // PostGIS geometries: their EWKT text
  AddPair(dtPgGeometry, dtString, &P::PgGeometryToString, &P::StringToPgGeometry, copy);
  AddPair(dtPgGeometry, dtExtString, &P::PgGeometryToExtString, &P::ExtStringToPgGeometry, copy);
  AddPair(dtPgGeometry, dtWideString, &P::PgGeometryToWideString, &P::WideStringToPgGeometry, copy);
  AddPair(dtPgGeometry, dtExtWideString, &P::PgGeometryToExtWideString, &P::ExtWideStringToPgGeometry, copy);
  AddPair(dtPgGeometry, dtBytes, &P::PgGeometryToBytes, &P::BytesToPgGeometry, copy);
  AddPair(dtPgGeometry, dtExtBytes, &P::PgGeometryToExtBytes, &P::ExtBytesToPgGeometry, copy);
  AddPair(dtPgGeometry, dtVarBytes, &P::PgGeometryToVarBytes, &P::VarBytesToPgGeometry, copy);
  AddPair(dtPgGeometry, dtExtVarBytes, &P::PgGeometryToExtVarBytes, &P::ExtVarBytesToPgGeometry, copy);
  // From here on the geometry targets are variants, memos and blobs, registered without a size
  // converter, unlike the string and byte targets above.
  AddPair(dtPgGeometry, dtVariant, &P::PgGeometryToVariant, &P::VariantToPgGeometry, nullptr);
  AddPair(dtPgGeometry, dtMemo, &P::PgGeometryToMemo, &P::MemoToPgGeometry, nullptr);
  AddPair(dtPgGeometry, dtBlob, &P::PgGeometryToBlob, &P::BlobToPgGeometry, nullptr);
  AddPair(dtPgGeometry, dtWideMemo, &P::PgGeometryToWideMemo, &P::WideMemoToPgGeometry, nullptr);
  // numerics
  AddPair(dtPgNumeric, dtString, &P::PgNumericToString, &P::StringToPgNumeric, copy);
  // Numerics, dates and times have only these two text forms; the heap strings, bytes, memos and
  // variants are paired with geometries alone.
  AddPair(dtPgNumeric, dtWideString, &P::PgNumericToWideString, &P::WideStringToPgNumeric, copy);
  // dates and times: presented long enough for their whole text
  AddPair(dtPgDate, dtString, &P::PgDateToString, &P::StringToPgDate, &P::PgDateTextSize);
  // The bounds count characters, so the same size function serves the narrow and the wide string.
  AddPair(dtPgDate, dtWideString, &P::PgDateToWideString, &P::WideStringToPgDate, &P::PgDateTextSize);
  AddPair(dtPgTime, dtString, &P::PgTimeToString, &P::StringToPgTime, &P::PgTimeTextSize);
  AddPair(dtPgTime, dtWideString, &P::PgTimeToWideString, &P::WideStringToPgTime, &P::PgTimeTextSize);
  // The TZ converters expand to the same templates and class as the dtPgTime ones above. What
  // differs in the registration is the size bound, 32 characters instead of 15.
  AddPair(dtPgTimeTZ, dtString, &P::PgTimeTZToString, &P::StringToPgTimeTZ, &P::PgTimeTZTextSize);
  AddPair(dtPgTimeTZ, dtWideString, &P::PgTimeTZToWideString, &P::WideStringToPgTimeTZ, &P::PgTimeTZTextSize);
  AddPair(dtPgTimeStamp, dtString, &P::PgTimeStampToString, &P::StringToPgTimeStamp, &P::PgTimeStampTextSize);
  AddPair(dtPgTimeStamp, dtWideString, &P::PgTimeStampToWideString, &P::WideStringToPgTimeStamp,
          &P::PgTimeStampTextSize);
  AddPair(dtPgTimeStampTZ, dtString, &P::PgTimeStampTZToString, &P::StringToPgTimeStampTZ,
          &P::PgTimeStampTZTextSize);
  AddPair(dtPgTimeStampTZ, dtWideString, &P::PgTimeStampTZToWideString, &P::WideStringToPgTimeStampTZ,
          &P::PgTimeStampTZTextSize);
}

// The pointer refers to the one shared manager, which stays owned by PgConverterManager; callers
// must not delete it.
TConverterManager* TPgMapRules::GetConverterManager() const { return &PgConverterManager(); }

// ---------------------------------------------------------------------------
// Start-up

TPgConverterManager& PgConverterManager() {
  // Built on the first call, whichever start-up code makes it, so the order in which units are
  // initialised does not matter. C++ also guarantees that concurrent first calls construct it only
  // once.
  static TPgConverterManager manager;
  return manager;
}

void InitPgDataTypeMap() {
  // The generic engine is set up before the PostgreSQL entries and the manager built on top of it
  // are added.
  InitLxDataTypeMap();
  TDBTypeInfos& infos = DBTypeInfos();
  // The first flag is true for Character, Character Varying and Numeric, the types declared with a
  // length or precision; the second is true for Numeric alone, which also takes a scale.
  infos.Add(pgBigInt, "BigInt", false, false);
  // The serial codes enter the registry here although TypeOidToDBType does not return them: the
  // server reports such columns under their integer types.
  infos.Add(pgBigSerial, "BigSerial", false, false);
  infos.Add(pgBytea, "Bytea", false, false);
  infos.Add(pgCharacter, "Character", true, false);
  infos.Add(pgCharacterVarying, "Character Varying", true, false);
  infos.Add(pgDate, "Date", false, false);
  infos.Add(pgDoublePrecision, "Double Precision", false, false);
  infos.Add(pgInteger, "Integer", false, false);
  infos.Add(pgMoney, "Money", false, false);
  infos.Add(pgNumeric, "Numeric", true, true);
  infos.Add(pgReal, "Real", false, false);
  infos.Add(pgSmallint, "Smallint", false, false);
  infos.Add(pgSerial, "Serial", false, false);
  infos.Add(pgText, "Text", false, false);
  infos.Add(pgTime, "Time", false, false);
  infos.Add(pgTimeWithTimeZone, "Time With Time Zone", false, false);
  infos.Add(pgTimeStamp, "TimeStamp", false, false);
  infos.Add(pgTimeStampWithTimeZone, "TimeStamp With Time Zone", false, false);
  infos.Add(pgUUID, "UUID", false, false);
  // The result is dropped on purpose: the call forces the manager to be built now, so that later
  // use finds it complete. On a repeated call it does nothing more.
  PgConverterManager();
}
