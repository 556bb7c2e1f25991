// The keys of a PostgreSQL connection string and the property codes of the
// PostgreSQL connection, without a server.
#include <gtest/gtest.h>

#include <string>

#include "postgres/PgClasses.h"
#include "postgres/PgConnectionString.h"
#include "postgres/PgDataTypeMap.h"

namespace {

// Each call hands out its own unconnected instance, so a property set in one case cannot carry
// over into the next.
std::unique_ptr<TPgSQLConnection> NewPg() { return NewConnection<TPgSQLConnection>(); }

// Renders whatever variant GetProp delivers as text, which lets integers, booleans and strings
// share one kind of assertion. Booleans come out as "True" or "False" and enumerations as their
// ordinal. An exception from GetProp passes through to the caller.
std::string Prop(const TPgSQLConnection& c, int32_t code) {
  Variant v;
  c.GetProp(code, v);
  return VarToStr(v);
}

// A value of the key's kind that differs from its default, and how the
// property reads it back.
struct TSample {
  // Goes after the "=" in the connection string. For an enumeration it is the name, while Read
  // holds the ordinal.
  std::string Text;
  std::string Read;
};
// The sample has to differ from the default because the builder leaves values at their default out
// of the text it writes, and the search for the key in that text would then find nothing.
TSample SampleFor(const TPgConnectionStringKey& k) {
  switch (k.Kind) {
    case cpInteger: return {"4321", "4321"};
    case cpBoolean: return k.Default.AsBoolean() ? TSample{"False", "False"} : TSample{"True", "True"};
    case cpEnum: {
      // Names is indexed by ordinal. With four names last is 3, so a default of 0 picks 3 and a
      // default of 3 picks 0. The enumeration needs at least two names for the pick to differ from
      // the default.
      int32_t last = static_cast<int32_t>(k.TypeInfo->Names.size()) - 1;
      int32_t pick = k.Default.AsInteger() == last ? 0 : last;
      return {k.TypeInfo->Names[static_cast<size_t>(pick)], std::to_string(pick)};
    }
    default:
      // The character set must be a known encoding name, since unknown ones are refused, so the
      // generated text below would not do.
      if (k.Code == prCharset) return {"latin1", "latin1"};
      // A schema value may be a comma-separated list, so the sample checks that the comma survives
      // the round trip.
      if (k.Code == prSchema) return {"a,b", "a,b"};
      // Building the property code into the value makes it unique per key: code 7 gives "v7 x". A
      // value that lands on another key's property then shows up as a mismatch. The inner blank
      // checks that values are not cut at a space.
      return {"v" + std::to_string(k.Code) + " x", "v" + std::to_string(k.Code) + " x"};
  }
}

// Runs every accepted spelling through a full round trip: text to property, property to text, and
// that text to a second connection.
TEST(PgConnectionStringTest, EveryKeyAndSynonymSetsItsPropertyCode) {
  const auto& keys = PgConnectionStringKeys();
  // Pins the size of the key table, so adding or removing a key means changing this number too.
  ASSERT_EQ(keys.size(), 28u);
  for (const TPgConnectionStringKey& k : keys) {
    std::vector<std::string> names = k.Synonyms;
    // The primary name joins a copy of the synonyms, so it is tested by the same loop and the
    // shared table stays untouched.
    names.insert(names.begin(), k.Name);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      auto c = NewPg();
      auto b = NewPgConnectionStringBuilder(*c);
      TSample s = SampleFor(k);
      b->SetConnectionString(name + "=" + s.Text);
      EXPECT_EQ(Prop(*c, k.Code), s.Read);
      // The key is written back under its own name.
      std::string built = b->GetConnectionString();
      EXPECT_NE(built.find(std::string(k.Name) + "="), std::string::npos) << built;
      // And the text sets a fresh connection the same way.
      auto c2 = NewPg();
      // The builder is a temporary that is gone after this statement; the values it parsed stay in
      // the connection.
      NewPgConnectionStringBuilder(*c2)->SetConnectionString(built);
      EXPECT_EQ(Prop(*c2, k.Code), s.Read);
    }
  }
}

