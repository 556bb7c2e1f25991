// The PostgreSQL classes of the access layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/LxAccess.h"
#include "core/MemData.h"
#include "platform/SysUtils.h"
#include "postgres/PgParser.h"

class TPgSQLStatement;

// ---- SQL dialect ------------------------------------------------------------

// A failed checked class cast ("Invalid class typecast").
LX_DECLARE_EXCEPTION(EInvalidCast, Exception)
extern const char* const SInvalidCast;  // "Invalid class typecast"

// PostgreSQL's names: unquoted identifiers fold to lower case, so a name
// needs quotes when it holds anything but lower-case letters, digits, "_"
// and "$" (or starts with other than a letter), or when it is a reserved
// word. A FROM list may say ONLY before a table.
class TPgSQLInfo : public TSQLInfo {
  LX_CLASS(TPgSQLInfo, TSQLInfo)
  explicit TPgSQLInfo(TSQLParserClass parserClass = PgParserClass) : TSQLInfo(parserClass) {}

  // Drops type casts from the lexeme stream: at "::" the cast and its type
  // name (qualified, with modifiers, array brackets and the two-word forms)
  // are read over and the lexeme after them is answered. A single ":" stays
  // as it is.
  void AdjustLexem(TSQLParser& parser, int32_t& code, std::string& lexem) const override;
  bool OnlyKeywordAllowed() const override { return true; }
  uint8_t IdentCase() const override { return icLower; }
  bool QuotesNeeded(const std::string& name) const override;
  // Splits a comma-separated schema list (a search path): list is the
  // normalised text (items quoted where needed, joined by ","), names the
  // schemas unquoted, in order. Blanks inside an item are dropped; empty
  // items are left out.
  virtual void ParseSchemaList(const std::string& text, std::vector<std::string>& names, std::string& list) const;

  // True for the words that PostgreSQL reserves as names (compared
  // ignoring ASCII case).
  static bool IsReservedWord(const std::string& name);
};

// The dialect object of the connection, the command and the catalog code.
TPgSQLInfo& PgSQLInfo();

// ---- Parameters -------------------------------------------------------------

class TPgCursor;

class TPgSQLParamDesc : public TParamDesc {
  LX_CLASS(TPgSQLParamDesc, TParamDesc)
  TPgSQLParamDesc() = default;

  // Sets the null flag; a scalar parameter without an object loses its value
  // (Unassigned), whatever the flag.
  void SetNull(bool value) override;
  // The parameter's object as a cursor (nil when none); an object of another
  // class raises EInvalidCast.
  TPgCursor* GetAsCursor() const;
};

// ---- Cursors ----------------------------------------------------------------

// The protocol statement of a command, shared by reference count (a command
// owns one; a REFCURSOR value is one too).
class TPgCursor : public TSharedObject {
  LX_CLASS(TPgCursor, TSharedObject)
  TPgCursor() = default;
  ~TPgCursor() override;

  // True while rows may still be read: State neither inactive nor all
  // fetched.
  virtual bool IsFetchable() const;
  // A new statement, owned by the cursor (an old owned one is freed first).
  void CreateStatement();
  // Frees the statement when the cursor owns it; Statement is nil after.
  void FreeStatement();

  TPgSQLStatement* GetStatement() const { return FStatement; }
  // A statement that someone else owns (owns False), or one handed over.
  void SetStatement(TPgSQLStatement* statement, bool owns);
  bool GetOwnsStatement() const { return FOwnsStatement; }
  void SetOwnsStatement(bool value) { FOwnsStatement = value; }
  uint8_t GetState() const { return FState; }
  void SetState(uint8_t value) { FState = value; }

 private:
  TPgSQLStatement* FStatement = nullptr;
  bool FOwnsStatement = true;
  uint8_t FState = csInactive;
};

// ---- Value conversion -------------------------------------------------------

