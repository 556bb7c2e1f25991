// The PostgreSQL classes of the access layer.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/LxAccess.h"
#include "core/MemData.h"
#include "pgvalues/PgCursor.h"
#include "platform/SysUtils.h"
#include "postgres/PgParser.h"
#include "postgres/PgSQLProtocol.h"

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
 public:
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
 public:
  LX_CLASS(TPgSQLParamDesc, TParamDesc)
  TPgSQLParamDesc() = default;

  // Sets the null flag; a scalar parameter without an object loses its value
  // (Unassigned), whatever the flag.
  void SetNull(bool value) override;
  // The parameter's object as a cursor (nullptr when none); an object of another
  // class raises EInvalidCast.
  TPgCursor* GetAsCursor() const;
};

// TPgCursor, the statement a command and a refcursor value share, is declared
// with the value types (pgvalues/PgCursor.h).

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
class TPgRow;
class TPgRowType;
class TObjectType;
class TPgGeometric;
class TPgGisGeometry;
class TStringHeap;
class TPgSQLNet;
class TPgBufferProvider;
struct TBcd;
class Variant;
class Encoding;
class TZoneHistory;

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
  // The server's session zone (its TimeZone setting) as the zone database
  // here knows it; nil when unknown. Zone abbreviations in timestamp texts
  // are read by it.
  std::shared_ptr<const TZoneHistory> SessionZone;

  bool VersionIsEqualOrHigher(int32_t major, int32_t minor) const {
    return MajorVersion > major || (MajorVersion == major && MinorVersion >= minor);
  }
  Encoding* GetEncoding() const;
};
// The settings of a connection's session as the server reported them.
TPgConvertSettings PgConvertSettingsOf(const TPgSQLConnection& connection);
// A time with time zone as the server sends it (wall time and offset),
// stored by the session's time kind: moved to the client's zone by today's
// rules, or to UTC.
class TPgTime;
void StorePgTimeTZ(TPgTime& t, int64_t time, int32_t offset, const TPgConvertSettings& s);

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
// A row object of the row type (or of any type without one) unchanged; a
// row literal into a new row of the type, which must be given.
void VariantToPgRow(const Variant& value, TPgRowType* rowType, bool& owned, TPgRow*& row);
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
  // objectType: the row type of a composite parameter (data type 35).
  static void ValueToBuffer(const Variant& value, TPgSQLNet* net, bool isBinary, const TPgConvertSettings& s,
                            uint16_t subDataType, uint16_t dataType, TObjectType* objectType = nullptr);
  // Reads one value of Size bytes into dest.
  static void BufferToValue(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool trimFixed,
                            uint16_t subDataType, uint16_t dataType, TPgValueDest& dest);

  // The binary numeric form, bounded: a digit count above what a value can
  // hold or above the bytes that remain, or a weight outside the server's
  // range, raises EConvertError "Invalid numeric value".
  static void ReadNumeric(TPgBufferProvider* source, int32_t size, TPgNumeric& numeric);
  // The same from the value's size bytes at p.
  static void NumericFromBytes(const uint8_t* p, int32_t size, TPgNumeric& numeric);
  static void WriteNumeric(TPgSQLNet* net, const TPgNumeric& numeric);
  // Columns whose binary values are decoded straight from their bytes,
  // decided once per result. A value of another size than InPlaceSize
  // (when that is not -1) goes through BufferToValue.
  enum TInPlaceKind : uint8_t { ipNone, ipInt32, ipInt64, ipFloat8, ipBoolean, ipTimeStamp, ipNumeric };
  [[nodiscard]] static TInPlaceKind InPlaceKind(uint16_t subDataType, uint16_t dataType, const TPgConvertSettings& s);
  [[nodiscard]] static int32_t InPlaceSize(TInPlaceKind kind);
  // Decodes the size bytes at p into the field's slot (or its value object)
  // as BufferToValue would.
  static void InPlaceToValue(TInPlaceKind kind, const uint8_t* p, int32_t size, void* slot);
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

// ---- reading values by data type

// Reads one value of size bytes, of a field stored as dataType with its
// subDataType, into dest (the signature of BufferToValue).
using TPgReadValue = void(TPgBufferProvider* source, int32_t& size, const TPgConvertSettings& s, bool trimFixed,
                          uint16_t subDataType, uint16_t dataType, TPgValueDest& dest);

// The readers of one value: Binary... of the binary form (PgClassesBinary.cpp),
// Text... of the text form (PgClassesText.cpp), the others of either
// (PgClassesReaders.cpp). PgDataTypeReaders names each data type's two.
namespace PgReaders {
TPgReadValue String, WideString, Cursor;
TPgReadValue BinaryRow, BinaryInteger, BinaryUInt32, BinarySingle, BinaryFloat, BinaryCurrency, BinaryBCD,
    BinaryFMTBCD, BinaryDate, BinaryTime, BinaryDateTime, BinarySQLTimeStamp, BinaryBoolean, BinaryBlob, BinaryMemo,
    BinaryWideMemo, BinaryGuid, BinaryNumeric, BinaryLargeObject, BinaryPgDate, BinaryPgTime, BinaryPgTimeStamp,
    BinaryInterval, BinaryGeometric, BinaryGeometry;
TPgReadValue TextRow, TextInteger, TextUInt32, TextSingle, TextFloat, TextCurrency, TextBCD, TextFMTBCD, TextDate,
    TextTime, TextDateTime, TextSQLTimeStamp, TextBoolean, TextBlob, TextMemo, TextWideMemo, TextGuid, TextNumeric,
    TextLargeObject, TextPgDate, TextPgTime, TextPgTimeStamp, TextInterval, TextGeometric;
// Exception "Data type %d cannot be read in binary form" ("... in text
// form", after reading the text over).
TPgReadValue CannotReadBinary, CannotReadText;
// A date-time value (days and microseconds of the day) into its slot: the
// time record of dtPyTime, else the SQL timestamp record.
void PutTime(void* data, uint16_t dataType, int32_t days, int64_t time);
}  // namespace PgReaders

// Where the null flag of a stored value is read.
enum TPgNullRule : uint8_t {
  nuIndicator,  // the record's indicator byte (a blob that holds data is not null)
  nuObject,     // the value object's own flag
  nuRecordSet,  // the record set's GetNull
};

