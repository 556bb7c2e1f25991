// The abstract connection and transaction over a small driver that records
// the calls the base class makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "access/LxAccess.h"
#include "TestDriver.h"

namespace {
using namespace lx_test;

// gLog points to the fixture's log only while a test runs. Objects a test makes as locals die
// before TearDown, so their frees are still recorded, and the pointer does not outlast the vector.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { gLog = &log; }
  void TearDown() override { gLog = nullptr; }
  std::vector<std::string> log;
};

// ---- property codes

TEST_F(ConnectionTest, PropertyRoundTrips) {
  // The type is compared as well as the value, because the isolation level keeps only 8 bits but
  // must be answered as an integer: 300 is 256 + 44, so 44 comes back.
  auto c = NewConnection<TTestConnection>();
  struct {
    int32_t Code;
    Variant Value;
    Variant Expected;
  } cases[] = {
      {prUsername, "scott", "scott"},
      {prPassword, "tiger", "tiger"},
      {prServer, "db.example", "db.example"},
      {prAutoCommit, true, true},
      {prIsolationLevel, 300, int32_t{44}},  // the low 8 bits, answered as an integer
      {prUuidWithBraces, false, false},
      {prUseHttp, true, true},
      {prHttpUrl, "https://x/t.php", "https://x/t.php"},
      {prHttpUsername, "hu", "hu"},
      {prHttpPassword, "hp", "hp"},
      {prHttpTrustServerCertificate, true, true},
      {prProxyHostname, "proxy", "proxy"},
      {prProxyPort, 1080, 1080},
      {prProxyUsername, "pu", "pu"},
      {prProxyPassword, "pp", "pp"},
      {prProxySocksVersion, 2, 2},
      {prProxyResolveDNS, false, false},
      {prSSLEnabled, true, true},
      {prSSLCA, "ca.pem", "ca.pem"},
      {prSSLCert, "c.pem", "c.pem"},
      {prSSLKey, "k.pem", "k.pem"},
      {prSSLCipher, "HIGH", "HIGH"},
      {prSSLIgnoreServerCertificateValidity, true, true},
      {prSSLIgnoreServerCertificateConstraints, true, true},
      {prSSLTrustServerCertificate, true, true},
      {prSSLIgnoreServerCertificateInsecurity, true, true},
      {prTimeKind, 2, 2},
  };
  for (const auto& tc : cases) {
    EXPECT_TRUE(c->SetProp(tc.Code, tc.Value)) << tc.Code;
    Variant v;
    EXPECT_TRUE(c->GetProp(tc.Code, v)) << tc.Code;
    EXPECT_EQ(v.VType(), tc.Expected.VType()) << tc.Code;
    EXPECT_TRUE(v == tc.Expected) << tc.Code << ": " << VarToStr(v);
  }
  EXPECT_EQ(c->GetUsername(), "scott");
  EXPECT_EQ(c->GetProxyOptions().GetPort(), 1080);
  EXPECT_TRUE(c->GetSSLOptions().GetEnabled());
}

