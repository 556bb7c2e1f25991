// PostgreSQL's binary transfer format: parameters written into the output
// buffer, column values read out of DataRow messages into record fields.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <typeinfo>

#include "core/LxTimeStamp.h"
#include "core/MemData.h"
#include "datatypemap/LxDataTypeMap.h"
#include "pgvalues/PgGis.h"
#include "pgvalues/PgObjects.h"
#include "platform/FmtBcd.h"
#include "platform/Guid.h"
#include "platform/MemoryPages.h"
#include "platform/ScopeGuard.h"
#include "platform/Unicode.h"
#include "platform/Variant.h"
#include "postgres/PgClasses.h"
#include "postgres/PgSQLNet.h"

namespace {

const char* const SCannotConvert = "Cannot convert type";
const char* const SInvalidNumeric = "Invalid numeric value";

// Marked noreturn so that callers can use it as the last statement of a branch, such as the
// default case in WriteGeometric, without a return after it.
[[noreturn]] void CannotConvert() { throw Exception(SCannotConvert); }

// The bytes go in through memcpy because dest is a raw field slot whose type and alignment the
// compiler doesn't know. The caller must pass exactly the type the field stores: a wrong T writes
// the wrong number of bytes.
template <class T>
void Put(void* dest, const T& value) {
  std::memcpy(dest, &value, sizeof(T));
}

// The sub-type describes the server's column type while dataType describes the field or parameter.
// The two can differ, for instance a numeric column read into an integer field, so readers and
// writers test the sub-type before they choose a wire form.
bool IsNumericSub(uint16_t sub) { return sub == dtPgNumeric || sub == dtPgNumericAny; }
bool IsTimeSub(uint16_t sub) { return sub == dtTime || sub == dtPgTime || sub == dtPgTimeTZ; }

// Writes an in-memory value object of a by-reference variant; nil for other
// variants.
TPgSharedObject* ValueObject(const Variant& value) {
  // The object is only looked up here, nothing is written. A by-reference variant that holds some
  // other class also gives nullptr, because the dynamic_cast fails, and ValueToBuffer then treats
  // it as an ordinary value.
  if (value.VType() != varByRef) return nullptr;
  return dynamic_cast<TPgSharedObject*>(VariantToSharedObject(value));
}

// ---- text and bytes

TBytes EncodeText(const std::string& text, Encoding* encoding) {
  return encoding->GetBytesStrict(text);
}
TBytes EncodeWide(const std::u16string& text, Encoding* encoding) { return encoding->GetBytesStrictW(text); }

// The text in the client encoding into the message. UTF-8, the library's own
// form, is checked as EncodeText checks it and written as it is held: a
// large value is not copied twice on its way.
void WriteEncodedText(TPgSQLNet* net, const std::string& text, Encoding* encoding) {
  // A text longer than INT32_MAX bytes can't be described by the 32-bit length WriteBytes takes,
  // so it falls through to the general path below.
  if ((encoding == Encoding::UTF8() || encoding == Encoding::GetEncoding(65001)) &&
      text.size() <= static_cast<size_t>(INT32_MAX)) {
    // The check must come before the write, since bytes already put into the message are not taken
    // back here when the text turns out to be malformed.
    ValidateUtf8(text);
    net->WriteBytes(text.data(), 0, static_cast<int32_t>(text.size()));
    return;
  }
  net->WriteBytes(EncodeText(text, encoding));
}

void WriteTextValue(const Variant& value, TPgSQLNet* net, bool isBinary, const TPgConvertSettings& s,
                    uint16_t subDataType, uint16_t dataType) {
  Encoding* enc = s.GetEncoding();
  // A blob parameter carries raw bytes, so it gets no version byte even when the sub-type says
  // jsonb. The text form of jsonb has none either.
  bool jsonb = subDataType == dtPgJsonb && isBinary && dataType != dtBlob;
  // The jsonb binary form always starts with its version byte.
  if (jsonb) net->WriteByte(1);
  if (VarIsArray(value)) {
    // Only a one-dimensional array can stand for a run of bytes. Its bytes go out as they are,
    // with no encoding step.
    if (VarArrayDimCount(value) != 1) CannotConvert();
    net->WriteBytes(VarArrayToBytes(value));
    return;
  }
  if (value.VType() == varByRef) {
    TSharedObject* obj = VariantToSharedObject(value);
    // The row test comes before the blob test because a row is not a TBlob and would be refused
    // below. For dtBlob the row is deliberately left to that refusal.
    if (auto* row = dynamic_cast<TPgRow*>(obj); row && dataType != dtBlob) {
      // A row where the server's type is not known as one: its literal.
      row->CheckRowType();
      net->WriteBytes(EncodeText(row->GetAsString(), enc));
      return;
    }
    auto* blob = dynamic_cast<TBlob*>(obj);
    if (!blob) CannotConvert();
    if (dataType == dtBlob) {
      // The pieces are written one after another without joining them first, so a large blob needs
      // no second buffer. Only the Used bytes of a piece hold data.
      for (PPieceHeader p = blob->FirstPiece(); p; p = p->Next)
        net->WriteBytes(TLxBlobData::BlobPieceData(p), 0, p->Used);
      return;
    }
    // The whole text at once, so that a character whose UTF-16 units lie in
    // two pieces stays whole.
    if (blob->GetIsUnicode())
      net->WriteBytes(EncodeWide(blob->ReadWideText(), enc));
    else
      net->WriteBytes(EncodeText(blob->ReadAnsiText(), enc));
    return;
  }
  // A string given for a blob parameter is taken as bytes: it skips the client encoding, which
  // could alter or reject binary content.
  if (dataType == dtBlob && VarIsStr(value)) {
    std::string raw = VarToStr(value);
    net->WriteBytes(raw.data(), 0, static_cast<int32_t>(raw.size()));
    return;
  }
  // Wide strings, and every remaining kind of value when UseUnicode is set, are encoded from
  // UTF-16. Otherwise a varString is read in place through its pointer, and other kinds such as
  // numbers are first turned into text.
  if (value.VType() == varUString || value.VType() == varOleStr || s.UseUnicode)
    net->WriteBytes(EncodeWide(VarToWideStr(value), enc));
  else if (value.VType() == varString)
    WriteEncodedText(net, *value.Data().VString, enc);
  else
    net->WriteBytes(EncodeText(VarToStr(value), enc));
}

// ---- numbers

std::string FloatText(float value) {
  // The special values are spelled the way PostgreSQL reads them, which differs from the "nan" and
  // "inf" that to_chars would give.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same float, and
  // it ignores the locale, so the decimal separator is a point. It adds no terminating zero, hence
  // the string is built up to r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// Halves to the even neighbour.
int64_t RoundHalfEven(int64_t value, int64_t divisor) {
  // Division truncates toward zero, so r carries the sign of value and q is moved away from zero
  // when rounding up. With divisor 100, 123450 gives q 1234 and r 50, a tie with q even, so 1234
  // stays; 123550 gives 1235, odd, and becomes 1236; -123550 becomes -1236. The divisor must be
  // positive.
  int64_t q = value / divisor, r = value % divisor;
  int64_t twice = 2 * (r < 0 ? -r : r);
  if (twice > divisor || (twice == divisor && (q % 2 != 0))) q += value < 0 ? -1 : 1;
  return q;
}

void WriteGuid(const Variant& value, TPgSQLNet* net, bool isBinary) {
  std::string text = VarToStr(value);
  // In text form the value goes out as given and the server does the parsing. Only the binary form
  // needs the GUID taken apart here.
  if (!isBinary) {
    net->WriteBytes(text.data(), 0, static_cast<int32_t>(text.size()));
    return;
  }
  TGUID g;
  std::string t = text;
  // TryStringToGUID expects the braced form, so braces are added when the text comes without them.
  // The error message still quotes the text as the caller gave it.
  if (!t.empty() && t[0] != '{') t = "{" + t + "}";
  if (!TryStringToGUID(t, g)) throw EConvertError(Format("'%s' is not a valid GUID value", text));
  // The first three parts are numbers and are written in network byte order, while D4 is already a
  // byte sequence. Together they make the 16 bytes in the order in which the uuid's hex digits are
  // printed.
  net->WriteCardinal(g.D1);
  net->WriteWord(g.D2);
  net->WriteWord(g.D3);
  net->WriteBytes(g.D4, 0, 8);
}

void WriteTime(const Variant& value, TPgSQLNet* net, const TPgConvertSettings& s, uint16_t subDataType) {
  TPgOwnedValue<TCustomPgTimeStamp> t;
  bool tz = subDataType == dtPgTimeTZ;
  VariantToPgTime(value, tz, t.Owned, t.Value);
  int64_t micro = t.Value->GetTime();
  // The server setting integer_datetimes decides the wire form: microseconds in 64 bits, or
  // seconds in a double. Both take 8 bytes, so the wrong choice would not show as a length error
  // but as a wrong time.
  if (s.IntegerDateTimes)
    net->WriteInt64(micro);
  else
    net->WriteDouble(static_cast<double>(micro) / 1e6);
  // PostgreSQL sends the zone as seconds west of UTC, the opposite sign of the offset held here. A
  // value at +02:00 has offset 7200 and is written as -7200; BinaryPgTime negates it again on
  // reading.
  if (tz) net->WriteInt32(-t.Value->GetZoneOffset());
}

}  // namespace

// The UTC instant of a timestamp written with time zone: a value with time
// zone by its own offset, a value without as local time at its own instant.
static void TimeStampToUTC(const TCustomPgTimeStamp& ts, int32_t& days, int64_t& time) {
  days = ts.GetDays();
  time = ts.GetTime();
  int32_t offset;
  auto* pts = dynamic_cast<const TPgTimeStamp*>(&ts);
  if (pts && pts->GetWithTimeZone())
    offset = pts->GetZoneOffset();
  else if (pts && pts->GetZoneOffsetField() != PgNoZoneOffset &&
           TCustomPgTimeStamp::IsLocalOffsetAt(days, time, pts->GetZoneOffsetField()))
    offset = pts->GetZoneOffsetField();
  else
    offset = TCustomPgTimeStamp::LocalOffsetAtLocal(days, time);
  // UTC is local time minus the offset: 12:00 with offset 7200 becomes 10:00. The call adjusts
  // both parts, so crossing midnight moves days as well.
  TCustomPgTimeStamp::DecTimeStampSeconds(days, time, offset);
}

static void WriteTimeStamp(const Variant& value, TPgSQLNet* net, const TPgConvertSettings& s,
                           uint16_t subDataType) {
  TPgOwnedValue<TCustomPgTimeStamp> t;
  VariantToPgTimeStamp(value, t.Value, t.Owned);
  const TCustomPgTimeStamp& ts = *t.Value;
  bool plus = ts.IsPlusInfinity(), minus = ts.IsMinusInfinity();
  // Infinities are handled before any arithmetic, because their days and time are markers and not
  // a moment that could be shifted to UTC or turned into microseconds. In integer form they are
  // the extreme 64-bit values, in floating form the double infinities.
  if (plus || minus) {
    if (s.IntegerDateTimes)
      net->WriteInt64(plus ? INT64_MAX : INT64_MIN);
    else
      net->WriteDouble(plus ? HUGE_VAL : -HUGE_VAL);
    return;
  }
  int32_t days = ts.GetDays();
  int64_t time = ts.GetTime();
  // A date has no time of day, so the time is set to midnight before it enters the sum below.
  if (dynamic_cast<const TPgDate*>(&ts)) time = 0;
  if (subDataType == dtPgTimeStampTZ) {
    if (dynamic_cast<const TPgDate*>(&ts)) {
      // A date sent as a timestamp with time zone means local midnight of that day, so the local
      // offset at that midnight is taken off. With an offset of 7200 the instant is 22:00 UTC of
      // the day before.
      TCustomPgTimeStamp::DecTimeStampSeconds(days, time, TCustomPgTimeStamp::LocalOffsetAtLocal(days, time));
    } else
      TimeStampToUTC(ts, days, time);
  }
  int64_t micro = TCustomPgTimeStamp::ToMicroseconds(days, time);
  if (s.IntegerDateTimes)
    net->WriteInt64(micro);
  else
    net->WriteDouble(static_cast<double>(days) * 86400.0 + static_cast<double>(time) / 1e6);
}

// The header's weight is 16 bits: a value beyond it (more than 131072
// digits before the point, or its first digit more than 131072 places after
// it) would arrive as another value, so it is refused here.
void TPgBinaryConverter::WriteNumeric(TPgSQLNet* net, const TPgNumeric& n) {
  // The weight of a value without digits has no meaning, so zero and the special values skip the
  // range check.
  if (n.GetNDigits() > 0 && (n.GetWeight() > INT16_MAX || n.GetWeight() < INT16_MIN))
    throw ELxDataError(n.GetWeight() > 0
                           ? "numeric value out of range: more than 131072 digits before the decimal point"
                           : "numeric value out of range: its first digit more than 131072 places after the point");
  // Digits are in base 10000 and the weight is the power of 10000 of the first one. 12345.67 goes
  // out as 3 digits, weight 1, its sign and scale 2, followed by 1, 2345 and 6700: 1*10000 + 2345
  // + 6700/10000.
  net->WriteInt16(static_cast<int16_t>(n.GetNDigits()));
  net->WriteInt16(static_cast<int16_t>(n.GetWeight()));
  net->WriteWord(static_cast<uint16_t>(n.GetSign()));
  net->WriteInt16(static_cast<int16_t>(n.GetDScale()));
  for (uint16_t d : n.GetDigits()) net->WriteWord(d);
}

static void WritePoint(TPgSQLNet* net, const TPgPoint& p) {
  net->WriteDouble(p.GetX());
  net->WriteDouble(p.GetY());
}

static void WriteGeometric(const Variant& value, TPgSQLNet* net, uint16_t dataType) {
  TPgOwnedValue<TPgGeometric> g;
  // The conversion is told the wanted type, yet the result is still cast and checked in each
  // branch, since a value object of another geometric class could be passed in.
  VariantToPgGeometric(value, dataType, g.Owned, g.Value);
  switch (dataType) {
    case dtPgPoint: {
      auto* p = dynamic_cast<TPgPoint*>(g.Value);
      if (!p) CannotConvert();
      WritePoint(net, *p);
      return;
    }
    case dtPgLSeg:
    case dtPgBox:
    case dtPgPath:
    case dtPgPolygon: {
      auto* a = dynamic_cast<TPgPointsArray*>(g.Value);
      if (!a) CannotConvert();
      // A segment and a box have exactly two points and no count on the wire, so a different
      // number would shift everything read after them. Paths and polygons carry a 32-bit count,
      // and a path puts its closed flag in front: a path of 3 points takes 1 + 4 + 3*16 = 53
      // bytes.
      if (dataType == dtPgLSeg || dataType == dtPgBox) {
        if (a->GetCount() != 2) CannotConvert();
      } else {
        if (dataType == dtPgPath) net->WriteByte(a->GetIsClosed() ? 1 : 0);
        net->WriteInt32(a->GetCount());
      }
      for (int32_t i = 0; i < a->GetCount(); i++) WritePoint(net, *a->GetPoint(i));
      return;
    }
    case dtPgCircle: {
      auto* c = dynamic_cast<TPgCircle*>(g.Value);
      if (!c) CannotConvert();
      WritePoint(net, *c->GetCenter());
      net->WriteDouble(c->GetRadius());
      return;
    }
    case dtPgLine: {
      auto* l = dynamic_cast<TPgLine*>(g.Value);
      if (!l) CannotConvert();
      net->WriteDouble(l->GetA());
      net->WriteDouble(l->GetB());
      net->WriteDouble(l->GetC());
      return;
    }
    default:
      CannotConvert();
  }
}

// A composite value: in binary form its attribute count, then per attribute
// its type OID and its value in its own binary form; in text form the row
// literal.
static void WriteRow(const Variant& value, TPgSQLNet* net, bool isBinary, const TPgConvertSettings& s,
                     TObjectType* objectType) {
  TPgOwnedValue<TPgRow> r;
  VariantToPgRow(value, dynamic_cast<TPgRowType*>(objectType), r.Owned, r.Value);
  TPgRow& row = *r.Value;
  // The row type must be known before anything below, since both the literal and the binary form
  // are built from its attributes.
  row.CheckRowType();
  TPgRowType* t = row.GetRowType();
  if (!isBinary) {
    net->WriteBytes(EncodeText(row.GetAsString(), s.GetEncoding()));
    return;
  }
  // This is checked before the attribute count is written, because once the binary form has begun
  // there is no way to switch an attribute to text.
  if (!PgRowTypeReadsBinary(t))
    throw Exception(Format("Composite type %s can't be written in binary form", t->GetName()));
  net->WriteInt32(t->GetAttributeCount());
  for (int32_t i = 0; i < t->GetAttributeCount(); ++i) {
    TPgAttribute* a = t->GetPgAttribute(i);
    net->WriteCardinal(a->GetTypeOID());
    Variant v;
    row.GetAttrAsVariantAt(i, true, v);
    // ValueToBuffer writes a cursor as NULL, so cursor attributes must be caught here or their
    // names would be lost. A null cursor takes the normal path and goes out as NULL.
    if (a->GetDataType() == dtCursor && !VarIsEmptyOrNull(v)) {
      // Inside a row a cursor is a value: its name, the binary form of
      // refcursor.
      std::string name;
      VariantToCursorName(v, name);
      net->BeginLength();
      net->WriteBytes(EncodeText(name, s.GetEncoding()));
      net->EndLength(false);
      continue;
    }
    // The call writes the attribute's own length prefix, or -1 for a null one, and comes back into
    // WriteRow when the attribute is itself a composite.
    TPgBinaryConverter::ValueToBuffer(v, net, true, s, a->GetSubDataType(), a->GetDataType(), a->GetObjectType());
  }
}

static void WriteValue(const Variant& value, TPgSQLNet* net, bool isBinary, const TPgConvertSettings& s,
                       uint16_t sub, uint16_t dataType, TObjectType* objectType) {
  switch (dataType) {
    case dtString:
    case dtExtString:
    case dtWideString:
    case dtExtWideString:
    case dtFixedChar:
    case dtFixedWideChar:
    case dtMemo:
    case dtWideMemo:
    case dtBlob:
      WriteTextValue(value, net, isBinary, s, sub, dataType);
      return;
    case dtInt8:
    case dtUInt8:
    case dtInt16:
      // PostgreSQL has no one-byte integer, so 8-bit values travel as int2. Unsigned types take
      // the next wider form so that their whole range fits: UInt16 goes as int4 and UInt32 as
      // int8.
      net->WriteInt16(value.AsSmallInt());
      return;
    case dtInt32:
    case dtUInt16:
      // An oid is unsigned: 4000000000 is a valid one, though it doesn't fit in a signed 32-bit
      // integer, so it needs its own conversion.
      if (sub == dtPgOid)
        net->WriteCardinal(VariantToOID(value));
      else
        net->WriteInt32(value.AsInteger());
      return;
    case dtInt64:
    case dtUInt32:
    case dtUInt64:
      net->WriteInt64(value.AsInt64());
      return;
    case dtSingle:
    case dtFloat:
    case dtExtended:
    case dtBCD:
    case dtFMTBCD:
      // The server's type decides before the parameter's own: for a numeric target the value is
      // sent as base-10000 digits even if the parameter is a Single or Double, because the other
      // forms would be misread as a numeric header.
      if (IsNumericSub(sub)) {
        TPgOwnedValue<TPgNumeric> n;
        VariantToPgNumeric(value, n.Value, n.Owned);
        TPgBinaryConverter::WriteNumeric(net, *n.Value);
      } else if (sub == dtPgSingle || dataType == dtSingle) {
        if (isBinary)
          net->WriteSingle(value.AsSingle());
        else {
          // A real in text form goes through FloatText, so NaN and the infinities get the names
          // the server knows.
          std::string t = FloatText(value.AsSingle());
          net->WriteBytes(t.data(), 0, static_cast<int32_t>(t.size()));
        }
      } else
        net->WriteDouble(value.AsDouble());
      return;
    case dtCurrency: {
      // AsCurrency works in ten-thousandths and money in hundredths, so the last two digits are
      // rounded, ties to even: 12.3450 is 123450 and becomes 1234 cents.
      int64_t cents = RoundHalfEven(value.AsCurrency(), 100);
      if (s.VersionIsEqualOrHigher(8, 3))
        net->WriteInt64(cents);
      else {
        // Before 8.3 money is 32 bits wide. A larger amount is refused, since the cast below would
        // silently cut it to another amount.
        if (cents < INT32_MIN || cents > INT32_MAX) throw EConvertError("Money value out of range");
        net->WriteInt32(static_cast<int32_t>(cents));
      }
      return;
    }
    case dtDate:
    case dtPgDate: {
      TPgOwnedValue<TCustomPgTimeStamp> d;
      VariantToPgDate(value, d.Value, d.Owned);
      int32_t days = d.Value->GetDays();
      // The day number of an infinite date is replaced by the marker that the date wire form uses,
      // which differs from the timestamp infinities in WriteTimeStamp.
      if (d.Value->IsPlusInfinity()) days = PgDatePlusInfinity;
      if (d.Value->IsMinusInfinity()) days = PgDateMinusInfinity;
      net->WriteInt32(days);
      return;
    }
    case dtTime:
    case dtPgTime:
    case dtPgTimeTZ:
      // The zone can be announced by the data type or by the sub-type. Both are reduced to the
      // sub-type, the only one WriteTime looks at.
      WriteTime(value, net, s, dataType == dtPgTimeTZ ? static_cast<uint16_t>(dtPgTimeTZ) : sub);
      return;
    case dtDateTime:
    case dtPgTimeStamp:
    case dtPgTimeStampTZ:
      WriteTimeStamp(value, net, s, dataType == dtPgTimeStampTZ ? static_cast<uint16_t>(dtPgTimeStampTZ) : sub);
      return;
    case dtSQLTimeStamp:
    case dtPyTime:
    case dtPyTimeStampTime:
      // These types can hold either a time or a timestamp, so the server's type chooses the wire
      // form. An unknown sub-type is treated as a timestamp.
      if (IsTimeSub(sub))
        WriteTime(value, net, s, sub);
      else
        WriteTimeStamp(value, net, s, sub);
      return;
    case dtBoolean:
      net->WriteByte(value.AsBoolean() ? 1 : 0);
      return;
    case dtGuid:
      WriteGuid(value, net, isBinary);
      return;
    case dtPgNumeric:
    case dtPgNumericAny: {
      TPgOwnedValue<TPgNumeric> n;
      VariantToPgNumeric(value, n.Value, n.Owned);
      TPgBinaryConverter::WriteNumeric(net, *n.Value);
      return;
    }
    case dtPgLargeObject:
      // A large object parameter is only its OID; the content lives in the large object itself.
      net->WriteCardinal(VariantToOID(value));
      return;
    case dtPgInterval: {
      TPgOwnedValue<TPgInterval> iv;
      VariantToPgInterval(value, iv.Value, iv.Owned);
      // The order is fixed by the wire form: time, then days, then months. The three parts stay
      // apart because a month has no fixed number of days and a day no fixed number of hours.
      // BinaryInterval reads them in the same order.
      if (s.IntegerDateTimes)
        net->WriteInt64(iv.Value->GetMicroseconds());
      else
        net->WriteDouble(iv.Value->GetSeconds());
      net->WriteInt32(iv.Value->GetDays());
      net->WriteInt32(iv.Value->GetMonths());
      return;
    }
    case dtPgPoint:
    case dtPgLSeg:
    case dtPgBox:
    case dtPgPath:
    case dtPgPolygon:
    case dtPgCircle:
    case dtPgLine:
      WriteGeometric(value, net, dataType);
      return;
    case dtPgGeometry: {
      TPgOwnedValue<TPgGisGeometry> g;
      VariantToPgGisGeometry(value, dataType, g.Owned, g.Value);
      net->WriteBytes(EncodeText(g.Value->GetAsHexEWKB(), s.GetEncoding()));
      return;
    }
    case dtObject:
      WriteRow(value, net, isBinary, s, objectType);
      return;
    default:
      return;
  }
}

void TPgBinaryConverter::ValueToBuffer(const Variant& value, TPgSQLNet* net, bool isBinary,
                                       const TPgConvertSettings& s, uint16_t subDataType, uint16_t dataType,
                                       TObjectType* objectType) {
  // A length of -1 is the protocol's NULL and no value bytes follow. A cursor is sent as NULL
  // whatever it holds; WriteRow deals with cursors inside rows before it gets here.
  if (VarIsEmptyOrNull(value) || dataType == dtCursor) {
    net->WriteInt32(-1);
    return;
  }
  // A variant that isn't null can still hold a value object that is. Without this test the
  // object's empty state would be written as if it were a real value.
  if (TPgSharedObject* obj = ValueObject(value); obj && obj->IsNull()) {
    net->WriteInt32(-1);
    return;
  }
  // The types with zone are folded into their plain types plus a sub-type, so a caller's own
  // sub-type can't contradict the zone in the type it asked for.
  if (dataType == dtPgTimeStampTZ) {
    dataType = dtDateTime;
    subDataType = dtPgTimeStampTZ;
  } else if (dataType == dtPgTimeTZ) {
    dataType = dtTime;
    subDataType = dtPgTimeTZ;
  }
  // The length is known only after the value is written, so its place is reserved first and filled
  // in by EndLength. WriteValue must put out nothing but the value's own bytes in between.
  net->BeginLength();
  WriteValue(value, net, isBinary, s, subDataType, dataType, objectType);
  net->EndLength(false);
}

// ---------------------------------------------------------------------------
// Reading

// The header of a binary numeric of size bytes, bounded before any digit is
// read: the digits must be in the value, and the weight that of a value the
// server can hold (at most its 131072 integer digits, the Int16 itself, at
// least its 16383 fraction digits).
static void CheckNumericHeader(int32_t size, int32_t nDigits, int32_t weight, int32_t sign, int32_t dScale) {
  // Each digit takes two bytes after the 8-byte header, so 3 digits need at least 14 bytes. The
  // limit of MaxDigits also keeps the digit loops of both readers inside their fixed arrays, so
  // this check must run before them.
  if (nDigits < 0 || nDigits > TPgNumeric::MaxDigits || 8 + 2 * static_cast<int64_t>(nDigits) > size ||
      dScale < 0 || dScale > TPgNumeric::MaxScale)
    throw EConvertError(SInvalidNumeric);
  if (nDigits > 0 && weight < -(TPgNumeric::MaxScale / 4 + 2)) throw EConvertError(SInvalidNumeric);
  TPgNumeric::CheckHeader(nDigits, dScale, sign);
}

void TPgBinaryConverter::ReadNumeric(TPgBufferProvider* source, int32_t size, TPgNumeric& numeric) {
  if (size < 8) throw EConvertError(SInvalidNumeric);
  // When the whole value can be read in place it is decoded straight from memory; otherwise it is
  // read field by field below. Both ways apply the same header and digit checks, so a change in
  // one must be made in the other.
  if (const uint8_t* p = source->TryReadInPlace(size)) {
    NumericFromBytes(p, size, numeric);
    return;
  }
  int32_t nDigits = source->ReadInt16();
  int32_t weight = source->ReadInt16();
  // The sign is read as an unsigned word, unlike its neighbours: it is a code and not a number,
  // and sign extension would make it unequal to the codes it is compared with.
  int32_t sign = source->ReadWord();
  int32_t dScale = source->ReadInt16();
  CheckNumericHeader(size, nDigits, weight, sign, dScale);
  // The digits are checked as they are read and the value changes only once
  // all are in: no value object of its own per value read.
  uint16_t digits[TPgNumeric::MaxDigits];
  for (int32_t i = 0; i < nDigits; i++) {
    digits[i] = source->ReadWord();
    TPgNumeric::CheckDigit(digits[i]);
  }
  numeric.SetParts(nDigits, weight, dScale, sign, digits);
}

void TPgBinaryConverter::NumericFromBytes(const uint8_t* p, int32_t size, TPgNumeric& numeric) {
  if (size < 8) throw EConvertError(SInvalidNumeric);
  // BigEndian16 gives an unsigned word, so the cast to int16_t restores the sign before widening:
  // 0xFFFF as a weight must become -1, not 65535.
  int32_t nDigits = static_cast<int16_t>(PgSQLNet::BigEndian16(p));
  int32_t weight = static_cast<int16_t>(PgSQLNet::BigEndian16(p + 2));
  int32_t sign = PgSQLNet::BigEndian16(p + 4);
  int32_t dScale = static_cast<int16_t>(PgSQLNet::BigEndian16(p + 6));
  CheckNumericHeader(size, nDigits, weight, sign, dScale);
  uint16_t digits[TPgNumeric::MaxDigits];
  const uint8_t* d = p + 8;
  for (int32_t i = 0; i < nDigits; i++) {
    digits[i] = PgSQLNet::BigEndian16(d + 2 * i);
    TPgNumeric::CheckDigit(digits[i]);
  }
  // The array is filled only up to nDigits and the rest is uninitialised, so the count passed here
  // must be the one the loop ran to.
  numeric.SetParts(nDigits, weight, dScale, sign, digits);
}

// Days and microseconds of an integer timestamp; the infinity markers stay
// in time with days 0.
static void SplitTimeStampMicroseconds(int64_t v, int32_t& days, int64_t& time) {
  days = 0;
  time = v;
  if (v != INT64_MAX && v != INT64_MIN) TCustomPgTimeStamp::FromMicroseconds(v, days, time);
}

void TPgBinaryConverter::ReadTimeStamp(TPgBufferProvider* source, const TPgConvertSettings& s, int32_t& days,
                                       int64_t& time) {
  days = 0;
  if (s.IntegerDateTimes) {
    SplitTimeStampMicroseconds(source->ReadInt64(), days, time);
    return;
  }
  // The floating form is seconds since the server's epoch. Infinity and NaN must be sorted out
  // before the division, because neither can be turned into a day number.
  double x = source->ReadDouble();
  if (std::isinf(x)) {
    time = x > 0 ? PgTimePlusInfinity : PgTimeMinusInfinity;
    return;
  }
  if (std::isnan(x)) throw EConvertError("Invalid TIMESTAMP value");
  // Using floor rather than truncation keeps the time of day non-negative for moments before the
  // epoch: -0.5 seconds gives day -1 and 86399.5 seconds, not day 0 and a negative time.
  double d = std::floor(x / 86400.0);
  double t = std::nearbyint((x - d * 86400.0) * 1e6);
  // The range is tested while the day is still a double, since converting an out-of-range double
  // to an integer is undefined behaviour.
  if (d < INT32_MIN || d > INT32_MAX) throw EConvertError("Invalid TIMESTAMP value");
  days = static_cast<int32_t>(d);
  time = t >= 9.2e18 || t <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(t);
  // Rounding to whole microseconds can push a time just before midnight up to a full day, which is
  // carried into the next day so that time stays below PgUSecsPerDay.
  if (time >= PgUSecsPerDay) {
    days++;
    time -= PgUSecsPerDay;
  }
}

namespace {

TSharedObject* NeedObject(const TPgValueDest& dest) {
  TSharedObject* obj = TPgBufferConverter::DestObject(dest);
  LX_ASSERT(obj, "No value object in the field");
  return obj;
}

// The field's value object as T. The store makes each field's own class, so
// an exact match is tried before the cast that also finds a subclass.
template <class T>
T& ObjectAs(const TPgValueDest& dest) {
  T* obj = ExactOrDerivedCast<T>(NeedObject(dest));
  LX_ASSERT(obj, "Wrong value object in the field");
  return *obj;
}

// The wire size, not the field's type, picks the read, so an int8 column can fill a smaller field.
// BinaryInteger checks the range afterwards.
int64_t ReadIntegerBySize(TPgBufferProvider* source, int32_t size) {
  switch (size) {
    case 2: return source->ReadInt16();
    case 4: return source->ReadInt32();
    case 8: return source->ReadInt64();
    default: throw EConvertError(Format("Invalid integer value size %d", size));
  }
}

// Both bounds are inclusive, so that the extreme values of the target type pass.
int64_t CheckRange(int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) throw EConvertError("Value out of range");
  return v;
}

int64_t ReadTimeOfDay(TPgBufferProvider* source, const TPgConvertSettings& s) {
  if (s.IntegerDateTimes) return source->ReadInt64();
  return static_cast<int64_t>(std::nearbyint(source->ReadDouble() * 1e6));
}

// Today's day number for a time with time zone.
int32_t Today() {
  // The day comes from the client's local clock, so a time read just before midnight and one just
  // after it get different days.
  int32_t d = 0;
  TPgDate::DateTimeToDate(d, Now());
  return d;
}

// A numeric to the 64-bit currency form (ten-thousandths): raises for a value
// that does not fit, never drops a digit.
int64_t NumericToCurrency(const TPgNumeric& n) {
  if (n.IsNaN() || n.IsInfinity()) throw EConvertError(SCannotConvert);
  __int128 sum = 0;
  const int32_t count = n.GetNDigits();
  for (int32_t i = 0; i < count; i++) {
    int32_t power = n.GetWeight() - i;  // of 10000
    uint16_t d = n.GetDigit(i);
    // Zero digits are skipped before the check on decimals, so trailing zeros don't matter:
    // 1.50000000 is accepted although its last digit lies beyond four decimals.
    if (d == 0) continue;
    if (power < -1) throw EConvertError("Numeric value has more than four decimals");
    // One digit of base 10000 is exactly four decimal places, so power + 1 multiplications bring
    // it to ten-thousandths. 12.34 has digits 12 and 3400 with weight 0: 12*10000 + 3400*1 =
    // 123400.
    __int128 term = d;
    for (int32_t k = 0; k < power + 1; k++) {
      term *= 10000;
      // Checked after every multiplication, so a huge weight stops after a few rounds and the
      // 128-bit term itself can't overflow: it is at most INT64_MAX before being multiplied by
      // 10000.
      if (term > static_cast<__int128>(INT64_MAX)) throw EConvertError("Numeric value out of range");
    }
    sum += term;
    if (sum > static_cast<__int128>(INT64_MAX)) throw EConvertError("Numeric value out of range");
  }
  int64_t v = static_cast<int64_t>(sum);
  // The limit applies to the magnitude, so negating can't overflow. As a result INT64_MIN, one
  // below the negated maximum, is never produced.
  return n.IsNegative() ? -v : v;
}

}  // namespace