// The form in which a value lies in a record, for the readers of records
// outside the library (the Python layer has one reader for each form).
enum TPgStoredForm : uint8_t {
  sfVariant,  // read through the record set's variant conversion
  sfInt8,
  sfInt16,
  sfInt32,
  sfInt64,
  sfUInt16,
  sfUInt32,
  sfUInt64,
  sfSingle,
  sfFloat,
  sfCurrency,       // a double of the amount
  sfBoolean,        // 16-bit, non-zero true
  sfString,         // UTF-8 in the record, its length in the length word
  sfExtString,      // UTF-8 in the string heap
  sfWideString,     // UTF-16 in the record
  sfExtWideString,  // UTF-16 in the string heap
  sfMemo,           // a blob of UTF-8 text (or UTF-16, as the blob says)
  sfWideMemo,       // a blob of UTF-16 text
  sfBlob,           // a blob of bytes
  sfBytes,          // bytes in the record
  sfExtVarBytes,    // bytes in the string heap
  sfNumeric,        // a TPgNumeric
  sfPgDate,         // a TPgDate
  sfPgTime,         // a TPgTime, with or without zone
  sfPgTimeStamp,    // a TPgTimeStamp, with or without zone
  sfPgObjectText,   // any other PostgreSQL value object, read as its text
  sfSQLTimeStamp,   // a TSQLTimeStamp whose sub-type says date, time or timestamp
  sfFormCount
};

// What the library knows about reading one data type a field is stored as.
struct TPgDataTypeReaders {
  uint16_t DataType;
  TPgReadValue* Binary;
  TPgReadValue* Text;
  // Binary values decoded where they lie (InPlaceKind adds the conditions
  // of the sub-type and the session).
  TPgBinaryConverter::TInPlaceKind InPlace;
  TPgNullRule Null;
  TPgStoredForm Form;
  // A field of this sub-type (0: none) lies in SubTypeForm instead.
  uint16_t FormSubType = 0;
  TPgStoredForm SubTypeForm = sfVariant;

  TPgStoredForm FormOf(uint16_t subDataType) const {
    return FormSubType != 0 && subDataType == FormSubType ? SubTypeForm : Form;
  }
};

// The readers of dataType; for a type without readers of its own, readers
// that raise (PgReaders::CannotReadBinary and CannotReadText).
[[nodiscard]] const TPgDataTypeReaders& PgDataTypeReaders(uint16_t dataType);

// ---- Property codes of the PostgreSQL classes ---------------------------------

constexpr int32_t prSchema = 1001;
constexpr int32_t prCharset = 1003;
constexpr int32_t prDateTimeAsObjects = 1005;
constexpr int32_t prIntervalAsString = 1006;
constexpr int32_t prGeometryAsObjects = 1007;
constexpr int32_t prRowsAsObjects = 1008;
constexpr int32_t prSimpleQueryMode = 1009;
constexpr int32_t prOIDAsInt = 1010;
constexpr int32_t prCacheLargeObjects = 1011;
constexpr int32_t prDeferLargeObjects = 1012;
constexpr int32_t prCursorAsString = 1014;
constexpr int32_t prDefaultStringLength = 1015;
constexpr int32_t prProtocolVersion = 1017;
constexpr int32_t prSSLMode = 1018;
constexpr int32_t prTextResults = 1023;
constexpr int32_t prSendThreshold = 1025;
constexpr int32_t prTextFormat = 1026;
constexpr int32_t prParamTypesInParse = 1027;
constexpr int32_t prWithHold = 1028;
constexpr int32_t prApplicationName = 1029;
constexpr int32_t prBCDPrecision = 1030;
constexpr int32_t prResolveDomains = 1031;
constexpr int32_t prUniqueParamNames = 1032;
constexpr int32_t prDeliverNoticesImmediately = 1033;
constexpr int32_t prMessagesCharset = 1034;
constexpr int32_t prGisAsObjects = 1040;
constexpr int32_t prPrepareMode = 1041;
constexpr int32_t prUnprepared = 1042;
constexpr int32_t prNumericAsObjects = 1043;
// The HTTP tunnel may send its user name and password to a plain http URL.
constexpr int32_t prAllowCredentialsOverHttp = 1044;

// The generic code 35 that the PostgreSQL connection only stores.
constexpr int32_t prValue35 = prLastInsertId;

// ---- Messages of the PostgreSQL classes -------------------------------------

extern const char* const SPgConnectionClosed;       // "Operation is not allowed when the connection is closed"
extern const char* const SPgInvalidObjectType;      // "Invalid object type"
extern const char* const SPgNoConnections;          // "There are no connections in the transaction"
extern const char* const SPgConnectionNotActive;    // "One of the connections in the transaction is not active"
extern const char* const SPgUnsupportedIsolation;   // "Unsupported transaction isolation level"
extern const char* const SPgUnknownCharset;         // "Unknown character set: %s"
extern const char* const SPgInvalidSavepointName;   // "Invalid savepoint name: %s"
extern const char* const SPgInvalidPropValue;       // "Invalid value of %s: %s"
extern const char* const SPgCommitRolledBack;       // "The transaction was rolled back ..."
extern const char* const SPgNotAvailable;           // "%s is not available in this build"
extern const char* const SPgInvalidSchemaName;      // "Invalid schema name: %s"

// An operation that ends silently (the caller treats it as done, without
// an error): a fail-over handler asked for it after a server error.
class EAbort : public Exception {
 public:
  LX_CLASS(EAbort, Exception)
  EAbort() : Exception("Operation aborted") {}
};

class TPgSQLConnection;
class TPgSQLTypes;

// The client encoding name that the server knows for a name or one of its
// aliases (compared as the server does: case and all but letters and digits
// ignored), e.g. "latin-1" gives "LATIN1"; "" for a name the server does
// not know.
std::string PgCanonicalEncodingName(const std::string& name);

// Maps a code page to the most bytes one character takes in it.
int32_t PgMaxCharLength(uint32_t codePage);

// OnNotice: the notices of one message loop (freed after the call).
using TPgNoticeHandler = TLxEvent<TPgErrors*>;
// OnNotification: (Channel, ProcessID, Payload) of a NOTIFY.
using TPgNotificationHandler = TLxEvent<const std::string&, int32_t, const std::string&>;
// Makes a fresh connection for the spare-connection slot (nil: the default).
using TPgConnectionFactory = std::unique_ptr<TPgSQLConnection> (*)(void* data);

// The PostgreSQL connection: owns the protocol engine, prepares the session
// after the start-up and keeps the session settings that the type cache and
// the value converters read.
//
// The connection runs its own statements (client encoding, search path,
// session settings) as simple queries on its internal commands and record
// sets; its transaction runs its statements on a command of its own.
class TPgSQLConnection : public TLxConnection {
 public:
  LX_CLASS(TPgSQLConnection, TLxConnection)
  TPgSQLConnection();
  ~TPgSQLConnection() override;

