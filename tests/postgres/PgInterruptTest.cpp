// The protocol engine on a thread whose waits run a wait check
// (platform/WaitCheck.h), as the Python module's main thread does while it
// waits for the server: an interruption sends the cancel request and the
// statement's answer is read to its end; a second one before the server
// answered, or one during the start-up, ends the link.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "PgPeer.h"
#include "postgres/PgSQLProtocol.h"
#include "support/PgSession.h"
#include "support/ScriptedPeer.h"
#include "support/TestServers.h"
#include "support/WaitChecks.h"

using lxtest::TPgPeer;
using lxtest::TTestWaitCheck;
using std::chrono::milliseconds;

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

TEST(PgInterrupt, AnInterruptedStatementIsCancelledAndTheSessionGoesOn) {
  LX_SERVERS(servers);
  lxtest::TPgEngineSession<TPgSQLProtocol30> s(servers);
  const auto start = Clock::now();
  {
    TTestWaitCheck check({milliseconds(300)});
    auto scope = check.Install();
    try {
      s.Exec("SELECT pg_sleep(10)");
      FAIL() << "the statement ran to its end";
    } catch (const EPgError& e) {
      EXPECT_EQ(e.GetCode(), "57014") << e.GetMessage();
      EXPECT_EQ(e.GetMessage(), "canceling statement due to user request");
    }
    EXPECT_EQ(check.Interruptions(), 1);
  }
  EXPECT_LE(MsSince(start), 5000);
  // The answer was read to its end: the session serves the next statement.
  EXPECT_FALSE(s.P->IsBroken());
  EXPECT_EQ(s.P->GetState(), pstReady);
  EXPECT_EQ(s.Scalar("SELECT 1"), "1");
  // And a later interruption sends a cancel request again.
  TTestWaitCheck again({milliseconds(200)});
  auto scope = again.Install();
  EXPECT_THROW(s.Exec("SELECT pg_sleep(10)"), EPgError);
  EXPECT_EQ(s.Scalar("SELECT 2"), "2");
}

TEST(PgInterrupt, ASecondInterruptionBeforeTheServerAnsweredEndsTheLink) {
  // A statement the peer never answers; its cancel request waits unread in
  // the peer's listen queue.
  TPgPeer peer({});
  lxtest::TPgEngineSession<TPgSQLProtocol30> s;
  s.Connect("127.0.0.1", peer.Port(), "u", "");
  TTestWaitCheck check({milliseconds(300), milliseconds(600)});
  auto scope = check.Install();
  const auto start = Clock::now();
  try {
    s.Exec("raw:");
    FAIL() << "the statement ended";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetMessage(), "The wait for the server was interrupted");
    EXPECT_TRUE(e.IsFatal());
  }
  EXPECT_EQ(check.Interruptions(), 2);
  EXPECT_GE(MsSince(start), 500);
  EXPECT_LE(MsSince(start), 3000);
  EXPECT_TRUE(s.P->IsBroken());
}

TEST(PgInterrupt, AnInterruptionDuringTheStartUpEndsIt) {
  lxtest::TMuteServer mute;
  lxtest::TPgEngineSession<TPgSQLProtocol30> s;
  TTestWaitCheck check({milliseconds(300)});
  auto scope = check.Install();
  const auto start = Clock::now();
  // No time-out of its own: only the interruption ends the wait.
  EXPECT_THROW(s.Connect("127.0.0.1", mute.Port(), "u", "p", smDisable, "d", "", 0), EPgError);
  EXPECT_LE(MsSince(start), 3000);
  EXPECT_EQ(check.Interruptions(), 1);
}

TEST(PgInterrupt, AnInterruptionEndsATlsHandshakeThatTheServerLeavesHanging) {
  // The server accepts the TLS request and then says nothing.
  lxtest::TScriptedPeer peer({lxtest::Expect(8), lxtest::Send(lxtest::Bytes("S")), lxtest::Hold()});
  lxtest::TPgEngineSession<TPgSQLProtocol30> s;
  const auto start = Clock::now();
  {
    TTestWaitCheck check({milliseconds(300)});
    auto scope = check.Install();
    try {
      s.Connect("127.0.0.1", peer.Port(), "u", "p", smRequire, "d", "", 0);
      FAIL() << "connected";
    } catch (const EPgError& e) {
      EXPECT_NE(e.GetMessage().find("Interrupted system call"), std::string::npos) << e.GetMessage();
      EXPECT_TRUE(e.IsFatal());
    }
    EXPECT_EQ(check.Interruptions(), 1);
  }
  EXPECT_LE(MsSince(start), 3000);
  peer.Release();
}

}  // namespace
