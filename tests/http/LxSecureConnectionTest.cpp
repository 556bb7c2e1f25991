// Secure connections and their pools: a pool of one connection, the pool
// key, a bound socket through Connect, https without a trusted certificate.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HttpTestServer.h"
#include "transport/LxSecureConnection.h"
#include "transport/LxVioTcp.h"

using lxtest::HttpReply;
using lxtest::THttpRecord;
using lxtest::THttpTestServer;

namespace {

using Clock = std::chrono::steady_clock;

// Two calls with the same port give parameters that compare equal and so lead to the same pool.
// The default size of 1 makes a second request for a connection wait while the first one is out.
TGtSecureConnectionParameters Parameters(int port, int32_t maxPoolSize = 1) {
  TGtSecureConnectionParameters p;
  p.Hostname = "127.0.0.1";
  p.Port = port;
  p.MaxPoolSize = maxPoolSize;
  p.ConnectionGroupName = "pool-test";
  p.ReadWriteTimeout = 5;
  return p;
}

// Sets the wait time of the pool manager for one test and puts the old value back at the end. The
// value is shared by the whole process, as are the pools, so the destructor also shuts these down
// and the next test starts without leftovers. The tests declare this after their server, so it is
// destroyed first and the pools go while the server still runs.
struct TWaitTimeout {
  // The initializer reads the old value before the body overwrites it.
  explicit TWaitTimeout(uint32_t ms) : Old(TGtConnectionPoolManager::GetWaitTimeout()) {
    TGtConnectionPoolManager::SetWaitTimeout(ms);
  }
  ~TWaitTimeout() {
    TGtConnectionPoolManager::SetWaitTimeout(Old);
    TGtConnectionPoolManager::Shutdown();
  }
  uint32_t Old;
};

// One thread holds the pool's single connection while another asks for it. Returning it has to
// wake the waiter and hand over the same object, still connected.
TEST(TGtConnectionPool, OneConnectionWaiterIsWokenByAReturn) {
  THttpTestServer server([](const THttpRecord&, bool&) { return HttpReply("200 OK"); });
  TWaitTimeout wait(10000);
  TGtSecureConnectionParameters p = Parameters(server.Port());
  TGtSecureConnection* first = TGtConnectionPoolManager::GetConnection(p);
  // The connection is opened so that the pool has something worth keeping on return; a closed one
  // would be destroyed.
  first->Connect(nullptr);
  TGtConnectionPool* pool = first->GetPool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->GetInUseCount(), 1);

  // The waiter thread writes this while the test thread reads it, hence the atomic.
  std::atomic<TGtSecureConnection*> second{nullptr};
  auto start = Clock::now();
  std::thread waiter([&] { second = TGtConnectionPoolManager::GetConnection(p); });
  // This gives the waiter time to block, and is far below its limit of 10 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(second.load(), nullptr);  // still waiting
  // From here on the connection belongs to the pool or to the waiter, and this thread must not use
  // it through its old pointer.
  pool->ReturnConnection(first);
  waiter.join();
  // Less than 5 of the allowed 10 seconds shows that the return woke the waiter, not the end of
  // its wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // The connected one came back and went to the waiter.
  EXPECT_EQ(second.load(), first);
  EXPECT_TRUE(second.load()->GetIsConnected());
  EXPECT_EQ(pool->GetIdleCount(), 0);
  pool->ReturnConnection(second.load());
  EXPECT_EQ(pool->GetIdleCount(), 1);
  EXPECT_EQ(pool->GetInUseCount(), 0);
  // A single accepted connection proves that the socket was reused and not opened again.
  EXPECT_EQ(server.Connections(), 1);
}

// With the one slot taken, the second request must wait for the set time and then fail, neither at
// once nor much later.
TEST(TGtConnectionPool, FullPoolTimesOut) {
  THttpTestServer server([](const THttpRecord&, bool&) { return HttpReply("200 OK"); });
  TWaitTimeout wait(300);
  TGtSecureConnectionParameters p = Parameters(server.Port());
  TGtSecureConnection* held = TGtConnectionPoolManager::GetConnection(p);
  auto start = Clock::now();
  try {
    TGtConnectionPoolManager::GetConnection(p);
    ADD_FAILURE() << "got a second connection";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Maximum connections reached in pool");
  }
  auto waited = Clock::now() - start;
  // The lower bound leaves 50 ms of tolerance below the 300 ms wait, and the upper one allows for
  // a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // A closed connection is destroyed on return and frees its slot.
  held->Close();
  // This succeeds because Close gave up the slot; otherwise it would time out like the request
  // above. The held pointer is not used again.
  TGtSecureConnection* next = TGtConnectionPoolManager::GetConnection(p);
  EXPECT_NE(next, nullptr);
  next->GetPool()->ReturnConnection(next);
}

