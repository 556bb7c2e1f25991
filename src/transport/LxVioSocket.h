// A transport over one socket: the handle, its time-outs and buffer sizes,
// and the wait for incoming data.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Sockets.h"
#include "transport/LxVio.h"

// Message texts of this unit.
extern const char* const SSocketError;             // "Socket error"
extern const char* const SSocketNotConnected;      // "Socket not connected"
extern const char* const SErrorOnDataWaiting;      // text, code, code
extern const char* const SCannotChangeHost;        // "Cannot change host for the active connection"

class TLxVioSocket : public TLxVio {
 public:
  LX_CLASS(TLxVioSocket, TLxVio)
  static constexpr int32_t DefaultBufferSize = 8192;
  static constexpr int32_t DefaultReceiveTimeout = 30;

  TLxVioSocket(const std::string& hostname, int32_t port, TIPVersion ipVersion);
  ~TLxVioSocket() override;

  int32_t GetConnectionTimeout() override { return FConnectionTimeout; }
  void SetConnectionTimeout(int32_t value) override { FConnectionTimeout = value; }
  int32_t GetSendTimeout() override { return FSendTimeout; }
  void SetSendTimeout(int32_t value) override;
  int32_t GetReceiveTimeout() override { return FReceiveTimeout; }
  void SetReceiveTimeout(int32_t value) override;
  int32_t GetSendBufferSize() const { return FSendBufferSize; }
  void SetSendBufferSize(int32_t value);
  int32_t GetReceiveBufferSize() const { return FReceiveBufferSize; }
  void SetReceiveBufferSize(int32_t value);
  bool GetConnected() override { return FSocket.load() != -1; }
  void Shutdown() override;
  void DoClose() override { CloseSocket(); }
  // Waits up to timeoutMs milliseconds (< 0: no limit) for data, the end of
  // the stream or an error; False also when Close ends the wait.
  bool WaitForData(int32_t timeoutMs) override;

  // Marks the link aborted (a connect in progress stops) and closes the
  // socket. Safe from another thread.
  virtual void CloseSocket();
  int GetSocket() const { return FSocket.load(); }

  const std::string& GetBindAddress() const { return FBindAddress; }
  // Raises SocketException while connected.
  void SetBindAddress(const std::string& value);
  const std::string& GetHostname() const { return FHostname; }
  void SetHostname(const std::string& value) { FHostname = value; }
  int32_t GetPort() const { return FPort; }
  void SetPort(int32_t value) { FPort = value; }
  TIPVersion GetIPVersion() const { return FIPVersion; }
  void SetIPVersion(TIPVersion value) { FIPVersion = value; }

 protected:
  // Raises EOSError for a failed option call (rc = errno).
  static void CheckOption(int32_t rc);
  // Gives the socket fd the receive time-out of one step of a wait check
  // (stepped), or FReceiveTimeout again; an option call only when it
  // changes.
  void UseReceiveStep(int fd, bool stepped);

  // Holds the socket handle for one read or write: the handle is taken under
  // the socket lock, and a CloseSocket meanwhile (from another thread) shuts
  // the socket down at once but leaves closing the descriptor to the last
  // holder, so that no call reaches a descriptor the system has reused.
  class TSocketUse {
   public:
    explicit TSocketUse(TLxVioSocket& owner);
    ~TSocketUse();
    TSocketUse(const TSocketUse&) = delete;
    TSocketUse& operator=(const TSocketUse&) = delete;
    // -1 when the link was not connected.
    int Get() const { return FFd; }

   private:
    TLxVioSocket& FOwner;
    int FFd;
  };

  std::string FBindAddress;
  std::string FHostname;
  int32_t FPort;
  int32_t FConnectionTimeout = 0;
  int32_t FSendTimeout = 0;
  int32_t FReceiveTimeout = DefaultReceiveTimeout;
  int32_t FSendBufferSize = DefaultBufferSize;
  int32_t FReceiveBufferSize = DefaultBufferSize;
  TIPVersion FIPVersion;
  TCriticalSection FSocketLock;
  std::atomic<int> FSocket{-1};
  std::atomic<bool> FAborted{false};
  // The socket's receive time-out is one step of a wait check (a thread
  // with a check reads; UseReceiveStep), not FReceiveTimeout.
  std::atomic<bool> FReceiveStepped{false};
  // Ends waits on the socket when the link is closed or aborted.
  TSocketWakeup FWakeup;

 private:
  // Under FSocketLock: the holders of a TSocketUse, and the descriptors
  // closed while one was held, which the last holder closes.
  int32_t FSocketUsers = 0;
  std::vector<int> FClosePending;
};