int64_t PgNumericToCurrency(const TPgNumeric& n) { return NumericToCurrency(n); }

static void ReadGeometric(TPgBufferProvider* source, int32_t size, uint16_t dataType, const TPgValueDest& dest) {
  // X and Y are read in separate statements because the order of reads from the source matters and
  // must follow WritePoint.
  auto readPoint = [&](TPgPoint& p) {
    p.SetX(source->ReadDouble());
    p.SetY(source->ReadDouble());
  };
  switch (dataType) {
    case dtPgPoint:
      readPoint(ObjectAs<TPgPoint>(dest));
      return;
    case dtPgLSeg:
    case dtPgBox: {
      auto& a = ObjectAs<TPgPointsArray>(dest);
      a.SetCount(2);
      readPoint(*a.GetPoint(0));
      readPoint(*a.GetPoint(1));
      return;
    }
    case dtPgPath:
    case dtPgPolygon: {
      auto& a = ObjectAs<TPgPointsArray>(dest);
      // The fixed part is the 4-byte count, plus one byte for a path's closed flag, which comes
      // first and so must be read before the count.
      int32_t header = dataType == dtPgPath ? 5 : 4;
      if (dataType == dtPgPath) a.SetIsClosed(source->ReadByte() != 0);
      int32_t count = source->ReadInt32();
      // The count must account for the value's size exactly, and this is tested before SetCount so
      // that a wrong count can't cause a huge allocation. A path of 3 points must have 3*16 + 5 =
      // 53 bytes. The product is taken in 64 bits to avoid overflow.
      if (count < 0 || static_cast<int64_t>(count) * 16 + header != size)
        throw EConvertError("Invalid geometric value");
      a.SetCount(count);
      for (int32_t i = 0; i < count; i++) readPoint(*a.GetPoint(i));
      return;
    }
    case dtPgCircle: {
      auto& c = ObjectAs<TPgCircle>(dest);
      readPoint(*c.GetCenter());
      c.SetRadius(source->ReadDouble());
      return;
    }
    case dtPgLine: {
      auto& l = ObjectAs<TPgLine>(dest);
      l.SetA(source->ReadDouble());
      l.SetB(source->ReadDouble());
      l.SetC(source->ReadDouble());
      return;
    }
    default:
      break;
  }
}

