// The generic SQL generator: INSERT, UPDATE, DELETE, refresh, lock and
// record-count statements for one record of a record set, and the two
// statements of smart fetch.
//
// A statement is the concatenation of six parts (head, fields, middle,
// values, condition, tail). Every marker written is described by a
// TMvParamInfo item whose range (StartPosition .. EndPosition - 1, 1-based)
// is the marker's text in the part that SB names.
//
// Column names are written as the server gave them: quoted when the
// dialect says they need quotes (or when quoting is asked for), so that no
// name changes the shape of a statement. Table names are written through the
// dialect's NormalizeName.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/LxAccess.h"
#include "core/CLRClasses.h"

// Statement kinds of GenerateSQL and of the condition writers.
constexpr uint8_t skInsert = 1;
constexpr uint8_t skUpdate = 2;
constexpr uint8_t skDelete = 3;
constexpr uint8_t skLock = 4;
constexpr uint8_t skRefresh = 5;
constexpr uint8_t skSmartFetchRows = 6;
constexpr uint8_t skRefreshQuick = 7;
constexpr uint8_t skSmartFetchInfo = 8;
constexpr uint8_t skRecCount = 10;

// What the generator asks of the owner of the record set it serves.
class TSQLGeneratorService : public TObject {
 public:
  LX_CLASS(TSQLGeneratorService, TObject)
  TSQLGeneratorService() = default;
  TSQLGeneratorService(const TSQLGeneratorService&) = delete;
  TSQLGeneratorService& operator=(const TSQLGeneratorService&) = delete;

  // A new service of this service's class, for the same owner.
  virtual std::unique_ptr<TSQLGeneratorService> NewService() const = 0;
  // Raises a plain exception with msg.
  [[noreturn]] virtual void RaiseError(const std::string& msg);
  // The old and the new buffer of the record being written.
  virtual void* GetOldRecBuf() = 0;
  virtual void* GetNewRecBuf() = 0;
  // Whether a blob field counts as changed although its blob keeps no
  // rollback copy.
  virtual bool IsBlobChanged(TFieldDesc* /*field*/) { return false; }
  // The number of parameters that come before the statement's own in the
  // command it goes into: numbered markers ("$n") count on from it. 0 by
  // default; negative answers count as 0.
  virtual int32_t GetParamNumberBase() { return 0; }
  // The owner's limit on the length of a parameter name (a longer one is
  // named by the field number); 0 for none of its own. The generator's own
  // limit always applies as well.
  virtual int32_t GetMaxParamNameLength() { return 0; }
  // The prefix of the parameters of old values; empty for "Old_". An owner
  // whose table has a column named like a prefixed other one picks another.
  virtual void GetOldParamPrefix(std::string& text) { text.clear(); }
  virtual bool IsParamNameUsed(const std::string& /*name*/) { return false; }
  // The owner's SQL text as set, its final SQL text, and a further text.
  virtual void GetSQL(std::string& text) = 0;
  virtual void GetFinalSQL(std::string& text) = 0;
  virtual void GetExtraSQL(std::string& text) = 0;
};

class TMvSQLGenerator : public TSQLGenerator {
 public:
  LX_CLASS(TMvSQLGenerator, TSQLGenerator)
  // Takes the service over.
  explicit TMvSQLGenerator(std::unique_ptr<TSQLGeneratorService> service);
  ~TMvSQLGenerator() override;

  // ---- the statements ----
  // A new generator of the same class, with a new service of the same
  // class, serving the same record set.
  std::unique_ptr<TSQLGenerator> Clone() override;
  // "SELECT * FROM " + table + "\r\n" [+ "ORDER BY " + orderFields + "\r\n"].
  void GenerateSelectAllSQL(const std::string& tableName, const std::string& orderFields, std::string& sql) override;
  // "SELECT COUNT(*) FROM (" + the service's SQL (useSQL) or final SQL + ")";
  // needs only the service. An empty text raises "No SQL statement provided".
  void GenerateRecCountSQL(bool useSQL, std::string& sql) override;
  void GenerateSelectSQL(const std::string& text, std::string& sql) override;
  void GenerateEmptyTableSQL(const std::string& tableName, std::string& sql) override;
  // The record set's SQL with the condition 1=0.
  void GenerateEmptyResultSQL(std::string& sql) override;
  void GenerateSmartFetchKeyOnlySQL(const std::vector<TFieldDesc*>& prefetchedFields, std::string& sql) override;
  // The rows of count records from firstRecord on (through their Next
  // links), by their key values. paramsInfo receives the command's items
  // and the new ones, with positions in sql.
  void GenerateSmartFetchDataSQL(const TSmartFetchInfo& info, TMvParamsInfo& paramsInfo, std::string& sql,
                                 int32_t count, PItemHeader firstRecord) override;
  // Splits sql where the key condition goes; the command's items behind
  // that point move to the tail part. Raises ESmartFetchError "Only SELECT
  // statement is allowed" for any other statement.
  void PrepareSmartFetchDataSQL(const std::string& sql, TSmartFetchInfo& info) override;
  // Stores the record set and its command.
  void SetRecordSet(TLxRecordSet* recordSet) override;
  // The statement of the kind (skInsert ...) for the record of the service's
  // buffers; empty when the record set has no updating table. index >= 0
  // prefixes every parameter name with "P_<index>_".
  void GenerateSQL(TMvParamsInfo& paramsInfo, uint8_t kind, std::string& sql, int32_t index,
                   bool modifiedOnly) override;

