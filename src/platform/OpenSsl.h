// OpenSSL, loaded at run time.
//
// The module never links against libssl or libcrypto: the first call of
// LoadOpenSsl opens libssl.so.3 with libcrypto.so.3 (then the 1.1 names) with
// dlopen and resolves the entry points the TLS transport and the channel
// binding of SCRAM logins need into one function table. Until TLS is asked for
// nothing is loaded, so the module works on machines without OpenSSL.
//
// No OpenSSL header is included here: the handles are OpenSSL's own opaque
// structure tags, declared below, so a file that includes both this header and
// OpenSSL's sees the same types.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct ssl_cipher_st;
struct x509_st;
struct x509_store_ctx_st;
struct X509_name_st;
struct X509_VERIFY_PARAM_st;
struct evp_md_st;

// The constants of OpenSSL's ABI that the callers use (stable since 1.1.0).
enum : int {
  sslVerifyNone = 0,                // SSL_VERIFY_NONE
  sslVerifyPeer = 1,                // SSL_VERIFY_PEER
  sslFiletypePem = 1,               // SSL_FILETYPE_PEM
  sslErrorNone = 0,                 // SSL_ERROR_NONE
  sslErrorSsl = 1,                  // SSL_ERROR_SSL
  sslErrorWantRead = 2,             // SSL_ERROR_WANT_READ
  sslErrorWantWrite = 3,            // SSL_ERROR_WANT_WRITE
  sslErrorSyscall = 5,              // SSL_ERROR_SYSCALL
  sslErrorZeroReturn = 6,           // SSL_ERROR_ZERO_RETURN
  sslCtrlMode = 33,                 // SSL_CTRL_MODE
  sslCtrlSetTlsextHostname = 55,    // SSL_CTRL_SET_TLSEXT_HOSTNAME
  sslCtrlSetMinProtoVersion = 123,  // SSL_CTRL_SET_MIN_PROTO_VERSION
  tlsextNametypeHostName = 0,       // TLSEXT_NAMETYPE_host_name
  tls1_2Version = 0x0303,           // TLS1_2_VERSION
  x509VOk = 0,                      // X509_V_OK
  x509CheckFlagNoPartialWildcards = 0x4,  // X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS
  nidMd5 = 4,                       // NID_md5
  nidSha1 = 64,                     // NID_sha1
  nidSha256 = 672,                  // NID_sha256
};
enum : long {
  sslModeAutoRetry = 0x4,  // SSL_MODE_AUTO_RETRY
};
enum : uint64_t {
  opensslInitLoadCryptoStrings = 0x00000002u,  // OPENSSL_INIT_LOAD_CRYPTO_STRINGS
  opensslInitLoadSslStrings = 0x00200000u,     // OPENSSL_INIT_LOAD_SSL_STRINGS
};

// The entry points, named as OpenSSL names them. Where 1.1 and 3.x differ the
// member carries the 3.x name and is resolved from the 1.1 name when the 3.x
// one is missing (SSL_get1_peer_certificate / SSL_get_peer_certificate,
// EVP_MD_get_size / EVP_MD_size). An entry point that the loaded library does
// not export is bound to a stub that raises "SSL function is not linked. You
// should update SSL client library." when called.
struct TOpenSslApi {
  std::string SslLibraryName;
  std::string CryptoLibraryName;
  unsigned long Version = 0;  // OpenSSL_version_num: 0xMNN00PP0L

  // libssl
  int (*OPENSSL_init_ssl)(uint64_t opts, const void* settings);
  const ssl_method_st* (*TLS_client_method)();
  ssl_ctx_st* (*SSL_CTX_new)(const ssl_method_st* method);
  void (*SSL_CTX_free)(ssl_ctx_st* ctx);
  long (*SSL_CTX_ctrl)(ssl_ctx_st* ctx, int cmd, long larg, void* parg);
  int (*SSL_CTX_set_cipher_list)(ssl_ctx_st* ctx, const char* list);
  void (*SSL_CTX_set_verify)(ssl_ctx_st* ctx, int mode, int (*callback)(int, x509_store_ctx_st*));
  int (*SSL_CTX_load_verify_locations)(ssl_ctx_st* ctx, const char* file, const char* path);
  int (*SSL_CTX_set_default_verify_paths)(ssl_ctx_st* ctx);
  int (*SSL_CTX_use_certificate_chain_file)(ssl_ctx_st* ctx, const char* file);
  int (*SSL_CTX_use_PrivateKey_file)(ssl_ctx_st* ctx, const char* file, int type);
  int (*SSL_CTX_check_private_key)(const ssl_ctx_st* ctx);
  void (*SSL_CTX_set_default_passwd_cb)(ssl_ctx_st* ctx, int (*callback)(char*, int, int, void*));
  ssl_st* (*SSL_new)(ssl_ctx_st* ctx);
  void (*SSL_free)(ssl_st* ssl);
  int (*SSL_set_fd)(ssl_st* ssl, int fd);
  void (*SSL_set_connect_state)(ssl_st* ssl);
  long (*SSL_ctrl)(ssl_st* ssl, int cmd, long larg, void* parg);
  X509_VERIFY_PARAM_st* (*SSL_get0_param)(ssl_st* ssl);
  int (*SSL_do_handshake)(ssl_st* ssl);
  int (*SSL_read)(ssl_st* ssl, void* buf, int num);
  int (*SSL_write)(ssl_st* ssl, const void* buf, int num);
  int (*SSL_get_error)(const ssl_st* ssl, int ret);
  int (*SSL_pending)(const ssl_st* ssl);
  long (*SSL_get_verify_result)(const ssl_st* ssl);
  x509_st* (*SSL_get1_peer_certificate)(const ssl_st* ssl);
  const char* (*SSL_get_version)(const ssl_st* ssl);
  const ssl_cipher_st* (*SSL_get_current_cipher)(const ssl_st* ssl);
  const char* (*SSL_CIPHER_get_name)(const ssl_cipher_st* cipher);

