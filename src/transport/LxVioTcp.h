// The TCP transport: resolves the host for IPv4, IPv6 or both, connects
// within the connection time-out, sets the socket options, sends and
// receives, and runs the SOCKS4, SOCKS5 or HTTP CONNECT handshake when a
// proxy is configured.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Sockets.h"
#include "transport/LxVioSocket.h"

// Message texts of this unit.
extern const char* const SUnknownSocketError;      // "Unknown socket error"
extern const char* const SUnknownHost;             // host, code, code
extern const char* const SCannotCreateSocket;      // text, code, code
extern const char* const SSocketAborted;           // "Socket was aborted"
extern const char* const SCannotBind;              // host, text, code, code
extern const char* const SCannotConnect;           // host, text, code, code
extern const char* const SConnectionTimeout;       // host
extern const char* const SConnectInterrupted;      // host: the thread's wait check ended the connect
extern const char* const SErrorOnRetrievingOptions;  // text, code, code
extern const char* const SErrorOnDataReading;      // text, code, code
extern const char* const SErrorOnDataWriting;      // text, code, code
extern const char* const SInvalidDataWriting;      // "... Invalid socket"
extern const char* const SInvalidPort;             // port
extern const char* const SSocksAccessDenided;      // "Socks access denided"
extern const char* const SUnknownSocksAddressType; // "Unknown Socks address type"
extern const char* const SSocksResponseTooLarge;   // "Socks response is too large"
extern const char* const SHttpResponseTooLarge;    // "HTTP response is too large"
extern const char* const SUnknownHttpVersion;      // "Unknown HTTP version: "
extern const char* const SHttpError;               // "HTTP error: "
extern const char* const SProxyClosed;             // the proxy ended the handshake
extern const char* const SProxyFieldTooLong;       // field name
extern const char* const SProxyInvalidCharacter;   // field name

class TLxVioTcp : public TLxVioSocket {
 public:
  LX_CLASS(TLxVioTcp, TLxVioSocket)
  // Keep-alive probes start after 15 s of silence and repeat every second.
  static constexpr int32_t KeepAliveIdleSeconds = 15;
  static constexpr int32_t KeepAliveIntervalSeconds = 1;

  // proxyOptions (copied; null: no proxy) and userAgent serve the proxy
  // handshakes.
  TLxVioTcp(const TProxyOptions* proxyOptions, const std::string& userAgent, const std::string& hostname,
            int32_t port, TIPVersion ipVersion);
  TLxVioTcp(const std::string& hostname, int32_t port, TIPVersion ipVersion = ivIPv4)
      : TLxVioTcp(nullptr, std::string(), hostname, port, ipVersion) {}
  ~TLxVioTcp() override;

  // Connects (to the proxy when one is configured) within the connection
  // time-out, trying every resolved address; False with the error text and
  // code set on failure. A positive connection time-out bounds the whole
  // connect; 0 or less waits as long as the system does. Close from another
  // thread stops a connect in progress.
  bool TryConnect() override;
  // TryConnect, then the proxy handshake; raises SocketException.
  void Connect() override;
  void Close() override;
  // Binds to the bind address and Port (server mode); raises on failure. A
  // following Connect goes out from the bound socket.
  bool TryBind();
  void Bind();
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t Write(const uint8_t* buffer, int32_t offset, int32_t count) override;
  // Bytes waiting in the socket (not counting the read-ahead buffer).
  int32_t GetAvailable() override;
  void CloseSocket() override;

  // The proxy handshakes; they raise SocketException.
  void Socks4Connect();
  void Socks5Connect();
  void HttpProxyConnect();

  TProxyOptions& GetProxyOptions() { return FProxyOptions; }
  const std::string& GetUserAgent() const { return FUserAgent; }
  void SetUserAgent(const std::string& value) { FUserAgent = value; }
  // The address the socket was connected or bound to (null when none).
  const TSocketAddress* GetPeerAddress() const { return FPeerAddress.get(); }

  // Resolves host for the IP version; 0 or the resolver's error code.
  static int32_t ResolveAddress(const std::string& host, TIPVersion ipVersion, std::vector<TSocketAddress>& list);
  // Not empty, only ASCII letters, digits, "%", "/" and ":", with a ":".
  static bool IsIPv6Literal(const std::string& host);

 protected:
  // The addresses to try for the connect target; ResolveAddress with the
  // transport's IP version.
  virtual int32_t ResolveTarget(const std::string& host, std::vector<TSocketAddress>& list);

 private:
  // boundFamily: the family of the socket Bind left (afUnspecified: none).
  bool ConnectSocket(const std::string& host, int32_t port, int64_t deadlineTick, TAddressFamily boundFamily);
  void ApplySocketOptions();
  // A handshake read or write that moved fewer bytes than needed.
  [[noreturn]] void RaiseTooShort();
  void SendHandshake(const std::vector<uint8_t>& request);
  int32_t ReadHandshake(std::vector<uint8_t>& buffer, int32_t offset, int32_t count);
  void CheckTargetPort();

  std::string FUserAgent;
  TProxyOptions FProxyOptions;
  std::unique_ptr<TSocketAddress> FPeerAddress;
  bool FClientMode = true;
  // The socket was bound by TryBind and not connected since.
  bool FBound = false;
};
