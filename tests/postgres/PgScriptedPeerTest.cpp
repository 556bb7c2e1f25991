// The protocol engine against the scripted server of tests/support/pgpeer.py:
// crypt logins (checked with the C library's crypt), protocol 2.0, errors
// and notices in forms current servers do not send, SCRAM servers that
// misbehave, and hostile replies.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "PgPeer.h"
#include "postgres/PgCrypt.h"
#include "postgres/PgSQLProtocol.h"
#include "PgWireBytes.h"
#include "support/TestServers.h"

using lxtest::TPgPeer;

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
using lxtest::MsgLen;

namespace {

// A client session against the scripted peer. P is declared last and so destroyed first, which
// keeps the SSL and Proxy options alive as long as the protocol object that was given their
// addresses.
struct TPeerSession {
  TSSLOptions SSL;
  TProxyOptions Proxy;
  std::unique_ptr<TPgSQLProtocol> P;
  // The flag picks the protocol class. The peer has to be started with the matching --proto
  // option, which is why tests derive both from the same string.
  explicit TPeerSession(bool v20 = false) {
    if (v20)
      P = std::make_unique<TPgSQLProtocol20>();
    else
      P = std::make_unique<TPgSQLProtocol30>();
  }
  void Connect(uint16_t port, const std::string& user, const std::string& password, TSSLMode mode = smDisable,
               const std::string& database = "db", const std::string& appName = "") {
    // The transport options have to be in place before Connect, which opens the link with them.
    P->SetTransportOptions(mode, nullptr, nullptr, &Proxy, &SSL);
    P->SetUseUnicode(true);
    P->Connect("127.0.0.1", port, 10, database, user, password, appName, ivIPv4);
  }
  // Returns the first column of the first row, or an empty string when there are no rows. Errors
  // are not caught here and reach the caller, unlike in Query.
  std::string Scalar(const std::string& sql) {
    TPgSQLResultSet rs(P.get());
    rs.Open(sql);
    return rs.GetRowCount() ? rs.GetValue(0, 0) : std::string();
  }
  // Runs sql as a simple query; the text of the EPgError raised ("" when
  // none).
  std::string Query(const std::string& sql, TPgSQLStatement* st = nullptr) {
    TPgSQLStatement local;
    // A caller passes its own statement when it wants to read the command tag or row count
    // afterwards; otherwise a local one serves.
    if (!st) st = &local;
    std::string result;
    try {
      // With true as the last argument SendQuery also handles the reply, so a server error is
      // raised here. Tests that pass false call ProcessMessages themselves.
      P->SendQuery(st, sql, true);
    } catch (const EPgError& e) {
      result = e.GetMessage();
    }
    // Placed after the catch so that the statement is released both after a good reply and after
    // an EPgError, leaving the session free for the next query.
    P->ReleaseStatement(st);
    return result;
  }
};

// ---- crypt logins

TEST(PgScriptedPeerTest, CryptLogins) {
  // The passwords include an empty one, one beyond the eight characters that traditional crypt
  // looks at, and one with UTF-8 bytes. The salts take in the dot, the slash and digits as well as
  // letters.
  struct {
    const char* Proto;
    const char* Salt;
    const char* Password;
  } cases[] = {
      {"3", "ab", "secret"}, {"3", "./", ""},           {"3", "zZ", "longer than eight"},
      {"2", "Xy", "secret"}, {"2", "9.", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Proto) + " " + c.Salt + " " + c.Password);
    TPgPeer peer({"--proto", c.Proto, "--auth", "crypt", "--salt", c.Salt, "--password", c.Password});
    TPeerSession s(c.Proto[0] == '2');
    s.Connect(peer.Port(), "alice", c.Password);
    EXPECT_EQ(s.P->GetState(), pstReady);
    EXPECT_EQ(s.P->GetServerVersion(), "9.6.24");
    EXPECT_EQ(s.P->GetMajorVersion(), 9);
    EXPECT_EQ(s.P->GetMinorVersion(), 6);
    EXPECT_EQ(s.P->GetBackendProcessID(), 4242);
    EXPECT_EQ(s.P->GetBackendSecretKey(), 777);
    // The session is ended before the peer's log lines are checked.
    s.P->Terminate();
    std::string answer = peer.Line("PASSWORD ");
    // The answer line is "ok " followed by the received bytes in hex: 14 bytes make 28 digits,
    // which with the prefix gives the length checked below.
    EXPECT_EQ(answer.substr(0, 3), "ok ") << answer;
    // 13 characters and the 0: the salt, then eleven of the alphabet.
    EXPECT_EQ(answer.size(), 3u + 28u);
    // The first two bytes of a crypt result repeat the salt, so the four digits after "ok " must
    // be the salt in hex; for ab that is 6162.
    EXPECT_EQ(answer.substr(3, 4), Hex(S(std::string(c.Salt, 2))));
    EXPECT_EQ(peer.Count("TERMINATE"), 1);
  }
}

// Covers three password methods under both protocols. Each must end in the same fatal message,
// whichever way the password travelled.
TEST(PgScriptedPeerTest, WrongPasswordsAreRefused) {
  for (const char* proto : {"3", "2"}) {
    for (const char* method : {"crypt", "md5", "cleartext"}) {
      SCOPED_TRACE(std::string(proto) + " " + method);
      TPgPeer peer({"--proto", proto, "--auth", method, "--password", "right"});
      TPeerSession s(proto[0] == '2');
      try {
        s.Connect(peer.Port(), "alice", "wrong");
        ADD_FAILURE() << "logged in";
      } catch (const EPgError& e) {
        EXPECT_EQ(e.GetSeverity(), esFatal);
        EXPECT_EQ(e.GetMessage(), "password authentication failed");
        // Only a 3.0 error has a field for the SQLSTATE code. A 2.0 error is plain text, so its
        // code stays empty.
        EXPECT_EQ(e.GetCode(), proto[0] == '3' ? "28P01" : "");
      }
      // Destroying the protocol object drops the link before the peer's verdict is read.
      s.P.reset();
      EXPECT_EQ(peer.Line("PASSWORD ").substr(0, 4), "bad ");
    }
  }
}

