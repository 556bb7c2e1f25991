// Access-layer field descriptors and their data-type map rules.
#include <gtest/gtest.h>

#include "access/LxAccess.h"

namespace {

// Name and actual name are set alike, so a test does not depend on which of the two a lookup or
// the quoting reads.
std::unique_ptr<TLxFieldDesc> MakeField(const std::string& name, uint16_t dataType, uint16_t length = 0) {
  auto f = std::make_unique<TLxFieldDesc>(TLxDataClass::Instance());
  f->SetName(name);
  f->SetActualName(name);
  f->SetDataType(dataType);
  f->SetLength(length);
  return f;
}

// The other criteria get the same fixed values in each rule, so rules made here differ by name,
// target type and length alone. The tests compare the returned pointer by identity and never
// delete it.
TLxMapRule* AddNameRule(TLxMapRules& rules, const std::string& name, uint16_t fieldType, int32_t length = -1) {
  return rules.AddRule(name, 0, -1, -1, -1, -1, fieldType, length, -1, false, "");
}

class FieldMappingTest : public ::testing::Test {
 protected:
  TConverterManager manager;
  TLxMapRules own;
  TLxMapRules connection;
};

TEST_F(FieldMappingTest, RuleWithConverterMapsTypeAndLength) {
  TLxMapRule* rule = AddNameRule(own, "num", dtString);
  ASSERT_NE(rule, nullptr);
  auto f = MakeField("num", dtInt32);
  // With both rule sets given and the connection's empty, the match has to come from the field's
  // own set.
  MapFieldDesc(*f, manager, &own, &connection);
  ASSERT_NE(f->Converter, nullptr);
  EXPECT_EQ(f->MapRule, rule);
  EXPECT_EQ(f->GetDataType(), dtString);
  EXPECT_EQ(f->TFieldDesc::GetDataType(), dtInt32);  // the record keeps the stored type
  EXPECT_EQ(f->GetLength(), f->MappedLength);
  EXPECT_TRUE(f->MappedHasLength);
  // The width of 32 holds only for a converter without a size function; one that has it may
  // compute another length, so the check is conditional.
  if (f->Converter->GetSizeConverter == nullptr) {
    EXPECT_EQ(f->MappedLength, 32);
  }

  // A rule length wins.
  TLxMapRules sized;
  AddNameRule(sized, "num", dtString, 12);
  // The field is already mapped at this point. Mapping it again replaces the earlier result, and
  // the rule's 12 takes the place of the length derived before.
  MapFieldDesc(*f, manager, &sized, nullptr);
  EXPECT_EQ(f->GetLength(), 12);
}

TEST_F(FieldMappingTest, RuleForTheStoredFormChangesNothing) {
  AddNameRule(own, "s", dtString, 20);
  auto f = MakeField("s", dtString, 20);
  // The rule matches by name, but its target, dtString with length 20, is what the field already
  // stores, so neither rule nor converter is attached.
  MapFieldDesc(*f, manager, &own, nullptr);
  EXPECT_EQ(f->MapRule, nullptr);
  EXPECT_EQ(f->Converter, nullptr);
  EXPECT_EQ(f->GetLength(), 20);
  auto g = MakeField("other", dtInt32);
  MapFieldDesc(*g, manager, &own, nullptr);
  EXPECT_EQ(g->MapRule, nullptr);
}

TEST_F(FieldMappingTest, ConnectionRulesAndPrecedence) {
  TLxMapRule* connRule = AddNameRule(connection, "n", dtFloat);
  auto f = MakeField("n", dtInt32);
  // The own set is still empty here, so the lookup falls through to the connection's rule.
  MapFieldDesc(*f, manager, &own, &connection);
  EXPECT_EQ(f->MapRule, connRule);
  ASSERT_NE(f->Converter, nullptr);
  EXPECT_EQ(f->GetDataType(), dtFloat);
  TLxMapRule* ownRule = AddNameRule(own, "n", dtString);
  // Both sets now hold a rule for "n". The own one wins, and the second mapping overwrites the
  // dtFloat result of the first.
  MapFieldDesc(*f, manager, &own, &connection);
  EXPECT_EQ(f->MapRule, ownRule);
  EXPECT_EQ(f->GetDataType(), dtString);
  EXPECT_EQ(FindMapRule(&own, &connection, "N", 0, 0, 0), ownRule);  // names fold case
  EXPECT_EQ(FindMapRule(nullptr, nullptr, "n", 0, 0, 0), nullptr);
}

TEST_F(FieldMappingTest, RuleWithoutConverterKeepsTheValueUnconverted) {
  TConverterManager empty;
  empty.ClearOnDemandConverters();
  TLxMapRule* rule = AddNameRule(own, "x", dtString);
  auto f = MakeField("x", dtInt32);
  MapFieldDesc(*f, empty, &own, nullptr);
  // The rule is recorded even though no converter was found. A null Converter therefore does not
  // mean that no rule matched, and the reported type falls back to the stored one.
  EXPECT_EQ(f->MapRule, rule);
  EXPECT_EQ(f->Converter, nullptr);
  EXPECT_EQ(f->GetDataType(), dtInt32);
}

TEST_F(FieldMappingTest, AssignCopiesTheMapping) {
  AddNameRule(own, "num", dtString, 8);
  auto f = MakeField("num", dtInt32);
  f->DBType = 7;
  f->DBLength = 4;
  MapFieldDesc(*f, manager, &own, nullptr);
  std::unique_ptr<TFieldDesc> copy(f->Create(TLxDataClass::Instance()));
  copy->Assign(*f);
  auto* c = dynamic_cast<TLxFieldDesc*>(copy.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->DBType, 7);
  EXPECT_EQ(c->DBLength, 4);
  // The copy points to the same converter object as the source; it gets no converter of its own.
  EXPECT_EQ(c->Converter, f->Converter);
  EXPECT_EQ(c->GetLength(), 8);
  EXPECT_EQ(c->GetDataType(), dtString);
  TFieldDesc plain(TDataClass::Generic());
  // Only another access-layer descriptor can be assigned; a plain one fails the assertion.
  EXPECT_THROW(c->Assign(plain), EAssertionFailed);
  std::unique_ptr<TFieldDesc> made(TLxDataClass::Instance().CreateFieldDesc());
  EXPECT_NE(dynamic_cast<TLxFieldDesc*>(made.get()), nullptr);
}

TEST_F(FieldMappingTest, ReadOnlyForTable) {
  TLxTablesInfo tables;
  TLxTableInfo* t1 = tables.AddNew();
  TLxTableInfo* t2 = tables.AddNew();
  auto f = MakeField("a", dtInt32);
  f->TableInfo = t1;
  f->SetRequired(true);
  // The call names the one table that stays writable: a field of t1 remains editable when t1 is
  // passed and turns read-only when t2 is.
  f->SetReadOnlyForTable(true, t1);
  EXPECT_FALSE(f->GetReadOnly());
  f->SetReadOnlyForTable(true, t2);
  EXPECT_TRUE(f->GetReadOnly());
  f->SetReadOnlyForTable(false, t1);
  EXPECT_FALSE(f->GetReadOnly());
  EXPECT_TRUE(f->GetRequired());
  // Clearing the flag for a table other than the field's own also drops Required, while the same
  // call with t1 above left it set.
  f->SetReadOnlyForTable(false, t2);
  EXPECT_FALSE(f->GetRequired());
  auto calc = MakeField("c", dtInt32);
  calc->SetFieldKind(fkCalculated);
  // A calculated field is skipped, so it stays writable even though its table is not t2.
  calc->SetReadOnlyForTable(true, t2);
  EXPECT_FALSE(calc->GetReadOnly());
}

TEST_F(FieldMappingTest, QuotedNames) {
  auto f = MakeField("plain", dtInt32);
  std::string name;
  f->GetQuotedName(DefaultSQLInfo(), false, name);
  EXPECT_EQ(name, "plain");
  f->GetQuotedName(DefaultSQLInfo(), true, name);
  EXPECT_EQ(name, "\"plain\"");
  auto g = MakeField("my \"col\"", dtInt32);
  g->GetQuotedName(DefaultSQLInfo(), false, name);
  // A name with spaces or quotes is quoted without being forced, and each inner quote is doubled:
  // my "col" becomes "my ""col""".
  EXPECT_EQ(name, "\"my \"\"col\"\"\"");
}

}  // namespace