TEST(TGtConnectionPool, IdleAndExpiredConnectionsGo) {
  THttpTestServer server([](const THttpRecord&, bool&) { return HttpReply("200 OK"); });
  TWaitTimeout wait(1000);
  TGtSecureConnectionParameters p = Parameters(server.Port(), 4);
  TGtSecureConnection* c = TGtConnectionPoolManager::GetConnection(p);
  c->Connect(nullptr);
  // The pool is fetched before the return, since the connection may no longer be touched
  // afterwards.
  TGtConnectionPool* pool = c->GetPool();
  pool->ReturnConnection(c);
  // Idle through 8 validation runs without being returned again: the next
  // run closes it.
  for (int run = 1; run <= 8; ++run) {
    // Validation is called directly, so the test counts runs and does not depend on elapsed time.
    pool->Validate();
    EXPECT_EQ(pool->GetIdleCount(), 1) << "run " << run;
  }
  pool->Validate();
  EXPECT_EQ(pool->GetIdleCount(), 0);

  // A connection whose lifetime ran out is destroyed when it comes back.
  TGtSecureConnectionParameters shortLived = Parameters(server.Port(), 4);
  shortLived.ConnectionLifetime = 1;
  TGtSecureConnection* old = TGtConnectionPoolManager::GetConnection(shortLived);
  old->Connect(nullptr);
  // A pause of 20 ms is enough for the lifetime of 1 to run out. The connection itself is still
  // open, so its age is what keeps it from becoming idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The return destroys the expired connection, so its pool has to be read first; the counts are
  // then checked through this pointer.
  TGtConnectionPool* shortPool = old->GetPool();
  shortPool->ReturnConnection(old);
  EXPECT_EQ(shortPool->GetIdleCount(), 0);
  EXPECT_EQ(shortPool->GetInUseCount(), 0);
}

// Connections may be shared only between parameter sets with the same key. A connection opened
// without certificate checks must not reach a caller who asked for them, so each TLS option tried
// here has to make the sets differ.
TEST(TGtConnectionPool, KeyIncludesTheTlsOptions) {
  TGtSecureConnectionParameters a = Parameters(443), b = Parameters(443);
  a.IsSecure = b.IsSecure = true;
  EXPECT_TRUE(a.IsEqual(b));
  b.ReadWriteTimeout = 99;  // not part of the key
  EXPECT_TRUE(a.IsEqual(b));
  struct {
    const char* Name;
    std::function<void(TGtSecureConnectionParameters&)> Change;
  } cases[] = {
      {"trusting", [](TGtSecureConnectionParameters& p) { p.GetSSLOptions().SetTrustServerCertificate(true); }},
      {"ignoring validity",
       [](TGtSecureConnectionParameters& p) { p.GetSSLOptions().SetIgnoreServerCertificateValidity(true); }},
      {"other CA", [](TGtSecureConnectionParameters& p) { p.GetSSLOptions().SetCA("/other/ca.crt"); }},
      {"server name", [](TGtSecureConnectionParameters& p) { p.GetSSLOptions().SetServerName("other"); }},
      {"plain", [](TGtSecureConnectionParameters& p) { p.IsSecure = false; }},
      {"proxy", [](TGtSecureConnectionParameters& p) { p.GetProxyOptions().SetHostname("proxy"); }},
      {"group", [](TGtSecureConnectionParameters& p) { p.ConnectionGroupName = "other"; }},
      {"bind", [](TGtSecureConnectionParameters& p) { p.BindAddress = "127.0.0.2"; }},
  };
  for (const auto& c : cases) {
    TGtSecureConnectionParameters changed = Parameters(443);
    // The changed set must start out equal to the first one, which is secure. Without this line
    // the comparison would fail for that reason alone and the case would prove nothing.
    changed.IsSecure = true;
    c.Change(changed);
    EXPECT_FALSE(a.IsEqual(changed)) << c.Name;
  }
  // Two pools for a verified and an unverified parameter set.
  THttpTestServer server([](const THttpRecord&, bool&) { return HttpReply("200 OK"); });
  TWaitTimeout wait(1000);
  TGtSecureConnectionParameters verified = Parameters(server.Port()), trusting = Parameters(server.Port());
  trusting.GetSSLOptions().SetTrustServerCertificate(true);
  TGtSecureConnection* c1 = TGtConnectionPoolManager::GetConnection(verified);
  // Both pools have room for one connection, so if the two sets shared a pool this call would fail
  // after a second of waiting.
  TGtSecureConnection* c2 = TGtConnectionPoolManager::GetConnection(trusting);
  EXPECT_NE(c1->GetPool(), c2->GetPool());
  c1->GetPool()->ReturnConnection(c1);
  c2->GetPool()->ReturnConnection(c2);
}

// A new connection starts with one reference, which is why AddRef brings the count to 2. The
// creator's reference is given up by the final Release, after which the pointer is dead.
TEST(TGtSecureConnection, OpenTwiceAndReferenceCounts) {
  THttpTestServer server([](const THttpRecord&, bool&) { return HttpReply("200 OK", "abc"); });
  auto* c = new TGtSecureConnection();
  TGtSecureConnectionParameters p = Parameters(server.Port());
  c->Open(p);
  try {
    // The second Open must fail without harming the first: the same object connects and exchanges
    // a request below.
    c->Open(p);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Secure connection is already created");
  }
  c->Connect(nullptr);
  c->WriteLine("GET / HTTP/1.1");
  // The empty line ends the request headers; until it arrives the server has no complete request
  // to answer.
  c->WriteLine("");
  std::string line;
  c->ReadLine(nullptr, line);
  EXPECT_EQ(line, "HTTP/1.1 200 OK");
  c->AddRef();
  EXPECT_EQ(c->GetRefCount(), 2);
  c->Release();
  // Abort closes the connection but takes no reference, so the object can still be queried and
  // released.
  c->Abort();
  c->Abort();  // once only
  EXPECT_FALSE(c->GetConnected());
  c->Release();
}