// A timestamp without time zone, infinities included.
static void StoreTimeStamp(TPgTimeStamp& ts, int32_t days, int64_t time) {
  // Infinities carry markers instead of a date and time, so they are stored through SetInfinity
  // and not as a day and a time of day.
  if (TCustomPgTimeStamp::IsPlusInfinity(days, time) || TCustomPgTimeStamp::IsMinusInfinity(days, time)) {
    ts.SetInfinity(TCustomPgTimeStamp::IsPlusInfinity(days, time));
    return;
  }
  ts.SetDays(days);
  ts.SetTime(time);
}

static void StoreTimeStampTZ(TPgTimeStamp& ts, int32_t days, int64_t time, const TPgConvertSettings& s) {
  // The flag is set before the infinity test, so an infinite value is also marked as having a time
  // zone.
  ts.SetWithTimeZone(true);
  if (TCustomPgTimeStamp::IsPlusInfinity(days, time) || TCustomPgTimeStamp::IsMinusInfinity(days, time)) {
    ts.SetInfinity(TCustomPgTimeStamp::IsPlusInfinity(days, time));
    return;
  }
  // The server sends the instant in UTC. For the local kind, 10:00 UTC with an offset of 7200 is
  // stored as 12:00 along with that offset; otherwise it stays 10:00 with offset 0. Either way the
  // stored time minus the stored offset is the same instant.
  if (s.TimeKind == pgTimeKindLocal) {
    // The offset is looked up from the UTC time, so this must come before the shift. After it,
    // days and time are local, and the hour repeated when clocks go back would no longer tell
    // which offset applies.
    int32_t offset = TCustomPgTimeStamp::LocalOffsetAtUtc(days, time);
    TCustomPgTimeStamp::IncTimeStampSeconds(days, time, offset);
    ts.SetZoneOffset(offset);
  } else
    ts.SetZoneOffset(0);
  ts.SetDays(days);
  ts.SetTime(time);
}

