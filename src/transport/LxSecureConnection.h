// Web connections: the buffered, reference-counted connection the HTTP
// client talks through (plain TCP, or TLS through our own TLS transport),
// pools of such connections keyed by their parameters, and the small types
// of the HTTP client (versions, credentials, web proxies, the URL and token
// parser).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CLRClasses.h"
#include "platform/Classes.h"
#include "platform/SyncObjs.h"
#include "transport/LxVio.h"

// Message texts of this unit.
extern const char* const SInvalidVersion;                // "Invalid version format"
extern const char* const SSecureConnectionCreated;       // "Secure connection is already created"
extern const char* const SSecureConnectionNotAvailable;  // "Secure connection is not available"
extern const char* const SSecureMaxConnectionsReached;         // "Maximum connections reached in pool"
extern const char* const SConnectionForciblyClosed;      // the peer closed while a line was read
extern const char* const SReadStringTooLarge;            // "Read string is too large to process"
extern const char* const SReadNoWaitInternalError;       // "ReadNoWait internal error"

// ---- support types

// A protocol version: Major.Minor[.Build[.Revision]]; -1 means absent.
class TGtVersion : public TPersistent {
 public:
  LX_CLASS(TGtVersion, TPersistent)
  TGtVersion() = default;
  TGtVersion(int32_t major, int32_t minor) : FMajor(major), FMinor(minor) {}

  std::string ToString() const;
  // Digits and "." only, one to three "."; raises EConvertError
  // "Invalid version format".
  void Parse(const std::string& text);

  int32_t GetMajor() const { return FMajor; }
  void SetMajor(int32_t v) { FMajor = v; }
  int32_t GetMinor() const { return FMinor; }
  void SetMinor(int32_t v) { FMinor = v; }
  int32_t GetBuild() const { return FBuild; }
  void SetBuild(int32_t v) { FBuild = v; }
  int32_t GetRevision() const { return FRevision; }
  void SetRevision(int32_t v) { FRevision = v; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  int32_t FMajor = 0;
  int32_t FMinor = 0;
  int32_t FBuild = -1;
  int32_t FRevision = -1;
};

class TGtNetworkCredential : public TPersistent {
 public:
  LX_CLASS(TGtNetworkCredential, TPersistent)
  TGtNetworkCredential() = default;
  const std::string& GetDomain() const { return FDomain; }
  void SetDomain(const std::string& v) { FDomain = v; }
  const std::string& GetPassword() const { return FPassword; }
  void SetPassword(const std::string& v) { FPassword = v; }
  const std::string& GetUserName() const { return FUserName; }
  void SetUserName(const std::string& v) { FUserName = v; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  std::string FDomain;
  std::string FPassword;
  std::string FUserName;
};

// A web proxy: an HTTP proxy (svNoSocks) or a SOCKS proxy; none while
// Address is empty.
class TGtWebProxy : public TPersistent {
 public:
  LX_CLASS(TGtWebProxy, TPersistent)
  TGtWebProxy() = default;
  const std::string& GetAddress() const { return FAddress; }
  void SetAddress(const std::string& v) { FAddress = v; }
  TGtNetworkCredential& GetCredentials() { return FCredentials; }
  const TGtNetworkCredential& GetCredentials() const { return FCredentials; }
  void SetCredentials(const TGtNetworkCredential* v) { FCredentials.Assign(v); }
  int32_t GetPort() const { return FPort; }
  void SetPort(int32_t v) { FPort = v; }
  TLxSocksVersion GetSocksVersion() const { return FSocksVersion; }
  void SetSocksVersion(TLxSocksVersion v) { FSocksVersion = v; }

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  std::string FAddress;
  TGtNetworkCredential FCredentials;
  int32_t FPort = 8080;
  TLxSocksVersion FSocksVersion = svNoSocks;
};

// The parts of a URL as TGtHttpParser::ParseURL splits them.
struct TGtUrlParts {
  std::string Scheme;      // with its ":" ("http:")
  std::string Fragment;    // with its "#"
  std::string Query;       // with its "?"
  std::string Host;        // an IPv6 literal keeps its brackets
  std::string Parameters;  // with its ";"
  std::string File;
  std::string Path;        // "/" when empty
  std::string User;
  std::string Password;
  std::string Port;        // with its ":"
};

class TGtHttpParser {
 public:
  static TGtUrlParts ParseURL(const std::string& url);
  // Name before the first ":" (the whole line and an empty value without
  // one); value the rest, trimmed.
  static void SplitHeader(const std::string& line, std::string& name, std::string& value);
  // The trimmed pieces; inner empty pieces kept, no empty piece after a
  // final separator.
  static std::vector<std::string> SplitList(const std::string& text, char separator);
  // A trimmed comma-separated item equals token, ignoring ASCII case.
  static bool ContainsToken(const std::string& token, const std::string& list);
  // Replaces (or with an empty newToken removes) the first item equal to
  // token; appends newToken when there is none.
  static std::string ReplaceToken(const std::string& list, const std::string& token, const std::string& newToken);
  // True when text holds a byte below 0x20 or 0x7F (CR and LF among them).
  static bool HasControlCharacter(const std::string& text);
  // Percent-encodes every byte but the unreserved ones of RFC 3986.
  static std::string EncodeComponent(const std::string& text);
};

// ---- buffered connections

// A buffered connection with a reference count (1 after construction).
class TLxWebHandler : public TObject {
 public:
  LX_CLASS(TLxWebHandler, TObject)
  static constexpr int32_t BufferSize = 32768;
  static constexpr int32_t MaxLineBuffer = 3276799;

