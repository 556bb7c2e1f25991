// The value formats against the real PostgreSQL 15 servers: parameters
// written by the converters and sent with SELECT $1::type, the column read
// back by the converters, and the server's own text of what it received.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/MemData.h"
#include "datatypemap/LxDataTypeMap.h"
#include "pgvalues/PgObjects.h"
#include "platform/TimeZone.h"
#include "platform/Variant.h"
#include "postgres/PgClasses.h"
#include "postgres/PgSQLProtocol.h"
#include "support/PgSession.h"
#include "support/ProcessZone.h"
#include "support/TestServers.h"

using lxtest::TTestServers;

namespace {

using lxtest::TZone;

// A session in a database and server time zone, with the value settings it
// reports and the server's text forms fixed.
struct TSession : lxtest::TPgSession {
  // The converters go by these settings, not by the server, so a test that changes a session
  // setting they depend on must change the matching field too. RoundTrip and ReadTimeStampTZ pass
  // on a pointer to it, so a change counts from the next statement.
  TPgConvertSettings S;

  TSession(const TTestServers& srv, const std::string& db, const std::string& zone)
      : lxtest::TPgSession(srv, db, 10, false) {
    // The database decides the client encoding. When the server reports LATIN1, the protocol and
    // the settings both switch to code page 28591; if just one did, the two sides would disagree
    // on the bytes of a text. Any other encoding leaves the defaults in place.
    std::string enc = P->GetParameterValue("client_encoding");
    if (enc == "LATIN1") {
      S.TextEncoding = Encoding::GetEncoding(28591);
      P->SetEncoding(S.TextEncoding);
      S.ClientIsUTF8 = false;
    }
    S.IntegerDateTimes = P->GetParameterValue("integer_datetimes") == "on";
    S.MajorVersion = P->GetMajorVersion();
    S.MinorVersion = P->GetMinorVersion();
    // The expected texts in Cases are written in the forms fixed here, so the server's own
    // defaults cannot change a result.
    Exec("SET TimeZone = '" + zone + "'");
    Exec("SET DateStyle = 'ISO, YMD'");
    Exec("SET IntervalStyle = 'postgres'");
    // On these servers a value above zero makes floats print with the shortest digits that read
    // back exactly, so 0.1 comes as 0.1.
    Exec("SET extra_float_digits = 1");
  }