TPgBinaryConverter::TInPlaceKind TPgBinaryConverter::InPlaceKind(uint16_t sub, uint16_t dataType,
                                                                  const TPgConvertSettings& s) {
  // The type's in-place reader decodes the wire form of the type itself: a
  // column of another form behind the sub-type (a numeric read into an
  // integer, a real into a double), a timestamp with zone or one in
  // floating-point form is left to the type's general reader.
  const TInPlaceKind kind = PgDataTypeReaders(dataType).InPlace;
  switch (kind) {
    case ipInt32:
    case ipInt64: return IsNumericSub(sub) ? ipNone : kind;
    case ipFloat8: return IsNumericSub(sub) || sub == dtPgSingle ? ipNone : kind;
    case ipTimeStamp: return sub == dtPgTimeStampTZ || !s.IntegerDateTimes ? ipNone : kind;
    default: return kind;
  }
}

int32_t TPgBinaryConverter::InPlaceSize(TInPlaceKind kind) {
  switch (kind) {
    case ipInt32: return 4;
    case ipInt64:
    case ipFloat8:
    case ipTimeStamp: return 8;
    case ipBoolean: return 1;
    // A kind without a fixed wire size, such as ipNumeric, gives -1.
    default: return -1;
  }
}

// The caller must have checked that p points to enough bytes: the fixed-size kinds read theirs
// without looking at size, and only the numeric uses it. The kind must be one that InPlaceKind
// allowed for the column, as the sub-type is no longer known here.
void TPgBinaryConverter::InPlaceToValue(TInPlaceKind kind, const uint8_t* p, int32_t size, void* slot) {
  TPgValueDest dest;
  dest.Data = slot;
  switch (kind) {
    case ipInt32:
      Put(slot, static_cast<int32_t>(PgSQLNet::BigEndian32(p)));
      return;
    case ipInt64:
      Put(slot, static_cast<int64_t>(PgSQLNet::BigEndian64(p)));
      return;
    case ipFloat8: {
      uint64_t bits = PgSQLNet::BigEndian64(p);
      double v;
      // The bits are copied and not converted: a cast from the integer would give its numeric
      // value and not the double it encodes.
      std::memcpy(&v, &bits, 8);
      Put(slot, v);
      return;
    }
    case ipBoolean:
      // A boolean field is 16 bits wide with -1, all bits set, for true. BinaryBoolean stores the
      // same form.
      Put(slot, static_cast<int16_t>(p[0] != 0 ? -1 : 0));
      return;
    case ipTimeStamp: {
      int32_t days;
      int64_t time;
      // The wire form is known to be integer microseconds without a zone here, because InPlaceKind
      // refuses the other timestamp forms.
      SplitTimeStampMicroseconds(static_cast<int64_t>(PgSQLNet::BigEndian64(p)), days, time);
      StoreTimeStamp(ObjectAs<TPgTimeStamp>(dest), days, time);
      return;
    }
    case ipNumeric:
      NumericFromBytes(p, size, ObjectAs<TPgNumeric>(dest));
      return;
    default:
      LX_ASSERT(false, "No in-place reader for the column");
  }
}