TEST(PgConnectionStringTest, DefaultsOfAFreshConnectionWriteNothing) {
  auto c = NewPg();
  auto b = NewPgConnectionStringBuilder(*c);
  EXPECT_EQ(b->GetConnectionString(), "");
  struct {
    int32_t Code;
    const char* Value;
  } defaults[] = {
      {prConnectionTimeout, "15"}, {prIPVersion, "0"},     {prSSLMode, "0"},      {prUseHttp, "False"},
      {prProxyPort, "0"},          {prProtocolVersion, "2"}, {prPort, "0"},       {prSchema, ""},
      {prCharset, ""},             {prUseUnicode, "False"}, {prMultipleConnections, "True"},
      {prUuidWithBraces, "True"},   {prAllowCredentialsOverHttp, "False"},
  };
  for (const auto& d : defaults) EXPECT_EQ(Prop(*c, d.Code), d.Value) << d.Code;
  // Applying a text resets the keys it leaves out to their defaults.
  b->SetConnectionString("Port=6000;Use Unicode=True");
  b->SetConnectionString("Host=h");
  // The key's default is 5432, whereas a connection that never had a text applied reads 0, as the
  // table above shows.
  EXPECT_EQ(Prop(*c, prPort), "5432");
  EXPECT_EQ(Prop(*c, prUseUnicode), "False");
  EXPECT_EQ(Prop(*c, prServer), "h");
}

TEST(PgConnectionStringTest, PairsPortZeroAndSynonymsOfTheCipherList) {
  auto c = NewPg();
  auto b = NewPgConnectionStringBuilder(*c);
  b->SetConnectionString("Host=db1;Port=5433;Protocol=pv30");
  EXPECT_EQ(Prop(*c, prServer), "db1");
  EXPECT_EQ(Prop(*c, prPort), "5433");
  EXPECT_EQ(Prop(*c, prProtocolVersion), std::to_string(pv30));
  // Port 0 is left out of the text although it differs from the key's default of 5432.
  c->SetProp(prPort, 0);
  EXPECT_EQ(b->GetConnectionString().find("Port"), std::string::npos);
  // All these spellings, the misspelt ones included, must reach the same property. The value also
  // shows that ":" and "!" need no quoting.
  for (const char* key : {"SSL Cipher List", "SSL ChipherList", "SSL Chipher List", "SSL CipherList", "SSL Cipher"}) {
    auto c2 = NewPg();
    NewPgConnectionStringBuilder(*c2)->SetConnectionString(std::string(key) + "=HIGH:!aNULL");
    EXPECT_EQ(Prop(*c2, prSSLCipher), "HIGH:!aNULL") << key;
  }
}

// The message uses the key's primary name whichever synonym was given: "Protocol Version=3" is
// reported as "Protocol=3". In the last case the quotes make the semicolon part of the value, and
// only the start of the reported value is compared.
TEST(PgConnectionStringTest, BadValuesAreRefusedNamingTheKey) {
  struct {
    const char* Text;
    const char* Shown;  // the key and value the message names
  } cases[] = {
      {"SSL Mode=smFoo", "SSL Mode=smFoo"},
      {"SSL Mode=Disable", "SSL Mode=Disable"},  // no prefix may be left out
      {"Protocol=pv40", "Protocol=pv40"},
      {"Protocol Version=3", "Protocol=3"},
      {"IP Version=ivIPv7", "IP Version=ivIPv7"},
      {"Port=abc", "Port=abc"},
      {"Connection Timeout=soon", "Connection Timeout=soon"},
      {"Use Unicode=maybe", "Use Unicode=maybe"},
      {"Character Set=klingon", "Character Set=klingon"},
      {"Charset=\"latin1'; DROP TABLE t; --\"", "Character Set=latin1'; DROP"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Text);
    auto c = NewPg();
    auto b = NewPgConnectionStringBuilder(*c);
    // Only EConnectionStringError is caught here, so a refusal by any other exception type fails
    // the test.
    try {
      b->SetConnectionString(t.Text);
      ADD_FAILURE() << "accepted";
    } catch (const EConnectionStringError& e) {
      EXPECT_NE(std::string(e.what()).find(t.Shown), std::string::npos) << e.what();
    }
    // Nothing of the refused text stays behind.
    EXPECT_EQ(b->GetConnectionString(), "");
  }
}

