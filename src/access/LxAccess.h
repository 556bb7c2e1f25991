// The abstract data-access layer: property codes, the SQL dialect object with
// table and column information, parameter descriptors, the abstract
// transaction and the abstract connection with its companions.
//
// Class references become factories: a connection is made by NewConnection
// (constructor, then Init); the classes of its companions are answered by
// virtual factory methods. Constructors never call virtual functions, and a
// driver's most-derived destructor calls Disconnect.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/CLRClasses.h"
#include "core/LxParser.h"
#include "core/LxTypes.h"
#include "core/MemData.h"
#include "datatypemap/LxDataTypeMap.h"
#include "platform/Delegate.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "platform/Variant.h"
#include "transport/LxVio.h"

// ---- Property codes ---------------------------------------------------------

constexpr int32_t prUsername = 1;
constexpr int32_t prPassword = 2;
constexpr int32_t prServer = 3;
constexpr int32_t prConnectionTimeout = 4;
constexpr int32_t prAutoCommit = 5;
constexpr int32_t prRebuildParams = 7;
constexpr int32_t prRowsAffected = 9;
constexpr int32_t prUniDirectional = 10;
constexpr int32_t prFetchRows = 11;
constexpr int32_t prFetchAll = 12;
constexpr int32_t prAllowLongStrings = 14;
constexpr int32_t prNoExtStrings = 15;
constexpr int32_t prConvertLineBreaks = 16;
constexpr int32_t prIndexFieldNames = 17;
constexpr int32_t prCode19 = 19;
constexpr int32_t prNoParamParsing = 20;
constexpr int32_t prQuoteNames = 21;
constexpr int32_t prIsolationLevel = 22;
constexpr int32_t prReadOnly = 23;
constexpr int32_t prDatabase = 24;
constexpr int32_t prPort = 25;
constexpr int32_t prCode26 = 26;
constexpr int32_t prNumericAsBCD = 27;
constexpr int32_t prNumericAsFMTBCD = 28;
constexpr int32_t prCode29 = 29;
constexpr int32_t prCode30 = 30;
constexpr int32_t prCode31 = 31;
constexpr int32_t prIsReturning = 32;
constexpr int32_t prLockFetchAll = 33;
constexpr int32_t prDefaultSortOption = 34;
constexpr int32_t prLastInsertId = 35;
constexpr int32_t prFieldOrigins = 37;
constexpr int32_t prFieldDefaults = 38;
constexpr int32_t prFieldKeys = 39;
constexpr int32_t prCode40 = 40;
constexpr int32_t prCode41 = 41;
constexpr int32_t prCode42 = 42;
constexpr int32_t prMultipleConnections = 46;
constexpr int32_t prUuidWithBraces = 47;
constexpr int32_t prCode48 = 48;
constexpr int32_t prUseHttp = 50;
constexpr int32_t prHttpUrl = 51;
constexpr int32_t prHttpUsername = 52;
constexpr int32_t prHttpPassword = 53;
constexpr int32_t prHttpTrustServerCertificate = 54;
constexpr int32_t prProxyHostname = 55;
constexpr int32_t prProxyPort = 56;
constexpr int32_t prProxyUsername = 57;
constexpr int32_t prProxyPassword = 58;
constexpr int32_t prProxySocksVersion = 59;
constexpr int32_t prProxyResolveDNS = 60;
constexpr int32_t prSSLEnabled = 61;
constexpr int32_t prSSLCA = 62;
constexpr int32_t prSSLCert = 63;
constexpr int32_t prSSLKey = 64;
constexpr int32_t prSSLCipher = 65;
constexpr int32_t prSSLIgnoreServerCertificateValidity = 66;
constexpr int32_t prSSLIgnoreServerCertificateConstraints = 67;
constexpr int32_t prSSLTrustServerCertificate = 68;
constexpr int32_t prSSLIgnoreServerCertificateInsecurity = 69;
constexpr int32_t prIPVersion = 80;
constexpr int32_t prCode81 = 81;
constexpr int32_t prCode82 = 82;
constexpr int32_t prKeyFields = 83;
constexpr int32_t prUpdatingTable = 84;
constexpr int32_t prCode86 = 86;
constexpr int32_t prCode87 = 87;
constexpr int32_t prBatchRowsAffected = 88;
constexpr int32_t prCode89 = 89;
constexpr int32_t prUseUnicode = 90;
constexpr int32_t prTrackChangedFields = 91;
constexpr int32_t prCode92 = 92;
constexpr int32_t prBatchIters = 93;
constexpr int32_t prBatchOffset = 94;
constexpr int32_t prCode95 = 95;
constexpr int32_t prTimeKind = 97;

// The internal check of a code that a class neither sets nor answers: raises
// EAssertionFailed whose message is the code in decimal.
[[noreturn]] void UnknownPropCode(int32_t prop, const char* file, int line);
#define LX_UNKNOWN_PROP(prop) ::UnknownPropCode((prop), __FILE__, __LINE__)

// True for the generic codes that carry a secret (passwords).
bool IsSecretPropCode(int32_t prop);

// Message texts of the access layer.
extern const char* const SNotInTransaction;        // "Can't perform operation on inactive transaction"
extern const char* const SOperationNotSupported;   // "Operation is not supported by the database"
extern const char* const SInvalidIndex;            // "Array index out of range"
extern const char* const SCantEncryptDataType;     // "Data type can't be encrypted: %s"
extern const char* const SDTCNotSupported;         // "MS DTC transactions not supported"
extern const char* const SListIndexOutOfBounds;    // "List index (%d) out of bounds"
extern const char* const SInvalidArrayValue;       // "Invalid array value"

// An event: an object and a function called with it; empty by default and
// comparable. Of<T, &T::Method>(obj) binds a member function.
template <class... Args>
using TLxEvent = TDelegate<void, Args...>;

// ---- SQL information --------------------------------------------------------

class TLxTablesInfo;

// One table of a query: name, alias and its position in the owner.
class TLxTableInfo : public TObject {
 public:
  LX_CLASS(TLxTableInfo, TObject)
  explicit TLxTableInfo(TLxTablesInfo* owner) : FOwner(owner) {}

  // The table name; drivers may add more.
  virtual void GetTableNameFull(std::string& name) const { name = FTableName; }

  TLxTablesInfo* GetOwner() const { return FOwner; }
  int32_t GetIndex() const { return FIndex; }
  void SetIndex(int32_t value) { FIndex = value; }
  const std::string& GetTableName() const { return FTableName; }
  void SetTableName(const std::string& value);
  const std::string& GetTableAlias() const { return FTableAlias; }
  void SetTableAlias(const std::string& value);
  uint8_t GetFlag() const { return FFlag; }
  void SetFlag(uint8_t value) { FFlag = value; }

 private:
  TLxTablesInfo* FOwner;  // not owned
  int32_t FIndex = -1;
  std::string FTableName;
  std::string FTableAlias;
  uint8_t FFlag = 0;
};

// The class of table-information items: makes one for an owner.
using TLxTableInfoClass = std::unique_ptr<TLxTableInfo> (*)(TLxTablesInfo* owner);
std::unique_ptr<TLxTableInfo> NewLxTableInfo(TLxTablesInfo* owner);

