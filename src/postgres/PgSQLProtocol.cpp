#include "postgres/PgSQLProtocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/OpenSsl.h"
#include "postgres/PgCrypt.h"
#include "transport/LxVioTcp.h"
#include "transport/LxVioTcpSSL.h"
#include "transport/LxVioHttp.h"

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
      FProvider(std::make_unique<TPgNetBufferProvider>(FNet.get())) {
  FReader = std::make_unique<TPgSQLReader>(this);
}

TPgSQLProtocol::~TPgSQLProtocol() {
  // The reader's thread uses the wire: it ends first.
  FReader.reset();
  FProvider.reset();
  FNet.reset();
}

void TPgSQLProtocol::ResetNet() {
  Encoding* encoding = FNet->GetEncoding();
  bool useUnicode = FNet->GetUseUnicode();
  FReader.reset();
  FProvider.reset();
  FNet.reset();
  FNet = std::make_unique<TPgSQLNet>();
  FNet->SetEncoding(encoding);
  FNet->SetUseUnicode(useUnicode);
  FProvider = std::make_unique<TPgNetBufferProvider>(FNet.get());
  FReader = std::make_unique<TPgSQLReader>(this);
}

TPgSQLCriticalSection& TPgSQLProtocol::Lock() {
  FLock->Enter();
  try {
    FReader->WaitForIdle();
    DeliverQueuedEvents();
  } catch (...) {
    FLock->Leave();
    throw;
  }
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
      vio = std::make_unique<TLxVioHttp>(FIOHandler, FHttpOptions, FProxyOptions, FHost, FPort, FIPVersion,
                                         FSSLOptions);
    else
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
    FReader->Stop();
  } catch (...) {
  }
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
  if (notices && !FDeliverNoticesImmediately) RaiseNotices(std::move(notices));
}

bool TPgSQLProtocol::OnReaderThread() const {
  uint64_t id = FReaderThreadId.load(std::memory_order_acquire);
  return id != 0 && id == TThread::CurrentThreadId();
}

void TPgSQLProtocol::RaiseNotices(std::unique_ptr<TPgErrors> notices) {
  if (!OnNotice || !notices || notices->Count() == 0) return;
  if (OnReaderThread()) {
    // The handlers belong to the consumer's thread.
    std::lock_guard<std::mutex> guard(FQueueMutex);
    TQueuedEvent event;
    event.Notices = std::move(notices);
    FQueuedEvents.push_back(std::move(event));
    return;
  }
  OnNotice(notices.get());
}

void TPgSQLProtocol::Notify(const std::string& channel, int32_t processID, const std::string& payload) {
  if (!OnNotification) return;
  if (OnReaderThread()) {
    std::lock_guard<std::mutex> guard(FQueueMutex);
    TQueuedEvent event;
    event.Channel = channel;
    event.Payload = payload;
    event.ProcessID = processID;
    FQueuedEvents.push_back(std::move(event));
    return;
  }
  OnNotification(channel, processID, payload);
}

