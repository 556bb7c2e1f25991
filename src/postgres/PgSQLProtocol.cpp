#include "postgres/PgSQLProtocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/OpenSsl.h"
#include "postgres/PgCrypt.h"
#include "transport/LxVioTcp.h"
#include "transport/LxVioTcpSSL.h"

namespace {

const int32_t SSLRequestCode = 80877103;
const int32_t CancelRequestCode = 80877102;
const int32_t Protocol30 = 196608;
const int32_t Protocol20 = 131072;
// The length field of a 2.0 error text read as a 3.0 length: "FATA".
const int32_t Fata = 1178686529;

bool SameTextAscii(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') b++;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') e--;
  return s.substr(b, e - b);
}

// StrToIntDef(text, 0).
int32_t StrToIntDef0(const std::string& text) {
  std::string t = Trim(text);
  int32_t v = 0;
  const char* b = t.data();
  if (!t.empty() && t[0] == '+') b++;
  auto res = std::from_chars(b, t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return 0;
  return v;
}

// The leading decimal number of text (Val semantics for the tags: 0 when it
// is not a number).
int64_t TagNumber(const std::string& text) {
  int64_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
  return v;
}

struct TCharsetEntry {
  const char* Name;
  uint32_t CodePage;
};
const TCharsetEntry CharsetTable[] = {
    {"WIN866", 866},         {"WIN874", 874},         {"GBK", 936},           {"UHC", 949},
    {"BIG5", 950},           {"JOHAB", 1361},         {"WIN1250", 1250},      {"WIN1251", 1251},
    {"WIN1252", 1252},       {"WIN1253", 1253},       {"WIN1254", 1254},      {"WIN1255", 1255},
    {"EUC_TW", 51950},       {"WIN1256", 1256},       {"WIN1257", 1257},      {"WIN1258", 1258},
    {"KOI8R", 20866},        {"KOI8U", 21866},        {"ISO_8859_5", 28595},  {"ISO_8859_6", 28596},
    {"ISO_8859_7", 28597},   {"ISO_8859_8", 28598},   {"LATIN1", 28591},      {"LATIN2", 28592},
    {"LATIN3", 28593},       {"UTF8", 65001},         {"LATIN4", 28594},      {"LATIN5", 28599},
    {"LATIN6", 28600},       {"LATIN7", 28603},       {"LATIN8", 28604},      {"LATIN9", 28605},
    {"GB18030", 54936},      {"SJIS", 932},           {"EUC_JIS_2004", 20932}, {"EUC_JP", 51932},
    {"EUC_CN", 51936},       {"EUC_KR", 51949},
};

}  // namespace

uint32_t CharsetToCodePage(const std::string& name) {
  for (const TCharsetEntry& e : CharsetTable)
    if (SameTextAscii(name, e.Name)) return e.CodePage;
  return 0;
}

// ===========================================================================
// TPgSQLProtocol
// ===========================================================================

TPgSQLProtocol::TPgSQLProtocol()
    : FLock(std::make_unique<TPgSQLCriticalSection>()),
      FNet(std::make_unique<TPgSQLNet>()),
      FProvider(std::make_unique<TPgNetBufferProvider>(FNet.get())) {}

TPgSQLProtocol::~TPgSQLProtocol() {
  FProvider.reset();
  FNet.reset();
}

void TPgSQLProtocol::ResetNet() {
  Encoding* encoding = FNet->GetEncoding();
  bool useUnicode = FNet->GetUseUnicode();
  FProvider.reset();
  FNet.reset();
  FNet = std::make_unique<TPgSQLNet>();
  FNet->SetEncoding(encoding);
  FNet->SetUseUnicode(useUnicode);
  FProvider = std::make_unique<TPgNetBufferProvider>(FNet.get());
}

TPgSQLCriticalSection& TPgSQLProtocol::Lock() {
  FLock->Enter();
  return *FLock;
}

void TPgSQLProtocol::Unlock() { FLock->Leave(); }

void TPgSQLProtocol::SetTransportOptions(TSSLMode sslMode, TLxIOHandler* ioHandler, THttpOptions* httpOptions,
                                         TProxyOptions* proxyOptions, TSSLOptions* sslOptions) {
  FSSLMode = sslMode;
  FIOHandler = ioHandler;
  FHttpOptions = httpOptions;
  FProxyOptions = proxyOptions;
  FSSLOptions = sslOptions;
}

void TPgSQLProtocol::SetUseUnicode(bool value) {
  FNet->SetUseUnicode(value);
  if (!FNet->GetEncoding()) FNet->SetEncoding(value ? Encoding::UTF8() : Encoding::StringEncoding());
}

void TPgSQLProtocol::SetTimeout(int32_t seconds) {
  LX_ASSERT(FNet && FNet->GetVio(), "No transport");
  FNet->GetVio()->SetTimeout(seconds);
}

void TPgSQLProtocol::SetState(TPgProtocolState state, TPgSQLStatement* statement) {
  FState = state;
  if (state == pstReady || state == pstPreparing || state == pstExecuting) FCurrentStatement = statement;
  if (state == pstFetching && FCurrentStatement) FCurrentStatement->Eof = false;
}

void TPgSQLProtocol::CheckUsable() const {
  FNet->CheckBroken();
  if (!FNet->GetVio()) throw EPgError::CreateMsg(esFatal, SPgNotConnected);
}

void TPgSQLProtocol::RaiseUnexpected(char type) {
  char shown = type >= 0x20 && type < 0x7f ? type : '?';
  std::string text = Format(SPgCopyOutNotSupported, shown);
  FNet->MarkBroken(text);
  throw EPgError::CreateMsg(esFatal, text);
}

// ---- connect

