// The protocol engine against the real PostgreSQL 15 servers of
// tests/support: every login method, server errors and notices, LISTEN and
// NOTIFY, the cancel request, the TLS modes, and links that a relay delays
// or cuts in the middle of an exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "postgres/PgSQLProtocol.h"
#include "support/PgSession.h"
#include "support/TestServers.h"
#include "support/Relay.h"

using lxtest::TRelay;
using lxtest::TTestServers;

namespace {

// An engine with the options it links to.
struct TSession : lxtest::TPgEngineSession<TPgSQLProtocol> {
  // v20 is passed straight to NewPgProtocol; the tests here leave it at false, and P30() in the
  // login test relies on that default.
  explicit TSession(bool v20 = false) : TPgEngineSession(lxtest::NewPgProtocol(v20)) {}

  // The first column of the first row, which the query must give.
  std::string Scalar(const std::string& sql) {
    TPgSQLResultSet rs(P.get());
    rs.Open(sql);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning a string cannot do. The run goes on after a failure, so the next line has to
    // handle zero rows itself and gives an empty string.
    EXPECT_GE(rs.GetRowCount(), 1) << sql;
    return rs.GetRowCount() ? rs.GetValue(0, 0) : std::string();
  }
};

// Polls until done() holds or timeoutMs pass; done() at the end.
template <typename TDone>
bool WaitUntil(TDone done, int timeoutMs = 20000) {
  // The steady clock keeps the deadline right when the system time is changed during a test.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // One last call of done() after the deadline, so that a condition that came true during the
    // final sleep still counts. The limit is tested only between calls: a done() that blocks makes
    // the wait longer than timeoutMs.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The key is the middle part of a setting's name: "TRUST" reads LX_PG_ROLES_TRUST_NAME here and
// LX_PG_ROLES_TRUST_PASSWORD in Password().
std::string Role(const TTestServers& s, const std::string& key) {
  return s.Value("LX_PG_ROLES_" + key + "_NAME");
}
std::string Password(const TTestServers& s, const std::string& key) {
  return s.Value("LX_PG_ROLES_" + key + "_PASSWORD");
}

// One row of the login table. The rows are filled by position, so the order of the fields matters:
// swapping the two neighbouring bools would still compile and test something else.
struct TLoginCase {
  const char* Name;
  const char* Role;  // key of the role
  TSSLMode Mode;
  bool Ecdsa;            // the ECDSA P-384 cluster
  bool ClientCert;       // present the client certificate
  const char* Mechanism; // SASL mechanism expected ("" for none)
};

// Each row logs in with a session of its own, then compares what the engine believes (state,
// version, mechanism, process id) with what the server says about the same connection.
TEST(PgSessionTest, EveryLoginMethodReachesReadyForQuery) {
  LX_SERVERS(servers);
  const TLoginCase cases[] = {
      {"trust", "TRUST", smDisable, false, false, ""},
      {"password", "PASSWORD", smDisable, false, false, ""},
      {"md5", "MD5", smDisable, false, false, ""},
      {"scram", "SCRAM", smDisable, false, false, "SCRAM-SHA-256"},
      {"scram_plus_rsa", "SCRAM", smRequire, false, false, "SCRAM-SHA-256-PLUS"},
      {"scram_plus_ecdsa_p384", "SCRAM", smRequire, true, false, "SCRAM-SHA-256-PLUS"},
      {"scram_plus_prefer", "SCRAM", smPrefer, false, false, "SCRAM-SHA-256-PLUS"},
      {"md5_over_tls", "MD5", smRequire, true, false, ""},
      {"cert", "CERT", smRequire, false, true, ""},
      {"scram_verify_full", "SCRAM", smVerifyFull, false, false, "SCRAM-SHA-256-PLUS"},
  };
  // The row's name goes into each failure message through SCOPED_TRACE, which is the only way to
  // tell the rows apart in the output.
  for (const TLoginCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSession s;
    if (c.ClientCert) {
      s.SSL.SetCert(servers.Value("LX_PG_SSL_CLIENT_CERT"));
      s.SSL.SetKey(servers.Value("LX_PG_SSL_CLIENT_KEY"));
    }
    // Only the verifying row gets a CA. The smRequire and smPrefer rows log in without one, which
    // shows that those modes do not depend on it.
    if (c.Mode == smVerifyFull) s.SSL.SetCA(servers.Value("LX_PG_SSL_CA"));
    // SCRAM-SHA-256-PLUS ties the login to a hash of the server's certificate, and the hash
    // function follows the certificate's signature algorithm. Hence the same role is tried against
    // two clusters with different certificates.
    int port = c.Ecdsa ? servers.PgEcdsaPort() : servers.PgPort();
    try {
      s.Connect(servers.PgHost(), port, Role(servers, c.Role), Password(servers, c.Role), c.Mode);
    } catch (const Exception& e) {
      // A failed row is recorded and skipped, so the checks below never run on an engine without a
      // login and the remaining rows still get their turn.
      ADD_FAILURE() << e.ClassName() << ": " << e.GetMessage();
      continue;
    }
    EXPECT_EQ(s.P->GetState(), pstReady);
    // 'I' is the status byte of ReadyForQuery for a session outside a transaction.
    EXPECT_EQ(s.P30()->GetTransactionStatus(), 'I');
    EXPECT_EQ(s.P->GetMajorVersion(), 15);
    // rfind with start position 0 is a prefix test: "15.4" gives 0, while a "15." further into the
    // text gives npos.
    EXPECT_EQ(s.P->GetServerVersion().rfind("15.", 0), 0u) << s.P->GetServerVersion();
    EXPECT_NE(s.P->GetServerVersionFull().find("PostgreSQL"), std::string::npos);
    EXPECT_NE(s.P->GetBackendProcessID(), 0);
    EXPECT_EQ(s.P->GetParameterValue("SERVER_VERSION").rfind("15.", 0), 0u);  // names without case
    // The mechanism tells whether channel binding was used: the same SCRAM role gives the plain
    // name in clear and the PLUS name over TLS. Logins without SASL leave it empty.
    EXPECT_EQ(s.P->GetAuthMechanism(), c.Mechanism);
    EXPECT_EQ(s.Scalar("SELECT current_user"), Role(servers, c.Role));
    // smPrefer counts as TLS here because these servers offer it; the fallback to clear is tested
    // through the relay further down.
    bool tls = c.Mode != smDisable;
    EXPECT_EQ(s.Scalar("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), tls ? "t" : "f");
    EXPECT_EQ(std::to_string(s.P->GetBackendProcessID()), s.Scalar("SELECT pg_backend_pid()"));
    s.P->Terminate();
    // Terminate must also let go of the transport, not just say goodbye to the server.
    EXPECT_EQ(s.P->GetNet()->GetVio(), nullptr);
  }
}

// Only roles whose login really checks a password are used; a trust or cert login would succeed
// with "wrong". Both modes are run so that SCRAM is refused with and without channel binding.
TEST(PgSessionTest, WrongPasswordRaisesTheServerError) {
  LX_SERVERS(servers);
  for (const char* role : {"PASSWORD", "MD5", "SCRAM"}) {
    for (TSSLMode mode : {smDisable, smRequire}) {
      SCOPED_TRACE(std::string(role) + (mode == smRequire ? " over TLS" : ""));
      TSession s;
      try {
        s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, role), "wrong", mode);
        ADD_FAILURE() << "logged in";
      } catch (const EPgError& e) {
        // 28P01 is the SQLSTATE for an invalid password.
        EXPECT_EQ(e.GetCode(), "28P01");
        EXPECT_EQ(e.GetSeverity(), esFatal);
        EXPECT_EQ(e.GetErrorCode(), 0);  // not all digits
        EXPECT_NE(e.GetMessage().find(Role(servers, role)), std::string::npos) << e.GetMessage();
        // File, line and routine are places in the server's own source, sent as fields of the
        // error message. They show that the whole error was parsed, not only its text.
        EXPECT_FALSE(e.GetFileName().empty());
        EXPECT_GT(e.GetLineNumber(), 0);
        EXPECT_FALSE(e.GetProcedureName().empty());
      }
      // The server closes the connection after a FATAL error, so the engine has to count the link
      // as broken and refuse a later Sync.
      EXPECT_TRUE(s.P->IsBroken());
      EXPECT_THROW(s.P->Sync(true), EPgError);
    }
  }
}

TEST(PgSessionTest, UnknownDatabaseAndRoleAreFatal) {
  LX_SERVERS(servers);
  TSession s;
  try {
    // The trust role needs no password, so the database name is the one thing that can fail: 3D000
    // is the SQLSTATE for an unknown database.
    s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "", smDisable, "no_such_db");
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "3D000");
    EXPECT_EQ(e.GetSeverity(), esFatal);
  }
}