TEST(PgConnectionStringTest, SecretsNeverAppearInErrorsOrTheDisplayForm) {
  const std::string secret = "s3cr3t-Value";
  // Each text pairs a secret with a second key whose value is refused, which forces an error
  // message while the secret is part of the input.
  for (const char* text : {"Password=%s;Port=abc", "PWD=%s;SSL Mode=smNone", "Http Password=%s;Protocol=pvX",
                           "Proxy Password=%s;Proxy Port=x"}) {
    auto c = NewPg();
    auto b = NewPgConnectionStringBuilder(*c);
    try {
      b->SetConnectionString(Format(text, secret));
      ADD_FAILURE() << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
  }
  auto c = NewPg();
  NewPgConnectionStringBuilder(*c)->SetConnectionString(
      "Host=h;User ID=u;Password=" + secret + ";Http Password=" + secret + ";Proxy Password=" + secret);
  std::string shown = PgDisplayConnectionString(*c);
  EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  // The masked key must still be present, so dropping the password from the display form
  // altogether would not pass.
  EXPECT_NE(shown.find("Password=********"), std::string::npos) << shown;
  // The text said Host; the display form writes the key's primary name, Data Source.
  EXPECT_NE(shown.find("Data Source=h"), std::string::npos) << shown;
  EXPECT_NE(shown.find("User ID=u"), std::string::npos) << shown;
}

// ---- property codes

TEST(PgPropertyCodesTest, ConnectionCodesReadBackWhatWasWritten) {
  struct {
    int32_t Code;
    // Enumerations appear both as ordinals and as names, and both read back as the ordinal:
    // "ivIPv6" gives "1". The value 1 << 40 does not fit in 32 bits, so it would come back changed
    // if it were narrowed on the way.
    Variant Value;
    const char* Read;
  } cases[] = {
      {prConnectionTimeout, int32_t{7}, "7"},
      {prDatabase, "db", "db"},
      {prPort, int32_t{6543}, "6543"},
      {prValue35, int64_t{1} << 40, "1099511627776"},
      {prMultipleConnections, false, "False"},
      {prIPVersion, int32_t{ivIPBoth}, "2"},
      {prIPVersion, "ivIPv6", "1"},
      {prUseUnicode, true, "True"},
      {prSchema, "\"My\",b", "\"My\",b"},
      {prCharset, "WIN1252", "WIN1252"},
      {prDateTimeAsObjects, true, "True"},
      {prIntervalAsString, true, "True"},
      {prGeometryAsObjects, true, "True"},
      {prRowsAsObjects, true, "True"},
      {prResolveDomains, true, "True"},
      {prGisAsObjects, true, "True"},
      {prNumericAsObjects, true, "True"},
      {prProtocolVersion, int32_t{pv20}, "0"},
      {prProtocolVersion, "pv30", "1"},
      {prSSLMode, int32_t{smAllow}, "3"},
      {prSSLMode, "smVerifyCA", "4"},
      {prDeliverNoticesImmediately, true, "True"},
      {prMessagesCharset, "LATIN1", "LATIN1"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.Code);
    // Some codes occur twice in the table, so a shared connection could let the first value hide a
    // failed second write.
    auto c = NewPg();
    EXPECT_TRUE(c->SetProp(t.Code, t.Value));
    EXPECT_EQ(Prop(*c, t.Code), t.Read);
  }
}

TEST(PgPropertyCodesTest, WriteOnlyCodesAndPrecisionText) {
  auto c = NewPg();
  EXPECT_TRUE(c->SetProp(prApplicationName, "app"));
  // GetProp does not answer this code, so the written value is checked through its own getter.
  EXPECT_EQ(c->GetApplicationName(), "app");
  Variant v;
  // Answered by the inherited handler, which knows neither.
  EXPECT_THROW(c->GetProp(prApplicationName, v), EAssertionFailed);
  EXPECT_THROW(c->GetProp(prBCDPrecision, v), EAssertionFailed);
  // The text is a precision and an optional scale, with blanks around either ignored. All rows go
  // to one connection, so the empty text after "18 ,4" shows that both numbers are reset to 0 and
  // not merely left alone.
  struct {
    const char* Text;
    int32_t Precision, Scale;
  } texts[] = {{"10, 2", 10, 2}, {" 18 ,4 ", 18, 4}, {"", 0, 0}, {"12", 12, 0}};
  for (const auto& t : texts) {
    c->SetProp(prBCDPrecision, t.Text);
    EXPECT_EQ(c->GetBCDPrecision(), t.Precision) << t.Text;
    EXPECT_EQ(c->GetBCDScale(), t.Scale) << t.Text;
  }
  // A scale may be missing together with its comma, as in "12", but once the comma is there a
  // number must follow it. Negative numbers are refused too.
  for (const char* bad : {"ten", "10,", "10,x", "-1,2"}) EXPECT_THROW(c->SetProp(prBCDPrecision, bad), EConvertError) << bad;
}

TEST(PgPropertyCodesTest, OutOfRangeEnumerationsAreRefusedNamingTheProperty) {
  struct {
    int32_t Code;
    Variant Value;
    const char* Named;
  } cases[] = {
      {prProtocolVersion, int32_t{3}, "Protocol"},   {prProtocolVersion, int32_t{-1}, "Protocol"},
      {prProtocolVersion, "pv31", "Protocol"},       {prSSLMode, int32_t{6}, "SSL Mode"},
      {prSSLMode, "verify-full", "SSL Mode"},        {prIPVersion, int32_t{9}, "IP Version"},
  };
  for (const auto& t : cases) {
    auto c = NewPg();
    // Keeps the value from before the refused write, since the property must be unchanged
    // afterwards.
    Variant before;
    c->GetProp(t.Code, before);
    try {
      c->SetProp(t.Code, t.Value);
      ADD_FAILURE() << t.Code;
    } catch (const Exception& e) {
      EXPECT_NE(e.GetMessage().find(t.Named), std::string::npos) << e.GetMessage();
    }
    EXPECT_EQ(Prop(*c, t.Code), VarToStr(before));
  }
  auto c = NewPg();
  EXPECT_THROW(c->SetProp(prCharset, "LATIN1' ; SET x"), Exception);
  EXPECT_EQ(Prop(*c, prCharset), "");
}

TEST(PgPropertyCodesTest, VerifyModesSetTheTlsOptions) {
  auto c = NewPg();
  c->SetServer("db.example");
  c->SetProp(prSSLMode, int32_t{smVerifyFull});
  EXPECT_TRUE(c->GetSSLOptions().GetVerifyServerCertificate());
  EXPECT_FALSE(c->GetSSLOptions().GetTrustServerCertificate());
  EXPECT_EQ(c->GetSSLOptions().GetServerName(), "db.example");
  // The TLS server name follows a later change of server as well, without the mode being set
  // again.
  c->SetServer("other.example");
  EXPECT_EQ(c->GetSSLOptions().GetServerName(), "other.example");
  // Switching to a mode without verification must clear the flag. It also makes the next check
  // meaningful, because smVerifyCA then has to turn the flag on itself.
  c->SetProp(prSSLMode, int32_t{smRequire});
  EXPECT_FALSE(c->GetSSLOptions().GetVerifyServerCertificate());
  c->SetProp(prSSLMode, int32_t{smVerifyCA});
  EXPECT_TRUE(c->GetSSLOptions().GetVerifyServerCertificate());
}

TEST(PgPropertyCodesTest, SessionDefaultsAndClosedConnection) {
  auto c = NewPg();
  EXPECT_EQ(c->GetClientVersion(), "8.0 Direct");
  EXPECT_EQ(c->GetDateStyle(), 1);
  EXPECT_EQ(c->GetDateOrder(), 2);
  EXPECT_EQ(c->GetMajorServerVersion(), 0);
  EXPECT_FALSE(c->GetInTransaction());
  EXPECT_EQ(c->GetTransactionStatus(), 0);
  EXPECT_NE(c->GetEncoding(), nullptr);
  std::string s;
  // The unary plus converts each captureless lambda to a plain function pointer. Without it the
  // four closures have different types and the braced list cannot be deduced.
  for (auto op : {+[](TPgSQLConnection& x) { x.SetSchema("a"); },
                  +[](TPgSQLConnection& x) { std::string t; x.GetCurrentSchema(t); },
                  +[](TPgSQLConnection& x) { x.ExecuteInternal("SELECT 1"); },
                  +[](TPgSQLConnection& x) { x.Ping(); }}) {
    try {
      op(*c);
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetMessage(), SPgConnectionClosed);
    }
  }
  // Asking for validity reports false on a closed connection, unlike the operations above, which
  // throw.
  EXPECT_FALSE(c->CheckIsValid());
  EXPECT_NE(dynamic_cast<TPgSQLInfo*>(&c->GetSQLInfo()), nullptr);
  EXPECT_EQ(c->GetMapRules().GetConverterManager(), &PgConverterManager());
  EXPECT_THROW(c->CreateObject(12), Exception);
  // The transaction needs a live connection and checks its level first.
  TLxTransaction* t = c->GetInternalTransaction();
  ASSERT_NE(t, nullptr);
  EXPECT_THROW(t->Commit(), Exception);
  try {
    t->StartTransaction();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetMessage(), SPgConnectionNotActive);
  }
}