void TPgSQLProtocol::Connect(const std::string& host, int32_t port, int32_t connectionTimeout,
                             const std::string& database, const std::string& user, const std::string& password,
                             const std::string& applicationName, TIPVersion ipVersion) {
  FHost = host;
  FPort = port;
  FConnectionTimeout = connectionTimeout;
  FIPVersion = ipVersion;
  bool forceSSL = false;
  std::string appName = applicationName;
  try {
    for (;;) {
      OpenTransport(forceSSL, database, user, appName);
      try {
        Authenticate(user, password);
      } catch (const EPgError& e) {
        if (!forceSSL && FSSLMode == smAllow && e.IsFatal()) {
          // Refused in clear: once more with TLS.
          forceSSL = true;
          continue;
        }
        if (FNet->GetPeerClosed() || e.GetMessage().empty()) {
          std::string text = SPgServerClosed;
          if (database.empty()) text += std::string(". ") + SPgSpecifyDatabase;
          throw EPgError::CreateCode(esFatal, e.GetErrorCode(), text);
        }
        throw;
      } catch (const Exception& e) {
        if (!e.GetMessage().empty()) throw;
        std::string text = SPgServerClosed;
        if (database.empty()) text += std::string(". ") + SPgSpecifyDatabase;
        throw Exception(text);
      }
      if (FState == pstAuthenticated) {
        try {
          ProcessMessages('K', false);
        } catch (const EPgError& e) {
          // A server that does not know application_name: once more without
          // it.
          if (e.IsFatal() && e.GetCode() == "42704" && !appName.empty()) {
            appName.clear();
            continue;
          }
          throw;
        }
      }
      break;
    }
    ProcessMessages('N', true);
    ReadServerVersion();
  } catch (...) {
    try {
      FNet->SetVio(nullptr);
    } catch (...) {
    }
    throw;
  }
}

void TPgSQLProtocol::OpenTransport(bool forceSSL, const std::string& database, const std::string& user,
                                   const std::string& appName) {
  FNet->SetVio(nullptr);
  FNet->SetVio(CreateVio().release());
  FState = pstNone;
  FCurrentStatement = nullptr;
  FPendingError.reset();
  FNotices.reset();
  if (FSSLMode == smRequire || FSSLMode == smPrefer || FSSLMode == smVerifyCA || FSSLMode == smVerifyFull ||
      forceSSL)
    SendSSLRequest(FNet.get());
  SendStartup(database, user, appName);
}

std::unique_ptr<TLxVio> TPgSQLProtocol::CreateVio() {
  std::unique_ptr<TLxVio> vio;
  if (FIOHandler && FIOHandler->GetHandlerType() == "ssl") {
    vio = std::make_unique<TLxVioHandler>(FHost, FPort, FIOHandler, FHttpOptions, FProxyOptions, FSSLOptions,
                                          FSSHOptions, FIPVersion);
  } else if (FSSLMode == smDisable) {
    if (FHttpOptions && FHttpOptions->GetEnabled())
      // The HTTP tunnel transport is not part of this build.
      throw EPgError::CreateMsg(esFatal, "The HTTP tunnel transport is not available");
    vio = std::make_unique<TLxVioTcp>(FProxyOptions, std::string(), FHost, FPort, FIPVersion);
  } else {
    if (FIOHandler) {
      vio = std::make_unique<TLxVioHandler>(FHost, FPort, FIOHandler, FHttpOptions, FProxyOptions, FSSLOptions,
                                            FSSHOptions, FIPVersion);
    } else if (FHttpOptions && FHttpOptions->GetEnabled()) {
      throw EPgError::CreateMsg(esError, SPgSSLViaHttp);
    } else {
      auto ssl = std::make_unique<TLxVioTcpSSL>(FProxyOptions, FSSLOptions, FHost, FPort, FIPVersion);
      if (FSSLMode == smVerifyCA) {
        ssl->SetVerifyMode(vmVerifyCA);
      } else if (FSSLMode == smVerifyFull) {
        ssl->SetVerifyMode(vmVerifyFull);
        if (FSSLOptions && !FSSLOptions->GetServerName().empty()) ssl->SetVerifyHost(FSSLOptions->GetServerName());
      }
      vio = std::move(ssl);
    }
  }
  try {
    vio->SetTimeout(FConnectionTimeout);
    vio->Connect();
  } catch (const SocketException& e) {
    std::string text = vio->GetErrorText().empty() ? e.GetMessage() : vio->GetErrorText();
    int32_t code = vio->GetErrorCode() != 0 ? vio->GetErrorCode() : e.GetErrorCode();
    vio.reset();
    throw EPgError::CreateCode(esFatal, code, text);
  }
  return vio;
}

void TPgSQLProtocol::SendSSLRequest(TPgSQLNet* net) {
  net->WriteInt32(8);
  net->WriteInt32(SSLRequestCode);
  net->Flush();
  // Exactly one byte: whatever follows it belongs to the TLS handshake, or
  // was injected by someone in between.
  LX_ASSERT(net->GetReadAvailable() == 0, "Bytes pending before the SSL request");
  uint8_t reply = 0;
  net->ReadFromVio(&reply, 0, 1);
  TLxVio* vio = net->GetVio();
  auto injected = [&]() {
    if (vio->GetReadAheadCount() > 0 || vio->GetAvailable() > 0) {
      net->MarkBroken(SPgUnencryptedAfterSSL);
      throw EPgError::CreateMsg(esFatal, SPgUnencryptedAfterSSL);
    }
  };
  if (reply == 'S') {
    injected();
    try {
      if (auto* handler = dynamic_cast<TLxVioHandler*>(vio)) {
        handler->SetIsSecure(true);
      } else if (auto* ssl = dynamic_cast<TLxVioTcpSSL*>(vio)) {
        ssl->SetIsSecure(true);
      } else {
        LX_ASSERT(false, "The transport cannot switch to TLS");
      }
    } catch (const SocketException& e) {
      net->MarkBroken(e.GetMessage(), e.GetErrorCode());
      throw EPgError::CreateCode(esFatal, e.GetErrorCode(), e.GetMessage());
    }
    return;
  }
  if (reply == 'N') {
    if (FSSLMode == smRequire || FSSLMode == smVerifyCA || FSSLMode == smVerifyFull)
      throw EPgError::CreateMsg(esFatal, SPgSSLNotAllowed);
    injected();
    return;
  }
  net->MarkBroken(SPgUnexpectedServerResponse);
  throw EPgError::CreateMsg(esFatal, SPgUnexpectedServerResponse);
}