void TPgBinaryConverter::BufferToValue(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s,
                                       bool trimFixed, uint16_t sub, uint16_t dataType, TPgValueDest& dest) {
  // The reader is chosen by the field's data type and then looks at the sub-type for the wire
  // form. size goes by reference because a reader may replace it with the length of what it
  // stored, as BinaryGuid does.
  PgDataTypeReaders(dataType).Binary(source, size, s, trimFixed, sub, dataType, dest);
}

// ---- the binary readers of the data types (the table in PgClassesReaders.cpp)

// A composite row: attribute count, then type OID, length and bytes of each
// attribute. The bytes are bounded by the message.
void PgReaders::BinaryRow(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t,
                          uint16_t, TPgValueDest& dest) {
  const uint8_t* bytes = nullptr;
  // A copy of size is passed because ReadCStringBytes takes it by reference; the caller's size
  // keeps the wire length.
  int32_t n = size;
  source->ReadCStringBytes(n, bytes);
  // The attributes are parsed from a private copy, so the parsing doesn't depend on how long the
  // provider's buffer keeps these bytes.
  std::vector<uint8_t> copy(bytes, bytes + n);
  ObjectAs<TPgRow>(dest).SetAsBinary(copy.data(), n, s);
}

// int2, int4 and int8 (a numeric too) into a 16-, 32- or 64-bit field.
void PgReaders::BinaryInteger(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool,
                              uint16_t sub, uint16_t dataType, TPgValueDest& dest) {
  int64_t v;
  if (IsNumericSub(sub)) {
    TPgNumeric n;
    TPgBinaryConverter::ReadNumeric(source, size, n);
    v = n.GetAsInt64();
  } else
    v = ReadIntegerBySize(source, size);
  // A column wider than the field raises an error when the value doesn't fit: 40000 into a 16-bit
  // field is refused instead of wrapping to -25536. A 64-bit field needs no check.
  if (dataType == dtInt16)
    Put(dest.Data, static_cast<int16_t>(CheckRange(v, INT16_MIN, INT16_MAX)));
  else if (dataType == dtInt32)
    Put(dest.Data, static_cast<int32_t>(CheckRange(v, INT32_MIN, INT32_MAX)));
  else
    Put(dest.Data, v);
}

