/*
 * Checks the registry of database types, the rules that map such types or field names to field
 * types, and the texts for conversion statuses. A rule passes through AddRule, which validates it
 * against the registered types and fills in a missing format through the converter manager; the
 * Find methods then return the first rule that fits. Types must therefore be registered before
 * rules that name them are added. In lengths and scales, -1 stands for an open bound in a rule and
 * for an unknown value in a search.
 */
#include <gtest/gtest.h>

#include "datatypemap/LxDataTypeMap.h"

namespace {

// Database types of these tests, registered once in the global registry.
constexpr uint16_t dbTestInt = 9501;       // no length, no scale
constexpr uint16_t dbTestVarchar = 9502;   // length
constexpr uint16_t dbTestNumeric = 9503;   // length and scale

// Several tests call this, so that each can run alone or in any order. Repeated calls do no harm
// because adding a known code keeps its first entry.
void RegisterTestTypes() {
  InitLxDataTypeMap();
  DBTypeInfos().Add(dbTestInt, "testint", false, false);
  DBTypeInfos().Add(dbTestVarchar, "testvarchar", true, false);
  DBTypeInfos().Add(dbTestNumeric, "testnumeric", true, true);
}

class TTestRules : public TLxMapRules {
 public:
  // The static manager is built on the first call and shared by all TTestRules objects, so callers
  // must not delete it. Without this override the base class raises an assertion as soon as a rule
  // needs a default format.
  TConverterManager* GetConverterManager() const override {
    static TConverterManager manager;
    return &manager;
  }
};

TEST(DBTypeInfos, AddKeepsTheFirstRegistration) {
  // A local registry keeps these codes out of the global one and makes the count exact: three
  // calls to Add leave two entries.
  TDBTypeInfos infos;
  infos.Add(10, "first", true, false);
  infos.Add(10, "second", false, true);
  infos.Add(11, "other", false, false);
  EXPECT_EQ(infos.GetCount(), 2);
  TDBTypeInfo* info = infos.FindTypeInfo(10);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->TypeName, "first");
  EXPECT_TRUE(info->LengthSupported);
  EXPECT_FALSE(info->ScaleSupported);
  EXPECT_EQ(infos.GetItem(1)->DBType, 11);
  EXPECT_EQ(infos.FindTypeInfo(12), nullptr);
}

TEST(DBTypeInfos, CheckDBTypeMapping) {
  TDBTypeInfos infos;
  infos.Add(20, "plain", false, false);
  infos.Add(21, "sized", true, false);
  infos.Add(22, "scaled", true, true);
  struct Case {
    const char* Name;
    uint16_t DBType;
    int32_t LMin, LMax, SMin, SMax;
    bool NoFieldName;
    const char* Message;  // nullptr: valid
  };
  // The rows fix the order of the checks. Type 0 is accepted if there is a field name, even with
  // bounds set; then the type must be registered; then length is tested before scale. One bound
  // that isn't -1 is enough to count as specified, and 0 counts too, as the scale row shows.
  const Case cases[] = {
      {"no type, no name", 0, -1, -1, -1, -1, true, "Database type is not defined"},
      {"no type with a name", 0, 5, 5, 5, 5, false, nullptr},
      {"unregistered", 999, -1, -1, -1, -1, true, "Unsupported database type: 999"},
      {"high code in unsigned decimal", 65535, -1, -1, -1, -1, false, "Unsupported database type: 65535"},
      {"length min only", 20, 10, -1, -1, -1, true, "Length can't be specified for the \"plain\" database type"},
      {"length max only", 20, -1, 10, -1, -1, true, "Length can't be specified for the \"plain\" database type"},
      {"length before scale", 20, 1, 1, 1, 1, true, "Length can't be specified for the \"plain\" database type"},
      {"scale", 21, 1, 10, 0, -1, true, "Scale can't be specified for the \"sized\" database type"},
      {"sized ok", 21, 1, 10, -1, -1, true, nullptr},
      {"scaled ok", 22, 1, 10, 0, 2, false, nullptr},
      {"plain ok", 20, -1, -1, -1, -1, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The error comes back as an object and isn't thrown, which leaves it to the caller to raise
    // it or drop it; nullptr means the mapping is valid.
    auto error = infos.CheckDBTypeMapping(c.DBType, c.LMin, c.LMax, c.SMin, c.SMax, c.NoFieldName);
    if (!c.Message) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->GetMessage(), c.Message);
    }
  }
}