TEST(PgSessionTest, SyntaxErrorKeepsTheSessionUsable) {
  LX_SERVERS(servers);
  TSession s;
  s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
  TPgSQLStatement st;
  try {
    s.P->SendQuery(&st, "SELECT 1 FROM WHERE", true);
    ADD_FAILURE() << "no error";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "42601");
    EXPECT_EQ(e.GetSeverity(), esError);
    // Positions count characters from 1: "SELECT 1 FROM " takes 14, so WHERE starts at 15.
    EXPECT_EQ(e.GetPosition(), 15);
    EXPECT_NE(e.GetMessage().find("WHERE"), std::string::npos) << e.GetMessage();
    // A SQLSTATE of digits only is also given as a number, here and for 22012 below.
    EXPECT_EQ(e.GetErrorCode(), 42601);
  }
  // The failed statement is released before the state is checked: the session has to be back at
  // ready for the queries that follow.
  s.P->ReleaseStatement(&st);
  EXPECT_EQ(s.P->GetState(), pstReady);
  EXPECT_FALSE(s.P->IsBroken());
  EXPECT_EQ(s.Scalar("SELECT 40 + 2"), "42");
  // A SQLSTATE with a letter gives error code 0.
  try {
    s.Scalar("SELECT * FROM no_such_table");
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "42P01");
    EXPECT_EQ(e.GetErrorCode(), 0);
    EXPECT_EQ(e.GetPosition(), 15);
  }
  try {
    s.Scalar("SELECT 1/0");
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "22012");
    EXPECT_EQ(e.GetErrorCode(), 22012);
  }
  EXPECT_EQ(s.Scalar("SELECT 'again'"), "again");
  EXPECT_NO_THROW(s.P->Sync(true));
  // An empty query.
  TPgSQLStatement empty;
  try {
    s.P->SendQuery(&empty, "", true);
    ADD_FAILURE();
  } catch (const EPgError& e) {
    // PostgreSQL does not treat an empty query as an error, so this one is the engine's own,
    // recognised by its message and not by a SQLSTATE.
    EXPECT_EQ(e.GetMessage(), SPgNoSQLStatement);
  }
  s.P->ReleaseStatement(&empty);
  EXPECT_EQ(s.P->GetState(), pstReady);
}

