// The keys of a PostgreSQL connection string.
#include "postgres/PgConnectionString.h"

#include "postgres/PgClasses.h"

namespace {

const char* const SUnknownEnumValue = "Unknown value: %s (one of %s)";

// Order matters here. The first 20 rows, down to "Proxy Password", are the generic keys and must
// match PgGenericKeyCount, because AddKeys selects rows by position. A new generic key therefore
// goes above "Protocol" together with a higher count, while a new PostgreSQL key goes below it and
// needs no other change. Enumeration defaults are stored as integers, next to the type info that
// names their values.
std::vector<TPgConnectionStringKey> MakeKeys() {
  const std::string empty;
  return {
      {"Data Source", {"Server", "Host"}, prServer, cpString, empty, nullptr, false},
      {"Database", {}, prDatabase, cpString, empty, nullptr, false},
      {"User ID", {"UserID", "UID", "User", "User Name", "UserName"}, prUsername, cpString, empty, nullptr, false},
      {"Password", {"PWD"}, prPassword, cpString, empty, nullptr, false},
      {"Connection Timeout",
       {"ConnectionTimeout", "Connect Timeout", "ConnectTimeout"},
       prConnectionTimeout,
       cpInteger,
       int32_t{15},
       nullptr,
       false},
      {"IP Version", {"IPVersion"}, prIPVersion, cpEnum, int32_t{ivIPv4}, &IPVersionTypeInfo(), false},
      {"SSL CA Cert", {"SSL CACert"}, prSSLCA, cpString, empty, nullptr, false},
      {"SSL Cert", {}, prSSLCert, cpString, empty, nullptr, false},
      {"SSL Cipher List",
       {"SSL Cipher", "SSL Chipher List", "SSL CipherList", "SSL ChipherList"},
       prSSLCipher,
       cpString,
       empty,
       nullptr,
       false},
      {"SSL Key", {}, prSSLKey, cpString, empty, nullptr, false},
      {"SSL Mode", {}, prSSLMode, cpEnum, int32_t{smDisable}, &SSLModeTypeInfo(), false},
      {"Use Http", {"UseHttp"}, prUseHttp, cpBoolean, false, nullptr, false},
      {"Http Url", {}, prHttpUrl, cpString, empty, nullptr, false},
      {"Http User Name", {"Http Username"}, prHttpUsername, cpString, empty, nullptr, false},
      {"Http Password", {}, prHttpPassword, cpString, empty, nullptr, false},
      {"Http Trust Server Certificate",
       {"HttpTrustServerCertificate"},
       prHttpTrustServerCertificate,
       cpBoolean,
       false,
       nullptr,
       false},
      {"Proxy Host Name", {"Proxy Hostname"}, prProxyHostname, cpString, empty, nullptr, false},
      {"Proxy Port", {}, prProxyPort, cpInteger, int32_t{0}, nullptr, false},
      {"Proxy User Name", {"Proxy Username"}, prProxyUsername, cpString, empty, nullptr, false},
      {"Proxy Password", {}, prProxyPassword, cpString, empty, nullptr, false},
      // The PostgreSQL keys.
      {"Protocol",
       {"Protocol Version", "ProtocolVersion"},
       prProtocolVersion,
       cpEnum,
       int32_t{pvAuto},
       &ProtocolVersionTypeInfo(),
       false},
      {"Port", {}, prPort, cpInteger, int32_t{5432}, nullptr, true},
      {"Schema", {"Initial Schema", "InitialSchema"}, prSchema, cpString, empty, nullptr, false},
      {"Character Set", {"CharacterSet", "Charset"}, prCharset, cpString, empty, nullptr, false},
      {"Use Unicode", {"UseUnicode"}, prUseUnicode, cpBoolean, false, nullptr, false},
      {"Multiple Connections", {"MultipleConnections"}, prMultipleConnections, cpBoolean, true, nullptr, false},
      {"Uuid With Braces", {"UuidWithBraces"}, prUuidWithBraces, cpBoolean, true, nullptr, false},
      {"Allow Credentials Over Http",
       {"AllowCredentialsOverHttp"},
       prAllowCredentialsOverHttp,
       cpBoolean,
       false,
       nullptr,
       false},
  };
}

// Takes its argument by value and changes only a to z, so the result does not depend on the locale
// and the bytes of multi-byte characters pass through unaltered.
std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Plain functions that a builder can call through a void pointer. The pointer must be the
// TPgSQLConnection address stored by NewPgConnectionStringBuilder, since the casts back are
// unchecked.
struct TConnectionProps {
  static void Get(void* data, int32_t code, Variant& value) {
    static_cast<TPgSQLConnection*>(data)->GetProp(code, value);
  }
  static void Set(void* data, int32_t code, const Variant& value) {
    static_cast<TPgSQLConnection*>(data)->SetProp(code, value);
  }
};

}  // namespace

// The static local keeps one object at a fixed address, which matters because MakeKeys stores that
// address in the key table. The same holds for the two functions that follow.
const TEnumTypeInfo& IPVersionTypeInfo() {
  static const TEnumTypeInfo info{{"ivIPv4", "ivIPv6", "ivIPBoth"}};
  return info;
}

const TEnumTypeInfo& SSLModeTypeInfo() {
  static const TEnumTypeInfo info{{"smDisable", "smRequire", "smPrefer", "smAllow", "smVerifyCA", "smVerifyFull"}};
  return info;
}

