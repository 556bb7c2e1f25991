// PostgreSQL's text format: column values read into record fields, and
// values written as SQL literals, COPY text and row attribute texts.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "core/LxTimeStamp.h"
#include "core/MemData.h"
#include "datatypemap/LxDataTypeMap.h"
#include "pgvalues/PgGis.h"
#include "pgvalues/PgObjects.h"
#include "platform/FmtBcd.h"
#include "platform/FormatSettings.h"
#include "platform/Variant.h"
#include "postgres/PgClasses.h"
#include "postgres/PgSQLNet.h"

// Converts column values both ways between field storage and PostgreSQL text. For writing,
// ValueToText picks a text form by data type, then its quote and escape flags decide whether the
// result is an SQL literal, a COPY field or bare text; ValueToSQLLiteral is the literal case with
// flags taken from the connection settings. For reading, BufferToValue looks up a reader by data
// type, and the reader consumes the value's bytes from the source, parses them, and either copies
// a plain value into the field's memory or fills the value object the field already holds. Text
// that cannot be parsed raises an exception.
int64_t PgNumericToCurrency(const TPgNumeric& n);  // PgClassesBinary.cpp

namespace {

const char* const SCannotConvert = "Cannot convert type";

[[noreturn]] void CannotConvert() { throw Exception(SCannotConvert); }

// Copies the value's bytes with memcpy, so the destination needs no particular alignment. The size
// written is that of T, which is why callers cast to the exact field width before calling.
template <class T>
void Put(void* dest, const T& value) {
  std::memcpy(dest, &value, sizeof(T));
}

// True when the sub-type says the column is a time of day. The timestamp data types can carry
// either a time or a full timestamp, and both the writer and TextSQLTimeStamp ask this to tell
// them apart.
bool IsTimeSub(uint16_t sub) { return sub == dtTime || sub == dtPgTime || sub == dtPgTimeTZ; }

const TFormatSettings& PointSettings() { return InvariantFormatSettings(); }

// A number inlined into a statement: in parentheses when negative, so that
// it never joins an operator before it ("x-" and "-1" are not a comment);
// the words NaN and Infinity as quoted literals.
std::string InlineNumber(std::string text, bool quote) {
  // Outside a literal (COPY text or a parameter) the number is a field of its own, so -5 stays -5;
  // in a statement it becomes (-5).
  if (!quote) return text;
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") return "'" + text + "'";
  if (!text.empty() && text[0] == '-') return "(" + text + ")";
  return text;
}

// Uses the shortest digits that read back as the same float, so 0.1f gives 0.1 and not the longer
// digits it would show once widened to double. NaN and the infinities are spelled out first in the
// words that InlineNumber looks for.
std::string FloatText(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string IntText(int64_t v) { return std::to_string(v); }

// The numeric's text with "." whatever the format settings say.
std::string NumericText(const TPgNumeric& n) {
  // GetAsString may use the separator of the default format settings, which would be wrong in SQL,
  // so that character is turned back into a point here.
  std::string t = n.GetAsString();
  char sep = DefaultFormatSettings().DecimalSeparator;
  if (sep != '.' && sep != 0)
    for (char& c : t)
      if (c == sep) c = '.';
  return t;
}

// Takes an amount in ten-thousandths and writes it with two decimals, rounding halves to the even
// cent. 12350 gives q = 123 and r = 50, an exact half on an odd cent, so 1.24; 12450 also gives
// 1.24 because 124 is already even.
std::string MoneyText(int64_t currency) {
  int64_t q = currency / 100, r = currency % 100;
  int64_t twice = 2 * (r < 0 ? -r : r);
  if (twice > 100 || (twice == 100 && q % 2 != 0)) q += currency < 0 ? -1 : 1;
  // The sign comes from the rounded cents, not from the input, so -50 rounds to zero and is
  // written 0.00 with no minus sign.
  bool neg = q < 0;
  uint64_t a = neg ? static_cast<uint64_t>(-(q + 1)) + 1 : static_cast<uint64_t>(q);
  std::string cents = std::to_string(a % 100);
  if (cents.size() < 2) cents = "0" + cents;
  return (neg ? "-" : "") + std::to_string(a / 100) + "." + cents;
}

// The zone a timestamp is written with: its own offset, or, for a value
// without one, the local offset at its own instant.
int32_t OwnOffset(const TCustomPgTimeStamp& ts) {
  auto* pts = dynamic_cast<const TPgTimeStamp*>(&ts);
  // Three steps, in order: a value with a time zone uses its own offset; a zoneless value that
  // still carries an offset keeps it only if IsLocalOffsetAt accepts it for that day and time;
  // otherwise the local offset is worked out from the day and time.
  if (pts && pts->GetWithTimeZone()) return pts->GetZoneOffset();
  if (pts && pts->GetZoneOffsetField() != PgNoZoneOffset &&
      TCustomPgTimeStamp::IsLocalOffsetAt(ts.GetDays(), ts.GetTime(), pts->GetZoneOffsetField()))
    return pts->GetZoneOffsetField();
  return TCustomPgTimeStamp::LocalOffsetAtLocal(ts.GetDays(), ts.GetTime());
}

// The variant is turned into a timestamp object first, whatever it held. The infinities must be
// answered before days and time are formatted, since they have no calendar form and take no zone.
std::string TimeStampText(const Variant& value, bool withZone) {
  TPgOwnedValue<TCustomPgTimeStamp> t;
  VariantToPgTimeStamp(value, t.Value, t.Owned);
  const TCustomPgTimeStamp& ts = *t.Value;
  if (ts.IsPlusInfinity()) return "infinity";
  if (ts.IsMinusInfinity()) return "-infinity";
  // A date object has no time of day of its own to write, so midnight is used.
  int64_t time = dynamic_cast<const TPgDate*>(&ts) ? 0 : ts.GetTime();
  std::string r;
  int32_t offset = withZone ? OwnOffset(ts) : 0;
  TCustomPgTimeStamp::TimeStampToISOText(ts.GetDays(), time, withZone, offset, r);
  return r;
}

std::string TimeText(const Variant& value, bool withZone) {
  TPgOwnedValue<TCustomPgTimeStamp> t;
  VariantToPgTime(value, withZone, t.Owned, t.Value);
  std::string r;
  // The zone is asked of the object only when it will be written; a time without zone passes 0,
  // along with withZone false.
  TCustomPgTimeStamp::TimeToISOText(t.Value->GetTime(), withZone, withZone ? t.Value->GetZoneOffset() : 0, r);
  return r;
}

std::string DateText(const Variant& value) {
  TPgOwnedValue<TCustomPgTimeStamp> d;
  VariantToPgDate(value, d.Value, d.Owned);
  if (d.Value->IsPlusInfinity()) return "infinity";
  if (d.Value->IsMinusInfinity()) return "-infinity";
  std::string r;
  TCustomPgTimeStamp::DateToISOText(d.Value->GetDays(), r);
  return r;
}

// Gives the value's bytes, and its text too when the caller passes a text pointer. Accepts a
// one-dimensional array, a TBlob object, or a string or number taken through its string form;
// anything else is a conversion error. Encoding is used only for an array whose text is wanted.
TBytes BlobBytes(const Variant& value, uint16_t dataType, Encoding* encoding, std::string* text) {
  if (VarIsArray(value)) {
    if (VarArrayDimCount(value) != 1) CannotConvert();
    TBytes b = VarArrayToBytes(value);
    if (text) *text = encoding->GetAnsiString(b);
    return b;
  }
  if (value.VType() == varByRef) {
    auto* blob = dynamic_cast<TBlob*>(VariantToSharedObject(value));
    if (!blob) CannotConvert();
    // For a blob object only one of the two results is filled: the bytes for dtBlob, the text for
    // the memo types, which then get an empty byte array back.
    if (dataType == dtBlob) return blob->GetAsBytes();
    if (text) *text = blob->ReadAnsiText();
    return {};
  }
  if (!VarIsStr(value) && !VarIsNumeric(value)) CannotConvert();
  std::string s = VarToStr(value);
  if (text) *text = s;
  return TBytes(s.begin(), s.end());
}

// bytea as one hex literal body: "\x" and two digits per byte.
std::string HexBody(const TBytes& bytes) {
  // The high half of each byte comes first, so the bytes 01 AB give \x01ab. The result holds a
  // single backslash; a caller that puts it where backslashes are escapes must double it.
  static const char digits[] = "0123456789abcdef";
  std::string r = "\\x";
  r.reserve(2 + bytes.size() * 2);
  for (uint8_t b : bytes) {
    r += digits[b >> 4];
    r += digits[b & 15];
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing

void TPgTextConverter::EscapeBytes(const TBytes& bytes, bool highBytes, std::string& result, bool ePrefix,
                                   bool escape, bool byteaMode, bool quote, bool octal) {
  // Works in four modes. With quote, escape and byteaMode all off the bytes are copied unchanged;
  // quote builds a literal, escape alone builds COPY text, and byteaMode alone builds the input
  // form of bytea. Bytes that may stand as they are pass through, the others become escapes.
  result.clear();
  if (!quote && !escape && !byteaMode) {
    result.assign(bytes.begin(), bytes.end());
    return;
  }
  // The text of a bytea inside a literal or COPY line is unescaped twice by the server, once as a
  // literal or COPY field and once as bytea input. Each backslash is therefore doubled: one
  // backslash byte becomes four, and a zero byte in octal becomes \\000.
  const bool dbl = byteaMode && (escape || quote);
  bool escaped = false;
  if (quote) result += '\'';
  static const char hex[] = "0123456789ABCDEF";
  for (uint8_t b : bytes) {
    // Control characters and backslashes are escaped in every mode. Bytes above 126 are escaped
    // only if one of the three flags asks for it, and the single quote only inside a literal,
    // where it is doubled and needs no backslash.
    bool must = b < 32 || (b > 126 && (highBytes || byteaMode || octal)) || b == '\\' || (quote && b == '\'');
    if (!must) {
      result += static_cast<char>(b);
      continue;
    }
    if (b == '\\') {
      result += dbl ? "\\\\\\\\" : "\\\\";
      escaped = true;
    } else if (b == '\'') {
      result += "''";
    } else {
      escaped = true;
      result += dbl ? "\\\\" : "\\";
      if (octal) {
        // Always three digits, so a digit that follows in the data cannot be taken into the
        // escape. Byte 233 gives 3, 5 and 1, that is \351.
        result += static_cast<char>('0' + (b >> 6));
        result += static_cast<char>('0' + ((b >> 3) & 7));
        result += static_cast<char>('0' + (b & 7));
      } else {
        result += 'x';
        result += hex[b >> 4];
        result += hex[b & 15];
      }
    }
  }
  if (quote) {
    result += '\'';
    // The E is added only when a backslash was really written. A literal whose only special
    // characters are quotes stays an ordinary one, because doubling a quote works in both kinds.
    if (ePrefix && escaped) result.insert(result.begin(), 'E');
  }
}

// Writes text as a literal (quote), as a COPY field (escape without quote), or unchanged when both
// are off. As a literal with ePrefix, a'b\c becomes E'a''b\\c'; as COPY text the quote stays
// single and only the backslash is doubled.
void TPgTextConverter::QuoteText(const std::string& text, bool, std::string& result, Encoding*, bool ePrefix,
                                 bool escape, bool quote, bool octal) {
  if (!quote && !escape) {
    result = text;
    return;
  }
  // Character by character on the UTF-8 text (the statement is encoded as a
  // whole afterwards): a multi-byte character never contains a quote or a
  // backslash there, whatever the client encoding makes of it. Only the
  // quote and the backslash are escaped in a literal; every other character
  // goes as it is.
  result.clear();
  // The three extra characters are the two quotes and a possible E prefix.
  result.reserve(text.size() + 3);
  bool escaped = false;
  if (quote) result += '\'';
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // PostgreSQL's text types have no zero character, so it is refused here and not sent to the
    // server.
    if (b == 0) throw EConvertError("A text value cannot hold a zero character");
    if (c == '\\') {
      result += "\\\\";
      escaped = true;
    } else if (quote && c == '\'') {
      // In COPY text a tab separates columns and a line feed ends the row, so there these
      // characters must become escapes or they would break the row apart. In a literal they need
      // no escape.
      result += "''";
    } else if (escape && !quote && b < 32) {
      // COPY text: control characters as escapes.
      escaped = true;
      if (c == '\n')
        result += "\\n";
      else if (c == '\r')
        result += "\\r";
      else if (c == '\t')
        result += "\\t";
      else if (octal) {
        result += '\\';
        result += static_cast<char>('0' + (b >> 6));
        result += static_cast<char>('0' + ((b >> 3) & 7));
        result += static_cast<char>('0' + (b & 7));
      } else {
        static const char hex[] = "0123456789ABCDEF";
        result += "\\x";
        result += hex[b >> 4];
        result += hex[b & 15];
      }
    } else
      result += c;
  }
  if (quote) {
    result += '\'';
    if (ePrefix && escaped) result.insert(result.begin(), 'E');
  }
}

// The one switch behind each written form. quote asks for an SQL literal, escape without quote for
// a COPY field, neither for the bare text of a parameter. Numbers go through InlineNumber and are
// mostly left unquoted; types written as words or structures go through the text lambda, which
// applies quoting and escaping. sub refines the data type where one field type serves several
// server types.
void TPgTextConverter::ValueToText(const Variant& value, uint16_t dataType, std::string& result, Encoding* encoding,
                                   bool ePrefix, bool escape, bool quote, bool octal, bool highBytes,
                                   bool zoneAlways, uint16_t sub, const TPgConvertSettings& s) {
  if (!encoding) encoding = s.GetEncoding();
  if (VarIsEmptyOrNull(value)) {
    // Null has its own spelling in each form: the word NULL in SQL, \N in COPY text, and an empty
    // string for bare text. The bare form cannot tell null from an empty text, so its caller has
    // to know the difference.
    result = quote ? "NULL" : escape ? "\\N" : "";
    return;
  }
  if (value.VType() == varByRef) {
    // A value object can be present and still stand for null, so it is asked as well; otherwise
    // its empty content would be written as a real value.
    if (auto* obj = dynamic_cast<TPgSharedObject*>(VariantToSharedObject(value)); obj && obj->IsNull()) {
      result = quote ? "NULL" : escape ? "\\N" : "";
      return;
    }
  }
  auto text = [&](const std::string& t) { QuoteText(t, highBytes, result, encoding, ePrefix, escape, quote, octal); };
  switch (dataType) {
    case dtString:
    case dtExtString:
    case dtWideString:
    case dtExtWideString:
    case dtFixedChar:
    case dtFixedWideChar:
    case dtGuid:
      text(VarToStr(value));
      return;
    case dtInt8:
    case dtInt16:
      result = InlineNumber(IntText(value.AsSmallInt()), quote);
      return;
    case dtInt32:
      result = InlineNumber(IntText(value.AsInteger()), quote);
      return;
    case dtInt64:
      result = InlineNumber(IntText(value.AsInt64()), quote);
      return;
    case dtUInt8:
      // Unsigned values are never negative and have no special words, so the unsigned cases skip
      // InlineNumber.
      result = IntText(value.AsByte());
      return;
    case dtUInt16:
      result = IntText(value.AsWord());
      return;
    case dtUInt32:
      result = IntText(value.AsLongWord());
      return;
    case dtUInt64:
      result = std::to_string(value.AsUInt64());
      return;
    case dtSingle:
    case dtPgSingle:
      result = InlineNumber(FloatText(value.AsSingle()), quote);
      return;
    case dtFloat:
    case dtExtended:
      // A single-precision column held in a double field is written as a float. Written as a
      // double, 0.1f would come out as 0.10000000149011612 and no longer match the column's value
      // in a comparison.
      if (sub == dtPgSingle)
        result = InlineNumber(FloatText(value.AsSingle()), quote);
      else
        result = InlineNumber(PgObjects::PgFloatToText(value.AsDouble()), quote);
      return;
    case dtCurrency:
      // Money is written through text, so in SQL it is a quoted literal such as '1.24' and not a
      // bare number.
      text(MoneyText(value.AsCurrency()));
      return;
    case dtBCD:
      // The fixed settings keep the decimal point a point, whatever the user's locale says.
      result = InlineNumber(CurrToStr(value.AsCurrency(), PointSettings()), quote);
      return;
    case dtFMTBCD: {
      TBcd bcd;
      VariantToBCD(value, bcd);
      result = InlineNumber(BcdToStr(bcd, PointSettings()), quote);
      return;
    }
    case dtDate:
    case dtPgDate:
      text(DateText(value));
      return;
    case dtTime:
    case dtPgTime:
    case dtPgTimeTZ:
      text(TimeText(value, sub == dtPgTimeTZ || dataType == dtPgTimeTZ));
      return;
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
    case dtPgTimeStamp:
    case dtPgTimeStampTZ:
    case dtPyTime:
    case dtPyTimeStampTime:
      // These three data types can hold either a time or a timestamp, and only the sub-type tells
      // which. A time must be written without a date, or a time column would get a timestamp text.
      if ((dataType == dtPyTime || dataType == dtPyTimeStampTime || dataType == dtSQLTimeStamp) && IsTimeSub(sub))
        text(TimeText(value, sub == dtPgTimeTZ));
      else
        text(TimeStampText(value, zoneAlways || sub == dtPgTimeStampTZ || dataType == dtPgTimeStampTZ));
      return;
    case dtBoolean:
      text(value.AsBoolean() ? "t" : "f");
      return;
    case dtBlob:
    case dtMemo:
    case dtWideMemo: {
      std::string t;
      // For dtBlob no text is asked for, so the bytes are the result; for the memo types the text
      // is the result and the bytes go unused.
      TBytes bytes = BlobBytes(value, dataType, encoding, dataType == dtBlob ? nullptr : &t);
      if (dataType != dtBlob) {
        text(t);
        return;
      }
      if (quote && s.VersionIsEqualOrHigher(9, 0)) {
        // The whole value as one hex literal, which reads the same under
        // either setting of standard_conforming_strings.
        std::string body = HexBody(bytes);
        // For the bytes 01 AB an E literal is E'\\x01ab'. Without the prefix it is '\x01ab' when
        // the server takes backslashes literally, and '\\x01ab' when it does not. Each of the
        // three reaches bytea input as \x01ab.
        result = ePrefix ? "E'\\" + body + "'" : "'" + body + "'";
        if (!ePrefix && !s.StandardConformingStrings) result = "'\\" + body + "'";
        return;
      }
      // No literal surrounds a parameter, so backslashes are not doubled. The hex form is
      // understood from server 9.0 on; older servers get the escape form with octal digits.
      if (!quote && !escape) {
        // A text parameter: the value's own input form.
        if (s.VersionIsEqualOrHigher(9, 0))
          result = HexBody(bytes);
        else
          EscapeBytes(bytes, false, result, false, false, true, false, true);
        return;
      }
      // What remains is COPY text for any server, and literals for servers before 9.0.
      EscapeBytes(bytes, false, result, ePrefix, escape, true, quote, octal);
      return;
    }
    case dtCursor: {
      std::string name;
      VariantToCursorName(value, name);
      text(name);
      return;
    }
    case dtPgNumeric:
    case dtPgNumericAny: {
      TPgOwnedValue<TPgNumeric> n;
      VariantToPgNumeric(value, n.Value, n.Owned);
      result = InlineNumber(NumericText(*n.Value), quote);
      return;
    }
    case dtPgLargeObject:
      result = std::to_string(VariantToOID(value));
      return;
    case dtPgInterval: {
      TPgOwnedValue<TPgInterval> iv;
      VariantToPgInterval(value, iv.Value, iv.Owned);
      text(iv.Value->GetAsString());
      return;
    }
    case dtPgPoint:
    case dtPgLSeg:
    case dtPgBox:
    case dtPgPath:
    case dtPgPolygon:
    case dtPgCircle:
    case dtPgLine: {
      TPgOwnedValue<TPgGeometric> g;
      VariantToPgGeometric(value, dataType, g.Owned, g.Value);
      text(g.Value->GetAsString());
      return;
    }
    case dtPgGeometry: {
      TPgOwnedValue<TPgGisGeometry> g;
      VariantToPgGisGeometry(value, dataType, g.Owned, g.Value);
      text(g.Value->GetAsString());
      return;
    }
    case dtObject: {
      // The row literal of a row object, quoted as a text.
      auto* row = value.VType() == varByRef ? dynamic_cast<TPgRow*>(VariantToSharedObject(value)) : nullptr;
      // Only a row object can be written here; any other value, a plain variant included, is
      // refused before the type check and the row text.
      if (!row) CannotConvert();
      row->CheckRowType();
      text(row->GetAsString());
      return;
    }
    default:
      LX_ASSERT(false, Format("Unsupported data type %d", static_cast<int>(dataType)));
  }
}

// Calls ValueToText with quote on and escape off, so the result can be put straight into a
// statement: a null gives NULL, -5 gives (-5), O'Neil gives 'O''Neil'. The E prefix is allowed
// from server 8.2 on, and timestamps always carry a zone.
std::string TPgTextConverter::ValueToSQLLiteral(const Variant& value, uint16_t dataType, uint16_t subDataType,
                                                const TPgConvertSettings& s) {
  std::string r;
  ValueToText(value, dataType, r, s.GetEncoding(), s.VersionIsEqualOrHigher(8, 2), false, true, s.ClientIsUTF8,
              s.UseUnicode, true, subDataType, s);
  return r;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// The whole text must be one integer that fits 64 bits. Empty text, leading blanks, a leading
// plus, trailing characters and overflow all raise the same error. Narrower ranges are left to the
// callers.
int64_t ParseInt(const std::string& t) {
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    throw EConvertError(Format("'%s' is not a valid integer value", t));
  return v;
}

// The scanner moves pos past what it understood, so the number is accepted only if pos reached the
// end; trailing characters are an error.
double ParseFloat(const std::string& t) {
  size_t pos = 0;
  double v = 0;
  if (!PgObjects::ScanPgFloat(t, pos, v) || pos != t.size())
    throw EConvertError(Format("'%s' is not a valid floating point value", t));
  return v;
}

// Returns -1 for a character that is no hex digit; DecodeBytea relies on that to reject the input.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tells the two bytea forms apart by the text itself. A leading \x can only be the hex form,
// because in the escape form a backslash is followed by another backslash or by an octal digit.
TBytes DecodeBytea(const uint8_t* p, int32_t n, bool hexOutput) {
  TBytes out;
  if (n >= 2 && p[0] == '\\' && p[1] == 'x') {
    if ((n - 2) % 2 != 0) throw EConvertError("Invalid bytea value: odd number of hex digits");
    out.reserve(static_cast<size_t>((n - 2) / 2));
    for (int32_t i = 2; i < n; i += 2) {
      int h = HexDigit(static_cast<char>(p[i])), l = HexDigit(static_cast<char>(p[i + 1]));
      if (h < 0 || l < 0) throw EConvertError("Invalid bytea value: invalid hexadecimal digit");
      out.push_back(static_cast<uint8_t>(h * 16 + l));
    }
    return out;
  }
  (void)hexOutput;
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n;) {
    if (p[i] != '\\') {
      out.push_back(p[i++]);
      continue;
    }
    if (i + 1 < n && p[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    // The bounds are tested before the digits are read, so a cut-off escape falls through to the
    // error below. The first digit may be at most 3, which keeps the value within a byte: \134
    // gives 64 + 24 + 4 = 92, a backslash.
    if (i + 3 < n + 0 && p[i + 1] >= '0' && p[i + 1] <= '3' && p[i + 2] >= '0' && p[i + 2] <= '7' &&
        p[i + 3] >= '0' && p[i + 3] <= '7') {
      out.push_back(static_cast<uint8_t>((p[i + 1] - '0') * 64 + (p[i + 2] - '0') * 8 + (p[i + 3] - '0')));
      i += 4;
      continue;
    }
    throw EConvertError("Invalid bytea value: invalid escape");
  }
  return out;
}

// For types kept as objects the field already holds the object, and readers fill it in place; none
// of them creates a new one.
TSharedObject* NeedObject(const TPgValueDest& dest) {
  TSharedObject* obj = TPgBufferConverter::DestObject(dest);
  LX_ASSERT(obj, "No value object in the field");
  return obj;
}

// Returns a reference to the field's own object, checked to be of type T. The field still holds
// it, so the caller must not free it.
template <class T>
T& ObjectAs(const TPgValueDest& dest) {
  T* obj = dynamic_cast<T*>(NeedObject(dest));
  LX_ASSERT(obj, "Wrong value object in the field");
  return *obj;
}

int32_t Today() {
  int32_t d = 0;
  TPgDate::DateTimeToDate(d, Now());
  return d;
}

}  // namespace

// Picks the text reader of the data type from a table and hands all arguments on. The readers
// share one signature for this reason, and leave unnamed the parameters they do not use.
void TPgTextConverter::BufferToValue(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s,
                                     bool trimFixed, uint16_t sub, uint16_t dataType, TPgValueDest& dest) {
  PgDataTypeReaders(dataType).Text(source, size, s, trimFixed, sub, dataType, dest);
}

// ---- the text readers of the data types (the table in PgClassesReaders.cpp)

namespace {

// The value's whole text.
std::string ReadText(TPgBufferProvider* source, int32_t size) {
  // Takes exactly size bytes from the source, so the next value starts at the right place. Most
  // readers call it before they look at the field's object or parse anything.
  std::string t;
  source->ReadString(size, t);
  return t;
}

void ReadTimeStampText(const std::string& t, const TPgConvertSettings& s, int32_t& days, int64_t& time,
                       int32_t& zone) {
  // The server's date style and field order decide how the text is read, since 01/02/2020 is
  // ambiguous without them. The session's zone is passed along for the same parse.
  TPgTimeStamp::ParseTimeStamp(t, days, time, zone, s.DateStyle, s.DateOrder, s.SessionZone.get());
}

}  // namespace

// A composite row: its literal, one item per attribute.
void PgReaders::TextRow(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t,
                        uint16_t, TPgValueDest& dest) {
  const std::string t = ReadText(source, size);
  ObjectAs<TPgRow>(dest).SetAsServerText(t, s);
}

// An integer text into a 16-, 32- or 64-bit field.
void PgReaders::TextInteger(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t sub,
                            uint16_t dataType, TPgValueDest& dest) {
  const int64_t v = ParseInt(ReadText(source, size));
  if (dataType == dtInt16) {
    // The range is checked before the cast, because a narrowing cast would silently drop the high
    // bits.
    if (v < INT16_MIN || v > INT16_MAX) throw EConvertError("Value out of range");
    Put(dest.Data, static_cast<int16_t>(v));
  } else if (dataType == dtInt32 && sub == dtPgOid) {
    // An oid is unsigned: its 32 bits are kept as the binary form brings
    // them, and the field is read back as unsigned.
    if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) throw EConvertError("Value out of range");
    // For example 4294967295 is stored as the bit pattern of -1, and gives 4294967295 again when
    // read as unsigned.
    Put(dest.Data, static_cast<int32_t>(static_cast<uint32_t>(v)));
  } else if (dataType == dtInt32) {
    if (v < INT32_MIN || v > INT32_MAX) throw EConvertError("Value out of range");
    Put(dest.Data, static_cast<int32_t>(v));
  } else {
    Put(dest.Data, v);
  }
}

// An oid column of the system (the row's own oid) as an unsigned integer.
void PgReaders::TextUInt32(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                           uint16_t, TPgValueDest& dest) {
  const std::string text = ReadText(source, size);
  uint32_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc()) throw EConvertError(Format("'%s' is not a valid integer value", text));
  Put(dest.Data, v);
}

void PgReaders::TextSingle(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                           uint16_t, TPgValueDest& dest) {
  // Parsed in double precision and then narrowed to the four bytes of the field.
  Put(dest.Data, static_cast<float>(ParseFloat(ReadText(source, size))));
}

void PgReaders::TextFloat(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                          uint16_t, TPgValueDest& dest) {
  Put(dest.Data, ParseFloat(ReadText(source, size)));
}

// money: the digits of the amount in cents, whatever the currency signs and
// separators of the server's locale; "(" or "-" makes it negative.
void PgReaders::TextCurrency(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                             uint16_t, TPgValueDest& dest) {
  // Separators are simply skipped, so $1,234.56 collects 123456 and is stored as 1234.56, while
  // ($5.00) collects 500 and becomes -5.0.
  int64_t v = 0;
  bool neg = false;
  for (char c : ReadText(source, size)) {
    if (c >= '0' && c <= '9') {
      // Tested before each digit is added: at this limit v * 10 + 9 still fits 64 bits, so the
      // step below cannot overflow.
      if (v > (INT64_MAX - 9) / 10) throw EConvertError("Money value out of range");
      v = v * 10 + (c - '0');
    } else if (c == '(' || c == '-')
      neg = true;
  }
  Put(dest.Data, static_cast<double>(neg ? -v : v) / 100.0);
}

void PgReaders::TextBCD(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                        uint16_t, TPgValueDest& dest) {
  // Goes through TPgNumeric, so the decimal digits are never passed through a binary float; the
  // field receives the 64-bit currency value.
  TPgNumeric n;
  n.SetAsString(ReadText(source, size));
  Put(dest.Data, PgNumericToCurrency(n));
}

void PgReaders::TextFMTBCD(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                           uint16_t, TPgValueDest& dest) {
  TPgNumeric n;
  n.SetAsString(ReadText(source, size));
  Put(dest.Data, n.GetAsBCD());
}

void PgReaders::TextDate(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t,
                         uint16_t, TPgValueDest& dest) {
  int32_t days;
  TPgDate::ParseDate(ReadText(source, size), days, s.DateStyle, s.DateOrder);
  Put(dest.Data, TPgDate::DateToDateTime(days));
}

void PgReaders::TextTime(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t,
                         uint16_t, TPgValueDest& dest) {
  int64_t time;
  int32_t zone;
  // A zone in the text is parsed but not stored, as the field has room for the time alone.
  TPgTime::ParseTime(ReadText(source, size), time, zone, s.DateStyle, s.DateOrder);
  Put(dest.Data, TPgTime::TimeToDateTime(time));
}

void PgReaders::TextDateTime(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t,
                             uint16_t, TPgValueDest& dest) {
  int32_t days, zone;
  int64_t time;
  ReadTimeStampText(ReadText(source, size), s, days, time, zone);
  Put(dest.Data, TPgTimeStamp::TimeStampToDateTime(days, time));
}

// A time (of today) or a timestamp, by the sub-type, into the SQL timestamp
// record or the time record of dtPyTime.
void PgReaders::TextSQLTimeStamp(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool,
                                 uint16_t sub, uint16_t dataType, TPgValueDest& dest) {
  const std::string t = ReadText(source, size);
  int32_t days = 0, zone;
  int64_t time;
  if (IsTimeSub(sub)) {
    TPgTime::ParseTime(t, time, zone, s.DateStyle, s.DateOrder);
    // A time has no date of its own, so the current day completes the timestamp. It has to be set
    // before the zone shift, which can carry the value into the day before or after.
    days = Today();
    if (sub == dtPgTimeTZ && zone != PgNoZoneOffset) TCustomPgTimeStamp::TimeStampZoneToLocal(days, time, zone);
  } else
    ReadTimeStampText(t, s, days, time, zone);
  // PutTime chooses the record layout by data type, so the day is passed for dtPyTime as well.
  PgReaders::PutTime(dest.Data, dataType, days, time);
}

void PgReaders::TextBoolean(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                            uint16_t, TPgValueDest& dest) {
  // The server's text for true is t. The field is a 16-bit boolean with -1, all bits set, for true
  // and 0 for false.
  Put(dest.Data, static_cast<int16_t>(ReadText(source, size) == "t" ? -1 : 0));
}

// bytea in its hex or escape form: the bytes into one new piece of the
// field's blob.
void PgReaders::TextBlob(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t,
                         uint16_t, TPgValueDest& dest) {
  auto& blob = ObjectAs<TBlob>(dest);
  // An empty value adds no piece and leaves the blob as it is; the same holds when decoding yields
  // no bytes.
  if (size == 0) return;
  TBytes raw(static_cast<size_t>(size));
  source->ReadBytes(raw.data(), 0, size);
  TBytes bytes = DecodeBytea(raw.data(), size, s.ByteaHexOutput);
  if (bytes.empty()) return;
  PPieceHeader piece = nullptr;
  // The piece is sized by the decoded length, not the text length: the ten characters \x01020304
  // need four bytes. Used must be set too, as it records how much of the piece holds data. After
  // AppendPiece the piece is part of the blob and must not be freed here.
  TBlob::AllocPiece(piece, static_cast<int32_t>(bytes.size()));
  std::memcpy(TLxBlobData::BlobPieceData(piece), bytes.data(), bytes.size());
  piece->Used = static_cast<int32_t>(bytes.size());
  blob.AppendPiece(piece);
}

void PgReaders::TextMemo(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                         uint16_t, TPgValueDest& dest) {
  TPgBufferConverter::ReadMemoValue(source, size, false, dest);
}

void PgReaders::TextWideMemo(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t,
                             uint16_t, TPgValueDest& dest) {
  TPgBufferConverter::ReadWideMemoValue(source, size, false, s, dest);
}

void PgReaders::TextGuid(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t,
                         uint16_t, TPgValueDest& dest) {
  TPgBufferConverter::ReadGuidValue(source, size, s, dest);
}

void PgReaders::TextNumeric(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                            uint16_t, TPgValueDest& dest) {
  const std::string t = ReadText(source, size);
  ObjectAs<TPgNumeric>(dest).SetAsString(t);
}

void PgReaders::TextLargeObject(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                                uint16_t, TPgValueDest& dest) {
  const std::string t = ReadText(source, size);
  auto& lo = ObjectAs<TPgSQLLargeObject>(dest);
  // An OID is an unsigned 32-bit number, so it is parsed in 64 bits and range-checked before the
  // cast. ResetOldOID runs after SetOID, when the object already holds the new number.
  int64_t v = ParseInt(t);
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) throw EConvertError("Invalid OID value");
  lo.SetOID(static_cast<uint32_t>(v));
  lo.ResetOldOID();
}

void PgReaders::TextPgDate(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t,
                           uint16_t, TPgValueDest& dest) {
  int32_t days;
  TPgDate::ParseDate(ReadText(source, size), days, s.DateStyle, s.DateOrder);
  ObjectAs<TPgDate>(dest).SetDays(days);
}

void PgReaders::TextPgTime(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t sub,
                           uint16_t dataType, TPgValueDest& dest) {
  const std::string t = ReadText(source, size);
  auto& tm = ObjectAs<TPgTime>(dest);
  int64_t time;
  int32_t zone;
  TPgTime::ParseTime(t, time, zone, s.DateStyle, s.DateOrder);
  // The column counts as having a zone if either the sub-type or the data type says so; without
  // one, only the time is stored and a parsed zone is dropped.
  if (sub != dtPgTimeTZ && dataType != dtPgTimeTZ) {
    tm.SetTime(time);
    return;
  }
  // A text without an offset gets the current local one, so the stored value never carries the
  // no-zone marker.
  StorePgTimeTZ(tm, time, zone == PgNoZoneOffset ? TCustomPgTimeStamp::LocalOffsetNow() : zone, s);
}

void PgReaders::TextPgTimeStamp(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool,
                                uint16_t sub, uint16_t dataType, TPgValueDest& dest) {
  const std::string t = ReadText(source, size);
  auto& ts = ObjectAs<TPgTimeStamp>(dest);
  int32_t days, zone;
  int64_t time;
  ReadTimeStampText(t, s, days, time, zone);
  bool tz = sub == dtPgTimeStampTZ || dataType == dtPgTimeStampTZ;
  // Infinity is stored as special days and time values, so it has to leave here before the zone
  // shift below, which would turn it into an ordinary date. The zone flag is still set, so the
  // value keeps its column's type.
  if (TCustomPgTimeStamp::IsPlusInfinity(days, time) || TCustomPgTimeStamp::IsMinusInfinity(days, time)) {
    ts.SetInfinity(TCustomPgTimeStamp::IsPlusInfinity(days, time));
    ts.SetWithTimeZone(tz);
    return;
  }
  if (tz) {
    ts.SetWithTimeZone(true);
    // In UTC mode the offset is taken out of the time and the stored zone becomes zero: 12:00 at
    // +02 is kept as 10:00 at +00, the same instant. Otherwise the time stays as written, next to
    // its offset.
    if (s.TimeKind == pgTimeKindUTC) {
      TCustomPgTimeStamp::DecTimeStampSeconds(days, time, zone);
      zone = 0;
    }
    ts.SetZoneOffset(zone);
  }
  ts.SetDays(days);
  ts.SetTime(time);
}

void PgReaders::TextInterval(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                             uint16_t, TPgValueDest& dest) {
  const std::string t = ReadText(source, size);
  auto& iv = ObjectAs<TPgInterval>(dest);
  int32_t months, days;
  int64_t micro;
  // Months, days and microseconds stay three separate numbers, because a month has no fixed number
  // of days and a day with a clock change is not 24 hours long.
  TPgInterval::ParseServerText(t, months, days, micro);
  iv.SetMonths(months);
  iv.SetDays(days);
  iv.SetMicroseconds(micro);
}

// The geometric values and PostGIS geometries read their own texts.
void PgReaders::TextGeometric(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                              uint16_t, TPgValueDest& dest) {
  const std::string t = ReadText(source, size);
  // SetAsString is called through the shared base type, so the object in the field decides how its
  // text is parsed and one reader serves all these types. The cast is to a reference, so an object
  // of another kind raises std::bad_cast.
  dynamic_cast<TPgSharedObject&>(*NeedObject(dest)).SetAsString(t);
}

// The text is read over first, as for every type read from its text.
void PgReaders::CannotReadText(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool, uint16_t,
                               uint16_t dataType, TPgValueDest&) {
  ReadText(source, size);
  throw Exception(Format("Data type %d cannot be read in text form", static_cast<int>(dataType)));
}
