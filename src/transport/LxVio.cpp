/*
 * Moves bytes over a link for callers that want whole reads and writes, on top of one-shot
 * ReadNoWait and WriteNoWait calls that each transport supplies. Small reads pass through a
 * read-ahead buffer, while large ones go straight to the caller's memory. An asynchronous receive
 * runs in a fixed order: BeginRead arms the receive thread, the thread waits for data and calls
 * the callback, and EndRead takes the request back and does the read. Closing has to unblock that
 * thread before joining it. The handler transport replaces the link with calls on an outside
 * object, and the option classes carry the link's settings.
 */
#include "transport/LxVio.h"

#include <algorithm>
#include <cstring>

const char* const SVioError = "Input/Output error";

// ---- link options

bool TProxyOptions::IsEqual(const TProxyOptions* other) const {
  return other && FHostname == other->FHostname && FPort == other->FPort && FUsername == other->FUsername &&
         FPassword == other->FPassword && FSocksVersion == other->FSocksVersion;
}

void TProxyOptions::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TProxyOptions*>(dest);
  // The cast alone would also accept a descendant. The exact class name test sends such a target
  // to the inherited AssignTo instead.
  if (!d || dest->ClassName() != "TProxyOptions") {
    TPersistent::AssignTo(dest);
    return;
  }
  d->FHostname = FHostname;
  d->FPort = FPort;
  d->FUsername = FUsername;
  d->FPassword = FPassword;
  d->FSocksVersion = FSocksVersion;
  d->FResolveDNS = FResolveDNS;
}

bool THttpOptions::IsEqual(const THttpOptions* other) const {
  return other && FUrl == other->FUrl && FUsername == other->FUsername && FPassword == other->FPassword &&
         FTrustServerCertificate == other->FTrustServerCertificate &&
         FAllowCredentialsOverHttp == other->FAllowCredentialsOverHttp;
}

void THttpOptions::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<THttpOptions*>(dest);
  if (!d || !dest->InheritsFromName("THttpOptions")) {
    TPersistent::AssignTo(dest);
    return;
  }
  d->FEnabled = FEnabled;
  d->FUrl = FUrl;
  d->FUsername = FUsername;
  d->FPassword = FPassword;
  d->FTrustServerCertificate = FTrustServerCertificate;
  d->FAllowCredentialsOverHttp = FAllowCredentialsOverHttp;
  // The link itself is not copied. The proxy settings are copied into the object the destination
  // already points to, and nothing happens when either side has no link or both share one object.
  if (FProxyOptions && d->FProxyOptions && FProxyOptions != d->FProxyOptions)
    d->FProxyOptions->Assign(FProxyOptions);
}

bool TSSLOptions::IsEqual(const TSSLOptions* other) const {
  return other && FEnabled == other->FEnabled && FCA == other->FCA && FCert == other->FCert &&
         FKey == other->FKey && FCipher == other->FCipher &&
         FIgnoreServerCertificateValidity == other->FIgnoreServerCertificateValidity &&
         FIgnoreServerCertificateConstraints == other->FIgnoreServerCertificateConstraints &&
         FIgnoreServerCertificateInsecurity == other->FIgnoreServerCertificateInsecurity &&
         FTrustServerCertificate == other->FTrustServerCertificate && FReservedFlag == other->FReservedFlag &&
         FVerifyServerCertificate == other->FVerifyServerCertificate && FReservedText == other->FReservedText &&
         FServerName == other->FServerName;
}

void TSSLOptions::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TSSLOptions*>(dest);
  if (!d || dest->ClassName() != "TSSLOptions") {
    TPersistent::AssignTo(dest);
    return;
  }
  *d = *this;
}

void TSSHOptions::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TSSHOptions*>(dest);
  if (!d || dest->ClassName() != "TSSHOptions") {
    TPersistent::AssignTo(dest);
    return;
  }
  *d = *this;
}

// ---- asynchronous receive thread

TAsyncThread::TAsyncThread(TLxVio* owner) : TThread(StackSize), FOwner(owner) {}

// TAsyncReceiveThread stops in its own destructor first, because Execute must not still be running
// when the derived part is gone.
TAsyncThread::~TAsyncThread() { Stop(); }

