// The TCP transport against the real PostgreSQL server and the real proxies
// that tests/support starts: an SSLRequest must be answered with 'S'.
#include <gtest/gtest.h>

#include "support/TestServers.h"
#include "transport/LxVioTcp.h"

using namespace lxtest;

namespace {

// length 8, code 80877103
const uint8_t SSLRequest[8] = {0x00, 0x00, 0x00, 0x08, 0x04, 0xD2, 0x16, 0x2F};

// Connects (raising SocketException on failure), sends an SSLRequest and
// returns the server's one-byte answer.
char AskForSSL(TLxVioTcp& vio) {
  // Set before Connect, because the limit covers the connect as well as the read: a silent server
  // or proxy fails the test after about ten seconds instead of hanging it.
  vio.SetTimeout(10);
  vio.Connect();
  EXPECT_EQ(vio.Write(SSLRequest, 0, 8), 8) << vio.GetErrorText();
  // Stays 0 when the read brings nothing, so the caller's comparison with 'S' fails too.
  uint8_t answer = 0;
  EXPECT_EQ(vio.Read(&answer, 0, 1), 1) << vio.GetErrorText();
  vio.Close();
  return static_cast<char>(answer);
}

TEST(PostgresServer, AnswersSSLRequestDirectly) {
  LX_SERVERS(servers);
  struct Case {
    std::string host;
    int port;
    TIPVersion ip;
  };
  std::vector<Case> cases = {
      {servers.PgHost(), servers.PgPort(), ivIPv4},
      {"localhost", servers.PgPort(), ivIPv4},
      {"localhost", servers.PgPort(), ivIPBoth},
      {servers.PgHost(), servers.PgEcdsaPort(), ivIPv4},
  };
  // The IPv6 address may be empty; a case with an empty host would test something else.
  if (!servers.PgHost6().empty()) {
    cases.push_back({servers.PgHost6(), servers.PgPort(), ivIPv6});
    cases.push_back({servers.PgHost6(), servers.PgEcdsaPort(), ivIPBoth});
  } else {
    LX_REQUIRE(false, "this machine has no IPv6 loopback");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    TLxVioTcp vio(c.host, c.port, c.ip);
    // An exception from Connect is not caught here and ends the whole test, while the proxy test
    // below records it and goes on with the next route.
    EXPECT_EQ(AskForSSL(vio), 'S');
  }
}

struct TProxyRoute {
  const char* name;
  TLxSocksVersion version;
  const char* proxy;  // the servers.env prefix of the proxy
  bool login;
  bool resolveDNS;
  const char* target;  // "" for the server's IPv4 address
  TIPVersion ip;
};

// ProxiesRefuseWrongLogins takes entries 5 (SOCKS5 with user name and password) and 7 (HTTP
// CONNECT) by index, so new routes belong at the end.
const TProxyRoute Routes[] = {
    {"SOCKS4", svSocks4, "LX_PROXY_SOCKS", false, true, "", ivIPv4},
    {"SOCKS4 by host name", svSocks4, "LX_PROXY_SOCKS", false, true, "localhost", ivIPv4},
    {"SOCKS5 without login", svSocks5, "LX_PROXY_SOCKS", false, true, "", ivIPv4},
    {"SOCKS5 name resolved by the proxy", svSocks5, "LX_PROXY_SOCKS", false, false, "localhost", ivIPv4},
    {"SOCKS5 to IPv6", svSocks5, "LX_PROXY_SOCKS", false, true, "::1", ivIPv6},
    {"SOCKS5 with user name and password", svSocks5, "LX_PROXY_SOCKS_AUTH", true, true, "", ivIPv4},
    {"SOCKS5 with login, name resolved by the proxy", svSocks5, "LX_PROXY_SOCKS_AUTH", true, false, "localhost",
     ivIPv4},
    {"HTTP CONNECT with Basic authentication", svNoSocks, "LX_PROXY_HTTP", true, true, "", ivIPv4},
    {"HTTP CONNECT to IPv6", svNoSocks, "LX_PROXY_HTTP", true, true, "::1", ivIPv6},
};

// Builds the setting names from the route's prefix: LX_PROXY_SOCKS_AUTH gives
// LX_PROXY_SOCKS_AUTH_PORT and so on. User name and password are read for login routes alone; the
// others leave both unset.
TProxyOptions ProxyOf(const TTestServers& servers, const TProxyRoute& r) {
  std::string p = r.proxy;
  TProxyOptions options;
  options.SetHostname(servers.Value(p + "_HOST"));
  options.SetPort(servers.Int(p + "_PORT"));
  options.SetSocksVersion(r.version);
  options.SetResolveDNS(r.resolveDNS);
  if (r.login) {
    options.SetUsername(servers.Value(p + "_USER"));
    options.SetPassword(servers.Value(p + "_PASSWORD"));
  }
  return options;
}

TEST(PostgresServer, AnswersSSLRequestThroughEveryProxy) {
  LX_SERVERS(servers);
  LX_REQUIRE(servers.Int("LX_PROXY_SOCKS_AUTH_PORT") != 0, "no SOCKS proxy with login (needs root)");
  for (const TProxyRoute& r : Routes) {
    SCOPED_TRACE(r.name);
    std::string target = *r.target ? r.target : servers.PgHost();
    // Leaves out just the IPv6 routes on a machine without that address; the others still run.
    if (target == "::1" && servers.PgHost6().empty()) continue;
    TProxyOptions options = ProxyOf(servers, r);
    // The transport gets a pointer to the options, so they are declared first and outlive it.
    TLxVioTcp vio(&options, "", target, servers.PgPort(), r.ip);
    try {
      // The exception is caught for each route, so one broken proxy does not hide the results of
      // the rest.
      EXPECT_EQ(AskForSSL(vio), 'S');
    } catch (const SocketException& e) {
      ADD_FAILURE() << e.GetMessage();
    }
  }
}

TEST(PostgresServer, ProxiesRefuseWrongLogins) {
  LX_SERVERS(servers);
  LX_REQUIRE(servers.Int("LX_PROXY_SOCKS_AUTH_PORT") != 0, "no SOCKS proxy with login (needs root)");
  struct Case {
    const char* name;
    TProxyRoute route;
    const char* password;  // replaces the right one; null: keep it
    int port;              // 0: the server's
    std::string message;   // prefix
  } cases[] = {
      {"SOCKS5 wrong password", Routes[5], "wrong", 0, "Socks access denided"},
      {"SOCKS5 without login where one is required",
       {"", svSocks5, "LX_PROXY_SOCKS_AUTH", false, true, "", ivIPv4}, nullptr, 0, "Socks access denided"},
      {"HTTP wrong password", Routes[7], "wrong", 0, "HTTP error: 401 Unauthorized"},
      {"HTTP without login", {"", svNoSocks, "LX_PROXY_HTTP", false, true, "", ivIPv4}, nullptr, 0,
       "HTTP error: 407 Proxy Authentication Required"},
      {"HTTP to a port the proxy does not allow", Routes[7], nullptr, 1, "HTTP error: 403 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TProxyOptions options = ProxyOf(servers, c.route);
    // Null keeps what ProxyOf set: nothing for the cases without login, the right password for the
    // forbidden port, where the login must pass for the 403 to be about the port.
    if (c.password) options.SetPassword(c.password);
    TLxVioTcp vio(&options, "", servers.PgHost(), c.port ? c.port : servers.PgPort(), ivIPv4);
    vio.SetTimeout(10);
    try {
      vio.Connect();
      ADD_FAILURE() << "connected";
    } catch (const SocketException& e) {
      // rfind with position 0 can match at the very start alone, so this is a prefix test; any
      // other text gives npos.
      EXPECT_EQ(e.GetMessage().rfind(c.message, 0), 0u) << e.GetMessage();
    }
    // The proxy itself was reached and answered, yet a refused route must not leave the transport
    // connected.
    EXPECT_FALSE(vio.GetConnected());
  }
}

}  // namespace