void TPgSQLProtocol::DeliverQueuedEvents() {
  if (OnReaderThread()) return;
  for (;;) {
    TQueuedEvent event;
    {
      std::lock_guard<std::mutex> guard(FQueueMutex);
      if (FQueuedEvents.empty()) return;
      event = std::move(FQueuedEvents.front());
      FQueuedEvents.erase(FQueuedEvents.begin());
    }
    if (event.Notices) {
      if (OnNotice) OnNotice(event.Notices.get());
    } else if (OnNotification) {
      OnNotification(event.Channel, event.ProcessID, event.Payload);
    }
  }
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
        if (OnReaderThread()) {
          RaiseNotices(std::move(FNotices));
        } else {
          OnNotice(FNotices.get());
          FNotices->Clear();
        }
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

// The reader's thread calls the engine's virtual operations: it ends before
// the most-derived part of the engine goes.
TPgSQLProtocol30::~TPgSQLProtocol30() { FReader.reset(); }

TPgSQLProtocol20::~TPgSQLProtocol20() { FReader.reset(); }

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
  Notify(channel, pid, payload);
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
  if (!FReader->IsIdle()) FReader->WaitForIdle();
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
  CheckColumnCount(statement, count);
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
  Notify(channel, pid, std::string());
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
  if (!FReader->IsIdle()) FReader->WaitForIdle();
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
  ReadNullBitmap(statement);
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

// ===========================================================================
// Statements, extended query protocol, cursors, COPY, function calls
// ===========================================================================

namespace {
const char* const SPgTooManyParams = "Too many parameters: %d (at most 65535)";
const char* const SPgColumnCount = "Invalid column count in server message 'D': %d (the row description has %d)";
const char* const SPgColumnsChanged =
    "The result columns of the statement changed since it was prepared; prepare it again";
const char* const SPgFunctionResultTooLong = "The function result has %d bytes, more than the %d expected";
const char* const SPgNoParamCallback = "No parameter callback for %d parameters";
const char* const SPgNotCopyIn = "Not in COPY FROM STDIN";
const char* const SPgOldServerLO = "Large objects need server version 7.3 or later";

bool IsQueryKind(uint8_t kind) { return kind == 2 || kind == 3 || kind == 13; }

void CheckParamCount(size_t count) {
  if (count > static_cast<size_t>(TPgSQLProtocol::MaxParams))
    throw EPgError::CreateMsg(esError, Format(SPgTooManyParams, static_cast<int>(std::min<size_t>(count, INT32_MAX))));
}
}  // namespace

TPgSQLStatement::TPgSQLStatement() : ReadStream(std::make_unique<TPgSQLReadStream>(this)) {}

TPgSQLStatement::~TPgSQLStatement() = default;

void TPgSQLProtocol::ReleaseStatement(const TPgSQLStatement* statement) {
  if (FReader && statement->ReadStream) FReader->StopStream(statement->ReadStream.get());
  if (FCurrentStatement == statement) FCurrentStatement = nullptr;
}

void TPgSQLProtocol::RaiseOnly30() const { AssertFailed(SPgOnly30, __FILE__, __LINE__); }

void TPgSQLProtocol::CheckColumnCount(const TPgSQLStatement* statement, int32_t count) {
  if (count == statement->FieldCount) return;
  std::string text = Format(SPgColumnCount, static_cast<int>(count), static_cast<int>(statement->FieldCount));
  FNet->MarkBroken(text);
  throw EPgError::CreateMsg(esFatal, text);
}

void TPgSQLProtocol::PrepareStatement(TPgSQLStatement*, const std::string&, uint8_t, const std::vector<uint32_t>&) {
  RaiseOnly30();
}
void TPgSQLProtocol::UnprepareStatement(TPgSQLStatement*) { RaiseOnly30(); }
void TPgSQLProtocol::BindParams(TPgSQLStatement*, TPgParamCallback) { RaiseOnly30(); }
void TPgSQLProtocol::ExecuteUnprepared(TPgSQLStatement*, TPgParamCallback, bool) { RaiseOnly30(); }

void TPgSQLProtocol::Fetch(TPgSQLStatement* statement) {
  SendQuery(statement,
            GetFetchText(statement->Name, statement->FetchAll, statement->FetchRows + statement->PrefetchRows), true);
}

void TPgSQLProtocol::ExecuteSimpleQuery(TPgSQLStatement* statement, const std::string& sql, uint8_t kind) {
  statement->Name.clear();
  std::string text;
  if (kind == 3) statement->Name = sql;
  if (kind == 2 && !statement->FetchAll) {
    statement->Kind = 2;
    statement->Name = NextStatementName();
    // The line break keeps a trailing line comment of sql off the ";".
    text = "DECLARE " + statement->Name + " CURSOR " + (statement->WithHold ? "WITH HOLD " : "") + "FOR " + sql +
           "\r\n;";
  }
  if (!statement->Name.empty())
    text += GetFetchText(statement->Name, statement->FetchAll, statement->FetchRows + statement->PrefetchRows);
  else
    text = sql;
  SendQuery(statement, text, true);
}

TPgSQLNet* TPgSQLProtocol::BeginCopyData() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  return FNet.get();
}