// The first word selects the style, and an unknown one gives 0. The order depends on the style:
// ISO gives 2 whatever follows, SQL and POSTGRES give 1 for DMY and 0 otherwise, GERMAN gives 1,
// and REDWOOD gives 1, or 3 with SHOW_TIME.
TEST(PgSessionTextTest, DateStyleCodes) {
  struct {
    const char* Text;
    uint8_t Style, Order;
  } cases[] = {
      {"ISO, MDY", 1, 2},      {"ISO, DMY", 1, 2},      {"SQL, DMY", 2, 1},   {"SQL, MDY", 2, 0},
      {"SQL, YMD", 2, 0},      {"POSTGRES, DMY", 3, 1}, {"POSTGRES, YMD", 3, 0}, {"GERMAN", 4, 1},
      {"GERMAN, MDY", 4, 1},   {"REDWOOD, MDY", 5, 1},  {"REDWOOD, DMY", 5, 1}, {"REDWOOD, SHOW_TIME", 5, 3},
      {"XYZ", 0, 2},
  };
  // One connection parses all the texts in turn, so each call has to overwrite both codes: "XYZ"
  // must yield 0 and 2 after the 5 and 3 before it.
  auto c = NewPg();
  for (const auto& t : cases) {
    c->ParseDateStyle(t.Text);
    EXPECT_EQ(c->GetDateStyle(), t.Style) << t.Text;
    EXPECT_EQ(c->GetDateOrder(), t.Order) << t.Text;
  }
}