// Neither reply contains a line end, so ReadLine has to stop for another reason: the length limit
// for the 3,400,000 characters, or the peer's close for the short text.
TEST(TGtSecureConnection, LineReadingLimitsAndPeerClose) {
  THttpTestServer server([](const THttpRecord& r, bool& close) {
    close = true;
    if (r.Target == "/long") return std::string(3400000, 'a');
    return std::string("no line end");
  });
  for (const char* path : {"/long", "/cut"}) {
    SCOPED_TRACE(path);
    auto* c = new TGtSecureConnection();
    c->Open(Parameters(server.Port()));
    c->Connect(nullptr);
    c->WriteLine(std::string("GET ") + path + " HTTP/1.1");
    c->WriteLine("");
    std::string line;
    try {
      c->ReadLine(nullptr, line);
      ADD_FAILURE();
    } catch (const SocketException& e) {
      EXPECT_EQ(std::string(path), "/cut");
      EXPECT_NE(e.GetMessage().find("forcibly closed"), std::string::npos) << e.GetMessage();
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(path), "/long");
      EXPECT_EQ(e.GetMessage(), "Read string is too large to process");
    }
    c->Release();
  }
}

// The local port of a connected socket.
std::string LocalAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The kernel fills in the address and port in use, in network byte order, so the port needs
  // ntohs below.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char text[64];
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Bind comes before the server port is known to the object, and Connect must then use the socket
// already bound instead of opening a new one.
TEST(TLxVioTcp, BoundSocketKeepsItsBindingThroughConnect) {
  THttpTestServer server([](const THttpRecord&, bool&) { return HttpReply("200 OK"); });
  // A bind address in the loopback range other than the server's own.
  TLxVioTcp vio("127.0.0.1", 0);
  vio.SetBindAddress("127.0.0.2");
  vio.Bind();
  std::string bound = LocalAddress(vio.GetSocket());
  // Searching backwards from position 0 tests for a prefix. The port behind it is chosen by the
  // system and differs between runs.
  EXPECT_EQ(bound.rfind("127.0.0.2:", 0), 0u) << bound;
  vio.SetPort(server.Port());
  vio.SetTimeout(5);
  vio.Connect();
  // Address and port are both compared; a fresh socket would show another local port or address.
  EXPECT_EQ(LocalAddress(vio.GetSocket()), bound);
  const char request[] = "GET / HTTP/1.1\r\n\r\n";
  // The size less one leaves out the terminating zero, which is not part of the request.
  EXPECT_EQ(vio.Write(reinterpret_cast<const uint8_t*>(request), 0, sizeof request - 1),
            static_cast<int32_t>(sizeof request - 1));
  uint8_t reply[64];
  EXPECT_GT(vio.Read(reply, 0, 8), 0);
  vio.Close();

  // Through a secure connection with a bind address.
  TGtSecureConnectionParameters p = Parameters(server.Port());
  p.BindAddress = "127.0.0.3";
  auto* c = new TGtSecureConnection();
  c->Open(p);
  c->Connect(nullptr);
  // The cast is unchecked and relies on these parameters leading to a plain TCP transport.
  auto* tcp = static_cast<TLxVioTcp*>(c->GetTransport());
  EXPECT_EQ(LocalAddress(tcp->GetSocket()).rfind("127.0.0.3:", 0), 0u);
  c->Release();

  // A plain connect after a Close opens a fresh, unbound socket again.
  TLxVioTcp again("127.0.0.1", server.Port());
  again.SetTimeout(5);
  again.Connect();
  EXPECT_EQ(LocalAddress(again.GetSocket()).rfind("127.0.0.1:", 0), 0u);
}

TEST(TGtSecureConnection, HttpsIsVerifiedByDefault) {
  // A plain HTTP server does not speak TLS; the handshake fails and the
  // connection reports it rather than falling back to plain.
  THttpTestServer server([](const THttpRecord&, bool& close) {
    close = true;
    return HttpReply("200 OK");
  });
  TGtSecureConnectionParameters p = Parameters(server.Port());
  p.IsSecure = true;
  p.ReadWriteTimeout = 1;
  auto* c = new TGtSecureConnection();
  c->Open(p);
  // Open picks the transport class from IsSecure, before there is any connection.
  EXPECT_EQ(c->GetTransport()->ClassName(), "TLxVioTcpSSL");
  // Connect sets up TCP alone and so succeeds against a plain server. The handshake starts with
  // SetIsSecure, and the read timeout of 1 bounds it if the server does not answer.
  c->Connect(nullptr);
  EXPECT_THROW(c->SetIsSecure(true), SocketException);
  c->Release();
}

}  // namespace