  // ---- slots of the base connection
  std::unique_ptr<TSQLInfo> CreateSQLInfo() override;
  std::unique_ptr<TLxCommand> NewCommand() override;
  std::unique_ptr<TLxRecordSet> NewRecordSet() override;
  std::unique_ptr<TLxTransaction> NewTransaction() override;
  std::unique_ptr<TLxLoader> NewLoader() override;
  std::unique_ptr<TLxMetaData> NewMetaData() override;
  TSQLParserClass GetParserClass() const override { return PgParserClass; }
  // The command's rules: the PostgreSQL converter manager.
  std::unique_ptr<TLxMapRules> CreateMapRules() override;
  void InitCommandProp(TLxCommand& command) override;
  void InitRecordSetProp(TLxRecordSet& recordSet) override;
  // Code 35 gives a new composite row without a row type (SetRowType gives
  // it one); any other code raises "Invalid object type".
  TDBObject* CreateObject(uint16_t dataType) override;
  void Connect(const std::string& connectString) override;
  void Disconnect() override;
  void Ping() override;
  void Assign(const TLxConnection& source) override;
  void AssignConnect(TLxConnection* source) override;
  void SetServer(const std::string& value) override;
  // Never raises: a failed round trip clears IsValid.
  bool CheckIsValid() override;
  // Before the session goes back to its pool: ResetSession, so that the
  // next holder finds it as a fresh connect leaves it. A session that
  // cannot be reset is disconnected (the pool then drops it).
  void ReturnToPool() override;
  // Ends an open transaction (ROLLBACK), then DISCARD ALL (role, settings,
  // temporary tables, prepared statements, portals, LISTEN, advisory locks);
  // the statements the engine would still close go with them; then the
  // session settings of the login are made again (client encoding, date
  // style, search path). The spare connection is closed.
  void ResetSession();
  std::string GetServerVersion() override;
  std::string GetServerVersionFull() override;
  std::string GetClientVersion() override { return "8.0 Direct"; }
  bool SetProp(int32_t prop, const Variant& value) override;
  bool GetProp(int32_t prop, Variant& value) const override;

  // ---- server and session
  TPgSQLProtocol* GetProtocol() const { return FProtocol; }
  TProtocolVersion GetProtocolVersion() const { return FProtocolVersion; }
  // The protocol the live engine speaks (pv30 or pv20; pvAuto when none).
  TProtocolVersion GetActiveProtocolVersion() const;
  int32_t GetMajorServerVersion() const;
  int32_t GetMinorServerVersion() const;
  bool VersionIsEqualOrHigher(int32_t major, int32_t minor) const;
  // The engine's transaction status of the server: 'I' idle, 'T' in a
  // transaction, 'E' in a failed transaction (protocol 3.0: the status byte
  // of the last ReadyForQuery; 2.0: the server's command tags); 0 when
  // unknown (not connected).
  char GetTransactionStatus() const;
  // True while the server holds a transaction open ('T' or 'E'); while the
  // status is unknown, as the transaction statements left it.
  bool GetInTransaction() const;
  void SetInTransaction(bool value) { FInTransaction = value; }
  // A server parameter of the start-up ("" when not reported).
  std::string GetParameterStatus(const std::string& name) const;
  // Asks the server to cancel what runs now; may be called from another
  // thread.
  void CancelCommand();

  // ---- settings the value converters and the type cache read
  bool GetIntegerDateTimes() const { return FIntegerDateTimes; }
  bool GetByteaHexOutput() const { return FByteaHexOutput; }
  uint8_t GetDateStyle() const { return FDateStyle; }  // pgDateStyle* codes
  uint8_t GetDateOrder() const { return FDateOrder; }  // pgDateOrder* codes
  bool GetUseUnicode() const { return FUseUnicode; }
  // The client encoding's text encoding (never nil; not owned).
  Encoding* GetEncoding() const;
  bool GetServerIsUTF8() const { return FServerIsUTF8; }
  int32_t GetMaxCharLength() const { return FMaxCharLength; }
  // The client encoding the session uses ("" before the first connect).
  const std::string& GetClientEncoding() const { return FClientEncoding; }
  const std::string& GetCharset() const { return FCharset; }
  const std::string& GetMessagesCharset() const { return FMessagesCharset; }
  const std::string& GetDatabase() const { return FDatabase; }
  int32_t GetPort() const { return FPort; }
  int32_t GetConnectionTimeout() const { return FConnectionTimeout; }
  const std::string& GetApplicationName() const { return FApplicationName; }
  TSSLMode GetSSLMode() const { return FSSLMode; }
  TIPVersion GetIPVersion() const { return FIPVersion; }
  bool GetMultipleConnections() const { return FMultipleConnections; }
  bool GetDeliverNoticesImmediately() const { return FDeliverNoticesImmediately; }
  bool GetDateTimeAsObjects() const { return FDateTimeAsObjects; }
  bool GetIntervalAsString() const { return FIntervalAsString; }
  bool GetGeometryAsObjects() const { return FGeometryAsObjects; }
  bool GetRowsAsObjects() const { return FRowsAsObjects; }
  bool GetResolveDomains() const { return FResolveDomains; }
  bool GetGisAsObjects() const { return FGisAsObjects; }
  bool GetNumericAsObjects() const { return FNumericAsObjects; }
  int32_t GetBCDPrecision() const { return FBCDPrecision; }
  int32_t GetBCDScale() const { return FBCDScale; }

  // ---- schemas
  const std::string& GetSchema() const { return FSchema; }
  const std::vector<std::string>& GetSchemaList() const { return FSchemaList; }
  bool GetMultipleSchemas() const { return FMultipleSchemas; }
  // "SELECT CURRENT_SCHEMA()"; raises when not connected.
  void GetCurrentSchema(std::string& schema);
  // Schema, else the current schema; cached until SetSchema or disconnect.
  const std::string& GetCachedSchema();
  // Sets the search path: each element is a quoted or plain name.
  void SetSchema(const std::string& value);
  // Kind 0: the schema names as literals joined by ","; kind 1: "WHEN 'n'
  // THEN i" for each; a negative kind: "".
  void GetSchemaListExpression(int32_t kind, std::string& text) const;

  // ---- session set-up
  // Chooses the client encoding (Charset, else the server's) from the
  // server's list of encodings and tells the engine.
  void SetupClientEncoding();
  // Reads DateStyle and DateOrder from a DateStyle text (upper case).
  void ParseDateStyle(const std::string& text);
  // Follows what the server reported since the set-up: a DateStyle or a
  // client_encoding that a statement changed (SET) becomes the session's,
  // so that values are read in the form and encoding the server now uses.
  // Run after each statement of the connection; the command calls it too.
  void SyncSessionSettings();