// The request is stored under the lock before the event is set, so the woken thread sees all four
// fields together. On first use the event is set before Start, and the new thread finds it
// signalled at its first wait.
void TAsyncThread::Arm(uint8_t* buffer, int32_t offset, int32_t count, TLxAsyncCallback callback) {
  {
    std::lock_guard<TCriticalSection> guard(FLock);
    FBuffer = buffer;
    FOffset = offset;
    FCount = count;
    FCallback = callback;
  }
  FWakeEvent.SetEvent();
  if (!GetStarted()) Start();
}

void TAsyncThread::Stop() {
  // Called on the thread itself, WaitFor would wait for its own end, so that case returns at once.
  if (!GetStarted() || IsCurrentThread()) return;
  // The flag must be set before the event, since the woken thread tests it to decide whether to
  // leave the loop.
  Terminate();
  FWakeEvent.SetEvent();
  WaitFor();
}

void TAsyncReceiveThread::Execute() {
  // IsCurrentThread compares against this id. Until it is stored the field holds 0.
  FThreadId.store(CurrentThreadId());
  try {
    while (!GetTerminated()) {
      FWakeEvent.WaitFor(-1);
      if (GetTerminated()) break;
      if (!FOwner->WaitForData(-1) || GetTerminated()) continue;
      // The callback runs with FLock held, and the EndRead it must call locks FLock again on the
      // same thread, so the lock has to be recursive. Arm and HasCallback on other threads wait
      // until the callback returns.
      std::lock_guard<TCriticalSection> guard(FLock);
      if (FCallback) FCallback(nullptr);
    }
  } catch (...) {
    // The transport's failure ends the thread; the owner is closed below.
  }
  // This Close runs on the receive thread, so ReleaseReceiveThread skips the join and the thread
  // object stays until another thread releases or replaces it.
  try {
    FOwner->Close();
  } catch (...) {
  }
  // With the callback cleared, HasCallback answers False and a later BeginRead is not refused
  // because of a receive that can no longer complete.
  std::lock_guard<TCriticalSection> guard(FLock);
  FCallback = TLxAsyncCallback();
}

// ---- transport base

TLxVio::TLxVio() = default;

TLxVio::~TLxVio() {
  // Derived parts are gone already: this only joins the receive thread.
  CloseNoThrow();
  ReleaseReceiveThread();
}

void TLxVio::CloseNoThrow() noexcept {
  try {
    Close();
  } catch (...) {
  }
}

int32_t TLxVio::GetTimeout() { return GetReceiveTimeout(); }

void TLxVio::SetTimeout(int32_t value) {
  SetReceiveTimeout(value);
  SetConnectionTimeout(value);
}

// The 1 only says that something is waiting; it is not a byte count.
int32_t TLxVio::GetAvailable() { return WaitForData(0) ? 1 : 0; }

// A transport calls this at the start of its own connect, so that bytes left over from an earlier
// connection are not handed out on the new one.
bool TLxVio::TryConnect() {
  FClosed.store(false);
  FReadAhead.assign(ReadAheadSize, 0);
  FReadAheadCount = 0;
  FReadAheadPos = 0;
  return false;
}

void TLxVio::ReleaseReceiveThread() {
  // The receive thread must not destroy the object it is running on, so a call from that thread
  // leaves it in place.
  if (FReceiveThread && !FReceiveThread->IsCurrentThread()) {
    FReceiveThread->Stop();
    FReceiveThread.reset();
  }
}

void TLxVio::Close() {
  if (FClosed.load()) {
    ReleaseReceiveThread();
    return;
  }
  {
    std::lock_guard<TCriticalSection> guard(FLock);
    // Tested again under the lock: of several threads that passed the first test together, one
    // sets the flag and goes on to shut the link down.
    if (FClosed.load()) {
      ReleaseReceiveThread();
      return;
    }
    FClosed.store(true);
  }
  Shutdown();
  if (FReceiveThread) {
    FReceiveThread->Terminate();
    FReceiveThread->WakeEvent().SetEvent();
    // The thread may be blocked in WaitForData without limit, where the wake event does not reach
    // it. The transport is therefore closed before the join, not after it.
    DoClose();
    ReleaseReceiveThread();
  } else {
    DoClose();
  }
}