  // Sets the server's output form and the converters' flag together. Changing one alone would have
  // the text reader told the wrong form for a bytea column.
  void SetByteaOutput(bool hex) {
    Exec(hex ? "SET bytea_output = 'hex'" : "SET bytea_output = 'escape'");
    S.ByteaHexOutput = hex;
  }
};

// A value object held for a case.
struct THeld {
  // The reference that came with new. Whoever fills the holder gives that reference up to it.
  TSharedObject* Obj = nullptr;
  Variant Value;
  THeld() = default;
  // A copy would release the same reference a second time.
  THeld(const THeld&) = delete;
  // The body runs before the members are destroyed, so the reference in Obj is given up first and
  // Value goes after it. Obj stays null for plain values.
  ~THeld() {
    if (Obj) Obj->Release();
  }
};

// Prints a float as the server does. With single set, the value is narrowed first, because the
// shortest digits of a float and of the same number held as a double differ: 1.1f widened to
// double would print as 1.10000002384..., while the float prints as 1.1.
std::string FloatText(double v, bool single) {
  if (single) {
    float f = static_cast<float>(v);
    // NaN and the infinities are spelled out because to_chars writes them as nan and inf, not in
    // the server's words.
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    // to_chars adds no terminator, so the end pointer it returns bounds the string.
    return std::string(buf, r.ptr);
  }
  return PgObjects::PgFloatToText(v);
}

std::string Hex(const std::string& b) {
  static const char d[] = "0123456789abcdef";
  std::string r;
  // The loop variable is unsigned because plain char may be signed, and shifting a negative value
  // would index before the start of the digit table. A byte 0x5C becomes "5c ".
  for (unsigned char x : b) {
    r += d[x >> 4];
    r += d[x & 15];
    r += ' ';
  }
  return r;
}

// Builds the server's hex form of a bytea, so the bytes 00 41 5C give \x00415c. ReadValue prints
// blobs this way whatever the column's own form was.
std::string HexText(const std::vector<uint8_t>& b) {
  static const char d[] = "0123456789abcdef";
  std::string r = "\\x";
  for (uint8_t x : b) {
    r += d[x >> 4];
    r += d[x & 15];
  }
  return r;
}

// The object a field of the data type holds (nil for scalar fields).
TSharedObject* NewFieldObject(uint16_t dt, TPgSQLProtocol* protocol) {
  // The object returned carries one reference, which ReadValue releases. A type whose converter
  // fills an object needs a case here; null makes ReadValue take the result from its scalar buffer
  // instead.
  switch (dt) {
    case dtPgDate: return new TPgDate();
    case dtPgTime:
    case dtPgTimeTZ: return new TPgTime();
    case dtPgTimeStamp:
    case dtPgTimeStampTZ: return new TPgTimeStamp();
    case dtPgInterval: return new TPgInterval();
    case dtPgNumeric:
    case dtPgNumericAny: return new TPgNumeric();
    case dtPgPoint: return new TPgPoint();
    case dtPgLSeg: return new TPgLSeg();
    case dtPgBox: return new TPgBox();
    case dtPgPath: return new TPgPath();
    case dtPgPolygon: return new TPgPolygon();
    case dtPgCircle: return new TPgCircle();
    case dtPgLine: return new TPgLine();
    case dtBlob:
    case dtMemo: return new TBlob(false);
    case dtWideMemo: return new TBlob(true);
    case dtPgLargeObject: return new TPgSQLLargeObject(protocol);
    case dtCursor: return new TPgRefCursor();
    default: return nullptr;
  }
}

// Reads one column value with the converter of its format and prints it.
std::string ReadValue(TPgBufferProvider* provider, int32_t size, int16_t format, const TPgConvertSettings& s,
                      uint16_t dt, uint16_t sub, TPgSQLProtocol* protocol) {
  // A negative size is the protocol's null and has no bytes behind it, so nothing is read from the
  // provider and no object is made.
  if (size < 0) return "NULL";
  TSharedObject* obj = NewFieldObject(dt, protocol);
  // Scalars are copied out of this buffer with memcpy and strings are read up to the first zero.
  // The zero fill ends a short string even if the converter writes no terminator, and the length
  // given to the converter stays below the real size.
  alignas(16) uint8_t buf[600];
  std::memset(buf, 0, sizeof buf);
  TPgValueDest d;
  d.Object = obj;
  d.Data = buf;
  d.Length = 500;
  std::string r;
  try {
    // Format 1 is the binary form. The fourth argument is true just for dtString with sub type 1,
    // which is the char(5) case: the server pads that column to five characters, and the read-back
    // is still expected to be "ab".
    if (format == 1)
      TPgBinaryConverter::BufferToValue(provider, size, s, dt == dtString && sub == 1, sub, dt, d);
    else
      TPgTextConverter::BufferToValue(provider, size, s, dt == dtString && sub == 1, sub, dt, d);
    // A dynamic_cast of a null pointer gives null, so scalar types fall through these tests to the
    // switch. A large object is printed as its OID, not its contents.
    if (auto* po = dynamic_cast<TPgSharedObject*>(obj))
      r = po->GetAsString();
    else if (auto* lo = dynamic_cast<TPgSQLLargeObject*>(obj))
      r = std::to_string(lo->GetOID());
    else if (auto* b = dynamic_cast<TBlob*>(obj))
      r = dt == dtBlob ? HexText(b->GetAsBytes()) : b->ReadAnsiText();
    else if (auto* c = dynamic_cast<TPgRefCursor*>(obj))
      r = c->GetCursorName();
    else {
      switch (dt) {
        case dtInt16: { int16_t v; std::memcpy(&v, buf, 2); r = std::to_string(v); break; }
        case dtInt32: { int32_t v; std::memcpy(&v, buf, 4); r = std::to_string(v); break; }
        case dtInt64: { int64_t v; std::memcpy(&v, buf, 8); r = std::to_string(v); break; }
        case dtSingle: { float v; std::memcpy(&v, buf, 4); r = FloatText(v, true); break; }
        // A real column is also delivered as an eight-byte double. The sub type says it was
        // single, and FloatText then narrows it before printing.
        case dtFloat: { double v; std::memcpy(&v, buf, 8); r = FloatText(v, sub == dtPgSingle); break; }
        case dtCurrency: { double v; std::memcpy(&v, buf, 8); r = PgObjects::PgFloatToText(v); break; }
        // The converters store a boolean in two bytes, so reading one byte would not be enough.
        case dtBoolean: { int16_t v; std::memcpy(&v, buf, 2); r = v ? "true" : "false"; break; }
        case dtWideString: {
          // The UTF-16 text ends at the first zero unit and is turned into UTF-8, the encoding of
          // the expected texts.
          std::u16string w(reinterpret_cast<const char16_t*>(buf));
          TBytes b = Encoding::UTF8()->GetBytesW(w);
          r.assign(b.begin(), b.end());
          break;
        }
        // The remaining types, such as uuid and the short strings, leave zero-terminated text in
        // the buffer.
        default: r = reinterpret_cast<const char*>(buf);
      }
    }
  } catch (...) {
    // The object is released on this path too. The error then leaves the row callback, and
    // RoundTrip releases the statement before passing it on.
    if (obj) obj->Release();
    throw;
  }
  if (obj) obj->Release();
  return r;
}

// The results of one round trip. ServerText and ReadBack are compared with the expected texts,
// Written with ServerForm. Written is filled while the parameter is being sent, the other three
// when the row arrives.
struct TOutcome {
  std::string ServerText;  // ($1::T)::text
  std::string ReadBack;    // $1::T read by the converter
  std::string Written;     // the parameter's bytes as written
  std::string ServerForm;  // the server's own bytes of $1::T in the same format
};

// What the protocol's parameter callback needs, handed over as a plain pointer. It owns nothing,
// so the value, the settings and the output string must outlive the execute call.
struct TParam {
  const Variant* Value;
  uint16_t DataType, Sub;
  const TPgConvertSettings* S;
  std::string* Written;
  static void On(void* data, TPgSQLNet* net, int32_t index, TPgSQLItemDesc* desc) {
    auto* p = static_cast<TParam*>(data);
    // The size before the write marks where this parameter begins, since the buffer may already
    // hold other parts of the message.
    int32_t start = net->GetWriteBufferSize();
    Write(p, net, index, desc);
    // A parameter is a four-byte length followed by its bytes, and just the bytes are kept. The
    // integer 2147483647 in text form adds 14 bytes, of which 10 are kept; in binary form it adds
    // 8, of which 4 are kept. A null or an empty value adds no more than the length, so Written
    // stays empty.
    if (net->GetWriteBufferSize() - start > 4)
      p->Written->assign(reinterpret_cast<const char*>(net->GetWriteBuffer()) + start + 4,
                         static_cast<size_t>(net->GetWriteBufferSize() - start - 4));
  }
  // The format comes from the descriptor that RoundTrip set up. The binary converter writes the
  // length and the null marker itself; in text form both are written here.
  static void Write(TParam* p, TPgSQLNet* net, int32_t, TPgSQLItemDesc* desc) {
    if (desc->Format == 1) {
      TPgBinaryConverter::ValueToBuffer(*p->Value, net, true, *p->S, p->Sub, p->DataType);
      return;
    }
    // A length of -1 with nothing after it is the null parameter. This comes before the text
    // conversion, which has no way to tell a null from a text.
    if (VarIsEmptyOrNull(*p->Value)) {
      net->WriteInt32(-1);
      return;
    }
    std::string text;
    TPgTextConverter::ValueToText(*p->Value, p->DataType, text, p->S->GetEncoding(), false, false, false, false,
                                  false, false, p->Sub, *p->S);
    // The length counts encoded bytes, not characters: an e with an acute accent is two bytes in
    // UTF-8 and one in Latin-1. The text must therefore be encoded before its length is written.
    TBytes bytes = p->S->GetEncoding()->GetBytesStrict(text);
    net->WriteInt32(static_cast<int32_t>(bytes.size()));
    net->WriteBytes(bytes);
  }
};

// Takes the single row of RoundTrip's query: column 0 goes through the converter under test,
// column 1 is the server's text, and column 2 is kept as raw bytes.
struct TReadBack {
  TOutcome* Out;
  int16_t Format;
  uint16_t DataType, Sub;
  const TPgConvertSettings* S;
  TPgSQLProtocol* P;
  static void On(void* data, TPgBufferProvider* provider, int32_t size, int32_t field, int32_t, void*) {
    auto* r = static_cast<TReadBack*>(data);
    if (field == 0) {
      r->Out->ReadBack = ReadValue(provider, size, r->Format, *r->S, r->DataType, r->Sub, r->P);
      return;
    }
    std::string s;
    // A null in either of the last two columns is recorded as the word NULL, the same word
    // ReadValue gives, so one expected text serves for both.
    if (size < 0)
      s = "NULL";
    else if (field == 1)
      provider->ReadString(size, s);
    else {
      // The raw bytes are read without any text decoding, because they may be a binary value with
      // zero bytes in it.
      s.resize(static_cast<size_t>(size));
      provider->ReadBytes(s.data(), 0, size);
    }
    (field == 1 ? r->Out->ServerText : r->Out->ServerForm) = s;
  }
};

// Sends one value and collects the four views of it. One parameter appears three times in the
// query: as the typed column to convert, as the server's text, and again as the typed column for
// its bytes. An error is passed on after the statement has been released.
TOutcome RoundTrip(TSession& s, const std::string& type, uint32_t oid, const Variant& value, uint16_t dt,
                   uint16_t sub, int16_t format) {
  TPgSQLStatement st;
  s.P->PrepareStatement(&st, "SELECT $1::" + type + ", ($1::" + type + ")::text, $1::" + type, 2, {oid});
  // The formats are set between preparing and executing. The parameter and both typed columns
  // share the format under test, so Written and ServerForm can be compared; the middle column
  // stays in text form.
  st.ParamDescs[0].Format = format;
  st.FieldDescs[0].Format = format;
  st.FieldDescs[1].Format = 0;
  st.FieldDescs[2].Format = format;
  TOutcome out;
  // Both contexts point at locals of this function, which live until the fetch is done.
  TParam param{&value, dt, sub, &s.S, &out.Written};
  TReadBack rb{&out, format, dt, sub, &s.S, s.P.get()};
  try {
    s.P->ExecuteUnprepared(&st, TPgParamCallback{&param, &TParam::On}, true);
    s.P->FetchRows(&st, 10, 0, nullptr, TPgRowCallback{&rb, &TReadBack::On});
  } catch (...) {
    // The callers go on using the same session after a failed case, so the statement must not stay
    // behind.
    s.P->ReleaseStatement(&st);
    throw;
  }
  s.P->ReleaseStatement(&st);
  return out;
}

// ---------------------------------------------------------------------------
// Cases: one per type of the data-type map, several for the types with
// edge values.

struct TCase {
  std::string Name;
  std::string Type;
  uint32_t Oid;
  // Chooses the converter's branch and the object or buffer that ReadValue uses. Two cases of one
  // server type may differ here, as varchar does when read as bytes and as UTF-16.
  uint16_t DataType, Sub;
  // Builds the parameter; Text is the value's text (for objects: their
  // input), Expected the server's text of the value ("" = the object's own
  // text after parsing Text).
  std::function<void(THeld&)> Make;
  std::string Expected;
  std::string ReadBack = "";  // "" = Expected
  // False runs the case in text form alone, as for cidr, bit and varbit.
  bool BinaryToo = true;
  // The server normalises the value (typmod, blank padding, display
  // scale), so its own wire form differs from the one sent.
  bool Normalised = false;
};

// Gives a builder that makes a new object on each call, so no format run sees an object used by
// another. The text is captured by value because the builder outlives the call that made it.
template <class T>
std::function<void(THeld&)> Object(std::string text, bool withTimeZone = false) {
  return [text, withTimeZone](THeld& h) {
    auto* o = new T();
    // The flag is set before the text is parsed, so an offset in the text is parsed with it in
    // place. The compile-time test lets the template serve classes without this method, and for
    // those the flag has no effect.
    if constexpr (std::is_base_of_v<TCustomPgTimeStamp, T>) o->SetWithTimeZone(withTimeZone);
    o->SetAsString(text);
    // The holder takes over the reference from new; the variant beside it is what the converters
    // are given.
    h.Obj = o;
    SharedObjectToVariant(o, h.Value);
  };
}
// For values that need no object: the holder's object stays null and there is nothing to release.
std::function<void(THeld&)> Plain(Variant v) {
  return [v](THeld& h) { h.Value = v; };
}

// Repeats 1 to 9, so the text has no zero at either end or where it is cut, and no form of it can
// be shortened by dropping zeros.
std::string Digits1000() {
  std::string s(1000, '0');
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>('1' + i % 9);
  return s;
}

std::vector<TCase> Cases(bool latin1) {
  // Both texts hold a quote and a backslash to exercise escaping. The euro sign and the four-byte
  // character have no place in Latin-1, so that variant ends in an accented letter instead. The
  // literals are split before the letter e because a hex escape would otherwise take it as another
  // digit.
  std::string text = latin1 ? "Gr\xc3\xbc\xc3\x9f" "e 'q' \\ \xc3\xa9" : "Gr\xc3\xbc\xc3\x9f" "e 'q' \\ \xe2\x82\xac \xf0\x9f\x98\x80";
  std::string big = Digits1000();
  // Half of the digits go before the point and half after it, which gives many digit groups on
  // both sides.
  std::string bigNumeric = big.substr(0, 500) + "." + big.substr(500);
  // This is 16382 zeros and a 1, so 16383 digits after the point, the most PostgreSQL's numeric
  // keeps.
  std::string tiny = "0." + std::string(16382, '0') + "1";
  // Some expected texts follow from the type. A currency variant counts ten-thousandths, so
  // -123450 is -12.345, and money with its two decimals shows -$12.34. The numeric -12.50e1 moves
  // the point one place and keeps one decimal, giving -125.0. A scale of -2 rounds 12345 to
  // hundreds, giving 12300. The smallest bigint is written as a subtraction because its positive
  // counterpart does not fit in the type.
  return {
      {"boolean", "bool", 16, dtBoolean, 0, Plain(Variant(true)), "true"},
      {"smallint", "int2", 21, dtInt16, 0, Plain(Variant(int16_t(-32768))), "-32768"},
      {"integer", "int4", 23, dtInt32, 0, Plain(Variant(int32_t(2147483647))), "2147483647"},
      {"bigint", "int8", 20, dtInt64, 0, Plain(Variant(int64_t(-9223372036854775807LL - 1))),
       "-9223372036854775808"},
      {"oid", "oid", 26, dtPgLargeObject, 0, Plain(Variant(uint32_t(4000000000u))), "4000000000"},
      {"real", "float4", 700, dtFloat, dtPgSingle, Plain(Variant(1.1f)), "1.1"},
      {"real NaN", "float4", 700, dtFloat, dtPgSingle, Plain(Variant(NAN)), "NaN"},
      {"double", "float8", 701, dtFloat, 0, Plain(Variant(0.1)), "0.1"},
      {"double tiny", "float8", 701, dtFloat, 0, Plain(Variant(5e-324)), "5e-324"},
      {"double -Infinity", "float8", 701, dtFloat, 0, Plain(Variant(-HUGE_VAL)), "-Infinity"},
      {"money", "money", 790, dtCurrency, 0, Plain(VarFromCurrency(-123450)), "-$12.34", "-12.34", true, true},
      {"numeric 0.0005", "numeric", 1700, dtPgNumeric, 0, Object<TPgNumeric>("0.0005"), "0.0005"},
      {"numeric 10000", "numeric", 1700, dtPgNumeric, 0, Object<TPgNumeric>("10000"), "10000"},
      {"numeric -12.50e1", "numeric", 1700, dtPgNumeric, 0, Object<TPgNumeric>("-12.50e1"), "-125.0"},
      {"numeric NaN", "numeric", 1700, dtPgNumeric, 0, Object<TPgNumeric>("NaN"), "NaN"},
      {"numeric Infinity", "numeric", 1700, dtPgNumeric, 0, Object<TPgNumeric>("Infinity"), "Infinity", "", true, true},
      {"numeric -Infinity", "numeric", 1700, dtPgNumeric, 0, Object<TPgNumeric>("-Infinity"), "-Infinity", "", true, true},
      {"numeric 1000 digits", "numeric", 1700, dtPgNumeric, 0, Object<TPgNumeric>(bigNumeric), bigNumeric},
      {"numeric smallest", "numeric", 1700, dtPgNumeric, 0, Object<TPgNumeric>(tiny), tiny},
      {"numeric negative-scale typmod", "numeric(3,-2)", 1700, dtPgNumeric, 0, Object<TPgNumeric>("12345"),
       "12300", "", true, true},
      {"numeric from a double", "numeric", 1700, dtPgNumeric, 0, Plain(Variant(1.5)), "1.5"},
      {"date", "date", 1082, dtPgDate, 0, Object<TPgDate>("2024-02-29"), "2024-02-29"},
      {"date before 1900", "date", 1082, dtPgDate, 0, Object<TPgDate>("1752-09-02"), "1752-09-02"},
      {"date 4713 BC", "date", 1082, dtPgDate, 0, Object<TPgDate>("4713-01-01 BC"), "4713-01-01 BC"},
      {"date infinity", "date", 1082, dtPgDate, 0, Object<TPgDate>("infinity"), "infinity"},
      {"time", "time", 1083, dtPgTime, 0, Object<TPgTime>("23:59:59.999999"), "23:59:59.999999"},
      {"time 24:00", "time", 1083, dtPgTime, 0, Object<TPgTime>("24:00:00"), "24:00:00"},
      {"timestamp", "timestamp", 1114, dtPgTimeStamp, 0, Object<TPgTimeStamp>("2024-01-02 03:04:05.123456"),
       "2024-01-02 03:04:05.123456"},
      {"timestamp 4713 BC", "timestamp", 1114, dtPgTimeStamp, 0, Object<TPgTimeStamp>("4713-01-01 12:00:00 BC"),
       "4713-01-01 12:00:00 BC"},
      {"timestamp 294276 AD", "timestamp", 1114, dtPgTimeStamp, 0,
       Object<TPgTimeStamp>("294276-12-31 23:59:59.999999"), "294276-12-31 23:59:59.999999"},
      {"timestamp infinity", "timestamp", 1114, dtPgTimeStamp, 0, Object<TPgTimeStamp>("infinity"), "infinity"},
      {"timestamp -infinity", "timestamp", 1114, dtPgTimeStamp, 0, Object<TPgTimeStamp>("-infinity"),
       "-infinity"},
      {"timestamptz infinity", "timestamptz", 1184, dtPgTimeStampTZ, 0,
       Object<TPgTimeStamp>("infinity", true), "infinity"},
      {"interval", "interval", 1186, dtPgInterval, 0, Object<TPgInterval>("1 year 2 mons 3 days 04:05:06.5"),
       "1 year 2 mons 3 days 04:05:06.5"},
      {"interval negative parts", "interval", 1186, dtPgInterval, 0, Object<TPgInterval>("-1 days +01:00:00"),
       "-1 days +01:00:00"},
      {"point", "point", 600, dtPgPoint, 0, Object<TPgPoint>("(1.5,-2)"), "(1.5,-2)"},
      {"lseg", "lseg", 601, dtPgLSeg, 0, Object<TPgLSeg>("[(1,2),(3,4)]"), "[(1,2),(3,4)]"},
      {"box", "box", 603, dtPgBox, 0, Object<TPgBox>("(3,4),(1,2)"), "(3,4),(1,2)"},
      {"open path", "path", 602, dtPgPath, 0, Object<TPgPath>("[(1,2),(3,4)]"), "[(1,2),(3,4)]"},
      {"closed path", "path", 602, dtPgPath, 0, Object<TPgPath>("((1,2),(3,4),(5,0))"), "((1,2),(3,4),(5,0))"},
      {"polygon", "polygon", 604, dtPgPolygon, 0, Object<TPgPolygon>("((0,0),(1,1),(1,0))"),
       "((0,0),(1,1),(1,0))"},
      {"circle", "circle", 718, dtPgCircle, 0, Object<TPgCircle>("<(1,2),3>"), "<(1,2),3>"},
      {"line", "line", 628, dtPgLine, 0, Object<TPgLine>("{1,-1,0.5}"), "{1,-1,0.5}"},
      {"text", "text", 25, dtMemo, 0, Plain(Variant(text)), text},
      {"varchar", "varchar(40)", 1043, dtString, 0, Plain(Variant(text)), text},
      {"varchar as UTF-16", "varchar(40)", 1043, dtWideString, 0, Plain(VarFromUString(u"\u00fcber \u00e9")),
       "\xc3\xbc" "ber \xc3\xa9"},
      {"char", "char(5)", 1042, dtString, 1, Plain(Variant("ab")), "ab", "", true, true},
      {"name", "name", 19, dtString, 0, Plain(Variant("pg_class")), "pg_class"},
      {"bytea", "bytea", 17, dtBlob, 0, Plain(BytesToVarArray("\x00\x41\x5c\x27\xff", 5)), "\\x00415c27ff"},
      {"uuid", "uuid", 2950, dtGuid, 0, Plain(Variant("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")),
       "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"jsonb object", "jsonb", 3802, dtMemo, dtPgJsonb, Plain(Variant("{\"a\": [1, \"x\"]}")),
       "{\"a\": [1, \"x\"]}"},
      {"jsonb number", "jsonb", 3802, dtMemo, dtPgJsonb, Plain(Variant("5")), "5"},
      {"jsonb string", "jsonb", 3802, dtWideMemo, dtPgJsonb, Plain(Variant("\"s\"")), "\"s\""},
      {"cidr", "cidr", 650, dtString, 0, Plain(Variant("192.168.0.0/24")), "192.168.0.0/24", "", false},
      {"bit", "bit(3)", 1560, dtString, 0, Plain(Variant("101")), "101", "", false},
      {"bit varying", "varbit", 1562, dtString, 0, Plain(Variant("1010")), "1010", "", false},
      {"null", "int4", 23, dtInt32, 0, Plain(VarNull()), "NULL"},
  };
}