TEST(LxMapRules, AddRuleValidatesAndLeavesTheCollectionOnFailure) {
  RegisterTestTypes();
  TTestRules rules;
  EXPECT_TRUE(rules.GetEnabled());
  EXPECT_FALSE(rules.GetIgnoreInvalidRules());
  // The arguments are field name, database type, minimum and maximum length, minimum and maximum
  // scale, field type, field length, field scale, ignore flag and format.
  TLxMapRule* rule = rules.AddRule("", dbTestVarchar, 1, 10, -1, -1, dtWideString, 20, -1, true, "");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->DBType, dbTestVarchar);
  EXPECT_EQ(rule->FieldType, dtWideString);
  EXPECT_EQ(rule->FieldLength, 20);
  EXPECT_TRUE(rule->IgnoreErrors);
  EXPECT_EQ(rule->GetCollection(), &rules);

  EXPECT_THROW(rules.AddRule("", dbTestInt, 10, -1, -1, -1, dtString, -1, -1, false, ""), EInvalidDBTypeMapping);
  EXPECT_THROW(rules.AddRule("", 0, -1, -1, -1, -1, dtString, -1, -1, false, ""), EInvalidDBTypeMapping);
  try {
    rules.AddRule("", 999, -1, -1, -1, -1, dtString, -1, -1, false, "");
  } catch (const EInvalidDBTypeMapping& e) {
    EXPECT_STREQ(e.what(), "Unsupported database type: 999");
  }
  // The three refused rules above must leave no half-made item behind, so the count is still that
  // of the one valid rule.
  EXPECT_EQ(rules.GetCount(), 1);

  rules.SetIgnoreInvalidRules(true);
  // With invalid rules ignored, AddRule returns nullptr in place of the exception, so callers in
  // this mode have to test the result.
  EXPECT_EQ(rules.AddRule("", 999, -1, -1, -1, -1, dtString, -1, -1, false, ""), nullptr);
  EXPECT_EQ(rules.GetCount(), 1);
}

TEST(LxMapRules, DefaultFormatComesFromTheManager) {
  RegisterTestTypes();
  TTestRules rules;
  TLxMapRule* date = rules.AddRule("d", 0, -1, -1, -1, -1, dtDate, -1, -1, false, "");
  EXPECT_EQ(date->Format, "");
  TLxMapRule* given = rules.AddRule("t", 0, -1, -1, -1, -1, dtTime, -1, -1, false, "hh:nn");
  EXPECT_EQ(given->Format, "hh:nn");

  // The base collection has no manager; a rule that needs none is fine.
  TLxMapRules base;
  EXPECT_NE(base.AddRule("x", 0, -1, -1, -1, -1, dtInt32, -1, -1, false, ""), nullptr);
  // A date rule with no format of its own asks for the manager, which the base class can't supply.
  // The count below shows that the failed rule was not kept.
  EXPECT_THROW(base.AddRule("y", 0, -1, -1, -1, -1, dtDate, -1, -1, false, ""), EAssertionFailed);
  EXPECT_EQ(base.GetCount(), 1);
  try {
    base.GetConverterManager();
  } catch (const EAssertionFailed& e) {
    // Just the part before the line number is compared, so edits that move the assertion don't
    // break the test.
    EXPECT_NE(std::string(e.what()).find("(LxDataTypeMap, line "), std::string::npos) << e.what();
  }
}