std::string TPgSQLProtocol::VersionWord(const std::string& full) {
  size_t first = full.find_first_of(" ,");
  if (first == std::string::npos) return std::string();
  size_t second = full.find_first_of(" ,", first + 1);
  if (second == std::string::npos) return std::string();
  return full.substr(first + 1, second - first - 1);
}

void TPgSQLProtocol::ParseVersion(const std::string& version, int32_t& major, int32_t& minor) {
  major = 0;
  minor = 0;
  size_t i = 0;
  auto number = [&](size_t from, size_t to) {
    int32_t v = 0;
    auto res = std::from_chars(version.data() + from, version.data() + to, v);
    return res.ec == std::errc() ? v : 0;
  };
  size_t start = 0;
  while (i < version.size() && version[i] >= '0' && version[i] <= '9') i++;
  if (i >= version.size()) return;  // a number is only taken before a non-digit
  major = number(start, i);
  // The minor number starts at the next digit.
  i++;
  while (i < version.size() && !(version[i] >= '0' && version[i] <= '9')) i++;
  start = i;
  while (i < version.size() && version[i] >= '0' && version[i] <= '9') i++;
  if (i >= version.size()) return;
  minor = number(start, i);
}

void TPgSQLProtocol::ReadServerVersion() {
  TPgSQLResultSet rs(this);
  rs.Open("SELECT VERSION()");
  LX_ASSERT(rs.GetRowCount() == 1 && rs.GetFieldCount() >= 1, SPgNoServerVersion);
  FServerVersionFull = rs.GetValue(0, 0);
  std::string word = VersionWord(FServerVersionFull);
  if (!word.empty()) FServerVersion = word;
  ParseVersion(FServerVersion, FMajorVersion, FMinorVersion);
}

void TPgSQLProtocol::Terminate() {
  try {
    if (FNet->GetVio() && !FNet->GetBroken()) {
      FNet->ClearWriteBuffer();
      FNet->WriteChar('X');
      FNet->WriteInt32(4);
      FNet->Flush();
    }
  } catch (...) {
  }
  try {
    FNet->SetVio(nullptr);
  } catch (...) {
  }
}

void TPgSQLProtocol::CancelRequest() {
  auto net = std::make_unique<TPgSQLNet>();
  net->SetVio(CreateVio().release());
  if (FSSLMode == smRequire || FSSLMode == smPrefer || FSSLMode == smVerifyCA || FSSLMode == smVerifyFull)
    SendSSLRequest(net.get());
  net->WriteInt32(16);
  net->WriteInt32(CancelRequestCode);
  net->WriteInt32(FBackendProcessID);
  net->WriteInt32(FBackendSecretKey);
  net->Flush();
}

// ---- message loop

char TPgSQLProtocol::ReadMessageType() {
  FLastMessageType = FNet->ReadChar();
  return FLastMessageType;
}

void TPgSQLProtocol::DeliverNotices() {
  std::unique_ptr<TPgErrors> notices(FNotices.release());
  if (notices && !FDeliverNoticesImmediately && OnNotice) OnNotice(notices.get());
}

void TPgSQLProtocol::ProcessMessages(char msgType, bool untilDifferent) {
  LX_ASSERT(!FPendingError && !FNotices, "A message loop is already running");
  if (!FNet->GetVio()) return;
  try {
    char last = static_cast<char>(255);
    if (untilDifferent) last = msgType;
    while ((last == msgType) == untilDifferent) {
      char type = ReadMessageType();
      last = type;
      if (!ProcessMessage(type)) break;
    }
  } catch (...) {
    // Left in the middle of a reply: what is still unread can never be told
    // apart from the answer to the next statement.
    FPendingError.reset();
    FNotices.reset();
    if (!FNet->GetBroken()) FNet->MarkBroken("an exchange with the server was interrupted");
    throw;
  }
  // Taken first, so that a notice handler that raises leaves no error behind
  // for the next loop.
  std::unique_ptr<EPgError> error(FPendingError.release());
  if (error && error->IsFatal()) FNet->MarkBroken(error->GetMessage(), error->GetErrorCode());
  DeliverNotices();
  if (error) throw EPgError(*error);
}