// Runs the whole table in one session, in text and then in binary form. The process's zone must
// already be set by the caller.
void RunCases(TSession& s, bool latin1, const std::string& zone) {
  for (const TCase& c : Cases(latin1)) {
    for (int16_t format : {int16_t(0), int16_t(1)}) {
      if (format == 1 && !c.BinaryToo) continue;
      SCOPED_TRACE(c.Name + (format ? " binary" : " text") + " in " + zone + (latin1 ? " LATIN1" : " UTF8"));
      // Built anew for each format and kept alive through the round trip, which holds just a
      // pointer to the value.
      THeld h;
      c.Make(h);
      TOutcome out;
      try {
        out = RoundTrip(s, c.Type, c.Oid, h.Value, c.DataType, c.Sub, format);
      } catch (const std::exception& e) {
        // The error is recorded under the case's name and the loop goes on, so one refused value
        // does not hide the results of the rest. The outcome is incomplete here and is not
        // compared.
        ADD_FAILURE() << e.what();
        continue;
      }
      EXPECT_EQ(out.ServerText, c.Expected);
      // Money is the one case where the two differ: the server prints a currency sign and the
      // converter's number has none.
      EXPECT_EQ(out.ReadBack, c.ReadBack.empty() ? c.Expected : c.ReadBack);
      // What was sent is byte for byte the server's own form of the value.
      if (!c.Normalised && !VarIsNull(h.Value)) {
        // A null is left out because its Written is empty while ServerForm holds the word NULL.
        EXPECT_EQ(Hex(out.Written), Hex(out.ServerForm));
      }
    }
  }
}

