// The keys of a PostgreSQL connection string: the generic, TLS, HTTP and
// proxy keys, then the PostgreSQL ones, each applied through a property code
// of the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/LxConnectionString.h"

// The value names of the enumeration keys.
const TEnumTypeInfo& IPVersionTypeInfo();        // ivIPv4, ivIPv6, ivIPBoth
const TEnumTypeInfo& SSLModeTypeInfo();          // smDisable ... smVerifyFull
const TEnumTypeInfo& ProtocolVersionTypeInfo();  // pv20, pv30, pvAuto

// One key of the table below.
struct TPgConnectionStringKey {
  const char* Name;
  std::vector<std::string> Synonyms;
  int32_t Code;
  uint16_t Kind;             // cpInteger, cpBoolean, cpString or cpEnum
  Variant Default;
  const TEnumTypeInfo* TypeInfo;  // cpEnum only
  bool SkipZero;             // the value 0 is never written
};

// Every key in registration order: the first GenericKeyCount keys are the
// ones TCustomPgConnectionStringBuilder registers, the rest the PostgreSQL
// keys of TPgConnectionStringBuilder. All are in priority group 2.
const std::vector<TPgConnectionStringKey>& PgConnectionStringKeys();
constexpr int32_t PgGenericKeyCount = 20;

// The generic, TLS, HTTP and proxy keys. An enumeration value that names no
// value of its type is refused (the error names the key) instead of falling
// back to the default.
class TCustomPgConnectionStringBuilder : public TLxConnectionStringBuilder {
 public:
  LX_CLASS(TCustomPgConnectionStringBuilder, TLxConnectionStringBuilder)
  using TLxConnectionStringBuilder::TLxConnectionStringBuilder;
  void InitParams() override;
  void ConvertStrToVariant(const TConnectionStringParam& param, const std::string& text, Variant& result) override;

 protected:
  void AddKeys(int32_t from, int32_t to);
};

// All keys of a PostgreSQL connection string.
class TPgConnectionStringBuilder : public TCustomPgConnectionStringBuilder {
 public:
  LX_CLASS(TPgConnectionStringBuilder, TCustomPgConnectionStringBuilder)
  using TCustomPgConnectionStringBuilder::TCustomPgConnectionStringBuilder;
  void InitParams() override;
};

class TPgSQLConnection;
// A builder over a connection's SetProp and GetProp (the connection must
// outlive it).
std::unique_ptr<TConnectionStringBuilder> NewPgConnectionStringBuilder(TPgSQLConnection& connection);
// The connection string of a connection's settings with every secret value
// (passwords) shown as "********": the form for logs and display.
std::string PgDisplayConnectionString(TPgSQLConnection& connection);