// The password has a non-ASCII letter, so the login succeeds only if client and peer work on the
// same bytes, hashed for md5 and as they are for cleartext.
TEST(PgScriptedPeerTest, Md5AndCleartextLogins) {
  for (const char* proto : {"3", "2"}) {
    for (const char* method : {"md5", "cleartext"}) {
      SCOPED_TRACE(std::string(proto) + " " + method);
      TPgPeer peer({"--proto", proto, "--auth", method, "--password", "p\xc3\xa4ss", "--salt", "a1b2c3d4"});
      TPeerSession s(proto[0] == '2');
      s.Connect(peer.Port(), "bob", "p\xc3\xa4ss");
      // rfind with position 0 tests for a prefix: it can match only at the start and then returns
      // 0. The same form is used in the later tests.
      EXPECT_EQ(s.Scalar("SELECT VERSION()").rfind("PostgreSQL 9.6.24", 0), 0u);
      s.P->Terminate();
      EXPECT_EQ(peer.Line("PASSWORD ").substr(0, 3), "ok ");
    }
  }
}

// ---- protocol 2.0

TEST(PgScriptedPeerTest, Protocol20StartupPacket) {
  // The database field has a fixed width of 64 bytes. A name of 40 is followed by 24 zero bytes,
  // while a name of 70 is cut to 64 and fills the field, leaving no room for a terminator.
  struct {
    std::string Database;
    std::string ExpectedField;  // the 64-byte field as hex
  } cases[] = {
      {std::string(40, 'd'), Hex(Cat({S(std::string(40, 'd')), TBytes(24, 0)}))},
      {std::string(70, 'e'), Hex(S(std::string(64, 'e')))},  // cut, without a 0
  };
  for (const auto& c : cases) {
    TPgPeer peer({"--proto", "2"});
    TPeerSession s(true);
    s.Connect(peer.Port(), "carol", "", smDisable, c.Database, "ignored app");
    s.P->Terminate();
    std::string startup = peer.Line("STARTUP 2 ");
    // 296 bytes with the length: version, database 64, user 32, options 64,
    // unused 64, tty 64.
    ASSERT_EQ(startup.size(), 2u * 292);
    // Offsets count hex digits, two to a byte. The version takes digits 0 to 7, the database field
    // the next 128, and the user name begins at 8 + 128 = 136, where the five letters of carol
    // take 10 digits.
    EXPECT_EQ(startup.substr(0, 8), "00020000");
    EXPECT_EQ(startup.substr(8, 128), c.ExpectedField);
    EXPECT_EQ(startup.substr(136, 10), Hex(S("carol")));
    // The 2.0 packet has no field for an application name, so the one passed to Connect must not
    // appear anywhere in it.
    EXPECT_EQ(startup.find(Hex(S("ignored"))), std::string::npos);
  }
}

TEST(PgScriptedPeerTest, Protocol20Session) {
  TPgPeer peer({"--proto", "2"});
  TPeerSession s(true);
  std::vector<std::string> notices;
  // The event is a plain function pointer with a data pointer, so the handler is a static method
  // that gets its target through data. It stores the severity as a number in front of the text.
  struct TLog {
    std::vector<std::string>* Out;
    static void On(void* data, TPgErrors* list) {
      for (int32_t i = 0; i < list->Count(); i++)
        static_cast<TLog*>(data)->Out->push_back(std::to_string(list->GetItem(i)->GetSeverity()) + ":" +
                                                 list->GetItem(i)->GetMessage());
    }
  } log{&notices};
  // The handler is set before Connect, so notices that arrive during the login would be recorded
  // too.
  s.P->OnNotice = TPgNoticeEvent{&log, &TLog::On};
  s.Connect(peer.Port(), "dave", "");
  EXPECT_EQ(s.P->GetServerVersionFull().rfind("PostgreSQL 9.6.24 on", 0), 0u);
  EXPECT_EQ(s.Query("notice"), "");
  EXPECT_EQ(notices, (std::vector<std::string>{"4:first notice", "3:second"}));
  TPgSQLStatement st;
  // With false the reply is left unread, and ProcessMessages below is the call that meets the
  // error and raises it.
  s.P->SendQuery(&st, "error", false);
  try {
    s.P->ProcessMessages(0, false);
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetSeverity(), esError);
    EXPECT_EQ(e.GetMessage(), "boom happened");
    EXPECT_EQ(e.GetCode(), "");
  }
  s.P->ReleaseStatement(&st);
  // A server error ends the statement and not the session: the protocol must be ready again at
  // once.
  EXPECT_EQ(s.P->GetState(), pstReady);
  // An empty query raises nothing in 2.0; Sync is one.
  EXPECT_EQ(s.Query(""), "");
  EXPECT_EQ(s.P->GetState(), pstReady);
  EXPECT_NO_THROW(s.P->Sync(true));
  EXPECT_EQ(s.Query("anything"), "");
  // A 2.0 notification carries no payload.
  struct TNotify {
    std::string Text;
    static void On(void* data, const std::string& channel, int32_t pid, const std::string& payload) {
      static_cast<TNotify*>(data)->Text = channel + "|" + std::to_string(pid) + "|" + payload;
    }
  } notify;
  s.P->OnNotification = TPgNotificationEvent{&notify, &TNotify::On};
  // A query that begins with raw: makes the peer answer with the given bytes. Here a notification
  // from process 99 on channel chan comes ahead of the command tag and the ready message.
  EXPECT_EQ(s.Query("raw:" + Hex(Cat({S("A"), Int32Bytes(99), Z("chan"), S("C"), Z("NOTIFY"), S("Z")}))), "");
  EXPECT_EQ(notify.Text, "chan|99|");
  s.P->Terminate();
  // The seven are the version query sent by Connect, then notice, error, the empty query, Sync,
  // anything and the raw one.
  EXPECT_EQ(peer.Count("QUERY "), 7);  // with SELECT VERSION()
}