TEST(PgSessionTest, CommandTagsCountRows) {
  LX_SERVERS(servers);
  TSession s;
  s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
  TPgSQLStatement st;
  s.P->SendQuery(&st, "CREATE TEMP TABLE t(a int)", true);
  // The server's tag is "CREATE TABLE"; the engine keeps the first word.
  EXPECT_EQ(st.CommandTag, "CREATE");
  EXPECT_EQ(st.RowsAffected, 0);
  // Counts of several statements of one query add up.
  s.P->SendQuery(&st, "INSERT INTO t SELECT generate_series(1, 5); UPDATE t SET a = a + 1 WHERE a > 2", true);
  EXPECT_EQ(st.CommandTag, "UPDATE");
  // Five rows are inserted, then the values 3, 4 and 5 are updated: 5 + 3 = 8. The tag is that of
  // the last statement.
  EXPECT_EQ(st.RowsAffected, 8);
  // Counts add up, so the old 8 is cleared to make sure that the 1 below comes from this INSERT
  // alone.
  st.RowsAffected = 0;
  s.P->SendQuery(&st, "INSERT INTO t VALUES (1)", true);
  EXPECT_EQ(st.CommandTag, "INSERT");
  // The server's tag reads "INSERT 0 1": first an OID, which is 0 for ordinary tables, then the
  // row count.
  EXPECT_EQ(st.LastOID, 0);
  EXPECT_EQ(st.RowsAffected, 1);
  s.P->ReleaseStatement(&st);
}

// Records notices in two shapes: Calls keeps one list per callback, which shows how notices were
// grouped, while Severities and Codes run on across calls. The event carries a plain function and
// a data pointer, so On is static and finds its log through data.
struct TNoticeLog {
  std::vector<std::vector<std::string>> Calls;  // messages per call
  std::vector<TPgSeverity> Severities;
  std::vector<std::string> Codes;
  static void On(void* data, TPgErrors* notices) {
    auto* self = static_cast<TNoticeLog*>(data);
    std::vector<std::string> msgs;
    for (int32_t i = 0; i < notices->Count(); i++) {
      msgs.push_back(notices->GetItem(i)->GetMessage());
      self->Severities.push_back(notices->GetItem(i)->GetSeverity());
      self->Codes.push_back(notices->GetItem(i)->GetCode());
    }
    self->Calls.push_back(msgs);
  }
};

