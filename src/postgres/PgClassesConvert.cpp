// Parameter and field values turned into the PostgreSQL value objects.
#include <cctype>
#include <cmath>
#include <string>

#include "core/LxTypes.h"
#include "core/LxTimeStamp.h"
#include "core/MemData.h"
#include "pgvalues/PgGis.h"
#include "pgvalues/PgObjects.h"
#include "platform/FmtBcd.h"
#include "platform/FormatSettings.h"
#include "platform/TimeZone.h"
#include "platform/Variant.h"
#include "postgres/PgClasses.h"

namespace {

const char* const SCannotConvert = "Cannot convert type";

// Shared refusal for the converters. It throws a plain Exception, while VariantToBCD and the range
// check in VariantToOID raise EConvertError with the same text.
[[noreturn]] void CannotConvert() { throw Exception(SCannotConvert); }

// The three string kinds are treated alike everywhere here: the value is taken through VarToStr
// and then parsed.
bool IsStringKind(TVarType t) { return t == varString || t == varUString || t == varOleStr; }
bool IsDateTimeKind(TVarType t) { return t == varDouble || t == varDate; }

// The object of a by-reference variant, or nil when the variant is not one.
TSharedObject* ByRefObject(const Variant& value) {
  if (value.VType() != varByRef) return nullptr;
  return VariantToSharedObject(value);
}

// Starts a conversion into a T: nothing made yet; a by-reference variant
// must hold a T, which is answered as it is (true: the conversion is done).
template <class T>
bool TakeValueObject(const Variant& value, T*& object, bool& owned) {
  // Ownership rule for the converters that hand out an object: owned stays false for an object
  // borrowed from the variant and turns true only for one made here, which the caller must then
  // release. Both outputs are reset first, so a refused value leaves no stale pointer behind.
  owned = false;
  object = nullptr;
  TSharedObject* obj = ByRefObject(value);
  // A by-reference variant holding nil also ends up here. The caller then goes on to its own type
  // tests, where varByRef is not among the accepted kinds.
  if (!obj) return false;
  object = dynamic_cast<T*>(obj);
  if (!object) CannotConvert();
  return true;
}

const TFormatSettings& PointSettings() { return InvariantFormatSettings(); }

}  // namespace

Encoding* TPgConvertSettings::GetEncoding() const { return TextEncoding ? TextEncoding : Encoding::UTF8(); }

// The test is not symmetric: a dtMemo parameter accepts a dtString column, but a dtBlob parameter
// does not. The PostgreSQL-specific types need an exact match, and a parameter type not listed
// passes with any column.
bool TypesCompatible(uint16_t paramType, uint16_t columnType) {
  switch (paramType) {
    case dtBlob:
      return columnType == dtBlob || columnType == dtMemo || columnType == dtWideMemo;
    case dtMemo:
    case dtWideMemo:
      return columnType == paramType || columnType == dtBlob || columnType == dtMemo || columnType == dtWideMemo ||
             columnType == dtString || columnType == dtWideString;
    case dtObject:
    case dtPgNumeric:
    case dtPgDate:
    case dtPgTime:
    case dtPgTimeStamp:
    case dtPgInterval:
    case dtPgTimeStampTZ:
    case dtPgPoint:
    case dtPgLSeg:
    case dtPgBox:
    case dtPgPath:
    case dtPgPolygon:
    case dtPgCircle:
    case dtPgNumericAny:
    case dtPgLine:
    case dtPgGeometry:
    case dtPyTime:
    case dtPyTimeStampTime:
      return columnType == paramType;
    default:
      return true;
  }
}

// Splits a type modifier at its first comma: "10, 2" gives precision 10 and scale 2, "10" gives 10
// and 0, and blank text gives 0 and 0.
void ParsePrecisionScale(const std::string& text, int32_t& precision, int32_t& scale) {
  std::string t = TrimBlanks(text);
  precision = 0;
  scale = 0;
  if (t.empty()) return;
  size_t comma = t.find(',');
  if (comma == std::string::npos) {
    precision = StrToInt(t);
    return;
  }
  precision = StrToInt(TrimBlanks(t.substr(0, comma)));
  scale = StrToInt(TrimBlanks(t.substr(comma + 1)));
}