  TLxWebHandler();
  TLxWebHandler(const TLxWebHandler&) = delete;
  TLxWebHandler& operator=(const TLxWebHandler&) = delete;

  void AddRef() { FRefCount.fetch_add(1); }
  // Frees the object when the last reference goes.
  void Release();
  int32_t GetRefCount() const { return FRefCount.load(); }

  // Unread bytes after at most one read when fewer than minCount are
  // buffered (timeoutMs < 0: without waiting first).
  int32_t Fill(int32_t minCount, int32_t timeoutMs);
  // Copies min(count, unread) bytes out (buffer null discards them).
  int32_t Take(uint8_t* buffer, int32_t offset, int32_t count);
  // Buffered bytes first, then one transport read.
  int32_t Read(uint8_t* buffer, int32_t offset, int32_t count);
  // One line ending with CR LF, without it; empty when not connected.
  void ReadLine(CancellationToken* token, std::string& line);
  void Write(const uint8_t* buffer, int32_t offset, int32_t count);
  void WriteLine(const std::string& text);
  // Drops every buffered byte.
  void ClearReadBuffer();
  int32_t GetBuffered() const { return FReadCount - FReadPos; }

  virtual bool GetConnected() = 0;
  [[noreturn]] virtual void RaiseConnectionClosed() = 0;
  virtual bool WaitForData(int32_t /*timeoutMs*/) { return GetBuffered() > 0; }

 protected:
  ~TLxWebHandler() override = default;
  virtual int32_t DoWrite(const uint8_t* buffer, int32_t offset, int32_t count) = 0;
  virtual int32_t DoRead(uint8_t* buffer, int32_t offset, int32_t count) = 0;

 private:
  void Compact();
  std::atomic<int32_t> FRefCount{1};
  std::vector<uint8_t> FReadBuffer;
  int32_t FReadPos = 0;
  int32_t FReadCount = 0;
};

class TGtConnectionPool;

// What a connection is opened with; also the key of its pool.
class TGtSecureConnectionParameters : public TPersistent {
 public:
  LX_CLASS(TGtSecureConnectionParameters, TPersistent)
  TGtSecureConnectionParameters() = default;
  // Equal pool keys: every field but ReadWriteTimeout and IOHandler, the
  // TLS options among them, so that a verified and an unverified link
  // are never shared.
  bool IsEqual(const TGtSecureConnectionParameters& other) const;

  TProxyOptions& GetProxyOptions() { return FProxyOptions; }
  const TProxyOptions& GetProxyOptions() const { return FProxyOptions; }
  TSSLOptions& GetSSLOptions() { return FSSLOptions; }
  const TSSLOptions& GetSSLOptions() const { return FSSLOptions; }
  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 100;
  int32_t ConnectionLifetime = 0;  // milliseconds; 0 unlimited
  std::string ConnectionGroupName;
  std::string UserAgent;
  std::string BindAddress;
  std::string Hostname;
  int32_t Port = 0;
  TIPVersion IPVersion = ivIPv4;
  int32_t ReadWriteTimeout = 15;  // seconds
  bool IsSecure = false;
  TLxIOHandler* IOHandler = nullptr;  // not owned

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  TProxyOptions FProxyOptions;
  TSSLOptions FSSLOptions;
};

// A connection over a TCP transport, or over our own TLS transport for https
// and wss (the outside I/O handler is not used for them). TLS is verified
// against the CA of the TLS options (the system's trusted certificates
// without one) and the host name, unless TrustServerCertificate or
// IgnoreServerCertificateValidity says otherwise.
class TGtSecureConnection : public TLxWebHandler {
 public:
  LX_CLASS(TGtSecureConnection, TLxWebHandler)
  TGtSecureConnection();