TEST(PgSessionTest, NoticesArrive) {
  LX_SERVERS(servers);
  for (bool immediately : {false, true}) {
    SCOPED_TRACE(immediately ? "immediately" : "after the loop");
    TSession s;
    TNoticeLog log;
    // Set before Connect, so a notice sent during the login would be logged too and upset the
    // counts below.
    s.P->OnNotice = TPgNoticeEvent{&log, &TNoticeLog::On};
    s.P->SetDeliverNoticesImmediately(immediately);
    s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
    TPgSQLStatement st;
    try {
      // The block gives two notices and then an error, so one reply holds everything whose order
      // is under test.
      s.P->SendQuery(&st,
                     "DO $$BEGIN RAISE NOTICE 'first %', 1; RAISE WARNING 'second'; "
                     "RAISE EXCEPTION 'third' USING ERRCODE = 'P0001', HINT = 'a hint'; END$$",
                     true);
      ADD_FAILURE();
    } catch (const EPgError& e) {
      EXPECT_EQ(e.GetMessage(), "third");
      EXPECT_EQ(e.GetCode(), "P0001");
      EXPECT_EQ(e.GetHint(), "a hint");
      // The call stack comes from the server's context field, which names the PL/pgSQL block that
      // raised the error.
      EXPECT_NE(e.GetCallStack().find("PL/pgSQL"), std::string::npos) << e.GetCallStack();
      // Notices came before the error was raised.
      ASSERT_FALSE(log.Calls.empty());
    }
    s.P->ReleaseStatement(&st);
    // Immediate delivery makes one call per notice; otherwise both arrive together in a single
    // call. The ASSERTs guard the indexing that follows them.
    if (immediately) {
      ASSERT_EQ(log.Calls.size(), 2u);
      EXPECT_EQ(log.Calls[0], std::vector<std::string>{"first 1"});
      EXPECT_EQ(log.Calls[1], std::vector<std::string>{"second"});
    } else {
      ASSERT_EQ(log.Calls.size(), 1u);
      EXPECT_EQ(log.Calls[0], (std::vector<std::string>{"first 1", "second"}));
    }
    // These lists do not show the grouping, so they are the same in both modes. The exception is
    // absent: it is raised, not delivered as a notice.
    EXPECT_EQ(log.Severities, (std::vector<TPgSeverity>{esNotice, esWarning}));
    EXPECT_EQ(log.Codes, (std::vector<std::string>{"00000", "01000"}));
    EXPECT_EQ(s.Scalar("SELECT 1"), "1");
  }
}

TEST(PgSessionTest, NotificationFromAnotherSession) {
  LX_SERVERS(servers);
  TSession a, b;
  struct TLog {
    std::vector<std::string> Items;
    static void On(void* data, const std::string& channel, int32_t pid, const std::string& payload) {
      static_cast<TLog*>(data)->Items.push_back(channel + "|" + std::to_string(pid) + "|" + payload);
    }
  } log;
  a.P->OnNotification = TPgNotificationEvent{&log, &TLog::On};
  a.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
  b.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
  TPgSQLStatement st;
  a.P->SendQuery(&st, "LISTEN lx_channel", true);
  // The LISTEN is complete before the other session notifies; PostgreSQL does not deliver a
  // notification to a session that started listening later.
  a.P->ReleaseStatement(&st);
  b.P->SendQuery(&st, "NOTIFY lx_channel, 'caf\xc3\xa9 payload'", true);
  b.P->ReleaseStatement(&st);
  // Delivered with the next exchange of the listening session.
  a.P->Sync(true);
  ASSERT_EQ(log.Items.size(), 1u);
  // The process id is that of the sender, b, not of the listener. The two bytes of the accented
  // letter must come through unchanged.
  EXPECT_EQ(log.Items[0], "lx_channel|" + std::to_string(b.P->GetBackendProcessID()) + "|caf\xc3\xa9 payload");
}