void TPgSQLProtocol::EndCopyData() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  Flush();
}

void TPgSQLProtocol::EndCopy() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  Flush();
  ProcessMessages(0, false);
}

// ---- function calls and large objects

int32_t TPgSQLProtocol::CallFunctionInt(uint32_t functionOid, const std::vector<int32_t>& args) {
  TPgSQLFuncParams params(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    params[i].Size = 4;
    params[i].Value = args[i];
  }
  TPgSQLFuncParam result;
  FunctionCall(functionOid, params, result);
  return result.Value;
}

void TPgSQLProtocol::LoadLargeObjectsAPI() {
  if (FLargeObjectsAPI) return;
  if (!(FMajorVersion > 7 || (FMajorVersion == 7 && FMinorVersion >= 3)))
    throw EPgError::CreateMsg(esError, SPgOldServerLO);
  auto api = std::make_unique<TPgSQLLargeObjectsAPI>();
  TPgSQLResultSet rs(this);
  rs.Open(
      "select proname, oid from pg_catalog.pg_proc where proname in ('lo_open','lo_close', 'lo_creat','lo_create', "
      "'lo_unlink', 'lo_lseek','lo_tell','loread','lowrite','lo_truncate') and pronamespace = (select oid from "
      "pg_catalog.pg_namespace where nspname = 'pg_catalog')");
  struct TEntry {
    const char* Name;
    uint32_t TPgSQLLargeObjectsAPI::*Field;
  };
  static const TEntry entries[] = {
      {"lo_creat", &TPgSQLLargeObjectsAPI::lo_creat},   {"lo_create", &TPgSQLLargeObjectsAPI::lo_create},
      {"lo_open", &TPgSQLLargeObjectsAPI::lo_open},     {"lowrite", &TPgSQLLargeObjectsAPI::lowrite},
      {"loread", &TPgSQLLargeObjectsAPI::loread},       {"lo_lseek", &TPgSQLLargeObjectsAPI::lo_lseek},
      {"lo_tell", &TPgSQLLargeObjectsAPI::lo_tell},     {"lo_close", &TPgSQLLargeObjectsAPI::lo_close},
      {"lo_unlink", &TPgSQLLargeObjectsAPI::lo_unlink}, {"lo_truncate", &TPgSQLLargeObjectsAPI::lo_truncate},
  };
  if (rs.GetFieldCount() >= 2) {
    for (int32_t row = 0; row < rs.GetRowCount(); row++) {
      const std::string& name = rs.GetValue(0, row);
      uint32_t oid = 0;
      const std::string& text = rs.GetValue(1, row);
      auto res = std::from_chars(text.data(), text.data() + text.size(), oid);
      if (res.ec != std::errc() || res.ptr != text.data() + text.size()) continue;
      for (const TEntry& e : entries)
        if (name == e.Name) (*api).*(e.Field) = oid;
    }
  }
  FLargeObjectsAPI = std::move(api);
}

uint32_t TPgSQLProtocol::LoCreat(int32_t mode) {
  LoadLargeObjectsAPI();
  return static_cast<uint32_t>(CallFunctionInt(FLargeObjectsAPI->lo_creat, {mode}));
}

int32_t TPgSQLProtocol::LoOpen(uint32_t oid, int32_t mode) {
  LoadLargeObjectsAPI();
  return CallFunctionInt(FLargeObjectsAPI->lo_open, {static_cast<int32_t>(oid), mode});
}

int32_t TPgSQLProtocol::LoWrite(int32_t fd, const void* buffer, int32_t count) {
  LoadLargeObjectsAPI();
  if (count < 0) throw ArgumentException("Negative byte count");
  TPgSQLFuncParams params(2);
  params[0].Size = 4;
  params[0].Value = fd;
  params[1].IsBuffer = true;
  params[1].Size = count;
  params[1].Buffer = const_cast<void*>(buffer);
  TPgSQLFuncParam result;
  FunctionCall(FLargeObjectsAPI->lowrite, params, result);
  return result.Value;
}