// With 100 bytes buffered, position 60 and a request for 50, n is 40: offset and result grow by
// 40, count drops to 10, and both indexes return to 0 because the buffer is used up.
void TLxVio::ServeReadAhead(uint8_t* buffer, int32_t& offset, int32_t& count, int32_t& result) {
  int32_t n = std::min(FReadAheadCount - FReadAheadPos, count);
  if (n <= 0) return;
  std::memcpy(buffer + offset, FReadAhead.data() + FReadAheadPos, static_cast<size_t>(n));
  offset += n;
  FReadAheadPos += n;
  result += n;
  count -= n;
  if (FReadAheadPos == FReadAheadCount) {
    FReadAheadPos = 0;
    FReadAheadCount = 0;
  }
}

int32_t TLxVio::Read(uint8_t* buffer, int32_t offset, int32_t count) {
  int32_t result = 0;
  if (count <= 0 || offset < 0) return 0;
  ServeReadAhead(buffer, offset, count, result);
  if (count == 0) return result;
  // A request that is still unfilled has drained the buffer, so the refill below can write from
  // index 0 without losing bytes.
  LX_ASSERT(FReadAheadPos == 0 && FReadAheadCount == 0, "Read-ahead buffer is not empty");
  // For a request of 100 on an empty buffer, up to 32768 bytes are asked for. If 80 arrive, all 80
  // are served and the loop below reads the other 20 directly into the caller's memory.
  if (count < DirectReadSize) {
    if (FReadAhead.size() < static_cast<size_t>(ReadAheadSize)) FReadAhead.assign(ReadAheadSize, 0);
    int32_t n = ReadNoWait(FReadAhead.data(), 0, ReadAheadSize);
    FReadAheadCount = std::clamp(n, 0, ReadAheadSize);
    // An empty read with an error code ends here, returning what the buffer gave earlier. Without
    // an error code the loop below tries once more.
    if (n <= 0 && FErrorCode != 0) return result;
    ServeReadAhead(buffer, offset, count, result);
  }
  while (count > 0) {
    int32_t n = ReadNoWait(buffer, offset, count);
    if (n <= 0) break;
    n = std::min(n, count);
    result += n;
    offset += n;
    count -= n;
  }
  return result;
}

// Progress restores the three tries, so only empty sends in a row count. Three of them without an
// error code end the loop after two pauses of 10 ms, and the short result tells the caller; an
// error code ends it at once.
int32_t TLxVio::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  int32_t tries = 3;
  int32_t result = 0;
  if (offset < 0) return 0;
  while (count > 0) {
    int32_t n = WriteNoWait(buffer, offset, count);
    if (n > 0) {
      n = std::min(n, count);
      result += n;
      offset += n;
      count -= n;
      tries = 3;
    } else {
      if (FErrorCode != 0) break;
      if (--tries == 0) break;
      Sleep(10);
    }
  }
  return result;
}

// GetAvailable and the receive thread both rely on this, so a transport that offers either must
// override it.
bool TLxVio::WaitForData(int32_t) {
  LX_ASSERT(false, "WaitForData is not supported by this transport");
  return false;
}

void TLxVio::BeginRead(uint8_t* buffer, int32_t offset, int32_t count, TLxAsyncCallback callback, void*,
                       void*& asyncResult) {
  // One receive may be pending at a time; EndRead must clear the callback before the next one
  // starts.
  if (FReceiveThread && FReceiveThread->HasCallback()) throw Exception(SVioError);
  asyncResult = nullptr;
  // A thread that ended (its transport failed or closed) cannot serve
  // another receive: replace it.
  if (FReceiveThread && FReceiveThread->GetFinished()) ReleaseReceiveThread();
  if (!FReceiveThread) FReceiveThread = std::make_unique<TAsyncReceiveThread>(this);
  FReceiveThread->Arm(buffer, offset, count, callback);
}

int32_t TLxVio::EndRead(void*) {
  if (!FReceiveThread || !FReceiveThread->HasCallback()) throw Exception(SVioError);
  uint8_t* buffer;
  int32_t offset, count;
  {
    std::lock_guard<TCriticalSection> guard(FReceiveThread->Lock());
    // Clearing the event and the callback makes the thread wait again until the next Arm. The
    // request is copied out here so that the read works on local values.
    FReceiveThread->WakeEvent().ResetEvent();
    FReceiveThread->FCallback = TLxAsyncCallback();
    buffer = FReceiveThread->FBuffer;
    offset = FReceiveThread->FOffset;
    count = FReceiveThread->FCount;
  }
  int32_t result = GetConnected() ? ReadNoWait(buffer, offset, count) : 0;
  // No data means the end of the link: the loop in Execute stops when it next tests the flag, and
  // then closes the transport. The error is raised only if the transport was not already closed;
  // otherwise the caller gets the result below 1.
  if (result < 1) {
    FReceiveThread->Terminate();
    if (!FErrorText.empty() && !FClosed.load()) throw SocketException(FErrorText, FErrorCode);
  }
  return result;
}