// The tables of a query, looked up by name or alias.
class TLxTablesInfo : public TObject {
 public:
  LX_CLASS(TLxTablesInfo, TObject)
  explicit TLxTablesInfo(TLxTableInfoClass tableInfoClass = &NewLxTableInfo);
  ~TLxTablesInfo() override;
  TLxTablesInfo(const TLxTablesInfo&) = delete;
  TLxTablesInfo& operator=(const TLxTablesInfo&) = delete;

  virtual void BeginUpdate() { ++FUpdateCount; }
  virtual void EndUpdate();

  TLxTableInfo* AddNew();
  void Clear();
  int32_t GetCount() const { return static_cast<int32_t>(FItems.size()); }
  // Raises "List index (%d) out of bounds" outside 0..Count-1.
  TLxTableInfo* GetItem(int32_t index) const;
  bool GetCaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value) { FCaseSensitive = value; }
  int32_t IndexOfName(const std::string& name) const;
  int32_t IndexOfAlias(const std::string& alias) const;
  // The first item with Name and Alias, or (aliasRequired False) with Name
  // and no alias; nullptr when none.
  TLxTableInfo* FindByNameAndAlias(const std::string& name, const std::string& alias, bool aliasRequired) const;
  int32_t GetUpdateCount() const { return FUpdateCount; }
  TLxTableInfoClass GetTableInfoClass() const { return FTableInfoClass; }

 private:
  friend class TLxTableInfo;
  bool SameName(const std::string& a, const std::string& b) const;
  void Changed() {}
  bool FCaseSensitive = false;
  std::vector<std::unique_ptr<TLxTableInfo>> FItems;
  int32_t FUpdateCount = 0;
  TLxTableInfoClass FTableInfoClass;
};

// One item of a select list: a column (Name, Table) or an expression (Expr).
class TLxColumnInfo : public TObject {
 public:
  LX_CLASS(TLxColumnInfo, TObject)
  TLxColumnInfo() = default;
  std::string Name;
  std::string Table;
  int32_t TableIndex = -1;
  std::string Expr;
  std::string Alias;
  uint8_t Flag = 0;
};

class TLxColumnsInfo : public TLxObjectList {
 public:
  LX_CLASS(TLxColumnsInfo, TLxObjectList)
  TLxColumnsInfo() = default;
  TLxColumnInfo* GetItem(int32_t index) const { return static_cast<TLxColumnInfo*>(GetObject(index)); }
};

// Identifier case codes.
constexpr uint8_t icUpper = 0;
constexpr uint8_t icLower = 1;
constexpr uint8_t icMixed = 2;

// The SQL dialect: quotes, unquotes, normalises and splits names, and reads
// the table list and select list of a query. Keeps no mutable state.
//
// Quoted names follow the SQL rule: a right quote inside a quoted name is
// doubled. Quoting doubles it, unquoting halves it again, and a text counts
// as quoted only when it is one well-formed quoted name.
class TSQLInfo : public TObject {
 public:
  LX_CLASS(TSQLInfo, TObject)
  explicit TSQLInfo(TSQLParserClass parserClass) : FParserClass(parserClass) {}

  virtual void AdjustLexem(TSQLParser& parser, int32_t& code, std::string& lexem) const;
  virtual bool FirstCharNeedsQuote(char ch, uint8_t identCase) const;
  virtual bool CharNeedsQuote(char ch, uint8_t identCase) const;
  virtual bool AliasKeywordAllowed() const { return true; }
  virtual bool OnlyKeywordAllowed() const { return false; }
  virtual void AdjustTableName(TSQLParser& parser, int32_t& code, std::string& name, std::string& lexem) const;
  virtual char LeftQuote() const { return '"'; }
  virtual char RightQuote() const { return '"'; }
  virtual uint8_t IdentCase() const { return icMixed; }
  // Whether parameter names may be written quoted (":\"a b\"").
  virtual bool QuotedParamNamesAllowed() const { return true; }
  virtual char ParamPrefix() const { return ':'; }
  virtual bool IsDialectStatement(int32_t /*code*/) const { return false; }
  virtual bool IsReturningSupported() const { return false; }
  virtual void QuoteWith(const std::string& name, char left, char right, std::string& result) const;
  virtual void UnQuote(const std::string& name, std::string& result) const;
  virtual bool IsQuoted(const std::string& name) const;
  virtual bool QuotesNeeded(const std::string& name) const;
  virtual void NormalizeName(const std::string& name, bool quoteNames, bool unquote, std::string& result) const;
  virtual void NormalizeNameEx(const std::string& name, char left, char right, bool quoteNames, bool unquote,
                               std::string& result) const;
  // parts[0] is the last part of the name, parts[1] the one before, parts[2]
  // the one before that; parts[3] stays empty; further parts are dropped.
  virtual void SplitObjectName(const std::string& name, std::vector<std::string>& parts) const;
  virtual void ParseTablesInfo(const std::string& sql, TLxTablesInfo& tablesInfo) const;
  virtual void ParseColumnsInfo(const std::string& sql, TLxColumnsInfo& columnsInfo) const;
  virtual void NamesFromList(const std::vector<std::string>& list, bool normalize, std::string& result,
                             const std::string& separator = ";") const;
  virtual void NamesToList(const std::string& text, std::vector<std::string>& list, bool normalize) const;

  void Quote(const std::string& name, std::string& result) const { QuoteWith(name, LeftQuote(), RightQuote(), result); }
  void QuoteIfNeed(const std::string& name, std::string& result) const;
  static void QuoteStringLiteral(const std::string& value, std::string& result);

  // Convenience forms answering the result.
  std::string Quote(const std::string& name) const;
  std::string UnQuote(const std::string& name) const;
  std::string NormalizeName(const std::string& name, bool quoteNames = false, bool unquote = false) const;

  TSQLParserClass GetParserClass() const { return FParserClass; }

 protected:
  bool IsQuotedWith(const std::string& name, char left, char right) const;
  void UnQuoteWith(const std::string& name, char left, char right, std::string& result) const;
  void ParseTableList(TSQLParser& parser, TLxTablesInfo& tablesInfo, bool outermost) const;

 private:
  TSQLParserClass FParserClass;  // may be null when only names are handled
};

// The library-wide default dialect (generic SQL lexer).
TSQLInfo& DefaultSQLInfo();

// ---- Field descriptors and value mapping ------------------------------------

// An encryption or decryption handler of value encryption (access/
// LxEncryption.h): turns size bytes at data, of the kind typeCode says, into
// result, and leaves the length of result in size (0 when it did nothing).
using TValueCryptHandler =
    TLxEvent<const void* /*data*/, uint16_t /*typeCode*/, Variant& /*result*/, int32_t& /*size*/>;

// The field descriptor of access-layer record sets: the column's database
// type, the map rule that applies and the converter to the mapped type.
class TLxFieldDesc : public TFieldDesc {
 public:
  LX_CLASS(TLxFieldDesc, TFieldDesc)
  explicit TLxFieldDesc(const TDataClass& recordSetClass) : TFieldDesc(recordSetClass) {}

  // The mapped length and type while a converter is attached.
  uint16_t GetLength() const override;
  uint16_t GetDataType() const override;
  TFieldDesc* Create(const TDataClass& recordSetClass) const override;
  // Raises EAssertionFailed when source is no TLxFieldDesc.
  void Assign(const TFieldDesc& source) override;
  virtual void SetReadOnlyForTable(bool value, const TLxTableInfo* table);
  // The actual name, quoted when always or when it needs quotes (cached).
  virtual void GetQuotedName(const TSQLInfo& sqlInfo, bool always, std::string& name);

