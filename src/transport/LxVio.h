// The byte-stream transport base, its link options, the asynchronous receive
// thread and the transport that forwards to an outside I/O handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Classes.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"

// A transport failure: the message and the socket or system error code (0
// when none).
class SocketException : public Exception {
 public:
  LX_CLASS(SocketException, Exception)
  explicit SocketException(std::string message) : Exception(std::move(message)), FErrorCode(0) {}
  SocketException(std::string message, int32_t errorCode)
      : Exception(std::move(message)), FErrorCode(errorCode) {}
  int32_t GetErrorCode() const { return FErrorCode; }

 private:
  int32_t FErrorCode;
};

// Message texts of this unit.
extern const char* const SVioError;  // "Input/Output error"

// ---- link options

enum TIPVersion { ivIPv4 = 0, ivIPv6 = 1, ivIPBoth = 2 };
enum TLxSocksVersion { svNoSocks = 0, svSocks4 = 1, svSocks5 = 2 };

// SOCKS or HTTP CONNECT proxy of a link (no proxy while Hostname is empty).
class TProxyOptions : public TPersistent {
 public:
  LX_CLASS(TProxyOptions, TPersistent)
  TProxyOptions() = default;
  // Hostname, Port, Username, Password and SocksVersion equal; ResolveDNS
  // is not compared. False for null.
  bool IsEqual(const TProxyOptions* other) const;

  const std::string& GetHostname() const { return FHostname; }
  void SetHostname(const std::string& v) { FHostname = v; }
  int32_t GetPort() const { return FPort; }
  void SetPort(int32_t v) { FPort = v; }
  const std::string& GetUsername() const { return FUsername; }
  void SetUsername(const std::string& v) { FUsername = v; }
  const std::string& GetPassword() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }
  TLxSocksVersion GetSocksVersion() const { return FSocksVersion; }
  void SetSocksVersion(TLxSocksVersion v) { FSocksVersion = v; }
  // SOCKS5: resolve the target locally and send its address.
  bool GetResolveDNS() const { return FResolveDNS; }
  void SetResolveDNS(bool v) { FResolveDNS = v; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  std::string FHostname;
  int32_t FPort = 0;
  std::string FUsername;
  std::string FPassword;
  TLxSocksVersion FSocksVersion = svNoSocks;
  bool FResolveDNS = true;
};

// The HTTP tunnel to a server-side script.
class THttpOptions : public TPersistent {
 public:
  LX_CLASS(THttpOptions, TPersistent)
  THttpOptions() = default;
  // Url, Username, Password, TrustServerCertificate and
  // AllowCredentialsOverHttp equal. False for null.
  bool IsEqual(const THttpOptions* other) const;

  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const std::string& GetUrl() const { return FUrl; }
  void SetUrl(const std::string& v) { FUrl = v; }
  const std::string& GetUsername() const { return FUsername; }
  void SetUsername(const std::string& v) { FUsername = v; }
  const std::string& GetPassword() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }
  bool GetTrustServerCertificate() const { return FTrustServerCertificate; }
  void SetTrustServerCertificate(bool v) { FTrustServerCertificate = v; }
  // Whether the user name and password may go to a plain http script URL
  // (in clear); False by default, so that they go over https only.
  bool GetAllowCredentialsOverHttp() const { return FAllowCredentialsOverHttp; }
  void SetAllowCredentialsOverHttp(bool v) { FAllowCredentialsOverHttp = v; }
  // A link to proxy options owned elsewhere (not owned; null by default).
  TProxyOptions* GetProxyOptions() const { return FProxyOptions; }
  void SetProxyOptions(TProxyOptions* v) { FProxyOptions = v; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  bool FEnabled = false;
  std::string FUrl;
  std::string FUsername;
  std::string FPassword;
  bool FTrustServerCertificate = false;
  bool FAllowCredentialsOverHttp = false;
  TProxyOptions* FProxyOptions = nullptr;
};