// One zone without clock changes, one with summer time in the north, one with it in the south, and
// one whose offset is not a whole hour.
const char* const Zones[] = {"UTC", "America/New_York", "Australia/Sydney", "Asia/Kolkata"};

TEST(PgValueServerTest, RoundTripsOfEveryType) {
  LX_SERVERS(servers);
  for (const char* db : {"lx_utf8", "lx_latin1"}) {
    for (const char* zone : Zones) {
      // The value objects print in the process's zone and the server in its session's zone, so
      // both are set to the same one.
      TZone tz(zone);
      TSession s(servers, db, zone);
      RunCases(s, std::string(db) == "lx_latin1", zone);
    }
  }
}

// Columns in text form under the other date styles: the converters read
// what the server prints in the session's style.
TEST(PgValueServerTest, TextColumnsInEveryDateStyle) {
  LX_SERVERS(servers);
  // Style and Order tell the converters how to read what Setting makes the server print. ISO
  // output puts the year first whatever the order, which is why "ISO, DMY" is paired with the YMD
  // code.
  struct TStyle {
    const char* Setting;
    uint8_t Style, Order;
  } styles[] = {{"SQL, DMY", pgDateStyleSQL, pgDateOrderDMY},
                {"SQL, MDY", pgDateStyleSQL, pgDateOrderMDY},
                {"Postgres, DMY", pgDateStylePostgres, pgDateOrderDMY},
                {"German", pgDateStyleGerman, pgDateOrderDMY},
                {"ISO, DMY", pgDateStyleISO, pgDateOrderYMD}};
  for (const char* zone : {"America/New_York", "Australia/Sydney"}) {
    TZone tz(zone);
    TSession s(servers, "lx_utf8", zone);
    for (const auto& st : styles) {
      s.Exec(std::string("SET DateStyle = '") + st.Setting + "'");
      s.S.DateStyle = st.Style;
      s.S.DateOrder = st.Order;
      for (const TCase& c : Cases(false)) {
        // The style changes how dates and times print, so other types would repeat the earlier
        // test. Columns with a time zone are left to the loop below, which needs the session's
        // zone as well.
        if (c.DataType != dtPgDate && c.DataType != dtPgTimeStamp && c.DataType != dtPgTime) continue;
        SCOPED_TRACE(c.Name + " in " + st.Setting + " " + zone);
        THeld h;
        c.Make(h);
        // Just the read-back is compared: the server's text is in the style being tested, while
        // the value object prints ISO text under each of them.
        EXPECT_EQ(RoundTrip(s, c.Type, c.Oid, h.Value, c.DataType, c.Sub, 0).ReadBack, c.Expected);
      }
      // With time zone: the other styles print zone abbreviations, which
      // the server's session zone resolves.
      s.S.SessionZone = TZoneHistory::Load(zone);
      // The first is the moment New York's clocks go forward, the second falls in the last second
      // before Sydney's go back, and the third lies before standard time, where local mean time
      // applies.
      for (const char* instant : {"2024-03-10 07:00:00+00", "2024-04-06 15:59:59.25+00", "0044-03-15 12:00:00+00 BC"}) {
        SCOPED_TRACE(std::string(instant) + " in " + st.Setting + " " + zone);
        THeld h;
        Object<TPgTimeStamp>(instant, true)(h);
        // Taken from the object before it is sent, in the process's zone, so the read-back has to
        // give the same instant in the same zone.
        std::string iso = static_cast<TPgSharedObject*>(h.Obj)->GetAsString();
        EXPECT_EQ(RoundTrip(s, "timestamptz", 1184, h.Value, dtPgTimeStampTZ, 0, 0).ReadBack, iso);
      }
    }
  }
}