  uint16_t DBType = 0;
  int32_t DBLength = 0;
  int32_t DBScale = 0;
  TMapRule* MapRule = nullptr;              // not owned
  int32_t MappedLength = -1;
  int32_t MappedScale = -1;
  bool MappedHasLength = false;
  TOnDemandConverter* Converter = nullptr;  // not owned
  TLxTableInfo* TableInfo = nullptr;        // not owned
  std::string Expression;
  // The handlers of an encrypted column (both empty for a plain one): the
  // parameters that write the column encrypt through Encryptor, and the
  // record set decrypts the fetched values through Decryptor.
  TValueCryptHandler Encryptor;
  TValueCryptHandler Decryptor;

 private:
  std::string FQuotedName[2];  // [always]
  bool FQuotedNameMade[2] = {false, false};
};

// The record-set class of access-layer record sets: TLxFieldDesc descriptors.
class TLxDataClass : public TDataClass {
 public:
  TFieldDesc* CreateFieldDesc() const override { return new TLxFieldDesc(*this); }
  static const TLxDataClass& Instance();
};

// The rule for a column: by name in own, by name in connection, by type in
// own, by type in connection (either list may be nullptr); nullptr when none.
TLxMapRule* FindMapRule(const TLxMapRules* own, const TLxMapRules* connection, const std::string& fieldName,
                        uint16_t dbType, int32_t dbLength, int32_t dbScale);
// The converter from dataType to the rule's type; nullptr (and rule nullptr) when
// no rule applies or the rule asks for the stored form itself.
TOnDemandConverter* GetOnDemandConverter(const TConverterManager& manager, const TLxMapRules* own,
                                         const TLxMapRules* connection, const std::string& fieldName,
                                         uint16_t dataType, TLxMapRule*& rule, int32_t dbLength, int32_t dbScale,
                                         uint16_t dbType);
// The fetch converter from the column's database type to the type of the
// rule that applies; nullptr when no rule applies.
TFetchConverter* GetFetchConverter(const TConverterManager& manager, const TLxMapRules* own,
                                   const TLxMapRules* connection, const std::string& fieldName, uint16_t dbType,
                                   int32_t dbLength, int32_t dbScale);
// Attaches the rule and converter that apply to a field, with its mapped
// length and scale.
void MapFieldDesc(TLxFieldDesc& field, const TConverterManager& manager, const TLxMapRules* own,
                  const TLxMapRules* connection);

// ---- Parameter descriptors --------------------------------------------------

// The cell of a parameter's array form: the slot holding a one-dimensional
// safe array of variants (low bound 0). A variant of type varArray | varByRef
// | varVariant (0x600C) points at it, so the platform's variant functions read
// it as the by-reference variant array it is.
using TParamArrayCell = TVarArray*;
constexpr TVarType varParamArray = varArray | varByRef | varVariant;
// A new cell with `count` empty variants (count >= 0); the caller owns it.
TParamArrayCell* NewParamArrayCell(int32_t count);
// Frees a cell made by NewParamArrayCell (or handed over to a descriptor).
void FreeParamArrayCell(TParamArrayCell* cell);
// The number of rows of a cell; raises "Invalid array value" for a cell that
// does not hold a one-dimensional array of variants.
int32_t ParamArrayCellCount(const TParamArrayCell* cell);
// A variant in array form pointing at the cell (not owning it).
Variant ParamArrayCellToVariant(TParamArrayCell* cell);

// Encrypts size bytes at data into result and leaves the length of result in
// size, or 0 when it did not encrypt.
using TParamEncryptor = TValueCryptHandler;

class TParamDescs;

class TLxConnection;
class TValueEncryptor;

class TParamDesc : public TObject {
 public:
  LX_CLASS(TParamDesc, TObject)
  TParamDesc();
  ~TParamDesc() override;
  TParamDesc(const TParamDesc&) = delete;
  TParamDesc& operator=(const TParamDesc&) = delete;

  virtual void AllocArrayValue();
  virtual void FreeArrayValue();
  virtual bool GetItemNull(int32_t index) const;
  virtual void SetItemNull(int32_t index, bool value);
  virtual TSharedObject* GetItemObject(int32_t index) const;
  virtual void SetItemObject(int32_t index, TSharedObject* obj);
  virtual void GetItemValue(int32_t index, Variant& value) const;
  virtual void SetItemValue(int32_t index, const Variant& value);
  virtual void Assign(const TParamDesc& source);
  virtual void Clear();
  virtual int32_t GetBaseSize() const { return 0; }
  virtual int32_t GetConnectionSize(TLxConnection& connection) const;
  virtual void SetDataType(uint16_t value);
  virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
  virtual void SetParamType(uint8_t value) { FParamType = value; }
  virtual void SetArraySize(int32_t value);
  virtual void SetSize(int32_t value);
  virtual void GetValue(Variant& value) const { value = FValue; }
  virtual void SetValue(const Variant& value);
  // Takes the cell over (nullptr: an empty array).
  virtual void SetArrayValue(TParamArrayCell* cell);
  virtual void SetArrayValueRef(TParamArrayCell* cell) { SetArrayValue(cell); }
  virtual Variant* GetItemPtr(int32_t index);
  virtual void CreateObjects();
  virtual void FreeObjects();
  virtual bool IsObjectDataType() const;
  virtual TSharedObject* GetObject() const;
  virtual void SetObject(TSharedObject* obj);
  virtual bool GetNull() const { return FIsNull; }
  virtual void SetNull(bool value);
  virtual void SetValueFlag(bool value) { FValueFlag = value; }
  virtual bool GetFieldFlag() const { return FFieldFlag; }
  virtual void SetFieldFlag(bool value) { FFieldFlag = value; }
  virtual bool GetExtraFlag1() const { return false; }
  virtual bool GetExtraFlag2() const { return false; }

  const std::string& GetName() const { return FName; }
  // A rename drops the name index of the list that holds the descriptor.
  void SetName(const std::string& value);
  uint16_t GetDataType() const { return FDataType; }
  uint16_t GetSubDataType() const { return FSubDataType; }
  uint8_t GetParamType() const { return FParamType; }
  int32_t GetArraySize() const { return FArraySize; }
  int32_t GetSize() const { return FSize; }
  bool GetValueFlag() const { return FValueFlag; }
  bool GetKeyFlag() const { return FKeyFlag; }
  void SetKeyFlag(bool value) { FKeyFlag = value; }
  void SetEncryptor(TParamEncryptor handler) { FEncryptor = handler; }
  TParamEncryptor GetEncryptor() const { return FEncryptor; }
  TSharedObject* GetParamObject() const { return FParamObject; }
  // The raw value (array form: a variant of type varParamArray).
  const Variant& GetRawValue() const { return FValue; }

 protected:
  Variant EncryptValue(uint16_t dataType, const Variant& value);
  TBlob* EncryptBlob(uint16_t dataType, TBlob* blob);
  void CheckIndex(int32_t index) const;
  // Drops the array form (and its rows) before a scalar or object value is
  // stored.
  void LeaveArrayForm();
  bool IsArrayForm() const { return FValue.VType() == varParamArray; }
  TParamArrayCell* Cell() const { return static_cast<TParamArrayCell*>(FValue.Data().VPointer); }
  Variant* Row(int32_t index) const;
  TBlob* NewParamBlob() const;