TEST(PgScriptedPeerTest, Protocol20RefusesSaslAndShortLengths) {
  {
    // SASL belongs to protocol 3.0, so a 2.0 client must refuse the request as an unknown method
    // instead of trying to answer it.
    TPgPeer peer({"--proto", "2", "--auth", "scram"});
    TPeerSession s(true);
    try {
      s.Connect(peer.Port(), "eve", "x");
      ADD_FAILURE();
    } catch (const EPgError& e) {
      EXPECT_EQ(e.GetMessage(), SPgUnknownAuthMethod);
    }
  }
  // In these replies the reader cannot tell where the next message begins, so the error must be
  // fatal. In the row cases the byte 0x80 is the bitmap of present columns with the bit of the
  // first column set; a length therefore follows, and that length is the bad part.
  struct {
    const char* Name;
    TBytes Reply;
    const char* Error;
  } cases[] = {
      // A value length below 4 (the 2.0 length counts itself).
      {"value_length_3",
       Cat({S("T"), Int16Bytes(1), Z("c"), Int32Bytes(25), Int16Bytes(-1), Int32Bytes(-1), S("D"), TBytes{0x80},
            Int32Bytes(3), S("Z")}),
       "Invalid length"},
      {"negative_value_length",
       Cat({S("T"), Int16Bytes(1), Z("c"), Int32Bytes(25), Int16Bytes(-1), Int32Bytes(-1), S("D"), TBytes{0x80},
            Int32Bytes(-5), S("Z")}),
       "Invalid length"},
      // Without lengths an unknown message cannot be skipped.
      {"unknown_type", Cat({S("w"), Z("junk"), S("Z")}), "Unexpected server response : w"},
      {"binary_row", Cat({S("B"), TBytes{0x80}, S("Z")}), "Unexpected server response : B"},
      {"empty_query_without_ready", Cat({S("I"), TBytes{0}, S("C")}), "Unexpected server response : C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPgPeer peer({"--proto", "2"});
    TPeerSession s(true);
    s.Connect(peer.Port(), "eve", "");
    try {
      s.Scalar("raw:" + Hex(c.Reply));
      ADD_FAILURE() << "accepted";
    } catch (const EPgError& e) {
      EXPECT_NE(e.GetMessage().find(c.Error), std::string::npos) << e.GetMessage();
      EXPECT_EQ(e.GetSeverity(), esFatal);
    }
    // A fatal protocol error marks the link as broken, and from then on even Sync raises instead
    // of writing to it.
    EXPECT_TRUE(s.P->IsBroken());
    EXPECT_THROW(s.P->Sync(true), EPgError);
  }
}

// ---- errors and notices of protocol 3.0

TEST(PgScriptedPeerTest, ErrorFieldsAndNotices) {
  TPgPeer peer({});
  TPeerSession s;
  std::vector<EPgError> notices;
  struct TLog {
    std::vector<EPgError>* Out;
    // The errors are copied out of the list, so the test can look at them after the handler has
    // returned.
    static void On(void* data, TPgErrors* list) {
      for (int32_t i = 0; i < list->Count(); i++) static_cast<TLog*>(data)->Out->push_back(*list->GetItem(i));
    }
  } log{&notices};
  s.P->OnNotice = TPgNoticeEvent{&log, &TLog::On};
  s.Connect(peer.Port(), "frank", "");
  EXPECT_EQ(s.P->GetParameterValue("datestyle"), "ISO, MDY");
  EXPECT_EQ(s.Query("notice"), "");
  // This is an ASSERT because the lines below index both entries.
  ASSERT_EQ(notices.size(), 2u);
  // The localised "S" says HINWEIS; "V" decides. "P" and "L" are no numbers.
  EXPECT_EQ(notices[0].GetSeverity(), esNotice);
  EXPECT_EQ(notices[0].GetMessage(), "first notice");
  EXPECT_EQ(notices[0].GetPosition(), 0);
  EXPECT_EQ(notices[0].GetLineNumber(), 0);
  EXPECT_EQ(notices[0].GetCode(), "00000");
  EXPECT_EQ(notices[1].GetSeverity(), esWarning);

  TPgSQLStatement st;
  s.P->SendQuery(&st, "error", false);
  try {
    s.P->ProcessMessages(0, false);
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetSeverity(), esError);
    EXPECT_EQ(e.GetCode(), "42P01");
    EXPECT_EQ(e.GetMessage(), "boom happened");
    EXPECT_EQ(e.GetDetailMsg(), "the detail");
    EXPECT_EQ(e.GetHint(), "the hint");
    // The position and the line number arrive as text and are turned into numbers; the notices
    // above show that text which is not a number gives 0.
    EXPECT_EQ(e.GetPosition(), 12);
    EXPECT_EQ(e.GetLineNumber(), 34);
    EXPECT_EQ(e.GetFileName(), "parse.c");
    EXPECT_EQ(e.GetProcedureName(), "proc");
    EXPECT_EQ(e.GetCallStack(), "ctx");
  }
  s.P->ReleaseStatement(&st);
  EXPECT_EQ(s.P->GetState(), pstReady);
  EXPECT_FALSE(s.P->IsBroken());
  // Protocol 3.0 reports an empty query as an error, where the 2.0 session test gets none. The
  // query after it shows that the session goes on.
  EXPECT_EQ(s.Query(""), SPgNoSQLStatement);
  EXPECT_EQ(s.Query("fine"), "");
}

