// The PostgreSQL connection: engine, protocol choice, session set-up,
// property codes and the spare connection.
#include <cctype>
#include <charconv>

#include "pgvalues/PgObjects.h"
#include "postgres/PgClasses.h"
#include "postgres/PgDataTypeMap.h"
#include "postgres/PgError.h"
#include "postgres/PgLoader.h"
#include "postgres/PgSQLProtocol.h"
#include "platform/ScopeGuard.h"

// Opens, configures and ends a PostgreSQL session for the generic connection class. Connect has
// OpenProtocol start an engine for the chosen protocol, then ConnectSession settles encoding, date
// formats and search path from the parameters the server reports, or by SHOW queries where it
// reports none. ExecuteInternal and QueryRow run the connection's own statements on cached
// commands and record sets, then let SyncSessionSettings follow what the server now reports.
// FProtocol points either to the engine owned through FOwnedProtocol or to one borrowed in
// AssignConnect, and FNativeConnection tells which. The spare connection changes hands under
// FSpareLock but is connected and destroyed outside it.
const char* const SPgConnectionClosed = "Operation is not allowed when the connection is closed";
const char* const SPgInvalidObjectType = "Invalid object type";
const char* const SPgNoConnections = "There are no connections in the transaction";
const char* const SPgConnectionNotActive = "One of the connections in the transaction is not active";
const char* const SPgUnsupportedIsolation = "Unsupported transaction isolation level";
const char* const SPgUnknownCharset = "Unknown character set: %s";
const char* const SPgInvalidSavepointName = "Invalid savepoint name: %s";
const char* const SPgInvalidPropValue = "Invalid value of %s: %s";
const char* const SPgCommitRolledBack =
    "The transaction was rolled back by the server because a statement in it failed; nothing was committed";
const char* const SPgNotAvailable = "%s is not available in this build";
const char* const SPgInvalidSchemaName = "Invalid schema name: %s";

namespace {

// PostgreSQL's encoding names and their aliases, as the server matches
// them: lower case, letters and digits only.
struct TEncodingAlias {
  // Must hold lower-case letters and digits only: PgCanonicalEncodingName strips everything else
  // before comparing, so an entry with a dash or a capital could not match.
  const char* Clean;
  // This text goes between the quotes of SET client_encoding, so the table bounds what can get
  // into that statement.
  const char* Name;
};
// Several keys may share one name: "tcvn", "vscii" and "abc" all give WIN1258. "unicode" gives
// UTF8, which SetupClientEncoding and SyncSessionSettings turn back to UNICODE for servers before
// 8.1.
const TEncodingAlias EncodingAliases[] = {
    {"abc", "WIN1258"},         {"alt", "WIN866"},          {"big5", "BIG5"},
    {"euccn", "EUC_CN"},        {"eucjis2004", "EUC_JIS_2004"}, {"eucjp", "EUC_JP"},
    {"euckr", "EUC_KR"},        {"euctw", "EUC_TW"},        {"gb18030", "GB18030"},
    {"gbk", "GBK"},             {"iso88591", "LATIN1"},     {"iso885910", "LATIN6"},
    {"iso885913", "LATIN7"},    {"iso885914", "LATIN8"},    {"iso885915", "LATIN9"},
    {"iso885916", "LATIN10"},   {"iso88592", "LATIN2"},     {"iso88593", "LATIN3"},
    {"iso88594", "LATIN4"},     {"iso88595", "ISO_8859_5"}, {"iso88596", "ISO_8859_6"},
    {"iso88597", "ISO_8859_7"}, {"iso88598", "ISO_8859_8"}, {"iso88599", "LATIN5"},
    {"johab", "JOHAB"},         {"koi8", "KOI8R"},          {"koi8r", "KOI8R"},
    {"koi8u", "KOI8U"},         {"latin1", "LATIN1"},       {"latin10", "LATIN10"},
    {"latin2", "LATIN2"},       {"latin3", "LATIN3"},       {"latin4", "LATIN4"},
    {"latin5", "LATIN5"},       {"latin6", "LATIN6"},       {"latin7", "LATIN7"},
    {"latin8", "LATIN8"},       {"latin9", "LATIN9"},       {"mskanji", "SJIS"},
    {"muleinternal", "MULE_INTERNAL"}, {"shiftjis", "SJIS"}, {"shiftjis2004", "SHIFT_JIS_2004"},
    {"sjis", "SJIS"},           {"sqlascii", "SQL_ASCII"},  {"tcvn", "WIN1258"},
    {"tcvn5712", "WIN1258"},    {"uhc", "UHC"},             {"unicode", "UTF8"},
    {"utf8", "UTF8"},           {"vscii", "WIN1258"},       {"win", "WIN1251"},
    {"win1250", "WIN1250"},     {"win1251", "WIN1251"},     {"win1252", "WIN1252"},
    {"win1253", "WIN1253"},     {"win1254", "WIN1254"},     {"win1255", "WIN1255"},
    {"win1256", "WIN1256"},     {"win1257", "WIN1257"},     {"win1258", "WIN1258"},
    {"win866", "WIN866"},       {"win874", "WIN874"},       {"win932", "SJIS"},
    {"win936", "GBK"},          {"win949", "UHC"},          {"win950", "BIG5"},
};

std::string Upper(const std::string& s) {
  std::string r = s;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}
std::string Lower(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}
// Compared in place, ASCII letters folded: the server parameters are looked
// up for every value sent.
bool SameAscii(const std::string& a, const std::string& b) {
  // Unequal lengths end it here, which also keeps the index below within both strings.
  if (a.size() != b.size()) return false;
  // Only A to Z are folded, so the result does not depend on the locale and the bytes of
  // multi-byte characters must match exactly.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}
// Cuts control characters as well as blanks at both ends. Without the unsigned cast, bytes above
// 127 could be negative and be cut too. For a text of blanks only, b meets e and the result is
// empty.
std::string TrimText(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}
bool Contains(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

// A 2.0 server's answer to a 3.0 start-up.
bool IsProtocolRefused(const EPgError& e) {
  // The refusal is known by its message text, compared in lower case, and only a fatal error
  // counts. OpenProtocol uses the answer to decide on its retry.
  return e.IsFatal() && Contains(Lower(e.GetMessage()), "unsupported frontend protocol");
}

// The value of an enumeration property: its number, or its name; anything
// else raises naming the property.
int32_t EnumProp(const Variant& value, const char* propName, const std::vector<std::string>& names) {
  // The position in names is the number returned. A string is read as a name only, in any case of
  // its ASCII letters: the text "1" raises while the integer 1 is accepted.
  if (VarIsStr(value)) {
    std::string text = value.AsString();
    for (size_t i = 0; i < names.size(); ++i)
      if (SameAscii(names[i], text)) return static_cast<int32_t>(i);
    throw Exception(Format(SPgInvalidPropValue, propName, text));
  }
  int32_t v = value.AsInteger();
  // The sign is tested first, because a negative number cast to size_t would turn into a huge one.
  if (v < 0 || static_cast<size_t>(v) >= names.size()) throw Exception(Format(SPgInvalidPropValue, propName, std::to_string(v)));
  return v;
}
// EnumProp returns the position and SetProp casts it to TProtocolVersion, so the order here has to
// follow that enumeration.
const std::vector<std::string> ProtocolNames = {"pv20", "pv30", "pvAuto"};
// The order is that of TSSLMode, for the same reason: "smprefer" is found at position 2.
const std::vector<std::string> SSLModeNames = {"smDisable", "smRequire", "smPrefer", "smAllow", "smVerifyCA",
                                               "smVerifyFull"};
const std::vector<std::string> IPVersionNames = {"ivIPv4", "ivIPv6", "ivIPBoth"};

// "precision, scale" (blanks allowed; "" is 0 and 0).
void ParsePrecisionScaleText(const std::string& text, int32_t& precision, int32_t& scale) {
  std::string t = TrimText(text);
  // Both are zeroed before parsing, so a text without a comma leaves the scale at 0.
  precision = 0;
  scale = 0;
  if (t.empty()) return;
  size_t comma = t.find(',');
  auto number = [&](std::string part) {
    part = TrimText(part);
    int32_t v = 0;
    auto res = std::from_chars(part.data(), part.data() + part.size(), v);
    // from_chars stops at the first character that is no digit, so the pointer check refuses
    // "10x"; ec covers a part without digits and a number too large for 32 bits.
    if (part.empty() || res.ec != std::errc() || res.ptr != part.data() + part.size() || v < 0)
      throw EConvertError(Format(SPgInvalidPropValue, "BCDPrecision", text));
    return v;
  };
  // "10, 2" gives 10 and 2, and "10" gives 10 and 0, since substr takes the whole text when there
  // is no comma. "10," raises for its empty second part, and "1,2,3" because "2,3" is not one
  // number.
  precision = number(t.substr(0, comma));
  if (comma != std::string::npos) scale = number(t.substr(comma + 1));
}

// Holds the engine's lock for a scope.
class TEngineLock {
 public:
  // The engine must not be null and must outlive the guard; Ping and CheckIsValid therefore call
  // CheckConnected first.
  explicit TEngineLock(TPgSQLProtocol* protocol) : FProtocol(protocol) { FProtocol->Lock(); }
  ~TEngineLock() { FProtocol->Unlock(); }
  // A copy would unlock the engine a second time.
  TEngineLock(const TEngineLock&) = delete;
  TEngineLock& operator=(const TEngineLock&) = delete;

 private:
  TPgSQLProtocol* FProtocol;
};

// The data pointer is the connection that Connect put into the event. The handler is looked up at
// each notice, so it may be set or changed while connected.
void NoticeForward(void* data, TPgErrors* notices) {
  auto* c = static_cast<TPgSQLConnection*>(data);
  if (c->OnNotice) c->OnNotice(notices);
}
void NotificationForward(void* data, const std::string& channel, int32_t processID, const std::string& payload) {
  auto* c = static_cast<TPgSQLConnection*>(data);
  if (c->OnNotification) c->OnNotification(channel, processID, payload);
}

}  // namespace

// Cleans the name, then looks it up: "UTF-8" becomes "utf8" and gives "UTF8", "ISO_8859-1" becomes
// "iso88591" and gives "LATIN1". An empty result means the name is unknown, and callers rely on
// that to reject it.
std::string PgCanonicalEncodingName(const std::string& name) {
  std::string clean;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c))) clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (clean.empty()) return std::string();
  for (const TEncodingAlias& a : EncodingAliases)
    if (clean == a.Clean) return a.Name;
  return std::string();
}

