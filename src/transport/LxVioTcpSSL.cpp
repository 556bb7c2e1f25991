/*
 * Runs a TLS client session on the socket of a connected TCP link. SetIsSecure makes the switch:
 * it refuses plain bytes still unread, builds the context from the files, cipher list and
 * verification mode, runs the handshake and sets FSecure last. Until then reads and writes take
 * the plain TCP path. A failure during the switch goes through Abort, which drops the session,
 * closes the link and raises. Later read and write failures are recorded by RecordFailure in
 * FErrorCode and FErrorText, and the call returns 0.
 */
#include "transport/LxVioTcpSSL.h"

#include <cerrno>

#include "core/LxTypes.h"
#include "platform/Sockets.h"
#include "platform/WaitCheck.h"

// Takes r, e, r: the handshake result fills the first and the last place. A failure before the
// first SSL_do_handshake passes -1, 0, -1.
const char* const SSslHandshakeFailed = "SSL_do_handshake = %d\r\nSSL_get_error(..., r2) = %d\r\nr2 = %d";
const char* const SSslCannotLoadCA = "Cannot load the trusted certificates from '%s': %s";
const char* const SSslNoSystemStore = "Cannot load the system's trusted certificates: %s";
const char* const SSslCannotLoadCert = "Cannot load the client certificate file '%s': %s";
const char* const SSslCannotLoadKey = "Cannot load the client private key file '%s': %s";
const char* const SSslKeyMismatch = "The client private key '%s' does not match the certificate '%s': %s";
const char* const SSslCipherRejected = "The cipher list '%s' was rejected: %s";
const char* const SSslCannotVerifyHost = "Cannot set up the check of the server name '%s': %s";
const char* const SSslPlaintextInjected =
    "%d unencrypted bytes arrived before the TLS handshake; the connection is closed";
const char* const SSslNoPeerCertificate = "SSL_get_peer_certificate failure";