// An oid column of the system (the row's own oid) as an unsigned integer.
void PgReaders::BinaryUInt32(TPgBufferProvider* source, int32_t&, const TPgConvertSettings&, bool, uint16_t,
                             uint16_t, TPgValueDest& dest) {
  // The four bytes are read as signed and reinterpreted, so an oid above 2147483647 comes out
  // positive.
  Put(dest.Data, static_cast<uint32_t>(source->ReadInt32()));
}

void PgReaders::BinarySingle(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                             uint16_t, TPgValueDest& dest) {
  // A double precision column is narrowed to float here, with the loss of digits that implies.
  // Reading it with ReadSingle would take only half of its bytes.
  Put(dest.Data, size == 8 ? static_cast<float>(source->ReadDouble()) : source->ReadSingle());
}

void PgReaders::BinaryFloat(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t sub,
                            uint16_t, TPgValueDest& dest) {
  double v;
  if (IsNumericSub(sub)) {
    TPgNumeric n;
    TPgBinaryConverter::ReadNumeric(source, size, n);
    v = n.GetAsFloat();
  } else if (sub == dtPgSingle || size == 4)
    v = source->ReadSingle();
  else
    v = source->ReadDouble();
  Put(dest.Data, v);
}

// money: cents in 64 bits (32 before 8.3).
void PgReaders::BinaryCurrency(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                               uint16_t, TPgValueDest& dest) {
  int64_t cents = size == 8 ? source->ReadInt64() : source->ReadInt32();
  // This field stores a double in whole currency units, so 1234 cents become 12.34. BinaryBCD, by
  // contrast, stores an integer count of ten-thousandths.
  Put(dest.Data, static_cast<double>(cents) / 100.0);
}