  // Creates the transport; raises Exception when one exists already.
  void Open(const TGtSecureConnectionParameters& parameters);
  // Connects the transport; cancelling the token closes it.
  void Connect(CancellationToken* token);
  // Runs the TLS handshake on the connected link (secure connections only).
  void SetIsSecure(bool value);
  void SetReadWriteTimeout(int32_t seconds);
  // Once only: back to the pool it came from, else the transport closes.
  void Close();
  // Once only: closes the transport, never back to a pool. Safe from
  // another thread.
  void Abort();
  bool Validate();

  bool GetConnected() override;
  // Connect ran and no Close or Abort since.
  bool GetIsConnected() const { return FConnected.load(); }
  [[noreturn]] void RaiseConnectionClosed() override;
  bool WaitForData(int32_t timeoutMs) override;

  TLxVio* GetTransport() const { return FTransport.get(); }
  TGtConnectionPool* GetPool() const { return FPool; }
  uint64_t GetConnectTick() const { return FConnectTick; }

 protected:
  ~TGtSecureConnection() override;
  int32_t DoWrite(const uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t DoRead(uint8_t* buffer, int32_t offset, int32_t count) override;

 private:
  friend class TGtConnectionPool;
  void CloseTransport();
  TCriticalSection FLock;
  std::unique_ptr<TLxVio> FTransport;
  bool FUsesTls = false;
  uint64_t FConnectTick = 0;
  int32_t FValidationStamp = 0;
  TGtConnectionPool* FPool = nullptr;  // not owned; set while out of its pool
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FClosed{false};
};

class TGtConnectionPoolManager;

// Idle connections of one parameter set and the count of those in use.
class TGtConnectionPool : public TObject {
 public:
  LX_CLASS(TGtConnectionPool, TObject)
  TGtConnectionPool(TGtConnectionPoolManager* manager, const TGtSecureConnectionParameters& parameters);
  ~TGtConnectionPool() override;

  // An idle connection or a new opened one (the caller connects it). Waits
  // while MaxPoolSize connections are out, at most the wait time-out, then
  // raises "Maximum connections reached in pool".
  TGtSecureConnection* GetConnection();
  // Keeps the connection for the next user, or destroys it.
  void ReturnConnection(TGtSecureConnection* connection);
  // One validation run over the idle connections.
  void Validate();

  const TGtSecureConnectionParameters& GetParameters() const { return FParameters; }
  int32_t GetIdleCount();
  int32_t GetInUseCount();
  std::atomic<int32_t>& RefCount() { return FRefCount; }
  void IncrementStamp() { FValidationStamp.fetch_add(1); }

 private:
  void Destroy(TGtSecureConnection* connection);
  bool LifetimeLeft(TGtSecureConnection* connection) const;
  TGtConnectionPoolManager* FManager;  // not owned
  TGtSecureConnectionParameters FParameters;
  // Guards the idle ring, the versions and the in-use count; FAvailable
  // tells waiters that the in-use count went below MaxPoolSize.
  std::mutex FMutex;
  std::condition_variable FAvailable;
  std::vector<TGtSecureConnection*> FRing;
  std::vector<int32_t> FRingVersions;
  int32_t FIdleCount = 0;
  int32_t FReadPos = 0;
  int32_t FWritePos = 0;
  int32_t FReturnVersion = 0;
  int32_t FHistory[8] = {};
  int32_t FSurplus = 0;
  std::atomic<int32_t> FValidationStamp{0};
  int32_t FInUse = 0;
  std::atomic<int32_t> FRefCount{0};
};

class TGtValidateThread;

// The pools of the process, one per distinct parameter set.
class TGtConnectionPoolManager : public TObject {
 public:
  LX_CLASS(TGtConnectionPoolManager, TObject)
  static constexpr uint32_t ValidateInterval = 30000;

  TGtConnectionPoolManager();
  ~TGtConnectionPoolManager() override;

  // A connection of the pool for parameters (created when needed).
  static TGtSecureConnection* GetConnection(const TGtSecureConnectionParameters& parameters);
  // The longest wait for a free slot, in milliseconds (30000 by default).
  static uint32_t GetWaitTimeout();
  static void SetWaitTimeout(uint32_t ms);
  // Frees the current manager with its pools (the next use makes a new one).
  static void Shutdown();

  void ValidatePools();
  int32_t PoolCount();

 private:
  TCriticalSection FLock;
  std::vector<std::unique_ptr<TGtConnectionPool>> FPools;
  std::unique_ptr<TGtValidateThread> FThread;
};

class TGtValidateThread : public TThread {
 public:
  LX_CLASS(TGtValidateThread, TThread)
  explicit TGtValidateThread(TGtConnectionPoolManager* manager);
  ~TGtValidateThread() override;
  void Stop();

 protected:
  void Execute() override;

 private:
  TGtConnectionPoolManager* FManager;  // not owned
  TEvent FWakeEvent{true, false};
};