bool TPgSQLProtocol::ProcessMessage(char type) {
  switch (type) {
    case 'A':
      ProcessNotification();
      return true;
    case 'C':
      ProcessCommandComplete();
      return true;
    case 'D':
      if (!FCurrentStatement) RaiseUnexpected(type);
      SetState(pstFetching);
      return false;
    case 'E': {
      bool useNet = !(FState == pstAuthenticating || FState == pstAuthenticated);
      EPgError error = ReadError(true, useNet);
      bool fatal = error.IsFatal();
      if (!FPendingError) FPendingError = std::make_unique<EPgError>(std::move(error));
      return !fatal;
    }
    case 'G':
      if (!FCurrentStatement) RaiseUnexpected(type);
      SetState(pstCopyIn, FCurrentStatement);
      return false;
    case 'I':
      if (!FPendingError) FPendingError = std::make_unique<EPgError>(EPgError::CreateMsg(esError, SPgNoSQLStatement));
      return true;
    case 'K':
      FBackendProcessID = FNet->ReadInt32();
      FBackendSecretKey = FNet->ReadInt32();
      return true;
    case 'N': {
      if (!FNotices) FNotices = std::make_unique<TPgErrors>();
      FNotices->AddObject(new EPgError(ReadError(false, true)));
      if (FDeliverNoticesImmediately && OnNotice) {
        OnNotice(FNotices.get());
        FNotices->Clear();
      }
      return true;
    }
    case 'S': {
      std::string name, value;
      FNet->ReadString(-1, name);
      FNet->ReadString(-1, value);
      FServerParameters.SetValue(name, value);
      return true;
    }
    case 'T': {
      if (!FCurrentStatement) RaiseUnexpected(type);
      FStopFetch = FState == pstFetching;
      ReadRowDescription();
      return FCurrentStatement->SimpleQuery;
    }
    case 'V':
      if (FState != pstFunctionCall) RaiseUnexpected(type);
      SetState(pstFunctionResult);
      return false;
    case 'Z':
      SetState(pstReady, FCurrentStatement);
      return false;
    case 'n':
      FNet->ReadInt32();
      return false;
    case 's':
      FNet->ReadInt32();
      SetState(pstReady, FCurrentStatement);
      return false;
    default:
      RaiseUnexpected(type);
  }
}

void TPgSQLProtocol::ProcessCommandComplete() {
  ReadMessageLength();
  std::string tag;
  FNet->ReadString(-1, tag);
  if (!FCurrentStatement) return;
  size_t first = tag.find(' ');
  std::string command = first == std::string::npos ? tag : tag.substr(0, first);
  FCurrentStatement->CommandTag = command;
  std::string rest;
  if (first != std::string::npos) rest = tag.substr(first + 1);
  if (SameTextAscii(command, "INSERT")) {
    size_t second = rest.find(' ');
    FCurrentStatement->LastOID = TagNumber(rest.substr(0, second));
    rest = second == std::string::npos ? std::string() : rest.substr(second + 1);
  } else {
    FCurrentStatement->LastOID = 0;
  }
  if (SameTextAscii(command, "INSERT") || SameTextAscii(command, "UPDATE") || SameTextAscii(command, "DELETE") ||
      SameTextAscii(command, "SELECT"))
    FCurrentStatement->RowsAffected += TagNumber(rest);
  else
    FCurrentStatement->RowsAffected = 0;
}

Encoding* TPgSQLProtocol::ErrorEncoding(bool useNetEncoding) {
  Encoding* net = FNet->GetEncoding() ? FNet->GetEncoding() : Encoding::StringEncoding();
  if (useNetEncoding || FMessagesCharset.empty()) return net;
  return Encoding::GetEncoding(CharsetToCodePage(FMessagesCharset));
}

EPgError TPgSQLProtocol::SplitError20(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return EPgError::CreateMsg(esError, Trim(text));
  return EPgError::CreateMsg(PgSeverityFromText(Trim(text.substr(0, colon))), Trim(text.substr(colon + 1)));
}

EPgError TPgSQLProtocol::ReadErrorFields(bool useNetEncoding) {
  TPgSeverity severity = esUnknown;
  std::string severityText, severityV, code, message, detail, hint, callStack, fileName, procedure;
  int32_t position = 0, line = 0;
  Encoding* enc = ErrorEncoding(useNetEncoding);
  FMessageEncoding = enc;
  for (;;) {
    char field = FNet->ReadChar();
    if (field == 0) break;
    int32_t length = -1;
    const uint8_t* bytes;
    FNet->ReadCStringBytes(length, bytes);
    std::string text = length > 0 ? enc->GetAnsiStringFrom(bytes, length) : std::string();
    switch (field) {
      case 'S':
        severityText = text;
        break;
      case 'V':
        severityV = text;  // not localised; preferred when present
        break;
      case 'C':
        code = text;
        break;
      case 'M':
        message = text;
        break;
      case 'D':
        detail = text;
        break;
      case 'H':
        hint = text;
        break;
      case 'P':
        position = StrToIntDef0(text);
        break;
      case 'W':
        callStack = text;
        break;
      case 'F':
        fileName = text;
        break;
      case 'L':
        line = StrToIntDef0(text);
        break;
      case 'R':
        procedure = text;
        break;
      default:
        break;
    }
  }
  severity = PgSeverityFromText(!severityV.empty() ? severityV : severityText);
  if (severity == esUnknown && code == "28000") severity = esFatal;
  if (severity == esUnknown) severity = esError;
  return EPgError(severity, code, message, detail, hint, callStack, fileName, procedure, position, line);
}

// ---- queries

void TPgSQLProtocol::SendQuery(TPgSQLStatement* statement, const std::string& sql, bool wait) {
  CheckUsable();
  Encoding* enc = FNet->GetEncoding() ? FNet->GetEncoding() : Encoding::StringEncoding();
  // Encoded before anything is written: a text the client encoding cannot
  // hold raises with nothing sent.
  TBytes text = enc->GetBytesStrict(sql);
  SetState(pstExecuting, statement);
  statement->SimpleQuery = true;
  BeginMessage('Q');
  FNet->WriteNulTerminated(text);
  EndMessage();
  Flush();
  if (wait) ProcessMessages(0, false);
}

std::string TPgSQLProtocol::GetFetchText(const std::string& name, bool fetchAll, int32_t count) const {
  if (fetchAll) return "FETCH ALL FROM " + name;
  return "FETCH FORWARD " + std::to_string(count) + " FROM " + name;
}

