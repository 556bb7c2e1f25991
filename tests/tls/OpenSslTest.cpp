// Loading OpenSSL at run time: the function table, the 3.x / 1.1 names and
// the messages when a library or an entry point is missing.
#include "platform/OpenSsl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SysUtils.h"

#if __has_include(<openssl/ssl.h>)
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
// The ABI constants we declare ourselves must be OpenSSL's.
static_assert(sslVerifyNone == SSL_VERIFY_NONE && sslVerifyPeer == SSL_VERIFY_PEER);
static_assert(sslFiletypePem == SSL_FILETYPE_PEM);
static_assert(sslErrorSsl == SSL_ERROR_SSL && sslErrorWantRead == SSL_ERROR_WANT_READ &&
              sslErrorWantWrite == SSL_ERROR_WANT_WRITE && sslErrorSyscall == SSL_ERROR_SYSCALL &&
              sslErrorZeroReturn == SSL_ERROR_ZERO_RETURN);
static_assert(sslCtrlMode == SSL_CTRL_MODE && sslCtrlSetTlsextHostname == SSL_CTRL_SET_TLSEXT_HOSTNAME &&
              sslCtrlSetMinProtoVersion == SSL_CTRL_SET_MIN_PROTO_VERSION);
static_assert(tlsextNametypeHostName == TLSEXT_NAMETYPE_host_name && tls1_2Version == TLS1_2_VERSION);
static_assert(x509VOk == X509_V_OK && x509CheckFlagNoPartialWildcards == X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
static_assert(nidMd5 == NID_md5 && nidSha1 == NID_sha1 && nidSha256 == NID_sha256);
static_assert(sslModeAutoRetry == SSL_MODE_AUTO_RETRY);
static_assert(opensslInitLoadCryptoStrings == OPENSSL_INIT_LOAD_CRYPTO_STRINGS &&
              opensslInitLoadSslStrings == OPENSSL_INIT_LOAD_SSL_STRINGS);
#endif

namespace {

// Restores the default library names when a test is done with the hook.
struct TDefaultNamesGuard {
  ~TDefaultNamesGuard() { SetOpenSslLibraryNames({}); }
};

TEST(OpenSslLoading, LoadsTheInstalledLibraryAndResolvesTheTable) {
  const TOpenSslApi& api = LoadOpenSsl();
  EXPECT_TRUE(api.SslLibraryName == "libssl.so.3" || api.SslLibraryName == "libssl.so.1.1");
  EXPECT_GE(api.Version, 0x10100000ul);
  // A context can be made and freed through the table.
  TSslCtxPtr ctx = MakeSslCtxPtr(api, api.SSL_CTX_new(api.TLS_client_method()));
  ASSERT_NE(ctx.get(), nullptr);
  // The same table is handed out again.
  EXPECT_EQ(&LoadOpenSsl(), &api);
}

TEST(OpenSslLoading, MissingLibrariesAreNamedInTheMessage) {
  TDefaultNamesGuard guard;
  struct TCase {
    const char* Name;
    std::vector<TOpenSslLibraryNames> Names;
    std::string Expected;
  } cases[] = {
      {"one missing pair", {{"libssl-missing.so.9", "libcrypto-missing.so.9"}},
       "Cannot load OpenSSL library libssl-missing.so.9"},
      {"two missing pairs",
       {{"libssl-missing.so.9", "libcrypto-missing.so.9"}, {"libssl-gone.so.8", "libcrypto-gone.so.8"}},
       "Cannot load OpenSSL library libssl-missing.so.9 (or libssl-gone.so.8)"},
      {"crypto library missing", {{"libssl.so.3", "libcrypto-missing.so.9"}},
       "Cannot load OpenSSL library libcrypto-missing.so.9"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetOpenSslLibraryNames(c.Names);
    try {
      LoadOpenSsl();
      ADD_FAILURE() << "loaded";
    } catch (const EOSError& e) {
      EXPECT_EQ(e.GetMessage().rfind(c.Expected, 0), 0u) << e.GetMessage();
      // The loader's own reason follows.
      EXPECT_NE(e.GetMessage().find("cannot open shared object file"), std::string::npos) << e.GetMessage();
    }
    std::string error;
    EXPECT_EQ(TryLoadOpenSsl(&error), nullptr);
    EXPECT_EQ(error.rfind(c.Expected, 0), 0u) << error;
  }
  // Back to the defaults, loading works again.
  SetOpenSslLibraryNames({});
  EXPECT_NO_THROW(LoadOpenSsl());
}

TEST(OpenSslLoading, AFunctionTheLibraryLacksRaisesWhenCalled) {
  TDefaultNamesGuard guard;
  // libcrypto in place of libssl: every libssl entry point is missing.
  SetOpenSslLibraryNames({{"libcrypto.so.3", "libcrypto.so.3"}});
  const TOpenSslApi* api = TryLoadOpenSsl();
  if (!api) GTEST_SKIP() << "libcrypto.so.3 is not installed";
  try {
    api->SSL_CTX_new(nullptr);
    ADD_FAILURE() << "the stub did not raise";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "SSL function is not linked. You should update SSL client library.");
  }
  // The libcrypto part of the table is real.
  EXPECT_GE(api->OpenSSL_version_num(), 0x30000000ul);
}

TEST(OpenSslErrors, TheErrorQueueBecomesText) {
  const TOpenSslApi& api = LoadOpenSsl();
  api.ERR_clear_error();
  EXPECT_EQ(OpenSslErrorText(api), "");
  TSslCtxPtr ctx = MakeSslCtxPtr(api, api.SSL_CTX_new(api.TLS_client_method()));
  ASSERT_EQ(api.SSL_CTX_set_cipher_list(ctx.get(), "NO-SUCH-CIPHER"), 0);
  std::string text = OpenSslErrorText(api);
  EXPECT_NE(text.find("no cipher match"), std::string::npos) << text;
  EXPECT_EQ(OpenSslErrorText(api), "");  // drained
}

bool SigPipeIn(const sigset_t& set) { return sigismember(&set, SIGPIPE) == 1; }

TEST(SigPipeGuard, AWriteToAClosedPeerGivesEpipeAndLeavesNoSignal) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  ssize_t n;
  int err;
  {
    TSigPipeGuard guard;
    n = write(fds[0], "x", 1);  // would raise SIGPIPE and end the process
    err = errno;
  }
  close(fds[0]);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, EPIPE);
  sigset_t pending, after;
  sigpending(&pending);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_FALSE(SigPipeIn(pending));
  EXPECT_EQ(SigPipeIn(after), SigPipeIn(before));  // the old mask is back
}

}  // namespace
