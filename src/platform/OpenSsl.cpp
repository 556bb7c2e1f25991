/*
 * Opens the OpenSSL libraries at run time, fills a table of function pointers that callers use in
 * place of linked functions, and builds certificate and error helpers on that table. Load does the
 * work under a lock for both public entry points: one turns failure into an exception, the other
 * into a null pointer. A successful load is cached until the library names are set again. The
 * signal guard at the end shares no state with the loader; it is meant to surround socket writes.
 */
#include "platform/OpenSsl.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <mutex>

#include "platform/SysUtils.h"

namespace {

const char* const SSslFunctionNotLinked = "SSL function is not linked. You should update SSL client library.";

// Stands in for an entry point the loaded library does not export; raises
// when our code calls it (OpenSSL itself never calls these).
template <class F>
struct TMissingFunction;
// This specialization takes the pointer type apart so that Call has exactly the signature of the
// slot it fills, which keeps a call through that slot well typed.
template <class R, class... A>
struct TMissingFunction<R (*)(A...)> {
  static R Call(A...) { throw Exception(SSslFunctionNotLinked); }
};

template <class F>
void Bind(void* lib, F& slot, const char* name, const char* fallback = nullptr) {
  void* p = dlsym(lib, name);
  if (!p && fallback) p = dlsym(lib, fallback);
  // No slot is left null: a missing name shows up only when it is called, so a library lacking a
  // rarely used function can still be loaded.
  slot = p ? reinterpret_cast<F>(p) : &TMissingFunction<F>::Call;
}

void BindAll(TOpenSslApi& a, void* ssl, void* crypto) {
  Bind(ssl, a.OPENSSL_init_ssl, "OPENSSL_init_ssl");
  // The second name is what older libraries export for the same job; it is looked up only when the
  // first is absent.
  Bind(ssl, a.TLS_client_method, "TLS_client_method", "SSLv23_client_method");
  Bind(ssl, a.SSL_CTX_new, "SSL_CTX_new");
  Bind(ssl, a.SSL_CTX_free, "SSL_CTX_free");
  Bind(ssl, a.SSL_CTX_ctrl, "SSL_CTX_ctrl");
  Bind(ssl, a.SSL_CTX_set_cipher_list, "SSL_CTX_set_cipher_list");
  Bind(ssl, a.SSL_CTX_set_verify, "SSL_CTX_set_verify");
  Bind(ssl, a.SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations");
  Bind(ssl, a.SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths");
  Bind(ssl, a.SSL_CTX_use_certificate_chain_file, "SSL_CTX_use_certificate_chain_file");
  Bind(ssl, a.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
  Bind(ssl, a.SSL_CTX_check_private_key, "SSL_CTX_check_private_key");
  Bind(ssl, a.SSL_CTX_set_default_passwd_cb, "SSL_CTX_set_default_passwd_cb");
  Bind(ssl, a.SSL_new, "SSL_new");
  Bind(ssl, a.SSL_free, "SSL_free");
  Bind(ssl, a.SSL_set_fd, "SSL_set_fd");
  Bind(ssl, a.SSL_set_connect_state, "SSL_set_connect_state");
  Bind(ssl, a.SSL_ctrl, "SSL_ctrl");
  Bind(ssl, a.SSL_get0_param, "SSL_get0_param");
  Bind(ssl, a.SSL_do_handshake, "SSL_do_handshake");
  Bind(ssl, a.SSL_read, "SSL_read");
  Bind(ssl, a.SSL_write, "SSL_write");
  Bind(ssl, a.SSL_get_error, "SSL_get_error");
  Bind(ssl, a.SSL_pending, "SSL_pending");
  Bind(ssl, a.SSL_get_verify_result, "SSL_get_verify_result");
  Bind(ssl, a.SSL_get1_peer_certificate, "SSL_get1_peer_certificate", "SSL_get_peer_certificate");
  Bind(ssl, a.SSL_get_version, "SSL_get_version");
  Bind(ssl, a.SSL_get_current_cipher, "SSL_get_current_cipher");
  Bind(ssl, a.SSL_CIPHER_get_name, "SSL_CIPHER_get_name");

  Bind(crypto, a.OpenSSL_version_num, "OpenSSL_version_num", "SSLeay");
  Bind(crypto, a.ERR_get_error, "ERR_get_error");
  Bind(crypto, a.ERR_error_string_n, "ERR_error_string_n");
  Bind(crypto, a.ERR_clear_error, "ERR_clear_error");
  Bind(crypto, a.X509_verify_cert_error_string, "X509_verify_cert_error_string");
  Bind(crypto, a.X509_VERIFY_PARAM_set1_host, "X509_VERIFY_PARAM_set1_host");
  Bind(crypto, a.X509_VERIFY_PARAM_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc");
  Bind(crypto, a.X509_VERIFY_PARAM_set_hostflags, "X509_VERIFY_PARAM_set_hostflags");
  Bind(crypto, a.X509_free, "X509_free");
  Bind(crypto, a.X509_digest, "X509_digest");
  Bind(crypto, a.X509_get_signature_nid, "X509_get_signature_nid");
  Bind(crypto, a.X509_get_subject_name, "X509_get_subject_name");
  Bind(crypto, a.X509_NAME_oneline, "X509_NAME_oneline");
  Bind(crypto, a.OBJ_find_sigid_algs, "OBJ_find_sigid_algs");
  Bind(crypto, a.OBJ_nid2sn, "OBJ_nid2sn");
  Bind(crypto, a.EVP_get_digestbyname, "EVP_get_digestbyname");
  Bind(crypto, a.EVP_MD_get_size, "EVP_MD_get_size", "EVP_MD_size");
}

// Process-wide loading state. The libraries are never closed: OpenSSL pins
// itself in memory once initialised, and every table handed out stays valid.
struct TLoader {
  std::mutex Lock;
  std::vector<TOpenSslLibraryNames> Names = DefaultOpenSslLibraryNames();
  // Null means that the next Load has to open the libraries; otherwise this points at a table
  // owned by Tables.
  const TOpenSslApi* Current = nullptr;
  std::vector<std::unique_ptr<TOpenSslApi>> Tables;
};

TLoader& Loader() {
  static TLoader loader;
  return loader;
}

std::string DlError() {
  const char* e = dlerror();
  return e ? std::string(e) : std::string();
}

// Tries the pairs in order; on failure fills message and code.
std::unique_ptr<TOpenSslApi> LoadFirstPair(const std::vector<TOpenSslLibraryNames>& names,
                                           std::string& message, int& code) {
  std::string missing;
  std::string detail;
  // dlopen need not set errno, so ENOENT stands unless a failed open leaves a nonzero code.
  code = ENOENT;
  for (const TOpenSslLibraryNames& pair : names) {
    // libssl first: it brings its own libcrypto along, and when that is
    // missing the loader's message names it.
    errno = 0;
    void* ssl = dlopen(pair.Ssl.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string failed;
    if (!ssl) {
      failed = pair.Ssl;
    } else {
      void* crypto = dlopen(pair.Crypto.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (crypto) {
        auto api = std::make_unique<TOpenSslApi>();
        api->SslLibraryName = pair.Ssl;
        api->CryptoLibraryName = pair.Crypto;
        BindAll(*api, ssl, crypto);
        try {
          // When neither version function exists the stub throws; the pair is still accepted, with
          // version 0.
          api->Version = api->OpenSSL_version_num();
        } catch (const Exception&) {
          api->Version = 0;
        }
        return api;
      }
      failed = pair.Crypto;
    }
    if (errno != 0) code = errno;
    // The message is fetched before dlclose, which could replace it. Detail ends up describing the
    // last pair tried, while missing collects a name from each: with both default libssl files
    // absent it reads "libssl.so.3 (or libssl.so.1.1)".
    detail = DlError();
    if (ssl) dlclose(ssl);
    missing += missing.empty() ? failed : " (or " + failed + ")";
  }
  if (missing.empty()) missing = "(no library names given)";
  message = Format("Cannot load OpenSSL library %s", missing);
  if (!detail.empty()) message += ".\r\n" + detail;
  return nullptr;
}

const TOpenSslApi* Load(std::string* error, int* code) {
  TLoader& l = Loader();
  // The lock is held through the whole load, so threads arriving meanwhile wait and then get the
  // same table.
  std::lock_guard<std::mutex> guard(l.Lock);
  if (l.Current) return l.Current;
  std::string message;
  int c = 0;
  std::unique_ptr<TOpenSslApi> api = LoadFirstPair(l.Names, message, c);
  if (!api) {
    if (error) *error = message;
    if (code) *code = c;
    return nullptr;
  }
  // Error strings for the texts of failures; 1.1 and later set up the rest
  // themselves.
  bool initialized;
  try {
    initialized = api->OPENSSL_init_ssl(opensslInitLoadSslStrings | opensslInitLoadCryptoStrings, nullptr) == 1;
  } catch (const Exception&) {
    initialized = true;  // no such entry point: nothing to initialise explicitly
  }
  if (!initialized) {
    if (error) *error = "SSL library initialization failed";
    if (code) *code = 0;
    return nullptr;
  }
  // Reached only after initialization succeeded; the earlier failure returns leave Current null,
  // so the next call starts over.
  l.Tables.push_back(std::move(api));
  l.Current = l.Tables.back().get();
  return l.Current;
}

}  // namespace

std::vector<TOpenSslLibraryNames> DefaultOpenSslLibraryNames() {
  return {{"libssl.so.3", "libcrypto.so.3"}, {"libssl.so.1.1", "libcrypto.so.1.1"}};
}

const TOpenSslApi& LoadOpenSsl() {
  std::string message;
  int code = 0;
  const TOpenSslApi* api = Load(&message, &code);
  if (!api) throw EOSError(message, code);
  return *api;
}

const TOpenSslApi* TryLoadOpenSsl(std::string* error) { return Load(error, nullptr); }

void SetOpenSslLibraryNames(const std::vector<TOpenSslLibraryNames>& names) {
  TLoader& l = Loader();
  std::lock_guard<std::mutex> guard(l.Lock);
  l.Names = names.empty() ? DefaultOpenSslLibraryNames() : names;
  l.Current = nullptr;
}

std::string OpenSslErrorText(const TOpenSslApi& api) {
  std::string text;
  // ERR_get_error removes the entry it returns, so a second call finds nothing. Code that needs
  // SSL_get_error must call that first, because it inspects the same queue.
  for (unsigned long e = api.ERR_get_error(); e != 0; e = api.ERR_get_error()) {
    char buf[256];
    api.ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

namespace {
std::vector<uint8_t> Digest(const TOpenSslApi& api, const x509_st* cert, const evp_md_st* md) {
  if (!cert || !md) return {};
  unsigned char buf[64];  // EVP_MAX_MD_SIZE
  unsigned int len = 0;
  if (api.X509_digest(cert, md, buf, &len) != 1 || len > sizeof buf) return {};
  return std::vector<uint8_t>(buf, buf + len);
}
}  // namespace

std::vector<uint8_t> CertificateDigest(const TOpenSslApi& api, const x509_st* cert,
                                       const char* digestName) {
  return Digest(api, cert, api.EVP_get_digestbyname(digestName));
}

std::vector<uint8_t> CertificateEndPointHash(const TOpenSslApi& api, const x509_st* cert) {
  if (!cert) return {};
  int digestNid = 0;
  int keyNid = 0;
  // Splits the signature algorithm into digest and key type, of which only the digest is used.
  // ECDSA with SHA-384 leads to a 48-byte SHA-384 hash, while RSA with SHA-1 leads to 32 bytes
  // because SHA-256 replaces it.
  if (api.OBJ_find_sigid_algs(api.X509_get_signature_nid(cert), &digestNid, &keyNid) != 1) return {};
  if (digestNid == nidMd5 || digestNid == nidSha1) digestNid = nidSha256;
  if (digestNid == 0) return {};  // NID_undef: no single digest to take
  const char* name = api.OBJ_nid2sn(digestNid);
  if (!name) return {};
  return Digest(api, cert, api.EVP_get_digestbyname(name));
}

std::string CertificateSubject(const TOpenSslApi& api, const x509_st* cert) {
  if (!cert) return std::string();
  // A longer subject is cut to fit the buffer, and the result is copied because s points into buf.
  char buf[512];
  const char* s = api.X509_NAME_oneline(api.X509_get_subject_name(cert), buf, sizeof buf);
  return s ? std::string(s) : std::string();
}

// A blocked SIGPIPE stays pending instead of ending the process. FWasPending records whether one
// was there already, so the destructor knows not to take it. The mask belongs to the thread:
// destroy the guard on the thread that made it, and nested guards in reverse order.
TSigPipeGuard::TSigPipeGuard() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  FBlocked = pthread_sigmask(SIG_BLOCK, &pipe, &FOldMask) == 0;
  if (!FBlocked) return;
  sigset_t pending;
  FWasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

TSigPipeGuard::~TSigPipeGuard() {
  if (!FBlocked) return;
  // Restoring the mask and draining the signal can change errno; saving it lets the caller still
  // read the error of the write that the guard surrounded.
  int savedErrno = errno;
  if (!FWasPending) {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec none{0, 0};
      // The signal is consumed before the mask is restored, since unblocking could otherwise
      // deliver it at once. The zero timeout keeps this from waiting if the signal is already
      // gone, and only an interrupted call is repeated.
      while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
  errno = savedErrno;
}