// The largest number of bytes one character can take in the code page: 932 gives 2, 65001 (UTF-8)
// gives 4. A code page not listed counts as single-byte, so a further multi-byte one has to be
// added here.
int32_t PgMaxCharLength(uint32_t codePage) {
  switch (codePage) {
    case 932: case 936: case 949: case 950: return 2;
    case 1361: case 20932: case 51932: case 51936: case 51949: case 51950: return 3;
    case 54936: case 65001: return 4;
    case 0: return 4;  // the system's code page: may be UTF-8
    default: return 1;
  }
}

// ---- construction -------------------------------------------------------------

TPgSQLConnection::TPgSQLConnection() = default;

TPgSQLConnection::~TPgSQLConnection() {
  // An exception leaving a destructor would end the program, so a failed goodbye to the server is
  // dropped.
  try {
    Disconnect();
  } catch (...) {
  }
  // The internal commands, record set and transaction go while the
  // connection they use is whole.
  FCachedRecordSet.reset();
  FCachedCommand.reset();
  FInternalTransaction.reset();
  FSpareConnection.reset();
  // The engine goes after the objects above, which may still reach it while they are destroyed.
  FreeProtocol();
  FSchemaList.clear();
}

std::unique_ptr<TSQLInfo> TPgSQLConnection::CreateSQLInfo() { return std::make_unique<TPgSQLInfo>(); }

std::unique_ptr<TLxCommand> TPgSQLConnection::NewCommand() {
  return std::make_unique<TPgSQLCommand>();
}
std::unique_ptr<TLxRecordSet> TPgSQLConnection::NewRecordSet() {
  auto recordSet = std::make_unique<TPgSQLRecordSet>();
  recordSet->Init();
  return recordSet;
}
std::unique_ptr<TLxTransaction> TPgSQLConnection::NewTransaction() { return std::make_unique<TPgSQLTransaction>(); }
std::unique_ptr<TLxLoader> TPgSQLConnection::NewLoader() { return std::make_unique<TPgSQLLoader>(); }

std::unique_ptr<TLxMapRules> TPgSQLConnection::CreateMapRules() { return std::make_unique<TPgMapRules>(); }

void TPgSQLConnection::InitCommandProp(TLxCommand& command) { command.SetProp(prSimpleQueryMode, true); }