TEST(PgScriptedPeerTest, StartupErrors) {
  // Each reply is sent in answer to the start-up packet. For the old text form, the severity word,
  // the blanks after the colon and the final newline are stripped from the message. A severity
  // that is missing or not recognised counts as an ordinary error, except with code 28000, which
  // makes it fatal.
  struct {
    const char* Name;
    TBytes Reply;
    TPgSeverity Severity;
    const char* Message;
  } cases[] = {
      // A 2.0 server's answer to a 3.0 start-up.
      {"v20_error_text", Cat({S("E"), Z("FATAL:  unsupported frontend protocol 3.0\n")}), esFatal,
       "unsupported frontend protocol 3.0"},
      // A severity word that is not one of the eight, with 28000 and with
      // another code.
      {"unknown_severity_28000", Msg('E', Cat({Z("SXYZ"), Z("C28000"), Z("Mno entry"), TBytes{0}})), esFatal,
       "no entry"},
      {"unknown_severity_other", Msg('E', Cat({Z("SXYZ"), Z("C53300"), Z("Mtoo many"), TBytes{0}})), esError,
       "too many"},
      {"no_severity", Msg('E', Cat({Z("Monly a message"), TBytes{0}})), esError, "only a message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPgPeer peer({"--startup-reply", Hex(c.Reply)});
    TPeerSession s;
    try {
      s.Connect(peer.Port(), "gina", "");
      ADD_FAILURE();
    } catch (const EPgError& e) {
      EXPECT_EQ(e.GetSeverity(), c.Severity);
      EXPECT_EQ(e.GetMessage(), c.Message);
    }
  }
}

// The peer offers only a SASL mechanism that the client does not have, so the login must stop on
// the client's side with a fatal error.
TEST(PgScriptedPeerTest, LoginRequestsNotSupported) {
  TPgPeer peer({"--auth", "sasl-unknown"});
  TPeerSession s;
  try {
    s.Connect(peer.Port(), "hans", "x");
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetMessage(), SPgUnknownAuthMethod);
    EXPECT_EQ(e.GetSeverity(), esFatal);
  }
}

TEST(PgScriptedPeerTest, SilentCloseDuringLogin) {
  for (const char* database : {"db", ""}) {
    SCOPED_TRACE(database);
    TPgPeer peer({"--auth", "close"});
    TPeerSession s;
    try {
      s.Connect(peer.Port(), "hans", "x", smDisable, database);
      ADD_FAILURE();
    } catch (const EPgError& e) {
      std::string expected = SPgServerClosed;
      // Without a database name the message gains a hint to specify one, joined to the usual text
      // by a full stop and a blank.
      if (!*database) expected += std::string(". ") + SPgSpecifyDatabase;
      EXPECT_EQ(e.GetMessage(), expected);
      EXPECT_EQ(e.GetSeverity(), esFatal);
    }
  }
}

TEST(PgScriptedPeerTest, ApplicationNameRetriedOnce) {
  {
    // The peer refuses the first start-up with code 42704 because of application_name. The client
    // must then connect a second time by itself, which is why the peer is told to accept two
    // connections.
    TPgPeer peer({"--connections", "2", "--appname-42704"});
    TPeerSession s;
    s.Connect(peer.Port(), "ida", "", smDisable, "db", "my app");
    EXPECT_EQ(s.P->GetState(), pstReady);
    s.P->Terminate();
    EXPECT_EQ(peer.Count("STARTUP 3 "), 2);
    // The log has other lines as well, so the start-up packets are picked out by prefix and kept
    // in order of arrival.
    std::vector<std::string> startups;
    for (const std::string& l : peer.Lines())
      if (l.rfind("STARTUP 3 ", 0) == 0) startups.push_back(l);
    // The first packet must carry the parameter and the second must leave it out; otherwise the
    // retry would meet the same refusal.
    EXPECT_NE(startups[0].find(Hex(Z("application_name"))), std::string::npos);
    EXPECT_EQ(startups[1].find(Hex(Z("application_name"))), std::string::npos);
  }
  {
    // A server that refuses every start-up that way: once more, then the
    // error.
    TPgPeer peer({"--connections", "2", "--always-42704"});
    TPeerSession s;
    try {
      s.Connect(peer.Port(), "ida", "", smDisable, "db", "my app");
      ADD_FAILURE();
    } catch (const EPgError& e) {
      EXPECT_EQ(e.GetCode(), "42704");
    }
    // Exactly two start-ups show that the retry is not repeated when the second attempt fails with
    // the same code.
    EXPECT_EQ(peer.Count("STARTUP 3 "), 2);
  }
}

// ---- SCRAM

TEST(PgScriptedPeerTest, ScramMechanismChoice) {
  // The PLUS variant needs a TLS channel to bind to. On this clear link it has to be passed over,
  // and when nothing else is offered the login fails.
  struct {
    const char* Mechanisms;
    const char* Chosen;  // "" when the login must fail with Unknown auth method
  } cases[] = {
      {"SCRAM-SHA-256-PLUS,SCRAM-SHA-256", "SCRAM-SHA-256"},  // no TLS: no binding
      {"SCRAM-SHA-256", "SCRAM-SHA-256"},
      {"X-FIRST,Y-SECOND,SCRAM-SHA-256", "SCRAM-SHA-256"},  // the whole list is read
      {"SCRAM-SHA-256-PLUS", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mechanisms);
    TPgPeer peer({"--auth", "scram", "--password", "pencil", "--mechanisms", c.Mechanisms});
    TPeerSession s;
    if (!*c.Chosen) {
      try {
        s.Connect(peer.Port(), "user", "pencil");
        ADD_FAILURE();
      } catch (const EPgError& e) {
        EXPECT_EQ(e.GetMessage(), SPgUnknownAuthMethod);
      }
      continue;
    }
    s.Connect(peer.Port(), "user", "pencil");
    EXPECT_EQ(s.P->GetAuthMechanism(), c.Chosen);
    s.P->Terminate();
    std::string sasl = peer.Line("SASL ");
    // The leading n says that the client does not support channel binding. The user name inside
    // the SCRAM message is left empty; PostgreSQL takes it from the start-up packet.
    EXPECT_EQ(sasl.rfind(std::string(c.Chosen) + " n,,n=,r=", 0), 0u) << sasl;
    EXPECT_EQ(peer.Line("SASLFINAL ").substr(0, 3), "ok ");
  }
}

