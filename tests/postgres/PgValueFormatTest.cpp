// The binary and text value formats without a server: the bytes written for
// parameters, SQL literals, and values read back from byte vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/LxTimeStamp.h"
#include "core/MemData.h"
#include "datatypemap/LxDataTypeMap.h"
#include "pgvalues/PgObjects.h"
#include "platform/FmtBcd.h"
#include "platform/Variant.h"
#include "postgres/PgClasses.h"
#include "postgres/PgSQLNet.h"
#include "support/ProcessZone.h"
#include "PgValueTestUtil.h"

using pgvt::FromHex;
using pgvt::Hex;
using pgvt::TBytesProvider;

namespace {

// A value object held for a case and passed by reference.
struct TObj {
  // The one reference that new gave. The constructor takes it over without adding another and the
  // destructor gives it back, so copying is ruled out: a copy would release the same object twice.
  TSharedObject* Obj;
  explicit TObj(TSharedObject* o) : Obj(o) {}
  TObj(const TObj&) = delete;
  ~TObj() { Obj->Release(); }
  // Wraps the same object at each call. The tests keep the TObj in scope for as long as its
  // Variants are in use.
  Variant Var() const {
    Variant v;
    SharedObjectToVariant(Obj, v);
    return v;
  }
};

// Returns the object with the reference from new still held. The caller must end it, by wrapping
// the result in a TObj or by calling Release.
template <class T>
T* Parsed(const std::string& text) {
  auto* o = new T();
  o->SetAsString(text);
  return o;
}

// Writes one parameter value and returns the whole write buffer as hex. The result starts with the
// four-byte big-endian length that goes before the value: int16 -2 gives 00 00 00 02 ff fe. A null
// has length -1, ff ff ff ff, and no bytes after it.
std::string Written(const Variant& v, uint16_t dt, uint16_t sub = 0, bool isBinary = true,
                    TPgConvertSettings s = TPgConvertSettings()) {
  // A new buffer for each call, so the hex holds this value and nothing from an earlier one.
  TPgSQLNet net;
  TPgBinaryConverter::ValueToBuffer(v, &net, isBinary, s, sub, dt);
  return Hex(net.GetWriteBuffer(), static_cast<size_t>(net.GetWriteBufferSize()));
}

using lxtest::TZone;

TEST(PgBinaryWriterTest, BytesOfEachForm) {
  TZone zone("UTC");
  TObj ts(Parsed<TPgTimeStamp>("2000-01-01 00:00:00"));
  // One second before 2000-01-01, the zero point of the format, is -1000000 microseconds, or ff ff
  // ff ff ff f0 bd c0 in two's complement.
  TObj tsm1(Parsed<TPgTimeStamp>("1999-12-31 23:59:59"));
  TObj inf(Parsed<TPgTimeStamp>("infinity"));
  // Dates are signed day counts from 2000-01-01. This one is day -2451507, which is ff da 97 cd.
  TObj bc(Parsed<TPgDate>("4713-01-01 BC"));
  // Numerics are sent in base 10000: the digits 1, 2345 and 6780 (00 01, 09 29, 1a 7c). The header
  // before them gives 3 digits, weight 1 for the first digit, sign 0 for positive and 3 decimals
  // to display.
  TObj num(Parsed<TPgNumeric>("12345.678"));
  TObj nan(Parsed<TPgNumeric>("NaN"));
  // Three separate parts, since months and days have no fixed length: 1500000 microseconds in
  // eight bytes (16 e3 60), then 2 days and 1 month in four bytes each.
  TObj iv(Parsed<TPgInterval>("1 mon 2 days 00:00:01.5"));
  TObj pt(Parsed<TPgPoint>("(1,2)"));
  // An open path starts with a zero byte, then the point count 2 and four doubles: 1 + 4 + 32 = 37
  // bytes, the length 00 00 00 25.
  TObj path(Parsed<TPgPath>("[(0,0),(1,1)]"));
  // Not made through Parsed, because the zone flag has to be set before the text with its offset
  // is read. The value is 36000000000 microseconds and then the zone in seconds west of UTC, so
  // +02 becomes -7200 (ff ff e3 e0).
  auto* tt = new TPgTime();
  tt->SetWithTimeZone(true);
  tt->SetAsString("10:00:00+02");
  TObj timetz(tt);
  // Currency values are given in units of 1/10000. 123450 is 12.345 and lies halfway between two
  // cents; it goes to the even 1234 (04 d2), while 123550 goes up to 1236 (04 d4). A change to
  // plain half-up rounding would break the first of the two.
  struct TCase {
    const char* Name;
    Variant Value;
    uint16_t DataType, Sub;
    bool Binary;
    const char* Expected;
  } cases[] = {
      {"null", VarNull(), dtInt32, 0, true, "ff ff ff ff"},
      {"refcursor", Variant("c1"), dtCursor, 0, true, "ff ff ff ff"},
      {"int2", Variant(int16_t(-2)), dtInt16, 0, true, "00 00 00 02 ff fe"},
      {"int4", Variant(int32_t(1)), dtInt32, 0, true, "00 00 00 04 00 00 00 01"},
      {"oid above 2^31", Variant(uint32_t(4000000000u)), dtInt32, dtPgOid, true, "00 00 00 04 ee 6b 28 00"},
      {"int8", Variant(int64_t(-1)), dtInt64, 0, true, "00 00 00 08 ff ff ff ff ff ff ff ff"},
      {"float8", Variant(1.0), dtFloat, 0, true, "00 00 00 08 3f f0 00 00 00 00 00 00"},
      {"float4 binary", Variant(1.0f), dtFloat, dtPgSingle, true, "00 00 00 04 3f 80 00 00"},
      {"float4 text shortest", Variant(0.1f), dtFloat, dtPgSingle, false, "00 00 00 03 30 2e 31"},
      {"bool", Variant(true), dtBoolean, 0, true, "00 00 00 01 01"},
      {"money 12.345 to even cents", VarFromCurrency(123450), dtCurrency, 0, true,
       "00 00 00 08 00 00 00 00 00 00 04 d2"},
      {"money 12.355 to even cents", VarFromCurrency(123550), dtCurrency, 0, true,
       "00 00 00 08 00 00 00 00 00 00 04 d4"},
      {"timestamp epoch", ts.Var(), dtPgTimeStamp, 0, true, "00 00 00 08 00 00 00 00 00 00 00 00"},
      {"timestamp one second before", tsm1.Var(), dtPgTimeStamp, 0, true, "00 00 00 08 ff ff ff ff ff f0 bd c0"},
      {"timestamp +infinity", inf.Var(), dtPgTimeStamp, 0, true, "00 00 00 08 7f ff ff ff ff ff ff ff"},
      {"date 4713 BC", bc.Var(), dtPgDate, 0, true, "00 00 00 04 ff da 97 cd"},
      {"time with time zone +02", timetz.Var(), dtPgTimeTZ, 0, true,
       "00 00 00 0c 00 00 00 08 61 c4 68 00 ff ff e3 e0"},
      {"numeric", num.Var(), dtPgNumeric, 0, true, "00 00 00 0e 00 03 00 01 00 00 00 03 00 01 09 29 1a 7c"},
      {"numeric NaN", nan.Var(), dtPgNumeric, 0, true, "00 00 00 08 00 00 00 00 c0 00 00 00"},
      {"interval", iv.Var(), dtPgInterval, 0, true, "00 00 00 10 00 00 00 00 00 16 e3 60 00 00 00 02 00 00 00 01"},
      {"point", pt.Var(), dtPgPoint, 0, true, "00 00 00 10 3f f0 00 00 00 00 00 00 40 00 00 00 00 00 00 00"},
      {"open path", path.Var(), dtPgPath, 0, true,
       "00 00 00 25 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 3f f0 00 00 00 00 00 00 3f f0 "
       "00 00 00 00 00 00"},
      {"jsonb object", Variant("{\"a\":1}"), dtMemo, dtPgJsonb, true, "00 00 00 08 01 7b 22 61 22 3a 31 7d"},
      // The version byte comes before every jsonb value, not only objects.
      {"jsonb number", Variant("5"), dtMemo, dtPgJsonb, true, "00 00 00 02 01 35"},
      {"jsonb in text form", Variant("5"), dtMemo, dtPgJsonb, false, "00 00 00 01 35"},
      {"uuid binary", Variant("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), dtGuid, 0, true,
       "00 00 00 10 a0 ee bc 99 9c 0b 4e f8 bb 6d 6b b9 bd 38 0a 11"},
      {"bytes", BytesToVarArray("\x00\x41\x5c", 3), dtBlob, 0, true, "00 00 00 03 00 41 5c"},
  };
  for (const auto& c : cases) {
    // Puts the case's name into the failure message, as all cases fail at the same line.
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Written(c.Value, c.DataType, c.Sub, c.Binary), c.Expected);
  }
}

TEST(PgBinaryWriterTest, FloatDateTimes) {
  TZone zone("UTC");
  TPgConvertSettings s;
  // Date and time values now travel as float8 seconds instead of int64 microseconds. The
  // infinities become the IEEE ones, 7f f0 and ff f0 followed by zeros, and not the largest and
  // smallest integer.
  s.IntegerDateTimes = false;
  TObj inf(Parsed<TPgTimeStamp>("infinity"));
  TObj minf(Parsed<TPgTimeStamp>("-infinity"));
  TObj epoch(Parsed<TPgTimeStamp>("2000-01-01 00:00:00"));
  TObj later(Parsed<TPgTimeStamp>("2000-01-02 00:00:01.5"));
  TObj tm(Parsed<TPgTime>("00:00:01.5"));
  TObj iv(Parsed<TPgInterval>("1 mon 2 days 00:00:01.5"));
  EXPECT_EQ(Written(inf.Var(), dtPgTimeStamp, 0, true, s), "00 00 00 08 7f f0 00 00 00 00 00 00");
  EXPECT_EQ(Written(minf.Var(), dtPgTimeStamp, 0, true, s), "00 00 00 08 ff f0 00 00 00 00 00 00");
  EXPECT_EQ(Written(epoch.Var(), dtPgTimeStamp, 0, true, s), "00 00 00 08 00 00 00 00 00 00 00 00");
  // 86401.5 seconds
  EXPECT_EQ(Written(later.Var(), dtPgTimeStamp, 0, true, s), "00 00 00 08 40 f5 18 18 00 00 00 00");
  EXPECT_EQ(Written(tm.Var(), dtPgTime, 0, true, s), "00 00 00 08 3f f8 00 00 00 00 00 00");
  // Only the time part turns into a double, 1.5 being 3f f8 and zeros. The days and months stay
  // four-byte integers.
  EXPECT_EQ(Written(iv.Var(), dtPgInterval, 0, true, s),
            "00 00 00 10 3f f8 00 00 00 00 00 00 00 00 00 02 00 00 00 01");
  // Read back: the float forms give the same parts.
  TBytesProvider p(FromHex("40 f5 18 18 00 00 00 00"));
  int32_t days;
  int64_t time;
  // Splits the count into whole days from 2000-01-01 and microseconds within the day: 86401.5
  // seconds are 1 day and 1.5 seconds, so 1 and 1500000.
  TPgBinaryConverter::ReadTimeStamp(&p, s, days, time);
  EXPECT_EQ(days, 1);
  EXPECT_EQ(time, 1500000);
}

TEST(PgBinaryWriterTest, TimeStampWithTimeZoneUsesTheValuesOwnOffset) {
  TZone zone("America/New_York");
  // 2024-07-01 12:00 in New York is 16:00 UTC (EDT); 2024-01-01 12:00 is
  // 17:00 UTC (EST): each value at its own instant, not at today's offset.
  TObj summer(Parsed<TPgTimeStamp>("2024-07-01 12:00:00"));
  TObj winter(Parsed<TPgTimeStamp>("2024-01-01 12:00:00"));
  // Compares instants through two routes. The expected UTC text is parsed without a zone, and its
  // plain microsecond count must equal the integer that is written for the value under
  // dtPgTimeStampTZ.
  auto expectUtc = [](const TObj& o, const char* utc) {
    auto* ref = Parsed<TPgTimeStamp>(utc);
    int64_t micro = ref->GetMicroseconds();
    ref->Release();
    TPgSQLNet net;
    TPgBinaryConverter::ValueToBuffer(o.Var(), &net, true, TPgConvertSettings(), 0, dtPgTimeStampTZ);
    // Bytes 0 to 3 are the length, the eight after them the timestamp.
    TBytesProvider p(std::vector<uint8_t>(net.GetWriteBuffer() + 4, net.GetWriteBuffer() + 12));
    EXPECT_EQ(p.ReadInt64(), micro) << utc;
  };
  expectUtc(summer, "2024-07-01 16:00:00");
  expectUtc(winter, "2024-01-01 17:00:00");
  // A value that carries its offset is written by it.
  auto* tz = new TPgTimeStamp();
  // Must come before SetAsString, so that +05 is read as part of the value. 12:00 at +05 is 07:00
  // UTC; with New York's offset it would come out as 16:00.
  tz->SetWithTimeZone(true);
  tz->SetAsString("2024-07-01 12:00:00+05");
  TObj withZone(tz);
  expectUtc(withZone, "2024-07-01 07:00:00");
}

TEST(PgBinaryWriterTest, UnicodeBlobWithAPairAcrossPieces) {
  // U+1F600 as the UTF-16 pair D83D DE00, the two units in two pieces.
  auto* blob = new TBlob(true);
  TObj hold(blob);
  const char16_t a[] = {u'x', 0xD83D};
  const char16_t b[] = {0xDE00, u'y'};
  PPieceHeader p1 = nullptr, p2 = nullptr;
  TBlob::AllocPiece(p1, 4);
  std::memcpy(TLxBlobData::BlobPieceData(p1), a, 4);
  // Used counts bytes, not characters: two UTF-16 units of two bytes each.
  p1->Used = 4;
  blob->AppendPiece(p1);
  TBlob::AllocPiece(p2, 4);
  std::memcpy(TLxBlobData::BlobPieceData(p2), b, 4);
  p2->Used = 4;
  blob->AppendPiece(p2);
  // The pair must come out as the one four-byte character f0 9f 98 80 between x (78) and y (79).
  // Converting each piece by itself would meet half a pair at the end of the first and at the
  // start of the second.
  EXPECT_EQ(Written(hold.Var(), dtWideMemo), "00 00 00 06 78 f0 9f 98 80 79");
}

TEST(PgBinaryWriterTest, RefusedValues) {
  TObj pt(Parsed<TPgPoint>("(1,2)"));
  TPgSQLNet net;
  TPgConvertSettings s;
  // A point is no date.
  EXPECT_THROW(TPgBinaryConverter::ValueToBuffer(pt.Var(), &net, true, s, 0, dtPgDate), Exception);
  // The same buffer serves the next call, so anything that the refused value left in it is dropped
  // first.
  net.ClearWriteBuffer();
  EXPECT_THROW(TPgBinaryConverter::ValueToBuffer(Variant(int32_t(5)), &net, true, s, 0, dtPgInterval), Exception);
  net.ClearWriteBuffer();
  // LATIN1 cannot hold the character: refused, never replaced.
  s.TextEncoding = Encoding::GetEncoding(28591);
  EXPECT_THROW(TPgBinaryConverter::ValueToBuffer(Variant("\xe2\x82\xac"), &net, true, s, 0, dtString), Exception);
}

// ---------------------------------------------------------------------------

std::string Literal(const Variant& v, uint16_t dt, uint16_t sub = 0, TPgConvertSettings s = TPgConvertSettings()) {
  // The text that takes a parameter's place when its value is written into the statement itself,
  // with quotes, escapes or parentheses included.
  return TPgTextConverter::ValueToSQLLiteral(v, dt, sub, s);
}

// Negative numbers need their parentheses: after a minus sign in the statement, a bare -1 would
// make two dashes, which start an SQL comment. NaN and the infinities are quoted because SQL has
// no bare numeric form for them.
TEST(PgSQLLiteralTest, InlinedValuesNeverChangeTheStatement) {
  // Berlin is at +01 in January, which is where the offset in the expected timestamp literal comes
  // from.
  TZone zone("Europe/Berlin");
  TObj neg(Parsed<TPgNumeric>("-12.5"));
  TObj ts(Parsed<TPgTimeStamp>("2024-01-02 03:04:05"));
  struct TCase {
    const char* Name;
    Variant Value;
    uint16_t DataType, Sub;
    // C++ escaping comes on top of the SQL escaping here. Four backslashes in this source are two
    // in the statement, and the server's E form reads those two as one.
    const char* Expected;
  } cases[] = {
      {"integer", Variant(int32_t(42)), dtInt32, 0, "42"},
      {"negative integer in parentheses", Variant(int32_t(-1)), dtInt32, 0, "(-1)"},
      {"negative bigint", Variant(int64_t(-9223372036854775807LL - 1)), dtInt64, 0, "(-9223372036854775808)"},
      {"negative numeric", neg.Var(), dtPgNumeric, 0, "(-12.5)"},
      {"float shortest digits", Variant(0.1), dtFloat, 0, "0.1"},
      {"float with 17 digits", Variant(0.30000000000000004), dtFloat, 0, "0.30000000000000004"},
      {"float NaN quoted", Variant(NAN), dtFloat, 0, "'NaN'"},
      {"float -Infinity quoted", Variant(-HUGE_VAL), dtFloat, 0, "'-Infinity'"},
      {"negative float", Variant(-2.5), dtFloat, 0, "(-2.5)"},
      {"quote doubled", Variant("O'Brien"), dtString, 0, "'O''Brien'"},
      {"backslash in the E form", Variant("a\\b"), dtString, 0, "E'a\\\\b'"},
      {"non-ASCII as it is", Variant("caf\xc3\xa9 \xe2\x82\xac"), dtString, 0, "'caf\xc3\xa9 \xe2\x82\xac'"},
      {"control characters as they are", Variant("a\nb\tc"), dtString, 0, "'a\nb\tc'"},
      {"comment marks stay inside", Variant("--x/*"), dtString, 0, "'--x/*'"},
      {"bytea as one hex value", BytesToVarArray("\x00\x41\x5c\x27", 4), dtBlob, 0, "E'\\\\x00415c27'"},
      {"boolean", Variant(true), dtBoolean, 0, "'t'"},
      {"money", VarFromCurrency(125000), dtCurrency, 0, "'12.50'"},
      {"timestamp with its zone", ts.Var(), dtPgTimeStamp, 0, "'2024-01-02 03:04:05+01'"},
      {"null", VarNull(), dtInt32, 0, "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Literal(c.Value, c.DataType, c.Sub), c.Expected);
  }
  // A zero character would end the statement early.
  EXPECT_THROW(Literal(Variant(std::string("a\0b", 3)), dtString), EConvertError);
}

TEST(PgSQLLiteralTest, ServersBeforeTheEForm) {
  TPgConvertSettings s;
  s.MajorVersion = 8;
  s.MinorVersion = 1;
  // With this setting off, the server treats a backslash in a plain quoted literal as an escape.
  // Doubling it is therefore enough, and the E prefix, which the case for newer servers expects,
  // has to be left out.
  s.StandardConformingStrings = false;
  EXPECT_EQ(Literal(Variant("a\\b"), dtString, 0, s), "'a\\\\b'");
  // Before hex input: the escape form with doubled backslashes.
  EXPECT_EQ(Literal(BytesToVarArray("\x00\x41\x5c", 3), dtBlob, 0, s), "'\\\\000A\\\\\\\\'");
}

TEST(PgEscapeBytesTest, CopyAndByteaForms) {
  std::string r;
  // A zero byte, the letter A and a backslash: one byte that needs an octal escape, one that
  // stands as it is and one that is itself the escape character.
  TBytes b{0, 65, 92};
  TPgTextConverter::EscapeBytes(b, false, r, true, true, true, false, true);
  // Escaped twice, once for bytea and once for the text around it. The zero byte is \000 and then
  // gets its backslash doubled; the backslash is doubled to two and then to four.
  EXPECT_EQ(r, "\\\\000A\\\\\\\\");
  TPgTextConverter::EscapeBytes(TBytes{233}, true, r, true, false, false, true, false);
  // r still held the previous result, and the whole string is compared, so this also shows that
  // the call replaces the text and does not append to it.
  EXPECT_EQ(r, "E'\\xE9'");
  TPgTextConverter::QuoteText("a\tb\\", false, r, nullptr, true, true, false, true);
  // The tab turns into a backslash and the letter t, and the backslash is doubled, so neither can
  // be taken for a column separator or an escape in COPY text.
  EXPECT_EQ(r, "a\\tb\\\\");
}

// ---------------------------------------------------------------------------

TEST(PgBufferReaderTest, FixedStringBufferIsNeverOverrun) {
  struct TCase {
    const char* Name;
    std::string Text;
    // The most bytes of text the field takes, without the closing zero. In the last case the fifth
    // byte would be the first half of a two-byte character, so only four bytes are kept.
    int32_t Length;
    const char* Stored;
    uint8_t Status;
  } cases[] = {
      {"fits", "abc", 5, "abc", csSuccess},
      {"exact", "abcde", 5, "abcde", csSuccess},
      {"cut", "abcdefgh", 5, "abcde", csStringTooLong},
      {"cut at a character boundary", "abcd\xc3\xa9", 5, "abcd", csStringTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Room for the text and its closing zero, then eight guard bytes. They must still be '#' after
    // the call, which shows that nothing was written past the field.
    std::vector<char> buf(static_cast<size_t>(c.Length) + 1 + 8, '#');
    TPgValueDest d;
    d.Data = buf.data();
    d.Length = c.Length;
    TBytesProvider p(std::vector<uint8_t>(c.Text.begin(), c.Text.end()));
    // Goes in as the number of bytes received and comes back as the length stored, so it has to be
    // a variable and is checked afterwards.
    int32_t size = static_cast<int32_t>(c.Text.size());
    TPgTextConverter::BufferToValue(&p, size, TPgConvertSettings(), false, 0, dtString, d);
    EXPECT_STREQ(buf.data(), c.Stored);
    EXPECT_EQ(d.Status, c.Status);
    EXPECT_EQ(size, static_cast<int32_t>(std::strlen(c.Stored)));
    for (size_t i = static_cast<size_t>(c.Length) + 1; i < buf.size(); i++) EXPECT_EQ(buf[i], '#');
  }
  // UTF-16: a surrogate pair is not split by the cut.
  std::vector<char16_t> wbuf(4 + 4, u'#');
  TPgValueDest d;
  d.Data = wbuf.data();
  // Counted in UTF-16 units here. The text needs three, one for the letter and two for the pair; a
  // cut at two would leave half a pair, so only the letter is stored.
  d.Length = 2;
  std::string text = "a\xf0\x9f\x98\x80";
  TBytesProvider p(std::vector<uint8_t>(text.begin(), text.end()));
  int32_t size = static_cast<int32_t>(text.size());
  TPgBinaryConverter::BufferToValue(&p, size, TPgConvertSettings(), false, 0, dtWideString, d);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(wbuf[0], u'a');
  EXPECT_EQ(wbuf[1], 0);
  EXPECT_EQ(d.Status, csStringTooLong);
}

TEST(PgBufferReaderTest, JsonbVersionByte) {
  auto* blob = new TBlob(false);
  TObj hold(blob);
  TPgValueDest d;
  d.Object = blob;
  TBytesProvider ok(FromHex("01 7b 7d"));
  // The size is passed by reference and a plain 3 cannot be bound to it. The dereferenced
  // unique_ptr gives a variable that lives until the call is over.
  TPgBinaryConverter::BufferToValue(&ok, *std::make_unique<int32_t>(3), TPgConvertSettings(), false, dtPgJsonb,
                                    dtMemo, d);
  // The leading 01 is the version and not part of the text, so only the two braces reach the blob.
  EXPECT_EQ(blob->ReadAnsiText(), "{}");
  TBytesProvider bad(FromHex("02 7b 7d"));
  int32_t size = 3;
  EXPECT_THROW(TPgBinaryConverter::BufferToValue(&bad, size, TPgConvertSettings(), false, dtPgJsonb, dtMemo, d),
               EConvertError);
}

TEST(PgBufferReaderTest, NumericHeaderIsBounded) {
  TPgNumeric n;
  // The header is four 16-bit words: digit count, weight, sign and display scale. Each case but
  // the short one breaks a rule within or against them: 7f ff claims 32767 digits where one
  // follows, and 27 10 is 10000, one more than a base-10000 digit can be.
  struct TCase {
    const char* Name;
    const char* Bytes;
  } bad[] = {
      {"digit count beyond the value", "7f ff 00 00 00 00 00 00 00 01"},
      {"negative digit count", "ff ff 00 00 00 00 00 00"},
      {"digit above 9999", "00 01 00 00 00 00 00 00 27 10"},
      {"unknown sign", "00 00 00 00 12 34 00 00"},
      {"display scale too large", "00 00 00 00 00 00 7f ff"},
      {"digits with NaN", "00 01 00 00 c0 00 00 00 00 01"},
      {"short header", "00 01 00"},
      {"weight below the smallest fraction", "00 01 80 00 00 00 00 00 00 01"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.Name);
    auto bytes = FromHex(c.Bytes);
    // The provider is read in both of its modes, and the decoder that works on a bare pointer gets
    // the same bytes, so that no way in accepts a header that another refuses.
    for (bool inPlace : {false, true}) {
      TBytesProvider p(bytes);
      p.SetInPlace(inPlace);
      EXPECT_ANY_THROW(TPgBinaryConverter::ReadNumeric(&p, static_cast<int32_t>(bytes.size()), n));
      EXPECT_ANY_THROW(TPgBinaryConverter::NumericFromBytes(bytes.data(), static_cast<int32_t>(bytes.size()), n));
    }
  }
}

// What a column's value becomes, read by the general reader or decoded where
// its bytes lie: the slot's bytes, a value object's text, or that it raised.
std::string ReadColumnValue(uint16_t dt, uint16_t sub, const std::vector<uint8_t>& bytes, bool inPlace) {
  const TPgConvertSettings s;
  TPgSharedObject* obj = nullptr;
  if (dt == dtPgTimeStamp) obj = new TPgTimeStamp();
  if (dt == dtPgNumeric) obj = new TPgNumeric();
  // Zeroed because all 16 bytes are compared later. A four-byte integer leaves the other twelve
  // untouched, and they have to be the same for both readers.
  uint8_t slot[16] = {};
  if (obj) {
    // The field of an object column holds a TSharedObject pointer. The conversion to that base
    // type is made here, since memcpy copies the address as it is and could not adjust it.
    TSharedObject* handle = obj;
    std::memcpy(slot, &handle, sizeof handle);
  }
  std::string result;
  try {
    int32_t size = static_cast<int32_t>(bytes.size());
    if (inPlace) {
      // Takes the subtype first and the data type second, the other way round from this function's
      // own parameters.
      auto kind = TPgBinaryConverter::InPlaceKind(sub, dt, s);
      EXPECT_NE(kind, TPgBinaryConverter::ipNone);
      int32_t want = TPgBinaryConverter::InPlaceSize(kind);
      // A negative size means that the kind has no fixed length, as with numerics, and then any
      // length goes on to the decoder. Otherwise a mismatch, such as two bytes for an int4, is not
      // decoded here at all.
      if (want >= 0 && want != size) {
        // This return skips the Release at the end of the function.
        if (obj) obj->Release();
        return "general reader";
      }
      TPgBinaryConverter::InPlaceToValue(kind, bytes.data(), size, slot);
    } else {
      TBytesProvider p(bytes);
      TPgValueDest d;
      d.Data = slot;
      TPgBinaryConverter::BufferToValue(&p, size, s, false, sub, dt, d);
    }
    result = obj ? obj->GetAsString() : Hex(slot, sizeof slot);
  } catch (const Exception& e) {
    // The message becomes part of the result, so for broken bytes both readers have to raise with
    // the same words and not merely both fail.
    result = std::string("raised ") + e.what();
  }
  if (obj) obj->Release();
  return result;
}

TEST(PgBufferReaderTest, ValuesDecodedInPlaceMatchTheGeneralReader) {
  struct TCase {
    const char* Name;
    uint16_t DataType;
    uint16_t Sub;
    const char* Bytes;
  } cases[] = {
      {"int4 -1", dtInt32, 0, "ff ff ff ff"},
      {"int4 smallest", dtInt32, 0, "80 00 00 00"},
      {"int4 largest", dtInt32, 0, "7f ff ff ff"},
      {"int8 smallest", dtInt64, 0, "80 00 00 00 00 00 00 00"},
      {"int8 byte order", dtInt64, 0, "01 02 03 04 05 06 07 08"},
      {"float8 -2.5", dtFloat, 0, "c0 04 00 00 00 00 00 00"},
      {"float8 NaN", dtFloat, 0, "7f f8 00 00 00 00 00 01"},
      {"bool true", dtBoolean, 0, "01"},
      {"bool any other byte", dtBoolean, 0, "7f"},
      {"bool false", dtBoolean, 0, "00"},
      {"timestamp epoch", dtPgTimeStamp, 0, "00 00 00 00 00 00 00 00"},
      {"timestamp one microsecond before", dtPgTimeStamp, 0, "ff ff ff ff ff ff ff ff"},
      {"timestamp far future", dtPgTimeStamp, 0, "00 de ad be ef 00 00 01"},
      {"timestamp infinity", dtPgTimeStamp, 0, "7f ff ff ff ff ff ff ff"},
      {"timestamp -infinity", dtPgTimeStamp, 0, "80 00 00 00 00 00 00 00"},
      {"numeric 0", dtPgNumeric, 0, "00 00 00 00 00 00 00 00"},
      {"numeric -12345.6789", dtPgNumeric, 0, "00 03 00 01 40 00 00 04 00 01 09 29 1a 85"},
      {"numeric NaN", dtPgNumeric, 0, "00 00 00 00 c0 00 00 00"},
      {"numeric with bytes after its digits", dtPgNumeric, 0, "00 01 00 00 00 00 00 00 00 07 ff ff"},
      {"numeric digits beyond the value", dtPgNumeric, 0, "00 02 00 00 00 00 00 00 00 01"},
      {"numeric digit above 9999", dtPgNumeric, 0, "00 01 00 00 00 00 00 00 27 10"},
      {"numeric unknown sign", dtPgNumeric, 0, "00 00 00 00 12 34 00 00"},
      {"numeric short header", dtPgNumeric, 0, "00 01 00 00"},
      {"numeric negative digit count", dtPgNumeric, 0, "ff ff 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto bytes = FromHex(c.Bytes);
    EXPECT_EQ(ReadColumnValue(c.DataType, c.Sub, bytes, true), ReadColumnValue(c.DataType, c.Sub, bytes, false));
  }
  // Values of another size, and columns of other forms, are left to the
  // general reader.
  EXPECT_EQ(ReadColumnValue(dtInt32, 0, FromHex("ff fe"), true), "general reader");
  EXPECT_EQ(ReadColumnValue(dtInt64, 0, FromHex("00 00 00 01"), true), "general reader");
  EXPECT_EQ(ReadColumnValue(dtPgTimeStamp, 0, FromHex("00 00 00 01"), true), "general reader");
  const TPgConvertSettings s;
  // Subtype first, then data type. A numeric read as int64, a float4 widened to a double and a
  // timestamp with time zone each need more than a change of byte order, so they have no in-place
  // kind.
  EXPECT_EQ(TPgBinaryConverter::InPlaceKind(dtPgNumeric, dtInt64, s), TPgBinaryConverter::ipNone);
  EXPECT_EQ(TPgBinaryConverter::InPlaceKind(dtPgSingle, dtFloat, s), TPgBinaryConverter::ipNone);
  EXPECT_EQ(TPgBinaryConverter::InPlaceKind(dtPgTimeStampTZ, dtPgTimeStamp, s), TPgBinaryConverter::ipNone);
  TPgConvertSettings floatTimes;
  floatTimes.IntegerDateTimes = false;
  EXPECT_EQ(TPgBinaryConverter::InPlaceKind(0, dtPgTimeStamp, floatTimes), TPgBinaryConverter::ipNone);
}

// Sends a number through its binary form into a BCD field and returns the field, an integer that
// counts 1/10000: 12345.678 gives 123456780.
int64_t ReadBcd(const std::string& text) {
  auto* n = Parsed<TPgNumeric>(text);
  TObj hold(n);
  TPgSQLNet net;
  // Writes the value without the length word that ValueToBuffer puts before it, so the whole
  // buffer can be handed to the reader.
  TPgBinaryConverter::WriteNumeric(&net, *n);
  std::vector<uint8_t> b(net.GetWriteBuffer(), net.GetWriteBuffer() + net.GetWriteBufferSize());
  TBytesProvider p(b);
  int64_t v = 0;
  TPgValueDest d;
  d.Data = &v;
  int32_t size = static_cast<int32_t>(b.size());
  TPgBinaryConverter::BufferToValue(&p, size, TPgConvertSettings(), false, dtPgNumeric, dtBCD, d);
  return v;
}

TEST(PgBufferReaderTest, NumericIntoBcdNeverDropsDigits) {
  EXPECT_EQ(ReadBcd("12345.678"), 123456780);
  EXPECT_EQ(ReadBcd("-0.0005"), -5);
  // The largest value that fits, as 9223372036854775807 units of 1/10000. One unit more raises two
  // lines below, as does a fifth decimal, which the field could not hold.
  EXPECT_EQ(ReadBcd("922337203685477.5807"), INT64_MAX);
  EXPECT_THROW(ReadBcd("0.00005"), EConvertError);
  EXPECT_THROW(ReadBcd("922337203685477.5808"), EConvertError);
  EXPECT_THROW(ReadBcd("100000000000000000000"), EConvertError);
  EXPECT_THROW(ReadBcd("NaN"), EConvertError);
}

TEST(PgBufferReaderTest, NumericIntoFmtBcdRaisesWhenTooLong) {
  // Format 0 parses the text directly. Format 1 first turns it into the binary numeric form and
  // passes dtPgNumeric as the subtype, so both readers are held to the same results.
  auto read = [](const std::string& text, uint16_t format) {
    TBcd bcd{};
    TPgValueDest d;
    d.Data = &bcd;
    if (format == 1) {
      auto* n = Parsed<TPgNumeric>(text);
      TObj hold(n);
      TPgSQLNet net;
      TPgBinaryConverter::WriteNumeric(&net, *n);
      std::vector<uint8_t> b(net.GetWriteBuffer(), net.GetWriteBuffer() + net.GetWriteBufferSize());
      TBytesProvider p(b);
      int32_t size = static_cast<int32_t>(b.size());
      TPgBinaryConverter::BufferToValue(&p, size, TPgConvertSettings(), false, dtPgNumeric, dtFMTBCD, d);
    } else {
      TBytesProvider p(std::vector<uint8_t>(text.begin(), text.end()));
      int32_t size = static_cast<int32_t>(text.size());
      TPgTextConverter::BufferToValue(&p, size, TPgConvertSettings(), false, 0, dtFMTBCD, d);
    }
    return BcdToStr(bcd, InvariantFormatSettings());
  };
  for (uint16_t format : {uint16_t(0), uint16_t(1)}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(read("-12.5", format), "-12.5");
    EXPECT_EQ(read("0.0005", format), "0.0005");
    // Seventy digits are more than the field takes. The reader has to raise and must not store a
    // shortened number.
    EXPECT_THROW(read(std::string(70, '9'), format), EConvertError);
    EXPECT_THROW(read("NaN", format), EConvertError);
  }
}

TEST(PgBufferReaderTest, TextBytea) {
  auto read = [](const std::string& text, bool hex) {
    auto* blob = new TBlob(false);
    TObj hold(blob);
    TPgValueDest d;
    d.Object = blob;
    TPgConvertSettings s;
    s.ByteaHexOutput = hex;
    TBytesProvider p(std::vector<uint8_t>(text.begin(), text.end()));
    int32_t size = static_cast<int32_t>(text.size());
    TPgTextConverter::BufferToValue(&p, size, s, false, 0, dtBlob, d);
    auto bytes = blob->GetAsBytes();
    return Hex(bytes.data(), bytes.size());
  };
  EXPECT_EQ(read("\\x41", true), "41");
  EXPECT_EQ(read("\\x00fFa0", true), "00 ff a0");
  // In the escape form a backslash and three octal digits stand for one byte, 101 being 65 or hex
  // 41, and two backslashes stand for one.
  EXPECT_EQ(read("\\101\\\\", false), "41 5c");
  EXPECT_EQ(read("a\\000b", false), "61 00 62");
  EXPECT_THROW(read("\\x4g", true), EConvertError);
  // Three hex digits leave half a byte over, which is refused and not padded.
  EXPECT_THROW(read("\\x414", true), EConvertError);
  EXPECT_THROW(read("\\9", false), EConvertError);
}

TEST(PgBufferReaderTest, BinaryTimeStampParts) {
  TPgConvertSettings s;
  int32_t days;
  int64_t time;
  TBytesProvider p(FromHex("ff ff ff ff ff ff ff ff"));
  TPgBinaryConverter::ReadTimeStamp(&p, s, days, time);
  EXPECT_EQ(days, -1);
  // The day is rounded down, so the time within it is not negative: one microsecond before
  // 2000-01-01 is day -1 with 86399999999 microseconds, and not day 0 with -1.
  EXPECT_EQ(time, 86399999999);
  s.IntegerDateTimes = false;
  TBytesProvider f(FromHex("c0 f5 18 00 00 00 00 00"));  // -86400.0 s
  TPgBinaryConverter::ReadTimeStamp(&f, s, days, time);
  EXPECT_EQ(days, -1);
  EXPECT_EQ(time, 0);
}

TEST(PgBufferReaderTest, MoneyText) {
  for (auto [text, expected] : std::vector<std::pair<std::string, double>>{
           {"-$1,234.56", -1234.56}, {"($12.00)", -12}, {"$0.05", 0.05}}) {
    // A currency field is a double here, unlike the scaled integer behind dtBCD. The text may
    // carry a currency sign and thousands separators, and parentheses mean a negative amount.
    double v = 0;
    TPgValueDest d;
    d.Data = &v;
    TBytesProvider p(std::vector<uint8_t>(text.begin(), text.end()));
    int32_t size = static_cast<int32_t>(text.size());
    TPgTextConverter::BufferToValue(&p, size, TPgConvertSettings(), false, 0, dtCurrency, d);
    EXPECT_DOUBLE_EQ(v, expected) << text;
  }
}

// ---------------------------------------------------------------------------

TEST(PgValueObjectConversionTest, Helpers) {
  EXPECT_TRUE(TypesCompatible(31, 32));
  EXPECT_FALSE(TypesCompatible(31, 1));
  // Compatibility does not carry over: 31 goes with 32 and 32 goes with 1, yet 31 does not go with
  // 1. Types cannot simply be sorted into groups.
  EXPECT_TRUE(TypesCompatible(32, 1));
  EXPECT_FALSE(TypesCompatible(109, 111));
  EXPECT_TRUE(TypesCompatible(9, 16));
  int32_t p, sc;
  ParsePrecisionScale(" 10 , 2 ", p, sc);
  EXPECT_EQ(p, 10);
  EXPECT_EQ(sc, 2);
  ParsePrecisionScale("12", p, sc);
  EXPECT_EQ(p, 12);
  // A missing scale is set to 0 and does not keep the 2 from the call before. Empty text gives 0
  // for both, but a comma without a precision in front of it raises.
  EXPECT_EQ(sc, 0);
  ParsePrecisionScale("", p, sc);
  EXPECT_EQ(p, 0);
  EXPECT_EQ(sc, 0);
  EXPECT_THROW(ParsePrecisionScale("x,1", p, sc), EConvertError);
}

TEST(PgValueObjectConversionTest, OwnedOrTaken) {
  TObj ts(Parsed<TPgTimeStamp>("2024-05-06 07:08:09"));
  TCustomPgTimeStamp* d;
  bool owned;
  // The flag tells who must release the result. A Variant that already holds a fitting object
  // gives back that same object and owned is false; a number or a text is turned into a new
  // object, owned is true and the caller has to call Release.
  VariantToPgDate(ts.Var(), d, owned);
  EXPECT_EQ(d, ts.Obj);
  EXPECT_FALSE(owned);
  TPgInterval* iv;
  EXPECT_THROW(VariantToPgInterval(Variant(int32_t(5)), iv, owned), Exception);
  TObj num(Parsed<TPgNumeric>("1"));
  TPgNumeric* n;
  VariantToPgNumeric(num.Var(), n, owned);
  EXPECT_FALSE(owned);
  VariantToPgNumeric(Variant(1.5), n, owned);
  EXPECT_TRUE(owned);
  EXPECT_EQ(n->GetAsString(), "1.5");
  n->Release();
  TPgGeometric* g;
  VariantToPgGeometric(Variant("(1,2),(3,4)"), dtPgBox, owned, g);
  EXPECT_TRUE(owned);
  EXPECT_EQ(g->GetAsString(), "(1,2),(3,4)");
  g->Release();
  TBcd bcd;
  VariantToBCD(Variant("12.34"), bcd);
  EXPECT_EQ(BcdToStr(bcd, InvariantFormatSettings()), "12.34");
  EXPECT_THROW(VariantToBCD(Variant(true), bcd), EConvertError);
  auto* cur = new TPgRefCursor();
  TObj c(cur);
  EXPECT_FALSE(cur->IsFetchable());
  // A name is enough to make the cursor fetchable, even with a null first argument.
  cur->AssignCursor(nullptr, "<unnamed portal 1>");
  EXPECT_TRUE(cur->IsFetchable());
  std::string name;
  VariantToCursorName(c.Var(), name);
  EXPECT_EQ(name, "<unnamed portal 1>");
}

TEST(PgLargeObjectTest, WithoutServer) {
  // A bare nullptr has no type of its own, so the cast states which constructor is meant.
  TPgSQLLargeObject none(static_cast<TPgSQLConnection*>(nullptr));
  EXPECT_EQ(none.GetSize(), 0);  // no OID: nothing to read
  // A new OID counts as changed until ResetLargeObjectOldOID accepts it as the known one. It also
  // means that GetSize now has something to ask for, so the same call that gave 0 above raises for
  // want of a connection.
  none.SetOID(77);
  EXPECT_TRUE(TPgObjectsUtils::IsLargeObjectOIDChanged(&none));
  TPgObjectsUtils::ResetLargeObjectOldOID(&none);
  EXPECT_FALSE(TPgObjectsUtils::IsLargeObjectOIDChanged(&none));
  try {
    none.GetSize();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Connection is not defined");
  }
}

}  // namespace

namespace {

// Broken replies: random bytes of random lengths read as each data type in
// both formats give a value or an exception, never a crash, a read past the
// value or a write past the field.
TEST(PgBufferReaderTest, RandomBytesNeverCrash) {
  const uint16_t types[] = {dtString, dtWideString, dtInt16, dtInt32, dtInt64, dtSingle, dtFloat, dtCurrency,
                            dtBCD, dtFMTBCD, dtDate, dtTime, dtDateTime, dtSQLTimeStamp, dtPyTime, dtBoolean,
                            dtBlob, dtMemo, dtWideMemo, dtGuid, dtCursor, dtPgNumeric, dtPgLargeObject,
                            dtPgDate, dtPgTime, dtPgTimeTZ, dtPgTimeStamp, dtPgTimeStampTZ, dtPgInterval,
                            dtPgPoint, dtPgLSeg, dtPgBox, dtPgPath, dtPgPolygon, dtPgCircle, dtPgLine};
  // A fixed start value, so each run reads the same bytes and a failure can be repeated. It must
  // not be zero, because shifts and exclusive-ors would then give zero for ever.
  uint64_t seed = 88172645463325252ULL;
  auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  TPgConvertSettings s;
  for (uint16_t dt : types) {
    for (int round = 0; round < 400; round++) {
      // From 0 to 47 bytes, so empty values are read as well.
      size_t n = next() % 48;
      std::vector<uint8_t> bytes(n);
      // In every fourth round these bytes are swapped for characters found in numbers, dates,
      // shapes and escapes, to get further into the text parsers. The remainder of 37 covers the
      // 36 characters and the closing zero of the string.
      for (auto& b : bytes) b = static_cast<uint8_t>(next());
      // Texts that look like values now and then.
      if (round % 4 == 0)
        for (auto& b : bytes) b = static_cast<uint8_t>("0123456789-+.:e,()\\x BCinfaNty{}[]<>"[b % 37]);
      // Stays null for types whose value goes straight into the field.
      TSharedObject* obj = nullptr;
      switch (dt) {
        case dtBlob: case dtMemo: obj = new TBlob(false); break;
        case dtWideMemo: obj = new TBlob(true); break;
        case dtCursor: obj = new TPgRefCursor(); break;
        case dtPgNumeric: obj = new TPgNumeric(); break;
        case dtPgLargeObject: obj = new TPgSQLLargeObject(static_cast<TPgSQLConnection*>(nullptr)); break;
        case dtPgDate: obj = new TPgDate(); break;
        case dtPgTime: case dtPgTimeTZ: obj = new TPgTime(); break;
        case dtPgTimeStamp: case dtPgTimeStampTZ: obj = new TPgTimeStamp(); break;
        case dtPgInterval: obj = new TPgInterval(); break;
        case dtPgPoint: obj = new TPgPoint(); break;
        case dtPgLSeg: obj = new TPgLSeg(); break;
        case dtPgBox: obj = new TPgBox(); break;
        case dtPgPath: obj = new TPgPath(); break;
        case dtPgPolygon: obj = new TPgPolygon(); break;
        case dtPgCircle: obj = new TPgCircle(); break;
        case dtPgLine: obj = new TPgLine(); break;
        default: break;
      }
      // 64 bytes for the value and 8 guard bytes. The longest string allowed below, 20 UTF-16
      // units and a closing zero, takes 42 bytes.
      std::vector<uint8_t> field(64 + 8, 0xAB);
      // Text first, then binary. Both rounds use the same object and field, so the second reads
      // over whatever the first left behind, even after an exception.
      for (int format = 0; format < 2; format++) {
        TPgValueDest d;
        d.Object = obj;
        d.Data = field.data();
        d.Length = 20;
        TBytesProvider p(bytes);
        int32_t size = static_cast<int32_t>(n);
        try {
          if (format)
            TPgBinaryConverter::BufferToValue(&p, size, s, false, 0, dt, d);
          else
            TPgTextConverter::BufferToValue(&p, size, s, false, 0, dt, d);
          // Formats what was read, since a value accepted from broken bytes must not crash later
          // either. The cast gives null for no object or one of another class.
          if (auto* po = dynamic_cast<TPgSharedObject*>(obj)) (void)po->GetAsString();
        } catch (const std::exception&) {
        }
        // Checked after an exception too, as a reader may have written before it raised.
        for (size_t i = 64; i < field.size(); i++) ASSERT_EQ(field[i], 0xAB) << dt;
      }
      if (obj) obj->Release();
    }
  }
}

}  // namespace
