// The readers that the binary and the text converter share, and the table
// of what is known about reading each data type.
#include <array>
#include <cstring>
#include <string>
#include <typeinfo>

#include "core/MemData.h"
#include "datatypemap/LxDataTypeMap.h"
#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "postgres/PgSQLNet.h"

// Moves values from a server message into a record's fields and holds the table that says which
// reader serves each data type. PgDataTypeReaders looks up the row for a type code; the reader
// found there takes bytes from the buffer provider and stores them at the destination, which is an
// inline buffer, a slot for a heap string, or a blob or other object reached through its handle.
// The string readers take size as the incoming length and hand it back as the stored length. Fixed
// values and pointers are copied with memcpy, which asks no alignment of the destination.
void PgReaders::PutTime(void* data, uint16_t dataType, int32_t days, int64_t time) {
  // For dtPyTime the day count is not used, as that record holds a time of day alone. Other types
  // get the full timestamp.
  if (dataType == dtPyTime) {
    TSQLTimeRec rec{};
    TPgTimeStamp::TimeToSQLTime(rec, time);
    std::memcpy(data, &rec, sizeof rec);
  } else {
    TSQLTimeStamp rec{};
    TPgTimeStamp::TimeStampToSQLTimeStamp(days, rec, time);
    std::memcpy(data, &rec, sizeof rec);
  }
}

namespace {

// The longest prefix of UTF-8 text within max bytes that ends on a
// character boundary.
size_t Utf8Cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s.size();
  // s[n] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For the bytes 61 C3 A9 and a max of 2, s[2] is A9, so n drops to 1 and the whole
  // two-byte character is left out.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return n;
}

// The same for UTF-16, counted in units. For 0061 D83D DE00 and a max of 2, the last unit kept
// would be the high surrogate D83D, so the result is 1. A max of 0 must not look at s[n - 1].
size_t Utf16Cut(const std::u16string& s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) n--;  // keep a pair whole
  return n;
}

void StorePointer(void* slot, void* value) { std::memcpy(slot, &value, sizeof value); }

// A new piece holding count bytes, joined to the blob.
void AppendBytesPiece(TBlob& blob, const void* data, int32_t count) {
  // count is in bytes, so wide text passes twice its number of units. Used is set before the piece
  // joins the blob, because allocation fixes its room and not how much of it is filled.
  PPieceHeader piece = nullptr;
  TBlob::AllocPiece(piece, count);
  std::memcpy(TLxBlobData::BlobPieceData(piece), data, static_cast<size_t>(count));
  piece->Used = count;
  blob.AppendPiece(piece);
}

// A memo field's blob; the store makes TCompressedBlob, found without a cast.
TBlob* DestBlob(const TPgValueDest& dest) {
  return ExactOrDerivedCast<TCompressedBlob, TBlob>(TPgBufferConverter::DestObject(dest));
}

// True when text read from source is already UTF-8 as it arrives: a value
// read straight from a connection whose encoding passes 8-bit text unchanged.
bool TakesUtf8AsSent(TPgBufferProvider* source) {
  // The exact type is required, not a derived one: the cast below depends on it, and another
  // provider may hold text in a different form.
  if (typeid(*source) != typeid(TPgNetBufferProvider)) return false;
  const Encoding* e = static_cast<TPgNetBufferProvider*>(source)->GetNet()->GetEncoding();
  // A connection without an encoding of its own uses the default one, so that is what has to be
  // UTF-8.
  if (!e) e = Encoding::StringEncoding();
  return typeid(*e) == typeid(UTF8Encoding);
}

// Reads the jsonb version byte; refuses one this client does not know.
void ReadJsonbVersion(TPgBufferProvider* source, int32_t& size) {
  // The version byte comes before the text and is part of the value's length, so size is reduced
  // for the caller: a value of 8 bytes leaves 7 bytes of JSON text.
  if (size < 1) throw EConvertError("Invalid jsonb value: no version byte");
  uint8_t version = source->ReadByte();
  size--;
  if (version != 1) throw EConvertError(Format("Unsupported jsonb version number %d", static_cast<int>(version)));
}

}  // namespace

