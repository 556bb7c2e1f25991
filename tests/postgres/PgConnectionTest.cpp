// The PostgreSQL connection and transaction against the real servers of
// tests/support (and the scripted peer where a server of protocol 2.0 is
// needed): connects by property codes and connection strings, the session
// settings, search paths, encodings both ways, isolation levels, commits,
// rollbacks and savepoints, the spare connection, notices and
// notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PgPeer.h"
#include "platform/Unicode.h"
#include "postgres/PgClasses.h"
#include "postgres/PgConnectionString.h"
#include "postgres/PgError.h"
#include "support/TestServers.h"

using lxtest::TPgPeer;
using lxtest::TTestServers;

namespace {

// The settings key is built from the role key: "SCRAM" reads LX_PG_ROLES_SCRAM_NAME here and
// LX_PG_ROLES_SCRAM_PASSWORD in Password. A role used through Make therefore needs both entries in
// the test settings, since Make asks for both.
std::string Role(const TTestServers& s, const std::string& key) { return s.Value("LX_PG_ROLES_" + key + "_NAME"); }
std::string Password(const TTestServers& s, const std::string& key) {
  return s.Value("LX_PG_ROLES_" + key + "_PASSWORD");
}

// A connection set up through property codes (not yet connected).
std::unique_ptr<TPgSQLConnection> Make(const TTestServers& s, const std::string& roleKey = "SCRAM",
                                       const std::string& database = "lx_utf8") {
  // Nothing is opened here, so a test can still change properties, such as prSchema or prPassword,
  // before it calls Connect and have them apply to the login and the session set-up.
  auto c = NewConnection<TPgSQLConnection>();
  c->SetProp(prServer, s.PgHost());
  c->SetProp(prPort, s.PgPort());
  c->SetProp(prDatabase, database);
  c->SetProp(prUsername, Role(s, roleKey));
  c->SetProp(prPassword, Password(s, roleKey));
  c->SetProp(prConnectionTimeout, 10);
  return c;
}

std::unique_ptr<TPgSQLConnection> Open(const TTestServers& s, const std::string& roleKey = "SCRAM",
                                       const std::string& database = "lx_utf8") {
  // The empty text passed to Connect leaves the properties set by Make in force.
  auto c = Make(s, roleKey, database);
  c->Connect("");
  return c;
}

// Collects the notices and notifications a connection hears.
struct TListener {
  std::vector<std::string> Notices;
  std::vector<std::string> Notifications;
  // Copies the message texts out, so the tests can look at them after the TPgErrors object of the
  // event is gone.
  void Notice(TPgErrors* notices) {
    for (int32_t i = 0; i < notices->Count(); ++i) Notices.push_back(notices->GetItem(i)->GetMessage());
  }
  // Joins the three parts with bars so that one string comparison checks channel, sender and
  // payload together, for example "lx_chan|4711|payload".
  void Notify(const std::string& channel, int32_t pid, const std::string& payload) {
    Notifications.push_back(channel + "|" + std::to_string(pid) + "|" + payload);
  }
  void Attach(TPgSQLConnection& c) {
    // The handlers carry this listener's address: a copy of the listener made after Attach would
    // hear nothing, and the object must stay where it is while events are raised.
    c.OnNotice = TPgNoticeHandler::Of<TListener, &TListener::Notice>(this);
    c.OnNotification = TPgNotificationHandler::Of<TListener, &TListener::Notify>(this);
  }
};

TEST(PgConnectionTest, ConnectsByPropertyCodesAndByConnectionString) {
  LX_SERVERS(servers);
  // The rows cross the two ways of setting up with four roles and two databases. No row sets
  // prCharset, so ClientEncoding and CodePage are what the connection must choose by itself from
  // the encoding of the database.
  struct {
    const char* Name;
    bool ByString;
    const char* Role;
    const char* Database;
    const char* ClientEncoding;
    uint32_t CodePage;
  } cases[] = {
      {"props_utf8", false, "SCRAM", "lx_utf8", "UTF8", 65001},
      {"props_latin1", false, "MD5", "lx_latin1", "LATIN1", 28591},
      {"string_utf8", true, "PASSWORD", "lx_utf8", "UTF8", 65001},
      {"string_latin1", true, "TRUST", "lx_latin1", "LATIN1", 28591},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Name);
    std::unique_ptr<TPgSQLConnection> c;
    if (t.ByString) {
      c = NewConnection<TPgSQLConnection>();
      // The password stands in double quotes so that a semicolon in it would not end the value.
      // Protocol=pv30 fixes the version here, while the property rows leave it alone and must
      // arrive at 3.0 as well.
      std::string text = "Host=" + servers.PgHost() + ";Port=" + std::to_string(servers.PgPort()) +
                         ";Database=" + t.Database + ";User ID=" + Role(servers, t.Role) + ";PWD=\"" +
                         Password(servers, t.Role) + "\";Protocol=pv30;Connect Timeout=10";
      // The builder is a temporary that dies with this statement, so what it parsed must already
      // be stored in the connection when the Connect below, common to both branches, runs.
      NewPgConnectionStringBuilder(*c)->SetConnectionString(text);
    } else {
      c = Make(servers, t.Role, t.Database);
    }
    c->Connect("");
    ASSERT_TRUE(c->GetConnected());
    EXPECT_EQ(c->GetActiveProtocolVersion(), pv30);
    // Ties the test to a server of major version 15; the checks for 9.0 and 16.0 bracket it from
    // both sides. All three need a look when the test server moves to another major version.
    EXPECT_EQ(c->GetMajorServerVersion(), 15);
    EXPECT_TRUE(c->VersionIsEqualOrHigher(9, 0));
    EXPECT_FALSE(c->VersionIsEqualOrHigher(16, 0));
    EXPECT_EQ(c->QueryValue("SELECT current_database()"), t.Database);
    EXPECT_EQ(c->QueryValue("SELECT current_user"), Role(servers, t.Role));
    EXPECT_EQ(c->GetClientEncoding(), t.ClientEncoding);
    EXPECT_EQ(c->QueryValue("SHOW client_encoding"), t.ClientEncoding);
    EXPECT_EQ(c->GetEncoding(), Encoding::GetEncoding(t.CodePage));
    EXPECT_EQ(c->GetServerIsUTF8(), t.CodePage == 65001);
    // The length counts bytes per character: up to 4 in UTF-8, 1 in LATIN1.
    EXPECT_EQ(c->GetMaxCharLength(), t.CodePage == 65001 ? 4 : 1);
    EXPECT_TRUE(c->GetIntegerDateTimes());
    EXPECT_TRUE(c->GetByteaHexOutput());
    // Style 1 with order 2 is the pair that 'ISO, MDY' gives, as DateStyleOfTheServerGivesTheCodes
    // shows.
    EXPECT_EQ(c->GetDateStyle(), 1);
    EXPECT_EQ(c->GetDateOrder(), 2);
    EXPECT_EQ(c->GetTransactionStatus(), 'I');
    EXPECT_TRUE(c->CheckIsValid());
    c->Ping();
    // A reconnect reuses the engine object.
    TPgSQLProtocol* engine = c->GetProtocol();
    c->Disconnect();
    EXPECT_FALSE(c->GetConnected());
    c->Connect("");
    EXPECT_EQ(c->GetProtocol(), engine);
    EXPECT_EQ(c->QueryValue("SELECT 1"), "1");
  }
}