namespace {

// Works on its own copy, so the caller's option keeps its text: "C:\certs\ca.pem" gives
// "C:/certs/ca.pem".
std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// An address literal without brackets and zone.
std::string BareAddress(std::string host) {
  // Brackets must go before the zone: "[fe80::1%eth0]" becomes "fe80::1%eth0", then "fe80::1".
  // Cutting at "%" first would take the closing bracket too and leave the opening one in place.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (size_t pct = host.find('%'); pct != std::string::npos) host.erase(pct);
  return host;
}

// Encrypted private keys are not asked for on the terminal: they fail to load.
int NoPassword(char*, int, int, void*) { return 0; }

// OpenSSL takes null as "not given" for the CA file or folder; an empty string would count as a
// name.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

// File names are used as given here, without the slash conversion. The mode stays vmDefault, so
// verification starts only when a CA file or folder is named or SetVerifyMode is called.
TLxVioTcpSSL::TLxVioTcpSSL(const std::string& hostname, int32_t port, const std::string& keyFile,
                           const std::string& certFile, const std::string& caFile, const std::string& caPath,
                           const std::string& cipherList, TIPVersion ipVersion)
    : TLxVioTcp(nullptr, std::string(), hostname, port, ipVersion),
      FApi(&LoadOpenSsl()),
      FKeyFile(keyFile),
      FCertFile(certFile),
      FCAFile(caFile),
      FCAPath(caPath),
      FCipherList(cipherList) {}

TLxVioTcpSSL::TLxVioTcpSSL(const TProxyOptions* proxyOptions, const TSSLOptions* sslOptions,
                           const std::string& hostname, int32_t port, TIPVersion ipVersion)
    : TLxVioTcp(proxyOptions, std::string(), hostname, port, ipVersion), FApi(&LoadOpenSsl()) {
  if (!sslOptions) return;
  FKeyFile = Slashes(sslOptions->GetKey());
  FCertFile = Slashes(sslOptions->GetCert());
  FCAFile = Slashes(sslOptions->GetCA());
  FCipherList = sslOptions->GetCipher();
  FServerName = sslOptions->GetServerName();
  if (sslOptions->GetVerifyServerCertificate()) {
    // A server name decides how strict the check is: "db1" gives vmVerifyFull against "db1", an
    // empty one gives vmVerifyCA, which checks the chain but no name.
    FVerifyMode = sslOptions->GetServerName().empty() ? vmVerifyCA : vmVerifyFull;
    FVerifyHost = sslOptions->GetServerName();
  }
}

TLxVioTcpSSL::~TLxVioTcpSSL() {
  // Must be the variant that does not throw: an exception leaving a destructor ends the program.
  CloseNoThrow();
  FSsl.reset();
  FContext.reset();
}

bool TLxVioTcpSSL::IsIPAddress(const std::string& host) {
  std::string bare = BareAddress(host);
  uint8_t bytes[16];
  return ParseIPv4Literal(bare, bytes) || ParseIPv6Literal(bare, bytes);
}

// Names the server for SNI, and for vmVerifyFull when no verify host is set. FServerName wins over
// the host connected to, because through a proxy the two can differ.
std::string TLxVioTcpSSL::TargetHost() const {
  if (!FServerName.empty()) return FServerName;
  return FHostname.empty() ? std::string("localhost") : FHostname;
}

// The exception is built from the arguments rather than the fields, so it keeps its text and code
// whatever Close does to them. Callers that fail without a system error leave code at 0.
void TLxVioTcpSSL::Abort(const std::string& message, int32_t code) {
  FSecure = false;
  FSsl.reset();
  FContext.reset();
  FErrorText = message;
  FErrorCode = code;
  Close();
  throw SocketException(message, code);
}

bool TLxVioTcpSSL::TryConnect() {
  // FSecure chooses the path of reads and writes, so it must fall before a new socket exists;
  // otherwise the new link would be read through the old session.
  FSecure = false;
  FSsl.reset();
  FContext.reset();
  return TLxVioTcp::TryConnect();
}

void TLxVioTcpSSL::SetUpContext() {
  const TOpenSslApi& api = *FApi;
  // OpenSSL queues errors per thread. Emptying the queue keeps older entries out of the messages
  // built below.
  api.ERR_clear_error();
  FContext = MakeSslCtxPtr(api, api.SSL_CTX_new(api.TLS_client_method()));
  if (!FContext) Abort("SSL_CTX_new failure: " + OpenSslErrorText(api));
  ssl_ctx_st* ctx = FContext.get();
  api.SSL_CTX_ctrl(ctx, sslCtrlMode, sslModeAutoRetry, nullptr);
  api.SSL_CTX_set_default_passwd_cb(ctx, &NoPassword);

  std::string ciphers = TrimBlanks(FCipherList);
  // A list of blanks counts as empty and keeps the library's default. In OpenSSL this call governs
  // the suites up to TLS 1.2; those of TLS 1.3 are set elsewhere.
  if (!ciphers.empty() && api.SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1)
    Abort(Format(SSslCipherRejected, ciphers, OpenSslErrorText(api)));

  // Naming a CA file or folder turns verification on in every mode. Only vmDefault with neither
  // named leaves verify false.
  bool namedTrust = !FCAFile.empty() || !FCAPath.empty();
  bool verify = namedTrust || FVerifyMode != vmDefault;
  // No callback: the library's verification result stands.
  api.SSL_CTX_set_verify(ctx, verify ? sslVerifyPeer : sslVerifyNone, nullptr);

  // The certificate is loaded first, then the key, so that the last call can compare the pair.
  // With no key file, one PEM file must hold both. A key file without a certificate file is not
  // read.
  if (!FCertFile.empty()) {
    if (api.SSL_CTX_use_certificate_chain_file(ctx, FCertFile.c_str()) != 1)
      Abort(Format(SSslCannotLoadCert, FCertFile, OpenSslErrorText(api)));
    const std::string& key = FKeyFile.empty() ? FCertFile : FKeyFile;
    if (api.SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), sslFiletypePem) != 1)
      Abort(Format(SSslCannotLoadKey, key, OpenSslErrorText(api)));
    if (api.SSL_CTX_check_private_key(ctx) != 1)
      Abort(Format(SSslKeyMismatch, key, FCertFile, OpenSslErrorText(api)));
  }

  if (namedTrust) {
    if (api.SSL_CTX_load_verify_locations(ctx, OrNull(FCAFile), OrNull(FCAPath)) != 1)
      Abort(Format(SSslCannotLoadCA, FCAFile.empty() ? FCAPath : FCAFile, OpenSslErrorText(api)));
  } else if (verify) {
    if (api.SSL_CTX_set_default_verify_paths(ctx) != 1)
      Abort(Format(SSslNoSystemStore, OpenSslErrorText(api)));
  }
}