TEST(PgSessionTextTest, EncodingNamesComeFromTheServersList) {
  struct {
    const char* Given;
    const char* Name;
  } cases[] = {
      {"LATIN1", "LATIN1"}, {"latin-1", "LATIN1"}, {"ISO-8859-1", "LATIN1"}, {"utf-8", "UTF8"},
      {"Unicode", "UTF8"},  {"win1252", "WIN1252"}, {"Shift_JIS", "SJIS"},  {"SQL_ASCII", "SQL_ASCII"},
      {"koi8", "KOI8R"},    {"EUC_JIS_2004", "EUC_JIS_2004"},
      {"klingon", ""},      {"", ""},              {"UTF8'; DROP TABLE t; --", ""}, {"latin1 ", "LATIN1"},
  };
  // Case, punctuation and a trailing blank do not matter in the lookup, and the result is the
  // listed name, not the given text. Anything that matches no entry, the empty name included,
  // yields an empty string.
  for (const auto& t : cases) EXPECT_EQ(PgCanonicalEncodingName(t.Given), t.Name) << t.Given;
  EXPECT_EQ(PgMaxCharLength(65001), 4);
  EXPECT_EQ(PgMaxCharLength(28591), 1);
  EXPECT_EQ(PgMaxCharLength(932), 2);
  EXPECT_EQ(PgMaxCharLength(51932), 3);
}

// Levels 3 and 4 are both serializable; of the two read-only texts only level 3 adds DEFERRABLE,
// which PostgreSQL honours only for serializable read-only transactions.
TEST(PgTransactionTextTest, StartTextsAndSavepointNames) {
  struct {
    uint8_t Level;
    bool ReadOnly;
    const char* Text;
  } starts[] = {
      {0, false, "BEGIN; SET TRANSACTION ISOLATION LEVEL READ COMMITTED"},
      {1, false, "BEGIN; SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"},
      {2, true, "BEGIN; SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"},
      {3, true, "BEGIN; SET TRANSACTION ISOLATION LEVEL SERIALIZABLE READ ONLY DEFERRABLE"},
      {4, true, "BEGIN; SET TRANSACTION ISOLATION LEVEL SERIALIZABLE READ ONLY"},
  };
  for (const auto& s : starts) EXPECT_EQ(TPgSQLTransaction::StartText(s.Level, s.ReadOnly), s.Text);
  // 5 is the first value past the last supported level, and 200 lies far beyond it.
  for (uint8_t level : {5, 200}) {
    try {
      TPgSQLTransaction::StartText(level, false);
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetMessage(), SPgUnsupportedIsolation);
    }
  }
  // Accepted names come back unchanged, quotes included. A dollar sign may follow the first
  // character, a quote inside a quoted name must be doubled, and non-ASCII letters are allowed.
  for (const char* good : {"sp1", "_x", "Sp$2", "\"My Point\"", "\"a\"\"b\"", "caf\xc3\xa9"})
    EXPECT_EQ(TPgSQLTransaction::CheckSavepointName(good), good);
  // A savepoint name is an identifier and cannot be passed as a bound parameter, so its form is
  // checked instead. Refused are empty names, a digit or dollar sign in front, unbalanced or
  // undoubled quotes, and blanks or punctuation outside quotes.
  for (const char* bad : {"", "1sp", "$x", "sp; DROP TABLE t", "sp--", "\"open", "\"a\"b\"", "\"\"", "a b",
                          "x'y"})
    EXPECT_THROW(TPgSQLTransaction::CheckSavepointName(bad), Exception) << bad;
}

}  // namespace