int32_t TPgSQLProtocol::LoRead(int32_t fd, void* buffer, int32_t count) {
  LoadLargeObjectsAPI();
  if (count < 0) throw ArgumentException("Negative byte count");
  TPgSQLFuncParams params(2);
  params[0].Size = 4;
  params[0].Value = fd;
  params[1].Size = 4;
  params[1].Value = count;
  TPgSQLFuncParam result;
  result.IsBuffer = true;
  result.Buffer = buffer;
  result.Size = count;
  FunctionCall(FLargeObjectsAPI->loread, params, result);
  return result.Size;
}

int32_t TPgSQLProtocol::LoSeek(int32_t fd, int32_t offset, int32_t origin) {
  LoadLargeObjectsAPI();
  return CallFunctionInt(FLargeObjectsAPI->lo_lseek, {fd, offset, origin});
}

void TPgSQLProtocol::LoClose(int32_t fd) {
  LoadLargeObjectsAPI();
  CallFunctionInt(FLargeObjectsAPI->lo_close, {fd});
}

int32_t TPgSQLProtocol::LoTruncate(int32_t fd, int32_t length) {
  LoadLargeObjectsAPI();
  if (FLargeObjectsAPI->lo_truncate < 1) return 0;
  return CallFunctionInt(FLargeObjectsAPI->lo_truncate, {fd, length});
}

int32_t TPgSQLProtocol::LoUnlink(uint32_t oid) {
  LoadLargeObjectsAPI();
  return CallFunctionInt(FLargeObjectsAPI->lo_unlink, {static_cast<int32_t>(oid)});
}

// ---- protocol 3.0 messages

void TPgSQLProtocol30::WriteParse(const std::string& statementName, const std::string& sql,
                                  const std::vector<uint32_t>& paramTypes) {
  CheckParamCount(paramTypes.size());
  BeginMessage('P');
  FNet->WriteString(statementName);
  FNet->WriteString(sql);
  FNet->WriteWord(static_cast<uint16_t>(paramTypes.size()));
  for (uint32_t oid : paramTypes) FNet->WriteCardinal(oid);
  EndMessage();
}

void TPgSQLProtocol30::WriteDescribeStatement(const std::string& statementName) {
  BeginMessage('D');
  FNet->WriteChar('S');
  FNet->WriteString(statementName);
  EndMessage();
}

void TPgSQLProtocol30::WriteClosePortal(const std::string& portalName) {
  BeginMessage('C');
  FNet->WriteChar('P');
  FNet->WriteString(portalName);
  EndMessage();
}

void TPgSQLProtocol30::WriteCloseStatement(const std::string& statementName) {
  BeginMessage('C');
  FNet->WriteChar('S');
  FNet->WriteString(statementName);
  EndMessage();
}

void TPgSQLProtocol30::WriteFormatCodes(const TPgSQLItemDescs& descs) {
  CheckParamCount(descs.size());
  bool allBinary = true;
  for (const TPgSQLItemDesc& d : descs)
    if (d.Format == 0) allBinary = false;
  if (allBinary) {
    FNet->WriteInt16(1);
    FNet->WriteInt16(1);
    return;
  }
  FNet->WriteWord(static_cast<uint16_t>(descs.size()));
  for (const TPgSQLItemDesc& d : descs) FNet->WriteInt16(d.Format);
}

void TPgSQLProtocol30::WriteBind(const std::string& portalName, const std::string& statementName,
                                 TPgParamCallback callback, int32_t paramCount, TPgSQLItemDescs& paramDescs,
                                 const TPgSQLItemDescs& fieldDescs) {
  if (paramCount < 0) paramCount = 0;
  CheckParamCount(static_cast<size_t>(paramCount));
  LX_ASSERT(static_cast<size_t>(paramCount) <= paramDescs.size(), "Fewer parameter descriptions than parameters");
  if (paramCount > 0 && !callback) throw EPgError::CreateMsg(esError, Format(SPgNoParamCallback, paramCount));
  BeginMessage('B');
  try {
    FNet->WriteString(portalName);
    FNet->WriteString(statementName);
    // The format codes of the parameters that are sent.
    TPgSQLItemDescs sent(paramDescs.begin(), paramDescs.begin() + paramCount);
    WriteFormatCodes(sent);
    FNet->WriteWord(static_cast<uint16_t>(paramCount));
    for (int32_t i = 0; i < paramCount; i++) callback(FNet.get(), i, &paramDescs[static_cast<size_t>(i)]);
    WriteFormatCodes(fieldDescs);
    EndMessage();
  } catch (...) {
    EndMessage();
    FNet->ClearWriteBuffer();
    throw;
  }
}