void TPgSQLConnection::InitRecordSetProp(TLxRecordSet& recordSet) {
  // The base sets its defaults first, so that the two settings below have the last word.
  TLxConnection::InitRecordSetProp(recordSet);
  recordSet.SetProp(prSimpleQueryMode, true);
  recordSet.SetProp(prFieldOrigins, false);
}

// The object comes back as a plain pointer that nothing here keeps, so the caller has to free it.
// Only dtObject has a class; another type raises.
TDBObject* TPgSQLConnection::CreateObject(uint16_t dataType) {
  if (dataType == dtObject) return new TPgRow();
  throw Exception(SPgInvalidObjectType);
}

// ---- engine ---------------------------------------------------------------------

void TPgSQLConnection::FreeProtocol() {
  // The events hold a pointer to this connection. They are cleared first so that the engine cannot
  // call back while it is being destroyed.
  if (FOwnedProtocol) {
    FOwnedProtocol->OnNotice = TPgNoticeEvent();
    FOwnedProtocol->OnNotification = TPgNotificationEvent();
  }
  // Only the owned engine is destroyed; a borrowed one is merely forgotten when FProtocol is set
  // to null.
  FOwnedProtocol.reset();
  FProtocol = nullptr;
  FNativeConnection = true;
}

void TPgSQLConnection::OpenProtocol(bool use20, bool allowFallback) {
  bool is20 = dynamic_cast<TPgSQLProtocol20*>(FOwnedProtocol.get()) != nullptr;
  // The engine is kept only when it is this connection's own, is the one in use and speaks the
  // wanted protocol; then a reset of its network part is enough. Otherwise a new one is made.
  if (FOwnedProtocol && FNativeConnection && FProtocol == FOwnedProtocol.get() && is20 == use20) {
    FOwnedProtocol->ResetNet();
  } else {
    FreeProtocol();
    if (use20)
      FOwnedProtocol = std::make_unique<TPgSQLProtocol20>();
    else
      FOwnedProtocol = std::make_unique<TPgSQLProtocol30>();
    FProtocol = FOwnedProtocol.get();
    FNativeConnection = true;
  }
  // Options go in before each Connect, since they may have been changed while there was no engine
  // to pass them to.
  FProtocol->SetUseUnicode(FUseUnicode);
  FProtocol->SetMessagesCharset(FMessagesCharset);
  FProtocol->SetTransportOptions(FSSLMode, FIOHandler, FHttpOptions.get(), FProxyOptions.get(), FSSLOptions.get());
  try {
    // Port 0 stands for PostgreSQL's usual 5432.
    FProtocol->Connect(FServer, FPort == 0 ? 5432 : FPort, FConnectionTimeout, FDatabase, FUsername, FPassword,
                       FApplicationName, FIPVersion);
  } catch (const EPgError& e) {
    EPgError copy(e);
    // After this the retry below finds no engine to reuse and builds one for protocol 2.0.
    FreeProtocol();
    // A server of protocol 2.0 only: once more in its protocol.
    if (allowFallback && IsProtocolRefused(copy)) {
      // The second argument is false, so there is one retry at most.
      OpenProtocol(true, false);
      return;
    }
    // ProcessError leaves by an exception on both of its paths, so a failed attempt does not
    // return here with FProtocol null.
    ProcessError(copy, std::string());
  } catch (...) {
    FreeProtocol();
    throw;
  }
}

// Read from the type of the engine, so after a connect with pvAuto it tells which protocol was
// settled on. pvAuto as the answer means there is no engine.
TProtocolVersion TPgSQLConnection::GetActiveProtocolVersion() const {
  if (!FProtocol) return pvAuto;
  return dynamic_cast<TPgSQLProtocol20*>(FProtocol) ? pv20 : pv30;
}

void TPgSQLConnection::Connect(const std::string& connectString) {
  if (FConnected) return;
  // The session statements run on internal commands, record sets and the
  // internal transaction: a connection made without NewConnection gets
  // them now.
  if (!FMapRules) Init();
  try {
    LX_ASSERT(FProtocolVersion <= pvAuto, "Invalid protocol version");
    // pv20 passes true and false, pv30 passes false and false, pvAuto passes false and true:
    // protocol 3.0 first, with the way back to 2.0 open.
    OpenProtocol(FProtocolVersion == pv20, FProtocolVersion == pvAuto);
    // Set before ConnectSession, whose statements go through CheckConnected and would otherwise be
    // refused.
    FConnected = true;
    FInTransaction = false;
    FProtocol->SetDeliverNoticesImmediately(FDeliverNoticesImmediately);
    // Hooked up once the engine is settled, because OpenProtocol may have replaced it, and before
    // the session statements, so that their notices reach the handler.
    FProtocol->OnNotice = TPgNoticeEvent{this, &NoticeForward};
    FProtocol->OnNotification = TPgNotificationEvent{this, &NotificationForward};
    ConnectSession();
    TLxConnection::Connect(connectString);
  } catch (const EFailOver&) {
    // EFailOver is the one exception that neither disconnects nor reaches the caller; the
    // connection stays as the code that threw it left it.
    return;
  } catch (...) {
    // Errors of the clean-up are swallowed, so that the throw below passes on the one that stopped
    // the connect.
    try {
      Disconnect();
    } catch (...) {
    }
    throw;
  }
}

void TPgSQLConnection::ConnectSession() {
  // Emptied so that SyncSessionSettings, which runs after each statement below, does not compare
  // with values of an earlier session. With no client encoding recorded it leaves the converters
  // alone.
  FClientEncoding.clear();
  FDateStyleText.clear();
  FReportedClientEncoding = GetParameterStatus("client_encoding");
  SetupClientEncoding();
  // An empty text means the server did not report the parameter, and the value is then queried.
  // The same holds for the two parameters below.
  std::string idt = GetParameterStatus("integer_datetimes");
  if (!idt.empty())
    FIntegerDateTimes = Lower(idt) == "on";
  else
    QueryIntegerDateTimes();
  std::string bytea = GetParameterStatus("bytea_output");
  if (!bytea.empty())
    FByteaHexOutput = Lower(bytea) == "hex";
  else
    QueryByteaOutput();
  std::string ds = GetParameterStatus("DateStyle");
  // The text is kept as reported, so that SyncSessionSettings parses it again only when it
  // differs.
  FDateStyleText = ds;
  if (!ds.empty())
    ParseDateStyle(Upper(ds));
  else
    QueryDateStyle();
  // With no schema configured the server's own search path stays. This comes after the encoding,
  // so the names are sent in the encoding chosen.
  if (!FSchema.empty()) SetSchema(FSchema);
}

