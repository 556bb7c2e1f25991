// The PostgreSQL classes of the access layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/LxAccess.h"
#include "core/MemData.h"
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
  LX_CLASS(EAbort, Exception)
  EAbort() : Exception("Operation aborted") {}
};

class TPgSQLProtocol;
class TPgErrors;
class EPgError;
class TPgSQLConnection;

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
// Until the driver's command exists, the connection runs its own statements
// (client encoding, search path, session settings, the transaction's
// statements) as simple queries straight on the engine, under its lock.
class TPgSQLConnection : public TLxConnection {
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
  void InitCommandProp(TLxCommand& command) override;
  void InitRecordSetProp(TLxRecordSet& recordSet) override;
  // Code 35 would give a composite row (not in this build yet); any other
  // code raises "Invalid object type".
  void CreateObject(uint16_t dataType) override;
  void Connect(const std::string& connectString) override;
  void Disconnect() override;
  void Ping() override;
  void Assign(const TLxConnection& source) override;
  void AssignConnect(TLxConnection* source) override;
  void SetServer(const std::string& value) override;
  // Never raises: a failed round trip clears IsValid.
  bool CheckIsValid() override;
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
  // The server's transaction status of the last ReadyForQuery: 'I' idle,
  // 'T' in a transaction, 'E' in a failed transaction; 0 when unknown (not
  // connected, or protocol 2.0, which does not report it).
  char GetTransactionStatus() const;
  // True while the server holds a transaction open (the last ReadyForQuery
  // said 'T' or 'E'); under protocol 2.0 as the transaction statements left
  // it.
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

  // ---- statements of the connection itself (simple queries on the engine)
  // Runs sql; server errors pass through ProcessError. Answers the command
  // tag of the last statement.
  std::string ExecuteInternal(const std::string& sql);
  // The first column of the first row as text ("" when there is no row).
  std::string QueryValue(const std::string& sql);

  // ---- the spare connection
  std::unique_ptr<TPgSQLConnection> GetSpareConnection();
  void ReleaseSpareConnection(std::unique_ptr<TPgSQLConnection>& connection);
  void SetSpareFactory(TPgConnectionFactory factory, void* data) {
    FSpareFactory = factory;
    FSpareFactoryData = data;
  }
  bool HasSpareConnection() const { return FSpareConnection != nullptr; }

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
  int32_t FBCDPrecision = 0;
  int32_t FBCDScale = 0;
  TIPVersion FIPVersion = ivIPv4;
  int64_t FValue35 = 0;
  bool FMultipleConnections = true;
  std::unique_ptr<TPgSQLConnection> FSpareConnection;
  Encoding* FEncoding = nullptr;  // not owned
  TPgConnectionFactory FSpareFactory = nullptr;
  void* FSpareFactoryData = nullptr;
};

// The transaction of a PostgreSQL connection: BEGIN with the isolation level,
// COMMIT, ROLLBACK and savepoints on the first connection of its list.
// Active follows the server's transaction status where the protocol
// reports it.
class TPgSQLTransaction : public TLxTransaction {
  LX_CLASS(TPgSQLTransaction, TLxTransaction)
  TPgSQLTransaction() = default;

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