TEST(PgScriptedPeerTest, ScramOverTls) {
  LX_SERVERS(servers);
  std::string cert = servers.Value("LX_PG_SSL_SERVER_CERT");
  std::string key = servers.Value("LX_PG_SSL_SERVER_KEY");
  // The peer serves TLS with this key, so the test depends on the current user being able to read
  // it.
  LX_REQUIRE(access(key.c_str(), R_OK) == 0, "the server key cannot be read by this user");
  // The server offers -PLUS: the tls-server-end-point binding of its
  // certificate, checked by the peer.
  {
    TPgPeer peer({"--auth", "scram", "--password", "pencil", "--tls", cert, key});
    TPeerSession s;
    s.Connect(peer.Port(), "user", "pencil", smRequire);
    // When both variants are on offer over TLS, the client must pick the one with channel binding.
    EXPECT_EQ(s.P->GetAuthMechanism(), "SCRAM-SHA-256-PLUS");
    s.P->Terminate();
    EXPECT_EQ(peer.Line("SASL ").rfind("SCRAM-SHA-256-PLUS p=tls-server-end-point,,n=,r=", 0), 0u);
    EXPECT_EQ(peer.Line("SASLFINAL ").substr(0, 3), "ok ");
  }
  // It does not: the client says it could have bound the channel.
  {
    TPgPeer peer({"--auth", "scram", "--password", "pencil", "--mechanisms", "SCRAM-SHA-256", "--tls", cert, key});
    TPeerSession s;
    s.Connect(peer.Port(), "user", "pencil", smRequire);
    s.P->Terminate();
    EXPECT_EQ(peer.Line("SASL ").rfind("SCRAM-SHA-256 y,,n=,r=", 0), 0u) << peer.Line("SASL ");
    // The c= attribute repeats the binding header of the client's first message under the
    // protection of the proof. A server that did offer PLUS could tell from it that its offer had
    // been changed on the way.
    EXPECT_EQ(peer.Line("SASLFINAL ").rfind("ok c=eSws,", 0), 0u);
  }
}

// ProofSent tells how far the exchange gets before the client stops. A bad nonce is noticed in the
// server's first message, so no proof may go out; the other cases go wrong only after the client
// has sent it.
TEST(PgScriptedPeerTest, MisbehavingScramServers) {
  struct {
    const char* Attack;
    const char* Error;
    bool ProofSent;
  } cases[] = {
      {"bad-nonce", SScramAuthFailed, false},
      {"bad-signature", SScramAuthFailed, true},
      // AuthenticationOk without proof of the server's knowledge.
      {"skip-final", SPgUnexpectedServerResponse, true},
      {"final-code", SPgUnexpectedServerResponse, true},
      {"error-final", "invalid-proof", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Attack);
    TPgPeer peer({"--auth", "scram", "--password", "pencil", "--scram", c.Attack});
    TPeerSession s;
    try {
      s.Connect(peer.Port(), "user", "pencil");
      // The base class is caught because the cases do not all have to raise the same exception
      // type; the message text tells them apart.
      ADD_FAILURE() << "logged in";
    } catch (const Exception& e) {
      EXPECT_NE(e.GetMessage().find(c.Error), std::string::npos) << e.GetMessage();
    }
    // None of these servers may leave the session in the authenticated state, even though some of
    // them announce success.
    EXPECT_NE(s.P->GetState(), pstAuthenticated);
    s.P.reset();
    // The text beginning with "non" stands for a peer that saw no final client message.
    EXPECT_EQ(peer.Line("SASLFINAL ").substr(0, 3), c.ProofSent ? "ok " : "non");
  }
  // A wrong password: the server's own error.
  TPgPeer peer({"--auth", "scram", "--password", "pencil"});
  // Here the exchange itself is correct and only the password differs, so the error must be the
  // one from the server with its own code, not the client's SCRAM failure.
  TPeerSession s;
  try {
    s.Connect(peer.Port(), "user", "pen");
    ADD_FAILURE();
  } catch (const EPgError& e) {
    EXPECT_EQ(e.GetCode(), "28P01");
  }
}

// ---- integrated login