  // ---- building blocks ----
  // Empties the parts and EncryptedAliases and forgets the two buffers.
  virtual void Clear();
  virtual bool FieldIsNull(TFieldDesc* field, bool useOld, void* newBuf, void* oldBuf, TData& data);
  virtual bool FieldIsNullEx(TFieldDesc* field, bool useOld);
  virtual bool FieldModified(TFieldDesc* field, TData& data, void* oldBuf, void* newBuf);
  virtual bool FieldModifiedEx(TFieldDesc* field);
  virtual void GetFieldTableName(TFieldDesc* field, std::string& text);
  virtual std::string MakeIndexName(const std::string& name) { return "_" + name; }
  virtual int32_t GetMaxParamNameLength() const { return INT32_MAX; }
  virtual std::string GetParamPrefix() const { return ":"; }
  virtual bool GetUseQuestionMarks() const { return FUseQuestionMarks; }
  virtual void GetQuestionMark(const TMvParamsInfo& paramsInfo, std::string& text);
  // Writes a marker for the field into sb and answers its item.
  virtual TMvParamInfo* AddParam(TMvParamsInfo& paramsInfo, AnsiStringBuilder& sb, bool alwaysNew, bool old,
                                 int32_t index, uint8_t paramType, uint8_t kind, TFieldDesc* field);
  virtual void AddFieldToInsertSQL(TMvParamsInfo& paramsInfo, TFieldDesc* field, int32_t index);
  virtual void AddFieldToUpdateSQL(TMvParamsInfo& paramsInfo, TFieldDesc* field, int32_t index);
  virtual void AddFieldToRefreshSQL(TFieldDesc* field);
  virtual void AddFieldToCondition(TMvParamsInfo& paramsInfo, AnsiStringBuilder& sb, int32_t index, uint8_t kind,
                                   TFieldDesc* field);
  virtual void GenerateInsertSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                                 const std::vector<TFieldDesc*>& dataFields, bool modifiedOnly, int32_t index);
  virtual void GenerateUpdateSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                                 const std::vector<TFieldDesc*>& dataFields, bool modifiedOnly, int32_t index);
  virtual void GenerateDeleteSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                                 int32_t index);
  // Nothing here; a driver writes its row lock.
  virtual void GenerateLockSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                               int32_t index);
  virtual void GenerateRefreshSelectSQL(const std::vector<TFieldDesc*>& keyFields,
                                        const std::vector<TFieldDesc*>& dataFields);
  // The table's name and alias, into the middle part.
  virtual void GenerateTableName();
  virtual void GenerateRefreshSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                                  const std::vector<TFieldDesc*>& dataFields);
  virtual void GenerateRefreshQuickSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields);
  virtual void GenerateSmartFetchMetaInfoSQL(const std::vector<TFieldDesc*>& fields);
  // The conditions that find the record: on the key fields, else on the
  // identity field, else (not for UPDATE and DELETE, which must not touch
  // other rows with the same values) on every field that is no blob.
  // Raises "Key fields not found" when there is nothing to write.
  virtual void GenerateConditions(TMvParamsInfo& paramsInfo, AnsiStringBuilder& sb, int32_t index,
                                  const std::vector<TFieldDesc*>& keyFields, uint8_t kind);
  // The number behind "_" (at least 2 characters); -1 when there is none.
  virtual int32_t ParseIndexName(const std::string& name) const;

  // ---- settings and state ----
  TSQLInfo& GetSQLInfo() const;
  // The command's prQuoteNames; False without a command.
  bool GetQuoteNames() const;
  // True when the record set's property 81, else its property 30, is set.
  bool UseTablePrefix() const;
  // The statement with its ORDER BY list replaced (none for an empty one).
  void SetOrderBy(const std::string& sql, const std::string& orderBy, std::string& result) const;
  // The column name of a field, quoted where the dialect needs it.
  std::string ColumnName(const TFieldDesc* field) const;

  TSQLGeneratorService& GetService() const { return *FService; }
  TLxRecordSet* GetRecordSet() const { return FRecordSet; }
  TLxCommand* GetCommand() const { return FCommand; }
  TLxTableInfo* GetTableInfo() const { return FTableInfo; }
  const std::string& GetKeySequence() const { return FKeySequence; }
  void SetKeySequence(const std::string& value) { FKeySequence = value; }
  bool GetRawFieldMode() const { return FRawFieldMode; }
  void SetRawFieldMode(bool value) { FRawFieldMode = value; }
  bool GetReturnAllFields() const { return FReturnAllFields; }
  void SetReturnAllFields(bool value) { FReturnAllFields = value; }
  void SetUseQuestionMarks(bool value) { FUseQuestionMarks = value; }
  // The aliases of the encrypted columns of the last refresh statement
  // (";" between them): the fields of its result to decrypt.
  const std::string& GetEncryptedAliases() const { return FEncryptedAliases; }
  bool GetSelectListWritten() const { return FSelectListWritten; }
  const AnsiStringBuilder& GetHeadPart() const { return FHeadPart; }
  const AnsiStringBuilder& GetFieldsPart() const { return FFieldsPart; }
  const AnsiStringBuilder& GetMiddlePart() const { return FMiddlePart; }
  const AnsiStringBuilder& GetValuesPart() const { return FValuesPart; }
  const AnsiStringBuilder& GetConditionPart() const { return FConditionPart; }
  const AnsiStringBuilder& GetTailPart() const { return FTailPart; }

 protected:
  // A generator of this class over the service (Clone).
  virtual std::unique_ptr<TMvSQLGenerator> NewGenerator(std::unique_ptr<TSQLGeneratorService> service) const;
  // The parser of the statements read (the command's, else the dialect's).
  virtual TSQLParserClass GetParserClass() const;
  // True when markers bind by their position in the text ("?"); False when
  // each names its parameter by number, so parameters keep their order.
  virtual bool GetPositionalMarkers() const { return true; }
  // The updating table's name written by the dialect.
  std::string TableName() const;
  // The expression of a field: its own expression, else its column name,
  // after its table's alias or name when withPrefix.
  std::string FieldExpression(const TFieldDesc* field, bool withPrefix) const;
  // Marker, item and a new parameter of the command for it.
  TMvParamInfo* AddParamAndDesc(TMvParamsInfo& paramsInfo, AnsiStringBuilder& sb, int32_t index, uint8_t paramType,
                                uint8_t kind, TFieldDesc* field);
  // sql with cond joined to its WHERE clause; the items of the condition
  // part move into the head part at their new positions.
  void MoveConditionIntoHead(TMvParamsInfo& paramsInfo, const std::string& sql, const std::string& prefix);
  std::string JoinParts() const;
  // The service's prefix of old-value parameters, "Old_" when it gives none;
  // one that is not a word of letters, digits and "_" raises.
  std::string OldParamPrefix();
  void* OldRecBuf();
  void* NewRecBuf();

  std::unique_ptr<TSQLGeneratorService> FService;
  TLxRecordSet* FRecordSet = nullptr;  // not owned
  TLxCommand* FCommand = nullptr;      // not owned
  TLxTableInfo* FTableInfo = nullptr;  // not owned; of the statement being built
  std::string FKeySequence;
  AnsiStringBuilder FHeadPart{100};
  AnsiStringBuilder FFieldsPart{100};
  AnsiStringBuilder FMiddlePart{100};
  AnsiStringBuilder FValuesPart{100};
  AnsiStringBuilder FConditionPart{100};
  AnsiStringBuilder FTailPart{100};
  void* FOldRecBuf = nullptr;  // the service's
  void* FNewRecBuf = nullptr;
  bool FOldRecBufMade = false;
  bool FNewRecBufMade = false;
  bool FRawFieldMode = false;
  bool FReturnAllFields = false;
  bool FUseQuestionMarks = true;
  std::string FEncryptedAliases;
  bool FSelectListWritten = false;

 private:
  void GenerateSQLFor(TMvParamsInfo& paramsInfo, uint8_t kind, const std::vector<TFieldDesc*>& keyFields,
                      const std::vector<TFieldDesc*>& dataFields, TLxTableInfo& tableInfo, int32_t index,
                      bool modifiedOnly, std::string& sql);
};