// ---- outside I/O handler

void TLxIOHandlerUtils::RegisterClient(TLxIOHandler* ioHandler, TObject* client) {
  if (ioHandler) ioHandler->GetClients().Add(client);
}

TLxVioHandler::TLxVioHandler(const std::string& hostname, int32_t port, TLxIOHandler* ioHandler,
                             const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                             const TSSLOptions* sslOptions, const TSSHOptions* sshOptions, TIPVersion ipVersion)
    : FIOHandler(ioHandler), FHostname(hostname), FPort(port), FIPVersion(ipVersion) {
  LX_ASSERT(ioHandler != nullptr, "I/O handler is not set");
  if (httpOptions) FHttpOptions.Assign(httpOptions);
  if (proxyOptions) FProxyOptions.Assign(proxyOptions);
  if (sslOptions) FSSLOptions.Assign(sslOptions);
  if (sshOptions) FSSHOptions.Assign(sshOptions);
}

TLxVioHandler::~TLxVioHandler() {
  // Close must run here, while the handle exists and this class's override is in force. From the
  // base destructor the call would reach TLxVio::Close, which does not disconnect the handler.
  CloseNoThrow();
  ReleaseReceiveThread();
  if (FHandle) {
    // The handler's Disconnect already ran in Close.
    FHandle.reset();
  }
}

void TLxVioHandler::SetIsSecure(bool value) {
  if (FHandle) FIOHandler->SetIsSecure(FHandle.get(), value);
}

int32_t TLxVioHandler::GetTimeout() { return FHandle ? FIOHandler->GetTimeout(FHandle.get()) : FTimeout; }

// Before Connect the value is kept in FTimeout, and Connect passes it on once there is a handle.
void TLxVioHandler::SetTimeout(int32_t value) {
  if (FHandle)
    FIOHandler->SetTimeout(FHandle.get(), value);
  else
    FTimeout = value;
}

void TLxVioHandler::Connect() {
  TLxVio::TryConnect();
  // Dropping the old handle first means that if the handler's Connect raises, no handle is left
  // and the forwarding calls answer 0 or False.
  FHandle.reset();
  FHandle.reset(FIOHandler->Connect(FHostname, FPort, &FHttpOptions, &FProxyOptions, &FSSLOptions, &FSSHOptions,
                                    FIPVersion));
  if (FHandle && FTimeout >= 1) FIOHandler->SetTimeout(FHandle.get(), FTimeout);
}

void TLxVioHandler::Close() {
  if (FHandle) FIOHandler->Disconnect(FHandle.get());
}

int32_t TLxVioHandler::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  return FHandle ? FIOHandler->ReadNoWait(FHandle.get(), buffer, offset, count) : 0;
}

int32_t TLxVioHandler::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
  return FHandle ? FIOHandler->Write(FHandle.get(), buffer, offset, count) : 0;
}

int32_t TLxVioHandler::Read(uint8_t* buffer, int32_t offset, int32_t count) {
  // Reading uses the base's buffering, which fetches through this class's ReadNoWait; the
  // handler's own Read is not called. Write goes straight to the handler, without the base's
  // retries.
  return FHandle ? TLxVio::Read(buffer, offset, count) : 0;
}

int32_t TLxVioHandler::Write(const uint8_t* buffer, int32_t offset, int32_t count) {
  return FHandle ? FIOHandler->Write(FHandle.get(), buffer, offset, count) : 0;
}

bool TLxVioHandler::WaitForData(int32_t timeoutMs) {
  return FHandle ? FIOHandler->WaitForData(FHandle.get(), timeoutMs) : false;
}

// Asynchronous receives are refused here, so this transport does not create a receive thread.
void TLxVioHandler::BeginRead(uint8_t*, int32_t, int32_t, TLxAsyncCallback, void*, void*&) {
  throw Exception(SVioError);
}

int32_t TLxVioHandler::EndRead(void*) { throw Exception(SVioError); }