TEST(PgScriptedPeerTest, SspiLoginWithNtlm) {
  // mkdtemp replaces the X characters in place, so the path has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/lx-pgsspi-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string users = std::string(tmpl) + "/users";
  FILE* f = fopen(users.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // One line for each user: domain, name and password, separated by colons. The peer must later
  // report the same domain and name.
  fputs("TESTDOM:alice:Secret123\n", f);
  fclose(f);
  // Read by the acceptor in the peer and by the client's NTLM package.
  setenv("NTLM_USER_FILE", users.c_str(), 1);
  {
    // The peer is started after the variable is set, so that it inherits the path of the users
    // file.
    TPgPeer peer({"--auth", "sspi"});
    TPeerSession s;
    // The password argument is empty: the credentials come from the users file through the NTLM
    // package.
    s.Connect(peer.Port(), "alice", "");
    EXPECT_EQ(s.P->GetState(), pstReady);
    s.P->Terminate();
    EXPECT_EQ(peer.Line("SSPI "), "ok TESTDOM\\alice");
  }
  {
    // Protocol 2.0 has no integrated login.
    TPgPeer peer({"--proto", "2", "--auth", "sspi"});
    TPeerSession s(true);
    try {
      s.Connect(peer.Port(), "alice", "");
      ADD_FAILURE();
    } catch (const EPgError& e) {
      EXPECT_EQ(e.GetMessage(), SPgUnknownAuthMethod);
    }
  }
  // The variable is removed so that later tests in this process do not see it. The file has to go
  // before the directory, since rmdir removes only an empty one.
  unsetenv("NTLM_USER_FILE");
  unlink(users.c_str());
  rmdir(tmpl);
}

// ---- TLS request

TEST(PgScriptedPeerTest, ReplyToTheSslRequest) {
  // Replies are given in hex. Prefer goes on in clear after a plain refusal, while require stops.
  // Extra bytes behind the answer are fatal in both modes, even for prefer, which would otherwise
  // have accepted the clear link.
  struct {
    const char* Reply;
    TSSLMode Mode;
    const char* Error;  // "" when the session goes on in clear
  } cases[] = {
      {"4e", smPrefer, ""},
      {"4e", smRequire, SPgSSLNotAllowed},
      // Bytes behind the one-byte answer were not sent by the server.
      {"53" "5a000000054900", smRequire, SPgUnencryptedAfterSSL},
      {"4e" "5200000008" "00000000", smPrefer, SPgUnencryptedAfterSSL},
      // An error answer with a mode that needs TLS.
      {"45", smRequire, SPgUnexpectedServerResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    TPgPeer peer({"--ssl-reply", c.Reply});
    TPeerSession s;
    if (!*c.Error) {
      s.Connect(peer.Port(), "kim", "", c.Mode);
      EXPECT_EQ(s.P->GetState(), pstReady);
      s.P->Terminate();
      // One request and one start-up show that the session went on over the same connection
      // instead of opening another.
      EXPECT_EQ(peer.Count("SSLREQUEST"), 1);
      EXPECT_EQ(peer.Count("STARTUP 3 "), 1);
      continue;
    }
    try {
      s.Connect(peer.Port(), "kim", "", c.Mode);
      ADD_FAILURE();
    } catch (const EPgError& e) {
      EXPECT_EQ(e.GetMessage(), c.Error);
      EXPECT_EQ(e.GetSeverity(), esFatal);
    }
    s.P.reset();
    // The prefix has no version digit, so a start-up packet of either protocol would be counted.
    EXPECT_EQ(peer.Count("STARTUP "), 0);  // nothing was sent after the answer
  }
}

TEST(PgScriptedPeerTest, PreferConnectsAgainWithoutTlsAfterAnErrorAnswer) {
  // A server that knows no TLS answers the request with an error: prefer
  // opens a second connection without the request.
  TPgPeer peer({"--ssl-reply", "45", "--connections", "2"});
  TPeerSession s;
  s.Connect(peer.Port(), "kim", "", smPrefer);
  EXPECT_EQ(s.P->GetState(), pstReady);
  EXPECT_EQ(s.Scalar("SELECT VERSION()").rfind("PostgreSQL", 0), 0u);
  s.P->Terminate();
  s.P.reset();
  EXPECT_EQ(peer.Count("SSLREQUEST"), 1);
  // Only the second connection gets as far as a start-up packet; the first is given up after the
  // answer to its TLS request. The peer must therefore count one of each over its two connections.
  EXPECT_EQ(peer.Count("STARTUP 3 "), 1);
}

// Messages of protocol 2.0 have no length word, so nothing may follow the terminate byte. The peer
// has to report 0 for what came after it.
TEST(PgScriptedPeerTest, Protocol20TerminateIsOneByte) {
  TPgPeer peer({"--proto", "2"});
  TPeerSession s(true);
  s.Connect(peer.Port(), "dave", "");
  s.P->Terminate();
  EXPECT_EQ(peer.Line("AFTER-TERMINATE "), "0");
}

// ---- the connection time-out bounds the whole start-up

TEST(PgScriptedPeerTest, StartUpEndsByTheConnectionTimeOut) {
  // Each peer keeps the login going in a different way: by slow bytes, by costly computation or by
  // a length that its data does not reach. The last two must be refused on the announced number
  // alone, without waiting for the time-out.
  struct {
    const char* Name;
    std::vector<std::string> Options;
    const char* Error;
  } cases[] = {
      // One byte every half second: every receive is quick, the start-up
      // is not.
      {"dripping_server", {"--drip-ms", "500"}, "timed out"},
      // Half an hour of key derivation is refused before it starts.
      {"slow_iterations", {"--auth", "scram", "--password", "pw", "--scram", "slow-iterations"}, "SCRAM iterations"},
      // A login message that claims 2 GB and sends 30 bytes.
      {"huge_sasl_message", {"--auth", "scram", "--password", "pw", "--scram", "huge-length"}, "Invalid length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPgPeer peer(c.Options);
    TPeerSession s;
    // The options are set by hand because the Connect helper fixes the time-out at 10 seconds, and
    // this test needs 3.
    s.P->SetTransportOptions(smDisable, nullptr, nullptr, &s.Proxy, &s.SSL);
    // A steady clock is used, so a change of the system time during the test cannot distort the
    // measurement.
    auto begin = std::chrono::steady_clock::now();
    try {
      s.P->Connect("127.0.0.1", peer.Port(), 3, "db", "user", "pw", "", ivIPv4);
      ADD_FAILURE() << "connected";
    } catch (const EPgError& e) {
      EXPECT_NE(e.GetMessage().find(c.Error), std::string::npos) << e.GetMessage();
      EXPECT_EQ(e.GetSeverity(), esFatal);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The limit is well above the 3 seconds given to Connect, which leaves room for a slow machine
    // and still tells a bounded start-up from an unbounded one.
    EXPECT_LT(seconds, 15.0);  // a minute or half an hour without the bound
    // A failed start-up must not leave its transport attached to the net object.
    EXPECT_EQ(s.P->GetNet()->GetVio(), nullptr);
  }
}

// ---- lengths from the server are not allocated ahead of the bytes

long MaxRssKiB() {
  // ru_maxrss is the peak of the whole process, in KiB on Linux, and it does not fall again. The
  // difference between two readings is therefore the growth beyond the earlier peak.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(PgScriptedPeerTest, AClaimedValueIsNotAllocatedBeforeItArrives) {
  TPgPeer peer({});
  TPeerSession s;
  s.Connect(peer.Port(), "lee", "");
  // Shortened only after the login, so that the wait for the bytes that do not come lasts about a
  // second and the start-up keeps its normal limit.
  s.P->SetTimeout(1);
  // A value of almost 1 GB is announced; 30 bytes of it come.
  TBytes reply = Cat({RowDesc1(), MsgLen('D', 0x7fffffff, Cat({Int16Bytes(1), Int32Bytes(0x3fffffff),
                                                               S(std::string(30, 'x'))}))});
  // Read after the reply has been built, so that the test's own buffers are already part of the
  // first figure.
  long before = MaxRssKiB();
  try {
    s.Scalar("raw:" + Hex(reply));
    ADD_FAILURE();
  } catch (const EPgError& e) {
    // The receive time-out says what it is.
    EXPECT_NE(e.GetMessage().find("timed out"), std::string::npos) << e.GetMessage();
    // "temporarily" would come from the system's text for a receive that has nothing to read yet,
    // which tells a user nothing about a time-out.
    EXPECT_EQ(e.GetMessage().find("temporarily"), std::string::npos) << e.GetMessage();
  }
  // The limit is 256 MiB, a quarter of the announced size. A buffer allocated and filled for the
  // full claim would exceed it, while one that grows with the 30 received bytes stays far below.
  EXPECT_LT(MaxRssKiB() - before, 256 * 1024);
  EXPECT_TRUE(s.P->IsBroken());
}

// ---- the rest of an abandoned statement

TEST(PgScriptedPeerTest, Protocol20AbandonedRowsAreDrained) {
  TPgPeer peer({"--proto", "2"});
  TPeerSession s(true);
  s.Connect(peer.Port(), "dave", "");
  int32_t seen = 0;
  struct TCount {
    // Counts the rows handed out and ignores their content; data points to the counter.
    static void On(void* data, TPgBufferProvider*, int32_t, int32_t, int32_t, void*) { ++*static_cast<int32_t*>(data); }
  };
  // Kept on the heap so that the statement can be destroyed while part of its result is still
  // unread.
  auto st = std::make_unique<TPgSQLStatement>();
  s.P->SendQuery(st.get(), "rows:5", true);
  // Two of the five rows are taken, so three rows and the end of the reply are still to come on
  // the link.
  EXPECT_EQ(s.P->FetchRows(st.get(), 2, 0, nullptr, TPgRowCallback{&seen, &TCount::On}), 2);
  // The release comes before the statement is destroyed. What is left of the reply must then be
  // drained without it, or the next query would take old rows for its own answer.
  s.P->ReleaseStatement(st.get());
  st.reset();
  EXPECT_EQ(s.Query("rows:3"), "");
  EXPECT_FALSE(s.P->IsBroken());
  EXPECT_EQ(s.Scalar("SELECT VERSION()").rfind("PostgreSQL", 0), 0u);
}

TEST(PgScriptedPeerTest, Protocol20FollowsTheTransactionByItsTags) {
  TPgPeer peer({"--proto", "2"});
  TPeerSession s(true);
  s.Connect(peer.Port(), "dave", "");
  EXPECT_EQ(s.P->GetTransactionStatus(), tsIdle);
  // The ready message of 2.0 is a single byte without a transaction status, so the client has only
  // the command tags and errors to go by.
  auto reply = [](const TBytes& body) { return "raw:" + Hex(Cat({body, S("Z")})); };
  EXPECT_EQ(s.Query(reply(Cat({S("C"), Z("BEGIN")}))), "");
  EXPECT_EQ(s.P->GetTransactionStatus(), tsInTransaction);
  // The same error would leave the status idle outside a transaction. Here it follows BEGIN, so
  // the transaction counts as failed until ROLLBACK ends it.
  EXPECT_EQ(s.Query(reply(Cat({S("E"), Z("ERROR:  boom")}))), "boom");
  EXPECT_EQ(s.P->GetTransactionStatus(), tsFailed);
  EXPECT_EQ(s.Query(reply(Cat({S("C"), Z("ROLLBACK")}))), "");
  EXPECT_EQ(s.P->GetTransactionStatus(), tsIdle);
}

TEST(PgScriptedPeerTest, CommandTagsCount64Bit) {
  TPgPeer peer({});
  TPeerSession s;
  s.Connect(peer.Port(), "max", "");
  // Row counts add up over the commands of one query, while the tag and the OID are those of the
  // last: 5000000000 + 3 = 5000000003, which does not fit in 32 bits, with tag UPDATE and OID 0.
  // An INSERT tag holds the OID first and then the rows. Of CREATE TABLE only the first word is
  // kept, and the counts of SELECT and MOVE are not taken as affected rows.
  struct {
    TBytes Reply;
    const char* Tag;
    int64_t Rows;
    int64_t Oid;
  } cases[] = {
      {Cat({Complete("INSERT 0 5000000000"), Complete("UPDATE 3"), Ready()}), "UPDATE", 5000000003, 0},
      {Cat({Complete("INSERT 16384 1"), Ready()}), "INSERT", 1, 16384},
      {Cat({Complete("DELETE 1x"), Ready()}), "DELETE", 0, 0},  // not a number: 0
      {Cat({Complete("SELECT 7"), Complete("CREATE TABLE"), Ready()}), "CREATE", 0, 0},
      {Cat({Complete("MOVE 12"), Ready()}), "MOVE", 0, 0},
      {Cat({Complete("COMMIT"), Ready()}), "COMMIT", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Tag);
    TPgSQLStatement st;
    // The statement is passed in because its fields are read after Query has released it.
    EXPECT_EQ(s.Query("raw:" + Hex(c.Reply), &st), "");
    EXPECT_EQ(st.CommandTag, c.Tag);
    EXPECT_EQ(st.RowsAffected, c.Rows);
    EXPECT_EQ(st.LastOID, c.Oid);
  }
}

TEST(PgScriptedPeerTest, NoticeHandlerThatRaises) {
  TPgPeer peer({});
  TPeerSession s;
  struct TThrower {
    static void On(void*, TPgErrors*) { throw Exception("handler failed"); }
  };
  s.Connect(peer.Port(), "nina", "");
  // Installed after the login, so only notices that come with the query reach the throwing
  // handler.
  s.P->OnNotice = TPgNoticeEvent{nullptr, &TThrower::On};
  // The notices come with an error: the handler's exception wins, and no
  // error is left behind for the next loop.
  TBytes reply = Cat({Msg('N', Cat({Z("SNOTICE"), Z("Mn"), TBytes{0}})), Msg('E', Cat({Z("SERROR"), Z("Me"), TBytes{0}})),
                      Ready()});
  TPgSQLStatement st;
  EXPECT_THROW(s.P->SendQuery(&st, "raw:" + Hex(reply), true), Exception);
  s.P->ReleaseStatement(&st);
  // The handler is removed before the next query, so an error there could come only from something
  // the first reply left behind.
  s.P->OnNotice = TPgNoticeEvent{};
  EXPECT_EQ(s.Query("next"), "");
  EXPECT_FALSE(s.P->IsBroken());
}

// ---- hostile replies to a query

struct THostileCase {
  const char* Name;
  // The bytes are sent as they stand in answer to the query, including the ready message where the
  // case has one.
  TBytes Reply;
  const char* Error;  // "" when the query must succeed
  bool Broken;        // the link is unusable afterwards
};

// Msg writes the true length and MsgLen a false one; the length counts its own four bytes. In
// tag_without_terminator the 8 covers only "SELE", so the rest of the tag lies outside its
// message. In error_fields_past_length 4 + 6 = 10 ends just before the zero of "SERROR". In
// column_beyond_message the 13 leaves three bytes for a column that claims 100; enough bytes
// follow on the link, yet the column must not be read from them.
std::vector<THostileCase> HostileCases() {
  // 100000 characters exceed the 64 KiB read buffer, so this notice can be read only over several
  // refills.
  std::string big(100000, 'n');
  return {
      // A message type this client does not know, or one that has no place
      // in the reply, is never skipped: the session is out of step.
      {"unknown_type", Cat({Msg('w', S("whatever it holds")), RowDesc1(), DataRow1("v"), Complete("SELECT 1"),
                            Ready()}),
       "Unexpected server response : w", true},
      {"negotiate_version_in_a_query",
       Cat({Msg('v', Cat({Int32Bytes(0), Int32Bytes(0)})), RowDesc1(), DataRow1("v"), Complete("SELECT 1"),
            Ready()}),
       "Unexpected server response : v", true},
      {"key_data_in_a_query", Cat({Msg('K', Cat({Int32Bytes(1), Int32Bytes(2)})), RowDesc1(), DataRow1("v"),
                                   Complete("SELECT 1"), Ready()}),
       "Unexpected server response : K", true},
      {"copy_data_without_copy_out", Cat({Msg('d', S("a\tb\n")), RowDesc1(), DataRow1("v"), Complete("SELECT 1"),
                                          Ready()}),
       "Unexpected server response : d", true},
      {"ready_with_unknown_status", Cat({RowDesc1(), DataRow1("v"), Complete("SELECT 1"), Msg('Z', S("Q"))}),
       "Unexpected server response : Z", true},
      // A value beyond the server's own limit of 1 GB.
      {"value_over_one_gigabyte",
       Cat({RowDesc1(), MsgLen('D', 0x7fffffff, Cat({Int16Bytes(1), Int32Bytes(0x7fffffff), S(std::string(30, 'x'))}))}),
       "Invalid length", true},
      // A control message longer than any the server sends.
      {"parameter_status_of_two_gigabytes", Cat({MsgLen('S', 0x7fffffff, S(std::string(30, 'x')))}),
       "Invalid length", true},
      // A notice whose text is longer than the read buffer.
      {"notice_over_64k", Cat({Msg('N', Cat({Z("SNOTICE"), Z("M" + big), TBytes{0}})), RowDesc1(), DataRow1("v"),
                               Complete("SELECT 1"), Ready()}),
       "", false},
      // Copying out is refused (NotSupported), but the session stays in
      // step.
      {"copy_out", Cat({Msg('H', Cat({TBytes{0}, Int16Bytes(1), Int16Bytes(0)})), Msg('d', S("a\tb\n")),
                        Msg('c', {}), Complete("COPY 1"), Ready()}),
       "runs through the loader", false},
      {"length_below_four", Cat({MsgLen('C', 2, {}), Ready()}), "Invalid length", true},
      {"tag_without_terminator", Cat({MsgLen('C', 8, S("SELE")), S("CT 1"), TBytes{0}, Ready()}),
       "Invalid length", true},
      {"column_beyond_message",
       Cat({RowDesc1(), MsgLen('D', 4 + 2 + 4 + 3, Cat({Int16Bytes(1), Int32Bytes(100), S("abc")})),
            S(std::string(120, 'x'))}),
       "Invalid length", true},
      {"column_count_mismatch",
       Cat({RowDesc1(), Msg('D', Cat({Int16Bytes(2), Int32Bytes(1), S("a"), Int32Bytes(1), S("b")})),
            Complete("SELECT 1"), Ready()}),
       "Invalid column count in server message 'D': 2", true},
      {"negative_column_size",
       Cat({RowDesc1(), Msg('D', Cat({Int16Bytes(1), Int32Bytes(-7)})), Complete("SELECT 1"), Ready()}),
       "Invalid length", true},
      {"error_fields_past_length", Cat({MsgLen('E', 4 + 6, Cat({Z("SERROR"), Z("Mboom")})), TBytes{0}, Ready()}),
       "Invalid length", true},
      // Bytes behind what a message holds: its length lies.
      {"bytes_after_the_tag", Cat({RowDesc1(), DataRow1("v"), Msg('C', Cat({Z("SELECT 1"), S("junk")})), Ready()}),
       "Invalid length", true},
      {"ready_too_short", Cat({RowDesc1(), DataRow1("v"), Complete("SELECT 1"), Msg('Z', {})}), "Invalid length",
       true},
      {"row_description_too_short", Cat({Msg('T', Int16Bytes(3)), Ready()}), "Invalid length", true},
      {"authentication_in_a_query", Cat({Msg('R', Int32Bytes(0)), Ready()}), "Unexpected server response : R",
       true},
      {"parameter_status_unterminated", Cat({Msg('S', S("name")), Ready()}), "Invalid length", true},
  };
}

TEST(PgScriptedPeerTest, HostileReplies) {
  for (const THostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.Name);
    // A new peer and session for each case, because many of the replies leave the link unusable.
    TPgPeer peer({});
    TPeerSession s;
    s.Connect(peer.Port(), "lee", "");
    std::string error;
    std::string value;
    // Scalar is used because the accepted case has to deliver its row too. The wider ELxError is
    // caught since the refusal of copy-out is reported as not supported and need not be an
    // EPgError.
    try {
      value = s.Scalar("raw:" + Hex(c.Reply));
    } catch (const ELxError& e) {
      error = e.GetMessage();
    }
    // Getting "v" proves that the row behind the oversized notice was still read in step.
    if (!*c.Error) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(value, "v");
    } else {
      EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    }
    EXPECT_EQ(s.P->IsBroken(), c.Broken);
    if (c.Broken) {
      // A broken session must refuse further work, so no later query can read what is left of the
      // bad reply.
      EXPECT_THROW(s.P->Sync(true), EPgError);
    } else {
      // An error that leaves the link whole must also leave nothing unread: the next query has to
      // get its own answer.
      EXPECT_EQ(s.Query("next"), "");
      EXPECT_EQ(s.P->GetState(), pstReady);
    }
  }
}

}  // namespace