// An object given directly wins; otherwise the field's buffer holds a handle, which is copied out
// and resolved. Null comes back when there is neither, and the callers here assert on it.
TSharedObject* TPgBufferConverter::DestObject(const TPgValueDest& dest) {
  if (dest.Object) return dest.Object;
  if (!dest.Data) return nullptr;
  void* handle;
  std::memcpy(&handle, dest.Data, sizeof handle);
  return TSharedObject::FromHandle(handle);
}

void TPgBufferConverter::StoreString(const std::string& text, bool trimFixed, int32_t& size, TPgValueDest& dest) {
  size_t len = text.size();
  // Trimming comes before the length check, so padding alone does not make a value too long: "ab
  // " fits a field of length 2 without csStringTooLong.
  if (trimFixed)
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\0')) len--;
  if (dest.Heap) {
    void* buf = dest.Heap->AllocStr(text.data(), static_cast<int32_t>(len));
    StorePointer(dest.Data, buf);
    size = static_cast<int32_t>(len);
    return;
  }
  LX_ASSERT(dest.Data, "No field buffer");
  // A length of zero or less leaves no room, so text that is not empty is then cut to nothing and
  // marked too long.
  size_t max = dest.Length > 0 ? static_cast<size_t>(dest.Length) : 0;
  if (len > max) {
    // The cut may keep fewer than max bytes, since it backs up to a character boundary. The status
    // reports the loss instead of an exception.
    len = Utf8Cut(text.substr(0, len), max);
    dest.Status = csStringTooLong;
  }
  std::memcpy(dest.Data, text.data(), len);
  static_cast<char*>(dest.Data)[len] = 0;
  size = static_cast<int32_t>(len);
}

// The wide counterpart of StoreString. dest.Length and the resulting size count UTF-16 units, so
// the inline buffer needs (Length + 1) * 2 bytes.
void TPgBufferConverter::StoreWideString(std::u16string text, bool trimFixed, int32_t& size, TPgValueDest& dest) {
  size_t len = text.size();
  if (trimFixed)
    while (len > 0 && (text[len - 1] == u' ' || text[len - 1] == u'\0')) len--;
  text.resize(len);
  if (dest.Heap) {
    void* buf = dest.Heap->AllocWideStr(text.data(), static_cast<int32_t>(len));
    StorePointer(dest.Data, buf);
    size = static_cast<int32_t>(len);
    return;
  }
  LX_ASSERT(dest.Data, "No field buffer");
  size_t max = dest.Length > 0 ? static_cast<size_t>(dest.Length) : 0;
  if (len > max) {
    len = Utf16Cut(text, max);
    dest.Status = csStringTooLong;
  }
  std::memcpy(dest.Data, text.data(), len * 2);
  // The terminator is one unit of two bytes, placed right after the len * 2 bytes of text.
  std::memset(static_cast<char*>(dest.Data) + len * 2, 0, 2);
  size = static_cast<int32_t>(len);
}

void TPgBufferConverter::ReadStringValue(TPgBufferProvider* source, int32_t& size, bool trimFixed,
                                         TPgValueDest& dest) {
  std::string s;
  source->ReadAnsiString(size, s);
  StoreString(s, trimFixed, size, dest);
}

void TPgBufferConverter::ReadWideStringValue(TPgBufferProvider* source, int32_t& size, bool trimFixed,
                                             TPgValueDest& dest) {
  std::u16string s;
  source->ReadWideString(size, s);
  StoreWideString(std::move(s), trimFixed, size, dest);
}

// Fills a memo's blob by the shortest way its form permits: UTF-8 bytes straight from the
// connection, or text converted first and then stored as narrow or wide. isJsonb says that a
// version byte precedes the text.
void TPgBufferConverter::ReadMemoValue(TPgBufferProvider* source, int32_t size, bool isJsonb, TPgValueDest& dest) {
  TBlob* blob = DestBlob(dest);
  LX_ASSERT(blob, "No blob in the field");
  // An empty value has to be handled before the jsonb check, which would refuse a size of 0.
  if (size == 0) {
    blob->Clear();
    return;
  }
  if (isJsonb) ReadJsonbVersion(source, size);
  if (!blob->GetIsUnicode() && TakesUtf8AsSent(source)) {
    // The bytes go from the connection's buffer into the piece as they are.
    const uint8_t* bytes = source->TryReadInPlace(size);
    int32_t length = size;
    // A null pointer from TryReadInPlace means the value could not be handed over where it lies,
    // so it is fetched through the provider instead.
    if (!bytes) source->ReadCStringBytes(length, bytes);
    if (length > 0) AppendBytesPiece(*blob, bytes, length);
    return;
  }
  std::string s;
  source->ReadAnsiString(size, s);
  if (s.empty()) return;
  // A Unicode blob holds UTF-16, so the narrow text must go through the blob's own conversion;
  // appending its bytes as a piece would mix two encodings.
  if (blob->GetIsUnicode()) {
    blob->WriteAnsiText(s);
    return;
  }
  AppendBytesPiece(*blob, s.data(), static_cast<int32_t>(s.size()));
}