TEST(LxMapRules, IsRuleMatched) {
  TMapRule rule(nullptr);
  rule.DBType = 7;
  rule.DBLengthMin = 1;
  rule.DBLengthMax = 10;
  // The maximum scale is left unset, which opens the upper end: scale 99 matches below.
  rule.DBScaleMin = 2;
  struct Case {
    uint16_t DBType;
    int32_t Length, Scale;
    bool Matched;
  };
  // Bounds are inclusive, so length 10 passes, while 0 is a real length below the minimum of 1 and
  // fails. An unknown length or scale of -1 fits whatever the bounds are. Length and scale must
  // both fit: 10 with scale 1 fails on the scale minimum of 2.
  for (Case c : {Case{7, 5, 2, true}, Case{7, 20, -1, false}, Case{7, -1, -1, true}, Case{7, 0, 3, false},
                 Case{7, 10, 1, false}, Case{7, 10, 99, true}, Case{8, 5, 2, false}})
    EXPECT_EQ(TLxMapRules::IsRuleMatched(rule, c.DBType, c.Length, c.Scale), c.Matched)
        << c.DBType << " " << c.Length << " " << c.Scale;
}

TEST(LxMapRules, FindRuleByFieldName) {
  RegisterTestTypes();
  TTestRules rules;
  TLxMapRule* byType = rules.AddRule("", dbTestVarchar, -1, -1, -1, -1, dtString, -1, -1, false, "");
  TLxMapRule* typed = rules.AddRule("PRICE", dbTestNumeric, 1, 10, 0, 2, dtBCD, -1, -1, false, "");
  // This rule comes after the typed one for the same name and serves as its fallback; added first,
  // it would hide the typed rule.
  TLxMapRule* any = rules.AddRule("PRICE", 0, -1, -1, -1, -1, dtFloat, -1, -1, false, "");
  TLxMapRule* street = rules.AddRule("Straße", 0, -1, -1, -1, -1, dtString, -1, -1, false, "");
  (void)byType;
  EXPECT_EQ(rules.FindRuleByFieldName("price", dbTestNumeric, 5, 2), typed);
  // Length 50 is outside 1 to 10, so the search goes on to the second PRICE rule.
  EXPECT_EQ(rules.FindRuleByFieldName("price", dbTestNumeric, 50, 2), any);
  EXPECT_EQ(rules.FindRuleByFieldName("price", 0, -1, -1), any);
  // Names are compared without regard to case, but ß isn't expanded to SS. The search below
  // succeeds since just the other letters change case.
  EXPECT_EQ(rules.FindRuleByFieldName("STRASSE", 0, -1, -1), nullptr);
  EXPECT_EQ(rules.FindRuleByFieldName("STRAßE", 0, -1, -1), street);
  // The varchar rule fits the type but has no field name, so a search by name passes over it.
  EXPECT_EQ(rules.FindRuleByFieldName("cost", dbTestVarchar, 5, -1), nullptr);
}

TEST(LxMapRules, FindRuleByDBTypeTakesTheFirstAdded) {
  RegisterTestTypes();
  {
    TTestRules rules;
    rules.AddRule("NAME", 0, -1, -1, -1, -1, dtString, -1, -1, false, "");
    TLxMapRule* narrow = rules.AddRule("", dbTestVarchar, 1, 10, -1, -1, dtString, -1, -1, false, "");
    TLxMapRule* open = rules.AddRule("", dbTestVarchar, -1, -1, -1, -1, dtWideString, -1, -1, false, "");
    EXPECT_EQ(rules.FindRuleByDBType(dbTestVarchar, 5, -1), narrow);
    EXPECT_EQ(rules.FindRuleByDBType(dbTestVarchar, 50, -1), open);
    // An unknown length can't rule out the 1 to 10 range, so the earlier, narrower rule wins.
    EXPECT_EQ(rules.FindRuleByDBType(dbTestVarchar, -1, -1), narrow);
    EXPECT_EQ(rules.FindRuleByDBType(dbTestInt, -1, -1), nullptr);
  }
  {
    TTestRules rules;
    TLxMapRule* open = rules.AddRule("", dbTestVarchar, -1, -1, -1, -1, dtWideString, -1, -1, false, "");
    rules.AddRule("", dbTestVarchar, 1, 10, -1, -1, dtString, -1, -1, false, "");
    // Order decides, not how exact a rule is: the open rule was added first and hides the narrower
    // one even for length 5.
    EXPECT_EQ(rules.FindRuleByDBType(dbTestVarchar, 5, -1), open);
    EXPECT_EQ(rules.FindRuleByDBType(dbTestVarchar, 50, -1), open);
  }
  {
    // A field-name rule with a type of its own is found by type too.
    TTestRules rules;
    TLxMapRule* named = rules.AddRule("X", dbTestVarchar, 1, 10, -1, -1, dtString, -1, -1, false, "");
    EXPECT_EQ(rules.FindRuleByDBType(dbTestVarchar, 3, -1), named);
    EXPECT_EQ(rules.FindRuleByDBType(dbTestVarchar, 20, -1), nullptr);
  }
}

