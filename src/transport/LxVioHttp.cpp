/*
 * Carries a byte stream to a database server through separate HTTP requests to a script. Connect
 * keeps one long request running on a connector thread and probes the script with test requests
 * until a reply gives the relay port and the keep-alive period. Later reads, writes, waits,
 * keep-alives and the closing request each add that port to their URL. A timer thread sends the
 * keep-alives and parks a failure for the caller's next read or write, which puts errors into
 * FErrorText instead of throwing std exceptions. Connect must succeed first, since reads and
 * writes on a closed link return 0.
 */
#include "transport/LxVioHttp.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/LxFunctions.h"
#include "core/LxTypes.h"
#include "platform/FormatSettings.h"
#include "platform/SecureRandom.h"

const char* const SCannotEstablishConnection = "Cannot establish HTTP connection";
const char* const SInvalidHttpResponse = "Invalid HTTP script response on connection";
const char* const SInvalidScriptResponse = "Invalid script response. Failed to read success flag";
const char* const SScriptReportedError = "HTTP script reported error";
const char* const SUnknownError = "HTTP script unknown error: ";

namespace {

// Pause between two test requests while the connect request runs.
constexpr uint32_t ProbePauseMs = 100;

// The size test comes first because the subtraction after it would wrap around when s is shorter
// than tail.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Compares exactly three bytes, so a needs no terminator. Only a is folded to upper case, so b has
// to be given in capitals: "ok:" matches "OK:", but nothing would match "ok:" passed as b.
bool SameText3(const uint8_t* a, const char* b) {
  for (int i = 0; i < 3; ++i) {
    char c = static_cast<char>(a[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

// A number below limit from the secure random source, without modulo bias.
uint32_t SecureRandomBelow(uint32_t limit) {
  // The bound is the largest multiple of limit that fits, so each remainder is equally likely
  // below it. For 1000000 it is 4294000000, and the few values from there up are drawn again. The
  // limit must not be 0, as it is a divisor.
  const uint32_t bound = std::numeric_limits<uint32_t>::max() - std::numeric_limits<uint32_t>::max() % limit;
  for (;;) {
    uint32_t v;
    GetSecureRandomBytes(&v, sizeof v);
    if (v < bound) return v % limit;
  }
}

// A new exception object of the same kind with the same message.
std::exception_ptr CopyOfKind(std::exception_ptr error) {
  // An exception_ptr shares its object, so a fresh one keeps the timer thread and the thread that
  // later rethrows it from using the same exception. The specific kinds are caught ahead of
  // std::exception, which would otherwise take them; other kinds come out as a plain Exception.
  try {
    std::rethrow_exception(error);
  } catch (const SocketException& e) {
    return std::make_exception_ptr(SocketException(e.GetMessage()));
  } catch (const HttpException& e) {
    return std::make_exception_ptr(HttpException(e.GetMessage()));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(Exception(e.what()));
  } catch (...) {
    return std::make_exception_ptr(Exception("Unknown error"));
  }
}

// Gives an empty text for anything not derived from std::exception, which Connect treats as having
// no message.
std::string MessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string();
  }
}

}  // namespace

// ---- threads

TTimerThread::TTimerThread(uint32_t intervalMs, std::function<void()> callback)
    : TThread(StackSize), FInterval(std::max<uint32_t>(intervalMs, 1)), FCallback(std::move(callback)) {
  // Without this the start tick would be 0 and the time since system start would count as
  // idleness, firing the callback at the first check.
  ResetStart();
}

// The join has to happen here, while the callback and the wake event that Execute uses still
// exist.
TTimerThread::~TTimerThread() { Stop(); }

void TTimerThread::Stop() {
  Terminate();
  FWakeEvent.SetEvent();
  // A thread that waited for itself would never return, so a call from the callback only sets the
  // flag and Execute leaves its loop afterwards.
  if (!IsCurrentThread()) WaitFor();
}

void TTimerThread::Execute() {
  FThreadId.store(CurrentThreadId());
  // Idleness is checked ten times per interval, and the callback runs once the next check could
  // come too late. With 70000 ms the step is 7000 ms, so it fires from 63000 ms of idleness on.
  // The callback must reset the start tick, or it would run again at each following step.
  uint32_t step = std::max<uint32_t>(FInterval / 10, 1);
  while (!GetTerminated()) {
    FWakeEvent.WaitFor(step);
    if (GetTerminated()) break;
    if (GetTickCount64() - FStartTick.load() + step >= FInterval) {
      try {
        FCallback();
      } catch (...) {
      }
    }
  }
}

THttpConnector::THttpConnector(std::function<void()> run, std::function<void()> done)
    : TThread(StackSize), FRun(std::move(run)), FDone(std::move(done)) {}

// The done function runs before the wait because it is what makes a blocked run function return;
// in the other order the join could last as long as the request.
THttpConnector::~THttpConnector() {
  try {
    if (FDone) FDone();
  } catch (...) {
  }
  WaitFor();
}

void THttpConnector::Execute() {
  try {
    FRun();
  } catch (...) {
  }
}

// ---- transport

TLxVioHttp::TLxVioHttp(TLxIOHandler* ioHandler, const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                       const std::string& hostname, int32_t port, TIPVersion ipVersion,
                       const TSSLOptions* sslOptions)
    : FIOHandler(ioHandler), FHostname(hostname), FPort(port), FIPVersion(ipVersion) {
  if (httpOptions) FHttpOptions.Assign(httpOptions);
  if (proxyOptions) FProxyOptions.Assign(proxyOptions);
  FAllowCredentialsOverHttp = FHttpOptions.GetAllowCredentialsOverHttp();
  // Just the CA, certificate and key are taken over. Whether the server certificate is checked is
  // decided in NewRequest from the HTTP options.
  if (sslOptions) {
    FSSLOptions.SetCA(sslOptions->GetCA());
    FSSLOptions.SetCert(sslOptions->GetCert());
    FSSLOptions.SetKey(sslOptions->GetKey());
  }
  // The id names the relay at the script: it comes from the secure random
  // source, so that nobody can guess another client's link.
  FConnectionId = std::to_string(SecureRandomBelow(1000000)) + "_" + std::to_string(SecureRandomBelow(1000000));
  FScriptUrl = TrimBlanks(FHttpOptions.GetUrl());
  // A URL ending in "/tunnel" gets a slash, while one ending in "/tunnel.php" stays as it is, so
  // the query can be appended directly.
  if (!EndsWith(FScriptUrl, "/") && !EndsWith(FScriptUrl, ".php")) FScriptUrl += "/";
  std::string target = "&s=" + TGtHttpParser::EncodeComponent(FHostname) + "&p=" + std::to_string(FPort) +
                       "&id=" + TGtHttpParser::EncodeComponent(FConnectionId);
  FTestUrl = FScriptUrl + "?a=t" + target;
  FConnectUrl = FScriptUrl + "?a=c" + target;
  // NewRequest reads the credentials flag, the TLS options and the time-out members, so these must
  // be set by now. The port is 0 because the relay port is known only after a test reply.
  FConnectRequest = NewRequest(FConnectUrl + "&port=0", rmGET);
  FConnectEvent = CreateEventObject(false);
  FConnectRequest->OnConnected = [this](TObject*) { FConnectEvent->SetEvent(); };
}

TLxVioHttp::~TLxVioHttp() {
  // Close returns early on a link that is closed already, so the timer is stopped again below.
  // Both the current and the retired timer must be joined before the members go, as their callback
  // uses this object.
  CloseNoThrow();
  StopTimer();
  std::unique_ptr<TTimerThread> retired;
  {
    std::lock_guard<std::mutex> guard(FTimerLock);
    retired = std::move(FRetiredTimer);
  }
  retired.reset();
  FPendingResponse.reset();
  FConnectRequest.reset();
}

void TLxVioHttp::SetAllowCredentialsOverHttp(bool v) {
  FAllowCredentialsOverHttp = v;
  // The connect request was made with the transport.
  FConnectRequest->SetAllowCredentialsOverHttp(v);
}

uint32_t TLxVioHttp::KeepAliveIntervalFor(int32_t period, int32_t receiveTimeout) {
  // Keeps a margin of one receive time-out before the script's period ends, or takes half the
  // period when it is too short for that. With a time-out of 30, a period of 100 gives 70000 ms
  // and a period of 40 gives 20000 ms. A period of 0 still gives 1000 ms, and the 64-bit
  // arithmetic lets the cap work before anything overflows.
  int64_t a = receiveTimeout < 1 ? 7 : receiveTimeout;
  int64_t interval = 2 * a < period ? period - a : period / 2;
  interval = std::max<int64_t>(interval, 1) * 1000;
  return static_cast<uint32_t>(std::min<int64_t>(interval, std::numeric_limits<int32_t>::max()));
}

// Holds the action alone; the relay port is appended by DoRequest or by the caller that builds its
// own request.
std::string TLxVioHttp::ActionUrl(char letter) const { return FScriptUrl + "?a=" + std::string(1, letter); }

std::unique_ptr<TLxHttpWebRequest> TLxVioHttp::NewRequest(const std::string& url, TGtRequestMethod method) {
  auto r = std::make_unique<TLxHttpWebRequest>(url);
  r->SetIOHandler(FIOHandler);
  TSSLOptions ssl;
  ssl.Assign(&FSSLOptions);
  bool trust = FHttpOptions.GetTrustServerCertificate();
  ssl.SetIgnoreServerCertificateValidity(trust);
  ssl.SetIgnoreServerCertificateConstraints(trust);
  ssl.SetTrustServerCertificate(trust);
  r->SetSSLOptions(&ssl);
  r->SetIPVersion(FIPVersion);
  // This is the default for each request; DoRequest, WaitForData and ConnectorRun replace it where
  // they need another limit.
  r->SetReadWriteTimeout(FReceiveTimeout);
  r->SetContentType("application/octet-stream");
  r->GetCachePolicy().SetLevel(clNoCacheNoStore);
  r->GetCredentials().SetUserName(FHttpOptions.GetUsername());
  r->GetCredentials().SetPassword(FHttpOptions.GetPassword());
  r->SetAllowCredentialsOverHttp(FAllowCredentialsOverHttp);
  // A configured proxy is always used as an HTTP proxy.
  r->GetProxy().SetAddress(FProxyOptions.GetHostname());
  r->GetProxy().SetPort(FProxyOptions.GetPort());
  r->GetProxy().GetCredentials().SetUserName(FProxyOptions.GetUsername());
  r->GetProxy().GetCredentials().SetPassword(FProxyOptions.GetPassword());
  r->SetMethod(method);
  return r;
}

void TLxVioHttp::CheckPendingError() {
  std::exception_ptr error;
  {
    std::lock_guard<TCriticalSection> guard(FPendingLock);
    // Swapping empties the field, so a parked error is raised once, and the rethrow happens after
    // the lock is released.
    std::swap(error, FPendingError);
  }
  if (error) std::rethrow_exception(error);
}

int32_t TLxVioHttp::ReadUpTo(TLxHttpWebResponse& response, uint8_t* buffer, int32_t count) {
  int32_t total = 0;
  // One Read may deliver less than asked for, so it is repeated until the count is reached or the
  // body ends. A result below count therefore means a short reply.
  while (total < count) {
    int32_t n = response.Read(buffer, total, count - total);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

// Takes just the three status bytes on success, leaving the response at the first data byte for
// the caller. After "ER:" the message is the rest of the body, up to 1024 bytes; any other status
// is kept in the text, so an HTML page gives "HTTP script unknown error: <ht" and what follows.
void TLxVioHttp::CheckReply(TLxHttpWebResponse& response) {
  try {
    uint8_t status[3];
    if (ReadUpTo(response, status, 3) < 3) throw HttpException(SInvalidScriptResponse);
    if (SameText3(status, "OK:")) return;
    std::string message =
        SameText3(status, "ER:") ? std::string() : SUnknownError + std::string(reinterpret_cast<char*>(status), 3);
    uint8_t rest[1024];
    int32_t n = ReadUpTo(response, rest, sizeof rest);
    message.append(reinterpret_cast<char*>(rest), static_cast<size_t>(n));
    if (message.empty()) throw HttpException(SScriptReportedError);
    throw HttpException(message);
  } catch (...) {
    try {
      // Close sends a request that comes back through this method. The recursion ends there
      // because FHttpClosed is set by then, and during Connect it is still true, so no closing
      // request goes out. Errors from closing are dropped so that the original one is rethrown.
      Close();
    } catch (...) {
    }
    throw;
  }
}

std::unique_ptr<TLxHttpWebResponse> TLxVioHttp::DoRequest(const std::string& url, char letter, int32_t timeout,
                                                          bool checkPending) {
  (void)letter;
  // Keep-alive and close pass false: the first would otherwise pick up its own parked error on the
  // timer thread, and the second has to go out regardless of it.
  if (checkPending) CheckPendingError();
  auto request = NewRequest(url + "&port=" + std::to_string(FRelayPort.load()), rmGET);
  // A negative time-out keeps the receive time-out set by NewRequest.
  if (timeout >= 0) request->SetReadWriteTimeout(timeout);
  std::unique_ptr<TLxHttpWebResponse> response = request->GetResponse();
  request.reset();
  CheckReply(*response);
  return response;
}

void TLxVioHttp::ParseTestReply(TLxHttpWebResponse& response) {
  uint8_t buffer[64];
  int32_t n = ReadUpTo(response, buffer, sizeof buffer);
  std::string text(reinterpret_cast<char*>(buffer), static_cast<size_t>(std::max(n, 0)));
  // The shortest valid text is two one-digit lines, each with its newline, which makes four
  // characters.
  if (text.size() < 4) throw HttpException(SInvalidHttpResponse);
  size_t first = text.find('\n', 1);
  if (first == std::string::npos) throw HttpException(SInvalidHttpResponse);
  size_t second = text.find('\n', first + 1);
  if (second == std::string::npos) throw HttpException(SInvalidHttpResponse);
  // The text "5123\n60\n" gives relay port 5123 and period 60, hence a 30000 ms interval with a
  // time-out of 30. Nothing is stored unless both numbers parse, so a bad reply leaves the earlier
  // port in place.
  int32_t relayPort, period;
  if (!TryStrToInt(TrimBlanks(text.substr(0, first)), relayPort) ||
      !TryStrToInt(TrimBlanks(text.substr(first + 1, second - first - 1)), period))
    throw HttpException(SInvalidHttpResponse);
  FRelayPort.store(relayPort);
  FKeepAliveInterval = KeepAliveIntervalFor(period, FReceiveTimeout);
}

void TLxVioHttp::ConnectorRun() {
  TLxHttpWebRequest& r = *FConnectRequest;
  if (FConnectionTimeout >= 1)
    r.SetReadWriteTimeout(FConnectionTimeout);
  else if (r.GetReadWriteTimeout() == 0)
    r.SetReadWriteTimeout(30);
  r.SetMethod(rmGET);
  try {
    // Runs on the connector thread. The failure isn't passed on here; Connect reads the status
    // code and error text from the request once the thread has finished.
    r.GetResponse();
  } catch (...) {
  }
  r.Disconnect();
}

void TLxVioHttp::Connect() {
  std::unique_ptr<TTimerThread> retired;
  {
    std::lock_guard<std::mutex> guard(FTimerLock);
    LX_ASSERT(!FTimer, "The HTTP tunnel is connected already");
    retired = std::move(FRetiredTimer);
  }
  // Freed outside the lock, because this joins a thread that may itself be waiting for FTimerLock.
  retired.reset();
  std::string errorText;
  try {
    TLxVio::TryConnect();
    FErrorText.clear();
    // Computed in 64 bits and capped, as a large number of seconds would overflow 32 bits. A
    // time-out of 0 or less gives no limit, and the probing then ends only by success or when the
    // connect request finishes.
    int64_t limit = static_cast<int64_t>(FConnectionTimeout) * 1000;
    if (limit > std::numeric_limits<int32_t>::max()) limit = std::numeric_limits<int32_t>::max();
    FConnectRequest->SetIPVersion(FIPVersion);
    bool connected = false;
    // The limit counts anew for each attempt, so a time-out of 30 seconds can add up to roughly 90
    // seconds or more before Connect gives up.
    for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
      FConnectEvent->ResetEvent();
      uint64_t start = GetTickCount64();
      auto elapsed = [start] { return static_cast<int64_t>(GetTickCount64() - start); };
      // Leaving the loop body destroys the connector, which aborts the connect request and joins
      // its thread, after a successful probe as well. The next attempt can then reuse the same
      // request object.
      THttpConnector connector([this] { ConnectorRun(); }, [this] { FConnectRequest->Abort(); });
      connector.Start();
      // The wait for the connect request is bounded by the connection
      // time-out (a connect request that never goes out ends the attempt).
      FConnectEvent->WaitFor(limit > 0 ? limit : -1);
      for (;;) {
        if (limit > 0 && elapsed() >= limit) break;
        try {
          int32_t timeout = FConnectionTimeout >= 2 ? FConnectionTimeout : 1;
          std::unique_ptr<TLxHttpWebResponse> reply = DoRequest(FTestUrl, 't', timeout, true);
          ParseTestReply(*reply);
          connected = true;
          break;
        } catch (...) {
          std::string testError = MessageOf(std::current_exception());
          errorText = testError;
          // With the connect request over, more probes are pointless in this attempt. A failed
          // probe while it is still running is just tried again after the pause.
          if (connector.GetFinished()) {
            errorText = FConnectRequest->GetLastStatusCode() == 200 ? std::string() : FConnectRequest->GetLastErrorText();
            // The connect request ended without a failure of its own: the
            // test request's failure tells why.
            if (errorText.empty()) errorText = testError;
            break;
          }
        }
        // A pause between tries, never past the limit.
        int64_t pause = ProbePauseMs;
        // With a limit of 30000 ms and 29960 ms gone, the pause shrinks from 100 to 40 ms.
        if (limit > 0) pause = std::min<int64_t>(pause, std::max<int64_t>(limit - elapsed(), 0));
        if (pause > 0) Sleep(static_cast<uint32_t>(pause));
      }
      if (!connected && limit > 0 && elapsed() >= limit && errorText.empty())
        errorText = "no answer within the connection time-out";
    }
    if (!connected) {
      std::string message = SCannotEstablishConnection;
      if (!errorText.empty()) message += ": " + errorText;
      throw HttpException(message);
    }
  } catch (const std::exception& e) {
    FErrorText = e.what();
    throw;
  }
  FErrorText.clear();
  FClosed.store(false);
  // Must be cleared before the timer starts, since KeepAliveTick ends the timer when it finds the
  // link closed.
  FHttpClosed.store(false);
  std::lock_guard<std::mutex> guard(FTimerLock);
  FTimer = std::make_unique<TTimerThread>(FKeepAliveInterval, [this] { KeepAliveTick(); });
  FTimer->Start();
}

void TLxVioHttp::KeepAliveTick() {
  if (FHttpClosed.load()) {
    std::lock_guard<std::mutex> guard(FTimerLock);
    // Only asks the thread to end; this code runs on it, so it can't be joined here.
    if (FTimer) FTimer->Terminate();
    return;
  }
  try {
    DoRequest(ActionUrl('l'), 'l', 30, false).reset();
  } catch (...) {
    std::exception_ptr copy = CopyOfKind(std::current_exception());
    std::lock_guard<TCriticalSection> guard(FPendingLock);
    FPendingError = copy;
  }
  // Restarts the idle count after a failure too, so the next try comes an interval later instead
  // of at the next step. If the failure closed the link, FTimer is empty and this does nothing.
  ResetTimer();
}

void TLxVioHttp::ResetTimer() {
  std::lock_guard<std::mutex> guard(FTimerLock);
  if (FTimer) FTimer->ResetStart();
}

bool TLxVioHttp::OnTimerThread() {
  std::lock_guard<std::mutex> guard(FTimerLock);
  return FTimer && FTimer->IsCurrentThread();
}

void TLxVioHttp::StopTimer() {
  std::unique_ptr<TTimerThread> timer;
  {
    std::lock_guard<std::mutex> guard(FTimerLock);
    // Moving the pointer out under the lock lets just one of several callers stop the timer. The
    // join must wait until the lock is free, because a running keep-alive takes it in ResetTimer.
    timer = std::move(FTimer);
  }
  if (!timer) return;
  if (timer->IsCurrentThread()) {
    // Closed from the timer's own thread: it ends by itself and is freed
    // later, never joined from itself.
    timer->Stop();
    std::lock_guard<std::mutex> guard(FTimerLock);
    FRetiredTimer = std::move(timer);
  } else {
    timer.reset();  // joins, outside the lock
  }
}

void TLxVioHttp::Close() {
  if (FHttpClosed.load()) {
    TLxVio::Close();
    return;
  }
  {
    std::lock_guard<TCriticalSection> guard(FLock);
    // Tested again under the lock so that of two threads closing at once, one sends the closing
    // request. The flag is set before that request, which keeps nested calls from sending another.
    if (FHttpClosed.load()) {
      TLxVio::Close();
      return;
    }
    FHttpClosed.store(true);
  }
  try {
    // A short time-out and ignored errors keep an unreachable script from holding up the local
    // close for long.
    DoRequest(ActionUrl('x'), 'x', 1, false).reset();
  } catch (...) {
  }
  TLxVio::Close();
  {
    std::lock_guard<TCriticalSection> guard(FPendingLock);
    FPendingError = nullptr;
  }
  // Asked before StopTimer, which empties FTimer and would make the answer false.
  bool onTimer = OnTimerThread();
  StopTimer();
  // The caller's thread may be reading the pending reply; the timer leaves it.
  if (!onTimer) FPendingResponse.reset();
}

int32_t TLxVioHttp::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (FHttpClosed.load() || count <= 0 || offset < 0) return 0;
  int32_t sent = 0;
  try {
    while (sent < count) {
      // Five million bytes go out as requests of 2097152, 2097152 and 805696 bytes. Only pieces
      // confirmed by the script are counted, so if the third fails the result is 4194304 and
      // FErrorText says why.
      int32_t piece = std::min(count - sent, WritePieceSize);
      FErrorText.clear();
      CheckPendingError();
      auto request = NewRequest(ActionUrl('w') + "&port=" + std::to_string(FRelayPort.load()), rmPOST);
      request->SetContentLength(piece);
      request->WriteBuffer(buffer, offset + sent, piece);
      std::unique_ptr<TLxHttpWebResponse> response = request->GetResponse();
      request.reset();
      CheckReply(*response);
      ResetTimer();
      sent += piece;
    }
  } catch (const std::exception& e) {
    FErrorText = e.what();
  }
  return sent;
}

int32_t TLxVioHttp::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  return WriteNoWait(buffer, offset, count);
}

int32_t TLxVioHttp::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  if (FHttpClosed.load() || count <= 0 || offset < 0) return 0;
  FErrorText.clear();
  try {
    // Taken out of the member first, so a read that throws leaves no half-read reply behind for
    // the next call.
    std::unique_ptr<TLxHttpWebResponse> response = std::move(FPendingResponse);
    if (!response) {
      response = DoRequest(ActionUrl('r'), 'r', -1, true);
      ResetTimer();
    }
    int32_t n = response->Read(buffer, offset, count);
    // The reply is kept only when the buffer was filled and more follows. Ten data bytes read four
    // at a time, with each Read filling the buffer where it can, need one "r" request for three
    // calls, and the last one frees the reply.
    if (n == count && response->HasMoreData(0)) FPendingResponse = std::move(response);
    return std::max(n, 0);
  } catch (const std::exception& e) {
    FErrorText = e.what();
    // Zero stands for an error as well as for no data; FErrorText tells them apart.
    return 0;
  }
}

bool TLxVioHttp::WaitForData(int32_t timeoutMs) {
  if (FPendingResponse) return true;
  if (timeoutMs == 0) return false;
  // A positive time-out ends the wait after the first "s" request past it.
  uint64_t start = GetTickCount64();
  while (!FHttpClosed.load()) {
    if (timeoutMs > 0 && GetTickCount64() - start >= static_cast<uint64_t>(timeoutMs)) return false;
    auto request = NewRequest(ActionUrl('s') + "&port=" + std::to_string(FRelayPort.load()), rmGET);
    request->SetReadWriteTimeout(15);
    std::unique_ptr<TLxHttpWebResponse> response = request->GetResponse();
    request.reset();
    uint8_t status[3];
    if (ReadUpTo(*response, status, 3) < 3) throw HttpException(SInvalidScriptResponse);
    // Another status isn't an error here, unlike in CheckReply: it leads to the next "s" request.
    // The idle count restarts either way, since the request itself was traffic.
    if (SameText3(status, "OK:")) {
      ResetTimer();
      return true;
    }
    ResetTimer();
  }
  // Reached when the link is closed. True here doesn't promise data: it ends the caller's wait,
  // and the next ReadNoWait returns 0.
  return true;
}