// Unlike VariantToPgNumeric, this takes neither booleans nor a TPgNumeric object. Text is read
// with the invariant settings, so the user's regional decimal separator has no effect.
void VariantToBCD(const Variant& value, TBcd& bcd) {
  TVarType t = value.VType();
  switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
      bcd = IntegerToBcd(value.AsInt64());
      return;
    case varSingle:
    case varDouble:
      bcd = DoubleToBcd(value.AsDouble());
      return;
    case varCurrency:
      // Exact: the currency's own decimal text.
      bcd = StrToBcd(CurrToStr(value.AsCurrency(), PointSettings()), PointSettings());
      return;
    case varLongWord:
    case varInt64:
    case varUInt64:
      // Going through decimal text keeps every digit, including varUInt64 values above the signed
      // 64-bit maximum.
      bcd = StrToBcd(VarToStr(value), PointSettings());
      return;
    default:
      break;
  }
  if (IsStringKind(t)) {
    bcd = StrToBcd(VarToStr(value), PointSettings());
    return;
  }
  if (VarIsFMTBcd(value)) {
    bcd = VarToBcd(value);
    return;
  }
  throw EConvertError(SCannotConvert);
}

void VariantToPgDate(const Variant& value, TCustomPgTimeStamp*& date, bool& owned) {
  // The object is checked against the common base class, so a borrowed result need not be a
  // TPgDate. The same holds for the time and timestamp converters.
  if (TakeValueObject(value, date, owned)) return;
  TVarType t = value.VType();
  int32_t days = 0;
  if (IsDateTimeKind(t))
    TPgDate::DateTimeToDate(days, value.AsDateTime());
  else if (t == VarSQLTimeStamp())
    TPgDate::SQLTimeStampToDate(VarToSQLTimeStamp(value), days);
  else if (IsStringKind(t))
    TPgDate::ParseDate(VarToStr(value), days, pgDateStyleNone, pgDateOrderYMD);
  else
    CannotConvert();
  // The object is made only after parsing has succeeded. A bad string therefore throws with
  // nothing to release, and no try block is needed.
  auto* d = new TPgDate();
  d->SetDays(days);
  date = d;
  owned = true;
}

void VariantToPgTime(const Variant& value, bool withTimeZone, bool& owned, TCustomPgTimeStamp*& time) {
  if (TakeValueObject(value, time, owned)) return;
  TVarType t = value.VType();
  int64_t micro = 0;
  // Date-time and SQL timestamp values carry no zone into this function, so they keep the current
  // local offset.
  int32_t zone = TCustomPgTimeStamp::LocalOffsetNow();
  if (IsDateTimeKind(t))
    TPgTime::DateTimeToTime(micro, value.AsDateTime());
  else if (t == VarSQLTimeStamp())
    TPgTime::SQLTimeStampToTime(VarToSQLTimeStamp(value), micro);
  else if (IsStringKind(t)) {
    TPgTime::ParseTime(VarToStr(value), micro, zone, pgDateStyleNone, pgDateOrderYMD);
    // PgNoZoneOffset is a marker, not an offset, and must not reach SetZoneOffset. The current
    // local offset takes its place.
    if (zone == PgNoZoneOffset) zone = TCustomPgTimeStamp::LocalOffsetNow();
  } else
    CannotConvert();
  auto* tm = new TPgTime();
  tm->SetTime(micro);
  tm->SetWithTimeZone(withTimeZone);
  // Without a time zone the parsed offset is dropped, and micro is stored as parsed, with no
  // shift.
  if (withTimeZone) tm->SetZoneOffset(zone);
  time = tm;
  owned = true;
}

void VariantToPgTimeStamp(const Variant& value, TCustomPgTimeStamp*& timeStamp, bool& owned) {
  if (TakeValueObject(value, timeStamp, owned)) return;
  TVarType t = value.VType();
  int32_t days = 0;
  int64_t micro = 0;
  // Only the string branch can replace this marker. For the other sources the new object's zone
  // offset is left untouched.
  int32_t zone = PgNoZoneOffset;
  if (IsDateTimeKind(t))
    TPgTimeStamp::DateTimeToTimeStamp(days, micro, value.AsDateTime());
  else if (t == VarSQLTimeStamp())
    TPgTimeStamp::SQLTimeStampToTimeStamp(VarToSQLTimeStamp(value), days, micro);
  else if (IsStringKind(t))
    TPgTimeStamp::ParseTimeStamp(VarToStr(value), days, micro, zone, pgDateStyleNone, pgDateOrderYMD);
  else
    CannotConvert();
  auto* ts = new TPgTimeStamp();
  ts->SetDays(days);
  ts->SetTime(micro);
  // The local offset of the parsed wall-clock time tells the two readings
  // of a repeated hour apart.
  if (zone != PgNoZoneOffset) ts->SetZoneOffset(zone);
  timeStamp = ts;
  owned = true;
}