void TPgSQLConnection::Disconnect() {
  if (!FConnected) return;
  FCachedSchema.clear();
  // Lowered before the spare is taken: a ReleaseSpareConnection that runs later sees the flag and
  // drops its connection instead of storing it.
  FConnected = false;
  FInTransaction = false;
  // Only an engine of its own with an open link is told to terminate; a borrowed session belongs
  // to the other connection.
  if (FNativeConnection && FProtocol && FProtocol->GetNet() && FProtocol->GetNet()->GetVio()) FProtocol->Terminate();
  if (!FNativeConnection) {
    // Another connection's engine: not kept beyond the link, so that it is
    // never used after its owner freed it.
    FProtocol = nullptr;
    FNativeConnection = true;
  }
  std::unique_ptr<TPgSQLConnection> spare;
  {
    std::lock_guard<TCriticalSection> guard(FSpareLock);
    spare = std::move(FSpareConnection);
  }
  // Destroyed after the lock is released, because its destructor disconnects and may have to wait
  // for the network.
  spare.reset();
}

void TPgSQLConnection::CheckConnected() const {
  if (!FConnected || !FProtocol) throw Exception(SPgConnectionClosed);
}

void TPgSQLConnection::Ping() {
  // Comes before the lock, since TEngineLock uses the engine without testing it for null.
  CheckConnected();
  TEngineLock lock(FProtocol);
  FProtocol->Sync(true);
}

// A connection once found invalid stays so, without another exchange with the server. Any
// exception counts as invalid, that of a closed connection included.
bool TPgSQLConnection::CheckIsValid() {
  if (!FIsValid) return false;
  try {
    CheckConnected();
    TEngineLock lock(FProtocol);
    FProtocol->Sync(true);
  } catch (...) {
    FIsValid = false;
  }
  return FIsValid;
}

void TPgSQLConnection::ReturnToPool() {
  // A broken engine is not asked to reset: the statements could not reach the server.
  if (GetPool() != nullptr && FConnected && FProtocol && !FProtocol->IsBroken()) {
    try {
      ResetSession();
    } catch (...) {
      // What is left of the session cannot be vouched for.
      try {
        Disconnect();
      } catch (...) {
      }
    }
  }
  // Runs in every case; after a failed reset the connection goes back disconnected.
  TLxConnection::ReturnToPool();
}

void TPgSQLConnection::ResetSession() {
  CheckConnected();
  const char status = GetTransactionStatus();
  // 'T' is an open transaction and 'E' a failed one; 0 means the engine cannot tell, and then the
  // connection's own flag decides. The rollback has to come first, as DISCARD ALL is refused
  // inside a transaction block.
  if (status == 'T' || status == 'E' || (status == 0 && FInTransaction)) ExecuteInternal("ROLLBACK");
  FInTransaction = false;
  if (TLxTransaction* t = GetInternalTransaction()) t->Reset();
  // DISCARD ALL exists from server 8.3 on; older ones only get their settings taken back.
  ExecuteInternal(VersionIsEqualOrHigher(8, 3) ? "DISCARD ALL" : "RESET ALL");
  // The server holds no prepared statement or portal of this session now.
  FProtocol->ForgetServerStatements();
  FCachedSchema.clear();
  // RESET ALL took back what the login set: the client encoding (and with
  // it what the converters read) and the search path.
  ConnectSession();
  std::unique_ptr<TPgSQLConnection> spare;
  {
    std::lock_guard<TCriticalSection> guard(FSpareLock);
    spare = std::move(FSpareConnection);
  }
  // The spare has a session of its own that the reset did not touch, so it is dropped, again
  // outside the lock.
  spare.reset();
}

std::string TPgSQLConnection::GetServerVersion() { return FProtocol ? FProtocol->GetServerVersion() : std::string(); }
std::string TPgSQLConnection::GetServerVersionFull() {
  return FProtocol ? FProtocol->GetServerVersionFull() : std::string();
}

// Gives 0 when not connected, so version tests asking for a real release then fail.
int32_t TPgSQLConnection::GetMajorServerVersion() const {
  return FConnected && FProtocol ? FProtocol->GetMajorVersion() : 0;
}
int32_t TPgSQLConnection::GetMinorServerVersion() const {
  return FConnected && FProtocol ? FProtocol->GetMinorVersion() : 0;
}
bool TPgSQLConnection::VersionIsEqualOrHigher(int32_t major, int32_t minor) const {
  int32_t m = GetMajorServerVersion();
  return m > major || (m == major && GetMinorServerVersion() >= minor);
}

char TPgSQLConnection::GetTransactionStatus() const {
  if (!FConnected || !FProtocol) return 0;
  return static_cast<char>(FProtocol->GetTransactionStatus());
}

// The server's word goes before the flag, which counts only when the status is 0. A failed
// transaction ('E') still counts as open, because it needs a rollback.
bool TPgSQLConnection::GetInTransaction() const {
  char status = GetTransactionStatus();
  if (status != 0) return status == 'T' || status == 'E';
  return FConnected && FInTransaction;
}

std::string TPgSQLConnection::GetParameterStatus(const std::string& name) const {
  // Callers read an empty text as "not reported", so having no engine looks the same to them.
  if (!FProtocol) return std::string();
  // Names as the server reports them; the lookup ignores case.
  return FProtocol->GetParameterValue(name);
}

void TPgSQLConnection::CancelCommand() {
  // The pointer is read once, so that the test and the call use the same engine. Unlike Ping, this
  // takes no engine lock before the call, so it does not wait here for a thread that holds it.
  if (TPgSQLProtocol* p = FProtocol) p->CancelRequest();
}

Encoding* TPgSQLConnection::GetEncoding() const {
  // The encoding settled for the session wins; the fallbacks serve until there is one.
  if (FEncoding) return FEncoding;
  return FUseUnicode ? Encoding::UTF8() : Encoding::StringEncoding();
}

// Does not return normally. ReconnectOnFailure gets a copy it may change and decides through fail
// whether that copy is thrown or a silent EAbort.
void TPgSQLConnection::ProcessError(const EPgError& e, const std::string&) {
  EPgError copy(e);
  bool fail = true;
  ReconnectOnFailure(&copy, fail);
  if (fail) throw copy;
  throw EAbort();
}

// ---- statements of the connection ---------------------------------------------------

