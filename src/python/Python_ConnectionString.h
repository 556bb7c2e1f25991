// The connection-string keys of the Python layer (pooling, pool id,
// autocommit, time kind), chained to the PostgreSQL keys.
#pragma once

#include <cstdint>
#include <string>

#include "access/LxConnectionString.h"

// The Python connection's own property codes.
constexpr int32_t prPyAutocommit = 50002;
constexpr int32_t prPyDisablePooling = 50003;
constexpr int32_t prPyPoolId = 50004;

// tkLocal (0), tkUTC (1).
const TEnumTypeInfo& PythonTimeKindTypeInfo();

class TPythonConnectionStringBuilder : public TConnectionStringBuilder {
 public:
  LX_CLASS(TPythonConnectionStringBuilder, TConnectionStringBuilder)
  using TConnectionStringBuilder::TConnectionStringBuilder;
  // DisablePooling, PoolId, Autocommit (when supported) and TimeKind.
  void InitParams() override;
  // An unclaimed pair with an empty value is dropped when its name is DSN,
  // HOST, PORT, USER, PASSWORD or DATABASE (in any case).
  bool IsSynonymAllowed(const std::string& name, const std::string& value) override;
  virtual bool SupportsAutocommit() const { return true; }
  // A TimeKind value that names no time kind is refused (the error names
  // the key) rather than read as the default.
  void ConvertStrToVariant(const TConnectionStringParam& param, const std::string& text, Variant& result) override;
};

// The Python keys with the PostgreSQL keys chained behind them.
class TPythonPostgreSQLConnectionStringBuilder : public TPythonConnectionStringBuilder {
 public:
  LX_CLASS(TPythonPostgreSQLConnectionStringBuilder, TPythonConnectionStringBuilder)
  using TPythonConnectionStringBuilder::TPythonConnectionStringBuilder;
  void Init() override;
};