class TPgSQLConnection;
class TPgSQLLargeObject;
class TPgRefCursor;
class TPgSharedObject;
class TCustomPgTimeStamp;
class TPgDate;
class TPgTime;
class TPgTimeStamp;
class TPgInterval;
class TPgNumeric;
class TPgGeometric;
class TPgGisGeometry;
class TStringHeap;
class TPgSQLNet;
class TPgBufferProvider;
struct TBcd;
class Variant;
class Encoding;

// How values with time zone are presented: in local time or in UTC.
enum TPgTimeKind : uint8_t { pgTimeKindLocal = 0, pgTimeKindUTC = 1 };

// The session settings that the value converters read. A connection fills
// them (PgConvertSettingsOf); tests and the engine's own users may fill them
// by hand.
struct TPgConvertSettings {
  bool IntegerDateTimes = true;
  bool UseUnicode = false;
  Encoding* TextEncoding = nullptr;  // nil: UTF-8; not owned
  bool UuidWithBraces = false;
  uint8_t TimeKind = pgTimeKindLocal;
  int32_t MajorVersion = 15;
  int32_t MinorVersion = 0;
  uint8_t DateStyle = 1;  // pgDateStyleISO
  uint8_t DateOrder = 2;  // pgDateOrderYMD
  bool ByteaHexOutput = true;
  bool ClientIsUTF8 = true;
  // The server reads '\' in plain quoted literals as itself.
  bool StandardConformingStrings = true;
  TPgSQLConnection* Connection = nullptr;  // not owned; large objects and cursors

  bool VersionIsEqualOrHigher(int32_t major, int32_t minor) const {
    return MajorVersion > major || (MajorVersion == major && MinorVersion >= minor);
  }
  Encoding* GetEncoding() const;
};

// ---- into value objects

// Whether an output parameter of ParamType may take a column of ColumnType.
bool TypesCompatible(uint16_t paramType, uint16_t columnType);
// "p, s", "p" or "": EConvertError for a part that is not an integer.
void ParsePrecisionScale(const std::string& text, int32_t& precision, int32_t& scale);
// EConvertError "Cannot convert type" for an unsupported kind.
void VariantToBCD(const Variant& value, TBcd& bcd);
// Each answers the object and whether it was made here (Owned: the caller
// releases it, also when using it fails). Exception "Cannot convert type"
// for a value that does not convert.
// Date, time and timestamp answer any date-time object unchanged (its Days
// and Time are used), else a new object of their own class.
void VariantToPgDate(const Variant& value, TCustomPgTimeStamp*& date, bool& owned);
void VariantToPgTime(const Variant& value, bool withTimeZone, bool& owned, TCustomPgTimeStamp*& time);
void VariantToPgTimeStamp(const Variant& value, TCustomPgTimeStamp*& timeStamp, bool& owned);
void VariantToPgInterval(const Variant& value, TPgInterval*& interval, bool& owned);
uint32_t VariantToOID(const Variant& value);
void VariantToPgGeometric(const Variant& value, uint16_t dataType, bool& owned, TPgGeometric*& geometric);
void VariantToPgGisGeometry(const Variant& value, uint16_t dataType, bool& owned, TPgGisGeometry*& geometry);
void VariantToPgNumeric(const Variant& value, TPgNumeric*& numeric, bool& owned);
void VariantToCursorName(const Variant& value, std::string& name);

// Holds an object answered with Owned and releases it at the end of scope.
template <class T>
class TPgOwnedValue {
 public:
  TPgOwnedValue() = default;
  TPgOwnedValue(const TPgOwnedValue&) = delete;
  TPgOwnedValue& operator=(const TPgOwnedValue&) = delete;
  ~TPgOwnedValue() {
    if (Owned && Value) Value->Release();
  }
  T* Value = nullptr;
  bool Owned = false;
};

// ---- record fields

// Where a reader stores a value: the field's storage in the record. Object
// types: Data is the slot that holds the field's object (or Object names it).
// In-record strings (data types 1 and 3) hold at most Length characters and a
// terminating zero; a longer value is cut at a character boundary and Status
// becomes csStringTooLong. Long strings (2 and 4) go to Heap and the slot
// receives the buffer's address.
struct TPgValueDest {
  void* Data = nullptr;
  int32_t Length = 0;
  TStringHeap* Heap = nullptr;
  TSharedObject* Object = nullptr;
  uint8_t Status = 0;  // csSuccess
};