void PgReaders::BinaryBCD(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                          uint16_t, TPgValueDest& dest) {
  TPgNumeric n;
  TPgBinaryConverter::ReadNumeric(source, size, n);
  // A value with more than four decimals, a NaN or an infinity raises an error, because this form
  // can't hold it.
  Put(dest.Data, NumericToCurrency(n));
}

void PgReaders::BinaryFMTBCD(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                             uint16_t, TPgValueDest& dest) {
  TPgNumeric n;
  TPgBinaryConverter::ReadNumeric(source, size, n);
  TBcd bcd = n.GetAsBCD();
  Put(dest.Data, bcd);
}

void PgReaders::BinaryDate(TPgBufferProvider* source, int32_t&, const TPgConvertSettings&, bool, uint16_t, uint16_t,
                           TPgValueDest& dest) {
  int32_t days = source->ReadInt32();
  // The wire value counts days from 2000-01-01, PostgreSQL's epoch, and the offset moves it to the
  // day count the field uses.
  double dt = static_cast<double>(days) + PgEpochDateTimeOffset;
  // The server sends infinite dates as the extreme 32-bit day numbers. Clamping turns these, and
  // dates beyond the range, into the nearest end of what the field accepts.
  dt = std::min(std::max(dt, -693593.0), 2958465.0);
  Put(dest.Data, dt);
}

void PgReaders::BinaryTime(TPgBufferProvider* source, int32_t&, const TPgConvertSettings& s, bool, uint16_t sub,
                           uint16_t, TPgValueDest& dest) {
  int64_t t = ReadTimeOfDay(source, s);
  // The zone is read and dropped, as the field has no place for it. The read is still needed:
  // without it the four bytes would be taken as the start of the next value.
  if (sub == dtPgTimeTZ) source->ReadInt32();
  Put(dest.Data, TPgTime::TimeToDateTime(t));
}

void PgReaders::BinaryDateTime(TPgBufferProvider* source, int32_t&, const TPgConvertSettings& s, bool, uint16_t sub,
                               uint16_t, TPgValueDest& dest) {
  int32_t days;
  int64_t time;
  TPgBinaryConverter::ReadTimeStamp(source, s, days, time);
  // A timestamp with time zone arrives in UTC and the field has no zone, so it is moved to local
  // time. One without a zone is stored as sent.
  if (sub == dtPgTimeStampTZ) TCustomPgTimeStamp::TimeStampUTCToLocal(days, time);
  Put(dest.Data, TPgTimeStamp::TimeStampToDateTime(days, time));
}

// A time (of today) or a timestamp, by the sub-type, into the SQL timestamp
// record or the time record of dtPyTime.
void PgReaders::BinarySQLTimeStamp(TPgBufferProvider* source, int32_t&, const TPgConvertSettings& s, bool,
                                   uint16_t sub, uint16_t dataType, TPgValueDest& dest) {
  int32_t days = 0;
  int64_t time;
  if (IsTimeSub(sub)) {
    time = ReadTimeOfDay(source, s);
    // The day is needed before the zone is applied: the local offset depends on the date, and the
    // conversion may move the time to the day before or after.
    days = Today();
    if (sub == dtPgTimeTZ) {
      // The wire holds seconds west of UTC, so the sign is turned to get the offset used in the
      // rest of the code.
      int32_t offset = -source->ReadInt32();
      TCustomPgTimeStamp::TimeStampZoneToLocal(days, time, offset);
    }
  } else {
    TPgBinaryConverter::ReadTimeStamp(source, s, days, time);
    if (sub == dtPgTimeStampTZ) TCustomPgTimeStamp::TimeStampUTCToLocal(days, time);
  }
  PgReaders::PutTime(dest.Data, dataType, days, time);
}