// TLS settings of a link.
class TSSLOptions : public TPersistent {
 public:
  LX_CLASS(TSSLOptions, TPersistent)
  TSSLOptions() = default;
  // Every field equal. False for null.
  bool IsEqual(const TSSLOptions* other) const;

  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const std::string& GetCA() const { return FCA; }
  void SetCA(const std::string& v) { FCA = v; }
  const std::string& GetCert() const { return FCert; }
  void SetCert(const std::string& v) { FCert = v; }
  const std::string& GetKey() const { return FKey; }
  void SetKey(const std::string& v) { FKey = v; }
  const std::string& GetCipher() const { return FCipher; }
  void SetCipher(const std::string& v) { FCipher = v; }
  bool GetIgnoreServerCertificateValidity() const { return FIgnoreServerCertificateValidity; }
  void SetIgnoreServerCertificateValidity(bool v) { FIgnoreServerCertificateValidity = v; }
  bool GetIgnoreServerCertificateConstraints() const { return FIgnoreServerCertificateConstraints; }
  void SetIgnoreServerCertificateConstraints(bool v) { FIgnoreServerCertificateConstraints = v; }
  bool GetIgnoreServerCertificateInsecurity() const { return FIgnoreServerCertificateInsecurity; }
  void SetIgnoreServerCertificateInsecurity(bool v) { FIgnoreServerCertificateInsecurity = v; }
  bool GetTrustServerCertificate() const { return FTrustServerCertificate; }
  void SetTrustServerCertificate(bool v) { FTrustServerCertificate = v; }
  // Not published: a spare flag and the flag that asks for the server's
  // certificate to be verified (set for verify-ca and verify-full).
  bool GetReservedFlag() const { return FReservedFlag; }
  void SetReservedFlag(bool v) { FReservedFlag = v; }
  bool GetVerifyServerCertificate() const { return FVerifyServerCertificate; }
  void SetVerifyServerCertificate(bool v) { FVerifyServerCertificate = v; }
  // Not published: a spare text and the server name the certificate must
  // carry.
  const std::string& GetReservedText() const { return FReservedText; }
  void SetReservedText(const std::string& v) { FReservedText = v; }
  const std::string& GetServerName() const { return FServerName; }
  void SetServerName(const std::string& v) { FServerName = v; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  bool FEnabled = false;
  std::string FCA;
  std::string FCert;
  std::string FKey;
  std::string FCipher;
  bool FIgnoreServerCertificateValidity = false;
  bool FIgnoreServerCertificateConstraints = false;
  bool FIgnoreServerCertificateInsecurity = false;
  bool FTrustServerCertificate = false;
  bool FReservedFlag = false;
  bool FVerifyServerCertificate = false;
  std::string FReservedText;
  std::string FServerName;
};

// SSH settings: carried and compared, they drive no transport.
class TSSHOptions : public TPersistent {
 public:
  LX_CLASS(TSSHOptions, TPersistent)
  TSSHOptions() = default;

  bool GetEnabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const std::string& GetHostname() const { return FHostname; }
  void SetHostname(const std::string& v) { FHostname = v; }
  int32_t GetPort() const { return FPort; }
  void SetPort(int32_t v) { FPort = v; }
  const std::string& GetUsername() const { return FUsername; }
  void SetUsername(const std::string& v) { FUsername = v; }
  const std::string& GetPassword() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }
  const std::string& GetClientKey() const { return FClientKey; }
  void SetClientKey(const std::string& v) { FClientKey = v; }
  const std::string& GetClientKeyPassword() const { return FClientKeyPassword; }
  void SetClientKeyPassword(const std::string& v) { FClientKeyPassword = v; }
  const std::string& GetServerKey() const { return FServerKey; }
  void SetServerKey(const std::string& v) { FServerKey = v; }
  const std::string& GetPath() const { return FPath; }
  void SetPath(const std::string& v) { FPath = v; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  bool FEnabled = false;
  std::string FHostname;
  int32_t FPort = 0;
  std::string FUsername;
  std::string FPassword;
  std::string FClientKey;
  std::string FClientKeyPassword;
  std::string FServerKey;
  std::string FPath;
};

// ---- transport base

// The callback of an asynchronous receive: an object and a function taking
// it and the asynchronous result (always null).
struct TLxAsyncCallback {
  void* Data = nullptr;
  void (*Code)(void* data, void* asyncResult) = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  bool operator==(const TLxAsyncCallback& o) const { return Data == o.Data && Code == o.Code; }
  void operator()(void* asyncResult) const { Code(Data, asyncResult); }
};

class TLxVio;

// A background thread serving one transport.
class TAsyncThread : public TThread {
 public:
  LX_CLASS(TAsyncThread, TThread)
  static constexpr size_t StackSize = 4194304;
  explicit TAsyncThread(TLxVio* owner);
  ~TAsyncThread() override;