void TPgSQLProtocol30::WriteExecute(const std::string& portalName, int32_t maxRows) {
  BeginMessage('E');
  FNet->WriteString(portalName);
  FNet->WriteInt32(maxRows < 0 ? 0 : maxRows);
  EndMessage();
}

// ---- protocol 3.0 statement operations

void TPgSQLProtocol30::PrepareStatement(TPgSQLStatement* statement, const std::string& sql, uint8_t kind,
                                        const std::vector<uint32_t>& paramTypes) {
  LX_ASSERT(statement->Name.empty(), "The statement is prepared already");
  CheckUsable();
  CheckParamCount(paramTypes.size());
  SetState(pstPreparing, statement);
  statement->SimpleQuery = false;
  statement->SQL = kind == 3 ? "FETCH ALL FROM " + sql : sql;
  statement->ParamTypes = paramTypes;
  statement->Kind = kind;
  statement->Name = NextStatementName();
  statement->StatementName = GetStatementName(statement->Name);
  statement->PortalName = GetPortalName(statement->Name, kind);
  try {
    WriteParse(statement->StatementName, statement->SQL, paramTypes);
    WriteDescribeStatement(statement->StatementName);
    if (IsQueryKind(kind)) {
      // Only described now: the query is parsed again when it runs.
      WriteClosePortal(statement->PortalName);
      WriteCloseStatement(statement->StatementName);
    }
    SyncAndWait();
    ProcessMessages(0, false);
    ProcessMessages(0, false);
  } catch (...) {
    FNet->ClearWriteBuffer();
    CloseCursor(statement);
    // Nothing of the statement is left on the server; it may be prepared
    // again.
    statement->Name.clear();
    statement->StatementName.clear();
    statement->PortalName.clear();
    throw;
  }
  SetState(pstReady, statement);
}

void TPgSQLProtocol30::UnprepareStatement(TPgSQLStatement* statement) {
  if (statement->SimpleQuery || statement->Name.empty()) return;
  try {
    CheckUsable();
    WriteClosePortal(statement->PortalName);
    WriteCloseStatement(statement->StatementName);
    SyncAndWait();
    statement->Name.clear();
    statement->StatementName.clear();
    statement->PortalName.clear();
  } catch (...) {
    FNet->ClearWriteBuffer();
  }
}

void TPgSQLProtocol30::BindParams(TPgSQLStatement* statement, TPgParamCallback callback) {
  CheckUsable();
  try {
    WriteClosePortal(statement->PortalName);
    WriteBind(statement->PortalName, statement->StatementName, callback, statement->ParamCount,
              statement->ParamDescs, statement->FieldDescs);
  } catch (...) {
    FNet->ClearWriteBuffer();
    throw;
  }
  SyncAndWait();
  ProcessMessages(0, false);
}

void TPgSQLProtocol30::ExecutePortal(TPgSQLStatement* statement) {
  CheckUsable();
  SetState(pstExecuting, statement);
  WriteExecute(statement->PortalName, statement->FetchRows + statement->PrefetchRows);
  SyncAndWait();
}

namespace {
// True when a new description decodes differently from the old one.
bool ColumnsChanged(const TPgSQLItemDescs& old, const TPgSQLItemDescs& now, int32_t nowCount) {
  if (static_cast<size_t>(nowCount) != old.size() || now.size() != old.size()) return true;
  for (size_t i = 0; i < old.size(); i++)
    if (old[i].TypeOid != now[i].TypeOid) return true;
  return false;
}
}  // namespace

