// The protocol engine's session and message loop: transport and TLS request,
// the connect sequence, Terminate and the cancel request, framing-neutral
// dispatch of the messages both protocol versions share (errors, notices,
// notifications, command tags), simple queries, cursors through simple
// queries, and the engine's own small result sets.
#include "postgres/PgSQLProtocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/SyncObjs.h"
#include "postgres/PgSQLProtocolImpl.h"
#include "transport/LxVioTcp.h"
#include "transport/LxVioTcpSSL.h"
#include "transport/LxVioHttp.h"
#include "platform/ScopeGuard.h"

using namespace PgSQLProtocolImpl;

namespace {

// Pairs a charset name, as the server spells it, with the code page number the encoding classes
// are asked for.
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

// Scans the table from the top and returns the first match. Zero means that the name is not in the
// table, as no entry has zero for its code page.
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
  // Built in the body rather than in the initialiser list because it takes the protocol itself,
  // whose wire and provider must exist by then.
  FReader = std::make_unique<TPgSQLReader>(this);
  // The hook belongs to this one wire object and is lost with it, so ResetNet has to install it
  // again.
  FNet->OnInterrupt = [this] { return InterruptStatement(); };
}

TPgSQLProtocol::~TPgSQLProtocol() {
  // The reader's thread uses the wire: it ends first.
  FReader.reset();
  // The provider was built on a plain pointer to the wire and therefore goes before it.
  FProvider.reset();
  FNet.reset();
}

// Replaces the wire, the provider and the reader with fresh ones. Only the encoding and the
// Unicode flag are carried over; the transport, buffers and broken mark of the old wire are gone,
// so a new connect has to follow.
void TPgSQLProtocol::ResetNet() {
  // Both settings live in the old wire and must be read before it is destroyed below.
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
  FNet->OnInterrupt = [this] { return InterruptStatement(); };
}

// Enters the lock, waits until the reader has finished with the wire, then runs the handlers for
// what the reader queued. A handler may therefore raise from here. In that case the lock has
// already been left and the caller must not call Unlock.
TPgSQLCriticalSection& TPgSQLProtocol::Lock() {
  FLock->Enter();
  try {
    // Idle first, then the events: whatever the reader queued before it came to rest is delivered
    // in this same call.
    FReader->WaitForIdle();
    DeliverQueuedEvents();
  } catch (...) {
    FLock->Leave();
    throw;
  }
  return *FLock;
}

void TPgSQLProtocol::Unlock() { FLock->Leave(); }

// Stores plain pointers without taking ownership, so the option objects must outlive their use.
// They are read each time CreateVio runs, which includes a later cancel request, and not just at
// the first connect.
void TPgSQLProtocol::SetTransportOptions(TSSLMode sslMode, TLxIOHandler* ioHandler, THttpOptions* httpOptions,
                                         TProxyOptions* proxyOptions, TSSLOptions* sslOptions) {
  if (sslMode > smVerifyFull)
    throw EPgError::CreateMsg(esError, Format("Invalid value for SSLMode: %d", static_cast<int>(sslMode)));
  FSSLMode = sslMode;
  FIOHandler = ioHandler;
  FHttpOptions = httpOptions;
  FProxyOptions = proxyOptions;
  FSSLOptions = sslOptions;
}

// The flag is changed on every call, but an encoding is chosen only if the wire has none yet; one
// that was set before stays.
void TPgSQLProtocol::SetUseUnicode(bool value) {
  FNet->SetUseUnicode(value);
  if (!FNet->GetEncoding()) FNet->SetEncoding(value ? Encoding::UTF8() : Encoding::StringEncoding());
}

// Needs an open transport. The transport gets the value as given, while the bound for whole
// replies treats a negative value as zero.
void TPgSQLProtocol::SetTimeout(int32_t seconds) {
  LX_ASSERT(FNet && FNet->GetVio(), "No transport");
  FNet->GetVio()->SetTimeout(seconds);
  FReplyTimeout = seconds > 0 ? seconds : 0;
}

// The statement argument counts only for the ready, preparing and executing states, where it
// replaces the current one, even with null. For the other states it is ignored and the current
// statement stays.
void TPgSQLProtocol::SetState(TPgProtocolState state, TPgSQLStatement* statement) {
  FState = state;
  if (state == pstReady || state == pstPreparing || state == pstExecuting) FCurrentStatement = statement;
  // A row is waiting on the wire, so the statement cannot be at its end. Loops that test Eof
  // depend on this.
  if (state == pstFetching && FCurrentStatement) FCurrentStatement->Eof = false;
}

void TPgSQLProtocol::CheckUsable() const {
  FNet->CheckBroken();
  if (!FNet->GetVio()) throw EPgError::CreateMsg(esFatal, SPgNotConnected);
}