void VariantToPgInterval(const Variant& value, TPgInterval*& interval, bool& owned) {
  if (TakeValueObject(value, interval, owned)) return;
  // Numbers and date-times are refused, since an interval is three separate parts: months, days
  // and microseconds. A month has no fixed number of days, so the parts are not folded into one
  // another.
  if (!IsStringKind(value.VType())) CannotConvert();
  int32_t months = 0, days = 0;
  int64_t micro = 0;
  TPgInterval::ParseIntervalText(VarToStr(value), months, days, micro);
  auto* iv = new TPgInterval();
  iv->SetMonths(months);
  iv->SetDays(days);
  iv->SetMicroseconds(micro);
  interval = iv;
  owned = true;
}

uint32_t VariantToOID(const Variant& value) {
  if (TSharedObject* obj = ByRefObject(value)) {
    auto* lo = dynamic_cast<TPgSQLLargeObject*>(obj);
    if (!lo) CannotConvert();
    return lo->GetOID();
  }
  int64_t v = value.AsInt64();
  // Negative values down to INT32_MIN are let in because an OID may arrive in a signed 32-bit
  // integer. The cast restores it modulo 2^32: -1 becomes 4294967295, while 4294967296 is refused.
  if (v < INT32_MIN || v > static_cast<int64_t>(UINT32_MAX)) throw EConvertError(SCannotConvert);
  return static_cast<uint32_t>(v);
}

void VariantToPgGeometric(const Variant& value, uint16_t dataType, bool& owned, TPgGeometric*& geometric) {
  // dataType matters only for text. An existing geometric object is returned whatever its shape.
  if (TakeValueObject(value, geometric, owned)) return;
  if (!IsStringKind(value.VType())) CannotConvert();
  TPgGeometric* g = nullptr;
  switch (dataType) {
    case dtPgPoint: g = new TPgPoint(); break;
    case dtPgLSeg: g = new TPgLSeg(); break;
    case dtPgBox: g = new TPgBox(); break;
    case dtPgPath: g = new TPgPath(); break;
    case dtPgPolygon: g = new TPgPolygon(); break;
    case dtPgCircle: g = new TPgCircle(); break;
    case dtPgLine: g = new TPgLine(); break;
    default: LX_ASSERT(false, Format("Invalid geometric data type %d", static_cast<int>(dataType)));
  }
  try {
    // The object parses the text itself, so it must exist first. If parsing throws, it is released
    // here because the caller has not received it yet, and geometric is still nil.
    g->SetAsString(VarToStr(value));
  } catch (...) {
    g->Release();
    throw;
  }
  geometric = g;
  owned = true;
}

void VariantToPgGisGeometry(const Variant& value, uint16_t, bool& owned, TPgGisGeometry*& geometry) {
  owned = false;
  geometry = nullptr;
  std::string text;
  // TakeValueObject does not fit here: it would refuse a TBlob, whose content is accepted as
  // geometry text.
  if (TSharedObject* obj = ByRefObject(value)) {
    if (auto* g = dynamic_cast<TPgGisGeometry*>(obj)) {
      geometry = g;
      return;
    }
    auto* blob = dynamic_cast<TBlob*>(obj);
    if (!blob) CannotConvert();
    text = blob->ReadAnsiText();
  } else if (IsStringKind(value.VType()))
    text = VarToStr(value);
  else
    CannotConvert();
  auto* g = new TPgGisGeometry();
  try {
    g->SetAsString(text);
  } catch (...) {
    g->Release();
    throw;
  }
  geometry = g;
  owned = true;
}

void VariantToPgNumeric(const Variant& value, TPgNumeric*& numeric, bool& owned) {
  if (TakeValueObject(value, numeric, owned)) return;
  // Made before the type is known, as each branch fills it through a different setter. The refusal
  // in the default branch also passes through the catch block and releases it.
  auto* n = new TPgNumeric();
  try {
    TVarType t = value.VType();
    switch (t) {
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
      case varLongWord:
      case varInt64:
        n->SetAsInt64(value.AsInt64());
        break;
      case varUInt64:
        // Values above the signed 64-bit maximum would turn negative through AsInt64:
        // 18446744073709551615 would become -1. Text avoids that.
        n->SetAsString(VarToStr(value));
        break;
      case varSingle:
      case varDouble:
        n->SetAsFloat(value.AsDouble());
        break;
      case varCurrency:
        n->SetAsString(CurrToStr(value.AsCurrency(), PointSettings()));
        break;
      case varBoolean:
        n->SetAsInt64(value.AsBoolean() ? 1 : 0);
        break;
      default:
        if (IsStringKind(t))
          n->SetAsString(VarToStr(value));
        else if (VarIsFMTBcd(value))
          n->SetAsBCD(VarToBcd(value));
        else
          CannotConvert();
    }
  } catch (...) {
    n->Release();
    throw;
  }
  numeric = n;
  owned = true;
}