  // ---- statements of the connection itself (simple queries)
  // Runs sql on an internal command, which opens no transaction of its own;
  // server errors pass through ProcessError. Answers the command tag of the
  // last statement.
  std::string ExecuteInternal(const std::string& sql);
  // The first column of the first row as the server's text, read through an
  // internal record set ("" when there is no row or the value is null).
  std::string QueryValue(const std::string& sql);
  // The columns of the first row the same way; false when there is none.
  bool QueryRow(const std::string& sql, std::vector<std::string>& values);

  // ---- the spare connection
  std::unique_ptr<TPgSQLConnection> GetSpareConnection();
  void ReleaseSpareConnection(std::unique_ptr<TPgSQLConnection>& connection);
  void SetSpareFactory(TPgConnectionFactory factory, void* data) {
    FSpareFactory = factory;
    FSpareFactoryData = data;
  }
  bool HasSpareConnection() const { return FSpareConnection != nullptr; }

  // The connection's type cache (made on first use).
  TPgSQLTypes& GetTypes();

  // The error processing of connect, commands and record sets: the fail-over
  // handler may reconnect; raises the error unless it was silenced (then
  // EAbort).
  [[noreturn]] void ProcessError(const EPgError& e, const std::string& sql);

  TPgNoticeHandler OnNotice;
  TPgNotificationHandler OnNotification;

 private:
  void OpenProtocol(bool use20, bool allowFallback);
  void ConnectSession();
  void FreeProtocol();
  void QueryIntegerDateTimes();
  void QueryByteaOutput();
  void QueryDateStyle();
  std::string QueryServerEncoding();
  void CheckConnected() const;
  void ForwardNotice(TPgErrors* notices);
  void ForwardNotification(const std::string& channel, int32_t processID, const std::string& payload);
  void SetProtocolVersion(TProtocolVersion value);
  void SetSSLMode(TSSLMode value);
  void UseClientEncoding(const std::string& name);

  std::string FDatabase;
  int32_t FPort = 0;
  TProtocolVersion FProtocolVersion = pvAuto;
  int32_t FConnectionTimeout = 15;
  std::string FApplicationName;
  TSSLMode FSSLMode = smDisable;
  bool FUseUnicode = false;
  bool FServerIsUTF8 = true;
  std::string FCharset;
  std::string FMessagesCharset;
  std::string FClientEncoding;
  int32_t FMaxCharLength = 1;
  std::string FSchema;
  bool FMultipleSchemas = false;
  std::vector<std::string> FSchemaList;
  std::string FCachedSchema;
  bool FDateTimeAsObjects = false;
  bool FIntervalAsString = false;
  bool FGeometryAsObjects = false;
  bool FRowsAsObjects = false;
  bool FResolveDomains = false;
  bool FGisAsObjects = false;
  bool FNumericAsObjects = false;
  bool FDeliverNoticesImmediately = false;
  TCriticalSection FSpareLock;  // guards the spare connection
  TPgSQLProtocol* FProtocol = nullptr;  // FOwnedProtocol, or another connection's engine
  std::unique_ptr<TPgSQLProtocol> FOwnedProtocol;
  bool FInTransaction = false;
  bool FIntegerDateTimes = false;
  bool FByteaHexOutput = false;
  uint8_t FDateStyle = 1;  // pgDateStyleISO
  uint8_t FDateOrder = 2;  // pgDateOrderYMD
  std::string FDateStyleText;  // the reported text the two codes came from
  std::string FReportedClientEncoding;  // the client_encoding report last followed
  int32_t FBCDPrecision = 0;
  int32_t FBCDScale = 0;
  TIPVersion FIPVersion = ivIPv4;
  int64_t FValue35 = 0;
  bool FMultipleConnections = true;
  std::unique_ptr<TPgSQLConnection> FSpareConnection;
  Encoding* FEncoding = nullptr;  // not owned
  TPgConnectionFactory FSpareFactory = nullptr;
  void* FSpareFactoryData = nullptr;
  std::unique_ptr<TPgSQLTypes> FTypes;
  std::mutex FTypesLock;  // guards the making of FTypes
};

// The transaction of a PostgreSQL connection: BEGIN with the isolation level,
// COMMIT, ROLLBACK and savepoints on the first connection of its list.
// Active follows the server's transaction status where the protocol
// reports it.
class TPgSQLTransaction : public TLxTransaction {
 public:
  LX_CLASS(TPgSQLTransaction, TLxTransaction)
  TPgSQLTransaction() = default;
  ~TPgSQLTransaction() override;

  bool GetActive() const override;
  void StartTransaction() override;
  // Raises when the server rolled the transaction back instead (a statement
  // of it had failed); the transaction is then closed.
  void Commit() override;
  void Rollback() override;
  // A savepoint name is a plain name (letters, digits, "_", "$", not
  // starting with a digit or "$") or one well-formed quoted name; anything
  // else raises "Invalid savepoint name: %s" with nothing sent.
  void Savepoint(const std::string& name) override;
  void ReleaseSavepoint(const std::string& name) override;
  void RollbackToSavepoint(const std::string& name) override;

  // The text that starts a transaction of the level and read-only mode.
  static std::string StartText(uint8_t isolationLevel, bool readOnly);
  // The savepoint name as sent, or the error above.
  static std::string CheckSavepointName(const std::string& name);

 private:
  TPgSQLConnection* FirstConnection() const;
  // Runs sql on the command of the first connection (made on first use);
  // answers the command tag.
  std::string Run(TPgSQLConnection* connection, const std::string& sql);

  std::unique_ptr<TLxCommand> FCommand;  // bound to FCommandConnection
  TPgSQLConnection* FCommandConnection = nullptr;  // not owned
};

// ---- Type cache ---------------------------------------------------------------

class TPgSQLCommand;
class TPgSQLRecordSet;

// The settings of a connection's session for the value converters.
TPgConvertSettings PgConvertSettingsOf(TPgSQLConnection& connection);

// The options of DetectDataType, in the order the callers pass them.
struct TPgDetectOptions {
  bool AsString = false;
  bool DefaultStringLength = false;
  bool CursorAsString = false;
  bool UseFMTBCD = false;
  bool UseBCD = false;
  bool OIDAsInt = false;
  bool NoExtStrings = true;
  bool AllowLongStrings = true;
  // timestamp columns as TPgTimeStamp objects (dtPgTimeStamp).
  bool TimeStampAsObjects = false;
};

// What DetectDataType decides for a column or parameter.
struct TPgDetectedType {
  uint16_t DataType = 0;
  uint16_t SubDataType = 0;
  int32_t Length = 0;
  int32_t Scale = 0;
  int32_t Size = 0;
  bool Fixed = false;
  // The description of a composite type (35); the type cache holds it.
  TObjectType* ObjectType = nullptr;
};

