// Connection pools over a small driver that counts connects and disconnects
// and answers validation as the test says.
#include "access/LxConnectionPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Wait.h"
#include "support/WaitChecks.h"

namespace {

// The counters are global because a pool may free a connection before the test can ask it
// anything, and atomic because worker threads and the validation thread change them too.
std::atomic<int> gConnects{0};
std::atomic<int> gDisconnects{0};
// Not reset between tests. The fixture remembers the value at the start and compares with it at
// the end.
std::atomic<int> gLive{0};
std::atomic<int> gChecks{0};
std::atomic<bool> gFailConnect{false};

// The factories for commands, record sets and the like return null, since these tests use a
// connection only for connecting, closing and checking.
class TPoolConn : public TLxConnection {
 public:
  LX_CLASS(TPoolConn, TLxConnection)
  TPoolConn() { ++gLive; }
  // Disconnect has to run here: once the base destructor runs, virtual calls no longer reach this
  // class and the close would go uncounted.
  ~TPoolConn() override {
    Disconnect();
    --gLive;
  }
  std::unique_ptr<TLxCommand> NewCommand() override { return nullptr; }
  std::unique_ptr<TLxRecordSet> NewRecordSet() override { return nullptr; }
  std::unique_ptr<TLxTransaction> NewTransaction() override { return nullptr; }
  std::unique_ptr<TLxLoader> NewLoader() override { return nullptr; }
  std::unique_ptr<TLxMetaData> NewMetaData() override { return nullptr; }
  // A failing connect throws before anything is counted or marked connected, so connects and
  // disconnects still balance in TearDown.
  void Connect(const std::string& s) override {
    if (gFailConnect.load()) throw Exception("connect failed");
    ++gConnects;
    FConnected = true;
    TLxConnection::Connect(s);
  }
  // Does nothing unless connected, so an explicit close followed by the destructor counts as one
  // disconnect.
  void Disconnect() override {
    if (!FConnected) return;
    ++gDisconnects;
    FConnected = false;
    if (FailDisconnect) throw Exception("disconnect failed");
  }
  void Ping() override {}
  void AssignConnect(TLxConnection*) override {}
  bool CheckIsValid() override {
    // Counted before the throw, so a check that fails with an exception is counted as well.
    ++gChecks;
    if (ThrowOnCheck) throw Exception("check failed");
    return Alive.load();
  }
  std::string GetServerVersion() override { return "1"; }
  std::string GetServerVersionFull() override { return "1.0"; }
  std::string GetClientVersion() override { return "1.0"; }
  void MarkInvalid() { FIsValid = false; }

  // Atomic because the validation thread may read it while a test thread writes it.
  std::atomic<bool> Alive{true};
  // Number of threads that believe they hold this connection; above one means that the pool handed
  // it out twice.
  std::atomic<int> Holders{0};
  bool FailDisconnect = false;
  bool ThrowOnCheck = false;
};

// Replaces only the making of connections, so limits, waiting, validation and closing run the
// library's own code.
class TTestPool : public TLxLocalConnectionPool {
 public:
  LX_CLASS(TTestPool, TLxLocalConnectionPool)
  using TLxLocalConnectionPool::TLxLocalConnectionPool;

 protected:
  std::unique_ptr<TLxConnection> NewPooledConnection() override { return std::make_unique<TPoolConn>(); }
};

class TTestManager : public TLxConnectionPoolManager {
 public:
  LX_CLASS(TTestManager, TLxConnectionPoolManager)

