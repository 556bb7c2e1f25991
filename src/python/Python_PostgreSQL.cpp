/*
 * Supplies the PostgreSQL side of the module type: its factories, the connection and cursor types,
 * and the type codes of each dbtype group. Make constructs the type and runs Init, which creates
 * the type objects; InitTypes must follow before they are used.
 */
#include "python/Python_PostgreSQL.h"

#include "python/Python_Connection.h"
#include "python/Python_Cursor.h"
#include "python/Python_Errors.h"

std::unique_ptr<TPythonModule> TPythonPostgreSQLModuleType::CreateModule() {
  return std::make_unique<TPythonPostgreSQLModule>(this);
}

const TPythonModuleInfo& TPythonPostgreSQLModuleType::ModuleInfo() const {
  // Built once on first call; the returned reference stays valid until the process ends.
  static const TPythonPostgreSQLModuleInfo info;
  return info;
}

std::unique_ptr<TPythonErrorType> TPythonPostgreSQLModuleType::CreateErrorType() {
  return std::make_unique<TPythonPostgreSQLErrorType>(this);
}

void TPythonPostgreSQLModuleType::Init() {
  TPythonModuleType::Init();
  FConnectionType = std::make_unique<TPythonPostgreSQLConnectionType>(this);
  FCursorType = std::make_unique<TPythonPostgreSQLCursorType>(this);
}

void TPythonPostgreSQLModuleType::InitTypes() {
  // The inherited types are initialised first, because the error type is passed to both calls
  // below.
  TPythonModuleType::InitTypes();
  if (!FConnectionType->InitType(GetErrorType())) throw Exception("connection type object initialization failed");
  if (!FCursorType->InitType(GetErrorType())) throw Exception("cursor type object initialization failed");
}

TPythonObjectType* TPythonPostgreSQLModuleType::GetConnectionType() const { return FConnectionType.get(); }
TPythonObjectType* TPythonPostgreSQLModuleType::GetCursorType() const { return FCursorType.get(); }

// Init is a separate step since virtual factories such as CreateErrorType would not reach this
// class from a base constructor.
std::unique_ptr<TPythonModuleType> TPythonPostgreSQLModuleType::Make() {
  auto type = std::make_unique<TPythonPostgreSQLModuleType>();
  type->Init();
  return type;
}

// Replaces the contents of codes; an unknown kind yields an empty list.
void TPythonPostgreSQLModule::GetDbTypeCodes(int32_t kind, std::vector<uint16_t>& codes) const {
  switch (kind) {
    case 0:
      // Text (517) is a string type too; it stays in BINARY as well.
      codes = {507, 508, 517};
      break;
    case 1:
      codes = {506, 517};
      break;
    case 2:
      codes = {516, 502, 515, 511, 501, 514, 510, 512, 513};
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