// The runner thread blocks inside SendQuery while the main thread cancels on the same engine. A
// second session watches the server, since the first is busy with its statement.
TEST(PgSessionTest, CancelRequestEndsARunningStatement) {
  LX_SERVERS(servers);
  for (TSSLMode mode : {smDisable, smRequire}) {
    SCOPED_TRACE(mode == smRequire ? "TLS" : "plain");
    TSession s, watcher;
    s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "", mode);
    watcher.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
    // Written by the runner and read only after join(), which orders the two accesses without a
    // lock.
    std::string code;
    auto begin = std::chrono::steady_clock::now();
    std::thread runner([&] {
      TPgSQLStatement st;
      try {
        s.P->SendQuery(&st, "SELECT pg_sleep(60)", true);
      } catch (const EPgError& e) {
        code = e.GetCode();
      }
      s.P->ReleaseStatement(&st);
    });
    // The cancel is sent once the server runs the statement.
    const std::string running = "SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                                std::to_string(s.P->GetBackendProcessID()) +
                                " AND state = 'active' AND query = 'SELECT pg_sleep(60)'";
    // The wait matters because PostgreSQL ignores a cancel that arrives while no statement runs,
    // and the sleep would then last its full minute. EXPECT and not ASSERT: returning here would
    // destroy a joinable thread, which ends the program.
    EXPECT_TRUE(WaitUntil([&] { return watcher.Scalar(running) == "1"; }));
    s.P->CancelRequest();
    runner.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // 57014 is the SQLSTATE of a cancelled query. Only the statement ends; the query below shows
    // that the session lives on.
    EXPECT_EQ(code, "57014");
    EXPECT_LT(seconds, 30.0);  // far from the minute of the statement
    EXPECT_EQ(s.Scalar("SELECT 'after'"), "after");
  }
}

TEST(PgSessionTest, SslModesAgainstAServerWithoutTls) {
  LX_SERVERS(servers);
  TRelay relay(servers.PgHost(), servers.PgPort());
  relay.SetRefuseSSL(true);
  // These three modes accept a connection in clear, so the refusal of TLS must not stop them.
  for (TSSLMode mode : {smPrefer, smAllow, smDisable}) {
    TSession s;
    s.Connect("127.0.0.1", relay.Port(), Role(servers, "TRUST"), "", mode);
    EXPECT_EQ(s.Scalar("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "f");
  }
  for (TSSLMode mode : {smRequire, smVerifyCA, smVerifyFull}) {
    TSession s;
    // The CA is given so that a missing one cannot be the cause; the refusal of TLS is what must
    // fail the connection.
    s.SSL.SetCA(servers.Value("LX_PG_SSL_CA"));
    try {
      s.Connect("127.0.0.1", relay.Port(), Role(servers, "TRUST"), "", mode);
      ADD_FAILURE() << "connected in clear";
    } catch (const EPgError& e) {
      EXPECT_EQ(e.GetMessage(), SPgSSLNotAllowed);
      EXPECT_EQ(e.GetSeverity(), esFatal);
    }
  }
}

TEST(PgSessionTest, AllowRetriesWithTlsAfterAFatalRefusal) {
  LX_SERVERS(servers);
  // The cert role is admitted over TLS only: allow first tries in clear.
  TSession s;
  // Certificate and key have to be set before Connect, because both attempts, in clear and then
  // over TLS, happen inside that one call.
  s.SSL.SetCert(servers.Value("LX_PG_SSL_CLIENT_CERT"));
  s.SSL.SetKey(servers.Value("LX_PG_SSL_CLIENT_KEY"));
  s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "CERT"), "", smAllow);
  EXPECT_EQ(s.Scalar("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "t");
}

TEST(PgSessionTest, VerifyFullChecksTheCertificate) {
  LX_SERVERS(servers);
  TSession s;  // no CA: the system's store does not know the test CA
  EXPECT_THROW(s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "", smVerifyFull),
               EPgError);
  TSession named;
  // With the right CA the chain verifies, which leaves the wrong host name as the reason for the
  // refusal.
  named.SSL.SetCA(servers.Value("LX_PG_SSL_CA"));
  named.SSL.SetServerName("not-this-host.example");
  EXPECT_THROW(named.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "", smVerifyFull),
               EPgError);
}

