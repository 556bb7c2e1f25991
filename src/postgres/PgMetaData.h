// The catalog metadata of PostgreSQL: the kinds of the access layer answered
// by catalog queries, and sequences, schemas, databases, data types and
// users besides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/LxMetaData.h"
#include "postgres/PgClasses.h"

extern const char* const SPgProcedureNameRequired;  // "PROCEDURE_NAME restriction must be set"

// Restriction values reach the catalog queries only as string literals of
// QuoteValue (or as numbers this class writes itself).
class TPgSQLMetaData : public TLxMetaData {
 public:
  LX_CLASS(TPgSQLMetaData, TLxMetaData)
  TPgSQLMetaData() = default;

  TData* GetMetaData(const std::string& kind, const TLxRestrictions& restrictions) override;
  void GetMetaDataKinds(std::vector<std::string>& list) override;
  void GetRestrictions(std::vector<std::string>& list, const std::string& kind) override;
  // In apostrophes with apostrophes doubled; when the server reads
  // backslashes as escapes (standard_conforming_strings off) the escape form
  // E'...' with backslashes doubled too. A zero character raises.
  std::string QuoteValue(const std::string& value) const override;

  // The server version the texts are chosen by: the connection's, unless a
  // version was forced (major 0: none).
  void ForceServerVersion(int32_t major, int32_t minor) {
    FForcedMajor = major;
    FForcedMinor = minor;
  }

 protected:
  std::unique_ptr<TLxRecordSet> CreateRecordSet() override;
  void CreateProcedureParametersFields() override;
  TData* GetTables(const TLxRestrictions& restrictions) override;
  TData* GetColumns(const TLxRestrictions& restrictions) override;
  TData* GetProcedures(const TLxRestrictions& restrictions) override;
  TData* GetProcedureParameters(const TLxRestrictions& restrictions) override;
  TData* GetIndexes(const TLxRestrictions& restrictions) override;
  TData* GetIndexColumns(const TLxRestrictions& restrictions) override;
  TData* GetConstraints(const TLxRestrictions& restrictions) override;
  TData* GetConstraintColumns(const TLxRestrictions& restrictions) override;
  TData* GetDatabases(const TLxRestrictions& restrictions) override;
  TData* GetDataTypes(const TLxRestrictions& restrictions) override;
  TData* GetUsers(const TLxRestrictions& restrictions) override;
  virtual TData* GetSequences(const TLxRestrictions& restrictions);
  virtual TData* GetSchemas(const TLxRestrictions& restrictions);

 private:
  TPgSQLConnection& Connection() const;
  bool VersionIsEqualOrHigher(int32_t major, int32_t minor) const;
  // The schema conditions of the kinds that know SCOPE.
  void AddSchemaScope(std::string& where, const TLxRestrictions& r, const std::string& schemaKey);
  // The current schema, quoted so that its case is kept.
  std::string QuotedCurrentSchema() const;
  TData* OpenQuery(const std::string& sql);

  int32_t FForcedMajor = 0;
  int32_t FForcedMinor = 0;
};