TEST(MapRule, AssignTo) {
  TLxMapRules rules;
  // The collection creates the item, and Add returns it as a more general type, hence the cast.
  // The source belongs to rules and must not be used after the Delete at the end.
  auto* source = static_cast<TLxMapRule*>(rules.Add());
  source->FieldName = "a";
  source->DBType = 3;
  source->DBLengthMin = 1;
  source->DBLengthMax = 2;
  source->DBScaleMin = 3;
  source->DBScaleMax = 4;
  source->FieldLength = 5;
  source->FieldScale = 6;
  source->Format = "yyyy";
  source->IgnoreErrors = true;
  source->FieldType = dtDate;

  TLxMapRule full(nullptr);
  full.Assign(source);
  EXPECT_EQ(full.FieldName, "a");
  EXPECT_EQ(full.DBScaleMax, 4);
  EXPECT_EQ(full.FieldScale, 6);
  EXPECT_EQ(full.Format, "yyyy");
  EXPECT_TRUE(full.IgnoreErrors);
  EXPECT_EQ(full.FieldType, dtDate);

  // The plain rule type also accepts a TLxMapRule as its source and takes over the fields that the
  // two have in common.
  TMapRule plain(nullptr);
  plain.Assign(source);
  EXPECT_EQ(plain.FieldName, "a");
  EXPECT_EQ(plain.DBLengthMax, 2);

  // Not a rule: both stay as they were, and nothing is raised.
  TLxMapRules other;
  EXPECT_NO_THROW(source->AssignTo(&other));
  EXPECT_EQ(other.GetCount(), 0);
  EXPECT_EQ(source->FieldName, "a");

  rules.Delete(0);
  EXPECT_EQ(rules.GetCount(), 0);
  EXPECT_THROW(rules.GetItem(0), EListError);
}

TEST(ConvertStatusMessages, TableAndFormatting) {
  EXPECT_STREQ(ConvertStatusMessages[0], "");
  EXPECT_STREQ(ConvertStatusMessages[csBinaryTooLong], "Binary value is too long: %s");
  EXPECT_STREQ(ConvertStatusMessages[csInvalidValueScale], "%s has invalid scale");
  EXPECT_STREQ(ConvertStatusMessages[csInvalidNumericValue], "%s is an invalid numeric value");
  // Equal first and last positions, together with a found one, mean exactly one %s in each
  // message. Entry 0 is left out because success has an empty text.
  for (int i = 1; i < ConvertStatusCount; ++i) {
    std::string m = ConvertStatusMessages[i];
    EXPECT_EQ(m.find("%s"), m.rfind("%s")) << i;
    EXPECT_NE(m.find("%s"), std::string::npos) << i;
  }
  EXPECT_EQ(ConvertStatusMessage(csValueOutOfRange, "300"), "Value is out of range: 300");
  // The value itself contains %s and must come out unchanged, so inserted text is not scanned
  // again for placeholders.
  EXPECT_EQ(ConvertStatusMessage(csInvalidGuidValue, "50%s"), "50%s is an invalid GUID value");
  EXPECT_EQ(ConvertStatusMessage(csSuccess, "x"), "");
  EXPECT_EQ(ConvertStatusMessage(200, "x"), "");
}

}  // namespace