TEST(PgSessionTest, ApplicationNameAndServerParameters) {
  LX_SERVERS(servers);
  TSession s;
  s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "", smDisable, "lx_utf8", "lx test app");
  EXPECT_EQ(s.Scalar("SHOW application_name"), "lx test app");
  // SHOW asks the server, whereas GetParameterValue reads what the server reported to the engine
  // by itself. Both must agree.
  EXPECT_EQ(s.P->GetParameterValue("application_name"), "lx test app");
  EXPECT_EQ(s.P->GetParameterValue("client_encoding"), "UTF8");
  EXPECT_EQ(s.P->GetParameterValue("integer_datetimes"), "on");
  TPgSQLStatement st;
  s.P->SendQuery(&st, "SET DateStyle = 'SQL, DMY'", true);
  s.P->ReleaseStatement(&st);
  // The server reports the changed setting after SET, and the engine's stored value must follow.
  // The server calls it DateStyle; the lookup ignores case.
  EXPECT_EQ(s.P->GetParameterValue("datestyle"), "SQL, DMY");
}

TEST(PgSessionTest, ClientEncodingIsStrict) {
  LX_SERVERS(servers);
  TSession s;
  s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "", smDisable, "lx_latin1");
  EXPECT_EQ(s.P->GetParameterValue("client_encoding"), "LATIN1");
  // From here on text is converted between the caller's UTF-8 and the LATIN1 of this session.
  s.P->SetEncoding(Encoding::GetEncoding(CharsetToCodePage("LATIN1")));
  EXPECT_EQ(s.Scalar("SELECT 'caf\xc3\xa9'"), "caf\xc3\xa9");
  // The round trip above would also pass if UTF-8 bytes went through unconverted. The length tells
  // the cases apart: LATIN1 sends the accented letter as one byte, giving 4, while raw UTF-8 would
  // count as 5.
  EXPECT_EQ(s.Scalar("SELECT length('caf\xc3\xa9')"), "4");
  // The euro sign is not in LATIN1: refused before anything is sent.
  TPgSQLStatement st;
  EXPECT_ANY_THROW(s.P->SendQuery(&st, "SELECT '\xe2\x82\xac'", true));
  s.P->ReleaseStatement(&st);
  EXPECT_FALSE(s.P->IsBroken());
  // A query that was partly sent would leave the two sides out of step, and this one would then
  // fail or get a wrong answer.
  EXPECT_EQ(s.Scalar("SELECT 'still in step'"), "still in step");
}

TEST(PgSessionTest, TimeOutInTheMiddleBreaksTheLink) {
  LX_SERVERS(servers);
  TRelay relay(servers.PgHost(), servers.PgPort());
  TSession s;
  s.Connect("127.0.0.1", relay.Port(), Role(servers, "TRUST"), "");
  // The limit of one second lies well below the delay of 2500 ms. Both are set after Connect, so
  // the login runs at normal speed.
  s.P->SetTimeout(1);
  relay.SetDelayMs(2500);
  TPgSQLStatement st;
  // Taken before the query is sent, so that any growth later means that the late reply has reached
  // the relay.
  int64_t before = relay.ServerBytes();
  try {
    s.P->SendQuery(&st, "SELECT 'first'", true);
    ADD_FAILURE() << "no time-out";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetSeverity(), esFatal);
    EXPECT_NE(e.GetMessage().find("timed out"), std::string::npos) << e.GetMessage();
  }
  s.P->ReleaseStatement(&st);
  EXPECT_TRUE(s.P->IsBroken());
  relay.SetDelayMs(0);
  // Wait until the late reply has arrived: the next statement must not read
  // it as its own.
  EXPECT_TRUE(WaitUntil([&] { return relay.ServerBytes() > before; }));
  try {
    s.Scalar("SELECT 'second'");
    ADD_FAILURE() << "read on a broken link";
  } catch (const EPgError& e) {
    // The text of the error matters: the statement must be refused because the link is broken, and
    // must not return 'first' from the late reply.
    EXPECT_NE(e.GetMessage().find("broken"), std::string::npos) << e.GetMessage();
  }
  // The liveness check never reports it valid.
  EXPECT_THROW(s.P->Sync(true), EPgError);
  s.P->Terminate();
}