  std::string FName;
  friend class TParamDescs;
  TParamDescs* FOwnerList = nullptr;  // the list that holds it (not owned)
  uint16_t FDataType = 0;
  uint16_t FSubDataType = 0;
  uint8_t FParamType = 0;
  int32_t FSize = 0;
  Variant FValue;
  bool FIsNull = true;
  bool FValueFlag = true;
  bool FKeyFlag = false;
  bool FFieldFlag = false;
  TSharedObject* FParamObject = nullptr;  // one reference
  int32_t FArraySize = 1;
  TParamEncryptor FEncryptor;
  TBlob* FEncryptedBlob = nullptr;  // one reference
};

// The parameters of a command (owns them).
class TParamDescs : public TLxObjectList {
 public:
  LX_CLASS(TParamDescs, TLxObjectList)
  TParamDescs() = default;
  ~TParamDescs() override { Clear(); }
  TParamDesc* GetItem(int32_t index) const { return static_cast<TParamDesc*>(GetObject(index)); }
  // The first parameter whose name equals `name` ignoring case; -1 / nullptr.
  // Long lists are searched through an index of the names (see FIndex), so
  // that binding thousands of parameters by name costs linear time.
  int32_t FindParamIndex(const std::string& name) const;
  TParamDesc* FindParam(const std::string& name) const;
  // The list's own order changes drop the index too.
  void Exchange(int32_t index1, int32_t index2) {
    TLxObjectList::Exchange(index1, index2);
    DropIndex();
  }
  void Move(int32_t curIndex, int32_t newIndex) {
    TLxObjectList::Move(curIndex, newIndex);
    DropIndex();
  }
  void Sort(const std::function<int(void*, void*)>& compare) {
    TLxObjectList::Sort(compare);
    DropIndex();
  }

 protected:
  void Notify(void* item, TListNotification action) override;

 private:
  friend class TParamDesc;
  void DropIndex() const;
  // Upper-case name -> the first index with it; made on first use and
  // dropped by any change of the list or of the name of one of its
  // parameters.
  mutable std::mutex FIndexLock;  // guards the index
  mutable std::unordered_map<std::string, int32_t> FIndex;
  mutable bool FIndexValid = false;
};

// ---- Transaction ------------------------------------------------------------

// The connections of a transaction (not owned).
class TLxConnections : public TList {
 public:
  LX_CLASS(TLxConnections, TList)
  TLxConnections() = default;
  TLxConnection* GetItem(int32_t index) const { return static_cast<TLxConnection*>(Get(index)); }
};

class TLxTransaction : public TObject {
 public:
  LX_CLASS(TLxTransaction, TObject)
  TLxTransaction() = default;
  TLxTransaction(const TLxTransaction&) = delete;
  TLxTransaction& operator=(const TLxTransaction&) = delete;

  virtual bool AddConnection(TLxConnection* connection);
  virtual bool RemoveConnection(TLxConnection* connection);
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual bool GetProp(int32_t prop, Variant& value) const;
  virtual bool GetActive() const { return FActive; }
  virtual bool GetInTransaction() const { return GetActive(); }
  virtual void AssignConnect(const TLxTransaction& source);
  // A driver overrides these three; the base fails an internal check.
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();
  virtual int64_t GetTransactionId() const { return 0; }
  virtual void UnsupportedOperation1();
  virtual void UnsupportedOperation2();
  virtual void Savepoint(const std::string& name);
  virtual void ReleaseSavepoint(const std::string& name);
  virtual void RollbackToSavepoint(const std::string& name);
  // Marks the transaction closed without telling the server.
  virtual void Reset() { FActive = false; }
  virtual bool GetExtraFlag() const { return false; }

  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }
  // Raises "Can't perform operation on inactive transaction".
  void CheckActive() const;

  TLxConnections& GetConnections() { return FConnections; }
  const TLxConnections& GetConnections() const { return FConnections; }
  uint8_t GetIsolationLevel() const { return FIsolationLevel; }
  bool GetReadOnly() const { return FReadOnly; }
  bool GetNativeTransaction() const { return FNativeTransaction; }

 protected:
  TCriticalSection FLock;
  bool FActive = false;
  TLxConnections FConnections;
  uint8_t FIsolationLevel = 0;
  bool FReadOnly = false;
  bool FNativeTransaction = true;
};

// ---- Command and record set (the parts a connection drives) -----------------

// One marker that a command or the SQL generator wrote.
class TMvParamInfo : public TObject {
 public:
  LX_CLASS(TMvParamInfo, TObject)
  TMvParamInfo() = default;
  void Assign(const TMvParamInfo& source) { *this = source; }

  TFieldDesc* Field = nullptr;         // not owned
  bool Old = false;                    // the field's old value
  std::string ParamName;
  uint8_t ParamType = 0;
  TParamDesc* ParamRef = nullptr;      // not owned
  AnsiStringBuilder* SB = nullptr;     // not owned
  int32_t StartPosition = 0;           // 1-based, in SB
  int32_t EndPosition = 0;             // 1-based, just behind the marker

 private:
  TMvParamInfo(const TMvParamInfo&) = default;
  TMvParamInfo& operator=(const TMvParamInfo&) = default;
};

class TMvParamsInfo : public TLxObjectList {
 public:
  LX_CLASS(TMvParamsInfo, TLxObjectList)
  TMvParamsInfo() = default;
  TMvParamInfo* GetItem(int32_t index) const { return static_cast<TMvParamInfo*>(GetObject(index)); }
  TMvParamInfo* AddItem() {
    auto* item = new TMvParamInfo();
    AddObject(item);
    return item;
  }
};

// Statement types.
constexpr uint8_t stUnknown = 0;
constexpr uint8_t stOther = 1;
constexpr uint8_t stSelect = 2;
constexpr uint8_t stDialectStatement = 3;
constexpr uint8_t stInsert = 4;
constexpr uint8_t stUpdate = 5;
constexpr uint8_t stDelete = 6;
constexpr uint8_t stInsertReturning = 7;
constexpr uint8_t stUpdateReturning = 8;
constexpr uint8_t stSelectNoFrom = 13;
constexpr uint8_t stSelectInto = 14;

// Cursor states.
constexpr uint8_t csInactive = 0;
constexpr uint8_t csPrepared = 3;
constexpr uint8_t csExecuted = 7;
constexpr uint8_t csFetching = 8;
constexpr uint8_t csFetchingAll = 9;
constexpr uint8_t csFetched = 10;

extern const char* const SNotBatchSQL;          // "The SQL statement is not allowable for a bulk operation"
extern const char* const SInvalidBatchParams;   // "Invalid batch parameters count"

using TLxBatchDoneEvent = TLxEvent<bool /*success*/>;