TEST(PgConnectionTest, TextTravelsBothWaysInTheClientEncoding) {
  LX_SERVERS(servers);
  // U+00E9 and U+20AC as UTF-8 bytes, written as escapes so that the encoding of the source file
  // plays no part. The first exists in LATIN1 (byte 233), the second does not, but WIN1252 has
  // both; the cases below rest on that difference.
  const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac";
  {
    auto c = Open(servers, "SCRAM", "lx_utf8");
    EXPECT_EQ(c->QueryValue("SELECT '" + e + euro + "'"), e + euro);
    // In a UTF8 database ascii() gives the code point: 0xE9 is 233 and 0x20AC is 8364. Text whose
    // bytes were taken for single characters would give 195 and 226 instead, even if it came back
    // looking right.
    EXPECT_EQ(c->QueryValue("SELECT ascii('" + e + "')::text || ',' || ascii('" + euro + "')"), "233,8364");
    // The client encoding LATIN1 on a UTF8 database: the server cannot send
    // the euro sign and says so; the session goes on.
    c->SetProp(prCharset, "latin-1");
    EXPECT_EQ(c->QueryValue("SHOW client_encoding"), "LATIN1");
    EXPECT_EQ(c->GetEncoding(), Encoding::GetEncoding(28591));
    // chr() keeps the statement itself plain ASCII, so this tests the reply alone: the server
    // sends the one byte E9 and the client must turn it into the two bytes of UTF-8.
    EXPECT_EQ(c->QueryValue("SELECT chr(233)"), e);
    try {
      c->QueryValue("SELECT chr(8364)");
      ADD_FAILURE();
    } catch (const EPgError& err) {
      // 22P05 is the server's code for a character that has no equivalent in the target encoding.
      EXPECT_EQ(err.GetCode(), "22P05");
    }
    // The other direction fails on the client: the statement text cannot be written in LATIN1, so
    // the error is an EEncodingError and not a server error. The query after it shows that the
    // session is still usable.
    EXPECT_THROW(c->QueryValue("SELECT '" + euro + "'"), EEncodingError);
    EXPECT_EQ(c->QueryValue("SELECT 'ok'"), "ok");
    // A SET by other means than the property is followed too.
    c->ExecuteInternal("SET client_encoding TO 'WIN1252'");
    EXPECT_EQ(c->GetClientEncoding(), "WIN1252");
    // Proves that the decoder changed along with the reported name: WIN1252 sends the euro sign as
    // byte 80, which a connection still decoding LATIN1 would read as a control character.
    EXPECT_EQ(c->QueryValue("SELECT chr(8364) || chr(233)"), euro + e);
    c->ExecuteInternal("SET client_encoding TO 'LATIN1'");
    EXPECT_EQ(c->GetClientEncoding(), "LATIN1");
    // An empty character set returns to the automatic choice, which on this database is UTF8, so
    // the euro sign can be received again.
    c->SetProp(prCharset, "");
    EXPECT_EQ(c->QueryValue("SHOW client_encoding"), "UTF8");
    EXPECT_EQ(c->QueryValue("SELECT chr(8364)"), euro);
    // Use Unicode re-runs the set-up: one unit per character.
    c->SetProp(prUseUnicode, true);
    // The same database gives 4 without Unicode, as the first test shows.
    EXPECT_EQ(c->GetMaxCharLength(), 1);
    EXPECT_EQ(c->QueryValue("SELECT '" + e + "'"), e);
    // A timeout changed on an open connection must leave the session working.
    c->SetProp(prConnectionTimeout, 5);
    EXPECT_EQ(c->QueryValue("SELECT 1"), "1");
  }
  {
    auto c = Open(servers, "SCRAM", "lx_latin1");
    EXPECT_EQ(c->QueryValue("SELECT '" + e + "'"), e);
    // Here the server stores the single byte 233. Had the two UTF-8 bytes been sent unconverted,
    // ascii() would give 195.
    EXPECT_EQ(c->QueryValue("SELECT ascii('" + e + "')"), "233");
    EXPECT_EQ(c->QueryValue("SELECT chr(233)"), e);
    // Not in LATIN1: refused before anything is sent.
    try {
      c->QueryValue("SELECT '" + euro + "'");
      ADD_FAILURE();
    } catch (const EEncodingError& err) {
      EXPECT_FALSE(err.GetMessage().empty());
    }
    // Together with the next query this shows that the refused statement left nothing half-sent
    // and no transaction open.
    EXPECT_EQ(c->GetTransactionStatus(), 'I');
    EXPECT_EQ(c->QueryValue("SELECT 'still here'"), "still here");
    // UTF8 as client encoding on the LATIN1 database: the server converts.
    c->SetProp(prCharset, "UTF8");
    EXPECT_EQ(c->QueryValue("SELECT '" + e + "'"), e);
    try {
      // With UTF8 as client encoding the client can write the euro sign, so the statement does go
      // out and the server refuses it when converting to LATIN1. The same character thus gives
      // EEncodingError above and EPgError here.
      c->QueryValue("SELECT '" + euro + "'");
      ADD_FAILURE();
    } catch (const EPgError& err) {
      EXPECT_EQ(err.GetCode(), "22P05");
    }
  }
  // An unknown character set is refused before the connect.
  auto c = Make(servers);
  // The character set ends up in the text of a SET client_encoding statement, so a name that is
  // not known must not get that far. The refused value is not kept: the connect that follows still
  // chooses UTF8.
  EXPECT_THROW(c->SetProp(prCharset, "UTF8'; SELECT 1; --"), Exception);
  c->Connect("");
  EXPECT_EQ(c->GetClientEncoding(), "UTF8");
}