std::string TPgSQLProtocol::NextStatementName() {
  std::string name = "ST" + std::to_string(reinterpret_cast<uintptr_t>(this)) + std::to_string(FStatementCounter);
  FStatementCounter = FStatementCounter == INT64_MAX ? 0 : FStatementCounter + 1;
  return name;
}

void TPgSQLProtocol::ExecutePortal(TPgSQLStatement*) { LX_ASSERT(false, SPgOnly30); }

int32_t TPgSQLProtocol::FetchRows(TPgSQLStatement* statement, int32_t rows, int32_t start, void* param,
                                  TPgRowCallback callback) {
  FStopFetch = false;
  int32_t i = start;
  if (FState != pstFetching) {
    if (statement->FetchAll) return i;
    if (statement->SimpleQuery)
      SendQuery(statement, GetFetchText(statement->Name, false, statement->FetchRows + statement->PrefetchRows),
                true);
    else
      ExecutePortal(statement);
  }
  while (i < rows && FState == pstFetching) {
    LX_ASSERT(statement == FCurrentStatement, "Rows of another statement are waiting");
    try {
      ReadDataRow(statement, i, param, callback);
    } catch (...) {
      // A row read only in part leaves the link out of step.
      if (!FNet->GetBroken()) FNet->MarkBroken("a row was read only in part");
      throw;
    }
    i++;
    ProcessMessages(0, false);
    if (FStopFetch) break;
  }
  if (statement->FetchAll)
    statement->Eof = FState != pstFetching || FStopFetch;
  else
    statement->Eof = i != rows;
  return i;
}

void TPgSQLProtocol::CloseCursor(TPgSQLStatement* statement) {
  if (statement->Name.empty()) return;
  try {
    TPgSQLStatement closing;
    try {
      SendQuery(&closing, "CLOSE " + statement->Name, true);
    } catch (...) {
      ReleaseStatement(&closing);
      throw;
    }
    ReleaseStatement(&closing);
  } catch (...) {
  }
}

// ---- logins

std::string TPgSQLProtocol::GetMD5Password(const std::string& user, const std::string& password,
                                           const TBytes& salt) {
  return PgMD5Password(user, password, salt);
}

void TPgSQLProtocol::Authenticate(const std::string& user, const std::string& password) {
  SetState(pstAuthenticating);
  FAuthMechanism.clear();
  for (;;) {
    char type = ReadMessageType();
    if (type == 'E') throw ReadError(true, false);
    if (type != 'R') {
      FNet->MarkBroken(SPgUnexpectedServerResponse);
      throw EPgError::CreateMsg(esFatal, SPgUnexpectedServerResponse);
    }
    ReadMessageLength();
    int32_t code = FNet->ReadInt32();
    switch (code) {
      case arOk:
        SetState(pstAuthenticated);
        return;
      case arCleartextPassword:
        AuthCleartext(password);
        break;
      case arCryptPassword:
        AuthCrypt(password);
        break;
      case arMD5Password:
        AuthMD5(user, password);
        break;
      case arSSPI:
        AuthSSPI();
        break;
      case arSASL:
        ChooseSASLMechanism(user, password);
        break;
      default:
        throw EPgError::CreateMsg(esFatal, SPgUnknownAuthMethod);
    }
  }
}

void TPgSQLProtocol::ChooseSASLMechanism(const std::string& user, const std::string& password) {
  // The whole list, up to its empty end mark, within the message.
  bool plus = false, plain = false;
  for (;;) {
    std::string name;
    FNet->ReadRawStringZ(name);
    if (name.empty()) break;
    if (name == "SCRAM-SHA-256-PLUS") plus = true;
    if (name == "SCRAM-SHA-256") plain = true;
  }
  auto* ssl = dynamic_cast<TLxVioTcpSSL*>(FNet->GetVio());
  bool canBind = ssl && ssl->GetSecure();
  if (plus && canBind)
    AuthSASL(user, password, true);
  else if (plain)
    AuthSASL(user, password, false);
  else
    throw EPgError::CreateMsg(esFatal, SPgUnknownAuthMethod);
}

void TPgSQLProtocol::AuthCleartext(const std::string& password) {
  SendPasswordPacket(TBytes(password.begin(), password.end()));
}

void TPgSQLProtocol::AuthCrypt(const std::string& password) {
  TBytes salt(2);
  FNet->ReadBytes(salt.data(), 0, 2);
  TBytes hash;
  TUnixCrypt::Crypt(salt, TBytes(password.begin(), password.end()), hash);
  SendPasswordPacket(hash);
}

void TPgSQLProtocol::AuthMD5(const std::string& user, const std::string& password) {
  TBytes salt(4);
  FNet->ReadBytes(salt.data(), 0, 4);
  // The name the server knows is the one of the start-up packet.
  std::string name = user.empty() ? FStartupUser : user;
  std::string answer = GetMD5Password(name, password, salt);
  SendPasswordPacket(TBytes(answer.begin(), answer.end()));
}

// ===========================================================================
// TPgSQLProtocol30
// ===========================================================================

TPgSQLProtocol30::TPgSQLProtocol30() : FSspi(std::make_unique<TLxNTLMAuth>()) {}

TPgSQLProtocol30::~TPgSQLProtocol30() = default;

void TPgSQLProtocol30::BeginMessage(char type) {
  FNet->WriteChar(type);
  FNet->BeginLength();
}

void TPgSQLProtocol30::EndMessage() { FNet->EndLength(true); }

int32_t TPgSQLProtocol30::ReadMessageLength() {
  int32_t length = FNet->ReadInt32();
  FNet->BeginMessageRead(FLastMessageType, length);
  return length;
}

char TPgSQLProtocol30::ReadMessageType() {
  FNet->EndMessageRead();
  return TPgSQLProtocol::ReadMessageType();
}