std::string TPgSQLConnection::ExecuteInternal(const std::string& sql) {
  CheckConnected();
  std::unique_ptr<TLxCommand> command = AcquireCommand();
  auto* pg = dynamic_cast<TPgSQLCommand*>(command.get());
  LX_ASSERT(pg != nullptr, "The internal command is no PostgreSQL command");
  // The text is the connection's own: no markers, no transaction of its
  // own. The cached command serves ExecSQL too, so both are set back.
  std::string tag;
  {
    // Runs on an exception too; otherwise the next user of the cached command would get it without
    // parameter parsing and without its implicit transaction.
    auto restore = OnScopeExit([&] {
      pg->SetImplicitTransaction(true);
      pg->SetProp(prNoParamParsing, false);
      ReleaseCommand(command);
    });
    pg->SetImplicitTransaction(false);
    pg->SetProp(prNoParamParsing, true);
    // The cached command may still hold parameters of its last use.
    pg->GetParams().Clear();
    pg->GetParamsInfo().Clear();
    pg->SetSQL(sql);
    pg->Execute();
    // Read inside the block, because its end hands the command back to the cache.
    tag = pg->GetCommandTag();
  }
  // The statement may have been a SET, so the converters have to catch up. Reached only when it
  // succeeded.
  SyncSessionSettings();
  return tag;
}

namespace {

// The columns of the first record as text ("" for a null); false when
// there is none.
bool FirstRowTexts(TLxRecordSet& rs, std::vector<std::string>& values) {
  values.clear();
  void* rec = nullptr;
  rs.AllocRecBuf(rec);
  // Frees the record buffer on each way out, the early return for an empty result included.
  auto freeRec = OnScopeExit([&] { rs.FreeRecBuf(rec); });
  rs.SetToBegin();
  rs.GetNextRecord(rec);
  if (rs.GetEOF()) return false;
  for (int32_t i = 0; i < rs.GetFields().Count(); ++i) {
    TFieldDesc* f = rs.GetFields().GetItems(i);
    // Fields that belong to a parent field are left out, so that values holds one text for each
    // top-level column.
    if (f->GetHasParent()) continue;
    std::string text;
    // A null leaves the text empty, so the caller cannot tell it from an empty string.
    if (!rs.GetNull(f, rec)) {
      Variant v;
      rs.GetFieldAsVariant(f, rec, v);
      if (!VarIsEmptyOrNull(v)) text = v.AsString();
    }
    values.push_back(std::move(text));
  }
  return true;
}

}  // namespace

bool TPgSQLConnection::QueryRow(const std::string& sql, std::vector<std::string>& values) {
  // Emptied before the check, so no old values remain when it raises.
  values.clear();
  CheckConnected();
  std::unique_ptr<TLxRecordSet> rs = AcquireRecordSet();
  auto* pg = dynamic_cast<TPgSQLCommand*>(rs->GetCommand());
  LX_ASSERT(pg != nullptr, "The internal record set has no PostgreSQL command");
  // Every column in the server's text, no markers, no transaction of its
  // own; the cached record set serves typed readers too, so the settings
  // are set back.
  auto restore = [&rs, pg]() {
    rs->SetProp(prTextResults, false);
    pg->SetProp(prNoParamParsing, false);
    pg->SetImplicitTransaction(true);
  };
  bool found = false;
  try {
    rs->SetProp(prTextResults, true);
    pg->SetImplicitTransaction(false);
    pg->SetProp(prNoParamParsing, true);
    pg->GetParams().Clear();
    pg->GetParamsInfo().Clear();
    rs->SetSQL(sql);
    bool rows = true;
    try {
      rs->Open();
    } catch (const EPgError&) {
      throw;
    } catch (const Exception& e) {
      // A statement without rows (SHOW of a server of protocol 2.0 answers
      // with a notice) reads as no row.
      if (std::string(e.what()) != SPgNoRows) throw;
      rows = false;
    }
    if (rows) found = FirstRowTexts(*rs, values);
    // Closed before the settings go back, and also when there were no rows.
    rs->Close();
  } catch (...) {
    // A failure while restoring must not take the place of the error that led here.
    try {
      restore();
      ReleaseRecordSet(rs);
    } catch (...) {
    }
    throw;
  }
  restore();
  ReleaseRecordSet(rs);
  SyncSessionSettings();
  return found;
}

std::string TPgSQLConnection::QueryValue(const std::string& sql) {
  std::vector<std::string> values;
  // No row, a null and an empty text all come back as "", which the set-up code treats as unknown.
  if (!QueryRow(sql, values) || values.empty()) return std::string();
  return values[0];
}

// ---- session set-up ---------------------------------------------------------------

std::string TPgSQLConnection::QueryServerEncoding() { return QueryValue("show server_encoding"); }

void TPgSQLConnection::SetupClientEncoding() {
  CheckConnected();
  std::string serverEnc = Upper(GetParameterStatus("server_encoding"));
  // Three sources in turn: the reported parameter, a query, and last the configured character set.
  if (serverEnc.empty()) serverEnc = Upper(QueryServerEncoding());
  if (serverEnc.empty()) serverEnc = FCharset;
  std::string current = Upper(GetParameterStatus("client_encoding"));
  // The configured character set wins. Without one the server's own encoding is taken, so the
  // server has nothing to convert.
  std::string wanted = !FCharset.empty() ? FCharset : serverEnc;
  if (wanted.empty()) wanted = "UTF8";
  // Only a name of the server's list reaches the SET.
  std::string enc = PgCanonicalEncodingName(wanted);
  if (enc.empty()) {
    // Only a name the user configured raises; a strange server encoding falls back to UTF8 below.
    if (!FCharset.empty()) throw Exception(Format(SPgUnknownCharset, FCharset));
    enc = "UTF8";  // a server encoding this client does not know
  }
  // Servers before 8.1 call this encoding UNICODE: "utf-8" becomes UTF8 on 9.0 and UNICODE on 8.0.
  if (enc == "UTF8") enc = VersionIsEqualOrHigher(8, 1) ? "UTF8" : "UNICODE";
  // An unknown server encoding counts as UTF-8.
  FServerIsUTF8 = serverEnc.empty() || serverEnc == "UTF8" || serverEnc == "UNICODE";
  // With FCharset "latin1" and a reported UTF8, LATIN1 differs and the SET is sent; if the server
  // already reports LATIN1, the statement is spared.
  if (enc != current) {
    // Taken first: the SET's own report of the new encoding must not be
    // taken for a change by someone else.
    FClientEncoding = enc;
    ExecuteInternal("SET client_encoding='" + enc + "'");
  }
  // The converters switch only after the SET, which itself still goes out in the encoding used
  // before.
  UseClientEncoding(enc);
  // Marks this report as followed, so that the next SyncSessionSettings does not act on it.
  FReportedClientEncoding = GetParameterStatus("client_encoding");
}