// Instants around the clock changes of the zones: the server prints each in
// the session's zone, the value object in the process's zone; both must
// agree, and the instant must survive both formats.
TEST(PgValueServerTest, TimeStampsWithTimeZoneAcrossClockChanges) {
  LX_SERVERS(servers);
  // Each pair lies on both sides of a change. In New York 06:59:59.5 UTC is 01:59:59.5 and 07:00
  // is already 03:00; in autumn 05:30 and 06:30 UTC are both 01:30, told apart by their offsets,
  // -04 and -05. In Sydney 15:59:59 UTC is 02:59:59 and one second later the clock shows 02:00.
  const char* instants[] = {
      "2024-03-10 06:59:59.5+00", "2024-03-10 07:00:00+00",  // New York, spring
      "2024-11-03 05:30:00+00", "2024-11-03 06:30:00+00",    // New York, autumn: the repeated hour
      "2024-04-06 15:59:59+00", "2024-04-06 16:00:00+00",    // Sydney, autumn
      "2024-10-05 16:00:00+00", "1900-01-01 00:00:00+00",    // Sydney spring; before standard zones
      "0044-03-15 12:00:00+00 BC",
  };
  for (const char* zone : Zones) {
    TZone tz(zone);
    TSession s(servers, "lx_utf8", zone);
    for (const char* instant : instants) {
      for (int16_t format : {int16_t(0), int16_t(1)}) {
        SCOPED_TRACE(std::string(instant) + " in " + zone + (format ? " binary" : " text"));
        THeld h;
        Object<TPgTimeStamp>(instant, true)(h);
        // The expected text depends on the zone, so the server is asked for it, from a literal
        // that no converter has touched.
        std::string expected = s.Scalar(std::string("SELECT '") + instant + "'::timestamptz::text");
        TOutcome out = RoundTrip(s, "timestamptz", 1184, h.Value, dtPgTimeStampTZ, 0, format);
        EXPECT_EQ(out.ServerText, expected);
        EXPECT_EQ(out.ReadBack, expected);
        EXPECT_EQ(static_cast<TPgSharedObject*>(h.Obj)->GetAsString(), expected);
      }
    }
    // A naive value written as timestamptz is local time at its own instant.
    for (const char* local : {"2024-01-15 12:00:00", "2024-07-15 12:00:00"}) {
      // No time zone flag is set here. The two dates lie in January and July because a zone with
      // summer time has different offsets then: New York is at -05 in the first and -04 in the
      // second, so an offset not taken from the value's own date would fail one of them.
      THeld h;
      Object<TPgTimeStamp>(local)(h);
      std::string expected = s.Scalar(std::string("SELECT '") + local + "'::timestamptz::text");
      for (int16_t format : {int16_t(0), int16_t(1)}) {
        SCOPED_TRACE(std::string(local) + " naive in " + zone);
        EXPECT_EQ(RoundTrip(s, "timestamptz", 1184, h.Value, dtPgTimeStampTZ, 0, format).ServerText, expected);
      }
    }
  }
}

// A DateStyle setting and the codes the converters take for it.
struct TStyleOfText {
  // Given to the server as it stands; Style and Order must describe the same setting, for the
  // converters cannot see it.
  const char* Setting;
  uint8_t Style, Order;
};

// A timestamptz column read by the converters into the value object of its
// field: the object's text and its instant (microseconds since 2000-01-01
// UTC).
struct TTimeStampRead {
  std::string Text;
  int64_t Instant = 0;
  std::string Error;
  // Shared because THeld cannot be copied, while this struct is returned by value. It keeps the
  // object alive for a caller that writes it back as a parameter.
  std::shared_ptr<THeld> Value;  // the object read
  static void On(void* data, TPgBufferProvider* provider, int32_t size, int32_t, int32_t, void*) {
    auto* r = static_cast<TTimeStampRead*>(data);
    // The new object goes into its holder before the conversion starts, so it is released even
    // when the converter throws.
    auto* ts = new TPgTimeStamp();
    ts->SetWithTimeZone(true);
    r->Value = std::make_shared<THeld>();
    r->Value->Obj = ts;
    SharedObjectToVariant(ts, r->Value->Value);
    // No buffer is set, since a timestamp is delivered into the object.
    TPgValueDest d;
    d.Object = ts;
    // The message is kept instead of letting the error leave the callback. The fetch can then
    // finish and the session can be used for the next read, which the test of refused
    // abbreviations relies on. Text and Instant stay at their defaults after an error.
    try {
      if (r->Format == 1)
        TPgBinaryConverter::BufferToValue(provider, size, *r->S, false, 0, dtPgTimeStampTZ, d);
      else
        TPgTextConverter::BufferToValue(provider, size, *r->S, false, 0, dtPgTimeStampTZ, d);
      r->Text = ts->GetAsString();
      r->Instant = ts->GetAsUTCMicroseconds();
    } catch (const std::exception& e) {
      r->Error = e.what();
    }
  }
  // Format and S are set by ReadTimeStampTZ before the statement runs; S is dereferenced in the
  // callback and must not be null by then.
  int16_t Format = 0;
  const TPgConvertSettings* S = nullptr;
};

// The instant stands in the statement as a literal and no parameter is sent, so the value comes
// from the server alone and just the reading side is tested. A conversion error comes back in
// Error; an error of the statement itself is thrown.
TTimeStampRead ReadTimeStampTZ(TSession& s, const std::string& instant, int16_t format) {
  TPgSQLStatement st;
  s.P->PrepareStatement(&st, "SELECT '" + instant + "'::timestamptz", 2, {});
  st.FieldDescs[0].Format = format;
  TTimeStampRead r;
  r.Format = format;
  r.S = &s.S;
  try {
    s.P->ExecuteUnprepared(&st, TPgParamCallback(), true);
    s.P->FetchRows(&st, 10, 0, nullptr, TPgRowCallback{&r, &TTimeStampRead::On});
  } catch (...) {
    s.P->ReleaseStatement(&st);
    throw;
  }
  s.P->ReleaseStatement(&st);
  return r;
}

// timestamptz columns in every date style and both time kinds, with the
// client's zone the server's or another one: the value keeps its instant in
// both formats, and prints in the client's zone (TimeKind local) or with
// +00 (TimeKind UTC). The non-ISO styles carry zone abbreviations (AEDT,
// EST, LMT), which the server's session zone resolves.
TEST(PgValueServerTest, TimeStampsWithTimeZoneInEveryDateStyleAndTimeKind) {
  LX_SERVERS(servers);
  // The repeated hours come in pairs: in Sydney 15:30 UTC is 02:30 AEDT and 16:30 UTC is 02:30
  // AEST. Just the abbreviation or the offset tells them apart.
  const char* instants[] = {
      "2024-01-15 01:00:00.25+00",                           // Sydney summer (AEDT), New York winter
      "2024-04-06 15:30:00+00", "2024-04-06 16:30:00+00",    // Sydney: both readings of 02:30
      "2024-10-05 15:59:59+00", "2024-10-05 16:00:00+00",    // Sydney: the clocks go forward
      "2024-11-03 05:30:00+00", "2024-11-03 06:30:00+00",    // New York: both readings of 01:30
      "2024-03-10 06:59:59.999999+00", "2024-03-10 07:00:00+00",  // New York: forward
      "1850-06-01 12:00:00+00",                              // local mean time in both
      "0044-03-15 12:00:00+00 BC",
      "2050-07-01 12:00:00+00",                              // past the zone files' transitions
  };
  struct TStyle {
    const char* Setting;
    uint8_t Style, Order;
  } styles[] = {{"ISO, YMD", pgDateStyleISO, pgDateOrderYMD},
                {"SQL, MDY", pgDateStyleSQL, pgDateOrderMDY},
                {"SQL, DMY", pgDateStyleSQL, pgDateOrderDMY},
                {"Postgres, MDY", pgDateStylePostgres, pgDateOrderMDY},
                {"Postgres, DMY", pgDateStylePostgres, pgDateOrderDMY},
                {"German", pgDateStyleGerman, pgDateOrderDMY}};
  // The last two pairs differ on purpose: abbreviations belong to the server's zone and the
  // printed text to the client's, and a mix-up would not show where both are the same.
  struct TZones {
    const char* Client;
    const char* Server;
  } zones[] = {{"Australia/Sydney", "Australia/Sydney"},
               {"America/New_York", "America/New_York"},
               {"UTC", "UTC"},
               {"UTC", "Australia/Sydney"},
               {"Australia/Sydney", "America/New_York"}};
  for (const TZones& z : zones) {
    TZone tz(z.Client);
    TSession s(servers, "lx_utf8", z.Server);
    // Loaded from the name the server reports, and checked at once, because without it the non-ISO
    // styles would fail for lack of a zone and not for a wrong instant.
    s.S.SessionZone = TZoneHistory::Load(s.P->GetParameterValue("TimeZone"));
    ASSERT_TRUE(s.S.SessionZone) << z.Server;
    // The expected texts: the server's ISO text in the client's zone and in
    // UTC; the instant from the server's own binary form.
    TSession local(servers, "lx_utf8", z.Client), utc(servers, "lx_utf8", "UTC");
    for (const TStyle& st : styles) {
      s.Exec(std::string("SET DateStyle = '") + st.Setting + "'");
      s.S.DateStyle = st.Style;
      s.S.DateOrder = st.Order;
      for (const char* instant : instants) {
        std::string cast = std::string("'") + instant + "'::timestamptz";
        std::string inLocal = local.Scalar("SELECT " + cast + "::text");
        std::string inUtc = utc.Scalar("SELECT " + cast + "::text");
        // Subtracts the microseconds from 1970 to 2000, which are 946684800 seconds. For
        // 2024-01-15 01:00:00.25 the epoch is 1705280400.25, so the result is 758595600250000.
        int64_t micro = std::stoll(
            utc.Scalar("SELECT (extract(epoch FROM " + cast + ") * 1000000 - 946684800000000)::int8"));
        // This is the text the converter has to read, in the style and zone of the session. It
        // names the case in a failure and is also what the written-back value must give.
        std::string serverText = s.Scalar("SELECT " + cast + "::text");
        for (uint8_t kind : {uint8_t(pgTimeKindLocal), uint8_t(pgTimeKindUTC)}) {
          // The time kind is a setting of the converters alone. It changes the zone the value
          // prints in, so the expected text differs between the kinds while the expected instant
          // does not.
          s.S.TimeKind = kind;
          for (int16_t format : {int16_t(0), int16_t(1)}) {
            SCOPED_TRACE(std::string(instant) + " as " + serverText + ", client " + z.Client + ", server " +
                         z.Server + ", " + st.Setting + (kind == pgTimeKindUTC ? ", UTC" : ", local") +
                         (format ? ", binary" : ", text"));
            TTimeStampRead r = ReadTimeStampTZ(s, instant, format);
            EXPECT_EQ(r.Error, "");
            EXPECT_EQ(r.Text, kind == pgTimeKindUTC ? inUtc : inLocal);
            EXPECT_EQ(r.Instant, micro);
            // Written back as a parameter, the value is the same instant.
            ASSERT_TRUE(r.Value);
            EXPECT_EQ(RoundTrip(s, "timestamptz", 1184, r.Value->Value, dtPgTimeStampTZ, 0, format).ServerText,
                      serverText);
          }
        }
      }
    }
  }
}

