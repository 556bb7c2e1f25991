#include "python/Python_PostgreSQL.h"

#include "python/Python_Errors.h"

std::unique_ptr<TPythonModule> TPythonPostgreSQLModuleType::CreateModule() {
  return std::make_unique<TPythonPostgreSQLModule>(this);
}

const TPythonModuleInfo& TPythonPostgreSQLModuleType::ModuleInfo() const {
  static const TPythonPostgreSQLModuleInfo info;
  return info;
}

std::unique_ptr<TPythonErrorType> TPythonPostgreSQLModuleType::CreateErrorType() {
  return std::make_unique<TPythonPostgreSQLErrorType>(this);
}

std::unique_ptr<TPythonModuleType> TPythonPostgreSQLModuleType::Make() {
  auto type = std::make_unique<TPythonPostgreSQLModuleType>();
  type->Init();
  return type;
}

void TPythonPostgreSQLModule::GetDbTypeCodes(int32_t kind, std::vector<uint16_t>& codes) const {
  switch (kind) {
    case 0:
      codes = {507, 508};
      break;
    case 1:
      codes = {506, 517};
      break;
    case 2:
      codes = {516, 502, 515, 511, 501, 514, 510, 512};
      break;
    case 3:
      codes = {509, 518, 520, 519, 521};
      break;
    case 4:
      codes = {523};
      break;
    default:
      codes.clear();
      break;
  }
}