 protected:
  std::unique_ptr<TLxConnectionPool> CreateConnectionPool(const TLxConnectionParameters& params) override {
    return std::make_unique<TTestPool>(this, params);
  }
};

class TOverflowTestManager : public TLxOverflowConnectionPoolManager {
 public:
  LX_CLASS(TOverflowTestManager, TLxOverflowConnectionPoolManager)
};

// The downcast holds because the pools of TTestManager make nothing but TPoolConn objects. Ask it
// only of such a manager.
TPoolConn* Get(TLxConnectionPoolManager& m, TLxConnectionParameters& p) {
  return static_cast<TPoolConn*>(m.GetConnection(p));
}

// Creates the pool when there is none yet, which lets a test set the wait timeout before its first
// request. The request count is given back at once, so the pointer is only borrowed: once
// validation frees an empty pool it dangles.
TLxLocalConnectionPool* PoolOf(TLxConnectionPoolManager& m, TLxConnectionParameters& p) {
  TLxConnectionPool* pool = m.GetConnectionPool(p);
  m.ReleaseConnectionPool(pool);
  return static_cast<TLxLocalConnectionPool*>(pool);
}

std::unique_ptr<TLxConnectionParameters> Params(int32_t maxSize = 100, const std::string& user = "scott") {
  auto p = std::make_unique<TLxConnectionParameters>();
  // The user name goes into the connection string too, so changing the user alters two parts of
  // the pool key at once.
  p->ConnectionString = "Server=db;User ID=" + user + ";Password=Secret";
  p->Username = user;
  p->Server = "db";
  p->Password = "Secret";
  p->MaxPoolSize = maxSize;
  return p;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gConnects = 0;
    gDisconnects = 0;
    gChecks = 0;
    gFailConnect = false;
    FLiveAtStart = gLive.load();
  }
  void TearDown() override {
    // The manager goes first: destroying it closes the idle connections, and only then can the
    // live count and the connect balance come out even.
    manager.reset();
    EXPECT_EQ(gLive.load(), FLiveAtStart) << "connections leaked or freed twice";
    EXPECT_EQ(gConnects.load(), gDisconnects.load());
  }
  // Tests that want the validation thread call Init themselves; the others run passes by hand
  // through ValidatePools, which keeps their counts predictable.
  std::unique_ptr<TTestManager> manager = std::make_unique<TTestManager>();
  int FLiveAtStart = 0;
};

// ---- parameters --------------------------------------------------------------

TEST(PoolParamsTest, EqualsComparesTheKey) {
  struct TCase {
    const char* Name;
    void (*Change)(TLxConnectionParameters&);
    bool Equal;
  };
  // User name and server fold case while the password does not. PoolVersion is no part of the key,
  // because it describes a link to a pool and not the connection wanted. The forged IOHandler
  // serves only as a pointer value that differs from null.
  const TCase cases[] = {
      {"same", [](TLxConnectionParameters&) {}, true},
      {"username case", [](TLxConnectionParameters& p) { p.Username = "SCOTT"; }, true},
      {"server case", [](TLxConnectionParameters& p) { p.Server = "DB"; }, true},
      {"password case", [](TLxConnectionParameters& p) { p.Password = "secret"; }, false},
      {"connection string", [](TLxConnectionParameters& p) { p.ConnectionString += ";Port=1"; }, false},
      {"pool id", [](TLxConnectionParameters& p) { p.PoolId = 2; }, false},
      {"min size", [](TLxConnectionParameters& p) { p.MinPoolSize = 1; }, false},
      {"max size", [](TLxConnectionParameters& p) { p.MaxPoolSize = 5; }, false},
      {"lifetime", [](TLxConnectionParameters& p) { p.ConnectionLifeTime = 5; }, false},
      {"validate", [](TLxConnectionParameters& p) { p.Validate = true; }, false},
      {"io handler", [](TLxConnectionParameters& p) { p.IOHandler = reinterpret_cast<TLxIOHandler*>(&p); }, false},
      {"ssl on one side", [](TLxConnectionParameters& p) { p.SSLOptions = std::make_unique<TSSLOptions>(); }, false},
      {"pool and version", [](TLxConnectionParameters& p) { p.PoolVersion = 7; }, true},
  };
  for (const TCase& c : cases) {
    auto a = Params();
    auto b = Params();
    c.Change(*b);
    EXPECT_EQ(a->Equals(b.get()), c.Equal) << c.Name;
    // Asked in both directions, as a one-sided check could miss options that only the other object
    // has.
    EXPECT_EQ(b->Equals(a.get()), c.Equal) << c.Name;
  }
  EXPECT_FALSE(Params()->Equals(nullptr));
}

TEST(PoolParamsTest, TextsNeverShowThePassword) {
  auto p = Params();
  p->PoolId = 3;
  p->MinPoolSize = 1;
  p->ConnectionLifeTime = 500;
  p->Validate = true;
  EXPECT_EQ(p->AsString(),
            "Username=scott\rServer=db\rPoolId=3\rMinPoolSize=1\rMaxPoolSize=100\rConnectionLifeTime=500\r"
            "Validate=True\r");
  // The password also sits inside the connection string, so that text must stay out of the output
  // as well.
  EXPECT_EQ(p->AsString().find("Secret"), std::string::npos);
}

