// The module type (the once-per-process singleton with the module definition
// and every type object), the module instance with its Python module
// object, and the import.
#pragma once

#include "python/Python_Types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/FormatSettings.h"

class TPythonErrorType;
class TPythonDescriptionType;
class TPythonBinaryType;
class TPythonDbTypesType;
class TPythonConnectionPoolType;
class TPythonConnectionPoolingType;
class TPythonDateTime_CAPI;
class TPythonArray_CAPI;
class TPythonModule;

// The names of a module (the class functions of the module-info class).
class TPythonModuleInfo : public TObject {
 public:
  LX_CLASS(TPythonModuleInfo, TObject)
  virtual std::string GetModuleName() const = 0;
  virtual std::string GetDbmsName() const = 0;
  // The DBMS name without blanks, in lower case.
  virtual std::string GetTitleName() const;
  // "python/" and the title name.
  virtual std::string GetHomePath() const;
  virtual std::string GetVersion() const = 0;
};

// The product title and, with the maker's name, the full title.
std::string GetProductTitle();
std::string GetFullProductTitle();

enum TPythonParamStyle { psNamed, psQMark };
const char* ParamStyleText(TPythonParamStyle style);

class TPythonModuleType : public TPythonCustomType {
 public:
  LX_CLASS(TPythonModuleType, TPythonCustomType)
  TPythonModuleType();
  ~TPythonModuleType() override;

  // The second half of construction: makes the type objects through the
  // factories below, then InitMethods.
  virtual void Init();
  virtual void InitMethods();
  // Readies every type object; raises Exception with the type's message.
  virtual void InitTypes();

  // The class questions of a module.
  virtual std::unique_ptr<TPythonModule> CreateModule() = 0;
  virtual const TPythonModuleInfo& ModuleInfo() const = 0;
  virtual std::unique_ptr<TPythonErrorType> CreateErrorType();
  virtual std::unique_ptr<TPythonDescriptionType> CreateDescriptionType();
  virtual std::unique_ptr<TPythonBinaryType> CreateBinaryType();
  virtual std::unique_ptr<TPythonDbTypesType> CreateDbTypesType();
  virtual std::unique_ptr<TPythonConnectionPoolType> CreateConnectionPoolType();
  virtual std::unique_ptr<TPythonConnectionPoolingType> CreateConnectionPoolingType(
      TPythonConnectionPoolType* settingsType);
  // The connection and cursor types come with the connection object; until
  // then there are none and connect raises InterfaceError.
  virtual TPythonObjectType* GetConnectionType() const { return nullptr; }
  virtual TPythonObjectType* GetCursorType() const { return nullptr; }

  PyModuleDef* GetModuleDef() { return &FModuleDef; }
  TPythonErrorType* GetErrorType() const { return FErrorType.get(); }
  TPythonDescriptionType* GetDescriptionType() const { return FDescriptionType.get(); }
  TPythonBinaryType* GetBinaryType() const { return FBinaryType.get(); }
  TPythonDbTypesType* GetDbTypesType() const { return FDbTypesType.get(); }
  TPythonConnectionPoolingType* GetConnectionPoolingType() const { return FConnectionPoolingType.get(); }

 protected:
  virtual std::string ModuleDocumentation() const;
  virtual std::string ConnectDocumentation() const;

 private:
  PyModuleDef FModuleDef;
  std::unique_ptr<TPythonErrorType> FErrorType;
  std::unique_ptr<TPythonDescriptionType> FDescriptionType;
  std::unique_ptr<TPythonBinaryType> FBinaryType;
  std::unique_ptr<TPythonDbTypesType> FDbTypesType;
  std::unique_ptr<TPythonConnectionPoolType> FConnectionPoolType;
  std::unique_ptr<TPythonConnectionPoolingType> FConnectionPoolingType;
};

// One import's module: the Python module object (not a counted reference:
// the module frees this object when it goes), its error handler and its
// connection_pool object.
class TPythonModule : public TPythonInformativeObject {
 public:
  LX_CLASS(TPythonModule, TPythonInformativeObject)
  explicit TPythonModule(TPythonModuleType* moduleType);
  ~TPythonModule() override;

  // The second half of construction: the pool managers, CreateModule, the
  // datetime and array classes.
  virtual void Init();
  virtual void GetDbTypeCodes(int32_t kind, std::vector<uint16_t>& codes) const;
  virtual void AddDbTypes();
  virtual void AddErrors();
  virtual void AddPool();
  virtual void CreateModule();
  virtual TPythonParamStyle ParamStyle() const { return psNamed; }

  TPythonModuleType* GetModuleType() const { return FModuleType; }
  PyObject* GetConnectionPool() const { return FConnectionPool; }
  TPythonDateTime_CAPI* GetDateTime() const { return FDateTime.get(); }
  TPythonArray_CAPI* GetArray() const { return FArray.get(); }

 protected:
  TPythonModuleType* FModuleType;  // not owned
  PyObject* FConnectionPool = nullptr;  // one reference
  std::unique_ptr<TPythonDateTime_CAPI> FDateTime;
  std::unique_ptr<TPythonArray_CAPI> FArray;
};

// The module instance of the last successful import that is still alive;
// nil when none.
TPythonModule* CurrentModule();

// The import: builds the singleton once (through makeType), then a module
// instance. Returns the new module object, or NULL with ImportError set.
PyObject* InitPythonModule(std::unique_ptr<TPythonModuleType> (*makeType)());

// The layer's value converters are registered with the PostgreSQL converter
// manager once per process; answers how many times registration ran.
int32_t PythonConverterRegistrations();

// The layer's own copy of the format settings for date and time text.
const TFormatSettings& PythonFormatSettings();
