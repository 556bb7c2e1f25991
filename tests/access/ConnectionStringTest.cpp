/*
 * Tests how connection strings are parsed, applied to properties and built again.
 * SetConnectionString parses a text, converts its values and hands them to TStore through the set
 * event, while GetConnectionString reads them back through the get event. Both events point into a
 * store that must outlive the builder. The parse tests call static functions and need neither
 * builder nor store.
 */
#include <gtest/gtest.h>

#include <map>

#include "access/LxConnectionString.h"

namespace {

// The position of a name is the number stored for it: smDisable 0, smRequire 1, smPrefer 2.
const TEnumTypeInfo kModes{{"smDisable", "smRequire", "smPrefer"}};

// Property storage the builders read and write.
struct TStore {
  std::map<int32_t, Variant> Values;
  // Accepted calls of Set in order, as code=value, including the writes that restore an earlier
  // text.
  std::vector<std::string> Sets;
  bool RefuseBadPort = false;
  // A code that was never set answers Null instead of failing, so a text can be built from a
  // partly filled store.
  void Get(int32_t code, Variant& v) {
    auto it = Values.find(code);
    v = it == Values.end() ? VarNull() : it->second;
  }
  // Both refusals throw before Values and Sets change, so a refused value leaves no trace in
  // either.
  void Set(int32_t code, const Variant& v) {
    if (RefuseBadPort && code == prPort && v.AsInteger() > 65535) throw Exception("port out of range");
    if (code == prPassword && v.AsString() == "reject-me") throw Exception("bad password reject-me");
    Values[code] = v;
    Sets.push_back(std::to_string(code) + "=" + VarToStr(v));
  }
};

class TTestBuilder : public TLxConnectionStringBuilder {
 public:
  using TLxConnectionStringBuilder::TLxConnectionStringBuilder;
  // The first argument of AddParam is the priority, and keys with a higher one are set first. The
  // names in braces are synonyms accepted in a text; the name before them is the one written when
  // building.
  void InitParams() override {
    AddParam(4, "Server", {"Host", "Data Source"}, prServer, cpString, "");
    AddParam(3, "Port", {}, prPort, cpInteger, 5432);
    AddParam(2, "User ID", {"User", "Username"}, prUsername, cpString, "");
    AddParam(2, "Password", {"PWD"}, prPassword, cpString, "");
    AddParam(1, "AutoCommit", {}, prAutoCommit, cpBoolean, false);
    // Building leaves out the default 0 and the skip value 2, so only smRequire gets written. The
    // prefix sm is dropped in the output and may be missing in the input.
    AddParamEnum(1, "SSLMode", {"SSL Mode"}, prSSLEnabled, cpEnum, 0, {Variant(2)}, &kModes, "sm");
    AddParam(0, "Ignored", {}, -8, cpString, VarNull());
    AddParam(0, "Proxy", {}, prProxyHostname, cpString, VarNull());
  }
  // Extra is accepted although no AddParam call names it, and it sets no property.
  bool IsSynonymAllowed(const std::string& name, const std::string&) override { return name == "Extra"; }
  std::vector<std::string> Parsed;
  void ParamParsed(const std::string& name, const std::string& value, bool quoted) override {
    Parsed.push_back(name + "|" + value + (quoted ? "|q" : ""));
  }
};

class ConnectionStringTest : public ::testing::Test {
 protected:
  std::unique_ptr<TTestBuilder> Make() {
    return NewConnectionStringBuilder<TTestBuilder>(TGetPropEvent::Of<TStore, &TStore::Get>(&store),
                                                    TSetPropEvent::Of<TStore, &TStore::Set>(&store));
  }
  // operator[] adds an empty Variant for an unknown code, and a later Get then returns that entry
  // instead of VarNull().
  std::string Str(int32_t code) { return VarToStr(store.Values[code]); }
  TStore store;
};

struct PairCase {
  const char* Text;
  std::vector<std::pair<std::string, std::string>> Pairs;
};

// The first = splits name from value, so a=b=c gives the value b=c. Blanks around names and
// unquoted values are dropped, and a doubled quote inside quotes reads as one. A quote that is
// never closed is an ordinary character, and the semicolon after it no longer separates pairs.
TEST(ConnectionStringParse, Pairs) {
  const PairCase cases[] = {
      {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
      {"  a = 1 ; b= x y ;", {{"a", "1"}, {"b", "x y"}}},
      {"a=\"x;y=z\"", {{"a", "x;y=z"}}},
      {"a=\" say \"\"hi\"\" \"", {{"a", " say \"hi\" "}}},  // blanks inside quotes are kept
      {"a= \" padded\t\" ;b=x", {{"a", " padded\t"}, {"b", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {";;a=1;;", {{"a", "1"}}},
      {"a;b=c", {{"a", "b=c"}}},        // a name ended by ";" takes the next segment
      {"Password=rock and roll", {{"Password", "rock and roll"}}},  // keywords keep their letters
      {"Url=http://h/x.php;k=v", {{"Url", "http://h/x.php"}, {"k", "v"}}},  // no comments
      {"a='q'", {{"a", "'q'"}}},
      {"Host=10.0.0.1;Port=-5;Url=a/*b*/c", {{"Host", "10.0.0.1"}, {"Port", "-5"}, {"Url", "a/*b*/c"}}},
      {"k=\t tab and blank \t", {{"k", "tab and blank"}}},
      {"", {}},
      {"solo", {{"solo", ""}}},
      {"a=\"unterminated;b=2", {{"a", "\"unterminated;b=2"}}},
  };
  for (const auto& c : cases) {
    auto list = TConnectionStringBuilder::ParseConnectionString(c.Text, false);
    ASSERT_EQ(list->Count(), static_cast<int32_t>(c.Pairs.size())) << c.Text;
    for (size_t i = 0; i < c.Pairs.size(); ++i) {
      EXPECT_EQ(list->GetKey(static_cast<int32_t>(i)), c.Pairs[i].first) << c.Text;
      EXPECT_EQ(list->GetValueFromIndex(static_cast<int32_t>(i)), c.Pairs[i].second) << c.Text;
    }
  }
}

// An empty segment, as in ;;a=1, is skipped, but a segment starting with = is refused. Names are
// compared without regard to case, and the message quotes the second spelling.
TEST(ConnectionStringParse, Malformed) {
  struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"=1", "Connection parameter name missing"},
      {"a=1; =2", "Connection parameter name missing"},
      {"Host=a;host=b", "Connection parameter can't be added twice: host"},
  };
  for (const auto& c : cases) {
    try {
      TConnectionStringBuilder::ParseConnectionString(c.Text, false);
      ADD_FAILURE() << c.Text;
    } catch (const EConnectionStringError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
  EXPECT_EQ(TConnectionStringBuilder::ParseConnectionString("a=1;A=2", true)->Count(), 2);
}

// Quotes are removed only as a pair: "" gives an empty quoted value, while a lone " comes back
// unchanged with quoted false.
TEST(ConnectionStringParse, UnquoteValue) {
  struct {
    const char* Text;
    const char* Result;
    bool Quoted;
  } cases[] = {
      {"\"abc\"", "abc", true}, {"\"  a b  \"", "  a b  ", true}, {"\"a\"\"b\"", "a\"b", true},
      {"\"\"", "", true},       {"\"", "\"", false},          {"abc", "abc", false},
  };
  for (const auto& c : cases) {
    bool quoted;
    std::string r;
    TConnectionStringBuilder::UnquoteValue(c.Text, quoted, r);
    EXPECT_EQ(r, c.Result) << c.Text;
    EXPECT_EQ(quoted, c.Quoted) << c.Text;
  }
}

TEST_F(ConnectionStringTest, ApplyWithSynonymsAndPriorities) {
  auto b = Make();
  b->SetConnectionString("password=pw;user=scott;HOST=db;Port=6000;SSL Mode=Require;autocommit=1;Extra=x");
  EXPECT_EQ(Str(prServer), "db");
  EXPECT_EQ(Str(prUsername), "scott");
  EXPECT_EQ(Str(prPassword), "pw");
  EXPECT_EQ(store.Values[prPort].AsInteger(), 6000);
  EXPECT_TRUE(store.Values[prAutoCommit].AsBoolean());
  EXPECT_EQ(store.Values[prSSLEnabled].AsInteger(), 1);
  // Higher priorities first; within one, in the order of the text.
  std::vector<std::string> applied(store.Sets.end() - 6, store.Sets.end());
  // The priorities are 4, 3, 2, 2, 1, 1, so password stays before user and SSL Mode before
  // autocommit, as in the text. The slice takes the last six calls, so earlier writes are not
  // judged.
  EXPECT_EQ(applied, (std::vector<std::string>{"3=db", "25=6000", "2=pw", "1=scott", "61=1", "5=True"}));
  EXPECT_EQ(b->Parsed.front(), "password|pw");
}

// A name matches with or without the prefix and regardless of case. An unknown name falls back to
// the default without an error, unlike a bad integer or boolean.
TEST_F(ConnectionStringTest, EnumerationNames) {
  auto b = Make();
  b->SetConnectionString("SSLMode=smPrefer");
  EXPECT_EQ(store.Values[prSSLEnabled].AsInteger(), 2);
  b->SetConnectionString("SSLMode=require");
  EXPECT_EQ(store.Values[prSSLEnabled].AsInteger(), 1);
  b->SetConnectionString("SSLMode=nonsense");  // the key's default
  EXPECT_EQ(store.Values[prSSLEnabled].AsInteger(), 0);
}

// A failed conversion reports the pair from the text, then the reason. 99999999999 is all digits
// but exceeds the 32-bit limit 2147483647, so it is refused like abc.
TEST_F(ConnectionStringTest, ApplyErrors) {
  auto b = Make();
  struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"Nope=1", "Connection parameter name is unknown: Nope"},
      {"Port=abc", "Invalid connection parameter or value:\r\n  Port=abc\r\n'abc' is not a valid integer value"},
      {"Port=99999999999", "Invalid connection parameter or value:\r\n  Port=99999999999\r\n'99999999999' is not a valid integer value"},
      {"AutoCommit=perhaps", "Invalid connection parameter or value:\r\n  AutoCommit=perhaps\r\n'perhaps' is not a valid boolean value"},
  };
  for (const auto& c : cases) {
    try {
      b->SetConnectionString(c.Text);
      ADD_FAILURE() << c.Text;
    } catch (const EConnectionStringError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

// Duplicates are found after names are resolved to keys: User and Username both mean User ID. The
// static parser cannot see this, as it does not know the builder's synonyms.
TEST_F(ConnectionStringTest, TwoNamesOfOneKeyAreRefusedAsTheSameNameTwiceIs) {
  auto b = Make();
  struct {
    const char* Text;
    const char* Message;  // nullptr: accepted
  } cases[] = {
      {"User=a;Username=b", "Connection parameter can't be added twice: Username"},
      {"Username=a;user id=b", "Connection parameter can't be added twice: user id"},
      {"PWD=a;Password=b", "Connection parameter can't be added twice: Password"},
      {"Host=a;Port=1;Data Source=b", "Connection parameter can't be added twice: Data Source"},
      {"User=a;Password=b;Host=c", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      b->SetConnectionString(c.Text);
      EXPECT_EQ(c.Message, nullptr);
    } catch (const EConnectionStringError& e) {
      ASSERT_NE(c.Message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

// The texts carry an explicit length because a plain literal would end at its first NUL: Server=a,
// the NUL and b make 10 characters.
TEST_F(ConnectionStringTest, ANulIsRefusedBeforeAnythingIsApplied) {
  auto b = Make();
  b->SetConnectionString("Server=old");
  store.Sets.clear();
  struct {
    std::string Text;
    const char* Message;
  } cases[] = {
      {std::string("Server=a\0b", 10), "The value of the connection parameter Server holds a NUL character"},
      {std::string("Server=\"a=\0b\"", 13), "The value of the connection parameter Server holds a NUL character"},
      {std::string("Port=1;Password=\"x;\"\"\0\"", 23),
       "The value of the connection parameter Password holds a NUL character"},
      {std::string("Ser\0ver=a", 10), "A connection parameter name holds a NUL character"},
      {std::string("Server=a;\0", 10), "A connection parameter name holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    try {
      b->SetConnectionString(c.Text);
      ADD_FAILURE() << "accepted";
    } catch (const ELxUsageError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
    // The previous text is applied again, and nothing of the refused one.
    for (const std::string& set : store.Sets) EXPECT_EQ(set.find('\0'), std::string::npos);
    EXPECT_EQ(Str(prServer), "old");
  }
}

// An error normally repeats the pair, as for Port=abc. Here asterisks replace the value, and the
// reason raised by Set, which contains the password, must not appear either.
TEST_F(ConnectionStringTest, SecretsStayOutOfErrors) {
  auto b = Make();
  try {
    b->SetConnectionString("Password=reject-me");
    FAIL();
  } catch (const EConnectionStringError& e) {
    std::string m = e.what();
    EXPECT_EQ(m.find("reject-me"), std::string::npos) << m;
    EXPECT_NE(m.find("Password=********"), std::string::npos) << m;
  }
}

// Server has priority 4 and Port 3, so the new server is already stored when 70000 is refused.
// Without the restore it would stay beside the old port.
TEST_F(ConnectionStringTest, FailedTextRestoresThePreviousOne) {
  auto b = Make();
  b->SetConnectionString("Server=old;Port=7000");
  store.RefuseBadPort = true;
  EXPECT_THROW(b->SetConnectionString("Server=new;Port=70000"), EConnectionStringError);
  EXPECT_EQ(Str(prServer), "old");
  EXPECT_EQ(store.Values[prPort].AsInteger(), 7000);
}


TEST_F(ConnectionStringTest, Build) {
  auto b = Make();
  store.Values[prServer] = "db";
  store.Values[prPort] = 5432;             // the default: not written
  store.Values[prUsername] = "u";
  store.Values[prPassword] = "x\"y;z";     // quoted, inner quote doubled
  store.Values[prAutoCommit] = true;
  store.Values[prSSLEnabled] = 2;          // a skip value: not written
  // A value that already has quotes at both ends is written as it is.
  store.Values[prProxyHostname] = "\"already\"";
  EXPECT_EQ(b->GetConnectionString(),
            "Server=db;User ID=u;Password=\"x\"\"y;z\";AutoCommit=True;Proxy=\"already\"");
  store.Values[prSSLEnabled] = 1;
  store.Values[prAutoCommit] = false;
  store.Values[prProxyHostname] = VarNull();
  // AutoCommit and Proxy are back at their defaults, false and Null, so both vanish from the text.
  EXPECT_EQ(b->GetConnectionString(), "Server=db;User ID=u;Password=\"x\"\"y;z\";SSLMode=Require");
  // The text built is read back to the same values.
  std::string text = b->GetConnectionString();
  TStore copy;
  auto c = NewConnectionStringBuilder<TTestBuilder>(TGetPropEvent::Of<TStore, &TStore::Get>(&copy),
                                                    TSetPropEvent::Of<TStore, &TStore::Set>(&copy));
  c->SetConnectionString(text);
  EXPECT_EQ(VarToStr(copy.Values[prPassword]), "x\"y;z");
  EXPECT_EQ(copy.Values[prSSLEnabled].AsInteger(), 1);
  // Blanks at either end of a value are written inside quotes and read back
  // with the value; inner ones need no quotes.
  const std::pair<const char*, const char*> blanks[] = {
      {" pw ", "Password=\" pw \""}, {"pw\t", "Password=\"pw\t\""}, {"\tpw", "Password=\"\tpw\""},
      {"p w", "Password=p w"}};
  for (const auto& [value, form] : blanks) {
    SCOPED_TRACE(value);
    store.Values[prPassword] = value;
    std::string written = b->GetConnectionString();
    EXPECT_NE(written.find(form), std::string::npos) << written;
    c->SetConnectionString(written);
    EXPECT_EQ(VarToStr(copy.Values[prPassword]), value);
  }
}

// 1.5 is not a whole number, so building fails instead of rounding the port.
TEST_F(ConnectionStringTest, BuildConversionErrorsNameTheKey) {
  auto b = Make();
  store.Values[prPort] = 1.5;
  try {
    b->GetConnectionString();
    FAIL();
  } catch (const EConnectionStringError& e) {
    EXPECT_STREQ(e.what(), "Internal error\r\nConnection parameter: Port\r\nCould not convert into ordinal value");
  }
}

// The second definition for prUsername takes the place of the first; appending it would raise the
// count and leave two keys for one property.
TEST_F(ConnectionStringTest, AddParamReplacesByCode) {
  auto b = Make();
  int32_t count = b->GetParamCount();
  b->AddParam(2, "Login", {}, prUsername, cpString, "");
  EXPECT_EQ(b->GetParamCount(), count);
  EXPECT_EQ(b->FindParamByCode(prUsername)->Name, "Login");
  EXPECT_TRUE(b->FindParamByCode(prPassword)->Secret);
}

class TExtBuilder : public TLxConnectionStringBuilder {
 public:
  using TLxConnectionStringBuilder::TLxConnectionStringBuilder;
  void InitParams() override { AddParam(0, "TimeKind", {}, prTimeKind, cpInteger, 0); }
};

// A key the main builder does not know goes to the chained one, which writes to the same store.
// Once the chained builder is removed, TimeKind is unknown again and raises an error.
TEST_F(ConnectionStringTest, ChainedBuilder) {
  auto b = Make();
  b->SetExtBuilderClass(&CreateConnectionStringBuilderAs<TExtBuilder>);
  ASSERT_NE(b->GetExtBuilder(), nullptr);
  b->SetConnectionString("Server=s;TimeKind=2");
  EXPECT_EQ(store.Values[prTimeKind].AsInteger(), 2);
  EXPECT_EQ(b->GetConnectionString(), "Server=s;TimeKind=2");
  b->SetExtBuilderClass(nullptr);
  EXPECT_THROW(b->SetConnectionString("TimeKind=1"), EConnectionStringError);
}

}  // namespace