TEST_F(ConnectionTest, SetOnlyCodesAndFixedAnswers) {
  auto c = NewConnection<TTestConnection>();
  // Accepted by SetProp, refused by GetProp (an internal check naming the code).
  for (int32_t code : {prConvertLineBreaks, prCode19, prDatabase, prPort, prNumericAsBCD, prNumericAsFMTBCD,
                       prDefaultSortOption}) {
    EXPECT_TRUE(c->SetProp(code, 1)) << code;
    Variant v;
    try {
      c->GetProp(code, v);
      ADD_FAILURE() << code;
    } catch (const EAssertionFailed& e) {
      // rfind with start 0 tests for a prefix. The blank and parenthesis end the number, so code 2
      // could not pass for 25.
      EXPECT_EQ(std::string(e.what()).rfind(std::to_string(code) + " (", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(c->GetConvertLineBreaks());
  EXPECT_TRUE(c->GetNumericAsBCD());
  EXPECT_EQ(c->GetDefaultSortOption(), 1);
  Variant v;
  // The qualified call runs the base version and passes by any override in the driver class.
  EXPECT_TRUE(c->TLxConnection::GetProp(prConnectionTimeout, v));
  EXPECT_EQ(v.AsInteger(), 0);
  EXPECT_TRUE(c->GetProp(prCode26, v));
  EXPECT_EQ(v.AsInteger(), 0);
  EXPECT_TRUE(c->GetProp(prLastInsertId, v));
  EXPECT_EQ(v.VType(), varInt64);
  // Codes no class takes, and codes a base connection only answers.
  for (int32_t code : {6, 8, 13, 98, prCode26, prLastInsertId, prFetchAll}) EXPECT_THROW(c->SetProp(code, 1), EAssertionFailed) << code;
  EXPECT_THROW(c->GetProp(6, v), EAssertionFailed);
}

TEST_F(ConnectionTest, BadPropertyValues) {
  auto c = NewConnection<TTestConnection>();
  // The words maybe and x fail as conversions, while 7 is a number but no valid version, hence the
  // other exception class. The version must be unchanged after the refusal.
  EXPECT_THROW(c->SetProp(prAutoCommit, "maybe"), EVariantError);
  EXPECT_THROW(c->SetProp(prProxyPort, "x"), EVariantError);
  EXPECT_THROW(c->SetProp(prProxySocksVersion, 7), EConvertError);
  EXPECT_EQ(c->GetProxyOptions().GetSocksVersion(), svNoSocks);
}

// The target keeps AutoCommit false and isolation level 0 although the source holds true and 3;
// the other values set here are copied.
TEST_F(ConnectionTest, AssignCopiesSettingsButNotSessionFlags) {
  auto a = NewConnection<TTestConnection>();
  auto b = NewConnection<TTestConnection>();
  a->SetProp(prServer, "s");
  a->SetProp(prUsername, "u");
  a->SetProp(prPassword, "p");
  a->SetProp(prAutoCommit, true);
  a->SetProp(prIsolationLevel, 3);
  a->SetProp(prTimeKind, 1);
  a->SetProp(prUuidWithBraces, false);
  a->SetProp(prProxyHostname, "ph");
  b->Assign(*a);
  EXPECT_EQ(b->GetServer(), "s");
  EXPECT_EQ(b->GetUsername(), "u");
  EXPECT_EQ(b->GetPassword(), "p");
  EXPECT_EQ(b->GetTimeKind(), 1);
  EXPECT_FALSE(b->GetUuidWithBraces());
  EXPECT_EQ(b->GetProxyOptions().GetHostname(), "ph");
  EXPECT_FALSE(b->GetAutoCommit());
  EXPECT_EQ(b->GetIsolationLevel(), 0);
}

TEST_F(ConnectionTest, ConstructionAndFixedFailures) {
  auto c = NewConnection<TTestConnection>();
  EXPECT_FALSE(c->GetConnected());
  EXPECT_TRUE(c->GetIsValid());
  EXPECT_TRUE(c->GetNativeConnection());
  ASSERT_NE(c->GetInternalTransaction(), nullptr);
  EXPECT_EQ(c->GetInternalTransaction()->GetConnections().Count(), 1);
  EXPECT_EQ(c->GetInternalTransaction()->GetConnections().GetItem(0), c.get());
  EXPECT_EQ(c->GetSQLInfo().LeftQuote(), '"');
  EXPECT_EQ(c->GetMapRules().GetCount(), 0);
  // Compares addresses: repeated calls return one object, not a new one.
  EXPECT_EQ(&c->GetSQLInfo(), &c->GetSQLInfo());
  EXPECT_THROW(c->EnlistTransaction(), Exception);
  EXPECT_THROW(c->UnenlistTransaction(), Exception);
  try {
    c->CreateObject(dtObject);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Operation is not supported by the database");
  }
  EXPECT_THROW(c->ReturnToPool(), EAssertionFailed);
  uint64_t before = GetTickCount64();
  c->Connect("");
  // Not strictly greater, since the tick count can stay the same over a short call.
  EXPECT_GE(c->GetLastUseTick(), before);
}

// ---- cached internal objects

TEST_F(ConnectionTest, AcquireAndReleaseCommands) {
  // The cache holds one command. Releasing the first fills it, so the second release frees command
  // 2. The next acquire takes the cached one out and leaves the slot empty.
  auto c = NewConnection<TTestConnection>();
  auto first = c->AcquireCommand();
  auto second = c->AcquireCommand();
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->GetConnection(), c.get());
  // Kept for the later comparisons, because ReleaseCommand empties the caller's pointer.
  TLxCommand* firstRaw = first.get();
  c->ReleaseCommand(first);
  c->ReleaseCommand(second);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(c->GetCachedCommand(), firstRaw);
  EXPECT_EQ(log, (std::vector<std::string>{"free command 2"}));
  auto again = c->AcquireCommand();
  EXPECT_EQ(again.get(), firstRaw);
  EXPECT_EQ(c->GetCachedCommand(), nullptr);
  c->ReleaseCommand(again);
  std::unique_ptr<TLxCommand> none;
  c->ReleaseCommand(none);  // nothing happens

  log.clear();
  // With reuse off, acquiring frees the cached command 1 and makes a new one, which gets Id 3
  // after the two made above.
  c->ReuseCommands = false;
  auto fresh = c->AcquireCommand();
  EXPECT_EQ(static_cast<TTestCommand*>(fresh.get())->Id, 3);
  EXPECT_EQ(log, (std::vector<std::string>{"free command 1"}));
  c->ReleaseCommand(fresh);
}

TEST_F(ConnectionTest, ExecSQLReleasesTheCommandAlsoOnFailure) {
  // The command goes back to the cache even when executing throws. The log has no free line, so
  // neither call destroyed its command.
  auto c = NewConnection<TTestConnection>();
  c->ExecSQL("select 1");
  EXPECT_THROW(c->ExecSQL("fail"), Exception);
  EXPECT_NE(c->GetCachedCommand(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"execute select 1", "execute fail"}));
}

TEST_F(ConnectionTest, RecordSetsAreInitialisedClosedAndCached) {
  auto c = NewConnection<TTestConnection>();
  // A new record set gets three properties in a fixed order before it is handed out. Releasing
  // closes it first, so the cache holds a closed one.
  auto rs = c->AcquireRecordSet();
  EXPECT_EQ(log, (std::vector<std::string>{"rs prop 15=0", "rs prop 14=1", "rs prop 12=1"}));
  log.clear();
  TLxRecordSet* raw = rs.get();
  c->ReleaseRecordSet(rs);
  EXPECT_EQ(c->GetCachedRecordSet(), raw);
  EXPECT_EQ(log, (std::vector<std::string>{"close 1"}));

  // A record set that fails to close is freed; the cache stays as it was.
  log.clear();
  // CreateRecordSet makes a second object beside the cached one. The log is cleared again
  // afterwards, so that only the release is judged.
  auto other = c->CreateRecordSet();
  static_cast<TTestRecordSet*>(other.get())->FailClose = true;
  log.clear();
  // The close error still reaches the caller, but the record set is freed and the pointer emptied
  // on the way.
  EXPECT_THROW(c->ReleaseRecordSet(other), Exception);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(c->GetCachedRecordSet(), raw);
  EXPECT_EQ(log, (std::vector<std::string>{"close 2", "free recordset 2"}));
}

// ---- fail-over

struct FailOverScript {
  std::vector<bool> Reconnect;  // the answer of each call
  bool Fail = false;
  bool RaiseFailOver = false;
  uint8_t Kind = 0;
  int Calls = 0;
  std::vector<int32_t> RetryCounts;
  // Overwrites the four outputs on each call, so the caller's initial fail does not survive. Calls
  // indexes Reconnect and grows afterwards; past the end of the list the answer is false, which
  // ends a retry loop.
  void OnError(const std::exception*, bool& fail, uint8_t& kind, int32_t retry, bool& raise, bool& reconnect) {
    RetryCounts.push_back(retry);
    fail = Fail;
    kind = Kind;
    raise = RaiseFailOver;
    reconnect = static_cast<size_t>(Calls) < Reconnect.size() ? Reconnect[static_cast<size_t>(Calls)] : false;
    ++Calls;
  }
  int Lost = 0;
  void OnLost() { ++Lost; }
  int Reconnected = 0;
  void OnReconnected() { ++Reconnected; }
};

// Without a handler the failure is passed on: fail stays true and the driver is not called.
TEST_F(ConnectionTest, FailOverWithoutHandlerDoesNothing) {
  auto c = NewConnection<TTestConnection>();
  bool fail = true;
  Exception e("boom");
  c->ReconnectOnFailure(&e, fail);
  EXPECT_TRUE(fail);
  EXPECT_TRUE(log.empty());
}

// The timeout is 1 only while the old connection is closed and is back at 15 for the connect. The
// failing disconnect does not stop the reconnect. The script leaves Fail false, so fail ends as
// false.
TEST_F(ConnectionTest, FailOverReconnectsWithShortTimeoutAndRestoresIt) {
  auto c = NewConnection<TTestConnection>();
  c->Connect("");
  log.clear();
  c->FailDisconnect = true;
  FailOverScript script;
  script.Reconnect = {true};
  c->OnError = TLxErrorEvent::Of<FailOverScript, &FailOverScript::OnError>(&script);
  c->OnReconnected = TLxNotifyEvent::Of<FailOverScript, &FailOverScript::OnReconnected>(&script);
  bool fail = true;
  c->ReconnectOnFailure(nullptr, fail);
  EXPECT_FALSE(fail);
  EXPECT_EQ(log, (std::vector<std::string>{"disconnect timeout=1", "connect timeout=15"}));
  EXPECT_EQ(c->Timeout, 15);
  EXPECT_TRUE(c->GetReconnected());
  EXPECT_EQ(script.Reconnected, 1);
  EXPECT_FALSE(c->GetFailOverBusy());
}

// Both attempts fail to connect, and the handler is asked again after each with a count raised by
// one: 0, 1, 2. Its third answer is false, which ends the loop after two connects.
// OnConnectionLost fires once, not per attempt.
TEST_F(ConnectionTest, FailOverRetriesUntilTheHandlerGivesUp) {
  auto c = NewConnection<TTestConnection>();
  c->FailConnect = true;
  FailOverScript script;
  script.Fail = true;
  script.Reconnect = {true, true, false};
  c->OnError = TLxErrorEvent::Of<FailOverScript, &FailOverScript::OnError>(&script);
  c->OnConnectionLost = TLxNotifyEvent::Of<FailOverScript, &FailOverScript::OnLost>(&script);
  bool fail = false;
  c->ReconnectOnFailure(nullptr, fail);
  EXPECT_TRUE(fail);
  EXPECT_EQ(script.RetryCounts, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(script.Lost, 1);
  EXPECT_FALSE(c->GetConnected());
  // Only the first attempt disconnects.
  EXPECT_EQ(std::count(log.begin(), log.end(), "disconnect timeout=1"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "connect timeout=15"), 2);
}

// The exception follows a reconnect that worked and carries the kind 3 chosen by the handler. The
// busy mark must be cleared on this path too, although the call ends by throwing.
TEST_F(ConnectionTest, FailOverRaisesEFailOverAfterAReconnectWhenAsked) {
  auto c = NewConnection<TTestConnection>();
  FailOverScript script;
  script.Reconnect = {true};
  script.RaiseFailOver = true;
  script.Kind = 3;
  c->OnError = TLxErrorEvent::Of<FailOverScript, &FailOverScript::OnError>(&script);
  bool fail = true;
  try {
    c->ReconnectOnFailure(nullptr, fail);
    FAIL();
  } catch (const EFailOver& e) {
    EXPECT_EQ(e.GetFailOverKind(), 3);
  }
  EXPECT_FALSE(c->GetFailOverBusy());
}

// ---- transaction

TEST_F(ConnectionTest, TransactionBasics) {
  TTestTransaction t;
  EXPECT_FALSE(t.GetActive());
  EXPECT_FALSE(t.GetInTransaction());
  EXPECT_EQ(t.GetTransactionId(), 0);
  EXPECT_TRUE(t.GetNativeTransaction());
  // A made-up address with no object behind it: adding and removing may only compare pointers. It
  // is taken out again before the transaction is destroyed.
  auto* c1 = reinterpret_cast<TLxConnection*>(0x1000);
  EXPECT_TRUE(t.AddConnection(c1));
  EXPECT_FALSE(t.AddConnection(c1));
  EXPECT_EQ(t.GetConnections().Count(), 1);
  EXPECT_FALSE(t.RemoveConnection(reinterpret_cast<TLxConnection*>(0x2000)));
  EXPECT_TRUE(t.RemoveConnection(c1));
  EXPECT_EQ(t.GetConnections().Count(), 0);

  try {
    t.Commit();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Can't perform operation on inactive transaction");
  }
  t.StartTransaction();
  EXPECT_TRUE(t.GetInTransaction());
  t.Commit();
  EXPECT_FALSE(t.GetActive());
  t.StartTransaction();
  t.Reset();
  EXPECT_FALSE(t.GetActive());

  for (auto op : {&TLxTransaction::UnsupportedOperation1, &TLxTransaction::UnsupportedOperation2}) {
    try {
      (t.*op)();
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Operation is not supported by the database");
    }
  }
  EXPECT_THROW(t.Savepoint("s"), Exception);
  EXPECT_THROW(t.ReleaseSavepoint("s"), Exception);
  EXPECT_THROW(t.RollbackToSavepoint("s"), Exception);

  // The base class can be created, but starting, committing and rolling back raise an assertion; a
  // derived class has to supply them.
  TLxTransaction base;
  EXPECT_THROW(base.StartTransaction(), EAssertionFailed);
  EXPECT_THROW(base.Commit(), EAssertionFailed);
  EXPECT_THROW(base.Rollback(), EAssertionFailed);
}

TEST_F(ConnectionTest, TransactionProperties) {
  TTestTransaction t;
  EXPECT_TRUE(t.SetProp(prIsolationLevel, 300));
  EXPECT_EQ(t.GetIsolationLevel(), 44);
  Variant v;
  EXPECT_TRUE(t.GetProp(prIsolationLevel, v));
  EXPECT_EQ(v.VType(), varInteger);
  EXPECT_EQ(v.AsInteger(), 44);
  EXPECT_TRUE(t.SetProp(prReadOnly, true));
  EXPECT_TRUE(t.GetProp(prReadOnly, v));
  EXPECT_EQ(v.VType(), varBoolean);
  EXPECT_TRUE(v.AsBoolean());
  // AutoCommit is set on the connection; a transaction refuses its code.
  EXPECT_THROW(t.SetProp(prAutoCommit, true), EAssertionFailed);
  EXPECT_THROW(t.GetProp(99, v), EAssertionFailed);

  TTestTransaction mirror;
  // Copying from an inactive transaction leaves the mirror native. Copying from an active one
  // makes it active and no longer native, since it did not start that transaction itself.
  mirror.AssignConnect(t);
  EXPECT_TRUE(mirror.GetNativeTransaction());
  t.StartTransaction();
  mirror.AssignConnect(t);
  EXPECT_TRUE(mirror.GetActive());
  EXPECT_FALSE(mirror.GetNativeTransaction());
}

}  // namespace