// Mirrors ReadMemoValue with the roles exchanged: the text arrives as UTF-16, a Unicode blob takes
// its bytes unchanged and a narrow blob converts them.
void TPgBufferConverter::ReadWideMemoValue(TPgBufferProvider* source, int32_t size, bool isJsonb,
                                           const TPgConvertSettings&, TPgValueDest& dest) {
  TBlob* blob = DestBlob(dest);
  LX_ASSERT(blob, "No blob in the field");
  if (size == 0) {
    blob->Clear();
    return;
  }
  if (isJsonb) ReadJsonbVersion(source, size);
  std::u16string s;
  source->ReadWideString(size, s);
  if (s.empty()) return;
  if (!blob->GetIsUnicode()) {
    blob->WriteWideText(s);
    return;
  }
  // The piece is measured in bytes: a text of 3 units adds 6.
  AppendBytesPiece(*blob, s.data(), static_cast<int32_t>(s.size() * 2));
}

// The value is just the cursor's name. The field's cursor object is bound to that name on the
// connection from the settings; a missing object and one of another class both fail the assertion.
void TPgBufferConverter::ReadCursorValue(TPgBufferProvider* source, int32_t size, const TPgConvertSettings& s,
                                         TPgValueDest& dest) {
  std::string name;
  source->ReadAnsiString(size, name);
  auto* cursor = dynamic_cast<TPgRefCursor*>(DestObject(dest));
  LX_ASSERT(cursor, "No cursor in the field");
  cursor->AssignCursor(s.Connection, name);
}

void TPgBufferConverter::ReadGuidValue(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s,
                                       TPgValueDest& dest) {
  std::string text;
  source->ReadAnsiString(size, text);
  // Text that already starts with a brace is left alone, so braces are not doubled.
  if (s.UuidWithBraces && (text.empty() || text[0] != '{')) text = "{" + text + "}";
  // A UUID has 36 characters, or 38 with braces. Without this, an inline field with no length
  // would have its text cut to nothing by StoreString.
  if (dest.Length <= 0 && !dest.Heap) dest.Length = 38;
  StoreString(text, false, size, dest);
}

// ---- the readers of either form

void PgReaders::String(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool trimFixed, uint16_t,
                       uint16_t, TPgValueDest& dest) {
  // This and the two functions below adapt the shared readers to the one signature the table
  // needs. One function can serve as both binary and text reader here, because these values are
  // plain text in either form.
  TPgBufferConverter::ReadStringValue(source, size, trimFixed, dest);
}

void PgReaders::WideString(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings&, bool trimFixed,
                           uint16_t, uint16_t, TPgValueDest& dest) {
  TPgBufferConverter::ReadWideStringValue(source, size, trimFixed, dest);
}

// refcursor: the cursor's name, in either form.
void PgReaders::Cursor(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool, uint16_t,
                       uint16_t, TPgValueDest& dest) {
  // The cursor reader takes size by value, so here the caller's size keeps the incoming length.
  TPgBufferConverter::ReadCursorValue(source, size, s, dest);
}

// ---- the table