void TPgSQLConnection::UseClientEncoding(const std::string& name) {
  FClientEncoding = name;
  uint32_t codePage = CharsetToCodePage(name);
  // In Unicode mode this is 1 whatever the code page; otherwise it is the bound for the code page.
  FMaxCharLength = FUseUnicode ? 1 : PgMaxCharLength(codePage);
  FEncoding = Encoding::GetEncoding(codePage);
  // The engine is not tested here: both callers have made sure that there is one.
  FProtocol->SetEncoding(FEncoding);
}

void TPgSQLConnection::SyncSessionSettings() {
  if (!FConnected || !FProtocol) return;
  std::string ds = GetParameterStatus("DateStyle");
  // The raw texts are compared, so the style is parsed again only after a change, such as a user's
  // SET datestyle.
  if (!ds.empty() && ds != FDateStyleText) {
    FDateStyleText = ds;
    ParseDateStyle(Upper(ds));
  }
  // Only a report that changed since it was last followed: a server that
  // does not report the SET of the set-up keeps the encoding chosen.
  std::string text = GetParameterStatus("client_encoding");
  if (text == FReportedClientEncoding) return;
  FReportedClientEncoding = text;
  std::string reported = PgCanonicalEncodingName(text);
  // The alias table turns UNICODE into UTF8. Without this line an old server's UNICODE would look
  // like a change of encoding.
  if (reported == "UTF8" && FClientEncoding == "UNICODE") reported = "UNICODE";
  // A name outside the table is ignored, and so is any report while the set-up has not yet
  // recorded an encoding.
  if (!reported.empty() && !FClientEncoding.empty() && reported != FClientEncoding) UseClientEncoding(reported);
}

void TPgSQLConnection::QueryIntegerDateTimes() {
  FIntegerDateTimes = false;
  // Older servers are not asked and count as not using integers.
  if (!VersionIsEqualOrHigher(8, 0)) return;
  FIntegerDateTimes = Lower(QueryValue("show integer_datetimes")) == "on";
}

void TPgSQLConnection::QueryByteaOutput() {
  FByteaHexOutput = false;
  // The setting came with server 9.0; before it the hex form did not exist, so false is right for
  // those servers.
  if (!VersionIsEqualOrHigher(9, 0)) return;
  FByteaHexOutput = Lower(QueryValue("show bytea_output")) == "hex";
}

void TPgSQLConnection::QueryDateStyle() {
  // Unlike the two methods above, this leaves the fields as they were for an older server.
  if (!VersionIsEqualOrHigher(8, 0)) return;
  std::string ds = QueryValue("show datestyle");
  if (ds.empty()) {
    // The same pair that ParseDateStyle gives for a text it does not recognise.
    FDateStyle = 0;
    FDateOrder = 2;
  } else {
    ParseDateStyle(Upper(ds));
  }
}

// Expects upper-case text. FDateOrder becomes 1 for DMY, 0 for MDY, 4 and 3 for the HIDE_TIME and
// SHOW_TIME words, else 2; the style found afterwards may overrule it. "SQL, DMY" gives style 2
// and order 1.
void TPgSQLConnection::ParseDateStyle(const std::string& s) {
  if (Contains(s, "DMY"))
    FDateOrder = 1;
  else if (Contains(s, "MDY"))
    FDateOrder = 0;
  else if (Contains(s, "HIDE_TIME"))
    FDateOrder = 4;
  else if (Contains(s, "SHOW_TIME"))
    FDateOrder = 3;
  else
    FDateOrder = 2;
  if (Contains(s, "ISO")) {
    FDateStyle = 1;
    // ISO output is year first whatever the input order says: "ISO, MDY" first gives 0 and ends as
    // 2.
    FDateOrder = 2;
  } else if (Contains(s, "SQL")) {
    FDateStyle = 2;
    // This style writes day or month first only, so an order such as YMD (2) falls back to month
    // first.
    if (FDateOrder > 1) FDateOrder = 0;
  } else if (Contains(s, "POSTGRES")) {
    FDateStyle = 3;
    if (FDateOrder > 1) FDateOrder = 0;
  } else if (Contains(s, "GERMAN")) {
    FDateStyle = 4;
    // German output puts the day first, whatever order is named.
    FDateOrder = 1;
  } else if (Contains(s, "REDWOOD")) {
    FDateStyle = 5;
    // Keeps 1, 3 and 4; the remaining orders, 0 and 2, become 1.
    if (FDateOrder != 1 && FDateOrder != 3 && FDateOrder != 4) FDateOrder = 1;
  } else {
    FDateStyle = 0;
  }
}

// ---- schemas ------------------------------------------------------------------------

void TPgSQLConnection::GetCurrentSchema(std::string& schema) {
  CheckConnected();
  // Empty when the server answers null, as it does when no schema of the search path exists.
  schema = QueryValue("SELECT CURRENT_SCHEMA()");
}

const std::string& TPgSQLConnection::GetCachedSchema() {
  // An empty answer is not remembered, so the server is asked again next time. The reference
  // returned is to the field itself, which SetSchema, ResetSession and Disconnect clear.
  if (FCachedSchema.empty()) {
    if (!FSchema.empty())
      FCachedSchema = FSchema;
    else
      GetCurrentSchema(FCachedSchema);
  }
  return FCachedSchema;
}

void TPgSQLConnection::SetSchema(const std::string& value) {
  CheckConnected();
  // A zero byte would end the text early for the server. The message shows the part before it.
  if (value.find('\0') != std::string::npos) throw Exception(Format(SPgInvalidSchemaName, std::string(value.c_str())));
  std::vector<std::string> names;
  std::string list;
  if (!value.empty()) PgSQLInfo().ParseSchemaList(value, names, list);
  // A value that yields no names, the empty one included, selects public.
  if (list.empty()) {
    list = "public";
    names = {"public"};
  }
  // Sent before the fields change, so they keep the old schema when the server refuses the
  // statement.
  ExecuteInternal("SET search_path TO " + list);
  // value may be FSchema itself, as ConnectSession passes it, so it must not be read after this
  // line.
  FSchema = list;
  FSchemaList = std::move(names);
  FCachedSchema.clear();
  FMultipleSchemas = FSchemaList.size() > 1;
}