// Prepares the session, then repeats SSL_do_handshake until it succeeds or fails for good. The
// server name and the name check must be set before the first call, as the handshake itself sends
// the one and applies the other.
void TLxVioTcpSSL::Handshake() {
  const TOpenSslApi& api = *FApi;
  FSsl = MakeSslPtr(api, api.SSL_new(FContext.get()));
  if (!FSsl) Abort("SSL_new failure: " + OpenSslErrorText(api));
  ssl_st* ssl = FSsl.get();
  if (api.SSL_set_fd(ssl, FSocket.load()) != 1) Abort("SSL_set_fd failure: " + OpenSslErrorText(api));
  api.SSL_set_connect_state(ssl);

  std::string host = TargetHost();
  // SNI carries DNS names only, so an address literal is not sent.
  if (!IsIPAddress(host) &&
      api.SSL_ctrl(ssl, sslCtrlSetTlsextHostname, tlsextNametypeHostName, const_cast<char*>(host.c_str())) != 1)
    Abort(Format(SSslCannotVerifyHost, host, OpenSslErrorText(api)));
  if (FVerifyMode == vmVerifyFull) {
    std::string name = FVerifyHost.empty() ? host : FVerifyHost;
    X509_VERIFY_PARAM_st* param = api.SSL_get0_param(ssl);
    int ok;
    // Addresses and names are matched against different certificate entries, hence two calls. The
    // address goes in bare, without brackets or zone.
    if (IsIPAddress(name)) {
      ok = api.X509_VERIFY_PARAM_set1_ip_asc(param, BareAddress(name).c_str());
    } else {
      // Refuses a wildcard that covers only part of a label, such as "db*"; one that stands for a
      // whole label can still match.
      api.X509_VERIFY_PARAM_set_hostflags(param, x509CheckFlagNoPartialWildcards);
      ok = api.X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    if (ok != 1) Abort(Format(SSslCannotVerifyHost, name, OpenSslErrorText(api)));
  }

  // SSL_get_error looks at the error queue too, so a stale entry could make a mere wait look like
  // a failure.
  api.ERR_clear_error();
  int r;
  int sysError;
  int e;
  // A thread with a wait check (WaitCheck.h) runs the handshake without
  // blocking, each wait for the server in steps within the receive time-out;
  // otherwise the socket's own time-outs bound the blocking handshake.
  const int fd = FSocket.load();
  // The library reads the socket itself: with its own receive time-out.
  UseReceiveStep(fd, false);
  const bool stepped = WaitCheckInstalled();
  if (stepped) {
    if (int32_t rc = SocketSetBlocking(fd, false)) Abort(Format(SSslHandshakeFailed, -1, 0, -1), rc);
  }
  for (;;) {
    {
      TSigPipeGuard noSigPipe;
      // Cleared so that a value found afterwards comes from this call, and copied at once, before
      // the guard's end or another library call can change it.
      errno = 0;
      r = api.SSL_do_handshake(ssl);
      sysError = errno;
    }
    if (r == 1) {
      // Blocking mode must return: RecordFailure reads EAGAIN as an expired time-out, which would
      // be wrong on a non-blocking socket.
      if (stepped) SocketSetBlocking(fd, true);
      return;
    }
    e = api.SSL_get_error(ssl, r);
    if (!stepped || (e != sslErrorWantRead && e != sslErrorWantWrite)) break;
    // Seconds become milliseconds, 30 giving 30000. The cast comes first because 32 bits would
    // overflow from 2147484 seconds on. The limit holds for each wait, not for the whole
    // handshake.
    const int64_t timeoutMs = FReceiveTimeout > 0 ? static_cast<int64_t>(FReceiveTimeout) * 1000 : -1;
    bool ready = false;
    int32_t rc = e == sslErrorWantRead ? SocketWaitReadable(fd, timeoutMs, &FWakeup, ready)
                                       : SocketWaitWritable(fd, timeoutMs, &FWakeup, ready);
    if (rc == 0 && ready) continue;
    // EINTR: the check ended the wait; else the time-out, or a close.
    sysError = rc != 0 ? rc : (FSocket.load() == -1 ? ECONNABORTED : EAGAIN);
    break;
  }
  if (stepped) SocketSetBlocking(fd, true);
  std::string message = Format(SSslHandshakeFailed, r, e, r);
  std::string reason = OpenSslErrorText(api);
  if (!reason.empty()) message += "\r\n" + reason;
  // Read before Abort, which frees the session behind ssl.
  long verifyResult = api.SSL_get_verify_result(ssl);
  if (verifyResult != x509VOk)
    message += Format("\r\nCertificate verification failed: %s", std::string(api.X509_verify_cert_error_string(verifyResult)));
  if (sysError != 0 && (e == sslErrorSyscall || e == sslErrorWantRead || e == sslErrorWantWrite))
    message += "\r\n" + SocketErrorMessage(sysError);
  else if (e == sslErrorSyscall && reason.empty())
    message += "\r\nThe server closed the connection during the handshake";
  Abort(message, sysError != 0 ? sysError : EPROTO);
}

void TLxVioTcpSSL::SetIsSecure(bool value) {
  LX_ASSERT(value, "SetIsSecure(False) is not supported");
  LX_ASSERT(FSocket.load() != -1, SSocketNotConnected);
  LX_ASSERT(!FSecure, "The link is already secure");
  // Anything already received came in plain, from whoever sits on the link;
  // reading it later as if TLS had protected it would let it pass as the
  // server's words.
  if (int32_t pending = GetReadAheadCount(); pending > 0) {
    // pending was copied before this reset, so the message still tells the real count.
    FReadAheadCount = FReadAheadPos = 0;
    Abort(Format(SSslPlaintextInjected, pending), EPROTO);
  }
  SetUpContext();
  Handshake();
  // Set last, so that an exception from either step above leaves the link marked as not secure.
  FSecure = true;
}

TX509Ptr TLxVioTcpSSL::GetPeerCertificate() {
  LX_ASSERT(FSecure && FSsl, SSslNoPeerCertificate);
  // get1 hands over a reference of its own, so the certificate stays valid after the session is
  // gone.
  TX509Ptr cert = MakeX509Ptr(*FApi, FApi->SSL_get1_peer_certificate(FSsl.get()));
  LX_ASSERT(cert != nullptr, SSslNoPeerCertificate);
  return cert;
}

std::string TLxVioTcpSSL::GetProtocolVersion() {
  if (!FSecure || !FSsl) return std::string();
  const char* v = FApi->SSL_get_version(FSsl.get());
  return v ? v : "";
}

std::string TLxVioTcpSSL::GetCipherName() {
  if (!FSecure || !FSsl) return std::string();
  const ssl_cipher_st* c = FApi->SSL_get_current_cipher(FSsl.get());
  const char* n = c ? FApi->SSL_CIPHER_get_name(c) : nullptr;
  return n ? n : "";
}

// Has three outcomes: True to repeat the call, False with FErrorCode still 0 for a clean end,
// False with a code for a failure. Callers must therefore zero FErrorCode first.
bool TLxVioTcpSSL::RecordFailure(const char* format, int result, int sysError) {
  const TOpenSslApi& api = *FApi;
  int e = api.SSL_get_error(FSsl.get(), result);
  if (e == sslErrorZeroReturn) {
    // The server closed the TLS session cleanly: the end of the stream.
    api.ERR_clear_error();
    return false;
  }
  if (e == sslErrorWantRead || e == sslErrorWantWrite) {
    if (sysError != EAGAIN && sysError != EWOULDBLOCK) return true;  // the library asks to repeat the call
    // The socket's time-out expired: one failure, as on a plain link.
    FErrorCode = sysError;
    FErrorText = Format(format, SocketErrorMessage(sysError), sysError, sysError);
    return false;
  }
  // The cause is looked for in the OpenSSL queue first, then in errno, then in a general text, so
  // the message is never without one.
  std::string reason = OpenSslErrorText(api);
  if (reason.empty() && sysError != 0) reason = SocketErrorMessage(sysError);
  if (reason.empty()) reason = e == sslErrorSyscall ? "The connection was closed without a TLS close notification"
                                                    : Format("SSL_get_error = %d", e);
  int32_t code = sysError != 0 ? sysError : EPROTO;
  FErrorCode = code;
  FErrorText = Format(format, reason, code, code);
  return false;
}

// A result of 0 has two meanings: with FErrorCode 0 the stream ended or nothing was asked for,
// with a code set the read failed.
int32_t TLxVioTcpSSL::ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) {
  if (!FSecure) return TLxVioTcp::ReadNoWait(buffer, offset, count);
  // The descriptor under the session stays open while it works.
  TSocketUse use(*this);
  if (use.Get() == -1) throw SocketException(SSocketNotConnected);
  FErrorText.clear();
  FErrorCode = 0;
  if (count <= 0) return 0;
  UseReceiveStep(use.Get(), false);
  // A thread with a wait check waits for the next record in steps
  // (WaitCheck.h), within the receive time-out; the record itself is read
  // at once.
  if (WaitCheckInstalled() && FApi->SSL_pending(FSsl.get()) == 0) {
    // Reached only when the session holds no decrypted bytes. Waiting on the socket while some are
    // held could last until the time-out although data is there.
    bool readable = false;
    int32_t rc = SocketWaitReadable(use.Get(), FReceiveTimeout > 0 ? static_cast<int64_t>(FReceiveTimeout) * 1000 : -1,
                                    &FWakeup, readable);
    if (rc == 0 && !readable && FSocket.load() != -1) rc = EAGAIN;  // the receive time-out
    if (rc != 0) {
      FErrorCode = rc;
      FErrorText = Format(SErrorOnDataReading, SocketErrorMessage(rc), rc, rc);
      return 0;
    }
  }
  // Repeats only when the library asks for it. The limit of ten keeps a link that never delivers
  // data from looping forever; after it the read fails with EAGAIN.
  for (int attempt = 0; attempt < 10; ++attempt) {
    FApi->ERR_clear_error();
    int n;
    int sysError;
    {
      TSigPipeGuard noSigPipe;  // reading may answer the peer (alerts, key updates)
      errno = 0;
      n = FApi->SSL_read(FSsl.get(), buffer + offset, count);
      sysError = errno;
    }
    if (n > 0) return n;
    if (!RecordFailure(SErrorOnDataReading, n, sysError)) return 0;
  }
  FErrorCode = EAGAIN;
  FErrorText = Format(SErrorOnDataReading, SocketErrorMessage(EAGAIN), EAGAIN, EAGAIN);
  return 0;
}