  // libcrypto
  unsigned long (*OpenSSL_version_num)();
  unsigned long (*ERR_get_error)();
  void (*ERR_error_string_n)(unsigned long e, char* buf, size_t len);
  void (*ERR_clear_error)();
  const char* (*X509_verify_cert_error_string)(long n);
  int (*X509_VERIFY_PARAM_set1_host)(X509_VERIFY_PARAM_st* param, const char* name, size_t namelen);
  int (*X509_VERIFY_PARAM_set1_ip_asc)(X509_VERIFY_PARAM_st* param, const char* ip);
  void (*X509_VERIFY_PARAM_set_hostflags)(X509_VERIFY_PARAM_st* param, unsigned int flags);
  void (*X509_free)(x509_st* cert);
  int (*X509_digest)(const x509_st* cert, const evp_md_st* type, unsigned char* md, unsigned int* len);
  int (*X509_get_signature_nid)(const x509_st* cert);
  X509_name_st* (*X509_get_subject_name)(const x509_st* cert);
  char* (*X509_NAME_oneline)(const X509_name_st* name, char* buf, int size);
  int (*OBJ_find_sigid_algs)(int signid, int* pdig_nid, int* ppkey_nid);
  const char* (*OBJ_nid2sn)(int n);
  const evp_md_st* (*EVP_get_digestbyname)(const char* name);
  int (*EVP_MD_get_size)(const evp_md_st* md);
};

// One pair of library names tried together.
struct TOpenSslLibraryNames {
  std::string Ssl;
  std::string Crypto;
};

// The pairs tried in order: libssl.so.3 / libcrypto.so.3, then
// libssl.so.1.1 / libcrypto.so.1.1.
std::vector<TOpenSslLibraryNames> DefaultOpenSslLibraryNames();

// Loads the libraries on first use (process-wide, thread-safe) and returns
// the function table, which stays valid for the life of the process. Raises
// EOSError "Cannot load OpenSSL library <names>" naming the library that could
// not be opened, with the loader's message on a second line. A failed attempt
// is retried on the next call.
const TOpenSslApi& LoadOpenSsl();
// As LoadOpenSsl, but answers nullptr (and the message in error, when given)
// instead of raising.
const TOpenSslApi* TryLoadOpenSsl(std::string* error = nullptr);

// Test hook: the pairs of library names that the next load tries (an empty
// list restores the defaults). Forgets the loaded table so that the next
// LoadOpenSsl loads again; tables handed out before stay valid.
void SetOpenSslLibraryNames(const std::vector<TOpenSslLibraryNames>& names);

// Drains OpenSSL's error queue of this thread into one text (the entries'
// ERR_error_string_n texts, joined by "; "); empty when the queue was empty.
std::string OpenSslErrorText(const TOpenSslApi& api);

// Owning handles whose deleter keeps the free function it was made with.
template <class T>
struct TOpenSslDeleter {
  void (*Free)(T*) = nullptr;
  void operator()(T* p) const {
    if (p && Free) Free(p);
  }
};
using TSslCtxPtr = std::unique_ptr<ssl_ctx_st, TOpenSslDeleter<ssl_ctx_st>>;
using TSslPtr = std::unique_ptr<ssl_st, TOpenSslDeleter<ssl_st>>;
using TX509Ptr = std::unique_ptr<x509_st, TOpenSslDeleter<x509_st>>;

inline TSslCtxPtr MakeSslCtxPtr(const TOpenSslApi& api, ssl_ctx_st* p) {
  return TSslCtxPtr(p, {api.SSL_CTX_free});
}
inline TSslPtr MakeSslPtr(const TOpenSslApi& api, ssl_st* p) { return TSslPtr(p, {api.SSL_free}); }
inline TX509Ptr MakeX509Ptr(const TOpenSslApi& api, x509_st* p) {
  return TX509Ptr(p, {api.X509_free});
}

// The certificate's digest with the named digest ("SHA256", "SHA384", ...);
// empty when the digest is unknown or the call fails.
std::vector<uint8_t> CertificateDigest(const TOpenSslApi& api, const x509_st* cert,
                                       const char* digestName);

// The tls-server-end-point hash of RFC 5929: the certificate's digest with
// the hash of its signature algorithm, SHA-256 in place of MD5 and SHA-1.
// Empty when the signature algorithm names no single digest (for example
// Ed25519) or a call fails.
std::vector<uint8_t> CertificateEndPointHash(const TOpenSslApi& api, const x509_st* cert);

// The certificate's subject in OpenSSL's one-line form ("/CN=...").
std::string CertificateSubject(const TOpenSslApi& api, const x509_st* cert);

// Holds SIGPIPE back on the calling thread while OpenSSL writes to a socket
// (its socket writes do not ask the system to suppress the signal), so that
// a peer that went away gives EPIPE instead of ending the process. A SIGPIPE
// raised meanwhile is taken off the thread before the old mask returns; one
// that was pending before stays.
class TSigPipeGuard {
 public:
  TSigPipeGuard();
  ~TSigPipeGuard();
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

 private:
  sigset_t FOldMask;
  bool FWasPending = false;
  bool FBlocked = false;
};