// For the schemas a and b, kind 0 gives 'a','b' for an IN list, and a higher kind gives WHEN 'a'
// THEN 0 WHEN 'b' THEN 1, which ranks them by their place in the search path. A negative kind
// gives an empty text.
void TPgSQLConnection::GetSchemaListExpression(int32_t kind, std::string& text) const {
  text.clear();
  if (kind < 0) return;
  for (size_t i = 0; i < FSchemaList.size(); ++i) {
    std::string literal;
    TSQLInfo::QuoteStringLiteral(FSchemaList[i], literal);
    if (kind == 0) {
      if (!text.empty()) text += ',';
      text += literal;
    } else {
      if (!text.empty()) text += ' ';
      text += "WHEN " + literal + " THEN " + std::to_string(i);
    }
  }
}

// ---- copies and shared engines --------------------------------------------------

void TPgSQLConnection::Assign(const TLxConnection& source) {
  TLxConnection::Assign(source);
  const auto* s = dynamic_cast<const TPgSQLConnection*>(&source);
  // A source of another class hands over only what the base copies.
  if (!s) return;
  FDatabase = s->FDatabase;
  FPort = s->FPort;
  FProtocolVersion = s->FProtocolVersion;
  FConnectionTimeout = s->FConnectionTimeout;
  FSSLMode = s->FSSLMode;
  FUseUnicode = s->FUseUnicode;
  FCharset = s->FCharset;
  FMessagesCharset = s->FMessagesCharset;
  // Only the configured text is copied; FSchemaList is filled when SetSchema runs at connect.
  FSchema = s->FSchema;
  FDateTimeAsObjects = s->FDateTimeAsObjects;
  FIntervalAsString = s->FIntervalAsString;
  FGeometryAsObjects = s->FGeometryAsObjects;
  FRowsAsObjects = s->FRowsAsObjects;
  FResolveDomains = s->FResolveDomains;
  FGisAsObjects = s->FGisAsObjects;
  FNumericAsObjects = s->FNumericAsObjects;
  FBCDPrecision = s->FBCDPrecision;
  FBCDScale = s->FBCDScale;
  FApplicationName = s->FApplicationName;
  FIPVersion = s->FIPVersion;
  FIntegerDateTimes = s->FIntegerDateTimes;
  FDeliverNoticesImmediately = s->FDeliverNoticesImmediately;
  FMultipleConnections = s->FMultipleConnections;
}

void TPgSQLConnection::AssignConnect(TLxConnection* source) {
  if (source == this) return;
  // A null source therefore just closes this connection.
  Disconnect();
  if (!source) return;
  Assign(*source);
  auto* s = dynamic_cast<TPgSQLConnection*>(source);
  if (!s) return;
  // Must come before the borrowing below, because it clears FProtocol and sets FNativeConnection
  // to true.
  FreeProtocol();
  FProtocol = s->FProtocol;
  // Keeps Disconnect from ending the source's session. The engine stays the source's property, so
  // the source has to outlive its use here.
  FNativeConnection = false;
  FConnected = FProtocol && FProtocol->GetNet() && FProtocol->GetNet()->GetVio();
  // The session is the source's: its settings come along.
  FEncoding = s->FEncoding;
  FClientEncoding = s->FClientEncoding;
  FServerIsUTF8 = s->FServerIsUTF8;
  FMaxCharLength = s->FMaxCharLength;
  FByteaHexOutput = s->FByteaHexOutput;
  FDateStyle = s->FDateStyle;
  FDateOrder = s->FDateOrder;
  FSchemaList = s->FSchemaList;
  FMultipleSchemas = s->FMultipleSchemas;
}

void TPgSQLConnection::SetServer(const std::string& value) {
  if (value == FServer) return;
  TLxConnection::SetServer(value);
  // Full verification checks the certificate against the server's name, so the name has to follow
  // a change made after the mode was set.
  if (FSSLMode == smVerifyFull) FSSLOptions->SetServerName(value);
}

// ---- the spare connection ------------------------------------------------------

std::unique_ptr<TPgSQLConnection> TPgSQLConnection::GetSpareConnection() {
  // The caller owns the result and gives it back through ReleaseSpareConnection. While it is out
  // the slot is empty, so a second caller gets another connection.
  std::unique_ptr<TPgSQLConnection> c;
  {
    std::lock_guard<TCriticalSection> guard(FSpareLock);
    c = std::move(FSpareConnection);
    if (!c) {
      c = FSpareFactory ? FSpareFactory(FSpareFactoryData) : NewConnection<TPgSQLConnection>();
      // A factory may hand over a connection that is already open; its settings and handlers are
      // then left alone.
      if (!c->GetConnected()) {
        c->Assign(*this);
        c->OnError = OnError;
        c->OnConnectionLost = OnConnectionLost;
        c->OnReconnected = OnReconnected;
        c->OnNotice = OnNotice;
        c->OnNotification = OnNotification;
      }
    }
  }
  // Connecting happens outside the lock, so a slow server does not hold up other users of the
  // slot.
  if (!c->GetConnected()) c->Connect(std::string());
  return c;
}

// Keeps the connection for the next caller only when it is valid, open and the slot is free;
// otherwise it is destroyed. In both cases the caller's pointer is null on return.
void TPgSQLConnection::ReleaseSpareConnection(std::unique_ptr<TPgSQLConnection>& connection) {
  if (!connection) return;
  std::unique_ptr<TPgSQLConnection> dropped;
  {
    std::lock_guard<TCriticalSection> guard(FSpareLock);
    if (!connection->GetIsValid() || !connection->GetConnected() || FSpareConnection)
      dropped = std::move(connection);
    else
      FSpareConnection = std::move(connection);
    connection.reset();
    // The owner was disconnected while the spare was out, so nothing may stay in the slot.
    if (!FConnected) {
      if (!dropped) dropped = std::move(FSpareConnection);
      FSpareConnection.reset();
    }
  }
  dropped.reset();
}

// ---- property codes ----------------------------------------------------------------

void TPgSQLConnection::SetProtocolVersion(TProtocolVersion value) {
  if (value == FProtocolVersion) return;
  // An open session speaks the old protocol, so it is closed; the caller has to connect again.
  Disconnect();
  if (FNativeConnection) FreeProtocol();
  FProtocolVersion = value;
}