bool TPgSQLProtocol30::ProcessMessage(char type) {
  switch (type) {
    case '1':
    case '2':
      ReadMessageLength();
      return false;
    case '3':
      ReadMessageLength();
      return true;
    case 'R':
      // The login exchange reads the message after the loop.
      if (FState != pstAuthenticating) RaiseUnexpected(type);
      return true;
    case 'G': {
      ReadMessageLength();
      FNet->ReadByte();
      int32_t count = FNet->ReadWord();
      for (int32_t i = 0; i < count; i++) FNet->ReadInt16();
      return TPgSQLProtocol::ProcessMessage(type);
    }
    case 'I':
    case 'K':
    case 'S':
      ReadMessageLength();
      return TPgSQLProtocol::ProcessMessage(type);
    case 'Z':
      ReadMessageLength();
      FTransactionStatus = FNet->ReadChar();
      return TPgSQLProtocol::ProcessMessage(type);
    case 's':
      if (FCurrentStatement && !FCurrentStatement->SimpleQuery) {
        TPgSQLProtocol::ProcessMessage(type);
        return true;
      }
      return TPgSQLProtocol::ProcessMessage(type);
    case 't': {
      ReadMessageLength();
      if (!FCurrentStatement) RaiseUnexpected(type);
      int32_t count = FNet->ReadWord();
      FCurrentStatement->ParamCount = count;
      FCurrentStatement->ParamDescs.resize(static_cast<size_t>(count));
      for (int32_t i = 0; i < count; i++) FCurrentStatement->ParamDescs[i].TypeOid = FNet->ReadCardinal();
      return true;
    }
    case 'H':
    case 'W':
      // Copying out of the server is not supported: the data is skipped by
      // its length up to the end of the statement, which then fails.
      ReadMessageLength();
      if (!FPendingError)
        FPendingError = std::make_unique<EPgError>(
            EPgError::CreateMsg(esError, Format(SPgCopyOutNotSupported, type)));
      return true;
    case 'A':
    case 'C':
    case 'D':
    case 'E':
    case 'N':
    case 'T':
    case 'V':
    case 'n':
      return TPgSQLProtocol::ProcessMessage(type);
    default:
      // A message this client does not know: every 3.0 message carries its
      // length, so it is skipped.
      ReadMessageLength();
      return true;
  }
}

EPgError TPgSQLProtocol30::ReadError(bool isError, bool useNetEncoding) {
  int32_t length = FNet->ReadInt32();
  EPgError result = EPgError::CreateMsg(esError, "");
  if (length == Fata) {
    // A 2.0 server answering a 3.0 start-up: "FATAL: text", zero-terminated.
    Encoding* enc = ErrorEncoding(useNetEncoding);
    FMessageEncoding = enc;
    int32_t n = -1;
    const uint8_t* bytes;
    FNet->ReadCStringBytes(n, bytes);
    result = SplitError20("FATA" + (n > 0 ? enc->GetAnsiStringFrom(bytes, n) : std::string()));
  } else {
    FNet->BeginMessageRead(FLastMessageType, length);
    result = ReadErrorFields(useNetEncoding);
  }
  if (isError) SetState(pstError);
  return result;
}

void TPgSQLProtocol30::ProcessNotification() {
  ReadMessageLength();
  int32_t pid = FNet->ReadInt32();
  std::string channel, payload;
  FNet->ReadString(-1, channel);
  FNet->ReadString(-1, payload);
  if (OnNotification) OnNotification(channel, pid, payload);
}

void TPgSQLProtocol30::SendStartup(const std::string& database, const std::string& user,
                                   const std::string& applicationName) {
  std::string name = user;
  if (name.empty()) {
    name = TLxNTLMAuth::GetUserNameEx();
    size_t slash = name.find('\\');
    if (slash != std::string::npos) name = name.substr(slash + 1) + "@" + name.substr(0, slash);
  }
  FStartupUser = name;
  FNet->BeginLength();
  FNet->WriteInt32(Protocol30);
  FNet->WriteRawString("user");
  FNet->WriteRawString(name);
  FNet->WriteRawString("database");
  FNet->WriteRawString(database);
  if (!applicationName.empty()) {
    FNet->WriteRawString("application_name");
    FNet->WriteRawString(applicationName);
  }
  FNet->WriteByte(0);
  FNet->EndLength(true);
  FNet->Flush();
}

void TPgSQLProtocol30::SendPasswordPacket(const TBytes& bytes) {
  BeginMessage('p');
  FNet->WriteNulTerminated(bytes);
  EndMessage();
  Flush();
}

TBytes TPgSQLProtocol30::ReadAuthData(int32_t expected) {
  ProcessMessages('R', false);
  ReadMessageLength();
  int32_t code = FNet->ReadInt32();
  if (code != expected) {
    FNet->MarkBroken(SPgUnexpectedServerResponse);
    throw EPgError::CreateMsg(esFatal, SPgUnexpectedServerResponse);
  }
  int64_t left = FNet->GetMessageLeft();
  TBytes data(static_cast<size_t>(left));
  FNet->ReadBytes(data.data(), 0, static_cast<int32_t>(left));
  return data;
}