TEST(PgSessionTest, CutInTheMiddleOfAReply) {
  LX_SERVERS(servers);
  // Cut after 1, 5 and 30 bytes of the reply: inside the type, the length
  // and the body of a message.
  for (int64_t cutAt : {1, 5, 30}) {
    SCOPED_TRACE(cutAt);
    TRelay relay(servers.PgHost(), servers.PgPort());
    TSession s;
    s.Connect("127.0.0.1", relay.Port(), Role(servers, "TRUST"), "");
    // Set after the login, so the cut falls into the reply to the next query. The value of 200
    // characters makes that reply longer than the largest cut.
    relay.CutAfterServerBytes(cutAt);
    EXPECT_THROW(s.Scalar("SELECT repeat('x', 200)"), EPgError);
    EXPECT_TRUE(s.P->IsBroken());
    // Once broken, the engine has to refuse further work with an error instead of waiting for a
    // server that is gone.
    EXPECT_THROW(s.Scalar("SELECT 1"), EPgError);
    EXPECT_THROW(s.P->Sync(true), EPgError);
  }
  // Cut while idle: the next round trip fails and reports it.
  TRelay relay(servers.PgHost(), servers.PgPort());
  TSession s;
  s.Connect("127.0.0.1", relay.Port(), Role(servers, "TRUST"), "");
  relay.Cut();
  // The closed link reads as data (its end) once the relay has cut it.
  EXPECT_TRUE(s.P->GetNet()->GetVio()->WaitForData(20000));
  EXPECT_THROW(s.P->Sync(true), EPgError);
  // An idle engine learns of the cut only by using the link, so this is checked after the failed
  // Sync.
  EXPECT_TRUE(s.P->IsBroken());
}

TEST(PgSessionTest, ConnectFailures) {
  LX_SERVERS(servers);
  TSession s;
  // Nothing listens there.
  uint16_t unused;
  {
    // The relay serves only to obtain a free port. It ends with the block, which leaves the port
    // without a listener, and its target port 1 plays no part because no client connects.
    TRelay probe(servers.PgHost(), 1);
    unused = probe.Port();
  }
  try {
    s.Connect("127.0.0.1", unused, Role(servers, "TRUST"), "");
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetSeverity(), esFatal);
    // No server answered, so the code cannot stem from a SQLSTATE; it has to tell the cause of the
    // failed connect.
    EXPECT_NE(e.GetErrorCode(), 0);
  }
  // A failed connect must leave no half-open transport, or the same engine could not connect again
  // below.
  EXPECT_EQ(s.P->GetNet()->GetVio(), nullptr);
  EXPECT_THROW(s.P->Sync(true), EPgError);
  // The same engine connects afterwards.
  s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
  EXPECT_EQ(s.Scalar("SELECT 7"), "7");
}

// ---- a statement left with rows on the wire

struct TRowCount {
  // The callback runs once per field, so counting field 0 alone counts rows, however many columns
  // there are.
  int32_t Rows = 0;
  static void On(void* data, TPgBufferProvider*, int32_t, int32_t field, int32_t, void*) {
    if (field == 0) static_cast<TRowCount*>(data)->Rows++;
  }
};

TEST(PgSessionTest, AStatementLeftWithRowsDoesNotDesynchroniseTheSession) {
  LX_SERVERS(servers);
  // Both ways to leave a statement: released and destroyed, after which the engine must not touch
  // it, or still open when the next query starts.
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "left open");
    TSession s;
    s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
    // Five seconds, above the limit of 4.0 checked below: waiting once for data that never comes
    // would show up as a failure.
    s.P->SetTimeout(5);
    auto st = std::make_unique<TPgSQLStatement>();
    s.P->SendQuery(st.get(), "SELECT generate_series(1, 5); SELECT 'second statement'", true);
    TRowCount count;
    // Two of five rows are taken. Three rows, the second statement's result and the closing
    // ReadyForQuery are still to be read, and the next query has to clear them away first.
    EXPECT_EQ(s.P->FetchRows(st.get(), 2, 0, nullptr, TPgRowCallback{&count, &TRowCount::On}), 2);
    if (release) {
      s.P->ReleaseStatement(st.get());
      st.reset();
    }
    auto begin = std::chrono::steady_clock::now();
    TPgSQLResultSet rs(s.P.get());
    rs.Open("SELECT 'new'");
    ASSERT_EQ(rs.GetRowCount(), 1);
    EXPECT_EQ(rs.GetValue(0, 0), "new");
    EXPECT_EQ(s.Scalar("SELECT 'next'"), "next");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(seconds, 4.0);  // no receive time-out waited out
    EXPECT_FALSE(s.P->IsBroken());
    EXPECT_EQ(s.P->GetState(), pstReady);
    // Only the variant left open still holds a statement. Its remaining rows were dropped for the
    // new query, so it must report its end and not offer rows that no longer exist.
    if (st) {
      EXPECT_TRUE(st->Eof);
      s.P->ReleaseStatement(st.get());
    }
  }
}