// The mode reaches the engine at the next OpenProtocol. Only smVerifyCA and smVerifyFull verify
// the certificate, and only the latter sets the name it must carry, which SetServer then keeps up
// to date.
void TPgSQLConnection::SetSSLMode(TSSLMode value) {
  FSSLMode = value;
  if (value == smVerifyCA || value == smVerifyFull) {
    FSSLOptions->SetTrustServerCertificate(false);
    FSSLOptions->SetVerifyServerCertificate(true);
    if (value == smVerifyFull) FSSLOptions->SetServerName(FServer);
  } else {
    FSSLOptions->SetVerifyServerCertificate(false);
  }
}

bool TPgSQLConnection::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    case prConnectionTimeout:
      FConnectionTimeout = value.AsInteger();
      // Passed on at once when the link is open; otherwise the stored value is used at the next
      // connect.
      if (FProtocol && FProtocol->GetNet() && FProtocol->GetNet()->GetVio()) FProtocol->SetTimeout(FConnectionTimeout);
      return true;
    case prDatabase: FDatabase = value.AsString(); return true;
    case prPort: FPort = value.AsInteger(); return true;
    case prValue35: FValue35 = value.AsInt64(); return true;
    case prMultipleConnections: FMultipleConnections = value.AsBoolean(); return true;
    case prIPVersion: FIPVersion = static_cast<TIPVersion>(EnumProp(value, "IP Version", IPVersionNames)); return true;
    case prUseUnicode: {
      bool v = value.AsBoolean();
      if (v == FUseUnicode) return true;
      FUseUnicode = v;
      if (FProtocol) FProtocol->SetUseUnicode(v);
      // The character length depends on this flag, so the encoding set-up runs again.
      if (FConnected) SetupClientEncoding();
      return true;
    }
    case prSchema: {
      std::string v = value.AsString();
      if (v == FSchema) return true;
      // While connected, SetSchema stores the list as parsed, so FSchema may then differ from the
      // text given here.
      if (FConnected)
        SetSchema(v);
      else
        FSchema = v;
      return true;
    }
    case prCharset: {
      std::string v = value.AsString();
      if (v == FCharset) return true;
      // Checked before it is stored, so a bad name fails even when not connected. An empty name is
      // allowed and means the server's encoding.
      if (!v.empty() && PgCanonicalEncodingName(v).empty()) throw Exception(Format(SPgUnknownCharset, v));
      std::string old = FCharset;
      FCharset = v;
      if (FConnected) {
        try {
          SetupClientEncoding();
        } catch (...) {
          // The old name comes back, so the property does not show a character set the session
          // refused.
          FCharset = old;
          throw;
        }
      }
      return true;
    }
    case prDateTimeAsObjects: FDateTimeAsObjects = value.AsBoolean(); return true;
    case prIntervalAsString: FIntervalAsString = value.AsBoolean(); return true;
    case prGeometryAsObjects: FGeometryAsObjects = value.AsBoolean(); return true;
    case prRowsAsObjects: FRowsAsObjects = value.AsBoolean(); return true;
    case prResolveDomains: FResolveDomains = value.AsBoolean(); return true;
    case prGisAsObjects: FGisAsObjects = value.AsBoolean(); return true;
    case prNumericAsObjects: FNumericAsObjects = value.AsBoolean(); return true;
    case prAllowCredentialsOverHttp: FHttpOptions->SetAllowCredentialsOverHttp(value.AsBoolean()); return true;
    case prProtocolVersion:
      SetProtocolVersion(static_cast<TProtocolVersion>(EnumProp(value, "Protocol", ProtocolNames)));
      return true;
    case prSSLMode: SetSSLMode(static_cast<TSSLMode>(EnumProp(value, "SSL Mode", SSLModeNames))); return true;
    case prApplicationName: FApplicationName = value.AsString(); return true;
    case prBCDPrecision: {
      int32_t precision = 0, scale = 0;
      // A null or empty value is read as an empty text and gives 0 for both numbers.
      ParsePrecisionScaleText(VarIsNull(value) || VarIsEmpty(value) ? std::string() : value.AsString(), precision,
                              scale);
      // Stored only once the whole text has parsed, so an invalid one changes neither field.
      FBCDPrecision = precision;
      FBCDScale = scale;
      return true;
    }
    case prDeliverNoticesImmediately:
      FDeliverNoticesImmediately = value.AsBoolean();
      if (FProtocol) FProtocol->SetDeliverNoticesImmediately(FDeliverNoticesImmediately);
      return true;
    case prMessagesCharset: {
      std::string v = value.AsString();
      if (v == FMessagesCharset) return true;
      FMessagesCharset = v;
      if (FProtocol) FProtocol->SetMessagesCharset(v);
      return true;
    }
    default: return TLxConnection::SetProp(prop, value);
  }
}

// Enumerations are returned as their numbers, which SetProp accepts again through EnumProp.
bool TPgSQLConnection::GetProp(int32_t prop, Variant& value) const {
  switch (prop) {
    case prConnectionTimeout: value = FConnectionTimeout; return true;
    case prDatabase: value = FDatabase; return true;
    case prPort: value = FPort; return true;
    case prValue35: value = FValue35; return true;
    case prMultipleConnections: value = FMultipleConnections; return true;
    case prIPVersion: value = static_cast<int32_t>(FIPVersion); return true;
    case prUseUnicode: value = FUseUnicode; return true;
    case prSchema: value = FSchema; return true;
    case prCharset: value = FCharset; return true;
    case prDateTimeAsObjects: value = FDateTimeAsObjects; return true;
    case prIntervalAsString: value = FIntervalAsString; return true;
    case prGeometryAsObjects: value = FGeometryAsObjects; return true;
    case prRowsAsObjects: value = FRowsAsObjects; return true;
    case prResolveDomains: value = FResolveDomains; return true;
    case prGisAsObjects: value = FGisAsObjects; return true;
    case prNumericAsObjects: value = FNumericAsObjects; return true;
    case prAllowCredentialsOverHttp: value = FHttpOptions->GetAllowCredentialsOverHttp(); return true;
    case prProtocolVersion: value = static_cast<int32_t>(FProtocolVersion); return true;
    case prSSLMode: value = static_cast<int32_t>(FSSLMode); return true;
    case prDeliverNoticesImmediately: value = FDeliverNoticesImmediately; return true;
    case prMessagesCharset: value = FMessagesCharset; return true;
    default: return TLxConnection::GetProp(prop, value);
  }
}