void PgReaders::BinaryBoolean(TPgBufferProvider* source, int32_t&, const TPgConvertSettings&, bool, uint16_t,
                              uint16_t, TPgValueDest& dest) {
  Put(dest.Data, static_cast<int16_t>(source->ReadByte() != 0 ? -1 : 0));
}

// bytea: the bytes into one new piece of the field's blob.
void PgReaders::BinaryBlob(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                           uint16_t, TPgValueDest& dest) {
  auto& blob = ObjectAs<TBlob>(dest);
  // An empty value adds no piece, so the blob keeps no zero-length allocation.
  if (size == 0) return;
  PPieceHeader piece = nullptr;
  TBlob::AllocPiece(piece, size);
  // A read that fails gives the piece back.
  auto free = OnScopeExit([&] { blob.FreePiece(piece); });
  PrefaultPages(TLxBlobData::BlobPieceData(piece), static_cast<size_t>(size));
  source->ReadBytes(TLxBlobData::BlobPieceData(piece), 0, size);
  // From here on the blob is to own the piece. Were the guard still active at the end of the
  // function, it would free memory the blob's list points to.
  free.Dismiss();
  // Used is set only after the read has filled the piece, since readers of a blob take exactly
  // that many bytes from it.
  piece->Used = size;
  blob.AppendPiece(piece);
}

void PgReaders::BinaryMemo(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t sub,
                           uint16_t, TPgValueDest& dest) {
  // The flag says that the value is jsonb, whose binary form has a version byte ahead of the text.
  TPgBufferConverter::ReadMemoValue(source, size, sub == dtPgJsonb, dest);
}

void PgReaders::BinaryWideMemo(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool,
                               uint16_t sub, uint16_t, TPgValueDest& dest) {
  TPgBufferConverter::ReadWideMemoValue(source, size, sub == dtPgJsonb, s, dest);
}

// uuid: 16 bytes, written as PostgreSQL writes them (with braces when the
// session asks for them); any other size as text.
void PgReaders::BinaryGuid(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t,
                           uint16_t, TPgValueDest& dest) {
  if (size != 16) {
    TPgBufferConverter::ReadGuidValue(source, size, s, dest);
    return;
  }
  TGUID g;
  // The parts are read with the same widths and in the same order as WriteGuid writes them, so the
  // value survives the round trip.
  g.D1 = static_cast<uint32_t>(source->ReadInt32());
  g.D2 = source->ReadWord();
  g.D3 = source->ReadWord();
  source->ReadBytes(g.D4, 0, 8);
  std::string text = GUIDToString(g);  // "{...}"
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // GUIDToString returns braces around the text, so the first and last characters are cut off
  // unless the session wants them: 38 characters become 36.
  if (!s.UuidWithBraces) text = text.substr(1, text.size() - 2);
  int32_t n = static_cast<int32_t>(text.size());
  TPgBufferConverter::StoreString(text, false, n, dest);
  // The caller's size changes from the 16 bytes on the wire to the length of the stored text.
  size = n;
}

void PgReaders::BinaryNumeric(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                              uint16_t, TPgValueDest& dest) {
  // The digits go straight into the field's own object. ReadNumeric changes it only after all
  // checks pass, so a malformed value leaves the previous one in place.
  TPgBinaryConverter::ReadNumeric(source, size, ObjectAs<TPgNumeric>(dest));
}

void PgReaders::BinaryLargeObject(TPgBufferProvider* source, int32_t&, const TPgConvertSettings&, bool, uint16_t,
                                  uint16_t, TPgValueDest& dest) {
  auto& lo = ObjectAs<TPgSQLLargeObject>(dest);
  lo.SetOID(static_cast<uint32_t>(source->ReadInt32()));
  lo.ResetOldOID();
}

void PgReaders::BinaryPgDate(TPgBufferProvider* source, int32_t&, const TPgConvertSettings&, bool, uint16_t,
                             uint16_t, TPgValueDest& dest) {
  ObjectAs<TPgDate>(dest).SetDays(source->ReadInt32());
}

void PgReaders::BinaryPgTime(TPgBufferProvider* source, int32_t&, const TPgConvertSettings& s, bool, uint16_t sub,
                             uint16_t dataType, TPgValueDest& dest) {
  auto& t = ObjectAs<TPgTime>(dest);
  int64_t time = ReadTimeOfDay(source, s);
  // Either marker is enough to mean that a zone follows the time. It must then be read, or the
  // next value would start four bytes too early.
  if (sub != dtPgTimeTZ && dataType != dtPgTimeTZ) {
    t.SetTime(time);
    return;
  }
  StorePgTimeTZ(t, time, -source->ReadInt32(), s);
}

void PgReaders::BinaryPgTimeStamp(TPgBufferProvider* source, int32_t&, const TPgConvertSettings& s, bool,
                                  uint16_t sub, uint16_t dataType, TPgValueDest& dest) {
  auto& ts = ObjectAs<TPgTimeStamp>(dest);
  int32_t days;
  int64_t time;
  TPgBinaryConverter::ReadTimeStamp(source, s, days, time);
  // As with times, the zone can be announced by the column's sub-type or by the field's data type.
  if (sub == dtPgTimeStampTZ || dataType == dtPgTimeStampTZ) {
    StoreTimeStampTZ(ts, days, time, s);
    return;
  }
  StoreTimeStamp(ts, days, time);
}

void PgReaders::BinaryInterval(TPgBufferProvider* source, int32_t&, const TPgConvertSettings& s, bool, uint16_t,
                               uint16_t, TPgValueDest& dest) {
  auto& iv = ObjectAs<TPgInterval>(dest);
  // Only the first part depends on the integer_datetimes setting; days and months are 32-bit
  // integers in both forms.
  if (s.IntegerDateTimes)
    iv.SetMicroseconds(source->ReadInt64());
  else
    iv.SetSeconds(source->ReadDouble());
  iv.SetDays(source->ReadInt32());
  iv.SetMonths(source->ReadInt32());
}

void PgReaders::BinaryGeometric(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                                uint16_t dataType, TPgValueDest& dest) {
  ReadGeometric(source, size, dataType, dest);
}

// A PostGIS geometry: the EWKB bytes, read through their hex form.
void PgReaders::BinaryGeometry(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                               uint16_t, TPgValueDest& dest) {
  // The bytes are copied out first because SetAsString takes hex text, two characters for each
  // byte: the high four bits give the first and the low four the second, so 0x1F becomes "1F".
  TBytes bytes(static_cast<size_t>(size));
  if (size > 0) source->ReadBytes(bytes.data(), 0, size);
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  ObjectAs<TPgGisGeometry>(dest).SetAsString(hex);
}

void PgReaders::CannotReadBinary(TPgBufferProvider*, int32_t&, const TPgConvertSettings&, bool, uint16_t,
                                 uint16_t dataType, TPgValueDest&) {
  // It raises before anything is taken from the source, so a column of such a type fails with its
  // type number instead of being misread.
  throw Exception(Format("Data type %d cannot be read in binary form", static_cast<int>(dataType)));
}