  // Stores the pending receive and wakes the thread (starts it the first
  // time).
  void Arm(uint8_t* buffer, int32_t offset, int32_t count, TLxAsyncCallback callback);
  // Stops and joins the thread (not from the thread itself).
  void Stop();
  TCriticalSection& Lock() { return FLock; }
  TEvent& WakeEvent() { return FWakeEvent; }
  bool HasCallback() {
    std::lock_guard<TCriticalSection> guard(FLock);
    return static_cast<bool>(FCallback);
  }
  bool IsCurrentThread() const { return FThreadId.load() == CurrentThreadId(); }

 protected:
  std::atomic<bool> FDone{false};  // set when Execute ended
  TCriticalSection FLock;
  TEvent FWakeEvent{true, false};
  TLxVio* FOwner;  // not owned
  TLxAsyncCallback FCallback;
  uint8_t* FBuffer = nullptr;
  int32_t FOffset = 0;
  int32_t FCount = 0;
  std::atomic<uint64_t> FThreadId{0};
  friend class TLxVio;
};

// Waits for data on its transport and calls the pending callback.
class TAsyncReceiveThread : public TAsyncThread {
 public:
  LX_CLASS(TAsyncReceiveThread, TAsyncThread)
  using TAsyncThread::TAsyncThread;
  ~TAsyncReceiveThread() override { Stop(); }

 protected:
  void Execute() override;
};

// The abstract byte-stream transport. Time-outs are in seconds, except
// WaitForData's (milliseconds, -1 without limit). ReadNoWait and WriteNoWait
// never raise for a failed transfer: they return the bytes moved (0 on
// failure) and leave the error text and code. Read and Write return short
// counts with the error text and code set; Connect raises SocketException.
//
// The most-derived destructor calls Close (the base destructor closes again,
// which then does nothing but join the receive thread).
class TLxVio : public TObject {
 public:
  LX_CLASS(TLxVio, TObject)
  static constexpr int32_t ReadAheadSize = 32768;
  // Requests of at least this many bytes bypass the read-ahead buffer.
  static constexpr int32_t DirectReadSize = 2048;

  TLxVio();
  TLxVio(const TLxVio&) = delete;
  TLxVio& operator=(const TLxVio&) = delete;
  ~TLxVio() override;

  virtual int32_t GetTimeout();
  virtual void SetTimeout(int32_t value);
  virtual int32_t GetConnectionTimeout() { return 0; }
  virtual void SetConnectionTimeout(int32_t) {}
  virtual int32_t GetSendTimeout() { return 0; }
  virtual void SetSendTimeout(int32_t) {}
  virtual int32_t GetReceiveTimeout() { return 0; }
  virtual void SetReceiveTimeout(int32_t) {}
  virtual bool GetConnected() { return !FClosed.load(); }
  virtual void Shutdown() {}
  virtual void DoClose() {}
  virtual int32_t GetAvailable();
  // Clears the closed flag and the read-ahead buffer; the base answers False.
  virtual bool TryConnect();
  virtual void Connect() = 0;
  virtual void Close();
  // One receive of at most count bytes into buffer + offset.
  virtual int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) = 0;
  // One send of at most count bytes from buffer + offset.
  virtual int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  // Buffered read: small requests go through the read-ahead buffer.
  virtual int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
  // Sends everything, retrying empty sends twice after 10 ms.
  virtual int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count);
  virtual bool WaitForData(int32_t timeoutMs);
  // Starts an asynchronous receive; callback is called on the receive
  // thread when data is waiting and must call EndRead. buffer must stay
  // valid until then.
  virtual void BeginRead(uint8_t* buffer, int32_t offset, int32_t count, TLxAsyncCallback callback,
                         void* state, void*& asyncResult);
  virtual int32_t EndRead(void* asyncResult);

  const std::string& GetErrorText() const { return FErrorText; }
  int32_t GetErrorCode() const { return FErrorCode; }
  bool GetClosed() const { return FClosed.load(); }
  // Bytes received but not yet handed out by Read.
  int32_t GetReadAheadCount() const { return FReadAheadCount - FReadAheadPos; }

 protected:
  // Copies from the read-ahead buffer; advances offset, result and count.
  void ServeReadAhead(uint8_t* buffer, int32_t& offset, int32_t& count, int32_t& result);
  void ReleaseReceiveThread();
  // Close without letting an exception out (for destructors).
  void CloseNoThrow() noexcept;

  std::atomic<bool> FClosed{false};
  std::unique_ptr<TAsyncReceiveThread> FReceiveThread;
  TCriticalSection FLock;
  std::string FErrorText;
  int32_t FErrorCode = 0;
  std::vector<uint8_t> FReadAhead;
  int32_t FReadAheadCount = 0;
  int32_t FReadAheadPos = 0;
};