class TPgType;
enum TPgTypeClass : uint8_t;
// Whether every attribute of a composite type (nested ones too) reads from
// the binary form.
bool PgRowTypeReadsBinary(const TPgType* rowType);

// The per-connection cache of type knowledge: type OIDs to internal data
// types and back, type modifiers, and the user types (domains, composite
// rows, PostGIS geometry and geography) described from the catalog on first
// use. Safe to share between threads.
class TPgSQLTypes : public TObject {
 public:
  LX_CLASS(TPgSQLTypes, TObject)
  explicit TPgSQLTypes(TPgSQLConnection* connection) : FConnection(connection) {}
  ~TPgSQLTypes() override;
  TPgSQLTypes(const TPgSQLTypes&) = delete;
  TPgSQLTypes& operator=(const TPgSQLTypes&) = delete;

  // The internal data type of a type OID (0 for an unknown one).
  uint16_t GetInternalType(uint32_t typeOID);
  // The same; for a composite type its description too (else nullptr).
  uint16_t GetInternalType(uint32_t typeOID, TPgType*& objectType);
  // The cached type object of the class for the OID, described on first
  // use (an undescribed object when the catalog has none). The cache keeps
  // the reference: the object lives as long as the cache.
  TPgType* GetType(uint32_t typeOID, TPgTypeClass typeClass);
  TPgType* GetDomainType(uint32_t typeOID);
  TPgType* GetGeometryType(uint32_t typeOID);
  TPgType* GetGeographyType(uint32_t typeOID);
  TPgType* GetRowType(uint32_t typeOID);
  // By "schema.name" or a name in the current schema; nullptr when the
  // catalog has no such type.
  TPgType* GetTypeByName(const std::string& name, TPgTypeClass typeClass);
  TPgType* GetRowTypeByName(const std::string& name);
  // The type OID sent with Parse for a parameter's data type.
  static uint32_t GetTypeOID(uint16_t dataType, uint16_t subDataType);
  static void DecodeTypeModifier(uint32_t typeOID, int32_t typeModifier, int32_t& scale, int32_t& length);
  // Length and Scale in: the decoded ones.
  void DetectDataType(uint32_t typeOID, const TLxMapRule* mapRule, const TPgDetectOptions& options, int32_t length,
                      int32_t scale, TPgDetectedType& result);
  // The base type of a domain (0 when the OID is no domain); asked of the
  // catalog once per OID.
  uint32_t GetDomainBaseType(uint32_t typeOID);

 private:
  // Runs describe on the connection, or on a spare one while this one is
  // busy or may not be shared.
  template <class F>
  bool DescribeOnFreeConnection(F describe);
  TPgType* FindType(uint32_t typeOID, TPgTypeClass typeClass);
  TPgSQLConnection* FConnection;  // not owned
  std::mutex FLock;                // guards the two lists
  std::vector<uint32_t> FNonUserTypes;
  std::vector<TPgType*> FTypeObjects;  // one reference each
};

// ---- Record set field descriptors ---------------------------------------------

class TPgSQLFieldDesc : public TLxFieldDesc {
 public:
  LX_CLASS(TPgSQLFieldDesc, TLxFieldDesc)
  explicit TPgSQLFieldDesc(const TDataClass& recordSetClass) : TLxFieldDesc(recordSetClass) {}
  TFieldDesc* Create(const TDataClass& recordSetClass) const override { return new TPgSQLFieldDesc(recordSetClass); }
  void Assign(const TFieldDesc& source) override;

  bool IsTextFormat = false;
  uint32_t TableOID = 0;
  int16_t TableColumn = 0;
  uint32_t TypeOID = 0;
  int32_t ColumnIndex = -1;
  bool IsKey = false;
  std::string DefaultExpr;
  std::string TableName;
};

// The record-set class of PostgreSQL record sets: value objects for the
// PostgreSQL types.
class TPgSQLDataClass : public TLxDataClass {
 public:
  TFieldDesc* CreateFieldDesc() const override { return new TPgSQLFieldDesc(*this); }
  bool IsObjectDataType(uint16_t dataType) const override;
  static const TPgSQLDataClass& Instance();
};

// ---- Command --------------------------------------------------------------------

// Statement types of the PostgreSQL command besides the base ones.
constexpr uint8_t stExecute = 9;
constexpr uint8_t stCall = 12;
constexpr uint8_t stDeleteReturning = 15;
constexpr uint8_t stInsertOnConflict = 16;
constexpr uint8_t stInsertOnConflictReturning = 18;

extern const char* const SPgNoSQL;                // "No SQL statement provided"
extern const char* const SPgRefCursorNeedsTransaction;  // "Active transaction is required for operations with REFCURSOR"
extern const char* const SPgConnectionNotDefined; // "Connection is not defined"
extern const char* const SPgInvalidParams;        // "Invalid parameters specified"
extern const char* const SPgOutParamType;         // "DataType of %s output parameter does not correspond ..."
extern const char* const SPgProcNotFound;         // "Stored procedure \"%s\".\"%s\" not found"
extern const char* const SPgNoRows;               // "SQL statement doesn't return rows"
// Refusals before anything is sent.
extern const char* const SPgSQLWithNul;           // "The SQL text holds a NUL character"
extern const char* const SPgParamWithNul;         // "The value of parameter %s holds a NUL character"
extern const char* const SPgTooManyCommandParams; // "The statement has %d parameters; at most 65535 ..."
extern const char* const SPgParamTooLarge;        // "The value of parameter %s has %lld bytes; ..."
extern const char* const SPgBooleanParam;         // "The value of parameter %s is a Boolean, and ..."
extern const char* const SPgParamNotSendable;     // "The value of parameter %s cannot be sent as ..."
extern const char* const SPgParamNotEncodable;    // "The value of parameter %s cannot be sent in ..."

// One routine of the catalog, as a call is built from it.
struct TPgProcInfo {
  uint32_t ReturnType = 0;
  bool ReturnsSet = false;
  char Kind = 'f';
  std::vector<uint32_t> ArgTypes;
  std::vector<std::string> ArgModes;
  std::vector<std::string> ArgNames;
  std::string Schema;
  std::string Name;
};

// One SQL statement on a PostgreSQL connection: markers rewritten to $n,
// values bound (or, for simple execution, written into the text), rows
// handed to a record set, procedure calls and array batches.
class TPgSQLCommand : public TLxCommand {
 public:
  LX_CLASS(TPgSQLCommand, TLxCommand)
  TPgSQLCommand();
  ~TPgSQLCommand() override;

