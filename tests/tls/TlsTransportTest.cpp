// The TLS transport against the test PostgreSQL servers (RSA and ECDSA
// certificates, a role that logs in by client certificate), the proxies, and
// a scripted TLS peer for what no real server does (plaintext injection,
// silence, forged records).
#include "transport/LxVioTcpSSL.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "PeerProcess.h"
#include "support/ScriptedPeer.h"
#include "support/SocketWaits.h"
#include "support/TestServers.h"
#include "support/Wait.h"

namespace {

const char* const Python = lxtest::TestPython();

std::string RunCommand(const std::string& cmd) {
  std::string out;
  // The parentheses make 2>&1 cover the whole command; without them only the last part of an &&
  // chain would have its errors captured.
  if (FILE* f = popen(("(" + cmd + ") 2>&1").c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  return out;
}

// A folder of our own with a second CA, a key that matches nothing, an
// encrypted key and a file that is not PEM.
class TScratch {
 public:
  TScratch() {
    char tmpl[] = "/tmp/lx-tls-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    Dir = tmpl;
    // The commands are chained, so each file depends on the success of the ones before it. The CA
    // and stray.key are unencrypted, while encrypted.key needs a pass phrase that no test
    // supplies.
    RunCommand("cd " + Dir +
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.crt -days 2"
               " -subj '/CN=some other CA'"
               " && openssl genrsa -out stray.key 2048"
               " && openssl genrsa -aes256 -passout pass:secret -out encrypted.key 2048");
    std::ofstream(Dir + "/garbage.pem") << "this is no certificate\n";
  }
  ~TScratch() { std::system(("rm -rf '" + Dir + "'").c_str()); }
  std::string Path(const char* name) const { return Dir + "/" + name; }
  std::string Dir;
};

// Made at the first use, so that runs without these tests spend no time on RSA keys; the static
// object removes its folder when the process exits.
const TScratch& Scratch() {
  static TScratch scratch;
  return scratch;
}

// The hexadecimal digest that `openssl x509 -fingerprint` prints, lower case
// without colons.
std::string OpenSslFingerprint(const std::string& certFile, const char* digest) {
  std::string out = RunCommand(std::string("openssl x509 -noout -fingerprint -") + digest + " -in " + certFile);
  // The digits are taken after the '=' only, since the label "sha256 Fingerprint" itself holds
  // characters that pass as hexadecimal. "sha256 Fingerprint=AB:0C" becomes "ab0c"; output without
  // '=' gives an empty text.
  size_t eq = out.find('=');
  std::string hex;
  if (eq == std::string::npos) return hex;
  for (size_t i = eq + 1; i < out.size(); ++i) {
    char c = out[i];
    if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
  }
  return hex;
}

// What a test wants to vary about a connection. A value made with {} names no files and keeps
// vmDefault, which the tests with the scripted peer use.
struct TTlsFiles {
  std::string CA;
  std::string Cert;
  std::string Key;
  std::string Cipher;
  TSSLVerifyMode Mode = vmDefault;
  std::string VerifyHost;
};

// Answers a connected transport that is still in plain text: the TLS request and SetIsSecure are
// left to the caller, so a test can look at the state in between. A colon in the host marks an
// IPv6 address, as in "::1"; names and dotted addresses go over IPv4.
std::unique_ptr<TLxVioTcpSSL> Connect(const std::string& host, int port, const TTlsFiles& f) {
  auto vio = std::make_unique<TLxVioTcpSSL>(host, port, f.Key, f.Cert, f.CA, "", f.Cipher,
                                            host.find(':') != std::string::npos ? ivIPv6 : ivIPv4);
  vio->SetVerifyMode(f.Mode);
  vio->SetVerifyHost(f.VerifyHost);
  vio->SetTimeout(10);
  vio->Connect();
  return vio;
}

// One Read may bring less than asked for: with count 5 and a first answer of 2, the next call
// reads 3 more at offset 2. Zero or a negative answer ends the loop with an exception, so buf is
// full whenever this returns.
void ReadExact(TLxVio& vio, uint8_t* buf, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    int32_t n = vio.Read(buf, done, count - done);
    if (n <= 0) throw std::runtime_error("short read: " + vio.GetErrorText());
    done += n;
  }
}

// The PostgreSQL TLS request; answers the server's one-byte reply.
char RequestTls(TLxVio& vio) {
  // The length 8 counts itself; the code is 1234 in the upper and 5679 in the lower 16 bits, which
  // no real protocol version uses. Both are sent high byte first.
  const uint8_t request[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};  // 8, 80877103
  if (vio.Write(request, 0, 8) != 8) throw std::runtime_error("write failed: " + vio.GetErrorText());
  uint8_t reply = 0;
  // Takes just the reply byte. Whatever arrived with it stays in the transport's read-ahead, where
  // SetIsSecure finds it.
  ReadExact(vio, &reply, 1);
  return static_cast<char>(reply);
}

void SecureOrThrow(TLxVioTcpSSL& vio) {
  char reply = RequestTls(vio);
  // A PostgreSQL server without TLS answers 'N'. The handshake may start only after 'S', so any
  // other reply stops here.
  if (reply != 'S') throw std::runtime_error(std::string("the server answered ") + reply);
  vio.SetIsSecure(true);
}

// "" when the handshake succeeded, else the message it raised.
std::string TryHandshake(const std::string& host, int port, const TTlsFiles& f) {
  // Two kinds of exception end up as text: the transport's Exception, read with GetMessage, and
  // the std::runtime_error thrown by the helpers above, read with what.
  try {
    auto vio = Connect(host, port, f);
    SecureOrThrow(*vio);
    if (!vio->GetSecure()) return "not secure";
    return "";
  } catch (const Exception& e) {
    return e.GetMessage();
  } catch (const std::exception& e) {
    return e.what();
  }
}

uint32_t GetInt32(const uint8_t* p) {
  // High byte first: 0, 0, 1, 2 gives 258. The casts come before the shifts because a byte of 0x80
  // or more, promoted to int, would not fit after a shift by 24.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Sends a protocol 3.0 start-up packet and reads the first answer: "R<code>"
// for an authentication request, "E<message>" for an error.
std::string StartUp(TLxVio& vio, const std::string& user, const std::string& database) {
  std::string body;
  // The length is given because the text starts with a zero byte: without it append would stop at
  // once and add nothing. The four bytes are major version 3 and minor version 0.
  body.append("\x00\x03\x00\x00", 4);
  body += "user";
  body += '\0';
  body += user;
  body += '\0';
  body += "database";
  body += '\0';
  body += database;
  body += '\0';
  // An empty name ends the list of name and value pairs.
  body += '\0';
  // The length counts its own four bytes, and a start-up packet has no type letter before it. For
  // user "al" and database "db" the body is 4 + 5 + 3 + 9 + 3 + 1 = 25 bytes, so the length sent
  // is 29.
  uint32_t len = static_cast<uint32_t>(body.size() + 4);
  std::string packet;
  for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>((len >> shift) & 0xff);
  packet += body;
  if (vio.Write(reinterpret_cast<const uint8_t*>(packet.data()), 0, static_cast<int32_t>(packet.size())) !=
      static_cast<int32_t>(packet.size()))
    throw std::runtime_error("write failed: " + vio.GetErrorText());
  uint8_t head[5];
  ReadExact(vio, head, 5);
  // The five bytes are the type letter and the length, which counts itself but not the letter.
  uint32_t msgLen = GetInt32(head + 1);
  // A length below 4 would wrap around in the subtraction below and ask for a huge buffer; the
  // upper bound keeps a garbled length from doing the same.
  if (msgLen < 4 || msgLen > 65536) throw std::runtime_error("bad message length");
  std::vector<uint8_t> msg(msgLen - 4);
  if (!msg.empty()) ReadExact(vio, msg.data(), static_cast<int32_t>(msg.size()));
  if (head[0] == 'R' && msg.size() >= 4) return "R" + std::to_string(GetInt32(msg.data()));
  if (head[0] == 'E') {
    // An error message is a row of fields, each a code letter and a text ended by a zero byte,
    // with a zero in place of the letter at the end. From "SFATAL", "Mno" the S field is skipped
    // and "Eno" is returned.
    for (size_t i = 0; i < msg.size();) {
      char field = static_cast<char>(msg[i++]);
      if (field == 0) break;
      size_t end = i;
      while (end < msg.size() && msg[end]) ++end;
      if (field == 'M') return "E" + std::string(msg.begin() + i, msg.begin() + end);
      // Steps over the zero byte that ended the text, to the next field's letter.
      i = end + 1;
    }
    return "E";
  }
  // Any other message is answered by its type letter alone, which then shows up in the failed
  // comparison.
  return std::string(1, static_cast<char>(head[0]));
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- against the PostgreSQL servers

TEST(TlsHandshake, RsaAndEcdsaCertificates) {
  LX_SERVERS(servers);
  struct {
    const char* Name;
    int Port;
    std::string CertFile;
    const char* EndPointDigest;  // the hash of the certificate's signature
  } cases[] = {
      {"RSA", servers.PgPort(), servers.Value("LX_PG_SSL_SERVER_CERT"), "sha256"},
      {"ECDSA P-384", servers.PgEcdsaPort(), servers.Value("LX_PG_SSL_ECDSA_CERT"), "sha384"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTlsFiles files;
    files.CA = servers.Value("LX_PG_SSL_CA");
    files.Mode = vmVerifyFull;
    auto vio = Connect("localhost", c.Port, files);
    // RequestTls is called directly, not through SecureOrThrow, to check the state between the
    // server's 'S' and the handshake.
    ASSERT_EQ(RequestTls(*vio), 'S');
    EXPECT_THROW(vio->GetPeerCertificate(), EAssertionFailed);  // not secure yet
    vio->SetIsSecure(true);
    ASSERT_TRUE(vio->GetSecure());
    // The prefix fits both TLSv1.2 and TLSv1.3, as the version agreed on depends on the installed
    // library.
    EXPECT_EQ(vio->GetProtocolVersion().rfind("TLSv1.", 0), 0u) << vio->GetProtocolVersion();
    EXPECT_FALSE(vio->GetCipherName().empty());

    TX509Ptr cert = vio->GetPeerCertificate();
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(CertificateSubject(vio->GetApi(), cert.get()), "/CN=localhost");
    std::string sha256 = ToHex(CertificateDigest(vio->GetApi(), cert.get(), "SHA256"));
    // SHA-256 has 32 bytes, hence 64 digits. This also rules out that the next check compares two
    // empty texts, as OpenSslFingerprint answers one when the tool fails.
    EXPECT_EQ(sha256.size(), 64u);
    EXPECT_EQ(sha256, OpenSslFingerprint(c.CertFile, "sha256"));
    // The channel-binding hash follows the certificate's signature digest.
    EXPECT_EQ(ToHex(CertificateEndPointHash(vio->GetApi(), cert.get())),
              OpenSslFingerprint(c.CertFile, c.EndPointDigest));

    // The encrypted link carries the protocol both ways.
    EXPECT_EQ(StartUp(*vio, servers.Value("LX_PG_ROLES_TRUST_NAME"), servers.Value("LX_PG_DATABASES_UTF8")), "R0");
  }
}

TEST(TlsHandshake, ClientCertificateIsSentAndAccepted) {
  LX_SERVERS(servers);
  struct {
    const char* Name;
    bool WithCert;
    std::string Expected;
  } cases[] = {
      {"with the client certificate the server accepts the login", true, "R0"},
      {"without it the server refuses", false, "Econnection requires a valid client certificate"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTlsFiles files;
    files.CA = servers.Value("LX_PG_SSL_CA");
    files.Mode = vmVerifyFull;
    if (c.WithCert) {
      files.Cert = servers.Value("LX_PG_SSL_CLIENT_CERT");
      files.Key = servers.Value("LX_PG_SSL_CLIENT_KEY");
    }
    auto vio = Connect("localhost", servers.PgPort(), files);
    // The handshake succeeds with and without the client certificate. The refusal comes
    // afterwards, as an error message in reply to the start-up packet, which is why the expected
    // text starts with E.
    SecureOrThrow(*vio);
    EXPECT_EQ(StartUp(*vio, servers.Value("LX_PG_ROLES_CERT_NAME"), servers.Value("LX_PG_DATABASES_UTF8")),
              c.Expected);
  }
}

TEST(TlsVerification, OutcomeForEachModeAndTrust) {
  LX_SERVERS(servers);
  const std::string rightCA = servers.Value("LX_PG_SSL_CA");
  const std::string wrongCA = Scratch().Path("other-ca.crt");
  // TScratch never makes this file, whereas garbage.pem exists but holds no certificate; the two
  // rows check that both are reported with their path.
  const std::string missingCA = Scratch().Path("no-such-ca.crt");
  const std::string garbageCA = Scratch().Path("garbage.pem");
  const std::string verifyFailed = "certificate verify failed";
  const std::string cannotLoad = "Cannot load the trusted certificates from '";
  struct TCase {
    const char* Name;
    TSSLVerifyMode Mode;
    std::string CA;
    std::string Host;
    std::string VerifyHost;
    std::string Expected;  // "" success, else a part of the message
  } cases[] = {
      {"no CA: encrypted only", vmDefault, "", "localhost", "", ""},
      {"right CA verifies the chain", vmDefault, rightCA, "localhost", "", ""},
      {"wrong CA is refused", vmDefault, wrongCA, "localhost", "", verifyFailed},
      {"missing CA file is an error", vmDefault, missingCA, "localhost", "", cannotLoad + missingCA},
      {"verify-ca without CA uses the system store", vmVerifyCA, "", "localhost", "", verifyFailed},
      {"verify-ca with the right CA", vmVerifyCA, rightCA, "localhost", "", ""},
      {"verify-ca with the wrong CA", vmVerifyCA, wrongCA, "localhost", "", verifyFailed},
      {"verify-ca with an unreadable CA file", vmVerifyCA, garbageCA, "localhost", "", cannotLoad + garbageCA},
      {"verify-ca ignores the host name", vmVerifyCA, rightCA, "127.0.0.1", "db.example.com", ""},
      {"verify-full host name matches", vmVerifyFull, rightCA, "localhost", "", ""},
      {"verify-full IP address matches", vmVerifyFull, rightCA, "127.0.0.1", "", ""},
      {"verify-full host name mismatch", vmVerifyFull, rightCA, "localhost", "db.example.com", "hostname mismatch"},
      {"verify-full IP address mismatch", vmVerifyFull, rightCA, "127.0.0.1", "127.0.0.2", "IP address mismatch"},
      {"verify-full with the wrong CA", vmVerifyFull, wrongCA, "localhost", "", verifyFailed},
      {"verify-full without CA uses the system store", vmVerifyFull, "", "localhost", "", verifyFailed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTlsFiles files;
    files.CA = c.CA;
    files.Mode = c.Mode;
    // The mismatch rows connect to the real server and only check for another name, so
    // db.example.com need not resolve.
    files.VerifyHost = c.VerifyHost;
    std::string outcome = TryHandshake(c.Host, servers.PgPort(), files);
    // Success needs its own branch: every text contains the empty one, so Contains would accept
    // any failure message here.
    if (c.Expected.empty())
      EXPECT_EQ(outcome, "");
    else
      EXPECT_TRUE(Contains(outcome, c.Expected)) << outcome;
  }
  {
    SCOPED_TRACE("verify-full against the ECDSA certificate");
    TTlsFiles files;
    files.CA = rightCA;
    files.Mode = vmVerifyFull;
    // First the success, then a mismatch with nothing changed but the name: the second outcome is
    // thus due to the name alone.
    EXPECT_EQ(TryHandshake("localhost", servers.PgEcdsaPort(), files), "");
    files.VerifyHost = "db.example.com";
    EXPECT_TRUE(Contains(TryHandshake("localhost", servers.PgEcdsaPort(), files), "hostname mismatch"));
  }
  // Left out, without a failure, on a machine that has no IPv6 loopback.
  if (!servers.PgHost6().empty()) {
    SCOPED_TRACE("verify-full over IPv6 matches ::1");
    TTlsFiles files;
    files.CA = rightCA;
    files.Mode = vmVerifyFull;
    EXPECT_EQ(TryHandshake("::1", servers.PgPort(), files), "");
  }
}

TEST(TlsVerification, OptionsFromTheConnectionSettings) {
  LX_SERVERS(servers);
  struct {
    const char* Name;
    bool Verify;
    std::string ServerName;
    TSSLVerifyMode Mode;
    std::string Expected;
  } cases[] = {
      {"no verification asked", false, "", vmDefault, ""},
      {"verify-ca", true, "", vmVerifyCA, ""},
      {"verify-full against the right name", true, "localhost", vmVerifyFull, ""},
      {"verify-full against another name", true, "db.example.com", vmVerifyFull, "hostname mismatch"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSSLOptions ssl;
    ssl.SetCA(servers.Value("LX_PG_SSL_CA"));
    ssl.SetVerifyServerCertificate(c.Verify);
    ssl.SetServerName(c.ServerName);
    // The transport connects by address while the options name the server, so the last two rows
    // show that the name from the options is checked, not the address connected to.
    TLxVioTcpSSL vio(nullptr, &ssl, "127.0.0.1", servers.PgPort(), ivIPv4);
    // The mode is settled in the constructor: no verification asked gives vmDefault, verification
    // without a name vmVerifyCA, and with a name vmVerifyFull.
    EXPECT_EQ(vio.GetVerifyMode(), c.Mode);
    vio.SetTimeout(10);
    vio.Connect();
    std::string outcome;
    // Only the transport's exceptions become an outcome. A std::runtime_error from the helpers is
    // not caught and fails the test.
    try {
      SecureOrThrow(vio);
    } catch (const Exception& e) {
      outcome = e.GetMessage();
    }
    if (c.Expected.empty())
      EXPECT_EQ(outcome, "");
    else
      EXPECT_TRUE(Contains(outcome, c.Expected)) << outcome;
  }
}

TEST(TlsSetUp, FilesAndCiphersThatCannotBeUsedNameTheCause) {
  LX_SERVERS(servers);
  const std::string cert = servers.Value("LX_PG_SSL_CLIENT_CERT");
  const std::string key = servers.Value("LX_PG_SSL_CLIENT_KEY");
  const std::string missing = Scratch().Path("missing.pem");
  const std::string stray = Scratch().Path("stray.key");
  const std::string encrypted = Scratch().Path("encrypted.key");
  struct {
    const char* Name;
    std::string Cert, Key, Cipher, Expected;
  } cases[] = {
      {"a rejected cipher list", "", "", "NO-SUCH-CIPHER", "The cipher list 'NO-SUCH-CIPHER' was rejected: "},
      {"a missing certificate file", missing, key, "", "Cannot load the client certificate file '" + missing + "'"},
      {"a certificate file that is no certificate", Scratch().Path("garbage.pem"), key, "",
       "Cannot load the client certificate file"},
      {"a missing key file", cert, missing, "", "Cannot load the client private key file '" + missing + "'"},
      {"a key of another certificate", cert, stray, "", "does not match the certificate"},
      {"an encrypted key is not prompted for", cert, encrypted, "", "Cannot load the client private key file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTlsFiles files;
    files.Cert = c.Cert;
    files.Key = c.Key;
    files.Cipher = c.Cipher;
    // Connect must succeed even with unusable files or ciphers: they are first used when
    // SetIsSecure prepares the handshake, and the failure is expected there.
    auto vio = Connect("localhost", servers.PgPort(), files);
    ASSERT_EQ(RequestTls(*vio), 'S');
    try {
      vio->SetIsSecure(true);
      ADD_FAILURE() << "handshake went on";
    } catch (const SocketException& e) {
      EXPECT_TRUE(Contains(e.GetMessage(), c.Expected)) << e.GetMessage();
      // The reason from the library follows the cause.
      EXPECT_GT(e.GetMessage().size(), c.Expected.size() + 2) << e.GetMessage();
    }
    // The server has answered 'S' and waits for a handshake, so the link cannot go back to plain
    // text; after the failure the transport has closed it.
    EXPECT_FALSE(vio->GetSecure());
    EXPECT_FALSE(vio->GetConnected());
  }
}

TEST(TlsProxy, TheProxyCarriesTheTlsLink) {
  LX_SERVERS(servers);
  struct {
    const char* Name;
    TLxSocksVersion Version;
    std::string Host;
    int Port;
    std::string User, Password;
    bool Reachable;
  } cases[] = {
      {"SOCKS4", svSocks4, servers.Value("LX_PROXY_SOCKS_HOST"), servers.Int("LX_PROXY_SOCKS_PORT"), "", "", true},
      {"SOCKS5", svSocks5, servers.Value("LX_PROXY_SOCKS_HOST"), servers.Int("LX_PROXY_SOCKS_PORT"), "", "", true},
      {"HTTP CONNECT", svNoSocks, servers.Value("LX_PROXY_HTTP_HOST"), servers.Int("LX_PROXY_HTTP_PORT"),
       servers.Value("LX_PROXY_HTTP_USER"), servers.Value("LX_PROXY_HTTP_PASSWORD"), true},
      {"a proxy that is not there stops the connect", svSocks5, "127.0.0.1", lxtest::UnusedPort(), "", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TProxyOptions proxy;
    proxy.SetHostname(c.Host);
    proxy.SetPort(c.Port);
    proxy.SetSocksVersion(c.Version);
    proxy.SetUsername(c.User);
    proxy.SetPassword(c.Password);
    TSSLOptions ssl;
    ssl.SetCA(servers.Value("LX_PG_SSL_CA"));
    // Together with the server name this asks for vmVerifyFull, so the certificate seen through
    // the proxy must be the database server's.
    ssl.SetVerifyServerCertificate(true);
    ssl.SetServerName("localhost");
    // The address given here is the final target; that of the proxy is known only from its
    // options.
    TLxVioTcpSSL vio(&proxy, &ssl, "127.0.0.1", servers.PgPort(), ivIPv4);
    vio.SetTimeout(10);
    if (!c.Reachable) {
      // The failure belongs to Connect, before any TLS request could be sent.
      EXPECT_THROW(vio.Connect(), SocketException);
      continue;
    }
    vio.Connect();
    SecureOrThrow(vio);
    EXPECT_EQ(StartUp(vio, servers.Value("LX_PG_ROLES_TRUST_NAME"), servers.Value("LX_PG_DATABASES_UTF8")), "R0");
  }
}

TEST(TlsLibrary, AMissingLibraryIsNamedWhenTlsIsAskedFor) {
  SetOpenSslLibraryNames({{"libssl-missing.so.9", "libcrypto-missing.so.9"}});
  std::string message;
  try {
    // The constructor itself raises, so nothing has to listen on port 5432.
    TLxVioTcpSSL vio("localhost", 5432, "", "", "", "", "", ivIPv4);
  } catch (const EOSError& e) {
    message = e.GetMessage();
  }
  // Back to the default names before the checks, as the setting holds for the whole process and
  // the later tests need the library.
  SetOpenSslLibraryNames({});
  EXPECT_EQ(message.rfind("Cannot load OpenSSL library libssl-missing.so.9", 0), 0u) << message;
  // A plain TCP transport does not need the library at all.
  EXPECT_NO_THROW(TLxVioTcp("localhost", 5432));
}

// ---- against the scripted TLS peer

class TTlsPeer {
 public:
  // The peer serves the test servers' RSA certificate.
  TTlsPeer(const lxtest::TTestServers& s, const char* mode) {
    FPeer = std::make_unique<TPeerProcess>(std::vector<std::string>{
        Python, std::string(LX_SOURCE_DIR) + "/tests/tls/tls_peer.py", mode, s.Value("LX_PG_SSL_SERVER_CERT"),
        s.Value("LX_PG_SSL_SERVER_KEY")});
    // The peer prints its port once it can be connected to, so reading the line first spares the
    // tests a race. "PORT 40123" gives 40123; any other line is its reason for not starting.
    std::string line = FPeer->ReadLine();
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("peer: " + line);
    Port = std::stoi(line.substr(5));
  }
  std::string ReadLine() { return FPeer->ReadLine(); }
  int Port = 0;

 private:
  // Owns the child, which ends with this object. The tests declare the transport after the peer,
  // so the transport goes first.
  std::unique_ptr<TPeerProcess> FPeer;
};

TEST(TlsPeer, PlaintextAfterTheTlsAnswerIsRefused) {
  LX_SERVERS(servers);
  TTlsPeer peer(servers, "inject");
  // No CA is given, so the link is encrypted without checking the certificate; this test is about
  // the bytes that come before the handshake.
  auto vio = Connect("127.0.0.1", peer.Port, {});
  ASSERT_EQ(RequestTls(*vio), 'S');
  // One type letter, four bytes of length and four of code. They came with the reply, and reading
  // its single byte left them in the read-ahead.
  EXPECT_EQ(vio->GetReadAheadCount(), 9);  // a forged AuthenticationOk
  try {
    vio->SetIsSecure(true);
    ADD_FAILURE() << "the injected bytes were accepted";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.GetMessage(), "9 unencrypted bytes arrived before the TLS handshake; the connection is closed");
  }
  EXPECT_FALSE(vio->GetSecure());
  EXPECT_FALSE(vio->GetConnected());
  // The buffer is emptied as well, so a later read cannot deliver the injected bytes.
  EXPECT_EQ(vio->GetReadAheadCount(), 0);
}

TEST(TlsPeer, HostNameIsSentButNoAddress) {
  LX_SERVERS(servers);
  struct {
    const char* Host;
    const char* Expected;
  } cases[] = {{"localhost", "SNI localhost"}, {"127.0.0.1", "SNI -"}};
  // The TLS server name extension carries host names only, so for an address nothing may be sent,
  // which the peer reports as "-".
  for (auto& c : cases) {
    SCOPED_TRACE(c.Host);
    TTlsPeer peer(servers, "sni");
    auto vio = Connect(c.Host, peer.Port, {});
    SecureOrThrow(*vio);
    // The peer reports in a fixed order: first the finished handshake, then the name it received.
    EXPECT_EQ(peer.ReadLine(), "SECURE");
    EXPECT_EQ(peer.ReadLine(), c.Expected);
  }
}

TEST(TlsPeer, AHandshakeThatFailsCarriesTheLibrarysReason) {
  LX_SERVERS(servers);
  TTlsPeer peer(servers, "plain");
  auto vio = Connect("127.0.0.1", peer.Port, {});
  // The peer agrees to TLS and fails only afterwards, so the error arises inside the handshake and
  // not in the request.
  ASSERT_EQ(RequestTls(*vio), 'S');
  try {
    vio->SetIsSecure(true);
    ADD_FAILURE() << "no handshake failure";
  } catch (const SocketException& e) {
    EXPECT_EQ(e.GetMessage().rfind("SSL_do_handshake = ", 0), 0u) << e.GetMessage();
    // The label "r2 = " takes five characters, so a size beyond its position plus 10 means that
    // more than five follow: a text, not just a short code.
    EXPECT_TRUE(Contains(e.GetMessage(), "\r\nr2 = ")) << e.GetMessage();
    // More than the numbers: why it failed.
    EXPECT_GT(e.GetMessage().size(), e.GetMessage().find("r2 = ") + 10) << e.GetMessage();
  }
  EXPECT_FALSE(vio->GetConnected());
}

TEST(TlsPeer, AReceiveTimeOutIsOneFailure) {
  LX_SERVERS(servers);
  TTlsPeer peer(servers, "silent");
  auto vio = Connect("127.0.0.1", peer.Port, {});
  SecureOrThrow(*vio);
  // Set after the handshake, which therefore still runs under the 10 seconds given in Connect.
  vio->SetReceiveTimeout(1);
  uint8_t buf[16];
  auto start = std::chrono::steady_clock::now();
  // An expired wait answers 0, like the end of the stream; the two differ in the error code,
  // EAGAIN here and 0 after a clean close.
  EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One expired wait of 1 s, not ten of them.
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(vio->GetErrorCode(), EAGAIN);
  EXPECT_TRUE(Contains(vio->GetErrorText(), "Error on data reading from the connection:")) << vio->GetErrorText();
  // A time-out does not break the link: the caller may read again.
  EXPECT_TRUE(vio->GetConnected());
}

TEST(TlsPeer, DecryptedBytesWaitingInsideTlsCountAsData) {
  LX_SERVERS(servers);
  TTlsPeer peer(servers, "pending");
  auto vio = Connect("127.0.0.1", peer.Port, {});
  SecureOrThrow(*vio);
  uint8_t buf[100];
  // Takes 10 of the 100 bytes that the peer sent in one record.
  ASSERT_EQ(vio->ReadNoWait(buf, 0, 10), 10);
  // The other 90 bytes were decrypted with the same record: nothing is
  // left on the socket, yet they are there to read.
  EXPECT_TRUE(vio->WaitForData(0));
  EXPECT_GE(vio->GetAvailable(), 90);
  // Goes on at offset 10, so that buf then holds the values 0 to 99 in order and a lost or
  // repeated byte shows in the loop below.
  ASSERT_EQ(vio->ReadNoWait(buf, 10, 90), 90);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(buf[i], i);
  // With everything read the answer must turn to False; one that stayed True would send a caller
  // into a read that blocks.
  EXPECT_FALSE(vio->WaitForData(100));
}

TEST(TlsPeer, ReadFailuresCarryTheLibrarysText) {
  LX_SERVERS(servers);
  TTlsPeer peer(servers, "garbage");
  auto vio = Connect("127.0.0.1", peer.Port, {});
  SecureOrThrow(*vio);
  uint8_t buf[16];
  // A record that fails to decrypt gives 0, not a negative count, so the caller has to look at the
  // error code to tell it from the end of the stream.
  EXPECT_EQ(vio->Read(buf, 0, sizeof buf), 0);
  EXPECT_NE(vio->GetErrorCode(), 0);
  EXPECT_EQ(vio->GetErrorText().rfind("Error on data reading from the connection:\r\n", 0), 0u) << vio->GetErrorText();
  // OpenSSL puts this phrase into its own error texts, so finding it shows that the library's
  // reason was passed on.
  EXPECT_TRUE(Contains(vio->GetErrorText(), "SSL routines")) << vio->GetErrorText();
}

TEST(TlsPeer, WritingToAPeerThatWentAwayFailsWithoutASignal) {
  LX_SERVERS(servers);
  TTlsPeer peer(servers, "drop");
  auto vio = Connect("127.0.0.1", peer.Port, {});
  SecureOrThrow(*vio);
  ASSERT_EQ(peer.ReadLine(), "SECURE");
  // Waiting for this line makes sure that the peer has dropped the link before the first write.
  ASSERT_EQ(peer.ReadLine(), "DROPPED");
  // The first sends may still be taken by the system; then the reset of the
  // peer turns them into EPIPE, which must not end this process.
  std::vector<uint8_t> data(1000, 'x');
  int32_t n = 0;
  const auto deadline = std::chrono::steady_clock::now() + lxtest::WaitLimit;
  // Each write that is still taken is followed by a wait for the reset to arrive, so the loop does
  // not spin. It ends with the first write that answers 0, or at the deadline.
  do {
    n = vio->WriteNoWait(data.data(), 0, static_cast<int32_t>(data.size()));
    if (n != 0) lxtest::WaitForHangUp(*vio, 1000);
  } while (n != 0 && std::chrono::steady_clock::now() < deadline);
  // Tells the two ends of the loop apart: after the deadline n is still not 0 and the test fails.
  EXPECT_EQ(n, 0);
  EXPECT_NE(vio->GetErrorCode(), 0);
  EXPECT_EQ(vio->GetErrorText().rfind("Error on data writing to the connection:\r\n", 0), 0u) << vio->GetErrorText();
  // Write stops at the first failure that carries a code.
  EXPECT_EQ(vio->Write(data.data(), 0, static_cast<int32_t>(data.size())), 0);
}

TEST(TlsPeer, ACleanCloseIsTheEndOfTheStream) {
  LX_SERVERS(servers);
  TTlsPeer peer(servers, "close");
  auto vio = Connect("127.0.0.1", peer.Port, {});
  SecureOrThrow(*vio);
  uint8_t buf[16];
  ASSERT_EQ(vio->Read(buf, 0, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "bye");
  // The peer has closed the TLS link properly after its three bytes: the read answers 0 with
  // neither a text nor a code, unlike a time-out or a broken record.
  EXPECT_EQ(vio->ReadNoWait(buf, 0, sizeof buf), 0);
  EXPECT_EQ(vio->GetErrorText(), "");
  EXPECT_EQ(vio->GetErrorCode(), 0);
}

TEST(TlsTransport, UsageChecks) {
  // Only constructed, never connected, so nothing has to listen on port 1.
  TLxVioTcpSSL vio("localhost", 1, "", "", "", "", "", ivIPv4);
  EXPECT_THROW(vio.SetIsSecure(true), EAssertionFailed);  // not connected
  EXPECT_THROW(vio.SetIsSecure(false), EAssertionFailed);
  EXPECT_THROW(vio.GetPeerCertificate(), EAssertionFailed);
  // Asking for the version before a handshake is allowed and answers an empty text, while asking
  // for the certificate is an assertion failure.
  EXPECT_EQ(vio.GetProtocolVersion(), "");
  struct {
    const char* Host;
    bool Address;
  } cases[] = {{"127.0.0.1", true}, {"::1", true},        {"[::1]", true},          {"fe80::1%eth0", true},
               {"localhost", false}, {"db.example.com", false}, {"1.2.3", false}, {"", false}};
  // Brackets and a zone such as %eth0 still make an address. "1.2.3" does not count as one,
  // although older address parsers such as inet_aton accept three parts.
  for (auto& c : cases) EXPECT_EQ(TLxVioTcpSSL::IsIPAddress(c.Host), c.Address) << c.Host;
}

}  // namespace
