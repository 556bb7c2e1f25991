// The GSSAPI client context against a real acceptor (python3-gssapi with the
// gss-ntlmssp mechanism), and the library loading.
#include "platform/Gssapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "PeerProcess.h"

namespace {

std::string PeerScript() { return std::string(LX_SOURCE_DIR) + "/tests/tls/gss_peer.py"; }

class TTempDir {
 public:
  TTempDir() {
    char tmpl[] = "/tmp/lx-gss-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    FPath = tmpl;
  }
  ~TTempDir() { std::system(("rm -rf '" + FPath + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = FPath + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string FPath;
};

TEST(GssapiMechanisms, PackagesMapToTheirOids) {
  struct {
    TGssMechanism Mechanism;
    const char* Oid;
  } cases[] = {{gmNtlm, "1.3.6.1.4.1.311.2.2.10"},
               {gmKerberos, "1.2.840.113554.1.2.2"},
               {gmNegotiate, "1.3.6.1.5.5.2"}};
  for (auto& c : cases) EXPECT_STREQ(GssMechanismOidText(c.Mechanism), c.Oid);
}

TEST(GssapiLoading, AMissingLibraryFailsTheLoginWithItsName) {
  // The name is set by a free function, not on ctx, so it outlives this object; the second call at
  // the end undoes it for the tests that follow.
  SetGssapiLibraryName("libgssapi-missing.so.9");
  TGssClientContext ctx;
  EXPECT_EQ(ctx.Initialize(gmNtlm, ""), gssUnavailable);
  // rfind from position 0 can match only at the start, so this is a prefix test; the loader's own
  // reason may follow the name.
  EXPECT_EQ(ctx.GetErrorText().rfind("Cannot load GSSAPI library libgssapi-missing.so.9", 0), 0u)
      << ctx.GetErrorText();
  std::vector<uint8_t> token;
  // A Step after the failed Initialize must fail by itself, and its message replaces the one about
  // the library.
  EXPECT_NE(ctx.Step(nullptr, 0, token), gssComplete);
  EXPECT_EQ(ctx.GetErrorText(), "The security context is not initialized");
  SetGssapiLibraryName("");
  EXPECT_NE(TryLoadGssapi(), nullptr);
}

// Runs the whole exchange; answers the acceptor's last line ("OK <name>" or
// "ERROR ...") or the client's failure as "CLIENT <text>".
std::string RunNtlmExchange(const std::string& clientUsers, const std::string& serverUsers) {
  // The client side runs in this process and reads its user file from the environment, so this
  // comes before Initialize, which acquires the credentials. The acceptor gets its own file
  // through the child's environment; that is how the two sides can hold different passwords.
  setenv("NTLM_USER_FILE", clientUsers.c_str(), 1);
  TGssClientContext ctx;
  uint32_t status = ctx.Initialize(gmNtlm, "postgres@localhost");
  if (status != gssComplete) return "CLIENT " + ctx.GetErrorText();
  TPeerProcess peer({lxtest::TestPython(), PeerScript(), "ntlm"}, {"NTLM_USER_FILE=" + serverUsers});
  std::string line = peer.ReadLine();
  // An acceptor that cannot start says so in place of READY, and that line becomes the outcome.
  if (line != "READY") return line;
  std::vector<uint8_t> token;
  status = ctx.Step(nullptr, 0, token);
  // NTLM cannot be complete before the server's challenge, so even gssComplete counts as a failure
  // here.
  if (status != gssContinueNeeded) return "CLIENT " + ctx.GetErrorText();
  // NTLM takes two rounds: the first token brings back "TOKEN <challenge>", the second brings the
  // verdict, which has no TOKEN prefix and is returned. The limit of five ends an exchange that
  // would go on without a verdict.
  for (int round = 0; round < 5; ++round) {
    peer.WriteLine(ToHex(token));
    line = peer.ReadLine();
    if (line.rfind("TOKEN ", 0) != 0) return line;
    std::vector<uint8_t> answer = FromHex(line.substr(6));
    // A client that finished with the token just sent has no use for a further one from the
    // acceptor; the verdict is on the next line.
    if (ctx.GetComplete()) return peer.ReadLine();
    status = ctx.Step(answer.data(), answer.size(), token);
    if (status != gssComplete && status != gssContinueNeeded) return "CLIENT " + ctx.GetErrorText();
  }
  return "no end of the exchange";
}

TEST(GssapiNtlm, TokenExchangeWithAnAcceptor) {
  if (access(lxtest::TestPython(), X_OK) != 0) GTEST_SKIP() << lxtest::TestPython() << " is missing";
  TTempDir dir;
  std::string alice = dir.Write("alice", "TESTDOM:alice:Secret123\n");
  struct {
    const char* Name;
    std::string ServerUsers;
    std::string Expected;  // prefix of the outcome
  } cases[] = {
      {"the right password is accepted", dir.Write("s1", "TESTDOM:alice:Secret123\n"), "OK TESTDOM\\alice"},
      {"a wrong password is refused", dir.Write("s2", "TESTDOM:alice:Other456\n"), "ERROR"},
      {"an unknown user is refused", dir.Write("s3", "TESTDOM:bob:Secret123\n"), "ERROR"},
  };
  // The client's file stays the same in each case and only the acceptor's changes, so the refusals
  // come from the acceptor and start with ERROR, not CLIENT.
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string outcome = RunNtlmExchange(alice, c.ServerUsers);
    EXPECT_EQ(outcome.rfind(c.Expected, 0), 0u) << outcome;
  }
}

TEST(GssapiNtlm, NoCredentialsFailAtInitializeWithAReason) {
  TTempDir dir;
  setenv("NTLM_USER_FILE", dir.Write("empty", "").c_str(), 1);
  TGssClientContext ctx;
  uint32_t status = ctx.Initialize(gmNtlm, "");
  // The mask picks the error bits out of the status, so the test does not depend on one particular
  // code.
  EXPECT_NE(status & gssErrorMask, 0u);
  EXPECT_EQ(ctx.GetErrorText().rfind("gss_acquire_cred failed", 0), 0u) << ctx.GetErrorText();
}

TEST(CurrentUser, NameComesFromTheAccount) {
  std::string expected;
  if (FILE* f = popen("id -un", "r")) {
    char buf[256] = {};
    // The line read from id keeps its line feed, which the loop below strips before the
    // comparison.
    if (fgets(buf, sizeof buf, f)) expected = buf;
    pclose(f);
  }
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(GetCurrentUserName(), expected);
}

}  // namespace