// Abbreviations that mean other offsets elsewhere (the fixed table has PST
// +08, CST -06, IST +05:30) are read as the server's session zone means them.
TEST(PgValueServerTest, ZoneAbbreviationsMeanWhatTheSessionZoneMeans) {
  LX_SERVERS(servers);
  // With the client in UTC and the time kind UTC, the value prints with +00, so the text of the
  // instant serves as both input and expected result.
  TZone tz("UTC");
  struct TCase {
    const char* Zone;
    const char* Instant;
  } cases[] = {
      {"America/Los_Angeles", "2024-01-15 20:00:00+00"},  // PST
      {"Asia/Shanghai", "2024-01-15 20:00:00+00"},        // CST
      {"Asia/Jerusalem", "2024-01-15 20:00:00+00"},       // IST
      {"Europe/Dublin", "2024-07-15 20:00:00+00"},        // IST
      {"Asia/Tehran", "2024-01-15 20:00:00+00"},          // +0330
      {"Pacific/Chatham", "2024-01-15 20:00:00+00"},      // +1345
  };
  // In Los Angeles 20:00 UTC prints as 12:00 PST. Taken at +08 that would be 04:00 UTC, sixteen
  // hours away, so a wrong meaning cannot pass unnoticed. The last two zones have no letters and
  // print their offset as digits.
  for (const TCase& c : cases) {
    TSession s(servers, "lx_utf8", c.Zone);
    s.S.SessionZone = TZoneHistory::Load(c.Zone);
    s.S.TimeKind = pgTimeKindUTC;
    for (const TStyleOfText& st : {TStyleOfText{"SQL, MDY", pgDateStyleSQL, pgDateOrderMDY},
                                   TStyleOfText{"Postgres, MDY", pgDateStylePostgres, pgDateOrderMDY},
                                   TStyleOfText{"German", pgDateStyleGerman, pgDateOrderDMY}}) {
      s.Exec(std::string("SET DateStyle = '") + st.Setting + "'");
      s.S.DateStyle = st.Style;
      s.S.DateOrder = st.Order;
      SCOPED_TRACE(std::string(c.Zone) + " " + st.Setting + ": " +
                   s.Scalar(std::string("SELECT '") + c.Instant + "'::timestamptz::text"));
      // Just the text form is read, since a binary timestamptz carries no abbreviation.
      TTimeStampRead r = ReadTimeStampTZ(s, c.Instant, 0);
      EXPECT_EQ(r.Error, "");
      EXPECT_EQ(r.Text, c.Instant);
    }
  }
}