// The abstract SQL command: text, final text with "?" markers, parameters,
// statement type, execution and array batches.
class TLxCommand : public TObject {
 public:
  LX_CLASS(TLxCommand, TObject)
  TLxCommand();
  ~TLxCommand() override;
  TLxCommand(const TLxCommand&) = delete;
  TLxCommand& operator=(const TLxCommand&) = delete;

  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo() { return std::make_unique<TSQLInfo>(GetParserClass()); }
  // Called after each marker written; nothing in the base.
  virtual void ParamMarkerWritten(AnsiStringBuilder& builder, TSQLParser& parser, TParamDesc* param);
  // True keeps the marker as plain text.
  virtual bool SkipParamMarker(int32_t /*code*/, int32_t /*prevCode*/) { return false; }
  virtual void CreateBatchCommand();
  virtual void GetFinalSQL(int32_t iters, int32_t offset, std::string& text);
  // Rows sent per pass of a batch.
  virtual int32_t GetBatchIters(int32_t iters) { return iters; }
  virtual bool NeedBatchTransaction() { return false; }
  virtual bool NeedBatchSavepoint() { return false; }
  virtual void InternalExecuteBatch(int32_t iters, int32_t offset);
  // The class functions of a command class.
  virtual TLxTableInfoClass GetTableInfoClass() const { return &NewLxTableInfo; }
  virtual TSQLParserClass GetParserClass() const;
  virtual std::unique_ptr<TParamDesc> NewParamDesc() const { return std::make_unique<TParamDesc>(); }
  virtual std::unique_ptr<TLxMapRules> CreateMapRules() const { return std::make_unique<TLxMapRules>(); }
  virtual void Prepare() { SetCursorState(csPrepared); }
  virtual void Unprepare();
  virtual bool GetPrepared() = 0;
  virtual void Execute() = 0;
  virtual void ExecuteBatch(int32_t iters, int32_t offset);
  virtual void CloseCursor() {}
  virtual void SetConnection(TLxConnection* connection) { FConnection = connection; }
  virtual uint8_t GetCursorState() = 0;
  virtual void SetCursorState(uint8_t value) = 0;
  virtual void SetSQL(const std::string& value);
  // Finds the markers of sql, makes the parameters (params may be nullptr: the
  // markers are rewritten as prefix + name) and gives the final text.
  virtual void ParseSQL(const std::string& sql, TParamDescs* params, std::string& finalSQL,
                        const std::string& prefix = std::string());
  virtual void ParseSQLType() { ParseSQLTypeOf(FFinalSQL); }
  virtual void ParseSQLTypeOf(const std::string& sql);
  virtual bool IsValidBatchSQL();
  virtual void CreateProcCall(const std::string& name, bool needDescribe, std::string& sql) = 0;
  virtual bool IsSupportedParamType(uint16_t dataType) const { return dataType < 34; }
  virtual TParamDesc* AddParam();
  virtual TObject* GetCursor() { return nullptr; }
  virtual void SetCursor(TObject* value);
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual bool GetProp(int32_t prop, Variant& value) const;
  virtual void BreakExec() {}

  TLxConnection* GetConnection() const { return FConnection; }
  TLxCommand* GetBatchCommand() const { return FBatchCommand.get(); }
  TLxCommand* GetParentCommand() const { return FParentCommand; }
  TSQLInfo& GetSQLInfo();
  void AddParamInfo(const std::string& name, int32_t startPosition, TParamDesc* param, int32_t endPosition);

  const std::string& GetSQL() const { return FSQL; }
  const std::string& GetFinalSQL() const { return FFinalSQL; }
  uint8_t GetSQLType() const { return FSQLType; }
  uint8_t GetCommandKind() const { return FCommandKind; }
  TParamDescs& GetParams() { return FParams; }
  TMvParamsInfo& GetParamsInfo() { return FParamsInfo; }
  bool GetAutoCommit() const { return FAutoCommit; }
  bool GetRebuildParams() const { return FRebuildParams; }
  bool GetNoParamParsing() const { return FNoParamParsing; }
  bool GetQuoteNames() const { return FQuoteNames; }
  bool GetTrimFixedChar() const { return FTrimFixedChar; }
  void SetTrimFixedChar(bool value) { FTrimFixedChar = value; }
  bool GetNumericAsBCD() const { return FNumericAsBCD; }
  bool GetNumericAsFMTBCD() const { return FNumericAsFMTBCD; }
  int32_t GetBatchIters() const { return FBatchIters; }
  int32_t GetBatchOffset() const { return FBatchOffset; }
  int32_t GetBatchRowsAffected() const { return FBatchRowsAffected; }
  void SetBatchRowsAffected(int32_t value) { FBatchRowsAffected = value; }
  TLxBatchDoneEvent OnBatchDone;

 protected:
  void ProcessMarker(TSQLParser& parser, AnsiStringBuilder& builder, TParamDescs* params, const std::string& prefix,
                     int32_t markerIndex, int32_t prevCode, char leftQuote, char rightQuote);

  std::unique_ptr<TSQLInfo> FSQLInfo;
  TLxCommand* FParentCommand = nullptr;  // not owned
  std::unique_ptr<TLxCommand> FBatchCommand;
  TLxConnection* FConnection = nullptr;  // not owned
  uint8_t FCommandKind = 0;
  std::string FFinalSQL;
  std::string FSQL;
  uint8_t FSQLType = stUnknown;
  TParamDescs FParams;
  TMvParamsInfo FParamsInfo;
  bool FAutoCommit = false;
  bool FRebuildParams = true;
  bool FNoParamParsing = false;
  bool FQuoteNames = false;
  bool FTrimFixedChar = false;
  bool FNumericAsBCD = false;
  bool FNumericAsFMTBCD = false;
  int32_t FBatchIters = 1;
  int32_t FBatchOffset = 0;
  int32_t FCounter = 0;
  int32_t FBatchRowsAffected = 0;
  uint32_t FSerial;  // identifies the object in savepoint names
};

using TLxAfterExecFetchEvent = TLxEvent<bool /*success*/>;
using TLxBeforeFetchEvent = TLxEvent<bool& /*cancel*/>;
using TLxTwoIntEvent = TLxEvent<int32_t, int32_t>;

extern const char* const SFetchCanceled;        // "Query opening was canceled during data fetching"
extern const char* const SUniDirectionalIndex;  // "IndexFieldNames must be empty when UniDirectional is True"
extern const char* const SRecordNotFound;       // "Record is not found"
extern const char* const SWrongUpdatingTable;   // "Wrong UpdatingTable value - table %s is unknown"

// The abstract record set: owns a command, opens it, describes its result
// with TLxFieldDesc descriptors and fetches its rows block by block into the
// record store, converting values through the map rules on the way in and out.
// Made by a factory that then calls Init (which makes the command).
class TLxRecordSet : public TMemData {
 public:
  LX_CLASS(TLxRecordSet, TMemData)
  TLxRecordSet();
  ~TLxRecordSet() override;
  TLxRecordSet(const TLxRecordSet&) = delete;
  TLxRecordSet& operator=(const TLxRecordSet&) = delete;

  // The second half of construction: the command, tables and map rules.
  virtual void Init();
  bool GetInitialized() const { return FCommand != nullptr; }

  const TDataClass& GetClass() const override { return TLxDataClass::Instance(); }

