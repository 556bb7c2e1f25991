// The integrated-login context as the protocol engine drives it: the first
// token, the server's challenge, the answer, against real GSSAPI acceptors
// (NTLMSSP through gss-ntlmssp, Kerberos 5 and SPNEGO with a KDC of our own).
#include "transport/LxSspi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "PeerProcess.h"

namespace {

const char* const Python = lxtest::TestPython();
std::string TestFile(const char* name) { return std::string(LX_SOURCE_DIR) + "/tests/tls/" + name; }

std::string MakeTempDir() {
  char tmpl[] = "/tmp/lx-sspi-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Drives the exchange the way the login does: Initialize, GetFirstToken,
// then ProcessChallenge for each token of the acceptor until the context is
// complete. Answers the acceptor's verdict ("OK <name>" / "ERROR ...") or
// "CLIENT <status text>".
std::string Exchange(TLxNTLMAuth& auth, TPeerProcess& peer) {
  // Initialize comes before the first read, so a missing library or credential is reported as the
  // client's failure without waiting for the acceptor.
  if (auth.Initialize() != 0) return "CLIENT " + auth.GetErrorText();
  std::string line = peer.ReadLine();
  if (line != "READY") return line;
  std::vector<uint8_t> token;
  if (auth.GetFirstToken(token) != 0) return "CLIENT " + auth.GetErrorText();
  // With NTLM the first round sends the opening token and gets a challenge, and the second sends
  // the answer and gets the verdict, returned as the line without TOKEN. Five rounds are the upper
  // bound.
  for (int round = 0; round < 5; ++round) {
    peer.WriteLine(ToHex(token));
    line = peer.ReadLine();
    if (line.rfind("TOKEN ", 0) != 0) return line;
    std::vector<uint8_t> challenge = FromHex(line.substr(6));
    // The context was completed by the token just sent, so the acceptor's last token is not
    // processed and the verdict is read next.
    if (auth.GetComplete()) return peer.ReadLine();
    if (auth.ProcessChallenge(challenge, token) != 0) return "CLIENT " + auth.GetErrorText();
    // Completed by this challenge with nothing left to send: another round would write an empty
    // line to the acceptor. With a token still to send, the loop goes on and delivers it first.
    if (auth.GetComplete() && token.empty()) return peer.ReadLine();
  }
  return "no end of the exchange";
}

TEST(SspiPackages, NamesAndDefaults) {
  TLxNTLMAuth auth;
  EXPECT_EQ(auth.GetPackage(), spNtlm);
  struct {
    TLxSspiPackage Package;
    const char* Name;
  } cases[] = {{spNegotiate, "negotiate"}, {spKerberos, "kerberos"}, {spNtlm, "ntlm"}};
  for (auto& c : cases) {
    auth.SetPackage(c.Package);
    EXPECT_EQ(auth.GetPackageName(), c.Name);
  }
  EXPECT_FALSE(TLxNTLMAuth::GetUserNameEx().empty());
}

TEST(SspiPackages, WithoutTheLibraryTheLoginFailsAtInitialize) {
  SetGssapiLibraryName("libgssapi-missing.so.9");
  TLxNTLMAuth auth;  // nothing happens at construction
  uint32_t status = auth.Initialize();
  // Put back before the checks, since the name is not tied to auth and would make the later tests
  // of this process fail to load the library.
  SetGssapiLibraryName("");
  EXPECT_EQ(status, gssUnavailable);
  EXPECT_EQ(auth.GetErrorText().rfind("Cannot load GSSAPI library libgssapi-missing.so.9", 0), 0u)
      << auth.GetErrorText();
}

TEST(SspiNtlm, FirstTokenChallengeAndAnswer) {
  if (access(Python, X_OK) != 0) GTEST_SKIP() << "no " << Python;
  std::string dir = MakeTempDir();
  std::ofstream(dir + "/users") << "TESTDOM:alice:Secret123\n";
  // The client reads the file through this process's environment and the acceptor through its own,
  // here the same file, so the passwords agree.
  setenv("NTLM_USER_FILE", (dir + "/users").c_str(), 1);
  TLxNTLMAuth auth;
  TPeerProcess peer({Python, TestFile("gss_peer.py"), "ntlm"}, {"NTLM_USER_FILE=" + dir + "/users"});
  std::string outcome = Exchange(auth, peer);
  EXPECT_EQ(outcome, "OK TESTDOM\\alice");
  EXPECT_TRUE(auth.GetComplete());
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A Kerberos realm with a running KDC, a ticket for alice and a key for
// postgres/localhost, for the tests of this suite.
class SspiKerberos : public ::testing::Test {
 protected:
  // Runs once before the tests of the suite. Without the KDC or Python it leaves FDir empty, which
  // tells TearDownTestSuite that there is nothing to stop or remove.
  static void SetUpTestSuite() {
    if (access("/usr/sbin/krb5kdc", X_OK) != 0 || access(Python, X_OK) != 0) return;
    FDir = MakeTempDir();
    std::string cmd = std::string(Python) + " " + TestFile("krb_realm.py") + " start " + FDir + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    char buf[1024];
    // Each line of the script is kept in FOutput, errors included through 2>&1, to explain a
    // failed start; lines of the form NAME=value also go to FEnv, split at the first '='.
    while (f && fgets(buf, sizeof buf, f)) {
      std::string line(buf);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      FOutput += line + "\n";
      if (size_t eq = line.find('='); eq != std::string::npos) FEnv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (f) pclose(f);
  }
  static void TearDownTestSuite() {
    if (FDir.empty()) return;
    // The realm is stopped while its folder still exists, as the script is given that folder to
    // find it.
    std::system((std::string(Python) + " " + TestFile("krb_realm.py") + " stop " + FDir).c_str());
    std::system(("rm -rf '" + FDir + "'").c_str());
  }
  void SetUp() override {
    if (access("/usr/sbin/krb5kdc", X_OK) != 0) GTEST_SKIP() << "krb5-kdc is not installed";
    // A realm that did not start leaves no ticket cache name, and the test then fails with the
    // script's output.
    ASSERT_TRUE(FEnv.count("KRB5CCNAME")) << FOutput;
    // The client side takes these from this process's environment. The key table is not set here:
    // PeerEnv passes it to the acceptor alone.
    setenv("KRB5_CONFIG", FEnv["KRB5_CONFIG"].c_str(), 1);
    setenv("KRB5CCNAME", FEnv["KRB5CCNAME"].c_str(), 1);
  }
  std::vector<std::string> PeerEnv() {
    return {"KRB5_CONFIG=" + FEnv["KRB5_CONFIG"], "KRB5_KTNAME=" + FEnv["KRB5_KTNAME"]};
  }
  // Static, because GoogleTest makes a new fixture object for each test while the realm is shared
  // by all of them.
  static inline std::string FDir;
  static inline std::string FOutput;
  static inline std::map<std::string, std::string> FEnv;
};

TEST_F(SspiKerberos, KerberosAndNegotiateLogIn) {
  struct {
    TLxSspiPackage Package;
    const char* Mechanism;
  } cases[] = {{spKerberos, "kerberos"}, {spNegotiate, "negotiate"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Mechanism);
    TLxNTLMAuth auth;
    auth.SetPackage(c.Package);
    auth.SetTargetName("postgres@localhost");
    // The peer is started with the mechanism that matches the package, so both ends speak the same
    // one.
    TPeerProcess peer({Python, TestFile("gss_peer.py"), c.Mechanism}, PeerEnv());
    EXPECT_EQ(Exchange(auth, peer), "OK " + FEnv["USER"]);
  }
}

TEST_F(SspiKerberos, AnUnknownServiceFailsWithTheReason) {
  TLxNTLMAuth auth;
  auth.SetPackage(spKerberos);
  auth.SetTargetName("nosuchservice@localhost");
  // Initialize succeeds even for a service the KDC does not know; the name is looked up when the
  // first token needs a ticket.
  ASSERT_EQ(auth.Initialize(), 0u) << auth.GetErrorText();
  std::vector<uint8_t> token;
  EXPECT_NE(auth.GetFirstToken(token), 0u);
  // A failed call must leave no token that a caller could send by mistake.
  EXPECT_TRUE(token.empty());
  EXPECT_NE(auth.GetErrorText().find("gss_init_sec_context failed"), std::string::npos) << auth.GetErrorText();
  EXPECT_NE(auth.GetErrorText().find("not found in Kerberos database"), std::string::npos) << auth.GetErrorText();
}

TEST_F(SspiKerberos, KerberosWithoutATargetIsRefused) {
  TLxNTLMAuth auth;
  auth.SetPackage(spKerberos);
  // The absent target shows at the first token too, not at Initialize.
  ASSERT_EQ(auth.Initialize(), 0u) << auth.GetErrorText();
  std::vector<uint8_t> token;
  EXPECT_NE(auth.GetFirstToken(token), 0u);
  EXPECT_FALSE(auth.GetErrorText().empty());
}

}  // namespace
