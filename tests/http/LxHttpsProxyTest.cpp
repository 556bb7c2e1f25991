// https through an HTTP proxy: a real tinyproxy in front of an origin that
// picks its certificate by the name the client sends (sni_proxy_peer.py,
// relaying to the tunnel script of tests/support), for single requests and
// for the HTTP tunnel; and the connection-string key that lets the tunnel
// send its credentials over plain http, through the tunnel script.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "postgres/PgClasses.h"
#include "postgres/PgConnectionString.h"
#include "postgres/PgSQLProtocol.h"
#include "support/ChildProcess.h"
#include "support/TestServers.h"
#include "transport/LxHttp.h"
#include "transport/LxVioHttp.h"

using lxtest::TChildProcess;
using lxtest::TTestServers;

namespace {

// The origin answers as "localhost" with the servers' certificate; to any
// other name, or none, with the client certificate (named lx_cert).
class TSniOrigin {
 public:
  explicit TSniOrigin(const TTestServers& s)
      : User("lxsni"),
        Password("sni-" + std::to_string(::getpid())),
        FPeer({lxtest::TestPython(), std::string(LX_SOURCE_DIR) + "/tests/http/sni_proxy_peer.py", "localhost",
               s.Value("LX_PG_SSL_SERVER_CERT"), s.Value("LX_PG_SSL_SERVER_KEY"), s.Value("LX_PG_SSL_CLIENT_CERT"),
               s.Value("LX_PG_SSL_CLIENT_KEY"), s.Value("LX_TUNNEL_PORT"), "lxsni",
               "sni-" + std::to_string(::getpid())}) {
    std::string line;
    if (FPeer.ReadLine(line, 30000) != TChildProcess::rrLine || line.rfind("READY ", 0) != 0)
      throw std::runtime_error("peer: " + line);
    size_t blank = line.find(' ', 6);
    Port = std::stoi(line.substr(6, blank - 6));
    ProxyPort = std::stoi(line.substr(blank + 1));
  }
  // The names of the handshakes since the last call ("-" for none).
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    std::string line;
    while (FPeer.ReadLine(line, 300) == TChildProcess::rrLine)
      if (line.rfind("SNI ", 0) == 0) names.push_back(line.substr(4));
    return names;
  }
  void UseProxy(TLxHttpWebRequest& r) const {
    r.GetProxy().SetAddress("127.0.0.1");
    r.GetProxy().SetPort(ProxyPort);
    r.GetProxy().GetCredentials().SetUserName(User);
    r.GetProxy().GetCredentials().SetPassword(Password);
  }

  int Port = 0;
  int ProxyPort = 0;
  std::string User;
  std::string Password;

 private:
  TChildProcess FPeer;
};

}  // namespace

