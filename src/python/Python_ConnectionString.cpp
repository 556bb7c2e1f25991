/*
 * Declares the connection-string keys of the Python layer and how their texts are checked.
 * InitParams adds the keys, ConvertStrToVariant turns a text into a value, and the PostgreSQL
 * builder chains the library's own PostgreSQL keys behind them.
 */
#include "python/Python_ConnectionString.h"

#include <cctype>

#include "postgres/PgConnectionString.h"

namespace {
// The text of a refused enumeration value, as the PostgreSQL keys give it.
const char* const SUnknownTimeKind = "Unknown value: %s (one of %s)";
}  // namespace

const TEnumTypeInfo& PythonTimeKindTypeInfo() {
  static const TEnumTypeInfo info{{"tkLocal", "tkUTC"}};
  return info;
}

void TPythonConnectionStringBuilder::InitParams() {
  AddParam(1, "DisablePooling", {"disable_pooling"}, prPyDisablePooling, cpBoolean, false);
  AddParam(1, "PoolId", {"pool_id"}, prPyPoolId, cpInteger, 0);
  // A subclass whose SupportsAutocommit returns false gets no Autocommit key at all.
  if (SupportsAutocommit()) AddParam(2, "Autocommit", {}, prPyAutocommit, cpBoolean, true);
  AddParam(2, "TimeKind", {}, prTimeKind, cpEnum, 0, &PythonTimeKindTypeInfo(), "tk");
}

bool TPythonConnectionStringBuilder::IsSynonymAllowed(const std::string& name, const std::string& value) {
  if (!value.empty()) return false;
  std::string upper;
  // The cast matters: toupper is undefined for a negative char, which a non-ASCII byte can be.
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* allowed : {"DSN", "HOST", "PORT", "USER", "PASSWORD", "DATABASE"})
    if (upper == allowed) return true;
  return false;
}

void TPythonConnectionStringBuilder::ConvertStrToVariant(const TConnectionStringParam& param,
                                                         const std::string& text, Variant& result) {
  // Checked before the base conversion so that a bad name raises: "TimeKind=foo" gives "Unknown
  // value: foo (one of tkLocal, tkUTC)".
  if (param.VarType == cpEnum && param.StrToEnum(text) < 0) {
    std::string names;
    if (param.TypeInfo)
      for (const std::string& n : param.TypeInfo->Names) names += (names.empty() ? "" : ", ") + n;
    throw Exception(Format(SUnknownTimeKind, text, names));
  }
  TConnectionStringBuilder::ConvertStrToVariant(param, text, result);
}

void TPythonPostgreSQLConnectionStringBuilder::Init() {
  TPythonConnectionStringBuilder::Init();
  SetExtBuilderClass(CreateConnectionStringBuilderAs<TPgConnectionStringBuilder>);
}