  // ---- driver hooks ----
  virtual std::unique_ptr<TLxCommand> CreateCommand() = 0;
  virtual void SetCommand(TLxCommand* value) { FCommandRef = value; }
  virtual int32_t FindTableByName(const std::string& /*name*/) { return -1; }
  virtual bool IsRowReturning();
  virtual void ClearFetchState();
  // Fills the first count records of the block (count <= ItemCount).
  virtual void FetchBlock(PBlockHeader block, bool fetchBack, int32_t& count);
  virtual void AfterFetchBlock(PBlockHeader /*block*/, bool /*fetchBack*/) {}
  virtual bool HandleFetchError(const std::exception& /*e*/) { return false; }
  virtual bool CanFetch(bool /*fetchBack*/) { return true; }
  virtual bool FetchNextBlock(bool fetchBack);
  virtual void InitBlock(PBlockHeader block);
  // True: moving back before the first row fetches the rows before it,
  // block by block (FetchBlock with fetchBack).
  virtual bool ReuseLastBlock() { return false; }
  virtual void AfterBlockLinked(PItemHeader first, int32_t count, int32_t capacity, bool fetchBack);
  virtual void DoBeforeFetch(bool& cancel);
  virtual void DoAfterFetch(int32_t a, int32_t b);
  virtual bool IsFieldsEmpty() { return FFields->Count() == 0; }
  virtual bool UnprepareAfterFetch() { return false; }
  // True: opening describes the fields even when asked not to.
  virtual bool ForceFieldsOnOpen() { return false; }
  // Compares the fields of a second result with the own ones, by name
  // (exactly or ignoring case, after ExactFieldNames) or by position; raises
  // "Field %s not found" for an own field the result does not have.
  virtual void CheckReceivedFields(const TFieldDescs& received, const TFieldDescs& own);
  virtual void CheckReceivedFieldsEx(const TFieldDescs& received, const TFieldDescs& own);
  virtual bool ExactFieldNames() { return true; }
  // KeyField := the field of the first name in KeyFields (nullptr when
  // KeyFields is empty or names no field).
  virtual void FindKeyField();
  virtual void ResetPrepared();
  virtual void ExecCommand(int32_t iters, int32_t offset);
  virtual void FindIdentityField();
  virtual void InternalCreateFieldDescs(bool disableInitFields);
  virtual void FetchAll();
  virtual void CancelOpen() { FClosePending = true; }
  virtual bool IsFetchFinished();
  virtual bool IsRowReturningCommand() { return IsRowReturning(); }
  virtual void SetConnection(TLxConnection* connection);
  virtual void SetSQL(const std::string& value);
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual bool GetProp(int32_t prop, Variant& value) const;
  // The converter manager of the driver's map rules; nullptr: no mapping.
  virtual TConverterManager* GetConverterManager() const { return nullptr; }
  virtual TOnDemandConverter* GetFieldConverter(TLxFieldDesc& field, TLxMapRule*& rule);
  virtual TOnDemandConverter* GetOnDemandConverter(const std::string& name, uint16_t dataType, TLxMapRule*& rule,
                                                   int32_t dbLength, int32_t dbScale, uint16_t dbType);
  // Answers whether rows were fetched.
  virtual bool Fetch(bool fetchBack);
  // Key fields when KeyFields is empty and there is no identity field: the
  // names OnGetKeyFields gives for the updating table (none without it).
  virtual void GetDefaultKeyFields(std::vector<TFieldDesc*>& fields, int32_t index);
  // The updatable data fields (index 0: of the updating table only).
  virtual void GetDataFields(std::vector<TFieldDesc*>& fields, int32_t index);
  // The key fields: KeyFields, else the identity field, else the defaults.
  // Raises "Field %s not found" for an unknown name in KeyFields.
  void GetKeyFieldDescs(std::vector<TFieldDesc*>& fields, bool forRefresh = false);
  void GetKeyAndDataFields(std::vector<TFieldDesc*>& keyFields, std::vector<TFieldDesc*>& dataFields,
                           bool forRefresh);
  void ClearFields() override;

  // ---- value encryption ----
  // The settings of the encrypted columns (not owned; nullptr: none) and
  // their field names, separated by ";" (compared ignoring case). The fields
  // made while both are set get the settings' handlers (an unknown name is
  // passed over; a field of a type that cannot be encrypted raises "Data type
  // can't be encrypted: %s"), and their values are decrypted as they are
  // fetched: a value without the format header is taken as it is, a corrupt
  // one fails the fetch. Applies to the fields there are and to those made
  // later; rows fetched before keep their values.
  void SetEncryption(TValueEncryptor* settings, const std::string& fieldNames);
  TValueEncryptor* GetEncryptionSettings() const { return FEncryption; }
  const std::string& GetEncryptedFieldNames() const { return FEncryptedFieldNames; }

  // ---- overrides of the record store ----
  void SetTrimFixedChar(bool value) override;
  void Prepare() override;
  void Unprepare() override;
  bool GetCanReopen() override { return false; }
  void Reopen() override;
  bool GetConnectionFlag() override;
  void InitFieldDescs() override;
  void InitRecordSize() override;
  void InitRecord(void* recBuf) override;
  bool GetChanged(TFieldDesc* field, void* recBuf) override;
  void SetChanged(TFieldDesc* field, void* recBuf, bool value) override;
  void GetMappedFieldData(TFieldDesc* field, void* valuePtr, int32_t& len, void* dest, bool needConvert,
                          int32_t destSize = -1) override;
  void PutMappedFieldData(TFieldDesc* field, void* valuePtr, void* lengthPtr, const void* source, int32_t len,
                          bool needConvert, bool noRound) override;
  void* GetMappedDataBuf(TFieldDesc* field, void* valuePtr, int32_t& len, uint16_t& dataType, bool& hasParent,
                         bool& fixed, bool& owned) override;
  // Forward only: the row of a record buffer (the item whose record it is,
  // else the current row) must still be held, else "Record is not found";
  // its cached visibility is then dropped. Other modes: nothing.
  void RecordHook(void* recBuf, bool flag) override;
  void ForwardOnlyRelease(void* recBuf) override;
  // Forward only: whether the row of the record buffer is still held.
  bool ForwardOnlyCheck(void* recBuf, int32_t mode, bool flag) override;
  bool FetchNext(bool backward) override;
  void GetNextRecord(void* recBuf) override;
  void GetPriorRecord(void* recBuf) override;
  int32_t ResetOrder() override;
  void CheckIndexFieldNames() override;
  void InitSortColumn(TSortColumn& column) override;
  void SortItems() override;

  TLxCommand* GetCommand() const { return FCommandRef; }
  TLxConnection* GetConnection() const { return FCommandRef ? FCommandRef->GetConnection() : nullptr; }
  TLxMapRules& GetMapRules() const { return *FMapRules; }
  TLxTablesInfo& GetTablesInfo() const { return *FTablesInfo; }
  TLxTableInfo* GetUpdatingTableInfo() const;
  TLxFieldDesc* GetIdentityField() const { return FIdentityField; }
  TLxFieldDesc* GetKeyField() const { return FKeyField; }
  bool GetUniDirectional() const { return FUniDirectional; }
  int32_t GetFetchRows() const { return FFetchRows; }
  bool GetFetchAllFlag() const { return FFetchAll; }
  bool GetEndOfDataReached() const { return FEndOfDataReached; }
  bool GetTrackChangedFields() const { return FTrackChangedFields; }
  int32_t GetRowsFetched() const { return FRowsFetched; }
  int64_t GetFetchedTotal() const { return FFetchedTotal; }
  bool GetFetching() const { return FFetching; }
  int32_t GetUpdatingTableIndex() const { return FUpdatingTableIndex; }