TEST(HttpsThroughProxy, TheServerIsToldTheOriginsName) {
  LX_SERVERS(servers);
  TSniOrigin origin(servers);
  struct {
    const char* What;
    std::string Host;
    bool ViaProxy;
    bool Succeeds;
    const char* NameSent;
  } cases[] = {
      {"by name, direct", "localhost", false, true, "localhost"},
      {"by name, through the proxy", "localhost", true, true, "localhost"},
      // An address names no server: the origin presents its other
      // certificate, which does not name 127.0.0.1.
      {"by address, direct", "127.0.0.1", false, false, "-"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    TLxHttpWebRequest r("https://" + k.Host + ":" + std::to_string(origin.Port) + "/_stats");
    r.GetSSLOptions().SetCA(servers.Value("LX_PG_SSL_CA"));
    r.SetReadWriteTimeout(10);
    if (k.ViaProxy) origin.UseProxy(r);
    try {
      std::unique_ptr<TLxHttpWebResponse> response = r.GetResponse();
      EXPECT_TRUE(k.Succeeds);
      // The tunnel script behind the origin answers its statistics.
      EXPECT_EQ(response->ReadAsString().substr(0, 1), "{");
    } catch (const std::exception& e) {
      EXPECT_FALSE(k.Succeeds) << e.what();
    }
    EXPECT_EQ(origin.Names(), std::vector<std::string>{k.NameSent});
  }
}

TEST(HttpsThroughProxy, TheHttpsTunnelThroughAProxyIsForTheOrigin) {
  LX_SERVERS(servers);
  TSniOrigin origin(servers);
  THttpOptions http;
  http.SetEnabled(true);
  http.SetUrl("https://localhost:" + std::to_string(origin.Port) + "/");
  TProxyOptions proxy;
  proxy.SetHostname("127.0.0.1");
  proxy.SetPort(origin.ProxyPort);
  proxy.SetUsername(origin.User);
  proxy.SetPassword(origin.Password);
  TSSLOptions ssl;
  ssl.SetCA(servers.Value("LX_PG_SSL_CA"));
  auto p = std::make_unique<TPgSQLProtocol30>();
  p->SetTransportOptions(smDisable, nullptr, &http, &proxy, &ssl);
  p->SetUseUnicode(true);
  p->Connect(servers.PgHost(), servers.PgPort(), 10, "lx_utf8", servers.Value("LX_PG_ROLES_SCRAM_NAME"),
             servers.Value("LX_PG_ROLES_SCRAM_PASSWORD"), "", ivIPv4);
  ASSERT_NE(dynamic_cast<TLxVioHttp*>(p->GetNet()->GetVio()), nullptr);
  {
    TPgSQLResultSet rs(p.get());
    rs.Open("SELECT 40 + 2");
    ASSERT_EQ(rs.GetRowCount(), 1);
    EXPECT_EQ(rs.GetValue(0, 0), "42");
  }
  p->Terminate();
  // Every request of the tunnel (connect, test, reads, writes, close) went
  // to the origin under its own name.
  const std::vector<std::string> names = origin.Names();
  EXPECT_GE(names.size(), 3u);
  for (const std::string& n : names) EXPECT_EQ(n, "localhost");
}

// ---- credentials over plain http ------------------------------------------------------

TEST(TunnelCredentials, TheKeyLetsThemGoOverPlainHttp) {
  LX_SERVERS(servers);
  const std::string base =
      "Host=" + servers.PgHost() + ";Port=" + std::to_string(servers.PgPort()) +
      ";Database=lx_utf8;User ID=" + servers.Value("LX_PG_ROLES_SCRAM_NAME") +
      ";Password=" + servers.Value("LX_PG_ROLES_SCRAM_PASSWORD") + ";Connection Timeout=10;Use Http=True" +
      ";Http Url=http://" + servers.Value("LX_TUNNEL_HOST") + ":" + servers.Value("LX_TUNNEL_PORT") + "/auth/" +
      ";Http User Name=" + servers.Value("LX_TUNNEL_USER") + ";Http Password=" + servers.Value("LX_TUNNEL_PASSWORD");
  struct {
    const char* What;
    std::string Key;
    bool Allowed;
  } cases[] = {
      {"by default refused", "", false},
      {"refused when off", ";Allow Credentials Over Http=False", false},
      {"sent when on", ";Allow Credentials Over Http=True", true},
      {"sent when on, by its synonym", ";AllowCredentialsOverHttp=True", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.What);
    auto c = NewConnection<TPgSQLConnection>();
    NewPgConnectionStringBuilder(*c)->SetConnectionString(base + k.Key);
    Variant v;
    ASSERT_TRUE(c->GetProp(prAllowCredentialsOverHttp, v));
    EXPECT_EQ(v.AsBoolean(), k.Allowed);
    try {
      c->Connect("");
      EXPECT_TRUE(k.Allowed) << "connected";
      // The script let the request through: it checked the credentials.
      EXPECT_EQ(c->QueryValue("SELECT current_user"), servers.Value("LX_PG_ROLES_SCRAM_NAME"));
      c->Disconnect();
    } catch (const Exception& e) {
      EXPECT_FALSE(k.Allowed) << e.GetMessage();
      EXPECT_NE(e.GetMessage().find("plain http"), std::string::npos) << e.GetMessage();
      EXPECT_FALSE(c->GetConnected());
    }
  }
}