  // ---- slots of the base command
  TSQLParserClass GetParserClass() const override { return PgParserClass; }
  std::unique_ptr<TSQLInfo> CreateSQLInfo() override { return std::make_unique<TPgSQLInfo>(); }
  std::unique_ptr<TParamDesc> NewParamDesc() const override { return std::make_unique<TPgSQLParamDesc>(); }
  // The command's own rules, with the PostgreSQL converter manager.
  std::unique_ptr<TLxMapRules> CreateMapRules() const override;
  int32_t GetBatchIters(int32_t iters) override;
  void InternalExecuteBatch(int32_t iters, int32_t offset) override;
  void Prepare() override;
  void Unprepare() override;
  bool GetPrepared() override { return GetCursorState() >= csPrepared; }
  void Execute() override;
  void ExecuteBatch(int32_t iters, int32_t offset) override;
  void CloseCursor() override;
  void SetConnection(TLxConnection* connection) override;
  uint8_t GetCursorState() override;
  void SetCursorState(uint8_t value) override;
  void SetSQL(const std::string& value) override;
  void ParseSQL(const std::string& sql, TParamDescs* params, std::string& finalSQL,
                const std::string& prefix = std::string()) override;
  void ParseSQLTypeOf(const std::string& sql) override;
  bool IsValidBatchSQL() override;
  void CreateProcCall(const std::string& name, bool needDescribe, std::string& sql) override;
  TObject* GetCursor() override;
  void SetCursor(TObject* value) override;
  bool SetProp(int32_t prop, const Variant& value) override;
  bool GetProp(int32_t prop, Variant& value) const override;
  void BreakExec() override;

  // ---- procedures
  bool IsProcedure(const std::string& name, int32_t overload);
  void DescribeProc(const std::string& name, int32_t overload);
  void ReadProcInfo(const std::string& schema, const std::string& name, int32_t overload, bool schemaGiven,
                    TPgProcInfo& info);
  std::string BuildBatchSQL(bool inlineValues, int32_t rows, int32_t firstRow);

  // ---- what the record set uses
  TPgSQLConnection* GetPgConnection() const { return FPgConnection; }
  TPgSQLConnection* GetUsedConnection() const { return FUsedConnection; }
  TPgSQLRecordSet* GetRecordSet() const { return FRecordSet; }
  void SetRecordSet(TPgSQLRecordSet* value) { FRecordSet = value; }
  TPgCursor* GetCurrentCursor() const { return FCurrentCursor; }
  TPgCursor* GetOwnCursor() const { return FOwnCursor; }
  TPgCursor* GetNextCursor() const { return FNextCursor; }
  void SetPgCursor(TPgCursor* value);
  TPgSQLStatement* GetStatement() const;
  bool IsOwnCursor() const { return FCurrentCursor == FOwnCursor; }
  uint8_t GetCursorKind() const;
  void GetExecSQL(std::string& sql) const;
  bool UseUnprepared();
  // The type OIDs that Parse sends for the parameters as they are now.
  void GetParseTypes(std::vector<uint32_t>& oids);
  // True when the statement prepared on the server was parsed with other
  // parameter types than the parameters have now.
  bool ParseTypesChanged();
  uint8_t GetFormatCode(uint16_t dataType, int32_t typeModifier, bool forResult) const;
  TPgCursor* FindCursorParams();
  bool NeedsSeparateConnection();
  void AcquireSeparateConnection();
  void ReleaseSeparateConnection(bool rollback);
  bool IsDescribeNeeded();
  bool HasResultToRead();
  bool ReturnsRowsToFetch();
  void UpdateRowsAffected();
  // Whether the prepared or executed statement gives rows (kind 2) or not (1).
  void UpdateCommandKind();
  void LockProtocol();
  void UnlockProtocol();
  void CheckConnection() const;
  TPgSQLTypes& GetTypes() const;
  // The final SQL with each placeholder replaced by its value's literal.
  std::string BuildParamText();
  int64_t GetRowsAffected() const { return FRowsAffected; }
  int64_t GetLastOID() const { return FLastOID; }
  bool GetUnprepared() const { return FUnprepared; }
  uint8_t GetPrepareMode() const { return FPrepareMode; }
  void SetPrepareMode(uint8_t value) { FPrepareMode = value; }
  void SetUnprepared(bool value) { FUnprepared = value; }
  // The loader's command: a COPY FROM STDIN it runs stays open for the
  // loader's data. Any other command refuses a COPY the server starts.
  bool GetCopyAllowed() const { return FCopyAllowed; }
  void SetCopyAllowed(bool value) { FCopyAllowed = value; }
  bool GetTextResults() const { return FTextResults; }
  void SetTextResults(bool value) { FTextResults = value; }
  bool GetOIDAsInt() const { return FOIDAsInt; }
  void SetOIDAsInt(bool value) { FOIDAsInt = value; }
  // 0 none, 1 rows in the command, 2 rows read by the record set.
  uint8_t GetFetchMode() const { return FFetchMode; }
  void SetFetchMode(uint8_t value) { FFetchMode = value; }
  int32_t GetOutParamCount() const { return FOutParamCount; }
  int32_t GetSentParamCount() const { return FSentParamCount; }
  bool GetForcePrepared() const { return FForcePrepared; }
  void SetForcePrepared(bool value) { FForcePrepared = value; }
  // The command tag of the last statement run ("" before the first).
  const std::string& GetCommandTag() const { return FCommandTag; }
  // False: Execute never opens the connection's transaction (the
  // connection's own session and transaction statements).
  bool GetImplicitTransaction() const { return FImplicitTransaction; }
  void SetImplicitTransaction(bool value) { FImplicitTransaction = value; }

  // Called once after each execution with its success: by Execute when no
  // record set drives the command, else by the record set that opens it
  // (with False just before the failure is raised).
  TLxEvent<bool /*success*/> OnAfterExecute;

 private:
  static void ParamWriterThunk(void* data, TPgSQLNet* net, int32_t index, TPgSQLItemDesc* desc);
  void ParamWriter(TPgSQLNet* net, int32_t index, TPgSQLItemDesc* desc);
  void WriteParamValue(TPgSQLNet* net, TParamDesc* p, const Variant& v, const TPgSQLItemDesc& desc,
                       const TPgDetectedType& t);
  // The parameter behind the index of a Bind (a batch repeats its parent's
  // parameters row by row) and the row of its value.
  TParamDesc* BindParam(int32_t index, int32_t& row);
  // Texts in parameters without a type of their own go in text form.
  bool IsUntypedText(TParamDesc* p, int32_t row);
  void SetUntypedParamFormats();
  // The format a parameter of the described type goes in.
  uint8_t ParamFormat(const TPgSQLItemDesc& d);
  static uint32_t ParseTypeOID(TParamDesc* param);
  void CountParams();
  // Raises (ELxUsageError) for more parameters than one Bind can carry.
  void CheckBindableParamCount() const;
  // Raises (ELxDataError) for a value larger than the server reads.
  void CheckBindableSize(const TParamDesc* param, const Variant& value) const;
  // After an execution: a COPY that the server started on this statement
  // (not the loader's) is failed and refused with NotSupported.
  void RefuseCopy(TPgSQLProtocol* protocol);
  void PrepareOnServer();
  void UnprepareOnServer();
  void CheckParams();
  void DescribeResult();
  void InternalExecute();
  void ReadOutParams();
  // The parameter that parameter info `index` refers to.
  TParamDesc* InfoParam(int32_t index) const;
  std::string ParamLiteral(TParamDesc* param, int32_t row);
  bool IsSent(const TParamDesc* param) const;
  void AddProcParam(const std::string& name, char mode, uint32_t typeOID);