  TLxAfterExecFetchEvent OnAfterExecFetch;
  TLxBeforeFetchEvent OnBeforeFetch;
  TLxTwoIntEvent OnDataFetched;
  TLxTwoIntEvent OnResync;
  TLxEvent<> OnBeforeReopen;
  TLxEvent<const std::string& /*tableName*/, std::string& /*keyFieldNames*/> OnGetKeyFields;

 protected:
  void InternalPrepare() override;
  void InternalUnprepare() override;
  void InternalOpen(bool disableInitFields) override;
  void InternalClose() override;
  void ResyncData() override;

  // The block size used for a fetch (FetchRows, or the store's default).
  uint16_t BlockItemCount() const;
  // Releases the complex values of the first count records of a block.
  void FreeBlockValues(PBlockHeader block, int32_t count);
  PItemHeader HeldItem(void* recBuf) const;
  // Frees every fetched row (the forward-only store keeps one block).
  void DropRows();
  // Forward only: when the store holds nothing but the rows of its one block
  // (of capacity items), releases their values and detaches them, and
  // answers the block for the next rows; nullptr when it cannot be reused.
  PBlockHeader DetachBlockForReuse(uint16_t capacity);
  // Set while the forward-only walk fetches the block that takes the place
  // of the rows read so far.
  bool FRestartingList = false;
  // Gives the named fields the handlers of the encryption settings.
  void AttachEncryptors();
  // The fetched values of the encrypted fields of count records, decrypted
  // in place.
  void DecryptFetchedValues(PBlockHeader block, int32_t count);
  void DecryptFieldValue(TLxFieldDesc& field, void* recBuf);

  std::unique_ptr<TLxCommand> FCommand;
  TLxCommand* FCommandRef = nullptr;
  bool FUniDirectional = false;
  int32_t FFetchRows = 0;
  bool FFetchAll = false;
  bool FFetchAllLocked = false;
  bool FEndOfDataReached = false;
  bool FAllowLongStrings = true;
  bool FNoExtStrings = true;
  bool FFieldOrigins = false;
  bool FFieldDefaults = false;
  uint8_t FFieldKeys = 0;
  bool FCode30 = false;
  bool FCode81 = false;
  bool FCode82 = false;
  std::string FKeyFields;
  std::string FUpdatingTable;
  void* FFetchBuffer = nullptr;  // driver-owned
  int32_t FFetchBufferSize = 0;
  bool FClosePending = false;
  int32_t FRowsFetched = 0;
  int64_t FFetchedTotal = 0;
  bool FTrackChangedFields = false;
  int32_t FChangedOffset = 0;
  bool FFetching = false;
  TConvertInfo FConvertInfo;
  std::unique_ptr<TLxMapRules> FMapRules;
  std::string FCode42;
  std::string FCode86;
  bool FCode87 = true;
  std::unique_ptr<TLxTablesInfo> FTablesInfo;
  bool FUpdatingTableAdded = false;
  int32_t FUpdatingTableIndex = -1;
  TLxFieldDesc* FIdentityField = nullptr;
  TLxFieldDesc* FKeyField = nullptr;
  // Cached field lists (not owning), by index; dropped with the fields.
  std::vector<TFieldDesc*> FKeyFieldsCache[2];
  bool FKeyFieldsValid[2] = {false, false};
  std::vector<TFieldDesc*> FDataFieldsCache[2];
  bool FDataFieldsValid[2] = {false, false};
  void DropFieldCaches();
  TValueEncryptor* FEncryption = nullptr;  // not owned
  std::string FEncryptedFieldNames;
  // The fields with a decryption handler (not owning); empty for most.
  std::vector<TLxFieldDesc*> FDecryptedFields;
};

// The loader base (access/LxLoader.h) and the metadata requests
// (access/LxMetaData.h).
class TLxLoader;
class TLxMetaData;

// ---- SQL generator ----------------------------------------------------------

// Raised by the smart-fetch statements of the SQL generator.
LX_DECLARE_EXCEPTION(ESmartFetchError, Exception)

// What the smart-fetch row statement is built around: the record set's
// query split at the point where the key condition goes.
struct TSmartFetchInfo {
  std::string Head;  // up to the condition, with its connective
  std::string Tail;  // the rest of the query
};

// The statements a record set needs beyond its own query. The operations
// are those of the generic generator (MvSQLGenerator.h).
class TSQLGenerator : public TObject {
 public:
  LX_CLASS(TSQLGenerator, TObject)
  TSQLGenerator() = default;
  TSQLGenerator(const TSQLGenerator&) = delete;
  TSQLGenerator& operator=(const TSQLGenerator&) = delete;

  virtual std::unique_ptr<TSQLGenerator> Clone() = 0;
  virtual void GenerateSelectAllSQL(const std::string& tableName, const std::string& orderFields,
                                    std::string& sql) = 0;
  virtual void GenerateRecCountSQL(bool useSQL, std::string& sql) = 0;
  virtual void GenerateSelectSQL(const std::string& text, std::string& sql) = 0;
  virtual void GenerateEmptyTableSQL(const std::string& tableName, std::string& sql) = 0;
  virtual void GenerateEmptyResultSQL(std::string& sql) = 0;
  virtual void GenerateSmartFetchKeyOnlySQL(const std::vector<TFieldDesc*>& prefetchedFields, std::string& sql) = 0;
  virtual void GenerateSmartFetchDataSQL(const TSmartFetchInfo& info, TMvParamsInfo& paramsInfo, std::string& sql,
                                         int32_t count, PItemHeader firstRecord) = 0;
  virtual void PrepareSmartFetchDataSQL(const std::string& sql, TSmartFetchInfo& info) = 0;
  virtual void SetRecordSet(TLxRecordSet* recordSet) = 0;
  virtual void GenerateSQL(TMvParamsInfo& paramsInfo, uint8_t kind, std::string& sql, int32_t index,
                           bool modifiedOnly) = 0;
};

// ---- Connection -------------------------------------------------------------

// Raised out of the fail-over protocol when the error handler asked for it
// after a successful reconnect.
class EFailOver : public Exception {
 public:
  LX_CLASS(EFailOver, Exception)
  explicit EFailOver(uint8_t failOverKind) : Exception(""), FFailOverKind(failOverKind) {}
  uint8_t GetFailOverKind() const { return FFailOverKind; }

 private:
  uint8_t FFailOverKind;
};

// (E or nullptr, Fail, FailOverKind, RetryCount, RaiseFailOver, Reconnect).
using TLxErrorEvent = TLxEvent<const std::exception*, bool&, uint8_t&, int32_t, bool&, bool&>;
using TLxNotifyEvent = TLxEvent<>;

class TLxLocalConnectionPool;

class TLxConnection : public TObject {
 public:
  LX_CLASS(TLxConnection, TObject)
  TLxConnection();
  ~TLxConnection() override;
  TLxConnection(const TLxConnection&) = delete;
  TLxConnection& operator=(const TLxConnection&) = delete;

  // The second half of construction, run by NewConnection: makes the
  // internal transaction and the map rules through the factories.
  virtual void Init();