TEST(PgConnectionTest, DateStyleOfTheServerGivesTheCodes) {
  LX_SERVERS(servers);
  auto admin = Open(servers, "ADMIN", "lx_utf8");
  // Clears what an aborted earlier run may have left, as the CREATE would fail on an existing
  // database.
  admin->ExecuteInternal("DROP DATABASE IF EXISTS lx_conn_dmy");
  // template0 is the template from which PostgreSQL accepts an encoding that differs from the one
  // of the template.
  admin->ExecuteInternal("CREATE DATABASE lx_conn_dmy TEMPLATE template0 ENCODING 'UTF8'");
  // A database setting applies to sessions started after it, so this must come before the connect
  // below.
  admin->ExecuteInternal("ALTER DATABASE lx_conn_dmy SET DateStyle = 'SQL, DMY'");
  {
    auto c = Open(servers, "TRUST", "lx_conn_dmy");
    EXPECT_EQ(c->GetParameterStatus("DateStyle"), "SQL, DMY");
    // 'SQL, DMY' maps to style 2 and order 1. The date queried has day 31, which cannot be read as
    // a month, so a wrong order would show.
    EXPECT_EQ(c->GetDateStyle(), 2);
    EXPECT_EQ(c->GetDateOrder(), 1);
    EXPECT_EQ(c->QueryValue("SELECT DATE '2024-03-31'"), "31/03/2024");
    // A statement that changes the style changes the codes with it.
    c->ExecuteInternal("SET DateStyle = 'German'");
    // 'German' names no order, and the order stays DMY, code 1. The step to 'ISO, MDY' afterwards
    // changes both codes at once.
    EXPECT_EQ(c->GetDateStyle(), 4);
    EXPECT_EQ(c->GetDateOrder(), 1);
    c->ExecuteInternal("SET DateStyle = 'ISO, MDY'");
    EXPECT_EQ(c->GetDateStyle(), 1);
    EXPECT_EQ(c->GetDateOrder(), 2);
  }
  // PostgreSQL refuses to drop a database that still has sessions, which is why the block above
  // ends, and its connection with it, before this statement.
  admin->ExecuteInternal("DROP DATABASE lx_conn_dmy");
}