  TPgSQLConnection* FPgConnection = nullptr;    // not owned
  TPgSQLConnection* FUsedConnection = nullptr;  // FPgConnection or FSeparate
  std::unique_ptr<TPgSQLConnection> FSeparate;
  TPgSQLRecordSet* FRecordSet = nullptr;  // not owned
  int32_t FCommandTimeout = 0;
  bool FOIDAsInt = false;
  bool FTextResults = false;
  bool FParamTypesInParse = false;
  bool FUniqueParamNames = true;
  bool FForcePrepared = false;
  TPgCursor* FOwnCursor = nullptr;      // one reference
  TPgCursor* FCurrentCursor = nullptr;  // FOwnCursor or one reference of a REFCURSOR
  TPgCursor* FNextCursor = nullptr;     // not owned (the parameter's)
  bool FCursorNotFetched = false;
  uint8_t FPrepareMode = 2;
  bool FCopyAllowed = false;
  bool FUnprepared = false;
  int64_t FLastOID = 0;
  int64_t FRowsAffected = 0;
  std::vector<TParamDesc*> FSentParams;  // not owned
  int32_t FSentParamCount = 0;
  int32_t FOutParamCount = 0;
  int32_t FGroupStart = 0;
  int32_t FGroupEnd = 0;
  uint8_t FFetchMode = 0;
  int32_t FBatchRows = 0;  // rows of the last batch text
  // Taken once for the parameters of one Bind (ParamWriter): the session's
  // conversion settings and, per parameter column, the type detected for its
  // description.
  struct TBindType {
    uint32_t TypeOid = 0;
    int32_t TypeModifier = 0;
    bool Valid = false;
    TPgDetectedType Type;
  };
  std::unique_ptr<TPgConvertSettings> FBindSettings;
  TPgSQLCommand* FBindParent = nullptr;  // not owned: the batch's command
  std::vector<TBindType> FBindTypes;
  // Objects that parameters point at (parameters hold no reference).
  void HoldObject(TSharedObject* obj);
  std::vector<TSharedObject*> FHeldObjects;  // one reference each
  // The argument types of a described routine, sent with Parse so that the
  // server calls the overload that was described.
  std::vector<std::pair<TParamDesc*, uint32_t>> FProcTypes;
  std::vector<TParamDesc*> FVariadicParams;  // written as VARIADIC $n
  std::string FProcSchema;  // the routine DescribeProc found
  std::string FProcName;
  bool FProcIsProcedure = false;
  std::string FCommandTag;
  bool FImplicitTransaction = true;
};

// A string literal that the server reads the same whatever
// standard_conforming_strings says (the escape form).
std::string PgSafeLiteral(const std::string& value);

// ---- Record set -------------------------------------------------------------------

// Supplies an existing value object for a complex field of DataType in
// place of a new one (left nil: a new one is made). The record takes over
// the reference handed; an object of another class than the field's is
// released and a new one made instead.
using TPgObjectSupplier = TLxEvent<TSharedObject*& /*object*/, uint16_t /*dataType*/>;

// The rows of a PostgreSQL command in the record store: field descriptors
// from the column descriptions, values from the binary or text form.
class TPgSQLRecordSet : public TLxRecordSet {
 public:
  LX_CLASS(TPgSQLRecordSet, TLxRecordSet)
  TPgSQLRecordSet();
  ~TPgSQLRecordSet() override;

  const TDataClass& GetClass() const override { return TPgSQLDataClass::Instance(); }
  // The PostgreSQL manager of the record set's rules (TPgMapRules).
  TConverterManager* GetConverterManager() const override;
  std::unique_ptr<TLxCommand> CreateCommand() override;
  void SetCommand(TLxCommand* value) override;
  void Prepare() override;
  void Unprepare() override;
  void Open() override;
  bool GetCanReopen() override;
  void InternalInitFieldDescs() override;
  void FetchBlock(PBlockHeader block, bool fetchBack, int32_t& count) override;
  // With CacheLargeObjects (and not DeferLargeObjects) the large objects of
  // the rows are read whole: those of each block as it comes, or, when all
  // rows are fetched at once, those of every row once the last has come.
  void AfterFetchBlock(PBlockHeader block, bool fetchBack) override;
  bool HandleFetchError(const std::exception& e) override;
  void DoBeforeFetch(bool& cancel) override;
  bool IsFieldsEmpty() override;
  bool UnprepareAfterFetch() override { return !FPrepared && !FMoreResults; }
  void ExecCommand(int32_t iters, int32_t offset) override;
  void InternalCreateFieldDescs(bool disableInitFields) override;
  void FetchAll() override;
  bool IsFetchFinished() override;
  bool SetProp(int32_t prop, const Variant& value) override;
  bool GetProp(int32_t prop, Variant& value) const override;
  void CreateComplexField(void* recBuf, TFieldDesc* field) override;
  void FreeComplexField(void* recBuf, TFieldDesc* field) override;
  // The value of a field into the copy's own value object (made when the
  // copy has none, or holds the source's): an edit of the copy leaves the
  // source as it was. A large object stays shared (it is the server's).
  void CopyComplexField(void* source, void* dest, TFieldDesc* field) override;
  bool GetNull(TFieldDesc* field, void* recBuf) override;
  void SetToEnd() override;
  // The PostgreSQL value objects in their own order: numerics by value
  // (-Infinity, the finite values, +Infinity, NaN), dates, times,
  // timestamps and intervals in time, geometric values and geometries by
  // their text; GUIDs by their upper-cased text. A second value given as
  // text or variant is read into the first value's class first.
  int32_t CompareValues(const void* value1, int32_t len1, uint16_t type1, const void* value2, int32_t len2,
                        uint16_t type2, TCompareOptions options, bool fixed) override;
  // Nulls sort last, as the server sorts them.
  TCompareOptions GetSortOptionsMask(const TSortColumn& column) const override;
  // How a key value of a field of DataType is held for a lookup by key:
  // dates, times, timestamps and intervals as VARCHAR of 255 characters,
  // geometric values and geometries as MEMO; false for every other type,
  // whose key values are held as the field holds them.
  static bool GetKeyBufferInfo(uint16_t dataType, uint16_t& keyType, std::string& typeName, int32_t& length,
                               int32_t& length2);