// ---- outside I/O handler

// An object supplied by an embedding application that connects, reads,
// writes and waits on the library's behalf. Handles are objects it creates
// in Connect; the transport owns them.
class TLxIOHandler : public TObject {
 public:
  LX_CLASS(TLxIOHandler, TObject)
  TLxIOHandler() = default;
  virtual void SetIsSecure(TObject* handle, bool value) = 0;
  // The kind of handler; "ssl" for one that secures the link itself.
  virtual std::string GetHandlerType() = 0;
  virtual TObject* Connect(const std::string& hostname, int32_t port, THttpOptions* httpOptions,
                           TProxyOptions* proxyOptions, TSSLOptions* sslOptions, TSSHOptions* sshOptions,
                           TIPVersion ipVersion) = 0;
  virtual void Disconnect(TObject* handle) = 0;
  virtual int32_t ReadNoWait(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual int32_t Read(TObject* handle, uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual int32_t Write(TObject* handle, const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual bool WaitForData(TObject* handle, int32_t timeoutMs) = 0;
  virtual int32_t GetTimeout(TObject* handle) = 0;
  virtual void SetTimeout(TObject* handle, int32_t value) = 0;
  // Objects registered by RegisterClient (not owned).
  TList& GetClients() { return FClients; }

 private:
  TList FClients;
};

class TLxIOHandlerUtils {
 public:
  static void RegisterClient(TLxIOHandler* ioHandler, TObject* client);
};

// A transport that forwards every operation to an outside I/O handler.
class TLxVioHandler : public TLxVio {
 public:
  LX_CLASS(TLxVioHandler, TLxVio)
  // ioHandler is not owned and must not be null; null option arguments
  // leave the defaults.
  TLxVioHandler(const std::string& hostname, int32_t port, TLxIOHandler* ioHandler, const THttpOptions* httpOptions,
                const TProxyOptions* proxyOptions, const TSSLOptions* sslOptions, const TSSHOptions* sshOptions,
                TIPVersion ipVersion);
  ~TLxVioHandler() override;

  void SetIsSecure(bool value);
  int32_t GetTimeout() override;
  void SetTimeout(int32_t value) override;
  int32_t GetReceiveTimeout() override { return GetTimeout(); }
  void SetReceiveTimeout(int32_t value) override { SetTimeout(value); }
  void Connect() override;
  void Close() override;
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Read(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override;
  bool WaitForData(int32_t timeoutMs) override;
  void BeginRead(uint8_t* buffer, int32_t offset, int32_t count, TLxAsyncCallback callback, void* state,
                 void*& asyncResult) override;
  int32_t EndRead(void* asyncResult) override;

  TObject* GetHandle() const { return FHandle.get(); }
  TLxIOHandler* GetIOHandler() const { return FIOHandler; }

 private:
  TLxIOHandler* FIOHandler;
  std::unique_ptr<TObject> FHandle;
  std::string FHostname;
  int32_t FPort;
  int32_t FTimeout = 0;
  TIPVersion FIPVersion;
  THttpOptions FHttpOptions;
  TProxyOptions FProxyOptions;
  TSSLOptions FSSLOptions;
  TSSHOptions FSSHOptions;
};