namespace {

using namespace PgReaders;
using C = TPgBinaryConverter;

// One row per data type a field of a PostgreSQL record set is stored as:
// the data type, the readers of its binary and of its text form, the
// in-place decoding of its binary values, where its null flag is read, and
// the form it lies in (with the one sub-type that lies in another).
const TPgDataTypeReaders DataTypeRows[] = {
    {dtString,        String,             String,           C::ipNone,      nuIndicator, sfString},
    {dtFixedChar,     String,             String,           C::ipNone,      nuIndicator, sfString},
    {dtExtString,     String,             String,           C::ipNone,      nuRecordSet, sfExtString},
    {dtWideString,    WideString,         WideString,       C::ipNone,      nuRecordSet, sfWideString},
    {dtFixedWideChar, WideString,         WideString,       C::ipNone,      nuRecordSet, sfWideString},
    {dtExtWideString, WideString,         WideString,       C::ipNone,      nuRecordSet, sfExtWideString},
    {dtMemo,          BinaryMemo,         TextMemo,         C::ipNone,      nuIndicator, sfMemo},
    {dtWideMemo,      BinaryWideMemo,     TextWideMemo,     C::ipNone,      nuIndicator, sfWideMemo},
    {dtGuid,          BinaryGuid,         TextGuid,         C::ipNone,      nuIndicator, sfString},
    {dtBlob,          BinaryBlob,         TextBlob,         C::ipNone,      nuIndicator, sfBlob},
    {dtBytes,         CannotReadBinary,   CannotReadText,   C::ipNone,      nuRecordSet, sfBytes},
    {dtVarBytes,      CannotReadBinary,   CannotReadText,   C::ipNone,      nuRecordSet, sfBytes},
    {dtExtVarBytes,   CannotReadBinary,   CannotReadText,   C::ipNone,      nuRecordSet, sfExtVarBytes},
    {dtInt8,          CannotReadBinary,   CannotReadText,   C::ipNone,      nuIndicator, sfInt8},
    {dtInt16,         BinaryInteger,      TextInteger,      C::ipNone,      nuIndicator, sfInt16},
    // An oid is an int4 field of the sub-type oid, read as unsigned.
    {dtInt32,         BinaryInteger,      TextInteger,      C::ipInt32,     nuIndicator, sfInt32,         dtPgOid, sfUInt32},
    {dtInt64,         BinaryInteger,      TextInteger,      C::ipInt64,     nuIndicator, sfInt64},
    {dtUInt16,        CannotReadBinary,   CannotReadText,   C::ipNone,      nuIndicator, sfUInt16},
    {dtUInt32,        BinaryUInt32,       TextUInt32,       C::ipNone,      nuIndicator, sfUInt32},
    {dtUInt64,        CannotReadBinary,   CannotReadText,   C::ipNone,      nuIndicator, sfUInt64},
    {dtSingle,        BinarySingle,       TextSingle,       C::ipNone,      nuIndicator, sfSingle},
    {dtFloat,         BinaryFloat,        TextFloat,        C::ipFloat8,    nuIndicator, sfFloat},
    {dtCurrency,      BinaryCurrency,     TextCurrency,     C::ipNone,      nuIndicator, sfCurrency},
    {dtBCD,           BinaryBCD,          TextBCD,          C::ipNone,      nuIndicator, sfVariant},
    {dtFMTBCD,        BinaryFMTBCD,       TextFMTBCD,       C::ipNone,      nuIndicator, sfVariant},
    {dtBoolean,       BinaryBoolean,      TextBoolean,      C::ipBoolean,   nuIndicator, sfBoolean},
    {dtDate,          BinaryDate,         TextDate,         C::ipNone,      nuIndicator, sfVariant},
    {dtTime,          BinaryTime,         TextTime,         C::ipNone,      nuIndicator, sfVariant},
    {dtDateTime,      BinaryDateTime,     TextDateTime,     C::ipNone,      nuIndicator, sfVariant},
    {dtSQLTimeStamp,  BinarySQLTimeStamp, TextSQLTimeStamp, C::ipNone,      nuRecordSet, sfSQLTimeStamp},
    {dtPyTime,        BinarySQLTimeStamp, TextSQLTimeStamp, C::ipNone,      nuIndicator, sfVariant},
    {dtPyTimeStampTime, BinarySQLTimeStamp, TextSQLTimeStamp, C::ipNone,      nuIndicator, sfVariant},
    {dtObject,        BinaryRow,          TextRow,          C::ipNone,      nuIndicator, sfVariant},
    {dtCursor,        Cursor,             Cursor,           C::ipNone,      nuIndicator, sfVariant},
    {dtPgNumeric,     BinaryNumeric,      TextNumeric,      C::ipNumeric,   nuObject,    sfNumeric},
    {dtPgNumericAny,  BinaryNumeric,      TextNumeric,      C::ipNumeric,   nuObject,    sfNumeric},
    {dtPgLargeObject, BinaryLargeObject,  TextLargeObject,  C::ipNone,      nuRecordSet, sfVariant},
    {dtPgDate,        BinaryPgDate,       TextPgDate,       C::ipNone,      nuObject,    sfPgDate},
    {dtPgTime,        BinaryPgTime,       TextPgTime,       C::ipNone,      nuObject,    sfPgTime},
    {dtPgTimeTZ,      BinaryPgTime,       TextPgTime,       C::ipNone,      nuObject,    sfPgTime},
    {dtPgTimeStamp,   BinaryPgTimeStamp,  TextPgTimeStamp,  C::ipTimeStamp, nuObject,    sfPgTimeStamp},
    {dtPgTimeStampTZ, BinaryPgTimeStamp,  TextPgTimeStamp,  C::ipNone,      nuObject,    sfPgTimeStamp},
    {dtPgInterval,    BinaryInterval,     TextInterval,     C::ipNone,      nuRecordSet, sfPgObjectText},
    {dtPgPoint,       BinaryGeometric,    TextGeometric,    C::ipNone,      nuRecordSet, sfPgObjectText},
    {dtPgLSeg,        BinaryGeometric,    TextGeometric,    C::ipNone,      nuRecordSet, sfPgObjectText},
    {dtPgBox,         BinaryGeometric,    TextGeometric,    C::ipNone,      nuRecordSet, sfPgObjectText},
    {dtPgPath,        BinaryGeometric,    TextGeometric,    C::ipNone,      nuRecordSet, sfPgObjectText},
    {dtPgPolygon,     BinaryGeometric,    TextGeometric,    C::ipNone,      nuRecordSet, sfPgObjectText},
    {dtPgCircle,      BinaryGeometric,    TextGeometric,    C::ipNone,      nuRecordSet, sfPgObjectText},
    {dtPgLine,        BinaryGeometric,    TextGeometric,    C::ipNone,      nuRecordSet, sfPgObjectText},
    {dtPgGeometry,    BinaryGeometry,     TextGeometric,    C::ipNone,      nuRecordSet, sfPgObjectText},
};

// A data type without a row: nothing reads it, it lies as a variant reads
// it; one of the PostgreSQL range is a value object read by its text.
constexpr TPgDataTypeReaders NoReaders{0, CannotReadBinary, CannotReadText, C::ipNone, nuIndicator, sfVariant};
// Differs from NoReaders in where the null flag is read and in the form, which match those of the
// interval and geometric rows.
constexpr TPgDataTypeReaders NoPgReaders{0, CannotReadBinary, CannotReadText, C::ipNone, nuRecordSet,
                                         sfPgObjectText};

// The rows by data type: every code is below 256.
struct TDataTypeIndex {
  // Points into the constant rows above. After construction no entry is null, so a lookup needs no
  // check.
  std::array<const TPgDataTypeReaders*, 256> Rows{};
  TDataTypeIndex() {
    // The defaults must be in place before the rows are entered: the loop below recognises a free
    // slot by its pointing to one of the two defaults. Both ends of the PostgreSQL range are
    // included.
    for (size_t dt = 0; dt < Rows.size(); ++dt)
      Rows[dt] = dt >= dtPgFirst && dt <= dtPgExtra ? &NoPgReaders : &NoReaders;
    for (const TPgDataTypeReaders& row : DataTypeRows) {
      // Checked before the code is used as an index into the array.
      LX_ASSERT(row.DataType < Rows.size(), "A data type code above 255");
      // A slot that no longer points to a default was taken by an earlier row, so a repeated data
      // type is caught here instead of silently replacing the first.
      const bool unclaimed = Rows[row.DataType] == &NoReaders || Rows[row.DataType] == &NoPgReaders;
      LX_ASSERT(unclaimed, "A data type with two rows of readers");
      Rows[row.DataType] = &row;
    }
  }
};

}  // namespace

const TPgDataTypeReaders& PgDataTypeReaders(uint16_t dataType) {
  // Built once, on the first call, and C++ guards that construction between threads. The
  // references returned stay valid for the life of the program.
  static const TDataTypeIndex index;
  // Codes from 256 up have no slot and get the same answer as an unknown type.
  return dataType < index.Rows.size() ? *index.Rows[dataType] : NoReaders;
}
