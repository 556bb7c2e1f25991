// The protocol engine at the bounds it keeps against a server that floods
// or trickles: a time-out bounds a whole reply, notices are handed on in
// bounded batches, server texts are cut at a bounded length, run-time
// parameters stay one entry per name, and start-up values cannot carry a
// NUL. Against the real servers, the scripted server of
// tests/support/pgpeer.py and the scripted peer of tests/support.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "PgPeer.h"
#include "postgres/PgSQLProtocol.h"
#include "support/ScriptedPeer.h"
#include "PgWireBytes.h"
#include "support/PgSession.h"
#include "support/TestServers.h"

using lxtest::TPgPeer;
using lxtest::TPgSession;
using lxtest::TScriptedPeer;
using lxtest::TTestServers;

using lxtest::Cat;
using lxtest::Complete;
using lxtest::DataRow1;
using lxtest::Hex;
using lxtest::Int16Bytes;
using lxtest::Int32Bytes;
using lxtest::Msg;
using lxtest::Ready;
using lxtest::RowDesc1;
using lxtest::S;
using lxtest::Z;

namespace {

std::string Role(const TTestServers& s, const std::string& key) { return s.Value("LX_PG_ROLES_" + key + "_NAME"); }


// The notices of each call of the handler.
struct TNoticeLog {
  std::vector<std::vector<std::string>> Calls;
  int32_t FailAtCall = -1;  // the handler raises at that call
  static void On(void* data, TPgErrors* notices) {
    auto* self = static_cast<TNoticeLog*>(data);
    std::vector<std::string> texts;
    for (int32_t i = 0; i < notices->Count(); i++) texts.push_back(notices->GetItem(i)->GetMessage());
    self->Calls.push_back(texts);
    if (static_cast<int32_t>(self->Calls.size()) - 1 == self->FailAtCall) throw Exception("the handler failed");
  }
  std::vector<std::string> All() const {
    std::vector<std::string> all;
    for (const auto& c : Calls) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
};

std::vector<std::string> Numbered(int32_t count) {
  std::vector<std::string> v;
  for (int32_t i = 1; i <= count; i++) v.push_back("n" + std::to_string(i));
  return v;
}

const char* const ThreeHundredNotices =
    "DO $$BEGIN FOR i IN 1..300 LOOP RAISE NOTICE 'n%', i; END LOOP; END$$";

// ---- time-outs

TEST(PgLimitsTest, ATimeOutBoundsTheWholeReplyOfATricklingServer) {
  // The start-up as the engine sends it for user "lee" and database "db",
  // then "SELECT VERSION()" and the test's "SELECT 1", each answered at
  // once; then the reply to "SELECT 1" comes one byte every 400 ms: no gap
  // is as long as the time-out, the whole reply is (about 30 s).
  const TBytes version = Cat({RowDesc1(), DataRow1("PostgreSQL 15.0 on x86_64"), Complete("SELECT 1"), Ready()});
  const TBytes reply = Cat({RowDesc1(), DataRow1("v"), Complete("SELECT 1"), Ready()});
  std::vector<lxtest::TPeerStep> steps = {
      lxtest::Expect(4 + 4 + 5 + 4 + 9 + 3 + 1),
      lxtest::Send(Cat({Msg('R', Int32Bytes(0)), Msg('K', Cat({Int32Bytes(1), Int32Bytes(2)})), Ready()})),
      lxtest::Expect(1 + 4 + 17),
      lxtest::Send(version),
      lxtest::Expect(1 + 4 + 9),
  };
  for (uint8_t b : reply) {
    steps.push_back(lxtest::Pause(400));
    steps.push_back(lxtest::Send(TBytes{b}));
  }
  TScriptedPeer peer(steps);
  TPgSession s;
  s.Connect("127.0.0.1", peer.Port(), "lee", "", smDisable, "db");
  s.P->SetTimeout(2);
  auto start = std::chrono::steady_clock::now();
  TPgSQLStatement st;
  try {
    s.P->SendQuery(&st, "SELECT 1", true);
    ADD_FAILURE() << "the trickle was waited for";
  } catch (const EPgError& e) {
    EXPECT_NE(e.GetMessage().find("did not end within 2 seconds"), std::string::npos) << e.GetMessage();
    EXPECT_TRUE(e.IsFatal());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.5);
  EXPECT_LT(seconds, 10.0);  // generous: the trickle takes about 30 s
  EXPECT_TRUE(s.P->IsBroken());
  s.P->ReleaseStatement(&st);
  s.P->Terminate();
}

TEST(PgLimitsTest, ATimeOutLeavesRepliesThatEndInTimeAlone) {
  LX_SERVERS(servers);
  TPgSession s;
  s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
  s.P->SetTimeout(3);
  // Replies that take long in total but end within the bound, one after
  // the other: each wait has a bound of its own.
  for (int i = 0; i < 3; i++) EXPECT_EQ(s.Scalar("SELECT pg_sleep(1.2)::text || 'x'"), "x");
  EXPECT_FALSE(s.P->IsBroken());
  try {
    s.Scalar("SELECT pg_sleep(5)");
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_NE(e.GetMessage().find("did not end within 3 seconds"), std::string::npos) << e.GetMessage();
  }
}

// ---- notices

TEST(PgLimitsTest, NoticesAreHandedOnInBoundedBatchesInTheirOrder) {
  LX_SERVERS(servers);
  for (bool immediately : {false, true}) {
    SCOPED_TRACE(immediately ? "immediately" : "batched");
    TPgSession s;
    TNoticeLog log;
    s.P->OnNotice = TPgNoticeEvent{&log, &TNoticeLog::On};
    s.P->SetDeliverNoticesImmediately(immediately);
    s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
    log.Calls.clear();
    s.Scalar(ThreeHundredNotices);
    EXPECT_EQ(log.All(), Numbered(300));
    if (immediately) {
      EXPECT_EQ(log.Calls.size(), 300u);
    } else {
      // 300 notices: four full batches and the rest at the loop's end.
      ASSERT_EQ(log.Calls.size(), 5u);
      for (size_t i = 0; i < 4; i++) EXPECT_EQ(log.Calls[i].size(), static_cast<size_t>(TPgSQLProtocol::MaxHeldNotices));
      EXPECT_EQ(log.Calls[4].size(), 300u - 4 * TPgSQLProtocol::MaxHeldNotices);
    }
    EXPECT_EQ(s.Scalar("SELECT 'in step'"), "in step");
  }
}

TEST(PgLimitsTest, AHandlerThatFailsInsideTheReplyLeavesTheSessionInStep) {
  LX_SERVERS(servers);
  for (bool immediately : {false, true}) {
    SCOPED_TRACE(immediately ? "immediately" : "batched");
    TPgSession s;
    TNoticeLog log;
    s.P->SetDeliverNoticesImmediately(immediately);
    s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
    s.P->OnNotice = TPgNoticeEvent{&log, &TNoticeLog::On};
    log.FailAtCall = 1;
    // The reply is read to its end, every notice handed on; the handler's
    // failure comes once the reply is over.
    EXPECT_THROW(s.Scalar(ThreeHundredNotices), Exception);
    EXPECT_EQ(log.All(), Numbered(300));
    EXPECT_FALSE(s.P->IsBroken());
    log.FailAtCall = -1;
    EXPECT_EQ(s.Scalar("SELECT 'in step'"), "in step");
  }
}

// ---- server texts

TEST(PgLimitsTest, ServerTextsLongerThanTheBoundAreCutAtACharacter) {
  // An error whose message is 1.5 million two-byte characters (3 MB) and
  // whose detail is short: the message keeps its first MiB (no character
  // cut in two) and "...", the detail is whole.
  std::string longText;
  for (int i = 0; i < 1500000; i++) longText += "\xc3\xa9";
  TBytes error = Msg('E', Cat({Z("SERROR"), Z("VERROR"), Z("C22000"), Z("M" + longText), Z("Dthe detail"), TBytes{0}}));
  TPgPeer peer({});
  TPgSession s;
  s.Connect("127.0.0.1", peer.Port(), "lee", "", smDisable, "db");
  TPgSQLStatement st;
  try {
    s.P->SendQuery(&st, "raw:" + Hex(Cat({error, Ready()})), true);
    ADD_FAILURE();
  } catch (const EPgError& e) {
    const std::string& m = e.GetMessage();
    EXPECT_EQ(m.size(), static_cast<size_t>(TPgSQLProtocol::MaxServerText) + 3);
    EXPECT_EQ(m.substr(m.size() - 5), "\xc3\xa9...");
    EXPECT_EQ(e.GetDetailMsg(), "the detail");
    EXPECT_EQ(e.GetCode(), "22000");
  }
  s.P->ReleaseStatement(&st);
  EXPECT_FALSE(s.P->IsBroken());
  EXPECT_EQ(s.Scalar("SELECT VERSION()").rfind("PostgreSQL 9.6.24", 0), 0u);
  s.P->Terminate();
}

// ---- run-time parameters

TEST(PgLimitsTest, RunTimeParametersAreOneEntryPerNameWithTheLastValue) {
  TPgPeer peer({"--param", "lx_one=1", "--param", "LX_ONE=2", "--param", "lx_two=a", "--param", "Lx_One=3"});
  TPgSession s;
  s.Connect("127.0.0.1", peer.Port(), "lee", "", smDisable, "db");
  EXPECT_EQ(s.P->GetParameterValue("lx_one"), "3");
  EXPECT_EQ(s.P->GetParameterValue("LX_TWO"), "a");
  EXPECT_EQ(s.P->GetParameterValue("datestyle"), "ISO, MDY");
  EXPECT_EQ(s.P->GetParameterValue("missing"), "");
  int ones = 0;
  for (const auto& p : s.P->GetServerParameters())
    if (p.first == "lx_one") ones++;
  EXPECT_EQ(ones, 1);  // under the name of its first report
  s.P->Terminate();
}

// ---- start-up values

TEST(PgLimitsTest, StartUpValuesWithANulAreRefusedBeforeAnythingIsSent) {
  struct {
    const char* Name;
    std::string Database, User, Password;
  } cases[] = {
      {"database", std::string("db\0user\0evil", 12), "u", ""},
      {"user", "db", std::string("u\0options\0-c x=y", 17), ""},
      {"password", "db", "u", std::string("pw\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPgSession s;
    s.P->SetTransportOptions(smDisable, nullptr, nullptr, &s.Proxy, &s.SSL);
    // Nothing listens there: a connect attempt would raise EPgError.
    EXPECT_THROW(s.P->Connect("127.0.0.1", lxtest::UnusedPort(), 5, c.Database, c.User, c.Password, "", ivIPv4),
                 ELxUsageError);
  }
}

}  // namespace
