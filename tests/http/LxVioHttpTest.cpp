// The HTTP tunnel transport: its replies, URLs and timers against scripted
// scripts, and the protocol engine through the tunnel script of
// tests/support (httptunnel.py) to the real PostgreSQL server, over plain
// http and over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "../http/HttpTestServer.h"
#include "postgres/PgSQLProtocol.h"
#include "support/TestServers.h"
#include "transport/LxVioHttp.h"

using lxtest::HttpReply;
using lxtest::THttpRecord;
using lxtest::THttpTestServer;
using lxtest::TTestServers;

namespace {

using Clock = std::chrono::steady_clock;

// Takes the single letter after the first "a=" of the request target, so "/?a=t&s=h" gives "t". A
// target without "a=", such as a CONNECT target, gives an empty string and so matches none of the
// letters the tests count.
std::string Action(const THttpRecord& r) {
  size_t p = r.Target.find("a=");
  return p == std::string::npos ? std::string() : r.Target.substr(p + 2, 1);
}

// Adds the comparison result, 0 or 1, for each recorded request. The number covers the server's
// whole life, so a test that changes the script midway has to compare with an earlier count.
int CountOf(THttpTestServer& server, const std::string& action) {
  int n = 0;
  for (const auto& r : server.Requests()) n += Action(r) == action;
  return n;
}

// Digits, "_", digits: one to six digits each.
bool IsIdForm(const std::string& id) {
  // The split is at the first "_": "12_345" passes, "12_" fails on its empty second half, and
  // "1_2_3" fails because "2_3" is not all digits.
  size_t bar = id.find('_');
  auto digits = [](const std::string& t) {
    return !t.empty() && t.size() <= 6 && t.find_first_not_of("0123456789") == std::string::npos;
  };
  return bar != std::string::npos && digits(id.substr(0, bar)) && digits(id.substr(bar + 1));
}

// SetEnabled and SetUrl are the least a tunnel needs here; credentials are added by the tests that
// want them. The transports get the address of the returned options, so callers keep them in a
// local declared before the transport.
THttpOptions Options(const std::string& url) {
  THttpOptions o;
  o.SetEnabled(true);
  o.SetUrl(url);
  return o;
}

// ---- against scripted scripts

TEST(TLxVioHttp, UrlsAndConnectionIds) {
  // Blanks around the URL are dropped, and a slash is appended unless the URL already ends in "/"
  // or in ".php". The last row shows that the extension is compared by case: "TUNNEL.PHP" counts
  // as a directory and gets its slash.
  struct {
    const char *Url, *Script;
  } cases[] = {{" http://h/tunnel.php ", "http://h/tunnel.php"},
               {"http://h/dir/", "http://h/dir/"},
               {"http://h/dir", "http://h/dir/"},
               {"http://h/TUNNEL.PHP", "http://h/TUNNEL.PHP/"}};
  for (const auto& c : cases) {
    THttpOptions o = Options(c.Url);
    TLxVioHttp vio(nullptr, &o, nullptr, "::1", 5432, ivIPv6);
    EXPECT_EQ(vio.GetScriptUrl(), c.Script);
    // Constructing the transport opens nothing; the link counts as connected only after Connect.
    EXPECT_FALSE(vio.GetConnected());
  }
  THttpOptions o = Options("http://h/t/");
  // A set drops duplicates, so a size of 50 at the end proves that the 50 transports got 50
  // different ids.
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    TLxVioHttp vio(nullptr, &o, nullptr, "db host&x=1", 5432, ivIPv4);
    EXPECT_TRUE(IsIdForm(vio.GetConnectionId())) << vio.GetConnectionId();
    ids.insert(vio.GetConnectionId());
    // The host goes into the test URL percent-encoded.
    EXPECT_EQ(vio.GetTestUrl(), "http://h/t/?a=t&s=db%20host%26x%3D1&p=5432&id=" + vio.GetConnectionId());
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(TLxVioHttp, KeepAliveIntervals) {
  // Periods and receive time-outs are in seconds, results in milliseconds. Normally the interval
  // is the period less the time-out: 60 - 15 = 45 s. Where the time-out is more than half the
  // period, half the period counts: 20 gives 10 s. One second is the floor: 1 div 2 = 0 still
  // gives 1000. The last row would overflow once multiplied by 1000 and stays at the largest
  // signed 32-bit value.
  struct {
    int32_t Period, Receive;
    uint32_t Ms;
  } cases[] = {{60, 15, 45000}, {20, 15, 10000}, {3, 15, 1000}, {1, 15, 1000}, {0, 15, 1000},
               {30, 0, 23000},  {10, 0, 5000},   {2147483647, 1, 2147483647}};
  for (const auto& c : cases)
    EXPECT_EQ(TLxVioHttp::KeepAliveIntervalFor(c.Period, c.Receive), c.Ms) << c.Period << "/" << c.Receive;
}

// A scripted tunnel script: "c" answers at once, "t" with testReply, "r"
// with readReply; every other action with "OK:".
struct TScript {
  // The first line after the status is the relay port, the second the period in seconds from which
  // the client works out its keep-alive interval.
  std::string TestReply = "OK:4242\n60\n";
  std::string ReadReply = "OK:";
  std::string KeepAliveReply = "OK:";
  // Answers the "s" requests of WaitForData: "OK:" says data is there, "NO:" that there is none
  // yet.
  std::string WaitReply = "OK:";
  // The handler reads the reply strings through "this" at each request, so a test can change a
  // reply between two calls. Server has to stay the last member: it is then built after the
  // strings and destroyed before them. For the same reason a TScript must not be copied or moved
  // while its server runs.
  THttpTestServer Server{[this](const THttpRecord& r, bool&) {
    std::string a = Action(r);
    if (a == "s") return HttpReply("200 OK", WaitReply);
    if (a == "t") return HttpReply("200 OK", TestReply);
    if (a == "r") return HttpReply("200 OK", ReadReply);
    if (a == "l") return HttpReply("200 OK", KeepAliveReply);
    return HttpReply("200 OK", "OK:");
  }};
};

// Turns the outcome of Connect into text that one EXPECT_EQ can compare. Only HttpException is
// caught; another exception type leaves the helper and fails the test.
std::string ConnectMessage(TLxVioHttp& vio) {
  try {
    vio.Connect();
  } catch (const HttpException& e) {
    return e.GetMessage();
  }
  return "(connected)";
}

TEST(TLxVioHttp, ScriptReplies) {
  // The first three characters of a reply are its status, which is why "OK" without the colon is
  // too short to read. After "OK:" the test reply needs two lines, the first of them a number.
  // Each failure gets the common prefix, and a bare "ER:" gets a stock text in place of the
  // missing one.
  struct {
    const char* Name;
    const char* TestReply;
    const char* Message;
  } cases[] = {
      {"error text", "ER:no database here", "Cannot establish HTTP connection: no database here"},
      {"bare error", "ER:", "Cannot establish HTTP connection: HTTP script reported error"},
      {"unknown status", "XY:rest of it", "Cannot establish HTTP connection: HTTP script unknown error: XY:rest of it"},
      {"too short", "OK", "Cannot establish HTTP connection: Invalid script response. Failed to read success flag"},
      {"one line", "OK:4242\n", "Cannot establish HTTP connection: Invalid HTTP script response on connection"},
      {"not a number", "OK:port\n60\n", "Cannot establish HTTP connection: Invalid HTTP script response on connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case has its own script and port, so no request or reply of one case can reach the
    // next.
    TScript script;
    script.TestReply = c.TestReply;
    THttpOptions o = Options(script.Server.Url("/"));
    TLxVioHttp vio(nullptr, &o, nullptr, "127.0.0.1", 5432, ivIPv4);
    vio.SetTimeout(3);
    EXPECT_EQ(ConnectMessage(vio), c.Message);
    EXPECT_FALSE(vio.GetConnected());
    // The text stays readable after the exception, and it is the same text, prefix included.
    EXPECT_EQ(vio.GetErrorText(), c.Message);
  }
  // A good reply: relay port and interval; every later request names the
  // relay port.
  TScript script;
  // The blanks around both numbers belong to the test: they must be ignored, giving port 5000 and
  // period 60.
  script.TestReply = "OK: 5000 \n 60\n";
  THttpOptions o = Options(script.Server.Url("/"));
  TLxVioHttp vio(nullptr, &o, nullptr, "127.0.0.1", 5432, ivIPv4);
  // The time-out enters the keep-alive interval: 60 - 15 = 45 s, the 45000 ms expected below.
  // Another value here changes that number.
  vio.SetTimeout(15);
  EXPECT_EQ(ConnectMessage(vio), "(connected)");
  EXPECT_EQ(vio.GetRelayPort(), 5000);
  EXPECT_EQ(vio.GetKeepAliveInterval(), 45000u);
  EXPECT_TRUE(vio.GetConnected());
  // Close sends the "x" request, so it must come before the recorded requests are fetched.
  vio.Close();
  auto requests = script.Server.Requests();
  ASSERT_FALSE(requests.empty());
  bool connectSeen = false;
  for (const auto& r : requests) {
    std::string a = Action(r);
    if (a == "c") {
      connectSeen = true;
      // The relay port is known only from the test reply, so the connect request, which is sent
      // without waiting for it, carries port 0.
      EXPECT_NE(r.Target.find("&port=0"), std::string::npos) << r.Target;
    }
    if (a == "x") {
      EXPECT_NE(r.Target.find("?a=x&port=5000"), std::string::npos) << r.Target;
    }
    // Replies differ between requests with the same URL, so a cache on the way must neither keep
    // nor serve them.
    EXPECT_EQ(r.Header("Cache-Control"), "no-store,no-cache");
  }
  EXPECT_TRUE(connectSeen);
  EXPECT_EQ(CountOf(script.Server, "x"), 1);
}

TEST(TLxVioHttp, ReadsFromAPendingReply) {
  TScript script;
  // The payload is 30 bytes after the status, so three reads of 10 use up exactly one reply.
  script.ReadReply = "OK:" + std::string(30, 'r');
  THttpOptions o = Options(script.Server.Url("/"));
  TLxVioHttp vio(nullptr, &o, nullptr, "127.0.0.1", 5432, ivIPv4);
  vio.SetTimeout(5);
  vio.Connect();
  // With nothing buffered, a wait of 0 answers false at once and sends no request; the count of
  // one "s" request further down depends on that.
  EXPECT_FALSE(vio.WaitForData(0));
  uint8_t buffer[10];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vio.ReadNoWait(buffer, 0, 10), 10);
  // All three reads were served by one "r" request. The reply is now used up, so nothing is
  // pending until the next read.
  EXPECT_EQ(CountOf(script.Server, "r"), 1);
  EXPECT_FALSE(vio.HasPendingResponse());
  // The fourth read has to ask the script again. It takes 10 of the new 30 bytes and leaves 20,
  // enough for WaitForData(0) to be true without a request.
  EXPECT_EQ(vio.ReadNoWait(buffer, 0, 10), 10);
  EXPECT_TRUE(vio.HasPendingResponse());
  EXPECT_TRUE(vio.WaitForData(0));
  EXPECT_EQ(CountOf(script.Server, "r"), 2);
  // Waiting asks the script.
  uint8_t rest[64];
  // A read returns what the pending reply still holds and does not fetch more to fill the buffer:
  // 64 are asked for, 20 come.
  EXPECT_EQ(vio.ReadNoWait(rest, 0, 64), 20);
  EXPECT_FALSE(vio.HasPendingResponse());
  // Without pending data an unlimited wait sends "s" and returns true on the script's "OK:".
  EXPECT_TRUE(vio.WaitForData(-1));
  EXPECT_EQ(CountOf(script.Server, "s"), 1);
  script.WaitReply = "NO:";
  // "NO:" is not an error: the client may ask again until the 200 ms are over and then returns
  // false. At least one more request brings the count to 2.
  EXPECT_FALSE(vio.WaitForData(200));
  EXPECT_GE(CountOf(script.Server, "s"), 2);
  vio.Close();
  EXPECT_EQ(vio.ReadNoWait(buffer, 0, 10), 0);  // closed
}

TEST(TLxVioHttp, WritesGoInPiecesAndErrorsCloseTheLink) {
  TScript script;
  THttpOptions o = Options(script.Server.Url("/"));
  TLxVioHttp vio(nullptr, &o, nullptr, "127.0.0.1", 5432, ivIPv4);
  vio.SetTimeout(10);
  vio.Connect();
  // 5 MiB is 5242880 bytes: two pieces of 2097152 and a rest of 1048576. Write hides the split and
  // returns the full length.
  std::vector<uint8_t> data(5 * 1024 * 1024, 'w');
  EXPECT_EQ(vio.Write(data.data(), 0, static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  std::vector<std::string> sizes;
  size_t bytes = 0;
  for (const auto& r : script.Server.Requests())
    if (Action(r) == "w") {
      EXPECT_EQ(r.Method, "POST");
      EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
      sizes.push_back(r.Header("Content-Length"));
      bytes += r.Body.size();
    }
  // Compares the order as well as the sizes: full pieces first, the rest last. The byte sum after
  // it shows that the bodies arrived complete.
  EXPECT_EQ(sizes, (std::vector<std::string>{"2097152", "2097152", "1048576"}));
  EXPECT_EQ(bytes, data.size());
  // The script's error text, exactly; the link is closed.
  script.ReadReply = "ER:relay lost its server";
  uint8_t b[4];
  // ReadNoWait does not throw on a script error. It returns 0, and only the error text and the
  // closed state tell this from having no data.
  EXPECT_EQ(vio.ReadNoWait(b, 0, 4), 0);
  EXPECT_EQ(vio.GetErrorText(), "relay lost its server");
  EXPECT_FALSE(vio.GetConnected());
  // Writing to the closed link reports 0 bytes and does not reopen it.
  EXPECT_EQ(vio.WriteNoWait(b, 0, 4), 0);
}

TEST(TLxVioHttp, ConnectWaitsAreBoundedAndPaced) {
  // The connect request never answers and the test request never succeeds.
  std::atomic<bool> release{false};
  // The handler uses "release" by reference, so the flag is declared before the server and
  // outlives it. The "c" branch blocks for at most 100 * 50 ms = 5 s, and less once the flag is
  // set, so a failed test cannot hang.
  THttpTestServer server([&release](const THttpRecord& r, bool&) {
    if (Action(r) == "c") {
      for (int i = 0; i < 100 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return HttpReply("200 OK", "OK:");
    }
    return HttpReply("200 OK", "ER:not yet");
  });
  THttpOptions o = Options(server.Url("/"));
  TLxVioHttp vio(nullptr, &o, nullptr, "127.0.0.1", 5432, ivIPv4);
  // One second for each attempt; the bounds on time and on the number of tests below are built on
  // this value.
  vio.SetTimeout(1);
  auto start = Clock::now();
  std::string message = ConnectMessage(vio);
  auto took = Clock::now() - start;
  // Lets the blocked handler finish now that the time is taken.
  release = true;
  // rfind with position 0 tests for a prefix. The text after it depends on which request failed
  // last, so it is left open.
  EXPECT_EQ(message.rfind("Cannot establish HTTP connection", 0), 0u) << message;
  EXPECT_LT(took, std::chrono::seconds(8));
  // Three attempts of one second, with a pause between tests: no busy loop.
  int tests = CountOf(server, "t");
  // At least one test for each attempt. The upper bound allows about 15 in each second, far below
  // what a loop without a pause would send.
  EXPECT_GE(tests, 3);
  EXPECT_LE(tests, 45);
}

TEST(TLxVioHttp, FailedKeepAliveClosesWithoutJoiningItself) {
  TScript script;
  script.TestReply = "OK:7\n1\n";  // a keep-alive request every second
  script.KeepAliveReply = "ER:relay gone";
  THttpOptions o = Options(script.Server.Url("/"));
  // Held by pointer so that the test picks the moment of destruction: after the timer's thread has
  // closed the link, and from another thread than that one.
  auto vio = std::make_unique<TLxVioHttp>(nullptr, &o, nullptr, "127.0.0.1", 5432, ivIPv4);
  vio->SetTimeout(5);
  vio->Connect();
  EXPECT_EQ(vio->GetKeepAliveInterval(), 1000u);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // The link reads as closed before the close request reaches the script:
  // wait for both.
  while ((vio->GetConnected() || CountOf(script.Server, "x") == 0) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The timer's failed check closed the link from the timer's own thread.
  EXPECT_FALSE(vio->GetConnected());
  EXPECT_GE(CountOf(script.Server, "l"), 1);
  // One close request only: the failed keep-alive must not send a second one.
  EXPECT_EQ(CountOf(script.Server, "x"), 1);
  uint8_t b[4];
  EXPECT_EQ(vio->ReadNoWait(b, 0, 4), 0);
  vio.reset();  // frees the timer from this thread
}

TEST(TLxVioHttp, PendingKeepAliveErrorSurfacesOnTheNextRequest) {
  // Keep-alive requests to a script that is gone: the failure is kept and
  // raised by the next read (here as its error text).
  std::atomic<bool> down{false};
  // Two kinds of keep-alive failure differ: an "ER:" reply closes the link, as the test before
  // shows, while a reply that is not HTTP at all is kept as an error and leaves the link open.
  // "down" switches from good replies to such garbage after the connect.
  THttpTestServer server([&down](const THttpRecord& r, bool& close) {
    std::string a = Action(r);
    if (a == "t") return HttpReply("200 OK", "OK:9\n1\n");
    if (a == "l" && down.load()) {
      close = true;
      return std::string("garbage\r\n\r\n");
    }
    return HttpReply("200 OK", "OK:abc");
  });
  THttpOptions o = Options(server.Url("/"));
  TLxVioHttp vio(nullptr, &o, nullptr, "127.0.0.1", 5432, ivIPv4);
  vio.SetTimeout(5);
  vio.Connect();
  down = true;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (CountOf(server, "l") == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The request is counted when the script receives it, before the client has read the answer. The
  // pause gives the client time to store the failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint8_t b[8];
  // The kept error takes the place of the data: this read returns 0 although the script would
  // answer with "abc". The next read gets those 3 bytes.
  EXPECT_EQ(vio.ReadNoWait(b, 0, 8), 0);
  EXPECT_EQ(vio.GetErrorText(), "Unknown protocol");
  EXPECT_TRUE(vio.GetConnected());
  EXPECT_EQ(vio.ReadNoWait(b, 0, 8), 3);  // the error was raised once
}

TEST(TLxVioHttp, CredentialsOverPlainHttpAreRefused) {
  TScript script;
  THttpOptions o = Options(script.Server.Url("/"));
  o.SetUsername("user");
  o.SetPassword("secret");
  {
    TLxVioHttp vio(nullptr, &o, nullptr, "127.0.0.1", 5432, ivIPv4);
    vio.SetTimeout(2);
    std::string message = ConnectMessage(vio);
    EXPECT_NE(message.find("plain http"), std::string::npos) << message;
    // No request at all was recorded, so the refusal comes before the first connection and not
    // from a reply.
    EXPECT_TRUE(script.Server.Requests().empty());
  }
  TLxVioHttp vio(nullptr, &o, nullptr, "127.0.0.1", 5432, ivIPv4);
  // Basic only encodes the name and password, so over plain http they can be read on the way.
  // Sending them takes this explicit switch, set before Connect.
  vio.SetAllowCredentialsOverHttp(true);
  vio.SetTimeout(5);
  EXPECT_EQ(ConnectMessage(vio), "(connected)");
  EXPECT_EQ(script.Server.Requests().back().Header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

TEST(TLxVioHttp, SocksProxyIsUsedAsHttpProxy) {
  // The proxy of the options is asked with CONNECT whatever its SOCKS
  // version says; the proxy password goes only to it.
  THttpTestServer proxy([](const THttpRecord& r, bool&) {
    if (r.Method == "CONNECT") return std::string("HTTP/1.1 200 OK\r\n\r\n");
    std::string a = Action(r);
    if (a == "t") return HttpReply("200 OK", "OK:11\n60\n");
    return HttpReply("200 OK", "OK:");
  });
  TProxyOptions po;
  po.SetHostname("127.0.0.1");
  po.SetPort(proxy.Port());
  po.SetSocksVersion(svSocks5);
  po.SetUsername("pu");
  po.SetPassword("pp");
  // Names under ".invalid" never resolve, so the connect can succeed only if the name is handed to
  // the proxy unresolved.
  THttpOptions o = Options("http://script.invalid/t/");
  TLxVioHttp vio(nullptr, &o, &po, "127.0.0.1", 5432, ivIPv4);
  vio.SetTimeout(5);
  EXPECT_EQ(ConnectMessage(vio), "(connected)");
  vio.Close();
  int connects = 0;
  for (const auto& r : proxy.Requests()) {
    if (r.Method == "CONNECT") {
      ++connects;
      // The port is the http default, as the URL names none.
      EXPECT_EQ(r.Target, "script.invalid:80");
      EXPECT_EQ(r.Header("Proxy-Authorization"), "Basic cHU6cHA=");
    } else {
      EXPECT_FALSE(r.Has("Proxy-Authorization")) << r.Target;
    }
  }
  // The connect request may stay open while the tests are sent, so the two need separate
  // connections, each with its own CONNECT.
  EXPECT_GE(connects, 2);
}

// ---- the engine through the tunnel script

struct TTunnelSession {
  // Connect passes the addresses of these options to the protocol. They are declared before P so
  // that they are destroyed after it. Tests fill in credentials, CA and proxy first, then call
  // Connect.
  THttpOptions Http;
  TSSLOptions SSL;
  TProxyOptions Proxy;
  std::unique_ptr<TPgSQLProtocol30> P = std::make_unique<TPgSQLProtocol30>();

  // smDisable turns off TLS of the PostgreSQL session itself; an https URL encrypts the tunnel
  // around it, using the SSL options passed along. The role picks the name and password entries of
  // the server settings. Calling it again after Terminate opens a new tunnel on the same objects.
  void Connect(const TTestServers& s, const std::string& url, const std::string& role = "SCRAM") {
    Http.SetEnabled(true);
    Http.SetUrl(url);
    P->SetTransportOptions(smDisable, nullptr, &Http, &Proxy, &SSL);
    P->SetUseUnicode(true);
    P->Connect(s.PgHost(), s.PgPort(), 10, "lx_utf8", s.Value("LX_PG_ROLES_" + role + "_NAME"),
               s.Value("LX_PG_ROLES_" + role + "_PASSWORD"), "", ivIPv4);
  }
  // Gives null when the protocol runs over another transport, so the tests check it before use: a
  // non-null result proves that the session goes through the tunnel.
  TLxVioHttp* Vio() { return dynamic_cast<TLxVioHttp*>(P->GetNet()->GetVio()); }
  // Returns the first column of the first row. No rows also give an empty string, so it cannot
  // tell that from an empty value.
  std::string Scalar(const std::string& sql) {
    TPgSQLResultSet rs(P.get());
    rs.Open(sql);
    return rs.GetRowCount() ? rs.GetValue(0, 0) : std::string();
  }
};

std::string PlainUrl(const TTestServers& s, const std::string& path = "/") {
  return "http://" + s.Value("LX_TUNNEL_HOST") + ":" + s.Value("LX_TUNNEL_PORT") + path;
}
std::string TlsUrl(const TTestServers& s, const std::string& path = "/") {
  return "https://" + s.Value("LX_TUNNEL_HOST") + ":" + s.Value("LX_TUNNEL_TLS_PORT") + path;
}

// How many requests of an action the script saw for a relay port.
int ScriptCount(const TTestServers& s, int relayPort, const std::string& action) {
  TLxHttpWebRequest r(PlainUrl(s, "/_stats"));
  r.SetReadWriteTimeout(5);
  std::string json = r.GetResponse()->ReadAsString();
  size_t at = json.find("\"" + std::to_string(relayPort) + "\": {");
  if (at == std::string::npos) return -1;
  std::string inner = json.substr(at, json.find('}', at) - at);
  size_t key = inner.find("\"" + action + "\": ");
  // Skips two quotes, the colon and the blank, 4 characters, besides the action name, to stand on
  // the number; atoi stops at the first character that is no digit.
  return key == std::string::npos ? 0 : std::atoi(inner.c_str() + key + action.size() + 4);
}

TEST(TunnelEngine, LoginQueryLargeWriteLongResultCloseAndReopen) {
  LX_SERVERS(servers);
  TTunnelSession s;
  s.Connect(servers, PlainUrl(servers));
  ASSERT_NE(s.Vio(), nullptr);
  int relay = s.Vio()->GetRelayPort();
  EXPECT_EQ(s.P->GetState(), pstReady);
  EXPECT_EQ(s.P->GetAuthMechanism(), "SCRAM-SHA-256");
  EXPECT_EQ(s.Scalar("SELECT current_user"), servers.Value("LX_PG_ROLES_SCRAM_NAME"));
  // The server reports the port it was reached on, so the relay did connect to the configured
  // server.
  EXPECT_EQ(s.Scalar("SELECT inet_server_port()"), std::to_string(servers.PgPort()));

  // 5 MB in one message: three write requests of at most 2 MB.
  int writes = ScriptCount(servers, relay, "w");
  std::string big(5 * 1024 * 1024, 'x');
  EXPECT_EQ(s.Scalar("SELECT length('" + big + "')"), std::to_string(big.size() + 0));
  EXPECT_EQ(ScriptCount(servers, relay, "w") - writes, 3);

  // A long result comes in several read requests.
  int reads = ScriptCount(servers, relay, "r");
  TPgSQLResultSet rs(s.P.get());
  // 50000 rows with 100 letters each are at least 5000000 bytes, too many for a few read replies.
  // GetValue takes the column first, then the row, both from 0.
  rs.Open("SELECT g, repeat('y', 100) FROM generate_series(1, 50000) g");
  EXPECT_EQ(rs.GetRowCount(), 50000);
  EXPECT_EQ(rs.GetValue(0, 49999), "50000");
  EXPECT_GT(ScriptCount(servers, relay, "r") - reads, 3);

  // Closed: the script saw the close; the link is gone.
  s.P->Terminate();
  EXPECT_EQ(ScriptCount(servers, relay, "x"), 1);
  // Reopened: a new tunnel with a new relay.
  s.Connect(servers, PlainUrl(servers));
  ASSERT_NE(s.Vio(), nullptr);
  // The script keeps its counts for a closed relay, so a reused port would mix the numbers of both
  // sessions.
  EXPECT_NE(s.Vio()->GetRelayPort(), relay);
  EXPECT_EQ(s.Scalar("SELECT 40 + 2"), "42");
  s.P->Terminate();
}

TEST(TunnelEngine, KeepAliveRequestsHoldAnIdleLink) {
  LX_SERVERS(servers);
  TTunnelSession s;
  // The script closes a link after 3 idle seconds; the client pings every
  // 3 div 2 = 1 second (its receive time-out of 10 s is more than half).
  s.Connect(servers, PlainUrl(servers, "/period/3/"));
  ASSERT_NE(s.Vio(), nullptr);
  EXPECT_EQ(s.Vio()->GetKeepAliveInterval(), 1000u);
  int relay = s.Vio()->GetRelayPort();
  // 5.5 s is longer than the 3 s after which the script drops an idle link, so the query
  // afterwards works only if pings kept it open. At one ping a second about 5 are due; 3 to 7
  // allows for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  int pings = ScriptCount(servers, relay, "l");
  EXPECT_GE(pings, 3);
  EXPECT_LE(pings, 7);
  EXPECT_EQ(s.Scalar("SELECT 'still here'"), "still here");
  // Busy links send none.
  int before = ScriptCount(servers, relay, "l");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s.Scalar("SELECT " + std::to_string(i)), std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The loop lasts at least 10 * 50 ms = 0.5 s, half of the interval, so one ping may still fall
  // into it.
  EXPECT_LE(ScriptCount(servers, relay, "l") - before, 1);
  s.P->Terminate();
}

TEST(TunnelEngine, HttpsTunnelIsVerified) {
  LX_SERVERS(servers);
  {
    // Verified against the test CA, with Basic credentials over TLS.
    TTunnelSession s;
    // The CA goes into the same SSL options that Connect passes on, and serves the https tunnel
    // although TLS is off for the database session.
    s.SSL.SetCA(servers.Value("LX_PG_SSL_CA"));
    s.Http.SetUsername(servers.Value("LX_TUNNEL_USER"));
    s.Http.SetPassword(servers.Value("LX_TUNNEL_PASSWORD"));
    s.Connect(servers, TlsUrl(servers, "/auth/"));
    EXPECT_EQ(s.Scalar("SELECT current_user"), servers.Value("LX_PG_ROLES_SCRAM_NAME"));
    s.P->Terminate();
  }
  {
    // Without the CA the certificate is not trusted.
    TTunnelSession s;
    EXPECT_THROW(s.Connect(servers, TlsUrl(servers)), Exception);
    // A failed connect leaves the protocol marked as broken, besides throwing.
    EXPECT_TRUE(s.P->IsBroken());
  }
  {
    // Trusting the server certificate is the caller's explicit choice.
    TTunnelSession s;
    s.Http.SetTrustServerCertificate(true);
    s.Connect(servers, TlsUrl(servers));
    EXPECT_EQ(s.Scalar("SELECT 1"), "1");
    s.P->Terminate();
  }
  {
    // Wrong credentials: the script answers 401.
    TTunnelSession s;
    s.SSL.SetCA(servers.Value("LX_PG_SSL_CA"));
    s.Http.SetUsername(servers.Value("LX_TUNNEL_USER"));
    s.Http.SetPassword("wrong");
    try {
      s.Connect(servers, TlsUrl(servers, "/auth/"));
      // Reached only when the connect wrongly succeeds; without it the test would pass with
      // nothing checked.
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_NE(e.GetMessage().find("Cannot establish HTTP connection"), std::string::npos) << e.GetMessage();
    }
  }
  {
    // Credentials over plain http are refused before anything is sent.
    TTunnelSession s;
    s.Http.SetUsername(servers.Value("LX_TUNNEL_USER"));
    s.Http.SetPassword(servers.Value("LX_TUNNEL_PASSWORD"));
    try {
      s.Connect(servers, PlainUrl(servers, "/auth/"));
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_NE(e.GetMessage().find("plain http"), std::string::npos) << e.GetMessage();
    }
  }
}

TEST(HttpClient, HttpsToHttpRedirectIsRefused) {
  LX_SERVERS(servers);
  THttpTestServer plain([](const THttpRecord&, bool&) { return HttpReply("200 OK", "plain"); });
  // The tunnel script's TLS listener redirects on request.
  TLxHttpWebRequest r(TlsUrl(servers, "/_redirect?to=" + TGtHttpParser::EncodeComponent(plain.Url("/x"))));
  r.GetSSLOptions().SetCA(servers.Value("LX_PG_SSL_CA"));
  r.SetReadWriteTimeout(5);
  try {
    r.GetResponse();
    ADD_FAILURE();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.GetStatusCode(), 302);
    EXPECT_EQ(e.GetMessage(), "A redirect from https to http is refused");
  }
  // The refusal happens before the target is contacted, so the plain server must not have seen a
  // request.
  EXPECT_TRUE(plain.Requests().empty());
  // https to https is followed.
  TLxHttpWebRequest ok(TlsUrl(servers, "/_redirect?to=" + TGtHttpParser::EncodeComponent(TlsUrl(servers, "/_stats"))));
  ok.GetSSLOptions().SetCA(servers.Value("LX_PG_SSL_CA"));
  ok.SetReadWriteTimeout(5);
  auto response = ok.GetResponse();
  EXPECT_EQ(response->GetStatusCode(), 200);
  // The body of "/_stats" is a JSON object, so a leading brace shows that the redirect target
  // answered and not the redirect itself.
  EXPECT_EQ(response->ReadAsString().substr(0, 1), "{");
}

}  // namespace

namespace {

TEST(HttpClient, PooledHttpsLinkServesSeveralRequests) {
  LX_SERVERS(servers);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TLxHttpWebRequest r(TlsUrl(servers, "/_stats"));
    r.GetSSLOptions().SetCA(servers.Value("LX_PG_SSL_CA"));
    // All three passes use the same group name and the same server, so the later ones can take the
    // link the earlier ones gave back. The body is read to its end in each pass, which frees the
    // link for reuse.
    r.SetConnectionGroupName("https-tests");
    r.SetReadWriteTimeout(5);
    auto response = r.GetResponse();
    EXPECT_EQ(response->ReadAsString().substr(0, 1), "{");
    // The link went back to its pool for the next request.
  }
  TGtConnectionPoolManager::Shutdown();
}

}  // namespace
