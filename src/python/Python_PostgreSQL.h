// The PostgreSQL flavour of the module: its names, its type classes and its
// DB type codes.
#pragma once

#include "python/Python_Module.h"

class TPythonPostgreSQLModuleInfo : public TPythonModuleInfo {
 public:
  LX_CLASS(TPythonPostgreSQLModuleInfo, TPythonModuleInfo)
  std::string GetModuleName() const override { return "postgresql"; }
  std::string GetDbmsName() const override { return "PostgreSQL"; }
  std::string GetVersion() const override { return "1.0.1"; }
};

class TPythonPostgreSQLModuleType : public TPythonModuleType {
 public:
  LX_CLASS(TPythonPostgreSQLModuleType, TPythonModuleType)
  TPythonPostgreSQLModuleType() = default;
  std::unique_ptr<TPythonModule> CreateModule() override;
  const TPythonModuleInfo& ModuleInfo() const override;
  std::unique_ptr<TPythonErrorType> CreateErrorType() override;
  // The connection and cursor types after the inherited ones.
  void Init() override;
  void InitTypes() override;
  TPythonObjectType* GetConnectionType() const override;
  TPythonObjectType* GetCursorType() const override;

  // Makes the singleton and runs its Init.
  static std::unique_ptr<TPythonModuleType> Make();

 private:
  std::unique_ptr<TPythonObjectType> FConnectionType;
  std::unique_ptr<TPythonObjectType> FCursorType;
};

class TPythonPostgreSQLModule : public TPythonModule {
 public:
  LX_CLASS(TPythonPostgreSQLModule, TPythonModule)
  using TPythonModule::TPythonModule;
  // STRING 0, BINARY 1, NUMBER 2, DATETIME 3, ROWID 4. Text (517) is in
  // STRING and in BINARY, numeric (513) in NUMBER.
  void GetDbTypeCodes(int32_t kind, std::vector<uint16_t>& codes) const override;
};