TEST(PoolParamsTest, AssignCopiesAllButThePoolLink) {
  auto a = Params();
  a->SSLOptions = std::make_unique<TSSLOptions>();
  a->SSLOptions->SetCA("ca.pem");
  a->PoolVersion = 4;
  TLxConnectionParameters b;
  b.SSLOptions = std::make_unique<TSSLOptions>();
  b.Assign(a.get());
  EXPECT_TRUE(a->Equals(&b));
  EXPECT_EQ(b.SSLOptions->GetCA(), "ca.pem");
  // The version stays 0 although the source has 4, and the two still compare equal, as the version
  // is outside the key.
  EXPECT_EQ(b.PoolVersion, 0u);
}

TEST(PoolParamsTest, SetPropNeedsTheOptionObject) {
  TLxConnectionParameters p;
  // Without a ProxyOptions object there is nowhere to store the value, so the call fails instead
  // of creating one.
  EXPECT_THROW(p.SetProp(prProxyHostname, Variant(std::string("proxy"))), EAssertionFailed);
  p.ProxyOptions = std::make_unique<TProxyOptions>();
  EXPECT_TRUE(p.SetProp(prProxyHostname, Variant(std::string("proxy"))));
  EXPECT_TRUE(p.SetProp(prProxyPort, Variant(int32_t(1080))));
  EXPECT_EQ(p.ProxyOptions->GetHostname(), "proxy");
  EXPECT_EQ(p.ProxyOptions->GetPort(), 1080);
  try {
    p.SetProp(prSSLEnabled, Variant(true));
    FAIL() << "code 61 accepted";
  } catch (const EAssertionFailed& e) {
    // rfind with start position 0 can match only at the very beginning, so this demands that the
    // message starts with the property code.
    EXPECT_EQ(std::string(e.what()).rfind("61", 0), 0u) << e.what();
  }
}

// ---- pools -------------------------------------------------------------------

TEST_F(PoolTest, SameParametersHitTheirPoolOthersMiss) {
  auto p = Params();
  TPoolConn* a = Get(*manager, *p);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->GetConnected());
  EXPECT_EQ(a->GetUsername(), "scott");
  EXPECT_EQ(a->GetPassword(), "Secret");
  EXPECT_EQ(a->GetServer(), "db");
  a->ReturnToPool();

  auto upper = Params(100, "SCOTT");
  // Params wrote "SCOTT" into the connection string. Copying the original text leaves the case of
  // the user name as the only difference.
  upper->ConnectionString = p->ConnectionString;
  TPoolConn* b = Get(*manager, *upper);
  EXPECT_EQ(b, a) << "user name case must not split pools";
  EXPECT_EQ(gConnects.load(), 1);
  b->ReturnToPool();

  auto other = Params();
  other->Password = "secret";
  TPoolConn* c = Get(*manager, *other);
  EXPECT_NE(c, a);
  EXPECT_EQ(gConnects.load(), 2);
  EXPECT_EQ(manager->GetPoolCount(), 2);
  c->ReturnToPool();
}

TEST_F(PoolTest, FullPoolTimesOutWithItsMessage) {
  auto p = Params(1);
  // Set before the first request, on the same pool that the requests below will find. The short
  // timeout keeps the expected failure quick.
  PoolOf(*manager, *p)->SetWaitTimeout(30);
  TPoolConn* a = Get(*manager, *p);
  try {
    Get(*manager, *p);
    FAIL() << "a second connection beyond MaxPoolSize";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Maximum connections reached in pool");
  }
  a->ReturnToPool();
  TPoolConn* b = Get(*manager, *p);
  EXPECT_EQ(b, a);
  b->ReturnToPool();
}