void TPgSQLProtocol30::AuthSASL(const std::string& /*user*/, const std::string& password, bool channelBinding) {
  auto* ssl = dynamic_cast<TLxVioTcpSSL*>(FNet->GetVio());
  TScramClient::TChannelBinding binding = TScramClient::cbNone;
  TBytes certHash;
  if (channelBinding) {
    LX_ASSERT(ssl && ssl->GetSecure(), "Channel binding needs TLS");
    TX509Ptr cert = ssl->GetPeerCertificate();
    certHash = CertificateEndPointHash(ssl->GetApi(), cert.get());
    if (certHash.empty()) throw Exception(SPgAuthenticationFailed);
    binding = TScramClient::cbServerEndPoint;
  } else if (ssl && ssl->GetSecure()) {
    binding = TScramClient::cbNotOffered;
  }
  TScramClient scram(binding, certHash, password);
  std::string mechanism = scram.Mechanism();
  FAuthMechanism = mechanism;
  std::string first = scram.ClientFirstMessage();
  BeginMessage('p');
  FNet->WriteRawString(mechanism);
  FNet->WriteInt32(static_cast<int32_t>(first.size()));
  FNet->WriteBytes(first.data(), 0, static_cast<int32_t>(first.size()));
  EndMessage();
  Flush();

  TBytes serverFirst = ReadAuthData(arSASLContinue);
  std::string final = scram.ClientFinalMessage(std::string(serverFirst.begin(), serverFirst.end()));
  BeginMessage('p');
  FNet->WriteBytes(final.data(), 0, static_cast<int32_t>(final.size()));
  EndMessage();
  Flush();

  TBytes serverFinal = ReadAuthData(arSASLFinal);
  scram.VerifyServerFinal(std::string(serverFinal.begin(), serverFinal.end()));
}

void TPgSQLProtocol30::AuthSSPI() {
  if (FSspi->Initialize() != 0) throw Exception(FSspi->GetErrorText());
  TBytes token;
  if (FSspi->GetFirstToken(token) != 0) throw Exception(FSspi->GetErrorText());
  BeginMessage('p');
  FNet->WriteBytes(token);
  EndMessage();
  Flush();
  TBytes challenge = ReadAuthData(arGSSContinue);
  if (FSspi->ProcessChallenge(challenge, token) != 0) throw Exception(FSspi->GetErrorText());
  if (!token.empty()) {
    BeginMessage('p');
    FNet->WriteBytes(token);
    EndMessage();
    Flush();
  }
}

void TPgSQLProtocol30::WriteSync() {
  BeginMessage('S');
  EndMessage();
}

void TPgSQLProtocol30::WriteFlush() {
  BeginMessage('H');
  EndMessage();
}

void TPgSQLProtocol30::SyncAndWait() {
  WriteSync();
  Flush();
  ProcessMessages(0, false);
}

void TPgSQLProtocol30::FlushAndWait() {
  WriteFlush();
  Flush();
  ProcessMessages(0, false);
}

void TPgSQLProtocol30::Sync(bool wait) {
  CheckUsable();
  WriteSync();
  Flush();
  if (wait) ProcessMessages(0, false);
}

void TPgSQLProtocol30::ReadRowDescription() {
  LX_ASSERT(FCurrentStatement, "No statement for the row description");
  ReadMessageLength();
  int32_t count = FNet->ReadWord();
  TPgSQLStatement* st = FCurrentStatement;
  st->FieldCount = count;
  st->FieldDescs.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    TPgSQLItemDesc& d = st->FieldDescs[static_cast<size_t>(i)];
    FNet->ReadString(-1, d.Name);
    d.TableOid = FNet->ReadCardinal();
    d.ColumnNumber = FNet->ReadInt16();
    d.TypeOid = FNet->ReadCardinal();
    d.TypeSize = FNet->ReadInt16();
    d.TypeModifier = FNet->ReadInt32();
    d.Format = FNet->ReadInt16();
  }
}

void TPgSQLProtocol30::ReadDataRow(TPgSQLStatement* statement, int32_t rowIndex, void* param,
                                   TPgRowCallback callback) {
  ReadMessageLength();
  if (!callback) {
    FNet->EndMessageRead();
    return;
  }
  int32_t count = FNet->ReadWord();
  if (count != statement->FieldCount) RaiseUnexpected('D');
  for (int32_t i = 0; i < count; i++) {
    int32_t size = FNet->ReadInt32();
    if (size < 0) {
      if (size != -1) FNet->RaiseInvalidLength(size);
      callback(FProvider.get(), -1, i, rowIndex, param);
      continue;
    }
    int64_t outer = FNet->BeginValue(size);
    callback(FProvider.get(), size, i, rowIndex, param);
    FNet->EndValue(outer, size);
  }
}

void TPgSQLProtocol30::CloseCursor(TPgSQLStatement* statement) {
  if (statement->SimpleQuery) TPgSQLProtocol::CloseCursor(statement);
}

TBytes TPgSQLProtocol30::ComputeSHA256(const TBytes& data) { return ::ComputeSHA256(data); }

TBytes TPgSQLProtocol30::ComputeHMAC(const TBytes& key, const TBytes& data) { return ComputeHMACSHA256(key, data); }

TBytes TPgSQLProtocol30::ComputeSaltedPassword(const TBytes& password, const TBytes& salt, int32_t length,
                                               int32_t iterations) {
  return ComputePBKDF2SHA256(password, salt, length, iterations);
}

// ===========================================================================
// TPgSQLProtocol20
// ===========================================================================

bool TPgSQLProtocol20::ProcessMessage(char type) {
  switch (type) {
    case 'I': {
      // EmptyQueryResponse: the empty string's 0, then ReadyForQuery.
      if (FNet->ReadByte() != 0) RaiseUnexpected(type);
      char next = FNet->ReadChar();
      if (next != 'Z') RaiseUnexpected(next);
      SetState(pstReady, FCurrentStatement);
      return false;
    }
    case 'P': {
      std::string portal;
      FNet->ReadRawStringZ(portal);
      return true;
    }
    case 'A':
    case 'C':
    case 'D':
    case 'E':
    case 'G':
    case 'K':
    case 'N':
    case 'S':
    case 'T':
    case 'V':
    case 'Z':
      return TPgSQLProtocol::ProcessMessage(type);
    default:
      // Without lengths an unknown message cannot be skipped.
      RaiseUnexpected(type);
  }
}

