// The Python layer's connection-string keys, chained to the PostgreSQL keys.
#include <gtest/gtest.h>

#include <map>

#include "access/LxAccess.h"
#include "python/Python_ConnectionString.h"

namespace {

// Stands in for the owner of the properties: the builder reads and writes them through Get and
// Set, so a test can see what a parsed string set. A code that was never set reads as null.
struct TStore {
  std::map<int32_t, Variant> Values;
  void Get(int32_t code, Variant& v) {
    auto it = Values.find(code);
    v = it == Values.end() ? VarNull() : it->second;
  }
  void Set(int32_t code, const Variant& v) { Values[code] = v; }
};

class PythonConnectionStringTest : public ::testing::Test {
 protected:
  // Each call makes a new builder bound to the same store, so values stay readable after the
  // temporary builder of Make()->SetConnectionString(...) is gone.
  std::unique_ptr<TPythonPostgreSQLConnectionStringBuilder> Make() {
    return NewConnectionStringBuilder<TPythonPostgreSQLConnectionStringBuilder>(
        TGetPropEvent::Of<TStore, &TStore::Get>(&store), TSetPropEvent::Of<TStore, &TStore::Set>(&store));
  }
  TStore store;
};

struct TKeyCase {
  const char* Text;
  int32_t Code;
  Variant Expected;
};

TEST_F(PythonConnectionStringTest, KeysSetTheirPropertyCodes) {
  const TKeyCase cases[] = {
      {"PoolId=3", prPyPoolId, 3},
      {"pool_id=3", prPyPoolId, 3},
      {"DisablePooling=True", prPyDisablePooling, true},
      {"disable_pooling=true", prPyDisablePooling, true},
      {"Autocommit=False", prPyAutocommit, false},
      {"TimeKind=tkUTC", prTimeKind, 1},
      {"TimeKind=UTC", prTimeKind, 1},
      {"TimeKind=Local", prTimeKind, 0},
  };
  for (const TKeyCase& c : cases) {
    // Without this, a value left by an earlier case with the same code would satisfy the count
    // check below.
    store.Values.clear();
    Make()->SetConnectionString(c.Text);
    // Checked before the lookup below, because operator[] would insert an entry for a missing
    // code.
    ASSERT_TRUE(store.Values.count(c.Code)) << c.Text;
    // Comparing as text lets one line serve both integer and boolean cases.
    EXPECT_EQ(VarToStr(store.Values[c.Code]), VarToStr(c.Expected)) << c.Text;
  }
}

TEST_F(PythonConnectionStringTest, PoolIdAndDisablePoolingTogether) {
  Make()->SetConnectionString("PoolId=3;DisablePooling=True");
  EXPECT_EQ(store.Values[prPyPoolId].AsInteger(), 3);
  EXPECT_TRUE(store.Values[prPyDisablePooling].AsBoolean());
}

TEST_F(PythonConnectionStringTest, PostgreSQLKeysGoToTheChainedBuilder) {
  // PoolId stands last to show that the outer builder's own keys still work after keys that went
  // to the chained one.
  Make()->SetConnectionString("Server=db.example;Port=5433;Database=lx_utf8;PoolId=2");
  EXPECT_EQ(store.Values[prServer].AsString(), "db.example");
  EXPECT_EQ(store.Values[prPort].AsInteger(), 5433);
  EXPECT_EQ(store.Values[prDatabase].AsString(), "lx_utf8");
  EXPECT_EQ(store.Values[prPyPoolId].AsInteger(), 2);
}

TEST_F(PythonConnectionStringTest, EmptyUnclaimedNamesAreDroppedOthersRefused) {
  // (Port, User, Password and Database are keys of the chained builder.)
  for (const char* text : {"DSN=", "dsn=", "Dsn=;Server=h"})
    EXPECT_NO_THROW(Make()->SetConnectionString(text)) << text;
  // An empty value alone is not enough to be dropped: "Whatever=" is refused, while "DSN=" passes
  // in any of the three spellings above.
  for (const char* text : {"DSN=x", "Whatever=", "Other=1"})
    EXPECT_THROW(Make()->SetConnectionString(text), EConnectionStringError) << text;
}

TEST_F(PythonConnectionStringTest, RefusedValues) {
  // The names are known here and the values are bad, so the expected type is Exception, not the
  // EConnectionStringError of unknown names.
  for (const char* text : {"TimeKind=tkSometimes", "PoolId=abc", "DisablePooling=maybe"})
    EXPECT_THROW(Make()->SetConnectionString(text), Exception) << text;
}

TEST_F(PythonConnectionStringTest, KeysAreRegisteredWithTheirDefaults) {
  auto builder = Make();
  const TConnectionStringParam* autocommit = builder->FindParamByCode(prPyAutocommit);
  ASSERT_NE(autocommit, nullptr);
  EXPECT_TRUE(autocommit->Default.AsBoolean());
  EXPECT_EQ(autocommit->Priority, 2);
  const TConnectionStringParam* pooling = builder->FindParamByCode(prPyDisablePooling);
  ASSERT_NE(pooling, nullptr);
  EXPECT_FALSE(pooling->Default.AsBoolean());
  EXPECT_EQ(pooling->Priority, 1);
  EXPECT_EQ(builder->FindParamByCode(prPyPoolId)->Default.AsInteger(), 0);
  EXPECT_EQ(builder->FindParamByCode(prTimeKind)->Default.AsInteger(), 0);
  ASSERT_NE(builder->GetExtBuilder(), nullptr);
}

}  // namespace