TEST(PgSessionTest, TransactionStatusFollowsReadyForQuery) {
  LX_SERVERS(servers);
  TSession s;
  s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
  // Runs one query and gives the status after it. Errors are swallowed on purpose: the failing
  // division is a step of the test, and the status it leaves is what counts.
  auto run = [&](const std::string& sql) {
    TPgSQLStatement st;
    try {
      s.P->SendQuery(&st, sql, true);
    } catch (const EPgError&) {
    }
    s.P->ReleaseStatement(&st);
    return s.P->GetTransactionStatus();
  };
  EXPECT_EQ(s.P->GetTransactionStatus(), tsIdle);
  EXPECT_EQ(run("BEGIN"), tsInTransaction);
  // An error inside a transaction does not end it: the server reports it as failed until the
  // ROLLBACK.
  EXPECT_EQ(run("SELECT 1/0"), tsFailed);
  EXPECT_EQ(run("ROLLBACK"), tsIdle);
  EXPECT_EQ(run("START TRANSACTION; SAVEPOINT a"), tsInTransaction);
  EXPECT_EQ(run("COMMIT"), tsIdle);
}

TEST(PgSessionTest, LargeValuesLeaveNoLargeBuffersBehind) {
  LX_SERVERS(servers);
  TSession s;
  s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, "TRUST"), "");
  // An allowance of four kept buffers: far below the 20 million bytes moved here, yet not tied to
  // the exact size the engine keeps.
  const size_t modest = 4 * TPgSQLNet::KeptBufferSize;
  // A large value read and a large text sent.
  EXPECT_EQ(s.Scalar("SELECT repeat('x', 20000000)").size(), 20000000u);
  EXPECT_LT(s.P->GetNet()->GetBufferCapacity(), modest);
  // The large text travels in the query and the answer is a short number, so this tests the
  // sending side, as the query above tests the receiving side.
  EXPECT_EQ(s.Scalar("SELECT length('" + std::string(20000000, 'y') + "')"), "20000000");
  EXPECT_LT(s.P->GetNet()->GetBufferCapacity(), modest);
  // Through the row stream.
  TPgSQLStatement st;
  s.P->SendQuery(&st, "SELECT repeat('z', 20000000)", true);
  // The stream is reset, told how to treat text and started on the reader before the first fetch.
  st.ReadStream->Reset(s.P.get());
  st.ReadStream->SetUseUnicode(true);
  s.P->GetReader()->Start(st.ReadStream.get());
  TRowCount count;
  while (st.ReadStream->FetchRows(s.P.get(), 10, TPgRowCallback{&count, &TRowCount::On}, nullptr) > 0) {
  }
  // The value is spread over many blocks but is still one field of one row.
  EXPECT_EQ(count.Rows, 1);
  // Checked before the release, while the stream still exists: blocks that were read must have
  // been given back, not kept for the whole value.
  EXPECT_LE(static_cast<size_t>(st.ReadStream->GetBlockCount()), TPgSQLReadStream::MaxSpareBlocks + 2);
  s.P->ReleaseStatement(&st);
}

TEST(PgSessionTest, NoPasswordInTheErrorOfAFailedLogin) {
  LX_SERVERS(servers);
  const std::string secret = "Wr0ng-Secret-4711";
  for (const char* role : {"PASSWORD", "MD5", "SCRAM"}) {
    SCOPED_TRACE(role);
    TSession s;
    try {
      // The password is distinctive, so finding it in a message cannot be chance. The role's name
      // may appear there, as the test of wrong passwords expects.
      s.Connect(servers.PgHost(), servers.PgPort(), Role(servers, role), secret);
      ADD_FAILURE() << "logged in";
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetMessage().find(secret), std::string::npos) << e.GetMessage();
      // The first part alone is searched for as well, which also catches a password that was cut
      // short in the message.
      EXPECT_EQ(e.GetMessage().find("Wr0ng"), std::string::npos) << e.GetMessage();
    }
  }
}

}  // namespace