  // Factories of the companions (the driver's classes).
  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
  virtual std::unique_ptr<TLxCommand> NewCommand() = 0;           // the command class
  virtual std::unique_ptr<TLxCommand> NewInternalCommand() { return NewCommand(); }
  virtual std::unique_ptr<TLxRecordSet> NewRecordSet() = 0;       // the record-set class
  virtual std::unique_ptr<TLxTransaction> NewTransaction() = 0;   // the transaction class
  virtual std::unique_ptr<TLxLoader> NewLoader() = 0;             // the loader class
  virtual std::unique_ptr<TLxMetaData> NewMetaData() = 0;         // the metadata class
  // The connection's data-type map rules (the driver's class).
  virtual std::unique_ptr<TLxMapRules> CreateMapRules() { return std::make_unique<TLxMapRules>(); }
  // The parser class of the driver's SQL (the command class's).
  virtual TSQLParserClass GetParserClass() const { return SQLParserClassOf<TSQLParser>; }

  virtual void EnlistTransaction();
  virtual void UnenlistTransaction();
  virtual bool CanReuseCommand(TLxCommand& /*command*/) { return true; }
  virtual void InitCommandProp(TLxCommand& /*command*/) {}
  virtual bool CanReuseRecordSet(TLxRecordSet& /*recordSet*/) { return true; }
  virtual void InitRecordSetProp(TLxRecordSet& recordSet);
  // A new value object of the data type; the caller holds its one
  // reference.
  virtual TDBObject* CreateObject(uint16_t dataType);
  virtual void ReconnectOnFailure(const std::exception* e, bool& fail);
  // The base part of a connect: stamps LastUseTick and marks the link valid.
  virtual void Connect(const std::string& connectString);
  virtual void Disconnect() = 0;
  virtual void Ping() = 0;
  virtual void Assign(const TLxConnection& source);
  virtual void AssignConnect(TLxConnection* source) = 0;
  virtual TLxTransaction* GetInternalTransaction() const { return FInternalTransaction.get(); }
  virtual void SetIsolationLevel(uint8_t value) { FIsolationLevel = value; }
  virtual void SetUsername(const std::string& value) { FUsername = value; }
  virtual void SetPassword(const std::string& value) { FPassword = value; }
  virtual void SetServer(const std::string& value) { FServer = value; }
  virtual bool CheckIsValid() = 0;
  virtual void ReturnToPool();
  virtual std::string GetServerVersion() = 0;
  virtual std::string GetServerVersionFull() = 0;
  virtual std::string GetClientVersion() = 0;
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual bool GetProp(int32_t prop, Variant& value) const;

  TSQLInfo& GetSQLInfo();
  bool GetConnected() const { return FConnected; }
  const std::string& GetUsername() const { return FUsername; }
  const std::string& GetPassword() const { return FPassword; }
  const std::string& GetServer() const { return FServer; }

  std::unique_ptr<TLxCommand> CreateCommand();
  std::unique_ptr<TLxRecordSet> CreateRecordSet();
  std::unique_ptr<TLxCommand> AcquireCommand();
  void ReleaseCommand(std::unique_ptr<TLxCommand>& command);
  void ExecSQL(const std::string& sql);
  std::unique_ptr<TLxRecordSet> AcquireRecordSet();
  void ReleaseRecordSet(std::unique_ptr<TLxRecordSet>& recordSet);

  // Fields the drivers, pools and tests read.
  TLxErrorEvent OnError;
  TLxNotifyEvent OnConnectionLost;
  TLxNotifyEvent OnReconnected;
  uint64_t GetLastUseTick() const { return FLastUseTick; }
  bool GetIsValid() const { return FIsValid; }
  bool GetNativeConnection() const { return FNativeConnection; }
  bool GetAutoCommit() const { return FAutoCommit; }
  bool GetConvertLineBreaks() const { return FConvertLineBreaks; }
  uint8_t GetIsolationLevel() const { return FIsolationLevel; }
  bool GetNumericAsBCD() const { return FNumericAsBCD; }
  bool GetNumericAsFMTBCD() const { return FNumericAsFMTBCD; }
  bool GetUuidWithBraces() const { return FUuidWithBraces; }
  uint8_t GetTimeKind() const { return FTimeKind; }
  uint8_t GetDefaultSortOption() const { return FDefaultSortOption; }
  bool GetCode19Flag() const { return FCode19Flag; }
  bool GetFailOverBusy() const { return FFailOverBusy; }
  bool GetReconnected() const { return FReconnected; }
  TLxLocalConnectionPool* GetPool() const { return FPool; }
  void SetPool(TLxLocalConnectionPool* pool) { FPool = pool; }
  // The pool's put-back operation: answers whether the pool kept the
  // connection. Installed by the pools.
  using TPutBack = bool (*)(TLxLocalConnectionPool* pool, TLxConnection* connection);
  void SetPutBack(TPutBack putBack) { FPutBack = putBack; }
  TLxIOHandler* GetIOHandler() const { return FIOHandler; }
  void SetIOHandler(TLxIOHandler* handler) { FIOHandler = handler; }
  THttpOptions& GetHttpOptions() const { return *FHttpOptions; }
  TProxyOptions& GetProxyOptions() const { return *FProxyOptions; }
  TSSLOptions& GetSSLOptions() const { return *FSSLOptions; }
  TLxMapRules& GetMapRules() const { return *FMapRules; }
  TLxCommand* GetCachedCommand() const { return FCachedCommand.get(); }
  TLxRecordSet* GetCachedRecordSet() const { return FCachedRecordSet.get(); }

 protected:
  uint64_t FLastUseTick = 0;
  std::unique_ptr<TSQLInfo> FSQLInfo;
  std::unique_ptr<TLxMapRules> FMapRules;
  std::unique_ptr<TLxCommand> FCachedCommand;
  std::unique_ptr<TLxRecordSet> FCachedRecordSet;
  TCriticalSection FLock;
  std::unique_ptr<TLxTransaction> FInternalTransaction;
  bool FConnected = false;
  bool FNativeConnection = true;
  std::string FUsername;
  std::string FPassword;
  std::string FServer;
  bool FAutoCommit = false;
  bool FConvertLineBreaks = false;
  bool FIsValid = true;
  TLxLocalConnectionPool* FPool = nullptr;  // not owned
  TPutBack FPutBack = nullptr;
  bool FCode19Flag = false;
  uint8_t FIsolationLevel = 0;
  bool FNumericAsBCD = false;
  bool FNumericAsFMTBCD = false;
  bool FUuidWithBraces = true;
  uint8_t FTimeKind = 0;
  bool FFailOverBusy = false;
  bool FReconnected = false;
  uint8_t FDefaultSortOption = 0;
  TLxIOHandler* FIOHandler = nullptr;  // not owned
  std::unique_ptr<THttpOptions> FHttpOptions;
  std::unique_ptr<TProxyOptions> FProxyOptions;
  std::unique_ptr<TSSLOptions> FSSLOptions;
};

// Creates a connection of class T and runs its Init.
template <class T, class... Args>
std::unique_ptr<T> NewConnection(Args&&... args) {
  auto connection = std::make_unique<T>(std::forward<Args>(args)...);
  connection->Init();
  return connection;
}

// The metadata requests, whose base needs the record set above.
#include "access/LxMetaData.h"
// The loader base belongs to this unit; it lives in its own header.
#include "access/LxLoader.h"