// The link is marked broken before the raise, because a message that is not understood here leaves
// the read position unknown. A byte outside printable ASCII is shown as a question mark in the
// text.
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
  // The start-up packet holds its values as zero-terminated strings: a NUL
  // would end one and turn the rest into parameters of the peer's choosing.
  // The password is refused the same way (it would be cut short).
  for (const std::string* value : {&database, &user, &applicationName, &password})
    if (value->find('\0') != std::string::npos) throw ELxUsageError(SPgStartupValueWithNul);
  // Kept in members because CreateVio needs them again when a cancel request opens a second
  // connection.
  FHost = host;
  FPort = port;
  FConnectionTimeout = connectionTimeout;
  FIPVersion = ipVersion;
  bool forceSSL = false;
  std::string appName = applicationName;
  // Cleared once per Connect and not once per attempt: it has to survive the retry that it causes.
  FWithoutTLS = false;
  // One deadline for the whole start-up: connect, TLS, login (with its key
  // derivation) and the first messages.
  FNet->SetDeadline(connectionTimeout > 0 ? GetTickCount64() + static_cast<uint64_t>(connectionTimeout) * 1000 : 0);
  // Runs on success and on failure alike, so that later statements do not inherit the start-up
  // deadline; zero stands for none.
  auto endDeadline = OnScopeExit([&] { FNet->SetDeadline(0); });
  try {
    // Each retry starts again with a new transport. The loop ends because every reason to retry
    // uses itself up: forceSSL and FWithoutTLS go from false to true once, and appName can be
    // emptied only once.
    for (;;) {
      // A true left by the previous attempt would make an unrelated failure look like a refused
      // TLS request.
      FSSLErrorReply = false;
      try {
        OpenTransport(forceSSL, database, user, appName);
      } catch (const EPgError&) {
        if (FSSLErrorReply && FSSLMode == smPrefer && !FWithoutTLS) {
          // A server that answers the TLS request with an error knows no
          // TLS: once more without the request.
          FWithoutTLS = true;
          continue;
        }
        throw;
      }
      try {
        Authenticate(user, password);
      } catch (const EPgError& e) {
        if (!forceSSL && FSSLMode == smAllow && e.IsFatal()) {
          // Refused in clear: once more with TLS.
          forceSSL = true;
          continue;
        }
        // A closed connection or an empty message tells the user nothing, so a general text takes
        // its place and the error code is kept. With no database given, the text also suggests
        // naming one.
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
      // Reads up to the backend key, which InterruptStatement needs later. If the login has left
      // another state behind, this step is passed over.
      if (FState == pstAuthenticated) {
        try {
          ProcessMessages(bmBackendKeyData, false);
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
    // Reads one message and, for as long as that message is a notice, the next one too. It stops
    // after the first message of another type.
    ProcessMessages(bmNoticeResponse, true);
    ReadServerVersion();
  } catch (...) {
    // A failure while closing must not hide the error that ended the connect, which is raised
    // again below.
    try {
      FNet->SetVio(nullptr);
    } catch (...) {
    }
    throw;
  }
}

// Drops the old transport, connects a new one, clears what the last session left, asks for TLS if
// the mode calls for it and sends the start-up packet. Nothing is read here except the reply to
// the TLS request.
void TPgSQLProtocol::OpenTransport(bool forceSSL, const std::string& database, const std::string& user,
                                   const std::string& appName) {
  FNet->SetVio(nullptr);
  FNet->SetVio(CreateVio().release());
  FState = pstNone;
  FTransactionStatus = tsUnknown;
  FCurrentStatement = nullptr;
  // A retry comes here after a failed loop. ProcessMessages asserts that no error and no notices
  // are held, so leftovers would stop the new session at its first message.
  FPendingError.reset();
  FNotices.reset();
  FNoticeBytes = 0;
  FNoticeFailure = nullptr;
  FCopyRefused = false;
  // A new session reports its own parameters.
  FServerParameters.clear();
  FServerParameterIndex.clear();
  // The mode smAllow is absent on purpose: it begins in clear and gets TLS only through forceSSL
  // on the second attempt. FWithoutTLS overrules all the modes.
  if ((FSSLMode == smRequire || FSSLMode == smPrefer || FSSLMode == smVerifyCA || FSSLMode == smVerifyFull ||
       forceSSL) &&
      !FWithoutTLS)
    SendSSLRequest(FNet.get());
  SendStartup(database, user, appName);
}

// Chooses the transport from the options and returns it already connected. A socket failure comes
// out as a fatal EPgError, so that callers handle one kind of exception.
std::unique_ptr<TLxVio> TPgSQLProtocol::CreateVio() {
  std::unique_ptr<TLxVio> vio;
  // A handler of type "ssl" is used whatever the SSL mode says, even with smDisable. This test
  // must therefore stay ahead of the mode tests.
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
      // Only the two verifying modes change the verify mode; for the others the transport keeps
      // its own setting. A server name from the options replaces the host name in the check for
      // smVerifyFull alone.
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
    // Text and code are copied out before the transport is destroyed below. The transport's own
    // details are preferred, and the exception's values fill in where it has none.
    std::string text = vio->GetErrorText().empty() ? e.GetMessage() : vio->GetErrorText();
    int32_t code = vio->GetErrorCode() != 0 ? vio->GetErrorCode() : e.GetErrorCode();
    vio.reset();
    throw EPgError::CreateCode(esFatal, code, text);
  }
  return vio;
}

// Asks for TLS on the given wire and switches it over if the server agrees. The wire is a
// parameter because a cancel request negotiates on a connection of its own.
void TPgSQLProtocol::SendSSLRequest(TPgSQLNet* net) {
  // The length counts itself: four bytes for this number and four for the request code.
  net->WriteInt32(8);
  net->WriteInt32(SSLRequestCode);
  net->Flush();
  // Exactly one byte: whatever follows it belongs to the TLS handshake, or
  // was injected by someone in between.
  LX_ASSERT(net->GetReadAvailable() == 0, "Bytes pending before the SSL request");
  uint8_t reply = 0;
  net->ReadFromVio(&reply, 0, 1);
  TLxVio* vio = net->GetVio();
  // Looks both in the read-ahead buffer and in the socket. Bytes that arrived in clear behind the
  // reply would otherwise be taken for part of what follows, as if the handshake had covered them.
  auto injected = [&]() {
    if (vio->GetReadAheadCount() > 0 || vio->GetAvailable() > 0) {
      net->MarkBroken(SPgUnencryptedAfterSSL);
      throw EPgError::CreateMsg(esFatal, SPgUnencryptedAfterSSL);
    }
  };
  if (reply == srAccept) {
    injected();
    // The handshake ends by the start-up deadline too (to the second the
    // transport counts in); the transport's own time-out comes back after.
    int32_t timeout = vio->GetTimeout();
    if (net->GetDeadline() != 0) {
      int64_t left = static_cast<int64_t>(net->GetDeadline()) - static_cast<int64_t>(GetTickCount64());
      // Rounded up to whole seconds and at least one: 1500 ms left gives 2, and a deadline that
      // has just passed gives 1, not a zero or negative time-out.
      int64_t seconds = std::max<int64_t>(1, (left + 999) / 1000);
      if (timeout <= 0 || seconds < timeout) vio->SetTimeout(static_cast<int32_t>(seconds));
    }
    try {
      if (auto* handler = dynamic_cast<TLxVioHandler*>(vio)) {
        handler->SetIsSecure(true);
      } else if (auto* ssl = dynamic_cast<TLxVioTcpSSL*>(vio)) {
        ssl->SetIsSecure(true);
      } else {
        LX_ASSERT(false, "The transport cannot switch to TLS");
      }
      vio->SetTimeout(timeout);
    } catch (const SocketException& e) {
      net->MarkBroken(e.GetMessage(), e.GetErrorCode());
      throw EPgError::CreateCode(esFatal, e.GetErrorCode(), e.GetMessage());
    }
    return;
  }
  if (reply == srRefuse) {
    // These modes demand TLS and stop here. The others go on in clear on the same connection.
    if (FSSLMode == smRequire || FSSLMode == smVerifyCA || FSSLMode == smVerifyFull)
      throw EPgError::CreateMsg(esFatal, SPgSSLNotAllowed);
    injected();
    return;
  }
  // Only the session's own wire sets the flag, since Connect reads it to decide on a retry; a
  // cancel request must not influence that.
  if (reply == srError && net == FNet.get()) FSSLErrorReply = true;
  net->MarkBroken(SPgUnexpectedServerResponse);
  throw EPgError::CreateMsg(esFatal, SPgUnexpectedServerResponse);
}

// Returns what stands between the first and the second blank or comma: "PostgreSQL 9.6.2, compiled
// by" gives "9.6.2". With fewer than two separators the result is empty.
std::string TPgSQLProtocol::VersionWord(const std::string& full) {
  size_t first = full.find_first_of(" ,");
  if (first == std::string::npos) return std::string();
  size_t second = full.find_first_of(" ,", first + 1);
  if (second == std::string::npos) return std::string();
  return full.substr(first + 1, second - first - 1);
}

// Takes the first two numbers of the text and ignores the rest: "9.6.2" gives major 9 and minor 6.
// A text that does not begin with a digit has major 0.
void TPgSQLProtocol::ParseVersion(const std::string& version, int32_t& major, int32_t& minor) {
  major = 0;
  minor = 0;
  size_t i = 0;
  // Converts the digits in [from, to). An empty range, or a number too large for 32 bits, gives 0
  // instead of an error.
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
  // Without a usable word the earlier version text stays, and it is this text that is parsed next.
  if (!word.empty()) FServerVersion = word;
  ParseVersion(FServerVersion, FMajorVersion, FMinorVersion);
}

// Ends the session without raising. Each step has its own try block, so that a reader that fails
// to stop or a dead socket does not keep the transport from being dropped. The reader stops first
// because it shares the wire.
void TPgSQLProtocol::Terminate() {
  try {
    FReader->Stop();
  } catch (...) {
  }
  try {
    if (FNet->GetVio() && !FNet->GetBroken()) {
      // A message left half written would otherwise go out ahead of the Terminate message and
      // swallow it.
      FNet->ClearWriteBuffer();
      // 3.0 frames it with a length; in 2.0 it is the one byte.
      BeginMessage(fmTerminate);
      EndMessage();
      FNet->Flush();
    }
  } catch (...) {
  }
  try {
    FNet->SetVio(nullptr);
  } catch (...) {
  }
}

// The server takes a cancel request on a new connection, not on the busy one, so this opens a
// second wire with the same options. It sends the key pair received at start-up and reads no
// answer. The session's own buffers and state stay untouched, and a failed connect raises.
void TPgSQLProtocol::CancelRequest() {
  auto net = std::make_unique<TPgSQLNet>();
  net->SetVio(CreateVio().release());
  if (FSSLMode == smRequire || FSSLMode == smPrefer || FSSLMode == smVerifyCA || FSSLMode == smVerifyFull)
    SendSSLRequest(net.get());
  // Four numbers of four bytes each, this length included.
  net->WriteInt32(16);
  net->WriteInt32(CancelRequestCode);
  net->WriteInt32(FBackendProcessID);
  net->WriteInt32(FBackendSecretKey);
  net->Flush();
}

// Called by the wire through OnInterrupt. True means that a cancel request was sent; false means
// that there was no running statement to cancel.
bool TPgSQLProtocol::InterruptStatement() {
  // Before the session is up there is no key to cancel with: the start-up
  // ends instead.
  if (FState == pstNone || FState == pstAuthenticating || FState == pstAuthenticated) return false;
  CancelRequest();
  return true;
}

// ---- message loop

char TPgSQLProtocol::ReadMessageType() {
  FLastMessageType = FNet->ReadChar();
  return FLastMessageType;
}

// An estimate of the memory one notice takes: the object itself plus the lengths of its texts. The
// bounds for held and for queued notices both use it.
int64_t TPgSQLProtocol::NoticeSize(const EPgError& notice) {
  return static_cast<int64_t>(sizeof(EPgError) + notice.GetMessage().size() + notice.GetDetailMsg().size() +
                              notice.GetHint().size() + notice.GetCallStack().size() + notice.GetFileName().size() +
                              notice.GetProcedureName().size() + notice.GetCode().size());
}

void TPgSQLProtocol::HandOnNotices() {
  // The list leaves the member before the handler runs, so that a handler that raises cannot leave
  // notices behind for the next loop.
  std::unique_ptr<TPgErrors> notices(FNotices.release());
  FNoticeBytes = 0;
  if (!notices || notices->Count() == 0) return;
  try {
    RaiseNotices(std::move(notices));
  } catch (...) {
    // The reply is still read to its end; the handler's failure is raised
    // once the loop is over (the first one, when it fails again).
    if (!FNoticeFailure) FNoticeFailure = std::current_exception();
  }
}

void TPgSQLProtocol::DeliverNotices() { HandOnNotices(); }

// Zero stands for no reader thread, so without one this is false for every caller.
bool TPgSQLProtocol::OnReaderThread() const {
  uint64_t id = FReaderThreadId.load(std::memory_order_acquire);
  return id != 0 && id == TThread::CurrentThreadId();
}

// Takes ownership of the list. On the consumer's thread the handler sees it for the length of the
// call and it is freed afterwards; on the reader's thread it moves into the queue until
// DeliverQueuedEvents runs.
void TPgSQLProtocol::RaiseNotices(std::unique_ptr<TPgErrors> notices) {
  if (!OnNotice || !notices || notices->Count() == 0) return;
  if (OnReaderThread()) {
    // The handlers belong to the consumer's thread. What waits for it is
    // bounded too: beyond the bound notices are dropped (a notice is
    // advice; the rows and the link are not held up for it).
    int64_t bytes = 0;
    for (int32_t i = 0; i < notices->Count(); i++) bytes += NoticeSize(*notices->GetItem(i));
    std::lock_guard<std::mutex> guard(FQueueMutex);
    // A batch is queued whole or dropped whole. The test includes the new batch, so the queue does
    // not pass either bound, not even by one batch.
    if (FQueuedNotices + notices->Count() > MaxQueuedNotices || FQueuedNoticeBytes + bytes > MaxQueuedNoticeBytes) {
      FDroppedNotices += notices->Count();
      return;
    }
    FQueuedNotices += notices->Count();
    FQueuedNoticeBytes += bytes;
    TQueuedEvent event;
    event.Notices = std::move(notices);
    // Stored with the event so that exactly the amount added here is subtracted when it leaves the
    // queue.
    event.NoticeBytes = bytes;
    FQueuedEvents.push_back(std::move(event));
    return;
  }
  OnNotice(notices.get());
}

// Notifications share one queue with the notices, which keeps the order of arrival between the
// two. They do not count towards the notice bounds.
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

// Takes one event at a time and calls its handler after the mutex is released, so the reader can
// go on queueing meanwhile. If a handler raises, its event is already gone and the later ones wait
// for the next call.
void TPgSQLProtocol::DeliverQueuedEvents() {
  if (OnReaderThread()) return;
  for (;;) {
    TQueuedEvent event;
    {
      std::lock_guard<std::mutex> guard(FQueueMutex);
      if (FQueuedEvents.empty()) return;
      event = std::move(FQueuedEvents.front());
      FQueuedEvents.pop_front();
      // The counters change under the same lock as the queue, so they match its contents whenever
      // the reader checks the bounds.
      if (event.Notices) {
        FQueuedNotices -= event.Notices->Count();
        FQueuedNoticeBytes -= event.NoticeBytes;
      }
    }
    if (event.Notices) {
      if (OnNotice) OnNotice(event.Notices.get());
    } else if (OnNotification) {
      OnNotification(event.Channel, event.ProcessID, event.Payload);
    }
  }
}

// Reads messages until the wanted point and raises what was collected only then, so that a plain
// server error leaves the link in step. With untilDifferent false it runs until msgType has been
// seen; with true, for as long as msgType repeats. Either way it ends early when ProcessMessage
// returns false. It cannot be nested.
void TPgSQLProtocol::ProcessMessages(char msgType, bool untilDifferent) {
  LX_ASSERT(!FPendingError && !FNotices, "A message loop is already running");
  if (!FNet->GetVio()) return;
  TPgReplyDeadline deadline(this);
  try {
    // Only has to differ from msgType so that the loop is entered. Callers that pass 0 match no
    // message type and thus leave the end to ProcessMessage.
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
    FNoticeBytes = 0;
    FNoticeFailure = nullptr;
    FCopyRefused = false;
    if (!FNet->GetBroken()) FNet->MarkBroken("an exchange with the server was interrupted");
    throw;
  }
  // Taken first, so that a notice handler that raises leaves no error behind
  // for the next loop.
  std::unique_ptr<EPgError> error(FPendingError.release());
  // A fatal error means that the server ends the session, so further use of this link is refused
  // from here on.
  if (error && error->IsFatal()) FNet->MarkBroken(error->GetMessage(), error->GetErrorCode());
  DeliverNotices();
  const bool copyRefused = FCopyRefused;
  FCopyRefused = false;
  // A notice handler that failed wins over the reply's own error, as it
  // would have, had it been called at the end.
  if (FNoticeFailure) {
    std::exception_ptr failure = FNoticeFailure;
    FNoticeFailure = nullptr;
    std::rethrow_exception(failure);
  }
  // A server error of the same reply says more than the refusal.
  if (error) throw EPgError(*error);
  if (copyRefused) throw ELxNotSupportedError(SPgCopyViaLoader);
}

// Handles one message whose type byte has been read. True asks the loop to read on; false hands
// control back, because the exchange is over or the caller has to act, as with a waiting row.
bool TPgSQLProtocol::ProcessMessage(char type) {
  switch (type) {
    case bmNotificationResponse:
      ProcessNotification();
      return true;
    case bmCommandComplete:
      ProcessCommandComplete();
      return true;
    // The body of the row stays unread: ReadDataRow takes it later. The caller must do that before
    // anything else reads from the wire.
    case bmDataRow:
      if (!FCurrentStatement) RaiseUnexpected(type);
      SetState(pstFetching);
      return false;
    case bmErrorResponse: {
      // During the login the session encoding is not used for errors; ErrorEncoding then turns to
      // the messages charset, if one is known.
      bool useNet = !(FState == pstAuthenticating || FState == pstAuthenticated);
      EPgError error = ReadError(true, useNet);
      bool fatal = error.IsFatal();
      // The first error is the cause and is kept. Later ones are still read off the wire but are
      // not reported.
      if (!FPendingError) FPendingError = std::make_unique<EPgError>(std::move(error));
      return !fatal;
    }
    case bmCopyInResponse:
      if (!FCurrentStatement) RaiseUnexpected(type);
      SetState(pstCopyIn, FCurrentStatement);
      return false;
    // Reported as an error, yet the loop reads on, because ReadyForQuery still follows and has to
    // be consumed.
    case bmEmptyQueryResponse:
      if (!FPendingError) FPendingError = std::make_unique<EPgError>(EPgError::CreateMsg(esError, SPgNoSQLStatement));
      return true;
    case bmBackendKeyData:
      // Only in the start-up.
      if (FState != pstAuthenticated) RaiseUnexpected(type);
      FBackendProcessID = FNet->ReadInt32();
      FBackendSecretKey = FNet->ReadInt32();
      return true;
    case bmNoticeResponse: {
      // Read before asking for a listener, as the body has to leave the wire in any case.
      EPgError notice = ReadError(false, true);
      // Nobody listens: the notice goes at once.
      if (!OnNotice) return true;
      FNoticeBytes += NoticeSize(notice);
      if (!FNotices) FNotices = std::make_unique<TPgErrors>();
      FNotices->AddObject(new EPgError(std::move(notice)));
      // The notices of one loop are handed on together, unless they are
      // asked for one by one or grow beyond a small bound: a server that
      // sends notices without end costs no more than that bound.
      if (FDeliverNoticesImmediately || FNotices->Count() >= MaxHeldNotices || FNoticeBytes >= MaxHeldNoticeBytes)
        HandOnNotices();
      return true;
    }
    case bmParameterStatus: {
      std::string name, value;
      FNet->ReadString(-1, name);
      FNet->ReadString(-1, value);
      SetServerParameter(name, value);
      return true;
    }
    case bmRowDescription: {
      if (!FCurrentStatement) RaiseUnexpected(type);
      // A description that arrives while rows are being fetched starts the next result of the same
      // query text. The flag stops FetchRows from mixing rows of two shapes in one block.
      FStopFetch = FState == pstFetching;
      ReadRowDescription();
      // In a simple query the rows follow at once in the same exchange. Otherwise the description
      // is the end of what was asked for.
      return FCurrentStatement->SimpleQuery;
    }
    case bmFunctionCallResponse:
      if (FState != pstFunctionCall) RaiseUnexpected(type);
      SetState(pstFunctionResult);
      return false;
    case bmReadyForQuery:
      // The current statement is passed again because this state overwrites it; leaving it out
      // would lose the statement before its results are read.
      SetState(pstReady, FCurrentStatement);
      FNet->ReleaseLargeBuffers();
      FNet->ClearInterrupt();
      return false;
    case bmNoData:
      return false;
    // The row limit was reached and the portal stays open. The state goes to ready so that
    // FetchRows asks for the next block.
    case bmPortalSuspended:
      SetState(pstReady, FCurrentStatement);
      return false;
    default:
      RaiseUnexpected(type);
  }
}

namespace {
// Changes only the letters a to z, whatever the locale, so that "TimeZone" and "timezone" share
// one key.
std::string UpperAsciiKey(const std::string& name) {
  std::string key = name;
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return key;
}
}  // namespace

// The vector keeps the order in which parameters were first reported and the index maps a key to
// its position. With two entries held, a new name gets position 2. A name reported again changes
// only the value and keeps its first spelling.
void TPgSQLProtocol::SetServerParameter(const std::string& name, const std::string& value) {
  auto [it, added] = FServerParameterIndex.try_emplace(UpperAsciiKey(name), FServerParameters.size());
  if (added)
    FServerParameters.emplace_back(name, value);
  else
    FServerParameters[it->second].second = value;
}

// An unknown name gives an empty string, just like a parameter that was reported empty.
std::string TPgSQLProtocol::GetParameterValue(const std::string& name) const {
  auto it = FServerParameterIndex.find(UpperAsciiKey(name));
  return it == FServerParameterIndex.end() ? std::string() : FServerParameters[it->second].second;
}

// Splits the tag into command and counts. "INSERT 0 5" gives INSERT, an OID of 0 and 5 more rows.
// Counts add up across the statements of one query text, so "UPDATE 3" and then "DELETE 2" make 5,
// while a command without a row count, such as "CREATE TABLE", sets the total back to 0.
void TPgSQLProtocol::ProcessCommandComplete() {
  std::string tag;
  FNet->ReadString(-1, tag);
  FLastCommandTag = tag;
  // The tag was kept above even with no statement; only the counts need one.
  if (!FCurrentStatement) return;
  size_t first = tag.find(' ');
  std::string command = first == std::string::npos ? tag : tag.substr(0, first);
  FCurrentStatement->CommandTag = command;
  std::string rest;
  if (first != std::string::npos) rest = tag.substr(first + 1);
  if (SameTextAscii(command, "INSERT")) {
    size_t second = rest.find(' ');
    // Of the two numbers after INSERT the first is the OID and the second the row count. The OID
    // is cut off here so that the rest holds the count alone, as it does for the other commands.
    FCurrentStatement->LastOID = TagNumber(rest.substr(0, second));
    rest = second == std::string::npos ? std::string() : rest.substr(second + 1);
  } else {
    FCurrentStatement->LastOID = 0;
  }
  // The commands whose tag counts the rows they changed or moved: MERGE and
  // COPY count them as DML does, so their rowcount is the server's.
  if (SameTextAscii(command, "INSERT") || SameTextAscii(command, "UPDATE") || SameTextAscii(command, "DELETE") ||
      SameTextAscii(command, "SELECT") || SameTextAscii(command, "MERGE") || SameTextAscii(command, "COPY"))
    FCurrentStatement->RowsAffected += TagNumber(rest);
  else
    FCurrentStatement->RowsAffected = 0;
}

Encoding* TPgSQLProtocol::ErrorEncoding(bool useNetEncoding) {
  Encoding* net = FNet->GetEncoding() ? FNet->GetEncoding() : Encoding::StringEncoding();
  if (useNetEncoding || FMessagesCharset.empty()) return net;
  return Encoding::GetEncoding(CharsetToCodePage(FMessagesCharset));
}

// Splits at the first colon only, so colons inside the message survive: "ERROR:  bad value: 7"
// gives the severity of "ERROR" and the text "bad value: 7". Without a colon the whole text is the
// message of a plain error.
EPgError TPgSQLProtocol::SplitError20(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return EPgError::CreateMsg(esError, Trim(text));
  return EPgError::CreateMsg(PgSeverityFromText(Trim(text.substr(0, colon))), Trim(text.substr(colon + 1)));
}

// Reads one zero-terminated text but keeps no more than MaxServerText bytes of it, so a huge
// message costs bounded memory. A shortened text ends in three dots.
std::string TPgSQLProtocol::ReadServerText(Encoding* enc) {
  int32_t length = 0;
  const uint8_t* bytes = nullptr;
  bool cut = false;
  FNet->ReadCStringBytesBounded(MaxServerText, length, bytes, cut);
  if (cut && (enc == Encoding::UTF8() || enc == Encoding::GetEncoding(65001))) {
    // Not in the middle of a character: continuation bytes and the lead
    // byte of a sequence that lost its end go.
    int32_t end = length;
    while (end > 0 && (bytes[end - 1] & 0xC0) == 0x80) end--;
    // Example: a cut that leaves E2 82 of a three-byte character. The loop above steps back over
    // 82, the lead byte E2 needs 3 bytes, only 2 are there, and so both are dropped. A complete E2
    // 82 AC stays.
    if (end > 0 && bytes[end - 1] >= 0xC0) {
      const uint8_t lead = bytes[end - 1];
      const int32_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (length - (end - 1) < need) length = end - 1;
    }
  }
  std::string text = length > 0 ? enc->GetAnsiStringFrom(bytes, length) : std::string();
  if (cut) text += "...";
  return text;
}

// Reads pairs of a type byte and a text until a zero type byte. The fields may come in any order,
// and missing ones stay empty or zero.
EPgError TPgSQLProtocol::ReadErrorFields(bool useNetEncoding) {
  TPgSeverity severity = esUnknown;
  std::string severityText, severityV, code, message, detail, hint, callStack, fileName, procedure;
  int32_t position = 0, line = 0;
  Encoding* enc = ErrorEncoding(useNetEncoding);
  FMessageEncoding = enc;
  for (;;) {
    char field = FNet->ReadChar();
    if (field == 0) break;
    std::string text = ReadServerText(enc);
    switch (field) {
      case efSeverity:
        severityText = text;
        break;
      case efSeverityV:
        severityV = text;  // not localised; preferred when present
        break;
      case efCode:
        code = text;
        break;
      case efMessage:
        message = text;
        break;
      case efDetail:
        detail = text;
        break;
      case efHint:
        hint = text;
        break;
      case efPosition:
        position = StrToIntDef0(text);
        break;
      case efWhere:
        callStack = text;
        break;
      case efFile:
        fileName = text;
        break;
      case efLine:
        line = StrToIntDef0(text);
        break;
      case efRoutine:
        procedure = text;
        break;
      // The text of an unknown field has already been read, so passing over it keeps the link in
      // step.
      default:
        break;
    }
  }
  severity = PgSeverityFromText(!severityV.empty() ? severityV : severityText);
  // A refused login without a recognised severity counts as fatal. Connect relies on that to try
  // again with TLS under smAllow.
  if (severity == esUnknown && code == "28000") severity = esFatal;
  if (severity == esUnknown) severity = esError;
  return EPgError(severity, code, message, detail, hint, callStack, fileName, procedure, position, line);
}

// ---- queries

void TPgSQLProtocol::SendQuery(TPgSQLStatement* statement, const std::string& sql, bool wait) {
  CheckUsable();
  // Rows of an earlier statement still on the wire would otherwise be read as the answer to this
  // query.
  FinishPendingRows();
  Encoding* enc = FNet->GetEncoding() ? FNet->GetEncoding() : Encoding::StringEncoding();
  // Encoded before anything is written: a text the client encoding cannot
  // hold raises with nothing sent.
  CheckTextSize(sql.size());
  TBytes text = enc->GetBytesStrict(sql);
  // Closes that wait for an exchange go in one of their own: after an error
  // in one of them the server would pass over a query up to a Sync.
  SyncDeferredCloses();
  // Set only after the two exchanges above, since the ReadyForQuery that ends one puts the state
  // back to ready.
  SetState(pstExecuting, statement);
  statement->SimpleQuery = true;
  BeginMessage(fmQuery);
  FNet->WriteNulTerminated(text);
  EndMessage();
  Flush();
  // Without the wait the reply stays on the wire and the caller has to run the message loop. With
  // it, the loop returns at the first row, at a request for COPY data or at the end of the
  // exchange.
  if (wait) ProcessMessages(0, false);
}

// The name goes into the text as it stands: "FETCH FORWARD 30 FROM ST1" for a name of ST1 and a
// count of 30.
std::string TPgSQLProtocol::GetFetchText(const std::string& name, bool fetchAll, int32_t count) const {
  if (fetchAll) return "FETCH ALL FROM " + name;
  return "FETCH FORWARD " + std::to_string(count) + " FROM " + name;
}

// Joins the address of this object and a running number: address 4096 and counter 7 give
// "ST40967". Letters and digits alone need no quoting in the FETCH and CLOSE texts.
std::string TPgSQLProtocol::NextStatementName() {
  std::string name = "ST" + std::to_string(reinterpret_cast<uintptr_t>(this)) + std::to_string(FStatementCounter);
  // Goes back to zero at the top of the range, as an increment there would overflow a signed
  // number.
  FStatementCounter = FStatementCounter == INT64_MAX ? 0 : FStatementCounter + 1;
  return name;
}

void TPgSQLProtocol::ExecutePortal(TPgSQLStatement*) { LX_ASSERT(false, SPgOnly30); }

// Reads rows into positions start up to rows - 1 and returns the position after the last one read.
// It works one message ahead: on entry and after each row, pstFetching says that the head of
// another row has been read and its body waits.
int32_t TPgSQLProtocol::FetchRows(TPgSQLStatement* statement, int32_t rows, int32_t start, void* param,
                                  TPgRowCallback callback) {
  FStopFetch = false;
  int32_t i = start;
  // One bound for the block, however many rows it has.
  TPgReplyDeadline deadline(this);
  // No row is waiting. A fetch of all rows has then delivered everything; otherwise the next block
  // is asked for, and its first row, if there is one, sets the state to pstFetching.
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
    // Moves on to the next row or to the end of the reply, which the loop condition and the Eof
    // rule below then look at.
    ProcessMessages(0, false);
    if (FStopFetch) break;
  }
  // For blocks, a short one means the end: of 25 rows asked for, 10 arrived, so Eof is set. A full
  // block leaves it open, and the next call may find no rows at all. With FetchAll the end is when
  // no further row of this result waits.
  if (statement->FetchAll)
    statement->Eof = FState != pstFetching || FStopFetch;
  else
    statement->Eof = i != rows;
  return i;
}

// Failures are swallowed, because the cursor may already be gone with its transaction. A statement
// without a name has no cursor to close.
void TPgSQLProtocol::CloseCursor(TPgSQLStatement* statement) {
  if (statement->Name.empty()) return;
  try {
    // A statement of its own, so that the reply to CLOSE does not overwrite the caller's tag and
    // row count.
    TPgSQLStatement closing;
    // Declared after the statement and therefore run before it is destroyed; otherwise
    // FCurrentStatement would point to a dead object.
    auto release = OnScopeExit([&] { ReleaseStatement(&closing); });
    SendQuery(&closing, "CLOSE " + statement->Name, true);
  } catch (...) {
  }
}

// ===========================================================================
// TPgSQLResultSet
// ===========================================================================

void TPgSQLResultSet::ReadField(void* data, TPgBufferProvider* provider, int32_t size, int32_t, int32_t, void*) {
  auto* self = static_cast<TPgSQLResultSet*>(data);
  // No bytes belong to such a field, but an entry is still stored: GetValue finds values by
  // position and a gap would shift all that follow.
  if (size <= 0) {
    self->FRows.emplace_back();
    return;
  }
  std::string s;
  provider->ReadString(size, s);
  self->FRows.push_back(std::move(s));
}

// Runs the query and keeps its whole result in one flat vector, row after row. The cursor and the
// statement are released on every way out.
void TPgSQLResultSet::Open(const std::string& sql) {
  FRows.clear();
  FRowCount = 0;
  TPgSQLStatement statement;
  // Neither raises.
  auto release = OnScopeExit([&] {
    FProtocol->CloseCursor(&statement);
    FProtocol->ReleaseStatement(&statement);
  });
  FProtocol->SendQuery(&statement, sql, true);
  // Filled from the row description, which SendQuery has processed by the time it returns.
  FFieldCount = statement.FieldCount;
  // ReadField ignores the row position and just appends, which is why each block below can start
  // at 0.
  TPgRowCallback callback{this, &TPgSQLResultSet::ReadField};
  while (!statement.Eof) {
    FRows.reserve(FRows.size() + 25 * static_cast<size_t>(std::max(FFieldCount, 1)));
    FRowCount += FProtocol->FetchRows(&statement, 25, 0, nullptr, callback);
  }
}

const std::string& TPgSQLResultSet::GetValue(int32_t column, int32_t row) const {
  // With 3 fields, column 1 of row 2 is at 1 + 2 * 3 = 7. The column is checked on its own as
  // well, since column 3 of row 0 would otherwise silently give the first value of row 1.
  size_t index = static_cast<size_t>(column) + static_cast<size_t>(row) * static_cast<size_t>(FFieldCount);
  LX_ASSERT(column >= 0 && row >= 0 && column < FFieldCount && index < FRows.size(), "Value out of range");
  return FRows[index];
}

TPgSQLStatement::TPgSQLStatement() : ReadStream(std::make_unique<TPgSQLReadStream>(this)) {}

TPgSQLStatement::~TPgSQLStatement() = default;

// Has to run before a statement is destroyed, as the protocol keeps a plain pointer to the current
// one. Rows still on the wire are read off first; if that fails, the link is marked broken and
// nothing of it is raised.
void TPgSQLProtocol::ReleaseStatement(const TPgSQLStatement* statement) {
  if (FReader && statement->ReadStream) FReader->StopStream(statement->ReadStream.get());
  // Another statement owns the wire now, so there are no rows of this one to clear away.
  if (FCurrentStatement != statement) return;
  try {
    FinishPendingRows();
  } catch (...) {
    if (!FNet->GetBroken()) FNet->MarkBroken("the rest of a statement's rows could not be read");
  }
  FCurrentStatement = nullptr;
}

// Reads and drops the rest of the current result so that the next message on the wire answers the
// next request. Does nothing if no row is waiting or the link is already unusable.
void TPgSQLProtocol::FinishPendingRows() {
  if (FState != pstFetching || !FNet->GetVio() || FNet->GetBroken()) return;
  TPgSQLStatement* statement = FCurrentStatement;
  // ReadDataRow needs the statement to make sense of a row. Without one the rows cannot be passed
  // over, and the link is given up.
  if (!statement) {
    FNet->MarkBroken(SPgRowsOfReleasedStatement);
    throw EPgError::CreateMsg(esFatal, SPgRowsOfReleasedStatement);
  }
  // The statement's stream has to stop first, or two readers would take bytes of the same rows.
  if (FReader && statement->ReadStream) FReader->StopStream(statement->ReadStream.get());
  TPgReplyDeadline deadline(this);
  try {
    while (FState == pstFetching) {
      try {
        // The empty callback means that no one receives the fields; the row is read only to move
        // past it.
        ReadDataRow(statement, 0, nullptr, TPgRowCallback());
      } catch (...) {
        if (!FNet->GetBroken()) FNet->MarkBroken("a row was read only in part");
        throw;
      }
      ProcessMessages(0, false);
    }
  } catch (const EPgError&) {
    // The error of the dropped rows goes with them, unless it broke the
    // link.
    if (IsBroken()) throw;
  } catch (const ELxNotSupportedError&) {
    // A COPY TO STDOUT among them, skipped up to ReadyForQuery.
    if (IsBroken()) throw;
  }
  FStopFetch = false;
  statement->Eof = true;
}

void TPgSQLProtocol::RaiseOnly30() const { AssertFailed(SPgOnly30, __FILE__, __LINE__); }

// Raised instead of reading on, so the rest of the message stays on the wire; hence the broken
// mark.
void TPgSQLProtocol::RaiseColumnLimit(int32_t count) {
  std::string text = Format(SPgTooManyColumns, static_cast<int>(count), static_cast<int>(MaxColumns));
  FNet->MarkBroken(text);
  throw EPgError::CreateMsg(esFatal, text);
}

// The field layout comes from the description, so a row with another number of fields cannot be
// matched to it. As the row is left unread, the link is marked broken.
void TPgSQLProtocol::CheckColumnCount(const TPgSQLStatement* statement, int32_t count) {
  if (count == statement->FieldCount) return;
  std::string text = Format(SPgColumnCount, static_cast<int>(count), static_cast<int>(statement->FieldCount));
  FNet->MarkBroken(text);
  throw EPgError::CreateMsg(esFatal, text);
}

// This and the next three calls have no form in simple queries, so they end in the same assertion.
void TPgSQLProtocol::PrepareStatement(TPgSQLStatement*, const std::string&, uint8_t, const std::vector<uint32_t>&) {
  RaiseOnly30();
}

void TPgSQLProtocol::UnprepareStatement(TPgSQLStatement*) { RaiseOnly30(); }
void TPgSQLProtocol::BindParams(TPgSQLStatement*, TPgParamCallback) { RaiseOnly30(); }
void TPgSQLProtocol::ExecuteUnprepared(TPgSQLStatement*, TPgParamCallback, bool) { RaiseOnly30(); }

// Asks for the next rows of a cursor that is already open under the statement's name; it does not
// declare one.
void TPgSQLProtocol::Fetch(TPgSQLStatement* statement) {
  SendQuery(statement,
            GetFetchText(statement->Name, statement->FetchAll, statement->FetchRows + statement->PrefetchRows), true);
}

// Kind 2 without FetchAll wraps the query in a cursor, kind 3 takes sql as the name of an existing
// cursor, and anything else is sent unchanged. For kind 2 the declaration and the first FETCH
// travel in one message, which saves a round trip.
void TPgSQLProtocol::ExecuteSimpleQuery(TPgSQLStatement* statement, const std::string& sql, uint8_t kind) {
  // A name left from an earlier run would turn a plain query into a FETCH further down.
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
  // Appends to the declaration for kind 2 and stands alone for kind 3, where text is still empty.
  if (!statement->Name.empty())
    text += GetFetchText(statement->Name, statement->FetchAll, statement->FetchRows + statement->PrefetchRows);
  else
    text = sql;
  SendQuery(statement, text, true);
}

// Hands out the wire itself for the caller to write to. That is allowed only after the server has
// asked for COPY data, as the state shows.
TPgSQLNet* TPgSQLProtocol::BeginCopyData() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  return FNet.get();
}

void TPgSQLProtocol::EndCopyData() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  Flush();
}

// Sends what is still buffered and then reads the server's verdict, so errors in the copied data
// are raised here.
void TPgSQLProtocol::EndCopy() {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  Flush();
  ProcessMessages(0, false);
}

// Nothing is sent to the server: the link is given up with the message as its reason, and the
// session cannot be used afterwards.
void TPgSQLProtocol::FailCopy(const std::string& message) {
  if (FState != pstCopyIn) throw EPgError::CreateMsg(esError, SPgNotCopyIn);
  FNet->MarkBroken(message);
}