  TPgSQLCommand* GetPgCommand() const { return static_cast<TPgSQLCommand*>(GetCommand()); }
  bool GetWithHold() const { return FWithHold; }
  bool GetOpening() const { return FOpening; }
  bool GetExtInfoRequested() const { return FFieldOrigins || FFieldDefaults || FFieldKeys != 0; }
  uint8_t GetExtInfoState() const { return FExtInfoState; }
  // The object of a complex field of a record (nil when none).
  TSharedObject* GetFieldObject(TFieldDesc* field, void* recBuf);
  // The rows a partial fetch reads ahead with each block (property 48): none
  // when it is negative, it when positive, else the rows per fetch, at most
  // 50.
  int32_t GetPrefetchSize() const;
  // Rows read ahead into the statement's stream and not yet in the store,
  // and whether the server is asked for more after them.
  int32_t GetRowsInStream() const { return FRowsInStream; }
  bool GetMoreAfterStream() const { return FMoreAfterStream; }
  // Runs the command again (rows of a new result) keeping the settings.
  void AttachResultCursor();

  TPgObjectSupplier ObjectSupplier;

  // Columns of type timestamp (without time zone) are held as TPgTimeStamp
  // objects, which tell the infinities from real values, instead of SQL
  // timestamp records; off by default.
  void SetTimeStampAsObjects(bool value) { FTimeStampAsObjects = value; }

  // ---- extended field information
  std::string BuildExtFieldsInfoSQL(bool identitySupported, bool anySupported);
  void OpenExtFieldsInfo();
  void ApplyExtFieldsInfo();
  void FinishExtFieldsInfo();

 protected:
  void InternalOpen(bool disableInitFields) override;
  void InternalClose() override;

 private:
  static void ReadFieldThunk(void* data, TPgBufferProvider* provider, int32_t size, int32_t fieldIndex,
                             int32_t rowIndex, void* param);
  void ReadFieldValue(TPgBufferProvider* provider, int32_t size, int32_t fieldIndex, int32_t rowIndex,
                      PBlockHeader block);
  void Describe();
  // A partial fetch outside a transaction on the own connection: all rows
  // are read into the statement's stream by the engine's row reader.
  bool UseBackgroundReader();
  void SetFieldType(TPgSQLFieldDesc& field, const TPgSQLItemDesc& column);
  TPgDetectOptions DetectOptions();
  void RaiseDeferredValueError();
  void ApplyRows(TLxRecordSet& info);
  // Reads the large objects not yet loaded of the block's records, or of
  // every record when block is nil.
  void CacheLargeObjects(PBlockHeader block);
  // Reads the rows the engine delivers now for the statement into its
  // stream (emptied first); owed is what the round of rows still had to
  // give, so that a shorter read tells the end of the rows.
  void ReadAhead(TPgSQLProtocol* p, TPgSQLStatement* st, int32_t owed);

  TPgCursor* FStatementCursor = nullptr;  // not owned
  std::vector<int32_t> FFieldMap;
  bool FExecuting = false;
  // The describe step ran the statement: the open that reads its rows
  // reports that execution.
  bool FExecutedByDescribe = false;
  uint8_t FExtInfoState = 0;
  std::unique_ptr<TLxRecordSet> FExtInfoRecordSet;
  bool FFirstFetch = false;
  int32_t FPrefetchRows = 0;
  int32_t FRowsInStream = 0;
  bool FMoreAfterStream = true;
  // The blocks of a partial fetch come through the read-ahead stream.
  bool FReadAhead = false;
  bool FCacheLargeObjects = false;
  bool FDeferLargeObjects = false;
  bool FCursorAsString = false;
  bool FDefaultStringLength = false;
  bool FTimeStampAsObjects = false;
  bool FWithHold = false;
  bool FEof = false;
  bool FOpening = false;
  TPgConvertSettings FSettings;
  int32_t FLastRow = -1;
  // The first value of a fetch that its text form could not be read into
  // the field's type from; raised once the rows of the fetch are read, so
  // that the session stays in step.
  std::exception_ptr FDeferredValueError;
  bool FMoreResults = false;
  bool FUseReader = false;
  // How each column of the result is read into a record, worked out once
  // per block from the field descriptors (FieldMap order).
  struct TColumnRead {
    TPgSQLFieldDesc* Field = nullptr;  // nullptr: the column has no field
    uint16_t DataType = 0;
    bool HoldsObject = false;  // the slot holds a value object
    bool HeapString = false;   // the value goes to the string heap
    bool Trim = false;
    TPgReadValue* Read = nullptr;  // the reader of the column's form (PgDataTypeReaders)
    TPgBinaryConverter::TInPlaceKind InPlace = TPgBinaryConverter::ipNone;
    int32_t InPlaceSize = -1;  // -1: any size
    // Where an in-place value goes in the record: its slot, its length word
    // (-1: none) and its null indicator.
    int32_t DataOffset = 0;
    int32_t LengthOffset = -1;
    int32_t IndicatorOffset = 0;
  };
  // Decodes a value of an in-place column of the record rec when its bytes
  // are all in memory; False (nothing read) otherwise.
  [[nodiscard]] static bool ReadInPlace(const TColumnRead& r, TPgBufferProvider* provider, int32_t size,
                                        uint8_t* rec) {
    if (r.InPlace == TPgBinaryConverter::ipNone || (r.InPlaceSize >= 0 && r.InPlaceSize != size)) return false;
    const uint8_t* p = provider->TryReadInPlace(size);
    if (!p) return false;
    TPgBinaryConverter::InPlaceToValue(r.InPlace, p, size, rec + r.DataOffset);
    if (r.LengthOffset >= 0) WriteSlotWord(rec + r.LengthOffset, static_cast<uint16_t>(size < 65535 ? size : 65535));
    rec[r.IndicatorOffset] = 0;
    return true;
  }
  std::vector<TColumnRead> FColumnReads;
  uint8_t* FLastRec = nullptr;  // the record of FLastRow
  // The fields whose slots get a value or an empty slot of their own in
  // every new record (CreateComplexFields).
  std::vector<TFieldDesc*> FComplexFields;
  void PrepareColumnReads();
  void CreateRecordValues(uint8_t* rec);
};