// A zone abbreviation that cannot be resolved is refused with its text, never
// read as some other offset.
TEST(PgValueServerTest, UnresolvableZoneAbbreviationsAreRefused) {
  LX_SERVERS(servers);
  TZone tz("UTC");
  TSession s(servers, "lx_utf8", "Australia/Sydney");
  s.Exec("SET DateStyle = 'SQL, MDY'");
  s.S.DateStyle = pgDateStyleSQL;
  s.S.DateOrder = pgDateOrderMDY;
  // Without the session zone: AEDT is not in the table, and LMT is no fixed
  // offset.
  s.S.SessionZone = nullptr;
  // The messages quote the server's whole text. AEDT is +11, so 01:00 UTC shows as 12:00:00;
  // Sydney's local mean time is 10:04:52 ahead, so 12:00 UTC shows as 22:04:52.
  struct TCase {
    const char* Instant;
    const char* Message;
  } cases[] = {
      {"2024-01-15 01:00:00+00", "Unknown time zone abbreviation \"AEDT\" in \"01/15/2024 12:00:00 AEDT\""},
      {"1850-06-01 12:00:00+00", "Unknown time zone abbreviation \"LMT\" in \"06/01/1850 22:04:52 LMT\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Instant);
    EXPECT_EQ(ReadTimeStampTZ(s, c.Instant, 0).Error, c.Message);
    EXPECT_EQ(ReadTimeStampTZ(s, c.Instant, 1).Error, "");  // the binary form needs no zone text
  }
  // AEST is in the table, with the offset of Sydney's winter.
  s.S.TimeKind = pgTimeKindUTC;
  // At +10 this instant prints as 12:00:00 AEST, and reading it must lead back to 02:00 UTC.
  EXPECT_EQ(ReadTimeStampTZ(s, "2024-07-01 02:00:00+00", 0).Text, "2024-07-01 02:00:00+00");
}

TEST(PgValueServerTest, TimeWithTimeZoneKeepsItsInstant) {
  LX_SERVERS(servers);
  TZone tz("UTC");
  TSession s(servers, "lx_utf8", "UTC");
  s.S.TimeKind = pgTimeKindUTC;
  for (int16_t format : {int16_t(0), int16_t(1)}) {
    THeld h;
    Object<TPgTime>("10:00:00+02", true)(h);
    TOutcome out = RoundTrip(s, "timetz", 1266, h.Value, dtPgTimeTZ, 0, format);
    // The server keeps the offset a timetz was written with, so its text is unchanged. The reader,
    // with the time kind UTC, gives the same moment as 08:00 at +00.
    EXPECT_EQ(out.ServerText, "10:00:00+02");
    EXPECT_EQ(out.ReadBack, "08:00:00+00");
  }
}

// bytea read in the text form under both output settings, and from both
// formats into a blob.
TEST(PgValueServerTest, ByteaOutputHexAndEscape) {
  LX_SERVERS(servers);
  TZone tz("UTC");
  TSession s(servers, "lx_utf8", "UTC");
  std::string all;
  // Every byte value occurs once, including zero, the quote, the backslash and the high half. The
  // string holds a zero byte, so its size is passed on explicitly.
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  Variant v = BytesToVarArray(all.data(), all.size());
  std::vector<uint8_t> bytes(all.begin(), all.end());
  for (bool hex : {true, false}) {
    s.SetByteaOutput(hex);
    for (int16_t format : {int16_t(0), int16_t(1)}) {
      SCOPED_TRACE(std::string(hex ? "hex" : "escape") + (format ? " binary" : " text"));
      TOutcome out = RoundTrip(s, "bytea", 17, v, dtBlob, 0, format);
      // ReadValue prints the blob in hex under both settings, so one expected text fits all four
      // runs.
      EXPECT_EQ(out.ReadBack, HexText(bytes));
    }
  }
}

// SQL literals inlined into statement text, under both settings of
// standard_conforming_strings.
TEST(PgValueServerTest, InlinedLiterals) {
  LX_SERVERS(servers);
  TZone tz("Australia/Sydney");
  for (const char* db : {"lx_utf8", "lx_latin1"}) {
    TSession s(servers, db, "Australia/Sydney");
    bool latin1 = std::string(db) == "lx_latin1";
    for (bool scs : {true, false}) {
      s.Exec(scs ? "SET standard_conforming_strings = on" : "SET standard_conforming_strings = off");
      // With the setting off, a backslash in an ordinary quoted literal starts an escape, so the
      // literal must be built for the setting the server has at that moment.
      s.S.StandardConformingStrings = scs;
      for (const TCase& c : Cases(latin1)) {
        // The NULL expected for that case is a word put in by the reading callbacks, not a text
        // the server returns.
        if (c.Name == "null") continue;
        SCOPED_TRACE(c.Name + (scs ? " scs on" : " scs off") + " " + db);
        THeld h;
        c.Make(h);
        // The cast to the case's type makes the server parse the literal as that type, and its
        // text is then compared as in the round trips.
        std::string lit = TPgTextConverter::ValueToSQLLiteral(h.Value, c.DataType, c.Sub, s.S);
        EXPECT_EQ(s.Scalar("SELECT (" + lit + "::" + c.Type + ")::text"), c.Expected) << lit;
      }
      // A negative value after a minus sign stays a number, not a comment.
      std::string neg = TPgTextConverter::ValueToSQLLiteral(Variant(int32_t(-1)), dtInt32, 0, s.S);
      // A bare -1 would give 5--1, where the two dashes start a comment and the query returns 5.
      // The real comment at the end ends with its own newline.
      EXPECT_EQ(s.Scalar("SELECT 5-" + neg + " AS x -- trailing\n"), "6");
      std::string negf = TPgTextConverter::ValueToSQLLiteral(Variant(-0.5), dtFloat, 0, s.S);
      EXPECT_EQ(s.Scalar("SELECT 5-" + negf), "5.5");
    }
  }
}

// In a client encoding whose multi-byte characters may carry a backslash or
// quote byte, escaping works on characters.
TEST(PgValueServerTest, ClientOnlyEncodings) {
  LX_SERVERS(servers);
  TZone tz("UTC");
  // An escaper that worked on bytes would take the trail byte 0x5C for a backslash and split the
  // character. A real quote and a real backslash follow, which do need care.
  struct TEnc {
    const char* Name;
    uint32_t CodePage;
    const char* Text;  // UTF-8; its encoded form holds a 0x5C trail byte
  } encodings[] = {
      {"SJIS", 932, "\xe8\xa1\xa8\xe3\x82\xbd '\\ x"},  // two characters with trail bytes 0x5C
      {"BIG5", 950, "\xe5\x8a\x9f\xe8\xa8\xb1 '\\ x"},  // two characters with trail bytes 0x5C
      {"GBK", 936, "\xe4\xb9\x97\xe6\x98\x9e '\\ x"},  // two characters with trail bytes 0x5C
  };
  for (const auto& e : encodings) {
    SCOPED_TRACE(e.Name);
    TSession s(servers, "lx_utf8", "UTC");
    // The server, the protocol and the settings all have to name the same encoding, and the UTF-8
    // flag has to go, before any literal is built.
    s.Exec(std::string("SET client_encoding = '") + e.Name + "'");
    Encoding* enc = Encoding::GetEncoding(e.CodePage);
    s.P->SetEncoding(enc);
    s.S.TextEncoding = enc;
    s.S.ClientIsUTF8 = false;
    for (bool scs : {true, false}) {
      s.Exec(scs ? "SET standard_conforming_strings = on" : "SET standard_conforming_strings = off");
      std::string lit = TPgTextConverter::ValueToSQLLiteral(Variant(e.Text), dtString, 0, s.S);
      EXPECT_EQ(s.Scalar("SELECT " + lit + "::text"), e.Text) << lit;
      size_t chars = 0;
      // Counts the bytes that do not continue a UTF-8 character, those not of the form 10xxxxxx.
      // The SJIS text has 11 bytes and 7 characters.
      for (const char* p = e.Text; *p; p++) chars += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
      // The server counts for itself, so a backslash lost or doubled on the way shows even if the
      // client's decoding hid it.
      EXPECT_EQ(s.Scalar("SELECT length(" + lit + ")"), std::to_string(chars));
    }
  }
}

// Large objects through the engine's fast-path calls.
TEST(PgValueServerTest, LargeObjects) {
  LX_SERVERS(servers);
  TZone tz("UTC");
  TSession s(servers, "lx_utf8", "UTC");
  // The object works through the session's protocol pointer. The session is declared before the
  // holders here and in the loop, so it is destroyed after them.
  auto* lo = new TPgSQLLargeObject(s.P.get());
  THeld hold;
  hold.Obj = lo;
  // Outside a transaction every server operation is refused.
  try {
    lo->CreateObject();
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Active transaction is required for operations with large objects");
  }
  // Everything from here on runs in one transaction that is rolled back at the end, so the large
  // objects made here do not stay in the database.
  s.Exec("BEGIN");
  const int32_t piece = lo->GetPieceSize();
  // The sizes cover an empty value, part of a piece, exactly one piece, several full pieces, and
  // two full pieces with a short third.
  for (int64_t size : {int64_t(0), int64_t(10), int64_t(piece), int64_t(piece) * 3, int64_t(piece) * 2 + 7}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + size);
    auto* w = new TPgSQLLargeObject(s.P.get());
    THeld hw;
    hw.Obj = w;
    // Nothing is written for size 0, yet WriteBlob must still create an object: the OID is
    // expected to be set and the server's length to be 0.
    if (size) w->Write(0, size, data.data());
    w->WriteBlob();
    ASSERT_NE(w->GetOID(), 0u);
    EXPECT_FALSE(w->GetOpened());
    EXPECT_EQ(s.Scalar("SELECT length(lo_get(" + std::to_string(w->GetOID()) + "))"), std::to_string(size));
    // Read back into a fresh value, piece by piece.
    auto* r = new TPgSQLLargeObject(s.P.get());
    THeld hr;
    hr.Obj = r;
    r->SetOID(w->GetOID());
    // Asking for the size is enough to load the value. Directly after it the object reports itself
    // loaded, and the descriptor used for that is closed again.
    EXPECT_EQ(r->GetSize(), size);
    EXPECT_TRUE(r->GetLoaded());
    EXPECT_FALSE(r->GetOpened());
    std::vector<uint8_t> back(static_cast<size_t>(size));
    if (size) {
      EXPECT_EQ(r->Read(0, size, back.data()), size);
    }
    EXPECT_EQ(back, data);
    int32_t pieces = 0;
    for (PPieceHeader p = r->FirstPiece(); p; p = p->Next) pieces++;
    // Rounds up to whole pieces: size 0 gives none, three times the piece size gives 3, and twice
    // the size plus 7 also gives 3.
    EXPECT_EQ(pieces, static_cast<int32_t>((size + piece - 1) / piece));
  }
  // A shorter value written over a longer one leaves no old tail.
  lo->CreateObject();
  std::string ten = "0123456789";
  lo->Write(0, 10, ten.data());
  lo->WriteBlob();
  // Without this cut the object on the server could keep its last seven bytes and read abc3456789.
  lo->Truncate(0);
  lo->Write(0, 3, "abc");
  lo->WriteBlob();
  EXPECT_EQ(s.Scalar("SELECT encode(lo_get(" + std::to_string(lo->GetOID()) + "), 'escape')"), "abc");
  // Truncate closes the descriptor it opens: the server hands out the
  // lowest free descriptor, so the next open gets the same one again.
  int32_t before = s.P->LoOpen(lo->GetOID(), 262144);
  // Closed before Truncate runs, so the number is free again and can be handed out a second time.
  s.P->LoClose(before);
  lo->Truncate(1);
  int32_t after = s.P->LoOpen(lo->GetOID(), 262144);
  // A descriptor left open by Truncate would still hold the low number, and this open would have
  // got a higher one.
  EXPECT_EQ(after, before);
  s.P->LoClose(after);
  EXPECT_EQ(s.Scalar("SELECT length(lo_get(" + std::to_string(lo->GetOID()) + "))"), "1");
  // Direct mode: writes at the position, sizes from the server.
  auto* d = new TPgSQLLargeObject(s.P.get());
  THeld hd;
  hd.Obj = d;
  d->SetCached(false);
  EXPECT_EQ(d->GetSize(), 0);
  d->Write(5, 3, "xyz");  // creates the object first
  ASSERT_NE(d->GetOID(), 0u);
  // Three bytes written at position 5 end at 8; the gap before them counts towards the size.
  EXPECT_EQ(d->GetSize(), 8);
  char buf[3];
  EXPECT_EQ(d->Read(5, 3, buf), 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");
  d->CloseObject();
  // A direct read of a value without an object fails on the server and
  // creates nothing.
  auto* none = new TPgSQLLargeObject(s.P.get());
  THeld hn;
  hn.Obj = none;
  none->SetCached(false);
  // The failed call also aborts the transaction on the server, so this check comes last and
  // nothing but the rollback follows it.
  EXPECT_THROW(none->Read(0, 1, buf), EPgError);
  EXPECT_EQ(none->GetOID(), 0u);
  s.Exec("ROLLBACK");
}

// A reference cursor returned by a function, read by the converters and
// fetched through the engine.
TEST(PgValueServerTest, RefCursorFromAFunction) {
  LX_SERVERS(servers);
  TZone tz("UTC");
  TSession s(servers, "lx_utf8", "UTC");
  // The function lives in the session's temporary schema and goes away with it. PostgreSQL does
  // not search that schema for functions, so the call below has to name it.
  s.Exec(
      "CREATE OR REPLACE FUNCTION pg_temp.lx_cursor() RETURNS refcursor LANGUAGE plpgsql AS $$ "
      "DECLARE c refcursor := 'lx_c1'; BEGIN OPEN c FOR SELECT g, 'r' || g FROM generate_series(1, 5) g; "
      "RETURN c; END $$");
  // The cursor lasts as long as its transaction. Without the block it would be closed when the
  // SELECT ends, before anything could be fetched from it.
  s.Exec("BEGIN");
  for (int16_t format : {int16_t(0), int16_t(1)}) {
    TPgSQLStatement st;
    s.P->PrepareStatement(&st, "SELECT pg_temp.lx_cursor()", 2, {});
    st.FieldDescs[0].Format = format;
    auto* cursor = new TPgRefCursor();
    THeld hc;
    hc.Obj = cursor;
    struct TRead {
      TPgRefCursor* C;
      TPgConvertSettings* S;
      int16_t F;
      static void On(void* data, TPgBufferProvider* p, int32_t size, int32_t, int32_t, void*) {
        auto* r = static_cast<TRead*>(data);
        TPgValueDest d;
        d.Object = r->C;
        if (r->F)
          TPgBinaryConverter::BufferToValue(p, size, *r->S, false, 0, dtCursor, d);
        else
          TPgTextConverter::BufferToValue(p, size, *r->S, false, 0, dtCursor, d);
      }
    } rd{cursor, &s.S, format};
    s.P->ExecuteUnprepared(&st, TPgParamCallback(), true);
    s.P->FetchRows(&st, 10, 0, nullptr, TPgRowCallback{&rd, &TRead::On});
    // Released before the FETCH below, which runs on the same protocol.
    s.P->ReleaseStatement(&st);
    ASSERT_TRUE(cursor->IsFetchable());
    EXPECT_EQ(cursor->GetCursorName(), "lx_c1");
    // Fetch from it.
    TPgSQLResultSet rs(s.P.get());
    rs.Open("FETCH ALL FROM \"" + cursor->GetCursorName() + "\"");
    EXPECT_EQ(rs.GetRowCount(), 5);
    // The column comes first and both indexes start at 0, so this is the second column of the
    // fifth row.
    EXPECT_EQ(rs.GetValue(1, 4), "r5");
    // The function opens its cursor under a fixed name, so the second format's run would fail if
    // this one were still open.
    s.Exec("CLOSE \"" + cursor->GetCursorName() + "\"");
  }
  // A refcursor parameter travels as null.
  THeld h;
  h.Value = Variant("lx_c1");
  EXPECT_EQ(RoundTrip(s, "refcursor", 1790, h.Value, dtCursor, 0, 1).ServerText, "NULL");
  s.Exec("COMMIT");
}

}  // namespace