int32_t TLxVioTcpSSL::WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) {
  if (!FSecure) return TLxVioTcp::WriteNoWait(buffer, offset, count);
  // The descriptor under the session stays open while it works.
  TSocketUse use(*this);
  if (use.Get() == -1) throw SocketException(SSocketNotConnected);
  FErrorText.clear();
  FErrorCode = 0;
  if (count <= 0) return 0;
  // A write may read (a key update): with the socket's own receive time-out.
  UseReceiveStep(use.Get(), false);
  for (int attempt = 0; attempt < 10; ++attempt) {
    FApi->ERR_clear_error();
    int n;
    int sysError;
    {
      TSigPipeGuard noSigPipe;
      errno = 0;
      // Each repeat passes the same buffer and count, as OpenSSL requires when a write is retried.
      n = FApi->SSL_write(FSsl.get(), buffer + offset, count);
      sysError = errno;
    }
    if (n > 0) return n;
    if (!RecordFailure(SErrorOnDataWriting, n, sysError)) {
      // A write that ends without a reason still is a failure, not a pause.
      if (FErrorCode == 0) {
        // RecordFailure leaves the code at 0 when the server closed the session cleanly. That is a
        // normal end for a read, but here the bytes were not sent.
        FErrorCode = EPIPE;
        FErrorText = Format(SErrorOnDataWriting, SocketErrorMessage(EPIPE), EPIPE, EPIPE);
      }
      return 0;
    }
  }
  FErrorCode = EAGAIN;
  FErrorText = Format(SErrorOnDataWriting, SocketErrorMessage(EAGAIN), EAGAIN, EAGAIN);
  return 0;
}

// The session is asked before the socket: after reading 40 bytes of a 100-byte record, 60 wait in
// the session while the socket may show nothing.
bool TLxVioTcpSSL::WaitForData(int32_t timeoutMs) {
  if (FSecure && FSsl && FSocket.load() != -1 && FApi->SSL_pending(FSsl.get()) > 0) return true;
  return TLxVioTcp::WaitForData(timeoutMs);
}

// The socket's share counts encrypted bytes, record headers included; the session's share counts
// decrypted ones.
int32_t TLxVioTcpSSL::GetAvailable() {
  int32_t n = TLxVioTcp::GetAvailable();
  if (FSecure && FSsl) n += FApi->SSL_pending(FSsl.get());
  return n;
}
