// The HTTP tunnel transport: every transport operation becomes HTTP requests
// to a tunnel script on a web server, which holds the TCP link to the
// database server and relays the bytes. A timer thread sends keep-alive
// requests while the link is idle; a connector thread carries the
// long-running connect request while Connect probes the script.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/SyncObjs.h"
#include "transport/LxHttp.h"
#include "transport/LxVio.h"

// Message texts of this unit.
extern const char* const SCannotEstablishConnection;  // "Cannot establish HTTP connection"
extern const char* const SInvalidHttpResponse;        // "Invalid HTTP script response on connection"
extern const char* const SInvalidScriptResponse;      // "Invalid script response. Failed to read success flag"
extern const char* const SScriptReportedError;        // "HTTP script reported error"
extern const char* const SUnknownError;               // "HTTP script unknown error: "

// Calls its callback every Interval milliseconds of idleness (the start tick
// is reset by the owner on every transfer).
class TTimerThread : public TThread {
 public:
  LX_CLASS(TTimerThread, TThread)
  static constexpr size_t StackSize = 4194304;
  TTimerThread(uint32_t intervalMs, std::function<void()> callback);
  ~TTimerThread() override;

  void ResetStart() { FStartTick.store(GetTickCount64()); }
  // Terminates and wakes the thread; joins it unless called on the thread
  // itself.
  void Stop();
  bool IsCurrentThread() const { return FThreadId.load() == CurrentThreadId(); }
  uint32_t GetInterval() const { return FInterval; }

 protected:
  void Execute() override;

 private:
  uint32_t FInterval;
  std::function<void()> FCallback;
  std::atomic<uint64_t> FStartTick{0};
  std::atomic<uint64_t> FThreadId{0};
  TEvent FWakeEvent{true, false};
};

// Runs one method on its own thread; freeing it runs the done method and
// waits for the thread.
class THttpConnector : public TThread {
 public:
  LX_CLASS(THttpConnector, TThread)
  static constexpr size_t StackSize = 4194304;
  THttpConnector(std::function<void()> run, std::function<void()> done);
  ~THttpConnector() override;

 protected:
  void Execute() override;

 private:
  std::function<void()> FRun;
  std::function<void()> FDone;
};

class TLxVioHttp : public TLxVio {
 public:
  LX_CLASS(TLxVioHttp, TLxVio)
  static constexpr int32_t WritePieceSize = 2097152;

  // The option objects are copied (null: defaults). The https requests use
  // our own TLS transport, verified against the CA of sslOptions (null or no
  // CA: the system's trusted certificates) unless the HTTP options trust
  // the server certificate; ioHandler is handed to the requests only.
  TLxVioHttp(TLxIOHandler* ioHandler, const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
             const std::string& hostname, int32_t port, TIPVersion ipVersion,
             const TSSLOptions* sslOptions = nullptr);
  ~TLxVioHttp() override;

  int32_t GetConnectionTimeout() override { return FConnectionTimeout; }
  void SetConnectionTimeout(int32_t v) override { FConnectionTimeout = v; }
  int32_t GetSendTimeout() override { return FSendTimeout; }
  void SetSendTimeout(int32_t v) override { FSendTimeout = v; }
  int32_t GetReceiveTimeout() override { return FReceiveTimeout; }
  void SetReceiveTimeout(int32_t v) override { FReceiveTimeout = v; }
  bool GetConnected() override { return !FHttpClosed.load(); }
  void Connect() override;
  void Close() override;
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override;
  // True when a reply is pending or the script says data waits; 0 asks
  // nothing; -1 asks until data waits or the link closes; a positive
  // time-out ends with False after the first wait request past it.
  bool WaitForData(int32_t timeoutMs) override;

  // Credentials over a plain http script URL are refused unless this is
  // set (initially as the HTTP options say). Set before Connect.
  void SetAllowCredentialsOverHttp(bool v);
  bool GetAllowCredentialsOverHttp() const { return FAllowCredentialsOverHttp; }

  const std::string& GetConnectionId() const { return FConnectionId; }
  const std::string& GetScriptUrl() const { return FScriptUrl; }
  const std::string& GetTestUrl() const { return FTestUrl; }
  int32_t GetRelayPort() const { return FRelayPort; }
  // Milliseconds between keep-alive requests on an idle link.
  uint32_t GetKeepAliveInterval() const { return FKeepAliveInterval; }
  bool HasPendingResponse() const { return FPendingResponse != nullptr; }

  // The keep-alive interval for a script period (seconds) and a receive
  // time-out (seconds), in milliseconds.
  static uint32_t KeepAliveIntervalFor(int32_t periodSeconds, int32_t receiveTimeout);

 private:
  std::unique_ptr<TLxHttpWebRequest> NewRequest(const std::string& url, TGtRequestMethod method);
  std::unique_ptr<TLxHttpWebResponse> DoRequest(const std::string& url, char letter, int32_t timeout,
                                                bool checkPending);
  void CheckPendingError();
  // Reads the status; raises (after closing) unless it is "OK:".
  void CheckReply(TLxHttpWebResponse& response);
  void ParseTestReply(TLxHttpWebResponse& response);
  void ConnectorRun();
  void KeepAliveTick();
  void ResetTimer();
  void StopTimer();
  bool OnTimerThread();
  static int32_t ReadUpTo(TLxHttpWebResponse& response, uint8_t* buffer, int32_t count);
  std::string ActionUrl(char letter) const;

  TLxIOHandler* FIOHandler;  // not owned
  THttpOptions FHttpOptions;
  TProxyOptions FProxyOptions;
  TSSLOptions FSSLOptions;
  std::string FHostname;
  int32_t FPort;
  std::string FConnectionId;
  std::string FScriptUrl;
  std::string FTestUrl;
  std::string FConnectUrl;
  std::atomic<int32_t> FRelayPort{0};
  std::atomic<bool> FHttpClosed{true};
  std::unique_ptr<TLxHttpWebRequest> FConnectRequest;
  std::unique_ptr<TLxHttpWebResponse> FPendingResponse;
  int32_t FConnectionTimeout = 30;
  int32_t FSendTimeout = 0;
  int32_t FReceiveTimeout = 30;
  uint32_t FKeepAliveInterval = 0;
  bool FAllowCredentialsOverHttp = false;
  TCriticalSection FPendingLock;  // guards FPendingError
  std::exception_ptr FPendingError;
  TIPVersion FIPVersion;
  std::unique_ptr<TEvent> FConnectEvent;
  std::mutex FTimerLock;  // guards FTimer and FRetiredTimer (never held while joining)
  std::unique_ptr<TTimerThread> FTimer;
  // A timer that closed the link from its own thread, freed later.
  std::unique_ptr<TTimerThread> FRetiredTimer;
};