TEST(PgConnectionTest, SchemaSetsTheSearchPathWithQuotedNames) {
  LX_SERVERS(servers);
  auto c = Make(servers);
  c->SetProp(prSchema, "a,b");
  c->Connect("");
  // PostgreSQL accepts names of missing schemas in the search path, so this works although neither
  // a nor b exists.
  EXPECT_EQ(c->QueryValue("SHOW search_path"), "a, b");
  EXPECT_EQ(c->GetSchemaList(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c->GetMultipleSchemas());
  std::string text;
  // The first argument picks the form: 0 gives the names as quoted literals with commas, as an IN
  // list takes them; 1 gives CASE branches that rank each schema by its place in the path, a as 0
  // and b as 1; -1 gives empty text.
  c->GetSchemaListExpression(0, text);
  EXPECT_EQ(text, "'a','b'");
  c->GetSchemaListExpression(1, text);
  EXPECT_EQ(text, "WHEN 'a' THEN 0 WHEN 'b' THEN 1");
  c->GetSchemaListExpression(-1, text);
  EXPECT_EQ(text, "");
  // Neither schema exists: no current schema.
  std::string current;
  c->GetCurrentSchema(current);
  EXPECT_EQ(current, "");
  // The cached schema is the text as it was set, while GetCurrentSchema goes by what exists on the
  // server.
  EXPECT_EQ(c->GetCachedSchema(), "a,b");

  // Given is split at commas, blanks outside a well-formed quoted name are dropped, and names that
  // need it are quoted with inner double quotes doubled. In the q row, dropping blanks leaves
  // "q""";SELECT1, which becomes one name with its first quote written as two and the next three
  // as six. "My Schema" is well formed, so it keeps its blank.
  struct {
    const char* Given;
    const char* SearchPath;
    std::vector<std::string> List;
  } cases[] = {
      {"\"My Schema\", public", "\"My Schema\", public", {"My Schema", "public"}},
      {"Upper", "\"Upper\"", {"Upper"}},
      {"x'y", "\"x'y\"", {"x'y"}},
      {"a; CREATE TABLE lx_injected(i int)", "\"a;CREATETABLElx_injected(iint)\"",
       {"a;CREATETABLElx_injected(iint)"}},
      // Not one well-formed quoted name: quoted as a whole.
      {R"("q"""; SELECT 1)", R"("""q"""""";SELECT1")", {R"("q""";SELECT1)"}},
      {"", "public", {"public"}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Given);
    // The session stays open through the loop, so each value must reach the server at once and
    // replace the path of the row before.
    c->SetProp(prSchema, t.Given);
    EXPECT_EQ(c->QueryValue("SHOW search_path"), t.SearchPath);
    EXPECT_EQ(c->GetSchemaList(), t.List);
    EXPECT_EQ(c->GetMultipleSchemas(), t.List.size() > 1);
  }
  // to_regclass gives NULL for a table that does not exist, so "t" proves that the CREATE TABLE in
  // the path above was taken as part of a name and not run.
  EXPECT_EQ(c->QueryValue("SELECT to_regclass('public.lx_injected') IS NULL"), "t");
  c->GetCurrentSchema(current);
  EXPECT_EQ(current, "public");
  // The length 3 keeps the zero byte in the string; built from the literal alone it would end
  // after "a". Query text ends at a zero byte in the protocol, so such a name cannot be sent
  // whole.
  EXPECT_THROW(c->SetSchema(std::string("a\0b", 3)), Exception);
}

TEST(PgConnectionTest, EveryIsolationLevelReachesTheServer) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  TLxTransaction* t = c->GetInternalTransaction();
  struct {
    // Levels 3 and 4 both give serializable. They differ when read-only is set: 3 then also asks
    // for deferrable, 4 does not.
    uint8_t Level;
    bool ReadOnly;
    const char* Isolation;
    const char* Deferrable;
  } cases[] = {
      {0, false, "read committed", "off"},   {1, false, "read uncommitted", "off"},
      {2, false, "repeatable read", "off"},  {3, false, "serializable", "off"},
      {4, false, "serializable", "off"},     {0, true, "read committed", "off"},
      {3, true, "serializable", "on"},       {4, true, "serializable", "off"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.Level) + (k.ReadOnly ? " ro" : ""));
    // Level and read-only are set while no transaction is open, because they take effect with the
    // next StartTransaction; the Rollback at the end of the pass makes room for the next row.
    t->SetProp(prIsolationLevel, int32_t{k.Level});
    t->SetProp(prReadOnly, k.ReadOnly);
    t->StartTransaction();
    EXPECT_TRUE(t->GetActive());
    EXPECT_TRUE(c->GetInTransaction());
    EXPECT_EQ(c->QueryValue("SHOW transaction_isolation"), k.Isolation);
    EXPECT_EQ(c->QueryValue("SHOW transaction_read_only"), k.ReadOnly ? "on" : "off");
    EXPECT_EQ(c->QueryValue("SHOW transaction_deferrable"), k.Deferrable);
    t->Rollback();
    EXPECT_FALSE(t->GetActive());
    EXPECT_FALSE(c->GetInTransaction());
  }
  // 5 is one past the last level used above. The property takes it and StartTransaction refuses
  // it; status 'I' shows that no BEGIN was left open.
  t->SetProp(prIsolationLevel, int32_t{5});
  EXPECT_THROW(t->StartTransaction(), Exception);
  EXPECT_FALSE(t->GetActive());
  EXPECT_EQ(c->GetTransactionStatus(), 'I');
}

TEST(PgConnectionTest, CommitRollbackAndSavepoints) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  TLxTransaction* t = c->GetInternalTransaction();
  // Created outside a transaction, so the rollbacks below undo rows and not the table. Being
  // temporary, it is private to this session and goes with it.
  c->ExecuteInternal("CREATE TEMP TABLE lx_t(i int)");
  t->StartTransaction();
  c->ExecuteInternal("INSERT INTO lx_t VALUES (1)");
  t->Commit();
  t->StartTransaction();
  c->ExecuteInternal("INSERT INTO lx_t VALUES (2)");
  t->Rollback();
  t->StartTransaction();
  c->ExecuteInternal("INSERT INTO lx_t VALUES (3)");
  t->Savepoint("sp1");
  c->ExecuteInternal("INSERT INTO lx_t VALUES (4)");
  t->RollbackToSavepoint("sp1");
  // A quoted name may hold blanks and capitals; it must be given in the same quoted form again to
  // release it.
  t->Savepoint("\"Sp 2\"");
  c->ExecuteInternal("INSERT INTO lx_t VALUES (5)");
  t->ReleaseSavepoint("\"Sp 2\"");
  // A name that would carry more SQL is refused with nothing sent.
  try {
    t->Savepoint("x; COMMIT");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), Format(SPgInvalidSavepointName, std::string("x; COMMIT")));
  }
  // Still 'T': the COMMIT inside the refused name did not reach the server.
  EXPECT_EQ(c->GetTransactionStatus(), 'T');
  // An unknown savepoint is the server's error, and fails the transaction.
  EXPECT_THROW(t->RollbackToSavepoint("nosuch"), EPgError);
  EXPECT_EQ(c->GetTransactionStatus(), 'E');
  // Going back to a savepoint gets a failed transaction out of state 'E' without giving up the
  // work done before it. sp1 can be used a second time because rolling back to a savepoint does
  // not remove it.
  t->RollbackToSavepoint("sp1");
  EXPECT_EQ(c->GetTransactionStatus(), 'T');
  c->ExecuteInternal("INSERT INTO lx_t VALUES (6)");
  t->Commit();
  // 2 went with its whole transaction and 4 with the first return to sp1. 5 had its savepoint
  // released, which merges it into the work after sp1, so the second return to sp1 removed it too.
  // 1, 3 and 6 remain.
  EXPECT_EQ(c->QueryValue("SELECT string_agg(i::text, ',' ORDER BY i) FROM lx_t"), "1,3,6");
  // The unary plus turns each lambda into a plain function pointer; the lambdas have different
  // types, and the list needs one common type. No transaction is open at this point, so all three
  // calls must be refused.
  for (auto op : {+[](TLxTransaction& x) { x.Commit(); }, +[](TLxTransaction& x) { x.Rollback(); },
                  +[](TLxTransaction& x) { x.Savepoint("s"); }}) {
    try {
      op(*t);
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetMessage(), SNotInTransaction);
    }
  }
}

TEST(PgConnectionTest, CommitAfterAFailedStatementRaises) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  TLxTransaction* t = c->GetInternalTransaction();
  c->ExecuteInternal("CREATE TEMP TABLE lx_f(i int)");
  t->StartTransaction();
  c->ExecuteInternal("INSERT INTO lx_f VALUES (1)");
  try {
    c->ExecuteInternal("SELECT 1/0");
    ADD_FAILURE();
  } catch (const EPgError& e) {
    // 22012 is division by zero.
    EXPECT_EQ(e.GetCode(), "22012");
  }
  EXPECT_EQ(c->GetTransactionStatus(), 'E');
  EXPECT_TRUE(t->GetActive());
  try {
    // PostgreSQL does not answer COMMIT in a failed transaction with an error: it rolls back and
    // reports ROLLBACK as the command done. Commit must therefore raise by itself, or the caller
    // would believe that the row was stored.
    t->Commit();
    ADD_FAILURE() << "a rolled-back transaction was reported committed";
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "25P02");
    EXPECT_EQ(e.GetMessage(), SPgCommitRolledBack);
  }
  // The transaction is over although Commit raised, so a caller needs no Rollback after this
  // error.
  EXPECT_FALSE(t->GetActive());
  EXPECT_EQ(c->GetTransactionStatus(), 'I');
  EXPECT_EQ(c->QueryValue("SELECT count(*) FROM lx_f"), "0");
  // A failed BEGIN leaves nothing open.
  t->SetProp(prIsolationLevel, int32_t{0});
  t->StartTransaction();
  t->Commit();
  EXPECT_EQ(c->GetTransactionStatus(), 'I');
}

TEST(PgConnectionTest, ActiveFollowsTheServersTransactionStatus) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  TLxTransaction* t = c->GetInternalTransaction();
  // Text that only looks like a transaction statement changes nothing.
  c->QueryValue("SELECT 'BEGIN'");
  EXPECT_FALSE(t->GetActive());
  // A BEGIN sent by other means opens it; a COMMIT so sent closes it.
  c->ExecuteInternal("BEGIN");
  // Both flags must follow the status of the server and not a record of StartTransaction calls,
  // since no such call was made here.
  EXPECT_TRUE(c->GetInTransaction());
  EXPECT_TRUE(t->GetActive());
  c->ExecuteInternal("COMMIT");
  EXPECT_FALSE(c->GetInTransaction());
  EXPECT_FALSE(t->GetActive());
  t->StartTransaction();
  c->ExecuteInternal("ROLLBACK");
  EXPECT_FALSE(t->GetActive());
  // The transaction was already ended by the ROLLBACK above, so there is nothing for Commit to
  // end.
  EXPECT_THROW(t->Commit(), Exception);
  // The same statements in one text.
  c->ExecuteInternal("SELECT 1; BEGIN; SELECT 2");
  EXPECT_TRUE(t->GetActive());
  t->Rollback();
  EXPECT_EQ(c->GetTransactionStatus(), 'I');
}

TEST(PgConnectionTest, ProtocolVersionAgainstAServerOfProtocol20) {
  {
    // pvAuto: refused in 3.0, then in 2.0.
    TPgPeer peer({"--proto", "2", "--refuse-v3", "--connections", "2"});
    auto c = NewConnection<TPgSQLConnection>();
    c->SetProp(prServer, "127.0.0.1");
    c->SetProp(prPort, peer.Port());
    c->SetProp(prDatabase, "db");
    c->SetProp(prUsername, "alice");
    c->Connect("");
    EXPECT_EQ(c->GetActiveProtocolVersion(), pv20);
    EXPECT_EQ(c->GetServerVersion(), "9.6.24");
    // Protocol 2.0 sends no transaction status when the server is ready, so the client has to work
    // out this 'I' by itself.
    EXPECT_EQ(c->GetTransactionStatus(), 'I');
    EXPECT_FALSE(c->GetInTransaction());
    EXPECT_EQ(c->GetDateStyle(), 0);  // not reported, no row
    c->Disconnect();
    // One start of each kind shows that the fallback tried 3.0 once and did not come back to it.
    EXPECT_EQ(peer.Count("STARTUP 3 "), 1);
    EXPECT_EQ(peer.Count("STARTUP 2 "), 1);
  }
  // A fixed version has no fallback, so one connection is enough for the peer. pv30 must pass on
  // the refusal of the server and drop the engine; pv20 must log in without trying 3.0 first.
  for (TProtocolVersion v : {pv30, pv20}) {
    TPgPeer peer({"--proto", "2", "--refuse-v3"});
    auto c = NewConnection<TPgSQLConnection>();
    c->SetProp(prServer, "127.0.0.1");
    c->SetProp(prPort, peer.Port());
    c->SetProp(prDatabase, "db");
    c->SetProp(prUsername, "alice");
    c->SetProp(prProtocolVersion, int32_t{v});
    if (v == pv30) {
      try {
        c->Connect("");
        ADD_FAILURE();
      } catch (const EPgError& e) {
        EXPECT_NE(e.GetMessage().find("unsupported frontend protocol"), std::string::npos);
      }
      EXPECT_FALSE(c->GetConnected());
      EXPECT_EQ(c->GetProtocol(), nullptr);
    } else {
      c->Connect("");
      EXPECT_EQ(c->GetActiveProtocolVersion(), pv20);
      c->Disconnect();
      EXPECT_EQ(peer.Count("STARTUP 3 "), 0);
    }
  }
}

TEST(PgConnectionTest, ProtocolChangeDisconnectsAndSameValueKeepsTheEngine) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  TPgSQLProtocol* engine = c->GetProtocol();
  // Open leaves the protocol version alone, so pvAuto is the value already in force and setting it
  // changes nothing.
  c->SetProp(prProtocolVersion, int32_t{pvAuto});
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(c->GetProtocol(), engine);
  // The session already speaks 3.0, but the property goes from pvAuto to pv30, and that alone ends
  // the session. The engine is dropped as well, unlike after a plain Disconnect, which keeps it
  // for the next Connect.
  c->SetProp(prProtocolVersion, int32_t{pv30});
  EXPECT_FALSE(c->GetConnected());
  EXPECT_EQ(c->GetProtocol(), nullptr);
  c->Connect("");
  EXPECT_EQ(c->QueryValue("SELECT 2"), "2");
}

TEST(PgConnectionTest, SpareConnectionIsASecondSessionKeptOnce) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  TListener heard;
  heard.Attach(*c);
  // Each session has a server process of its own, so different process numbers prove that the
  // spare is a second session.
  std::string pid = c->QueryValue("SELECT pg_backend_pid()");
  std::unique_ptr<TPgSQLConnection> spare = c->GetSpareConnection();
  ASSERT_TRUE(spare->GetConnected());
  EXPECT_NE(spare->QueryValue("SELECT pg_backend_pid()"), pid);
  EXPECT_EQ(spare->QueryValue("SELECT current_user"), Role(servers, "SCRAM"));
  spare->ExecuteInternal("DO $$BEGIN RAISE NOTICE 'from the spare'; END$$");
  // The listener was attached to c alone; hearing the notice of the spare shows that a spare
  // reports to the events of its connection.
  EXPECT_EQ(heard.Notices, std::vector<std::string>{"from the spare"});
  // ReleaseSpareConnection takes the object over and empties the caller's pointer, so the address
  // is noted first to recognise the same object later.
  TPgSQLConnection* kept = spare.get();
  c->ReleaseSpareConnection(spare);
  EXPECT_EQ(spare, nullptr);
  EXPECT_TRUE(c->HasSpareConnection());
  std::unique_ptr<TPgSQLConnection> again = c->GetSpareConnection();
  EXPECT_EQ(again.get(), kept);
  // A second one while one is kept, and an invalid one, are freed.
  std::unique_ptr<TPgSQLConnection> other = c->GetSpareConnection();
  EXPECT_NE(other.get(), kept);
  // The order matters: again goes into the empty place and is kept, then other finds the place
  // taken and is freed. The caller's pointer is emptied in that case too.
  c->ReleaseSpareConnection(again);
  c->ReleaseSpareConnection(other);
  EXPECT_EQ(other, nullptr);
  std::unique_ptr<TPgSQLConnection> taken = c->GetSpareConnection();
  // Ends the session of the spare from the main connection. CheckIsValid must notice, and the
  // release must then free the spare instead of keeping it for a later caller.
  c->ExecuteInternal("SELECT pg_terminate_backend(" + taken->QueryValue("SELECT pg_backend_pid()") + ")");
  EXPECT_FALSE(taken->CheckIsValid());
  c->ReleaseSpareConnection(taken);
  EXPECT_FALSE(c->HasSpareConnection());
  // Kept only while connected.
  std::unique_ptr<TPgSQLConnection> last = c->GetSpareConnection();
  c->ReleaseSpareConnection(last);
  EXPECT_TRUE(c->HasSpareConnection());
  c->Disconnect();
  EXPECT_FALSE(c->HasSpareConnection());
}

TEST(PgConnectionTest, NoticesAndNotificationsReachTheConnectionsEvents) {
  LX_SERVERS(servers);
  // Delivery at once and delivery later must give the same notices in the same order.
  for (bool immediately : {false, true}) {
    SCOPED_TRACE(immediately);
    auto a = Open(servers);
    auto b = Open(servers, "MD5");
    TListener heard;
    heard.Attach(*a);
    a->SetProp(prDeliverNoticesImmediately, immediately);
    // The server fills in the placeholder, so 'one %' with 1 arrives as "one 1". A warning comes
    // through the same event as a notice.
    a->ExecuteInternal("DO $$BEGIN RAISE NOTICE 'one %', 1; RAISE WARNING 'two'; END$$");
    EXPECT_EQ(heard.Notices, (std::vector<std::string>{"one 1", "two"}));
    a->ExecuteInternal("LISTEN lx_chan");
    // A notification carries the process number of the session that sent it, so the expected text
    // needs the one of b, not of a.
    std::string pid = b->QueryValue("SELECT pg_backend_pid()");
    b->ExecuteInternal("NOTIFY lx_chan, 'payload \xc3\xa9'");
    // The notification may reach a some time after NOTIFY returns. Each Ping is a round trip on
    // which a can read it; the loop stops as soon as it has come and gives up after 100 rounds,
    // about 2 seconds of sleeping.
    for (int i = 0; i < 100 && heard.Notifications.empty(); ++i) {
      a->Ping();
      if (heard.Notifications.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(heard.Notifications, std::vector<std::string>{"lx_chan|" + pid + "|payload \xc3\xa9"});
  }
}

TEST(PgConnectionTest, PasswordsStayOutOfErrorsAndTheDisplayForm) {
  LX_SERVERS(servers);
  // Contains the real SCRAM password, so a message that shows even that part is caught by the
  // second search below.
  const std::string wrong = "Wr0ng-" + Password(servers, "SCRAM");
  for (const char* role : {"SCRAM", "PASSWORD", "MD5"}) {
    SCOPED_TRACE(role);
    auto c = Make(servers, role);
    c->SetProp(prPassword, wrong);
    try {
      c->Connect("");
      ADD_FAILURE();
    } catch (const std::exception& e) {
      std::string text = e.what();
      EXPECT_EQ(text.find(wrong), std::string::npos) << text;
      // Searching for an empty text finds it at position 0 and would fail this check, so the roles
      // listed must each have a password.
      EXPECT_EQ(text.find(Password(servers, role)), std::string::npos) << text;
    }
    EXPECT_FALSE(c->GetConnected());
    // After the failed login the connection still holds the password, so the display form has
    // something to hide. The key must appear with its mask and not be left out.
    std::string shown = PgDisplayConnectionString(*c);
    EXPECT_EQ(shown.find(wrong), std::string::npos) << shown;
    EXPECT_NE(shown.find("Password=********"), std::string::npos) << shown;
  }
}

TEST(PgConnectionTest, SharedEngineAndLostSession) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  auto shared = NewConnection<TPgSQLConnection>();
  // shared now works on the engine of c without owning it, which is what GetNativeConnection being
  // false tells.
  shared->AssignConnect(c.get());
  EXPECT_TRUE(shared->GetConnected());
  EXPECT_FALSE(shared->GetNativeConnection());
  EXPECT_EQ(shared->GetProtocol(), c->GetProtocol());
  EXPECT_EQ(shared->GetClientEncoding(), "UTF8");
  EXPECT_EQ(shared->QueryValue("SELECT 3"), "3");
  // Leaving the shared engine does not end the session.
  shared->Disconnect();
  EXPECT_EQ(c->QueryValue("SELECT 4"), "4");
  EXPECT_EQ(shared->GetProtocol(), nullptr);
  // After leaving, shared counts as an ordinary connection without an engine. Destroying it next
  // must not touch the session of c either.
  EXPECT_TRUE(shared->GetNativeConnection());
  shared.reset();
  EXPECT_EQ(c->QueryValue("SELECT 5"), "5");

  // Ending a session that belongs to another role takes more rights than the default role is given
  // here, hence ADMIN.
  auto killer = Open(servers, "ADMIN");
  killer->ExecuteInternal("SELECT pg_terminate_backend(" + c->QueryValue("SELECT pg_backend_pid()") + ")");
  EXPECT_FALSE(c->CheckIsValid());
  EXPECT_FALSE(c->GetIsValid());
  // A query on the lost session must raise and not log in again unasked; the caller has to call
  // Disconnect and Connect, after which the connection counts as valid again.
  EXPECT_THROW(c->QueryValue("SELECT 6"), Exception);
  c->Disconnect();
  c->Connect("");
  EXPECT_TRUE(c->GetIsValid());
  EXPECT_EQ(c->QueryValue("SELECT 7"), "7");
}

}  // namespace

namespace {

// An error handler that silences server errors (or not) and counts them.
struct TSilencer {
  bool Silence = true;
  int Calls = 0;
  void OnError(const std::exception*, bool& fail, uint8_t&, int32_t, bool&, bool& reconnect) {
    ++Calls;
    // Clearing fail asks for the error to be silenced. With Silence off, fail keeps the value it
    // came with and the error is raised as it is.
    if (Silence) fail = false;
    // Turns down a reconnect, so that the statement is not tried again and Calls goes up by one
    // for each error.
    reconnect = false;
  }
};

TEST(PgConnectionTest, ServerErrorsPassTheErrorHandler) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  TSilencer handler;
  c->OnError = TLxErrorEvent::Of<TSilencer, &TSilencer::OnError>(&handler);
  // A silenced error still ends the call, as EAbort, so code after the statement cannot take it
  // for a success.
  EXPECT_THROW(c->ExecuteInternal("SELECT 1/0"), EAbort);
  EXPECT_EQ(handler.Calls, 1);
  handler.Silence = false;
  EXPECT_THROW(c->QueryValue("SELECT 1/0"), EPgError);
  EXPECT_EQ(handler.Calls, 2);
  EXPECT_EQ(c->QueryValue("SELECT 8"), "8");
  // A failed login goes the same way.
  auto bad = Make(servers);
  bad->SetProp(prPassword, "not it");
  // The copied event points to the same handler, whose count goes on from 2 to 3. Silence is off
  // by now, so the login error arrives as EPgError.
  bad->OnError = c->OnError;
  EXPECT_THROW(bad->Connect(""), EPgError);
  EXPECT_EQ(handler.Calls, 3);
  EXPECT_FALSE(bad->GetConnected());
}

}  // namespace

namespace {

TEST(PgConnectionTest, TransactionsOverBothProtocolsFollowTheServer) {
  // The same steps and results are expected over both versions, although 2.0 sends no transaction
  // status and the client must track 'T', 'E' and 'I' by itself there.
  for (const char* proto : {"3", "2"}) {
    SCOPED_TRACE(proto);
    TPgPeer peer({"--proto", proto});
    auto c = NewConnection<TPgSQLConnection>();
    c->SetProp(prServer, "127.0.0.1");
    c->SetProp(prPort, peer.Port());
    c->SetProp(prDatabase, "db");
    c->SetProp(prUsername, "alice");
    c->SetProp(prProtocolVersion, int32_t{proto[0] == '2' ? pv20 : pv30});
    c->Connect("");
    TLxTransaction* t = c->GetInternalTransaction();
    t->SetProp(prIsolationLevel, int32_t{2});
    t->StartTransaction();
    EXPECT_EQ(c->GetTransactionStatus(), 'T');
    EXPECT_TRUE(t->GetActive());
    t->Savepoint("sp");
    // The scripted peer answers this text with an error, which puts the open transaction into the
    // failed state.
    EXPECT_THROW(c->ExecuteInternal("error"), EPgError);
    EXPECT_EQ(c->GetTransactionStatus(), 'E');
    EXPECT_TRUE(c->GetInTransaction());
    try {
      t->Commit();
      ADD_FAILURE() << "reported committed";
    } catch (const EPgError& e) {
      EXPECT_EQ(e.GetCode(), "25P02");
    }
    EXPECT_FALSE(t->GetActive());
    EXPECT_EQ(c->GetTransactionStatus(), 'I');
    t->StartTransaction();
    t->Commit();
    EXPECT_FALSE(t->GetActive());
    c->Disconnect();
    std::vector<std::string> queries;
    // Keeps the statements of the test and drops those of the session set-up, recognised by the
    // words client_encoding, VERSION and show. Cutting 6 characters removes the prefix "QUERY ".
    for (const std::string& l : peer.Lines())
      if (l.rfind("QUERY ", 0) == 0 && l.find("client_encoding") == std::string::npos &&
          l.find("VERSION") == std::string::npos && l.find("show") == std::string::npos)
        queries.push_back(l.substr(6));
    // BEGIN and the isolation level travel as one text. COMMIT is sent even after the error, and
    // no ROLLBACK follows it, because the server has already ended the transaction.
    EXPECT_EQ(queries, (std::vector<std::string>{"BEGIN; SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                                                 "SAVEPOINT sp", "error", "COMMIT",
                                                 "BEGIN; SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                                                 "COMMIT"}));
  }
}

}  // namespace

namespace {

// What a server reports is not spliced into SQL either.
TEST(PgConnectionTest, ServerReportedEncodingsComeFromTheList) {
  // A known name is used as it is, and a spelling such as win-1252 is mapped to the listed
  // WIN1252. A name that is not in the list gives UTF8 and no SET, so the reported text does not
  // come back in a statement.
  struct {
    const char* ServerEncoding;
    const char* ClientEncoding;  // chosen
    const char* Set;             // the SET sent ("" for none)
  } cases[] = {
      {"LATIN1", "LATIN1", "SET client_encoding='LATIN1'"},
      {"UTF8'; DROP TABLE t; --", "UTF8", ""},
      {"win-1252", "WIN1252", "SET client_encoding='WIN1252'"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.ServerEncoding);
    TPgPeer peer({"--param", std::string("server_encoding=") + t.ServerEncoding});
    auto c = NewConnection<TPgSQLConnection>();
    c->SetProp(prServer, "127.0.0.1");
    c->SetProp(prPort, peer.Port());
    c->SetProp(prDatabase, "db");
    c->SetProp(prUsername, "alice");
    c->Connect("");
    EXPECT_EQ(c->GetClientEncoding(), t.ClientEncoding);
    // Holds for the second row too: UTF8 is then the choice of the client and not what the server
    // reported.
    EXPECT_FALSE(c->GetServerIsUTF8());
    c->Disconnect();
    std::vector<std::string> sets;
    for (const std::string& l : peer.Lines())
      if (l.rfind("QUERY SET", 0) == 0) sets.push_back(l.substr(6));
    // For a row without a SET the list must be empty, which is not the same as a list holding one
    // empty text.
    EXPECT_EQ(sets, std::string(t.Set).empty() ? std::vector<std::string>{} : std::vector<std::string>{t.Set});
  }
}

}  // namespace

namespace {

TEST(PgConnectionTest, OwnStatementsRunOnInternalCommandsAndRecordSets) {
  LX_SERVERS(servers);
  auto c = Open(servers);
  // The transaction checks below depend on this: with auto-commit on, the ExecSQL near the end
  // would leave no transaction open.
  ASSERT_FALSE(c->GetAutoCommit());
  // The session set-up ran on the internal command and record set, which
  // the connection keeps for the next statement of its own.
  c->SetProp(prSchema, "public");
  ASSERT_NE(c->GetCachedCommand(), nullptr);
  TLxCommand* command = c->GetCachedCommand();
  // ExecuteInternal returns the command tag of the server, here "SET". The unchanged pointer
  // afterwards shows that the kept command was used again.
  EXPECT_EQ(c->ExecuteInternal("SET search_path TO public"), "SET");
  EXPECT_EQ(c->GetCachedCommand(), command);
  // Statements of the connection open no transaction of their own, not even
  // a SELECT without FROM (which may call a function).
  EXPECT_EQ(c->QueryValue("SELECT CURRENT_SCHEMA()"), "public");
  ASSERT_NE(c->GetCachedRecordSet(), nullptr);
  EXPECT_EQ(c->GetTransactionStatus(), 'I');
  // Every column reads as the server's own text.
  struct {
    const char* SQL;
    const char* Text;
  } texts[] = {{"SELECT true", "t"},
               {"SELECT 26::oid", "26"},
               {"SELECT 'ab'::char(4)", "ab  "},
               {"SELECT 1.50::numeric(6,2)", "1.50"},
               {"SELECT '2024-02-29 01:02:03.5'::timestamp", "2024-02-29 01:02:03.5"},
               {"SELECT '\\x00ff'::bytea", "\\x00ff"},
               {"SELECT NULL::int", ""},
               {"SELECT 1 WHERE false", ""},
               {"SELECT 'a:b ? c'", "a:b ? c"}};
  // The texts would differ if values were converted on the way: true stays "t", char(4) keeps its
  // padding and numeric its last zero. NULL and a missing row both read as empty text. In the last
  // row the colon and the question mark must not be taken for parameters.
  for (const auto& t : texts) {
    SCOPED_TRACE(t.SQL);
    EXPECT_EQ(c->QueryValue(t.SQL), t.Text);
  }
  std::vector<std::string> row;
  EXPECT_TRUE(c->QueryRow("SELECT 1, NULL::text, 'x', '{a,\"b c\"}'::text[]", row));
  EXPECT_EQ(row, (std::vector<std::string>{"1", "", "x", "{a,\"b c\"}"}));
  // row still holds the four values of the query before; a result without rows must return false
  // and also clear them. A caller can thus tell "no row" from a row of NULLs, which QueryValue
  // cannot show.
  EXPECT_FALSE(c->QueryRow("SELECT 1 WHERE false", row));
  EXPECT_TRUE(row.empty());
  EXPECT_EQ(c->GetTransactionStatus(), 'I');
  // The cached command serves ExecSQL as any command would: a statement
  // that changes data opens the connection's transaction.
  c->ExecuteInternal("CREATE TEMP TABLE lx_own (i int)");
  EXPECT_EQ(c->GetTransactionStatus(), 'I');
  c->ExecSQL("INSERT INTO lx_own VALUES (1)");
  EXPECT_EQ(c->GetTransactionStatus(), 'T');
  c->GetInternalTransaction()->Rollback();
  EXPECT_EQ(c->GetTransactionStatus(), 'I');
  EXPECT_EQ(c->QueryValue("SELECT count(*) FROM lx_own"), "0");
  // The transaction's statements run on a command of its own.
  c->GetInternalTransaction()->StartTransaction();
  EXPECT_EQ(c->GetTransactionStatus(), 'T');
  c->ExecuteInternal("INSERT INTO lx_own VALUES (2)");
  c->GetInternalTransaction()->Commit();
  // Only the 2 is there: the 1 went with the rollback above, and ExecuteInternal took part in the
  // transaction opened by StartTransaction.
  EXPECT_EQ(c->QueryValue("SELECT count(*) FROM lx_own"), "1");
  c->Disconnect();
  // Once disconnected, none of the three ways to reach the server may connect again by itself.
  EXPECT_THROW(c->ExecuteInternal("SELECT 1"), Exception);
  EXPECT_THROW(c->QueryValue("SELECT 1"), Exception);
  EXPECT_THROW(c->GetInternalTransaction()->StartTransaction(), Exception);
}

}  // namespace