void TPgSQLProtocol30::ExecuteUnprepared(TPgSQLStatement* statement, TPgParamCallback callback, bool prepare) {
  CheckUsable();
  CheckParamCount(static_cast<size_t>(std::max(statement->ParamCount, 0)));
  // The caller's column descriptions (and result formats) stay in force.
  TPgSQLItemDescs saved = statement->FieldDescs;
  int32_t savedCount = statement->FieldCount;
  bool keepSaved = prepare && !saved.empty();
  bool changed = false;
  try {
    if (!prepare && !statement->PortalName.empty()) WriteClosePortal(statement->PortalName);
    SetState(pstExecuting, statement);
    statement->SimpleQuery = false;
    if (prepare) {
      statement->Name = NextStatementName();
      statement->StatementName = GetStatementName(statement->Name);
      statement->PortalName = GetPortalName(statement->Name, statement->Kind);
      WriteParse(statement->StatementName, statement->SQL, statement->ParamTypes);
      WriteDescribeStatement(statement->StatementName);
    }
    WriteBind(statement->PortalName, statement->StatementName, callback, statement->ParamCount,
              statement->ParamDescs, saved);
    WriteExecute(statement->PortalName, statement->FetchRows + statement->PrefetchRows);
  } catch (...) {
    FNet->ClearWriteBuffer();
    throw;
  }
  try {
    SyncAndWait();
    if (prepare) {
      ProcessMessages(0, false);
      changed = keepSaved && ColumnsChanged(saved, statement->FieldDescs, statement->FieldCount);
      ProcessMessages(0, false);
    }
    ProcessMessages(0, false);
    if (changed) {
      // The rows come in the layout of the new description: not one of them
      // is decoded with the old types.
      while (FState == pstFetching) {
        ReadDataRow(statement, 0, nullptr, TPgRowCallback());
        ProcessMessages(0, false);
      }
    }
  } catch (...) {
    if (keepSaved) {
      statement->FieldDescs = std::move(saved);
      statement->FieldCount = savedCount;
    }
    throw;
  }
  if (keepSaved) {
    statement->FieldDescs = std::move(saved);
    statement->FieldCount = savedCount;
  }
  if (changed) {
    statement->Eof = true;
    UnprepareStatement(statement);
    throw EPgError::CreateMsg(esError, SPgColumnsChanged);
  }
}

int32_t TPgSQLProtocol30::FetchRows(TPgSQLStatement* statement, int32_t rows, int32_t start, void* param,
                                    TPgRowCallback callback) {
  int32_t result = TPgSQLProtocol::FetchRows(statement, rows, start, param, callback);
  if (statement->Eof && !statement->SimpleQuery && !statement->Name.empty()) {
    WriteClosePortal(statement->PortalName);
    WriteCloseStatement(statement->StatementName);
    SyncAndWait();
    statement->Name.clear();
    statement->StatementName.clear();
    statement->PortalName.clear();
  }
  return result;
}

TPgSQLNet* TPgSQLProtocol30::BeginCopyData() {
  TPgSQLProtocol::BeginCopyData();
  BeginMessage('d');
  return FNet.get();
}

void TPgSQLProtocol30::EndCopyData() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  EndMessage();
  Flush();
}

void TPgSQLProtocol30::EndCopy() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  // CopyDone alone: the COPY came as a simple query, whose end is one
  // ReadyForQuery (a Sync here would bring a second one).
  BeginMessage('c');
  EndMessage();
  Flush();
  ProcessMessages(0, false);
}

