// The proxy handshakes byte by byte against a scripted proxy: the requests
// the transport sends and how it takes every form of reply.
#include <gtest/gtest.h>

#include "support/ScriptedPeer.h"
#include "transport/LxVioTcp.h"

using namespace lxtest;

namespace {

// Joins the parts in order, so an expected byte stream can be written message by message.
TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The same for scripts: a case lists its handshake steps and appends Tunnel when the link is
// expected to work.
std::vector<TPeerStep> Steps(std::initializer_list<std::vector<TPeerStep>> parts) {
  std::vector<TPeerStep> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// After a handshake the link carries the user's bytes both ways.
const std::vector<TPeerStep> Tunnel = {Expect(4), Send(Bytes("pong"))};
// Four bytes, matching the Expect(4) in Tunnel; change both together.
const TBytes Ping = Bytes("ping");

// 0x15 * 256 + 0x38 = 5376 + 56 = 5432, high byte first as SOCKS sends it. RunCase passes the same
// port to the transport, so the two must agree.
const TBytes Port5432 = Hex("15 38");
// In a SOCKS4 reply the second byte is the verdict: 5a grants the request, 5b rejects it.
const TBytes Socks4Granted = Hex("00 5a 00 00 00 00 00 00");
// Version, status 0, a reserved byte, address type 1, four address bytes and two port bytes: 10 in
// all. The request below has the same layout, with the command (1, connect) in place of the
// status.
const TBytes Socks5Ok = Hex("05 00 00 01 7f 00 00 01 15 38");
const TBytes Socks5ConnectLoopback = Hex("05 01 00 01 7f 00 00 01 15 38");

// The tables fill this by position, so a new field belongs at the end with a default value.
// Inserted earlier, it would shift the values of existing rows, and with so many strings in a row
// the compiler might not object.
struct TProxyCase {
  std::string name;
  TLxSocksVersion version;
  std::string host;
  std::vector<TPeerStep> steps;
  TBytes expected;    // all bytes the proxy must receive, in order
  std::string error;  // "" for a working tunnel, else the exact message
  std::string user{};
  std::string password{};
  // When false, a SOCKS5 proxy is sent the host name itself. SOCKS4 resolves the name locally in
  // either case.
  bool resolveDNS = true;
  TIPVersion ip = ivIPv4;
  std::string agent{};
};

// Plays one case: starts the scripted proxy, connects through it and, if a tunnel is expected,
// exchanges ping and pong. Both outcomes end in the same comparison of the bytes the proxy
// received, so a refused handshake is also checked for what was sent before the refusal.
void RunCase(const TProxyCase& c) {
  SCOPED_TRACE(c.name);
  TScriptedPeer proxy(c.steps);
  TProxyOptions options;
  // The transport dials the scripted proxy on this machine; the case's host and port 5432 appear
  // just as the target inside the request.
  options.SetHostname("127.0.0.1");
  options.SetPort(proxy.Port());
  options.SetSocksVersion(c.version);
  options.SetUsername(c.user);
  options.SetPassword(c.password);
  options.SetResolveDNS(c.resolveDNS);
  TLxVioTcp vio(&options, c.agent, c.host, 5432, c.ip);
  vio.SetTimeout(5);
  try {
    vio.Connect();
    // Connecting although the case names an error is a failure too, and this line reports it.
    EXPECT_EQ(c.error, "") << "connected";
    EXPECT_EQ(vio.Write(Ping.data(), 0, 4), 4);
    uint8_t buf[4] = {};
    EXPECT_EQ(vio.Read(buf, 0, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "pong");
    vio.Close();
  } catch (const SocketException& e) {
    // For a working tunnel the expected text is empty, so any socket error, including one from
    // Write or Read, fails here with its message.
    EXPECT_EQ(e.GetMessage(), c.error);
    EXPECT_FALSE(vio.GetConnected()) << "a failed handshake leaves the socket open";
  }
  EXPECT_EQ(ToHex(proxy.Received()), ToHex(c.expected));
  EXPECT_EQ(ToHex(proxy.Extra()), "");
  // After a refused handshake the link may end before the script does, so the script's own error
  // counts for working tunnels alone.
  if (c.error.empty()) {
    EXPECT_EQ(proxy.Error(), "");
  }
}

// RunCase compares the whole text, so this string and the next must match the transport's messages
// letter for letter.
const char* const Closed = "The proxy server closed the connection";
const char* const Denied = "Socks access denided";

TEST(Socks4Handshake, Requests) {
  // The request has eight fixed bytes, then the user id and a zero byte: 8 + 3 + 1 = 12 with
  // "bob", 9 without a user. That zero ends the user id, so one inside it would cut it short; the
  // last row passes an explicit length of 3 because the literal would otherwise stop at its
  // embedded zero. Its script and expected bytes are empty, as the refusal must come before
  // anything is sent.
  const TProxyCase cases[] = {
      {"IPv4 address with a user id", svSocks4, "127.0.0.1",
       Steps({{Expect(12), Send(Socks4Granted)}, Tunnel}),
       Cat({Hex("04 01 15 38 7f 00 00 01"), Bytes("bob"), Hex("00"), Ping}), "", "bob"},
      {"host names are resolved locally even without ResolveDNS", svSocks4, "localhost",
       Steps({{Expect(9), Send(Socks4Granted)}, Tunnel}), Cat({Hex("04 01 15 38 7f 00 00 01 00"), Ping}), "", "", "",
       false},
      {"request rejected", svSocks4, "127.0.0.1", {Expect(9), Send(Hex("00 5b 00 00 00 00 00 00"))},
       Hex("04 01 15 38 7f 00 00 01 00"), Denied},
      {"reply cut short", svSocks4, "127.0.0.1", {Expect(9), Send(Hex("00 5a 00 00")), CloseConnection()},
       Hex("04 01 15 38 7f 00 00 01 00"), Closed},
      {"control character in the user id", svSocks4, "127.0.0.1", {}, {},
       "The proxy user name contains a control character", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) RunCase(c);
}

// Stands apart from the table because the message ends in an error code that depends on the
// platform, while RunCase wants an exact text. Names under .invalid are reserved and do not
// resolve.
TEST(Socks4Handshake, UnknownHostRaisesBeforeSending) {
  TScriptedPeer proxy({});
  TProxyOptions options;
  options.SetHostname("127.0.0.1");
  options.SetPort(proxy.Port());
  options.SetSocksVersion(svSocks4);
  TLxVioTcp vio(&options, "", "nonexistent.invalid", 5432, ivIPv4);
  try {
    vio.Connect();
    FAIL();
  } catch (const SocketException& e) {
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    EXPECT_EQ(e.GetMessage().rfind("Unknown host 'nonexistent.invalid'.\r\nSocket Error Code: ", 0), 0u);
    EXPECT_NE(e.GetErrorCode(), 0);
  }
  EXPECT_EQ(ToHex(proxy.Received()), "");
  EXPECT_EQ(ToHex(proxy.Extra()), "");
}

TEST(Socks5Handshake, Requests) {
  const std::string user = "bob", password = "secret";
  // Version 1, then each field after its length byte: 1 + 1 + 3 + 1 + 6 = 12 bytes.
  const TBytes login = Cat({Hex("01 03"), Bytes(user), Hex("06"), Bytes(password)});
  // The greeting lists the methods offered: 05 01 00 offers none but "no login", and 05 02 00 02
  // adds user and password. The proxy's choice decides whether the login message follows, even
  // when no user is set, and then both lengths are zero. The connect request grows with its
  // address: 10 bytes for IPv4, 4 + 16 + 2 = 22 for IPv6, and 4 + 1 + 10 + 2 = 17 for the name
  // "db.example".
  const TProxyCase cases[] = {
      {"without a user: one method", svSocks5, "127.0.0.1",
       Steps({{Expect(3), Send(Hex("05 00")), Expect(10), Send(Socks5Ok)}, Tunnel}),
       Cat({Hex("05 01 00"), Socks5ConnectLoopback, Ping}), ""},
      {"without a user, the proxy still asks for a login", svSocks5, "127.0.0.1",
       Steps({{Expect(3), Send(Hex("05 02")), Expect(3), Send(Hex("01 00")), Expect(10), Send(Socks5Ok)}, Tunnel}),
       Cat({Hex("05 01 00"), Hex("01 00 00"), Socks5ConnectLoopback, Ping}), ""},
      {"with a user", svSocks5, "127.0.0.1",
       Steps({{Expect(4), Send(Hex("05 02")), Expect(login.size()), Send(Hex("01 00")), Expect(10), Send(Socks5Ok)},
              Tunnel}),
       Cat({Hex("05 02 00 02"), login, Socks5ConnectLoopback, Ping}), "", user, password},
      {"with a user, the proxy needs no login", svSocks5, "127.0.0.1",
       Steps({{Expect(4), Send(Hex("05 00")), Expect(10), Send(Socks5Ok)}, Tunnel}),
       Cat({Hex("05 02 00 02"), Socks5ConnectLoopback, Ping}), "", user, password},
      {"login refused", svSocks5, "127.0.0.1", {Expect(4), Send(Hex("05 02")), Expect(login.size()), Send(Hex("01 01"))},
       Cat({Hex("05 02 00 02"), login}), Denied, user, password},
      {"no acceptable method", svSocks5, "127.0.0.1", {Expect(3), Send(Hex("05 ff"))}, Hex("05 01 00"), Denied},
      {"not a SOCKS5 proxy", svSocks5, "127.0.0.1", {Expect(3), Send(Hex("04 00"))}, Hex("05 01 00"), Denied},
      {"host name left to the proxy", svSocks5, "db.example",
       Steps({{Expect(3), Send(Hex("05 00")), Expect(17), Send(Socks5Ok)}, Tunnel}),
       Cat({Hex("05 01 00"), Hex("05 01 00 03 0a"), Bytes("db.example"), Port5432, Ping}), "", "", "", false},
      {"host name resolved locally", svSocks5, "localhost",
       Steps({{Expect(3), Send(Hex("05 00")), Expect(10), Send(Socks5Ok)}, Tunnel}),
       Cat({Hex("05 01 00"), Socks5ConnectLoopback, Ping}), "", "", "", true},
      {"IPv6 address", svSocks5, "::1",
       Steps({{Expect(3), Send(Hex("05 00")), Expect(22), Send(Socks5Ok)}, Tunnel}),
       Cat({Hex("05 01 00"), Hex("05 01 00 04 00000000 00000000 00000000 00000001"), Port5432, Ping}), "", "", "",
       false, ivIPv6},
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(Socks5Handshake, ReplyLengths) {
  const TBytes sent = Cat({Hex("05 01 00"), Socks5ConnectLoopback});
  // Builds the script up to the connect reply, the one part that differs between most of these
  // cases.
  auto reply = [](const TBytes& connectReply) {
    return std::vector<TPeerStep>{Expect(3), Send(Hex("05 00")), Expect(10), Send(connectReply)};
  };
  // The address type in the fourth byte fixes the reply's length: 10 bytes for type 1, 22 for type
  // 4, and 7 plus the name for type 3, so "abcd" makes 11. In the two-piece case 10 bytes arrive
  // first and 12 after a pause, and the transport has to go on reading instead of taking the first
  // piece as complete. Two bytes more than the type allows are an error, since they would
  // otherwise be mistaken for tunnel data.
  const TProxyCase cases[] = {
      {"address type 1: 10 bytes", svSocks5, "127.0.0.1", Steps({reply(Socks5Ok), Tunnel}), Cat({sent, Ping}), ""},
      {"address type 3: 7 bytes and the name", svSocks5, "127.0.0.1",
       Steps({reply(Cat({Hex("05 00 00 03 04"), Bytes("abcd"), Port5432})), Tunnel}), Cat({sent, Ping}), ""},
      {"address type 4: 22 bytes", svSocks5, "127.0.0.1",
       Steps({reply(Hex("05 00 00 04 00000000 00000000 00000000 00000001 15 38")), Tunnel}), Cat({sent, Ping}), ""},
      {"address type 4 in two pieces", svSocks5, "127.0.0.1",
       Steps({{Expect(3), Send(Hex("05 00")), Expect(10), Send(Hex("05 00 00 04 00 00 00 00 00 00")), Pause(150),
               Send(Hex("00 00 00 00 00 00 00 01 00 00 15 38"))},
              Tunnel}),
       Cat({sent, Ping}), ""},
      {"longer than its address type says", svSocks5, "127.0.0.1", reply(Cat({Socks5Ok, Hex("00 00")})), sent,
       "Socks response is too large"},
      {"unknown address type", svSocks5, "127.0.0.1", reply(Hex("05 00 00 07 7f 00 00 01 15 38")), sent,
       "Unknown Socks address type [7]"},
      {"connect refused by the proxy", svSocks5, "127.0.0.1", reply(Hex("05 05 00 01 00 00 00 00 00 00")), sent,
       "Socks access denided [5]"},
      {"cut short", svSocks5, "127.0.0.1", Steps({reply(Hex("05 00 00 01 7f")), {CloseConnection()}}), sent, Closed},
      {"second piece cut short", svSocks5, "127.0.0.1",
       Steps({reply(Hex("05 00 00 04 00 00 00 00 00 00")), {CloseConnection()}}), sent, Closed},
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(Socks5Handshake, FieldsThatDoNotFitAreRefusedBeforeSending) {
  // A SOCKS5 length is a single byte, so 255 is the longest field and 256 the first that cannot be
  // encoded.
  const std::string longText(256, 'x');
  const TProxyCase cases[] = {
      {"user name of 256 bytes", svSocks5, "127.0.0.1", {}, {},
       "The proxy user name does not fit the proxy request (at most 255 bytes)", longText, "p"},
      {"password of 256 bytes", svSocks5, "127.0.0.1", {}, {},
       "The proxy password does not fit the proxy request (at most 255 bytes)", "u", longText},
      {"control character in the user name", svSocks5, "127.0.0.1", {}, {},
       "The proxy user name contains a control character", "bo\nb", "p"},
      {"control character in the host name", svSocks5, "db\r\nexample", {}, {},
       "The host name contains a control character", "", "", false},
  };
  for (const auto& c : cases) RunCase(c);

  // A host name of 256 bytes for the proxy to resolve: refused once the
  // greeting is through.
  RunCase({"host name of 256 bytes", svSocks5, std::string(252, 'a') + ".com",
           {Expect(3), Send(Hex("05 00"))}, Hex("05 01 00"),
           "The host name does not fit the proxy request (at most 255 bytes)", "", "", false});
  // 255 bytes still fit.
  const std::string name255 = std::string(251, 'a') + ".com";
  // The request is 4 fixed bytes, the length byte ff, 255 name bytes and 2 port bytes, hence 7 +
  // 255. Together with the 256-byte case above it pins the limit from both sides.
  RunCase({"host name of 255 bytes", svSocks5, name255,
           Steps({{Expect(3), Send(Hex("05 00")), Expect(7 + 255), Send(Socks5Ok)}, Tunnel}),
           Cat({Hex("05 01 00"), Hex("05 01 00 03 ff"), Bytes(name255), Port5432, Ping}), "", "", "", false});
}

// The reply header ends at the first blank line, and most cases turn on that. Bytes after it
// belong to the tunnel: "pong" arrives in the same send as the header and must still come out of
// the later Read. On a 407 the error quotes the header without the "<html>" body.
TEST(HttpConnectHandshake, Requests) {
  const std::string ok = "HTTP/1.0 200 Connection established\r\nProxy-agent: test\r\n\r\n";
  const TBytes plain = Bytes("CONNECT 127.0.0.1:5432 HTTP/1.0\r\n\r\n");
  // The login is base64 of "bob:s:cret", so a password may itself contain a colon. The user agent
  // loses its surrounding blanks, the host name goes to the proxy unresolved even with resolveDNS
  // set, and an IPv6 address gets brackets to keep its colons apart from the port. A header that
  // reaches 17 + 1100 = 1117 bytes without a blank line is refused. Line breaks in the agent or
  // host are refused before sending, because they would begin a new header line.
  const TProxyCase cases[] = {
      {"without a user; the tunnel's first bytes follow the header at once", svNoSocks, "127.0.0.1",
       {Expect(plain.size()), Send(Bytes(ok + "pong")), Expect(4)}, Cat({plain, Ping}), ""},
      {"with a user and a user agent", svNoSocks, "db.example",
       Steps({{Expect(101), Send(Bytes("HTTP/1.1 200 OK\r\n\r\n"))}, Tunnel}),
       Cat({Bytes("CONNECT db.example:5432 HTTP/1.1\r\nUser-Agent: lx/1.0\r\nProxy-Authorization: Basic "
                  "Ym9iOnM6Y3JldA==\r\n\r\n"),
            Ping}),
       "", "bob", "s:cret", true, ivIPv4, "  lx/1.0 \t"},
      {"IPv6 address in brackets", svNoSocks, "::1",
       Steps({{Expect(31), Send(Bytes(ok))}, Tunnel}), Cat({Bytes("CONNECT [::1]:5432 HTTP/1.0\r\n\r\n"), Ping}), "",
       "", "", true, ivIPv6},
      {"authentication required", svNoSocks, "127.0.0.1",
       {Expect(plain.size()),
        Send(Bytes("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n"
                   "<html>"))},
       plain, "HTTP error: 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\""},
      {"unknown version", svNoSocks, "127.0.0.1", {Expect(plain.size()), Send(Bytes("HTTP/2 200 OK\r\n\r\n"))}, plain,
       "Unknown HTTP version: HTTP/2 20"},
      {"header without an end", svNoSocks, "127.0.0.1",
       {Expect(plain.size()), Send(Bytes("HTTP/1.0 200 OK\r\n" + std::string(1100, 'h')))}, plain,
       "HTTP response is too large"},
      {"closed without a reply", svNoSocks, "127.0.0.1", {Expect(plain.size()), CloseConnection()}, plain, Closed},
      {"closed inside the header", svNoSocks, "127.0.0.1",
       {Expect(plain.size()), Send(Bytes("HTTP/1.0 200 OK\r\nX: y\r\n")), CloseConnection()}, plain, Closed},
      {"control character in the user agent", svNoSocks, "127.0.0.1", {}, {},
       "The user agent contains a control character", "", "", true, ivIPv4, "lx\r\nX-Injected: 1"},
      {"control character in the host name", svNoSocks, "db\r\nX: y", {}, {},
       "The host name contains a control character"},
  };
  for (const auto& c : cases) RunCase(c);
}

}  // namespace
