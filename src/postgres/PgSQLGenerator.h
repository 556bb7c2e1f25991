// The SQL generator for PostgreSQL: numbered "$n" markers, a row-count
// wrapper that tolerates ORDER BY and a locking clause, LIMIT and OFFSET on
// the select-all statement, INSERT with DEFAULT VALUES, RETURNING lists, a
// key filled from a sequence, a row lock with FOR UPDATE NOWAIT, TRUNCATE
// TABLE, and large-object columns that count as written only when their
// object changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/MvSQLGenerator.h"

class TCustomPgSQLGenerator : public TMvSQLGenerator {
 public:
  LX_CLASS(TCustomPgSQLGenerator, TMvSQLGenerator)
  explicit TCustomPgSQLGenerator(std::unique_ptr<TSQLGeneratorService> service);

  // The inherited statement, then " LIMIT n" when Limit >= 0 and
  // " OFFSET n" when Offset > 0.
  void GenerateSelectAllSQL(const std::string& tableName, const std::string& orderFields, std::string& sql) override;
  // "SELECT count(*) FROM (\r" + the service's SQL (useSQL) or final SQL,
  // without its ORDER BY list and its locking clause, + "\r) t". Needs only
  // the service; an empty text raises nothing here.
  void GenerateRecCountSQL(bool useSQL, std::string& sql) override;
  // "TRUNCATE TABLE " + tableName as given.
  void GenerateEmptyTableSQL(const std::string& tableName, std::string& sql) override;
  void Clear() override;
  bool FieldIsNull(TFieldDesc* field, bool useOld, void* newBuf, void* oldBuf, TData& data) override;
  bool FieldModified(TFieldDesc* field, TData& data, void* oldBuf, void* newBuf) override;
  // "$" + the number of the parameter the marker stands for, counted on
  // from the service's GetParamNumberBase.
  void GetQuestionMark(const TMvParamsInfo& paramsInfo, std::string& text) override;
  void AddFieldToInsertSQL(TMvParamsInfo& paramsInfo, TFieldDesc* field, int32_t index) override;
  void GenerateInsertSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                         const std::vector<TFieldDesc*>& dataFields, bool modifiedOnly, int32_t index) override;
  void GenerateUpdateSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                         const std::vector<TFieldDesc*>& dataFields, bool modifiedOnly, int32_t index) override;
  void GenerateLockSQL(TMvParamsInfo& paramsInfo, const std::vector<TFieldDesc*>& keyFields,
                       int32_t index) override;

  int32_t GetLimit() const { return FLimit; }
  void SetLimit(int32_t value) { FLimit = value; }
  int32_t GetOffset() const { return FOffset; }
  void SetOffset(int32_t value) { FOffset = value; }
  bool GetUseKeySequence() const { return FUseKeySequence; }
  void SetUseKeySequence(bool value) { FUseKeySequence = value; }
  TFieldDesc* GetSequenceField() const { return FSequenceField; }

 protected:
  std::unique_ptr<TMvSQLGenerator> NewGenerator(std::unique_ptr<TSQLGeneratorService> service) const override;
  TSQLParserClass GetParserClass() const override;
  bool GetPositionalMarkers() const override { return false; }

 private:
  // The record set's first key field of prKeyFields; nullptr when none.
  TFieldDesc* KeySequenceField() const;
  // "\r\nRETURNING\r\n  " + the fields into the tail part (nothing for none).
  void AppendReturning(const std::vector<TFieldDesc*>& fields);

  int32_t FLimit = -1;
  int32_t FOffset = 0;
  TFieldDesc* FSequenceField = nullptr;  // not owned
  bool FUseKeySequence = false;
};