void TPgSQLProtocol30::FunctionCall(uint32_t functionOid, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) {
  CheckUsable();
  CheckParamCount(params.size());
  SetState(pstFunctionCall);
  BeginMessage('F');
  FNet->WriteCardinal(functionOid);
  FNet->WriteInt16(1);
  FNet->WriteInt16(1);
  FNet->WriteWord(static_cast<uint16_t>(params.size()));
  for (const TPgSQLFuncParam& p : params) {
    if (p.IsNull) {
      FNet->WriteInt32(-1);
    } else if (p.IsBuffer) {
      int32_t size = std::max(p.Size, 0);
      FNet->WriteInt32(size);
      if (size > 0) FNet->WriteBytes(p.Buffer, 0, size);
    } else {
      FNet->WriteInt32(4);
      FNet->WriteInt32(p.Value);
    }
  }
  FNet->WriteInt16(1);
  EndMessage();
  FlushAndWait();
  LX_ASSERT(FState == pstFunctionResult, "No function result");
  ReadMessageLength();
  int32_t capacity = result.IsBuffer ? std::max(result.Size, 0) : 0;
  int32_t size = FNet->ReadInt32();
  result.Size = size;
  bool tooLong = false;
  if (result.IsBuffer) {
    if (size > 0) {
      int32_t n = std::min(size, capacity);
      if (n > 0) FNet->ReadBytes(result.Buffer, 0, n);
      tooLong = size > capacity;
    }
  } else if (size == 2) {
    result.Value = FNet->ReadWord();
  } else if (size == 4) {
    result.Value = FNet->ReadInt32();
  }
  // Whatever else the result holds is skipped with the message.
  ProcessMessages(0, false);
  if (tooLong) {
    result.Size = capacity;
    throw EPgError::CreateMsg(esError, Format(SPgFunctionResultTooLong, static_cast<int>(size),
                                              static_cast<int>(capacity)));
  }
}

// ---- protocol 2.0

void TPgSQLProtocol20::ReadNullBitmap(TPgSQLStatement* statement) {
  statement->NullBitmap.resize(static_cast<size_t>((statement->FieldCount + 7) / 8));
  if (!statement->NullBitmap.empty())
    FNet->ReadBytes(statement->NullBitmap.data(), 0, static_cast<int32_t>(statement->NullBitmap.size()));
}

void TPgSQLProtocol20::EndCopyData() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  Flush();
}

void TPgSQLProtocol20::EndCopy() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  Flush();
  ProcessMessages(0, false);
}

void TPgSQLProtocol20::FunctionCall(uint32_t functionOid, const TPgSQLFuncParams& params, TPgSQLFuncParam& result) {
  CheckUsable();
  if (params.size() > static_cast<size_t>(INT32_MAX)) CheckParamCount(params.size());
  SetState(pstFunctionCall);
  FNet->WriteChar('F');
  FNet->WriteChar(' ');
  FNet->WriteByte(0);
  FNet->WriteCardinal(functionOid);
  FNet->WriteInt32(static_cast<int32_t>(params.size()));
  for (const TPgSQLFuncParam& p : params) {
    if (p.IsNull) {
      FNet->WriteInt32(-1);
    } else if (p.IsBuffer) {
      int32_t size = std::max(p.Size, 0);
      FNet->WriteInt32(size);
      if (size > 0) FNet->WriteBytes(p.Buffer, 0, size);
    } else {
      FNet->WriteInt32(4);
      FNet->WriteInt32(p.Value);
    }
  }
  Flush();
  ProcessMessages(0, false);
  LX_ASSERT(FState == pstFunctionResult, "No function result");
  int32_t capacity = result.IsBuffer ? std::max(result.Size, 0) : 0;
  bool tooLong = false;
  int32_t tooLongSize = 0;
  try {
    for (;;) {
      char c = FNet->ReadChar();
      if (c == '0') break;
      if (c != 'G') RaiseUnexpected(c);
      int32_t size = FNet->ReadInt32();
      result.Size = size;
      if (size <= 0) continue;
      if (result.IsBuffer) {
        int32_t n = std::min(size, capacity);
        if (n > 0) FNet->ReadBytes(result.Buffer, 0, n);
        FNet->Skip(size - n);
        if (size > capacity) {
          tooLong = true;
          tooLongSize = size;
        }
      } else if (size == 4) {
        result.Value = FNet->ReadInt32();
      } else {
        FNet->Skip(size);
      }
    }
  } catch (...) {
    if (!FNet->GetBroken()) FNet->MarkBroken("a function result was read only in part");
    throw;
  }
  SetState(pstReady);
  ProcessMessages(0, false);
  if (tooLong) {
    result.Size = capacity;
    throw EPgError::CreateMsg(esError, Format(SPgFunctionResultTooLong, static_cast<int>(tooLongSize),
                                              static_cast<int>(capacity)));
  }
}
