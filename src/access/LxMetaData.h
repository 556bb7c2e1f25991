// Metadata requests: a kind name ("tables", "columns", ...) and restriction
// lines ("NAME=value") give a record set with a fixed column layout per kind.
// The base answers the list of kinds and the list of restrictions itself; a
// driver answers the catalog kinds with its own queries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/LxAccess.h"
#include "core/MemData.h"

extern const char* const SUnsupportedMetaDataKind;  // "Unsupported metadata kind"

// Restriction lines: "NAME=value", one a line.
using TLxRestrictions = std::vector<std::string>;

// The value of the first line named name (names compared ignoring ASCII
// case), trimmed; "" when there is none.
std::string RestrictionValue(const TLxRestrictions& restrictions, const std::string& name);
// Lines split at carriage returns and line feeds; empty lines are dropped.
TLxRestrictions RestrictionLines(const std::string& text);

// Appends records to a record store, one buffer at a time.
class TDataHelper : public TObject {
 public:
  LX_CLASS(TDataHelper, TObject)
  explicit TDataHelper(TData* data) : FData(data) {}
  ~TDataHelper() override;
  TDataHelper(const TDataHelper&) = delete;
  TDataHelper& operator=(const TDataHelper&) = delete;

  // Frees the current buffer and allocates a new one.
  void AllocBuffer();
  // Initialises the buffer and makes its complex-field objects.
  void InitRecord();
  // Writes the field numbered fieldNo (1-based).
  void SetFieldValue(int32_t fieldNo, const Variant& value);
  void AppendRecord();
  void FreeBuffer();

  TData* GetData() const { return FData; }
  void* GetRecBuf() const { return FRecBuf; }

 private:
  TData* FData;              // not owned
  void* FRecBuf = nullptr;   // of FData
};

class TLxMetaData : public TObject {
 public:
  LX_CLASS(TLxMetaData, TObject)
  TLxMetaData();
  ~TLxMetaData() override;
  TLxMetaData(const TLxMetaData&) = delete;
  TLxMetaData& operator=(const TLxMetaData&) = delete;

  // The second half of construction: the driver's record set and the
  // helpers. Run by NewMetaData.
  virtual void Init();

  // The request: kind trimmed and lower-cased, answered on the connection and
  // transaction. The data stays valid until the next request or the end of
  // this object.
  TData* GetMetaDataFor(TLxConnection* connection, TLxTransaction* transaction, const std::string& kind,
                        const TLxRestrictions& restrictions);

  virtual TData* GetMetaData(const std::string& kind, const TLxRestrictions& restrictions);
  virtual void GetMetaDataKinds(std::vector<std::string>& list);
  virtual void GetRestrictions(std::vector<std::string>& list, const std::string& kind);

  TMemData& GetMemData() const { return *FMemData; }
  TLxRecordSet& GetRecordSet() const { return *FRecordSet; }
  const std::string& GetOperator() const { return FOperator; }
  void SetOperator(const std::string& value) { FOperator = value; }

  // Appends " AND " (unless where is empty) and "column = 'value'" for a
  // value, or "column IS NULL" for an empty value with required set; an
  // empty value without required adds nothing. The value is normalised as a
  // name and written by QuoteValue.
  void AddWhereCondition(std::string& where, const std::string& column, bool required, const std::string& value);
  // A string literal of the value for the driver's SQL: here in apostrophes,
  // inner apostrophes doubled. A driver whose server may read backslashes as
  // escapes answers its own safe form.
  virtual std::string QuoteValue(const std::string& value) const;

 protected:
  virtual std::unique_ptr<TLxRecordSet> CreateRecordSet() = 0;
  virtual TData* GetMetaDataKindsData();
  virtual TData* GetRestrictionsData(const TLxRestrictions& restrictions);
  virtual void CreateMetaDataKindsFields();
  virtual void CreateRestrictionsFields();
  virtual void CreateTablesFields();
  virtual void CreateColumnsFields();
  virtual void CreateProceduresFields();
  virtual void CreateProcedureParametersFields();
  virtual void CreateIndexesFields();
  virtual void CreateIndexColumnsFields();
  virtual void CreateConstraintsFields();
  virtual void CreateConstraintColumnsFields();
  virtual void CreateDatabasesFields();
  virtual TData* GetTables(const TLxRestrictions& restrictions) = 0;
  virtual TData* GetColumns(const TLxRestrictions& restrictions) = 0;
  virtual TData* GetProcedures(const TLxRestrictions& restrictions) = 0;
  virtual TData* GetProcedureParameters(const TLxRestrictions& restrictions) = 0;
  virtual TData* GetIndexes(const TLxRestrictions& restrictions) = 0;
  virtual TData* GetIndexColumns(const TLxRestrictions& restrictions) = 0;
  virtual TData* GetConstraints(const TLxRestrictions& restrictions) = 0;
  virtual TData* GetConstraintColumns(const TLxRestrictions& restrictions);
  virtual TData* GetDatabases(const TLxRestrictions& restrictions);
  virtual TData* GetDataTypes(const TLxRestrictions& restrictions);
  virtual TData* GetUsers(const TLxRestrictions& restrictions);
  virtual TData* GetRoles(const TLxRestrictions& restrictions);
  virtual TData* GetUserDefinedTypes(const TLxRestrictions& restrictions);
  virtual TData* GetPackages(const TLxRestrictions& restrictions);

  // The column layouts: clears MemData's fields, adds them, initialises.
  void BeginFields();
  void AddField(const std::string& name, uint16_t dataType, int32_t length = 0);
  void EndFields();

  std::unique_ptr<TMemData> FMemData;
  std::unique_ptr<TDataHelper> FMemDataHelper;
  std::unique_ptr<TLxRecordSet> FRecordSet;
  std::unique_ptr<TDataHelper> FRecordSetHelper;
  std::string FOperator = "=";
};

// Makes a metadata object of class T and runs its Init.
template <class T, class... Args>
std::unique_ptr<T> NewMetaDataOf(Args&&... args) {
  auto metaData = std::make_unique<T>(std::forward<Args>(args)...);
  metaData->Init();
  return metaData;
}