TEST_F(PoolTest, ReturnDuringTheWaitLetsTheWaiterProceed) {
  auto p = Params(1);
  PoolOf(*manager, *p)->SetWaitTimeout(5000);
  TPoolConn* a = Get(*manager, *p);
  // Taken here because this thread is the one that will block; inside the lambda the call would
  // name the giver.
  const pid_t waiter = lxtest::ThisThreadId();
  std::thread giver([a, waiter] {
    // Returns once the request below waits for a place.
    EXPECT_TRUE(lxtest::WaitUntilBlocked(waiter));
    a->ReturnToPool();
  });
  // Blocks until the giver returns the only connection. If that wake-up were lost, the request
  // would fail after five seconds instead of hanging.
  TPoolConn* b = Get(*manager, *p);
  giver.join();
  EXPECT_EQ(b, a);
  EXPECT_EQ(gConnects.load(), 1);
  b->ReturnToPool();
}

TEST_F(PoolTest, AWaitForAPlaceRunsTheWaitCheckAndEndsWhenItAsks) {
  auto p = Params(1);
  PoolOf(*manager, *p)->SetWaitTimeout(10000);
  TPoolConn* a = Get(*manager, *p);
  lxtest::TTestWaitCheck check({std::chrono::milliseconds(400)});
  const auto start = std::chrono::steady_clock::now();
  {
    auto scope = check.Install();
    EXPECT_THROW(Get(*manager, *p), EWaitInterrupted);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The check asks for the end after 400 ms. The lower bound leaves some slack, and the upper one
  // lies far below the 10 second pool timeout, so it was the check that ended the wait.
  EXPECT_GE(ms.count(), 350);
  EXPECT_LE(ms.count(), 3000);
  // Several calls show that the check runs repeatedly during the wait and not just once at its
  // start.
  EXPECT_GE(check.Calls(), 3);
  // The interrupted request took no place: the one held comes back and
  // serves the next request.
  a->ReturnToPool();
  TPoolConn* b = Get(*manager, *p);
  EXPECT_EQ(b, a);
  b->ReturnToPool();
}

TEST_F(PoolTest, FailedConnectGivesBackItsPlace) {
  auto p = Params(1);
  PoolOf(*manager, *p)->SetWaitTimeout(20);
  gFailConnect = true;
  EXPECT_THROW(Get(*manager, *p), Exception);
  gFailConnect = false;
  // The pool has a single place. Had the failed connect kept it, this request would time out after
  // 20 ms.
  TPoolConn* a = Get(*manager, *p);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(PoolOf(*manager, *p)->GetInUseCount(), 1);
  a->ReturnToPool();
}

TEST_F(PoolTest, ExpiredDeadOrBrokenConnectionsAreClosedOnReturn) {
  auto p = Params();
  p->ConnectionLifeTime = 1;
  TPoolConn* a = Get(*manager, *p);
  ASSERT_TRUE(lxtest::WaitUntil([a] { return GetTickCount64() - a->GetLastUseTick() > 1; }));  // expired
  a->ReturnToPool();
  EXPECT_EQ(gDisconnects.load(), 1);
  EXPECT_EQ(PoolOf(*manager, *p)->GetIdleCount(), 0);

  // These parameters lack the lifetime, so they lead to a second pool where expiry plays no part.
  auto q = Params();
  TPoolConn* b = Get(*manager, *q);
  b->MarkInvalid();
  b->ReturnToPool();
  EXPECT_EQ(gDisconnects.load(), 2);

  // A session that never connected must not reach the next holder.
  TPoolConn* c = Get(*manager, *q);
  // Closed by its holder behind the pool's back; the pool must notice this on return and not keep
  // it as idle.
  c->Disconnect();
  c->ReturnToPool();
  EXPECT_EQ(PoolOf(*manager, *q)->GetIdleCount(), 0);
  EXPECT_EQ(PoolOf(*manager, *q)->GetInUseCount(), 0);
}

TEST_F(PoolTest, ReturningTwiceOrToTheWrongPoolFailsTheCheck) {
  auto p = Params();
  TPoolConn* a = Get(*manager, *p);
  // Saved now, because returning the connection clears its link to the pool.
  TLxLocalConnectionPool* pool = a->GetPool();
  a->ReturnToPool();
  EXPECT_EQ(a->GetPool(), nullptr);
  EXPECT_THROW(a->ReturnToPool(), EAssertionFailed);
  // Forged: the pool link set by hand on a connection the pool keeps idle.
  a->SetPool(pool);
  EXPECT_THROW(pool->PutConnection(a), EAssertionFailed);
  a->SetPool(nullptr);
  // The rejected returns must leave the counts alone: one idle connection and none in use.
  EXPECT_EQ(pool->GetIdleCount(), 1);
  EXPECT_EQ(pool->GetInUseCount(), 0);
}

TEST_F(PoolTest, InvalidateChecksAndResetClosesBeforeReuse) {
  auto p = Params();
  TPoolConn* a = Get(*manager, *p);
  a->ReturnToPool();
  TLxLocalConnectionPool* pool = PoolOf(*manager, *p);

  // Makes the version of the idle connection out of date, so the next take checks it once before
  // handing it out.
  pool->Invalidate();
  TPoolConn* b = Get(*manager, *p);
  EXPECT_EQ(b, a);
  EXPECT_EQ(gChecks.load(), 1);
  b->Alive = false;
  b->ReturnToPool();  // its version is current again: no check, kept
  EXPECT_EQ(pool->GetIdleCount(), 1);
  pool->Invalidate();
  TPoolConn* c = Get(*manager, *p);  // the check fails: closed, a new one made
  EXPECT_NE(c, nullptr);
  // The counters tell here, not the pointers: a new connection may get the address of the one just
  // freed.
  EXPECT_EQ(gConnects.load(), 2);
  EXPECT_EQ(gDisconnects.load(), 1);
  c->ReturnToPool();

  // Stronger than Invalidate: c is still alive, yet the next take closes it and connects anew,
  // giving three connects and two disconnects.
  pool->Reset();
  TPoolConn* d = Get(*manager, *p);
  EXPECT_EQ(gConnects.load(), 3);
  EXPECT_EQ(gDisconnects.load(), 2);
  d->ReturnToPool();

  // A connection out during a reset is closed when it comes back.
  TPoolConn* e = Get(*manager, *p);
  pool->Reset();
  e->ReturnToPool();
  EXPECT_EQ(pool->GetIdleCount(), 0);
}

TEST_F(PoolTest, ValidateOptionChecksEveryTake) {
  auto p = Params();
  p->Validate = true;
  TPoolConn* a = Get(*manager, *p);
  a->ReturnToPool();
  // The exception stays inside the pool: the taker sees no error and gets a newly made connection.
  a->ThrowOnCheck = true;  // a failing check counts as a dead connection
  TPoolConn* b = Get(*manager, *p);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(gConnects.load(), 2);
  b->ReturnToPool();
}

TEST_F(PoolTest, ClearIdleClosesEveryIdleConnection) {
  auto p = Params();
  std::vector<TPoolConn*> held;
  // All three are held at once; returning each before the next request would reuse a single
  // connection.
  for (int i = 0; i < 3; ++i) held.push_back(Get(*manager, *p));
  for (TPoolConn* c : held) c->ReturnToPool();
  TLxLocalConnectionPool* pool = PoolOf(*manager, *p);
  EXPECT_EQ(pool->GetIdleCount(), 3);
  pool->ClearIdle();
  EXPECT_EQ(pool->GetIdleCount(), 0);
  EXPECT_EQ(pool->GetTotalConnectionsCount(), 0);
  EXPECT_EQ(gDisconnects.load(), 3);
}

TEST_F(PoolTest, ValidationRemovesDeadConnectionsAndEmptyPools) {
  auto p = Params();
  TPoolConn* a = Get(*manager, *p);
  TPoolConn* b = Get(*manager, *p);
  a->ReturnToPool();
  b->ReturnToPool();
  TLxLocalConnectionPool* pool = PoolOf(*manager, *p);
  manager->ValidatePools();  // fresh returns pass without a check
  EXPECT_EQ(pool->GetIdleCount(), 2);
  EXPECT_EQ(gChecks.load(), 0);
  a->Alive = false;
  manager->ValidatePools();  // not returned since the last pass: checked
  EXPECT_EQ(pool->GetIdleCount(), 1);
  EXPECT_EQ(gDisconnects.load(), 1);
  // Not returned during eight passes: closed although alive.
  for (int i = 0; i < 8 && manager->GetPoolCount() > 0; ++i) manager->ValidatePools();
  // The loop ends with the pass that frees the pool. From then on the local pool pointer dangles,
  // so only the counters and the manager are asked.
  EXPECT_EQ(gDisconnects.load(), 2);
  EXPECT_EQ(manager->GetPoolCount(), 0) << "an empty pool is freed";
}

TEST_F(PoolTest, ValidationClosesTheSurplus) {
  auto p = Params();
  std::vector<TPoolConn*> held;
  for (int i = 0; i < 10; ++i) held.push_back(Get(*manager, *p));
  for (TPoolConn* c : held) c->ReturnToPool();
  TLxLocalConnectionPool* pool = PoolOf(*manager, *p);
  // The first pass only records how many connections lay unused and closes none; the closing
  // starts with the next pass, in portions.
  manager->ValidatePools();  // surplus 10 estimated
  EXPECT_EQ(pool->GetIdleCount(), 10);
  manager->ValidatePools();  // (10 + 6) / 8 = 2 closed
  EXPECT_EQ(pool->GetIdleCount(), 8);
}

TEST_F(PoolTest, ValidationWalksAFullRing) {
  auto p = Params(2);
  TPoolConn* a = Get(*manager, *p);
  TPoolConn* b = Get(*manager, *p);
  a->ReturnToPool();
  b->ReturnToPool();
  TLxLocalConnectionPool* pool = PoolOf(*manager, *p);
  // A fresh return would pass validation unchecked. The version change makes this one pass check
  // both connections, which together fill the pool of two.
  pool->Invalidate();
  a->Alive = false;
  b->Alive = false;
  manager->ValidatePools();
  EXPECT_EQ(manager->GetPoolCount(), 0) << "both closed, the empty pool freed";
  EXPECT_EQ(gDisconnects.load(), 2);
}

TEST_F(PoolTest, ValidationThreadRunsAndStopsAtOnce) {
  manager->SetValidateInterval(5);
  manager->Init();
  auto p = Params();
  TPoolConn* a = Get(*manager, *p);
  // Set before the return, because afterwards the validation thread may close and free the
  // connection at any moment.
  a->Alive = false;
  a->ReturnToPool();
  EXPECT_TRUE(lxtest::WaitUntil([this] { return manager->GetPoolCount() == 0; }));

  // A manager on the long interval is destroyed without waiting for it.
  auto slow = std::make_unique<TTestManager>();
  slow->Init();
  auto start = std::chrono::steady_clock::now();
  slow.reset();
  // The limit is generous for slow machines; it only has to show that the destructor wakes the
  // thread and does not sit out the interval.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(PoolTest, OverflowPoolAnswersNilAndAdoptsTheHoldersConnection) {
  auto overflow = std::make_unique<TOverflowTestManager>();
  auto p = Params(1);
  // Null is an answer here, not a failure: the request is counted as in use, and the parameters
  // now carry the pool and version needed to attach a connection later.
  EXPECT_EQ(overflow->GetConnection(*p), nullptr);
  ASSERT_NE(p->Pool, nullptr);
  auto* pool = static_cast<TLxLocalConnectionPool*>(p->Pool);
  EXPECT_EQ(overflow->GetConnection(*p), nullptr) << "never refuses";
  EXPECT_EQ(pool->GetInUseCount(), 2);

  // Allocated without a smart pointer because attaching hands the object to the pool, which frees
  // it when it is closed.
  auto* own1 = new TPoolConn;
  own1->Connect("");
  pool->AttachConnection(own1, p->PoolVersion);
  auto* own2 = new TPoolConn;
  own2->Connect("");
  pool->AttachConnection(own2, p->PoolVersion);
  auto stray = std::make_unique<TPoolConn>();
  // Both open requests have been met by own1 and own2, so a third attach is refused and the stray
  // stays with its unique_ptr.
  EXPECT_THROW(pool->AttachConnection(stray.get(), 0), EAssertionFailed);  // nothing waits

  own1->ReturnToPool();
  own2->ReturnToPool();  // the ring of one is full: closed
  EXPECT_EQ(pool->GetIdleCount(), 1);
  EXPECT_EQ(pool->GetInUseCount(), 0);
  EXPECT_EQ(gDisconnects.load(), 1);
  EXPECT_EQ(overflow->GetConnection(*p), own1);
  own1->ReturnToPool();

  EXPECT_EQ(overflow->GetConnection(*p), own1);
  EXPECT_EQ(overflow->GetConnection(*p), nullptr);
  // The second request got null and will attach nothing, so its place must be given back. The
  // in-use count goes from 2 to 1 here and to 0 with the return of own1.
  pool->CancelRequest();
  own1->ReturnToPool();
  EXPECT_EQ(pool->GetInUseCount(), 0);
  overflow.reset();
}

TEST_F(PoolTest, GlobalManagersAndReturnAfterShutdown) {
  manager.reset();
  InitConnectionPoolManagers();
  const TLxPoolManagerClass cls = PoolManagerClassOf<TTestManager>();
  // Initialising creates no manager yet; each class gets its index, in order of first use, when a
  // connection is first requested.
  EXPECT_EQ(TLxConnectionPoolManager::GetManagerIndex(cls), -1);
  auto p = Params();
  TLxConnection* a = TLxConnectionPoolManager::GetConnection(cls, *p, 42);
  EXPECT_EQ(TLxConnectionPoolManager::GetManagerIndex(cls), 0);
  const TLxPoolManagerClass other = PoolManagerClassOf<TOverflowTestManager>();
  EXPECT_EQ(TLxConnectionPoolManager::GetConnection(other, *p, 0), nullptr);
  EXPECT_EQ(TLxConnectionPoolManager::GetManagerIndex(other), 1);
  // The parameters now point to the overflow pool, as that request came last. Its null answer
  // still counts as in use until cancelled.
  static_cast<TLxLocalConnectionPool*>(p->Pool)->CancelRequest();
  TLxConnection* b = TLxConnectionPoolManager::GetConnection(cls, *p, 0);
  EXPECT_NE(a, b);
  // Leaves one connection idle and one out, so the shutdown below meets both cases.
  a->ReturnToPool();
  FreeConnectionPoolManagers();
  EXPECT_EQ(TLxConnectionPoolManager::GetManagerIndex(cls), -1);
  // The pool is gone: the connection given back is closed, not kept.
  b->ReturnToPool();
  EXPECT_EQ(gConnects.load(), gDisconnects.load());
}

TEST_F(PoolTest, ManyThreadsNeverShareAConnection) {
  manager->SetValidateInterval(1);
  manager->Init();
  auto p = Params(4);
  // Twelve threads compete for four places. The long timeout keeps a request from failing merely
  // because the machine is slow.
  PoolOf(*manager, *p)->SetWaitTimeout(10000);
  std::atomic<int> shared{0};
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        TPoolConn* c = Get(*manager, *p);
        if (c == nullptr) continue;
        ++got;
        // fetch_add returns the value before the addition, so anything but 0 means that another
        // thread holds the same connection.
        if (c->Holders.fetch_add(1) != 0) ++shared;
        if (!c->GetConnected()) ++shared;
        // Spreads the invalidations over the run: thread 0 hits i = 0, 97, 194 and 291, thread 1
        // hits 96, 193 and 290.
        if ((i + t) % 97 == 0) {
          // Held by a request count, so that validation cannot free it meanwhile.
          TLxConnectionPool* pool = manager->GetConnectionPool(*p);
          pool->Invalidate();
          manager->ReleaseConnectionPool(pool);
        }
        // Now and then a connection dies in use, for thread 0 at i = 0, 53, 106 and so on, so
        // later checks find real failures to replace.
        if ((i * 7 + t) % 53 == 0) c->Alive = false;
        std::this_thread::yield();
        // Must come before the return: after it another thread may already hold the connection, or
        // the pool may have freed it.
        c->Holders.fetch_sub(1);
        c->ReturnToPool();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(got.load(), 12 * 300);
  EXPECT_EQ(shared.load(), 0);
  // The request count is kept while reading, since the validation thread is still running and
  // could free the pool once it is empty.
  TLxConnectionPool* pool = manager->GetConnectionPool(*p);
  auto* local = static_cast<TLxLocalConnectionPool*>(pool);
  EXPECT_EQ(local->GetInUseCount(), 0);
  EXPECT_LE(local->GetIdleCount(), 4);
  manager->ReleaseConnectionPool(pool);
}

}  // namespace