namespace {

// Gives a full connection where the tests above use a bare protocol session. The properties are
// set before Connect, which uses them; the caller owns the result.
std::unique_ptr<TPgSQLConnection> Connected(const TTestServers& srv, const std::string& db) {
  auto c = std::make_unique<TPgSQLConnection>();
  c->SetServer(srv.PgHost());
  c->SetUsername(srv.Value("LX_PG_ROLES_ADMIN_NAME"));
  c->SetPassword(srv.Value("LX_PG_ROLES_ADMIN_PASSWORD"));
  c->SetProp(prDatabase, Variant(db));
  c->SetProp(prPort, Variant(int32_t(srv.PgPort())));
  c->Connect(std::string());
  return c;
}

// Runs a statement for its effect alone and throws its rows away.
void Simple(TPgSQLConnection& c, const std::string& sql) {
  TPgSQLStatement st;
  c.GetProtocol()->SendQuery(&st, sql, true);
  // The results are read to the end, because the connection can take no other statement while the
  // protocol is still fetching.
  while (c.GetProtocol()->GetState() == pstFetching)
    c.GetProtocol()->FetchRows(&st, INT32_MAX, 0, nullptr, TPgRowCallback());
  c.GetProtocol()->ReleaseStatement(&st);
}

// The settings the converters take from a connection, and a large object
// on a connection.
TEST(PgValueConnectionTest, SettingsAndLargeObjects) {
  LX_SERVERS(servers);
  auto latin1 = Connected(servers, "lx_latin1");
  TPgConvertSettings s = PgConvertSettingsOf(*latin1);
  EXPECT_FALSE(s.ClientIsUTF8);
  EXPECT_TRUE(s.IntegerDateTimes);
  EXPECT_TRUE(s.ByteaHexOutput);
  EXPECT_TRUE(s.StandardConformingStrings);
  EXPECT_EQ(s.MajorVersion, 15);
  EXPECT_EQ(s.Connection, latin1.get());
  EXPECT_EQ(s.GetEncoding()->GetBytes("\xc3\xa9"), TBytes{0xE9});
  Simple(*latin1, "SET standard_conforming_strings = off");
  // The settings are a snapshot, so they are taken again after each change; the copy in s still
  // shows the old value.
  EXPECT_FALSE(PgConvertSettingsOf(*latin1).StandardConformingStrings);
  // The session zone follows the server's TimeZone.
  for (const char* zone : {"Australia/Sydney", "America/New_York", "UTC"}) {
    Simple(*latin1, std::string("SET TimeZone = '") + zone + "'");
    EXPECT_EQ(PgConvertSettingsOf(*latin1).SessionZone, TZoneHistory::Load(zone)) << zone;
    // The same check through a const reference, so that a connection that may not be changed gives
    // the zone as well.
    EXPECT_EQ(PgConvertSettingsOf(static_cast<const TPgSQLConnection&>(*latin1)).SessionZone,
              TZoneHistory::Load(zone))
        << zone;
  }
  // Two null zones would also compare equal in the loop, so this makes sure that a zone was really
  // found.
  EXPECT_TRUE(PgConvertSettingsOf(*latin1).SessionZone);

  auto c = Connected(servers, "lx_utf8");
  // Made from the connection, not from its protocol, so this goes through the connection's own
  // checks. The connection is declared before the holders and outlives the objects.
  auto* lo = new TPgSQLLargeObject(c.get());
  THeld hold;
  hold.Obj = lo;
  try {
    lo->CreateObject();
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Active transaction is required for operations with large objects");
  }
  Simple(*c, "BEGIN");
  std::string text(100000, 'x');
  lo->Write(0, static_cast<int64_t>(text.size()), text.data());
  lo->WriteBlob();
  auto* back = new TPgSQLLargeObject(c.get());
  THeld hb;
  hb.Obj = back;
  back->SetOID(lo->GetOID());
  // The object is read while the transaction is still open.
  EXPECT_EQ(back->GetSize(), 100000);
  Simple(*c, "COMMIT");
  c->Disconnect();
  try {
    // A different OID is set so that the content loaded before cannot answer the read and the
    // server is needed. The missing connection must be reported, not the missing transaction.
    back->SetOID(1);
    back->ReadBlobAll();
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Connection is not connected");
  }
}

}  // namespace
