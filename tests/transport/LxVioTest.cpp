/*
 * Checks the transport option classes and the two transport layers built on them, without opening
 * a real connection. The option tests pin which fields count for equality, what Assign copies and
 * between which classes, and the defaults. The TLxVio tests replace the lowest-level receive and
 * send with scripted ones, so buffering, retries and closing show up as call counts and byte
 * patterns. The last group puts TLxVioHandler over a fake handler that records what it was given
 * and counts how often its handles are destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>

#include "transport/LxVio.h"

namespace {

// ---- link options

TEST(TProxyOptions, EqualityIgnoresOnlyResolveDNS) {
  // Each row changes one property of b after both objects have been given the same values, so a
  // mismatch points to that property alone. The unchanged row proves that the starting values
  // compare equal, and the PROXY row that host names are compared case-sensitively.
  struct Case {
    const char* name;
    std::function<void(TProxyOptions&)> change;
    bool equal;
  } cases[] = {
      {"unchanged", [](TProxyOptions&) {}, true},
      {"ResolveDNS", [](TProxyOptions& o) { o.SetResolveDNS(false); }, true},
      {"Hostname", [](TProxyOptions& o) { o.SetHostname("other"); }, false},
      {"Hostname case", [](TProxyOptions& o) { o.SetHostname("PROXY"); }, false},
      {"Port", [](TProxyOptions& o) { o.SetPort(1081); }, false},
      {"Username", [](TProxyOptions& o) { o.SetUsername("u2"); }, false},
      {"Password", [](TProxyOptions& o) { o.SetPassword("p2"); }, false},
      {"SocksVersion", [](TProxyOptions& o) { o.SetSocksVersion(svSocks4); }, false},
  };
  for (const Case& c : cases) {
    TProxyOptions a, b;
    for (TProxyOptions* o : {&a, &b}) {
      o->SetHostname("proxy");
      o->SetPort(1080);
      o->SetUsername("u");
      o->SetPassword("p");
      o->SetSocksVersion(svSocks5);
    }
    c.change(b);
    EXPECT_EQ(a.IsEqual(&b), c.equal) << c.name;
  }
  TProxyOptions a;
  EXPECT_FALSE(a.IsEqual(nullptr));
}

TEST(THttpOptions, EqualityIgnoresEnabledAndProxy) {
  THttpOptions a, b;
  TProxyOptions proxy;
  // Enabled and the attached proxy now differ from a, yet equality holds until a field that counts
  // is changed below.
  b.SetEnabled(true);
  b.SetProxyOptions(&proxy);
  EXPECT_TRUE(a.IsEqual(&b));
  b.SetTrustServerCertificate(true);
  EXPECT_FALSE(a.IsEqual(&b));
  EXPECT_FALSE(a.IsEqual(nullptr));
}

TEST(TSSLOptions, EqualityComparesEveryFieldIncludingUnpublished) {
  // Every entry moves one field away from its default: flags to true, texts to something
  // non-empty. A new field that matters for equality needs an entry here.
  std::function<void(TSSLOptions&)> changes[] = {
      [](TSSLOptions& o) { o.SetEnabled(true); },
      [](TSSLOptions& o) { o.SetCA("ca.pem"); },
      [](TSSLOptions& o) { o.SetCert("c.pem"); },
      [](TSSLOptions& o) { o.SetKey("k.pem"); },
      [](TSSLOptions& o) { o.SetCipher("HIGH"); },
      [](TSSLOptions& o) { o.SetIgnoreServerCertificateValidity(true); },
      [](TSSLOptions& o) { o.SetIgnoreServerCertificateConstraints(true); },
      [](TSSLOptions& o) { o.SetIgnoreServerCertificateInsecurity(true); },
      [](TSSLOptions& o) { o.SetTrustServerCertificate(true); },
      [](TSSLOptions& o) { o.SetReservedFlag(true); },
      [](TSSLOptions& o) { o.SetVerifyServerCertificate(true); },
      [](TSSLOptions& o) { o.SetReservedText("x"); },
      [](TSSLOptions& o) { o.SetServerName("db.example"); },
  };
  int i = 0;
  for (auto& change : changes) {
    TSSLOptions a, b;
    // Comparing the untouched pair first shows that the later inequality comes from the change and
    // not from the defaults.
    EXPECT_TRUE(a.IsEqual(&b));
    change(b);
    EXPECT_FALSE(a.IsEqual(&b)) << "change " << i++;
  }
}

// Adds no fields, because only the differing class matters: Assign has to refuse it even though it
// descends from the source's class.
class TDerivedSSLOptions : public TSSLOptions {
 public:
  LX_CLASS(TDerivedSSLOptions, TSSLOptions)
};
// Counterpart for the HTTP options, where Assign does accept a descendant as destination.
class TDerivedHttpOptions : public THttpOptions {
 public:
  LX_CLASS(TDerivedHttpOptions, THttpOptions)
};

TEST(TSSLOptions, AssignCopiesUnpublishedFieldsToTheSameClassOnly) {
  TSSLOptions src;
  src.SetEnabled(true);
  src.SetCA("ca");
  src.SetVerifyServerCertificate(true);
  src.SetServerName("host");
  TSSLOptions dst;
  dst.Assign(&src);
  // IsEqual can stand in for a check of each field because it also compares the unpublished ones.
  EXPECT_TRUE(dst.IsEqual(&src));

  TDerivedSSLOptions derived;
  try {
    derived.Assign(&src);
    FAIL() << "assigned to a derived class";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.GetMessage(), "Cannot assign a TSSLOptions to a TDerivedSSLOptions.");
  }
  TProxyOptions proxy;
  EXPECT_THROW(proxy.Assign(&src), EConvertError);
}

TEST(TProxyOptions, AssignCopiesEveryField) {
  TProxyOptions src;
  src.SetHostname("h");
  src.SetPort(3);
  src.SetUsername("u");
  src.SetPassword("p");
  src.SetSocksVersion(svSocks4);
  src.SetResolveDNS(false);
  TProxyOptions dst;
  dst.Assign(&src);
  EXPECT_TRUE(dst.IsEqual(&src));
  // Needs its own check, since IsEqual ignores ResolveDNS and would pass even if the value had not
  // been copied. False is used because the default is true.
  EXPECT_FALSE(dst.GetResolveDNS());
}

TEST(THttpOptions, AssignReachesDescendantsAndTheAttachedProxy) {
  TProxyOptions srcProxy;
  srcProxy.SetHostname("proxy");
  THttpOptions src;
  src.SetEnabled(true);
  src.SetUrl("http://x/tunnel.php");
  src.SetUsername("u");
  src.SetPassword("p");
  src.SetTrustServerCertificate(true);
  src.SetProxyOptions(&srcProxy);

  // A destination without proxy options keeps none.
  TDerivedHttpOptions derived;
  derived.Assign(&src);
  // Checked directly because IsEqual leaves Enabled out.
  EXPECT_TRUE(derived.GetEnabled());
  EXPECT_TRUE(derived.IsEqual(&src));
  EXPECT_EQ(derived.GetProxyOptions(), nullptr);

  TProxyOptions dstProxy;
  THttpOptions dst;
  dst.SetProxyOptions(&dstProxy);
  dst.Assign(&src);
  // The destination keeps its own proxy object and only receives the contents of the source's, so
  // the two option sets do not end up sharing one.
  EXPECT_EQ(dst.GetProxyOptions(), &dstProxy);
  EXPECT_EQ(dstProxy.GetHostname(), "proxy");
}

TEST(TransportOptions, Defaults) {
  TProxyOptions proxy;
  EXPECT_EQ(proxy.GetHostname(), "");
  EXPECT_EQ(proxy.GetPort(), 0);
  EXPECT_EQ(proxy.GetSocksVersion(), svNoSocks);
  EXPECT_TRUE(proxy.GetResolveDNS());
  TSSLOptions ssl;
  EXPECT_FALSE(ssl.GetEnabled());
  EXPECT_FALSE(ssl.GetTrustServerCertificate());
  EXPECT_FALSE(ssl.GetVerifyServerCertificate());
  // Pins the numeric values of the enumeration, so reordering its members fails here.
  EXPECT_EQ(static_cast<int>(ivIPv4), 0);
  EXPECT_EQ(static_cast<int>(ivIPv6), 1);
  EXPECT_EQ(static_cast<int>(ivIPBoth), 2);
}

// ---- transport base over a fake link

// Receives come from a queue of chunks (an empty chunk: a receive that
// returns 0); sends return scripted counts.
class TFakeVio : public TLxVio {
 public:
  // Closing has to happen in this destructor: once the base destructor runs, virtual calls no
  // longer reach this class's DoClose.
  ~TFakeVio() override { CloseNoThrow(); }
  void Connect() override { TryConnect(); }
  int32_t ReadNoWait(uint8_t* buffer, int32_t offset, int32_t count) override {
    ++Receives;
    LastReceiveCount = count;
    // Cleared on each receive so that an earlier failure does not carry over. An empty chunk
    // therefore gives 0 without an error, while an exhausted queue gives 0 with ReadErrorCode.
    FErrorCode = 0;
    if (Chunks.empty()) {
      FErrorCode = ReadErrorCode;
      return 0;
    }
    std::vector<uint8_t>& chunk = Chunks.front();
    int32_t n = std::min<int32_t>(count, static_cast<int32_t>(chunk.size()));
    std::copy(chunk.begin(), chunk.begin() + n, buffer + offset);
    // Bytes beyond count stay at the front of the queue for the next receive, as they would in a
    // socket.
    chunk.erase(chunk.begin(), chunk.begin() + n);
    if (chunk.empty()) Chunks.pop_front();
    return n;
  }
  int32_t WriteNoWait(const uint8_t* buffer, int32_t offset, int32_t count) override {
    ++Sends;
    FErrorCode = WriteErrorCode;
    // Capped at count so a script value cannot read past the caller's data. With no script left,
    // the send accepts nothing.
    int32_t n = SendResults.empty() ? 0 : std::min(SendResults.front(), count);
    if (!SendResults.empty()) SendResults.pop_front();
    Written.insert(Written.end(), buffer + offset, buffer + offset + n);
    return n;
  }
  void DoClose() override { ++DoCloses; }

  std::deque<std::vector<uint8_t>> Chunks;
  std::deque<int32_t> SendResults;
  std::vector<uint8_t> Written;
  int32_t ReadErrorCode = 0;
  int32_t WriteErrorCode = 0;
  int Receives = 0;
  int32_t LastReceiveCount = 0;
  int Sends = 0;
  int DoCloses = 0;
};

// Byte values wrap at 256, so a chunk that continues a stream must start at its stream position:
// start 2013 becomes 221, the value found at index 2013 of one long sequence.
std::vector<uint8_t> Sequence(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

TEST(TLxVioRead, ZeroCountMakesNoReceive) {
  TFakeVio vio;
  vio.Connect();
  uint8_t buf[4];
  EXPECT_EQ(vio.Read(buf, 0, 0), 0);
  EXPECT_EQ(vio.Receives, 0);
}

TEST(TLxVioRead, SmallReadsAreServedFromOneReceive) {
  TFakeVio vio;
  vio.Connect();
  vio.Chunks.push_back(Sequence(100));
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(vio.Read(buf.data(), 0, 10), 10);
  EXPECT_EQ(vio.Receives, 1);
  // The receive asks for a full buffer although the caller wanted 10 bytes. Of the 100 that
  // arrive, 90 stay behind and serve the second read exactly.
  EXPECT_EQ(vio.LastReceiveCount, TLxVio::ReadAheadSize);
  EXPECT_EQ(vio.GetReadAheadCount(), 90);
  EXPECT_EQ(vio.Read(buf.data(), 10, 90), 90);
  EXPECT_EQ(vio.Receives, 1);
  EXPECT_EQ(buf, Sequence(100));
  EXPECT_EQ(vio.GetReadAheadCount(), 0);
}

TEST(TLxVioRead, LargeReadTakesBufferedBytesThenReceivesDirectly) {
  TFakeVio vio;
  vio.Connect();
  vio.Chunks.push_back(Sequence(13));
  std::vector<uint8_t> buf(5000);
  EXPECT_EQ(vio.Read(buf.data(), 0, 10), 10);  // leaves 3 bytes buffered
  vio.Chunks.push_back(Sequence(2000, 13));
  vio.Chunks.push_back(Sequence(2997, static_cast<uint8_t>(13 + 2000)));
  int receivesBefore = vio.Receives;
  // The 3 buffered bytes go first, then one receive asks for 4987 and gets 2000, and the next asks
  // for the remaining 2987. The last chunk holds 2997, so 10 bytes stay in the queue.
  EXPECT_EQ(vio.Read(buf.data(), 10, 4990), 4990);
  EXPECT_EQ(vio.Receives - receivesBefore, 2);
  EXPECT_EQ(vio.LastReceiveCount, 4990 - 3 - 2000);  // straight into the caller's buffer
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end()), Sequence(5000));
}

TEST(TLxVioRead, ShortOnFailureOrEndOfStream) {
  TFakeVio vio;
  vio.Connect();
  vio.Chunks.push_back(Sequence(4));
  uint8_t buf[10];
  EXPECT_EQ(vio.Read(buf, 0, 10), 4);  // end of stream after 4 bytes
  // From here the empty queue reports a failure instead of an end of stream.
  vio.ReadErrorCode = 104;
  EXPECT_EQ(vio.Read(buf, 0, 10), 0);
  EXPECT_EQ(vio.Receives, 3);  // refill, direct (end), refill (failed): no direct read after a failure
  EXPECT_EQ(vio.Read(buf, 0, 3000), 0);
  EXPECT_EQ(vio.Receives, 4);
}

TEST(TLxVioWrite, RetriesEmptySendsTwiceWithPauses) {
  TFakeVio vio;
  vio.Connect();
  uint8_t data[8] = {};
  // A steady clock is unaffected by system time changes. Only a lower bound is tested, because a
  // busy machine may stretch the pauses.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vio.Write(data, 0, 8), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(vio.Sends, 3);
  EXPECT_GE(ms, 20);
}

TEST(TLxVioWrite, StopsAtTheFirstFailedSend) {
  TFakeVio vio;
  vio.Connect();
  // The send returns 0 as in the retry test, but the error code marks it as failed, which rules
  // out a retry.
  vio.WriteErrorCode = 32;
  uint8_t data[8] = {};
  EXPECT_EQ(vio.Write(data, 0, 8), 0);
  EXPECT_EQ(vio.Sends, 1);
}

TEST(TLxVioWrite, PartialSendsAddUpAndResetTheRetries) {
  TFakeVio vio;
  vio.Connect();
  // Four empty sends in total would exceed the two retries, but the 2 bytes between the pairs
  // start the count afresh: 3 + 2 + 5 = 10 bytes in 7 sends.
  vio.SendResults = {3, 0, 0, 2, 0, 0, 5};
  std::vector<uint8_t> data = Sequence(10);
  EXPECT_EQ(vio.Write(data.data(), 0, 10), 10);
  EXPECT_EQ(vio.Written, data);
  EXPECT_EQ(vio.Sends, 7);
}

TEST(TLxVioClose, SecondCloseDoesNothing) {
  TFakeVio vio;
  vio.Connect();
  vio.Close();
  vio.Close();
  EXPECT_EQ(vio.DoCloses, 1);
  EXPECT_FALSE(vio.GetConnected());
  vio.Connect();  // a closed transport can connect again
  EXPECT_TRUE(vio.GetConnected());
}

TEST(TLxVioAsync, EndReadWithoutBeginReadRaises) {
  TFakeVio vio;
  try {
    vio.EndRead(nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), "Input/Output error");
  }
}

// ---- transport over an outside I/O handler

class THandle : public TObject {
 public:
  // The counter belongs to the creator, because it must still be readable after the handle is
  // gone.
  explicit THandle(int* freed) : FFreed(freed) {}
  ~THandle() override { ++*FFreed; }
  int Timeout = 0;
  bool Secure = false;

 private:
  int* FFreed;
};

class TFakeHandler : public TLxIOHandler {
 public:
  void SetIsSecure(TObject* h, bool v) override { static_cast<THandle*>(h)->Secure = v; }
  std::string GetHandlerType() override { return "ssl"; }
  TObject* Connect(const std::string& host, int32_t port, THttpOptions*, TProxyOptions* proxy, TSSLOptions* ssl,
                   TSSHOptions*, TIPVersion ip) override {
    ConnectHost = host;
    ConnectPort = port;
    // The proxy and SSL options are dereferenced unchecked, so a test using this handler must
    // supply both. The other two option pointers may be null.
    ProxyHost = proxy->GetHostname();
    SslEnabled = ssl->GetEnabled();
    Ip = ip;
    return new THandle(&Freed);
  }
  void Disconnect(TObject*) override { ++Disconnects; }
  int32_t ReadNoWait(TObject*, uint8_t* buffer, int32_t offset, int32_t count) override {
    ++Reads;
    int32_t n = std::min<int32_t>(count, static_cast<int32_t>(Incoming.size()));
    std::copy(Incoming.begin(), Incoming.begin() + n, buffer + offset);
    Incoming.erase(Incoming.begin(), Incoming.begin() + n);
    return n;
  }
  int32_t Read(TObject*, uint8_t*, int32_t, int32_t) override { return 0; }
  int32_t Write(TObject*, const uint8_t*, int32_t, int32_t count) override {
    ++Writes;
    // Accepting at most 2 bytes makes a repeated write visible in both the result and the call
    // count.
    return count > 2 ? 2 : count;
  }
  bool WaitForData(TObject*, int32_t) override { return !Incoming.empty(); }
  int32_t GetTimeout(TObject* h) override { return static_cast<THandle*>(h)->Timeout; }
  void SetTimeout(TObject* h, int32_t v) override { static_cast<THandle*>(h)->Timeout = v; }

  std::string ConnectHost, ProxyHost;
  int32_t ConnectPort = 0;
  bool SslEnabled = false;
  TIPVersion Ip = ivIPv4;
  std::vector<uint8_t> Incoming;
  int Disconnects = 0, Reads = 0, Writes = 0, Freed = 0;
};

TEST(TLxVioHandler, ForwardsToTheHandler) {
  TFakeHandler handler;
  TProxyOptions proxy;
  proxy.SetHostname("px");
  TSSLOptions ssl;
  ssl.SetEnabled(true);
  {
    // Lives in an inner scope so that its destruction can be observed, while the handler holding
    // the counters outlives it.
    TLxVioHandler vio("db", 5432, &handler, nullptr, &proxy, &ssl, nullptr, ivIPBoth);
    uint8_t buf[8];
    EXPECT_EQ(vio.Read(buf, 0, 4), 0);  // no handle yet
    EXPECT_FALSE(vio.WaitForData(0));
    vio.SetTimeout(7);  // kept until connected
    EXPECT_EQ(vio.GetTimeout(), 7);
    vio.Connect();
    EXPECT_EQ(handler.ConnectHost, "db");
    EXPECT_EQ(handler.ConnectPort, 5432);
    EXPECT_EQ(handler.ProxyHost, "px");
    EXPECT_TRUE(handler.SslEnabled);
    EXPECT_EQ(handler.Ip, ivIPBoth);
    EXPECT_EQ(static_cast<THandle*>(vio.GetHandle())->Timeout, 7);
    vio.SetIsSecure(true);
    EXPECT_TRUE(static_cast<THandle*>(vio.GetHandle())->Secure);

    handler.Incoming = Sequence(6);
    EXPECT_TRUE(vio.WaitForData(0));
    // One handler read brings in all 6 bytes. 4 are returned here and the other 2 wait for the
    // next call.
    EXPECT_EQ(vio.Read(buf, 0, 4), 4);
    EXPECT_EQ(vio.Read(buf, 4, 2), 2);
    EXPECT_EQ(handler.Reads, 1);  // through the read-ahead buffer
    EXPECT_EQ(vio.Write(buf, 0, 6), 2);  // one handler write, no retries
    EXPECT_EQ(handler.Writes, 1);

    void* ar = nullptr;
    EXPECT_THROW(vio.BeginRead(buf, 0, 1, TLxAsyncCallback(), nullptr, ar), Exception);
    EXPECT_THROW(vio.EndRead(nullptr), Exception);

    vio.Close();
    EXPECT_EQ(handler.Disconnects, 1);
    // Close disconnects through the handler, yet the transport still reports itself connected,
    // unlike the fake transport above.
    EXPECT_TRUE(vio.GetConnected());
    vio.Connect();  // the old handle is freed
    EXPECT_EQ(handler.Freed, 1);
  }
  // One handle was freed by the reconnect and the second by the transport's destructor.
  EXPECT_EQ(handler.Freed, 2);
}

TEST(TLxIOHandlerUtils, RegisterClientAppends) {
  TFakeHandler handler;
  TObject a, b;
  TLxIOHandlerUtils::RegisterClient(&handler, &a);
  TLxIOHandlerUtils::RegisterClient(&handler, &b);
  // Asserted rather than expected, so a short list ends the test before index 1 is read.
  ASSERT_EQ(handler.GetClients().Count(), 2);
  EXPECT_EQ(handler.GetClients().Get(1), &b);
}

}  // namespace