void VariantToPgRow(const Variant& value, TPgRowType* rowType, bool& owned, TPgRow*& row) {
  if (TakeValueObject(value, row, owned)) {
    // The type cache may hold two descriptions of one type: the OID decides.
    TPgRowType* own = row->GetRowType();
    // A missing rowType or the very same description passes. Otherwise both OIDs must be equal and
    // nonzero: two descriptions with OID 16400 match, but two with OID 0 do not, because 0
    // identifies no type.
    if (rowType && own != rowType && (!own || own->GetTypeOID() == 0 || own->GetTypeOID() != rowType->GetTypeOID()))
      CannotConvert();
    return;
  }
  // Row text does not name its fields' types, so parsing needs the description. A row object
  // brings its own.
  LX_ASSERT(rowType != nullptr, "A row value without its row type");
  if (!IsStringKind(value.VType())) CannotConvert();
  auto* r = new TPgRow(rowType);
  try {
    r->SetAsString(VarToStr(value));
  } catch (...) {
    r->Release();
    throw;
  }
  row = r;
  owned = true;
}

void VariantToCursorName(const Variant& value, std::string& name) {
  if (TSharedObject* obj = ByRefObject(value)) {
    auto* c = dynamic_cast<TPgRefCursor*>(obj);
    if (!c) CannotConvert();
    name = c->GetCursorName();
    return;
  }
  // There is no string test here: any other variant is turned into text and used as the name.
  name = VarToStr(value);
}

// Takes a snapshot: later changes to the connection's options do not reach the copied flags and
// versions. Connection is a plain pointer that is not owned, so the settings must not be used
// after the connection is gone.
TPgConvertSettings PgConvertSettingsOf(const TPgSQLConnection& c) {
  TPgConvertSettings s;
  s.Connection = const_cast<TPgSQLConnection*>(&c);
  s.IntegerDateTimes = c.GetIntegerDateTimes();
  s.UseUnicode = c.GetUseUnicode();
  s.TextEncoding = c.GetEncoding();
  s.UuidWithBraces = c.GetUuidWithBraces();
  // Every kind other than UTC counts as local, so users of the settings have just two cases to
  // handle.
  s.TimeKind = c.GetTimeKind() == pgTimeKindUTC ? pgTimeKindUTC : pgTimeKindLocal;
  s.MajorVersion = c.GetMajorServerVersion();
  s.MinorVersion = c.GetMinorServerVersion();
  s.DateStyle = c.GetDateStyle();
  s.DateOrder = c.GetDateOrder();
  s.SessionZone = TZoneHistory::Load(c.GetParameterStatus("TimeZone"));
  s.ByteaHexOutput = c.GetByteaHexOutput();
  std::string enc = c.GetClientEncoding();
  // The cast to unsigned char is required, as toupper is undefined for negative char values. Upper
  // case lets "utf8" match below.
  for (char& ch : enc) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  s.ClientIsUTF8 = enc.empty() || enc == "UTF8" || enc == "UNICODE";
  std::string scs = c.GetParameterStatus("standard_conforming_strings");
  // When the server has not reported the parameter, its default decides, which is on from
  // PostgreSQL 9.1. The version fields must already be filled in by this point.
  s.StandardConformingStrings = scs.empty() ? s.VersionIsEqualOrHigher(9, 1) : scs == "on";
  return s;
}

void StorePgTimeTZ(TPgTime& t, int64_t time, int32_t offset, const TPgConvertSettings& s) {
  t.SetWithTimeZone(true);
  int32_t days = 0;
  // A time alone cannot settle a zone's offset, which may change with daylight saving. Today's
  // date is supplied for the conversion, and days is discarded afterwards.
  TPgDate::DateTimeToDate(days, Now());
  if (s.TimeKind == pgTimeKindLocal) {
    TCustomPgTimeStamp::TimeStampZoneToLocal(days, time, offset);
    // The offset is stored after the conversion, so that it belongs to the converted time and not
    // to the incoming one.
    t.SetZoneOffset(offset);
  } else {
    TCustomPgTimeStamp::TimeStampZoneToUTC(days, time, offset);
    t.SetZoneOffset(0);
  }
  // Must follow the conversion, which adjusts time to the zone whose offset was just stored.
  t.SetTime(time);
}