const TEnumTypeInfo& ProtocolVersionTypeInfo() {
  static const TEnumTypeInfo info{{"pv20", "pv30", "pvAuto"}};
  return info;
}

// The table is built on the first call and then shared, so references to its rows stay valid
// between calls.
const std::vector<TPgConnectionStringKey>& PgConnectionStringKeys() {
  static const std::vector<TPgConnectionStringKey> keys = MakeKeys();
  return keys;
}

// ---- builders -----------------------------------------------------------------

void TCustomPgConnectionStringBuilder::AddKeys(int32_t from, int32_t to) {
  // The range is half open and is not checked against the table size, so callers must keep both
  // ends within it.
  const auto& keys = PgConnectionStringKeys();
  for (int32_t i = from; i < to; ++i) {
    const TPgConnectionStringKey& k = keys[static_cast<size_t>(i)];
    // Port is the one row with this flag. Its list of a single value, 0, marks the value that is
    // not to be written to the string.
    if (k.SkipZero)
      AddParamEnum(2, k.Name, k.Synonyms, k.Code, k.Kind, k.Default, {Variant(int32_t{0})}, k.TypeInfo);
    else
      AddParam(2, k.Name, k.Synonyms, k.Code, k.Kind, k.Default, k.TypeInfo);
  }
}

// The base class registers its own parameters first, then rows 0 to 19 follow.
void TCustomPgConnectionStringBuilder::InitParams() {
  TLxConnectionStringBuilder::InitParams();
  AddKeys(0, PgGenericKeyCount);
}

// Checks enumeration text before the base class converts it. A negative StrToEnum result means no
// name matched, so "smOther" for SSL Mode throws "Unknown value: smOther (one of smDisable,
// smRequire, ...)". Other kinds and valid names go straight to the base conversion.
void TCustomPgConnectionStringBuilder::ConvertStrToVariant(const TConnectionStringParam& param,
                                                           const std::string& text, Variant& result) {
  if (param.VarType == cpEnum && param.StrToEnum(text) < 0) {
    std::string names;
    if (param.TypeInfo)
      for (const std::string& n : param.TypeInfo->Names) names += (names.empty() ? "" : ", ") + n;
    throw Exception(Format(SUnknownEnumValue, text, names));
  }
  TLxConnectionStringBuilder::ConvertStrToVariant(param, text, result);
}

// The parent call has to come first: it registers rows 0 to 19, and this adds row 20 up to the end
// of the table, keeping the table order.
void TPgConnectionStringBuilder::InitParams() {
  TCustomPgConnectionStringBuilder::InitParams();
  AddKeys(PgGenericKeyCount, static_cast<int32_t>(PgConnectionStringKeys().size()));
}

std::unique_ptr<TConnectionStringBuilder> NewPgConnectionStringBuilder(TPgSQLConnection& connection) {
  TGetPropEvent get;
  get.Data = &connection;
  get.Code = &TConnectionProps::Get;
  TSetPropEvent set;
  set.Data = &connection;
  set.Code = &TConnectionProps::Set;
  return NewConnectionStringBuilder<TPgConnectionStringBuilder>(get, set);
}

// Works in two passes: the secrets are read from the connection and masked, then the remaining
// pairs are taken from the builder's string. The masked ones end up last, as in "Data
// Source=db;User ID=joe;Password=********".
std::string PgDisplayConnectionString(TPgSQLConnection& connection) {
  std::unique_ptr<TConnectionStringBuilder> builder = NewPgConnectionStringBuilder(connection);
  std::string text;
  for (int32_t i = 0; i < builder->GetParamCount(); ++i) {
    const TConnectionStringParam& param = *builder->GetParam(i);
    if (!param.Secret) continue;
    Variant value;
    connection.GetProp(param.Code, value);
    // A null or empty secret is left out altogether, so a masked entry shows that a value has been
    // set.
    if (!VarIsNull(value) && !value.AsString().empty()) {
      // Shown as set, never as it is.
      if (!text.empty()) text += ';';
      text += param.Name + "=" + SHiddenValue;
    }
  }
  // The other keys as the builder writes them, with the secrets left out.
  std::string full = builder->GetConnectionString();
  std::unique_ptr<TStrValueStringList> pairs = TConnectionStringBuilder::ParseConnectionString(full, true);
  std::string rest;
  for (int32_t i = 0; i < pairs->Count(); ++i) {
    // Upper-cased for MatchesName, which also lets a pair written under a synonym be recognised as
    // secret.
    std::string upper = UpperAscii(pairs->GetKey(i));
    bool secret = false;
    for (int32_t k = 0; k < builder->GetParamCount(); ++k)
      if (builder->GetParam(k)->Secret && builder->GetParam(k)->MatchesName(upper)) secret = true;
    // Secrets were already added in masked form by the first loop; keeping the pair would repeat
    // it with its value.
    if (secret) continue;
    if (!rest.empty()) rest += ';';
    rest += pairs->GetKey(i) + "=" + pairs->GetValueFromIndex(i);
  }
  // The separator is added only when both halves have content, so the result has no stray
  // semicolon at the join.
  if (!text.empty() && !rest.empty()) rest += ';';
  return rest + text;
}
