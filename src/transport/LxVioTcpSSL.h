// The TLS transport: a TCP link (through a proxy when one is configured) that
// SetIsSecure switches to TLS on the same socket, after the server accepted
// the protocol's TLS request. From then on reads and writes go through
// OpenSSL, which is loaded at run time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/OpenSsl.h"
#include "transport/LxVioTcp.h"

// Message texts of this unit.
extern const char* const SSslHandshakeFailed;     // r, e, r
extern const char* const SSslCannotLoadCA;        // file or folder, reason
extern const char* const SSslNoSystemStore;       // reason
extern const char* const SSslCannotLoadCert;      // file, reason
extern const char* const SSslCannotLoadKey;       // file, reason
extern const char* const SSslKeyMismatch;         // key file, certificate file, reason
extern const char* const SSslCipherRejected;      // list, reason
extern const char* const SSslCannotVerifyHost;    // host, reason
extern const char* const SSslPlaintextInjected;   // count
extern const char* const SSslNoPeerCertificate;   // "SSL_get_peer_certificate failure"

// How the server's certificate is checked.
enum TSSLVerifyMode {
  // The chain is verified when a CA file or folder is named; otherwise the
  // link is encrypted only.
  vmDefault,
  // The chain must verify: against the CA file or folder when one is named,
  // else against the system's trusted certificates.
  vmVerifyCA,
  // As vmVerifyCA, and the certificate must name the host (or IP address)
  // given by SetVerifyHost, by default the host connected to.
  vmVerifyFull,
};

class TLxVioTcpSSL : public TLxVioTcp {
 public:
  LX_CLASS(TLxVioTcpSSL, TLxVioTcp)
  // A direct link. Loads OpenSSL (raises EOSError when it cannot). KeyFile
  // empty: the key is read from CertFile; CertFile empty: no client
  // certificate; CipherList empty: the library's default.
  TLxVioTcpSSL(const std::string& hostname, int32_t port, const std::string& keyFile, const std::string& certFile,
               const std::string& caFile, const std::string& caPath, const std::string& cipherList,
               TIPVersion ipVersion);
  // A link through the proxy of proxyOptions (null: direct) with the files,
  // cipher list and verification of sslOptions (CA, Cert, Key, Cipher;
  // VerifyServerCertificate asks for vmVerifyCA, and with a ServerName for
  // vmVerifyFull against that name). A ServerName is also the name sent to
  // the server (SNI). Every "\" of the file names becomes "/".
  TLxVioTcpSSL(const TProxyOptions* proxyOptions, const TSSLOptions* sslOptions, const std::string& hostname,
               int32_t port, TIPVersion ipVersion);
  ~TLxVioTcpSSL() override;

  // Runs the TLS client handshake on the connected socket (value must be
  // True). Sends the server name (SNI) unless it is an IP address, and checks
  // the certificate as the verification mode says. Raises SocketException
  // naming the cause and closes the link when a file cannot be loaded, the
  // cipher list is rejected, bytes the server sent in plain wait unread, or
  // the handshake fails.
  void SetIsSecure(bool value);
  bool GetSecure() const { return FSecure; }
  // The server's certificate (the link must be secure).
  TX509Ptr GetPeerCertificate();
  // The negotiated protocol ("TLSv1.3") and cipher; empty while not secure.
  std::string GetProtocolVersion();
  std::string GetCipherName();

  TSSLVerifyMode GetVerifyMode() const { return FVerifyMode; }
  void SetVerifyMode(TSSLVerifyMode value) { FVerifyMode = value; }
  // The name checked by vmVerifyFull; empty: the server name.
  const std::string& GetVerifyHost() const { return FVerifyHost; }
  void SetVerifyHost(const std::string& value) { FVerifyHost = value; }
  // The name of the server the session is for, sent in the handshake (SNI);
  // empty: the host connected to. Through an HTTP proxy the link goes to
  // the proxy while the session is the origin's.
  const std::string& GetServerName() const { return FServerName; }
  void SetServerName(const std::string& value) { FServerName = value; }
  const std::string& GetKeyFile() const { return FKeyFile; }
  const std::string& GetCertFile() const { return FCertFile; }
  const std::string& GetCAFile() const { return FCAFile; }
  const std::string& GetCAPath() const { return FCAPath; }
  const std::string& GetCipherList() const { return FCipherList; }
  const TOpenSslApi& GetApi() const { return *FApi; }

  // A new connect starts in plain again.
  bool TryConnect() override;
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override;
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override;
  // Also True while decrypted bytes wait inside the TLS connection.
  bool WaitForData(int32_t timeoutMs) override;
  int32_t GetAvailable() override;

  // True for an IPv4 or IPv6 address literal (an IPv6 one may carry a zone
  // after "%" and be enclosed in brackets).
  static bool IsIPAddress(const std::string& host);

 private:
  void SetUpContext();
  void Handshake();
  // Closes the link and raises SocketException with message.
  [[noreturn]] void Abort(const std::string& message, int32_t code = 0);
  // Records a failed TLS read or write (format: SErrorOnDataReading or
  // SErrorOnDataWriting). Answers whether the call may be repeated.
  bool RecordFailure(const char* format, int result, int sysError);
  std::string TargetHost() const;

  const TOpenSslApi* FApi;
  bool FSecure = false;
  std::string FKeyFile;
  std::string FCertFile;
  std::string FCAFile;
  std::string FCAPath;
  std::string FCipherList;
  TSSLVerifyMode FVerifyMode = vmDefault;
  std::string FVerifyHost;
  std::string FServerName;
  TSslCtxPtr FContext;
  TSslPtr FSsl;
};