// The shared part of the two converters.
class TPgBufferConverter {
 public:
  TPgBufferConverter() = delete;

  static void ReadStringValue(TPgBufferProvider* source, int32_t& size, bool trimFixed, TPgValueDest& dest);
  // Size in and out: bytes in, characters out.
  static void ReadWideStringValue(TPgBufferProvider* source, int32_t& size, bool trimFixed, TPgValueDest& dest);
  // The value into one new piece of the field's blob; with IsJsonb the
  // version byte is checked (1) and dropped. An empty value clears the blob.
  static void ReadMemoValue(TPgBufferProvider* source, int32_t size, bool isJsonb, TPgValueDest& dest);
  static void ReadWideMemoValue(TPgBufferProvider* source, int32_t size, bool isJsonb, const TPgConvertSettings& s,
                                TPgValueDest& dest);
  static void ReadCursorValue(TPgBufferProvider* source, int32_t size, const TPgConvertSettings& s,
                              TPgValueDest& dest);
  static void ReadGuidValue(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s,
                            TPgValueDest& dest);

  // The field's object (from Object or the slot); nil when none.
  static TSharedObject* DestObject(const TPgValueDest& dest);
  // Stores text into an 8-bit or UTF-16 string field (see TPgValueDest).
  static void StoreString(const std::string& text, bool trimFixed, int32_t& size, TPgValueDest& dest);
  static void StoreWideString(std::u16string text, bool trimFixed, int32_t& size, TPgValueDest& dest);
};

// PostgreSQL's binary transfer format.
class TPgBinaryConverter : public TPgBufferConverter {
 public:
  // Writes one value with its Int32 length (-1 for null) into net.
  static void ValueToBuffer(const Variant& value, TPgSQLNet* net, bool isBinary, const TPgConvertSettings& s,
                            uint16_t subDataType, uint16_t dataType);
  // Reads one value of Size bytes into dest.
  static void BufferToValue(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool trimFixed,
                            uint16_t subDataType, uint16_t dataType, TPgValueDest& dest);

  // The binary numeric form, bounded: a digit count above what a value can
  // hold or above the bytes that remain, or a weight outside the server's
  // range, raises EConvertError "Invalid numeric value".
  static void ReadNumeric(TPgBufferProvider* source, int32_t size, TPgNumeric& numeric);
  static void WriteNumeric(TPgSQLNet* net, const TPgNumeric& numeric);
  // Days and microseconds of a binary timestamp (infinity markers in Time).
  static void ReadTimeStamp(TPgBufferProvider* source, const TPgConvertSettings& s, int32_t& days, int64_t& time);
};

// PostgreSQL's text format and SQL literals.
class TPgTextConverter : public TPgBufferConverter {
 public:
  static void BufferToValue(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool trimFixed,
                            uint16_t subDataType, uint16_t dataType, TPgValueDest& dest);
  // The value's text, quoted and escaped as the flags say. Numbers are never
  // quoted except NaN and the infinities; with Quote a negative number comes
  // in parentheses so that it cannot join an operator before it.
  static void ValueToText(const Variant& value, uint16_t dataType, std::string& result, Encoding* encoding,
                          bool ePrefix, bool escape, bool quote, bool octal, bool highBytes, bool zoneAlways,
                          uint16_t subDataType, const TPgConvertSettings& s);
  static void QuoteText(const std::string& text, bool highBytes, std::string& result, Encoding* encoding,
                        bool ePrefix, bool escape, bool quote, bool octal);
  static void EscapeBytes(const TBytes& bytes, bool highBytes, std::string& result, bool ePrefix, bool escape,
                          bool byteaMode, bool quote, bool octal);
  // An SQL literal of the value for the statement text: the flags of the
  // command's parameters for this session.
  static std::string ValueToSQLLiteral(const Variant& value, uint16_t dataType, uint16_t subDataType,
                                       const TPgConvertSettings& s);
};