EPgError TPgSQLProtocol20::ReadError(bool isError, bool useNetEncoding) {
  Encoding* enc = ErrorEncoding(useNetEncoding);
  FMessageEncoding = enc;
  int32_t n = -1;
  const uint8_t* bytes;
  FNet->ReadCStringBytes(n, bytes);
  EPgError result = SplitError20(n > 0 ? enc->GetAnsiStringFrom(bytes, n) : std::string());
  if (isError) SetState(pstError);
  return result;
}

void TPgSQLProtocol20::ProcessNotification() {
  int32_t pid = FNet->ReadInt32();
  std::string channel;
  FNet->ReadString(-1, channel);
  if (OnNotification) OnNotification(channel, pid, std::string());
}

void TPgSQLProtocol20::SendStartup(const std::string& database, const std::string& user,
                                   const std::string& /*applicationName*/) {
  FStartupUser = user;
  auto field = [&](const std::string& text, size_t size) {
    TBytes b(size, 0);
    std::memcpy(b.data(), text.data(), std::min(size, text.size()));
    FNet->WriteBytes(b);
  };
  FNet->BeginLength();
  FNet->WriteInt32(Protocol20);
  field(database, 64);
  field(user, 32);
  field(std::string(), 64);
  field(std::string(), 64);
  field(std::string(), 64);
  FNet->EndLength(true);
  FNet->Flush();
}

void TPgSQLProtocol20::SendPasswordPacket(const TBytes& bytes) {
  FNet->BeginLength();
  FNet->WriteNulTerminated(bytes);
  FNet->EndLength(true);
  Flush();
}

void TPgSQLProtocol20::AuthSASL(const std::string&, const std::string&, bool) {
  throw EPgError::CreateMsg(esFatal, SPgUnknownAuthMethod);
}

void TPgSQLProtocol20::AuthSSPI() { throw EPgError::CreateMsg(esFatal, SPgUnknownAuthMethod); }

void TPgSQLProtocol20::Sync(bool wait) {
  CheckUsable();
  TPgSQLStatement statement;
  try {
    SendQuery(&statement, std::string(), wait);
  } catch (...) {
    ReleaseStatement(&statement);
    throw;
  }
  ReleaseStatement(&statement);
}

void TPgSQLProtocol20::ReadRowDescription() {
  LX_ASSERT(FCurrentStatement, "No statement for the row description");
  TPgSQLStatement* st = FCurrentStatement;
  int32_t count = FNet->ReadWord();
  st->FieldCount = count;
  st->NullBitmap.assign(static_cast<size_t>((count + 7) / 8), 0);
  st->FieldDescs.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    TPgSQLItemDesc& d = st->FieldDescs[static_cast<size_t>(i)];
    FNet->ReadString(-1, d.Name);
    d.TypeOid = FNet->ReadCardinal();
    d.TypeSize = FNet->ReadInt16();
    d.TypeModifier = FNet->ReadInt32();
  }
}

void TPgSQLProtocol20::ReadDataRow(TPgSQLStatement* statement, int32_t rowIndex, void* param,
                                   TPgRowCallback callback) {
  int32_t count = statement->FieldCount;
  statement->NullBitmap.resize(static_cast<size_t>((count + 7) / 8));
  if (!statement->NullBitmap.empty())
    FNet->ReadBytes(statement->NullBitmap.data(), 0, static_cast<int32_t>(statement->NullBitmap.size()));
  for (int32_t i = 0; i < count; i++) {
    bool isNull = ((statement->NullBitmap[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1) == 0;
    if (isNull) {
      if (callback) callback(FProvider.get(), -1, i, rowIndex, param);
      continue;
    }
    int32_t length = FNet->ReadInt32();
    // The 2.0 length counts its own four bytes.
    if (length < 4) FNet->RaiseInvalidLength(length);
    int32_t size = length - 4;
    int64_t outer = FNet->BeginValue(size);
    if (callback) callback(FProvider.get(), size, i, rowIndex, param);
    FNet->EndValue(outer, size);
  }
}

// ===========================================================================
// TPgSQLResultSet
// ===========================================================================

void TPgSQLResultSet::ReadField(void* data, TPgBufferProvider* provider, int32_t size, int32_t, int32_t, void*) {
  auto* self = static_cast<TPgSQLResultSet*>(data);
  if (size <= 0) {
    self->FRows.emplace_back();
    return;
  }
  std::string s;
  provider->ReadString(size, s);
  self->FRows.push_back(std::move(s));
}

void TPgSQLResultSet::Open(const std::string& sql) {
  FRows.clear();
  FRowCount = 0;
  TPgSQLStatement statement;
  try {
    FProtocol->SendQuery(&statement, sql, true);
    FFieldCount = statement.FieldCount;
    TPgRowCallback callback{this, &TPgSQLResultSet::ReadField};
    while (!statement.Eof) {
      FRows.reserve(FRows.size() + 25 * static_cast<size_t>(std::max(FFieldCount, 1)));
      FRowCount += FProtocol->FetchRows(&statement, 25, 0, nullptr, callback);
    }
  } catch (...) {
    FProtocol->CloseCursor(&statement);
    FProtocol->ReleaseStatement(&statement);
    throw;
  }
  FProtocol->CloseCursor(&statement);
  FProtocol->ReleaseStatement(&statement);
}

const std::string& TPgSQLResultSet::GetValue(int32_t column, int32_t row) const {
  size_t index = static_cast<size_t>(column) + static_cast<size_t>(row) * static_cast<size_t>(FFieldCount);
  LX_ASSERT(column >= 0 && row >= 0 && column < FFieldCount && index < FRows.size(), "Value out of range");
  return FRows[index];
}
